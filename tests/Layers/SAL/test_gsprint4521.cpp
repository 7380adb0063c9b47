// The GSPRINT45xx sensor control on a kit board with the kit's GMAX chip in
// its GSPRINT dialect, the context built by the product's model selects: the
// 16-bit register access with its bounded waits, link training, the sensor
// type check of Initialize and the per-type start-up, the bit-depth check
// and store, the pixel-format candidates and the sensor's test pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_GSPRINT4521_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_gsprint4521_test {
namespace {

using fakehw::GmaxChip;
using Config = GmaxChip::Config;

constexpr uint32_t kModel57 = 1873;
constexpr uint32_t kModel58 = 1556;
constexpr uint32_t kModel73 = 1874;

uint32_t WithFeature8(DAL_Context*, uint32_t mask) { return (mask & 8) != 0 ? 1 : 0; }
uint32_t WithoutFeature8(DAL_Context*, uint32_t) { return 0; }

GmaxChip::Options GsprintChip() {
  GmaxChip::Options o;
  o.dialect = GmaxChip::Dialect::kGsprint;
  o.train_needs = {{SAL_GSPRINT4521_SREG_LOGIC, 1},
                   {SAL_GSPRINT4521_SREG_CLOCK, SAL_GSPRINT4521_CLOCK_ON}};
  // The alignment frame is 32 lines per binning: register 11 = 32 / 32 at
  // 1x1, 64 / 16 at 2x2.
  o.align_register = SAL_GSPRINT4521_SREG_HEIGHT;
  o.align_lines = 1;
  o.align_lines_binned = 4;
  return o;
}

// A camera of a model of the device table on a kit board: the GMAX chip in
// the GSPRINT dialect (trains only with clock and logic on), the clock
// manager's port, an idle transport, a stopped stream; the product's select
// of the row builds the context; the operation timer armed on the virtual
// clock. sensor_type overrides the row's type.
class GsprintCamera : public cmv_test::SensorFileCamera {
 public:
  explicit GsprintCamera(uint32_t model_id, const GmaxChip::Options& chip = GsprintChip(),
                         uint32_t sensor_type = 0)
      : SensorFileCamera(model_id, Attributes(FindCameraDeviceDefinition(model_id), sensor_type)) {
    chip_ = fakehw::InstallGmaxChip(board(), sal_common_test::kUnit, chip);
    Select(&WithFeature8);
  }

  // The register window Initialize sets, for tests that do not run it.
  void OpenWindow() {
    SetRegisterWindow(SAL_GSPRINT4521_ADDRESS_MAX, SAL_GSPRINT4521_VALUE_MAX,
                      SAL_GSPRINT4521_READ_BITS);
  }
  int32_t Initialize(bool init_disabled) {
    ctx()->sensor_init_disabled = init_disabled ? 1 : 0;
    return ctx()->handlers.Initialize(ctx());
  }

  GmaxChip& chip() { return *chip_; }
  std::vector<Config> Configs() const {
    std::vector<Config> out;
    for (uint32_t word : chip_->config_words()) out.push_back(Config::Of(word));
    return out;
  }

 private:
  static sal_common_test::Attributes Attributes(const CameraDeviceDefinition* row,
                                                uint32_t sensor_type) {
    sal_common_test::Attributes a = cmv_test::AttributesOf(row);
    if (sensor_type != 0) a.sensor_type = sensor_type;
    return a;
  }

  std::shared_ptr<GmaxChip> chip_;
};

// ---------------------------------------------------------------------------
// Register access

TEST(Gsprint4521Access, AWriteSendsTheValueInTheUpperHalfAtFifteenBits) {
  struct Case {
    uint32_t address;
    uint32_t value;
    uint32_t data_word;     // FPGA register 65
    uint32_t command_word;  // FPGA register 64
  };
  const Case cases[] = {
      {20, 0x1234, 0x12340000u, 0x310014u},
      {127, 0x00FF, 0x00FF0000u, 0x31007Fu},
      {0, 0xFF00, 0xFF000000u, 0x310000u},
  };
  for (const Case& c : cases) {
    GsprintCamera camera(kModel57);
    camera.OpenWindow();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_SetSensorRegister(camera.ctx(), c.address, c.value))
        << c.address;
    EXPECT_EQ(std::vector<uint32_t>{c.data_word}, camera.cam().WritesTo(SAL_GMAX_REG_DATA));
    EXPECT_EQ(std::vector<uint32_t>{c.command_word}, camera.cam().WritesTo(SAL_GMAX_REG_COMMAND));
    EXPECT_EQ(c.value, camera.chip().Reg(c.address)) << c.address;
    EXPECT_EQ(15u, camera.ctx()->sensor_register_value_bits);
  }
}

