// The trigger, timer and input/output handlers of CCD cameras (legacy SAL
// type 7) on the kit's legacy USB 3.0 camera: the trigger bits, delay and
// frame-period timer with its tick correction, the register 3 layout of the
// outputs and inputs, LED 3 through the USB controller, the timestamp-reset
// register and the debounce registers. The camera is opened through the
// legacy enumeration as a camera of SAL type 7 with the I/O initialiser
// registered.
//
// A CCD camera drives no sensor register bank: the kit's passive chip sits
// behind the bank only as the camera's ordered log of FPGA register writes.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_ZE_ICX_IO.h"
#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"

namespace icx_io_test {
namespace {

using fakehw::LegacyPassiveChip;
using fakehw::LegacyUsb3Camera;
using Write = LegacyPassiveChip::Write;
using Words = std::vector<uint16_t>;

constexpr uint32_t kModel = 0x49435834;  // "ICX4"
constexpr uint32_t kIcxSalType = 7;

// Raw trigger modes of the camera context (GetTriggerKind: 1 hardware, 4
// software, 0 free run).
constexpr int32_t kRawFreeRun = 0;
constexpr int32_t kRawHardware = 1;
constexpr int32_t kRawSoftware = 4;

std::string Show(const std::vector<Write>& writes) {
  std::string text;
  for (const Write& w : writes) {
    text += "F" + std::to_string(w.reg) + "=" + std::to_string(w.value) + " ";
  }
  return text;
}

// A kit camera opened through the legacy enumeration as SAL type 7 with the
// I/O initialiser registered; the trigger in free run, frame-rate mode off.
class IcxIo : public kvtest::LegacySensorFixture<LegacyPassiveChip> {
 protected:
  IcxIo()
      : LegacySensorFixture({.model = kModel,
                             .inits = {{kIcxSalType, SAL_w5API_InitICXIOHandlers}},
                             .mapped_type = kIcxSalType,
                             .format = 0}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    Trigger(kRawFreeRun, 0);
    *ztctx::AcqTimingMode(camera_) = 0;
    *ztctx::TriggerDelay(camera_) = 0;
    *ztctx::FrameBurstCount(camera_) = 0;
    *ztctx::FrameRate(camera_) = 10.0f;
    chip_.ClearLog();
    kit_->ForgetHistory();
  }

  void Trigger(int32_t raw_mode, int32_t selector, bool inverted = false) {
    *ztctx::TriggerMode(camera_) = raw_mode;
    *ztctx::TriggerSelector(camera_) = selector;
    *ztctx::TriggerNegative(camera_) = inverted ? 1 : 0;
  }
  void FrameRateMode(float fps) {
    *ztctx::AcqTimingMode(camera_) = 1;
    *ztctx::FrameRate(camera_) = fps;
  }
  uint16_t FpgaReg(uint8_t reg) const { return static_cast<uint16_t>(kit_->Fpga(reg)); }
  // The values written to an FPGA register since the log was last cleared.
  Words Written(uint8_t reg) const { return chip_.FpgaValues(reg); }
};

// ---- the table ------------------------------------------------------------------

// The I/O initialiser writes exactly its slots over a common fill: the
// slots type 7 shares with the common handlers change, GetLED and the
// correction slots keep the common handlers, the rest stays as it was.
TEST(IcxIoTable, OverwritesItsSlotsOnTopOfTheCommonOnes) {
  SAL_w5API_Handlers common{};
  SAL_w5API_InitCommonHandlers(&common);
  SAL_w5API_Handlers table = common;
  SAL_w5API_InitICXIOHandlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    const bool own = (row.fill & SAL_FILL_TYPE(7)) != 0 && (row.fill & SAL_FILL_COMMON) != 0;
    if (own) {
      EXPECT_NE(nullptr, salSlotEntry(&table, row.slot)) << row.name;
      EXPECT_NE(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot)) << row.name;
    } else {
      EXPECT_EQ(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot)) << row.name;
    }
  }
  EXPECT_EQ(&SAL_w5API_Common_GetLED, table.GetLED);
  EXPECT_EQ(&SAL_ZE_ICX_SetGPOSource, table.SetGPOSource);
  EXPECT_EQ(&SAL_ZE_ICX_SetTimestampReset, table.SetTimestampReset);
}

