// IMX25x family: readout modes (output channels, data width, binning and
// decimation), the line length HMAX and the line period, and the exposure
// with its sensor-specific error and the ultra-short mode below it.
//
// The order of dependence: channels and data width decide the shortest
// HMAX (and the SensorLinePeriod minimum); HMAX gives the line period; the
// line period gives the exposure counts and the frame lines. Each setter
// re-applies the levels below it, so the hardware always matches the stored
// ExposureTime and SensorLinePeriod values.
//
// Exposure counting follows camera register 64 bit 11: set, register 76
// holds the exposure in line periods + 1; clear (fast trigger), in 4 ns
// steps + 1. Register 77 holds the frame lines left after the exposure, and
// register 65 bit 1 is strobed after every exposure change.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "Layers/SAL/B/SAL_IMX250_Internal.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx250_ultra_short.gen.h"
#include "platform/kv_log.h"

namespace {

using sal_imx250::CameraModify;
using sal_imx250::CameraRead;
using sal_imx250::CameraWrite;
using sal_imx250::Expect;
using sal_imx250::IsFamily;
using sal_imx250::IsType19Or22;
using sal_imx250::IsType24Or25;
using sal_imx250::IsType29Or30;
using sal_imx250::kFile;
using sal_imx250::kHmaxClockUs;
using sal_imx250::SensorRead;
using sal_imx250::SensorType;
using sal_imx250::SensorWrite;
using sal_imx250::SpecificValue;
using sal_imx250::Standby;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineHPeriodCtx = 1432;
constexpr int kLineHPeriodOut = 1433;
constexpr int kLineHPeriodControl = 1436;
constexpr int kLineHPeriodSensor = 1441;
constexpr int kLineGetPeriodCtx = 1458;
constexpr int kLineGetPeriodOut = 1459;
constexpr int kLineGetPeriodRead = 1461;
constexpr int kLineHmaxCtx = 1470;
constexpr int kLineHmaxDepth = 1473;
constexpr int kLineHmaxChannels = 1475;
constexpr int kLineHmaxSensor = 1517;
constexpr int kLineHmaxHold = 1519;
constexpr int kLineHmaxCamera = 1520;
constexpr int kLineSetPeriodCtx = 1528;
constexpr int kLineSetPeriodHmax = 1538;
constexpr int kLineSetPeriodMin = 1540;
constexpr int kLineSetPeriodMax = 1542;
constexpr int kLineSetPeriodExposure = 1556;
constexpr int kLineErrorCtx = 1566;
constexpr int kLineErrorOut = 1567;
constexpr int kLineMinCtx = 1625;
constexpr int kLineMinOut = 1626;
constexpr int kLineMinError = 1628;
constexpr int kLineMaxCtx = 1640;
constexpr int kLineMaxOut = 1641;
constexpr int kLineMaxControl = 1643;
constexpr int kLineMaxError = 1648;
constexpr int kLineUltraCtx = 1660;
constexpr int kLineUltraProgram = 1673;
constexpr int kLineUltraSteps = 1684;
constexpr int kLineExposureCtx = 1700;
constexpr int kLineExposureMax = 1706;
constexpr int kLineExposureSettable = 1714;
constexpr int kLineExposureHold = 1716;
constexpr int kLineExposureControl = 1718;
constexpr int kLineExposureError = 1720;
constexpr int kLineExposurePeriod = 1722;
constexpr int kLineExposureUltraRead = 1724;
constexpr int kLineExposureUltra = 1733;
constexpr int kLineExposureLines = 1740;
constexpr int kLineExposureRest = 1782;
constexpr int kLineExposureCount = 1784;
constexpr int kLineExposureStrobe = 1786;
constexpr int kLineGetExposureCtx = 1795;
constexpr int kLineGetExposureOut = 1796;
constexpr int kLineGetExposurePeriod = 1801;
constexpr int kLineGetExposureError = 1803;
constexpr int kLineGetExposureCount = 1805;
constexpr int kLineGetExposureControl = 1807;
constexpr int kLineGetExposureUltraRead = 1815;
constexpr int kLineGetExposureUltraError = 1818;
constexpr int kLineModeCtx = 1830;
constexpr int kLineModeControl = 1840;
constexpr int kLineModeRegister = 1842;
constexpr int kLineModeExposure = 1845;
constexpr int kLineChannelsCtx = 1852;
constexpr int kLineChannelsSettable = 1855;
constexpr int kLineChannelsStandbyOn = 1876;
constexpr int kLineChannelsSensor = 1879;
constexpr int kLineChannelsHmax = 1882;
constexpr int kLineChannelsExposure = 1883;
constexpr int kLineChannelsControl = 1885;
constexpr int kLineChannelsWidth = 1888;
constexpr int kLineChannelsColumns = 1892;
constexpr int kLineChannelsStandbyOff = 1898;
constexpr int kLineDepthCtx = 1905;
constexpr int kLineDepthSettable = 1909;
constexpr int kLineDepthStandbyOn = 1921;
constexpr int kLineDepthControl = 1924;
constexpr int kLineDepthCamera = 1926;
constexpr int kLineDepthSensor = 1930;
constexpr int kLineDepthTable = 1933;
constexpr int kLineDepthBlackLevel = 1935;
constexpr int kLineDepthHmax = 1937;
constexpr int kLineDepthExposure = 1938;
constexpr int kLineDepthStandbyOff = 1939;
constexpr int kLineSensorModeCtx = 1946;
constexpr int kLineSensorModeValue = 1950;
constexpr int kLineSensorModeReadout = 1952;
constexpr int kLineSensorModeVmax = 1991;
constexpr int kLineSensorModeRanges = 2012;
constexpr int kLineSensorModeWindow = 2014;
constexpr int kLineSensorModeChannels = 2016;
constexpr int kLineSensorModeHmax = 2018;
constexpr int kLineSensorModeExposure = 2019;

// ---- line length ----

struct HmaxRow {
  uint32_t sensor_type;
  uint32_t horizontal_mode;  // 2: horizontal binning or decimation 2
  uint32_t bits;
  // The three HMAX columns hold the candidate line length for 16, 8 and 4 output channels. HmaxOf
  // picks one of them, so a row serves every channel count of its type, mode and data width.
  uint32_t hmax16;
  uint32_t hmax8;
  uint32_t hmax4;
};

// The rows come from the .def file through the macro below. UpdateSensorHmaxRegister asks for the
// last match, so where two rows share type, mode and bits, their order in that file decides which
// one counts.
constexpr HmaxRow kHmaxTable[] = {
#define IMX250_HMAX_ROW(type, mode, bits, h16, h8, h4) {type, mode, bits, h16, h8, h4},
#include "Layers/SAL/B/sal_imx250_hmax.def"
#undef IMX250_HMAX_ROW
};
// A row added to or lost from the .def file stops the build here. Without this check a lost row
// would show only at run time, as a candidate of 0 that is not logged.
static_assert(std::size(kHmaxTable) == 35, "sal_imx250_hmax.def must hold the 35 rows");

// The HMAX column of an output channel count.
enum class HmaxColumn { k16, k8, k4 };

[[nodiscard]] uint32_t HmaxOf(const HmaxRow& row, HmaxColumn column) {
  switch (column) {
    case HmaxColumn::k16:
      return row.hmax16;
    case HmaxColumn::k8:
      return row.hmax8;
    case HmaxColumn::k4:
      return row.hmax4;
  }
  // Reached only with a value outside the enumerators. It returns the same 0 that stands for "no
  // candidate" in UpdateSensorHmaxRegister.
  return 0;
}

// A table without a matching row leaves the candidate at 0, silently.
constexpr SAL_KitNoMatch kHmaxNoRow = {GC_ERR_NOT_AVAILABLE, 0, nullptr, KV_DL_DISABLED};

// The 16 bits of HMAX.
constexpr uint32_t kHmaxMask = 0xFFFFu;

// ---- exposure error models (us) ----

// By sensor group: 19 and 22; 24, 25 and 50; 29 and 30.
struct ErrorModel {
  // Offset between the requested time and the counted time. It is subtracted before the exposure
  // is turned into counts and added again on read-back. An exposure at or below it cannot be
  // counted and goes to the ultra-short program.
  float normal;
  // Starting point of the ultra-short range: the exposure is this value less the programmed steps.
  // It differs from the normal error only for types 29 and 30.
  float ultra_short;
  // Used for the lower exposure limit alone; no register count is derived from it.
  float smallest;
};
constexpr ErrorModel kErrors19And22 = {13.73f, 13.73f, 0.10f};
constexpr ErrorModel kErrors24And25And50 = {14.26f, 14.26f, 0.09f};
// With 0.81 + 0.5 = 1.31 us this is the one group whose minimum lies above the 1 us floor. The
// other two reach 0.60 and 0.59 us and are raised to 1 us.
constexpr ErrorModel kErrors29And30 = {14.26f, 13.31f, 0.81f};

// Returns a pointer to a constant table entry, or null for a type outside the three groups.
// ErrorOf turns the null into GC_ERR_INVALID_PARAMETER.
const ErrorModel* ErrorModelOf(uint32_t sensor_type) {
  if (IsType19Or22(sensor_type)) return &kErrors19And22;
  if (IsType24Or25(sensor_type) || sensor_type == SAL_IMX250_TYPE_50) return &kErrors24And25And50;
  if (IsType29Or30(sensor_type)) return &kErrors29And30;
  return nullptr;
}

// ---- ultra-short exposure ----

// The ultra-short step of the sensor (us) and the same step in ns for the
// read-back.
constexpr double kUltraShortStepUs = 0.05387;
// Must stay equal to 1000 times kUltraShortStepUs. The setter divides by the one and the getter
// multiplies by the other, so a change to one alone would make the read-back drift from the
// programmed exposure.
constexpr double kUltraShortStepNs = 53.87;

// The column of the ultra-short program and the limits of the two step
// register pairs (0x03CA/0x03CB, 0x03D2/0x03D3), by sensor group.
struct UltraShortGroup {
  // Selects the sensor group's values when SAL_IMX250_UltraShort is run, for switching on as well
  // as for switching off.
  uint32_t column;
  // Caps the first pair, which is the step count plus one. The shortest exposure SetExposureTime
  // accepts, 1 us, gives 236, 246 and 229 steps for the three groups, so from there the caps are
  // not reached.
  uint32_t limit_first;
  // Caps the second pair, the plain step count that GetExposureTime reads back.
  uint32_t limit_second;
};
constexpr UltraShortGroup kUltraShort19And22 = {0, 253, 253};
constexpr UltraShortGroup kUltraShort24And25And50 = {1, 263, 263};
constexpr UltraShortGroup kUltraShort29And30 = {2, 233, 232};

// The step pairs when the computed steps are below one.
constexpr uint32_t kUltraShortFirstBelowOne = 2;
// 2 and 1 are what a count of one step gives. The second value must not be 0, because a count
// register of 0 is how the setter and the getter recognise that the ultra-short program is off.
constexpr uint32_t kUltraShortSecondBelowOne = 1;

// These two values choose the group of the ultra-short program. After the off group the setter
// returns at once; after the on group it goes on to write the step pairs.
constexpr uint32_t kUltraShortOff = 0;
constexpr uint32_t kUltraShortOn = 1;

// ---- exposure ----

// The shortest exposure accepted at all and the smallest minimum (us).
constexpr float kExposureFloorUs = 1.0f;
// The longest exposure in 4 ns steps, less the error (about 2^32 steps).
constexpr float kExposure4nsMaxUs = 17179868.0f;
// The half microsecond the sensor adds to every exposure.
constexpr float kHalfUs = 0.5f;
// 4 ns steps per microsecond.
constexpr float kStepsPerUs = 250.0f;
// Integer twin of kStepsPerUs for the read-back, where the division drops the fraction: 8935 steps
// give 35 us.
constexpr uint32_t kStepsPerUsWhole = 250;

// Line mode: frame lines above the exposure and above the image height.
constexpr uint32_t kLinesAboveExposure = 10;
// The difference between this margin and kLinesAboveHeight equals kLinesAboveExposure, so the two
// frame formulas meet without a jump. With height 1000, 1028 counts give 1038 lines through the
// height and 1029 counts give 1039 through the exposure.
constexpr uint32_t kLinesExposureInFrame = 28;
constexpr uint32_t kLinesAboveHeight = 38;
// Lower bound of register 77 in line mode. It takes effect when the exposure sets the frame
// length, since that leaves just 10 lines after the exposure.
constexpr uint32_t kLinesAfterMin = 13;
constexpr uint32_t kLineCountsLimit = 0xFFFFFFF0u;
// 4 ns mode: frame lines above the image height, the fixed lines after the
// exposure and the shortest count.
constexpr uint32_t kLinesAboveHeight4ns = 54;
// In 4 ns mode the exposure is not counted in lines, so the rest cannot be derived from it and a
// fixed number is written.
constexpr uint32_t kLinesAfter4ns = 11;
// 25 steps are 0.1 us. Ultra-short exposures use this count too, because their real length comes
// from the sensor's step registers.
constexpr uint32_t kSteps4nsMin = 25;
constexpr uint32_t kSteps4nsRaisedAtOrBelow = 24;
constexpr uint32_t kSteps4nsLimit = 0xFFFFFFF0u;
constexpr uint32_t kSteps4nsLimitQuoted = 0xFFFFFFF1u;
// PreciseFOT in line periods.
constexpr float kFotLines = -10.0f;

// These values are stored in ExposureMode and also written to the mode register, so they are
// hardware codes as well as software choices.
constexpr uint32_t kExposureModeTimed = 1;
constexpr uint32_t kExposureModeTriggerWidth = 2;
// Bits 1 to 3. The mode is shifted left by one to fit: timed becomes 0x2 and trigger width becomes
// 0x4.
constexpr uint32_t kExposureModeRegisterMask = 0x7u << 1;

// ---- readout modes ----

// Output channels: the lane code of register 64 and the value of sensor
// 0x0205, by sensor group. A code of 0 marks a count the group refuses.
struct ChannelRow {
  uint32_t channels;
  // Written twice per change and must match on both sides: to the sensor's output register,
  // shifted by kOutputLaneShift, and to the lane field of camera register 64.
  uint32_t lane_code;
  uint32_t sensor_value;           // types 19, 22, 24, 25, 50
  uint32_t sensor_value_29_30;     // types 29, 30
  // The flag ChannelRowOf tests to refuse a count for types 29 and 30. The sensor value cannot
  // serve for this, because 0x00 is the regular value for 8 channels there.
  bool on_29_30;
};
constexpr ChannelRow kChannelRows[] = {
    {8, 1, 0x10, 0x00, true},
    {16, 9, 0x00, 0x00, false},
    {4, 3, 0x20, 0x20, true},
};
constexpr uint32_t kChannels16 = 16;
// Lane code 9, for 16 channels, becomes 0x90 in the sensor register.
constexpr uint32_t kOutputLaneShift = 4;  // 0x021C := lane code << 4
constexpr uint32_t kColumnsShift = 4;     // register 78: sensor width >> 4

// Null means either a count without a row or a row the type does not support; the caller reports
// both as an unsupported channel count. Types outside the family are not detected here, so the
// caller must check the type first.
const ChannelRow* ChannelRowOf(uint32_t sensor_type, uint32_t channels) {
  for (const ChannelRow& row : kChannelRows) {
    if (row.channels != channels) continue;
    if (IsType29Or30(sensor_type) && !row.on_29_30) return nullptr;
    return &row;
  }
  return nullptr;
}

// Data widths: register 64 bits 1-2, register 67, sensor 0x020C and 0x0216,
// the register-table column and the black level.
struct DepthRow {
  uint32_t bits;
  // Goes into the width field of camera register 64. In every row it equals sensor_code, so that
  // camera and sensor agree on the width.
  uint32_t control_code;
  // Keeps the upper bits of a 16-bit word, as many as the data width: 0xFF00 the top 8, 0xFFC0 the
  // top 10, 0xFFF0 the top 12.
  uint32_t data_mask;
  uint32_t sensor_code;
  uint32_t column;
  // Grows by four for every two more bits, so the black level stays the same fraction of full
  // scale: 2 of 256, 8 of 1024 and 32 of 4096 are all 1/128.
  uint32_t black_level;
};
constexpr DepthRow kDepthRows[] = {
    {8, 2, 0xFF00, 2, SAL_IMX250_COLUMN_8BIT, 2},
    {10, 0, 0xFFC0, 0, SAL_IMX250_COLUMN_10BIT, 8},
    {12, 1, 0xFFF0, 1, SAL_IMX250_COLUMN_12BIT, 32},
};

// Null for a width other than 8, 10 or 12, which lets the setter refuse it before it has changed
// anything.
const DepthRow* DepthRowOf(uint32_t bits) {
  for (const DepthRow& row : kDepthRows) {
    if (row.bits == bits) return &row;
  }
  return nullptr;
}

// Sensor 0x020D: bits 0-3 the vertical mode, bits 4-5 the horizontal one.
constexpr uint32_t kReadoutKeepVertical = 0x0F;
// Each mask keeps the field of the other direction while one direction is rewritten: the
// horizontal factors use kReadoutKeepVertical, the vertical ones this mask. Bits 6 and 7 are in
// neither mask, so a modification clears them.
constexpr uint32_t kReadoutKeepHorizontal = 0x30;
constexpr uint32_t kReadoutBinningHorizontal = 0x20;
constexpr uint32_t kReadoutBinningVertical = 0x02;
constexpr uint32_t kReadoutDecimationHorizontal = 0x10;
constexpr uint32_t kReadoutDecimationVertical = 0x01;
// VMAX is written as three consecutive byte registers, starting at SAL_IMX250_SREG_VMAX_0.
constexpr uint32_t kVmaxBytes = 3;
// The IMX common region table: eight regions, region 0 always active.
constexpr uint32_t kRegions = 8;

// ---- helpers ----

// An unsigned count from a non-negative real, toward zero; negative (or
// not a number) gives 0, too large the largest count.
[[nodiscard]] uint32_t TruncateCount(double value) {
  // Written as a negated comparison so that a NaN, which fails every comparison, ends here as well
  // instead of reaching the cast.
  if (!(value > 0.0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined in C++, so the bound has to be
  // tested before the cast.
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// The test is made on the difference so that it cannot wrap itself: 0xFFFFFFF8 + 10 gives
// 0xFFFFFFFF instead of 2. Frame lengths built from large exposure counts depend on this.
[[nodiscard]] uint32_t SaturatingAdd(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// The error model of the camera's sensor, or the lookup's failure with its
// message.
[[nodiscard]] int32_t ErrorOf(SAL_Context* ctx, float* error, const char* function, float ErrorModel::*which,
                const char* invalid_type_message) {
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, error,
                                  {function, kLineErrorCtx, kLineErrorOut, "exp_time_error"});
  if (r != GC_ERR_SUCCESS) return r;
  // The member pointer picks which of the three errors is returned, so the three public getters
  // share one type lookup. The output is written only on success.
  const ErrorModel* model = ErrorModelOf(SensorType(ctx));
  if (model == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s", invalid_type_message);
    return GC_ERR_INVALID_PARAMETER;
  }
  *error = model->*which;
  return GC_ERR_SUCCESS;
}

// The stored exposure applied again.
[[nodiscard]] int32_t ReapplyExposure(SAL_Context* ctx, const char* function, int line) {
  // The full setter runs again, range checks included, so this fails when the stored exposure no
  // longer fits the present limits.
  return Expect(SAL_IMX250_SetExposureTime(ctx, ctx->definition.ExposureTime.value), function,
                line);
}

// The line timing for a new readout, then the stored exposure on it.
[[nodiscard]] int32_t Retime(SAL_Context* ctx, const char* function, int line_hmax, int line_exposure) {
  // HMAX must be written first. SetExposureTime reads the line period back from the registers, and
  // in the opposite order it would count the exposure in the old line length.
  const int32_t r = Expect(SAL_IMX250_UpdateSensorHmaxRegister(ctx), function, line_hmax);
  if (r != GC_ERR_SUCCESS) return r;
  return ReapplyExposure(ctx, function, line_exposure);
}

// The end of a readout change made under standby: on success the sensor
// leaves standby; when a step failed, the stored value the change replaced
// is put back and the sensor still leaves standby, and the failing step's
// code is returned.
[[nodiscard]] int32_t EndStandbyChange(SAL_Context* ctx, int32_t result, uint32_t* stored, uint32_t old_value,
                         const char* function, int line) {
  // When the change itself worked, the outcome of leaving standby becomes the result of the whole
  // call.
  if (result == GC_ERR_SUCCESS) return Standby(ctx, 0, function, line);
  *stored = old_value;
  (void)Standby(ctx, 0, function, line);
  return result;
}

// The line-period setter's warning for a stored exposure moved to a bound.
void WarnExposureLimited(bool above, float exposure_us, float bound_us) {
  if (above) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX250_SetSensorLinePeriod Warning: Exposure Time:%.3fus was limited by "
           "max:%.3fus\n",
           static_cast<double>(exposure_us), static_cast<double>(bound_us));
  } else {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX250_SetSensorLinePeriod Warning: Exposure Time:%.3fus was limited by "
           "min:%.3fus\n",
           static_cast<double>(exposure_us), static_cast<double>(bound_us));
  }
}

// A sensor register read and written back as (old AND keep) OR bits.
[[nodiscard]] int32_t SensorModify(SAL_Context* ctx, uint32_t address, uint32_t keep, uint32_t bits,
                     const char* function, int line) {
  // Bits are not checked against the keep mask, so the caller must pass values that do not
  // overlap. With old 0x12, keep 0x0F and bits 0x20 the register becomes 0x22.
  uint32_t old = 0;
  const int32_t r = SensorRead(ctx, address, &old, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SensorWrite(ctx, address, (old & keep) | bits, function, line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_IMX250_GetHPeriod(SAL_Context* ctx, float* h_period_us) {
  static const char* const kFunc = "SAL_IMX250_GetHPeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_GetHPeriod\n");
  // The kit guard covers the context and the output pointer, so the code after it may use both.
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, h_period_us,
                                  {kFunc, kLineHPeriodCtx, kLineHPeriodOut, "h_period_us"});
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t control = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFunc, kLineHPeriodControl);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t hmax = 0;
  // This bit tells which side holds the valid HMAX. UpdateSensorHmaxRegister writes the same count
  // to both, but during the start-up described below the sensor's copy is the one to read.
  if ((control & SAL_IMX250_CONTROL_NORMAL) != 0) {
    r = CameraRead(ctx, SAL_IMX250_REG_HMAX, &hmax, kFunc, kLineHPeriodControl);
  } else {
    // Exposure-burst start-up: the sensor's own registers hold HMAX.
    r = Expect(SAL_Kit_ReadWide(ctx, SAL_IMX250_SREG_HMAX_LOW, 2, &hmax), kFunc,
               kLineHPeriodSensor);
  }
  if (r != GC_ERR_SUCCESS) return r;
  const float period = static_cast<float>(hmax) * kHmaxClockUs;
  // An HMAX of 0 is reported as an error because SetExposureTime divides by this period in line
  // mode. The output is left untouched.
  if (period == 0.0f) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_GetHPeriod ERROR: invalid value: %d\n",
           static_cast<int>(period));
    return GC_ERR_INVALID_VALUE;
  }
  *h_period_us = period;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX250_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  static const char* const kFunc = "SAL_IMX250_GetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_GetSensorLinePeriod\n");
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, period_us,
                                        {kFunc, kLineGetPeriodCtx, kLineGetPeriodOut, "period_us"});
  if (r != GC_ERR_SUCCESS) return r;
  // Reports the line length the registers hold, in whole HMAX counts, which need not equal the
  // stored SensorLinePeriod value exactly.
  return Expect(SAL_IMX250_GetHPeriod(ctx, period_us), kFunc, kLineGetPeriodRead);
}

