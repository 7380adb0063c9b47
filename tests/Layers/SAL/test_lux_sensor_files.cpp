// The Luxima LUX sensor files on kit boards, each context built by the
// product's model select of its device row: the LUX330's I2C master and
// power rails on the kit's LUX330 bus with its DAC, the LUX13HS, LUX160 and
// LUX19HS Initialize on the kit's LUX chip (context values, frame buffer by
// its kind, register 87, sensor initialisation disabled), and the slots
// that the eight selects write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_LUX13HS_Handlers.h"
#include "Layers/SAL/B/SAL_LUX160_Handlers.h"
#include "Layers/SAL/B/SAL_LUX19HS_Handlers.h"
#include "Layers/SAL/B/SAL_LUX330_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/lux_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/soak.h"

namespace test_lux_sensor_files_test {
namespace {

using fakehw::Lux330Bus;
using fakehw::LuxChip;
using sal_common_test::kUnit;

constexpr uint32_t kDisabledWord = 0x2C71C6u;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Cameras

// A LUX330 camera on a kit board: the I2C bus with its DAC on register 64,
// the clock manager's port; the context built by the select of model 155.
// The operation timer is disarmed (never armed) unless the test arms it.
class Lux330Camera {
 public:
  explicit Lux330Camera(const Lux330Bus::Options& bus = {})
      : row_(FindCameraDeviceDefinition(155)), cam_(cmv_test::AttributesOf(row_, 13)) {
    EXPECT_NE(row_, nullptr);
    cam_.board().AttachClock(&clock_);
    bus_ = fakehw::InstallLux330Bus(cam_.board(), kUnit, bus);
    clock_port_ = fakehw::InstallClockManagerPort(cam_.board(), kUnit, {});
    if (row_ != nullptr) row_->FillSalHandlers(ctx());
    ctx()->op_timer = &timer_;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  Lux330Bus& bus() { return *bus_; }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  fakehw::VirtualClock& clock() { return clock_; }

 private:
  fakehw::VirtualClock clock_;
  const CameraDeviceDefinition* row_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<Lux330Bus> bus_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  TimeoutTimer timer_{};
};

// A LUX13HS, LUX160 or LUX19HS camera of the family tests' kind, with the
// stream status beside the chip and the stream stopped, its context rebuilt
// by the select of its device row.
class LuxCamera : public lux_test::LuxCamera {
 public:
  explicit LuxCamera(uint32_t model, const LuxChip::Options& chip = {})
      : lux_test::LuxCamera(model, chip) {
    fakehw::InstallStreamStatus(board(), kUnit);
    cam().SetReg(SAL_REG_STREAM_CONTROL, 1);  // stream stopped
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model);
    EXPECT_NE(row, nullptr) << model;
    if (row != nullptr) row->FillSalHandlers(ctx());
  }

