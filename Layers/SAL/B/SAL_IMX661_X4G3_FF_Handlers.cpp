// The IMX661 readout modes and what follows them: the mode read-back, the
// register program by mode and bit depth, the XHS/XVS values, line period,
// exposure and its limits, image area, height and vertical offset, the
// flips, the four SLVS-EC croppers and the layout code of the pixel
// formats; and the file's tables (modes, binning/decimation rows, croppers,
// power stages).
//
// The register program and the XHS/XVS values are data
// (sal_imx661_program.csv, sal_imx661_timing.csv); the other tables are in
// sal_imx661_tables.def.
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx661_tables.gen.h"
#include "platform/kv_log.h"

// ---- tables handed to Initialize and EnableSensor ----

namespace sal_imx661 {

// The rows come from including sal_imx661_tables.def with IMX661_BIN_DEC_ROW defined, so each row
// of the .def file becomes one braced entry. The explicit bound kBinDecRows makes surplus rows a
// compile error, but missing rows would be filled with zeros without any message.
const BinDecEntry kBinDecTable[kBinDecRows] = {
#define IMX661_BIN_DEC_ROW(bv, bh, bpattern, dv, dh, dpattern) \
  {bv, bh, bpattern, dv, dh, dpattern},
#include "Layers/SAL/B/sal_imx661_tables.def"
};

// The first field of a power row is pasted onto IMX661_POWER_STAGE_ and so picks one of two helper
// macros. Here Enable rows expand to an entry and Off rows to nothing, which lets one list in the
// .def file feed both this table and kStagesOff.
const PowerStageStep kEnableStages[kEnableStageRecords] = {
#define IMX661_POWER_STAGE(table, select, addr, channel, calculator, volts, ldac, enable, delay) \
  IMX661_POWER_STAGE_##table(select, addr, channel, calculator, volts, ldac, enable, delay)
#define IMX661_POWER_STAGE_Enable(...) {__VA_ARGS__},
#define IMX661_POWER_STAGE_Off(...)
#include "Layers/SAL/B/sal_imx661_tables.def"
#undef IMX661_POWER_STAGE_Enable
#undef IMX661_POWER_STAGE_Off
};

// The same rows with the helper macros swapped: now the Off rows give entries and the Enable rows
// vanish. The bound of 1 means that a second Off row in the .def file does not compile until the
// bound is raised.
const PowerStageStep kStagesOff[1] = {
#define IMX661_POWER_STAGE(table, select, addr, channel, calculator, volts, ldac, enable, delay) \
  IMX661_POWER_STAGE_##table(select, addr, channel, calculator, volts, ldac, enable, delay)
#define IMX661_POWER_STAGE_Enable(...)
#define IMX661_POWER_STAGE_Off(...) {__VA_ARGS__},
#include "Layers/SAL/B/sal_imx661_tables.def"
#undef IMX661_POWER_STAGE_Enable
#undef IMX661_POWER_STAGE_Off
};

}  // namespace sal_imx661