int32_t SAL_IMX250_UpdateSensorHmaxRegister(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX250_UpdateSensorHmaxRegister";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_UpdateSensorHmaxRegister\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHmaxCtx);
  SAL_Handlers& h = ctx->handlers;
  uint32_t bits = 0;
  // Data width and channel count are asked through the handler table, so a camera variant that
  // replaces those getters also changes the HMAX row chosen here.
  int32_t r = Expect(SAL_Kit_CallSlot(h.GetSensorBitDepth, ctx, &bits), kFunc, kLineHmaxDepth);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t channels = 0;
  r = Expect(SAL_Kit_CallSlot(h.GetSensorOutputChannelCount, ctx, &channels), kFunc,
             kLineHmaxChannels);
  if (r != GC_ERR_SUCCESS) return r;
  HmaxColumn column = HmaxColumn::k16;
  if (channels == 16) {
    column = HmaxColumn::k16;
  } else if (channels == 8) {
    column = HmaxColumn::k8;
  } else if (channels == 4) {
    column = HmaxColumn::k4;
  } else {
    // An unsupported count ends the call before the first register write, so sensor and camera
    // keep matching line lengths.
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX250_UpdateSensorHmaxRegister ERROR: unsupported number of channels: %d\n",
           static_cast<int>(channels));
    return GC_ERR_INVALID_VALUE;
  }

  const SAL_CameraDefinition& d = ctx->definition;
  // Only the horizontal factors select the second set of rows; vertical binning or decimation
  // leaves the candidate unchanged.
  const uint32_t mode =
      (d.DecimationHorizontal.value == 2 || d.BinningHorizontal.value == 2) ? 2 : 1;
  const uint32_t type = SensorType(ctx);
  uint32_t row = 0;
  uint32_t candidate = 0;
  // Data width, sensor type and horizontal mode must all match. Without a match the candidate
  // stays 0 and the code continues, so the line length then has no lower bound from the table.
  if (SAL_Kit_FindRow(
          kHmaxTable, static_cast<uint32_t>(std::size(kHmaxTable)), SAL_KIT_LAST_MATCH,
          [&](const HmaxRow& x) {
            return x.sensor_type == type && x.horizontal_mode == mode && x.bits == bits;
          },
          kHmaxNoRow, &row) == GC_ERR_SUCCESS) {
    candidate = HmaxOf(kHmaxTable[row], column);
  }

  // The table gives the candidate, and the kit turns it into the count to program. This is the one
  // step in the function where the stored SensorLinePeriod can enter, through the context;
  // SetSensorLinePeriod relies on that.
  const uint32_t hmax = SAL_Kit_LinePeriodCount(ctx, candidate, kHmaxClockUs);

  // The sensor takes HMAX as two bytes, low byte first: a count of 0x0226 is written as 0x26 and
  // then 0x02.
  r = Expect(SAL_Kit_WriteSensorRegister(ctx, SAL_IMX250_SREG_HMAX_LOW, hmax & 0xFFu), kFunc,
             kLineHmaxSensor);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX250_SREG_HMAX_HIGH, (hmax >> 8) & 0xFFu, kFunc, kLineHmaxSensor);
  if (r != GC_ERR_SUCCESS) return r;
  // The hold register is cleared only after both bytes are written, so that the sensor does not
  // run a line with one new and one old byte.
  r = SensorWrite(ctx, SAL_IMX250_SREG_HOLD, 0, kFunc, kLineHmaxHold);
  if (r != GC_ERR_SUCCESS) return r;
  // The camera needs the same count as the sensor. GetHPeriod normally reads this copy, so all
  // later exposure arithmetic depends on this write.
  return CameraWrite(ctx, SAL_IMX250_REG_HMAX, hmax & kHmaxMask, kFunc, kLineHmaxCamera);
}

