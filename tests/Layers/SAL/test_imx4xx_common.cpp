// The IMX4xx base on a kit board, with the kit's chip in the IMX4xx dialect
// behind camera register 66 and the SLVS-EC receiver model: register
// access and its address limits, the mode register and mode index, the
// register programs, XHS and XVS timing, the line period, exposure in its
// three forms, bit depth, shutter mode, parallel ADC, the mode changes,
// binning ranges, the camera logic's binning, gains, black level, test
// pattern, lanes, height and vertical offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/sal_imx4xx_tables.gen.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_common_test {
namespace {

using imx4xx_test::AnswerZeroFps;
using imx4xx_test::Imx4xxCamera;
using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kImx461;
using imx4xx_test::kImx661;
using imx4xx_test::kImx811;
using imx4xx_test::kQrl;
using imx4xx_test::kUsbBoard;
using imx4xx_test::kX4G3;
using imx4xx_test::Options;
using imx4xx_test::Quiet;

// Camera registers.
constexpr uint32_t kReg23 = 23;
constexpr uint32_t kReg64 = 64;
constexpr uint32_t kReg65 = 65;
// Sensor registers are reached through words written to this camera register, so an empty write
// log here is how the tests below show that the sensor was neither read nor written.
constexpr uint32_t kRegPort = 66;
constexpr uint32_t kReg67 = 67;
constexpr uint32_t kRegGain = 68;
constexpr uint32_t kRegHeight = 69;
constexpr uint32_t kReg70 = 70;
constexpr uint32_t kRegXhs = 71;
constexpr uint32_t kRegXvs = 72;
constexpr uint32_t kReg73 = 73;
constexpr uint32_t kRegLink = 80;
constexpr uint32_t kRegDigitalGain = 56;

// Sensor registers.
constexpr uint32_t kMode = 1;
constexpr uint32_t kShutter = 2;
constexpr uint32_t kHeightLatch = 5;
constexpr uint32_t kOffsetLow = 6;
constexpr uint32_t kOffsetHigh = 7;
constexpr uint32_t kHeightLow = 8;
constexpr uint32_t kHeightHigh = 9;
// A sensor register address, unrelated to camera register 64 above: the two are separate address
// spaces. The level occupies four registers from here, 64 to 67, as two copies of a low and a high
// byte.
constexpr uint32_t kBlack = 64;
constexpr uint32_t kPattern = 196;

// Builds the options for one camera of the table-driven tests. The defaults are the X4G3 board and
// a mode register of 0, which the IMX411 and IMX455 map to mode index 1; a test passes another
// mode register to start the sensor in a different mode.
Options Sensor(uint32_t type, uint32_t interface_type = kX4G3, uint8_t mode_register = 0) {
  Options o;
  o.sensor_type = type;
  o.interface_type = interface_type;
  o.mode_register = mode_register;
  return o;
}

// Format code of the SLVS-EC receiver (register 80 bits 3-5).
uint32_t LinkFormat(const Imx4xxCamera& cam) { return (cam.CameraReg(kRegLink) >> 3) & 7; }
// Lane code of the SLVS-EC receiver (register 80 bits 0-2).
uint32_t LinkLanes(const Imx4xxCamera& cam) { return cam.CameraReg(kRegLink) & 7; }
// Register 67: start-line offset L and whole frames w.
uint32_t StartLine(const Imx4xxCamera& cam) { return cam.CameraReg(kReg67) >> 12; }
uint32_t WholeFrames(const Imx4xxCamera& cam) { return cam.CameraReg(kReg67) & 0xFFF; }

// ---------------------------------------------------------------------------
// Register access

TEST(Imx4xxRegisterAccess, AddressLimitsPerSensorAndOnePast) {
  // The rows come in pairs, the last address a sensor accepts and the one after it, for instance
  // 2815 and 2816 on the IMX411. Widening a limit in the handlers means changing both rows of its
  // pair.
  struct Case {
    uint32_t type;
    uint32_t address;
    int32_t code;
  };
  const Case cases[] = {
      {kImx411, 2815, GC_ERR_SUCCESS}, {kImx411, 2816, GC_ERR_INVALID_PARAMETER},
      {kImx455, 2815, GC_ERR_SUCCESS}, {kImx455, 2816, GC_ERR_INVALID_PARAMETER},
      {kImx661, 8191, GC_ERR_SUCCESS}, {kImx661, 8192, GC_ERR_INVALID_PARAMETER},
      {kImx811, 47103, GC_ERR_SUCCESS}, {kImx811, 47104, GC_ERR_INVALID_PARAMETER},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " @" << c.address);
    Imx4xxCamera cam(Sensor(c.type));
    // The chip is seeded past the limit as well, so that a refused write which still got through
    // would show as a changed value.
    cam.chip().SetReg(c.address, 0xA5);
    uint32_t value = 0;
    EXPECT_EQ(SAL_IMX4xx_GetSensorRegister(cam.ctx(), c.address, &value), c.code);
    EXPECT_EQ(SAL_IMX4xx_SetSensorRegister(cam.ctx(), c.address, 0x3C), c.code);
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(value, 0xA5u);
      // A read sends the address shifted up by 8 bits, a write sends the same with bit 24 set and
      // the data in the low byte. For address 2815 (0x0AFF) the read word is 0x000AFF00 and the
      // write word 0x010AFF3C.
      EXPECT_EQ(cam.CameraWritesTo(kRegPort),
                (std::vector<uint32_t>{c.address * 256, 0x01000000u + c.address * 256 + 0x3C}));
      EXPECT_EQ(cam.chip().Reg(c.address), 0x3C);
    } else {
      EXPECT_TRUE(cam.CameraWritesTo(kRegPort).empty());
      EXPECT_EQ(cam.chip().Reg(c.address), 0xA5);
    }
  }
}

