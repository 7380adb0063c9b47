// What the kit camera tests of the Sony IMX5xx boards share: the sensor's
// identity as the product decodes it, the model data of a table row and a
// sensor register read through the register-66 mailbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace fakehw_kit_tests {

// The id and colour bit as the product decodes them from 0xA16 (a) and
// 0xA17 (b).
struct Imx5xxIdentity {
  uint32_t id;
  bool monochrome;
  bool operator==(const Imx5xxIdentity& o) const {
    return id == o.id && monochrome == o.monochrome;
  }
};
inline std::ostream& operator<<(std::ostream& out, const Imx5xxIdentity& identity) {
  return out << identity.id << (identity.monochrome ? " mono" : " colour");
}
inline Imx5xxIdentity DecodeImx5xxIdentity(uint32_t a, uint32_t b) {
  return {((b << 3) & 0x3FFu) | ((a >> 5) & 7u), (b & 0x80u) != 0};
}
// The identity the chip's registers hold now.
inline Imx5xxIdentity ChipIdentity(fakehw::SensorChip& chip) {
  return DecodeImx5xxIdentity(chip.Reg(fakehw::kImx53xChipIdLow),
                              chip.Reg(fakehw::kImx53xChipIdHigh));
}

// The kit's data of a model (a test failure where the table lacks it).
inline fakehw::PcieModelData ModelDataOf(uint32_t model_id) {
  fakehw::PcieModelData data;
  EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr)) << model_id;
  return data;
}

// A sensor register read through the DAL's register slots as the mailbox
// handlers make it (unit 4, register 66, the standard dialect's read word).
inline uint32_t MailboxRead(DAL_Context* ctx, uint32_t address) {
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, 4, 66, (address | 0x8000u) << 8));
  uint32_t word = 0;
  PollUntilClear(ctx, 4, 66, fakehw::SensorChip::kBusy, &word);
  return word & 0xFFu;
}

}  // namespace fakehw_kit_tests
