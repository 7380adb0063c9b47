/*
 * Drives a camera image sensor through a table of handler slots: it sets the readout window,
 * shutter mode, binning, exposure mode and clock, and brings the sensor up. The stored settings
 * live in the context's definition, and most setters check a value, send it to the camera, and
 * then refresh the ranges and header data that depend on it. Setters reach one another through the
 * slots, so Fill_Handlers has to run before Initialize. The larger changes follow a fixed path of
 * disabling the sensor, cycling its voltages, enabling it, loading registers, raising the bias
 * voltages, training, and sending the stored exposure time again.
 */
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---------------------------------------------------------------------------
// Tables

const BinDecEntry SAL_GSENSE2020_RollingModes[SAL_GSENSE2020_ROLLING_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}, {1, 2, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1}};
// One row is enough here, because the global shutter allows neither binning nor decimation and
// UpdateSensorMode refuses both.
const BinDecEntry SAL_GSENSE2020_GlobalModes[SAL_GSENSE2020_GLOBAL_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}};
// The colour model's binning and decimation patterns are Bayer (2), which
// the mode search compares with the rows: its tables are the same modes with
// that pattern, else no row would match and the camera could not start.
const BinDecEntry SAL_GSENSE2020_RollingModesBayer[SAL_GSENSE2020_ROLLING_MODE_COUNT] = {
    {1, 1, 2, 1, 1, 2}, {1, 2, 2, 1, 1, 2}, {2, 1, 2, 1, 1, 2}, {2, 2, 2, 1, 1, 2}};
const BinDecEntry SAL_GSENSE2020_GlobalModesBayer[SAL_GSENSE2020_GLOBAL_MODE_COUNT] = {
    {1, 1, 2, 1, 1, 2}};

// Table pointer and row count change together, so a search over the table cannot run past its end:
// 4 rows for rolling, 1 for global. Only the horizontal binning pattern decides between the Bayer
// and the plain rows. Every shutter value other than global gets the rolling table.
void SAL_GSENSE2020_SetModeTable(SAL_Context* ctx, uint32_t shutter_mode) {
  const bool bayer = ctx->definition.BinningHorizontalPattern.value == SAL_GSENSE2020_PATTERN_BAYER;
  if (shutter_mode == SAL_SHUTTER_GLOBAL) {
    ctx->sensor_mode_table = bayer ? SAL_GSENSE2020_GlobalModesBayer : SAL_GSENSE2020_GlobalModes;
    ctx->sensor_mode_count = SAL_GSENSE2020_GLOBAL_MODE_COUNT;
  } else {
    ctx->sensor_mode_table = bayer ? SAL_GSENSE2020_RollingModesBayer : SAL_GSENSE2020_RollingModes;
    ctx->sensor_mode_count = SAL_GSENSE2020_ROLLING_MODE_COUNT;
  }
}

// Rows: DAC select, address, channel, voltage calculator, volts, LDAC, power
// enable, pause (ms).
const PowerStageStep SAL_GSENSE2020_PowerOff[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0},
    {2, 0, 1, 4, 0.0, 1, 0, 0}, {2, 0, 3, 4, 0.0, 1, 0, 0}, {2, 0, 4, 4, 0.0, 1, 0, 0},
    {2, 0, 5, 4, 0.0, 1, 0, 0}, {2, 0, 6, 4, 0.0, 1, 0, 0}, {2, 0, 7, 4, 0.0, 1, 0, 0},
    {2, 6, 0, 4, 0.0, 1, 0, 0}, {2, 6, 2, 4, 0.0, 1, 0, 0}, {2, 6, 3, 3, 0.0, 1, 0, 0},
    {2, 6, 4, 4, 0.0, 1, 0, 0}, {2, 6, 5, 5, 0.0, 1, 0, 0}, {2, 6, 6, 4, 0.0, 1, 0, 0},
    {2, 6, 7, 4, 0.0, 1, 0, 0},
};
// Run by PowerDown after PowerOff. The supply voltages are programmed while the power enable is
// still 0, and the last row, which selects no DAC, raises the enable to 3. Reordering would switch
// supplies on before their voltages are set.
const PowerStageStep SAL_GSENSE2020_PowerSupply[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0}, {1, 0, 1, 1, 2.0, 1, 0, 0}, {1, 0, 2, 2, 1.8, 1, 0, 0},
    {1, 0, 4, 1, 3.5, 1, 0, 0}, {1, 0, 8, 2, 3.3, 1, 0, 0}, {0, 0, 0, 0, 0.0, 0, 3, 0},
};
// Covers the same 13 DAC channels that PowerOff sets to 0 volts, in the same order. Every row
// keeps the power enable at 3, the value PowerSupply ended with, so the supplies stay on while the
// bias voltages come up.
const PowerStageStep SAL_GSENSE2020_PowerRolling[] = {
    {2, 0, 1, 4, 3.0, 1, 3, 0},  {2, 0, 3, 4, 3.0, 1, 3, 0},  {2, 0, 4, 4, 0.0, 1, 3, 0},
    {2, 0, 5, 4, 3.3, 1, 3, 0},  {2, 0, 6, 4, 0.0, 1, 3, 0},  {2, 0, 7, 4, 0.8, 1, 3, 0},
    {2, 6, 0, 4, 1.15, 1, 3, 0}, {2, 6, 2, 4, 1.15, 1, 3, 0}, {2, 6, 3, 3, 2.72, 1, 3, 0},
    {2, 6, 4, 4, 1.0, 1, 3, 0},  {2, 6, 5, 5, -0.3, 1, 3, 0}, {2, 6, 6, 4, 0.0, 1, 3, 0},
    {2, 6, 7, 4, 0.0, 1, 3, 0},
};
const PowerStageStep SAL_GSENSE2020_PowerGlobal[] = {
    {2, 0, 1, 4, 3.0, 1, 3, 0},  {2, 0, 3, 4, 3.0, 1, 3, 0},  {2, 0, 4, 4, 0.0, 1, 3, 0},
    {2, 0, 5, 4, 3.3, 1, 3, 0},  {2, 0, 6, 4, 0.0, 1, 3, 0},  {2, 0, 7, 4, 0.0, 1, 3, 0},
    {2, 6, 0, 4, 1.15, 1, 3, 0}, {2, 6, 2, 4, 1.15, 1, 3, 0}, {2, 6, 3, 3, 2.72, 1, 3, 0},
    {2, 6, 4, 4, 1.0, 1, 3, 0},  {2, 6, 5, 5, 0.0, 1, 3, 0},  {2, 6, 6, 4, 2.2, 1, 3, 0},
    {2, 6, 7, 4, 0.5, 1, 3, 0},
};
// Holds only overrides, so it has to run after PowerRolling. For instance address 0 channel 5
// rises from 3.3 to 4.0 and address 6 channel 2 falls from 1.15 to 1.1.
const PowerStageStep SAL_GSENSE2020_PowerBinned[] = {
    {2, 6, 3, 3, 3.3, 1, 3, 0}, {2, 0, 1, 4, 3.6, 1, 3, 0}, {2, 0, 3, 4, 3.6, 1, 3, 0},
    {2, 0, 5, 4, 4.0, 1, 3, 0}, {2, 6, 2, 4, 1.1, 1, 3, 0},
};
// Puts address 6 channel 2 back to 1.15 after PowerBinned lowered it to 1.1, so the lower voltage
// remains only with horizontal binning alone. It must come after PowerBinned.
const PowerStageStep SAL_GSENSE2020_PowerVerticalBinned[] = {
    {2, 6, 2, 4, 1.15, 1, 3, 0},
};
// Moves the power enable from 3 to 7, which adds bit 2. It sets no voltage and runs last, once all
// bias voltages are in place.
const PowerStageStep SAL_GSENSE2020_PowerOn[] = {
    {0, 0, 0, 0, 0.0, 0, 7, 0},
};

