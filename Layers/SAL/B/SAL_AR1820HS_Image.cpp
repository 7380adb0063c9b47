// The AR1820HS camera's image geometry, pixel format and payload, test
// patterns, gain steps and look-up table.
#include "Layers/SAL/B/SAL_AR1820HS_Image.h"

#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_AR1820HS_Lines.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/sal_ar1820hs_gain.gen.h"
#include "platform/kv_log.h"

// ---- data ----

const int32_t AR1820HS_SubsamplingGeometry[AR1820HS_GEOMETRY_ROWS][AR1820HS_GEOMETRY_COLUMNS] = {
    {16, 16, 4896, 256, 3680, 4, 0, 0},   //
    {16, 16, 4896, 256, 3680, 4, 16, 4},  //
    {16, 16, 4896, 256, 3680, 4, 8, 4},   //
    {16, 16, 4896, 256, 3680, 4, 0, 0},   //
    {16, 16, 4896, 256, 3680, 4, 8, 4},   //
};

// The order is tied to the gain tables: SetGain writes values[i] of the chosen step to register i
// of this list. Moving an entry here needs the same move in each row of both tables.
const uint32_t AR1820HS_GainRegisters[AR1820HS_GAIN_REGISTER_COUNT] = {
    SAL_AR1820HS_SREG_ANALOG_GAIN,
    0x3ED2,
    0x3EE0,
    0x3EDC,
    0x3EC8,
    0x3ED8,
    0x3ECC,
    0x3F1A,
    0x3F44,
    0x3ED0,
    0x3EE6,
};

// The fixed counts stop the build when a regenerated table has gained or lost steps. The two
// lengths differ, so a row count belongs to one table only and has to be fetched together with it.
static_assert(std::size(AR1820HS_GainTable) == 75);
static_assert(std::size(AR1820HS_GainTableBin2) == 102);

namespace {

SAL_KIT_CHECKED_STEPS(SAL_AR1820HS_FILE);

// The failure forms of this file quote no source line.
constexpr int kLine = 0;

constexpr uint32_t kWholeSensor = SAL_AR1820HS_WHOLE_SENSOR_REGISTER;
constexpr uint32_t kWholeFpga = SAL_AR1820HS_WHOLE_FPGA_REGISTER;

// 0x3040 fields.
constexpr uint32_t kRowIncrementShift = 0;
// Six bits hold increments up to 63, that is factors up to (63 + 1) / 2 = 32, far beyond the
// geometry table; GeometryRow refuses the surplus.
constexpr uint32_t kRowIncrementBits = 6;
constexpr uint32_t kColumnIncrementShift = 6;
// Three bits hold increments up to 7, which is factor 4.
constexpr uint32_t kColumnIncrementBits = 3;
constexpr uint32_t kColumnBinningBit = 11;
constexpr uint32_t kRowBinningBit = 13;
constexpr uint32_t kMirrorXBit = 14;
constexpr uint32_t kMirrorYBit = 15;

// The extra rows of the window end at horizontal factor 4.
constexpr uint32_t kFactorWithExtraRows = 4;
// Added to the end row alone, in VerticalAxis; the start row and the output height are not
// affected.
constexpr int64_t kExtraRows = 2;

constexpr uint32_t kPayloadGranule = 1024;
// The pedestal is taken as a value of this many bits and is shifted down to the data bits of the
// pixel format.
constexpr uint32_t kSensorDataBits = 12;

// Header words the payload update writes.
constexpr uint32_t kHeaderPixelFormat = 7;
constexpr uint32_t kHeaderWidth = 8;
constexpr uint32_t kHeaderHeight = 9;
constexpr uint32_t kHeaderOffsetX = 10;
constexpr uint32_t kHeaderOffsetY = 11;
constexpr uint32_t kHeaderZero = 12;

// Output format codes (FPGA register 44).
constexpr uint32_t kFormatPacked10 = 12;
constexpr uint32_t kFormatPacked12 = 13;
constexpr uint32_t kFormat8 = 0;
constexpr uint32_t kFormat16Of10 = 3;
constexpr uint32_t kFormat16Of12 = 2;

// Test patterns, numbered as the API's enumeration.
constexpr uint32_t kPatternOff = 0;
constexpr uint32_t kPatternBlack = 1;
constexpr uint32_t kPatternHorizontalRamp = 3;
constexpr uint32_t kPatternVerticalRamp = 4;
constexpr uint32_t kPatternColourBar = 9;
constexpr uint32_t kPatternCounter = 11;
constexpr uint32_t kSelectorSensor = 0;
constexpr uint32_t kSelectorLogic = 1;
constexpr uint32_t kPatternWord54 = 40;
constexpr uint32_t kPatternWord55 = 20;
constexpr uint32_t kPatternKindShift = 1;  // register 52 bits 1-2
constexpr uint32_t kPatternKindBits = 2;
// Width and height share one register, 16 bits each.
constexpr uint32_t kPatternSizeMask = 0xFFFF;

constexpr uint32_t kLutWriteBit = 0x80000000u;
constexpr uint32_t kLutIndexShift = 16;

// A gain that is a step's own gain after the decibel round trip lands
// within this ratio below it; steps lie at least 0.9 % apart.
constexpr double kGainTolerance = 1e-5;

// ---- register access with the failure forms ----

[[nodiscard]] int32_t SetSensor(SAL_Context* ctx, uint32_t address, uint32_t shift, uint32_t bits, uint32_t value,
                  const char* function) {
  return Expect(SAL_AR1820HS_SetSensorRegisterBits(ctx, address, shift, bits, value), function,
                kLine);
}

[[nodiscard]] int32_t WriteSensorWord(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return SetSensor(ctx, address, 0, kWholeSensor, value, function);
}

[[nodiscard]] int32_t SetFpga(SAL_Context* ctx, uint32_t reg, uint32_t shift, uint32_t bits, uint32_t value,
                const char* function) {
  return Expect(SAL_AR1820HS_SetFPGARegisterBits(ctx, reg, shift, bits, value), function, kLine);
}

[[nodiscard]] int32_t WriteFpga(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function) {
  return SetFpga(ctx, reg, 0, kWholeFpga, value, function);
}

[[nodiscard]] int32_t CtxZero(const char* function) {
  return SAL_Kit_CtxZero(SAL_AR1820HS_FILE, function, kLine);
}

// The context and register access.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function) {
  return SAL_Kit_Guard(SAL_AR1820HS_FILE, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = true});
}

// The context, then acquisition (-1005 with "<function> ERROR: acquisition
// is running\n").
[[nodiscard]] int32_t GuardIdle(SAL_Context* ctx, const char* function, const char* message) {
  return SAL_Kit_GuardIdle(SAL_AR1820HS_FILE, ctx, function, kLine, message);
}

// ---- subsampling ----

[[nodiscard]] uint32_t FactorOf(uint32_t increment) { return (increment + 1) / 2; }

