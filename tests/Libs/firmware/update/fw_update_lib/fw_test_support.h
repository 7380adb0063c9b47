// Helpers of the firmware update library tests: Intel HEX records, a
// scrambler for binary images, file reading and running outside tools.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fwtest {

using Bytes = std::vector<uint8_t>;

// One Intel HEX record line (no line end) with its checksum.
inline std::string HexRecord(uint8_t type, uint16_t address, const Bytes& data) {
  Bytes fields = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address & 0xFF), type};
  fields.insert(fields.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : fields) sum += b;
  fields.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  char digits[3];
  for (uint8_t b : fields) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    line += digits;
  }
  return line;
}

inline std::string DataRecord(uint16_t address, const Bytes& data) {
  return HexRecord(0x00, address, data);
}
inline std::string EndRecord() { return HexRecord(0x01, 0, {}); }

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Deterministic bytes that differ from 0xFF fill often enough to show gaps.
inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// Scrambles plain data into the binary file format: each byte xor a key
// byte from a 32-bit shift register seeded with 0x6B2D; the key byte comes
// from eight shifts whose feedback is register bits 0, 8, 14 and 24 xor the
// top bit of the previous plain byte (shifted left once per step); the
// register's low 32 bits after the last byte follow as the check word, least
// significant byte first.
inline Bytes Scramble(const Bytes& plain) {
  uint32_t reg = 0x6B2D;
  uint8_t previous = 0;
  Bytes out;
  for (uint8_t p : plain) {
    uint8_t d = previous;
    for (int step = 0; step < 8; ++step) {
      const uint32_t taps = (reg >> 0) ^ (reg >> 8) ^ (reg >> 14) ^ (reg >> 24);
      const uint32_t in = (taps ^ (d >> 7)) & 1u;
      d = static_cast<uint8_t>(d << 1);
      reg = (reg << 1) | in;
    }
    out.push_back(static_cast<uint8_t>(p ^ (reg & 0xFF)));
    previous = p;
  }
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(reg >> (8 * i)));
  return out;
}

inline std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Single-quoted for the shell.
inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs a shell command; returns its exit status (-1 when it did not run).
inline int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace fwtest
