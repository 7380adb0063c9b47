// IMX556 sensor file, image side: the image area (readout columns, column
// start, the row window in row pairs, the transfer width and the embedded
// lines), the binning change, the two flips, the conversion gain, the bit
// depth, the sensor's and the bridge's test patterns, the user data byte,
// sensor streaming on acquisition start and stop, the eight digital lines
// and the trigger settings that the CX3 bridge carries out.
//
// The sensor counts rows in pairs from the middle of the array: without
// ReverseY the window ends (SensorHeight >> 1) + 1 - offset pairs in and
// starts (Height >> 1) pairs before that; with ReverseY it starts at the
// offset and keeps the same length.
//
// The line table (nine 8-byte entries in spec_contexts.spec_context4) keeps
// the mode and source of lines 0 to 7 and, in the entry indexed by
// TriggerSource, the trigger settings last used with that source. An index
// past the table, or a table Initialize has not made, answers -1009 and
// changes nothing.
#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX556_FILE;
SAL_KIT_CHECKED_STEPS(kFile);

// ---- values ----

// FindImageResolution's extra lines: the two embedded lines of a frame.
constexpr uint32_t kEmbeddedLines = SAL_IMX556_EMBEDDED_LINES;
constexpr uint32_t kNoExtraColumns = 0;
constexpr uint64_t kBandwidthCap = SAL_IMX556_BANDWIDTH_CAP;
// The smallest Width after a binning change.
constexpr uint32_t kWidthMin = 132;
// buffer_info_1005 whatever the bit depth.
constexpr uint32_t kBufferInfo1005 = 2047;

// High parts of the window registers.
constexpr uint32_t kColumnStartHigh = 0x3F;  // 0x0804: bits 8-13
constexpr uint32_t kColumnsHigh = 0x03;      // 0x0806: bits 8-9
constexpr uint32_t kRowHigh = 0x01;          // 0x0808, 0x080A: bit 8
// Transfer width: bits 0-2 in bits 5-7 of 0x2C0D, bits 3-10 in 0x2C0C.
constexpr uint32_t kTransferLowBits = 0x7;
constexpr uint32_t kTransferLowShift = 5;
constexpr uint32_t kTransferHighShift = 3;

// Test patterns: the generator selectors and the patterns each accepts.
constexpr uint32_t kGeneratorSensor = 0;
constexpr uint32_t kGeneratorBridge = 2;
constexpr uint32_t kPatternOff = 0;
constexpr uint32_t kPatternBridgeCounter = 11;
struct SensorPattern {
  uint32_t pattern;
  uint32_t enable;  // 0x1407
  uint32_t value;   // 0x1405 (bits 8-15), 0x1406 (bits 0-7)
};
constexpr SensorPattern kSensorPatterns[] = {
    {kPatternOff, 0, 0},
    {3, 1, 0x186},  // grey horizontal ramp
    {4, 1, 0x187},  // grey vertical ramp
};

constexpr uint32_t kStreamingOn = 1;
constexpr uint32_t kStreamingOff = 0;

// Lines: mode 0 (input) exists on lines 0 and 1, mode 1 (output) on all
// eight; sources 0, 1 and 10 on every line.
constexpr uint32_t kLineModeInput = 0;
constexpr uint32_t kLineModeOutput = 1;
constexpr uint32_t kInputLines = 2;
constexpr uint32_t kLineSources[] = {0, 1, 10};
// Format 1 on lines 0 to 3, 2 on lines 4 to 7.
constexpr uint32_t kFirstFormat2Line = 4;
// The default set-up Initialize gives lines 0 to 7.
struct LineDefault {
  uint32_t mode;
  uint32_t source;
};
constexpr LineDefault kLineDefaults[SAL_IMX556_DIGITAL_LINES] = {
    {kLineModeInput, 0},  {kLineModeInput, 0},  {kLineModeOutput, 0}, {kLineModeOutput, 0},
    {kLineModeOutput, 1}, {kLineModeOutput, 0}, {kLineModeOutput, 0}, {kLineModeOutput, 0},
};

