// The zt family's status poll: how a built sequence reaches the TG's step
// memory. A stopped TG gets it in the first half and is restarted with the
// trigger mode's control word; a running TG gets it in the other half, and
// the running sequence's last step is patched to continue with it. Checked on
// the kit camera's TG model through the direct port, with the sequence built
// by ztSetMode and the poll called through the camera's PollStatus slot, as
// the worker calls it.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zt_profile.h"

namespace zt_poll_status_test {

using fakehw::LegacyDirectTgPort;
using fakehw::LegacyTgModel;

constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
constexpr uint32_t kMode = 0;
constexpr int32_t kNothingToSend = 11;

// What the poll may change in the context.
struct PollState {
  uint32_t stopped, pending, parity, active, sending, last_step, control;
  std::vector<uint8_t> descriptions, steps;
  bool operator==(const PollState&) const = default;
};

PollState StateOf(_CAMERA* c) {
  PollState s{*ztctx::tg_stopped(c),       *ztctx::tg_pending_switch(c),
              *ztctx::field_parity(c),     *ztctx::field_description_index(c),
              *ztctx::poll_sending(c),     *ztctx::running_last_step(c),
              *ztctx::tg_control_word(c),  {}, {}};
  s.descriptions.assign(ztctx::field_descriptions(c),
                        ztctx::field_descriptions(c) + ztctx::field_descriptions_size);
  const auto* steps = reinterpret_cast<const uint8_t*>(ztTgSteps(c));
  s.steps.assign(steps, steps + ztctx::tg_steps_size);
  return s;
}

std::vector<LegacyTgModel::ZtStep> StepsOf(_CAMERA* c) {
  std::vector<LegacyTgModel::ZtStep> out(*ztctx::tg_step_count(c));
  for (size_t k = 0; k < out.size(); ++k) memcpy(out[k].words, ztTgSteps(c)[k].words, 16);
  return out;
}

// A step as the second half holds it: the next step moved by 64, a set loop
// mark moved by 0x4000.
LegacyTgModel::ZtStep InSecondHalf(LegacyTgModel::ZtStep step) {
  step.words[2] |= 64;
  if (step.words[3] != 0) step.words[3] |= 0x4000;
  return step;
}

std::vector<uint8_t> BytesOf(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + n);
}

// The block writes of a step table of `count` steps at `table`: four steps
// (64 bytes) per block, 32 units apart, the last block shorter.
struct BlockWrite {
  uint32_t address;
  uint32_t length;
  bool operator==(const BlockWrite&) const = default;
};
std::vector<BlockWrite> TableBlocks(uint32_t table, uint32_t count) {
  std::vector<BlockWrite> out;
  for (uint32_t first = 0; first < count; first += 4) {
    out.push_back({table + first / 4 * 32, (count - first < 4 ? count - first : 4) * 16});
  }
  return out;
}

// Records the Sleep calls of the polling thread and what the poll had done
// when each came.
struct SleepProbe {
  _CAMERA* camera = nullptr;
  LegacyDirectTgPort* port = nullptr;
  DWORD now = 0;
  std::vector<DWORD> sleeps;
  std::vector<uint32_t> sending_at_sleep;
  std::vector<size_t> accesses_at_sleep;
};
DWORD ProbeTicks(void* context) { return static_cast<SleepProbe*>(context)->now; }
void ProbeSleep(void* context, DWORD ms) {
  auto* probe = static_cast<SleepProbe*>(context);
  probe->now += ms;
  probe->sleeps.push_back(ms);
  probe->sending_at_sleep.push_back(*ztctx::poll_sending(probe->camera));
  probe->accesses_at_sleep.push_back(probe->port->tg_accesses().size());
}