TEST(Gsprint4521Access, AReadAtSixteenBitsAnswersTheRegister) {
  GmaxChip::Options chip = GsprintChip();
  chip.registers = {{89, 0xBEEF}};
  chip.busy_reads = 2;
  GsprintCamera camera(kModel57, chip);
  camera.OpenWindow();
  camera.ctx()->sensor_register_value_bits = SAL_GSPRINT4521_WRITE_BITS;  // after a write
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_GetSensorRegister(camera.ctx(), 89, &value));
  EXPECT_EQ(0xBEEFu, value);
  EXPECT_EQ(std::vector<uint32_t>{0x300059u}, camera.cam().WritesTo(SAL_GMAX_REG_COMMAND));
  EXPECT_EQ(std::vector<uint32_t>{0u}, camera.cam().WritesTo(SAL_GMAX_REG_DATA));
  EXPECT_EQ(16u, camera.ctx()->sensor_register_value_bits);
}

TEST(Gsprint4521Access, OutsideTheWindowNothingIsSent) {
  GsprintCamera camera(kModel57);
  camera.OpenWindow();
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GSPRINT4521_SetSensorRegister(camera.ctx(), 128, 1));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_GSPRINT4521_SetSensorRegister(camera.ctx(), 20, 0x10000));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_GSPRINT4521_GetSensorRegister(camera.ctx(), 128, &value));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GSPRINT4521_GetSensorRegister(camera.ctx(), 20, nullptr));
  EXPECT_EQ(0u, camera.cam().WriteCount());
}

// The read's second wait tests the bound before the value: a passed bound
// answers -1011 although register 64 reads 0. The first wait reads first,
// so the command was sent.
TEST(Gsprint4521Access, AReadWhoseSecondWaitFindsTheTimerExpiredTimesOut) {
  GsprintCamera camera(kModel57);
  camera.OpenWindow();
  TimeoutTimer op_timer;
  TimeoutTimer_Start(&op_timer, 5);
  camera.clock().Advance(10);
  camera.ctx()->op_timer = &op_timer;
  uint32_t value = 0x5A5A;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    r = SAL_GSPRINT4521_GetSensorRegister(camera.ctx(), 20, &value);
  });
  EXPECT_EQ(GC_ERR_TIMEOUT, r);
  uint32_t command = 1;
  ASSERT_TRUE(camera.cam().board().Read(sal_common_test::kUnit, SAL_GMAX_REG_COMMAND, &command));
  EXPECT_EQ(0u, command);
  EXPECT_EQ(std::vector<uint32_t>{0x300014u}, camera.cam().WritesTo(SAL_GMAX_REG_COMMAND));
  EXPECT_EQ(0x5A5Au, value);
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Error Timeout after 10ms in fn:SAL_GSPRINT4521_GetSensorRegister\n"))
      << log;
  // A write is not awaited, so the same passed bound does not refuse it.
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_SetSensorRegister(camera.ctx(), 20, 1));
}

// With the operation timer disarmed a stuck interface ends at the waits' own
// bound of 5000 ms, on either wait of a read.
TEST(Gsprint4521Access, AStuckInterfaceEndsAtFiveSecondsWithTheTimerDisarmed) {
  struct Case {
    const char* label;
    bool stuck_before;  // stuck from the start: the first wait; else after the command
  };
  for (const Case& c : {Case{"first wait", true}, Case{"second wait", false}}) {
    GmaxChip::Options chip = GsprintChip();
    chip.stuck_busy = c.stuck_before;
    GsprintCamera camera(kModel57, chip);
    camera.OpenWindow();
    camera.cam().board().SetAccessCost(1);
    if (!c.stuck_before) camera.chip().SetBusyReadsOfNext({1000000});
    TimeoutTimer disarmed{};
    camera.ctx()->op_timer = &disarmed;
    const uint32_t begin = camera.clock().Now();
    uint32_t value = 0;
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_GSPRINT4521_GetSensorRegister(camera.ctx(), 20, &value);
    });
    EXPECT_EQ(GC_ERR_TIMEOUT, r) << c.label;
    const uint32_t elapsed = camera.clock().Now() - begin;
    EXPECT_GE(elapsed, 5000u) << c.label;
    EXPECT_LE(elapsed, 5010u) << c.label;
    EXPECT_EQ(c.stuck_before ? 0u : 1u, camera.cam().WritesTo(SAL_GMAX_REG_COMMAND).size())
        << c.label;
  }
}

