// Helpers of the white-balance tests: raw Bayer images mosaicked from a
// colour scene over the active area (margins filled with a value of their
// own), stages of type 25, the measured gains.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_AWB.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"

namespace wb_test {

using namespace kvtest::pixel_formats;

constexpr uint32_t kBayerBG14 = 0x0110010C;

struct Rgb {
  double r, g, b;
};

// A colour per active pixel (x, y from the active area's corner).
using Scene = std::function<Rgb(int32_t x, int32_t y)>;

inline Scene Flat(Rgb colour) {
  return [colour](int32_t, int32_t) { return colour; };
}

inline uint32_t DataBits(uint32_t format) {
  pixel_format_info_t info{};
  EXPECT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), KVPR_OK);
  return info.data_bits;
}

// Column and line of the red sample of the pattern at sample (0, 0).
inline void RedOf(uint32_t format, uint32_t* column, uint32_t* line) {
  uint32_t cfa = 0;
  ImageBuffer::GetCfaTypeFromPixelFormat(format, &cfa);
  switch (cfa) {
    case KV_PF_CFA_RGGB:
      *column = 0, *line = 0;
      break;
    case KV_PF_CFA_BGGR:
      *column = 1, *line = 1;
      break;
    case KV_PF_CFA_GRBG:
      *column = 1, *line = 0;
      break;
    case KV_PF_CFA_GBRG:
      *column = 0, *line = 1;
      break;
    default:
      ADD_FAILURE() << "not a Bayer format " << format;
      *column = 0, *line = 0;
  }
}

// A raw image: each active sample takes the scene's channel of its place in
// the pattern (rounded, limited to the data bits); margin samples hold
// `margin`.
class RawScene {
 public:
  RawScene(uint32_t format, int32_t width, int32_t height, kvtest::Margins margins,
           const Scene& scene, uint32_t margin = 0, uint32_t offset = 0)
      : image(format, width, height, margins, offset), margins_(margins) {
    bits = DataBits(format);
    RedOf(format, &red_column, &red_line);
    const ImageBufferDimensions& d = image.buffer.dimensions;
    pitch = d.TotalWidth;
    lines = d.TotalHeight;
    const double top = static_cast<double>((1u << bits) - 1u);
    for (int32_t line = 0; line < lines; ++line) {
      for (int32_t column = 0; column < pitch; ++column) {
        const int32_t x = column - margins.left;
        const int32_t y = line - margins.top;
        uint32_t value = margin;
        if (x >= 0 && y >= 0 && x < width && y < height) {
          const Rgb c = scene(x, y);
          const bool red_column_here = (static_cast<uint32_t>(column) & 1u) == red_column;
          const bool red_line_here = (static_cast<uint32_t>(line) & 1u) == red_line;
          const double v = red_column_here && red_line_here     ? c.r
                           : !red_column_here && !red_line_here ? c.b
                                                                : c.g;
          value = static_cast<uint32_t>(std::lround(std::fmin(std::fmax(v, 0.0), top)));
        }
        Set(column, line, value);
      }
    }
  }

  uint32_t At(int32_t column, int32_t line) const {
    const size_t index = static_cast<size_t>(line) * pitch + column;
    return bits == 8 ? image.At<uint8_t>(index) : image.At<uint16_t>(index);
  }
  void Set(int32_t column, int32_t line, uint32_t value) {
    const size_t index = static_cast<size_t>(line) * pitch + column;
    if (bits == 8) {
      image.Set<uint8_t>(index, static_cast<uint8_t>(value));
    } else {
      image.Set<uint16_t>(index, static_cast<uint16_t>(value));
    }
  }
  // Sets the sample of one channel nearest to active (x, y): its quad's
  // sample of that channel (0 red, 1 green on the red line, 2 blue).
  void SetChannel(int32_t x, int32_t y, int channel, uint32_t value) {
    const int32_t column = x + margins_.left, line = y + margins_.top;
    const int32_t quad_column = column - ((column - margins_.left) & 1);
    const int32_t quad_line = line - ((line - margins_.top) & 1);
    const uint32_t rc = (red_column + static_cast<uint32_t>(quad_column)) & 1u;
    const uint32_t rl = (red_line + static_cast<uint32_t>(quad_line)) & 1u;
    const uint32_t c = channel == 2 ? 1u - rc : rc ^ (channel == 1 ? 1u : 0u);
    const uint32_t l = channel == 0 || channel == 1 ? rl : 1u - rl;
    Set(quad_column + static_cast<int32_t>(c), quad_line + static_cast<int32_t>(l), value);
  }

  kvtest::MarginImage image;
  uint32_t bits = 0;
  uint32_t red_column = 0, red_line = 0;
  int32_t pitch = 0, lines = 0;

 private:
  kvtest::Margins margins_;
};

inline std::unique_ptr<ImageProcessor> MakeAwbStage(uint32_t workers = 0) {
  return kvtest::MakeStage(KVP_PROC_TYPE_AWB, workers);
}

// One image through the stage, measured in place.
inline int32_t Measure(ImageProcessor& stage, ImageBuffer& image, uint32_t black = 0) {
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  EXPECT_EQ(stage.SetParamDouble("ImageBlackLevel", black), KVPR_OK);
  return stage.ProcessImage();
}

inline std::array<double, 3> Gains(const ImageProcessor& stage) {
  std::array<double, 3> g{};
  EXPECT_EQ(stage.GetParamDouble("WhiteBalanceGainRed", &g[0]), KVPR_OK);
  EXPECT_EQ(stage.GetParamDouble("WhiteBalanceGainGreen", &g[1]), KVPR_OK);
  EXPECT_EQ(stage.GetParamDouble("WhiteBalanceGainBlue", &g[2]), KVPR_OK);
  return g;
}

inline void SetGains(ImageProcessor& stage, double red, double green, double blue) {
  EXPECT_EQ(stage.SetParamDouble("WhiteBalanceGainRed", red), KVPR_OK);
  EXPECT_EQ(stage.SetParamDouble("WhiteBalanceGainGreen", green), KVPR_OK);
  EXPECT_EQ(stage.SetParamDouble("WhiteBalanceGainBlue", blue), KVPR_OK);
}

inline double Param(const ImageProcessor& stage, const char* name) {
  double v = -1;
  EXPECT_EQ(stage.GetParamDouble(name, &v), KVPR_OK) << name;
  return v;
}

// Gains within a relative tolerance of the expected ones.
inline void ExpectGainsNear(const std::array<double, 3>& got, const std::array<double, 3>& want,
                            double relative) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got[i], want[i], want[i] * relative) << "channel " << i;
  }
}

}  // namespace wb_test
