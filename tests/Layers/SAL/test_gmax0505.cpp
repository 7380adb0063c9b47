// The GMAX0505 sensor handlers on a kit board with the kit's GMAX chip behind
// the sensor interface (FPGA registers 64, 65, 66 and 81), the context built
// by the product's model selects: the selects, the line period in sensor
// clocks, the exposure words, the output channel counts that the camera
// logic's version allows, the bit depth with its channels and gain limits,
// the gain code, the region's height and first line, the sensor's test
// pattern and Initialize with its user-ID address check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_GMAX0505_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_gmax0505_test {
namespace {

using fakehw::GmaxChip;
using Writes = std::vector<GmaxChip::RegWrite>;

constexpr uint32_t kModel = 706;
constexpr uint32_t kUserIdAddress = 0x10000;

// A GMAX0505 camera of a model of the device table on a kit board: the
// GMAX chip on the sensor interface (its link locks on the first run), the
// clock manager's port, firmware with enhanced training, an idle transport
// and a stopped stream; the camera logic's version in register 11; the
// product's select of the row builds the context; the operation timer is
// armed on the virtual clock.
class Gmax0505Camera : public cmv_test::SensorFileCamera {
 public:
  explicit Gmax0505Camera(uint32_t model_id = kModel, uint32_t version = 8738)
      : SensorFileCamera(model_id, 37) {
    GmaxChip::Options options;
    options.channel_mode_register = 17;
    chip_ = fakehw::InstallGmaxChip(board(), sal_common_test::kUnit, options);
    cam().SetReg(SAL_GMAX0505_REG_VERSION, version);
    Select(&cmv_test::EnhancedTraining);
    ctx()->user_id_memory_address = kUserIdAddress;
  }

  // The sensor register window that Initialize sets, for the handler tests
  // that do not run it.
  void OpenWindow() { SetRegisterWindow(256, 0xFFFFFFFFu, 8); }

  int32_t Initialize(bool init_disabled) {
    ctx()->sensor_init_disabled = init_disabled ? 1 : 0;
    return ctx()->handlers.Initialize(ctx());
  }

  GmaxChip& chip() { return *chip_; }

 private:
  std::shared_ptr<GmaxChip> chip_;
};

// A camera brought up by Initialize with the sensor at 10 bits (the model
// defines 12), so with 48 channels.
class StartedCamera : public Gmax0505Camera {
 public:
  explicit StartedCamera(uint32_t version = 8738) : Gmax0505Camera(kModel, version) {
    cmv_test::Quiet quiet;
    def().SensorBitDepth.value = 10;
    EXPECT_EQ(Initialize(false), GC_ERR_SUCCESS);
  }
};

// ---------------------------------------------------------------------------
// Selects

TEST(Gmax0505Select, EverySelectBuildsTheGmax0505Table) {
  for (uint32_t model : {706u, 707u, 1366u}) {
    Gmax0505Camera camera(model);
    const SAL_Handlers& s = camera.slots();
    EXPECT_EQ(s.Initialize, &SAL_GMAX0505_Initialize) << model;
    EXPECT_EQ(s.SetSensorRegister, &SAL_GMAX_SetSensorRegister) << model;
    EXPECT_EQ(s.GetSensorRegister, &SAL_GMAX_GetSensorRegister) << model;
    EXPECT_EQ(s.SetReverseY, &SAL_GMAX_SetReverseY) << model;
    EXPECT_EQ(s.UpdateSensorMode, &SAL_GMAX_UpdateSensorMode) << model;
    EXPECT_EQ(s.SetTestPatternGeneratorSelector, &SAL_GMAX_SetTestPatternGeneratorSelector)
        << model;
    EXPECT_EQ(s.SetSensorLinePeriod, &SAL_GMAX0505_SetSensorLinePeriod) << model;
    EXPECT_EQ(s.SetExposureTime, &SAL_GMAX0505_SetExposureTime) << model;
    EXPECT_EQ(s.SetGain, &SAL_GMAX0505_SetGain) << model;
    EXPECT_EQ(s.SetHeight, &SAL_GMAX0505_SetHeight) << model;
    EXPECT_NE(s.FillSalHandlers, nullptr) << model;
    EXPECT_NE(s.SetBinningVertical, nullptr) << model;
  }
}

// ---------------------------------------------------------------------------
// Initialize

// Initialize stops the sensor, reads the camera logic's version, powers and
// clocks the sensor (register 77 := 148), starts it with its default 48
// channels at 10 bits (register 17 of the table: channel mode 0), and ends
// with the frame buffer; the limits it leaves are those of the start.
TEST(Gmax0505Initialize, BringsTheSensorUpWithItsDefaultChannels) {
  StartedCamera camera;
  EXPECT_EQ(camera.def().SensorBitDepth.value, 10u);
  EXPECT_EQ(camera.def().SensorOutputChannelCount.value, 48u);
  const std::vector<uint32_t> config = camera.chip().config_words();
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.front(), 0u);  // the sensor stopped first
  EXPECT_TRUE(camera.chip().running());
  EXPECT_EQ(camera.chip().Reg(17), 0u);
  EXPECT_EQ(camera.cam().WritesTo(SAL_GMAX0505_REG_SENSOR_SETUP), std::vector<uint32_t>{148u});
  EXPECT_EQ(camera.ctx()->fpga_features & SAL_GMAX0505_FEATURE_CHANNEL_MODES,
            SAL_GMAX0505_FEATURE_CHANNEL_MODES);
  EXPECT_NEAR(camera.def().SensorLinePeriod.min, 124.0 * 10 / 960, 1e-5);
  EXPECT_NEAR(camera.def().SensorLinePeriod.max, 1020.0 * 10 / 960, 1e-5);
  EXPECT_EQ(camera.ctx()->sensor_register_addr_max, 256u);
  EXPECT_EQ(camera.ctx()->sensor_register_value_bits, 8u);
  EXPECT_EQ(camera.ctx()->sensor_register_init_table_size, 20u * 36u);  // the rows given
  EXPECT_EQ(camera.ctx()->sensor_mode_count, 3u);
}

