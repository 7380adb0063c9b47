// The IMX174 sensor handlers on a kit board with the kit's IMX174 chip
// behind the register-66 port, the clock manager's port and the stream
// status, the context built by the product's model selects: the slots of
// the selects, the line period (HMAX) by bit depth, channels and clock,
// exposure and frame length, the readout setters and their refusals, the
// decimation window, exposure and trigger modes, power-up, input clock,
// Initialize and the time-outs of stuck ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX174_Handlers.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "Layers/SAL/B/sal_imx174_power_up.gen.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx174_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx174_test {
namespace {

using imx174_test::Imx174ModelCamera;
using sal_common_test::kUnit;

// (register or address, value)
using Word = std::pair<uint32_t, uint32_t>;
using Words = std::vector<Word>;

constexpr float kClock594 = 594000000.0f;
constexpr float kClock297 = 297000000.0f;
constexpr float kClock148 = 148500000.0f;

// Camera registers of the sensor port and the clock manager's port.
constexpr uint32_t kPortReg = 66;
constexpr uint32_t kClockDataReg = 16;
constexpr uint32_t kClockCommandReg = 17;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The camera-register writes in order, without the words of the sensor port
// and of the clock manager's port.
Words CameraWrites(const fakehw::Board& board) {
  Words out;
  for (const fakehw::Board::Write& w : board.write_log()) {
    if (w.unit != kUnit || w.address == kPortReg || w.address == kClockDataReg ||
        w.address == kClockCommandReg) {
      continue;
    }
    out.emplace_back(w.address, w.value);
  }
  return out;
}

// The sensor-register writes in order.
Words ChipWrites(const fakehw::SensorChip& chip) {
  Words out;
  for (const fakehw::SensorChip::WriteRecord& w : chip.writes()) {
    out.emplace_back(w.address, w.value);
  }
  return out;
}

// The values written to one sensor register, in order.
std::vector<uint32_t> ChipWritesTo(const fakehw::SensorChip& chip, uint32_t address) {
  std::vector<uint32_t> out;
  for (const Word& w : ChipWrites(chip)) {
    if (w.first == address) out.push_back(w.second);
  }
  return out;
}

// Position of the first write equal to word at or after from; -1 when none.
int Find(const Words& words, const Word& word, int from = 0) {
  for (int i = std::max(from, 0); i < static_cast<int>(words.size()); ++i) {
    if (words[i] == word) return i;
  }
  return -1;
}

// The power-up program as the chip should see it.
Words ProgramWrites() {
  Words out;
  for (uint32_t i = 0; i < SAL_IMX174_PowerUp.row_count; ++i) {
    out.emplace_back(SAL_IMX174_PowerUp_rows[i].address, SAL_IMX174_PowerUp_values[i]);
  }
  return out;
}

// The camera-register words of EnableSensor from a register 64 without bits
// 0, 4 and 5: the nine receiver words, bit 4, bit 0, the receiver reset
// pulse.
const Words kEnableWords = {{70, 0xFFFF000Bu}, {74, 1254},        {75, 1848}, {67, 0xFFF0},
                            {68, 0xAB008000u}, {69, 0xB6009D00u}, {71, 10},   {72, 10},
                            {64, 0xD2},        {64, 0xD2},        {64, 0xD3}, {64, 0xD3},
                            {64, 0xF3}};

// The readout set through the model's slots: bit depth, channels, clock.
void Readout(Imx174ModelCamera& cam, uint32_t depth, uint32_t channels, float clock_hz) {
  SAL_Context* ctx = cam.ctx();
  ASSERT_EQ(cam.slots().SetSensorBitDepth(ctx, depth), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetSensorOutputChannelCount(ctx, channels), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetDeviceClockFrequency(ctx, clock_hz), GC_ERR_SUCCESS);
}

// The readout after Initialize with the definitions' defaults: 10 bits,
// 8 channels, 594 MHz, a line period of 4.8 us (360 counts).
void FastestReadout(Imx174ModelCamera& cam) { Readout(cam, 10, 8, kClock594); }

float LinePeriod(Imx174ModelCamera& cam) {
  float period = 0.0f;
  EXPECT_EQ(cam.slots().GetSensorLinePeriod(cam.ctx(), &period), GC_ERR_SUCCESS);
  return period;
}

float ExposureReadBack(Imx174ModelCamera& cam) {
  float exposure = 0.0f;
  EXPECT_EQ(cam.slots().GetExposureTime(cam.ctx(), &exposure), GC_ERR_SUCCESS);
  return exposure;
}

int32_t Permissive(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

// ---------------------------------------------------------------------------
// The selects

TEST(Imx174Select, EachModelRowBuildsTheFifteenSlotsOverTheImxCommonFill) {
  for (uint32_t model : {149u, 148u, 189u, 188u}) {
    SCOPED_TRACE(model);
    Imx174ModelCamera cam(model);
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model);
    ASSERT_NE(row, nullptr);
    const SAL_Handlers& s = cam.slots();
    EXPECT_EQ(s.FillSalHandlers, row->FillSalHandlers);
    EXPECT_EQ(s.SetExposureTime, &SAL_IMX174_SetExposureTime);
    EXPECT_EQ(s.GetExposureTime, &SAL_IMX174_GetExposureTime);
    EXPECT_EQ(s.SetSensorLinePeriod, &SAL_IMX174_SetSensorLinePeriod);
    EXPECT_EQ(s.Initialize, &SAL_IMX174_Initialize);
    EXPECT_EQ(s.EnableSensor, &SAL_IMX174_EnableSensor);
    EXPECT_EQ(s.DisableSensor, &SAL_IMX174_DisableSensor);
    EXPECT_EQ(s.GetExposureTime_Min, &SAL_IMX174_GetExposureTime_Min);
    EXPECT_EQ(s.SetAcquisitionFrameRate, &SAL_IMX_Common_SetAcquisitionFrameRate);
    EXPECT_EQ(s.GetSensorLinePeriod, &SAL_IMX174_GetSensorLinePeriod);
    EXPECT_EQ(s.SetSensorOutputChannelCount, &SAL_IMX174_SetSensorOutputChannelCount);
    EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_IMX174_SetDeviceClockFrequency);
    EXPECT_EQ(s.SetSensorBitDepth, &SAL_IMX174_SetSensorBitDepth);
    EXPECT_EQ(s.SetExposureMode, &SAL_IMX174_SetExposureMode);
    EXPECT_EQ(s.SetTriggerMode, &SAL_IMX174_SetTriggerMode);
    EXPECT_EQ(s.UpdateSensorMode, &SAL_IMX174_UpdateSensorMode);
    // The IMX common fill runs first: the mailbox and black level stay its.
    EXPECT_EQ(s.SetSensorRegister, &SAL_IMX_Common_SetSensorRegister);
    EXPECT_EQ(s.GetSensorRegister, &SAL_IMX_Common_GetSensorRegister);
    EXPECT_EQ(s.SetSensorBlackLevelOffsetRaw, &SAL_IMX_Common_SetBlackLevelOffset);
    // The PCIe common fill ran before it.
    EXPECT_EQ(s.GetDeviceModeID, &SAL_Common_GetDeviceModeID);
  }
}

