// The one exception type of the firmware update library. Every failure of an
// updater, an image file or the bootloader table is thrown as an FW_Exception
// whose text belongs to the exception object: fixed texts and texts composed
// at the throw site alike stay valid in the catcher after the thrower's
// buffers are gone. It is a std::runtime_error, so callers that catch
// std::exception see the same text through what().
#pragma once

#include <stdexcept>
#include <string>

class FW_Exception : public std::runtime_error {
 public:
  explicit FW_Exception(const char* text);
  explicit FW_Exception(const std::string& text);

  // Composes a text with a printf format; the result is copied into the
  // exception.
  [[nodiscard]] static FW_Exception Formatted(const char* format, ...)
      __attribute__((format(printf, 1, 2)));

  const char* Text() const noexcept { return what(); }
};
