// What the tests of the kit's device state ask of one: a piece's value
// (0 where it is absent) and whether a piece is among the differences of
// two states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace kvtest {

inline uint64_t StateValue(const fakehw::DeviceState& state, const std::string& key) {
  const auto it = state.find(key);
  return it == state.end() ? 0 : it->second;
}

inline bool StateDiffers(const std::vector<std::string>& differences, const std::string& key) {
  for (const std::string& line : differences) {
    if (line.rfind(key + ":", 0) == 0) return true;
  }
  return false;
}

}  // namespace kvtest