// A user-ID address of 0 ends Initialize with -1001 and its message after the
// version read, before the sensor is clocked, powered or started.
TEST(Gmax0505Initialize, AZeroUserIdAddressFailsBeforeTheSensorStarts) {
  Gmax0505Camera camera;
  camera.ctx()->user_id_memory_address = 0;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(3, [&] { r = camera.Initialize(false); });
  EXPECT_EQ(r, GC_ERR_ERROR);
  EXPECT_NE(log.find("SAL_Common_SetDeviceUserID Error: memory address zero (probably invalid "
                     "partition table)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(camera.cam().WritesTo(SAL_GMAX0505_REG_SENSOR_SETUP).empty());
  EXPECT_EQ(camera.chip().trainings(), 0);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Output channels

// The camera logic's version decides the channel counts at 10 bits: 8737
// has only the 48-channel mode, 8738 also 24 and 16. An accepted count
// restarts the sensor in its channel mode (register 17 and the
// configuration word's mode field).
TEST(Gmax0505Channels, TheCameraLogicsVersionGatesTheChannelModes) {
  struct Case {
    uint32_t version;
    uint32_t channels;
    int32_t code;
    uint32_t mode;  // the sensor's channel mode after an accepted count
  };
  const Case cases[] = {
      {8737, 24, GC_ERR_INVALID_VALUE, 0}, {8737, 16, GC_ERR_INVALID_VALUE, 0},
      {8737, 48, GC_ERR_SUCCESS, 0},       {8738, 24, GC_ERR_SUCCESS, 1},
      {8738, 16, GC_ERR_SUCCESS, 2},       {8738, 48, GC_ERR_SUCCESS, 0},
      {8738, 32, GC_ERR_INVALID_VALUE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << ", " << c.channels);
    StartedCamera camera(c.version);
    const int trainings = camera.chip().trainings();
    cmv_test::Quiet quiet;
    EXPECT_EQ(camera.slots().SetSensorOutputChannelCount(camera.ctx(), c.channels), c.code);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_EQ(camera.def().SensorOutputChannelCount.value, 48u);
      EXPECT_EQ(camera.chip().trainings(), trainings);
      continue;
    }
    EXPECT_EQ(camera.def().SensorOutputChannelCount.value, c.channels);
    EXPECT_GT(camera.chip().trainings(), trainings);
    EXPECT_EQ(camera.chip().Reg(17), c.mode);
    EXPECT_EQ(GmaxChip::Config::Of(camera.chip().config_words().back()).channel_mode, c.mode);
    EXPECT_TRUE(camera.chip().running());
  }
}

// 12 bits force 16 channels (range 16..16) and the analog gain range
// -7.96..6.02 dB; back at 10 bits the sensor takes 48 again and the analog
// gain is fixed at 0 dB.
TEST(Gmax0505BitDepth, TwelveBitsForceSixteenChannelsAndTheirGainRange) {
  StartedCamera camera;
  cmv_test::Quiet quiet;
  SAL_CameraDefinition& d = camera.def();
  ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 12), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorOutputChannelCount.value, 16u);
  EXPECT_EQ(d.SensorOutputChannelCount.min, 16u);
  EXPECT_EQ(d.SensorOutputChannelCount.max, 16u);
  EXPECT_EQ(GmaxChip::Config::Of(camera.chip().config_words().back()).bit_depth_code, 2u);
  EXPECT_EQ(camera.chip().Reg(1), 5u);  // the 12-bit rows of the table
  EXPECT_EQ(d.GainSelector.value, 1u);
  EXPECT_NEAR(d.Gain.min, -7.96, 0.005);
  EXPECT_NEAR(d.Gain.max, 6.02, 0.005);
  EXPECT_FLOAT_EQ(d.ExposureTime.min, 18.0f);

  ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorOutputChannelCount.value, 48u);
  EXPECT_EQ(d.SensorOutputChannelCount.min, 16u);  // the version has every mode
  EXPECT_EQ(d.SensorOutputChannelCount.max, 48u);
  EXPECT_EQ(d.Gain.min, 0.0f);
  EXPECT_EQ(d.Gain.max, 0.0f);
  EXPECT_FLOAT_EQ(d.ExposureTime.min, 11.0f);

  EXPECT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 8), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(d.SensorBitDepth.value, 10u);
}

