/*
 * Builds the library's exception text, either from a ready string, with null taken as empty, or
 * from a printf format that is measured first and then written.
 */
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

FW_Exception::FW_Exception(const char* text) : std::runtime_error(text != nullptr ? text : "") {}

FW_Exception::FW_Exception(const std::string& text) : std::runtime_error(text) {}

FW_Exception FW_Exception::Formatted(const char* format, ...) {
  if (format == nullptr) return FW_Exception("");
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring pass uses up its argument list, so the second pass needs its own.
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0) {
    va_end(args);
    return FW_Exception(format);
  }
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  return FW_Exception(std::string(text.data(), static_cast<size_t>(needed)));
}