// Turns an increment field of the read mode register into a factor. The setters write 2 * factor -
// 1, so increments 1, 3 and 7 read back as 1, 2 and 4. The factor comes from the sensor and not
// from the stored binning and decimation, so it can be used before those are updated.
[[nodiscard]] int32_t ReadFactor(SAL_Context* ctx, uint32_t shift, uint32_t bits, uint32_t* factor,
                   const char* function) {
  if (ctx == nullptr) return CtxZero(function);
  if (factor == nullptr) return SAL_Kit_ArgumentZero(SAL_AR1820HS_FILE, "value", function, kLine);
  uint32_t increment = 0;
  const int32_t r = Expect(
      SAL_AR1820HS_GetSensorRegisterBits(ctx, SAL_AR1820HS_SREG_READ_MODE, shift, bits, &increment),
      function, kLine);
  // The register is read even when sensor initialisation is disabled, and a failed read still ends
  // here. Only the result of a successful read is then replaced by factor 1.
  if (r != GC_ERR_SUCCESS) return r;
  *factor = ctx->sensor_init_disabled != 0 ? 1 : FactorOf(increment);
  return GC_ERR_SUCCESS;
}

// The geometry row of a factor; null (after the message) for a factor
// without a row.
const int32_t* GeometryRow(uint32_t factor, const char* function) {
  // The factor itself is the row index, which is why the table has a row for 0. Without this test
  // a larger value from the six-bit vertical field would index past the table.
  if (factor >= AR1820HS_GEOMETRY_ROWS) {
    KV_LOG(KV_DL_ERROR, "%s error: subsampling factor %u has no geometry row\n", function, factor);
    return nullptr;
  }
  return AR1820HS_SubsamplingGeometry[factor];
}

// The rows of H and V (either may be skipped with a null output).
struct Subsampling {
  // Factor 0 with a null row is the state of a direction that was not asked for. Code that uses
  // row_h or row_v has to request that direction from ReadSubsampling first.
  uint32_t h = 0;
  uint32_t v = 0;
  const int32_t* row_h = nullptr;
  const int32_t* row_v = nullptr;
};

