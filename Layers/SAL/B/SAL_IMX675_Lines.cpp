// IMX675 sensor file, second half: the image area on the sensor (window
// size and start, mirroring, the binning mode change, the absolute position
// of the image), the four digital lines and the trigger settings that the
// CX3 bridge carries out, the sensor's output pin TOUT that the bridge can
// use as a line source, and metadata sampling, which uses the same pin.
//
// Sensor registers go through the SetSensorRegister slot in the order
// written here; the register hold (0x3001) belongs to the exposure, which
// calls the TOUT step inside it.
//
// The line table (five 8-byte entries in spec_contexts.spec_context4) keeps
// the mode and source of lines 0 to 3 and, in the entry indexed by
// TriggerSource, the trigger settings last used with that source. An index
// past the table answers -1009 instead of reaching beyond it.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX675_FILE;
constexpr int kLine = 0;  // the forms of these handlers quote no line

// Line sources the bridge drives without the sensor's pin.
constexpr uint32_t kBridgeSources[] = {0, 1, 10};
constexpr uint32_t kLineModeMax = 1;
constexpr uint32_t kMetadataPointMax = 4;
// Request 140 tells the bridge which line source samples the metadata.
constexpr uint32_t kMetadataPinSource = SAL_IMX675_SOURCE_ALL_ROWS;

// TOUT register values.
constexpr uint32_t kToutOnA = 0xBA;
constexpr uint32_t kToutOnB = 1;
constexpr uint32_t kToutOffA = 0xAA;
constexpr uint32_t kToutOffB = 0;

// Window and start registers: the bits their high register keeps.
constexpr uint32_t kHorizontalHigh = 0x1F;  // bits 8-12
// Together with the eight low bits this leaves 12 bits, so a vertical start or size above 4095
// would lose its top bits without an error; the 13-bit horizontal pair holds up to 8191.
constexpr uint32_t kVerticalHigh = 0x0F;    // bits 8-11
constexpr uint32_t kToutHigh = 0xFF;        // bits 8-15

// Where the mirrored image starts in the window registers, and where the
// image's first pixel lies in the sensor array.
constexpr uint32_t kMirroredStartX = 8;
constexpr uint32_t kMirroredStartY = 4;
constexpr uint32_t kAbsoluteOriginX = 8;
constexpr uint32_t kAbsoluteOriginY = 24;

// The TOUT window: line offset c of the first exposing row after the
// shutter line, and the readout span d in units of Height.
struct ToutTiming {
  uint32_t binning_horizontal;
  uint32_t dual_adc_mode;
  uint32_t offset;
  uint32_t span_heights;
};
// One row for each supported pair of horizontal binning (1, 2) and dual-ADC mode (0, 2);
// SAL_IMX675_ConfigureSensorOutputPinTOUT refuses a pair that is not listed. The span doubles with
// binning 2 and doubles again in dual-ADC mode: a Height of 1000 counts as 1000, 2000, 2000 and
// 4000 lines in the four rows.
constexpr ToutTiming kToutTimings[] = {
    {1, 0, 41, 1},
    {1, SAL_IMX675_DUAL_ADC_MODE, 80, 2},
    {2, 0, 54, 2},
    {2, SAL_IMX675_DUAL_ADC_MODE, 112, 4},
};

// Hands the code back unchanged, so a step can be wrapped and returned in one expression. A
// failure deep in a call chain passes through here once per handler on its way out, each time with
// that handler's name.
[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

// Going through the handler table instead of calling this file's function directly means that a
// slot replaced after the install still takes effect. Value is deduced from the argument, which is
// why literals are written 0u and getters can be passed &limit.
template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function);
}

[[nodiscard]] int32_t CtxZero(const char* function) { return SAL_Kit_CtxZero(kFile, function, kLine); }

// The guard of a handler that reaches the bridge: the context, then SetReg
// and GetReg of the device-access context.
[[nodiscard]] int32_t GuardBridge(SAL_Context* ctx, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = true});
}

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function);
}

// value's bits 0-7 into address, the bits of high_mask above them into
// address + 1.
[[nodiscard]] int32_t WritePair(SAL_Context* ctx, uint32_t address, uint32_t value, uint32_t high_mask,
                  const char* function) {
  // For example 800 is 0x320: 0x20 goes into address and 0x03 into address + 1. The low byte is
  // written first, and a failure there leaves the high register untouched; a failure of the second
  // write leaves the new low byte beside the old high bits.
  const int32_t r = WriteSensor(ctx, address, value & 0xFFu, function);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, address + 1, (value >> 8) & high_mask, function);
}

[[nodiscard]] bool SamplesMetadata(const SAL_Context* ctx) {
  return SAL_MIPI_CX3_IsMetadataSamplingModeValid(ctx->definition.MetadataSamplingMode.value);
}

[[nodiscard]] bool IsPinSource(uint32_t source) {
  return source == SAL_IMX675_SOURCE_FIRST_ROW || source == SAL_IMX675_SOURCE_ALL_ROWS;
}

// ---- the line table ----

// The table, or the "gt is zero" form when Initialize has not made it.
SAL_IMX675_LineEntry* TableOf(SAL_Context* ctx, const char* function, int32_t* code) {
  // *code is written in both cases, so a caller that receives null can return *code as it stands.
  SAL_IMX675_LineEntry* table = SAL_IMX675_LineTable(ctx);
  *code = table != nullptr ? GC_ERR_SUCCESS : SAL_Kit_ArgumentZero(kFile, "gt", function, kLine);
  return table;
}