// Trigger: the sensor's register set of triggered operation (TriggerMode 1)
// and of free run, in this order.
constexpr uint32_t kTriggerOn = 1;
struct RegisterValue {
  uint32_t address;
  uint32_t value;
};
constexpr uint32_t kTriggerSetSize = 4;
constexpr RegisterValue kTriggeredSet[kTriggerSetSize] = {
    {SAL_IMX556_REG_TRIGGER_2020, 0},
    {SAL_IMX556_REG_TRIGGER_2100, 0},
    {SAL_IMX556_REG_TRIGGER_2F05, 7},
    {SAL_IMX556_REG_TRIGGER_3071, 3},
};
constexpr RegisterValue kFreeRunSet[kTriggerSetSize] = {
    {SAL_IMX556_REG_TRIGGER_2020, 1},
    {SAL_IMX556_REG_TRIGGER_2100, 8},
    {SAL_IMX556_REG_TRIGGER_2F05, 1},
    {SAL_IMX556_REG_TRIGGER_3071, 0},
};

// The vertical binning code of 0x14A5: 0, 1, 2, 3 for 1, 2, 4, 8; false
// for another factor.
[[nodiscard]] bool BinningCode(uint32_t factor, uint32_t* code) {
  for (uint32_t c = 0; c < 4; ++c) {
    if (factor == 1u << c) {
      *code = c;
      return true;
    }
  }
  return false;
}

// ---- guards and steps ----

// The guard of a handler: the context; with acquiring_message a running
// acquisition (-1005, the message logged); with needs_registers the device
// access's SetReg and GetReg (-1003).
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, int line, bool needs_registers,
              const char* acquiring_message = nullptr) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = line,
                        .refuse_while_acquiring = acquiring_message != nullptr,
                        .acquiring_message = acquiring_message,
                        .needs_registers = needs_registers});
}

// The guard of a handler that reaches the sensor or the bridge.
[[nodiscard]] int32_t GuardRegisters(SAL_Context* ctx, const char* function, int line) {
  return Guard(ctx, function, line, true);
}

// A value into a low register and the bits of high_mask above its low byte
// into a high register, low first.
[[nodiscard]] int32_t WriteLowHigh(SAL_Context* ctx, uint32_t low_address, uint32_t high_address,
                     uint32_t value, uint32_t high_mask, const char* function, int line) {
  const int32_t r = WriteSensor(ctx, low_address, value & 0xFFu, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, high_address, (value >> 8) & high_mask, function, line);
}

// Storage and data bits of the current pixel format (the GetPixelFormat
// slot); a format the table does not hold gives zeros.
[[nodiscard]] int32_t CurrentFormatBits(SAL_Context* ctx, pixel_format_info_t* info, const char* function,
                          int line) {
  *info = {};
  uint32_t format = 0;
  const int32_t r = CallSlot(ctx->handlers.GetPixelFormat, ctx, &format, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  (void)ImageBuffer::GetPixelInfoFromFormat(format, info);
  return GC_ERR_SUCCESS;
}

// ---- the line table ----

// Entry `index`: -1009 with "gt is zero" without a table, -1009 with
// "<function> Error: Invalid <what> (<index>)" past its last entry.
[[nodiscard]] int32_t EntryAt(SAL_Context* ctx, uint32_t index, const char* what, const char* function,
                int line, SAL_IMX556_LineEntry** entry) {
  if (SAL_IMX556_LineTable(ctx) == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gt", function, line);
  }
  *entry = SAL_IMX556_LineEntryAt(ctx, index);
  if (*entry != nullptr) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "%s Error: Invalid %s (%d)\n", function, what, static_cast<int>(index));
  return GC_ERR_INVALID_PARAMETER;
}

[[nodiscard]] int32_t LineEntry(SAL_Context* ctx, const char* function, int line,
                  SAL_IMX556_LineEntry** entry) {
  return EntryAt(ctx, ctx->definition.LineSelector.value, "Line Selector", function, line, entry);
}

[[nodiscard]] int32_t TriggerEntry(SAL_Context* ctx, const char* function, int line,
                     SAL_IMX556_LineEntry** entry) {
  return EntryAt(ctx, ctx->definition.TriggerSource.value, "Trigger Source", function, line,
                 entry);
}

