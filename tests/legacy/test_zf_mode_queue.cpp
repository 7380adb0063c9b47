// The zf family's mode queue and timing-generator loading on a zero-filled
// context with a synthetic timing profile, reaching the kit's TG model
// through the direct port: the queue rules (discard, reuse, append, flush,
// re-initialise), the region and analog values of a queued descriptor, the
// set-mode paths by trigger mode, the extended mode record, the loader's
// uploads (AFE blocks and steps recompiled here and compared byte for byte,
// free space, repeat, trigger control bytes, re-initialise), the profile's
// program load with the line-time stretch, the AFE set-up words, the
// software trigger, the ready query and the GPIO mode.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_zf_profile.h"
#include "tests/support/log_capture.h"

namespace zf_mode_queue_test {

// ---- the synthetic profile -------------------------------------------------------------

// One mode row.
struct ModeRow {
  // The defaults describe a plain 640 x 480 single-field mode that needs at least 64 rows. A test
  // changes just the fields it is about, so expected values elsewhere in the file, such as a
  // full-frame row count of 480, rest on these numbers.
  int32_t cx = 640;
  int32_t cy = 480;
  int32_t min_cy = 64;
  int32_t fields = 1;
  int32_t vskip = 0;
  int32_t vblack_t = 0;
  int32_t vgap_t = 0;
  int32_t vgap_b = 0;
  int32_t vblack_b = 0;
  int32_t vdummy_b = 0;
  int32_t horigin = 0;
  int32_t vorigin = 0;
  int32_t hssel = 0;
  // The four-element columns are indexed by the context's gain index. Vsub 1.0 and 9.0 lie outside
  // the profile's -MinVsub 2 and -MaxVsub 8, so a descriptor queued with index 0 or 3 shows
  // whether the limits were applied.
  int32_t mult[4] = {1, 2, 3, 4};
  double clamp[4] = {10.5, 20.5, 30.5, 40.5};
  double gain[4] = {6.0, 9.0, 12.0, 15.0};
  double vsub[4] = {1.0, 3.0, 5.0, 9.0};
};

// Mode 0 gives the line counts above and below the image differing values, so a sum that picks up
// the wrong one gives a different total. Mode 1 has an odd height and two fields, which brings out
// the rounding in the row and lines-per-field rules.
std::vector<ModeRow> TwoModes() {
  std::vector<ModeRow> modes(2);
  modes[0].horigin = 12;
  modes[0].vorigin = 5;
  modes[0].vblack_t = 2;
  modes[0].vgap_t = 1;
  modes[0].vgap_b = 3;
  modes[0].vblack_b = 4;
  modes[0].vdummy_b = 1;
  modes[1].cy = 241;
  modes[1].min_cy = 32;
  modes[1].fields = 2;
  modes[1].horigin = 7;
  modes[1].vorigin = 3;
  modes[1].vgap_b = 2;
  return modes;
}

// `extra` follows the rows (it may set rows of further records).
std::string ProfileText(const std::vector<ModeRow>& modes, int32_t vfield = 600,
                        const std::string& extra = "") {
  // Keys with a leading dash hold one value for the whole profile, while keys with a colon hold
  // one value per mode record. The Vsub limits set here are what the gain-index test relies on
  // when it expects 1.0 to become 2.0 and 9.0 to become 8.0.
  std::string t = "-NCR = 1\n-Vfield = " + std::to_string(vfield) +
                  "\n-MinGain = 6\n-MaxGain = 45\n-kVsub = 20\n-MinVsub = 2\n-MaxVsub = 8\n";
  // ModeCnt names the record at which the following colon rows start filling. Starting at 0 puts
  // the first value of each row in mode 0; a later ":ModeCnt = 2" passed through `extra` makes its
  // rows fill records 2 and 3 instead.
  t += ":ModeCnt = 0\n";
  // Writes one key line with a value per mode, in mode order. For TwoModes the dwCy row becomes
  // ":dwCy = 480 241", so the position of a value on the line is what ties it to its mode.
  auto row = [&](const char* key, const std::function<std::string(const ModeRow&)>& value) {
    t += std::string(":") + key + " =";
    for (const ModeRow& m : modes) t += " " + value(m);
    t += "\n";
  };
  // Six significant digits keep small integers and halves such as 10.5 exact. A value like 1000000
  // would come out as 1e+06 in this format; the TG_Freq row is given as literal text and does not
  // pass through here.
  auto num = [](double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", v);
    return std::string(text);
  };
  row("dwCx", [&](const ModeRow& m) { return num(m.cx); });
  row("dwCy", [&](const ModeRow& m) { return num(m.cy); });
  row("minCy", [&](const ModeRow& m) { return num(m.min_cy); });
  row("dwFields", [&](const ModeRow& m) { return num(m.fields); });
  row("HW_BinX", [](const ModeRow&) { return std::string("1"); });
  row("HW_BinY", [](const ModeRow&) { return std::string("1"); });
  row("Vskip", [&](const ModeRow& m) { return num(m.vskip); });
  row("VblackT", [&](const ModeRow& m) { return num(m.vblack_t); });
  row("VgapT", [&](const ModeRow& m) { return num(m.vgap_t); });
  row("VgapB", [&](const ModeRow& m) { return num(m.vgap_b); });
  row("VblackB", [&](const ModeRow& m) { return num(m.vblack_b); });
  row("VdummyB", [&](const ModeRow& m) { return num(m.vdummy_b); });
  row("Horigin", [&](const ModeRow& m) { return num(m.horigin); });
  row("Vorigin", [&](const ModeRow& m) { return num(m.vorigin); });
  row("HSSEL", [&](const ModeRow& m) { return num(m.hssel); });
  row("Htotal", [](const ModeRow&) { return std::string("1000"); });
  row("TG_Freq", [](const ModeRow&) { return std::string("1000000"); });
  row("RD", [](const ModeRow&) { return std::string("RDL"); });
  row("RP0", [](const ModeRow&) { return std::string("RPA"); });
  row("RP1", [](const ModeRow&) { return std::string("RPB"); });
  row("RP2", [](const ModeRow&) { return std::string("RPC"); });
  row("HSWP", [](const ModeRow&) { return std::string("HSWP"); });
  // The bracketed index is part of the key, as in "MULT[2]". The temporary string behind c_str()
  // lives until the end of the call, and `row` has copied it into the text by then.
  for (int i = 0; i < 4; ++i) {
    const std::string k = "[" + std::to_string(i) + "]";
    row(("MULT" + k).c_str(), [&](const ModeRow& m) { return num(m.mult[i]); });
    row(("Clamp" + k).c_str(), [&](const ModeRow& m) { return num(m.clamp[i]); });
    row(("Gain" + k).c_str(), [&](const ModeRow& m) { return num(m.gain[i]); });
    row(("Vsub" + k).c_str(), [&](const ModeRow& m) { return num(m.vsub[i]); });
  }
  t += kvtest::kZfTestBlocks;
  t += kvtest::ZfProgramLines({"RDS"});
  return t + extra;
}

// Feeds the text to the parser line by line, as com_ReadLine hands back the position after each
// line and null at the end. A rejected line stops the parse at that point, but the ASSERT leaves
// just this helper: the calling test goes on with a partly parsed context.
void ParseLines(_CAMERA* camera, const std::string& text) {
  char line[4096];
  for (const char* next = text.c_str();
       (next = com_ReadLine(next, line, sizeof(line))) != nullptr;) {
    ASSERT_EQ(com_ParseModeTable(camera, line), KV_OK) << line;
  }
}

// With the 16-byte packet header this leaves a payload of 7000 bytes. Tests that want to see the
// packet size change put another value, such as 4112, in the port's chunk register.
constexpr uint32_t kChunk = 7016;

// A zf context with a parsed profile, its lock and events, and a handle
// whose TG port reaches a fresh TG model. The destructor loads what is still
// pending (so no descriptor outlives the test) and closes the objects.
class Rig {
 public:
  // Builds the parts in dependency order: a zeroed context, the parsed profile, the sizes and
  // modes the queue reads, the lock and events, and last the handle with the port installed on it.
  // Queueing needs the lock and the events, and loading needs the port as well, so a new setting
  // belongs before whatever reads it.
  explicit Rig(const std::vector<ModeRow>& modes = TwoModes(), int32_t vfield = 600,
               const std::string& extra = "")
      : camera_(static_cast<_CAMERA*>(::operator new(sizeof(_CAMERA)))),
        model_(std::make_shared<fakehw::LegacyTgModel>()),
        port_(model_) {
    // The context is raw memory from operator new and no constructor runs on it, so this fill
    // gives it its start state: null links, nothing pending, all counters and flags zero. Anything
    // a test needs non-zero must be set after this line.
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    camera_->model_family = 1;
    EXPECT_EQ(com_ParseModeTable(c(), nullptr), KV_OK);
    ParseLines(c(), ProfileText(modes, vfield, extra));
    *ztctx::mode_count(c()) = static_cast<uint32_t>(modes.size());
    *ztctx::packet_size(c()) = kChunk;
    *ztctx::packet_header_size(c()) = 16;
    *ztctx::chunk_payload(c()) = kChunk - 16;
    *ztctx::pptb(c()) = 4;
    *ztctx::pptb_working(c()) = 4;
    *ztctx::gpio_mode(c()) = 3;
    ztCameraFtblOf(c())->ParseProfileKeys = &com_ParseModeTable;
    // Created without an owner, so that either the test thread or a loader thread can take it
    // first. Win32 mutexes belong to a thread and may be taken again by their owner, which is why
    // the tests check for a held lock from another thread.
    c()->mutex_359504 = CreateMutex(nullptr, FALSE, nullptr);
    // Both this event and event_359528 start signalled, so a test can see that queueing a mode
    // resets them. They are manual-reset: a zero-time wait can look at them without using the
    // signal up.
    c()->event_63896 = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    c()->event_359528 = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    *ztctx::wake_event(c()) = CreateEvent(nullptr, TRUE, FALSE, nullptr);

    // The chunk size query acquires the context through the handle, which
    // needs a mapping to look at.
    static std::atomic<int> serial{0};
    // The process id and the running number keep the shared memory names apart, both between rigs
    // of one process and between test processes running side by side. The destructor needs the
    // same name again to unlink the object.
    mapping_name_ = "w5api_zfmq_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    mapping_ = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, mapping_name_.c_str());
    EXPECT_NE(mapping_, nullptr);
    handle_ = std::make_unique<ZTDEVICEHANDLE>();
    handle_->signature = kZtHandleSignature;
    handle_->camera = c();
    handle_->mapping = mapping_;
    port_.Install(h());
    // The register starts with the packet size the context already holds, so a query of the chunk
    // size changes nothing until a test puts another value here.
    port_.SetQlet(ZT40_OFFSET_CHUNK, kChunk);
  }

  // The order matters: draining still loads through the port, takes the mutex and touches the
  // events, so it has to come before the port is uninstalled and the handles are closed. Closing
  // the mapping does not remove its name, hence the unlink at the end.
  ~Rig() {
    Drain();
    port_.Uninstall(h());
    CloseHandle(c()->mutex_359504);
    CloseHandle(c()->event_63896);
    CloseHandle(c()->event_359528);
    CloseHandle(*ztctx::wake_event(c()));
    if (mapping_ != nullptr) CloseHandle(mapping_);
    shm_unlink(("/" + mapping_name_).c_str());
  }
  // The rig owns handles and a shared memory name that its destructor releases; a copy would
  // release them a second time.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  _CAMERA* c() { return camera_.get(); }
  ZTDEVICEHANDLE* h() { return handle_.get(); }
  fakehw::LegacyTgModel& model() { return *model_; }
  fakehw::LegacyDirectTgPort& port() { return port_; }

  // The queue settings of the next descriptor.
  void Next(int32_t kind, int32_t repeat, int32_t steps, uint32_t keep, uint32_t flush) {
    *ztctx::next_sequence_kind(c()) = kind;
    *ztctx::next_repeat_flag(c()) = repeat;
    *ztctx::next_trigger_steps(c()) = steps;
    *ztctx::field_description_index(c()) = keep;
    *ztctx::tg_pending_switch(c()) = flush;
  }

  // zf_QueueMode under the TG load lock, as its callers run it.
  int32_t Queue(uint32_t exposure, uint32_t mode, uint32_t x = 0, uint32_t y = 0,
                uint32_t width = 0, uint32_t height = 0) {
    // The wait is limited to one second, so a lock left held by another thread shows up as a
    // failed expectation and not as a hanging test. The lock covers just the queue call and is
    // free again when a test inspects the list.
    EXPECT_EQ(WaitForSingleObject(c()->mutex_359504, 1000), WAIT_OBJECT_0);
    const int32_t result = zf_QueueMode(c(), exposure, mode, x, y, width, height);
    ReleaseMutex(c()->mutex_359504);
    return result;
  }

  int32_t pending_count() { return *ztctx::pending_mode_count(c()); }
  TGModeDescriptor* head() {
    return static_cast<TGModeDescriptor*>(*ztctx::pending_modes_head(c()));
  }
  // The pending descriptors from the head, following the next links.
  std::vector<TGModeDescriptor*> Pending() {
    // The walk is limited by the pending count, so whatever the last descriptor's next link holds
    // is not followed. A null link ends it early; a list shorter than the count therefore means a
    // broken chain, which several tests check by comparing the two.
    std::vector<TGModeDescriptor*> out;
    TGModeDescriptor* d = head();
    for (int32_t i = 0; i < pending_count() && d != nullptr; ++i, d = d->next) out.push_back(d);
    return out;
  }
  // Copies of the pending descriptors, in queue order.
  std::vector<TGModeDescriptor> PendingCopies() {
    // Copies taken before a load can still be compiled and compared after the loader has taken the
    // originals off the list. Their next and previous links still point at the originals and must
    // not be followed then.
    std::vector<TGModeDescriptor> out;
    for (TGModeDescriptor* d : Pending()) out.push_back(*d);
    return out;
  }

  // A zero timeout asks for the state without waiting. The rig's events are manual-reset, so
  // asking does not clear them and a test may ask about the same event twice.
  bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

  // TG writes logged by the port at [from, to).
  std::vector<fakehw::LegacyDirectTgPort::TgAccess> Writes(uint32_t from, uint32_t to) {
    // The range is half open, so (0, 0xFFFFFFFF) stands for practically the whole address space.
    // Writes that the port was told to fail are in the log too; the test of a camera refusing its
    // uploads counts one such entry per poll.
    std::vector<fakehw::LegacyDirectTgPort::TgAccess> out;
    for (const auto& a : port_.tg_accesses()) {
      if (a.write && a.address >= from && a.address < to) out.push_back(a);
    }
    return out;
  }

 private:
  void Drain() {
    // Undoes whatever a test left behind that would stop a load: the hold flag, failing reads, an
    // armed write failure and a forced status byte. If one of them stayed, the passes below would
    // run without emptying the queue.
    KvLogQuietScope quiet;
    *ztctx::load_hold(c()) = 0;
    port_.FailTgReads(false);
    port_.FailTgWriteAt(0);
    model_->ForceStatusByte(0);
    // A single pass may load just part of the queue when the camera has little room, hence the
    // repetition; the limit of 64 keeps a load that makes no progress from hanging the destructor.
    // The repeat flags are cleared first because a repeating mode stays pending after it was
    // loaded.
    for (int pass = 0; pass < 64 && pending_count() > 0 && head() != nullptr; ++pass) {
      for (TGModeDescriptor* d : Pending()) d->repeat = 0;
      zf_LoadTG(h(), c());
    }
  }

