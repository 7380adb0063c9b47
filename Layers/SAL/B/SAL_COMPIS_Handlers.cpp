/*
 * Drives one camera sensor through a table of handler slots, and programs the camera logic's
 * timing generator through a pair of data and control registers. The fill function installs the
 * handlers. Initialize then brings up supplies, generator lines, sensor registers, training and
 * the generator program in a fixed order, and later steps rely on earlier ones. The feature values
 * live in the context's definition: exposure, exposure mode and line window are kept there without
 * a sensor write, while the line period is written to the sensor and stored as the value really
 * reached. Bit depth is shared state, since it selects the init table rows and scales the line
 * period and its limits. Handlers often call each other through the slots, so a replaced slot also
 * takes effect inside Initialize.
 */
#include "Layers/SAL/B/SAL_COMPIS_Handlers.h"

#include <cmath>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_compis_init.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_COMPIS_Handlers"};

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineTgLineCtx = 142;
constexpr int kLineTgLineData = 149;
constexpr int kLineTgLineControl = 151;
constexpr int kLineTgSpiCtx = 156;
constexpr int kLineTgSpiData = 159;
constexpr int kLineTgSpiControl = 164;
constexpr int kLineFieldCtx = 173;
constexpr int kLineFieldBank = 180;
constexpr int kLineFieldRead = 194;
constexpr int kLineFieldWrite = 204;
constexpr int kLineInitRowsCtx = 211;
constexpr int kLineInitRowsTable = 217;
constexpr int kLineInitRowsWrite = 224;
constexpr int kLineBlackCtx = 234;
constexpr int kLineGetBlackCtx = 242;
constexpr int kLineGetBlackValue = 242;
constexpr int kLineSettableCtx = 253;
constexpr int kLineHeightCtx = 263;
constexpr int kLineHeightSettable = 265;
constexpr int kLineHeightUpdate = 270;
constexpr int kLineOffsetYCtx = 275;
constexpr int kLineOffsetYSettable = 277;
constexpr int kLineOffsetYUpdate = 282;
constexpr int kLineBitDepthCtx = 290;
constexpr int kLineBitDepthSettable = 292;
constexpr int kLineBitDepthExposure = 299;
constexpr int kLineExposureModeCtx = 304;
constexpr int kLineExposureCtx = 312;
constexpr int kLineGetExposureCtx = 329;
constexpr int kLineGetExposureValue = 329;
constexpr int kLinePeriodCtx = 396;
constexpr int kLinePeriodMin = 399;
constexpr int kLinePeriodMax = 399;
constexpr int kLinePeriodWrite = 421;
constexpr int kLineGetPeriodCtx = 429;
constexpr int kLineGetPeriodValue = 431;
constexpr int kLineGainSelectorCtx = 464;
constexpr int kLineGainCtx = 503;
constexpr int kLineGainDigitalRead = 504;
constexpr int kLineGainDigitalWrite = 505;
constexpr int kLineGainReadBack = 506;
constexpr int kLineGetGainCtx = 499;
constexpr int kLineGetGainValue = 500;
constexpr int kLineGetGainDigital = 501;
constexpr int kLineInitCtx = 684;
constexpr int kLineInitCommon = 685;
constexpr int kLineInitCfgIdle = 689;
constexpr int kLineInitPower = 693;
constexpr int kLineInitCfgRun = 699;
constexpr int kLineInitRegisters = 581;
constexpr int kLineInitTrainingOn = 587;
constexpr int kLineInitTrain = 592;
constexpr int kLineInitPeriodRange = 600;
constexpr int kLineInitPeriod = 604;
constexpr int kLineInitTrainingOff = 606;
constexpr int kLineInitCfgTrained = 607;
constexpr int kLineInitSpiRead = 627;
constexpr int kLineInitSpiLines = 624;
constexpr int kLineInitProgram = 644;
constexpr int kLineInitClear = 697;
constexpr int kLineInitGain = 652;
constexpr int kLineInitWindow = 654;
constexpr int kLineInitExposureMode = 657;
constexpr int kLineInitPixelFormat = 658;
constexpr int kLineInitFrameCount = 716;
constexpr int kLineInitBurstCount = 716;
constexpr int kLineInitModes = 673;

// The four sensor modes: no binning or decimation, the binning and
// decimation patterns 1/1, 1/2, 2/1 and 2/2 (1 mono, 2 Bayer).
constexpr BinDecEntry kSensorModes[SAL_COMPIS_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 2},
    {1, 1, 2, 1, 1, 1},
    {1, 1, 2, 1, 1, 2},
};

// The sensor's supplies: DAC select 3, programmed (LDAC 1), no power-enable
// bits and no pause after a step.
constexpr PowerStageStep kPowerStage[SAL_COMPIS_POWER_STAGE_STEPS] = {
    {3, 0, 5, 6, 3.3, 1, 0, 0}, {3, 1, 1, 6, 3.0, 1, 0, 0}, {3, 1, 5, 4, 3.0, 1, 0, 0},
    {3, 1, 7, 4, 3.0, 1, 0, 0}, {3, 0, 1, 4, 2.6, 1, 0, 0}, {3, 0, 4, 4, 3.6, 1, 0, 0},
    {3, 1, 4, 4, 3.6, 1, 0, 0}, {3, 1, 6, 4, 0.2, 1, 0, 0}, {3, 0, 3, 4, 0.3, 1, 0, 0},
    {3, 1, 3, 4, 0.4, 1, 0, 0}, {3, 0, 6, 4, 3.3, 1, 0, 0}, {3, 1, 2, 4, 3.3, 1, 0, 0},
    {3, 0, 2, 4, 1.2, 1, 0, 0},
};

