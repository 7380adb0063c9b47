// The IMX811's register program and sensor modes: the program walker, the
// sensor mode from MultipleADC and binning, the bit depth, height and
// vertical offset, the four SLVS-EC croppers and the 10-bit gradation
// compression defaults; with the file's tables (modes, croppers, bit
// depths, the power stages of sal_imx811_power.def and the register
// program of sal_imx811_program.csv).
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_PowerStageRows.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx811_program.gen.h"
#include "platform/kv_log.h"

using sal_imx811::ApplyExposure;
using sal_imx811::ApplyLinePeriod;
using sal_imx811::CheckSettable;
using sal_imx811::Expect;
using sal_imx811::SelectedMode;
using sal_imx811::WriteCamera;
using sal_imx811::WriteSensor;

// ---- tables ----

const SAL_IMX811_ModeRow SAL_IMX811_Modes[SAL_IMX811_MODE_ROWS] = {
    // mode, 0x0300, WidthMax (area 0, 1), HeightMax (area 0, 1), depth min, OffsetY base
    {2, 0, {19200, 19776}, {12800, 13120}, 10, 20},
    {3, 1, {19200, 19776}, {12800, 13120}, 10, 20},
    {4, 2, {19200, 19776}, {12800, 13120}, 10, 20},
    {5, 7, {9600, 9856}, {6400, 6568}, 12, 10},
    {6, 8, {9600, 9856}, {6392, 6608}, 10, 16},
};

const SAL_IMX811_CropperRow SAL_IMX811_Croppers[SAL_IMX811_CROPPER_ROWS] = {
    {2, 0, 9, 0x10C}, {3, 0, 9, 0x10C}, {4, 0, 9, 0x10C}, {5, 4, 4, 0x86}, {6, 4, 4, 0xA8},
};

namespace {

// Tags a row of sal_imx811_power.def with the table it belongs to, so that one list of records can
// feed the three power tables below.
enum class PowerTable { EnableUsb, Enable, Off };
using PowerRow = SAL_PowerStageRow<PowerTable>;
// The macro turns a record of the .def file into a tagged row. The two fields a record does not
// supply, the second and the last of the step, are set to 0 here.
constexpr PowerRow kPowerRows[] = {
#define SAL_IMX811_POWER_STEP(table, select, channel, calculator, volts, ldac, enable) \
  {PowerTable::table, {select, 0, channel, calculator, volts, ldac, enable, 0}},
#include "Layers/SAL/B/sal_imx811_power.def"
#undef SAL_IMX811_POWER_STEP
};
// Adding or removing a record in the .def file stops the build here until the count is adjusted.
// The sizes of the exported arrays are separate constants and have to change with it.
static_assert(std::size(kPowerRows) == 11, "sal_imx811_power.def holds 4 + 6 + 1 records");

}  // namespace

const std::array<PowerStageStep, SAL_IMX811_POWER_ENABLE_USB_RECORDS> SAL_IMX811_PowerEnableUsb =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::EnableUsb>();
const std::array<PowerStageStep, SAL_IMX811_POWER_ENABLE_RECORDS> SAL_IMX811_PowerEnable =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::Enable>();
const std::array<PowerStageStep, 1> SAL_IMX811_PowerOff =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::Off>();

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX811_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitRegsCtx = 1021;
// These are fixed numbers and not __LINE__, so edits to the file leave the numbers in failure
// reports unchanged. Several steps share one number, which therefore narrows a failure down to a
// group of steps.
constexpr int kLineInitRegsWrite = 1046;
constexpr int kLineModeCtx = 1071;
constexpr int kLineModeRegister = 1118;
constexpr int kLineModeProgram = 1125;
constexpr int kLineModeWindow = 1144;
constexpr int kLineModeLink = 1158;
constexpr int kLineModeTraining = 1166;
constexpr int kLineDepthCtx = 1181;
constexpr int kLineDepthSettable = 1193;
constexpr int kLineDepthSteps = 1213;
constexpr int kLineDepthTraining = 1252;
constexpr int kLineDepthBinning = 1260;
constexpr int kLineHeightCtx = 1281;
constexpr int kLineHeightSteps = 1307;
constexpr int kLineOffsetYCtx = 1351;
constexpr int kLineOffsetYSteps = 1372;
constexpr int kLineCropperCtx = 1401;
constexpr int kLineCropperWrite = 1447;
constexpr int kLineGradationCtx = 1466;
constexpr int kLineGradationWrite = 1469;

