// A camera that goes away (board removed) or a register that starts failing
// in the middle of a flash or eMMC write: at each point of a table, the write
// or the file's close answers an error, never success, and a cut before the
// partition table is rewritten leaves the table's old saved size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/MAL/mal_kit_camera.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::RegisterAccess;
using fakehw::RegisterCut;
using maltest::KitCamera;
using maltest::kTableAddress;
using kvtest::Pattern;

// The id under which the test's layout declares its partition, WriteFile selects it and
// SavedSizeInCells looks it up again, so the three stay in step through this one constant.
constexpr uint32_t kFile = 101;

// The access (0-based in the trace) that a point names, or -1.
using Finder = std::function<long(const std::vector<RegisterAccess>&)>;

// Scans forward from `from` and returns the index of the first write to `reg` whose value `match`
// accepts, or -1. Finders chain these searches, each starting where the previous one ended.
long FirstWrite(const std::vector<RegisterAccess>& t, uint32_t reg,
                const std::function<bool(uint32_t)>& match, long from = 0) {
  // A `from` of -1, the result of a failed search, becomes the largest size_t here, so the loop
  // does not run and the miss is passed on as -1.
  for (size_t i = static_cast<size_t>(from); i < t.size(); ++i) {
    if (t[i].write && t[i].address == reg && match(t[i].value)) return static_cast<long>(i);
  }
  return -1;
}

// Same scan for reads, without a test on the value. A negative `from` again gives -1.
long FirstRead(const std::vector<RegisterAccess>& t, uint32_t reg, long from) {
  for (size_t i = static_cast<size_t>(from); i < t.size(); ++i) {
    if (!t[i].write && t[i].address == reg) return static_cast<long>(i);
  }
  return -1;
}

// The end of the first bulk program's data bytes (the access after its
// last byte).
long AfterFirstBulkData(const std::vector<RegisterAccess>& t) {
  // A value of 256 or more in register 95 marks the start of a bulk program; the search skips
  // smaller values written there.
  long count = FirstWrite(t, 95, [](uint32_t v) { return v >= 256; });
  if (count < 0) return -1;
  // Masking off the low byte keeps whole multiples of 256: 0x310 would count as 0x300. As the
  // value is at least 256, the countdown below starts above zero and cannot wrap.
  size_t bytes = t[static_cast<size_t>(count)].value & 0xFFFFFF00u;
  for (size_t i = static_cast<size_t>(count) + 1; i < t.size(); ++i) {
    // The countdown moves on writes to register 32 alone, one byte each, so level reads between
    // batches do not disturb it. The result is one past the last byte and may equal the trace's
    // length, in which case a search from there finds nothing.
    if (t[i].write && t[i].address == 32 && --bytes == 0) return static_cast<long>(i) + 1;
  }
  return -1;
}

// One row of the cut table: `find` runs over the dry run's trace, and the access it names is where
// a fresh camera is cut in the way `kind` says.
struct ZiPoint {
  const char* name;
  Finder find;
  RegisterCut::Kind kind;
  bool before_table;  // the cut falls before the table rewrite
};

// A file of one sector and a little through the file access layer: a bulk
// program of the first sector, a bulk and tail words for the rest, then the
// close's table rewrite (erase and program at 8 MiB).
int32_t WriteFile(KitCamera& camera, const std::vector<uint8_t>& data) {
  // The steps run in this order and stop at the first failure, which is reported as GC_ERR_ERROR;
  // past them the caller gets the write's own code.
  if (camera.Bind() != GC_ERR_SUCCESS || camera.Key(FAL_ACCESS_LEVEL_1) != GC_ERR_SUCCESS ||
      camera.Select(kFile) != GC_ERR_SUCCESS) {
    return GC_ERR_ERROR;
  }
  return camera.Write(data);
}

