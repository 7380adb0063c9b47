// The resizer stage against OpenCV, factors 2 to 16 on 8-bit, 16-bit and
// floating-point monochrome images and on 8- and 16-bit Bayer images
// plane by plane:
// - average binning against resize with INTER_AREA. The stage truncates
//   (once per direction) where OpenCV rounds, so its result is never above
//   OpenCV's and at most 1 below for one direction or 2 x 2 groups; groups
//   of 4 x 4 and more can lose up to 2 codes (a truncated horizontal
//   average can drop almost one code per row, and the vertical average of
//   those rows drops once more);
// - sum binning against an unnormalised box filter sampled at the group
//   origins, saturated;
// - decimation against resize with INTER_NEAREST, exactly;
// - binning and decimation in both subsampling orders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tests/API/kvProc/resizer_reference.h"
#include "tests/support/log_capture.h"

namespace resizer_opencv_test {

namespace {

using kvtest::AttachedImage;
using kvtest::ResizerSetup;

constexpr uint32_t kWorkers = 3;

template <typename T>
int CvType() {
  if constexpr (std::is_same_v<T, uint8_t>) return CV_8U;
  if constexpr (std::is_same_v<T, uint16_t>) return CV_16U;
  return CV_32F;
}

// The input as a matrix over the stage's input memory, the stage's output
// as a matrix over its output memory.
struct StageRun {
  std::unique_ptr<AttachedImage> input;
  std::unique_ptr<ImageProcessor> stage;
  cv::Mat in, out;
};

template <typename T>
StageRun RunStage(uint32_t format, int width, int height, const ResizerSetup& setup, uint32_t limit,
                  uint32_t seed, double saturation = 0.0) {
  StageRun run;
  run.input = std::make_unique<AttachedImage>(format, width, height);
  kvtest::FillRandom(reinterpret_cast<T*>(run.input->first()), static_cast<size_t>(width) * height,
                     limit, seed);
  run.input->buffer.saturation = saturation;
  run.stage = kvtest::MakeResizer(kWorkers, setup);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = kvtest::ConnectInput(*run.stage, run.input->buffer, nullptr);
    if (result == KVPR_OK) result = run.stage->ProcessImage();
  });
  EXPECT_EQ(result, KVPR_OK) << log;
  run.in = cv::Mat(height, width, CvType<T>(), run.input->first());
  ImageBuffer* output = run.stage->GetOutputBuffer();
  run.out = cv::Mat(output->dimensions.TotalHeight, output->dimensions.TotalWidth, CvType<T>(),
                    output->data + output->data_offset);
  return run;
}

// ---- references ----

cv::Mat Area(const cv::Mat& src, int ah, int av) {
  cv::Mat dst;
  cv::resize(src, dst, cv::Size(src.cols / ah, src.rows / av), 0, 0, cv::INTER_AREA);
  return dst;
}

cv::Mat Nearest(const cv::Mat& src, int dh, int dv) {
  cv::Mat dst;
  cv::resize(src, dst, cv::Size(src.cols / dh, src.rows / dv), 0, 0, cv::INTER_NEAREST);
  return dst;
}

// Sums of ah x av groups (in double), from an unnormalised box filter whose
// window starts at the sample, taken at the group origins.
cv::Mat Sums(const cv::Mat& src, int ah, int av) {
  cv::Mat box;
  cv::boxFilter(src, box, CV_64F, cv::Size(ah, av), cv::Point(0, 0), false);
  cv::Mat sums(src.rows / av, src.cols / ah, CV_64F);
  for (int y = 0; y < sums.rows; ++y) {
    for (int x = 0; x < sums.cols; ++x) sums.at<double>(y, x) = box.at<double>(y * av, x * ah);
  }
  return sums;
}

// ---- comparisons ----

