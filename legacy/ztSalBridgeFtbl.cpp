// The sensor-layer camera functions (see the header).
#include "legacy/ztSalBridgeFtbl.h"

#include "kvApi/kvApiEntry.h"
#include "legacy/w5api.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSalBridgeGpio.h"
#include "platform/kv_log.h"

namespace {

// Implements the sensor-layer side of the camera function table, one entry per camera function.
// The usual path of an entry is to refuse null pointers, check its arguments, pick the matching
// function from the camera's sal_handlers, call it on the handle's sensor and map the sensor
// result to an API code. LED modes are translated through small tables first. The GPIO entries
// also share the ZtSalGpioState kept in the camera context: the setter records the modes there and
// DeviceSal_UpdateGpio programs the line from them, while the getter reports them together with
// the level read from the sensor.
constexpr uint32_t kSalTypeIcx = 7;

// A hardware step: any failure is "not ready".
[[nodiscard]] int32_t Hardware(int32_t result) {
  // The particular sensor error is dropped here; entries that have to pass it on use
  // ParseSALErrorToAPIError instead.
  return result == SAL_RET_OK ? KV_OK : KV_DEVICE_NOT_READY;
}

[[nodiscard]] bool IsIcx(const ZTDEVICEHANDLE* handle) {
  // This one test decides both how many GPIs are accepted and whether GetGPIO answers the line -1
  // query.
  return handle->sensor.sal_type == kSalTypeIcx;
}

// Highest GPI number (1-based) the camera has.
[[nodiscard]] uint32_t GpiCount(const ZTDEVICEHANDLE* handle) { return IsIcx(handle) ? 2 : 1; }

// LED modes of LEDs 1 and 2 (camera modes 4-9) and of LED 3 (7 and 8).
struct LedMap {
  uint32_t mode;
  uint32_t sal_mode;
};
// The mapping is no fixed offset, so it has to stay a table: modes 4, 5 and 6 become 2, 3 and 4,
// but 7 and 8 become 0 and 1, and 9 becomes 5.
constexpr LedMap kLed12Modes[] = {{4, 2}, {5, 3}, {6, 4}, {7, 0}, {8, 1}, {9, 5}};
constexpr LedMap kLed3Modes[] = {{7, 0}, {8, 1}};

// N is deduced from the table, so a row can be added without touching the search. On a miss
// *sal_mode keeps its old value.
template <size_t N>
[[nodiscard]] bool FindLedMode(const LedMap (&map)[N], uint32_t mode, uint32_t* sal_mode) {
  for (const LedMap& row : map) {
    if (row.mode == mode) {
      *sal_mode = row.sal_mode;
      return true;
    }
  }
  return false;
}

constexpr CameraFtbl MakeEntrySet() {
  // Value initialisation leaves the entries that are not assigned below null, and callers of the
  // table take a null entry as a function the camera lacks.
  CameraFtbl set{};
  set.SetLED = SAL_w5API_DevSetLED;
  set.SetTS_RST = SAL_w5API_DevSetTS_RST;
  set.PingTrigger = SAL_w5API_DevPingTrigger;
  set.SetSWTriggerValue = SAL_w5API_DevSetSWTriggerValue;
  set.SetGPIO = SAL_w5API_DevSetGPIO;
  set.GetGPIO = SAL_w5API_DevGetGPIO;
  set.SetLUTpoint = SAL_w5API_DevSetLUTpoint;
  set.SetLUTenable = SAL_w5API_DevSetLUTenable;
  set.ExtentionHook1 = SAL_w5API_DevExtentionHook1;
  set.ExtentionHook2 = SAL_w5API_DevExtentionHook2;
  set.ExtentionHook3 = SAL_w5API_DevExtentionHook3;
  return set;
}

constexpr CameraFtbl kEntrySet = MakeEntrySet();

}  // namespace

// The set is a compile-time constant with static lifetime, so the pointer stays valid for the
// whole program and must not be freed.
const CameraFtbl* ztSalBridgeEntrySet() { return &kEntrySet; }

