// Settings API on a fake legacy camera with the recording test family: modes
// and their text, trigger, frame rate, gain, factory information, frame
// counters and the handle and argument checks of every member.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_float_word.h"
#include "tests/support/legacy_settings_family.h"
#include "tests/support/log_capture.h"

namespace settings_test {

namespace {

using kvtest::FloatWord;
using kvtest::SettingsCamera;
using kvtest::SettingsFamily;
using kvtest::SettingsFamilyRecord;

// Drives the zt settings calls through one handle on a fake camera and checks three things: the
// answer, the state kept in the camera context, and what reached the family's entries. Before each
// test the fixture builds a fresh camera with mode 3 set. The tests then vary the family number,
// the function table entries and the answers preset in the SettingsFamily record, and read back
// the calls it recorded. Table rows share that camera and record, so a row's expectation may rest
// on the row before it unless the loop resets the field. The last part swaps in small recording
// entries and walks a table of members to check handles and null outputs.
class Settings : public ::testing::Test {
 protected:
  // Each value of the current mode is different, so a test that sees the mode applied again can
  // tell from the recorded call which state field went into which argument.
  void SetUp() override {
    camera_under_test_ = std::make_unique<SettingsCamera>();
    handle_ = camera_under_test_->handle();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // handle. camera_ is read from the handle only after this check.
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ZtSettingsState* s = state();
    s->mode = 3;
    s->exposure = 1000;
    s->offset_x = 8;
    s->offset_y = 4;
    s->width = 640;
    s->height = 480;
    // 100 frames per second at most, 1 at least.
    s->mode_timing[3] = FloatWord(0.01f);
    // The two timing words hold floats, as frame times rather than rates: 1 / 0.01 = 100 and 1 /
    // 1.0 = 1. The shorter time therefore gives the upper limit of the rate.
    s->mode_timing_max[3] = FloatWord(1.0f);
    // The third value is the field count (1 prints as "p"), the sixth the colour filter (1 prints
    // as "RGGB") and the last the flags. The mode text tests rely on these defaults.
    SettingsFamily().descriptors[3] = ZtModeDescriptor{1280, 960, 1, 1, 1, 1, 0};
    // With the thread marked as running, the status-thread rule cannot turn a mode set into
    // KV_NO_DEVICES_FOUND. Tests of that rule clear the flag themselves.
    camera_->status_thread_running = 1;
    // A set mode chooses the correction neighbours again, asking the current
    // mode and its skipping: the library's answers from the context's mode
    // rows (four modes).
    camera_->camera_ftbl.GetModeEx = zf_GetModeEx;
    camera_->camera_ftbl.GetModeSkipping = com_GetModeSkipping;
    *ztctx::mode_count(camera_) = 4;
  }
  // handle_ and camera_ come from the object released here, so nothing may use them after this
  // step.
  void TearDown() override {
    camera_under_test_.reset();
  }
  // Looks the state up from camera_ at each call, so it may be used only once SetUp has filled
  // camera_.
  ZtSettingsState* state() { return ztSettingsStateOf(camera_); }