TEST(Imx174Select, UsbSelectBuildsModel1982AndEndsWithTheUsbCommonHandlers) {
  sal_common_test::BoardCamera cam(
      {.sensor_type = 12, .digital_lines_type = 2, .interface_type = 6});
  SAL_IMX174_USB_Fill_Handlers(cam.ctx());
  const SAL_Handlers& s = cam.slots();
  EXPECT_EQ(s.FillSalHandlers, &SAL_IMX174_USB_Fill_Handlers);
  EXPECT_STREQ(cam.def().DeviceModelName.text, "ZW-IMX174-1982");
  EXPECT_EQ(s.Initialize, &SAL_IMX174_Initialize);
  EXPECT_EQ(s.SetSensorBitDepth, &SAL_IMX174_SetSensorBitDepth);
  EXPECT_EQ(s.SetSensorRegister, &SAL_IMX_Common_SetSensorRegister);
  EXPECT_EQ(s.GetDeviceConnectionStatus, &SAL_USB_GetDeviceConnectionStatus);
  EXPECT_EQ(s.GetDeviceModeID, &SAL_USB_GetDeviceModeID);
  EXPECT_EQ(s.IncrementDeviceModeID, &SAL_USB_IncrementDeviceModeID);
  EXPECT_EQ(s.GetAcquisitionStatus, &SAL_USB_GetAcquisitionStatus);
  EXPECT_EQ(s.SetAcquisitionStatusSelector, &SAL_USB_SetAcquisitionStatusSelector);
  // No ZW probe: the PCIe common probe handler stays.
  EXPECT_NE(s.GetProbeValue, &SAL_arch_ZW_GetProbeValue);
  EXPECT_EQ(s.GetPayloadSize, &SAL_Common_GetPayloadSize);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// Line period

// The minimal HMAX, 360 or 462 counts shifted by the channel and clock
// codes, reaches register 75, sensor 0x21A/0x21B, the SensorLinePeriod
// minimum and the read-back period, whichever setter moved it last.
TEST(Imx174LinePeriod, MinimalCountFollowsDepthChannelsAndClock) {
  cmv_test::Quiet quiet;
  struct Case {
    uint32_t depth;
    uint32_t channels;
    float clock_hz;
    uint32_t hmax;
  };
  const Case cases[] = {
      {10, 8, kClock594, 360},  {10, 8, kClock297, 720},  {10, 8, kClock148, 1440},
      {10, 4, kClock594, 720},  {10, 4, kClock297, 1440}, {10, 4, kClock148, 2880},
      {10, 2, kClock594, 1440}, {10, 2, kClock297, 2880}, {10, 2, kClock148, 5760},
      {12, 8, kClock594, 462},  {12, 8, kClock297, 924},  {12, 8, kClock148, 1848},
      {12, 4, kClock594, 924},  {12, 4, kClock297, 1848}, {12, 4, kClock148, 3696},
      {12, 2, kClock594, 1848}, {12, 2, kClock297, 3696}, {12, 2, kClock148, 7392},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.depth << " bits, " << c.channels << " channels, " << c.clock_hz << " Hz");
    // Clock first, then channels, then depth: each setter recomputes HMAX.
    Imx174ModelCamera cam;
    SAL_Context* ctx = cam.ctx();
    ASSERT_EQ(cam.slots().SetDeviceClockFrequency(ctx, c.clock_hz), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().SetSensorOutputChannelCount(ctx, c.channels), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().SetSensorBitDepth(ctx, c.depth), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(75), c.hmax);
    EXPECT_EQ(cam.chip().Reg(0x21A), c.hmax & 0xFFu);
    EXPECT_EQ(cam.chip().Reg(0x21B), c.hmax >> 8);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, static_cast<float>(c.hmax) / 75.0f);
    EXPECT_FLOAT_EQ(LinePeriod(cam), static_cast<float>(c.hmax) / 75.0f);
    // The last HMAX update wrote the high byte, then the low byte.
    const Words w = ChipWrites(cam.chip());
    int high = static_cast<int>(w.size()) - 1;
    while (high >= 0 && w[high].first != 0x21B) --high;
    ASSERT_GE(high, 0);
    ASSERT_LT(high + 1, static_cast<int>(w.size()));
    EXPECT_EQ(w[high], (Word{0x21B, c.hmax >> 8}));
    EXPECT_EQ(w[high + 1], (Word{0x21A, c.hmax & 0xFFu}));
  }
}

TEST(Imx174LinePeriod, ClockFrequencySnapsToTheThreeSensorClocks) {
  cmv_test::Quiet quiet;
  struct Case {
    float requested;
    float applied;
    uint32_t code;
  };
  const Case cases[] = {
      {1.0f, kClock148, 2},         {296999936.0f, kClock148, 2}, {kClock297, kClock297, 1},
      {593999936.0f, kClock297, 1}, {kClock594, kClock594, 0},    {1.0e9f, kClock594, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Imx174ModelCamera cam;
    ASSERT_EQ(cam.slots().SetDeviceClockFrequency(cam.ctx(), c.requested), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().DeviceClockFrequency.value, c.applied);
    EXPECT_EQ(ChipWritesTo(cam.chip(), 0x221), std::vector<uint32_t>{c.code});
    uint32_t code = 99;
    ASSERT_EQ(SAL_IMX174_GetSensorFreqFramerate(cam.ctx(), &code), GC_ERR_SUCCESS);
    EXPECT_EQ(code, c.code);
  }
}

// The frequency code reads the stored frequency with its own thresholds.
TEST(Imx174LinePeriod, FrequencyCodeThresholds) {
  const std::pair<float, uint32_t> cases[] = {{0.0f, 2},         {224999984.0f, 2},
                                              {225000000.0f, 1}, {449999968.0f, 1},
                                              {450000000.0f, 0}, {kClock594, 0}};
  Imx174ModelCamera cam;
  for (const auto& [frequency, expected] : cases) {
    cam.def().DeviceClockFrequency.value = frequency;
    uint32_t code = 99;
    ASSERT_EQ(SAL_IMX174_GetSensorFreqFramerate(cam.ctx(), &code), GC_ERR_SUCCESS);
    EXPECT_EQ(code, expected) << frequency;
  }
}

// Below the minimum the request stays stored while HMAX, the minimum and
// the read-back are the minimum; above it HMAX is the request in counts,
// truncated.
TEST(Imx174LinePeriod, RequestAgainstTheMinimum) {
  cmv_test::Quiet quiet;
  struct Case {
    float request;
    uint32_t hmax;
  };
  const Case cases[] = {{3.0f, 360}, {4.8f, 360}, {10.0f, 750}, {9.99f, 749}, {873.7f, 65527}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Imx174ModelCamera cam;
    FastestReadout(cam);
    cam.def().SensorLinePeriod.max = 873.8f;
    ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), c.request), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorLinePeriod.value, c.request);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, 4.8f);
    EXPECT_EQ(cam.Reg(75), c.hmax);
    EXPECT_FLOAT_EQ(LinePeriod(cam), static_cast<float>(c.hmax / 75.0));
  }
}

// A stored channel count the sensor does not have ends every HMAX update,
// and with it the exposure, before HMAX is written.
TEST(Imx174LinePeriod, AStoredCountOutsideTheTableEndsTheUpdate) {
  Imx174ModelCamera cam;
  cam.def().SensorOutputChannelCount.value = 6;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_INVALID_VALUE);
  });
  EXPECT_TRUE(Has(log, "SAL_IMX174_UpdateSensorHmaxRegister ERROR: unsupported channel count: 6\n"))
      << log;
  EXPECT_TRUE(Has(log,
                  "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX174_Handlers "
                  "SAL_IMX174_SetExposureTime/Line:"))
      << log;
  EXPECT_TRUE(cam.cam().WritesTo(75).empty());
  EXPECT_TRUE(cam.cam().WritesTo(76).empty());
  EXPECT_EQ(ChipWrites(cam.chip()), (Words{{0x20C, 1}}));
}

// A period that HMAX's 16 bits cannot hold is refused before anything is
// stored or written, whether the record's maximum says so (as Initialize
// sets it) or only the register width does (the definition's maximum).
TEST(Imx174LinePeriod, APeriodAboveTheMaximumIsRefusedAndWritesNothing) {
  cmv_test::Quiet quiet;
  struct Case {
    float record_max;
    float request;
  };
  const Case cases[] = {{873.8f, 873.9f}, {873.8f, 1000.0f}, {10000.0f, 900.0f}, {500.0f, 600.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Imx174ModelCamera cam;
    FastestReadout(cam);
    cam.def().SensorLinePeriod.max = c.record_max;
    const float before = cam.def().SensorLinePeriod.value;
    cam.ClearLogs();
    EXPECT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), c.request), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(cam.def().SensorLinePeriod.value, before);
    EXPECT_EQ(cam.board().write_count(), 0u);
    EXPECT_TRUE(cam.chip().writes().empty());
    EXPECT_EQ(cam.Reg(75), 360u);
  }
}

