// What the failure sweeps share: the violation record, which accesses of a
// call to fail in turn, a short account of where two device states differ, the table of what is
// not state and the program's working folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/temp_dir.h"

namespace sweep_steps {

// What a sweep tries.
struct Options {
  // The accesses tried of a call that makes N: 1 .. first_accesses and N;
  // with every_access, all of them (beyond kEveryAccessLimit, a sample of
  // them spread over the whole call, the last among them).
  uint64_t first_accesses = 15;
  bool every_access = false;
  // Only these names (empty: every one).
  std::vector<std::string> names;
  // Faults found before and mended: the setting's name (a getter's: its
  // key) -> the accesses whose failure showed them, tried on top of the
  // others. With cases_only, only they are tried (and only their names
  // swept); a case beyond the accesses its call now makes is a violation
  // "case" (the case no longer reaches its access).
  std::map<std::string, std::set<uint64_t>> cases;
  bool cases_only = false;
};

// A check the sweep found broken: "P1" ... "P5" (or "case": a kept case no
// longer reaches its access), the setting or getter, the value set, the
// access that failed (0: none) and what was seen.
struct Violation {
  std::string check;
  std::string name;
  std::string value;
  uint64_t access = 0;
  std::string detail;
};

// "P2 name=value access k: detail".
inline std::string Describe(const Violation& v) {
  std::string text = v.check + " " + v.name;
  if (!v.value.empty()) text += "=" + v.value;
  if (v.access != 0) text += " access " + std::to_string(v.access);
  return text + ": " + v.detail;
}

// One read of a getter while an access of it fails: its status, whether the
// caller's value was left as it was, and "" when it equals the clean read
// (else how it differs).
struct GetterRead {
  int32_t status = 0;
  bool untouched = false;
  std::string differs;
};

// P4 over one getter: each of `accesses` fails in turn, and the getter must
// answer non-zero with the caller's `what` untouched, or 0 with the clean
// read. `read` reads once; `violate(k, detail)` records a violation. The
// number of accesses that did fail.
template <typename Read, typename Violate>
uint64_t FailEachGetterAccess(fakehw::AccessFailurePoint& point,
                              const std::vector<uint64_t>& accesses, const char* what, Read read,
                              Violate violate) {
  uint64_t failed = 0;
  for (uint64_t k : accesses) {
    point.FailAt(k);
    const GetterRead got = read();
    if (point.failed()) ++failed;
    point.Disarm();
    if (got.status != 0 && !got.untouched) {
      violate(k, "answered " + std::to_string(got.status) + " and wrote into the caller's " + what);
    } else if (got.status == 0 && !got.differs.empty()) {
      violate(k, "answered 0 with " + got.differs);
    }
  }
  return failed;
}

// Beyond this many accesses a call's accesses are sampled, not all tried.
inline constexpr uint64_t kEveryAccessLimit = 300;

struct AccessChoice {
  // 1 .. first_accesses and the last one; with every_access, all of them
  // (beyond kEveryAccessLimit, a sample spread over the whole call).
  uint64_t first_accesses = 15;
  bool every_access = false;
  // Accesses kept from faults found before, tried on top of the others;
  // with cases_only, only they.
  const std::set<uint64_t>* cases = nullptr;
  bool cases_only = false;
};

// The accesses tried of a call that makes n.
inline std::vector<uint64_t> AccessesToTry(uint64_t n, const AccessChoice& choice) {
  std::set<uint64_t> ks;
  if (choice.cases != nullptr) {
    for (uint64_t k : *choice.cases) {
      if (k <= n) ks.insert(k);
    }
  }
  if (choice.cases_only) return {ks.begin(), ks.end()};
  if (n == 0) return {};
  if (choice.every_access) {
    if (n <= kEveryAccessLimit) {
      for (uint64_t k = 1; k <= n; ++k) ks.insert(k);
    } else {
      for (uint64_t k = 1; k <= kEveryAccessLimit / 2; ++k) ks.insert(k);
      const uint64_t step = n / (kEveryAccessLimit / 2);
      for (uint64_t k = kEveryAccessLimit / 2; k <= n; k += std::max<uint64_t>(step, 1)) ks.insert(k);
    }
  } else {
    for (uint64_t k = 1; k <= std::min(n, choice.first_accesses); ++k) ks.insert(k);
  }
  ks.insert(n);
  return {ks.begin(), ks.end()};
}

// The first few differences between two states, for a report line.
inline std::string FirstDifferences(const fakehw::DeviceState& expected,
                                    const fakehw::DeviceState& found) {
  const std::vector<std::string> diffs = fakehw::StateDifferences(expected, found);
  std::string text;
  for (size_t i = 0; i < diffs.size() && i < 6; ++i) text += (i ? "; " : "") + diffs[i];
  if (diffs.size() > 6) text += "; and " + std::to_string(diffs.size() - 6) + " more";
  return text;
}

// The table of what is not state: regular expressions over state keys,
// each key matched once.
class NotStateKeys {
 public:
  void Add(const std::string& pattern) { patterns_.emplace_back(pattern); }
  bool Matches(const std::string& key) {
    const auto known = cache_.find(key);
    if (known != cache_.end()) return known->second;
    bool match = false;
    for (const std::regex& pattern : patterns_) {
      if (std::regex_match(key, pattern)) {
        match = true;
        break;
      }
    }
    cache_.emplace(key, match);
    return match;
  }

 private:
  std::vector<std::regex> patterns_;
  std::unordered_map<std::string, bool> cache_;
};

// A working folder of the run's own for a sweep program (the product reads
// and writes files of the current folder).
class WorkingFolder : public ::testing::Environment {
 public:
  explicit WorkingFolder(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    dir_ = std::make_unique<kvtest::TempDir>(name_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->path());
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    dir_.reset();
  }

 private:
  std::string name_;
  std::unique_ptr<kvtest::TempDir> dir_;
  std::filesystem::path previous_;
};

}  // namespace sweep_steps
