// Value conversions of the parameter set and get paths, and the import of
// a parameter-context text.
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "kvApi/kvapihelpers.h"
#include "platform/kv_log.h"
#include "platform/text_convert.h"

namespace {

// No source line is known for these messages; they print 0.
constexpr int kParseValueNullLine = 0;
// Each of these constants fills the Line field of the log message its name refers to.
constexpr int kParseOutputNullLine = 0;
constexpr int kParseSizeZeroLine = 0;
constexpr int kConvertSizeNullLine = 0;
constexpr int kConvertTooLargeLine = 0;
constexpr int kConvertUnsupportedLine = 0;
constexpr int kParseContextNullLine = 0;
constexpr int kParseContextPushLine = 0;
constexpr int kParseContextSetLine = 0;
constexpr int kParseContextResultLine = 0;

// Lines of a parameter-context text applied at most; a longer text is
// refused.
constexpr int32_t kContextListMaxLines = 999;
// Answers of the line parser.
constexpr int32_t kContextEnd = 0;
// A parameter was read into the context, and ApplyContextLine can take it from there.
constexpr int32_t kContextLine = 1;
// Nothing to apply; the import goes on with the next call of the parser.
constexpr int32_t kContextSkipped = 2;

// Longest text read as a number.
constexpr size_t kNumberTextSize = 4096;

// Copies at most size bytes of a caller's text and terminates it, so that a
// text without terminator is never read past its buffer.
void BoundedText(const void* value, uint32_t size, char* text) {
  // One byte is kept for the terminator, so at most 4095 characters are taken and text[length]
  // stays inside the callers' 4096-byte array.
  const size_t limit = size < kNumberTextSize - 1 ? size : kNumberTextSize - 1;
  // Stops at a terminator inside the limit. With size 3 and the characters "1234", the result is
  // "123".
  const size_t length = strnlen(static_cast<const char*>(value), limit);
  std::memcpy(text, value, length);
  text[length] = '\0';
}

// The leading decimal number of a text, as "%d" reads it; 0 when there is
// none, limited to the 32-bit range.
[[nodiscard]] int32_t TextToInt32(const char* text) {
  errno = 0;
  // strtoll saturates at the 64-bit limits, so even a text with far too many digits reaches the
  // range checks below: "99999999999" gives INT32_MAX, and "12abc" gives 12.
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Needs no range check, since strtoll already saturates at the 64-bit limits.
[[nodiscard]] int64_t TextToInt64(const char* text) {
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

float TextToFloat(const char* text) {
  // A text without a leading number reads as 0, as for the integers.
  float value = 0.0f;
  (void)StringToFloat(text, &value);
  return value;
}

// A float truncated toward zero, limited to the 32-bit range (NaN gives 0).
[[nodiscard]] int32_t FloatToInt32(float value) {
  // Converting NaN or an out-of-range value to an integer is undefined in C++, so these cases are
  // settled before the cast at the end.
  if (std::isnan(value)) return 0;
  // The comparison is made in double because INT32_MAX has no exact float form; a float would
  // round it to 2147483648. Example: -2.7 becomes -2, and 3e9 becomes INT32_MAX.
  const double truncated = std::trunc(static_cast<double>(value));
  if (truncated >= 2147483647.0) return INT32_MAX;
  if (truncated <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(truncated);
}

// A float truncated toward zero as an unsigned 64-bit number; a negative
// value wraps as a signed 64-bit one would, values past the range saturate.
[[nodiscard]] uint64_t FloatToUInt64(float value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(static_cast<double>(value));
  // The literal rounds to 2 to the power of 64 as a double, the first value that no longer fits,
  // so everything below it can be cast.
  if (truncated >= 18446744073709551615.0) return UINT64_MAX;
  // A negative floating-point value must not be cast directly to an unsigned type, so it goes
  // through int64_t: -1.5 is truncated to -1 and becomes 0xFFFFFFFFFFFFFFFF. Values at or below
  // the int64_t minimum are held at that minimum.
  if (truncated < 0.0) {
    if (truncated <= -9223372036854775808.0) {
      return static_cast<uint64_t>(INT64_MIN);
    }
    return static_cast<uint64_t>(static_cast<int64_t>(truncated));
  }
  return static_cast<uint64_t>(truncated);
}

// Guards the two parse functions. It must run before ParseNumber, which writes to output at once
// and does not test its pointers. When it refuses, output is left as it was.
[[nodiscard]] int32_t CheckParseArguments(const char* function, const void* value,
                            const void* output, uint32_t size) {
  if (value == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: %s value is NULL in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Helpers %s/Line:%d\n",
           function, function, kParseValueNullLine);
    return KV_INVALID_ARG;
  }
  if (output == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: %s output is NULL in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Helpers %s/Line:%d\n",
           function, function, kParseOutputNullLine);
    return KV_INVALID_ARG;
  }
  if (size == 0) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: %s size is zero in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Helpers %s/Line:%d\n",
           function, function, kParseSizeZeroLine);
    return KV_INVALID_ARG;
  }
  return KV_OK;
}