// A kit camera running the zt family with the test profile, initialised.
class PollCamera {
 public:
  PollCamera()
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode),
        port_(harness_.UseZtFamily(kvtest::ZtProfileText(),
                                  kvtest::LegacyCameraHarness::ZtPortHandles::kTestHandlesOnly)) {
    handle_ = harness_.Open();
    if (handle_ != nullptr) init_ = ztInitializeHardware(handle_);
  }
  ~PollCamera() {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }

  bool ready() const { return handle_ != nullptr && init_ == KV_OK; }
  ZTDEVICEHANDLE* handle() { return handle_; }
  _CAMERA* camera() { return handle_->camera; }
  LegacyDirectTgPort& port() { return port_; }
  LegacyTgModel& model() { return *harness_.tg_model(); }

  int32_t SetMode(uint32_t exposure_us) {
    return ztSetMode(handle_, exposure_us, kMode, 0, 0, 0, 0);
  }
  int32_t Poll() { return camera()->camera_ftbl.PollStatus(handle_, camera()); }
  // Polls with the probe's clock on this thread.
  int32_t Poll(SleepProbe* probe) {
    probe->camera = camera();
    probe->port = &port_;
    const KvThreadClock clock{&ProbeTicks, &ProbeSleep, probe};
    const KvThreadClock* previous = SetThreadClock(&clock);
    const int32_t result = Poll();
    SetThreadClock(previous);
    return result;
  }
  std::vector<LegacyDirectTgPort::TgAccess> AccessesFrom(size_t first) {
    std::vector<LegacyDirectTgPort::TgAccess> all = port_.tg_accesses();
    return std::vector<LegacyDirectTgPort::TgAccess>(all.begin() + first, all.end());
  }

 private:
  kvtest::LegacyCameraHarness harness_;
  LegacyDirectTgPort& port_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  int32_t init_ = -1;
};

std::vector<BlockWrite> BlocksOf(const std::vector<LegacyDirectTgPort::TgAccess>& accesses) {
  std::vector<BlockWrite> out;
  for (const auto& a : accesses) {
    EXPECT_TRUE(a.write && a.block) << "at " << a.address;
    out.push_back({a.address, a.length});
  }
  return out;
}

// ---- a stopped TG: first half, control word by trigger mode ----------------------------

// The mode as ztSetTrigger takes it: mode 2 only with bit 4 set.
struct TriggerRow {
  uint32_t mode;
  uint32_t negative;
  uint32_t control;
  bool resends_first_step;
};
constexpr TriggerRow kTriggerRows[] = {
    {0, 0, 0, false},    {1, 1, 12, true}, {1, 0, 28, true},
    {0x12, 0, 0, true},  {3, 0, 6, false}, {4, 0, 44, true},
};