// A camera of SAL type 7 opened through the legacy core carries the CCD
// trigger handler in slot 10, and calling it through the table programs the
// CCD FPGA's trigger register 4 (not the common design's register 3).
TEST_F(IcxIo, OpenedTypeSevenCameraAppliesTheTriggerThroughItsTable) {
  EXPECT_EQ(kIcxSalType, sensor_->sal_type);
  ASSERT_EQ(&SAL_ZE_ICX_ApplyTriggerMode, camera_->sal_handlers.ApplyTriggerMode);
  kit_->SetFpga(3, 0x0000);
  Trigger(kRawHardware, 0);
  EXPECT_EQ(0, camera_->sal_handlers.ApplyTriggerMode(sensor_));
  EXPECT_EQ(0xA000, FpgaReg(4) & 0xE000);
  EXPECT_TRUE(Written(3).empty()) << Show(chip_.fpga_writes());
  EXPECT_EQ((Words{1, 0}), Written(98));
}

// ---- the frame-period timer -------------------------------------------------------

// Frame periods in 10 ns ticks lose the FPGA's four ticks; a period too
// short for that programs 1.
TEST_F(IcxIo, TimerTakesFourTicksOffThePeriod) {
  struct Case {
    float fps;
    uint16_t low, mid, high;
  };
  const Case cases[] = {
      {10.0f, 38524, 152, 0},   // 10,000,000 ticks - 4 = 9,999,996
      {1000.0f, 34460, 1, 0},   // 100,000 - 4 = 99,996
      {30.0e6f, 1, 0, 0},       // 3 ticks
      {100.0e6f, 1, 0, 0},      // 1 tick
  };
  for (const Case& c : cases) {
    FrameRateMode(c.fps);
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZE_ICX_ProgramTriggerTimer(sensor_)) << c.fps;
    EXPECT_EQ(Words{c.low}, Written(100)) << c.fps;
    EXPECT_EQ(Words{c.mid}, Written(101)) << c.fps;
    EXPECT_EQ(Words{c.high}, Written(102)) << c.fps;
    EXPECT_EQ(Words{1}, Written(99)) << c.fps;
  }
}

// A period past 2^32 ticks whose low word is below four borrows from the
// high word: the low word wraps and the high word drops by one.
TEST_F(IcxIo, TimerBorrowsFromTheHighWord) {
  // A frame rate whose period is some whole number of 2^32 ticks plus 0-3:
  // found among the floats next to 1 / (k x 2^32 ticks).
  float found = 0.0f;
  uint32_t high = 0;
  uint32_t low = 0;
  *ztctx::AcqTimingMode(camera_) = 1;
  for (uint32_t k = 1; k < 200000 && found == 0.0f; ++k) {
    float fps = static_cast<float>(1.0 / (k * kSalTickWrapSeconds));
    fps = std::nextafter(fps, 0.0f);
    for (int step = 0; step < 4 && found == 0.0f; ++step, fps = std::nextafter(fps, 1.0f)) {
      *ztctx::FrameRate(camera_) = fps;
      uint32_t h = 0;
      uint32_t l = 100;
      GetFramePeriodTicks(sensor_, &h, &l);
      if (h >= 1 && h <= 256 && l < 4) {
        found = fps;
        high = h;
        low = l;
      }
    }
  }
  ASSERT_NE(0.0f, found) << "no frame rate with a low word below 4";
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZE_ICX_ProgramTriggerTimer(sensor_));
  const uint32_t wrapped = low - 4u;  // modulo 2^32
  EXPECT_EQ(Words{static_cast<uint16_t>(wrapped & 0xFFFF)}, Written(100)) << high << " " << low;
  EXPECT_EQ(Words{static_cast<uint16_t>(wrapped >> 16)}, Written(101));
  EXPECT_EQ(Words{static_cast<uint16_t>((high - 1) & 0xFF)}, Written(102));
}

