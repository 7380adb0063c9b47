// The zt family's settings handlers: the camera-profile text, the hardware
// and camera resets, gain (range, raw value, the profile's default), the
// LED, the trigger ping, the extensions (VSUB, default gain, TG memory
// bytes), the mode descriptors read from the recorded sensor area, and the
// field information of the field at the ring's read index.
//
// Each handler first makes sure the transport operation it needs exists: a
// transport without it (the USB transports carry no TG bus of this camera)
// makes the handler answer 12 before anything is called or changed.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSettings.h"

namespace {

// Gain range of the camera's amplifier and its steps.
constexpr float kGainMinimum = 6.0f;
constexpr float kGainMaximum = 42.0f;
constexpr uint32_t kGainSteps = 1024;
// The indirect port's register numbers of the gain and the default gain.
// The longest wait for the TG load lock of a hardware reset (a set-mode's).
constexpr DWORD kResetLockWaitMs = 1000;

constexpr uint32_t kGainRegister = 1;
constexpr uint32_t kDefaultGainRegister = 4;
// Extensions of this family.
constexpr uint32_t kExtVsub = 1000;
constexpr uint32_t kExtDefaultGain = 1001;
constexpr uint32_t kExtTgByte = 1003;
constexpr uint32_t kExtTgByteAlt = 1004;
constexpr uint32_t kExtTgWord1007 = 1007;
// VSUB travels as a 16.16 fixed-point value in the low 24 bits.
constexpr double kVsubScale = 65536.0;
constexpr uint32_t kVsubMask = 0xFFFFFF;
constexpr uint32_t kTgAddressMask = 0xFFFFFF;
// The VSUB register takes VSUB x 10 x 218 / 128 in its low byte.
constexpr double kVsubCodeFactor = 10.0 * 218.0 / 128.0;
constexpr int32_t kTgChannel = -1;
constexpr DWORD kTgAccessBytes = 4;
// The field information record's fields, by the size they need.
constexpr uint32_t kInfoModeMinSize = 12;
constexpr uint32_t kInfoWindowMinSize = 20;
constexpr uint32_t kInfoExposureMinSize = 28;

enum class Operation { kWriteQlet, kReadTgMemory, kWriteTgMemory };

[[nodiscard]] bool HasOperation(const ZTDEVICEHANDLE* handle, Operation operation) {
  if (handle == nullptr) return false;
  switch (operation) {
    case Operation::kWriteQlet:
      return handle->transport.WriteQlet != nullptr;
    case Operation::kReadTgMemory:
      return handle->transport.ReadTGMemory != nullptr;
    case Operation::kWriteTgMemory:
      return handle->transport.WriteTGMemory != nullptr;
  }
  return false;
}

[[nodiscard]] int32_t WriteQlet(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t value) {
  return static_cast<int32_t>(handle->transport.WriteQlet(handle, address, value));
}

__attribute__((format(printf, 2, 3))) void AppendText(char* text, const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsprintf(text + std::strlen(text), format, values);
  va_end(values);
}

// The transport operation an extension needs (false: not an extension of
// this family).
[[nodiscard]] bool SetExtensionOperation(uint32_t type, Operation* operation) {
  switch (type) {
    case kExtVsub:
    case kExtDefaultGain:
      *operation = Operation::kWriteQlet;
      return true;
    case kExtTgByte:
    case kExtTgByteAlt:
      *operation = Operation::kWriteTgMemory;
      return true;
    default:
      return false;
  }
}

// Reads the four bytes at a TG address as a little-endian word.
[[nodiscard]] int32_t ReadTgWord(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t* value) {
  uint8_t bytes[kTgAccessBytes] = {};
  const DWORD result =
      handle->transport.ReadTGMemory(handle, kTgChannel, address, kTgAccessBytes, bytes);
  if (result != 0) return static_cast<int32_t>(result);
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return KV_OK;
}

// The mode descriptors, from the recorded area H x V: width and height as
// fractions of it, then fields, binning, the colour-filter word and the
// read-out schema.
struct ModeRow {
  uint32_t width_mul, width_add, width_div;
  uint32_t height_mul, height_div;
  uint32_t fields, bin_x, bin_y, color_filter, schema;
};
constexpr ModeRow kModes[] = {
    {1, 0, 2, 1, 1, 1, 2, 2, 1, 0},  // 0
    {1, 0, 1, 2, 1, 2, 1, 1, 1, 2},  // 1
    {1, 0, 1, 2, 1, 2, 1, 1, 1, 3},  // 2
    {1, 0, 2, 1, 1, 2, 2, 2, 1, 2},  // 3
    {1, 2, 3, 2, 3, 2, 3, 3, 1, 2},  // 4
    {1, 0, 4, 1, 2, 2, 4, 4, 1, 2},  // 5
    {1, 0, 2, 1, 1, 1, 2, 2, 0, 1},  // 6
    {1, 0, 4, 1, 2, 1, 4, 4, 0, 1},  // 7
    {1, 0, 6, 1, 3, 1, 6, 6, 0, 1},  // 8
    {1, 0, 6, 1, 3, 1, 6, 6, 3, 0},  // 9
};
constexpr uint32_t kModeCount = sizeof(kModes) / sizeof(kModes[0]);

}  // namespace

