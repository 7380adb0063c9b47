// What the kit camera tests of the Sony IMX boards share: the sensor's
// identity as the product decodes it, the model data of a table row, the
// rows a family takes, a sensor register read through the register-66
// mailbox, and the parts of a camera with the sensor behind that mailbox.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>

#include "camera_models/CameraDeviceDefinitionTable.h"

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

// The model ids of the table's searched rows that the family's predicate
// takes.
inline std::set<uint32_t> TableRowsOf(bool (*is_family)(const fakehw::PcieModelData&)) {
  std::set<uint32_t> found;
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    const uint32_t id = CameraDeviceDefinitionTable[i].attributes.model_id;
    if (is_family(ModelDataOf(id))) found.insert(id);
  }
  return found;
}

// A camera with the Sony sensor behind the register-66 mailbox and no
// serial link: the chip, in standby as it powers up, the clock manager, the
// burst unit where the board has one, and nothing of the other boards.
inline void ExpectMailboxCamera(fakehw::PcieKitCamera& camera, bool burst_unit) {
  ASSERT_NE(nullptr, camera.sensor_chip());
  EXPECT_TRUE(camera.sensor_chip()->InStandby()) << "the sensor powers up in standby";
  EXPECT_NE(nullptr, camera.clock_port());
  EXPECT_EQ(burst_unit, camera.burst_unit() != nullptr);
  EXPECT_EQ(nullptr, camera.slvs_link());
  EXPECT_EQ(nullptr, camera.power_dac());
  EXPECT_EQ(nullptr, camera.supply());
  EXPECT_EQ(nullptr, camera.cmv_chip());
  EXPECT_EQ(nullptr, camera.gsense_chip());
  EXPECT_EQ(nullptr, camera.glt_chip());
}

// Through the DAL: after a port word to a chip that never finishes, bit 31
// of register 66 still reads set fifty reads on.
inline void ExpectPortStaysBusy(DAL_Context* ctx) {
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, 4, 66, 0x0200u * 256));
  uint32_t word = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, 4, 66, &word));
  }
  EXPECT_NE(0u, word & fakehw::SensorChip::kBusy);
}

}  // namespace fakehw_kit_tests
