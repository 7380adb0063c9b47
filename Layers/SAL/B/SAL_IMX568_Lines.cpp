// IMX568 sensor file: the image window and flips, the pixel-format check,
// the four digital lines, the trigger with its two sensor modes, the
// metadata sampling pin, standby and acquisition start and stop.
//
// The sensor runs in one of two modes (sensor_operating_mode): 0 serves
// free run and fast-trigger operation, which differ only in register
// 0x3400; 1 serves plain triggered operation (TriggerMode 1 without fast
// trigger). A change between them reprograms the sensor and re-applies the
// stored image settings before the trigger word goes out.
//
// The line table (spec_context4) keeps per line its mode, source and
// inverter, and per trigger source the trigger bytes last sent with it. A
// handler that would index it outside its entries, or before Initialize
// made it, answers -1009 and changes nothing.
#include <cstdint>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX568_FILE;
constexpr int kLine = 0;  // the forms of this file quote no line

using sal_imx568::CallSlot;
using sal_imx568::CheckSettable;

[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return sal_imx568::Expect(code, function, kLine);
}

// The guard of a handler that reaches the sensor or the bridge.
[[nodiscard]] int32_t GuardBridge(SAL_Context* ctx, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = true});
}

// The guard of a getter with its output's name.
[[nodiscard]] int32_t GuardGetter(SAL_Context* ctx, const void* output, const char* name, const char* function) {
  return SAL_Kit_GuardGetter(kFile, ctx, output, {function, kLine, kLine, name});
}

// ---- values ----

constexpr uint32_t kLineInput = 0;
constexpr uint32_t kLineOutput = 1;
constexpr uint32_t kLineModeMax = 1;
constexpr uint32_t kLineFormat = 1;
constexpr uint32_t kMetadataLine = 0;
constexpr uint32_t kTriggerSources = SAL_IMX568_LINE_ENTRIES;  // 0 to 4

constexpr uint32_t kSensorModeFree = 0;
constexpr uint32_t kSensorModeTriggered = 1;
// Neither program known to be loaded whole: the next trigger-mode change
// runs the full program whatever mode it asks for.
constexpr uint32_t kSensorModeUnknown = 0xFFFFFFFFu;
constexpr uint32_t kTriggerOn = 1;                 // TriggerMode
constexpr uint32_t kRegisterFastTrigger = 10;      // 0x3400 in fast-trigger operation
constexpr uint32_t kRegisterFreeRun = 0;           // 0x3400 in free run

// 0x3204: these bits set while the matching image flip is off.
constexpr uint32_t kFlipBitX = 2;
constexpr uint32_t kFlipBitY = 1;
constexpr uint32_t kWindowMask = 0x1FFF;  // 13-bit window and offset fields

constexpr uint32_t kStandbyOn = 1;
constexpr uint32_t kStandbyOff = 0;
constexpr uint32_t kStandbyEnterMs = 1;
constexpr uint32_t kStandbyLeaveMs = 7;
constexpr uint32_t kMasterRunning = 0;  // 0x3010
constexpr uint32_t kMasterStopped = 1;

constexpr uint32_t kBurstMaxTriggered = 1;
constexpr uint32_t kBurstMax = 1000;

// Metadata sampling points: 0 off, 4 the bridge's own; 1 to 3 need the
// sensor's pin on line 0.
constexpr uint32_t kSamplingPointMax = 4;
[[nodiscard]] bool UsesPin(uint32_t point) { return point >= 1 && point <= 3; }

// The bridge keeps metadata in its DMA buffers (feature bit 2): the
// sampling mode is then applied with the trigger.
[[nodiscard]] bool BridgeHasMetadata(const SAL_Context* ctx) {
  return (ctx->DAL_context->cx3_feature_flags & CX3_FLAG_DMA_BUFFER_MODE) != 0;
}

[[nodiscard]] bool PlainTriggered(const SAL_Context* ctx) { return SAL_IMX568_IsPlainTriggered(ctx); }

// ---- the line table ----

// True, after "<function> Error: Invalid Line Selector (<n>)", when
// LineSelector names none of the four lines.
[[nodiscard]] bool NoSuchLine(const SAL_Context* ctx, const char* function) {
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line < SAL_IMX568_DIGITAL_LINES) return false;
  KV_LOG(KV_DL_FATAL, "%s Error: Invalid Line Selector (%d)\n", function, static_cast<int>(line));
  return true;
}

// Line LineSelector's entry; -1009 (with its message) without a table or
// past line 3.
[[nodiscard]] int32_t LineEntry(SAL_Context* ctx, const char* function, SAL_IMX568_LineEntry** entry) {
  if (SAL_IMX568_LineTable(ctx) == nullptr) return SAL_Kit_ArgumentZero(kFile, "gt", function, kLine);
  if (NoSuchLine(ctx, function)) return GC_ERR_INVALID_PARAMETER;
  *entry = SAL_IMX568_LineEntryAt(ctx, ctx->definition.LineSelector.value);
  return GC_ERR_SUCCESS;
}

