// The device-level set over a camera's parameter model and the set
// dispatcher over the generated set table.
#include <atomic>
#include <cmath>
#include <cstring>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "kvApi/kv3SupportedParams.h"
#include "platform/kv_log.h"

namespace {

constexpr int kDeviceNullLine = 139;
constexpr int kNameNullLine = 140;
constexpr int kValueNullLine = 151;
constexpr int kSizeNullLine = 152;
constexpr int kTypeLine = 180;
// A value whose byte count does not fit its type; no line of its own.
constexpr int kValueSizeLine = 0;
constexpr int kCheckNumericLine = 191;
constexpr int kExtFeatureFloatLine = 200;
constexpr int kCheckStringLine = 210;
constexpr int kGetExistLine = 14814;
// Line of a setter accessor in the model's generated header: none fixed.
constexpr int kModelAccessorLine = 0;

constexpr const char kWriteFileFfs[] = "write_file_ffs";
constexpr const char kExtFeature[] = "ext_feature";
constexpr const char kExtFeatureSettable[] = "ext_feature:settable";
constexpr const char kDirectUpdate[] = ":direct_update";

void LogNull(const char* argument, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s is NULL in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Handlers %s/Line:%d\n",
         argument, "SetParam", line);
}

void LogDispatcher(int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Handlers %s/Line:%d\n",
         "SetParam", line);
}

void LogTable(const KvSetEntry& entry) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Handlers_Setters.gen %s/Line:%d\n",
         "SetParam", static_cast<int>(entry.line));
}

void LogModel(const char* accessor, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
         "KvApiToGentlParamModel-gen %s/Line:%d\n",
         accessor, line);
}

void SetInvalidHandle(uint8_t* invalid_handle) {
  if (invalid_handle != nullptr) {
    std::atomic_ref<uint8_t>(*invalid_handle).store(1);
  }
}

[[nodiscard]] bool InvalidHandleSet(uint8_t* invalid_handle) {
  return invalid_handle != nullptr &&
         std::atomic_ref<uint8_t>(*invalid_handle).load() != 0;
}

// The cached existence flag, replaced while online by the camera's answer.
[[nodiscard]] int32_t ReadExist(KvApiToGentlParamModel* model, int32_t* exists) {
  *exists = model->isexist.value;
  uint64_t size = sizeof(*exists);
  return KvModelGetters().getters[KV_GETTER_ISEXIST](model, exists, &size);
}

uint8_t* RecordOf(KvApiToGentlParamModel* model, const KvSetEntry& entry) {
  return reinterpret_cast<uint8_t*>(model) + entry.record_offset;
}

// Field i (0 value, 1 minimum, 2 maximum) of a 4-byte record.
template <typename T>
T Field(const uint8_t* record, int index) {
  T value;
  std::memcpy(&value, record + index * sizeof(T), sizeof(T));
  return value;
}

// The range check of an entry; logs the range text and the table line.
[[nodiscard]] bool InRange(KvApiToGentlParamModel* model, const KvSetEntry& entry,
             int32_t integer, float real) {
  const uint8_t* record = RecordOf(model, entry);
  bool inside = true;
  switch (entry.range) {
    case KV_SET_RANGE_NONE:
      return true;
    case KV_SET_RANGE_S:
      inside = integer >= Field<int32_t>(record, 1) &&
               integer <= Field<int32_t>(record, 2);
      break;
    case KV_SET_RANGE_U: {
      const uint32_t value = static_cast<uint32_t>(integer);
      inside = value >= Field<uint32_t>(record, 1) &&
               value <= Field<uint32_t>(record, 2);
      break;
    }
    case KV_SET_RANGE_F:
      inside = real >= Field<float>(record, 1) && real <= Field<float>(record, 2);
      break;
  }
  if (inside) return true;
  if (entry.range == KV_SET_RANGE_F) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter %s value %.2f is out of range "
           "(%.2f:%.2f)\n",
           entry.name, static_cast<double>(real),
           static_cast<double>(Field<float>(record, 1)),
           static_cast<double>(Field<float>(record, 2)));
  } else {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter %s value %d is out of range (%d:%d)\n",
           entry.name, integer, Field<int32_t>(record, 1),
           Field<int32_t>(record, 2));
  }
  LogTable(entry);
  return false;
}

