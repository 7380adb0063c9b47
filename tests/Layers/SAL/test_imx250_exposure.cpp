// The IMX25x readout and exposure handlers on a kit board with the kit's
// IMX25x chip behind the register-66 port, after the camera's own
// Initialize: the line length (HMAX) and line period, the exposure error
// models and limits, the exposure in line periods, in 4 ns steps and in the
// ultra-short mode, its read-back, the exposure mode, the output channels,
// the data width and the binning and decimation readout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/imx250_test_support.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx250_exposure_test {
namespace {

using cmv_test::Quiet;
using imx250_test::Imx250Camera;

// Camera registers.
constexpr uint32_t kExposureModeReg = 23;
constexpr uint32_t kControl = 64;
constexpr uint32_t kStrobes = 65;
constexpr uint32_t kDataMask = 67;
constexpr uint32_t kHmaxReg = 75;
constexpr uint32_t kExposureCount = 76;
constexpr uint32_t kFrameRest = 77;
constexpr uint32_t kColumns = 78;
// Bits of register 64.
constexpr uint32_t kControlWidth = 0x6;
constexpr uint32_t kControlLanes = 0x78;
constexpr uint32_t kControlNormal = 1u << 7;
constexpr uint32_t kControlTimed = 1u << 10;
constexpr uint32_t kControlLineCount = 1u << 11;

// Sensor registers.
constexpr uint32_t kStandby = 0x0200;
constexpr uint32_t kChannels = 0x0205;
constexpr uint32_t kHold = 0x0208;
constexpr uint32_t kWidthA = 0x020C;
constexpr uint32_t kReadoutMode = 0x020D;
constexpr uint32_t kVmax0 = 0x0210;
constexpr uint32_t kHmaxLow = 0x0214;
constexpr uint32_t kHmaxHigh = 0x0215;
constexpr uint32_t kWidthB = 0x0216;
constexpr uint32_t k021B = 0x021B;
constexpr uint32_t kOutput = 0x021C;
constexpr uint32_t kUltraFirstLow = 0x03CA;
constexpr uint32_t kUltraFirstHigh = 0x03CB;
constexpr uint32_t kUltraSecondLow = 0x03D2;
constexpr uint32_t kUltraSecondHigh = 0x03D3;
constexpr uint32_t kUltraOnMarker = 0x03E2;  // 0xFF with the mode on, 0 off
constexpr uint32_t kBlackLevelLow = 0x0454;

// Models by sensor type (types 29 and 30 on the base row).
constexpr uint32_t kType19 = 160;
constexpr uint32_t kType22 = 165;
constexpr uint32_t kType24 = 176;  // monochrome, horizontal binning 2
constexpr uint32_t kType25 = 178;
constexpr uint32_t kType50 = 1324;
// A sensor type outside the family.
constexpr uint32_t kOtherType = 12;

// A camera: a model row, and a sensor type for the rowless types.
struct Model {
  uint32_t model;
  uint32_t sensor_type;  // 0: the row's own
};
constexpr Model k19 = {kType19, 0};
constexpr Model k22 = {kType22, 0};
constexpr Model k24 = {kType24, 0};
constexpr Model k25 = {kType25, 0};
constexpr Model k29 = {imx250_test::kRowlessBaseModel, 29};
constexpr Model k30 = {imx250_test::kRowlessBaseModel, 30};
constexpr Model k50 = {kType50, 0};

// A setting the product checks against the model's option list: let every
// value through so the handler's own check is what refuses.
int32_t AnySettable(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

// A camera after its own Initialize with the output channels and data
// width its model stores (8 channels on the rowless types 29 and 30, which
// take no 16), the logs cleared.
class ExposureCamera : public Imx250Camera {
 public:
  explicit ExposureCamera(const Model& m) : Imx250Camera(m.model, OfType(m.sensor_type)) {
    Quiet quiet;
    if (m.sensor_type == 29 || m.sensor_type == 30) {
      slots().IsSensorOutputChannelCount_Settable = &AnySettable;
      def().SensorOutputChannelCount.value = 8;
    }
    EXPECT_EQ(SAL_IMX250_Initialize(ctx()),
              m.sensor_type == kOtherType ? GC_ERR_INVALID_VALUE : GC_ERR_SUCCESS);
    ClearLogs();
  }

  // The line length the camera programmed last (register 75), in us.
  float LinePeriod() { return static_cast<float>(Reg(kHmaxReg)) * 0.013333334f; }

  // Exposure counted in 4 ns steps (register 64 bit 11 clear), as fast
  // trigger leaves it.
  void CountIn4nsSteps() { SetReg(kControl, Reg(kControl) & ~kControlLineCount); }

  // Programs a line length through the stored line period.
  void ProgramLinePeriod(float us) {
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetSensorLinePeriod(ctx(), us), GC_ERR_SUCCESS);
    ClearLogs();
  }

  uint8_t SensorReg(uint32_t address) { return chip().Reg(address); }
};

// ===========================================================================
// Line length

// HMAX is the table's shortest line for the sensor, data width, output
// channels and horizontal mode, unless the stored line period is longer;
// the SensorLinePeriod minimum follows the table.
TEST(Imx250LineLength, ShortestLineOfTheTableOrTheStoredPeriod) {
  struct Case {
    const char* name;
    Model camera;
    uint32_t bits;
    uint32_t channels;
    uint32_t binning_horizontal;
    uint32_t decimation_horizontal;
    float period_us;
    uint32_t hmax;
    float minimum_us;
  };
  const Case cases[] = {
      {"type 19 12 bits 16 ch at the default period", k19, 12, 16, 1, 1, 2.8933334f, 396, 5.28f},
      {"type 19 12 bits 16 ch at 10 us", k19, 12, 16, 1, 1, 10.0f, 750, 5.28f},
      {"type 22 10 bits 4 ch", k22, 10, 4, 1, 1, 2.8933334f, 710, 9.4666672f},
      {"type 24 8 bits 8 ch binned", k24, 8, 8, 2, 1, 2.8933334f, 356, 4.7466669f},
      {"type 25 8 bits 16 ch decimated", k25, 8, 16, 1, 2, 2.8933334f, 356, 4.7466669f},
      {"type 29 10 bits 8 ch", k29, 10, 8, 1, 1, 2.8933334f, 290, 3.8666668f},
      {"type 30 8 bits 4 ch", k30, 8, 4, 1, 1, 2.8933334f, 424, 5.6533337f},
      {"type 50 12 bits 4 ch binned", k50, 12, 4, 2, 1, 2.8933334f, 1044, 13.92f},
      // No row for 10 bits on type 50: the stored period alone decides.
      {"type 50 10 bits", k50, 10, 8, 1, 1, 10.0f, 750, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(c.camera);
    SAL_CameraDefinition& d = cam.def();
    d.SensorBitDepth.value = c.bits;
    d.SensorOutputChannelCount.value = c.channels;
    d.BinningHorizontal.value = c.binning_horizontal;
    d.DecimationHorizontal.value = c.decimation_horizontal;
    d.SensorLinePeriod.value = c.period_us;
    ASSERT_EQ(SAL_IMX250_UpdateSensorHmaxRegister(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, c.minimum_us);
    EXPECT_EQ(cam.SensorWritesTo(kHmaxLow), std::vector<uint8_t>{uint8_t(c.hmax & 0xFF)});
    EXPECT_EQ(cam.SensorWritesTo(kHmaxHigh), std::vector<uint8_t>{uint8_t(c.hmax >> 8)});
    EXPECT_EQ(cam.SensorWritesTo(kHold), std::vector<uint8_t>{0});
    EXPECT_EQ(cam.CameraWritesTo(kHmaxReg), std::vector<uint32_t>{c.hmax});
  }
}

TEST(Imx250LineLength, AnOutputChannelCountWithoutColumnIsRefused) {
  ExposureCamera cam(k19);
  cam.def().SensorOutputChannelCount.value = 2;
  Quiet quiet;
  EXPECT_EQ(SAL_IMX250_UpdateSensorHmaxRegister(cam.ctx()), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.CameraWritesTo(kHmaxReg).empty());
}

// The line period comes from register 75 in normal mode and from the
// sensor's HMAX registers in exposure-burst mode (register 64 bit 7 clear).
TEST(Imx250LineLength, LinePeriodFollowsTheModeBitsSource) {
  struct Case {
    const char* name;
    bool normal;
    uint32_t camera_hmax;
    uint32_t sensor_hmax;
    int32_t code;
    float period_us;
  };
  const Case cases[] = {
      {"normal mode reads register 75", true, 396, 750, GC_ERR_SUCCESS, 5.28f},
      {"burst mode reads 0x0214/0x0215", false, 396, 750, GC_ERR_SUCCESS, 10.0f},
      {"a zero line is refused", true, 0, 750, GC_ERR_INVALID_VALUE, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(k19);
    const uint32_t control = cam.Reg(kControl);
    cam.SetReg(kControl, c.normal ? control | kControlNormal : control & ~kControlNormal);
    cam.SetReg(kHmaxReg, c.camera_hmax);
    cam.chip().SetReg(kHmaxLow, c.sensor_hmax & 0xFF);
    cam.chip().SetReg(kHmaxHigh, c.sensor_hmax >> 8);
    float period = -1.0f;
    Quiet quiet;
    EXPECT_EQ(SAL_IMX250_GetSensorLinePeriod(cam.ctx(), &period), c.code);
    EXPECT_FLOAT_EQ(period, c.period_us);
  }
}

// A period above the SensorLinePeriod maximum (873.8 us, 65535 clocks)
// would wrap HMAX's 16 bits: it is refused before anything is stored.
TEST(Imx250LineLength, APeriodAboveTheMaximumIsRefused) {
  ExposureCamera cam(k19);
  const float before = cam.def().SensorLinePeriod.value;
  Quiet quiet;
  EXPECT_EQ(SAL_IMX250_SetSensorLinePeriod(cam.ctx(), 874.0f), GC_ERR_INVALID_VALUE);
  EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, before);
  EXPECT_TRUE(cam.Events().empty());

  // The maximum itself fits: 873.8 / (1/75) in float, truncated.
  ASSERT_EQ(SAL_IMX250_SetSensorLinePeriod(cam.ctx(), 873.8f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWritesTo(kHmaxReg).front(), 65534u);
  EXPECT_EQ(cam.SensorReg(kHmaxHigh), 0xFF);
}

// A new line period re-applies the stored exposure, limited to the range
// the new timing allows.
TEST(Imx250LineLength, ANewPeriodReappliesTheExposureWithinItsLimits) {
  ExposureCamera cam(k19);
  SAL_CameraDefinition& d = cam.def();
  d.ExposureTime.value = d.ExposureTime.max + 1000.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(SAL_IMX250_SetSensorLinePeriod(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("SAL_IMX250_SetSensorLinePeriod Warning: Exposure Time:"), std::string::npos);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, d.ExposureTime.max);
  EXPECT_EQ(cam.CameraWritesTo(kHmaxReg).back(), 750u);
  // The exposure now counts lines of 10 us.
  const uint32_t lines = cam.Reg(kExposureCount) - 1;
  EXPECT_EQ(lines, static_cast<uint32_t>((d.ExposureTime.max - 13.73f) / 10.0f + 0.5f));
}

// ===========================================================================
// Error models and limits

TEST(Imx250ExposureLimits, ErrorModelsAndMinimumBySensorType) {
  struct Case {
    Model camera;
    float normal;
    float ultra_short;
    float smallest;
    float minimum;
  };
  const Case cases[] = {
      {k19, 13.73f, 13.73f, 0.10f, 1.0f}, {k22, 13.73f, 13.73f, 0.10f, 1.0f},
      {k24, 14.26f, 14.26f, 0.09f, 1.0f}, {k25, 14.26f, 14.26f, 0.09f, 1.0f},
      {k50, 14.26f, 14.26f, 0.09f, 1.0f}, {k29, 14.26f, 13.31f, 0.81f, 1.31f},
      {k30, 14.26f, 13.31f, 0.81f, 1.31f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.sensor_type != 0 ? c.camera.sensor_type : c.camera.model);
    ExposureCamera cam(c.camera);
    float normal = 0, ultra = 0, smallest = 0, minimum = 0;
    ASSERT_EQ(SAL_IMX25x_GetExpTimeError(cam.ctx(), &normal), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_IMX25x_GetUSExpTimeError(cam.ctx(), &ultra), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_IMX25x_GetExpTimeErrorMin(cam.ctx(), &smallest), GC_ERR_SUCCESS);
    cam.def().ExposureTime.min = 0.0f;
    ASSERT_EQ(SAL_IMX250_GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(normal, c.normal);
    EXPECT_FLOAT_EQ(ultra, c.ultra_short);
    EXPECT_FLOAT_EQ(smallest, c.smallest);
    EXPECT_FLOAT_EQ(minimum, c.minimum);
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, c.minimum);
  }
}

TEST(Imx250ExposureLimits, AnotherSensorTypeHasNoErrorModel) {
  Imx250Camera cam(kType19, Imx250Camera::OfType(kOtherType));
  float value = -1.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX25x_GetExpTimeError(cam.ctx(), &value), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_IMX25x_GetUSExpTimeError(cam.ctx(), &value), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_IMX25x_GetExpTimeErrorMin(cam.ctx(), &value), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_IMX250_SetUltraShortExposureTime(cam.ctx(), 1, 13.0f, 5.0f),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_EQ(value, -1.0f);
  EXPECT_NE(log.find("SAL_IMX25x_GetExpTimeError Error: Invalid sensor type\n"), std::string::npos);
  EXPECT_NE(log.find("SAL_IMX25x_GetUSExpTimeError Error: Invalid sensor type\n"),
            std::string::npos);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// In line periods the maximum is the model's; in 4 ns steps about 2^32
// steps plus the error.
TEST(Imx250ExposureLimits, MaximumFollowsTheCounting) {
  ExposureCamera cam(k24);
  float maximum = 0.0f;
  ASSERT_EQ(SAL_IMX250_GetExposureTime_Max(cam.ctx(), &maximum), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(maximum, cam.def().ExposureTime.max);
  cam.CountIn4nsSteps();
  ASSERT_EQ(SAL_IMX250_GetExposureTime_Max(cam.ctx(), &maximum), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(maximum, 17179868.0f + 14.26f);
}

// ===========================================================================
// Exposure

struct ExposureCase {
  const char* name;
  Model camera;
  bool four_ns;
  uint32_t timing_mode;  // AcquisitionTimingMode
  float frame_rate;
  float exposure_us;
  uint32_t count;       // register 76
  uint32_t rest;        // register 77
  uint32_t frame_lines; // LinesPerFrame
};

// Register 76 holds the exposure count + 1 and register 77 the frame lines
// after it; the hold (0x0208 := 1) comes first and the strobe last.
TEST(Imx250Exposure, CountsAndFrameLines) {
  const ExposureCase cases[] = {
      // (1000 - 13.73) / 5.28 + 0.5 = 187.3; Height 2056 + 38 frame lines.
      {"type 19 lines", k19, false, 0, 0.0f, 1000.0f, 188, 1907, 2094},
      // 3000 lines: longer than the image, 10 frame lines more; at least 13
      // lines after the exposure.
      {"type 19 long", k19, false, 0, 0.0f, 13.73f + 3000 * 5.28f, 3001, 13, 3010},
      // 1e6 / (5.28 x 10) = 18939 lines for 10 frames per second.
      {"type 19 at 10 fps", k19, false, 1, 10.0f, 1000.0f, 188, 18752, 18939},
      // (20 - 14.26) x 250 + 0.5 = 1435.5; Height 3008 + 54 frame lines.
      {"type 24 4 ns", k24, true, 0, 0.0f, 20.0f, 1436, 11, 3062},
      // 10 steps are raised to 25.
      {"type 24 4 ns short", k24, true, 0, 0.0f, 14.3f, 26, 11, 3062},
  };
  for (const ExposureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(c.camera);
    cam.ProgramLinePeriod(5.28f);
    if (c.four_ns) cam.CountIn4nsSteps();
    SAL_CameraDefinition& d = cam.def();
    d.AcquisitionTimingMode.value = c.timing_mode;
    d.AcquisitionFrameRate.value = c.frame_rate;
    d.PreciseFOT.value = 0.0f;
    const float period = cam.LinePeriod();
    ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(kExposureCount), c.count);
    EXPECT_EQ(cam.Reg(kFrameRest), c.rest);
    EXPECT_EQ(d.LinesPerFrame.value, c.frame_lines);
    EXPECT_FLOAT_EQ(d.PreciseFOT.value, -10.0f * period);
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.exposure_us);
    EXPECT_EQ(cam.SensorWritesTo(kHold).front(), 1u);
    EXPECT_EQ(cam.Reg(kStrobes) & 2u, 2u);
    const std::vector<imx250_test::Event> events = cam.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), imx250_test::Camera(kStrobes, cam.Reg(kStrobes)));
  }
}

// In trigger-width mode the register exposure is the shortest one and the
// trigger sets the real length: any request is stored as hp + err + 0.5.
TEST(Imx250Exposure, TriggerWidthModeStoresTheShortestExposure) {
  for (const float requested : {1.0f, 1000.0f, 50000.0f}) {
    SCOPED_TRACE(requested);
    ExposureCamera cam(k19);
    cam.ProgramLinePeriod(5.28f);
    cam.def().ExposureMode.value = 2;
    ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), requested), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 5.28f + 13.73f + 0.5f);
    EXPECT_EQ(cam.Reg(kExposureCount), 2u);  // one line
  }
}

