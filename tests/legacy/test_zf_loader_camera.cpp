// The zf loader on the kit USB 3.0 camera: the library's zf entries over the
// test family, a synthetic timing profile loaded through the camera's
// ParseTGProfileText slot, mode requests through the public settings API and
// the camera status thread calling zf_LoadTG into the kit camera's timing
// generator model. Shows what each loaded mode leaves in TG memory (its AFE
// block, its steps, the wrapping sequence pointer), when the set-mode
// completes, that modes wait while the camera's queue is full, and that two
// API threads racing the status thread get exactly the modes the queue rules
// keep, once each and in order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/zfEntrySet.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"

namespace zf_loader_camera_test {

using fakehw::LegacyTgModel;
using fakehw::TgPair;

constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr uint32_t kSequenceField = 8;
constexpr uint32_t kColumns = 640;

// ---- the synthetic profile ------------------------------------------------------------

// The read program "RDL" is not an "RD<number>" name, so the profile load
// leaves its period as written.
// Three modes of different shapes (and so of different step counts). With an
// "Htotal" of 100 and a 40 us line, the kit camera's 1024-byte chunks carry
// 16 bits, so a requested depth of 12 compiles without a reduction.
struct ModeShape {
  int32_t cy;
  int32_t fields;
  int32_t vskip;
  int32_t vblack_t;
  int32_t vgap_b;
};
constexpr ModeShape kModes[] = {{100, 1, 0, 0, 0}, {64, 2, 4, 2, 2}, {120, 1, 6, 0, 3}};
constexpr uint32_t kModeCount = sizeof(kModes) / sizeof(kModes[0]);

std::string Row(const char* key, const std::function<std::string(const ModeShape&)>& value) {
  std::string line = std::string(":") + key + " =";
  for (const ModeShape& m : kModes) line += " " + value(m);
  return line + "\n";
}

std::string ProfileText() {
  auto fixed = [](const char* v) { return [v](const ModeShape&) { return std::string(v); }; };
  auto num = [](int32_t ModeShape::*field) {
    return [field](const ModeShape& m) { return std::to_string(m.*field); };
  };
  std::string t = "; synthetic zf timing profile\n";
  t += "-NCR = 1\n-Vfield = 300\n-MinGain = 6\n-MaxGain = 45\n-kVsub = 20\n";
  t += ":ModeCnt = 0\n";
  t += Row("dwCx", fixed("640"));
  t += Row("dwCy", num(&ModeShape::cy));
  t += Row("dwFields", num(&ModeShape::fields));
  t += Row("HW_BinX", fixed("1"));
  t += Row("HW_BinY", fixed("1"));
  t += Row("Vskip", num(&ModeShape::vskip));
  t += Row("VblackT", num(&ModeShape::vblack_t));
  t += Row("VgapT", fixed("0"));
  t += Row("VgapB", num(&ModeShape::vgap_b));
  t += Row("VblackB", fixed("0"));
  t += Row("VdummyB", fixed("0"));
  t += Row("Htotal", fixed("100"));
  t += Row("HSSEL", fixed("0"));
  t += Row("FSEL", fixed("0"));
  t += Row("TG_Freq", fixed("1000000"));
  t += Row("RP_offs", fixed("0.000000000"));
  t += Row("DefVsub", fixed("0.000"));
  t += Row("RD", fixed("RDL"));
  t += Row("RP0", fixed("RPA"));
  t += Row("RP1", fixed("RPB"));
  t += Row("RP2", fixed("RPC"));
  t += Row("HSWP", fixed("HSWP"));
  t += kvtest::kZfTestBlocks;
  t += kvtest::ZfProgramLines({"RDS"});
  t += ";WF RAM : synthetic\n";
  t += ":ModeCnt = " + std::to_string(kModeCount) + "\n";
  return t;
}

// ---- access under the TG load lock ----------------------------------------------------

// Runs `body` holding the camera's TG load lock (the loader writes the ring,
// the builders and the counters under it); false when the lock was not had.
bool UnderLoadLock(_CAMERA* camera, const std::function<void()>& body) {
  if (WaitForSingleObject(ztTgLoadLock(camera), 5000) != WAIT_OBJECT_0) return false;
  body();
  ReleaseMutex(ztTgLoadLock(camera));
  return true;
}

bool SetModeCompleteSignalled(_CAMERA* camera) {
  return WaitForSingleObject(camera->event_63896, 0) == WAIT_OBJECT_0;
}

// An extended mode record in the zf family's 56-byte view (version 0: the
// fields after the PPTB are not read; PPTB 0 leaves the camera's).
ZtModeEx ModeEx(uint32_t exposure, uint32_t mode, uint32_t kind, uint32_t flush,
                uint32_t x = 0, uint32_t y = 0, uint32_t w = 0, uint32_t h = 0,
                uint32_t trigger_steps = 0) {
  ZfModeExRecord r{};
  r.version = 0;
  r.size = sizeof(ZfModeExRecord);
  r.exposure = exposure;
  r.mode = mode;
  r.offset_x = x;
  r.offset_y = y;
  r.width = w;
  r.height = h;
  r.repeat = 0;
  r.sequence_kind = kind;
  r.trigger_steps = trigger_steps;
  r.flush = static_cast<uint16_t>(flush);
  ZtModeEx record{};
  std::memcpy(&record, &r, sizeof(r));
  return record;
}

// ---- the fixture ----------------------------------------------------------------------

class ZfLoaderCameraBase : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
    const ZtModelRow row{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone};
    // The family's own profile parse (which queues a first mode) and worker
    // stay the test family's: the tests load their profile and queue their
    // modes themselves.
    CameraFtbl library = *zfFamilyEntrySet();
    library.ParseProfile = nullptr;
    library.WorkerThread = nullptr;
    harness_->UseLibraryEntriesOverTestFamily(row, kEntrySetZf, &library);
    harness_->AddFile("ZF01.TM", "; the family's own profile parse is the test family's\n");
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&zf_LoadTG, camera_->camera_ftbl.PollStatus);
    ASSERT_EQ(&zf_SetMode, camera_->camera_ftbl.SetMode);
    model_ = harness_->tg_model();
    // The timing-generator tables through the camera's own slot, then what
    // the family's profile parse sets besides them.
    const std::string text = ProfileText();
    ASSERT_EQ(KV_OK, camera_->camera_ftbl.ParseTGProfileText(handle_, camera_, text.c_str()));
    ASSERT_EQ(kModeCount, *ztctx::mode_count(camera_));
    *ztctx::pptb(camera_) = 4;
    *ztctx::pptb_working(camera_) = 4;
    *ztctx::output_bit_depth(camera_) = 12;
    *ztctx::tuning_reload(camera_) = 1;
    *ztctx::tg_stopped(camera_) = 1;  // a parsed profile re-initialises
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  // Waits until the set-mode-complete event is set (each call waits up to
  // 100 ms on it).
  bool WaitComplete(int calls = 50) {
    for (int i = 0; i < calls; ++i) {
      if (ztIsSetModeComplete(handle_) == 1) return true;
    }
    return false;
  }

  int32_t InFlight() {
    int32_t value = -1;
    EXPECT_TRUE(UnderLoadLock(camera_, [&] { value = *ztctx::in_flight_counter(camera_); }));
    return value;
  }
  int32_t Pending() {
    int32_t value = -1;
    EXPECT_TRUE(UnderLoadLock(camera_, [&] { value = *ztctx::pending_mode_count(camera_); }));
    return value;
  }
  // The time-out counter, read under the lock at a quiet point (no mode is
  // pending and nobody else holds the lock, so no time-out is counted now).
  int32_t LockTimeouts() {
    int32_t value = -1;
    EXPECT_TRUE(UnderLoadLock(camera_, [&] { value = *ztctx::tg_lock_timeouts(camera_); }));
    return value;
  }
  // Exposures of ring descriptors [first, first + count).
  std::vector<uint32_t> RingExposures(uint32_t first, uint32_t count) {
    std::vector<uint32_t> out;
    EXPECT_TRUE(UnderLoadLock(camera_, [&] {
      for (uint32_t i = 0; i < count; ++i) {
        out.push_back(tgRingDescriptor(camera_, first + i)->exposure_us);
      }
    }));
    return out;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  LegacyTgModel* model_ = nullptr;
};

