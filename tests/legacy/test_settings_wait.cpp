// The single settings of the settings API on a fake legacy camera with the
// recording test family: the family's entry or the SetMode fallback, then
// the completion wait of 1000 calls 1 ms apart on the thread's clock.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_settings_family.h"

namespace settings_wait_test {

namespace {

using kvtest::SettingsCamera;
using kvtest::SettingsFamily;
using kvtest::SettingsFamilyRecord;

// Names the one SetMode argument that a setting replaces, so the fallback test can choose the
// expected value for each argument.
enum class Which { kExposure, kOffsetX, kOffsetY, kWidth, kHeight };

// One row per setting. The entry string serves three ends: it is compared with the name the family
// records, it selects the slot that Disable clears, and it labels failures.
struct SingleSetting {
  const char* entry;
  Which which;
  int32_t (*call)(ZTDEVICEHANDLE*, uint32_t);
};

const SingleSetting kSingles[] = {
    {"SetExposure", Which::kExposure, ztSetExposure},
    {"SetOffsetX", Which::kOffsetX, ztSetOffsetX},
    {"SetOffsetY", Which::kOffsetY, ztSetOffsetY},
    {"SetWidth", Which::kWidth, ztSetWidth},
    {"SetHeight", Which::kHeight, ztSetHeight},
};

// Each test gets a newly opened camera with known stored settings and a virtual clock at 0. The
// tests change the camera's own entry table without restoring it, which works because the camera
// is discarded in TearDown.
class SettingsWait : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_under_test_ = std::make_unique<SettingsCamera>();
    handle_ = camera_under_test_->handle();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ZtSettingsState* s = ztSettingsStateOf(camera_);
    // The stored values all differ from each other and from the values the tests pass in, so a
    // SetMode call with two arguments swapped or the wrong one replaced shows up.
    s->mode = 2;
    s->exposure = 1500;
    s->offset_x = 16;
    s->offset_y = 8;
    s->width = 800;
    s->height = 600;
    // The descriptor's 1600 x 1200 differs from the stored 800 x 600, so a test can tell whether a
    // width came from the descriptor or from the settings state.
    SettingsFamily().current.base = ZtModeDescriptor{1600, 1200, 1, 2, 2, 4, 0};
    // The clock starts after the open: the context's own waits keep real
    // time.
    clock_ = std::make_unique<fakehw::VirtualClock>(0);
  }
  // The clock goes first so that closing the camera runs on real time again, as opening it did.
  void TearDown() override {
    clock_.reset();
    camera_under_test_.reset();
  }
  // Empties one setting's slot in this camera's table, which sends that setting down the SetMode
  // path. A name that matches no slot changes nothing, so the strings must stay equal to those in
  // kSingles.
  void Disable(const char* entry) {
    CameraFtbl* t = &camera_->camera_ftbl;
    const std::string name(entry);
    if (name == "SetExposure") t->SetExposure = nullptr;
    if (name == "SetOffsetX") t->SetOffsetX = nullptr;
    if (name == "SetOffsetY") t->SetOffsetY = nullptr;
    if (name == "SetWidth") t->SetWidth = nullptr;
    if (name == "SetHeight") t->SetHeight = nullptr;
  }

  std::unique_ptr<SettingsCamera> camera_under_test_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  // Declared last, so it is also destroyed before the camera if TearDown has not already reset it.
  std::unique_ptr<fakehw::VirtualClock> clock_;
};

TEST_F(SettingsWait, OwnEntryThenTheWaitEndsWhenTheFamilyCompletes) {
  for (const SingleSetting& single : kSingles) {
    SettingsFamilyRecord& family = SettingsFamily();
    // The record is shared by all rounds. Without this reset the counts would add up, and the
    // second setting would show 502 completion calls instead of 251.
    family.single_calls.clear();
    family.complete_calls = 0;
    family.open_count_seen = 0;
    family.single_answer = 33;  // the entry's answer is the answer
    const uint32_t start = clock_->Now();
    family.complete_at_ms = start + 250;
    EXPECT_EQ(33, single.call(handle_, 77)) << single.entry;
    ASSERT_EQ(1u, family.single_calls.size()) << single.entry;
    EXPECT_EQ(single.entry, family.single_calls[0].first);
    EXPECT_EQ(77u, family.single_calls[0].second);
    EXPECT_EQ(start + 250, clock_->Now()) << single.entry;
    // The first call comes before any sleep: calls at 0, 1, ... 250 ms make 251 calls with 250
    // sleeps between them.
    EXPECT_EQ(251, family.complete_calls) << single.entry;
    EXPECT_EQ(1u, family.open_count_seen) << "the context is released before the wait";
    EXPECT_TRUE(family.set_mode_calls.empty());
  }
  EXPECT_EQ(0u, camera_->open_count);
}

