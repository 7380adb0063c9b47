#include "platform/text_convert.h"

#include <cstring>
#include <sstream>
#include <string>

const std::locale& KvClassicLocale() {
  // Built once (start-up asks for it before main) and never destroyed, so
  // conversions made by exit handlers or by threads still running while the
  // process ends find it intact.
  static const std::locale* const classic = new std::locale("C");
  return *classic;
}

size_t DoubleToString(char* buffer, size_t size, double value) {
  if (buffer == nullptr) {
    return 0;
  }
  std::ostringstream stream;
  stream.imbue(KvClassicLocale());
  stream << value;
  const std::string text = stream.str();
  if (text.size() >= size) {
    return 0;
  }
  // Copies the text and fills the rest of the buffer with terminators.
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, size - text.size());
  return text.size();
}

namespace {

template <typename T>
[[nodiscard]] int ReadValue(const char* text, T* out) {
  if (text == nullptr || out == nullptr) {
    return 0;
  }
  std::istringstream stream{std::string(text)};
  stream.imbue(KvClassicLocale());
  T value{};
  stream >> value;
  if (stream.fail()) {
    return 0;
  }
  *out = value;
  return 1;
}

}  // namespace

int StringToFloat(const char* text, float* out) { return ReadValue(text, out); }

int StringToUInt64(const char* text, uint64_t* out) {
  return ReadValue(text, out);
}

int StringToUInt32(const char* text, uint32_t* out) {
  return ReadValue(text, out);
}