int32_t SAL_IMX250_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFunc = "SAL_IMX250_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetSensorLinePeriod\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetPeriodCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // HMAX holds 16 bits: a longer period would wrap it to a short line.
  if (!(period_us <= d.SensorLinePeriod.max)) {
    // The negated comparison above also sends a NaN here. The stored period has not been touched
    // yet, so a refused value leaves no trace.
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX250_SetSensorLinePeriod ERROR: line period %.3fus above the maximum %.3fus\n",
           static_cast<double>(period_us), static_cast<double>(d.SensorLinePeriod.max));
    return GC_ERR_INVALID_VALUE;
  }
  // Stored before the update, because UpdateSensorHmaxRegister has no period parameter and works
  // from the camera definition.
  d.SensorLinePeriod.value = period_us;
  int32_t r = Expect(SAL_IMX250_UpdateSensorHmaxRegister(ctx), kFunc, kLineSetPeriodHmax);
  if (r != GC_ERR_SUCCESS) return r;
  // The limits are taken after HMAX has changed, since the line period may move them. A stored
  // exposure outside them is moved to the bound with a warning; otherwise the setter below would
  // refuse it and the line period change would fail.
  r = SAL_Kit_LimitStoredExposure(kFile, ctx,
                                  {&SAL_IMX250_GetExposureTime_Min, &SAL_IMX250_GetExposureTime_Max,
                                   &WarnExposureLimited, kLineSetPeriodMin, kLineSetPeriodMax},
                                  kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Needed even when the exposure value did not change: the same time is a different number of
  // lines once the line period is new.
  return ReapplyExposure(ctx, kFunc, kLineSetPeriodExposure);
}