// Outside frame-rate mode the timer is switched off, and only a frame-start
// selector is taken; nothing else of the timer is written.
TEST_F(IcxIo, TimerOffOutsideFrameRateMode) {
  for (int32_t selector : {0, 1, 2, 3, 4}) {
    Trigger(kRawHardware, selector);
    chip_.ClearLog();
    EXPECT_EQ(selector == 0 ? 0 : 5, SAL_ZE_ICX_ProgramTriggerTimer(sensor_)) << selector;
    EXPECT_EQ(Words{0}, Written(99)) << selector;
    EXPECT_TRUE(Written(100).empty() && Written(103).empty() && Written(4).empty()) << selector;
  }
}

// The burst register takes the count for a burst-start selector (at most
// 4095) and 0 otherwise; register 4 bit 1 runs the timer only for a
// free-running frame start while register 98 shows the sensor running.
TEST_F(IcxIo, TimerBurstCountAndEnable) {
  struct Case {
    const char* name;
    int32_t raw_mode;
    int32_t selector;
    uint32_t burst;
    uint16_t reg98;
    int32_t result;
    Words burst_written;
    bool enabled;
  };
  const Case cases[] = {
      {"free run, sensor running", kRawFreeRun, 0, 7, 0x8000, 0, {0}, true},
      {"free run, sensor stopped", kRawFreeRun, 0, 7, 0x7FFF, 0, {0}, false},
      {"hardware frame start", kRawHardware, 0, 7, 0x8000, 0, {0}, false},
      {"software burst start", kRawSoftware, 2, 4095, 0x8000, 0, {4095}, false},
      {"burst start, free run", kRawFreeRun, 2, 12, 0x8000, 0, {12}, false},
      {"burst count too large", kRawSoftware, 2, 4096, 0x8000, 1, {}, false},
      {"burst active", kRawHardware, 3, 12, 0x8000, 0, {0}, false},
  };
  for (const Case& c : cases) {
    FrameRateMode(10.0f);
    Trigger(c.raw_mode, c.selector);
    *ztctx::FrameBurstCount(camera_) = c.burst;
    kit_->SetFpga(98, c.reg98);
    kit_->SetFpga(4, c.enabled ? 0xF0F1 : 0xF0F3);  // bit 1 opposite to the answer
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZE_ICX_ProgramTriggerTimer(sensor_)) << c.name;
    EXPECT_EQ(c.burst_written, Written(103)) << c.name;
    if (c.result != 0) continue;
    EXPECT_EQ(c.enabled ? 0xF0F3 : 0xF0F1, FpgaReg(4)) << c.name;
  }
}

TEST_F(IcxIo, TimerRegisterFailuresAnswerFour) {
  struct Case {
    const char* name;
    bool frame_rate;
    uint8_t reg;
    bool read;
  };
  const Case cases[] = {
      {"timer off", false, 99, false},  {"period low", true, 100, false},
      {"period high", true, 102, false}, {"timer mode", true, 99, false},
      {"burst", true, 103, false},        {"enable write", true, 4, false},
      {"enable read", true, 4, true},     {"sensor state", true, 98, true},
  };
  for (const Case& c : cases) {
    *ztctx::AcqTimingMode(camera_) = c.frame_rate ? 1 : 0;
    if (c.read) {
      kit_->FailFpgaReads(c.reg, true);
    } else {
      kit_->FailFpgaWriteAt(c.reg, 1);
    }
    EXPECT_EQ(4, SAL_ZE_ICX_ProgramTriggerTimer(sensor_)) << c.name;
    kit_->FailFpgaReads(c.reg, false);
    kit_->FailFpgaWriteAt(c.reg, 0);
  }
}

// ---- the trigger mode -----------------------------------------------------------

// Register 4 keeps bits 0-12 and takes the trigger bits: hardware sets bit
// 13, and bit 15 except for burst active; an inverted hardware trigger bit
// 14; free run and software leave 13-15 clear.
TEST_F(IcxIo, TriggerBitsOfRegisterFour) {
  struct Case {
    const char* name;
    int32_t raw_mode;
    int32_t selector;
    bool inverted;
    uint16_t bits;
  };
  const Case cases[] = {
      {"hardware frame start", kRawHardware, 0, false, 0xA000},
      {"hardware frame start, inverted", kRawHardware, 0, true, 0xE000},
      {"hardware (raw 2)", 2, 0, false, 0xA000},
      {"hardware burst start", kRawHardware, 2, false, 0xA000},
      {"hardware burst active", kRawHardware, 3, false, 0x2000},
      {"hardware burst active, inverted", kRawHardware, 3, true, 0x6000},
      {"software", kRawSoftware, 0, true, 0x0000},
      {"free run", kRawFreeRun, 0, true, 0x0000},
  };
  for (const Case& c : cases) {
    FrameRateMode(10.0f);
    Trigger(c.raw_mode, c.selector, c.inverted);
    kit_->SetFpga(4, 0xFFFD);  // stale trigger bits, and bits 0-12 to keep
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZE_ICX_ApplyTriggerMode(sensor_)) << c.name;
    const Words reg4 = Written(4);
    ASSERT_FALSE(reg4.empty()) << c.name;
    EXPECT_EQ(0x1FFD | c.bits, reg4.front()) << c.name;
  }
}

