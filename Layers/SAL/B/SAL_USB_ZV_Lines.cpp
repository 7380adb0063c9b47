// The ZV USB family's lines, input-line debounce and device information
// handlers.
#include "Layers/SAL/B/SAL_USB_ZV_Lines.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Answers the camera family's line, debounce and device-information features by translating
// between feature values and camera registers, USB commands, flash and status bytes. Selectors
// stored in ctx->definition decide which line, firmware word or probe a later call works on, so
// the selector has to be set first. Setters that write to the camera update the cached definition
// only after the write succeeded, so a failed access leaves the old value in place. The two
// debounce edges share one implementation driven by a descriptor, and thin handlers made by a
// macro connect it to the public names.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;
// The layer's own "not settable" answer.
constexpr int32_t kNotSettable = -10003;

// Camera accesses below pass their result through here together with the handler's name; callers
// go on only when GC_ERR_SUCCESS comes back.
[[nodiscard]] int32_t Expect(int32_t code, const char* function) { return SAL_USB_ZV_Expect(code, function); }

// Pass registers as true when the handler needs register access, and as false when it works from
// cached data or tests the access itself. A getter also passes its output pointer with the name to
// report for it.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, bool registers,
              const char* output_name = nullptr, const void* output = nullptr) {
  return SAL_USB_ZV_Guard(ctx, function, registers, output_name, output);
}

// A text getter's guard: context, buffer ("val"), length ("size"), then
// register access.
[[nodiscard]] int32_t GuardText(SAL_Context* ctx, const char* buffer, size_t length, const char* function) {
  // Register access is tested last, so a null buffer or zero length is reported as an argument
  // error even on a device without access. The zero test also protects CopyText, which writes at
  // length - 1.
  int32_t r = Guard(ctx, function, false, "val", buffer);
  if (r != GC_ERR_SUCCESS) return r;
  if (length == 0) return SAL_Kit_ArgumentZero(kFile, "size", function, kLine);
  return SAL_Kit_HasRegisterAccess(ctx) ? GC_ERR_SUCCESS : GC_ERR_NOT_IMPLEMENTED;
}

// The text cut to the caller's length and always ended there; the rest of
// the buffer is zeroed.
void CopyText(char* buffer, size_t length, const char* text) {
  std::strncpy(buffer, text, length);
  // strncpy adds no terminator when the text fills the buffer: "1234" into 4 bytes copies all four
  // characters, and this store leaves "123". With a length of 0 the index would wrap, so callers
  // must have refused it before.
  buffer[length - 1] = '\0';
}

[[nodiscard]] int32_t ReadReg(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function) {
  return Expect(SAL_Kit_ReadCameraRegister(ctx, reg, value), function);
}

[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function) {
  return Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function);
}

// SetLineSelector stores any number, so the result must be compared with SAL_USB_ZV_LINE_COUNT
// before it serves as an index or goes into FieldShift, which needs a line of at least 2.
[[nodiscard]] uint32_t Selector(const SAL_Context* ctx) { return ctx->definition.LineSelector.value; }

// ---- line sources ----

constexpr uint32_t kRefused = 0xFFFFFFFFu;

// One LineSource code: line 1's source code in register 3 (bit 8 for off
// and on: 0 clear, 1 set, kRefused kept) and the field of lines 2-4.
struct SourceCode {
  // The LineSource value as the feature's caller sees it; the other columns are its register
  // forms.
  uint32_t code;
  // Written and compared unshifted under SAL_USB_ZV_LINE1_SOURCE_MASK.
  uint32_t line1;
  // Here kRefused does not refuse the source; it means the level bit is neither written nor
  // compared.
  uint32_t line1_level;
  uint32_t field;
};

constexpr SourceCode kSources[] = {
    {0, 1, 0, 8},                    // off
    {1, 1, 1, 0},                    // on
    {2, 3, kRefused, 2},             // frame active
    {4, 2, kRefused, 1},             // exposure active
    {6, 4, kRefused, kRefused},      // frame trigger wait
    {8, 6, kRefused, kRefused},      // exposure pulse
    {10, 7, kRefused, kRefused},     // busy
};