// ---------------------------------------------------------------------------
// Exposure error models and limits

int32_t SAL_IMX25x_GetExpTimeError(SAL_Context* ctx, float* exp_time_error) {
  return ErrorOf(ctx, exp_time_error, "SAL_IMX25x_GetExpTimeError", &ErrorModel::normal,
                 "SAL_IMX25x_GetExpTimeError Error: Invalid sensor type\n");
}

int32_t SAL_IMX25x_GetUSExpTimeError(SAL_Context* ctx, float* exp_time_error) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX25x_GetUSExpTimeError\n");
  return ErrorOf(ctx, exp_time_error, "SAL_IMX25x_GetUSExpTimeError", &ErrorModel::ultra_short,
                 "SAL_IMX25x_GetUSExpTimeError Error: Invalid sensor type\n");
}

int32_t SAL_IMX25x_GetExpTimeErrorMin(SAL_Context* ctx, float* exp_time_error) {
  return ErrorOf(ctx, exp_time_error, "SAL_IMX25x_GetExpTimeErrorMin", &ErrorModel::smallest,
                 "SAL_IMX25x_GetExpTimeErrorMin Error: Invalid sensor type\n");
}

int32_t SAL_IMX250_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_IMX250_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_GetExposureTime_Min\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exposure_us,
                                  {kFunc, kLineMinCtx, kLineMinOut, "exposure_us"});
  if (r != GC_ERR_SUCCESS) return r;
  float smallest = 0.0f;
  r = Expect(SAL_IMX25x_GetExpTimeErrorMin(ctx, &smallest), kFunc, kLineMinError);
  if (r != GC_ERR_SUCCESS) return r;
  // The half microsecond is added to the smallest error and the result is raised to the floor.
  // Types 29 and 30 get 1.31 us, the other groups 1 us.
  const float minimum = std::fmax(smallest + kHalfUs, kExposureFloorUs);
  // The getter also refreshes the stored minimum, so a call to it changes the camera definition.
  ctx->definition.ExposureTime.min = minimum;
  *exposure_us = minimum;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX250_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_IMX250_GetExposureTime_Max";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_GetExposureTime_Max\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exposure_us,
                                  {kFunc, kLineMaxCtx, kLineMaxOut, "exposure_us"});
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t control = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFunc, kLineMaxControl);
  if (r != GC_ERR_SUCCESS) return r;
  // In line mode the stored maximum applies. In 4 ns mode the limit comes from the 32-bit step
  // counter, so it has to be computed.
  if ((control & SAL_IMX250_CONTROL_LINE_COUNT) != 0) {
    *exposure_us = ctx->definition.ExposureTime.max;
    return GC_ERR_SUCCESS;
  }
  return sal_imx250::FastTriggerExposureMax(ctx, exposure_us, kFunc, kLineMaxError);
}