// The stored exposure is kept inside the range the new period gives, with
// a warning for each clamp, and applied again.
TEST(Imx174LinePeriod, TheStoredExposureIsClampedToTheNewRange) {
  Imx174ModelCamera cam;
  {
    cmv_test::Quiet quiet;
    FastestReadout(cam);
  }
  cam.def().SensorLinePeriod.max = 873.8f;
  // A period of 100 us (7500 counts): the minimum is 100 + 13.73 + 0.5.
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 19.0f), GC_ERR_SUCCESS);
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 100.0f), GC_ERR_SUCCESS);
  });
  EXPECT_TRUE(Has(log,
                  "SAL_IMX174_SetSensorLinePeriod Warning: Exposure Time:19us was limited "
                  "by min:114us\n"))
      << log;
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 114.23f);
  EXPECT_EQ(cam.Reg(76), 2u);  // one line of 100 us

  // Above the record's maximum: clamped to it.
  cam.def().ExposureTime.value = 40000000.0f;
  log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 100.0f), GC_ERR_SUCCESS);
  });
  EXPECT_TRUE(Has(log, "SAL_IMX174_SetSensorLinePeriod Warning: Exposure Time:40000000us was "))
      << log;
  EXPECT_EQ(cam.def().ExposureTime.value, cam.def().ExposureTime.max);
  EXPECT_EQ(cam.Reg(76),
            static_cast<uint32_t>((cam.def().ExposureTime.max - 13.73) / 100.0 + 0.5) + 1);
}

// ---------------------------------------------------------------------------
// Exposure

// At p = 4.8 us a request below p / 2 + 13.73 us gives one line and the
// minimum warning; one line reads back as p + 13.73 + 0.5.
TEST(Imx174Exposure, ShortRequestsGiveOneLine) {
  struct Case {
    float request;
    uint32_t lines;
    bool warning;
  };
  const Case cases[] = {{0.0f, 1, true},   {15.0f, 1, true},  {16.0f, 1, true},
                        {16.2f, 1, false}, {19.0f, 1, false}, {21.0f, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Imx174ModelCamera cam;
    {
      cmv_test::Quiet quiet;
      FastestReadout(cam);
    }
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.request), GC_ERR_SUCCESS);
    });
    EXPECT_EQ(Has(log,
                  "SAL_IMX174_SetExposureTime Warning: Exposure time is limited by min "
                  "(18)\n"),
              c.warning)
        << log;
    EXPECT_EQ(cam.Reg(76), c.lines + 1);
    EXPECT_EQ(cam.Reg(77), 1254u - c.lines);
    EXPECT_EQ(cam.def().ExposureTime.value, c.request);
    EXPECT_EQ(cam.def().LinesPerFrame.value, 1254u);
    EXPECT_FLOAT_EQ(cam.def().PreciseFOT.value, -48.0f);
    EXPECT_FLOAT_EQ(ExposureReadBack(cam), 4.8f * static_cast<float>(c.lines) + 14.23f);
  }
  Imx174ModelCamera cam;
  cmv_test::Quiet quiet;
  FastestReadout(cam);
  float minimum = 0.0f;
  ASSERT_EQ(cam.slots().GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(minimum, 19.03f);
}

// Exposures of more than the frame's lines less 10 stretch the frame to the
// exposure lines plus 10; register 77 never goes below 13.
TEST(Imx174Exposure, LongExposuresStretchTheFrame) {
  cmv_test::Quiet quiet;
  struct Case {
    float request;
    uint32_t lines;
    uint32_t frame;
    uint32_t rest;
  };
  const Case cases[] = {
      {5774.0f, 1200, 1254, 54},   // (5774 - 13.73) / 4.8 + 0.5 = 1200.6
      {5976.0f, 1242, 1254, 13},   // 12 lines left: raised to 13
      {5980.0f, 1243, 1254, 13},   // 11 lines left
      {5985.0f, 1244, 1254, 13},   // exactly 1254 - 10
      {6000.0f, 1247, 1257, 13},   // stretched
      {10000.0f, 2080, 2090, 13},  // stretched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Imx174ModelCamera cam;
    FastestReadout(cam);
    cam.def().AcquisitionTimingMode.value = 0;
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.request), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(76), c.lines + 1);
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame);
    EXPECT_EQ(cam.Reg(77), c.rest);
  }
}

// A new exposure above the longest the camera reports (30 s here) is
// refused before any register and the exposure in force stays; the longest
// itself is taken on the line grid.
TEST(Imx174Exposure, AnExposureAboveTheReportedMaximumIsRefusedAndChangesNothing) {
  cmv_test::Quiet quiet;
  Imx174ModelCamera cam;
  FastestReadout(cam);
  cam.def().AcquisitionTimingMode.value = 0;
  ASSERT_EQ(cam.def().ExposureTime.max, 30000000.0f);
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  const uint32_t lines = cam.Reg(76);
  const uint32_t frame = cam.def().LinesPerFrame.value;
  for (const float request : {30030000.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), request), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(cam.Reg(76), lines);
    EXPECT_EQ(cam.def().LinesPerFrame.value, frame);
    EXPECT_EQ(cam.def().ExposureTime.value, 1000.0f);
  }
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 30000000.0f), GC_ERR_SUCCESS);
  // (30,000,000 - 13.73) / 4.8 + 0.5 = 6,249,997.6 lines.
  EXPECT_EQ(cam.Reg(76), 6249997u + 1u);
  EXPECT_EQ(cam.def().ExposureTime.value, 30000000.0f);
}

// With a timing mode the frame is at least the frame-rate-bound length:
// 1,000,000 / (4.8 x 100) + 0.5 = 2083 lines at 100 frames per second.
TEST(Imx174Exposure, TimingModeBindsTheFrameToTheFrameRate) {
  cmv_test::Quiet quiet;
  struct Case {
    uint32_t timing_mode;
    float fps;
    uint32_t frame;
  };
  const Case cases[] = {{0, 100.0f, 1254}, {2, 100.0f, 2083}, {2, 10000.0f, 1254}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timing_mode << " " << c.fps);
    Imx174ModelCamera cam;
    FastestReadout(cam);
    cam.def().AcquisitionTimingMode.value = c.timing_mode;
    cam.def().AcquisitionFrameRate.value = c.fps;
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(76), 206u);  // 205 lines
    EXPECT_EQ(cam.def().LinesPerFrame.value, c.frame);
    EXPECT_EQ(cam.Reg(77), c.frame - 205);
  }
}

// Every change of the line period applies the stored request again: 12 to
// 10 bits keeps ExposureTime and recomputes the lines on the shorter
// period.
TEST(Imx174Exposure, TwelveToTenBitsKeepsTheRequestAndRecomputesTheLines) {
  cmv_test::Quiet quiet;
  Imx174ModelCamera cam;
  Readout(cam, 12, 8, kClock594);
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(75), 462u);
  EXPECT_EQ(cam.Reg(76), 161u);  // (1000 - 13.73) / 6.16 + 0.5 = 160.6
  ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ExposureTime.value, 1000.0f);
  EXPECT_EQ(cam.Reg(75), 360u);
  EXPECT_EQ(cam.Reg(76), 206u);  // (1000 - 13.73) / 4.8 + 0.5 = 205.97
  EXPECT_FLOAT_EQ(ExposureReadBack(cam), 205.0f * 4.8f + 14.23f);
}