// ---------------------------------------------------------------------------
// Link training

TEST(Gsprint4521Training, ALockedAlignedLinkRunsWithoutTrained) {
  GmaxChip::Options chip = GsprintChip();
  chip.lock_on_attempt = 3;
  GsprintCamera camera(kModel57, chip);
  camera.OpenWindow();
  camera.def().SensorBitDepth.value = 12;
  camera.def().BinningHorizontal.value = 1;
  camera.def().BinningVertical.value = 1;
  camera.def().Height.value = 1024;
  camera.chip().SetReg(SAL_GSPRINT4521_SREG_HEIGHT, 0);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_Train(camera.ctx()));
  EXPECT_EQ(3, camera.chip().trainings());
  EXPECT_EQ(1, camera.chip().align_frames());
  const std::vector<Config> configs = camera.Configs();
  ASSERT_FALSE(configs.empty());
  const Config& last = configs.back();
  EXPECT_EQ(1u, last.enable);
  EXPECT_EQ(1u, last.run);
  EXPECT_EQ(0u, last.trained);
  EXPECT_EQ(2u, last.bit_depth_code);
  EXPECT_EQ(0u, last.bit13);
  // The alignment frame was 32 lines (register 11 = 1), then Height came back.
  const std::vector<uint32_t> heights =
      camera.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_HEIGHT);
  ASSERT_GE(heights.size(), 2u);
  EXPECT_EQ(1u, heights[heights.size() - 2]);
  EXPECT_EQ(1024u / 32, heights.back());
  EXPECT_EQ(1024u, camera.def().Height.value);
  // Each failed attempt switched the clock off before the logic.
  const std::vector<uint32_t> clock = camera.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_CLOCK);
  EXPECT_EQ((std::vector<uint32_t>{3, 0, 3, 0, 3}), clock);
}

TEST(Gsprint4521Training, ALinkThatNeverLocksFailsAfterThirtyNineAttempts) {
  GmaxChip::Options chip = GsprintChip();
  chip.lock_on_attempt = 0;
  GsprintCamera camera(kModel58, chip);
  camera.OpenWindow();
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { r = SAL_GSPRINT4521_Train(camera.ctx()); });
  EXPECT_EQ(GC_ERR_ERROR, r);
  EXPECT_EQ(39, camera.chip().trainings());
  EXPECT_EQ(0, camera.chip().align_frames());
  EXPECT_NE(std::string::npos, log.find("SAL_GSPRINT4521_Train training retry 39\n"));
  EXPECT_NE(std::string::npos, log.find("SAL_GSPRINT4521_Train training retry 1\n"));
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSPRINT4521_Train ERROR: Channels not trained correctly\n"));
  // Clock and logic end off.
  EXPECT_EQ(0u, camera.chip().Reg(SAL_GSPRINT4521_SREG_CLOCK));
  EXPECT_EQ(0u, camera.chip().Reg(SAL_GSPRINT4521_SREG_LOGIC));
}

// The chip locks only with clock and logic on: a training that found them
// off switches them on itself.
TEST(Gsprint4521Training, TrainsFromClockAndLogicOffAndMarksBinningInBit13) {
  GsprintCamera camera(kModel73);
  camera.OpenWindow();
  camera.def().BinningHorizontal.value = 2;
  camera.def().BinningVertical.value = 2;
  camera.def().SensorBitDepth.value = 10;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_EnableSensorClockAndLogic(camera.ctx(), 0));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_Train(camera.ctx()));
  for (const Config& c : camera.Configs()) {
    EXPECT_EQ(1u, c.bit13);
    EXPECT_EQ(1u, c.bit_depth_code);
  }
  // 2x2: the alignment frame is 64 lines, register 11 = 64 / 16.
  const std::vector<uint32_t> heights =
      camera.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_HEIGHT);
  ASSERT_FALSE(heights.empty());
  EXPECT_EQ(4u, heights.front());
}

