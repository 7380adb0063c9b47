// Settings API (see the header): modes, single settings with their
// completion wait, frame rate, gain, trigger and the members that delegate
// to one entry of the camera function table.
#include "legacy/ztSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "legacy/ztAcquisition.h"
#include "legacy/ztCallFrame.h"
#include "legacy/comStatusThread.h"
#include "legacy/comStuff.h"
#include "legacy/BadPixels.h"
#include "legacy/ztHardwareInit.h"
#include "platform/kv_log.h"

namespace {

// Carries out settings calls on one camera. The usual path is to check privileges and arguments,
// take the camera context, call one entry of the camera's function table or touch ZtSettingsState,
// free the context and return the result. That state is the shared memory of the calls: mode,
// exposure, gain, trigger and timing are kept there, and a setting without an entry of its own is
// applied by sending the stored mode again through SetMode with one value replaced. Calls that
// start a mode change this way then poll for its completion, after the context has been freed.
constexpr char kSource[] = "ztApi";
constexpr char kEmptyFactoryText[] = "Empty";
constexpr DWORD kCountersWaitMs = 200;  // the frame counters wait this long for the queue
constexpr uint32_t kTriggerModeMask = 0xF;
constexpr uint32_t kTriggerModeLimit = 4;
constexpr uint32_t kTriggerModeRefused = 2;
constexpr uint32_t kTriggerOptionBit = 4;

// Indexed by a descriptor's color_filter, so the order is part of the meaning. ztFormatModeText
// checks the index before using it.
const char* const kColorFilterNames[kZtColorFilterCount] = {"BW",   "RGGB", "CMYG", "RGR",
                                                            "BGGR", "GRBG", "GBRG"};

// ztSetFPS and ztGetFPS share this test, so a family that accepts a frame rate is also one whose
// stored rate is reported.
[[nodiscard]] bool FrameRateFamily(uint32_t family) {
  return family == 2 || family == 3 || family == 5 || family == 6;
}

float WordAsFloat(uint32_t word) {
  float value;
  // Copies the bits instead of converting the number: the word 0x3F800000 becomes 1.0, not
  // 1065353216.0. Going through memcpy avoids reading the word through a pointer of another type.
  std::memcpy(&value, &word, sizeof(value));
  return value;
}

[[nodiscard]] bool IsCooled(_CAMERA* camera) { return com_IsCooledCamera(camera) != 0; }

// The mode descriptor of a mode read through the common frame.
[[nodiscard]] bool LookUpDescriptor(ZTDEVICEHANDLE* handle, uint32_t mode, ZtModeDescriptor* descriptor) {
  // Cleared first, so fields that the camera's entry does not fill read as zero.
  std::memset(descriptor, 0, sizeof(*descriptor));
  return ztGetModeDescriptor(handle, mode, descriptor) == KV_OK;
}

// The mode descriptor built from the current extended descriptor.
[[nodiscard]] bool CurrentDescriptor(ZTDEVICEHANDLE* handle, ZtModeDescriptor* descriptor) {
  ZtModeDescriptorEx extended{};
  if (ztGetCurrentModeDescriptorEx(handle, &extended) != KV_OK) return false;
  *descriptor = extended.base;
  return true;
}

// Calls SetMode with the current mode in which the caller may have replaced
// one value; 11 when the current descriptor cannot be read.
struct CurrentMode {
  // ReadCurrentMode fills these by position and they all have one type, so a changed order would
  // still compile and would swap values silently.
  uint32_t exposure, mode, offset_x, offset_y, width, height;
};

CurrentMode ReadCurrentMode(_CAMERA* camera) {
  const ZtSettingsState* s = ztSettingsStateOf(camera);
  return CurrentMode{s->exposure, s->mode, s->offset_x, s->offset_y, s->width, s->height};
}

[[nodiscard]] int32_t SetCurrentMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, const CurrentMode& m) {
  ZtModeDescriptor descriptor{};
  if (!CurrentDescriptor(handle, &descriptor)) return KV_INVALID_ARG;
  // The entry is called without a null test, so callers have to check that table->SetMode is set
  // before they come here. Exposure goes before mode in this call, while ztRecordCurrentMode takes
  // mode first.
  return camera->camera_ftbl.SetMode(handle, camera, m.exposure, m.mode, &descriptor,
                                     m.offset_x, m.offset_y, m.width, m.height);
}

// Waits for a mode change after the context was released: true when it
// completed within the wait.
[[nodiscard]] bool WaitForModeComplete(ZTDEVICEHANDLE* handle) {
  // Any nonzero answer ends the wait. The longest wait is about kZtSetModeCompleteCalls times the
  // sleep, plus the time the polls take themselves.
  for (uint32_t call = 0; call < kZtSetModeCompleteCalls; ++call) {
    if (ztIsSetModeComplete(handle) != 0) return true;
    Sleep(kZtSetModeCompleteSleepMs);
  }
  return false;
}

enum class Single { kExposure, kOffsetX, kOffsetY, kWidth, kHeight };