  struct Free {
    // Matches the plain operator new of the constructor: the memory is given back without running
    // a destructor, just as none of the constructors ran.
    void operator()(_CAMERA* camera) const { ::operator delete(camera); }
  };
  // Members are initialised in the order they are declared here. port_ takes model_ in its
  // initialiser, so model_ has to stay above it, and camera_ is declared first so that it is freed
  // last.
  std::unique_ptr<_CAMERA, Free> camera_;
  std::shared_ptr<fakehw::LegacyTgModel> model_;
  fakehw::LegacyDirectTgPort port_;
  std::unique_ptr<ZTDEVICEHANDLE> handle_;
  HANDLE mapping_ = nullptr;
  std::string mapping_name_;
};

// Holds the TG load lock on another thread until released.
class LockHolder {
 public:
  // The constructor returns once the thread really owns the mutex, so the code after it can count
  // on a held lock. It has to be a thread of its own: the test thread as owner would simply get
  // the same mutex again and see no timeout.
  explicit LockHolder(HANDLE mutex) {
    thread_ = std::thread([this, mutex] {
      WaitForSingleObject(mutex, INFINITE);
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ReleaseMutex(mutex);
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The mutex must be released by the thread that took it, so the destructor only asks for the
  // release and then waits. After the join the lock is free, which the tests check as soon as the
  // holder's scope has ended.
  ~LockHolder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// Whether another thread can take the lock at once (it is not held).
bool LockIsFree(HANDLE mutex) {
  bool free = false;
  // The attempt is made on a new thread because the owner of a Win32 mutex can always take it
  // again; asked on the calling thread, a lock leaked by that thread would look free. The join
  // makes the result safe to read.
  std::thread([&] {
    free = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    if (free) ReleaseMutex(mutex);
  }).join();
  return free;
}

// ---- the queue rules --------------------------------------------------------------------------

TEST(ZfModeQueue, FreeRunDiscardsEveryPendingModeAndQueuesOne) {
  // Sequence kind 0: whatever was pending goes; the in-flight counter
  // restarts at 1 when something was discarded; a set flush flag then also
  // asks for a re-initialise. The flush flag is always cleared.
  struct Case {
    int pending_before;
    uint32_t flush;
    int32_t in_flight;
    uint32_t reinitialise;
  } cases[] = {{0, 0, 6, 0}, {0, 1, 6, 0}, {3, 0, 1, 0}, {3, 1, 1, 1}, {1, 1, 1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE("pending " + std::to_string(k.pending_before) + " flush " +
                 std::to_string(k.flush));
    Rig rig;
    // Kind 1 with the keep flag set appends, so the loop below really builds up the wanted number
    // of pending modes. With the flag clear each request would overwrite the head and one mode
    // would be left.
    rig.Next(1, 0, 0, 1, 0);
    for (int i = 0; i < k.pending_before; ++i) ASSERT_EQ(rig.Queue(1000 + i, 0), 0);
    ASSERT_EQ(rig.pending_count(), k.pending_before);
    *ztctx::in_flight_counter(rig.c()) = 5;
    rig.Next(0, 0, 0, 0, k.flush);

    // Traced for three pending modes with the flush flag set: the three are dropped, the counter
    // goes from 5 to 1 for the new mode alone, and reinitialise becomes 1. With nothing pending
    // there is nothing to drop, so the counter just steps from 5 to 6 and the flush flag has no
    // further effect.
    ASSERT_EQ(rig.Queue(2500, 0), 0);
    EXPECT_EQ(rig.pending_count(), 1);
    ASSERT_EQ(rig.Pending().size(), 1u);
    const TGModeDescriptor* d = rig.head();
    EXPECT_EQ(d->exposure_us, 2500u);
    EXPECT_EQ(d->sequence_kind, 0);
    EXPECT_EQ(d->reinitialise, k.reinitialise);
    EXPECT_EQ(*ztctx::in_flight_counter(rig.c()), k.in_flight);
    EXPECT_EQ(*ztctx::tg_stopped(rig.c()), k.reinitialise);
    EXPECT_EQ(*ztctx::tg_pending_switch(rig.c()), 0u);
    EXPECT_EQ(*ztctx::current_exposure(rig.c()), 2500u);
  }
}

TEST(ZfModeQueue, TriggerKindsReuseTheHeadAppendOrFlush) {
  struct Case {
    const char* name;
    int pending_before;
    uint32_t keep;
    uint32_t flush;
    int32_t count_after;
    // With the keep flag clear and something pending, the new request overwrites the head in place
    // and the length stays as it was. The in-flight counter still goes up by one for it, from 5 to
    // 6, so it counts requests and not list entries.
    bool head_reused;  // the head descriptor keeps its place and takes the new values
    int32_t in_flight;
    uint32_t reinitialise;
  } cases[] = {
      {"keep clear overwrites the head", 1, 0, 0, 1, true, 6, 0},
      {"keep clear, two pending", 2, 0, 0, 2, true, 6, 0},
      {"keep set appends", 1, 1, 0, 2, false, 6, 0},
      {"nothing pending appends", 0, 0, 0, 1, false, 6, 0},
      {"flush discards", 2, 1, 1, 1, false, 1, 1},
      {"flush with nothing pending", 0, 0, 1, 1, false, 6, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.Next(1, 0, 0, 1, 0);
    // The exposures 1000, 1001 and so on mark the descriptors in queue order, so the checks below
    // can tell which one was overwritten and which one was left alone.
    for (int i = 0; i < k.pending_before; ++i) ASSERT_EQ(rig.Queue(1000 + i, 0, 0, 0, 0, 0), 0);
    TGModeDescriptor* old_head = rig.head();
    *ztctx::in_flight_counter(rig.c()) = 5;
    rig.Next(1, 0, 9, k.keep, k.flush);

    // The request differs from the pending ones in exposure, steps and window, so a head that was
    // reused shows new values in each of the fields checked. Taking over the exposure alone would
    // not pass.
    ASSERT_EQ(rig.Queue(3000, 0, 8, 10, 320, 100), 0);
    EXPECT_EQ(rig.pending_count(), k.count_after);
    const std::vector<TGModeDescriptor*> list = rig.Pending();
    ASSERT_EQ(list.size(), static_cast<size_t>(k.count_after));
    // Links: every descriptor's successor points back at it.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      EXPECT_EQ(list[i + 1]->previous, list[i]) << "link " << i;
      EXPECT_NE(list[i + 1], list[i]);
    }
    const TGModeDescriptor* fresh = k.head_reused ? list.front() : list.back();
    if (k.head_reused) {
      EXPECT_EQ(list.front(), old_head);
    }
    EXPECT_EQ(fresh->exposure_us, 3000u);
    EXPECT_EQ(fresh->trigger_steps, 9);
    EXPECT_EQ(fresh->width, 320u);
    EXPECT_EQ(fresh->height, 100u);
    if (k.count_after > 1) {
      // The other descriptors keep the values they were queued with.
      const TGModeDescriptor* other = k.head_reused ? list.back() : list.front();
      // With two modes pending and the head reused, the head now has 3000 and the survivor is the
      // second one with 1001. When the new mode was appended, the survivor is the untouched head
      // with 1000.
      EXPECT_EQ(other->exposure_us, k.head_reused ? 1001u : 1000u);
    }
    EXPECT_EQ(*ztctx::in_flight_counter(rig.c()), k.in_flight);
    EXPECT_EQ(fresh->reinitialise, k.reinitialise);
    EXPECT_EQ(*ztctx::tg_pending_switch(rig.c()), 0u);
  }
}

TEST(ZfModeQueue, RegionOfInterestRules) {
  // Mode 0: 640 x 480, minCy 64; mode 1: 640 x 241 (odd), minCy 32.
  struct Case {
    // The requested window. The rows read from the sensor are worked out from it: y goes down to
    // an even row and the height goes up to an even number, then the count is raised to the mode's
    // minimum and cut to its full height.
    uint32_t mode, x, y, w, h;
    // For y 101 and height 51 the first row is 100 and the rows go from 51 to 52 and then up to
    // 64. For y 471 and height 100 the first row 470 would run past the end, so it becomes 480 -
    // 100 = 380. The offset and size of the window itself stay as requested, with the full frame
    // standing in when a dimension is 0.
    uint32_t ox, width, oy, height, first_row, rows;
  } cases[] = {
      {0, 10, 101, 100, 51, 10, 100, 101, 51, 100, 64},     // rows raised to minCy
      {0, 0, 471, 640, 100, 0, 640, 471, 100, 380, 100},    // first row limited by dwCy - rows
      {0, 0, 33, 640, 99, 0, 640, 33, 99, 32, 100},         // odd height to the next even
      {0, 0, 200, 640, 601, 0, 640, 200, 601, 0, 480},      // rows limited to dwCy
      {0, 16, 40, 0, 100, 0, 640, 0, 480, 0, 480},          // width 0: full frame
      {0, 16, 40, 100, 0, 0, 640, 0, 480, 0, 480},          // height 0: full frame
      {1, 0, 0, 0, 0, 0, 640, 0, 241, 0, 241},              // odd dwCy: rows stay dwCy
      {1, 4, 9, 64, 33, 4, 64, 9, 33, 8, 34},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("mode " + std::to_string(k.mode) + " y " + std::to_string(k.y) + " h " +
                 std::to_string(k.h) + " w " + std::to_string(k.w));
    Rig rig;
    rig.Next(0, 0, 0, 0, 0);
    ASSERT_EQ(rig.Queue(500, k.mode, k.x, k.y, k.w, k.h), 0);
    const TGModeDescriptor* d = rig.head();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->offset_x, k.ox);
    EXPECT_EQ(d->width, k.width);
    EXPECT_EQ(d->offset_y, k.oy);
    EXPECT_EQ(d->height, k.height);
    EXPECT_EQ(d->first_row, k.first_row);
    EXPECT_EQ(d->rows, k.rows);
    // The last set-mode window is the request as given.
    const uint32_t* window = ztctx::last_set_mode_window(rig.c());
    EXPECT_EQ(window[0], k.x);
    EXPECT_EQ(window[1], k.y);
    EXPECT_EQ(window[2], k.w);
    EXPECT_EQ(window[3], k.h);
  }
}

TEST(ZfModeQueue, GainIndexPicksTheRowsAnalogValues) {
  // MULT 1-4, Clamp 10.5-40.5, Gain 6-15, Vsub 1, 3, 5, 9 within [2, 8].
  struct Case {
    // The API gain of 1.5 is added to the row's gain, so index 0 gives 6.0 + 1.5 = 7.5. Vsub is
    // held within 2 and 8: index 0 turns 1.0 into 2.0 and index 3 turns 9.0 into 8.0, while 3.0
    // and 5.0 pass unchanged.
    uint32_t index;
    uint32_t mult;
    double clamp, gain, vsub;
  } cases[] = {{0, 1, 10.5, 7.5, 2.0}, {1, 2, 20.5, 10.5, 3.0}, {2, 3, 30.5, 13.5, 5.0},
               {3, 4, 40.5, 16.5, 8.0}};
  Rig rig;
  *ztctx::api_gain(rig.c()) = 1.5;
  for (const Case& k : cases) {
    SCOPED_TRACE("gain index " + std::to_string(k.index));
    *ztctx::gain_index(rig.c()) = k.index;
    // Kind 0 throws away the descriptor of the case before, so one rig serves the whole table and
    // the head is always the descriptor just queued.
    rig.Next(0, 0, 0, 0, 0);
    ASSERT_EQ(rig.Queue(500, 0), 0);
    const TGModeDescriptor* d = rig.head();
    EXPECT_EQ(d->multiplier, k.mult);
    EXPECT_DOUBLE_EQ(d->clamp, k.clamp);
    EXPECT_DOUBLE_EQ(d->gain_db, k.gain);
    EXPECT_DOUBLE_EQ(d->vsub, k.vsub);
  }
}

TEST(ZfModeQueue, DescriptorCarriesTheRequestAndTheContextsSettings) {
  Rig rig;
  _CAMERA* c = rig.c();
  *ztctx::set_mode_counter(c) = 7;
  *ztctx::trigger_mode(c) = 4;
  *ztctx::trigger_negative(c) = 1;
  *ztctx::flash_mode(c) = 1;
  *ztctx::no_flush(c) = 1;
  *ztctx::trigger_wait(c) = 1;
  *ztctx::output_bits_w(c) = 0x0800;
  *ztctx::output_bits_x(c) = 0;
  *ztctx::tuning_reload(c) = 1;
  *ztctx::output_bit_depth(c) = 12;
  rig.Next(1, 1, 0x123, 1, 0);
  // Cleared right before the request, so the signal found further down can only have come from
  // queueing the mode.
  ResetEvent(*ztctx::wake_event(c));

  // Mode 1 differs from the current mode 0: a re-initialise.
  ASSERT_EQ(rig.Queue(250000, 1, 0, 20, 640, 100), 0);
  const TGModeDescriptor* d = rig.head();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sequence, 7);
  EXPECT_EQ(*ztctx::set_mode_counter(c), 8);
  EXPECT_EQ(d->mode_index, 1u);
  EXPECT_EQ(d->row.dwCy, 241);
  EXPECT_EQ(d->repeat, 1u);
  EXPECT_EQ(d->trigger_steps, 0x123);
  EXPECT_EQ(d->sequence_kind, 1);
  EXPECT_EQ(d->trigger_mode, 4u);
  EXPECT_EQ(d->trigger_negative, 1u);
  EXPECT_EQ(d->flash_mode, 1u);
  EXPECT_EQ(d->no_flush, 1u);
  EXPECT_EQ(d->trigger_wait, 1u);
  EXPECT_EQ(d->output_bits_w, 0x0800);
  EXPECT_EQ(d->output_bits_x, 0);
  EXPECT_EQ(d->tuning_reload, 1u);
  EXPECT_EQ(d->requested_bits, 12u);
  EXPECT_EQ(d->exposure_us, 250000u);
  // The exposure is kept twice, in microseconds as requested and in seconds: 250000 / 1000000 =
  // 0.25.
  EXPECT_DOUBLE_EQ(d->exposure_seconds, 0.25);
  EXPECT_EQ(d->reinitialise, 1u);
  EXPECT_EQ(*ztctx::tg_stopped(c), 1u);
  EXPECT_EQ(*ztctx::current_mode(c), 1u);
  EXPECT_EQ(*ztctx::current_exposure(c), 250000u);
  // Mode 1: 2 fields, VgapB 2, Vorigin 3; rows 100.
  EXPECT_EQ(d->lines_per_field, (2u + 100u + 1u) / 2u);
  // Mode 1 has a VgapB of 2, so each frame has 2 + 100 = 102 lines, and over two fields that is 51
  // per field, rounded up if it were odd. The frame count leaves the fields out and adds the
  // vertical origin: 2 + 3 + 100 = 105.
  EXPECT_EQ(d->frame_lines, 2u + 3u + 100u);
  EXPECT_EQ(*ztctx::horigin(c), 7);
  EXPECT_EQ(*ztctx::vorigin(c), 3);
  EXPECT_EQ(*ztctx::in_flight_counter(c), 1);
  // The mode-change and set-mode-complete events are reset, the status
  // thread is woken.
  EXPECT_FALSE(rig.Signalled(c->event_359528));
  EXPECT_FALSE(rig.Signalled(c->event_63896));
  EXPECT_TRUE(rig.Signalled(*ztctx::wake_event(c)));

  // Mode 0 next: its own lines and origins; the flag stays set until the
  // loader clears it.
  rig.Next(1, 0, 0, 1, 0);
  // The keep flag is set, so this mode is appended behind the first and is found at the back of
  // the list. The origins in the context follow the mode queued last, even though the first one
  // has not been loaded yet.
  ASSERT_EQ(rig.Queue(100, 0, 0, 0, 0, 0), 0);
  const TGModeDescriptor* e = rig.Pending().back();
  EXPECT_EQ(e->sequence, 8);
  EXPECT_EQ(e->lines_per_field, 2u + 1u + 3u + 1u + 4u + 480u);
  EXPECT_EQ(e->frame_lines, 1u + 3u + 4u + 5u + 480u);
  EXPECT_EQ(*ztctx::horigin(c), 12);
  EXPECT_EQ(*ztctx::vorigin(c), 5);
}

TEST(ZfModeQueue, DepthAboveTheChunkAnswers11AndStillQueues) {
  Rig rig;
  // A 1000-byte chunk carries 8 bits at most on this profile.
  *ztctx::packet_size(rig.c()) = 1000;
  *ztctx::output_bit_depth(rig.c()) = 12;
  rig.Next(0, 0, 0, 0, 0);
  // The return value is a warning here and not a refusal: the mode is in the queue and still asks
  // for 12 bits. A caller that takes the code to mean that nothing was queued would lose track of
  // a pending mode.
  EXPECT_EQ(rig.Queue(500, 0), KV_INVALID_ARG);
  ASSERT_EQ(rig.pending_count(), 1);
  EXPECT_EQ(rig.head()->requested_bits, 12u);
}

// ---- zf_SetMode ----------------------------------------------------------------------------

TEST(ZfSetMode, FreeRunAndGpioOutputBits) {
  struct Case {
    uint32_t trigger;
    uint32_t gpio;
    // Trigger mode 3 takes its two output words from the GPIO mode: 3 sets both, 6 sets w, 7 sets
    // x and 5 sets neither. Trigger mode 0 clears both for the GPIO modes tried here.
    int32_t w, x;
  } cases[] = {{0, 3, 0, 0},           {0, 6, 0, 0},      {3, 3, 0x800, 0x800},
               {3, 6, 0x800, 0},       {3, 7, 0, 0x800},  {3, 5, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE("trigger " + std::to_string(k.trigger) + " gpio " + std::to_string(k.gpio));
    Rig rig;
    _CAMERA* c = rig.c();
    *ztctx::trigger_mode(c) = k.trigger;
    *ztctx::gpio_mode(c) = k.gpio;
    // Leftovers of a trigger set-up.
    rig.Next(3, 0, 5, 1, 0);
    *ztctx::no_flush(c) = 1;
    *ztctx::trigger_wait(c) = 1;
    *ztctx::output_bits_w(c) = 0x800;
    *ztctx::output_bits_x(c) = 0x800;
    // The call has to replace the leftovers set above and not merge with them. If one survived,
    // say kind 3 or the trigger wait, the free-run mode would be queued as an arming sequence or
    // would wait for a trigger.
    ASSERT_EQ(zf_SetMode(rig.h(), c, 4000, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(rig.pending_count(), 1);
    const TGModeDescriptor* d = rig.head();
    EXPECT_EQ(d->sequence_kind, 0);
    EXPECT_EQ(d->repeat, 0u);
    EXPECT_EQ(d->trigger_steps, 0);
    EXPECT_EQ(d->no_flush, 0u);
    EXPECT_EQ(d->trigger_wait, 0u);
    EXPECT_EQ(d->output_bits_w, k.w);
    EXPECT_EQ(d->output_bits_x, k.x);
    EXPECT_EQ(d->exposure_us, 4000u);
    EXPECT_EQ(*ztctx::field_description_index(c), 0u);
    EXPECT_TRUE(LockIsFree(c->mutex_359504));
  }
}

TEST(ZfSetMode, FreeRunFlushFollowsTheRepeatFlag) {
  // A repeating mode pending and a free-run set-mode: the repeat flag becomes
  // the flush flag, so discarding the pending modes asks for a re-initialise.
  struct Case {
    // The flag counts only when there is something to discard. With repeat set and three pending,
    // the counter restarts at 1 and the new mode re-initialises; with repeat set and nothing
    // pending, the counter goes from 2 to 3 and no re-initialise is asked for.
    int32_t repeat_before;
    int pending_before;
    uint32_t reinitialise;
    int32_t in_flight;
  } cases[] = {{1, 1, 1, 1}, {1, 3, 1, 1}, {0, 3, 0, 1}, {1, 0, 0, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE("repeat " + std::to_string(k.repeat_before) + " pending " +
                 std::to_string(k.pending_before));
    Rig rig;
    rig.Next(1, k.repeat_before, 1, 1, 0);
    for (int i = 0; i < k.pending_before; ++i) ASSERT_EQ(rig.Queue(700, 0), 0);
    *ztctx::in_flight_counter(rig.c()) = 2;
    // No flush flag is passed in: the set-mode derives it from the repeat flag the earlier request
    // left in the context, and clears that flag for the free-run mode it queues.
    ASSERT_EQ(zf_SetMode(rig.h(), rig.c(), 900, 0, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(rig.pending_count(), 1);
    EXPECT_EQ(rig.head()->exposure_us, 900u);
    EXPECT_EQ(rig.head()->reinitialise, k.reinitialise);
    EXPECT_EQ(*ztctx::in_flight_counter(rig.c()), k.in_flight);
    EXPECT_EQ(*ztctx::next_repeat_flag(rig.c()), 0);
  }
}

TEST(ZfSetMode, TriggerModesQueueAnArmingAndAFrameDescriptor) {
  struct Case {
    uint32_t trigger;
    uint32_t gpio;
    uint32_t cccd;
    int pending_before;
    // The words depend on the GPIO mode and are the same for trigger modes 1, 2 and 4. Arming sets
    // w for GPIO 3 and 6 and x for 5 and 6; the frame sets both words for 5 and 7 and neither for
    // 3 and 6, so one expected value serves both of its words.
    int32_t arm_w, arm_x, frame_wx;
  } cases[] = {
      {1, 3, 0, 0, 0x800, 0, 0},     {1, 5, 1, 1, 0, 0x800, 0x800}, {2, 6, 0, 1, 0x800, 0x800, 0},
      {2, 7, 1, 0, 0, 0, 0x800},     {4, 5, 0, 0, 0, 0x800, 0x800}, {4, 6, 1, 1, 0x800, 0x800, 0},
      {1, 7, 0, 1, 0, 0, 0x800},     {4, 3, 1, 0, 0x800, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("trigger " + std::to_string(k.trigger) + " gpio " + std::to_string(k.gpio) +
                 " cccd " + std::to_string(k.cccd) + " pending " +
                 std::to_string(k.pending_before));
    Rig rig;
    _CAMERA* c = rig.c();
    *ztctx::gpio_mode(c) = k.gpio;
    *ztctx::do_cccd(c) = k.cccd;
    *ztctx::set_mode_counter(c) = 40;
    rig.Next(0, 0, 0, 0, 0);
    for (int i = 0; i < k.pending_before; ++i) ASSERT_EQ(rig.Queue(700, 0), 0);
    *ztctx::in_flight_counter(c) = 4;
    *ztctx::trigger_mode(c) = k.trigger;

    ASSERT_EQ(zf_SetMode(rig.h(), c, 12000, 0, nullptr, 0, 0, 0, 0), 0);
    const std::vector<TGModeDescriptor*> list = rig.Pending();
    ASSERT_EQ(list.size(), 2u);
    const TGModeDescriptor* arm = list[0];
    const TGModeDescriptor* frame = list[1];
    EXPECT_EQ(arm->sequence_kind, 3);
    EXPECT_EQ(arm->trigger_steps, 0);
    EXPECT_EQ(arm->repeat, 1u);
    EXPECT_EQ(arm->output_bits_w, k.arm_w);
    EXPECT_EQ(arm->output_bits_x, k.arm_x);
    EXPECT_EQ(arm->no_flush, 0u);
    EXPECT_EQ(arm->trigger_wait, 1u);
    EXPECT_EQ(arm->exposure_us, 0u);
    // The arming sequence yields no image, so it is numbered -1 and the frame after it gets 0. The
    // counter restarts for this from whatever it held, here 40, and stands at 1 afterwards.
    EXPECT_EQ(arm->sequence, -1);
    EXPECT_EQ(arm->trigger_mode, k.trigger);
    EXPECT_EQ(arm->reinitialise, k.pending_before > 0 ? 1u : 0u);

    EXPECT_EQ(frame->sequence_kind, 1);
    EXPECT_EQ(frame->trigger_steps, 1);
    EXPECT_EQ(frame->repeat, 1u);
    EXPECT_EQ(frame->output_bits_w, k.frame_wx);
    EXPECT_EQ(frame->output_bits_x, k.frame_wx);
    // The frame's no-flush flag is the opposite of the context's do_cccd setting: 0 gives 1, and 1
    // gives 0. The arming descriptor keeps it at 0 either way.
    EXPECT_EQ(frame->no_flush, k.cccd == 0 ? 1u : 0u);
    EXPECT_EQ(frame->trigger_wait, 0u);
    EXPECT_EQ(frame->exposure_us, 12000u);
    EXPECT_EQ(frame->sequence, 0);

    EXPECT_EQ(*ztctx::set_mode_counter(c), 1);
    // Starting from 4 with a mode pending, the arming request discards it and restarts the count
    // at 1, and the frame makes it 2. With nothing pending both are simply added, 4 + 2 = 6.
    EXPECT_EQ(*ztctx::in_flight_counter(c), k.pending_before > 0 ? 2 : 6);
    EXPECT_EQ(*ztctx::current_exposure(c), 12000u);
    EXPECT_EQ(*ztctx::field_description_index(c), 1u);
    EXPECT_EQ(*ztctx::tg_pending_switch(c), 0u);
    EXPECT_EQ(*ztctx::trigger_mode(c), k.trigger);
    EXPECT_TRUE(LockIsFree(c->mutex_359504));
  }
}

// The status thread's part while the DoTOF path waits: it loads what is
// pending from its own thread (the path must have released the lock) and the
// set-mode is complete once nothing is in flight.
int32_t LoadAndAnswerComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  // Loading on the calling thread would prove nothing about the lock, because its owner can take
  // the mutex again. From another thread the load gets through only when the waiting path has let
  // go of the lock; otherwise it times out and the counter stays above zero.
  std::thread([&] { zf_LoadTG(handle, camera); }).join();
  return *ztctx::in_flight_counter(camera) == 0 ? 1 : 0;
}

TEST(ZfSetMode, TofArmsAndTriggersOnceBeforeQueueingTheTriggerSequences) {
  Rig rig;
  _CAMERA* c = rig.c();
  fakehw::VirtualClock clock(1000);
  *ztctx::do_tof(c) = 1;
  *ztctx::gpio_mode(c) = 5;
  *ztctx::trigger_mode(c) = 1;
  // In GPIO mode 5 the software trigger goes out with this value at once. With 0x50 it would poll
  // for readiness and give up, as the ping tests further down show.
  rig.model().SetReadyBits(0x10);
  ztCameraFtblOf(c)->IsSetModeComplete = &LoadAndAnswerComplete;
  ASSERT_EQ(zf_SetMode(rig.h(), c, 8000, 0, nullptr, 0, 0, 0, 0), KV_OK);

  // Loaded while the path waited: an arming and a frame sequence in trigger
  // mode 4, both with exposure 0, waiting for a trigger.
  ASSERT_EQ(rig.model().sequences_received().size(), 2u);
  // The ring still holds the descriptors after they were loaded and left the pending list, so
  // slots 0 and 1 show what the wait phase sent to the camera.
  const TGModeDescriptor* arm = tgRingDescriptor(c, 0);
  EXPECT_EQ(arm->sequence_kind, 3);
  EXPECT_EQ(arm->trigger_mode, 4u);
  EXPECT_EQ(arm->repeat, 0u);
  EXPECT_EQ(arm->trigger_wait, 1u);
  EXPECT_EQ(arm->no_flush, 0u);
  EXPECT_EQ(arm->exposure_us, 0u);
  EXPECT_EQ(arm->sequence, -1);
  EXPECT_EQ(arm->output_bits_w, 0);
  EXPECT_EQ(arm->output_bits_x, 0x800);
  const TGModeDescriptor* frame = tgRingDescriptor(c, 1);
  EXPECT_EQ(frame->sequence_kind, 1);
  EXPECT_EQ(frame->trigger_steps, 1);
  EXPECT_EQ(frame->trigger_mode, 4u);
  EXPECT_EQ(frame->repeat, 0u);
  EXPECT_EQ(frame->trigger_wait, 1u);
  EXPECT_EQ(frame->no_flush, 1u);
  EXPECT_EQ(frame->exposure_us, 0u);
  EXPECT_EQ(frame->sequence, -1);
  EXPECT_EQ(frame->output_bits_w, 0x800);
  EXPECT_EQ(frame->output_bits_x, 0x800);
  // Trigger mode 4's control bytes with the arming sequence, then the
  // software trigger.
  EXPECT_EQ(rig.model().control_log(), (std::vector<uint8_t>{0x05, 0x1A, 0x84, 0x85, 0x05}));

  // Then the trigger mode's own arming and frame descriptors, re-initialising.
  EXPECT_EQ(*ztctx::trigger_mode(c), 1u);
  const std::vector<TGModeDescriptor*> list = rig.Pending();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->sequence_kind, 3);
  EXPECT_EQ(list[0]->repeat, 1u);
  EXPECT_EQ(list[0]->trigger_mode, 1u);
  EXPECT_EQ(list[0]->reinitialise, 1u);
  EXPECT_EQ(list[1]->sequence_kind, 1);
  EXPECT_EQ(list[1]->repeat, 1u);
  EXPECT_EQ(list[1]->exposure_us, 8000u);
  // Both descriptors of the first round were loaded and counted down again, so the counter stands
  // for the two still pending from the second round.
  EXPECT_EQ(*ztctx::in_flight_counter(c), 2);
  EXPECT_GE(clock.slept_ms(), 100u);
  EXPECT_TRUE(LockIsFree(c->mutex_359504));
}

TEST(ZfSetMode, InvalidModeOrHeightAnswers11AndQueuesNothing) {
  struct Case {
    // The rig has two modes, so index 2 and above is refused. A height other than 0 must reach the
    // mode's minimum: 31 fails for mode 1 with minCy 32 while 32 passes, and height 0 is accepted
    // as the full frame.
    uint32_t trigger, mode, height;
    int32_t result;
  } cases[] = {
      {0, 2, 0, KV_INVALID_ARG},  {0, 0, 1, KV_INVALID_ARG},  {0, 1, 31, KV_INVALID_ARG},
      {2, 0, 31, KV_INVALID_ARG}, {4, 7, 100, KV_INVALID_ARG}, {9, 2, 64, KV_INVALID_ARG},
      {0, 1, 32, KV_OK},          {2, 0, 0, KV_OK},           {9, 1, 100, KV_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("trigger " + std::to_string(k.trigger) + " mode " + std::to_string(k.mode) +
                 " height " + std::to_string(k.height));
    Rig rig;
    *ztctx::trigger_mode(rig.c()) = k.trigger;
    *ztctx::set_mode_counter(rig.c()) = 3;
    EXPECT_EQ(zf_SetMode(rig.h(), rig.c(), 100, k.mode, nullptr, 0, 0, 640, k.height), k.result);
    if (k.result == KV_OK) {
      EXPECT_GT(rig.pending_count(), 0);
    } else {
      EXPECT_EQ(rig.pending_count(), 0);
      EXPECT_EQ(rig.head(), nullptr);
      EXPECT_EQ(*ztctx::in_flight_counter(rig.c()), 0);
      // The counter is compared just for the trigger modes that do not renumber the sequences.
      // Modes 2 and 4 restart the numbering when they queue their arming and frame pair, so no
      // claim is made about the counter after a refusal there.
      if (k.trigger == 0 || k.trigger == 9) {
        EXPECT_EQ(*ztctx::set_mode_counter(rig.c()), 3);
      }
    }
    EXPECT_TRUE(LockIsFree(rig.c()->mutex_359504));
  }
}

// Three fields, reload, every sweep, SHT splits, 15-line skips above and
// below, black lines and a trigger wait: more steps than a builder holds.
std::vector<ModeRow> ExtremeModes() {
  std::vector<ModeRow> modes(2);
  for (ModeRow& m : modes) {
    m.fields = 3;
    m.cy = 300;
    m.vskip = 15;
    m.vblack_t = 2;
    m.min_cy = 32;
  }
  // The two rows are otherwise alike. Asking for mode 1 while mode 0 is current is what causes the
  // re-initialise, and with it the longest sequence.
  modes[1].hssel = 1;
  return modes;
}

TEST(ZfSetMode, SequenceLongerThanTheBuilderIsRefused) {
  // Two black lines and 300 rows over three fields come to 101 lines per field when rounded up.
  // With 15 skipped lines above and 15 below, the field height is exactly 131, which leaves no
  // spare lines.
  Rig rig(ExtremeModes(), 15 + 101 + 15);
  _CAMERA* c = rig.c();
  // A trigger mode with no queue settings of its own keeps the trigger wait.
  *ztctx::trigger_mode(c) = 9;
  *ztctx::tuning_reload(c) = 1;
  *ztctx::trigger_wait(c) = 1;
  rig.Next(1, 0, 0, 1, 0);
  *ztctx::set_mode_counter(c) = 5;
  *ztctx::in_flight_counter(c) = 2;
  // Mode 1 differs from the current mode: re-initialise, and with the tuning
  // reload the frame loop is emitted twice.
  EXPECT_EQ(zf_SetMode(rig.h(), c, 300, 1, nullptr, 0, 0, 0, 0), KV_BUFFER_SIZE_TOO_SMALL);
  // A refused request must leave the bookkeeping as it was: the in-flight counter is still 2 and
  // the sequence number still 5. If the counter had gone up, the set-mode could not complete,
  // because no load would ever bring it down again.
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_EQ(rig.head(), nullptr);
  EXPECT_EQ(*ztctx::set_mode_counter(c), 5);
  EXPECT_EQ(*ztctx::in_flight_counter(c), 2);
  EXPECT_TRUE(LockIsFree(c->mutex_359504));

  // Without the reload the same request fits.
  *ztctx::tuning_reload(c) = 0;
  EXPECT_EQ(zf_SetMode(rig.h(), c, 300, 1, nullptr, 0, 0, 0, 0), KV_OK);
  EXPECT_EQ(rig.pending_count(), 1);
}

TEST(ZfSetMode, HeldLockTimesOutForSetModeAndSetModeEx) {
  // Both API paths wait 5 s for the lock at the same time (one wait).
  Rig rig;
  _CAMERA* c = rig.c();
  ZtModeEx record{};
  auto* r = reinterpret_cast<ZfModeExRecord*>(&record);
  r->version = 3;
  r->size = 56;
  r->exposure = 100;
  int32_t set_mode = -1;
  int32_t set_mode_ex = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    LockHolder holder(c->mutex_359504);
    // The second caller starts 100 ms later and waits on the same holder, so the two timeouts
    // overlap and the test takes little more than one wait. It is joined before the holder goes
    // out of scope, so the lock stays held for both.
    std::thread ex([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      set_mode_ex = zf_SetModeEx(rig.h(), c, &record);
    });
    const auto start = std::chrono::steady_clock::now();
    set_mode = zf_SetMode(rig.h(), c, 100, 0, nullptr, 0, 0, 0, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    ex.join();
    // The bound is a little under the 5 s wait to allow for timer granularity. This test measures
    // real time; the short wait of the loader on the same lock is tested separately.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
  });
  EXPECT_EQ(set_mode, KV_TIMEOUT);
  EXPECT_EQ(set_mode_ex, KV_TIMEOUT);
  EXPECT_EQ(*ztctx::tg_lock_timeouts(c), 2);
  EXPECT_EQ(kvtest::Occurrences(log, "zf_SetMode dwLoadTGTimeout\r\n"), 1u) << log;
  EXPECT_EQ(kvtest::Occurrences(log, "LoadTG dwLoadTGTimeout\r\n"), 1u) << log;
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_TRUE(LockIsFree(c->mutex_359504));
}

// ---- zf_SetModeEx and zf_GetModeEx -----------------------------------------------------------

ZfModeExRecord* View(ZtModeEx* record) { return reinterpret_cast<ZfModeExRecord*>(record); }

TEST(ZfSetModeEx, VersionAndSizeGateTheLaterFields) {
  struct Case {
    uint16_t version, size;
    // A later field is taken when both the version and the size cover it: the chunk select from
    // version 1 and 52 bytes, the two flags from version 2 and 56 bytes, the load hold from
    // version 3 and 56 bytes. Version 3 with 55 bytes therefore gets the chunk select and nothing
    // more.
    bool chunk, flags, hold;
  } cases[] = {
      {0, 56, false, false, false}, {1, 51, false, false, false}, {1, 52, true, false, false},
      {1, 56, true, false, false},  {2, 55, true, false, false},  {2, 56, true, true, false},
      {3, 55, true, false, false},  {3, 56, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("version " + std::to_string(k.version) + " size " + std::to_string(k.size));
    Rig rig;
    _CAMERA* c = rig.c();
    // The register differs from the 7016 the context starts with. A packet size of 4112 afterwards
    // shows that the size was read back after the chunk select was written, and 7016 shows that
    // this step was skipped.
    rig.port().SetQlet(ZT40_OFFSET_CHUNK, 4112);
    *ztctx::chunk_select(c) = 16;
    ZtModeEx record{};
    ZfModeExRecord* r = View(&record);
    r->version = k.version;
    r->size = k.size;
    r->exposure = 777;
    r->mode = 0;
    r->width = 320;
    r->height = 64;
    r->offset_y = 10;
    r->repeat = 1;
    r->sequence_kind = 1;
    r->trigger_steps = 6;
    r->pptb = 20;
    r->chunk_select = 5;
    r->no_flush = 1;
    r->trigger_wait = 1;
    r->load_hold = 1;
    ASSERT_EQ(zf_SetModeEx(rig.h(), c, &record), KV_OK);
    ASSERT_EQ(rig.pending_count(), 1);
    const TGModeDescriptor* d = rig.head();
    EXPECT_EQ(d->exposure_us, 777u);
    EXPECT_EQ(d->repeat, 1u);
    EXPECT_EQ(d->sequence_kind, 1);
    EXPECT_EQ(d->trigger_steps, 6);
    EXPECT_EQ(d->height, 64u);
    EXPECT_EQ(d->no_flush, k.flags ? 1u : 0u);
    EXPECT_EQ(d->trigger_wait, k.flags ? 1u : 0u);
    EXPECT_EQ(*ztctx::field_description_index(c), 1u);
    // The pptb value is not among the gated fields and is taken for each version and size in the
    // table, including version 0.
    EXPECT_EQ(*ztctx::pptb(c), 20u);
    EXPECT_EQ(*ztctx::load_hold(c), k.hold ? 1u : 0u);
    if (k.chunk) {
      // The record's value goes into the upper five bits of the byte, so 5 becomes 5 x 8 = 40. The
      // payload that follows is the new packet size less the header, 4112 - 16 = 4096.
      EXPECT_EQ(*ztctx::chunk_select(c), 40);
      EXPECT_EQ(rig.model().chunk_select(), std::optional<uint8_t>(40));
      EXPECT_EQ(*ztctx::packet_size(c), 4112u);
      EXPECT_EQ(*ztctx::packet_header_size(c), 16u);
      EXPECT_EQ(*ztctx::chunk_payload(c), 4096);
    } else {
      EXPECT_EQ(*ztctx::chunk_select(c), 16);
      EXPECT_EQ(rig.model().chunk_select(), std::nullopt);
      EXPECT_EQ(*ztctx::packet_size(c), kChunk);
    }
  }
}

TEST(ZfSetModeEx, OutputBitsAndFlagsByTriggerModeAndKind) {
  // "New" records (version 3, size 56) carry no-flush and trigger-wait.
  struct Case {
    uint32_t trigger, gpio, kind;
    // Under trigger modes 1, 2 and 4 an old record gets its flags from the sequence kind: kind 3
    // waits for a trigger and kind 1 sets no-flush. A new record's own flags win, so for trigger 2
    // and kind 3 the flags 1 and 0 come straight from the record.
    bool fresh;
    uint16_t nf, tw;  // the record's flags
    int32_t w, x;
    // A kind 3 sequence is queued with exposure 0 although the record asks for 5000, and it is
    // numbered -1. A kind 1 frame under trigger modes 1, 2 and 4 restarts at number 0, while
    // trigger modes 0, 3 and 5 go on with the counter's 7.
    uint32_t no_flush, trigger_wait, exposure;
    int32_t sequence;
  } cases[] = {
      {0, 6, 1, false, 1, 1, 0, 0, 0, 0, 5000, 7},
      {3, 6, 1, true, 1, 1, 0, 0, 1, 1, 5000, 7},
      {1, 6, 3, false, 1, 0, 0x800, 0x800, 0, 1, 0, -1},
      {2, 7, 3, true, 1, 0, 0, 0, 1, 0, 0, -1},
      {4, 5, 3, false, 1, 0, 0, 0x800, 0, 1, 0, -1},
      {1, 3, 3, false, 1, 0, 0x800, 0, 0, 1, 0, -1},
      {1, 5, 1, false, 0, 1, 0x800, 0x800, 1, 0, 5000, 0},
      {4, 6, 1, true, 0, 1, 0, 0, 0, 1, 5000, 0},
      {2, 7, 1, false, 0, 1, 0x800, 0x800, 1, 0, 5000, 0},
      // Another trigger mode changes none of them.
      {5, 5, 1, true, 0, 0, 0x800, 0, 1, 1, 5000, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("trigger " + std::to_string(k.trigger) + " gpio " + std::to_string(k.gpio) +
                 " kind " + std::to_string(k.kind) + (k.fresh ? " new" : " old"));
    Rig rig;
    _CAMERA* c = rig.c();
    *ztctx::trigger_mode(c) = k.trigger;
    *ztctx::gpio_mode(c) = k.gpio;
    *ztctx::set_mode_counter(c) = 7;
    *ztctx::output_bits_w(c) = 0x800;
    *ztctx::output_bits_x(c) = 0;
    *ztctx::no_flush(c) = 1;
    *ztctx::trigger_wait(c) = 1;
    ZtModeEx record{};
    ZfModeExRecord* r = View(&record);
    r->version = k.fresh ? 3 : 0;
    r->size = 56;
    r->exposure = 5000;
    r->sequence_kind = k.kind;
    r->no_flush = k.nf;
    r->trigger_wait = k.tw;
    ASSERT_EQ(zf_SetModeEx(rig.h(), c, &record), KV_OK);
    ASSERT_EQ(rig.pending_count(), 1);
    const TGModeDescriptor* d = rig.head();
    EXPECT_EQ(d->output_bits_w, k.w);
    EXPECT_EQ(d->output_bits_x, k.x);
    EXPECT_EQ(d->no_flush, k.no_flush);
    EXPECT_EQ(d->trigger_wait, k.trigger_wait);
    EXPECT_EQ(d->exposure_us, k.exposure);
    EXPECT_EQ(d->sequence, k.sequence);
    // The counter is left one past the number just given out, also after an arming sequence: -1
    // leaves it at 0, so the frame that follows gets number 0.
    EXPECT_EQ(*ztctx::set_mode_counter(c), k.sequence + 1);
  }
}

TEST(ZfSetModeEx, PptbWithinFiveToHundredIsTaken) {
  struct Case {
    uint32_t pptb;
    uint32_t running;
    // Values from 5 to 100 are accepted, both ends included, and others leave the old 4 in place.
    // The working copy follows only while the acquisition is stopped: with it running, 50 is
    // stored as configured and the working value stays 4.
    uint32_t configured, working;
  } cases[] = {{4, 0, 4, 4},     {5, 0, 5, 5},   {100, 0, 100, 100}, {101, 0, 4, 4},
               {0, 0, 4, 4},     {50, 1, 50, 4}, {3, 1, 4, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE("pptb " + std::to_string(k.pptb) + " running " + std::to_string(k.running));
    Rig rig;
    *ztctx::worker_running(rig.c()) = k.running;
    ZtModeEx record{};
    View(&record)->pptb = k.pptb;
    EXPECT_EQ(zf_SetModeEx(rig.h(), rig.c(), &record), KV_OK);
    EXPECT_EQ(*ztctx::pptb(rig.c()), k.configured);
    EXPECT_EQ(*ztctx::pptb_working(rig.c()), k.working);
    *ztctx::worker_running(rig.c()) = 0;
  }
}

TEST(ZfSetModeEx, ChunkSelectNeedsASmallValueAndAStoppedAcquisition) {
  struct Case {
    // The value is shifted up by three bits, so 31 is the largest that still fits a byte: 31 x 8 =
    // 248, while 32 would give 256. A running acquisition blocks the write too, and 0 is a valid
    // value that is written.
    uint16_t chunk;
    uint32_t running;
    std::optional<uint8_t> written;
  } cases[] = {{0, 0, 0}, {31, 0, 248}, {32, 0, std::nullopt}, {5, 1, std::nullopt}};
  for (const Case& k : cases) {
    SCOPED_TRACE("chunk " + std::to_string(k.chunk) + " running " + std::to_string(k.running));
    Rig rig;
    *ztctx::worker_running(rig.c()) = k.running;
    *ztctx::chunk_select(rig.c()) = 16;
    ZtModeEx record{};
    View(&record)->version = 1;
    View(&record)->size = 56;
    View(&record)->chunk_select = k.chunk;
    EXPECT_EQ(zf_SetModeEx(rig.h(), rig.c(), &record), KV_OK);
    EXPECT_EQ(rig.model().chunk_select(), k.written);
    EXPECT_EQ(*ztctx::chunk_select(rig.c()), k.written ? int32_t{*k.written} : 16);
    *ztctx::worker_running(rig.c()) = 0;
  }
}

TEST(ZfSetModeEx, ChunkSelectWriteFailureReleasesTheLockAndQueuesNothing) {
  Rig rig;
  ZtModeEx record{};
  View(&record)->version = 1;
  View(&record)->size = 52;
  View(&record)->chunk_select = 2;
  // The chunk select is the first write this call makes, so it is the one that fails. The port's
  // error code comes back to the caller and the request stops before a mode is queued, with the
  // lock given back on that path as well.
  rig.port().FailTgWriteAt(1);
  EXPECT_EQ(zf_SetModeEx(rig.h(), rig.c(), &record),
            static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_TRUE(LockIsFree(rig.c()->mutex_359504));
}

TEST(ZfSetModeEx, InvalidModeOrHeightAnswers11) {
  struct Case {
    uint32_t mode, height;
    int32_t result;
  } cases[] = {{2, 0, KV_INVALID_ARG}, {0, 31, KV_INVALID_ARG}, {1, 32, KV_OK}};
  for (const Case& k : cases) {
    Rig rig;
    ZtModeEx record{};
    View(&record)->mode = k.mode;
    View(&record)->width = 640;
    View(&record)->height = k.height;
    // A valid pptb goes along with each request, so the test can tell a record that was ignored as
    // a whole from one whose mode alone was refused.
    View(&record)->pptb = 9;
    EXPECT_EQ(zf_SetModeEx(rig.h(), rig.c(), &record), k.result);
    EXPECT_EQ(rig.pending_count(), k.result == KV_OK ? 1 : 0);
    // The record's other settings are taken either way.
    EXPECT_EQ(*ztctx::pptb(rig.c()), 9u);
    EXPECT_TRUE(LockIsFree(rig.c()->mutex_359504));
  }
}

TEST(ZfGetModeEx, FillsTheFieldsTheVersionAndSizeAllow) {
  // Records 2 and 3 are second-bank records (dwRDO bit 4) of modes 0 and 1.
  Rig rig(TwoModes(), 600, ":ModeCnt = 2\n:dwRDO = 16 16\n");
  _CAMERA* c = rig.c();
  *ztctx::current_exposure(c) = 1234;
  uint32_t* window = ztctx::last_set_mode_window(c);
  window[0] = 8;
  window[1] = 16;
  window[2] = 320;
  window[3] = 200;
  *ztctx::next_repeat_flag(c) = 1;
  *ztctx::next_sequence_kind(c) = 3;
  *ztctx::next_trigger_steps(c) = 4;
  *ztctx::tg_pending_switch(c) = 1;
  *ztctx::pptb(c) = 33;
  *ztctx::pptb_working(c) = 34;
  *ztctx::chunk_select(c) = 208;
  *ztctx::no_flush(c) = 1;
  *ztctx::trigger_wait(c) = 1;
  *ztctx::load_hold(c) = 1;

  struct Case {
    // Second-bank records are reported as the mode they belong to, so current mode 3 is answered
    // as 1 and 2 as 0. A caller sees the index it would pass in and not the bank.
    uint32_t current_mode;
    uint16_t version, size;
    uint32_t mode;
    // The chunk select is shifted back down for the caller: 208 / 8 = 26. The load hold reads 0 in
    // the full record although the context's hold is set to 1 above, so it cannot be used to ask
    // whether loading is held.
    uint16_t chunk, no_flush, trigger_wait, hold;  // 0xEEEE: left alone
  } cases[] = {
      {1, 0, 56, 1, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE},
      {3, 1, 51, 1, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE},
      {3, 1, 52, 1, 26, 0xEEEE, 0xEEEE, 0xEEEE},
      {2, 2, 55, 0, 26, 0xEEEE, 0xEEEE, 0xEEEE},
      {0, 2, 56, 0, 26, 1, 1, 0xEEEE},
      {1, 3, 56, 1, 26, 1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("version " + std::to_string(k.version) + " size " + std::to_string(k.size));
    *ztctx::current_mode(c) = k.current_mode;
    ZtModeEx record{};
    ZfModeExRecord* r = View(&record);
    r->version = k.version;
    r->size = k.size;
    // The filler is a value that none of the fields would be given, so a field the call did not
    // write can be told from one it wrote as 0. The version and size are set by the caller and
    // decide how much is filled in.
    r->chunk_select = r->no_flush = r->trigger_wait = r->load_hold = 0xEEEE;
    EXPECT_EQ(zf_GetModeEx(rig.h(), c, &record), KV_OK);
    EXPECT_EQ(r->version, k.version);
    EXPECT_EQ(r->size, k.size);
    EXPECT_EQ(r->exposure, 1234u);
    EXPECT_EQ(r->mode, k.mode);
    EXPECT_EQ(r->offset_x, 8u);
    EXPECT_EQ(r->offset_y, 16u);
    EXPECT_EQ(r->width, 320u);
    EXPECT_EQ(r->height, 200u);
    EXPECT_EQ(r->repeat, 1u);
    EXPECT_EQ(r->sequence_kind, 3u);
    EXPECT_EQ(r->trigger_steps, 4u);
    EXPECT_EQ(r->flush, 1u);
    EXPECT_EQ(r->pptb, 33u);
    EXPECT_EQ(r->chunk_select, k.chunk);
    EXPECT_EQ(r->no_flush, k.no_flush);
    EXPECT_EQ(r->trigger_wait, k.trigger_wait);
    EXPECT_EQ(r->load_hold, k.hold);
  }
}

TEST(ZfGetModeEx, RoundTripOfASetModeEx) {
  Rig rig;
  ZtModeEx in{};
  ZfModeExRecord* r = View(&in);
  *r = ZfModeExRecord{3, 56, 45000, 1, 4, 6, 320, 120, 1, 1, 2, 0, 0, 12, 3, 1, 0, 0};
  ASSERT_EQ(zf_SetModeEx(rig.h(), rig.c(), &in), KV_OK);
  ZtModeEx out{};
  View(&out)->version = 3;
  View(&out)->size = 56;
  ASSERT_EQ(zf_GetModeEx(rig.h(), rig.c(), &out), KV_OK);
  // The byte comparison covers each field at once, including the version and size the call leaves
  // alone. The chunk select passes through two shifts on the way, 3 to 24 in the context and back
  // to 3.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof(ZfModeExRecord)), 0);
  const ZfModeExRecord* o = View(&out);
  EXPECT_EQ(o->exposure, 45000u);
  EXPECT_EQ(o->mode, 1u);
  EXPECT_EQ(o->chunk_select, 3u);
  EXPECT_EQ(o->pptb, 12u);
}

// ---- the loader ------------------------------------------------------------------------------

// What the loader must upload for a descriptor: the program slot, its AFE
// block and the steps with the last-step bit.
struct Upload {
  uint32_t slot = 0;
  std::vector<uint8_t> block;
  std::vector<uint8_t> steps;  // 16 bytes per step, as sent
  uint32_t step_count = 0;
};

// Compiles `modes` (copies of pending descriptors, in queue order) the way
// the loader places them: ring slots from `ring_index` on, the previous
// descriptor being the ring's slot before (or the descriptor itself when it
// re-initialises), AFE blocks from program slot `slot_index` on.
std::vector<Upload> Recompile(_CAMERA* camera, const std::vector<TGModeDescriptor>& modes,
                              uint32_t ring_index, uint32_t slot_index) {
  // The work is done on a private copy of the ring, so the real one stays untouched for the load
  // that follows. The copy is needed because each compiled mode also serves as the predecessor of
  // the next.
  std::vector<TGModeDescriptor> ring(kTgDescriptorRingSize);
  for (uint32_t i = 0; i < kTgDescriptorRingSize; ++i) ring[i] = *tgRingDescriptor(camera, i);
  auto builder = std::make_unique<TGSequenceBuilder>();
  std::memset(builder.get(), 0, sizeof(TGSequenceBuilder));
  builder->slot_write_index = slot_index;
  std::vector<Upload> out;
  uint32_t s = ring_index;
  for (const TGModeDescriptor& mode : modes) {
    ring[s] = mode;
    // The slot number has to be in place before compiling, since it ends up in the trailer of the
    // AFE block; the re-initialise test finds it in the trailer's second byte. A byte is enough
    // for slots 0 to 255.
    ring[s].ring_slot = static_cast<uint8_t>(s);
    // A sequence depends on the one before it, so the wrong predecessor gives different steps. In
    // slot 0 the predecessor is slot 255, because (0 + 256 - 1) % 256 = 255.
    const TGModeDescriptor* previous =
        mode.reinitialise != 0 ? &ring[s] : &ring[(s + kTgDescriptorRingSize - 1) % 256];
    Upload u;
    // Read before compiling, because the compiler moves the index on to the next program slot when
    // it fills one.
    u.slot = builder->slot_write_index;
    const int32_t result = zf_CompileTGSequence(camera, previous, &ring[s], builder.get(), 1);
    // An invalid-argument answer is accepted because the compiler still produces a sequence with
    // it, in the same way as queueing a depth too large for the chunk still queues the mode.
    EXPECT_TRUE(result == 0 || result == KV_INVALID_ARG) << result;
    u.block.assign(builder->program_slots[u.slot], builder->program_slots[u.slot] + 128);
    u.step_count = builder->step_count;
    std::vector<TGStep> steps(builder->steps, builder->steps + builder->step_count);
    // The compiler leaves the end mark out and the loader adds it when it sends the steps, so it
    // is set here on the copy. The guard keeps an empty sequence from touching a step that is not
    // there.
    if (!steps.empty()) steps.back().word[3] |= kTgValueLastStep;
    for (const TGStep& step : steps) {
      for (uint32_t w : step.word) {
        // Words go out low byte first: 0x000AB064 becomes 64 B0 0A 00. With four words to a step
        // this gives the 16 bytes the port receives.
        for (int b = 0; b < 4; ++b) u.steps.push_back(static_cast<uint8_t>(w >> (8 * b)));
      }
    }
    out.push_back(std::move(u));
    s = (s + 1) % kTgDescriptorRingSize;
  }
  return out;
}

constexpr uint32_t kStepArea = kZfSequenceAddress;
// The area has 256 step positions of 8 addresses each. The extra 64 addresses let a write that
// starts past the last position show up in the log, where the wrap test can object to it, and not
// drop out of the filter.
constexpr uint32_t kStepAreaEnd = kZfSequenceAddress + 256 * 8 + 64;

// The step bytes the port received, in order, with a check of each write's
// place (groups of at most four steps at the pointer's address).
std::vector<uint8_t> StepBytes(Rig& rig, uint32_t first_pointer) {
  std::vector<uint8_t> bytes;
  uint32_t pointer = first_pointer;
  for (const auto& w : rig.Writes(kStepArea, kStepAreaEnd)) {
    // A step takes 8 addresses but 16 bytes, as each address holds two bytes. A full group of four
    // steps is therefore 64 bytes long and moves the address by 32 and the pointer by 4, modulo
    // 256.
    EXPECT_EQ(w.address, kZfSequenceAddress + pointer * 8) << "pointer " << pointer;
    EXPECT_LE(w.length, 64u);
    EXPECT_EQ(w.length % 16, 0u);
    pointer = (pointer + w.length / 16) % 256;
    bytes.insert(bytes.end(), w.data.begin(), w.data.end());
  }
  return bytes;
}

TEST(ZfLoadTG, EarlyExits) {
  struct Case {
    const char* name;
    bool hold;
    bool queue;
    bool fail_reads;
    int32_t result;
    const char* message;
  } cases[] = {
      {"load hold", true, true, false, 0, "LoadTG bSequence\r\n"},
      {"nothing pending", false, false, false, 0, "LoadTG pX == NULL\r\n"},
      {"status read fails", false, true, true, 3, "LoadTG camera status\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.Next(1, 0, 0, 1, 0);
    if (k.queue) {
      ASSERT_EQ(rig.Queue(1000, 0), 0);
    }
    *ztctx::load_hold(rig.c()) = k.hold ? 1 : 0;
    rig.port().FailTgReads(k.fail_reads);
    int32_t result = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_LoadTG(rig.h(), rig.c()); });
    EXPECT_EQ(result, k.result);
    EXPECT_NE(log.find("LoadTG \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(k.message), std::string::npos) << log;
    EXPECT_TRUE(rig.Writes(0, 0xFFFFFFFF).empty());
    EXPECT_EQ(rig.pending_count(), k.queue ? 1 : 0);
    if (k.hold) {
      // The hold is checked before the camera is asked for its status, so a held loader causes no
      // port traffic at all, not even a read. The other two exits are only required to write
      // nothing.
      EXPECT_TRUE(rig.port().tg_accesses().empty());
    }
    rig.port().FailTgReads(false);
  }
}

TEST(ZfLoadTG, NothingPendingAnswersWithoutWaitingForTheLock) {
  Rig rig;
  int32_t result = -1;
  std::string log;
  {
    LockHolder holder(rig.c()->mutex_359504);
    // The check for pending modes comes before the wait for the lock. An idle poll therefore
    // returns at once even while an API call holds the lock, and is not counted as a timeout.
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_LoadTG(rig.h(), rig.c()); });
  }
  EXPECT_EQ(result, KV_OK);
  EXPECT_NE(log.find("LoadTG pX == NULL\r\n"), std::string::npos) << log;
  EXPECT_EQ(*ztctx::tg_lock_timeouts(rig.c()), 0);
}

TEST(ZfLoadTG, MessagesAreTraceLevel) {
  Rig rig;
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1000, 0), 0);
  // This pass does the load itself and empties the queue; at warning level it must stay silent.
  // The trace-level pass below then finds nothing pending and takes the early exit whose message
  // is checked.
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_WARNING, [&] { zf_LoadTG(rig.h(), rig.c()); }), "");
  EXPECT_EQ(rig.pending_count(), 0);
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { zf_LoadTG(rig.h(), rig.c()); });
  EXPECT_NE(log.find("LoadTG pX == NULL\r\n"), std::string::npos) << log;
}

TEST(ZfLoadTG, FullCameraQueueLoadsNothing) {
  Rig rig;
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1000, 0), 0);
  ASSERT_EQ(rig.Queue(2000, 0), 0);
  // The low four bits of the status byte give the number of sequences waiting in the camera, and
  // 15 means full. The loader then answers busy and leaves the pending list, the counter and the
  // ring index as they were, so a later poll can try again.
  rig.model().ForceStatusByte(0x0F);
  EXPECT_EQ(zf_LoadTG(rig.h(), rig.c()), KV_TGBUSY);
  EXPECT_EQ(rig.pending_count(), 2);
  EXPECT_TRUE(rig.Writes(0, 0xFFFFFFFF).empty());
  EXPECT_EQ(*ztctx::in_flight_counter(rig.c()), 2);
  EXPECT_EQ(*ztctx::descriptor_ring_index(rig.c()), 0u);
  EXPECT_TRUE(LockIsFree(rig.c()->mutex_359504));
}

TEST(ZfLoadTG, BusyLockTimesOutAfterAShortWait) {
  Rig rig;
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1000, 0), 0);
  int32_t result = -1;
  std::string log;
  {
    LockHolder holder(rig.c()->mutex_359504);
    const auto start = std::chrono::steady_clock::now();
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_LoadTG(rig.h(), rig.c()); });
    // The loader is polled and can come back later, so it waits far less than the API calls, which
    // wait 5 s for the same lock. The mode stays pending and the timeout is counted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(result, KV_TIMEOUT);
  EXPECT_EQ(*ztctx::tg_lock_timeouts(rig.c()), 1);
  EXPECT_NE(log.find("LoadTG ZT40_TIMEOUT\r\n"), std::string::npos) << log;
  EXPECT_EQ(rig.pending_count(), 1);
}

TEST(ZfLoadTG, UploadsEachModesAfeBlockAndStepsInQueueOrder) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1500, 0, 0, 40, 640, 200), 0);
  *ztctx::gain_index(c) = 2;
  ASSERT_EQ(rig.Queue(30000, 0, 0, 0, 0, 0), 0);
  *ztctx::gain_index(c) = 3;
  ASSERT_EQ(rig.Queue(800, 0, 0, 100, 640, 64), 0);
  // Compiled before the load, while the descriptors are still pending and the ring and slots are
  // at 0. Afterwards the list is empty and the indexes have moved on, so the same call would
  // describe other sequences.
  const std::vector<Upload> expected = Recompile(c, rig.PendingCopies(), 0, 0);
  ASSERT_EQ(expected.size(), 3u);

  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_LoadTG(rig.h(), c); });
  EXPECT_EQ(result, KV_OK);
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_EQ(rig.head(), nullptr);

  std::vector<uint8_t> all_steps;
  uint32_t pointer = 0;
  const auto received = rig.model().sequences_received();
  ASSERT_EQ(received.size(), 3u);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("mode " + std::to_string(i));
    EXPECT_EQ(expected[i].slot, i);
    EXPECT_EQ(rig.model().ProgramSlot(expected[i].slot), expected[i].block);
    // Sequences lie one behind the other in the step memory, so each one starts where the steps
    // before it end. `pointer` adds up the step counts to follow this.
    EXPECT_EQ(received[i].first_step, pointer);
    EXPECT_EQ(received[i].steps, expected[i].step_count);
    EXPECT_EQ(tgLoadBuilder(c)->sequence_sizes[i], static_cast<int32_t>(expected[i].step_count));
    // The ring holds the loaded descriptor with its slot.
    EXPECT_EQ(tgRingDescriptor(c, static_cast<uint32_t>(i))->ring_slot, i);
    EXPECT_EQ(tgRingDescriptor(c, static_cast<uint32_t>(i))->exposure_us,
              std::vector<uint32_t>({1500, 30000, 800})[i]);
    pointer += expected[i].step_count;
    all_steps.insert(all_steps.end(), expected[i].steps.begin(), expected[i].steps.end());
  }
  EXPECT_EQ(StepBytes(rig, 0), all_steps);
  // Each step's fourth word reaches the model's pair space; bit 17 only on
  // the last step of each sequence.
  uint32_t step = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    for (uint32_t k = 0; k < expected[i].step_count; ++k, ++step) {
      fakehw::TgPair pair;
      // A step has four words of two addresses each, so its fourth word is at offset 6; for step 2
      // that is 2 x 8 + 6 = 22. The model keeps bits 16 and 17 of a word as flags, which makes bit
      // 17 the value 2 in them.
      ASSERT_TRUE(rig.model().Pair(8, step * 8 + 6, &pair));
      EXPECT_EQ((pair.flags & 2) != 0, k + 1 == expected[i].step_count) << "step " << step;
    }
  }
  EXPECT_EQ(tgLoadBuilder(c)->sequence_write_pointer, pointer % 256);
  EXPECT_EQ(tgLoadBuilder(c)->size_ring_index, 3u);
  EXPECT_EQ(tgLoadBuilder(c)->slot_write_index, 3u);
  EXPECT_EQ(*ztctx::descriptor_ring_index(c), 3u);
  // Three requests raised the counter to 3 and each load took one off. Reaching 0 is what signals
  // the set-mode-complete event checked next.
  EXPECT_EQ(*ztctx::in_flight_counter(c), 0);
  EXPECT_TRUE(rig.Signalled(c->event_63896));
  // Kind 1 sends no trigger control bytes, no re-initialise either.
  EXPECT_TRUE(rig.model().control_log().empty());
  EXPECT_EQ(kvtest::Occurrences(log, "lastSetMode "), 3u) << log;
  EXPECT_NE(log.find("lastSetMode 0\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("LoadTG exit\r\n"), std::string::npos) << log;
}

TEST(ZfLoadTG, SequenceWritePointerWrapsAt256) {
  Rig rig;
  _CAMERA* c = rig.c();
  std::atomic<uint32_t> now{1000};
  // With a clock the model plays its sequences and frees their places. Without one the camera's
  // queue would fill up after 15 loads, quite possibly before the write pointer had reached the
  // end of the step memory.
  rig.model().SetClock([&] { return now.load(); });
  rig.model().SetSequencePeriod(10);
  rig.Next(1, 0, 0, 1, 0);
  uint32_t pointer = 0;
  uint32_t loads = 0;
  bool wrapped = false;
  // Runs until the pointer has wrapped and at least three loads were made; the limit of 40 ends
  // the loop if it does not wrap, and the check after the loop then fails.
  while (loads < 40 && !(wrapped && loads >= 3)) {
    ASSERT_EQ(rig.Queue(1000 + 100 * loads, 0), 0);
    const std::vector<Upload> expected =
        Recompile(c, rig.PendingCopies(), *ztctx::descriptor_ring_index(c),
                  tgLoadBuilder(c)->slot_write_index);
    ASSERT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
    const auto received = rig.model().sequences_received();
    ASSERT_EQ(received.size(), loads + 1);
    EXPECT_EQ(received.back().first_step, pointer) << "load " << loads;
    EXPECT_EQ(rig.model().ProgramSlot(expected[0].slot), expected[0].block) << "load " << loads;
    // The pointer counts steps modulo 256: from 250, a sequence of 20 steps leaves it at 14. A
    // next value below the current one is how the test notices the wrap.
    const uint32_t next = (pointer + expected[0].step_count) % 256;
    wrapped = wrapped || next < pointer;
    pointer = next;
    EXPECT_EQ(tgLoadBuilder(c)->sequence_write_pointer, pointer);
    // The camera has 16 program slots that are reused in turn, so the seventeenth load goes to
    // slot 0 again. This ring is separate from the 256 descriptor slots and from the step memory.
    EXPECT_EQ(tgLoadBuilder(c)->slot_write_index, (loads + 1) % 16);
    ++loads;
    now += 100;  // the camera plays what it holds
  }
  EXPECT_TRUE(wrapped);
  // Every group was written at the wrapped pointer's address.
  for (const auto& w : rig.Writes(kStepArea, kStepAreaEnd)) {
    EXPECT_LT(w.address, kZfSequenceAddress + 256 * 8);
  }
  EXPECT_EQ(*ztctx::descriptor_ring_index(c), loads % 256);
}

TEST(ZfLoadTG, CompleteEventOnlyWhenTheInFlightCounterReachesZero) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1000, 0), 0);
  ASSERT_EQ(rig.Queue(2000, 0), 0);
  ASSERT_EQ(*ztctx::in_flight_counter(c), 2);
  // 14 waiting: room for one more sequence in this pass.
  rig.model().ForceStatusByte(14);
  EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
  EXPECT_EQ(ztctx::tg_status_block(c)[0], 14);
  EXPECT_EQ(rig.pending_count(), 1);
  // One place was free, so the first mode went out and the second has moved up to the head. The
  // counter stands at 1 and the event stays reset, because the set-mode is complete only when
  // nothing is in flight.
  EXPECT_EQ(rig.head()->exposure_us, 2000u);
  EXPECT_EQ(*ztctx::in_flight_counter(c), 1);
  EXPECT_FALSE(rig.Signalled(c->event_63896));
  rig.model().ForceStatusByte(0);
  EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_EQ(*ztctx::in_flight_counter(c), 0);
  EXPECT_TRUE(rig.Signalled(c->event_63896));
  EXPECT_EQ(rig.model().sequences_received().size(), 2u);
}