// Lines beyond the registers' range end the setter after the frame fields
// are stored, before any exposure register or the request is written.
TEST(Imx174Exposure, LinesOutOfRangeAreRefusedAfterTheFrameFields) {
  Imx174ModelCamera cam;
  {
    cmv_test::Quiet quiet;
    FastestReadout(cam);
  }
  cam.def().PreciseFOT.value = 0.0f;
  // A reported range that reaches past what the registers hold.
  cam.def().ExposureTime.max = 4.0e10f;
  const float before = cam.def().ExposureTime.value;
  cam.ClearLogs();
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), 3.0e10f), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(Has(log,
                  "SAL_IMX174_SetExposureTime ERROR: exp_counts (4294967295) - out of range "
                  "(1,4294967280)\n"))
      << log;
  EXPECT_FLOAT_EQ(cam.def().PreciseFOT.value, -48.0f);
  EXPECT_TRUE(cam.cam().WritesTo(76).empty());
  EXPECT_TRUE(cam.cam().WritesTo(77).empty());
  EXPECT_EQ(cam.def().ExposureTime.value, before);
}

// ---------------------------------------------------------------------------
// Readout setters: acquisition, refusals, tables

TEST(Imx174Acquisition, TheFourReadoutSettersAreRefusedWhileAcquiring) {
  struct Case {
    const char* message;
    int32_t (*call)(SAL_Context*);
  };
  const Case cases[] = {
      {"SAL_IMX174_SetExposureMode ERROR: acquisition is running\n",
       [](SAL_Context* c) { return c->handlers.SetExposureMode(c, 2); }},
      {"SAL_IMX174_SetSensorBitDepth ERROR: acquisition is running\n",
       [](SAL_Context* c) { return c->handlers.SetSensorBitDepth(c, 12); }},
      {"SAL_IMX174_SetSensorOutputChannelCount ERROR: acquisition is running\n",
       [](SAL_Context* c) { return c->handlers.SetSensorOutputChannelCount(c, 4); }},
      {"SAL_IMX174_SetDeviceClockFrequency ERROR: acquisition is running\n",
       [](SAL_Context* c) { return c->handlers.SetDeviceClockFrequency(c, kClock297); }},
  };
  Imx174ModelCamera cam;
  cam.ctx()->acquisition_running = 1;
  const SAL_CameraDefinition before = cam.def();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(c.call(cam.ctx()), GC_ERR_ACCESS_DENIED); });
    EXPECT_TRUE(Has(log, c.message)) << log;
  }
  EXPECT_EQ(cam.board().write_count(), 0u);
  EXPECT_TRUE(cam.chip().writes().empty());
  EXPECT_EQ(cam.def().ExposureMode.value, before.ExposureMode.value);
  EXPECT_EQ(cam.def().SensorBitDepth.value, before.SensorBitDepth.value);
  EXPECT_EQ(cam.def().SensorOutputChannelCount.value, before.SensorOutputChannelCount.value);
  EXPECT_EQ(cam.def().DeviceClockFrequency.value, before.DeviceClockFrequency.value);
}

TEST(Imx174Acquisition, ExposureAndLinePeriodStillWork) {
  cmv_test::Quiet quiet;
  Imx174ModelCamera cam;
  FastestReadout(cam);
  cam.def().SensorLinePeriod.max = 873.8f;
  cam.ctx()->acquisition_running = 1;
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(76), 206u);
  ASSERT_EQ(cam.slots().SetSensorLinePeriod(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(75), 750u);
  EXPECT_EQ(cam.Reg(76), 100u);  // (1000 - 13.73) / 10 + 0.5 = 99.1
}

// A count the definition's range lets through (6) or any other the sensor
// does not have is refused before standby: the sensor keeps running.
TEST(Imx174Refusals, UnsupportedChannelCountKeepsTheSensorRunning) {
  for (uint32_t channels : {6u, 0u, 16u, 1u}) {
    SCOPED_TRACE(channels);
    Imx174ModelCamera cam;
    ASSERT_EQ(SAL_IMX174_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_FALSE(cam.chip().InStandby());
    cam.ClearLogs();
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(cam.slots().SetSensorOutputChannelCount(cam.ctx(), channels), GC_ERR_INVALID_VALUE);
    });
    EXPECT_TRUE(Has(log,
                    "SAL_IMX174_SetSensorOutputChannelCount ERROR: unsupported sensor "
                    "output channel count: " +
                        std::to_string(channels) + "\n"))
        << log;
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_TRUE(cam.chip().writes().empty());
    EXPECT_EQ(cam.board().write_count(), 0u);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, 8u);
  }
}

// A depth that the settable slot lets through but the sensor does not have
// is refused before it is stored and before standby; a depth the slot
// refuses answers the slot's code, also before anything.
TEST(Imx174Refusals, UnsupportedBitDepthIsNeitherStoredNorApplied) {
  struct Case {
    uint32_t depth;
    bool permissive;
  };
  for (const Case& c : {Case{14, true}, Case{8, true}, Case{11, false}, Case{14, false}}) {
    SCOPED_TRACE(testing::Message() << c.depth << (c.permissive ? " permissive" : ""));
    Imx174ModelCamera cam;
    ASSERT_EQ(SAL_IMX174_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    if (c.permissive) cam.slots().IsSensorBitDepth_Settable = &Permissive;
    cam.ClearLogs();
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.depth), GC_ERR_INVALID_VALUE);
    });
    EXPECT_EQ(Has(log, "SAL_IMX174_SetSensorBitDepth ERROR: unsupported sensor bit depth: " +
                           std::to_string(c.depth) + "\n"),
              c.permissive)
        << log;
    EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_TRUE(cam.chip().writes().empty());
    EXPECT_EQ(cam.board().write_count(), 0u);
  }
}

// A step that fails after standby was entered ends the setter with its
// code: the depth the sensor had stays stored and the sensor leaves standby.
TEST(Imx174Refusals, AFailingStepKeepsTheDepthAndTakesTheSensorOutOfStandby) {
  Imx174ModelCamera cam;
  ASSERT_EQ(SAL_IMX174_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  cam.ClearLogs();
  cam.chip().FailNextWrite(0x2BC);
  int32_t result = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = cam.slots().SetSensorBitDepth(cam.ctx(), 12); });
  EXPECT_NE(result, GC_ERR_SUCCESS);
  EXPECT_TRUE(Has(log,
                  "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                  "SAL_IMX174_Handlers SAL_IMX174_SetSensorBitDepth/Line:"))
      << log;
  EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
  EXPECT_FALSE(cam.chip().InStandby());
  EXPECT_TRUE(ChipWritesTo(cam.chip(), 0x2BF).empty());
}

// Each readout setter with one of its writes failing once: the setter
// answers the failure, the value stored before stays stored and the sensor
// leaves standby; the same call again reaches the sensor, stores the value
// and leaves the registers as a setter that never failed does.
TEST(Imx174Refusals, RetryAfterAFailedReadoutStepProgramsTheSensorAndStoresTheValue) {
  enum class Setter { kDepth, kChannels, kClock };
  struct Case {
    const char* what;
    Setter setter;
    bool sensor;      // a sensor register fails, else a camera register
    uint32_t address;
  };
  const Case cases[] = {
      {"depth: register 64", Setter::kDepth, false, 64},
      {"depth: register 67", Setter::kDepth, false, 67},
      {"depth: 0x214", Setter::kDepth, true, 0x214},
      {"depth: 0x575", Setter::kDepth, true, 0x575},
      {"depth: HMAX", Setter::kDepth, true, 0x21B},
      {"depth: exposure lines", Setter::kDepth, false, 76},
      {"channels: 0x205", Setter::kChannels, true, 0x205},
      {"channels: 0x2A9", Setter::kChannels, true, 0x2A9},
      {"channels: HMAX", Setter::kChannels, false, 75},
      {"channels: register 64", Setter::kChannels, false, 64},
      {"clock: 0x221", Setter::kClock, true, 0x221},
      {"clock: HMAX", Setter::kClock, true, 0x21A},
      {"clock: frame rest", Setter::kClock, false, 77},
  };
  const auto call = [](Imx174ModelCamera& cam, Setter setter) {
    switch (setter) {
      case Setter::kDepth:
        return cam.slots().SetSensorBitDepth(cam.ctx(), 12);
      case Setter::kChannels:
        return cam.slots().SetSensorOutputChannelCount(cam.ctx(), 4);
      case Setter::kClock:
        break;
    }
    return cam.slots().SetDeviceClockFrequency(cam.ctx(), kClock297);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmv_test::Quiet quiet;
    // The twin never fails: the registers the retry must leave.
    Imx174ModelCamera twin;
    FastestReadout(twin);
    ASSERT_EQ(call(twin, c.setter), GC_ERR_SUCCESS);

    Imx174ModelCamera cam;
    FastestReadout(cam);
    const SAL_CameraDefinition before = cam.def();
    if (c.sensor) {
      cam.chip().FailNextWrite(c.address);
    } else {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(call(cam, c.setter), GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.def().SensorBitDepth.value, before.SensorBitDepth.value);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, before.SensorOutputChannelCount.value);
    EXPECT_EQ(cam.def().DeviceClockFrequency.value, before.DeviceClockFrequency.value);

    ASSERT_EQ(call(cam, c.setter), GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.def().SensorBitDepth.value, twin.def().SensorBitDepth.value);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, twin.def().SensorOutputChannelCount.value);
    EXPECT_EQ(cam.def().DeviceClockFrequency.value, twin.def().DeviceClockFrequency.value);
    for (uint32_t reg : {64u, 67u, 75u, 76u, 77u}) {
      EXPECT_EQ(cam.Reg(reg), twin.Reg(reg)) << "camera register " << reg;
    }
    for (uint32_t address : {0x205u, 0x214u, 0x21Au, 0x21Bu, 0x21Cu, 0x221u, 0x2A9u, 0x2BCu,
                             0x575u}) {
      EXPECT_EQ(cam.chip().Reg(address), twin.chip().Reg(address)) << "sensor " << address;
    }
  }
}