TEST(Imx4xxRegisterAccess, WriteWaitsBeforeOnlyAndReadWaitsForItsValue) {
  Imx4xxCamera cam;
  ASSERT_EQ(SAL_IMX4xx_SetSensorRegister(cam.ctx(), 300, 7), GC_ERR_SUCCESS);
  // One read of the port before the write word, none after it.
  EXPECT_EQ(cam.chip().port_reads(), 1);
  cam.chip().SetReg(301, 0x42);
  uint32_t value = 0;
  ASSERT_EQ(SAL_IMX4xx_GetSensorRegister(cam.ctx(), 301, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x42u);
  // The count is cumulative: one port read from the earlier write, then two for this read, one
  // before its request word goes out and one that brings the value back.
  EXPECT_EQ(cam.chip().port_reads(), 3);
  Quiet quiet;
  EXPECT_EQ(SAL_IMX4xx_GetSensorRegister(cam.ctx(), 301, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(Imx4xxRegisterAccess, PollReadsFirstAndTimesOutOnlyWhileBusy) {
  {
    // An expired operation timer does not stop an idle port.
    Imx4xxCamera cam;
    // The timer is set to 1 ms and the clock then moved 10 ms, so it has run out before the access
    // starts. The access must still succeed, because the port is read before the timer is
    // consulted and an idle port ends the wait at once.
    cam.ArmTimer(1);
    cam.clock().Advance(10);
    EXPECT_EQ(SAL_IMX4xx_SetSensorRegister(cam.ctx(), 10, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(10), 1);
  }
  {
    Options o;
    o.use_chip_options = true;
    o.chip = imx4xx_test::Imx4xxChip();
    o.chip.stuck_busy = true;
    Imx4xxCamera cam(o);
    // Each board access moves the virtual clock by a millisecond. The poll on the port that stays
    // busy reaches the 50 ms timer through this cost.
    cam.board().SetAccessCost(1);
    cam.ArmTimer(50);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX4xx_SetSensorRegister(cam.ctx(), 10, 1); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
    EXPECT_NE(log.find("SAL_IMX4xx_SetSensorRegister"), std::string::npos) << log;
    // The wait comes before the word, so a port that never becomes idle must not receive one.
    EXPECT_TRUE(cam.CameraWritesTo(kRegPort).empty());
  }
}

// ---------------------------------------------------------------------------
// Mode register and mode index

TEST(Imx4xxModeIndex, MapsTheModeRegisterPerSensor) {
  // Each row gives the raw mode register and the index it maps to. The index is compared only for
  // rows that succeed; the 0 in the refused rows is a filler. The same register value can mean
  // different things per sensor: 5 is index 4 on the IMX411 and index 3 on the IMX455.
  struct Case {
    uint32_t type;
    uint8_t mode_register;
    int32_t code;
    uint32_t mode_index;
  };
  const Case cases[] = {
      {kImx411, 0, GC_ERR_SUCCESS, 1},     {kImx411, 1, GC_ERR_SUCCESS, 2},
      {kImx411, 4, GC_ERR_SUCCESS, 3},     {kImx411, 5, GC_ERR_SUCCESS, 4},
      {kImx411, 2, GC_ERR_NOT_IMPLEMENTED, 0},
      {kImx461, 0x85, GC_ERR_SUCCESS, 4},  // bit-depth code ignored
      {kImx461, 6, GC_ERR_NOT_IMPLEMENTED, 0},
      {kImx455, 0, GC_ERR_SUCCESS, 1},     {kImx455, 1, GC_ERR_SUCCESS, 2},
      {kImx455, 5, GC_ERR_SUCCESS, 3},     {kImx455, 6, GC_ERR_SUCCESS, 4},
      {kImx455, 0xE9, GC_ERR_SUCCESS, 6},  {kImx455, 4, GC_ERR_NOT_IMPLEMENTED, 0},
      {kImx661, 0, GC_ERR_INVALID_VALUE, 0},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " mode " << int{c.mode_register});
    // The top three bits of the seeded value are the bit-depth code and must not influence the
    // index: 0xE9 on the IMX455 is code 0xE0 plus mode 9, which gives index 6.
    Imx4xxCamera cam(Sensor(c.type, kX4G3, c.mode_register));
    uint32_t mode_index = 0;
    EXPECT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), c.code);
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(mode_index, c.mode_index);
    }
  }
}

TEST(Imx4xxModeIndex, ImxEightElevenFollowsItsFeaturesWithoutARead) {
  // Multiple ADC is decided first: 4 gives index 4 and 2 gives index 3, whatever the binning.
  // Otherwise a binning of 2 gives index 6 with pattern 1 and index 5 with pattern 2, and the
  // remaining rows fall to index 2.
  struct Case {
    uint32_t multiple_adc;
    uint32_t binning;
    uint32_t pattern;
    uint32_t mode_index;
  };
  const Case cases[] = {
      {4, 2, 1, 4}, {2, 2, 1, 3}, {1, 2, 1, 6}, {1, 2, 2, 5}, {1, 1, 1, 2}, {0, 3, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.multiple_adc << " " << c.binning << " " << c.pattern);
    // The mode register holds 9 as a decoy. The sensor's index must come from the camera
    // definition, which the empty port log at the end of the loop confirms.
    Imx4xxCamera cam(Sensor(kImx811, kX4G3, 9));
    cam.def().MultipleADC.value = c.multiple_adc;
    cam.def().BinningHorizontal.value = c.binning;
    cam.def().BinningHorizontalPattern.value = c.pattern;
    uint32_t mode_index = 0;
    ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
    EXPECT_EQ(mode_index, c.mode_index);
    EXPECT_TRUE(cam.CameraWritesTo(kRegPort).empty());
  }
}

TEST(Imx4xxModeIndex, SensorAccessOffReadsModeZero) {
  Imx4xxCamera cam(Sensor(kImx455, kX4G3, 6));
  // With sensor access off the register counts as 0, hence index 1. The chip really holds 6, which
  // on the IMX455 would be index 4, so a read that slipped through would change the answer.
  cam.ctx()->sensor_init_disabled = 1;
  uint32_t mode_index = 0;
  ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
  EXPECT_EQ(mode_index, 1u);
  EXPECT_TRUE(cam.CameraWritesTo(kRegPort).empty());
}

// ---------------------------------------------------------------------------
// Register programs

TEST(Imx4xxPrograms, CarryTheDeclaredRowsAndOneModeRowPerModePart) {
  // The totals pin the size each program declares for itself. The keys are the mode indices that
  // have a part of their own; the IMX455 has 6 but no 5, and a later test relies on that gap.
  struct Case {
    const SAL_KitProgram* program;
    uint32_t total;
    std::vector<uint32_t> mode_keys;
  };
  const Case cases[] = {
      {&IMX411_RegisterProgram, 263, {1, 2, 3, 4}},
      {&IMX455_RegisterProgram, 654, {1, 2, 3, 4, 6}},
      {&IMX461_RegisterProgram, 298, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program->name);
    EXPECT_EQ(c.program->declared_total, c.total);
    for (uint32_t key : c.mode_keys) {
      uint32_t mode_rows = 0;
      for (uint32_t row = 0; row < c.program->row_count; ++row) {
        // A mode part must write the mode register exactly once. With no such row the sensor would
        // stay in its old mode while the rest of the part was loaded, and a second row would make
        // the final mode depend on row order.
        if (c.program->rows[row].key == key && c.program->rows[row].address == kMode) ++mode_rows;
      }
      EXPECT_EQ(mode_rows, 1u) << "key " << key;
    }
  }
}

TEST(Imx4xxPrograms, ModePartSetsTheModeRegisterThatMapsBackToItsIndex) {
  // The expected register is the mode's own bits plus the depth code: 0 for 16 bits, 64 for 14,
  // 128 for 12 and 160 for 11. IMX455 index 3 at 12 bits is 5 + 128 = 133.
  struct Case {
    uint32_t type;
    uint32_t mode_index;
    uint32_t bit_depth;
    uint8_t mode_register;
  };
  const Case cases[] = {
      {kImx455, 3, 12, 5 + 128}, {kImx455, 6, 16, 9},     {kImx455, 2, 14, 1 + 64},
      {kImx411, 4, 11, 5 + 160}, {kImx461, 2, 14, 1 + 64}, {kImx461, 1, 12, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " index " << c.mode_index);
    Imx4xxCamera cam(Sensor(c.type));
    ASSERT_EQ(SAL_IMX4xx_InitRegisters(cam.ctx(), c.mode_index, c.bit_depth), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(kMode), std::vector<uint8_t>{c.mode_register});
    // Reading the index back closes the loop between the program tables and the register mapping.
    // If one of them changes without the other, the driver would look up timing for a mode the
    // sensor is not in.
    uint32_t back = 0;
    ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, c.mode_index);
  }
}

TEST(Imx4xxPrograms, RefusalsWriteNothing) {
  // Not all rows are errors. IMX455 index 5 has no part in the program, and the call answers
  // success without writing anything, so a success code alone does not show that a mode was
  // programmed.
  struct Case {
    uint32_t type;
    uint32_t mode_index;
    uint32_t bit_depth;
    int32_t code;
  };
  const Case cases[] = {
      {kImx455, 1, 10, GC_ERR_ERROR},       // 10 bits has no program column
      {kImx455, 1, 8, GC_ERR_ERROR},
      {kImx811, 2, 12, GC_ERR_INVALID_VALUE},  // no program for the sensor
      {kImx455, 5, 12, GC_ERR_SUCCESS},     // a mode without a part
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.mode_index << " " << c.bit_depth);
    Imx4xxCamera cam(Sensor(c.type));
    EXPECT_EQ(SAL_IMX4xx_InitRegisters(cam.ctx(), c.mode_index, c.bit_depth), c.code);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

// ---------------------------------------------------------------------------
// Line timing (XHS)

TEST(Imx4xxXhs, CountAndLinePeriodFromTableAndCurrentPeriod) {
  // The count is the period times 72 clocks per microsecond, made even, kept at or above the
  // table's minimum and at most 16368; register 71 holds the count less one. A period of 20.17 us
  // is 1452.24 clocks, which becomes 1453, then 1454, and the register reads 1453. A period of 5
  // us is 360 clocks, below the minimum of 624, so the register reads 623.
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t interface_type;
    uint32_t mode_index;
    uint32_t bit_depth;
    float period;
    float period_min;  // expected
    uint32_t reg71;    // expected
    float period_after;
  };
  const float c624 = 624.0f / 72.0f;
  const Case cases[] = {
      {"below the minimum gives the count itself", kImx455, kX4G3, 1, 12, 5.0f, c624, 623,
       624.0f * (1.0f / 72.0f)},
      {"at the minimum gives the count itself", kImx455, kX4G3, 1, 12, 624.0f / 72.0f, c624,
       623, 624.0f * (1.0f / 72.0f)},
      {"odd count raised: 1453 -> 1454", kImx455, kX4G3, 1, 12, 20.17f, c624, 1453, 20.17f},
      {"even count kept", kImx455, kX4G3, 1, 12, 20.16f, c624, 1451, 20.16f},
      {"count limited to 16368", kImx455, kX4G3, 1, 12, 400.0f, c624, 16367, 400.0f},
      {"no row: minimum 0, count from the period", kImx455, kX4G3, 7, 12, 20.0f, 0.0f, 1441,
       20.0f},
      {"10 and 11 bits share a column", kImx411, kX4G3, 1, 10, 1.0f, 1046.0f / 72.0f, 1045,
       1046.0f * (1.0f / 72.0f)},
      {"11 bits", kImx411, kX4G3, 1, 11, 1.0f, 1046.0f / 72.0f, 1045, 1046.0f * (1.0f / 72.0f)},
      {"IMX811 on the X4G3 board", kImx811, kX4G3, 6, 12, 1.0f, 342.0f / 72.0f, 341,
       342.0f * (1.0f / 72.0f)},
      {"IMX811 over USB like X4G3", kImx811, kUsbBoard, 6, 12, 1.0f, 342.0f / 72.0f, 341,
       342.0f * (1.0f / 72.0f)},
      {"IMX811 on the QRL board", kImx811, kQrl, 6, 12, 1.0f, 674.0f / 72.0f, 673,
       674.0f * (1.0f / 72.0f)},
      {"IMX461 last row of the mode", kImx461, kX4G3, 4, 16, 1.0f, 876.0f / 72.0f, 875,
       876.0f * (1.0f / 72.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam(Sensor(c.type, c.interface_type));
    // The wanted period is not an argument: SetXHSPeriod takes it from the definition and writes
    // the corrected one back there. The value must therefore be in place before the call.
    cam.def().SensorLinePeriod.value = c.period;
    ASSERT_EQ(SAL_IMX4xx_SetXHSPeriod(cam.ctx(), c.mode_index, c.bit_depth), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, c.period_min);
    EXPECT_EQ(cam.CameraReg(kRegXhs), c.reg71);
    // The stored period changes only when it lay below the minimum. Rounding the count to even, or
    // limiting it to 16368, leaves the stored period as requested: 400 us stays 400 us although
    // 28800 clocks do not fit.
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, c.period_after);
    EXPECT_FLOAT_EQ(cam.def().PreciseLinePeriod.value, c.period_after);
  }
}

// The two refusals differ: a depth without a table column answers GC_ERR_ERROR, a sensor without a
// table GC_ERR_INVALID_VALUE. In both cases register 71 must not be touched.
TEST(Imx4xxXhs, RefusesOtherDepthsAndSensors) {
  Quiet quiet;
  Imx4xxCamera cam;
  EXPECT_EQ(SAL_IMX4xx_SetXHSPeriod(cam.ctx(), 1, 8), GC_ERR_ERROR);
  Imx4xxCamera other(Sensor(kImx661));
  EXPECT_EQ(SAL_IMX4xx_SetXHSPeriod(other.ctx(), 1, 12), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.CameraWritesTo(kRegXhs).empty());
  EXPECT_TRUE(other.CameraWritesTo(kRegXhs).empty());
}

// ---------------------------------------------------------------------------
// Frame timing (XVS)

TEST(Imx4xxXvs, TableHeightAndTheFrameRateLimit) {
  // Register 72 holds the frame length less one, so the table's 6440 lines read as 6439. Taking
  // 100 lines off the height gives 6340 lines, read as 6339. At 1 frame per second and 20 us per
  // line the limit asks for 50000 lines and wins; at 10 frames per second it asks for 5000 and the
  // longer table value stays.
  struct Case {
    const char* name;
    uint32_t shutter;
    uint32_t timing_mode;
    uint32_t trigger_mode;
    float fps;
    uint32_t height_below_max;
    uint32_t reg72;
  };
  const Case cases[] = {
      {"free run: the table", 1, 0, 0, 1.0f, 0, 6439},
      {"the height below the maximum taken away", 1, 0, 0, 1.0f, 100, 6339},
      {"frame-rate limit raises to 1e6 / f / lp", 1, 2, 0, 1.0f, 0, 49999},
      {"limit below the table keeps the table", 1, 2, 0, 10.0f, 0, 6439},
      {"not while triggered", 1, 2, 1, 1.0f, 0, 6439},
      {"not in global reset release", 2, 2, 0, 1.0f, 0, 6439},
      {"a zero frame rate sets no limit", 1, 2, 0, 0.0f, 0, 6439},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.SensorShutterMode.value = c.shutter;
    d.AcquisitionTimingMode.value = c.timing_mode;
    d.AcquisitionFrameRate.value = c.fps;
    // The height is given relative to the maximum because the frame length is the table entry less
    // the lines cut from the full height; at full height the table value appears unchanged.
    d.Height.value = d.HeightMax.value - c.height_below_max;
    ASSERT_EQ(SAL_Common_SetTriggerMode(cam.ctx(), c.trigger_mode), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_IMX4xx_SetXVSPeriod(cam.ctx(), 1, 12), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kRegXvs), c.reg72);
  }
}