// A bit depth or channel count the sensor did not start with (its stop or
// its start refused by the camera logic) is answered and not kept: the
// depth, the channel count and its range stay what the sensor ran with, so
// the exposure and gain keep their words; the retry starts the sensor.
TEST(Gmax0505BitDepth, AChangeTheSensorDidNotStartWithIsNotKept) {
  struct Case {
    const char* what;
    bool depth;  // else the channel count
    int skip;    // configuration words that pass before the refused one
  };
  const Case cases[] = {{"depth, stop refused", true, 0},
                        {"depth, start refused", true, 1},
                        {"channels, start refused", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartedCamera camera;
    SAL_CameraDefinition& d = camera.def();
    ASSERT_EQ(d.SensorBitDepth.value, 10u);
    ASSERT_EQ(d.SensorOutputChannelCount.value, 48u);
    const auto change = [&] {
      return c.depth ? camera.slots().SetSensorBitDepth(camera.ctx(), 12)
                     : camera.slots().SetSensorOutputChannelCount(camera.ctx(), 24);
    };
    camera.board().FailAfter(sal_common_test::kUnit, SAL_GMAX_REG_CONFIG,
                             fakehw::Board::Access::kWrite, c.skip);
    {
      cmv_test::Quiet quiet;
      EXPECT_NE(change(), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(d.SensorBitDepth.value, 10u);
    EXPECT_EQ(d.SensorOutputChannelCount.value, 48u);
    EXPECT_EQ(d.SensorOutputChannelCount.min, 16u);
    EXPECT_EQ(d.SensorOutputChannelCount.max, 48u);

    cmv_test::Quiet quiet;
    ASSERT_EQ(change(), GC_ERR_SUCCESS);
    EXPECT_EQ(d.SensorBitDepth.value, c.depth ? 12u : 10u);
    EXPECT_EQ(d.SensorOutputChannelCount.value, c.depth ? 16u : 24u);
    EXPECT_TRUE(camera.chip().running());
  }
}

// ---------------------------------------------------------------------------
// Line period

// The line length in clocks of 960 / bit depth MHz, k = 48 / channels, a
// multiple of 4 held to 124..1020, written to register 160 at 16 bits; the
// period read back from the sensor. Below the minimum the period is raised
// with a warning; more than 1 us above the maximum it is refused.
TEST(Gmax0505LinePeriod, TicksFollowTheClockAndTheChannels) {
  struct Case {
    uint32_t depth;
    uint32_t channels;
    float period_us;
    int32_t code;
    uint32_t ticks;
    bool warning;
  };
  const Case cases[] = {
      {10, 48, 1.0f, GC_ERR_SUCCESS, 124, true},   // 1.2917 us
      {10, 48, 5.03f, GC_ERR_SUCCESS, 480, false},  // 482.9 -> 480
      {10, 48, 11.5f, GC_ERR_SUCCESS, 1020, false},  // within max + 1: held
      {10, 48, 20.0f, GC_ERR_INVALID_VALUE, 0, false},
      {10, 24, 5.0f, GC_ERR_SUCCESS, 240, false},
      {12, 16, 5.0f, GC_ERR_SUCCESS, 132, false},  // 133.3 -> 132
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, " << c.channels << " channels, "
                                    << c.period_us << " us");
    Gmax0505Camera camera;
    SAL_Context* ctx = camera.ctx();
    camera.OpenWindow();
    camera.def().SensorBitDepth.value = c.depth;
    camera.def().SensorOutputChannelCount.value = c.channels;
    camera.def().Height.value = 100;
    float bound = 0.0f;
    ASSERT_EQ(camera.slots().GetSensorLinePeriod_Min(ctx, &bound), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.slots().GetSensorLinePeriod_Max(ctx, &bound), GC_ERR_SUCCESS);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = camera.slots().SetSensorLinePeriod(ctx, c.period_us); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(log.find("SAL_GMAX0505_SetSensorLinePeriod Warning") != std::string::npos,
              c.warning)
        << log;
    EXPECT_EQ(ctx->sensor_register_value_bits, 8u);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.chip().writes().empty());
      continue;
    }
    EXPECT_EQ(camera.chip().writes().front(), (GmaxChip::RegWrite{160, c.ticks, 16}));
    EXPECT_EQ(camera.chip().Wide(160), c.ticks);
    const double clk = c.depth / 960.0;
    EXPECT_NEAR(camera.def().SensorLinePeriod.value, (48 / c.channels) * c.ticks * clk, 1e-4);
    EXPECT_NEAR(camera.def().PreciseFOT.value, clk * (c.depth == 12 ? 636 : 742), 1e-4);
    EXPECT_EQ(camera.def().LinesPerFrame.value, 100u + (c.depth == 12 ? 17 : 25));
    EXPECT_FALSE(camera.cam().WritesTo(SAL_GMAX0505_REG_EXPOSURE).empty());  // re-applied
  }
}

