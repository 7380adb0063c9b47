// The example processor (type 1): adds bounded pseudo-random noise to 8-bit
// monochrome images; its private data is one byte, the noise amplitude.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/IP_Example_Make_Noise_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"

// Adds noise to each pixel, or copies the lines unchanged when the amplitude is 0. NoiseInitialize
// and NoiseOnParameterChange store the amplitude from the stage's parameters in private_data, and
// NoiseProcessPartition reads it there. No records are prepared: NoiseProcessPartition takes the
// buffers from the owning stage and works out pitches and bounds on each call.
static_assert(kIP_Example_Make_NoiseFormatPairCount == 1, "Mono8 to Mono8");

namespace {

constexpr char kId[] = "IP_Example_Make_Noise";
constexpr uint32_t kSeed = 0x9E3779B9u;

// Only the low 8 bits count, so a parameter of 300 gives an amplitude of 44.
[[nodiscard]] uint8_t AmplitudeFromParams(const ImageProcessor* stage) {
  return static_cast<uint8_t>(stage->params.Example_Make_Noise_Noise_Amplitude_Counts & 0xFFu);
}

using NoiseFormats = FormatPairSlots<kId, kIP_Example_Make_NoiseFormatPairs>;

// The format has to be paired with itself in the table, because the noise leaves the pixel format
// as it is.
[[nodiscard]] int32_t NoiseCheckProcessingRequirements(ImageProcessor* stage) {
  const uint32_t format = stage->params.ProcessInputImageFormat;
  for (const FormatPair& pair : kIP_Example_Make_NoiseFormatPairs) {
    if (pair.input == format && pair.output == format) return KVPR_OK;
  }
  return KVPR_NOT_SUPPORTED;
}

[[nodiscard]] uint32_t NoiseCheckCapability(ImageProcessor*, uint32_t number) { return number <= 2 ? 1 : 0; }

[[nodiscard]] int32_t NoiseInitialize(ImageProcessor* stage) {
  if (stage->private_data == nullptr) {
    stage->private_data = std::calloc(1, 1);
    if (stage->private_data == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  *static_cast<uint8_t*>(stage->private_data) = AmplitudeFromParams(stage);
  return KVPR_OK;
}

// The parameter's name is ignored and the amplitude is read again on any change. Before
// NoiseInitialize there is no byte to update, and that call reads the current value itself.
[[nodiscard]] int32_t NoiseOnParameterChange(ImageProcessor* stage, const char*) {
  if (stage->private_data != nullptr) {
    *static_cast<uint8_t*>(stage->private_data) = AmplitudeFromParams(stage);
  }
  return KVPR_OK;
}

// Rows and bytes per row of a buffer as non-negative counts.
[[nodiscard]] uint32_t NonNegative(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

[[nodiscard]] int32_t NoiseProcessPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  if (input == nullptr || output == nullptr || input->data == nullptr || output->data == nullptr) {
    return KVPR_OK;
  }
  const uint8_t amplitude =
      stage->private_data != nullptr ? *static_cast<const uint8_t*>(stage->private_data) : 0;
  // Widened to 64 bits before multiplying. A line of 640 one-byte pixels with 4 bytes of padding
  // has a pitch of 644.
  const uint64_t source_pitch =
      uint64_t{NonNegative(input->dimensions.TotalWidth)} * input->bytes_per_pixel +
      NonNegative(input->dimensions.LinePadding);
  const uint64_t destination_pitch =
      uint64_t{NonNegative(output->dimensions.TotalWidth)} * output->bytes_per_pixel +
      NonNegative(output->dimensions.LinePadding);
  // The image's lines, bounded by what the output holds.
  const uint32_t length = std::min(NonNegative(input->dimensions.TotalWidth),
                                   NonNegative(output->dimensions.TotalWidth));
  const uint32_t lines = std::min(NonNegative(input->dimensions.TotalHeight),
                                  NonNegative(output->dimensions.TotalHeight));
  const uint8_t* source = input->data + input->data_offset;
  uint8_t* destination = output->data + output->data_offset;

  if (amplitude == 0) {
    for (uint32_t y = 0; y < lines; ++y) {
      // length is a pixel count used as a byte count, which agrees for Mono8. memmove also allows
      // source and destination lines to overlap, as when both buffers share memory.
      std::memmove(destination + y * destination_pitch, source + y * source_pitch, length);
    }
    return KVPR_OK;
  }
  // The partition index and the source address vary the sequence; the same index and address
  // repeat the same noise.
  const uint32_t seed = kSeed ^ context->index;
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source));
  // The generator below would stay at 0 forever if started there, and the XOR is 0 exactly when
  // both values are equal, so that case starts at 1.
  uint32_t x = seed != address ? seed ^ address : 1u;
  // Number of distinct noise values: amplitude 3 gives 7, so x % 7 is 0 to 6 and the noise is -3
  // to 3.
  const uint32_t span = 2u * amplitude + 1u;
  for (uint32_t y = 0; y < lines; ++y) {
    const uint8_t* in = source + y * source_pitch;
    uint8_t* out = destination + y * destination_pitch;
    for (uint32_t i = 0; i < length; ++i) {
      // A 32-bit xorshift step; a nonzero state stays nonzero, and it carries on across lines.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const int32_t noise = static_cast<int32_t>(x % span) - amplitude;
      // Clamped before narrowing: 250 + 10 becomes 255 instead of wrapping to 4.
      out[i] = static_cast<uint8_t>(std::clamp<int32_t>(in[i] + noise, 0, 255));
    }
  }
  return KVPR_OK;
}

}  // namespace

// Installs every slot but PrepareProcessing, which keeps what the stage held.
void IP_Example_Make_Noise_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = NoiseCheckProcessingRequirements;
  slots.IsCapableProcessingFormats = NoiseFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = NoiseFormats::IsInputFormatSupported;
  slots.CheckCapability = NoiseCheckCapability;
  slots.Initialize = NoiseInitialize;
  slots.ProcessPartition = NoiseProcessPartition;
  // The amplitude is cached, so without this slot a changed parameter would wait for the next
  // NoiseInitialize.
  slots.OnParameterChange = NoiseOnParameterChange;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