bool ztSalLedModeOf(uint32_t led, uint32_t mode, uint32_t* sal_mode) {
  // For example LED 2 with mode 9 gives 5, LED 3 with mode 7 gives 0, and LED 3 with mode 4 is
  // refused because its table holds only 7 and 8.
  if (sal_mode == nullptr) return false;
  if (led == 1 || led == 2) return FindLedMode(kLed12Modes, mode, sal_mode);
  if (led == 3) return FindLedMode(kLed3Modes, mode, sal_mode);
  return false;
}

namespace {

// The extension hooks: one debounce entry of the sensor table with the value
// and the selector (the channel), its result mapped.
template <typename Entry>
[[nodiscard]] int32_t CallDebounceEntry(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                          Entry SAL_w5API_Handlers::*slot, uint32_t value, uint32_t selector) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  // The member pointer picks the handler and also fixes the type Entry, so one body serves the
  // three hooks.
  const Entry entry = camera->sal_handlers.*slot;
  if (entry == nullptr) return KV_NOT_IMPLEMENTED;
  // The handlers take 16-bit arguments, so only the low 16 bits of value and selector reach the
  // sensor.
  return ParseSALErrorToAPIError(entry(&handle->sensor, static_cast<uint16_t>(value),
                                       static_cast<uint16_t>(selector)));
}

}  // namespace

extern "C" {

int32_t SAL_w5API_DevSetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led,
                            uint32_t mode) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  uint32_t sal_mode = 0;
  // The pair is checked before the handler is looked up, so a bad LED or mode is an invalid
  // argument even on a camera without the SetLED handler.
  if (!ztSalLedModeOf(led, mode, &sal_mode)) return KV_INVALID_ARG;
  const SAL_SetLEDFn entry = camera->sal_handlers.SetLED;
  if (entry == nullptr) return 1;
  return Hardware(entry(&handle->sensor, led, sal_mode));
}

int32_t SAL_w5API_DevSetTS_RST(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t source,
                               uint32_t input_source, uint32_t edge, uint32_t gpi) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  // The GPI is 1-based and its upper limit depends on the sensor type: GPI 2 passes only where
  // GpiCount answers 2. Testing for less than 1 also keeps gpi - 1 below from wrapping.
  if (gpi < 1 || gpi > GpiCount(handle) || source > 6 || edge > 1) return KV_INVALID_ARG;
  const SAL_SetTimestampResetFn entry = camera->sal_handlers.SetTimestampReset;
  if (entry == nullptr) return 1;
  // The handler wants the edge before the 0-based GPI and the input source last, an order unlike
  // this function's own. An input source other than 1 is passed as 0.
  return ParseSALErrorToAPIError(entry(&handle->sensor, source, edge, gpi - 1, input_source == 1 ? 1 : 0));
}

int32_t SAL_w5API_DevPingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  const SAL_SetSoftwareTriggerFn entry = camera->sal_handlers.SetSoftwareTrigger;
  if (entry == nullptr) return 1;
  return Hardware(entry(&handle->sensor, 1));
}

int32_t SAL_w5API_DevSetSWTriggerValue(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                       uint32_t value) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  const SAL_SetSoftwareTriggerFn entry = camera->sal_handlers.SetSoftwareTrigger;
  if (entry == nullptr) return 1;
  return Hardware(entry(&handle->sensor, value != 0 ? 1 : 0));
}