// The sensor is held (98 = 1) before anything else and released (98 = 0)
// last, after the trigger bits, the delay and the timer.
TEST_F(IcxIo, TriggerModeRunsBetweenSensorHoldAndRelease) {
  FrameRateMode(10.0f);
  Trigger(kRawHardware, 0);
  *ztctx::TriggerDelay(camera_) = 5;
  kit_->SetFpga(4, 0);
  EXPECT_EQ(0, SAL_ZE_ICX_ApplyTriggerMode(sensor_));
  const std::vector<Write> expected = {
      {Write::kFpga, 98, 1},   {Write::kFpga, 4, 0xA000}, {Write::kFpga, 104, 6},
      {Write::kFpga, 105, 0},  {Write::kFpga, 100, 38524}, {Write::kFpga, 101, 152},
      {Write::kFpga, 102, 0},  {Write::kFpga, 99, 1},     {Write::kFpga, 103, 0},
      {Write::kFpga, 4, 0xA000}, {Write::kFpga, 98, 0},
  };
  EXPECT_EQ(expected, chip_.fpga_writes()) << Show(chip_.fpga_writes());
}

// The delay registers count the delay plus one in 18 bits; no delay writes
// zeros.
TEST_F(IcxIo, TriggerDelayRegisters) {
  struct Case {
    uint32_t delay;
    uint16_t low, high;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 2, 0}, {0xFFFF, 0, 1}, {0x2FFFF, 0, 3}, {0x3FFFF, 0, 0}, {0x50000, 1, 1},
  };
  for (const Case& c : cases) {
    *ztctx::TriggerDelay(camera_) = c.delay;
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZE_ICX_ApplyTriggerMode(sensor_)) << c.delay;
    EXPECT_EQ(Words{c.low}, Written(104)) << c.delay;
    EXPECT_EQ(Words{c.high}, Written(105)) << c.delay;
  }
}

// Outside frame-rate mode a selector other than frame start is refused with
// 5 once the sensor is held: the trigger register is not touched and the
// hold is released again.
TEST_F(IcxIo, TriggerSelectorOutsideFrameRateModeIsRefused) {
  Trigger(kRawHardware, 3);
  kit_->SetFpga(4, 0x0123);
  EXPECT_EQ(5, SAL_ZE_ICX_ApplyTriggerMode(sensor_));
  EXPECT_EQ((std::vector<Write>{{Write::kFpga, 98, 1}, {Write::kFpga, 98, 0}}),
            chip_.fpga_writes())
      << Show(chip_.fpga_writes());
  EXPECT_EQ(0x0123, FpgaReg(4));
  EXPECT_EQ(0, FpgaReg(98));

  // The same selector in frame-rate mode goes through.
  FrameRateMode(10.0f);
  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZE_ICX_ApplyTriggerMode(sensor_));
  EXPECT_EQ(0, FpgaReg(98));
}

// A free-run frame start outside frame-rate mode switches the timer off and
// answers 0; the timer's answer passes through the release otherwise.
TEST_F(IcxIo, TriggerModeAnswersTheTimersResult) {
  EXPECT_EQ(0, SAL_ZE_ICX_ApplyTriggerMode(sensor_));
  EXPECT_EQ(Words{0}, Written(99));

  FrameRateMode(10.0f);
  Trigger(kRawSoftware, 2);
  *ztctx::FrameBurstCount(camera_) = 5000;
  chip_.ClearLog();
  EXPECT_EQ(1, SAL_ZE_ICX_ApplyTriggerMode(sensor_));
  EXPECT_EQ((Words{1, 0}), Written(98));  // released all the same
}