// The entry that keeps the trigger bytes of TriggerSource; -1009 (with its
// message) without a table or past source 4.
[[nodiscard]] int32_t TriggerEntry(SAL_Context* ctx, const char* function, SAL_IMX568_LineEntry** entry) {
  if (SAL_IMX568_LineTable(ctx) == nullptr) return SAL_Kit_ArgumentZero(kFile, "gt", function, kLine);
  const uint32_t source = ctx->definition.TriggerSource.value;
  if (source >= kTriggerSources) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid Trigger Source (%d)\n", function,
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  *entry = SAL_IMX568_LineEntryAt(ctx, source);
  return GC_ERR_SUCCESS;
}

// One byte of a line's entry: its check, the byte, then (mode and source)
// the line set up anew and the feature value stored.
struct LineSetting {
  const char* function;
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  uint8_t SAL_IMX568_LineEntry::*field;
  SAL_FeatureEnum SAL_CameraDefinition::*feature;  // null: kept in the table only
};

constexpr LineSetting kLineMode = {"SAL_IMX568_SetLineMode", &SAL_Handlers::IsLineMode_Settable,
                                   &SAL_IMX568_LineEntry::line_mode,
                                   &SAL_CameraDefinition::LineMode};
constexpr LineSetting kLineSource = {"SAL_IMX568_SetLineSource",
                                     &SAL_Handlers::IsLineSource_Settable,
                                     &SAL_IMX568_LineEntry::line_source,
                                     &SAL_CameraDefinition::LineSource};
// The bridge and the sensor have no inverter of their own.
constexpr LineSetting kLineInverter = {"SAL_IMX568_SetLineInverter",
                                       &SAL_Handlers::IsLineInverter_Settable,
                                       &SAL_IMX568_LineEntry::line_inverter, nullptr};

[[nodiscard]] int32_t SetLineByte(SAL_Context* ctx, uint32_t value, const LineSetting& setting) {
  const char* fn = setting.function;
  int32_t r = GuardBridge(ctx, fn);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*setting.settable, ctx, value, fn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX568_LineEntry* entry = nullptr;
  r = LineEntry(ctx, fn, &entry);
  if (r != GC_ERR_SUCCESS) return r;
  // A refused bridge request puts the old byte back: the table keeps
  // saying what the bridge has.
  const uint8_t previous = entry->*setting.field;
  entry->*setting.field = static_cast<uint8_t>(value);
  if (setting.feature == nullptr) return GC_ERR_SUCCESS;
  r = Expect(SAL_IMX568_SetLine(ctx, ctx->definition.LineSelector.value, entry->line_mode,
                                entry->line_source),
             fn);
  if (r != GC_ERR_SUCCESS) {
    entry->*setting.field = previous;
    return r;
  }
  (ctx->definition.*setting.feature).value = value;
  return GC_ERR_SUCCESS;
}

// A line getter: one byte of line LineSelector's entry.
[[nodiscard]] int32_t AnswerLineByte(SAL_Context* ctx, uint32_t* out, const char* name, const char* function,
                       uint8_t SAL_IMX568_LineEntry::*field) {
  int32_t r = GuardGetter(ctx, out, name, function);
  SAL_IMX568_LineEntry* entry = nullptr;
  if (r == GC_ERR_SUCCESS) r = LineEntry(ctx, function, &entry);
  if (r == GC_ERR_SUCCESS) *out = entry->*field;
  return r;
}

// The settable checks of the line features: a selector past line 3 gives
// the rule's code; a value the rule refuses -10003 with its message.
struct LineRule {
  const char* function;
  int32_t no_line;
  const char* refusal;  // with the refused value
  bool (*accepts)(const SAL_Context* ctx, uint32_t line, uint32_t value);
};

[[nodiscard]] int32_t CheckLineRule(SAL_Context* ctx, uint32_t value, const LineRule& rule) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, rule.function, kLine);
  if (NoSuchLine(ctx, rule.function)) return rule.no_line;
  if (rule.accepts(ctx, ctx->definition.LineSelector.value, value)) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, rule.refusal, static_cast<int>(value));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

constexpr LineRule kLineModeRule = {
    "SAL_IMX568_IsLineMode_Settable", KVGC_ERR_PARAM_NOT_SETTABLE,
    "SAL_IMX568_IsLineMode_Settable Error: Invalid Line Mode (%d)\n",
    [](const SAL_Context*, uint32_t, uint32_t mode) { return mode <= kLineModeMax; }};

// Sources 0, 1 and 10 on every line; 4 drives line 0 from the sensor, and
// the other lines only in plain triggered operation.
constexpr LineRule kLineSourceRule = {
    "SAL_IMX568_IsLineSource_Settable", GC_ERR_INVALID_PARAMETER,
    "SAL_IMX568_IsLineSource_Settable Error: Invalid Line Source (%d)\n",
    [](const SAL_Context* ctx, uint32_t line, uint32_t source) {
      if (source == SAL_IMX568_SOURCE_METADATA) return line == kMetadataLine || PlainTriggered(ctx);
      return source == 0 || source == 1 || source == 10;
    }};

