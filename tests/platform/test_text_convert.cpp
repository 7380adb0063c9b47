/*
 * Checks the conversions between numbers and text against literal results and against printf's %g,
 * covering ordinary input, failures and a foreign global locale. Convert and PrintfG produce the
 * two texts that the formatting tests compare. The failure tests preset the output with a marker
 * value, so a write on failure shows up. For the locale test, DecimalCommaLocales supplies the
 * locales and GlobalLocaleGuard installs one per loop pass, then restores the old one so that
 * other tests are not affected.
 */
#include "platform/text_convert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

namespace text_convert_test {

namespace {

// Also checks that the returned length is the text length without the terminator. 64 bytes are
// ample: six significant digits with sign and exponent, such as "-1.79769e+308", take 13
// characters.
std::string Convert(double value) {
  char buffer[64];
  const size_t length = DoubleToString(buffer, sizeof buffer, value);
  EXPECT_EQ(length, std::strlen(buffer)) << value;
  return std::string(buffer, length);
}

// Serves as the reference text. snprintf takes its decimal point from the C locale, which
// std::locale::global can change too, so the locale test below compares with literals instead.
std::string PrintfG(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

TEST(DoubleToString, DefaultStreamFormatting) {
  struct Case {
    double value;
    const char* text;
  };
  // Six significant digits, with the exponent form once the decimal exponent reaches 6 or drops
  // below -4: 100000 stays plain while 1e6 becomes "1e+06", and 0.0001 stays plain while 0.000001
  // becomes "1e-06".
  const Case cases[] = {
      {0.5, "0.5"},         {1234.567, "1234.57"}, {0.000001, "1e-06"},
      {1234567, "1.23457e+06"}, {0.0, "0"},        {-2.25, "-2.25"},
      {100000, "100000"},   {1e6, "1e+06"},        {0.0001, "0.0001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.value), c.text);
  }
}

TEST(DoubleToString, MatchesPrintfG) {
  const double values[] = {
      0.0,     -0.0,    1.0,       -1.0,      0.1,     1.0 / 3.0,
      999999,  999999.5, 123456789, 1e-5,     3.14159265358979, -2.5e-300,
      1e300,   DBL_MAX, DBL_MIN,   4.9e-324,  65535.0, 0.00012345678,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
  };
  for (const double value : values) {
    // Comparing texts rather than doubles lets NaN match itself and keeps "-0" distinct from "0".
    EXPECT_EQ(Convert(value), PrintfG(value)) << "value " << PrintfG(value);
  }
}

TEST(DoubleToString, WritesOnlyWhenTextAndTerminatorFit) {
  char buffer[12];

  std::memset(buffer, 'x', sizeof buffer);
  // "0.5" needs four bytes, three characters and the terminator, so size 4 is the smallest that
  // succeeds and size 3 below must fail.
  EXPECT_EQ(DoubleToString(buffer, 4, 0.5), 3u);
  EXPECT_STREQ(buffer, "0.5");
  EXPECT_EQ(buffer[4], 'x');

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(DoubleToString(buffer, 3, 0.5), 0u);
  // Compares all 12 bytes by explicit length, because the untouched buffer holds no terminator to
  // stop at.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(DoubleToString(buffer, 0, 0.5), 0u);
  EXPECT_EQ(buffer[0], 'x');

  // The rest of the buffer up to size is filled with terminators.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(DoubleToString(buffer, 10, 0.5), 3u);
  for (size_t i = 3; i < 10; ++i) {
    EXPECT_EQ(buffer[i], '\0') << "byte " << i;
  }
  EXPECT_EQ(buffer[10], 'x');

  EXPECT_EQ(DoubleToString(nullptr, 64, 0.5), 0u);
}

TEST(StringToFloat, ReadsLeadingNumberAndIgnoresTheRest) {
  struct Case {
    const char* text;
    float value;
  };
  const Case cases[] = {
      {"  2.5e3abc", 2500.0f}, {"2.5", 2.5f}, {"-0.125", -0.125f},
      {"\t\n7", 7.0f},         {"1,5", 1.0f}, {"3.25 4.5", 3.25f},
  };
  for (const Case& c : cases) {
    // The marker equals none of the expected values, so a call that returned 1 without storing a
    // result would be caught.
    float out = -99.0f;
    EXPECT_EQ(StringToFloat(c.text, &out), 1) << c.text;
    EXPECT_FLOAT_EQ(out, c.value) << c.text;
  }
}

TEST(StringToFloat, FailureLeavesOutputUnchanged) {
  // Covers text without digits as well as "1e999", which is well formed but too large for a float.
  for (const char* text : {"abc", "", "   ", "-", ".x", "1e999"}) {
    float out = 42.0f;
    EXPECT_EQ(StringToFloat(text, &out), 0) << '"' << text << '"';
    EXPECT_EQ(out, 42.0f) << '"' << text << '"';
  }
  float out = 42.0f;
  EXPECT_EQ(StringToFloat(nullptr, &out), 0);
  EXPECT_EQ(out, 42.0f);
  EXPECT_EQ(StringToFloat("1.0", nullptr), 0);
}

TEST(StringToUInt64, FullRangeAndFailures) {
  uint64_t out = 0;
  EXPECT_EQ(StringToUInt64("18446744073709551615", &out), 1);
  EXPECT_EQ(out, UINT64_MAX);
  EXPECT_EQ(StringToUInt64("  42xyz", &out), 1);
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(StringToUInt64("007", &out), 1);
  EXPECT_EQ(out, 7u);

  // The first text is 2^64, one more than the largest value accepted above; it must fail rather
  // than wrap to 0.
  for (const char* text : {"18446744073709551616", "abc", "", "+"}) {
    out = 99;
    EXPECT_EQ(StringToUInt64(text, &out), 0) << '"' << text << '"';
    EXPECT_EQ(out, 99u) << '"' << text << '"';
  }
  out = 99;
  EXPECT_EQ(StringToUInt64(nullptr, &out), 0);
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(StringToUInt64("1", nullptr), 0);
}

TEST(StringToUInt32, FullRangeAndFailures) {
  uint32_t out = 0;
  EXPECT_EQ(StringToUInt32("4294967295", &out), 1);
  EXPECT_EQ(out, UINT32_MAX);
  EXPECT_EQ(StringToUInt32(" 1500ms", &out), 1);
  EXPECT_EQ(out, 1500u);

  // Both numbers fit in 64 bits but not in 32. Plain truncation would turn 4294967296 into 0 and
  // 99999999999 into 1215752191, so the range has to be checked before narrowing.
  for (const char* text : {"4294967296", "99999999999", "ms", ""}) {
    out = 99;
    EXPECT_EQ(StringToUInt32(text, &out), 0) << '"' << text << '"';
    EXPECT_EQ(out, 99u) << '"' << text << '"';
  }
  out = 99;
  EXPECT_EQ(StringToUInt32(nullptr, &out), 0);
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(StringToUInt32("1", nullptr), 0);
}

// Decimal comma and "." as a thousands separator grouped by three.
class CommaNumpunct : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The group size is the byte value 3, not the digit '3'. The last size given repeats, so 5000000
  // would be grouped as "5.000.000".
  std::string do_grouping() const override { return "\3"; }
};

// Makes a locale the global one for its lifetime.
class GlobalLocaleGuard {
 public:
  // std::locale::global returns the locale it replaces, so one call both installs the new one and
  // yields the one to restore.
  explicit GlobalLocaleGuard(const std::locale& locale)
      : previous_(std::locale::global(locale)) {}
  ~GlobalLocaleGuard() { std::locale::global(previous_); }
  // A copy would restore the saved locale a second time, possibly after another guard had
  // installed its own.
  GlobalLocaleGuard(const GlobalLocaleGuard&) = delete;
  GlobalLocaleGuard& operator=(const GlobalLocaleGuard&) = delete;

 private:
  std::locale previous_;
};

std::vector<std::locale> DecimalCommaLocales() {
  std::vector<std::locale> locales;
  // The locale owns the facet, whose default reference count of 0 makes the last locale using it
  // delete it.
  locales.emplace_back(std::locale::classic(), new CommaNumpunct);
  try {
    locales.emplace_back("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    // Not installed on this machine; the custom facet covers the case.
  }
  return locales;
}

TEST(TextConversions, GlobalDecimalCommaLocaleChangesNothing) {
  for (const std::locale& locale : DecimalCommaLocales()) {
    SCOPED_TRACE(locale.name());
    GlobalLocaleGuard guard(locale);
    // Stops the test if the comma locale did not take effect, since the checks below would then
    // pass without proving anything.
    ASSERT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(),
              ',');

    EXPECT_EQ(Convert(2.5), "2.5");
    EXPECT_EQ(Convert(1234.567), "1234.57");
    EXPECT_EQ(Convert(1234567), "1.23457e+06");

    float f = 0.0f;
    EXPECT_EQ(StringToFloat("2.5", &f), 1);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(StringToFloat("2,5", &f), 1);
    // The comma ends the number even though the global locale would treat it as the decimal point.
    EXPECT_EQ(f, 2.0f);

    // A grouping locale would read "1.234" as 1234.
    uint32_t u32 = 0;
    EXPECT_EQ(StringToUInt32("1.234", &u32), 1);
    EXPECT_EQ(u32, 1u);
    uint64_t u64 = 0;
    EXPECT_EQ(StringToUInt64("5.000.000", &u64), 1);
    EXPECT_EQ(u64, 5u);
  }
}

TEST(TextConversions, ClassicLocaleIsOneLongLivedObject) {
  const std::locale& first = KvClassicLocale();
  // Compares addresses, so returning a reference to a fresh but equal locale on each call would
  // fail.
  EXPECT_EQ(&first, &KvClassicLocale());
  EXPECT_EQ(first, std::locale::classic());
  EXPECT_EQ(std::use_facet<std::numpunct<char>>(first).decimal_point(), '.');
}

}  // namespace

}  // namespace text_convert_test