namespace {

using namespace sal_imx661;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineModeRegisterCtx = 3312;
constexpr int kLineModeRegisterOut = 3314;
constexpr int kLineModeRegisterRead = 3322;
constexpr int kLineSelectedCtx = 3334;
constexpr int kLineSelectedOut = 3336;
constexpr int kLineSelectedRead = 3340;
constexpr int kLineInitCtx = 3381;
constexpr int kLineInitWrite = 3425;
constexpr int kLineXhsXvsCtx = 3441;
// The Steps numbers are often shared: this one goes with all five register writes of
// SAL_IMX661_Update_XHS_XVS, so it points to the function and not to the write that failed.
constexpr int kLineXhsXvsSteps = 3468;
constexpr int kLineModeCtx = 3490;
constexpr int kLineModeSteps = 3566;
constexpr int kLineModeTraining = 3618;
constexpr int kLineLinePeriodCtx = 3641;
constexpr int kLineLinePeriodSteps = 3690;
constexpr int kLineExposureCtx = 3712;
constexpr int kLineExposureSteps = 3780;
constexpr int kLineExposureMinCtx = 3801;
constexpr int kLineExposureMinOut = 3803;
constexpr int kLineExposureMinRead = 3808;
constexpr int kLineExposureMaxCtx = 3821;
constexpr int kLineExposureMaxOut = 3823;
constexpr int kLineImageAreaCtx = 3840;
constexpr int kLineImageAreaSteps = 3852;
constexpr int kLineHeightCtx = 3870;
constexpr int kLineHeightSteps = 3890;
constexpr int kLineOffsetYCtx = 3910;
constexpr int kLineOffsetYSteps = 3925;
constexpr int kLineReverseCtx = 3944;
constexpr int kLineReverseSteps = 3961;
constexpr int kLineFlipCtx = 3990;
constexpr int kLineFlipSteps = 4004;
constexpr int kLineCropperCtx = 4021;
constexpr int kLineCropperWrite = 4058;
constexpr int kLinePixelFormatCtx = 4077;
constexpr int kLinePixelFormatSteps = 4090;
constexpr int kLineSettableCtx = 4104;
constexpr int kLineSettableSteps = 4118;

// ---- the tables ----

struct ModeRow {
  // The key of the row, the number that ChooseMode selects and that
  // SAL_IMX661_GetSelectedSensorMode gives back for a matching code.
  uint32_t mode;
  uint32_t code;  // bits 0-4 of sensor register 0x0107
  // Becomes WidthMax for every image area except SAL_IMAGE_AREA_FULL_ARRAY, which takes width_full
  // instead; the two heights are chosen in the same way.
  uint32_t width_active;
  uint32_t height_active;
  uint32_t width_full;  // active and masked pixels
  uint32_t height_full;
  // Both depth limits are inclusive. ApplyModeRanges clamps the stored depth to them, while
  // SAL_IMX661_InitRegisters refuses a depth outside them.
  uint32_t depth_min;
  uint32_t depth_max;
};
constexpr ModeRow kModes[] = {
#define IMX661_MODE_ROW(mode, code, aw, ah, fw, fh, depth_min, depth_max) \
  {mode, code, aw, ah, fw, fh, depth_min, depth_max},
#include "Layers/SAL/B/sal_imx661_tables.def"
};
// This checks the number of rows only. A duplicated mode number would still compile, and the
// searches, which stop at the first match, would then ignore the later row.
static_assert(std::size(kModes) == kModeLast, "modes 1 to 6");

// One row holds the crop geometry for one pair of mode and area, and both must match in
// SAL_IMX661_SetSLVS_EC_Cropper. The fields are raw parts of register words and are masked and
// shifted there.
struct CropperRow {
  uint32_t mode;
  uint32_t a;  // shift: fine part
  // Two values packed in one: 0x21 means a coarse shift of 1 and lane 2.
  uint32_t b;  // bits 0-3 shift, bits 4-5 lane
  uint32_t c;  // start
  uint32_t d;  // window of croppers 1 and 2
  uint32_t e;  // window of croppers 3 and 4
  // Compared directly with ImageArea.value, so it has to hold the feature's own codes and not a
  // row index.
  uint32_t area;
  // Halved before it goes to the register, so the lowest bit of an odd count is lost.
  uint32_t lines;
};
constexpr CropperRow kCroppers[] = {
#define IMX661_CROPPER_ROW(mode, a, b, c, d, e, area, lines) {mode, a, b, c, d, e, area, lines},
#include "Layers/SAL/B/sal_imx661_tables.def"
};
static_assert(std::size(kCroppers) == 12, "two image areas of six modes");

// Null means that the mode has no row. Callers must test for it, since kModeNone is a legal result
// of ChooseMode: ApplyModeRanges then keeps the old ranges, and SAL_IMX661_InitRegisters lets
// kModeNone through by a separate test.
const ModeRow* FindMode(uint32_t mode) {
  for (const ModeRow& row : kModes) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

// Keys of the timing table.
constexpr uint32_t kTimingKeyXhs = 0;
constexpr uint32_t kTimingKeyXvs = 1;

// The value of the last row of a key whose address is the mode; 0 when none.
[[nodiscard]] uint32_t TimingOf(uint32_t key, uint32_t mode, uint32_t column) {
  const SAL_KitProgram& table = IMX661_TimingTable;
  // Columns count from 1 here but from 0 in SAL_Kit_ProgramWord. Refusing 0 keeps column - 1 from
  // wrapping round to 0xFFFFFFFF.
  if (column < 1 || column > table.column_count) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < table.row_count; ++i) {
    // The loop runs on after a match, so a later row for the same key and mode replaces an earlier
    // one. Leaving at the first match would change the result for repeated rows.
    if (table.rows[i].key == key && table.rows[i].address == mode) {
      value = SAL_Kit_ProgramWord(&table, i, column - 1);
    }
  }
  return value;
}

// ---- register words ----

constexpr uint32_t kCropperEnable = 0xA0000000u;
constexpr uint32_t kCropperStarted = 0x10000000u;  // a non-zero start
constexpr uint32_t kCropperStartMask = 0x0FFF;
constexpr uint32_t kCropperWindowShift = 20;
constexpr uint32_t kCropperFineShift = 16;
constexpr uint32_t kCropperFineMask = 0x7;
constexpr uint32_t kCropperCoarseShift = 12;
constexpr uint32_t kCropperCoarseMask = 0xF;
constexpr uint32_t kCropperLaneShift = 22;
constexpr uint32_t kCropperIndexShift = 16;
constexpr uint32_t kCropperLineWord = 0x200000u;
constexpr uint32_t kCropperCount = 4;
constexpr uint32_t kPixelLayoutShift = 16;
constexpr uint32_t kPixelLayoutMask = 0xFFu << kPixelLayoutShift;
// The exposure offset of the sensor, us.
constexpr float kExposureOffsetUs = 6.95f;

// Callers compare the returned code with GC_ERR_SUCCESS and stop their sequence at the first other
// value.
[[nodiscard]] int32_t Step(int32_t code, const char* function, int line) { return Expect(code, function, line); }

[[nodiscard]] int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line) {
  return Step(SAL_Kit_WriteCameraRegister(ctx, reg, value), function, line);
}

// reg := reg | bits.
[[nodiscard]] int32_t SetCameraBits(SAL_Context* ctx, uint32_t reg, uint32_t bits, const char* function,
                      int line) {
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, reg, bits, bits, function, line, line);
}

// value into consecutive 8-bit sensor registers, low byte first.
[[nodiscard]] int32_t WriteSensorBytes(SAL_Context* ctx, uint32_t address, uint32_t value, uint32_t bytes,
                         const char* function, int line) {
  // With value 0x012345 and three bytes, address gets 0x45, address + 1 gets 0x23 and address + 2
  // gets 0x01. Bits above the requested bytes are dropped silently. bytes must not exceed 4,
  // because a shift by 32 is undefined; the callers here pass 2 or 3.
  for (uint32_t i = 0; i < bytes; ++i) {
    const int32_t r = Step(
        SAL_Kit_WriteSensorRegister(ctx, address + i, (value >> (8 * i)) & 0xFFu), function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function,
                   int line) {
  return Step(SAL_Kit_ReadSensorRegister(ctx, address, value), function, line);
}

// The column of a bit depth; an unsupported depth logs "<who> ERROR:
// unsupported SensorBitDepth %d" and answers -1001.
[[nodiscard]] int32_t DepthColumn(uint32_t depth, const char* who, uint32_t* column) {
  // The output is left untouched for an unsupported depth, so callers must not use their column
  // after an error.
  if (ColumnOfBitDepth(depth, column)) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "%s ERROR: unsupported SensorBitDepth %d\n", who, static_cast<int>(depth));
  return GC_ERR_ERROR;
}

// The same for the stored bit depth.
[[nodiscard]] int32_t StoredDepthColumn(const SAL_Context* ctx, const char* who, uint32_t* column) {
  return DepthColumn(ctx->definition.SensorBitDepth.value, who, column);
}

// Sends the stored exposure through the slot again. The value does not change on the way in, but
// the setter recomputes limits, line counts and frame length from the present line period, mode
// and depth, so this is how the exposure follows a timing change.
[[nodiscard]] int32_t ApplyExposure(SAL_Context* ctx, const char* function, int line) {
  return Step(
      SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value),
      function, line);
}