  // The only owner in the fixture; the two raw pointers below are borrowed from it.
  std::unique_ptr<SettingsCamera> camera_under_test_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// The low four bits carry the trigger mode and bit 4 the option: 0x14 is stored as mode 4 with
// option 1. Bit 5 is accepted and dropped, so 0x22 gives mode 2 with option 0. A plain 2 is
// refused although 0x12 and 0x22 are taken.
TEST_F(Settings, TriggerModesAreAcceptedByTheirLowBits) {
  // The rows depend on their order. A refused mode must leave the stored one alone, so its row
  // names what the row before it stored: 2 still reads 4, and 5 still reads the 2 left by 0x22.
  // Moving a row changes the expected values of the next refused one.
  struct Case {
    uint32_t mode;
    int32_t result;
    uint32_t stored_mode;
    uint32_t option;
  } cases[] = {
      {0, KV_OK, 0, 0},     {1, KV_OK, 1, 0},     {3, KV_OK, 3, 0},
      {4, KV_OK, 4, 0},     {2, KV_INVALID_ARG, 4, 0},
      {0x12, KV_OK, 2, 1},  {0x14, KV_OK, 4, 1},  {0x22, KV_OK, 2, 0},
      {5, KV_INVALID_ARG, 2, 0},  {0x1F, KV_INVALID_ARG, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, ztSetTrigger(handle_, c.mode, 1)) << c.mode;
    // Starting at 99, which no row stores, shows that ztGetTrigger really wrote both outputs.
    uint32_t mode = 99, negative = 99;
    ASSERT_EQ(KV_OK, ztGetTrigger(handle_, &mode, &negative));
    EXPECT_EQ(c.stored_mode, mode) << c.mode;
    // This holds for refused rows too, since the first row is accepted and stores the 1 that they
    // must leave in place.
    EXPECT_EQ(1u, negative);
    EXPECT_EQ(c.option, state()->trigger_option) << c.mode;
  }
  // The message prints the whole argument in decimal, with the option bit still in it: 0x12
  // appears as 18, not as the stored mode 2. It is written at log level 1 and no longer at level
  // 2.
  const std::string log = kvtest::LoggedAt(1, [&] { ztSetTrigger(handle_, 0x12, 0); });
  EXPECT_NE(std::string::npos, log.find("ztSetTrigger : dwMode=18 bNeg=0\n")) << log;
  EXPECT_EQ("", kvtest::LoggedAt(2, [&] { ztSetTrigger(handle_, 1, 0); }));
}

// The trigger is kept either way; the answer is the re-applied mode's, so a
// mode the camera refused is not reported as a trigger set-up that worked.
TEST_F(Settings, TriggerRecordReappliesTheModeOutsideTheZtFamily) {
  // The mode is applied again only when the record asks for it and the family is not 0; the rows
  // show it for families 2 and 5. Where no call is made, the preset answer 33 cannot reach the
  // result, so those rows still expect KV_OK.
  struct Case {
    uint32_t family;
    uint16_t apply;
    size_t set_mode_calls;
    int32_t set_mode_answer;
    int32_t result;
  } cases[] = {{2, 1, 1, KV_OK, KV_OK}, {2, 0, 0, KV_OK, KV_OK},
               {0, 1, 0, KV_OK, KV_OK}, {5, 1, 1, KV_OK, KV_OK},
               {2, 1, 1, 33, 33},       {5, 1, 1, KV_TIMEOUT, KV_TIMEOUT},
               {2, 0, 0, 33, KV_OK},    {0, 1, 0, 33, KV_OK}};
  for (const Case& c : cases) {
    camera_->model_family = c.family;
    // The recorded calls add up across rows, so the list is emptied to count the calls of this row
    // alone.
    SettingsFamily().set_mode_calls.clear();
    SettingsFamily().set_mode_answer = c.set_mode_answer;
    // Cleared so that the 1 expected below must come from this row's record.
    state()->trigger_mode = 0;
    // The mode 0x11 splits as in ztSetTrigger, into mode 1 and option 1. The 7 is a flag that must
    // be stored as 1, and the last field asks for the mode to be applied again.
    const ZtTriggerRecord record{sizeof(ZtTriggerRecord), 0x11, 7, c.apply};
    EXPECT_EQ(c.result, ztSetTriggerEx(handle_, &record))
        << c.family << " answer " << c.set_mode_answer;
    EXPECT_EQ(1u, state()->trigger_mode);
    EXPECT_EQ(1u, state()->trigger_negative) << "any non-zero flag is stored as 1";
    EXPECT_EQ(1u, state()->trigger_option);
    // This has to be fatal, because the block below indexes the first recorded call.
    ASSERT_EQ(c.set_mode_calls, SettingsFamily().set_mode_calls.size()) << c.family;
    if (c.set_mode_calls == 1) {
      const kvtest::SetModeCall& call = SettingsFamily().set_mode_calls[0];
      // The record carries no mode values, so everything in the call comes from the state SetUp
      // stored, and the descriptor is the one looked up for mode 3.
      EXPECT_EQ(1000u, call.exposure);
      EXPECT_EQ(3u, call.mode);
      EXPECT_EQ(1280u, call.descriptor.width);
      EXPECT_EQ(8u, call.offset_x);
      EXPECT_EQ(4u, call.offset_y);
      EXPECT_EQ(640u, call.width);
      EXPECT_EQ(480u, call.height);
    }
  }
  // Mode 2 without higher bits is refused here just as ztSetTrigger refuses it, even with the
  // apply field set.
  const ZtTriggerRecord refused{sizeof(ZtTriggerRecord), 2, 0, 1};
  EXPECT_EQ(KV_INVALID_ARG, ztSetTriggerEx(handle_, &refused));
  EXPECT_EQ(KV_INVALID_ARG, ztSetTriggerEx(handle_, nullptr));
}

// The range is that of the current mode, 1 to 100 frames per second from SetUp's timing, and both
// ends are allowed. Families 0 and 1 refuse each rate they are given here.
TEST_F(Settings, FrameRateIsKeptWithinTheModesRangeOnItsFamilies) {
  const char kMessage[] = "Setting of Framerate is not supported for this camera family\n";
  // The NaN row guards the form of the range check. NaN compares false with everything, so a check
  // that only looks for "below the minimum or above the maximum" would let it through.
  struct Case {
    uint32_t family;
    float rate;
    int32_t result;
    float stored;
    float read;  // ztGetFPS afterwards
  } cases[] = {
      {0, 50.0f, KV_NOT_SUPPORTED, 25.0f, 100.0f},
      {1, 50.0f, KV_NOT_SUPPORTED, 25.0f, 100.0f},
      {2, 50.0f, KV_OK, 50.0f, 50.0f},
      {2, 150.0f, KV_INVALID_ARG, 25.0f, 25.0f},
      {2, 0.5f, KV_INVALID_ARG, 25.0f, 25.0f},
      {2, 100.0f, KV_OK, 100.0f, 100.0f},
      {2, 1.0f, KV_OK, 1.0f, 1.0f},
      {2, std::numeric_limits<float>::quiet_NaN(), KV_INVALID_ARG, 25.0f, 25.0f},
      {3, 10.0f, KV_OK, 10.0f, 10.0f},
      {5, 10.0f, KV_OK, 10.0f, 10.0f},
      {6, 10.0f, KV_OK, 10.0f, 10.0f},
  };
  for (const Case& c : cases) {
    camera_->model_family = c.family;
    // 25 lies within the range and is none of the rates tried, so a refused row shows that the
    // earlier rate survived.
    state()->requested_fps = 25.0f;
    int32_t result = -1;
    // The call runs inside the log capture, so its answer leaves through the captured variable
    // while LoggedAt returns the text.
    const std::string log = kvtest::LoggedAt(3, [&] { result = ztSetFPS(handle_, c.rate); });
    EXPECT_EQ(c.result, result) << c.family << " " << c.rate;
    // Checked in both directions: the message must appear for an unsupported family and must be
    // missing for a rate that was accepted or merely out of range.
    EXPECT_EQ(c.result == KV_NOT_SUPPORTED, log.find(kMessage) != std::string::npos)
        << c.family << ": " << log;
    EXPECT_FLOAT_EQ(c.stored, state()->requested_fps) << c.family << " " << c.rate;
    // On families 0 and 1 the rate read is the mode's fastest, 1 / 0.01 = 100, although 25 is
    // stored. The other families listed read back the stored rate.
    float read = 0;
    ASSERT_EQ(KV_OK, ztGetFPS(handle_, &read));
    EXPECT_FLOAT_EQ(c.read, read) << c.family << " " << c.rate;
  }
  camera_->model_family = 0;
  // The refusal is logged at level 3, as the loop above shows, but not at level 4.
  EXPECT_EQ("", kvtest::LoggedAt(4, [&] { ztSetFPS(handle_, 5.0f); }));
}

// The text is built from the mode number, the size, "p" or "i" for 1 or 2 fields, the filter name
// and the optional marks. The trailing spaces belong to the text and are compared as well.
TEST_F(Settings, ModeTextByRawAndEightBitFlags) {
  struct Case {
    bool raw;
    uint32_t flags;
    uint32_t fields;
    uint32_t filter;
    const char* text;
  } cases[] = {
      {false, 0, 1, 0, "3: 1280x960p BW   "},
      {true, 0, 1, 1, "3: 1280x960p RGGB (RAW)  "},
      {false, kZtModeFlag8Bit, 2, 4, "3: 1280x960i BGGR  8bpp  "},
      {true, kZtModeFlag8Bit, 1, 6, "3: 1280x960p GBRG  8bpp (RAW)  "},
      {false, 0, 1, 2, "3: 1280x960p CMYG   "},
      {false, 0, 1, 3, "3: 1280x960p RGR   "},
      {false, 0, 1, 5, "3: 1280x960p GRBG   "},
  };
  for (const Case& c : cases) {
    // The descriptor supplies the size, the field count, the filter and the 8-bit mark. The raw
    // mark does not come from here but from the mode row set next.
    SettingsFamily().descriptors[3] =
        ZtModeDescriptor{1280, 960, c.fields, 1, 1, c.filter, c.flags};
    *ztModeRowFlagsOf(camera_, 3) = c.raw ? kZtModeFlagRaw | 1u : 1u;
    char text[kZtModeTextSize];
    // Filling the buffer first means a missing terminator would show up as extra "z" characters in
    // the comparison.
    std::memset(text, 'z', sizeof(text));
    ASSERT_EQ(KV_OK, ztGetModeDescriptorString(handle_, 3, text, sizeof(text)));
    EXPECT_STREQ(c.text, text);
  }
}

// The length counts the terminating zero, so at most length - 1 characters arrive and the result
// always ends in a zero. With length 10 the nine characters "3: 1280x9" remain; length 1 leaves
// only the zero. A cut text is still answered with KV_OK.
TEST_F(Settings, ModeTextIsCutWithinTheCallersLength) {
  // The full text has 3 + 9 + 1 + 4 + 3 = 20 characters, so 21 is the smallest length that keeps
  // all of it and 20 loses the last space.
  struct Case {
    uint32_t length;
    const char* text;
  } cases[] = {{10, "3: 1280x9"},
               {1, ""},
               {2, "3"},
               {20, "3: 1280x960p RGGB  "},  // one short of the text's 20 and zero
               {21, "3: 1280x960p RGGB   "}};
  for (const Case& c : cases) {
    char text[32];
    std::memset(text, 'z', sizeof(text));
    ASSERT_EQ(KV_OK, ztGetModeDescriptorString(handle_, 3, text, c.length)) << c.length;
    EXPECT_STREQ(c.text, text) << c.length;
    // Index c.length is the first byte outside the caller's buffer. The array has 32 bytes, so the
    // largest length, 21, still leaves that byte there to look at.
    EXPECT_EQ('z', text[c.length]) << "nothing written past the length";
  }
}

TEST_F(Settings, ModeTextRefusals) {
  char text[64] = {};
  // A filter index past the name table.
  SettingsFamily().descriptors[3].color_filter = 7;
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptorString(handle_, 3, text, sizeof(text)));
  // As a signed number this index would be -1 and would pass a check against the upper end alone,
  // so it must be refused as the large unsigned value it is.
  SettingsFamily().descriptors[3].color_filter = 0xFFFFFFFFu;
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptorString(handle_, 3, text, sizeof(text)));
  // The family's answer for an unknown mode, 12 without the entry.
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptorString(handle_, 9, text, sizeof(text)));
  camera_->camera_ftbl.GetModeDescriptor = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetModeDescriptorString(handle_, 3, text, sizeof(text)));
  // The table entry is still empty here, yet the answer is KV_INVALID_ARG. The length and the text
  // pointer are therefore checked before the entry is looked at.
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptorString(handle_, 3, text, 0));
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptorString(handle_, 3, nullptr, 10));
}

