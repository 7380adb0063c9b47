// Helpers of the sensor-correction tests: small calibration documents, a
// scripted sensor layer, a scripted temperature layer and a scripted feature
// bridge, each recording what the corrector asked of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Layers/CHF/CHF_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/TAL/TAL_Context.h"
#include "tests/support/thrown_text.h"

namespace scmtest {

// ---- documents ----

inline std::string Doc(const std::string& modes, const std::string& root = "adc_blo_calibration",
                       const std::string& format = "1") {
  // The texts go in as they are, without escaping, so callers pass finished markup, usually Mode()
  // results joined together. The root name is used for the opening and the closing tag alike, so
  // another root still gives a well-formed document.
  return "<?xml version=\"1.0\"?>\n<" + root + ">\n<file_format>" + format +
         "</file_format>\n<calibration_data><sensor_modes>\n" + modes +
         "</sensor_modes></calibration_data>\n</" + root + ">\n";
}

// A mode; conditions "" leaves the element out.
inline std::string Mode(const std::string& conditions, const std::string& values) {
  // Both arguments are joined results of Cond() and Value() or its variants: Mode("",
  // Const("adc_gain", "20") + Const("bl_offset", "1200")) gives one unconditional mode with two
  // values.
  std::string text = "<mode>";
  if (!conditions.empty()) text += "<conditions>" + conditions + "</conditions>";
  return text + "<values>" + values + "</values></mode>\n";
}

inline std::string Cond(const std::string& name, const std::string& min, const std::string& max,
                        const std::string& extra = "") {
  // The limits are texts, so a test decides their exact spelling. The extra markup lands between
  // the name and the range.
  return "<condition><name>" + name + "</name>" + extra + "<range><min>" + min + "</min><max>" +
         max + "</max></range></condition>";
}

inline std::string Value(const std::string& name, const std::string& model) {
  // The model is raw markup. Const, Poly and List below supply it for their model types, and a
  // test can pass its own for others.
  return "<value><name>" + name + "</name><model>" + model + "</model></value>";
}

inline std::string Const(const std::string& name, const std::string& number) {
  return Value(name, "<type>Constant</type><const_value>" + number + "</const_value>");
}

// Coefficients given as texts, ids 0, 1, ... in order.
inline std::string Poly(const std::string& name, int degree, const std::vector<std::string>& c) {
  // The degree is written as given and not derived from the coefficient count, so the two may
  // differ. Poly("p", 1, {"320", "-0.2"}) writes degree 1 with id 0 holding 320 and id 1 holding
  // -0.2.
  std::string coeffs;
  for (size_t i = 0; i < c.size(); ++i) {
    coeffs += "<coeff><id>" + std::to_string(i) + "</id><coeff_value>" + c[i] +
              "</coeff_value></coeff>";
  }
  return Value(name, "<type>Polynom</type><degree>" + std::to_string(degree) +
                         "</degree><coeffs>" + coeffs + "</coeffs>");
}

inline std::string List(const std::string& name, const std::string& list) {
  return Value(name, "<type>ListFloatComma</type><list>" + list + "</list>");
}

// A corrector holding the document (the parse must succeed).
inline std::unique_ptr<ScmCorrector> Parsed(const std::string& document, SAL_Context* sal = nullptr,
                                            TAL_Context* tal = nullptr) {
  // Both layer pointers are stored raw, so the layers must outlive the returned corrector.
  auto corrector = std::make_unique<ScmCorrector>();
  corrector->SetName("TestCorrector");
  corrector->sal_ = sal;
  corrector->tal_ = tal;
  const int32_t result = corrector->ParseConfigurationData(
      document.data(), static_cast<uint32_t>(document.size()));
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand in
  // a function that returns one. The corrector is therefore handed back after a failed parse too,
  // with the document in the failure message.
  EXPECT_EQ(result, GC_ERR_SUCCESS) << document;
  return corrector;
}

// The text an expression throws, or "" when it throws nothing.
using kvtest::ThrownText;

// ---- scripted sensor layer ----

struct FakeSensor {
  // The selectors start at 5, 6 and 7, values for which the factors and the gain answer 99. A
  // caller that reads without selecting first therefore gets a visibly wrong number, and a test
  // can compare the selector afterwards to see whether it was put back.
  uint32_t bit_depth = 10;
  float clock_hz = 300e6f;
  uint32_t decimation_selector = 5;
  uint32_t binning_selector = 6;
  uint32_t gain_selector = 7;
  // By selector: the values only selector 0 (decimation, binning) or 1
  // (gain) gives; other selectors answer 99.
  uint32_t decimation_h = 2, decimation_v = 3, binning_h = 4, binning_v = 1;
  float gain_db = 20.0f;
  uint32_t shutter = 1;
  uint32_t reverse_y = 1;
  float exposure_us = 1500.0f;
  // Operation name -> code it answers instead of working.
  std::map<std::string, int32_t> fail;
  std::vector<std::pair<uint32_t, uint32_t>> registers;  // SetSensorRegister
};

// The handlers are plain functions that carry no state, so they find the active fake through this
// pointer. A static local of an inline function is one object across the whole program, and the
// returned reference lets SensorLayer set it.
inline FakeSensor*& CurrentSensor() {
  static FakeSensor* sensor = nullptr;
  return sensor;
}

// The key is the operation name without the Fake prefix, for example fail["GetGain"]. An absent
// entry gives GC_ERR_SUCCESS, which is zero, so the callers can test the result as a condition.
inline int32_t Failure(const char* operation) {
  auto it = CurrentSensor()->fail.find(operation);
  return it == CurrentSensor()->fail.end() ? GC_ERR_SUCCESS : it->second;
}

// One name yields both the function, Fake##op, and its key in the fail map, #op, so the two cannot
// drift apart. The expression is evaluated with s bound to the active fake, and a scripted failure
// returns before *out is touched.
#define SCMTEST_U32_GETTER(op, expr)                     \
  inline int32_t Fake##op(SAL_Context*, uint32_t* out) { \
    if (int32_t r = Failure(#op)) return r;              \
    FakeSensor& s = *CurrentSensor();                    \
    *out = (expr);                                       \
    return GC_ERR_SUCCESS;                               \
  }
#define SCMTEST_F32_GETTER(op, expr)                  \
  inline int32_t Fake##op(SAL_Context*, float* out) { \
    if (int32_t r = Failure(#op)) return r;           \
    FakeSensor& s = *CurrentSensor();                 \
    *out = (expr);                                    \
    return GC_ERR_SUCCESS;                            \
  }
// A scripted failure returns before the assignment, so a refused selector change leaves the old
// selector in force for later reads.
#define SCMTEST_U32_SETTER(op, field)                   \
  inline int32_t Fake##op(SAL_Context*, uint32_t in) { \
    if (int32_t r = Failure(#op)) return r;            \
    CurrentSensor()->field = in;                       \
    return GC_ERR_SUCCESS;                             \
  }

SCMTEST_U32_GETTER(GetSensorBitDepth, s.bit_depth)
SCMTEST_F32_GETTER(GetDeviceClockFrequency, s.clock_hz)
SCMTEST_U32_GETTER(GetDecimationSelector, s.decimation_selector)
SCMTEST_U32_SETTER(SetDecimationSelector, decimation_selector)
SCMTEST_U32_GETTER(GetDecimationHorizontal, s.decimation_selector == 0 ? s.decimation_h : 99)
SCMTEST_U32_GETTER(GetDecimationVertical, s.decimation_selector == 0 ? s.decimation_v : 99)
SCMTEST_U32_GETTER(GetBinningSelector, s.binning_selector)
SCMTEST_U32_SETTER(SetBinningSelector, binning_selector)
SCMTEST_U32_GETTER(GetBinningHorizontal, s.binning_selector == 0 ? s.binning_h : 99)
SCMTEST_U32_GETTER(GetBinningVertical, s.binning_selector == 0 ? s.binning_v : 99)
SCMTEST_U32_GETTER(GetSensorShutterMode, s.shutter)
SCMTEST_U32_GETTER(GetReverseY, s.reverse_y)
SCMTEST_F32_GETTER(GetExposureTime, s.exposure_us)
SCMTEST_U32_GETTER(GetGainSelector, s.gain_selector)
SCMTEST_U32_SETTER(SetGainSelector, gain_selector)
SCMTEST_F32_GETTER(GetGain, s.gain_selector == 1 ? s.gain_db : 99.0f)

#undef SCMTEST_U32_GETTER
#undef SCMTEST_F32_GETTER
#undef SCMTEST_U32_SETTER

inline int32_t FakeSetSensorRegister(SAL_Context*, uint32_t address, uint32_t value) {
  // A refused write returns before it is recorded, so the list holds accepted writes in call
  // order, repeats included.
  if (int32_t r = Failure("SetSensorRegister")) return r;
  CurrentSensor()->registers.push_back({address, value});
  return GC_ERR_SUCCESS;
}

// A zero-filled sensor context whose handlers answer from the fake.
class SensorLayer {
 public:
  // The fake is published by the address of this object's own member, which is why copying is
  // deleted. There is a single current pointer, so one layer at a time can be in use.
  SensorLayer() : sal_(std::make_unique<SAL_Context>()) {
    // Zeroing comes before the handlers are filled in, so an operation not assigned below stays a
    // null pointer.
    std::memset(static_cast<void*>(sal_.get()), 0, sizeof(SAL_Context));
    CurrentSensor() = &sensor;
    SAL_Handlers& h = sal_->handlers;
    h.GetSensorBitDepth = FakeGetSensorBitDepth;
    h.GetDeviceClockFrequency = FakeGetDeviceClockFrequency;
    h.GetDecimationSelector = FakeGetDecimationSelector;
    h.SetDecimationSelector = FakeSetDecimationSelector;
    h.GetDecimationHorizontal = FakeGetDecimationHorizontal;
    h.GetDecimationVertical = FakeGetDecimationVertical;
    h.GetBinningSelector = FakeGetBinningSelector;
    h.SetBinningSelector = FakeSetBinningSelector;
    h.GetBinningHorizontal = FakeGetBinningHorizontal;
    h.GetBinningVertical = FakeGetBinningVertical;
    h.GetSensorShutterMode = FakeGetSensorShutterMode;
    h.GetReverseY = FakeGetReverseY;
    h.GetExposureTime = FakeGetExposureTime;
    h.GetGainSelector = FakeGetGainSelector;
    h.SetGainSelector = FakeSetGainSelector;
    h.GetGain = FakeGetGain;
    h.SetSensorRegister = FakeSetSensorRegister;
  }
  ~SensorLayer() { CurrentSensor() = nullptr; }
  SensorLayer(const SensorLayer&) = delete;
  SensorLayer& operator=(const SensorLayer&) = delete;

  SAL_Context* sal() { return sal_.get(); }
  FakeSensor sensor;

 private:
  std::unique_ptr<SAL_Context> sal_;
};

// ---- scripted temperature layer ----

struct FakeTemperature {
  // The active selector starts at 5, which reads 60.0, while 2 reads 41.5. A caller that wants
  // 41.5 must select 2 first, and a forgotten selection shows up as 60.0.
  uint32_t selector = 5;
  std::map<uint32_t, float> celsius = {{2, 41.5f}, {5, 60.0f}};
  bool fail_select_board = false;  // SetDeviceTemperatureSelector(2) fails
  bool fail_read = false;
};

inline FakeTemperature*& CurrentTemperature() {
  static FakeTemperature* temperature = nullptr;
  return temperature;
}

inline GC_ERROR FakeGetTemperatureSelector(TAL_Context*, uint32_t* out) {
  *out = CurrentTemperature()->selector;
  return GC_ERR_SUCCESS;
}
inline GC_ERROR FakeSetTemperatureSelector(TAL_Context*, uint32_t value) {
  // Refuses the step to selector 2 alone, so going back to another selector still works while the
  // flag is set.
  if (value == 2 && CurrentTemperature()->fail_select_board) return KVGC_ERR_PARAM_NOT_SETTABLE;
  CurrentTemperature()->selector = value;
  return GC_ERR_SUCCESS;
}
// A selector without an entry reads -273.0 with success. The count() check keeps operator[] from
// adding a zero entry for it.
inline GC_ERROR FakeGetTemperature(TAL_Context*, float* out) {
  FakeTemperature& t = *CurrentTemperature();
  if (t.fail_read) return GC_ERR_IO;
  *out = t.celsius.count(t.selector) ? t.celsius[t.selector] : -273.0f;
  return GC_ERR_SUCCESS;
}

class TemperatureLayer {
 public:
  // Same scheme as SensorLayer: zero the context, publish the member fake, then assign the three
  // handlers. The fake and the context live in this object, so it must outlive any corrector that
  // holds tal().
  TemperatureLayer() {
    std::memset(static_cast<void*>(&tal_), 0, sizeof(tal_));
    CurrentTemperature() = &temperature;
    tal_.handlers.GetDeviceTemperatureSelector = FakeGetTemperatureSelector;
    tal_.handlers.SetDeviceTemperatureSelector = FakeSetTemperatureSelector;
    tal_.handlers.GetDeviceTemperature = FakeGetTemperature;
  }
  ~TemperatureLayer() { CurrentTemperature() = nullptr; }
  TemperatureLayer(const TemperatureLayer&) = delete;
  TemperatureLayer& operator=(const TemperatureLayer&) = delete;

  TAL_Context* tal() { return &tal_; }
  FakeTemperature temperature;

 private:
  TAL_Context tal_;
};

// ---- scripted feature bridge ----

// Features as 32-bit words; every read and write is journaled. Installed as
// the CAL access for the test's lifetime (a fake CAL context pointer is
// enough: the bridge never looks into it).
struct FakeBridge {
  // FakeBridgeGet reads through operator[], so an address that was never set answers success with
  // the word 0.
  std::map<uint32_t, uint32_t> words;
  std::map<uint32_t, int32_t> fail_read;   // address -> code
  std::map<uint32_t, int32_t> fail_write;  // address -> code
  // address -> the one value whose write is refused (-1019)
  std::map<uint32_t, uint32_t> refuse_value;
  std::vector<std::string> journal;        // "r 200140", "w 200140=3"
};

inline FakeBridge*& CurrentBridge() {
  static FakeBridge* bridge = nullptr;
  return bridge;
}

// Lower case without a prefix, so 0x200140 becomes "200140". A 32-bit value needs at most eight
// digits, well within the buffer.
inline std::string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

// The access is journaled before any check, so refused reads appear in the journal too. A scripted
// failure takes precedence over the size check.
inline GC_ERROR FakeBridgeGet(CAL_Context*, uint32_t address, void* value, size_t* size) {
  FakeBridge& b = *CurrentBridge();
  b.journal.push_back("r " + HexText(address));
  if (b.fail_read.count(address)) return b.fail_read[address];
  if (*size != 4) return GC_ERR_INVALID_BUFFER;
  std::memcpy(value, &b.words[address], 4);
  return GC_ERR_SUCCESS;
}

// The journal shows the address in hexadecimal but the word in decimal. The entry is made before
// the refusals, so it records attempts; words changes only when every check has passed.
inline GC_ERROR FakeBridgeSet(CAL_Context*, uint32_t address, void* value, size_t* size) {
  FakeBridge& b = *CurrentBridge();
  uint32_t word = 0;
  std::memcpy(&word, value, 4);
  b.journal.push_back("w " + HexText(address) + "=" + std::to_string(word));
  if (b.fail_write.count(address)) return b.fail_write[address];
  if (b.refuse_value.count(address) && b.refuse_value[address] == word) return GC_ERR_INVALID_VALUE;
  if (*size != 4) return GC_ERR_INVALID_BUFFER;
  b.words[address] = word;
  return GC_ERR_SUCCESS;
}

inline SAL_Context* NoSensor(CAL_Context*) { return nullptr; }
inline DAL_Context* NoDevice(CAL_Context*) { return nullptr; }

class Bridge {
 public:
  // The previous access is saved in the initializer, before the fake one replaces it, so the
  // destructor can put it back.
  Bridge() : saved_(CHF_GetCalAccess()) {
    CurrentBridge() = &bridge;
    CHF_SetCalAccess(&kAccess);
  }
  // The old access returns first and the pointer is cleared second, so the fake functions are
  // never installed without a bridge behind them.
  ~Bridge() {
    CHF_SetCalAccess(saved_);
    CurrentBridge() = nullptr;
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A CAL context pointer for the corrector; never dereferenced here.
  CAL_Context* cal() { return reinterpret_cast<CAL_Context*>(&cal_stand_in_); }
  // Stores the bit pattern, not a converted number: 10.0f becomes the word 0x41200000, which a
  // reader copying four bytes gets back as 10.0f.
  void SetFloat(uint32_t address, float value) { std::memcpy(&bridge.words[address], &value, 4); }
  FakeBridge bridge;

 private:
  // The initializer is positional: sensor lookup, device lookup, read, write. Being static, the
  // table keeps its address independently of any Bridge object.
  static constexpr CHF_CalAccess kAccess = {NoSensor, NoDevice, FakeBridgeGet, FakeBridgeSet};
  const CHF_CalAccess* saved_;
  // Supplies a nonnull address, aligned to 16 bytes, that belongs to this object.
  alignas(16) unsigned char cal_stand_in_[16] = {};
};

}  // namespace scmtest