// The alignment frame borrows Height (32 lines, register 11 = 1). Each
// configuration write of the training failing once ends that training with
// the board's code and gives Height back, in the definition and in register
// 11; the retry then trains as on an untouched camera.
TEST(Gsprint4521Training, AFailedConfigurationWriteGivesHeightBackAndTheRetryTrains) {
  constexpr uint32_t kHeight = 1024;
  const auto prepare = [](GsprintCamera& camera) {
    camera.OpenWindow();
    camera.def().SensorBitDepth.value = 12;
    camera.def().BinningHorizontal.value = 1;
    camera.def().BinningVertical.value = 1;
    camera.def().Height.value = kHeight;
    camera.chip().SetReg(SAL_GSPRINT4521_SREG_HEIGHT, kHeight / 32);
  };
  GsprintCamera untouched(kModel57);
  prepare(untouched);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_Train(untouched.ctx()));
  const std::vector<uint32_t> words = untouched.chip().config_words();
  const std::vector<uint32_t> heights =
      untouched.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_HEIGHT);
  // start, train, trained, align, enable, run
  ASSERT_EQ(6u, words.size());

  for (int failing = 0; failing < 6; ++failing) {
    SCOPED_TRACE("configuration write " + std::to_string(failing + 1));
    GsprintCamera camera(kModel57);
    prepare(camera);
    camera.cam().board().FailAfter(sal_common_test::kUnit, GmaxChip::kConfigWord,
                                   fakehw::Board::Access::kWrite, failing);
    EXPECT_EQ(GC_ERR_IO, SAL_GSPRINT4521_Train(camera.ctx()));
    EXPECT_EQ(kHeight, camera.def().Height.value);
    EXPECT_EQ(kHeight / 32, camera.chip().Reg(SAL_GSPRINT4521_SREG_HEIGHT));

    camera.chip().ClearLog();
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_GSPRINT4521_Train(camera.ctx()));
    EXPECT_EQ(kHeight, camera.def().Height.value);
    EXPECT_EQ(kHeight / 32, camera.chip().Reg(SAL_GSPRINT4521_SREG_HEIGHT));
    EXPECT_EQ(heights, camera.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_HEIGHT));
    EXPECT_EQ(words, camera.chip().config_words());
    EXPECT_TRUE(camera.chip().running());
  }
}

// ---------------------------------------------------------------------------
// Power-down

// DisableSensor on a started sensor: clock and logic off, the all-zero
// configuration word, then the 17 steps of the power-down table, whose last
// step switches every supply off. A refused step leaves neither the steps
// after it nor the power-down undone, and its failure is the answer.
TEST(Gsprint4521Disable, EveryStepIsTakenAndTheFirstRefusalAnswered) {
  struct Case {
    const char* name;
    uint32_t reg;
    int skip;                  // accepted writes of reg before the refused one; -1 none
    size_t power_words;        // DAC words the power stage took
  };
  const Case cases[] = {
      {"nothing refused", 0, -1, 17},
      {"clock off refused", GmaxChip::kCommand, 0, 17},
      {"configuration word refused", GmaxChip::kConfigWord, 0, 17},
      {"third power step refused", 76, 2, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmv_test::Quiet quiet;
    GsprintCamera camera(kModel58);
    auto dac = fakehw::InstallPowerStageDac(camera.board(), sal_common_test::kUnit, {});
    ASSERT_EQ(GC_ERR_SUCCESS, camera.Initialize(false));
    ASSERT_NE(0u, dac->power_enable());
    const size_t up_words = dac->words().size();
    camera.chip().ClearLog();
    if (c.skip >= 0) {
      camera.board().FailAfter(sal_common_test::kUnit, c.reg, fakehw::Board::Access::kWrite,
                               c.skip);
    }
    EXPECT_EQ(c.skip >= 0 ? GC_ERR_IO : GC_ERR_SUCCESS,
              camera.ctx()->handlers.DisableSensor(camera.ctx()));
    EXPECT_EQ(c.power_words, dac->words().size() - up_words);
    EXPECT_EQ(0u, dac->power_enable());
    const std::vector<uint32_t> words = camera.chip().config_words();
    if (c.reg != GmaxChip::kConfigWord) {
      ASSERT_FALSE(words.empty());
      EXPECT_EQ(0u, words.back());
    }
  }
}

// ---------------------------------------------------------------------------
// Initialize and the start-up per sensor type

TEST(Gsprint4521Initialize, AnotherSensorTypeIsRefusedBeforeAnyRegister) {
  GsprintCamera camera(kModel57, GsprintChip(), 59);
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = camera.Initialize(false); });
  EXPECT_EQ(GC_ERR_INVALID_VALUE, r);
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSPRINT4521_Initialize Error: invalid sensor_type:59\n"));
  EXPECT_EQ(0u, camera.cam().WriteCount());
  EXPECT_TRUE(camera.chip().command_words().empty());
}

