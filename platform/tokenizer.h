// Splits a text at a delimiter of any length (usually one character), for
// example a dotted version "4.33.28". Runs of the delimiter count as one, and
// a delimiter at the start or end of the text is dropped, so "..4..33.28."
// gives the tokens 4, 33 and 28.
#pragma once

#include <cstdint>
#include <string>

class StringTokenizer {
 public:
  // An empty text or an empty delimiter gives no tokens.
  StringTokenizer(const std::string& text, const std::string& delimiter);

  // Number of tokens not yet taken.
  [[nodiscard]] int32_t CountTokens() const;
  // Takes the next token off the text; the empty text when none is left.
  std::string NextToken();
  // The next token read as a decimal integer: leading white space and a sign
  // are allowed, the number ends at the first other character, 0 when there
  // is no number. Values beyond the 32-bit range saturate at its limits.
  [[nodiscard]] int32_t NextTokenInt();

 private:
  std::string text_;
  std::string remaining_;
  std::string delimiter_;
};
