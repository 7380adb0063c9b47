// Extended camera serial numbers: the 7-byte packed form kept in camera
// flash, firmware descriptor files and device information blocks, and the
// 12-character text form shown to users (for example "HJKMP0731F2C").
//
// Packed layout, as one little-endian 56-bit number (byte 0 = bits 0..7):
//   bits  0..24  five letters, 5 bits each, alphabet "A..Z2..7"
//   bits 25..31  first number N (0..127), text positions 6-7
//   bits 32..37  second number M (0..63), text positions 8-9
//   bits 38..52  three characters, 5 bits each, alphabet "0..9A..V"
//   bits 53..55  unused, 0
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kPackedSerialNumberSize = 7;
// SerialNumberFromText clears and writes this many bytes at its output: the
// packed number and the byte after it.
constexpr size_t kSerialNumberDecodeSize = 8;
constexpr size_t kSerialNumberTextLength = 12;
// Text buffer size including the terminator.
constexpr size_t kSerialNumberTextSize = kSerialNumberTextLength + 1;

// Result codes.
constexpr int kSerialNumberOk = 0;
constexpr int kSerialNumberBadCharacter = 1;
constexpr int kSerialNumberNotExtended = 3;

struct PackedSerialNumber {
  uint8_t bytes[kPackedSerialNumberSize];
};
static_assert(sizeof(PackedSerialNumber) == kPackedSerialNumberSize);

// Writes the 12 characters and a terminator into text (13 bytes). Returns 0;
// 1 only when an argument is null.
[[nodiscard]] int SerialNumberToText(const uint8_t* packed, char* text);
[[nodiscard]] int SerialNumberToText(const PackedSerialNumber& packed, char* text);

// Decodes the first 12 characters of text. The raw form clears 8 bytes at out
// (the packed number and the byte after it) before decoding. Returns 0, or 1
// at the first character outside its alphabet or when the text ends before
// 12 characters; the fields decoded before that stay in place, the rest are
// 0. Positions 6 to 9 are not checked for being digits: each contributes its
// code minus '0'. A null argument gives 1.
[[nodiscard]] int SerialNumberFromText(const char* text, uint8_t* out);
// Same, into a packed record (only its 7 bytes are written).
[[nodiscard]] int SerialNumberFromText(const char* text, PackedSerialNumber& out);

// 0 for a valid extended serial number; 3 when the first letter is the last
// symbol of its alphabet ('7') or N is 0 or 127 (or packed is null).
[[nodiscard]] int SerialNumberCheck(const uint8_t* packed);
[[nodiscard]] int SerialNumberCheck(const PackedSerialNumber& packed);
