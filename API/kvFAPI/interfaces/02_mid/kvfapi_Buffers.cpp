// Acquisition buffers of a device: how many, of which size, where they live
// (CPU memory mapped by the device in blocks of up to 1 GiB, memory of the
// transport layer, or CUDA memory), their announcement to the producer, the
// first queued buffers and the processing set-up; and their release.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// No source line is known for the checks of this module; they print 0.
constexpr int kAllocateCheckLine = 0;
constexpr int kPayloadZeroLine = 0;
constexpr int kTotalZeroLine = 0;
constexpr int kHandlesNullLine = 0;
constexpr int kCudaPointersNullLine = 0;
constexpr int kQueueSizeZeroLine = 0;
constexpr int kDeAllocateCheckLine = 0;
constexpr int kBufferNullLine = 0;

// Buffers the acquisition queue needs at least (buffers_queue_size:min).
constexpr int32_t kDefaultQueueMinimum = 2;

// Data-stream information.
constexpr uint32_t kStreamInfoBufferAlignment = 13;
constexpr uint32_t kStreamInfoAnnounceLimit = 1001;
constexpr uint32_t kStreamInfoQueueSizeMax = 1003;
// Buffer information: the buffer's memory.
constexpr uint32_t kBufferInfoBase = 0;

// These three register values select CUDA memory. AllocateBuffers sends every other value,
// including 0, to the CPU placements.
constexpr uint32_t kTransportDataTargetGpu = 1;
constexpr uint32_t kTransportDataTargetUnified = 2;
constexpr uint32_t kTransportDataTargetZeroCopy = 3;
// The one data format accepted together with CUDA memory, and the one for which AllocateBuffers
// builds no processing chain.
constexpr int32_t kTransportDataFormat = 7;
constexpr uint32_t kDefaultTransportPixelFormat = 0x1080001;

// Every buffer starts on a page; a block maps at most 1 GiB and an
// allocation at most 1024 blocks; the ring holds at most 255,998 buffers.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kBlockLimit = uint64_t{1} << 30;
constexpr uint64_t kMaxBlocks = 1024;
constexpr uint32_t kMaxBuffers = 255998;

// CUDA arguments: managed memory attached to the host, the preferred
// location advice for the CPU, mapped host memory.
constexpr unsigned int kCudaMemAttachHost = 2;
constexpr int kCudaMemAdviseSetPreferredLocation = 3;
constexpr int kCudaCpuDeviceId = -1;
constexpr unsigned int kCudaHostAllocMapped = 2;

// Returns the code it was given, so a caller can log and leave in a single statement.
[[nodiscard]] int32_t Fail(int32_t code, const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Helpers "
         "%s/Line:%d\n",
         function, line);
  return code;
}

[[nodiscard]] int32_t AllocateFail(int32_t code) { return Fail(code, "AllocateBuffers", kAllocateCheckLine); }

// Logs without choosing a code: the caller picks its own, KV_INVALID_ARG in this module.
void NullVariable(const char* text, const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s in:../API/kvFAPI/interfaces/02_mid/kvfapi_Helpers %s/Line:%d\n", text,
         function, line);
}

// Buffer sizes are announced to the producer as signed 32-bit counts.
constexpr uint64_t kMaxBufferSize = 0x7FFFFFFF;

// One mapping of the API placement.
struct Block {
  // Also the address of the block's first buffer, which is why the release can unmap the whole
  // block through that buffer's data pointer.
  uint8_t* start;
  // A whole number of strides and at most 1 GiB, so it fits the 32-bit mapped_size of an
  // ImageBuffer.
  uint64_t length;
};