// These checks tie each table to its step constant: adding or removing a row without changing the
// constant stops the build.
static_assert(sizeof(SAL_GSENSE2020_PowerOff) ==
              SAL_GSENSE2020_POWER_OFF_STEPS * sizeof(PowerStageStep));
static_assert(sizeof(SAL_GSENSE2020_PowerSupply) ==
              SAL_GSENSE2020_POWER_SUPPLY_STEPS * sizeof(PowerStageStep));
static_assert(sizeof(SAL_GSENSE2020_PowerRolling) ==
              SAL_GSENSE2020_POWER_ROLLING_STEPS * sizeof(PowerStageStep));
static_assert(sizeof(SAL_GSENSE2020_PowerGlobal) ==
              SAL_GSENSE2020_POWER_GLOBAL_STEPS * sizeof(PowerStageStep));
static_assert(sizeof(SAL_GSENSE2020_PowerBinned) ==
              SAL_GSENSE2020_POWER_BINNED_STEPS * sizeof(PowerStageStep));
static_assert(sizeof(SAL_GSENSE2020_PowerVerticalBinned) ==
              SAL_GSENSE2020_POWER_VERTICAL_BINNED_STEPS * sizeof(PowerStageStep));
static_assert(sizeof(SAL_GSENSE2020_PowerOn) ==
              SAL_GSENSE2020_POWER_ON_STEPS * sizeof(PowerStageStep));

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSENSE2020_Handlers"};

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineBitDepthCtx = 1210;
constexpr int kLineBitDepthSettable = 1214;
constexpr int kLinePixelFormatCtx = 1226;
constexpr int kLineHeightSettableCtx = 1251;
constexpr int kLineOffsetYSettableCtx = 1263;
constexpr int kLineHeightCtx = 1275;
constexpr int kLineHeightSettable = 1278;
constexpr int kLineHeightWrite = 1283;
constexpr int kLineHeightUpdate = 1287;
constexpr int kLineOffsetYCtx = 1298;
constexpr int kLineOffsetYSettable = 1301;
constexpr int kLineOffsetYWrite = 1306;
constexpr int kLineOffsetYUpdate = 1309;
constexpr int kLineWidthCtx = 1320;
constexpr int kLineWidthSettable = 1328;
constexpr int kLineWidthCrop = 1338;
constexpr int kLineWidthUpdate = 1342;
constexpr int kLineOffsetXCtx = 1356;
constexpr int kLineOffsetXSettable = 1364;
constexpr int kLineOffsetXCrop = 1374;
constexpr int kLineOffsetXUpdate = 1377;
constexpr int kLineExposureModeCtx = 1390;
constexpr int kLineExposureModeRead = 1396;
constexpr int kLineExposureModeWrite = 1397;
constexpr int kLineShutterCtx = 1412;
constexpr int kLineShutterSettable = 1421;
constexpr int kLineShutterDisable = 1425;
constexpr int kLineShutterPowerDown = 1428;
constexpr int kLineShutterEnable = 1461;
constexpr int kLineShutterControlRead = 1465;
constexpr int kLineShutterControlWrite = 1466;
constexpr int kLineShutterRegisters = 1474;
constexpr int kLineShutterLinePeriod = 1484;
constexpr int kLineShutterPowerUp = 1490;
constexpr int kLineShutterWindow = 1498;
constexpr int kLineShutterBinning = 1504;
constexpr int kLineShutterBitDepth = 1514;
constexpr int kLineShutterTrain = 1517;
constexpr int kLineShutterExposure = 1520;
constexpr int kLineModeCtx = 1534;
constexpr int kLineModeDisable = 1542;
constexpr int kLineModePowerDown = 1545;
constexpr int kLineModeRead = 1558;
constexpr int kLineModeSensor = 1571;
constexpr int kLineModeEnable = 1618;
constexpr int kLineModeRefresh = 1621;
constexpr int kLineModeLinePeriod = 1626;
constexpr int kLineModePowerUp = 1633;
constexpr int kLineModeTrain = 1641;
constexpr int kLineModeWrite = 1646;
constexpr int kLineModeRanges = 1655;
constexpr int kLineModeWindow = 1658;
constexpr int kLineModeExposure = 1661;
constexpr int kLineInitCtx = 1676;
constexpr int kLineInitCommon = 1704;
constexpr int kLineInitDisable = 1707;
constexpr int kLineInitClock = 1713;
constexpr int kLineInitWindow = 1717;
constexpr int kLineInitShutter = 1720;
constexpr int kLineInitControlRead = 1724;
constexpr int kLineInitControlWrite = 1725;
constexpr int kLineInitReadoutRead = 1728;
constexpr int kLineInitReadoutWrite = 1729;
constexpr int kLineInitFeatures = 1733;
constexpr int kLineInputClockCtx = 1745;
constexpr int kLineInputClockDisable = 1749;
constexpr int kLineInputClockSet = 1754;
constexpr int kLineInputClockEnable = 1757;
constexpr int kLineClockCtx = 1768;
constexpr int kLineClockSettable = 1772;
constexpr int kLineClockInput = 1780;
constexpr int kLineClockLinePeriod = 1786;
constexpr int kLineClockTrain = 1789;
constexpr int kLineClockExposure = 1792;

