// The resizer's kernels against a plain scalar reference: every operation
// and sample type, factors 2 to 16, odd widths and row counts, every
// element alignment of the source, out of place and in place; plus the
// documented single results and the factors that write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_Resizer.h"
#include "tests/API/kvProc/resizer_reference.h"

namespace resizer_kernels_test {

namespace {

using kvtest::RefOp;
using kvtest::RefStep;

// Checks the resizer's binning and decimation kernels sample by sample against a scalar reference,
// and the combined 2 x 2 pass against two kernels run in turn. A table ties an operation, its
// pattern and its sum flag to one kernel per sample type, and the tests walk that table, so a new
// row joins the sweep by itself. The sweeps fill memory from running seeds, work out the wanted
// samples first, then run the code under test on a record holding source, work buffer, size,
// factors and limit. Hand-worked cases at the end pin clipping, truncation and Bayer grouping
// without using the reference.
struct KernelRow {
  const char* name;
  RefOp op;
  bool bayer;
  bool sum;
  ResizerKernel u8, u16, u32, f32;
};

// Pastes the type suffix onto the kernel name, so the printed name and the four functions cannot
// drift apart. The values are positional and must keep the field order of KernelRow.
#define KV_ROW(name, op, bayer, sum) \
  { #name, op, bayer, sum, name##_U8, name##_U16, name##_U32, name##_F32 }
const KernelRow kKernels[] = {
    KV_ROW(BinningHorizontalMonoSum, RefOp::kBinH, false, true),
    KV_ROW(BinningHorizontalMonoAverage, RefOp::kBinH, false, false),
    KV_ROW(BinningHorizontalBayerSum, RefOp::kBinH, true, true),
    KV_ROW(BinningHorizontalBayerAverage, RefOp::kBinH, true, false),
    KV_ROW(BinningVerticalMonoSum, RefOp::kBinV, false, true),
    KV_ROW(BinningVerticalMonoAverage, RefOp::kBinV, false, false),
    KV_ROW(BinningVerticalBayerSum, RefOp::kBinV, true, true),
    KV_ROW(BinningVerticalBayerAverage, RefOp::kBinV, true, false),
    KV_ROW(DecimationHorizontalMono, RefOp::kDecH, false, false),
    KV_ROW(DecimationHorizontalBayer, RefOp::kDecH, true, false),
    KV_ROW(DecimationVerticalMono, RefOp::kDecV, false, false),
    KV_ROW(DecimationVerticalBayer, RefOp::kDecV, true, false),
};
#undef KV_ROW

// A record whose four factors are all `factor`, so that any kernel finds
// its own.
ResizerPartition Record(const void* source, void* work, uint32_t width, uint32_t rows,
                        uint32_t factor, uint32_t saturation) {
  // Value-initialised, so the kernel pointers start out null. The direct kernel calls do without
  // them, while the one-pass tests must set both themselves.
  ResizerPartition r{};
  r.source = static_cast<const uint8_t*>(source);
  r.work_buffer = static_cast<uint8_t*>(work);
  r.width = width;
  r.rows = rows;
  r.binning_horizontal = r.binning_vertical = factor;
  r.decimation_horizontal = r.decimation_vertical = factor;
  r.saturation = saturation;
  return r;
}

// Compares sample by sample, floats bit for bit (NaN included).
template <typename T>
::testing::AssertionResult SameSamples(const T* got, const T* want, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
      // The unary plus promotes 8-bit samples to int, so they print as numbers rather than
      // characters.
      return ::testing::AssertionFailure()
             << "sample " << i << ": got " << +got[i] << " want " << +want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs one kernel over all combinations of factor, size, limit, alignment and placement. The whole
// destination is compared, including the samples before the image and the guard after it, so a
// stray write fails just like a wrong result. An ASSERT failure leaves only this helper, and the
// caller goes on with the next sample type.
template <typename T>
void CheckKernel(const KernelRow& row, ResizerKernel kernel, uint32_t seed) {
  constexpr size_t kGuard = 64;  // samples of work memory after the outputs
  const std::vector<uint32_t> factors = {2, 4, 8, 16};
  const bool vertical = row.op == RefOp::kBinV || row.op == RefOp::kDecV;
  std::vector<uint32_t> saturations;
  // The low limits force clipping well inside the sample range, and 0xFFFFFFFF tries a limit above
  // what an 8-bit or 16-bit sample can hold.
  if constexpr (std::is_same_v<T, uint8_t>) saturations = {255, 97, 0xFFFFFFFFu};
  if constexpr (std::is_same_v<T, uint16_t>) saturations = {65535, 16383, 700, 0xFFFFFFFFu};
  if constexpr (std::is_same_v<T, uint32_t>) saturations = {0x00FFFFFFu, 0xFFFFFFFFu};
  if constexpr (std::is_same_v<T, float>) saturations = {4000u, 1000000u};
  // Averages and decimation keep only the first limit; the other limits are tried on sums alone.
  if (!row.sum) saturations.resize(1);
  // Elements of source offset, so every position against a 16-byte vector.
  const uint32_t alignments = 16 / sizeof(T);

  for (uint32_t a : factors) {
    // A Bayer group spans 2 * a samples, so 2 * a + 1 leaves one sample over after a single group.
    // For a = 16 that is 33, while width 5 holds no complete group at all.
    const std::vector<uint32_t> widths =
        vertical ? std::vector<uint32_t>{1, 7, 37} : std::vector<uint32_t>{5, 2 * a + 1, 67, 130};
    // With 2 * a - 1 rows a Bayer group is one row short while a mono group still fits; 4 * a + 3
    // gives two Bayer groups and three rows over. For a = 2 these are 3 and 11 rows.
    const std::vector<uint32_t> row_counts =
        vertical ? std::vector<uint32_t>{1, 2 * a - 1, 4 * a + 3} : std::vector<uint32_t>{1, 3};
    for (uint32_t width : widths) {
      for (uint32_t rows : row_counts) {
        for (uint32_t saturation : saturations) {
          for (uint32_t align = 0; align < alignments; ++align) {
            for (bool in_place : {false, true}) {
              const size_t count = static_cast<size_t>(width) * rows;
              const uint32_t limit = std::is_same_v<T, uint32_t>   ? 0xFFFFFFFFu
                                     : std::is_same_v<T, uint16_t> ? 65536u
                                     : std::is_same_v<T, uint8_t>  ? 256u
                                                                   : 1000u;
              std::vector<T> input(count);
              kvtest::FillRandom(input.data(), count, limit, seed++);
              // One NaN goes in the middle of the image to check that it passes through groups as
              // in the reference. Images of three samples or fewer stay free of it.
              if constexpr (std::is_same_v<T, float>) {
                if (count > 3) input[count / 2] = std::nanf("");
              }
              // Source at `align` elements into its memory; work memory with
              // a guard after the image.
              std::vector<T> memory(align + count + kGuard);
              kvtest::FillRandom(memory.data(), memory.size(), limit, seed++);
              // The kernel reads this copy. The reference reads input, which stays intact when the
              // in-place run overwrites its own source.
              std::memcpy(memory.data() + align, input.data(), count * sizeof(T));
              std::vector<T> separate(align + count + kGuard);
              kvtest::FillRandom(separate.data(), separate.size(), limit, seed++);
              T* work = in_place ? memory.data() + align : separate.data() + align;

              // Must be taken before the kernel runs: it holds the old contents of the
              // destination, which become the expected value wherever the reference writes
              // nothing.
              std::vector<T> want(in_place ? memory : separate);
              const RefStep step{row.op, a, row.bayer, row.sum};
              // The slice starts at the image and includes the guard, so its index 0 is the
              // kernel's first output. It is copied back behind the align leading samples
              // afterwards.
              std::vector<T> out(want.begin() + align, want.begin() + align + count + kGuard);
              kvtest::RefApply(input, width, rows, step, saturation, out);
              std::copy(out.begin(), out.end(), want.begin() + align);

              ResizerPartition record =
                  Record(memory.data() + align, work, width, rows, a, saturation);
              const ResizerPartition before = record;
              kernel(&record);
              const std::vector<T>& got = in_place ? memory : separate;
              ASSERT_TRUE(SameSamples(got.data(), want.data(), want.size()))
                  << row.name << " factor " << a << " width " << width << " rows " << rows
                  << " saturation " << saturation << " align " << align
                  << (in_place ? " in place" : "");
              EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0)
                  << row.name << ": the record changed";
            }
          }
        }
      }
    }
  }
}

TEST(ResizerKernels, EveryKernelEqualsTheReference) {
  uint32_t seed = 1;
  for (const KernelRow& row : kKernels) {
    SCOPED_TRACE(row.name);
    // The seed is passed by value, so the increments inside the helper do not reach this loop. The
    // offsets start each sample type at a different point.
    CheckKernel<uint8_t>(row, row.u8, seed);
    CheckKernel<uint16_t>(row, row.u16, seed + 100000);
    CheckKernel<uint32_t>(row, row.u32, seed + 200000);
    CheckKernel<float>(row, row.f32, seed + 300000);
    seed += 7;
  }
}

// The one-pass 2 x 2 binning gives what the two kernels give one after the
// other, for every pattern and mode of each direction.
template <typename T>
void CheckBinning2x2(const std::vector<const KernelRow*>& horizontal,
                     const std::vector<const KernelRow*>& vertical, uint32_t seed) {
  const uint32_t limit = sizeof(T) == 1 ? 256 : 65536;
  const std::vector<uint32_t> saturations =
      sizeof(T) == 1 ? std::vector<uint32_t>{255, 77} : std::vector<uint32_t>{65535, 4095, 300};
  for (const KernelRow* h : horizontal) {
    for (const KernelRow* v : vertical) {
      for (uint32_t width : {4u, 8u, 36u, 68u, 132u}) {
        for (uint32_t rows : {4u, 8u, 20u}) {
          for (uint32_t saturation : saturations) {
            for (uint32_t align = 0; align < 16 / sizeof(T); ++align) {
              const size_t count = static_cast<size_t>(width) * rows;
              std::vector<T> memory(align + count);
              kvtest::FillRandom(memory.data(), memory.size(), limit, seed++);
              const T* input = memory.data() + align;
              std::vector<T> work(count);
              ResizerPartition record = Record(input, work.data(), width, rows, 2, saturation);
              ResizerKernel hk = sizeof(T) == 1 ? h->u8 : h->u16;
              ResizerKernel vk = sizeof(T) == 1 ? v->u8 : v->u16;
              // The horizontal pass writes to work and leaves the input intact, because the
              // one-pass call below reads the same samples again.
              hk(&record);
              ResizerPartition second = record;
              // The vertical pass runs in place on the first result, whose rows are packed at half
              // the width. For 8 x 4 samples it sees 4 x 4 and leaves 4 x 2, the 8 outputs
              // compared below.
              second.source = second.work_buffer;
              second.width = width / 2;
              vk(&second);
              const size_t outputs = static_cast<size_t>(width / 2) * (rows / 2);

              // Eight extra samples behind the outputs keep the fill value 0x5A, which shows a
              // write past the end.
              std::vector<T> got(align + outputs + 8, 0x5A);
              // The kernel pointers tell the one-pass function which pattern and mode each
              // direction uses, so they must be the pair that was just run.
              record.binning_horizontal_kernel = hk;
              record.binning_vertical_kernel = vk;
              ASSERT_TRUE(
                  ResizerBinning2x2InOnePass(record, reinterpret_cast<const uint8_t*>(input), rows,
                                             reinterpret_cast<uint8_t*>(got.data() + align)));
              ASSERT_TRUE(SameSamples(got.data() + align, work.data(), outputs))
                  << h->name << " then " << v->name << " width " << width << " rows " << rows
                  << " saturation " << saturation << " align " << align;
              for (size_t i = align + outputs; i < got.size(); ++i) ASSERT_EQ(got[i], T{0x5A});
            }
          }
        }
      }
    }
  }
}

TEST(ResizerKernels, Binning2x2InOnePassEqualsBothKernels) {
  std::vector<const KernelRow*> horizontal, vertical;
  for (const KernelRow& row : kKernels) {
    if (row.op == RefOp::kBinH) horizontal.push_back(&row);
    if (row.op == RefOp::kBinV) vertical.push_back(&row);
  }
  // Guards against loops that pass because nothing was selected. Adding a binning row to the table
  // means changing these counts.
  ASSERT_EQ(horizontal.size(), 4u);
  ASSERT_EQ(vertical.size(), 4u);
  CheckBinning2x2<uint8_t>(horizontal, vertical, 9000);
  CheckBinning2x2<uint16_t>(horizontal, vertical, 19000);

  // No one-pass path: other factors, other sample types, sums limited
  // above the sample.
  std::vector<uint16_t> input(64), out(64, 7);
  ResizerPartition record = Record(input.data(), out.data(), 8, 8, 4, 65535);
  record.binning_horizontal_kernel = BinningHorizontalMonoSum_U16;
  record.binning_vertical_kernel = BinningVerticalMonoSum_U16;
  EXPECT_FALSE(ResizerBinning2x2InOnePass(record, record.source, 8, record.work_buffer));
  // Each refusal is tested alone, so the previous obstacle is removed before the next is set:
  // first factor 4, then a limit one above 65535, then a 32-bit vertical kernel beside a 16-bit
  // horizontal one.
  record.binning_horizontal = record.binning_vertical = 2;
  record.saturation = 65536;
  EXPECT_FALSE(ResizerBinning2x2InOnePass(record, record.source, 8, record.work_buffer));
  record.saturation = 65535;
  record.binning_vertical_kernel = BinningVerticalMonoSum_U32;
  EXPECT_FALSE(ResizerBinning2x2InOnePass(record, record.source, 8, record.work_buffer));
  // A refusal must also leave the output untouched, so that the caller can still take another
  // path.
  EXPECT_EQ(out, std::vector<uint16_t>(64, 7));
}

TEST(ResizerKernels, FactorsOtherThanPowersOfTwoWriteNothing) {
  for (const KernelRow& row : kKernels) {
    // 1 and 32 are powers of two as well, but lie outside the 2 to 16 that the kernels handle, so
    // they too must write nothing.
    for (uint32_t factor : {0u, 1u, 3u, 5u, 32u}) {
      std::vector<uint16_t> input(64, 1234);
      std::vector<uint16_t> work(64, 0xAAAA);
      ResizerPartition record = Record(input.data(), work.data(), 8, 8, factor, 65535);
      row.u16(&record);
      EXPECT_EQ(work, std::vector<uint16_t>(64, 0xAAAA)) << row.name << " factor " << factor;
    }
  }
}

// The documented single results.
TEST(ResizerKernels, SumsSaturateAndAveragesTruncate) {
  {
    const uint8_t in[2] = {200, 100};
    uint8_t out[1] = {0};
    ResizerPartition r = Record(in, out, 2, 1, 2, 255);
    BinningHorizontalMonoSum_U8(&r);
    // 200 + 100 = 300 is clipped to the limit 255.
    EXPECT_EQ(out[0], 255);
    const uint8_t in2[2] = {200, 101};
    r = Record(in2, out, 2, 1, 2, 255);
    BinningHorizontalMonoAverage_U8(&r);
    // 301 / 2 = 150.5 truncates to 150. The sum does not fit 8 bits, and clipping it to 255 before
    // dividing would give 127.
    EXPECT_EQ(out[0], 150);
    const uint8_t in3[2] = {3, 4};
    r = Record(in3, out, 2, 1, 2, 255);
    BinningHorizontalMonoAverage_U8(&r);
    EXPECT_EQ(out[0], 3);
  }
  {
    const uint16_t in[4] = {4095, 4095, 4095, 4095};
    uint16_t out[1] = {0};
    ResizerPartition r = Record(in, out, 4, 1, 4, 16383);
    BinningHorizontalMonoSum_U16(&r);
    // 4 * 4095 = 16380 lies just under the limit 16383 and stays exact; with the limit 4095 below,
    // the same sum is clipped.
    EXPECT_EQ(out[0], 16380);
    r = Record(in, out, 4, 1, 4, 4095);
    BinningHorizontalMonoSum_U16(&r);
    EXPECT_EQ(out[0], 4095);
  }
  {
    const float in[2] = {2.5f, 3.0f};
    float out[1] = {0};
    ResizerPartition r = Record(in, out, 2, 1, 2, 4);
    BinningHorizontalMonoSum_F32(&r);
    // 2.5 + 3.0 = 5.5 is clipped to 4. The average 2.75 is exact in binary, so plain equality
    // works for both.
    EXPECT_EQ(out[0], 4.0f);
    BinningHorizontalMonoAverage_F32(&r);
    EXPECT_EQ(out[0], 2.75f);
    const float nan_in[2] = {std::nanf(""), 1.0f};
    r = Record(nan_in, out, 2, 1, 2, 4);
    BinningHorizontalMonoSum_F32(&r);
    // The limit must not swallow a NaN: a minimum that picks the other operand would return 4
    // here.
    EXPECT_TRUE(std::isnan(out[0]));
  }
}

TEST(ResizerKernels, BayerGroupsTakeSameColourSamples) {
  // 2x horizontal Bayer binning: p0+p2, p1+p3, p4+p6, p5+p7.
  const uint16_t row[8] = {1, 10, 100, 1000, 2, 20, 200, 2000};
  uint16_t out[4] = {};
  ResizerPartition r = Record(row, out, 8, 1, 2, 65535);
  BinningHorizontalBayerSum_U16(&r);
  // The decimal digits show which samples were added: 1 + 100 = 101 and 10 + 1000 = 1010. Adding
  // direct neighbours would give 11 and 1100.
  EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{101, 1010, 202, 2020}));

  // 4x horizontal Bayer decimation of p0 .. p15: p0 p1 p8 p9.
  uint8_t p[16];
  for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(i);
  uint8_t kept[4] = {};
  r = Record(p, kept, 16, 1, 4, 255);
  DecimationHorizontalBayer_U8(&r);
  // Each group of 8 samples keeps its first two, one of each colour in the row, so the pattern
  // still alternates in the result.
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + 4), (std::vector<uint8_t>{0, 1, 8, 9}));

  // 2x vertical Bayer binning of 6 rows: rows 0+2 and 1+3; 4 and 5 unread.
  uint32_t rows[6] = {1, 10, 100, 1000, 7777, 8888};
  uint32_t binned[6] = {0, 0, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
  r = Record(rows, binned, 1, 6, 2, 0xFFFFFFFFu);
  BinningVerticalBayerSum_U32(&r);
  // With 1 + 100 and 10 + 1000 the two results are packed at the front. A second group would need
  // rows 6 and 7, so the remaining entries keep their fill value.
  EXPECT_EQ(std::vector<uint32_t>(binned, binned + 6),
            (std::vector<uint32_t>{101, 1010, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}));
}

}  // namespace

}  // namespace resizer_kernels_test
