// The stream logic's status register of the kit's camera boards.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/stream_status.h"

namespace test_stream_status_test {
namespace {

TEST(StreamStatus, StoppedUnlessTheAcquisitionIsEnabled) {
  fakehw::Board board;
  fakehw::InstallStreamStatus(board, 0);
  uint32_t value = 0;
  struct Step {
    uint32_t reg23;
    uint32_t reg46_written;
    uint32_t reg46_read;
  };
  const Step steps[] = {
      {0x0, 0, 1},      // started, acquisition off: stopped
      {0x1, 0, 0},      // acquisition on: running
      {0xF, 0x10, 0x10},  // other bits read as written
      {0xE, 0x10, 0x11},  // acquisition off again
      {0x0, 1, 1},      // aborted
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(board.WriteReg(0, 23, s.reg23));
    ASSERT_TRUE(board.WriteReg(0, 46, s.reg46_written));
    ASSERT_TRUE(board.Read(0, 46, &value));
    EXPECT_EQ(value, s.reg46_read) << s.reg23 << "/" << s.reg46_written;
  }
  // Another unit keeps plain registers.
  ASSERT_TRUE(board.WriteReg(1, 46, 0));
  ASSERT_TRUE(board.Read(1, 46, &value));
  EXPECT_EQ(value, 0u);
}

}  // namespace
}  // namespace test_stream_status_test
