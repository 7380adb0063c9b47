// A write whose data never reached the flash whole: the chip fails one
// program of the write (and answers again afterwards, as after a brown-out
// the camera survived), the stream is closed, the volume mounted again. The
// file must read back as it was before that write, never with the bytes of
// a fragment that was cut, nor with an erased area in their place.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_campaign_support.h"

namespace test_ffs_partial_write_test {
namespace {

using kvtest::NorTear;
using kvtest::campaign::Geometry;
using kvtest::campaign::kOpenAppend;
using kvtest::campaign::kOpenCreate;
using kvtest::campaign::kOpenRead;
using kvtest::campaign::Rig;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Equal bytes; otherwise both sizes and the first offset that differs.
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& got,
                                     const std::vector<uint8_t>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "read " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << i;
}

// A formatted volume of eight 64 KiB blocks on a fresh chip.
class PartialWrite : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/mmf1/f";

  void SetUp() override {
    if (!rig_.Boot()) {
      ASSERT_TRUE(rig_.Format());
    }
  }

  FFS_Instance* fs() { return rig_.instance(); }

  // A new file holding `bytes`, closed.
  void MakeFile(const std::vector<uint8_t>& bytes) {
    FFS_File* f = ffs_open(fs(), kPath, kOpenCreate, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ffs_write(fs(), f, bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(ffs_close(fs(), f), 0);
  }

  // Writes `bytes` with the chip failing its n-th program from now, torn as
  // `tear` says; the chip answers again right after. The write must report
  // the failure.
  void FailingWrite(FFS_File* f, const std::vector<uint8_t>& bytes, uint64_t n, NorTear tear) {
    rig_.flash().CutPowerAfter(n, tear);
    EXPECT_EQ(ffs_write(fs(), f, bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
    rig_.flash().PowerOn();
  }

  std::vector<uint8_t> ReadBack() {
    std::vector<uint8_t> out;
    FFS_File* f = ffs_open(fs(), kPath, kOpenRead, 0);
    if (f == nullptr) {
      ADD_FAILURE() << "the file does not open, error " << FFS_GetLastError();
      return out;
    }
    uint8_t chunk[1000];
    for (int32_t n; (n = ffs_read(fs(), f, chunk, sizeof chunk)) > 0;) {
      out.insert(out.end(), chunk, chunk + n);
    }
    ffs_close(fs(), f);
    return out;
  }

  // Mounts the volume again and returns the file's bytes.
  std::vector<uint8_t> RemountAndRead() {
    EXPECT_TRUE(rig_.Boot());
    return ReadBack();
  }

  Rig rig_{Geometry{0x10000, 8}};
};

// Where in a write the chip fails. A fragment costs three programs: the
// header with its state bits set, the header with them clear, the data.
struct Failure {
  const char* name;
  uint64_t program;  // the n-th program of the write fails
  NorTear tear;
  size_t size;  // bytes of the failing write
};

// 40000 bytes fit the first block after the first write; 100000 bytes need
// a second fragment, and programs 4..6 are that fragment's.
const Failure kFailures[] = {
    {"DataCutShort", 3, NorTear::Prefix(1000), 40000},
    {"DataNotWritten", 3, NorTear::Prefix(0), 40000},
    {"DataBitsHalfCleared", 3, NorTear::Bits(0x0F), 40000},
    {"HeaderStateHalfCleared", 2, NorTear::Bits(0x40), 40000},
    {"HeaderCutShort", 1, NorTear::Prefix(6), 40000},
    {"SecondFragmentDataCutShort", 6, NorTear::Prefix(5000), 100000},
    {"SecondFragmentHeaderStateHalfCleared", 5, NorTear::Bits(0x80), 100000},
};

class PartialWriteOfNewFile : public PartialWrite,
                              public ::testing::WithParamInterface<Failure> {};

TEST_P(PartialWriteOfNewFile, ClosedFileReadsAsBeforeTheWrite) {
  const Failure& c = GetParam();
  const std::vector<uint8_t> before = Pattern(3000, 1);
  FFS_File* f = ffs_open(fs(), kPath, kOpenCreate, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(fs(), f, before.data(), 3000), 3000);
  FailingWrite(f, Pattern(c.size, 2), c.program, c.tear);
  ASSERT_EQ(ffs_close(fs(), f), 0);
  EXPECT_TRUE(SameBytes(RemountAndRead(), before));
}

TEST_P(PartialWriteOfNewFile, AWriteAfterTheFailureFollowsTheBytesBefore) {
  const Failure& c = GetParam();
  const std::vector<uint8_t> before = Pattern(3000, 1);
  const std::vector<uint8_t> after = Pattern(2000, 3);
  FFS_File* f = ffs_open(fs(), kPath, kOpenCreate, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(fs(), f, before.data(), 3000), 3000);
  FailingWrite(f, Pattern(c.size, 2), c.program, c.tear);
  ASSERT_EQ(ffs_write(fs(), f, after.data(), 2000), 2000);
  ASSERT_EQ(ffs_close(fs(), f), 0);
  EXPECT_TRUE(SameBytes(ReadBack(), Join(before, after)));
  EXPECT_TRUE(SameBytes(RemountAndRead(), Join(before, after)));
}

INSTANTIATE_TEST_SUITE_P(Failures, PartialWriteOfNewFile, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

class PartialAppend : public PartialWrite, public ::testing::WithParamInterface<Failure> {};

TEST_P(PartialAppend, ClosedFileReadsAsBeforeTheAppend) {
  const Failure& c = GetParam();
  const std::vector<uint8_t> before = Pattern(3000, 1);
  MakeFile(before);
  FFS_File* f = ffs_open(fs(), kPath, kOpenAppend, 0);
  ASSERT_NE(f, nullptr);
  FailingWrite(f, Pattern(c.size, 2), c.program, c.tear);
  ASSERT_EQ(ffs_close(fs(), f), 0);
  EXPECT_TRUE(SameBytes(RemountAndRead(), before));
}

TEST_P(PartialAppend, AnAppendAfterTheFailureFollowsTheBytesBefore) {
  const Failure& c = GetParam();
  const std::vector<uint8_t> before = Pattern(3000, 1);
  const std::vector<uint8_t> after = Pattern(2000, 3);
  MakeFile(before);
  FFS_File* f = ffs_open(fs(), kPath, kOpenAppend, 0);
  ASSERT_NE(f, nullptr);
  FailingWrite(f, Pattern(c.size, 2), c.program, c.tear);
  ASSERT_EQ(ffs_write(fs(), f, after.data(), 2000), 2000);
  ASSERT_EQ(ffs_close(fs(), f), 0);
  EXPECT_TRUE(SameBytes(ReadBack(), Join(before, after)));
  EXPECT_TRUE(SameBytes(RemountAndRead(), Join(before, after)));
}

// The power does not come back before the next boot: the closed file
// keeps what it had.
TEST_P(PartialAppend, PowerLostInsideTheAppendKeepsTheFile) {
  const Failure& c = GetParam();
  const std::vector<uint8_t> before = Pattern(3000, 1);
  MakeFile(before);
  FFS_File* f = ffs_open(fs(), kPath, kOpenAppend, 0);
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> bytes = Pattern(c.size, 2);
  rig_.flash().CutPowerAfter(c.program, c.tear);
  EXPECT_EQ(ffs_write(fs(), f, bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
  ffs_close(fs(), f);
  rig_.Drop();
  rig_.flash().PowerOn();
  EXPECT_TRUE(SameBytes(RemountAndRead(), before));
}

INSTANTIATE_TEST_SUITE_P(Failures, PartialAppend, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test_ffs_partial_write_test