// The entry of the selected digital line (LineSelector 0 to 3).
SAL_IMX675_LineEntry* SelectedLine(SAL_Context* ctx, const char* function, int32_t* code) {
  SAL_IMX675_LineEntry* table = TableOf(ctx, function, code);
  if (table == nullptr) return nullptr;
  const uint32_t line = ctx->definition.LineSelector.value;
  // The limit is 4 although the table has five entries: the fifth exists only for TriggerSource 4
  // and is no digital line.
  if (line >= SAL_IMX675_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid Line Selector (%d)\n", function,
           static_cast<int>(line));
    *code = GC_ERR_INVALID_PARAMETER;
    return nullptr;
  }
  return &table[line];
}

// The entry that remembers the trigger settings of the current
// TriggerSource (0 to 4).
SAL_IMX675_LineEntry* TriggerEntry(SAL_Context* ctx, const char* function, int32_t* code) {
  SAL_IMX675_LineEntry* table = TableOf(ctx, function, code);
  if (table == nullptr) return nullptr;
  const uint32_t source = ctx->definition.TriggerSource.value;
  if (source >= SAL_IMX675_LINE_ENTRIES) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid Trigger Source (%d)\n", function,
           static_cast<int>(source));
    *code = GC_ERR_INVALID_PARAMETER;
    return nullptr;
  }
  return &table[source];
}

// Lines through the slots: selector, mode, source.
[[nodiscard]] int32_t ResetLine(SAL_Context* ctx, uint32_t line, uint32_t mode, const char* function) {
  // The selector must come first, because the mode and source handlers work on the line that
  // LineSelector names. Source 0 takes neither the metadata branch nor the exposure branch of
  // SAL_IMX675_SetLineSource, so a reset started from the metadata code does not lead back into
  // it. The first failure skips the remaining steps.
  const SAL_Handlers& h = ctx->handlers;
  int32_t r = CallSlot(h.SetLineSelector, ctx, line, function);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineMode, ctx, mode, function);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, 0u, function);
  return r;
}

// TOUT off unless a line still uses a TOUT source; with keep_for_metadata
// metadata sampling 1 to 3 keeps it on as well.
[[nodiscard]] int32_t DisablePinUnlessUsed(SAL_Context* ctx, bool keep_for_metadata, const char* function) {
  // The answer comes from the line table, so callers must have stored a changed line source before
  // they get here. If the last line on source 17 has just moved to source 0, nothing is found and
  // the pin goes off, unless metadata sampling is asked about and active.
  uint8_t found = 0;
  uint32_t source = 0;
  int32_t r = Expect(SAL_IMX675_FindFirstLineWithSensorOutputPinSource(ctx, &found, &source),
                     function);
  if (r != GC_ERR_SUCCESS) return r;
  if (found != 0 || (keep_for_metadata && SamplesMetadata(ctx))) return GC_ERR_SUCCESS;
  return Expect(SAL_IMX675_DisableSensorOutputPinTOUT(ctx), function);
}

}  // namespace

// ---- image area ----

namespace {

// One direction of the image area: its features, slots and registers.
using Feature = SAL_FeatureRangeU32 SAL_CameraDefinition::*;
// The pointers to members let SetSize, SetOffset and SetReverse be written once and applied to
// ctx->handlers and ctx->definition for either direction. kX and kY fill the fields by position,
// and many neighbours have the same type, so two swapped entries would still compile. Keep the
// order of both initialisers in step with this struct.
struct Axis {
  bool horizontal;
  const char* set_size;    // handler names
  const char* set_offset;
  const char* set_reverse;
  const char* acquiring_message;
  SAL_IsSettableU32Fn SAL_Handlers::*is_size_settable;
  SAL_IsSettableU32Fn SAL_Handlers::*is_offset_settable;
  SAL_IsSettableU32Fn SAL_Handlers::*is_reverse_settable;
  SAL_SetU32Fn SAL_Handlers::*set_offset_slot;
  Feature size;
  Feature size_max;
  Feature offset;
  Feature reverse;
  Feature binning;
  uint32_t start_register;
  uint32_t reverse_register;
  uint32_t high_mask;       // the start register's high bits
  uint32_t mirrored_start;  // added to the start of the mirrored image
};

constexpr Axis kX = {true,
                     "SAL_IMX675_SetWidth",
                     "SAL_IMX675_SetOffsetX",
                     "SAL_IMX675_SetReverseX",
                     "SAL_IMX675_SetReverseX ERROR: acquisition is running\n",
                     &SAL_Handlers::IsWidth_Settable,
                     &SAL_Handlers::IsOffsetX_Settable,
                     &SAL_Handlers::IsReverseX_Settable,
                     &SAL_Handlers::SetOffsetX,
                     &SAL_CameraDefinition::Width,
                     &SAL_CameraDefinition::WidthMax,
                     &SAL_CameraDefinition::OffsetX,
                     &SAL_CameraDefinition::ReverseX,
                     &SAL_CameraDefinition::BinningHorizontal,
                     SAL_IMX675_REG_H_START,
                     SAL_IMX675_REG_REVERSE_X,
                     kHorizontalHigh,
                     kMirroredStartX};
constexpr Axis kY = {false,
                     "SAL_IMX675_SetHeight",
                     "SAL_IMX675_SetOffsetY",
                     "SAL_IMX675_SetReverseY",
                     "SAL_IMX675_SetReverseY ERROR: acquisition is running\n",
                     &SAL_Handlers::IsHeight_Settable,
                     &SAL_Handlers::IsOffsetY_Settable,
                     &SAL_Handlers::IsReverseY_Settable,
                     &SAL_Handlers::SetOffsetY,
                     &SAL_CameraDefinition::Height,
                     &SAL_CameraDefinition::HeightMax,
                     &SAL_CameraDefinition::OffsetY,
                     &SAL_CameraDefinition::ReverseY,
                     &SAL_CameraDefinition::BinningVertical,
                     SAL_IMX675_REG_V_START,
                     SAL_IMX675_REG_REVERSE_Y,
                     kVerticalHigh,
                     kMirroredStartY};

// Width or Height: the nearest size the bridge accepts, the window, the
// start that depends on the size, the payload.
[[nodiscard]] int32_t SetSize(SAL_Context* ctx, uint32_t size, const Axis& a) {
  if (ctx == nullptr) return CtxZero(a.set_size);
  KV_LOG(KV_DL_TRACE, "%s %d\n", a.set_size, static_cast<int>(size));
  const SAL_Handlers& h = ctx->handlers;
  const SAL_CameraDefinition& d = ctx->definition;
  // The requested size is checked before anything is stored or written, so a refused size leaves
  // the features and the sensor window as they were.
  int32_t r = CallSlot(h.*a.is_size_settable, ctx, size, a.set_size);
  if (r == GC_ERR_SUCCESS) {
    // Only one of the two sizes is new; the other is passed with its stored value because the
    // bridge judges width and height together. The fitted result lands in the definition and can
    // differ from the request, so the steps below read d and no longer use size.
    r = Expect(SAL_IMX675_FitImageResolution(ctx, a.horizontal ? size : d.Width.value,
                                             a.horizontal ? d.Height.value : size),
               a.set_size);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_SetWidthAndHeight(ctx), a.set_size);
  // The offset itself is unchanged, but the unmirrored start is computed as maximum minus size
  // minus offset, so a new size moves it. Without this step the window would keep the start of the
  // old size.
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.*a.set_offset_slot, ctx, (d.*a.offset).value, a.set_size);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), a.set_size);
  return r;
}

