// Shading tables of the settings API on a fake legacy camera: synthetic dark
// and bright frames with four known quarter levels, checked against OpenCV
// histograms of each quarter; the refusals; two calculations at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "legacy/ztSettings.h"
#include "tests/support/legacy_settings_family.h"

namespace settings_shading_test {

namespace {

using kvtest::SettingsCamera;

void FreeShading(ZtShadingData* record) {
  free(record->offsets);
  free(record->gains);
  *record = ZtShadingData{};
}

struct Frames {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> dark;
  std::vector<uint16_t> bright;
};

// The quarter of a pixel: left and right halves of even rows are quarters 0
// and 1, of odd rows 2 and 3.
uint32_t QuarterOf(uint32_t x, uint32_t y, uint32_t width) {
  return (y & 1) * 2 + (x >= width / 2 ? 1 : 0);
}

// Frames whose bright quarters spread over 200 values above their base and
// whose dark quarters spread over 20 values above theirs.
Frames MakeFrames(uint32_t width, uint32_t height, const uint32_t bright_base[4],
                  const uint32_t dark_base[4], uint32_t seed) {
  Frames f;
  f.width = width;
  f.height = height;
  f.dark.resize(static_cast<size_t>(width) * height);
  f.bright.resize(f.dark.size());
  uint32_t state = seed;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const uint32_t q = QuarterOf(x, y, width);
      const size_t i = static_cast<size_t>(y) * width + x;
      f.bright[i] = static_cast<uint16_t>(bright_base[q] + (state >> 8) % 200);
      f.dark[i] = static_cast<uint16_t>(dark_base[q] + (state >> 20) % 20);
    }
  }
  return f;
}

// One quarter of a frame as an OpenCV image.
cv::Mat QuarterImage(const std::vector<uint16_t>& frame, uint32_t width, uint32_t height,
                     uint32_t q) {
  cv::Mat image(static_cast<int>(height / 2), static_cast<int>(width / 2), CV_16UC1);
  for (uint32_t r = 0; r < height / 2; ++r) {
    for (uint32_t c = 0; c < width / 2; ++c) {
      image.at<uint16_t>(static_cast<int>(r), static_cast<int>(c)) =
          frame[static_cast<size_t>(2 * r + (q >> 1)) * width + (q & 1) * (width / 2) + c];
    }
  }
  return image;
}

struct Reference {
  uint32_t level[4] = {};
  uint32_t dark_mean[4] = {};
  std::vector<uint16_t> gains;
};

// The expected tables: each quarter's level from an OpenCV histogram walked
// down from the top to n x 0.005 counts, then one bin below.
Reference ExpectedShading(const Frames& f) {
  Reference ref;
  const uint32_t n = f.width * f.height / 4;
  const double threshold = static_cast<double>(static_cast<uint32_t>(n * 0.005));
  for (uint32_t q = 0; q < 4; ++q) {
    cv::Mat bright = QuarterImage(f.bright, f.width, f.height, q);
    cv::Mat histogram;
    const int channels[] = {0};
    const int bins[] = {65536};
    const float range[] = {0, 65536};
    const float* ranges[] = {range};
    cv::calcHist(&bright, 1, channels, cv::Mat(), histogram, 1, bins, ranges);
    double sum = 0;
    int bin = 65535;
    for (; bin > 0; --bin) {
      sum += histogram.at<float>(bin);
      if (sum >= threshold) break;
    }
    ref.level[q] = static_cast<uint32_t>(bin - 1);
    const cv::Mat dark = QuarterImage(f.dark, f.width, f.height, q);
    ref.dark_mean[q] = static_cast<uint32_t>(cv::sum(dark)[0] / n);
  }
  ref.gains.resize(f.dark.size());
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x) {
      const uint32_t q = QuarterOf(x, y, f.width);
      const size_t i = static_cast<size_t>(y) * f.width + x;
      const uint32_t target = static_cast<uint32_t>(
                                  static_cast<uint16_t>(ref.level[q] - ref.dark_mean[q]))
                              << 14;
      const int span = static_cast<int>(f.bright[i]) - f.dark[i];
      const uint32_t gain = target / static_cast<uint32_t>(span <= 0 ? 1 : span);
      ref.gains[i] = static_cast<uint16_t>(gain > 32767 ? 32767 : gain);
    }
  }
  return ref;
}

const uint32_t kBrightBase[4] = {1000, 1500, 2000, 2500};
const uint32_t kDarkBase[4] = {50, 60, 70, 80};