// On success each requested direction has a row that is not null; the axis builders and
// UpdateSensorMode rely on that and do not test again. A factor without a row answers
// GC_ERR_INVALID_VALUE.
[[nodiscard]] int32_t ReadSubsampling(SAL_Context* ctx, bool horizontal, bool vertical, Subsampling* s,
                        const char* function) {
  int32_t r = GC_ERR_SUCCESS;
  if (horizontal) {
    r = SAL_AR1820HS_GetSubsamplingHorizontal(ctx, &s->h);
    if (r != GC_ERR_SUCCESS) return Expect(r, function, kLine);
    s->row_h = GeometryRow(s->h, function);
    if (s->row_h == nullptr) return GC_ERR_INVALID_VALUE;
  }
  if (vertical) {
    r = SAL_AR1820HS_GetSubsamplingVertical(ctx, &s->v);
    if (r != GC_ERR_SUCCESS) return Expect(r, function, kLine);
    s->row_v = GeometryRow(s->v, function);
    if (s->row_v == nullptr) return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// An increment field of 0 reads as factor (0 + 1) / 2 = 0, and factor 0 does have a geometry row,
// so the divisor can be zero here. The size then becomes 0 instead of the division failing.
[[nodiscard]] uint32_t DivOrZero(uint32_t a, uint32_t b) { return b != 0 ? a / b : 0; }
[[nodiscard]] uint32_t Column(const int32_t* row, AR1820HS_GeometryColumn column) {
  return static_cast<uint32_t>(row[column]);
}

// ---- window ----

// One axis of the sensor window: start and end registers, the output size
// register (0 for none) and the values the formulas take.
struct Axis {
  // The start and end registers take sensor coordinates, while sizes and offsets count output
  // pixels; factor converts between the two. The 64-bit members keep the products and the mirrored
  // differences from wrapping as unsigned 32-bit values would.
  uint32_t start_reg;
  uint32_t end_reg;
  uint32_t size_reg;
  int64_t absolute;  // the active area's first column or row
  int64_t factor;
  int64_t full;   // WidthMax or HeightMax
  int64_t extra;  // rows added to the end
  bool mirrored;
};

// Writes the window of size n at offset o (and the size when the axis has
// a size register and write_size is set).
[[nodiscard]] int32_t WriteWindow(SAL_Context* ctx, const Axis& a, int64_t n, int64_t o, bool write_size,
                    const char* function) {
  int64_t start = 0;
  int64_t end = 0;
  // On a mirrored axis the offset counts from the far end, so o is replaced by full - n - o. With
  // full 4896, n 1600, o 160, factor 1 and absolute 0, start is 3136 and end is 4896 - 160 - 2 + 1
  // = 4735, which is again 1600 columns.
  if (a.mirrored) {
    start = a.absolute + a.factor * (a.full - n - o);
    end = a.absolute + a.factor * (a.full - o - 2) + 1 + a.extra;
  } else {
    // The end is the second line of the last pair, hence the -2 and the +1. At factor 1 with
    // absolute 0, n 4896 and o 0 it is 4894 + 1 = 4895; at factor 2 with absolute 16 and n 2448 it
    // is 16 + 2 * 2446 + 1 = 4909.
    start = a.absolute + a.factor * o;
    end = a.absolute + a.factor * (o + n - 2) + 1 + a.extra;
  }
  int32_t r = WriteSensorWord(ctx, a.start_reg, static_cast<uint32_t>(start), function);
  if (r == GC_ERR_SUCCESS)
    r = WriteSensorWord(ctx, a.end_reg, static_cast<uint32_t>(end), function);
  // An offset change leaves n as it was, so its callers pass false and the output size register is
  // not touched.
  if (r == GC_ERR_SUCCESS && write_size) {
    r = WriteSensorWord(ctx, a.size_reg, static_cast<uint32_t>(n), function);
  }
  return r;
}

// Needs row_h. WidthMax and the mirror flag are taken from the definition, so both have to be
// current before the window is computed.
Axis HorizontalAxis(const SAL_Context* ctx, const Subsampling& s) {
  const SAL_CameraDefinition& d = ctx->definition;
  return {SAL_AR1820HS_SREG_X_START,
          SAL_AR1820HS_SREG_X_END,
          SAL_AR1820HS_SREG_OUTPUT_WIDTH,
          s.row_h[AR1820HS_GEOMETRY_OFFSET_X],
          s.h,
          d.WidthMax.value,
          0,
          d.ReverseX.value != 0};
}

// The extra rows depend on the horizontal factor and not on the vertical one, so both directions
// have to be read before this axis is built.
Axis VerticalAxis(const SAL_Context* ctx, const Subsampling& s) {
  const SAL_CameraDefinition& d = ctx->definition;
  return {SAL_AR1820HS_SREG_Y_START,
          SAL_AR1820HS_SREG_Y_END,
          SAL_AR1820HS_SREG_OUTPUT_HEIGHT,
          s.row_v[AR1820HS_GEOMETRY_OFFSET_Y],
          s.v,
          d.HeightMax.value,
          s.h == kFactorWithExtraRows ? kExtraRows : 0,
          d.ReverseY.value != 0};
}

// What changes: the size or the offset of one axis.
enum class WindowPart : uint8_t { kWidth, kHeight, kOffsetX, kOffsetY };

// Common path of the four window setters. The settable slot is asked first, and the definition
// takes the value only after the sensor writes succeeded, so a refused value leaves the stored
// region as it was.
[[nodiscard]] int32_t SetWindowPart(SAL_Context* ctx, WindowPart part, uint32_t value, const char* function) {
  const int32_t g = Guard(ctx, function);
  if (g != GC_ERR_SUCCESS) return g;
  const bool vertical = part == WindowPart::kHeight || part == WindowPart::kOffsetY;
  Subsampling s;
  // The horizontal factor is read for each part because VerticalAxis needs it for the extra rows;
  // the vertical one is read only when the height or the vertical offset changes.
  int32_t r = ReadSubsampling(ctx, true, vertical, &s, function);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  SAL_Handlers& h = ctx->handlers;
  switch (part) {
    case WindowPart::kWidth:
      r = CheckSettable(h.IsWidth_Settable, ctx, value, function, kLine);
      if (r == GC_ERR_SUCCESS) {
        // The new width is combined with the stored offset. Start and end are both rewritten,
        // since the end depends on size and offset and on a mirrored axis the start depends on the
        // size too.
        r = WriteWindow(ctx, HorizontalAxis(ctx, s), value, d.OffsetX.value, true, function);
      }
      if (r == GC_ERR_SUCCESS) d.Width.value = value;
      break;
    case WindowPart::kOffsetX:
      r = CheckSettable(h.IsOffsetX_Settable, ctx, value, function, kLine);
      if (r == GC_ERR_SUCCESS) {
        // Here the stored width is combined with the new offset, so the window moves without
        // changing its size.
        r = WriteWindow(ctx, HorizontalAxis(ctx, s), d.Width.value, value, false, function);
      }
      if (r == GC_ERR_SUCCESS) d.OffsetX.value = value;
      break;
    case WindowPart::kHeight:
      r = CheckSettable(h.IsHeight_Settable, ctx, value, function, kLine);
      if (r == GC_ERR_SUCCESS) {
        r = WriteWindow(ctx, VerticalAxis(ctx, s), value, d.OffsetY.value, true, function);
      }
      if (r == GC_ERR_SUCCESS) d.Height.value = value;
      break;
    case WindowPart::kOffsetY:
      r = CheckSettable(h.IsOffsetY_Settable, ctx, value, function, kLine);
      if (r == GC_ERR_SUCCESS) {
        r = WriteWindow(ctx, VerticalAxis(ctx, s), d.Height.value, value, false, function);
      }
      if (r == GC_ERR_SUCCESS) d.OffsetY.value = value;
      break;
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Both follow-up calls work from the definition just changed, so they cannot come earlier. The
  // payload update is needed for an offset as well, because the offsets go into the header words
  // it writes.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR1820HS_UpdatePayloadSize(ctx), function, kLine);
}

// ---- region check ----

[[nodiscard]] bool Divides(uint32_t inc, uint32_t value) { return inc == 0 || value % inc == 0; }
// Both ends of the range are included.
[[nodiscard]] bool Within(uint32_t value, const SAL_FeatureRangeU32& range) {
  return value >= range.min && value <= range.max;
}

// ---- binning and decimation ----

// 0x3040: one binning bit and one increment field.
[[nodiscard]] int32_t WriteSubsampling(SAL_Context* ctx, uint32_t binning_bit, bool binned,
                         uint32_t increment_shift, uint32_t increment_bits, uint32_t increment,
                         const char* function) {
  // Two field accesses to the same register: first the binning bit, then the increment. The mirror
  // bits and the fields of the other direction live in this register too, so it must not be
  // written as a whole here.
  int32_t r = SetSensor(ctx, SAL_AR1820HS_SREG_READ_MODE, binning_bit, 1, binned ? 1 : 0, function);
  if (r != GC_ERR_SUCCESS) return r;
  return SetSensor(ctx, SAL_AR1820HS_SREG_READ_MODE, increment_shift, increment_bits, increment,
                   function);
}

[[nodiscard]] int32_t RefuseSelector(const char* function, const char* what) {
  KV_LOG(KV_DL_ERROR, "%s Error: Invalid %s selector\n", function, what);
  return GC_ERR_INVALID_PARAMETER;
}

// A getter bound to the binning or decimation selector.
[[nodiscard]] int32_t SelectorBoundGet(SAL_Context* ctx, uint32_t* value, const char* function, bool binning,
                         uint32_t feature_value) {
  // The caller works out feature_value before this guard runs, which is why each getter tests ctx
  // in its argument. The 0 passed for a null context is not stored, because the guard ends the
  // call.
  const int32_t g = SAL_Kit_GuardOutput(SAL_AR1820HS_FILE, ctx, value, function, kLine, kLine);
  if (g != GC_ERR_SUCCESS) return g;
  const uint32_t selector =
      binning ? ctx->definition.BinningSelector.value : ctx->definition.DecimationSelector.value;
  if (selector != 0) return RefuseSelector(function, binning ? "binning" : "decimation");
  *value = feature_value;
  return GC_ERR_SUCCESS;
}

// A pattern setter: the selector, then the settable check's answer.
template <typename Slot>
[[nodiscard]] int32_t PatternSet(SAL_Context* ctx, uint32_t value, Slot slot, const char* function,
                   const char* log_name, bool binning) {
  // The wrappers pass a null slot when ctx is null; this test reports the missing context before
  // the slot is used.
  if (ctx == nullptr) return CtxZero(function);
  const uint32_t selector =
      binning ? ctx->definition.BinningSelector.value : ctx->definition.DecimationSelector.value;
  if (selector != 0) return RefuseSelector(log_name, binning ? "binning" : "decimation");
  return CheckSettable(slot, ctx, value, function, kLine);
}

// ---- output format ----

// The output format code of a pixel format; false: nothing to write.
[[nodiscard]] bool OutputFormatCode(const pixel_format_info_t& info, uint32_t format, uint32_t* code) {
  // Packed formats are told apart by their data bits alone; unpacked ones by bytes per pixel
  // first. Packed 10-bit gives 12, 12 bits in two bytes gives 2, and 16 bits in two bytes gives
  // false, in which case UpdatePayloadSize leaves the format register alone.
  if (info.packed != 0) {
    if (info.lsb_packing != 0) KV_LOG(KV_DL_FATAL, "Pixel format is not supported %08X\n", format);
    if (info.data_bits == 10)
      *code = kFormatPacked10;
    else if (info.data_bits == 12)
      *code = kFormatPacked12;
    else
      return false;
    return true;
  }
  if (info.bytes_per_pixel == 1) {
    *code = kFormat8;
    return true;
  }
  if (info.bytes_per_pixel == 2) {
    if (info.data_bits == 10)
      *code = kFormat16Of10;
    else if (info.data_bits == 12)
      *code = kFormat16Of12;
    else
      return false;
    return true;
  }
  return false;
}

// ---- look-up table ----

uint16_t* ShadowEntry(SAL_Context* ctx, uint32_t index) {
  // The byte offset is worked out in 64 bits, so a large index cannot wrap round and pass the
  // test. With a size of 2048, index 1023 gives 2046 and is accepted, 1024 gives 2048 and is
  // refused. The pointer is good until Initialize replaces the buffer.
  SAL_SpecContext& shadow = ctx->spec_contexts.spec_context1;
  if (shadow.ptr == nullptr || static_cast<uint64_t>(index) * 2 >= shadow.size) return nullptr;
  return static_cast<uint16_t*>(shadow.ptr) + index;
}

}  // namespace

// ---------------------------------------------------------------------------
// Subsampling and geometry.

int32_t SAL_AR1820HS_GetSubsamplingHorizontal(SAL_Context* ctx, uint32_t* factor) {
  return ReadFactor(ctx, kColumnIncrementShift, kColumnIncrementBits, factor,
                    "SAL_AR1820HS_GetSubsamplingHorizontal");
}

int32_t SAL_AR1820HS_GetSubsamplingVertical(SAL_Context* ctx, uint32_t* factor) {
  return ReadFactor(ctx, kRowIncrementShift, kRowIncrementBits, factor,
                    "SAL_AR1820HS_GetSubsamplingVertical");
}

GC_ERROR SAL_AR1820HS_GetAbsoluteOffsets(SAL_Context* ctx, int32_t* offset_x, int32_t* offset_y) {
  static const char* const kFn = "SAL_AR1820HS_GetAbsoluteOffsets";
  if (ctx == nullptr) return CtxZero(kFn);
  if (offset_x == nullptr) {
    return SAL_Kit_ArgumentZero(SAL_AR1820HS_FILE, "offset_x", kFn, kLine);
  }
  if (offset_y == nullptr) {
    return SAL_Kit_ArgumentZero(SAL_AR1820HS_FILE, "offset_y", kFn, kLine);
  }
  Subsampling s;
  // Both directions are read before either output is written, so a failure leaves the caller's two
  // variables alone. The x offset comes from the row of the horizontal factor and the y offset
  // from that of the vertical one.
  const int32_t r = ReadSubsampling(ctx, true, true, &s, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *offset_x = s.row_h[AR1820HS_GEOMETRY_OFFSET_X];
  *offset_y = s.row_v[AR1820HS_GEOMETRY_OFFSET_Y];
  return GC_ERR_SUCCESS;
}

// Rebuilds the geometry after a change of binning or decimation. The factors are read back from
// the sensor, so the increments have to be written before the call. The user's region is given up:
// both offsets return to 0 and both sizes to their new maximum.
int32_t SAL_AR1820HS_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_UpdateSensorMode";
  if (ctx == nullptr) return CtxZero(kFn);
  Subsampling s;
  int32_t r = ReadSubsampling(ctx, true, true, &s, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.Width.min = Column(s.row_h, AR1820HS_GEOMETRY_WIDTH_MIN);
  d.Width.inc = Column(s.row_h, AR1820HS_GEOMETRY_WIDTH_INC);
  // The full width in output pixels: 4896 at factor 2 gives 2448, still a multiple of the
  // increment 16.
  d.Width.max = DivOrZero(Column(s.row_h, AR1820HS_GEOMETRY_WIDTH), s.h);
  d.Width.value = d.Width.max;
  d.Height.max = DivOrZero(Column(s.row_v, AR1820HS_GEOMETRY_HEIGHT), s.v);
  d.Height.value = d.Height.max;
  d.Height.min = Column(s.row_v, AR1820HS_GEOMETRY_HEIGHT_INC);
  d.Height.inc = d.Height.min;
  d.OffsetX.value = 0;
  d.OffsetX.min = 0;
  d.OffsetX.inc = Column(s.row_h, AR1820HS_GEOMETRY_WIDTH_INC);
  d.OffsetY.value = 0;
  d.OffsetY.min = 0;
  d.OffsetY.inc = Column(s.row_v, AR1820HS_GEOMETRY_HEIGHT_INC);
  // Has to be in place before the window slots below run, because the mirrored formula measures
  // from WidthMax and HeightMax.
  d.WidthMax.value = d.Width.max;
  d.HeightMax.value = d.Height.max;
  // The slots below check each value against the ranges in the definition, so the limits are
  // brought up to date first.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLine);
  SAL_Handlers& h = ctx->handlers;
  // The definition already holds these values; it is the slot calls that bring them to the sensor.
  // The offsets move the window, and the width and height calls also write the output size
  // registers. A failure skips the calls after it.
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetX, ctx, d.OffsetX.value, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetY, ctx, d.OffsetY.value, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetWidth, ctx, d.Width.value, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetHeight, ctx, d.Height.value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR1820HS_UpdatePayloadSize(ctx), kFn, kLine);
}

// Takes no format or size: it sends what the definition holds at this moment. Callers therefore
// store a new value first and call this afterwards.
int32_t SAL_AR1820HS_UpdatePayloadSize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_UpdatePayloadSize";
  const int32_t g = Guard(ctx, kFn);
  if (g != GC_ERR_SUCCESS) return g;
  SAL_CameraDefinition& d = ctx->definition;
  pixel_format_info_t info{};
  int32_t r = Expect(ImageBuffer::GetPixelInfoFromFormat(d.PixelFormat.value, &info), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t code = 0;
  if (OutputFormatCode(info, d.PixelFormat.value, &code)) {
    r = WriteFpga(ctx, SAL_AR1820HS_REG_OUTPUT_FORMAT, code, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // IncrementDeviceModeID writes this register as a whole; here a single bit of it is set through
  // the field access.
  r = SetFpga(ctx, SAL_AR1820HS_REG_DEVICE_MODE_ID, SAL_AR1820HS_PAYLOAD_UPDATE_BIT, 1, 1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t words[][2] = {
      {kHeaderPixelFormat, d.PixelFormat.value}, {kHeaderWidth, d.Width.value},
      {kHeaderHeight, d.Height.value},           {kHeaderOffsetX, d.OffsetX.value},
      {kHeaderOffsetY, d.OffsetY.value},         {kHeaderZero, 0},
  };
  // The address has to be set before its data word, so the pairs are written strictly one after
  // the other. A failure leaves the earlier header words updated and the payload size unchanged.
  for (const auto& [address, value] : words) {
    r = Expect(SAL_AR1820HS_SetUserHeaderAddr(ctx, address), kFn, kLine);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_SetUserHeaderDat(ctx, value), kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint32_t pedestal = 0;
  // Read from the sensor on each call and scaled to the format's depth: a pedestal of 168 becomes
  // 168 >> 2 = 42 for 10 data bits and 168 >> 4 = 10 for 8.
  r = Expect(SAL_AR1820HS_GetSensorRegisterF(ctx, SAL_AR1820HS_SREG_DATA_PEDESTAL, &pedestal), kFn,
             kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // A format of more bits than the sensor gives keeps the pedestal as is.
  const uint32_t shift = info.data_bits < kSensorDataBits ? kSensorDataBits - info.data_bits : 0;
  r = WriteFpga(ctx, SAL_AR1820HS_REG_PEDESTAL, pedestal >> shift, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The exact size goes to the device-access context and the size rounded up to 1024 goes to the
  // feature. 4896 x 3680 at 12 storage bits is 27025920 bytes, which rounds up to 26393 * 1024 =
  // 27026432.
  const uint32_t bytes = d.Width.value * d.Height.value * info.storage_bits / 8;
  ctx->DAL_context->payload_size = bytes;
  const uint32_t rounded = (bytes + kPayloadGranule - 1) / kPayloadGranule * kPayloadGranule;
  d.PayloadSize.value = rounded;
  // Minimum and maximum follow the value, so the range always names the one size that belongs to
  // the current window and format.
  d.PayloadSize.min = rounded;
  d.PayloadSize.max = rounded;
  d.PayloadSize.inc = 0;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Region of interest.

int32_t SAL_AR1820HS_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                uint32_t offset_x, uint32_t offset_y) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_IsROIValid");
  // Judges the four numbers by the stored ranges and increments alone and does not add size and
  // offset. The answer is as current as those ranges, which is why the window setters and
  // UpdateSensorMode refresh them after a change.
  const SAL_CameraDefinition& d = ctx->definition;
  // The tests form one chain, so the first rule broken is the one logged: horizontal before
  // vertical, and within each the increments before the ranges.
  if (!Divides(d.Width.inc, width)) {
    KV_LOG(KV_DL_ERROR,
           "SAL_AR1820HS_IsROIValid error: width is not divisible by width increment "
           "(w:%d,inc:%d)\n",
           width, d.Width.inc);
  } else if (!Divides(d.OffsetX.inc, offset_x)) {
    KV_LOG(KV_DL_ERROR,
           "SAL_AR1820HS_IsROIValid error: offset_x is not divisible by offset_x increment "
           "(w:%d,inc:%d)\n",
           offset_x, d.OffsetX.inc);
  } else if (!Within(width, d.Width)) {
    KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_IsROIValid error: width out of range %d (%d,%d)\n", width,
           d.Width.min, d.Width.max);
  } else if (!Within(offset_x, d.OffsetX)) {
    KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_IsROIValid error: offset_x out of range %d (%d,%d)\n",
           offset_x, d.OffsetX.min, d.OffsetX.max);
  } else if (!Divides(d.Height.inc, height)) {
    KV_LOG(KV_DL_ERROR,
           "SAL_AR1820HS_IsROIValid error: height is not divisible by height increment "
           "(h:%d,inc:%d)\n",
           height, d.Height.inc);
  } else if (!Divides(d.OffsetY.inc, offset_y)) {
    KV_LOG(KV_DL_ERROR,
           "SAL_AR1820HS_IsROIValid error: offset_y is not divisible by offset_y increment "
           "(offset_y:%d,inc:%d)\n",
           offset_y, d.OffsetY.inc);
  } else if (!Within(height, d.Height)) {
    KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_IsROIValid error: height out of range %d (%d,%d)\n", height,
           d.Height.min, d.Height.max);
  } else if (!Within(offset_y, d.OffsetY)) {
    KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_IsROIValid error: offset_y out of range %d (%d,%d)\n",
           offset_y, d.OffsetY.min, d.OffsetY.max);
  } else {
    return GC_ERR_SUCCESS;
  }
  return GC_ERR_INVALID_VALUE;
}

namespace {

// The region check with the candidate value in its place and the current
// values of the other three.
[[nodiscard]] int32_t CheckCandidate(SAL_Context* ctx, WindowPart part, uint32_t value, const char* function) {
  if (ctx == nullptr) return CtxZero(function);
  const SAL_CameraDefinition& d = ctx->definition;
  // Working on copies means a refused candidate leaves nothing behind. Each value is judged
  // against the present region, so a client that changes width and offset together has to choose
  // an order in which each single step is valid.
  uint32_t w = d.Width.value, h = d.Height.value, x = d.OffsetX.value, y = d.OffsetY.value;
  switch (part) {
    case WindowPart::kWidth:
      w = value;
      break;
    case WindowPart::kHeight:
      h = value;
      break;
    case WindowPart::kOffsetX:
      x = value;
      break;
    case WindowPart::kOffsetY:
      y = value;
      break;
  }
  return SAL_AR1820HS_IsROIValid(ctx, w, h, x, y);
}

}  // namespace

// The camera's occupant of the IsWidth_Settable slot, which SetWindowPart asks through the table
// before it writes. It changes nothing, so it can also be called just to test a value.
int32_t SAL_AR1820HS_IsWidth_Settable(SAL_Context* ctx, uint32_t width) {
  return CheckCandidate(ctx, WindowPart::kWidth, width, "SAL_AR1820HS_IsWidth_Settable");
}

int32_t SAL_AR1820HS_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return CheckCandidate(ctx, WindowPart::kHeight, height, "SAL_AR1820HS_IsHeight_Settable");
}

int32_t SAL_AR1820HS_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x) {
  return CheckCandidate(ctx, WindowPart::kOffsetX, offset_x, "SAL_AR1820HS_IsOffsetX_Settable");
}

int32_t SAL_AR1820HS_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return CheckCandidate(ctx, WindowPart::kOffsetY, offset_y, "SAL_AR1820HS_IsOffsetY_Settable");
}