namespace sal_imx250 {

// Gives the limit for 4 ns counting whatever mode register 64 shows now. Near this size a float
// moves in steps of 2, so for each of the error models the sum comes out as 17179882 us.
int32_t FastTriggerExposureMax(SAL_Context* ctx, float* exposure_us, const char* function, int line) {
  float error = 0.0f;
  const int32_t r = Expect(SAL_IMX25x_GetExpTimeError(ctx, &error), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  *exposure_us = kExposure4nsMaxUs + error;
  return GC_ERR_SUCCESS;
}

// Tests the stored exposure against the fast-trigger limit without writing a register. It asks
// FastTriggerExposureMax directly, because GetExposureTime_Max would answer for the counting mode
// that is active at the moment.
int32_t RefuseExposureBeyondFastTrigger(SAL_Context* ctx, const char* function, int line) {
  const SAL_CameraDefinition& d = ctx->definition;
  // Without sensor initialisation the exposure is only kept; under trigger
  // width the register holds the shortest exposure, which always fits.
  if (ctx->sensor_init_disabled != 0 || d.ExposureMode.value != kExposureModeTimed) {
    return GC_ERR_SUCCESS;
  }
  float maximum = 0.0f;
  const int32_t r = FastTriggerExposureMax(ctx, &maximum, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  if (!(d.ExposureTime.value > maximum)) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "%s ERROR: exp time (%.2f us) - out of range with fast trigger (1.00 - %.2f us)\n",
         function, static_cast<double>(d.ExposureTime.value), static_cast<double>(maximum));
  return GC_ERR_INVALID_VALUE;
}

}  // namespace sal_imx250

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_IMX250_SetUltraShortExposureTime(SAL_Context* ctx, uint32_t group, float error_us,
                                             float exposure_us) {
  static const char* const kFunc = "SAL_IMX250_SetUltraShortExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineUltraCtx);
  const uint32_t type = SensorType(ctx);
  const UltraShortGroup* g = nullptr;
  if (IsType19Or22(type)) {
    g = &kUltraShort19And22;
  } else if (IsType24Or25(type) || type == SAL_IMX250_TYPE_50) {
    g = &kUltraShort24And25And50;
  } else if (IsType29Or30(type)) {
    g = &kUltraShort29And30;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_SetUltraShortExposureTime Error: Invalid sensor type\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The program for the group runs first, in both directions; the step pairs written later
  // complete it when switching on.
  int32_t r = Expect(SAL_Kit_RunProgram(ctx, &SAL_IMX250_UltraShort, group, g->column), kFunc,
                     kLineUltraProgram);
  // Switching off ends here, so error_us and exposure_us have no effect for that group.
  if (r != GC_ERR_SUCCESS || group != kUltraShortOn) return r;

  // Distance from the ultra-short error down to the exposure, in sensor steps and rounded to the
  // nearest. For type 19 and 5 us: (13.73 - 5) / 0.05387 + 0.5 = 162.56, so 162 steps.
  const float steps = static_cast<float>(
      (static_cast<double>(error_us) - static_cast<double>(exposure_us)) / kUltraShortStepUs +
      0.5);
  uint32_t first = kUltraShortFirstBelowOne;
  uint32_t second = kUltraShortSecondBelowOne;
  // Below one step the preset pair 2 and 1 stays. Types 29 and 30 get here between their two
  // errors: an exposure of 14.0 us is under the normal 14.26 but above the ultra-short 13.31, so
  // the step count is negative.
  if (!(steps < 1.0f)) {
    const uint32_t k = TruncateCount(static_cast<double>(steps));
    // The first pair is one more than the second: 162 steps give 163 and 162. The addition
    // saturates so that a huge count ends at the limit instead of wrapping to 0.
    first = std::min(SaturatingAdd(k, 1), g->limit_first);
    second = std::min(k, g->limit_second);
  }
  r = Expect(SAL_Kit_WriteWide(ctx, SAL_IMX250_SREG_US_LIMIT_LOW, first, 2), kFunc,
             kLineUltraSteps);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_WriteWide(ctx, SAL_IMX250_SREG_US_COUNT_LOW, second, 2), kFunc,
                kLineUltraSteps);
}

int32_t SAL_IMX250_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_IMX250_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetExposureTime %.3f\n", static_cast<double>(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // Without sensor initialisation the value is only remembered: no range check is made and no
  // register is touched.
  if (ctx->sensor_init_disabled != 0) {
    d.ExposureTime.value = exposure_us;
    return GC_ERR_SUCCESS;
  }
  float x = exposure_us;
  float maximum = 0.0f;
  // Taken through the handler table rather than by a direct call, so a replaced maximum getter is
  // respected here too.
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &maximum), kFunc,
                     kLineExposureMax);
  if (r != GC_ERR_SUCCESS) return r;
  // Both bounds are inclusive. Nothing has been written yet, so a refused exposure leaves the
  // hardware as it was.
  if (x > maximum || x < kExposureFloorUs) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX250_SetExposureTime ERROR: exp time (%.2f us) - out of range (1.00 - %.2f us)\n",
           static_cast<double>(x), static_cast<double>(maximum));
    return GC_ERR_INVALID_VALUE;
  }
  r = SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, x);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureSettable);
  // The hold is set before the ultra-short registers are changed, so that the sensor does not take
  // up a half-written set.
  r = SensorWrite(ctx, SAL_IMX250_SREG_HOLD, 1, kFunc, kLineExposureHold);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t control = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFunc, kLineExposureControl);
  if (r != GC_ERR_SUCCESS) return r;
  // Read from the hardware, not from a stored setting, because this bit decides how the FPGA
  // interprets the count written below.
  const bool line_mode = (control & SAL_IMX250_CONTROL_LINE_COUNT) != 0;
  float error = 0.0f;
  r = Expect(SAL_IMX25x_GetExpTimeError(ctx, &error), kFunc, kLineExposureError);
  if (r != GC_ERR_SUCCESS) return r;
  float hp = 0.0f;
  r = Expect(SAL_IMX250_GetHPeriod(ctx, &hp), kFunc, kLineExposurePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t ultra_steps = 0;
  // A count other than 0 means that an earlier call left the ultra-short program on. It is needed
  // below to decide whether the program must be switched off.
  r = SensorRead(ctx, SAL_IMX250_SREG_US_COUNT_LOW, &ultra_steps, kFunc, kLineExposureUltraRead);
  if (r != GC_ERR_SUCCESS) return r;

  // Trigger width: the register exposure is the shortest one and the
  // trigger signal sets the real length.
  if (d.ExposureMode.value != kExposureModeTimed) x = hp + error + kHalfUs;

  bool ultra = false;
  // At or below the normal error no positive count is left, so the sensor's ultra-short steps must
  // make the exposure. The trigger-width value computed above always exceeds the error and never
  // comes this way.
  if (error >= x) {
    // From here on the error variable holds the ultra-short value. The count formulas below must
    // therefore test the ultra flag first and not rely on x - error.
    r = Expect(SAL_IMX25x_GetUSExpTimeError(ctx, &error), kFunc, kLineExposureUltra);
    if (r != GC_ERR_SUCCESS) return r;
    ultra = true;
    r = Expect(SAL_IMX250_SetUltraShortExposureTime(ctx, kUltraShortOn, error, x), kFunc,
               kLineExposureUltra);
  } else if (ultra_steps != 0) {
    // Run only when the program was on, so ordinary exposure changes do not repeat the switch-off
    // sequence.
    r = Expect(SAL_IMX250_SetUltraShortExposureTime(ctx, kUltraShortOff, error, x), kFunc,
               kLineExposureUltra);
  }
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t rate_lines = 0;
  // Lines per frame that the frame rate asks for at the present line period. Each branch below
  // raises this to what height or exposure needs, so a long exposure lowers the reachable rate.
  r = Expect(SAL_IMX_Common_CalcLines_From_Framerate(ctx, &rate_lines, hp), kFunc,
             kLineExposureLines);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t counts = 0;
  uint32_t lines = 0;
  uint32_t after = 0;
  if (line_mode) {
    // Rounded to the nearest line. With a 10 us line, an error of 13.73 us and 100 us requested,
    // 86.27 / 10 + 0.5 = 9.127 gives 9 lines.
    counts = ultra ? 1 : TruncateCount(static_cast<double>((x - error) / hp) + 0.5);
    // An exposure just above the error can round to 0 lines. One line is the least, and it also
    // keeps counts - 1 below from wrapping.
    if (counts == 0) counts = 1;
    // The frame follows the exposure only once that exceeds the height by more than 28 lines; up
    // to there the height decides. The additions saturate so that extreme counts cannot wrap to a
    // short frame.
    const uint32_t frame = SaturatingAdd(d.Height.value, kLinesExposureInFrame) < counts
                               ? SaturatingAdd(counts, kLinesAboveExposure)
                               : SaturatingAdd(d.Height.value, kLinesAboveHeight);
    lines = std::max(rate_lines, frame);
    d.LinesPerFrame.value = lines;
    d.PreciseFOT.value = kFotLines * hp;
    // Leaves room for the count + 1 written to register 76; without a limit the largest count
    // would wrap to 0 there.
    if (counts - 1 >= kLineCountsLimit) {
      KV_LOG(KV_DL_FATAL,
             "SAL_IMX250_SetExposureTime ERROR: exp_counts (%u) - out of range (%u,%u)\n", counts,
             1u, kLineCountsLimit);
      return GC_ERR_INVALID_PARAMETER;
    }
    // The frame is at least 10 lines longer than the exposure, so the subtraction cannot wrap in
    // the accepted range. With height 1000, 500 counts leave 1038 - 500 = 538 lines, while 2000
    // counts leave 10, raised to 13.
    after = std::max(kLinesAfterMin, lines - counts);
  } else {
    // With an error of 14.26 us and 50 us requested, 35.74 * 250 gives 8935 steps. The 0.5 rounds
    // to the nearest step before the fraction is dropped.
    counts = TruncateCount(static_cast<double>((x - error) * kStepsPerUs) + 0.5);
    if (ultra || counts <= kSteps4nsRaisedAtOrBelow) counts = kSteps4nsMin;
    // The exposure does not lengthen the frame here, unlike in line mode: only frame rate and
    // height count.
    lines = std::max(rate_lines, SaturatingAdd(d.Height.value, kLinesAboveHeight4ns));
    d.LinesPerFrame.value = lines;
    d.PreciseFOT.value = kFotLines * hp;
    // The count is at least 25 at this point, so the subtraction cannot wrap. The longest accepted
    // exposure rounds to 0xFFFFFF00 steps as a float, which is still inside the limit.
    if (counts - 1 > kSteps4nsLimit) {
      KV_LOG(KV_DL_FATAL,
             "SAL_IMX250_SetExposureTime ERROR: exp_counts 4ns (%u) - out of range (%u,%u)\n",
             counts, 1u, kSteps4nsLimitQuoted);
      return GC_ERR_INVALID_PARAMETER;
    }
    after = kLinesAfter4ns;
  }

  r = CameraWrite(ctx, SAL_IMX250_REG_FRAME_REST, after, kFunc, kLineExposureRest);
  if (r != GC_ERR_SUCCESS) return r;
  // Both branches have limited the count, so adding one cannot wrap the register to 0, the value
  // the getter takes as never programmed.
  r = CameraWrite(ctx, SAL_IMX250_REG_EXPOSURE_COUNT, counts + 1, kFunc, kLineExposureCount);
  if (r != GC_ERR_SUCCESS) return r;
  // The strobe comes last, when the rest and the count are both in place, so that the two take
  // effect as a pair.
  r = CameraModify(ctx, SAL_IMX250_REG_STROBES, SAL_IMX250_STROBE_EXPOSURE,
                   SAL_IMX250_STROBE_EXPOSURE, kFunc, kLineExposureStrobe);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored only after every write has worked. Under trigger width this is the computed shortest
  // exposure, not the value passed in.
  d.ExposureTime.value = x;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX250_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_IMX250_GetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_GetExposureTime\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exposure_us,
                                  {kFunc, kLineGetExposureCtx, kLineGetExposureOut, "exposure_us"});
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->sensor_init_disabled != 0) {
    *exposure_us = ctx->definition.ExposureTime.value;
    return GC_ERR_SUCCESS;
  }
  float hp = 0.0f;
  // The exposure is rebuilt from the registers, so the result shows the rounding to whole lines or
  // steps and not the exact value requested.
  r = Expect(SAL_IMX250_GetHPeriod(ctx, &hp), kFunc, kLineGetExposurePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  float error = 0.0f;
  r = Expect(SAL_IMX25x_GetExpTimeError(ctx, &error), kFunc, kLineGetExposureError);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t count = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_EXPOSURE_COUNT, &count, kFunc, kLineGetExposureCount);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t control = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFunc, kLineGetExposureControl);
  if (r != GC_ERR_SUCCESS) return r;
  // The register holds the count plus one; a register never programmed (0)
  // counts no step instead of wrapping to the longest exposure.
  const uint32_t steps = count != 0 ? count - 1 : 0;
  // The half microsecond is added here once; the read-back below keeps it.
  float exposure = 0.0f;
  if ((control & SAL_IMX250_CONTROL_LINE_COUNT) != 0) {
    // 9 lines of 10 us with an error of 13.73 us read back as 90 + 13.73 + 0.5 = 104.23 us.
    exposure = static_cast<float>(steps) * hp + error + kHalfUs;
  } else {
    // The step count is divided as an integer, so 4 ns exposures read back in whole microseconds
    // plus the two offsets.
    exposure = static_cast<float>(steps / kStepsPerUsWhole) + error + kHalfUs;
  }
  uint32_t ultra_steps = 0;
  r = SensorRead(ctx, SAL_IMX250_SREG_US_COUNT_LOW, &ultra_steps, kFunc,
                 kLineGetExposureUltraRead);
  if (r != GC_ERR_SUCCESS) return r;
  // While the ultra-short program is on, the exposure register holds only the shortest count, so
  // the value computed above is replaced by one from the sensor's steps.
  if (ultra_steps != 0) {
    float ultra_error = 0.0f;
    r = Expect(SAL_IMX25x_GetUSExpTimeError(ctx, &ultra_error), kFunc,
               kLineGetExposureUltraError);
    if (r != GC_ERR_SUCCESS) return r;
    // Reverses the setter's formula. 162 steps on type 19 give 13.73 - 162 * 0.05387 = 5.003 us,
    // and 5.503 us with the half microsecond.
    exposure = static_cast<float>(static_cast<double>(ultra_error) -
                                  static_cast<double>(ultra_steps) * kUltraShortStepNs / 1000.0) +
               kHalfUs;
  }
  *exposure_us = exposure;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX250_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_IMX250_SetExposureMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetExposureMode %d\n", static_cast<int>(mode));
  // The exposure mode can change only while no acquisition is running; the guard ends the call
  // before any register is touched.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineModeCtx,
                                "SAL_IMX250_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (mode != kExposureModeTimed && mode != kExposureModeTriggerWidth) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The timed bit is set for timed mode and cleared for trigger width. It lies in a different
  // register from the mode code below, so both must be written for the camera to agree with
  // itself.
  r = CameraModify(ctx, SAL_IMX250_REG_CONTROL, SAL_IMX250_CONTROL_TIMED,
                   mode == kExposureModeTimed ? SAL_IMX250_CONTROL_TIMED : 0, kFunc,
                   kLineModeControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraModify(ctx, SAL_IMX250_REG_EXPOSURE_MODE, kExposureModeRegisterMask, (mode & 7u) << 1,
                   kFunc, kLineModeRegister);
  if (r != GC_ERR_SUCCESS) return r;
  // Must be stored before the exposure is applied again: SetExposureTime reads this field to
  // decide between the requested time and the shortest exposure.
  ctx->definition.ExposureMode.value = mode;
  return ReapplyExposure(ctx, kFunc, kLineModeExposure);
}