TEST_F(IcxIo, TriggerModeRegisterFailuresAnswerFour) {
  struct Case {
    const char* name;
    uint8_t reg;
    int nth;  // 0: the reads fail
  };
  const Case cases[] = {
      {"hold", 98, 1},     {"trigger read", 4, 0}, {"trigger write", 4, 1},
      {"delay low", 104, 1}, {"delay high", 105, 1}, {"release", 98, 2},
  };
  for (const Case& c : cases) {
    if (c.nth == 0) {
      kit_->FailFpgaReads(c.reg, true);
    } else {
      kit_->FailFpgaWriteAt(c.reg, c.nth);
    }
    kit_->SetFpga(98, 0);
    chip_.ClearLog();
    EXPECT_EQ(4, SAL_ZE_ICX_ApplyTriggerMode(sensor_)) << c.name;
    kit_->FailFpgaReads(c.reg, false);
    kit_->FailFpgaWriteAt(c.reg, 0);
    // Once held, the sensor is released whatever failed on the way.
    const Words hold = Written(98);
    if (std::string(c.name) == "hold") {
      EXPECT_TRUE(hold.empty()) << c.name;
    } else if (std::string(c.name) != "release") {
      EXPECT_EQ((Words{1, 0}), hold) << c.name << ": " << Show(chip_.fpga_writes());
      EXPECT_EQ(0, FpgaReg(98)) << c.name;
    }
  }
}

// ---- inputs and outputs -----------------------------------------------------------

TEST_F(IcxIo, InputLevelsFromRegisterFour) {
  struct Case {
    uint16_t reg4;
    uint32_t port;
    int32_t level;
  };
  const Case cases[] = {
      {0x0100, 0, 1}, {0x0100, 1, 0}, {0x0200, 0, 0}, {0x0200, 1, 1},
      {0x0200, 2, 1}, {0xFCFF, 0, 0}, {0xFCFF, 1, 0},
  };
  for (const Case& c : cases) {
    kit_->SetFpga(4, c.reg4);
    EXPECT_EQ(c.level, SAL_ZE_ICX_GetGPILevel(sensor_, c.port)) << c.reg4 << " " << c.port;
  }
  kit_->FailFpgaReads(4, true);
  EXPECT_EQ(4, SAL_ZE_ICX_GetGPILevel(sensor_, 0));
  kit_->FailFpgaReads(4, false);
}

// Each single-bit setter of register 3 sets and clears its own bit per port
// and leaves every other bit as it was.
TEST_F(IcxIo, RegisterThreeBitsPerPort) {
  using Setter = int32_t (*)(SAL_w5API_Sensor*, uint32_t, int32_t);
  struct Case {
    const char* name;
    Setter set;
    uint32_t port;
    uint16_t bit;
  };
  const Case cases[] = {
      {"output level 0", SAL_ZE_ICX_SetGPOLevel, 0, 0x0100},
      {"output level 1", SAL_ZE_ICX_SetGPOLevel, 1, 0x0200},
      {"output level 3", SAL_ZE_ICX_SetGPOLevel, 3, 0x0200},
      {"port control 0", SAL_ZE_ICX_SetPortControlBit, 0, 0x0400},
      {"port control 1", SAL_ZE_ICX_SetPortControlBit, 1, 0x0800},
      {"input mode 0", SAL_ZE_ICX_SetGPIMode, 0, 0x1000},
      {"input mode 1", SAL_ZE_ICX_SetGPIMode, 1, 0x2000},
      {"invert 0", SAL_ZE_ICX_SetGPOInvert, 0, 0x0008},
      {"invert 1", SAL_ZE_ICX_SetGPOInvert, 1, 0x0080},
      {"invert 9 (port 1)", SAL_ZE_ICX_SetGPOInvert, 9, 0x0080},
  };
  for (const Case& c : cases) {
    for (uint16_t others : {uint16_t{0x0000}, uint16_t{0xFFFF}}) {
      kit_->SetFpga(3, others);
      EXPECT_EQ(0, c.set(sensor_, c.port, 1)) << c.name;
      EXPECT_EQ(others | c.bit, FpgaReg(3)) << c.name;
      EXPECT_EQ(0, c.set(sensor_, c.port, 0)) << c.name;
      EXPECT_EQ(others & ~c.bit & 0xFFFF, FpgaReg(3)) << c.name;
    }
  }
}