// No camera setting is a float that is not a number or is infinite: such a
// value of a float entry is refused (KV_INVALID_ARG) before it reaches the
// camera or the record, whatever range the entry checks. A range check
// alone lets NaN through wherever a setter tests "below min or above max".
[[nodiscard]] bool FiniteValue(const KvSetEntry& entry, float real) {
  if (entry.form != KV_SET_VALUE_FLOAT || std::isfinite(real)) return true;
  KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter %s value %f is not a finite number\n",
         entry.name, static_cast<double>(real));
  LogTable(entry);
  return false;
}

// Writes the value form of the entry into its record's value.
void Store(KvApiToGentlParamModel* model, const KvSetEntry& entry,
           int32_t integer, float real) {
  uint8_t* record = RecordOf(model, entry);
  switch (entry.record_kind) {
    case KV_SET_RECORD_NONE:
      break;
    case KV_SET_RECORD_INT32:
    case KV_SET_RECORD_UINT32:
      // One store of the whole word: the image worker reads flags such as
      // recent_frame while the acquisition runs.
      std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(record))
          .store(integer, std::memory_order_relaxed);
      break;
    case KV_SET_RECORD_FLOAT:
      std::memcpy(record, &real, sizeof(real));
      break;
    case KV_SET_RECORD_INT64: {
      const int64_t zero = 0;
      std::memcpy(record, &zero, sizeof(zero));
      break;
    }
  }
}

[[nodiscard]] int32_t AnswerSettable(KvApiToGentlParamModel* model, const KvSetEntry& entry,
                       int32_t candidate) {
  switch (entry.settable) {
    case KV_SET_SETTABLE_A:
      return KV_OK;
    case KV_SET_SETTABLE_T0:
      candidate = 0;
      [[fallthrough]];
    case KV_SET_SETTABLE_T:
      return kv3API_IsParamSupported(
          static_cast<uint32_t>(model->device_model_id.value), entry.name,
          candidate);
    case KV_SET_SETTABLE_D:
      if (model->online == 0) return KV_OK;
      return model->gentl_.SetReg(entry.settable_feature, candidate);
    case KV_SET_SETTABLE_M:
      return KvModelSetters().settable_checks[entry.check_slot](model, candidate);
  }
  return KV_OK;
}

// Runs the model setter of a handler entry; logs its failure.
[[nodiscard]] int32_t RunSetter(KvApiToGentlParamModel* model, const KvSetEntry& entry,
                  int32_t integer, float real) {
  const int32_t result =
      KvModelSetters().setters[entry.setter_slot](model, integer, real);
  if (result != KV_OK) {
    if (entry.setter_name[0] != '\0') LogModel(entry.setter_name, kModelAccessorLine);
    LogTable(entry);
  }
  return result;
}

void Push(KvApiToGentlParamModel* model, const KvSetEntry& entry,
          int32_t integer, float real) {
  if (entry.push[0] == '\0') return;
  const double value = entry.form == KV_SET_VALUE_FLOAT
                           ? static_cast<double>(real)
                           : static_cast<double>(integer);
  KvModelSetters().push(model, entry.push, value);
}