// A refused exposure (lines beyond the registers' range) keeps the frame
// length of the exposure before it: lines + 10 would have wrapped.
TEST(Imx174Exposure, ARefusedExposureKeepsTheFrameLength) {
  cmv_test::Quiet quiet;
  Imx174ModelCamera cam;
  FastestReadout(cam);
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  const uint32_t frame = cam.def().LinesPerFrame.value;
  ASSERT_EQ(frame, 1254u);
  // A reported range that reaches past what the registers hold.
  cam.def().ExposureTime.max = 4.0e10f;
  EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), 3.0e10f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.def().LinesPerFrame.value, frame);
}

// The bit-depth table: register 64 bit 1, 67 to 69, sensor 0x214, bit 0 of
// 0x21C, the ten sensor values in order and the black level, all inside
// standby.
TEST(Imx174BitDepth, TwelveAndTenBitsWriteTheirTable) {
  cmv_test::Quiet quiet;
  struct Case {
    uint32_t depth;
    uint32_t control_bit1;
    uint32_t data_mask;
    uint32_t adbit;
    uint32_t black_level;
    Words sensor;
  };
  const Case cases[] = {
      {12,
       0x02,
       0xFFF0,
       1,
       32,
       {{0x2BC, 0x10},
        {0x2BF, 0x20},
        {0x2C0, 0x02},
        {0x2C6, 0x03},
        {0x2D2, 0x0F},
        {0x412, 0x20},
        {0x413, 0x20},
        {0x41A, 0x08},
        {0x568, 0x11},
        {0x575, 0x0F}}},
      {10,
       0x00,
       0xFFC0,
       0,
       8,
       {{0x2BC, 0x30},
        {0x2BF, 0x40},
        {0x2C0, 0x01},
        {0x2C6, 0x01},
        {0x2D2, 0x05},
        {0x412, 0x40},
        {0x413, 0x40},
        {0x41A, 0x0F},
        {0x568, 0x22},
        {0x575, 0x0B}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Imx174ModelCamera cam;
    ASSERT_EQ(SAL_IMX174_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    cam.chip().SetReg(0x21C, 0xF0 | (c.depth == 12 ? 0 : 1));  // bit 0 the other way
    cam.cam().SetReg(64, 0xF1 | (c.depth == 12 ? 0 : 2));
    cam.ClearLogs();
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.depth), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, c.depth);

    const Words chip = ChipWrites(cam.chip());
    ASSERT_GE(chip.size(), 14u);
    EXPECT_EQ(chip[0], (Word{0x200, 1}));
    EXPECT_EQ(chip[1], (Word{0x214, c.adbit}));
    EXPECT_EQ(chip[2], (Word{0x21C, 0xF0u | (c.depth == 12 ? 1u : 0u)}));
    EXPECT_EQ(Words(chip.begin() + 3, chip.begin() + 13), c.sensor);
    EXPECT_EQ(chip[13], (Word{0x458, c.black_level}));
    EXPECT_EQ(chip.back(), (Word{0x200, 0}));
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, c.black_level);

    const Words camera = CameraWrites(cam.board());
    ASSERT_GE(camera.size(), 4u);
    EXPECT_EQ(camera[0], (Word{64, 0xF1u | c.control_bit1}));
    EXPECT_EQ(camera[1], (Word{67, c.data_mask}));
    EXPECT_EQ(camera[2], (Word{68, 0xAB008000u}));
    EXPECT_EQ(camera[3], (Word{69, 0xB6009D00u}));
  }
}