// ---------------------------------------------------------------------------
// Output channels and data width

namespace {

// The channel count's registers, the timing and the columns, under standby.
[[nodiscard]] int32_t ProgramChannels(SAL_Context* ctx, uint32_t type, uint32_t channels,
                        const ChannelRow& row) {
  // Carries the public setter's name so that failures in this helper are reported under the call
  // the user made.
  static const char* const kFunc = "SAL_IMX250_SetSensorOutputChannelCount";
  const ChannelRow* c = &row;
  const SAL_CameraDefinition& d = ctx->definition;
  int32_t r = SensorWrite(ctx, SAL_IMX250_SREG_CHANNELS,
                          IsType29Or30(type) ? c->sensor_value_29_30 : c->sensor_value, kFunc,
                          kLineChannelsSensor);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX250_SREG_OUTPUT, c->lane_code << kOutputLaneShift, kFunc,
                  kLineChannelsSensor);
  if (r != GC_ERR_SUCCESS) return r;
  // The shortest line depends on the channel count, so HMAX and the exposure are redone as soon as
  // the sensor's output is switched.
  r = Retime(ctx, kFunc, kLineChannelsHmax, kLineChannelsExposure);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraModify(ctx, SAL_IMX250_REG_CONTROL, SAL_IMX250_CONTROL_LANE_MASK,
                   c->lane_code << SAL_IMX250_CONTROL_LANE_SHIFT, kFunc, kLineChannelsControl);
  if (r != GC_ERR_SUCCESS) return r;

