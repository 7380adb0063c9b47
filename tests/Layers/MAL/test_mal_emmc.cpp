// The eMMC partition of PCIe cameras through the FPGA's controller
// registers, on the kit's eMMC card model: block commands, word byte order,
// partial accesses, erase passes and what is refused before any command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Layers/MAL/MAL_eMMC.h"
#include "tests/Layers/MAL/mal_fpga_rig.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::Board;
using maltest::EmmcRig;
using maltest::Pattern;

// Words written to the data register while a block write was open.
size_t DataWordsWritten(const std::vector<Board::Write>& log) {
  size_t words = 0;
  // Follows the last control write: a value with 2 in its top four bits opens a block write and
  // any other closes it. So 0x10000000 ends the count, and data register writes made outside a
  // block write are left out.
  bool writing = false;
  for (const Board::Write& w : log) {
    if (w.address == MAL_EMMC_REG_CONTROL) writing = (w.value >> 28) == 2;
    if (w.address == MAL_EMMC_REG_DATA && writing) ++words;
  }
  return words;
}

// The rig has already initialized the controller once. Clearing the log and noting the clock
// afterwards limits the checks to the second call, which must write 0 and then the idle command,
// and take 1 + 2 * 1 = 3 ms.
TEST(MalEmmcInitialize, ResetThenIdleThenWaitsForTheController) {
  EmmcRig rig;
  ASSERT_EQ(rig.init_result(), GC_ERR_SUCCESS);
  rig.board().ClearLog();
  const uint32_t before = rig.clock().Now();
  ASSERT_EQ(rig.h().Initialize(rig.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.board().WritesTo(maltest::kUnit, MAL_EMMC_REG_CONTROL),
            (std::vector<uint32_t>{0, 0x10000000}));
  // 1 ms after the reset, and 1 ms after each of the two reads that are not
  // idle yet.
  EXPECT_EQ(rig.clock().Now() - before, 3u);
}

TEST(MalEmmcFill, AllFiveSlots) {
  // The context starts zeroed, so a slot that the fill leaves out is null and fails its
  // comparison.
  MAL_Context ctx{};
  MAL_eMMC_Fill_Handlers(&ctx);
  EXPECT_EQ(ctx.handlers.Initialize, &MAL_eMMC_Initialize);
  EXPECT_EQ(ctx.handlers.Flash_Write, &MAL_eMMC_Write);
  EXPECT_EQ(ctx.handlers.Flash_Read, &MAL_eMMC_Read);
  EXPECT_EQ(ctx.handlers.Flash_Sector_Erase, &MAL_eMMC_Sector_Erase);
  EXPECT_EQ(ctx.handlers.GetFlashInfo, &MAL_eMMC_GetFlashInfo);
}

// Words carry inverted bytes; written ones the first byte in bits 24-31,
// read ones in bits 0-7.
TEST(MalEmmcWords, BytesAreInvertedWithOppositeOrdersPerDirection) {
  // Checks each direction twice, by the raw register word and by the bytes that arrive. A driver
  // and card model sharing the same wrong order would pass the byte comparison alone.
  EmmcRig rig;
  const std::vector<uint8_t> block = Pattern(512, 4);
  ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), 0x400, block.data(), block.size()), GC_ERR_SUCCESS);
  const std::vector<uint32_t> data = rig.board().WritesTo(maltest::kUnit, MAL_EMMC_REG_DATA);
  // One block of 512 bytes is 128 words, so the register saw the block's data and no other writes.
  ASSERT_EQ(data.size(), 128u);
  // Bytes 01 02 03 04 form 0x01020304 and go out inverted as 0xFEFDFCFB.
  EXPECT_EQ(data[0], ~((uint32_t{block[0]} << 24) | (uint32_t{block[1]} << 16) |
                       (uint32_t{block[2]} << 8) | block[3]));
  EXPECT_EQ(rig.card().Bytes(0x400, 512), block);

  fakehw::EmmcModel::Options options;
  // The board's log holds writes, so the value of a data read has to come from the card's trace.
  options.trace = true;
  EmmcRig reader(0, 0x400000, 0x10000, options);
  reader.card().Put(0x800, block);
  std::vector<uint8_t> out(512);
  ASSERT_EQ(reader.h().Flash_Read(reader.ctx(), 0x800, out.data(), out.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(out, block);
  for (const fakehw::RegisterAccess& a : reader.card().trace()) {
    if (!a.write && a.address == MAL_EMMC_REG_DATA) {
      // The same bytes 01 02 03 04 are read as 0x04030201 inverted, 0xFBFCFDFE. The first data
      // word is enough here, as the whole block was compared above.
      EXPECT_EQ(a.value, ~((uint32_t{block[3]} << 24) | (uint32_t{block[2]} << 16) |
                           (uint32_t{block[1]} << 8) | block[0]));
      break;
    }
  }
  EXPECT_TRUE(reader.card().faults().empty());
}

// Checks the commands behind each access as well as its bytes: a write that covers whole blocks
// goes straight out, while one that starts or ends inside a block first reads the blocks it
// touches, so their other bytes survive.
TEST(MalEmmcAccess, PartialAndWholeBlockAccessesTakeTheirBlocks) {
  // The read and write lists hold the start block of each command, not every block moved: 1 KiB at
  // 0x400 covers blocks 2 and 3 but appears as {2}.
  struct Case {
    const char* name;
    bool write;
    uint64_t address;
    uint64_t length;
    std::vector<uint32_t> reads;   // blocks of the read commands
    std::vector<uint32_t> writes;  // blocks of the write commands
    size_t data_words;             // words written to register 92
  };
  // Blocks are address / 512. 100 bytes at 0x210 end at 0x274, inside block 1, so one block of 128
  // words is written back. 512 bytes at 0x201 reach 0x400, the first byte of block 2, so both
  // blocks are read and 256 words written.
  const Case cases[] = {
      {"100 bytes at 0x210", true, 0x210, 100, {1}, {1}, 128},
      {"512 bytes at 0x200", true, 0x200, 512, {}, {1}, 128},
      {"512 bytes at 0x201", true, 0x201, 512, {1}, {1}, 256},
      {"4 bytes ending at a block end", true, 0x3FC, 4, {1}, {1}, 128},
      {"1 byte read at 0x1FF", false, 0x1FF, 1, {0}, {}, 0},
      {"1 KiB read at 0x400", false, 0x400, 1024, {2}, {}, 0},
      {"3 bytes read across a block end", false, 0x3FF, 3, {1}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The card gathers its command starts and faults over its lifetime, so each case needs a new
    // rig.
    EmmcRig rig;
    const std::vector<uint8_t> before = Pattern(0x1000, 11);
    rig.card().Put(0, before);
    // The model of the card's contents: the old pattern with the written bytes laid over it.
    // Comparing all 0x1000 bytes also catches damage to neighbouring blocks.
    std::vector<uint8_t> expected = before;
    const std::vector<uint8_t> data = Pattern(c.length, 12);
    if (c.write) {
      ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), c.address, data.data(), c.length), GC_ERR_SUCCESS);
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(c.address));
      EXPECT_EQ(rig.card().Bytes(0, 0x1000), expected) << "only the bytes written changed";
    } else {
      std::vector<uint8_t> out(c.length);
      ASSERT_EQ(rig.h().Flash_Read(rig.ctx(), c.address, out.data(), c.length), GC_ERR_SUCCESS);
      EXPECT_EQ(out, std::vector<uint8_t>(before.begin() + static_cast<long>(c.address),
                                          before.begin() + static_cast<long>(c.address + c.length)));
    }
    EXPECT_EQ(rig.card().read_starts(), c.reads);
    EXPECT_EQ(rig.card().write_starts(), c.writes);
    // For reads this expects 0, since no block write is opened.
    EXPECT_EQ(DataWordsWritten(rig.board().write_log()), c.data_words);
    // gtest builds the message only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(rig.card().faults().empty()) << rig.card().faults().front();
  }
}