TEST(ZtPollStatus, AStoppedTgGetsTheSequenceInTheFirstHalfAndTheTriggerModesControlWord) {
  for (const TriggerRow& row : kTriggerRows) {
    SCOPED_TRACE(testing::Message() << "trigger mode " << row.mode << " negative " << row.negative);
    PollCamera cam;
    ASSERT_TRUE(cam.ready());
    _CAMERA* camera = cam.camera();
    ASSERT_EQ(KV_OK, ztSetTrigger(cam.handle(), row.mode, row.negative));
    ASSERT_EQ(KV_OK, cam.SetMode(2000));
    ASSERT_EQ(1u, *ztctx::tg_stopped(camera));
    ASSERT_EQ(1u, *ztctx::tg_pending_switch(camera));
    // zt_SetMode wrote the inactive description: index 0 after the set-up.
    ASSERT_EQ(1u, *ztctx::field_description_index(camera));
    const std::vector<LegacyTgModel::ZtStep> steps = StepsOf(camera);
    const uint32_t n = static_cast<uint32_t>(steps.size());
    ASSERT_GT(n, 4u);
    ASSERT_LE(n, 64u);
    const std::vector<uint8_t> new_description =
        BytesOf(ztFieldDescription(camera, 0), kZtFieldDescriptionSize);
    const std::vector<uint8_t> first_step_copy = BytesOf(ztctx::tg_first_step_copy(camera), 16);
    const size_t accesses = cam.port().tg_accesses().size();
    const size_t controls = cam.model().zt_control_log().size();

    SleepProbe probe;
    ASSERT_EQ(KV_OK, cam.Poll(&probe));

    // The TG is held, then restarted with the control word.
    const std::vector<uint32_t> control_log = cam.model().zt_control_log();
    EXPECT_EQ((std::vector<uint32_t>{1, row.control}),
              std::vector<uint32_t>(control_log.begin() + controls, control_log.end()));
    EXPECT_EQ(row.control, *ztctx::tg_control_word(camera));
    // Start block, the table in blocks of four steps, and in the idle-loop
    // modes the first step again, 2 ms after the restart.
    const auto sent = cam.AccessesFrom(accesses);
    std::vector<BlockWrite> expected{{0x5808, 16}};
    for (const BlockWrite& b : TableBlocks(0x5000, n)) expected.push_back(b);
    if (row.resends_first_step) expected.push_back({0x5000, 16});
    EXPECT_EQ(expected, BlocksOf(sent));
    if (row.resends_first_step) {
      EXPECT_EQ(first_step_copy, sent.back().data);
      EXPECT_EQ((std::vector<DWORD>{2}), probe.sleeps);
      EXPECT_EQ((std::vector<size_t>{accesses + expected.size() - 1}), probe.accesses_at_sleep)
          << "the sleep comes after the table and before the first step";
      EXPECT_EQ((std::vector<uint32_t>{1}), probe.sending_at_sleep);
    } else {
      EXPECT_TRUE(probe.sleeps.empty());
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 0xFFFF, 0, 0}), cam.model().ZtStartBlock(0));
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(steps[k], cam.model().ZtStepAt(k)) << "step " << k;
    }
    EXPECT_FALSE(cam.model().ZtStepWritten(64)) << "nothing goes to the second half";

    // Both parities now read the new description; the TG starts on parity 1.
    EXPECT_EQ(new_description, BytesOf(ztFieldDescription(camera, 1), kZtFieldDescriptionSize));
    EXPECT_EQ(new_description, BytesOf(ztFieldDescription(camera, 0), kZtFieldDescriptionSize));
    EXPECT_EQ(1u, *ztctx::field_parity(camera));
    EXPECT_EQ(0u, *ztctx::field_description_index(camera));
    EXPECT_EQ(0u, *ztctx::tg_stopped(camera));
    EXPECT_EQ(0u, *ztctx::tg_pending_switch(camera));
    EXPECT_EQ(0u, *ztctx::poll_sending(camera));
    EXPECT_EQ(n - 1, *ztctx::running_last_step(camera));
    EXPECT_EQ(kNothingToSend, cam.Poll()) << "the sequence is sent once";
  }
}

// ---- a running TG: the other half, the running sequence continues into it ------------

