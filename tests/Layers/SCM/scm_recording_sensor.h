// A recording sensor layer for the corrector tests: a zero-filled sensor
// context over a zero-filled device-access context, whose handlers keep
// their values in the camera definition (as the sensor handlers do), hold
// sensor registers in a map and journal every register, gain-selector,
// header black-level, low-power and buffer-information call.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"

namespace scmrec {

constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono10 = 0x01100003;
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kMono16 = 0x01100007;

struct Recording {
  // Gain in dB by gain selector (1 analog, 2 digital).
  std::map<uint32_t, float> gain_db = {{1, 0.0f}, {2, 0.0f}};
  std::map<uint32_t, uint32_t> registers;
  // "r 211", "w 211=5", "sel 2", "bl 101", "lp 0", "info 1004=20"
  std::vector<std::string> journal;
  std::vector<uint32_t> header_levels;
  std::vector<uint32_t> selector_writes;
  std::vector<std::pair<uint32_t, double>> buffer_info;
  // Operation -> code it answers: "SetGainSelector:2" (selecting 2),
  // "SetGainSelector" (any), "GetGain:1" (under selector 1),
  // "SetSensorRegister:88", "GetSensorRegister:212", "SetSensorLowPowerMode".
  std::map<std::string, int32_t> fail;
};

inline Recording*& Current() {
  static Recording* recording = nullptr;
  return recording;
}

inline int32_t Failure(const std::string& operation) {
  auto it = Current()->fail.find(operation);
  return it == Current()->fail.end() ? GC_ERR_SUCCESS : it->second;
}

inline int32_t SetGainSelector(SAL_Context* sal, uint32_t selector) {
  Current()->journal.push_back("sel " + std::to_string(selector));
  Current()->selector_writes.push_back(selector);
  if (int32_t r = Failure("SetGainSelector")) return r;
  // A refused selection still lands, as a camera may take it half-way.
  sal->definition.GainSelector.value = selector;
  if (int32_t r = Failure("SetGainSelector:" + std::to_string(selector))) return r;
  return GC_ERR_SUCCESS;
}
inline int32_t GetGainSelector(SAL_Context* sal, uint32_t* out) {
  *out = sal->definition.GainSelector.value;
  return GC_ERR_SUCCESS;
}
inline int32_t GetGain(SAL_Context* sal, float* out) {
  const uint32_t selector = sal->definition.GainSelector.value;
  if (int32_t r = Failure("GetGain:" + std::to_string(selector))) return r;
  auto it = Current()->gain_db.find(selector);
  *out = it == Current()->gain_db.end() ? -99.0f : it->second;
  return GC_ERR_SUCCESS;
}
inline int32_t SetHeaderBlackLevelOffset(SAL_Context*, uint32_t value) {
  Current()->journal.push_back("bl " + std::to_string(value));
  Current()->header_levels.push_back(value);
  return GC_ERR_SUCCESS;
}
inline int32_t SetSensorRegister(SAL_Context*, uint32_t address, uint32_t value) {
  Current()->journal.push_back("w " + std::to_string(address) + "=" + std::to_string(value));
  if (int32_t r = Failure("SetSensorRegister:" + std::to_string(address))) return r;
  Current()->registers[address] = value;
  return GC_ERR_SUCCESS;
}
inline int32_t GetSensorRegister(SAL_Context*, uint32_t address, uint32_t* value) {
  Current()->journal.push_back("r " + std::to_string(address));
  if (int32_t r = Failure("GetSensorRegister:" + std::to_string(address))) return r;
  *value = Current()->registers[address];
  return GC_ERR_SUCCESS;
}
inline int32_t SetSensorLowPowerMode(SAL_Context*, uint32_t value) {
  Current()->journal.push_back("lp " + std::to_string(value));
  return Failure("SetSensorLowPowerMode");
}
inline int32_t GetSensorBitDepth(SAL_Context* sal, uint32_t* out) {
  *out = sal->definition.SensorBitDepth.value;
  return GC_ERR_SUCCESS;
}
inline int32_t GetDeviceClockFrequency(SAL_Context* sal, float* out) {
  *out = sal->definition.DeviceClockFrequency.value;
  return GC_ERR_SUCCESS;
}
inline int32_t GetSensorShutterMode(SAL_Context* sal, uint32_t* out) {
  *out = sal->definition.SensorShutterMode.value;
  return GC_ERR_SUCCESS;
}
inline int32_t GetExposureTime(SAL_Context* sal, float* out) {
  *out = sal->definition.ExposureTime.value;
  return GC_ERR_SUCCESS;
}
inline GC_ERROR SetBufferInfoContextValue(DAL_Context*, uint32_t id, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "info %u=%g", id, value);
  Current()->journal.push_back(text);
  Current()->buffer_info.push_back({id, value});
  return GC_ERR_SUCCESS;
}

// The sensor context with the handlers above, a definition at 12 bits,
// Mono12, 300 MHz and gain selector 0, over a device of the sensor and
// interface type given.
class SensorLayer {
 public:
  explicit SensorLayer(uint32_t sensor_type = 7, uint32_t interface_type = 1, uint32_t model_id = 1)
      : sal_(std::make_unique<SAL_Context>()), dal_(std::make_unique<DAL_Context>()) {
    std::memset(static_cast<void*>(sal_.get()), 0, sizeof(SAL_Context));
    std::memset(static_cast<void*>(dal_.get()), 0, sizeof(DAL_Context));
    Current() = &rec;
    dal_->attributes.model_id = model_id;
    dal_->attributes.sensor_type = sensor_type;
    dal_->attributes.interface_type = interface_type;
    dal_->handlers.SetBufferInfoContextValue = SetBufferInfoContextValue;
    sal_->DAL_context = dal_.get();
    SAL_Handlers& h = sal_->handlers;
    h.SetGainSelector = SetGainSelector;
    h.GetGainSelector = GetGainSelector;
    h.GetGain = GetGain;
    h.SetHeaderBlackLevelOffset = SetHeaderBlackLevelOffset;
    h.SetSensorRegister = SetSensorRegister;
    h.GetSensorRegister = GetSensorRegister;
    h.SetSensorLowPowerMode = SetSensorLowPowerMode;
    h.GetSensorBitDepth = GetSensorBitDepth;
    h.GetDeviceClockFrequency = GetDeviceClockFrequency;
    h.GetSensorShutterMode = GetSensorShutterMode;
    h.GetExposureTime = GetExposureTime;
    SAL_CameraDefinition& d = sal_->definition;
    d.SensorBitDepth.value = 12;
    d.PixelFormat.value = kMono12;
    d.DeviceClockFrequency.value = 300e6f;
    d.GainSelector.value = 0;
    d.BinningHorizontal.value = 1;
    d.BinningVertical.value = 1;
  }
  ~SensorLayer() {
    if (Current() == &rec) Current() = nullptr;
  }
  SensorLayer(const SensorLayer&) = delete;
  SensorLayer& operator=(const SensorLayer&) = delete;

  SAL_Context* sal() { return sal_.get(); }
  DAL_Context* dal() { return dal_.get(); }
  SAL_CameraDefinition& definition() { return sal_->definition; }
  Recording rec;

 private:
  std::unique_ptr<SAL_Context> sal_;
  std::unique_ptr<DAL_Context> dal_;
};

}  // namespace scmrec