// The thread is needed when the status entry is set, or when the cooler entry is set on a cooled
// camera. A cooler entry on an uncooled camera does not count.
TEST_F(Settings, SetModeNeedsTheStatusThreadOfAPollingFamily) {
  camera_->model_family = 2;
  // The second row sets the order of the answers: with the thread missing, KV_NO_DEVICES_FOUND
  // replaces even the 33 the camera gave. The last row shows that 33 comes through when no polling
  // entry applies.
  struct Case {
    bool poll_status;
    bool poll_cooler;
    bool cooled;
    uint32_t thread_running;
    int32_t set_mode_answer;
    int32_t result;
  } cases[] = {
      {true, false, false, 0, KV_OK, KV_NO_DEVICES_FOUND},
      {true, false, false, 0, 33, KV_NO_DEVICES_FOUND},
      {true, false, false, 1, KV_OK, KV_OK},
      {false, true, false, 0, KV_OK, KV_OK},
      {false, true, true, 0, KV_OK, KV_NO_DEVICES_FOUND},
      {false, false, false, 0, 33, 33},
  };
  for (const Case& c : cases) {
    // One function serves both entries, because the rule under test depends on whether an entry is
    // set and not on what it does.
    camera_->camera_ftbl.PollStatus = c.poll_status ? kvtest::settings_family::PollStatus : nullptr;
    camera_->camera_ftbl.PollCooler = c.poll_cooler ? kvtest::settings_family::PollStatus : nullptr;
    ztCameraIdentityOf(camera_)->cooled = c.cooled ? 1 : 0;
    camera_->status_thread_running = c.thread_running;
    SettingsFamily().set_mode_answer = c.set_mode_answer;
    SettingsFamily().set_mode_calls.clear();
    EXPECT_EQ(c.result, ztSetMode(handle_, 500, 3, 0, 2, 320, 240));
    // One call is expected in each row, including those answered with KV_NO_DEVICES_FOUND: the
    // mode goes to the camera first and the thread rule only changes the answer.
    ASSERT_EQ(1u, SettingsFamily().set_mode_calls.size());
    const kvtest::SetModeCall& call = SettingsFamily().set_mode_calls[0];
    EXPECT_EQ(500u, call.exposure);
    EXPECT_EQ(1280u, call.descriptor.width);
    EXPECT_EQ(2u, call.offset_y);
    EXPECT_EQ(320u, call.width);
    EXPECT_EQ(240u, call.height);
  }
}

TEST_F(Settings, SetModeRefusesAModeWithoutDescriptor) {
  SettingsFamily().set_mode_calls.clear();
  // Mode 9 has no descriptor, so the call must stop before the family's SetMode entry. The empty
  // call list proves it.
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 500, 9, 0, 0, 320, 240));
  EXPECT_TRUE(SettingsFamily().set_mode_calls.empty());
  // The status-thread rule follows whatever the mode gave.
  camera_->camera_ftbl.PollStatus = kvtest::settings_family::PollStatus;
  // With the thread stopped, the same refused mode now answers KV_NO_DEVICES_FOUND instead of
  // KV_INVALID_ARG.
  camera_->status_thread_running = 0;
  EXPECT_EQ(KV_NO_DEVICES_FOUND, ztSetMode(handle_, 500, 9, 0, 0, 320, 240));
  EXPECT_TRUE(SettingsFamily().set_mode_calls.empty());
  // The polling entry has to go first. The thread is still marked as stopped, and its answer would
  // otherwise hide the KV_NOT_SUPPORTED of the empty SetMode entry.
  camera_->camera_ftbl.PollStatus = nullptr;
  camera_->camera_ftbl.SetMode = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSetMode(handle_, 500, 3, 0, 0, 320, 240));
}

TEST_F(Settings, SetModeExFallsBackToSetModeWithoutTheStatusRule) {
  camera_->model_family = 1;
  // These two lines set up the condition under which ztSetMode answers KV_NO_DEVICES_FOUND;
  // ztSetModeEx must answer KV_OK all the same, both with and without its own entry.
  camera_->camera_ftbl.PollStatus = kvtest::settings_family::PollStatus;
  camera_->status_thread_running = 0;
  ZtModeEx record{};
  record.exposure = 700;
  record.mode = 3;
  record.offset_x = 16;
  record.width = 256;
  record.height = 128;
  EXPECT_EQ(KV_OK, ztSetModeEx(handle_, &record));
  // While the extended entry is set it alone is called and receives the record.
  ASSERT_EQ(1u, SettingsFamily().set_mode_ex_calls.size());
  EXPECT_EQ(700u, SettingsFamily().set_mode_ex_calls[0].exposure);
  EXPECT_TRUE(SettingsFamily().set_mode_calls.empty());

  // Without the extended entry the record is unpacked into a plain SetMode call, and the
  // descriptor that call needs is looked up from the record's mode.
  camera_->camera_ftbl.SetModeEx = nullptr;
  EXPECT_EQ(KV_OK, ztSetModeEx(handle_, &record));
  ASSERT_EQ(1u, SettingsFamily().set_mode_calls.size());
  const kvtest::SetModeCall& call = SettingsFamily().set_mode_calls[0];
  EXPECT_EQ(700u, call.exposure);
  EXPECT_EQ(3u, call.mode);
  EXPECT_EQ(960u, call.descriptor.height);
  EXPECT_EQ(16u, call.offset_x);
  EXPECT_EQ(256u, call.width);
  EXPECT_EQ(128u, call.height);

  camera_->camera_ftbl.SetMode = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSetModeEx(handle_, &record));
  // Both mode entries are empty now, but mode 9 still answers KV_INVALID_ARG. The descriptor is
  // looked up before the missing entry is noticed.
  record.mode = 9;
  EXPECT_EQ(KV_INVALID_ARG, ztSetModeEx(handle_, &record));
}

