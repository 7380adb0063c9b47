// The AR2020CS sensor file: the handler table's fills, register access,
// acquisition control, the image window, reverse, the binning and
// decimation selectors and patterns, the pixel format, the test pattern and
// the payload size.
#include "Layers/SAL/B/SAL_AR2020CS.h"

#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"
#include "Layers/SAL/B/SAL_AR2020CS_Modes.h"
#include "Layers/SAL/B/SAL_AR2020CS_Timing.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_LineTable.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "platform/kv_log.h"

// WriteController and ReadController hand SAL_AR2020CS_UNIT_CONTROLLER straight to the device
// access layer, so the sensor's own unit number has to equal the layer's. These two checks turn a
// mismatch into a compile error instead of traffic to the wrong unit.
static_assert(SAL_AR2020CS_UNIT_CONTROLLER == DAL_UNIT_CPU);
static_assert(SAL_AR2020CS_UNIT_SENSOR == DAL_UNIT_SENSOR_I2C);

// ---------------------------------------------------------------------------
// The file's slots and their handlers, in the table's order.

#define SAL_AR2020CS_OWN(X, member) X(member, SAL_AR2020CS_##member)

// slot member, handler: every slot but the two dual-ADC setters.
#define SAL_AR2020CS_OWN_SLOTS(X)                                                     \
  SAL_AR2020CS_OWN(X, Initialize)                                                     \
  SAL_AR2020CS_OWN(X, DeviceInitToDefaults)                                           \
  SAL_AR2020CS_OWN(X, DisableSensor)                                                  \
  X(SetSensorRegister, SAL_AR2020CS_SetSensorRegisterF)                               \
  X(GetSensorRegister, SAL_AR2020CS_GetSensorRegisterF)                               \
  SAL_AR2020CS_OWN(X, AcquisitionStart)                                               \
  SAL_AR2020CS_OWN(X, AcquisitionStop)                                                \
  SAL_AR2020CS_OWN(X, AcquisitionAbort)                                               \
  SAL_AR2020CS_OWN(X, SetAcquisitionMode)                                             \
  SAL_AR2020CS_OWN(X, SetAcquisitionTimingMode)                                       \
  SAL_AR2020CS_OWN(X, SetAcquisitionFrameRate)                                        \
  SAL_AR2020CS_OWN(X, SetAcquisitionFrameCount)                                       \
  SAL_AR2020CS_OWN(X, GetAcquisitionStatus)                                           \
  SAL_AR2020CS_OWN(X, SetAcquisitionStatusSelector)                                   \
  SAL_AR2020CS_OWN(X, SetExposureMode)                                                \
  SAL_AR2020CS_OWN(X, IsExposureMode_Settable)                                        \
  SAL_AR2020CS_OWN(X, GetExposureMode_Capab)                                          \
  SAL_AR2020CS_OWN(X, GetExposureMode)                                                \
  SAL_AR2020CS_OWN(X, SetExposureTime)                                                \
  SAL_AR2020CS_OWN(X, SetSensorLinePeriod)                                            \
  X(CalculateLinePeriodFromBandwidth, SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps) \
  SAL_AR2020CS_OWN(X, SetWidth)                                                       \
  SAL_AR2020CS_OWN(X, SetHeight)                                                      \
  SAL_AR2020CS_OWN(X, SetOffsetX)                                                     \
  SAL_AR2020CS_OWN(X, SetOffsetY)                                                     \
  SAL_AR2020CS_OWN(X, SetReverseX)                                                    \
  SAL_AR2020CS_OWN(X, SetReverseY)                                                    \
  SAL_AR2020CS_OWN(X, SetPixelFormat)                                                 \
  X(IsPixelFormat_Settable, SAL_Common_IsPixelFormat_Settable)                        \
  SAL_AR2020CS_OWN(X, GetPixelFormat)                                                 \
  SAL_AR2020CS_OWN(X, SetTestPattern)                                                 \
  SAL_AR2020CS_OWN(X, SetBinningSelector)                                             \
  SAL_AR2020CS_OWN(X, SetDecimationSelector)                                          \
  SAL_AR2020CS_OWN(X, SetBinningHorizontalPattern)                                    \
  SAL_AR2020CS_OWN(X, GetBinningHorizontalPattern)                                    \
  SAL_AR2020CS_OWN(X, SetBinningVerticalPattern)                                      \
  SAL_AR2020CS_OWN(X, GetBinningVerticalPattern)                                      \
  SAL_AR2020CS_OWN(X, SetDecimationHorizontalPattern)                                 \
  SAL_AR2020CS_OWN(X, GetDecimationHorizontalPattern)                                 \
  SAL_AR2020CS_OWN(X, SetDecimationVerticalPattern)                                   \
  SAL_AR2020CS_OWN(X, GetDecimationVerticalPattern)                                   \
  SAL_AR2020CS_OWN(X, GetBinningHorizontal)                                           \
  SAL_AR2020CS_OWN(X, GetBinningVertical)                                             \
  SAL_AR2020CS_OWN(X, GetDecimationHorizontal)                                        \
  SAL_AR2020CS_OWN(X, GetDecimationVertical)                                          \
  SAL_AR2020CS_OWN(X, SetBinningHorizontal)                                      \
  SAL_AR2020CS_OWN(X, SetBinningVertical)                                        \
  SAL_AR2020CS_OWN(X, SetDecimationHorizontal)                                   \
  SAL_AR2020CS_OWN(X, SetDecimationVertical)                                     \
  SAL_AR2020CS_OWN(X, SetSensorBitDepth)                                         \
  SAL_AR2020CS_OWN(X, SetSensorShutterMode)                                      \
  SAL_AR2020CS_OWN(X, IsSensorShutterMode_Settable)                              \
  SAL_AR2020CS_OWN(X, SetGainSelector)                                           \
  SAL_AR2020CS_OWN(X, SetGain)                                                   \
  SAL_AR2020CS_OWN(X, SetHeaderBlackLevelOffset)                                      \
  SAL_AR2020CS_OWN(X, SetMetadataSamplingMode)                                   \
  SAL_AR2020CS_OWN(X, SetLineMode)                                               \
  SAL_AR2020CS_OWN(X, IsLineMode_Settable)                                       \
  SAL_AR2020CS_OWN(X, GetLineMode)                                               \
  SAL_AR2020CS_OWN(X, SetLineSource)                                             \
  SAL_AR2020CS_OWN(X, IsLineSource_Settable)                                     \
  SAL_AR2020CS_OWN(X, GetLineSource)                                             \
  SAL_AR2020CS_OWN(X, GetLineInverter)                                           \
  SAL_AR2020CS_OWN(X, GetLineStatus)                                             \
  SAL_AR2020CS_OWN(X, GetLineStatusAll)                                          \
  SAL_AR2020CS_OWN(X, GetLineFormat)                                             \
  SAL_AR2020CS_OWN(X, SetUserOutputSelector)                                     \
  SAL_AR2020CS_OWN(X, SetUserOutputValue)                                        \
  SAL_AR2020CS_OWN(X, GetUserOutputValue)                                        \
  SAL_AR2020CS_OWN(X, SetUserOutputValueAll)                                     \
  SAL_AR2020CS_OWN(X, GetUserOutputValueAll)                                     \
  SAL_AR2020CS_OWN(X, SetUserOutputValueAllMask)                                 \
  SAL_AR2020CS_OWN(X, SetTriggerSelector)                                        \
  SAL_AR2020CS_OWN(X, SetTriggerMode)                                            \
  SAL_AR2020CS_OWN(X, GetTriggerMode)                                            \
  SAL_AR2020CS_OWN(X, SetTriggerSource)                                          \
  SAL_AR2020CS_OWN(X, GetTriggerSource)                                          \
  SAL_AR2020CS_OWN(X, SetTriggerActivation)                                      \
  SAL_AR2020CS_OWN(X, GetTriggerActivation)                                      \
  SAL_AR2020CS_OWN(X, GetTriggerOverlap)                                         \
  SAL_AR2020CS_OWN(X, GetTriggerDelay)