// Gives null for a name the library does not export; LoadCudaRuntime checks the pointers a target
// needs before they are called.
template <typename Function>
Function Symbol(void* library, const char* name) {
  return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

// Opens the CUDA runtime once and keeps it in cuda_ until Free closes it. A later call, perhaps
// for another target, skips the loading and only checks the functions that target needs and
// selects its release function.
int32_t kvFAPI_Device::LoadCudaRuntime(uint32_t target) {
  if (cuda_.library == nullptr) {
    void* library = dlopen(cuda_.library_name, RTLD_NOW);
    if (library == nullptr) {
      // dlerror may answer null, and a null pointer must not reach the %s of the log.
      const char* reason = dlerror();
      KV_LOG(KV_DL_FATAL, "kvFAPI_Device::AllocateBuffers ERROR libcudart.so not found: %s\n",
             reason != nullptr ? reason : "");
      return KV_GPUDIRECT_NOT_AVAILABLE;
    }
    cuda_.library = library;
    cuda_.cudaHostAlloc = Symbol<decltype(cuda_.cudaHostAlloc)>(library, "cudaHostAlloc");
    cuda_.cudaMalloc = Symbol<decltype(cuda_.cudaMalloc)>(library, "cudaMalloc");
    cuda_.cudaMallocManaged =
        Symbol<decltype(cuda_.cudaMallocManaged)>(library, "cudaMallocManaged");
    cuda_.cudaMemAdvise = Symbol<decltype(cuda_.cudaMemAdvise)>(library, "cudaMemAdvise");
    cuda_.cudaFree = Symbol<decltype(cuda_.cudaFree)>(library, "cudaFree");
    cuda_.cudaFreeHost = Symbol<decltype(cuda_.cudaFreeHost)>(library, "cudaFreeHost");
  }
  // Only the functions of the requested target are demanded, so a runtime that lacks
  // cudaMallocManaged, for example, still serves the GPU and zero-copy targets.
  bool present = false;
  switch (target) {
    case kTransportDataTargetGpu:
      present = cuda_.cudaMalloc != nullptr && cuda_.cudaFree != nullptr;
      break;
    case kTransportDataTargetUnified:
      present = cuda_.cudaMallocManaged != nullptr && cuda_.cudaMemAdvise != nullptr &&
                cuda_.cudaFree != nullptr;
      break;
    default:
      present = cuda_.cudaHostAlloc != nullptr && cuda_.cudaFreeHost != nullptr;
      break;
  }
  if (!present) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::AllocateBuffers ERROR required CUDA functions not found\n");
    return KV_GPUDIRECT_NOT_AVAILABLE;
  }
  // Memory from cudaHostAlloc goes back through cudaFreeHost, the other two kinds through
  // cudaFree. The pointer cannot change under buffers in the ring, because AllocateBuffers refuses
  // to start while the ring holds one.
  cuda_.release = target == kTransportDataTargetZeroCopy ? cuda_.cudaFreeHost : cuda_.cudaFree;
  return KV_OK;
}

// Allocates the memory of one buffer by the target in transport_data_target_, and needs a
// successful LoadCudaRuntime and the cuda_unaligned_ptr_ array first. On failure neither the array
// entry nor address is written.
int32_t kvFAPI_Device::AllocateCudaBuffer(uint32_t index, uint32_t payload, uint8_t** address) {
  // The extra page leaves room to move the start up to a page boundary, which costs at most 4095
  // bytes, with the full payload still behind it.
  const size_t size = static_cast<size_t>(payload) + kPageSize;
  void* raw = nullptr;
  int code = 0;
  const char* call = "cudaHostAlloc";
  switch (transport_data_target_) {
    case kTransportDataTargetGpu:
      call = "cudaMalloc";
      code = cuda_.cudaMalloc(&raw, size);
      break;
    case kTransportDataTargetUnified:
      call = "cudaMallocManaged";
      code = cuda_.cudaMallocManaged(&raw, size, kCudaMemAttachHost);
      // The advice is given only for memory that was really obtained. If it fails, raw is set and
      // code is not 0, so the common check below releases the memory.
      if (code == 0 && raw != nullptr) {
        call = "cudaMemAdvise";
        code = cuda_.cudaMemAdvise(raw, size, kCudaMemAdviseSetPreferredLocation,
                                   kCudaCpuDeviceId);
      }
      break;
    default:
      code = cuda_.cudaHostAlloc(&raw, size, kCudaHostAllocMapped);
      break;
  }
  if (code != 0 || raw == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::AllocateBuffers ERROR %s: %d\n", call, code);
    // The buffer never reaches the ring: its memory goes back here.
    if (raw != nullptr) cuda_.release(raw);
    return KV_MEMORY_ALLOCATION;
  }
  // The free functions need the pointer CUDA returned, not the aligned one, so the raw pointer is
  // kept under the buffer's index for ReleaseBuffers.
  cuda_unaligned_ptr_[index] = raw;
  // Rounds up to the next page: a raw address of 0x7010 becomes 0x8000, and 0x8000 stays as it is.
  const auto aligned = (reinterpret_cast<uintptr_t>(raw) + kPageSize - 1) / kPageSize * kPageSize;
  *address = reinterpret_cast<uint8_t*>(aligned);
  return KV_OK;
}

