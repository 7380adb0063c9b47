// The firmware flash of PCIe cameras through the FPGA's SPI registers, on
// the kit's SPI NOR board: what the back end writes to the registers, what
// lands in the cells and what it refuses before touching the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Layers/MAL/MAL_ZI.h"
#include "tests/Layers/MAL/mal_fpga_rig.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::Board;
using maltest::Pattern;
using maltest::ZiRig;

// The board's write log read back as the FPGA operations it commands.
struct ZiWrites {
  // One bulk program: the command word that opened it, the count word written to register 95 and
  // the data bytes that followed. The bytes are counted from the log and not taken from the count
  // word, so a test can hold one against the other.
  struct Bulk {
    uint32_t start_word;
    uint32_t count_word;
    size_t bytes = 0;
  };
  std::vector<uint32_t> program_words;  // command words 0x02...
  std::vector<uint32_t> program_data;   // the word in register 32 for each
  std::vector<uint32_t> high_bytes;     // register 95 writes below 256
  std::vector<uint32_t> erase_words;
  std::vector<Bulk> bulks;
  std::vector<uint8_t> bulk_bytes;
};

// Walks the log once as a small state machine, because the meaning of a write depends on what came
// before it. A data write is a whole word for a one-word program, or a single byte once a bulk has
// been opened. A bulk opens with a start command followed by a count in register 95, and the next
// command of any kind closes it.
ZiWrites Summarise(const std::vector<Board::Write>& log) {
  ZiWrites s;
  uint32_t data = 0;
  bool in_bulk = false;
  bool have_start = false;
  uint32_t start = 0;
  for (const Board::Write& w : log) {
    if (w.address == MAL_ZI_REG_DATA) {
      if (in_bulk) {
        ++s.bulks.back().bytes;
        s.bulk_bytes.push_back(static_cast<uint8_t>(w.value));
      } else {
        data = w.value;
      }
    } else if (w.address == MAL_ZI_REG_BULK) {
      // Register 95 takes both the high address byte and the bulk count. A bulk is at least one
      // page, so its count is 256 or more and the two cannot be confused.
      if (w.value < 256) {
        s.high_bytes.push_back(w.value);
      } else if (have_start) {
        s.bulks.push_back({start, w.value});
        in_bulk = true;
      }
    } else if (w.address == MAL_ZI_REG_COMMAND) {
      in_bulk = false;
      have_start = false;
      const uint32_t op = w.value >> 24;
      if (op == 0x02) {
        // Pushed together with the data word last written, so the same index in both lists
        // describes one program.
        s.program_words.push_back(w.value);
        s.program_data.push_back(data);
      } else if (op == 0xD8) {
        s.erase_words.push_back(w.value);
      } else if (op != 0x03) {
        // Whatever is not a program, an erase or a read counts as a bulk start. The opcode cannot
        // be matched as 0x05, because the full address is added to it: at 0x1000000 the word
        // becomes 0x06000000.
        start = w.value;
        have_start = true;
      }
    }
  }
  return s;
}

// Builds a register word with the first byte on top, so 1, 2, 3, 4 give 0x01020304. The caller
// must make sure that four bytes exist from at onwards; a padded last word cannot be checked with
// it.
uint32_t Word(const std::vector<uint8_t>& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
         d[at + 3];
}

// ---- initialisation ----

TEST(MalZiInitialize, CapabilityBitsOfRegister95SetBulkAndHighAddressing) {
  struct Case {
    uint32_t reg95;
    uint32_t caps;
  };
  // Either of the two top bits is enough for the capabilities. 0x3FFFFFFF has every bit below them
  // set and still gives none, so the other bits must not matter.
  for (const Case& c : {Case{0x40000000u, 5}, Case{0x80000000u, 5}, Case{0xC0000123u, 5},
                        Case{0x3FFFFFFFu, 0}, Case{0, 0}}) {
    maltest::BoardCamera camera;
    // Has to be set before Initialize, which reads the register once to fill flash_caps.
    camera.board().Set(maltest::kUnit, MAL_ZI_REG_BULK, c.reg95);
    MAL_Context ctx{};
    ctx.DAL_context = camera.dal();
    MAL_ZI_Fill_Handlers(&ctx);
    ctx.memory_info = {0x800000, 0x10000, 0x1000000, 0x10000};
    EXPECT_EQ(ctx.handlers.Initialize(&ctx), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx.flash_caps, c.caps) << std::hex << c.reg95;
  }
}