// Only the sensor's metadata output on line 0 is inverted, and always.
constexpr LineRule kLineInverterRule = {
    "SAL_IMX568_IsLineInverter_Settable", KVGC_ERR_PARAM_NOT_SETTABLE,
    "SAL_IMX568_IsLineInverter_Settable Error: Invalid line inverter %d\n",
    [](const SAL_Context* ctx, uint32_t line, uint32_t inverter) {
      const bool sensor_output = line == kMetadataLine && !PlainTriggered(ctx) &&
                                 ctx->definition.LineSource.value == SAL_IMX568_SOURCE_METADATA;
      return sensor_output == (inverter != 0);
    }};

// ---- pixel formats ----

// The colour filter types of one flip state that trade places.
struct CfaSwap {
  uint32_t a;
  uint32_t b;
};
// Rows: ReverseX only, ReverseY only, both.
constexpr CfaSwap kFlipSwaps[3][2] = {
    {{KV_PF_CFA_RGGB, KV_PF_CFA_GRBG}, {KV_PF_CFA_BGGR, KV_PF_CFA_GBRG}},
    {{KV_PF_CFA_RGGB, KV_PF_CFA_GBRG}, {KV_PF_CFA_BGGR, KV_PF_CFA_GRBG}},
    {{KV_PF_CFA_RGGB, KV_PF_CFA_BGGR}, {KV_PF_CFA_GRBG, KV_PF_CFA_GBRG}},
};

[[nodiscard]] uint32_t FlippedCfa(uint32_t cfa, bool reverse_x, bool reverse_y) {
  if (!reverse_x && !reverse_y) return cfa;
  const int row = reverse_x && reverse_y ? 2 : (reverse_x ? 0 : 1);
  for (const CfaSwap& swap : kFlipSwaps[row]) {
    if (cfa == swap.a) return swap.b;
    if (cfa == swap.b) return swap.a;
  }
  return cfa;
}

// format with its colour filter type replaced, checked both ways.
[[nodiscard]] int32_t WithCfa(uint32_t format, uint32_t cfa, uint32_t* out, const char* function) {
  pixel_format_info_t info{};
  int32_t r = Expect(ImageBuffer::GetPixelInfoFromFormat(format, &info), function);
  if (r != GC_ERR_SUCCESS) return r;
  info.cfa_type = cfa;
  return Expect(ImageBuffer::GetFormatFromPixelInfo(info, out), function);
}

[[nodiscard]] int32_t CfaOf(uint32_t format, uint32_t* cfa, const char* function) {
  pixel_format_info_t info{};
  const int32_t r = Expect(ImageBuffer::GetPixelInfoFromFormat(format, &info), function);
  *cfa = info.cfa_type;
  return r;
}

// The sensor's own colour filter in the current readout: none on the
// monochrome model, BG at full horizontal resolution, GR with horizontal
// decimation.
[[nodiscard]] uint32_t ReadoutCfa(const SAL_Context* ctx) {
  if (!SAL_IMX568_IsColour(ctx)) return KV_PF_CFA_NONE;
  return ctx->definition.DecimationHorizontal.value == 1 ? KV_PF_CFA_BGGR : KV_PF_CFA_GRBG;
}

// ---- window ----

// An offset as the sensor counts it: from the far edge unless the image is
// flipped that way (the sensor's own flip is set while the image's is off).
[[nodiscard]] uint32_t SensorOffset(uint32_t offset, uint32_t reverse, uint32_t size_max, uint32_t size) {
  return reverse == 1 ? offset : size_max - size - offset;
}

struct OffsetAxis {
  const char* function;
  const char* trace;
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*offset;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*reverse;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*size_max;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*size;
  uint32_t address;
};

constexpr OffsetAxis kOffsetX = {"SAL_IMX568_SetOffsetX",
                                 "SAL_IMX568_SetOffsetX %d\n",
                                 &SAL_Handlers::IsOffsetX_Settable,
                                 &SAL_CameraDefinition::OffsetX,
                                 &SAL_CameraDefinition::ReverseX,
                                 &SAL_CameraDefinition::WidthMax,
                                 &SAL_CameraDefinition::Width,
                                 SAL_IMX568_REG_OFFSET_X};
constexpr OffsetAxis kOffsetY = {"SAL_IMX568_SetOffsetY",
                                 "SAL_IMX568_SetOffsetY %d\n",
                                 &SAL_Handlers::IsOffsetY_Settable,
                                 &SAL_CameraDefinition::OffsetY,
                                 &SAL_CameraDefinition::ReverseY,
                                 &SAL_CameraDefinition::HeightMax,
                                 &SAL_CameraDefinition::Height,
                                 SAL_IMX568_REG_OFFSET_Y};