// A set mode chooses the correction neighbours of the context's bad-pixel
// list again in the mode it set: one listed point at (10, 8) of a colour
// camera, whose neighbours are two pixels away, and the end marker.
TEST_F(Settings, ASetModeThatSucceedsReevaluatesTheCorrectionPixels) {
  // In a colour mosaic the adjacent pixel has another colour, so the correction has to reach two
  // pixels away to find the same one.
  ztCameraIdentityOf(camera_)->color_mosaic = 1;
  // The current mode, 3, gets a 32 x 16 frame.
  ZtModeRecord* row = comModeRecordOf(camera_, 3);
  BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera_);
  // The end marker counts as an entry but not as a point, hence one point and two entries.
  list->points = 1;
  list->entry_count = 2;
  // The test allocates these entries and frees them itself at the end.
  list->entries = static_cast<BadPixelEntry*>(std::calloc(2, sizeof(BadPixelEntry)));
  ASSERT_NE(nullptr, list->entries);
  list->entries[0] = BadPixelEntry{kBplDarkPoint, 10, 8, 0, {}, {}};
  list->entries[1] = BadPixelEntry{kBplEnd, 0, 0, 0, {}, {}};
  // Counts and offsets no evaluation writes.
  auto untouched = [&] {
    // The marks 7 and 99 differ from the results expected after a choice, a count of 4 or 3 and
    // distances of 0 or 2, so entries that were left alone can be recognised.
    for (uint32_t i = 0; i < 2; ++i) {
      list->entries[i].correction_count = 7;
      std::fill(std::begin(list->entries[i].dx), std::end(list->entries[i].dx), 99);
    }
  };
  // A plain mode set chooses again for families 2 and 6 but not for 0, while the extended one also
  // does so for 0. A refused mode keeps its own answer 33 and leaves the list alone. When the
  // camera took the mode but the evaluation failed, the evaluation's answer becomes the result.
  struct Case {
    bool extended;  // ztSetModeEx, else ztSetMode
    uint32_t family;
    int32_t set_mode_answer;
    // The frame is Htotal by total_lines: 32 x 16 = 512 cells in the normal rows, and 32 x 2^24 =
    // 2^29 in the rows meant to exceed the limit.
    int32_t total_lines;  // above 2^28 cells with Htotal 32: the evaluation answers 15
    bool chosen;          // the point's neighbours were chosen
    int32_t result;
  } cases[] = {
      {false, 2, KV_OK, 16, true, KV_OK},
      {false, 6, KV_OK, 16, true, KV_OK},
      {false, 0, KV_OK, 16, false, KV_OK},  // not on the zt family
      {false, 2, 33, 16, false, 33},
      {false, 2, KV_OK, 1 << 24, false, KV_MEMORY_ALLOCATION},
      {true, 0, KV_OK, 16, true, KV_OK},  // every family
      {true, 5, 33, 16, false, 33},
      {true, 0, KV_OK, 1 << 24, false, KV_MEMORY_ALLOCATION},
  };
  for (const Case& c : cases) {
    camera_->model_family = c.family;
    SettingsFamily().set_mode_answer = c.set_mode_answer;
    row->Htotal = 32;
    row->total_lines = c.total_lines;
    // Needed in each row, because an earlier successful row leaves its four neighbours in the list
    // and they would look like a new choice.
    untouched();
    ZtModeEx record{};
    record.mode = 3;
    const int32_t result = c.extended ? ztSetModeEx(handle_, &record)
                                      : ztSetMode(handle_, 500, 3, 0, 0, 320, 240);
    EXPECT_EQ(c.result, result) << c.extended << " family " << c.family;
    const BadPixelEntry& point = list->entries[0];
    if (c.chosen) {
      // The colour flag: the four straight neighbours at distance 2.
      ASSERT_EQ(4u, point.correction_count) << c.extended << " family " << c.family;
      // From (10, 8) these reach (12, 8), (8, 8), (10, 10) and (10, 6), all inside the 32 x 16
      // frame. The order is checked as well as the set.
      const int32_t dx[4] = {2, -2, 0, 0};
      const int32_t dy[4] = {0, 0, 2, -2};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dx[i], point.dx[i]);
        EXPECT_EQ(dy[i], point.dy[i]);
      }
    } else {
      EXPECT_EQ(7u, point.correction_count) << c.extended << " family " << c.family;
      EXPECT_EQ(99, point.dx[0]);
    }
  }
  // The next mode set chooses again in the frame it set: 12 pixels wide, the
  // point loses its neighbour to the right.
  camera_->model_family = 2;
  SettingsFamily().set_mode_answer = KV_OK;
  // Twelve columns run from 0 to 11, and the right neighbour would be at 10 + 2 = 12. The frame
  // height is back to 16, so the upper and lower neighbours stay valid.
  row->Htotal = 12;
  row->total_lines = 16;
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 500, 3, 0, 0, 320, 240));
  // The last row of the table failed and left the count at 7, so a 3 can only come from this mode
  // set.
  ASSERT_EQ(3u, list->entries[0].correction_count);
  // The remaining neighbours move up, so the left one now stands first and there is no gap where
  // the right one was.
  EXPECT_EQ(-2, list->entries[0].dx[0]);
  EXPECT_EQ(0, list->entries[0].dy[0]);
  // The list lives in the camera context, so it is cleared right after the free and no pointer to
  // released memory is left for the fixture's teardown.
  std::free(list->entries);
  *list = BADPIXELSTATISTICS{};
  // Each opening of the context must have been matched by a release, on the refused and failed
  // mode sets too.
  EXPECT_EQ(0u, camera_->open_count);
}

TEST_F(Settings, GainConversionsInSinglePrecision) {
  SettingsFamilyRecord& family = SettingsFamily();
  family.gain_min = 1.0f;
  family.gain_max = 9.0f;
  family.gain_steps = 200;
  family.gain_base = 10;
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 3.0f));
  // 200 x 3 / 8 + 10 = 85.
  EXPECT_EQ(85u, state()->raw_gain);
  float gain = 0;
  ASSERT_EQ(KV_OK, ztGetGainVal(handle_, &gain));
  EXPECT_FLOAT_EQ(3.0f, gain);

  // No steps count as one step.
  family.gain_steps = 0;
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 4.0f));
  EXPECT_EQ(10u, state()->raw_gain);  // 1 x 4 / 8 + 10 = 10.5, truncated

  // A range of nothing leaves the raw gain at the base.
  family.gain_max = family.gain_min;
  family.gain_base = 77;
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 5.0f));
  EXPECT_EQ(77u, state()->raw_gain);
  // With the limits swapped the range is -8 and the scaled part is -2. It has to be added to the
  // base as a signed amount before the result becomes an unsigned raw gain.
  family.gain_min = 9.0f;
  family.gain_max = 1.0f;
  family.gain_steps = 8;
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 2.0f));  // 8 x 2 / -8 + 77 = 75
  EXPECT_EQ(75u, state()->raw_gain);

  // Without gain information only the value is kept.
  camera_->camera_ftbl.GetGainInfo = nullptr;
  // Preset to 5 so that an unwanted conversion would show. The gain value is still stored and read
  // back, independently of the raw gain.
  state()->raw_gain = 5;
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 6.0f));
  EXPECT_EQ(5u, state()->raw_gain);
  ASSERT_EQ(KV_OK, ztGetGainVal(handle_, &gain));
  EXPECT_FLOAT_EQ(6.0f, gain);
}

TEST_F(Settings, SetGainWithoutTheEntryStillUpdatesTheGainValue) {
  SettingsFamilyRecord& family = SettingsFamily();
  family.gain_min = 0.0f;
  family.gain_max = 24.0f;
  family.gain_steps = 240;
  family.gain_base = 0;
  // An empty SetGain entry is no error: the raw gain is kept and the gain value worked out from
  // it, 0 + 50 x 24 / 240 = 5.
  camera_->camera_ftbl.SetGain = nullptr;
  EXPECT_EQ(KV_OK, ztSetGain(handle_, 50));
  float gain = 0;
  ASSERT_EQ(KV_OK, ztGetGainVal(handle_, &gain));
  EXPECT_FLOAT_EQ(5.0f, gain);
  uint16_t raw = 0;
  ASSERT_EQ(KV_OK, ztGetGain(handle_, &raw));
  EXPECT_EQ(50, raw);

  // With the entry its answer is the answer: a gain the camera refused
  // leaves the raw gain and the gain value the camera runs.
  camera_->camera_ftbl.SetGain = kvtest::settings_family::SetGain;
  family.set_gain_answer = 33;
  // Changed before the refused call on purpose. If that call updated the gain value anyway, it
  // would become 2 x 24 / 1 = 48 and not stay at 5.
  family.gain_steps = 0;
  EXPECT_EQ(33, ztSetGain(handle_, 2));
  // The refused gain did reach the entry. It is the first one recorded, because the call for 50
  // was made while the entry was empty.
  ASSERT_EQ(1u, family.set_gain_calls.size());
  EXPECT_EQ(2, family.set_gain_calls[0]);
  ASSERT_EQ(KV_OK, ztGetGainVal(handle_, &gain));
  EXPECT_FLOAT_EQ(5.0f, gain);
  ASSERT_EQ(KV_OK, ztGetGain(handle_, &raw));
  EXPECT_EQ(50, raw);

  // Taken, with steps of 0 counted as 1.
  family.set_gain_answer = 0;
  // The same raw gain is now accepted, and the value moves to 0 + 2 x 24 / 1 = 48.
  EXPECT_EQ(KV_OK, ztSetGain(handle_, 2));
  ASSERT_EQ(KV_OK, ztGetGainVal(handle_, &gain));
  EXPECT_FLOAT_EQ(48.0f, gain);
}

