// The X4G3 board's region of interest and readout modes of the IMX411,
// IMX455 and IMX461: the absolute image offsets, the FPGA's SLVS-EC
// cropper, OffsetY and Height (both keep the absolute offsets; Height also
// sets the cropper and the readout height), the default resolution of a
// readout mode and the three UpdateSensorMode handlers that turn binning
// into a readout mode and re-apply what depends on it.
//
// The readout-mode, cropper and binning tables are data
// (sal_imx4xx_x4g3_modes_*.def). Messages quote the board file's path.
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX4XX_KAVRI_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineOffsetsCtx = 1402;
constexpr int kLineCropperCtx = 1441;
constexpr int kLineCropperWrite = 1468;
constexpr int kLineOffsetYCtx = 1490;
constexpr int kLineOffsetYSteps = 1521;
constexpr int kLineHeightCtx = 1545;
constexpr int kLineHeightSteps = 1590;
constexpr int kLineResolutionCtx = 1612;
constexpr int kLineResolutionRow = 1613;
constexpr int kLineResolutionSteps = 1650;
constexpr int kLineModeCtx = 1671;
constexpr int kLineModeSteps = 1738;
constexpr int kLineModeTraining = 1786;

// ---- the tables ----

const SAL_IMX4xx_X4G3_ReadoutMode kReadoutModes[] = {
#define IMX4XX_X4G3_READOUT_ROW(type, mode, aw, ah, amin, fw, fh, fmin, inc, top, extra) \
  {type, mode, aw, ah, amin, fw, fh, fmin, inc, top, extra},
#include "Layers/SAL/B/sal_imx4xx_x4g3_modes_readout.def"
#undef IMX4XX_X4G3_READOUT_ROW
};
static_assert(std::size(kReadoutModes) == 14, "4 IMX411, 6 IMX455 and 4 IMX461 readout modes");

// The cropper tables: area 1 (SAL_IMAGE_AREA_FULL_ARRAY) the active and
// masked pixels, area 0 the active ones.
struct CropperRow {
  uint32_t sensor_type;
  uint32_t area;
  uint32_t mode;
  uint32_t h_fine;    // 0-7
  uint32_t h_coarse;  // 0-15, units of 8 pixels
  uint32_t w16;       // width in units of 16 pixels
  uint32_t v_skip;    // rows skipped at the top, 0-255
};
constexpr CropperRow kCropperRows[] = {
#define IMX4XX_X4G3_CROPPER_ROW(type, area, mode, h_fine, h_coarse, w16, v_skip) \
  {type, area, mode, h_fine, h_coarse, w16, v_skip},
#include "Layers/SAL/B/sal_imx4xx_x4g3_modes_cropper.def"
#undef IMX4XX_X4G3_CROPPER_ROW
};
static_assert(std::size(kCropperRows) == 28, "two tables of 4, 6 and 4 modes per sensor");

// The readout mode of each binning factor.
struct BinningRow {
  uint32_t sensor_type;
  uint32_t binning;
  uint32_t mode;  // without binning: 2 stays 2
  uint32_t parallel_adc_max;
  uint32_t bit_depth_min;
  uint32_t bit_depth_max;
  uint32_t control_bit2;  // camera register 64 bit 2
};
constexpr BinningRow kBinningRows[] = {
#define IMX4XX_X4G3_BINNING_ROW(type, binning, mode, adc, depth_min, depth_max, bit2) \
  {type, binning, mode, adc, depth_min, depth_max, bit2},
#include "Layers/SAL/B/sal_imx4xx_x4g3_modes_binning.def"
#undef IMX4XX_X4G3_BINNING_ROW
};
static_assert(std::size(kBinningRows) == 9, "binning 1, 2 and 3 of three sensors");

[[nodiscard]] bool IsBoardSensor(uint32_t sensor_type) {
  return sensor_type == SAL_IMX4XX_TYPE_IMX411 || sensor_type == SAL_IMX4XX_TYPE_IMX455 ||
         sensor_type == SAL_IMX4XX_TYPE_IMX461;
}

