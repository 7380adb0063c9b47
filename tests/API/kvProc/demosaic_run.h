// Runs a demosaic stage on a raw image for the demosaic tests: input in
// memory of exactly its size, the stage's own output or the caller's.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/stage_test_support.h"

namespace demosaic_test {

struct StageSettings {
  uint32_t workers = 0;
  double gamma = 1.0;          // GammaCorrectionIntensity
  double gamma_color = 0.8;    // GammaCorrectionColor
  double sharpening = 1.0;
  uint32_t black = 0;
  uint32_t alpha = 0;
  double gains[3] = {1.0, 1.0, 1.0};
};

// Sets the parameters the tests vary; everything else stays as Initialize
// left it.
inline void Apply(ImageProcessor& stage, const StageSettings& s) {
  stage.SetParamDouble("GammaCorrectionIntensity", s.gamma);
  stage.SetParamDouble("GammaCorrectionColor", s.gamma_color);
  stage.SetParamDouble("SharpeningStrength", s.sharpening);
  stage.SetParamDouble("ImageBlackLevel", s.black);
  stage.SetParamDouble("RGBAlpha", s.alpha);
  stage.SetParamDouble("WhiteBalanceGainRed", s.gains[0]);
  stage.SetParamDouble("WhiteBalanceGainGreen", s.gains[1]);
  stage.SetParamDouble("WhiteBalanceGainBlue", s.gains[2]);
}

struct StageResult {
  int32_t code = -1;
  std::vector<uint8_t> bytes;  // the output image, stride d
  uint32_t stride = 0;
  ImageBufferDimensions dims{};
  uint32_t black_level = 0;
  double saturation = 0;
  DemosaicCoefficients coefficients{};
};

// A stage of type 32 with its workers, initialised and set.
class DemosaicStage {
 public:
  explicit DemosaicStage(const StageSettings& s) {
    stage.SetProcessorType(KVP_PROC_TYPE_Demosaic);
    stage.SetThreadsCount(s.workers);
    stage.Initialize();
    Apply(stage, s);
  }
  const DemosaicEnv* env() const { return static_cast<const DemosaicEnv*>(stage.private_data); }
  ImageProcessor stage;
};

// Processes `raw` once with the stage's own output buffer.
inline StageResult RunOwn(DemosaicStage& ds, const Raw& raw, uint32_t input_format,
                          uint32_t output_format) {
  kvtest::AttachedImage input(input_format, raw.w, raw.h);
  StoreRaw(raw, input.buffer.bytes_per_pixel, input.first(), size_t(raw.w) * input.buffer.bytes_per_pixel);
  ds.stage.SetInputBuffer(&input.buffer);
  ds.stage.SetParamDouble("ProcessOutputPixelFormat", output_format);
  StageResult result;
  result.code = ds.stage.ProcessImage();
  ImageBuffer* out = ds.stage.GetOutputBuffer();
  if (result.code == KVPR_OK && out != nullptr) {
    result.dims = out->dimensions;
    result.black_level = out->black_level;
    result.saturation = out->saturation;
    result.stride = DemosaicOutputStride(output_format, uint32_t(raw.w));
    const size_t size = size_t(out->GetImageSize());
    const uint8_t* first = out->external_output != nullptr ? out->external_output
                                                           : out->data + out->data_offset;
    result.bytes.assign(first, first + size);
    if (ds.env() != nullptr && ds.env()->coefficients != nullptr) {
      result.coefficients = *ds.env()->coefficients;
    }
  }
  ds.stage.SetInputBuffer(nullptr);
  return result;
}

inline StageResult RunOnce(const StageSettings& s, const Raw& raw, uint32_t input_format,
                           uint32_t output_format) {
  DemosaicStage ds(s);
  return RunOwn(ds, raw, input_format, output_format);
}

inline uint32_t WorkingBits(uint32_t input_format) {
  pixel_format_info_t info{};
  ImageBuffer::GetPixelInfoFromFormat(input_format, &info);
  return info.data_bits > 12 ? 12 : info.data_bits;
}

}  // namespace demosaic_test
