// The software automatic exposure and gain of legacy cameras: the sparse
// mean over the measuring window (against OpenCV over the same sampled
// pixels), and the control step on synthetic frames and processing results
// through the recording test family: dead band, the split of the correction
// between exposure and gain, the limits, near saturation, the start-up skip
// of group-G models, empty windows and failing camera calls.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3AutoExposure.h"
#include "kvApi/kv3Pfnc.h"
#include "kvApi/kv3State.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_auto_exposure_test {
namespace {

using kvtest::RecordingFamily;

// ---------------------------------------------------------------------------
// The sparse mean

// A 16-bit image of random samples below 2^bits.
cv::Mat RandomImage(int width, int height, int bits, int type = CV_16UC1) {
  cv::Mat image(height, width, type);
  cv::RNG rng(0x5eed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 1 << bits);
  return image;
}

struct StepCase {
  uint32_t sample_bits;
  uint32_t bound_bits;
  uint32_t width, height;
  uint32_t x, y, w, h;
  uint32_t step;
};

// The step is the first (odd, from 7 for the frame or 5 for a window) that
// keeps (samples / step) x (2^w - 1) within 2^32.
TEST(Kv3AeSparseMean, StepKeepsTheSumWithin32Bits) {
  const StepCase cases[] = {
      {16, 16, 2048, 2048, 0, 0, 2048, 2048, 65},  // 63 would pass 2^32
      {16, 12, 2048, 2048, 0, 0, 2048, 2048, 7},
      {8, 8, 2048, 2048, 0, 0, 2048, 2048, 7},
      {16, 16, 2048, 2048, 10, 10, 2000, 2000, 63},  // 61 would pass 2^32
      {16, 16, 640, 480, 0, 0, 320, 240, 5},
      {16, 16, 1024, 1024, 0, 0, 1024, 1024, 17},
  };
  for (const StepCase& c : cases) {
    std::vector<uint16_t> data(static_cast<size_t>(c.width) * c.height, 1);
    const Kv3AeMean mean = kv3API_AeSparseMean(data.data(), c.sample_bits, c.bound_bits,
                                               c.width, c.height, c.width, c.x, c.y, c.w, c.h,
                                               false);
    EXPECT_TRUE(mean.valid);
    EXPECT_EQ(c.step, mean.step) << c.width << "x" << c.height << " w " << c.bound_bits;
    const double full = std::ldexp(1.0, static_cast<int>(c.bound_bits)) - 1;
    EXPECT_LE(static_cast<double>(c.w) * c.h / mean.step * full, 4294967296.0);
  }
}

// Whole frame: every step-th sample from index 0 over the frame taken as one
// row; the sum matches OpenCV's mean over exactly those samples and the mean
// divides it by N / step (integer).
TEST(Kv3AeSparseMean, WholeFrameMatchesOpenCvOverTheSampledPixels) {
  for (const int bits : {8, 16}) {
    const int width = 2048;
    const int height = bits == 8 ? 700 : 2048;
    const cv::Mat image =
        RandomImage(width, height, bits == 8 ? 8 : 16, bits == 8 ? CV_8UC1 : CV_16UC1);
    const Kv3AeMean mean = kv3API_AeSparseMean(image.data, bits, bits, width, height, width,
                                               0, 0, width, height, false);
    ASSERT_TRUE(mean.valid);
    const cv::Mat row = image.reshape(1, 1);
    cv::Mat mask = cv::Mat::zeros(row.size(), CV_8UC1);
    int sampled = 0;
    for (int i = 0; i < row.cols; i += static_cast<int>(mean.step)) {
      mask.at<uint8_t>(0, i) = 1;
      ++sampled;
    }
    EXPECT_EQ(static_cast<uint32_t>(sampled), mean.count);
    const double reference = cv::mean(row, mask)[0];
    EXPECT_NEAR(reference * sampled, static_cast<double>(mean.sum), 1e-6 * mean.sum);
    const uint64_t n = static_cast<uint64_t>(width) * height;
    EXPECT_EQ(static_cast<double>(mean.sum / (n / mean.step)), mean.mean);
  }
}

// The mask of the window's samples: every step-th column from x on each of
// its lines, clamped to the image.
cv::Mat WindowMask(const cv::Mat& image, int x, int y, int w, int h, int step) {
  cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
  for (int row = y; row < std::min(y + h, image.rows); ++row) {
    for (int col = x; col < std::min(x + w, image.cols); col += step) mask.at<uint8_t>(row, col) = 1;
  }
  return mask;
}

struct WindowCase {
  int x, y, w, h;
};

// A window: the mean of every step-th column of its lines, equal to OpenCV's
// mean over the same pixels; a window reaching past the right or bottom edge
// (or lying wholly outside) is clamped to the image. The image's buffer is
// exactly its size, so a read past it is caught by the address checker.
TEST(Kv3AeSparseMean, WindowMatchesOpenCvAndStaysInsideTheImage) {
  const int width = 300;
  const int height = 200;
  const cv::Mat image = RandomImage(width, height, 12);
  std::vector<uint16_t> exact(image.begin<uint16_t>(), image.end<uint16_t>());
  const WindowCase cases[] = {
      {10, 20, 100, 50},    // inside
      {0, 0, 300, 199},     // all but the last line
      {250, 150, 100, 80},  // past the right and bottom edges
      {299, 199, 5, 5},     // the last pixel only
      {0, 190, 300, 1000},  // lines past the data
  };
  for (const WindowCase& c : cases) {
    const Kv3AeMean mean = kv3API_AeSparseMean(exact.data(), 16, 12, width, height, width, c.x,
                                               c.y, c.w, c.h, false);
    ASSERT_TRUE(mean.valid) << c.x << "," << c.y;
    const cv::Mat mask = WindowMask(image, c.x, c.y, c.w, c.h, static_cast<int>(mean.step));
    EXPECT_EQ(static_cast<uint32_t>(cv::countNonZero(mask)), mean.count) << c.x << "," << c.y;
    EXPECT_NEAR(cv::mean(image, mask)[0], mean.mean, 1e-9) << c.x << "," << c.y;
  }
  // Wholly outside: no samples.
  EXPECT_FALSE(kv3API_AeSparseMean(exact.data(), 16, 12, width, height, width, 400, 0, 50, 50,
                                   false).valid);
  // A line length longer than the width: samples come from each line's start.
  cv::Mat padded = cv::Mat::zeros(height, width + 20, CV_16UC1);
  image.copyTo(padded(cv::Rect(0, 0, width, height)));
  padded(cv::Rect(width, 0, 20, height)).setTo(60000);
  const Kv3AeMean in_padded = kv3API_AeSparseMean(padded.data, 16, 12, width, height,
                                                  width + 20, 250, 0, 100, height, false);
  const cv::Mat mask = WindowMask(image, 250, 0, 100, height, static_cast<int>(in_padded.step));
  EXPECT_NEAR(cv::mean(image, mask)[0], in_padded.mean, 1e-9);
}

// A window of zero width or height has no samples (no mean that is not a
// number), as has an image without data.
TEST(Kv3AeSparseMean, EmptyWindowHasNoSamples) {
  std::vector<uint16_t> data(64 * 64, 1000);
  const WindowCase cases[] = {{0, 0, 0, 64}, {0, 0, 64, 0}, {10, 10, 0, 0}};
  for (const WindowCase& c : cases) {
    const Kv3AeMean mean =
        kv3API_AeSparseMean(data.data(), 16, 16, 64, 64, 64, c.x, c.y, c.w, c.h, false);
    EXPECT_FALSE(mean.valid) << c.w << "x" << c.h;
    EXPECT_EQ(0u, mean.count);
  }
  EXPECT_FALSE(kv3API_AeSparseMean(nullptr, 16, 16, 64, 64, 64, 0, 0, 64, 64, false).valid);
}

// Split lines: each line holds the even columns in its first half and the odd
// ones in its second; a step takes index x in both halves, from x / 2 below
// (x + w) / 2.
TEST(Kv3AeSparseMean, SplitLinesTakeBothHalves) {
  const int width = 320;
  const int height = 100;
  const int half = width / 2;
  const cv::Mat image = RandomImage(width, height, 16);
  const WindowCase cases[] = {{0, 0, 320, 99}, {100, 10, 120, 50}, {200, 50, 200, 100}};
  for (const WindowCase& c : cases) {
    const Kv3AeMean mean =
        kv3API_AeSparseMean(image.data, 16, 16, width, height, width, c.x, c.y, c.w, c.h, true);
    ASSERT_TRUE(mean.valid);
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int row = c.y; row < std::min(c.y + c.h, height); ++row) {
      for (int col = c.x / 2; col < std::min((c.x + c.w) / 2, half);
           col += static_cast<int>(mean.step)) {
        mask.at<uint8_t>(row, col) = 1;
        mask.at<uint8_t>(row, half + col) = 1;
      }
    }
    EXPECT_EQ(static_cast<uint32_t>(cv::countNonZero(mask)), mean.count) << c.x;
    EXPECT_NEAR(cv::mean(image, mask)[0], mean.mean, 1e-9) << c.x;
  }
  // Halves of 100 and 300: a split window sees both, a plain one only the
  // first.
  cv::Mat halves(height, width, CV_16UC1, cv::Scalar(100));
  halves(cv::Rect(half, 0, half, height)).setTo(300);
  EXPECT_DOUBLE_EQ(200.0, kv3API_AeSparseMean(halves.data, 16, 16, width, height, width, 0, 0,
                                              width, height - 1, true).mean);
  EXPECT_DOUBLE_EQ(100.0, kv3API_AeSparseMean(halves.data, 16, 16, width, height, width, 0, 0,
                                              half, height - 1, false).mean);
}

