// Whole-file transfers through the universal context over an in-memory flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/Layers/FAL/fal_test_support.h"

namespace {

using kvtest::FlashCamera;
using kvtest::Pattern;

// The progress callbacks are plain functions with no argument for the test's own data, so they
// reach the vectors of the running test through these two pointers. Both recorders dereference
// them unchecked: set them before a callback is registered, and take the process-wide callback
// back before clearing them.
std::vector<uint32_t>* g_percents = nullptr;
std::vector<int>* g_global_percents = nullptr;

void RecordPercent(FAL_Context*, uint32_t percent) { g_percents->push_back(percent); }
void RecordGlobalPercent(int percent) { g_global_percents->push_back(percent); }

// The ASSERT leaves just this helper, which keeps front(), back() and max_element() off an empty
// vector. Sorted means non-decreasing, so repeated percents such as 0, 0, 1 pass; a large file
// needs that, since many chunks fall within one percent.
void ExpectRunsFrom0To100(const std::vector<uint32_t>& percents) {
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 0u);
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "progress went backwards";
  EXPECT_LE(*std::max_element(percents.begin(), percents.end()), 100u);
}

// Carries 3 * 65536 + 1234 = 197842 bytes through write, size query and read, then looks at the
// partition table in the flash itself. The size is thus checked twice: as the context shows it and
// as the record stores it.
TEST(FalTransfer, PartitionFileRoundTripsAndTheTableRecordsItsSize) {
  FlashCamera camera;
  ASSERT_EQ(camera.init_result, GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
  // Several sectors and a partial last chunk.
  std::vector<uint8_t> data = Pattern(3 * 0x10000 + 1234, 1);
  ASSERT_EQ(camera.Write(data), GC_ERR_SUCCESS);

  uint32_t size = 0;
  EXPECT_EQ(camera.universal.handlers.GetFileSize(&camera.universal, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, data.size()) << "the context shows the new size after the close";

  std::vector<uint8_t> back;
  ASSERT_EQ(camera.Read(&back, static_cast<uint32_t>(data.size())), GC_ERR_SUCCESS);
  EXPECT_TRUE(back == data);

  KVPAF_PartitionRecord record{};
  ASSERT_TRUE(camera.RecordInFlash(FAL_FILE_FW_CPU1, &record));
  EXPECT_EQ(record.saved_data_size, data.size());
  // Other records survive the rewrite of the table.
  ASSERT_TRUE(camera.RecordInFlash(401, &record));
  EXPECT_EQ(record.saved_data_size, 0x10u);
  EXPECT_STREQ(record.name, "user_id");
}

// A file whose byte count times 100 no longer fits 32 bits: progress worked
// out in 32 bits would wrap past that point and run backwards. Sixteen
// whole chunks and a partial one lie beyond it.
TEST(FalTransfer, FilePastThe32BitPercentOverflowReportsProgressFrom0To100) {
  constexpr uint32_t kChunk = 0x10000;
  // UINT32_MAX / 100 is 42949672, so this is 42949673. Times 100 that makes 4294967300, five more
  // than UINT32_MAX, and a 32-bit product would wrap to 4.
  constexpr uint32_t kFirstOverflowing = UINT32_MAX / 100u + 1u;
  // 42949673 + 1048576 + 123 = 43998372 bytes, below the partition's 46137344.
  constexpr uint32_t kSize = kFirstOverflowing + 16u * kChunk + 123u;
  const std::vector<kvtest::PartitionSpec> layout = {
      {"big", 2010, 0x100000, 0, 0x2C00000, 0},
  };
  static_assert(kSize <= 0x2C00000, "the file fits its partition");
  FlashCamera camera(kvtest::TableXml(layout), 0x3000000, kChunk, 0);
  std::vector<uint32_t> percents;
  std::vector<int> global_percents;
  // The recorders write through these pointers, so they are set before the callbacks are
  // registered and before the first transfer can report.
  g_percents = &percents;
  g_global_percents = &global_percents;
  FAL_SetProgressCallback(&camera.universal, RecordPercent);
  FAL_SetInterfaceProgressCallback(RecordGlobalPercent);
  // The process-wide callback is taken back however the test ends.
  struct Unhook {
    // Locals are destroyed in reverse order, so this runs while both vectors still exist, also
    // when an ASSERT returns early. The callback goes first; with the pointers cleared first, a
    // late report would dereference null.
    ~Unhook() {
      FAL_SetInterfaceProgressCallback(nullptr);
      g_percents = nullptr;
      g_global_percents = nullptr;
    }
  } unhook;

  ASSERT_EQ(camera.Select(2010), GC_ERR_SUCCESS);
  std::vector<uint8_t> data = Pattern(kSize, 7);
  ASSERT_EQ(camera.Write(data), GC_ERR_SUCCESS);
  ExpectRunsFrom0To100(percents);
  // 43998372 / 65536 gives 671 whole chunks. The partial last chunk makes 672 reports and the one
  // at the start 673, hence the + 2.
  EXPECT_EQ(percents.size(), kSize / kChunk + 2u) << "the start and one report per chunk";
  EXPECT_EQ(global_percents.size(), percents.size());
  EXPECT_EQ(camera.universal.progress_percent, 100u);

  // Drops the reports of the write, so that the next check sees the read alone; otherwise the
  // second 0 after a 100 would count as running backwards.
  percents.clear();
  std::vector<uint8_t> back;
  ASSERT_EQ(camera.Read(&back, kSize), GC_ERR_SUCCESS);
  ExpectRunsFrom0To100(percents);
  EXPECT_TRUE(back == data);
  FAL_ClearProgressCallback(&camera.universal);
}

TEST(FalProgress, PercentIsComputedWithoutOverflow) {
  FAL_Context ctx{};
  struct Case {
    // 4000000000 of 4200000000 is 95.2 percent and is cut to 95, though the product with 100 is
    // far beyond 32 bits. A total of 0 gives 0 instead of a division by zero, and 200 of 100 is
    // held at 100.
    uint32_t done, total, percent;
  } cases[] = {
      {0, 1, 0}, {50, 100, 50}, {4000000000u, 4200000000u, 95},
      {4200000000u, 4200000000u, 100}, {7, 0, 0}, {200, 100, 100},
  };
  for (const Case& c : cases) {
    // The cases share one context, so their order matters: the total of 0 follows a 100, which
    // shows that 0 is stored and the old percent is not left standing.
    FAL_ReportProgress(&ctx, c.done, c.total);
    EXPECT_EQ(ctx.progress_percent, c.percent) << c.done << "/" << c.total;
  }
}

TEST(FalTransfer, NullBufferOrZeroSizeOnlyReportsTheFileSize) {
  FlashCamera camera;
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // Counted after the selection, so that reads made while selecting the file do not disturb the
  // comparison below.
  int reads_after_select = camera.flash.read_calls;
  uint8_t byte = 0;
  uint32_t zero = 0;
  uint32_t bytes_read = 0;
  EXPECT_EQ(FAL_ReadSelectedFileToBuffer(&camera.universal, nullptr, &zero, &bytes_read), 0);
  EXPECT_EQ(bytes_read, 0x10u);
  bytes_read = 0;
  EXPECT_EQ(FAL_ReadSelectedFileToBuffer(&camera.universal, &byte, &zero, &bytes_read), 0);
  EXPECT_EQ(bytes_read, 0x10u);
  EXPECT_EQ(camera.partitions.opened, 0);
  EXPECT_EQ(camera.flash.read_calls, reads_after_select) << "no data moved";
  // The output count is the one thing a size query cannot do without, so a null there is an error,
  // while a null buffer two calls earlier was a valid question.
  EXPECT_EQ(FAL_ReadSelectedFileToBuffer(&camera.universal, &byte, &zero, nullptr),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FAL_ReadSelectedFileToBuffer(nullptr, &byte, &zero, &bytes_read),
            GC_ERR_INVALID_PARAMETER);
}

TEST(FalTransfer, ReadStopsAtTheCallersSizeOrAnEmptyFile) {
  FlashCamera camera;
  std::vector<uint8_t> data = Pattern(1000, 3);
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Write(data), GC_ERR_SUCCESS);

  std::vector<uint8_t> back;
  EXPECT_EQ(camera.Read(&back, 300), GC_ERR_SUCCESS);
  // This form of std::equal takes its length from `back` and would also pass for an empty vector;
  // the size check that follows rules that out.
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
  EXPECT_EQ(back.size(), 300u);

  // A larger buffer than the file: the file's bytes.
  EXPECT_EQ(camera.Read(&back, 5000), GC_ERR_SUCCESS);
  EXPECT_TRUE(back == data);

  // A partition whose saved size is 0 opens and closes and reads nothing.
  ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Read(&back, 100), GC_ERR_SUCCESS);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(camera.partitions.opened, 0);
}

