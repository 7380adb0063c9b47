// A recording sensor table for tests of the legacy sensor-layer bridge: a
// test SAL type registered through the sensor layer (SAL_w5API_RegisterTypeInit)
// whose initialiser fills every slot with a function that records its call
// (slot name and arguments) and answers from a script. A slot can be left
// empty. One script serves the process (the type initialiser has no context).
//
// A call is recorded as one text: the slot name, then each argument after a
// space (integers in decimal, floats with %g, a format-word pointer as its
// four bytes, other pointers as "*"). Example: "SetOffsetX 4 1".
//
// RecordingContextCall replaces the sensor layer's context call in the
// legacy core's hook by one that logs "ContextCall" in the same call log (for
// a context without a device behind it).
//
// KitSalTypeRow gives the harness's kit USB 3.0 camera (model code) a chosen
// SAL type through ztSetSalSensorTypes for its lifetime.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztSalBridge.h"

namespace kvtest {

struct RecordingSensorScript {
  std::vector<std::string> calls;
  // Answers per slot name (0 when not listed).
  std::map<std::string, int32_t> answers;
  // Slots left empty (also when the common handlers fill them).
  std::set<std::string> empty;
  // What GetFrameRateLimits writes (its two float outputs).
  float limit_minimum = 0;
  float limit_maximum = 0;
  // Runs after each call is recorded (slot name), for example to look at the
  // context at that moment.
  std::function<void(const std::string&)> on_call;

  void Reset() { *this = RecordingSensorScript{}; }
};

inline RecordingSensorScript& RecordingSensor() {
  static RecordingSensorScript script;
  return script;
}

namespace recording_sensor_detail {

inline void Put(std::string& out, int32_t v) { out += " " + std::to_string(v); }
inline void Put(std::string& out, uint32_t v) { out += " " + std::to_string(v); }
inline void Put(std::string& out, uint16_t v) { out += " " + std::to_string(v); }
inline void Put(std::string& out, float v) {
  char text[32];
  std::snprintf(text, sizeof text, " %g", static_cast<double>(v));
  out += text;
}
inline void Put(std::string& out, const uint8_t* bytes) {
  if (bytes == nullptr) {
    out += " null";
    return;
  }
  for (int i = 0; i < 4; ++i) out += " " + std::to_string(bytes[i]);
}
template <typename T>
inline void Put(std::string& out, T*) {
  out += " *";
}

template <uint32_t Slot, typename Fn>
struct SlotRecorder;

template <uint32_t Slot, typename... A>
struct SlotRecorder<Slot, int32_t (*)(SAL_w5API_Sensor*, A...)> {
  static int32_t Call(SAL_w5API_Sensor*, A... args) {
    RecordingSensorScript& script = RecordingSensor();
    std::string text = kSalSlotRows[Slot].name;
    (Put(text, args), ...);
    if constexpr (Slot == 26) {
      // GetFrameRateLimits(float* minimum, float* maximum).
      auto outputs = std::make_tuple(args...);
      if (std::get<0>(outputs) != nullptr) *std::get<0>(outputs) = script.limit_minimum;
      if (std::get<1>(outputs) != nullptr) *std::get<1>(outputs) = script.limit_maximum;
    }
    script.calls.push_back(text);
    if (script.on_call) script.on_call(kSalSlotRows[Slot].name);
    auto answer = script.answers.find(kSalSlotRows[Slot].name);
    return answer != script.answers.end() ? answer->second : 0;
  }
};

inline void FillRecordingTable(SAL_w5API_Handlers* table) {
#define SAL_SLOT(slot, Name, Result, Arguments, Fill)                       \
  table->Name = RecordingSensor().empty.count(#Name) != 0                   \
                    ? nullptr                                               \
                    : &SlotRecorder<slot, SAL_##Name##Fn>::Call;
#include "legacy/w5apiSalSlots.def"
}

}  // namespace recording_sensor_detail

// Registers the recording table as SAL type `type` for its lifetime (the
// previous initialiser comes back afterwards) and resets the script.
class RecordingSensorType {
 public:
  explicit RecordingSensorType(uint32_t type) : type_(type) {
    RecordingSensor().Reset();
    previous_ = SAL_w5API_RegisterTypeInit(type, &recording_sensor_detail::FillRecordingTable);
  }
  ~RecordingSensorType() {
    SAL_w5API_RegisterTypeInit(type_, previous_);
    RecordingSensor().Reset();
  }
  RecordingSensorType(const RecordingSensorType&) = delete;
  RecordingSensorType& operator=(const RecordingSensorType&) = delete;

  // Fills a table directly (for a context set up by hand).
  static void Fill(SAL_w5API_Handlers* table) {
    recording_sensor_detail::FillRecordingTable(table);
  }

 private:
  uint32_t type_;
  SAL_TypeInitFn previous_ = nullptr;
};

// Logs the core's context calls for its lifetime.
class RecordingContextCall {
 public:
  RecordingContextCall() { previous_ = ztSetSalContextCall(&Call); }
  ~RecordingContextCall() { ztSetSalContextCall(previous_); }
  RecordingContextCall(const RecordingContextCall&) = delete;
  RecordingContextCall& operator=(const RecordingContextCall&) = delete;

 private:
  static int32_t Call(ZTDEVICEHANDLE*, _CAMERA*, const SAL_SettingsRecord*) {
    RecordingSensorScript& script = RecordingSensor();
    script.calls.push_back("ContextCall");
    const auto answer = script.answers.find("ContextCall");
    return answer == script.answers.end() ? 0 : answer->second;
  }
  ZtSalContextCallFn previous_ = nullptr;
};

// The SAL-type row of the kit camera (its model code) for the lifetime of the
// object; create it after the harness (whose own row it replaces).
class KitSalTypeRow {
 public:
  KitSalTypeRow(uint32_t model_code, uint32_t sal_type)
      : row_{model_code, sal_type}, table_{&row_, 1} {
    previous_ = ztSetSalSensorTypes(&table_);
  }
  ~KitSalTypeRow() { ztSetSalSensorTypes(previous_); }
  KitSalTypeRow(const KitSalTypeRow&) = delete;
  KitSalTypeRow& operator=(const KitSalTypeRow&) = delete;

 private:
  ZtModelCodeRow row_;
  ZtModelCodeTable table_;
  const ZtModelCodeTable* previous_ = nullptr;
};

}  // namespace kvtest