// The entry of a setter refused while acquisition runs: the context and
// the acquisition (message logged as given) at line_ctx, then the value's
// Is..._Settable member at line_check.
[[nodiscard]] int32_t EnterIdleSetter(SAL_Context* ctx, SAL_IsSettableU32Fn SAL_Handlers::*settable,
                        uint32_t value, const char* function, int line_ctx, int line_check,
                        const char* message) {
  // The guard has to come first, because the next check already reads ctx->handlers. It also means
  // that a running acquisition is reported before an unsuitable value.
  const int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, line_ctx, message);
  if (r != GC_ERR_SUCCESS) return r;
  return CheckSettable(ctx->handlers.*settable, ctx, value, function, line_check);
}

// ---- mode choice ----

// The mode of the binning and decimation features (0 for none of them);
// -1019 for a binning mode or image area the modes do not know.
[[nodiscard]] int32_t ChooseMode(const SAL_CameraDefinition& d, uint32_t* mode) {
  // Both axes must have the factor 2. A mixed setting such as 2 horizontal and 1 vertical is
  // neither binned, decimated nor plain; it ends as kModeNone with a success code, not as an
  // error.
  const bool binned = d.BinningHorizontal.value == 2 && d.BinningVertical.value == 2;
  const bool decimated = d.DecimationHorizontal.value == 2 && d.DecimationVertical.value == 2;
  const bool plain = d.BinningHorizontal.value == 1 && d.BinningVertical.value == 1 &&
                     d.DecimationHorizontal.value == 1 && d.DecimationVertical.value == 1;
  // Binning is tested before decimation, so it wins when all four factors are 2.
  if (binned) {
    // Only the horizontal pattern and mode are consulted, which fits the fill, where one setter
    // serves both axes. A pattern other than kPatternMono decides at once, so sum or average
    // matters for the mono pattern alone.
    if (d.BinningHorizontalPattern.value != kPatternMono) {
      *mode = kModeBinningBayer;
    } else if (d.BinningHorizontalMode.value == kBinningSum) {
      *mode = kModeBinningSum;
    } else if (d.BinningHorizontalMode.value == kBinningAverage) {
      *mode = kModeBinningAverage;
    } else {
      KV_LOG(KV_DL_FATAL, "SAL_IMX661_UpdateSensorMode Error: invalid BinningMode value:%d\n",
             static_cast<int>(d.BinningHorizontalMode.value));
      return GC_ERR_INVALID_VALUE;
    }
  } else if (decimated) {
    *mode = d.DecimationHorizontalPattern.value != kPatternMono ? kModeDecimationBayer
                                                               : kModeDecimationMono;
  } else {
    *mode = plain ? kModeFull : kModeNone;
  }
  // The image area is checked only when a mode was found; with kModeNone an unknown area passes
  // here.
  if (*mode != kModeNone && d.ImageArea.value != SAL_IMAGE_AREA_NOMINAL &&
      d.ImageArea.value != SAL_IMAGE_AREA_FULL_ARRAY) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_UpdateSensorMode Error: invalid ImageArea value:%d\n",
           static_cast<int>(d.ImageArea.value));
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// WidthMax, HeightMax and the bit-depth range of a mode with a row; the bit
// depth clamped into the range.
void ApplyModeRanges(SAL_CameraDefinition& d, uint32_t mode) {
  const ModeRow* row = FindMode(mode);
  if (row != nullptr) {
    // ImageArea must already hold the new value, which is why SAL_IMX661_SetImageArea stores it
    // before it calls the mode update.
    const bool full = d.ImageArea.value == SAL_IMAGE_AREA_FULL_ARRAY;
    d.WidthMax.value = full ? row->width_full : row->width_active;
    d.HeightMax.value = full ? row->height_full : row->height_active;
    d.SensorBitDepth.min = row->depth_min;
    d.SensorBitDepth.max = row->depth_max;
  }
  // The clamp runs even without a row, then against the ranges of the previous mode. With a range
  // of 10 to 12, a stored depth of 14 becomes 12, and the caller goes on with 12.
  if (d.SensorBitDepth.value < d.SensorBitDepth.min) d.SensorBitDepth.value = d.SensorBitDepth.min;
  if (d.SensorBitDepth.value > d.SensorBitDepth.max) d.SensorBitDepth.value = d.SensorBitDepth.max;
}

// The full window of the mode: Width and Height at the maxima, both offsets
// 0, then the increments and ranges and the window slots.
[[nodiscard]] int32_t ResetWindow(SAL_Context* ctx, const char* function, int line) {
  // WidthMax and HeightMax have to be those of the new mode already, so ApplyModeRanges must run
  // first. An earlier Width, Height or offset is not kept across the mode change.
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorHeight.min = d.HeightMax.value;
  d.Width.value = d.WidthMax.value;
  d.Width.max = d.WidthMax.value;
  d.Height.value = d.HeightMax.value;
  d.Height.max = d.HeightMax.value;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  d.WidthMax.max = d.WidthMax.value;
  d.HeightMax.max = d.HeightMax.value;
  // The common update gets only the context, so the new sizes and offsets must be stored before
  // it. The window slots come last and thus see finished ranges.
  const int32_t r = Step(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, function,
                         line);
}

}  // namespace

// ---- shared pieces ----

