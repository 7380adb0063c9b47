// The ZV USB camera family's own handlers: image area, payload size, bit
// depth, trigger and acquisition, and the fill of the family's 80 slots.
#include "Layers/SAL/B/SAL_USB_ZV.h"

#include <cstdio>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "Layers/SAL/B/SAL_USB_ZV_Lines.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---------------------------------------------------------------------------
// The family's slots and their handlers.

#define SAL_USB_ZV_IMAGE_AREA_SLOTS(X, F)                                                    \
  X(Set##F, SAL_USB_ZV_Set##F)                                                               \
  X(Is##F##_Settable, SAL_USB_ZV_Is##F##_Settable)                                           \
  X(Get##F##_Capab, SAL_USB_ZV_Get##F##_Capab)                                               \
  X(Get##F, SAL_USB_ZV_Get##F)                                                               \
  X(Get##F##_Min, SAL_USB_ZV_Get##F##_Min)                                                   \
  X(Get##F##_Max, SAL_USB_ZV_Get##F##_Max)                                                   \
  X(Get##F##_Inc, SAL_USB_ZV_Get##F##_Inc)

// One edge name expands to seven slot and handler pairs. The edge is pasted into both names, so
// slot and handler must follow the same naming pattern.
#define SAL_USB_ZV_DEBOUNCE_SLOTS(X, E)                                                      \
  X(SetLineDebounceTime##E, SAL_USB_ZV_SetLineDebounceTime##E)                               \
  X(IsLineDebounceTime##E##_Settable, SAL_USB_ZV_IsLineDebounceTime##E##_Settable)           \
  X(GetLineDebounceTime##E##_Capab, SAL_USB_ZV_GetLineDebounceTime##E##_Capab)               \
  X(GetLineDebounceTime##E, SAL_USB_ZV_GetLineDebounceTime##E)                               \
  X(GetLineDebounceTime##E##_Min, SAL_USB_ZV_GetLineDebounceTime##E##_Min)                   \
  X(GetLineDebounceTime##E##_Max, SAL_USB_ZV_GetLineDebounceTime##E##_Max)                   \
  X(GetLineDebounceTime##E##_Inc, SAL_USB_ZV_GetLineDebounceTime##E##_Inc)

// slot member, handler
#define SAL_USB_ZV_OWN_SLOTS(X)                                                              \
  X(GetDeviceFirmwareVersion, SAL_USB_ZV_GetDeviceFirmwareVersion)                           \
  X(GetDeviceID, SAL_USB_ZV_GetDeviceID)                                                     \
  X(SetDeviceUserID, SAL_USB_ZV_SetDeviceUserID)                                             \
  X(GetDeviceUserID, SAL_USB_ZV_GetDeviceUserID)                                             \
  X(DeviceReset, SAL_USB_ZV_DeviceReset)                                                     \
  X(GetDeviceVersion, SAL_USB_ZV_GetDeviceVersion)                                           \
  X(SetDeviceFirmwareVersionSelector, SAL_USB_ZV_SetDeviceFirmwareVersionSelector)           \
  SAL_USB_ZV_IMAGE_AREA_SLOTS(X, Width)                                                      \
  SAL_USB_ZV_IMAGE_AREA_SLOTS(X, Height)                                                     \
  SAL_USB_ZV_IMAGE_AREA_SLOTS(X, OffsetX)                                                    \
  SAL_USB_ZV_IMAGE_AREA_SLOTS(X, OffsetY)                                                    \
  X(SetSensorBitDepth, SAL_USB_ZV_SetSensorBitDepth)                                         \
  X(AcquisitionStart, SAL_USB_ZV_AcquisitionStart)                                           \
  X(AcquisitionStop, SAL_USB_ZV_AcquisitionStop)                                             \
  X(SetTriggerSelector, SAL_USB_ZV_SetTriggerSelector)                                       \
  X(SetTriggerMode, SAL_USB_ZV_SetTriggerMode)                                               \
  X(GetTriggerMode, SAL_USB_ZV_GetTriggerMode)                                               \
  X(TriggerSoftware, SAL_USB_ZV_TriggerSoftware)                                             \
  X(SetTriggerSource, SAL_USB_ZV_SetTriggerSource)                                           \
  X(GetTriggerSource, SAL_USB_ZV_GetTriggerSource)                                           \
  X(SetTriggerActivation, SAL_USB_ZV_SetTriggerActivation)                                   \
  X(GetTriggerActivation, SAL_USB_ZV_GetTriggerActivation)                                   \
  X(SetAcquisitionBurstFrameCount, SAL_USB_ZV_SetAcquisitionBurstFrameCount)                 \
  X(SetAcquisitionFrameCount, SAL_USB_ZV_SetAcquisitionFrameCount)                           \
  X(AcquisitionAbort, SAL_USB_ZV_AcquisitionAbort)                                           \
  X(SetTriggerDelay, SAL_USB_ZV_SetTriggerDelay)                                             \
  X(GetTriggerDelay, SAL_USB_ZV_GetTriggerDelay)                                             \
  X(SetLineSelector, SAL_USB_ZV_SetLineSelector)                                             \
  X(SetLineMode, SAL_USB_ZV_SetLineMode)                                                     \
  X(IsLineMode_Settable, SAL_USB_ZV_IsLineMode_Settable)                                     \
  X(GetLineMode, SAL_USB_ZV_GetLineMode)                                                     \
  X(SetLineInverter, SAL_USB_ZV_SetLineInverter)                                             \
  X(GetLineInverter, SAL_USB_ZV_GetLineInverter)                                             \
  X(GetLineStatus, SAL_USB_ZV_GetLineStatus)                                                 \
  X(SetLineSource, SAL_USB_ZV_SetLineSource)                                                 \
  X(GetLineSource, SAL_USB_ZV_GetLineSource)                                                 \
  X(GetLineFormat, SAL_USB_ZV_GetLineFormat)                                                 \
  SAL_USB_ZV_DEBOUNCE_SLOTS(X, RisingEdge)                                                   \
  SAL_USB_ZV_DEBOUNCE_SLOTS(X, FallingEdge)                                                  \
  X(GetPayloadSize, SAL_USB_ZV_GetPayloadSize)                                               \
  X(GetPayloadSize_Max, SAL_USB_ZV_GetPayloadSize_Max)                                       \
  X(SetProbeSelector, SAL_USB_ZV_SetProbeSelector)                                           \
  X(GetProbeValue, SAL_USB_ZV_GetProbeValue)                                                 \
  X(IncrementDeviceModeID, SAL_USB_ZV_IncrementDeviceModeID)

namespace {

// Keeps the slot and drops the handler, so the list that fills the slots can also be checked at
// compile time.
#define SAL_USB_ZV_SLOT_NUMBER(member, handler) SAL_SLOT_##member,
constexpr SAL_HandlerSlot kOwnSlots[] = {SAL_USB_ZV_OWN_SLOTS(SAL_USB_ZV_SLOT_NUMBER)};
#undef SAL_USB_ZV_SLOT_NUMBER

// Four image area features with seven slots each, two debounce edges with seven each and 38 single
// entries make 28 + 14 + 38 = 80. Adding a slot to the list means raising the constant too.
static_assert(std::size(kOwnSlots) == SAL_USB_ZV_OWN_SLOT_COUNT, "the family writes 80 slots");
// A slot listed twice would otherwise compile, and the later handler would silently win in the
// fill.
static_assert(SAL_SlotsDistinct(kOwnSlots), "each slot is written once");

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// Shorthand for the family's failure form defined at the end of the file; the result is used as
// the step's code throughout.
[[nodiscard]] int32_t Expect(int32_t code, const char* function) { return SAL_USB_ZV_Expect(code, function); }

// Run this before touching the context. Pass registers as true when the handler goes on to use the
// DAL context, and name the output when there is a pointer to be checked.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, bool registers,
              const char* output_name = nullptr, const void* output = nullptr) {
  return SAL_USB_ZV_Guard(ctx, function, registers, output_name, output);
}

// The function name is that of the public handler, so a failed register step is reported under the
// handler that was called.
[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function) {
  return Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function);
}

[[nodiscard]] int32_t ReadReg(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function) {
  return Expect(SAL_Kit_ReadCameraRegister(ctx, reg, value), function);
}

// Callers pass bits equal to mask to set the field and 0 to clear it.
[[nodiscard]] int32_t ModifyReg(SAL_Context* ctx, uint32_t reg, uint32_t mask, uint32_t bits,
                  const char* function) {
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, reg, mask, bits, function, kLine, kLine);
}

// A vendor command without data through the SendCommand slot.
[[nodiscard]] int32_t VendorCommand(SAL_Context* ctx, uint16_t command, const char* function) {
  // Dereferences the DAL context unchecked, so callers must have passed Guard with registers set
  // to true; the start, stop and abort handlers do so through AcquisitionGuard.
  DAL_Context* dal = ctx->DAL_context;
  // Guard is asked about register access, not about this slot, so it is tested here before the
  // call.
  if (dal->handlers.SendCommand == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(dal->handlers.SendCommand(dal, command, nullptr, 0, nullptr, 0, nullptr),
                function);
}

// Low byte first: the bytes 0x34, 0x12 give 0x1234.
[[nodiscard]] uint16_t Read16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// The counterpart of Read16. Bits above 15 are dropped without notice, which is why
// WriteLeaderField compares the read-back with the full value.
void Put16(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

// ---- image area ----

struct ImageArea {
  // Used to build handler names and log texts, so it must match the spelling in the public
  // function names.
  const char* feature;  // "Width"
  // Pointers to members let one set of functions serve four features: the range is looked up in
  // the context's definition at each call.
  SAL_FeatureRangeU32 SAL_CameraDefinition::*range;
  // Names the slot, not a function, so Set runs whichever check is installed in the context at
  // that moment.
  SAL_IsSettableU32Fn SAL_Handlers::*check;
  // Byte position of the feature's 16-bit field in the leader copy; the camera address is derived
  // from the same number.
  uint32_t leader_byte;
  bool sets_payload;  // Width and Height refresh PayloadSize
};

// Width and Height carry true because they change the cached payload range; the two offsets below
// carry false.
constexpr ImageArea kWidth = {"Width", &SAL_CameraDefinition::Width,
                              &SAL_Handlers::IsWidth_Settable, SAL_USB_ZV_LEADER_WIDTH, true};
constexpr ImageArea kHeight = {"Height", &SAL_CameraDefinition::Height,
                               &SAL_Handlers::IsHeight_Settable, SAL_USB_ZV_LEADER_HEIGHT, true};
constexpr ImageArea kOffsetX = {"OffsetX", &SAL_CameraDefinition::OffsetX,
                                &SAL_Handlers::IsOffsetX_Settable, SAL_USB_ZV_LEADER_OFFSET_X,
                                false};
constexpr ImageArea kOffsetY = {"OffsetY", &SAL_CameraDefinition::OffsetY,
                                &SAL_Handlers::IsOffsetY_Settable, SAL_USB_ZV_LEADER_OFFSET_Y,
                                false};

// A handler's name: "SAL_USB_ZV_" + before + feature + after.
struct HandlerName {
  // The longest name built here, SAL_USB_ZV_IsOffsetX_Settable, has 29 characters. A longer one
  // would be cut by snprintf but still terminated.
  char text[64];
  HandlerName(const char* before, const ImageArea& area, const char* after = "") {
    std::snprintf(text, sizeof(text), "SAL_USB_ZV_%s%s%s", before, area.feature, after);
  }
};

// Checks a value against the cached range without touching the camera, so it needs only a context
// and no register access.
[[nodiscard]] int32_t IsSettable(const ImageArea& area, SAL_Context* ctx, uint32_t v) {
  // The temporary name lives until the end of this full expression, long enough for the call but
  // not for keeping the pointer.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, HandlerName("Is", area, "_Settable").text, kLine);
  const SAL_FeatureRangeU32& f = ctx->definition.*area.range;
  // This must come before the increment test: both numbers are unsigned, so v - f.min would wrap
  // for a value below the minimum.
  if (v < f.min || v > f.max) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_Is%s_Settable error: out of range %d (%d,%d)\n", area.feature,
           v, f.min, f.max);
    return GC_ERR_INVALID_VALUE;
  }
  // Steps count from the minimum, not from zero. With min 8 and inc 16, 40 passes as 32 % 16 is 0,
  // while 48 fails as 40 % 16 is 8. An increment of 0 accepts each value in range and avoids a
  // division by zero.
  if (f.inc != 0 && (v - f.min) % f.inc != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV_Is%s_Settable error: out of increment val:%d (min:%d,inc:%d)\n",
           area.feature, v, f.min, f.inc);
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// Which component of the range a getter answers.
enum class Component { kValue, kMin, kMax, kInc };

// Answers from the cached range and reads no register, although Guard still demands register
// access for the value, minimum and maximum.
[[nodiscard]] int32_t Get(const ImageArea& area, Component component, SAL_Context* ctx, uint32_t* out) {
  static constexpr const char* kSuffix[] = {"", "_Min", "_Max", "_Inc"};
  const char* suffix = kSuffix[static_cast<int>(component)];
  const HandlerName name("Get", area, suffix);
  // The increment needs no register access.
  const int32_t r = Guard(ctx, name.text, component != Component::kInc, "value", out);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_FeatureRangeU32& f = ctx->definition.*area.range;
  switch (component) {
    case Component::kValue: *out = f.value; break;
    case Component::kMin: *out = f.min; break;
    case Component::kMax: *out = f.max; break;
    // Returns at once and so skips the trace line that the other three components reach.
    case Component::kInc: *out = f.inc; return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_TRACE, "SAL_USB_ZV Get%s%s Value:%d \n", area.feature, suffix, *out);
  return GC_ERR_SUCCESS;
}

// Answers a fixed capability given by the caller: 1 for the image area features and 0 for the
// debounce times. It needs no register access.
[[nodiscard]] int32_t Capability(SAL_Context* ctx, uint32_t* out, uint32_t answer, const char* function) {
  const int32_t r = Guard(ctx, function, false, "value", out);
  if (r != GC_ERR_SUCCESS) return r;
  *out = answer;
  return GC_ERR_SUCCESS;
}

// The field of the leader copy := the low 16 bits of v, sent to the
// microcontroller; with verify the leader is read back and the field must
// equal the whole of v.
[[nodiscard]] int32_t WriteLeaderField(const ImageArea& area, SAL_Context* ctx, uint32_t v, uint32_t verify) {
  // The trailing underscore matches the public form, such as SAL_USB_ZV_SetWidth_, and tells its
  // failures from those of SetWidth.
  const HandlerName name("Set", area, "_");
  const int32_t r = Guard(ctx, name.text, true);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  uint8_t* leader = dal->zv_leader_template;
  uint8_t* field = leader + area.leader_byte;
  // Opened before the leader copy is changed, and told Taken only once the camera has accepted the
  // write. An early return added between the two must leave Taken uncalled.
  SAL_USB_ZV_LeaderEdit edit(ctx);
  Put16(field, v);
  // Sends just this field, not the whole leader; the address comes from the same byte offset as
  // the pointer into the copy.
  int32_t step = Expect(USB_ZV_WriteMcuMemory(dal, SAL_USB_ZV_LeaderAddress(area.leader_byte),
                                              SAL_USB_ZV_LEADER_FIELD_LENGTH, field,
                                              SAL_USB_ZV_LEADER_APPLY),
                        name.text);
  if (step != GC_ERR_SUCCESS) return step;
  edit.Taken();
  // Without verify the function ends here, and a value above 65535 goes unnoticed.
  if (verify == 0) return step;
  // Reads into the same leader copy, so the comparison below sees what the camera reports and not
  // what was just put there.
  step = Expect(USB_ZV_ReadLDR(dal, leader), name.text);
  if (step != GC_ERR_SUCCESS) return step;
  // For v = 70000 the field holds 70000 - 65536 = 4464, which differs from v, so the answer is
  // GC_ERR_INVALID_VALUE.
  return Read16(field) == v ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE;
}

// Works in a fixed order: check the value, write and verify the leader, store the value, then
// derive the other ranges and the payload size from it. Derived data is computed after the store
// because it depends on the new value.
[[nodiscard]] int32_t Set(const ImageArea& area, SAL_Context* ctx, uint32_t v) {
  const HandlerName name("Set", area);
  int32_t r = Guard(ctx, name.text, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Goes through the slot instead of calling IsSettable directly, so a check installed after the
  // family's fill takes effect here.
  r = SAL_Kit_CallSlot(ctx->handlers.*area.check, ctx, v);
  if (r != GC_ERR_SUCCESS) return Expect(r, name.text);
  KV_LOG(KV_DL_TRACE, "SAL_USB_ZV Set%s Value:%d \n", area.feature, v);
  // Verification is on, so the cached value below changes only after the camera has returned the
  // same number.
  r = WriteLeaderField(area, ctx, v, 1);
  if (r != GC_ERR_SUCCESS) return Expect(r, name.text);
  (ctx->definition.*area.range).value = v;
  // A new size or offset changes the room left for the other image area features, so their limits
  // are refreshed before the payload step.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), name.text);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // Runs for the offsets as well; only the copy into the definition below depends on the feature.
  r = Expect(USB_ZV_UpdatePayloadSize(dal), name.text);
  if (r != GC_ERR_SUCCESS) return r;
  if (area.sets_payload) {
    // The payload size follows from the image and cannot be chosen, so value, minimum and maximum
    // are made equal and the increment is 0.
    SAL_FeatureRangeU32& payload = ctx->definition.PayloadSize;
    payload.value = dal->payload_size;
    payload.min = dal->payload_size;
    payload.max = dal->payload_size;
    payload.inc = 0;
  }
  return GC_ERR_SUCCESS;
}

// ---- trigger ----

// The trigger value getters: the cached value of the record.
[[nodiscard]] int32_t GetCached(SAL_Context* ctx, uint32_t* out, SAL_FeatureEnum SAL_CameraDefinition::*feature,
                  const char* output_name, const char* function) {
  // Asks for register access although the answer is cached, so these getters fail in the same way
  // as the setters on a context without it.
  const int32_t r = Guard(ctx, function, true, output_name, out);
  if (r != GC_ERR_SUCCESS) return r;
  *out = (ctx->definition.*feature).value;
  return GC_ERR_SUCCESS;
}

// Setters of the trigger source and activation: store, and rebuild the
// trigger when the value changed.
[[nodiscard]] int32_t StoreAndRebuild(SAL_Context* ctx, SAL_FeatureEnum& feature, uint32_t value) {
  const uint32_t previous = feature.value;
  feature.value = value;
  // An unchanged value skips the rebuild, which would otherwise rewrite the trigger registers and
  // the leader for nothing.
  if (value == previous) return GC_ERR_SUCCESS;
  // Passes the current mode again, so the trigger is reconfigured but neither switched on nor off.
  return SAL_USB_ZV_SetTriggerMode(ctx, ctx->definition.TriggerMode.value);
}

// Steps that all run, one failing or not: `first` keeps the first failure.
void Keep(int32_t* first, int32_t r) {
  if (*first == GC_ERR_SUCCESS) *first = r;
}

}  // namespace

// ---------------------------------------------------------------------------
// The fill.

void SAL_USB_ZV_Own_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
#define SAL_USB_ZV_STORE(member, handler) h.member = handler;
  SAL_USB_ZV_OWN_SLOTS(SAL_USB_ZV_STORE)
#undef SAL_USB_ZV_STORE
}

// ---------------------------------------------------------------------------
// Image area.

#define SAL_USB_ZV_IMAGE_AREA_HANDLERS(F, area)                                              \
  int32_t SAL_USB_ZV_Is##F##_Settable(SAL_Context* ctx, uint32_t value) {                    \
    return IsSettable(area, ctx, value);                                                     \
  }                                                                                          \
  int32_t SAL_USB_ZV_Get##F##_Capab(SAL_Context* ctx, uint32_t* capability) {                \
    return Capability(ctx, capability, 1, "SAL_USB_ZV_Get" #F "_Capab");                     \
  }                                                                                          \
  int32_t SAL_USB_ZV_Get##F(SAL_Context* ctx, uint32_t* value) {                             \
    return Get(area, Component::kValue, ctx, value);                                         \
  }                                                                                          \
  int32_t SAL_USB_ZV_Get##F##_Min(SAL_Context* ctx, uint32_t* value) {                       \
    return Get(area, Component::kMin, ctx, value);                                           \
  }                                                                                          \
  int32_t SAL_USB_ZV_Get##F##_Max(SAL_Context* ctx, uint32_t* value) {                       \
    return Get(area, Component::kMax, ctx, value);                                           \
  }                                                                                          \
  int32_t SAL_USB_ZV_Get##F##_Inc(SAL_Context* ctx, uint32_t* value) {                       \
    return Get(area, Component::kInc, ctx, value);                                           \
  }                                                                                          \
  int32_t SAL_USB_ZV_Set##F(SAL_Context* ctx, uint32_t value) { return Set(area, ctx, value); } \
  int32_t SAL_USB_ZV_Set##F##_(SAL_Context* ctx, uint32_t value, uint32_t verify) {          \
    return WriteLeaderField(area, ctx, value, verify);                                       \
  }

// Each use defines eight functions. Seven go into slots; the eighth, with the trailing underscore,
// writes the leader alone, without the range check and without storing the value in the
// definition.
SAL_USB_ZV_IMAGE_AREA_HANDLERS(Width, kWidth)
SAL_USB_ZV_IMAGE_AREA_HANDLERS(Height, kHeight)
SAL_USB_ZV_IMAGE_AREA_HANDLERS(OffsetX, kOffsetX)
SAL_USB_ZV_IMAGE_AREA_HANDLERS(OffsetY, kOffsetY)
#undef SAL_USB_ZV_IMAGE_AREA_HANDLERS

// ---------------------------------------------------------------------------
// Payload and bit depth.

namespace {

// Guard runs first without an output, so a null context is reported before a null pointer, and the
// pointer is then checked here with its own wording. After a Width or Height change, both variants
// answer the same number.
[[nodiscard]] int32_t GetPayload(SAL_Context* ctx, uint32_t* out, bool maximum, const char* function) {
  const int32_t r = Guard(ctx, function, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (out == nullptr) {
    SAL_Kit_LogFatal(kFile, "value is null", function, kLine);
    return GC_ERR_INVALID_PARAMETER;
  }
  *out = maximum ? ctx->definition.PayloadSize.max : ctx->definition.PayloadSize.value;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_USB_ZV_GetPayloadSize(SAL_Context* ctx, uint32_t* value) {
  return GetPayload(ctx, value, false, "SAL_USB_ZV_GetPayloadSize");
}

int32_t SAL_USB_ZV_GetPayloadSize_Max(SAL_Context* ctx, uint32_t* value) {
  return GetPayload(ctx, value, true, "SAL_USB_ZV_GetPayloadSize_Max");
}

// Stores the depth in the definition only. No register is written here, which is why Guard is not
// asked for register access.
int32_t SAL_USB_ZV_SetSensorBitDepth(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetSensorBitDepth";
  const int32_t r = Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  // The allowed depths are decided by whichever check is installed in the slot; a refusal leaves
  // the old depth in place.
  const int32_t check = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, value);
  if (check != GC_ERR_SUCCESS) return Expect(check, kFn);
  ctx->definition.SensorBitDepth.value = value;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Trigger.

int32_t SAL_USB_ZV_SetTriggerSelector(SAL_Context* ctx, uint32_t value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_SetTriggerSelector", true);
  if (r != GC_ERR_SUCCESS) return r;
  // Accepts 0 and 2 to 5. The selector is only remembered, and nothing is sent to the camera.
  if (value == 1 || value > 5) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetTriggerSelector Error: Invalid trigger selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.TriggerSelector.value = value;
  return GC_ERR_SUCCESS;
}

// Rebuilds the whole trigger setup from the requested mode and the cached source and activation.
// The source and activation setters call it too, so it must work when the mode itself does not
// change.
int32_t SAL_USB_ZV_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetTriggerMode";
  int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  const SAL_CameraDefinition& d = ctx->definition;
  // If this first write fails, nothing has been changed yet, and the function leaves without the
  // closing write.
  r = WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_REBUILD, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The trigger configuration written while register 98 is 1; 98 goes back
  // to 0 on every exit, a failed step's code is the answer then.
  const auto rewrite = [&]() -> int32_t {
    uint32_t trigger = 0;
    // Reads the register first so that the bits outside the hardware trigger mask survive the
    // final write.
    int32_t step = ReadReg(ctx, SAL_USB_ZV_REG_TRIGGER, &trigger, kFn);
    if (step != GC_ERR_SUCCESS) return step;
    // Clears the old source bits, so switching to mode 0 or to source 0 needs no further step for
    // this register.
    trigger &= ~SAL_USB_ZV_TRIGGER_HARDWARE;
    // The microcontroller's trigger mode is set to 0 before the settings change, and goes to 1
    // again further down only for mode 1.
    step = Expect(USB_ZV_SetMcuTriggerMode(dal, 0), kFn);
    if (step != GC_ERR_SUCCESS) return step;
    // Covers the change to the trigger byte below; returns before Taken mean that the camera did
    // not accept the new leader.
    SAL_USB_ZV_LeaderEdit edit(ctx);
    uint8_t& trigger_byte = dal->zv_leader_template[SAL_USB_ZV_LEADER_TRIGGER_BYTE];
    if (mode == 1) {
      trigger_byte |= SAL_USB_ZV_LEADER_TRIGGER_ENABLE;
      // In mode 1, source 0 adds no bits, source 1 with activation 0 adds the line bit, and source
      // 1 with activation 1 adds both bits. Activation has no effect here unless the source is 1.
      if (d.TriggerSource.value == 1) {
        trigger |= SAL_USB_ZV_TRIGGER_SOURCE_LINE;
        if (d.TriggerActivation.value == 1) trigger |= SAL_USB_ZV_TRIGGER_SOURCE_ACTIVATED;
      }
      step = Expect(USB_ZV_SetMcuTriggerMode(dal, 1), kFn);
      if (step != GC_ERR_SUCCESS) return step;
    } else {
      trigger_byte &= static_cast<uint8_t>(~SAL_USB_ZV_LEADER_TRIGGER_ENABLE);
    }
    step = Expect(USB_ZV_WriteMcuMemory(dal, SAL_USB_ZV_LeaderAddress(SAL_USB_ZV_LEADER_CONTROL),
                                        SAL_USB_ZV_LEADER_CONTROL_LENGTH,
                                        dal->zv_leader_template + SAL_USB_ZV_LEADER_CONTROL,
                                        SAL_USB_ZV_LEADER_APPLY),
                  kFn);
    if (step != GC_ERR_SUCCESS) return step;
    edit.Taken();
    // The register computed at the top is written last, once the microcontroller and the leader
    // have been updated.
    return WriteReg(ctx, SAL_USB_ZV_REG_TRIGGER, trigger, kFn);
  };
  // The lambda lets its many early returns meet in one place, so the closing write below cannot be
  // missed.
  r = rewrite();
  // Runs whether or not the rewrite failed. A failure of this write is reported only when the
  // rewrite succeeded.
  Keep(&r, WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_IDLE, kFn));
  if (r != GC_ERR_SUCCESS) return r;
  // Stored as given: every mode other than 1 is "off".
  ctx->definition.TriggerMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GetTriggerMode(SAL_Context* ctx, uint32_t* mode) {
  return GetCached(ctx, mode, &SAL_CameraDefinition::TriggerMode, "trigger_mode",
                   "SAL_USB_ZV_GetTriggerMode");
}

int32_t SAL_USB_ZV_TriggerSoftware(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_USB_ZV_TriggerSoftware";
  // Tested ahead of Guard so that the trace line is written only for a real context.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_USB_ZV_TriggerSoftware\n");
  const int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  // The trigger is sent only if the camera reports ready; otherwise the caller gets that code and
  // no trigger goes out.
  const int32_t ready = Expect(USB_ZV_GetIsReady(ctx->DAL_context, 1), kFn);
  if (ready != GC_ERR_SUCCESS) return ready;
  return Expect(USB_ZV_SetPing(ctx->DAL_context), kFn);
}

int32_t SAL_USB_ZV_SetTriggerSource(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetTriggerSource";
  int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (value >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetTriggerSource Error: Invalid trigger source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The line register is written even when the source is unchanged, and a failure here leaves the
  // cached source as it was.
  r = ModifyReg(ctx, SAL_USB_ZV_REG_LINES, SAL_USB_ZV_LINES_TRIGGER_SOURCE,
                value == 1 ? SAL_USB_ZV_LINES_TRIGGER_SOURCE : 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return StoreAndRebuild(ctx, ctx->definition.TriggerSource, value);
}

int32_t SAL_USB_ZV_GetTriggerSource(SAL_Context* ctx, uint32_t* value) {
  return GetCached(ctx, value, &SAL_CameraDefinition::TriggerSource, "trigger_source",
                   "SAL_USB_ZV_GetTriggerSource");
}

int32_t SAL_USB_ZV_SetTriggerActivation(SAL_Context* ctx, uint32_t value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_SetTriggerActivation", true);
  if (r != GC_ERR_SUCCESS) return r;
  // Only 0 and 1 are valid. Unlike the source, the activation has no register write of its own and
  // reaches the camera through the trigger rebuild.
  if (value >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_SetTriggerActivation Error: Invalid trigger activation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return StoreAndRebuild(ctx, ctx->definition.TriggerActivation, value);
}

int32_t SAL_USB_ZV_GetTriggerActivation(SAL_Context* ctx, uint32_t* value) {
  return GetCached(ctx, value, &SAL_CameraDefinition::TriggerActivation, "trigger_activation",
                   "SAL_USB_ZV_GetTriggerActivation");
}

// Splits a delay in microseconds over two registers. The definition is not updated, because the
// getter reads the registers back.
int32_t SAL_USB_ZV_SetTriggerDelay(SAL_Context* ctx, float delay_us) {
  static constexpr char kFn[] = "SAL_USB_ZV_SetTriggerDelay";
  int32_t r = Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  // The delay cannot be changed while a start is in effect; AcquisitionStop or AcquisitionAbort
  // clears this flag.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerDelay ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  r = SAL_Kit_CallSlot(ctx->handlers.IsTriggerDelay_Settable, ctx, delay_us);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  // Checked in addition to the slot, whose handler may be replaced, so that the conversion to an
  // integer below stays bounded.
  if (delay_us > SAL_USB_ZV_TRIGGER_DELAY_MAX_US) return GC_ERR_INVALID_PARAMETER;
  // Truncated; negative values (and a value that is no number) give 0.
  const uint32_t us = delay_us > 0.0f ? static_cast<uint32_t>(delay_us) : 0;
  // If within the maximum, 70000.9 becomes 70000: the low register gets 70000 - 65536 = 4464 and
  // the high one gets 1. When the low write fails, the high one is not attempted.
  r = WriteReg(ctx, SAL_USB_ZV_REG_TRIGGER_DELAY_LOW, us & 0xFFFF, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteReg(ctx, SAL_USB_ZV_REG_TRIGGER_DELAY_HIGH,
                  (us >> 16) & SAL_USB_ZV_TRIGGER_DELAY_HIGH_MASK, kFn);
}

// Puts the two halves together again: high 1 and low 4464 give 65536 + 4464 = 70000. Any fraction
// given to the setter is gone.
int32_t SAL_USB_ZV_GetTriggerDelay(SAL_Context* ctx, float* delay_us) {
  static constexpr char kFn[] = "SAL_USB_ZV_GetTriggerDelay";
  int32_t r = Guard(ctx, kFn, true, "trigger_delay_us", delay_us);
  if (r != GC_ERR_SUCCESS) return r;
  // Both halves go into locals first, so a failed second read leaves the caller's value untouched.
  uint32_t low = 0;
  uint32_t high = 0;
  r = ReadReg(ctx, SAL_USB_ZV_REG_TRIGGER_DELAY_LOW, &low, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = ReadReg(ctx, SAL_USB_ZV_REG_TRIGGER_DELAY_HIGH, &high, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *delay_us = static_cast<float>(high << 16) + static_cast<float>(low);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Acquisition.

namespace {

[[nodiscard]] int32_t AcquisitionGuard(SAL_Context* ctx, const char* function) {
  // Traced before the guard, so a call with a null context still shows up in the log.
  KV_LOG(KV_DL_TRACE, "%s\n", function);
  return Guard(ctx, function, true);
}

// Register 4 bit 1 (the timing mode's trigger) cleared, as the stop and the
// abort leave it.
[[nodiscard]] int32_t ClearTimingTrigger(SAL_Context* ctx, const char* function) {
  return ModifyReg(ctx, SAL_USB_ZV_REG_TRIGGER, SAL_USB_ZV_TRIGGER_TIMING_MODE, 0, function);
}

}  // namespace

int32_t SAL_USB_ZV_AcquisitionStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_USB_ZV_AcquisitionStart";
  int32_t r = AcquisitionGuard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  const SAL_CameraDefinition& d = ctx->definition;
  // Refreshed before streaming begins, so the payload size matches the current image settings when
  // frames start to arrive.
  r = Expect(USB_ZV_UpdatePayloadSize(dal), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t acquisition = 0;
  r = ReadReg(ctx, SAL_USB_ZV_REG_ACQUISITION, &acquisition, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const bool triggered = d.TriggerMode.value == 1;
  // An active trigger wins over the timing mode: with both set to 1, timed is false and the timing
  // bit below is not set.
  const bool timed = !triggered && d.AcquisitionTimingMode.value == 1;
  // The same register bit serves both cases, and it is cleared for a free-running start so that
  // nothing remains from an earlier triggered run.
  r = WriteReg(ctx, SAL_USB_ZV_REG_ACQUISITION,
               triggered || timed ? acquisition | SAL_USB_ZV_ACQUISITION_TRIGGERED
                                  : acquisition & ~SAL_USB_ZV_ACQUISITION_TRIGGERED,
               kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (timed) {
    r = ModifyReg(ctx, SAL_USB_ZV_REG_TRIGGER, SAL_USB_ZV_TRIGGER_TIMING_MODE,
                  SAL_USB_ZV_TRIGGER_TIMING_MODE, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The camera gets its settings first, then this command, then the streaming bit and finally the
  // control word. A failure returns at once, before the later steps run.
  r = VendorCommand(ctx, SAL_USB_ZV_COMMAND_START, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModifyReg(ctx, SAL_USB_ZV_REG_CONTROL, SAL_USB_ZV_CONTROL_STREAMING,
                SAL_USB_ZV_CONTROL_STREAMING, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_START, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Sets acquisition_running and clears the frame counters. It comes after the camera steps, so a
  // start that failed earlier does not set the flag.
  r = Expect(SAL_USB_AcquisitionStart(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Only a triggered start has to wait, since the camera must be ready before the first trigger
  // can be taken.
  if (!triggered) return GC_ERR_SUCCESS;
  // A camera that stays busy only costs the wait: the start stands.
  for (uint32_t poll = 0; poll < SAL_USB_ZV_READY_POLLS; ++poll) {
    // Uses the bare code without Expect, because a busy answer is normal during this wait. The
    // total sleep is at most SAL_USB_ZV_READY_POLLS times SAL_USB_ZV_READY_POLL_MS.
    if (USB_ZV_GetIsReady(dal, 0) == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
    Sleep(SAL_USB_ZV_READY_POLL_MS);
  }
  KV_LOG(KV_DL_WARNING, "SAL_USB_ZV_AcquisitionStart: Camera trigger busy timeout\n");
  return GC_ERR_SUCCESS;
}

// Stop and abort carry on through every step when one fails, so that the
// camera stops streaming as far as it can; the first failure is the answer.
int32_t SAL_USB_ZV_AcquisitionStop(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_USB_ZV_AcquisitionStop";
  // A guard failure is the one early exit; from here on r starts as success and collects the first
  // failed step.
  int32_t r = AcquisitionGuard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Cleared before the camera is addressed, so the flag reads 0 afterwards even if a step below
  // fails. SetTriggerDelay is then allowed again.
  ctx->acquisition_running = 0;
  Keep(&r, ModifyReg(ctx, SAL_USB_ZV_REG_CONTROL, SAL_USB_ZV_CONTROL_STREAMING, 0, kFn));
  Keep(&r, ClearTimingTrigger(ctx, kFn));
  Keep(&r, WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_STOP, kFn));
  // The vendor command comes last here, while the start sends its command ahead of the streaming
  // bit and the control word.
  Keep(&r, VendorCommand(ctx, SAL_USB_ZV_COMMAND_STOP, kFn));
  return r;
}

int32_t SAL_USB_ZV_AcquisitionAbort(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_USB_ZV_AcquisitionAbort";
  int32_t r = AcquisitionGuard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->acquisition_running = 0;
  // The abort writes the stop word at once, before the control register is dealt with, and again
  // near the end; the normal stop writes it once.
  Keep(&r, WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_STOP, kFn));
  // Two writes from the one read (none when the read fails).
  uint32_t control = 0;
  // Kept in its own variable, because r may already hold an earlier failure and would not tell
  // whether control is valid.
  const int32_t read = ReadReg(ctx, SAL_USB_ZV_REG_CONTROL, &control, kFn);
  Keep(&r, read);
  if (read == GC_ERR_SUCCESS) {
    Keep(&r,
         WriteReg(ctx, SAL_USB_ZV_REG_CONTROL, control & ~SAL_USB_ZV_CONTROL_ABORT_FIRST, kFn));
    // Starts again from the value first read, so bits cleared by the write above return to their
    // read state unless this mask clears them too.
    Keep(&r,
         WriteReg(ctx, SAL_USB_ZV_REG_CONTROL, control & ~SAL_USB_ZV_CONTROL_ABORT_SECOND, kFn));
  }
  Keep(&r, ClearTimingTrigger(ctx, kFn));
  Keep(&r, WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_STOP, kFn));
  Keep(&r, VendorCommand(ctx, SAL_USB_ZV_COMMAND_STOP, kFn));
  return r;
}

// Takes each value, zero included, and only stores it; the burst count below refuses zero.
int32_t SAL_USB_ZV_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_SetAcquisitionFrameCount", false);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameCount.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t value) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV_SetAcquisitionBurstFrameCount", false);
  if (r != GC_ERR_SUCCESS) return r;
  if (value == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionBurstFrameCount.value = value;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Debounce capabilities.

int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Capab(SAL_Context* ctx, uint32_t* capability) {
  // Answers 0 where the image area features answer 1, although the setters and getters for these
  // edges are in the slot list as well.
  return Capability(ctx, capability, 0, "SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Capab");
}

int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Capab(SAL_Context* ctx, uint32_t* capability) {
  return Capability(ctx, capability, 0, "SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Capab");
}

// ---------------------------------------------------------------------------
// The family's failure forms.

int32_t SAL_USB_ZV_Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

// Has no default arguments, unlike the local Guard, so callers pass null for both output
// parameters when there is nothing to check.
int32_t SAL_USB_ZV_Guard(SAL_Context* ctx, const char* function, bool registers,
                         const char* output_name, const void* output) {
  // Designated initialisers must follow the declaration order of the struct's fields, so keep this
  // sequence when adding one.
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLine,
                        .output_name = output_name,
                        .output = output,
                        .line_output = kLine,
                        .needs_registers = registers});
}