// A line length whose read-back fails is answered, and the sensor gets the
// line length of the stored period back, so the stored period (which the
// exposure words are built from) is the one it runs; the retry takes it.
TEST(Gmax0505LinePeriod, AFailedReadBackGivesTheSensorTheStoredLineBack) {
  Gmax0505Camera camera;
  SAL_Context* ctx = camera.ctx();
  camera.OpenWindow();
  SAL_CameraDefinition& d = camera.def();
  d.SensorBitDepth.value = 10;
  d.SensorOutputChannelCount.value = 48;
  d.Height.value = 100;
  float bound = 0.0f;
  ASSERT_EQ(camera.slots().GetSensorLinePeriod_Min(ctx, &bound), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().GetSensorLinePeriod_Max(ctx, &bound), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetSensorLinePeriod(ctx, 5.03f), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.chip().Wide(160), 480u);
  const float stored = d.SensorLinePeriod.value;
  camera.chip().FailNextSensorRead(160);
  {
    cmv_test::Quiet quiet;
    EXPECT_NE(camera.slots().SetSensorLinePeriod(ctx, 8.0f), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(camera.chip().Wide(160), 480u);
  EXPECT_EQ(d.SensorLinePeriod.value, stored);
  EXPECT_EQ(ctx->sensor_register_value_bits, 8u);

  ASSERT_EQ(camera.slots().SetSensorLinePeriod(ctx, 8.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Wide(160), 768u);  // 8 us / 0.0104167 us
  EXPECT_NEAR(d.SensorLinePeriod.value, 8.0f, 1e-4);
}

// Channel counts the sensor has no mode for have no line period.
TEST(Gmax0505LinePeriod, OtherChannelCountsAreRefused) {
  Gmax0505Camera camera;
  camera.OpenWindow();
  camera.def().SensorBitDepth.value = 10;
  camera.def().SensorOutputChannelCount.value = 32;
  float period = 0.0f;
  EXPECT_EQ(camera.slots().GetSensorLinePeriod_Min(camera.ctx(), &period),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(camera.slots().GetSensorLinePeriod(camera.ctx(), &period), GC_ERR_INVALID_PARAMETER);
  camera.def().SensorLinePeriod.min = 1.0f;
  camera.def().SensorLinePeriod.max = 10.0f;
  cmv_test::Quiet quiet;
  EXPECT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 5.0f), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Exposure

// E = t x 250 + K1 into register 66 and F + K2 - E (or 0) into 67, with F =
// Height x line period x 250; K1 -1958 / -2009 and K2 3223 / 11695 at 10 /
// 12 bits. Below the minimum (11 / 18 us) the time is raised with a
// warning; above the maximum it is refused and nothing is written.
TEST(Gmax0505Exposure, WordsFollowTheBitDepthHeightAndLinePeriod) {
  struct Case {
    uint32_t depth;
    uint32_t height;
    float time_us;
    int32_t code;
    uint32_t e;
    uint32_t rest;
    float stored;
  };
  constexpr float kLine = 5.0f;
  const Case cases[] = {
      {10, 2048, 100.0f, GC_ERR_SUCCESS, 23042, 2048 * 1250 + 3223 - 23042, 100.0f},
      {12, 2048, 100.0f, GC_ERR_SUCCESS, 22991, 2048 * 1250 + 11695 - 22991, 100.0f},
      {10, 2048, 5.0f, GC_ERR_SUCCESS, 2750 - 1958, 2048 * 1250 + 3223 - 792, 11.0f},
      {10, 10, 100.0f, GC_ERR_SUCCESS, 23042, 0, 100.0f},  // F + K2 below E
      {10, 2048, 2000000.0f, GC_ERR_INVALID_VALUE, 0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, " << c.time_us << " us");
    Gmax0505Camera camera;
    SAL_CameraDefinition& d = camera.def();
    d.SensorBitDepth.value = c.depth;
    d.Height.value = c.height;
    d.SensorLinePeriod.value = kLine;
    d.ExposureTime.max = 1000000.0f;
    d.ExposureTime.value = 0.0f;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = camera.slots().SetExposureTime(camera.ctx(), c.time_us); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(log.find("Exposure time is limited by min") != std::string::npos,
              c.time_us < 11.0f)
        << log;
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.cam().WritesTo(SAL_GMAX0505_REG_EXPOSURE).empty());
      EXPECT_TRUE(camera.cam().WritesTo(SAL_GMAX0505_REG_FRAME_REST).empty());
      EXPECT_EQ(d.ExposureTime.value, 0.0f);
      continue;
    }
    EXPECT_EQ(camera.cam().WritesTo(SAL_GMAX0505_REG_EXPOSURE), std::vector<uint32_t>{c.e});
    EXPECT_EQ(camera.cam().WritesTo(SAL_GMAX0505_REG_FRAME_REST), std::vector<uint32_t>{c.rest});
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.stored);
  }
}

// When register 67 refuses the frame of a new exposure, register 66 gets
// the word of the exposure in force back: the camera keeps exposing as it
// did and the stored exposure stays; the retry writes both.
TEST(Gmax0505Exposure, ARefusedFrameWordGivesTheExposureWordBack) {
  Gmax0505Camera camera;
  SAL_CameraDefinition& d = camera.def();
  d.SensorBitDepth.value = 10;
  d.Height.value = 2048;
  d.SensorLinePeriod.value = 5.0f;
  d.ExposureTime.max = 1000000.0f;
  ASSERT_EQ(camera.slots().SetExposureTime(camera.ctx(), 100.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.cam().Reg(SAL_GMAX0505_REG_EXPOSURE), 23042u);
  camera.board().FailNext(sal_common_test::kUnit, SAL_GMAX0505_REG_FRAME_REST,
                          fakehw::Board::Access::kWrite);
  {
    cmv_test::Quiet quiet;
    EXPECT_NE(camera.slots().SetExposureTime(camera.ctx(), 200.0f), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX0505_REG_EXPOSURE), 23042u);
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX0505_REG_FRAME_REST), 2048u * 1250 + 3223 - 23042);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, 100.0f);

  ASSERT_EQ(camera.slots().SetExposureTime(camera.ctx(), 200.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX0505_REG_EXPOSURE), 48042u);
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX0505_REG_FRAME_REST), 2048u * 1250 + 3223 - 48042);
}