namespace sal_imx661 {

// Turns a depth into a 1-based table column: 14 gives 1, 12 gives 2, 10 gives 3.
// SAL_Kit_RunProgram is handed column - 1, whereas XhsOf and XvsOf take the column as it is.
bool ColumnOfBitDepth(uint32_t bit_depth, uint32_t* column) {
  switch (bit_depth) {
    case 14:
      *column = 1;
      return true;
    case 12:
      *column = 2;
      return true;
    case 10:
      *column = 3;
      return true;
    default:
      return false;
  }
}

uint32_t XhsOf(uint32_t mode, uint32_t column) { return TimingOf(kTimingKeyXhs, mode, column); }

uint32_t XvsOf(uint32_t mode, uint32_t column) { return TimingOf(kTimingKeyXvs, mode, column); }

// The mode is read from the sensor at each call and not taken from the definition. Functions that
// use it therefore work with what the sensor runs now, and fail if its code is not in kModes.
int32_t CurrentMode(SAL_Context* ctx, uint32_t* mode, const char* function, int line) {
  return Expect(SAL_IMX661_GetSelectedSensorMode(ctx, mode), function, line);
}

}  // namespace sal_imx661

// ---- mode read-back ----

int32_t SAL_IMX661_GetSensorModeRegister(SAL_Context* ctx, uint32_t* value) {
  // The result is the masked register code, not a mode number; SAL_IMX661_GetSelectedSensorMode
  // translates it through kModes.
  return SAL_IMX4xx_ReadModeRegister(kFile, ctx, kSensorMode, kSensorModeCodeMask, value,
                                     {"SAL_IMX661_GetSensorModeRegister", kLineModeRegisterCtx,
                                      kLineModeRegisterOut},
                                     kLineModeRegisterRead);
}

int32_t SAL_IMX661_GetSelectedSensorMode(SAL_Context* ctx, uint32_t* mode) {
  static constexpr const char* kFn = "SAL_IMX661_GetSelectedSensorMode";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, mode, kFn, kLineSelectedCtx, kLineSelectedOut);
  if (r != GC_ERR_SUCCESS) return r;
  // The code goes into a local first, so *mode is written only after a row has matched.
  uint32_t code = 0;
  r = Step(SAL_IMX661_GetSensorModeRegister(ctx, &code), kFn, kLineSelectedRead);
  if (r != GC_ERR_SUCCESS) return r;
  for (const ModeRow& row : kModes) {
    // The first row with this code wins, so two modes sharing a code could not be told apart by
    // the read-back.
    if (row.code == code) {
      *mode = row.mode;
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX661_GetSelectedSensorMode IMX661 ERROR: unsupported mode:x%x\n",
         static_cast<unsigned>(code));
  return GC_ERR_NOT_IMPLEMENTED;
}

// ---- register program and timing ----

int32_t SAL_IMX661_InitRegisters(SAL_Context* ctx, uint32_t mode, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX661_InitRegisters";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_InitRegisters\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  uint32_t column = 0;
  // The depth is tested twice: first that it has a table column at all, then that this mode
  // permits it. A depth of 14 passes the first test but is refused by a mode whose depth_max is
  // 12.
  int32_t r = DepthColumn(bit_depth, "SAL_IMX661_InitRegisters", &column);
  if (r != GC_ERR_SUCCESS) return r;
  const ModeRow* row = FindMode(mode);
  // kModeNone has no row and so no depth range to test; any depth with a column is accepted for
  // it.
  const bool allowed = mode == kModeNone ||
                       (row != nullptr && bit_depth >= row->depth_min &&
                        bit_depth <= row->depth_max);
  if (!allowed) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX661_InitRegisters ERROR: unsupported SensorBitDepth %d in mode %d\n",
           static_cast<int>(bit_depth), static_cast<int>(mode));
    return GC_ERR_ERROR;
  }
  // A null DAL_context counts as type 0 and goes through the same comparison as a type that was
  // read. The test stands before the program runs, so a mismatch leaves the sensor registers as
  // they were.
  const uint32_t sensor_type =
      ctx->DAL_context != nullptr ? DAL_GetAttrSensorType(ctx->DAL_context) : 0;
  if (sensor_type != kSensorType) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_InitRegisters ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The mode selects within the program and the 0-based column picks the values for the depth.
  return Step(SAL_Kit_RunProgram(ctx, &IMX661_RegisterProgram, mode, column - 1), kFn,
              kLineInitWrite);
}

int32_t SAL_IMX661_Update_XHS_XVS(SAL_Context* ctx, uint32_t mode, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX661_Update_XHS_XVS";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_Update_XHS_XVS\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineXhsXvsCtx);
  uint32_t column = 0;
  // An unsupported depth is reported as the register program's.
  int32_t r = DepthColumn(bit_depth, "SAL_IMX661_InitRegisters", &column);
  if (r != GC_ERR_SUCCESS) return r;
  // Unlike SAL_IMX661_InitRegisters, this does not test the depth against the mode. A missing
  // timing row is no error either: the value is then 0 and is written as 0.
  const uint32_t xhs = XhsOf(mode, column);
  const uint32_t xvs = XvsOf(mode, column);
  r = WriteCamera(ctx, kRegLinePeriod, xhs, kFn, kLineXhsXvsSteps);
  if (r == GC_ERR_SUCCESS) r = WriteCamera(ctx, kRegFrameLength, xvs, kFn, kLineXhsXvsSteps);
  // The update bit is set after both camera registers hold their new values, so the line period
  // and the frame length are taken over as a pair.
  if (r == GC_ERR_SUCCESS) r = SetCameraBits(ctx, kRegUpdate, kUpdateApply, kFn, kLineXhsXvsSteps);
  // The sensor gets the same two numbers, split to fit its 8-bit registers: XHS has two bytes and
  // XVS three. An XHS of 0x0226 is sent as 0x26 and then 0x02.
  if (r == GC_ERR_SUCCESS) r = WriteSensorBytes(ctx, kSensorXhsLow, xhs, 2, kFn, kLineXhsXvsSteps);
  if (r == GC_ERR_SUCCESS) r = WriteSensorBytes(ctx, kSensorXvsLow, xvs, 3, kFn, kLineXhsXvsSteps);
  return r;
}