  int32_t Initialize() { return ctx()->handlers.Initialize(ctx()); }
};

// What tells the three sensors apart in Initialize.
struct Sensor {
  const char* name;
  uint32_t model;
  uint32_t enable_word;   // register 74 of a kind-1 frame buffer
  uint32_t final_value;   // register 87
  bool warns_disabled;    // the "FrameBuffer is disabled" warning
  double row8_volts;      // power-stage row 8 (DAC 2, channel 6)
  double row10_volts;     // power-stage row 10 (DAC 2, address 6, channel 0)
};
const Sensor kSensors[] = {
    {"SAL_LUX13HS_Initialize", 201, 0x238E39u, 35, false, 1.4, 0.4},
    {"SAL_LUX160_Initialize", 230, 0x2C71C7u, 17, true, 3.3, 1.3},
    {"SAL_LUX19HS_Initialize", 228, 0x355555u, 47, true, 1.8, 0.7},
};

// ---------------------------------------------------------------------------
// The LUX330 I2C master

TEST(Lux330I2c, TheWordsOfATransferCarryStartStopAndTheReadFlag) {
  struct Case {
    uint32_t address;
    uint32_t read;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {0x57, 0, {0x80, 0x00, 0x01}, {0x9C45AEu, 0x9C4480u, 0x9C4400u, 0x9C4601u}},
      {0x57, 0, {0x33}, {0x9C45AEu, 0x9C4633u}},
      // A read sends zero bytes with the read flag; the buffer is left as it was.
      {0x10, 1, {0xAB, 0xCD}, {0x9C4521u, 0x9C4C00u, 0x9C4E00u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    Lux330Camera camera;
    std::vector<uint8_t> buffer = c.bytes;
    ASSERT_EQ(SAL_I2CTransfer(camera.ctx(), c.address, c.read, buffer.data(),
                              static_cast<uint32_t>(buffer.size())),
              GC_ERR_SUCCESS);
    EXPECT_EQ(camera.bus().words(), c.words);
    EXPECT_TRUE(camera.bus().ignored_words().empty());
    EXPECT_EQ(buffer, c.bytes);
  }
}

// 100 bytes is the longest transfer; 101 is refused before any access,
// and so are a null context and a null buffer.
TEST(Lux330I2c, TransfersAreLimitedTo100Bytes) {
  Lux330Camera camera;
  std::vector<uint8_t> bytes(101);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(SAL_I2CTransfer(camera.ctx(), 0x20, 0, bytes.data(), 101), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
  EXPECT_EQ(SAL_I2CTransfer(nullptr, 0x20, 0, bytes.data(), 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_I2CTransfer(camera.ctx(), 0x20, 0, nullptr, 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);

  ASSERT_EQ(SAL_I2CTransfer(camera.ctx(), 0x20, 0, bytes.data(), 100), GC_ERR_SUCCESS);
  const std::vector<Lux330Bus::Transfer> transfers = camera.bus().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].address, 0x20u);
  EXPECT_EQ(transfers[0].bytes, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
  EXPECT_TRUE(transfers[0].stopped);
}

// A bus that stays busy ends the transfer at the word it is waiting for:
// -1011 after 5000 virtual ms with the operation timer disarmed, and after
// the armed timer's time-out otherwise; a busy bus that frees itself is
// waited for.
TEST(Lux330I2c, TheBusyWaitIsBounded) {
  {
    Lux330Camera camera(Lux330Bus::Options{2, false});
    uint8_t byte = 7;
    EXPECT_EQ(SAL_I2CTransfer(camera.ctx(), 0x57, 0, &byte, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.bus().words().size(), 2u);
  }
  for (const uint32_t armed_ms : {0u, 1200u}) {
    SCOPED_TRACE(armed_ms);
    Lux330Camera camera(Lux330Bus::Options{0, true});
    TimeoutTimer timer{};
    if (armed_ms != 0) TimeoutTimer_Start(&timer, armed_ms);
    camera.ctx()->op_timer = &timer;
    const uint32_t start = camera.clock().Now();
    uint8_t bytes[2] = {1, 2};
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_I2CTransfer(camera.ctx(), 0x57, 0, bytes, 2); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    const uint32_t bound = armed_ms != 0 ? armed_ms : 5000u;
    EXPECT_GT(camera.clock().Now() - start, bound);
    EXPECT_LE(camera.clock().Now() - start, bound + 2);
    EXPECT_EQ(camera.bus().words().size(), 1u);  // the start word only
    EXPECT_TRUE(Has(log, "kvFGenTL Error Timeout after")) << log;
    EXPECT_TRUE(Has(log, "SAL_I2CTransfer")) << log;
  }
}

// ---------------------------------------------------------------------------
// The LUX330 power rails

TEST(Lux330Rails, ARailTakesTheDacCodeOfItsVoltageLessItsOffset) {
  struct Case {
    uint32_t rail;
    double volts;
    uint32_t code;
  };
  const Case cases[] = {
      {0, 3.3, 3439},  // 2.1 V at the DAC
      {1, 0.7, 1146},  // no offset
      {7, 2.5, 4095},  // full scale
      {6, 1.2, 0},     // 0 V at the DAC
      {4, 3.7, 4095},  // full scale after the offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rail);
    Lux330Camera camera;
    ASSERT_EQ(SAL_LUX330_SetPowerRail(camera.ctx(), c.rail, c.volts), GC_ERR_SUCCESS);
    const std::vector<Lux330Bus::Transfer> transfers = camera.bus().transfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].address, 0x57u);
    EXPECT_EQ(transfers[0].bytes, Lux330Bus::DacSetupBytes());
    EXPECT_EQ(transfers[1].bytes, Lux330Bus::RailBytes(c.rail, c.code));
    EXPECT_EQ(camera.bus().rail_writes(), (std::vector<Lux330Bus::RailWrite>{{c.rail, c.code}}));
    EXPECT_EQ(camera.bus().dac_setups(), 1);
  }
}

TEST(Lux330Rails, ARailOrVoltageOutOfRangeIsRefusedBeforeAnyAccess) {
  struct Case {
    uint32_t rail;
    double volts;
    const char* message;
  };
  const Case cases[] = {
      {0, 1.0, "SAL_LUX330_SetPowerRail ERROR: invalid voltage selected (-0.20)\n"},
      {1, 2.6, "SAL_LUX330_SetPowerRail ERROR: invalid voltage selected (2.60)\n"},
      {2, 3.71, "SAL_LUX330_SetPowerRail ERROR: invalid voltage selected (2.51)\n"},
      {8, 1.0, "SAL_LUX330_SetPowerRail ERROR: invalid power rail selected (8)\n"},
      // Not a number: refused, never converted to a code of its own.
      {1, std::nan(""), "SAL_LUX330_SetPowerRail ERROR: invalid voltage selected (nan)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Lux330Camera camera;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_LUX330_SetPowerRail(camera.ctx(), c.rail, c.volts); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Has(log, c.message)) << log;
    EXPECT_EQ(camera.cam().WriteCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// LUX330 Initialize

TEST(Lux330Initialize, PowersTheEightRailsInOrderBetweenTheControlWords) {
  Lux330Camera camera;
  ASSERT_EQ(camera.ctx()->handlers.Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const std::vector<Lux330Bus::RailWrite> expected = {
      {7, 491}, {1, 1146}, {0, 3439}, {6, 2457}, {3, 3931}, {2, 491}, {5, 1310}, {4, 2129}};
  EXPECT_EQ(camera.bus().rail_writes(), expected);
  EXPECT_EQ(camera.bus().dac_setups(), 8);
  EXPECT_TRUE(camera.bus().dac_other_writes().empty());
  EXPECT_EQ(camera.bus().control_words(), (std::vector<uint32_t>{1, 7}));
  // The clocks are programmed after control word 1 and before the first rail.
  const std::vector<fakehw::Board::Write> log = camera.cam().board().write_log();
  auto first = [&](uint32_t address) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].address == address) return i;
    }
    return log.size();
  };
  EXPECT_EQ(first(65), 0u);
  EXPECT_LT(first(17), first(64));
  EXPECT_GE(camera.clock_port().finishes(), 1);
}

// A bus stuck busy ends Initialize at its first rail with the wait's -1011
// after 5000 virtual ms (operation timer disarmed): no further rail, no
// control word 7.
TEST(Lux330Initialize, AStuckBusFailsItAfter5000VirtualMs) {
  Lux330Camera camera(Lux330Bus::Options{0, true});
  const uint32_t start = camera.clock().Now();
  int32_t r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = camera.ctx()->handlers.Initialize(camera.ctx()); });
  EXPECT_EQ(r, GC_ERR_TIMEOUT);
  EXPECT_GT(camera.clock().Now() - start, 5000u);
  EXPECT_LE(camera.clock().Now() - start, 5100u);
  EXPECT_EQ(camera.bus().words().size(), 1u);
  EXPECT_EQ(camera.bus().control_words(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(Has(log, "SAL_LUX330_Initialize")) << log;
}

// A failing control-register write answers its code before the clocks or a
// rail are touched.
TEST(Lux330Initialize, AFailingFirstAccessIsAnswered) {
  Lux330Camera camera;
  camera.cam().board().FailNext(kUnit, 65, fakehw::Board::Access::kWrite);
  const int32_t r = camera.ctx()->handlers.Initialize(camera.ctx());
  EXPECT_NE(r, GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.bus().words().empty());
  EXPECT_TRUE(camera.bus().control_words().empty());
}

// The camera API sets the bit depth at open: the LUX330 takes a depth of its
// definition's range and keeps it, with no access to the camera.
TEST(Lux330Initialize, TheBitDepthIsKeptWithoutAnAccess) {
  Lux330Camera camera;
  SAL_Context* ctx = camera.ctx();
  const uint32_t depth = ctx->definition.SensorBitDepth.max;
  ASSERT_NE(depth, ctx->definition.SensorBitDepth.value);
  EXPECT_EQ(ctx->handlers.SetSensorBitDepth(ctx, depth), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->definition.SensorBitDepth.value, depth);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// LUX13HS, LUX160 and LUX19HS Initialize

// On a chip whose frame buffer is of kind 1, each sensor starts it with its
// enable word and waits until it is ready, then writes its register 87; the
// context holds the values Initialize sets, the power-stage table of the
// sensor and the line period at its minimum.
TEST(LuxInitialize, EachSensorStartsItsFrameBufferAndWritesRegister87) {
  for (const Sensor& s : kSensors) {
    SCOPED_TRACE(s.name);
    LuxChip::Options options;
    options.frame_buffer_ready_reads = 5;
    LuxCamera camera(s.model, options);
    camera.def().ExposureMode.value = 0;
    camera.ctx()->lux_analog_gain_step = 4.0f;
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().frame_buffer_words(), std::vector<uint32_t>{s.enable_word});
    EXPECT_EQ(camera.chip().reg87_words(), std::vector<uint32_t>{s.final_value});
    EXPECT_FALSE(camera.chip().config_words().empty());

    const SAL_Context* ctx = camera.ctx();
    EXPECT_EQ(camera.def().ExposureMode.value, 1u);
    EXPECT_EQ(ctx->lux_analog_gain_step, 1.0f);
    EXPECT_EQ(ctx->sensor_mode_count, 4u);
    ASSERT_NE(ctx->sensor_mode_table, nullptr);
    EXPECT_EQ(ctx->sensor_mode_table[2].binning_pattern, 2u);
    EXPECT_EQ(ctx->sensor_mode_table[1].decimation_pattern, 2u);
    EXPECT_EQ(ctx->power_stage_table_size, 760u);
    const auto* power = static_cast<const PowerStageStep*>(ctx->power_stage_table);
    ASSERT_NE(power, nullptr);
    EXPECT_EQ(power[8].voltage, s.row8_volts);
    EXPECT_EQ(power[10].voltage, s.row10_volts);
    EXPECT_EQ(power[18].power_enable, 3u);
    float min = 0.0f;
    float max = 0.0f;
    ASSERT_EQ(SAL_LUX_GetSensorLinePeriod_Min(camera.ctx(), &min), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_LUX_GetSensorLinePeriod_Max(camera.ctx(), &max), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().SensorLinePeriod.min, min);
    EXPECT_EQ(camera.def().SensorLinePeriod.max, max);
    EXPECT_EQ(camera.def().SensorLinePeriod.value, min);
    // The power stage walked the sensor's 19 rows.
    EXPECT_EQ(camera.power().power_enable(), 3u);
  }
}

// A frame buffer of kind 0 or 3 to 7 is switched off with the disabled word
// (after a warning on the LUX160 and LUX19HS), and Initialize carries on to
// register 87. Under CTest each kind runs once, the kinds dealt round the
// three sensors; KV_SOAK runs every kind on every sensor.
TEST(LuxInitialize, AFrameBufferOfAnotherKindIsSwitchedOffAndInitializeGoesOn) {
  const uint32_t kinds[] = {0, 3, 4, 5, 6, 7};
  const size_t sensor_count = std::size(kSensors);
  for (size_t i = 0; i < std::size(kinds) * sensor_count; ++i) {
    const uint32_t kind = kinds[i / sensor_count];
    const Sensor& s = kSensors[i % sensor_count];
    if (!kvtest::Soaking() && i / sensor_count % sensor_count != i % sensor_count) continue;
    SCOPED_TRACE(std::string(s.name) + " kind " + std::to_string(kind));
    LuxChip::Options options;
    options.frame_buffer_kind = kind;
    LuxCamera camera(s.model, options);
    int32_t r = GC_ERR_IO;
    const std::string log = kvtest::LoggedAt(2, [&] { r = camera.Initialize(); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().frame_buffer_words(), std::vector<uint32_t>{kDisabledWord});
    EXPECT_EQ(camera.chip().reg87_words(), std::vector<uint32_t>{s.final_value});
    const std::string warning = std::string(s.name) + " - Warning: FrameBuffer is disabled\n";
    EXPECT_EQ(Has(log, warning), s.warns_disabled) << log;
  }
}

// A kind-2 frame buffer goes through the common enable: one word with the
// enable bit that is none of the sensor's own words.
TEST(LuxInitialize, AKind2FrameBufferGoesThroughTheCommonEnable) {
  LuxChip::Options options;
  options.frame_buffer_kind = 2;
  LuxCamera camera(230, options);
  ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
  const std::vector<uint32_t> words = camera.chip().frame_buffer_words();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0] & 1u, 1u);
  EXPECT_NE(words[0], 0x2C71C7u);
  EXPECT_EQ(camera.chip().reg87_words(), std::vector<uint32_t>{17});
}

// A kind-1 frame buffer that never gets ready fails Initialize with -1011
// when the operation timer is disarmed: the wait lasts its own 5000 ms
// longer than a start whose frame buffer is ready at once; register 87 is
// not written.
TEST(LuxInitialize, AFrameBufferThatNeverGetsReadyFailsAfter5000VirtualMs) {
  auto run = [](bool never_ready, int32_t* r, std::string* log,
                std::vector<uint32_t>* final_words) {
    LuxChip::Options options;
    options.frame_buffer_never_ready = never_ready;
    LuxCamera camera(228, options);
    TimeoutTimer disarmed{};
    camera.ctx()->op_timer = &disarmed;
    const uint32_t start = camera.clock().Now();
    *log = kvtest::LoggedAt(4, [&] { *r = camera.Initialize(); });
    EXPECT_EQ(camera.chip().frame_buffer_words(), std::vector<uint32_t>{0x355555u});
    *final_words = camera.chip().reg87_words();
    return camera.clock().Now() - start;
  };
  int32_t ready_result = GC_ERR_IO;
  int32_t stuck_result = GC_ERR_SUCCESS;
  std::string ready_log;
  std::string stuck_log;
  std::vector<uint32_t> ready_final;
  std::vector<uint32_t> stuck_final;
  const uint32_t ready_ms = run(false, &ready_result, &ready_log, &ready_final);
  const uint32_t stuck_ms = run(true, &stuck_result, &stuck_log, &stuck_final);
  EXPECT_EQ(ready_result, GC_ERR_SUCCESS);
  EXPECT_EQ(ready_final, std::vector<uint32_t>{47});
  EXPECT_EQ(stuck_result, GC_ERR_TIMEOUT);
  EXPECT_TRUE(stuck_final.empty());
  EXPECT_GT(stuck_ms, ready_ms + 5000 - 20);
  EXPECT_LE(stuck_ms, ready_ms + 5000 + 20);
  EXPECT_TRUE(Has(stuck_log, "kvFGenTL Error Timeout after")) << stuck_log;
  EXPECT_TRUE(Has(stuck_log, "SAL_LUX19HS_Initialize")) << stuck_log;
}

// With sensor initialisation disabled the sensor is left alone (no
// configuration word, interface word, power stage or frame buffer) and
// register 87 is still written. The LUX160 still sets its window, which
// rewrites the timing generator's program; the others leave it alone.
TEST(LuxInitialize, WithInitDisabledOnlyRegister87IsWritten) {
  for (const Sensor& s : kSensors) {
    SCOPED_TRACE(s.name);
    LuxCamera camera(s.model);
    camera.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().reg87_words(), std::vector<uint32_t>{s.final_value});
    EXPECT_TRUE(camera.chip().config_words().empty());
    EXPECT_TRUE(camera.chip().interface_words().empty());
    EXPECT_TRUE(camera.chip().delay_commands().empty());
    EXPECT_TRUE(camera.chip().frame_buffer_words().empty());
    EXPECT_TRUE(camera.power().words().empty());
    EXPECT_EQ(camera.chip().program_writes() != 0, s.model == 230);
  }
}

// The LUX160 sets its window from the origin before the bring-up; the
// LUX13HS and LUX19HS keep the stored horizontal offset.
TEST(LuxInitialize, TheLux160StartsItsWindowAtTheOriginTheOthersKeepTheirOffset) {
  for (const Sensor& s : kSensors) {
    SCOPED_TRACE(s.name);
    LuxCamera camera(s.model);
    camera.ctx()->sensor_init_disabled = 1;
    // The first Initialize leaves the increments of the image area.
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = camera.def();
    const uint32_t step = std::max(d.Width.inc, d.OffsetX.inc);
    ASSERT_GT(d.Width.value, step);
    d.Width.value -= step;
    d.OffsetX.value = step;
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    EXPECT_EQ(d.OffsetX.value, s.model == 230 ? 0u : step);
  }
}

int32_t FailingLinePeriodMin(SAL_Context*, float*) { return GC_ERR_ERROR; }

// A failing line-period getter ends the LUX160's Initialize before the
// common start-up; the LUX13HS and LUX19HS carry on.
TEST(LuxInitialize, OnlyTheLux160StopsAtAFailingLinePeriodGetter) {
  for (const Sensor& s : kSensors) {
    SCOPED_TRACE(s.name);
    LuxCamera camera(s.model);
    camera.ctx()->sensor_init_disabled = 1;
    camera.ctx()->handlers.GetSensorLinePeriod_Min = &FailingLinePeriodMin;
    const bool stops = s.model == 230;
    EXPECT_EQ(camera.Initialize(), stops ? GC_ERR_ERROR : GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().reg87_words().empty(), stops);
  }
}

// ---------------------------------------------------------------------------
// The selects

struct SelectCase {
  uint32_t model;
  SAL_CommandFn initialize;
  bool family;          // the family handlers
  bool own_patterns;    // the family's test pattern and generator selector
  bool stores_itself;   // the select in the FillSalHandlers slot
};

TEST(LuxSelects, EachSelectWritesItsSensorsSlots) {
  const SelectCase cases[] = {
      {155, &SAL_LUX330_Initialize, false, false, false},
      {154, &SAL_LUX330_Initialize, false, false, false},
      {202, &SAL_LUX13HS_Initialize, true, false, true},
      {908, &SAL_LUX13HS_Initialize, true, false, true},
      {229, &SAL_LUX19HS_Initialize, true, true, true},
      {910, &SAL_LUX19HS_Initialize, true, true, true},
      {231, &SAL_LUX160_Initialize, true, true, true},
      {912, &SAL_LUX160_Initialize, true, true, true},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.model);
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(c.model);
    ASSERT_NE(row, nullptr);
    sal_common_test::BoardCamera cam(cmv_test::AttributesOf(row));
    row->FillSalHandlers(cam.ctx());
    const SAL_Handlers& s = cam.ctx()->handlers;
    EXPECT_EQ(s.Initialize, c.initialize);
    EXPECT_EQ(s.FillSalHandlers, c.stores_itself ? row->FillSalHandlers
                                                 : &SAL_Default_Handler_FillSalHandlers);
    EXPECT_EQ(s.SetExposureTime == &SAL_LUX_SetExposureTime, c.family);
    // Every select takes the bit depth, the LUX330's too (without a register).
    EXPECT_EQ(s.SetSensorBitDepth, &SAL_LUX_SetSensorBitDepth);
    if (c.family) {
      EXPECT_EQ(s.SetExposureMode, &SAL_LUX_SetExposureMode);
      EXPECT_EQ(s.GetExposureTime, &SAL_LUX_GetExposureTime);
      EXPECT_EQ(s.GetExposureTime_Min, &SAL_LUX_GetExposureTime_Min);
      EXPECT_EQ(s.GetExposureTime_Max, &SAL_LUX_GetExposureTime_Max);
      EXPECT_EQ(s.SetGainSelector, &SAL_LUX_SetGainSelector);
      EXPECT_EQ(s.SetGain, &SAL_LUX_SetGain);
      EXPECT_EQ(s.GetGain, &SAL_LUX_GetGain);
      EXPECT_EQ(s.SetSensorLinePeriod, &SAL_LUX_SetSensorLinePeriod);
      EXPECT_EQ(s.GetSensorLinePeriod, &SAL_LUX_GetSensorLinePeriod);
      EXPECT_EQ(s.GetSensorLinePeriod_Min, &SAL_LUX_GetSensorLinePeriod_Min);
      EXPECT_EQ(s.GetSensorLinePeriod_Max, &SAL_LUX_GetSensorLinePeriod_Max);
      EXPECT_EQ(s.SetHeight, &SAL_LUX_SetHeight);
      EXPECT_EQ(s.IsHeight_Settable, &SAL_LUX_IsHeight_Settable);
      EXPECT_EQ(s.SetOffsetY, &SAL_LUX_SetOffsetY);
      EXPECT_EQ(s.IsOffsetY_Settable, &SAL_LUX_IsOffsetY_Settable);
      EXPECT_EQ(s.SetSensorRegister, &SAL_LUX_SetSensorRegister);
      EXPECT_EQ(s.GetSensorRegister, &SAL_LUX_GetSensorRegister);
    }
    if (c.own_patterns) {
      EXPECT_EQ(s.SetTestPattern, &SAL_LUX_SetTestPattern);
      EXPECT_EQ(s.SetTestPatternGeneratorSelector, &SAL_LUX_SetTestPatternGeneratorSelector);
    } else {
      EXPECT_EQ(s.SetTestPattern, &SAL_Common_SetTestPattern);
      EXPECT_EQ(s.SetTestPatternGeneratorSelector, &SAL_Common_SetTestPatternGeneratorSelector);
    }
  }
}

}  // namespace
}  // namespace test_lux_sensor_files_test