TEST(ZfLoadTG, SequenceNotBelowTheFreeSpaceStaysPending) {
  // Free space = 255 - sizes of the sequences still waiting in the camera.
  for (const int32_t spare : {0, 1}) {
    SCOPED_TRACE("free space = steps + " + std::to_string(spare));
    Rig rig;
    _CAMERA* c = rig.c();
    rig.Next(1, 0, 0, 1, 0);
    ASSERT_EQ(rig.Queue(1000, 0), 0);
    const std::vector<Upload> expected = Recompile(c, rig.PendingCopies(), 0, 0);
    const int32_t steps = static_cast<int32_t>(expected[0].step_count);
    TGSequenceBuilder* b = tgLoadBuilder(c);
    b->size_ring_index = 2;
    // The sizes of the two waiting sequences add up to 255 - steps - spare, which leaves steps +
    // spare free. The sequence has to be smaller than the free space: with spare 0 it is refused
    // although it would just fill the room, with spare 1 it is loaded.
    b->sequence_sizes[1] = 255 - steps - spare - 20;
    b->sequence_sizes[0] = 20;
    // Two sequences are waiting and the size ring stands at 2, so entries 1 and 0 are counted
    // going backwards. Entry 15 lies one further back; if it were counted, its 200 steps would
    // make the second case fail as well.
    b->sequence_sizes[15] = 200;  // played already: not counted
    rig.model().ForceStatusByte(2);
    int32_t result = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_LoadTG(rig.h(), c); });
    if (spare == 0) {
      EXPECT_EQ(result, KV_TGBUSY);
      EXPECT_NE(log.find("LoadTG T.pc >= m\r\n"), std::string::npos) << log;
      EXPECT_EQ(rig.pending_count(), 1);
      EXPECT_TRUE(rig.Writes(0, 0xFFFFFFFF).empty());
      // The sequence was compiled to learn its length, so this checks that compiling alone does
      // not use up a program slot. The retry must start from the same slot and size entry.
      EXPECT_EQ(b->slot_write_index, 0u);
      EXPECT_EQ(b->size_ring_index, 2u);
      EXPECT_EQ(*ztctx::in_flight_counter(c), 1);
    } else {
      EXPECT_EQ(result, KV_OK);
      EXPECT_EQ(log.find("LoadTG T.pc >= m"), std::string::npos) << log;
      EXPECT_EQ(rig.pending_count(), 0);
      EXPECT_EQ(b->sequence_sizes[2], steps);
      EXPECT_EQ(b->size_ring_index, 3u);
    }
  }
}