TEST_F(IcxIo, InputModeRefusesPortsAboveOne) {
  kit_->SetFpga(3, 0x0000);
  EXPECT_EQ(1, SAL_ZE_ICX_SetGPIMode(sensor_, 2, 1));
  EXPECT_TRUE(Written(3).empty());
}

// The output source code goes into the port's three bits (sources 5 and 6
// swap their codes); the invert bit and the other port stay.
TEST_F(IcxIo, OutputSourceCodesPerPort) {
  const uint16_t codes[8] = {0, 1, 2, 3, 4, 6, 5, 7};
  for (uint32_t port : {0u, 1u}) {
    const uint32_t shift = port * 4;
    for (uint32_t source = 0; source < 8; ++source) {
      for (uint16_t others : {uint16_t{0x0000}, uint16_t{0xFFFF}}) {
        kit_->SetFpga(3, others);
        EXPECT_EQ(0, SAL_ZE_ICX_SetGPOSource(sensor_, port, source)) << port << " " << source;
        const uint16_t expected =
            static_cast<uint16_t>((others & ~(7u << shift)) | (uint32_t{codes[source]} << shift));
        EXPECT_EQ(expected, FpgaReg(3)) << port << " " << source << " " << others;
      }
    }
  }
}

TEST_F(IcxIo, OutputSourceFiveOnPortOneIsCodeSix) {
  kit_->SetFpga(3, 0x0000);
  EXPECT_EQ(0, SAL_ZE_ICX_SetGPOSource(sensor_, 1, 5));
  EXPECT_EQ(0x0060, FpgaReg(3));
}

TEST_F(IcxIo, OutputSourceOutOfRangeIsRefused) {
  kit_->SetFpga(3, 0x1234);
  EXPECT_EQ(1, SAL_ZE_ICX_SetGPOSource(sensor_, 0, 8));
  EXPECT_EQ(1, SAL_ZE_ICX_SetGPOSource(sensor_, 1, 0xFFFFFFFFu));
  EXPECT_EQ(0x1234, FpgaReg(3));
}

TEST_F(IcxIo, RegisterThreeFailuresAnswerFour) {
  kit_->FailFpgaReads(3, true);
  EXPECT_EQ(4, SAL_ZE_ICX_SetGPOSource(sensor_, 0, 1));
  EXPECT_EQ(4, SAL_ZE_ICX_SetGPOLevel(sensor_, 0, 1));
  kit_->FailFpgaReads(3, false);
  kit_->FailFpgaWriteAt(3, 1);
  EXPECT_EQ(4, SAL_ZE_ICX_SetGPOInvert(sensor_, 1, 1));
  kit_->FailFpgaWriteAt(3, 0);
}

// ---- LEDs -------------------------------------------------------------------------

// LED 3 is switched by microcontroller command 1 carrying the mode in the
// last word of its 12-byte header; register 7 is read but not written.
TEST_F(IcxIo, LedThreeGoesThroughTheUsbController) {
  for (uint32_t mode : {1u, 0u}) {
    kit_->ForgetHistory();
    kit_->SetFpga(7, 0x8000);
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZE_ICX_SetLED(sensor_, 3, mode)) << mode;
    const auto mcu = kit_->mcu_commands();
    ASSERT_EQ(1u, mcu.size()) << mode;
    EXPECT_EQ(1, mcu[0].code) << mode;
    EXPECT_EQ(12, mcu[0].length) << mode;
    EXPECT_EQ(static_cast<int>(mode), mcu[0].parameter()) << mode;
    EXPECT_TRUE(Written(7).empty()) << mode;
    EXPECT_EQ(0x8000, FpgaReg(7)) << mode;
  }
}

TEST_F(IcxIo, LedThreeAnswersTheTransfersFailure) {
  LegacyUsb3Camera::McuAnswer failing;
  failing.fail_request = true;
  kit_->SetMcuAnswer(failing);
  EXPECT_EQ(3, SAL_ZE_ICX_SetLED(sensor_, 3, 1));
  kit_->SetMcuAnswer(LegacyUsb3Camera::McuAnswer{});
}

