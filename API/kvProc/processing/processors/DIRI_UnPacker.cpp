// The unpacker (type 24): chooses the kernel by the input format, splits the
// image's output into ranges of whole groups, one per worker, and runs the
// kernel over each range.
#include "API/kvProc/processing/processors/DIRI_UnPacker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_UnPacker_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Turns one input image into per-partition records and later runs them. DIRI_UnPacker_Fill
// installs the slots. UnpackerInitialize must come first, because it provides the record array in
// private_data. UnpackerPrepareProcessing then sizes and checks the image, writes one record per
// range that has work and points the partition contexts at them. UnpackerProcessPartition only
// reads its own record, so partitions share nothing they write to.
static_assert(kDIRI_UnPackerFormatPairCount == 148, "148 packed formats");

namespace {

// A named array because it is also a template argument of FormatPairSlots, where a string literal
// is not allowed.
constexpr char kId[] = "DIRI_UnPacker";

// The one input whose row carries two samples per pixel without the
// multi-component flag.
constexpr uint32_t kTwoSampleInput = 0x84AB0F0C;
// Inputs whose buffer may hold several frames.
constexpr uint32_t kMultiFrameInputs[] = {0x84AB0F0C, 0x84A05F0C, 0x84A10F0C, 0x84A20F0C,
                                          0x84A30F0C};

UnpackerPartition* Records(ImageProcessor* stage) {
  return static_cast<UnpackerPartition*>(stage->private_data);
}

using UnpackerFormats = FormatPairSlots<kId, kDIRI_UnPackerFormatPairs>;

[[nodiscard]] uint32_t UnpackerCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t UnpackerInitialize(ImageProcessor* stage) {
  // The block has room for kMaxProcessorThreads records, so a repeated call can reuse it whatever
  // the worker count. Both branches leave each kernel null, which UnpackerProcessPartition treats
  // as no work.
  if (stage->private_data == nullptr) {
    stage->private_data = std::calloc(kMaxProcessorThreads, sizeof(UnpackerPartition));
    if (stage->private_data == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  } else {
    std::memset(stage->private_data, 0, kMaxProcessorThreads * sizeof(UnpackerPartition));
  }
  return KVPR_OK;
}

// Samples per pixel of a packed input.
[[nodiscard]] uint64_t ComponentCount(uint32_t format) {
  if (format == kTwoSampleInput) return 2;
  pixel_format_info_t info{};
  // A format the lookup does not know counts as one sample per pixel; the kernel choice later
  // decides whether it is refused.
  if (ImageBuffer::GetPixelInfoFromFormat(format, &info) != KVPR_OK) return 1;
  if (info.multi_component != 0 && info.storage_bits != 0 && info.data_bits != 0) {
    // For example, 48 storage bits over 16 data bits give 3. A quotient of 0 is raised to 1 so
    // that it cannot make the image size zero.
    const uint64_t count = info.storage_bits / info.data_bits;
    return count != 0 ? count : 1;
  }
  return 1;
}

[[nodiscard]] bool IsMultiFrameInput(uint32_t format) {
  for (uint32_t id : kMultiFrameInputs) {
    if (id == format) return true;
  }
  return false;
}

// Leaves the stage with one partition that does nothing.
void NoWork(ImageProcessor* stage) {
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  stage->active_partitions = 1;
}

[[nodiscard]] int32_t UnpackerPrepareProcessing(ImageProcessor* stage) {
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  UnpackerPartition* records = Records(stage);
  if (input == nullptr || output == nullptr || records == nullptr) {
    NoWork(stage);
    return KVPR_OK;
  }
  const uint32_t format = input->pixel_format;
  const ImageBufferDimensions& d = input->dimensions;
  // Negative dimensions become 0 before the cast; cast directly they would turn into huge unsigned
  // values.
  const uint64_t width = d.TotalWidth > 0 ? static_cast<uint64_t>(d.TotalWidth) : 0;
  const uint64_t height = d.TotalHeight > 0 ? static_cast<uint64_t>(d.TotalHeight) : 0;
  const uint64_t frames =
      IsMultiFrameInput(format) && input->multi_frame != 0 ? input->frame_count : 1;
  // Output bytes of every frame; the packed size below multiplies the sample
  // count by up to 16 bits, so both must stay countable in 64 bits.
  using Wide = unsigned __int128;
  // The first factor is widened, so the whole product is computed in 128 bits. A 1920 x 1080 image
  // with one sample per pixel and one frame gives 4147200 bytes.
  const Wide wide_size = Wide{width} * height * ComponentCount(format) * 2 * frames;
  if (wide_size > UINT64_MAX / 16) {
    KV_LOG(KV_DL_FATAL, "%s: PrepareProcessing Error - image size is too large\n", kId);
    return KVPR_INVALID_REQUIREMENTS;
  }
  const auto size = static_cast<uint64_t>(wide_size);

  const UnpackKernel kernel = DIRI_UnPacker_KernelForInput(format);
  // The size picks the store method: 4096 x 2048 single samples make 16777216 bytes, exactly the
  // threshold, and already take the streaming path.
  const UnpackKernelFunction function = DIRI_UnPacker_KernelFunction(
      kernel, size >= kUnpackStreamingBytes ? UnpackPath::kVectorStreaming : UnpackPath::kVector);
  // kNone has no kernel row and so yields null. This is tested before the empty-image case, so an
  // unknown format is refused even when the image has no pixels.
  if (function == nullptr) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: unknown input data format\n");
    return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
  if (size == 0) {
    NoWork(stage);
    return KVPR_OK;
  }
  const UnpackKernelShape shape = DIRI_UnPacker_KernelShape(kernel);
  // The packed image: ceil(samples x bits / 8) bytes, a short last group
  // included.
  const uint64_t packed = (size / 2 * shape.sample_bits + 7) / 8;
  if (input->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s: PrepareProcessing Error - input buffer has no memory\n", kId);
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  if (output->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s: PrepareProcessing Error - output buffer has no memory\n", kId);
    return KVPR_OUTPUT_BUFFER_NOT_ALLOCATED;
  }
  // Memory a buffer owns has a known size; memory attached to it is the
  // owner's to size.
  if (input->allocated != 0 && packed > input->allocated_size) {
    KV_LOG(KV_DL_FATAL,
           "%s: PrepareProcessing Error - input buffer holds %u bytes, the image needs %llu\n", kId,
           input->allocated_size, static_cast<unsigned long long>(packed));
    return KVPR_INVALID_REQUIREMENTS;
  }
  if (output->allocated != 0 && size > output->allocated_size) {
    KV_LOG(KV_DL_FATAL,
           "%s: PrepareProcessing Error - output buffer holds %u bytes, the image needs %llu\n",
           kId, output->allocated_size, static_cast<unsigned long long>(size));
    return KVPR_INVALID_REQUIREMENTS;
  }

  // Output bytes of one whole group, the unit in which ranges are cut. A cut inside a group would
  // leave a partition starting in the middle of packed bits.
  const uint64_t group_out = 2ull * shape.group_samples;
  // n is used as a divisor and bounds the record index, so it has to lie between 1 and
  // kMaxProcessorThreads.
  const uint64_t n = stage->PartitionsForImage(
      stage->requested_workers != 0 ? stage->requested_workers : 1, size);
  // Rounded up to whole groups. With 50 output bytes, n = 3 and 8-byte groups, 50 / 3 = 16 stays
  // 16, so the ranges are 0-16, 16-32 and 32-50; the last one takes the remainder and the short
  // group.
  const uint64_t share = ((size / n + group_out - 1) / group_out) * group_out;
  const uint8_t* input_end = input->data + packed;
  uint32_t used = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t start = std::min(i * share, size);
    const uint64_t end = (i + 1 == n) ? size : std::min((i + 1) * share, size);
    // A partition that would start at or past the image's end has no work.
    if (end <= start) continue;
    // Records are filled by used, not i, so skipped ranges leave no gaps. With size 20, n = 4 and
    // 32-byte groups, the first range covers everything and the other three are skipped. With size
    // 2 and n = 4 the share is 0, and the last range lands in record 0.
    UnpackerPartition& record = records[used];
    record.kernel = function;
    // start is a multiple of group_out here, so the division is exact. For 10-bit groups of 5
    // bytes, output offset 16 maps to input offset 16 / 8 * 5 = 10.
    record.input = input->data + start / group_out * shape.group_bytes;
    record.output = output->data + start;
    record.output_end = output->data + end;
    // The end of the whole image, not of this range: a vector step loads more bytes than it
    // converts and may read into the next partition's input, but not past the image.
    record.input_end = input_end;
    stage->partition_contexts[used].data = &record;
    ++used;
  }
  // Clears contexts left from an earlier image that used more partitions, so they cannot run old
  // pointers.
  for (uint32_t i = used; i < kMaxProcessorThreads; ++i)
    stage->partition_contexts[i].data = nullptr;
  stage->active_partitions = used != 0 ? used : 1;
  return KVPR_OK;
}

[[nodiscard]] int32_t UnpackerProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const UnpackerPartition*>(context->data);
  if (record != nullptr && record->kernel != nullptr) {
    record->kernel(record->input, record->output, record->output_end, record->input_end);
  }
  return KVPR_OK;
}

}  // namespace