::testing::AssertionResult SameSize(const cv::Mat& got, const cv::Mat& want) {
  if (got.size() == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "size " << got.cols << "x" << got.rows << " want " << want.cols << "x" << want.rows;
}

::testing::AssertionResult Exactly(const cv::Mat& got, const cv::Mat& want) {
  if (auto same = SameSize(got, want); !same) return same;
  if (got.type() != want.type()) return ::testing::AssertionFailure() << "type";
  cv::Mat diff = got != want;
  const int differing = cv::countNonZero(diff.reshape(1));
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " samples differ";
}

// Integer averages: 0 <= OpenCV - stage <= most.
::testing::AssertionResult BelowByAtMost(const cv::Mat& got, const cv::Mat& want, int most) {
  if (auto same = SameSize(got, want); !same) return same;
  cv::Mat g, w;
  got.convertTo(g, CV_32S);
  want.convertTo(w, CV_32S);
  for (int y = 0; y < g.rows; ++y) {
    for (int x = 0; x < g.cols; ++x) {
      const int d = w.at<int>(y, x) - g.at<int>(y, x);
      if (d < 0 || d > most) {
        return ::testing::AssertionFailure() << "at " << x << "," << y << ": stage "
                                             << g.at<int>(y, x) << " OpenCV " << w.at<int>(y, x);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Floating-point results within single-precision rounding of the
// reference.
::testing::AssertionResult Close(const cv::Mat& got, const cv::Mat& want) {
  if (auto same = SameSize(got, want); !same) return same;
  cv::Mat g, w;
  got.convertTo(g, CV_64F);
  want.convertTo(w, CV_64F);
  for (int y = 0; y < g.rows; ++y) {
    for (int x = 0; x < g.cols; ++x) {
      const double a = g.at<double>(y, x), b = w.at<double>(y, x);
      if (std::abs(a - b) > 1e-5 * std::max(1.0, std::abs(b))) {
        return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << a << " vs " << b;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Sums against the box filter: saturated where the exact sum exceeds the
// limit; floating sums close to the limit may land on either side.
::testing::AssertionResult SaturatedSums(const cv::Mat& got, const cv::Mat& sums, double limit,
                                         bool floating) {
  if (auto same = SameSize(got, sums); !same) return same;
  cv::Mat g;
  got.convertTo(g, CV_64F);
  for (int y = 0; y < g.rows; ++y) {
    for (int x = 0; x < g.cols; ++x) {
      const double a = g.at<double>(y, x), exact = sums.at<double>(y, x);
      const double tolerance = floating ? 1e-5 * std::max(1.0, exact) : 0.0;
      bool ok;
      if (exact > limit + tolerance) {
        ok = a == limit;
      } else if (exact < limit - tolerance) {
        ok = std::abs(a - exact) <= tolerance;
      } else {
        ok = a == limit || std::abs(a - exact) <= tolerance;
      }
      if (!ok) {
        return ::testing::AssertionFailure() << "at " << x << "," << y << ": stage " << a << " sum "
                                             << exact << " limit " << limit;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

ResizerSetup Binning(int ah, int av, uint32_t mode, uint32_t pattern = 1, uint32_t crop = 0) {
  ResizerSetup s;
  s.binning_h = ah;
  s.binning_v = av;
  s.binning_h_mode = s.binning_v_mode = mode;
  s.binning_h_pattern = s.binning_v_pattern = pattern;
  s.crop_msb = crop;
  return s;
}

ResizerSetup Decimation(int dh, int dv, uint32_t pattern = 1) {
  ResizerSetup s;
  s.decimation_h = dh;
  s.decimation_v = dv;
  s.decimation_h_pattern = s.decimation_v_pattern = pattern;
  return s;
}

// The three shapes of grouping for a factor: horizontal, vertical, both.
struct Grouping {
  int h, v;
};
std::vector<Grouping> Groupings(int a) { return {{a, 1}, {1, a}, {a, a}}; }

// ---- monochrome ----

template <typename T>
void CheckMono(uint32_t format, uint32_t full_scale, uint32_t seed) {
  const bool floating = std::is_same_v<T, float>;
  for (int a : {2, 4, 8, 16}) {
    for (const Grouping g : Groupings(a)) {
      SCOPED_TRACE("factor " + std::to_string(g.h) + "x" + std::to_string(g.v));
      const int width = 12 * g.h + (g.h == 1 ? 5 : 0);
      const int height = 6 * g.v + (g.v == 1 ? 3 : 0);

      // Average.
      StageRun avg = RunStage<T>(format, width, height, Binning(g.h, g.v, 1, 1, floating ? 1 : 0),
                                 full_scale, seed++);
      if (floating) {
        EXPECT_TRUE(Close(avg.out, Area(avg.in, g.h, g.v)));
      } else {
        const int most = (g.h > 2 && g.v > 2) ? 2 : 1;
        EXPECT_TRUE(BelowByAtMost(avg.out, Area(avg.in, g.h, g.v), most));
      }

      // Sum: samples small enough that some groups stay below the limit.
      const double limit = floating ? 50.0 * g.h * g.v : 0.0;
      const uint32_t sample_limit =
          floating ? 100 : std::max<uint32_t>(2, 2 * full_scale / static_cast<uint32_t>(g.h * g.v));
      StageRun sum = RunStage<T>(format, width, height, Binning(g.h, g.v, 0, 1, floating ? 1 : 0),
                                 sample_limit, seed++, limit);
      EXPECT_TRUE(SaturatedSums(sum.out, Sums(sum.in, g.h, g.v),
                                floating ? limit : static_cast<double>(full_scale - 1), floating));

      // Decimation, exactly.
      StageRun kept = RunStage<T>(format, width, height, Decimation(g.h, g.v), full_scale, seed++);
      EXPECT_TRUE(Exactly(kept.out, Nearest(kept.in, g.h, g.v)));
    }
  }
}

TEST(ResizerAgainstOpenCV, Mono8) { CheckMono<uint8_t>(kvtest::kMono8, 256, 100); }
TEST(ResizerAgainstOpenCV, Mono16) { CheckMono<uint16_t>(kvtest::kMono16, 65536, 200); }
TEST(ResizerAgainstOpenCV, MonoFloat) { CheckMono<float>(kvtest::kMonoFloat, 1000, 300); }

// ---- Bayer, plane by plane ----

// The colour plane (py, px) of a 2x2 pattern: a view of every other row as
// two-channel samples, then one channel of it.
cv::Mat Plane(const cv::Mat& image, int py, int px) {
  const cv::Mat rows(image.rows / 2, image.cols / 2, CV_MAKETYPE(image.depth(), 2),
                     const_cast<uint8_t*>(image.ptr<uint8_t>(py)), image.step[0] * 2);
  cv::Mat plane;
  cv::extractChannel(rows, plane, px);
  return plane;
}

template <typename T>
void CheckBayer(uint32_t format, uint32_t full_scale, uint32_t seed) {
  for (int a : {2, 4, 8, 16}) {
    for (const Grouping g : Groupings(a)) {
      SCOPED_TRACE("factor " + std::to_string(g.h) + "x" + std::to_string(g.v));
      const int width = 2 * 6 * g.h;
      const int height = 2 * 3 * g.v;
      StageRun avg =
          RunStage<T>(format, width, height, Binning(g.h, g.v, 1, 2), full_scale, seed++);
      const uint32_t sample_limit =
          std::max<uint32_t>(2, 2 * full_scale / static_cast<uint32_t>(g.h * g.v));
      StageRun sum =
          RunStage<T>(format, width, height, Binning(g.h, g.v, 0, 2, 1), sample_limit, seed++);
      StageRun kept =
          RunStage<T>(format, width, height, Decimation(g.h, g.v, 2), full_scale, seed++);
      for (int py = 0; py < 2; ++py) {
        for (int px = 0; px < 2; ++px) {
          SCOPED_TRACE("plane " + std::to_string(py) + "," + std::to_string(px));
          const int most = (g.h > 2 && g.v > 2) ? 2 : 1;
          EXPECT_TRUE(
              BelowByAtMost(Plane(avg.out, py, px), Area(Plane(avg.in, py, px), g.h, g.v), most));
          EXPECT_TRUE(SaturatedSums(Plane(sum.out, py, px), Sums(Plane(sum.in, py, px), g.h, g.v),
                                    full_scale - 1, false));
          EXPECT_TRUE(Exactly(Plane(kept.out, py, px), Nearest(Plane(kept.in, py, px), g.h, g.v)));
        }
      }
    }
  }
}

TEST(ResizerAgainstOpenCV, BayerRG8PlaneByPlane) {
  CheckBayer<uint8_t>(kvtest::kBayerRG8, 256, 400);
}
TEST(ResizerAgainstOpenCV, BayerRG16PlaneByPlane) {
  CheckBayer<uint16_t>(kvtest::kBayerRG16, 65536, 500);
}

// ---- subsampling orders ----

TEST(ResizerAgainstOpenCV, BinningAndDecimationInBothOrders) {
  for (uint32_t order : {0u, 1u}) {
    ResizerSetup s = Binning(2, 4, 0);
    s.decimation_h = 4;
    s.decimation_v = 2;
    s.order_h = s.order_v = order;
    StageRun run = RunStage<uint16_t>(kvtest::kMono16, 8 * 20, 8 * 9, s, 4000, 600 + order);
    cv::Mat want;
    if (order == 0) {
      // Groups summed first, every 4th column and 2nd row of them kept.
      cv::Mat sums = Sums(run.in, 2, 4);
      cv::Mat sums16;
      sums.convertTo(sums16, CV_16U);  // below the limit: 8 x 4000
      want = Nearest(sums16, 4, 2);
    } else {
      // Samples kept first, then summed in groups.
      cv::Mat sums = Sums(Nearest(run.in, 4, 2), 2, 4);
      sums.convertTo(want, CV_16U);
    }
    EXPECT_TRUE(Exactly(run.out, want)) << "order " << order;
  }
  // Averages of kept samples differ from kept averages; both orders follow
  // their references.
  for (uint32_t order : {0u, 1u}) {
    ResizerSetup s = Binning(4, 2, 1);
    s.decimation_h = 2;
    s.decimation_v = 4;
    s.order_h = s.order_v = order;
    StageRun run = RunStage<uint8_t>(kvtest::kMono8, 8 * 20, 8 * 9, s, 256, 700 + order);
    const cv::Mat want =
        order == 0 ? Nearest(Area(run.in, 4, 2), 2, 4) : Area(Nearest(run.in, 2, 4), 4, 2);
    EXPECT_TRUE(BelowByAtMost(run.out, want, 2)) << "order " << order;
  }
}

}  // namespace

}  // namespace resizer_opencv_test
