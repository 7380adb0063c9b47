// Fixed partitions: the operation protocol, limits, erase and write rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/Layers/FAL/fal_test_support.h"

namespace {

using kvtest::FlashCamera;
using kvtest::Pattern;

// Selects an operation and runs it. If the selector refuses the operation, that error is returned
// and nothing is executed, so an error expected from this helper may come from either step.
int32_t Op(FAL_Context* ctx, uint32_t operation) {
  int32_t rc = ctx->handlers.SetFileOperationSelector(ctx, operation);
  return rc != GC_ERR_SUCCESS ? rc : ctx->handlers.FileOperationExecute(ctx);
}

// Writes one piece at the current position of an open file.
int32_t WritePiece(FAL_Context* ctx, const uint8_t* data, uint32_t n) {
  // Buffer and length are set before each write, and the first refusal ends the piece before
  // anything is written. No offset is set here: successive pieces follow one another because the
  // open file moves its own position on.
  int32_t rc = ctx->handlers.SetFileAccessBuffer(ctx, data, n);
  if (rc == GC_ERR_SUCCESS) rc = ctx->handlers.SetFileAccessLength(ctx, n);
  return rc != GC_ERR_SUCCESS ? rc : Op(ctx, FAL_OPERATION_WRITE);
}

// The flash here is built with a sector size of 0, and Init refuses it with a different code than
// a null flash. Deinit is also called on the context whose Init failed, so it has to cope with one
// that was never set up.
TEST(FalPartitions, InitNeedsASectorSize) {
  kvtest::RamFlash flash(0x100000, 0);
  FAL_Context ctx{};
  EXPECT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&ctx, &flash), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&ctx, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(nullptr), GC_ERR_INVALID_PARAMETER);
  FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx);
}

TEST(FalPartitions, SelectNeedsEveryMemoryOperation) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  // The pointer is kept so that the same selection can be repeated with it restored. The second
  // call then differs from the first in this one handler, which pins the refusal on it.
  MAL_Flash_Sector_Erase_fn erase = ctx->_low.Flash_Sector_Erase;
  ctx->_low.Flash_Sector_Erase = nullptr;
  EXPECT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_INVALID_PARAMETER);
  ctx->_low.Flash_Sector_Erase = erase;
  EXPECT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->handlers.SetFileSelector(ctx, 9999), GC_ERR_INVALID_ID) << "not in the table";
  // File 401 was selected successfully just before, so a failed selection also drops the earlier
  // one. Later operations cannot run on the old file by mistake.
  EXPECT_EQ(ctx->selected, 0);
}

// Selecting copies the record into the context: 0x10 bytes saved in a partition of 0x10000. The
// transfer length starts at its maximum, so a caller who sets no length works with the largest
// piece.
TEST(FalPartitions, SelectFillsTheFileMembers) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->base_address, 0x500000u);
  EXPECT_EQ(ctx->file_size, 0x10u);
  EXPECT_EQ(ctx->partition_size, 0x10000u);
  EXPECT_EQ(ctx->access_length_max, 0x10000u);
  EXPECT_EQ(ctx->access_length, 0x10000u);
  uint64_t used = 0, free_bytes = 0;
  EXPECT_EQ(ctx->handlers.GetPartitionUsed(ctx, &used), 0);
  EXPECT_EQ(ctx->handlers.GetPartitionFree(ctx, &free_bytes), 0);
  EXPECT_EQ(used, 0x10u);
  // Free space is the partition size less the saved size, here 0x10000 - 0x10 = 0xFFF0.
  EXPECT_EQ(free_bytes, 0x10000u - 0x10u);
  uint32_t value = 0;
  EXPECT_EQ(ctx->handlers.GetFileSize(ctx, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ctx->handlers.GetFileSelector(ctx, &value), 0);
  EXPECT_EQ(value, 401u);
}