TEST(MalZiInitialize, RefusesFlashAbove2GiBAndPassesARegisterFailureOn) {
  maltest::BoardCamera camera;
  MAL_Context ctx{};
  ctx.DAL_context = camera.dal();
  MAL_ZI_Fill_Handlers(&ctx);
  ctx.memory_info.flash_size_bytes = 0x80000000ull;
  EXPECT_EQ(MAL_Initialize(&ctx), GC_ERR_SUCCESS) << "2 GiB itself is served";
  // One byte above the limit. The value stays in place for the register failure below, where
  // GC_ERR_IO comes back instead of the size error: the capability read comes before the size
  // check.
  ctx.memory_info.flash_size_bytes = 0x80000001ull;
  std::string log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(MAL_Initialize(&ctx), GC_ERR_INVALID_VALUE); });
  EXPECT_NE(log.find("MAL_ZI_Initialize Error: Memory size not supported. Too big."),
            std::string::npos);

  camera.board().FailNext(maltest::kUnit, MAL_ZI_REG_BULK, Board::Access::kRead);
  log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(MAL_Initialize(&ctx), GC_ERR_IO); });
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/MAL/MAL_ZI MAL_Initialize"),
            std::string::npos);
}

TEST(MalZiFill, AllFiveSlotsAndTheGeometry) {
  MAL_Context ctx{};
  MAL_ZI_Fill_Handlers(&ctx);
  EXPECT_EQ(ctx.handlers.Initialize, &MAL_Initialize);
  EXPECT_EQ(ctx.handlers.Flash_Write, &MAL_Flash_Write);
  EXPECT_EQ(ctx.handlers.Flash_Read, &MAL_Flash_Read);
  EXPECT_EQ(ctx.handlers.Flash_Sector_Erase, &MAL_Flash_Sector_Erase);
  EXPECT_EQ(ctx.handlers.GetFlashInfo, &MAL_GetFlashInfo);
  // Four different values, so a field copied from the wrong place would show up in
  // sector_size_bytes.
  ctx.memory_info = {1, 2, 3, 4};
  MAL_MemoryInfo info{};
  EXPECT_EQ(ctx.handlers.GetFlashInfo(&ctx, &info), GC_ERR_SUCCESS);
  EXPECT_EQ(info.sector_size_bytes, 4u);
  EXPECT_EQ(ctx.handlers.GetFlashInfo(&ctx, nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- writes: how a range is cut into head words, pages and tail words ----

TEST(MalZiWrite, RangesSplitIntoHeadWordsOneBulkAndTailWords) {
  struct Case {
    const char* name;
    uint32_t flash_model;
    bool fifo;  // the FPGA reports its capability bits
    uint32_t address;
    uint32_t count;
    size_t head_words;
    size_t tail_words;
    uint32_t bulk_start;  // 0: no bulk program
    uint32_t bulk_count_word;
  };
  // For 600 bytes at 0x10 the head runs to 0x100, which is 240 bytes or 60 words; one page goes as
  // a bulk and the remaining 104 bytes are 26 words. With 300 bytes only 60 are left after the
  // head, so there is no bulk and they become 15 tail words. Without the FIFO all 600 bytes count
  // as 150 tail words. In the last row 0x1FF bytes are one page and 255 bytes, which need 64 words
  // with the last one padded.
  const Case cases[] = {
      {"600 at 0x10", 1, true, 0x10, 600, 60, 26, 0x05000100, 0x100},
      {"300 at 0x10", 1, true, 0x10, 300, 60, 15, 0, 0},
      {"6 bytes", 1, true, 0x40, 6, 0, 2, 0, 0},
      {"one page", 1, true, 0x100, 256, 0, 0, 0x05000100, 0x100},
      {"600 at 0x10 without the FIFO", 1, false, 0x10, 600, 0, 150, 0, 0},
      {"two pages above 16 MiB", 2, true, 0x1000000, 512, 0, 0, 0x06000000, 0x201},
      {"a page and a tail above 16 MiB", 2, true, 0x1FFFE00, 0x1FF, 0, 64, 0x06FFFE00, 0x101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehw::SpiNorBoard::Options options;
    options.capability = c.fifo;
    options.spi_busy_reads = 1;
    ZiRig rig(c.flash_model, options);
    ASSERT_EQ(rig.init_result(), GC_ERR_SUCCESS);
    const std::vector<uint8_t> data = Pattern(c.count, c.address);
    ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), c.address, data.data(), data.size()), GC_ERR_SUCCESS);

    const ZiWrites s = Summarise(rig.board().write_log());
    // Stops the test on a mismatch, because the loop below indexes both lists by head word.
    ASSERT_EQ(s.program_words.size(), c.head_words + c.tail_words);
    // Head words from the start address, each word in the byte order of the
    // register: first byte in bits 24-31.
    for (size_t i = 0; i < c.head_words; ++i) {
      // The command has room for 24 address bits only, hence the mask.
      EXPECT_EQ(s.program_words[i], 0x02000000u + ((c.address + 4 * i) & 0xFFFFFF));
      EXPECT_EQ(s.program_data[i], Word(data, 4 * i));
    }
    if (c.bulk_start == 0) {
      EXPECT_TRUE(s.bulks.empty());
    } else {
      ASSERT_EQ(s.bulks.size(), 1u);
      EXPECT_EQ(s.bulks[0].start_word, c.bulk_start) << "the full address is added";
      // Above 16 MiB the low byte of the count word carries the high address byte: 512 bytes at
      // 0x1000000 give 0x200 + 1 = 0x201. Whole pages leave that byte free.
      EXPECT_EQ(s.bulks[0].count_word, c.bulk_count_word);
      EXPECT_EQ(s.bulks[0].bytes, c.bulk_count_word & 0xFFFFFF00u);
    }
    // Also covers the tail words, whose addresses and data are not compared one by one above.
    EXPECT_EQ(rig.flash().Bytes(c.address, c.count), data);
    EXPECT_TRUE(rig.fpga().faults().empty()) << rig.fpga().faults().front();
  }
}

TEST(MalZiWrite, LastWordIsPaddedWith0xFF) {
  ZiRig rig;
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), 0x40, data.data(), data.size()), GC_ERR_SUCCESS);
  const ZiWrites s = Summarise(rig.board().write_log());
  ASSERT_EQ(s.program_words.size(), 2u);
  EXPECT_EQ(s.program_data[0], 0x01020304u);
  // Programming NOR flash can only clear bits, so 0xFF is the filler that changes nothing.
  EXPECT_EQ(s.program_data[1], 0x0506FFFFu);
  EXPECT_EQ(s.program_words[1], 0x02000044u);
  // The padding leaves the cells it lands on as they were.
  EXPECT_EQ(rig.flash().Bytes(0x40, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xFF, 0xFF}));
}