// The raw gain ztSetGain wrote to the camera is the one ztGetGain reads
// back, whatever the family's minimum, steps and base; the gain value next
// to it is minimum + raw x range / steps.
TEST_F(Settings, SetGainReadsBackTheRawGainItWrote) {
  // The second row works out as 6 + 512 x 36 / 1024 = 24 and the third as 0 + 170 x 24 / 240 = 17.
  // The base enters neither number: a raw gain equal to the base is not read as zero gain.
  struct Case {
    float minimum, maximum;
    uint32_t steps, base;
    uint16_t raw;
    float gain_value;
  } cases[] = {
      {0.0f, 24.0f, 240, 170, 100, 10.0f},
      {6.0f, 42.0f, 1024, 300, 512, 24.0f},
      {0.0f, 24.0f, 240, 170, 170, 17.0f},
      {0.0f, 8.0f, 0, 5, 3, 24.0f},  // no steps count as one
  };
  SettingsFamilyRecord& family = SettingsFamily();
  for (const Case& c : cases) {
    family.gain_min = c.minimum;
    family.gain_max = c.maximum;
    family.gain_steps = c.steps;
    family.gain_base = c.base;
    family.set_gain_calls.clear();
    ASSERT_EQ(KV_OK, ztSetGain(handle_, c.raw));
    ASSERT_EQ(1u, family.set_gain_calls.size());
    EXPECT_EQ(c.raw, family.set_gain_calls[0]);
    uint16_t raw = 0;
    ASSERT_EQ(KV_OK, ztGetGain(handle_, &raw));
    EXPECT_EQ(c.raw, raw) << "base " << c.base;
    float gain = 0;
    ASSERT_EQ(KV_OK, ztGetGainVal(handle_, &gain));
    EXPECT_FLOAT_EQ(c.gain_value, gain) << "base " << c.base;
  }
}

// A gain value whose raw gain lies beyond 16 bits reads back as the largest
// 16-bit raw gain, not as its low 16 bits.
TEST_F(Settings, GetGainSaturatesARawGainBeyond16Bits) {
  SettingsFamilyRecord& family = SettingsFamily();
  family.gain_min = 0.0f;
  family.gain_max = 1.0f;
  family.gain_steps = 70000;
  family.gain_base = 0;
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 1.0f));  // 70000 x 1 / 1 + 0
  // Internally the raw gain keeps its full width; only ztGetGain, whose output has 16 bits, has to
  // limit it.
  ASSERT_EQ(70000u, state()->raw_gain);
  uint16_t raw = 0;
  ASSERT_EQ(KV_OK, ztGetGain(handle_, &raw));
  // Cutting 70000 to its low 16 bits would give 70000 - 65536 = 4464, a plausible but wrong gain,
  // so the largest value is expected instead.
  EXPECT_EQ(0xFFFF, raw);
  ASSERT_EQ(KV_OK, ztSetGainVal(handle_, 0.5f));  // 35000 fits
  ASSERT_EQ(KV_OK, ztGetGain(handle_, &raw));
  // 35000 is above the signed 16-bit limit of 32767 but below 65535, so it must come through
  // unchanged.
  EXPECT_EQ(35000, raw);
}

TEST_F(Settings, FactoryInformationStartsEmpty) {
  char texts[4][kZtFactoryInfoTextSize];
  uint32_t number = 99;
  // Refills the texts and the number before each call, so every check sees only what that call
  // wrote.
  auto call = [&] {
    std::memset(texts, 'x', sizeof(texts));
    number = 99;
    return ztGetFactoryInfo(handle_, texts[0], texts[1], texts[2], texts[3], &number);
  };
  // Without an answer of 0 the caller's texts and number stay as they were.
  camera_->camera_ftbl.GetFactoryInfo = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, call());
  for (const auto& text : texts) EXPECT_EQ('x', text[0]);
  EXPECT_EQ(99u, number);

  camera_->camera_ftbl.GetFactoryInfo = kvtest::settings_family::GetFactoryInfo;
  EXPECT_EQ(KV_OK, call());
  EXPECT_STREQ("F-0815", texts[0]);
  EXPECT_STREQ("Empty", texts[3]);
  EXPECT_EQ(42u, number);

  // A null text and a null number are tried one at a time with the other pointers valid, so each
  // refusal has a single cause.
  EXPECT_EQ(KV_INVALID_ARG,
            ztGetFactoryInfo(handle_, texts[0], texts[1], nullptr, texts[3], &number));
  EXPECT_EQ(KV_INVALID_ARG,
            ztGetFactoryInfo(handle_, texts[0], texts[1], texts[2], texts[3], nullptr));
}

// The family's number replaces only the third counter, and only when its entry is set and answers
// KV_OK. Otherwise the context's own count, 33, is returned. The entry's failure does not become
// the member's answer, which stays KV_OK in each row.
TEST_F(Settings, FrameCountersTakeTheThirdFromTheFamilyWhenItAnswers) {
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera_);
  acquisition->counters[0] = 11;
  acquisition->counters[1] = 22;
  acquisition->counters[2] = 33;
  SettingsFamily().frames_counter = 44;
  struct Case {
    bool entry;
    int32_t entry_answer;
    uint32_t third;
  } cases[] = {{true, KV_OK, 44}, {true, KV_NOT_SUPPORTED, 33}, {false, KV_OK, 33}};
  for (const Case& c : cases) {
    camera_->camera_ftbl.FramesCounters =
        c.entry ? kvtest::settings_family::FramesCounters : nullptr;
    SettingsFamily().frames_counter_answer = c.entry_answer;
    uint32_t a = 0, b = 0, third = 0;
    ASSERT_EQ(KV_OK, ztFramesCounters(handle_, &a, &b, &third));
    EXPECT_EQ(11u, a);
    EXPECT_EQ(22u, b);
    EXPECT_EQ(c.third, third) << c.entry << " " << c.entry_answer;
  }
}