TEST(ZfLoadTG, RepeatingModeStaysPendingAndLoadsOnEveryPass) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.Next(1, 1, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1000, 0), 0);
  // The second load follows the first in the ring, so it flushes the first.
  const TGModeDescriptor mode = rig.PendingCopies().at(0);
  // The same mode is compiled twice because the two results may differ: the first follows an empty
  // ring slot, the second follows the first load. Expecting the first sequence both times would
  // not hold.
  const std::vector<Upload> expected = Recompile(c, {mode, mode}, 0, 0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    // A status of 14 leaves one free place. Without this limit a single pass could load the
    // repeating mode again and again until the camera was full.
    rig.model().ForceStatusByte(14);  // one sequence per pass
    EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
    EXPECT_EQ(rig.pending_count(), 1);
    ASSERT_NE(rig.head(), nullptr);
    EXPECT_EQ(rig.head()->exposure_us, 1000u);
    EXPECT_EQ(rig.model().sequences_received().size(), static_cast<size_t>(pass + 1));
  }
  const auto received = rig.model().sequences_received();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(received[i].steps, expected[i].step_count) << "load " << i;
    EXPECT_EQ(rig.model().ProgramSlot(static_cast<uint32_t>(i)), expected[i].block) << i;
  }
  EXPECT_EQ(received[1].first_step, received[0].steps);
  EXPECT_EQ(StepBytes(rig, 0).size(), expected[0].steps.size() + expected[1].steps.size());
  // The mode was counted once when it was queued, and the first load took that off. Loading it
  // again must not push the counter below 0.
  EXPECT_EQ(*ztctx::in_flight_counter(c), 0);
}