TEST(Imx4xxXvs, EntryPerSensorModeAndDepth) {
  struct Case {
    uint32_t type;
    uint32_t mode_index;
    uint32_t bit_depth;
    uint32_t lines;
  };
  const Case cases[] = {
      {kImx411, 1, 14, 10768}, {kImx411, 3, 12, 5382}, {kImx461, 3, 14, 4436},
      {kImx461, 2, 10, 8852},  {kImx811, 5, 16, 6618}, {kImx455, 6, 11, 2158},
      {kImx455, 7, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.mode_index << " " << c.bit_depth);
    Imx4xxCamera cam(Sensor(c.type));
    // Starts at 1 so that the row without a table entry, which must answer 0 lines with success,
    // shows that the output was really written.
    uint32_t lines = 1;
    ASSERT_EQ(SAL_IMX4xx_GetMinimalXVSPeriod(cam.ctx(), c.mode_index, c.bit_depth, &lines),
              GC_ERR_SUCCESS);
    EXPECT_EQ(lines, c.lines);
  }
}

// ---------------------------------------------------------------------------
// Line period

TEST(Imx4xxLinePeriod, MaximumAcceptedAndAboveRefused) {
  // 400 us is the last accepted value, and it already exceeds what the line counter can hold, so
  // register 71 shows its limit of 16367. The refusal just above it must leave both the register
  // and the stored period as they were.
  struct Case {
    float period;
    int32_t code;
  };
  for (const Case c : {Case{400.0f, GC_ERR_SUCCESS}, Case{400.01f, GC_ERR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(c.period);
    Quiet quiet;
    Imx4xxCamera cam;
    EXPECT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), c.period), c.code);
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(cam.CameraWritesTo(kRegXhs), std::vector<uint32_t>{16367});
      // The shortest exposure is two lines, so it moves with the line period: 2 x 400 us.
      EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, 800.0f);
    } else {
      EXPECT_TRUE(cam.CameraWritesTo(kRegXhs).empty());
      EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, 20.0f);
    }
  }
}

TEST(Imx4xxLinePeriod, BelowTheMinimumRaisedAndExposureFollows) {
  Imx4xxCamera cam;
  // An exposure below any possible minimum, so the new line period has to raise it. Two lines of
  // 624 / 72 = 8.67 us make the new minimum about 17.33 us.
  cam.def().ExposureTime.value = 1.0f;
  ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 1.0f), GC_ERR_SUCCESS);
  const float minimum = 624.0f / 72.0f;
  EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, minimum);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, 2.0f * minimum);
  // The exposure was re-applied with the new minimum.
  EXPECT_EQ(cam.CameraWritesTo(kReg65), std::vector<uint32_t>{2});
  EXPECT_NEAR(cam.def().ExposureTime.value, 2.0f * minimum, 0.05f);
}

TEST(Imx4xxLinePeriod, RefusedWhileAcquiring) {
  Quiet quiet;
  Imx4xxCamera cam;
  // The line period is refused while images are being acquired, and the stored value has to
  // survive the refusal, since later timing is calculated from it.
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 30.0f), GC_ERR_ACCESS_DENIED);
  EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, 20.0f);
}

// ---------------------------------------------------------------------------
// Exposure

// IMX455, mode index 1, 12 bits, full height: V = 6440 lines; line period
// 20 us: a frame is 128800 us; two lines per step (u = 2).
TEST(Imx4xxExposure, RollingFreeRunFramesAndStartLine) {
  // The exposure runs from the start line L to the end of the last frame: (w + 1) x 128800 us less
  // L steps of 40 us. For 1000 us, L is 3220 - 25 = 3195. For 300000 us, w is 2 and the remaining
  // 42400 us are 1060 steps, so L is 3220 - 1060 = 2160.
  struct Case {
    const char* name;
    float exposure;
    uint32_t start_line;
    uint32_t frames;
    float programmed;
    // An exposure over whole frames stretches the time per image: with w = 2 three frames of 6440
    // lines pass, while the frame length in register 72 stays at a single frame.
    uint32_t lines_per_frame;
  };
  const Case cases[] = {
      {"short", 1000.0f, 3195, 0, 1000.0f, 6440},
      {"zero: limited to (V - 2) / u", 0.0f, 3219, 0, 128800.0f - 3219.0f * 40.0f, 6440},
      {"almost a frame: never below 2", 128790.0f, 2, 0, 128720.0f, 6440},
      {"two frames and a part", 300000.0f, 2160, 2, 300000.0f, 3 * 6440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam;
    // Bits 1 and 4 are set beforehand to see them cleared for the free-running form. Bit 8 stands
    // for the bits the handler does not own and must come through unchanged.
    cam.SetCameraReg(kReg64, 0x12 | 0x100);
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.exposure), GC_ERR_SUCCESS);
    EXPECT_EQ(StartLine(cam), c.start_line);
    EXPECT_EQ(WholeFrames(cam), c.frames);
    EXPECT_EQ(cam.CameraReg(kReg73), 0u);
    EXPECT_EQ(cam.CameraReg(kReg64), 0x100u);  // bits 1 and 4 cleared
    EXPECT_EQ(cam.CameraWritesTo(kReg65), std::vector<uint32_t>{2});
    EXPECT_TRUE(cam.CameraWritesTo(kReg70).empty());
    // The stored exposure is the one the steps can produce, not the request. A request of 0 ends
    // as one step of 40 us, and 128790 us ends as 128720 us, because L may not go below 2.
    EXPECT_NEAR(cam.def().ExposureTime.value, c.programmed, 0.05f);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.lines_per_frame);
    EXPECT_EQ(cam.CameraReg(kRegXvs), 6439u);
  }
}

TEST(Imx4xxExposure, ExtraFramesOnlyForExposuresShorterThanTheFramePeriod) {
  // The frame-rate getter answers 0, so the frame length keeps the table's
  // 6440 lines while the stored rate asks for 1 frame per second.
  struct Case {
    float exposure;
    // Frames added to stretch the image to the wanted rate. One second holds 7 whole frames of
    // 128800 us, so an exposure of 1000 us gets 7 extra ones. An exposure of a second or more
    // already fills the period and gets none.
    uint32_t extra;
    // The frame count in register 67 includes the extra frames: 0 + 7 for 1000 us, 7 + 0 for one
    // second and 15 + 0 for two seconds.
    uint32_t frames;
  };
  for (const Case c : {Case{1000.0f, 7, 7}, Case{1.0e6f, 0, 7}, Case{2.0e6f, 0, 15}}) {
    SCOPED_TRACE(c.exposure);
    Imx4xxCamera cam;
    cam.slots().GetAcquisitionFrameRate = &AnswerZeroFps;
    cam.def().AcquisitionTimingMode.value = 2;
    cam.def().AcquisitionFrameRate.value = 1.0f;
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.exposure), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kReg73), c.extra);
    EXPECT_EQ(WholeFrames(cam), c.frames);
    EXPECT_EQ(cam.CameraReg(kRegXvs), 6439u);
  }
}