// Register 0 takes the bank number, so it is written before the field's own registers are touched.
constexpr uint32_t kBankRegister = 0;
constexpr uint32_t kByteBits = 8;
// A table row with this mode is applied at every bit depth; other rows must equal the code of the
// current depth.
constexpr uint32_t kModeAny = 1001;

// Timing generator words.
constexpr uint32_t kLineMask = 0x7FF;
// Position of the last-line flag in the control word, the same for ordinary lines and SPI data
// lines.
constexpr uint32_t kLastBit = 15;
// An SPI line puts bits 32 to 35 of its data in control bits 11 to 14, where an ordinary line has
// the top bit of a11 and the flags a12 to a14.
constexpr uint32_t kSpiHighShift = 11;

// The fourteen arguments of TG_Add_Line, in order.
struct TgLine {
  // The index is one less than the argument's number: a[0] is the line, a[1] the last flag, a[2]
  // is a3 and a[13] is a14.
  uint32_t a[14];
};

// A cleared line: fields 4 and 5 set.
constexpr TgLine ClearedLine(uint32_t line) {
  // Arguments a4 and a5 land in data bits 1 and 2, so a cleared line has the data word 6 and a
  // control word holding just the line number, with no last flag.
  return {{line, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}

// Unpacks the array in argument order, so the line tables further down can be written as plain
// rows of fourteen numbers.
[[nodiscard]] int32_t AddLine(SAL_Context* ctx, const TgLine& l) {
  return TG_Add_Line(ctx, l.a[0], l.a[1], l.a[2], l.a[3], l.a[4], l.a[5], l.a[6], l.a[7], l.a[8],
                     l.a[9], l.a[10], l.a[11], l.a[12], l.a[13]);
}

// Adds this file's name to a result on its way out. Callers pass successes through it too and test
// the returned code afterwards, so it can wrap a call directly.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// A run of timing generator writes writes every line of the run (each logs
// its own failure) and answers its first refusal (SAL_Kit_FirstFailure), so
// that a generator left without its lines is not reported as programmed.
using FirstFailure = SAL_Kit_FirstFailure;

}  // namespace

// ---------------------------------------------------------------------------
// Timing generator

int32_t TG_Add_Line(SAL_Context* ctx, uint32_t line, uint32_t last, uint32_t a3, uint32_t a4,
                    uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9,
                    uint32_t a10, uint32_t a11, uint32_t a12, uint32_t a13, uint32_t a14) {
  // Packs one generator line into two register words. Every argument is masked to its field's
  // width, so an oversized value loses its high bits without an error and cannot spill into a
  // neighbouring field.
  static const char* const kFunc = "TG_Add_Line";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineTgLineCtx);
  const uint32_t data = (a3 & 1u) | ((a4 & 1u) << 1) | ((a5 & 1u) << 2) | ((a6 & 1u) << 3) |
                        ((a7 & 1u) << 4) | ((a8 & 7u) << 5) | ((a9 & 1u) << 8) |
                        ((a10 & 0xFFu) << 9) | ((a11 & 0x7FFFu) << 17);
  // a11 is a 16-bit value split over both words: its low 15 bits fill data bits 17 to 31 and bit
  // 15 goes to control bit 11. With a11 = 0x8001, data bit 17 and control bit 11 are set. The line
  // number is cut to 11 bits, 0 to 2047.
  const uint32_t control = (line & kLineMask) | (((a11 >> 15) & 1u) << 11) | ((a12 & 1u) << 12) |
                           ((a13 & 1u) << 13) | ((a14 & 1u) << 14) | ((last & 1u) << kLastBit);
  // The data word goes first and the control word, which names the line, second. A refused data
  // write returns before control is written, so no line is named for data that did not arrive.
  int32_t r = SAL_Common_WriteReg(ctx, SAL_COMPIS_REG_TG_DATA, data);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTgLineData);
  r = SAL_Common_WriteReg(ctx, SAL_COMPIS_REG_TG_CONTROL, control);
  return Expect(r, kFunc, kLineTgLineControl);
}

// Stores 36 bits of SPI data in a generator line, using the same two registers and write order as
// TG_Add_Line. Data bits above 35 are dropped.
int32_t TG_Add_SPI_Dat(SAL_Context* ctx, uint32_t line, uint32_t last, uint64_t data) {
  static const char* const kFunc = "TG_Add_SPI_Dat";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineTgSpiCtx);
  int32_t r =
      SAL_Common_WriteReg(ctx, SAL_COMPIS_REG_TG_DATA, static_cast<uint32_t>(data & 0xFFFFFFFFu));
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTgSpiData);
  const uint32_t control = (line & kLineMask) |
                           (static_cast<uint32_t>((data >> 32) & 0xFu) << kSpiHighShift) |
                           ((last & 1u) << kLastBit);
  r = SAL_Common_WriteReg(ctx, SAL_COMPIS_REG_TG_CONTROL, control);
  return Expect(r, kFunc, kLineTgSpiControl);
}

// ---------------------------------------------------------------------------
// Bit fields and the init table