TEST(ZfLoadTG, TriggerControlBytesForArmingAndLaterKinds) {
  struct Case {
    uint32_t trigger, negative;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {1, 1, {0x12, 0x84}}, {1, 0, {0x16, 0x84}},       {3, 0, {0x04, 0x13}},
      {4, 0, {0x05, 0x1A, 0x84}}, {2, 0, {0x05, 0x04, 0x1A}}, {0, 1, {0x05, 0x04, 0x1A}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("trigger " + std::to_string(k.trigger) + " negative " +
                 std::to_string(k.negative));
    Rig rig;
    _CAMERA* c = rig.c();
    *ztctx::trigger_mode(c) = k.trigger;
    *ztctx::trigger_negative(c) = k.negative;
    *ztctx::trigger_wait(c) = 1;
    rig.Next(3, 0, 0, 1, 0);
    ASSERT_EQ(rig.Queue(0, 0), 0);
    EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
    EXPECT_EQ(rig.model().control_log(), k.bytes);
    // The loader remembers the trigger mode and polarity it last sent. The second arming below has
    // the same pair, so it sends no control bytes.
    EXPECT_EQ(tgLoadBuilder(c)->last_trigger_mode, static_cast<int32_t>(k.trigger));
    EXPECT_EQ(tgLoadBuilder(c)->last_trigger_negative, static_cast<int32_t>(k.negative));
    // The same setting again sends nothing; neither does a kind-1 frame.
    ASSERT_EQ(rig.Queue(0, 0), 0);
    *ztctx::trigger_wait(c) = 0;
    *ztctx::trigger_mode(c) = k.trigger == 3 ? 4 : 3;
    // The trigger mode is changed along with the kind, so it is the kind 1 that keeps the control
    // bytes from being sent and not an unchanged setting.
    rig.Next(1, 0, 1, 1, 0);
    ASSERT_EQ(rig.Queue(500, 0), 0);
    EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
    EXPECT_EQ(rig.model().control_log(), k.bytes);
    EXPECT_EQ(rig.model().sequences_received().size(), 3u);
  }
}

TEST(ZfLoadTG, ReinitialiseRestartsTheCameraQueue) {
  Rig rig;
  _CAMERA* c = rig.c();
  TGSequenceBuilder* b = tgLoadBuilder(c);
  // The write pointer, the size ring and its entries get values that a restart has to clear.
  // Expecting steps from pointer 0 and zeros in the unused size entries would prove nothing on a
  // fresh context, where they are 0 already.
  b->sequence_write_pointer = 100;
  b->size_ring_index = 5;
  for (int32_t& size : b->sequence_sizes) size = 7;
  *ztctx::descriptor_ring_index(c) = 9;
  // The program slot and the descriptor ring index survive the restart: the two loads use slots 4
  // and 5 and ring entries 9 and 10, leaving the ring index at 11. Only the step pointer and the
  // size ring go back to 0.
  b->slot_write_index = 4;
  *ztctx::tuning_reload(c) = 1;
  rig.Next(1, 0, 0, 1, 0);
  // A mode change re-initialises; the camera reports a full queue, which the
  // reset empties.
  ASSERT_EQ(rig.Queue(2000, 1), 0);
  ASSERT_EQ(rig.Queue(3000, 1), 0);
  const std::vector<TGModeDescriptor> copies = rig.PendingCopies();
  ASSERT_EQ(copies[0].reinitialise, 1u);
  const std::vector<Upload> expected = Recompile(c, copies, 9, 4);
  // The forced full status shows that the restart is not held up by it. Without the re-initialise
  // flag this same status makes the loader answer busy and load nothing.
  rig.model().ForceStatusByte(0x0F);

  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_LoadTG(rig.h(), c); });
  EXPECT_EQ(result, KV_OK);
  EXPECT_NE(log.find("LoadTG reset\r\n"), std::string::npos) << log;
  const std::vector<uint8_t> control = rig.model().control_log();
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control.front(), 0x83);
  EXPECT_EQ(control.back(), 0x03);
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_EQ(*ztctx::tg_stopped(c), 0u);
  EXPECT_EQ(ztctx::tg_status_block(c)[0] & 0x0F, 0);
  // The steps start again at pointer 0; the size ring from entry 0.
  std::vector<uint8_t> all_steps;
  for (const Upload& u : expected) {
    all_steps.insert(all_steps.end(), u.steps.begin(), u.steps.end());
  }
  EXPECT_EQ(StepBytes(rig, 0), all_steps);
  EXPECT_EQ(b->size_ring_index, 2u);
  EXPECT_EQ(b->sequence_sizes[0], static_cast<int32_t>(expected[0].step_count));
  EXPECT_EQ(b->sequence_sizes[1], static_cast<int32_t>(expected[1].step_count));
  for (int i = 2; i < 16; ++i) EXPECT_EQ(b->sequence_sizes[i], 0) << "size " << i;
  EXPECT_EQ(b->sequence_write_pointer, expected[0].step_count + expected[1].step_count);
  // The AFE blocks of slots 4 and 5 carry the reload (-Fields of mode 1 in
  // the trailer) and ring slots 9 and 10.
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::vector<uint8_t> slot = rig.model().ProgramSlot(4 + static_cast<uint32_t>(i));
    EXPECT_EQ(slot, expected[i].block);
    // The trailer is the last 8 of the slot's 128 bytes. Its second byte is the ring slot, and its
    // upper half is the negated field count of mode 1 as a 32-bit number, -2 = 0xFFFFFFFE.
    uint64_t trailer;
    std::memcpy(&trailer, slot.data() + 120, sizeof(trailer));
    EXPECT_EQ((trailer >> 8) & 0xFF, 9 + i);
    EXPECT_EQ(trailer >> 32, 0xFFFFFFFEu);
  }
  EXPECT_EQ(*ztctx::descriptor_ring_index(c), 11u);
  const auto received = rig.model().sequences_received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first_step, 0u);
}