TEST(FalTransfer, ReadThatStopsMakingProgressEndsWithAnErrorAndCloses) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);
  std::vector<uint8_t> data = Pattern(1000, 4);
  ASSERT_EQ(camera.Write(data), GC_ERR_SUCCESS);
  // Opened at offset 900 only 100 bytes remain; the caller wants 1000.
  ASSERT_EQ(camera.universal.handlers.SetFileAccessOffset(&camera.universal, 900), 0);
  std::vector<uint8_t> back(1000);
  uint32_t size = 1000;
  uint32_t bytes_read = 0;
  // The first read brings the 1000 - 900 = 100 bytes that remain and the next one brings nothing.
  // The loop must end there with an error instead of asking forever, and still report the 100
  // bytes already delivered.
  EXPECT_EQ(FAL_ReadSelectedFileToBuffer(&camera.universal, back.data(), &size, &bytes_read),
            GC_ERR_INVALID_VALUE);
  EXPECT_EQ(bytes_read, 100u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, data.begin() + 900));
  EXPECT_EQ(camera.partitions.opened, 0) << "the file is closed";
  EXPECT_EQ(camera.partitions.access_buffer, nullptr);
}

TEST(FalTransfer, ReadFailureClosesTheFileAndReturnsTheReadsCode) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Write(Pattern(0x30000, 5)), GC_ERR_SUCCESS);
  // The failing call is given as an absolute number, so it is built from the calls counted so far.
  camera.flash.fail_read_call = camera.flash.read_calls + 2;  // the second chunk
  std::vector<uint8_t> back;
  EXPECT_EQ(camera.Read(&back, 0x30000), GC_ERR_IO);
  EXPECT_EQ(camera.partitions.opened, 0);
  EXPECT_EQ(camera.partitions.access_buffer, nullptr);
}

