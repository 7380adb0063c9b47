// Final data: the column correction against OpenCV (column means by
// cv::reduce, then (p - m) x 1.06 + black saturated in float) and exactly
// against a reference written from the formulas, the documented examples of
// every mode, the mode-6 smoothing and its history, the row partitions and
// the vector correction against the scalar one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_ApplyDataFinal.h"
#include "API/kvProc/processing/processors/DIRI_ApplyDataFinal_formats.gen.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace data_final_test {

namespace {

using kvtest::AttachedImage;

using namespace kvtest::pixel_formats;

// An image of h rows with r reference rows (after it, or before it in mode
// 6), dimensions carrying the mode.
class Frame {
 public:
  // Only an 8-bit format gets one byte per sample; any other format is handled as two bytes, so
  // packed formats cannot be used here. ActiveAreaHeight counts the h image rows alone, while
  // TotalHeight and the attached memory also cover the r reference rows.
  Frame(uint32_t format, int w, int h, int r, int mode)
      : w_(w),
        rows_(h + r),
        bytes_(ImageBuffer::GetBitsPerPixel(format) == 8 ? 1 : 2),
        image_(format, w, h + r) {
    ImageBufferDimensions d{};
    d.ActiveAreaWidth = d.TotalWidth = w;
    d.ActiveAreaHeight = h;
    if (mode == 6) {
      d.Area0Top = r;
    } else {
      d.Area0Bottom = r;
    }
    d.TotalHeight = h + r;
    d.ReadoutLayout = mode;
    EXPECT_EQ(image_.buffer.SetDimensions(&d), KVPR_OK);
  }

  // Rows are addressed from the start of the memory with no padding, ignoring data_offset. After a
  // mode 6 run, row 0 is therefore still the first reference row and the image still begins at row
  // r.
  uint32_t Get(int x, int y) const {
    const uint8_t* p = image_.buffer.data + (static_cast<size_t>(y) * w_ + x) * bytes_;
    if (bytes_ == 1) return *p;
    // The copy through memcpy avoids reading a uint16_t through a byte pointer, which would break
    // aliasing rules and could be misaligned.
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  void Set(int x, int y, uint32_t value) {
    uint8_t* p = image_.buffer.data + (static_cast<size_t>(y) * w_ + x) * bytes_;
    if (bytes_ == 1) {
      *p = static_cast<uint8_t>(value);
    } else {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, 2);
    }
  }
  // Fills image and reference rows alike with values from 0 to max inclusive. max must stay below
  // the largest uint32_t, or max + 1 wraps to 0 and the modulo divides by zero.
  void Randomise(std::mt19937& random, uint32_t max) {
    for (int y = 0; y < rows_; ++y) {
      for (int x = 0; x < w_; ++x) Set(x, y, random() % (max + 1));
    }
  }
  // All rows (image and reference) as an OpenCV matrix.
  cv::Mat Mat() const {
    // A newly created matrix is continuous, so one memcpy fills it. It owns its pixels, which lets
    // a test keep the state from before an in-place run.
    cv::Mat m(rows_, w_, bytes_ == 1 ? CV_8U : CV_16U);
    std::memcpy(m.data, image_.buffer.data, static_cast<size_t>(rows_) * w_ * bytes_);
    return m;
  }
  // Row-major order, so the sample at column x of row y sits at index y * w + x, the index
  // CorrectRows uses.
  std::vector<uint32_t> Samples() const {
    std::vector<uint32_t> v;
    for (int y = 0; y < rows_; ++y) {
      for (int x = 0; x < w_; ++x) v.push_back(Get(x, y));
    }
    return v;
  }

  ImageBuffer& buffer() { return image_.buffer; }
  int width() const { return w_; }
  int rows() const { return rows_; }
  // The limit of the storage, not of the data bits: a 12-bit format kept in two bytes gives 65535.
  uint32_t upper() const { return bytes_ == 1 ? 255 : 65535; }

 private:
  int w_;
  // Counts image and reference rows and stays fixed when a run shrinks the dimensions, so Samples
  // and Mat still cover the whole memory afterwards.
  int rows_;
  uint32_t bytes_;
  AttachedImage image_;
};

// A stage of type 29 run in place, as the device chain runs it.
class FinalStage {
 public:
  // The checks are EXPECT and not ASSERT because a fatal assertion returns from its function,
  // which a constructor does not allow.
  explicit FinalStage(uint32_t workers) {
    EXPECT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_ApplyDataFinal), KVPR_OK);
    EXPECT_EQ(stage.SetThreadsCount(workers), KVPR_OK);
    EXPECT_EQ(stage.Initialize(), KVPR_OK);
    EXPECT_EQ(stage.SetInPlaceProcessing(true), KVPR_OK);
  }
  // Both buffer pointers are cleared after the run, since a stage may outlive the frame:
  // SmoothedFrame destroys its frame while the caller keeps the stage for the next one. The
  // history inside the stage is not touched by this.
  int32_t Run(Frame& frame) {
    stage.SetInputBuffer(&frame.buffer());
    const int32_t result = stage.ProcessImage();
    stage.SetInputBuffer(nullptr);
    stage.SetOutputBuffer(nullptr);
    return result;
  }
  ImageProcessor stage;
};