// Works in stages: size and count, placement, memory and announcement, first queueing, then format
// and processing chain. A failure does not undo the earlier stages: the arrays and the buffers
// already in the ring stay in the members until DeAllocateBuffers releases them, which also works
// when the ring is still empty.
int32_t kvFAPI_Device::AllocateBuffers() {
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers started\n");
  // A second allocation would overwrite the handle array, and handle indexes would no longer match
  // ring indexes, which both start at 0 here.
  if (buffers_chain_.GetTotalBuffersCount() != 0) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::AllocateBuffers - error: already allocated\n");
    return KV_INVALID_ARG;
  }
  (void)buffers_chain_.ResetPositions();  // answers KVPR_OK always

  uint32_t payload = 0;
  int32_t result = gentl_->GetReg(FGenTL_FID_PayloadSize, &payload);
  if (result != KV_OK) return AllocateFail(result);
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers payloadsize:%d\n",
         static_cast<int>(payload));
  if (payload == 0) {
    NullVariable("payload_size is zero", "AllocateBuffers", kPayloadZeroLine);
    return KV_INVALID_ARG;
  }
  uint64_t alignment = 0;
  int32_t type = INFO_DATATYPE_SIZET;
  size_t size = sizeof(alignment);
  result = gentl_->DataStreamGetInfo(kStreamInfoBufferAlignment, &type, &alignment, &size);
  if (result != KV_OK) return AllocateFail(result);
  const uint64_t aligned =
      KvAlignPayload(KvAlignPayload(payload, alignment), model.GetBufferSizeAlignment());
  // The announcement calls below take the size as int32_t, so a larger value would turn negative
  // there.
  if (aligned > kMaxBufferSize) {
    KV_LOG(KV_DL_ERROR,
           "kvFAPI_Device::AllocateBuffers - error: payload %u aligned to %llu bytes is too "
           "large for one buffer\n",
           payload, static_cast<unsigned long long>(aligned));
    return KV_INVALID_ARG;
  }
  // From here on payload is the aligned size: the buffer count, the stride and the announcement
  // all use it. The check above makes the narrowing lossless.
  payload = static_cast<uint32_t>(aligned);

  int32_t budget_size = 0;
  int32_t budget_unit = 0;
  uint32_t value_size = sizeof(int32_t);
  result = GetParam("acq_buffer_size", &budget_size, &value_size, kvTypeInteger);
  if (result != KV_OK) return AllocateFail(result);
  // GetParam writes the size back through this pointer, so it is set again before each call.
  value_size = sizeof(int32_t);
  result = GetParam("acq_buffer_size_unit", &budget_unit, &value_size, kvTypeInteger);
  if (result != KV_OK) return AllocateFail(result);
  // Both factors are unsigned and the first is widened to 64 bits, so 4096 units of 1,048,576
  // bytes give 4,294,967,296 and do not wrap to 0.
  const uint64_t total = static_cast<uint64_t>(static_cast<uint32_t>(budget_size)) *
                         static_cast<uint32_t>(budget_unit);
  if (total == 0) {
    NullVariable("model_total_buffers_size is zero", "AllocateBuffers", kTotalZeroLine);
    return KV_INVALID_ARG;
  }

  uint32_t format = kDefaultTransportPixelFormat;
  value_size = sizeof(format);
  result = GetParam("transport_pixel_format", &format, &value_size, kvTypeInteger);
  if (result != KV_OK) return AllocateFail(result);
  int32_t width = 0;
  int32_t height = 0;
  if ((result = model.GetHeight(&height)) != KV_OK) return AllocateFail(result);
  if ((result = model.GetWidth(&width)) != KV_OK) return AllocateFail(result);
  ImageBufferDimensions dimensions{};
  dimensions.TotalWidth = width;
  dimensions.TotalHeight = height;

  // Whole buffers only: a budget of 500 x 1,048,576 = 524,288,000 bytes and a payload of 5,000,000
  // give 104 buffers, and the rest is unused. The page rounding of the stride further down is not
  // counted here.
  uint32_t count = static_cast<uint32_t>(total / payload);
  // The queue needs two buffers unless the model says otherwise.
  int32_t queue_minimum = kDefaultQueueMinimum;
  int32_t model_minimum = 0;
  // A model that cannot answer leaves the default of two in place.
  if (model.GetAcquisitionQueueImagesCount_Min(&model_minimum) == KV_OK) {
    queue_minimum = model_minimum;
  }
  if (count < static_cast<uint32_t>(queue_minimum)) {
    KV_LOG(KV_DL_ERROR,
           "kvFAPI_Device::AllocateBuffers - error: not enough buffers for kvAPI acquisition. "
           "Minimum:2 Current:%d\n",
           static_cast<int>(count));
    return KV_BUFFER_TOO_SMALL;
  }
  uint32_t announce_limit = 0;
  type = INFO_DATATYPE_UINT32;
  size = sizeof(announce_limit);
  result = gentl_->DataStreamGetInfo(kStreamInfoAnnounceLimit, &type, &announce_limit, &size);
  if (result != KV_OK) return AllocateFail(result);
  // The producer refuses more announcements than its limit, so the count is lowered with a warning
  // instead of failing later in the loop.
  if (announce_limit < count) {
    KV_LOG(KV_DL_WARNING,
           "kvFAPI_Device::AllocateBuffers Warning: buffers_count:%d is limited by "
           "FGenTL_Announce limit:%d\n",
           static_cast<int>(count), static_cast<int>(announce_limit));
    count = announce_limit;
  }
  // The ring limit is applied after the producer's limit, so the smaller of the two wins. The zero
  // case below catches an announce limit of 0, or a budget below one payload when the model's
  // minimum is 0.
  if (count > kMaxBuffers) {
    KV_LOG(KV_DL_WARNING,
           "kvFAPI_Device::AllocateBuffers Warning: buffers_count:%d is limited by "
           "ImageBufferChain limit:%d\n",
           static_cast<int>(count), static_cast<int>(kMaxBuffers));
    count = kMaxBuffers;
  } else if (count == 0) {
    KV_LOG(KV_DL_ERROR,
           "kvFAPI_Device::AllocateBuffers Error: at least one buffer is needed to be allocated "
           "buffers_count:%d. Check KV_PRM_ACQ_BUFFER_SIZE\n",
           static_cast<int>(count));
    return KV_MEMORY_ALLOCATION;
  }
  KV_LOG(KV_DL_FATAL,
         "kvFAPI_Device::AllocateBuffers Allocating buffers. Count:%d OneBuff:%d KiB All:%d MiB "
         "Frm:x%x\n",
         static_cast<int>(count), static_cast<int>(payload / 1024),
         static_cast<int>(total >> 20), format);

  // Zeroed memory matters: a null handle means "not announced", and ReleaseBuffers skips the
  // revoke for it.
  dal_buff_handles_ = static_cast<BUFFER_HANDLE*>(std::calloc(count, sizeof(BUFFER_HANDLE)));
  if (dal_buff_handles_ == nullptr) {
    NullVariable("dal_buff_handles_ is NULL", "AllocateBuffers", kHandlesNullLine);
    return KV_INVALID_ARG;
  }
  buffer_payload_size_ = payload;

  uint32_t target = 0;
  // A producer that cannot read this register is treated as using CPU memory.
  if (gentl_->GetReg(FGenTL_FID_TransportDataTarget, &target) != KV_OK) target = 0;
  transport_data_target_ = target;
  const char* device_type = model.device_type_text;
  if (target == kTransportDataTargetGpu && std::strcmp(device_type, "PCIe") != 0) {
    KV_LOG(KV_DL_FATAL,
           "kvFAPI_Device::AllocateBuffers Error: only PCIe cameras are supported when "
           "TransportDataTarget is GPU_RAM\n");
    return KV_NOT_SUPPORTED;
  }
  if (target >= kTransportDataTargetGpu && target <= kTransportDataTargetZeroCopy) {
    // The checks from here to the runtime loading come before any CUDA allocation, so a refused
    // combination leaves no CUDA memory behind.
    if (model.buffer_policy.value != 0) {
      KV_LOG(KV_DL_FATAL,
             "kvFAPI_Device::AllocateBuffers Error: KV_BP_SAFE is not supported when "
             "TransportDataTarget is not CPU_RAM\n");
      return KV_SAFE_POLICY_NOT_SUPPORTED;
    }
    int32_t data_format = 0;
    // A copy of the model's record: it answers KV_OK always.
    (void)model.GetImageDataFormat(&data_format);
    if (data_format != kTransportDataFormat) {
      KV_LOG(KV_DL_FATAL,
             "kvFAPI_Device::AllocateBuffers Error: Only KV_FRM_TRANSPORT_DATA is supported "
             "when TransportDataTarget is not CPU_RAM\n");
      return KV_NOT_SUPPORTED_DATA_FORMAT;
    }
    // The code is passed on without AllocateFail, because LoadCudaRuntime has already logged the
    // reason.
    if ((result = LoadCudaRuntime(target)) != KV_OK) return result;
    // One entry per buffer, zeroed, so the release can tell the entries that hold memory from
    // those never filled.
    cuda_unaligned_ptr_ = static_cast<void**>(std::calloc(count, sizeof(void*)));
    if (cuda_unaligned_ptr_ == nullptr) {
      NullVariable("variable:cuda_unaligned_ptr_ is null ", "AllocateBuffers",
                   kCudaPointersNullLine);
      return KV_INVALID_ARG;
    }
    buffer_placement_ = KV_BUFFERS_CUDA;
  } else {
    const bool transport = std::strcmp(device_type, "U3V") == 0 ||
                           std::strcmp(device_type, "USB3") == 0;
    buffer_placement_ = transport ? KV_BUFFERS_TRANSPORT : KV_BUFFERS_API_BLOCKS;
    KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers count:%d size_of_one:%dKiB\n",
           static_cast<int>(count), static_cast<int>(payload / 1024));
  }

  // The distance between two buffers in a block. A payload of 5,000,000 bytes gives 1221 pages,
  // 5,001,216 bytes, so each buffer starts on a page when the block does.
  const uint64_t stride = (payload + kPageSize - 1) / kPageSize * kPageSize;
  // With a stride of 5,001,216 bytes, 214 buffers fit into one block of 1 GiB. A stride above 1
  // GiB gives 0, which is refused before it is used as a divisor.
  const uint64_t per_block = kBlockLimit / stride;
  std::vector<Block> blocks;
  if (buffer_placement_ == KV_BUFFERS_API_BLOCKS) {
    // A payload above 1 GiB fits no block; more blocks than the limit are
    // refused before anything is mapped.
    const uint64_t block_count = per_block == 0 ? 0 : (count - 1) / per_block + 1;
    if (per_block == 0 || block_count > kMaxBlocks) {
      KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers ERROR: allocation\n");
      return KV_MEMORY_ALLOCATION;
    }
    // All blocks are mapped before the first buffer is announced, so a shortage of memory shows up
    // while the ring is still empty and simple unmapping is enough.
    for (uint64_t b = 0; b < block_count; ++b) {
      // The last block takes only what remains: 500 buffers at 214 per block make blocks of 214,
      // 214 and 72.
      const uint64_t buffers = std::min<uint64_t>(per_block, count - b * per_block);
      const uint64_t length = stride * buffers;
      void* start = PageAlloc(length);
      if (start == nullptr) {
        KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers ERROR: allocation\n");
        for (const Block& block : blocks) PageFree(block.start, block.length);
        return KV_MEMORY_ALLOCATION;
      }
      blocks.push_back({static_cast<uint8_t*>(start), length});
    }
  }
  // Blocks are handed to the ring with their first buffer; a failure frees
  // the blocks the ring does not hold yet.
  size_t blocks_in_ring = 0;
  // Blocks below blocks_in_ring belong to their first buffer and are unmapped by ReleaseBuffers.
  // Freeing them here too would unmap them twice.
  const auto free_blocks_outside_ring = [&blocks, &blocks_in_ring]() {
    for (size_t b = blocks_in_ring; b < blocks.size(); ++b) {
      PageFree(blocks[b].start, blocks[b].length);
    }
    blocks.resize(blocks_in_ring);
  };

  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* address = nullptr;
    uint8_t owner = 0;
    uint32_t mapping_length = 0;
    if (buffer_placement_ == KV_BUFFERS_API_BLOCKS) {
      // With 214 buffers per block, buffer 300 lies in block 1 at slot 86. Buffer 214 is slot 0 of
      // that block and becomes its owner.
      const Block& block = blocks[i / per_block];
      const uint64_t slot = i % per_block;
      address = block.start + slot * stride;
      // Exactly one buffer per block carries the ownership mark and the length of the whole
      // mapping; the others keep 0, so each block is unmapped once.
      if (slot == 0) {
        owner = 1;
        mapping_length = static_cast<uint32_t>(block.length);
      }
    } else if (buffer_placement_ == KV_BUFFERS_CUDA) {
      // Blocks are not used in this placement, so there is nothing to free here; the buffers
      // before this one are already in the ring.
      if ((result = AllocateCudaBuffer(i, payload, &address)) != KV_OK) return result;
    }

    auto* buffer = new (std::nothrow) ImageBuffer();
    if (buffer == nullptr) {
      KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers ERROR: allocation\n");
      if (buffer_placement_ == KV_BUFFERS_CUDA) cuda_.release(cuda_unaligned_ptr_[i]);
      if (cuda_unaligned_ptr_ != nullptr) cuda_unaligned_ptr_[i] = nullptr;
      free_blocks_outside_ring();
      return KV_MEMORY_ALLOCATION;
    }
    // For the transport placement the address is not known yet; it is asked from the producer
    // after the announcement.
    if (buffer_placement_ != KV_BUFFERS_TRANSPORT) buffer->data = address;
    // Stores into the new record: they answer KVPR_OK always.
    (void)buffer->SetFormat(format);
    // SetDimensions takes a pointer to non-const data, so each buffer gets its own copy and the
    // common values stay intact for the next one.
    ImageBufferDimensions buffer_dimensions = dimensions;
    result = buffer->SetDimensions(&buffer_dimensions);
    if (result == KVPR_OK) {
      (void)buffer->SetStatus(ImageBuffer::kStateFree);
      buffer->mapped = owner;
      buffer->mapped_size = mapping_length;
      // From here on the ring holds the buffer, and later failures leave it to ReleaseBuffers.
      // Deleting it in this loop afterwards would leave a dangling pointer in the ring.
      result = buffers_chain_.AddBuffer(buffer);
    }
    if (result != KVPR_OK) {
      // The buffer is in no structure the release visits: it goes here.
      delete buffer;
      if (buffer_placement_ == KV_BUFFERS_CUDA) {
        cuda_.release(cuda_unaligned_ptr_[i]);
        cuda_unaligned_ptr_[i] = nullptr;
      }
      free_blocks_outside_ring();
      return AllocateFail(result);
    }
    // Counted only after AddBuffer has succeeded. Otherwise a failure on a block's first buffer
    // would leave that block to a ring that does not know it.
    if (owner != 0) ++blocks_in_ring;
    KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers UserData id:%d\n", static_cast<int>(i));

    if (buffer_placement_ == KV_BUFFERS_TRANSPORT) {
      // The producer allocates the memory itself in this placement, so the buffer keeps mapped at
      // 0 and ReleaseBuffers does not unmap it.
      result = gentl_->AllocAndAnnounceBuffer(static_cast<int32_t>(payload), buffer,
                                              &dal_buff_handles_[i]);
      if (result == KV_OK) {
        void* base = nullptr;
        int32_t base_type = INFO_DATATYPE_PTR;
        size_t base_size = sizeof(base);
        result = gentl_->GetBufferInfo(dal_buff_handles_[i], kBufferInfoBase, &base_type, &base,
                                       &base_size);
        buffer->data = static_cast<uint8_t*>(base);
      }
    } else {
      result = gentl_->AnnounceBuffer(address, static_cast<int32_t>(payload), buffer,
                                      &dal_buff_handles_[i]);
    }
    // Buffer i is already in the ring. If the announcement itself left its handle null, the later
    // release skips the revoke and still deletes the record.
    if (result != KV_OK) {
      free_blocks_outside_ring();
      return AllocateFail(result);
    }
  }

  uint32_t queue_size_max = 0;
  type = INFO_DATATYPE_UINT32;
  size = sizeof(queue_size_max);
  result = gentl_->DataStreamGetInfo(kStreamInfoQueueSizeMax, &type, &queue_size_max, &size);
  if (result != KV_OK) return AllocateFail(result);
  // With a limit of 0 the loop below would queue nothing and the function would still report
  // success.
  if (queue_size_max == 0) {
    NullVariable("STREAM_KV_INFO_BUF_QUEUE_SIZE_MAX reported zero", "AllocateBuffers",
                 kQueueSizeZeroLine);
    return KV_INVALID_ARG;
  }
  // The constructor creates the worker with a non-throwing new, so it can be missing.
  if (worker_ == nullptr) return KV_INVALID_ARG;
  // The transport never holds more than its queue takes; the worker hands
  // it further slots only as the ring frees them, never one that holds an
  // image.
  worker_->ResetQueueIndex();
  // With a producer limit of 16 and 104 buffers, 16 are queued now. With 8 buffers, all 8 are.
  const uint32_t queued = std::min(queue_size_max, count);
  worker_->transport_queue_limit = queued;
  for (uint32_t n = 0; n < queued; ++n) {
    result = worker_->QueueNextBufferFromChain();
    if (result != KV_OK) {
      KV_LOG(KV_DL_ERROR,
             "kvFAPI_Device::AllocateBuffers ERROR: QueueNextBufferFromChain error %d\n", result);
      // Clean-up after a failure whose code is answered.
      (void)gentl_->FlushQueue(ACQ_QUEUE_ALL_DISCARD);
      return KV_MEMORY_ALLOCATION;
    }
  }

  int32_t data_format = 0;
  if ((result = model.GetImageDataFormat(&data_format)) != KV_OK) return AllocateFail(result);
  uint32_t transport_format = model.transport_pixel_format.value;
  // An online camera is asked for its current format; otherwise the value stored in the model is
  // used.
  if (model.online != 0) {
    result = gentl_->GetReg(FGenTL_FID_PixelFormat, &transport_format);
    if (result != KV_OK) return Fail(result, "GetTransportPixelFormat", kAllocateCheckLine);
  }
  result = model.SetTransportPixelFormat_Handler(transport_format);
  if (result != KV_OK) return Fail(result, "SetTransportPixelFormat", kAllocateCheckLine);
  // A chain that refuses the camera's format would read every image as
  // another one: the start fails.
  result = processors_chain_.SetProcessorsParam("ProcessInputImageFormat",
                                                static_cast<double>(transport_format));
  if (result != KVPR_OK) return AllocateFail(result);
  // Assigned only after both the model's handler and the processing chain have accepted the
  // format.
  model.transport_pixel_format.value = transport_format;

  // Transport data is delivered as the camera sends it, so no chain is needed. For other formats
  // the chain is built from the input format, output format and bit depth, and a failure here
  // happens with buffers already queued.
  if (data_format != kTransportDataFormat) {
    int32_t depth = 8;
    if ((result = model.GetImageDataBitDepth(&depth)) != KV_OK) return AllocateFail(result);
    const kvFAPI_ChainKey key = {transport_format, static_cast<uint32_t>(data_format),
                                 static_cast<uint32_t>(depth), 0, 0, 0, 0};
    result = CreateProcessorsChain(this, key, false);
    if (result != KV_OK) return AllocateFail(result);
  }
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::AllocateBuffers finished ok\n");
  return KV_OK;
}