// Formats the cropper handles.
constexpr uint32_t kCroppingFormats[] = {
    0x8051000Au, 0x8051020Au, 0x80510008u, 0x8151000Au, 0x8041000Cu, 0x8041020Cu,
    0x80410008u, 0x8041000Au, 0x8141000Au, 0x8141000Cu, 0x80410208u, 0x8041020Au,
    0x80510208u, 0x8141000Bu, 0x8141020Au, 0x8141020Cu, 0x8151020Au};
// Formats of the shutter modes.
constexpr uint32_t kRollingFormats[] = {0x8041000Cu, 0x80410008u, 0x8041000Au, 0x8141000Au,
                                        0x8141000Cu};
constexpr uint32_t kGlobalFormats[] = {0x8051000Au, 0x8151000Au, 0x80510008u};

// The cropper counts units of 4 pixels.
constexpr uint32_t kCropUnit = 4;

// Bit depths of the shutter modes.
constexpr uint32_t kGlobalBitDepth = 10;
constexpr uint32_t kRollingBitDepth = 12;

// The sensor's power-up pause.
constexpr uint32_t kPowerUpMs = 15;

// The global shutter select of register 64.
constexpr uint32_t kControlGlobal = SAL_GSENSE2020_CONTROL_GLOBAL;

// Sensor register 2 bit 7 after the table; register 6 bits 7 (horizontal
// binning) and 3 (vertical binning).
constexpr uint32_t kSregStart = 2;
constexpr uint32_t kStartBit = 0x80;
constexpr uint32_t kSregBinning = 6;
constexpr uint32_t kHorizontalBinningBit = 0x80;
constexpr uint32_t kVerticalBinningBit = 0x08;

// Register 77: the line field in bits 3..14 (full, horizontally binned and
// global values) and the readout bits 0..2.
constexpr uint32_t kReadoutLineShift = 3;
// Works out to 0x7FF8, which leaves the readout bits 0..2 outside the mask.
constexpr uint32_t kReadoutLineMask = 0xFFFu << kReadoutLineShift;
// The line values are stored unshifted. In the register 511 becomes 0xFF8, 255 becomes 0x7F8 and
// 127 becomes 0x3F8.
constexpr uint32_t kReadoutLineFull = 511;
constexpr uint32_t kReadoutLineBinned = 255;
constexpr uint32_t kReadoutLineGlobal = 127;
constexpr uint32_t kReadoutBits = 0x7;
constexpr uint32_t kReadoutInitial = 2;

// Register 73: vertical binning in bits 0..2, horizontal binning bit 3;
// the global mode sets bits 0..3 to 1.
constexpr uint32_t kBinningVerticalMask = 0x7;
constexpr uint32_t kBinningHorizontalBit = 0x8;
// Equals the vertical mask and the horizontal bit together (0x7 | 0x8), so the global path can
// clear both with one operation.
constexpr uint32_t kBinningGlobalMask = 0xF;

// Initialize: the exposure mode.
constexpr uint32_t kExposureModeTimed = 1;

// The definition keeps the device clock in Hz while the clock functions here take MHz, so 25000000
// Hz is passed on as 25.0.
constexpr float kHzPerMhz = 1000000.0f;

// Callers also hand in results that may be success, and Initialize tests what comes back, so
// success has to pass through unchanged.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The list length is deduced from the array, so a format can be added to a list without updating a
// count. The comparison is on the whole 32-bit code.
template <size_t N>
[[nodiscard]] bool Contains(const uint32_t (&list)[N], uint32_t value) {
  for (uint32_t v : list) {
    if (v == value) return true;
  }
  return false;
}

// Despite the name, the supplies are on again at the end: PowerOff takes the bias channels to 0
// volts with the enable at 0, then PowerSupply sets the supply voltages and raises the enable to
// 3. That is the state from which the callers wait and enable the sensor. If the first table
// fails, the second does not run.
[[nodiscard]] int32_t PowerDown(SAL_Context* ctx) {
  const int32_t r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerOff);
  return r != GC_ERR_SUCCESS ? r : SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerSupply);
}

// The line period minimum of the current mode, then the stored line period
// applied again through its slot.
[[nodiscard]] int32_t ReapplyLinePeriod(SAL_Context* ctx) {
  float minimum = 0.0f;
  const int32_t r = SAL_GSENSE2020_GetSensorLinePeriod_Min(ctx, &minimum);
  if (r != GC_ERR_SUCCESS) return r;
  // The value comes from the definition, so callers must have stored the new shutter mode or clock
  // before they get here.
  return SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,
                          ctx->definition.SensorLinePeriod.value);
}