TEST(Imx4xxExposure, DurationFormsInEvenLines) {
  // In these forms register 70 carries the exposure as a duration. With n = 50 lines and u = 2 the
  // first row is (8 + 1 + 50 - 0.5) x 20 x 250 = 292500. A step of one line gives (4 + 1 + 50 -
  // 0.5) x 5000 = 272500. A request of 1030 us is 51.5 lines, raised to 52, so 1040 us is stored.
  struct Case {
    const char* name;
    uint32_t shutter;
    uint32_t trigger_mode;
    uint32_t parallel_adc;
    uint32_t binning_vertical;
    // Selects the frame length V that enters the lines per frame: mode register 0 has 6440 lines,
    // 1 has 6438 and 6 has 3228. Mode register 6 also keeps two lines per step although parallel
    // ADC is on.
    uint8_t mode_register;
    float exposure;
    uint32_t reg70;
    float programmed;
    // In global reset release the count is n + u + V + 1, so it grows with the exposure. The
    // triggered rolling shutter reports the plain V of 6440 lines.
    uint32_t lines_per_frame;
  };
  const Case cases[] = {
      // (4u + 1 + n - 0.5) x lp x 250 with n = 50, u = 2
      {"global reset release", 2, 0, 0, 1, 0, 1000.0f, 292500, 1000.0f, 50 + 2 + 6440 + 1},
      {"odd line count raised", 2, 0, 0, 1, 0, 1030.0f, 302500, 1040.0f, 52 + 2 + 6440 + 1},
      {"parallel ADC: one line per step", 2, 0, 1, 1, 1, 1000.0f, 272500, 1000.0f,
       50 + 1 + 6438 + 1},
      {"vertical binning 2: one line per step", 2, 0, 0, 2, 0, 1000.0f, 272500, 1000.0f,
       50 + 1 + 6440 + 1},
      {"IMX455 mode 4 reads two lines per step", 2, 0, 1, 1, 6, 1000.0f, 292500, 1000.0f,
       50 + 2 + 3228 + 1},
      // (2u + 1 + n - 0.5) x lp x 250
      {"triggered rolling shutter", 1, 1, 0, 1, 0, 1000.0f, 272500, 1000.0f, 6440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam(Sensor(kImx455, kX4G3, c.mode_register));
    SAL_CameraDefinition& d = cam.def();
    d.SensorShutterMode.value = c.shutter;
    d.ParallelADC.value = c.parallel_adc;
    d.BinningVertical.value = c.binning_vertical;
    cam.SetCameraReg(kReg64, 0x2 | 0x8);
    ASSERT_EQ(SAL_Common_SetTriggerMode(cam.ctx(), c.trigger_mode), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.exposure), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kReg70), c.reg70);
    // The duration form does not use the start line for the exposure, but register 67 still
    // receives its lowest permitted start line, 2 << 12, with no whole frames, so nothing from an
    // earlier rolling exposure remains.
    EXPECT_EQ(cam.CameraReg(kReg67), 0x2000u);
    EXPECT_EQ(cam.CameraReg(kReg73), 0u);
    EXPECT_EQ(cam.CameraReg(kReg64), 0x18u);  // bit 4 set, bit 1 cleared, bit 3 kept
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.programmed);
    EXPECT_EQ(d.LinesPerFrame.value, c.lines_per_frame);
  }
}

// The warning names the request as it came, however far above any integer
// it lies (a caller's 1e30 or infinity), and the maximum is taken.
TEST(Imx4xxExposure, LimitedToTheMaximumWithAWarning) {
  // The second text is the exact decimal value of the float nearest to 1e30, which is why it is
  // not a round number. Converting the request to an integer for the message would lose this and
  // would be undefined for infinity.
  struct Case {
    float request;
    const char* named;
  };
  const Case cases[] = {{5000.0f, "5000"},
                        {1e30f, "1000000015047466219876688855040"},
                        {std::numeric_limits<float>::infinity(), "inf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    Imx4xxCamera cam;
    cam.def().SensorShutterMode.value = 2;
    // 2000 us is exactly 100 lines of 20 us, an even count, so the limited exposure can be met
    // without rounding and the stored value must equal the maximum.
    cam.def().ExposureTime.max = 2000.0f;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = cam.slots().SetExposureTime(cam.ctx(), c.request); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_NE(log.find(std::string("SAL_IMX4xx_SetExposureTime Warning: ExposureTime ") + c.named +
                       " us was limited by max 2000 us"),
              std::string::npos)
        << log;
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 2000.0f);
  }
}

// A request that is not a number is raised to the minimum like a short
// one, in the free-running rolling form and the duration form alike: the
// camera gets the minimum's words and the minimum is stored.
TEST(Imx4xxExposure, ANotANumberRequestTakesTheMinimum) {
  // Comparisons with a NaN are false, so a plain test for being below the minimum would let one
  // pass into the register arithmetic. The minimum is set here to a value both forms can reproduce
  // exactly.
  constexpr float kMinimum = 1000.0f;
  for (const uint32_t shutter : {1u, 2u}) {
    SCOPED_TRACE(shutter == 1 ? "rolling" : "global reset release");
    // The expected words are not written down but taken from a second camera that is given the
    // minimum itself. The test keeps holding if the exposure formulas change, as long as both
    // requests are treated alike.
    Imx4xxCamera at_minimum;
    Imx4xxCamera not_a_number;
    for (Imx4xxCamera* cam : {&at_minimum, &not_a_number}) {
      cam->def().SensorShutterMode.value = shutter;
      cam->def().ExposureTime.min = kMinimum;
    }
    ASSERT_EQ(at_minimum.slots().SetExposureTime(at_minimum.ctx(), kMinimum), GC_ERR_SUCCESS);
    ASSERT_EQ(not_a_number.slots().SetExposureTime(not_a_number.ctx(),
                                                   std::numeric_limits<float>::quiet_NaN()),
              GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(not_a_number.def().ExposureTime.value, kMinimum);
    EXPECT_EQ(not_a_number.def().LinesPerFrame.value, at_minimum.def().LinesPerFrame.value);
    // Registers 67 and 73 carry the rolling form and register 70 the duration form, so checking
    // all three covers both shutter modes.
    for (const uint32_t reg : {kReg67, kReg70, kReg73}) {
      EXPECT_EQ(not_a_number.CameraReg(reg), at_minimum.CameraReg(reg)) << reg;
    }
  }
}

TEST(Imx4xxExposure, TriggerModeReappliesTheExposure) {
  Imx4xxCamera cam;
  ASSERT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  // This is the triggered rolling value for 1000 us from the duration table. It proves that
  // changing the trigger mode switched the exposure from the start-line form to the duration form
  // without a separate SetExposureTime call.
  EXPECT_EQ(cam.CameraReg(kReg70), 272500u);
  // Removes the writes of the first change, so that the check below sees only those of the second
  // one, made with sensor access off.
  cam.ClearLogs();
  cam.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.CameraWritesTo(kReg65).empty());
}

// ---------------------------------------------------------------------------
// Bit depth

TEST(Imx4xxBitDepth, BlackLevelAndLinkFormatPerDepth) {
  // 11 bits is the special depth. The IMX455 in mode index 1 uses black level 63 and link format 1
  // for it, while its other modes and the other two sensors use 255 and format 2. The mode
  // register therefore has to be seeded, because the answer depends on the mode the sensor is in.
  struct Case {
    const char* name;
    uint32_t type;
    uint8_t mode_register;
    uint32_t bit_depth;
    uint32_t black_level;
    uint32_t format;
  };
  const Case cases[] = {
      {"IMX455 11 bits in mode 1", kImx455, 0, 11, 63, 1},
      {"IMX455 11 bits in mode 2", kImx455, 1, 11, 255, 2},
      {"IMX455 11 bits in mode 3", kImx455, 5, 11, 255, 2},
      {"IMX411 11 bits", kImx411, 0, 11, 255, 2},
      {"IMX461 11 bits", kImx461, 0, 11, 255, 2},
      {"14 bits", kImx411, 0, 14, 1023, 3},
      {"16 bits", kImx461, 0, 16, 4095, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam(Sensor(c.type, kX4G3, c.mode_register));
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.bit_depth), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(d.SensorBitDepth.value, c.bit_depth);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, c.black_level);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, (1u << c.bit_depth) - 1);
    EXPECT_EQ(LinkFormat(cam), c.format);
    // The level is programmed shifted to 16 bits with ones below.
    const uint32_t word = (c.black_level << (16 - c.bit_depth)) | ((1u << (16 - c.bit_depth)) - 1);
    // The level 63 at 11 bits becomes 63 x 32 + 31 = 2047, so the low byte is 0xFF and the high
    // byte 0x07.
    EXPECT_EQ(cam.chip().Reg(kBlack), word & 0xFF);
    EXPECT_EQ(cam.chip().Reg(kBlack + 1), word >> 8);
  }
}

TEST(Imx4xxBitDepth, TrainsOnlyWhenTheDepthChanged) {
  struct Case {
    uint32_t from;
    uint32_t to;
    int trainings;
  };
  for (const Case c : {Case{12, 12, 0}, Case{12, 16, 1}, Case{16, 14, 1}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    Imx4xxCamera cam;
    // The stored depth is what the handler compares the request with to decide on a training. It
    // has to describe the depth the link was last trained for.
    cam.def().SensorBitDepth.value = c.from;
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.to), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Trainings(), c.trainings);
    // The mode register carries the new depth code.
    const uint8_t code = c.to == 16 ? 0 : c.to == 14 ? 64 : 128;
    // Checked for the unchanged depth too: skipping the training must not leave the mode register
    // with another depth code.
    EXPECT_EQ(cam.chip().Reg(kMode), code);
  }
}

TEST(Imx4xxBitDepth, ALinkThatNeverLocksSurfacesTheTimeOut) {
  Options o;
  o.link.lock = fakehw::SlvsEcLink::Lock::kNever;
  Quiet quiet;
  Imx4xxCamera cam(o);
  EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 16), GC_ERR_TIMEOUT);
  // One start and no second attempt: the handler hands the timeout to its caller, who decides
  // whether to try again.
  EXPECT_EQ(cam.Trainings(), 1);
}