TEST_F(IcxIo, LedRefusals) {
  struct Case {
    const char* name;
    uint32_t led;
    uint32_t mode;
    bool fail_read;
    int32_t result;
  };
  const Case cases[] = {
      {"LED 3 mode 2", 3, 2, false, 1},
      {"LED 0", 0, 1, false, 1},
      {"LED 4", 4, 1, false, 1},
      {"register 7 unreadable", 3, 1, true, 4},
  };
  for (const Case& c : cases) {
    kit_->ForgetHistory();
    chip_.ClearLog();
    kit_->FailFpgaReads(7, c.fail_read);
    EXPECT_EQ(c.result, SAL_ZE_ICX_SetLED(sensor_, c.led, c.mode)) << c.name;
    kit_->FailFpgaReads(7, false);
    EXPECT_TRUE(kit_->mcu_commands().empty()) << c.name;
    EXPECT_TRUE(Written(7).empty()) << c.name;
  }
}

// LEDs 1 and 2 are register 7's, as on every camera.
TEST_F(IcxIo, LedsOneAndTwoUseRegisterSeven) {
  kit_->SetFpga(7, 0x8000);
  EXPECT_EQ(0, SAL_ZE_ICX_SetLED(sensor_, 1, 1));
  EXPECT_EQ(0x8010, FpgaReg(7));
  EXPECT_EQ(0, SAL_ZE_ICX_SetLED(sensor_, 2, 5));
  EXPECT_EQ(0x8710, FpgaReg(7));
  EXPECT_TRUE(kit_->mcu_commands().empty());
}

// ---- timestamp reset ------------------------------------------------------------------

// Register 51 takes the common layout (edge 14/15, flag 12, source bits),
// with sources 1 and 2 moved one bit up for port 1.
TEST_F(IcxIo, TimestampResetIntoRegisterFiftyOne) {
  *ztctx::CapabilityMask(camera_) = uint64_t{1} << 8;
  struct Case {
    uint32_t source, edge, port;
    int32_t flag;
    uint16_t value;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 0x4001}, {1, 0, 1, 0, 0x4002}, {2, 1, 0, 1, 0x9010},
      {2, 1, 1, 1, 0x9020}, {3, 0, 1, 0, 0x4100}, {4, 1, 1, 0x100, 0x8800},
      {5, 0, 0, 0, 0x4200}, {6, 0, 1, 1, 0x5400}, {0, 1, 1, 1, 0x0000},
      {1, 0, 2, 0, 0x4001},
  };
  for (const Case& c : cases) {
    kit_->SetFpga(51, 0xFFFF);
    EXPECT_EQ(0, SAL_ZE_ICX_SetTimestampReset(sensor_, c.source, c.edge, c.port, c.flag))
        << c.source << " " << c.port;
    EXPECT_EQ(c.value, FpgaReg(51)) << c.source << " " << c.edge << " " << c.port;
  }
  EXPECT_TRUE(Written(59).empty());
}

TEST_F(IcxIo, TimestampResetRefusals) {
  *ztctx::CapabilityMask(camera_) = uint64_t{1} << 8;
  EXPECT_EQ(1, SAL_ZE_ICX_SetTimestampReset(sensor_, 7, 0, 0, 0));
  EXPECT_EQ(1, SAL_ZE_ICX_SetTimestampReset(sensor_, 1, 2, 0, 0));
  EXPECT_TRUE(Written(51).empty());
  kit_->FailFpgaWriteAt(51, 1);
  EXPECT_EQ(3, SAL_ZE_ICX_SetTimestampReset(sensor_, 1, 0, 1, 0));
  kit_->FailFpgaWriteAt(51, 0);
  *ztctx::CapabilityMask(camera_) = ~(uint64_t{1} << 8);
  EXPECT_EQ(5, SAL_ZE_ICX_SetTimestampReset(sensor_, 1, 0, 1, 0));
  EXPECT_TRUE(Written(51).empty());
}

// ---- debounce -------------------------------------------------------------------------