TEST(Imx250Exposure, OutOfRangeIsRefusedBeforeAnyWrite) {
  ExposureCamera cam(k19);
  const float stored = cam.def().ExposureTime.value;
  for (const float us : {0.5f, cam.def().ExposureTime.max * 2.0f}) {
    SCOPED_TRACE(us);
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), us), GC_ERR_INVALID_VALUE);
    });
    EXPECT_NE(log.find("SAL_IMX250_SetExposureTime ERROR: exp time ("), std::string::npos);
    EXPECT_TRUE(cam.Events().empty());
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, stored);
  }
}

// The frame values are stored before the count's range test: a count
// beyond what register 76 takes still leaves LinesPerFrame and PreciseFOT
// of the new timing, and writes no count.
TEST(Imx250Exposure, CountOutOfRangeKeepsTheNewFrameValues) {
  ExposureCamera cam(k19);
  cam.ProgramLinePeriod(5.28f);
  SAL_CameraDefinition& d = cam.def();
  d.ExposureTime.max = 3.0e10f;
  d.PreciseFOT.value = 0.0f;
  d.LinesPerFrame.value = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 2.5e10f), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_IMX250_SetExposureTime ERROR: exp_counts ("), std::string::npos);
  EXPECT_NE(log.find(" - out of range (1,4294967280)"), std::string::npos);
  EXPECT_FLOAT_EQ(d.PreciseFOT.value, -52.8f);
  EXPECT_GT(d.LinesPerFrame.value, 0u);
  EXPECT_TRUE(cam.CameraWritesTo(kExposureCount).empty());
}