const CropperRow* FindCropper(uint32_t sensor_type, uint32_t area, uint32_t mode) {
  for (const CropperRow& row : kCropperRows) {
    if (row.sensor_type == sensor_type && row.area == area && row.mode == mode) return &row;
  }
  return nullptr;
}

// The first row of the sensor's active-and-masked table.
const CropperRow* CropperReference(uint32_t sensor_type) {
  for (const CropperRow& row : kCropperRows) {
    if (row.sensor_type == sensor_type && row.area == SAL_IMAGE_AREA_FULL_ARRAY) return &row;
  }
  return nullptr;
}

const BinningRow* FindBinning(uint32_t sensor_type, uint32_t binning) {
  for (const BinningRow& row : kBinningRows) {
    if (row.sensor_type == sensor_type && row.binning == binning) return &row;
  }
  return nullptr;
}

// Horizontal start of a cropper row in pixels.
[[nodiscard]] int64_t CropperStart(const CropperRow& row) { return row.h_fine + 8 * int64_t{row.h_coarse}; }

// ---- register words ----

constexpr uint32_t kCropperEnable = 0xB0000000u;
constexpr uint32_t kCropperSkipShift = 20;
constexpr uint32_t kCropperFineShift = 16;
constexpr uint32_t kCropperFineMask = 0x7;
constexpr uint32_t kCropperCoarseShift = 12;
constexpr uint32_t kCropperCoarseMask = 0xF;
constexpr uint32_t kCropperWidthMask = 0xFFF;
// Sensor window registers keep 6 high bits.
constexpr uint32_t kHighBitsMask = 0x3F;
// First sensor row of the image by horizontal binning other than 3 and 3.
constexpr uint32_t kFirstRowImx411And461[2] = {81, 85};
constexpr uint32_t kFirstRowImx455[2] = {25, 27};
// Register 64 bits 1 and 2, rewritten by a mode change.
constexpr uint32_t kModeControlBits = 0x6;
// The black level that a mode change programs at 16 bits, shifted down by
// the bits less.
constexpr uint32_t kBlackLevel16 = 4095;

[[nodiscard]] int32_t Step(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// A 14-bit sensor row number into its low and high registers.
[[nodiscard]] int32_t WriteSensorRows(SAL_Context* ctx, uint32_t low_address, uint32_t high_address,
                        uint32_t rows, const char* function, int line) {
  const int32_t r =
      Step(SAL_Kit_WriteSensorRegister(ctx, low_address, rows & 0xFFu), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SAL_Kit_WriteSensorRegister(ctx, high_address, (rows >> 8) & kHighBitsMask), function,
              line);
}

[[nodiscard]] int32_t SelectedMode(SAL_Context* ctx, uint32_t* mode, const char* function, int line) {
  return Step(SAL_IMX4xx_GetSelectedSensorMode(ctx, mode), function, line);
}

[[nodiscard]] bool FullArray(const SAL_Context* ctx) {
  return ctx->definition.ImageArea.value == SAL_IMAGE_AREA_FULL_ARRAY;
}

[[nodiscard]] int32_t ApplyExposure(SAL_Context* ctx, const char* function, int line) {
  return Step(
      SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value),
      function, line);
}

// The window slots in the order the default resolution applies them.
constexpr SAL_KitReapplyStep kDefaultWindowSteps[] = {
    SAL_KIT_REAPPLY(OffsetX), SAL_KIT_REAPPLY(OffsetY), SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(Width)};

// The full window of a new readout mode: Width and Height at the maxima
// that the default resolution left, both offsets 0.
constexpr SAL_KitFullWindowRule kFullWindow = {0, 0, 0, SAL_KIT_UPDATE_MAX_RANGES};

