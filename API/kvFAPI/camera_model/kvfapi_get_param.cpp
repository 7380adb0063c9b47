// The device-level get over a camera's parameter model.
#include <atomic>
#include <cmath>
#include <cstring>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "platform/kv_log.h"

namespace {

// These numbers go into the error texts as their Line value. They are fixed literals rather than
// __LINE__, so moving code in this file leaves the logged text unchanged.
constexpr int kDeviceNullLine = 318;
constexpr int kNameNullLine = 319;
constexpr int kSizeNullLine = 320;
constexpr int kSizeQueryLine = 329;
constexpr int kSizeZeroLine = 332;
constexpr int kSizeFormLine = 365;
constexpr int kDirectTextLine = 376;
constexpr int kConvertLine = 434;
constexpr int kGetExistLine = 14814;

constexpr size_t kWorkingBufferSize = 4096;
constexpr const char kSizeSuffix[] = ":req_buf_size";
// The terminator is taken off, which leaves 13 characters. With name buffers of 256 bytes, a base
// can therefore have at most 242 characters if the suffix and its terminator are to fit.
constexpr size_t kSizeSuffixLength = sizeof(kSizeSuffix) - 1;

void LogNull(const char* argument, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s in:../API/kvFAPI/interfaces/02_mid/kvfapi_Handlers "
         "%s/Line:%d\n",
         argument, "GetParam", line);
}

void LogExpectedOk(int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Handlers %s/Line:%d\n",
         "GetParam", line);
}

// Reads that fail because the camera lacks the parameter, or lacks it in its present state, are
// logged at trace level. Other codes, including the KV_NOT_SUPPORTED_PARAM of an unusable name,
// are logged as fatal.
void LogReadFailure(int32_t code, const char* name) {
  if (code == KV_NOT_SUPPORTED || code == KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
    KV_LOG(KV_DL_TRACE, "kvFAPI_Device::GetParam ERROR:%d par:%s\n", code, name);
  } else {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::GetParam ERROR:%d par:%s\n", code, name);
  }
}

void SetInvalidHandle(uint8_t* invalid_handle) {
  if (invalid_handle != nullptr) {
    // The flag is a plain byte that other threads may use, so it is accessed through atomic_ref.
    // Concurrent accesses elsewhere have to go through atomic_ref too, or they race with this one.
    std::atomic_ref<uint8_t>(*invalid_handle).store(1);
  }
}

[[nodiscard]] bool InvalidHandleSet(uint8_t* invalid_handle) {
  return invalid_handle != nullptr &&
         std::atomic_ref<uint8_t>(*invalid_handle).load() != 0;
}

// The cached existence flag, replaced while online by the camera's answer.
[[nodiscard]] int32_t GetExist(KvApiToGentlParamModel* model, int32_t* exists) {
  *exists = model->isexist.value;
  // The getter gets an initialised 32-bit integer because GetExistSlot copies the buffer in before
  // it calls the handler.
  uint64_t size = sizeof(*exists);
  return KvModelGetters().getters[KV_GETTER_ISEXIST](model, exists, &size);
}

// Nearest whole number, halves away from zero, kept as a float.
float RoundHalfAwayFromZero(float value) {
  // Adding 0.5 in double keeps the sum exact where float would round it up: the largest float
  // below 0.5 would become 1 instead of 0. Otherwise 2.5 gives 3, -2.5 gives -3 and 2.4 gives 2.
  const double number = static_cast<double>(value);
  return static_cast<float>(std::trunc(number >= 0.0 ? number + 0.5 : number - 0.5));
}