// ---- what a load leaves in TG memory -------------------------------------------------

using ZfLoaderCamera = ZfLoaderCameraBase;

// The loaded mode in ring slot `s`, recompiled as the loader compiled it
// (against itself when it re-initialises, else against ring slot s - 1) in a
// fresh builder whose program-slot write index is `program_slot`; its AFE
// block must be what TG memory holds at 0x860000 + slot x 128 and its steps,
// the last one marked, what the sequence queue holds from `first_step`.
// Answers the step count. Call under the TG load lock.
uint32_t CheckLoadedMode(_CAMERA* camera, LegacyTgModel& model, uint32_t s,
                         uint32_t program_slot, uint32_t first_step) {
  TGModeDescriptor loaded = *tgRingDescriptor(camera, s);
  TGModeDescriptor previous = *tgRingDescriptor(camera, (s + 255) & 0xFF);
  auto builder = std::make_unique<TGSequenceBuilder>();
  std::memset(builder.get(), 0, sizeof(TGSequenceBuilder));
  builder->slot_write_index = program_slot;
  const int32_t compiled = zf_CompileTGSequence(
      camera, loaded.reinitialise != 0 ? &loaded : &previous, &loaded, builder.get(), 1);
  EXPECT_EQ(KV_OK, compiled);
  EXPECT_EQ(s, loaded.ring_slot);

  const std::vector<uint8_t> block(builder->program_slots[program_slot],
                                   builder->program_slots[program_slot] + kTgAfeBlockSize);
  EXPECT_EQ(block, model.ProgramSlot(program_slot)) << "AFE block of ring slot " << s;
  EXPECT_EQ(s, block[121]) << "the trailer names the ring slot";

  const uint32_t steps = builder->step_count;
  EXPECT_GT(steps, 0u);
  const std::vector<LegacyTgModel::Sequence> received = model.sequences_received();
  EXPECT_FALSE(received.empty());
  if (!received.empty()) {
    EXPECT_EQ(first_step, received.back().first_step) << "ring slot " << s;
    EXPECT_EQ(steps, received.back().steps) << "ring slot " << s;
  }
  for (uint32_t k = 0; k < steps; ++k) {
    const uint32_t pointer = (first_step + k) % 256;
    for (uint32_t g = 0; g < 4; ++g) {
      uint32_t expected = builder->steps[k].word[g];
      if (g == 3 && k + 1 == steps) expected |= kTgValueLastStep;
      TgPair pair;
      if (!model.Pair(kSequenceField, pointer * 8 + 2 * g, &pair)) {
        ADD_FAILURE() << "nothing written at pointer " << pointer;
        return steps;
      }
      const uint32_t held = pair.b0 | pair.b1 << 8 | (pair.flags & 3u) << 16;
      EXPECT_EQ(expected & 0x3FFFF, held)
          << "ring slot " << s << " step " << k << " at pointer " << pointer << " word " << g;
    }
  }
  return steps;
}