// The single settings: the setting's own entry, or SetMode with the one
// value replaced; then the completion wait outside the context.
[[nodiscard]] int32_t SetSingle(ZTDEVICEHANDLE* handle, Single which, uint32_t value) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  // The five entries have the same signature, so the switch only has to choose one. It puts the
  // value into the mode snapshot as well, ready for the SetMode fallback; the stored settings
  // themselves are not changed here.
  int32_t (*own)(ZtH, ZtCam, uint32_t) = nullptr;
  CurrentMode current = ReadCurrentMode(camera);
  switch (which) {
    case Single::kExposure: own = table->SetExposure; current.exposure = value; break;
    case Single::kOffsetX: own = table->SetOffsetX; current.offset_x = value; break;
    case Single::kOffsetY: own = table->SetOffsetY; current.offset_y = value; break;
    case Single::kWidth: own = table->SetWidth; current.width = value; break;
    case Single::kHeight: own = table->SetHeight; current.height = value; break;
  }
  int32_t result = KV_NOT_SUPPORTED;
  // The setting's own entry has priority. Without it the whole mode is sent again, and with
  // neither entry the answer stays KV_NOT_SUPPORTED.
  if (own != nullptr) {
    result = own(handle, camera, value);
  } else if (table->SetMode != nullptr) {
    result = SetCurrentMode(handle, camera, current);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  // Each poll takes the context anew, so other callers can get in between two polls. A timeout
  // replaces whatever the set itself answered.
  if (!WaitForModeComplete(handle)) return KV_TIMEOUT;
  return result;
}

// The raw gain of a gain value by the family's gain information; a step
// count of 0 counts as 1, and without a range the raw gain is the base.
[[nodiscard]] uint32_t RawGainOf(float gain, float minimum, float maximum, uint32_t steps, uint32_t base) {
  // The minimum counts only through the range. With minimum 0, maximum 10, 100 steps and base 20,
  // a gain of 5 gives 100 * 5 / 10 + 20 = 70.
  const float range = maximum - minimum;
  const float step_count = static_cast<float>(steps == 0 ? 1 : steps);
  if (!(range != 0.0f)) return base;
  const float raw = step_count * gain / range + static_cast<float>(base);
  // Converting a float outside the range of uint32_t is undefined in C++, so the bounds are
  // handled first: results that are not finite or not positive become 0, and those from 2^32
  // upwards become the largest value.
  if (!std::isfinite(raw) || raw <= 0.0f) return 0;
  if (raw >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(raw);
}

// Stores a gain value and, with gain information, the raw gain from it.
void StoreGainValue(ZTDEVICEHANDLE* handle, _CAMERA* camera, float gain) {
  ZtSettingsState* s = ztSettingsStateOf(camera);
  // The value is stored even when the camera has no gain information; in that case raw_gain keeps
  // its earlier value.
  s->gain_value = gain;
  CameraFtbl* table = &camera->camera_ftbl;
  if (table->GetGainInfo == nullptr) return;
  float minimum = 0, maximum = 0;
  uint32_t steps = 0, base = 0;
  table->GetGainInfo(handle, camera, &minimum, &maximum, &steps, &base);
  s->raw_gain = RawGainOf(gain, minimum, maximum, steps, base);
}

[[nodiscard]] bool TriggerAccepted(uint32_t mode) {
  // Mode 2 is refused by itself and the low four bits may not exceed 4. So 1 and 0x11 pass, while
  // 2 and 5 do not.
  return mode != kTriggerModeRefused && (mode & kTriggerModeMask) <= kTriggerModeLimit;
}

void StoreTrigger(_CAMERA* camera, uint32_t mode, uint32_t negative) {
  ZtSettingsState* s = ztSettingsStateOf(camera);
  // The request is split up: 0x11 stores trigger mode 1 with option 1, and 1 stores mode 1 with
  // option 0. Bits above the option bit are dropped.
  s->trigger_mode = mode & kTriggerModeMask;
  s->trigger_negative = negative;
  s->trigger_option = (mode >> kTriggerOptionBit) & 1u;
}

// A word of the settings state, read inside the plain context.
[[nodiscard]] uint32_t StateWord(ZTDEVICEHANDLE* handle, uint32_t ZtSettingsState::*word) {
  // The member pointer selects the word, so the simple getters share one way of entering the
  // context.
  return ztInContext(kSource, handle, ZtContextForm::kPlain,
                     [word](_CAMERA* camera) { return ztSettingsStateOf(camera)->*word; });
}

// The four words of a mode timing record, read inside the blocking context.
[[nodiscard]] int32_t ReadTiming(ZTDEVICEHANDLE* handle, uint32_t (ZtSettingsState::*timing)[4],
                   uint32_t* first, uint32_t* second, uint32_t* third, uint32_t* fourth) {
  // The four outputs are required together and are checked before the context is taken, so a
  // refused call writes none of them.
  if (first == nullptr || second == nullptr || third == nullptr || fourth == nullptr) {
    return KV_INVALID_ARG;
  }
  return ztInContext(kSource, handle, ZtContextForm::kBlocking, [&](_CAMERA* camera) -> int32_t {
    // The words are handed out as stored, without conversion. The fourth holds the bits of a
    // float, which ztSetFPS and ztGetFPS decode with WordAsFloat.
    const uint32_t* words = ztSettingsStateOf(camera)->*timing;
    *first = words[0];
    *second = words[1];
    *third = words[2];
    *fourth = words[3];
    return KV_OK;
  });
}

}  // namespace