// The refusal of a setter while acquisition runs.
[[nodiscard]] int32_t RefuseWhileAcquiring(SAL_Context* ctx, const char* message) {
  // An idle camera gives success, so callers can test this like any other step. While acquisition
  // runs, the message is logged and nothing has been changed yet. The context is read without a
  // null check, which callers make first.
  if (ctx->acquisition_running == 0) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "%s", message);
  return GC_ERR_ACCESS_DENIED;
}

}  // namespace

// Takes the full format code including any phase bits, since the list holds such variants as
// entries of their own.
bool SAL_GSENSE2020_IsCroppingFormat(uint32_t format) {
  return Contains(kCroppingFormats, format);
}

// ---------------------------------------------------------------------------
// Bit depth, pixel format, window

int32_t SAL_GSENSE2020_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  static const char* const kFunc = "SAL_GSENSE2020_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020_SetSensorBitDepth %d\n", static_cast<int>(bits));
  // The check goes through the slot rather than a direct call, so whichever handler was filled in
  // decides which depths are allowed.
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineBitDepthSettable);
  // Only the definition changes here; this setter writes no register.
  ctx->definition.SensorBitDepth.value = bits;
  return GC_ERR_SUCCESS;
}

// Answers in two steps: the phase bits must match the camera's filter, then the rest of the code
// must be in the list of the current shutter mode. For example 0x8041000C is in the rolling list
// and not in the global one, so a switch of shutter mode changes the answer for the same format.
int32_t SAL_GSENSE2020_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE2020_IsPixelFormat_Settable", kLinePixelFormatCtx);
  }
  // The colour model's formats are the mono ones with the colour-filter bit
  // (the twins the shutter switch itself picks for it); a camera takes the
  // formats of its own filter only, so a colour camera never answers a mono
  // format nor a mono camera a Bayer one.
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t phase =
      d.PixelColorFilter.value == SAL_PCF_NONE ? 0u : SAL_GSENSE2020_FORMAT_COLOUR_FILTER;
  // This is a test for equality, so a mono camera refuses every set phase bit, and a colour camera
  // refuses every phase except its own.
  if ((format & SAL_PIXEL_FORMAT_PHASE_MASK) != phase) return KVGC_ERR_PARAM_NOT_SETTABLE;
  // Both lists are searched with the phase removed, which lets one pair of lists serve mono and
  // colour cameras.
  const uint32_t mono = format & ~SAL_PIXEL_FORMAT_PHASE_MASK;
  // Any stored shutter value other than rolling is measured against the global list. SetModeTable
  // falls the other way and treats everything except global as rolling.
  const bool ok = d.SensorShutterMode.value == SAL_SHUTTER_ROLLING
                      ? Contains(kRollingFormats, mono)
                      : Contains(kGlobalFormats, mono);
  return ok ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

// Tests the candidate height together with the stored width, offsets and format, and stores
// nothing. The answer therefore depends on the current vertical offset, so the order in which a
// caller changes height and offset matters.
int32_t SAL_GSENSE2020_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE2020_IsHeight_Settable", kLineHeightSettableCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, d.OffsetY.value,
                               d.PixelFormat.value);
}

// The mirror of the height check: the candidate offset is tested against the stored height, which
// must already hold the value it is meant to go with.
int32_t SAL_GSENSE2020_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE2020_IsOffsetY_Settable", kLineOffsetYSettableCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, offset_y,
                               d.PixelFormat.value);
}

// The height goes straight into a camera register, while the width goes through the cropper. That
// is why this setter needs neither the crop unit nor the cropping format check.
int32_t SAL_GSENSE2020_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_GSENSE2020_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsHeight_Settable, ctx, height);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightSettable);
  // Kept once the camera took it.
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_HEIGHT, height);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightWrite);
  // Stored before the updates below, which receive only the context and so have to find the new
  // height in the definition.
  ctx->definition.Height.value = height;
  // Each update runs only if the one before it succeeded, and all three report under the same line
  // constant. A new height changes the image size, so the stream size is refreshed too.
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, kFunc, kLineHeightUpdate);
}

int32_t SAL_GSENSE2020_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_GSENSE2020_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetYCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsOffsetY_Settable, ctx, offset_y);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYSettable);
  // Kept once the camera took it.
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_OFFSET_Y, offset_y);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYWrite);
  ctx->definition.OffsetY.value = offset_y;
  // An offset moves the window without changing its size, so the maximum ranges and the header
  // data are refreshed but not the stream image size.
  r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, kFunc, kLineOffsetYUpdate);
}

