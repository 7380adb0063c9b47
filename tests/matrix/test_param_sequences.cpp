// Random parameter sequences as tests (param_sequences.h): the generic
// simulated camera and one kit camera of several PCIe sensor families and
// of every USB family, each a seeded sequence of sets, acquisitions and
// images checked step by step.
//
// CTest runs a deterministic sample (kSampleSteps steps a camera from seed
// 1). KV_PARAM_SEQUENCES_STEPS=N and KV_PARAM_SEQUENCES_SEED=S run longer
// or other sequences; KV_PARAM_SEQUENCES_ROWS=all runs the first streaming
// camera of every handler family. A violation is shrunk to its fewest steps
// and printed as a line of param_sequences_cases.csv; the lines of that
// table run again every time, and param_sequences_open.csv lists the
// violations not mended yet (reported, not failed).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/matrix/camera_matrix.h"
#include "tests/matrix/param_sequences.h"
#include "tests/matrix/param_sequences_checks.h"
#include "tests/matrix/param_sequences_tables.h"
#include "tests/support/failure_sweep_steps.h"

namespace {

constexpr size_t kSampleSteps = 150;

bool AllRows() {
  const char* v = std::getenv("KV_PARAM_SEQUENCES_ROWS");
  return v != nullptr && std::string(v) == "all";
}

std::vector<matrix::Row> SequenceRows() { return seq::SequenceRows(KV_MATRIX_EXPECTED, AllRows()); }

// The violations not mended yet: "<camera>|<invariant>|<name>" -> reason.
const std::map<std::string, std::string>& Open() {
  static const std::map<std::string, std::string> open = seq::ReadOpen(KV_SEQUENCES_OPEN);
  return open;
}

// A working folder of the run's own.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new sweep_steps::WorkingFolder("kv_sequences"));

std::string RowName(const ::testing::TestParamInfo<matrix::Row>& info) {
  return seq::TestName(info.param.interface + "_" + info.param.model);
}

class ParamSequences : public ::testing::TestWithParam<matrix::Row> {};

TEST_P(ParamSequences, EveryStepKeepsTheInvariants) {
  seq::ExpectGeneratedRunKeepsTheInvariants(GetParam(), seq::RunSteps(kSampleSteps), Open());
}

INSTANTIATE_TEST_SUITE_P(Cameras, ParamSequences, ::testing::ValuesIn(SequenceRows()), RowName);

// The kept cases: each runs again on its camera and shows no violation
// that is not open.
class ParamSequenceCases : public ::testing::TestWithParam<seq::Case> {};

TEST_P(ParamSequenceCases, StaysMended) {
  const seq::Case& c = GetParam();
  const matrix::Row* row = nullptr;
  const std::vector<matrix::Row> all = matrix::AllRows();
  for (const matrix::Row& r : all) {
    if (matrix::RowKey(r) == c.camera) row = &r;
  }
  ASSERT_NE(row, nullptr) << "no camera " << c.camera;
  seq::ExpectCaseStaysMended(*row, c, Open());
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ParamSequenceCases);
INSTANTIATE_TEST_SUITE_P(Kept, ParamSequenceCases, ::testing::ValuesIn(seq::KeptCases(KV_SEQUENCES_CASES)),
                         seq::CaseName);

}  // namespace

// The black-level override a caller sets (its own range reaches from
// -65535 to 65535) against the header of the image it goes into: the
// delivered black level lies within what the image's format holds, and
// image_black_level answers it.
namespace black_override {

struct OverrideCase {
  float level;
  uint32_t format;    // KV_MONO8 or KV_MONO16
  int64_t expected;   // the black level the image carries
};

class BlackLevelOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(BlackLevelOverride, LiesWithinTheImageFormat) {
  const OverrideCase& c = GetParam();
  const matrix::Row row{"generic", "simulated", "generic simulator"};
  kvtest::ScopedGlobals globals;
  const matrix::Presentation p = matrix::PresentRow(row, &globals);
  uint32_t count = 0;
  ASSERT_EQ(kvGetNumberDevices(&count), KV_OK);
  KVHANDLE h = nullptr;
  for (uint32_t i = 0; i < count && h == nullptr; ++i) {
    char type[256] = {};
    if (kvGetDeviceInfoString(i, "device_type", type, sizeof(type)) == KV_OK && p.device_type == type) {
      ASSERT_EQ(kvOpenDevice(i, &h), KV_OK);
    }
  }
  ASSERT_NE(h, nullptr) << "no simulated camera listed";
  ASSERT_EQ(kvtest::SetFloat(h, "exposure", 20000.0f), KV_OK);
  ASSERT_EQ(kvtest::SetInt(h, "imgdataformat", static_cast<int32_t>(c.format)), KV_OK);
  ASSERT_EQ(kvtest::SetInt(h, "trans_data_black_level_ovr_en", 1), KV_OK);
  ASSERT_EQ(kvtest::SetFloat(h, "trans_data_black_level_ovr", c.level), KV_OK);
  ASSERT_EQ(kvtest::SetInt(h, "buffer_policy", KV_BP_SAFE), KV_OK);
  ASSERT_EQ(kvStartAcquisition(h), KV_OK);
  KV_IMG image{};
  image.size = sizeof(KV_IMG);
  const int32_t got = kvGetImage(h, 5000, &image);
  int32_t answered = -1;
  const int32_t read = kvtest::GetInt(h, "image_black_level", &answered);
  EXPECT_EQ(kvStopAcquisition(h), KV_OK);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
  ASSERT_EQ(got, KV_OK);
  ASSERT_EQ(image.frm, c.format);
  EXPECT_EQ(int64_t{image.black_level}, c.expected) << "override " << c.level;
  ASSERT_EQ(read, KV_OK);
  EXPECT_EQ(static_cast<uint32_t>(answered), image.black_level);
}

INSTANTIATE_TEST_SUITE_P(Overrides, BlackLevelOverride,
                         ::testing::Values(OverrideCase{100.0f, KV_MONO8, 100},
                                           OverrideCase{-5.0f, KV_MONO8, 0},
                                           OverrideCase{-65535.0f, KV_MONO16, 0},
                                           OverrideCase{-0.5f, KV_MONO8, 0}));

}  // namespace black_override