int32_t SAL_COMPIS_SetSensorRegister(SAL_Context* ctx, uint32_t bank, uint32_t start,
                                     uint32_t bit_offset, uint32_t bit_count, uint32_t value) {
  // Writes a bit field that may span several 8-bit registers, lowest byte at the lowest address. A
  // field made of whole bytes is written straight away; any other is read, merged and written
  // back. The chosen bank stays selected on return.
  static const char* const kFunc = "SAL_COMPIS_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineFieldCtx);
  // The bank is checked before any sensor access, so an invalid one leaves the current bank
  // selection alone.
  if (bank > SAL_COMPIS_BANK_MAX) {
    KV_LOG(KV_DL_FATAL, "SAL_COMPIS_SetSensorRegister ERROR: Invalid Bank:%d \n",
           static_cast<int>(bank));
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = SAL_CMV_SetSensorRegister(ctx, kBankRegister, bank);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineFieldBank);

  // The word is kept in 64 bits so that a field reaching bit 31 from a
  // non-zero offset still has a fifth register to read and write.
  const uint64_t end = static_cast<uint64_t>(bit_offset) + bit_count;
  // Both offset and width must be multiples of 8 for the direct path, because only then does the
  // field share no register with neighbouring bits.
  const bool whole_bytes = bit_offset % kByteBits == 0 && bit_count % kByteBits == 0;
  // Number of registers to access: offset 0 with 16 bits needs 16 / 8 = 2, and offset 4 with 8
  // bits ends at bit 12 and needs 12 / 8 + 1 = 2.
  const uint64_t n = whole_bytes ? end / kByteBits : end / kByteBits + 1;
  const uint64_t shifted = static_cast<uint64_t>(value) << (bit_offset & 63u);
  uint64_t word = shifted;
  // The current register contents are gathered into one word first, so that the bits around the
  // field survive the write.
  if (!whole_bytes) {
    word = 0;
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t byte = 0;
      r = SAL_CMV_GetSensorRegister(ctx, start + static_cast<uint32_t>(i), &byte);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineFieldRead);
      word |= static_cast<uint64_t>(byte & 0xFFu) << (kByteBits * i);
    }
    // Three bits at offset 2 give the mask 7 << 2 = 0x1C. The test for 64 is needed because
    // shifting a 64-bit value by 64 is undefined in C++.
    const uint64_t field = (bit_count >= 64 ? ~0ull : ((1ull << bit_count) - 1)) << (bit_offset & 63u);
    // The value is not cut to the field's width.
    word = (word & ~field) | shifted;
  }
  // Registers are written in ascending order and the first refusal ends the loop, so registers
  // before the refused one already hold their new bytes.
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t byte = static_cast<uint32_t>((word >> (kByteBits * i)) & 0xFFu);
    r = SAL_CMV_SetSensorRegister(ctx, start + static_cast<uint32_t>(i), byte);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineFieldWrite);
  }
  return GC_ERR_SUCCESS;
}

// Applies the context's bit-field rows in table order, skipping those for other bit depths.
// SensorBitDepth must therefore be set beforehand, which SetInitialState does during Initialize.
int32_t SAL_COMPIS_InitRegisters(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_COMPIS_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitRowsCtx);
  const uint32_t mode = SAL_CMV_BitDepthCode(ctx->definition.SensorBitDepth.value);
  const uint32_t rows = ctx->sensor_bit_field_table_size;
  // An empty table counts as success, and this is tested before the pointer, so a null table is an
  // error only when the context claims it has rows.
  if (rows < 1) return GC_ERR_SUCCESS;
  const SAL_BitFieldRow* table = ctx->sensor_bit_field_table;
  if (table == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_bit_field_table", kFunc, kLineInitRowsTable);
  }
  for (uint32_t i = 0; i < rows; ++i) {
    const SAL_BitFieldRow& row = table[i];
    if (row.mode != kModeAny && row.mode != mode) continue;
    const int32_t r = SAL_COMPIS_SetSensorRegister(ctx, row.bank, row.start, row.bit_offset,
                                                   row.bit_count, row.value);
    // Unlike the timing generator runs, which write every line, the table stops at its first
    // refused row; the rows before it stay applied.
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitRowsWrite);
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Black level: nothing in the sensor

int32_t SAL_COMPIS_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  // Accepts any value and only logs it; neither the sensor nor the context changes, and the
  // matching getter answers 0.
  static const char* const kFunc = "SAL_COMPIS_SetBlackLevelOffset";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBlackCtx);
  KV_LOG(KV_DL_TRACE, "SAL_COMPIS_SetBlackLevelOffset %d\n", static_cast<int>(value));
  return GC_ERR_SUCCESS;
}

int32_t SAL_COMPIS_GetSensorBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "SAL_COMPIS_GetSensorBlackLevelOffsetRaw";
  // One guard covers both pointers and has already been given the function and lines to report, so
  // its code is returned as it is.
  const int32_t r =
      SAL_Kit_GuardOutput(kFile, ctx, value, kFunc, kLineGetBlackCtx, kLineGetBlackValue);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 0;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line window: context only

int32_t SAL_COMPIS_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  // The check itself is shared with the other CMV handlers; this wrapper supplies the file, name
  // and line for the log. The offset check below does the same and reports the same line.
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_COMPIS_IsHeight_Settable",
                                   kLineSettableCtx);
}

int32_t SAL_COMPIS_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_COMPIS_IsOffsetY_Settable",
                                    kLineSettableCtx);
}

namespace {

// The settable check through its slot, the stored value, then update and
// the common image-size and header updates; the sensor is not told.
[[nodiscard]] int32_t StoreLineWindowValue(SAL_Context* ctx, uint32_t value, SAL_IsSettableU32Fn settable,
                             uint32_t* stored, int32_t (*update)(SAL_Context*),
                             const char* function, int line_settable, int line_update) {
  // The check comes before the store, so a refused value leaves the context's old one in place.
  int32_t r = SAL_Kit_CallSlot(settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_settable);
  *stored = value;
  // The value is stored before the updates run. They form a chain in which the first failure skips
  // the rest, and all of them report under one line. After such a failure the new value stays in
  // the context.
  r = update(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, function, line_update);
}

}  // namespace