// The types whose source value ConvertValueType reads as one 32-bit word.
[[nodiscard]] bool IsIntegerLike(uint32_t type) {
  return type == kvTypeInteger || type == kvTypeEnum ||
         type == kvTypeBoolean || type == kvTypeCommand;
}

// Writes a 32-bit number as text into the destination, cut to its capacity.
// In place (destination == source), the caller's size is kept.
[[nodiscard]] int32_t NumberToText(const char* name, uint32_t number, const void* from,
                     void* to, uint32_t* to_size) {
  const uint32_t capacity = *to_size;
  // Needed before the capacity - 1 below, which would wrap to a huge number for 0 and switch the
  // cut off.
  if (capacity == 0) return KV_WRONG_PARAM_SIZE;
  // 32 bytes hold either form: eight hexadecimal digits, or up to eleven characters such as
  // "-2147483648".
  char text[32] = {};
  // The serial number is printed as hexadecimal padded to eight digits, other parameters as signed
  // decimal: 255 gives "000000ff" for device_sn and "255" otherwise.
  if (IsDeviceSnParam(name)) {
    std::snprintf(text, sizeof(text), "%08x", number);
  } else {
    std::snprintf(text, sizeof(text), "%d", static_cast<int32_t>(number));
  }
  size_t length = std::strlen(text);
  // A text that is too long is cut without an error: "12345" with a capacity of 4 is stored as
  // "123" and reported as length 3. The reported length leaves out the terminator.
  if (length > capacity - 1) length = capacity - 1;
  char* out = static_cast<char*>(to);
  std::memcpy(out, text, length);
  out[length] = '\0';
  if (to != from) *to_size = static_cast<uint32_t>(length);
  return KV_OK;
}