TEST_F(Settings, ContextValuesAndSmallMembers) {
  // The pixel clock in Hz: MHz kept, Hz for the ze family.
  state()->pixel_clock_mhz = 48;
  camera_->ze_pixel_clock_hz = 74250000;
  // Family 2 takes the MHz value, 48 x 1000000 = 48000000, and ignores the Hz field. Family 6
  // returns the Hz field as it stands.
  camera_->model_family = 2;
  EXPECT_EQ(48000000u, ztGetPixelClock(handle_));
  camera_->model_family = 6;
  EXPECT_EQ(74250000u, ztGetPixelClock(handle_));

  // Bad-pixel correction is refused while the frame updates correct.
  int calls = 0;
  // A lambda can become a plain function pointer only without captures, so it reaches the local
  // counter through this static pointer. The pointer is set again on each run because the counter
  // it names lives only as long as the test body.
  static int* s_calls = nullptr;
  s_calls = &calls;
  camera_->camera_ftbl.CorrectBadPixels = [](ZtH, BADPIXELSTATISTICS*) {
    ++*s_calls;
    return 0;
  };
  ztAcquisitionStateOf(camera_)->auto_bad_pixel_correction = 1;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztCorrectBadPixels(handle_, nullptr));
  ztAcquisitionStateOf(camera_)->auto_bad_pixel_correction = 0;
  EXPECT_EQ(KV_OK, ztCorrectBadPixels(handle_, nullptr));
  // Two calls were made but one was counted: the refused one never reached the entry.
  EXPECT_EQ(1, calls);

  // The list size comes out through the output; the member answers 0.
  camera_->camera_ftbl.GetMaxBPLSize = [](ZtH) -> uint32_t { return 4096; };
  uint32_t size = 0;
  EXPECT_EQ(KV_OK, ztGetMaxBPLSize(handle_, &size));
  EXPECT_EQ(4096u, size);

  // Flash mode and the completion and readiness answers of empty entries.
  EXPECT_EQ(KV_OK, ztSetFlashMode(handle_, 3));
  uint32_t flash = 0;
  EXPECT_EQ(KV_OK, ztGetFlashMode(handle_, &flash));
  EXPECT_EQ(3u, flash);
  camera_->camera_ftbl.IsSetModeComplete = nullptr;
  // An empty completion entry must not leave a caller waiting, so the mode set counts as complete
  // and the camera as ready.
  EXPECT_EQ(1, ztIsSetModeComplete(handle_));
  EXPECT_EQ(1, ztIsReady(handle_));

  // The current extended descriptor needs the plain extended entry too.
  ZtModeDescriptorEx extended{};
  SettingsFamily().current.base.color_filter = 5;
  EXPECT_EQ(KV_OK, ztGetCurrentModeDescriptorEx(handle_, &extended));
  EXPECT_EQ(5u, extended.base.color_filter);
  camera_->camera_ftbl.GetModeDescriptorEx = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetCurrentModeDescriptorEx(handle_, &extended));

  // Cooled and colour flags from the product record.
  ztCameraIdentityOf(camera_)->cooled = 1;
  ztCameraIdentityOf(camera_)->color_mosaic = 0;
  EXPECT_EQ(1u, ztIsCooledCamera(handle_));
  EXPECT_EQ(0u, ztIsColorCamera(handle_));
  EXPECT_EQ(0u, camera_->open_count) << "every path releases the context";
}

// What the delegating entries below were given.
struct Delegated {
  // Words hold the integer arguments in their order and values the float ones, so a swapped or
  // narrowed argument shows in the comparison.
  std::string entry;
  uint32_t words[4] = {};
  float values[2] = {};
};
// Global because the entries are lambdas without captures and have no other place to leave their
// arguments.
Delegated g_delegated;
// The recording entries share this answer, so a member that replaced the entry's answer with a
// code of its own would fail.
constexpr int32_t kEntryAnswer = 71;

// Arguments an entry does not have are recorded as 0, which matches the zero-filled tail of the
// expected words in the table.
int32_t Record(const char* entry, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
               uint32_t d = 0) {
  g_delegated.entry = entry;
  g_delegated.words[0] = a;
  g_delegated.words[1] = b;
  g_delegated.words[2] = c;
  g_delegated.words[3] = d;
  return kEntryAnswer;
}

TEST_F(Settings, DelegatingMembersPassTheirArgumentsAndTheEntrysAnswer) {
  CameraFtbl* t = &camera_->camera_ftbl;
  t->SetLED = [](ZtH, ZtCam, uint8_t led, uint32_t v) { return Record("SetLED", led, v); };
  t->SetLUTpoint = [](ZtH, ZtCam, uint16_t i, uint16_t v) { return Record("SetLUTpoint", i, v); };
  t->SetTS_RST = [](ZtH, ZtCam, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Record("SetTS_RST", a, b, c, d);
  };
  t->SetExtention = [](ZtH, ZtCam, uint32_t id, uint32_t v) {
    return Record("SetExtention", id, v);
  };
  t->SetGPIO = [](ZtH, ZtCam, uint32_t line, uint32_t v) { return Record("SetGPIO", line, v); };
  t->SetSWTriggerValue = [](ZtH, ZtCam, uint32_t v) { return Record("SetSWTriggerValue", v); };
  t->SetLUTenable = [](ZtH, ZtCam, uint32_t v) { return Record("SetLUTenable", v); };
  t->ResetHardware = [](ZtH, ZtCam) { return Record("ResetHardware"); };
  t->ResetCamera = [](ZtH, ZtCam) { return Record("ResetCamera"); };
  t->PingTrigger = [](ZtH, ZtCam) { return Record("PingTrigger"); };
  // The float target is stored apart, because Record takes integers only.
  t->SetCooling = [](ZtH, int32_t on, float target) {
    g_delegated.values[0] = target;
    return Record("SetCooling", static_cast<uint32_t>(on));
  };
  t->CalibrateTemperature2P = [](ZtH, float a, float b) {
    g_delegated.values[0] = a;
    g_delegated.values[1] = b;
    return Record("CalibrateTemperature2P");
  };
  // The SetLED and SetLUTpoint rows pass more bits than the entry takes, and only the low ones may
  // arrive: 0x1FF becomes 0xFF, 0x12345 becomes 0x2345 and 0x1ABCD becomes 0xABCD.
  struct Case {
    const char* entry;
    std::function<int32_t()> call;
    uint32_t words[4];
  } cases[] = {
      {"SetLED", [&] { return ztSetLED(handle_, 0x1FF, 9); }, {0xFF, 9}},
      {"SetLUTpoint", [&] { return ztSetLUTpoint(handle_, 0x12345, 0x1ABCD); }, {0x2345, 0xABCD}},
      {"SetTS_RST", [&] { return ztSetTS_RST(handle_, 1, 2, 3, 4); }, {1, 2, 3, 4}},
      {"SetExtention", [&] { return ztSetExtention(handle_, 1325, 6); }, {1325, 6}},
      {"SetGPIO", [&] { return ztSetGPIO(handle_, 2, 1); }, {2, 1}},
      {"SetSWTriggerValue", [&] { return ztSetSWTriggerValue(handle_, 5); }, {5}},
      {"SetLUTenable", [&] { return ztSetLUTenable(handle_, 1); }, {1}},
      {"ResetHardware", [&] { return ztResetHardware(handle_); }, {}},
      {"ResetCamera", [&] { return ztResetCamera(handle_); }, {}},
      {"PingTrigger", [&] { return ztPingTrigger(handle_); }, {}},
      {"SetCooling", [&] { return ztSetCooling(handle_, 1, -20.5f); }, {1}},
      {"CalibrateTemperature2P", [&] { return ztCalibrateTemperature2P(handle_, 1.5f, 2.5f); },
       {}},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so arguments from the previous row cannot pass for this one's.
    g_delegated = Delegated{};
    EXPECT_EQ(kEntryAnswer, c.call()) << c.entry;
    EXPECT_EQ(c.entry, g_delegated.entry);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.words[i], g_delegated.words[i]) << c.entry << " " << i;
  }
  // These values survive the loop because CalibrateTemperature2P is the last row. A row added
  // after it would clear them.
  EXPECT_FLOAT_EQ(1.5f, g_delegated.values[0]);
  EXPECT_FLOAT_EQ(2.5f, g_delegated.values[1]);
  // Empty entries answer 12.
  *t = CameraFtbl{};
  // The whole table was just emptied, so the same calls must now find no entry and answer without
  // one.
  for (const Case& c : cases) EXPECT_EQ(KV_NOT_SUPPORTED, c.call()) << c.entry;
  EXPECT_EQ(0u, camera_->open_count);
}

