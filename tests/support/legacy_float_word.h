// The settings API hands float settings over as the float's bit pattern in a
// 32-bit word; the tests of the legacy settings build those words alike.
#pragma once

#include <cstdint>
#include <cstring>

namespace kvtest {

inline uint32_t FloatWord(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof(word));
  return word;
}

}  // namespace kvtest