int32_t SAL_w5API_DevSetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t line,
                             uint32_t mode) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  if (line < 1 || line > kZtSalGpioLines || mode >= kZtSalGpioModeCount) {
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_TRACE, "SetGPIO %d set to %d\n", static_cast<int>(line), static_cast<int>(mode));
  ZtSalGpioState* state = ztSalGpioStateOf(camera);
  const uint32_t port = line - 1;
  // The mode the getter reports is the line's once the camera took it.
  // A plain level change of a line that is already a level output.
  if (state->output_mode[port] <= 1 && mode <= 1) {
    const SAL_SetGPOLevelFn entry = camera->sal_handlers.SetGPOLevel;
    if (entry == nullptr) return 1;
    const int32_t result = Hardware(entry(&handle->sensor, port, static_cast<int32_t>(mode)));
    // Recorded only after success, so a refused level change needs no rollback on this path.
    if (result == KV_OK) state->output_mode[port] = mode;
    return result;
  }
  if (mode == 2) return KV_INVALID_ARG;
  // The update programs the line from the modes: they are in place for it
  // and put back when the camera refused it.
  const uint32_t input = state->input_mode[port];
  const uint32_t output = state->output_mode[port];
  // Modes 4 and 8 belong to the input side and leave the output mode alone. With output mode 5
  // stored, a request for 4 gives input 4 and output 5, and a refused update restores the earlier
  // pair.
  if (mode == 4 || mode == 8) {
    state->input_mode[port] = mode;
  } else {
    state->output_mode[port] = mode;
  }
  const int32_t result = DeviceSal_UpdateGpio(handle, camera, port);
  if (result != KV_OK) {
    state->input_mode[port] = input;
    state->output_mode[port] = output;
  }
  return result;
}

int32_t SAL_w5API_DevGetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t line,
                             uint32_t* mode, uint32_t* level) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  const ZtSalGpioState* state = ztSalGpioStateOf(camera);
  // UINT32_MAX is line -1: it answers the stored gpi_level without asking the sensor and does not
  // write *mode.
  if (line == UINT32_MAX) {
    if (IsIcx(handle)) return KV_INVALID_ARG;
    if (level != nullptr) *level = state->gpi_level;
    return KV_OK;
  }
  if (line < 1 || line > GpiCount(handle)) return KV_INVALID_ARG;
  const SAL_GetGPILevelFn entry = camera->sal_handlers.GetGPILevel;
  if (entry == nullptr) return 1;
  const uint32_t port = line - 1;
  // A level is 0 or 1; anything else is the sensor layer's failed read,
  // which leaves the caller's values as they were.
  const int32_t read = entry(&handle->sensor, port);
  if (read != 0 && read != 1) return Hardware(read);
  // Both modes share one word, output in the low half and input in the high half: output 5 with
  // input 4 reads as 0x00040005. Either pointer may be null when the caller does not want that
  // value.
  if (mode != nullptr) {
    *mode = (state->output_mode[port] & 0xFFFFu) | (state->input_mode[port] << 16);
  }
  if (level != nullptr) *level = static_cast<uint32_t>(read);
  return KV_OK;
}

int32_t SAL_w5API_DevSetLUTpoint(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t index,
                                 uint16_t value) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  const SAL_SetLUTValueFn entry = camera->sal_handlers.SetLUTValue;
  if (entry == nullptr) return KV_NOT_IMPLEMENTED;
  return ParseSALErrorToAPIError(entry(&handle->sensor, index, value));
}

int32_t SAL_w5API_DevSetLUTenable(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t flag) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  const SAL_EnableLUTFn entry = camera->sal_handlers.EnableLUT;
  if (entry == nullptr) return KV_NOT_IMPLEMENTED;
  return ParseSALErrorToAPIError(entry(&handle->sensor, static_cast<int32_t>(flag)));
}

int32_t SAL_w5API_DevExtentionHook1(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value,
                                    uint32_t selector) {
  return CallDebounceEntry(handle, camera, &SAL_w5API_Handlers::SetDebounceTime, value, selector);
}

int32_t SAL_w5API_DevExtentionHook2(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value,
                                    uint32_t selector) {
  return CallDebounceEntry(handle, camera, &SAL_w5API_Handlers::SetDebounceEnable, value,
                           selector);
}

int32_t SAL_w5API_DevExtentionHook3(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value,
                                    uint32_t selector) {
  return CallDebounceEntry(handle, camera, &SAL_w5API_Handlers::SetDebouncePolarity, value,
                           selector);
}

}  // extern "C"