// Here the clock advances by as many milliseconds as there are calls, so a sleep follows the last
// unsuccessful call too: 1000 calls and 1000 sleeps, against 251 and 250 when the change
// completes.
TEST_F(SettingsWait, AModeChangeThatNeverCompletesAnswers10After1000Ms) {
  SettingsFamily().complete_at_ms = SettingsFamilyRecord::kNever;
  for (const SingleSetting& single : kSingles) {
    SettingsFamily().complete_calls = 0;
    const uint32_t start = clock_->Now();
    EXPECT_EQ(KV_TIMEOUT, single.call(handle_, 5)) << single.entry;
    EXPECT_EQ(start + 1000, clock_->Now()) << single.entry;
    EXPECT_EQ(1000, SettingsFamily().complete_calls) << single.entry;
  }
  // The asynchronous gain setting is held to the same limit of 1000 calls as the single settings.
  SettingsFamily().complete_calls = 0;
  EXPECT_EQ(KV_TIMEOUT, ztSetGainAsync(handle_, 2.0f));
  EXPECT_EQ(1000, SettingsFamily().complete_calls);
  EXPECT_EQ(0u, camera_->open_count);
}

// The stored settings are never reset between rounds, yet each round expects the SetUp values in
// the other arguments. A fallback call must therefore pass 4242 on without leaving it in the
// state: after the exposure round, the offset round still expects an exposure of 1500.
TEST_F(SettingsWait, FallbackSetModeCarriesTheCurrentModeWithOneValueReplaced) {
  for (const SingleSetting& single : kSingles) {
    // Slots cleared in earlier rounds stay empty, which does no harm because each round calls only
    // the setting it has just disabled.
    Disable(single.entry);
    SettingsFamilyRecord& family = SettingsFamily();
    family.set_mode_calls.clear();
    family.set_mode_answer = 0;
    family.complete_at_ms = clock_->Now() + 3;
    EXPECT_EQ(KV_OK, single.call(handle_, 4242)) << single.entry;
    ASSERT_EQ(1u, family.set_mode_calls.size()) << single.entry;
    const kvtest::SetModeCall& call = family.set_mode_calls[0];
    EXPECT_EQ(2u, call.mode);
    EXPECT_EQ(single.which == Which::kExposure ? 4242u : 1500u, call.exposure) << single.entry;
    EXPECT_EQ(single.which == Which::kOffsetX ? 4242u : 16u, call.offset_x) << single.entry;
    EXPECT_EQ(single.which == Which::kOffsetY ? 4242u : 8u, call.offset_y) << single.entry;
    EXPECT_EQ(single.which == Which::kWidth ? 4242u : 800u, call.width) << single.entry;
    EXPECT_EQ(single.which == Which::kHeight ? 4242u : 600u, call.height) << single.entry;
    // The descriptor built from the current extended descriptor.
    EXPECT_EQ(1600u, call.descriptor.width);
    EXPECT_EQ(1200u, call.descriptor.height);
    EXPECT_EQ(4u, call.descriptor.color_filter);
    EXPECT_TRUE(family.single_calls.empty());
  }
}

TEST_F(SettingsWait, FallbackFailures) {
  camera_->camera_ftbl.SetExposure = nullptr;
  // The current descriptor cannot be read.
  SettingsFamily().current_answer = KV_NOT_SUPPORTED;
  // The descriptor error is not passed on: KV_NOT_SUPPORTED from the read becomes KV_INVALID_ARG,
  // and SetMode is not reached.
  EXPECT_EQ(KV_INVALID_ARG, ztSetExposure(handle_, 10));
  EXPECT_TRUE(SettingsFamily().set_mode_calls.empty());
  // Neither the entry nor SetMode.
  SettingsFamily().current_answer = KV_OK;
  camera_->camera_ftbl.SetMode = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSetExposure(handle_, 10));
  // SetMode's own failure is the answer.
  camera_->camera_ftbl.SetMode = kvtest::settings_family::SetMode;
  // An arbitrary code, distinct from the two answers above, shows that SetMode's result comes back
  // unchanged.
  SettingsFamily().set_mode_answer = 44;
  EXPECT_EQ(44, ztSetExposure(handle_, 10));
}

TEST_F(SettingsWait, GainAsyncStoresTheGainAndFallsBackToTheCurrentMode) {
  SettingsFamilyRecord& family = SettingsFamily();
  // With these limits the raw gain is a whole number, 25 steps plus the base of 5, so the exact
  // comparison below does not depend on rounding.
  family.gain_min = 0.0f;
  family.gain_max = 10.0f;
  family.gain_steps = 100;
  family.gain_base = 5;
  EXPECT_EQ(KV_OK, ztSetGainAsync(handle_, 2.5f));
  ASSERT_EQ(1u, family.set_gain_async_calls.size());
  EXPECT_FLOAT_EQ(2.5f, family.set_gain_async_calls[0]);
  EXPECT_EQ(30u, ztSettingsStateOf(camera_)->raw_gain);  // 100 x 2.5 / 10 + 5
  EXPECT_FLOAT_EQ(2.5f, ztSettingsStateOf(camera_)->gain_value);

  // The first call must have used the family's own entry, since exactly one SetMode call is
  // expected after this second one. That call carries the stored values with none replaced.
  camera_->camera_ftbl.SetGainAsync = nullptr;
  EXPECT_EQ(KV_OK, ztSetGainAsync(handle_, 1.0f));
  ASSERT_EQ(1u, family.set_mode_calls.size());
  const kvtest::SetModeCall& call = family.set_mode_calls[0];
  EXPECT_EQ(1500u, call.exposure);
  EXPECT_EQ(2u, call.mode);
  EXPECT_EQ(800u, call.width);
  EXPECT_EQ(1600u, call.descriptor.width);

  camera_->camera_ftbl.SetMode = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSetGainAsync(handle_, 1.0f));
}

}  // namespace

}  // namespace settings_wait_test