// Sizes are 64-bit in this interface but 32-bit in ConvertValueType. A plain cast would wrap
// 4294967300 to 4, while this gives 4294967295.
[[nodiscard]] uint32_t ClampToUInt32(uint64_t size) {
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// The size form: the byte count goes to *size and, as a 32-bit integer, to
// the caller's buffer when it has room for one.
[[nodiscard]] int32_t AnswerSizeForm(KvApiToGentlParamModel* model, const char* name,
                       void* value, uint64_t* size) {
  // The capacity has to be saved first, since GetParamInternal overwrites *size with the byte
  // count.
  const uint64_t capacity = *size;
  uint32_t scratch_type = 0;
  const int32_t result = GetParamInternal(model, name, nullptr, size, &scratch_type);
  if (result != KV_OK) {
    LogExpectedOk(kSizeFormLine);
    return result;
  }
  // A buffer too small for the integer is an error, but *size already holds the count by then. The
  // caller's buffer is left untouched.
  if (capacity < sizeof(int32_t)) return KV_WRONG_PARAM_SIZE;
  const int32_t needed = static_cast<int32_t>(ClampToUInt32(*size));
  std::memcpy(value, &needed, sizeof(needed));
  return KV_OK;
}

// The extended feature's float forms are answered by the model's float
// getters, not by the table.
[[nodiscard]] uint16_t ExtFeatureFloatSlot(const char* name) {
  // The full name is compared, so "ext_feature:inc" matches nothing here and goes through the
  // table like other parameters.
  if (std::strcmp(name, "ext_feature") == 0) return KV_GETTER_EXT_FEATURE_FLOAT;
  if (std::strcmp(name, "ext_feature:max") == 0) return KV_GETTER_EXT_FEATURE_FLOAT_MAX;
  if (std::strcmp(name, "ext_feature:min") == 0) return KV_GETTER_EXT_FEATURE_FLOAT_MIN;
  return kKvNoGetterSlot;
}

[[nodiscard]] int32_t ReadAndConvert(KvApiToGentlParamModel* model, const char* name,
                       const char* base, void* value, uint64_t* size,
                       uint32_t requested_type) {
  // The value is first read in the parameter's own type, which can be larger than the type asked
  // for. A caller with 4 bytes may ask for an integer of a parameter stored as text, so the read
  // gets 4096 bytes here and only the converted result must fit the caller's size.
  uint8_t working[kWorkingBufferSize] = {};
  uint64_t working_count = kWorkingBufferSize;
  uint32_t working_type = kvTypeInteger;
  void* buffer = working;
  uint64_t* count = &working_count;
  // A caller's buffer of more than 4096 bytes is used for the read itself, so that long texts are
  // not limited by the working buffer. From here on count and size are then the same variable; a
  // size of exactly 4096 still uses the working buffer.
  if (*size > kWorkingBufferSize) {
    buffer = value;
    count = size;
  }

  int32_t result = KV_OK;
  const uint16_t float_slot =
      requested_type == kvTypeFloat ? ExtFeatureFloatSlot(name) : kKvNoGetterSlot;
  // The getter is called without a null check, so the float slots of the extended feature have to
  // be filled in an installed table. It reports no type either, which is why working_type is set
  // by hand.
  if (float_slot != kKvNoGetterSlot) {
    result = KvModelGetters().getters[float_slot](model, buffer, count);
    if (result == KV_OK) working_type = kvTypeFloat;
  } else {
    result = GetParamInternal(model, name, buffer, count, &working_type);
  }
  // The count goes back to the caller even on failure, as the failing call left it.
  if (result != KV_OK) {
    *size = *count;
    LogReadFailure(result, name);
    return result;
  }

  // The base name is compared, so the limits of the exposure are rounded as well as its value. An
  // exposure of 9999.6 asked for as an integer becomes 10000.0 before conversion, and no fraction
  // is left for the converter to handle. The rounded number stays a float, matching working_type.
  if (working_type == kvTypeFloat && requested_type == kvTypeInteger &&
      std::strcmp(base, "exposure") == 0) {
    float number = 0.0f;
    std::memcpy(&number, buffer, sizeof(number));
    number = RoundHalfAwayFromZero(number);
    std::memcpy(buffer, &number, sizeof(number));
  }

  // ConvertValueType gets the room in to_size and updates it; the result is copied to *size only
  // after success.
  uint32_t to_size = ClampToUInt32(*size);
  result = ConvertValueType(name, buffer, ClampToUInt32(*count), working_type,
                            value, &to_size, requested_type);
  if (result != KV_OK) {
    LogExpectedOk(kConvertLine);
    return result;
  }
  *size = to_size;
  return KV_OK;
}

}  // namespace

// "width:max" gives base "width" and modifier ":max", while "width" gives ":value". With several
// colons the rest stays in the modifier, so "a:b:c" gives "a" and ":b:c". The name must not be
// null, and both buffers need kKvParamNameBufferSize bytes because all of them are cleared.
bool KvSplitParamName(const char* name, char* modifier, char* base) {
  std::memset(modifier, 0, kKvParamNameBufferSize);
  std::memset(base, 0, kKvParamNameBufferSize);
  const char* colon = std::strchr(name, ':');
  const size_t base_length = colon != nullptr ? static_cast<size_t>(colon - name)
                                              : std::strlen(name);
  const char* rest = colon != nullptr ? colon : ":value";
  const size_t modifier_length = std::strlen(rest);
  // A part of 255 characters is the longest that fits. The copies below bring no terminator, so
  // the last zero byte from the clearing has to remain.
  if (base_length >= kKvParamNameBufferSize ||
      modifier_length >= kKvParamNameBufferSize) {
    return false;
  }
  std::memcpy(base, name, base_length);
  std::memcpy(modifier, rest, modifier_length);
  return true;
}

