// Runs a piece of code with the trace level set for it and returns what the
// logger wrote to standard error meanwhile; the trace level is restored.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace kvtest