[[nodiscard]] int32_t ApplyValue(KvApiToGentlParamModel* model, const KvSetEntry& entry,
                   int32_t integer, float real) {
  if (entry.form == KV_SET_VALUE_INT64) integer = 0;
  switch (entry.route) {
    case KV_SET_ROUTE_NOT_IMPLEMENTED:
      KV_LOG(KV_DL_ERROR, "Error: parameter %s is not implemented in API\n",
             entry.text);
      LogTable(entry);
      return KV_NOT_IMPLEMENTED;
    case KV_SET_ROUTE_FEATURE: {
      // A feature entry with a range of its own (a region is on or off)
      // refuses a value outside it before the camera, which may take any
      // value of the register and answer another.
      if (!InRange(model, entry, integer, real)) return KV_INVALID_ARG;
      if (!FiniteValue(entry, real)) return KV_INVALID_ARG;
      if (model->online != 0) {
        const int32_t result =
            entry.form == KV_SET_VALUE_FLOAT
                ? model->gentl_.SetReg(entry.feature, real)
                : model->gentl_.SetReg(entry.feature, integer);
        if (result != KV_OK) {
          LogModel(entry.setter_name, kModelAccessorLine);
          LogTable(entry);
          return result;
        }
      }
      Store(model, entry, integer, real);
      return KV_OK;
    }
    case KV_SET_ROUTE_HANDLER: {
      if (!InRange(model, entry, integer, real)) return KV_INVALID_ARG;
      if (!FiniteValue(entry, real)) return KV_INVALID_ARG;
      const int32_t result = RunSetter(model, entry, integer, real);
      if (result != KV_OK) return result;
      Push(model, entry, integer, real);
      // A setter without a name of its own keeps its own state.
      if (entry.setter_name[0] != '\0') Store(model, entry, integer, real);
      return KV_OK;
    }
    case KV_SET_ROUTE_STORE:
      if (!InRange(model, entry, integer, real)) return KV_INVALID_ARG;
      if (!FiniteValue(entry, real)) return KV_INVALID_ARG;
      Push(model, entry, integer, real);
      Store(model, entry, integer, real);
      return KV_OK;
    case KV_SET_ROUTE_READ_ONLY:
    case KV_SET_ROUTE_READ_ONLY_HANDLER: {
      if (!InRange(model, entry, integer, real)) return KV_INVALID_ARG;
      if (model->online != 0) {
        LogTable(entry);
        return KV_READ_ONLY_PARAM;
      }
      if (!FiniteValue(entry, real)) return KV_INVALID_ARG;
      if (entry.route == KV_SET_ROUTE_READ_ONLY_HANDLER) {
        const int32_t result = RunSetter(model, entry, integer, real);
        if (result != KV_OK) return result;
      }
      Store(model, entry, integer, real);
      return KV_OK;
    }
    case KV_SET_ROUTE_AEAG:
      if (!InRange(model, entry, integer, real)) return KV_INVALID_ARG;
      if (!KvModelSetters().processor_switch(model, kKvAeagProcessorType,
                                             (integer & 1) != 0)) {
        KV_LOG(KV_DL_FATAL,
               "KvApiToGentlParamModel::- Error: Couldn't get processor\n");
        LogTable(entry);
        return KV_NOT_INITIALIZED;
      }
      Store(model, entry, integer, real);
      return KV_OK;
  }
  return KV_NOT_SUPPORTED_PARAM;
}

}  // namespace