TEST(ZtPollStatus, ARunningTgSwitchesHalvesByPatchingTheRunningSequencesLastStep) {
  PollCamera cam;
  ASSERT_TRUE(cam.ready());
  _CAMERA* camera = cam.camera();
  ASSERT_EQ(KV_OK, ztSetTrigger(cam.handle(), 0, 0));
  ASSERT_EQ(KV_OK, cam.SetMode(1000));
  const uint32_t n1 = *ztctx::tg_step_count(camera);
  ASSERT_EQ(KV_OK, cam.Poll());
  ASSERT_EQ(0u, *ztctx::field_description_index(camera));

  // Second mode, while the camera delivers fields of parity 0 (= the active
  // index): second half.
  *ztctx::field_parity(camera) = 0;
  ASSERT_EQ(KV_OK, cam.SetMode(3000));
  ASSERT_EQ(0u, *ztctx::tg_stopped(camera)) << "free run keeps the TG running";
  const std::vector<LegacyTgModel::ZtStep> steps2 = StepsOf(camera);
  const uint32_t n2 = static_cast<uint32_t>(steps2.size());
  const PollState before2 = StateOf(camera);
  size_t accesses = cam.port().tg_accesses().size();
  const size_t controls = cam.model().zt_control_log().size();
  SleepProbe probe;
  ASSERT_EQ(KV_OK, cam.Poll(&probe));

  auto sent = cam.AccessesFrom(accesses);
  std::vector<BlockWrite> expected{{0x5908, 16}};
  for (const BlockWrite& b : TableBlocks(0x5200, n2)) expected.push_back(b);
  expected.push_back({0x5004 + 8 * (n1 - 1), 3});
  EXPECT_EQ(expected, BlocksOf(sent));
  EXPECT_EQ((std::vector<uint8_t>{0x40, 0x80, 0x00}), sent.back().data);
  EXPECT_EQ(controls, cam.model().zt_control_log().size()) << "a running TG is not held";
  EXPECT_TRUE(probe.sleeps.empty());
  EXPECT_EQ((std::vector<uint32_t>{0, 0x80FFFF, 0, 0}), cam.model().ZtStartBlock(1));
  for (uint32_t k = 0; k < n2; ++k) {
    EXPECT_EQ(InSecondHalf(steps2[k]), cam.model().ZtStepAt(64 + k)) << "step " << k;
  }
  EXPECT_EQ(0x8040u, cam.model().ZtStepAt(n1 - 1).words[2] & 0xFFFFFF);
  // The TG plays on from the first sequence into the second.
  std::vector<uint32_t> path;
  for (uint32_t k = 0; k < n1; ++k) path.push_back(k);
  for (uint32_t k = 0; k < n2; ++k) path.push_back(64 + k);
  EXPECT_EQ(path, cam.model().ZtWalk(0).steps);
  // The context keeps its steps as built; the new description becomes active.
  EXPECT_EQ(before2.steps, StateOf(camera).steps);
  EXPECT_EQ(1u, *ztctx::field_description_index(camera));
  EXPECT_DOUBLE_EQ(0.003, ztFieldDescription(camera, 1)->exposure);
  EXPECT_DOUBLE_EQ(0.001, ztFieldDescription(camera, 0)->exposure);
  EXPECT_EQ(0u, *ztctx::field_parity(camera));
  EXPECT_EQ(n2 + 63, *ztctx::running_last_step(camera));
  EXPECT_EQ(0u, *ztctx::tg_pending_switch(camera));
  EXPECT_EQ(0u, *ztctx::poll_sending(camera));

  // Third mode at parity 1: back to the first half.
  *ztctx::field_parity(camera) = 1;
  ASSERT_EQ(KV_OK, cam.SetMode(5000));
  const std::vector<LegacyTgModel::ZtStep> steps3 = StepsOf(camera);
  const uint32_t n3 = static_cast<uint32_t>(steps3.size());
  accesses = cam.port().tg_accesses().size();
  ASSERT_EQ(KV_OK, cam.Poll());
  sent = cam.AccessesFrom(accesses);
  expected = {{0x5808, 16}};
  for (const BlockWrite& b : TableBlocks(0x5000, n3)) expected.push_back(b);
  expected.push_back({0x5004 + 8 * (n2 + 63), 3});
  EXPECT_EQ(expected, BlocksOf(sent));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x80, 0x00}), sent.back().data);
  for (uint32_t k = 0; k < n3; ++k) {
    EXPECT_EQ(steps3[k], cam.model().ZtStepAt(k)) << "step " << k;
  }
  path.clear();
  for (uint32_t k = 0; k < n2; ++k) path.push_back(64 + k);
  for (uint32_t k = 0; k < n3; ++k) path.push_back(k);
  const std::vector<uint32_t> walked = cam.model().ZtWalk(64).steps;
  ASSERT_GE(walked.size(), path.size());
  EXPECT_EQ(path, std::vector<uint32_t>(walked.begin(), walked.begin() + path.size()));
  EXPECT_EQ(0u, *ztctx::field_description_index(camera));
  EXPECT_DOUBLE_EQ(0.005, ztFieldDescription(camera, 0)->exposure);
  EXPECT_EQ(n3 - 1, *ztctx::running_last_step(camera));
}

