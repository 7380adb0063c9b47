// The set chain's trigger, input/output, LED, debounce and timestamp-reset
// handlers (see the header).
#include "kvApi/kv3SetIo.h"

#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3SetImage.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztApi.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// The numbers match the state's Family field and also serve as bit positions in a timestamp source
// row's families mask, so they cannot be renumbered freely. The value 4 has no name here and takes
// the default branch of each switch.
enum Family : uint32_t { kZt = 0, kZf = 1, kZa = 2, kZy = 3, kZk = 5, kZe = 6 };

constexpr uint32_t kExtDebounceInput = 1047;
constexpr uint32_t kExtDebounceEnable = 1048;
constexpr uint32_t kExtDebounceT0 = 1049;
constexpr uint32_t kExtDebounceT1 = 1050;
constexpr uint32_t kExtDebouncePolarity = 1051;
constexpr uint32_t kExtTimestampReset = 1344;

// The number callers use for the source and the state keeps. The mode code sent to the library for
// it is a different one, 4, taken from kTriggers.
constexpr int32_t kTriggerSoftware = 3;
constexpr uint32_t kGpioInputOff = 8;
constexpr uint32_t kGpioInputOn = 4;
constexpr int32_t kLedOff = 7;
constexpr int32_t kLedOn = 8;
constexpr uint32_t kLedAll = 255;
// Values above this are refused before the table is searched, so a row with a higher value also
// needs this bound raised.
constexpr int32_t kTimestampSourceLast = 23;

// The GPIO mode code of each output mode.
constexpr uint32_t kGpoCodes[] = {0, 1, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14};

// The value and families select a row; source, inverted and input are what ztSetTS_RST then
// receives. In families, bit n admits family n: a mask of 96 (32 + 64) would admit zk (5) and ze
// (6).
struct TimestampSource {
  int32_t value;
  uint32_t source;
  uint32_t inverted;
  uint32_t input;
  uint32_t families;
};

// The rows come from the .def file through the macro, whose argument order must follow the
// struct's field order. When two rows share a value and a family, the first one wins.
constexpr TimestampSource kTimestampSources[] = {
#define KV3_TS_RST_SOURCE(value, source, inverted, input, families) \
  {value, source, inverted, input, families},
#include "kvApi/kv3TimestampSources.def"
#undef KV3_TS_RST_SOURCE
};

[[nodiscard]] uint32_t Family(const Kv3SetCall& call) { return call.state->Family; }

// Looks at the model code alone, so callers establish that the family is zk first.
[[nodiscard]] bool IsZkIn(const Kv3SetCall& call, uint32_t group) {
  return kv3API_IsZkModelIn(call.state->ModelCode, group);
}

// The entry of a 16-entry per-number array for a selector.
uint32_t& Entry(uint32_t (&modes)[16], uint32_t selector) { return modes[selector % 16]; }

// The highest input or output number of the family (the zt family has none).
[[nodiscard]] int32_t LastIoNumber(uint32_t family) {
  switch (family) {
    case kZf:
    case kZk:
      return 1;
    case kZa:
    case kZy:
      return 4;
    case kZe:
      return 2;
    default:
      // With 0 as the last number, SetIoSelector refuses every selector, since its lowest accepted
      // number is 1.
      return 0;
  }
}

// Only the state changes here; the number takes effect when a later mode or debounce handler uses
// it. On zf, 1 is stored, while 0 and 2 are refused and leave the previous selector in place.
[[nodiscard]] int32_t SetIoSelector(Kv3SetCall& call, uint32_t* selector) {
  if (call.number < 1 || call.number > LastIoNumber(Family(call))) return KV_INVALID_ARG;
  *selector = static_cast<uint32_t>(call.number);
  return KV_OK;
}

// True when the family's trigger selector rules refuse the value.
[[nodiscard]] bool TriggerSelectorRefused(const Kv3SetCall& call) {
  const int32_t value = call.number;
  switch (Family(call)) {
    case kZk:
      // The model groups are tested in order and the first match decides. A zk model in none of
      // them has every selector refused, 0 included.
      if (IsZkIn(call, kKv3ZkRoiExtension) || IsZkIn(call, kKv3ZkStep16)) return value == 4;
      if (IsZkIn(call, kKv3ZkFourTrigger)) return value == 1;
      if (IsZkIn(call, kKv3ZkTriggerNoOneFour)) return value == 1 || value == 4;
      return true;
    case kZe:
      // A nonzero timing mode opens the selectors other than 1 and 4; with timing mode 0 only
      // selector 0 passes. The answer therefore depends on kv3Set_AcqTimingMode having run before.
      if (call.state->AcquisitionTimingMode != 0) return value == 1 || value == 4;
      return value != 0;
    default:
      return value != 0;
  }
}

