// Helpers of the wrapper tests: what a call threw, what it printed to
// standard output, and a leak check of the moment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "API/wrapper/kvAPIplus_Exception.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace wrappertest {

struct Thrown {
  bool thrown = false;
  int32_t code = 0;
  std::string description;
};

// Runs call and reports the kvAPIplus_Exception it threw, if any.
template <typename Call>
Thrown CatchFrom(Call&& call) {
  Thrown result;
  try {
    call();
  } catch (const kvAPIplus_Exception& e) {
    char text[256] = {};
    e.GetDescription(text, sizeof(text));
    result.thrown = true;
    result.code = e.GetErrorCode();
    result.description = text;
  }
  return result;
}

// Runs call and answers what it printed to standard output; an exception
// it throws is reported in thrown.
template <typename Call>
std::string StdoutOf(Call&& call, Thrown* thrown = nullptr) {
  ::testing::internal::CaptureStdout();
  const Thrown caught = CatchFrom(call);
  std::fflush(stdout);
  std::string printed = ::testing::internal::GetCapturedStdout();
  if (thrown != nullptr) *thrown = caught;
  return printed;
}

// Leaks at this moment, found by LeakSanitizer (its report goes to standard
// error). Builds without it find none.
inline bool LeaksNow() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// The whole text of a file; "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a file, without their line ends.
inline std::vector<std::string> ReadLines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace wrappertest