// The bit depths: the code of 0x0302 (also the program column), the black
// level the depth starts with and the SLVS-EC format code.
struct DepthRow {
  uint32_t bit_depth;
  // Runs against the depth: 10 bits is code 3 and 16 bits is code 0. Since the code is also the
  // column of the register program, the two cannot be renumbered separately.
  uint32_t code;
  // Follows 2^(depth - 4) - 1, so 10 bits gives 64 - 1 = 63 and 16 bits gives 4096 - 1 = 4095.
  uint32_t black_level;
  uint32_t format;
};
constexpr DepthRow kDepthRows[] = {
    {10, 3, 63, 1},
    {12, 2, 255, 2},
    {14, 1, 1023, 3},
    {16, 0, 4095, 4},
};

// Returns null for a depth without a row. The callers turn that into a failure before they use the
// row.
const DepthRow* FindDepth(uint32_t bit_depth) {
  for (const DepthRow& row : kDepthRows) {
    if (row.bit_depth == bit_depth) return &row;
  }
  return nullptr;
}

// The sensor modes without binning by MultipleADC.
struct AdcRow {
  uint32_t multiple_adc;
  uint32_t mode;
};
// There is no row for 3, so RequestedMode rejects a MultipleADC of 3 although it lies below
// kMultipleAdcMax.
constexpr AdcRow kAdcModes[] = {{1, 2}, {2, 3}, {4, 4}};

// Applied to the value read back, so that other bits of the register cannot make an unchanged mode
// look like a change and start a training.
constexpr uint32_t kModeRegisterMask = 0x1F;  // 0x0300 bits 0-4
constexpr uint32_t kMultipleAdcMax = 4;
// With binning the mode follows from the binning pattern alone, so the upper limit of MultipleADC
// drops from 4 to 1.
constexpr uint32_t kMultipleAdcMaxBinned = 1;

// The pixels per line sent over SLVS-EC without and with binning.
constexpr uint32_t kLineWidthFull = 4944;
// Half of the unbinned 4944.
constexpr uint32_t kLineWidthBinned = 2472;

// Sensor registers of the readout window.
constexpr uint32_t kSensorHeightLatch = 0x1871;
constexpr uint32_t kSensorHeightLow = 0x1889;
constexpr uint32_t kSensorHeightHigh = 0x188A;  // 6 bits
constexpr uint32_t kSensorHeightHighMask = 0x3F;
constexpr uint32_t kSensorOffsetLow = 0x1879;
constexpr uint32_t kSensorOffsetHigh = 0x187A;  // 7 bits
constexpr uint32_t kSensorOffsetHighMask = 0x7F;
// Masked rows that the active-and-masked area skips: unbinned, binned mono
// and binned Bayer.
constexpr uint32_t kMaskedRowsFull = 268;
constexpr uint32_t kMaskedRowsMono = 184;
constexpr uint32_t kMaskedRowsBayer = 142;

// The cropper words (registers 94 and 121).
constexpr uint32_t kCropperCount = 4;
constexpr uint32_t kCropperSetup = 0xA0000000u;
constexpr uint32_t kCropperEnable = 0x10000000u;
constexpr uint32_t kCropperMaskedUnbinned = 0x400000u;
constexpr uint32_t kCropperBayerBinned = 0x200000u;
constexpr uint32_t kCropperWidthMask = 0xFFF;
constexpr uint32_t kCropperLineMask = 0xFFF;
constexpr uint32_t kCropperMaskedBinnedC = 4;
// Lies above the cropper number, which takes bits 16 to 18 for the values 1 to 4, and above the 16
// height bits, so the three parts can be combined with OR.
constexpr uint32_t kCropperHeightWord = 0x200000u;
constexpr uint32_t kCropperHeightMask = 0xFFFF;

constexpr uint32_t kImageAreaActiveAndMasked = 1;
constexpr uint32_t kPatternMono = 1;

[[nodiscard]] bool ActiveAndMasked(const SAL_CameraDefinition& d) {
  return d.ImageArea.value == kImageAreaActiveAndMasked;
}

// Index into width_max and height_max of a mode row. For mode 2, index 0 gives 19200 x 12800 and
// index 1 gives 19776 x 13120.
[[nodiscard]] uint32_t AreaIndex(const SAL_CameraDefinition& d) { return ActiveAndMasked(d) ? 1 : 0; }