// ---------------------------------------------------------------------------
// Handle and argument checks of every member.

struct Member {
  const char* name;
  // Run only with the -1 handle and with the viewer's copy. The fully privileged handle is used
  // for the null-output call alone.
  std::function<int32_t(ZTDEVICEHANDLE*)> call;
  // Answers for the -1 handle and for a handle of another process.
  int32_t invalid;
  int32_t viewer;
  // The call with a null output (null when the member has none) and its
  // answer on a valid handle and on the -1 handle.
  std::function<int32_t(ZTDEVICEHANDLE*)> null_output;
  // Records which check comes first when both the handle and the output are bad. The default
  // stands for members that test the output first; rows ending in KV_INVALID_HANDLE test the
  // handle first.
  int32_t null_invalid = KV_INVALID_ARG;
};

// In the table the pair H, P marks members that refuse both a bad handle and a viewer. The pair C,
// 0 marks members that skip the handle check, so a bad handle shows up as a context error and a
// viewer is served.
constexpr int32_t H = KV_INVALID_HANDLE;
constexpr int32_t P = KV_NOT_ENOUGH_PRIVILEGES;
constexpr int32_t C = KV_ERRORCAMCONTEXT;
constexpr int32_t A = KV_INVALID_ARG;

// Builds one row per member. The outputs are static because the returned lambdas still use them
// after this function has ended, and static objects need no capture.
std::vector<Member> Members() {
  static char text[kZtFactoryInfoTextSize];
  static uint32_t u[4];
  static float f[2];
  static double d;
  static uint16_t g;
  static ZtModeDescriptor descriptor;
  static ZtModeDescriptorEx extended;
  static ZtModeEx mode_ex;
  // A valid mode with the apply field at 0, so the call has no reason to set the camera's mode
  // again.
  static ZtTriggerRecord trigger{sizeof(ZtTriggerRecord), 1, 0, 0};
  static ZtShadingData shading;
  static uint16_t frame[4];
  static uint16_t lut[4];
  // Some members return an unsigned value, and this turns it into the int32_t the table compares,
  // including the error code that comes back in its place.
  auto v = [](uint32_t x) { return static_cast<int32_t>(x); };
  return {
      {"ztResetHardware", [](auto h) { return ztResetHardware(h); }, H, P, nullptr},
      {"ztGetModeDescriptor", [](auto h) { return ztGetModeDescriptor(h, 0, &descriptor); }, H, P,
       [](auto h) { return ztGetModeDescriptor(h, 0, nullptr); }, H},
      {"ztGetModeDescriptorString",
       [](auto h) { return ztGetModeDescriptorString(h, 0, text, 8); }, H, P,
       [](auto h) { return ztGetModeDescriptorString(h, 0, nullptr, 8); }, H},
      {"ztGetModeDescriptorEx", [](auto h) { return ztGetModeDescriptorEx(h, 0, &extended); }, H,
       P, [](auto h) { return ztGetModeDescriptorEx(h, 0, nullptr); }, H},
      {"ztGetCurrentModeDescriptorEx",
       [](auto h) { return ztGetCurrentModeDescriptorEx(h, &extended); }, H, P,
       [](auto h) { return ztGetCurrentModeDescriptorEx(h, nullptr); }, H},
      {"ztIsCooledCamera", [v](auto h) { return v(ztIsCooledCamera(h)); }, C, 0, nullptr},
      {"ztIsColorCamera", [v](auto h) { return v(ztIsColorCamera(h)); }, C, 0, nullptr},
      {"ztGetModeSkipping", [](auto h) { return ztGetModeSkipping(h, 0, &u[0], &u[1], &u[2]); },
       H, P, [](auto h) { return ztGetModeSkipping(h, 0, &u[0], nullptr, &u[2]); }, H},
      {"ztSetMode", [](auto h) { return ztSetMode(h, 1, 0, 0, 0, 8, 8); }, H, P, nullptr},
      {"ztGetExposure", [v](auto h) { return v(ztGetExposure(h)); }, C, 0, nullptr},
      {"ztGetMinExposure", [v](auto h) { return v(ztGetMinExposure(h)); }, C, 0, nullptr},
      {"ztGetMaxExposure", [v](auto h) { return v(ztGetMaxExposure(h)); }, C, 0, nullptr},
      {"ztSetModeEx", [](auto h) { return ztSetModeEx(h, &mode_ex); }, H, P,
       [](auto h) { return ztSetModeEx(h, nullptr); }, A},
      {"ztGetModeEx", [](auto h) { return ztGetModeEx(h, &mode_ex); }, H, P,
       [](auto h) { return ztGetModeEx(h, nullptr); }, H},
      {"ztIsSetModeComplete", [](auto h) { return ztIsSetModeComplete(h); }, H, P, nullptr},
      {"ztSetExposure", [](auto h) { return ztSetExposure(h, 5); }, H, P, nullptr},
      {"ztSetOffsetX", [](auto h) { return ztSetOffsetX(h, 5); }, H, P, nullptr},
      {"ztSetOffsetY", [](auto h) { return ztSetOffsetY(h, 5); }, H, P, nullptr},
      {"ztSetWidth", [](auto h) { return ztSetWidth(h, 5); }, H, P, nullptr},
      {"ztSetHeight", [](auto h) { return ztSetHeight(h, 5); }, H, P, nullptr},
      {"ztIsReady", [](auto h) { return ztIsReady(h); }, H, P, nullptr},
      {"ztGetModeTiming", [](auto h) { return ztGetModeTiming(h, &u[0], &u[1], &u[2], &u[3]); },
       C, 0, [](auto h) { return ztGetModeTiming(h, &u[0], &u[1], &u[2], nullptr); }, A},
      {"ztGetPixelClock", [v](auto h) { return v(ztGetPixelClock(h)); }, C, 0, nullptr},
      {"ztGetModeTimingMaximum",
       [](auto h) { return ztGetModeTimingMaximum(h, &u[0], &u[1], &u[2], &u[3]); }, C, 0,
       [](auto h) { return ztGetModeTimingMaximum(h, nullptr, &u[1], &u[2], &u[3]); }, A},
      {"ztSetFPS", [](auto h) { return ztSetFPS(h, 10.0f); }, H, P, nullptr},
      {"ztGetFPS", [](auto h) { return ztGetFPS(h, &f[0]); }, C, 0,
       [](auto h) { return ztGetFPS(h, nullptr); }, A},
      {"ztGetGain", [](auto h) { return ztGetGain(h, &g); }, C, 0,
       [](auto h) { return ztGetGain(h, nullptr); }, A},
      {"ztGetGainInfo", [](auto h) { return ztGetGainInfo(h, &f[0], &f[1], &u[0], &u[1]); }, H,
       P, [](auto h) { return ztGetGainInfo(h, &f[0], &f[1], &u[0], nullptr); }, H},
      {"ztSetGainVal", [](auto h) { return ztSetGainVal(h, 1.0f); }, H, P, nullptr},
      {"ztSetGain", [](auto h) { return ztSetGain(h, 1); }, H, P, nullptr},
      {"ztSetGainAsync", [](auto h) { return ztSetGainAsync(h, 1.0f); }, H, P, nullptr},
      {"ztGetGainVal", [](auto h) { return ztGetGainVal(h, &f[0]); }, H, P,
       [](auto h) { return ztGetGainVal(h, nullptr); }, H},
      {"ztSetLED", [](auto h) { return ztSetLED(h, 1, 1); }, H, P, nullptr},
      {"ztSetTS_RST", [](auto h) { return ztSetTS_RST(h, 1, 2, 3, 4); }, H, P, nullptr},
      {"ztInitializeShading",
       [](auto h) {
         // The answer is saved first, then whatever arrays the call left are freed and the record
         // cleared, so the next call starts from null pointers. After a refused call the pointers
         // are still null, which free accepts.
         const int32_t r = ztInitializeShading(h, &shading, 2, 2, 0, 0);
         free(shading.offsets);
         free(shading.gains);
         shading = ZtShadingData{};
         return r;
       },
       H, P, [](auto h) { return ztInitializeShading(h, nullptr, 2, 2, 0, 0); }, H},
      {"ztCalculateShading",
       [](auto h) { return ztCalculateShading(h, &shading, 2, 2, frame, frame); }, H, P,
       [](auto h) { return ztCalculateShading(h, nullptr, 2, 2, frame, frame); }, H},
      {"ztSetTrigger", [](auto h) { return ztSetTrigger(h, 1, 0); }, H, P, nullptr},
      {"ztSetTriggerEx", [](auto h) { return ztSetTriggerEx(h, &trigger); }, H, P,
       [](auto h) { return ztSetTriggerEx(h, nullptr); }, H},
      {"ztGetTrigger", [](auto h) { return ztGetTrigger(h, &u[0], &u[1]); }, C, 0,
       [](auto h) { return ztGetTrigger(h, nullptr, &u[1]); }, A},
      {"ztSetSWTriggerValue", [](auto h) { return ztSetSWTriggerValue(h, 1); }, H, P, nullptr},
      {"ztPingTrigger", [](auto h) { return ztPingTrigger(h); }, H, P, nullptr},
      {"ztSetGPIO", [](auto h) { return ztSetGPIO(h, 1, 1); }, H, P, nullptr},
      {"ztGetGPIO", [](auto h) { return ztGetGPIO(h, 1, &u[0], &u[1]); }, H, P, nullptr},
      {"ztSetFlashMode", [](auto h) { return ztSetFlashMode(h, 1); }, H, P, nullptr},
      {"ztGetFlashMode", [](auto h) { return ztGetFlashMode(h, &u[0]); }, C, 0,
       [](auto h) { return ztGetFlashMode(h, nullptr); }, A},
      {"ztResetCamera", [](auto h) { return ztResetCamera(h); }, H, P, nullptr},
      {"ztSetExtention", [](auto h) { return ztSetExtention(h, 1, 1); }, H, P, nullptr},
      {"ztGetExtention", [](auto h) { return ztGetExtention(h, 1, &u[0]); }, H, P,
       [](auto h) { return ztGetExtention(h, 1, nullptr); }, A},
      {"ztSetExtentionDouble", [](auto h) { return ztSetExtentionDouble(h, 1, 1.0); }, H, P,
       nullptr},
      {"ztGetExtentionDouble", [](auto h) { return ztGetExtentionDouble(h, 1, &d); }, H, P,
       [](auto h) { return ztGetExtentionDouble(h, 1, nullptr); }, A},
      {"ztGetFactoryInfo",
       [](auto h) { return ztGetFactoryInfo(h, text, text, text, text, &u[0]); }, H, P,
       [](auto h) { return ztGetFactoryInfo(h, text, text, text, text, nullptr); }, H},
      {"ztSetLUT", [](auto h) { return ztSetLUT(h, lut); }, H, P,
       [](auto h) { return ztSetLUT(h, nullptr); }, H},
      {"ztSetLUTpoint", [](auto h) { return ztSetLUTpoint(h, 1, 1); }, H, P, nullptr},
      {"ztSetLUTenable", [](auto h) { return ztSetLUTenable(h, 1); }, H, P, nullptr},
      {"ztGetTimestamp", [](auto h) { return ztGetTimestamp(h, &u[0], &u[1]); }, H, P,
       [](auto h) { return ztGetTimestamp(h, &u[0], nullptr); }, H},
      {"ztSetCooling", [](auto h) { return ztSetCooling(h, 1, -10.0f); }, H, P, nullptr},
      {"ztGetTemperature", [](auto h) { return ztGetTemperature(h, &u[0]); }, H, P,
       [](auto h) { return ztGetTemperature(h, nullptr); }, A},
      {"ztGetTemperatureEx", [](auto h) { return ztGetTemperatureEx(h, &f[0], &f[1]); }, H, P,
       [](auto h) { return ztGetTemperatureEx(h, nullptr, &f[1]); }, H},
      {"ztGetImageSensorTemperature",
       [](auto h) { return ztGetImageSensorTemperature(h, &f[0]); }, H, P,
       [](auto h) { return ztGetImageSensorTemperature(h, nullptr); }, H},
      {"ztGetImageSensorTemperatureRaw",
       [](auto h) { return ztGetImageSensorTemperatureRaw(h, &f[0]); }, H, P,
       [](auto h) { return ztGetImageSensorTemperatureRaw(h, nullptr); }, H},
      {"ztCalibrateTemperature", [](auto h) { return ztCalibrateTemperature(h, 1, 2); }, H, P,
       nullptr},
      {"ztCalibrateTemperature2P", [](auto h) { return ztCalibrateTemperature2P(h, 1, 2); }, H,
       P, nullptr},
      {"ztCorrectBadPixels", [](auto h) { return ztCorrectBadPixels(h, nullptr); }, H, P,
       nullptr},
      {"ztGetMaxBPLSize", [](auto h) { return ztGetMaxBPLSize(h, &u[0]); }, H, P,
       [](auto h) { return ztGetMaxBPLSize(h, nullptr); }, H},
      {"ztCheckPrivileges", [](auto h) { return ztCheckPrivileges(h); }, H, P, nullptr},
      {"ztFramesCounters", [](auto h) { return ztFramesCounters(h, &u[0], &u[1], &u[2]); }, H, P,
       [](auto h) { return ztFramesCounters(h, &u[0], &u[1], nullptr); }, A},
  };
}

