// The third-generation set of triggers, timing mode and bursts, inputs and
// outputs, LEDs, debouncing and the timestamp reset: what each name asks of
// the camera per family (trigger pairs, GPIO codes, LED numbers, extension
// writes, mode sets), its refusals, and what it keeps or puts back when the
// camera fails. The camera is a legacy context on the fake USB bus with the
// recording test family.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztApi.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_io_test {
namespace {

using kvtest::RecordingFamily;

// zk model codes of each group the names tell apart.
constexpr uint32_t kSixCode = 0x5A4B5231;       // ROI extension, timing locked
// Shares the ROI-extension group with kSixCode but lacks the timing lock, so "acq_timing_mode" 1
// is accepted here and refused there.
constexpr uint32_t kSixFreeCode = 0x5A4B5235;   // ROI extension only
constexpr uint32_t kStep16Code = 0x5A4B5331;
constexpr uint32_t kFourTriggerCode = 0x5A4B4631;
// Refuses trigger selectors 1 and 4 and takes 2, while kFourTriggerCode refuses 1 but takes 4, and
// kStep16Code takes 1 but refuses 4.
constexpr uint32_t kNoOneFourCode = 0x5A4B4632;
constexpr uint32_t kOtherZkCode = 0x5A4B5A5A;  // in no group

constexpr uint32_t kFlipExt = kKv3ZkRoiExtension | kKv3ZkFlipExtension;
// The order of the rows matters: TriggerAndTimingGroupsKeepTheirForm edits them by index, counted
// from 0, so row 7 is the second 16-pixel-step model and row 8 the four-trigger model. Inserting
// or moving a row means adjusting that table too.
const std::vector<Kv3ZkModelRow> kCompleteRows = {
    {kSixCode, kFlipExt | kKv3ZkChannelCount | kKv3ZkTimingLocked},
    {0x5A4B5232, kFlipExt | kKv3ZkChannelCount | kKv3ZkTimingLocked},
    {0x5A4B5233, kFlipExt | kKv3ZkChannelCount},
    {0x5A4B5234, kFlipExt},
    {kSixFreeCode, kKv3ZkRoiExtension},
    {0x5A4B5236, kKv3ZkRoiExtension},
    {kStep16Code, kKv3ZkStep16 | kKv3ZkSensorFeature},
    {0x5A4B5332, kKv3ZkStep16},
    {kFourTriggerCode, kKv3ZkFlip | kKv3ZkFourTrigger},
    {kNoOneFourCode, kKv3ZkFlip | kKv3ZkTriggerNoOneFour},
    {0x5A4B4633, kKv3ZkFlip | kKv3ZkTriggerNoOneFour},
};
// Holds a bare pointer into kCompleteRows, so the vector has to be defined before it and must not
// be resized.
const Kv3ModelGroups kGroups = {kCompleteRows.data(), kCompleteRows.size(), nullptr, 0};

// The trigger mode a set never writes: shows whether ztSetTrigger ran.
constexpr uint32_t kUntouchedTrigger = 0xEE;

using Calls = std::vector<std::string>;
using Prepare = std::function<void(kv3API_State*)>;

// One set on a fresh camera of the family: the code and the camera calls
// expected.
struct Case {
  const char* name;
  uint32_t family;
  // Passed as a signed integer. Names that compare it as unsigned see -1 as 4294967295.
  int32_t value;
  int32_t code;
  // Listed in the order CameraCalls groups them, which is not necessarily the order in which they
  // were made.
  Calls calls;
  // Runs after Fresh and before the set, so it can override the selectors and add to the recording
  // family's script, as the timestamp cases do with extension 1344.
  Prepare prepare;  // may be empty
};

// The code is captured by value because the returned function runs later, inside Run, when this
// call's argument is gone.
Prepare Model(uint32_t code) {
  return [code](kv3API_State* s) { s->ModelCode = code; };
}

// One camera serves the suite; each case starts from a zero state block, a
// fresh script and the test's model groups.
class Kv3SetIo : public kvtest::Kv3SetCameraSuite<0x00C0DE1A> {
 protected:

  // A fatal failure inside TakeCamera would return from that helper alone; the wrapper makes it
  // end SetUp as well, before the members it provides are used. The groups are checked for
  // complete form before they are installed, so a mistake in the table shows up here and not as
  // odd refusals in the cases.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    ASSERT_TRUE(kv3API_ModelGroupsHaveCompleteForm(&kGroups));
    kv3API_SetModelGroups(&kGroups);
    Fresh(1);
  }
  void TearDown() override {
    // The handle outlives a single case and Fresh does not touch its privilege, so a case that
    // ended with viewer rights would otherwise make later sets fail.
    handle_->privilege = kZtPrivilegeOwner;
    kv3API_SetModelGroups(nullptr);
    ReleaseCamera();
  }

