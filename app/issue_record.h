// One detected issue as the controller records it.
#pragma once

#include <cstdint>

struct IssueRecord {
  uint8_t in_use = 0;
  uint32_t level = 0;  // 2 or 3
  uint32_t id = 0;     // key of the built-in issue table
  char serial_number[100] = {};  // "" host-wide, "-" placeholder cameras
  char parameter_name[30] = {};
  uint8_t internal = 0;  // a failure of the diagnosis itself
  char details[300] = {};
};