// Walks one file through unselected, selected, open for reading and closed, trying in each state a
// step that does not belong there. A refused step must leave the state as it was, since the valid
// steps that follow still succeed.
TEST(FalPartitions, StepsInTheWrongStateAreRefused) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  EXPECT_EQ(Op(ctx, FAL_OPERATION_OPEN), GC_ERR_NOT_INITIALIZED) << "not selected";
  ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->handlers.SetFileOpenMode(ctx, 3), GC_ERR_INVALID_ID);
  EXPECT_EQ(Op(ctx, 7), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Op(ctx, FAL_OPERATION_READ), GC_ERR_NOT_INITIALIZED) << "not open";
  EXPECT_EQ(Op(ctx, FAL_OPERATION_CLOSE), GC_ERR_NOT_INITIALIZED) << "already closed";
  ASSERT_EQ(ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_READ), 0);
  ASSERT_EQ(Op(ctx, FAL_OPERATION_OPEN), GC_ERR_SUCCESS);
  EXPECT_EQ(Op(ctx, FAL_OPERATION_OPEN), GC_ERR_NOT_INITIALIZED) << "already open";
  // The file is open, but for reading. The state error is expected even though the piece is null
  // and empty, so the mode decides the result here and not the arguments.
  EXPECT_EQ(WritePiece(ctx, nullptr, 0), GC_ERR_NOT_INITIALIZED) << "wrong mode";
  EXPECT_EQ(Op(ctx, FAL_OPERATION_CLOSE), GC_ERR_SUCCESS);
  // Closing lets go of the transfer buffer, so no pointer to it stays in the context for the next
  // open.
  EXPECT_EQ(ctx->access_buffer, nullptr);
}

TEST(FalPartitions, LengthsAndBuffersAreCheckedAgainstTheTransferSize) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->handlers.SetFileAccessLength(ctx, 0x10001), GC_ERR_INVALID_VALUE);
  // The refused length is not stored: the value from the selection stays. The limit itself,
  // 0x10000, is accepted on the next line, so the range includes its upper end.
  EXPECT_EQ(ctx->access_length, 0x10000u);
  EXPECT_EQ(ctx->handlers.SetFileAccessLength(ctx, 0x10000), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_WRITE), 0);
  ASSERT_EQ(Op(ctx, FAL_OPERATION_OPEN), 0);
  // The vector really holds 0x10001 bytes, one more than the transfer maximum, so the refusal is
  // about the size and not about a short buffer.
  std::vector<uint8_t> big(0x10001);
  EXPECT_EQ(ctx->handlers.SetFileAccessBuffer(ctx, big.data(), 0x10001), GC_ERR_INVALID_BUFFER);
  EXPECT_EQ(Op(ctx, FAL_OPERATION_CLOSE), 0);
}

TEST(FalPartitions, WriteAtThePartitionEndFails) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  // Offset 0x10000 equals the partition size, one past the last byte. Setting it and opening there
  // both succeed; the error comes with the first byte written, and the file can still be closed
  // normally.
  ASSERT_EQ(ctx->handlers.SetFileAccessOffset(ctx, 0x10000), 0);
  ASSERT_EQ(ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_WRITE), 0);
  ASSERT_EQ(Op(ctx, FAL_OPERATION_OPEN), 0);
  uint8_t byte = 1;
  EXPECT_EQ(WritePiece(ctx, &byte, 1), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Op(ctx, FAL_OPERATION_CLOSE), 0);
}

TEST(FalPartitions, ReadingAtOrBeyondTheSavedSizeGivesNothing) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  // 0x10 is exactly the saved size and 0x20 lies beyond it, yet both are well inside the
  // partition. The end for reading is therefore the saved size, and reaching it is a success with
  // zero bytes, not an error.
  for (uint32_t offset : {0x10u, 0x20u}) {
    ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
    ASSERT_EQ(ctx->handlers.SetFileAccessOffset(ctx, offset), 0);
    ASSERT_EQ(ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_READ), 0);
    ASSERT_EQ(Op(ctx, FAL_OPERATION_OPEN), 0);
    ASSERT_EQ(ctx->handlers.SetFileAccessLength(ctx, 16), 0);
    EXPECT_EQ(Op(ctx, FAL_OPERATION_READ), GC_ERR_SUCCESS);
    // Starts at a value other than 0 so that a result that was never filled in would show.
    uint32_t result = 99;
    EXPECT_EQ(ctx->handlers.GetFileOperationResult(ctx, &result), 0);
    EXPECT_EQ(result, 0u) << "offset " << offset;
    EXPECT_EQ(Op(ctx, FAL_OPERATION_CLOSE), 0);
  }
}

// Ten pieces of 1000 bytes make 10000, which fits in the first 0x10000-byte sector. A second erase
// of that sector would wipe the pieces already written, so the sector must be erased on first
// entry and then left alone.
TEST(FalPartitions, TenChunksInOneSectorEraseItOnce) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_WRITE), 0);
  ASSERT_EQ(Op(ctx, FAL_OPERATION_OPEN), 0);
  std::vector<uint8_t> data = Pattern(10 * 1000, 11);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(WritePiece(ctx, data.data() + i * 1000, 1000), 0);
  EXPECT_EQ(camera.flash.erases[0x500000], 1);
  EXPECT_EQ(camera.flash.Text(0x500000, data.size()),
            std::string(data.begin(), data.end()));
  ASSERT_EQ(Op(ctx, FAL_OPERATION_CLOSE), 0);
  // The saved size becomes the position where the writing ended, 10 * 1000, replacing the earlier
  // 0x10.
  EXPECT_EQ(ctx->file_size, 10000u);
}