// These two setters are kept out of the main list so that they get a fill function of their own.
// Running only the main fill leaves both slots as they were.
#define SAL_AR2020CS_DUAL_ADC_SLOTS(X)     \
  SAL_AR2020CS_OWN(X, SetDualADCMode) \
  SAL_AR2020CS_OWN(X, SetDualADCGainRatio)

// Written last, after every other fill.
#define SAL_AR2020CS_LAST_SLOTS(X)                                                       \
  SAL_AR2020CS_OWN(X, AcquisitionStart)                                                  \
  SAL_AR2020CS_OWN(X, AcquisitionStop)                                                   \
  X(AcquisitionAbort, SAL_AR2020CS_AcquisitionStop)                                      \
  SAL_AR2020CS_OWN(X, SetSensorLinePeriod)                                               \
  X(CalculateLinePeriodFromBandwidth, SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps)

namespace {

// Keeps the slot member of each list entry and drops the handler, so the lists that fill the table
// also feed the compile-time checks below. There is no second list of slots to keep in step.
#define SAL_AR2020CS_SLOT_NUMBER(member, handler) SAL_SLOT_##member,
constexpr SAL_HandlerSlot kOwnSlots[] = {SAL_AR2020CS_OWN_SLOTS(SAL_AR2020CS_SLOT_NUMBER)};
constexpr SAL_HandlerSlot kDualAdcSlots[] = {SAL_AR2020CS_DUAL_ADC_SLOTS(SAL_AR2020CS_SLOT_NUMBER)};
#undef SAL_AR2020CS_SLOT_NUMBER

// Adding or removing an entry in either list means changing this total too. The last-slots list is
// not counted, because its five entries repeat slots that the main list already holds.
static_assert(std::size(kOwnSlots) + std::size(kDualAdcSlots) == 83, "the file writes 83 slots");
// A slot named twice would silently keep only the handler stored last, so duplicates are refused
// at compile time. The last-slots list stays out of this check since overwriting earlier entries
// is its purpose.
static_assert(SAL_SlotsDistinct(kOwnSlots, kDualAdcSlots), "each slot is written once");

// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// Adds the file name and the fixed line to the kit's check. Callers wrap each step in it, test the
// answer against GC_ERR_SUCCESS and return at the first failure, so the code of that step becomes
// the answer of the whole handler.
[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(SAL_AR2020CS_FILE, code, function, kLine);
}

// The guard of a handler that reaches the camera: the context, then SetReg
// and GetReg of the device-access context.
[[nodiscard]] int32_t GuardDevice(SAL_Context* ctx, const char* function) {
  // After this succeeds, handlers dereference the context and its device-access context without
  // further tests, so it has to stay the first step of each handler that uses them. It covers
  // SetReg and GetReg but not WriteData or ReadData, which the controller helpers test themselves.
  return SAL_Kit_Guard(SAL_AR2020CS_FILE, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = true});
}

// Used alone by handlers that touch only the definition or the context's flags. They do not ask
// for register access, so they also work when the device access layer lacks SetReg or GetReg.
[[nodiscard]] int32_t CtxZero(const char* function) {
  return SAL_Kit_CtxZero(SAL_AR2020CS_FILE, function, kLine);
}

template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  // The template takes the slot type and the value type from the call, so one helper serves the
  // integer checks and setters as well as the float frame-rate setter. Failures go through Expect
  // under the caller's name, unlike direct uses of SAL_Kit_CallSlot, which hand back the bare
  // code.
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function);
}

// The table row of a format in a cleared record: an id the table does not
// hold leaves every field 0.
pixel_format_info_t FormatInfo(uint32_t format) {
  // The lookup result is dropped on purpose, and the cleared record speaks for an unknown format:
  // its 0 data bits fail the bit-depth comparison in SetPixelFormat for any non-zero depth, and
  // its 0 storage bits give a size of 0 bytes.
  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(format, &info);
  return info;
}

// A subsampling factor as a multiplier (a missing context never reaches
// here: every caller guards it first).
[[nodiscard]] uint32_t Factor(int32_t factor) { return factor > 0 ? static_cast<uint32_t>(factor) : 0; }

// ---- the image window ----
// The sensor reads with both orientation bits set unless a reverse is
// requested, so a direction that is not reversed counts from the far edge.

struct Span {
  // Both addresses are inclusive. A reversed window of 100 columns at offset 0 with factor 1 runs
  // from 8 to 107, which is exactly 100 columns.
  uint32_t start;
  uint32_t end;
};

// Columns of a window of width w at offset x with horizontal factor h.
Span Columns(const SAL_CameraDefinition& d, uint32_t w, uint32_t x, uint32_t h) {
  // Reversed columns count from the near edge. The offset and the width are in output pixels, so
  // both are multiplied by the factor before the fixed margin is added: width 100 at offset 10
  // with factor 2 gives 28 to 227, which is 200 sensor columns.
  if (d.ReverseX.value != 0) return {x * h + 8, (w + x) * h + 7};
  const uint32_t wm = d.WidthMax.value;
  // Counted from the far edge: with WidthMax 5120, width 1920, offset 100 and factor 1 the span is
  // 3108 to 5027. Width plus offset must not exceed WidthMax, because the unsigned subtraction
  // would wrap to a huge address.
  return {(wm - w - x) * h + 8, (wm - x) * h + 7};
}

// Rows of a window of height ht at offset y with vertical factor v.
Span Rows(const SAL_CameraDefinition& d, uint32_t ht, uint32_t y, uint32_t v) {
  // Unlike the columns, whose end always adds 7, the last row depends on the vertical factor, so
  // the adjustment comes from the subsampling table. A factor without a row of its own gets an
  // empty row.
  const uint32_t r = AR2020CS_SubsamplingRowFor(v).row_end_adjust;
  if (d.ReverseY.value != 0) return {y * v + 8, (ht + y) * v + r};
  const uint32_t hm = d.HeightMax.value;
  // The same far-edge count as for the columns. With HeightMax 3000, height 1000, offset 200 and
  // factor 2 the start is 1800 * 2 + 8 = 3608 and the end is 2800 * 2 plus the table's adjustment.
  // Height plus offset must stay within HeightMax or the subtraction wraps.
  return {(hm - ht - y) * v + 8, (hm - y) * v + r};
}