// Per type: FPGA 71, the power table, register 52 and the first rows of the
// 12-bit register table.
TEST(Gsprint4521Initialize, EachTypeStartsWithItsOwnData) {
  struct Case {
    uint32_t model;
    uint32_t variant;
    uint32_t bin_mode;
    uint32_t reg114;
    uint32_t reg36;
    uint32_t reg94;
  };
  const Case cases[] = {
      {kModel57, 1, 4, 24, 4, 2},
      {kModel58, 2, 2, 36, 6, 4},
      {kModel73, 3, 4, 24, 4, 2},
  };
  std::vector<std::vector<uint32_t>> power_words;
  for (const Case& c : cases) {
    GsprintCamera camera(c.model);
    camera.def().SensorBitDepth.value = 12;
    cmv_test::Quiet quiet;
    ASSERT_EQ(GC_ERR_SUCCESS, camera.Initialize(false)) << c.model;
    EXPECT_EQ(std::vector<uint32_t>{c.variant},
              camera.cam().WritesTo(SAL_GSPRINT4521_REG_VARIANT))
        << c.model;
    EXPECT_EQ(c.bin_mode, camera.chip().Reg(SAL_GSPRINT4521_SREG_BIN_MODE)) << c.model;
    EXPECT_EQ(2u, camera.chip().Reg(SAL_GSPRINT4521_SREG_SETUP)) << c.model;
    EXPECT_EQ(24u, camera.chip().Reg(108)) << c.model;
    EXPECT_EQ(c.reg114, camera.chip().Reg(114)) << c.model;
    EXPECT_EQ(c.reg36, camera.chip().Reg(36)) << c.model;
    EXPECT_EQ(c.reg94, camera.chip().Reg(94)) << c.model;
    EXPECT_EQ(64u, camera.def().SensorOutputChannelCount.value) << c.model;
    EXPECT_GE(camera.chip().trainings(), 1) << c.model;
    power_words.push_back(camera.cam().WritesTo(76));
    EXPECT_FALSE(power_words.back().empty()) << c.model;
  }
  // Types 57 and 73 share the power-up table; type 58 has its own.
  EXPECT_EQ(power_words[0], power_words[2]);
  EXPECT_NE(power_words[0], power_words[1]);
}

// With init disabled the sensor is neither powered nor started nor trained
// (the pixel format at the end still re-applies the line period).
TEST(Gsprint4521Initialize, WithInitDisabledTheSensorIsNotStarted) {
  GsprintCamera camera(kModel58);
  cmv_test::Quiet quiet;
  ASSERT_EQ(GC_ERR_SUCCESS, camera.Initialize(true));
  EXPECT_TRUE(camera.chip().config_words().empty());
  EXPECT_TRUE(camera.cam().WritesTo(76).empty());
  EXPECT_EQ(0, camera.chip().trainings());
  EXPECT_EQ(std::vector<uint32_t>{2u}, camera.cam().WritesTo(SAL_GSPRINT4521_REG_VARIANT));
  EXPECT_EQ(SAL_GSPRINT4521_ADDRESS_MAX, camera.ctx()->sensor_register_addr_max);
  EXPECT_EQ(SAL_GSPRINT4521_VALUE_MAX, camera.ctx()->sensor_register_value_max);
}

// ---------------------------------------------------------------------------
// Bit depth

