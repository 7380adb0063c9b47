// The failure sweep through the third-generation API (legacy_sweep_kv3.h):
// each sweep camera the API reaches, opened through the camera API's
// enumerator, every name the API lists for it set with two values and read,
// each device access of the call failing in turn. The checks are the legacy
// calls' P1 to P4 (the frames are the legacy calls' sweep's).
//
// By default a deterministic sample runs: a few core names and one in 24 of
// the other settable names of each camera (a different share per camera),
// every getter, the first access of each call and its last, and the
// kept cases. KV_LEGACY_FAILURE_SWEEP=full
// sweeps every name with every access; KV_LEGACY_FAILURE_SWEEP_NAMES takes the
// call names ("kvSetParam exposure", "kvGetParam gain").
//
// Cases and open violations are keyed by the camera "kv3:<camera>" in
// legacy_failure_sweep_cases.csv and legacy_failure_sweep_open.csv.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "tests/legacy/legacy_sweep.h"
#include "tests/legacy/legacy_sweep_kv3.h"
#include "tests/legacy/legacy_sweep_tables.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace legacy_failure_sweep_kv3_test {
namespace {

constexpr size_t kSampleShare = 24;  // the sample sets one name in 24
// and these names on every camera: the exposure and gain (through the mode
// apply and the legacy settings), the region and an output line.
constexpr const char* kSampleCore[] = {"exposure", "gain", "offsetY", "gpo_mode"};
constexpr uint64_t kSampleAccesses = 1;
// Getters the sample leaves to the full sweep: the measuring ones
// (legacy_sweep::Kv3MeasuringNames), as every check reads every getter.
const std::vector<std::string>& FullSweepGetters() { return legacy_sweep::Kv3MeasuringNames(); }

bool FullSweep() {
  const char* v = std::getenv("KV_LEGACY_FAILURE_SWEEP");
  return v != nullptr && std::string(v) == "full";
}

std::string Kv3Key(const legacy_sweep::CameraSpec& spec) { return "kv3:" + spec.key; }

using legacy_sweep_tables::NamesFromEnvironment;
using legacy_sweep_tables::OpenViolations;

// The sample's names: the core names, of the other settable names (the
// table's numeric ones) those whose place in the table falls on the camera's
// turn, every getter but the measuring ones and the names of the kept cases.
std::vector<std::string> SampleNames(const std::vector<legacy_sweep::Kv3Name>& names, size_t turn,
                                     const std::map<std::string, std::set<uint64_t>>& cases) {
  std::vector<std::string> chosen;
  size_t place = 0;
  for (const legacy_sweep::Kv3Name& n : names) {
    if (std::find(FullSweepGetters().begin(), FullSweepGetters().end(), n.name) ==
        FullSweepGetters().end()) {
      chosen.push_back(legacy_sweep::Kv3GetName(n.name));
    }
    if (n.kind == kvTypeString || n.kind == kvTypeCommand || n.kind == kvTypeInteger64) continue;
    const bool core = std::find(std::begin(kSampleCore), std::end(kSampleCore), n.name) !=
                      std::end(kSampleCore);
    if (place++ % kSampleShare == turn % kSampleShare || core) {
      chosen.push_back(legacy_sweep::Kv3SetName(n.name));
    }
  }
  for (const auto& [name, accesses] : cases) chosen.push_back(name);
  return chosen;
}

class Kv3FailureSweep : public ::testing::TestWithParam<legacy_sweep::CameraSpec> {};

TEST_P(Kv3FailureSweep, EveryListedNameSurvivesEachFailedAccess) {
  const legacy_sweep::CameraSpec& spec = GetParam();
  if (spec.family == legacy_sweep::Family::kZf || spec.family == legacy_sweep::Family::kZl) {
    GTEST_SKIP() << "as the legacy calls' sweep: the zf line's sets wait for a mode load that "
                    "does not complete on the kit camera";
  }
  const std::vector<legacy_sweep::Kv3Name> names = legacy_sweep::Kv3NamesFrom(KV_KV3_PARAM_NAMES);
  ASSERT_FALSE(names.empty()) << KV_KV3_PARAM_NAMES;
  const auto& cameras = legacy_sweep::Cameras();
  const size_t turn = static_cast<size_t>(
      std::find_if(cameras.begin(), cameras.end(),
                   [&](const legacy_sweep::CameraSpec& c) { return c.key == spec.key; }) -
      cameras.begin());

  legacy_sweep::Options options;
  options.cases = legacy_sweep_tables::CasesOf(Kv3Key(spec));
  options.every_access = FullSweep();
  options.names = NamesFromEnvironment();
  if (!FullSweep()) {
    options.first_accesses = kSampleAccesses;
    if (options.names.empty()) options.names = SampleNames(names, turn, options.cases);
  }
  options.not_state = legacy_sweep_tables::NotStateOf(spec, Kv3Key(spec));
  // The API resets the camera's hardware before an exposure or gain set
  // while no trigger is on (the camera's state after it is the same): the
  // kit's count of those resets is a count of events, not state.
  options.not_state.push_back("^lusb3:resets$");
  // The same for the USB 2.0 camera, whose reset follows a bus-speed
  // measurement that finds nothing ("available_bandwidth").
  options.not_state.push_back("^lfx2:resets$");
  // A measuring read is swept as a getter, but it is no state: each read
  // measures anew (the za bus-speed read waits 8 x 200 ms for transfers the
  // kit camera does not send while it measures), so the states leave it out.
  for (const std::string& name : legacy_sweep::Kv3MeasuringNames()) {
    options.not_state.push_back("^get:" + legacy_sweep::Kv3GetName(name) + "$");
  }
  legacy_sweep::Kv3Listing listing;
  // The open's bandwidth measurement is off (as a user switches it off): the
  // kit camera's transfers are not timed, so the measurement finds nothing.
  int32_t measure = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "auto_bandwidth_calculation", &measure));
  ASSERT_EQ(KV_OK, kvSetParamInt(nullptr, "auto_bandwidth_calculation", 0));
  const legacy_sweep::Report report =
      legacy_sweep::SweepCameraSpec(spec, options, legacy_sweep::Kv3Source(
          names, &listing,
          FullSweep() ? std::vector<std::string>{} : FullSweepGetters()));
  EXPECT_EQ(KV_OK, kvSetParamInt(nullptr, "auto_bandwidth_calculation", measure));
  const std::map<std::string, std::string> open = OpenViolations();
  // A camera the API does not open on the kit: listed as open with the
  // reason (the full sweep fails the line once the camera opens).
  const std::string open_key = Kv3Key(spec) + "|open|kvOpenDevice";
  if (open.count(open_key) != 0) {
    if (FullSweep()) {
      EXPECT_FALSE(report.failure.empty()) << open_key << " is listed as open but the camera opens: take its line out";
    }
    if (!report.failure.empty()) GTEST_SKIP() << report.failure << ": " << open.at(open_key);
  }
  ASSERT_TRUE(report.failure.empty()) << report.failure;
  std::printf("%s: %zu names listed (%s), %zu names swept, %llu getters, %llu accesses failed, "
              "%zu violations\n",
              Kv3Key(spec).c_str(), listing.listed.size(),
              listing.from_table ? "supported-parameter table" : "the reads that answer",
              report.names_swept.size(), static_cast<unsigned long long>(report.getters_swept),
              static_cast<unsigned long long>(report.accesses_failed), report.violations.size());
  for (const std::string& s : report.skipped) std::printf("  skipped %s\n", s.c_str());
  for (const std::string& u : listing.unsteady) std::printf("  unsteady read %s\n", u.c_str());
  // The API reaches the camera: its names reach the device.
  EXPECT_FALSE(listing.listed.empty()) << spec.key;
  // A camera none of whose names the API sets on it is listed with the
  // reason under "reach" (its getters are still swept).
  const std::string reach_key = Kv3Key(spec) + "|reach|(names)";
  if (NamesFromEnvironment().empty()) {
    if (open.count(reach_key) == 0) {
      EXPECT_FALSE(report.names_swept.empty()) << spec.key;
    } else if (FullSweep()) {
      EXPECT_TRUE(report.names_swept.empty())
          << reach_key << " is listed as open but names are swept: take its line out";
    }
    EXPECT_GT(report.accesses_failed, 0u) << spec.key;
  }
  std::set<std::string> found;
  for (const legacy_sweep::Violation& v : report.violations) {
    const std::string key = Kv3Key(spec) + "|" + v.check + "|" + v.name;
    found.insert(key);
    if (open.count(key) != 0) {
      std::printf("  open %s\n", legacy_sweep::Describe(v).c_str());
    } else {
      ADD_FAILURE() << Kv3Key(spec) << " " << legacy_sweep::Describe(v);
    }
  }
  // The full sweep fails a listed violation it no longer finds, where it
  // swept the call (a setting that refused its present value after the
  // calls before it was not swept).
  if (FullSweep() && NamesFromEnvironment().empty()) {
    const auto swept = [&](const std::string& call) {
      return call.rfind(legacy_sweep::Kv3GetName(""), 0) == 0 ||
             std::find(report.names_swept.begin(), report.names_swept.end(), call) !=
                 report.names_swept.end();
    };
    for (const auto& [key, what] : open) {
      const std::string call = key.substr(key.rfind('|') + 1);
      if (key.rfind(Kv3Key(spec) + "|", 0) == 0 && key != open_key && swept(call) &&
          found.count(key) == 0) {
        ADD_FAILURE() << key << " is listed as open but no longer found: take its line out";
      }
    }
  }
}