// ---------------------------------------------------------------------------
// The control step through the recording family

constexpr uint32_t kPlainModel = 57;   // not of group G
constexpr uint32_t kGroupGModel = 51;  // of group G
// 70 x 48 is 480 whole steps of 7: the whole-frame sum over N / 7 samples
// is then exactly the mean of a uniform frame.
constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 48;

class Kv3AutoExposure : public kvtest::Kv3SetCameraSuite<0x00C0DE5A> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    Fresh();
  }
  // A fresh script and state block: exposure 1000 us, gain 6 dB, target 40 %.
  void Fresh() {
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingSettings(camera_);
    std::memset(state_, 0, sizeof(*state_));
    kv3API_SetApiMutex(state_, mutex_);
    RecordingFamily().gain_minimum = 0;
    RecordingFamily().gain_maximum = 24;
    ztAcquisitionStateOf(camera_)->black_level = 0;
    state_->ModelId = kPlainModel;
    state_->AeAgEnable = 1;
    state_->Exposure = 1000;
    state_->Gain = 6;
    state_->GainMin = 0;
    state_->GainMax = 24;
    state_->AgMaxGain = 24;
    state_->AeMaxExposure = 100000;
    state_->AeAgLevel = 40;  // of 8-bit full scale: a mean of 51 is half the target
    state_->ExposurePriority = 1;
    state_->AeRoiWidth = kWidth;
    state_->AeRoiHeight = kHeight;
  }
  void TearDown() override {
    handle_->privilege = kZtPrivilegeOwner;
    ReleaseCamera();
  }

  // A uniform 8-bit mosaic frame.
  void Run8(uint8_t value, uint32_t frame_counter = 10) {
    std::vector<uint8_t> data(kWidth * kHeight, value);
    Kv3FrameRecord frame{};
    frame.data = data.data();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.line_length = kWidth;
    frame.data_bits = 8;
    frame.frame_counter = frame_counter;
    AutomaticAEAG(handle_, &frame, state_, 8, 0);
  }
  // A uniform 16-bit frame of `bits` data bits.
  void Run16(uint16_t value, uint32_t bits, uint32_t split = 0) {
    std::vector<uint16_t> data(kWidth * kHeight, value);
    Kv3FrameRecord frame{};
    frame.data = data.data();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.line_length = kWidth;
    frame.data_bits = bits;
    frame.frame_counter = 10;
    AutomaticAEAG(handle_, &frame, state_, 16, split);
  }
  bool NothingSet() const {
    return RecordingFamily().exposure_sets.empty() && RecordingFamily().gain_sets.empty() &&
           state_->Exposure == 1000 && state_->Gain == 6.0f;
  }
};

