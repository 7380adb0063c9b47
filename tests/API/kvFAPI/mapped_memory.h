// Whether an address lies in the process's memory, for tests that check
// that a block was unmapped.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace toptest {

// True when an address lies inside one of the process's mappings.
inline bool IsMapped(const void* address) {
  const auto where = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    fields >> std::hex >> start >> dash >> end;
    if (where >= start && where < end) return true;
  }
  return false;
}

}  // namespace toptest