// The accesses of a clean open the open failure tries: every one in the
// full sweep; else the first, the middle one and the last.
std::vector<uint64_t> OpenAccessesTried(uint64_t accesses) {
  std::vector<uint64_t> tried;
  for (uint64_t k = 1; k <= accesses; ++k) {
    if (FullSweep() || k == 1 || k == (accesses + 1) / 2 || k == accesses) tried.push_back(k);
  }
  return tried;
}
// The cameras the sample tries the open of: one a transport (the zt line's
// with its status thread), the others in the full sweep.
bool OpenSampled(const legacy_sweep::CameraSpec& spec) {
  return spec.family == legacy_sweep::Family::kZt || spec.family == legacy_sweep::Family::kZa;
}

// What a failed open left open: the kit camera's USB handles and the
// camera's context object ("" when nothing).
std::string LeftOpen(legacy_sweep::SweepCamera& camera) {
  std::string left;
  if (camera.harness().usb_bus() != nullptr && camera.harness().usb_bus()->counts().live_handles != 0) {
    left += std::to_string(camera.harness().usb_bus()->counts().live_handles) + " USB handles; ";
  }
  struct stat info;
  if (stat(camera.harness().shm_path(), &info) == 0) left += "the camera context; ";
  return left;
}

// kvOpenDevice with each of its device accesses failing in turn: an open
// that answers non-zero leaves nothing of the camera open (the kit's USB
// handles, the camera's context), an open that answers 0 closes, and the
// open after it, with nothing failing, opens the camera.
class Kv3OpenFailure : public ::testing::TestWithParam<legacy_sweep::CameraSpec> {};

