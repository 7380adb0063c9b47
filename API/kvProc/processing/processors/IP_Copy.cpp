// The copy processor: one large copy into caller memory replaced by up to 8
// parallel copies of equal share.
#include "API/kvProc/processing/processors/IP_Copy.h"

#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

namespace {

// Copies the input image's bytes to the output buffer's external memory in contiguous ranges.
// CopyInitialize provides the zeroed records in private_data and marks the stage;
// CopyPrepareProcessing must follow it, checking the size and giving each worker a source,
// destination and length. CopyProcessPartition then does one memcpy per record. The ranges do not
// overlap, so the partitions need no order among themselves.
IP_CopyPartition* Records(ImageProcessor* stage) {
  return static_cast<IP_CopyPartition*>(stage->private_data);
}

// Any format pair will do, since the bytes are moved without being interpreted.
[[nodiscard]] int32_t CopyIsCapableProcessingFormats(ImageProcessor*, uint32_t, uint32_t) { return KVPR_OK; }

// Any input; the output format is left as the caller had it.
[[nodiscard]] int32_t CopyIsInputFormatSupported(ImageProcessor*, uint32_t, uint32_t*) { return KVPR_OK; }

[[nodiscard]] uint32_t CopyCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t CopyInitialize(ImageProcessor* stage) {
  if (stage->private_data == nullptr) {
    stage->private_data = std::calloc(kMaxProcessorThreads, sizeof(IP_CopyPartition));
    if (stage->private_data == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  } else {
    std::memset(stage->private_data, 0, kMaxProcessorThreads * sizeof(IP_CopyPartition));
  }
  // Set on first and repeated initialization alike, but not when the allocation fails.
  stage->can_output_to_external = 1;
  stage->is_last_stage = 1;
  return KVPR_OK;
}

[[nodiscard]] int32_t CopyPrepareProcessing(ImageProcessor* stage) {
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  IP_CopyPartition* records = Records(stage);
  if (output == nullptr || output->external_output == nullptr || input == nullptr ||
      records == nullptr) {
    // Without a destination, input or records the call still succeeds. active_partitions is left
    // alone, and the null contexts make every partition a no-op.
    for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
    return KVPR_OK;
  }
  const uint64_t total = input->GetImageSize();
  // Memory the buffer owns is checked against its reservation; attached
  // memory is the owner's to size.
  // Compared so that an image size too large to count (saturated) cannot
  // wrap the sum with the offset.
  if (input->allocated != 0 &&
      (total > input->allocated_size || input->data_offset > input->allocated_size - total)) {
    KV_LOG(KV_DL_FATAL,
           "IP_Copy: PrepareProcessing Error - image of %llu bytes at offset %u beyond the %u "
           "bytes of the input buffer\n",
           static_cast<unsigned long long>(total), input->data_offset, input->allocated_size);
    return KVPR_INVALID_ARG;
  }
  // An input without memory keeps a null source in every record, which CopyProcessPartition skips.
  const uint8_t* first = input->data != nullptr ? input->data + input->data_offset : nullptr;
  // n indexes the records directly, so it must not exceed kMaxProcessorThreads.
  const uint32_t n = stage->requested_workers != 0 ? stage->requested_workers : 1;
  const uint64_t share = total / n;
  for (uint32_t i = 0; i < n; ++i) {
    IP_CopyPartition& record = records[i];
    record.source = first != nullptr ? first + i * share : nullptr;
    record.destination = output->external_output + i * share;
    // The last share takes what the division dropped: 100 bytes over 3 workers become 33, 33 and
    // 34 at offsets 0, 33 and 66. With fewer bytes than workers, share is 0 and the last worker
    // copies everything.
    record.length = (i + 1 == n) ? total - (n - 1) * share : share;
    stage->partition_contexts[i].data = &record;
  }
  stage->active_partitions = n;
  return KVPR_OK;
}

[[nodiscard]] int32_t CopyProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const IP_CopyPartition*>(context->data);
  if (record != nullptr && record->source != nullptr && record->destination != nullptr &&
      record->length != 0) {
    std::memcpy(record->destination, record->source, static_cast<size_t>(record->length));
  }
  return KVPR_OK;
}

}  // namespace

void IP_Copy_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = CopyIsCapableProcessingFormats;
  slots.IsInputFormatSupported = CopyIsInputFormatSupported;
  slots.CheckCapability = CopyCheckCapability;
  slots.Initialize = CopyInitialize;
  slots.PrepareProcessing = CopyPrepareProcessing;
  slots.ProcessPartition = CopyProcessPartition;
  // The records depend on the buffers and the worker count, not on stage->params.
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