// Enable (bit 15) and polarity (bit 14) go to register 6 for a nonzero
// selector, else register 5; the other register and bits stay.
TEST_F(IcxIo, DebounceBitsBySelector) {
  using Setter = int32_t (*)(SAL_w5API_Sensor*, uint16_t, uint16_t);
  struct Case {
    const char* name;
    Setter set;
    uint16_t selector;
    uint8_t reg;
    uint16_t bit;
  };
  const Case cases[] = {
      {"enable 0", SAL_ZE_ICX_SetDebounceEnable, 0, 5, 0x8000},
      {"enable 1", SAL_ZE_ICX_SetDebounceEnable, 1, 6, 0x8000},
      {"enable 7", SAL_ZE_ICX_SetDebounceEnable, 7, 6, 0x8000},
      {"polarity 0", SAL_ZE_ICX_SetDebouncePolarity, 0, 5, 0x4000},
      {"polarity 1", SAL_ZE_ICX_SetDebouncePolarity, 1, 6, 0x4000},
  };
  for (const Case& c : cases) {
    const uint8_t other = c.reg == 5 ? 6 : 5;
    kit_->SetFpga(c.reg, 0x0123);
    kit_->SetFpga(other, 0x0456);
    EXPECT_EQ(0, c.set(sensor_, 1, c.selector)) << c.name;
    EXPECT_EQ(0x0123 | c.bit, FpgaReg(c.reg)) << c.name;
    EXPECT_EQ(0, c.set(sensor_, 0, c.selector)) << c.name;
    EXPECT_EQ(0x0123, FpgaReg(c.reg)) << c.name;
    EXPECT_EQ(0x0456, FpgaReg(other)) << c.name;
  }
}

// The debounce registers hold the time and both flags: after a failed read
// nothing is written and the read's code is the answer; a failed write
// answers its own code.
TEST_F(IcxIo, DebounceWritesNothingAfterAFailedReadAndAnswersTheWrite) {
  using Setter = int32_t (*)(SAL_w5API_Sensor*, uint16_t, uint16_t);
  struct Case {
    const char* name;
    Setter set;
    uint16_t value;
    uint16_t selector;
    uint8_t reg;
  };
  const Case cases[] = {
      {"enable 0", SAL_ZE_ICX_SetDebounceEnable, 1, 0, 5},
      {"enable 1", SAL_ZE_ICX_SetDebounceEnable, 1, 1, 6},
      {"polarity 0", SAL_ZE_ICX_SetDebouncePolarity, 0, 0, 5},
      {"polarity 1", SAL_ZE_ICX_SetDebouncePolarity, 0, 1, 6},
      {"time 1", SAL_ZE_ICX_SetDebounceTime, 125, 1, 6},
  };
  for (const Case& c : cases) {
    kit_->SetFpga(c.reg, 0x4123);
    kit_->FailFpgaReads(c.reg, true);
    chip_.ClearLog();
    EXPECT_EQ(3, c.set(sensor_, c.value, c.selector)) << c.name;
    kit_->FailFpgaReads(c.reg, false);
    EXPECT_TRUE(Written(c.reg).empty()) << c.name << ": " << Show(chip_.fpga_writes());
    EXPECT_EQ(0x4123, FpgaReg(c.reg)) << c.name << ": the time and the flags stay";
    EXPECT_EQ(0, c.set(sensor_, c.value, c.selector)) << c.name << ": the retry";
    EXPECT_NE(0x4123, FpgaReg(c.reg)) << c.name;
  }
  kit_->FailFpgaWriteAt(5, 1);
  EXPECT_EQ(3, SAL_ZE_ICX_SetDebouncePolarity(sensor_, 1, 0));
  kit_->FailFpgaWriteAt(5, 0);
}

// The debounce time keeps the top three bits and takes time / 10 in the
// register of its channel.
TEST_F(IcxIo, DebounceTimeByChannel) {
  kit_->SetFpga(5, 0xE3FF);
  kit_->SetFpga(6, 0xE3FF);
  EXPECT_EQ(0, SAL_ZE_ICX_SetDebounceTime(sensor_, 125, 1));
  EXPECT_EQ(0xE00C, FpgaReg(6));
  EXPECT_EQ(0xE3FF, FpgaReg(5));
  EXPECT_EQ(0, SAL_ZE_ICX_SetDebounceTime(sensor_, 50, 0));
  EXPECT_EQ(0xE005, FpgaReg(5));
}

}  // namespace
}  // namespace icx_io_test