// With sensor_init_disabled the exposure is only stored.
TEST(Imx250Exposure, WithSensorInitDisabledOnlyStored) {
  ExposureCamera cam(k19);
  cam.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 0.25f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().ExposureTime.value, 0.25f);
  EXPECT_TRUE(cam.Events().empty());
}

// ===========================================================================
// Ultra-short exposure

// Below the error the sensor's ultra-short mode shortens the exposure in
// steps of 0.05387 us: the mode's registers, then the two step pairs; the
// count is one line (25 steps of 4 ns).
TEST(Imx250UltraShort, ExposuresBelowTheErrorUseTheSensorSteps) {
  struct Case {
    const char* name;
    Model camera;
    bool four_ns;
    float exposure_us;
    uint8_t first;   // 0x03CA
    uint8_t second;  // 0x03D2
    uint32_t count;
  };
  const Case cases[] = {
      // (13.73 - 5) / 0.05387 + 0.5 = 162.56
      {"type 22 5 us", k22, false, 5.0f, 163, 162, 2},
      // (13.31 - 5) / 0.05387 + 0.5 = 154.76, with the 29/30 error
      {"type 29 5 us", k29, false, 5.0f, 155, 154, 2},
      // 0.69 steps: the fixed pair 2 and 1
      {"type 22 just below the error", k22, false, 13.72f, 2, 1, 2},
      {"type 24 in 4 ns steps", k24, true, 5.0f, 173, 172, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(c.camera);
    if (c.four_ns) cam.CountIn4nsSteps();
    ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorReg(kUltraOnMarker), 0xFF);
    EXPECT_EQ(cam.SensorWritesTo(kUltraFirstLow).back(), c.first);
    EXPECT_EQ(cam.SensorWritesTo(kUltraFirstHigh).back(), 0);
    EXPECT_EQ(cam.SensorWritesTo(kUltraSecondLow).back(), c.second);
    EXPECT_EQ(cam.SensorWritesTo(kUltraSecondHigh).back(), 0);
    EXPECT_EQ(cam.Reg(kExposureCount), c.count);
  }
}

