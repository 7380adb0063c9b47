// What the kit camera tests of the IMX4xx boards share: camera register
// accesses through the DAL's register slots, the controller dialect of
// registers 84 and 69 and the sensor read of the IMX4xx dialect, each as the
// sensor files make them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace fakehw_kit_tests {

// The camera logic, as the sensor layer names it.
inline constexpr uint32_t kImx4xxCameraUnit = 4;
inline constexpr uint32_t kPortBusy = 0x80000000u;

inline void Imx4xxWrite(DAL_Context* ctx, uint32_t address, uint32_t value) {
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kImx4xxCameraUnit, address, value))
      << "register " << address;
}

inline uint32_t Imx4xxRead(DAL_Context* ctx, uint32_t address) {
  uint32_t value = 0xDEADBEEFu;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kImx4xxCameraUnit, address, &value))
      << "register " << address;
  return value;
}

// A port register write and read of a controller (register 84, or the lens
// power port on 69): the command, then reads until bit 31 clears. Answer the
// reads that still showed busy; a read's byte goes to *byte.
inline int PortWrite(DAL_Context* ctx, uint32_t address, uint8_t port, uint8_t value) {
  Imx4xxWrite(ctx, address,
              0x80000070u | static_cast<uint32_t>(value) << 16 | static_cast<uint32_t>(port) << 8);
  return PollUntilClear(ctx, kImx4xxCameraUnit, address, kPortBusy);
}
inline int PortRead(DAL_Context* ctx, uint32_t address, uint8_t port, uint8_t* byte) {
  Imx4xxWrite(ctx, address, 0x80000071u | static_cast<uint32_t>(port) << 8);
  uint32_t word = 0;
  const int busy = PollUntilClear(ctx, kImx4xxCameraUnit, address, kPortBusy, &word);
  *byte = static_cast<uint8_t>(word >> 16);
  return busy;
}

// Whether a register stays busy after a command: the busy bit still set
// after 20 reads of the board (unit 0).
inline bool StaysBusy(fakehw::Board& board, uint32_t address, uint32_t command,
                      uint32_t busy_bit) {
  EXPECT_TRUE(board.WriteReg(0, address, command)) << "register " << address;
  uint32_t word = busy_bit;
  for (int i = 0; i < 20 && (word & busy_bit) != 0; ++i) {
    EXPECT_TRUE(board.Read(0, address, &word)) << "register " << address;
  }
  return (word & busy_bit) != 0;
}

// A sensor register read in the IMX4xx dialect (the bare address word).
inline uint8_t Imx4xxSensorRead(DAL_Context* ctx, uint32_t address) {
  Imx4xxWrite(ctx, 66, address << 8);
  uint32_t word = 0;
  PollUntilClear(ctx, kImx4xxCameraUnit, 66, fakehw::SensorChip::kBusy, &word);
  return static_cast<uint8_t>(word);
}

}  // namespace fakehw_kit_tests
