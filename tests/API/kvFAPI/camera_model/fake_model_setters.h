// A model setter table whose every setter and settable check records its
// call and answers 0 (or an injected code), whose processing push records
// every push and whose processor switch finds the auto exposure processor
// or not. Installed for the lifetime of the object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "Include/kvFAPI/kvApiCodes.h"

// Replaces the model's setter table with static functions that record instead of acting.
// Construction fills table_ and installs it; a call then reaches the live object through the
// shared static current_, appends its arguments to one of the public vectors and answers an
// injected code or KV_OK, while the processor switch answers the configured presence. Since
// current_ is a single static, two objects must not overlap in lifetime. Tests inject codes first,
// run the model, then read the vectors.
class FakeModelSetters {
 public:
  struct Call {
    int slot;  // setter or check slot; -1 for the float extended feature
    int32_t integer;
    float real;
  };

  FakeModelSetters() {
    current_ = this;
    FillSetters(std::make_integer_sequence<uint16_t, KV_SETTER_SLOT_COUNT>{});
    FillChecks(std::make_integer_sequence<uint16_t, KV_SETTABLE_CHECK_COUNT>{});
    FillStrings(std::make_integer_sequence<uint16_t, kKvSetStringCount>{});
    table_.ext_feature_float = &FakeModelSetters::FloatSetter;
    table_.ext_feature_float_settable = &FakeModelSetters::FloatCheck;
    table_.push = &FakeModelSetters::Push;
    table_.processor_switch = &FakeModelSetters::Switch;
    // Installed after the slots are filled, so a call through the table finds a function there.
    // The returned pointer is what the destructor installs again.
    previous_ = KvModelSetters_Install(&table_);
  }
  ~FakeModelSetters() {
    // The old table goes back before current_ is cleared; the static functions dereference
    // current_ without a null check.
    KvModelSetters_Install(previous_);
    current_ = nullptr;
  }
  FakeModelSetters(const FakeModelSetters&) = delete;
  FakeModelSetters& operator=(const FakeModelSetters&) = delete;

  void FailSetter(uint16_t slot, int32_t code) { setter_codes_[slot] = code; }
  void FailCheck(uint16_t slot, int32_t code) { check_codes_[slot] = code; }
  void FailString(uint16_t index, int32_t code) { string_codes_[index] = code; }
  void FailFloat(int32_t code) { float_code_ = code; }
  void SetProcessorPresent(bool present) { processor_present_ = present; }
  // Empties the records only. Injected codes and the processor's presence stay in force for the
  // calls that follow.
  void Clear() {
    setter_calls.clear();
    check_calls.clear();
    string_calls.clear();
    float_calls.clear();
    pushes.clear();
    switches.clear();
  }

  std::vector<Call> setter_calls;
  std::vector<Call> check_calls;
  std::vector<std::pair<int, std::string>> string_calls;  // index, bytes
  std::vector<std::pair<bool, float>> float_calls;  // settable query?, value
  std::vector<std::pair<std::string, double>> pushes;
  std::vector<std::pair<uint32_t, bool>> switches;  // type, enabled

 private:
  // The fold makes one assignment per slot, each to its own instantiation. The slot number has to
  // be a template argument because the table's function signature carries none.
  template <uint16_t... Slots>
  void FillSetters(std::integer_sequence<uint16_t, Slots...>) {
    ((table_.setters[Slots] = &FakeModelSetters::Setter<Slots>), ...);
  }
  template <uint16_t... Slots>
  void FillChecks(std::integer_sequence<uint16_t, Slots...>) {
    ((table_.settable_checks[Slots] = &FakeModelSetters::Check<Slots>), ...);
  }
  template <uint16_t... Slots>
  void FillStrings(std::integer_sequence<uint16_t, Slots...>) {
    ((table_.string_setters[Slots] = &FakeModelSetters::String<Slots>), ...);
  }

  // A slot without an entry answers KV_OK, so injecting KV_OK undoes an earlier failure.
  static int32_t CodeOf(const std::map<uint16_t, int32_t>& codes, uint16_t slot) {
    const auto found = codes.find(slot);
    return found == codes.end() ? KV_OK : found->second;
  }
  template <uint16_t Slot>
  static int32_t Setter(KvApiToGentlParamModel*, int32_t integer, float real) {
    current_->setter_calls.push_back({Slot, integer, real});
    return CodeOf(current_->setter_codes_, Slot);
  }
  template <uint16_t Slot>
  static int32_t Check(KvApiToGentlParamModel*, int32_t candidate) {
    current_->check_calls.push_back({Slot, candidate, 0.0f});
    return CodeOf(current_->check_codes_, Slot);
  }
  template <uint16_t Index>
  static int32_t String(KvApiToGentlParamModel*, const void* value, uint32_t size) {
    const char* bytes = static_cast<const char*>(value);
    // Copies size bytes, so embedded zeros survive and no terminator is needed. A null value is
    // recorded as the text <null> because a std::string cannot be built from it.
    current_->string_calls.emplace_back(
        Index, bytes != nullptr ? std::string(bytes, size) : std::string("<null>"));
    return CodeOf(current_->string_codes_, Index);
  }
  static int32_t FloatSetter(KvApiToGentlParamModel*, float value) {
    current_->float_calls.emplace_back(false, value);
    return current_->float_code_;
  }
  static int32_t FloatCheck(KvApiToGentlParamModel*, float value) {
    current_->float_calls.emplace_back(true, value);
    // The float setter and its check share one code, so FailFloat makes both fail.
    return current_->float_code_;
  }
  static void Push(KvApiToGentlParamModel*, const char* parameter, double value) {
    current_->pushes.emplace_back(parameter, value);
  }
  static bool Switch(KvApiToGentlParamModel*, uint32_t type, bool enabled) {
    current_->switches.emplace_back(type, enabled);
    return current_->processor_present_;
  }

  static inline FakeModelSetters* current_ = nullptr;
  KvModelSetterTable table_{};
  const KvModelSetterTable* previous_ = nullptr;
  std::map<uint16_t, int32_t> setter_codes_;
  std::map<uint16_t, int32_t> check_codes_;
  std::map<uint16_t, int32_t> string_codes_;
  int32_t float_code_ = KV_OK;
  bool processor_present_ = true;
};