// Within +-10 % of the target (0.9 < ratio < 1.1) nothing moves; just
// outside it the exposure does. Target: 40 % of 255 = 102.
TEST_F(Kv3AutoExposure, DeadBandAroundTheTarget) {
  struct Case {
    uint8_t mean;
    bool moves;
  };
  const Case cases[] = {
      {102, false}, {93, false},  // ratio 1.0968
      {92, true},                 // 1.1087
      {113, false},               // 0.9027
      {114, true},                // 0.8947
  };
  for (const Case& c : cases) {
    Fresh();
    Run8(c.mean);
    EXPECT_EQ(c.moves, !RecordingFamily().exposure_sets.empty()) << int(c.mean);
    EXPECT_TRUE(RecordingFamily().gain_sets.empty()) << int(c.mean);
  }
}

// Priority 1 moves only the exposure, 0 only the gain (by 20 log10 r), and
// 0.8 gives sin(0.8 x 1.57135)^2 = 0.905 of the correction (in log terms) to
// the exposure and the rest to the gain. Ratio 2 (mean 51, target 102).
TEST_F(Kv3AutoExposure, PrioritySplitsTheCorrection) {
  state_->ExposurePriority = 1;
  Run8(51);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);
  EXPECT_TRUE(RecordingFamily().gain_sets.empty());
  EXPECT_EQ(2000u, state_->Exposure);
  EXPECT_FLOAT_EQ(6.0f, state_->Gain);

  Fresh();
  state_->ExposurePriority = 0;
  Run8(51);
  EXPECT_TRUE(RecordingFamily().exposure_sets.empty());
  ASSERT_EQ(1u, RecordingFamily().gain_sets.size());
  EXPECT_NEAR(6.0 + 20 * std::log10(2.0), RecordingFamily().gain_sets[0], 1e-4);
  EXPECT_FLOAT_EQ(RecordingFamily().gain_sets[0], state_->Gain);
  EXPECT_EQ(1000u, state_->Exposure);

  Fresh();
  state_->ExposurePriority = 0.8f;
  Run8(51);
  ASSERT_EQ(1u, RecordingFamily().exposure_sets.size());
  ASSERT_EQ(1u, RecordingFamily().gain_sets.size());
  const double exposure_share = std::log(RecordingFamily().exposure_sets[0] / 1000.0) / std::log(2.0);
  EXPECT_NEAR(0.905, exposure_share, 0.002);
  EXPECT_EQ(1872u, RecordingFamily().exposure_sets[0]);
  const double gain_share = (RecordingFamily().gain_sets[0] - 6.0) / (20 * std::log10(2.0));
  EXPECT_NEAR(0.095, gain_share, 0.002);
}