// The step pairs stop at the sensor group's limits; on types 29 and 30 the
// two pairs have different limits.
TEST(Imx250UltraShort, StepsStopAtTheGroupLimits) {
  struct Case {
    Model camera;
    uint32_t first;
    uint32_t second;
  };
  const Case cases[] = {{k19, 253, 253}, {k24, 263, 263}, {k50, 263, 263}, {k30, 233, 232}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.sensor_type != 0 ? c.camera.sensor_type : c.camera.model);
    ExposureCamera cam(c.camera);
    ASSERT_EQ(SAL_IMX250_SetUltraShortExposureTime(cam.ctx(), 1, 30.0f, 1.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorReg(kUltraFirstLow) | cam.SensorReg(kUltraFirstHigh) << 8, c.first);
    EXPECT_EQ(cam.SensorReg(kUltraSecondLow) | cam.SensorReg(kUltraSecondHigh) << 8, c.second);
  }
}

// An exposure above the error switches the mode off again (its group-0
// registers, 0x03D2 back to 0); one that never used it writes none of them.
TEST(Imx250UltraShort, ANormalExposureSwitchesTheModeOff) {
  ExposureCamera cam(k22);
  ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.SensorWritesTo(kUltraOnMarker).empty());
  ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 5.0f), GC_ERR_SUCCESS);
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 1000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWritesTo(kUltraOnMarker), std::vector<uint8_t>{0});
  EXPECT_EQ(cam.SensorReg(kUltraSecondLow), 0);
  EXPECT_EQ(cam.SensorWritesTo(0x03C8), std::vector<uint8_t>{0xFE});
}

