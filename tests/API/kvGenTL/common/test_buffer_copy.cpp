/*
 * Checks a holder that keeps one value and copies it to a caller's memory through CopyValue. Each
 * test sets the holder through one of its setters, except where the unset state is the subject,
 * then calls CopyValue with a type, an output and an in-out size, and compares what came back. A
 * null output turns the call into a size query. The integer and boolean tests prefill the output
 * with a marker byte, so a write past the value shows. The log tests raise the global TraceLevel
 * and capture stderr, since there the message matters as well as the code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "API/kvGenTL/common/BufferCopy.h"
#include "platform/kv_log.h"

namespace {

// No case below writes this byte, so an output byte that still holds it was not touched.
constexpr uint8_t kFill = 0xAB;

// One integer-typed value per row: what the holder reports and writes.
struct IntegerCase {
  int32_t type;
  // Signed 64 bits for every type, and in some rows wider than the type can hold, to show which
  // bytes survive.
  int64_t value;
  size_t size;
  uint64_t written;  // the bytes written, read back little-endian
};

class BufferCopyIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(BufferCopyIntegerTest, SizeQueryAndWriteFollowTheTypeSize) {
  const IntegerCase& c = GetParam();
  BufferCopy holder;
  holder.SetInteger(c.value, c.type);
  EXPECT_EQ(holder.GetCurrBufferSize(), c.size);

  // Starts at a value no case expects, so a call that leaves the type alone fails the check.
  int32_t type = -1;
  size_t size = 0;
  // The size goes in as 0 and the call still succeeds: a query reports the needed size and does
  // not treat the incoming one as a limit.
  ASSERT_EQ(holder.CopyValue(&type, nullptr, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(size, c.size);

  uint8_t out[16];
  std::memset(out, kFill, sizeof(out));
  // In-out: goes in as the room available, 16, and comes back as the bytes written.
  size = sizeof(out);
  ASSERT_EQ(holder.CopyValue(&type, out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, c.size);
  // Must start at zero, because the copy fills only the first c.size bytes. For INT16 and -2 the
  // bytes FE FF land in the low half word and read as 0xFFFE.
  uint64_t written = 0;
  std::memcpy(&written, out, c.size);
  EXPECT_EQ(written, c.written);
  for (size_t i = c.size; i < sizeof(out); ++i) {
    EXPECT_EQ(out[i], kFill) << "byte " << i << " written past the value";
  }
}

TEST_P(BufferCopyIntegerTest, BufferOneByteTooSmallIsRefusedUntouched) {
  const IntegerCase& c = GetParam();
  BufferCopy holder;
  holder.SetInteger(c.value, c.type);
  uint8_t out[16];
  std::memset(out, kFill, sizeof(out));
  int32_t type = -1;
  // For a 2-byte type this offers 1 byte, the largest room that must still be refused.
  size_t size = c.size - 1;
  EXPECT_EQ(holder.CopyValue(&type, out, &size), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(type, c.type) << "the type is reported even when refused";
  // A refusal does not raise the size to what is needed; a caller learns that from a query with a
  // null output.
  EXPECT_EQ(size, c.size - 1);
  for (uint8_t b : out) EXPECT_EQ(b, kFill);
}

// Values too wide for their type keep their low bytes: 0x12345 as UINT16 becomes 0x2345, and
// 0x1122334455 as UINT32 loses its 0x11. Negative values appear in two's complement at the width
// of the type.
INSTANTIATE_TEST_SUITE_P(
    Types, BufferCopyIntegerTest,
    ::testing::Values(
        IntegerCase{INFO_DATATYPE_INT16, -2, 2, 0xFFFE},
        IntegerCase{INFO_DATATYPE_UINT16, 0x12345, 2, 0x2345},
        IntegerCase{INFO_DATATYPE_INT32, -1, 4, 0xFFFFFFFFu},
        IntegerCase{INFO_DATATYPE_UINT32, 0x1122334455LL, 4, 0x22334455u},
        IntegerCase{INFO_DATATYPE_INT64, -5, 8, 0xFFFFFFFFFFFFFFFBull},
        IntegerCase{INFO_DATATYPE_UINT64, 0x0102030405060708LL, 8,
                    0x0102030405060708ull},
        IntegerCase{INFO_DATATYPE_SIZET, 42, 8, 42}));

TEST(BufferCopyTest, SizeQueryOfInt32) {
  BufferCopy holder;
  holder.SetInteger(7, INFO_DATATYPE_INT32);
  int32_t type = 0;
  size_t size = 0;
  EXPECT_EQ(holder.CopyValue(&type, nullptr, &size), GC_ERR_SUCCESS);
  // A literal instead of the constant, so that renumbering INFO_DATATYPE_INT32 fails here.
  EXPECT_EQ(type, 5);
  EXPECT_EQ(size, 4u);
}

TEST(BufferCopyTest, SizeTIntoFourBytesIsRefusedButTypeReported) {
  BufferCopy holder;
  holder.SetInteger(99, INFO_DATATYPE_SIZET);
  uint32_t out = 0x5A5A5A5A;
  int32_t type = 0;
  size_t size = sizeof(out);
  EXPECT_EQ(holder.CopyValue(&type, &out, &size), GC_ERR_BUFFER_TOO_SMALL);
  // Pins the number of INFO_DATATYPE_SIZET in the same way.
  EXPECT_EQ(type, 12);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(out, 0x5A5A5A5Au);
}

TEST(BufferCopyTest, FloatIsHeldAtSinglePrecisionAndWidenedOnOutput) {
  BufferCopy holder;
  // 1.1 has no exact binary form, so passing through float changes it: it comes back as about
  // 1.10000002.
  holder.SetFloat(1.1);
  double out = 0;
  int32_t type = 0;
  size_t size = sizeof(out);
  ASSERT_EQ(holder.CopyValue(&type, &out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(type, INFO_DATATYPE_FLOAT64);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(out, static_cast<double>(1.1f));
  EXPECT_NE(out, 1.1);
}

TEST(BufferCopyTest, FloatBeyondSinglePrecisionRangeBecomesInfinity) {
  BufferCopy holder;
  // The largest finite float is about 3.4e38, so the value overflows to infinity and keeps its
  // sign.
  holder.SetFloat(-1e300);
  double out = 0;
  int32_t type = 0;
  size_t size = sizeof(out);
  ASSERT_EQ(holder.CopyValue(&type, &out, &size), GC_ERR_SUCCESS);
  EXPECT_TRUE(std::isinf(out));
  EXPECT_LT(out, 0);
}

TEST(BufferCopyTest, PointerIsWrittenWhole) {
  int anchor = 0;
  BufferCopy holder;
  holder.SetPointer(&anchor);
  void* out = nullptr;
  int32_t type = 0;
  // The output is the pointer variable itself, so the size is that of a pointer, not of the object
  // it points to.
  size_t size = sizeof(out);
  ASSERT_EQ(holder.CopyValue(&type, &out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(type, INFO_DATATYPE_PTR);
  EXPECT_EQ(out, &anchor);
}

struct BoolCase {
  bool strict;  // SetBool rather than SetBool8
  uint8_t in;
  uint8_t out;
};

// The setters differ on inputs other than 0 and 1: given 2, SetBool stores 0 while SetBool8 keeps
// 2.
class BufferCopyBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BufferCopyBoolTest, WritesOneByte) {
  const BoolCase& c = GetParam();
  BufferCopy holder;
  if (c.strict) {
    holder.SetBool(c.in);
  } else {
    holder.SetBool8(c.in);
  }
  // The second byte is a guard: it must keep the marker although the size passed in allows writing
  // it.
  uint8_t out[2] = {kFill, kFill};
  int32_t type = 0;
  size_t size = sizeof(out);
  ASSERT_EQ(holder.CopyValue(&type, out, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(out[0], c.out);
  EXPECT_EQ(out[1], kFill);
}

INSTANTIATE_TEST_SUITE_P(Flags, BufferCopyBoolTest,
                         ::testing::Values(BoolCase{true, 1, 1},
                                           BoolCase{true, 2, 0},
                                           BoolCase{true, 0, 0},
                                           BoolCase{false, 2, 2},
                                           BoolCase{false, 0, 0}));

class BufferCopyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TraceLevel is global, so it is saved here and put back in TearDown, which runs even after a
    // failed ASSERT. Otherwise the level would leak into later tests.
    saved_ = TraceLevel;
    TraceLevel = KV_DL_ERROR;
  }
  void TearDown() override { TraceLevel = saved_; }
  uint8_t saved_ = 0;
};

TEST_F(BufferCopyLogTest, UnsetHolderReportsZeroSizeAndRefuses) {
  BufferCopy holder;
  int32_t type = -1;
  size_t size = 0;
  ::testing::internal::CaptureStderr();
  // A zero size is an error even for a query, so an unset holder cannot be mistaken for an empty
  // value.
  EXPECT_EQ(holder.CopyValue(&type, nullptr, &size), GC_ERR_BUFFER_TOO_SMALL);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(type, 0);
  EXPECT_NE(log.find("ERROR: BufferCopy::GetCurrBufferSize unknown value type\n"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR BufferCopy::CopyValue: reported buffer size is zero\n"),
            std::string::npos);
}

TEST_F(BufferCopyLogTest, NullOutputsAreRefused) {
  BufferCopy holder;
  holder.SetInteger(1, INFO_DATATYPE_INT32);
  int32_t type = -1;
  size_t size = 4;
  uint32_t out = 0;
  ::testing::internal::CaptureStderr();
  // The type pointer is tested first. The next call passes a good one and fails on the size
  // pointer instead, which is why both messages are expected in one log.
  EXPECT_EQ(holder.CopyValue(nullptr, &out, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(holder.CopyValue(&type, &out, nullptr), GC_ERR_INVALID_PARAMETER);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(type, INFO_DATATYPE_INT32) << "type is written before the size test";
  EXPECT_EQ(out, 0u);
  EXPECT_NE(log.find("ERROR BufferCopy::CopyValue: piType is NULL\n"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR BufferCopy::CopyValue: piSize is NULL\n"),
            std::string::npos);
}

}  // namespace