TEST_F(ZfLoaderCamera, EachLoadedModeCarriesItsCompiledAfeBlockAndStepsAndThePointerWraps) {
  model_->SetSequencePeriod(1);
  // The same mode again and again (no re-initialisation after the first):
  // the sequences follow each other and the pointer passes 255.
  struct Request {
    uint32_t exposure, mode, x, y, w, h;
  };
  std::vector<Request> requests;
  for (uint32_t i = 0; i < 10; ++i) {
    requests.push_back(i % 2 == 0 ? Request{1000 + 300 * i, 0, 0, 0, 0, 0}
                                  : Request{1000 + 300 * i, 0, 32, 10 + 2 * i, 320, 48});
  }
  // A mode change at the end re-initialises: reset pulse, pointer back to 0.
  requests.push_back(Request{2500, 1, 0, 0, 0, 0});

  uint32_t pointer = 0;
  uint32_t total_steps = 0;
  bool wrapped = false;
  for (uint32_t k = 0; k < requests.size(); ++k) {
    const Request& r = requests[k];
    const size_t controls_before = model_->control_log().size();
    ASSERT_EQ(KV_OK, ztSetMode(handle_, r.exposure, r.mode, r.x, r.y, r.w, r.h)) << k;
    ASSERT_TRUE(WaitComplete()) << "request " << k << " never completed";
    const bool reset = k == 0 || requests[k - 1].mode != r.mode;
    if (reset) pointer = 0;
    ASSERT_TRUE(UnderLoadLock(camera_, [&] {
      EXPECT_EQ((k + 1) & 0xFF, *ztctx::descriptor_ring_index(camera_));
      const TGModeDescriptor* d = tgRingDescriptor(camera_, k);
      EXPECT_EQ(r.exposure, d->exposure_us);
      EXPECT_EQ(r.mode, d->mode_index);
      EXPECT_EQ(reset ? 1u : 0u, d->reinitialise) << k;
      EXPECT_EQ(0, *ztctx::in_flight_counter(camera_));
      const uint32_t steps = CheckLoadedMode(camera_, *model_, k, k % 16, pointer);
      if (pointer + steps > 256) wrapped = true;
      pointer = (pointer + steps) % 256;
      total_steps += steps;
    }));
    // A re-initialising load is framed by setting and clearing control bit 3.
    const std::vector<uint8_t> log = model_->control_log();
    const std::vector<uint8_t> added(log.begin() + controls_before, log.end());
    const auto set = std::find(added.begin(), added.end(), 0x83);
    if (reset) {
      ASSERT_NE(added.end(), set) << k;
      EXPECT_NE(added.end(), std::find(set, added.end(), 0x03)) << k;
    } else {
      EXPECT_EQ(added.end(), set) << k;
    }
  }
  EXPECT_TRUE(wrapped) << "the sequences took " << total_steps << " steps";
  EXPECT_GT(total_steps, 256u);
}

