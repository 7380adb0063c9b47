// The kit's AR2020CS register bank behind the CX3 bridge, as the CX3 back
// end reaches it on the sensor's I2C path (device 108, 16-bit addresses,
// two data bytes, byte swap): 16-bit registers whose high byte is the 8-bit
// register at the same address, power-up values and the revision field, the
// streaming byte and the group hold, the transfer log, refused transfers,
// and the controller writes kept apart from the sensor's. The enumerator's
// AR2020CS kit cameras carry the bank; the other CX3 cameras do not.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"

namespace test_kit_ar2020cs_test {
namespace {

using fakehw::Ar2020csBank;
using Access = Ar2020csBank::Access;

constexpr uint32_t kModel = 1566;

class Ar2020csKit : public ::testing::Test {
 public:  // the refusal table arms the bank through a pointer
  Ar2020csKit() : cam_(fakehw::kSensorTypeAr2020cs, kModel) {
    cam_.SetSensorBus(1, Ar2020csBank::kDevice, 2, 2);
  }
  Ar2020csBank& bank() { return *cam_.ar2020cs(); }
  GC_ERROR Set(uint16_t address, uint32_t value) {
    return cam_.ctx()->handlers.SetReg(cam_.ctx(), DAL_UNIT_SENSOR_I2C, address, value);
  }
  GC_ERROR Get(uint16_t address, uint32_t* value) {
    return cam_.ctx()->handlers.GetReg(cam_.ctx(), DAL_UNIT_SENSOR_I2C, address, value);
  }
  uint32_t Read(uint16_t address) {
    uint32_t value = 0;
    EXPECT_EQ(Get(address, &value), GC_ERR_SUCCESS) << std::hex << address;
    return value;
  }
  GC_ERROR WriteController(uint16_t address, uint32_t value, uint32_t size) {
    return cam_.ctx()->handlers.WriteData(cam_.ctx(), DAL_UNIT_CPU, address, &value, size);
  }

