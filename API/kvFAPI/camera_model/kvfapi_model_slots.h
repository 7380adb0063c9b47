// Adapters that put a member of the parameter model behind a slot of the
// getter and setter tables (kvfapi_get_table.h, kvfapi_set_table.h), and
// the holder of such a table. The handler modules fill their slots with
// the adapters, each with the member it stands for as the template
// argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "Include/kvFAPI/kvApiCodes.h"

namespace kvfapi_slots {

// The fields of a KvParamRecord by their place.
constexpr int kValue = 0;
constexpr int kMinimum = 1;
constexpr int kMaximum = 2;
constexpr int kIncrement = 3;

template <typename T>
T RecordField(const KvParamRecord<T>& record, int field) {
  const T fields[] = {record.value, record.minimum, record.maximum, record.increment};
  return fields[field];
}

// ---- getter slots ----

// A getter of the model; the buffer is written only when the getter
// succeeds.
template <typename T, int32_t (KvApiToGentlParamModel::*Getter)(T*)>
[[nodiscard]] int32_t ValueSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  T value{};
  const int32_t result = (model->*Getter)(&value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}
template <int32_t (KvApiToGentlParamModel::*Getter)(int32_t*)>
constexpr auto IntSlot = &ValueSlot<int32_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(uint32_t*)>
constexpr auto UIntSlot = &ValueSlot<uint32_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(int64_t*)>
constexpr auto Int64Slot = &ValueSlot<int64_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(float*)>
constexpr auto FloatSlot = &ValueSlot<float, Getter>;

// A getter of the model that starts from what the buffer holds (the cached
// value the dispatch put there, or zeros): a getter that leaves its output
// alone leaves the answer so.
template <typename T, int32_t (KvApiToGentlParamModel::*Getter)(T*)>
[[nodiscard]] int32_t SeededValueSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  T value{};
  std::memcpy(&value, buffer, sizeof(value));
  const int32_t result = (model->*Getter)(&value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}
template <int32_t (KvApiToGentlParamModel::*Getter)(int32_t*)>
constexpr auto SeededIntSlot = &SeededValueSlot<int32_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(uint32_t*)>
constexpr auto SeededUIntSlot = &SeededValueSlot<uint32_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(float*)>
constexpr auto SeededFloatSlot = &SeededValueSlot<float, Getter>;

// A field of a record, answered as it is cached.
template <typename T, KvParamRecord<T> KvApiToGentlParamModel::*Record, int Field>
[[nodiscard]] int32_t RecordFieldSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  const T value = RecordField(model->*Record, Field);
  std::memcpy(buffer, &value, sizeof(value));
  return KV_OK;
}
template <KvParamRecord<int32_t> KvApiToGentlParamModel::*Record, int Field>
constexpr auto IntField = &RecordFieldSlot<int32_t, Record, Field>;
template <KvParamRecord<float> KvApiToGentlParamModel::*Record, int Field>
constexpr auto FloatField = &RecordFieldSlot<float, Record, Field>;

// A text getter, which fills the buffer up to *size, and a size getter,
// which answers the size to ask with.
template <int32_t (KvApiToGentlParamModel::*Getter)(void*, uint64_t*)>
[[nodiscard]] int32_t TextSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t* size) {
  return (model->*Getter)(buffer, size);
}
template <int32_t (KvApiToGentlParamModel::*Getter)(uint64_t*)>
[[nodiscard]] int32_t SizeSlot(KvApiToGentlParamModel* model, void*, uint64_t* size) {
  return (model->*Getter)(size);
}

// ---- setter and settable-check slots ----

// A setter slot hands over the integer or the real of the set route.
template <int32_t (KvApiToGentlParamModel::*Setter)(int32_t)>
[[nodiscard]] int32_t IntSetterSlot(KvApiToGentlParamModel* model, int32_t integer, float) {
  return (model->*Setter)(integer);
}
template <int32_t (KvApiToGentlParamModel::*Setter)(uint32_t)>
[[nodiscard]] int32_t UIntSetterSlot(KvApiToGentlParamModel* model, int32_t integer, float) {
  return (model->*Setter)(static_cast<uint32_t>(integer));
}
template <int32_t (KvApiToGentlParamModel::*Setter)(float)>
[[nodiscard]] int32_t FloatSetterSlot(KvApiToGentlParamModel* model, int32_t, float real) {
  return (model->*Setter)(real);
}
template <int32_t (KvApiToGentlParamModel::*Check)(int32_t)>
[[nodiscard]] int32_t CheckSlot(KvApiToGentlParamModel* model, int32_t candidate) {
  return (model->*Check)(candidate);
}
// A text setter that takes the caller's bytes and their size as they came.
template <int32_t (KvApiToGentlParamModel::*Setter)(const void*, uint32_t)>
[[nodiscard]] int32_t StringSetterSlot(KvApiToGentlParamModel* model, const void* value, uint32_t size) {
  return (model->*Setter)(value, size);
}

// ---- the tables ----

// A dispatch table that can be replaced (tests install their own): the
// built-in one, made by Build on first use, answers until another is
// installed.
template <typename Table, Table (*Build)()>
class ReplaceableTable {
 public:
  static const Table& Current() {
    const Table* installed = installed_.load();
    return installed != nullptr ? *installed : BuiltIn();
  }
  // Installs table (null restores the built-in one) and answers the one
  // that answered before.
  static const Table* Install(const Table* table) {
    const Table* previous = installed_.exchange(table);
    return previous != nullptr ? previous : &BuiltIn();
  }

 private:
  static const Table& BuiltIn() {
    static const Table table = Build();
    return table;
  }
  static inline std::atomic<const Table*> installed_{nullptr};
};

}  // namespace kvfapi_slots