// A line getter: one byte of line LineSelector's entry.
[[nodiscard]] int32_t AnswerLineByte(SAL_Context* ctx, uint32_t* out, const char* name, const char* function,
                       int line, uint8_t SAL_IMX556_LineEntry::*field) {
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, out, {function, line, line, name});
  SAL_IMX556_LineEntry* entry = nullptr;
  if (r == GC_ERR_SUCCESS) r = LineEntry(ctx, function, line, &entry);
  if (r == GC_ERR_SUCCESS) *out = entry->*field;
  return r;
}

// Mode or source of line LineSelector: its check, the byte, the bridge's
// line word with both bytes, then the feature value.
struct LineSetting {
  const char* function;
  bool needs_registers;
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  uint8_t SAL_IMX556_LineEntry::*field;
  SAL_FeatureEnum SAL_CameraDefinition::*feature;
};

constexpr LineSetting kLineMode = {"SAL_IMX556_SetLineMode", false,
                                   &SAL_Handlers::IsLineMode_Settable,
                                   &SAL_IMX556_LineEntry::line_mode,
                                   &SAL_CameraDefinition::LineMode};
constexpr LineSetting kLineSource = {"SAL_IMX556_SetLineSource", true,
                                     &SAL_Handlers::IsLineSource_Settable,
                                     &SAL_IMX556_LineEntry::line_source,
                                     &SAL_CameraDefinition::LineSource};

[[nodiscard]] int32_t SetLineByte(SAL_Context* ctx, uint32_t value, const LineSetting& setting) {
  const char* fn = setting.function;
  int32_t r = Guard(ctx, fn, __LINE__, setting.needs_registers);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*setting.settable, ctx, value, fn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX556_LineEntry* entry = nullptr;
  r = LineEntry(ctx, fn, __LINE__, &entry);
  if (r != GC_ERR_SUCCESS) return r;
  // A refused bridge request puts the old byte back: the table keeps
  // saying what the bridge has.
  const uint8_t previous = entry->*setting.field;
  entry->*setting.field = static_cast<uint8_t>(value);
  const uint32_t line = ctx->definition.LineSelector.value;
  r = Expect(SAL_IMX_MIPI_Common_SetLine(ctx, static_cast<uint8_t>(line), entry->line_mode,
                                         entry->line_source),
             fn, __LINE__);
  if (r != GC_ERR_SUCCESS) {
    entry->*setting.field = previous;
    return r;
  }
  (ctx->definition.*setting.feature).value = value;
  return GC_ERR_SUCCESS;
}

// ---- trigger ----

// The bridge's trigger word with TriggerSource and the given selector,
// activation and mode; then `value` into the entry's byte and the feature.
struct TriggerSetting {
  const char* function;
  uint8_t SAL_IMX556_LineEntry::*field;
  SAL_FeatureEnum SAL_CameraDefinition::*feature;
};

struct TriggerWord {
  uint32_t selector;
  uint32_t activation;
  uint32_t mode;
};

TriggerWord StoredTriggerWord(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  return {d.TriggerSelector.value, d.TriggerActivation.value, d.TriggerMode.value};
}

[[nodiscard]] int32_t SendTriggerWord(SAL_Context* ctx, SAL_IMX556_LineEntry* entry, const TriggerWord& word,
                        uint32_t value, const TriggerSetting& setting) {
  const int32_t r = Expect(
      SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx, word.selector,
                                                    ctx->definition.TriggerSource.value,
                                                    word.activation, word.mode),
      setting.function, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  entry->*setting.field = static_cast<uint8_t>(value);
  (ctx->definition.*setting.feature).value = value;
  return GC_ERR_SUCCESS;
}

constexpr TriggerSetting kTriggerSelector = {"SAL_IMX556_SetTriggerSelector",
                                             &SAL_IMX556_LineEntry::trigger_selector,
                                             &SAL_CameraDefinition::TriggerSelector};
constexpr TriggerSetting kTriggerActivation = {"SAL_IMX556_SetTriggerActivation",
                                               &SAL_IMX556_LineEntry::trigger_activation,
                                               &SAL_CameraDefinition::TriggerActivation};
constexpr TriggerSetting kTriggerMode = {"SAL_IMX556_SetTriggerMode",
                                         &SAL_IMX556_LineEntry::trigger_mode,
                                         &SAL_CameraDefinition::TriggerMode};