[[nodiscard]] int32_t SetOffset(SAL_Context* ctx, uint32_t offset, const OffsetAxis& axis) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, axis.function, kLine);
  KV_LOG(KV_DL_TRACE, axis.trace, static_cast<int>(offset));
  int32_t r = CheckSettable(ctx->handlers.*axis.settable, ctx, offset, axis.function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  (d.*axis.offset).value = offset;
  const uint32_t v = SensorOffset(offset, (d.*axis.reverse).value, (d.*axis.size_max).value,
                                  (d.*axis.size).value);
  r = SAL_IMX568_WriteSensorBytes(ctx, axis.address, v, 2, kWindowMask, axis.function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), axis.function);
}

struct ReverseAxis {
  const char* function;
  const char* acquiring_message;
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*reverse;
  SAL_SetU32Fn SAL_Handlers::*set_offset;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*offset;
};

constexpr ReverseAxis kReverseX = {"SAL_IMX568_SetReverseX",
                                   "SAL_IMX568_SetReverseX ERROR: acquisition is running\n",
                                   &SAL_Handlers::IsReverseX_Settable,
                                   &SAL_CameraDefinition::ReverseX,
                                   &SAL_Handlers::SetOffsetX,
                                   &SAL_CameraDefinition::OffsetX};
constexpr ReverseAxis kReverseY = {"SAL_IMX568_SetReverseY",
                                   "SAL_IMX568_SetReverseY ERROR: acquisition is running\n",
                                   &SAL_Handlers::IsReverseY_Settable,
                                   &SAL_CameraDefinition::ReverseY,
                                   &SAL_Handlers::SetOffsetY,
                                   &SAL_CameraDefinition::OffsetY};

[[nodiscard]] int32_t SetReverse(SAL_Context* ctx, uint32_t reverse, const ReverseAxis& axis) {
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, axis.function, kLine, axis.acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*axis.settable, ctx, reverse, axis.function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*axis.reverse).value = reverse;
  r = Expect(SAL_IMX568_SetSensorReverse(ctx), axis.function);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor's offset counts from the other edge now.
  return CallSlot(ctx->handlers.*axis.set_offset, ctx, (ctx->definition.*axis.offset).value,
                  axis.function, kLine);
}

// ---- trigger ----

// The stored image settings after a sensor program, in the order they
// depend on each other.
constexpr SAL_KitReapplyStep kModeSwitchSteps[] = {
    SAL_KIT_REAPPLY(PixelFormat),
    SAL_KIT_REAPPLY(BinningSelector),
    SAL_KIT_REAPPLY(BinningVertical),
    SAL_KIT_REAPPLY(BinningHorizontal),
    SAL_KIT_REAPPLY(BinningHorizontalPattern),
    SAL_KIT_REAPPLY(BinningVerticalPattern),
    SAL_KIT_REAPPLY(BinningHorizontalMode),
    SAL_KIT_REAPPLY(BinningVerticalMode),
    SAL_KIT_REAPPLY(DecimationSelector),
    SAL_KIT_REAPPLY(DecimationHorizontal),
    SAL_KIT_REAPPLY(DecimationVertical),
    SAL_KIT_REAPPLY(DecimationHorizontalPattern),
    SAL_KIT_REAPPLY(DecimationVerticalPattern),
    SAL_KIT_REAPPLY(SensorLinePeriod),
    SAL_KIT_REAPPLY(SensorBitDepth),
    SAL_KIT_REAPPLY(Gain),
    SAL_KIT_REAPPLY(ReverseX),
    SAL_KIT_REAPPLY(ReverseY),
    SAL_KIT_REAPPLY(OffsetY),
    SAL_KIT_REAPPLY(OffsetX),
    SAL_KIT_REAPPLY(TestPattern),
    SAL_KIT_REAPPLY(SensorBlackLevelOffsetRaw),
};
constexpr uint32_t kModeSwitchStepCount = sizeof(kModeSwitchSteps) / sizeof(kModeSwitchSteps[0]);
static_assert(kModeSwitchStepCount == 22);

// Programs the sensor for the other sensor mode: lines driven by the
// sensor in the old mode become inputs, then the program, the stored
// settings and the window saved before them. Re-applying the binning puts
// the window back to the full binned area with the offsets at 0, so the
// offsets are saved with the size and set again once the size is back. A
// switch that fails part-way leaves no mode recorded, so that a retry runs
// the whole program again instead of finding the mode already set.
[[nodiscard]] int32_t SwitchSensorMode(SAL_Context* ctx, uint32_t target, const char* function) {
  // Lines left as they were are tolerated: the mode change goes on.
  (void)SAL_IMX568_FindLinesWithTargetLineConfigurationAndSetAsInput(
      ctx, SAL_IMX568_SOURCE_METADATA, target);
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t width = d.Width.value;
  const uint32_t height = d.Height.value;
  const uint32_t offset_x = d.OffsetX.value;
  const uint32_t offset_y = d.OffsetY.value;
  int32_t r = Expect(SAL_IMX568_InitSensorMode(ctx, target), function);
  if (r == GC_ERR_SUCCESS)
    r = SAL_Kit_Reapply(kFile, ctx, kModeSwitchSteps, kModeSwitchStepCount, function, kLine);
  if (r == GC_ERR_SUCCESS) r = SAL_IMX568_FindResolution(ctx, width, height, function, kLine);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX568_SetWidthAndHeight(ctx), function);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetOffsetY, ctx, offset_y, function, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetOffsetX, ctx, offset_x, function, kLine);
  if (r != GC_ERR_SUCCESS) ctx->sensor_operating_mode = kSensorModeUnknown;
  return r;
}

}  // namespace