// The exposure stays within [10, AeMaxExposure]; an exposure set to the
// maximum that the camera takes as another value becomes the new maximum;
// the gain stays within [gmin, AgMaxGain], and AgMaxGain drops to the
// camera's maximum.
TEST_F(Kv3AutoExposure, ExposureAndGainLimits) {
  // Far too bright: 15 us x 0.064 is below the least exposure.
  state_->Exposure = 15;
  state_->AeAgLevel = 5;
  Run8(200);
  EXPECT_EQ(std::vector<uint32_t>{10}, RecordingFamily().exposure_sets);
  EXPECT_EQ(10u, state_->Exposure);

  // Too dark with a low maximum: the camera takes 1498 for 1500.
  Fresh();
  state_->AeMaxExposure = 1500;
  RecordingFamily().exposure_taken = 1498;
  Run8(51);
  EXPECT_EQ(std::vector<uint32_t>{1500}, RecordingFamily().exposure_sets);
  EXPECT_EQ(1498u, state_->Exposure);
  EXPECT_EQ(1498u, state_->AeMaxExposure);

  // Gain only, camera maximum 12 below AgMaxGain 24: capped at 12.
  Fresh();
  state_->ExposurePriority = 0;
  RecordingFamily().gain_maximum = 12;
  Run8(10);
  EXPECT_FLOAT_EQ(12.0f, state_->AgMaxGain);
  EXPECT_FLOAT_EQ(12.0f, state_->GainMax);
  EXPECT_EQ(std::vector<float>{12.0f}, RecordingFamily().gain_sets);

  // Gain only, far too bright: not below the camera's minimum 2.
  Fresh();
  state_->ExposurePriority = 0;
  state_->AeAgLevel = 5;
  RecordingFamily().gain_minimum = 2;
  Run8(200);
  EXPECT_EQ(std::vector<float>{2.0f}, RecordingFamily().gain_sets);
  EXPECT_FLOAT_EQ(2.0f, state_->GainMin);
}

