// Plain scalar reference of the resizer's operations, written from their
// definitions (groups, combination, saturation), and helpers that drive a
// resizer stage the way the camera's processing chain does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"

namespace kvtest {

// Formats the resizer tests use.
constexpr uint32_t kBayerRG24 = 0x80000418;

// ---- reference operations on whole rows ----

enum class RefOp { kBinH, kBinV, kDecH, kDecV };

struct RefStep {
  RefOp op;
  uint32_t factor;
  bool bayer;
  bool sum;
};

// The combination of the samples of one output, in increasing order.
template <typename T>
T RefCombine(const std::vector<T>& samples, bool sum, uint32_t saturation) {
  if constexpr (std::is_same_v<T, float>) {
    float acc = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) acc += samples[i];
    if (sum) {
      const float limit = static_cast<float>(saturation);
      return acc > limit ? limit : acc;
    }
    return acc * (1.0f / static_cast<float>(samples.size()));
  } else {
    uint32_t acc = 0;  // unsigned 32-bit arithmetic, wrapping
    for (T v : samples) acc += static_cast<uint32_t>(v);
    if (sum) return static_cast<T>(acc > saturation ? saturation : acc);
    return static_cast<T>(acc / static_cast<uint32_t>(samples.size()));
  }
}

// Applies one operation to rows of `width` samples (rows `width` apart)
// and writes its outputs into `out`, laid out as the kernels lay theirs
// (horizontal: rows width / factor apart; vertical: rows width apart).
// Positions no output reaches keep what `out` held.
template <typename T>
void RefApply(const std::vector<T>& in, uint32_t width, uint32_t rows, const RefStep& step,
              uint32_t saturation, std::vector<T>& out) {
  const uint32_t a = step.factor;
  auto at = [&](uint32_t x, uint32_t y) { return in[static_cast<size_t>(y) * width + x]; };
  std::vector<T> samples;
  switch (step.op) {
    case RefOp::kBinH:
    case RefOp::kDecH: {
      const uint32_t out_width = width / a;
      for (uint32_t y = 0; y < rows; ++y) {
        if (!step.bayer) {
          for (uint32_t x = 0; x < width / a; ++x) {
            samples.clear();
            for (uint32_t i = 0; i < a; ++i) samples.push_back(at(a * x + i, y));
            out[static_cast<size_t>(y) * out_width + x] =
                step.op == RefOp::kDecH ? samples[0] : RefCombine(samples, step.sum, saturation);
          }
        } else {
          for (uint32_t k = 0; k < width / (2 * a); ++k) {
            for (uint32_t parity = 0; parity < 2; ++parity) {
              samples.clear();
              for (uint32_t i = 0; i < a; ++i) samples.push_back(at(2 * a * k + parity + 2 * i, y));
              out[static_cast<size_t>(y) * out_width + 2 * k + parity] =
                  step.op == RefOp::kDecH ? samples[0] : RefCombine(samples, step.sum, saturation);
            }
          }
        }
      }
      break;
    }
    case RefOp::kBinV:
    case RefOp::kDecV: {
      if (!step.bayer) {
        for (uint32_t y = 0; y < rows / a; ++y) {
          for (uint32_t x = 0; x < width; ++x) {
            samples.clear();
            for (uint32_t i = 0; i < a; ++i) samples.push_back(at(x, a * y + i));
            out[static_cast<size_t>(y) * width + x] =
                step.op == RefOp::kDecV ? samples[0] : RefCombine(samples, step.sum, saturation);
          }
        }
      } else {
        for (uint32_t k = 0; k < rows / (2 * a); ++k) {
          for (uint32_t parity = 0; parity < 2; ++parity) {
            for (uint32_t x = 0; x < width; ++x) {
              samples.clear();
              for (uint32_t i = 0; i < a; ++i) samples.push_back(at(x, 2 * a * k + parity + 2 * i));
              out[static_cast<size_t>(2 * k + parity) * width + x] =
                  step.op == RefOp::kDecV ? samples[0] : RefCombine(samples, step.sum, saturation);
            }
          }
        }
      }
      break;
    }
  }
}

// ---- the resizer's settings and its whole reduction ----

struct ResizerSetup {
  uint32_t binning_h = 1, binning_v = 1, decimation_h = 1, decimation_v = 1;
  uint32_t binning_h_pattern = 1, binning_v_pattern = 1;
  uint32_t decimation_h_pattern = 1, decimation_v_pattern = 1;
  uint32_t binning_h_mode = 0, binning_v_mode = 0;
  uint32_t order_h = 0, order_v = 0;
  uint32_t crop_msb = 0;
};