// Exposure modes 1 (timed) and 2 (trigger width) go to register 23 bits
// 1-3; any other mode is refused, and so is a change while acquiring.
TEST(Gmax0505Exposure, ModeGoesToRegister23) {
  Gmax0505Camera camera;
  cmv_test::Quiet quiet;
  camera.cam().SetReg(23, 0xF1);
  EXPECT_EQ(camera.slots().SetExposureMode(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(23), 0xF1u | (2u << 1));
  EXPECT_EQ(camera.def().ExposureMode.value, 2u);
  EXPECT_EQ(camera.slots().SetExposureMode(camera.ctx(), 3), GC_ERR_INVALID_PARAMETER);
  camera.ctx()->acquisition_running = 1;
  EXPECT_EQ(camera.slots().SetExposureMode(camera.ctx(), 1), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(camera.cam().Reg(23), 0xF1u | (2u << 1));
}

// ---------------------------------------------------------------------------
// Gain

// The analog code g = (linear x 2.5 - 1) x 2 of the gain held to its range,
// into register 221 bits 2-6 and register 219 bits 3-7 (the other bits
// kept); the gain read back is that of the code. Above the maximum
// (6.02 dB: linear 2.0) the gain is held to it and takes code 8.
TEST(Gmax0505Gain, AnalogCodeGoesIntoBothRegisters) {
  StartedCamera camera;
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 12), GC_ERR_SUCCESS);
  struct Case {
    float db;
    uint32_t code;
  };
  for (const Case& c : {Case{0.0f, 3}, Case{7.0f, 8}, Case{-20.0f, 0}, Case{6.0f, 7}}) {
    SCOPED_TRACE(c.db);
    camera.chip().SetReg(221, 0x81);
    camera.chip().SetReg(219, 0x05);
    ASSERT_EQ(camera.slots().SetGain(camera.ctx(), c.db), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().Reg(221), 0x81u | (c.code << 2));
    EXPECT_EQ(camera.chip().Reg(219), 0x05u | (c.code << 3));
    const float want = static_cast<float>(20.0 * std::log10((0.5 * c.code + 1.0) / 2.5));
    EXPECT_NEAR(camera.def().Gain.value, want, 1e-4);
    EXPECT_NEAR(camera.ctx()->analog_gain_db, want, 1e-4);
  }
  EXPECT_EQ(camera.slots().SetGainSelector(camera.ctx(), 5), GC_ERR_NOT_IMPLEMENTED);
}

