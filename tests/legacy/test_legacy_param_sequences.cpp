// Random parameter sequences on the legacy kit cameras through the
// third-generation API (legacy_param_sequences.h): each camera a seeded
// sequence of sets, acquisitions and images, every step checked against the
// invariants of tests/matrix/param_sequences.h.
//
// CTest runs a deterministic sample (kSampleSteps steps a camera from seed
// 1); KV_PARAM_SEQUENCES_STEPS=N and KV_PARAM_SEQUENCES_SEED=S run longer or
// other sequences (param_sequences_checks.h). A violation is shrunk to its
// fewest steps and printed as a line of legacy_param_sequences_cases.csv;
// the lines of that table run again every time, and
// legacy_param_sequences_open.csv lists the violations not mended yet
// (reported, not failed).
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "tests/legacy/legacy_param_sequences.h"
#include "tests/legacy/legacy_sweep_kv3.h"
#include "tests/legacy/legacy_sweep_tables.h"
#include "tests/matrix/param_sequences_checks.h"
#include "tests/matrix/param_sequences_tables.h"
#include "tests/support/failure_sweep_steps.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "legacy/ztApi.h"
#include "legacy/ztFrameBuffer.h"

namespace legacy_param_sequences_test {
namespace {

// Each step reads every listed name and its range (about 130 names): some
// 0.15 s a step in the sanitizer build.
constexpr size_t kSampleSteps = 25;

// The legacy sensor handlers, as the product installs them at its start.
class SensorLayer : public ::testing::Environment {
 public:
  void SetUp() override { LegacySalInstall(); }
};
const ::testing::Environment* const kSensorLayer = ::testing::AddGlobalTestEnvironment(new SensorLayer);

// A working folder of the run's own.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new sweep_steps::WorkingFolder("kv_legacy_sequences"));

std::vector<legacy_sweep::CameraSpec> SequenceCameras() {
  return legacy_sequences::Cameras(legacy_sweep_tables::OpenViolations());
}

// The violations not mended yet: "<camera>|<invariant>|<name>" -> reason;
// a line of the camera "kv3:*" holds for every camera.
const std::map<std::string, std::string>& Open() {
  static const std::map<std::string, std::string> open = [] {
    std::map<std::string, std::string> lines;
    for (const auto& [key, reason] : seq::ReadOpen(KV_LEGACY_SEQUENCES_OPEN)) {
      if (key.rfind("kv3:*|", 0) != 0) {
        lines[key] = reason;
        continue;
      }
      for (const legacy_sweep::CameraSpec& spec : SequenceCameras()) {
        lines.emplace(matrix::RowKey(legacy_sequences::RowOf(spec)) + key.substr(5), reason);
      }
    }
    return lines;
  }();
  return open;
}

// Hands the camera to the sequences once.
void Present(const legacy_sweep::CameraSpec& spec) {
  static std::set<std::string> presented;
  if (presented.count(spec.key) != 0) return;
  static const std::vector<legacy_sweep::Kv3Name> names = legacy_sweep::Kv3NamesFrom(KV_KV3_PARAM_NAMES);
  ASSERT_FALSE(names.empty()) << KV_KV3_PARAM_NAMES;
  const std::string failure = legacy_sequences::PresentToSequences(spec, names);
  ASSERT_TRUE(failure.empty()) << spec.key << ": " << failure;
  presented.insert(spec.key);
}

std::string CameraName(const ::testing::TestParamInfo<legacy_sweep::CameraSpec>& info) {
  return seq::TestName(info.param.key);
}

class LegacyParamSequences : public ::testing::TestWithParam<legacy_sweep::CameraSpec> {};

TEST_P(LegacyParamSequences, EveryStepKeepsTheInvariants) {
  ASSERT_NO_FATAL_FAILURE(Present(GetParam()));
  seq::ExpectGeneratedRunKeepsTheInvariants(legacy_sequences::RowOf(GetParam()), seq::RunSteps(kSampleSteps),
                                            Open());
}

INSTANTIATE_TEST_SUITE_P(Cameras, LegacyParamSequences, ::testing::ValuesIn(SequenceCameras()), CameraName);

// The zk line's kit cameras stream by themselves once the library started
// their data path: frames of the window, depth and packing the camera's
// registers hold, which the library's field queue hands out whole, of the
// size of the fixture's mode (the whole sensor, SweepCamera::whole_width and
// whole_height).
std::vector<legacy_sweep::CameraSpec> StreamingCameras() {
  std::vector<legacy_sweep::CameraSpec> cameras;
  for (const legacy_sweep::CameraSpec& spec : SequenceCameras()) {
    if (spec.family == legacy_sweep::Family::kZk) cameras.push_back(spec);
  }
  return cameras;
}

class LegacyKitAcquisitionStream : public ::testing::TestWithParam<legacy_sweep::CameraSpec> {};

TEST_P(LegacyKitAcquisitionStream, FieldsHaveTheWindowTheCameraIsProgrammedTo) {
  legacy_sequences::Presented presented(GetParam());
  ASSERT_TRUE(presented.StreamFrames());
  legacy_sweep::SweepCamera& camera = presented.camera();
  const std::string opened = camera.Open();
  ASSERT_TRUE(opened.empty()) << opened;
  fakehw::LegacyUsb3Camera* kit = camera.harness().kit_camera();
  ZTDEVICEHANDLE* handle = camera.handle();

  ASSERT_EQ(KV_OK, ztStartAcquisition(handle));
  ZtFieldRecord* field = nullptr;
  const int32_t waited = ztWaitForField(handle, 3000);
  const int32_t taken = waited == KV_OK ? ztAcquireField(handle, &field) : waited;
  const uint32_t width = taken == KV_OK ? field->image_width : 0;
  const uint32_t height = taken == KV_OK ? field->image_height : 0;
  const uint32_t bytes = taken == KV_OK ? field->data_bytes : 0;
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle));
  ASSERT_EQ(KV_OK, taken);