extern "C" {

int32_t zt_SaveCameraProfile(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (text == nullptr) return KV_INVALID_ARG;
  AppendText(text, "-%s=%d\n", "DefGain", *ztctx::default_gain(camera));
  AppendText(text, "-%s=%9e\n", "THa", static_cast<double>(*ztctx::th_a(camera)));
  AppendText(text, "-%s=%9e\n", "THb", static_cast<double>(*ztctx::th_b(camera)));
  AppendText(text, "-%s=%.1f\n", "VSUB", static_cast<double>(*ztctx::vsub(camera)));
  return KV_OK;
}

int32_t zt_ResetHardware(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (!HasOperation(handle, Operation::kWriteQlet)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // Under the TG load lock: the status thread's poll reads these words and
  // sends the sequence under it.
  const ZtSequenceLock lock(camera, kResetLockWaitMs);
  if (!lock.held()) return KV_TIMEOUT;
  const int32_t result = WriteQlet(handle, kZtRegTgControl, 1);
  // The TG sequence must be loaded from scratch, starting with field 1.
  *ztctx::tg_stopped(camera) = 1;
  *ztctx::field_parity(camera) = 1;
  *ztctx::field_description_index(camera) = 1;
  return result;
}

int32_t zt_GetGainInfo(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, float* minimum,
                       float* maximum, uint32_t* steps, uint32_t* base) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (minimum == nullptr || maximum == nullptr || steps == nullptr || base == nullptr) {
    return KV_INVALID_ARG;
  }
  *minimum = kGainMinimum;
  *maximum = kGainMaximum;
  *steps = kGainSteps;
  *base = static_cast<uint32_t>(*ztctx::default_gain(camera));
  return KV_OK;
}

int32_t zt_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t gain) {
  if (!HasOperation(handle, Operation::kWriteQlet)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  return WriteQlet(handle, kZtRegTgIndirect, uint32_t{gain} << 8 | kGainRegister);
}

int32_t zt_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t /*led*/, uint32_t value) {
  if (!HasOperation(handle, Operation::kWriteQlet)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  return WriteQlet(handle, kZtRegLed, value);
}

int32_t zt_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (!HasOperation(handle, Operation::kWriteQlet)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // A pulse of the ping bit over the control word in effect.
  const uint32_t control = *ztctx::tg_control_word(camera);
  const int32_t raised = WriteQlet(handle, kZtRegTgControl, control | kZtTriggerPingBit);
  const int32_t restored = WriteQlet(handle, kZtRegTgControl, control);
  return raised != KV_OK ? raised : restored;
}

int32_t zt_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (!HasOperation(handle, Operation::kWriteQlet)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  return WriteQlet(handle, kZtRegResetCamera, 0);
}

int32_t zt_ApplyDefaultGain(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (!HasOperation(handle, Operation::kWriteQlet)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const uint32_t gain = static_cast<uint32_t>(*ztctx::default_gain(camera));
  return WriteQlet(handle, kZtRegTgIndirect, gain << 8 | kDefaultGainRegister);
}

int32_t zt_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t type, uint32_t value) {
  Operation operation;
  if (!SetExtensionOperation(type, &operation)) return KV_INVALID_ARG;
  if (!HasOperation(handle, operation)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  switch (type) {
    // The values the getters report are kept once the camera took them.
    case kExtVsub: {
      const float vsub = static_cast<float>((value & kVsubMask) / kVsubScale);
      const uint32_t code = static_cast<uint32_t>(static_cast<double>(vsub) * kVsubCodeFactor);
      const int32_t written = WriteQlet(handle, kZtRegVsub, code & 0xFF);
      if (written == KV_OK) *ztctx::vsub(camera) = vsub;
      return written;
    }
    case kExtDefaultGain: {
      const int32_t written = WriteQlet(handle, kZtRegTgIndirect, value << 8 | kDefaultGainRegister);
      if (written == KV_OK) *ztctx::default_gain(camera) = static_cast<int32_t>(value);
      return written;
    }
    default: {
      // The byte in the top eight bits goes to the address in the low 24.
      const uint32_t word = value >> 24;
      const uint8_t bytes[kTgAccessBytes] = {static_cast<uint8_t>(word), 0, 0, 0};
      return static_cast<int32_t>(handle->transport.WriteTGMemory(
          handle, kTgChannel, value & kTgAddressMask, kTgAccessBytes, bytes));
    }
  }
}

int32_t zt_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t type,
                        uint32_t* value) {
  switch (type) {
    case kExtVsub:
    case kExtDefaultGain:
      if (camera == nullptr) return KV_ERRORCAMCONTEXT;
      if (value == nullptr) return KV_INVALID_ARG;
      if (type == kExtVsub) {
        const double vsub = static_cast<double>(*ztctx::vsub(camera));
        *value = static_cast<uint32_t>(std::lround(vsub * kVsubScale));
      } else {
        *value = static_cast<uint32_t>(*ztctx::default_gain(camera));
      }
      return KV_OK;
    case kExtTgByte:
    case kExtTgByteAlt:
    case kExtTgWord1007:
      if (!HasOperation(handle, Operation::kReadTgMemory)) return KV_NOT_SUPPORTED;
      if (camera == nullptr) return KV_ERRORCAMCONTEXT;
      if (value == nullptr) return KV_INVALID_ARG;
      return ReadTgWord(handle,
                        type == kExtTgWord1007 ? kZtExtension1007Address
                                               : (*value & kTgAddressMask),
                        value);
    default:
      return KV_INVALID_ARG;
  }
}

int32_t zt_GetModeDescriptor(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t mode,
                             ZtModeDescriptor* descriptor) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (descriptor == nullptr || mode >= kModeCount) return KV_INVALID_ARG;
  const ModeRow& row = kModes[mode];
  const int32_t h = *ztctx::hrecord(camera);
  const int32_t v = *ztctx::vrecord(camera);
  descriptor->width = static_cast<uint32_t>((h * static_cast<int32_t>(row.width_mul) +
                                             static_cast<int32_t>(row.width_add)) /
                                            static_cast<int32_t>(row.width_div));
  descriptor->height = static_cast<uint32_t>(v * static_cast<int32_t>(row.height_mul) /
                                             static_cast<int32_t>(row.height_div));
  descriptor->fields = row.fields;
  descriptor->bin_x = row.bin_x;
  descriptor->bin_y = row.bin_y;
  descriptor->color_filter = row.color_filter;
  descriptor->flags = row.schema;
  return KV_OK;
}

int32_t zt_GetFieldInfo(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZtFieldInfo* info) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (info == nullptr) return KV_INVALID_ARG;
  const ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  if (state->field_records == nullptr || state->read_index >= state->field_buffer_count) {
    return KV_NO_IMAGE;
  }
  const ZtFieldRecord* field = state->field_records[state->read_index];
  if (field == nullptr) return KV_NO_IMAGE;
  const ZtFieldDescription& d = *ztztFieldDescription(field);
  const uint32_t version = info->version;
  const uint32_t size = info->size;
  info->field_counter = d.field_number;
  if (version >= 1 && size >= kInfoModeMinSize) info->mode = d.mode;
  if (version >= 2 && size >= kInfoWindowMinSize) {
    info->offset_x = static_cast<uint16_t>(d.offset_x);
    info->offset_y = static_cast<uint16_t>(d.offset_y);
    info->width = static_cast<uint16_t>(d.width);
    info->height = static_cast<uint16_t>(d.height);
  }
  if (version >= 3 && size >= kInfoExposureMinSize) {
    info->exposure = static_cast<uint32_t>(std::llround(d.exposure * 1e6));
    info->gain = static_cast<float>(*ztctx::api_gain(camera));
  }
  return KV_OK;
}

}  // extern "C"