// Differs from SetOffsetY in the field stored and in the update that follows: a height change runs
// the update of increments and ranges, an offset change the one for the maximum ranges.
int32_t SAL_COMPIS_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_COMPIS_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  return StoreLineWindowValue(ctx, height, ctx->handlers.IsHeight_Settable,
                              &ctx->definition.Height.value,
                              &SAL_Common_UpdateDimensionsIncrementsAndRanges, kFunc,
                              kLineHeightSettable, kLineHeightUpdate);
}

int32_t SAL_COMPIS_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_COMPIS_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetYCtx);
  return StoreLineWindowValue(ctx, offset_y, ctx->handlers.IsOffsetY_Settable,
                              &ctx->definition.OffsetY.value, &SAL_Common_UpdateDimensionsMAxRanges,
                              kFunc, kLineOffsetYSettable, kLineOffsetYUpdate);
}

// ---------------------------------------------------------------------------
// Bit depth, exposure

int32_t SAL_COMPIS_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  // Changes the depth in the context only. The sensor's init rows are chosen by depth, but they
  // are applied by InitRegisters and not from here.
  static const char* const kFunc = "SAL_COMPIS_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  // The depth is checked before the acquisition state, so an unsupported depth is reported as such
  // even while acquisition runs.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineBitDepthSettable);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_COMPIS_SetSensorBitDepth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  ctx->definition.SensorBitDepth.value = bits;
  // The stored exposure is sent through its slot again, so it is checked against the range that
  // applies now. If it is refused, that code is returned and the new depth remains stored.
  r = SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value);
  return Expect(r, kFunc, kLineBitDepthExposure);
}

// Any mode is accepted and kept in the context; Initialize calls this with the stored mode, which
// starts as 1.
int32_t SAL_COMPIS_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_COMPIS_SetExposureMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureModeCtx);
  KV_LOG(KV_DL_TRACE, "SAL_COMPIS_SetExposureMode %d\n", static_cast<int>(mode));
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_COMPIS_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_COMPIS_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  // No register holds the exposure: the camera keeps only what its range
  // reports, so a time outside it is refused rather than kept.
  const int32_t r = sal_common::RefuseOutsideRange(ctx, exposure_us, ctx->handlers.GetExposureTime_Min,
                                                   ctx->handlers.GetExposureTime_Max, kFunc);
  // A refusal returns before the store, so the previous exposure stays in force.
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.value = exposure_us;
  return GC_ERR_SUCCESS;
}

namespace {

// The bounds of ExposureTime and the lines of its getters' guard.
constexpr SAL_CMV_ExposureBounds kExposureBounds = {
    SAL_COMPIS_EXPOSURE_MIN_US, SAL_COMPIS_EXPOSURE_MAX_US, kLineGetExposureCtx,
    kLineGetExposureValue};

}  // namespace

// The three exposure getters share one implementation and one set of bounds; the last argument
// selects whether the value, the minimum or the maximum is answered.
int32_t SAL_COMPIS_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  return SAL_CMV_GetExposureTime(kFile, ctx, exposure_us, "SAL_COMPIS_GetExposureTime",
                                 kExposureBounds, SAL_CMV_EXPOSURE_VALUE);
}

int32_t SAL_COMPIS_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  return SAL_CMV_GetExposureTime(kFile, ctx, exposure_us, "SAL_COMPIS_GetExposureTime_Min",
                                 kExposureBounds, SAL_CMV_EXPOSURE_MIN);
}

int32_t SAL_COMPIS_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return SAL_CMV_GetExposureTime(kFile, ctx, exposure_us, "SAL_COMPIS_GetExposureTime_Max",
                                 kExposureBounds, SAL_CMV_EXPOSURE_MAX);
}

// ---------------------------------------------------------------------------
// Line period

namespace {

// The period of a counter value at a bit depth: depth x count / 600 / 2 us.
float PeriodOfCount(uint32_t bit_depth, uint32_t count) {
  // At 12 bits a count of 300 gives 12 x 300 / 600 / 2 = 3 us, and 16383 gives 163.83 us. The
  // limits therefore grow with the bit depth.
  return static_cast<float>(bit_depth) * static_cast<float>(count) / 600.0f * 0.5f;
}

// The doubled counter of a period, held to 300..16383 (NaN gives 300).
[[nodiscard]] uint32_t CountOfPeriod(uint32_t bit_depth, float period_us) {
  // The division is cut to whole units before doubling, so the period is rounded down in steps of
  // depth / 600 us. At 12 bits, 10.03 us gives 501.5, cut to 501, then 1002, which is 10.02 us.
  const double units = std::trunc(600.0 / static_cast<double>(bit_depth) * period_us);
  const double doubled = units * 2.0;
  // The comparison is negated so that NaN, which fails every comparison, takes this branch;
  // converting it to an integer below would be undefined.
  if (!(doubled >= SAL_COMPIS_LINE_COUNT_MIN)) return SAL_COMPIS_LINE_COUNT_MIN;
  // Unlimited results are even, so the odd maximum is reached only through this limit: 16384
  // becomes 16383.
  if (doubled > SAL_COMPIS_LINE_COUNT_MAX) return SAL_COMPIS_LINE_COUNT_MAX;
  return static_cast<uint32_t>(doubled);
}

// The composite-address slot of the sensor registers.
[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value) {
  // An empty slot is answered here rather than called. Going through the slot means Initialize and
  // the line period use whichever register handler is installed.
  if (ctx->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return ctx->handlers.SetSensorRegister(ctx, address, value);
}

[[nodiscard]] int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  if (ctx->handlers.GetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return ctx->handlers.GetSensorRegister(ctx, address, value);
}

// SensorLinePeriod's minimum and maximum through their slots.
[[nodiscard]] int32_t RefreshPeriodRange(SAL_Context* ctx, const char* function, int line_min, int line_max) {
  // Both limits depend on the bit depth, so the stored range is only as current as the last call
  // of this function. It is run before each use of the range in this file.
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.GetSensorLinePeriod_Min, ctx, &period.min);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_min);
  r = SAL_Kit_CallSlot(ctx->handlers.GetSensorLinePeriod_Max, ctx, &period.max);
  return Expect(r, function, line_max);
}

}  // namespace