// Stops the worker before touching the buffers, since its thread works on them. Buffers are
// revoked at the producer only when the device is not a processing-only one, which has no camera
// behind it.
int32_t kvFAPI_Device::DeAllocateBuffers() {
  if (worker_ != nullptr) {
    // A stop that times out is logged by the worker; its thread is waited
    // for and released below all the same.
    if (worker_->state.load() == 1) (void)worker_->Stop();
    // No thread of the worker may outlive the buffers.
    worker_->ReleaseThread();
  }
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::DeAllocateBuffers\n");
  return ReleaseBuffers(model.processing_only == 0);
}

// Shrinks the ring to its first count buffers after a release that stopped halfway. It collects
// them before clearing and adds them back in the same order, so ring index i still matches handle
// i and CUDA pointer i. An index that cannot be read is skipped.
void kvFAPI_Device::KeepFirstBuffers(uint32_t count) {
  std::vector<ImageBuffer*> kept;
  kept.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ImageBuffer* buffer = nullptr;
    if (buffers_chain_.GetBufferByIndex(i, &buffer) == KVPR_OK) kept.push_back(buffer);
  }
  // Clear answers KVPR_OK always; the kept buffers were in this ring a
  // moment ago, so the ring has room and a list for each of them again.
  (void)buffers_chain_.Clear();
  for (ImageBuffer* buffer : kept) (void)buffers_chain_.AddBuffer(buffer);
}

