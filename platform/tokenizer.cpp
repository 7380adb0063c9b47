/*
 * Splits a text into tokens that are taken off one by one. The constructor does the clean-up: it
 * leaves single delimiters between tokens and none at the ends. The other methods depend on that
 * form, since they treat each delimiter as a border between two tokens. Taking a token shortens
 * remaining_, so the order of calls matters and a token cannot be read twice.
 */
#include "platform/tokenizer.h"

#include <cctype>
#include <limits>

StringTokenizer::StringTokenizer(const std::string& text, const std::string& delimiter) {
  if (text.empty() || delimiter.empty()) {
    return;
  }
  text_ = text;
  delimiter_ = delimiter;
  remaining_ = text;

  // Collapse runs: after each delimiter, drop the delimiters that follow it
  // directly.
  const size_t width = delimiter_.size();
  for (size_t pos = remaining_.find(delimiter_); pos != std::string::npos;
       pos = remaining_.find(delimiter_, pos + width)) {
    // The erase pulls the rest of the text forward, so the same position is compared again until
    // something else follows.
    while (remaining_.compare(pos + width, width, delimiter_) == 0) {
      remaining_.erase(pos + width, width);
    }
  }
  // One leading and one trailing delimiter.
  if (remaining_.compare(0, width, delimiter_) == 0) {
    remaining_.erase(0, width);
  }
  // The size test keeps the subtraction from wrapping when the text is now shorter than a
  // delimiter, as after "..." has shrunk to nothing.
  if (remaining_.size() >= width &&
      remaining_.compare(remaining_.size() - width, width, delimiter_) == 0) {
    remaining_.erase(remaining_.size() - width);
  }
}

int32_t StringTokenizer::CountTokens() const {
  if (remaining_.empty()) {
    return 0;
  }
  // Tokens outnumber delimiters by one: "4.33.28" has two delimiters and three tokens.
  int32_t count = 1;
  for (size_t pos = remaining_.find(delimiter_); pos != std::string::npos;
       pos = remaining_.find(delimiter_, pos + delimiter_.size())) {
    ++count;
  }
  return count;
}

std::string StringTokenizer::NextToken() {
  if (remaining_.empty()) {
    return std::string();
  }
  const size_t pos = remaining_.find(delimiter_);
  std::string token;
  if (pos == std::string::npos) {
    token.swap(remaining_);
  } else {
    token = remaining_.substr(0, pos);
    remaining_.erase(0, pos + delimiter_.size());
  }
  return token;
}

// Uses up a token even when it holds no number. The result 0 can also mean that no token was left,
// which CountTokens can tell beforehand.
int32_t StringTokenizer::NextTokenInt() {
  const std::string token = NextToken();
  size_t i = 0;
  while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  // Accumulate the magnitude, stopping once it passes the 32-bit range.
  constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  int64_t magnitude = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    // Further digits are skipped once the limit is passed, so the 64-bit value cannot overflow
    // however long the token is.
    if (magnitude <= kLimit) {
      magnitude = magnitude * 10 + (token[i] - '0');
    }
  }
  if (negative) {
    // The limit is 2147483648, which is exact for the negative side and one too many for the
    // positive side, where it becomes 2147483647.
    return magnitude >= kLimit ? std::numeric_limits<int32_t>::min()
                               : static_cast<int32_t>(-magnitude);
  }
  return magnitude >= kLimit ? std::numeric_limits<int32_t>::max()
                             : static_cast<int32_t>(magnitude);
}