// The arguments after the slot may name `camera`, which the calling functions do not declare:
// ZT_DELEGATE supplies it. It also supplies the return, so a delegating function needs nothing
// after it.
#define ZT_DELEGATE_PLAIN(handle, arguments_valid, slot, ...) \
  ZT_DELEGATE(kSource, ZtContextForm::kPlain, handle, arguments_valid, slot, __VA_ARGS__)
#define ZT_DELEGATE_BLOCKING(handle, arguments_valid, slot, ...) \
  ZT_DELEGATE(kSource, ZtContextForm::kBlocking, handle, arguments_valid, slot, __VA_ARGS__)

ZtSettingsState* ztSettingsStateOf(_CAMERA* camera) {
  // Null goes in and null comes out. Callers that already hold a context use the result without
  // testing it.
  if (camera == nullptr) return nullptr;
  return reinterpret_cast<ZtSettingsState*>(reinterpret_cast<uint8_t*>(camera) +
                                            kZtSettingsStateOffset);
}

void ztRecordCurrentMode(_CAMERA* camera, uint32_t mode, uint32_t exposure, uint32_t offset_x,
                         uint32_t offset_y, uint32_t width, uint32_t height) {
  ZtSettingsState* settings = ztSettingsStateOf(camera);
  // A null camera makes this a no-op. The six values are what ReadCurrentMode later sends back to
  // the camera, so they have to describe one and the same mode.
  if (settings == nullptr) return;
  settings->mode = mode;
  settings->exposure = exposure;
  settings->offset_x = offset_x;
  settings->offset_y = offset_y;
  settings->width = width;
  settings->height = height;
}

uint32_t* ztModeRowFlagsOf(_CAMERA* camera, uint32_t mode) {
  // The row limit is checked before the address is built from table offset, row size and flags
  // offset, so a mode past the table gives null and not a pointer into other context data.
  if (camera == nullptr || mode >= kZtModeTableRows) return nullptr;
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(camera) + kZtModeTableOffset +
                                     static_cast<size_t>(mode) * kZtModeRowSize +
                                     kZtModeRowFlagsOffset);
}

int32_t ztFormatModeText(uint32_t mode, const ZtModeDescriptor& d, bool raw, char* text,
                         size_t size) {
  // Checked first because the filter indexes kColorFilterNames further down.
  if (d.color_filter >= kZtColorFilterCount) return KV_INVALID_ARG;
  if (text == nullptr || size == 0) return KV_INVALID_ARG;
  const bool eight_bit = (d.flags & kZtModeFlag8Bit) != 0;
  // The scan letter is p for one field and i otherwise. Mode 3 of 1920x1080 with one field, filter
  // 1 and neither flag gives "3: 1920x1080p RGGB   ". The trailing blanks are part of the text.
  const char* format = raw ? (eight_bit ? "%d: %dx%d%c %s  8bpp (RAW)  " : "%d: %dx%d%c %s (RAW)  ")
                           : (eight_bit ? "%d: %dx%d%c %s  8bpp  " : "%d: %dx%d%c %s   ");
  const char scan = d.fields == 1 ? 'p' : 'i';
  // Output longer than the buffer is cut and still terminated, and the function answers KV_OK in
  // that case too.
  std::snprintf(text, size, format, static_cast<int>(mode), static_cast<int>(d.width),
                static_cast<int>(d.height), scan, kColorFilterNames[d.color_filter]);
  return KV_OK;
}