// The code goes into 221 and then 219; when 219 (its read or its write)
// is refused, 221 gets its word back: both registers keep the sensor's
// gain and the gain read back is the one in force; the retry takes it.
TEST(Gmax0505Gain, ARefusedSecondRegisterGivesTheFirstItsWordBack) {
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "read of 219" : "write of 219");
    StartedCamera camera;
    cmv_test::Quiet quiet;
    ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 12), GC_ERR_SUCCESS);
    camera.chip().SetReg(221, 0x81 | (3 << 2));  // code 3: 0 dB
    camera.chip().SetReg(219, 0x05 | (3 << 3));
    if (read) {
      camera.chip().FailNextSensorRead(219);
    } else {
      camera.chip().FailNextSensorWrite(219);
    }
    EXPECT_NE(camera.slots().SetGain(camera.ctx(), 6.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().Reg(221), 0x81u | (3u << 2));
    EXPECT_EQ(camera.chip().Reg(219), 0x05u | (3u << 3));
    float gain = 1.0f;
    ASSERT_EQ(camera.slots().GetGain(camera.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_NEAR(gain, 0.0f, 1e-4);

    ASSERT_EQ(camera.slots().SetGain(camera.ctx(), 6.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().Reg(221), 0x81u | (7u << 2));
    EXPECT_EQ(camera.chip().Reg(219), 0x05u | (7u << 3));
  }
}

// ---------------------------------------------------------------------------
// Region

// Height goes to sensor register 21 at 16 bits and height + 14 to register
// 70; the first line offset x vertical decimation + 4 to register 19 at 16
// bits. Both are refused while acquiring, with nothing written.
TEST(Gmax0505Region, HeightAndFirstLineGoToTheSensorAndTheCameraLogic) {
  StartedCamera camera;
  cmv_test::Quiet quiet;
  SAL_Context* ctx = camera.ctx();
  camera.chip().ClearLog();
  ASSERT_EQ(camera.slots().SetHeight(ctx, 1000), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes().front(), (GmaxChip::RegWrite{21, 1000, 16}));
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX0505_REG_LINES), 1014u);
  EXPECT_EQ(camera.def().Height.value, 1000u);
  EXPECT_EQ(ctx->sensor_register_value_bits, 8u);

  camera.chip().ClearLog();
  ASSERT_EQ(camera.slots().SetOffsetY(ctx, 8), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{19, 12, 16}}));
  EXPECT_EQ(camera.def().OffsetY.value, 8u);

  camera.chip().ClearLog();
  ctx->acquisition_running = 1;
  EXPECT_EQ(camera.slots().SetHeight(ctx, 500), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(camera.slots().SetOffsetY(ctx, 0), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.def().Height.value, 1000u);
}