// Here text is a terminated copy of the source, while from is the caller's original pointer and
// serves only to recognise an in-place conversion. Since the copy is separate memory, writing to
// the destination cannot damage the text being read.
[[nodiscard]] int32_t StringToDestination(const char* text, uint32_t from_size,
                            const void* from, void* to, uint32_t* to_size,
                            uint32_t to_type) {
  switch (to_type) {
    case kvTypeInteger: {
      // On entry *to_size is the capacity, and on success it becomes the number of bytes written.
      // A larger buffer is accepted, a smaller one is refused with the destination untouched.
      if (*to_size < sizeof(int32_t)) return KV_WRONG_PARAM_SIZE;
      const int32_t value = TextToInt32(text);
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    case kvTypeFloat: {
      if (*to_size < sizeof(float)) return KV_WRONG_PARAM_SIZE;
      const float value = TextToFloat(text);
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    case kvTypeString: {
      // In place, the text is already where it belongs, so nothing is written and the size
      // reported is the source's own.
      if (to == from) {
        *to_size = from_size;
        return KV_OK;
      }
      const uint32_t capacity = *to_size;
      // As in NumberToText, a capacity of 0 would make capacity - 1 wrap.
      if (capacity == 0) return KV_WRONG_PARAM_SIZE;
      size_t length = std::strlen(text);
      if (length > capacity - 1) length = capacity - 1;
      char* out = static_cast<char*>(to);
      std::memcpy(out, text, length);
      out[length] = '\0';
      *to_size = static_cast<uint32_t>(length);
      return KV_OK;
    }
    case kvTypeInteger64: {
      if (*to_size < sizeof(int64_t)) return KV_WRONG_PARAM_SIZE;
      const int64_t value = TextToInt64(text);
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

// Shared by integer-like and 64-bit sources once reduced to 32 bits.
[[nodiscard]] int32_t Word32ToDestination(const char* name, uint32_t word, const void* from,
                            void* to, uint32_t* to_size, uint32_t to_type) {
  // Each case checks the capacity before it writes, so a refusal leaves the destination and
  // *to_size unchanged. The source has already been copied into word, which is what allows the
  // destination to be the same memory.
  switch (to_type) {
    case kvTypeInteger:
      if (*to_size < sizeof(word)) return KV_WRONG_PARAM_SIZE;
      std::memcpy(to, &word, sizeof(word));
      *to_size = sizeof(word);
      return KV_OK;
    case kvTypeFloat: {
      if (*to_size < sizeof(float)) return KV_WRONG_PARAM_SIZE;
      const float value = static_cast<float>(word);
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    case kvTypeString:
      return NumberToText(name, word, from, to, to_size);
    case kvTypeInteger64: {
      if (*to_size < sizeof(uint64_t)) return KV_WRONG_PARAM_SIZE;
      const uint64_t value = word;
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

[[nodiscard]] int32_t FloatToDestination(float number, const void* from, void* to,
                           uint32_t* to_size, uint32_t to_type) {
  // The number arrives by value, so the destination may overlap the memory it was read from.
  switch (to_type) {
    case kvTypeInteger: {
      if (*to_size < sizeof(int32_t)) return KV_WRONG_PARAM_SIZE;
      // Truncates and saturates instead of failing: 2.9 gives 2, and NaN gives 0.
      const int32_t value = FloatToInt32(number);
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    case kvTypeFloat:
      if (*to_size < sizeof(float)) return KV_WRONG_PARAM_SIZE;
      std::memcpy(to, &number, sizeof(number));
      *to_size = sizeof(number);
      return KV_OK;
    case kvTypeString: {
      char text[64] = {};
      const size_t length = DoubleToString(text, sizeof(text), number);
      // Unlike integers and strings, a float's text is never cut, because a shortened number would
      // read as a different value. "12.5" needs 5 bytes with its terminator, so a capacity of 4 is
      // refused.
      if (length == 0 || length + 1 > *to_size) return KV_WRONG_PARAM_SIZE;
      std::memcpy(to, text, length + 1);
      // The length without the terminator; an in-place conversion keeps the caller's size.
      if (to != from) *to_size = static_cast<uint32_t>(length);
      return KV_OK;
    }
    case kvTypeInteger64: {
      if (*to_size < sizeof(uint64_t)) return KV_WRONG_PARAM_SIZE;
      const uint64_t value = FloatToUInt64(number);
      std::memcpy(to, &value, sizeof(value));
      *to_size = sizeof(value);
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

// How a caller's value of each type is read as a 32-bit integer.
struct Int32Reading {
  using Number = int32_t;
  [[nodiscard]] static Number FromInteger(int32_t value) { return value; }
  [[nodiscard]] static Number FromFloat(float value) { return FloatToInt32(value); }
  [[nodiscard]] static Number FromText(const char* text) { return TextToInt32(text); }
  [[nodiscard]] static Number FromInteger64(uint64_t value) {
    // Keeps the low 32 bits and reads them as signed: 0x100000005 gives 5, and 0xFFFFFFFF gives
    // -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
  }
};

// How a caller's value of each type is read as a float.
struct FloatReading {
  using Number = float;
  // A float holds 24 significant bits, so integers beyond 16777216 may be rounded: 16777217
  // becomes 16777216.
  static Number FromInteger(int32_t value) { return static_cast<float>(value); }
  static Number FromFloat(float value) { return value; }
  static Number FromText(const char* text) { return TextToFloat(text); }
  static Number FromInteger64(uint64_t value) {
    return static_cast<float>(value);
  }
};

// A caller's value of `type`, `size` bytes long, as the number `Reading`
// makes of it; 0 when the type or the size does not fit.
template <typename Reading, typename Number = typename Reading::Number>
[[nodiscard]] int32_t ParseNumber(const void* value, uint32_t size, uint32_t type,
                    Number* output) {
  *output = 0;
  // The switch handles four types; the default refuses the others, leaving the 0 stored above in
  // output.
  switch (type) {
    case kvTypeInteger: {
      // The size must match exactly here, whereas ConvertValueType also accepts a source that is
      // larger than its type.
      if (size != sizeof(int32_t)) return KV_WRONG_PARAM_SIZE;
      int32_t number = 0;
      // Copied bytewise because the caller's pointer carries no promise of alignment.
      std::memcpy(&number, value, sizeof(number));
      *output = Reading::FromInteger(number);
      return KV_OK;
    }
    case kvTypeFloat: {
      if (size != sizeof(float)) return KV_WRONG_PARAM_SIZE;
      float number = 0.0f;
      std::memcpy(&number, value, sizeof(number));
      *output = Reading::FromFloat(number);
      return KV_OK;
    }
    case kvTypeString: {
      char text[kNumberTextSize];
      // For a text, size is an upper bound and not an exact length, so there is no size check. A
      // text without a leading number yields 0 and still answers KV_OK.
      BoundedText(value, size, text);
      *output = Reading::FromText(text);
      return KV_OK;
    }
    case kvTypeInteger64: {
      if (size != sizeof(uint64_t)) return KV_WRONG_PARAM_SIZE;
      uint64_t number = 0;
      std::memcpy(&number, value, sizeof(number));
      *output = Reading::FromInteger64(number);
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

}  // namespace

// A null name is allowed and counts as an ordinary parameter, so its number is written in decimal.
bool IsDeviceSnParam(const char* name) {
  return name != nullptr && std::strcmp(name, "device_sn") == 0;
}

int32_t ParseValueToInt(kvFAPI_Device*, const void* value, uint32_t size,
                        uint32_t type, int32_t* output) {
  const int32_t checked =
      CheckParseArguments("ParseValueToInt", value, output, size);
  // Output is untouched when an argument is refused here, but it has been set to 0 when
  // ParseNumber refuses the type or the size. Callers should rely on the result code, not on
  // output.
  if (checked != KV_OK) return checked;
  return ParseNumber<Int32Reading>(value, size, type, output);
}

int32_t ParseValueToFloat(kvFAPI_Device*, const void* value, uint32_t size,
                          uint32_t type, float* output) {
  const int32_t checked =
      CheckParseArguments("ParseValueToFloat", value, output, size);
  if (checked != KV_OK) return checked;
  return ParseNumber<FloatReading>(value, size, type, output);
}

int32_t ConvertValueType(const char* name, const void* from_value,
                         uint32_t from_size, uint32_t from_type,
                         void* to_value, uint32_t* to_size, uint32_t to_type) {
  // Checked first because the conversions below read the capacity through this pointer without
  // testing it.
  if (to_size == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: ConvertValueType: error: to_value_size is null\n "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Helpers %s/Line:%d\n",
           "ConvertValueType", kConvertSizeNullLine);
    return KV_INVALID_ARG;
  }
  // Keeps unknown types away from the end of the function, where whatever is not integer-like,
  // float or string is read as a 64-bit number.
  if (from_type > kvTypeInteger64) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: ConvertValueType: Unsupported parameter type "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Helpers %s/Line:%d\n",
           "ConvertValueType", kConvertUnsupportedLine);
    return KV_WRONG_PARAM_TYPE;
  }
  // Neither pointer may be null, so this function cannot be used to ask for the size a conversion
  // needs.
  if (from_value == nullptr || to_value == nullptr) return KV_INVALID_ARG;

  if (IsIntegerLike(from_type)) {
    // At least 4 bytes are required, and only the first 4 are read from a larger source.
    if (from_size < sizeof(uint32_t)) return KV_WRONG_PARAM_SIZE;
    uint32_t word = 0;
    std::memcpy(&word, from_value, sizeof(word));
    return Word32ToDestination(name, word, from_value, to_value, to_size,
                               to_type);
  }
  if (from_type == kvTypeFloat) {
    if (from_size < sizeof(float)) return KV_WRONG_PARAM_SIZE;
    float number = 0.0f;
    std::memcpy(&number, from_value, sizeof(number));
    return FloatToDestination(number, from_value, to_value, to_size, to_type);
  }
  if (from_type == kvTypeString) {
    // The source's text, bounded by its size so that a text without
    // terminator is never read past it.
    const size_t length =
        strnlen(static_cast<const char*>(from_value), from_size);
    // The copy supplies the terminator the conversions rely on, and it keeps the text intact when
    // source and destination are the same memory. It is freed below whatever the conversion
    // answers.
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return KV_MEMORY_ALLOCATION;
    std::memcpy(text, from_value, length);
    text[length] = '\0';
    // The original pointer is passed along with the copy, since comparing the destination with the
    // copy would never reveal an in-place conversion.
    const int32_t result = StringToDestination(text, from_size, from_value,
                                               to_value, to_size, to_type);
    std::free(text);
    return result;
  }
  // 64-bit source.
  if (from_size < sizeof(uint64_t)) return KV_WRONG_PARAM_SIZE;
  uint64_t wide = 0;
  std::memcpy(&wide, from_value, sizeof(wide));
  // Handled before the reduction to 32 bits, so a 64-bit destination receives all 8 bytes
  // unchanged.
  if (to_type == kvTypeInteger64) {
    if (*to_size < sizeof(wide)) return KV_WRONG_PARAM_SIZE;
    std::memcpy(to_value, &wide, sizeof(wide));
    *to_size = sizeof(wide);
    return KV_OK;
  }
  // An integer destination takes the value only if its upper half is zero: 5 passes, 0x100000000
  // is refused.
  if (to_type == kvTypeInteger && (wide >> 32) != 0) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: ConvertValueType: input buffer is too small "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Helpers %s/Line:%d\n",
           "ConvertValueType", kConvertTooLargeLine);
    return KV_WRONG_PARAM_TYPE;
  }
  return Word32ToDestination(name, static_cast<uint32_t>(wide), from_value,
                             to_value, to_size, to_type);
}

namespace {

// Logs a failed device call of the import; the caller still returns that call's own code.
void LogContextExpectedOk(int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Helpers %s/Line:%d\n",
         "ParseAPIContextList", line);
}

// One parsed line of the context: a camera parameter through the set, an
// image field into the device's image context cache.
[[nodiscard]] int32_t ApplyContextLine(kvFAPI_Device* device, const kvApiParametersContext& ctx) {
  kvApiParametersContextRow row{};
  // Looks up the table row that gives the parsed parameter its name, type, domain and offset.
  // Without a row there is nothing to apply, and the import ends.
  if (!kvApiParametersContext_GetRow(&ctx, ctx.row_index, &row)) {
    KV_LOG(KV_DL_FATAL, "ParseAPIContextList error - unsupported domain\n");
    return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  KV_LOG(KV_DL_TRACE, "ParseAPIContextList - Parsed param %s\n", row.name);
  const void* value = nullptr;
  // The row's type decides which member of the context holds the value. The pointer refers into
  // ctx, so it must be used before the parser is called again. Types other than integer and float
  // are refused.
  if (row.type == kvTypeInteger) {
    value = &ctx.int_value;
  } else if (row.type == kvTypeFloat) {
    value = &ctx.float_value;
  } else {
    KV_LOG(KV_DL_FATAL, "ParseAPIContextList error - unsupported type %d\n", row.type);
    return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  switch (row.domain) {
    case kvApiPar: {
      uint32_t size = sizeof(int32_t);
      // Goes through the same set path as a caller's own call, so its checks and side effects
      // apply in the order of the lines.
      const int32_t result =
          device->SetParam(row.name, value, &size, static_cast<uint32_t>(row.type));
      if (result != KV_OK) LogContextExpectedOk(kParseContextSetLine);
      return result;
    }
    case kvApiImg:
      // Both forms are 32 bits wide; the table keeps every field inside
      // the record.
      std::memcpy(reinterpret_cast<uint8_t*>(&device->image_context_cache_) + row.offset, value,
                  sizeof(uint32_t));
      return KV_OK;
    default:
      KV_LOG(KV_DL_FATAL, "ParseAPIContextList error - unsupported domain\n");
      return KV_NOT_SUPPORTED_PARAM_INFO;
  }
}

}  // namespace

// Applies the text line by line and returns at the first failure. Nothing is rolled back:
// parameters already set and image fields already written to the cache stay in effect, so a failed
// import can leave the device partly changed.
int32_t ParseAPIContextList(kvFAPI_Device* device, const char* text, uint32_t length) {
  if (device == nullptr || text == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: ParseAPIContextList %s is NULL in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Helpers %s/Line:%d\n",
           device == nullptr ? "device" : "text", "ParseAPIContextList", kParseContextNullLine);
    return KV_INVALID_ARG;
  }
  kvApiParametersContext ctx;
  // The context must be cleared before the text is attached, because clearing afterwards could
  // drop the attachment.
  kvApiParametersContext_Clear(&ctx);
  // The parser only reads the text it is attached to.
  const int32_t capacity = length > static_cast<uint32_t>(INT32_MAX)
                               ? INT32_MAX
                               : static_cast<int32_t>(length);
  // A length above INT32_MAX has been limited to it, since the cast would otherwise give a
  // negative capacity.
  kvApiParametersContext_Attach(&ctx, const_cast<char*>(text), capacity);
  // Counts parser calls, not applied parameters: skipped lines use up the limit too, and the end
  // of the text must be reported within it. The bound also ends the loop should the parser never
  // report the end.
  for (int32_t taken = 0; taken < kContextListMaxLines; ++taken) {
    const int32_t parsed = ParseNextParamFromBuffer(&ctx);
    if (parsed == kContextEnd) {
      // Runs once all lines are in, so the device sees the complete image description and not a
      // half-filled cache. Its result becomes the result of the import.
      const int32_t result = device->PushImage(nullptr);
      if (result != KV_OK) LogContextExpectedOk(kParseContextPushLine);
      return result;
    }
    if (parsed == kContextSkipped) continue;
    if (parsed != kContextLine) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: ParseAPIContextList error unhanded parse result in:../API/kvFAPI/"
             "interfaces/02_mid/kvfapi_Helpers %s/Line:%d\n",
             "ParseAPIContextList", kParseContextResultLine);
      return KV_INVALID_ARG;
    }
    // A parameter without a value ends the import; otherwise ApplyContextLine would use a number
    // this line did not supply.
    if (ctx.value_present == 0) return KV_NOT_SUPPORTED_PARAM_INFO;
    const int32_t result = ApplyContextLine(device, ctx);
    if (result != KV_OK) return result;
  }
  // Reached when the limit is used up before the end of the text. The description has not been
  // pushed then, although the lines read so far have been applied.
  return KV_NOT_SUPPORTED_DATA_FORMAT;
}