// One write of a debounce extension. A family without the extension
// refuses it as an unknown one (11, or 12 from a family without extensions):
// the setting is still kept in the state block. Any other refusal is the
// camera's failure to take the value and is answered.
[[nodiscard]] int32_t WriteDebounceExtension(Kv3SetCall& call, uint32_t extension,
                                             uint32_t value) {
  const int32_t written = ztSetExtention(call.handle, extension, value);
  if (written == KV_INVALID_ARG || written == KV_NOT_SUPPORTED) return KV_OK;
  return written;
}

// Writes the selected input's number and then the value to the debounce
// extension.
[[nodiscard]] int32_t WriteDebounceForInput(Kv3SetCall& call, uint32_t extension) {
  // The input number must go out first because it tells which input the next write is for. If it
  // fails, the value is not sent, so it cannot be applied to an input selected earlier.
  const int32_t input = WriteDebounceExtension(call, kExtDebounceInput, call.state->GpiSelector);
  if (input != KV_OK) return input;
  return WriteDebounceExtension(call, extension, static_cast<uint32_t>(call.number));
}

const TimestampSource* FindTimestampSource(int32_t value, uint32_t family) {
  for (const TimestampSource& row : kTimestampSources) {
    // The family < 32 test comes before the shift because shifting a 32-bit value by 32 or more is
    // undefined. For zk, a mask of 32 shifted right by 5 leaves 1, a match.
    if (row.value == value && family < 32 && ((row.families >> family) & 1u) != 0) return &row;
  }
  return nullptr;
}

}  // namespace