  // The special column setup applies only to 16 channels combined with a horizontal factor of 2;
  // every other case takes the reset branch.
  if (channels == kChannels16 &&
      (d.DecimationHorizontal.value > 1 || d.BinningHorizontal.value > 1)) {
    // Half the columns per channel pair: the sensor (type 19) or the FPGA
    // (the others) splits the line.
    uint32_t width = 0;
    r = SpecificValue(ctx, SAL_IMX250_VALUE_WIDTH, &width, kFunc, kLineChannelsWidth);
    if (r != GC_ERR_SUCCESS) return r;
    // The sensor width in units of 16 columns. For a width of 1024 this is 64, and the camera
    // register below gets 64 in its low half and 65 in its high half, that is 0x00410040.
    const uint32_t w = width >> kColumnsShift;
    if (type == SAL_IMX250_TYPE_19) {
      r = SensorWrite(ctx, SAL_IMX250_SREG_021B, 1, kFunc, kLineChannelsColumns);
    } else {
      r = CameraWrite(ctx, SAL_IMX250_REG_COLUMNS, w | (w + 1) << 16, kFunc,
                      kLineChannelsColumns);
    }
  } else {
    // Both places are reset for all types, so a column split left by an earlier mode does not
    // survive the change to one without it.
    r = SensorWrite(ctx, SAL_IMX250_SREG_021B, 0, kFunc, kLineChannelsColumns);
    if (r == GC_ERR_SUCCESS) {
      r = CameraWrite(ctx, SAL_IMX250_REG_COLUMNS, SAL_IMX250_COLUMNS_DEFAULT, kFunc,
                      kLineChannelsColumns);
    }
  }
  return r;
}

}  // namespace

int32_t SAL_IMX250_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels) {
  static const char* const kFunc = "SAL_IMX250_SetSensorOutputChannelCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetSensorOutputChannelCount Value:%d \n",
         static_cast<int>(channels));
  // Checked here and not left to the idle guard, because the handler table is read from the
  // context before that guard runs.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineChannelsCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorOutputChannelCount_Settable, ctx, channels);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineChannelsSettable);
  r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineChannelsCtx,
                        "SAL_IMX250_SetSensorOutputChannelCount ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Refused before standby: the sensor keeps running with its channels.
  const uint32_t type = SensorType(ctx);
  // Needed in addition to the row lookup, which looks at the type only to refuse counts on types
  // 29 and 30 and would accept an unknown sensor.
  if (!IsFamily(type)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_SetSensorOutputChannelCount Error: Invalid sensor type\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const ChannelRow* c = ChannelRowOf(type, channels);
  if (c == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX250_SetSensorOutputChannelCount ERROR: unsupported sensor output channel "
           "count: %d\n",
           static_cast<int>(channels));
    return GC_ERR_INVALID_VALUE;
  }
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t old_channels = d.SensorOutputChannelCount.value;
  r = Standby(ctx, 1, kFunc, kLineChannelsStandbyOn);
  if (r == GC_ERR_SUCCESS) {
    // Stored before programming so that the timing update inside works with the new count; the old
    // one is kept for EndStandbyChange.
    d.SensorOutputChannelCount.value = channels;
    r = ProgramChannels(ctx, type, channels, *c);
  }
  // Also runs when entering standby failed. The stored count has not changed then, so writing the
  // old one back has no effect.
  return EndStandbyChange(ctx, r, &d.SensorOutputChannelCount.value, old_channels, kFunc,
                          kLineChannelsStandbyOff);
}