[[nodiscard]] int32_t SetOffset(SAL_Context* ctx, uint32_t offset, const Axis& a) {
  if (ctx == nullptr) return CtxZero(a.set_offset);
  // The new offset is stored before the start registers are written, and a failed write does not
  // put the old one back. Both later steps, the ranges and the absolute offsets, run after the
  // feature holds the new value.
  KV_LOG(KV_DL_TRACE, "%s %d\n", a.set_offset, static_cast<int>(offset));
  int32_t r = CallSlot(ctx->handlers.*a.is_offset_settable, ctx, offset, a.set_offset);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  (d.*a.offset).value = offset;
  // Features count binned pixels, the registers count sensor pixels, hence the factor. With
  // binning 2, a maximum of 1300, a size of 800 and an offset of 100, the unmirrored start is
  // (1300 - 800 - 100) x 2 = 800; mirrored in X it is 100 x 2 + 8 = 208. The subtraction is
  // unsigned, so it needs size + offset to be no more than the maximum, which is why the settable
  // check has to run first.
  const uint32_t binning = (d.*a.binning).value;
  // The sensor reads the unmirrored image from the far end of the array.
  const uint32_t start =
      (d.*a.reverse).value != 0
          ? offset * binning + a.mirrored_start
          : ((d.*a.size_max).value - (d.*a.size).value - offset) * binning;
  r = WritePair(ctx, a.start_register, start, a.high_mask, a.set_offset);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), a.set_offset);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_UpdateAbsoluteOffsets(ctx), a.set_offset);
  return r;
}

[[nodiscard]] int32_t SetReverse(SAL_Context* ctx, uint32_t reverse, const Axis& a) {
  // Refused while acquisition is running, with the axis's own message; this guard also covers the
  // context, so ctx is used only after it.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, a.set_reverse, kLine, a.acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  r = CallSlot(h.*a.is_reverse_settable, ctx, reverse, a.set_reverse);
  if (r == GC_ERR_SUCCESS) {
    // The register has the opposite sense of the feature: reverse 0 writes 1 (unmirrored), any
    // other value writes 0 (mirrored).
    r = WriteSensor(ctx, a.reverse_register, reverse == 0 ? 1u : 0u, a.set_reverse);
  }
  if (r != GC_ERR_SUCCESS) return r;
  (d.*a.reverse).value = reverse;
  // Both steps from here read the stored reverse value, so it has to be stored before them. The
  // offset handler picks its formula by it: with the numbers 1300, 800, 100 and binning 2,
  // switching X to mirrored moves the start from 800 to 208.
  r = Expect(SAL_IMX675_UpdateAbsoluteOffsets(ctx), a.set_reverse);
  // The window start follows the new direction.
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(h.*a.set_offset_slot, ctx, (d.*a.offset).value, a.set_reverse);
  }
  return r;
}

}  // namespace

int32_t SAL_IMX675_FitImageResolution(SAL_Context* ctx, uint32_t width, uint32_t height) {
  static constexpr char kFn[] = "SAL_IMX675_FitImageResolution";
  if (ctx == nullptr) return CtxZero(kFn);
  // The DAL context is tested before the device look-up, so a missing DAL context and a missing
  // CX3 record end in the same "device_ctx" failure.
  USB_CX3_Device* dev = ctx->DAL_context != nullptr ? USB_CX3_DeviceOf(ctx->DAL_context) : nullptr;
  if (dev == nullptr) return SAL_Kit_ArgumentZero(kFile, "device_ctx", kFn, kLine);
  // The embedded lines count towards the frame the bridge has to carry: 21 extra lines at vertical
  // binning 1 and 11 at binning 2. They follow BinningVertical, so the binning must be stored
  // before a fit.
  return SAL_MIPI_CX3_FindImageResolution(ctx, width, height, SAL_IMX675_EmbeddedLines(ctx),
                                          dev->extra_pixels_per_row);
}