// The entry of the window setters: refused while acquiring, then the
// trace and the Is..._Settable slot (an empty slot accepts).
[[nodiscard]] int32_t EnterWindowSetter(SAL_Context* ctx, SAL_IsSettableU32Fn settable, uint32_t value,
                          const char* function, int line_ctx, int line_steps,
                          const char* acquiring_message) {
  // The guard has to come first: nothing may be checked or written while the camera acquires. It
  // reports with line_ctx, while a refused value is reported with line_steps.
  const int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, line_ctx, acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s\n", function);
  return CheckSettable(settable, ctx, value, function, line_steps);
}

// A sensor row number into its low register and the masked high bits.
[[nodiscard]] int32_t WriteRows(SAL_Context* ctx, uint32_t low, uint32_t high, uint32_t high_mask,
                  uint32_t rows, const char* function, int line) {
  // The low register takes bits 0 to 7 and the high one the bits from 8 up. For example 12852 is
  // 0x3234, so 0x34 goes to the low and 0x32 to the high register. Bits beyond the mask are
  // dropped without an error. If the first write fails, the high register is not touched.
  const int32_t r = WriteSensor(ctx, low, rows & 0xFFu, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, high, (rows >> 8) & high_mask, function, line);
}

// The mode row the settings ask for, or -1019 with the message for a
// MultipleADC other than 1, 2 or 4 without binning.
[[nodiscard]] int32_t RequestedMode(const SAL_CameraDefinition& d, const SAL_IMX811_ModeRow** row) {
  // 0 stands for "no match", which works because no row of kAdcModes uses mode 0.
  uint32_t mode = 0;
  if (d.BinningHorizontal.value == 1) {
    for (const AdcRow& adc : kAdcModes) {
      if (adc.multiple_adc == d.MultipleADC.value) mode = adc.mode;
    }
    if (mode == 0) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX811_UpdateSensorMode Error: invalid MultipleADC value:%d\n",
             static_cast<int>(d.MultipleADC.value));
      return GC_ERR_INVALID_VALUE;
    }
  } else {
    // MultipleADC is not looked at here, so with binning it cannot cause a refusal. A pattern
    // other than mono counts as Bayer.
    mode = d.BinningHorizontalPattern.value == kPatternMono ? SAL_IMX811_MODE_MONO_BINNED
                                                             : SAL_IMX811_MODE_BAYER_BINNED;
  }
  *row = SAL_IMX811_FindMode(mode);
  return GC_ERR_SUCCESS;
}

// Width := WidthMax, Height := HeightMax (values and maxima), offsets 0,
// the maxima of WidthMax and HeightMax := their values.
constexpr SAL_KitFullWindowRule kFullWindow = {0, 1, 0, SAL_KIT_UPDATE_INCREMENTS_AND_RANGES};

// The steps of a mode change after 0x0300 is written, up to the training.
[[nodiscard]] int32_t ApplyMode(SAL_Context* ctx, const char* fn) {
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t mode = 0;
  // The steps form a chain on r: after the first failure the rest is skipped and that error is
  // returned. UpdateSensorMode must have written 0x0300 and the new WidthMax and HeightMax before
  // this runs.
  int32_t r = SelectedMode(ctx, &mode, fn, kLineModeProgram);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX8xx_InitRegisters(ctx, mode, d.SensorBitDepth.value), fn, kLineModeProgram);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode, d.SensorBitDepth.value), fn, kLineModeProgram);
  }
  if (r == GC_ERR_SUCCESS) {
    // The depth passed is the one already stored, so SAL_IMX811_SetSensorBitDepth sees no change
    // and does not train. The training is left to UpdateSensorMode, which does it once at the end.
    // The call still sets the black level back to the default of the depth.
    r = Expect(
        SAL_Kit_CallSlot(ctx->handlers.SetSensorBitDepth, ctx, d.SensorBitDepth.value), fn,
        kLineModeProgram);
  }
  if (r == GC_ERR_SUCCESS) r = ApplyLinePeriod(ctx, fn, kLineModeProgram);
  if (r == GC_ERR_SUCCESS) {
    // A window from the former mode may not fit the new one: a height of 12800 is too large for
    // mode 5 with its 6400 rows. The window therefore goes to the new maxima before the window
    // steps are applied again.
    r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, fn, kLineModeWindow);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, fn,
                        kLineModeWindow);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Has to be set before the croppers are written below, because in the active-and-masked area
  // without binning the 10-bit setup word contains this length. The bit depth setter above has
  // already written the croppers once with the former length.
  ctx->slvs_ec_line_length = d.BinningHorizontal.value == 1 ? kLineWidthFull : kLineWidthBinned;
  // With both factors at 1 the slot is not needed and may be empty. With a larger factor an empty
  // slot fails the mode change with GC_ERR_NOT_IMPLEMENTED.
  if (ctx->fpga_binning_horizontal > 1 || ctx->fpga_binning_vertical > 1) {
    const SAL_CommandFn slot = ctx->handlers.UpdateFPGABinMode;
    r = Expect(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, fn, kLineModeLink);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_IMX811_SetSLVS_EC_Cropper(ctx), fn, kLineModeLink);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_SLVS_EC_UpdatePacketLength(ctx), fn, kLineModeLink);
  return r;
}

}  // namespace

