// The flat-field stage against the same correction written with OpenCV on
// float matrices: gain = phase mean of (flat - dark) by cv::mean (one mean
// for mono), cut to the sample width, divided by flat - dark, 1 where they
// are equal, limited to 0..8; black = cv::mean of the dark field; result
// (raw - dark) x gain + black, rounded by OpenCV and truncated by the
// stage, so within 1 code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/support/temp_dir.h"

namespace flat_field_opencv_test {

namespace {

using kvtest::FieldImage;
using kvtest::MarginImage;

struct OpenCvCase {
  const char* label;
  uint32_t format;
  uint32_t data_bits;
  int32_t width, height;
  uint32_t workers;
};

class FlatFieldOpenCv : public ::testing::TestWithParam<OpenCvCase> {};

cv::Mat AsFloat(const FieldImage& field) {
  cv::Mat m(int(field.height), int(field.width), CV_32F);
  for (size_t i = 0; i < field.samples.size(); ++i) m.at<float>(int(i)) = float(field.samples[i]);
  return m;
}

// A flat field with shading: brightest in the middle, each colour of the
// pattern with its own sensitivity, some noise; a few pixels equal to or
// darker than their dark ones.
FieldImage ShadedFlat(const FieldImage& dark, uint32_t top, uint32_t seed) {
  FieldImage flat = kvtest::RandomField(dark.width, dark.height, dark.bits, 0, top / 50, seed);
  const double cx = dark.width / 2.0, cy = dark.height / 2.0;
  const double sensitivity[4] = {0.55, 0.8, 0.75, 0.4};
  for (uint32_t y = 0; y < dark.height; ++y) {
    for (uint32_t x = 0; x < dark.width; ++x) {
      const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
      const double level = top * sensitivity[2 * (y % 2) + x % 2] * (1.0 - 0.6 * r2);
      uint32_t& s = flat.samples[size_t{y} * dark.width + x];
      s = std::min<uint32_t>(top, dark.At(x, y) + uint32_t(level) + s);
      if ((x * 7 + y * 13) % 211 == 0) s = dark.At(x, y);
      if ((x * 5 + y * 3) % 307 == 0) s = dark.At(x, y) / 2;
    }
  }
  return flat;
}

TEST_P(FlatFieldOpenCv, TheStageMatchesTheFloatExpressionWithinOneCode) {
  const OpenCvCase& c = GetParam();
  kvtest::TempDir dir("ffc");
  const uint32_t sample_bits = c.data_bits == 8 ? 8 : 16;
  const uint32_t top = (1u << c.data_bits) - 1;
  uint32_t cfa = 0;
  ASSERT_EQ(ImageBuffer::GetCfaTypeFromPixelFormat(c.format, &cfa), KVPR_OK);
  const FieldImage dark = kvtest::RandomField(c.width, c.height, sample_bits, 0, top / 12, 70);
  const FieldImage flat = ShadedFlat(dark, top, 71);

  MarginImage image(c.format, c.width, c.height, {}, 1);
  image.FillRandom(sample_bits / 8, top + 1, 72);
  const int depth = sample_bits == 8 ? CV_8U : CV_16U;
  const cv::Mat raw = cv::Mat(c.height, c.width, depth, image.first()).clone();

  auto stage = kvtest::MakeStage(KVP_PROC_TYPE_FlatFieldCorrection, c.workers);
  stage->SetInPlaceProcessing(true);
  stage->SetInputBuffer(&image.buffer);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);

  // The same correction on float matrices.
  const cv::Mat dark_f = AsFloat(dark), flat_f = AsFloat(flat);
  cv::Mat raw_f;
  raw.convertTo(raw_f, CV_32F);
  const cv::Mat diff = flat_f - dark_f;
  cv::Mat masks[4];
  double means[4];
  for (int p = 0; p < 4; ++p) {
    masks[p] = cv::Mat::zeros(c.height, c.width, CV_8U);
    for (int y = p / 2; y < c.height; y += 2)
      for (int x = p % 2; x < c.width; x += 2) masks[p].at<uint8_t>(y, x) = 255;
    means[p] = cv::mean(diff, masks[p])[0];
  }
  if (cfa == 0) {
    const double all = cv::mean(diff)[0];
    for (double& m : means) m = all;
  }
  const uint32_t cut = sample_bits == 16 ? 0xFFFF : 0xFF;
  cv::Mat target(c.height, c.width, CV_32F);
  for (int p = 0; p < 4; ++p)
    target.setTo(float(means[p] > 0 ? uint32_t(means[p]) & cut : 0), masks[p]);
  cv::Mat gain;
  cv::divide(target, diff, gain);
  gain.setTo(1.0f, diff == 0);
  gain = cv::max(cv::min(gain, 8.0), 0.0);
  const double black = std::trunc(cv::mean(dark_f)[0]);
  const cv::Mat corrected = (raw_f - dark_f).mul(gain) + black;
  cv::Mat expected;
  corrected.convertTo(expected, depth);
  expected = cv::min(expected, double(top));

  const cv::Mat got(c.height, c.width, depth, image.first());
  EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 1.0) << c.label;
  EXPECT_EQ(image.buffer.black_level, uint32_t(black)) << c.label;
  // Not trivially close: the correction changed the image.
  EXPECT_GT(cv::norm(got, raw, cv::NORM_INF), 8.0) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Formats, FlatFieldOpenCv,
                         ::testing::Values(OpenCvCase{"Mono8", 0x01080001, 8, 320, 240, 0},
                                           OpenCvCase{"Mono8Workers", 0x01080001, 8, 250, 36, 8},
                                           OpenCvCase{"Mono16", 0x01100007, 16, 200, 150, 4},
                                           OpenCvCase{"Mono12", 0x01100005, 12, 96, 64, 3},
                                           OpenCvCase{"BayerRG8", 0x01080009, 8, 256, 64, 2},
                                           OpenCvCase{"BayerGR8", 0x01080008, 8, 66, 50, 0},
                                           OpenCvCase{"BayerGB16", 0x01100030, 16, 128, 96, 8},
                                           OpenCvCase{"BayerBG12", 0x01100013, 12, 160, 120, 5},
                                           OpenCvCase{"BayerRG11", 0x8000040B, 11, 64, 32, 1}),
                         [](const ::testing::TestParamInfo<OpenCvCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace

}  // namespace flat_field_opencv_test