namespace {

// The checks width and horizontal offset share: acquisition, the settable
// slot, a format the cropper handles.
[[nodiscard]] int32_t CheckCropping(SAL_Context* ctx, SAL_IsSettableU32Fn settable, uint32_t value,
                      const char* function, const char* acquiring_message,
                      const char* format_message, int line_settable) {
  // Comes first so that no slot is called while acquisition runs.
  int32_t r = RefuseWhileAcquiring(ctx, acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_settable);
  // The stored format is tested, not a candidate. A format outside the cropping list blocks every
  // change of width or horizontal offset until the format changes.
  if (!SAL_GSENSE2020_IsCroppingFormat(ctx->definition.PixelFormat.value)) {
    KV_LOG(KV_DL_FATAL, "%s", format_message);
    return GC_ERR_ACCESS_DENIED;
  }
  // Every refusal above has already been logged or passed through Expect, so callers return this
  // function's code as it is.
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GSENSE2020_SetWidth(SAL_Context* ctx, uint32_t width) {
  static const char* const kFunc = "SAL_GSENSE2020_SetWidth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineWidthCtx);
  int32_t r = CheckCropping(ctx, ctx->handlers.IsWidth_Settable, width, kFunc,
                            "SAL_GSENSE2020_SetWidth ERROR: acquisition is running\n",
                            "SAL_GSENSE2020_SetWidth ERROR: unsupported pixel format\n",
                            kLineWidthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.Width.value = width;
  // The cropper gets start, end and full width in units of 4 pixels. With offset 16, width 1024
  // and a maximum of 2048 the call carries 4, 260 and 512. The divisions round down, so an offset
  // and width in multiples of 4 are needed for the crop to match the stored window exactly.
  r = SAL_Common_SetCropping(ctx, d.OffsetX.value / kCropUnit, (d.OffsetX.value + width) / kCropUnit,
                             d.WidthMax.value / kCropUnit);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineWidthCrop);
  // The width changes the image size, so the increments, ranges and stream size all follow it
  // before the header data is rewritten.
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineWidthUpdate);
  // The frame header words follow the new width; a refused word is the answer.
  return SAL_Common_UpdateAPIHeaderDat(ctx);
}

int32_t SAL_GSENSE2020_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static const char* const kFunc = "SAL_GSENSE2020_SetOffsetX";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetXCtx);
  int32_t r = CheckCropping(ctx, ctx->handlers.IsOffsetX_Settable, offset_x, kFunc,
                            "SAL_GSENSE2020_SetOffsetX ERROR: acquisition is running\n",
                            "SAL_GSENSE2020_SetOffsetX ERROR: unsupported pixel format\n",
                            kLineOffsetXSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.OffsetX.value = offset_x;
  // Start and end move together, so the width in crop units stays the same: with width 1024, going
  // from offset 16 to 32 changes the pair from 4 and 260 to 8 and 264.
  r = SAL_Common_SetCropping(ctx, offset_x / kCropUnit, (offset_x + d.Width.value) / kCropUnit,
                             d.WidthMax.value / kCropUnit);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetXCrop);
  // The image size is unchanged, so no stream size update is needed here, unlike in SetWidth.
  r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetXUpdate);
  // The frame header words follow the new offset; a refused word is the answer.
  return SAL_Common_UpdateAPIHeaderDat(ctx);
}

int32_t SAL_GSENSE2020_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_GSENSE2020_SetExposureMode";
  // Covers both the null context and running acquisition, so the context may be used freely after
  // it.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                                "SAL_GSENSE2020_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The mode occupies bits 1..3, which is why the mask is 0xE and the value is shifted by one:
  // mode 1 is written as 0x2. The register is read first so that bit 0 and the bits above 3 keep
  // their contents.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_EXPOSURE_MODE, 0xEu,
                                   (mode & 7u) << 1, kFunc, kLineExposureModeRead,
                                   kLineExposureModeWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Shutter mode

namespace {

// The sensor register table in its order, the column of the mode, mask
// 0xFFFF without wait; then register 2 bit 7 set with wait.
[[nodiscard]] int32_t WriteSensorTable(SAL_Context* ctx, uint32_t mode) {
  // The program supplies only the addresses and their order. The values are looked up by shutter
  // mode and address, so one program serves both modes.
  const SAL_KitProgram* program = SAL_GSENSE2020_SensorRegisterProgram();
  for (uint32_t i = 0; i < program->row_count; ++i) {
    const uint32_t address = program->rows[i].address;
    uint32_t value = 0;
    int32_t r = SAL_GSENSE2020_SensorTableValue(mode, address, &value);
    if (r == GC_ERR_SUCCESS) {
      r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 0, 0xFFFFu, address, value);
    }
    // The first failed lookup or write ends the load, and the start bit below is then not set.
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Mask and value are both 0x80, so the other bits of register 2 stay as they are. This has to
  // follow the whole table.
  return SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, kStartBit, kSregStart, kStartBit);
}

}  // namespace