// With the top bit set, the top byte selects the group layout and the low byte the sample depth;
// the bits between are ignored, so variants that differ only there share a kernel. For example,
// 0x84A10F0C has packing 0x84 and depth 0x0C and gives kCsi2Raw12. Any other combination gives
// kNone, which UnpackerPrepareProcessing reports as unsupported.
UnpackKernel DIRI_UnPacker_KernelForInput(uint32_t format) {
  const uint32_t packing = format >> 24;
  const uint32_t depth = format & 0xFFu;
  if ((format & 0x80000000u) == 0) {
    // PFNC packed formats: LSB-first streams; bits 16-23 give the bits per
    // sample.
    switch ((format >> 16) & 0xFFu) {
      case 10:
        return UnpackKernel::kLsbFirst10;
      case 12:
        return UnpackKernel::kLsbFirst12;
      case 14:
        return UnpackKernel::kLsbFirst14;
      default:
        return UnpackKernel::kNone;
    }
  }
  switch (packing) {
    case 0x81:
      switch (depth) {
        case 0x09:
          return UnpackKernel::kLsbFirst9;
        case 0x0A:
          return UnpackKernel::kLsbFirst10;
        case 0x0B:
          return UnpackKernel::kLsbFirst11;
        case 0x0C:
          return UnpackKernel::kLsbFirst12;
        case 0x0E:
          return UnpackKernel::kLsbFirst14;
        default:
          return UnpackKernel::kNone;
      }
    case 0x82:
      switch (depth) {
        case 0x0A:
          return UnpackKernel::kMsbGroup10;
        case 0x0C:
          return UnpackKernel::kMsbGroup12;
        case 0x0E:
          return UnpackKernel::kMsbGroup14;
        default:
          return UnpackKernel::kNone;
      }
    case 0x83:
      return depth == 0x0C ? UnpackKernel::kLowByteGroup12 : UnpackKernel::kNone;
    case 0x84:
      switch (depth) {
        case 0x0A:
          return UnpackKernel::kCsi2Raw10;
        case 0x0C:
          return UnpackKernel::kCsi2Raw12;
        default:
          return UnpackKernel::kNone;
      }
    default:
      return UnpackKernel::kNone;
  }
}

void DIRI_UnPacker_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = UnpackerFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = UnpackerFormats::IsInputFormatSupported;
  slots.CheckCapability = UnpackerCheckCapability;
  slots.Initialize = UnpackerInitialize;
  slots.PrepareProcessing = UnpackerPrepareProcessing;
  slots.ProcessPartition = UnpackerProcessPartition;
  // The records take nothing from stage->params, so there is nothing to refresh when a parameter
  // changes.
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