  // A zero state block of the family with a 640 x 480 region, selectors 1,
  // and a camera that records everything.
  void Fresh(uint32_t family) {
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingSettings(camera_);
    kvtest::InstallRecordingIo(camera_);
    ZtModeDescriptor mode{};
    mode.width = 640;
    mode.height = 480;
    mode.fields = 1;
    mode.bin_x = 1;
    // The one mode on offer has the same 640 x 480 region that the state block gets below, so a
    // set that sets the mode again asks for a size the camera lists.
    RecordingFamily().descriptors = {mode};
    // Clearing the block also drops the mutex registered for it, so the mutex is handed over again
    // before any set runs. The zeros matter to the cases as well: timing mode 0, no acquisition
    // running and every stored mode 0 are the starting point they rely on.
    std::memset(state_, 0, sizeof(*state_));
    kv3API_SetApiMutex(state_, mutex_);
    state_->Family = family;
    state_->Width = 640;
    state_->Height = 480;
    state_->Exposure = 1000;
    // Selectors count from 1 and 0 is refused by the sets, so a zeroed selector would be a state
    // no caller can reach. The per-line arrays are indexed by the selector itself: with selector 1
    // a set stores into element 1, not element 0.
    state_->GpiSelector = 1;
    state_->GpoSelector = 1;
    state_->LedSelector = 1;
    // Zero would not do as the marker, because trigger source -1 writes the pair 0 0 and that has
    // to show up as a call.
    ztSettingsStateOf(camera_)->trigger_mode = kUntouchedTrigger;
  }

  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam_internal(handle_, name, &value, sizeof(value), kvTypeInteger);
  }

  // What reached the camera, grouped: the trigger pair, extension writes
  // (without the direct-update switch-off of every set), signal calls, and
  // one "mode" per mode set.
  std::vector<std::string> CameraCalls() {
    // Builds one flat list from separate records, so equality with an expected list proves the
    // calls and their order within a group. It does not prove the order between groups: a trigger
    // is listed before a mode set even if it came after it.
    std::vector<std::string> calls;
    const ZtSettingsState* settings = ztSettingsStateOf(camera_);
    if (settings->trigger_mode != kUntouchedTrigger) {
      calls.push_back("trigger " + std::to_string(settings->trigger_mode) + " " +
                      std::to_string(settings->trigger_negative));
    }
    for (const auto& [id, value] : RecordingFamily().extension_writes) {
      // The pair is matched in full, so a write of any other value to 1100 still appears in the
      // list.
      if (id == 1100 && value == 0) continue;
      calls.push_back("ext " + std::to_string(id) + " " + std::to_string(value));
    }
    for (const std::string& call : RecordingFamily().io_calls) calls.push_back(call);
    // Just the number of mode sets is shown. Cases that care about the size or exposure requested
    // look into set_modes themselves.
    for (size_t i = 0; i < RecordingFamily().set_modes.size(); ++i) calls.push_back("mode");
    return calls;
  }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family) + " value " +
                   std::to_string(c.value));
      // Each case starts over, so no entry depends on the one before it and entries can be
      // reordered or removed freely.
      Fresh(c.family);
      if (c.prepare) c.prepare(state_);
      EXPECT_EQ(c.code, SetInt(c.name, c.value));
      EXPECT_EQ(c.calls, CameraCalls());
    }
  }

};

// ---------------------------------------------------------------------------
// Triggers, timing mode and bursts.

TEST_F(Kv3SetIo, TriggerSourcesMapToTriggerPairsOnEveryFamily) {
  std::vector<Case> cases;
  // Sources 0 to 3 give the pairs 3 0, 1 0, 1 1 and 4 0; sources 1 and 2 differ just in the second
  // number. Source 4 is the first value past the range and must be refused before the trigger or
  // the mode is touched, hence its empty list.
  for (uint32_t family : {0u, 1u, 2u, 3u, 5u, 6u}) {
    cases.push_back({"trigger_source", family, 0, KV_OK, {"trigger 3 0", "mode"}, {}});
    cases.push_back({"trigger_source", family, 1, KV_OK, {"trigger 1 0", "mode"}, {}});
    cases.push_back({"trigger_source", family, 2, KV_OK, {"trigger 1 1", "mode"}, {}});
    cases.push_back({"trigger_source", family, 3, KV_OK, {"trigger 4 0", "mode"}, {}});
    cases.push_back({"trigger_source", family, 4, KV_WRONG_PARAM_VALUE, {}, {}});
  }
  // A negative source switches the trigger off altogether.
  cases.push_back({"trigger_source", 5, -1, KV_OK, {"trigger 0 0", "mode"}, {}});
  Run(cases);

  Fresh(5);
  // Differs from the kept exposure of 1000, so the check on set_modes shows that the mode is
  // requested with the kept value and not with this one.
  RecordingFamily().exposure_taken = 777;
  state_->TriggerSource = 1;
  EXPECT_EQ(KV_OK, SetInt("trigger_source", -1));
  // The field is unsigned, so the source -1 is kept as 4294967295.
  EXPECT_EQ(static_cast<uint32_t>(-1), state_->TriggerSource);
  ASSERT_EQ(1u, RecordingFamily().set_modes.size());
  EXPECT_EQ(1000u, RecordingFamily().set_modes[0].exposure);
  EXPECT_EQ(640u, RecordingFamily().set_modes[0].width);
}

TEST_F(Kv3SetIo, TriggerSourceIsRefusedWhileAcquisitionRuns) {
  Fresh(5);
  state_->AcquisitionRunning = 1;
  state_->TriggerSource = 1;
  // A copy of the whole block, so the comparison at the end catches a change to any field and not
  // just to the trigger source.
  std::vector<uint8_t> before(sizeof(*state_));
  std::memcpy(before.data(), state_, before.size());
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = SetInt("trigger_source", 3); });
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, result);
  char tag[16];
  // The log tag is the low 16 bits of the handle's address in lower-case hex: a handle ending in
  // 12AB gives "KVA(12ab)". It is computed at run time because the address differs from run to
  // run.
  std::snprintf(tag, sizeof(tag), "%04x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle_) & 0xFFFF));
  EXPECT_NE(std::string::npos,
            log.find(std::string("KVA(") + tag +
                     "):kvSetParam trigger source can't be changed when acquisition is active"))
      << log;
  EXPECT_EQ(0, std::memcmp(before.data(), state_, before.size()));
  EXPECT_TRUE(CameraCalls().empty());
}