[[nodiscard]] uint32_t HorizontalFactor(SAL_Context* ctx) {
  // The getter answers an error code and a factor through the same signed integer, and Factor
  // turns anything below 1 into 0. While the sensor initialisation is disabled the factor is 1.
  return Factor(AR2020CS_GetSubsamplingHorizontal(ctx));
}
[[nodiscard]] uint32_t VerticalFactor(SAL_Context* ctx) { return Factor(AR2020CS_GetSubsamplingVertical(ctx)); }

// One axis of the window: the width and OffsetX or the height and OffsetY.
struct Axis {
  // The two names are passed on as the function name for messages, so a failure inside the shared
  // SetSize or SetOffset is still reported under the public handler that was called.
  const char* set_size;    // SetWidth / SetHeight
  const char* set_offset;  // SetOffsetX / SetOffsetY
  uint32_t start_register;
  uint32_t end_register;
  // Pointers to members let one body serve both axes: SetSize and SetOffset pick the size, offset
  // and reverse of the given axis from whichever context they are handed. The records hold no
  // per-camera state and can be shared by all contexts.
  SAL_FeatureRangeU32 SAL_CameraDefinition::*size;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*offset;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*reverse;
  // The settable checks are looked up in the handler table at call time, so a check installed
  // later takes effect here without a change to the axis records.
  SAL_IsSettableU32Fn SAL_Handlers::*size_check;
  SAL_IsSettableU32Fn SAL_Handlers::*offset_check;
  bool horizontal;
};

// The initialisers are matched by position. Neighbouring fields have the same type, so swapping
// the start and end registers or the size and offset members would still compile and then drive
// the wrong register or feature.
const Axis kHorizontal = {"SAL_AR2020CS_SetWidth",
                          "SAL_AR2020CS_SetOffsetX",
                          SAL_AR2020CS_REG_X_ADDR_START,
                          SAL_AR2020CS_REG_X_ADDR_END,
                          &SAL_CameraDefinition::Width,
                          &SAL_CameraDefinition::OffsetX,
                          &SAL_CameraDefinition::ReverseX,
                          &SAL_Handlers::IsWidth_Settable,
                          &SAL_Handlers::IsOffsetX_Settable,
                          true};
const Axis kVertical = {"SAL_AR2020CS_SetHeight",
                        "SAL_AR2020CS_SetOffsetY",
                        SAL_AR2020CS_REG_Y_ADDR_START,
                        SAL_AR2020CS_REG_Y_ADDR_END,
                        &SAL_CameraDefinition::Height,
                        &SAL_CameraDefinition::OffsetY,
                        &SAL_CameraDefinition::ReverseY,
                        &SAL_Handlers::IsHeight_Settable,
                        &SAL_Handlers::IsOffsetY_Settable,
                        false};

// The axis's start and end for a size and an offset.
Span AxisSpan(SAL_Context* ctx, const Axis& axis, uint32_t size, uint32_t offset) {
  // The size and the offset come as arguments so that a caller can work out the span of a value it
  // has not stored yet. The orientation, the maximum and the subsampling factor are always read
  // from the current context.
  return axis.horizontal ? Columns(ctx->definition, size, offset, HorizontalFactor(ctx))
                         : Rows(ctx->definition, size, offset, VerticalFactor(ctx));
}