// The channel table: 0x205, bits 4-7 of 0x21C (bit 0 kept, bits 1-3
// cleared), 0x2A9, then HMAX and the exposure, then bits 2-3 of register 64
// (the other bits kept), all inside standby.
TEST(Imx174Channels, EightFourAndTwoChannelsWriteTheirTable) {
  cmv_test::Quiet quiet;
  struct Case {
    uint32_t channels;
    uint32_t code;
    uint32_t sensor_code;
    uint32_t field;
    uint32_t timing;
  };
  const Case cases[] = {{8, 0, 0x00, 1, 0x0C}, {4, 1, 0x10, 3, 0x18}, {2, 2, 0x20, 4, 0x30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    Imx174ModelCamera cam;
    ASSERT_EQ(SAL_IMX174_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    cam.chip().SetReg(0x21C, 0x0F);
    cam.cam().SetReg(64, 0xFFFFFFFFu);
    cam.ClearLogs();
    ASSERT_EQ(cam.slots().SetSensorOutputChannelCount(cam.ctx(), c.channels), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, c.channels);

    const Words chip = ChipWrites(cam.chip());
    ASSERT_GE(chip.size(), 5u);
    EXPECT_EQ(chip[0], (Word{0x200, 1}));
    EXPECT_EQ(chip[1], (Word{0x205, c.sensor_code}));
    EXPECT_EQ(chip[2], (Word{0x21C, 0x01u | (c.field << 4)}));
    EXPECT_EQ(chip[3], (Word{0x2A9, c.timing}));
    EXPECT_EQ(chip.back(), (Word{0x200, 0}));

    // Register 64: bits 2-3 after the exposure update (65), before the
    // receiver reset pulse of leaving standby.
    const std::vector<uint32_t> control = cam.cam().WritesTo(64);
    ASSERT_EQ(control.size(), 3u);
    EXPECT_EQ(control[0], 0xFFFFFFF3u | (c.code << 2));
    EXPECT_EQ(control[1], control[0] & ~0x20u);
    EXPECT_EQ(control[2], control[0]);
    const Words camera = CameraWrites(cam.board());
    const int strobe = Find(camera, {65, cam.Reg(65)});
    const int channels = Find(camera, {64, control[0]});
    ASSERT_GE(strobe, 0);
    EXPECT_GT(channels, strobe);
  }
}

// ---------------------------------------------------------------------------
// Sensor mode

TEST(Imx174SensorMode, WindowAndFrameLinesFollowDecimation) {
  cmv_test::Quiet quiet;
  struct Case {
    uint32_t horizontal;
    uint32_t vertical;
    uint32_t width_max;
    uint32_t height_max;
    uint32_t bits;
    uint32_t frame_lines;
    uint32_t camera;
  };
  const Case cases[] = {
      {1, 1, 1936, 1216, 0x00, 1254, 0xFFFF000Bu},
      {2, 1, 968, 1216, 0x10, 1254, 0xFFFF000Bu},
      {1, 2, 1936, 608, 0x01, 644, 0xFFFF0009u},
      {2, 2, 968, 608, 0x11, 644, 0xFFFF0009u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.horizontal << "x" << c.vertical);
    Imx174ModelCamera cam;
    FastestReadout(cam);
    SAL_CameraDefinition& d = cam.def();
    d.DecimationHorizontal.value = c.horizontal;
    d.DecimationVertical.value = c.vertical;
    d.OffsetX.value = 16;
    d.OffsetY.value = 8;
    cam.ClearLogs();
    ASSERT_EQ(cam.slots().UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.OffsetY.value, 0u);
    const Words chip = ChipWrites(cam.chip());
    ASSERT_GE(chip.size(), 3u);
    EXPECT_EQ(chip[0], (Word{0x217, c.frame_lines & 0xFFu}));
    EXPECT_EQ(chip[1], (Word{0x218, c.frame_lines >> 8}));
    EXPECT_EQ(chip[2], (Word{0x215, c.bits}));
    EXPECT_EQ(CameraWrites(cam.board()).front(), (Word{70, c.camera}));
    // The exposure follows: the frame's minimum is the height plus 38, or
    // plus 36 with vertical decimation.
    EXPECT_EQ(d.LinesPerFrame.value, c.frame_lines);
  }
}

TEST(Imx174SensorMode, BinningOrBadDecimationIsRefusedAfterTheMaximaAreReset) {
  struct Case {
    uint32_t bh, bv, dh, dv;
    const char* message;
  };
  const Case cases[] = {
      {2, 1, 1, 1, "SAL_IMX174_UpdateSensorMode Error: Invalid horizontal binning\n"},
      {1, 2, 1, 1, "SAL_IMX174_UpdateSensorMode Error: Invalid vertical binning\n"},
      {1, 1, 4, 1, "SAL_IMX174_UpdateSensorMode Error: Invalid horizontal decimation\n"},
      {1, 1, 1, 0, "SAL_IMX174_UpdateSensorMode Error: Invalid vertical decimation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Imx174ModelCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = c.bh;
    d.BinningVertical.value = c.bv;
    d.DecimationHorizontal.value = c.dh;
    d.DecimationVertical.value = c.dv;
    d.WidthMax.value = 5;
    d.HeightMax.value = 5;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(cam.slots().UpdateSensorMode(cam.ctx()), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_TRUE(Has(log, c.message)) << log;
    EXPECT_EQ(d.WidthMax.value, 1936u);
    EXPECT_EQ(d.HeightMax.value, 1216u);
    EXPECT_EQ(cam.board().write_count(), 0u);
  }
}

// After Initialize the decimation setters reach the sensor mode through
// the model's table: two rows each way on the monochrome models, none on
// the colour models.
TEST(Imx174SensorMode, VerticalDecimationThroughTheSlotOnlyOnMonochromeModels) {
  cmv_test::Quiet quiet;
  for (uint32_t model : imx174_test::kMonoModels) {
    SCOPED_TRACE(model);
    Imx174ModelCamera cam(model);
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().SetDecimationVertical(cam.ctx(), 2), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(70), 0xFFFF0009u);
    EXPECT_EQ(cam.def().HeightMax.value, 608u);
    EXPECT_EQ(cam.def().Height.value, 608u);
    EXPECT_EQ(cam.def().LinesPerFrame.value, 644u);
    EXPECT_EQ(cam.chip().Reg(0x215), 0x01u);
  }
  for (uint32_t model : imx174_test::kColourModels) {
    SCOPED_TRACE(model);
    Imx174ModelCamera cam(model);
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_NE(cam.slots().SetDecimationVertical(cam.ctx(), 2), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(70), 0xFFFF000Bu);
    EXPECT_EQ(cam.def().HeightMax.value, 1216u);
    EXPECT_EQ(cam.def().DecimationVertical.value, 1u);
  }
}

// ---------------------------------------------------------------------------
// Exposure and trigger modes

TEST(Imx174Modes, ExposureModeSetsRegister64Bit6AndRegister23) {
  struct Case {
    uint32_t mode;
    int32_t result;
    uint32_t control;
    uint32_t reg23;
  };
  // Registers 64 and 23 start at 0x0F and 0xF1.
  const Case cases[] = {{1, GC_ERR_SUCCESS, 0x4F, 0xF3},
                        {2, GC_ERR_SUCCESS, 0x0F, 0xF5},
                        {0, GC_ERR_INVALID_PARAMETER, 0x0F, 0xF1},
                        {3, GC_ERR_INVALID_PARAMETER, 0x0F, 0xF1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Imx174ModelCamera cam;
    cam.cam().SetReg(64, 0x0F | (c.mode == 2 ? 0x40 : 0));
    cam.cam().SetReg(23, 0xF1);
    cam.def().ExposureMode.value = 7;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { EXPECT_EQ(cam.slots().SetExposureMode(cam.ctx(), c.mode), c.result); });
    EXPECT_EQ(cam.Reg(64), c.control);
    EXPECT_EQ(cam.Reg(23), c.reg23);
    EXPECT_EQ(cam.def().ExposureMode.value, c.result == GC_ERR_SUCCESS ? c.mode : 7u);
    EXPECT_EQ(Has(log, "SAL_IMX174_SetExposureMode Error: Invalid exposure mode\n"),
              c.result != GC_ERR_SUCCESS);
  }
}

TEST(Imx174Modes, TriggerModeProgramsTheSensorOnlyWithSensorInitialisation) {
  cmv_test::Quiet quiet;
  for (uint8_t disabled : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(disabled));
    Imx174ModelCamera cam;
    FastestReadout(cam);
    cam.ctx()->sensor_init_disabled = disabled;
    cam.ClearLogs();
    ASSERT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(SAL_REG_TRIGGER) & 0x80u, 0x80u);
    if (disabled != 0) {
      EXPECT_TRUE(cam.chip().writes().empty());
      EXPECT_EQ(cam.board().WritesTo(kUnit, 65).size(), 0u);
    } else {
      EXPECT_EQ(ChipWritesTo(cam.chip(), 0x213), std::vector<uint32_t>{1});
      EXPECT_EQ(cam.Reg(65) & 3u, 3u);               // trigger, then the exposure strobe
      EXPECT_FALSE(cam.cam().WritesTo(76).empty());  // the exposure applied again
    }
  }
  // Refused by the common trigger handler first: nothing reaches the sensor.
  Imx174ModelCamera cam;
  cam.ClearLogs();
  EXPECT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 2), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(cam.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Power-up, standby, receiver reset, input clock

TEST(Imx174Power, EnableWritesTheReceiverWordsThenThePowerUpProgram) {
  Imx174ModelCamera cam;
  ASSERT_TRUE(cam.chip().InStandby());
  ASSERT_EQ(cam.slots().EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(CameraWrites(cam.board()), kEnableWords);
  Words expected = {{0x22E, 0}};
  const Words program = ProgramWrites();
  expected.insert(expected.end(), program.begin(), program.end());
  EXPECT_EQ(ChipWrites(cam.chip()), expected);
  // Register 64 bit 5 goes low after the last program write (the program
  // ends standby), then high again.
  EXPECT_FALSE(cam.chip().InStandby());
}

// The program as the sensor's power-up needs it: 66 writes that leave it
// at 12 bits, 8 channels, clock code 2, HMAX 1848 and 1254 frame lines,
// ending with 0x300 := 2 and standby off.
TEST(Imx174Power, TheProgramLeavesTheSensorAtItsPowerUpReadout) {
  const Words program = ProgramWrites();
  ASSERT_EQ(program.size(), 66u);
  EXPECT_EQ(program.front(), (Word{0x205, 0x00}));
  EXPECT_EQ(program[64], (Word{0x300, 0x02}));
  EXPECT_EQ(program[65], (Word{0x200, 0x00}));
  Imx174ModelCamera cam;
  ASSERT_EQ(SAL_IMX174_InitSensor(cam.ctx()), GC_ERR_SUCCESS);
  const fakehw::SensorChip& chip = cam.chip();
  EXPECT_EQ(chip.Reg(0x214), 1u);
  EXPECT_EQ(chip.Reg(0x21C), 0x11u);
  EXPECT_EQ(chip.Reg(0x205), 0x00u);
  EXPECT_EQ(chip.Reg(0x2A9), 0x0Cu);
  EXPECT_EQ(chip.Reg(0x221), 2u);
  EXPECT_EQ(chip.Reg(0x21A) | (chip.Reg(0x21B) << 8), 1848u);
  EXPECT_EQ(chip.Reg(0x217) | (chip.Reg(0x218) << 8), 1254u);
  EXPECT_EQ(chip.Reg(0x293), 0u);
  EXPECT_EQ(chip.Reg(0x458) | (chip.Reg(0x459) << 8), 0xF0u);
  // Each address is written once.
  std::vector<uint32_t> addresses;
  for (const Word& w : program) addresses.push_back(w.first);
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
}

// InitSensor reads register 64 once and writes bit 4, then bit 0 on top,
// keeping what was there.
TEST(Imx174Power, InitSensorSetsBitFourThenBitZero) {
  Imx174ModelCamera cam;
  cam.cam().SetReg(64, 0x100);
  ASSERT_EQ(SAL_IMX174_InitSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().WritesTo(64), (std::vector<uint32_t>{0x110, 0x111, 0x111, 0x131}));
}

TEST(Imx174Power, ReceiverResetPulsesBitFiveForOneMillisecond) {
  Imx174ModelCamera cam;
  cam.cam().SetReg(64, 0xFFFFFFFFu);
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // (value, ms)
  cam.board().OnWrite(kUnit, 64, [&](fakehw::Board& board, uint32_t value) {
    seen.emplace_back(value, board.Now());
  });
  ASSERT_EQ(SAL_IMX174_ResetSerdes(cam.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 0xFFFFFFDFu);
  EXPECT_EQ(seen[1].first, 0xFFFFFFFFu);
  EXPECT_EQ(seen[1].second - seen[0].second, 1u);
}

TEST(Imx174Power, StandbyAndDisable) {
  Imx174ModelCamera cam;
  ASSERT_EQ(SAL_IMX174_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX174_SetSensorStandby(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.chip().InStandby());
  EXPECT_EQ(cam.board().WritesTo(kUnit, 64).size(), 0u);
  // Leaving standby resets the receiver.
  ASSERT_EQ(SAL_IMX174_SetSensorStandby(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_FALSE(cam.chip().InStandby());
  EXPECT_EQ(cam.cam().WritesTo(64), (std::vector<uint32_t>{0xD3, 0xF3}));
  // Any value but 1 leaves standby.
  ASSERT_EQ(SAL_IMX174_SetSensorStandby(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX174_SetSensorStandby(cam.ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_FALSE(cam.chip().InStandby());

  cam.ClearLogs();
  ASSERT_EQ(cam.slots().DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.chip().InStandby());
  EXPECT_EQ(ChipWrites(cam.chip()), (Words{{0x200, 1}}));
  EXPECT_EQ(CameraWrites(cam.board()), (Words{{64, 0xD2}}));
}

// The input clock: the sensor disabled, the clock manager programmed with
// {clock, 200, 0} MHz, the sensor enabled again (the power-up program
// runs), then the input-clock code into 0x293 and 0x295. Another selector
// is refused before any step.
TEST(Imx174InputClock, SelectorPicksTheClockAndTheCode) {
  struct Case {
    uint32_t selector;
    int32_t result;
    double mhz;
    uint32_t code;
  };
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 37.5, 2}, {1, GC_ERR_SUCCESS, 75.0, 0}, {2, GC_ERR_INVALID_VALUE, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    Imx174ModelCamera cam;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_IMX174_SetSensorInputClock(cam.ctx(), c.selector), c.result);
    });
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(Has(log,
                      "SAL_IMX174_SetSensorInputClock ERROR: unsupported sensor input "
                      "clock: 2\n"))
          << log;
      EXPECT_EQ(cam.board().write_count(), 0u);
      EXPECT_TRUE(cam.chip().writes().empty());
      EXPECT_TRUE(cam.clock_port().entries().empty());
      continue;
    }
    // 250 MHz reference (source code 0).
    EXPECT_NEAR(cam.clock_port().OutputMhz(0, 250.0), c.mhz, 0.01);
    EXPECT_NEAR(cam.clock_port().OutputMhz(1, 250.0), 200.0, 0.01);
    const Words chip = ChipWrites(cam.chip());
    ASSERT_EQ(chip.size(), 1u + 1u + 66u + 2u);
    EXPECT_EQ(chip.front(), (Word{0x200, 1}));
    EXPECT_EQ(chip[1], (Word{0x22E, 0}));
    EXPECT_EQ(chip[68], (Word{0x293, c.code}));
    EXPECT_EQ(chip[69], (Word{0x295, c.code}));
    // Register 64 cleared of bits 0 and 5 first, then the clock manager,
    // then the enable words.
    const std::vector<fakehw::Board::Write> log_words = cam.board().write_log();
    ASSERT_FALSE(log_words.empty());
    size_t disable = log_words.size(), first_clock = log_words.size(), enable = 0;
    for (size_t i = 0; i < log_words.size(); ++i) {
      const uint32_t a = log_words[i].address;
      if (a == 64 && disable == log_words.size()) disable = i;
      if ((a == kClockDataReg || a == kClockCommandReg) && first_clock == log_words.size()) {
        first_clock = i;
      }
      if (a == 70 && enable == 0) enable = i;
    }
    EXPECT_LT(disable, first_clock);
    EXPECT_LT(first_clock, enable);
    const Words camera = CameraWrites(cam.board());
    EXPECT_EQ(Words(camera.begin() + 1, camera.end()), kEnableWords);
  }
}

// ---------------------------------------------------------------------------
// Initialize

// The clock switch (disable, clock manager, enable with the program), the
// EnableSensor slot (the program again), the common part, the stored
// features in their order, the exposure mode, the table, the gains,
// binning and decimation, test pattern and frame rate.
TEST(Imx174Initialize, RunsTheClockSwitchTheEnableAndTheReapplyListInOrder) {
  cmv_test::Quiet quiet;
  Imx174ModelCamera cam;
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  const SAL_CameraDefinition& d = cam.def();

  const Words chip = ChipWrites(cam.chip());
  const Words program = ProgramWrites();
  ASSERT_GT(chip.size(), 2u * 67u + 3u);
  EXPECT_EQ(chip[0], (Word{0x200, 1}));
  EXPECT_EQ(chip[1], (Word{0x22E, 0}));
  EXPECT_EQ(Words(chip.begin() + 2, chip.begin() + 68), program);
  EXPECT_EQ(chip[68], (Word{0x293, 0}));
  EXPECT_EQ(chip[69], (Word{0x295, 0}));
  EXPECT_EQ(chip[70], (Word{0x22E, 0}));
  EXPECT_EQ(Words(chip.begin() + 71, chip.begin() + 137), program);
  // The re-apply list: bit depth 10, 8 channels, 594 MHz, then the black
  // level as stored, in that order. The 10-bit setter stores its black
  // level (8) over the 0 of the feature records, so 8 is applied again.
  const int depth = Find(chip, {0x214, 0}, 137);
  const int channels = Find(chip, {0x205, 0x00}, depth);
  const int clock = Find(chip, {0x221, 0}, channels);
  const int black = Find(chip, {0x458, 8}, clock);
  EXPECT_GE(depth, 137);
  EXPECT_GT(channels, depth);
  EXPECT_GT(clock, channels);
  EXPECT_GT(black, clock);

  const Words camera = CameraWrites(cam.board());
  ASSERT_GT(camera.size(), 1u + 2u * kEnableWords.size());
  EXPECT_EQ(camera[0].first, 64u);
  EXPECT_EQ(Words(camera.begin() + 1, camera.begin() + 1 + kEnableWords.size()), kEnableWords);
  EXPECT_EQ(
      Words(camera.begin() + 1 + kEnableWords.size(), camera.begin() + 1 + 2 * kEnableWords.size()),
      kEnableWords);
  EXPECT_EQ(cam.cam().WritesTo(34), (std::vector<uint32_t>{64, 128}));

  // The sensor ends at the features' values.
  EXPECT_FALSE(cam.chip().InStandby());
  EXPECT_EQ(cam.chip().Reg(0x214), 0u);
  EXPECT_EQ(cam.chip().Reg(0x21C), 0x10u);
  EXPECT_EQ(cam.chip().Reg(0x221), 0u);
  EXPECT_EQ(cam.Reg(75), 360u);
  EXPECT_EQ(cam.Reg(76), 2u);  // 19 us: one line
  EXPECT_EQ(cam.Reg(64) & 0x40u, 0x40u);
  EXPECT_EQ(cam.Reg(23) & 0xEu, 0x2u);
  EXPECT_NEAR(cam.clock_port().OutputMhz(0, 250.0), 75.0, 0.01);

  // The feature records.
  EXPECT_EQ(d.DeviceClockFrequency.value, kClock594);
  EXPECT_EQ(d.DeviceClockFrequency.min, 148000000.0f);
  EXPECT_EQ(d.DeviceClockFrequency.max, kClock594);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 8u);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 511u);
  EXPECT_EQ(d.SensorLinePeriod.value, 4.8f);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, 4.8f);
  EXPECT_EQ(d.SensorLinePeriod.max, 873.8f);
  EXPECT_EQ(d.ExposureMode.value, 1u);
  EXPECT_EQ(d.TestPattern.value, 0u);
  EXPECT_EQ(d.TestPatternGeneratorSelector.value, 0u);
  EXPECT_EQ(cam.ctx()->sensor_mode_table, SAL_IMX174_MonoModes);
  EXPECT_EQ(cam.ctx()->sensor_mode_count, 4u);
}

// With sensor_init_disabled the clock switch still runs the power-up
// program; then only the common part, the exposure mode, the table and the
// frame rate.
TEST(Imx174Initialize, WithSensorInitDisabledOnlyTheClockSwitchReachesTheSensor) {
  cmv_test::Quiet quiet;
  Imx174ModelCamera cam;
  cam.ctx()->sensor_init_disabled = 1;
  cam.def().AcquisitionFrameRate.value = 50.0f;
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);

  Words expected = {{0x200, 1}, {0x22E, 0}};
  const Words program = ProgramWrites();
  expected.insert(expected.end(), program.begin(), program.end());
  expected.insert(expected.end(), {{0x293, 0}, {0x295, 0}});
  EXPECT_EQ(ChipWrites(cam.chip()), expected);

  const Words camera = CameraWrites(cam.board());
  ASSERT_GT(camera.size(), 1u + kEnableWords.size());
  EXPECT_EQ(Words(camera.begin() + 1, camera.begin() + 1 + kEnableWords.size()), kEnableWords);
  EXPECT_EQ(cam.cam().WritesTo(75), (std::vector<uint32_t>{1848}));
  EXPECT_TRUE(cam.cam().WritesTo(76).empty());
  EXPECT_EQ(cam.cam().WritesTo(34), (std::vector<uint32_t>{64, 128}));
  EXPECT_EQ(cam.Reg(64) & 0x40u, 0x40u);  // exposure mode 1
  EXPECT_EQ(cam.Reg(23) & 0xEu, 0x2u);
  EXPECT_EQ(cam.ctx()->sensor_mode_table, SAL_IMX174_MonoModes);
  EXPECT_EQ(cam.def().AcquisitionFrameRate.value, 50.0f);
  EXPECT_EQ(cam.def().SensorLinePeriod.max, 873.8f);
}

TEST(Imx174Initialize, TheColourModelsGetTheOneRowTable) {
  cmv_test::Quiet quiet;
  for (uint8_t disabled : {0, 1}) {
    Imx174ModelCamera cam(148);
    cam.ctx()->sensor_init_disabled = disabled;
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.ctx()->sensor_mode_table, SAL_IMX174_ColourModes);
    EXPECT_EQ(cam.ctx()->sensor_mode_count, 1u);
    const BinDecEntry& row = cam.ctx()->sensor_mode_table[0];
    EXPECT_EQ(row.binning_pattern, 2u);
    EXPECT_EQ(row.decimation_pattern, 2u);
  }
}