int32_t SAL_COMPIS_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFunc = "SAL_COMPIS_SetSensorLinePeriod";
  // Logged before the context is checked, which is fine because only the argument is used.
  KV_LOG(KV_DL_TRACE, "SAL_COMPIS_SetSensorLinePeriod %fus\n", static_cast<double>(period_us));
  const int32_t guard =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLinePeriodCtx,
                        "SAL_COMPIS_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (guard != GC_ERR_SUCCESS) return guard;
  // Refreshed on every call, since the bit depth may have changed after the range was last stored.
  int32_t r = RefreshPeriodRange(ctx, kFunc, kLinePeriodMin, kLinePeriodMax);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  const float minimum = period.min;
  const float maximum = period.max;

  float t = period_us;
  // A period that is too short is raised to the minimum with a warning, whereas one clearly too
  // long is refused below.
  if (t < minimum) {
    KV_LOG(KV_DL_WARNING,
           "SAL_COMPIS_SetSensorLinePeriod Warning: Line period %fus was limited by min: %fus \n",
           static_cast<double>(period_us), static_cast<double>(minimum));
    t = minimum;
  }
  // Up to 1 us above the maximum is tolerated and then held to the largest count. At 12 bits the
  // maximum is 163.83 us: 164.5 us is accepted and written as 16383, while 165 us is refused. NaN
  // passes both tests and ends at the smallest count.
  if (t > maximum + 1.0f) {
    KV_LOG(KV_DL_FATAL,
           "SAL_COMPIS_SetSensorLinePeriod ERROR: Line period %fus is out of range (%fus, %fus)\n",
           static_cast<double>(t), static_cast<double>(minimum), static_cast<double>(maximum));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  const uint32_t count = CountOfPeriod(bit_depth, t);
  r = WriteSensor(ctx, SAL_COMPIS_ADDR_LINE_PERIOD, count);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLinePeriodWrite);
  // The period is worked out again from the written count, so the context holds what the sensor
  // was given and not what was asked for: 10.02 us for a request of 10.03 us at 12 bits. A refused
  // write leaves the old value.
  period.value = PeriodOfCount(bit_depth, count);
  return GC_ERR_SUCCESS;
}

namespace {

// The line-period getters: what answer(ctx) gives.
template <typename Answer>
[[nodiscard]] int32_t AnswerPeriod(SAL_Context* ctx, float* period_us, const char* function, Answer answer) {
  // The pointer checks and the lines they report are the same for all three getters; only the
  // function name and the callable that computes the answer differ.
  return SAL_Kit_Answer(kFile, ctx, period_us,
                        {function, kLineGetPeriodCtx, kLineGetPeriodValue, "period_us"}, answer);
}

// The period of a limit of the line counter at the current bit depth.
float PeriodOfLimit(const SAL_Context& ctx, uint32_t count) {
  return PeriodOfCount(ctx.definition.SensorBitDepth.value, count);
}

}  // namespace

int32_t SAL_COMPIS_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  // Answers the period stored by the last successful SetSensorLinePeriod; the sensor is not read.
  return AnswerPeriod(ctx, period_us, "SAL_COMPIS_GetSensorLinePeriod",
                      [](const SAL_Context& c) { return c.definition.SensorLinePeriod.value; });
}

int32_t SAL_COMPIS_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us) {
  return AnswerPeriod(ctx, period_us, "SAL_COMPIS_GetSensorLinePeriod_Min",
                      [](const SAL_Context& c) {
                        // Computed from the current bit depth on each call, not taken from the
                        // stored range. RefreshPeriodRange uses this getter to fill that range, so
                        // reading the range here would only return the old limit.
                        return PeriodOfLimit(c, SAL_COMPIS_LINE_COUNT_MIN);
                      });
}

int32_t SAL_COMPIS_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us) {
  return AnswerPeriod(ctx, period_us, "SAL_COMPIS_GetSensorLinePeriod_Max",
                      [](const SAL_Context& c) {
                        return PeriodOfLimit(c, SAL_COMPIS_LINE_COUNT_MAX);
                      });
}

// ---------------------------------------------------------------------------
// Gain: no analog register; the digital gain of the camera logic

int32_t SAL_COMPIS_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  // Selects which gain SetGain and GetGain act on and sets the matching limits. It must therefore
  // run before SetGain, as ReapplyFeatures does for both gains.
  static const char* const kFunc = "SAL_COMPIS_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainSelectorCtx);
  SAL_FeatureRangeF32& gain = ctx->definition.Gain;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    // The analog range spans linear factors 1 to 2, expressed in decibels.
    gain.min = SAL_LinearToDecibel(1.0);
    gain.max = SAL_LinearToDecibel(2.0);
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // An unknown selector returns before anything is stored, so the previous selector and limits
    // stay together.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The analog selectors keep the gain in the context: reading it answers the