// A dry run records every register access of a successful write. Each row then repeats the same
// write on a new flash and camera, cut at one access of that trace, which works because both runs
// make the same accesses up to the cut.
TEST(MalCuts, FileWriteThroughTheZiFlashNeverSucceedsWhenCut) {
  // The saved size of 0x40 differs from the new file's 0x10310 bytes, so the check at the end can
  // tell an old table from a rewritten one.
  const std::vector<kvtest::PartitionSpec> layout = {{"cpu", kFile, 0x100000, 0x40, 0x100000, 0}};
  const std::string table = kvtest::TableXml(layout);
  // 0x310 is 784 bytes, three times 256 plus 16, so the part after the first sector does not end
  // on a 256-byte boundary and leaves tail words to cut.
  const std::vector<uint8_t> data = Pattern(0x10000 + 0x310, 5);

  // The dry run, whose trace names the points.
  kvtest::NorFlash dry_flash(0x1000000, 0x10000);
  dry_flash.Put(kTableAddress, table.data(), table.size());
  fakehw::SpiNorBoard::Options options;
  // The cut runs reuse these options. A different drain or busy setting there could change the
  // number of polling reads and shift the indexes away from the points found here.
  options.trace = true;
  options.spi_busy_reads = 1;
  options.fifo_drain_per_read = 600;
  uint64_t base = 0;
  std::vector<RegisterAccess> trace;
  {
    KitCamera camera(1, &dry_flash, options);
    // The count is taken after the camera is set up and just before the trace is cleared, so trace
    // index 0 is access number base + 1.
    base = camera.fpga().accesses();
    camera.fpga().ClearTrace();
    ASSERT_EQ(WriteFile(camera, data), GC_ERR_SUCCESS);
    trace = camera.fpga().trace();
  }
  // The low 24 bits are 0x800000, the table's address at 8 MiB, which tells this erase from the
  // erases of the file's own sectors.
  const long table_erase = FirstWrite(trace, 31, [](uint32_t v) { return v == 0xD8800000u; });
  ASSERT_GT(table_erase, 0);

  const ZiPoint points[] = {
      {"FIFO feed: inside the first batch",
       [](const auto& t) {
         // A miss must be returned before adding the offset: -1 + 300 would be 299, which looks
         // like a valid index.
         long count = FirstWrite(t, 95, [](uint32_t v) { return v >= 256; });
         return count < 0 ? -1 : count + 300;
       },
       RegisterCut::Kind::kRemoveBoard, true},
      {"FIFO feed: a level read between batches",
       [](const auto& t) {
         long count = FirstWrite(t, 95, [](uint32_t v) { return v >= 256; });
         // Starting 1002 accesses past the count passes over earlier level reads, so the cut falls
         // on one made after data has gone out.
         return count < 0 ? -1 : FirstRead(t, 95, count + 1002);
       },
       RegisterCut::Kind::kFailRegister, true},
      {"drain wait", [](const auto& t) { return FirstRead(t, 95, AfterFirstBulkData(t)); },
       RegisterCut::Kind::kFailRegister, true},
      {"status wait after the bulk",
       [](const auto& t) {
         // Starting after the bulk data skips status commands sent earlier, such as those before
         // the program.
         return FirstWrite(t, 31, [](uint32_t v) { return v == 0x05000000u; }, AfterFirstBulkData(t));
       },
       RegisterCut::Kind::kFailRegister, true},
      {"status read of register 32",
       [](const auto& t) { return FirstRead(t, 32, AfterFirstBulkData(t)); },
       RegisterCut::Kind::kRemoveBoard, true},
      {"tail words",
       [](const auto& t) { return FirstWrite(t, 31, [](uint32_t v) { return (v >> 24) == 0x02; }); },
       RegisterCut::Kind::kRemoveBoard, true},
      {"table rewrite: the erase", [&](const auto&) { return table_erase; },
       RegisterCut::Kind::kRemoveBoard, true},
      {"table rewrite: its program",
       [&](const auto& t) {
         // Starting at the table's erase skips the file's own bulk programs. The old table is
         // already being erased at this point, so the row does not ask for the old saved size.
         return FirstWrite(t, 95, [](uint32_t v) { return v >= 256; }, table_erase);
       },
       RegisterCut::Kind::kFailRegister, false},
  };
  for (const ZiPoint& p : points) {
    SCOPED_TRACE(p.name);
    const long at = p.find(trace);
    // A point that the trace does not contain ends the test here instead of passing without a cut.
    ASSERT_GE(at, 0);
    kvtest::NorFlash flash(0x1000000, 0x10000);
    flash.Put(kTableAddress, table.data(), table.size());
    KitCamera camera(1, &flash, options);
    // If set-up took a different number of accesses, the index from the dry run would name another
    // access.
    ASSERT_EQ(camera.fpga().accesses(), base) << "the runs match up to the write";
    // Accesses are counted from 1 since the camera was made, trace indexes from 0: with base 40,
    // index 5 is access 46.
    camera.fpga().CutAt(base + static_cast<uint64_t>(at) + 1, p.kind,
                        trace[static_cast<size_t>(at)].address);
    // Starting from success means the check below passes only if the write itself reports an
    // error.
    int32_t r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(4, [&] { r = WriteFile(camera, data); });
    EXPECT_NE(r, GC_ERR_SUCCESS);
    if (p.before_table) {
      uint64_t saved = 0;
      // The size is read from the flash model's cells, since the camera may no longer answer after
      // the cut.
      ASSERT_TRUE(maltest::SavedSizeInCells(&flash, kTableAddress, kFile, &saved));
      EXPECT_EQ(saved, 0x40u) << "the table keeps the old saved size";
    }
  }
}