TEST(MalEmmcAccess, AddressesAreCardAddressesUpToThePartitionEnd) {
  // The partition from 1 MiB over 64 KiB: its last bytes are writable by an
  // unaligned write ending right at the end, the next byte is not.
  EmmcRig rig(0x100000, 0x10000, 0x10000);
  // The partition's base 0x100000 plus its size 0x10000; addresses given to the handlers count
  // from the card's start, not from the partition's.
  const uint64_t end = 0x110000;
  const std::vector<uint8_t> tail = Pattern(100, 5);
  ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), end - 100, tail.data(), tail.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.card().Bytes(end - 100, 100), tail);
  // The write starts at 0x10FF9C, inside the block at 0x10FE00, which is block 0x87F. Rounding one
  // block too far would reach past the partition and be refused.
  EXPECT_EQ(rig.card().write_starts(), (std::vector<uint32_t>{(end - 512) / 512}))
      << "the span is rounded up to the last block, not one block past it";
  std::vector<uint8_t> out(100);
  ASSERT_EQ(rig.h().Flash_Read(rig.ctx(), end - 100, out.data(), out.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(out, tail);
  EXPECT_TRUE(rig.card().faults().empty());
}

// Each row breaks one rule and must give its exact code and log line without a register access.
// The block functions are called directly for the alignment rows, because the general write and
// read accept unaligned spans.
TEST(MalEmmcRanges, AccessesBeyondThePartitionAreRefusedBeforeAnyCommand) {
  struct Case {
    const char* name;
    char op;  // 'b' block write, 'w' write, 'r' read, 'e' erase, 'R' block read
    uint64_t address;
    uint64_t length;
    int32_t code;
    const char* line;
  };
  const uint64_t end = 0x110000;
  // The limits are tight: end - 99 plus 100 bytes is one byte too many, and an erase at 0x108000
  // would run to 0x118000 with 64 KiB sectors. The 4 GiB rows also overrun the partition yet
  // expect GC_ERR_INVALID_VALUE, so the length limit has to be tested before the range.
  const Case cases[] = {
      {"block write ending past the end", 'b', end - 512, 1024, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Write Error: attempt to write outside of flash addr:x10fe00"},
      {"write ending one byte past the end", 'w', end - 99, 100, GC_ERR_INVALID_PARAMETER,
       "attempt to write outside of flash"},
      {"block write off a block", 'b', 0x100010, 512, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Write Error: attempt to write to non-aligned address:x100010"},
      {"block write of a partial block", 'b', 0x100000, 500, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Write Error: attempt to write to non-aligned length:x1f4"},
      {"read past the end", 'r', end - 512, 1024, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Read Error: attempt to read from outside of flash addr:x10fe00"},
      {"block read off a block", 'R', 0x100004, 512, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Read Error: attempt to read from non-aligned address:x100004"},
      {"erase at the end", 'e', end, 0, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Sector_Erase Error: attempt to erase outside of flash addr:110000"},
      {"erase whose sector runs past the end", 'e', end - 0x8000, 0, GC_ERR_INVALID_PARAMETER,
       "MAL_eMMC_Sector_Erase Error: attempt to erase outside of flash addr:108000"},
      {"partial write above 4 GiB", 'w', 0x100001, 0x100000000ull, GC_ERR_INVALID_VALUE,
       "MAL_eMMC_Write Error: write length above 4GiB is not supported on 32bit systems"},
      {"partial read above 4 GiB", 'r', 0x100001, 0x100000000ull, GC_ERR_INVALID_VALUE,
       "MAL_eMMC_Read Error: write length above 4GiB is not supported on 32bit systems"},
  };
  // Far smaller than the 4 GiB that some rows claim, so those calls must be refused before they
  // touch the data.
  std::vector<uint8_t> buffer(0x1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmmcRig rig(0x100000, 0x10000, 0x10000);
    // Set-up accesses the registers too, so the check compares with this count rather than with
    // zero.
    const uint64_t before = rig.card().accesses();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      switch (c.op) {
        case 'b': r = MAL_eMMC_Write_Blocks(rig.ctx(), c.address, buffer.data(), c.length); break;
        case 'R': r = MAL_eMMC_Read_Blocks(rig.ctx(), c.address, buffer.data(), c.length); break;
        case 'w': r = rig.h().Flash_Write(rig.ctx(), c.address, buffer.data(), c.length); break;
        case 'r': r = rig.h().Flash_Read(rig.ctx(), c.address, buffer.data(), c.length); break;
        default: r = rig.h().Flash_Sector_Erase(rig.ctx(), c.address);
      }
    });
    EXPECT_EQ(r, c.code);
    // A row may give just part of the line; any text around it is accepted.
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(rig.card().accesses(), before) << "no register was touched";
  }
}

// One pass takes up to 1024 blocks of 512 bytes, so larger sectors need several. The test checks
// the passes, the erased range, the block behind it and the exact sequence of register writes.
TEST(MalEmmcErase, SectorsGoInPassesOfAtMost512KiB) {
  // A pass is a pair of start block and end block, the end not included: {0x180, 0x200} is 128
  // blocks, or 64 KiB.
  struct Case {
    const char* name;
    uint64_t sector;
    uint64_t address;
    std::vector<fakehw::EmmcModel::Erase> passes;
  };
  // 768 KiB is 0x600 blocks: the first pass takes 0x400 and the second the 0x200 left, ending at
  // the sector's end rather than after a full pass.
  const Case cases[] = {
      {"1 MiB: two passes of 1024 blocks", 0x100000, 0x200000, {{0x1000, 0x1400}, {0x1400, 0x1800}}},
      {"64 KiB: one pass", 0x10000, 0x30000, {{0x180, 0x200}}},
      {"768 KiB: a full pass and a half", 0xC0000, 0x0, {{0, 0x400}, {0x400, 0x600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmmcRig rig(0, 0x800000, c.sector);
    // The pattern covers one block more than the sector, so an end block taken as included would
    // erase that block and show.
    rig.card().Put(c.address, Pattern(c.sector + 512, 2));
    ASSERT_EQ(rig.h().Flash_Sector_Erase(rig.ctx(), c.address), GC_ERR_SUCCESS);
    EXPECT_EQ(rig.card().erases(), c.passes);
    EXPECT_EQ(rig.card().Bytes(c.address, c.sector), std::vector<uint8_t>(c.sector, 0xFF));
    EXPECT_NE(rig.card().Bytes(c.address + c.sector, 512), std::vector<uint8_t>(512, 0xFF))
        << "the block after the sector stays";
    // Each pass: argument, command 35, argument, command 36, 0, command 38.
    std::vector<uint32_t> expected;
    // Arguments come before their commands, and the end block is sent as it stands in the pass,
    // one past the last block erased.
    for (const auto& pass : c.passes) {
      for (uint32_t w : {pass.start_block, MAL_EMMC_CMD_ERASE_GROUP_START, pass.end_block,
                         MAL_EMMC_CMD_ERASE_GROUP_END, 0u, MAL_EMMC_CMD_ERASE}) {
        expected.push_back(w);
      }
    }
    std::vector<uint32_t> written;
    // Values are gathered from every register in order, so an extra, missing or swapped write
    // makes the lists differ.
    for (const Board::Write& w : rig.board().write_log()) written.push_back(w.value);
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(rig.card().faults().empty());
  }
}

// The calls bypass the handler table, so the functions' own checks of context, data and DAL
// context are what is tested; the access count shows that the refused calls left the card alone.
TEST(MalEmmcContext, MissingContextOrDataIsRefused) {
  EmmcRig rig;
  const uint64_t before = rig.card().accesses();
  uint8_t byte = 0;
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(MAL_eMMC_Write(nullptr, 0, &byte, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_eMMC_Write(rig.ctx(), 0, nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_eMMC_Read(rig.ctx(), 0, nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_eMMC_Sector_Erase(nullptr, 0), GC_ERR_INVALID_PARAMETER);
    // A copy is detached, so the rig's own context keeps its DAL_context.
    MAL_Context detached = *rig.ctx();
    detached.DAL_context = nullptr;
    EXPECT_EQ(MAL_eMMC_Initialize(&detached), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_eMMC_GetFlashInfo(&detached, nullptr), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/MAL/MAL_eMMC MAL_eMMC_Write"),
            std::string::npos);
  EXPECT_NE(log.find("kvFGenTL Fatal error: data is zero in:../Layers/MAL/MAL_eMMC"),
            std::string::npos);
  EXPECT_NE(log.find("ctx->DAL_context is zero in:../Layers/MAL/MAL_eMMC MAL_eMMC_Initialize"),
            std::string::npos);
  EXPECT_EQ(rig.card().accesses(), before);
}

// Each run of data words between two other accesses follows a status read
// and fills the FIFO's room (500 less the count) or sends the words left.
TEST(MalEmmcCost, BlockWritesSendBatchesOfUpTo500WordsWithoutStatusReadsInside) {
  fakehw::EmmcModel::Options options;
  options.trace = true;
  options.write_drain_per_read = 320;
  EmmcRig rig(0, 0x400000, 0x10000, options);
  // 64 blocks are 8192 words; at no more than 500 words a batch that takes at least 17 batches.
  const std::vector<uint8_t> data = Pattern(64 * 512, 8);
  ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), 0x8000, data.data(), data.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.card().Bytes(0x8000, data.size()), data);
  // 0x8000 / 512 is 0x40: a single write command covers all 64 blocks, however many batches
  // follow.
  EXPECT_EQ(rig.card().write_starts(), (std::vector<uint32_t>{0x40}));

  const std::vector<fakehw::RegisterAccess> trace = rig.card().trace();
  size_t left = data.size() / 4;
  size_t batches = 0;
  // The loop has no step of its own: other accesses advance it by one, and a batch advances it
  // past its whole run of data words.
  for (size_t i = 0; i < trace.size();) {
    if (!(trace[i].write && trace[i].address == MAL_EMMC_REG_DATA)) {
      ++i;
      continue;
    }
    // A batch at index 0 would have no access before it, and i - 1 would wrap.
    ASSERT_GT(i, 0u);
    const fakehw::RegisterAccess& before = trace[i - 1];
    ASSERT_TRUE(!before.write && before.address == MAL_EMMC_REG_CONTROL)
        << "batch " << batches << " does not follow a status read";
    const uint32_t count = before.value & MAL_EMMC_STATUS_COUNT_MASK;
    size_t run = 0;
    while (i < trace.size() && trace[i].write && trace[i].address == MAL_EMMC_REG_DATA) {
      ++run;
      ++i;
    }
    ASSERT_LE(run, MAL_EMMC_WRITE_FIFO_WORDS);
    // With a count of 180 in the status, the batch must be 320 words, or all that are left if
    // fewer. Both a batch that overfills the FIFO and one that leaves room unused fail here.
    ASSERT_EQ(run, std::min<size_t>(MAL_EMMC_WRITE_FIFO_WORDS - count, left)) << batches;
    left -= run;
    ++batches;
  }
  // Reaching exactly zero shows that the batches together carried each word once, with none sent
  // twice or left over.
  EXPECT_EQ(left, 0u);
  EXPECT_GT(batches, 1u);
  EXPECT_TRUE(rig.card().faults().empty());
}

}  // namespace