// Priority 0.8 at the limits: an exposure share past AeMaxExposure sets the
// maximum exposure and 10 log10(r^2 x P) - off as gain; a gain share past
// AgMaxGain sets AgMaxGain and r x E as exposure.
TEST_F(Kv3AutoExposure, SharedCorrectionAtTheLimits) {
  state_->ExposurePriority = 0.8f;
  state_->AeMaxExposure = 1200;
  Run8(51);
  EXPECT_EQ(std::vector<uint32_t>{1200}, RecordingFamily().exposure_sets);
  ASSERT_EQ(1u, RecordingFamily().gain_sets.size());
  EXPECT_NEAR(6.0 + 20 * std::log10(2.0), RecordingFamily().gain_sets[0], 1e-4);

  Fresh();
  state_->ExposurePriority = 0.8f;
  state_->AgMaxGain = 6.5f;
  Run8(51);
  EXPECT_EQ(std::vector<float>{6.5f}, RecordingFamily().gain_sets);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);
}

// A mean at or above 0.9 of full scale computes from the minimum gain; just
// below it from the current gain (priority 1: the gain is G0 itself).
TEST_F(Kv3AutoExposure, NearSaturationStartsFromTheMinimumGain) {
  struct Case {
    uint8_t mean;  // 0.9 x 255 = 229.5
    float gain;
  };
  const Case cases[] = {{230, 2.0f}, {255, 2.0f}, {229, 6.0f}};
  for (const Case& c : cases) {
    Fresh();
    RecordingFamily().gain_minimum = 2;
    state_->GainMin = 2;
    Run8(c.mean);
    EXPECT_FLOAT_EQ(c.gain, state_->Gain) << int(c.mean);
    EXPECT_EQ(c.gain != 6.0f, !RecordingFamily().gain_sets.empty()) << int(c.mean);
    ASSERT_EQ(1u, RecordingFamily().exposure_sets.size()) << int(c.mean);
  }
  // Gain priority, target full scale: 2 dB + 20 log10(255 / 230).
  Fresh();
  RecordingFamily().gain_minimum = 2;
  state_->GainMin = 2;
  state_->ExposurePriority = 0;
  state_->AeAgLevel = 100;
  Run8(230);
  ASSERT_EQ(1u, RecordingFamily().gain_sets.size());
  EXPECT_NEAR(2.0 + 20 * std::log10(255.0 / 230.0), RecordingFamily().gain_sets[0], 1e-4);
}

// Group-G models ignore frames whose counter is below 3; other models don't.
TEST_F(Kv3AutoExposure, GroupGSkipsTheFirstThreeFrames) {
  state_->ModelId = kGroupGModel;
  for (uint32_t counter : {0u, 1u, 2u}) {
    Run8(51, counter);
    EXPECT_TRUE(NothingSet()) << counter;
  }
  Run8(51, 3);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);

  Fresh();
  Run8(51, 0);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);
}