// ---- the mode change ----

int32_t SAL_IMX661_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX661_UpdateSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_UpdateSensorMode\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t mode = kModeNone;
  // The choice is made before any access to the sensor, so an invalid binning mode or image area
  // returns with the hardware untouched.
  int32_t r = ChooseMode(d, &mode);
  if (r != GC_ERR_SUCCESS) return r;
  ApplyModeRanges(d, mode);

  uint32_t previous = 0;
  // This must stay ahead of the register program. The mode comes from the sensor itself, and the
  // comparison that decides on training needs the one that ran before the change.
  r = CurrentMode(ctx, &previous, kFn, kLineModeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // Read after ApplyModeRanges, which may have lowered or raised it; the register program would
  // refuse the unclamped depth.
  const uint32_t depth = d.SensorBitDepth.value;
  r = Step(SAL_IMX661_InitRegisters(ctx, mode, depth), kFn, kLineModeSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Step(SAL_IMX661_Update_XHS_XVS(ctx, mode, depth), kFn, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    // The order of these slots matters. The line period setter looks up its minimum by the stored
    // bit depth and by the mode read back, so the depth and the register program must both be in
    // place first.
    r = Step(SAL_Kit_CallSlot(ctx->handlers.SetSensorBitDepth, ctx, d.SensorBitDepth.value), kFn,
             kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    // This replaces the line period register value written by SAL_IMX661_Update_XHS_XVS with the
    // count for the stored period, raised if the new mode needs a longer line, and brings the
    // exposure along.
    r = Step(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value),
             kFn, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) r = ResetWindow(ctx, kFn, kLineModeSteps);
  if (r != GC_ERR_SUCCESS) return r;

  const bool plain = d.BinningHorizontal.value == 1 && d.BinningVertical.value == 1 &&
                     d.DecimationHorizontal.value == 1 && d.DecimationVertical.value == 1;
  // Stored before SAL_IMX_SLVS_EC_UpdatePacketLength is called, which receives nothing but the
  // context. Any factor other than 1 on either axis selects the reduced width.
  ctx->slvs_ec_line_length = plain ? kLineWidthFull : kLineWidthReduced;
  if (ctx->fpga_binning_horizontal > 1 || ctx->fpga_binning_vertical > 1) {
    // An empty slot is an error only when FPGA binning is in use; with both factors at 1 or below
    // the slot is not looked at.
    const SAL_CommandFn slot = ctx->handlers.UpdateFPGABinMode;
    r = Step(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn, kLineModeSteps);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Step(SAL_IMX661_SetSLVS_EC_Cropper(ctx), kFn, kLineModeSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_IMX_SLVS_EC_UpdatePacketLength(ctx), kFn, kLineModeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // The link is trained again only when the sensor's mode really changed.
  if (mode != previous && ctx->sensor_init_disabled == 0) {
    r = Step(SAL_IMX661_Train(ctx, 0), kFn, kLineModeTraining);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The flips are sent again even though the user did not change them, because the vertical flip
  // bit depends on the mode: with ReverseY set, going from kModeFull to a binning mode has to turn
  // it on.
  r = Step(SAL_IMX661_SetSensorFlip(ctx, d.ReverseX.value, d.ReverseY.value), kFn,
           kLineModeSteps);
  // The layout code in the pixel format also depends on the mode, so it is renewed once the sensor
  // reports the new one.
  if (r == GC_ERR_SUCCESS) r = Step(SAL_IMX661_UpdatePixelFormat(ctx), kFn, kLineModeSteps);
  return r;
}

// ---- line period and exposure ----

int32_t SAL_IMX661_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static constexpr const char* kFn = "SAL_IMX661_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetSensorLinePeriod\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineLinePeriodCtx);
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t column = 0;
  int32_t r = StoredDepthColumn(ctx, kFn, &column);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t mode = 0;
  r = CurrentMode(ctx, &mode, kFn, kLineLinePeriodSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t xhs = XhsOf(mode, column);
  // Float arithmetic throughout: the minimum in units gives back its count.
  const float minimum = static_cast<float>(2 * xhs) * kLineUnitUs;
  d.SensorLinePeriod.min = minimum;
  // A request at or below the minimum, a negative one included, ends at the minimum. A NaN does
  // too, since the comparison is then false.
  const float requested = period_us > minimum ? period_us : minimum;
  // The request is not bounded by the maximum here: a count beyond 32 bits
  // saturates instead of an undefined conversion.
  const float units = requested / kLineUnitUs;
  // The fraction is cut off, so the period can come out slightly shorter than asked: 1500.7 units
  // become 1500. The limit as a float is exactly 2 to the power of 32, so every value below it
  // converts.
  const uint32_t n = units < 4294967295.0f ? static_cast<uint32_t>(units) : 0xFFFFFFFFu;
  // The stored period is computed back from the count, so that the exposure formulas use the line
  // time the register really gives and not the request.
  const float period = static_cast<float>(n) * kLineUnitUs;
  d.SensorLinePeriod.value = period;
  d.PreciseLinePeriod.value = period;
  // The sensor keeps the XHS of the mode whatever the request; only the camera register carries
  // the longer period n.
  r = WriteSensorBytes(ctx, kSensorXhsLow, xhs, 2, kFn, kLineLinePeriodSteps);
  if (r == GC_ERR_SUCCESS) r = WriteCamera(ctx, kRegLinePeriod, n, kFn, kLineLinePeriodSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // The exposure follows the new line period.
  float bound = 0.0f;
  // The minimum is lines times SensorLinePeriod.value, so the new period has to be stored before
  // this call.
  r = Step(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &bound), kFn,
           kLineLinePeriodSteps);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.min = bound;
  // SAL_IMX661_GetExposureTime_Max merely returns the stored maximum, so with that handler in the
  // slot the value stays as it was. The call leaves room for a handler that computes one.
  r = Step(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &bound), kFn,
           kLineLinePeriodSteps);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.max = bound;
  return ApplyExposure(ctx, kFn, kLineLinePeriodSteps);
}

int32_t SAL_IMX661_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX661_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetExposureTime\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t mode = 0;
  int32_t r = CurrentMode(ctx, &mode, kFn, kLineExposureSteps);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t column = 0;
  r = StoredDepthColumn(ctx, kFn, &column);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t a = 0;
  uint32_t b = 0;
  // a and b are line counts held in sensor registers. They are read anew each time, because the
  // minimum, the shutter position and the frame length all build on them.
  r = ReadSensor(ctx, kSensorOffsetA, &a, kFn, kLineExposureSteps);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, kSensorOffsetB, &b, kFn, kLineExposureSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const float line = d.SensorLinePeriod.value;

  // The shortest exposure is one line plus the fixed a + 4 lines. With a = 10 and a 10 us line
  // this is 15 * 10 + 6.95 = 156.95 us.
  d.ExposureTime.min = static_cast<float>(a + 5) * line + kExposureOffsetUs;
  float t = exposure_us;
  // The maximum is applied first and the minimum second, so the minimum prevails if the two ever
  // cross. Either limit gives a warning, not an error.
  if (t > d.ExposureTime.max) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX661_SetExposureTime Warning: ExposureTime %f us was limited to max %f us\n",
           static_cast<double>(t), static_cast<double>(d.ExposureTime.max));
    t = d.ExposureTime.max;
  }
  if (t < d.ExposureTime.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX661_SetExposureTime Warning: ExposureTime %f us was limited to min %f us\n",
           static_cast<double>(t), static_cast<double>(d.ExposureTime.min));
    t = d.ExposureTime.min;
  }
  // Exposure lines; the tenth of a line is taken in double and rounded to
  // float, the rest in float.
  const float tenth = static_cast<float>(static_cast<double>(line) * 0.1);
  // With a = 10, a 10 us line and t = 1006.95 us this is (1000 + 1) / 10 - 4 - 10 = 86.1, so e
  // becomes 86. At the minimum of 156.95 us it is 1.1, so e is 1.
  const float lines = ((t - kExposureOffsetUs) + tenth) / line - 4.0f - static_cast<float>(a);
  // The test for a positive value avoids converting a negative float to unsigned, which is
  // undefined. At least one line is exposed.
  uint32_t e = lines > 0.0f ? static_cast<uint32_t>(lines) : 0;
  if (e == 0) e = 1;

  // The lines of a frame that cannot be exposed, and so the earliest shutter position. With a = 10
  // and b = 5 it is 24.
  const uint32_t c = a + b + 9;
  const uint32_t v_min = XvsOf(mode, column);
  // The frame is stretched only when the exposure does not fit. With XVS 1000, e = 86 keeps 1000
  // lines, while e = 2000 needs 24 + 2000 = 2024, which lowers the frame rate.
  const uint32_t vmax = c + e > v_min ? c + e : v_min;
  // The exposure ends with the frame, so the shutter line is vmax - e: 1000 - 86 = 914 in the
  // short case and 2024 - 2000 = 24 in the long one. As vmax is at least c + e, the result does
  // not fall below c.
  const uint32_t shs = c > vmax - e ? c : vmax - e;
  r = WriteCamera(ctx, kRegShs, shs, kFn, kLineExposureSteps);
  // This register takes one more than the exposure lines, 87 for e = 86; the other formulas use e
  // itself.
  if (r == GC_ERR_SUCCESS) r = WriteCamera(ctx, kRegExposureLines, e + 1, kFn, kLineExposureSteps);
  if (r == GC_ERR_SUCCESS) r = WriteCamera(ctx, kRegFrameLength, vmax, kFn, kLineExposureSteps);
  if (r == GC_ERR_SUCCESS) {
    // The sensor's XVS must equal the frame length just given to the camera, or the two would
    // count frames of different length.
    r = WriteSensorBytes(ctx, kSensorXvsLow, vmax, 3, kFn, kLineExposureSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The sum is vmax again: 86 + 914 = 1000 lines.
  d.LinesPerFrame.value = e + shs;
  // Stores the exposure actually reached in whole lines: (10 + 4 + 86) * 10 + 6.95 = 1006.95 us. A
  // request of 1010 us would give the same value.
  d.ExposureTime.value = static_cast<float>(a + 4 + e) * line + kExposureOffsetUs;
  // Set last, so that shutter line, exposure lines and frame length take effect together.
  return SetCameraBits(ctx, kRegUpdate, kUpdateApply, kFn, kLineExposureSteps);
}

int32_t SAL_IMX661_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min) {
  static constexpr const char* kFn = "SAL_IMX661_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_GetExposureTime_Min\n");
  int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, exposure_us_min,
      {kFn, kLineExposureMinCtx, kLineExposureMinOut, "exposure_us_min"});
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t a = 0;
  r = ReadSensor(ctx, kSensorOffsetA, &a, kFn, kLineExposureMinRead);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The getter also refreshes the stored minimum, using the same formula as
  // SAL_IMX661_SetExposureTime; the two have to be changed together.
  d.ExposureTime.min = static_cast<float>(a + 5) * d.SensorLinePeriod.value + kExposureOffsetUs;
  *exposure_us_min = d.ExposureTime.min;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX661_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us_max) {
  static constexpr const char* kFn = "SAL_IMX661_GetExposureTime_Max";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_GetExposureTime_Max\n");
  // No sensor access: the answer is the maximum last stored in the definition.
  return SAL_Kit_Answer(kFile, ctx, exposure_us_max,
                        {kFn, kLineExposureMaxCtx, kLineExposureMaxOut, "exposure_us_max"},
                        [](const SAL_Context& c) { return c.definition.ExposureTime.max; });
}