TEST(FalPartitions, WriteStartingInsideASectorKeepsTheBytesBeforeIt) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);
  // 0x18000 bytes fill one sector and half of the next, so the rewrite below starts inside a
  // sector that already holds data and has to be erased.
  std::vector<uint8_t> first = Pattern(0x18000, 12);
  ASSERT_EQ(camera.Write(first), GC_ERR_SUCCESS);

  // Rewrite from offset 0x1000: the first 4 KiB of the sector stay.
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.universal.handlers.SetFileAccessOffset(&camera.universal, 0x1000), 0);
  std::vector<uint8_t> second = Pattern(0x2000, 13);
  ASSERT_EQ(camera.Write(second), GC_ERR_SUCCESS);

  // The read starts at the file's first byte again, although the offset was set to 0x1000 for the
  // write. The write ended at 0x1000 + 0x2000 = 0x3000, so the file shrinks from 0x18000 to that
  // size.
  std::vector<uint8_t> back;
  ASSERT_EQ(camera.Read(&back, 0x3000), GC_ERR_SUCCESS);
  ASSERT_EQ(back.size(), 0x3000u) << "the saved size ends where the write ended";
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 0x1000, first.begin()));
  EXPECT_TRUE(std::equal(back.begin() + 0x1000, back.end(), second.begin()));
}

TEST(FalPartitions, UnalignedWriteAcrossASectorBoundaryStaysIntact) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);
  // Starts 3 bytes before a sector end and goes on into the next sector.
  ASSERT_EQ(camera.universal.handlers.SetFileAccessOffset(&camera.universal, 0xFFFD), 0);
  // 0x10006 bytes split into 3 at the end of the first sector, 0x10000 filling the second and 3 at
  // the start of the third. The range runs from 0x51FFFD to 0x530002, so three sectors are each
  // erased once.
  std::vector<uint8_t> data = Pattern(0x10006, 14);
  ASSERT_EQ(camera.Write(data), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.flash.Text(0x510000 + 0xFFFD, data.size()),
            std::string(data.begin(), data.end()));
  EXPECT_EQ(camera.flash.erases[0x510000], 1);
  EXPECT_EQ(camera.flash.erases[0x520000], 1);
  EXPECT_EQ(camera.flash.erases[0x530000], 1);
  // Nothing is programmed after the last byte.
  EXPECT_EQ(camera.flash.cells[0x510000 + 0xFFFD + data.size()], 0xFF);
}

TEST(FalPartitions, ShortUnalignedWriteGoesOutInWordsWithoutTouchingLaterBytes) {
  FlashCamera camera;
  FAL_Context* ctx = &camera.partitions;
  ASSERT_EQ(ctx->handlers.SetFileSelector(ctx, 401), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx->handlers.SetFileAccessOffset(ctx, 2), 0);
  ASSERT_EQ(ctx->handlers.SetFileOpenMode(ctx, FAL_OPEN_MODE_WRITE), 0);
  ASSERT_EQ(Op(ctx, FAL_OPERATION_OPEN), 0);
  // The count is taken after the open, so the difference covers this one piece. The 7 bytes from
  // offset 2 go out as 4 + 3, after the 2 bytes in front of them, which the sector erase would
  // otherwise lose.
  int writes_before = camera.flash.write_calls;
  const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(WritePiece(ctx, data, 7), 0);
  EXPECT_EQ(camera.flash.write_calls - writes_before, 2 + 1)
      << "kept bytes, one whole word and one partial word";
  EXPECT_EQ(camera.flash.Text(0x500002, 7), std::string(reinterpret_cast<const char*>(data), 7));
  // 0x500002 + 7 = 0x500009 is the first byte after the piece. It must still read as erased, so
  // the partial word may not program anything over it.
  EXPECT_EQ(camera.flash.cells[0x500009], 0xFF);
  ASSERT_EQ(Op(ctx, FAL_OPERATION_CLOSE), 0);
}