// A height or first line the sensor refuses is not kept: the feature stays
// what the sensor has, and the retry writes and keeps it.
TEST(Gmax0505Region, ARefusedRegionWriteKeepsTheValueTheSensorHas) {
  struct Case {
    const char* what;
    bool height;
    uint32_t value;
    uint32_t reg;
    uint32_t written;
  };
  const Case cases[] = {{"height", true, 1000, 21, 1000}, {"first line", false, 8, 19, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartedCamera camera;
    cmv_test::Quiet quiet;
    SAL_Context* ctx = camera.ctx();
    // A height that leaves room for the first line.
    if (!c.height) {
      ASSERT_EQ(camera.slots().SetHeight(ctx, 1000), GC_ERR_SUCCESS);
    }
    camera.chip().ClearLog();
    const uint32_t before = c.height ? camera.def().Height.value : camera.def().OffsetY.value;
    camera.cam().board().FailNext(sal_common_test::kUnit, GmaxChip::kCommand,
                                  fakehw::Board::Access::kWrite);
    EXPECT_NE(c.height ? camera.slots().SetHeight(ctx, c.value)
                       : camera.slots().SetOffsetY(ctx, c.value),
              GC_ERR_SUCCESS);
    EXPECT_EQ(c.height ? camera.def().Height.value : camera.def().OffsetY.value, before);

    ASSERT_EQ(c.height ? camera.slots().SetHeight(ctx, c.value)
                       : camera.slots().SetOffsetY(ctx, c.value),
              GC_ERR_SUCCESS);
    EXPECT_EQ(c.height ? camera.def().Height.value : camera.def().OffsetY.value, c.value);
    ASSERT_FALSE(camera.chip().writes().empty());
    EXPECT_EQ(camera.chip().writes().front(), (GmaxChip::RegWrite{c.reg, c.written, 16}));
  }
}

// ---------------------------------------------------------------------------
// Test pattern

// With the sensor's generator: Off (register 0 := 3) and the ramp (131);
// pattern 5 is refused with -1003 and its message, nothing written.
TEST(Gmax0505TestPattern, SensorGeneratorHasOffAndTheRamp) {
  StartedCamera camera;
  SAL_Context* ctx = camera.ctx();
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().SetTestPatternGeneratorSelector(ctx, 0), GC_ERR_SUCCESS);
  camera.chip().ClearLog();
  ASSERT_EQ(camera.slots().SetTestPattern(ctx, 3), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetTestPattern(ctx, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{0, 131}, {0, 3}}));
  EXPECT_EQ(ctx->sensor_test_pattern, 0u);

  camera.chip().ClearLog();
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = camera.slots().SetTestPattern(ctx, 5); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("SAL_GMAX0505_SetTestPattern - ERROR: unsupported test pattern 5\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.def().TestPattern.value, 0u);
}

}  // namespace
}  // namespace test_gmax0505_test