// Replaces the complete sensor setup, not just a mode bit: depth, format, binning, height and
// vertical offset all go to the new mode's defaults, and settings the caller had made for them are
// lost. Checks come first, then power cycling, register load, bias voltages, binning, window,
// training and exposure. A failing step returns at once and leaves the later ones undone.
int32_t SAL_GSENSE2020_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_GSENSE2020_SetSensorShutterMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineShutterCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020_SetSensorShutterMode val:%d\n", static_cast<int>(mode));
  int32_t r = RefuseWhileAcquiring(
      ctx, "SAL_GSENSE2020_SetSensorShutterMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& s = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  r = SAL_Kit_CallSlot(s.IsSensorShutterMode_Settable, ctx, mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterSettable);
  // A mode the sensor has not is refused before the sensor is switched off.
  if (mode != SAL_SHUTTER_GLOBAL && mode != SAL_SHUTTER_ROLLING) {
    KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_SetSensorShutterMode Error: invalid sensor_shutter_mode:%d\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_VALUE;
  }

  r = SAL_GSENSE2020_CallCommand(s.DisableSensor, ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterDisable);
  // The bias voltages of the old mode are removed before anything of the new mode is loaded; the
  // supplies are on again when this returns.
  r = PowerDown(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterPowerDown);

  // True for a camera without a colour filter, so it selects the mono formats below.
  const bool colour_filter_one = d.PixelColorFilter.value == SAL_PCF_NONE;
  if (mode == SAL_SHUTTER_GLOBAL) {
    // Value, minimum and maximum are all set to 10, which leaves the range with a single depth.
    // Rolling does the same with 12.
    d.SensorBitDepth.value = d.SensorBitDepth.min = d.SensorBitDepth.max = kGlobalBitDepth;
    d.Height.max = SAL_GSENSE2020_FULL_SIZE;
    // Matches the single row of the global mode table.
    d.BinningHorizontal.max = 1;
    d.BinningVertical.max = 1;
    // The format has to change with the shutter mode, because the rolling and global lists share
    // no entry and the old format would no longer be settable. Only the definition is written
    // here; Initialize sends the format later with its feature steps.
    d.PixelFormat.value =
        colour_filter_one ? SAL_GSENSE2020_FORMAT_GLOBAL : SAL_GSENSE2020_FORMAT_GLOBAL_CFA;
  } else {  // rolling, the only other mode the check above lets through
    d.SensorBitDepth.value = d.SensorBitDepth.min = d.SensorBitDepth.max = kRollingBitDepth;
    d.Height.max = SAL_GSENSE2020_FULL_SIZE;
    d.BinningHorizontal.max = 2;
    d.BinningVertical.max = 2;
    d.PixelFormat.value =
        colour_filter_one ? SAL_GSENSE2020_FORMAT_ROLLING : SAL_GSENSE2020_FORMAT_ROLLING_CFA;
  }
  d.SensorHeight.min = 1;
  d.SensorHeight.inc = 1;
  d.OffsetY.inc = 1;

  // Gives the supplies that PowerDown has just switched on 15 ms before the sensor is enabled.
  Sleep(kPowerUpMs);
  r = SAL_GSENSE2020_EnableSensor(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterEnable);
  // Rolling writes 0 under the same mask, which clears a global selection left from before.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_CONTROL,
                                   SAL_GSENSE2020_CONTROL_SHUTTER_BITS,
                                   mode == SAL_SHUTTER_GLOBAL ? kControlGlobal : 0u,
                                   kFunc, kLineShutterControlRead, kLineShutterControlWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The table is loaded with the sensor enabled and before the bias voltages rise, so the sensor
  // already holds the registers of its mode when they do.
  r = WriteSensorTable(ctx, mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterRegisters);

  // Stored only after the sensor has taken its registers, but before ReapplyLinePeriod, which asks
  // for the minimum of the current mode.
  d.SensorShutterMode.value = mode;
  r = ReapplyLinePeriod(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterLinePeriod);
  Sleep(1);

  // Each mode has its own bias voltages; PowerOn is shared and follows only if these were
  // accepted.
  r = mode == SAL_SHUTTER_GLOBAL ? SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerGlobal)
                                 : SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerRolling);
  if (r == GC_ERR_SUCCESS) r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerOn);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterPowerUp);

  // Binning is cleared before the window opens to the full height: the
  // window's checks measure it in binned rows until then.
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  // Both stored factors are already 1 at this point, so the vertical setter does not meet an old
  // horizontal factor of 2.
  r = SAL_Kit_CallSlot(s.SetBinningVertical, ctx, 1u);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.SetBinningHorizontal, ctx, 1u);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterBinning);

  // Both values are stored before either setter is called, because each settable check reads the
  // other one: offset 0 is tested against the full height, and the full height against offset 0.
  // An old offset left in the definition could make the full height fail its check.
  d.Height.value = d.Height.max;
  d.OffsetY.value = 0;
  r = SAL_Kit_CallSlot(s.SetOffsetY, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.SetHeight, ctx, d.Height.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterWindow);

  // Switched while binning is 1 by 1, the one combination that both modes support.
  SAL_GSENSE2020_SetModeTable(ctx, mode);

  r = SAL_Kit_CallSlot(s.SetSensorBitDepth, ctx, d.SensorBitDepth.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterBitDepth);
  // Comes after the registers, line period and voltages are final for the new mode.
  r = SAL_GSENSE2020_Train(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineShutterTrain);
  // The sensor was switched off and reloaded, so the stored exposure time has to be sent again.
  return Expect(SAL_Kit_CallSlot(s.SetExposureTime, ctx, d.ExposureTime.value), kFunc,
                kLineShutterExposure);
}

// ---------------------------------------------------------------------------
// Binning

