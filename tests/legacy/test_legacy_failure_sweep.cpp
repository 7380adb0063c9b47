// The failure sweep through the legacy library's own calls, as tests: one
// kit camera per legacy family and sensor variant, every call that sets or
// reads its state, each device access of the call failing in turn
// (legacy_sweep.h).
//
// By default a deterministic sample runs: every camera, every call, the
// first fifteen accesses of each call and its last. KV_LEGACY_FAILURE_SWEEP=full
// tries every access of each call; KV_LEGACY_FAILURE_SWEEP_NAMES=a,b sweeps
// only those calls; KV_LEGACY_FAILURE_SWEEP_LEARN=1 prints the pieces of
// state that differ between two clean runs, for the review of
// legacy_state_not_state.csv.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "tests/legacy/legacy_sweep.h"
#include "tests/legacy/legacy_sweep_tables.h"
#include "tests/support/failure_sweep_steps.h"

namespace legacy_failure_sweep_test {
namespace {

bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}
bool FullSweep() { return EnvIs("KV_LEGACY_FAILURE_SWEEP", "full"); }
bool Learning() { return EnvIs("KV_LEGACY_FAILURE_SWEEP_LEARN", "1"); }

using legacy_sweep_tables::NamesFromEnvironment;
using legacy_sweep_tables::OpenViolations;

// The legacy sensor handlers, as the product installs them at its start.
class SensorLayer : public ::testing::Environment {
 public:
  void SetUp() override { LegacySalInstall(); }
};
const ::testing::Environment* const kSensorLayer =
    ::testing::AddGlobalTestEnvironment(new SensorLayer);

// A working folder of the run's own.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new sweep_steps::WorkingFolder("kv_legacy_sweep"));

void Print(const std::string& key, const legacy_sweep::Report& report) {
  std::printf("%s: %zu calls swept, %llu getters, %llu accesses failed, %zu violations\n", key.c_str(),
              report.names_swept.size(), static_cast<unsigned long long>(report.getters_swept),
              static_cast<unsigned long long>(report.accesses_failed), report.violations.size());
  for (const std::string& s : report.skipped) std::printf("  skipped %s\n", s.c_str());
  for (const std::string& s : report.substituted) std::printf("  from another value: %s\n", s.c_str());
  for (const std::string& d : report.unsteady) std::printf("  unsteady %s\n", d.c_str());
}

class LegacyFailureSweep : public ::testing::TestWithParam<legacy_sweep::CameraSpec> {};

TEST_P(LegacyFailureSweep, EveryCallSurvivesEachFailedAccess) {
  const legacy_sweep::CameraSpec& spec = GetParam();
  legacy_sweep::Options options;
  options.cases = legacy_sweep_tables::CasesOf(spec.key);
  options.every_access = FullSweep() || Learning();
  options.learn = Learning();
  options.names = NamesFromEnvironment();
  options.not_state = legacy_sweep_tables::NotStateOf(spec, spec.key);
  const legacy_sweep::Report report = legacy_sweep::SweepCameraSpec(spec, options);
  ASSERT_TRUE(report.failure.empty()) << report.failure;
  Print(spec.key, report);
  // A camera whose calls reach no device would sweep nothing.
  if (options.names.empty()) {
    EXPECT_FALSE(report.names_swept.empty()) << spec.key;
    EXPECT_GT(report.accesses_failed, 0u) << spec.key;
  }
  // A violation listed as open is reported, not failed; any other fails.
  // The full sweep also fails a listed one it no longer finds: its mend
  // takes the line out of the list. (P5 follows from what the calls before
  // it left, which differs between the sample and the full sweep.)
  const std::map<std::string, std::string> open = OpenViolations();
  std::set<std::string> found;
  for (const legacy_sweep::Violation& v : report.violations) {
    const std::string key = spec.key + "|" + v.check + "|" + v.name;
    found.insert(key);
    if (open.count(key) != 0) {
      std::printf("  open %s\n", legacy_sweep::Describe(v).c_str());
    } else {
      ADD_FAILURE() << spec.key << " " << legacy_sweep::Describe(v);
    }
  }
  if (FullSweep() && options.names.empty()) {
    for (const auto& [key, what] : open) {
      if (key.rfind(spec.key + "|", 0) == 0 && key.find("|P5|") == std::string::npos &&
          found.count(key) == 0) {
        ADD_FAILURE() << key << " is listed as open but no longer found: take its line out";
      }
    }
  }
}

}  // namespace
}  // namespace legacy_failure_sweep_test

namespace legacy_sweep {
// The camera's key in test output.
inline void PrintTo(const CameraSpec& spec, std::ostream* out) { *out << spec.key; }
}  // namespace legacy_sweep

namespace legacy_failure_sweep_test {
namespace {

std::string CameraName(const ::testing::TestParamInfo<legacy_sweep::CameraSpec>& info) {
  std::string name = info.param.key;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cameras, LegacyFailureSweep,
                         ::testing::ValuesIn(legacy_sweep::Cameras()), CameraName);

}  // namespace
}  // namespace legacy_failure_sweep_test