TEST(Gsprint4521BitDepth, TypeFiftySevenRefusesTenBitsInTwoByTwo) {
  struct Case {
    uint32_t model;
    uint32_t binning;
    uint32_t bits;
    int32_t expected;
  };
  const Case cases[] = {
      {kModel57, 2, 10, KVGC_ERR_PARAM_NOT_SETTABLE},
      {kModel57, 2, 12, GC_ERR_SUCCESS},
      {kModel57, 1, 10, GC_ERR_SUCCESS},
      {kModel58, 2, 10, GC_ERR_SUCCESS},
      {kModel73, 2, 10, GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    GsprintCamera camera(c.model);
    camera.def().BinningHorizontal.value = c.binning;
    camera.def().BinningVertical.value = c.binning;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = camera.ctx()->handlers.IsSensorBitDepth_Settable(camera.ctx(), c.bits);
    });
    EXPECT_EQ(c.expected, r) << c.model << " " << c.binning << " " << c.bits;
    EXPECT_EQ(c.expected != GC_ERR_SUCCESS,
              log.find("Sensor bit depth 10-bit is not available when binning 2x2 is "
                       "enabled.\n") != std::string::npos)
        << c.model;
  }
}

// The default check still runs first: a depth outside the model's range is
// refused on every type.
TEST(Gsprint4521BitDepth, TheDefaultCheckComesFirst) {
  for (uint32_t model : {kModel57, kModel58, kModel73}) {
    GsprintCamera camera(model);
    cmv_test::Quiet quiet;
    EXPECT_NE(GC_ERR_SUCCESS, camera.ctx()->handlers.IsSensorBitDepth_Settable(camera.ctx(), 16))
        << model;
    EXPECT_NE(GC_ERR_SUCCESS, camera.ctx()->handlers.SetSensorBitDepth(camera.ctx(), 16))
        << model;
    EXPECT_NE(16u, camera.def().SensorBitDepth.value) << model;
  }
}

TEST(Gsprint4521BitDepth, WithInitDisabledSetSensorBitDepthOnlyStores) {
  GsprintCamera camera(kModel58);
  camera.OpenWindow();
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, camera.ctx()->handlers.SetSensorBitDepth(camera.ctx(), 8));
  EXPECT_EQ(8u, camera.def().SensorBitDepth.value);
  EXPECT_EQ(0u, camera.cam().WriteCount());
}

// On a started sensor the depth reloads the register table, sets the
// camera logic's depth timing (per depth on type 58 only) and retrains.
TEST(Gsprint4521BitDepth, AStartedSensorTakesTheDepthTimingOfItsType) {
  struct Case {
    uint32_t model;
    uint32_t bits;
    uint32_t timing;
  };
  const Case cases[] = {
      {kModel58, 8, 747}, {kModel58, 10, 1497}, {kModel58, 12, 1997},
      {kModel57, 8, 1997}, {kModel73, 10, 1997},
  };
  for (const Case& c : cases) {
    GsprintCamera camera(c.model);
    cmv_test::Quiet quiet;
    ASSERT_EQ(GC_ERR_SUCCESS, camera.Initialize(false)) << c.model;
    const int trainings = camera.chip().trainings();
    camera.cam().board().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, camera.ctx()->handlers.SetSensorBitDepth(camera.ctx(), c.bits))
        << c.model << " " << c.bits;
    EXPECT_EQ(std::vector<uint32_t>{c.timing},
              camera.cam().WritesTo(SAL_GSPRINT4521_REG_DEPTH_TIMING))
        << c.model << " " << c.bits;
    EXPECT_EQ(c.bits, camera.def().SensorBitDepth.value);
    EXPECT_GT(camera.chip().trainings(), trainings) << c.model;
    EXPECT_EQ(1u, camera.chip().Reg(SAL_GSPRINT4521_SREG_LOGIC)) << c.model;
  }
}

// ---------------------------------------------------------------------------
// Pixel format

