// Runs a piece of code with the trace level set for it and returns what the
// logger wrote to standard error meanwhile; the trace level is restored.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kv_log.h"

namespace kvtest {

inline std::string LoggedAt(uint8_t level, const std::function<void()>& run) {
  const uint8_t saved = TraceLevel;
  TraceLevel = level;
  ::testing::internal::CaptureStderr();
  run();
  std::string log = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  return log;
}

// How often `part` stands in `text` (overlapping places counted).
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace kvtest