TEST_F(ZfLoaderCamera, SetModeCompleteSignalsOnlyWhenTheLastQueuedModeIsLoaded) {
  // Nothing plays: the first load waits in the camera's queue.
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  ASSERT_TRUE(WaitComplete());
  ASSERT_EQ(1u, model_->sequences_received().size());
  const int32_t timeouts_before = LockTimeouts();

  // Three appended modes while the loader is locked out; the camera then
  // reports 13 waiting, so the next pass has room for two.
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    for (uint32_t e : {2001u, 2002u, 2003u}) {
      ZtModeEx record = ModeEx(e, 0, 1, 0);
      EXPECT_EQ(KV_OK, ztSetModeEx(handle_, &record));
    }
    EXPECT_EQ(3, *ztctx::in_flight_counter(camera_));
    EXPECT_EQ(3, *ztctx::pending_mode_count(camera_));
    EXPECT_FALSE(SetModeCompleteSignalled(camera_));
    model_->ForceStatusByte(13);
    Sleep(150);  // every pass in this time finds the lock taken
  }));

  bool two_loaded = false;
  for (int i = 0; i < 3000 && !two_loaded; ++i) {
    ASSERT_TRUE(UnderLoadLock(camera_, [&] {
      if (*ztctx::in_flight_counter(camera_) == 3) return;
      two_loaded = true;
      EXPECT_EQ(1, *ztctx::in_flight_counter(camera_));
      EXPECT_EQ(1, *ztctx::pending_mode_count(camera_));
      EXPECT_EQ(3u, model_->sequences_received().size());
      EXPECT_FALSE(SetModeCompleteSignalled(camera_)) << "one mode is still in flight";
      model_->ForceStatusByte(14);
      Sleep(150);
    }));
    if (!two_loaded) Sleep(1);
  }
  ASSERT_TRUE(two_loaded) << "the loader never loaded with 13 sequences waiting";

  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(0, InFlight());
  EXPECT_EQ(0, Pending());
  EXPECT_EQ(4u, model_->sequences_received().size());
  EXPECT_EQ((std::vector<uint32_t>{1000, 2001, 2002, 2003}), RingExposures(0, 4));
  // Each 150 ms hold met at least one pass (they come every 100 ms or when
  // woken) and at most three; the passes that found the lock free counted
  // nothing.
  const int32_t counted = LockTimeouts() - timeouts_before;
  EXPECT_GE(counted, 2);
  EXPECT_LE(counted, 7);
  model_->ReleaseStatusByte();
}

