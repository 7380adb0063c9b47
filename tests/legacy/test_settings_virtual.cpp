// The single settings on the virtual camera of the legacy camera harness,
// initialised by ztInitializeHardware as a zk camera whose family entries
// (and common functions) are the recording test family: the entries the
// initialisers placed are the ones the settings reach, and the completion
// wait runs on the thread's virtual clock.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "legacy/ztApi.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_settings_family.h"

namespace settings_virtual_test {

namespace {

using kvtest::LegacyCameraHarness;
using kvtest::SettingsFamily;
using kvtest::SettingsFamilyRecord;

constexpr uint32_t kZkModel = 0x5A4B5331;  // "ZKS1"

struct Single {
  const char* entry;
  int32_t (*call)(ZTDEVICEHANDLE*, uint32_t);
  // Clears the entry in an entry set.
  void (*clear)(CameraFtbl*);
};

const Single kSingles[] = {
    {"SetExposure", ztSetExposure, [](CameraFtbl* t) { t->SetExposure = nullptr; }},
    {"SetOffsetX", ztSetOffsetX, [](CameraFtbl* t) { t->SetOffsetX = nullptr; }},
    {"SetOffsetY", ztSetOffsetY, [](CameraFtbl* t) { t->SetOffsetY = nullptr; }},
    {"SetWidth", ztSetWidth, [](CameraFtbl* t) { t->SetWidth = nullptr; }},
    {"SetHeight", ztSetHeight, [](CameraFtbl* t) { t->SetHeight = nullptr; }},
};

class SettingsOnVirtualCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<LegacyCameraHarness>(kZkModel, true, 0, 0);
    harness_->SetModelRows(
        {{{kZkModel, 0, 0}, "zk_SETTINGS.TM", 127, zk_InitFtbl, 5, kZtModelChoiceNone}});
    harness_->AddResource(127, "-Name=settings\r\n");
    // The recording family as the zk family's entries and as the common
    // functions (the descriptors and the completion come from there).
    kvtest::InstallSettingsFamily(&harness_->family());
    previous_common_ = ztSetFamilyEntrySet(kEntrySetCommon, &harness_->family());
  }
  void TearDown() override {
    clock_.reset();
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    ztSetFamilyEntrySet(kEntrySetCommon, previous_common_);
    harness_.reset();
  }
  // Opens and initialises the camera, sets its current mode and starts the
  // virtual clock; false (and a failure) when the camera does not come up.
  bool Bring() {
    handle_ = harness_->Open();
    if (handle_ == nullptr) return false;
    const int32_t init = ztInitializeHardware(handle_);
    EXPECT_EQ(KV_OK, init);
    if (init != KV_OK) return false;
    camera_ = handle_->camera;
    EXPECT_EQ(5u, camera_->model_family);
    ZtSettingsState* s = ztSettingsStateOf(camera_);
    s->mode = 1;
    s->exposure = 2500;
    s->offset_x = 32;
    s->offset_y = 16;
    s->width = 1024;
    s->height = 768;
    SettingsFamily().current.base = ZtModeDescriptor{2048, 1536, 1, 1, 1, 0, 0};
    // The open and the initialisation keep real time; the waits under test
    // run on the virtual clock.
    clock_ = std::make_unique<fakehw::VirtualClock>(0);
    return true;
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  const CameraFtbl* previous_common_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  std::unique_ptr<fakehw::VirtualClock> clock_;
};

TEST_F(SettingsOnVirtualCamera, TheWaitEndsWhenTheFamilyReportsCompletion) {
  ASSERT_TRUE(Bring());
  for (const Single& single : kSingles) {
    SettingsFamilyRecord& family = SettingsFamily();
    family.single_calls.clear();
    family.complete_calls = 0;
    family.open_count_seen = 0;
    family.single_answer = KV_OK;
    const uint32_t start = clock_->Now();
    family.complete_at_ms = start + 40;
    EXPECT_EQ(KV_OK, single.call(handle_, 640)) << single.entry;
    ASSERT_EQ(1u, family.single_calls.size()) << single.entry;
    EXPECT_EQ(single.entry, family.single_calls[0].first);
    EXPECT_EQ(640u, family.single_calls[0].second);
    EXPECT_EQ(start + 40, clock_->Now()) << single.entry;
    EXPECT_EQ(41, family.complete_calls) << single.entry;
    EXPECT_EQ(1u, family.open_count_seen) << single.entry << ": the wait holds no context";
  }
  EXPECT_TRUE(SettingsFamily().set_mode_calls.empty());
  EXPECT_EQ(0u, camera_->open_count);
}

TEST_F(SettingsOnVirtualCamera, AChangeThatNeverCompletesAnswers10After1000VirtualMs) {
  ASSERT_TRUE(Bring());
  SettingsFamily().complete_at_ms = SettingsFamilyRecord::kNever;
  for (const Single& single : kSingles) {
    SettingsFamily().complete_calls = 0;
    const uint32_t start = clock_->Now();
    EXPECT_EQ(KV_TIMEOUT, single.call(handle_, 7)) << single.entry;
    EXPECT_EQ(start + 1000, clock_->Now()) << single.entry;
    EXPECT_EQ(1000, SettingsFamily().complete_calls) << single.entry;
  }
  EXPECT_EQ(0u, camera_->open_count);
}

// A family without the setting's own entry: the initialiser leaves the slot
// empty and the setting goes through SetMode with the current mode.
TEST_F(SettingsOnVirtualCamera, WithoutItsEntryTheSettingSetsTheCurrentModeWithOneValueReplaced) {
  for (const Single& single : kSingles) {
    SCOPED_TRACE(single.entry);
    kvtest::InstallSettingsFamily(&harness_->family());
    single.clear(&harness_->family());
    ASSERT_TRUE(Bring());
    SettingsFamily().complete_at_ms = clock_->Now() + 2;
    EXPECT_EQ(KV_OK, single.call(handle_, 4000));
    EXPECT_TRUE(SettingsFamily().single_calls.empty());
    ASSERT_EQ(1u, SettingsFamily().set_mode_calls.size());
    const kvtest::SetModeCall& call = SettingsFamily().set_mode_calls[0];
    const std::string entry = single.entry;
    EXPECT_EQ(1u, call.mode);
    EXPECT_EQ(entry == "SetExposure" ? 4000u : 2500u, call.exposure);
    EXPECT_EQ(entry == "SetOffsetX" ? 4000u : 32u, call.offset_x);
    EXPECT_EQ(entry == "SetOffsetY" ? 4000u : 16u, call.offset_y);
    EXPECT_EQ(entry == "SetWidth" ? 4000u : 1024u, call.width);
    EXPECT_EQ(entry == "SetHeight" ? 4000u : 768u, call.height);
    EXPECT_EQ(2048u, call.descriptor.width) << "the descriptor of the current mode";
    EXPECT_EQ(1536u, call.descriptor.height);
    clock_.reset();
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }
}

}  // namespace

}  // namespace settings_virtual_test