// A new width reaches the sensor's start, end and output width registers and then the payload
// size, provided the settable slot accepts it.
int32_t SAL_AR1820HS_SetWidth(SAL_Context* ctx, uint32_t width) {
  return SetWindowPart(ctx, WindowPart::kWidth, width, "SAL_AR1820HS_SetWidth");
}

int32_t SAL_AR1820HS_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetWindowPart(ctx, WindowPart::kHeight, height, "SAL_AR1820HS_SetHeight");
}

int32_t SAL_AR1820HS_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  return SetWindowPart(ctx, WindowPart::kOffsetX, offset_x, "SAL_AR1820HS_SetOffsetX");
}

int32_t SAL_AR1820HS_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetWindowPart(ctx, WindowPart::kOffsetY, offset_y, "SAL_AR1820HS_SetOffsetY");
}

// ---------------------------------------------------------------------------
// Binning and decimation.

int32_t SAL_AR1820HS_SetBinningHorizontal(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetBinningHorizontal";
  const int32_t g = Guard(ctx, kFn);
  if (g != GC_ERR_SUCCESS) return g;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CheckSettable(ctx->handlers.IsBinningHorizontal_Settable, ctx, value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Binning can be set for selector 0 only; the refusal comes before the first register write.
  if (d.BinningSelector.value != 0) return RefuseSelector("SAL_SetBinningHorizontal", "binning");
  // The increment covers both ways of subsampling: decimation 1 with binning 2 gives 1 * 2 * 2 - 1
  // = 3, read back as factor 2, and binning 4 gives 7, the most the field holds. The binning bit
  // is on for each factor other than 1.
  r = WriteSubsampling(ctx, kColumnBinningBit, value != 1, kColumnIncrementShift,
                       kColumnIncrementBits, d.DecimationHorizontal.value * 2 * value - 1, kFn);
  // Works before the new factor is stored, because it reads the increment from the sensor.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_UpdateSensorMode(ctx), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Has to be stored before the gain update, because the gain table is chosen by this value. Going
  // from 1 to 2 changes the table, limits the gain to its range and writes the gain registers
  // again.
  d.BinningHorizontal.value = value;
  return Expect(SAL_AR1820HS_UpdateGainRanges(ctx), kFn, kLine);
}

int32_t SAL_AR1820HS_SetBinningVertical(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetBinningVertical";
  const int32_t g = Guard(ctx, kFn);
  if (g != GC_ERR_SUCCESS) return g;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CheckSettable(ctx->handlers.IsBinningVertical_Settable, ctx, value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  if (d.BinningSelector.value != 0) return RefuseSelector("SAL_SetBinningVertical", "binning");
  // The vertical decimation is not part of the increment.
  r = WriteSubsampling(ctx, kRowBinningBit, value != 1, kRowIncrementShift, kRowIncrementBits,
                       2 * value - 1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Ties the limit of the vertical decimation to binning factors 1 and 2; for another factor the
  // limit stays as it was.
  if (value == 1 || value == 2) d.DecimationVertical.max = value;
  r = Expect(SAL_AR1820HS_UpdateSensorMode(ctx), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // No gain update follows, unlike in the horizontal setter: the choice of the gain table looks at
  // the horizontal binning only.
  d.BinningVertical.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetDecimationHorizontal(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetDecimationHorizontal";
  const int32_t g = Guard(ctx, kFn);
  if (g != GC_ERR_SUCCESS) return g;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CheckSettable(ctx->handlers.IsDecimationHorizontal_Settable, ctx, value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Refused here even if the settable slot accepted it, and before a register is written.
  if (value == 3) {
    KV_LOG(KV_DL_ERROR, "SAL_SetDecimationHorizontal Error: Invalid decimation horizontal\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.DecimationSelector.value != 0) {
    return RefuseSelector("SAL_SetDecimationHorizontal", "decimation");
  }
  // The stored binning goes into both the binning bit and the increment, so a change of decimation
  // keeps it: binning 2 with decimation 2 gives 2 * 2 * 2 - 1 = 7, a total factor of 4.
  r = WriteSubsampling(ctx, kColumnBinningBit, d.BinningHorizontal.value != 1,
                       kColumnIncrementShift, kColumnIncrementBits,
                       d.BinningHorizontal.value * 2 * value - 1, kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_UpdateSensorMode(ctx), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  d.DecimationHorizontal.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetDecimationVertical(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetDecimationVertical";
  const int32_t g = Guard(ctx, kFn);
  if (g != GC_ERR_SUCCESS) return g;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CheckSettable(ctx->handlers.IsDecimationVertical_Settable, ctx, value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The vertical direction stops at factor 2, whereas the horizontal setter rules out 3 alone and
  // leaves the rest to the settable slot.
  if (value > 2) {
    KV_LOG(KV_DL_ERROR, "SAL_SetDecimationVertical Error: Invalid decimation vertical\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.DecimationSelector.value != 0) {
    return RefuseSelector("SAL_SetDecimationVertical", "decimation");
  }
  // The same product as in the horizontal setter, so binning 2 with decimation 2 writes 7 and the
  // sensor then delivers a quarter of the rows.
  r = WriteSubsampling(ctx, kRowBinningBit, d.BinningVertical.value != 1, kRowIncrementShift,
                       kRowIncrementBits, d.BinningVertical.value * 2 * value - 1, kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_UpdateSensorMode(ctx), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  d.DecimationVertical.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_GetBinningHorizontal(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetBinningHorizontal", true,
                          ctx != nullptr ? ctx->definition.BinningHorizontal.value : 0);
}

int32_t SAL_AR1820HS_GetBinningVertical(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetBinningVertical", true,
                          ctx != nullptr ? ctx->definition.BinningVertical.value : 0);
}

int32_t SAL_AR1820HS_GetDecimationHorizontal(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetDecimationHorizontal", false,
                          ctx != nullptr ? ctx->definition.DecimationHorizontal.value : 0);
}

int32_t SAL_AR1820HS_GetDecimationVertical(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetDecimationVertical", false,
                          ctx != nullptr ? ctx->definition.DecimationVertical.value : 0);
}

int32_t SAL_AR1820HS_GetBinningHorizontalPattern(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetBinningHorizontalPattern", true,
                          ctx != nullptr ? ctx->definition.BinningHorizontalPattern.value : 0);
}

int32_t SAL_AR1820HS_GetBinningVerticalPattern(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetBinningVerticalPattern", true,
                          ctx != nullptr ? ctx->definition.BinningVerticalPattern.value : 0);
}

int32_t SAL_AR1820HS_GetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetDecimationHorizontalPattern", false,
                          ctx != nullptr ? ctx->definition.DecimationHorizontalPattern.value : 0);
}

int32_t SAL_AR1820HS_GetDecimationVerticalPattern(SAL_Context* ctx, uint32_t* value) {
  return SelectorBoundGet(ctx, value, "SAL_AR1820HS_GetDecimationVerticalPattern", false,
                          ctx != nullptr ? ctx->definition.DecimationVerticalPattern.value : 0);
}

int32_t SAL_AR1820HS_SetBinningSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_AR1820HS_SetBinningSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  // The selector writes no register. It only decides whether the binning getters and setters above
  // answer, since they refuse a selector other than 0.
  const int32_t r =
      CheckSettable(ctx->handlers.IsBinningSelector_Settable, ctx, selector, kFn, kLine);
  if (r == GC_ERR_SUCCESS) ctx->definition.BinningSelector.value = selector;
  return r;
}

int32_t SAL_AR1820HS_SetDecimationSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_AR1820HS_SetDecimationSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r =
      CheckSettable(ctx->handlers.IsDecimationSelector_Settable, ctx, selector, kFn, kLine);
  if (r == GC_ERR_SUCCESS) ctx->definition.DecimationSelector.value = selector;
  return r;
}

int32_t SAL_AR1820HS_SetBinningHorizontalPattern(SAL_Context* ctx, uint32_t value) {
  return PatternSet(
      ctx, value, ctx != nullptr ? ctx->handlers.IsBinningHorizontalPattern_Settable : nullptr,
      "SAL_AR1820HS_SetBinningHorizontalPattern", "SAL_SetBinningHorizontalPattern", true);
}

int32_t SAL_AR1820HS_SetBinningVerticalPattern(SAL_Context* ctx, uint32_t value) {
  return PatternSet(
      ctx, value, ctx != nullptr ? ctx->handlers.IsBinningVerticalPattern_Settable : nullptr,
      "SAL_AR1820HS_SetBinningVerticalPattern", "SAL_SetBinningVerticalPattern", true);
}

int32_t SAL_AR1820HS_SetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t value) {
  return PatternSet(
      ctx, value, ctx != nullptr ? ctx->handlers.IsDecimationHorizontalPattern_Settable : nullptr,
      "SAL_AR1820HS_SetDecimationHorizontalPattern", "SAL_SetDecimationHorizontalPattern", false);
}

int32_t SAL_AR1820HS_SetDecimationVerticalPattern(SAL_Context* ctx, uint32_t value) {
  return PatternSet(
      ctx, value, ctx != nullptr ? ctx->handlers.IsDecimationVerticalPattern_Settable : nullptr,
      "SAL_AR1820HS_SetDecimationVerticalPattern", "SAL_SetDecimationVerticalPattern", false);
}

// ---------------------------------------------------------------------------
// Pixel format, bit depth, mirrors.

int32_t SAL_AR1820HS_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_AR1820HS_SetPixelFormat";
  if (ctx == nullptr) return CtxZero(kFn);
  // Stored first because UpdatePayloadSize takes the format from the definition. Setting the
  // format already held is therefore not idle: it writes the format code, the header words and the
  // pedestal again, which Initialize makes use of.
  ctx->definition.PixelFormat.value = format;
  return Expect(SAL_AR1820HS_UpdatePayloadSize(ctx), kFn, kLine);
}

int32_t SAL_AR1820HS_GetPixelFormat(SAL_Context* ctx, uint32_t* format) {
  return SAL_Kit_Answer(SAL_AR1820HS_FILE, ctx, format,
                        {"SAL_AR1820HS_GetPixelFormat", kLine, kLine},
                        [](const SAL_Context& c) { return c.definition.PixelFormat.value; });
}

int32_t SAL_AR1820HS_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth) {
  static const char* const kFn = "SAL_AR1820HS_SetSensorBitDepth";
  if (ctx == nullptr) return CtxZero(kFn);
  // Changes the definition alone; neither the sensor nor the payload size is touched here.
  const int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, depth, kFn, kLine);
  if (r == GC_ERR_SUCCESS) ctx->definition.SensorBitDepth.value = depth;
  return r;
}

