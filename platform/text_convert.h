// Number <-> text conversions that ignore the process locale: they always
// use the "C" locale object built at start-up, so the decimal point is ".".
#pragma once

#include <cstddef>
#include <cstdint>
#include <locale>

// The process-wide "C" locale used by the conversions below.
const std::locale& KvClassicLocale();

// Formats value as a default-formatted stream would (6 significant digits,
// the same text as printf's "%g"). Returns the length written, or 0 when the
// buffer is null or the text with its terminator does not fit.
[[nodiscard]] size_t DoubleToString(char* buffer, size_t size, double value);

// Read one value from the start of text (leading blanks skipped, trailing
// characters ignored). 1 and the value stored on success; 0 and out left
// unchanged otherwise.
[[nodiscard]] int StringToFloat(const char* text, float* out);
[[nodiscard]] int StringToUInt64(const char* text, uint64_t* out);
[[nodiscard]] int StringToUInt32(const char* text, uint32_t* out);
