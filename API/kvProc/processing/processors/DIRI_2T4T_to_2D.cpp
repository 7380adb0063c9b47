// Tap reordering (type 21): rebuilds a plain image from the interleaved
// readout of a sensor with two or four taps, each reading from its own edge
// or corner towards the middle. 16-bit samples; the whole image is reordered
// in one call, on the thread that processes it.
#include <cstdint>
#include <cstring>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_2T4T_to_2D_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

static_assert(kDIRI_2T4T_to_2DFormatPairCount == 81, "81 tap formats");

namespace {

constexpr char kId[] = "DIRI_2T4T_to_2D";

// Tap codes (arrangement byte of the input format id).
constexpr uint32_t kTapCodeTopBottom = 0x02;
constexpr uint32_t kTapCodeQuadB = 0x04;

using Sample = uint16_t;

// Samples are read and written through memcpy: a buffer's first pixel need
// not be 2-byte aligned.
class InSamples {
 public:
  explicit InSamples(const uint8_t* first) : first_(first) {}
  Sample operator[](uint64_t index) const {
    Sample value;
    std::memcpy(&value, first_ + index * sizeof(Sample), sizeof(Sample));
    return value;
  }
  InSamples operator+(uint64_t samples) const {
    return InSamples(first_ + samples * sizeof(Sample));
  }
  const uint8_t* bytes() const { return first_; }

 private:
  const uint8_t* first_;
};

class OutSamples {
 public:
  explicit OutSamples(uint8_t* first) : first_(first) {}
  void Put(uint64_t index, Sample value) const {
    std::memcpy(first_ + index * sizeof(Sample), &value, sizeof(Sample));
  }
  OutSamples operator+(uint64_t samples) const {
    return OutSamples(first_ + samples * sizeof(Sample));
  }
  uint8_t* bytes() const { return first_; }