// ---- flips and conversion gain ----

// A flag feature whose sensor register holds 1 unless the value is 1.
struct InvertedFlag {
  const char* function;
  const char* trace;               // null: none
  const char* acquiring_message;   // null: allowed while acquiring
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*feature;
  uint32_t address;
};

constexpr InvertedFlag kReverseX = {"SAL_IMX556_SetReverseX", nullptr,
                                    "SAL_IMX556_SetReverseX ERROR: acquisition is running\n",
                                    &SAL_Handlers::IsReverseX_Settable,
                                    &SAL_CameraDefinition::ReverseX, SAL_IMX556_REG_REVERSE_X};
constexpr InvertedFlag kReverseY = {"SAL_IMX556_SetReverseY", nullptr,
                                    "SAL_IMX556_SetReverseY ERROR: acquisition is running\n",
                                    &SAL_Handlers::IsReverseY_Settable,
                                    &SAL_CameraDefinition::ReverseY, SAL_IMX556_REG_REVERSE_Y};
constexpr InvertedFlag kConversionGain = {
    "SAL_IMX556_SetHighConversionGain", "SAL_IMX556_SetHighConversionGain %d\n", nullptr,
    &SAL_Handlers::IsHighConversionGain_Settable, &SAL_CameraDefinition::HighConversionGain,
    SAL_IMX556_REG_CONVERSION_GAIN};

[[nodiscard]] int32_t SetInvertedFlag(SAL_Context* ctx, uint32_t value, const InvertedFlag& flag) {
  const char* fn = flag.function;
  if (flag.trace != nullptr) KV_LOG(KV_DL_TRACE, flag.trace, static_cast<int>(value));
  int32_t r = Guard(ctx, fn, __LINE__, false, flag.acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*flag.settable, ctx, value, fn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, flag.address, value != 1 ? 1u : 0u, fn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*flag.feature).value = value;
  return GC_ERR_SUCCESS;
}

// ---- image size ----

// Width or Height: its check, the resolution the bridge can carry nearest
// the request (FindImageResolution stores Width and Height), the geometry,
// and the timing again when the stored size is not the one asked for. The
// width reaches the bridge's registers before anything else; the height is
// stored before the search.
struct SizeAxis {
  const char* function;
  const char* trace;
  bool horizontal;
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*size;
};

constexpr SizeAxis kWidthAxis = {"SAL_IMX556_SetWidth", "SAL_IMX556_SetWidth %d\n", true,
                                 &SAL_Handlers::IsWidth_Settable, &SAL_CameraDefinition::Width};
constexpr SizeAxis kHeightAxis = {"SAL_IMX556_SetHeight", "SAL_IMX556_SetHeight %d\n", false,
                                  &SAL_Handlers::IsHeight_Settable,
                                  &SAL_CameraDefinition::Height};

[[nodiscard]] int32_t SetSize(SAL_Context* ctx, uint32_t size, const SizeAxis& axis) {
  const char* fn = axis.function;
  KV_LOG(KV_DL_TRACE, axis.trace, static_cast<int>(size));
  int32_t r = Guard(ctx, fn, __LINE__, axis.horizontal);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*axis.settable, ctx, size, fn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (!axis.horizontal) d.Height.value = size;
  const uint32_t width = axis.horizontal ? size : d.Width.value;
  r = Expect(SAL_MIPI_CX3_FindImageResolution(ctx, width, d.Height.value, kEmbeddedLines,
                                              kNoExtraColumns),
             fn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX556_SetWidthAndHeight(ctx), fn, __LINE__);
  if (r != GC_ERR_SUCCESS || (d.*axis.size).value == size) return r;
  return Expect(SAL_IMX556_UpdateSensorTimings(ctx, d.TofReadoutMode.value, 1), fn, __LINE__);
}

// ---- streaming ----

// 0x1001 := target when it reads otherwise; left alone while the bridge
// makes the image.
[[nodiscard]] int32_t SetStreaming(SAL_Context* ctx, uint32_t target, const char* function) {
  if (ctx->DAL_context->cx3_test_pattern_on != 0) return GC_ERR_SUCCESS;
  uint32_t now = 0;
  const int32_t r = ReadSensor(ctx, SAL_IMX556_REG_STREAMING, &now, function, __LINE__);
  if (r != GC_ERR_SUCCESS || now == target) return r;
  return WriteSensor(ctx, SAL_IMX556_REG_STREAMING, target, function, __LINE__);
}

}  // namespace

