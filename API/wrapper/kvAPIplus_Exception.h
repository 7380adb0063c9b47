// What every class of the camera API wrapper throws on failure: the camera
// API's return code and a description built from the code's text and the
// name of the failing method.
#pragma once

#include <cstdint>
#include <string>

class kvAPIplus_Exception {
 public:
  // Longest description kept; a longer text is cut.
  static constexpr unsigned kMaxDescriptionLength = 199;

  // A null description leaves the exception without one.
  kvAPIplus_Exception(int32_t code, const char* description);

  // Copies the description into buffer when buffer is not null, the
  // exception has a description and size is 8 or more; otherwise nothing
  // happens. At most size - 1 characters arrive, always followed by a zero,
  // and the rest of the buffer is filled with zero bytes.
  void GetDescription(char* buffer, unsigned size) const;
  [[nodiscard]] int32_t GetErrorCode() const { return code_; }
  // Prints "kvAPIplus-Error <code>:<description>" and a line end to standard
  // output.
  void PrintError() const;

 private:
  std::string description_;
  bool has_description_ = false;
  int32_t code_ = 0;
};

// Builds the description "<text> (kvAPIplus_Camera::<context>)" from the
// first row of the return-code text table with this code and throws it.
// "(missing_error_description)" stands for a code without a row, and
// "(descr_too_long)" for a text and context that do not fit the 200-byte
// message.
[[noreturn]] void kvAPIplus_ThrowError(int32_t code, const char* context);