 private:
  uint8_t* first_;
};

// One block of the image: W samples per line, H lines, input and output
// starting at its first sample.
struct Block {
  InSamples in;
  OutSamples out;
  uint64_t width;
  uint64_t height;
};

// Code 01: in every line sample 2k goes to column k and sample 2k+1 to
// column W-1-k; with an odd width the line's last sample fills the middle.
void DetapLeftRight(const Block& b) {
  const uint64_t w = b.width;
  const uint64_t half = w / 2;
  for (uint64_t y = 0; y < b.height; ++y) {
    const InSamples in = b.in + y * w;
    const OutSamples out = b.out + y * w;
    for (uint64_t k = 0; k < half; ++k) {
      out.Put(k, in[2 * k]);
      out.Put(w - 1 - k, in[2 * k + 1]);
    }
    if (w % 2 != 0) out.Put(half, in[w - 1]);
  }
}

// Code 02: line pair i holds line i (even samples) and line H-1-i (odd
// samples); with an odd height the last input line is the middle line.
void DetapTopBottom(const Block& b) {
  const uint64_t w = b.width;
  const uint64_t half = b.height / 2;
  for (uint64_t i = 0; i < half; ++i) {
    const InSamples in = b.in + 2 * i * w;
    const OutSamples top = b.out + i * w;
    const OutSamples bottom = b.out + (b.height - 1 - i) * w;
    for (uint64_t j = 0; j < w; ++j) {
      top.Put(j, in[2 * j]);
      bottom.Put(j, in[2 * j + 1]);
    }
  }
  if (b.height % 2 != 0) {
    std::memcpy((b.out + half * w).bytes(), (b.in + 2 * half * w).bytes(), w * sizeof(Sample));
  }
}

// Four taps: every four samples of line pair i go to the four corners of
// ring (i, j). Code 04 takes them top-left, bottom-left, top-right,
// bottom-right; any other code top-left, top-right, bottom-left,
// bottom-right. With an odd width each line pair ends with the middle
// column's two samples (line i, then line H-1-i); with an odd height the
// last input line is the middle line, its samples from the left and right
// taps in turn and, with an odd width too, the centre last.
void DetapQuad(const Block& b, bool quad_b) {
  const uint64_t w = b.width;
  const uint64_t half_w = w / 2;
  const uint64_t half_h = b.height / 2;
  for (uint64_t i = 0; i < half_h; ++i) {
    const InSamples in = b.in + 2 * i * w;
    const OutSamples top = b.out + i * w;
    const OutSamples bottom = b.out + (b.height - 1 - i) * w;
    for (uint64_t j = 0; j < half_w; ++j) {
      const InSamples s = in + 4 * j;
      top.Put(j, s[0]);
      if (quad_b) {
        bottom.Put(j, s[1]);
        top.Put(w - 1 - j, s[2]);
      } else {
        top.Put(w - 1 - j, s[1]);
        bottom.Put(j, s[2]);
      }
      bottom.Put(w - 1 - j, s[3]);
    }
    if (w % 2 != 0) {
      top.Put(half_w, in[4 * half_w]);
      bottom.Put(half_w, in[4 * half_w + 1]);
    }
  }
  if (b.height % 2 != 0) {
    const InSamples in = b.in + 2 * half_h * w;
    const OutSamples middle = b.out + half_h * w;
    for (uint64_t k = 0; k < half_w; ++k) {
      middle.Put(k, in[2 * k]);
      middle.Put(w - 1 - k, in[2 * k + 1]);
    }
    if (w % 2 != 0) middle.Put(half_w, in[w - 1]);
  }
}

void Reorder(const Block& b, uint32_t taps, uint32_t code) {
  if (b.width == 0 || b.height == 0) return;
  if (taps == 2) {
    if (code == kTapCodeTopBottom) {
      DetapTopBottom(b);
    } else {
      DetapLeftRight(b);
    }
  } else {
    DetapQuad(b, code == kTapCodeQuadB);
  }
}

using DetapFormats = FormatPairSlots<kId, kDIRI_2T4T_to_2DFormatPairs>;

[[nodiscard]] uint32_t DetapCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t DetapInitialize(ImageProcessor* stage) {
  stage->params.ProcessInputNumberImageTaps = 1;
  return KVPR_OK;
}

// Bytes from `data` that an image of `lines` x `width` samples reaches in a
// buffer whose memory size is known; true when they fit.
[[nodiscard]] bool Fits(const ImageBuffer& buffer, uint64_t width, uint64_t lines) {
  if (buffer.allocated == 0) return true;
  return buffer.data_offset + width * lines * sizeof(Sample) <= buffer.allocated_size;
}

[[nodiscard]] int32_t DetapProcessPartition(PartitionContext* context) {
  // The whole image is reordered by one call; a stage given workers would
  // call every partition, and only the first does the work.
  if (context->index != 0) return KVPR_OK;
  ImageProcessor* stage = context->owner;
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  if (input == nullptr || output == nullptr) return KVPR_INVALID_ARG;
  if (ImageBuffer::GetBitsPerPixel(input->pixel_format) == 8) {
    KV_LOG(KV_DL_FATAL, "Can process only 16 bpp aligned data\n");
    return KVPR_UNKNOWN_CFA_PATTERN;
  }
  const uint32_t taps = stage->params.ProcessInputNumberImageTaps;
  if (taps != 2 && taps != 4) return KVPR_OK;

  const ImageBufferDimensions& d = input->dimensions;
  if (d.TotalWidth < 0 || d.TotalHeight < 0) {
    KV_LOG(KV_DL_FATAL, "%s: negative image size %d x %d\n", kId, d.TotalWidth, d.TotalHeight);
    return KVPR_INVALID_REQUIREMENTS;
  }
  const uint64_t width = static_cast<uint64_t>(d.TotalWidth);
  const uint64_t total = static_cast<uint64_t>(d.TotalHeight);
  const int32_t layout = d.ReadoutLayout;
  const bool two_blocks = taps == 2 ? (layout == 2 || layout == 3) : (layout == 3 || layout == 5);
  uint64_t first = total;
  uint64_t second = 0;
  if (two_blocks) {
    const int64_t top = int64_t{d.Area0Top} + d.Area1Top + d.Area2Top + d.Area3Top + d.Area4Top +
                        d.Area5Top + d.ActiveAreaHeight;
    const int64_t bottom = d.Area0Bottom;
    if (d.Area0Top < 0 || d.Area1Top < 0 || d.Area2Top < 0 || d.Area3Top < 0 || d.Area4Top < 0 ||
        d.Area5Top < 0 || d.ActiveAreaHeight < 0 || bottom < 0 ||
        top + bottom > static_cast<int64_t>(total)) {
      KV_LOG(KV_DL_FATAL, "%s: readout blocks of %lld and %lld lines exceed the image height %d\n",
             kId, static_cast<long long>(top), static_cast<long long>(bottom), d.TotalHeight);
      return KVPR_INVALID_REQUIREMENTS;
    }
    first = static_cast<uint64_t>(top);
    second = static_cast<uint64_t>(bottom);
  }
  if (width == 0 || total == 0) return KVPR_OK;
  if (input->data == nullptr || output->data == nullptr || !Fits(*input, width, total) ||
      !Fits(*output, width, total)) {
    KV_LOG(KV_DL_FATAL, "%s: buffers do not hold an image of %d x %d\n", kId, d.TotalWidth,
           d.TotalHeight);
    return KVPR_INVALID_REQUIREMENTS;
  }

  // The samples are moved to other places of the image: output memory that
  // meets the input's would overwrite samples before they are read.
  const uint8_t* in_first = input->data + input->data_offset;
  const uint8_t* out_first = output->data + output->data_offset;
  const uint64_t image_bytes = width * total * sizeof(Sample);
  if (out_first < in_first + image_bytes && in_first < out_first + image_bytes) {
    KV_LOG(KV_DL_FATAL, "%s: Output buffer overlaps the input buffer\n", kId);
    return KVPR_INVALID_REQUIREMENTS;
  }

  const uint32_t code = (input->pixel_format >> 16) & 0xFFu;
  const InSamples in(input->data + input->data_offset);
  const OutSamples out(output->data + output->data_offset);
  Reorder({in, out, width, first}, taps, code);
  if (two_blocks) {
    const uint64_t offset = first * width;
    Reorder({in + offset, out + offset, width, second}, taps, code);
    // Lines below the two blocks (bottom areas other than the last) are
    // carried over as they are.
    const uint64_t done = (first + second) * width;
    if (total * width > done) {
      std::memcpy((out + done).bytes(), (in + done).bytes(),
                  (total * width - done) * sizeof(Sample));
    }
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t DetapDeInitialize(ImageProcessor*) { return KVPR_OK; }

}  // namespace

void DIRI_2T4T_to_2D_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = DetapFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = DetapFormats::IsInputFormatSupported;
  slots.CheckCapability = DetapCheckCapability;
  slots.Initialize = DetapInitialize;
  slots.PrepareProcessing = ProcessorSlots_Ok;
  slots.ProcessPartition = DetapProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = DetapDeInitialize;
}