TEST_P(Kv3OpenFailure, AFailedOpenLeavesNothingOpenAndTheRetryOpens) {
  const legacy_sweep::CameraSpec& spec = GetParam();
  if (spec.family == legacy_sweep::Family::kZf || spec.family == legacy_sweep::Family::kZl) {
    GTEST_SKIP() << "as the kv3 sweep: the zf line's sets wait for a mode load that does not "
                    "complete on the kit camera";
  }
  if (!FullSweep() && !OpenSampled(spec)) {
    GTEST_SKIP() << "the sample tries the opens of zt and za; KV_LEGACY_FAILURE_SWEEP=full tries this one";
  }
  int32_t measure = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "auto_bandwidth_calculation", &measure));
  ASSERT_EQ(KV_OK, kvSetParamInt(nullptr, "auto_bandwidth_calculation", 0));
  {
    legacy_sweep::SweepCamera camera(spec);
    // The open's own accesses: the polls of the status thread the open
    // starts are not the open's.
    camera.point().CountEveryThread(false);
    uint32_t index = 0;
    ASSERT_TRUE(legacy_sweep::Kv3Index(camera, &index)) << "the enumerator does not list " << spec.key;
    // The calling thread's hardware waits run on the virtual clock, as in
    // the sweep.
    fakehw::VirtualClock clock(0, 50);
    KVHANDLE handle = nullptr;
    camera.point().Count();
    ASSERT_EQ(KV_OK, kvOpenDevice(index, &handle));
    const uint64_t accesses = camera.point().counted();
    camera.point().Disarm();
    ASSERT_EQ(KV_OK, kvCloseDevice(handle));
    ASSERT_GT(accesses, 0u) << "the open reaches the camera";
    ASSERT_EQ("", LeftOpen(camera)) << "after the clean open's close";

    uint64_t refused = 0;
    for (uint64_t k : OpenAccessesTried(accesses)) {
      camera.point().FailAt(k);
      handle = nullptr;
      const int32_t opened = kvOpenDevice(index, &handle);
      const bool used = camera.point().failed();
      camera.point().Disarm();
      if (opened == KV_OK) {
        EXPECT_EQ(KV_OK, kvCloseDevice(handle)) << spec.key << " access " << k;
      } else {
        ++refused;
        EXPECT_TRUE(used) << spec.key << " access " << k << ": the open answered " << opened
                          << " with no access failing";
        EXPECT_EQ("", LeftOpen(camera)) << spec.key << " access " << k << ": the open answered "
                                        << opened << " and left open";
      }
      KVHANDLE again = nullptr;
      ASSERT_EQ(KV_OK, kvOpenDevice(index, &again)) << spec.key << " the retry after access " << k;
      ASSERT_EQ(KV_OK, kvCloseDevice(again));
    }
    std::printf("kv3:%s open: %llu accesses, %llu of those tried refused the open\n", spec.key.c_str(),
                static_cast<unsigned long long>(accesses), static_cast<unsigned long long>(refused));
  }
  EXPECT_EQ(KV_OK, kvSetParamInt(nullptr, "auto_bandwidth_calculation", measure));
}

std::string CameraName(const ::testing::TestParamInfo<legacy_sweep::CameraSpec>& info) {
  std::string name = info.param.key;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cameras, Kv3FailureSweep, ::testing::ValuesIn(legacy_sweep::Cameras()),
                         CameraName);
INSTANTIATE_TEST_SUITE_P(Cameras, Kv3OpenFailure, ::testing::ValuesIn(legacy_sweep::Cameras()),
                         CameraName);

}  // namespace
}  // namespace legacy_failure_sweep_kv3_test