// Returns null for a code without a row, such as 3, which SetLineSource answers with kNotSettable.
const SourceCode* SourceOf(uint32_t code) {
  for (const SourceCode& s : kSources) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

// The 4-bit field of register 7 that line 2, 3 or 4 uses.
[[nodiscard]] uint32_t FieldShift(uint32_t line) { return (line - 2) * 4; }

// The level bit of each line in register 4.
constexpr uint32_t kLevelBits[SAL_USB_ZV_LINE_COUNT] = {11, 10, 4, 5, 6};

}  // namespace

// ---------------------------------------------------------------------------
// Lines.

int32_t SAL_USB_ZV_SetLineSelector(SAL_Context* ctx, uint32_t value) {
  // Only the cache changes, and the value is not compared with the line count here; the handlers
  // that use the selector do that. Register access is still required.
  const int32_t r = Guard(ctx, "SAL_USB_ZV_SetLineSelector", true);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.LineSelector.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_SetLineMode(SAL_Context* ctx, uint32_t value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_SetLineMode", true);
  if (r != GC_ERR_SUCCESS) return r;
  if (value > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetLineMode Error: Invalid line selected\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t line = Selector(ctx);
  if (line >= SAL_USB_ZV_LINE_COUNT) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_IsLineMode_Settable Error: Invalid Line Selector\n");
    return kNotSettable;
  }
  // Line 0 is an input, the others outputs.
  if ((line == 0) != (value == 0)) return GC_ERR_ERROR;
  ctx->definition.LineMode.value = value;
  return GC_ERR_SUCCESS;
}

// Makes the same match as SetLineMode without storing anything and without asking for register
// access. A mode that does not fit the line gives kNotSettable.
int32_t SAL_USB_ZV_IsLineMode_Settable(SAL_Context* ctx, uint32_t value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_IsLineMode_Settable", false);
  if (r != GC_ERR_SUCCESS) return r;
  if (value > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_IsLineMode_Settable Error: Undefined LineMode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t line = Selector(ctx);
  if (value == 0 ? line == 0 : line >= 1 && line < SAL_USB_ZV_LINE_COUNT) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_IsLineMode_Settable Error: Invalid Line Selector\n");
  return kNotSettable;
}

// The answer is derived from the selected line, not from the cached LineMode or a register, so it
// is right even before SetLineMode was called.
int32_t SAL_USB_ZV_GetLineMode(SAL_Context* ctx, uint32_t* value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_GetLineMode", true, "line_mode", value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = Selector(ctx);
  if (line >= SAL_USB_ZV_LINE_COUNT) return kNotSettable;
  *value = line == 0 ? 0 : 1;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GetLineFormat(SAL_Context* ctx, uint32_t* value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_GetLineFormat", false, "line_format", value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = Selector(ctx);
  if (line >= SAL_USB_ZV_LINE_COUNT) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GetLineFormat Error: Invalid Line Selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  *value = line <= 1 ? 0 : 2;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_SetLineInverter(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetLineInverter";
  int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (value >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetLineInverter Error: Invalid mode selected %d\n", value);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t line = Selector(ctx);
  if (line >= SAL_USB_ZV_LINE_COUNT) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetLineInverter Error: Invalid Line Selector\n");
    return kNotSettable;
  }
  // Lines 2-4 have no inverter in the camera: the value is only cached.
  if (line <= 1) {
    const uint32_t bit = line == 0 ? SAL_USB_ZV_LINE0_INVERTER : SAL_USB_ZV_LINE1_INVERTER;
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_USB_ZV_REG_LINES, bit,
                                     value == 1 ? bit : 0, kFn, kLine, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.LineInverter.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GetLineInverter(SAL_Context* ctx, uint32_t* value) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetLineInverter";
  int32_t r = Guard(ctx, kFn, true, "line_inverter", value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = Selector(ctx);
  if (line >= SAL_USB_ZV_LINE_COUNT) return kNotSettable;
  // No register bit exists for these lines, so the answer is the value last cached by
  // SetLineInverter. The cache is a single value, not one for each line.
  if (line >= 2) {
    *value = ctx->definition.LineInverter.value;
    return GC_ERR_SUCCESS;
  }
  uint32_t lines = 0;
  r = ReadReg(ctx, SAL_USB_ZV_REG_LINES, &lines, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bit = line == 0 ? SAL_USB_ZV_LINE0_INVERTER : SAL_USB_ZV_LINE1_INVERTER;
  *value = (lines & bit) != 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_SetLineSource(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetLineSource";
  int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = Selector(ctx);
  if (line == 0 || line >= SAL_USB_ZV_LINE_COUNT) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetLineSource Error: Invalid Line Selector\n");
    return kNotSettable;
  }
  const SourceCode* source = SourceOf(value);
  if (source == nullptr || (line >= 2 && source->field == kRefused)) return kNotSettable;
  if (line == 1) {
    // The level bit joins the mask only for off and on. Source 0 writes code 1 with the level
    // cleared, source 1 writes code 1 with the level set, and source 2 writes code 3 and leaves
    // the level as it was.
    uint32_t mask = SAL_USB_ZV_LINE1_SOURCE_MASK;
    uint32_t bits = source->line1;
    if (source->line1_level != kRefused) {
      mask |= SAL_USB_ZV_LINE1_LEVEL;
      if (source->line1_level == 1) bits |= SAL_USB_ZV_LINE1_LEVEL;
    }
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_USB_ZV_REG_LINES, mask, bits, kFn, kLine,
                                     kLine);
  } else {
    const uint32_t shift = FieldShift(line);
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_USB_ZV_REG_LINE_SOURCES, 0xFu << shift,
                                     source->field << shift, kFn, kLine, kLine);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // GetLineSource falls back on this value when the register content matches no row of the table.
  ctx->definition.LineSource.value = value;
  return GC_ERR_SUCCESS;
}

// Reads the register back and searches the source table in reverse, so the answer follows the
// camera's state and not merely the last value set. The cache is used only for a content the table
// does not know.
int32_t SAL_USB_ZV_GetLineSource(SAL_Context* ctx, uint32_t* value) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetLineSource";
  int32_t r = Guard(ctx, kFn, true, "line_source", value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = Selector(ctx);
  if (line == 0 || line >= SAL_USB_ZV_LINE_COUNT) return kNotSettable;
  uint32_t reg = 0;
  if (line == 1) {
    r = ReadReg(ctx, SAL_USB_ZV_REG_LINES, &reg, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t code = reg & SAL_USB_ZV_LINE1_SOURCE_MASK;
    if (code == 0) {
      *value = 0;
      return GC_ERR_SUCCESS;
    }
    for (const SourceCode& s : kSources) {
      if (s.line1 != code) continue;
      // Code 1 fits both off and on, and the level bit decides. With the bit set the off row is
      // skipped and the search goes on to the on row.
      if (s.line1_level != kRefused && s.line1_level != ((reg & SAL_USB_ZV_LINE1_LEVEL) != 0 ? 1u : 0u)) {
        continue;
      }
      *value = s.code;
      return GC_ERR_SUCCESS;
    }
    // A code without a source (5) answers the cached source.
    *value = ctx->definition.LineSource.value;
    return GC_ERR_SUCCESS;
  }
  r = ReadReg(ctx, SAL_USB_ZV_REG_LINE_SOURCES, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t field = (reg >> FieldShift(line)) & 0xF;
  // Rows with kRefused cannot match by accident, since the field is at most 0xF.
  for (const SourceCode& s : kSources) {
    if (s.field == field) {
      *value = s.code;
      return GC_ERR_SUCCESS;
    }
  }
  // A field without a source answers the cached source.
  *value = ctx->definition.LineSource.value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GetLineStatus(SAL_Context* ctx, uint32_t* value) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetLineStatus";
  int32_t r = Guard(ctx, kFn, true, "line_status", value);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t levels = 0;
  r = ReadReg(ctx, SAL_USB_ZV_REG_TRIGGER, &levels, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t line = Selector(ctx);
  // This must come before the table lookup below, which would otherwise read past the end. As the
  // register is read first, a failed access is reported ahead of a bad selector.
  if (line >= SAL_USB_ZV_LINE_COUNT) return GC_ERR_INVALID_PARAMETER;
  *value = (levels >> kLevelBits[line]) & 1;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Debounce of the input line.

int32_t SAL_USB_ZV_CheckDebounce_Capability(SAL_Context* ctx) {
  // Asks the camera's control register on each call and caches nothing, so each debounce handler
  // that gets this far costs a register read. A failed read returns its own code here, but the
  // callers below replace it with theirs.
  static constexpr char kFn[] = "SAL_USB_ZV_CheckDebounce_Capability";
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t control = 0;
  const int32_t r = ReadReg(ctx, SAL_USB_ZV_REG_CONTROL, &control, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return (control & SAL_USB_ZV_CONTROL_DEBOUNCE) != 0 ? GC_ERR_SUCCESS : GC_ERR_NOT_IMPLEMENTED;
}

namespace {

// One edge's filter: its register, its cached range and its handler names.
struct Edge {
  uint32_t reg;
  // A pointer to member, so that the same functions reach the rising or the falling range in
  // whichever context they are given.
  SAL_FeatureRangeU32 SAL_CameraDefinition::*range;
  const char* set;
  const char* is_settable;
  // A format that takes the value, the minimum and the maximum, in that order.
  const char* range_message;
  // A format that takes the value, the minimum and the increment, in that order.
  const char* increment_message;
  // Indexed by Component, so the order has to match that enum.
  const char* getters[4];  // value, _Min, _Max, _Inc
};

constexpr Edge kRising = {
    SAL_USB_ZV_REG_DEBOUNCE_RISING,
    &SAL_CameraDefinition::LineDebounceTimeRisingEdge,
    "SAL_USB_ZV_SetLineDebounceTimeRisingEdge",
    "SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable",
    "SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable error: out of range %d (%d,%d)\n",
    "SAL_USB_ZVH_IsLineDebounceTimeRisingEdge_Settable error: out of increment val:%d "
    "(min:%d,inc:%d)\n",
    {"SAL_USB_ZV_GetLineDebounceTimeRisingEdge", "SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Min",
     "SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Max",
     "SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Inc"}};

constexpr Edge kFalling = {
    SAL_USB_ZV_REG_DEBOUNCE_FALLING,
    &SAL_CameraDefinition::LineDebounceTimeFallingEdge,
    "SAL_USB_ZV_SetLineDebounceTimeFallingEdge",
    "SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable",
    "SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable error: out of range %d (%d,%d)\n",
    "SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable error: out of increment val:%d "
    "(min:%d,inc:%d)\n",
    {"SAL_USB_ZV_GetLineDebounceTimeFallingEdge", "SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Min",
     "SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Max",
     "SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Inc"}};

// Any failure of the capability test, a failed register read included, becomes
// GC_ERR_NOT_IMPLEMENTED. Minimum, maximum and step are tested by IsDebounceSettable; here the
// value only has to fit the register.
[[nodiscard]] int32_t SetDebounce(const Edge& edge, SAL_Context* ctx, uint32_t value) {
  if (SAL_USB_ZV_CheckDebounce_Capability(ctx) != GC_ERR_SUCCESS) return GC_ERR_NOT_IMPLEMENTED;
  int32_t r = Guard(ctx, edge.set, true);
  if (r != GC_ERR_SUCCESS) return r;
  // The register holds half the time in 16 bits.
  const uint32_t halved = value >> 1;
  // The largest time accepted is 131071, which halves to 65535; 131072 halves to 65536 and is
  // refused before anything is written.
  if (halved > 0xFFFF) return GC_ERR_INVALID_VALUE;
  r = WriteReg(ctx, edge.reg, halved, edge.set);
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*edge.range).value = value;
  return GC_ERR_SUCCESS;
}

// Tests in order that the feature is available, that the camera has the filter, that the value is
// in range and that it lies on a step. Nothing is stored or written.
[[nodiscard]] int32_t IsDebounceSettable(const Edge& edge, SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, edge.is_settable, kLine);
  const SAL_FeatureRangeU32& f = ctx->definition.*edge.range;
  if (f.available == 0) return kNotSettable;
  if (SAL_USB_ZV_CheckDebounce_Capability(ctx) != GC_ERR_SUCCESS) return kNotSettable;
  if (value < f.min || value > f.max) {
    KV_LOG(KV_DL_FATAL, edge.range_message, value, f.min, f.max);
    return GC_ERR_INVALID_VALUE;
  }
  // Steps count from the minimum, not from 0: with a minimum of 10 and an increment of 4, 18
  // passes and 20 does not. The range test above keeps the subtraction from wrapping, and an
  // increment of 0 skips the test instead of dividing by zero.
  if (f.inc != 0 && (value - f.min) % f.inc != 0) {
    KV_LOG(KV_DL_FATAL, edge.increment_message, value, f.min, f.inc);
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// The values serve as indexes into Edge::getters, so a new component needs a name at the same
// position there.
enum class Component { kValue, kMin, kMax, kInc };

// Serves the value and its limits from the cached range; the camera is asked only whether it has
// the filter. On failure the output is left untouched, and both an unavailable feature and a
// missing filter give GC_ERR_NOT_AVAILABLE.
[[nodiscard]] int32_t GetDebounce(const Edge& edge, Component component, SAL_Context* ctx, uint32_t* out) {
  const char* name = edge.getters[static_cast<int>(component)];
  const int32_t r = Guard(ctx, name, false, "value", out);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_FeatureRangeU32& f = ctx->definition.*edge.range;
  if (f.available == 0) {
    KV_LOG(KV_DL_TRACE, "%s - error: feature not available on this camera\n", name);
    return GC_ERR_NOT_AVAILABLE;
  }
  if (SAL_USB_ZV_CheckDebounce_Capability(ctx) != GC_ERR_SUCCESS) return GC_ERR_NOT_AVAILABLE;
  switch (component) {
    // The time as SetDebounce cached it in full, not the halved number in the register.
    case Component::kValue: *out = f.value; break;
    case Component::kMin: *out = f.min; break;
    case Component::kMax: *out = f.max; break;
    // The camera's step, whatever the definition says.
    case Component::kInc: *out = SAL_USB_ZV_DEBOUNCE_INC; break;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Each feature operation needs a plain function of its own name, so the macro writes the six
// forwarding handlers of an edge. E is pasted into the names and edge is the descriptor handed on;
// the two must belong together.
#define SAL_USB_ZV_DEBOUNCE_HANDLERS(E, edge)                                                 \
  int32_t SAL_USB_ZV_SetLineDebounceTime##E(SAL_Context* ctx, uint32_t value) {              \
    return SetDebounce(edge, ctx, value);                                                     \
  }                                                                                           \
  int32_t SAL_USB_ZV_IsLineDebounceTime##E##_Settable(SAL_Context* ctx, uint32_t value) {    \
    return IsDebounceSettable(edge, ctx, value);                                              \
  }                                                                                           \
  int32_t SAL_USB_ZV_GetLineDebounceTime##E(SAL_Context* ctx, uint32_t* value) {             \
    return GetDebounce(edge, Component::kValue, ctx, value);                                  \
  }                                                                                           \
  int32_t SAL_USB_ZV_GetLineDebounceTime##E##_Min(SAL_Context* ctx, uint32_t* value) {       \
    return GetDebounce(edge, Component::kMin, ctx, value);                                    \
  }                                                                                           \
  int32_t SAL_USB_ZV_GetLineDebounceTime##E##_Max(SAL_Context* ctx, uint32_t* value) {       \
    return GetDebounce(edge, Component::kMax, ctx, value);                                    \
  }                                                                                           \
  int32_t SAL_USB_ZV_GetLineDebounceTime##E##_Inc(SAL_Context* ctx, uint32_t* value) {       \
    return GetDebounce(edge, Component::kInc, ctx, value);                                    \
  }

SAL_USB_ZV_DEBOUNCE_HANDLERS(RisingEdge, kRising)
SAL_USB_ZV_DEBOUNCE_HANDLERS(FallingEdge, kFalling)
#undef SAL_USB_ZV_DEBOUNCE_HANDLERS

// ---------------------------------------------------------------------------
// Device information and service.

int32_t SAL_USB_ZV_GetDeviceUserID(SAL_Context* ctx, char* buffer, size_t length) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetDeviceUserID";
  int32_t r = GuardText(ctx, buffer, length, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Asks for no more bytes than the buffer can take: a length of 8 reads 8 bytes, a length of 64
  // reads only the size of the id. The command writes straight into the caller's buffer.
  const uint32_t n = length < SAL_USB_ZV_USER_ID_SIZE ? static_cast<uint32_t>(length)
                                                      : SAL_USB_ZV_USER_ID_SIZE;
  r = Expect(USB_SendCommand(ctx->DAL_context, SAL_USB_ZV_USER_ID_READ, SAL_USB_ZV_USER_ID_VALUE,
                             SAL_USB_ZV_USER_ID_INDEX, nullptr, 0, buffer, n, nullptr),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The text ends after the bytes read: a caller's longer buffer holds no
  // stale bytes after a full 16-character id. Erased bytes (0xFF) are no
  // characters.
  std::memset(buffer + n, 0, length - n);
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<uint8_t>(buffer[i]) == 0xFF) buffer[i] = '\0';
  }
  return GC_ERR_SUCCESS;
}

// Stores the id in the camera as one block of fixed size. The definition keeps no copy, and
// GetDeviceUserID reads the id back from the device.
int32_t SAL_USB_ZV_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t length) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetDeviceUserID";
  int32_t r = Guard(ctx, kFn, false, "string", text);
  if (r != GC_ERR_SUCCESS) return r;
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // The text ends at its terminator or at the caller's length.
  const size_t n = strnlen(text, length);
  // A text that is too long is refused rather than cut, before anything is sent. One of exactly
  // the full size is accepted and then has no terminator in the block.
  if (n > SAL_USB_ZV_USER_ID_SIZE) return GC_ERR_OUT_OF_MEMORY;
  // The zeros matter because the whole block is always sent: "cam1" is followed by zero bytes that
  // overwrite the rest of a longer earlier id.
  uint8_t block[SAL_USB_ZV_USER_ID_SIZE] = {};
  std::memcpy(block, text, n);
  r = Expect(USB_SendCommand(ctx->DAL_context, SAL_USB_ZV_USER_ID_WRITE, SAL_USB_ZV_USER_ID_VALUE,
                             SAL_USB_ZV_USER_ID_INDEX, block, sizeof(block), nullptr, 0, nullptr),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  return GC_ERR_SUCCESS;
}

// The id is the product id from the USB descriptor printed in decimal, so 0x1234 reads "4660". It
// comes from the record kept on the host, without a camera access.
int32_t SAL_USB_ZV_GetDeviceID(SAL_Context* ctx, char* buffer, size_t length) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetDeviceID";
  const int32_t r = GuardText(ctx, buffer, length, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The USB back end keeps its device record as the driver handle.
  const auto* device = static_cast<const USB_DeviceHandle*>(ctx->DAL_context->os_driver_handle);
  // Without a device record there is no descriptor to read, so this must stay ahead of the access
  // below.
  if (device == nullptr) return Expect(GC_ERR_NOT_AVAILABLE, kFn);
  char text[20] = {};
  std::snprintf(text, sizeof(text), "%d", static_cast<int>(device->descriptor.idProduct));
  CopyText(buffer, length, text);
  return GC_ERR_SUCCESS;
}

namespace {

// Where each firmware version selector reads its word: unit and address.
struct FirmwareWord {
  uint32_t unit;
  uint32_t address;
};
// The row number is the DeviceFirmwareVersionSelector value, so rows must not be reordered, and
// kMcuSelector has to keep pointing at the microcontroller row.
constexpr FirmwareWord kFirmwareWords[] = {
    {DAL_UNIT_CAMERA_REG, SAL_USB_ZV_REG_FIRMWARE_VERSION},  // FPGA
    {DAL_UNIT_CPU, 0xC0},                                     // USB controller
    {DAL_UNIT_MCU, 5},                                        // microcontroller
    {DAL_UNIT_MCU_2, 0xFC0E},
};
constexpr uint32_t kMcuSelector = 2;
// From this word on the microcontroller's version text tells its version.
constexpr uint32_t kMcuTextFrom = 0x300;
constexpr uint32_t kMcuFirmware = 2;

}  // namespace

// Reads one version word from the unit the selector names and prints its high and low byte in
// hexadecimal, as major and minor. The microcontroller may need a second query, because from
// kMcuTextFrom on the word itself is not the version shown.
int32_t SAL_USB_ZV_GetDeviceFirmwareVersion(SAL_Context* ctx, char* buffer, size_t length) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetDeviceFirmwareVersion";
  int32_t r = GuardText(ctx, buffer, length, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.DeviceFirmwareVersionSelector.value;
  // Keeps the selector inside the table, whatever was stored in the definition.
  if (selector >= std::size(kFirmwareWords)) {
    KV_LOG(KV_DL_WARNING,
           "SAL_USB_ZV_GetDeviceFirmwareVersion Warning: not implemented "
           "DeviceFirmwareVersionSelector:%d\n",
           selector);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  DAL_Context* dal = ctx->DAL_context;
  const FirmwareWord& source = kFirmwareWords[selector];
  uint32_t word = 0;
  r = Expect(dal->handlers.GetReg(dal, source.unit, source.address, &word), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the low 16 bits carry the version; the rest would disturb the comparison with
  // kMcuTextFrom.
  word &= 0xFFFF;
  if (selector == kMcuSelector && word >= kMcuTextFrom) {
    uint32_t packed = 0;
    r = Expect(SL_ZV_GetMCUverInt(ctx, kMcuFirmware, &packed), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // Drops the lowest byte of the packed version: 0x00031204 becomes 0x0312 and prints as
    // "03.12".
    word = (packed >> 8) & 0xFFFF;  // major and minor
  }
  char text[16] = {};
  std::snprintf(text, sizeof(text), "%02x.%02x", (word >> 8) & 0xFF, word & 0xFF);
  KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetDeviceFirmwareVersionSelector %d %s \n", selector, text);
  CopyText(buffer, length, text);
  return GC_ERR_SUCCESS;
}

// Leaves the decision about valid values to the handler in the
// IsDeviceFirmwareVersionSelector_Settable slot and stores the value only when that agrees. The
// camera is not accessed until GetDeviceFirmwareVersion runs.
int32_t SAL_USB_ZV_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetDeviceFirmwareVersionSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r =
      SAL_Kit_CallSlot(ctx->handlers.IsDeviceFirmwareVersionSelector_Settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  KV_LOG(KV_DL_TRACE, "SAL_USB_ZV_SetDeviceFirmwareVersionSelector Value:%d \n", value);
  ctx->definition.DeviceFirmwareVersionSelector.value = value;
  return GC_ERR_SUCCESS;
}

// Passes the read to the flash handler of the MAL context. A missing context, MAL context or
// handler is reported as a zero argument instead of being dereferenced.
int32_t SAL_USB_ZV_Flash_Read32(SAL_Context* ctx, uint32_t address, uint8_t* buffer,
                                uint32_t count) {
  static constexpr char kFn[] = "SAL_USB_ZV_Flash_Read32";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  MAL_Context* mal = ctx->MAL_context;
  if (mal == nullptr) return SAL_Kit_ArgumentZero(kFile, "mal", kFn, kLine);
  if (mal->handlers.Flash_Read == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "mal->Read", kFn, kLine);
  }
  return mal->handlers.Flash_Read(mal, address, buffer, count);
}

int32_t SAL_USB_ZV_GetDeviceVersion(SAL_Context* ctx, char* buffer, size_t length) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetDeviceVersion";
  // GuardText is not used here because the record comes through the flash handler, so register
  // access is not demanded. The zero length test that CopyText relies on therefore follows
  // separately.
  const int32_t guard = Guard(ctx, kFn, false, "val", buffer);
  if (guard != GC_ERR_SUCCESS) return guard;
  if (length == 0) return SAL_Kit_ArgumentZero(kFile, "size", kFn, kLine);
  uint8_t record[SAL_USB_ZV_VERSION_RECORD_SIZE] = {};
  const int32_t r = Expect(SAL_USB_ZV_Flash_Read32(ctx, SAL_USB_ZV_VERSION_RECORD_ADDRESS, record,
                                                   sizeof(record)),
                           kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint8_t* word = record + SAL_USB_ZV_VERSION_WORD_OFFSET;
  char text[8] = {};
  // The word is stored low byte first: the bytes 0x34 0x12 print as "1234". Leading zeros are
  // kept, so the text has four digits.
  std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned>(word[0] | word[1] << 8));
  CopyText(buffer, length, text);
  return GC_ERR_SUCCESS;
}

// Whether a probe is allowed is decided by the IsProbeSelector_Settable slot; the stored number
// takes effect at the next GetProbeValue.
int32_t SAL_USB_ZV_SetProbeSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetProbeSelector";
  KV_LOG(KV_DL_TRACE, "SAL_USB_ZV_SetProbeSelector\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsProbeSelector_Settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  ctx->definition.ProbeSelector.value = value;
  return GC_ERR_SUCCESS;
}

namespace {

// The camera status bytes of probes 12 to 16.
struct Probe {
  uint32_t selector;
  // Position of the low byte; the high byte follows it, so offset + 1 must stay below kStatusSize.
  uint32_t offset;
};
constexpr Probe kProbes[] = {
    {12, 20},  // input voltage when bus powered
    {13, 4},   // Peltier element 1 voltage
    {14, 2},   // Peltier element 1 current
    {15, 12},  // Peltier element 2 voltage
    {16, 10},  // Peltier element 2 current
};
// Size of the buffer handed to USB_ZV_ReadCameraStatus, which gets no separate length, so it must
// not be made smaller than what that call fills in.
constexpr uint32_t kStatusSize = 44;

}  // namespace

// Looks up the selected probe, fetches a fresh camera status and converts one 16-bit word of it. A
// selector outside the table is refused before the camera is asked, and the result is both cached
// and returned.
int32_t SAL_USB_ZV_GetProbeValue(SAL_Context* ctx, float* value) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetProbeValue";
  KV_LOG(KV_DL_TRACE, "SAL_USB_ZV_GetProbeValue\n");
  int32_t r = Guard(ctx, kFn, true, "value", value);
  if (r != GC_ERR_SUCCESS) return r;
  const Probe* probe = nullptr;
  for (const Probe& p : kProbes) {
    if (p.selector == ctx->definition.ProbeSelector.value) probe = &p;
  }
  if (probe == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GetProbeValue Error: Unsupported ProbeSelector\n");
    return GC_ERR_ERROR;
  }
  uint8_t status[kStatusSize] = {};
  r = Expect(USB_ZV_ReadCameraStatus(ctx->DAL_context, status), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The word is signed and stored low byte first, and the cast restores the sign: the bytes 0x18
  // 0xFC give -1000 and so -1.0 after scaling. Without it the result would be 64.536.
  const auto raw = static_cast<int16_t>(status[probe->offset] | status[probe->offset + 1] << 8);
  const float p = static_cast<float>(raw * 0.001);
  ctx->definition.ProbeValue.value = p;
  *value = p;
  return GC_ERR_SUCCESS;
}

// Only passes the reset to the device; the cached definition is not changed here.
int32_t SAL_USB_ZV_DeviceReset(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_USB_ZV_DeviceReset";
  const int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SL_ResetDevice(ctx->DAL_context), kFn);
}

int32_t SAL_USB_ZV_IncrementDeviceModeID(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_USB_ZV_IncrementDeviceModeID";
  // Reports a null context as GC_ERR_INVALID_PARAMETER through its own log call, not through
  // SAL_Kit_CtxZero as the selector setters do.
  if (ctx == nullptr) {
    SAL_Kit_LogFatal(kFile, "ctx is NULL", kFn, kLine);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // The counter in the SAL context is the master. The DAL copy is overwritten with it rather than
  // counted separately, so the two agree after the call; the atomic store lets another thread pick
  // up the new value whole.
  ++ctx->device_mode_id;
  // Read by the back end on the acquisition path.
  std::atomic_ref<uint32_t>(ctx->DAL_context->device_mode_id).store(ctx->device_mode_id);
  return GC_ERR_SUCCESS;
}