// ---- reference from the formulas ----

std::vector<float> Averages(const Frame& f, int first, int count) {
  // Sums in float, which stays exact for the sizes used here: seven rows of 65535 make 458745,
  // well below 2^24, so the order of adding cannot change the result. A count of 0 would divide by
  // zero; Model guards the halves against it.
  std::vector<float> sums(f.width(), 0.0f);
  for (int y = first; y < first + count; ++y) {
    for (int x = 0; x < f.width(); ++x) sums[x] += static_cast<float>(f.Get(x, y));
  }
  for (float& s : sums) s /= static_cast<float>(count);
  return sums;
}

// The product and the black level are rounded once, together, by the fused multiply-add, and the
// fraction is then cut off. Sample 200 over a mean of 20 gives 180 x 1.06 = 190.8, stored as 190;
// sample 10 over 20 gives -10.6, stored as 0.
uint32_t Corrected(uint32_t p, float m, float black, float upper) {
  float v = static_cast<float>(p) - m;
  v = std::fmaf(v, 1.06f, black);
  // Both limits must be applied before the cast, because converting a negative or too large float
  // to uint32_t is undefined.
  if (v > upper) v = upper;
  if (v < 0.0f) v = 0.0f;
  return static_cast<uint32_t>(v);
}

// The rows [first, first + count) of `samples` corrected with m.
void CorrectRows(std::vector<uint32_t>& samples, int w, int first, int count,
                 const std::vector<float>& m, float black, float upper) {
  for (int y = first; y < first + count; ++y) {
    for (int x = 0; x < w; ++x) {
      // The average is chosen by column alone, so all rows in the range share one set of averages.
      uint32_t& s = samples[static_cast<size_t>(y) * w + x];
      s = Corrected(s, m[x], black, upper);
    }
  }
}

// Expected samples after one frame of modes 1 to 6; `history` carries mode
// 6's running average (empty: none yet).
std::vector<uint32_t> Model(const Frame& f, int mode, int h, int r, float black,
                            std::vector<float>* history) {
  // Must be called before the stage runs, since the stage overwrites the frame. The averages are
  // read from the frame and the corrections go into this copy, so no corrected sample feeds back
  // into an average.
  std::vector<uint32_t> s = f.Samples();
  const int w = f.width();
  const float upper = static_cast<float>(f.upper());
  if (mode == 3 || mode == 5) {
    // A single reference row leaves neither half rows of its own: nothing
    // is corrected.
    const int r2 = r / 2, h2 = h / 2;
    if (r2 != 0) {
      // With h = 57 and r = 6, rows 0 to 27 use reference rows 57 to 59 and rows 28 to 55 use rows
      // 60 to 62. Row 56 is left over by the halving and keeps its samples.
      CorrectRows(s, w, 0, h2, Averages(f, h, r2), black, upper);
      CorrectRows(s, w, h2, h2, Averages(f, h + r2, r2), black, upper);
    }
    // Modes 3 and 5 end the smoothing, so a mode 6 frame that follows starts from its own averages
    // again.
    history->clear();
  } else if (mode == 6) {
    // In mode 6 the reference rows lie above the image. The smoothed averages, not the fresh ones,
    // are stored as the next history, so older frames fade out gradually instead of dropping out
    // after one frame.
    std::vector<float> m = Averages(f, 0, r);
    if (!history->empty()) {
      for (int x = 0; x < w; ++x) {
        // The weights are double and only the sum is narrowed to float. Weighting in float could
        // round differently and break an exact comparison. A fresh 100 with a kept 40 gives 46.
        m[x] = static_cast<float>(0.1 * m[x] + 0.9 * (*history)[x]);
      }
    }
    *history = m;
    CorrectRows(s, w, r, h, m, black, upper);
  } else {
    // Modes 1, 2 and 4 share one rule: all r reference rows after the image are averaged for all h
    // image rows.
    CorrectRows(s, w, 0, h, Averages(f, h, r), black, upper);
  }
  return s;
}

// ---- OpenCV reference ----

