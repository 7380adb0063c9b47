// Value-return routines and small checks of the third-generation API.
#include "kvApi/kvapihelpers.h"

#include <cstdio>
#include <cstring>

#include "kvApi/kvapi_entry_standin.h"
#include "legacy/ztApi_standin.h"
#include "platform/text_convert.h"

namespace {

constexpr uint32_t kFirstPacketSize = 1312;
constexpr uint32_t kPacketSizeStep = 144;

enum class SizeOnMisfit { kKeep, kNeeded };

// Clears the caller's buffer, then copies the text without its terminator
// when it fits.
int32_t ReturnText(void* value, uint32_t* size, const char* text,
                   SizeOnMisfit misfit) {
  std::memset(value, 0, *size);
  const size_t length = strnlen(text, kV3TextWorkSize);
  if (length > *size) {
    if (misfit == SizeOnMisfit::kNeeded) *size = static_cast<uint32_t>(length);
    return KV_WRONG_PARAM_SIZE;
  }
  std::memcpy(value, text, length);
  *size = static_cast<uint32_t>(length);
  return KV_OK;
}

template <typename T>
int32_t ReturnScalar(void* value, uint32_t* size, T number) {
  if (*size < sizeof(T)) return KV_WRONG_PARAM_SIZE;
  std::memcpy(value, &number, sizeof(T));
  *size = sizeof(T);
  return KV_OK;
}

bool BadArguments(const uint32_t* size, const uint32_t* type) {
  return size == nullptr || type == nullptr;
}

void ReportQuery(uint32_t* size, uint32_t* type, uint32_t query_size,
                 uint32_t query_type) {
  *size = query_size;
  *type = query_type;
}

// Integer and float answers shared by the unsigned routines.
int32_t ReturnUnsigned(void* value, uint32_t* size, uint32_t type,
                       uint32_t number, const char* text,
                       SizeOnMisfit misfit) {
  switch (type) {
    case kvTypeInteger:
      return ReturnScalar<int32_t>(value, size, static_cast<int32_t>(number));
    case kvTypeFloat:
      return ReturnScalar<float>(value, size, static_cast<float>(number));
    case kvTypeString:
      return ReturnText(value, size, text, misfit);
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

}  // namespace

int32_t kv3API_ReturnInt(void* value, uint32_t* size, uint32_t* type,
                         int32_t number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, sizeof(int32_t), kvTypeInteger);
    return KV_OK;
  }
  const uint32_t as_unsigned = static_cast<uint32_t>(number);
  char text[kV3TextWorkSize];
  switch (*type) {
    case kvTypeInteger:
      return ReturnScalar<int32_t>(value, size, number);
    case kvTypeFloat:
      return ReturnScalar<float>(value, size, static_cast<float>(as_unsigned));
    case kvTypeString:
      snprintf(text, sizeof(text), "%d", number);
      return ReturnText(value, size, text, SizeOnMisfit::kKeep);
    case kvTypeInteger64:
      return ReturnScalar<uint64_t>(value, size, as_unsigned);
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

int32_t kv3API_ReturnHexSerial(void* value, uint32_t* size, uint32_t* type,
                               uint32_t number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  char text[kV3TextWorkSize];
  if (value == nullptr) {
    const int length = snprintf(text, sizeof(text), "%d",
                                static_cast<int32_t>(number));
    ReportQuery(size, type, static_cast<uint32_t>(length), kvTypeString);
    return KV_OK;
  }
  snprintf(text, sizeof(text), "%08X", number);
  return ReturnUnsigned(value, size, *type, number, text, SizeOnMisfit::kKeep);
}

int32_t kv3API_ReturnVersion(void* value, uint32_t* size, uint32_t* type,
                             uint32_t version, bool hexadecimal) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, kV3ShortTextSize, kvTypeString);
    return KV_OK;
  }
  char text[kV3TextWorkSize];
  snprintf(text, sizeof(text),
           hexadecimal ? "%x.%02x.%02x.00" : "%d.%02d.%02d.00",
           static_cast<unsigned>(version >> 24),
           static_cast<unsigned>((version >> 16) & 0xFF),
           static_cast<unsigned>(version & 0xFF));
  return ReturnUnsigned(value, size, *type, version, text,
                        SizeOnMisfit::kNeeded);
}

int32_t kv3API_ReturnHex(void* value, uint32_t* size, uint32_t* type,
                         uint32_t number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, kV3ShortTextSize, kvTypeString);
    return KV_OK;
  }
  char text[kV3TextWorkSize];
  snprintf(text, sizeof(text), "%08X", number);
  return ReturnUnsigned(value, size, *type, number, text, SizeOnMisfit::kKeep);
}

int32_t kv3API_ReturnFloat(void* value, uint32_t* size, uint32_t* type,
                           float number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, sizeof(float), kvTypeFloat);
    return KV_OK;
  }
  switch (*type) {
    case kvTypeInteger:
      return ReturnScalar<int32_t>(value, size, static_cast<int32_t>(number));
    case kvTypeFloat:
      return ReturnScalar<float>(value, size, number);
    case kvTypeString: {
      std::memset(value, 0, *size);
      const size_t length =
          DoubleToString(static_cast<char*>(value), *size, number);
      if (length == 0) return KV_WRONG_PARAM_SIZE;
      *size = static_cast<uint32_t>(length);
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

int32_t kv3API_ReturnString(void* value, uint32_t* size, uint32_t* type,
                            const char* text) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, kV3TextWorkSize, kvTypeString);
    return KV_OK;
  }
  if (*type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  char work[kV3TextWorkSize];
  snprintf(work, sizeof(work), "%s", text != nullptr ? text : "");
  return ReturnText(value, size, work, SizeOnMisfit::kNeeded);
}

bool kv3API_IsExtensionSet(ZTDEVICEHANDLE* handle, uint32_t extension_id) {
  uint32_t value = 0;
  if (ztGetExtention(handle, extension_id, &value) != KV_OK) value = 0;
  return value != 0;
}

int32_t kv3API_PacketSizeByIndex(uint32_t index, uint32_t* size) {
  if (size == nullptr || index >= kV3PacketSizeCount) return KV_INVALID_ARG;
  *size = kFirstPacketSize + kPacketSizeStep * index;
  return KV_OK;
}

int32_t kv3API_PacketSizeIndex(uint32_t* index, uint32_t size) {
  if (index == nullptr || size < kFirstPacketSize ||
      (size - kFirstPacketSize) % kPacketSizeStep != 0) {
    return KV_INVALID_ARG;
  }
  const uint32_t position = (size - kFirstPacketSize) / kPacketSizeStep;
  if (position >= kV3PacketSizeCount) return KV_INVALID_ARG;
  *index = position;
  return KV_OK;
}

bool kv3API_IsValueCorrectionSelector(uint32_t selector) {
  return selector <= 17;
}

int32_t kv3API_CheckCorrectionSelector(uint32_t selector, uint32_t mode) {
  if (selector == 0) return KV_OK;
  if (selector <= 17) {
    return (mode == 0 || mode == 4 || mode == 8) ? KV_OK
                                                 : KV_NOT_SUPPORTED_PARAM;
  }
  if (selector >= 64 && selector <= 66) {
    return mode == 5 ? KV_OK : KV_NOT_SUPPORTED_PARAM;
  }
  return KV_NOT_SUPPORTED_PARAM;
}