// ---- table look-ups ----

const SAL_IMX811_ModeRow* SAL_IMX811_FindMode(uint32_t mode) {
  // Returns null for a mode without a row; the table covers modes 2 to 6.
  for (const SAL_IMX811_ModeRow& row : SAL_IMX811_Modes) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

const SAL_IMX811_CropperRow* SAL_IMX811_FindCropper(uint32_t mode) {
  for (const SAL_IMX811_CropperRow& row : SAL_IMX811_Croppers) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

const SAL_KitProgram* SAL_IMX811_Program() { return &IMX811_RegisterProgram; }

// On an unknown depth it returns false and leaves *column as it was, so the caller must test the
// result before using the column.
bool SAL_IMX811_ProgramColumn(uint32_t bit_depth, uint32_t* column) {
  const DepthRow* row = FindDepth(bit_depth);
  if (row == nullptr) return false;
  *column = row->code;
  return true;
}

int32_t SAL_IMX811_WriteSensorList(const SAL_SensorFile& file, SAL_Context* ctx,
                                   const SAL_IMX811_SensorWrite* writes, uint32_t count,
                                   const char* function, int line) {
  // Writes in table order and stops at the first failure; the registers written up to then keep
  // their new values. A count of 0 succeeds without a write.
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = SAL_Kit_Expect(
        file, SAL_Kit_WriteSensorRegister(ctx, writes[i].address, writes[i].value), function,
        line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- register program ----

int32_t SAL_IMX8xx_InitRegisters(SAL_Context* ctx, uint32_t mode, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX8xx_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitRegsCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX8xx_InitRegisters\n");
  uint32_t column = 0;
  // The depth is checked ahead of the sensor type, and the two refusals differ: GC_ERR_ERROR for
  // the depth, GC_ERR_INVALID_VALUE for the type. Both come before the first register write.
  if (!SAL_IMX811_ProgramColumn(bit_depth, &column)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX8xx_InitRegisters ERROR: unsupported SensorBitDepth %d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_ERROR;
  }
  if (sal_imx4xx::SensorType(ctx) != SAL_IMX811_SENSOR_TYPE) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX8xx_InitRegisters ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // A mode the program has no rows for writes nothing.
  const SAL_KitProgram* program = SAL_IMX811_Program();
  if (SAL_Kit_FindProgramKey(program, mode) == nullptr) return GC_ERR_SUCCESS;
  // The mode picks the rows and the depth picks the column, for example column 2 for 12 bits.
  return Expect(SAL_Kit_RunProgram(ctx, program, mode, column), kFn, kLineInitRegsWrite);
}

// ---- sensor mode ----

int32_t SAL_IMX811_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX811_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_UpdateSensorMode\n");
  SAL_CameraDefinition& d = ctx->definition;
  const SAL_IMX811_ModeRow* row = nullptr;
  // Runs before anything is changed, so a refused MultipleADC leaves the camera definition and the
  // sensor as they were.
  int32_t r = RequestedMode(d, &row);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t area = AreaIndex(d);
  d.MultipleADC.max = d.BinningHorizontal.value == 1 ? kMultipleAdcMax : kMultipleAdcMaxBinned;
  d.SensorBitDepth.min = row->bit_depth_min;
  // Binned Bayer data is read at 12 bits at least.
  if (row->mode == SAL_IMX811_MODE_BAYER_BINNED && d.SensorBitDepth.value < row->bit_depth_min) {
    // Raised here, before ApplyMode, so that the register program, the XVS period and the bit
    // depth setter work with the same depth: a stored 10 becomes 12.
    d.SensorBitDepth.value = row->bit_depth_min;
  }
  // ApplyMode resets the window to these maxima, so they have to hold the new mode's values by
  // then.
  d.WidthMax.value = row->width_max[area];
  d.HeightMax.value = row->height_max[area];

  // The mode is read before it is overwritten: the old value decides whether the link is trained
  // and is what a failed change puts back.
  uint32_t previous = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, SAL_IMX811_SENSOR_MODE_REG, &previous), kFn,
             kLineModeRegister);
  if (r != GC_ERR_SUCCESS) return r;
  previous &= kModeRegisterMask;
  r = WriteSensor(ctx, SAL_IMX811_SENSOR_MODE_REG, row->mode_register, kFn, kLineModeRegister);
  // Going from mode 2 to mode 4 takes the register from 0 to 2 and counts as a change. Asking for
  // mode 4 again does not, yet ApplyMode still runs in full and only the training is left out.
  // With sensor_init_disabled set there is neither training nor putting back.
  const bool changed = row->mode_register != previous && ctx->sensor_init_disabled == 0;
  if (r == GC_ERR_SUCCESS) r = ApplyMode(ctx, kFn);
  if (r == GC_ERR_SUCCESS && changed) r = Expect(SAL_IMX811_Train(ctx), kFn, kLineModeTraining);
  if (r != GC_ERR_SUCCESS && changed) {
    // The mode register decides whether the next update trains the link: it
    // gets the previous mode back, so that a retry of this change trains.
    (void)SAL_Kit_WriteSensorRegister(ctx, SAL_IMX811_SENSOR_MODE_REG, previous);
  }
  return r;
}

// ---- bit depth ----

int32_t SAL_IMX811_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX811_SetSensorBitDepth";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineDepthCtx,
                                "SAL_IMX811_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetSensorBitDepth\n");
  SAL_CameraDefinition& d = ctx->definition;
  // With sensor initialisation disabled the depth is just stored: no settable check, no table
  // look-up and no register write.
  if (ctx->sensor_init_disabled != 0) {
    d.SensorBitDepth.value = bit_depth;
    return GC_ERR_SUCCESS;
  }
  r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn,
                    kLineDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Kept for two uses: deciding whether the link has to be trained, and restoring the stored depth
  // after a failure.
  const uint32_t previous = d.SensorBitDepth.value;
  uint32_t mode = 0;
  r = SelectedMode(ctx, &mode, kFn, kLineDepthSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const DepthRow* depth = FindDepth(bit_depth);
  if (depth == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX811_SetSensorBitDepth Error: invalid value:%d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_INVALID_VALUE;
  }
  r = WriteSensor(ctx, SAL_IMX811_SENSOR_DEPTH_REG, depth->code, kFn, kLineDepthSteps);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_IMX811_FindMode(mode) == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX811_SetSensorBitDepth Error: invalid mode:%d\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_VALUE;
  }

  // Until the link has trained for the new depth, a failure puts the old
  // depth back, so that a retry sees the change again and trains.
  const uint32_t previous_black_max = d.SensorBlackLevelOffsetRaw.max;
  // Stored before the steps run, because the cropper setup reads the depth from the definition and
  // not from a parameter.
  d.SensorBitDepth.value = bit_depth;
  r = Expect(SAL_IMX8xx_InitRegisters(ctx, mode, bit_depth), kFn, kLineDepthSteps);
  if (r == GC_ERR_SUCCESS) {
    // Replaces the black level that was set before with the default of the new depth, for example
    // 255 for 12 bits.
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                                depth->black_level),
               kFn, kLineDepthSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    d.SensorBlackLevelOffsetRaw.min = 0;
    // The largest value of the depth: 4095 for 12 bits, 65535 for 16 bits.
    d.SensorBlackLevelOffsetRaw.max = (1u << bit_depth) - 1;
    r = ApplyLinePeriod(ctx, kFn, kLineDepthSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode, bit_depth), kFn, kLineDepthSteps);
  }
  // Comes after the line period and the XVS period, so the exposure is applied on the timing of
  // the new depth.
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineDepthSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX_SLVS_EC_SetFormat(ctx, depth->format), kFn, kLineDepthSteps);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX811_SetSLVS_EC_Cropper(ctx), kFn, kLineDepthSteps);
  // Training comes after the format and the croppers are set for the new depth. A call with the
  // depth already in use repeats the steps above without it.
  if (r == GC_ERR_SUCCESS && bit_depth != previous && ctx->sensor_init_disabled == 0) {
    r = Expect(SAL_IMX811_Train(ctx), kFn, kLineDepthTraining);
  }
  if (r != GC_ERR_SUCCESS) {
    d.SensorBitDepth.value = previous;
    d.SensorBlackLevelOffsetRaw.max = previous_black_max;
    return r;
  }
  // From here on a failure is returned without restoring the old depth, since the sensor and the
  // link already work with the new one.
  if (sal_imx4xx::InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_X4G3) {
    r = Expect(SAL_IMX4xx_UpdateBinningRanges(ctx), kFn, kLineDepthBinning);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_SetFPGABinModule(ctx), kFn, kLineDepthBinning);
  }
  return r;
}