// Writes 600 bytes from 0x10, off a 256-byte boundary, so the write opens with single words, and
// cuts the tenth of them in both ways.
TEST(MalCuts, ZiHeadWordsCutAnswerAnError) {
  fakehw::SpiNorBoard::Options options;
  options.trace = true;
  const std::vector<uint8_t> data = Pattern(600, 1);
  // The dry run names the 10th head word's program command.
  long at = -1;
  uint64_t base = 0;
  {
    kvtest::NorFlash flash(0x1000000, 0x10000);
    KitCamera camera(1, &flash, options);
    base = camera.fpga().accesses();
    camera.fpga().ClearTrace();
    ASSERT_EQ(camera.fw()->handlers.Flash_Write(camera.fw(), 0x10, data.data(), data.size()),
              GC_ERR_SUCCESS);
    const std::vector<RegisterAccess> trace = camera.fpga().trace();
    int programs = 0;
    for (size_t i = 0; i < trace.size() && at < 0; ++i) {
      // The counter comes last in the condition, so it advances on program commands alone; once
      // `at` is set the loop ends.
      if (trace[i].write && trace[i].address == 31 && (trace[i].value >> 24) == 0x02 &&
          ++programs == 10) {
        at = static_cast<long>(i);
      }
    }
  }
  ASSERT_GT(at, 0);
  for (RegisterCut::Kind kind : {RegisterCut::Kind::kRemoveBoard, RegisterCut::Kind::kFailRegister}) {
    kvtest::NorFlash flash(0x1000000, 0x10000);
    KitCamera camera(1, &flash, options);
    camera.fpga().CutAt(base + static_cast<uint64_t>(at) + 1, kind, 31);
    int32_t r = 0;
    kvtest::LoggedAt(4, [&] {
      r = camera.fw()->handlers.Flash_Write(camera.fw(), 0x10, data.data(), data.size());
    });
    EXPECT_EQ(r, GC_ERR_ERROR) << "a failed word write";
    // Nine words of four bytes went out before the cut, hence 36 bytes in the cells; the tenth
    // word's four bytes keep the erased value 0xFF.
    EXPECT_EQ(flash.Bytes(0x10, 36), std::vector<uint8_t>(data.begin(), data.begin() + 36));
    EXPECT_EQ(flash.Bytes(0x10 + 36, 4), std::vector<uint8_t>(4, 0xFF)) << "the cut word never landed";
  }
}

// One row for the card: the write's address and length decide whether it takes whole blocks or a
// read-modify-write, and so which accesses `find` can name.
struct EmmcPoint {
  const char* name;
  uint64_t address;
  uint64_t length;
  Finder find;
  RegisterCut::Kind kind;
};