// A clock manager that never finishes or a sensor port that stays busy
// ends Initialize with -1011 once the operation's 5000 ms have passed.
TEST(Imx174Initialize, AStuckPortEndsItAfterFiveSeconds) {
  struct Case {
    const char* name;
    bool sensor_stuck;
    fakehw::ClockManagerPort::Options clock;
  };
  fakehw::ClockManagerPort::Options never_done;
  never_done.never_done = true;
  fakehw::ClockManagerPort::Options stuck_busy;
  stuck_busy.stuck_busy = true;
  const Case cases[] = {{"clock never done", false, never_done},
                        {"clock busy", false, stuck_busy},
                        {"sensor port busy", true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehw::SensorChip::Options chip = fakehw::Imx174ChipOptions();
    chip.stuck_busy = c.sensor_stuck;
    Imx174ModelCamera cam(imx174_test::kModel, chip, c.clock);
    cam.board().SetAccessCost(1);
    const uint32_t start = cam.clock().Now();
    int32_t result = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = cam.slots().Initialize(cam.ctx()); });
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    EXPECT_GE(cam.clock().Now() - start, 5000u);
    EXPECT_LE(cam.clock().Now() - start, 5010u);
    EXPECT_TRUE(Has(log, "kvFGenTL Error Timeout after ")) << log;
    EXPECT_TRUE(Has(log,
                    "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX174_Handlers "
                    "SAL_IMX174_Initialize/Line:"))
        << log;
  }
}