TEST_F(ZfLoaderCamera, ModesStayPendingWhileTheCameraQueueIsFullAndLoadAsItDrains) {
  // One sequence loaded and waiting (nothing plays), then the camera reports
  // its queue full.
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  ASSERT_TRUE(WaitComplete());
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    model_->ForceStatusByte(15);
    Sleep(250);  // a pass that read the status before is over
  }));

  std::vector<uint32_t> exposures;
  for (uint32_t i = 0; i < 8; ++i) {
    exposures.push_back(3000 + 10 * i);
    ZtModeEx record = ModeEx(exposures.back(), i % 2, 1, 0);
    ASSERT_EQ(KV_OK, ztSetModeEx(handle_, &record)) << i;
  }
  Sleep(350);
  EXPECT_EQ(8, Pending());
  EXPECT_EQ(8, InFlight());
  EXPECT_EQ(1u, model_->sequences_received().size());
  EXPECT_EQ(0, ztIsSetModeComplete(handle_));

  // The camera's own status again: 1 waiting, nothing playing. The loader
  // fills the 255 free steps and leaves the rest pending.
  model_->ReleaseStatusByte();
  Sleep(350);
  size_t loaded = 0;
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    const std::vector<LegacyTgModel::Sequence> received = model_->sequences_received();
    loaded = received.size() - 1;
    uint32_t waiting_steps = 0;
    for (const LegacyTgModel::Sequence& s : received) waiting_steps += s.steps;
    EXPECT_LE(waiting_steps, 255u);
    EXPECT_EQ(received.size(), model_->waiting());
    EXPECT_EQ(static_cast<int32_t>(8 - loaded), *ztctx::pending_mode_count(camera_));
    EXPECT_EQ(static_cast<int32_t>(8 - loaded), *ztctx::in_flight_counter(camera_));
  }));
  EXPECT_GE(loaded, 1u);
  EXPECT_LT(loaded, 8u) << "the sequences should not all fit 255 steps";

  // The camera plays again: the rest loads as it drains, in order.
  model_->SetSequencePeriod(5);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(0, Pending());
  EXPECT_EQ(9u, model_->sequences_received().size());
  EXPECT_EQ(exposures, RingExposures(1, 8));
}

// ---- two API threads against the status thread ---------------------------------------

using ZfLoaderCameraConcurrency = ZfLoaderCameraBase;

// One call of the run: what the queue rules make of it, and how many loads
// had surely happened before it queued (`before`) and by its end (`after`).
struct Call {
  uint32_t exposure = 0;
  uint32_t mode = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool valid = true;
  bool discards = false;  // kind 0, or a flush: the pending modes go
  size_t before = 0;
  size_t after = 0;
};

// The loads seen so far, read from the descriptor ring under the TG lock.
struct LoadLog {
  std::vector<uint32_t> exposures;
  uint32_t ring_seen = 0;
  size_t received_base = 0;
  bool lost = false;  // more loads than the ring keeps between two looks

  // Call under the TG load lock.
  void Collect(_CAMERA* camera, LegacyTgModel& model) {
    const uint32_t index = *ztctx::descriptor_ring_index(camera) & 0xFF;
    while (ring_seen != index) {
      exposures.push_back(tgRingDescriptor(camera, ring_seen)->exposure_us);
      ring_seen = (ring_seen + 1) & 0xFF;
    }
    if (model.sequences_received().size() - received_base != exposures.size()) lost = true;
  }
};

uint32_t EnvCount(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

// Replays the calls against the loads: a pending list per possible order of
// the loads that fell inside a call (between `before` and `after`). Each load
// must take the head of the list; a discarding call empties it; every call
// appends. Answers an empty text when some order explains everything and
// leaves nothing pending.
std::string Replay(const std::vector<Call>& calls, const std::vector<uint32_t>& loads) {
  std::map<uint32_t, size_t> by_exposure;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].valid) by_exposure[calls[i].exposure] = i;
  }
  std::vector<size_t> load_calls;
  for (size_t k = 0; k < loads.size(); ++k) {
    const auto found = by_exposure.find(loads[k]);
    if (found == by_exposure.end()) {
      return "load " + std::to_string(k) + " has exposure " + std::to_string(loads[k]) +
             " that no valid call asked for";
    }
    load_calls.push_back(found->second);
  }
  using Pending = std::deque<size_t>;
  auto take = [&](Pending& p, size_t k) {
    if (p.empty() || p.front() != load_calls[k]) return false;
    p.pop_front();
    return true;
  };
  std::set<Pending> states{Pending{}};
  size_t done = 0;  // loads applied
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (!c.valid) continue;
    std::set<Pending> next;
    for (Pending p : states) {
      bool ok = true;
      for (size_t k = done; k < c.before && ok; ++k) ok = take(p, k);
      if (!ok) continue;
      // The loads inside the call: j of them before it queued.
      for (size_t j = c.before; j <= c.after; ++j) {
        Pending q = p;
        bool fits = true;
        for (size_t k = c.before; k < j && fits; ++k) fits = take(q, k);
        if (!fits) break;
        if (c.discards) q.clear();
        q.push_back(i);
        for (size_t k = j; k < c.after && fits; ++k) fits = take(q, k);
        if (fits) next.insert(q);
      }
    }
    done = c.after;
    states = std::move(next);
    if (states.empty()) {
      return "call " + std::to_string(i) + " (exposure " + std::to_string(c.exposure) +
             ") cannot be matched with the loads around it";
    }
  }
  for (Pending p : states) {
    bool ok = true;
    for (size_t k = done; k < load_calls.size() && ok; ++k) ok = take(p, k);
    if (ok && p.empty()) return "";
  }
  return "the loads after the last call do not empty the pending list";
}

