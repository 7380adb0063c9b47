// A model getter table whose every slot records its call and answers a
// marker of its slot (or an injected code), and a chain lookup that answers
// an injected gain. Installed for the lifetime of the object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "Include/kvFAPI/kvApiCodes.h"

class FakeModelGetters {
 public:
  // Marker a value or limit getter writes: 4 bytes.
  static int32_t Marker(uint16_t slot) { return 0x4000 + slot; }
  // Size a size getter answers.
  static uint64_t SizeMarker(uint16_t slot) { return 1000u + slot; }

  FakeModelGetters() {
    current_ = this;
    Fill(std::make_integer_sequence<uint16_t, KV_GETTER_SLOT_COUNT>{});
    table_.chain_parameter = &FakeModelGetters::Chain;
    previous_ = KvModelGetters_Install(&table_);
  }
  ~FakeModelGetters() {
    KvModelGetters_Install(previous_);
    current_ = nullptr;
  }
  FakeModelGetters(const FakeModelGetters&) = delete;
  FakeModelGetters& operator=(const FakeModelGetters&) = delete;

  void FailSlot(uint16_t slot, int32_t code) { codes_[slot] = code; }
  // Keeps the real slot of the built-in table (e.g. the existence getter).
  void UseBuiltIn(uint16_t slot) {
    table_.getters[slot] = built_in_.getters[slot];
  }
  void SetChainGain(double gain) { chain_found_ = true; chain_gain_ = gain; }

  int calls = 0;
  int last_slot = -1;
  void* last_buffer = nullptr;
  uint64_t* last_size = nullptr;
  int32_t buffer_on_entry = 0;  // first 4 bytes the getter found
  uint32_t chain_type = 0;
  const char* chain_parameter = nullptr;

 private:
  template <uint16_t... Slots>
  void Fill(std::integer_sequence<uint16_t, Slots...>) {
    KvModelGetters_Fill_Defaults(&built_in_);
    KvModelGetters_Fill_Model(&built_in_);
    ((table_.getters[Slots] = &FakeModelGetters::Getter<Slots>), ...);
  }

  template <uint16_t Slot>
  static int32_t Getter(KvApiToGentlParamModel*, void* buffer, uint64_t* size) {
    FakeModelGetters& self = *current_;
    ++self.calls;
    self.last_slot = Slot;
    self.last_buffer = buffer;
    self.last_size = size;
    const auto code = self.codes_.find(Slot);
    if (code != self.codes_.end()) return code->second;
    if (buffer == nullptr) {
      *size = SizeMarker(Slot);
      return KV_OK;
    }
    std::memcpy(&self.buffer_on_entry, buffer, sizeof(int32_t));
    const int32_t marker = Marker(Slot);
    std::memcpy(buffer, &marker, sizeof(marker));
    return KV_OK;
  }

  static int32_t Chain(KvApiToGentlParamModel*, uint32_t type, const char* parameter,
                       double* value) {
    FakeModelGetters& self = *current_;
    self.chain_type = type;
    self.chain_parameter = parameter;
    if (!self.chain_found_) return KV_NOT_SUPPORTED;
    *value = self.chain_gain_;
    return KV_OK;
  }

  static inline FakeModelGetters* current_ = nullptr;
  KvModelGetterTable table_{};
  KvModelGetterTable built_in_{};
  const KvModelGetterTable* previous_ = nullptr;
  std::map<uint16_t, int32_t> codes_;
  bool chain_found_ = false;
  double chain_gain_ = 0.0;
};