// cached value, writing it changes nothing.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  *gain_db = ctx->definition.Gain.value;
  return GC_ERR_SUCCESS;
}

// Success is answered without any write, so the shared SetGain code can treat an analog selector
// like any other.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context*, float) { return GC_ERR_SUCCESS; }

// SetGain reads the gain back through the GetGain slot.
[[nodiscard]] int32_t GetGainSlot(SAL_Context* ctx, float* gain_db) {
  // Using the slot and not SAL_COMPIS_GetGain directly keeps the read-back in step with whatever
  // getter is installed.
  return SAL_Kit_CallSlot(ctx->handlers.GetGain, ctx, gain_db);
}

// Setter and getter pass this one table to the shared CMV gain code. It holds what differs for
// this sensor: the analog hooks, the read-back, and the names and lines for the log.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &GetGainSlot,
    .get_function = "SAL_COMPIS_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_COMPIS_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_COMPIS_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_COMPIS_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

// The SPI path test: line 0 sends line 1's 36 bits to the sensor, line 2
// ends the program.
constexpr TgLine kSpiTestFirst = {{0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 2, 0, 0, 0}};
// The second number is the last flag, so this line's control word is 0x8000 | 2 = 0x8002.
constexpr TgLine kSpiTestLast = {{2, 1, 0, 1, 1, 0, 1, 0, 0, 1, 2, 0, 0, 0}};
constexpr uint32_t kSpiTestLines = 3;
constexpr uint32_t kSpiLine = 1;

// The working program: lines 0, 1, the SPI line 2, then 3, 4 and the last
// line 5.
constexpr TgLine kProgramHead[] = {
    {{0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
    {{1, 0, 1, 1, 0, 0, 0, 1, 0, 1, 100, 0, 0, 0}},
};
constexpr uint32_t kProgramSpiLine = 2;
constexpr TgLine kProgramTail[] = {
    {{3, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}},
    {{4, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0}},
    {{5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Image format re-applied after the gains, through the slots.
constexpr SAL_KitReapplyStep kPixelFormatStep[] = {SAL_KIT_REAPPLY(PixelFormat)};

// One training run per attempt; the first that trains ends the training.
[[nodiscard]] int32_t CheckTraining(SAL_Context* ctx, void*, uint32_t) {
  // Any code other than success is turned into "not trained", so the particular error of one
  // attempt is not passed on to the caller.
  return SAL_CMV_ChannelTrain(ctx) == GC_ERR_SUCCESS ? SAL_KIT_CHECK_TRAINED
                                                     : SAL_KIT_CHECK_NOT_TRAINED;
}

// The value-initialised plan leaves every field not set here at zero or null.
SAL_KitTrainPlan TrainingPlan() {
  SAL_KitTrainPlan plan{};
  plan.attempts = SAL_COMPIS_TRAINING_ATTEMPTS;
  plan.check = CheckTraining;
  plan.exhausted_text = nullptr;  // reported by Initialize after the steps that follow
  return plan;
}

// The context's tables and values before the sensor is programmed.
void SetInitialState(SAL_Context* ctx) {
  // Runs after SAL_Common_Initialize, so these values replace what that call left in the same
  // fields. Nothing here writes to the sensor; the later steps do that from the context.
  SAL_CameraDefinition& d = ctx->definition;
  ctx->sensor_bit_field_table = SAL_COMPIS_InitTable;
  // The row count is taken from the array itself, so it follows the table when rows are added or
  // removed.
  ctx->sensor_bit_field_table_size = sizeof(SAL_COMPIS_InitTable) / sizeof(SAL_COMPIS_InitTable[0]);
  // The context points at this file's constant table and does not own it.
  ctx->sensor_mode_table = kSensorModes;
  ctx->sensor_mode_count = SAL_COMPIS_SENSOR_MODE_COUNT;
  ctx->sensor_mode_index = 0;
  d.SensorBlackLevelOffsetRaw.value = 0;
  // Has to be set before ProgramSensor, because the depth decides which init rows are written and
  // how the line period is scaled.
  d.SensorBitDepth.value = SAL_COMPIS_BIT_DEPTH_DEFAULT;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.ExposureTime.value = SAL_COMPIS_EXPOSURE_DEFAULT_US;
  SAL_CMV_SetRegisterWindow(ctx, 8);
  d.ExposureMode.value = 1;
}

// Step 8: the table, training, line period; -1001 after the steps when no
// training run trained.
[[nodiscard]] int32_t ProgramSensor(SAL_Context* ctx, const char* function) {
  int32_t r = Expect(SAL_COMPIS_InitRegisters(ctx), function, kLineInitRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  // Training mode is switched on and its word set before the first training run; the word is
  // skipped if switching on was refused.
  r = WriteSensor(ctx, SAL_COMPIS_ADDR_TRAINING, 1);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_COMPIS_ADDR_TRAINING_WORD, SAL_COMPIS_TRAINING_WORD);
  }
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitTrainingOn);

  // Stays true when training is skipped for the simulator, so the timeout report at the end
  // concerns only real training.
  bool trained = true;
  if (!SAL_IsSimulatorReady(ctx)) {
    const SAL_KitTrainPlan plan = TrainingPlan();
    r = SAL_Kit_Train(kFile, ctx, &plan, nullptr, function, kLineInitTrain);
    // A timeout is only remembered, so the line period is still set and training mode still
    // switched off before it is reported. Any other failure ends the function at once.
    if (r == GC_ERR_TIMEOUT) {
      trained = false;
    } else if (r != GC_ERR_SUCCESS) {
      return r;
    }
  }

  // The minimum is passed as an argument just below, before the setter does its own refresh, so
  // the range must be brought up to date here.
  r = RefreshPeriodRange(ctx, function, kLineInitPeriodRange, kLineInitPeriodRange);
  if (r != GC_ERR_SUCCESS) return r;
  // Starts the sensor at its shortest line, which is count 300, or 3 us at 12 bits.
  r = SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,
                       ctx->definition.SensorLinePeriod.min);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitPeriod);
  // Training mode ends here whether or not a run succeeded, and before the configuration call that
  // follows.
  r = WriteSensor(ctx, SAL_COMPIS_ADDR_TRAINING, 0);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitTrainingOff);
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 1), function, kLineInitCfgTrained);
  if (r != GC_ERR_SUCCESS) return r;
  // Reported last and as a general error, not as a timeout; Initialize then stops before the SPI
  // test.
  if (!trained) {
    KV_LOG(KV_DL_FATAL, "SAL_COMPIS_Initialize ERROR: Sensor training timeout\n");
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

// Step 9: line 0 sends line 1's word to the sensor, which shows it in
// registers 55..59. The line writes log their own failures.
[[nodiscard]] int32_t TestSpiPath(SAL_Context* ctx, const char* function) {
  // Sends a known word through the generator and reads it back from the sensor, which checks the
  // whole path before the working program depends on it.
  FirstFailure lines;
  // Each line's failure is kept in lines.code, answered below.
  (void)lines.Note(AddLine(ctx, kSpiTestFirst));
  (void)lines.Note(TG_Add_SPI_Dat(ctx, kSpiLine, 0, SAL_COMPIS_SPI_TEST_WORD));
  (void)lines.Note(AddLine(ctx, kSpiTestLast));
  // If a line was refused the test program is incomplete, so the read-back is skipped.
  if (lines.code != GC_ERR_SUCCESS) return Expect(lines.code, function, kLineInitSpiLines);
  // Allows 10 ms for the word to reach the sensor before its registers are read.
  Sleep(10);
  uint32_t low = 0;
  uint32_t high = 0;
  int32_t r = ReadSensor(ctx, SAL_COMPIS_ADDR_SPI_LOW, &low);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_COMPIS_ADDR_SPI_HIGH, &high);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitSpiRead);
  // The two reads are joined in 64 bits because the word has 36: a low part of 1 and a high part
  // of 9 give 0x900000001.
  if (static_cast<uint64_t>(low) + (static_cast<uint64_t>(high) << 32) !=
      SAL_COMPIS_SPI_TEST_WORD) {
    KV_LOG(KV_DL_FATAL, "SAL_COMPIS_Initialize ERROR: SPI Modulation Test Failed\n");
    return GC_ERR_ERROR;
  }
  // Each line's failure is kept in lines.code, answered below.
  for (uint32_t line = 0; line < kSpiTestLines; ++line) {
    (void)lines.Note(AddLine(ctx, ClearedLine(line)));
  }
  return Expect(lines.code, function, kLineInitSpiLines);
}