// ---- image area, height, vertical offset ----

int32_t SAL_IMX661_SetImageArea(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX661_SetImageArea";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetImageArea\n");
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn, .line_ctx = kLineImageAreaCtx,
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsImageArea_Settable, ctx, value, kFn, kLineImageAreaSteps);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Kept for two uses: to notice that nothing changes, and to go back if the mode update fails.
  const uint32_t previous = d.ImageArea.value;
  d.ImageArea.value = value;
  if (value == previous) return GC_ERR_SUCCESS;
  // The area is kept only when the sensor mode follows it: after a failed
  // update the old one is stored again, so that a retry runs the update.
  const SAL_CommandFn slot = ctx->handlers.UpdateSensorMode;
  // An empty slot counts as a failed update, so the old area is restored in that case too.
  r = Step(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn, kLineImageAreaSteps);
  if (r != GC_ERR_SUCCESS) d.ImageArea.value = previous;
  return r;
}

int32_t SAL_IMX661_SetHeight(SAL_Context* ctx, uint32_t height) {
  static constexpr const char* kFn = "SAL_IMX661_SetHeight";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetHeight\n");
  int32_t r = EnterIdleSetter(ctx, &SAL_Handlers::IsHeight_Settable, height, kFn, kLineHeightCtx,
                              kLineHeightSteps,
                              "SAL_IMX661_SetHeight ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Only the current height is accepted. Such a call still has an effect, as it rebuilds the
  // ranges, the stream image size, the exposure and the API header below.
  if (height != ctx->definition.Height.value) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_SetHeight ERROR: vertical ROI not supported yet\n");
    return GC_ERR_INVALID_VALUE;
  }
  // With sensor initialisation disabled the call ends here with success, and neither the sizes nor
  // the exposure are renewed.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  r = Step(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_Common_UpdateStreamImageSize(ctx), kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineHeightSteps);
  return r;
}