// Releases buffers from the last to the first, each in the order revoke, memory, record. When it
// fails, both arrays stay and the ring is cut to what is left, so it can be called again. With
// revoke false the producer is not asked, which Free uses as its last resort.
int32_t kvFAPI_Device::ReleaseBuffers(bool revoke) {
  const uint32_t total = buffers_chain_.GetTotalBuffersCount();
  if (total != 0) {
    // Going down matters for the blocks: the owner is the first buffer of its block, so the
    // mapping goes only after the block's other buffers have been revoked. For three buffers the
    // indexes are 2, 1, 0.
    for (uint32_t i = total; i-- > 0;) {
      if (revoke && dal_buff_handles_ != nullptr && dal_buff_handles_[i] != nullptr) {
        const int32_t result = gentl_->RevokeBuffer(dal_buff_handles_[i], nullptr, nullptr);
        if (result != KV_OK) {
          // The buffers above this one are gone: the ring keeps the rest,
          // so that a later release finds exactly what is left.
          KeepFirstBuffers(i + 1);
          return Fail(result, "DeAllocateBuffers", kDeAllocateCheckLine);
        }
        // Cleared at once, so a later release after a failure below does not revoke the same
        // handle twice.
        dal_buff_handles_[i] = nullptr;
      }
      ImageBuffer* buffer = nullptr;
      const int32_t result = buffers_chain_.GetBufferByIndex(i, &buffer);
      if (result != KVPR_OK) {
        KeepFirstBuffers(i + 1);
        return Fail(result, "DeAllocateBuffers", kDeAllocateCheckLine);
      }
      if (buffer == nullptr) {
        // Keeps i buffers and not i + 1, because slot i holds none.
        KeepFirstBuffers(i);
        NullVariable("buffer is NULL", "DeAllocateBuffers", kBufferNullLine);
        return KV_INVALID_ARG;
      }
      // Only logged: the record is still deleted, and the unmapping below is skipped for a null
      // address.
      if (buffer->data == nullptr) {
        KV_LOG(KV_DL_FATAL, "kvFAPI_Device::DeAllocateBuffers error buffer byteptr is NULL\n");
      }
      if (buffer_placement_ == KV_BUFFERS_CUDA) {
        // The entry holds the raw pointer from AllocateCudaBuffer; buffer->data is the aligned
        // address and may differ from it.
        if (cuda_unaligned_ptr_ != nullptr && cuda_unaligned_ptr_[i] != nullptr) {
          const int code = cuda_.release(cuda_unaligned_ptr_[i]);
          if (code != 0) {
            KV_LOG(KV_DL_FATAL, "kvFAPI_Device::DeAllocateBuffers error cudaFree: %d\n", code);
          }
          cuda_unaligned_ptr_[i] = nullptr;
        }
      } else if (buffer->mapped != 0 && buffer->data != nullptr) {
        // Only the owner of a block comes here, and its data pointer is the start of the mapping,
        // so the whole block goes in one call.
        PageFree(buffer->data, buffer->mapped_size);
      }
      delete buffer;
    }
  } else {
    KV_LOG(KV_DL_TRACE, "kvFAPI_Device::DeAllocateBuffers finished (no buffers)\n");
  }
  // Reached with an empty ring too, which frees the arrays of an allocation that failed before its
  // first buffer.
  std::free(cuda_unaligned_ptr_);
  cuda_unaligned_ptr_ = nullptr;
  std::free(dal_buff_handles_);
  dal_buff_handles_ = nullptr;
  if (total == 0) return KV_OK;
  (void)buffers_chain_.Clear();  // answers KVPR_OK always
  KV_LOG(KV_DL_TRACE, "kvFAPI_Device::DeAllocateBuffers finished\n");
  return KV_OK;
}