// The TG model's state with no sequence played (the rig's model plays
// nothing): what the camera holds after the loads.
fakehw::DeviceState TgState(Rig& rig) {
  fakehw::DeviceState state;
  rig.model().AddState(&state);
  return state;
}

// A failed write of an upload (the AFE block, any group of steps, a
// trigger control byte) leaves the mode queued and in flight with the
// loader's pointers where they were; the next poll loads it, and the camera
// then holds exactly what a load without the failure leaves.
TEST(ZfLoadTG, FailedUploadKeepsTheModeQueuedAndTheNextPollLoadsItAsIfNothingFailed) {
  struct Config {
    const char* name;
    int32_t kind;
    uint32_t trigger_mode;
  } configs[] = {{"free run", 1, 0}, {"triggered, with control bytes", 3, 1}};
  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    // Both the reference run and the failing runs are set up through this lambda, so a difference
    // between their end states can only come from the failed write and the retry.
    auto queue = [&](Rig& rig) {
      *ztctx::trigger_mode(rig.c()) = config.trigger_mode;
      rig.Next(config.kind, 0, 0, 1, 0);
      // A window of 200 rows: a sequence of several groups of steps.
      ASSERT_EQ(rig.Queue(1500, 0, 0, 40, 640, 200), 0);
    };
    Rig clean;
    queue(clean);
    // Accesses made before the load are left out of the count, so the numbers 1 to `writes` name
    // exactly the writes of one undisturbed load.
    const size_t before = clean.port().tg_accesses().size();
    ASSERT_EQ(zf_LoadTG(clean.h(), clean.c()), KV_OK);
    const fakehw::DeviceState clean_state = TgState(clean);
    uint32_t writes = 0;
    const auto accesses = clean.port().tg_accesses();
    for (size_t i = before; i < accesses.size(); ++i) writes += accesses[i].write ? 1 : 0;
    ASSERT_GE(writes, 3u) << "the AFE block and at least two groups of steps";
    const TGSequenceBuilder clean_builder = *tgLoadBuilder(clean.c());

    // Fails each write of the load in turn, each time on a fresh rig. That covers a loss before
    // anything arrived, one in the middle of the steps and, in the triggered configuration, one at
    // a control byte.
    for (uint32_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
      Rig rig;
      _CAMERA* c = rig.c();
      queue(rig);
      rig.port().FailTgWriteAt(static_cast<int>(n));
      EXPECT_EQ(zf_LoadTG(rig.h(), c), static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
      EXPECT_EQ(rig.pending_count(), 1);
      EXPECT_EQ(*ztctx::in_flight_counter(c), 1);
      EXPECT_FALSE(rig.Signalled(c->event_63896));
      EXPECT_EQ(*ztctx::descriptor_ring_index(c), 0u);
      // The pointers move on only after a whole upload. As they stay at 0, the retry writes to the
      // same places and the partly written steps do not stay behind in front of the new ones.
      EXPECT_EQ(tgLoadBuilder(c)->sequence_write_pointer, 0u);
      EXPECT_EQ(tgLoadBuilder(c)->slot_write_index, 0u);
      EXPECT_EQ(tgLoadBuilder(c)->size_ring_index, 0u);
      EXPECT_TRUE(LockIsFree(c->mutex_359504));

      // The next poll.
      EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
      EXPECT_EQ(rig.pending_count(), 0);
      EXPECT_EQ(*ztctx::in_flight_counter(c), 0);
      EXPECT_TRUE(rig.Signalled(c->event_63896));
      EXPECT_EQ(*ztctx::descriptor_ring_index(c), 1u);
      const TGSequenceBuilder* b = tgLoadBuilder(c);
      EXPECT_EQ(b->sequence_write_pointer, clean_builder.sequence_write_pointer);
      EXPECT_EQ(b->slot_write_index, clean_builder.slot_write_index);
      EXPECT_EQ(b->size_ring_index, clean_builder.size_ring_index);
      EXPECT_EQ(b->last_trigger_mode, clean_builder.last_trigger_mode);
      EXPECT_EQ(rig.model().sequences_received().size(), 1u);
      // Comparing the whole state of the model also catches leftovers that the counters would not
      // show, such as steps written twice or a stray control byte.
      const fakehw::DeviceState state = TgState(rig);
      EXPECT_EQ(state, clean_state) << ::testing::PrintToString(
          fakehw::StateDifferences(clean_state, state));
    }
  }
}

// A camera that refuses every upload keeps the mode queued and in flight:
// each poll tries once, and the set-mode never completes over it.
TEST(ZfLoadTG, CameraRefusingEveryUploadNeverCompletesTheSetMode) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1000, 0), 0);
  for (int poll = 0; poll < 3; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll));
    const size_t before = rig.Writes(0, 0xFFFFFFFF).size();
    // The failure applies to one write counted from this call, so it is armed again for each poll.
    // Exactly one more logged write then shows that the loader gave up at once and did not go on
    // to the steps.
    rig.port().FailTgWriteAt(1);
    EXPECT_EQ(zf_LoadTG(rig.h(), c), static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
    // One try: the failed write ends the pass.
    EXPECT_EQ(rig.Writes(0, 0xFFFFFFFF).size(), before + 1);
    EXPECT_EQ(rig.pending_count(), 1);
    EXPECT_EQ(*ztctx::in_flight_counter(c), 1);
    EXPECT_EQ(com_IsSetModeComplete(rig.h(), c), 0);
  }
  EXPECT_TRUE(rig.model().sequences_received().empty());
  rig.port().FailTgWriteAt(0);
  EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
  EXPECT_EQ(com_IsSetModeComplete(rig.h(), c), 1);
  EXPECT_EQ(rig.model().sequences_received().size(), 1u);
}

// Steps a failed upload left in the camera that are not the opening of the
// mode now at the head (the request was replaced before the next poll) are
// cleared by a restart of the camera's queue: the mode then loads as a new
// start, and the camera never plays the old steps with the new ones.
TEST(ZfLoadTG, StepsLeftByAFailedUploadOfAReplacedModeRestartTheCameraQueue) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.Next(1, 0, 0, 1, 0);
  ASSERT_EQ(rig.Queue(1500, 0, 0, 40, 640, 200), 0);
  // The AFE block and two groups of steps land; the replacing request's
  // sequence differs from them in its sixth step.
  rig.port().FailTgWriteAt(4);
  EXPECT_EQ(zf_LoadTG(rig.h(), c), static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
  ASSERT_EQ(rig.model().sequences_received().size(), 0u);
  // A free-run request replaces the pending one.
  rig.Next(0, 0, 0, 0, 0);
  ASSERT_EQ(rig.Queue(800, 0, 0, 100, 640, 64), 0);
  ASSERT_EQ(rig.pending_count(), 1);
  // The expected sequence is compiled as a re-initialising one, although the request did not ask
  // for it, because the restart of the camera's queue turns this load into a new start.
  TGModeDescriptor replaced = *rig.head();
  replaced.reinitialise = 1;
  const std::vector<Upload> expected = Recompile(c, {replaced}, 0, 0);

  // The first poll finds the stale steps and answers busy without loading the mode; the second one
  // loads it, from step 0. A caller has to treat the busy answer as a reason to poll again and not
  // as a failure.
  EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_TGBUSY);
  EXPECT_EQ(rig.pending_count(), 1);
  EXPECT_EQ(rig.model().sequences_received().size(), 0u);
  EXPECT_EQ(zf_LoadTG(rig.h(), c), KV_OK);
  EXPECT_EQ(rig.pending_count(), 0);
  EXPECT_EQ(*ztctx::in_flight_counter(c), 0);
  const auto received = rig.model().sequences_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first_step, 0u);
  EXPECT_EQ(received[0].steps, expected[0].step_count);
  EXPECT_EQ(rig.model().ProgramSlot(expected[0].slot), expected[0].block);
  // The camera's step memory from pointer 0 holds the new sequence.
  std::vector<uint8_t> held;
  for (uint32_t group = 0; group < expected[0].step_count * 4; ++group) {
    // Each word of four bytes sits at two addresses, and the model keeps two data bytes and two
    // flag bits of it. The wanted bytes below are cut down in the same way: the third byte is
    // masked to its low two bits and the fourth is left out.
    fakehw::TgPair pair;
    ASSERT_TRUE(rig.model().Pair(8, group * 2, &pair)) << "group " << group;
    held.insert(held.end(), {pair.b0, pair.b1, pair.flags});
  }
  std::vector<uint8_t> want;
  for (size_t i = 0; i + 4 <= expected[0].steps.size(); i += 4) {
    want.insert(want.end(), {expected[0].steps[i], expected[0].steps[i + 1],
                             static_cast<uint8_t>(expected[0].steps[i + 2] & 3)});
  }
  EXPECT_EQ(held, want);
}

// ---- the profile's program load -------------------------------------------------------------

// Read programs for the line-time stretch: Hactive 1280, TG_Freq 20 MHz, a
// 4112-byte chunk (payload 4096): need = (1280 / D + 32) x bpp x 20e6 /
// (4096 / 0.000125).
std::string StretchProfile(const std::string& extra = "") {
  // The low 12 bits of a read program's word hold the count that gets stretched, 0x064 = 100 in
  // most of them. RD4 starts with 0x400 = 1024, above what its line time needs, and RDX has no
  // divisor in its name, so those two should stay as written.
  return "-Hactive = 1280\n:ModeCnt = 0\n:dwCx = 640\n:dwCy = 480\n:Hactive = 1280\n"
         ":TG_Freq = 20000000\n"
         "/H1US 2 1\n.00001 FFFFF\n"
         "/RD2 4 50\n.00001 AB064 FFFFF FFFFF\n"
         "/RD2B12 2 50\n.00002 CD064\n"
         "/RD1BT 2 50\n.00003 12064\n"
         "/RD4 2 50\n.00004 00400\n"
         "/RDX 2 50\n.00005 00010\n" +
         extra;
}