namespace {

// The data width's registers, its table, the black level and the timing,
// under standby.
[[nodiscard]] int32_t ProgramBitDepth(SAL_Context* ctx, const DepthRow& row) {
  static const char* const kFunc = "SAL_IMX250_SetSensorBitDepth";
  const DepthRow* depth = &row;
  // Camera and sensor both change width while the sensor is in standby, so no frame is read out
  // with the two sides set differently.
  int32_t r = CameraModify(ctx, SAL_IMX250_REG_CONTROL, SAL_IMX250_CONTROL_WIDTH_MASK,
                           depth->control_code << SAL_IMX250_CONTROL_WIDTH_SHIFT, kFunc,
                           kLineDepthControl);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the data mask depends on the width. The two receiver values are the same for all widths
  // and are simply written again with each change.
  const struct {
    uint32_t reg;
    uint32_t value;
  } camera[] = {{SAL_IMX250_REG_DATA_MASK, depth->data_mask},
                {SAL_IMX250_REG_RX_SETUP_A, SAL_IMX250_RX_SETUP_A},
                {SAL_IMX250_REG_RX_SETUP_B, SAL_IMX250_RX_SETUP_B}};
  for (const auto& w : camera) {
    r = CameraWrite(ctx, w.reg, w.value, kFunc, kLineDepthCamera);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The sensor takes the width code in two registers, which must carry the same value.
  for (uint32_t address : {SAL_IMX250_SREG_WIDTH_A, SAL_IMX250_SREG_WIDTH_B}) {
    r = SensorWrite(ctx, address, depth->sensor_code, kFunc, kLineDepthSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_IMX250_InitRegisters(ctx, SAL_IMX250_GROUP_WIDTH, depth->column), kFunc,
             kLineDepthTable);
  if (r != GC_ERR_SUCCESS) return r;
  // The offset is in raw counts, so it has to follow the width: keeping the 8-bit value of 2 at 12
  // bits would shrink the black level to a sixteenth.
  r = Expect(
      SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx, depth->black_level),
      kFunc, kLineDepthBlackLevel);
  if (r != GC_ERR_SUCCESS) return r;
  // Last, because the shortest line depends on the data width and the exposure in turn depends on
  // the line.
  return Retime(ctx, kFunc, kLineDepthHmax, kLineDepthExposure);
}

}  // namespace

int32_t SAL_IMX250_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  static const char* const kFunc = "SAL_IMX250_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetSensorBitDepth %d\n", static_cast<int>(bits));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineDepthCtx,
                                "SAL_IMX250_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineDepthSettable);
  // Refused before anything changes: the sensor keeps running at its width
  // and the stored width stays one that Initialize can apply again.
  const DepthRow* depth = DepthRowOf(bits);
  if (depth == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_SetSensorBitDepth ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(bits));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t old_bits = ctx->definition.SensorBitDepth.value;
  // Stored before standby is requested, so a failure there must restore it too; EndStandbyChange
  // receives the old width for that case.
  ctx->definition.SensorBitDepth.value = bits;
  r = Standby(ctx, 1, kFunc, kLineDepthStandbyOn);
  if (r == GC_ERR_SUCCESS) r = ProgramBitDepth(ctx, *depth);
  return EndStandbyChange(ctx, r, &ctx->definition.SensorBitDepth.value, old_bits, kFunc,
                          kLineDepthStandbyOff);
}

// ---------------------------------------------------------------------------
// Binning and decimation

int32_t SAL_IMX250_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX250_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSensorModeCtx);
  SAL_CameraDefinition& d = ctx->definition;

  uint32_t readout = 0;
  uint32_t vmax = 0;
  uint32_t vmax_half = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t r = SpecificValue(ctx, SAL_IMX250_VALUE_READOUT_MODE, &readout, kFunc,
                            kLineSensorModeValue);
  if (r != GC_ERR_SUCCESS) return r;
  // Writes the whole register with the sensor's base value, which clears any binning or decimation
  // from an earlier call. The loop below then adds only the factors in use.
  r = SensorWrite(ctx, SAL_IMX250_SREG_READOUT_MODE, readout & 0xFFu, kFunc,
                  kLineSensorModeReadout);
  if (r != GC_ERR_SUCCESS) return r;
  // Each value is fetched through its pointer into the local variables above; the loop ends at the
  // first failure.
  for (const auto& [type, value] : {std::pair{SAL_IMX250_VALUE_VMAX, &vmax},
                                    std::pair{SAL_IMX250_VALUE_WIDTH, &width},
                                    std::pair{SAL_IMX250_VALUE_HEIGHT, &height}}) {
    r = SpecificValue(ctx, type, value, kFunc, kLineSensorModeValue);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Starts from the full sensor size on every call. The loop halves these fields, so without the
  // reset repeated calls would keep shrinking the window.
  d.WidthMax.value = width;
  d.HeightMax.value = height;

  // Each factor in turn: 1 leaves the readout alone, 2 sets its field of
  // 0x020D and halves the window (vertically also the frame lines).
  struct Factor {
    uint32_t value;
    bool vertical;
    uint32_t keep;
    uint32_t bits;
    const char* invalid;
  };
  const Factor factors[] = {
      {d.BinningHorizontal.value, false, kReadoutKeepVertical, kReadoutBinningHorizontal,
       "SAL_IMX250_UpdateSensorMode Error: Invalid horizontal binning\n"},
      {d.BinningVertical.value, true, kReadoutKeepHorizontal, kReadoutBinningVertical,
       "SAL_IMX250_UpdateSensorMode Error: Invalid vertical binning\n"},
      {d.DecimationHorizontal.value, false, kReadoutKeepVertical, kReadoutDecimationHorizontal,
       "SAL_IMX250_UpdateSensorMode Error: Invalid horizontal decimation\n"},
      {d.DecimationVertical.value, true, kReadoutKeepHorizontal, kReadoutDecimationVertical,
       "SAL_IMX250_UpdateSensorMode Error: Invalid vertical decimation\n"},
  };
  for (const Factor& f : factors) {
    // A factor of 1 needs no write, because the base readout value already stands for it.
    if (f.value == 1) continue;
    if (f.value != 2) {
      KV_LOG(KV_DL_FATAL, "%s", f.invalid);
      return GC_ERR_INVALID_PARAMETER;
    }
    if (f.vertical) {
      // Fetched when a vertical factor first needs it; 0 means not fetched yet. The half-height
      // line count is a value of its own for the sensor, not VMAX divided by two.
      if (vmax_half == 0) {
        r = SpecificValue(ctx, SAL_IMX250_VALUE_VMAX_HALF, &vmax_half, kFunc,
                          kLineSensorModeValue);
        if (r != GC_ERR_SUCCESS) return r;
      }
      vmax = vmax_half;
    }
    // The factors build on each other through the register. From a base of 0x00, horizontal
    // binning gives 0x20, and vertical binning then keeps bits 4 and 5 and gives 0x22.
    r = SensorModify(ctx, SAL_IMX250_SREG_READOUT_MODE, f.keep, f.bits, kFunc,
                     kLineSensorModeReadout);
    if (r != GC_ERR_SUCCESS) return r;
    if (f.vertical) {
      d.HeightMax.value /= 2;
    } else {
      d.WidthMax.value /= 2;
    }
  }
  // Written after the loop, when it is settled whether the full or the half line count applies.
  r = Expect(SAL_Kit_WriteWide(ctx, SAL_IMX250_SREG_VMAX_0, vmax, kVmaxBytes), kFunc,
             kLineSensorModeVmax);
  if (r != GC_ERR_SUCCESS) return r;

  // The window returns to the full area of the new mode, because an old size or offset may lie
  // outside the reduced sensor area.
  d.Height.value = d.HeightMax.value;
  d.Width.value = d.WidthMax.value;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  d.HeightMax.max = d.HeightMax.value;

  const bool vertical_half = d.BinningVertical.value == 2 || d.DecimationVertical.value == 2;
  // Region 0 covers the full height of the readout. It is halved when either vertical factor is 2.
  ctx->regions[0].height = vertical_half ? d.SensorHeight.value / 2 : d.SensorHeight.value;
  ctx->regions[0].offset_y = 0;
  d.RegionSelector.value = 0;
  // The remaining regions go back to the minimum height with their other fields at 0, since
  // positions chosen for the previous mode need not fit the new one.
  for (uint32_t i = 1; i < kRegions; ++i) {
    ctx->regions[i] = SAL_RegionRow{d.Height.min, 0, 0};
  }

  // The ranges follow from the new maxima and must be updated before the window steps below are
  // applied against them.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFunc, kLineSensorModeRanges);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineSensorModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // Applies the unchanged channel count again because the column setup in ProgramChannels depends
  // on the horizontal factors. That setter refuses to run during acquisition, so this function
  // needs the camera idle as well.
  r = Expect(SAL_IMX250_SetSensorOutputChannelCount(ctx, d.SensorOutputChannelCount.value),
             kFunc, kLineSensorModeChannels);
  if (r != GC_ERR_SUCCESS) return r;
  return Retime(ctx, kFunc, kLineSensorModeHmax, kLineSensorModeExposure);
}
