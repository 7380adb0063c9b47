// The wrapper's exception and the message rule of kvAPIplus_ThrowError.
#include "API/wrapper/kvAPIplus_Exception.h"

#include <cstdio>
#include <cstring>

#include "API/wrapper/kvAPIplus_ErrorTexts.h"

namespace {

// The message buffer of kvAPIplus_ThrowError and of PrintError.
constexpr size_t kMessageSize = 200;
// Room that the format's own characters and the terminating zero take.
constexpr size_t kFormatReserve = 26;
constexpr unsigned kMinDescriptionBuffer = 8;

}  // namespace

kvAPIplus_Exception::kvAPIplus_Exception(int32_t code, const char* description)
    : code_(code) {
  if (description != nullptr) {
    // strnlen stops reading at the limit, so a longer text needs no terminator within it.
    description_.assign(description, strnlen(description, kMaxDescriptionLength));
    // Kept apart from the string so that an empty description still differs from none.
    has_description_ = true;
  }
}

void kvAPIplus_Exception::GetDescription(char* buffer, unsigned size) const {
  // The minimum size also keeps size - 1 below from wrapping at 0.
  if (buffer == nullptr || !has_description_ || size < kMinDescriptionBuffer) return;
  const size_t length = description_.size() < size - 1 ? description_.size() : size - 1;
  std::memcpy(buffer, description_.data(), length);
  std::memset(buffer + length, 0, size - length);
}

void kvAPIplus_Exception::PrintError() const {
  char buffer[kMessageSize] = {};
  // Passing 199 means at most 198 characters are printed. Without a description the buffer stays
  // zeroed and the text is empty.
  GetDescription(buffer, kMessageSize - 1);
  std::printf("kvAPIplus-Error %d:%s\n", code_, buffer);
}

void kvAPIplus_ThrowError(int32_t code, const char* context) {
  char message[kMessageSize] = {};
  // Stays in place when the code has no row.
  std::snprintf(message, sizeof(message), "%s", "(missing_error_description)");
  const char* where = context != nullptr ? context : "";
  const char* text = kvAPIplus_FindErrorText(code);
  if (text != nullptr) {
    // The format adds 21 characters and a terminator, so 26 leaves four bytes spare. Text and
    // context of 173 characters together pass (199 < 200); 174 do not.
    if (std::strlen(text) + std::strlen(where) + kFormatReserve >= kMessageSize) {
      std::snprintf(message, sizeof(message), "%s", "(descr_too_long)");
    } else {
      std::snprintf(message, sizeof(message), "%s (kvAPIplus_Camera::%s)", text, where);
    }
  }
  throw kvAPIplus_Exception(code, message);
}