// The operations of a setup in the order the resizer defines: horizontal
// ones first, then vertical ones, each direction in its subsampling order;
// when the only operations are horizontal binning and vertical decimation,
// the decimation runs first.
inline std::vector<RefStep> RefSteps(const ResizerSetup& s) {
  const RefStep bin_h{RefOp::kBinH, s.binning_h, s.binning_h_pattern != 1, s.binning_h_mode == 0};
  const RefStep bin_v{RefOp::kBinV, s.binning_v, s.binning_v_pattern != 1, s.binning_v_mode == 0};
  const RefStep dec_h{RefOp::kDecH, s.decimation_h, s.decimation_h_pattern != 1, false};
  const RefStep dec_v{RefOp::kDecV, s.decimation_v, s.decimation_v_pattern != 1, false};
  std::vector<RefStep> steps;
  if (s.binning_h > 1 && s.decimation_v > 1 && s.decimation_h == 1 && s.binning_v == 1) {
    return {dec_v, bin_h};
  }
  auto add = [&](const RefStep& step) {
    if (step.factor > 1) steps.push_back(step);
  };
  if (s.order_h == 0) {
    add(bin_h);
    add(dec_h);
  } else {
    add(dec_h);
    add(bin_h);
  }
  if (s.order_v == 0) {
    add(bin_v);
    add(dec_v);
  } else {
    add(dec_v);
    add(bin_v);
  }
  return steps;
}

// The whole image reduced step by step; width and rows are updated.
template <typename T>
std::vector<T> RefReduce(std::vector<T> image, uint32_t& width, uint32_t& rows,
                         const ResizerSetup& s, uint32_t saturation) {
  for (const RefStep& step : RefSteps(s)) {
    const bool horizontal = step.op == RefOp::kBinH || step.op == RefOp::kDecH;
    const uint32_t out_width = horizontal ? width / step.factor : width;
    const uint32_t out_rows = horizontal ? rows : rows / step.factor;
    std::vector<T> out(static_cast<size_t>(horizontal ? out_width : width) *
                       (horizontal ? rows : rows));
    RefApply(image, width, rows, step, saturation, out);
    out.resize(static_cast<size_t>(out_width) * out_rows);
    image.swap(out);
    width = out_width;
    rows = out_rows;
  }
  return image;
}

// ---- driving a stage ----

// A resizer stage with its workers, initialised, both selectors on the host
// and the setup written (patterns, modes and orders before the factors).
inline std::unique_ptr<ImageProcessor> MakeResizer(uint32_t workers, const ResizerSetup& s) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningSelector", 2), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("DecimationSelector", 2), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("ProcessOutputCropMSB", s.crop_msb), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningHorizontalPattern", s.binning_h_pattern), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningVerticalPattern", s.binning_v_pattern), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("DecimationHorizontalPattern", s.decimation_h_pattern), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("DecimationVerticalPattern", s.decimation_v_pattern), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningHorizontalMode", s.binning_h_mode), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningVerticalMode", s.binning_v_mode), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("SubsamplingHorizontalOrder", s.order_h), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("SubsamplingVerticalOrder", s.order_v), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningHorizontal", s.binning_h), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("BinningVertical", s.binning_v), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("DecimationHorizontal", s.decimation_h), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("DecimationVertical", s.decimation_v), KVPR_OK);
  return stage;
}

// Connects the input as the processing chain does: asks the stage for its
// output format, lets it allocate its own output and enables it. Returns
// the answer of the format question (the stage is left disabled on a
// refusal).
inline int32_t ConnectInput(ImageProcessor& stage, ImageBuffer& input, uint32_t* output_format) {
  uint32_t format = 0;
  stage.report_format_errors = 0;
  int32_t result = stage.slots.IsInputFormatSupported(&stage, input.pixel_format, &format);
  stage.report_format_errors = 1;
  if (output_format != nullptr) *output_format = format;
  if (result != KVPR_OK) {
    stage.SetExecutionEnabled(false);
    return result;
  }
  stage.SetInputBuffer(&input);
  stage.SetParamDouble("ProcessOutputPixelFormat", format);
  result = stage.CheckOutputBufferAllocation();
  if (result != KVPR_OK) return result;
  stage.SetExecutionEnabled(true);
  return KVPR_OK;
}

// A generator that costs nothing to seed (a Mersenne twister first builds
// 624 words of state): the kernel tests fill thousands of small images, each
// from its own seed.
class QuickRandom {
 public:
  using result_type = uint32_t;
  explicit QuickRandom(uint64_t seed) : state_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT32_MAX; }
  result_type operator()() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<result_type>((z ^ (z >> 31)) >> 32);
  }

 private:
  uint64_t state_;
};

// Random samples for a type; integers below `limit`, floats in [0, limit).
template <typename T>
void FillRandom(T* data, size_t count, uint32_t limit, uint32_t seed) {
  QuickRandom random(seed);
  for (size_t i = 0; i < count; ++i) {
    if constexpr (std::is_same_v<T, float>) {
      std::uniform_real_distribution<float> d(0.0f, static_cast<float>(limit));
      data[i] = d(random);
    } else {
      const uint64_t value = random() % (uint64_t{limit} == 0 ? 1 : uint64_t{limit});
      data[i] = static_cast<T>(value);
    }
  }
}

// Samples of an image buffer from its first pixel, rows without padding.
template <typename T>
std::vector<T> SamplesOf(const ImageBuffer& buffer) {
  const size_t count = static_cast<size_t>(buffer.dimensions.TotalWidth) *
                       static_cast<size_t>(buffer.dimensions.TotalHeight);
  std::vector<T> samples(count);
  if (count != 0) std::memcpy(samples.data(), buffer.data + buffer.data_offset, count * sizeof(T));
  return samples;
}

}  // namespace kvtest
