/*
 * Converts serial numbers between seven packed bytes and twelve characters, and checks whether a
 * packed number counts as extended. Both directions go through one 64-bit value: Load gathers the
 * bytes into it and Store spreads it out again, while the shifts and masks below pick out the
 * fields. Encoding and decoding must use the same shifts and alphabets, or a number would not
 * survive the round trip. The functions share no mutable state, and the record overloads rely on
 * the raw-pointer ones.
 */
#include "platform/serial_number.h"

#include <cstring>

namespace {

constexpr char kLetterAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kCharacterAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
// 32 symbols plus the terminator: every 5-bit value then indexes a real symbol, so encoding needs
// no range check.
static_assert(sizeof(kLetterAlphabet) == 33 && sizeof(kCharacterAlphabet) == 33);

constexpr unsigned kLetterCount = 5;
constexpr unsigned kCharacterCount = 3;
constexpr unsigned kFieldBits = 5;
// Each shift is the sum of the widths before it: 5 * 5 = 25, then 25 + 7 = 32, then 32 + 6 = 38.
constexpr unsigned kFirstNumberShift = 25;
constexpr unsigned kSecondNumberShift = 32;
constexpr unsigned kCharacterShift = 38;
constexpr uint64_t kFieldMask = 0x1F;
constexpr uint64_t kFirstNumberMask = 0x7F;
constexpr uint64_t kSecondNumberMask = 0x3F;

[[nodiscard]] uint64_t Load(const uint8_t* packed) {
  uint64_t value = 0;
  for (size_t i = 0; i < kPackedSerialNumberSize; ++i) {
    value |= static_cast<uint64_t>(packed[i]) << (8 * i);
  }
  return value;
}

void Store(uint64_t value, uint8_t* packed) {
  for (size_t i = 0; i < kPackedSerialNumberSize; ++i) {
    packed[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Index of c in a 32-symbol alphabet, or -1. The terminator is never found.
[[nodiscard]] int IndexIn(const char* alphabet, char c) {
  // strchr counts the terminator as part of the string and would return index 32, which does not
  // fit in a 5-bit field.
  if (c == '\0') {
    return -1;
  }
  const char* hit = std::strchr(alphabet, c);
  return hit ? static_cast<int>(hit - alphabet) : -1;
}

// Two-character decimal field; the characters are not validated and each
// contributes its code minus '0' taken in 8 bits. False when the text ends.
[[nodiscard]] bool ReadNumber(const char* text, uint64_t mask, uint64_t* number) {
  // The first character is tested before the second is read, so nothing beyond the terminator is
  // touched.
  if (text[0] == '\0' || text[1] == '\0') {
    return false;
  }
  // The mask then cuts the number to its field: "99" stays 99 in the 7-bit field but becomes 35 in
  // the 6-bit one.
  const uint8_t high = static_cast<uint8_t>(text[0] - '0');
  const uint8_t low = static_cast<uint8_t>(text[1] - '0');
  *number = (static_cast<uint64_t>(high) * 10 + low) & mask;
  return true;
}

// From 100 upwards the first character lies past '9': 127 gives "<7", since '0' + 12 is '<'.
// ReadNumber turns that back into 12 * 10 + 7 = 127.
void WriteNumber(uint64_t number, char* text) {
  text[0] = static_cast<char>('0' + number / 10);
  text[1] = static_cast<char>('0' + number % 10);
}

}  // namespace

int SerialNumberToText(const uint8_t* packed, char* text) {
  if (packed == nullptr || text == nullptr) {
    return kSerialNumberBadCharacter;
  }
  const uint64_t value = Load(packed);
  for (unsigned i = 0; i < kLetterCount; ++i) {
    text[i] = kLetterAlphabet[(value >> (i * kFieldBits)) & kFieldMask];
  }
  WriteNumber((value >> kFirstNumberShift) & kFirstNumberMask, text + 5);
  WriteNumber((value >> kSecondNumberShift) & kSecondNumberMask, text + 7);
  for (unsigned i = 0; i < kCharacterCount; ++i) {
    text[9 + i] =
        kCharacterAlphabet[(value >> (kCharacterShift + i * kFieldBits)) & kFieldMask];
  }
  text[kSerialNumberTextLength] = '\0';
  return kSerialNumberOk;
}

int SerialNumberToText(const PackedSerialNumber& packed, char* text) {
  return SerialNumberToText(packed.bytes, text);
}

// "HJKMP0731F2C" has letter indexes 7, 9, 10, 12, 15, numbers 7 and 31, and character indexes 15,
// 2, 12, which pack to the bytes 27 29 F6 0E DF 13 0C in hexadecimal. Fields are read strictly in
// order, so a short text stops the decoding at its terminator.
int SerialNumberFromText(const char* text, uint8_t* out) {
  if (out == nullptr) {
    return kSerialNumberBadCharacter;
  }
  std::memset(out, 0, kSerialNumberDecodeSize);
  if (text == nullptr) {
    return kSerialNumberBadCharacter;
  }
  // Each decoded field is stored at once, so a failure leaves the fields
  // decoded so far in place.
  uint64_t value = 0;
  for (unsigned i = 0; i < kLetterCount; ++i) {
    const int index = IndexIn(kLetterAlphabet, text[i]);
    if (index < 0) {
      return kSerialNumberBadCharacter;
    }
    value |= static_cast<uint64_t>(index) << (i * kFieldBits);
    Store(value, out);
  }
  uint64_t number = 0;
  if (!ReadNumber(text + 5, kFirstNumberMask, &number)) {
    return kSerialNumberBadCharacter;
  }
  value |= number << kFirstNumberShift;
  Store(value, out);
  if (!ReadNumber(text + 7, kSecondNumberMask, &number)) {
    return kSerialNumberBadCharacter;
  }
  value |= number << kSecondNumberShift;
  Store(value, out);
  for (unsigned i = 0; i < kCharacterCount; ++i) {
    const int index = IndexIn(kCharacterAlphabet, text[9 + i]);
    if (index < 0) {
      return kSerialNumberBadCharacter;
    }
    value |= static_cast<uint64_t>(index) << (kCharacterShift + i * kFieldBits);
    Store(value, out);
  }
  return kSerialNumberOk;
}

int SerialNumberFromText(const char* text, PackedSerialNumber& out) {
  // The raw form clears eight bytes, one more than the record holds, so it works on a local
  // buffer. The copy is made on failure too, which passes on the partly decoded fields.
  uint8_t decoded[kSerialNumberDecodeSize];
  const int result = SerialNumberFromText(text, decoded);
  std::memcpy(out.bytes, decoded, kPackedSerialNumberSize);
  return result;
}

// Looks at the first letter and first number only; the other fields may hold anything. Seven zero
// bytes fail because the first number is 0.
int SerialNumberCheck(const uint8_t* packed) {
  if (packed == nullptr) {
    return kSerialNumberNotExtended;
  }
  const uint64_t value = Load(packed);
  const uint64_t first_letter = value & kFieldMask;
  const uint64_t first_number = (value >> kFirstNumberShift) & kFirstNumberMask;
  if (first_letter == 31 || first_number == 0 || first_number == kFirstNumberMask) {
    return kSerialNumberNotExtended;
  }
  return kSerialNumberOk;
}

int SerialNumberCheck(const PackedSerialNumber& packed) {
  return SerialNumberCheck(packed.bytes);
}