TEST(MalZiWrite, BulkNeedsWholePagesOnAPageBoundary) {
  ZiRig rig;
  const std::vector<uint8_t> page = Pattern(256, 7);
  EXPECT_EQ(MAL_Flash_WriteBulk(rig.ctx(), 0x100, page.data(), 256), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.flash().Bytes(0x100, 256), page);
  // Drops the writes of the successful program, so that the empty log at the end speaks for the
  // two refused calls alone.
  rig.board().ClearLog();
  std::string log = kvtest::LoggedAt(4, [&] {
    // Here the start is off the page boundary by 128 bytes; in the next call the start is right
    // but the size is half a page.
    EXPECT_EQ(MAL_Flash_WriteBulk(rig.ctx(), 0x180, page.data(), 256), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_Flash_WriteBulk(rig.ctx(), 0x200, page.data(), 128), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("MAL_Flash_WriteBulk Error: address/size not alligned to FLPAGE_BYTES "
                     "addr:x180 size:x100"),
            std::string::npos)
      << log;
  EXPECT_TRUE(rig.board().write_log().empty());
}

// ---- reads ----

TEST(MalZiRead, WordsAreTakenApartFirstByteFromBits24To31) {
  ZiRig rig;
  const std::vector<uint8_t> cells = Pattern(64, 3);
  rig.flash().Put(0x1000, cells.data(), cells.size());
  // The counts cover less than a word, whole words, and words with one or three bytes left over.
  // The start at 0x1003 is odd on purpose: the commands go out from that address without rounding
  // it down.
  for (uint32_t count : {1u, 3u, 4u, 5u, 7u, 8u, 13u}) {
    // One extra byte with a marker value shows whether the last, partly used word spills over the
    // end of the caller's buffer.
    std::vector<uint8_t> out(count + 1, 0xEE);
    ASSERT_EQ(rig.h().Flash_Read(rig.ctx(), 0x1003, out.data(), count), GC_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + count),
              std::vector<uint8_t>(cells.begin() + 3, cells.begin() + 3 + count))
        << count;
    EXPECT_EQ(out[count], 0xEE) << "nothing written past the count";
  }
  // 13 bytes: three whole words and one more word for the last byte.
  rig.board().ClearLog();
  std::vector<uint8_t> out(13);
  ASSERT_EQ(rig.h().Flash_Read(rig.ctx(), 0x1003, out.data(), out.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.board().WritesTo(maltest::kUnit, MAL_ZI_REG_COMMAND),
            (std::vector<uint32_t>{0x03001003, 0x03001007, 0x0300100B, 0x0300100F}));
}

// ---- refusals before the first register access ----

TEST(MalZiRanges, OutOfFlashOrAbove16MiBIsRefusedBeforeAnyAccess) {
  struct Case {
    const char* name;
    uint32_t flash_model;
    bool high_addressing;
    char op;  // 'w' write, 'r' read, 'e' erase, 'b' bulk
    uint64_t address;
    uint64_t count;
    const char* line;
  };
  // The wrapping rows use 0x100 + 0xFFFFFF00 = 0x100000000, which is 0 in 32 bits and would pass a
  // range check made on a 32-bit end. The word operations report the first address outside the
  // flash, so a write of 8 at 0xFFFFFC names 0x1000000; the bulk program reports its own start and
  // size.
  const Case cases[] = {
      {"write at the flash size", 1, true, 'w', 0x1000000, 4,
       "MAL_Flash_Write32 Error: attempt to write outside of flash addr:x1000000"},
      {"write running past the end", 1, true, 'w', 0xFFFFFC, 8,
       "MAL_Flash_Write32 Error: attempt to write outside of flash addr:x1000000"},
      {"write whose 32-bit end wraps", 1, true, 'w', 0x100, 0xFFFFFF00ull,
       "MAL_Flash_Write32 Error: attempt to write outside of flash addr:x1000000"},
      {"read whose 32-bit end wraps", 1, true, 'r', 0x100, 0xFFFFFF00ull,
       "MAL_Flash_Read32 Error: attempt to read outside of flash addr:x1000000"},
      {"bulk whose 32-bit end wraps", 1, true, 'b', 0x100, 0xFFFFFF00ull,
       "MAL_Flash_WriteBulk Error: attempt to write outside of flash addr:x100 size:xffffff00"},
      {"read at the flash size", 2, true, 'r', 0x2000000, 1,
       "MAL_Flash_Read32 Error: attempt to read outside of flash addr:x2000000"},
      {"read running past the end", 2, true, 'r', 0x1FFFFFE, 4, "attempt to read outside of flash"},
      {"erase at the flash size", 1, true, 'e', 0x1000000, 0,
       "MAL_Flash_Sector_Erase Error: attempt to erase outside of flash addr:x1000000"},
      {"erase above 16 MiB without high addressing", 2, false, 'e', 0x1000000, 0,
       "MAL_Flash_Sector_Erase Error: erase above 16M is not supported by current firmware. "
       "addr:16777216"},
      {"write crossing 16 MiB without high addressing", 2, false, 'w', 0xFFFFFC, 8,
       "MAL_Flash_Write Error: write above 16M is not supported by current firmware. "
       "addr:16777216"},
      {"read above 16 MiB without high addressing", 2, false, 'r', 0x1000010, 4,
       "MAL_Flash_Read Error: read above 16M is not supported by current firmware. "
       "addr:16777232"},
  };
  // Much smaller than the largest counts in the table. That works because those calls are refused
  // before any byte of the buffer is used.
  std::vector<uint8_t> buffer(0x1000);
  // Refused calls leave their rig as it was: the cases of one flash model and
  // addressing share a rig, and each checks what it alone touched.
  std::map<std::pair<uint32_t, bool>, std::unique_ptr<ZiRig>> rigs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looking up a new key leaves a null pointer in the map, which is the sign that the rig still
    // has to be built.
    std::unique_ptr<ZiRig>& shared = rigs[{c.flash_model, c.high_addressing}];
    if (shared == nullptr) {
      fakehw::SpiNorBoard::Options options;
      options.capability = c.high_addressing;
      shared = std::make_unique<ZiRig>(c.flash_model, options);
    }
    ZiRig& rig = *shared;
    // The rig is shared and its set-up has already used registers, so each case compares with the
    // counts taken just before its own call.
    const uint64_t before = rig.fpga().accesses();
    const size_t writes_before = rig.board().write_log().size();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      switch (c.op) {
        case 'w': r = rig.h().Flash_Write(rig.ctx(), c.address, buffer.data(), c.count); break;
        case 'r': r = rig.h().Flash_Read(rig.ctx(), c.address, buffer.data(), c.count); break;
        case 'e': r = rig.h().Flash_Sector_Erase(rig.ctx(), c.address); break;
        default:
          // The bulk program is not in the handler table and takes 32-bit arguments; the values in
          // its row fit without loss.
          r = MAL_Flash_WriteBulk(rig.ctx(), static_cast<uint32_t>(c.address), buffer.data(),
                                  static_cast<uint32_t>(c.count));
      }
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.op == 'e' && !c.high_addressing) {
      // The erase reads the SPI engine's busy bit before its 16 MiB check.
      EXPECT_LE(rig.fpga().accesses(), before + 1);
    } else {
      EXPECT_EQ(rig.fpga().accesses(), before) << "no register was touched";
    }
    EXPECT_EQ(rig.board().write_log().size(), writes_before) << "no register was written";
  }
}