int32_t SAL_IMX675_SetWidth(SAL_Context* ctx, uint32_t width) { return SetSize(ctx, width, kX); }

int32_t SAL_IMX675_SetHeight(SAL_Context* ctx, uint32_t height) {
  // SetSize may store a height other than the requested one, and everything below works from the
  // stored features.
  int32_t r = SetSize(ctx, height, kY);
  if (r != GC_ERR_SUCCESS) return r;
  // The frame length depends on the height: new exposure limits, then the
  // exposure again.
  const SAL_Handlers& h = ctx->handlers;
  // Receives the getters' answers and is not read here; the getters are called for the limits they
  // refresh. They come before the exposure so that the stored ExposureTime is applied under the
  // new limits.
  float limit = 0.0f;
  r = CallSlot(h.GetExposureTime_Min, ctx, &limit, kY.set_size);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.GetExposureTime_Max, ctx, &limit, kY.set_size);
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(h.SetExposureTime, ctx, ctx->definition.ExposureTime.value, kY.set_size);
  }
  return r;
}

// Writes the stored Width and Height to the sensor and takes no sizes of its own, so callers must
// have put the fitted values into the definition first. It leaves the window start alone; SetSize
// sends the offset again afterwards for that.
int32_t SAL_IMX675_SetWidthAndHeight(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_SetWidthAndHeight";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // The size registers count sensor pixels before binning: a Height of 800 at vertical binning 2
  // gives 1600, which is 0x640, so 0x40 goes to 0x3046 and 0x06 to 0x3047.
  r = WritePair(ctx, SAL_IMX675_REG_V_SIZE, d.Height.value * d.BinningVertical.value,
                kVerticalHigh, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = WritePair(ctx, SAL_IMX675_REG_H_SIZE, d.Width.value * d.BinningHorizontal.value,
                  kHorizontalHigh, kFn);
  }
  // These steps derive ranges, leader size and bridge timing from the window, so they follow the
  // register writes. A failed write stops before them, and the derived values then still belong to
  // the previous window.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_UpdateEmbeddedLeaderSize(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_Update_MIPI_Configuration(ctx), kFn);
  return r;
}

int32_t SAL_IMX675_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  return SetOffset(ctx, offset_x, kX);
}

int32_t SAL_IMX675_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetOffset(ctx, offset_y, kY);
}

int32_t SAL_IMX675_SetReverseX(SAL_Context* ctx, uint32_t reverse) {
  return SetReverse(ctx, reverse, kX);
}

int32_t SAL_IMX675_SetReverseY(SAL_Context* ctx, uint32_t reverse) {
  return SetReverse(ctx, reverse, kY);
}