TEST_F(ZfLoaderCameraConcurrency, RacingSetModesLoadEveryKeptModeOnceInOrder) {
  // ZF_LOADER_SOAK_SETMODES=<n> runs n set-modes instead of 1000.
  const uint32_t total = EnvCount("ZF_LOADER_SOAK_SETMODES", 1000);
  model_->SetSequencePeriod(1);

  std::mutex order;  // the calls and their order
  std::vector<Call> calls;
  uint32_t issued = 0;
  std::atomic<uint32_t> progress{0};  // `issued`, for the lock holder
  uint32_t trigger = 0;
  std::mt19937 rng(20260117);
  LoadLog log;  // read and written under the TG load lock only
  int invariant_breaks = 0;
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    log.ring_seen = *ztctx::descriptor_ring_index(camera_) & 0xFF;
    log.received_base = model_->sequences_received().size();
  }));

  // Looks at the loads; the in-flight counter must equal the pending count
  // (every queued mode counts once until loaded; repeat is never set here).
  auto look = [&]() -> size_t {
    size_t loads = 0;
    EXPECT_TRUE(UnderLoadLock(camera_, [&] {
      log.Collect(camera_, *model_);
      loads = log.exposures.size();
      if (*ztctx::in_flight_counter(camera_) != *ztctx::pending_mode_count(camera_)) {
        ++invariant_breaks;
      }
    }));
    return loads;
  };

  auto api = [&](uint32_t seed) {
    std::mt19937 pace(seed);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(order);
        if (issued >= total) return;
        if (rng() % 32 == 0) {
          // Free run, free run with output bits, or a trigger mode.
          static constexpr uint32_t kTriggers[] = {0, 3, 1};
          trigger = kTriggers[rng() % 3];
          EXPECT_EQ(KV_OK, ztSetTrigger(handle_, trigger, rng() % 2));
          continue;
        }
        Call c;
        c.exposure = 500 + issued++;
        progress = issued;
        c.mode = rng() % kModeCount;
        const uint32_t cy = static_cast<uint32_t>(kModes[c.mode].cy);
        if (rng() % 2 == 0) {
          c.w = 64 + rng() % (kColumns - 64);
          c.h = 32 + rng() % (cy - 31);
          c.x = rng() % (kColumns - c.w + 1);
          c.y = rng() % (cy - c.h + 1);
        }
        if (rng() % 20 == 0) {
          c.w = 64;
          c.h = 1 + rng() % 31;  // refused: 1 to 31 lines
          c.valid = false;
        }
        // ztSetMode queues a free-run mode (kind 0) in trigger modes 0 and 3;
        // in trigger mode 1 it would queue a repeating arming pair, so there
        // only extended records (kinds 0 and 1) are used. Kind 3 would make
        // the exposure 0 in trigger mode 1.
        const bool plain = trigger != 1 && rng() % 2 == 0;
        uint32_t kind = 0, flush = 0;
        if (!plain) {
          kind = trigger == 1 ? rng() % 2 : (rng() % 3 == 2 ? 3 : rng() % 2);
          flush = kind != 0 && rng() % 4 == 0 ? 1 : 0;
        }
        c.discards = plain || kind == 0 || flush != 0;
        c.before = look();
        int32_t result = 0;
        if (plain) {
          result = ztSetMode(handle_, c.exposure, c.mode, c.x, c.y, c.w, c.h);
        } else {
          ZtModeEx record = ModeEx(c.exposure, c.mode, kind, flush, c.x, c.y, c.w, c.h,
                                   rng() % 4);
          result = ztSetModeEx(handle_, &record);
        }
        c.after = look();
        EXPECT_EQ(c.valid ? KV_OK : KV_INVALID_ARG, result)
            << "exposure " << c.exposure << (plain ? " ztSetMode" : " ztSetModeEx");
        calls.push_back(c);
      }
      if (pace() % 3 == 0) Sleep(pace() % 3);
    }
  };

  // At a quarter, half and three quarters of the run the lock is held for
  // 150 ms while a mode is pending: the loader's passes meanwhile time out
  // and count.
  std::atomic<bool> finished{false};
  int holds = 0;
  std::thread holder([&] {
    for (uint32_t mark = 1; mark <= 3; ++mark) {
      while (!finished.load() && progress.load() < total * mark / 4) Sleep(1);
      bool held = false;
      while (!finished.load() && !held) {
        EXPECT_TRUE(UnderLoadLock(camera_, [&] {
          log.Collect(camera_, *model_);
          if (*ztctx::pending_mode_count(camera_) == 0) return;
          ++holds;
          held = true;
          Sleep(150);
        }));
        if (!held) Sleep(1);
      }
    }
  });

  const uint32_t started = GetTickCount();
  std::thread first(api, 1);
  std::thread second(api, 2);
  first.join();
  second.join();
  finished = true;
  holder.join();
  const uint32_t api_ms = GetTickCount() - started;

  // Every kept mode loads: nothing stays pending.
  bool drained = false;
  for (int i = 0; i < 1000 && !drained; ++i) {
    ASSERT_TRUE(UnderLoadLock(camera_, [&] {
      log.Collect(camera_, *model_);
      drained = *ztctx::pending_mode_count(camera_) == 0;
    }));
    if (!drained) Sleep(10);
  }
  ASSERT_TRUE(drained);
  ASSERT_TRUE(WaitComplete());
  int32_t timeouts = 0;
  TGModeDescriptor last{};
  ASSERT_TRUE(UnderLoadLock(camera_, [&] {
    log.Collect(camera_, *model_);
    timeouts = *ztctx::tg_lock_timeouts(camera_);
    EXPECT_EQ(0, *ztctx::in_flight_counter(camera_));
    last = *tgRingDescriptor(camera_, (log.ring_seen + 255) & 0xFF);
  }));
  ASSERT_FALSE(log.lost) << "more loads between two looks than the ring keeps";
  EXPECT_EQ(0, invariant_breaks) << "in-flight counter and pending count parted";

  ASSERT_EQ(total, calls.size());
  const std::string replay = Replay(calls, log.exposures);
  EXPECT_EQ("", replay);

  // The last set-mode is in effect.
  const auto last_valid = std::find_if(calls.rbegin(), calls.rend(),
                                       [](const Call& c) { return c.valid; });
  ASSERT_NE(calls.rend(), last_valid);
  ASSERT_FALSE(log.exposures.empty());
  EXPECT_EQ(last_valid->exposure, log.exposures.back());
  EXPECT_EQ(last_valid->exposure, last.exposure_us);
  EXPECT_EQ(last_valid->mode, last.mode_index);
  const bool window = last_valid->w != 0 && last_valid->h != 0;
  EXPECT_EQ(window ? last_valid->x : 0u, last.offset_x);
  EXPECT_EQ(window ? last_valid->w : kColumns, last.width);
  EXPECT_EQ(window ? last_valid->y : 0u, last.offset_y);
  EXPECT_EQ(window ? last_valid->h : static_cast<uint32_t>(kModes[last_valid->mode].cy),
            last.height);
  EXPECT_EQ(last_valid->exposure, ztGetExposure(handle_));

  // Each hold met at least one pass; a pass that found the lock free or only
  // briefly taken counted nothing.
  EXPECT_GE(holds, 1);
  EXPECT_GE(timeouts, holds);
  EXPECT_LE(timeouts, 5 * holds + 10);
  const size_t kept = log.exposures.size();
  std::printf("[ zf loader ] %u set-modes in %u ms, %zu loaded, %d holds, %d time-outs\n",
              total, api_ms, kept, holds, timeouts);
}

}  // namespace zf_loader_camera_test