namespace {

[[nodiscard]] int32_t SetMirror(SAL_Context* ctx, uint32_t value, bool vertical, const char* function) {
  const int32_t g = Guard(ctx, function);
  if (g != GC_ERR_SUCCESS) return g;
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CheckSettable(vertical ? h.IsReverseY_Settable : h.IsReverseX_Settable, ctx, value,
                            function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // One bit per axis in the read mode register; the other axis keeps its setting.
  r = SetSensor(ctx, SAL_AR1820HS_SREG_READ_MODE, vertical ? kMirrorYBit : kMirrorXBit, 1, value,
                function);
  if (r != GC_ERR_SUCCESS) return r;
  (vertical ? d.ReverseY : d.ReverseX).value = value;
  uint32_t format = 0;
  // The mirror flag is stored before this call, because the new format is worked out from the
  // context alone. On a Bayer sensor reversing an axis changes the colour of the first pixel, so
  // the format has to follow the flags.
  r = Expect(SAL_Common_GetNewPixelFormat(ctx, &format), function, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetPixelFormat, ctx, format, function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR1820HS_UpdatePayloadSize(ctx), function, kLine);
}

}  // namespace

int32_t SAL_AR1820HS_SetReverseX(SAL_Context* ctx, uint32_t value) {
  return SetMirror(ctx, value, false, "SAL_AR1820HS_SetReverseX");
}

int32_t SAL_AR1820HS_SetReverseY(SAL_Context* ctx, uint32_t value) {
  return SetMirror(ctx, value, true, "SAL_AR1820HS_SetReverseY");
}

// ---------------------------------------------------------------------------
// Test patterns.

int32_t SAL_AR1820HS_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_AR1820HS_SetTestPatternGeneratorSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_CameraDefinition& d = ctx->definition;
  // Each generator remembers its own pattern, and the selector only changes which one TestPattern
  // shows; no register is written. With pattern 9 on the sensor and none in the logic, selector 0
  // shows 9 and selector 1 shows 0. An invalid selector changes neither field.
  if (selector == kSelectorSensor) {
    d.TestPattern.value = ctx->sensor_test_pattern;
  } else if (selector == kSelectorLogic) {
    d.TestPattern.value = ctx->fpga_test_pattern;
  } else {
    KV_LOG(KV_DL_ERROR,
           "SAL_AR1820HS_SetTestPatternGeneratorSelector ERROR: invalid selector: %d\n", selector);
    return GC_ERR_INVALID_VALUE;
  }
  d.TestPatternGeneratorSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

[[nodiscard]] int32_t UnsupportedPattern(uint32_t pattern) {
  KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_SetTestPattern - ERROR: unsupported test pattern %d\n",
         pattern);
  return GC_ERR_NOT_IMPLEMENTED;
}

