// Camera register accesses on a bare kit Board as the sensor layer makes
// them (the camera logic's unit 4), for the kit tests of sensor-board parts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/fake_hw/board.h"

namespace fakehw_kit_tests {

inline constexpr uint32_t kCameraUnit = 4;

inline uint32_t UnitRead(fakehw::Board& board, uint32_t address) {
  uint32_t value = 0xDEADBEEFu;
  EXPECT_TRUE(board.Read(kCameraUnit, address, &value)) << "register " << address;
  return value;
}

inline void UnitWrite(fakehw::Board& board, uint32_t address, uint32_t value) {
  EXPECT_TRUE(board.WriteReg(kCameraUnit, address, value)) << "register " << address;
}

}  // namespace fakehw_kit_tests
