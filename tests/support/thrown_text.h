// The text a call throws, for tests that check what a refusal says.
#pragma once

#include <exception>
#include <string>

namespace kvtest {

// Runs fn and answers the text it threw ("" when it did not throw).
template <typename Fn>
std::string ThrownText(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace kvtest