// A write the transport fails leaves the sequence pending: the poll answers
// the failure, a stopped TG stays stopped, a running TG's active description
// stays, and the next poll sends the sequence whole.
TEST(ZtPollStatus, AFailedWriteLeavesTheSequencePendingForTheNextPoll) {
  struct Case {
    const char* name;
    bool running;      // the TG already plays a sequence
    int failing_qlet;  // the nth quadlet write of the poll fails (0: none)
    int failing_tg;    // the nth TG write of the poll fails (0: none, -1: the last)
  };
  const Case cases[] = {
      {"the hold of a stopped TG", false, 1, 0},
      {"the start block", false, 0, 1},
      {"a table block", false, 0, 2},
      {"the restart's control word", false, 2, 0},
      {"the first step sent again", false, 0, -1},
      {"the start block of the other half", true, 0, 1},
      {"the patch of the running sequence", true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollCamera cam;
    ASSERT_TRUE(cam.ready());
    _CAMERA* camera = cam.camera();
    // A stopped TG in trigger mode 1 gets its first step again; a running
    // one in free run has its last step patched.
    ASSERT_EQ(KV_OK, ztSetTrigger(cam.handle(), c.running ? 0 : 1, 0));
    if (c.running) {
      ASSERT_EQ(KV_OK, cam.SetMode(1000));
      ASSERT_EQ(KV_OK, cam.Poll());
      *ztctx::field_parity(camera) = 0;
    }
    ASSERT_EQ(KV_OK, cam.SetMode(2000));
    ASSERT_EQ(c.running ? 0u : 1u, *ztctx::tg_stopped(camera));
    // Start block, table blocks of four steps, then the last write.
    const int last_tg = 2 + static_cast<int>((*ztctx::tg_step_count(camera) + 3) / 4);
    const uint32_t active = *ztctx::field_description_index(camera);
    const uint32_t last_step = *ztctx::running_last_step(camera);
    cam.port().FailQletWriteAt(c.failing_qlet);
    cam.port().FailTgWriteAt(c.failing_tg < 0 ? last_tg : c.failing_tg);
    SleepProbe probe;
    EXPECT_EQ(static_cast<int32_t>(LegacyDirectTgPort::kFailed), cam.Poll(&probe));
    EXPECT_EQ(1u, *ztctx::tg_pending_switch(camera));
    EXPECT_EQ(c.running ? 0u : 1u, *ztctx::tg_stopped(camera));
    EXPECT_EQ(0u, *ztctx::poll_sending(camera));
    EXPECT_EQ(last_step, *ztctx::running_last_step(camera));
    if (c.running) EXPECT_EQ(active, *ztctx::field_description_index(camera));

    cam.port().FailQletWriteAt(0);
    cam.port().FailTgWriteAt(0);
    ASSERT_EQ(KV_OK, cam.Poll(&probe));
    EXPECT_EQ(0u, *ztctx::tg_pending_switch(camera));
    EXPECT_EQ(0u, *ztctx::tg_stopped(camera));
    const std::vector<LegacyTgModel::ZtStep> steps = StepsOf(camera);
    const uint32_t half = c.running ? 64 : 0;
    for (uint32_t k = 0; k < steps.size(); ++k) {
      EXPECT_EQ(c.running ? InSecondHalf(steps[k]) : steps[k], cam.model().ZtStepAt(half + k))
          << "step " << k;
    }
    if (!c.running) EXPECT_EQ(28u, *ztctx::tg_control_word(camera));
    EXPECT_EQ(kNothingToSend, cam.Poll()) << "sent once it went through";
  }
}

TEST(ZtPollStatus, TheSecondHalfsCopyMovesOnlyTheLoopMarksThatAreSet) {
  PollCamera cam;
  ASSERT_TRUE(cam.ready());
  _CAMERA* camera = cam.camera();
  ASSERT_EQ(KV_OK, cam.SetMode(1000));
  ASSERT_EQ(KV_OK, cam.Poll());
  *ztctx::field_parity(camera) = 0;
  ASSERT_EQ(KV_OK, cam.SetMode(2000));
  // A loop back to step 1 from step 3; the other steps have no loop.
  ztTgSteps(camera)[3].words[3] = 0x8000 + 1;
  const std::vector<LegacyTgModel::ZtStep> steps = StepsOf(camera);
  const PollState before = StateOf(camera);
  ASSERT_EQ(KV_OK, cam.Poll());

  EXPECT_EQ(0xC001u, cam.model().ZtStepAt(64 + 3).words[3]);
  for (uint32_t k = 0; k < steps.size(); ++k) {
    if (k == 3) continue;
    EXPECT_EQ(0u, steps[k].words[3]) << "step " << k;
    EXPECT_EQ(0u, cam.model().ZtStepAt(64 + k).words[3]) << "step " << k;
    EXPECT_EQ(steps[k].words[2] | 64, cam.model().ZtStepAt(64 + k).words[2]) << "step " << k;
  }
  EXPECT_EQ(before.steps, StateOf(camera).steps) << "the context's table is not changed";
}

// ---- nothing to send, or no way to send it -------------------------------------------

TEST(ZtPollStatus, NothingIsSentWithoutAPendingSequenceOrBeforeTheParityMatches) {
  PollCamera cam;
  ASSERT_TRUE(cam.ready());
  _CAMERA* camera = cam.camera();
  size_t accesses = cam.port().tg_accesses().size();
  PollState before = StateOf(camera);
  EXPECT_EQ(kNothingToSend, cam.Poll()) << "nothing pending";
  EXPECT_EQ(before, StateOf(camera));
  EXPECT_EQ(accesses, cam.port().tg_accesses().size());

  ASSERT_EQ(KV_OK, cam.SetMode(1000));
  ASSERT_EQ(KV_OK, cam.Poll());
  ASSERT_EQ(KV_OK, cam.SetMode(2000));
  // The camera still delivers fields of the other parity: the switch waits.
  *ztctx::field_parity(camera) = 1;
  accesses = cam.port().tg_accesses().size();
  const size_t qlets = cam.port().qlet_writes().size();
  before = StateOf(camera);
  EXPECT_EQ(kNothingToSend, cam.Poll());
  EXPECT_EQ(before, StateOf(camera));
  EXPECT_EQ(accesses, cam.port().tg_accesses().size());
  EXPECT_EQ(qlets, cam.port().qlet_writes().size());

  // A table longer than one half is not sent either.
  *ztctx::field_parity(camera) = 0;
  const uint32_t count = *ztctx::tg_step_count(camera);
  *ztctx::tg_step_count(camera) = 65;
  before = StateOf(camera);
  EXPECT_EQ(kNothingToSend, cam.Poll());
  EXPECT_EQ(before, StateOf(camera));
  EXPECT_EQ(accesses, cam.port().tg_accesses().size());

  *ztctx::tg_step_count(camera) = count;
  EXPECT_EQ(KV_OK, cam.Poll()) << "once the parity matches";
  EXPECT_EQ(0u, *ztctx::tg_pending_switch(camera));
}

TEST(ZtPollStatus, ATransportWithoutTheTgOperationsIsRefusedBeforeAnythingHappens) {
  PollCamera cam;
  ASSERT_TRUE(cam.ready());
  ZTDEVICEHANDLE* handle = cam.handle();
  _CAMERA* camera = cam.camera();
  ASSERT_EQ(KV_OK, cam.SetMode(1000));
  const ZTTRANSPORT saved = handle->transport;
  const PollState before = StateOf(camera);
  const size_t accesses = cam.port().tg_accesses().size();
  const size_t qlets = cam.port().qlet_writes().size();
  const size_t controls = cam.model().zt_control_log().size();

  struct Variant {
    const char* name;
    void (*prepare)(ZTDEVICEHANDLE*);
  };
  const Variant variants[] = {
      {"USB 3.0 slots", [](ZTDEVICEHANDLE* h) { FillTransportUSB30(h); }},
      {"no WriteTGBlock", [](ZTDEVICEHANDLE* h) { h->transport.WriteTGBlock = nullptr; }},
      {"no WriteQlet", [](ZTDEVICEHANDLE* h) { h->transport.WriteQlet = nullptr; }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    v.prepare(handle);
    const int32_t result = camera->camera_ftbl.PollStatus(handle, camera);
    handle->transport = saved;
    EXPECT_EQ(KV_NOT_SUPPORTED, result);
    EXPECT_EQ(before, StateOf(camera));
    EXPECT_EQ(accesses, cam.port().tg_accesses().size());
    EXPECT_EQ(qlets, cam.port().qlet_writes().size());
    EXPECT_EQ(controls, cam.model().zt_control_log().size());
  }
  EXPECT_EQ(KV_NOT_SUPPORTED, zt_PollStatus(nullptr, camera));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, zt_PollStatus(handle, nullptr));
  EXPECT_EQ(before, StateOf(camera));
  EXPECT_EQ(KV_OK, cam.Poll()) << "the sequence still waits for a transport that can send it";
}

}  // namespace zt_poll_status_test