const KvSetEntry* KvSetTable_Find(const char* name) {
  for (const KvSetEntry& entry : kKvSetEntries) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

int32_t SetParamInternal(KvApiToGentlParamModel* model, const char* name,
                         const char* base, bool direct_update, int32_t integer,
                         float real, const void* value, uint32_t size,
                         uint32_t type) {
  int32_t result = model->CheckSetParam(base, 1, direct_update);
  if (result != KV_OK) {
    LogDispatcher(kCheckNumericLine);
    return result;
  }
  const KvModelSetterTable& setters = KvModelSetters();
  if (type == kvTypeFloat) {
    if (std::strcmp(name, kExtFeatureSettable) == 0) {
      return setters.ext_feature_float_settable(model, real);
    }
    if (std::strcmp(base, kExtFeature) == 0) {
      result = setters.ext_feature_float(model, real);
      if (result != KV_OK) LogDispatcher(kExtFeatureFloatLine);
      return result;
    }
  }
  for (const KvSetEntry& entry : kKvSetEntries) {
    if (std::strcmp(name, entry.settable_name) == 0) {
      return AnswerSettable(model, entry, integer);
    }
    if (std::strcmp(base, entry.name) == 0) {
      return ApplyValue(model, entry, integer, real);
    }
  }
  result = model->CheckSetParam(base, 0, direct_update);
  if (result != KV_OK) {
    LogDispatcher(kCheckStringLine);
    return result;
  }
  for (uint32_t index = 0; index < kKvSetStringCount; ++index) {
    const KvSetStringEntry& entry = kKvSetStrings[index];
    if (std::strcmp(base, entry.name) != 0) continue;
    if (type != kvTypeString) return KV_WRONG_PARAM_TYPE;
    result = setters.string_setters[index](model, value, size);
    if (result != KV_OK) LogDispatcher(entry.line);
    return result;
  }
  return KV_NOT_SUPPORTED_PARAM;
}

int32_t KvParamModel_SetParam(KvApiToGentlParamModel* model,
                              uint8_t* invalid_handle, const char* name,
                              const void* value, const uint32_t* size,
                              uint32_t type) {
  char base[kKvParamNameBufferSize] = {};
  char modifier[kKvParamNameBufferSize] = {};
  if (model == nullptr) {
    LogNull("kvFAPI", kDeviceNullLine);
    return KV_INVALID_ARG;
  }
  if (name == nullptr) {
    LogNull("kv_param_name", kNameNullLine);
    return KV_INVALID_ARG;
  }
  int32_t exists = 0;
  const int32_t exist_result = ReadExist(model, &exists);
  if (exist_result != KV_OK) LogModel("GetExist", kGetExistLine);
  if (exist_result != KV_OK || exists == 0) {
    KV_LOG(KV_DL_ERROR, "SetParam Error: Device has been disconnected\n");
    SetInvalidHandle(invalid_handle);
    return KV_INVALID_HANDLE;
  }
  const bool write_file = std::strcmp(name, kWriteFileFfs) == 0;
  if (!write_file) {
    if (value == nullptr) {
      LogNull("value", kValueNullLine);
      return KV_INVALID_ARG;
    }
    if (size == nullptr) {
      LogNull("value_size", kSizeNullLine);
      return KV_INVALID_ARG;
    }
  }
  if (InvalidHandleSet(invalid_handle)) {
    KV_LOG(KV_DL_ERROR,
           "SetParam Error: aborted because Invalid Handle event was reported\n");
    return KV_INVALID_HANDLE;
  }
  // A name whose base or modifier does not fit the name buffers is no
  // parameter of the tables.
  if (!KvSplitParamName(name, modifier, base)) return KV_NOT_SUPPORTED_PARAM;
  int32_t integer = 0;
  float real = 0.0f;
  if (type != kvTypeInteger && type != kvTypeFloat && type != kvTypeString &&
      type != kvTypeInteger64) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Unsupported parameter type\n in:../API/kvFAPI/"
           "interfaces/02_mid/kvfapi_Handlers %s/Line:%d\n",
           "SetParam", kTypeLine);
    return KV_WRONG_PARAM_TYPE;
  }
  // write_file_ffs may come without a byte count: then it has none.
  const uint32_t count = size != nullptr ? *size : 0;
  if (count != 0) {
    // A byte count that does not fit the type is refused rather than taken
    // as the value 0; other conversion answers leave the form at 0.
    const int32_t int_result =
        ParseValueToInt(nullptr, value, count, type, &integer);
    const int32_t float_result =
        ParseValueToFloat(nullptr, value, count, type, &real);
    if (int_result == KV_WRONG_PARAM_SIZE || float_result == KV_WRONG_PARAM_SIZE) {
      LogDispatcher(kValueSizeLine);
      return KV_WRONG_PARAM_SIZE;
    }
  }
  const bool direct_update = std::strcmp(modifier, kDirectUpdate) == 0;
  return SetParamInternal(model, name, base, direct_update, integer, real,
                          value, count, type);
}