int32_t SAL_GSENSE2020_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GSENSE2020_UpdateSensorMode";
  // Brings sensor and camera registers in line with the stored binning factors. In rolling mode
  // the sensor goes through the full power cycle; in global mode it stays on and only the camera
  // registers and the window are rewritten. Both paths end with the window reset to the full
  // binned size and the exposure sent again.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineModeCtx,
                                "SAL_GSENSE2020_UpdateSensorMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& s = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t shutter = d.SensorShutterMode.value;
  const bool rolling = shutter == SAL_SHUTTER_ROLLING;
  const uint32_t horizontal = d.BinningHorizontal.value;
  const uint32_t vertical = d.BinningVertical.value;
  // What the mode cannot bin or decimate is refused before the sensor is
  // switched off or any register changes.
  if (rolling || shutter == SAL_SHUTTER_GLOBAL) {
    // Rolling accepts a factor of 1 or 2, global only 1. A stored shutter value that is neither
    // mode skips these checks and is refused further down, before any register is accessed.
    if (horizontal != 1 && !(rolling && horizontal == 2)) {
      KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_UpdateSensorMode Error: Invalid horizontal binning\n");
      return GC_ERR_INVALID_PARAMETER;
    }
    if (vertical != 1 && !(rolling && vertical == 2)) {
      KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_UpdateSensorMode Error: Invalid vertical binning\n");
      return GC_ERR_INVALID_PARAMETER;
    }
    if (d.DecimationHorizontal.value != 1) {
      KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_UpdateSensorMode Error: Invalid horizontal decimation\n");
      return GC_ERR_INVALID_PARAMETER;
    }
    if (d.DecimationVertical.value != 1) {
      KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_UpdateSensorMode Error: Invalid vertical decimation\n");
      return GC_ERR_INVALID_PARAMETER;
    }
  }
  // Restarts from the full size on each call, so the halving below does not add up: applying a
  // factor of 2 twice still gives half the width, not a quarter.
  d.WidthMax.value = SAL_GSENSE2020_FULL_SIZE;

  if (rolling) {
    r = SAL_GSENSE2020_CallCommand(s.DisableSensor, ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeDisable);
    r = PowerDown(ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModePowerDown);
    d.HeightMax.value = SAL_GSENSE2020_FULL_SIZE;
    Sleep(kPowerUpMs);
  } else if (shutter == SAL_SHUTTER_GLOBAL) {
    d.HeightMax.value = SAL_GSENSE2020_FULL_SIZE;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_UpdateSensorMode Error: invalid sensor_shutter_mode:%d\n",
           static_cast<int>(shutter));
    return GC_ERR_INVALID_VALUE;
  }

  uint32_t readout = 0;
  uint32_t binning = 0;
  // Both registers are read into local copies, edited step by step, and written back only near the
  // end. The camera thus keeps its old readout setup until the sensor is powered and trained
  // again.
  r = SAL_Kit_ReadCameraRegister(ctx, SAL_GSENSE2020_REG_READOUT, &readout);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_ReadCameraRegister(ctx, SAL_GSENSE2020_REG_BINNING, &binning);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeRead);

  if (rolling) {
    const bool h2 = horizontal == 2;
    // The mask limits the write to bit 7, so the vertical binning bit in the same sensor register
    // is not disturbed.
    r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 0, kHorizontalBinningBit, kSregBinning,
                                                 h2 ? kHorizontalBinningBit : 0u);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeSensor);
    // Replaces only the line field: a factor of 2 puts 0x7F8 there and a factor of 1 puts 0xFF8,
    // while the readout bits 0..2 that Initialize sets are kept.
    readout = (readout & ~kReadoutLineMask) |
              ((h2 ? kReadoutLineBinned : kReadoutLineFull) << kReadoutLineShift);
    binning = h2 ? (binning | kBinningHorizontalBit) : (binning & ~kBinningHorizontalBit);
    // The maximum is counted in binned columns, and the width is set from it below.
    if (h2) d.WidthMax.value /= 2;
  }
  if (rolling) {
    const bool v2 = vertical == 2;
    r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 0, kVerticalBinningBit, kSregBinning,
                                                 v2 ? kVerticalBinningBit : 0u);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeSensor);
    // The field takes the vertical factor itself, 1 or 2, while horizontal binning is a single
    // bit.
    binning = (binning & ~kBinningVerticalMask) | (v2 ? 2u : 1u);
    if (v2) d.HeightMax.value /= 2;
  } else {
    // Reached only in global mode, since any other shutter value has already returned.
    readout = (readout & ~kReadoutLineMask) | (kReadoutLineGlobal << kReadoutLineShift);
    // Clears the horizontal bit and the vertical field in one step and sets a vertical factor of
    // 1, so low bits of 0xA become 0x1.
    binning = (binning & ~kBinningGlobalMask) | 1u;
  }
  if (rolling) {
    r = SAL_GSENSE2020_CallCommand(s.EnableSensor, ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeEnable);
    // With mask 0 and value 0 no register bit is selected. What sets this call apart from the two
    // binning writes above is its wait argument of 1, and it is made once the sensor is enabled.
    r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, 0, 0, 0);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeRefresh);
    r = ReapplyLinePeriod(ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeLinePeriod);
    Sleep(1);
    // The tables build on each other, so their order counts. For address 6 channel 2, rolling sets
    // 1.15, any binning lowers it to 1.1, and vertical binning returns it to 1.15. PowerOn follows
    // last in every case.
    r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerRolling);
    if (r == GC_ERR_SUCCESS && (horizontal == 2 || vertical == 2)) {
      r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerBinned);
    }
    if (r == GC_ERR_SUCCESS && vertical == 2) {
      r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerVerticalBinned);
    }
    if (r == GC_ERR_SUCCESS) r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020_PowerOn);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModePowerUp);
    // Needed only in the rolling path, because only that path has switched the sensor off.
    r = SAL_GSENSE2020_Train(ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeTrain);
  }

  // The two prepared values go out together, now that the sensor runs in its new mode.
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_READOUT, readout);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_BINNING, binning);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeWrite);

  // The window returns to the full size of the new mode. A width kept from unbinned operation
  // could exceed a maximum that has just been halved.
  d.Width.value = d.WidthMax.value;
  d.Height.value = d.HeightMax.value;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeRanges);
  // Sends the window just stored in the definition to the camera, after the ranges have been
  // brought up to date with it.
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_CallSlot(s.SetExposureTime, ctx, d.ExposureTime.value), kFunc,
                kLineModeExposure);
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

// After the binning and decimation steps, the exposure mode, format and
// exposure with their stored values, in the order Initialize applies them.
constexpr SAL_KitReapplyStep kFeatureSteps[] = {
    SAL_KIT_REAPPLY(ExposureMode),
    SAL_KIT_REAPPLY(PixelFormat),
    SAL_KIT_REAPPLY(ExposureTime),
};

// Puts the starting values into the definition. Later steps of Initialize read them from there, so
// this has to run before any of those steps.
void SetContext(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorBlackLevelOffsetRaw.value = 0;
  d.PixelFormat.value = SAL_GSENSE2020_FORMAT_INITIAL;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.SensorShutterMode.value = SAL_SHUTTER_ROLLING;
  d.ExposureMode.value = kExposureModeTimed;
  // Row 0 exists in every mode table, so the index is valid for whichever one is selected.
  ctx->sensor_mode_index = 0;
  SAL_GSENSE2020_SetModeTable(ctx, SAL_SHUTTER_ROLLING);
  // The period starts at the shortest one for the rolling shutter, and value and minimum are set
  // as one so that they agree.
  d.SensorLinePeriod.value = d.SensorLinePeriod.min =
      SAL_GSENSE2020_LineUnitsUs(ctx, SAL_GSENSE2020_LINE_MIN_ROLLING);
  d.SensorLinePeriod.max = SAL_GSENSE2020_LineUnitsUs(ctx, SAL_GSENSE2020_LINE_MAX);
}

}  // namespace