// ---------------------------------------------------------------------------
// Failure forms

TEST(Imx174Forms, NullContextAndOutputsAreRefusedWithTheirNames) {
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
  };
  const Case outputs[] = {
      {"freq_framerate",
       [](SAL_Context* c) { return SAL_IMX174_GetSensorFreqFramerate(c, nullptr); }},
      {"h_period_us", [](SAL_Context* c) { return SAL_IMX174_GetHPeriod(c, nullptr); }},
      {"exposure_us", [](SAL_Context* c) { return SAL_IMX174_GetExposureTime(c, nullptr); }},
      {"exposure_us", [](SAL_Context* c) { return SAL_IMX174_GetExposureTime_Min(c, nullptr); }},
      {"period_us", [](SAL_Context* c) { return SAL_IMX174_GetSensorLinePeriod(c, nullptr); }},
  };
  Imx174ModelCamera cam;
  for (const Case& c : outputs) {
    SCOPED_TRACE(c.name);
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { EXPECT_EQ(c.call(cam.ctx()), GC_ERR_INVALID_PARAMETER); });
    EXPECT_TRUE(Has(log, std::string("kvFGenTL Fatal error: ") + c.name +
                             " is zero in:../Layers/SAL/B/SAL_IMX174_Handlers SAL_IMX174_"))
        << log;
  }
  EXPECT_EQ(cam.board().write_count(), 0u);

  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX174_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_IMX174_SetExposureTime(nullptr, 100.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_IMX174_SetDeviceClockFrequency(nullptr, kClock594), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(Has(log,
                  "kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_IMX174_Handlers "
                  "SAL_IMX174_Initialize/Line:"))
      << log;
  EXPECT_TRUE(Has(log, "SAL_IMX174_SetDeviceClockFrequency/Line:")) << log;
}

}  // namespace
}  // namespace test_imx174_test