// Looks the program up by its exact name among those the profile defined, and returns null when it
// is missing. "RD2" therefore does not find "RD2B12".
const ZtProgramEntry* FindProgram(_CAMERA* camera, const char* name) {
  const ComContextState* s = comStateOf(camera);
  for (uint32_t i = 0; i < s->program_count; ++i) {
    if (std::strcmp(s->programs[i].name, name) == 0) return &s->programs[i];
  }
  return nullptr;
}

// The program's words in the pulse buffer.
std::vector<uint32_t> ProgramWords(_CAMERA* camera, const char* name) {
  const ZtProgramEntry* p = FindProgram(camera, name);
  if (p == nullptr) return {};
  // Program addresses start at 256 and count two words each, so a program at 257 begins at word 2
  // of the buffer. An unknown name gives an empty list, which makes a comparison fail and not
  // crash.
  const uint32_t* words = comStateOf(camera)->pulse_words + (p->start - 256) * 2;
  return std::vector<uint32_t>(words, words + p->words);
}

TEST(ZfProfileLoad, ChunkSelectFromTheContextTheProfileOrTheSpeedCode) {
  struct Case {
    const char* name;
    int32_t context_chunk;
    std::string extra;
    uint32_t speed_code;
    bool speed_read_fails;
    // The expected byte is the chosen value times 8: 3 from the context gives 24, 5 from the
    // profile gives 40. Without either, the speed code decides; it is masked with 0x3F, so 0xC8
    // becomes 8, and a failed read gives the same 192 as code 63.
    uint8_t chunk;
  } cases[] = {
      {"speed 40", 0, "", 40, false, 208},
      {"speed below 7 counts as 7", 0, "", 3, false, 232},
      {"speed 63", 0, "", 0x7F, false, 192},
      {"speed bits above 0x3F ignored", 0, "", 0xC8, false, 232},
      {"speed read fails", 0, "", 40, true, 192},
      {"config value", 3, "", 40, false, 24},
      {"profile value", 0, "-dwIsoChunkSel = 5\n", 40, false, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    _CAMERA* c = rig.c();
    *ztctx::chunk_select(c) = k.context_chunk;
    rig.model().SetSpeedCode(k.speed_code);
    rig.port().FailTgReads(k.speed_read_fails);
    rig.port().SetQlet(ZT40_OFFSET_CHUNK, 4112);
    EXPECT_EQ(zf_ParseTGProfileText(rig.h(), c, StretchProfile(k.extra).c_str()), KV_OK);
    EXPECT_EQ(rig.model().chunk_select(), std::optional<uint8_t>(k.chunk));
    EXPECT_EQ(*ztctx::chunk_select(c), k.chunk);
    EXPECT_EQ(*ztctx::packet_size(c), 4112u);
    EXPECT_EQ(*ztctx::packet_header_size(c), 16u);
    EXPECT_EQ(*ztctx::chunk_payload(c), 4096);
    rig.port().FailTgReads(false);
  }
}

TEST(ZfProfileLoad, ChunkSelectWriteFailureIsAnswered) {
  Rig rig;
  rig.model().SetSpeedCode(40);
  // The chunk select is the first write of a profile load. Its failure ends up in the result, so a
  // caller learns that the camera still has the old setting.
  rig.port().FailTgWriteAt(1);
  EXPECT_EQ(zf_ParseTGProfileText(rig.h(), rig.c(), StretchProfile().c_str()),
            static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
}

TEST(ZfProfileLoad, ReadProgramsAreStretchedToTheLineTime) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.model().SetSpeedCode(40);
  rig.port().SetQlet(ZT40_OFFSET_CHUNK, 4112);
  int32_t result = -1;
  const std::string err = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    result = zf_ParseTGProfileText(rig.h(), c, StretchProfile().c_str());
  });
  EXPECT_EQ(result, KV_OK);
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    // For RD2 the divisor is 2 and a pixel takes 1.75 bytes: (640 + 32) x 1.75 x 20e6 / 32768000 =
    // 717.8, cut to 717 = 0x2CD. The word 0xAB064 becomes 0xAB2CD and the period one more than the
    // count, 718. RD4 needs just 375 and already has 1024, so the word and the period of 50 stay.
    int32_t period;
    const char* line;  // on standard error; null: none
  } cases[] = {
      {"RD2", {0x00001, 0xAB2CD, 0xFFFFF, 0xFFFFF}, 718, "RD2 n0= 100 n1= 717\n"},
      {"RD2B12", {0x00002, 0xCD267}, 616, "RD2B12 n0= 100 n1= 615\n"},
      {"RD1BT", {0x00003, 0x12579}, 1402, "RD1BT n0= 100 n1=1401\n"},
      {"RD4", {0x00004, 0x00400}, 50, "RD4 n0=1024 n1= 375\n"},
      {"RDX", {0x00005, 0x00010}, 50, nullptr},
      {"H1US", {0x00001, 0xFFFFF}, 1, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(FindProgram(c, k.name), nullptr);
    EXPECT_EQ(ProgramWords(c, k.name), k.words);
    EXPECT_EQ(FindProgram(c, k.name)->period, k.period);
    if (k.line != nullptr) {
      EXPECT_EQ(kvtest::Occurrences(err, k.line), 1u) << err;
    } else {
      EXPECT_EQ(err.find(std::string(k.name) + " n0="), std::string::npos) << err;
    }
  }
}

TEST(ZfProfileLoad, ZeroPayloadOrZeroDivisorLeavesTheProgramAlone) {
  struct Case {
    const char* name;
    // A chunk of 16 bytes is used up by the header and leaves a payload of 0, and the name RD0
    // gives a divisor of 0. Both would be divided by, so in these cases the program has to keep
    // its original word and period.
    uint32_t chunk;
    std::string extra;
    const char* program;
    std::vector<uint32_t> words;
  } cases[] = {
      {"payload 0", 16, "", "RD2", {0x00001, 0xAB064, 0xFFFFF, 0xFFFFF}},
      {"D 0", 4112, "/RD0 2 50\n.00006 00064\n", "RD0", {0x00006, 0x00064}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.model().SetSpeedCode(40);
    rig.port().SetQlet(ZT40_OFFSET_CHUNK, k.chunk);
    std::string err = kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      EXPECT_EQ(zf_ParseTGProfileText(rig.h(), rig.c(), StretchProfile(k.extra).c_str()), KV_OK);
    });
    EXPECT_EQ(ProgramWords(rig.c(), k.program), k.words);
    EXPECT_EQ(FindProgram(rig.c(), k.program)->period, 50);
  }
}

TEST(ZfProfileLoad, ProgramWordsGoToTgMemoryWhileControlBit7IsSet) {
  Rig rig;
  _CAMERA* c = rig.c();
  rig.model().SetSpeedCode(40);
  rig.port().SetQlet(ZT40_OFFSET_CHUNK, 4112);
  // 48 words: two blocks of 32 and 16.
  std::string extra = "/LONG 34 9\n";
  for (int i = 0; i < 34; ++i) {
    char line[16];
    // The words differ from each other, so a swapped or shifted block shows up in the comparison.
    // The largest is 0x30000 + 33 x 0x111 = 0x32331, which still fits the 18 bits the model keeps.
    std::snprintf(line, sizeof(line), ".%05X\n", 0x30000 + i * 0x111);
    extra += line;
  }
  ASSERT_EQ(zf_ParseTGProfileText(rig.h(), c, StretchProfile(extra).c_str()), KV_OK);
  const ComContextState* s = comStateOf(c);
  // The programs of StretchProfile take 2 + 4 + 2 + 2 + 2 + 2 = 14 words, and the 34 of LONG bring
  // the total to 48.
  ASSERT_EQ(s->pulse_position, 48u);

  // In port order: control 0x87, the blocks, control 0x07.
  const auto accesses = rig.port().tg_accesses();
  std::vector<std::string> order;
  std::vector<uint8_t> words;
  uint32_t block = 0;
  for (const auto& a : accesses) {
    if (!a.write) continue;
    if (a.address == kZfControlAddress && a.length == 1) {
      order.push_back(a.data[0] == 0x87 ? "set" : a.data[0] == 0x07 ? "clear" : "other");
    } else if (a.address >= kZfProgramWordAddress && a.address < kZfProgramWordAddress + 1024) {
      // Neighbouring blocks are noted once, so the order list does not depend on their number. A
      // block sent before the control bit is raised or after it is lowered would add a further
      // entry and fail the comparison.
      if (order.empty() || order.back() != "words") order.push_back("words");
      // A block holds up to 32 words, that is 128 bytes, and covers 64 addresses at two bytes
      // each.
      EXPECT_EQ(a.address, kZfProgramWordAddress + block * 64);
      EXPECT_LE(a.length, 128u);
      EXPECT_EQ(a.length % 4, 0u);
      ++block;
      words.insert(words.end(), a.data.begin(), a.data.end());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"set", "words", "clear"}));
  // The load must send the 48 words in use and may send more, up to the size of the buffer.
  // Whatever is sent beyond them has to match the buffer too.
  ASSERT_GE(words.size(), 48u * 4);
  ASSERT_LE(words.size(), size_t{kZtPulseWords} * 4);
  for (uint32_t j = 0; j < words.size() / 4; ++j) {
    uint32_t w = 0;
    std::memcpy(&w, words.data() + 4 * j, 4);
    ASSERT_EQ(w, s->pulse_words[j]) << "word " << j;
    // The model keeps them as pairs (two data bytes and two flag bits).
    fakehw::TgPair pair;
    ASSERT_TRUE(rig.model().Pair(8, 1024 + 2 * j, &pair)) << "word " << j;
    // The model keeps 18 bits of each word: two data bytes and bits 16 and 17 as flags. The word
    // is masked accordingly, since the bits above them are not stored.
    EXPECT_EQ(pair.b0 | pair.b1 << 8 | pair.flags << 16, w & 0x3FFFF) << "word " << j;
  }
  // The stretched RD2 word is what was sent.
  uint32_t sent = 0;
  // Word 3 is the second word of RD2, after the two words of H1US and the first of RD2. It shows
  // that the stretch is applied before the words are sent.
  std::memcpy(&sent, words.data() + 4 * 3, 4);
  EXPECT_EQ(sent, 0xAB2CDu);
  EXPECT_TRUE(rig.model().sequences_received().empty());
  EXPECT_FALSE(rig.model().ControlBit(7));
}

TEST(ZfProfileLoad, BlockCountersBecomeCounts) {
  Rig rig;
  rig.model().SetSpeedCode(40);
  const std::string extra =
      ":APatCnt = 0\n:CT = 1 2 3\n:APatCnt = 1\n:CT = 4 5 6\n"
      ":AFldCnt = 0\n:SEL = 1\n:AFldCnt = 1\n:SEL = 2\n:AFldCnt = 2\n:SEL = 3\n";
  // While parsing, the counters hold the index of the block being filled, so the last index 1
  // means two patterns and the last index 2 means three fields. The second load on the same
  // context has to start over and not keep these counts.
  ASSERT_EQ(zf_ParseTGProfileText(rig.h(), rig.c(), StretchProfile(extra).c_str()), KV_OK);
  EXPECT_EQ(comStateOf(rig.c())->APatCnt, 2);
  EXPECT_EQ(comStateOf(rig.c())->AFldCnt, 3);
  // A profile without blocks has none.
  ASSERT_EQ(zf_ParseTGProfileText(rig.h(), rig.c(), StretchProfile().c_str()), KV_OK);
  EXPECT_EQ(comStateOf(rig.c())->APatCnt, 0);
  EXPECT_EQ(comStateOf(rig.c())->AFldCnt, 0);
}