// What differs between the three mode changes.
struct ModeChange {
  uint32_t sensor_type;
  const char* name;                // in every message
  const char* acquiring_message;
  bool resets_window;              // the window slots and the absolute offsets again
  bool reapplies_gain_selector;
};
constexpr ModeChange kImx411ModeChange = {
    SAL_IMX4XX_TYPE_IMX411, "SAL_IMX411_UpdateSensorMode",
    "SAL_IMX411_UpdateSensorMode ERROR: acquisition is running\n", true, false};
constexpr ModeChange kImx455ModeChange = {
    SAL_IMX4XX_TYPE_IMX455, "SAL_IMX455_UpdateSensorMode",
    "SAL_IMX455_UpdateSensorMode ERROR: acquisition is running\n", false, true};
constexpr ModeChange kImx461ModeChange = {
    SAL_IMX4XX_TYPE_IMX461, "SAL_IMX461_X4G3_UpdateSensorMode",
    "SAL_IMX461_X4G3_UpdateSensorMode ERROR: acquisition is running\n", true, true};

// The mode of the binning factors (both must be equal) with its row, or
// -1009 with the message.
[[nodiscard]] int32_t ChooseMode(const SAL_CameraDefinition& d, const ModeChange& change, uint32_t current,
                   const BinningRow** row, uint32_t* mode) {
  const uint32_t binning = d.BinningHorizontal.value;
  *row = FindBinning(change.sensor_type, binning);
  if (*row == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid horizontal binning\n", change.name);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.BinningVertical.value != binning) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid vertical binning\n", change.name);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Unbinned, the parallel-ADC mode stays.
  *mode = binning == 1 && current == 2 ? 2 : (*row)->mode;
  return GC_ERR_SUCCESS;
}