// Brings the camera up from the values SetContext stores. The clock is set while the sensor is
// disabled, the shutter mode step then powers and loads the sensor, and the remaining settings are
// laid on top. Moving a setting ahead of the shutter mode step would let that step overwrite it,
// as it does with binning and the vertical window.
int32_t SAL_GSENSE2020_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GSENSE2020_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020_Initialize started\n");
  SetContext(ctx);
  SAL_Handlers& s = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_GSENSE2020_CallCommand(s.DisableSensor, ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitDisable);
  // SetClocks is called directly because SetSensorInputClock would enable the sensor afterwards.
  // Here it stays disabled until the shutter mode step has cycled its voltages.
  r = SAL_GSENSE2020_SetClocks(ctx, d.DeviceClockFrequency.value / kHzPerMhz);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitClock);

  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // Runs the whole power and register sequence for the rolling mode stored by SetContext.
  r = SAL_Kit_CallSlot(s.SetSensorShutterMode, ctx, d.SensorShutterMode.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitShutter);

  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_CONTROL,
                                   SAL_GSENSE2020_CONTROL_BIT6, 0u, kFunc, kLineInitControlRead,
                                   kLineInitControlWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Writes 2 into bits 0..2 and keeps the line field, so a register reading 0xFF8 would become
  // 0xFFA. UpdateSensorMode masks only the line field, so this value survives later binning
  // changes.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_READOUT, kReadoutBits,
                                   kReadoutInitial, kFunc, kLineInitReadoutRead,
                                   kLineInitReadoutWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The binning and decimation steps, then the features after them; the
  // first step that fails ends both.
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT, kFunc,
                      kLineInitFeatures);
  if (r != GC_ERR_SUCCESS) return r;
  // These run last because the exposure should be applied to the binning and format that will be
  // in use.
  return SAL_Kit_Reapply(kFile, ctx, kFeatureSteps,
                         sizeof(kFeatureSteps) / sizeof(kFeatureSteps[0]), kFunc,
                         kLineInitFeatures);
}

// ---------------------------------------------------------------------------
// Clock

int32_t SAL_GSENSE2020_SetSensorInputClock(SAL_Context* ctx, float clock_mhz) {
  // Takes MHz and changes the clocks only between a disable and an enable of the sensor. It does
  // not check for acquisition itself; SetDeviceClockFrequency does that before it calls here. If
  // setting the clocks fails, the enable is not reached.
  static const char* const kFunc = "SAL_GSENSE2020_SetSensorInputClock";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInputClockCtx);
  int32_t r = SAL_GSENSE2020_CallCommand(ctx->handlers.DisableSensor, ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInputClockDisable);
  r = SAL_GSENSE2020_SetClocks(ctx, clock_mhz);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInputClockSet);
  return Expect(SAL_GSENSE2020_CallCommand(ctx->handlers.EnableSensor, ctx), kFunc,
                kLineInputClockEnable);
}

// Takes Hz and handles everything that depends on the clock. After the clock change the line
// period is applied again, the link is trained again, and the exposure is sent last.
int32_t SAL_GSENSE2020_SetDeviceClockFrequency(SAL_Context* ctx, float frequency_hz) {
  static const char* const kFunc = "SAL_GSENSE2020_SetDeviceClockFrequency";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineClockCtx);
  SAL_Handlers& s = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = SAL_Kit_CallSlot(s.IsDeviceClockFrequency_Settable, ctx, frequency_hz);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineClockSettable);
  r = RefuseWhileAcquiring(
      ctx, "SAL_GSENSE2020_SetDeviceClockFrequency ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_GSENSE2020_SetSensorInputClock(ctx, frequency_hz / kHzPerMhz);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineClockInput);
  // Stored after the clock change succeeded and before the steps below, which work from the
  // definition.
  d.DeviceClockFrequency.value = frequency_hz;
  // The period is stored as a time, so the same value is sent again under the new clock.
  r = ReapplyLinePeriod(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineClockLinePeriod);
  r = SAL_GSENSE2020_Train(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineClockTrain);
  return Expect(SAL_Kit_CallSlot(s.SetExposureTime, ctx, d.ExposureTime.value), kFunc,
                kLineClockExposure);
}

// ---------------------------------------------------------------------------
// Fill

void SAL_GSENSE2020_Fill_Handlers(SAL_Context* ctx) {
  // A null context is ignored without a log entry, as this function has no result to report it
  // with.
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  // The setters also call slots that get no assignment by name below, such as IsWidth_Settable and
  // IsSensorBitDepth_Settable. Those have to be filled separately before a setter that needs them
  // is used.
  s.SetWidth = &SAL_GSENSE2020_SetWidth;
  s.SetHeight = &SAL_GSENSE2020_SetHeight;
  s.IsHeight_Settable = &SAL_GSENSE2020_IsHeight_Settable;
  s.IsPixelFormat_Settable = &SAL_GSENSE2020_IsPixelFormat_Settable;
  // Called in the middle of the assignments, so where it fills a slot that is also assigned
  // further down, such as the binning mode setters, the later assignment is the one that stays.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetOffsetX = &SAL_GSENSE2020_SetOffsetX;
  s.SetOffsetY = &SAL_GSENSE2020_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_GSENSE2020_IsOffsetY_Settable;
  s.SetSensorBitDepth = &SAL_GSENSE2020_SetSensorBitDepth;
  s.SetSensorShutterMode = &SAL_GSENSE2020_SetSensorShutterMode;
  s.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  s.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  s.SetExposureMode = &SAL_GSENSE2020_SetExposureMode;
  s.SetExposureTime = &SAL_GSENSE2020_SetExposureTime;
  s.GetExposureTime = &SAL_GSENSE2020_GetExposureTime;
  s.SetSensorLinePeriod = &SAL_GSENSE2020_SetSensorLinePeriod;
  s.GetTemperatureImageSensorDieRaw = &SAL_GSENSE2020_GetSensorTemperatureRaw;
  s.Initialize = &SAL_GSENSE2020_Initialize;
  s.EnableSensor = &SAL_GSENSE2020_EnableSensor;
  s.DisableSensor = &SAL_GSENSE2020_DisableSensor;
  s.SetSensorRegister = &SAL_GSENSE2020_SetSensorRegister;
  s.GetSensorRegister = &SAL_GSENSE2020_GetSensorRegister;
  s.UpdateSensorMode = &SAL_GSENSE2020_UpdateSensorMode;
  s.SetDeviceClockFrequency = &SAL_GSENSE2020_SetDeviceClockFrequency;
}