// SetWidth and SetHeight.
[[nodiscard]] int32_t SetSize(SAL_Context* ctx, const Axis& axis, uint32_t value) {
  const char* fn = axis.set_size;
  int32_t r = GuardDevice(ctx, fn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s %d\n", fn, static_cast<int>(value));
  // The settable check runs before any other step, so a refused size returns without a register
  // write by this function.
  r = CallSlot(ctx->handlers.*axis.size_check, ctx, value, fn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Only one dimension changes per call, but the resolution lookup wants both, so the other one is
  // taken from the definition.
  const uint32_t width = axis.horizontal ? value : d.Width.value;
  const uint32_t height = axis.horizontal ? d.Height.value : value;
  r = Expect(SAL_MIPI_CX3_FindImageResolution(ctx, width, height, SAL_AR2020CS_METADATA_LINES, 0),
             fn);
  if (r != GC_ERR_SUCCESS) return r;
  // Writes both window ends and both output sizes from the definition and refreshes the header
  // size. It has to come before the payload update at the end, which adds that header size to the
  // image.
  r = Expect(SAL_AR2020CS_SetWidthAndHeight(ctx), fn);
  if (r != GC_ERR_SUCCESS) return r;
  // The start with the requested size; a reversed axis also ends there.
  const Span span = AxisSpan(ctx, axis, value, (d.*axis.offset).value);
  // In the unreversed case the start contains the size while the end does not. With WidthMax 5120,
  // offset 0 and factor 1, narrowing from 1000 to 500 columns moves the start from 4128 to 4628
  // and leaves the end at 5127.
  r = SAL_AR2020CS_WriteRegister(ctx, axis.start_register, span.start, fn);
  if (r != GC_ERR_SUCCESS) return r;
  // On a reversed axis it is the other way round: the start depends only on the offset and the end
  // on offset plus size, so the end has to be written for the requested size as well.
  if ((d.*axis.reverse).value != 0) {
    r = SAL_AR2020CS_WriteRegister(ctx, axis.end_register, span.end, fn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), fn);
  if (r != GC_ERR_SUCCESS) return r;
  // A new size reruns the clock calculation. Moving the window with SetOffset leaves the size
  // alone and skips this step.
  r = Expect(SAL_AR2020CS_CalculateAndSetSensorClocking(ctx), fn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR2020CS_UpdatePayloadSize(ctx), fn);
}

// SetOffsetX and SetOffsetY.
[[nodiscard]] int32_t SetOffset(SAL_Context* ctx, const Axis& axis, uint32_t value) {
  const char* fn = axis.set_offset;
  int32_t r = GuardDevice(ctx, fn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s %d\n", fn, static_cast<int>(value));
  r = CallSlot(ctx->handlers.*axis.offset_check, ctx, value, fn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The span uses the new offset although the definition still holds the old one. Both ends
  // contain the offset in either orientation, so both are written: with WidthMax 5120, width 1000
  // and factor 1, going from offset 0 to 100 moves the span from 4128..5127 to 4028..5027.
  const Span span = AxisSpan(ctx, axis, (d.*axis.size).value, value);
  r = SAL_AR2020CS_WriteRegister(ctx, axis.start_register, span.start, fn);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_AR2020CS_WriteRegister(ctx, axis.end_register, span.end, fn);
  if (r != GC_ERR_SUCCESS) return r;
  (d.*axis.offset).value = value;
  // The offset was stored only after both register writes had succeeded, so a failed write keeps
  // the old value in the definition. This step and the payload update receive only the context and
  // therefore have to run after the store.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), fn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR2020CS_UpdatePayloadSize(ctx), fn);
}

// SetReverseX and SetReverseY: the orientation byte has both bits
// inverted against the reverses.
[[nodiscard]] int32_t SetReverse(SAL_Context* ctx, bool x_axis, uint32_t value) {
  const char* fn = x_axis ? "SAL_AR2020CS_SetReverseX" : "SAL_AR2020CS_SetReverseY";
  int32_t r = GuardDevice(ctx, fn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The check comes from the slot of the axis being changed and runs before the orientation byte
  // is touched, so a refused value alters nothing.
  r = CallSlot(x_axis ? ctx->handlers.IsReverseX_Settable : ctx->handlers.IsReverseY_Settable, ctx,
               value, fn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s Value:%d \n", fn, static_cast<int>(value));
  // Both directions share one register byte, so the axis that is not being changed has to be
  // merged in from the definition. Writing only the new bit would reset the other direction.
  const uint32_t reverse_x = x_axis ? value : d.ReverseX.value;
  const uint32_t reverse_y = x_axis ? d.ReverseY.value : value;
  // A bit is set when its reverse is off. With ReverseX 1 and ReverseY 0 only the Y bit is
  // written, and with both reverses off both bits are.
  const uint32_t orientation = (reverse_x == 0 ? SAL_AR2020CS_ORIENTATION_X : 0u) |
                               (reverse_y == 0 ? SAL_AR2020CS_ORIENTATION_Y : 0u);
  r = SAL_AR2020CS_WriteRegister8(ctx, SAL_AR2020CS_REG_ORIENTATION, orientation, fn);
  if (r != GC_ERR_SUCCESS) return r;
  (x_axis ? d.ReverseX : d.ReverseY).value = value;
  // The colour-filter order follows the new orientation.
  uint32_t format = 0;
  // The lookup is given only the context, so the new reverse has to be in the definition before it
  // runs.
  r = Expect(SAL_Common_GetNewPixelFormat(ctx, &format), fn);
  if (r != GC_ERR_SUCCESS) return r;
  // Called through the table so that a replaced pixel-format handler is honoured. This sensor's
  // own handler also compares the bit depth, reruns the clocking and updates the payload, so a
  // reverse can fail on any of these steps after the orientation has been written.
  r = CallSlot(ctx->handlers.SetPixelFormat, ctx, format, fn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR2020CS_UpdatePayloadSize(ctx), fn);
}

// ---- binning and decimation: selectors, patterns and factors ----

using DefinitionValue = uint32_t (*)(const SAL_CameraDefinition&);

// Small functions instead of direct member reads, so that the binning and decimation records can
// each carry the selector they depend on and share one SetPattern and one GetSelected.
[[nodiscard]] uint32_t BinningSelectorOf(const SAL_CameraDefinition& d) { return d.BinningSelector.value; }
[[nodiscard]] uint32_t DecimationSelectorOf(const SAL_CameraDefinition& d) { return d.DecimationSelector.value; }

// A pattern setter: validates only, while the selector is the sensor's.
struct PatternSetter {
  const char* name;  // as logged
  DefinitionValue selector;
  // The answer of this check is the answer of the whole setter once the selector test has passed.
  SAL_IsSettableU32Fn SAL_Handlers::*check;
  const char* selector_error;
};

[[nodiscard]] int32_t SetPattern(SAL_Context* ctx, const PatternSetter& p, uint32_t value) {
  if (ctx == nullptr) return CtxZero(p.name);
  KV_LOG(KV_DL_TRACE, "%s: %d\n", p.name, static_cast<int>(value));
  // Selector 0 is the only one accepted. The test comes before the settable check, so with another
  // selector the pattern value itself is never looked at.
  if (p.selector(ctx->definition) != 0) {
    KV_LOG(KV_DL_FATAL, "%s\n", p.selector_error);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The code is returned as it is, without the message that Expect adds. Nothing is stored, so a
  // successful answer means that the value would be accepted and not that the definition has
  // changed.
  return SAL_Kit_CallSlot(ctx->handlers.*p.check, ctx, value);
}

// The logged names start with SAL_Set and lack the sensor's name, so messages of these four
// setters have to be searched for under that text.
const PatternSetter kBinningHorizontalPattern = {
    "SAL_SetBinningHorizontalPattern", BinningSelectorOf,
    &SAL_Handlers::IsBinningHorizontalPattern_Settable,
    "SAL_SetBinningHorizontalPattern Error: Invalid binning selector"};
const PatternSetter kBinningVerticalPattern = {
    "SAL_SetBinningVerticalPattern", BinningSelectorOf,
    &SAL_Handlers::IsBinningVerticalPattern_Settable,
    "SAL_SetBinningVerticalPattern Error: Invalid binning selector"};
const PatternSetter kDecimationHorizontalPattern = {
    "SAL_SetDecimationHorizontalPattern", DecimationSelectorOf,
    &SAL_Handlers::IsDecimationHorizontalPattern_Settable,
    "SAL_SetDecimationHorizontalPattern Error: Invalid decimation selector"};
const PatternSetter kDecimationVerticalPattern = {
    "SAL_SetDecimationVerticalPattern", DecimationSelectorOf,
    &SAL_Handlers::IsDecimationVerticalPattern_Settable,
    "SAL_SetDecimationVerticalPattern Error: Invalid decimation selector"};

// A pattern or factor getter: the definition's value while the selector is
// the sensor's.
struct SelectedGetter {
  const char* name;
  DefinitionValue selector;
  DefinitionValue value;
  const char* selector_error;  // follows the name
};

[[nodiscard]] int32_t GetSelected(SAL_Context* ctx, const SelectedGetter& g, uint32_t* value) {
  // Tests the context and the output pointer together, before the selector is read through the one
  // and the value written through the other.
  const int32_t r =
      SAL_Kit_GuardGetter(SAL_AR2020CS_FILE, ctx, value, {g.name, kLine, kLine, "value"});
  if (r != GC_ERR_SUCCESS) return r;
  // With another selector the output is left untouched, so callers have to test the code before
  // they use the value.
  if (g.selector(ctx->definition) != 0) {
    KV_LOG(KV_DL_FATAL, "%s%s", g.name, g.selector_error);
    return GC_ERR_INVALID_PARAMETER;
  }
  *value = g.value(ctx->definition);
  return GC_ERR_SUCCESS;
}

// GetSelected prints the getter's name and this text back to back, hence the leading space and the
// line end inside the string. The result reads "SAL_AR2020CS_GetBinningVertical Error: Invalid
// binning selector". The pattern setters differ: their texts hold the whole message and the line
// end is in the format string.
constexpr char kBinningSelectorError[] = " Error: Invalid binning selector\n";
constexpr char kDecimationSelectorError[] = " Error: Invalid decimation selector\n";


}  // namespace

// ---------------------------------------------------------------------------
// Register access.

int32_t SAL_AR2020CS_Expect(int32_t code, const char* function) { return Expect(code, function); }

// Gives the local helper external linkage, so that code outside this source can use the same guard
// with the same file name in its messages.
int32_t SAL_AR2020CS_GuardDevice(SAL_Context* ctx, const char* function) {
  return GuardDevice(ctx, function);
}

int32_t SAL_AR2020CS_CtxZero(const char* function) { return CtxZero(function); }

int32_t SAL_AR2020CS_WriteRegister(SAL_Context* ctx, uint32_t address, uint32_t value,
                                   const char* function) {
  // Writes the register in full, from bit 0 with the whole-register mask, so no earlier bits
  // survive. The function argument is the handler on whose behalf the write is made, and a failure
  // is reported under that name and not under this helper's.
  return Expect(
      SAL_AR2020CS_SetSensorRegisterBits(ctx, address, 0, SAL_AR2020CS_WHOLE_REGISTER, value),
      function);
}

int32_t SAL_AR2020CS_ReadRegister(SAL_Context* ctx, uint32_t address, uint32_t* value,
                                  const char* function) {
  return Expect(
      SAL_AR2020CS_GetSensorRegisterBits(ctx, address, 0, SAL_AR2020CS_WHOLE_REGISTER, value),
      function);
}

int32_t SAL_AR2020CS_WriteRegister8(SAL_Context* ctx, uint32_t address, uint32_t value,
                                    const char* function) {
  // The byte form, for registers such as the mode select and the orientation. The width has to fit
  // the register, so these must not be written with the whole-register helper.
  return Expect(SAL_AR2020CS_SetSensorRegisterBits(ctx, address, 0, SAL_AR2020CS_BYTE, value),
                function);
}

int32_t SAL_AR2020CS_ReadRegister8(SAL_Context* ctx, uint32_t address, uint32_t* value,
                                   const char* function) {
  return Expect(SAL_AR2020CS_GetSensorRegisterBits(ctx, address, 0, SAL_AR2020CS_BYTE, value),
                function);
}

int32_t SAL_AR2020CS_WriteController(SAL_Context* ctx, uint32_t address, const void* data,
                                     uint32_t length, const char* function) {
  // The controller is reached through the layer's block transfer and not through SetReg, so two
  // tests are needed: the usual guard, then the WriteData slot. A missing slot answers
  // GC_ERR_NOT_IMPLEMENTED directly, without a message.
  const int32_t r = GuardDevice(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.WriteData == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return Expect(dal->handlers.WriteData(dal, SAL_AR2020CS_UNIT_CONTROLLER, address, data, length),
                function);
}

int32_t SAL_AR2020CS_ReadController(SAL_Context* ctx, uint32_t address, void* data,
                                    uint32_t length, const char* function) {
  const int32_t r = GuardDevice(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // ReadData is tested on its own because the guard covers only SetReg and GetReg. When the slot
  // is missing, the caller's buffer is not written.
  if (dal->handlers.ReadData == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return Expect(dal->handlers.ReadData(dal, SAL_AR2020CS_UNIT_CONTROLLER, address, data, length),
                function);
}

int32_t SAL_AR2020CS_SetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetSensorRegisterF";
  const int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_AR2020CS_WriteRegister(ctx, address, value, kFn);
}

int32_t SAL_AR2020CS_GetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static constexpr char kFn[] = "SAL_AR2020CS_GetSensorRegisterF";
  // The getter form of the guard also takes the output pointer and its name, so a null output is
  // refused before any register is read.
  const int32_t r = SAL_Kit_Guard(SAL_AR2020CS_FILE, ctx,
                                  {.function = kFn,
                                   .line_ctx = kLine,
                                   .output_name = "value",
                                   .output = value,
                                   .line_output = kLine,
                                   .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_AR2020CS_ReadRegister(ctx, address, value, kFn);
}

// ---------------------------------------------------------------------------
// Subsampling.

const AR2020CS_SubsamplingRow AR2020CS_SubsamplingTable[AR2020CS_SUBSAMPLING_ROWS] = {
    {},
    {8, 8, 5112, 192, 3840, 2, 7, 24, 2},
    {8, 8, 5088, 384, 3840, 4, 5, 24, 2},
    {},
    {8, 8, 5088, 768, 3840, 8, 1, 24, 2},
};

const AR2020CS_SubsamplingRow& AR2020CS_SubsamplingRowFor(uint32_t factor) {
  // The factor itself is the index, which is why the table has empty rows at 0 and 3, the factors
  // without a mode. Factors past the end also lead to row 0, so the reference is valid for any
  // input, but callers have to expect an empty row.
  return AR2020CS_SubsamplingTable[factor < AR2020CS_SUBSAMPLING_ROWS ? factor : 0];
}

int32_t AR2020CS_GetSubsamplingHorizontal(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("AR2020CS_GetSubsamplingHorizontal");
  // While the sensor initialisation is disabled the stored factors are ignored and the window
  // arithmetic works one to one.
  if (ctx->sensor_init_disabled != 0) return 1;
  const SAL_CameraDefinition& d = ctx->definition;
  // The two factors multiply, for example binning 2 with decimation 1 gives 2.
  // SetSubsamplingRanges limits one of them to 1 while the other is in use, which keeps the
  // product within the table.
  return static_cast<int32_t>(d.BinningHorizontal.value * d.DecimationHorizontal.value);
}

int32_t AR2020CS_GetSubsamplingVertical(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("AR2020CS_GetSubsamplingVertical");
  if (ctx->sensor_init_disabled != 0) return 1;
  const SAL_CameraDefinition& d = ctx->definition;
  // The vertical product picks the table row for the end of the window, so a value without a row
  // changes the last row address as well as the scale.
  return static_cast<int32_t>(d.BinningVertical.value * d.DecimationVertical.value);
}

int32_t SAL_AR2020CS_SetSubsamplingRanges(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_SetSubsamplingRanges");
  SAL_CameraDefinition& d = ctx->definition;
  // Binning and decimation on one axis exclude each other.
  const auto other_off = [](const SAL_FeatureRangeU32& f) { return f.value == 1 ? 4u : 1u; };
  // Each maximum follows from the other feature's current value and not from its maximum, so the
  // order of the four lines does not matter. With DecimationHorizontal at 2, BinningHorizontal.max
  // becomes 1, while DecimationHorizontal.max stays 4 as long as binning is 1. It has to run again
  // after each factor change.
  d.BinningHorizontal.max = other_off(d.DecimationHorizontal);
  d.DecimationHorizontal.max = other_off(d.BinningHorizontal);
  d.BinningVertical.max = other_off(d.DecimationVertical);
  d.DecimationVertical.max = other_off(d.BinningVertical);
  return GC_ERR_SUCCESS;
}

AR2020CS_LineRecord* SAL_AR2020CS_LineRecordAt(SAL_Context* ctx, uint32_t index) {
  // A null context gives a null record and no message, so callers have to test the pointer. The
  // record type and the number of records are passed to the shared lookup as template arguments.
  if (ctx == nullptr) return nullptr;
  return SAL_IMX_MIPI_LineEntryAt<AR2020CS_LineRecord, AR2020CS_LINE_RECORDS>(ctx, index);
}

// ---------------------------------------------------------------------------
// The handler table.

// Each fill stores its list's handlers into their slots.
#define SAL_AR2020CS_STORE(member, handler) h.member = handler;
// The store macro assigns through a local named h, so that name in the function body must not
// change on its own. A fill overwrites its slots without looking at what they held, and a null
// context is ignored because there is no code to return.
#define SAL_AR2020CS_DEFINE_FILL(function, SLOTS) \
  void function(SAL_Context* ctx) {               \
    if (ctx == nullptr) return;                   \
    SAL_Handlers& h = ctx->handlers;              \
    SLOTS(SAL_AR2020CS_STORE)                     \
  }

// The order of the fills matters. The last one points the AcquisitionAbort slot at
// AcquisitionStop, and running the main fill after it would put back the handler that only clears
// the running flag.
SAL_AR2020CS_DEFINE_FILL(SAL_AR2020CS_Own_Fill_Handlers, SAL_AR2020CS_OWN_SLOTS)
SAL_AR2020CS_DEFINE_FILL(SAL_AR2020CS_DualADC_Fill_Handlers, SAL_AR2020CS_DUAL_ADC_SLOTS)
SAL_AR2020CS_DEFINE_FILL(SAL_AR2020CS_Last_Fill_Handlers, SAL_AR2020CS_LAST_SLOTS)

#undef SAL_AR2020CS_DEFINE_FILL
#undef SAL_AR2020CS_STORE

// ---------------------------------------------------------------------------
// Commands and acquisition.

int32_t SAL_AR2020CS_DeviceInitToDefaults(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_DeviceInitToDefaults");
  // The table is refilled first, and the Initialize slot is read only afterwards. Any handler
  // replaced since the last fill is therefore reset before the camera is initialised.
  if (ctx->handlers.FillSalHandlers != nullptr) ctx->handlers.FillSalHandlers(ctx);
  return ctx->handlers.Initialize != nullptr ? ctx->handlers.Initialize(ctx)
                                             : GC_ERR_NOT_IMPLEMENTED;
}

int32_t SAL_AR2020CS_DisableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_DisableSensor");
  KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_DisableSensor\n");
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_AcquisitionStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_AcquisitionStart";
  int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_AcquisitionStart\n");
  uint32_t streaming = 0;
  // The current state is read first so that a sensor which already streams is not written again.
  // If the read fails, the start ends here and the USB side is not touched.
  r = SAL_AR2020CS_ReadRegister8(ctx, SAL_AR2020CS_REG_MODE_SELECT, &streaming, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (streaming != SAL_AR2020CS_STREAMING_ON) {
    r = SAL_AR2020CS_WriteRegister8(ctx, SAL_AR2020CS_REG_MODE_SELECT, SAL_AR2020CS_STREAMING_ON,
                                    kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The sensor has to stream before the USB side starts. A failure on the sensor returns above, so
  // the transfer is not started for a sensor that could not be switched on.
  return Expect(SAL_USB_AcquisitionStart(ctx), kFn);
}

int32_t SAL_AR2020CS_AcquisitionStop(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_AcquisitionStop";
  int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_AcquisitionStop\n");
  // A streaming byte that cannot be read is written 0 all the same: the
  // sensor stops, and the read's failure is answered.
  uint32_t streaming = 0;
  const int32_t read = SAL_AR2020CS_ReadRegister8(ctx, SAL_AR2020CS_REG_MODE_SELECT, &streaming,
                                                  kFn);
  // Any non-zero byte counts as streaming here, not only the value that AcquisitionStart writes,
  // so an unexpected state is also brought to 0.
  if (read != GC_ERR_SUCCESS || streaming != 0) {
    r = SAL_AR2020CS_WriteRegister8(ctx, SAL_AR2020CS_REG_MODE_SELECT, 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Reached only when the sensor was already stopped or the stop was written. A failed write
  // returns earlier and leaves the running flag set, so handlers that refuse to work during
  // acquisition go on refusing.
  ctx->acquisition_running = 0;
  // This can be a failure although the sensor has been stopped and the flag cleared, so an error
  // code does not mean that acquisition is still running.
  return read;
}

int32_t SAL_AR2020CS_AcquisitionAbort(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_AcquisitionAbort");
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_AcquisitionAbort\n");
  // Only the software flag is cleared and no register is reached, hence the null test in place of
  // the device guard. After the last fill the AcquisitionAbort slot holds AcquisitionStop, so this
  // version then runs only when called by name.
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetAcquisitionMode(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_SetAcquisitionMode");
  // Mode 2 is the only one accepted, and a refused mode leaves the stored one unchanged.
  if (mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetAcquisitionMode ERROR: mode not implemented\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetAcquisitionTimingMode";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_SetAcquisitionTimingMode Value:%d \n", static_cast<int>(mode));
  if (mode != 0 && mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetAcquisitionTimingMode ERROR: invalid timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Stored before the frame-rate handler runs, because that handler is given only the context and
  // the rate. The rate already in the definition is applied again under the new mode, and a
  // failure there is answered with the new mode still stored.
  ctx->definition.AcquisitionTimingMode.value = mode;
  return CallSlot(ctx->handlers.SetAcquisitionFrameRate, ctx,
                  ctx->definition.AcquisitionFrameRate.value, kFn);
}

int32_t SAL_AR2020CS_SetAcquisitionFrameRate(SAL_Context* ctx, float value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetAcquisitionFrameRate";
  if (ctx == nullptr) return CtxZero(kFn);
  // The rate is only kept, but a new one lies within the range the camera
  // reports.
  const int32_t r = sal_common::RefuseNewFrameRateOutsideRange(ctx, value, kFn);
  // A refused rate returns before the store, so the previous rate stays in force for the next
  // change of timing mode.
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameRate.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_SetAcquisitionFrameCount");
  ctx->definition.AcquisitionFrameCount.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* value) {
  // The kit tests both pointers and then stores what the lambda returns. The explicit return type
  // widens the running flag to the 32 bits of the output.
  return SAL_Kit_Answer(SAL_AR2020CS_FILE, ctx, value,
                        {"SAL_AR2020CS_GetAcquisitionStatus", kLine, kLine},
                        [](const SAL_Context& c) -> uint32_t { return c.acquisition_running; });
}

int32_t SAL_AR2020CS_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_SetAcquisitionStatusSelector");
  if (value != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetAcquisitionStatusSelector Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionStatusSelector.value = value;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Exposure mode.

int32_t SAL_AR2020CS_SetExposureMode(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetExposureMode";
  if (ctx == nullptr) return CtxZero(kFn);
  // With this sensor's own check in the slot each value is refused, so the steps below are reached
  // only when another check has been installed. The refusal is passed on without a message.
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsExposureMode_Settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode may not change under a running acquisition. The test comes before the store, so a
  // denied call keeps the old mode.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV4000_SetExposureMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  KV_LOG(KV_DL_TRACE, "SAL_DefH_CAL_Simulator SetExposureMode Value:%d \n",
         static_cast<int>(value));
  ctx->definition.ExposureMode.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_IsExposureMode_Settable(SAL_Context* ctx, uint32_t) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_IsExposureMode_Settable");
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_AR2020CS_GetExposureMode_Capab(SAL_Context* ctx, uint32_t* capability) {
  // Answers a constant 0 for every camera, in line with the check above that refuses each exposure
  // mode.
  return SAL_Kit_Answer(SAL_AR2020CS_FILE, ctx, capability,
                        {"SAL_AR2020CS_GetExposureMode_Capab", kLine, kLine, "capability"},
                        [](const SAL_Context&) { return 0u; });
}

int32_t SAL_AR2020CS_GetExposureMode(SAL_Context* ctx, uint32_t* value) {
  const int32_t r = SAL_Kit_Answer(
      SAL_AR2020CS_FILE, ctx, value, {"SAL_AR2020CS_GetExposureMode", kLine, kLine},
      [](const SAL_Context& c) -> uint32_t { return c.definition.ExposureMode.value; });
  // The output is read back only after success, since on failure the pointer may be the null one
  // that was refused.
  if (r == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_GetExposureMode Value:%d \n", static_cast<int>(*value));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Image window, reverse, pixel format.

int32_t SAL_AR2020CS_SetWidthAndHeight(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetWidthAndHeight";
  int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t format = 0;
  // The format is needed for its storage bits, which size the header below. It is fetched before
  // the first register write, so a failing handler leaves the window registers alone.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetPixelFormat, ctx, &format), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const pixel_format_info_t info = FormatInfo(format);
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t w = d.Width.value;
  const uint32_t ht = d.Height.value;
  // The values come from the definition, so a caller has to have the size there before it calls.
  // Only the ends are written, and SetSize adds the start registers itself. The loop stops at the
  // first failure, with the earlier entries already in the sensor.
  const uint32_t writes[][2] = {
      {SAL_AR2020CS_REG_X_ADDR_END, Columns(d, w, d.OffsetX.value, HorizontalFactor(ctx)).end},
      {SAL_AR2020CS_REG_Y_ADDR_END, Rows(d, ht, d.OffsetY.value, VerticalFactor(ctx)).end},
      {SAL_AR2020CS_REG_X_OUTPUT_SIZE, w},
      {SAL_AR2020CS_REG_Y_OUTPUT_SIZE, ht},
  };
  for (const auto& [address, value] : writes) {
    r = SAL_AR2020CS_WriteRegister(ctx, address, value, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The header size lives in the device record, so that the payload update and MetadataSize can
  // read it later. With a width of 1920, two lines and 16 storage bits it is 1920 * 2 * 16 / 8 =
  // 7680 bytes.
  USB_CX3_Device* dev = USB_CX3_DeviceOf(ctx->DAL_context);
  if (dev == nullptr) return SAL_Kit_ArgumentZero(SAL_AR2020CS_FILE, "device_ctx", kFn, kLine);
  // Two lines of embedded data precede the image.
  dev->header_bytes = w * SAL_AR2020CS_METADATA_LINES * info.storage_bits / 8;
  return GC_ERR_SUCCESS;
}

uint32_t SAL_AR2020CS_MetadataSize(SAL_Context* ctx) {
  // Answers the size left by the last SetWidthAndHeight and computes nothing itself. A result of 0
  // can also mean a null context or a missing device record.
  const USB_CX3_Device* dev = ctx != nullptr ? USB_CX3_DeviceOf(ctx->DAL_context) : nullptr;
  return dev != nullptr ? dev->header_bytes : 0;
}

int32_t SAL_AR2020CS_SetWidth(SAL_Context* ctx, uint32_t value) {
  return SetSize(ctx, kHorizontal, value);
}

int32_t SAL_AR2020CS_SetHeight(SAL_Context* ctx, uint32_t value) {
  return SetSize(ctx, kVertical, value);
}

int32_t SAL_AR2020CS_SetOffsetX(SAL_Context* ctx, uint32_t value) {
  return SetOffset(ctx, kHorizontal, value);
}

int32_t SAL_AR2020CS_SetOffsetY(SAL_Context* ctx, uint32_t value) {
  return SetOffset(ctx, kVertical, value);
}

int32_t SAL_AR2020CS_SetReverseX(SAL_Context* ctx, uint32_t value) {
  return SetReverse(ctx, true, value);
}

int32_t SAL_AR2020CS_SetReverseY(SAL_Context* ctx, uint32_t value) {
  return SetReverse(ctx, false, value);
}

int32_t SAL_AR2020CS_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetPixelFormat";
  int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor bit depth has to be set first and the format has to match it: at a depth of 10 a
  // format with 12 data bits is refused. The test precedes the store, so the old format stays.
  if (FormatInfo(format).data_bits != ctx->definition.SensorBitDepth.value) {
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // Stored before the two steps below, because the payload update reads the format from the
  // definition. If one of them fails, its code is returned and the new format remains stored.
  ctx->definition.PixelFormat.value = format;
  r = Expect(SAL_AR2020CS_CalculateAndSetSensorClocking(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR2020CS_UpdatePayloadSize(ctx), kFn);
}

int32_t SAL_AR2020CS_GetPixelFormat(SAL_Context* ctx, uint32_t* format) {
  return SAL_Kit_Answer(
      SAL_AR2020CS_FILE, ctx, format, {"SAL_AR2020CS_GetPixelFormat", kLine, kLine, "format"},
      [](const SAL_Context& c) -> uint32_t { return c.definition.PixelFormat.value; });
}

// ---------------------------------------------------------------------------
// Binning and decimation selectors, patterns and factors.

int32_t SAL_AR2020CS_SetBinningSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetBinningSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_SetBinningSelector: %d\n", static_cast<int>(value));
  // Any selector that the check accepts is stored, yet the pattern and factor getters and the
  // pattern setters work only while it is 0. With another one they answer
  // GC_ERR_INVALID_PARAMETER.
  const int32_t r = CallSlot(ctx->handlers.IsBinningSelector_Settable, ctx, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.BinningSelector.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetDecimationSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetDecimationSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_SetDecimationSelector: %d\n", static_cast<int>(value));
  const int32_t r = CallSlot(ctx->handlers.IsDecimationSelector_Settable, ctx, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.DecimationSelector.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetBinningHorizontalPattern(SAL_Context* ctx, uint32_t value) {
  return SetPattern(ctx, kBinningHorizontalPattern, value);
}
int32_t SAL_AR2020CS_SetBinningVerticalPattern(SAL_Context* ctx, uint32_t value) {
  return SetPattern(ctx, kBinningVerticalPattern, value);
}
int32_t SAL_AR2020CS_SetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t value) {
  return SetPattern(ctx, kDecimationHorizontalPattern, value);
}
int32_t SAL_AR2020CS_SetDecimationVerticalPattern(SAL_Context* ctx, uint32_t value) {
  return SetPattern(ctx, kDecimationVerticalPattern, value);
}

// The pattern and factor getters, each with its selector.
#define SAL_AR2020CS_SELECTED_GETTER(feature, selector, error)                              \
  int32_t SAL_AR2020CS_Get##feature(SAL_Context* ctx, uint32_t* value) {                    \
    static const SelectedGetter getter = {                                                  \
        "SAL_AR2020CS_Get" #feature, selector,                                              \
        [](const SAL_CameraDefinition& d) -> uint32_t { return d.feature.value; }, error}; \
    return GetSelected(ctx, getter, value);                                                 \
  }

// The feature name is used for the function, the logged text and the definition member, so it has
// to be spelled exactly like the member. Each getter builds its record once, on the first call,
// and holds no camera state in it.
SAL_AR2020CS_SELECTED_GETTER(BinningHorizontalPattern, BinningSelectorOf, kBinningSelectorError)
SAL_AR2020CS_SELECTED_GETTER(BinningVerticalPattern, BinningSelectorOf, kBinningSelectorError)
SAL_AR2020CS_SELECTED_GETTER(DecimationHorizontalPattern, DecimationSelectorOf,
                             kDecimationSelectorError)
SAL_AR2020CS_SELECTED_GETTER(DecimationVerticalPattern, DecimationSelectorOf,
                             kDecimationSelectorError)
SAL_AR2020CS_SELECTED_GETTER(BinningHorizontal, BinningSelectorOf, kBinningSelectorError)
SAL_AR2020CS_SELECTED_GETTER(BinningVertical, BinningSelectorOf, kBinningSelectorError)
SAL_AR2020CS_SELECTED_GETTER(DecimationHorizontal, DecimationSelectorOf, kDecimationSelectorError)
SAL_AR2020CS_SELECTED_GETTER(DecimationVertical, DecimationSelectorOf, kDecimationSelectorError)
#undef SAL_AR2020CS_SELECTED_GETTER

// ---------------------------------------------------------------------------
// Test pattern and payload.

int32_t SAL_AR2020CS_SetTestPattern(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetTestPattern";
  int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_SetTestPattern\n");
  // Tested before the selector and the value, so during acquisition even an unsupported pattern is
  // answered with access denied.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetTestPattern ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // The pattern is checked against the selected generator before anything
  // changes: a refused one leaves the running pattern as it is.
  const uint32_t selector = ctx->definition.TestPatternGeneratorSelector.value;
  const auto unsupported = [value] {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(value));
    return GC_ERR_NOT_IMPLEMENTED;
  };
  // Filled only in the sensor branch, which turns the public pattern value into the sensor's own
  // mode. The controller branch just checks the value, because its pattern is switched by a flag
  // and needs no sensor register.
  uint32_t mode = 0;
  if (selector == SAL_AR2020CS_SELECTOR_SENSOR) {
    if (value == SAL_AR2020CS_PATTERN_OFF) {
      mode = SAL_AR2020CS_SENSOR_PATTERN_OFF;
    } else if (value == SAL_AR2020CS_PATTERN_SENSOR_BARS) {
      mode = SAL_AR2020CS_SENSOR_PATTERN_COLOUR_BARS;
    } else {
      return unsupported();
    }
  } else if (selector == SAL_AR2020CS_SELECTOR_CONTROLLER) {
    if (value != SAL_AR2020CS_PATTERN_CONTROLLER && value != SAL_AR2020CS_PATTERN_OFF) {
      return unsupported();
    }
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetTestPattern - ERROR: invalid selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }

  // The controller's image stops for every pattern but its own; it comes
  // back, with the previous TestPattern, when a later step fails.
  DAL_Context* dal = ctx->DAL_context;
  SAL_CameraDefinition& d = ctx->definition;
  // Both old values are kept before the first change so that the failure branch at the end can put
  // them back. The controller flag is read with load() into a plain byte.
  const uint8_t controller_before = dal->cx3_test_pattern_on.load();
  const uint32_t pattern_before = d.TestPattern.value;
  dal->cx3_test_pattern_on = 0;
  if (selector == SAL_AR2020CS_SELECTOR_SENSOR) {
    // Skipping the remaining steps on failure is left to the tests of the result code below, so
    // that the rollback at the end is always reached. The pattern is noted in the context only
    // when the sensor has taken it.
    r = SAL_AR2020CS_WriteRegister(ctx, SAL_AR2020CS_REG_TEST_PATTERN_MODE, mode, kFn);
    if (r == GC_ERR_SUCCESS) ctx->sensor_test_pattern = value;
  } else if (value == SAL_AR2020CS_PATTERN_CONTROLLER) {
    dal->cx3_test_pattern_on = 1;
  }
  // The payload update gives the buffers the black level of this pattern.
  if (r == GC_ERR_SUCCESS) {
    // The payload update reads both the stored pattern and the controller flag, so both have to be
    // in place before it is called. With the old pattern still stored, the buffers would get the
    // wrong black level.
    d.TestPattern.value = value;
    r = Expect(SAL_AR2020CS_UpdatePayloadSize(ctx), kFn);
  }
  if (r != GC_ERR_SUCCESS) {
    dal->cx3_test_pattern_on = controller_before;
    d.TestPattern.value = pattern_before;
    return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_UpdatePayloadSize(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_UpdatePayloadSize";
  int32_t r = GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  USB_CX3_Device* dev = USB_CX3_DeviceOf(dal);
  if (dev == nullptr) return SAL_Kit_ArgumentZero(SAL_AR2020CS_FILE, "device_ctx", kFn, kLine);
  SAL_CameraDefinition& d = ctx->definition;
  const pixel_format_info_t info = FormatInfo(d.PixelFormat.value);

  // The product is taken in bits before the division, so width * height * storage bits has to stay
  // below 2^32. For 1920 by 1080 at 16 bits the image has 4147200 bytes.
  uint32_t image_size = d.Width.value * d.Height.value * info.storage_bits / 8;
  // Only the image doubles in this mode. The header size is added once, further down.
  if (d.DualADCMode.value == SAL_AR2020CS_DUAL_ADC_DOUBLE_IMAGE) image_size *= 2;
  // The device layer gets the image size without the header, while the PayloadSize feature below
  // counts both. The two numbers differ by the header size and must not be exchanged.
  dal->payload_size = image_size;
  const uint32_t metadata_size = dev->header_bytes;
  // The controller needs the two sizes only while it generates the image itself. This is why
  // SetTestPattern switches the flag before it calls this function.
  if (dal->cx3_test_pattern_on != 0) {
    r = SAL_AR2020CS_WriteController(ctx, SAL_AR2020CS_CTRL_METADATA_BYTES, &metadata_size,
                                     sizeof(metadata_size), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_AR2020CS_WriteController(ctx, SAL_AR2020CS_CTRL_IMAGE_BYTES, &image_size,
                                     sizeof(image_size), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t payload = image_size + metadata_size;
  // Value, minimum and maximum are equal and the increment is 0, so the feature offers no choice.
  // With a 4147200-byte image and a 7680-byte header all three are 4154880.
  d.PayloadSize.value = payload;
  d.PayloadSize.min = payload;
  d.PayloadSize.max = payload;
  d.PayloadSize.inc = 0;

  uint32_t pedestal = 0;
  r = SAL_AR2020CS_ReadRegister(ctx, SAL_AR2020CS_REG_DATA_PEDESTAL, &pedestal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The pedestal is in 10-bit counts; a test pattern has none.
  uint32_t black_level = d.TestPattern.value == 0 ? pedestal : 0;
  // This step comes before the scaling to the format's depth, and both divisions drop the
  // remainder. A pedestal of 170 becomes 42 here and 168 after scaling to 12 bits, not 170.
  if (d.DualADCMode.value == SAL_AR2020CS_DUAL_ADC_PEDESTAL_QUARTER) black_level /= 4;
  // Scales from 10 bits to the depth of the pixel format: a pedestal of 168 becomes 42 for 8 bits
  // and 672 for 12 bits, and any other depth keeps 168.
  if (info.data_bits == 8) {
    black_level /= 4;
  } else if (info.data_bits == 12) {
    black_level *= 4;
  }
  return Expect(USB_CX3_UpdateAcqBufferMetadata(dal, d.Width.value, d.Height.value,
                                                d.PixelFormat.value, info.data_bits, black_level),
                kFn);
}

int32_t SAL_AR2020CS_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t) {
  // The offset is accepted without being stored. The black level handed to the buffers comes from
  // the pedestal register, as worked out in UpdatePayloadSize.
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_SetHeaderBlackLevelOffset");
  return GC_ERR_SUCCESS;
}