// (rows - m) x 1.06 + black, limited to [0, upper], in float.
cv::Mat OpenCvCorrected(const cv::Mat& rows, const cv::Mat& m, double black, double upper) {
  cv::Mat f;
  rows.convertTo(f, CV_32F);
  // The single row of means is repeated to the height of f, because the subtraction needs matrices
  // of equal size. The result keeps its fraction, while the stage stores whole numbers, which is
  // why the comparisons allow a difference of 1.
  cv::Mat v = (f - cv::repeat(m, f.rows, 1)) * 1.06 + black;
  cv::min(v, upper, v);
  cv::max(v, 0.0, v);
  return v;
}

// Dimension 0 folds the rows together and leaves one row with a mean per column. The CV_32F output
// keeps the fraction that an integer type would round away.
cv::Mat ColumnMeans(const cv::Mat& rows) {
  cv::Mat m;
  cv::reduce(rows, m, 0, cv::REDUCE_AVG, CV_32F);
  return m;
}

// Largest difference between processed rows and the float reference.
double Worst(const cv::Mat& processed, const cv::Mat& expected) {
  cv::Mat p;
  processed.convertTo(p, CV_32F);
  return cv::norm(p, expected, cv::NORM_INF);
}

struct OpenCvCase {
  uint32_t format;
  int mode;
  int w, h, r;
  uint32_t black;
};

TEST(DataFinalOpenCv, CorrectionWithinOneCodeOfOpenCv) {
  std::mt19937 random(2024);
  std::vector<OpenCvCase> cases;
  for (uint32_t format : {kMono8, kBayerGB16, kMono12}) {
    for (int mode = 1; mode <= 6; ++mode) {
      // With 41 rows the halves of modes 3 and 5 leave the last image row over; the next case has
      // 5 reference rows and leaves one of those over. The black level is 20 in one case and 0 in
      // the other.
      cases.push_back({format, mode, 37, 41, 6, 20});
      cases.push_back({format, mode, 64, 100, 5, 0});
    }
  }
  for (const OpenCvCase& c : cases) {
    for (uint32_t workers : {0u, 3u}) {
      Frame frame(c.format, c.w, c.h, c.r, c.mode);
      frame.Randomise(random, c.format == kMono12 ? 4095 : frame.upper());
      frame.buffer().black_level = c.black;
      const cv::Mat before = frame.Mat();
      // A new stage for each run means mode 6 has no history yet, so the plain column means are
      // the right reference for it.
      FinalStage stage(workers);
      ASSERT_EQ(stage.Run(frame), KVPR_OK);
      const cv::Mat after = frame.Mat();
      const double upper = frame.upper();
      std::string what = "format " + std::to_string(c.format) + " mode " + std::to_string(c.mode) +
                         " workers " + std::to_string(workers);
      if (c.mode == 3 || c.mode == 5) {
        // Only the rows that belong to a half are compared. For h = 41 that is rows 0 to 19 and 20
        // to 39.
        const int r2 = c.r / 2, h2 = c.h / 2;
        const cv::Mat m1 = ColumnMeans(before.rowRange(c.h, c.h + r2));
        const cv::Mat m2 = ColumnMeans(before.rowRange(c.h + r2, c.h + 2 * r2));
        EXPECT_LE(Worst(after.rowRange(0, h2),
                        OpenCvCorrected(before.rowRange(0, h2), m1, c.black, upper)),
                  1.0)
            << what;
        EXPECT_LE(Worst(after.rowRange(h2, 2 * h2),
                        OpenCvCorrected(before.rowRange(h2, 2 * h2), m2, c.black, upper)),
                  1.0)
            << what;
      } else if (c.mode == 6) {
        const cv::Mat m = ColumnMeans(before.rowRange(0, c.r));
        EXPECT_LE(Worst(after.rowRange(c.r, c.r + c.h),
                        OpenCvCorrected(before.rowRange(c.r, c.r + c.h), m, c.black, upper)),
                  1.0)
            << what;
        // After mode 6 the image starts behind its reference rows, and data_offset says so in
        // bytes: 6 rows of 37 samples make 222 for one-byte samples and 444 for two-byte ones.
        EXPECT_EQ(frame.buffer().data_offset,
                  static_cast<uint32_t>(c.r * c.w * (upper > 255 ? 2 : 1)));
      } else {
        const cv::Mat m = ColumnMeans(before.rowRange(c.h, c.h + c.r));
        EXPECT_LE(Worst(after.rowRange(0, c.h),
                        OpenCvCorrected(before.rowRange(0, c.h), m, c.black, upper)),
                  1.0)
            << what;
      }
    }
  }
}