// ---- height and vertical offset ----

int32_t SAL_IMX811_SetHeight(SAL_Context* ctx, uint32_t height) {
  static constexpr const char* kFn = "SAL_IMX811_SetHeight";
  // The slot is read while the arguments are built, before the guard inside EnterWindowSetter
  // runs, so a null context has to be caught here as well.
  int32_t r = EnterWindowSetter(ctx, ctx != nullptr ? ctx->handlers.IsHeight_Settable : nullptr,
                                height, kFn, kLineHeightCtx, kLineHeightSteps,
                                "SAL_IMX811_SetHeight ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Stored before the register writes, because the cropper step further down takes the height from
  // the definition.
  d.Height.value = height;
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;

  uint32_t skip = 0;
  if (ActiveAndMasked(d)) {
    if (d.BinningHorizontal.value == 1) {
      skip = kMaskedRowsFull;
    } else {
      skip = d.BinningHorizontalPattern.value == kPatternMono ? kMaskedRowsMono : kMaskedRowsBayer;
    }
  }
  // Height counts rows after FPGA binning, while the sensor has to deliver the rows before it: a
  // height of 3200 with a vertical factor of 2 needs 6400 rows.
  const uint32_t rows = height * ctx->fpga_binning_vertical;
  r = WriteSensor(ctx, kSensorHeightLatch, 1, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) {
    // The sensor is given the rows without the masked ones, while the camera register below gets
    // the full count. For 13120 rows unbinned in the active-and-masked area the sensor gets 13120
    // - 268 = 12852.
    r = WriteRows(ctx, kSensorHeightLow, kSensorHeightHigh, kSensorHeightHighMask, rows - skip,
                  kFn, kLineHeightSteps);
  }
  uint32_t mode = 0;
  if (r == GC_ERR_SUCCESS) r = SelectedMode(ctx, &mode, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode, d.SensorBitDepth.value), kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) r = WriteCamera(ctx, SAL_IMX811_REG_HEIGHT, rows, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX811_SetSLVS_EC_Cropper(ctx), kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = SAL_IMX4xx_FollowHeight(kFile, ctx, kFn, kLineHeightSteps);
  return r;
}

int32_t SAL_IMX811_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static constexpr const char* kFn = "SAL_IMX811_SetOffsetY";
  int32_t r = EnterWindowSetter(ctx, ctx != nullptr ? ctx->handlers.IsOffsetY_Settable : nullptr,
                                offset_y, kFn, kLineOffsetYCtx, kLineOffsetYSteps,
                                "SAL_IMX811_SetOffsetY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t base = 0;
  // In the active-and-masked area the base stays 0 and the mode is not needed. Otherwise the base
  // of the mode is added.
  if (!ActiveAndMasked(d)) {
    uint32_t mode = 0;
    r = SelectedMode(ctx, &mode, kFn, kLineOffsetYSteps);
    if (r != GC_ERR_SUCCESS) return r;
    const SAL_IMX811_ModeRow* row = SAL_IMX811_FindMode(mode);
    if (row == nullptr) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX811_SetOffsetY Error: invalid selected_mode:%d\n",
             static_cast<int>(mode));
      return GC_ERR_INVALID_VALUE;
    }
    base = row->offset_y_base;
  }
  // In mode 2 outside the active-and-masked area, an offset of 100 without FPGA binning is written
  // as 100 + 20 = 120. The base is already in sensor rows and is not multiplied by the binning
  // factor.
  r = WriteRows(ctx, kSensorOffsetLow, kSensorOffsetHigh, kSensorOffsetHighMask,
                offset_y * ctx->fpga_binning_vertical + base, kFn, kLineOffsetYSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored once the sensor has taken the offset, so a failed write leaves the old value. The range
  // and header updates that follow need the new one in place.
  d.OffsetY.value = offset_y;
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineOffsetYSteps);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineOffsetYSteps);
  return r;
}

