// The call log of the parameter entry points.
#include "API/kvFAPI/interfaces/02_mid/kvfapi_CallLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Include/kvFAPI/kvApiTypes.h"
#include "platform/text_convert.h"

namespace {

constexpr char kHeader[] = "ts,method,param,value,result\n";
constexpr char kHeaderStart[] = "ts,";
// Bytes of the first line read to look for the header.
constexpr size_t kHeaderProbeSize = 9;
// A row is cut to this many bytes with its terminator.
constexpr size_t kRowSize = 1000;
// The value text: at most 99 characters.
constexpr size_t kValueTextSize = 100;
// A string longer than this is cut to its first kValueTextSize - 1
// characters, the last three of them replaced by dots.
constexpr uint32_t kLongStringSize = 98;
constexpr size_t kLongStringKept = kValueTextSize - 1 - 3;
// Access keys open camera files for writing: never logged in clear.
constexpr char kAccessKeyParam[] = "ffs_access_key";
constexpr char kHiddenValue[] = "(hidden)";

// Characters that would break a row: carriage return, line feed, tab and
// comma become '_'.
[[nodiscard]] char RowSafe(char c) {
  return c == '\r' || c == '\n' || c == '\t' || c == ',' ? '_' : c;
}

// The text of a string value (see kvFAPI_CallLog_Write); the text ends at
// the string's terminator.
void StringText(const char* value, uint32_t size, char* text) {
  const size_t limit = size > kLongStringSize ? kValueTextSize - 1 : size;
  const size_t length = strnlen(value, limit);
  for (size_t i = 0; i < length; ++i) text[i] = RowSafe(value[i]);
  text[length] = '\0';
  // The dots take the place of the last three characters kept; a shorter
  // text ends before them.
  if (size > kLongStringSize && length >= kLongStringKept) {
    std::memcpy(text + kLongStringKept, "...", 4);
  }
}

// The value text of a call; false when the call writes no row.
[[nodiscard]] bool ValueText(const void* value, uint32_t size, uint32_t type, char* text) {
  text[0] = '\0';
  switch (type) {
    case kvTypeFloat: {
      if (size < sizeof(float) || value == nullptr) return false;
      float number = 0.0f;
      std::memcpy(&number, value, sizeof(number));
      if (DoubleToString(text, kValueTextSize, number) == 0) text[0] = '\0';
      return true;
    }
    case kvTypeString:
      if (value == nullptr) return false;
      StringText(static_cast<const char*>(value), size, text);
      return true;
    case kvTypeInteger:
    case kvTypeEnum:
    case kvTypeBoolean:
    case kvTypeCommand:
    case kvTypeInteger64: {
      if (size < sizeof(int32_t) || value == nullptr) return false;
      int32_t number = 0;
      std::memcpy(&number, value, sizeof(number));
      std::snprintf(text, kValueTextSize, "%d", number);
      return true;
    }
    default:
      return true;
  }
}

// True when the parameter's base name (before its first ':') is name.
[[nodiscard]] bool IsParameter(const char* param, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(param, name, length) == 0 && (param[length] == '\0' || param[length] == ':');
}

// True when the log file begins with the header.
[[nodiscard]] bool HasHeader() {
  const int file = open(kCallLogFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return false;
  char start[kHeaderProbeSize] = {};
  size_t got = 0;
  while (got < sizeof(start)) {
    const ssize_t n = read(file, start + got, sizeof(start) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(file);
  const size_t prefix = sizeof(kHeaderStart) - 1;
  return got >= prefix && std::memcmp(start, kHeaderStart, prefix) == 0;
}

}  // namespace

void kvFAPI_CallLog_Append(const char* text) {
  const int file =
      open(kCallLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return;
  const size_t length = std::strlen(text);
  size_t written = 0;
  while (written < length) {
    const ssize_t n = write(file, text + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(file);
}

void kvFAPI_CallLog_Write(void*, const char* method, const char* param, const void* value,
                          uint32_t size, uint32_t type, int32_t result) {
  char text[kValueTextSize];
  if (!ValueText(value, size, type, text)) return;
  if (param == nullptr) param = "";
  if (IsParameter(param, kAccessKeyParam)) {
    std::snprintf(text, sizeof(text), "%s", kHiddenValue);
  }
  const long long seconds = static_cast<long long>(std::time(nullptr));
  if (!HasHeader()) kvFAPI_CallLog_Append(kHeader);
  char row[kRowSize];
  std::snprintf(row, sizeof(row), "%lld,%s,%s,%s,%d\n", seconds, method, param, text,
                static_cast<int>(result));
  kvFAPI_CallLog_Append(row);
}