TEST_F(Settings, EveryMemberChecksItsHandleAndOutputs) {
  const std::vector<Member> members = Members();
  // Guards the table against a lost row. The number has to be changed together with the rows in
  // Members().
  EXPECT_EQ(66u, members.size());
  // A handle of another process on the same context.
  ZTDEVICEHANDLE viewer = *handle_;
  // The copy shares the camera context with the real handle and differs only in its privilege, so
  // a refusal can come from nothing else.
  viewer.privilege = kZtPrivilegeViewer;
  for (const Member& m : members) {
    EXPECT_EQ(m.invalid, m.call(kZtInvalidHandle)) << m.name;
    const int32_t as_viewer = m.call(&viewer);
    // The 0 in the other rows is not compared. What those members return depends on the context,
    // so the test only requires that it is not the privilege error.
    if (m.viewer == P) {
      EXPECT_EQ(P, as_viewer) << m.name;
    } else {
      EXPECT_NE(P, as_viewer) << m.name << " reads without the handle check";
    }
    // An empty std::function converts to false, which skips the rows without an output to leave
    // out.
    if (m.null_output) {
      EXPECT_EQ(A, m.null_output(handle_)) << m.name;
      // Both faults are present in this call, so the answer shows the order of the member's
      // checks.
      EXPECT_EQ(m.null_invalid, m.null_output(kZtInvalidHandle)) << m.name;
    }
  }
  EXPECT_EQ(0u, camera_->open_count) << "every path releases the context";
}

}  // namespace

}  // namespace settings_test