class Shading : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_under_test_ = std::make_unique<SettingsCamera>();
    handle_ = camera_under_test_->handle();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
  }
  void TearDown() override {
    FreeShading(&record_);
    ztSetShadingReferenceModels(nullptr);
    camera_under_test_.reset();
  }
  int32_t Calculate(const Frames& f) {
    return ztCalculateShading(handle_, &record_, f.width, f.height, f.dark.data(),
                              f.bright.data());
  }

  std::unique_ptr<SettingsCamera> camera_under_test_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZtShadingData record_{};
};

TEST_F(Shading, GainsFollowTheQuarterLevelsOfOpenCvHistograms) {
  Frames f = MakeFrames(128, 64, kBrightBase, kDarkBase, 7);
  // A pixel as bright as dark and one darker than dark: a divisor of 1.
  f.bright[5] = f.dark[5];
  f.bright[70] = static_cast<uint16_t>(f.dark[70] - 3);
  const Reference ref = ExpectedShading(f);
  for (uint32_t q = 1; q < 4; ++q) EXPECT_GT(ref.level[q], ref.level[q - 1] + 400);
  ASSERT_EQ(KV_OK, Calculate(f));
  EXPECT_EQ(128u, record_.width);
  EXPECT_EQ(64u, record_.height);
  size_t mismatches = 0;
  for (size_t i = 0; i < f.dark.size(); ++i) {
    EXPECT_EQ(f.dark[i], record_.offsets[i]) << i;
    if (record_.gains[i] != ref.gains[i] && ++mismatches < 10) {
      ADD_FAILURE() << "gain " << i << ": " << record_.gains[i] << " != " << ref.gains[i];
    }
  }
  EXPECT_EQ(0u, mismatches);
  EXPECT_EQ(32767, record_.gains[5]);
  EXPECT_EQ(32767, record_.gains[70]);
}

TEST_F(Shading, LevelLimitsAndTooSmallFrames) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t bright[4];
    int32_t result;
  } cases[] = {
      {128, 64, {3900, 1500, 2000, 2500}, KV_SHADING_TOOBRIGHT},  // top of quarter 0 above 4000
      {128, 64, {3700, 1500, 2000, 2500}, KV_OK},
      {20, 38, {1000, 1500, 2000, 2500}, KV_SHADING_TOOBRIGHT},   // 760 pixels: no threshold
      {20, 40, {1000, 1500, 2000, 2500}, KV_OK},                  // 800 pixels
  };
  for (const Case& c : cases) {
    const Frames f = MakeFrames(c.width, c.height, c.bright, kDarkBase, 3);
    EXPECT_EQ(c.result, Calculate(f)) << c.width << "x" << c.height << " " << c.bright[0];
  }
  // A quarter whose level is 255: every bright pixel there is 256.
  Frames f = MakeFrames(128, 64, kBrightBase, kDarkBase, 3);
  for (uint32_t y = 1; y < 64; y += 2) {
    for (uint32_t x = 64; x < 128; ++x) f.bright[y * 128 + x] = 256;
  }
  EXPECT_EQ(KV_SHADING_TOODARK, Calculate(f));
  for (uint32_t y = 1; y < 64; y += 2) {
    for (uint32_t x = 64; x < 128; ++x) f.bright[y * 128 + x] = 257;
  }
  EXPECT_EQ(KV_OK, Calculate(f));
}

// A quarter whose dark mean reaches its bright level has no signal to spread
// over the gains: the calculation refuses it as too dark instead of a target
// that wraps below zero. Uniform frames: every bright value is 1000, so each
// level is 999 and a dark value d gives the target (999 - d) << 14.
TEST_F(Shading, ADarkMeanAtOrAboveTheBrightLevelIsTooDark) {
  struct Case {
    uint16_t dark_of_quarter_2;
    int32_t result;
    uint16_t gain_of_quarter_2;  // when accepted: ((999 - dark) << 14) / (1000 - dark)
  } cases[] = {
      {1200, KV_SHADING_TOODARK, 0},  // dark above the bright frame
      {999, KV_SHADING_TOODARK, 0},   // dark mean equal to the level: a target of 0
      {998, KV_OK, 8192},             // one step of signal over two of span
  };
  for (const Case& c : cases) {
    Frames f;
    f.width = 64;
    f.height = 32;
    f.bright.assign(64 * 32, 1000);
    f.dark.assign(64 * 32, 50);
    for (uint32_t y = 1; y < 32; y += 2) {
      for (uint32_t x = 0; x < 32; ++x) f.dark[y * 64 + x] = c.dark_of_quarter_2;
    }
    ASSERT_EQ(c.result, Calculate(f)) << c.dark_of_quarter_2;
    if (c.result != KV_OK) continue;
    EXPECT_EQ(c.gain_of_quarter_2, record_.gains[1 * 64 + 5]);
    EXPECT_EQ(16384 * 949 / 950, record_.gains[0 * 64 + 5]);  // (949 << 14) / 950
  }
}