// The order of the steps matters. Null checks come before the name is split, size queries are
// answered without asking for the camera, and only a read with a buffer needs the existence check
// and a clear invalid-handle flag. After that the name and requested type choose between the size
// form, a direct text read and ReadAndConvert.
int32_t KvParamModel_GetParam(KvApiToGentlParamModel* model,
                              uint8_t* invalid_handle, const char* name,
                              void* value, uint64_t* size,
                              uint32_t requested_type) {
  char base[kKvParamNameBufferSize] = {};
  char modifier[kKvParamNameBufferSize] = {};
  if (model == nullptr) {
    LogNull("kvFAPI is NULL", kDeviceNullLine);
    return KV_INVALID_ARG;
  }
  if (name == nullptr) {
    LogNull("kv_param_name is NULL", kNameNullLine);
    return KV_INVALID_ARG;
  }
  if (size == nullptr) {
    LogNull("value_size is NULL", kSizeNullLine);
    return KV_INVALID_ARG;
  }
  // A name whose parts do not fit the name buffers (or whose base leaves no
  // room for the size suffix) is no parameter of the table.
  if (!KvSplitParamName(name, modifier, base) ||
      std::strlen(base) + kSizeSuffixLength >= kKvParamNameBufferSize) {
    if (value == nullptr) {
      LogExpectedOk(kSizeQueryLine);
    } else {
      LogReadFailure(KV_NOT_SUPPORTED_PARAM, name);
    }
    return KV_NOT_SUPPORTED_PARAM;
  }

  // Without a buffer the modifier is dropped and the size form of the base is asked: "width:max"
  // becomes "width:req_buf_size". The incoming *size is not checked, so it may be zero here.
  if (value == nullptr) {
    std::strcat(base, kSizeSuffix);
    uint32_t scratch_type = 0;
    const int32_t result = GetParamInternal(model, base, nullptr, size, &scratch_type);
    if (result != KV_OK) {
      LogExpectedOk(kSizeQueryLine);
      return result;
    }
    return KV_OK;
  }

  if (*size == 0) {
    LogNull("value_size is zero", kSizeZeroLine);
    return KV_INVALID_ARG;
  }

  int32_t exists = 0;
  const int32_t exist_result = GetExist(model, &exists);
  if (exist_result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
           "KvApiToGentlParamModel-gen %s/Line:%d\n",
           "GetExist", kGetExistLine);
  }
  // A failed check and an answer of 0 are treated alike: both set the flag, so later reads with
  // the same flag stop even if the camera answers again.
  if (exist_result != KV_OK || exists == 0) {
    KV_LOG(KV_DL_ERROR, "GetParam Error: Device has been disconnected\n");
    SetInvalidHandle(invalid_handle);
    return KV_INVALID_HANDLE;
  }
  // This catches a flag that was set before this call or by another thread, even though the camera
  // has just answered that it exists.
  if (InvalidHandleSet(invalid_handle)) {
    KV_LOG(KV_DL_ERROR,
           "GetParam Error: aborted because Invalid Handle event was reported\n");
    return KV_INVALID_HANDLE;
  }

  const bool size_form = std::strcmp(modifier, kSizeSuffix) == 0;
  if (requested_type == kvTypeString) {
    if (size_form) return AnswerSizeForm(model, name, value, size);
    // These two texts are written straight into the caller's buffer, with *size as its capacity,
    // and skip both the 4096-byte working buffer and the conversion.
    if (std::strcmp(name, "read_file_ffs") == 0 ||
        std::strcmp(name, "lens_comm_data") == 0) {
      uint32_t scratch_type = 0;
      const int32_t result = GetParamInternal(model, name, value, size, &scratch_type);
      if (result != KV_OK) {
        LogExpectedOk(kDirectTextLine);
        return result;
      }
      return KV_OK;
    }
  } else {
    // The full name is compared, so "device_sn:req_buf_size" passes and its size can still be
    // asked for as an integer.
    if (std::strcmp(name, "device_sn") == 0 ||
        std::strcmp(name, "device_sens_sn") == 0) {
      KV_LOG(KV_DL_ERROR,
             "GetParam Error: only type String is supported for parameter:%s\n",
             name);
      return KV_NOT_SUPPORTED;
    }
    if (size_form) return AnswerSizeForm(model, name, value, size);
  }
  return ReadAndConvert(model, name, base, value, size, requested_type);
}