[[nodiscard]] int32_t SetSensorPattern(SAL_Context* ctx, uint32_t pattern, const char* function) {
  uint32_t code = 0;
  // The sensor has codes for three of the API's patterns: 0 becomes 0, 1 becomes 1 and 9 becomes
  // 2. Other numbers are refused before the register is written.
  switch (pattern) {
    case kPatternOff:
      code = 0;
      break;
    case kPatternBlack:
      code = 1;
      break;
    case kPatternColourBar:
      code = 2;
      break;
    default:
      return UnsupportedPattern(pattern);
  }
  const int32_t r = SetSensor(ctx, SAL_AR1820HS_SREG_TEST_PATTERN, 0, 3, code, function);
  // Remembered only after a successful write. SetTestPattern uses it to decide whether the logic's
  // generator may run.
  if (r == GC_ERR_SUCCESS) ctx->sensor_test_pattern = pattern;
  return r;
}

[[nodiscard]] int32_t SetLogicPattern(SAL_Context* ctx, uint32_t pattern, const char* function) {
  const SAL_CameraDefinition& d = ctx->definition;
  // Width in the low half and height in the high half: 4896 (0x1320) by 3680 (0x0E60) gives
  // 0x0E601320. The size is taken at this moment, so a later window change reaches the generator
  // only with the next pattern call.
  const uint32_t size = (d.Width.value & kPatternSizeMask) | (d.Height.value & kPatternSizeMask)
                                                                 << 16;
  // The size and the two fixed words are written before the pattern is looked up, so the generator
  // has its parameters ahead of its kind and its enable bit.
  int32_t r = WriteFpga(ctx, SAL_AR1820HS_REG_PATTERN_SIZE, size, function);
  if (r == GC_ERR_SUCCESS)
    r = WriteFpga(ctx, SAL_AR1820HS_REG_PATTERN_54, kPatternWord54, function);
  if (r == GC_ERR_SUCCESS)
    r = WriteFpga(ctx, SAL_AR1820HS_REG_PATTERN_55, kPatternWord55, function);
  if (r != GC_ERR_SUCCESS) return r;
  constexpr uint32_t kControl = SAL_AR1820HS_REG_PATTERN_CONTROL;
  // The patterns that draw something set only the two kind bits and leave the enable bit 0 to
  // SetTestPattern; switching off is the case that clears it here.
  switch (pattern) {
    case kPatternOff:
      r = SetFpga(ctx, kControl, 0, 1, 0, function);
      break;
    case kPatternHorizontalRamp:
      r = SetFpga(ctx, kControl, kPatternKindShift, kPatternKindBits, 3, function);
      break;
    case kPatternVerticalRamp:
      r = SetFpga(ctx, kControl, kPatternKindShift, kPatternKindBits, 2, function);
      break;
    case kPatternCounter:
      r = SetFpga(ctx, kControl, kPatternKindShift, kPatternKindBits, 0, function);
      break;
    default:
      return UnsupportedPattern(pattern);
  }
  if (r == GC_ERR_SUCCESS) ctx->fpga_test_pattern = pattern;
  return r;
}

}  // namespace