TEST(DataFinalOpenCv, ModeSixSmoothsOverThreeFrames) {
  std::mt19937 random(5);
  for (uint32_t format : {kMono8, kBayerGB16}) {
    // The stage lives across the three frames so that its history carries over, and a new one for
    // each format starts without any.
    FinalStage stage(3);
    cv::Mat history;
    for (int n = 0; n < 3; ++n) {
      Frame frame(format, 48, 40, 4, 6);
      frame.Randomise(random, frame.upper());
      frame.buffer().black_level = 7;
      const cv::Mat before = frame.Mat();
      ASSERT_EQ(stage.Run(frame), KVPR_OK);
      cv::Mat m = ColumnMeans(before.rowRange(0, 4));
      // The first frame is used as it is. By the third frame the weights are 0.1 for its own
      // means, 0.09 for the second frame's and 0.81 for the first's.
      if (!history.empty()) cv::addWeighted(m, 0.1, history, 0.9, 0.0, m);
      // Assigning a matrix shares its data instead of copying it. That is enough here because m is
      // a new matrix in every round.
      history = m;
      EXPECT_LE(Worst(frame.Mat().rowRange(4, 44),
                      OpenCvCorrected(before.rowRange(4, 44), m, 7, frame.upper())),
                1.0)
          << "frame " << n;
    }
  }
}

TEST(DataFinalOpenCv, ModeSevenSetsTheMeanOfTheColumnMeans) {
  std::mt19937 random(9);
  for (uint32_t format : {kMono8, kMono12}) {
    Frame frame(format, 50, 20, 8, 7);
    frame.Randomise(random, format == kMono8 ? 255 : 4095);
    const std::vector<uint32_t> before = frame.Samples();
    // Taken before the run. The row range shares ownership of the copied pixels, so it stays valid
    // after the temporary matrix is gone.
    const cv::Mat reference = frame.Mat().rowRange(20, 28);
    FinalStage stage(2);
    ASSERT_EQ(stage.Run(frame), KVPR_OK);
    const double mean = cv::mean(ColumnMeans(reference))[0];
    // The stage stores a whole number. The tolerance of 1 covers a mean so close to an integer
    // that float rounding puts it on the other side.
    EXPECT_NEAR(static_cast<double>(frame.buffer().black_level), std::floor(mean), 1.0) << mean;
    EXPECT_EQ(frame.Samples(), before);
  }
}

// ---- exact reference ----

