// A recording test family for the settings API of the legacy library: the
// camera function table entries that the settings functions call, each
// recording what it was given and answering what the test sets. Install them
// into an opened camera's table (or into the harness's family entry set) and
// clear the ones a test wants empty.
//
// The completion entry reads the calling thread's clock (GetTickCount), so a
// test that runs a fakehw::VirtualClock decides when a mode change
// completes.
//
// SettingsCamera opens a legacy USB 3.0 camera of the fake USB bus at a bus
// and address of this process (its context /dev/shm/w5api_USB<bus>_<address>
// is the process's own, so tests of other executables never meet it).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/legacy/fake_usb_camera.h"

namespace kvtest {

struct SetModeCall {
  uint32_t exposure = 0;
  uint32_t mode = 0;
  ZtModeDescriptor descriptor{};
  uint32_t offset_x = 0;
  uint32_t offset_y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct SettingsFamilyRecord {
  // Mode descriptors by mode number; other modes answer 11.
  std::map<uint32_t, ZtModeDescriptor> descriptors;
  ZtModeDescriptorEx current{};
  int32_t current_answer = 0;
  // SetMode and SetModeEx.
  std::vector<SetModeCall> set_mode_calls;
  int32_t set_mode_answer = 0;
  std::vector<ZtModeEx> set_mode_ex_calls;
  // The single settings' own entries: (entry name, value).
  std::vector<std::pair<std::string, uint32_t>> single_calls;
  int32_t single_answer = 0;
  // Completion: complete once the calling thread's clock reaches this.
  static constexpr uint32_t kNever = 0xFFFFFFFFu;
  uint32_t complete_at_ms = 0;
  int complete_calls = 0;
  // The most context users seen while the completion was asked.
  uint32_t open_count_seen = 0;
  // Gain.
  float gain_min = 0;
  float gain_max = 0;
  uint32_t gain_steps = 0;
  uint32_t gain_base = 0;
  std::vector<uint16_t> set_gain_calls;
  int32_t set_gain_answer = 0;
  std::vector<float> set_gain_async_calls;
  // Factory information: what the family writes into the first text and
  // the number (the others are left as given).
  std::string factory_first = "F-0815";
  uint32_t factory_number = 42;
  // FramesCounters.
  uint32_t frames_counter = 0;
  int32_t frames_counter_answer = 0;
  // Extensions by id; other ids answer 12.
  std::map<uint32_t, uint32_t> extensions;
  // GPIO words by line: (mode word, level).
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> gpio;
  // Temperatures.
  float temperature_first = 0;
  float temperature_second = 0;
  float sensor_temperature_raw = 0;
  // Other entries: (name, calls).
  std::map<std::string, int> calls;
};

inline SettingsFamilyRecord& SettingsFamily() {
  static SettingsFamilyRecord record;
  return record;
}

namespace settings_family {

inline int32_t GetModeDescriptor(ZtH, ZtCam, uint32_t mode, ZtModeDescriptor* out) {
  auto found = SettingsFamily().descriptors.find(mode);
  if (found == SettingsFamily().descriptors.end()) return KV_INVALID_ARG;
  *out = found->second;
  return KV_OK;
}
inline int32_t GetModeDescriptorEx(ZtH, ZtCam, uint32_t mode, ZtModeDescriptorEx* out) {
  auto found = SettingsFamily().descriptors.find(mode);
  if (found == SettingsFamily().descriptors.end()) return KV_INVALID_ARG;
  std::memset(out, 0, sizeof(*out));
  out->base = found->second;
  return KV_OK;
}
inline int32_t GetCurrentModeDescriptorEx(ZtH, ZtCam, ZtModeDescriptorEx* out) {
  *out = SettingsFamily().current;
  return SettingsFamily().current_answer;
}
inline int32_t SetMode(ZtH, ZtCam, uint32_t exposure, uint32_t mode, ZtModeDescriptor* d,
                       uint32_t offset_x, uint32_t offset_y, uint32_t width, uint32_t height) {
  SettingsFamily().set_mode_calls.push_back(
      SetModeCall{exposure, mode, d != nullptr ? *d : ZtModeDescriptor{}, offset_x, offset_y,
                  width, height});
  return SettingsFamily().set_mode_answer;
}
inline int32_t SetModeEx(ZtH, ZtCam, ZtModeEx* record) {
  SettingsFamily().set_mode_ex_calls.push_back(*record);
  return SettingsFamily().set_mode_answer;
}
inline int32_t Single(const char* name, uint32_t value) {
  SettingsFamily().single_calls.emplace_back(name, value);
  return SettingsFamily().single_answer;
}
inline int32_t SetExposure(ZtH, ZtCam, uint32_t v) { return Single("SetExposure", v); }
inline int32_t SetOffsetX(ZtH, ZtCam, uint32_t v) { return Single("SetOffsetX", v); }
inline int32_t SetOffsetY(ZtH, ZtCam, uint32_t v) { return Single("SetOffsetY", v); }
inline int32_t SetWidth(ZtH, ZtCam, uint32_t v) { return Single("SetWidth", v); }
inline int32_t SetHeight(ZtH, ZtCam, uint32_t v) { return Single("SetHeight", v); }
inline int32_t IsSetModeComplete(ZtH, ZtCam camera) {
  SettingsFamilyRecord& r = SettingsFamily();
  r.complete_calls += 1;
  if (camera->open_count > r.open_count_seen) r.open_count_seen = camera->open_count;
  if (r.complete_at_ms == SettingsFamilyRecord::kNever) return 0;
  return GetTickCount() >= r.complete_at_ms ? 1 : 0;
}
inline int32_t GetGainInfo(ZtH, ZtCam, float* minimum, float* maximum, uint32_t* steps,
                           uint32_t* base) {
  SettingsFamilyRecord& r = SettingsFamily();
  *minimum = r.gain_min;
  *maximum = r.gain_max;
  *steps = r.gain_steps;
  *base = r.gain_base;
  return KV_OK;
}
inline int32_t SetGain(ZtH, ZtCam, uint16_t raw) {
  SettingsFamily().set_gain_calls.push_back(raw);
  return SettingsFamily().set_gain_answer;
}
inline int32_t SetGainAsync(ZtH, ZtCam, float gain) {
  SettingsFamily().set_gain_async_calls.push_back(gain);
  return KV_OK;
}
inline int32_t GetFactoryInfo(ZtH, char* first, char*, char*, char*, uint32_t* number) {
  const std::string& text = SettingsFamily().factory_first;
  std::memcpy(first, text.c_str(), text.size() + 1);
  *number = SettingsFamily().factory_number;
  return KV_OK;
}
inline int32_t FramesCounters(ZtH, ZtCam, uint32_t* count) {
  *count = SettingsFamily().frames_counter;
  return SettingsFamily().frames_counter_answer;
}
inline int32_t GetExtention(ZtH, ZtCam, uint32_t id, uint32_t* value) {
  auto found = SettingsFamily().extensions.find(id);
  if (found == SettingsFamily().extensions.end()) return KV_NOT_SUPPORTED;
  *value = found->second;
  return KV_OK;
}
inline int32_t GetGPIO(ZtH, ZtCam, uint32_t line, uint32_t* mode, uint32_t* level) {
  auto found = SettingsFamily().gpio.find(line);
  if (found == SettingsFamily().gpio.end()) return KV_INVALID_ARG;
  *mode = found->second.first;
  *level = found->second.second;
  return KV_OK;
}
inline int32_t GetTemperatureEx(ZtH, float* first, float* second) {
  *first = SettingsFamily().temperature_first;
  *second = SettingsFamily().temperature_second;
  return KV_OK;
}
inline int32_t GetImageSensorTemperatureRaw(ZtH, float* out) {
  *out = SettingsFamily().sensor_temperature_raw;
  return KV_OK;
}
inline int32_t PollStatus(ZtH, ZtCam) { return KV_OK; }

}  // namespace settings_family

// Clears the record and writes every entry of the recording family into
// table (PollStatus and PollCooler stay empty).
inline void InstallSettingsFamily(CameraFtbl* table) {
  SettingsFamily() = SettingsFamilyRecord{};
  namespace f = settings_family;
  table->GetModeDescriptor = f::GetModeDescriptor;
  table->GetModeDescriptorEx = f::GetModeDescriptorEx;
  table->GetCurrentModeDescriptorEx = f::GetCurrentModeDescriptorEx;
  table->SetMode = f::SetMode;
  table->SetModeEx = f::SetModeEx;
  table->SetExposure = f::SetExposure;
  table->SetOffsetX = f::SetOffsetX;
  table->SetOffsetY = f::SetOffsetY;
  table->SetWidth = f::SetWidth;
  table->SetHeight = f::SetHeight;
  table->IsSetModeComplete = f::IsSetModeComplete;
  table->GetGainInfo = f::GetGainInfo;
  table->SetGain = f::SetGain;
  table->SetGainAsync = f::SetGainAsync;
  table->GetFactoryInfo = f::GetFactoryInfo;
  table->FramesCounters = f::FramesCounters;
  table->GetExtention = f::GetExtention;
  table->GetGPIO = f::GetGPIO;
  table->GetTemperatureEx = f::GetTemperatureEx;
  table->GetImageSensorTemperatureRaw = f::GetImageSensorTemperatureRaw;
  table->PollStatus = nullptr;
  table->PollCooler = nullptr;
}

// A camera for the settings tests: opened on construction (a test failure
// when it does not open), closed on destruction, its table holding the
// recording family.
class SettingsCamera {
 public:
  static constexpr uint32_t kSerial = 0x5E771165;

  SettingsCamera() {
    // The USB device open alone: the fake camera has no camera dialogue.
    previous_open_ = ztSetOpenDeviceUSB30(ztDefaultOpenDeviceUSB30);
    camera_ = scope_.Add(kSerial, fake_usb::Scope::kKnownModel);
    const int32_t result = ztOpenDeviceById("", kSerial, &handle_);
    if (result != KV_OK) {
      ADD_FAILURE() << "open answered " << result;
      handle_ = nullptr;
      return;
    }
    InstallSettingsFamily(&handle_->camera->camera_ftbl);
  }
  ~SettingsCamera() {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    EXPECT_FALSE(fake_usb::ShmExists(camera_)) << "a handle of the camera was left open";
    ztSetOpenDeviceUSB30(previous_open_);
  }
  SettingsCamera(const SettingsCamera&) = delete;
  SettingsCamera& operator=(const SettingsCamera&) = delete;

  ZTDEVICEHANDLE* handle() const { return handle_; }
  _CAMERA* context() const { return handle_ != nullptr ? handle_->camera : nullptr; }

 private:
  fake_usb::Scope scope_;
  fake_usb::Camera* camera_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  ZtOpenDeviceFn previous_open_ = nullptr;
};

}  // namespace kvtest
