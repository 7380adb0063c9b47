// The failure sweep's frame check (legacy_sweep_stream.h) on every camera of
// the sweep: a camera just opened delivers whole fields of its present mode,
// with data packing on too, and again after settings were changed and put
// back; every run leaves the acquisition and the camera's stream stopped; a
// camera without a mode in force is answered without starting anything; and
// a camera that sends nothing, or frames of another size than its mode, is
// answered too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/legacy_sweep_camera.h"
#include "tests/legacy/legacy_sweep_stream.h"

namespace legacy_sweep::stream_detail {
// The frame check with the kit's stream left off (start_stream false) or
// sending `extra_lines` lines a frame more than the present mode has.
std::string DeliverFrames(SweepCamera& camera, int count, bool start_stream,
                          uint32_t extra_lines);
}  // namespace legacy_sweep::stream_detail

namespace legacy_sweep_frames_test {

using legacy_sweep::CameraSpec;
using legacy_sweep::DeliversFrames;
using legacy_sweep::Family;
using legacy_sweep::SweepCamera;

// The library puts no mode in force when it opens a zt camera: the caller
// sets one before the first acquisition.
bool OpensWithoutAMode(Family family) { return family == Family::kZt; }

// Opens the camera; a camera that opens without a mode gets mode 0 at its
// full size.
void OpenWithAMode(SweepCamera& camera) {
  ASSERT_EQ("", camera.Open());
  if (OpensWithoutAMode(camera.spec().family)) {
    ASSERT_EQ(KV_OK, ztSetMode(camera.handle(), 1000, 0, 0, 0, 0, 0));
  }
}

const CameraSpec& SpecOf(const std::string& key) {
  for (const CameraSpec& spec : legacy_sweep::Cameras()) {
    if (spec.key == key) return spec;
  }
  ADD_FAILURE() << "no sweep camera " << key;
  return legacy_sweep::Cameras().front();
}

// Settings that change the frames or the camera's stream (data packing, the
// trigger) and the gain, each set to another value and put back as the
// library reported it.
void ChangeSettingsAndPutThemBack(ZTDEVICEHANDLE* handle) {
  const uint32_t packing = ztAcquisitionStateOf(handle->camera)->data_packing;
  ASSERT_EQ(KV_OK, ztEnableDataPacking(handle, packing != 0 ? 0 : 1));
  ASSERT_EQ(KV_OK, ztEnableDataPacking(handle, packing));
  uint32_t trigger = 0;
  uint32_t negative = 0;
  ASSERT_EQ(KV_OK, ztGetTrigger(handle, &trigger, &negative));
  ASSERT_EQ(KV_OK, ztSetTrigger(handle, trigger != 0 ? 0 : 1, negative));
  ASSERT_EQ(KV_OK, ztSetTrigger(handle, trigger, negative));
  uint16_t gain = 0;
  ASSERT_EQ(KV_OK, ztGetGain(handle, &gain));
  ASSERT_EQ(KV_OK, ztSetGain(handle, static_cast<uint16_t>(gain + 1)));
  ASSERT_EQ(KV_OK, ztSetGain(handle, gain));
}

// What a run leaves: no acquisition, and a USB 3.0 camera told to stop its
// stream.
void ExpectStopped(SweepCamera& camera) {
  EXPECT_EQ(0u, ztIsAcquisition(camera.handle()));
  const fakehw::DeviceState state = camera.State();
  const auto streaming = state.find("lusb3:streaming");
  if (streaming != state.end()) {
    EXPECT_EQ(0u, streaming->second);
  }
}

// The cameras by their keys (a key is the test's name too).
std::vector<std::string> CameraKeys() {
  std::vector<std::string> keys;
  for (const CameraSpec& spec : legacy_sweep::Cameras()) keys.push_back(spec.key);
  return keys;
}

class FramesOfTheMode : public ::testing::TestWithParam<std::string> {};

TEST_P(FramesOfTheMode, CameraJustOpenedDeliversThreeFields) {
  SweepCamera camera(SpecOf(GetParam()));
  ASSERT_NO_FATAL_FAILURE(OpenWithAMode(camera));
  EXPECT_EQ("", DeliversFrames(camera, 3));
  ExpectStopped(camera);
}

TEST_P(FramesOfTheMode, SettingsChangedAndPutBackDeliverAgainAndAgain) {
  SweepCamera camera(SpecOf(GetParam()));
  ASSERT_NO_FATAL_FAILURE(OpenWithAMode(camera));
  ASSERT_NO_FATAL_FAILURE(ChangeSettingsAndPutThemBack(camera.handle()));
  EXPECT_EQ("", DeliversFrames(camera, 3));
  ExpectStopped(camera);
  // A second run on the same camera: the first left nothing behind.
  EXPECT_EQ("", DeliversFrames(camera, 3));
  ExpectStopped(camera);
}

// Packed data (where the family packs) changes the frames' shape and size.
TEST_P(FramesOfTheMode, DataPackingOnDeliversThreeFields) {
  SweepCamera camera(SpecOf(GetParam()));
  ASSERT_NO_FATAL_FAILURE(OpenWithAMode(camera));
  ASSERT_EQ(KV_OK, ztEnableDataPacking(camera.handle(), 1));
  EXPECT_EQ("", DeliversFrames(camera, 3));
  ExpectStopped(camera);
}

INSTANTIATE_TEST_SUITE_P(LegacySweepFrames, FramesOfTheMode, ::testing::ValuesIn(CameraKeys()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// A zt camera just opened holds no mode: that is the answer, and nothing is
// started.
TEST(LegacySweepFramesCheck, CameraWithoutAModeIsAnsweredWithoutAnAcquisition) {
  SweepCamera camera(SpecOf("zt"));
  ASSERT_EQ("", camera.Open());
  const std::string answer = DeliversFrames(camera, 3);
  EXPECT_NE(std::string::npos, answer.find("no present mode")) << answer;
  ExpectStopped(camera);
}

// A camera that sends nothing, or frames two lines taller than its mode,
// delivers no field: the check says so, stops everything, and the camera
// delivers again afterwards.
TEST(LegacySweepFramesCheck, NoStreamOrFramesOfAnotherSizeAreAnswered) {
  struct Case {
    const char* key;
    bool start_stream;
    uint32_t extra_lines;
  };
  const Case cases[] = {
      {"zk_cmv4000", false, 0},
      {"zk_cmv4000", true, 2},
      {"za", true, 2},
      {"ze_icx", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << (c.start_stream ? ", taller frames" : ", no stream"));
    SweepCamera camera(SpecOf(c.key));
    ASSERT_NO_FATAL_FAILURE(OpenWithAMode(camera));
    const std::string answer =
        legacy_sweep::stream_detail::DeliverFrames(camera, 1, c.start_stream, c.extra_lines);
    EXPECT_NE(std::string::npos, answer.find("no field came")) << answer;
    ExpectStopped(camera);
    EXPECT_EQ("", DeliversFrames(camera, 3));
  }
}

}  // namespace legacy_sweep_frames_test