// ---- SLVS-EC croppers ----

int32_t SAL_IMX811_SetSLVS_EC_Cropper(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX811_SetSLVS_EC_Cropper";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCropperCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetSLVS_EC_Cropper\n");
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t mode = 0;
  int32_t r = SelectedMode(ctx, &mode, kFn, kLineCropperCtx);
  if (r != GC_ERR_SUCCESS) return r;
  // The width in units of 64 pixels: 19200 gives 300 and 9600 gives 150.
  const uint32_t width =
      ((d.WidthMax.value * ctx->fpga_binning_horizontal) >> 6) & kCropperWidthMask;
  const bool ten_bits = d.SensorBitDepth.value == 10;
  uint32_t enable = kCropperEnable;
  uint32_t fixed = 0;
  uint32_t c = 0;
  uint32_t b = 0;
  if (ActiveAndMasked(d) && d.BinningVertical.value == 1) {
    fixed = kCropperMaskedUnbinned;
    // The 10-bit case carries the line length in units of 16 instead of the width: 4944 / 16 =
    // 309. The other depths leave this field at 0 and, one line down, the enable bit clear.
    if (ten_bits) fixed |= (ctx->slvs_ec_line_length >> 4) & kCropperLineMask;
    enable = ten_bits ? kCropperEnable : 0;
  } else if (ActiveAndMasked(d)) {
    fixed = width | (mode == SAL_IMX811_MODE_BAYER_BINNED ? kCropperBayerBinned : 0);
    c = kCropperMaskedBinnedC;
  } else if (const SAL_IMX811_CropperRow* row = SAL_IMX811_FindCropper(mode)) {
    // The row's g is split: its low 8 bits go to bits 20 to 27 and its bit 8 goes to bit 19. For
    // 0x10C that is 0xC00000 plus 0x80000, so with a width of 300 the result is 0xC8012C.
    fixed = width | ((row->g & 0xFFu) << 20) | (((row->g >> 8) & 1u) << 19);
    c = row->c;
    b = row->b;
  }
  // Takes bits 12 to 18, between the width and the split g value, so the fields do not overlap. It
  // goes into the setup of croppers 1 and 2; croppers 3 and 4 get 0 there.
  const uint32_t window = ((c & 7u) << 16) | ((b & 0xFu) << 12);
  const uint32_t height = (d.Height.value * ctx->fpga_binning_vertical) & kCropperHeightMask;
  // Counts from 1 because the number itself is sent. The setup word does not contain it, only the
  // height word written right after it does, so the two writes must stay paired and in this order.
  for (uint32_t j = 1; j <= kCropperCount; ++j) {
    const uint32_t setup = kCropperSetup | enable | fixed | (j <= 2 ? window : 0);
    r = WriteCamera(ctx, SAL_IMX811_REG_CROPPER_SETUP, setup, kFn, kLineCropperWrite);
    if (r == GC_ERR_SUCCESS) {
      // For cropper 1 and 12800 rows the word is 0x10000 + 0x200000 + 0x3200 = 0x213200.
      r = WriteCamera(ctx, SAL_IMX811_REG_CROPPER_HEIGHT, (j << 16) | kCropperHeightWord | height,
                      kFn, kLineCropperWrite);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- gradation compression ----

int32_t SAL_IMX811_SetDefaultGradationCompressionFor10bits(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX811_SetDefaultGradationCompressionFor10bits";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGradationCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetDefaultGradationCompressionFor10bits\n");
  // Writes the fixed list without looking at the current bit depth, so the caller has to choose
  // the moment. A failure part way leaves the earlier entries written.
  return SAL_IMX811_WriteSensorList(kFile, ctx, SAL_IMX811_GRADATION_10BIT, kFn,
                                    kLineGradationWrite);
}