// Converts the stored offsets to sensor pixels and adds the array origin of the first image pixel.
// OffsetX 100 at binning 2 with ReverseX 1 gives 100 x 2 + 1 + 8 = 209; OffsetY 50 at binning 2
// with ReverseY 0 gives 100 + 0 + 24 = 124. It writes no register, and it must run again after
// each change of offset, binning or mirroring.
int32_t SAL_IMX675_UpdateAbsoluteOffsets(SAL_Context* ctx) {
  if (ctx == nullptr) return CtxZero("SAL_IMX675_UpdateAbsoluteOffsets");
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_UpdateAbsoluteOffsets\n");
  const SAL_CameraDefinition& d = ctx->definition;
  ctx->absolute_offset_x =
      d.OffsetX.value * d.BinningHorizontal.value + d.ReverseX.value + kAbsoluteOriginX;
  ctx->absolute_offset_y =
      d.OffsetY.value * d.BinningVertical.value + d.ReverseY.value + kAbsoluteOriginY;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_UpdateSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_UpdateSensorMode\n");
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_CameraDefinition& d = ctx->definition;
  // The maxima start again from the unbinned sensor on each call. They are divided by the binning
  // further down, so starting from the stored values would halve them a second time when the
  // function runs twice at binning 2.
  d.WidthMax.value = d.SensorWidth.max;
  d.HeightMax.value = d.SensorHeight.max;

  // Decimation 0 and 1 both pass, since neither drops pixels here; anything larger is refused
  // before a register is written.
  if (d.DecimationHorizontal.value > 1 || d.DecimationVertical.value > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_UpdateSensorMode Error: Invalid decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Kept in locals and limited to 1 or 2, which also rules out a division by zero when the maxima
  // are computed below. The two directions are checked separately, so 2 x 1 would pass this test.
  const uint32_t bh = d.BinningHorizontal.value;
  const uint32_t bv = d.BinningVertical.value;
  if (bh != 1 && bh != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (bv != 1 && bv != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Only the vertical binning has a register in this function. Horizontal binning shows up in the
  // window arithmetic, the bit depth and the TOUT timing.
  int32_t r = WriteSensor(ctx, SAL_IMX675_REG_BINNING_V, bv == 2 ? 1u : 0u, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // The window becomes the whole binned area at offset 0.
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  // With binning 2, a sensor maximum of 2600 becomes a Width of 1300. Value, min and max of the
  // maximum feature all get the same number, so it offers no other setting until the binning
  // changes again.
  const uint32_t width = d.WidthMax.value / bh;
  const uint32_t height = d.HeightMax.value / bv;
  d.Width.value = width;
  d.WidthMax.value = d.WidthMax.min = d.WidthMax.max = width;
  d.Height.value = height;
  d.HeightMax.value = d.HeightMax.min = d.HeightMax.max = height;

  const SAL_Handlers& h = ctx->handlers;
  // The ranges are brought up to date before the offset slots are called, because those slots
  // check the offset first. With the full width and offset 0 the unmirrored start is 0 and the
  // mirrored one is 8 in X and 4 in Y.
  r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetX, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetY, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) {
    // The full binned area may not suit the bridge's transfer buffers, so this can change Width
    // and Height once more. SAL_IMX675_SetWidthAndHeight further down writes the fitted sizes.
    r = Expect(SAL_IMX675_FitImageResolution(ctx, d.Width.value, d.Height.value), kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // Horizontal binning runs at 12 bit only.
  if (bh == 2) {
    d.SensorBitDepth.value = 12;
    d.SensorBitDepth.min = 12;
  } else {
    d.SensorBitDepth.min = 10;
  }
  // The stored period is sent again so that it is raised if the new mode needs longer lines. This
  // comes before the window step, whose bridge configuration uses the line period.
  r = CallSlot(h.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value, kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_SetWidthAndHeight(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetSensorBitDepth, ctx, d.SensorBitDepth.value, kFn);
  return r;
}

// ---- digital lines ----

int32_t SAL_IMX675_GetLineFormat(SAL_Context* ctx, uint32_t* line_format) {
  static constexpr char kFn[] = "SAL_IMX675_GetLineFormat";
  const int32_t r =
      SAL_Kit_GuardGetter(kFile, ctx, line_format, {kFn, kLine, kLine, "line_format"});
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = ctx->definition.LineSelector.value;
  // The format is the constant 1 for each of the four lines, so this getter needs a valid selector
  // but not the line table, and it works before the table has been allocated.
  if (line >= SAL_IMX675_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_GetLineFormat Error: Invalid Line Selector (%d)\n",
           static_cast<int>(line));
    return GC_ERR_INVALID_PARAMETER;
  }
  *line_format = 1;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_GetLineMode(SAL_Context* ctx, uint32_t* line_mode) {
  static constexpr char kFn[] = "SAL_IMX675_GetLineMode";
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, line_mode, {kFn, kLine, kLine, "line_mode"});
  if (r != GC_ERR_SUCCESS) return r;
  // Reads the table, not the LineMode feature: the feature holds the value last set, whichever
  // line that was for, while the table keeps one mode per line.
  const SAL_IMX675_LineEntry* entry = SelectedLine(ctx, kFn, &r);
  if (entry == nullptr) return r;
  *line_mode = entry->line_mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_GetLineSource(SAL_Context* ctx, uint32_t* line_source) {
  static constexpr char kFn[] = "SAL_IMX675_GetLineSource";
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, line_source, {kFn, kLine, kLine, "line_source"});
  if (r != GC_ERR_SUCCESS) return r;
  // As with the mode, the table is the per-line record; LineSource in the definition still shows
  // the last value set after the selector has moved to another line.
  const SAL_IMX675_LineEntry* entry = SelectedLine(ctx, kFn, &r);
  if (entry == nullptr) return r;
  *line_source = entry->line_source;
  return GC_ERR_SUCCESS;
}

// Answers by return code only and changes nothing. Here a bad selector gives "not settable",
// whereas the getters and setters answer "invalid parameter" through SelectedLine.
int32_t SAL_IMX675_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_IMX675_IsLineMode_Settable");
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line >= SAL_IMX675_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_IsLineMode_Settable Error: Invalid Line Selector (%d)\n",
           static_cast<int>(line));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  if (mode > kLineModeMax) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_IsLineMode_Settable Error: Invalid Line Mode (%d)\n",
           static_cast<int>(mode));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_SetLineMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX675_SetLineMode";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r = CallSlot(ctx->handlers.IsLineMode_Settable, ctx, mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX675_LineEntry* entry = SelectedLine(ctx, kFn, &r);
  if (entry == nullptr) return r;
  // Stored before the bridge hears it; a failed request puts the old mode
  // back, so that the table keeps saying what the bridge has.
  const uint8_t previous = entry->line_mode;
  entry->line_mode = static_cast<uint8_t>(mode);
  // The bridge takes mode and source of a line in one call, so the stored source goes along
  // unchanged with the new mode.
  const uint32_t line = ctx->definition.LineSelector.value;
  r = Expect(SAL_IMX_MIPI_Common_SetLine(ctx, static_cast<uint8_t>(line),
                                         static_cast<uint8_t>(mode), entry->line_source),
             kFn);
  if (r != GC_ERR_SUCCESS) {
    entry->line_mode = previous;
    return r;
  }
  ctx->definition.LineMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_IsLineSource_Settable(SAL_Context* ctx, uint32_t source) {
  static constexpr char kFn[] = "SAL_IMX675_IsLineSource_Settable";
  if (ctx == nullptr) return CtxZero(kFn);
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line >= SAL_IMX675_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_IsLineSource_Settable Error: Invalid Line Selector (%d)\n",
           static_cast<int>(line));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // Sources 0, 1 and 10 do not touch the sensor pin and are accepted on any number of lines at
  // once.
  for (const uint32_t s : kBridgeSources) {
    if (s == source) return GC_ERR_SUCCESS;
  }
  if (IsPinSource(source)) {
    // The pin carries one window: the other TOUT source on another line
    // rules this one out.
    uint8_t conflict = 0;
    const int32_t r = Expect(
        SAL_IMX675_FindFirstLineWithConflictOnSensorOutputPinSource(ctx, &conflict, source, line),
        kFn);
    if (r != GC_ERR_SUCCESS) return r;
    return conflict != 0 ? KVGC_ERR_PARAM_NOT_SETTABLE : GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX675_IsLineSource_Settable Error: Invalid Line Source (%d)\n",
         static_cast<int>(source));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_IMX675_SetLineSource(SAL_Context* ctx, uint32_t source) {
  static constexpr char kFn[] = "SAL_IMX675_SetLineSource";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  r = CallSlot(h.IsLineSource_Settable, ctx, source, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX675_LineEntry* entry = SelectedLine(ctx, kFn, &r);
  if (entry == nullptr) return r;
  // The source is stored only after the bridge has accepted it, so a failed request leaves the
  // table and the feature on the old source. The stored mode goes along unchanged.
  r = Expect(SAL_IMX_MIPI_Common_SetLine(ctx, static_cast<uint8_t>(d.LineSelector.value),
                                         entry->line_mode, static_cast<uint8_t>(source)),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  entry->line_source = static_cast<uint8_t>(source);
  d.LineSource.value = source;

  // Metadata sampling needs the pin with the first-row window.
  if (source == SAL_IMX675_SOURCE_ALL_ROWS && SamplesMetadata(ctx)) {
    r = CallSlot(h.SetMetadataSamplingMode, ctx, 0u, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The exposure programs TOUT for the line.
  if (IsPinSource(source)) {
    r = CallSlot(h.SetExposureTime, ctx, d.ExposureTime.value, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Matters when a line leaves sources 17 and 18: the pin goes off if no other line uses it and
  // metadata sampling does not need it. For a line that has just taken a pin source the search
  // finds that line and nothing is written.
  return DisablePinUnlessUsed(ctx, true, kFn);
}

int32_t SAL_IMX675_InitializeAllCameraLines(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_InitializeAllCameraLines";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_InitializeAllCameraLines\n");
  int32_t r = ResetLine(ctx, SAL_IMX675_DIGITAL_LINES - 1, 1, kFn);
  for (uint32_t line = 0; r == GC_ERR_SUCCESS && line < SAL_IMX675_DIGITAL_LINES; ++line) {
    r = ResetLine(ctx, line, 0, kFn);
  }
  return r;
}

int32_t SAL_IMX675_FindLinesWithTargetLineSource(SAL_Context* ctx, uint32_t source,
                                                 uint32_t result_length, uint8_t* results) {
  static constexpr char kFn[] = "SAL_IMX675_FindLinesWithTargetLineSource";
  if (ctx == nullptr) return CtxZero(kFn);
  if (results == nullptr) return SAL_Kit_ArgumentZero(kFile, "line_source_results", kFn, kLine);
  int32_t r = GC_ERR_SUCCESS;
  const SAL_IMX675_LineEntry* table = TableOf(ctx, kFn, &r);
  if (table == nullptr) return r;
  for (uint32_t i = 0; i < result_length; ++i) results[i] = 0;
  for (uint32_t line = 0; line < SAL_IMX675_DIGITAL_LINES && line < result_length; ++line) {
    if (table[line].line_source == source) results[line] = 1;
  }
  return GC_ERR_SUCCESS;
}

// *source is written only when a line is found; otherwise it keeps what the caller put there, so
// *found must be looked at first. Since sources 17 and 18 are not granted side by side, the first
// match tells which window the pin carries.
int32_t SAL_IMX675_FindFirstLineWithSensorOutputPinSource(SAL_Context* ctx, uint8_t* found,
                                                          uint32_t* source) {
  static constexpr char kFn[] = "SAL_IMX675_FindFirstLineWithSensorOutputPinSource";
  if (ctx == nullptr) return CtxZero(kFn);
  if (found == nullptr) return SAL_Kit_ArgumentZero(kFile, "sensor_source_found", kFn, kLine);
  if (source == nullptr) return SAL_Kit_ArgumentZero(kFile, "source_found", kFn, kLine);
  int32_t r = GC_ERR_SUCCESS;
  const SAL_IMX675_LineEntry* table = TableOf(ctx, kFn, &r);
  if (table == nullptr) return r;
  *found = 0;
  for (uint32_t line = 0; line < SAL_IMX675_DIGITAL_LINES; ++line) {
    if (IsPinSource(table[line].line_source)) {
      *found = 1;
      *source = table[line].line_source;
      break;
    }
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_FindFirstLineWithConflictOnSensorOutputPinSource(SAL_Context* ctx,
                                                                    uint8_t* conflict,
                                                                    uint32_t source,
                                                                    uint32_t line) {
  static constexpr char kFn[] = "SAL_IMX675_FindFirstLineWithConflictOnSensorOutputPinSource";
  if (ctx == nullptr) return CtxZero(kFn);
  if (conflict == nullptr) return SAL_Kit_ArgumentZero(kFile, "conflict_found", kFn, kLine);
  int32_t r = GC_ERR_SUCCESS;
  const SAL_IMX675_LineEntry* table = TableOf(ctx, kFn, &r);
  if (table == nullptr) return r;
  *conflict = 0;
  // Source 17 looks for 18, and any other value looks for 17, so callers should ask only with one
  // of the two pin sources. IsLineSource_Settable makes sure of that before it calls.
  const uint32_t other = source == SAL_IMX675_SOURCE_FIRST_ROW ? SAL_IMX675_SOURCE_ALL_ROWS
                                                               : SAL_IMX675_SOURCE_FIRST_ROW;
  for (uint32_t n = 0; n < SAL_IMX675_DIGITAL_LINES; ++n) {
    if (n != line && table[n].line_source == other) *conflict = 1;
  }
  return GC_ERR_SUCCESS;
}

// ---- trigger ----

namespace {

// The trigger word of the stored selector, source, activation and mode
// with value in the place of `feature`; after the bridge took it, value is
// kept in the entry's byte and in the feature.
using TriggerFeature = SAL_FeatureEnum SAL_CameraDefinition::*;
[[nodiscard]] int32_t SendTriggerValue(SAL_Context* ctx, SAL_IMX675_LineEntry* entry, uint32_t value,
                         TriggerFeature feature, uint8_t SAL_IMX675_LineEntry::*byte,
                         const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  // Swaps the new value in for the one feature being changed and takes the other three from the
  // definition. Setting activation 1 with selector 0, source 2 and mode 1 stored sends 0, 2, 1, 1.
  // The caller's entry must belong to the stored TriggerSource, because that is the source sent.
  const auto pick = [&](TriggerFeature f) { return f == feature ? value : (d.*f).value; };
  const int32_t r = Expect(SAL_IMX_MIPI_Common_SetTriggerActivationLocal(
                               ctx, pick(&SAL_CameraDefinition::TriggerSelector),
                               pick(&SAL_CameraDefinition::TriggerSource),
                               pick(&SAL_CameraDefinition::TriggerActivation),
                               pick(&SAL_CameraDefinition::TriggerMode)),
                           function);
  // On failure neither the table byte nor the feature changes, so both keep the setting the bridge
  // accepted last.
  if (r != GC_ERR_SUCCESS) return r;
  entry->*byte = static_cast<uint8_t>(value);
  (d.*feature).value = value;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_IMX675_SetTriggerSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_IMX675_SetTriggerSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r = CallSlot(ctx->handlers.IsTriggerSelector_Settable, ctx, selector, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The entry is looked up by the current TriggerSource, so the selector is remembered separately
  // for each source.
  SAL_IMX675_LineEntry* entry = TriggerEntry(ctx, kFn, &r);
  if (entry == nullptr) return r;
  return SendTriggerValue(ctx, entry, selector, &SAL_CameraDefinition::TriggerSelector,
                          &SAL_IMX675_LineEntry::trigger_selector, kFn);
}

int32_t SAL_IMX675_SetTriggerActivation(SAL_Context* ctx, uint32_t activation) {
  static constexpr char kFn[] = "SAL_IMX675_SetTriggerActivation";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r = GC_ERR_SUCCESS;
  SAL_IMX675_LineEntry* entry = TriggerEntry(ctx, kFn, &r);
  if (entry == nullptr) return r;
  // The word's own step checks the activation.
  return SendTriggerValue(ctx, entry, activation, &SAL_CameraDefinition::TriggerActivation,
                          &SAL_IMX675_LineEntry::trigger_activation, kFn);
}

int32_t SAL_IMX675_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX675_SetTriggerMode";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_Handlers& h = ctx->handlers;
  r = CallSlot(h.IsTriggerMode_Settable, ctx, mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Looked up before the sensor is programmed again, so an invalid TriggerSource or a missing
  // table is refused while the camera still runs in its old mode.
  SAL_IMX675_LineEntry* entry = TriggerEntry(ctx, kFn, &r);
  if (entry == nullptr) return r;
  // Slave (triggered) or master operation: the whole sensor again, then
  // every feature from its stored value.
  r = Expect(SAL_IMX675_InitSensorMode(ctx, mode == 1 ? 1u : 0u), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_SetFeaturesDefault(ctx), kFn);
  // The new mode is stored only here, after the sensor and its features are in place. The feature
  // replay above therefore still saw the old TriggerMode, which is why the exposure is set once
  // more at the end.
  if (r == GC_ERR_SUCCESS) {
    r = SendTriggerValue(ctx, entry, mode, &SAL_CameraDefinition::TriggerMode,
                         &SAL_IMX675_LineEntry::trigger_mode, kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // In mode 1 the bridge times the exposure.
  return CallSlot(h.SetExposureTime, ctx, ctx->definition.ExposureTime.value, kFn);
}

// ---- sensor output pin TOUT ----

int32_t SAL_IMX675_EnableSensorOutputPinTOUT(SAL_Context* ctx) {
  // Touches only the two switch registers, not the window, so the pin works with the start and end
  // last written until SAL_IMX675_ConfigureSensorOutputPinTOUT writes new ones.
  static constexpr char kFn[] = "SAL_IMX675_EnableSensorOutputPinTOUT";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_EnableSensorOutputPinTOUT\n");
  const int32_t r = WriteSensor(ctx, SAL_IMX675_REG_TOUT_A, kToutOnA, kFn);
  return r != GC_ERR_SUCCESS ? r : WriteSensor(ctx, SAL_IMX675_REG_TOUT_B, kToutOnB, kFn);
}

// Counterpart of the enable step, with the registers in the same order. It does not ask who uses
// the pin; DisablePinUnlessUsed makes that check first.
int32_t SAL_IMX675_DisableSensorOutputPinTOUT(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_DisableSensorOutputPinTOUT";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_DisableSensorOutputPinTOUT\n");
  const int32_t r = WriteSensor(ctx, SAL_IMX675_REG_TOUT_A, kToutOffA, kFn);
  return r != GC_ERR_SUCCESS ? r : WriteSensor(ctx, SAL_IMX675_REG_TOUT_B, kToutOffB, kFn);
}

int32_t SAL_IMX675_ConfigureSensorOutputPinTOUT(SAL_Context* ctx, uint32_t source,
                                                uint32_t exposure_lines, uint32_t shutter_line) {
  static constexpr char kFn[] = "SAL_IMX675_ConfigureSensorOutputPinTOUT";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_ConfigureSensorOutputPinTOUT\n");
  if (ctx == nullptr) return CtxZero(kFn);
  // The pin is switched on before the window is known; the all-rows case below may switch it off
  // again.
  int32_t r = Expect(SAL_IMX675_EnableSensorOutputPinTOUT(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t dual = d.DualADCMode.value;
  const uint32_t bh = d.BinningHorizontal.value;
  if (dual != 0 && dual != SAL_IMX675_DUAL_ADC_MODE) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX675_ConfigureSensorOutputPinTOUT ERROR: unsupported Dual ADC mode: %d\n",
           static_cast<int>(dual));
    return GC_ERR_INVALID_PARAMETER;
  }
  const ToutTiming* timing = nullptr;
  for (const ToutTiming& t : kToutTimings) {
    if (t.binning_horizontal == bh && t.dual_adc_mode == dual) timing = &t;
  }
  if (timing == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_ConfigureSensorOutputPinTOUT ERROR: unsupported binning: %d\n",
           static_cast<int>(bh));
    return GC_ERR_INVALID_PARAMETER;
  }

  uint32_t start = shutter_line + timing->offset;
  const uint32_t end = start + exposure_lines;
  const uint32_t readout = timing->span_heights * d.Height.value;
  if (source == SAL_IMX675_SOURCE_ALL_ROWS) {
    // All rows expose at once only when the exposure outlasts the readout.
    if (end <= start + readout) return Expect(SAL_IMX675_DisableSensorOutputPinTOUT(ctx), kFn);
    start += readout;
  } else if (source != SAL_IMX675_SOURCE_FIRST_ROW) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX675_ConfigureSensorOutputPinTOUT ERROR: unsupported line source: %d\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Start 1341 is 0x53D, so 0x3D goes to 0x30B0 and 0x05 to 0x30B1; end 2141 is 0x85D, so 0x5D
  // goes to 0x30B4 and 0x08 to 0x30B5.
  r = WritePair(ctx, SAL_IMX675_REG_TOUT_START, start, kToutHigh, kFn);
  if (r == GC_ERR_SUCCESS) r = WritePair(ctx, SAL_IMX675_REG_TOUT_END, end, kToutHigh, kFn);
  return r;
}

// ---- metadata sampling ----

int32_t SAL_IMX675_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t point) {
  static constexpr char kFn[] = "SAL_IMX675_SetMetadataSamplingMode";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Read before the mode is changed, because afterwards the stored mode no longer tells whether
  // the pin was in use for sampling.
  const bool was_sampling = SamplesMetadata(ctx);
  if (point > kMetadataPointMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX675_SetMetadataSamplingMode Error: Invalid metadata sampling point (%d)\n",
           static_cast<int>(point));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Points 0 to 4 are accepted, but only those this check counts as sampling need the pin. The
  // others just set the mode, and release the pin if the previous mode was using it.
  if (!SAL_MIPI_CX3_IsMetadataSamplingModeValid(point)) {
    r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, point), kFn);
    if (r == GC_ERR_SUCCESS && was_sampling) {
      r = Expect(SAL_IMX675_DisableMetadataSamplingPin(ctx), kFn);
    }
  } else {
    DAL_Context* dal = ctx->DAL_context;
    r = Expect(dal->handlers.SetReg(dal, SAL_IMX675_UNIT_BRIDGE, SAL_IMX675_REQ_METADATA_PIN,
                                    kMetadataPinSource),
               kFn);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, point), kFn);
    // Comes last because it may reset lines and set the exposure again, and by then the bridge
    // should already have its sampling source and mode.
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_ConfigureMetadataSamplingPin(ctx), kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetMetadataSamplingMode finished\n");
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_ConfigureMetadataSamplingPin(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_ConfigureMetadataSamplingPin";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t found = 0;
  uint32_t source = 0;
  r = Expect(SAL_IMX675_FindFirstLineWithSensorOutputPinSource(ctx, &found, &source), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // A line on source 17 already keeps the first-row window running, which is the one sampling
  // uses, so nothing needs to change. Checking the first match is enough, as 17 and 18 are not
  // granted at the same time.
  if (found != 0 && source == SAL_IMX675_SOURCE_FIRST_ROW) return GC_ERR_SUCCESS;
  // Lines on the all-rows window give the pin up.
  uint8_t on_all_rows[SAL_IMX675_DIGITAL_LINES] = {};
  // The lines are collected before the first reset, since each reset changes the table being
  // searched. If no line uses the pin, the array stays zero and only the exposure step below runs.
  r = Expect(SAL_IMX675_FindLinesWithTargetLineSource(ctx, SAL_IMX675_SOURCE_ALL_ROWS,
                                                      SAL_IMX675_DIGITAL_LINES, on_all_rows),
             kFn);
  for (uint32_t line = 0; r == GC_ERR_SUCCESS && line < SAL_IMX675_DIGITAL_LINES; ++line) {
    if (on_all_rows[line] != 0) r = ResetLine(ctx, line, 0, kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The exposure now drives TOUT with the first-row window.
  return CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value, kFn);
}

int32_t SAL_IMX675_DisableMetadataSamplingPin(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_DisableMetadataSamplingPin";
  const int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Passes false because sampling is being given up, so only a line on source 17 or 18 can keep
  // the pin on.
  return DisablePinUnlessUsed(ctx, false, kFn);
}
