/*
 * Tests splitting a text at a delimiter string and reading the pieces as text or as 32-bit
 * integers. Tokens are taken front to back, and CountTokens reports how many remain. TakeAll
 * drains a tokenizer for the table of splits, while the other tests take tokens one by one.
 */
#include "platform/tokenizer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace tokenizer_test {

namespace {

// Takes every token, checking on the way that the count falls by one per
// token taken.
std::vector<std::string> TakeAll(StringTokenizer& tokenizer) {
  std::vector<std::string> tokens;
  for (int32_t left = tokenizer.CountTokens(); left > 0; --left) {
    EXPECT_EQ(tokenizer.CountTokens(), left);
    tokens.push_back(tokenizer.NextToken());
  }
  EXPECT_EQ(tokenizer.CountTokens(), 0);
  // Taking a token past the end is allowed and gives an empty string.
  EXPECT_EQ(tokenizer.NextToken(), "");
  return tokens;
}

}  // namespace

TEST(StringTokenizer, DottedVersionGivesNumbersThenNothing) {
  StringTokenizer tokenizer("4.33.28", ".");
  EXPECT_EQ(tokenizer.CountTokens(), 3);
  EXPECT_EQ(tokenizer.NextTokenInt(), 4);
  EXPECT_EQ(tokenizer.NextTokenInt(), 33);
  EXPECT_EQ(tokenizer.NextTokenInt(), 28);
  EXPECT_EQ(tokenizer.CountTokens(), 0);
  EXPECT_EQ(tokenizer.NextToken(), "");
  // An exhausted tokenizer reads as 0, the same as a token "0" or "abc", so only CountTokens tells
  // these apart.
  EXPECT_EQ(tokenizer.NextTokenInt(), 0);
}

TEST(StringTokenizer, SplitsAtDelimiterWithRunsAndEndsDropped) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> tokens;
  };
  // The delimiter counts as a whole string: "::" does not split "a:b". A delimiter that does not
  // occur leaves the text as one token, whereas an empty delimiter yields no tokens at all.
  const std::vector<Case> cases = {
      {"..4..33.28.", ".", {"4", "33", "28"}},
      {"a...b", ".", {"a", "b"}},
      {",,,a,,,", ",", {"a"}},
      {"single", ".", {"single"}},
      {"1::2::::3", "::", {"1", "2", "3"}},
      {"::x::", "::", {"x"}},
      {"a:b", "::", {"a:b"}},
      {"v 1  2", " ", {"v", "1", "2"}},
      {"4.33.28", "-", {"4.33.28"}},
      {".", ".", {}},
      {"....", ".", {}},
      {"", ".", {}},
      {"4.33.28", "", {}},
  };
  for (const Case& c : cases) {
    StringTokenizer tokenizer(c.text, c.delimiter);
    EXPECT_EQ(TakeAll(tokenizer), c.tokens) << "'" << c.text << "' at '" << c.delimiter << "'";
  }
}

TEST(StringTokenizer, TokenReadAsIntegerLikeDecimalConversion) {
  struct Case {
    const char* token;
    int32_t value;
  };
  // Reading skips leading blanks and stops at the first non-digit; values beyond 32 bits are held
  // at the nearest limit instead of wrapping.
  const Case cases[] = {
      {"42", 42},
      {"  \t7", 7},
      {"-5", -5},
      {"+8", 8},
      {"12abc", 12},
      {"3 4", 3},
      {"abc", 0},
      {"-", 0},
      {"- 1", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"99999999999999999999", INT32_MAX},
      {"-99999999999999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    StringTokenizer tokenizer(c.token, "|");
    EXPECT_EQ(tokenizer.NextTokenInt(), c.value) << "'" << c.token << "'";
  }
}

TEST(StringTokenizer, CopiesAreIndependent) {
  StringTokenizer first("a.b.c", ".");
  EXPECT_EQ(first.NextToken(), "a");
  StringTokenizer second = first;
  EXPECT_EQ(second.NextToken(), "b");
  EXPECT_EQ(second.NextToken(), "c");
  // Draining the copy must not move the original, which still has "b" and "c" left.
  EXPECT_EQ(first.CountTokens(), 2);
  EXPECT_EQ(first.NextToken(), "b");
}

}  // namespace tokenizer_test