// Step 10: the six-line working program.
[[nodiscard]] int32_t LoadProgram(SAL_Context* ctx, const char* function) {
  // Lines are written in ascending order, 0 to 5, with the SPI word between the two tables. A
  // refused line does not stop the rest, but it does fail the step.
  FirstFailure lines;
  // Each line's failure is kept in lines.code, answered below.
  for (const TgLine& line : kProgramHead) (void)lines.Note(AddLine(ctx, line));
  (void)lines.Note(TG_Add_SPI_Dat(ctx, kProgramSpiLine, 0, SAL_COMPIS_SPI_PROGRAM_WORD));
  for (const TgLine& line : kProgramTail) (void)lines.Note(AddLine(ctx, line));
  return Expect(lines.code, function, kLineInitProgram);
}

// Step 11: digital and analog gain at 0 dB (the analog selector left in
// force), the window, the exposure mode and the pixel format.
[[nodiscard]] int32_t ReapplyFeatures(SAL_Context* ctx, const char* function) {
  const float unity_db = SAL_LinearToDecibel(1.0);
  // The selector goes before each gain because it decides which gain is written. Digital comes
  // first and analog last, so that selector 1 is the one left in the context.
  int32_t r = SAL_COMPIS_SetGainSelector(ctx, SAL_CMV_DIGITAL_GAIN_SELECTOR);
  if (r == GC_ERR_SUCCESS) r = SAL_COMPIS_SetGain(ctx, unity_db);
  if (r == GC_ERR_SUCCESS) r = SAL_COMPIS_SetGainSelector(ctx, 1);
  if (r == GC_ERR_SUCCESS) r = SAL_COMPIS_SetGain(ctx, unity_db);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitGain);
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, function,
                      kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // Passes the stored mode back to its own handler, called directly and not through the slot.
  r = SAL_COMPIS_SetExposureMode(ctx, ctx->definition.ExposureMode.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitExposureMode);
  return SAL_Kit_Reapply(kFile, ctx, kPixelFormatStep, 1, function, kLineInitPixelFormat);
}

// Step 13: one resolution mode, the full sensor without binning.
[[nodiscard]] int32_t SetResolutionMode(SAL_Context* ctx, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  SensorResolutionMode mode{};
  // The ranges are narrowed to the 16-bit fields of the mode, so they must not exceed 65535.
  mode.width_max = static_cast<uint16_t>(d.Width.max);
  mode.width_min = static_cast<uint16_t>(d.Width.min);
  mode.binning_horizontal = 1;
  mode.height_max = static_cast<uint16_t>(d.Height.max);
  mode.height_min = static_cast<uint16_t>(d.Height.min);
  mode.binning_vertical = 1;
  // The list is emptied first, so a repeated Initialize still ends with a single mode.
  int32_t r = SAL_ResetSensorResolutionModes(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_AddSensorResolutionMode(ctx, &mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitModes);
  // Width and height are set to the full sensor before the current ranges are set from the mode,
  // so the image size starts at its maximum.
  d.Width.value = mode.width_max;
  d.Height.value = mode.height_max;
  return Expect(SAL_SetCurrentSensorResolutionRanges(ctx), function, kLineInitModes);
}

}  // namespace