// ===========================================================================
// Read-back

// The exposure read back is the programmed one plus the half microsecond
// the sensor adds, once: exposures on whole lines (or whole microseconds in
// 4 ns steps) come back as the request + 0.5; ultra-short ones within a
// step of it.
TEST(Imx250ExposureReadBack, ReturnsTheSetExposurePlusHalfAMicrosecond) {
  struct Case {
    const char* name;
    Model camera;
    bool four_ns;
    float exposure_us;
    float tolerance;
  };
  const Case cases[] = {
      {"type 19 187 lines", k19, false, 13.73f + 187 * 5.28f, 1e-3f},
      {"type 19 one line", k19, false, 13.73f + 5.28f, 1e-4f},
      {"type 30 40 lines", k30, false, 14.26f + 40 * 5.28f, 1e-4f},
      {"type 24 100 us in 4 ns steps", k24, true, 14.26f + 100.0f, 1e-4f},
      {"type 22 ultra-short 5 us", k22, false, 5.0f, 0.027f},
      {"type 29 ultra-short 2 us", k29, false, 2.0f, 0.027f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(c.camera);
    cam.ProgramLinePeriod(5.28f);
    if (c.four_ns) cam.CountIn4nsSteps();
    ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    float read = 0.0f;
    ASSERT_EQ(SAL_IMX250_GetExposureTime(cam.ctx(), &read), GC_ERR_SUCCESS);
    EXPECT_NEAR(read, c.exposure_us + 0.5f, c.tolerance);
  }
}

// An exposure counter that holds 0 (never programmed) reads as no step in
// both countings, not as the 2^32 - 1 steps of a wrapped count.
TEST(Imx250ExposureReadBack, ACounterOfZeroReadsAsNoStep) {
  for (const bool four_ns : {false, true}) {
    SCOPED_TRACE(four_ns ? "4 ns steps" : "line periods");
    ExposureCamera cam(k19);
    cam.ProgramLinePeriod(5.28f);
    if (four_ns) cam.CountIn4nsSteps();
    cam.SetReg(kExposureCount, 0);
    float read = 0.0f;
    ASSERT_EQ(SAL_IMX250_GetExposureTime(cam.ctx(), &read), GC_ERR_SUCCESS);
    EXPECT_NEAR(read, 13.73f + 0.5f, 1e-4f);
  }
}

TEST(Imx250ExposureReadBack, WithSensorInitDisabledTheStoredValue) {
  ExposureCamera cam(k19);
  cam.ctx()->sensor_init_disabled = 1;
  cam.def().ExposureTime.value = 1234.5f;
  float read = 0.0f;
  ASSERT_EQ(SAL_IMX250_GetExposureTime(cam.ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(read, 1234.5f);
  EXPECT_EQ(SAL_IMX250_GetExposureTime(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// ===========================================================================
// Exposure mode

// Mode 1 (timed) sets register 64 bit 10, mode 2 (trigger width) clears it;
// register 23 bits 1-3 take the mode and the exposure is applied again.
TEST(Imx250ExposureMode, ControlBitModeFieldAndExposure) {
  struct Case {
    uint32_t mode;
    uint32_t timed_bit;
  };
  for (const Case& c : {Case{1, kControlTimed}, Case{2, 0}}) {
    SCOPED_TRACE(c.mode);
    ExposureCamera cam(k19);
    cam.SetReg(kExposureModeReg, 0xF1);
    ASSERT_EQ(SAL_IMX250_SetExposureMode(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(kControl) & kControlTimed, c.timed_bit);
    EXPECT_EQ(cam.Reg(kExposureModeReg), 0xF1u | c.mode << 1);
    EXPECT_EQ(cam.def().ExposureMode.value, c.mode);
    EXPECT_EQ(cam.CameraWritesTo(kExposureCount).size(), 1u);
  }
}

TEST(Imx250ExposureMode, RefusalsWriteNothing) {
  ExposureCamera cam(k19);
  Quiet quiet;
  EXPECT_EQ(SAL_IMX250_SetExposureMode(cam.ctx(), 3), GC_ERR_INVALID_PARAMETER);
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_IMX250_SetExposureMode(cam.ctx(), 2), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(cam.Events().empty());
  EXPECT_EQ(cam.def().ExposureMode.value, 1u);
}

// ===========================================================================
// Output channels

// The lane code into register 64 bits 3-6 and 0x021C bits 4-7, the sensor's
// channel value into 0x0205, all under standby.
TEST(Imx250Channels, LaneCodeAndSensorValueByTypeGroup) {
  struct Case {
    Model camera;
    uint32_t channels;
    uint8_t sensor_value;
    uint32_t lane_code;
  };
  const Case cases[] = {
      {k19, 8, 0x10, 1}, {k19, 16, 0x00, 9}, {k19, 4, 0x20, 3},
      {k50, 8, 0x10, 1}, {k30, 8, 0x00, 1}, {k29, 4, 0x20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.camera.model << "/" << c.camera.sensor_type << " "
                                      << c.channels);
    ExposureCamera cam(c.camera);
    cam.slots().IsSensorOutputChannelCount_Settable = &AnySettable;
    ASSERT_EQ(SAL_IMX250_SetSensorOutputChannelCount(cam.ctx(), c.channels), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, c.channels);
    EXPECT_EQ(cam.SensorWritesTo(kChannels), std::vector<uint8_t>{c.sensor_value});
    EXPECT_EQ(cam.SensorWritesTo(kOutput), std::vector<uint8_t>{uint8_t(c.lane_code << 4)});
    EXPECT_EQ(cam.Reg(kControl) & kControlLanes, c.lane_code << 3);
    const auto writes = cam.SensorWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (fakehw::SensorChip::WriteRecord{kStandby, 1}));
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// 16 channels under horizontal binning or decimation split the line: the
// sensor does it on type 19 (0x021B := 1), the FPGA on the others (register
// 78 := width / 16 and the next column); otherwise 0x021B := 0 and register
// 78 its default.
TEST(Imx250Channels, SixteenChannelsWithHorizontalBinningSplitTheLine) {
  struct Case {
    const char* name;
    Model camera;
    uint32_t channels;
    uint32_t binning_horizontal;
    uint32_t decimation_horizontal;
    std::vector<uint8_t> sensor_021b;
    std::vector<uint32_t> columns;
  };
  const Case cases[] = {
      {"type 19 decimated", k19, 16, 1, 2, {1}, {}},
      {"type 22 decimated", k22, 16, 1, 2, {}, {129u | 130u << 16}},
      {"type 24 binned", k24, 16, 2, 1, {}, {257u | 258u << 16}},
      {"type 24 binned at 8 channels", k24, 8, 2, 1, {0}, {0x00010001u}},
      {"type 22 full width", k22, 16, 1, 1, {0}, {0x00010001u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(c.camera);
    cam.slots().IsSensorOutputChannelCount_Settable = &AnySettable;
    cam.def().BinningHorizontal.value = c.binning_horizontal;
    cam.def().DecimationHorizontal.value = c.decimation_horizontal;
    ASSERT_EQ(SAL_IMX250_SetSensorOutputChannelCount(cam.ctx(), c.channels), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(k021B), c.sensor_021b);
    EXPECT_EQ(cam.CameraWritesTo(kColumns), c.columns);
  }
}

// An unsupported count (16 on types 29 and 30) is refused before standby:
// the sensor keeps running and the stored count stays; another sensor type
// is refused with -1009.
TEST(Imx250Channels, UnsupportedCountsAreRefusedBeforeStandby) {
  struct Case {
    const char* name;
    Model camera;
    uint32_t channels;
    int32_t code;
  };
  const Case cases[] = {
      {"16 on type 29", k29, 16, GC_ERR_INVALID_VALUE},
      {"16 on type 30", k30, 16, GC_ERR_INVALID_VALUE},
      {"2 on type 19", k19, 2, GC_ERR_INVALID_VALUE},
      {"another sensor type", {kType19, kOtherType}, 8, GC_ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Initialize refuses the other sensor type at its first step: that
    // camera is still in its power-up standby.
    ExposureCamera cam(c.camera);
    cam.slots().IsSensorOutputChannelCount_Settable = &AnySettable;
    const uint32_t stored = cam.def().SensorOutputChannelCount.value;
    const bool standby_before = cam.chip().InStandby();
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_IMX250_SetSensorOutputChannelCount(cam.ctx(), c.channels), c.code);
    });
    EXPECT_NE(log.find("SAL_IMX250_SetSensorOutputChannelCount"), std::string::npos);
    EXPECT_TRUE(cam.Events().empty());
    EXPECT_EQ(cam.chip().InStandby(), standby_before);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, stored);
  }
}

TEST(Imx250Channels, RefusedWhileAcquiring) {
  ExposureCamera cam(k19);
  cam.ctx()->acquisition_running = 1;
  Quiet quiet;
  EXPECT_EQ(SAL_IMX250_SetSensorOutputChannelCount(cam.ctx(), 8), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_IMX250_SetSensorBitDepth(cam.ctx(), 8), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(cam.Events().empty());
}

// ===========================================================================
// Data width

// Each width: register 64 bits 1-2, the data mask, the two receiver words,
// 0x020C and 0x0216, the width-dependent register table column, the black
// level, then HMAX and the exposure for the width, all under standby.
TEST(Imx250BitDepth, WidthWordsTableColumnBlackLevelAndLineLength) {
  struct Case {
    uint32_t bits;
    uint32_t control_code;
    uint32_t data_mask;
    uint8_t sensor_code;
    uint8_t table_0368;  // 19/22 table group 1: 9D/9D/D8
    uint8_t black_level;
    uint32_t hmax;  // type 19 at 16 channels
  };
  const Case cases[] = {
      {8, 2, 0xFF00, 2, 0x9D, 2, 217},
      {10, 0, 0xFFC0, 0, 0x9D, 8, 245},
      {12, 1, 0xFFF0, 1, 0xD8, 32, 396},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    ExposureCamera cam(k19);
    cam.slots().IsSensorBitDepth_Settable = &AnySettable;
    cam.slots().IsSensorOutputChannelCount_Settable = &AnySettable;
    {
      Quiet quiet;
      ASSERT_EQ(SAL_IMX250_SetSensorOutputChannelCount(cam.ctx(), 16), GC_ERR_SUCCESS);
    }
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX250_SetSensorBitDepth(cam.ctx(), c.bits), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, c.bits);
    EXPECT_EQ(cam.Reg(kControl) & kControlWidth, c.control_code << 1);
    EXPECT_EQ(cam.CameraWritesTo(kDataMask), std::vector<uint32_t>{c.data_mask});
    EXPECT_EQ(cam.SensorWritesTo(kWidthA), std::vector<uint8_t>{c.sensor_code});
    EXPECT_EQ(cam.SensorWritesTo(kWidthB), std::vector<uint8_t>{c.sensor_code});
    EXPECT_EQ(cam.SensorWritesTo(0x0368), std::vector<uint8_t>{c.table_0368});
    EXPECT_EQ(cam.SensorWritesTo(kBlackLevelLow), std::vector<uint8_t>{c.black_level});
    EXPECT_EQ(cam.CameraWritesTo(kHmaxReg), std::vector<uint32_t>{c.hmax});
    EXPECT_EQ(cam.SensorWritesTo(kStandby), (std::vector<uint8_t>{1, 0}));
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// A width the handler cannot apply, even when the model's list lets it
// through, is refused before standby and before it is stored: the sensor
// keeps running and a later Initialize replays the old width.
TEST(Imx250BitDepth, AnUnsupportedWidthIsRefusedBeforeStandbyAndStore) {
  ExposureCamera cam(k19);
  cam.slots().IsSensorBitDepth_Settable = &AnySettable;
  const uint32_t stored = cam.def().SensorBitDepth.value;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX250_SetSensorBitDepth(cam.ctx(), 14), GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_IMX250_SetSensorBitDepth ERROR: unsupported sensor bit depth: 14\n"),
            std::string::npos);
  EXPECT_EQ(cam.def().SensorBitDepth.value, stored);
  EXPECT_FALSE(cam.chip().InStandby());
  EXPECT_TRUE(cam.Events().empty());
  Quiet quiet;
  EXPECT_EQ(SAL_IMX250_Initialize(cam.ctx()), GC_ERR_SUCCESS);
}

// A readout setter with one of its writes failing once answers the failure,
// keeps the value stored before and takes the sensor out of standby; the
// same call again reaches the sensor and leaves the registers and the
// stored value as on a twin camera where nothing failed.
TEST(Imx250Readout, RetryAfterAFailedStepProgramsTheSensorAndStoresTheValue) {
  struct Case {
    const char* what;
    bool depth;       // the bit depth (12), else the channel count (4)
    bool sensor;      // a sensor register fails, else a camera register
    uint32_t address;
  };
  const Case cases[] = {
      {"depth: register 64", true, false, kControl},
      {"depth: data mask", true, false, kDataMask},
      {"depth: 0x020C", true, true, kWidthA},
      {"depth: table", true, true, 0x0368},
      {"depth: HMAX", true, false, kHmaxReg},
      {"depth: exposure", true, false, kExposureCount},
      {"channels: 0x0205", false, true, kChannels},
      {"channels: 0x021C", false, true, kOutput},
      {"channels: HMAX", false, true, kHmaxLow},
      {"channels: columns", false, false, kColumns},
  };
  const auto call = [](ExposureCamera& cam, bool depth) {
    return depth ? SAL_IMX250_SetSensorBitDepth(cam.ctx(), 12)
                 : SAL_IMX250_SetSensorOutputChannelCount(cam.ctx(), 4);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quiet quiet;
    ExposureCamera twin(k19);
    twin.slots().IsSensorBitDepth_Settable = &AnySettable;
    twin.slots().IsSensorOutputChannelCount_Settable = &AnySettable;
    ASSERT_EQ(SAL_IMX250_SetSensorBitDepth(twin.ctx(), 10), GC_ERR_SUCCESS);
    ASSERT_EQ(call(twin, c.depth), GC_ERR_SUCCESS);

    ExposureCamera cam(k19);
    cam.slots().IsSensorBitDepth_Settable = &AnySettable;
    cam.slots().IsSensorOutputChannelCount_Settable = &AnySettable;
    ASSERT_EQ(SAL_IMX250_SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
    const uint32_t bits = cam.def().SensorBitDepth.value;
    const uint32_t channels = cam.def().SensorOutputChannelCount.value;
    if (c.sensor) {
      cam.chip().FailNextWrite(c.address);
    } else {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(call(cam, c.depth), GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.def().SensorBitDepth.value, bits);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, channels);

    ASSERT_EQ(call(cam, c.depth), GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.def().SensorBitDepth.value, twin.def().SensorBitDepth.value);
    EXPECT_EQ(cam.def().SensorOutputChannelCount.value, twin.def().SensorOutputChannelCount.value);
    for (uint32_t reg : {kControl, kDataMask, kHmaxReg, kExposureCount, kFrameRest, kColumns}) {
      EXPECT_EQ(cam.Reg(reg), twin.Reg(reg)) << "camera register " << reg;
    }
    for (uint32_t address : {kChannels, kWidthA, kWidthB, kHmaxLow, kHmaxHigh, kOutput, 0x0368u}) {
      EXPECT_EQ(cam.SensorReg(address), twin.SensorReg(address)) << "sensor " << address;
    }
  }
}

// ===========================================================================
// Binning and decimation

// The readout register 0x020D starts from the sensor's value and each
// factor 2 sets its field keeping the other; VMAX, the window maxima, the
// window and the regions follow.
TEST(Imx250SensorMode, ReadoutFieldsFrameLinesAndWindow) {
  struct Case {
    const char* name;
    Model camera;
    uint32_t binning_vertical;
    uint32_t binning_horizontal;
    uint32_t decimation_vertical;
    uint32_t decimation_horizontal;
    std::vector<uint8_t> readout;  // the writes of 0x020D
    uint32_t vmax;
    uint32_t width_max;
    uint32_t height_max;
  };
  const Case cases[] = {
      {"type 24 full", k24, 1, 1, 1, 1, {0x00}, 3062, 4112, 3008},
      {"type 24 horizontal binning", k24, 1, 2, 1, 1, {0x00, 0x20}, 3062, 2056, 3008},
      {"type 24 binning 2x2", k24, 2, 2, 1, 1, {0x00, 0x20, 0x22}, 1558, 2056, 1504},
      {"type 19 vertical binning and horizontal decimation", k19, 2, 1, 1, 2,
       {0x00, 0x02, 0x12}, 1066, 1232, 1028},
      {"type 22 vertical decimation", k22, 1, 1, 2, 1, {0x00, 0x01}, 810, 2064, 772},
      {"type 29 starts from its own readout mode", k29, 1, 1, 1, 1, {0x28}, 586, 728, 544},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposureCamera cam(c.camera);
    SAL_CameraDefinition& d = cam.def();
    d.BinningVertical.value = c.binning_vertical;
    d.BinningHorizontal.value = c.binning_horizontal;
    d.DecimationVertical.value = c.decimation_vertical;
    d.DecimationHorizontal.value = c.decimation_horizontal;
    cam.ctx()->regions[3] = SAL_RegionRow{100, 200, 1};
    d.RegionSelector.value = 3;
    {
      Quiet quiet;
      ASSERT_EQ(SAL_IMX250_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    }
    const std::vector<uint8_t> readout = cam.SensorWritesTo(kReadoutMode);
    ASSERT_GE(readout.size(), c.readout.size());
    EXPECT_EQ(std::vector<uint8_t>(readout.begin(), readout.begin() + c.readout.size()),
              c.readout);
    EXPECT_EQ(cam.SensorWritesTo(kVmax0).front(), c.vmax & 0xFF);
    EXPECT_EQ(cam.SensorWritesTo(kVmax0 + 1).front(), (c.vmax >> 8) & 0xFF);
    EXPECT_EQ(cam.SensorWritesTo(kVmax0 + 2).front(), c.vmax >> 16);
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(d.HeightMax.max, c.height_max);
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(d.RegionSelector.value, 0u);
    const bool vertical = c.binning_vertical == 2 || c.decimation_vertical == 2;
    EXPECT_EQ(cam.ctx()->regions[0].height,
              vertical ? d.SensorHeight.value / 2 : d.SensorHeight.value);
    EXPECT_EQ(cam.ctx()->regions[3].mode, 0);
    EXPECT_EQ(cam.ctx()->regions[3].offset_y, 0u);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

TEST(Imx250SensorMode, AFactorOtherThanOneOrTwoIsRefused) {
  const char* const messages[] = {
      "SAL_IMX250_UpdateSensorMode Error: Invalid horizontal binning\n",
      "SAL_IMX250_UpdateSensorMode Error: Invalid vertical binning\n",
      "SAL_IMX250_UpdateSensorMode Error: Invalid horizontal decimation\n",
      "SAL_IMX250_UpdateSensorMode Error: Invalid vertical decimation\n",
  };
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    ExposureCamera cam(k24);
    SAL_CameraDefinition& d = cam.def();
    uint32_t* factors[] = {&d.BinningHorizontal.value, &d.BinningVertical.value,
                           &d.DecimationHorizontal.value, &d.DecimationVertical.value};
    *factors[which] = 3;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_IMX250_UpdateSensorMode(cam.ctx()), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find(messages[which]), std::string::npos);
    EXPECT_TRUE(cam.SensorWritesTo(kVmax0).empty());
  }
}

}  // namespace
}  // namespace test_imx250_exposure_test
