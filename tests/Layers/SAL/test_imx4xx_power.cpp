// Power control of the IMX4xx sensor boards on a kit board: the
// power-sequence controller's write and read transfers on register 84, the
// power DAC on register 75 (codes, word fields, LDAC 0, refusals), transfers
// that never finish or fail, the ADS1115 voltages, the supplies-off table
// and the supply cable's voltage-drop measurement with the kit's supply
// model (cable resistance, the tolerance of the unloaded voltage, clipping,
// unknown sensors, failing steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "tests/Layers/SAL/imx4xx_power_test_support.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_power_test {
namespace {

using fakehw::Board;
using imx4xx_power_test::kLoadBit;
using imx4xx_power_test::PowerCamera;
using imx4xx_power_test::PowerOptions;
using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kImx461;
using imx4xx_test::kImx661;
using imx4xx_test::kImx811;
using imx4xx_test::Quiet;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kRegController = 84;
constexpr uint32_t kRegDac = 75;
constexpr uint32_t kRegStage = 76;
constexpr uint32_t kRegAdsLow = 83;
constexpr uint32_t kRegAdsHigh = 90;
constexpr uint8_t kOutput = 1;
constexpr uint8_t kDirection = 3;

using Event = fakehw::LensPowerController::Event;

// ---------------------------------------------------------------------------
// Power-sequence controller

// A write sends one word with the register and data bytes (cut to 8 bits)
// and polls without pausing until the controller is idle.
TEST(Imx4xxPowerController, WriteSendsTheWordAndPollsWithoutPause) {
  struct Case {
    uint32_t reg;
    uint32_t value;
    uint32_t word;
    uint8_t port;
    uint8_t stored;
  };
  const Case cases[] = {
      {1, 0x2E, 0x802E0170u, 1, 0x2E},
      {3, 0xC0, 0x80C00370u, 3, 0xC0},
      {0x103, 0x1FF, 0x80FF0370u, 3, 0xFF},  // register and value cut to a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    PowerCamera cam;
    const uint64_t sleeps = cam.clock().sleep_calls();
    ASSERT_EQ(SAL_IMX4xx_PowerSequenceSendData(cam.ctx(), c.reg, c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegController), std::vector<uint32_t>{c.word});
    EXPECT_EQ(cam.controller().Port(c.port), c.stored);
    EXPECT_EQ(cam.clock().sleep_calls(), sleeps);
  }
}

// A read asks for the register, sleeps 1 ms and answers bits 16-23 of the
// word that ends the poll (bit 30 of the word left out).
TEST(Imx4xxPowerController, ReadAnswersBits16To23AfterOneMillisecond) {
  struct Case {
    uint32_t reg;
    bool bit30;
    uint32_t word;
    uint32_t value;
  };
  const Case cases[] = {
      {1, false, 0x80000171u, 0x5A},
      {0x103, false, 0x80000371u, 0xC0},
      {1, true, 0x80000171u, 0x5A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    PowerOptions o;
    o.controller.bit30 = c.bit30;
    PowerCamera cam(o);
    cam.controller().SetPort(kOutput, 0x5A);
    cam.controller().SetPort(kDirection, 0xC0);
    const uint64_t slept = cam.clock().slept_ms();
    const uint64_t sleeps = cam.clock().sleep_calls();
    uint32_t value = 0xDEAD;
    ASSERT_EQ(SAL_IMX4xx_PowerSequenceReadData(cam.ctx(), c.reg, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegController), std::vector<uint32_t>{c.word});
    EXPECT_EQ(cam.clock().slept_ms() - slept, 1u);
    EXPECT_EQ(cam.clock().sleep_calls() - sleeps, 1u);
  }
  PowerCamera cam;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(
      4, [&] { r = SAL_IMX4xx_PowerSequenceReadData(cam.ctx(), kOutput, nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("kvFGenTL Fatal error: data is zero in:../Layers/SAL/B/"
                     "SAL_IMX4xx_Common_Handlers SAL_IMX4xx_PowerSequenceReadData"),
            std::string::npos)
      << log;
  EXPECT_TRUE(cam.cam().CameraWritesTo(kRegController).empty());
}

// The poll reads before it looks at the bound: an idle controller ends a
// transfer even after op_timer has expired.
TEST(Imx4xxPowerController, AnIdleControllerFinishesAfterTheTimerExpired) {
  PowerOptions o;
  o.controller.busy_reads = 0;
  o.controller.busy_ms = 0;
  PowerCamera cam(o);
  cam.cam().ArmTimer(1);
  cam.clock().Advance(10);
  EXPECT_EQ(SAL_IMX4xx_PowerSequenceSendData(cam.ctx(), kOutput, 0x06), GC_ERR_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(SAL_IMX4xx_PowerSequenceReadData(cam.ctx(), kOutput, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x06u);
}

// ---------------------------------------------------------------------------
// Power DAC

// LDAC 1: the code floor(V x 1024 / 5) << 6 (at most 0xFFFF, negative
// volts 0) with the enable mask, address and channel in their fields; the
// DAC is polled until bit 0 clears, without pausing.
TEST(Imx4xxPowerDac, ChannelWriteCarriesTheCodeAndTheFields) {
  struct Case {
    double volts;
    uint32_t channel;
    uint32_t addr;
    uint32_t enable;
    uint32_t code;
  };
  const Case cases[] = {
      {5.0, 1, 0, 0, 0xFFFF},    // 1024 << 6 is capped
      {2.5, 2, 1, 0, 0x8000},
      {-1.0, 4, 2, 5, 0x0000},   // negative as 0
      {4.995, 8, 3, 31, 0xFF80}, // floor: 1022 steps
      {1.3, 8, 0, 3, 0x4280},    // 266 steps
      {1.0e12, 1, 0, 0, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    PowerCamera cam;  // the DAC reads busy twice
    const uint64_t sleeps = cam.clock().sleep_calls();
    ASSERT_EQ(SAL_IMX455_PowerSeqDACSet(cam.ctx(), 1, c.addr, c.channel, 4, 1, c.enable, c.volts),
              GC_ERR_SUCCESS);
    const auto entries = cam.dac().entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_TRUE(e.dac_write);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.channel, c.channel);
    EXPECT_EQ(e.address, c.addr);
    EXPECT_EQ(e.power_enable, c.enable);
    EXPECT_EQ(e.word & 0x01000000u, 0x01000000u);  // bit 24
    EXPECT_EQ(e.word & 0x00800000u, 0u);           // bit 23 unused
    EXPECT_EQ(cam.dac().reads(), 3);
    EXPECT_EQ(cam.clock().sleep_calls(), sleeps);
  }
}

// LDAC 0 writes the enable mask alone, whatever the other arguments, and
// does not wait.
TEST(Imx4xxPowerDac, LdacZeroWritesOnlyTheEnableMask) {
  for (uint32_t enable : {0u, 3u, 31u}) {
    SCOPED_TRACE(enable);
    PowerCamera cam;
    ASSERT_EQ(SAL_IMX455_PowerSeqDACSet(cam.ctx(), 7, 9, 3, 0, 0, enable, 3.3), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegDac), std::vector<uint32_t>{enable << 27});
    EXPECT_EQ(cam.dac().reads(), 0);
  }
}

// Each refusal logs its message with the value and answers -1009 before
// the DAC is touched.
TEST(Imx4xxPowerDac, RefusesEachInvalidArgumentWithItsMessage) {
  struct Case {
    uint32_t select, addr, channel, calculator, ldac, enable;
    const char* message;
  };
  const Case cases[] = {
      {1, 0, 1, 4, 2, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid LDAC value (2)"},
      {1, 0, 1, 4, 1, 32, "SAL_IMX455_PowerSeqDACSet ERROR: invalid Power Enable value (32)"},
      {1, 0, 1, 4, 0, 32, "SAL_IMX455_PowerSeqDACSet ERROR: invalid Power Enable value (32)"},
      {1, 0, 1, 8, 1, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid voltage calculator (8)"},
      {0, 0, 1, 4, 1, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_select (0)"},
      {1, 0, 3, 4, 1, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_channel (3)"},
      {1, 0, 0, 4, 1, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_channel (0)"},
      {1, 0, 16, 4, 1, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_channel (16)"},
      {1, 4, 1, 4, 1, 0, "SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_addr (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PowerCamera cam;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(3, [&] {
      r = SAL_IMX455_PowerSeqDACSet(cam.ctx(), c.select, c.addr, c.channel, c.calculator, c.ldac,
                                    c.enable, 1.0);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(cam.cam().CameraWritesTo(kRegDac).empty());
    EXPECT_EQ(cam.dac().reads(), 0);
  }
}

// ---------------------------------------------------------------------------
// Transfers that never finish or fail

// A controller or DAC that stays busy ends the transfer with -1011 when
// op_timer expires, with the time-out message naming the operation; a
// failing register access answers its code.
TEST(Imx4xxPowerTransfers, BusyHardwareTimesOutAtTheOperationTimerAndFailuresPassThrough) {
  struct Case {
    const char* function;
    bool stuck;  // else the first write of the register fails
    uint32_t reg;
    std::function<int32_t(SAL_Context*)> run;
  };
  const Case cases[] = {
      {"SAL_IMX4xx_PowerSequenceSendData", true, kRegController,
       [](SAL_Context* c) { return SAL_IMX4xx_PowerSequenceSendData(c, 1, 0x06); }},
      {"SAL_IMX4xx_PowerSequenceReadData", true, kRegController,
       [](SAL_Context* c) {
         uint32_t v = 0;
         return SAL_IMX4xx_PowerSequenceReadData(c, 1, &v);
       }},
      {"SAL_IMX455_PowerSeqDACSet", true, kRegDac,
       [](SAL_Context* c) { return SAL_IMX455_PowerSeqDACSet(c, 1, 0, 2, 4, 1, 0, 4.5); }},
      {"SAL_IMX4xx_PowerSequenceSendData", false, kRegController,
       [](SAL_Context* c) { return SAL_IMX4xx_PowerSequenceSendData(c, 1, 0x06); }},
      {"SAL_IMX4xx_PowerSequenceReadData", false, kRegController,
       [](SAL_Context* c) {
         uint32_t v = 0;
         return SAL_IMX4xx_PowerSequenceReadData(c, 1, &v);
       }},
      {"SAL_IMX455_PowerSeqDACSet", false, kRegDac,
       [](SAL_Context* c) { return SAL_IMX455_PowerSeqDACSet(c, 1, 0, 2, 4, 1, 0, 4.5); }},
  };
  constexpr uint32_t kTimerMs = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + (c.stuck ? " stuck" : " failing"));
    PowerOptions o;
    o.controller.stuck_busy = c.stuck;
    o.dac.never_done = c.stuck;
    PowerCamera cam(o);
    cam.board().SetAccessCost(1);
    if (!c.stuck) cam.board().FailNext(kUnit, c.reg, Board::Access::kWrite);
    cam.cam().ArmTimer(kTimerMs);
    const uint32_t start = cam.clock().Now();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = c.run(cam.ctx()); });
    const std::string expected_form =
        std::string("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                    "SAL_IMX4xx_Common_Handlers ") +
        c.function;
    EXPECT_NE(log.find(expected_form), std::string::npos) << log;
    if (c.stuck) {
      EXPECT_EQ(r, GC_ERR_TIMEOUT);
      EXPECT_NE(log.find(std::string("kvFGenTL Error Timeout after")), std::string::npos) << log;
      EXPECT_NE(log.find(std::string("in fn:") + c.function), std::string::npos) << log;
      EXPECT_GE(cam.clock().Now() - start, kTimerMs);
      EXPECT_LE(cam.clock().Now() - start, kTimerMs + 2);
    } else {
      EXPECT_EQ(r, GC_ERR_IO);
      EXPECT_LE(cam.clock().Now() - start, 1u);  // no poll after the failed write
    }
  }
}

// ---------------------------------------------------------------------------
// ADS1115 voltages

// Channels 1 and 2 from register 83, 3 and 4 from register 90 (low half
// first), at 2 x 0.000125 V a count; null outputs are refused in order.
TEST(Imx4xxPowerAds1115, ReadsTheFourChannelsFromTheirHalves) {
  imx4xx_test::Imx4xxCamera cam;
  cam.SetCameraReg(kRegAdsLow, 0x1000u << 16 | 0x4000u);
  cam.SetCameraReg(kRegAdsHigh, 0xFFFFu << 16 | 0x5000u);
  float ch[4] = {};
  ASSERT_EQ(SAL_IMX4xx_X4G3_Read_ADS1115Voltages(cam.ctx(), &ch[0], &ch[1], &ch[2], &ch[3]),
            GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(ch[0], 4.096f);
  EXPECT_FLOAT_EQ(ch[1], 1.024f);
  EXPECT_FLOAT_EQ(ch[2], 5.12f);
  EXPECT_FLOAT_EQ(ch[3], 16.38375f);

  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    float* out[4] = {&ch[0], &ch[1], &ch[2], &ch[3]};
    out[missing] = nullptr;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      r = SAL_IMX4xx_X4G3_Read_ADS1115Voltages(cam.ctx(), out[0], out[1], out[2], out[3]);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    const std::string form = "kvFGenTL Fatal error: voltage_ch" + std::to_string(missing + 1) +
                             " is zero in:../Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers "
                             "SAL_IMX4xx_X4G3_Read_ADS1115Voltages";
    EXPECT_NE(log.find(form), std::string::npos) << log;
  }
  cam.board().FailNext(kUnit, kRegAdsHigh, Board::Access::kRead);
  Quiet quiet;
  EXPECT_EQ(SAL_IMX4xx_X4G3_Read_ADS1115Voltages(cam.ctx(), &ch[0], &ch[1], &ch[2], &ch[3]),
            GC_ERR_IO);
}

// ---------------------------------------------------------------------------
// Power-stage tables

// The supplies-off item sets the enable mask back to 0 after a power-up
// table set it to 3.
TEST(Imx4xxPowerTables, SuppliesOffClearsTheEnableMaskOfAPowerUp) {
  PowerCamera cam;
  ASSERT_EQ(SAL_CMV_PowerStageInit(cam.ctx(), SAL_IMX455_PowerUp.data(),
                                   static_cast<uint32_t>(sizeof(SAL_IMX455_PowerUp))),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam.stage().power_enable(), 3u);
  ASSERT_EQ(SAL_CMV_PowerStageInit(cam.ctx(), SAL_IMX4xx_SuppliesOff.data(),
                                   static_cast<uint32_t>(sizeof(SAL_IMX4xx_SuppliesOff))),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam.stage().power_enable(), 0u);
  EXPECT_EQ(cam.stage().words().back(), 0u);
}

// ---------------------------------------------------------------------------
// Voltage-drop measurement

// One DAC item of a sensor's power-up table: channel, calculator, volts.
struct DacItem {
  uint32_t channel;
  uint32_t calculator;
  double volts;
};

struct DropSensor {
  uint32_t type;
  const char* name;
  double k24;  // channels 2 and 4
  double k18;  // channels 1 and 8
  DacItem items[4];
};

const DropSensor kSensors[] = {
    {kImx411, "IMX411", 0.51, 0.89, {{1, 8, 1.4}, {2, 9, 4.7}, {4, 8, 4.8}, {8, 9, 1.3}}},
    {kImx455, "IMX455", 0.36, 0.72, {{1, 8, 1.5}, {2, 9, 4.7}, {4, 8, 4.8}, {8, 9, 1.4}}},
    {kImx461, "IMX461", 0.42, 0.88, {{1, 8, 1.5}, {2, 9, 4.7}, {4, 8, 4.8}, {8, 9, 1.4}}},
    {kImx811, "IMX811", 0.42, 0.88, {{1, 8, 1.3}, {2, 9, 3.25}, {4, 8, 3.35}, {8, 9, 1.2}}},
};

// The channel-8 item's voltage, which the unloaded supply is held against.
double Nominal(const DropSensor& s) { return s.items[3].volts; }

// One step of the 10-bit converter in the left-aligned register-76 code:
// the measured resistance may land the item one step either way.
constexpr double kOneStep = 64.0;

// The register-76 code of a DAC item at volts.
uint32_t StageCode(const DacItem& item, double volts) {
  double dac = 0;
  uint32_t code = 0;
  EXPECT_TRUE(SAL_CMV_PowerStageVoltage(item.calculator, volts, &dac));
  EXPECT_TRUE(SAL_CMV_PowerStageDacCode(1, dac, &code));
  return std::min<uint32_t>(code, 0xFFFF);
}

// A camera of the sensor with the unloaded VCC_ADJ2 at volts, its cable
// at ohms, output port 0x07 with every pin an output.
PowerOptions DropOptions(uint32_t type, double volts, double ohms) {
  PowerOptions o;
  o.camera.sensor_type = type;
  o.rails[1] = volts;
  o.cable_ohms = ohms;
  return o;
}

void PresetPorts(PowerCamera& cam) {
  cam.controller().SetPort(kOutput, 0x07);
  cam.controller().SetPort(kDirection, 0x00);
}

// The load switched on 110 ms after the start (after a 1 ms controller
// read), off 101 ms later, the other output bits kept.
std::vector<Event> LoadEvents(uint32_t start) {
  return {{start + 110, kOutput, -1},
          {start + 111, kOutput, 0x07 | kLoadBit},
          {start + 211, kOutput, -1},
          {start + 212, kOutput, 0x07}};
}

// With a cable of R ohms the DAC items of the sensor's power-up table are
// applied again, raised by R x k24 (channels 2, 4) or R x k18 (1, 8), 10 ms
// after the load went off; the table opens with mask 0 and ends with mask
// 3. The IMX461 uses the IMX455 table with its own coefficients.
TEST(Imx4xxVoltageDrop, CableResistanceRaisesTheDacItems) {
  constexpr double kOhms = 0.5;
  for (const DropSensor& s : kSensors) {
    SCOPED_TRACE(s.name);
    PowerCamera cam(DropOptions(s.type, Nominal(s), kOhms));
    PresetPorts(cam);
    std::vector<uint32_t> stage_times;
    cam.board().OnWriteCheck(kUnit, kRegStage, [&](Board& b, uint32_t) {
      stage_times.push_back(b.Now());
      return true;
    });
    const uint32_t start = cam.clock().Now();
    int32_t r = -1;
    const std::string log = kvtest::LoggedAt(
        1, [&] { r = SAL_IMX4xx_Measurement_VoltageDropCompensation(cam.ctx()); });
    ASSERT_EQ(r, GC_ERR_SUCCESS) << log;
    EXPECT_NE(log.find(std::string("Calling sensor type ") + s.name), std::string::npos) << log;
    EXPECT_EQ(cam.controller().events(), LoadEvents(start));
    ASSERT_FALSE(stage_times.empty());
    EXPECT_EQ(stage_times.front(), start + 222);

    const std::vector<uint32_t> words = cam.stage().words();
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words.front(), 0u);
    EXPECT_EQ(words.back(), 3u << 27);
    for (size_t i = 0; i < 4; ++i) {
      const DacItem& item = s.items[i];
      SCOPED_TRACE(item.channel);
      const double k = (item.channel == 2 || item.channel == 4) ? s.k24 : s.k18;
      const uint32_t raised = StageCode(item, item.volts + kOhms * k);
      // The calculators may run either way: the raise shows as a distance.
      const double plain = StageCode(item, item.volts);
      EXPECT_GT(std::abs(static_cast<double>(raised) - plain), 2 * kOneStep);
      EXPECT_NEAR(static_cast<double>(words[i + 1] & 0xFFFFu), raised, kOneStep);
    }
  }
}

// The unloaded VCC_ADJ2 must lie within 10 % of the channel-8 item's
// voltage; outside, the compensation is skipped with its message (nothing
// applied) and the load has still gone on and off.
TEST(Imx4xxVoltageDrop, UnloadedVoltageOutsideTenPercentSkips) {
  struct Case {
    const DropSensor& sensor;
    double ratio;
    bool compensates;
  };
  const Case cases[] = {
      {kSensors[1], 1.12, false}, {kSensors[1], 0.88, false}, {kSensors[0], 1.2, false},
      {kSensors[1], 1.08, true},  {kSensors[0], 0.92, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sensor.name) + " x" + std::to_string(c.ratio));
    PowerCamera cam(DropOptions(c.sensor.type, Nominal(c.sensor) * c.ratio, 0.3));
    PresetPorts(cam);
    const uint32_t start = cam.clock().Now();
    int32_t r = -1;
    const std::string log = kvtest::LoggedAt(
        3, [&] { r = SAL_IMX4xx_Measurement_VoltageDropCompensation(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    const bool skipped =
        log.find("Voltage level is out of 10% tolerance. Skipping voltage drop compensation.") !=
        std::string::npos;
    EXPECT_EQ(skipped, !c.compensates) << log;
    EXPECT_EQ(cam.stage().words().size(), c.compensates ? 6u : 0u);
    EXPECT_EQ(cam.controller().events(), LoadEvents(start));
  }
}

// A cable that would raise an item above 5.6 V sets it to 5.6 V with the
// warning; items below stay raised by the resistance.
TEST(Imx4xxVoltageDrop, ResultAboveTheDacMaximumIsClipped) {
  constexpr double kOhms = 2.0;
  const DropSensor& s = kSensors[0];  // IMX411: 4.7 and 4.8 V + 2 x 0.51 V
  PowerCamera cam(DropOptions(s.type, Nominal(s), kOhms));
  PresetPorts(cam);
  int32_t r = -1;
  const std::string log =
      kvtest::LoggedAt(2, [&] { r = SAL_IMX4xx_Measurement_VoltageDropCompensation(cam.ctx()); });
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("Cable resistance out of compensation range. DAC voltage clipped at max "
                     "value."),
            std::string::npos)
      << log;
  const std::vector<uint32_t> words = cam.stage().words();
  ASSERT_EQ(words.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    const DacItem& item = s.items[i];
    SCOPED_TRACE(item.channel);
    const uint32_t code = words[i + 1] & 0xFFFFu;
    if (item.channel == 2 || item.channel == 4) {
      EXPECT_EQ(code, StageCode(item, 5.6));
    } else {
      EXPECT_NEAR(static_cast<double>(code), StageCode(item, item.volts + kOhms * s.k18),
                  kOneStep);
    }
  }
}

// A sensor without a table still switches the load on and off, then
// answers -1019 with its message and applies nothing.
TEST(Imx4xxVoltageDrop, UnknownSensorTogglesTheLoadAndAnswersInvalidValue) {
  for (uint32_t type : {kImx661, 12u}) {
    SCOPED_TRACE(type);
    PowerCamera cam(DropOptions(type, 1.4, 0.3));
    PresetPorts(cam);
    const uint32_t start = cam.clock().Now();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        3, [&] { r = SAL_IMX4xx_Measurement_VoltageDropCompensation(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
    EXPECT_NE(log.find("SAL_IMX4xx_Measurement_VoltageDropCompensation ERROR: unsupported sensor "
                       "type"),
              std::string::npos)
        << log;
    EXPECT_EQ(cam.controller().events(), LoadEvents(start));
    EXPECT_TRUE(cam.stage().words().empty());
  }
}

// A failing step ends the measurement with its code and the Expected form.
// Once the load has been asked for, it is switched off again on the way out
// (other output bits kept), so that the measurement tried again reads the
// unloaded supply without load and raises the items by the cable alone.
TEST(Imx4xxVoltageDrop, FailingStepReturnsItsCodeWithTheLoadOff) {
  struct Case {
    const char* name;
    int refused_controller_write;  // n-th write of register 84 refused; 0 none
    int failed_monitor_read;       // n-th read of the monitor fails; 0 none
    size_t events;                 // controller accesses made
  };
  const Case cases[] = {
      {"unloaded reading", 0, 1, 0},
      // read, (write refused), then read and write load off
      {"load on", 2, 0, 3},
      // read, write on, read and write load off
      {"loaded reading", 0, 2, 4},
      // read, write on, read, (write refused), read and write load off
      {"load off", 4, 0, 5},
  };
  constexpr double kOhms = 0.5;
  const DropSensor& s = kSensors[1];  // IMX455
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerCamera cam(DropOptions(s.type, Nominal(s), kOhms));
    PresetPorts(cam);
    int writes = 0;
    cam.board().OnWriteCheck(kUnit, kRegController, [&](Board&, uint32_t) {
      return ++writes != c.refused_controller_write;
    });
    if (c.failed_monitor_read != 0) {
      cam.board().FailAfter(kUnit, kRegAdsLow, Board::Access::kRead, c.failed_monitor_read - 1);
    }
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { r = SAL_IMX4xx_Measurement_VoltageDropCompensation(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_IO);
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_IMX4xx_Common_Handlers "
                       "SAL_IMX4xx_Measurement_VoltageDropCompensation"),
              std::string::npos)
        << log;
    EXPECT_EQ(cam.controller().events().size(), c.events);
    EXPECT_EQ(cam.controller().Port(kOutput), 0x07u);
    EXPECT_TRUE(cam.stage().words().empty());

    // Tried again, the measurement sees the cable.
    const uint32_t start = cam.clock().Now();
    const size_t before = cam.controller().events().size();
    int32_t again = -1;
    (void)kvtest::LoggedAt(
        4, [&] { again = SAL_IMX4xx_Measurement_VoltageDropCompensation(cam.ctx()); });
    ASSERT_EQ(again, GC_ERR_SUCCESS);
    const auto events = cam.controller().events();
    EXPECT_EQ(std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              LoadEvents(start));
    const std::vector<uint32_t> words = cam.stage().words();
    ASSERT_EQ(words.size(), 6u);
    for (size_t i = 0; i < 4; ++i) {
      const DacItem& item = s.items[i];
      SCOPED_TRACE(item.channel);
      const double k = (item.channel == 2 || item.channel == 4) ? s.k24 : s.k18;
      EXPECT_NEAR(static_cast<double>(words[i + 1] & 0xFFFFu),
                  StageCode(item, item.volts + kOhms * k), kOneStep);
    }
  }
}

}  // namespace
}  // namespace test_imx4xx_power_test