TEST(Gsprint4521PixelFormat, CandidatesCarryTheCameraLogicsTag) {
  static const uint32_t kOptions[] = {0x01080001u, 0x01100309u};
  struct Case {
    const char* label;
    bool feature8;
    uint32_t binning;
    uint32_t request;
    int32_t expected;
  };
  const Case cases[] = {
      {"feature 8: 0x37", true, 1, 0x01370001u, GC_ERR_SUCCESS},
      {"feature 8 keeps the phase at 1x1", true, 1, 0x01370309u, GC_ERR_SUCCESS},
      {"feature 8 refuses 0x35", true, 1, 0x01350001u, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"1x1: 0x35", false, 1, 0x01350001u, GC_ERR_SUCCESS},
      {"1x1 refuses 0x36", false, 1, 0x01360001u, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"2x2: 0x36 without phase", false, 2, 0x01360009u, GC_ERR_SUCCESS},
      {"2x2 refuses the phase", false, 2, 0x01360309u, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"feature 8 at 2x2: 0x37 without phase", true, 2, 0x01370009u, GC_ERR_SUCCESS},
      {"the option as listed", false, 1, 0x01080001u, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    GsprintCamera camera(kModel57);
    camera.cam().dal()->handlers.HasCapability = c.feature8 ? &WithFeature8 : &WithoutFeature8;
    SAL_FeatureEnum& formats = camera.def().PixelFormat;
    formats.list = kOptions;
    formats.count = 2;
    formats.available = 1;
    camera.def().BinningHorizontal.value = c.binning;
    EXPECT_EQ(c.expected, SAL_GSPRINT45xx_IsPixelFormat_Settable(camera.ctx(), c.request))
        << c.label;
  }
}

TEST(Gsprint4521PixelFormat, NotAvailableIsNotSettable) {
  GsprintCamera camera(kModel58);
  camera.def().PixelFormat.available = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE,
              SAL_GSPRINT45xx_IsPixelFormat_Settable(camera.ctx(), 0x01370001u));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSPRINT45xx_IsPixelFormat_Settable - Error: feature not available on "
                     "this camera\n"));
}

// ---------------------------------------------------------------------------
// Test pattern

TEST(Gsprint4521TestPattern, TheSensorsPatternGoesToRegisterSixtyAndRetrains) {
  GsprintCamera camera(kModel57);
  cmv_test::Quiet quiet;
  ASSERT_EQ(GC_ERR_SUCCESS, camera.Initialize(false));
  camera.def().TestPatternGeneratorSelector.value = 0;
  struct Step {
    uint32_t pattern;
    int32_t expected;
    uint32_t reg60;
  };
  const Step steps[] = {
      {3, GC_ERR_SUCCESS, 1},
      {2, GC_ERR_NOT_IMPLEMENTED, 1},
      {0, GC_ERR_SUCCESS, 0},
  };
  uint32_t shown = camera.ctx()->sensor_test_pattern;
  for (const Step& s : steps) {
    const int trainings = camera.chip().trainings();
    EXPECT_EQ(s.expected, camera.ctx()->handlers.SetTestPattern(camera.ctx(), s.pattern))
        << s.pattern;
    EXPECT_EQ(s.reg60, camera.chip().Reg(SAL_GSPRINT4521_SREG_PATTERN)) << s.pattern;
    if (s.expected == GC_ERR_SUCCESS) {
      shown = s.pattern;
      EXPECT_EQ(trainings + 1, camera.chip().trainings()) << s.pattern;
    } else {
      EXPECT_EQ(trainings, camera.chip().trainings()) << s.pattern;
    }
    EXPECT_EQ(shown, camera.ctx()->sensor_test_pattern) << s.pattern;
    EXPECT_EQ(shown, camera.def().TestPattern.value) << s.pattern;
  }
}

TEST(Gsprint4521TestPattern, RefusedWhileAcquiringAndTheFpgaGeneratorLeavesTheSensor) {
  GsprintCamera camera(kModel58);
  camera.OpenWindow();
  camera.def().TestPatternGeneratorSelector.value = 0;
  camera.ctx()->acquisition_running = 1;
  {
    cmv_test::Quiet quiet;
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, camera.ctx()->handlers.SetTestPattern(camera.ctx(), 3));
  }
  camera.ctx()->acquisition_running = 0;
  camera.def().TestPatternGeneratorSelector.value = 1;
  cmv_test::Quiet quiet;
  camera.ctx()->handlers.SetTestPattern(camera.ctx(), 1);
  EXPECT_TRUE(camera.chip().command_words().empty());
  EXPECT_EQ(0, camera.chip().trainings());
  EXPECT_EQ(0u, camera.ctx()->sensor_test_pattern);
}

}  // namespace
}  // namespace test_gsprint4521_test