// ---- high address byte ----

TEST(MalZiHighAddressing, HighByteGoesToRegister95BeforeEachOneWordCommand) {
  ZiRig rig(2);  // 32 MiB, the FPGA takes the high byte
  ASSERT_EQ(rig.ctx()->flash_caps, 5u);
  const std::vector<uint8_t> word = {0xA1, 0xB2, 0xC3, 0xD4};
  // 0x1010000 lies in the 64 KiB sector right after the one to be erased, so it must survive the
  // erase and can be read back afterwards.
  rig.flash().Put(0x1010000, word.data(), word.size());

  ASSERT_EQ(rig.h().Flash_Sector_Erase(rig.ctx(), 0x1000000), GC_ERR_SUCCESS);
  const std::vector<Board::Write> log = rig.board().write_log();
  ASSERT_GE(log.size(), 2u);
  // The order matters: the command word holds only the low 24 bits, which are 0 for 0x1000000. If
  // the high byte 1 were not in register 95 first, the erase would hit sector 0.
  EXPECT_EQ(log[0].address, MAL_ZI_REG_BULK);
  EXPECT_EQ(log[0].value, 1u);
  EXPECT_EQ(log[1].address, MAL_ZI_REG_COMMAND);
  EXPECT_EQ(log[1].value, 0xD8000000u);
  // Sectors are numbered from the start of the flash: 0x1000000 / 0x10000 = 256.
  EXPECT_EQ(rig.flash().erase_count(256), 1u) << "the sector at 16 MiB, not the one at 0";
  EXPECT_EQ(rig.flash().erase_count(0), 0u);
  EXPECT_EQ(rig.flash().At(0x1010000), 0xA1) << "another sector";

  std::vector<uint8_t> out(4);
  ASSERT_EQ(rig.h().Flash_Read(rig.ctx(), 0x1010000, out.data(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(out, word);
  ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), 0x1000004, word.data(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.flash().Bytes(0x1000004, 4), word);
  // Address 0x4 is where the word would land if the high byte were lost.
  EXPECT_EQ(rig.flash().Bytes(0x4, 4), std::vector<uint8_t>(4, 0xFF)) << "not wrapped to 0";
  EXPECT_TRUE(rig.fpga().faults().empty());
}

TEST(MalZiErase, SectorHoldingTheAddressIsErasedWithThe256KiBSectorsOfModel3) {
  ZiRig rig(3);
  const std::vector<uint8_t> data = Pattern(16, 1);
  rig.flash().Put(0x40000, data.data(), data.size());
  rig.flash().Put(0x80000, data.data(), data.size());
  // 0x7FFFF is the last byte of the sector that starts at 0x40000. The erase command carries this
  // address unrounded, as the last check shows, and the flash itself picks the sector, so the data
  // at 0x80000 must stay.
  ASSERT_EQ(rig.h().Flash_Sector_Erase(rig.ctx(), 0x7FFFF), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.flash().Bytes(0x40000, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(rig.flash().Bytes(0x80000, 16), data);
  EXPECT_EQ(rig.board().WritesTo(maltest::kUnit, MAL_ZI_REG_COMMAND).front(), 0xD807FFFFu);
}

// ---- missing camera ----

TEST(MalZiContext, MissingCameraFailsTheWordOperationsWithoutAccess) {
  MAL_Context ctx{};
  MAL_ZI_Fill_Handlers(&ctx);
  // Gives the flash a size, so that the ranges are valid and the missing camera is what makes the
  // calls fail.
  ctx.memory_info = {0, 0, 0x1000000, 0x10000};
  uint8_t bytes[8] = {};
  std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(MAL_Flash_Write(&ctx, 0, bytes, 8), GC_ERR_ERROR);
    EXPECT_EQ(MAL_Flash_Read(&ctx, 0, bytes, 8), GC_ERR_ERROR);
    // Erase and Initialize answer with a different code than the word operations, for a missing
    // camera as well as for a null context in the erase below.
    EXPECT_EQ(MAL_Flash_Sector_Erase(&ctx, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_Initialize(&ctx), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MAL_Flash_Write(nullptr, 0, bytes, 8), GC_ERR_ERROR);
    EXPECT_EQ(MAL_Flash_Sector_Erase(nullptr, 0), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx->DAL_context is zero in:../Layers/MAL/MAL_ZI"),
            std::string::npos);
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/MAL/MAL_ZI"),
            std::string::npos);
}

// ---- cost ----

// Each run of data bytes between two other accesses: the level read from
// register 95 right before it must leave room for exactly that many bytes
// (or the bytes left), so no status read falls inside a batch and no batch
// stops short.
TEST(MalZiCost, AlignedMegabyteIsOneBulkWhoseBatchesFillTheFifo) {
  fakehw::SpiNorBoard::Options options;
  options.trace = true;
  // 700 is not a multiple of a page, so the free room changes in uneven steps and the writer has
  // to size each batch by the level it has just read.
  options.fifo_drain_per_read = 700;
  ZiRig rig(1, options);
  const std::vector<uint8_t> data = Pattern(0x100000, 9);
  ASSERT_EQ(rig.h().Flash_Write(rig.ctx(), 0x200000, data.data(), data.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.flash().Bytes(0x200000, data.size()), data);

  const ZiWrites s = Summarise(rig.board().write_log());
  ASSERT_EQ(s.bulks.size(), 1u);
  EXPECT_EQ(s.bulks[0].start_word, 0x05200000u);
  EXPECT_EQ(s.bulks[0].count_word, 0x100000u);
  EXPECT_TRUE(s.program_words.empty());
  EXPECT_EQ(rig.fpga().bulk_programs(), 1);

  // The write log holds writes only; the full trace is needed to see the level reads between the
  // batches.
  const std::vector<fakehw::RegisterAccess> trace = rig.fpga().trace();
  size_t left = data.size();
  size_t batches = 0;
  // The header does not advance i: other accesses are skipped one at a time, and the inner loop
  // moves over a whole run of data bytes.
  for (size_t i = 0; i < trace.size();) {
    if (!(trace[i].write && trace[i].address == MAL_ZI_REG_DATA)) {
      ++i;
      continue;
    }
    ASSERT_GT(i, 0u);
    const fakehw::RegisterAccess& before = trace[i - 1];
    ASSERT_TRUE(!before.write && before.address == MAL_ZI_REG_BULK)
        << "batch " << batches << " does not follow a level read";
    // Register 95 also reports the capability bits in its top bits, so the level has to be masked
    // out.
    const uint32_t level = before.value & MAL_ZI_FIFO_LEVEL_MASK;
    size_t run = 0;
    while (i < trace.size() && trace[i].write && trace[i].address == MAL_ZI_REG_DATA) {
      ++run;
      ++i;
    }
    // Checked first because the subtraction in the next line is unsigned and would wrap for a
    // level above the FIFO size.
    ASSERT_LE(level, MAL_ZI_FIFO_BYTES);
    ASSERT_EQ(run, std::min<size_t>(MAL_ZI_FIFO_BYTES - level, left)) << "batch " << batches;
    left -= run;
    ++batches;
  }
  EXPECT_EQ(left, 0u);
  // Batches that each filled an empty FIFO would number exactly the size divided by the FIFO size.
  // More than that shows that the writer topped up a FIFO that was still partly full.
  EXPECT_GT(batches, data.size() / MAL_ZI_FIFO_BYTES);
  EXPECT_TRUE(rig.fpga().faults().empty());
}

}  // namespace