TEST_F(Shading, TablesAreRefusedWhenTheirSizeOverflows32Bits) {
  ASSERT_EQ(KV_OK, ztInitializeShading(handle_, &record_, 4, 2, 7, 16384));
  uint16_t* const offsets = record_.offsets;
  // 65536 x (65520 + 16) x 2 bytes is 2^33: refused, the record kept.
  const uint16_t frame[4] = {};
  EXPECT_EQ(KV_INVALID_ARG, ztInitializeShading(handle_, &record_, 65536, 65520, 0, 0));
  EXPECT_EQ(KV_INVALID_ARG, ztCalculateShading(handle_, &record_, 65536, 65520, frame, frame));
  // Exactly 2^32 bytes: one byte past what 32 bits count.
  EXPECT_EQ(KV_INVALID_ARG, ztInitializeShading(handle_, &record_, 65536, 32752, 0, 0));
  EXPECT_EQ(KV_INVALID_ARG, ztInitializeShading(handle_, &record_, 0xFFFFFFFFu, 0xFFFFFFF0u, 0, 0));
  EXPECT_EQ(offsets, record_.offsets);
  EXPECT_EQ(4u, record_.width);
  EXPECT_EQ(7, record_.offsets[7]);
}

TEST_F(Shading, InitializeFillsTheImageAndReplacesOldTables) {
  ASSERT_EQ(KV_OK, ztInitializeShading(handle_, &record_, 6, 3, 100, 16384));
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(100, record_.offsets[i]);
    EXPECT_EQ(16384, record_.gains[i]);
  }
  // The tables have 16 rows beyond the image (ASan checks the last entry).
  record_.gains[6 * (3 + 16) - 1] = 1;
  ASSERT_EQ(KV_OK, ztInitializeShading(handle_, &record_, 2, 2, 1, 2));
  EXPECT_EQ(2u, record_.width);
  EXPECT_EQ(1, record_.offsets[3]);
  EXPECT_EQ(2, record_.gains[3]);
}

TEST_F(Shading, ReferenceColumnsOfTheListedModelKeepUnity) {
  const uint32_t code = 0x52454631;
  ztCameraIdentityOf(camera_)->model_code = code;
  ZtSettingsState* s = ztSettingsStateOf(camera_);
  s->h_dummy = 6;
  s->h_black_right = 4;   // the first 5 entries of every quarter row
  s->h_total = 120;
  s->h_black_left = 200;  // entries 20 to 59
  const Frames f = MakeFrames(128, 64, kBrightBase, kDarkBase, 11);
  const Reference ref = ExpectedShading(f);
  ASSERT_EQ(KV_OK, Calculate(f));
  EXPECT_EQ(ref.gains, std::vector<uint16_t>(record_.gains, record_.gains + f.dark.size()))
      << "no model listed: no reference columns";

  const ZtModelCodeList list{&code, 1};
  ztSetShadingReferenceModels(&list);
  ASSERT_EQ(KV_OK, Calculate(f));
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 128; ++x) {
      const uint32_t column = x % 64;
      const bool reference = column < 5 || (column >= 20 && column <= 59);
      const size_t i = y * 128 + x;
      EXPECT_EQ(reference ? 16384 : ref.gains[i], record_.gains[i]) << x << "," << y;
    }
  }
}

TEST_F(Shading, TwoCalculationsAtOnceEachGetTheirOwnResult) {
  const uint32_t other_bright[4] = {2600, 2100, 1600, 1100};
  const uint32_t other_dark[4] = {90, 30, 40, 20};
  const Frames frames[2] = {MakeFrames(128, 64, kBrightBase, kDarkBase, 21),
                            MakeFrames(128, 64, other_bright, other_dark, 22)};
  const Reference refs[2] = {ExpectedShading(frames[0]), ExpectedShading(frames[1])};
  ASSERT_NE(refs[0].gains, refs[1].gains);
  int wrong[2] = {0, 0};
  auto worker = [&](int k) {
    ZtShadingData record{};
    for (int round = 0; round < 20; ++round) {
      const Frames& f = frames[k];
      const int32_t result = ztCalculateShading(handle_, &record, f.width, f.height,
                                                f.dark.data(), f.bright.data());
      if (result != KV_OK ||
          std::memcmp(record.gains, refs[k].gains.data(), refs[k].gains.size() * 2) != 0) {
        ++wrong[k];
      }
    }
    FreeShading(&record);
  };
  std::thread first(worker, 0);
  std::thread second(worker, 1);
  first.join();
  second.join();
  EXPECT_EQ(0, wrong[0]);
  EXPECT_EQ(0, wrong[1]);
  EXPECT_EQ(0u, camera_->open_count);
}

}  // namespace

}  // namespace settings_shading_test