// ---- image window, flips and pixel format ----

int32_t SAL_IMX568_SetWidth(SAL_Context* ctx, uint32_t width) {
  static constexpr char kFn[] = "SAL_IMX568_SetWidth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetWidth %d\n", static_cast<int>(width));
  int32_t r = CheckSettable(ctx->handlers.IsWidth_Settable, ctx, width, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_IMX568_FindResolution(ctx, width, ctx->definition.Height.value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX568_SetWidthAndHeight(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.SetOffsetX, ctx, ctx->definition.OffsetX.value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_IMX568_ApplyLinePeriod(ctx, kFn, kLine);
}

int32_t SAL_IMX568_SetHeight(SAL_Context* ctx, uint32_t height) {
  static constexpr char kFn[] = "SAL_IMX568_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetHeight %d\n", static_cast<int>(height));
  int32_t r = CheckSettable(ctx->handlers.IsHeight_Settable, ctx, height, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_IMX568_FindResolution(ctx, ctx->definition.Width.value, height, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX568_SetWidthAndHeight(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.SetOffsetY, ctx, ctx->definition.OffsetY.value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The frame length follows the height.
  SAL_FeatureRangeF32& exposure = ctx->definition.ExposureTime;
  r = CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &exposure.min, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &exposure.max, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = SAL_IMX568_ApplyExposure(ctx, kFn, kLine);
  return r;
}

int32_t SAL_IMX568_SetWidthAndHeight(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX568_SetWidthAndHeight";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t width = ctx->definition.Width.value;
  const uint32_t height = ctx->definition.Height.value;
  const uint32_t fields[][2] = {{SAL_IMX568_REG_WINDOW_HEIGHT, height},
                                {SAL_IMX568_REG_WINDOW_WIDTH, width},
                                {SAL_IMX568_REG_WIDTH_A, width},
                                {SAL_IMX568_REG_WIDTH_B, width}};
  for (const auto& field : fields) {
    r = SAL_IMX568_WriteSensorBytes(ctx, field[0], field[1], 2, kWindowMask, kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX568_UpdateEmbeddedLeaderSize(ctx), kFn);
  return r;
}

int32_t SAL_IMX568_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  return SetOffset(ctx, offset_x, kOffsetX);
}

int32_t SAL_IMX568_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetOffset(ctx, offset_y, kOffsetY);
}

int32_t SAL_IMX568_SetReverseX(SAL_Context* ctx, uint32_t reverse) {
  return SetReverse(ctx, reverse, kReverseX);
}

int32_t SAL_IMX568_SetReverseY(SAL_Context* ctx, uint32_t reverse) {
  return SetReverse(ctx, reverse, kReverseY);
}

int32_t SAL_IMX568_SetSensorReverse(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX568_SetSensorReverse";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t flip =
      (d.ReverseX.value == 0 ? kFlipBitX : 0) + (d.ReverseY.value == 0 ? kFlipBitY : 0);
  int32_t r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_FLIP, flip, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The Bayer phase of the image follows the flips.
  uint32_t format = 0;
  r = Expect(SAL_Common_GetNewPixelFormat(ctx, &format), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn, kLine);
}

int32_t SAL_IMX568_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static constexpr char kFn[] = "SAL_IMX568_IsPixelFormat_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const SAL_FeatureEnum& pixel_format = ctx->definition.PixelFormat;
  if (pixel_format.available == 0) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX568_IsPixelFormat_Settable - Error: feature not available on this camera\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // The listed formats in the colour filter of the current readout...
  const uint32_t count = pixel_format.list != nullptr ? pixel_format.count : 0;
  std::vector<uint32_t> readout(count);
  const uint32_t cfa = ReadoutCfa(ctx);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = WithCfa(pixel_format.list[i], cfa, &readout[i], kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // ...in the Bayer phase the flips make of it.
  const bool reverse_x = ctx->definition.ReverseX.value == 1;
  const bool reverse_y = ctx->definition.ReverseY.value == 1;
  for (uint32_t candidate : readout) {
    if (reverse_x || reverse_y) {
      uint32_t own = 0;
      int32_t r = CfaOf(candidate, &own, kFn);
      if (r == GC_ERR_SUCCESS) r = WithCfa(candidate, FlippedCfa(own, reverse_x, reverse_y),
                                           &candidate, kFn);
      if (r != GC_ERR_SUCCESS) return r;
    }
    if (candidate == format) return GC_ERR_SUCCESS;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// ---- digital lines ----

int32_t SAL_IMX568_InitializeAllCameraLines(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX568_InitializeAllCameraLines";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  // A table from an earlier Initialize is zeroed again, not replaced.
  if (!SAL_IMX568_ResetLineTable(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX568_InitializeAllCameraLines Error: Mempory allocation\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  const SAL_Handlers& h = ctx->handlers;
  for (uint32_t line = 0; line < SAL_IMX568_DIGITAL_LINES; ++line) {
    int32_t r = CallSlot(h.SetLineSelector, ctx, line, kFn, kLine);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineMode, ctx, kLineInput, kFn, kLine);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, 0u, kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX568_SetLine(SAL_Context* ctx, uint32_t line, uint32_t mode, uint32_t source) {
  static constexpr char kFn[] = "SAL_IMX568_SetLine";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetLine\n");
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (line >= SAL_IMX568_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX568_SetLine Error: Invalid Line Selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  auto line_word = [&](uint32_t word_mode, uint32_t word_source) {
    return Expect(SAL_IMX_MIPI_Common_SetLine(ctx, static_cast<uint8_t>(line),
                                              static_cast<uint8_t>(word_mode),
                                              static_cast<uint8_t>(word_source)),
                  kFn);
  };
  if (line != kMetadataLine) return line_word(mode, source);

  // Line 0 can carry the sensor's metadata sampling output instead.
  uint32_t sensor_output = 0;
  if (!PlainTriggered(ctx) && mode == kLineOutput && source == SAL_IMX568_SOURCE_METADATA) {
    sensor_output = 1;
    mode = 0;
    source = 0;
  } else if (!PlainTriggered(ctx) && UsesPin(ctx->definition.MetadataSamplingMode.value)) {
    r = CallSlot(ctx->handlers.SetMetadataSamplingMode, ctx, 0u, kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_METADATA_OUT, sensor_output, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return line_word(mode, source);
}

int32_t SAL_IMX568_SetLineMode(SAL_Context* ctx, uint32_t mode) {
  return SetLineByte(ctx, mode, kLineMode);
}

int32_t SAL_IMX568_SetLineSource(SAL_Context* ctx, uint32_t source) {
  return SetLineByte(ctx, source, kLineSource);
}

int32_t SAL_IMX568_SetLineInverter(SAL_Context* ctx, uint32_t inverter) {
  return SetLineByte(ctx, inverter, kLineInverter);
}

int32_t SAL_IMX568_GetLineMode(SAL_Context* ctx, uint32_t* line_mode) {
  return AnswerLineByte(ctx, line_mode, "line_mode", "SAL_IMX568_GetLineMode",
                        &SAL_IMX568_LineEntry::line_mode);
}

int32_t SAL_IMX568_GetLineSource(SAL_Context* ctx, uint32_t* line_source) {
  return AnswerLineByte(ctx, line_source, "line_source", "SAL_IMX568_GetLineSource",
                        &SAL_IMX568_LineEntry::line_source);
}

int32_t SAL_IMX568_GetLineInverter(SAL_Context* ctx, uint32_t* line_inverter) {
  return AnswerLineByte(ctx, line_inverter, "line_inverter", "SAL_IMX568_GetLineInverter",
                        &SAL_IMX568_LineEntry::line_inverter);
}

int32_t SAL_IMX568_GetLineFormat(SAL_Context* ctx, uint32_t* line_format) {
  static constexpr char kFn[] = "SAL_IMX568_GetLineFormat";
  const int32_t r = GuardGetter(ctx, line_format, "line_format", kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (NoSuchLine(ctx, kFn)) return GC_ERR_INVALID_PARAMETER;
  *line_format = kLineFormat;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX568_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode) {
  return CheckLineRule(ctx, mode, kLineModeRule);
}

int32_t SAL_IMX568_IsLineSource_Settable(SAL_Context* ctx, uint32_t source) {
  return CheckLineRule(ctx, source, kLineSourceRule);
}

int32_t SAL_IMX568_IsLineInverter_Settable(SAL_Context* ctx, uint32_t inverter) {
  return CheckLineRule(ctx, inverter, kLineInverterRule);
}

int32_t SAL_IMX568_FindLinesWithTargetLineConfigurationAndSetAsInput(SAL_Context* ctx,
                                                                     uint32_t source,
                                                                     uint32_t inverter) {
  static constexpr char kFn[] = "SAL_IMX568_FindLinesWithTargetLineConfigurationAndSetAsInput";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const SAL_Handlers& h = ctx->handlers;
  for (uint32_t line = 0; line < SAL_IMX568_DIGITAL_LINES; ++line) {
    const SAL_IMX568_LineEntry* entry = SAL_IMX568_LineEntryAt(ctx, line);
    if (entry == nullptr) return SAL_Kit_ArgumentZero(kFile, "gt", kFn, kLine);
    int32_t r = CallSlot(h.SetLineSelector, ctx, line, kFn, kLine);
    uint32_t line_inverter = 0;
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.GetLineInverter, ctx, &line_inverter, kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
    if (entry->line_source != source || line_inverter != inverter) continue;
    r = CallSlot(h.SetLineSelector, ctx, line, kFn, kLine);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineMode, ctx, kLineInput, kFn, kLine);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, 0u, kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- trigger ----

int32_t SAL_IMX568_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX568_SetTriggerMode";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX568_LineEntry* entry = nullptr;
  r = TriggerEntry(ctx, kFn, &entry);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsTriggerMode_Settable, ctx, mode, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.TriggerMode.value = mode;

  const uint32_t target =
      mode == kTriggerOn && d.FastTriggerMode.value == 0 ? kSensorModeTriggered : kSensorModeFree;
  if (target != ctx->sensor_operating_mode) {
    r = SwitchSensorMode(ctx, target, kFn);
  } else if (target == kSensorModeFree) {
    // Free run and fast trigger share the sensor program.
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_TRIGGER_MODE,
                               mode == kTriggerOn ? kRegisterFastTrigger : kRegisterFreeRun, kFn,
                               kLine);
  }
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx, d.TriggerSelector.value,
                                                           d.TriggerSource.value,
                                                           d.TriggerActivation.value, mode),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  entry->trigger_mode = static_cast<uint8_t>(mode);

  // A free-running stream drops its first frame, unless the bridge makes
  // the image.
  DAL_Context* dal = ctx->DAL_context;
  dal->cx3_drop_count = mode == 0 && dal->cx3_test_pattern_on == 0 ? 1 : 0;

  const SAL_Handlers& h = ctx->handlers;
  r = CallSlot(h.GetAcquisitionBurstFrameCount_Max, ctx, &d.AcquisitionBurstFrameCount.max, kFn,
               kLine);
  if (r == GC_ERR_SUCCESS && PlainTriggered(ctx)) {
    r = CallSlot(h.SetAcquisitionBurstFrameCount, ctx, kBurstMaxTriggered, kFn, kLine);
  }
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.GetExposureTime_Min, ctx, &d.ExposureTime.min, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetExposureTime, ctx, d.ExposureTime.value, kFn, kLine);
  if (r == GC_ERR_SUCCESS && BridgeHasMetadata(ctx)) {
    r = CallSlot(h.SetMetadataSamplingMode, ctx, d.MetadataSamplingMode.value, kFn, kLine);
  }
  return r;
}

int32_t SAL_IMX568_SetTriggerSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_IMX568_SetTriggerSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_IMX568_LineEntry* entry = nullptr;
  int32_t r = TriggerEntry(ctx, kFn, &entry);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsTriggerSelector_Settable, ctx, selector, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  r = Expect(SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx, selector, d.TriggerSource.value,
                                                           d.TriggerActivation.value,
                                                           d.TriggerMode.value),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  entry->trigger_selector = static_cast<uint8_t>(selector);
  d.TriggerSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX568_SetTriggerActivation(SAL_Context* ctx, uint32_t activation) {
  static constexpr char kFn[] = "SAL_IMX568_SetTriggerActivation";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_IMX568_LineEntry* entry = nullptr;
  int32_t r = TriggerEntry(ctx, kFn, &entry);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The activation is checked there.
  r = Expect(SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx, d.TriggerSelector.value,
                                                           d.TriggerSource.value, activation,
                                                           d.TriggerMode.value),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  entry->trigger_activation = static_cast<uint8_t>(activation);
  d.TriggerActivation.value = activation;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX568_SetTriggerOverlap(SAL_Context* ctx, uint32_t overlap) {
  static constexpr char kFn[] = "SAL_IMX568_SetTriggerOverlap";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetTriggerOverlap %d\n", static_cast<int>(overlap));
  const int32_t r = Expect(SAL_MIPI_CX3_SetTriggerOverlap(ctx, overlap), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.TriggerOverlap.value = overlap;
  return CallSlot(ctx->handlers.SetTriggerMode, ctx, ctx->definition.TriggerMode.value, kFn, kLine);
}

int32_t SAL_IMX568_SetFastTriggerMode(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_IMX568_SetFastTriggerMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetFastTriggerMode %d\n", static_cast<int>(value));
  const int32_t r = CheckSettable(ctx->handlers.IsFastTriggerMode_Settable, ctx, value, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.FastTriggerMode.value = value;
  // May change the sensor mode.
  return CallSlot(ctx->handlers.SetTriggerMode, ctx, ctx->definition.TriggerMode.value, kFn, kLine);
}

int32_t SAL_IMX568_GetAcquisitionBurstFrameCount_Max(SAL_Context* ctx,
                                                     uint32_t* frame_burst_count_max) {
  static constexpr char kFn[] = "SAL_IMX568_GetAcquisitionBurstFrameCount_Max";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_GetAcquisitionBurstFrameCount_Max\n");
  const int32_t r = GuardGetter(ctx, frame_burst_count_max, "frame_burst_count_max", kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t max = PlainTriggered(ctx) ? kBurstMaxTriggered : kBurstMax;
  ctx->definition.AcquisitionBurstFrameCount.max = max;
  *frame_burst_count_max = max;
  return GC_ERR_SUCCESS;
}

// ---- metadata sampling ----

int32_t SAL_IMX568_SetupMetadataSamplingPin(SAL_Context* ctx, uint32_t pin, bool enable) {
  static constexpr char kFn[] = "SAL_IMX568_SetupMetadataSamplingPin";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (pin != SAL_IMX568_METADATA_PIN) return GC_ERR_INVALID_PARAMETER;
  const SAL_Handlers& h = ctx->handlers;
  r = CallSlot(h.SetLineSelector, ctx, kMetadataLine, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  if (!enable) return CallSlot(h.SetLineMode, ctx, kLineInput, kFn, kLine);
  r = CallSlot(h.SetLineMode, ctx, kLineOutput, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, SAL_IMX568_SOURCE_METADATA, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = SAL_IMX568_BridgeByte(ctx, SAL_IMX568_REQ_METADATA_ENABLE, 1, kFn, kLine);
  if (r == GC_ERR_SUCCESS) r = SAL_IMX568_BridgeWord(ctx, SAL_IMX568_REQ_METADATA_PIN, pin, kFn, kLine);
  return r;
}

int32_t SAL_IMX568_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t point) {
  static constexpr char kFn[] = "SAL_IMX568_SetMetadataSamplingMode";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (point > kSamplingPointMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX568_SetMetadataSamplingMode Error: Invalid metadata sampling point (%d)\n",
           static_cast<int>(point));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!UsesPin(point)) {
    const uint32_t previous = ctx->definition.MetadataSamplingMode.value;
    r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, point), kFn);
    if (r == GC_ERR_SUCCESS && !PlainTriggered(ctx) && UsesPin(previous)) {
      r = Expect(SAL_IMX568_SetupMetadataSamplingPin(ctx, SAL_IMX568_METADATA_PIN, false), kFn);
    }
  } else {
    if (PlainTriggered(ctx)) {
      // The bridge samples on its own; the pin stays off.
      r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, 0), kFn);
      if (r == GC_ERR_SUCCESS) r = SAL_IMX568_BridgeWord(ctx, SAL_IMX568_REQ_METADATA_PIN, 0, kFn, kLine);
    } else {
      r = Expect(SAL_IMX568_SetupMetadataSamplingPin(ctx, SAL_IMX568_METADATA_PIN, true), kFn);
    }
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, point), kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetMetadataSamplingMode finished\n");
  return GC_ERR_SUCCESS;
}

// ---- standby and acquisition ----

int32_t SAL_IMX568_SetSensorStandby(SAL_Context* ctx, uint32_t standby) {
  static constexpr char kFn[] = "SAL_IMX568_SetSensorStandby";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetSensorStandby\n");
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_STANDBY, standby, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // A pause: SleepYieldMs always answers 0.
  (void)SleepYieldMs(standby == kStandbyOn ? kStandbyEnterMs : kStandbyLeaveMs);
  if (!PlainTriggered(ctx)) return GC_ERR_SUCCESS;
  // The bridge times triggered exposures only while the sensor runs.
  return SAL_IMX568_SetTimingParameter(ctx, SAL_IMX568_PARAMETER_RUNNING,
                                       standby == kStandbyOn ? 0 : 1, kFn, kLine);
}

namespace {

// The sensor out of or into standby, then (outside plain triggered
// operation, where the bridge starts each frame) its master register when
// it differs.
[[nodiscard]] int32_t RunSensor(SAL_Context* ctx, uint32_t standby, uint32_t master, const char* function) {
  int32_t r = Expect(SAL_IMX568_SetSensorStandby(ctx, standby), function);
  if (r != GC_ERR_SUCCESS || PlainTriggered(ctx)) return r;
  uint32_t now = 0;
  r = SAL_IMX568_ReadSensor(ctx, SAL_IMX568_REG_MASTER_STOP, &now, function, kLine);
  if (r != GC_ERR_SUCCESS || now == master) return r;
  return SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_MASTER_STOP, master, function, kLine);
}

}  // namespace

int32_t SAL_IMX568_AcquisitionStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX568_AcquisitionStart";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_AcquisitionStart\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r = RunSensor(ctx, kStandbyOff, kMasterRunning, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_USB_AcquisitionStart(ctx), kFn);
}

int32_t SAL_IMX568_AcquisitionStop(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX568_AcquisitionStop";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_AcquisitionStop\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r = RunSensor(ctx, kStandbyOn, kMasterStopped, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}