TEST(MalCuts, EmmcWritesNeverSucceedWhenCut) {
  const EmmcPoint points[] = {
      {"block FIFO: inside a batch", 0, 4096,
       [](const auto& t) {
         // 4096 bytes are 1024 data words, so 300 accesses after the first one the transfer is
         // still under way.
         return FirstWrite(t, 92, [](uint32_t) { return true; }) + 300;
       },
       RegisterCut::Kind::kRemoveBoard},
      {"block FIFO: the status read between batches", 0, 4096,
       [](const auto& t) {
         return FirstRead(t, 93, FirstWrite(t, 92, [](uint32_t) { return true; }));
       },
       RegisterCut::Kind::kFailRegister},
      {"write done wait", 0x400, 512,
       [](const auto& t) {
         // Keeps the index of the last data word; the next read of register 93 is then the wait
         // for the write to finish, not a poll between batches.
         long last = -1;
         for (size_t i = 0; i < t.size(); ++i) {
           if (t[i].write && t[i].address == 92) last = static_cast<long>(i);
         }
         return FirstRead(t, 93, last + 1);
       },
       RegisterCut::Kind::kRemoveBoard},
      {"read-modify-write: the read", 0x210, 100,
       [](const auto& t) { return FirstRead(t, 92, 0) + 10; }, RegisterCut::Kind::kRemoveBoard},
      {"read-modify-write: the write-back command", 0x210, 100,
       [](const auto& t) {
         return FirstWrite(t, 93, [](uint32_t v) { return (v >> 28) == 2; });
       },
       RegisterCut::Kind::kFailRegister},
      {"read-modify-write: the closing idle", 0x210, 100,
       [](const auto& t) {
         // The search for the idle command starts at the write command, so an idle written after
         // the preceding block read is not taken for the closing one.
         long start = FirstWrite(t, 93, [](uint32_t v) { return (v >> 28) == 2; });
         return FirstWrite(t, 93, [](uint32_t v) { return v == 0x10000000u; }, start);
       },
       RegisterCut::Kind::kRemoveBoard},
  };
  for (const EmmcPoint& p : points) {
    SCOPED_TRACE(p.name);
    fakehw::EmmcModel::Options options;
    options.trace = true;
    options.write_drain_per_read = 200;
    const std::vector<uint8_t> data = Pattern(p.length, 3);
    const std::vector<uint8_t> before = Pattern(0x2000, 4);
    std::vector<RegisterAccess> trace;
    uint64_t base = 0;
    {
      // The firmware flash stays untouched here: a small chip will do.
      kvtest::NorFlash flash(0x100000, 0x10000);
      KitCamera camera(1, &flash);
      ASSERT_EQ(camera.AddEmmc(0, 0x100000, 0x10000, options), GC_ERR_SUCCESS);
      // Taken after AddEmmc, so the accesses that attach the card are part of the base and not of
      // the trace.
      base = camera.card().accesses();
      camera.card().ClearTrace();
      ASSERT_EQ(camera.emmc()->handlers.Flash_Write(camera.emmc(), p.address, data.data(), p.length),
                GC_ERR_SUCCESS);
      trace = camera.card().trace();
    }
    const long at = p.find(trace);
    ASSERT_GE(at, 0);
    kvtest::NorFlash flash(0x100000, 0x10000);
    KitCamera camera(1, &flash);
    ASSERT_EQ(camera.AddEmmc(0, 0x100000, 0x10000, options), GC_ERR_SUCCESS);
    // The old contents use another pattern seed than the data, so a block that was partly written
    // would show.
    camera.card().Put(0, before);
    camera.card().CutAt(base + static_cast<uint64_t>(at) + 1, p.kind,
                        trace[static_cast<size_t>(at)].address);
    int32_t r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(4, [&] {
      r = camera.emmc()->handlers.Flash_Write(camera.emmc(), p.address, data.data(), p.length);
    });
    EXPECT_NE(r, GC_ERR_SUCCESS);
    // Selects the write-back command's row: the read's row cuts at register 92, and the closing
    // idle has 1 in its top four bits, not 2.
    if (p.address == 0x210 && trace[static_cast<size_t>(at)].address == 93 &&
        (trace[static_cast<size_t>(at)].value >> 28) == 2) {
      EXPECT_EQ(camera.card().Bytes(0, 0x2000), before) << "a cut before the write-back changes nothing";
    }
  }
}

}  // namespace