class DataFinalWorkers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DataFinalWorkers, EveryModeMatchesTheFormulasExactly) {
  std::mt19937 random(77 + GetParam());
  for (uint32_t format : {kBayerRG8, kMono12, kBayerGB16}) {
    for (int mode = 1; mode <= 6; ++mode) {
      // The sizes reach different edges: 3 reference rows leave one over when halved, 1 reference
      // row leaves the halves none at all, and 9 image rows are too few to be split among workers.
      for (const auto& [w, h, r] : {std::tuple{33, 57, 6}, std::tuple{8, 100, 3},
                                    std::tuple{1, 20, 1}, std::tuple{70, 9, 7}}) {
        Frame frame(format, w, h, r, mode);
        frame.Randomise(random, frame.upper());
        frame.buffer().black_level = 33;
        std::vector<float> history;
        const std::vector<uint32_t> expected = Model(frame, mode, h, r, 33.0f, &history);
        FinalStage stage(GetParam());
        ASSERT_EQ(stage.Run(frame), KVPR_OK);
        // The whole memory is compared, so this also proves that the reference rows and any row
        // left over by the halving keep their samples.
        ASSERT_EQ(frame.Samples(), expected)
            << "format " << format << " mode " << mode << " " << w << "x" << h << "+" << r;
        // A successful run removes the reference rows from the dimensions although they are still
        // in memory. A second run on the same frame would find no reference rows.
        EXPECT_EQ(frame.buffer().dimensions.TotalHeight, h);
        EXPECT_EQ(
            mode == 6 ? frame.buffer().dimensions.Area0Top : frame.buffer().dimensions.Area0Bottom,
            0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, DataFinalWorkers, ::testing::Values(0u, 1u, 3u, 8u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // The suffix names each instance by its worker count, such as Workers8;
                           // gtest accepts only letters, digits and underscores here.
                           return "Workers" + std::to_string(info.param);
                         });

// ---- documented examples ----

TEST(DataFinal, ModeZeroChangesNothing) {
  std::mt19937 random(1);
  Frame frame(kMono8, 16, 10, 4, 0);
  frame.Randomise(random, 255);
  frame.buffer().black_level = 12;
  const std::vector<uint32_t> before = frame.Samples();
  // Mode 0 differs from the correcting modes in that the reference rows also stay in the
  // dimensions, so the whole structure is compared with this copy.
  const ImageBufferDimensions dims = frame.buffer().dimensions;
  FinalStage stage(3);
  ASSERT_EQ(stage.Run(frame), KVPR_OK);
  EXPECT_EQ(frame.Samples(), before);
  EXPECT_EQ(std::memcmp(&frame.buffer().dimensions, &dims, sizeof(dims)), 0);
  EXPECT_EQ(frame.buffer().black_level, 12u);
}

TEST(DataFinal, ModeSevenMeasuresWithoutChangingSamples) {
  Frame frame(kMono8, 4, 2, 2, 7);
  // The column means are 10, 20, 30 and 41. Their mean is 25.25, and the black level receives 25.
  const uint32_t reference[2][4] = {{10, 20, 30, 40}, {10, 20, 30, 42}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      frame.Set(x, y, 100 + x);
      frame.Set(x, 2 + y, reference[y][x]);
    }
  }
  const std::vector<uint32_t> before = frame.Samples();
  FinalStage stage(0);
  ASSERT_EQ(stage.Run(frame), KVPR_OK);
  EXPECT_EQ(frame.buffer().black_level, 25u);
  EXPECT_EQ(frame.Samples(), before);
  EXPECT_EQ(frame.buffer().dimensions.TotalHeight, 2);
  EXPECT_EQ(frame.buffer().dimensions.Area0Bottom, 0);
}

struct SampleCase {
  uint32_t format;
  uint32_t black;
  uint32_t sample;
  uint32_t average;  // the reference rows' value in that column
  uint32_t expected;
};

TEST(DataFinal, ModeOneSamples) {
  // The first two cases differ only in the black level. Adding 64 moves the result into a range
  // where floats lie further apart, so the single rounding lands on 170 exactly, while without it
  // the value stays just under 106 and is cut to 105.
  const SampleCase cases[] = {
      // 100 x 1.06 falls just below 106 in single precision.
      {kMono8, 0, 115, 15, 105},
      {kMono8, 64, 115, 15, 170},
      {kMono8, 0, 10, 20, 0},
      {kMono8, 0, 255, 0, 255},
      // Two-byte samples are limited to 65535, whatever the data bits.
      {kMono12, 0, 4095, 0, 4340},
      {kMono12, 0, 65000, 0, 65535},
      {kBayerGB16, 300, 1000, 1000, 300},
  };
  for (const SampleCase& c : cases) {
    Frame frame(c.format, 1, 1, 2, 1);
    frame.Set(0, 0, c.sample);
    frame.Set(0, 1, c.average);
    frame.Set(0, 2, c.average);
    frame.buffer().black_level = c.black;
    FinalStage stage(0);
    ASSERT_EQ(stage.Run(frame), KVPR_OK);
    EXPECT_EQ(frame.Get(0, 0), c.expected) << c.sample << " over " << c.average;
  }
}

TEST(DataFinal, ModeThreeCorrectsEachHalfWithItsOwnReferenceRows) {
  // H' = 7, R = 5: rows 0-2 use reference rows 7 and 8, rows 3-5 rows 9
  // and 10; row 6 and reference row 11 are not used.
  Frame frame(kMono8, 2, 7, 5, 3);
  for (int y = 0; y < 7; ++y) {
    frame.Set(0, y, 200);
    frame.Set(1, y, 150);
  }
  // The pairs average to 20 and 110. The fifth value is far from the others, so using it by
  // mistake would shift the second average visibly.
  const uint32_t refs[5] = {10, 30, 100, 120, 255};
  for (int i = 0; i < 5; ++i) {
    frame.Set(0, 7 + i, refs[i]);
    frame.Set(1, 7 + i, refs[i]);
  }
  FinalStage stage(0);
  ASSERT_EQ(stage.Run(frame), KVPR_OK);
  for (int y = 0; y < 3; ++y) {
    // 200 becomes 190 and 150 becomes 137 in the first half; the second half, with its higher
    // average, gives 95 and 42.
    EXPECT_EQ(frame.Get(0, y), Corrected(200, 20.0f, 0, 255)) << y;
    EXPECT_EQ(frame.Get(1, y), Corrected(150, 20.0f, 0, 255)) << y;
  }
  for (int y = 3; y < 6; ++y) {
    EXPECT_EQ(frame.Get(0, y), Corrected(200, 110.0f, 0, 255)) << y;
    EXPECT_EQ(frame.Get(1, y), Corrected(150, 110.0f, 0, 255)) << y;
  }
  EXPECT_EQ(frame.Get(0, 6), 200u);
  EXPECT_EQ(frame.Get(1, 6), 150u);
  EXPECT_EQ(frame.buffer().dimensions.TotalHeight, 7);
}

TEST(DataFinal, ModesAboveSevenAreRefusedUntouched) {
  for (int mode : {8, 9, -1}) {
    Frame frame(kMono8, 4, 4, 2, mode);
    frame.Set(0, 0, 99);
    const ImageBufferDimensions dims = frame.buffer().dimensions;
    FinalStage stage(0);
    int32_t result = KVPR_OK;
    // The result is assigned inside the lambda because LoggedAt hands back the captured log, which
    // this test does not need.
    kvtest::LoggedAt(100, [&] { result = stage.Run(frame); });
    EXPECT_EQ(result, KVPR_UNKNOWN_DATA_FORMAT) << mode;
    EXPECT_EQ(std::memcmp(&frame.buffer().dimensions, &dims, sizeof(dims)), 0);
    EXPECT_EQ(frame.Get(0, 0), 99u);
  }
}

TEST(DataFinal, NoReferenceRowsChangeNothing) {
  for (int mode : {1, 3, 6, 7}) {
    Frame frame(kMono8, 4, 4, 0, mode);
    frame.Set(1, 1, 77);
    frame.buffer().black_level = 3;
    FinalStage stage(2);
    // Having no reference rows is a success, not an error. In mode 7 there is nothing to measure,
    // so the black level keeps its 3 instead of becoming 0.
    ASSERT_EQ(stage.Run(frame), KVPR_OK);
    EXPECT_EQ(frame.Get(1, 1), 77u);
    EXPECT_EQ(frame.buffer().dimensions.TotalHeight, 4);
    EXPECT_EQ(frame.buffer().black_level, 3u);
  }
}

TEST(DataFinal, ReferenceRowsPastTheImageAreRefused) {
  // Reference rows set without making room for them.
  Frame frame(kMono8, 4, 4, 0, 1);
  // Written straight into the structure, bypassing SetDimensions. The total height stays 4, which
  // the 4 image rows already fill, so 3 more rows cannot fit.
  frame.buffer().dimensions.Area0Bottom = 3;
  const ImageBufferDimensions dims = frame.buffer().dimensions;
  FinalStage stage(0);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = stage.Run(frame); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_ApplyDataFinal: 3 reference rows do not fit an image of 4 rows"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::memcmp(&frame.buffer().dimensions, &dims, sizeof(dims)), 0);
}

// The reference rows leave the image's dimensions only once the stage has
// room for their averages: when that room cannot be made, the image keeps
// its reference rows, so that running it again fails again instead of
// answering success with nothing corrected.
TEST(DataFinal, AveragesWithoutRoomLeaveTheReferenceRowsInPlace) {
  for (int mode : {1, 3, 6}) {
    SCOPED_TRACE(mode);
    // Rows wider than the averages can ever be (4 bytes a column beyond 32
    // bits); the memory behind them is never read.
    AttachedImage image(kMono8, 16, 4);
    ImageBufferDimensions d{};
    // At 4 bytes a column this needs 2^32 + 8 bytes. A size computed in 32 bits would wrap to 8
    // and the allocation would succeed, so the test also catches that overflow.
    d.ActiveAreaWidth = d.TotalWidth = (1 << 30) + 2;
    d.ActiveAreaHeight = 2;
    (mode == 6 ? d.Area0Top : d.Area0Bottom) = 2;
    d.TotalHeight = 4;
    d.ReadoutLayout = mode;
    ASSERT_EQ(image.buffer.SetDimensions(&d), KVPR_OK);
    FinalStage stage(0);
    // The second attempt uses the same stage and image. It can fail the same way only if the first
    // one left both the dimensions and the stage's own state as they were.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      stage.stage.SetInputBuffer(&image.buffer);
      EXPECT_EQ(stage.stage.ProcessImage(), KVPR_ERROR_MEMORY_ALLOCATE);
      stage.stage.SetInputBuffer(nullptr);
      stage.stage.SetOutputBuffer(nullptr);
      EXPECT_EQ(std::memcmp(&image.buffer.dimensions, &d, sizeof(d)), 0);
    }
  }
}

// ---- mode 6 history ----

// Runs mode 6 frames whose reference rows average to `means` per column and
// whose image samples are all `sample`; returns the corrected first row.
std::vector<uint32_t> SmoothedFrame(FinalStage& stage, const std::vector<uint32_t>& means,
                                    int width, uint32_t sample = 200) {
  Frame frame(kMono8, width, 2, 2, 6);
  for (int x = 0; x < width; ++x) {
    // The means repeat across the columns, so a single value fills the whole row and four values
    // over four columns give each column its own.
    const uint32_t m = means[static_cast<size_t>(x) % means.size()];
    // Both reference rows hold the same value, which makes the average exactly that value without
    // rounding.
    frame.Set(x, 0, m);
    frame.Set(x, 1, m);
    frame.Set(x, 2, sample);
    frame.Set(x, 3, sample);
  }
  EXPECT_EQ(stage.Run(frame), KVPR_OK);
  std::vector<uint32_t> row;
  for (int x = 0; x < width; ++x) row.push_back(frame.Get(x, 2));
  return row;
}

// Weighted in double and narrowed once, as in Model. Sample 200 with a fresh 100 and a kept 40
// uses the mean 46, and 154 x 1.06 = 163.24 is stored as 163.
uint32_t SmoothedExpect(uint32_t sample, uint32_t fresh, uint32_t kept) {
  return Corrected(sample, static_cast<float>(0.1 * fresh + 0.9 * kept), 0, 255);
}

TEST(DataFinalHistory, SecondFrameIsSmoothedWithTheFirst) {
  FinalStage stage(0);
  EXPECT_EQ(SmoothedFrame(stage, {40}, 8), std::vector<uint32_t>(8, Corrected(200, 40, 0, 255)));
  EXPECT_EQ(SmoothedFrame(stage, {100}, 8), std::vector<uint32_t>(8, SmoothedExpect(200, 100, 40)));
}

TEST(DataFinalHistory, AveragesEqualToTheOldMarksAreOrdinaryData) {
  // A first frame whose averages happen to be 126, 23, 58, 89: the next
  // frame still smooths with them.
  FinalStage stage(0);
  const std::vector<uint32_t> marks = {126, 23, 58, 89};
  SmoothedFrame(stage, marks, 4);
  // Column 0 shows the effect: 0.1 x 60 + 0.9 x 126 = 119.4. Had the kept averages been taken for
  // an empty history, the mean would be 60 and the result much brighter.
  const std::vector<uint32_t> row = SmoothedFrame(stage, {60}, 4);
  for (size_t x = 0; x < 4; ++x) EXPECT_EQ(row[x], SmoothedExpect(200, 60, marks[x])) << x;
}

TEST(DataFinalHistory, HalvesModesAndWiderImagesRestartTheSmoothing) {
  FinalStage stage(0);
  SmoothedFrame(stage, {40}, 8);
  // Modes 3 and 5 overwrite the history.
  Frame halves(kMono8, 8, 4, 2, 3);
  ASSERT_EQ(stage.Run(halves), KVPR_OK);
  // A surviving history of 40 would give a mean of 46 here; the expected value uses the fresh 100
  // alone.
  EXPECT_EQ(SmoothedFrame(stage, {100}, 8), std::vector<uint32_t>(8, Corrected(200, 100, 0, 255)));
  // A wider image makes the buffers anew.
  EXPECT_EQ(SmoothedFrame(stage, {100}, 64),
            std::vector<uint32_t>(64, Corrected(200, 100, 0, 255)));
  // The history is now the 100 of the previous frame, so this one is corrected with 0.1 x 50 + 0.9
  // x 100 = 95, the value the narrower frame below starts from.
  EXPECT_EQ(SmoothedFrame(stage, {50}, 64),
            std::vector<uint32_t>(64, SmoothedExpect(200, 50, 100)));
  // A narrower one reuses them and keeps smoothing.
  EXPECT_EQ(SmoothedFrame(stage, {50}, 3)[0], SmoothedExpect(200, 50, 95));
}

// ---- partitions ----

struct PartitionCase {
  uint32_t workers;
  int rows;
  // Rows of each partition from top to bottom.
  std::vector<uint32_t> expected;
};

// The expected splits follow from three limits: no more partitions than workers, at least 16 rows
// in each, and an even share with the rest going to the last. For 100 rows and 8 workers, 100 / 16
// allows 6 partitions; the share of 16 leaves 20 for the last one.
TEST(DataFinalPartitions, EvenRowCountsOfAtLeastSixteen) {
  const PartitionCase cases[] = {
      {1, 100, {100}},        {0, 100, {100}}, {8, 100, {16, 16, 16, 16, 16, 20}},
      {3, 100, {32, 32, 36}}, {8, 20, {20}},   {4, 33, {16, 17}},
      {8, 15, {15}},
  };
  for (const PartitionCase& c : cases) {
    Frame frame(kMono8, 10, c.rows, 2, 1);
    FinalStage stage(c.workers);
    stage.stage.SetInputBuffer(&frame.buffer());
    // PrepareProcessing is called directly here, so the output is set by hand to the same buffer
    // to match in-place work.
    stage.stage.SetOutputBuffer(&frame.buffer());
    ASSERT_EQ(stage.stage.PrepareProcessing(), KVPR_OK);
    std::vector<uint32_t> rows;
    const uint8_t* next = frame.buffer().data;
    for (uint32_t i = 0; i < stage.stage.active_partitions; ++i) {
      const auto* p =
          static_cast<const DataFinalPartition*>(stage.stage.partition_contexts[i].data);
      ASSERT_NE(p, nullptr);
      // Each partition must start where the one before it ended, so no row is skipped or corrected
      // twice. The step is 10 one-byte samples per row.
      EXPECT_EQ(p->first, next);
      next += static_cast<size_t>(p->rows) * 10;
      rows.push_back(p->rows);
      // Compares the bit pattern of 1.06f, so even the neighbouring float would fail.
      EXPECT_EQ(std::bit_cast<uint32_t>(p->gain), 0x3F87AE14u);
    }
    EXPECT_EQ(rows, c.expected) << c.workers << " workers, " << c.rows << " rows";
    stage.stage.SetInputBuffer(nullptr);
    stage.stage.SetOutputBuffer(nullptr);
  }
}

// Workers asked for but not running (their start failed, or they were
// stopped): the rows are corrected in one partition on the calling thread,
// not split over workers that are not there.
TEST(DataFinalPartitions, StoppedWorkersLeaveOnePartition) {
  std::mt19937 random(41);
  for (int mode : {1, 3, 5, 6}) {
    // Both heights would be split if the eight workers were running: 32 rows are enough for two
    // partitions and 100 for six.
    for (int h : {32, 100}) {
      Frame frame(kMono8, 12, h, 4, mode);
      frame.Randomise(random, 255);
      frame.buffer().black_level = 20;
      std::vector<float> history;
      const std::vector<uint32_t> expected = Model(frame, mode, h, 4, 20.0f, &history);
      FinalStage stage(8);
      // Stopping the threads leaves the requested count at 8, so a split based on that number
      // instead of on the started workers would hand rows to nobody.
      ASSERT_EQ(stage.stage.StopThreads(), KVPR_OK);
      ASSERT_EQ(stage.stage.workers_started, 0);
      ASSERT_EQ(stage.stage.requested_workers, 8u);
      int32_t result = KVPR_OK;
      const std::string log = kvtest::LoggedAt(4, [&] { result = stage.Run(frame); });
      ASSERT_EQ(result, KVPR_OK) << "mode " << mode << ", " << h << " rows\n" << log;
      EXPECT_EQ(stage.stage.active_partitions, 1u);
      EXPECT_EQ(frame.Samples(), expected) << "mode " << mode << ", " << h << " rows";
    }
  }
}

// ---- vector correction ----

TEST(DataFinalVector, MatchesTheScalarCorrectionAtEveryWidthAndAlignment) {
  std::mt19937 random(3);
  for (uint32_t bytes : {1u, 2u}) {
    const DataFinalCorrectFunction vector = DIRI_ApplyDataFinal_CorrectFunction(bytes, true);
    const DataFinalCorrectFunction scalar = DIRI_ApplyDataFinal_CorrectFunction(bytes, false);
    // Equal pointers mean that asking for the vector form gave the scalar one, and comparing it
    // with itself would prove nothing.
    if (vector == scalar) GTEST_SKIP() << "no vector correction on this processor";
    const float upper = bytes == 1 ? 255.0f : 65535.0f;
    // Odd widths never fill whole vectors of several samples, so each row has columns left over
    // that must match as well.
    for (uint32_t width = 1; width <= 41; width += 2) {
      std::vector<float> averages(width);
      for (float& m : averages) {
        m = std::uniform_real_distribution<float>(0.0f, upper)(random);
      }
      for (size_t shift = 0; shift < 32; ++shift) {
        const uint32_t rows = 3;
        // The memory ends exactly behind the last sample. The bytes before the shift belong to the
        // comparison too, so a write in front of the first row shows up.
        std::vector<uint8_t> a(shift + width * rows * bytes);
        for (uint8_t& b : a) b = static_cast<uint8_t>(random());
        std::vector<uint8_t> b = a;
        DataFinalPartition p{};
        p.averages = averages.data();
        p.width = width;
        p.rows = rows;
        p.offset = static_cast<float>(random() % 500);
        p.lower = 0.0f;
        p.upper = upper;
        p.gain = 1.06f;
        p.first = a.data() + shift;
        vector(&p);
        p.first = b.data() + shift;
        scalar(&p);
        ASSERT_EQ(a, b) << "bytes " << bytes << " width " << width << " shift " << shift;
      }
    }
  }
}

TEST(DataFinalFormats, TwentyFiveFormatsEachToItself) {
  ASSERT_EQ(kDIRI_ApplyDataFinalFormatPairCount, 25u);
  // The stage works in place, so the output has to keep the input's format.
  for (const FormatPair& pair : kDIRI_ApplyDataFinalFormatPairs) EXPECT_EQ(pair.input, pair.output);
  FinalStage stage(0);
  uint32_t out = 0;
  EXPECT_EQ(stage.stage.slots.IsInputFormatSupported(&stage.stage, kMono12, &out), KVPR_OK);
  EXPECT_EQ(out, kMono12);
  kvtest::LoggedAt(100, [&] {
    EXPECT_EQ(stage.stage.slots.IsCapableProcessingFormats(&stage.stage, kMono8, kMono12),
              KVPR_NOT_SUPPORTED);
  });
}

}  // namespace

}  // namespace data_final_test