// Growth to 0x300000 is allowed when the new end does not pass the next partition. 201 would end
// at 0x100000 + 0x300000 = 0x400000, exactly where 202 starts, and grows. 202 would end at
// 0x700000, past the start of 501 at 0x600000, and keeps its size.
TEST(FalPartitions, FpgaPartitionGrowsTo3MiBOnlyIntoFreeFlash) {
  const std::vector<kvtest::PartitionSpec> layout = {
      {"fpga1", 201, 0x100000, 0, 0x200000, 1},  // room up to 0x400000
      {"fpga2", 202, 0x400000, 0, 0x200000, 1},  // the next partition at 0x600000
      {"next", 501, 0x600000, 0, 0x10000, 0},
  };
  FlashCamera camera(kvtest::TableXml(layout));
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_1), GC_ERR_SUCCESS);
  uint64_t size = 0;
  ASSERT_EQ(camera.Select(201), GC_ERR_SUCCESS);
  camera.universal.handlers.GetPartitionSize(&camera.universal, &size);
  EXPECT_EQ(size, 0x300000u);
  ASSERT_EQ(camera.Select(202), GC_ERR_SUCCESS);
  camera.universal.handlers.GetPartitionSize(&camera.universal, &size);
  EXPECT_EQ(size, 0x200000u) << "growing would reach into partition 501";

  // A later table write stores the new size.
  ASSERT_EQ(camera.Select(201), GC_ERR_SUCCESS);
  // The larger size is known in memory after the selection. This write changes the saved size from
  // 0 to 100, which makes the close store the table, and the new maximum goes out with it.
  ASSERT_EQ(camera.Write(Pattern(100, 1)), GC_ERR_SUCCESS);
  KVPAF_PartitionRecord record{};
  ASSERT_TRUE(camera.RecordInFlash(201, &record));
  EXPECT_EQ(record.maximum_size, 0x300000u);
  ASSERT_TRUE(camera.RecordInFlash(202, &record));
  EXPECT_EQ(record.maximum_size, 0x200000u);
}

// The partition ends at 0x600000 + 0x200000 = 0x800000, where the table sector lies. The layout
// has no record for the table, so its place must be respected separately from the neighbouring
// records.
TEST(FalPartitions, PartitionNextToTheTableDoesNotGrowOverIt) {
  const std::vector<kvtest::PartitionSpec> layout = {
      {"fpga1", 201, 0x600000, 0, 0x200000, 1},  // ends where the table begins
  };
  FlashCamera camera(kvtest::TableXml(layout));
  ASSERT_EQ(camera.Select(201), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.partitions.partition_size, 0x200000u);
}

TEST(FalPartitions, WritingTheTableFileLeavesRecordsAloneAndIsReadAgain) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
  // With the old table already in memory, the selection after the write shows that the cached copy
  // is given up: 401 moves from 0x500000 to 0x300000.
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);  // loads the table
  const std::vector<kvtest::PartitionSpec> replacement = {
      {"other", 401, 0x300000, 0x20, 0x10000, 0},
  };
  std::string text = kvtest::TableXml(replacement);
  ASSERT_EQ(camera.Select(FAL_FILE_PARTITION_TABLE), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Write(std::vector<uint8_t>(text.begin(), text.end())), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.TableText() + "\n", text) << "written as given, no record touched";
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.partitions.base_address, 0x300000u) << "the new table is in force";
}

TEST(FalPartitions, TableWriteFailureIsReportedByTheClose) {
  FlashCamera camera;
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // 0x800000 is the table's sector, so the data itself still goes out. The length of 64 differs
  // from the saved 0x10, which forces a table write, and that is where the error arises. The file
  // must end up closed with its buffer released all the same.
  camera.flash.fail_erase_address = 0x800000;
  EXPECT_EQ(camera.Write(Pattern(64, 3)), GC_ERR_IO);
  EXPECT_EQ(camera.partitions.opened, 0);
  EXPECT_EQ(camera.partitions.access_buffer, nullptr);

  // The same write again, now with the size already in the record: the
  // table still reaches the flash, and the file reads back whole.
  camera.flash.fail_erase_address = UINT64_MAX;
  // Taken after the failed attempt, so the comparison below holds whether or not that attempt was
  // counted.
  const int erases_before = camera.flash.erases[0x800000];
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Write(Pattern(64, 3)), GC_ERR_SUCCESS);
  // The record in memory already says 64, so comparing sizes alone would skip the table. The
  // failed write has to be remembered until a later one succeeds.
  EXPECT_EQ(camera.flash.erases[0x800000], erases_before + 1) << "the table is written again";
  KVPAF_PartitionRecord record{};
  ASSERT_TRUE(camera.RecordInFlash(401, &record));
  EXPECT_EQ(record.saved_data_size, 64u);
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  std::vector<uint8_t> back;
  ASSERT_EQ(camera.Read(&back, 0x100), GC_ERR_SUCCESS);
  EXPECT_EQ(back, Pattern(64, 3));

  // Written once, the table is left alone again by a write of the same size.
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // Other content but the same length: the table holds sizes, not data, so it does not need to be
  // written.
  ASSERT_EQ(camera.Write(Pattern(64, 4)), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.flash.erases[0x800000], erases_before + 1);
}

