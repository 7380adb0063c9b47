// A legacy device handle with a camera context whose FPN handler slots
// (42-47) record their calls, an active-mode geometry and a flash volume of
// named files the test sets, and calibration documents built from lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/w5api.h"
#include "legacy/ztFpnGeometry.h"

namespace scm_a_test {

// One call of an FPN handler slot.
struct SlotCall {
  int slot = 0;                        // 42-47
  SAL_w5API_Sensor* sensor = nullptr;  // the sensor object it was given
  int32_t flag = 0;                    // enable slots
  uint32_t start = 0;                  // load slots
  uint32_t count = 0;                  // reload index or load count
  std::vector<SAL_FpnCoefPair> pairs;  // load slots (even lines for rows)
  std::vector<SAL_FpnCoefPair> odd_pairs;
};

// What the camera records and answers; one test at a time uses it.
struct Recorder {
  std::vector<SlotCall> calls;
  // This slot answers 3 (a failed register write); for the enable slots only
  // when called with failing_flag, unless that is -1.
  int failing_slot = 0;
  int failing_flag = -1;
  ZtFpnModeGeometry geometry{};
  std::map<std::string, std::string> files;
  int file_reads = 0;
  uint32_t last_capacity = 0;
};

inline Recorder*& Active() {
  static Recorder* recorder = nullptr;
  return recorder;
}

inline int32_t Record(SlotCall call) {
  Recorder* r = Active();
  const bool enable_slot = call.slot == 42 || call.slot == 45;
  const bool fails = call.slot == r->failing_slot &&
                     (!enable_slot || r->failing_flag < 0 || call.flag == r->failing_flag);
  r->calls.push_back(std::move(call));
  return fails ? 3 : 0;
}

inline int32_t EnableCol(SAL_w5API_Sensor* s, int32_t flag) {
  SlotCall c;
  c.slot = 42;
  c.sensor = s;
  c.flag = flag;
  return Record(std::move(c));
}
inline int32_t ReloadCol(SAL_w5API_Sensor* s, uint16_t index) {
  SlotCall c;
  c.slot = 43;
  c.sensor = s;
  c.count = index;
  return Record(std::move(c));
}
inline int32_t LoadCol(SAL_w5API_Sensor* s, uint16_t start, uint16_t count,
                       const SAL_FpnCoefPair* pairs) {
  SlotCall c;
  c.slot = 44;
  c.sensor = s;
  c.start = start;
  c.count = count;
  c.pairs.assign(pairs, pairs + count);
  return Record(std::move(c));
}
inline int32_t EnableRow(SAL_w5API_Sensor* s, int32_t flag) {
  SlotCall c;
  c.slot = 45;
  c.sensor = s;
  c.flag = flag;
  return Record(std::move(c));
}
inline int32_t ReloadRow(SAL_w5API_Sensor* s, uint16_t index) {
  SlotCall c;
  c.slot = 46;
  c.sensor = s;
  c.count = index;
  return Record(std::move(c));
}
inline int32_t LoadRow(SAL_w5API_Sensor* s, uint16_t start, uint16_t count,
                       const SAL_FpnCoefPair* even, const SAL_FpnCoefPair* odd) {
  SlotCall c;
  c.slot = 47;
  c.sensor = s;
  c.start = start;
  c.count = count;
  c.pairs.assign(even, even + count);
  c.odd_pairs.assign(odd, odd + count);
  return Record(std::move(c));
}

inline ZtFpnModeGeometry Geometry(const _CAMERA*) { return Active()->geometry; }

inline int32_t ReadFile(ZTDEVICEHANDLE*, const char* name, char* buffer, uint32_t* size) {
  Recorder* r = Active();
  ++r->file_reads;
  r->last_capacity = *size;
  const auto found = r->files.find(name);
  if (found == r->files.end()) return 113;  // the file is missing
  if (found->second.size() > *size) return 58;
  std::memcpy(buffer, found->second.data(), found->second.size());
  *size = static_cast<uint32_t>(found->second.size());
  return 0;
}

// A handle bound to a zeroed camera context with the recording slots, the
// geometry and file sources installed for the test's lifetime.
class RecordingCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    Active() = &recorder_;
    camera_ = static_cast<_CAMERA*>(std::calloc(1, sizeof(_CAMERA)));
    ASSERT_NE(nullptr, camera_);
    handle_ = static_cast<ZTDEVICEHANDLE*>(std::calloc(1, sizeof(ZTDEVICEHANDLE)));
    ASSERT_NE(nullptr, handle_);
    handle_->signature = kZtHandleSignature;
    handle_->camera = camera_;
    handle_->sensor = SAL_w5API_Sensor{handle_, camera_, 5};
    SAL_w5API_Handlers& t = camera_->sal_handlers;
    t.EnableColFpnCorrection = EnableCol;
    t.SetColFpnCorrectionReloadIndex = ReloadCol;
    t.LoadColFpnCorrectionData = LoadCol;
    t.EnableRowFpnCorrection = EnableRow;
    t.SetRowFpnCorrectionReloadIndex = ReloadRow;
    t.LoadRowFpnCorrectionData = LoadRow;
    previous_geometry_ = ztSetActiveModeFpnGeometrySource(Geometry);
    previous_files_ = kvSetReadFileFFSSource(ReadFile);
  }
  void TearDown() override {
    kvSetReadFileFFSSource(previous_files_);
    ztSetActiveModeFpnGeometrySource(previous_geometry_);
    std::free(handle_);
    std::free(camera_);
    Active() = nullptr;
  }

  // The slots called, in order.
  std::vector<int> Slots() const {
    std::vector<int> slots;
    for (const SlotCall& c : recorder_.calls) slots.push_back(c.slot);
    return slots;
  }

  Recorder recorder_;
  _CAMERA* camera_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  ZtFpnModeGeometryFn previous_geometry_ = nullptr;
  KvReadFileFFSFn previous_files_ = nullptr;
};

