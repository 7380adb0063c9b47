// Number and version texts as the diagnosis reads them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/value_text.h"

namespace {

// Turns the outcome of an action into text, so that one comparison checks both that it threw and
// what it said. An exception not derived from std::runtime_error passes through to the test
// framework.
template <typename Action>
std::string ThrownText(Action action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<nothing thrown>";
}

TEST(ParseText, ReadsDecimalNumbersAfterOneOptionalX) {
  struct Case {
    const char* text;
    int as_int;
    float as_float;
  };
  // Reading stops at the first character that does not fit. "x8.0GT/s" loses its leading x and
  // gives 8 both ways, while "2.5" read as int stops at the point and gives 2.
  const Case cases[] = {
      {"0", 0, 0.0f},          {"42", 42, 42.0f},      {"x4", 4, 4.0f},
      {"x-3", -3, -3.0f},      {"-15", -15, -15.0f},   {"2.5", 2, 2.5f},
      {"x8.0GT/s", 8, 8.0f},   {"  7", 7, 7.0f},       {"16GB", 16, 16.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIntText(c.text), c.as_int);
    EXPECT_FLOAT_EQ(ParseFloatText(c.text), c.as_float);
  }
  EXPECT_FLOAT_EQ(ParseFloatText("x.5"), 0.5f);
}

TEST(ParseText, TextsWithoutANumberThrowWithTheWholeText) {
  // "xx1" fails because a single x is dropped and the rest still starts with a letter. The message
  // quotes the text as it was passed in, x included.
  for (const char* text : {"", "x", "xx1", "abc", "N/A", "Gen"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ThrownText([&] { ParseIntText(text); }),
              std::string("Error: couldn't convert the value ") + text + " to int");
    EXPECT_EQ(ThrownText([&] { ParseFloatText(text); }),
              std::string("Error: couldn't convert the value ") + text + " to float");
  }
}

TEST(CompareVersionString, ComparesTokensAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int mode;
    int expected;
  };
  // Empty tokens are dropped, so "..4..33." reads as 4 and 33. A token counts up to its first
  // non-digit: "4a.1" against "4.2" is 4 = 4, then 1 < 2, hence -1.
  const Case cases[] = {
      {"4.26", "4.26", 0, 0},
      {"4.26", "4.26.1", 0, 0},  // the shorter token count decides
      {"4.26.1", "4.26", 0, 0},
      {"V4.33", "V4.34", 0, -1},  // "V4" reads as 0 on both sides
      {"4.34", "4.33", 0, 1},
      {"4.10", "4.9", 0, 1},  // numbers, not text
      {"4.9", "4.10", 0, -1},
      {"3.99", "4.0", 0, -1},
      {"4.33.28", "4.33.27", 0, 1},
      {"4.33.28", "4.33.28", 0, 0},
      {"5.1", "4.9", 1, 1},
      {"4.1", "4.9", 1, 0},  // mode 1 compares the first token only
      {"4.1", "5.0", 1, -1},
      {"", "4.2", 0, 0},  // no tokens to compare
      {"..4..33.", "4.33", 0, 0},
      {"4a.1", "4.2", 0, -1},
      {"abc", "0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " mode " + std::to_string(c.mode));
    EXPECT_EQ(CompareVersionString(c.a, c.b, c.mode), c.expected);
  }
}

TEST(CompareVersionString, NullTextPrintsAndAnswersMinusOne) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(CompareVersionString(nullptr, "4.1", 0), -1);
  EXPECT_EQ(CompareVersionString("4.1", nullptr, 0), -1);
  // The message ends without a line break, so two calls print it twice in a row.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "kvCam_Controller::CompareVersionString ERROR: Invalid parameter"
            "kvCam_Controller::CompareVersionString ERROR: Invalid parameter");
}

}  // namespace