extern "C" {

int32_t ztResetHardware(ZTDEVICEHANDLE* handle) {
  ZT_DELEGATE_BLOCKING(handle, true, ResetHardware, handle, camera);
}

int32_t ztGetModeDescriptor(ZTDEVICEHANDLE* handle, uint32_t mode, ZtModeDescriptor* out) {
  ZT_DELEGATE_PLAIN(handle, out != nullptr, GetModeDescriptor, handle, camera, mode, out);
}

int32_t ztGetModeDescriptorString(ZTDEVICEHANDLE* handle, uint32_t mode, char* text,
                                  uint32_t length) {
  CHECK_PRIVILEGES(kSource, handle);
  // A length of 0 has to be refused here, as length - 1 would wrap around below.
  if (text == nullptr || length == 0) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  ZtModeDescriptor descriptor{};
  int32_t result = ZT_FTBL_CALL(&camera->camera_ftbl, GetModeDescriptor, handle, camera, mode,
                                &descriptor);
  if (result == KV_OK) {
    // The raw mark comes from the context's mode table and not from the descriptor. A mode outside
    // that table counts as not raw.
    const uint32_t* flags = ztModeRowFlagsOf(camera, mode);
    const bool raw = flags != nullptr && (*flags & kZtModeFlagRaw) != 0;
    char buffer[kZtModeTextSize] = {};
    result = ztFormatModeText(mode, descriptor, raw, buffer, sizeof(buffer));
    if (result == KV_OK) {
      // Copied texts always end within the caller's size.
      const size_t copied = std::min<size_t>(std::strlen(buffer), length - 1);
      std::memcpy(text, buffer, copied);
      text[copied] = '\0';
    }
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztGetModeDescriptorEx(ZTDEVICEHANDLE* handle, uint32_t mode, ZtModeDescriptorEx* out) {
  ZT_DELEGATE_PLAIN(handle, out != nullptr, GetModeDescriptorEx, handle, camera, mode, out);
}

int32_t ztGetCurrentModeDescriptorEx(ZTDEVICEHANDLE* handle, ZtModeDescriptorEx* out) {
  CHECK_PRIVILEGES(kSource, handle);
  if (out == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  int32_t result = ztFtblEmptyAnswer(kFtbl_GetCurrentModeDescriptorEx)->code;
  // Both entries have to be present: a camera without GetModeDescriptorEx gets the table's
  // standard answer for an empty entry, even if the current-mode entry is set.
  if (table->GetModeDescriptorEx != nullptr && table->GetCurrentModeDescriptorEx != nullptr) {
    result = table->GetCurrentModeDescriptorEx(handle, camera, out);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

uint32_t ztIsCooledCamera(ZTDEVICEHANDLE* handle) {
  return ztInContext(kSource, handle, ZtContextForm::kPlain,
                     [](_CAMERA* camera) -> uint32_t { return IsCooled(camera) ? 1 : 0; });
}

uint32_t ztIsColorCamera(ZTDEVICEHANDLE* handle) {
  return ztInContext(kSource, handle, ZtContextForm::kPlain, [](_CAMERA* camera) -> uint32_t {
    return com_IsColorCamera(camera) != 0 ? 1 : 0;
  });
}

int32_t ztGetModeSkipping(ZTDEVICEHANDLE* handle, uint32_t mode, uint32_t* first,
                          uint32_t* second, uint32_t* third) {
  // The third pointer is not part of the check, so it reaches the camera's entry as given, null
  // included.
  ZT_DELEGATE_PLAIN(handle, first != nullptr && second != nullptr, GetModeSkipping, handle,
                    camera, mode, first, second, third);
}

int32_t ztSetMode(ZTDEVICEHANDLE* handle, uint32_t exposure, uint32_t mode, uint32_t offset_x,
                  uint32_t offset_y, uint32_t width, uint32_t height) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  ZtModeDescriptor descriptor{};
  int32_t result = KV_INVALID_ARG;
  // The lookup goes through the public function, which takes the context again while it is held
  // here, so the context has to admit nested entry by the same thread. If the lookup fails,
  // SetMode is not called and the answer is KV_INVALID_ARG.
  if (LookUpDescriptor(handle, mode, &descriptor)) {
    result = ZT_FTBL_CALL(table, SetMode, handle, camera, exposure, mode, &descriptor, offset_x,
                          offset_y, width, height);
  }
  // Whatever the mode gave: a family that polls its status needs the status
  // thread.
  const bool needs_status_thread =
      table->PollStatus != nullptr || (table->PollCooler != nullptr && IsCooled(camera));
  // A missing status thread overrides even a successful SetMode, although the camera may already
  // run the new mode.
  if (needs_status_thread && !com_IsStatusThreadRunning(camera)) {
    result = KV_NO_DEVICES_FOUND;
  } else if (result == KV_OK && camera->model_family != 0) {
    result =
        ztEvaluateCorrectionPixels(handle, nullptr, ztCameraIdentityOf(camera)->color_mosaic);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

uint32_t ztGetExposure(ZTDEVICEHANDLE* handle) {
  return StateWord(handle, &ZtSettingsState::exposure);
}

uint32_t ztGetMinExposure(ZTDEVICEHANDLE* handle) {
  return StateWord(handle, &ZtSettingsState::min_exposure);
}

uint32_t ztGetMaxExposure(ZTDEVICEHANDLE* handle) {
  return StateWord(handle, &ZtSettingsState::max_exposure);
}

int32_t ztSetModeEx(ZTDEVICEHANDLE* handle, ZtModeEx* record) {
  if (record == nullptr) return KV_INVALID_ARG;
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  ZtModeDescriptor descriptor{};
  int32_t result = KV_OK;
  // The mode has to be known before an entry is tried. SetModeEx gets the whole record, while the
  // SetMode fallback passes on only its exposure, mode, offsets and size.
  if (!LookUpDescriptor(handle, record->mode, &descriptor)) {
    result = KV_INVALID_ARG;
  } else if (table->SetModeEx != nullptr) {
    result = table->SetModeEx(handle, camera, record);
  } else if (table->SetMode != nullptr) {
    result = table->SetMode(handle, camera, record->exposure, record->mode, &descriptor,
                            record->offset_x, record->offset_y, record->width, record->height);
  } else {
    result = KV_NOT_SUPPORTED;
  }
  // Reached by both entries, so a mode set through the fallback has its correction pixels
  // evaluated as well.
  if (result == KV_OK) {
    result = ztEvaluateCorrectionPixels(handle, nullptr, ztCameraIdentityOf(camera)->color_mosaic);
  }
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztGetModeEx(ZTDEVICEHANDLE* handle, ZtModeEx* record) {
  ZT_DELEGATE_BLOCKING(handle, record != nullptr, GetModeEx, handle, camera, record);
}

int32_t ztIsSetModeComplete(ZTDEVICEHANDLE* handle) {
  // WaitForModeComplete polls this function and takes nonzero as complete. It enters the context
  // by itself, so the poller must not rely on holding it.
  ZT_DELEGATE_BLOCKING(handle, true, IsSetModeComplete, handle, camera);
}

int32_t ztSetExposure(ZTDEVICEHANDLE* handle, uint32_t exposure) {
  return SetSingle(handle, Single::kExposure, exposure);
}
int32_t ztSetOffsetX(ZTDEVICEHANDLE* handle, uint32_t value) {
  return SetSingle(handle, Single::kOffsetX, value);
}
int32_t ztSetOffsetY(ZTDEVICEHANDLE* handle, uint32_t value) {
  return SetSingle(handle, Single::kOffsetY, value);
}
int32_t ztSetWidth(ZTDEVICEHANDLE* handle, uint32_t value) {
  return SetSingle(handle, Single::kWidth, value);
}
int32_t ztSetHeight(ZTDEVICEHANDLE* handle, uint32_t value) {
  return SetSingle(handle, Single::kHeight, value);
}

int32_t ztIsReady(ZTDEVICEHANDLE* handle) {
  ZT_DELEGATE_BLOCKING(handle, true, IsReady, handle, camera);
}

int32_t ztGetModeTiming(ZTDEVICEHANDLE* handle, uint32_t* first, uint32_t* second,
                        uint32_t* third, uint32_t* fourth) {
  return ReadTiming(handle, &ZtSettingsState::mode_timing, first, second, third, fourth);
}

uint32_t ztGetPixelClock(ZTDEVICEHANDLE* handle) {
  return ztInContext(kSource, handle, ZtContextForm::kBlocking, [](_CAMERA* camera) -> uint32_t {
    // Family 6 keeps its clock in Hz, the others in whole MHz: 40 becomes 40000000. The product
    // fits 32 bits up to 4294 MHz.
    return camera->model_family == 6 ? camera->ze_pixel_clock_hz
                                     : ztSettingsStateOf(camera)->pixel_clock_mhz * 1000000u;
  });
}

int32_t ztGetModeTimingMaximum(ZTDEVICEHANDLE* handle, uint32_t* first, uint32_t* second,
                               uint32_t* third, uint32_t* fourth) {
  return ReadTiming(handle, &ZtSettingsState::mode_timing_max, first, second, third, fourth);
}

int32_t ztSetFPS(ZTDEVICEHANDLE* handle, float rate) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  ZtSettingsState* s = ztSettingsStateOf(camera);
  int32_t result = KV_OK;
  if (FrameRateFamily(camera->model_family)) {
    // Word 3 is a frame time in seconds, so its reciprocal is a rate and the shorter time gives
    // the upper limit. With 0.01 in mode_timing and 1.0 in mode_timing_max, rates from 1 to 100
    // are accepted, both ends included.
    const float fastest = 1.0f / WordAsFloat(s->mode_timing[3]);
    const float slowest = 1.0f / WordAsFloat(s->mode_timing_max[3]);
    // A rate that is not a number fails both comparisons and is refused. An accepted rate is only
    // stored here; no camera entry is called.
    if (slowest <= rate && rate <= fastest) {
      s->requested_fps = rate;
    } else {
      result = KV_INVALID_ARG;
    }
  } else {
    KV_LOG(KV_DL_ERROR, "Setting of Framerate is not supported for this camera family\n");
    result = KV_NOT_SUPPORTED;
  }
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztGetFPS(ZTDEVICEHANDLE* handle, float* rate) {
  if (rate == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  const ZtSettingsState* s = ztSettingsStateOf(camera);
  // The mode may have changed since the rate was requested, so the request is limited again by the
  // present timing: 30 requested with a fastest rate of 25 reads as 25. Families without a
  // settable rate report the fastest one.
  const float fastest = 1.0f / WordAsFloat(s->mode_timing[3]);
  *rate = FrameRateFamily(camera->model_family) ? std::fmin(fastest, s->requested_fps) : fastest;
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return KV_OK;
}

int32_t ztGetGain(ZTDEVICEHANDLE* handle, uint16_t* raw_gain) {
  if (raw_gain == nullptr) return KV_INVALID_ARG;
  return ztInContext(kSource, handle, ZtContextForm::kPlain, [&](_CAMERA* camera) -> int32_t {
    // A gain value can ask for more than 16 bits hold: the largest raw gain.
    *raw_gain = static_cast<uint16_t>(
        std::min<uint32_t>(ztSettingsStateOf(camera)->raw_gain, UINT16_MAX));
    return KV_OK;
  });
}

int32_t ztGetGainInfo(ZTDEVICEHANDLE* handle, float* minimum, float* maximum, uint32_t* steps,
                      uint32_t* base) {
  ZT_DELEGATE_PLAIN(
      handle, minimum != nullptr && maximum != nullptr && steps != nullptr && base != nullptr,
      GetGainInfo, handle, camera, minimum, maximum, steps, base);
}

int32_t ztSetGainVal(ZTDEVICEHANDLE* handle, float gain) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, true,
                          [&](_CAMERA* camera) -> int32_t {
                            // Changes the settings only. ztSetGainAsync stores the gain in the
                            // same way and then also passes it to the camera.
                            StoreGainValue(handle, camera, gain);
                            return KV_OK;
                          });
}

int32_t ztSetGain(ZTDEVICEHANDLE* handle, uint16_t raw_gain) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  // The gain the camera runs stays the settings' gain until the camera took
  // the new one: a refused write leaves both as they were.
  ZtSettingsState* settings = ztSettingsStateOf(camera);
  // Kept for the rollback below. While SetGain runs, the settings already hold the new raw gain.
  const uint32_t previous = settings->raw_gain;
  settings->raw_gain = raw_gain;
  const int32_t result = ZT_FTBL_CALL(table, SetGain, handle, camera, raw_gain);
  if (result != KV_OK) {
    settings->raw_gain = previous;
  } else if (table->GetGainInfo != nullptr) {
    float minimum = 0, maximum = 0;
    uint32_t steps = 0, base = 0;
    table->GetGainInfo(handle, camera, &minimum, &maximum, &steps, &base);
    // Zero steps count as one, as in RawGainOf, which avoids a division by zero. With minimum 0,
    // maximum 10 and 100 steps, a raw gain of 50 gives the value 5.
    const float step_count = static_cast<float>(steps == 0 ? 1 : steps);
    // Only the gain value follows the raw gain: the raw gain stays the one
    // the camera was given (the value's own conversion adds the base again).
    ztSettingsStateOf(camera)->gain_value =
        minimum + static_cast<float>(raw_gain) * (maximum - minimum) / step_count;
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztSetGainAsync(ZTDEVICEHANDLE* handle, float gain) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  // Stored before the camera is called, and kept whatever it answers. The SetMode fallback has no
  // gain argument: it only sends the current mode again.
  StoreGainValue(handle, camera, gain);
  int32_t result = KV_NOT_SUPPORTED;
  if (table->SetGainAsync != nullptr) {
    result = table->SetGainAsync(handle, camera, gain);
  } else if (table->SetMode != nullptr) {
    result = SetCurrentMode(handle, camera, ReadCurrentMode(camera));
  }
  FREECAMCONTEXT(kSource, handle, camera);
  // As in SetSingle, the wait starts once the context is free, and running out of time takes the
  // place of the camera's answer.
  if (!WaitForModeComplete(handle)) return KV_TIMEOUT;
  return result;
}

int32_t ztGetGainVal(ZTDEVICEHANDLE* handle, float* gain) {
  // The lambda writes through the pointer without a test of its own; the validity flag passed
  // before it is what keeps a null pointer out.
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, gain != nullptr,
                          [&](_CAMERA* camera) -> int32_t {
                            *gain = ztSettingsStateOf(camera)->gain_value;
                            return KV_OK;
                          });
}

int32_t ztSetLED(ZTDEVICEHANDLE* handle, uint32_t led, uint32_t value) {
  // The entry takes an 8-bit LED number, so only the low 8 bits of led are passed on.
  ZT_DELEGATE_PLAIN(handle, true, SetLED, handle, camera, static_cast<uint8_t>(led), value);
}

int32_t ztSetTS_RST(ZTDEVICEHANDLE* handle, uint32_t first, uint32_t second, uint32_t third,
                    uint32_t fourth) {
  // With the sensor-layer entries the four values are source, input source, edge and the 1-based
  // GPI, in that order.
  ZT_DELEGATE_PLAIN(handle, true, SetTS_RST, handle, camera, first, second, third, fourth);
}

int32_t ztSetTrigger(ZTDEVICEHANDLE* handle, uint32_t mode, uint32_t negative) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "ztSetTrigger : dwMode=%d bNeg=%d\n", static_cast<int>(mode),
         static_cast<int>(negative));
  int32_t result = KV_INVALID_ARG;
  // A refused mode leaves the stored trigger unchanged. An accepted one is only stored: this
  // function does not call the camera.
  if (TriggerAccepted(mode)) {
    StoreTrigger(camera, mode, negative);
    result = KV_OK;
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztSetTriggerEx(ZTDEVICEHANDLE* handle, const ZtTriggerRecord* record) {
  CHECK_PRIVILEGES(kSource, handle);
  if (record == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "ztSetTriggerEx : dwMode=%d bNeg=%d\n", static_cast<int>(record->mode),
         static_cast<int>(record->negative));
  int32_t result = KV_INVALID_ARG;
  if (TriggerAccepted(record->mode)) {
    // Any nonzero value is stored as 1 here, whereas ztSetTrigger stores the caller's value as it
    // is.
    StoreTrigger(camera, record->mode, record->negative != 0 ? 1 : 0);
    result = KV_OK;
    // Re-applying the mode is what brings the trigger to the camera in this call, and it happens
    // only on request and for a model family other than 0.
    if (camera->model_family != 0 && record->apply != 0) {
      // The trigger stays stored; the answer is the re-applied mode's, so a
      // camera that kept its old set-up does not report success.
      const CurrentMode m = ReadCurrentMode(camera);
      // Runs with the context still held, so ztSetMode enters it a second time. It gets the stored
      // mode unchanged.
      result = ztSetMode(handle, m.exposure, m.mode, m.offset_x, m.offset_y, m.width,
                         m.height);
    }
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztGetTrigger(ZTDEVICEHANDLE* handle, uint32_t* mode, uint32_t* negative) {
  if (mode == nullptr || negative == nullptr) return KV_INVALID_ARG;
  return ztInContext(kSource, handle, ZtContextForm::kPlain, [&](_CAMERA* camera) -> int32_t {
    *mode = ztSettingsStateOf(camera)->trigger_mode;
    *negative = ztSettingsStateOf(camera)->trigger_negative;
    return KV_OK;
  });
}

int32_t ztSetSWTriggerValue(ZTDEVICEHANDLE* handle, uint32_t value) {
  ZT_DELEGATE_PLAIN(handle, true, SetSWTriggerValue, handle, camera, value);
}

int32_t ztPingTrigger(ZTDEVICEHANDLE* handle) {
  ZT_DELEGATE_PLAIN(handle, true, PingTrigger, handle, camera);
}

int32_t ztSetGPIO(ZTDEVICEHANDLE* handle, uint32_t line, uint32_t value) {
  // With the sensor-layer entries the line is 1 or 2 and the value is a mode from 0 to 14, with 2
  // refused when it gets as far as the line update.
  ZT_DELEGATE_PLAIN(handle, true, SetGPIO, handle, camera, line, value);
}

int32_t ztGetGPIO(ZTDEVICEHANDLE* handle, uint32_t line, uint32_t* first, uint32_t* second) {
  // The outputs are not checked here, because the sensor-layer entry accepts null for a value that
  // is not wanted. It returns the packed modes in the first and the level in the second.
  ZT_DELEGATE_PLAIN(handle, true, GetGPIO, handle, camera, line, first, second);
}

int32_t ztSetFlashMode(ZTDEVICEHANDLE* handle, uint32_t mode) {
  return ztOwnerInContext(kSource, handle, ZtContextForm::kPlain, true,
                          [&](_CAMERA* camera) -> int32_t {
                            // Only kept in the settings, where ztGetFlashMode reads it back; no
                            // camera entry is involved.
                            ztSettingsStateOf(camera)->flash_mode = mode;
                            return KV_OK;
                          });
}

int32_t ztGetFlashMode(ZTDEVICEHANDLE* handle, uint32_t* mode) {
  if (mode == nullptr) return KV_INVALID_ARG;
  return ztInContext(kSource, handle, ZtContextForm::kPlain, [&](_CAMERA* camera) -> int32_t {
    *mode = ztSettingsStateOf(camera)->flash_mode;
    return KV_OK;
  });
}

int32_t ztResetCamera(ZTDEVICEHANDLE* handle) {
  ZT_DELEGATE_BLOCKING(handle, true, ResetCamera, handle, camera);
}

int32_t ztSetExtention(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t value) {
  ZT_DELEGATE_PLAIN(handle, true, SetExtention, handle, camera, id, value);
}

int32_t ztGetExtention(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t* value) {
  // Tested ahead of the delegation, so a null pointer is refused before the context is taken.
  if (value == nullptr) return KV_INVALID_ARG;
  ZT_DELEGATE_PLAIN(handle, true, GetExtention, handle, camera, id, value);
}

int32_t ztSetExtentionDouble(ZTDEVICEHANDLE* handle, uint32_t id, double value) {
  ZT_DELEGATE_PLAIN(handle, true, SetExtentionDouble, handle, camera, id, value);
}

int32_t ztGetExtentionDouble(ZTDEVICEHANDLE* handle, uint32_t id, double* value) {
  if (value == nullptr) return KV_INVALID_ARG;
  ZT_DELEGATE_PLAIN(handle, true, GetExtentionDouble, handle, camera, id, value);
}

int32_t ztGetFactoryInfo(ZTDEVICEHANDLE* handle, char* first, char* second, char* third,
                         char* fourth, uint32_t* number) {
  CHECK_PRIVILEGES(kSource, handle);
  if (first == nullptr || second == nullptr || third == nullptr || fourth == nullptr ||
      number == nullptr) {
    return KV_INVALID_ARG;
  }
  // The family fills texts of the library's own; the caller's are written
  // only with an answer of 0, so a failed read leaves them as they were.
  // A text the family does not fill reads as the empty factory text.
  char texts[4][kZtFactoryInfoTextSize];
  // The copied size includes the terminator, so each text is a valid string from the start. The
  // rest of the buffer stays uninitialised.
  for (char* text : texts) std::memcpy(text, kEmptyFactoryText, sizeof(kEmptyFactoryText));
  uint32_t value = 0;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const int32_t result = ZT_FTBL_CALL(&camera->camera_ftbl, GetFactoryInfo, handle, texts[0],
                                      texts[1], texts[2], texts[3], &value);
  // The texts are locals, so the context can go before they are copied out.
  FREECAMCONTEXT(kSource, handle, camera);
  if (result != KV_OK) return result;
  char* outputs[] = {first, second, third, fourth};
  for (size_t i = 0; i < 4; ++i) {
    // Ends the text even when the family filled the whole buffer; without it strlen could run past
    // the end.
    texts[i][kZtFactoryInfoTextSize - 1] = '\0';
    // No sizes are passed in, so each of the caller's buffers has to hold up to
    // kZtFactoryInfoTextSize bytes.
    std::memcpy(outputs[i], texts[i], std::strlen(texts[i]) + 1);
  }
  *number = value;
  return result;
}

int32_t ztSetLUT(ZTDEVICEHANDLE* handle, const void* table) {
  ZT_DELEGATE_PLAIN(handle, table != nullptr, SetLUT, handle, camera, table);
}

int32_t ztSetLUTpoint(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t value) {
  // Index and value are narrowed to the 16 bits that the entry takes.
  ZT_DELEGATE_PLAIN(handle, true, SetLUTpoint, handle, camera, static_cast<uint16_t>(index),
                    static_cast<uint16_t>(value));
}

int32_t ztSetLUTenable(ZTDEVICEHANDLE* handle, uint32_t enable) {
  ZT_DELEGATE_PLAIN(handle, true, SetLUTenable, handle, camera, enable);
}

int32_t ztGetTimestamp(ZTDEVICEHANDLE* handle, uint32_t* first, uint32_t* second) {
  ZT_DELEGATE_PLAIN(handle, first != nullptr && second != nullptr, GetTimestamp, handle, camera,
                    first, second);
}

int32_t ztSetCooling(ZTDEVICEHANDLE* handle, int32_t on, float target) {
  // This entry and the temperature entries below take the handle alone, without the camera.
  ZT_DELEGATE_PLAIN(handle, true, SetCooling, handle, on, target);
}

int32_t ztGetTemperature(ZTDEVICEHANDLE* handle, uint32_t* temperature) {
  if (temperature == nullptr) return KV_INVALID_ARG;
  ZT_DELEGATE_PLAIN(handle, true, GetTemperature, handle, temperature);
}

int32_t ztGetTemperatureEx(ZTDEVICEHANDLE* handle, float* first, float* second) {
  ZT_DELEGATE_PLAIN(handle, first != nullptr && second != nullptr, GetTemperatureEx, handle,
                    first, second);
}

int32_t ztGetImageSensorTemperature(ZTDEVICEHANDLE* handle, void* output) {
  ZT_DELEGATE_PLAIN(handle, output != nullptr, GetImageSensorTemperature, handle, output);
}

int32_t ztGetImageSensorTemperatureRaw(ZTDEVICEHANDLE* handle, float* output) {
  ZT_DELEGATE_PLAIN(handle, output != nullptr, GetImageSensorTemperatureRaw, handle, output);
}

int32_t ztCalibrateTemperature(ZTDEVICEHANDLE* handle, float first, float second) {
  ZT_DELEGATE_PLAIN(handle, true, CalibrateTemperature, handle, first, second);
}

int32_t ztCalibrateTemperature2P(ZTDEVICEHANDLE* handle, float first, float second) {
  ZT_DELEGATE_PLAIN(handle, true, CalibrateTemperature2P, handle, first, second);
}

int32_t ztCorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* statistics) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  int32_t result = KV_NOT_SUPPORTED;
  // With automatic correction on, the frame updates correct already.
  if (ztAcquisitionStateOf(camera)->auto_bad_pixel_correction == 0) {
    // Reached only while automatic correction is off; otherwise the answer is KV_NOT_SUPPORTED and
    // the statistics are not written.
    result = ZT_FTBL_CALL(&camera->camera_ftbl, CorrectBadPixels, handle, statistics);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztGetMaxBPLSize(ZTDEVICEHANDLE* handle, uint32_t* size) {
  CHECK_PRIVILEGES(kSource, handle);
  if (size == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  int32_t result = ztFtblEmptyAnswer(kFtbl_GetMaxBPLSize)->code;
  // This entry returns the size itself and not a result code, so its null test is written out here
  // and the success code is set separately. Without the entry, *size is left alone.
  if (camera->camera_ftbl.GetMaxBPLSize != nullptr) {
    *size = camera->camera_ftbl.GetMaxBPLSize(handle);
    result = KV_OK;
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztCheckPrivileges(ZTDEVICEHANDLE* handle) {
  // Returning KV_OK means that the check let the call through; no context is taken.
  CHECK_PRIVILEGES(kSource, handle);
  return KV_OK;
}

int32_t ztFramesCounters(ZTDEVICEHANDLE* handle, uint32_t* queued, uint32_t* second,
                         uint32_t* third) {
  if (queued == nullptr || second == nullptr || third == nullptr) return KV_INVALID_ARG;
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
  // One worker counts under the field queue's mutex, the other with atomic
  // adds while it walks a transfer: each counter is read whole.
  uint32_t counters[3] = {};
  // The wait is bounded so that a busy queue cannot block the caller, who gets KV_TIMEOUT after
  // 200 ms. The context has to be freed on this early exit too.
  if (WaitForSingleObject(ztFieldQueueMutex(camera), kCountersWaitMs) != WAIT_OBJECT_0) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_TIMEOUT;
  }
  // Copied to locals so that the mutex is held only for three reads and is free again before the
  // camera's own entry is called.
  for (size_t i = 0; i < 3; ++i) counters[i] = ztLoadFlag(acquisition->counters[i]);
  (void)ReleaseMutex(ztFieldQueueMutex(camera));  // releasing a mutex this thread holds cannot fail
  *queued = counters[0];
  *second = counters[1];
  uint32_t counted = 0;
  CameraFtbl* table = &camera->camera_ftbl;
  // The camera's own count is preferred for the third value. If the entry is missing or fails, the
  // library's counter is used and the call still succeeds.
  if (table->FramesCounters != nullptr &&
      table->FramesCounters(handle, camera, &counted) == KV_OK) {
    *third = counted;
  } else {
    *third = counters[2];
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

}  // extern "C"