// A window of zero width or height skips the step: nothing set, no error.
TEST_F(Kv3AutoExposure, ZeroSizeWindowChangesNothing) {
  const uint32_t sizes[][2] = {{0, kHeight}, {kWidth, 0}, {0, 0}};
  for (const auto& size : sizes) {
    Fresh();
    state_->AeRoiWidth = size[0];
    state_->AeRoiHeight = size[1];
    const std::string log = kvtest::LoggedAt(0, [&] { Run8(51); });
    EXPECT_TRUE(NothingSet()) << size[0] << "x" << size[1];
    EXPECT_EQ(std::string::npos, log.find("error")) << log;
  }
}

// A window reaching past the image is measured over its part inside.
TEST_F(Kv3AutoExposure, WindowPastTheImageMeasuresItsInside) {
  state_->AeRoiX = kWidth / 2;
  state_->AeRoiY = kHeight / 2;
  state_->AeRoiWidth = kWidth;
  state_->AeRoiHeight = kHeight;
  Run8(51);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);
}

// The black level comes off the mean and the full scale; a mean equal to it
// stops with the zero-mean message; a mean below it counts as ratio
// AeAgLevel x F / 100.
TEST_F(Kv3AutoExposure, BlackLevel) {
  // 12-bit data, black 95: F = 4000, mean 1095 - 95 = 1000, target 1600.
  ztAcquisitionStateOf(camera_)->black_level = 95;
  Run16(1095, 12);
  EXPECT_EQ(std::vector<uint32_t>{1600}, RecordingFamily().exposure_sets);

  Fresh();
  ztAcquisitionStateOf(camera_)->black_level = 16;
  const std::string log = kvtest::LoggedAt(0, [&] { Run8(16); });
  EXPECT_NE(std::string::npos, log.find("AutomaticAEAG error: fMeanValue is zero\n")) << log;
  EXPECT_TRUE(NothingSet());

  // Below black: r = 40 x 250 / 100 = 100.
  Fresh();
  ztAcquisitionStateOf(camera_)->black_level = 5;
  state_->Exposure = 100;
  Run8(3);
  EXPECT_EQ(std::vector<uint32_t>{10000}, RecordingFamily().exposure_sets);
}