// A step that fails before the link has trained for the new depth keeps
// the old depth stored: the retry sees the change again, reprograms and
// trains instead of skipping the training.
TEST(Imx4xxBitDepth, RetryAfterAFailedStepTrainsTheLink) {
  // The register rows fail a write that comes before the training, so no training has run when the
  // call ends. In the last row the writes pass and the training itself fails, which counts as one.
  struct Case {
    const char* name;
    uint32_t camera_register;  // 0: the first training does not lock
    int failed_trainings;
  };
  const Case cases[] = {
      {"line period", kRegXhs, 0},
      {"frame length", kRegXvs, 0},
      {"link format", kRegLink, 0},
      {"training", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Options o;
    // With 2 the link ignores the first start and locks on the second, so the first call times out
    // and the retry succeeds. The register rows lock at once, since their failure is a refused
    // write.
    o.link.lock_after_starts = c.camera_register == 0 ? 2 : 1;
    Imx4xxCamera cam(o);
    if (c.camera_register != 0) {
      cam.board().FailNext(sal_common_test::kUnit, c.camera_register,
                           fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(cam.slots().SetSensorBitDepth(cam.ctx(), 16), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    // The limit must still be the 12-bit one, 2^12 - 1. Raising it before the depth is stored
    // would admit black levels that do not fit the depth in force.
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.max, 4095u);
    EXPECT_EQ(cam.Trainings(), c.failed_trainings);

    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 16), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 16u);
    // The count runs over both calls: 0 + 1 for the register rows and 1 + 1 for the row whose
    // first training failed.
    EXPECT_EQ(cam.Trainings(), c.failed_trainings + 1) << "the retry trains";
    EXPECT_EQ(LinkFormat(cam), 4u);
    EXPECT_EQ(cam.chip().Reg(kMode), 0) << "16-bit code";
  }
}

// Three ways to end without touching the sensor: 10 bits has no program column, a running
// acquisition denies the change, and with sensor access off the new depth is only stored and
// reported as success.
TEST(Imx4xxBitDepth, RefusalsAndSensorAccessOff) {
  Quiet quiet;
  {
    Imx4xxCamera cam;
    EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 10), GC_ERR_ERROR);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    Imx4xxCamera cam;
    cam.ctx()->acquisition_running = 1;
    EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 16), GC_ERR_ACCESS_DENIED);
  }
  {
    Imx4xxCamera cam;
    cam.ctx()->sensor_init_disabled = 1;
    EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 16), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 16u);
    EXPECT_TRUE(cam.CameraWritesTo(kRegPort).empty());
    EXPECT_EQ(cam.Trainings(), 0);
  }
}

// ---------------------------------------------------------------------------
// Shutter mode and parallel ADC