TEST_F(Kv3SetIo, TriggerSelectorByFamilyAndModelGroup) {
  // On family 6 the selector depends on the timing mode: selector 2 is taken with timing mode 1
  // and refused with the zero that Fresh leaves.
  const auto ze_timed = [](kv3API_State* s) { s->AcquisitionTimingMode = 1; };
  // Two refusals are kept apart. A selector within 0 to 4 that the model lacks answers
  // KV_NOT_SUPPORTED, while 5 answers KV_WRONG_PARAM_VALUE even on the model that has selector 4.
  // An accepted selector leads to a mode set but writes no trigger pair, which is why the lists
  // hold "mode" alone.
  const std::vector<Case> cases = {
      {"trigger_selector", 5, 3, KV_OK, {"mode"}, Model(kSixCode)},
      {"trigger_selector", 5, 4, KV_NOT_SUPPORTED, {}, Model(kSixCode)},
      {"trigger_selector", 5, 4, KV_NOT_SUPPORTED, {}, Model(kStep16Code)},
      {"trigger_selector", 5, 1, KV_OK, {"mode"}, Model(kStep16Code)},
      {"trigger_selector", 5, 1, KV_NOT_SUPPORTED, {}, Model(kFourTriggerCode)},
      {"trigger_selector", 5, 4, KV_OK, {"mode"}, Model(kFourTriggerCode)},
      {"trigger_selector", 5, 1, KV_NOT_SUPPORTED, {}, Model(kNoOneFourCode)},
      {"trigger_selector", 5, 4, KV_NOT_SUPPORTED, {}, Model(kNoOneFourCode)},
      {"trigger_selector", 5, 2, KV_OK, {"mode"}, Model(kNoOneFourCode)},
      {"trigger_selector", 5, 0, KV_NOT_SUPPORTED, {}, Model(kOtherZkCode)},
      {"trigger_selector", 6, 2, KV_OK, {"mode"}, ze_timed},
      {"trigger_selector", 6, 1, KV_NOT_SUPPORTED, {}, ze_timed},
      {"trigger_selector", 6, 4, KV_NOT_SUPPORTED, {}, ze_timed},
      {"trigger_selector", 6, 2, KV_NOT_SUPPORTED, {}, {}},
      {"trigger_selector", 6, 0, KV_OK, {"mode"}, {}},
      {"trigger_selector", 2, 1, KV_NOT_SUPPORTED, {}, {}},
      {"trigger_selector", 0, 0, KV_OK, {"mode"}, {}},
      {"trigger_selector", 5, 5, KV_WRONG_PARAM_VALUE, {}, Model(kFourTriggerCode)},
  };
  Run(cases);
}

TEST_F(Kv3SetIo, TimingModeAndBurstsByFamilyAndModelGroup) {
  // The burst count also has two refusals: a zk model in the ROI-extension group answers
  // KV_NOT_SUPPORTED, whereas families 0 and 2 do not have the name and answer
  // KV_NOT_SUPPORTED_PARAM. For the timing mode, a model or family without mode 1 still accepts 0,
  // so 1 is refused as a wrong value and not as an unsupported name.
  const std::vector<Case> cases = {
      {"acq_timing_mode", 5, 1, KV_WRONG_PARAM_VALUE, {}, Model(kSixCode)},
      {"acq_timing_mode", 5, 0, KV_OK, {"mode"}, Model(kSixCode)},
      {"acq_timing_mode", 5, 1, KV_OK, {"mode"}, Model(kSixFreeCode)},
      {"acq_timing_mode", 2, 1, KV_OK, {"mode"}, {}},
      {"acq_timing_mode", 6, 1, KV_OK, {"mode"}, {}},
      {"acq_timing_mode", 1, 1, KV_WRONG_PARAM_VALUE, {}, {}},
      {"acq_timing_mode", 3, 0, KV_OK, {"mode"}, {}},
      {"acq_timing_mode", 6, 2, KV_WRONG_PARAM_VALUE, {}, {}},
      {"acq_frame_burst_count", 5, 4, KV_NOT_SUPPORTED, {}, Model(kSixCode)},
      {"acq_frame_burst_count", 5, 4, KV_OK, {"mode"}, Model(kOtherZkCode)},
      {"acq_frame_burst_count", 6, 100000, KV_OK, {"mode"}, {}},
      {"acq_frame_burst_count", 2, 4, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"acq_frame_burst_count", 0, 4, KV_NOT_SUPPORTED_PARAM, {}, {}},
  };
  Run(cases);
}

TEST_F(Kv3SetIo, SoftwareTriggerSendsTheValueOnlyToASoftwareTrigger) {
  // Makes a preparation for a given selector with trigger source 3, the source that maps to the
  // software trigger here. The cases then vary the selector alone.
  const auto software = [](uint32_t selector) {
    return [selector](kv3API_State* s) {
      s->TriggerSource = 3;
      s->TriggerSelector = selector;
    };
  };
  // The value 9 goes out with source 3 and selector 1 or 3. With selector 0 or 2, or with another
  // source as in the last entry, the camera gets a plain ping and the set still answers KV_OK, so
  // the answer alone does not tell whether a trigger was sent.
  const std::vector<Case> cases = {
      {"trigger_software", 5, 9, KV_OK, {"sw_trigger 9"}, software(1)},
      {"trigger_software", 1, 9, KV_OK, {"sw_trigger 9"}, software(3)},
      {"trigger_software", 5, 9, KV_OK, {"ping"}, software(0)},
      {"trigger_software", 5, 9, KV_OK, {"ping"}, software(2)},
      {"trigger_software", 0, 9, KV_OK, {"ping"},
       [](kv3API_State* s) { s->TriggerSelector = 1; s->TriggerSource = 1; }},
  };
  Run(cases);

  // The value is kept only when the camera took it.
  Fresh(5);
  software(1)(state_);
  // The same set is made twice, first with the camera answering 12 and then with success.
  // SoftwareTrigger has to stay 0 after the first and become 4 after the second, which shows that
  // it is stored after the camera call.
  RecordingFamily().io_answer = 12;
  EXPECT_EQ(12, SetInt("trigger_software", 4));
  EXPECT_EQ(0u, state_->SoftwareTrigger);
  RecordingFamily().io_answer = 0;
  EXPECT_EQ(KV_OK, SetInt("trigger_software", 4));
  EXPECT_EQ(4u, state_->SoftwareTrigger);
}

