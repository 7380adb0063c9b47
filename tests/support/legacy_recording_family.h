// A recording test family for tests of the third-generation API: camera
// function table entries that answer from a script and record what the
// library asks of the camera (extension reads and writes, mode descriptors,
// mode sets and their completion, gain information, LUT records, the
// input-image features, the single region and exposure settings, gain sets
// and hardware resets). Install it into an open legacy context with
// InstallRecordingFamily; one script serves the process.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztSettings.h"

namespace kvtest {

struct RecordedSetMode {
  uint32_t exposure;
  uint32_t mode;
  uint32_t offset_x;
  uint32_t offset_y;
  uint32_t width;
  uint32_t height;
};

struct RecordingFamilyScript {
  // Extension reads answer these values (0 when not listed); ids in
  // failing_reads answer 12.
  std::map<uint32_t, uint32_t> extensions;
  std::set<uint32_t> failing_reads;
  // Extension writes of these ids answer the code and change nothing (they
  // are still recorded).
  std::map<uint32_t, int32_t> failing_writes;
  std::vector<std::pair<uint32_t, uint32_t>> extension_writes;
  std::vector<uint32_t> extension_reads;
  // Descriptor of mode i; modes beyond the list answer 11.
  std::vector<ZtModeDescriptor> descriptors;
  // The current mode's extended descriptor.
  ZtModeDescriptorEx current{};
  std::vector<RecordedSetMode> set_modes;
  int32_t set_mode_answer = 0;
  // Runs inside each mode set (for example to look at locks held then).
  std::function<void()> on_set_mode;
  // Completion polls answer 0 this many times, then 1; negative: never 1.
  int32_t incomplete_polls = 0;
  uint32_t polls = 0;
  float gain_minimum = 0;
  float gain_maximum = 0;
  int32_t gain_answer = 0;
  std::vector<std::vector<uint8_t>> luts;  // copies of the records passed
  uint32_t lut_record_size = 4108;
  uint32_t features[64] = {};
  int32_t features_answer = 0;
  // Single settings: region items (offset x, offset y, width, height) and
  // exposures as asked, answered with these codes. A taken exposure is what
  // the camera reports afterwards (0: the value asked for). A late answer is
  // a failure after the camera took the exposure (a step after the sensor's).
  std::vector<std::pair<char, uint32_t>> region_sets;  // 'x', 'y', 'w', 'h'
  int32_t region_answer = 0;
  std::vector<uint32_t> exposure_sets;
  int32_t exposure_answer = 0;
  int32_t exposure_late_answer = 0;
  uint32_t exposure_taken = 0;
  std::vector<float> gain_sets;
  uint32_t hardware_resets = 0;
  // The exposure range a mode set reports (left alone while the maximum is
  // 0), and the height a zk camera reports in extension 1109 after a height
  // set (with installed settings).
  uint32_t exposure_minimum = 0;
  uint32_t exposure_maximum = 0;
  // Signal calls (with installed I/O entries) in order, each written as its
  // name and decimal arguments: "gpio line code", "led number mode",
  // "ts_rst source inverted arm input", "sw_trigger value", "ping". Each
  // answers io_answer.
  std::vector<std::string> io_calls;
  int32_t io_answer = 0;
  // Buffer, LUT and register calls (with installed buffer entries) in order:
  // "lut_enable value", "lut_point index value", "acq_buffer_size bytes",
  // "mode_ex mode packets packet_size_index" (a set), "reg_write unit
  // register value". Each answers buffer_answer. Extended mode reads answer
  // mode_ex.
  std::vector<std::string> buffer_calls;
  int32_t buffer_answer = 0;
  ZtModeEx mode_ex{};
  // The last GPIO code set per line; a GPIO read (with installed I/O
  // entries) answers it in both halves of the mode word, level 0.
  std::map<uint32_t, uint32_t> gpio_codes;
  // Cooling sets (with installed temperature entries) as "on target", each
  // answered with cooling_answer; the temperature reads answer these values
  // (the extended read both halves) with temperature_answer.
  std::vector<std::pair<int32_t, float>> cooling_sets;
  int32_t cooling_answer = 0;
  float sensor_temperature_raw = 0;
  float sensor_temperature = 0;
  float temperature_ex[2] = {};
  int32_t temperature_answer = 0;
  // Double extensions (with installed double entries): writes in order, and
  // reads answered from the values written or listed (0 when not listed).
  std::vector<std::pair<uint32_t, double>> double_writes;
  std::map<uint32_t, double> double_extensions;
  // Window means (GetMeans): the four means answered, and each window asked
  // as four values in order: x, y, width, height.
  float means[4] = {};
  std::vector<uint32_t> means_windows;
};

// A mode descriptor for the script: its size, unbinned.
inline ZtModeDescriptor RecordingMode(uint32_t width, uint32_t height) {
  ZtModeDescriptor descriptor{};
  descriptor.width = width;
  descriptor.height = height;
  descriptor.bin_x = 1;
  return descriptor;
}

inline RecordingFamilyScript& RecordingFamily() {
  static RecordingFamilyScript script;
  return script;
}

namespace recording_family {

inline int32_t GetExtention(ZtH, ZtCam, uint32_t id, uint32_t* value) {
  RecordingFamilyScript& s = RecordingFamily();
  s.extension_reads.push_back(id);
  if (s.failing_reads.count(id) != 0) return 12;
  const auto found = s.extensions.find(id);
  *value = found != s.extensions.end() ? found->second : 0;
  return 0;
}

inline int32_t SetExtention(ZtH, ZtCam, uint32_t id, uint32_t value) {
  RecordingFamily().extension_writes.emplace_back(id, value);
  const auto failing = RecordingFamily().failing_writes.find(id);
  if (failing != RecordingFamily().failing_writes.end()) return failing->second;
  RecordingFamily().extensions[id] = value;
  return 0;
}

inline int32_t GetModeDescriptor(ZtH, ZtCam, uint32_t mode, ZtModeDescriptor* out) {
  const RecordingFamilyScript& s = RecordingFamily();
  if (mode >= s.descriptors.size()) return 11;
  *out = s.descriptors[mode];
  return 0;
}

inline int32_t GetModeDescriptorEx(ZtH, ZtCam, uint32_t, ZtModeDescriptorEx* out) {
  *out = RecordingFamily().current;
  return 0;
}

inline int32_t GetCurrentModeDescriptorEx(ZtH, ZtCam, ZtModeDescriptorEx* out) {
  *out = RecordingFamily().current;
  return 0;
}

inline int32_t SetMode(ZtH, ZtCam camera, uint32_t exposure, uint32_t mode, ZtModeDescriptor*,
                       uint32_t offset_x, uint32_t offset_y, uint32_t width, uint32_t height) {
  RecordingFamilyScript& s = RecordingFamily();
  s.set_modes.push_back({exposure, mode, offset_x, offset_y, width, height});
  if (s.on_set_mode) s.on_set_mode();
  if (s.set_mode_answer == 0 && s.exposure_maximum != 0) {
    ztSettingsStateOf(camera)->min_exposure = s.exposure_minimum;
    ztSettingsStateOf(camera)->max_exposure = s.exposure_maximum;
  }
  return s.set_mode_answer;
}

inline int32_t IsSetModeComplete(ZtH, ZtCam) {
  RecordingFamilyScript& s = RecordingFamily();
  ++s.polls;
  if (s.incomplete_polls < 0) return 0;
  return s.polls > static_cast<uint32_t>(s.incomplete_polls) ? 1 : 0;
}

inline int32_t GetGainInfo(ZtH, ZtCam, float* minimum, float* maximum, uint32_t* steps,
                           uint32_t* base) {
  const RecordingFamilyScript& s = RecordingFamily();
  if (s.gain_answer != 0) return s.gain_answer;
  *minimum = s.gain_minimum;
  *maximum = s.gain_maximum;
  *steps = 1;
  *base = 0;
  return 0;
}

inline int32_t SetLUT(ZtH, ZtCam, const void* table) {
  RecordingFamilyScript& s = RecordingFamily();
  const auto* bytes = static_cast<const uint8_t*>(table);
  s.luts.emplace_back(bytes, bytes + s.lut_record_size);
  return 0;
}

inline int32_t GetInputImageFeatures(ZtCam, ZtInputImageFeatures* out, TGModeDescriptor*,
                                     uint32_t) {
  const RecordingFamilyScript& s = RecordingFamily();
  if (s.features_answer != 0) return s.features_answer;
  std::memcpy(out, s.features, sizeof(s.features));
  return 0;
}

inline int32_t SetRegionItem(char item, uint32_t value) {
  RecordingFamily().region_sets.emplace_back(item, value);
  return RecordingFamily().region_answer;
}
inline int32_t SetOffsetX(ZtH, ZtCam, uint32_t value) { return SetRegionItem('x', value); }
inline int32_t SetOffsetY(ZtH, ZtCam, uint32_t value) { return SetRegionItem('y', value); }
inline int32_t SetWidth(ZtH, ZtCam, uint32_t value) { return SetRegionItem('w', value); }
inline int32_t SetHeight(ZtH, ZtCam, uint32_t value) {
  const int32_t answer = SetRegionItem('h', value);
  if (answer == 0) RecordingFamily().extensions[1109] = value;
  return answer;
}

inline int32_t SetExposure(ZtH, ZtCam camera, uint32_t value) {
  RecordingFamilyScript& s = RecordingFamily();
  s.exposure_sets.push_back(value);
  if (s.exposure_answer != 0) return s.exposure_answer;
  ztSettingsStateOf(camera)->exposure = s.exposure_taken != 0 ? s.exposure_taken : value;
  return s.exposure_late_answer;
}

inline int32_t SetGainAsync(ZtH, ZtCam, float gain) {
  RecordingFamily().gain_sets.push_back(gain);
  return 0;
}

inline int32_t ResetHardware(ZtH, ZtCam) {
  ++RecordingFamily().hardware_resets;
  return 0;
}

inline int32_t RecordIo(std::string call) {
  RecordingFamily().io_calls.push_back(std::move(call));
  return RecordingFamily().io_answer;
}
inline int32_t SetGPIO(ZtH, ZtCam, uint32_t line, uint32_t value) {
  RecordingFamily().gpio_codes[line] = value;
  return RecordIo("gpio " + std::to_string(line) + " " + std::to_string(value));
}
inline int32_t SetLED(ZtH, ZtCam, uint8_t led, uint32_t value) {
  return RecordIo("led " + std::to_string(led) + " " + std::to_string(value));
}
inline int32_t SetTS_RST(ZtH, ZtCam, uint32_t source, uint32_t inverted, uint32_t arm,
                         uint32_t input) {
  return RecordIo("ts_rst " + std::to_string(source) + " " + std::to_string(inverted) + " " +
                  std::to_string(arm) + " " + std::to_string(input));
}
inline int32_t SetSWTriggerValue(ZtH, ZtCam, uint32_t value) {
  return RecordIo("sw_trigger " + std::to_string(value));
}
inline int32_t PingTrigger(ZtH, ZtCam) { return RecordIo("ping"); }

inline int32_t RecordBuffers(std::string call) {
  RecordingFamily().buffer_calls.push_back(std::move(call));
  return RecordingFamily().buffer_answer;
}
inline int32_t SetLUTenable(ZtH, ZtCam, uint32_t enable) {
  return RecordBuffers("lut_enable " + std::to_string(enable));
}
inline int32_t SetLUTpoint(ZtH, ZtCam, uint16_t index, uint16_t value) {
  return RecordBuffers("lut_point " + std::to_string(index) + " " + std::to_string(value));
}
inline int32_t SetAcquisitionBufferSize(ZtH, ZtCam, uint32_t size) {
  return RecordBuffers("acq_buffer_size " + std::to_string(size));
}
// The words after the region: packets per buffer (4) and the packet-size
// index in the low half of word 5.
inline int32_t SetModeEx(ZtH, ZtCam, ZtModeEx* record) {
  return RecordBuffers("mode_ex " + std::to_string(record->mode) + " " +
                       std::to_string(record->family_fields[4]) + " " +
                       std::to_string(record->family_fields[5] & 0xFFFFu));
}
// No mode of the script skips.
inline int32_t GetModeSkipping(ZtH, ZtCam, uint32_t, uint32_t* skip_x, uint32_t* skip_y,
                               uint32_t* skipped) {
  *skip_x = 1;
  *skip_y = 1;
  if (skipped != nullptr) *skipped = 0;
  return 0;
}
inline int32_t GetModeEx(ZtH, ZtCam, ZtModeEx* record) {
  *record = RecordingFamily().mode_ex;
  return 0;
}
inline int32_t WriteRegEx(ZtH, ZtCam, uint32_t unit, uint32_t reg, uint32_t value) {
  return RecordBuffers("reg_write " + std::to_string(unit) + " " + std::to_string(reg) + " " +
                       std::to_string(value));
}

inline int32_t GetGPIO(ZtH, ZtCam, uint32_t line, uint32_t* mode_word, uint32_t* level) {
  const uint32_t code = RecordingFamily().gpio_codes[line];
  if (mode_word != nullptr) *mode_word = (code << 16) | code;
  if (level != nullptr) *level = 0;
  return RecordingFamily().io_answer;
}

inline int32_t SetCooling(ZtH, int32_t on, float target) {
  RecordingFamily().cooling_sets.emplace_back(on, target);
  return RecordingFamily().cooling_answer;
}
inline int32_t GetImageSensorTemperatureRaw(ZtH, float* output) {
  *output = RecordingFamily().sensor_temperature_raw;
  return RecordingFamily().temperature_answer;
}
inline int32_t GetImageSensorTemperature(ZtH, void* output) {
  std::memcpy(output, &RecordingFamily().sensor_temperature, sizeof(float));
  return RecordingFamily().temperature_answer;
}
inline int32_t GetTemperatureEx(ZtH, float* first, float* second) {
  *first = RecordingFamily().temperature_ex[0];
  *second = RecordingFamily().temperature_ex[1];
  return RecordingFamily().temperature_answer;
}

inline int32_t SetExtentionDouble(ZtH, ZtCam, uint32_t id, double value) {
  RecordingFamily().double_writes.emplace_back(id, value);
  RecordingFamily().double_extensions[id] = value;
  return 0;
}
inline int32_t GetExtentionDouble(ZtH, ZtCam, uint32_t id, double* value) {
  const auto& values = RecordingFamily().double_extensions;
  const auto found = values.find(id);
  *value = found != values.end() ? found->second : 0;
  return 0;
}

inline int32_t GetMeans(ZtCam, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                        float* means) {
  RecordingFamilyScript& s = RecordingFamily();
  s.means_windows.insert(s.means_windows.end(), {x, y, width, height});
  std::memcpy(means, s.means, sizeof(s.means));
  return 0;
}

}  // namespace recording_family

// Clears the script and puts the recording entries into the context's table
// (the context's family set to 0, whose mode sets need no status thread and
// whose bus-speed tune reports the bus-speed setting).
inline void InstallRecordingFamily(_CAMERA* camera) {
  RecordingFamily() = RecordingFamilyScript{};
  camera->model_family = 0;
  CameraFtbl& table = camera->camera_ftbl;
  table.GetExtention = recording_family::GetExtention;
  table.SetExtention = recording_family::SetExtention;
  table.GetModeDescriptor = recording_family::GetModeDescriptor;
  // The mode queries every mode set makes when it chooses the bad-pixel
  // neighbours: the script's extended record and the library's skipping.
  table.GetModeEx = recording_family::GetModeEx;
  table.GetModeSkipping = recording_family::GetModeSkipping;
  table.GetModeDescriptorEx = recording_family::GetModeDescriptorEx;
  table.GetCurrentModeDescriptorEx = recording_family::GetCurrentModeDescriptorEx;
  table.SetMode = recording_family::SetMode;
  table.IsSetModeComplete = recording_family::IsSetModeComplete;
  table.GetGainInfo = recording_family::GetGainInfo;
  table.SetLUT = recording_family::SetLUT;
  table.GetInputImageFeatures = recording_family::GetInputImageFeatures;
  table.GetMeans = recording_family::GetMeans;
}

// Also records the single settings (region items, exposure, gain) and the
// hardware resets, which otherwise stay the family's own.
inline void InstallRecordingSettings(_CAMERA* camera) {
  CameraFtbl& table = camera->camera_ftbl;
  table.SetOffsetX = recording_family::SetOffsetX;
  table.SetOffsetY = recording_family::SetOffsetY;
  table.SetWidth = recording_family::SetWidth;
  table.SetHeight = recording_family::SetHeight;
  table.SetExposure = recording_family::SetExposure;
  table.SetGainAsync = recording_family::SetGainAsync;
  table.ResetHardware = recording_family::ResetHardware;
}

// Also records the signal calls: GPIO and LED sets (GPIO reads answer the
// codes set), the timestamp-reset arming and the software trigger (value or
// ping); into a table, or into an open context's table.
inline void InstallRecordingIo(CameraFtbl& table) {
  table.SetGPIO = recording_family::SetGPIO;
  table.GetGPIO = recording_family::GetGPIO;
  table.SetLED = recording_family::SetLED;
  table.SetTS_RST = recording_family::SetTS_RST;
  table.SetSWTriggerValue = recording_family::SetSWTriggerValue;
  table.PingTrigger = recording_family::PingTrigger;
}
inline void InstallRecordingIo(_CAMERA* camera) { InstallRecordingIo(camera->camera_ftbl); }

// Also records the LUT enable and points, the acquisition buffer size, the
// extended mode sets and reads and the register writes.
inline void InstallRecordingBuffers(_CAMERA* camera) {
  CameraFtbl& table = camera->camera_ftbl;
  table.SetLUTenable = recording_family::SetLUTenable;
  table.SetLUTpoint = recording_family::SetLUTpoint;
  table.SetAcquisitionBufferSize = recording_family::SetAcquisitionBufferSize;
  table.SetModeEx = recording_family::SetModeEx;
  table.GetModeEx = recording_family::GetModeEx;
  table.WriteRegEx = recording_family::WriteRegEx;
}

// Also records the cooling sets and answers the temperature reads from the
// script.
inline void InstallRecordingTemperature(_CAMERA* camera) {
  CameraFtbl& table = camera->camera_ftbl;
  table.SetCooling = recording_family::SetCooling;
  table.GetImageSensorTemperatureRaw = recording_family::GetImageSensorTemperatureRaw;
  table.GetImageSensorTemperature = recording_family::GetImageSensorTemperature;
  table.GetTemperatureEx = recording_family::GetTemperatureEx;
}

// Also records the double extension writes and answers their reads.
inline void InstallRecordingDoubles(_CAMERA* camera) {
  CameraFtbl& table = camera->camera_ftbl;
  table.SetExtentionDouble = recording_family::SetExtentionDouble;
  table.GetExtentionDouble = recording_family::GetExtentionDouble;
}

}  // namespace kvtest