// 0x10001 is one byte more than the partition holds. No erase and no write may happen, or the old
// contents would be lost to a transfer that cannot succeed.
TEST(FalTransfer, WriteLargerThanThePartitionIsRefusedBeforeOpening) {
  FlashCamera camera;
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.Write(Pattern(0x10001, 6)), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(camera.flash.TotalErases(), 0);
  EXPECT_EQ(camera.flash.write_calls, 0);
}

TEST(FalTransfer, WriteFailureMidwayClosesTheFileAndReturnsItsCode) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(FAL_FILE_FW_CPU1), GC_ERR_SUCCESS);
  // The first chunk of 0x10000 bytes lands and the second write call fails. The failure hits that
  // single call, so the table can still be rewritten on closing, with 0x10000 as the saved size.
  camera.flash.fail_write_call = 2;
  EXPECT_EQ(camera.Write(Pattern(0x40000, 8)), GC_ERR_IO);
  EXPECT_EQ(camera.partitions.opened, 0);
  EXPECT_EQ(camera.partitions.access_buffer, nullptr);
  KVPAF_PartitionRecord record{};
  ASSERT_TRUE(camera.RecordInFlash(FAL_FILE_FW_CPU1, &record));
  EXPECT_EQ(record.saved_data_size, 0x10000u)
      << "the table records what was written before the failure";
}

TEST(FalTransfer, WriteThatRunsIntoThePartitionEndFailsInsteadOfCuttingData) {
  FlashCamera camera;
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // 0x10000 bytes fit the partition, but not from offset 0x100.
  ASSERT_EQ(camera.universal.handlers.SetFileAccessOffset(&camera.universal, 0x100), 0);
  // The size alone equals the partition's and passes the check on the whole size. The end is met
  // during the transfer, 0x100 bytes short, which is why the code differs from the one for a file
  // that is too large.
  EXPECT_EQ(camera.Write(Pattern(0x10000, 9)), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(camera.partitions.opened, 0);
}

TEST(FalTransfer, ChunkSizeZeroIsRefusedAndTheFileClosed) {
  FlashCamera camera;
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // A kind that reports no transfer size.
  camera.partitions.access_length_max = 0;
  // With chunks of 0 bytes the transfer would not move forward, so it has to end with an error,
  // and with the file closed.
  EXPECT_EQ(camera.Write(Pattern(10, 1)), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(camera.partitions.opened, 0);
}

}  // namespace