TEST_F(Kv3SetIo, TriggerDelayLimitsSetTheModeWithoutWaiting) {
  // The limits are inclusive and differ by family: 120000 on family 2 and 262000 on family 6, each
  // tried together with the next value up. Minus one becomes 4294967295 and falls to the same
  // upper check, so no separate test for negative values is involved.
  const std::vector<Case> cases = {
      {"trigger_delay", 2, 120000, KV_OK, {"mode"}, {}},
      {"trigger_delay", 2, 120001, KV_INVALID_ARG, {}, {}},
      {"trigger_delay", 6, 262000, KV_OK, {"mode"}, {}},
      {"trigger_delay", 6, 262001, KV_INVALID_ARG, {}, {}},
      {"trigger_delay", 6, -1, KV_INVALID_ARG, {}, {}},  // unsigned
      {"trigger_delay", 5, 10, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"trigger_delay", 1, 10, KV_NOT_SUPPORTED_PARAM, {}, {}},
  };
  Run(cases);
  Fresh(2);
  // Unlike the HDR sets, which take over the exposure reported after the mode set, a delay must
  // leave the kept exposure alone. With 5 scripted here, a kept value of 1000 and zero polls show
  // that nothing was waited for or copied back.
  RecordingFamily().exposure_taken = 5;
  EXPECT_EQ(KV_OK, SetInt("trigger_delay", 100));
  EXPECT_EQ(100u, state_->TriggerDelay);
  EXPECT_EQ(0u, RecordingFamily().polls);
  EXPECT_EQ(1000u, state_->Exposure);
}

// ---------------------------------------------------------------------------
// Inputs, outputs and LEDs.

TEST_F(Kv3SetIo, SelectorsByFamily) {
  struct Range {
    const char* name;
    uint32_t family;
    // The highest selector the family accepts; the lowest is 1 for all of them.
    int32_t last;
    // A pointer to member lets one loop check whichever of the three selector fields the name is
    // meant to change.
    uint32_t kv3API_State::*item;
  };
  constexpr auto kGpi = &kv3API_State::GpiSelector;
  constexpr auto kGpo = &kv3API_State::GpoSelector;
  constexpr auto kLed = &kv3API_State::LedSelector;
  const Range ranges[] = {
      {"gpi_selector", 1, 1, kGpi}, {"gpi_selector", 5, 1, kGpi}, {"gpi_selector", 2, 4, kGpi},
      {"gpi_selector", 3, 4, kGpi}, {"gpi_selector", 6, 2, kGpi}, {"gpo_selector", 1, 1, kGpo},
      {"gpo_selector", 2, 4, kGpo}, {"gpo_selector", 6, 2, kGpo}, {"led_selector", 1, 1, kLed},
      {"led_selector", 3, 2, kLed}, {"led_selector", 5, 3, kLed}, {"led_selector", 6, 3, kLed},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::string(r.name) + " family " + std::to_string(r.family));
    Fresh(r.family);
    // Both refusals come first, while the selector still holds the 1 from Fresh. For
    // "gpi_selector" on family 2 the values 0 and 5 are refused, the field is still 1, and then 4
    // is taken. Where the last selector is 1, the accepted set leaves the field as it was.
    EXPECT_EQ(KV_INVALID_ARG, SetInt(r.name, 0));
    EXPECT_EQ(KV_INVALID_ARG, SetInt(r.name, r.last + 1));
    EXPECT_EQ(1u, state_->*r.item);
    EXPECT_EQ(KV_OK, SetInt(r.name, r.last));
    EXPECT_EQ(static_cast<uint32_t>(r.last), state_->*r.item);
    EXPECT_TRUE(CameraCalls().empty());
  }
}

TEST_F(Kv3SetIo, InputModesSetTheSelectedInput) {
  const auto second = [](kv3API_State* s) { s->GpiSelector = 2; };
  // Input mode 0 becomes GPIO code 8 and mode 1 becomes code 4, sent to the selected input. Mode
  // -1 is accepted too but makes no GPIO call, just the mode set.
  const std::vector<Case> cases = {
      {"gpi_mode", 1, 0, KV_OK, {"gpio 1 8", "mode"}, {}},
      {"gpi_mode", 6, 1, KV_OK, {"gpio 2 4", "mode"}, second},
      {"gpi_mode", 2, -1, KV_OK, {"mode"}, {}},
      {"gpi_mode", 3, 2, KV_WRONG_PARAM_VALUE, {}, {}},
  };
  Run(cases);
  Fresh(6);
  second(state_);
  EXPECT_EQ(KV_OK, SetInt("gpi_mode", 1));
  // The mode lands in the element of the selected input, 2, and the element of input 1 must stay
  // untouched.
  EXPECT_EQ(1u, state_->GpiModes[2]);
  EXPECT_EQ(0u, state_->GpiModes[1]);
}