// The steps of a mode change after the mode is chosen, up to the training.
[[nodiscard]] int32_t ApplyMode(SAL_Context* ctx, const ModeChange& change, const BinningRow& binning,
                  const SAL_IMX4xx_X4G3_ReadoutMode& readout, uint32_t mode) {
  SAL_CameraDefinition& d = ctx->definition;
  const char* fn = change.name;
  const uint32_t depth = d.SensorBitDepth.value;
  int32_t r = Step(SAL_IMX4xx_InitRegisters(ctx, mode, depth), fn, kLineModeSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_IM4xx_X4G3_SetDefaultResolution(ctx, &readout), fn, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    // InitRegisters took only 16, 14, 12 and 11 bits.
    r = Step(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                              kBlackLevel16 >> (16 - depth)),
             fn, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value),
             fn, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) r = Step(SAL_IMX4xx_SetXVSPeriod(ctx, mode, depth), fn, kLineModeSteps);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX4XX_REG_CONTROL, kModeControlBits,
                                     binning.control_bit2 != 0 ? SAL_IMX4XX_CONTROL_MODE_BIT : 0,
                                     fn, kLineModeSteps, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS && change.resets_window) {
    r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, fn, kLineModeSteps);
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, fn,
                          kLineModeSteps);
    }
  }
  if (r == GC_ERR_SUCCESS) r = Step(SAL_IMX_SLVS_EC_UpdatePacketLength(ctx), fn, kLineModeSteps);
  if (r == GC_ERR_SUCCESS &&
      (ctx->fpga_binning_horizontal > 1 || ctx->fpga_binning_vertical > 1)) {
    const SAL_CommandFn slot = ctx->handlers.UpdateFPGABinMode;
    r = Step(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, fn, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS && change.resets_window) {
    r = Step(SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(ctx, change.sensor_type, mode), fn,
             kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, fn, kLineModeSteps);
  if (r == GC_ERR_SUCCESS && change.reapplies_gain_selector) {
    r = Step(SAL_Kit_CallSlot(ctx->handlers.SetGainSelector, ctx, d.GainSelector.value), fn,
             kLineModeSteps);
  }
  return r;
}

[[nodiscard]] int32_t UpdateSensorMode(SAL_Context* ctx, const ModeChange& change) {
  const char* fn = change.name;
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, fn, kLineModeCtx, change.acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (d.DecimationHorizontal.value != 1) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid horizontal decimation\n", fn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.DecimationVertical.value != 1) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid vertical decimation\n", fn);
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t current = 0;
  r = SelectedMode(ctx, &current, fn, kLineModeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const BinningRow* binning = nullptr;
  uint32_t mode = 0;
  r = ChooseMode(d, change, current, &binning, &mode);
  if (r != GC_ERR_SUCCESS) return r;
  d.ParallelADC.max = binning->parallel_adc_max;
  d.SensorBitDepth.min = binning->bit_depth_min;
  d.SensorBitDepth.max = binning->bit_depth_max;
  const SAL_IMX4xx_X4G3_ReadoutMode* readout =
      SAL_IMX4xx_X4G3_FindReadoutMode(change.sensor_type, mode);
  if (readout == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s Error: Readout mode not supported\n", fn);
    return GC_ERR_INVALID_PARAMETER;
  }
  r = ApplyMode(ctx, change, *binning, *readout, mode);
  if (r != GC_ERR_SUCCESS) {
    // A new mode may already run: its link is trained for it now, and again
    // after the steps of the next change, which finds the mode unchanged
    // (the steps after a training undo part of it). A change within the
    // mode trains nothing, failed or not. The failed step's code is
    // returned.
    if (mode != current) ctx->link_training_due = 1;
    uint32_t now = current;
    if (ctx->sensor_init_disabled == 0 &&
        SAL_IMX4xx_GetSelectedSensorMode(ctx, &now) == GC_ERR_SUCCESS && now != current) {
      (void)Step(SAL_IMX4xx_Train(ctx), fn, kLineModeTraining);
    }
    return r;
  }
  if (ctx->sensor_init_disabled == 0 && (mode != current || ctx->link_training_due != 0)) {
    r = Step(SAL_IMX4xx_Train(ctx), fn, kLineModeTraining);
    if (r != GC_ERR_SUCCESS) {
      ctx->link_training_due = 1;
      return r;
    }
  }
  ctx->link_training_due = 0;
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- tables ----

const SAL_IMX4xx_X4G3_ReadoutMode* SAL_IMX4xx_X4G3_FindReadoutMode(uint32_t sensor_type,
                                                                   uint32_t mode) {
  for (const SAL_IMX4xx_X4G3_ReadoutMode& row : kReadoutModes) {
    if (row.sensor_type == sensor_type && row.mode == mode) return &row;
  }
  return nullptr;
}

// ---- absolute offsets and the cropper ----

int32_t SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(SAL_Context* ctx, uint32_t sensor_type,
                                                 uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineOffsetsCtx);
  if (!IsBoardSensor(sensor_type)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const CropperRow* reference = CropperReference(sensor_type);
  const CropperRow* active = FindCropper(sensor_type, SAL_IMAGE_AREA_NOMINAL, mode);
  if (reference == nullptr || active == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets ERROR: unsupported sensor mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  if (FullArray(ctx)) {
    ctx->absolute_offset_x = d.OffsetX.value;
    ctx->absolute_offset_y = d.OffsetY.value;
    return GC_ERR_SUCCESS;
  }
  // The active area starts two pixels per cropper pixel to the right of the
  // reference window.
  const int64_t shift = 2 * (CropperStart(*active) - CropperStart(*reference));
  ctx->absolute_offset_x = static_cast<uint32_t>(d.OffsetX.value + shift);
  ctx->absolute_offset_y = d.OffsetY.value + active->v_skip;
  return GC_ERR_SUCCESS;
}

int32_t SAL_SetSLVS_ECCropper(SAL_Context* ctx, uint32_t sensor_type, uint32_t mode) {
  static constexpr const char* kFn = "SAL_SetSLVS_ECCropper";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCropperCtx);
  if (!IsBoardSensor(sensor_type)) {
    KV_LOG(KV_DL_FATAL, "SAL_SetSLVS_ECCropper ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t area = FullArray(ctx) ? SAL_IMAGE_AREA_FULL_ARRAY : SAL_IMAGE_AREA_NOMINAL;
  const CropperRow* row = FindCropper(sensor_type, area, mode);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_SetSLVS_ECCropper ERROR: unsupported sensor mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t table_width = row->w16 * 16;
  const uint32_t image_width = d.WidthMax.value * ctx->fpga_binning_horizontal;
  const uint32_t width = table_width < image_width ? table_width : image_width;
  const uint32_t window = kCropperEnable | (row->v_skip << kCropperSkipShift) |
                          ((row->h_fine & kCropperFineMask) << kCropperFineShift) |
                          ((row->h_coarse & kCropperCoarseMask) << kCropperCoarseShift) |
                          ((width >> 4) & kCropperWidthMask);
  const int32_t r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_IMX4XX_X4G3_REG_CROPPER, window),
                         kFn, kLineCropperWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SAL_Kit_WriteCameraRegister(ctx, SAL_IMX4XX_X4G3_REG_CROPPER_HEIGHT,
                                          d.Height.value * ctx->fpga_binning_vertical),
              kFn, kLineCropperWrite);
}

// ---- OffsetY and Height ----

int32_t SAL_IMX4xx_X4G3_SetOffsetY(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_X4G3_SetOffsetY";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_X4G3_SetOffsetY %d\n", static_cast<int>(value));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineOffsetYCtx,
                                "SAL_IMX4xx_X4G3_SetOffsetY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->handlers.IsOffsetY_Settable != nullptr) {
    r = Step(ctx->handlers.IsOffsetY_Settable(ctx, value), kFn, kLineOffsetYSteps);
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint32_t mode = 0;
  r = SelectedMode(ctx, &mode, kFn, kLineOffsetYSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t sensor_type = sal_imx4xx::SensorType(ctx);
  const uint32_t* first_rows = nullptr;
  if (sensor_type == SAL_IMX4XX_TYPE_IMX411 || sensor_type == SAL_IMX4XX_TYPE_IMX461) {
    first_rows = kFirstRowImx411And461;
  } else if (sensor_type == SAL_IMX4XX_TYPE_IMX455) {
    first_rows = kFirstRowImx455;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_X4G3_SetOffsetY ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // The sensor counts rows before both binnings; the factor is the
  // horizontal one, which a mode change keeps equal to the vertical one.
  const uint32_t first = value * ctx->fpga_binning_vertical * d.BinningHorizontal.value +
                         first_rows[d.BinningHorizontal.value == 3 ? 1 : 0];
  // Without sensor initialisation the sensor is left alone: the offset is
  // only stored (the bring-up's FPGA binning step sets it then too).
  if (ctx->sensor_init_disabled == 0) {
    r = WriteSensorRows(ctx, SAL_IMX4XX_SENSOR_OFFSET_LOW, SAL_IMX4XX_SENSOR_OFFSET_HIGH, first,
                        kFn, kLineOffsetYSteps);
    if (r != GC_ERR_SUCCESS) return r;
  }
  d.OffsetY.value = value;
  r = Step(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineOffsetYSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(ctx, sensor_type, mode), kFn,
             kLineOffsetYSteps);
  }
  if (r == GC_ERR_SUCCESS) r = Step(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineOffsetYSteps);
  return r;
}

int32_t SAL_IMX4xx_X4G3_SetHeight(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_X4G3_SetHeight";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_X4G3_SetHeight %d\n", static_cast<int>(value));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineHeightCtx,
                                "SAL_IMX4xx_X4G3_SetHeight ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->handlers.IsHeight_Settable != nullptr) {
    r = Step(ctx->handlers.IsHeight_Settable(ctx, value), kFn, kLineHeightSteps);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Opened without sensor initialisation: nothing stored, nothing written.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  uint32_t mode = 0;
  r = SelectedMode(ctx, &mode, kFn, kLineHeightSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t sensor_type = sal_imx4xx::SensorType(ctx);
  if (!IsBoardSensor(sensor_type)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_X4G3_SetHeight ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const SAL_IMX4xx_X4G3_ReadoutMode* row = SAL_IMX4xx_X4G3_FindReadoutMode(sensor_type, mode);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_X4G3_SetHeight ERROR: unsupported sensor mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  SAL_CameraDefinition& d = ctx->definition;
  d.Height.value = value;
  r = Step(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineHeightSteps);
  if (r != GC_ERR_SUCCESS) return r;

  // The sensor reads the masked rows above the image itself with the
  // active-and-masked area; the active area reads extra rows after it.
  const bool full_array = FullArray(ctx);
  const uint32_t rows = value * ctx->fpga_binning_vertical;
  const uint32_t window = full_array ? rows - row->top : rows + row->extra;
  r = Step(SAL_Kit_WriteSensorRegister(ctx, SAL_IMX4XX_SENSOR_HEIGHT_LATCH, 1), kFn,
           kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensorRows(ctx, SAL_IMX4XX_SENSOR_HEIGHT_LOW, SAL_IMX4XX_SENSOR_HEIGHT_HIGH, window,
                        kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_IMX4xx_SetXVSPeriod(ctx, mode, d.SensorBitDepth.value), kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_IMX4XX_X4G3_REG_READOUT_ROWS,
                                         full_array ? rows : rows + row->top + row->extra),
             kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_SetSLVS_ECCropper(ctx, sensor_type, mode), kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(ctx, sensor_type, mode), kFn,
             kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) r = Step(SAL_Common_UpdateStreamImageSize(ctx), kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineHeightSteps);
  return r;
}

// ---- default resolution and the mode changes ----

int32_t SAL_IM4xx_X4G3_SetDefaultResolution(SAL_Context* ctx,
                                            const SAL_IMX4xx_X4G3_ReadoutMode* row) {
  static constexpr const char* kFn = "SAL_IM4xx_X4G3_SetDefaultResolution";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineResolutionCtx);
  if (row == nullptr) return SAL_Kit_ArgumentZero(kFile, "row", kFn, kLineResolutionRow);
  SAL_CameraDefinition& d = ctx->definition;
  const bool full_array = FullArray(ctx);
  const uint32_t width = full_array ? row->full_width : row->active_width;
  const uint32_t height = full_array ? row->full_height : row->active_height;
  const uint32_t min_height = full_array ? row->full_min_height : row->active_min_height;

  d.SensorHeight.min = min_height;
  d.Height.min = min_height;
  d.Width.value = width;
  d.Height.value = height;
  d.Height.max = height;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  d.OffsetY.inc = row->offset_y_inc;
  d.WidthMax.value = width;
  d.HeightMax.value = height;
  d.HeightMax.min = height;
  d.HeightMax.max = height;
  int32_t r = Step(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineResolutionSteps);
  if (r != GC_ERR_SUCCESS) return r;

  // The window is the whole image in the increments just found.
  d.Width.value = d.Width.max;
  d.Height.value = d.Height.max;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  d.WidthMax.value = d.Width.max;
  d.WidthMax.max = d.Width.max;
  d.HeightMax.value = d.Height.max;
  d.HeightMax.max = d.Height.max;
  r = Step(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineResolutionSteps);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Reapply(kFile, ctx, kDefaultWindowSteps, std::size(kDefaultWindowSteps), kFn,
                         kLineResolutionSteps);
}

int32_t SAL_IMX411_X4G3_UpdateSensorMode(SAL_Context* ctx) {
  return UpdateSensorMode(ctx, kImx411ModeChange);
}

int32_t SAL_IMX455_X4G3_UpdateSensorMode(SAL_Context* ctx) {
  return UpdateSensorMode(ctx, kImx455ModeChange);
}

int32_t SAL_IMX461_X4G3_UpdateSensorMode(SAL_Context* ctx) {
  return UpdateSensorMode(ctx, kImx461ModeChange);
}