// A table write that fails after its sector was erased: whichever file is
// written next (even one whose size did not change) puts the whole table
// back, with every file's size.
TEST(FalPartitions, TableLostToAFailedWriteIsWrittenByTheNextClose) {
  FlashCamera camera;
  ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Select(2004), GC_ERR_SUCCESS);  // loads the table
  // Failing the second write call from here lets the data through and hits the table after its
  // sector was erased, leaving no table in the flash but a complete one in memory.
  camera.flash.fail_write_call = camera.flash.write_calls + 2;  // the data, then the table
  {
    KvLogQuietScope quiet;
    EXPECT_NE(camera.Write(Pattern(0x30, 5)), GC_ERR_SUCCESS);
  }
  camera.flash.fail_write_call = 0;
  // Another file, written with the size it already has.
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  // 0x10 is the size 401 already has, so this close has no change of its own to store. The table
  // is written because the earlier attempt is still owed.
  ASSERT_EQ(camera.Write(Pattern(0x10, 6)), GC_ERR_SUCCESS);
  KVPAF_PartitionRecord record{};
  ASSERT_TRUE(camera.RecordInFlash(401, &record));
  EXPECT_EQ(record.saved_data_size, 0x10u);
  // The size of 2004 was known only in memory after the failure. Finding it here, along with the
  // record of 1001 that neither write concerned, shows that the whole table is written and not
  // just the record of the current file.
  ASSERT_TRUE(camera.RecordInFlash(2004, &record));
  EXPECT_EQ(record.saved_data_size, 0x30u);
  ASSERT_TRUE(camera.RecordInFlash(1001, &record));
  EXPECT_EQ(record.base_offset, 0x900000u);
}

TEST(FalPartitions, ExternalTableIsNeverReadNorWritten) {
  FlashCamera camera("");  // blank flash
  FAL_Context* ctx = &camera.partitions;
  KVPAF_PartitionTable* table = ctx->partition_table;
  table->count = 1;
  table->records[0] = {};
  table->records[0].id = 401;
  table->records[0].base_offset = 0x100000;
  table->records[0].maximum_size = 0x10000;
  // Set before the first selection, which would otherwise look for a table in the blank flash.
  // From here on the records filled in by hand are the ones used.
  ctx->partition_table_external = 1;
  ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.Write(Pattern(100, 1)), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.flash.erases.count(0x800000), 0u);
  // 100 bytes were written, yet the record keeps 0: an external table is not updated in memory
  // either.
  EXPECT_EQ(table->records[0].saved_data_size, 0u);
}

// The table has one copy in the flash: a file written again with its saved
// size leaves the table sector alone (a cut there cannot lose the other
// files), and a changed size is written to it.
TEST(FalPartitions, TableIsRewrittenOnlyWhenTheSavedSizeChanges) {
  struct Case {
    size_t length;
    bool table_rewritten;
  };
  // user_id holds 0x10 bytes in the default layout.
  const Case cases[] = {{0x10, false}, {0x20, true}, {0x8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A fresh camera for each case gives it the default 0x10 bytes and a clean erase count, so no
    // case depends on the one before.
    FlashCamera camera;
    ASSERT_EQ(camera.Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
    const std::string table_before = camera.TableText();
    ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
    const std::vector<uint8_t> data = Pattern(c.length, 9);
    ASSERT_EQ(camera.Write(data), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.flash.erases.count(0x800000), c.table_rewritten ? 1u : 0u);
    if (!c.table_rewritten) {
      EXPECT_EQ(camera.TableText(), table_before);
    }
    KVPAF_PartitionRecord record{};
    ASSERT_TRUE(camera.RecordInFlash(401, &record));
    EXPECT_EQ(record.saved_data_size, c.length);
    // The data is there either way.
    ASSERT_EQ(camera.Select(401), GC_ERR_SUCCESS);
    std::vector<uint8_t> back;
    ASSERT_EQ(camera.Read(&back, 0x100), GC_ERR_SUCCESS);
    EXPECT_EQ(back, data);
  }
}

}  // namespace