  EXPECT_LE(1, kit->acquisition_streams());
  const fakehw::ZaStreamFrame sent = kit->acquisition_frame();
  EXPECT_EQ(camera.whole_width(), sent.width);
  EXPECT_EQ(camera.whole_height(), sent.height);
  EXPECT_EQ(camera.whole_width(), width);
  EXPECT_EQ(camera.whole_height(), height);
  // Unpacked data above 8 bits: a 16-bit word a pixel.
  const uint32_t sample = sent.bits == 8 ? 1 : 2;
  if (!sent.packed) {
    EXPECT_EQ(width * height * sample, bytes);
  }
  EXPECT_TRUE(camera.Close());
}

INSTANTIATE_TEST_SUITE_P(Cameras, LegacyKitAcquisitionStream, ::testing::ValuesIn(StreamingCameras()),
                         CameraName);

// Through the third-generation API the same stream gives images: each field
// names the timing set the library wrote for the mode in force, whose
// exposure is the one the sensor set (its shortest, for the open's
// exposure of 0), and the API's own exposure, read back from the camera, is
// that one too, so the image wait takes the fields. The image is as high as
// the fixture's mode and carries the exposure the getter answers.
TEST_P(LegacyKitAcquisitionStream, Kv3ImagesComeFromTheStream) {
  legacy_sequences::Presented presented(GetParam());
  ASSERT_TRUE(presented.StreamFrames());
  KVHANDLE handle = nullptr;
  const std::string failure = presented.Open(&handle);
  ASSERT_TRUE(failure.empty()) << failure;
  int32_t exposure = -1;
  EXPECT_EQ(KV_OK, kvGetParamInt(handle, "exposure", &exposure));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle));
  KV_IMG image{};
  image.size = sizeof(KV_IMG);
  const int32_t got = kvGetImage(handle, 5000, &image);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle));
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
  ASSERT_EQ(KV_OK, got);
  EXPECT_EQ(presented.camera().whole_height(), image.height);
  EXPECT_NE(0u, image.width);
  EXPECT_LT(0, exposure) << "the sensor's shortest exposure, not the 0 the open asks for";
  EXPECT_EQ(static_cast<uint32_t>(exposure), image.exposure_us);
}

// The kept cases: each runs again on its camera and shows no violation
// that is not open.
class LegacyParamSequenceCases : public ::testing::TestWithParam<seq::Case> {};

TEST_P(LegacyParamSequenceCases, StaysMended) {
  const seq::Case& c = GetParam();
  for (const legacy_sweep::CameraSpec& spec : SequenceCameras()) {
    const matrix::Row row = legacy_sequences::RowOf(spec);
    if (matrix::RowKey(row) != c.camera) continue;
    ASSERT_NO_FATAL_FAILURE(Present(spec));
    seq::ExpectCaseStaysMended(row, c, Open());
    return;
  }
  FAIL() << "no camera " << c.camera;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LegacyParamSequenceCases);
INSTANTIATE_TEST_SUITE_P(Kept, LegacyParamSequenceCases,
                         ::testing::ValuesIn(seq::KeptCases(KV_LEGACY_SEQUENCES_CASES)), seq::CaseName);

}  // namespace
}  // namespace legacy_param_sequences_test