TEST_F(Kv3SetIo, OutputModesMapToGpioCodes) {
  std::vector<Case> cases;
  // Indexed by output mode. The codes skip 2, 4 and 8, so mode and code drift apart: mode 1 is
  // code 1, mode 2 is code 3, mode 6 is code 9 and mode 11 is code 14.
  const uint32_t codes[] = {0, 1, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14};
  for (int32_t mode = 0; mode < 12; ++mode) {
    cases.push_back({"gpo_mode", 6, mode, KV_OK, {"gpio 1 " + std::to_string(codes[mode])}, {}});
  }
  // Puts output 1 in mode 3 beforehand, so that a change to mode 0 counts as leaving a mode from 2
  // on. Family 3 then sets the mode again although the new mode alone would not require it; family
  // 6 does not.
  const auto previous_timed = [](kv3API_State* s) { s->GpoModes[1] = 3; };
  // The upper end depends on the family: 6 is already too high for families 1 and 3, while
  // families 2 and 5 accept 11 and refuse 12. On family 2 a negative mode is answered with
  // KV_INVALID_ARG, not with the code used for modes that are too high.
  const std::vector<Case> more = {
      {"gpo_mode", 1, 11, KV_WRONG_PARAM_VALUE, {}, {}},
      {"gpo_mode", 1, 6, KV_WRONG_PARAM_VALUE, {}, {}},
      {"gpo_mode", 3, 6, KV_WRONG_PARAM_VALUE, {}, {}},
      {"gpo_mode", 5, 12, KV_WRONG_PARAM_VALUE, {}, {}},
      {"gpo_mode", 2, 12, KV_WRONG_PARAM_VALUE, {}, {}},
      {"gpo_mode", 2, -1, KV_INVALID_ARG, {}, {}},
      // zf, za and zy set the mode for modes from 2 on and when leaving one.
      {"gpo_mode", 1, 5, KV_OK, {"gpio 1 7", "mode"}, {}},
      {"gpo_mode", 1, 1, KV_OK, {"gpio 1 1"}, {}},
      {"gpo_mode", 3, 0, KV_OK, {"gpio 1 0", "mode"}, previous_timed},
      {"gpo_mode", 2, 11, KV_OK, {"gpio 1 14", "mode"}, {}},
      // zk and ze never do.
      {"gpo_mode", 5, 9, KV_OK, {"gpio 1 12"}, {}},
      {"gpo_mode", 6, 0, KV_OK, {"gpio 1 0"}, previous_timed},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  Run(cases);
}

TEST_F(Kv3SetIo, LedModesByFamily) {
  // Written straight into the state because "led_selector" on family 1 stops at 1, and the second
  // LED number of that family could not be reached through the set.
  const auto second = [](kv3API_State* s) { s->LedSelector = 2; };
  const auto third = [](kv3API_State* s) { s->LedSelector = 3; };
  // Family 1 has its own LED numbers: selector 1 is sent as 255 and selector 2 as 0. Families 3, 5
  // and 6 send the selector itself. On family 3 the allowed modes depend on the LED as well: mode
  // 0 is refused for LED 1 and taken for LED 2.
  const std::vector<Case> cases = {
      {"led_mode", 1, 8, KV_OK, {"led 255 8"}, {}},
      {"led_mode", 1, 7, KV_OK, {"led 0 7"}, second},
      {"led_mode", 1, 6, KV_WRONG_PARAM_VALUE, {}, {}},
      {"led_mode", 3, 0, KV_WRONG_PARAM_VALUE, {}, {}},
      {"led_mode", 3, 0, KV_OK, {"led 2 0"}, second},
      {"led_mode", 3, 8, KV_OK, {"led 1 8"}, {}},
      {"led_mode", 3, 9, KV_WRONG_PARAM_VALUE, {}, {}},
      {"led_mode", 5, 4, KV_OK, {"led 3 4"}, third},
      {"led_mode", 6, 9, KV_OK, {"led 1 9"}, {}},
      {"led_mode", 6, 3, KV_WRONG_PARAM_VALUE, {}, {}},
      {"led_mode", 5, 10, KV_WRONG_PARAM_VALUE, {}, {}},
      {"led_mode", 2, 4, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"led_mode", 0, 4, KV_NOT_SUPPORTED_PARAM, {}, {}},
  };
  Run(cases);
  // A mode the camera refuses is answered and not kept: the selected LED
  // keeps the mode it runs, and so does what "led_mode" reads.
  for (uint32_t family : {1u, 3u, 5u, 6u}) {
    SCOPED_TRACE(family);
    Fresh(family);
    // Starts from a non-zero mode that differs from the 7 being set, so a stored value that was
    // overwritten or cleared by the refused set would both be noticed.
    state_->LedModes[1] = 8;
    RecordingFamily().io_answer = KV_WRITEREG;
    EXPECT_EQ(KV_WRITEREG, SetInt("led_mode", 7));
    EXPECT_EQ(8u, state_->LedModes[1]);
    int32_t read = 0;
    uint32_t size = sizeof(read);
    uint32_t type = kvTypeInteger;
    // Reads through the public name as well, since callers see this value and not the state field.
    ASSERT_EQ(KV_OK, kvGetParam_internal(handle_, "led_mode", &read, &size, &type));
    EXPECT_EQ(8, read);
    // The same mode taken is kept.
    RecordingFamily().io_answer = KV_OK;
    EXPECT_EQ(KV_OK, SetInt("led_mode", 7));
    EXPECT_EQ(7u, state_->LedModes[1]);
  }
}

TEST_F(Kv3SetIo, DebounceGoesThroughTheExtensions) {
  const auto input3 = [](kv3API_State* s) { s->GpiSelector = 3; };
  // Enable and polarity belong to one input, so extension 1047 first names the input and 1048 or
  // 1051 then carries the setting. The two times are shared by all inputs and go out as a single
  // write to 1049 or 1050; 8191 is the largest time accepted.
  const std::vector<Case> cases = {
      {"dbnc_en", 2, 1, KV_OK, {"ext 1047 3", "ext 1048 1"}, input3},
      {"dbnc_en", 0, 2, KV_WRONG_PARAM_VALUE, {}, {}},
      {"dbnc_t0", 5, 8191, KV_OK, {"ext 1049 8191"}, {}},
      {"dbnc_t0", 5, 8192, KV_WRONG_PARAM_VALUE, {}, {}},
      {"dbnc_t1", 6, 0, KV_OK, {"ext 1050 0"}, {}},
      {"dbnc_t1", 6, -1, KV_WRONG_PARAM_VALUE, {}, {}},
      {"dbnc_pol", 3, 1, KV_OK, {"ext 1047 3", "ext 1051 1"}, input3},
      {"dbnc_pol", 1, 2, KV_WRONG_PARAM_VALUE, {}, {}},
  };
  Run(cases);
  Fresh(2);
  input3(state_);
  EXPECT_EQ(KV_OK, SetInt("dbnc_en", 1));
  EXPECT_EQ(KV_OK, SetInt("dbnc_pol", 1));
  EXPECT_EQ(KV_OK, SetInt("dbnc_t1", 40));
  // Enable and polarity are kept in the element of input 3, while the time has a single field with
  // no index.
  EXPECT_EQ(1u, state_->DebounceEnable[3]);
  EXPECT_EQ(1u, state_->DebouncePolarity[3]);
  EXPECT_EQ(40u, state_->DebounceT1);
}

TEST_F(Kv3SetIo, DebounceWriteTheCameraRefusesIsAnsweredAndNotKept) {
  // (name, the extension whose write fails); input 3 selected, every kept
  // setting 5 before.
  const std::vector<std::pair<const char*, uint32_t>> cases = {
      {"dbnc_en", 1047}, {"dbnc_en", 1048}, {"dbnc_t0", 1049},
      {"dbnc_t1", 1050}, {"dbnc_pol", 1047}, {"dbnc_pol", 1051},
  };
  // Finds the field that belongs to a name, so one loop can check all four settings. Enable and
  // polarity are read from element 3 because the cases select input 3.
  const auto kept = [this](const std::string& name) {
    if (name == "dbnc_en") return state_->DebounceEnable[3];
    if (name == "dbnc_pol") return state_->DebouncePolarity[3];
    return name == "dbnc_t0" ? state_->DebounceT0 : state_->DebounceT1;
  };
  for (const auto& [name, extension] : cases) {
    for (int32_t code : {KV_WRITEREG, KV_INVALID_ARG, KV_NOT_SUPPORTED}) {
      SCOPED_TRACE(std::string(name) + " ext " + std::to_string(extension) + " answers " +
                   std::to_string(code));
      Fresh(5);
      state_->GpiSelector = 3;
      // Five is neither the 1 that the set writes nor the 0 of a fresh block, so keeping, storing
      // and clearing can be told apart.
      state_->DebounceEnable[3] = 5;
      state_->DebouncePolarity[3] = 5;
      state_->DebounceT0 = 5;
      state_->DebounceT1 = 5;
      RecordingFamily().failing_writes[extension] = code;
      // The answer decides the outcome. KV_WRITEREG is a real failure, while KV_INVALID_ARG and
      // KV_NOT_SUPPORTED mean that the family does not know the extension, and the set then
      // succeeds.
      if (code == KV_WRITEREG) {
        // A failed write: answered, the setting is not kept and no later
        // write follows it.
        EXPECT_EQ(KV_WRITEREG, SetInt(name, 1));
        EXPECT_EQ(5u, kept(name));
        // For "dbnc_en" with 1047 failing, the last recorded write has to be 1047: had the set
        // gone on, 1048 would be last.
        EXPECT_EQ(extension, RecordingFamily().extension_writes.back().first);
      } else {
        // A family without the extension refuses it as unknown: the setting
        // is kept all the same.
        EXPECT_EQ(KV_OK, SetInt(name, 1));
        EXPECT_EQ(1u, kept(name));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The timestamp reset.

TEST_F(Kv3SetIo, TimestampResetSourcesByFamilyTable) {
  // Meets both conditions of the timestamp names: the camera has to report extension 1344, and the
  // kept reset mode is used by the source set. The extension goes into the script that Fresh has
  // just renewed, so this must run after Fresh.
  const auto supported = [](uint32_t mode) {
    return [mode](kv3API_State* s) {
      s->TimestampResetMode = mode;
      RecordingFamily().extensions[1344] = 1;
    };
  };
  // In the expected calls the third number is the kept reset mode, 0 or 1, and the second marks an
  // inverted source: 22 and 23 both give 6 and differ there. The same source can be valid on one
  // family and not on another, as 2 is on family 6 but not on 5. A kept mode of 2 makes even a
  // valid source such as 17 fail with KV_INVALID_ARG. Setting the reset mode itself makes no
  // camera call.
  const std::vector<Case> cases = {
      {"ts_rst_source", 5, 2, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_source", 6, 2, KV_OK, {"ts_rst 1 0 0 2"}, supported(0)},
      {"ts_rst_source", 5, 21, KV_OK, {"ts_rst 5 1 0 1"}, supported(0)},
      // Frame valid falling is the frame-valid source inverted.
      {"ts_rst_source", 5, 23, KV_OK, {"ts_rst 6 1 0 1"}, supported(0)},
      {"ts_rst_source", 6, 22, KV_OK, {"ts_rst 6 0 1 1"}, supported(1)},
      {"ts_rst_source", 2, 8, KV_OK, {"ts_rst 1 1 1 4"}, supported(1)},
      {"ts_rst_source", 2, 9, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_source", 2, 20, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_source", 6, 14, KV_OK, {"ts_rst 2 1 0 2"}, supported(0)},
      {"ts_rst_source", 6, 11, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_source", 5, 13, KV_OK, {"ts_rst 2 1 0 1"}, supported(0)},
      {"ts_rst_source", 5, 19, KV_OK, {"ts_rst 4 0 0 1"}, supported(0)},
      {"ts_rst_source", 5, 0, KV_OK, {"ts_rst 0 0 0 1"}, supported(0)},
      {"ts_rst_source", 5, 24, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_source", 5, -1, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_source", 5, 17, KV_INVALID_ARG, {}, supported(2)},
      {"ts_rst_source", 5, 17, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"ts_rst_source", 3, 17, KV_NOT_SUPPORTED_PARAM, {}, supported(0)},
      {"ts_rst_mode", 6, 1, KV_OK, {}, supported(0)},
      {"ts_rst_mode", 6, 2, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_mode", 2, -1, KV_INVALID_ARG, {}, supported(0)},
      {"ts_rst_mode", 2, 1, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"ts_rst_mode", 1, 1, KV_NOT_SUPPORTED_PARAM, {}, supported(0)},
  };
  Run(cases);

  // The source read back is the value set, also for 23.
  Fresh(5);
  supported(0)(state_);
  ASSERT_EQ(KV_OK, SetInt("ts_rst_source", 23));
  int32_t back = -1;
  uint32_t size = sizeof(back);
  uint32_t type = kvTypeInteger;
  ASSERT_EQ(KV_OK, kvGetParam_internal(handle_, "ts_rst_source", &back, &size, &type));
  // Source 23 reaches the camera as source 6 with inversion, so reading it back must not yield 22,
  // which shares the 6.
  EXPECT_EQ(23, back);
}

// ---------------------------------------------------------------------------
// Refusals before the value and keep and restore.

TEST_F(Kv3SetIo, FamilyAndSupportRefusalsComeBeforeTheValueIsRead) {
  // Sent with the enum type, which the integer reader refuses. If the value were read first, the
  // answer would be KV_WRONG_PARAM_TYPE, so the code returned reveals which check ran first.
  const int32_t word = 0;
  struct Refusal {
    const char* name;
    uint32_t family;
  } refusals[] = {{"gpi_selector", 0}, {"gpi_mode", 0}, {"gpo_selector", 0},
                  {"gpo_mode", 0},     {"led_selector", 0}, {"led_selector", 2},
                  {"ts_rst_mode", 1},  {"ts_rst_source", 5}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Fresh(r.family);
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM,
              kvSetParam_internal(handle_, r.name, &word, sizeof(word), kvTypeEnum));
  }
  // After the read: a value of the wrong type answers first.
  for (const char* name : {"led_mode", "trigger_delay", "acq_frame_burst_count"}) {
    Fresh(0);
    EXPECT_EQ(KV_WRONG_PARAM_TYPE,
              kvSetParam_internal(handle_, name, &word, sizeof(word), kvTypeEnum))
        << name;
  }
}

// Every row of these names reads an integer: a value the reader refuses
// changes nothing and reaches no camera function, on a family the row takes.
TEST_F(Kv3SetIo, ReaderFailuresOfTheRowsChangeNothing) {
  const char* const names[] = {"trigger_source", "trigger_selector", "acq_timing_mode",
                               "acq_frame_burst_count", "trigger_software", "trigger_delay",
                               "gpi_selector", "gpi_mode", "gpo_selector", "gpo_mode",
                               "led_selector", "led_mode", "dbnc_en", "dbnc_t0", "dbnc_t1",
                               "dbnc_pol", "ts_rst_mode", "ts_rst_source"};
  const float real = 1.0f;
  std::vector<uint8_t> before(sizeof(*state_));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const Kv3SetRow* row = kv3API_FindSetRow(name);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(Kv3Reader::kInt, row->reader);
    // Bit n of the mask stands for family n, so family 5 is 1 << 5, or 32. Family 5 is preferred
    // and 6 is the fallback; the assertion below stops the test if a row takes neither, because a
    // family refusal would then hide the reader's answer.
    const uint32_t family = (row->families & (1u << 5)) != 0 ? 5 : 6;
    ASSERT_NE(0, row->families & (1u << family));
    Fresh(family);
    // Without this extension the timestamp names are refused before the value is read, and the
    // reader's errors would not be reached.
    RecordingFamily().extensions[1344] = 1;
    std::memcpy(before.data(), state_, before.size());
    // Offers 2 of the 4 bytes of a float, so the size is what is wrong. The text below is well
    // formed but holds no number, so there it is the value.
    EXPECT_EQ(KV_WRONG_PARAM_SIZE,
              kvSetParam_internal(handle_, name, &real, 2, kvTypeFloat));
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, kvSetParam_internal(handle_, name, "x", 2, kvTypeString));
    EXPECT_EQ(0, std::memcmp(before.data(), state_, before.size()));
    EXPECT_TRUE(CameraCalls().empty());
  }
}

TEST_F(Kv3SetIo, TriggerNamesNeedTheOwnersPrivileges) {
  for (const char* name : {"trigger_source", "trigger_selector", "acq_timing_mode",
                           "acq_frame_burst_count"}) {
    SCOPED_TRACE(name);
    Fresh(6);
    handle_->privilege = kZtPrivilegeViewer;
    EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, SetInt(name, 0));
    // Restored within the loop because Fresh leaves the privilege as it is.
    handle_->privilege = kZtPrivilegeOwner;
    EXPECT_TRUE(CameraCalls().empty());
  }
}

TEST_F(Kv3SetIo, ItemsArePutBackWhenTheModeSetFails) {
  struct Kept {
    const char* name;
    uint32_t family;
    int32_t value;
    uint32_t kv3API_State::*item;
  } kept[] = {
      {"trigger_selector", 6, 0, &kv3API_State::TriggerSelector},
      {"acq_timing_mode", 6, 1, &kv3API_State::AcquisitionTimingMode},
      {"acq_frame_burst_count", 6, 9, &kv3API_State::FrameBurstCount},
      {"trigger_delay", 6, 50, &kv3API_State::TriggerDelay},
      {"trigger_source", 6, 2, &kv3API_State::TriggerSource},
  };
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.name);
    Fresh(k.family);
    // A marker no set here would write. It must be back after the failed mode set, and the retry
    // must then replace it, which shows that the failure left nothing behind that blocks the next
    // set.
    state_->*k.item = 77;
    RecordingFamily().set_mode_answer = 13;
    EXPECT_EQ(13, SetInt(k.name, k.value));
    EXPECT_EQ(77u, state_->*k.item);
    RecordingFamily().set_mode_answer = 0;
    EXPECT_EQ(KV_OK, SetInt(k.name, k.value));
    EXPECT_EQ(static_cast<uint32_t>(k.value), state_->*k.item);
  }
  // The input mode of the selected input, after its GPIO call.
  Fresh(2);
  state_->GpiModes[1] = 1;
  RecordingFamily().set_mode_answer = 13;
  EXPECT_EQ(13, SetInt("gpi_mode", 0));
  EXPECT_EQ(1u, state_->GpiModes[1]);
  // The input's GPIO call comes before the mode set and is made once. When the mode set fails, the
  // stored mode goes back to 1 without a second GPIO call.
  EXPECT_EQ((Calls{"gpio 1 8", "mode"}), CameraCalls());
  // An output mode of zf, za and zy is stored only after its mode set.
  Fresh(1);
  RecordingFamily().set_mode_answer = 13;
  EXPECT_EQ(13, SetInt("gpo_mode", 4));
  EXPECT_EQ(0u, state_->GpoModes[1]);
  // A GPIO the camera refuses stops the set before the mode.
  Fresh(2);
  // Here the GPIO call itself fails. Both names have to pass on its 12 and stop, so neither the
  // mode set nor the store of the output mode takes place.
  RecordingFamily().io_answer = 12;
  EXPECT_EQ(12, SetInt("gpo_mode", 4));
  EXPECT_EQ(12, SetInt("gpi_mode", 1));
  EXPECT_TRUE(RecordingFamily().set_modes.empty());
  EXPECT_EQ(0u, state_->GpoModes[1]);
}

// A failed mode set after the trigger: on the za and zy lines the library's
// settings hold the trigger the camera runs (the recording family keeps the
// new one, as a timing that wrote the trigger words does), and the trigger
// source follows them; other families keep the source in force. The retry
// sets the trigger and the mode again.
TEST_F(Kv3SetIo, TriggerSourceFollowsTheLibrarysTriggerWhenTheModeSetFails) {
  struct Failed {
    uint32_t family;
    int32_t value;
    const char* pair;    // the trigger the set gives the library
    uint32_t reported;   // the source afterwards
  } failed[] = {{2, 2, "trigger 1 1", 2}, {3, 3, "trigger 4 0", 3}, {5, 1, "trigger 1 0", 77},
                {6, 0, "trigger 3 0", 77}};
  for (const Failed& f : failed) {
    SCOPED_TRACE("family " + std::to_string(f.family) + " value " + std::to_string(f.value));
    Fresh(f.family);
    // Matches no source, so the value afterwards tells whether the source was put back, 77, or
    // follows the trigger held by the library, as on families 2 and 3.
    state_->TriggerSource = 77;
    RecordingFamily().set_mode_answer = 13;
    EXPECT_EQ(13, SetInt("trigger_source", f.value));
    EXPECT_EQ((Calls{f.pair, "mode"}), CameraCalls());
    EXPECT_EQ(f.reported, state_->TriggerSource);
    RecordingFamily().set_mode_answer = 0;
    // Drops the failed attempt from the record so that the count below covers the retry alone.
    RecordingFamily().set_modes.clear();
    EXPECT_EQ(KV_OK, SetInt("trigger_source", f.value));
    EXPECT_EQ(1u, RecordingFamily().set_modes.size());
    EXPECT_EQ(static_cast<uint32_t>(f.value), state_->TriggerSource);
  }
  // A za library that put the trigger in force back (here: the settings
  // hold another trigger than the set's) leaves the source as it was.
  Fresh(2);
  // Source 0 corresponds to the pair 3 0, which is what the hook below writes back.
  state_->TriggerSource = 0;
  RecordingFamily().set_mode_answer = 13;
  // Runs during the mode set and replaces the pair 1 1 of source 2 with 3 0. The set then finds a
  // trigger other than its own in the settings and must not adopt source 2, although this is a
  // family whose source follows the library.
  kvtest::RecordingFamily().on_set_mode = [this] {
    ztSettingsStateOf(camera_)->trigger_mode = 3;
    ztSettingsStateOf(camera_)->trigger_negative = 0;
  };
  EXPECT_EQ(13, SetInt("trigger_source", 2));
  // The hook captures this fixture, while the recording family outlives the case, so it is removed
  // before the fixture is destroyed.
  RecordingFamily().on_set_mode = nullptr;
  EXPECT_EQ(0u, state_->TriggerSource);
}

// ---------------------------------------------------------------------------
// The model groups these names add.

TEST_F(Kv3SetIo, TriggerAndTimingGroupsKeepTheirForm) {
  // The unedited table has to pass first; otherwise the refusals below could come from something
  // other than the edit.
  EXPECT_TRUE(kv3API_ModelGroupsHaveCompleteForm(&kGroups));
  constexpr size_t kNone = ~size_t{0};
  struct Broken {
    const char* what;
    size_t row;
    uint32_t groups;
    // A second edit often keeps the size of a group unchanged. In the first entry row 1 loses the
    // timing lock and row 7 gains it, so there are still two locked models, and it is the rule on
    // membership that has to refuse the table and not the count.
    size_t other_row;  // kNone: one edit
    uint32_t other_groups;
  } broken[] = {
      {"a timing-locked model outside the ROI-extension group", 1,
       kFlipExt | kKv3ZkChannelCount, 7, kKv3ZkStep16 | kKv3ZkTimingLocked},
      {"a third timing-locked model", 2, kFlipExt | kKv3ZkChannelCount | kKv3ZkTimingLocked,
       kNone, 0},
      {"a model without selectors 1 and 4 among the 16-pixel-step models", 10, kKv3ZkFlip, 7,
       kKv3ZkStep16 | kKv3ZkTriggerNoOneFour},
      {"the four-trigger model also without selector 4", 10, kKv3ZkFlip, 8,
       kKv3ZkFlip | kKv3ZkFourTrigger | kKv3ZkTriggerNoOneFour},
      {"one model without selectors 1 and 4", 9, kKv3ZkFlip, kNone, 0},
  };
  for (const Broken& b : broken) {
    // A fresh copy for each entry, so the edits do not add up. The groups built from it point into
    // this copy and are valid just for this round of the loop.
    std::vector<Kv3ZkModelRow> rows = kCompleteRows;
    rows[b.row].groups = b.groups;
    if (b.other_row != kNone) rows[b.other_row].groups = b.other_groups;
    const Kv3ModelGroups groups = {rows.data(), rows.size(), nullptr, 0};
    EXPECT_FALSE(kv3API_ModelGroupsHaveCompleteForm(&groups)) << b.what;
  }
}

}  // namespace
}  // namespace test_kv3_set_io_test
