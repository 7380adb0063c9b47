// The demosaic stage against OpenCV's bilinear Bayer conversion: smooth
// colour scenes mosaicked in all four patterns at 8 and 12 bits, gamma off,
// the matrix and gains Initialize leaves. Each output pixel lies at the
// centre of its 2x2 cell, so it is compared with OpenCV's mean over that
// cell.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"

namespace demosaic_opencv_test {

namespace {

using namespace demosaic_test;

// A smooth scene, channel c (0 red, 1 green, 2 blue) at (y, x), in [0, 1].
double Scene(int c, int y, int x) {
  const double phase[3] = {0.0, 2.1, 4.2};
  // Values stay between 0.15 and 0.85, so no channel clips, and the phases keep the three channels
  // apart. One period spans about 300 columns, which keeps the interpolation error small.
  return 0.5 + 0.35 * std::sin(x * 0.021 + phase[c]) * std::cos(y * 0.017 + 0.5 * phase[c]);
}

Raw Mosaic(int w, int h, uint32_t bits, uint32_t cfa) {
  Raw raw;
  raw.w = w;
  raw.h = h;
  raw.v.resize(size_t(w) * h);
  const double top = double((1u << bits) - 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Colour c = ColourAt(cfa, y, x);
      const int channel = c == kRed ? 0 : (c == kGreen ? 1 : 2);
      raw.v[size_t(y) * w + x] = uint32_t(std::lround(Scene(channel, y, x) * top));
    }
  }
  return raw;
}

// Values are stored unscaled: 12-bit samples stay at 0 to 4095 in a 16-bit Mat, so the converted
// reference is on that scale too.
cv::Mat ToMat(const Raw& raw, uint32_t bits) {
  cv::Mat m(raw.h, raw.w, bits == 8 ? CV_8UC1 : CV_16UC1);
  for (int y = 0; y < raw.h; ++y) {
    for (int x = 0; x < raw.w; ++x) {
      if (bits == 8) {
        m.at<uint8_t>(y, x) = uint8_t(raw.at(y, x));
      } else {
        m.at<uint16_t>(y, x) = uint16_t(raw.at(y, x));
      }
    }
  }
  return m;
}

double At(const cv::Mat& bgr, int y, int x, int channel) {
  return bgr.depth() == CV_8U ? bgr.at<cv::Vec3b>(y, x)[channel] : bgr.at<cv::Vec3w>(y, x)[channel];
}

// OpenCV names a Bayer pattern by a different pair of pixels than ours:
// find the code that turns a red-only mosaic of our pattern into red.
int OpenCvCode(uint32_t cfa) {
  const int codes[] = {cv::COLOR_BayerBG2BGR, cv::COLOR_BayerGB2BGR, cv::COLOR_BayerRG2BGR,
                       cv::COLOR_BayerGR2BGR};
  Raw red;
  red.w = 16;
  red.h = 16;
  red.v.resize(256);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) red.v[size_t(y) * 16 + x] = ColourAt(cfa, y, x) == kRed ? 255 : 0;
  }
  const cv::Mat in = ToMat(red, 8);
  for (int code : codes) {
    cv::Mat out;
    cv::cvtColor(in, out, code);
    // Pixel (8, 8) lies well inside the image, so border handling plays no part. The matching code
    // interpolates red from samples of 255 and finds zeros for green and blue; a code for another
    // pattern puts some of the 255s into the wrong channel.
    const cv::Vec3b centre = out.at<cv::Vec3b>(8, 8);
    if (centre[2] == 255 && centre[0] == 0 && centre[1] == 0) return code;
  }
  return -1;
}

struct Case {
  uint32_t format;
  uint32_t bits;
};

class DemosaicVersusOpenCv : public ::testing::TestWithParam<Case> {};

TEST_P(DemosaicVersusOpenCv, MatchesTheBilinearMeanOfEachCell) {
  const Case cc = GetParam();
  cv::setNumThreads(1);
  const uint32_t cfa = Cfa(cc.format);
  const int code = OpenCvCode(cfa);
  ASSERT_NE(code, -1);
  const int w = 320, h = 240;
  const Raw raw = Mosaic(w, h, cc.bits, cfa);
  cv::Mat reference;
  cv::cvtColor(ToMat(raw, cc.bits), reference, code);

  StageSettings s;  // gamma 1.0; matrix and gains from Initialize
  const uint32_t output = cc.bits == 8 ? kBGR8 : kBGR16;
  const StageResult r = RunOnce(s, raw, cc.format, output);
  ASSERT_EQ(r.code, KVPR_OK);
  const double full = double((1u << cc.bits) - 1);
  const bool green_first = GreenFirst(cfa);
  double worst = 0;
  // Two pixels are left out along the border, where the two conversions need not pad alike. This
  // also keeps ty, ty + 1 and x + 1 inside the reference.
  for (int y = 2; y < h - 2; ++y) {
    const int ty = green_first ? y - 1 : y;
    for (int x = 2; x < w - 2; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        double ours;
        if (cc.bits == 8) {
          ours = r.bytes[(size_t(y) * r.stride + x) * 3 + ch];
        } else {
          uint16_t v;
          std::memcpy(&v, r.bytes.data() + ((size_t(y) * r.stride + x) * 3 + ch) * 2, 2);
          // The 12-bit results sit in the upper bits of the 16-bit output, so the shift brings
          // 0xFFF0 back to 4095, the scale of the reference.
          ours = v >> 4;
        }
        const double mean = (At(reference, ty, x, ch) + At(reference, ty, x + 1, ch) +
                             At(reference, ty + 1, x, ch) + At(reference, ty + 1, x + 1, ch)) /
                            4.0;
        // The largest error is kept and judged once at the end, so a failure shows its full extent
        // and not just the first bad pixel. The limit of 0.015 is about 3.8 levels at 8 bits and
        // 61 at 12 bits.
        worst = std::max(worst, std::fabs(ours - mean) / full);
      }
    }
  }
  EXPECT_LE(worst, 0.015) << "largest difference " << worst * 100 << " % of full scale";
}

TEST_P(DemosaicVersusOpenCv, FlatGreyGivesExactlyEqualChannels) {
  const Case cc = GetParam();
  Raw raw;
  raw.w = 96;
  raw.h = 16;
  // The level is 85 at 8 bits and 1365 at 12. With equal raw samples the pattern no longer
  // matters, so the channels can be compared byte for byte, borders included.
  raw.v.assign(size_t(raw.w) * raw.h, (1u << cc.bits) / 3);
  StageSettings s;
  const uint32_t output = cc.bits == 8 ? kBGR8 : kBGR16;
  const StageResult r = RunOnce(s, raw, cc.format, output);
  ASSERT_EQ(r.code, KVPR_OK);
  const size_t sample = cc.bits == 8 ? 1 : 2;
  for (int y = 0; y < raw.h; ++y) {
    for (int x = 0; x < raw.w; ++x) {
      const uint8_t* p = r.bytes.data() + (size_t(y) * r.stride + x) * 3 * sample;
      ASSERT_EQ(std::memcmp(p, p + sample, sample), 0) << x << "," << y;
      ASSERT_EQ(std::memcmp(p, p + 2 * sample, sample), 0) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, DemosaicVersusOpenCv,
                         ::testing::Values(Case{kBayerGR8, 8}, Case{kBayerRG8, 8},
                                           Case{kBayerGB8, 8}, Case{kBayerBG8, 8},
                                           Case{kBayerGR12, 12}, Case{kBayerRG12, 12},
                                           Case{kBayerGB12, 12}, Case{kBayerBG12, 12}));

}  // namespace

}  // namespace demosaic_opencv_test