  fakehw::Cx3Camera cam_;
};

// ---- 16-bit registers and their 8-bit halves ----

TEST_F(Ar2020csKit, SixteenBitWriteFillsBothByteRegistersHighFirst) {
  ASSERT_NE(cam_.ar2020cs(), nullptr);
  ASSERT_EQ(Set(0x0344, 0x1234), GC_ERR_SUCCESS);
  EXPECT_EQ(bank().Reg(0x0344), 0x1234);
  EXPECT_EQ(bank().Byte(0x0344), 0x12);
  EXPECT_EQ(bank().Byte(0x0345), 0x34);
  // The neighbouring 16-bit register is untouched.
  EXPECT_EQ(bank().Reg(0x0346), 0);
  EXPECT_EQ(bank().Writes(), (std::vector<Access>{{true, 0x0344, 0x1234, 2, false, false}}));
  EXPECT_EQ(Read(0x0344), 0x1234u);
  // A 16-bit access at the odd address spans the low byte and the next cell.
  EXPECT_EQ(Read(0x0345), 0x3400u);
}

TEST_F(Ar2020csKit, PresetByteRegistersReadAsOneSixteenBitValue) {
  struct Case {
    const char* what;
    uint16_t address;
    uint8_t high;
    uint8_t low;
    uint32_t read;
  };
  const Case cases[] = {
      {"streaming byte with its low neighbour", 0x0100, 0x01, 0x12, 0x0112},
      {"only the high byte", 0x0104, 0x01, 0x00, 0x0100},
      {"only the low byte", 0x0112, 0x00, 0x0C, 0x000C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bank().SetByte(c.address, c.high);
    bank().SetByte(static_cast<uint16_t>(c.address + 1), c.low);
    EXPECT_EQ(Read(c.address), c.read);
  }
  // Presets are not transfers.
  EXPECT_TRUE(bank().Writes().empty());
  EXPECT_EQ(bank().Reads(), (std::vector<uint16_t>{0x0100, 0x0104, 0x0112}));
}

// ---- power-up values and the revision field ----

TEST(Ar2020csBankPowerUp, ClockAndFrameRegistersStartAtZero) {
  const Ar2020csBank bank;
  for (uint16_t a : {0x0300, 0x0302, 0x0304, 0x0306, 0x0308, 0x030A, 0x0112, 0x0114, 0x0340,
                     0x0342, 0x0344, 0x0346, 0x0348, 0x0100, 0x0104}) {
    EXPECT_EQ(bank.Reg(a), 0) << std::hex << a;
  }
  EXPECT_FALSE(bank.Streaming());
  EXPECT_FALSE(bank.Held());
}

TEST(Ar2020csBankPowerUp, RevisionFieldSitsInBitsFourToSixOfItsRegister) {
  struct Case {
    uint16_t power_up;  // 0x0022 before the revision is put in
    uint8_t revision;
    uint16_t reg;
  };
  const Case cases[] = {
      {0x0000, 0, 0x0000},
      {0x0000, 2, 0x0020},
      {0x1A8F, 1, 0x1A9F},  // the other bits kept
      {0xFFFF, 0, 0xFF8F},
      {0x0000, 9, 0x0010},  // only three bits
  };
  for (const Case& c : cases) {
    Ar2020csBank::Options options;
    options.registers = {{0x0022, c.power_up}, {0x3000, 0x0B56}};
    options.revision = c.revision;
    const Ar2020csBank bank(options);
    EXPECT_EQ(bank.Reg(0x0022), c.reg) << c.revision;
    EXPECT_EQ(bank.Revision(), c.revision & 7);
    EXPECT_EQ(bank.Reg(0x3000), 0x0B56);
  }
}

TEST_F(Ar2020csKit, RevisionReadsThroughTheBackEndAndCanBeChanged) {
  EXPECT_EQ((Read(0x0022) >> 4) & 7, 1u);  // the default
  bank().SetRevision(2);
  EXPECT_EQ((Read(0x0022) >> 4) & 7, 2u);
  EXPECT_EQ(bank().Revision(), 2);
}

// ---- streaming byte, group hold and the log ----

TEST_F(Ar2020csKit, StreamingByteFollowsTheHighByteOfRegister0x0100) {
  bank().SetByte(0x0101, 0x03);  // the orientation byte beside it
  ASSERT_EQ(Set(0x0100, 0x0103), GC_ERR_SUCCESS);
  EXPECT_TRUE(bank().Streaming());
  ASSERT_EQ(Set(0x0100, 0x0003), GC_ERR_SUCCESS);
  EXPECT_FALSE(bank().Streaming());
  // A value in the low byte alone does not stream.
  ASSERT_EQ(Set(0x0100, 0x0001), GC_ERR_SUCCESS);
  EXPECT_FALSE(bank().Streaming());
}

TEST_F(Ar2020csKit, WritesUnderTheGroupHoldAreGroupedInOrder) {
  ASSERT_EQ(Set(0x0300, 0x0006), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(0x0104, 0x0100), GC_ERR_SUCCESS);
  EXPECT_TRUE(bank().Held());
  ASSERT_EQ(Set(0x329E, 0x0010), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(0x329C, 0x0020), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(0x0104, 0x0000), GC_ERR_SUCCESS);
  EXPECT_FALSE(bank().Held());
  ASSERT_EQ(Set(0x0302, 0x0001), GC_ERR_SUCCESS);

  const std::vector<Access> expected = {
      {true, 0x0300, 0x0006, 2, false, false}, {true, 0x0104, 0x0100, 2, false, false},
      {true, 0x329E, 0x0010, 2, true, false},  {true, 0x329C, 0x0020, 2, true, false},
      {true, 0x0104, 0x0000, 2, false, false}, {true, 0x0302, 0x0001, 2, false, false}};
  EXPECT_EQ(bank().Accesses(), expected);
  const auto groups = bank().HeldGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<Access>{expected[2], expected[3]}));
  EXPECT_EQ(bank().WritesOf(0x0104).size(), 2u);

