// Helpers shared by the tests of the platform program (the platform layer
// and the XML browser and worker it carries).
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