int32_t kv3Set_TriggerSource(Kv3SetCall& call) {
  const int32_t privileges = ztCheckPrivileges(call.handle);
  if (privileges != KV_OK) return privileges;
  // Tested before anything is written, so a refusal during acquisition leaves both the library's
  // trigger and the state as they were.
  if (call.state->AcquisitionRunning != 0) {
    KV_LOG(KV_DL_FATAL,
           "KVA(%04x):kvSetParam trigger source can't be changed when acquisition is active\n",
           kv3API_LogTag(call.handle));
    return KV_ACQUISITION_ALREADY_UP;
  }
  // (mode, falling edge) of off, rising, falling and software; a negative
  // value switches the trigger off altogether.
  static constexpr uint32_t kTriggers[4][2] = {{3, 0}, {1, 0}, {1, 1}, {4, 0}};
  // Must be at most 3, since it indexes kTriggers directly; the row's range check runs before this
  // handler. For example, 2 gives mode 1 with the falling edge, and 3 gives mode 4. Off as 0 sends
  // mode 3, whereas a negative value sends mode 0.
  const int32_t value = call.number;
  const uint32_t mode = value < 0 ? 0 : kTriggers[value][0];
  const uint32_t falling = value < 0 ? 0 : kTriggers[value][1];
  const int32_t set = ztSetTrigger(call.handle, mode, falling);
  if (set != KV_OK) return set;
  // The library holds the new trigger by now, and this mode set brings it to the camera. The
  // state's TriggerSource still has the old value until the result is known.
  const int32_t applied = kv3API_ApplyMode(call);
  if (applied != KV_OK) {
    // The za and zy lines' failed mode set leaves in the library's settings
    // the trigger the camera runs: the new one once the camera took its
    // trigger words, else the one in force. The trigger source follows it.
    uint32_t runs_mode = 0;
    uint32_t runs_falling = 0;
    // Both the mode and the edge must match, because rising and falling share mode 1 and differ
    // only in the edge. The failure code is returned even when the source is updated.
    if ((Family(call) == kZa || Family(call) == kZy) &&
        ztGetTrigger(call.handle, &runs_mode, &runs_falling) == KV_OK && runs_mode == mode &&
        runs_falling == falling) {
      call.state->TriggerSource = static_cast<uint32_t>(value);
    }
    return applied;
  }
  call.state->TriggerSource = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_TriggerSelector(Kv3SetCall& call) {
  const int32_t privileges = ztCheckPrivileges(call.handle);
  if (privileges != KV_OK) return privileges;
  if (TriggerSelectorRefused(call)) return KV_NOT_SUPPORTED;
  // The selector is in the state before the mode set runs, so the mode set works with the new
  // value; on failure the old one returns.
  return kv3API_KeepAndRestore(call, &call.state->TriggerSelector,
                               static_cast<uint32_t>(call.number), kv3API_ApplyMode);
}

int32_t kv3Set_AcqTimingMode(Kv3SetCall& call) {
  const int32_t privileges = ztCheckPrivileges(call.handle);
  if (privileges != KV_OK) return privileges;
  bool timed = false;
  switch (Family(call)) {
    case kZk:
      timed = !IsZkIn(call, kKv3ZkTimingLocked);
      break;
    case kZa:
    case kZe:
      timed = true;
      break;
    default:
      break;
  }
  // Mode 0 is accepted on every family and still goes through a full mode set; only positive
  // values need a family or model with timed acquisition.
  if (call.number > 0 && !timed) return KV_WRONG_PARAM_VALUE;
  return kv3API_KeepAndRestore(call, &call.state->AcquisitionTimingMode,
                               static_cast<uint32_t>(call.number), kv3API_ApplyMode);
}

int32_t kv3Set_FrameBurstCount(Kv3SetCall& call) {
  const int32_t privileges = ztCheckPrivileges(call.handle);
  if (privileges != KV_OK) return privileges;
  // Tested apart from the family check so that a timing-locked zk model answers KV_NOT_SUPPORTED,
  // while other families answer KV_NOT_SUPPORTED_PARAM.
  if (Family(call) == kZk && IsZkIn(call, kKv3ZkTimingLocked)) return KV_NOT_SUPPORTED;
  if (Family(call) != kZk && Family(call) != kZe) return KV_NOT_SUPPORTED_PARAM;
  return kv3API_KeepAndRestore(call, &call.state->FrameBurstCount,
                               static_cast<uint32_t>(call.number), kv3API_ApplyMode);
}

int32_t kv3Set_TriggerSoftware(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  // The number reaches the camera only with selector 1 or 3 and the software source in force.
  // Otherwise a plain trigger is sent and the number is merely kept in the state.
  const bool by_value = (s->TriggerSelector == 1 || s->TriggerSelector == 3) &&
                        s->TriggerSource == static_cast<uint32_t>(kTriggerSoftware);
  const int32_t result = by_value
                             ? ztSetSWTriggerValue(call.handle, static_cast<uint32_t>(call.number))
                             : ztPingTrigger(call.handle);
  if (result == KV_OK) call.state->SoftwareTrigger = static_cast<uint32_t>(call.number);
  return result;
}

int32_t kv3Set_TriggerDelay(Kv3SetCall& call) {
  // The unsigned conversion lets one comparison refuse negatives too: -1 becomes 4294967295, above
  // either limit.
  const uint32_t delay = static_cast<uint32_t>(call.number);
  const uint32_t limit = Family(call) == kZa ? 120000u : 262000u;
  if (delay > limit) return KV_INVALID_ARG;
  // Uses the mode set alone, so this handler neither waits for the mode to complete nor reads the
  // exposure back.
  return kv3API_KeepAndRestore(call, &call.state->TriggerDelay, delay, kv3API_SetModeOnly);
}

int32_t kv3Set_GpiSelector(Kv3SetCall& call) {
  return SetIoSelector(call, &call.state->GpiSelector);
}

int32_t kv3Set_GpiMode(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  // A negative value skips the GPIO write but is still stored and followed by the mode set. Zero
  // sends code 8 and any positive value sends code 4.
  if (value >= 0) {
    const uint32_t code = value == 0 ? kGpioInputOff : kGpioInputOn;
    const int32_t gpio = ztSetGPIO(call.handle, s->GpiSelector, code);
    if (gpio != KV_OK) return gpio;
  }
  return kv3API_KeepAndRestore(call, &Entry(s->GpiModes, s->GpiSelector),
                               static_cast<uint32_t>(value), kv3API_ApplyMode);
}

int32_t kv3Set_GpoSelector(Kv3SetCall& call) {
  return SetIoSelector(call, &call.state->GpoSelector);
}

int32_t kv3Set_GpoMode(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  // The limit also keeps the index inside kGpoCodes, which has 12 entries; zf and zy may use only
  // the first 6. Mode 5 sends code 7 on any family that has outputs, while mode 6 is refused on zf
  // and zy.
  const int32_t limit = Family(call) == kZf || Family(call) == kZy ? 6 : 12;
  if (value >= limit) return KV_WRONG_PARAM_VALUE;
  if (value < 0) return KV_INVALID_ARG;
  const int32_t gpio = ztSetGPIO(call.handle, s->GpoSelector, kGpoCodes[value]);
  if (gpio != KV_OK) return gpio;
  // A reference that still reads the previous mode in the test below, so going from 3 to 0 also
  // triggers a mode set. It is overwritten only once that has succeeded.
  uint32_t& mode = Entry(s->GpoModes, s->GpoSelector);
  // Modes from 2 on drive the output from the camera's timing, which a
  // mode set puts in place; so does leaving such a mode.
  if (Family(call) != kZk && Family(call) != kZe && (value >= 2 || mode >= 2)) {
    const int32_t applied = kv3API_ApplyMode(call);
    if (applied != KV_OK) return applied;
  }
  mode = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_LedSelector(Kv3SetCall& call) {
  const int32_t value = call.number;
  int32_t last = 3;
  if (Family(call) == kZf) last = 1;
  if (Family(call) == kZy) last = 2;
  if (value < 1 || value > last) return KV_INVALID_ARG;
  call.state->LedSelector = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_LedMode(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  bool accepted = false;
  switch (Family(call)) {
    case kZf:
      accepted = value == kLedOff || value == kLedOn;
      break;
    case kZy:
      // Mode 0 is refused for LED 1 alone, so the answer depends on the selector set beforehand.
      accepted = value <= 8 && !(value == 0 && s->LedSelector == 1);
      break;
    default:  // zk and ze; the row refuses the others
      accepted = value >= 4 && value <= 9;
      break;
  }
  if (!accepted) return KV_WRONG_PARAM_VALUE;
  constexpr uint32_t kLedSlots = sizeof(s->LedModes) / sizeof(s->LedModes[0]);
  // A selector beyond the array falls back to slot 0 instead of indexing past its end.
  uint32_t& kept = s->LedModes[s->LedSelector < kLedSlots ? s->LedSelector : 0];
  // The zf family switches all its LEDs at once.
  uint32_t led = s->LedSelector;
  // On zf the selector only chooses the slot where the mode is kept: on (8) sends 255 and off (7)
  // sends 0 as the LED number.
  if (Family(call) == kZf) led = value == kLedOn ? kLedAll : 0;
  // The mode is kept once the camera took it: a refused one leaves the
  // mode the LED still runs.
  const int32_t set = ztSetLED(call.handle, led, static_cast<uint32_t>(value));
  if (set == KV_OK) kept = static_cast<uint32_t>(value);
  return set;
}

int32_t kv3Set_DebounceEnable(Kv3SetCall& call) {
  const int32_t written = WriteDebounceForInput(call, kExtDebounceEnable);
  if (written != KV_OK) return written;
  Entry(call.state->DebounceEnable, call.state->GpiSelector) = static_cast<uint32_t>(call.number);
  return KV_OK;
}

// The time is sent without an input number and kept in a single field, unlike enable and polarity,
// which are kept per input. The same holds for T1.
int32_t kv3Set_DebounceT0(Kv3SetCall& call) {
  const int32_t written =
      WriteDebounceExtension(call, kExtDebounceT0, static_cast<uint32_t>(call.number));
  if (written != KV_OK) return written;
  call.state->DebounceT0 = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_DebounceT1(Kv3SetCall& call) {
  const int32_t written =
      WriteDebounceExtension(call, kExtDebounceT1, static_cast<uint32_t>(call.number));
  if (written != KV_OK) return written;
  call.state->DebounceT1 = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_DebouncePolarity(Kv3SetCall& call) {
  const int32_t written = WriteDebounceForInput(call, kExtDebouncePolarity);
  if (written != KV_OK) return written;
  // Taken from the array itself, so the remainder below stays a valid index if its length changes.
  constexpr uint32_t kSlots =
      sizeof(call.state->DebouncePolarity) / sizeof(call.state->DebouncePolarity[0]);
  call.state->DebouncePolarity[call.state->GpiSelector % kSlots] =
      static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Guard_TimestampReset(Kv3SetCall& call) {
  return kv3API_IsExtensionSet(call.handle, kExtTimestampReset) ? KV_OK : KV_NOT_SUPPORTED_PARAM;
}

// Nothing is sent to the camera here. The mode travels with the next kv3Set_TimestampResetSource
// call, so it has to be set before the source.
int32_t kv3Set_TimestampResetMode(Kv3SetCall& call) {
  if (call.number < 0 || call.number > 1) return KV_INVALID_ARG;
  call.state->TimestampResetMode = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_TimestampResetSource(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (value < 0 || value > kTimestampSourceLast) return KV_INVALID_ARG;
  // A value within the range can still have no row for this family, and is then refused before the
  // state changes.
  const TimestampSource* row = FindTimestampSource(value, Family(call));
  if (row == nullptr) return KV_INVALID_ARG;
  // 0 arms once, 1 persistently.
  if (s->TimestampResetMode > 1) return KV_INVALID_ARG;
  s->TimestampResetSource = static_cast<uint32_t>(value);
  return ztSetTS_RST(call.handle, row->source, row->inverted, s->TimestampResetMode, row->input);
}