int32_t SAL_IMX661_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static constexpr const char* kFn = "SAL_IMX661_SetOffsetY";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetOffsetY\n");
  int32_t r = EnterIdleSetter(ctx, &SAL_Handlers::IsOffsetY_Settable, offset_y, kFn,
                              kLineOffsetYCtx, kLineOffsetYSteps,
                              "SAL_IMX661_SetOffsetY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The window starts at row 0 in every mode, so 0 is the one offset accepted; others are refused
  // before anything is stored.
  if (offset_y != 0) return GC_ERR_INVALID_VALUE;
  ctx->definition.OffsetY.value = 0;
  r = Step(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineOffsetYSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineOffsetYSteps);
  return r;
}

// ---- flips ----

namespace {

enum class Axis { kX, kY };

// Both public setters come here. One axis takes the new value and the other keeps its stored one,
// because the reverse register and SAL_IMX661_SetSensorFlip need both axes at once.
[[nodiscard]] int32_t SetReverse(SAL_Context* ctx, uint32_t value, Axis axis) {
  const bool x_axis = axis == Axis::kX;
  const char* fn = x_axis ? "SAL_IMX661_SetReverseX" : "SAL_IMX661_SetReverseY";
  KV_LOG(KV_DL_TRACE, "%s\n", fn);
  int32_t r = EnterIdleSetter(
      ctx, x_axis ? &SAL_Handlers::IsReverseX_Settable : &SAL_Handlers::IsReverseY_Settable, value,
      fn, kLineReverseCtx, kLineReverseSteps,
      x_axis ? "SAL_IMX661_SetReverseX ERROR: acquisition is running\n"
             : "SAL_IMX661_SetReverseY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t x = x_axis ? value : d.ReverseX.value;
  const uint32_t y = x_axis ? d.ReverseY.value : value;
  // Bit 1 is vertical and bit 0 horizontal, so both flips give 3. Any non-zero value counts as on.
  // The vertical bit is set here in all modes, also where the sensor itself does not flip.
  r = WriteCamera(ctx, kRegReverse, (y != 0 ? 2u : 0u) + (x != 0 ? 1u : 0u), fn,
                  kLineReverseSteps);
  if (r != GC_ERR_SUCCESS) return r;
  (x_axis ? d.ReverseX : d.ReverseY).value = value;
  // These steps follow the storing of the new value, since SAL_IMX661_SetSLVS_EC_Cropper takes
  // ReverseX from the definition; run earlier, it would give the shift to the wrong croppers.
  r = Step(SAL_IMX661_SetSensorFlip(ctx, x, y), fn, kLineReverseSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_IMX661_UpdatePixelFormat(ctx), fn, kLineReverseSteps);
  if (r == GC_ERR_SUCCESS) r = Step(SAL_IMX661_SetSLVS_EC_Cropper(ctx), fn, kLineReverseSteps);
  return r;
}

}  // namespace

int32_t SAL_IMX661_SetReverseX(SAL_Context* ctx, uint32_t value) {
  return SetReverse(ctx, value, Axis::kX);
}

int32_t SAL_IMX661_SetReverseY(SAL_Context* ctx, uint32_t value) {
  return SetReverse(ctx, value, Axis::kY);
}

int32_t SAL_IMX661_SetSensorFlip(SAL_Context* ctx, uint32_t x, uint32_t y) {
  static constexpr const char* kFn = "SAL_IMX661_SetSensorFlip";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetSensorFlip\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFlipCtx);
  uint32_t mode = 0;
  int32_t r = CurrentMode(ctx, &mode, kFn, kLineFlipSteps);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t flip = 0;
  r = ReadSensor(ctx, kSensorFlip, &flip, kFn, kLineFlipSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // Both flip bits are cleared and set anew, while the other bits of the register keep the value
  // just read.
  flip &= ~(kSensorFlipX | kSensorFlipY);
  if (x != 0) flip |= kSensorFlipX;
  // The full-resolution mode reads out without the vertical flip.
  if (y != 0 && mode != kModeFull) flip |= kSensorFlipY;
  return Step(SAL_Kit_WriteSensorRegister(ctx, kSensorFlip, flip), kFn, kLineFlipSteps);
}

// ---- SLVS-EC croppers ----

int32_t SAL_IMX661_SetSLVS_EC_Cropper(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX661_SetSLVS_EC_Cropper";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetSLVS_EC_Cropper\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCropperCtx);
  uint32_t mode = 0;
  int32_t r = CurrentMode(ctx, &mode, kFn, kLineCropperWrite);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  const CropperRow* row = nullptr;
  for (const CropperRow& candidate : kCroppers) {
    // The mode comes from the sensor and the area from the definition, so the register program for
    // the area's mode must have run before.
    if (candidate.mode == mode && candidate.area == d.ImageArea.value) {
      row = &candidate;
      break;
    }
  }
  // The search is finished before the first write, so a missing row leaves all four croppers as
  // they were.
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX661_SetSLVS_EC_Cropper Error: selected mode %d not found in cropper table\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_VALUE;
  }
  // Common to all four croppers. A start of 0x12 gives 0xB0000012; a start of 0 leaves the started
  // bit clear and gives 0xA0000000.
  const uint32_t base = kCropperEnable | (row->c & kCropperStartMask) |
                        (row->c != 0 ? kCropperStarted : 0u);
  // The fine part sits in bits 16 to 18 and the coarse part in bits 12 to 15: a = 5 and b = 0x21
  // give 0x51000.
  const uint32_t shift = ((row->a & kCropperFineMask) << kCropperFineShift) |
                         ((row->b & kCropperCoarseMask) << kCropperCoarseShift);
  const uint32_t lane = (row->b >> 4) & 3u;
  // Half the table's lines, multiplied by the FPGA's vertical binning: 2000 with a factor of 2
  // gives 2000. The mask keeps the product from spilling into the cropper number at bit 16.
  const uint32_t lines = ((row->lines >> 1) * ctx->fpga_binning_vertical) & 0xFFFFu;
  // Croppers 1 and 3 take the shift, or 2 and 4 when the image is mirrored.
  const uint32_t shifted_parity = d.ReverseX.value == 0 ? 1u : 0u;
  for (uint32_t j = 1; j <= kCropperCount; ++j) {
    // j & 1 is 1 for croppers 1 and 3, so comparing it with the wanted parity swaps the pairs when
    // ReverseX is set.
    const bool takes_shift = (j & 1u) == shifted_parity;
    const uint32_t window = j <= 2 ? row->d : row->e;
    // With the start and shift above and a window of 0x08 the word is 0xB0851012 for a cropper
    // that takes the shift, and 0xB0800012 for one that does not.
    const uint32_t setup =
        base | ((window & 0xFFu) << kCropperWindowShift) | (takes_shift ? shift : 0u);
    // For cropper 1 with lane 2 and 100 lines the parts are 0x10000, 0x200000, 0x800000 and 0x64,
    // together 0xA10064.
    const uint32_t line_word = (j << kCropperIndexShift) | kCropperLineWord |
                               (takes_shift ? lane << kCropperLaneShift : 0u) | lines;
    // The four croppers share these two registers, and only the line word carries the number j.
    // Each setup word must therefore stay paired with the line word written right after it.
    r = WriteCamera(ctx, kRegCropperSetup, setup, kFn, kLineCropperWrite);
    if (r == GC_ERR_SUCCESS) {
      r = WriteCamera(ctx, kRegCropperLines, line_word, kFn, kLineCropperWrite);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- pixel format layout ----

int32_t SAL_IMX661_UpdatePixelFormat(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX661_UpdatePixelFormat";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_UpdatePixelFormat\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLinePixelFormatCtx);
  uint32_t mode = 0;
  int32_t r = CurrentMode(ctx, &mode, kFn, kLinePixelFormatSteps);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t layout = mode <= kModeFull ? kLayoutFull : kLayoutReduced;
  // Only bits 16 to 23 are replaced: with a layout of 0x10, 0x01080001 becomes 0x01100001. The
  // stored value has to be changed before SAL_Common_GetNewPixelFormat, which is handed only the
  // context.
  d.PixelFormat.value = (d.PixelFormat.value & ~kPixelLayoutMask) | layout << kPixelLayoutShift;
  uint32_t format = 0;
  r = Step(SAL_Common_GetNewPixelFormat(ctx, &format), kFn, kLinePixelFormatSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // The format goes through the slot and is not just stored, so whatever the installed setter does
  // for a format change happens here as well.
  return Step(SAL_Kit_CallSlot(ctx->handlers.SetPixelFormat, ctx, format), kFn,
              kLinePixelFormatSteps);
}

int32_t SAL_IMX661_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static constexpr const char* kFn = "SAL_IMX661_IsPixelFormat_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSettableCtx);
  const uint32_t layout = (format & kPixelLayoutMask) >> kPixelLayoutShift;
  // A layout that no mode uses is an invalid parameter and is refused without reading the sensor.
  // A known layout that does not fit the present mode gets the separate not-settable code further
  // down.
  if (layout != kLayoutFull && layout != kLayoutReduced) return GC_ERR_INVALID_PARAMETER;
  uint32_t mode = 0;
  const int32_t r = CurrentMode(ctx, &mode, kFn, kLineSettableSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t wanted = mode == kModeFull ? kLayoutFull : kLayoutReduced;
  if (layout != wanted) return KVGC_ERR_PARAM_NOT_SETTABLE;
  // The layout is only the first condition; a format that fits the mode must still pass the common
  // check.
  return SAL_Common_IsPixelFormat_Settable(ctx, format);
}