// ---- documents ----

// Comma-separated items of the values, each read back as the same float.
inline std::string ListText(const std::vector<float>& values) {
  std::string text;
  char item[32];
  for (size_t i = 0; i < values.size(); ++i) {
    std::snprintf(item, sizeof(item), "%s%.9g", i == 0 ? "" : ",", static_cast<double>(values[i]));
    text += item;
  }
  return text;
}

inline std::string ValueXml(const std::string& name, const std::string& list) {
  return "<value><name>" + name + "</name><model><type>ListFloatComma</type><list>" + list +
         "</list></model></value>";
}

// A document of the given modes (each the inner XML of a mode element).
inline std::string Document(const std::vector<std::string>& modes,
                            const std::string& root = "fpn_correction", int format = 1) {
  std::string text = "<?xml version=\"1.0\"?>\n<" + root + "><file_format>" +
                     std::to_string(format) + "</file_format><calibration_data><sensor_modes>";
  for (const std::string& mode : modes) text += "<mode>" + mode + "</mode>";
  return text + "</sensor_modes></calibration_data></" + root + ">";
}

// The four lists of one unit ("column" or "row"); empty lists are left out.
struct FpnLists {
  std::vector<float> gain_even, offset_even, gain_odd, offset_odd;
};

inline std::string ValuesXml(const std::string& unit, const FpnLists& l) {
  std::string values;
  auto add = [&](const char* kind, const char* lines, const std::vector<float>& list) {
    if (list.empty()) return;
    values += ValueXml(unit + "_" + kind + "_coeficients_line_" + lines, ListText(list));
  };
  add("gain", "even", l.gain_even);
  add("offset", "even", l.offset_even);
  add("gain", "odd", l.gain_odd);
  add("offset", "odd", l.offset_odd);
  return "<values>" + values + "</values>";
}

// n distinct values per list: list k holds base_k + i / 1000 at index i.
inline FpnLists DistinctLists(size_t n) {
  FpnLists l;
  for (size_t i = 0; i < n; ++i) {
    const float step = static_cast<float>(i) / 1000.0f;
    l.gain_even.push_back(1.0f + step);
    l.offset_even.push_back(-2.0f - step);
    l.gain_odd.push_back(3.0f + step);
    l.offset_odd.push_back(-4.0f - step);
  }
  return l;
}

}  // namespace scm_a_test