// The trace: the timing lines, the ratio and the outcome.
TEST_F(Kv3AutoExposure, TraceLines) {
  const fakehw::VirtualClock clock(5000);  // no time passes
  state_->SensorMode = 3;
  const std::string log = kvtest::LoggedAt(0, [&] { Run8(51); });
  EXPECT_NE(std::string::npos, log.find("0 0\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Ratio 2.000000 mean 51.000000\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("Exp 2000(1000) Gain 6.000000(6.000000) mode 3\n")) << log;
  EXPECT_NE(std::string::npos, log.find("1 0\n")) << log;
  Fresh();
  EXPECT_EQ("", kvtest::LoggedAt(2, [&] { Run8(51); }));
}

// Split-line mode on a 16-bit frame: first halves 0, second halves 2 x the
// target: the mean over both is the target, so nothing moves; the plain
// layout would see only the first halves near the window's left.
TEST_F(Kv3AutoExposure, SplitLineFrame) {
  std::vector<uint16_t> data(kWidth * kHeight, 0);
  for (uint32_t row = 0; row < kHeight; ++row) {
    for (uint32_t col = kWidth / 2; col < kWidth; ++col) data[row * kWidth + col] = 3276;
  }
  Kv3FrameRecord frame{};
  frame.data = data.data();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.line_length = kWidth;
  frame.data_bits = 12;
  frame.frame_counter = 10;
  state_->AeRoiX = 8;
  state_->AeRoiY = 4;
  state_->AeRoiWidth = 40;
  state_->AeRoiHeight = 20;
  AutomaticAEAG(handle_, &frame, state_, 16, 1);  // mean 1638 of target 1638
  EXPECT_TRUE(NothingSet());
  AutomaticAEAG(handle_, &frame, state_, 16, 0);  // mean of columns 8..47
  EXPECT_FALSE(RecordingFamily().exposure_sets.empty());
}

// The request form: the source format decides sample width and full scale;
// the second data when the flag says so; the frame counter passed in.
TEST_F(Kv3AutoExposure, RequestForm) {
  std::vector<uint8_t> mono8(kWidth * kHeight, 51);
  Kv3ProcessRequest request{};
  request.data = mono8.data();
  request.transport_width = kWidth;
  request.transport_height = kHeight;
  request.source_format = kKv3PfncMono8;
  AutomaticAEAG(handle_, &request, state_, 10);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);

  // 12 bits in 16-bit samples: F = 4095; the data at the second pointer.
  Fresh();
  std::vector<uint16_t> dark(kWidth * kHeight, 100);
  std::vector<uint16_t> mono12(kWidth * kHeight, 819);  // 0.2 of 4095
  request = Kv3ProcessRequest{};
  request.data = dark.data();
  request.second_data = mono12.data();
  request.flags = kKv3ProcessSecondData;
  request.transport_width = kWidth;
  request.transport_height = kHeight;
  request.source_format = kKv3PfncMono12;
  AutomaticAEAG(handle_, &request, state_, 10);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);

  // A window in the request form (line length = transport width).
  Fresh();
  for (uint32_t row = 0; row < kHeight; ++row) {
    for (uint32_t col = 0; col < kWidth; ++col) mono12[row * kWidth + col] = col < 32 ? 819 : 4000;
  }
  state_->AeRoiWidth = 32;
  AutomaticAEAG(handle_, &request, state_, 10);
  EXPECT_EQ(std::vector<uint32_t>{2000}, RecordingFamily().exposure_sets);

  // Group G: the counter passed in counts, not the request's.
  Fresh();
  state_->ModelId = kGroupGModel;
  request.frame_counter = 10;
  AutomaticAEAG(handle_, &request, state_, 2);
  EXPECT_TRUE(NothingSet());

  // A source format of unknown depth is not measured.
  Fresh();
  request.source_format = 0x12345678;
  AutomaticAEAG(handle_, &request, state_, 10);
  EXPECT_TRUE(NothingSet());
}

// A failing black-level read or gain-range read does nothing; a failing gain
// set stops before the exposure; a failing exposure set keeps the gain
// already set.
TEST_F(Kv3AutoExposure, FailingCameraCallsEndTheStep) {
  handle_->privilege = kZtPrivilegeViewer;
  Run8(51);
  handle_->privilege = kZtPrivilegeOwner;
  EXPECT_TRUE(NothingSet());

  Fresh();
  RecordingFamily().gain_answer = 12;
  Run8(51);
  EXPECT_TRUE(NothingSet());

  // The gain set through a mode set that fails.
  Fresh();
  state_->ExposurePriority = 0.8f;
  camera_->camera_ftbl.SetGainAsync = nullptr;
  RecordingFamily().descriptors = {kvtest::RecordingMode(kWidth, kHeight)};
  RecordingFamily().set_mode_answer = 11;
  Run8(51);
  EXPECT_FALSE(RecordingFamily().set_modes.empty());
  EXPECT_TRUE(NothingSet());

  Fresh();
  state_->ExposurePriority = 0.8f;
  state_->AeMaxExposure = 1872;
  RecordingFamily().exposure_answer = 5;
  Run8(51);
  ASSERT_EQ(1u, RecordingFamily().gain_sets.size());
  EXPECT_FLOAT_EQ(RecordingFamily().gain_sets[0], state_->Gain);
  EXPECT_EQ(std::vector<uint32_t>{1872}, RecordingFamily().exposure_sets);
  EXPECT_EQ(1000u, state_->Exposure);
  EXPECT_EQ(1872u, state_->AeMaxExposure);
}

}  // namespace
}  // namespace test_kv3_auto_exposure_test