// ---- image area ----

int32_t SAL_IMX556_UpdateHeightAndOffsetY(SAL_Context* ctx, uint32_t height, uint32_t offset_y) {
  static constexpr char kFn[] = "SAL_IMX556_UpdateHeightAndOffsetY";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_UpdateHeightAndOffsetY\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  const SAL_CameraDefinition& d = ctx->definition;
  // Sensor rows, unsigned 32-bit.
  const uint32_t rows = d.BinningVertical.value * height;
  const uint32_t offset_rows = d.BinningVertical.value * offset_y;
  const uint32_t half = d.SensorHeight.max >> 1;
  uint32_t start = 0;
  uint32_t end = 0;
  if (d.ReverseY.value == 0) {
    start = half - (offset_rows >> 1) - (rows >> 1);
    end = half + 1 - (offset_rows >> 1);
  } else {
    // The window keeps the length it has in the other orientation.
    start = offset_rows >> 1;
    end = start + (rows >> 1) + 1;
  }
  const int32_t r = WriteLowHigh(ctx, SAL_IMX556_REG_ROW_START + 1, SAL_IMX556_REG_ROW_START,
                                 start, kRowHigh, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteLowHigh(ctx, SAL_IMX556_REG_ROW_END + 1, SAL_IMX556_REG_ROW_END, end, kRowHigh, kFn,
                      __LINE__);
}

int32_t SAL_IMX556_SetWidthAndHeight(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX556_SetWidthAndHeight";
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  USB_CX3_Device* dev = USB_CX3_DeviceOf(ctx->DAL_context);
  if (dev == nullptr) return SAL_Kit_ArgumentZero(kFile, "device_ctx", kFn, __LINE__);
  pixel_format_info_t info{};
  r = CurrentFormatBits(ctx, &info, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t storage = info.storage_bits;
  const uint32_t data = info.data_bits;
  const uint32_t binning = d.BinningHorizontal.value;

  // Readout columns on the sensor.
  const uint32_t columns = d.Width.value * binning;
  r = WriteLowHigh(ctx, SAL_IMX556_REG_COLUMNS + 1, SAL_IMX556_REG_COLUMNS, columns, kColumnsHigh,
                   kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // Transfer width: values per line (twice the width when each pixel
  // carries two values), integer divisions in this order.
  const uint32_t transfer = data == 0 || binning == 0 ? 0 : (storage / data) * columns / binning;
  r = WriteSensor(ctx, SAL_IMX556_REG_TRANSFER_LOW,
                  (transfer & kTransferLowBits) << kTransferLowShift, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_IMX556_REG_TRANSFER_HIGH, (transfer >> kTransferHighShift) & 0xFFu,
                    kFn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // Two embedded lines travel with every frame: ahead of the image while
  // the bridge makes it, after it otherwise.
  const uint32_t embedded = d.Width.value * kEmbeddedLines * storage / 8;
  const bool bridge_pattern = ctx->DAL_context->cx3_test_pattern_on != 0;
  dev->header_bytes = bridge_pattern ? embedded : 0;
  dev->footer_bytes = bridge_pattern ? 0 : embedded;

  r = Expect(SAL_IMX556_UpdateHeightAndOffsetY(ctx, d.Height.value, d.OffsetY.value), kFn,
             __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, __LINE__);
  return r;
}

int32_t SAL_IMX556_SetWidth(SAL_Context* ctx, uint32_t width) {
  return SetSize(ctx, width, kWidthAxis);
}

int32_t SAL_IMX556_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetSize(ctx, height, kHeightAxis);
}

int32_t SAL_IMX556_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static constexpr char kFn[] = "SAL_IMX556_SetOffsetX";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetOffsetX %d\n", static_cast<int>(offset_x));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  int32_t r = CheckSettable(ctx->handlers.IsOffsetX_Settable, ctx, offset_x, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.OffsetX.value = offset_x;
  // The sensor's columns count from 1.
  const uint32_t start = offset_x * d.BinningHorizontal.value + 1;
  r = WriteLowHigh(ctx, SAL_IMX556_REG_COLUMN_START + 1, SAL_IMX556_REG_COLUMN_START, start,
                   kColumnStartHigh, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, __LINE__);
}

int32_t SAL_IMX556_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static constexpr char kFn[] = "SAL_IMX556_SetOffsetY";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetOffsetY %d\n", static_cast<int>(offset_y));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  int32_t r = CheckSettable(ctx->handlers.IsOffsetY_Settable, ctx, offset_y, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.OffsetY.value = offset_y;
  r = Expect(SAL_IMX556_UpdateHeightAndOffsetY(ctx, d.Height.value, offset_y), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, __LINE__);
}

// ---- binning ----

int32_t SAL_IMX556_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX556_UpdateSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_UpdateSensorMode\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;
  d.WidthMax.value = d.SensorWidth.max;
  d.HeightMax.value = d.SensorHeight.max;

  if (d.DecimationHorizontal.value > 1 || d.DecimationVertical.value > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_UpdateSensorMode Error: Invalid decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t bh = d.BinningHorizontal.value;
  const uint32_t bv = d.BinningVertical.value;
  uint32_t code = 0;
  if (!BinningCode(bh, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!BinningCode(bv, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WriteSensor(ctx, SAL_IMX556_REG_BINNING_V, code, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The window becomes the whole binned area at offset 0.
  d.Width.min = kWidthMin;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  const uint32_t width = d.WidthMax.value / bh;
  const uint32_t height = d.HeightMax.value / bv;
  d.Width.value = width;
  d.WidthMax.value = d.WidthMax.min = d.WidthMax.max = width;
  d.Height.value = height;
  d.HeightMax.value = d.HeightMax.min = d.HeightMax.max = height;

  const SAL_Handlers& h = ctx->handlers;
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetX, ctx, d.OffsetX.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetY, ctx, d.OffsetY.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetWidth, ctx, d.Width.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetHeight, ctx, d.Height.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(h.SetTofReadoutMode, ctx, d.TofReadoutMode.value, kFn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // The line period limits of the new area; the shortest is taken.
  const int32_t max_hmax = SAL_IMX556_CalculateMaxHMAX(ctx);
  if (max_hmax < 0) return Expect(max_hmax, kFn, __LINE__);
  (void)SAL_IMX556_CalculateMinHMAX(ctx, kBandwidthCap);
  d.SensorLinePeriod.value = d.SensorLinePeriod.min;

  r = Expect(SAL_IMX556_UpdateSensorTimings(ctx, d.TofReadoutMode.value, 1), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX556_UpdateTofPhaseExposureTimeAll(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX556_UpdateMIPIconfiguration(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn, __LINE__);
  return r;
}

// ---- flips, conversion gain, bit depth ----

int32_t SAL_IMX556_SetReverseX(SAL_Context* ctx, uint32_t reverse) {
  return SetInvertedFlag(ctx, reverse, kReverseX);
}

int32_t SAL_IMX556_SetReverseY(SAL_Context* ctx, uint32_t reverse) {
  const int32_t r = SetInvertedFlag(ctx, reverse, kReverseY);
  if (r != GC_ERR_SUCCESS) return r;
  // The row window counts from the other end now.
  const SAL_CameraDefinition& d = ctx->definition;
  return Expect(SAL_IMX556_UpdateHeightAndOffsetY(ctx, d.Height.value, d.OffsetY.value),
                kReverseY.function, __LINE__);
}

int32_t SAL_IMX556_SetHighConversionGain(SAL_Context* ctx, uint32_t value) {
  return SetInvertedFlag(ctx, value, kConversionGain);
}

int32_t SAL_IMX556_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth) {
  static constexpr char kFn[] = "SAL_IMX556_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetSensorBitDepth %d\n", static_cast<int>(depth));
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, depth, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorBitDepth.value = depth;
  // The sensor's depth is fixed; the buffers report the same value always.
  ctx->DAL_context->frame_value_1005 = kBufferInfo1005;
  return GC_ERR_SUCCESS;
}

// ---- test patterns and user data ----

int32_t SAL_IMX556_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr char kFn[] = "SAL_IMX556_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTestPattern\n");
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_SetTestPattern ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  DAL_Context* dal = ctx->DAL_context;
  // Off first, also when the pattern is refused below. When that switches
  // the bridge's pattern off, a refusal or failure still moves the embedded
  // lines back behind the image and gives the bridge its sizes, so that the
  // frame layout follows the bridge; the refusal's code is the answer.
  const bool bridge_was_on = dal->cx3_test_pattern_on != 0;
  dal->cx3_test_pattern_on = 0;
  auto relayout = [ctx, bridge_was_on]() {
    if (!bridge_was_on) return;
    if (SAL_IMX556_SetWidthAndHeight(ctx) == GC_ERR_SUCCESS) {
      (void)SAL_IMX_MIPI_UpdatePayloadSize(ctx);
    }
  };
  auto unsupported = [pattern, &relayout]() {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    relayout();
    return GC_ERR_NOT_IMPLEMENTED;
  };

  const uint32_t selector = ctx->definition.TestPatternGeneratorSelector.value;
  if (selector == kGeneratorSensor) {
    const SensorPattern* found = nullptr;
    for (const SensorPattern& p : kSensorPatterns) {
      if (p.pattern == pattern) found = &p;
    }
    if (found == nullptr) return unsupported();
    r = WriteSensor(ctx, SAL_IMX556_REG_PATTERN_ON, found->enable, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) {
      r = WriteLowHigh(ctx, SAL_IMX556_REG_PATTERN_LOW, SAL_IMX556_REG_PATTERN_HIGH, found->value,
                       0xFFu, kFn, __LINE__);
    }
    if (r != GC_ERR_SUCCESS) {
      relayout();
      return r;
    }
    ctx->sensor_test_pattern = pattern;
  } else if (selector == kGeneratorBridge) {
    if (pattern != kPatternOff && pattern != kPatternBridgeCounter) return unsupported();
    dal->cx3_test_pattern_on = pattern == kPatternBridgeCounter ? 1 : 0;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_SetTestPattern - ERROR: invalid selector\n");
    relayout();
    return GC_ERR_NOT_IMPLEMENTED;
  }

  ctx->definition.TestPattern.value = pattern;
  // The embedded lines move between leader and trailer; with the bridge's
  // pattern the bridge learns the frame sizes.
  r = Expect(SAL_IMX556_SetWidthAndHeight(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn, __LINE__);
  return r;
}

int32_t SAL_IMX556_SetImageUserData(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_IMX556_SetImageUserData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  return WriteSensor(ctx, SAL_IMX556_REG_USER_DATA, value & 0xFFu, kFn, __LINE__);
}

// ---- streaming ----

int32_t SAL_IMX556_AcquisitionStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX556_AcquisitionStart";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_AcquisitionStart\n");
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = SetStreaming(ctx, kStreamingOn, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_AcquisitionStart(ctx);
}

int32_t SAL_IMX556_AcquisitionStop(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX556_AcquisitionStop";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_AcquisitionStop\n");
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = SetStreaming(ctx, kStreamingOff, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}

// ---- digital lines ----

int32_t SAL_IMX556_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX556_IsLineMode_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  uint32_t lines = 0;
  if (mode == kLineModeInput) {
    lines = kInputLines;
  } else if (mode == kLineModeOutput) {
    lines = SAL_IMX556_DIGITAL_LINES;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_IsLineMode_Settable Error: Undefined LineMode (%d)\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line < lines) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "SAL_IMX556_IsLineMode_Settable Error: Invalid Line Selector (%d)\n",
         static_cast<int>(line));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_IMX556_IsLineSource_Settable(SAL_Context* ctx, uint32_t source) {
  static constexpr char kFn[] = "SAL_IMX556_IsLineSource_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line >= SAL_IMX556_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_IsLineSource_Settable Error: Invalid Line Selector (%d)\n",
           static_cast<int>(line));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  for (uint32_t allowed : kLineSources) {
    if (source == allowed) return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX556_IsLineSource_Settable Error: Invalid Line Source (%d)\n",
         static_cast<int>(source));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_IMX556_SetLineMode(SAL_Context* ctx, uint32_t mode) {
  return SetLineByte(ctx, mode, kLineMode);
}

int32_t SAL_IMX556_SetLineSource(SAL_Context* ctx, uint32_t source) {
  return SetLineByte(ctx, source, kLineSource);
}

int32_t SAL_IMX556_GetLineMode(SAL_Context* ctx, uint32_t* line_mode) {
  return AnswerLineByte(ctx, line_mode, "line_mode", "SAL_IMX556_GetLineMode", __LINE__,
                        &SAL_IMX556_LineEntry::line_mode);
}

int32_t SAL_IMX556_GetLineSource(SAL_Context* ctx, uint32_t* line_source) {
  return AnswerLineByte(ctx, line_source, "line_source", "SAL_IMX556_GetLineSource", __LINE__,
                        &SAL_IMX556_LineEntry::line_source);
}

int32_t SAL_IMX556_GetLineFormat(SAL_Context* ctx, uint32_t* line_format) {
  static constexpr char kFn[] = "SAL_IMX556_GetLineFormat";
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, line_format,
                                        {kFn, __LINE__, __LINE__, "line_format"});
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line >= SAL_IMX556_DIGITAL_LINES) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_GetLineFormat Error: Invalid Line Selector (%d)\n",
           static_cast<int>(line));
    return GC_ERR_INVALID_PARAMETER;
  }
  *line_format = line < kFirstFormat2Line ? 1 : 2;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_InitializeAllCameraLines(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX556_InitializeAllCameraLines";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  // A table from an earlier Initialize is zeroed again, not replaced.
  if (!SAL_IMX556_ZeroedBlock(ctx->spec_contexts.spec_context4, SAL_IMX556_LINE_TABLE_BYTES)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_InitializeAllCameraLines Error: Mempory allocation\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  const SAL_Handlers& h = ctx->handlers;
  for (uint32_t line = 0; line < SAL_IMX556_DIGITAL_LINES; ++line) {
    const LineDefault& set_up = kLineDefaults[line];
    int32_t r = CallSlot(h.SetLineSelector, ctx, line, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineMode, ctx, set_up.mode, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, set_up.source, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- trigger ----

int32_t SAL_IMX556_SetTriggerSelector(SAL_Context* ctx, uint32_t selector) {
  const char* fn = kTriggerSelector.function;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, fn, __LINE__);
  SAL_IMX556_LineEntry* entry = nullptr;
  int32_t r = TriggerEntry(ctx, fn, __LINE__, &entry);
  if (r == GC_ERR_SUCCESS) {
    r = CheckSettable(ctx->handlers.IsTriggerSelector_Settable, ctx, selector, fn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;
  TriggerWord word = StoredTriggerWord(ctx);
  word.selector = selector;
  return SendTriggerWord(ctx, entry, word, selector, kTriggerSelector);
}

int32_t SAL_IMX556_SetTriggerActivation(SAL_Context* ctx, uint32_t activation) {
  const char* fn = kTriggerActivation.function;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, fn, __LINE__);
  SAL_IMX556_LineEntry* entry = nullptr;
  const int32_t r = TriggerEntry(ctx, fn, __LINE__, &entry);
  if (r != GC_ERR_SUCCESS) return r;
  // The activation is checked with the trigger word.
  TriggerWord word = StoredTriggerWord(ctx);
  word.activation = activation;
  return SendTriggerWord(ctx, entry, word, activation, kTriggerActivation);
}

int32_t SAL_IMX556_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  const char* fn = kTriggerMode.function;
  int32_t r = GuardRegisters(ctx, fn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX556_LineEntry* entry = nullptr;
  r = TriggerEntry(ctx, fn, __LINE__, &entry);
  if (r == GC_ERR_SUCCESS) {
    r = CheckSettable(ctx->handlers.IsTriggerMode_Settable, ctx, mode, fn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;
  const RegisterValue(&set)[kTriggerSetSize] = mode == kTriggerOn ? kTriggeredSet : kFreeRunSet;
  for (const RegisterValue& rv : set) {
    r = WriteSensor(ctx, rv.address, rv.value, fn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }
  TriggerWord word = StoredTriggerWord(ctx);
  word.mode = mode;
  return SendTriggerWord(ctx, entry, word, mode, kTriggerMode);
}