  bank().ClearLog();
  EXPECT_TRUE(bank().Accesses().empty());
  EXPECT_EQ(bank().Reg(0x329C), 0x0020);  // clearing the log keeps the registers
}

// ---- refused transfers ----

TEST_F(Ar2020csKit, RefusedTransferStoresNothingAndFailsTheBackEndCall) {
  struct Case {
    const char* what;
    void (*arm)(Ar2020csKit*);
    bool second_write_refused;  // else the read between the writes is refused
  };
  const Case cases[] = {
      {"the second transfer", [](Ar2020csKit* t) { t->bank().FailAccess(2); }, false},
      {"the second write of 0x0300",
       [](Ar2020csKit* t) { t->bank().FailWrite(0x0300, 2); }, true},
      {"the bridge's second request 180",
       [](Ar2020csKit* t) { t->cam_.bridge().FailRequest(CX3_REQUEST_I2C_WRITE, 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bank().SetReg(0x0300, 0);
    bank().ClearLog();
    c.arm(this);
    EXPECT_EQ(Set(0x0300, 0x0004), GC_ERR_SUCCESS);
    uint32_t value = 0xDEAD;
    const GC_ERROR read = Get(0x0300, &value);
    const GC_ERROR second = Set(0x0300, 0x0006);
    if (c.second_write_refused) {
      EXPECT_EQ(read, GC_ERR_SUCCESS);
      EXPECT_NE(second, GC_ERR_SUCCESS);
      EXPECT_EQ(bank().Reg(0x0300), 0x0004);
      // Another transfer after the refusal goes through.
      EXPECT_EQ(Set(0x0300, 0x0008), GC_ERR_SUCCESS);
      EXPECT_EQ(bank().Reg(0x0300), 0x0008);
    } else {
      EXPECT_NE(read, GC_ERR_SUCCESS);
      EXPECT_EQ(second, GC_ERR_SUCCESS);
      EXPECT_EQ(bank().Reg(0x0300), 0x0006);
    }
  }
  // The last case's log: the bridge refused the second write before it
  // reached the bank, so the bank saw three transfers, none refused.
  EXPECT_EQ(bank().Accesses().size(), 3u);
  for (const Access& a : bank().Accesses()) EXPECT_FALSE(a.refused);
}

TEST_F(Ar2020csKit, RefusalIsLoggedAndCountsFromWhenItIsSet) {
  ASSERT_EQ(Set(0x0300, 0x0001), GC_ERR_SUCCESS);
  bank().FailWrite(0x0300);  // the next one, not counting the one before
  EXPECT_NE(Set(0x0300, 0x0002), GC_ERR_SUCCESS);
  EXPECT_EQ(bank().Accesses().back(), (Access{true, 0x0300, 0x0002, 2, false, true}));
  EXPECT_EQ(bank().WritesOf(0x0300).size(), 1u);
  EXPECT_EQ(bank().Reg(0x0300), 0x0001);
}

TEST_F(Ar2020csKit, SilentSensorRefusesEveryTransferUnlogged) {
  cam_.bridge().SetI2cDeviceAnswers(Ar2020csBank::kDevice, false);
  uint32_t value = 0;
  EXPECT_NE(Set(0x0100, 0x0100), GC_ERR_SUCCESS);
  EXPECT_NE(Get(0x0100, &value), GC_ERR_SUCCESS);
  EXPECT_FALSE(bank().Streaming());
  EXPECT_TRUE(bank().Accesses().empty());
}

// ---- controller writes beside the sensor's ----

TEST_F(Ar2020csKit, ControllerWritesKeepTheirOrderWithoutSensorTraffic) {
  cam_.bridge().ClearLog();
  ASSERT_EQ(WriteController(100, 4096, 4), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(0x0100, 0x0100), GC_ERR_SUCCESS);
  ASSERT_EQ(WriteController(101, 0x00A00000, 4), GC_ERR_SUCCESS);
  Read(0x0100);
  uint32_t status = 0;
  ASSERT_EQ(cam_.ctx()->handlers.ReadData(cam_.ctx(), DAL_UNIT_CPU, 119, &status, 4),
            GC_ERR_SUCCESS);
  ASSERT_EQ(WriteController(132, 3, 1), GC_ERR_SUCCESS);
  cam_.bridge().FailRequest(116);
  EXPECT_NE(WriteController(116, 1, 4), GC_ERR_SUCCESS);

  const auto writes = cam_.bridge().ControllerWrites();
  ASSERT_EQ(writes.size(), 3u);
  const uint16_t codes[] = {100, 101, 132};
  const uint32_t words[] = {4096, 0x00A00000, 3};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(writes[k].request, codes[k]);
    EXPECT_EQ(writes[k].Word(), words[k]);
  }
  EXPECT_EQ(writes[2].data.size(), 1u);
}

// ---- the enumerator's kit cameras ----

TEST(Ar2020csKitCameras, Ar2020csModelsCarryTheBankOtherCx3ModelsDoNot) {
  for (uint32_t model : {1566u, 1567u, 1833u}) {
    auto camera = fakehw::PresentUsbKitCamera(model);
    ASSERT_NE(camera, nullptr) << model;
    ASSERT_NE(camera->cx3(), nullptr) << model;
    Ar2020csBank* bank = camera->cx3()->ar2020cs();
    ASSERT_NE(bank, nullptr) << model;
    // The bridge's register view is the bank's.
    camera->cx3()->SetI2c(Ar2020csBank::kDevice, 0x0100, {0x01, 0x12});
    EXPECT_EQ(bank->Reg(0x0100), 0x0112);
    EXPECT_EQ(camera->cx3()->I2c(Ar2020csBank::kDevice, 0x0100),
              (std::vector<uint8_t>{0x01, 0x12}));
  }
  auto imx = fakehw::PresentUsbKitCamera(1579);
  ASSERT_NE(imx, nullptr);
  ASSERT_NE(imx->cx3(), nullptr);
  EXPECT_EQ(imx->cx3()->ar2020cs(), nullptr);
}

}  // namespace
}  // namespace test_kit_ar2020cs_test