TEST(Imx4xxShutter, GlobalResetReleaseBitsAndGainRange) {
  Imx4xxCamera cam;
  // Bit 6 is set beforehand as a foreign bit. The shutter mode is bit 0 alone, so 0x40 must become
  // 0x41 and later return to 0x40.
  cam.chip().SetReg(kShutter, 0x40);
  cam.SetCameraReg(kReg64, 0x2 | 0x4);
  ASSERT_EQ(cam.slots().SetSensorShutterMode(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().Reg(kShutter), 0x41);
  // Global reset release sets bit 3 and clears bit 1, and bit 2 has to be kept: 0x6 becomes 0xC.
  // Going back to the rolling shutter clears bit 3 again and leaves 0x4.
  EXPECT_EQ(cam.CameraReg(kReg64) & 0xE, 0x8u | 0x4u);
  EXPECT_EQ(cam.CameraReg(kReg70), 292500u);  // duration form now
  EXPECT_FLOAT_EQ(cam.def().Gain.min, -2.5f);

  // -1 dB is valid only while the range reaches down to -2.5 dB. It is set here so that the change
  // back to the rolling shutter has a gain to correct, in the stored value as well as in the flag
  // bits 29 and 30.
  ASSERT_EQ(cam.slots().SetGain(cam.ctx(), -1.0f), GC_ERR_SUCCESS);
  Quiet quiet;
  ASSERT_EQ(cam.slots().SetSensorShutterMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().Reg(kShutter), 0x40);
  EXPECT_EQ(cam.CameraReg(kReg64) & 0xE, 0x4u);
  // The negative gain is out of the rolling range and raised to its minimum.
  EXPECT_FLOAT_EQ(cam.def().Gain.min, 0.0f);
  EXPECT_FLOAT_EQ(cam.def().Gain.value, 0.0f);
  EXPECT_EQ(cam.CameraReg(kRegGain) & 0x60000000u, 0u);
}

TEST(Imx4xxShutter, OtherModesRefusedWithoutWrites) {
  Quiet quiet;
  Imx4xxCamera cam;
  EXPECT_EQ(cam.slots().SetSensorShutterMode(cam.ctx(), 0), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.SensorWritesTo(kShutter).empty());
  EXPECT_EQ(cam.def().SensorShutterMode.value, 1u);
}

TEST(Imx4xxParallelAdc, SwitchesBetweenModeOneAndTwo) {
  // Turning parallel ADC on selects mode index 2, whose shortest line is 1186 clocks instead of
  // 624, clears bit 2 of register 64 and limits sensor binning to 1. Turning it off reverses all
  // of this, so the dependent values must be refreshed together with the mode.
  struct Case {
    uint32_t value;
    uint8_t mode_register;  // 12 bits
    uint32_t reg64_bit2;
    uint32_t xhs;           // minimal count at 12 bits
    uint32_t binning_max;
  };
  for (const Case c : {Case{1, 1 + 128, 0, 1186, 1}, Case{0, 128, 4, 624, 3}}) {
    SCOPED_TRACE(c.value);
    // Each case starts in the opposite mode, so the expected mode register can only come from the
    // call itself.
    Imx4xxCamera cam(Sensor(kImx455, kX4G3, c.value != 0 ? 0 : 1));
    // A period below both minimums makes the table's count visible in register 71: 1185 with
    // parallel ADC and 623 without.
    cam.def().SensorLinePeriod.value = 1.0f;
    ASSERT_EQ(cam.slots().SetParallelADC(cam.ctx(), c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(kMode), c.mode_register);
    EXPECT_EQ(cam.CameraReg(kReg64) & 0x6, c.reg64_bit2);
    EXPECT_EQ(cam.CameraReg(kRegXhs), c.xhs - 1);
    EXPECT_EQ(cam.def().ParallelADC.value, c.value);
    EXPECT_EQ(cam.def().BinningHorizontal.max, c.binning_max);
  }
}

TEST(Imx4xxParallelAdc, RefusedInBinnedModesAndOnOtherSensors) {
  Quiet quiet;
  // Mode register 5 is a binned mode of the IMX455. Parallel ADC switches between mode indices 1
  // and 2 only, so from a binned mode it has to be refused and the stored value must stay 0.
  Imx4xxCamera binned(Sensor(kImx455, kX4G3, 5));
  EXPECT_EQ(binned.slots().SetParallelADC(binned.ctx(), 1), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(binned.def().ParallelADC.value, 0u);
  Imx4xxCamera other(Sensor(kImx811));
  EXPECT_EQ(SAL_IMX4xx_SetParallelADC(other.ctx(), 1), GC_ERR_INVALID_VALUE);
}

// ---------------------------------------------------------------------------
// Mode changes of the IMX411 and IMX455

TEST(Imx4xxModeChange, BinningSelectsModeWindowAndTraining) {
  // The expected window comes from the mode and is not always the full size divided by the
  // binning: 6422 / 3 is about 2140, yet mode index 6 has 2138 lines. A training is expected
  // exactly where the index differs from the one that mode_register_before stands for.
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t binning;
    uint8_t mode_register_before;
    uint32_t mode_index;
    uint32_t width_max;
    uint32_t height_max;
    uint32_t reg64_bit2;
    uint32_t depth_max;
    int trainings;
  };
  const Case cases[] = {
      {"IMX455 1x1 stays", kImx455, 1, 0, 1, 9600, 6422, 4, 16, 0},
      {"IMX455 1x1 keeps parallel ADC", kImx455, 1, 1, 2, 9600, 6422, 4, 16, 0},
      {"IMX455 2x2", kImx455, 2, 0, 3, 4800, 3210, 0, 12, 1},
      {"IMX455 3x3", kImx455, 3, 0, 6, 3200, 2138, 0, 12, 1},
      {"IMX455 back to 1x1", kImx455, 1, 9, 1, 9600, 6422, 4, 16, 1},
      {"IMX411 2x2", kImx411, 2, 0, 3, 7152, 5372, 0, 16, 1},
      {"IMX411 3x3", kImx411, 3, 0, 4, 4768, 3578, 4, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode changes are the UpdateSensorMode members of the QRL board.
    Imx4xxCamera cam(Sensor(c.type, kQrl, c.mode_register_before));
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = c.binning;
    d.BinningVertical.value = c.binning;
    // Set to a nonzero value to see it reset. An offset from the old mode could place the
    // full-height window of the new one past its last line.
    d.OffsetY.value = 10;
    const auto update = c.type == kImx455 ? &SAL_IMX455_UpdateSensorMode
                                          : &SAL_IMX411_UpdateSensorMode;
    ASSERT_EQ(update(cam.ctx()), GC_ERR_SUCCESS);
    uint32_t mode_index = 0;
    ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
    EXPECT_EQ(mode_index, c.mode_index);
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(cam.CameraReg(kRegHeight), c.height_max);
    EXPECT_EQ(cam.CameraReg(kReg64) & 0x4, c.reg64_bit2);
    EXPECT_EQ(d.SensorBitDepth.max, c.depth_max);
    EXPECT_EQ(cam.Trainings(), c.trainings);
  }
}

// A step that fails after the new mode's program gives the sensor the
// previous mode's program back: its mode register then still asks for the
// change, and the retry reprograms the mode and trains the link.
TEST(Imx4xxModeChange, RetryAfterAFailedStepProgramsTheModeAndTrains) {
  struct Case {
    const char* name;
    uint32_t camera_register;  // 0: the first training does not lock
    int failed_trainings;
  };
  const Case cases[] = {
      {"frame length", kRegXvs, 0},
      {"image height", kRegHeight, 0},
      {"training", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Options o = Sensor(kImx455, kQrl, 0);
    // As in the bit-depth retry test, 2 makes the first training fail and the second one lock.
    o.link.lock_after_starts = c.camera_register == 0 ? 2 : 1;
    Imx4xxCamera cam(o);
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = 2;
    d.BinningVertical.value = 2;
    if (c.camera_register != 0) {
      cam.board().FailNext(sal_common_test::kUnit, c.camera_register,
                           fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX455_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    uint32_t mode_index = 0;
    ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
    // Whether a mode change is needed is read from the sensor's mode register. If the new mode
    // stayed there after a failure, the retry would find nothing to do and the link would remain
    // untrained for it.
    EXPECT_EQ(mode_index, 1u) << "the previous mode's program";
    EXPECT_EQ(cam.Trainings(), c.failed_trainings);

    ASSERT_EQ(SAL_IMX455_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
    EXPECT_EQ(mode_index, 3u);
    EXPECT_EQ(cam.Trainings(), c.failed_trainings + 1) << "the retry trains";
    EXPECT_EQ(cam.CameraReg(kRegHeight), 3210u);
  }
}

// When the previous mode's program does not get through either, the sensor
// runs the new mode: its link is trained for it on the failure path, since
// the retry finds the mode unchanged and does not train.
TEST(Imx4xxModeChange, AFailedStepWhoseProgramBackFailsStillTrainsTheNewMode) {
  Quiet quiet;
  Imx4xxCamera cam(Sensor(kImx455, kQrl, 0));
  SAL_CameraDefinition& d = cam.def();
  d.BinningHorizontal.value = 2;
  d.BinningVertical.value = 2;
  cam.board().FailNext(sal_common_test::kUnit, kRegXvs, fakehw::Board::Access::kWrite);
  // The first write of the mode register succeeds and the next one fails. The first belongs to the
  // 2x2 program, the second to the program that should restore the old mode after the failed frame
  // length.
  cam.chip().FailWriteAfter(kMode, 1);  // the new program's mode write goes through
  EXPECT_NE(SAL_IMX455_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  uint32_t mode_index = 0;
  ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
  ASSERT_EQ(mode_index, 3u) << "the previous program did not get through";
  EXPECT_EQ(cam.Trainings(), 1);

  ASSERT_EQ(SAL_IMX455_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode_index), GC_ERR_SUCCESS);
  EXPECT_EQ(mode_index, 3u);
  // The total stays at one over both calls. The retry only completes what the failure left out,
  // such as the image height checked next.
  EXPECT_EQ(cam.Trainings(), 1) << "trained once, for the mode the sensor runs";
  EXPECT_EQ(cam.CameraReg(kRegHeight), 3210u);
}

// Each refusal must name the offending direction and come before the mode register is written.
// With 4 x 4 both factors are too large and the horizontal one is reported; with 2 x 1 the
// vertical factor is at fault because it has to equal the horizontal one.
TEST(Imx4xxModeChange, RefusesDecimationAndUnequalOrLargeBinning) {
  struct Case {
    uint32_t binning_h;
    uint32_t binning_v;
    uint32_t decimation_h;
    uint32_t decimation_v;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, 2, 1, "SAL_IMX455_UpdateSensorMode Error: Invalid horizontal decimation"},
      {1, 1, 1, 2, "SAL_IMX455_UpdateSensorMode Error: Invalid vertical decimation"},
      {4, 4, 1, 1, "SAL_IMX455_UpdateSensorMode Error: Invalid horizontal binning"},
      {2, 1, 1, 1, "SAL_IMX455_UpdateSensorMode Error: Invalid vertical binning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Imx4xxCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = c.binning_h;
    d.BinningVertical.value = c.binning_v;
    d.DecimationHorizontal.value = c.decimation_h;
    d.DecimationVertical.value = c.decimation_v;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX455_UpdateSensorMode(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(cam.SensorWritesTo(kMode).empty());
  }
}

// ---------------------------------------------------------------------------
// Binning ranges and the camera logic's binning

TEST(Imx4xxBinning, RangesBySensorAndSelector) {
  // Sensor binning above 1 needs the rolling shutter and a single ADC, and the depth limits it
  // further: on the IMX461 12 bits allow 3 and 14 bits allow 2. Selector 1 is the camera logic,
  // whose maximum of 2 holds although its row sets each condition that forbids binning on the
  // IMX455 sensor.
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t selector;
    uint32_t shutter;
    uint32_t parallel_adc;
    uint32_t bit_depth;
    uint32_t multiple_adc;
    uint32_t maximum;
  };
  const Case cases[] = {
      {"IMX455 rolling 12 bits", kImx455, 0, 1, 0, 12, 0, 3},
      {"IMX455 global reset release", kImx455, 0, 2, 0, 12, 0, 1},
      {"IMX455 parallel ADC", kImx455, 0, 1, 1, 12, 0, 1},
      {"IMX455 16 bits", kImx455, 0, 1, 0, 16, 0, 1},
      {"IMX461 12 bits", kImx461, 0, 1, 0, 12, 0, 3},
      {"IMX461 14 bits", kImx461, 0, 1, 0, 14, 0, 2},
      {"IMX461 parallel ADC", kImx461, 0, 1, 1, 12, 0, 1},
      {"IMX411 16 bits", kImx411, 0, 1, 0, 16, 0, 2},
      {"IMX811 single ADC", kImx811, 0, 1, 0, 12, 1, 2},
      {"IMX811 multiple ADC", kImx811, 0, 1, 0, 12, 2, 1},
      {"camera logic", kImx455, 1, 2, 1, 16, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam(Sensor(c.type));
    SAL_CameraDefinition& d = cam.def();
    d.SensorShutterMode.value = c.shutter;
    d.ParallelADC.value = c.parallel_adc;
    d.SensorBitDepth.value = c.bit_depth;
    d.MultipleADC.value = c.multiple_adc;
    ASSERT_EQ(cam.slots().SetBinningSelector(cam.ctx(), c.selector), GC_ERR_SUCCESS);
    EXPECT_EQ(d.BinningHorizontal.max, c.maximum);
    EXPECT_EQ(d.BinningVertical.max, c.maximum);
  }
}

TEST(Imx4xxBinning, SelectorUpdatesRangesOnlyOnTheX4G3Board) {
  Imx4xxCamera qrl(Sensor(kImx455, kQrl));
  // 7 is a marker that none of the expected ranges contains, so finding it afterwards shows that
  // the selector left the range alone on this board.
  qrl.def().BinningHorizontal.max = 7;
  ASSERT_EQ(qrl.slots().SetBinningSelector(qrl.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(qrl.def().BinningHorizontal.max, 7u);
  Quiet quiet;
  // Written straight into the definition to get past the selector's setter, so that the range
  // update itself has to refuse the unknown selector.
  qrl.def().BinningSelector.value = 3;
  EXPECT_EQ(SAL_IMX4xx_UpdateBinningRanges(qrl.ctx()), GC_ERR_INVALID_PARAMETER);
}

TEST(Imx4xxBinning, PatternAndModeChecksPerSelector) {
  // For selector 0 the value is looked up in the feature's list and a miss answers
  // KVGC_ERR_PARAM_NOT_SETTABLE. For selector 1 the refusal is GC_ERR_INVALID_PARAMETER, and
  // pattern and mode differ: 2 is a pattern but no mode, 0 a mode but no pattern.
  struct Case {
    uint32_t selector;
    uint32_t value;
    int32_t pattern_code;
    int32_t mode_code;
  };
  const Case cases[] = {
      {0, 1, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
      {0, 3, KVGC_ERR_PARAM_NOT_SETTABLE, KVGC_ERR_PARAM_NOT_SETTABLE},
      {1, 2, GC_ERR_SUCCESS, GC_ERR_INVALID_PARAMETER},
      {1, 0, GC_ERR_INVALID_PARAMETER, GC_ERR_SUCCESS},
      {2, 1, GC_ERR_INVALID_PARAMETER, GC_ERR_INVALID_PARAMETER},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selector << " " << c.value);
    Imx4xxCamera cam;
    cam.def().BinningSelector.value = c.selector;
    EXPECT_EQ(cam.slots().IsBinningHorizontalPattern_Settable(cam.ctx(), c.value), c.pattern_code);
    EXPECT_EQ(cam.slots().IsBinningVerticalPattern_Settable(cam.ctx(), c.value), c.pattern_code);
    EXPECT_EQ(cam.slots().IsBinningHorizontalMode_Settable(cam.ctx(), c.value), c.mode_code);
  }
  Imx4xxCamera empty;
  // An empty list means that no value can be set. The check must answer so from the count and not
  // read through the null pointer.
  empty.def().BinningHorizontalPattern.list = nullptr;
  empty.def().BinningHorizontalPattern.count = 0;
  EXPECT_EQ(empty.slots().IsBinningHorizontalPattern_Settable(empty.ctx(), 1),
            KVGC_ERR_PARAM_NOT_SETTABLE);
}

TEST(Imx4xxBinning, CameraLogicWindowFromFactorsAndIncrements) {
  // The width is the maximum divided by the factor, cut to a multiple of the increment: 4096 / 3 =
  // 1365, and 42 x 32 = 1344. A factor or increment of 0 must give 0 and not lead to a division by
  // zero.
  struct Case {
    const char* name;
    uint32_t factor_h;
    uint32_t factor_v;
    uint32_t width_inc;
    uint32_t width;
    uint32_t height;
    int32_t code;  // an empty window is then refused by the window setters
  };
  const Case cases[] = {
      {"2 x 2", 2, 2, 16, 2048, 1024, GC_ERR_SUCCESS},
      {"3 x 1: down to the width increment", 3, 1, 32, 1344, 2048, GC_ERR_SUCCESS},
      {"zero factors give 0", 0, 0, 16, 0, 0, GC_ERR_INVALID_VALUE},
      {"zero increment gives 0", 2, 2, 0, 0, 1024, GC_ERR_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.WidthMax.max = 4096;
    d.HeightMax.max = 2048;
    d.Width.inc = c.width_inc;
    d.OffsetY.value = 8;
    cam.ctx()->fpga_binning_horizontal = c.factor_h;
    cam.ctx()->fpga_binning_vertical = c.factor_v;
    Quiet quiet;
    EXPECT_EQ(SAL_IMX4xx_UpdateFPGABinMode(cam.ctx()), c.code);
    // The window is checked for the refused rows as well: the zero size is already stored when the
    // call returns its error, so a caller cannot count on the previous window after a failure.
    EXPECT_EQ(d.Width.value, c.width);
    EXPECT_EQ(d.WidthMax.value, c.width);
    EXPECT_EQ(d.Height.value, c.height);
    EXPECT_EQ(d.HeightMax.value, c.height);
    EXPECT_EQ(d.OffsetY.value, 0u);
  }
}

// ---------------------------------------------------------------------------
// Gain

TEST(Imx4xxGain, CodeAndFlagBitsPerSensor) {
  // The expected codes follow 4096 x (1 - 10^(-gain / 20)), rounded down: 10 dB gives 2800, 20 dB
  // gives 3686 and 0 dB gives 0. The code goes into bits 0-11 and, except on the IMX811, again
  // into bits 12-23.
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t bit_depth;
    uint32_t binning;
    // Shows which bits each sensor's handler preserves. The IMX411 keeps the whole high byte; the
    // IMX455 keeps bits 24 and 31 and rebuilds those between; the IMX461 keeps bits 24 and 25; the
    // IMX811 keeps everything above the low 12 bits.
    uint32_t previous;
    float gain;
    uint32_t word;
  };
  const Case cases[] = {
      {"IMX411 keeps the high byte", kImx411, 12, 1, 0xAB000000u, 10.0f,
       0xAB000000u | 2800 | 2800 << 12},
      {"IMX455 above 3579", kImx455, 12, 1, 0xFF000000u, 20.0f,
       0x81000000u | 0x12000000u | 3686 | 3686 << 12},
      {"IMX455 above 2042", kImx455, 12, 1, 0, 6.0f, 0x0A000000u | 2043 | 2043 << 12},
      {"IMX455 0 dB", kImx455, 12, 1, 0, 0.0f, 0},
      {"IMX461 12 bits", kImx461, 12, 1, 0xFF000000u, 10.0f,
       0x03000000u | 0x08000000u | 0x40000000u | 2800 | 2800 << 12},
      {"IMX461 14 bits above 3579", kImx461, 14, 1, 0, 24.0f,
       0x10000000u | 0x20000000u | 3837 | 3837 << 12},
      {"IMX461 16 bits above 3964", kImx461, 16, 2, 0, 30.0f,
       0x10000000u | 0x60000000u | 3966 | 3966 << 12},
      {"IMX461 16 bits above 3964, binning 3", kImx461, 16, 3, 0, 30.0f,
       0x10000000u | 0x20000000u | 3966 | 3966 << 12},
      {"IMX461 above 1024", kImx461, 14, 1, 0, 4.0f, 0x04000000u | 0x20000000u | 1511 | 1511 << 12},
      {"IMX811 low code only", kImx811, 12, 1, 0x12345678u, 10.0f, 0x12345000u | 2800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx4xxCamera cam(Sensor(c.type));
    cam.def().SensorBitDepth.value = c.bit_depth;
    cam.def().BinningHorizontal.value = c.binning;
    cam.SetCameraReg(kRegGain, c.previous);
    ASSERT_EQ(cam.slots().SetGain(cam.ctx(), c.gain), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kRegGain), c.word);
    EXPECT_EQ(cam.CameraWritesTo(kReg65), std::vector<uint32_t>{2});
    EXPECT_NEAR(cam.def().Gain.value, c.gain, 0.05f);
    // The context holds a second copy of the gain, which has to follow the rounded value that was
    // stored, not the request.
    EXPECT_FLOAT_EQ(cam.ctx()->analog_gain_db, cam.def().Gain.value);
  }
}

TEST(Imx4xxGain, NegativeGainOnTheImx455SetsBits29And30AndReadsBack) {
  Imx4xxCamera cam;
  cam.def().SensorShutterMode.value = 2;
  // Choosing the selector recalculates the gain range. Without this call the definition would
  // still hold the range from before the shutter mode was set directly above, and -2.5 dB would be
  // out of range.
  ASSERT_EQ(cam.slots().SetGainSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_FLOAT_EQ(cam.def().Gain.min, -2.5f);
  ASSERT_EQ(cam.slots().SetGain(cam.ctx(), -2.5f), GC_ERR_SUCCESS);
  // Negative gain is not a code: both 12-bit fields are 0 and only the flags remain. The read back
  // below has to recognise them, since a code of 0 alone would mean 0 dB.
  EXPECT_EQ(cam.CameraReg(kRegGain), 0x60000000u);
  EXPECT_FLOAT_EQ(cam.def().Gain.value, -2.5f);
  float gain = 0.0f;
  ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(gain, -2.5f);
}

TEST(Imx4xxGain, NegativeRangeOnlyInGlobalResetReleaseSingleAdcNoBinning) {
  // The first row meets all the conditions and each row after it breaks one: the shutter mode, the
  // ADC mode, the binning or the sensor type. The maximum of 36 dB is the same throughout.
  struct Case {
    uint32_t type;
    uint32_t shutter;
    uint32_t parallel_adc;
    uint32_t binning;
    float minimum;
  };
  const Case cases[] = {
      {kImx455, 2, 0, 1, -2.5f}, {kImx455, 1, 0, 1, 0.0f}, {kImx455, 2, 1, 1, 0.0f},
      {kImx455, 2, 0, 2, 0.0f},  {kImx461, 2, 0, 1, 0.0f},
  };
  for (const Case& c : cases) {
    Imx4xxCamera cam(Sensor(c.type));
    cam.def().SensorShutterMode.value = c.shutter;
    cam.def().ParallelADC.value = c.parallel_adc;
    cam.def().BinningHorizontal.value = c.binning;
    ASSERT_EQ(SAL_IMX455_UpdateSensorGainRanges(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().Gain.min, c.minimum);
    EXPECT_FLOAT_EQ(cam.def().Gain.max, 36.0f);
  }
}

TEST(Imx4xxGain, DigitalSelectorTouchesNoAnalogRegister) {
  Imx4xxCamera cam;
  // Both 12-bit codes hold a recognisable value, so that a digital gain that also reached the
  // analog register would be seen.
  cam.SetCameraReg(kRegGain, 0x00ABCABC);
  ASSERT_EQ(cam.slots().SetGainSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  // In factors the range runs from about 2^-19 to 2^5: 20 x log10(2^-19) is -114.39 dB and 20 x
  // log10(2^5) is 30.10 dB.
  EXPECT_NEAR(cam.def().Gain.min, -114.39f, 0.01f);
  EXPECT_NEAR(cam.def().Gain.max, 30.10f, 0.01f);
  ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 6.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.CameraWritesTo(kRegGain).empty());
  EXPECT_TRUE(cam.CameraWritesTo(kReg65).empty());
  EXPECT_EQ(cam.CameraReg(kRegGain), 0x00ABCABCu);
  EXPECT_FALSE(cam.CameraWritesTo(kRegDigitalGain).empty());
  float gain = 0.0f;
  ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_NEAR(gain, 6.0f, 0.01f);
}

TEST(Imx4xxGain, NAndSCodesAloneAndTheirReadBack) {
  // Selector 7 replaces bits 0-11 and selector 8 bits 12-23. The other code and the whole high
  // byte must stay, so with these selectors the flag bits do not follow the new gain.
  struct Case {
    uint32_t selector;
    uint32_t word;
  };
  // Bit 29 clear: no negative-gain flag to read back.
  for (const Case c : {Case{7, 0x9F000000u | 0x123000u | 2800},
                       Case{8, 0x9F000000u | 2800u << 12 | 0x456}}) {
    SCOPED_TRACE(c.selector);
    Imx4xxCamera cam;
    cam.SetCameraReg(kRegGain, 0x9F123456u);
    ASSERT_EQ(cam.slots().SetGainSelector(cam.ctx(), c.selector), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kRegGain), c.word);
    float gain = 0.0f;
    ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_NEAR(gain, 10.0f, 0.01f);
  }
}

// The selector is stored although its setter answers GC_ERR_NOT_IMPLEMENTED, and the gain calls
// that follow then refuse as well. A caller that ignores the first error must choose a supported
// selector before the gain works again.
TEST(Imx4xxGain, TapSelectorsNotImplementedButStored) {
  Quiet quiet;
  for (uint32_t selector : {3u, 6u, 9u}) {
    SCOPED_TRACE(selector);
    Imx4xxCamera cam;
    EXPECT_EQ(cam.slots().SetGainSelector(cam.ctx(), selector), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(cam.def().GainSelector.value, selector);
    EXPECT_EQ(cam.slots().SetGain(cam.ctx(), 1.0f), GC_ERR_NOT_IMPLEMENTED);
    float gain = 0.0f;
    EXPECT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(cam.CameraWritesTo(kRegGain).empty());
  }
}

// ---------------------------------------------------------------------------
// Black level

TEST(Imx4xxBlackLevel, ShiftedWithOnesBelowInTwoCopies) {
  // The word is the level shifted up to 16 bits with the freed low bits set. At 12 bits 255
  // becomes 255 x 16 + 15 = 0x0FFF, the same word as 1023 at 14 bits and 4095 at 16 bits. The
  // largest level is 2^depth - 1, so 4096 is refused at 12 bits.
  struct Case {
    uint32_t bit_depth;
    uint32_t value;
    int32_t code;
    uint32_t word;
  };
  const Case cases[] = {
      {12, 255, GC_ERR_SUCCESS, 0x0FFF},  {12, 4095, GC_ERR_SUCCESS, 0xFFFF},
      {12, 4096, GC_ERR_INVALID_PARAMETER, 0}, {16, 4095, GC_ERR_SUCCESS, 0x0FFF},
      {14, 1023, GC_ERR_SUCCESS, 0x0FFF}, {11, 63, GC_ERR_SUCCESS, 0x07FF},
      {16, 65536, GC_ERR_INVALID_PARAMETER, 0},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bit_depth << " bits, " << c.value);
    Imx4xxCamera cam;
    cam.def().SensorBitDepth.value = c.bit_depth;
    EXPECT_EQ(cam.slots().SetSensorBlackLevelOffsetRaw(cam.ctx(), c.value), c.code);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(cam.SensorWrites().empty());
      EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 0u);
      continue;
    }
    const uint8_t low = c.word & 0xFF;
    const uint8_t high = c.word >> 8;
    // Compares the complete log, so the order counts: low byte, high byte, then the same pair
    // again for the second copy, and no other sensor register in between.
    EXPECT_EQ(cam.SensorWrites(),
              (std::vector<fakehw::SensorChip::WriteRecord>{
                  {kBlack, low}, {kBlack + 1, high}, {kBlack + 2, low}, {kBlack + 3, high}}));
    uint32_t back = 0;
    ASSERT_EQ(cam.slots().GetSensorBlackLevelOffsetRaw(cam.ctx(), &back), GC_ERR_SUCCESS);
    // Reading back has to undo the shift and drop the ones below, otherwise a value that is read
    // and set again would drift.
    EXPECT_EQ(back, c.value);
  }
}

// ---------------------------------------------------------------------------
// Test pattern, lanes

TEST(Imx4xxTestPattern, SensorGeneratorTakesOnlyOffAndTheRamp) {
  // The feature value is translated and not passed on: the ramp is pattern 3 but is written as 1.
  // Unsupported patterns must leave both the sensor register and the stored pattern alone.
  struct Case {
    uint32_t pattern;
    int32_t code;
    std::vector<uint8_t> writes;
  };
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, {0}},         {3, GC_ERR_SUCCESS, {1}},
      {1, GC_ERR_NOT_IMPLEMENTED, {}},  {2, GC_ERR_NOT_IMPLEMENTED, {}},
      {4, GC_ERR_NOT_IMPLEMENTED, {}},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Imx4xxCamera cam;
    // 99 is no pattern from the table, so the stored value tells a refused change from an accepted
    // one.
    cam.def().TestPattern.value = 99;
    EXPECT_EQ(cam.slots().SetTestPattern(cam.ctx(), c.pattern), c.code);
    EXPECT_EQ(cam.SensorWritesTo(kPattern), c.writes);
    EXPECT_EQ(cam.def().TestPattern.value, c.code == GC_ERR_SUCCESS ? c.pattern : 99u);
  }
}

TEST(Imx4xxTestPattern, CameraGeneratorLeavesTheSensorAlone) {
  Imx4xxCamera cam;
  // Selector 1 hands the pattern to the camera's own generator. Even pattern 0, which switches the
  // sensor's generator off in the test above, must then not reach the sensor.
  cam.def().TestPatternGeneratorSelector.value = 1;
  EXPECT_EQ(cam.slots().SetTestPattern(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.SensorWritesTo(kPattern).empty());
}

TEST(Imx4xxLanes, TwoOrEightLanes) {
  struct Case {
    uint32_t lanes;
    int32_t code;
    uint32_t lane_code;
  };
  Quiet quiet;
  for (const Case c : {Case{2, GC_ERR_SUCCESS, 1}, Case{8, GC_ERR_SUCCESS, 3},
                       Case{4, GC_ERR_INVALID_VALUE, 5}}) {
    SCOPED_TRACE(c.lanes);
    Imx4xxCamera cam;
    // Seeds a lane code that neither accepted case produces, so that the refused count of 4 lanes
    // is seen to leave the field as it was.
    cam.SetCameraReg(kRegLink, 5);
    EXPECT_EQ(cam.slots().SetSensorOutputChannelCount(cam.ctx(), c.lanes), c.code);
    EXPECT_EQ(LinkLanes(cam), c.lane_code);
  }
}

// ---------------------------------------------------------------------------
// Height and vertical offset

TEST(Imx4xxWindow, HeightProgramsTheSensorLinesBelowTheImage) {
  // The sensor is given fewer lines than the image height, and the difference depends on sensor
  // and binning: 92, 46 and 29 rows on the IMX411 for 1, 2 and 3, and 34 and 10 on the IMX455 for
  // 1 and 3. These are separate entries, not quotients of the first one.
  struct Case {
    uint32_t type;
    uint32_t binning;
    uint32_t height;
    uint32_t lines;  // height less the sensor's offset rows
  };
  const Case cases[] = {
      {kImx411, 1, 1000, 908}, {kImx411, 2, 1000, 954}, {kImx411, 3, 1000, 971},
      {kImx455, 1, 4000, 3966}, {kImx455, 3, 2000, 1990},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " binning " << c.binning);
    Imx4xxCamera cam(Sensor(c.type));
    cam.def().BinningVertical.value = c.binning;
    ASSERT_EQ(cam.slots().SetHeight(cam.ctx(), c.height), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(kHeightLatch), std::vector<uint8_t>{1});
    // The line count is split into a low byte and six high bits: 3966 is 0x0F7E, so register 8
    // gets 0x7E and register 9 gets 0x0F. Camera register 69 receives the full height instead.
    EXPECT_EQ(cam.chip().Reg(kHeightLow), c.lines & 0xFF);
    EXPECT_EQ(cam.chip().Reg(kHeightHigh), (c.lines >> 8) & 0x3F);
    EXPECT_EQ(cam.CameraReg(kRegHeight), c.height);
    EXPECT_EQ(cam.def().Height.value, c.height);
    // The frame length follows the height.
    EXPECT_LT(cam.CameraReg(kRegXvs), 6439u);
  }
}

// The exposure slot as a new height finds it: its calls, the value of the
// last one and the code it answers.
struct ExposureSlotLog {
  int calls = 0;
  float value = 0.0f;
  int32_t answer = GC_ERR_SUCCESS;
};
// Shared through the file because the handler slot is a plain function pointer and cannot carry
// state. Each loop pass has to reset it, or the call count of the previous pass would be included.
ExposureSlotLog exposure_slot;

int32_t RecordExposure(SAL_Context*, float exposure_us) {
  ++exposure_slot.calls;
  exposure_slot.value = exposure_us;
  return exposure_slot.answer;
}

// A new height re-applies the stored exposure through its slot, once; a
// slot that fails ends SetHeight with its code and the file's Expected
// form at the height's line.
TEST(Imx4xxWindow, HeightReappliesTheExposureThroughItsSlot) {
  for (const int32_t answer : {GC_ERR_SUCCESS, GC_ERR_ERROR}) {
    SCOPED_TRACE(answer);
    Imx4xxCamera cam;
    exposure_slot = ExposureSlotLog{};
    exposure_slot.answer = answer;
    cam.slots().SetExposureTime = &RecordExposure;
    cam.def().ExposureTime.value = 1234.0f;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { r = cam.slots().SetHeight(cam.ctx(), 2000); });
    EXPECT_EQ(r, answer);
    EXPECT_EQ(exposure_slot.calls, 1);
    EXPECT_FLOAT_EQ(exposure_slot.value, 1234.0f);
    // The height is already in the camera when the exposure is re-applied, so a failing exposure
    // returns an error with the new height in force.
    EXPECT_EQ(cam.CameraReg(kRegHeight), 2000u);
    // The logged text includes the line number 705 as fixed wording, so the message the handler
    // writes has to keep that number wherever the call itself stands.
    const bool logged =
        log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX4xx_Common_Handlers "
                 "SAL_IMX4xx_SetHeight/Line:705") != std::string::npos;
    EXPECT_EQ(logged, answer != GC_ERR_SUCCESS) << log;
  }
}

// With sensor access off the height is accepted and only stored. The other two blocks are refused
// because no offset rows exist for them: the IMX461 is not covered by this setter, and neither is
// a vertical binning of 4.
TEST(Imx4xxWindow, HeightStoredOnlyWithoutSensorAccessAndRefusals) {
  Quiet quiet;
  {
    Imx4xxCamera cam;
    cam.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(cam.slots().SetHeight(cam.ctx(), 2000), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().Height.value, 2000u);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    Imx4xxCamera cam(Sensor(kImx461));
    EXPECT_EQ(cam.slots().SetHeight(cam.ctx(), 2000), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    Imx4xxCamera cam;
    cam.def().BinningVertical.value = 4;
    EXPECT_EQ(cam.slots().SetHeight(cam.ctx(), 2000), GC_ERR_INVALID_VALUE);
  }
}

TEST(Imx4xxWindow, OffsetYProgramsTheFirstSensorRow) {
  // The first row is the offset plus a constant for the sensor and binning: 81 and 85 on the
  // IMX411, 25 and 27 on the IMX455. Row 381 is 0x17D, written as 0x7D and 0x01.
  struct Case {
    uint32_t type;
    uint32_t binning_h;
    uint32_t offset;
    uint32_t row;
  };
  const Case cases[] = {
      {kImx411, 1, 300, 381}, {kImx411, 3, 300, 385}, {kImx455, 1, 300, 325},
      {kImx455, 3, 300, 327},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " binning " << c.binning_h);
    Imx4xxCamera cam(Sensor(c.type));
    // The first row depends on the horizontal binning factor here, whereas the height cases above
    // set the vertical one.
    cam.def().BinningHorizontal.value = c.binning_h;
    cam.def().Height.value = 1000;
    ASSERT_EQ(cam.slots().SetOffsetY(cam.ctx(), c.offset), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(kOffsetLow), c.row & 0xFF);
    EXPECT_EQ(cam.chip().Reg(kOffsetHigh), (c.row >> 8) & 0x3F);
    EXPECT_EQ(cam.def().OffsetY.value, c.offset);
  }
}

// ---------------------------------------------------------------------------
// Exposure mode

TEST(Imx4xxExposureMode, ThreeBitsOfRegister23) {
  Imx4xxCamera cam;
  // The seed has bits 1 to 3 clear and its other bits partly set. The mode 0xB is cut to three
  // bits, 3, and shifted up by one, so 0xF1 becomes 0xF7, while the definition stores the uncut
  // 0xB.
  cam.SetCameraReg(kReg23, 0xF1);
  ASSERT_EQ(cam.slots().SetExposureMode(cam.ctx(), 0xB), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraReg(kReg23), 0xF1u | (3u << 1));
  EXPECT_EQ(cam.def().ExposureMode.value, 0xBu);
}

}  // namespace
}  // namespace test_imx4xx_common_test