TEST(ZfProfileLoad, ReadProgramShape) {
  struct Case {
    const char* name;
    bool read;
    // The number after RD is the divisor and may have a fraction, as in RD1.5X16. The ending sets
    // the bytes per pixel: 1.5 for B12, 2 for X16, 1 for _8 and 1.75 otherwise. A name without a
    // number, or with something in front of RD, is not a read program.
    double divisor, bpp;
  } cases[] = {
      {"RD2", true, 2, 1.75},     {"RD2B12", true, 2, 1.5},  {"RD1BT", true, 1, 1.75},
      {"RD1.5X16", true, 1.5, 2}, {"RD3_8", true, 3, 1.0},   {"RDX", false, 0, 0},
      {"RD", false, 0, 0},        {"H1US", false, 0, 0},     {"XRD2", false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    double divisor = -1, bpp = -1;
    EXPECT_EQ(zf_ReadProgramShape(k.name, &divisor, &bpp), k.read);
    if (k.read) {
      EXPECT_DOUBLE_EQ(divisor, k.divisor);
      EXPECT_DOUBLE_EQ(bpp, k.bpp);
    }
  }
}

// ---- the AFE set-up ---------------------------------------------------------------------------

struct AfeWord {
  // One word sent to the AFE, taken apart into register and data, so that a failed comparison
  // prints a readable pair and not five raw bytes.
  uint32_t reg;
  uint64_t data;
  bool operator==(const AfeWord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const AfeWord& w) {
  return out << "{" << w.reg << ", 0x" << std::hex << w.data << std::dec << "}";
}

// Packs two 13-bit values into one word, `a` in the upper half and `b` in the lower. Both are
// masked, so a value that is too large loses its upper bits: Pair13(1, 2) is 0x2002 and Pair13(0,
// 8193) is 1.
uint64_t Pair13(int64_t a, int64_t b) {
  return (static_cast<uint64_t>(a) & 0x1FFF) << 13 | (static_cast<uint64_t>(b) & 0x1FFF);
}
constexpr uint64_t kBoth = 0x1FFFull << 13 | 0x1FFF;

// Some values are larger than their fields, so the masking is tested along with the layout. 69 has
// 6 bits to fit in and becomes 5, while 8193, 8199 and 8200 are just above the 13-bit range and
// become 1, 7 and 8.
const char kAfeProfile[] =
    "-AFE = 9970\n"
    ":HCLKMODE = 1A\n:HBLKMASK = 35\n:HL_HBLKE = 30\n:PX0pos = 7\n:LVDel = 27\n"
    ":DOutPhase = 69 5 9\n"
    ":HScnt = 0\n:H1LOC = 69 126 3\n:H2LOC = 18 52 2\n:HLLOC = 1 2 1\n:RGLOC = 63 64 5\n"
    ":SHLOC = 65 34 127\n:HDS = 1 2 3 4 5 8193\n"
    ":APatCnt = 0\n:HTO = 1 2 3 4 5 6\n:HTE = 7 8 9 10 11 12\n:CT = 13 14 0\n:PT = 15 16\n"
    ":APatCnt = 1\n:HTO = 21 22 23 24 25 26\n:HTE = 27 28 29 30 31 32\n:CT = 33 34 0\n"
    ":PT = 35 8200\n"
    ":AFldCnt = 0\n:SCP = 1 2 3 4 5 6 7 8 9\n:SEL = 1 2 3 4 5 6 7 8 9\n:PBM = 1 2 3 4 5 6\n"
    ":AFldCnt = 1\n:SCP = 11 12 13 14 15 16 17 18 19\n:SEL = 9 8 7 6 5 4 3 2 1\n"
    ":PBM = 11 12 13 14 15 16\n"
    ":AFldCnt = 2\n:SCP = 21 22 23 24 25 26 27 28 8199\n:SEL = 31 30 29 28 27 26 25 24 23\n"
    ":PBM = 21 22 23 24 25 26\n";

// The words the set-up must write for kAfeProfile.
std::vector<AfeWord> ExpectedAfeWords(_CAMERA* camera) {
  const ComContextState* s = comStateOf(camera);
  // Two 6-bit positions and one bit at 0, 8 and 16. H1LOC = 69 126 3 gives 5, 62 and 1, which
  // makes 0x13E05.
  auto triple = [](const int32_t* l) -> uint64_t {
    return (l[0] & 0x3F) | (l[1] & 0x3F) << 8 | (l[2] & 1) << 16;
  };
  const ZtClockEntry& k = s->clocks[0];
  uint64_t hds = 0;
  for (int i = 0; i < 6; ++i) hds |= static_cast<uint64_t>(k.HDS[i] & 0x1FFF) << (4 * i);
  // Three 6-bit fields side by side. SHLOC = 65 34 127 is cut to 1, 34 and 63 and gives 0x3F881.
  const uint64_t shloc = (k.SHLOC[0] & 0x3F) | (k.SHLOC[1] & 0x3F) << 6 | (k.SHLOC[2] & 0x3F) << 12;
  std::vector<AfeWord> w = {
      {16, 1}, {4, 1}, {5, 0}, {6, 0x200}, {13, 0}, {23, 0}, {33, 0}, {35, 0x1A}, {40, 2},
      {42, 1}, {43, 0}, {44, 0}, {48, triple(k.H1LOC)}, {49, triple(k.H2LOC)},
      {50, triple(k.HLLOC)}, {51, triple(k.RGLOC)}, {52, 0x37}, {53, hds}, {54, shloc},
      {55, 0x4020}, {66, 0}, {67, 3}, {68, 0}, {69, 0xFFFF},
  };
  for (uint32_t r = 70; r <= 76; ++r) w.push_back({r, 0});
  w.insert(w.end(), {{77, 0x401C}, {78, 0}, {79, 0}});
  // The value of PX0pos in the profile above. It is added to the CT and PT positions but not to
  // HTO and HTE, so CT = 13 14 is written as 20 and 21. Change both places together.
  const int32_t px0 = 7;
  for (uint32_t g = 0; g < 2; ++g) {
    const ZtPatternEntry& p = s->patterns[g];
    // Each pattern takes 16 registers from 2048 on, so pattern 1 starts at 2064. The two patterns
    // end at 2079, and the fields follow directly.
    const uint32_t c = 2048 + 16 * g;
    w.insert(w.end(), {
        {c, Pair13(p.HTO[1], p.HTO[0])}, {c + 1, Pair13(p.HTO[3], p.HTO[2])},
        {c + 2, Pair13(p.HTO[5], p.HTO[4])}, {c + 3, Pair13(p.HTE[1], p.HTE[0])},
        {c + 4, Pair13(p.HTE[3], p.HTE[2])}, {c + 5, Pair13(p.HTE[5], p.HTE[4])},
        {c + 6, kBoth}, {c + 7, 0x1FFF}, {c + 8, 0}, {c + 9, 0x1FFF | uint64_t{0x15} << 21},
        {c + 10, kBoth}, {c + 11, kBoth}, {c + 12, Pair13(p.CT[1] + px0, p.CT[0] + px0)},
        {c + 13, kBoth}, {c + 14, Pair13(p.PT[1] + px0, p.PT[0] + px0)}, {c + 15, kBoth},
    });
  }
  for (uint32_t f = 0; f < 3; ++f) {
    const ZtFieldEntry& e = s->field_table[f];
    // The 2 is the number of patterns in the profile, because the fields are placed behind them:
    // field 0 starts at 2048 + 32 = 2080. With another pattern count this base would move.
    const uint32_t c = 2048 + 16 * (2 + f);
    auto sel = [&](int i) { return static_cast<uint64_t>(e.SEL[i] & 0x1FFF); };
    w.insert(w.end(), {
        {c, Pair13(e.SCP[1], e.SCP[0])}, {c + 1, Pair13(e.SCP[3], e.SCP[2])},
        {c + 2, Pair13(e.SCP[5], e.SCP[4])}, {c + 3, Pair13(e.SCP[7], e.SCP[6])},
        {c + 4, static_cast<uint64_t>(e.SCP[8])},
        {c + 5, sel(0) | sel(1) << 5 | sel(2) << 10 | sel(3) << 15 | sel(4) << 20},
        {c + 6, sel(5) | sel(6) << 5 | sel(7) << 10 | sel(8) << 15},
        {c + 7, kBoth}, {c + 8, 0x1FF}, {c + 9, 0}, {c + 10, 0}, {c + 11, 0}, {c + 12, 0},
        {c + 13, Pair13(e.PBM[1], e.PBM[0])}, {c + 14, Pair13(e.PBM[3], e.PBM[2])},
        {c + 15, Pair13(e.PBM[5], e.PBM[4])},
    });
  }
  // These words close the set-up and the comparison checks their order as well, for example 0
  // before 1 in register 20. LVDel 27 is cut to 11 and gives 0x2DB in register 65, and the phases
  // 69 and 5 give 0x4145 in register 55.
  w.insert(w.end(), {{0, 0xC8}, {1, 8}, {65, 0x283 | (27 & 0xF) << 3}, {20, 0}, {20, 1},
                     {64, 2}, {17, 1}, {55, 0x4000 | (69 & 0x3F) | (5 & 0x3F) << 6}});
  return w;
}

std::vector<AfeWord> LoggedAfeWords(Rig& rig) {
  std::vector<AfeWord> out;
  for (const auto& a : rig.model().afe_words()) {
    EXPECT_EQ(a.reg, 0x1Cu);
    EXPECT_EQ(a.bytes.size(), 5u);
    uint64_t v = 0;
    // The five bytes arrive low byte first, so the value is put together from the last byte
    // backwards. The low 12 bits are the register, the 28 bits above them the data.
    for (size_t i = a.bytes.size(); i-- > 0;) v = v << 8 | a.bytes[i];
    out.push_back({static_cast<uint32_t>(v & 0xFFF), v >> 12});
  }
  return out;
}

void LoadAfeProfile(Rig& rig) {
  ParseLines(rig.c(), kAfeProfile);
  // Parsing lines directly leaves the counters at the last index, 1 and 2 here, because the step
  // that turns an index into a count belongs to the full profile load. The set-up loops over
  // counts, so they are put in by hand.
  comStateOf(rig.c())->APatCnt = 2;
  comStateOf(rig.c())->AFldCnt = 3;
}

TEST(ZfAfeSetup, WordsOfTheProfilesBlocks) {
  Rig rig;
  LoadAfeProfile(rig);
  EXPECT_EQ(zf_WriteAfeSetup(rig.h(), rig.c()), KV_OK);
  const std::vector<AfeWord> expected = ExpectedAfeWords(rig.c());
  // 34 fixed words, 16 for each of the two patterns, 16 for each of the three fields and 8 closing
  // words, 122 in all. The check guards the table itself before it is compared.
  ASSERT_EQ(expected.size(), 34u + 32u + 48u + 8u);
  EXPECT_EQ(LoggedAfeWords(rig), expected);
  for (const auto& a : rig.Writes(kZfAfeAddress, kZfAfeAddress + 1)) EXPECT_EQ(a.length, 5u);
}

TEST(ZfAfeSetup, InitAfeRunsOnlyForItsAfeKinds) {
  struct Case {
    // The kind is checked before anything is written: 9970 and 29970 run the same set-up, while 0
    // and 9971 are refused with no word sent.
    int32_t afe;
    int32_t result;
    bool writes;
  } cases[] = {{9970, KV_OK, true}, {29970, KV_OK, true}, {0, KV_INVALID_ARG, false},
               {9971, KV_INVALID_ARG, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE("AFE " + std::to_string(k.afe));
    Rig rig;
    LoadAfeProfile(rig);
    comStateOf(rig.c())->AFE = k.afe;
    EXPECT_EQ(zf_InitAfe(rig.h(), rig.c()), k.result);
    if (k.writes) {
      EXPECT_EQ(LoggedAfeWords(rig), ExpectedAfeWords(rig.c()));
    } else {
      EXPECT_TRUE(rig.model().afe_words().empty());
    }
  }
}

TEST(ZfAfeSetup, FailedWritesAreOredAndTheRestIsWritten) {
  Rig rig;
  LoadAfeProfile(rig);
  // The third write is lost, so the third expected word is taken out and the others must still
  // arrive in order. The set-up does not stop at an error; the caller learns of it through the
  // result alone and has a partly configured AFE then.
  rig.port().FailTgWriteAt(3);
  EXPECT_EQ(zf_WriteAfeSetup(rig.h(), rig.c()),
            static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
  std::vector<AfeWord> expected = ExpectedAfeWords(rig.c());
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(LoggedAfeWords(rig), expected);
}

// ---- the software trigger, the ready query and the GPIO mode ----------------------------------

TEST(ZfPing, ReadinessByGpioModeAndReinitialise) {
  struct Case {
    // In GPIO modes 5 and 7 the camera counts as ready unless both bits of 0x50 are up, and in 3
    // and 6 it is the other way round, ready when at least one is up. The same 0x50 therefore
    // blocks mode 5 and lets mode 3 through.
    uint32_t gpio;
    uint8_t ready_bits;
    // While a re-initialise is waiting to be loaded the trigger is held back, whatever the ready
    // bits say. Pings sent right after a mode change therefore time out until the loader has run.
    uint32_t reinitialise;
    int32_t result;
  } cases[] = {
      {5, 0x50, 0, KV_DEVICE_NOT_READY}, {5, 0x10, 0, KV_OK}, {5, 0x00, 0, KV_OK},
      {7, 0x50, 0, KV_DEVICE_NOT_READY}, {7, 0x40, 0, KV_OK}, {3, 0x00, 0, KV_DEVICE_NOT_READY},
      {3, 0x50, 0, KV_OK},               {6, 0x40, 0, KV_OK}, {5, 0x10, 1, KV_DEVICE_NOT_READY},
      {3, 0x50, 1, KV_DEVICE_NOT_READY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("gpio " + std::to_string(k.gpio) + " bits " + std::to_string(k.ready_bits) +
                 " reinitialise " + std::to_string(k.reinitialise));
    Rig rig;
    fakehw::VirtualClock clock(5000);
    *ztctx::gpio_mode(rig.c()) = k.gpio;
    *ztctx::tg_stopped(rig.c()) = k.reinitialise;
    rig.model().SetReadyBits(k.ready_bits);
    int32_t result = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_PingTrigger(rig.h(), rig.c()); });
    EXPECT_EQ(result, k.result);
    size_t reads = 0;
    for (const auto& a : rig.port().tg_accesses()) {
      if (!a.write && a.address == kZfStatusAddress) ++reads;
    }
    if (k.result == KV_OK) {
      // The trigger is a pulse on bit 7 of the control byte: 0x85 raises it and 0x05 lowers it. In
      // the cases that are not ready, neither of the two is sent.
      EXPECT_EQ(rig.model().control_log(), (std::vector<uint8_t>{0x85, 0x05}));
      EXPECT_EQ(reads, 1u);
      EXPECT_EQ(clock.slept_ms(), 0u);
      EXPECT_NE(log.find("Ping "), std::string::npos) << log;
    } else {
      EXPECT_TRUE(rig.model().control_log().empty());
      // 20 polls, 10 ms apart.
      EXPECT_GE(reads, 20u);
      EXPECT_LE(reads, 21u);
      EXPECT_GE(clock.slept_ms(), 190u);
      EXPECT_LE(clock.slept_ms(), 200u);
      EXPECT_NE(log.find("Ping timeout\r\n"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("Ping\r\n"), std::string::npos) << log;
  }
}

TEST(ZfPing, TimeoutAndReadErrorsAreLoggedAtErrorLevels) {
  Rig rig;
  fakehw::VirtualClock clock(5000);
  *ztctx::gpio_mode(rig.c()) = 5;
  rig.model().SetReadyBits(0x50);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(zf_PingTrigger(rig.h(), rig.c()), KV_DEVICE_NOT_READY);
  });
  EXPECT_NE(log.find("Ping timeout\r\n"), std::string::npos) << log;
  // With two spaces this is the message of a trigger that is not an error, so it has no place in a
  // log cut to the fatal level. The timeout message does not contain it.
  EXPECT_EQ(log.find("Ping  "), std::string::npos) << log;
  rig.port().FailTgReads(true);
  EXPECT_NE(kvtest::LoggedAt(KV_DL_FATAL, [&] { zf_PingTrigger(rig.h(), rig.c()); })
                .find("Ping read error\r\n"),
            std::string::npos);
  EXPECT_NE(kvtest::LoggedAt(KV_DL_FATAL, [&] { zf_IsReady(rig.h(), rig.c()); })
                .find("ztReadBlockRaw error\r\n"),
            std::string::npos);
}

TEST(ZfPing, CameraGettingReadyWhilePolledIsPulsed) {
  Rig rig;
  fakehw::VirtualClock clock(5000);
  *ztctx::gpio_mode(rig.c()) = 5;
  rig.model().SetReadyBits(0x50);
  clock.AddListener([&](uint32_t now) {
    // The change comes 55 ms after the start. With a poll each 10 ms the camera is found ready at
    // about 60 ms, which is where the bounds of 50 and 70 come from.
    if (now == 5055) rig.model().SetReadyBits(0x40);
  });
  EXPECT_EQ(zf_PingTrigger(rig.h(), rig.c()), KV_OK);
  EXPECT_EQ(rig.model().control_log(), (std::vector<uint8_t>{0x85, 0x05}));
  EXPECT_GE(clock.slept_ms(), 50u);
  EXPECT_LE(clock.slept_ms(), 70u);
}

TEST(ZfPing, StatusReadErrorStillPulses) {
  Rig rig;
  fakehw::VirtualClock clock(5000);
  *ztctx::gpio_mode(rig.c()) = 5;
  rig.port().FailTgReads(true);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = zf_PingTrigger(rig.h(), rig.c()); });
  // An unreadable status does not hold the trigger back: it is logged and the pulse goes out.
  // zf_IsReady treats the same failure the other way and answers 0, as the table below shows.
  EXPECT_EQ(result, KV_OK);
  EXPECT_EQ(rig.model().control_log(), (std::vector<uint8_t>{0x85, 0x05}));
  EXPECT_NE(log.find("Ping read error\r\n"), std::string::npos) << log;
}

// A pulse write that fails is the answer: the trigger never reached the
// camera. The bit is lowered again even when raising it failed.
TEST(ZfPing, AFailedPulseWriteIsAnsweredAndTheBitLoweredAgain) {
  struct Case {
    const char* name;
    // The failing write is counted from the start of the call; polling only reads, so writes 1 and
    // 2 are the two halves of the pulse.
    int failing_write;  // 1: raising the bit, 2: lowering it
    std::vector<uint8_t> reached;
  } cases[] = {
      {"raise", 1, {0x05}},
      {"lower", 2, {0x85}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    fakehw::VirtualClock clock(5000);
    *ztctx::gpio_mode(rig.c()) = 3;
    rig.model().SetReadyBits(0x50);
    rig.port().FailTgWriteAt(k.failing_write);
    EXPECT_EQ(zf_PingTrigger(rig.h(), rig.c()),
              static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed));
    EXPECT_EQ(rig.model().control_log(), k.reached);
    size_t control_writes = 0;
    for (const auto& a : rig.port().tg_accesses()) {
      if (a.write && a.address == kZfControlAddress) ++control_writes;
    }
    // The port logs failed attempts too, so two control writes show that the lowering was tried
    // even after the raising had failed. The model's own log has just the byte that arrived.
    EXPECT_EQ(control_writes, 2u);
  }
}

TEST(ZfPing, IsReadyReadsTheReadyBits) {
  struct Case {
    uint8_t bits;
    bool fail;
    // Either of the two bits is enough here, and the GPIO mode plays no part: zf_PingTrigger's
    // reversed reading for modes 5 and 7 does not apply to this query.
    int32_t ready;
  } cases[] = {{0x00, false, 0}, {0x10, false, 1}, {0x40, false, 1}, {0x50, false, 1},
               {0x50, true, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE("bits " + std::to_string(k.bits) + (k.fail ? " failing" : ""));
    Rig rig;
    rig.model().SetReadyBits(k.bits);
    rig.port().FailTgReads(k.fail);
    int32_t ready = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { ready = zf_IsReady(rig.h(), rig.c()); });
    EXPECT_EQ(ready, k.ready);
    if (k.fail) {
      EXPECT_NE(log.find("ztReadBlockRaw error\r\n"), std::string::npos) << log;
    } else {
      // The answer comes from the camera; the context's copy of the block
      // stays the status thread's (an API thread writing it would race the
      // loader and the cooler poll).
      EXPECT_EQ(ztctx::tg_status_block(rig.c())[0], 0);
    }
  }
}

TEST(ZfPing, GpioModeOnPortOneOnly) {
  struct Case {
    uint32_t port, mode;
    int32_t result;
  } cases[] = {{1, 3, KV_OK},          {1, 5, KV_OK},          {1, 6, KV_OK},
               {1, 7, KV_OK},          {1, 4, KV_INVALID_ARG}, {1, 0, KV_INVALID_ARG},
               {0, 5, KV_INVALID_ARG}, {2, 5, KV_INVALID_ARG}};
  Rig rig;
  for (const Case& k : cases) {
    SCOPED_TRACE("port " + std::to_string(k.port) + " mode " + std::to_string(k.mode));
    *ztctx::gpio_mode(rig.c()) = 6;
    EXPECT_EQ(zf_SetGPIO(rig.h(), rig.c(), k.port, k.mode), k.result);
    // A refused port or mode must leave the setting alone, so the 6 put in before each case is
    // expected back. Mode 4 on port 1 and mode 5 on ports 0 and 2 are such cases.
    const uint32_t mode = k.result == KV_OK ? k.mode : 6;
    EXPECT_EQ(*ztctx::gpio_mode(rig.c()), mode);
    uint32_t out = 0xDEAD;
    EXPECT_EQ(zf_GetGPIO(rig.h(), rig.c(), 1, &out, nullptr), KV_OK);
    // The query returns the mode with bit 18 set on top, so mode 5 is answered as 0x40005. A
    // caller has to mask that bit off before passing the value back to zf_SetGPIO.
    EXPECT_EQ(out, mode | 0x40000u);
  }
  EXPECT_EQ(zf_GetGPIO(rig.h(), rig.c(), 1, nullptr, nullptr), KV_OK);
  uint32_t out = 0xDEAD;
  EXPECT_EQ(zf_GetGPIO(rig.h(), rig.c(), 2, &out, nullptr), KV_INVALID_ARG);
  EXPECT_EQ(zf_GetGPIO(rig.h(), rig.c(), 0, &out, nullptr), KV_INVALID_ARG);
  // A refused port leaves the caller's variable as it was, so the result has to be checked before
  // the value is used. For port 1 a null pointer is accepted, and the call still succeeds.
  EXPECT_EQ(out, 0xDEADu);
}

}  // namespace zf_mode_queue_test
