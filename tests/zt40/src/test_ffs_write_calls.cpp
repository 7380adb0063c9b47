// The device calls a file's data costs. A fragment is three programs: its
// header with the state bits set, the header with them clear, the data; a
// write that crosses into another block makes two fragments. Nothing is
// read back and nothing else is programmed, so a change that adds a call to
// every fragment (a second copy of the data, a read of what was written, an
// extra mark) shows here as a higher count, on the kit's NOR chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_campaign_support.h"

namespace test_ffs_write_calls_test {
namespace {

using kvtest::campaign::Geometry;
using kvtest::campaign::kOpenAppend;
using kvtest::campaign::kOpenCreate;
using kvtest::campaign::kOpenRead;
using kvtest::campaign::Rig;

constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kCall = 64u << 10;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 99u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The chip's programs and reads since the mark.
struct Calls {
  uint64_t programs;
  uint64_t reads;
};

class WriteCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.Boot()) {
      ASSERT_TRUE(rig_.Format());
    }
  }

  FFS_Instance* fs() { return rig_.instance(); }
  void Mark() {
    programs_ = rig_.flash().programs();
    reads_ = rig_.flash().reads();
  }
  Calls Since() {
    return {rig_.flash().programs() - programs_, rig_.flash().reads() - reads_};
  }

  std::vector<uint8_t> ReadBack(const char* path) {
    std::vector<uint8_t> out;
    FFS_File* f = ffs_open(fs(), path, kOpenRead, 0);
    if (f == nullptr) {
      ADD_FAILURE() << path << " does not open, error " << FFS_GetLastError();
      return out;
    }
    std::vector<uint8_t> chunk(kCall);
    for (int32_t n; (n = ffs_read(fs(), f, chunk.data(), kCall)) > 0;) {
      out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    ffs_close(fs(), f);
    return out;
  }

  // 96 blocks: room for a 4 MiB file without a reclaim.
  Rig rig_{Geometry{kBlock, 96}};
  uint64_t programs_ = 0;
  uint64_t reads_ = 0;
};

// A large file written in 64 KiB calls into a fresh volume: every call
// fills what is left of one block and starts the next, two fragments, six
// programs, no read; the file reads back whole, before and after a mount.
TEST_F(WriteCalls, LargeSequentialWriteCostsThreeProgramsPerFragment) {
  constexpr uint32_t kFile = 4u << 20;
  const std::vector<uint8_t> bytes = Pattern(kFile, 1);
  Mark();
  FFS_File* f = ffs_open(fs(), "/mmf1/big", kOpenCreate, 0);
  ASSERT_NE(f, nullptr);
  const Calls open = Since();
  EXPECT_EQ(open.reads, 0u);
  for (uint32_t at = 0; at < kFile; at += kCall) {
    Mark();
    ASSERT_EQ(ffs_write(fs(), f, bytes.data() + at, kCall), static_cast<int32_t>(kCall))
        << "at " << at;
    const Calls write = Since();
    EXPECT_EQ(write.programs, 6u) << "the write at " << at;
    EXPECT_EQ(write.reads, 0u) << "the write at " << at;
  }
  Mark();
  ASSERT_EQ(ffs_close(fs(), f), 0);
  // The create writes the file's information record, one fragment; the
  // close commits the file, the commit record's header set then cleared.
  EXPECT_EQ(open.programs, 3u);
  EXPECT_EQ(Since().programs, 2u);

  EXPECT_EQ(ReadBack("/mmf1/big"), bytes);
  ASSERT_TRUE(rig_.Boot());
  EXPECT_EQ(ReadBack("/mmf1/big"), bytes);
}

// Writes of one file, by size and by how the file was opened. A new file's
// writes are taken whole at its first commit, so each fragment costs its
// three programs only; a file opened again commits every write, two more
// programs (the commit record's header, set then cleared).
struct WriteCase {
  const char* name;
  bool existing;   // the file is closed and opened again for appending first
  uint32_t first;  // bytes written before the measured write
  uint32_t size;   // bytes of the measured write
  uint64_t programs;
};

const WriteCase kWriteCases[] = {
    {"SmallWriteOfNewFile", false, 1000, 2000, 3},
    {"WriteFillingTheBlockOfNewFile", false, 1000, 40000, 3},
    {"WriteCrossingABlockOfNewFile", false, 1000, 100000, 6},
    {"WriteSpanningThreeBlocksOfNewFile", false, 1000, 150000, 9},
    {"SmallAppend", true, 1000, 2000, 5},
    {"AppendCrossingABlock", true, 1000, 100000, 8},
};

class WriteCallsBySize : public WriteCalls, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteCallsBySize, ProgramsOfOneWrite) {
  const WriteCase& c = GetParam();
  const std::vector<uint8_t> first = Pattern(c.first, 2);
  const std::vector<uint8_t> second = Pattern(c.size, 3);
  FFS_File* f = ffs_open(fs(), "/mmf1/f", kOpenCreate, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(fs(), f, first.data(), c.first), static_cast<int32_t>(c.first));
  if (c.existing) {
    ASSERT_EQ(ffs_close(fs(), f), 0);
    f = ffs_open(fs(), "/mmf1/f", kOpenAppend, 0);
    ASSERT_NE(f, nullptr);
  }
  Mark();
  ASSERT_EQ(ffs_write(fs(), f, second.data(), c.size), static_cast<int32_t>(c.size));
  const Calls write = Since();
  EXPECT_EQ(write.programs, c.programs);
  EXPECT_EQ(write.reads, 0u);
  ASSERT_EQ(ffs_close(fs(), f), 0);

  std::vector<uint8_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(ReadBack("/mmf1/f"), want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteCallsBySize, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test_ffs_write_calls_test
