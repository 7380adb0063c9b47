// Number and version texts as the diagnosis reads them.
#include "app/value_text.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/tokenizer.h"

namespace {

// The number part of a value text: one leading "x" is skipped.
const char* NumberPart(const char* text) { return text[0] == 'x' ? text + 1 : text; }

// Never returns, so the parsers go on only with a value that was really read.
[[noreturn]] void ThrowNotConvertible(const char* text, const char* type) {
  throw std::runtime_error(std::string("Error: couldn't convert the value ") + text + " to " +
                           type);
}

}  // namespace

int ParseIntText(const char* text) {
  // Replaced before use because NumberPart reads the first character; the empty text then fails to
  // scan and throws.
  if (text == nullptr) text = "";
  int value = 0;
  // Reading stops at the first character that does not fit: "x16" gives 16 and "2.5" gives 2.
  if (sscanf(NumberPart(text), "%d", &value) != 1) ThrowNotConvertible(text, "int");
  return value;
}

float ParseFloatText(const char* text) {
  if (text == nullptr) text = "";
  float value = 0.0f;
  if (sscanf(NumberPart(text), "%f", &value) != 1) ThrowNotConvertible(text, "float");
  return value;
}

int CompareVersionString(const char* a, const char* b, int mode) {
  if (a == nullptr || b == nullptr) {
    printf("kvCam_Controller::CompareVersionString ERROR: Invalid parameter");
    return -1;
  }
  StringTokenizer tokens_a(a, ".");
  StringTokenizer tokens_b(b, ".");
  // Extra parts are ignored, so "3.6.9" and "3.6" compare as equal.
  int32_t count = std::min(tokens_a.CountTokens(), tokens_b.CountTokens());
  if (mode == 1) count = std::min(count, 1);
  for (int32_t i = 0; i < count; ++i) {
    // One token is taken from each side per turn, which keeps the positions aligned; the first
    // difference decides.
    int32_t number_a = tokens_a.NextTokenInt();
    int32_t number_b = tokens_b.NextTokenInt();
    if (number_a > number_b) return 1;
    if (number_a < number_b) return -1;
  }
  return 0;
}
