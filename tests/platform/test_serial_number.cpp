/*
 * Tests the conversion of a twelve-character serial number to and from a seven-byte packed form,
 * and the check that accepts or refuses a packed number. The text is five letters, two two-digit
 * numbers N and M, and three characters. From bit 0 upwards they take five bits per letter, seven
 * for N, six for M and five per character, 53 bits in all. Decoding and checking are separate
 * steps: a text can decode and still be refused by the check. The helpers turn the packed bytes
 * into one integer, so that tests can compare single fields.
 */
#include "platform/serial_number.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace serial_number_test {

namespace {

// Byte 0 holds the lowest bits, whatever the byte order of the host. The cast must come before the
// shift, because later bytes move by up to 48 bits, more than an int holds.
uint64_t PackedValue(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < kPackedSerialNumberSize; ++i) {
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  return value;
}

// Inverse of PackedValue. It lets tests build field values that no text of plain digits produces,
// such as N = 127.
void PackValue(uint64_t value, uint8_t* bytes) {
  for (size_t i = 0; i < kPackedSerialNumberSize; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

std::string ToText(const uint8_t* packed) {
  char text[kSerialNumberTextSize];
  // A non-zero fill makes sure that the terminator found below was written by the conversion and
  // was not there by chance.
  std::memset(text, 'x', sizeof(text));
  EXPECT_EQ(SerialNumberToText(packed, text), 0);
  EXPECT_EQ(text[kSerialNumberTextLength], '\0');
  return std::string(text);
}

// Decodes text held in a heap block of exactly its own size, so any read past
// the terminator shows up under AddressSanitizer.
int FromExactText(const std::string& text, uint8_t* out) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return SerialNumberFromText(copy.get(), out);
}

// A symbol's place in its alphabet is its field value: among the letters A is 0, Z is 25 and 7 is
// 31; among the characters 0 is 0, F is 15 and V is 31.
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

}  // namespace

TEST(SerialNumberCodec, WorkedExampleConvertsBothWaysAndPassesCheck) {
  uint8_t packed[kSerialNumberDecodeSize];
  std::memset(packed, 0x5A, sizeof(packed));
  ASSERT_EQ(SerialNumberFromText("HJKMP0731F2C", packed), 0);
  // H, J, K, M and P are 7, 9, 10, 12 and 15 at bits 0, 5, 10, 15 and 20, which gives 0xF62927.
  // Adding 7 at bit 25 gives 0x0EF62927; 31 at bit 32 and 15, 2 and 12 at bits 38, 43 and 48
  // complete 0x0C13DF0EF62927, stored lowest byte first.
  const uint8_t expected[kPackedSerialNumberSize] = {0x27, 0x29, 0xF6, 0x0E, 0xDF, 0x13, 0x0C};
  EXPECT_EQ(0, std::memcmp(packed, expected, sizeof(expected)));
  EXPECT_EQ(packed[7], 0) << "the byte after the packed number is cleared";
  EXPECT_EQ(SerialNumberCheck(packed), 0);
  EXPECT_EQ(ToText(packed), "HJKMP0731F2C");
}

TEST(SerialNumberCodec, EachSymbolLandsInItsOwnFieldAndConvertsBack) {
  // Starting from the all-zero text, change one position to every symbol of
  // its alphabet: exactly that field's bits must change.
  const std::string base = "AAAAA0000000";
  for (unsigned pos = 0; pos < 12; ++pos) {
    if (pos >= 5 && pos <= 8) {
      continue;  // number positions are covered separately
    }
    const bool letter = pos < 5;
    const char* alphabet = letter ? kLetters : kCharacters;
    // Letters start at bits 0 to 20 in steps of five. The last three characters follow both
    // numbers, so positions 9, 10 and 11 start at bits 38, 43 and 48.
    const unsigned shift = letter ? 5 * pos : 38 + 5 * (pos - 9);
    for (unsigned index = 0; index < 32; ++index) {
      std::string text = base;
      text[pos] = alphabet[index];
      uint8_t packed[kSerialNumberDecodeSize];
      ASSERT_EQ(FromExactText(text, packed), 0) << text;
      EXPECT_EQ(PackedValue(packed), static_cast<uint64_t>(index) << shift) << text;
      EXPECT_EQ(ToText(packed), text);
    }
  }
}

TEST(SerialNumberCodec, NumbersAreTwoDigitsReducedToTheirFieldWidth) {
  struct Case {
    const char* text;
    uint64_t n;
    uint64_t m;
    const char* back;  // text converted back from the packed form
  };
  // N keeps seven bits and M six. In the last row "/0" is -1 * 10 + 0 = -10, which is 118 modulo
  // 128, and ":0" is 100, which is 36 modulo 64. Going back, 118 has the tens value 11, shown as
  // '0' + 11 = ';', followed by 8.
  const Case cases[] = {
      {"HJKMP0000F2C", 0, 0, "HJKMP0000F2C"},
      {"HJKMP0163F2C", 1, 63, "HJKMP0163F2C"},
      {"HJKMP9964F2C", 99, 0, "HJKMP9900F2C"},   // 64 modulo 64
      {"HJKMP4299F2C", 42, 35, "HJKMP4235F2C"},  // 99 modulo 64
      // Digit positions are not validated: '/' counts as -1, ':' as 10.
      {"HJKMP/0:0F2C", 118, 100 % 64, "HJKMP;836F2C"},
  };
  for (const Case& c : cases) {
    uint8_t packed[kSerialNumberDecodeSize];
    ASSERT_EQ(FromExactText(c.text, packed), 0) << c.text;
    const uint64_t value = PackedValue(packed);
    EXPECT_EQ((value >> 25) & 0x7F, c.n) << c.text;
    EXPECT_EQ((value >> 32) & 0x3F, c.m) << c.text;
    EXPECT_EQ(ToText(packed), c.back) << c.text;
  }
}

TEST(SerialNumberCodec, CharacterOutsideAlphabetStopsAndKeepsEarlierFields) {
  // Fields are decoded from left to right and the first bad symbol ends the work. For
  // "HJKmP0731F2C" the lower-case m stops it after 7, 9 and 10, and the valid symbols behind it
  // add nothing.
  struct Case {
    const char* text;
    uint64_t kept;  // packed value expected after the failure
  };
  // HJKMP0731F2C decodes to 0x0C13DF0EF62927; its letter and number fields
  // alone are 0x1F0EF62927 (bits 0..37).
  const Case cases[] = {
      {"hJKMP0731F2C", 0},
      {"HJKmP0731F2C", 0x7 | 0x9 << 5 | 0xA << 10},
      {"HJKM80731F2C", 0x7 | 0x9 << 5 | 0xA << 10 | 0xC << 15},  // 8 is not in alphabet A
      {"HJKMP0731W2C", 0x1F0EF62927},
      {"HJKMP0731f2C", 0x1F0EF62927},
      {"HJKMP0731F2c", 0x1F0EF62927 | 15ULL << 38 | 2ULL << 43},
      {"HJKMP0731F-C", 0x1F0EF62927 | 15ULL << 38},
  };
  for (const Case& c : cases) {
    uint8_t packed[kSerialNumberDecodeSize];
    // The fill shows that fields not reached are set to zero and do not keep the caller's old
    // bytes.
    std::memset(packed, 0xEE, sizeof(packed));
    EXPECT_EQ(FromExactText(c.text, packed), 1) << c.text;
    EXPECT_EQ(PackedValue(packed), c.kept) << c.text;
    EXPECT_EQ(packed[7], 0) << c.text;
  }
}

TEST(SerialNumberCodec, ShortTextIsRefusedWithoutReadingPastItsEnd) {
  const std::string full = "HJKMP0731F2C";
  // Lengths 5 to 8 end inside the numbers, where digits are not validated. The terminator would
  // count as -48 there and reading would go on, so the end of the text needs its own test.
  for (size_t length = 0; length < full.size(); ++length) {
    uint8_t packed[kSerialNumberDecodeSize];
    EXPECT_EQ(FromExactText(full.substr(0, length), packed), 1) << "length " << length;
  }
  // Characters after the twelfth are ignored.
  uint8_t packed[kSerialNumberDecodeSize];
  EXPECT_EQ(FromExactText(full + "zz!", packed), 0);
  EXPECT_EQ(ToText(packed), full);
}

TEST(SerialNumberCodec, CheckRefusesFirstLetterSevenAndFirstNumberZeroOr127) {
  struct Case {
    uint64_t letter1;
    uint64_t n;
    uint64_t m;
    int expected;
  };
  // The rows take values on both sides of each limit: 30 passes and 31 fails for the first letter,
  // while 1 and 126 pass and 0 and 127 fail for N. M has no limit, and 3 is the result whichever
  // rule is broken.
  const Case cases[] = {
      {7, 7, 31, 0},  {0, 1, 0, 0},   {30, 99, 63, 0}, {30, 126, 0, 0},
      {31, 7, 31, 3}, {7, 0, 31, 3},  {7, 127, 0, 3},  {31, 0, 0, 3},
  };
  for (const Case& c : cases) {
    // Other fields set to all ones must not matter.
    const uint64_t value = c.letter1 | 0xFFFFFULL << 5 | c.n << 25 | c.m << 32 | 0x7FFFULL << 38;
    PackedSerialNumber packed;
    PackValue(value, packed.bytes);
    EXPECT_EQ(SerialNumberCheck(packed), c.expected)
        << "letter " << c.letter1 << " N " << c.n << " M " << c.m;
    EXPECT_EQ(SerialNumberCheck(packed.bytes), c.expected);
  }
}

TEST(SerialNumberCodec, TextsFromTheUserPassOrFailTheCheck) {
  struct Case {
    const char* text;
    int check;
  };
  // A first symbol of 7 has the value 31 and is refused, while 6 has 30 and passes. "0000" gives N
  // = 0 and is refused, while "0100" gives N = 1.
  const Case cases[] = {
      {"HJKMP0731F2C", 0}, {"HJKMP0000F2C", 3}, {"HJKMP0100F2C", 0},
      {"HJKMP9963F2C", 0}, {"7JKMP0731F2C", 3}, {"6JKMP0731F2C", 0},
  };
  for (const Case& c : cases) {
    PackedSerialNumber packed;
    ASSERT_EQ(SerialNumberFromText(c.text, packed), 0) << c.text;
    EXPECT_EQ(SerialNumberCheck(packed), c.check) << c.text;
  }
}

TEST(SerialNumberCodec, PackedNumber127ShowsAsDigitsPastNine) {
  // 127 cannot come from two decimal digits; its text shows '0' + 12.
  uint8_t packed[kPackedSerialNumberSize];
  PackValue(127ULL << 25, packed);
  EXPECT_EQ(ToText(packed), "AAAAA<700000");
  EXPECT_EQ(SerialNumberCheck(packed), 3);
}

TEST(SerialNumberCodec, UnusedTopBitsDoNotChangeTheText) {
  uint8_t packed[kSerialNumberDecodeSize];
  ASSERT_EQ(SerialNumberFromText("HJKMP0731F2C", packed), 0);
  // The last field ends at bit 52, so 0xE0 in byte 6 sets just bits 53 to 55, which belong to no
  // field.
  packed[6] |= 0xE0;
  EXPECT_EQ(ToText(packed), "HJKMP0731F2C");
}

TEST(SerialNumberCodec, RecordFormWritesOnlyItsSevenBytes) {
  // The pointer form also clears an eighth byte and needs a larger buffer. The record has seven,
  // so an eighth write would land in guard.
  struct {
    PackedSerialNumber packed;
    uint8_t guard;
  } block;
  std::memset(&block, 0xAA, sizeof(block));
  ASSERT_EQ(SerialNumberFromText("HJKMP0731F2C", block.packed), 0);
  EXPECT_EQ(block.guard, 0xAA);
  char text[kSerialNumberTextSize];
  ASSERT_EQ(SerialNumberToText(block.packed, text), 0);
  EXPECT_STREQ(text, "HJKMP0731F2C");

  // A failed decode into the record also clears what was not decoded.
  std::memset(&block, 0xAA, sizeof(block));
  EXPECT_EQ(SerialNumberFromText("HJKMP", block.packed), 1);
  // The text ends after five letters, so their fields stay and all higher bits are zero instead of
  // the 0xAA fill.
  EXPECT_EQ(PackedValue(block.packed.bytes), 0x7 | 0x9 << 5 | 0xA << 10 | 0xC << 15 | 0xF << 20);
  EXPECT_EQ(block.guard, 0xAA);
}

TEST(SerialNumberCodec, NullArgumentsAreRefused) {
  uint8_t packed[kSerialNumberDecodeSize];
  char text[kSerialNumberTextSize];
  EXPECT_EQ(SerialNumberFromText(nullptr, packed), 1);
  // The cast picks the raw-pointer form among the overloads.
  EXPECT_EQ(SerialNumberFromText("HJKMP0731F2C", static_cast<uint8_t*>(nullptr)), 1);
  EXPECT_EQ(SerialNumberToText(static_cast<const uint8_t*>(nullptr), text), 1);
  EXPECT_EQ(SerialNumberToText(packed, nullptr), 1);
  // A null pointer gives the same result as a refused number, so callers need only compare with 0.
  EXPECT_EQ(SerialNumberCheck(static_cast<const uint8_t*>(nullptr)), 3);
}

}  // namespace serial_number_test