// Each step returns at its first failure, leaving the earlier ones in effect. The order matters:
// supplies before register access, cleared generator lines before the configuration changes to
// running, and the sensor table before training.
int32_t SAL_COMPIS_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_COMPIS_Initialize";
  KV_LOG(KV_DL_TRACE, "SAL_COMPIS_Initialize started\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  SetInitialState(ctx);

  // The configuration is all zero while the supplies are programmed, and is given 10 ms to settle
  // first.
  r = Expect(SAL_CMV_CFG(ctx, 0, 0, 0), kFunc, kLineInitCfgIdle);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  r = Expect(SAL_CMV_PowerStageTable(ctx, kPowerStage), kFunc,
             kLineInitPower);
  if (r != GC_ERR_SUCCESS) return r;
  // Every line is cleared; a refused one fails Initialize after the run.
  FirstFailure cleared;
  // All lines are cleared, not just the six used later, so nothing from an earlier program is left
  // when the configuration changes below.
  for (uint32_t line = 0; line < SAL_COMPIS_TG_LINE_COUNT; ++line) {
    // Each line's failure is kept in cleared.code, answered after the loop.
    (void)cleared.Note(AddLine(ctx, ClearedLine(line)));
  }
  r = Expect(cleared.code, kFunc, kLineInitClear);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 0), kFunc, kLineInitCfgRun);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);

  // This flag skips the sensor table, training and the reapplied features, but not the SPI test or
  // the program load, which depend only on the simulator check.
  if (ctx->sensor_init_disabled == 0) {
    r = ProgramSensor(ctx, kFunc);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The simulator is not asked to echo the SPI word and is not given the working program.
  if (!SAL_IsSimulatorReady(ctx)) {
    r = TestSpiPath(ctx, kFunc);
    if (r != GC_ERR_SUCCESS) return r;
    r = LoadProgram(ctx, kFunc);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Comes after the program load, and is skipped together with ProgramSensor so that a sensor left
  // unprogrammed does not get the features either.
  if (ctx->sensor_init_disabled == 0) {
    r = ReapplyFeatures(ctx, kFunc);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_CMV_ResetFrameCounts(kFile, ctx, kFunc, kLineInitFrameCount, kLineInitBurstCount);
  if (r != GC_ERR_SUCCESS) return r;
  // Done last and in every configuration, so the context has a valid resolution mode even when
  // sensor setup was skipped.
  r = SetResolutionMode(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_COMPIS_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Fill

void SAL_COMPIS_Fill_Handlers(SAL_Context* ctx) {
  // There is no result to carry an error, so a null context is simply ignored.
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetDeviceClockFrequency = &SAL_CMV_SetDeviceClockFrequency;
  s.SetSensorBlackLevelOffsetRaw = &SAL_COMPIS_SetBlackLevelOffset;
  s.GetSensorBlackLevelOffsetRaw = &SAL_COMPIS_GetSensorBlackLevelOffsetRaw;
  s.SetHeight = &SAL_COMPIS_SetHeight;
  s.IsHeight_Settable = &SAL_COMPIS_IsHeight_Settable;
  // This call may write slots of its own; the assignments after it take precedence over anything
  // it sets in the same slots.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetOffsetY = &SAL_COMPIS_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_COMPIS_IsOffsetY_Settable;
  s.SetTestPattern = &SAL_Common_SetTestPattern;
  // This handler also calls the IsSensorBitDepth_Settable slot, which is not among those assigned
  // by name here.
  s.SetSensorBitDepth = &SAL_COMPIS_SetSensorBitDepth;
  s.SetTestPatternGeneratorSelector = &SAL_Common_SetTestPatternGeneratorSelector;
  s.SetExposureMode = &SAL_COMPIS_SetExposureMode;
  s.SetExposureTime = &SAL_COMPIS_SetExposureTime;
  s.GetExposureTime = &SAL_COMPIS_GetExposureTime;
  s.GetExposureTime_Min = &SAL_COMPIS_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_COMPIS_GetExposureTime_Max;
  s.SetSensorLinePeriod = &SAL_COMPIS_SetSensorLinePeriod;
  s.GetSensorLinePeriod = &SAL_COMPIS_GetSensorLinePeriod;
  s.GetSensorLinePeriod_Min = &SAL_COMPIS_GetSensorLinePeriod_Min;
  s.GetSensorLinePeriod_Max = &SAL_COMPIS_GetSensorLinePeriod_Max;
  s.SetGainSelector = &SAL_COMPIS_SetGainSelector;
  s.SetGain = &SAL_COMPIS_SetGain;
  s.GetGain = &SAL_COMPIS_GetGain;
  s.Initialize = &SAL_COMPIS_Initialize;
  // These take the composite addresses used by WriteSensor and ReadSensor. The bit-field function
  // SAL_COMPIS_SetSensorRegister has different arguments and is called directly, never through
  // this slot.
  s.SetSensorRegister = &SAL_CMV_SetSensorRegister_Multi;
  s.GetSensorRegister = &SAL_CMV_GetSensorRegister_Multi;
}