int32_t SAL_AR1820HS_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static const char* const kFn = "SAL_AR1820HS_SetTestPattern";
  int32_t r = GuardIdle(ctx, kFn, "SAL_AR1820HS_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Decides which generator gets the pattern; the two do not support the same set, with black and
  // the colour bar on the sensor and the ramps and the counter in the logic.
  const uint32_t selector = ctx->definition.TestPatternGeneratorSelector.value;
  if (selector == kSelectorSensor) {
    r = SetSensorPattern(ctx, pattern, kFn);
  } else if (selector == kSelectorLogic) {
    r = SetLogicPattern(ctx, pattern, kFn);
  } else {
    KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_SetTestPattern - ERROR: invalid selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The logic's generator runs only while it has a pattern and the
  // sensor's has none; the bit is written once with its final state, so
  // it is never on for a moment while the sensor's pattern runs.
  if (ctx->fpga_test_pattern != 0 || ctx->sensor_test_pattern != 0) {
    // With logic pattern 3 and sensor pattern 9 the bit becomes 0. When the sensor's pattern later
    // goes back to 0, the same test gives 1, and the remembered logic pattern runs again without
    // being set anew.
    const bool on = ctx->fpga_test_pattern != 0 && ctx->sensor_test_pattern == 0;
    r = SetFpga(ctx, SAL_AR1820HS_REG_PATTERN_CONTROL, 0, 1, on ? 1 : 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Gain.

const AR1820HS_GainStep* SAL_AR1820HS_GainTableFor(const SAL_Context* ctx, size_t* rows) {
  // Factor 2 alone takes the second table; each other factor takes the first. The row count is
  // handed out with the pointer, so the two cannot be mixed up.
  const bool bin2 = ctx->definition.BinningHorizontal.value == 2;
  *rows = bin2 ? std::size(AR1820HS_GainTableBin2) : std::size(AR1820HS_GainTable);
  return bin2 ? AR1820HS_GainTableBin2 : AR1820HS_GainTable;
}

size_t SAL_AR1820HS_GainRow(const AR1820HS_GainStep* table, size_t rows, double linear) {
  // The table has to rise from row to row. The result is the last step not above the request: for
  // steps at 2.00 and 2.02, a request of 2.01 gives the lower one, while 2.019999 is raised to
  // about 2.02002 and gives the upper.
  const double reach = linear * (1.0 + kGainTolerance);
  // Below the first step: the first step.
  if (reach < table[0].gain) return 0;
  for (size_t i = 1; i < rows; ++i) {
    if (table[i - 1].gain <= reach && reach < table[i].gain) return i - 1;
  }
  // No interval matched, so the request lies at or above the last step, which is the highest gain
  // available.
  return rows - 1;
}

int32_t SAL_AR1820HS_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_AR1820HS_SetGainSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  if (selector != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_SetGainSelector ERROR: unsupported gain selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Selecting the gain is more than a stored number: the range update ends in the SetGain slot, so
  // the current gain is applied to the sensor again. The selector is stored only if that succeeds.
  const int32_t r = Expect(SAL_AR1820HS_UpdateGainRanges(ctx), kFn, kLine);
  if (r == GC_ERR_SUCCESS) ctx->definition.GainSelector.value = 0;
  return r;
}

int32_t SAL_AR1820HS_UpdateGainRanges(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_UpdateGainRanges";
  if (ctx == nullptr) return CtxZero(kFn);
  size_t rows = 0;
  const AR1820HS_GainStep* table = SAL_AR1820HS_GainTableFor(ctx, &rows);
  SAL_FeatureRangeF32& gain = ctx->definition.Gain;
  // The limits are the first and last step of the table in force, in decibels, so they change with
  // the horizontal binning.
  gain.min = SAL_LinearToDecibel(table[0].gain);
  gain.max = SAL_LinearToDecibel(table[rows - 1].gain);
  // A gain carried over from the other table may lie outside the new range and is brought to the
  // nearer limit, so that the setter below gets a value within it.
  if (gain.value < gain.min) gain.value = gain.min;
  if (gain.value > gain.max) gain.value = gain.max;
  // Called even when the gain did not change, because its register values have to come from the
  // table now in force.
  return CallSlot(ctx->handlers.SetGain, ctx, gain.value, kFn, kLine);
}

int32_t SAL_AR1820HS_SetGain(SAL_Context* ctx, float gain_db) {
  static const char* const kFn = "SAL_AR1820HS_SetGain";
  const int32_t g = Guard(ctx, kFn);
  if (g != GC_ERR_SUCCESS) return g;
  int32_t r = CheckSettable(ctx->handlers.IsGain_Settable, ctx, gain_db, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  size_t rows = 0;
  const AR1820HS_GainStep* table = SAL_AR1820HS_GainTableFor(ctx, &rows);
  // Refused before the first register write, so an unsupported selector leaves the sensor's gain
  // alone.
  if (ctx->definition.GainSelector.value != 0) return GC_ERR_NOT_IMPLEMENTED;
  const double linear = SAL_DecibelToLinear(gain_db);
  const AR1820HS_GainStep& step = table[SAL_AR1820HS_GainRow(table, rows, linear)];
  // A failure ends the loop with the earlier registers already written; the stored gain then stays
  // at its previous value.
  for (size_t i = 0; i < AR1820HS_GAIN_REGISTER_COUNT; ++i) {
    r = WriteSensorWord(ctx, AR1820HS_GainRegisters[i], step.values[i], kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Stores the gain of the step really set, not the one asked for. Setting the stored value again
  // finds the same step, because kGainTolerance makes up for what the conversion to decibels and
  // back loses.
  ctx->definition.Gain.value = SAL_LinearToDecibel(static_cast<float>(step.gain));
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Look-up table.

int32_t SAL_AR1820HS_Set_LUT_Enable(SAL_Context* ctx, uint32_t enable) {
  static const char* const kFn = "SAL_AR1820HS_Set_LUT_Enable";
  int32_t r = GuardIdle(ctx, kFn, "SAL_AR1820HS_Set_LUT_Enable ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (enable > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Enable Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  r = SetFpga(ctx, SAL_AR1820HS_REG_LUT_ENABLE, 0, 1, enable, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Common_WriteReg(ctx, SAL_AR1820HS_REG_LUT_ENABLE, enable), kFn, kLine);
  }
  // Stored only after the writes succeeded, because Set_LUT_Value goes by this flag when it
  // decides whether the table has to be switched off for a write.
  if (r == GC_ERR_SUCCESS) ctx->definition.LUTEnable.value = enable;
  return r;
}

int32_t SAL_AR1820HS_Set_LUT_Index(SAL_Context* ctx, uint32_t index) {
  static const char* const kFn = "SAL_AR1820HS_Set_LUT_Index";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_CameraDefinition& d = ctx->definition;
  // No register is written and acquisition may be running: the index reaches the device only as
  // part of the word that Set_LUT_Value writes.
  if (index < d.LUTIndex.min || index > d.LUTIndex.max) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_Set_LUT_Index Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Kept only when the shadow reaches it, so the stored index and value
  // always describe one entry.
  const uint16_t* entry = ShadowEntry(ctx, index);
  if (entry == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_Set_LUT_Index Error: index out of allocated memory\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  d.LUTIndex.value = index;
  // The entry's value comes from the shadow in memory, so selecting an index needs no read from
  // the device.
  d.LUTValue.value = *entry;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_Set_LUT_Value(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_Set_LUT_Value";
  int32_t r = GuardIdle(ctx, kFn, "SAL_AR1820HS_Set_LUT_Value ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (value < d.LUTValue.min || value > d.LUTValue.max) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Value Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The entry is the one chosen by the last successful index call. The enable flag is noted so the
  // table can be returned to the same state, which is why LUTEnable.value itself is not changed
  // here.
  const uint32_t index = d.LUTIndex.value;
  const uint32_t enabled = d.LUTEnable.value;
  if (enabled != 0) {
    r = SetFpga(ctx, SAL_AR1820HS_REG_LUT_ENABLE, 0, 1, 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // One word carries the write bit, the index from bit 16 and the value below it: index 5 with
  // value 0x123 gives 0x80050123. The sum keeps the parts separate as long as the index is below
  // 0x8000 and the value below 0x10000.
  r = WriteFpga(ctx, SAL_AR1820HS_REG_LUT_WRITE, kLutWriteBit + (index << kLutIndexShift) + value,
                kFn);
  // A table switched off for the write is switched on again also when the
  // write fails; the write's code wins then.
  if (enabled != 0) {
    const int32_t reenabled = SetFpga(ctx, SAL_AR1820HS_REG_LUT_ENABLE, 0, 1, enabled, kFn);
    if (r == GC_ERR_SUCCESS) r = reenabled;
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The shadow is changed only after the device write succeeded, so a failed write does not leave
  // a value in memory that the table never received.
  uint16_t* entry = ShadowEntry(ctx, index);
  if (entry == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_Set_LUT_Value Error: index out of allocated memory\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The value is the entry's, as the index setter makes it: the getter
  // answers the entry just written.
  *entry = static_cast<uint16_t>(value);
  d.LUTValue.value = value;
  return GC_ERR_SUCCESS;
}
