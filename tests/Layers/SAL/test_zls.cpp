// The ZLS family's common handlers on a kit board with the camera CPU's
// window (and the microcontroller behind the data mailbox): leader register
// write and read, commands, the mode words, the firmware version, exposure
// and gain changes around a running acquisition, the camera status record,
// the family's sensor-specific record and the fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/log_capture.h"

namespace test_zls_test {
namespace {

using fakehw::ZlsWindow;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using LeaderWrite = ZlsWindow::LeaderWrite;

// The trailing space lets a test append the handler's name directly, so the expected text reads as
// the log prints it: file, blank, function.
constexpr char kSource[] = "in:../Layers/SAL/B/SAL_ZLS_Handlers ";

// One camera register access as the device access layer made it.
struct Access {
  // Equality covers all three fields, so an expected read has to be written with value 0, as in
  // {'R', 66, 0}. What a read returned is checked through the handler's output instead.
  char kind;  // 'R' or 'W'
  uint32_t address;
  uint32_t value;  // written value; reads: 0
  bool operator==(const Access&) const = default;
};
// Used by gtest when a comparison fails. {'W', 64, 1} prints as W64:=1 and a read of the same
// register as R64, so a sequence mismatch can be read without decoding characters.
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << a.kind << a.address << (a.kind == 'W' ? ":=" + std::to_string(a.value) : "");
}

// The register handlers are plain function pointers with no room for a fixture pointer, so they
// reach the list through this global. It points at the running fixture's list, and while it is
// null the handlers forward without recording.
std::vector<Access>* g_accesses = nullptr;

GC_ERROR RecordingSetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t value) {
  // Recorded before it is forwarded, so an access that the board fails still appears in the list.
  if (g_accesses != nullptr) g_accesses->push_back({'W', address, value});
  return sal_common_test::SetRegToBoard(dal, unit, address, value);
}

GC_ERROR RecordingGetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t* value) {
  // The value is not known yet at this point, which is why reads are noted with 0.
  if (g_accesses != nullptr) g_accesses->push_back({'R', address, 0});
  return sal_common_test::GetRegFromBoard(dal, unit, address, value);
}

// The slots that the live exposure and gain changes call, recorded with
// the leader value that the camera held at the time of the call.
struct SlotCall {
  std::string slot;
  // Shows on which side of the leader write the slot ran: the old value means before the commit,
  // the new one after it.
  uint32_t leader;
  bool operator==(const SlotCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SlotCall& c) {
  return os << c.slot << "@" << c.leader;
}

// Script and record for the three acquisition slots. A test sets the results the slots shall
// answer with and afterwards compares the calls, in order, with what it expects.
struct LiveSlots {
  ZlsWindow* window = nullptr;
  uint32_t leader = 0;  // the leader register to note
  int32_t stop_result = GC_ERR_SUCCESS;
  int32_t abort_result = GC_ERR_SUCCESS;
  int32_t start_result = GC_ERR_SUCCESS;
  std::vector<SlotCall> calls;
};
// Set by the fixture for the same reason as g_accesses. Note() reads it without a null check, so
// the slots may be called only while a fixture is alive.
LiveSlots* g_live = nullptr;

int32_t Note(SAL_Context* ctx, const char* slot, int32_t result, uint8_t running_after) {
  // The leader is sampled when the slot is entered, before the flag changes and before the handler
  // goes on.
  g_live->calls.push_back({slot, g_live->window->Leader(g_live->leader)});
  // A failing slot leaves the flag alone. After a failed stop the context therefore still says
  // running, which is the state the handler has to respect.
  if (result == GC_ERR_SUCCESS) ctx->acquisition_running = running_after;
  return result;
}
int32_t StopSlot(SAL_Context* ctx) { return Note(ctx, "stop", g_live->stop_result, 0); }
int32_t AbortSlot(SAL_Context* ctx) { return Note(ctx, "abort", g_live->abort_result, 0); }
// A start that succeeds leaves the flag to the caller.
int32_t StartSlot(SAL_Context* ctx) {
  // Passing the current flag writes it back unchanged. When a test finds 1 after a restart, the
  // handler under test must have set it, not this slot.
  return Note(ctx, "start", g_live->start_result, ctx->acquisition_running);
}

int32_t RefuseGainAbove(SAL_Context*, float gain) {
  return gain > 24.0f ? GC_ERR_INVALID_VALUE : GC_ERR_SUCCESS;
}
int32_t SelectorUpToOne(SAL_Context*, uint32_t selector) {
  return selector <= 1 ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE;
}

// Puts a camera on a fake board, routes its register accesses through the recorders and fills the
// family's handlers. A usual test sets up its state, calls StartLog(), makes one call and compares
// the recorded accesses, the window's leader log and the cached definition.
class ZlsTest : public ::testing::Test {
 protected:
  ZlsTest() : ZlsTest(ZlsWindow::Options{}) {}
  explicit ZlsTest(const ZlsWindow::Options& options) {
    window_ = fakehw::InstallZlsWindow(cam_.board(), kUnit, options);
    // The recorders replace the board camera's own register handlers but forward to the same
    // board, so behaviour stays the same and only the list is added.
    cam_.dal()->handlers.SetReg = RecordingSetReg;
    cam_.dal()->handlers.GetReg = RecordingGetReg;
    g_accesses = &accesses_;
    // As the feature bridge arms it for every feature access.
    TimeoutTimer_Start(&timer_, 5000);
    // The context keeps a pointer to the fixture's timer. A test shortens the deadline by starting
    // timer_ again; nothing has to be wired anew.
    ctx()->op_timer = &timer_;
    SAL_ZLS_Fill_Handlers(ctx());
    live_.window = window_.get();
    g_live = &live_;
  }
  ~ZlsTest() override {
    // Both globals point into this object and would dangle into the next test if they were left
    // set.
    g_accesses = nullptr;
    g_live = nullptr;
  }

  // A fresh window with other options in place of the fixture's.
  void Reinstall(const ZlsWindow::Options& options) {
    // live_ holds a plain pointer to the window, so it has to follow every replacement, or the
    // slots would sample the old one. The timer, the recorded accesses and the context stay as
    // they were.
    window_ = fakehw::InstallZlsWindow(cam_.board(), kUnit, options);
    live_.window = window_.get();
  }
  void StartLog() {
    // All three records are cleared together: the recorder's list, the board's write log and the
    // window's leader log. Call it after the setup, so that registers touched while preparing do
    // not count as steps of the handler.
    accesses_.clear();
    cam_.board().ClearLog();
    window_->ClearLeaderLog();
  }
  // The accesses since StartLog without the polls of register 64.
  std::vector<Access> Steps() const {
    std::vector<Access> out;
    for (const Access& a : accesses_) {
      // Only reads of the operation register are dropped, since how often a wait polls is not part
      // of the sequence. Writes to it start operations and stay. Because this hides the waits,
      // tests that care about them look at accesses_ itself.
      if (!(a.kind == 'R' && a.address == SAL_ZLS_REG_OPERATION)) out.push_back(a);
    }
    return out;
  }
  void InstallLiveSlots(uint32_t leader) {
    // Selects which leader the slots sample. The running flag is not touched here, so a test for a
    // live change must also set acquisition_running.
    live_.leader = leader;
    slots().AcquisitionStop = StopSlot;
    slots().AcquisitionAbort = AbortSlot;
    slots().AcquisitionStart = StartSlot;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }

  // Declared first, so the virtual clock is in place before the board camera and the timer are
  // built and is the last of the members to go.
  fakehw::VirtualClock clock_;
  BoardCamera cam_;
  std::shared_ptr<ZlsWindow> window_;
  std::vector<Access> accesses_;
  TimeoutTimer timer_{};
  LiveSlots live_;
};

// ---- leader registers ----

TEST_F(ZlsTest, LeaderWriteOpensStagesCommitsAndWaitsForEachOperation) {
  StartLog();
  ASSERT_EQ(SAL_ZLS_SetLeaderRegister(ctx(), 5, 777), GC_ERR_SUCCESS);
  // Writing 777 to leader 5 takes four steps: operation 1 opens, 65 takes the index, 66 the value,
  // and operation 2 commits. Before the commit the value is only staged.
  const std::vector<Access> expected = {
      {'W', 64, 1}, {'W', 65, 5}, {'W', 66, 777}, {'W', 64, 2}};
  EXPECT_EQ(Steps(), expected);
  // The same write seen from the camera's side: the window took exactly one commit and understood
  // it as leader 5 with 777.
  EXPECT_EQ(window_->leader_writes(), (std::vector<LeaderWrite>{{5, 777}}));
  EXPECT_EQ(window_->Leader(5), 777u);
  // The commit is waited for too: the last access is its poll.
  EXPECT_EQ(accesses_.back(), (Access{'R', 64, 0}));
}

TEST_F(ZlsTest, LeaderReadFetchesThenSelectsTheIndexAndReadsTheValueOnce) {
  window_->SetLeader(7, 4242);
  // The neighbouring leader holds a different value, so a wrong index would show in the result.
  window_->SetLeader(8, 1);
  StartLog();
  uint32_t value = 0;
  ASSERT_EQ(SAL_ZLS_GetLeaderRegister(ctx(), 7, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 4242u);
  // Unlike a write, a read starts both operations, 1 and then 4, before it selects the index.
  const std::vector<Access> expected = {{'W', 64, 1}, {'W', 64, 4}, {'W', 65, 7}, {'R', 66, 0}};
  EXPECT_EQ(Steps(), expected);
  // No wait between the index and the value.
  EXPECT_EQ(accesses_.back(), (Access{'R', 66, 0}));
  EXPECT_EQ(window_->leader_reads(), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(window_->leader_writes().empty());
}

TEST_F(ZlsTest, LeaderOperationThatNeverFinishesTimesOutAndEndsTheSequence) {
  struct Case {
    // The window does not finish this operation, so the wait behind it runs into the deadline.
    // Each row names the last operation the handler may start.
    uint32_t stalled_operation;
    bool write;                          // SetLeaderRegister, else GetLeaderRegister
    // A write sends the index between open and commit, so 3 is there only when the commit is what
    // stalls. A read sends it after both operations, so neither stall lets it through.
    std::vector<uint32_t> index_writes;  // what reached register 65
  } cases[] = {
      {SAL_ZLS_OP_OPEN_LEADER, true, {}},
      {SAL_ZLS_OP_COMMIT_LEADER, true, {3}},
      {SAL_ZLS_OP_OPEN_LEADER, false, {}},
      {SAL_ZLS_OP_FETCH_LEADER, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << c.stalled_operation << " write "
                                    << c.write);
    ZlsWindow::Options options;
    options.stall_operation = c.stalled_operation;
    Reinstall(options);
    StartLog();
    // The timer is shared and the previous case has run it out, so every case needs a new start.
    // Without it a later case would time out for the wrong reason.
    TimeoutTimer_Start(&timer_, 50);
    uint32_t value = 0;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(c.write ? SAL_ZLS_SetLeaderRegister(ctx(), 3, 9)
                        : SAL_ZLS_GetLeaderRegister(ctx(), 3, &value),
                GC_ERR_TIMEOUT);
    });
    EXPECT_EQ(cam_.WritesTo(SAL_ZLS_REG_LEADER_INDEX), c.index_writes);
    // Two entries are expected: one from the wait, naming itself, and one from the handler that
    // received its error. Together they show which call was waiting.
    EXPECT_NE(log.find("in fn:SAL_ZLS_LeaderRegsWaitForFinish\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS " + std::string(kSource) +
                       (c.write ? "SAL_ZLS_SetLeaderRegister" : "SAL_ZLS_GetLeaderRegister")),
              std::string::npos)
        << log;
    EXPECT_EQ(value, 0u);
  }
}

TEST_F(ZlsTest, FailingValueReadIsAnsweredWithItsCode) {
  window_->SetLeader(2, 10);
  // Only the read of the value register fails. Everything before it succeeds, so the handler gets
  // as far as its last step.
  cam_.board().FailNext(kUnit, SAL_ZLS_REG_LEADER_VALUE, fakehw::Board::Access::kRead);
  uint32_t value = 5;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_ZLS_GetLeaderRegister(ctx(), 2, &value), GC_ERR_IO);
  });
  // The caller's variable keeps its 5: a failed read does not overwrite the output.
  EXPECT_EQ(value, 5u);
  EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS " + std::string(kSource) +
                     "SAL_ZLS_GetLeaderRegister/Line:"),
            std::string::npos)
      << log;
}

// ---- commands ----

TEST_F(ZlsTest, GetCommandWritesTheNumberRunsItAndReadsTheResult) {
  // Command 0 is given a value other than the one the output starts with, so the 1 read below must
  // come from the camera. This write happens before StartLog() and is not among the steps.
  ASSERT_EQ(SAL_ZLS_SetCmdRegister(ctx(), 0, 1), GC_ERR_SUCCESS);  // cooling on
  StartLog();
  uint32_t value = 7;
  ASSERT_EQ(SAL_ZLS_GetCmdRegister(ctx(), 0, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 1u);
  // The number goes to 70, operation 64 written to register 64 runs the command, and the result is
  // read from 71.
  const std::vector<Access> expected = {{'W', 70, 0}, {'W', 64, 64}, {'R', 71, 0}};
  EXPECT_EQ(Steps(), expected);

  ZlsWindow::Options stalled;
  stalled.stall_operation = SAL_ZLS_OP_GET_COMMAND;
  Reinstall(stalled);
  TimeoutTimer_Start(&timer_, 20);
  StartLog();
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(SAL_ZLS_GetCmdRegister(ctx(), 0, &value), GC_ERR_TIMEOUT);
  });
  EXPECT_EQ(Steps().back(), (Access{'W', 64, 64}));  // 71 is never read
}

// ---- mode words ----

TEST_F(ZlsTest, SetModeWritesLeadersTenNineAndFourteenInThatOrder) {
  StartLog();
  ASSERT_EQ(SAL_ZLS_SetMode(ctx(), 11, 22, 33), GC_ERR_SUCCESS);
  // The arguments are not stored in ascending leader order: the first goes to leader 10, the
  // second to 9, the third to 14. Three different values make a swap visible.
  EXPECT_EQ(window_->leader_writes(), (std::vector<LeaderWrite>{{10, 11}, {9, 22}, {14, 33}}));
}

TEST_F(ZlsTest, SetModeWhileSensorAccessIsDisabledTouchesNothing) {
  // With this flag set the call succeeds as a no-op; a caller cannot tell from the code that
  // nothing was written.
  ctx()->sensor_init_disabled = 1;
  StartLog();
  EXPECT_EQ(SAL_ZLS_SetMode(ctx(), 11, 22, 33), GC_ERR_SUCCESS);
  EXPECT_TRUE(accesses_.empty());
  EXPECT_TRUE(window_->leader_writes().empty());
}

TEST_F(ZlsTest, SetModeStopsAtTheFirstFailingWord) {
  ZlsWindow::Options options;
  // The commit is the end of the first word's write, so the failure falls exactly between the
  // first word and the second.
  options.stall_operation = SAL_ZLS_OP_COMMIT_LEADER;
  Reinstall(options);
  TimeoutTimer_Start(&timer_, 20);
  StartLog();
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(SAL_ZLS_SetMode(ctx(), 11, 22, 33), GC_ERR_TIMEOUT);
  });
  // The commit took effect, but its wait failed: the second word never went.
  EXPECT_EQ(cam_.WritesTo(SAL_ZLS_REG_LEADER_INDEX), (std::vector<uint32_t>{10}));
}

TEST_F(ZlsTest, HandlersThatReachTheCameraRefuseWithoutRegisterAccess) {
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
  } cases[] = {
      {"SetLeaderRegister", [](SAL_Context* c) { return SAL_ZLS_SetLeaderRegister(c, 2, 1); }},
      {"SetMode", [](SAL_Context* c) { return SAL_ZLS_SetMode(c, 1, 2, 3); }},
      {"SetExposureTime", [](SAL_Context* c) { return SAL_ZLS_SetExposureTime(c, 100.0f); }},
      {"GetCameraStatus",
       [](SAL_Context* c) {
         uint8_t out[SAL_ZLS_CAMERA_STATUS_SIZE];
         return SAL_ZLS_GetCameraStatus(c, out);
       }},
  };
  def().ExposureTime.value = 50.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The write handler stays installed on purpose. A handler that checked only when it came to
    // its first poll would already have written a register, and the board's write log would show
    // it.
    cam_.dal()->handlers.GetReg = nullptr;
    StartLog();
    EXPECT_EQ(c.call(ctx()), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(cam_.board().write_log().empty());
    // Restored for the next case, which removes it again after its own StartLog() preparation.
    cam_.dal()->handlers.GetReg = RecordingGetReg;
  }
  // The refused SetExposureTime did not cache its 100 either.
  EXPECT_EQ(def().ExposureTime.value, 50.0f);
}

TEST_F(ZlsTest, MissingContextOrOutputGivesTheZeroFormsAndInvalidParameter) {
  struct Case {
    // The part of the message after the fixed prefix. It names the argument that was missing, so a
    // handler checking in another order or reporting another name fails here.
    const char* expected;  // words and handler name of the form
    int32_t (*call)(SAL_Context*);
  } cases[] = {
      {"ctx is zero in:../Layers/SAL/B/SAL_ZLS_Handlers SAL_ZLS_SetLeaderRegister/Line:",
       [](SAL_Context*) { return SAL_ZLS_SetLeaderRegister(nullptr, 1, 1); }},
      {"ctx is zero in:../Layers/SAL/B/SAL_ZLS_Handlers SAL_ZLS_SetGain/Line:",
       [](SAL_Context*) { return SAL_ZLS_SetGain(nullptr, 1.0f); }},
      {"value is zero in:../Layers/SAL/B/SAL_ZLS_Handlers SAL_ZLS_GetLeaderRegister/Line:",
       [](SAL_Context* c) { return SAL_ZLS_GetLeaderRegister(c, 1, nullptr); }},
      {"value is zero in:../Layers/SAL/B/SAL_ZLS_Handlers SAL_ZLS_GetCmdRegister/Line:",
       [](SAL_Context* c) { return SAL_ZLS_GetCmdRegister(c, 1, nullptr); }},
      {"fw_version is zero in:../Layers/SAL/B/SAL_ZLS_Handlers "
       "SAL_ZLS_GetDeviceFirmwareVersion_CPU1/Line:",
       [](SAL_Context* c) { return SAL_ZLS_GetDeviceFirmwareVersion_CPU1(c, nullptr); }},
      {"val is zero in:../Layers/SAL/B/SAL_ZLS_Handlers SAL_ZLS_GetDeviceFirmwareVersion/Line:",
       [](SAL_Context* c) { return SAL_ZLS_GetDeviceFirmwareVersion(c, nullptr, 8); }},
      {"size is zero in:../Layers/SAL/B/SAL_ZLS_Handlers SAL_ZLS_GetDeviceFirmwareVersion/Line:",
       [](SAL_Context* c) {
         // A valid pointer, so that the zero size is the only thing left to refuse.
         char text[8];
         return SAL_ZLS_GetDeviceFirmwareVersion(c, text, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    StartLog();
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(c.call(ctx()), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ") + c.expected), std::string::npos)
        << log;
    // The arguments are checked before the first register access.
    EXPECT_TRUE(accesses_.empty());
  }
}

// ---- firmware version ----

TEST_F(ZlsTest, FpgaVersionTextIsCutToTheCallersSizeAndAlwaysTerminated) {
  cam_.SetReg(SAL_ZLS_REG_FPGA_VERSION, 0xABCD0123u);  // only the low 16 bits show
  def().DeviceFirmwareVersionSelector.value = 0;
  struct Case {
    // The full text 01.23 needs 6 bytes with its terminator. Size 6 just fits, size 5 loses the
    // last digit, and size 1 leaves room for the terminator alone.
    size_t size;
    const char* text;
  } cases[] = {{16, "01.23"}, {6, "01.23"}, {5, "01.2"}, {3, "01"}, {1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    ASSERT_EQ(SAL_ZLS_GetDeviceFirmwareVersion(ctx(), buffer, c.size), GC_ERR_SUCCESS);
    // Checked before the string comparison, which would otherwise read on through the filler bytes
    // when the terminator is missing.
    ASSERT_NE(std::memchr(buffer, '\0', c.size), nullptr) << "no terminator within the size";
    EXPECT_STREQ(buffer, c.text);
    // Nothing past the caller's size is touched.
    for (size_t i = c.size; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], 'x') << i;
  }
}

TEST_F(ZlsTest, CpuVersionComesFromCommandTwo) {
  ZlsWindow::Options options;
  options.cpu_firmware_version = 0x0A0B;
  Reinstall(options);
  def().DeviceFirmwareVersionSelector.value = 1;
  StartLog();
  char text[8] = {};
  ASSERT_EQ(SAL_ZLS_GetDeviceFirmwareVersion(ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  const std::vector<Access> expected = {{'W', 70, 2}, {'W', 64, 64}, {'R', 71, 0}};
  EXPECT_EQ(Steps(), expected);
  // Each byte becomes two lower-case hex digits with a dot between them: 0x0A0B gives 0a.0b,
  // keeping the leading zeros.
  EXPECT_STREQ(text, "0a.0b");
}

TEST_F(ZlsTest, OtherFirmwareSelectorsAreNotImplemented) {
  def().DeviceFirmwareVersionSelector.value = 2;
  StartLog();
  char text[8] = "keep";
  // Captured at warning level, because an unknown selector is reported as a warning, not as a
  // fatal error like the missing arguments above.
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(SAL_ZLS_GetDeviceFirmwareVersion(ctx(), text, sizeof(text)),
              GC_ERR_NOT_IMPLEMENTED);
  });
  EXPECT_NE(log.find("SAL_ZLS_GetDeviceFirmwareVersion Warning: not implemented "
                     "DeviceFirmwareVersionSelector:2\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(accesses_.empty());
  EXPECT_STREQ(text, "keep");
}

TEST_F(ZlsTest, FirmwareSelectorIsCachedOnlyWhenSettable) {
  // The settable slot is the gate: 1 passes and is cached, 3 is refused with the slot's own code
  // and leaves the cached 1 in place.
  slots().IsDeviceFirmwareVersionSelector_Settable = SelectorUpToOne;
  def().DeviceFirmwareVersionSelector.value = 0;
  EXPECT_EQ(slots().SetDeviceFirmwareVersionSelector(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(def().DeviceFirmwareVersionSelector.value, 1u);
  EXPECT_EQ(slots().SetDeviceFirmwareVersionSelector(ctx(), 3), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(def().DeviceFirmwareVersionSelector.value, 1u);
}

// ---- exposure and gain ----

TEST_F(ZlsTest, IdleExposureAndGainGoToTheirLeadersTruncated) {
  slots().IsGain_Settable = RefuseGainAbove;
  InstallLiveSlots(SAL_ZLS_LEADER_EXPOSURE_US);
  def().GainSelector.value = 1;
  StartLog();
  ASSERT_EQ(slots().SetExposureTime(ctx(), 1500.7f), GC_ERR_SUCCESS);
  ASSERT_EQ(slots().SetGain(ctx(), 12.345f), GC_ERR_SUCCESS);
  // The exposure goes out in whole units, 1500.7 as 1500. The gain is scaled by 100 first: 12.345
  // becomes 1234.5 and is cut to 1234.
  EXPECT_EQ(window_->leader_writes(), (std::vector<LeaderWrite>{{2, 1500}, {3, 1234}}));
  // The definition keeps the value as requested, not the truncated one the camera got.
  EXPECT_EQ(def().ExposureTime.value, 1500.7f);
  EXPECT_EQ(def().Gain.value, 12.345f);
  EXPECT_TRUE(live_.calls.empty());  // nothing was running
}

// The exposure range the camera reports (the definition's, through the
// range slots): a time below or above it, or no number, is refused before
// a running acquisition is stopped or a leader written, and the exposure
// in force stays; the range's ends are taken.
TEST_F(ZlsTest, AnExposureOutsideTheReportedRangeIsRefusedBeforeTheCameraIsTouched) {
  InstallLiveSlots(SAL_ZLS_LEADER_EXPOSURE_US);
  SAL_FeatureRangeF32& exposure = def().ExposureTime;
  exposure.available = 1;
  exposure.min = 90.0f;
  exposure.max = 2.0e9f;
  exposure.value = 1000.0f;
  // Set to running so that a stop made before the range check would show up among the recorded
  // slot calls.
  ctx()->acquisition_running = 1;
  // NaN is neither below the minimum nor above the maximum, so a check made of those two
  // comparisons alone would let it through. 2.1e9 still fits a signed 32-bit integer, so it is the
  // range that refuses it, not the conversion.
  for (const float t : {89.0f, -20.0f, 2.1e9f, std::nanf("")}) {
    SCOPED_TRACE(t);
    StartLog();
    EXPECT_EQ(slots().SetExposureTime(ctx(), t), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(accesses_.empty());
    EXPECT_TRUE(live_.calls.empty());
    EXPECT_EQ(ctx()->acquisition_running, 1);
    EXPECT_EQ(exposure.value, 1000.0f);
  }
  ctx()->acquisition_running = 0;
  StartLog();
  ASSERT_EQ(slots().SetExposureTime(ctx(), 90.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(window_->leader_writes(), (std::vector<LeaderWrite>{{2, 90}}));
  EXPECT_EQ(exposure.value, 90.0f);
}

TEST_F(ZlsTest, GainRefusalsWriteNothing) {
  slots().IsGain_Settable = RefuseGainAbove;
  InstallLiveSlots(SAL_ZLS_LEADER_GAIN);
  ctx()->acquisition_running = 1;
  def().Gain.value = 3.0f;
  struct Case {
    uint32_t selector;
    float gain;
    int32_t code;
  } cases[] = {{2, 6.0f, GC_ERR_NOT_IMPLEMENTED}, {0, 30.0f, GC_ERR_INVALID_VALUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    def().GainSelector.value = c.selector;
    StartLog();
    EXPECT_EQ(slots().SetGain(ctx(), c.gain), c.code);
    EXPECT_TRUE(accesses_.empty());
    EXPECT_TRUE(live_.calls.empty());
    EXPECT_EQ(def().Gain.value, 3.0f);
  }
}

TEST_F(ZlsTest, ChangeWhileAcquiringStopsAndRestartsAroundTheLeaderWrite) {
  struct Case {
    const char* name;
    bool gain;
    int32_t stop_result, start_result;
    // 0 means that no operation stalls.
    uint32_t stalled_operation;
    int32_t code;
    // The slots in the order they must be called. Abort belongs there only after a stop that timed
    // out.
    std::vector<const char*> slots;
    uint8_t running_after;
    // The last two members have defaults, so only the rows with a failed abort or no leader write
    // need to spell them out.
    int32_t abort_result = GC_ERR_SUCCESS;
    bool written = true;  // the leader write was made
  } cases[] = {
      {"stopped", false, GC_ERR_SUCCESS, GC_ERR_SUCCESS, 0, GC_ERR_SUCCESS, {"stop", "start"}, 1},
      {"stop timed out", false, GC_ERR_TIMEOUT, GC_ERR_SUCCESS, 0, GC_ERR_SUCCESS,
       {"stop", "abort", "start"}, 1},
      // An acquisition that may still run gets no change and no start; the
      // stop's or the abort's failure is the answer.
      {"stop failed otherwise", false, GC_ERR_ERROR, GC_ERR_SUCCESS, 0, GC_ERR_ERROR, {"stop"}, 1,
       GC_ERR_SUCCESS, false},
      {"stop timed out, abort failed", false, GC_ERR_TIMEOUT, GC_ERR_SUCCESS, 0, GC_ERR_IO,
       {"stop", "abort"}, 1, GC_ERR_IO, false},
      // The new value reached the camera but is not cached; the flag stays
      // where the stop left it.
      {"restart failed", false, GC_ERR_SUCCESS, GC_ERR_ERROR, 0, GC_ERR_ERROR,
       {"stop", "start"}, 0},
      // A failed change still starts the acquisition it stopped; the
      // change's code is the answer.
      {"leader write timed out", false, GC_ERR_SUCCESS, GC_ERR_SUCCESS,
       SAL_ZLS_OP_COMMIT_LEADER, GC_ERR_TIMEOUT, {"stop", "start"}, 1},
      {"leader write timed out, restart failed", false, GC_ERR_SUCCESS, GC_ERR_ERROR,
       SAL_ZLS_OP_COMMIT_LEADER, GC_ERR_TIMEOUT, {"stop", "start"}, 0},
      {"gain", true, GC_ERR_TIMEOUT, GC_ERR_SUCCESS, 0, GC_ERR_SUCCESS,
       {"stop", "abort", "start"}, 1},
  };
  slots().IsGain_Settable = RefuseGainAbove;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZlsWindow::Options options;
    options.stall_operation = c.stalled_operation;
    // These match the cached values set below: exposure 100 for 100.0 and gain 200 for 2.0 after
    // the scaling by 100.
    options.leaders = {{SAL_ZLS_LEADER_EXPOSURE_US, 100}, {SAL_ZLS_LEADER_GAIN, 200}};
    Reinstall(options);
    // Short, because the stalled rows wait until it runs out, and started again for each row for
    // that same reason.
    TimeoutTimer_Start(&timer_, 20);
    const uint32_t leader = c.gain ? SAL_ZLS_LEADER_GAIN : SAL_ZLS_LEADER_EXPOSURE_US;
    InstallLiveSlots(leader);
    // live_ outlives the loop's cases, so the calls of the previous row have to go.
    live_.calls.clear();
    live_.stop_result = c.stop_result;
    live_.abort_result = c.abort_result;
    live_.start_result = c.start_result;
    def().ExposureTime.value = 100.0f;
    def().Gain.value = 2.0f;
    def().GainSelector.value = 0;
    ctx()->acquisition_running = 1;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      EXPECT_EQ(c.gain ? slots().SetGain(ctx(), 5.5f) : slots().SetExposureTime(ctx(), 900.0f),
                c.code);
    });
    // 5.5 times 100 is 550; the exposure is written unscaled.
    const uint32_t wanted = c.gain ? 550 : 900;
    // Stop and abort see the old value, the restart the new one.
    std::vector<SlotCall> expected;
    for (const char* slot : c.slots) {
      // For the row "stop timed out" this gives stop@100, abort@100, start@900: both attempts to
      // end the acquisition come before the leader write, and the restart comes after it.
      expected.push_back({slot, std::string(slot) == "start" ? wanted : (c.gain ? 200u : 100u)});
    }
    EXPECT_EQ(live_.calls, expected);
    // The commit takes effect when written.
    EXPECT_EQ(window_->Leader(leader), c.written ? wanted : (c.gain ? 200u : 100u));
    EXPECT_EQ(ctx()->acquisition_running, c.running_after);
    // Only full success updates the definition. After a failed restart the leader holds 900 while
    // the cached exposure is still 100.0.
    const bool cached = c.code == GC_ERR_SUCCESS;
    EXPECT_EQ(def().ExposureTime.value, !c.gain && cached ? 900.0f : 100.0f);
    EXPECT_EQ(def().Gain.value, c.gain && cached ? 5.5f : 2.0f);
  }
}

// ---- camera status ----

class ZlsStatusTest : public ZlsTest {
 protected:
  // The base constructor has already put the window on this board; the microcontroller is added
  // beside it on the same unit.
  ZlsStatusTest() {
    fakehw::McuPersonality::BoardOptions options;
    options.unit = kUnit;
    mcu_.Install(&cam_.board(), options);
  }
  ~ZlsStatusTest() override {
    // Runs before the base's members are destroyed, so the device context that holds the handle is
    // still there.
    if (cam_.dal()->resource_lock != nullptr) CloseHandle(cam_.dal()->resource_lock);
    cam_.dal()->resource_lock = nullptr;
  }
  // Not part of the constructor, because one test needs the device without its lock. Created
  // unowned, so the first taker gets it.
  void CreateLock() { cam_.dal()->resource_lock = CreateMutex(nullptr, 0, nullptr); }
  // Whether another thread can take the resource lock at once.
  bool LockIsFree() {
    bool free = false;
    // The check needs a second thread: a mutex can be taken again by the thread that already owns
    // it, so asking from the test's own thread would succeed even if the handler had kept it.
    std::thread other([&] {
      // A timeout of 0 only tries the lock. The result 0 means it was obtained, and then it has to
      // be given back on this same thread.
      free = WaitForSingleObject(cam_.dal()->resource_lock, 0) == 0;
      if (free) ReleaseMutex(cam_.dal()->resource_lock);
    });
    other.join();
    return free;
  }

  fakehw::McuPersonality mcu_;
};

TEST_F(ZlsStatusTest, StatusRecordComesThroughMailboxThreeUnderTheLock) {
  CreateLock();
  std::vector<int16_t> words;
  // Word i holds i + 1 in both of its bytes: the first is 0x0101, the second 0x0202. Each output
  // byte therefore tells which word it came from.
  for (int i = 0; i < 22; ++i) words.push_back(static_cast<int16_t>(0x0101 * (i + 1)));
  mcu_.SetCameraStatus(words);
  uint8_t out[64];
  std::memset(out, 0xEE, sizeof(out));
  ASSERT_EQ(SAL_ZLS_GetCameraStatus(ctx(), out), GC_ERR_SUCCESS);
  const std::vector<uint8_t> request = {0xF7, 0, 0, 0, 0, 0, 0, 0};
  // Exactly one request of eight bytes, 0xF7 followed by zeros.
  EXPECT_EQ(mcu_.requests(), std::vector<std::vector<uint8_t>>{request});
  for (size_t i = 0; i < SAL_ZLS_CAMERA_STATUS_SIZE; ++i) {
    ASSERT_EQ(out[i], static_cast<uint8_t>(i / 2 + 1)) << i;  // little-endian 0x0101 x n
  }
  // The buffer is larger than the record, and its filler shows that the handler stops at the
  // record's size.
  for (size_t i = SAL_ZLS_CAMERA_STATUS_SIZE; i < sizeof(out); ++i) ASSERT_EQ(out[i], 0xEE) << i;
  EXPECT_TRUE(LockIsFree());
}

TEST_F(ZlsStatusTest, LockedResourceAnswersBusyWithoutMailboxTraffic) {
  // A device without its resource lock cannot take it.
  StartLog();
  uint8_t out[SAL_ZLS_CAMERA_STATUS_SIZE] = {};
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(SAL_ZLS_GetCameraStatus(ctx(), out), GC_ERR_BUSY);
  });
  EXPECT_NE(log.find("SAL_ZLS_GetCameraStatus locked"), std::string::npos) << log;
  EXPECT_TRUE(accesses_.empty());
  EXPECT_TRUE(mcu_.requests().empty());
}

TEST_F(ZlsStatusTest, FailedMailboxWriteIsAnsweredAndTheLockReleased) {
  CreateLock();
  // Fails the mailbox while the handler already holds the lock, so this covers the error path that
  // must still release it.
  cam_.board().FailNext(kUnit, SL_MB_REG_POINTER, fakehw::Board::Access::kWrite);
  StartLog();
  uint8_t out[SAL_ZLS_CAMERA_STATUS_SIZE] = {};
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(SAL_ZLS_GetCameraStatus(ctx(), out), GC_ERR_IO);
  });
  EXPECT_TRUE(mcu_.requests().empty());
  for (const Access& a : accesses_) EXPECT_NE(a.address, SL_MB_REG_ANSWER) << a;  // no read
  EXPECT_TRUE(LockIsFree());
}

// ---- the family's sensor-specific record ----

struct FreeRecord {
  void operator()(SAL_ZLS_SpecContext* p) const { std::free(p); }
};

class ZlsRecordTest : public ::testing::Test {
 protected:
  ZlsRecordTest()
      : record_(static_cast<SAL_ZLS_SpecContext*>(std::calloc(1, sizeof(SAL_ZLS_SpecContext)))) {
    // The context only borrows the record; record_ owns it. calloc has zeroed it, so every value
    // not set by a test reads as 0.
    ctx_.spec_contexts.spec_context2.ptr = record_.get();
    ctx_.spec_contexts.spec_context2.size = sizeof(SAL_ZLS_SpecContext);
  }
  SAL_Context ctx_{};
  std::unique_ptr<SAL_ZLS_SpecContext, FreeRecord> record_;
};

TEST_F(ZlsRecordTest, DPValuesAreStoredAsFloatsAndReadBackTruncated) {
  SAL_ZLS_SetDPValue(&ctx_, 1, 4, 5, 123456);
  // The three indices are used in the order given. 123456 survives the trip through float exactly;
  // whole numbers above 2^24 need not.
  EXPECT_EQ(record_->param_value[1][4][5], 123456.0f);
  EXPECT_EQ(SAL_ZLS_GetDPValue(&ctx_, 1, 4, 5), 123456u);
  record_->param_value[0][0][0] = 7.9f;
  EXPECT_EQ(SAL_ZLS_GetDPValue(&ctx_, 0, 0, 0), 7u);
  // Named positions.
  SAL_ZLS_SetDPValue(&ctx_, 0, 2, 4, 11);
  SAL_ZLS_SetDPValue(&ctx_, 1, 1, 1, 4);
  SAL_ZLS_SetDPValue(&ctx_, 0, 3, 5, 7);
  SAL_ZLS_SetDPValue(&ctx_, 0, 4, 5, 8);
  // The fixed positions: readout mode at [0][2][4], CMux variant at [1][1][1], and the channel
  // code for n at [0][n][5].
  EXPECT_EQ(SAL_ZLS_GetReadoutMode(&ctx_), 11u);
  EXPECT_EQ(SAL_ZLS_GetCMuxVariant(&ctx_), 4u);
  EXPECT_EQ(SAL_ZLS_GetChannelCode(&ctx_, 3), 7u);
  EXPECT_EQ(SAL_ZLS_GetChannelCode(&ctx_, 4), 8u);
  // The record's layout: the selectors first, then the values.
  EXPECT_EQ(offsetof(SAL_ZLS_SpecContext, param_selector), 8u);
  // The offsets are fixed values, so a member added or resized ahead of the values breaks this
  // check.
  EXPECT_EQ(offsetof(SAL_ZLS_SpecContext, param_value), 48u);
}

TEST_F(ZlsRecordTest, ReadoutModeTestsCompareFloatsAndCMuxTestsCompareWords) {
  struct Case {
    float mode, cmux;
    // The merged test needs both words: CMux 3 counts with mode 6 or 11 but not with mode 5. The
    // CH12 and CMS tests follow CMux 2 and 4 whatever the mode.
    bool is5, is6, is11, ch12, merged, cms;
  } cases[] = {
      {5.0f, 2.0f, true, false, false, true, false, false},
      {5.5f, 2.7f, false, false, false, true, false, false},  // truncated to 5 and 2
      {6.0f, 3.0f, false, true, false, false, true, false},
      {11.0f, 3.0f, false, false, true, false, true, false},
      {6.9f, 4.2f, false, false, false, false, false, true},
      {11.0f, 4.0f, false, false, true, false, false, true},
      {5.0f, 3.0f, true, false, false, false, false, false},
      {6.0f, 2.0f, false, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.cmux);
    record_->param_value[0][2][4] = c.mode;
    record_->param_value[1][1][1] = c.cmux;
    // An exact float comparison: 5.5 is not mode 5 and 6.9 is not mode 6, although both would
    // match after truncation.
    EXPECT_EQ(SAL_ZLS_IsReadoutMode5(&ctx_), c.is5);
    EXPECT_EQ(SAL_ZLS_IsReadoutMode6(&ctx_), c.is6);
    EXPECT_EQ(SAL_ZLS_IsReadoutMode11(&ctx_), c.is11);
    // Here the value is truncated first, so 2.7 counts as 2 and 4.2 as 4.
    EXPECT_EQ(SAL_ZLS_IsCMuxCH12(&ctx_), c.ch12);
    EXPECT_EQ(SAL_ZLS_IsCMuxMerged(&ctx_), c.merged);
    EXPECT_EQ(SAL_ZLS_IsCMuxCMS(&ctx_), c.cms);
  }
}

TEST_F(ZlsRecordTest, SubsamplingProductMultipliesBinningAndDecimation) {
  ctx_.definition.BinningHorizontal.value = 2;
  ctx_.definition.BinningVertical.value = 3;
  ctx_.definition.DecimationHorizontal.value = 4;
  ctx_.definition.DecimationVertical.value = 5;
  // 2 x 3 x 4 x 5. Leaving out one of the factors would give a smaller product.
  EXPECT_EQ(SAL_ZLS_GetSubsamplingProduct(&ctx_), 120u);
}

// ---- the fill ----

TEST(ZlsFill, WritesExactlyTheFourFamilySlots) {
  SAL_Context ctx{};
  // A recognisable pattern instead of zeros, so that a slot set to null would count as changed
  // too.
  std::memset(&ctx.handlers, 0xA5, sizeof(ctx.handlers));
  // Copied after the pattern is laid and before the fill, so the fill is the only difference
  // between the two.
  SAL_Context before = ctx;
  SAL_ZLS_Fill_Handlers(&ctx);
  EXPECT_EQ(ctx.handlers.GetDeviceFirmwareVersion, SAL_ZLS_GetDeviceFirmwareVersion);
  EXPECT_EQ(ctx.handlers.SetDeviceFirmwareVersionSelector,
            SAL_ZLS_SetDeviceFirmwareVersionSelector);
  EXPECT_EQ(ctx.handlers.SetExposureTime, SAL_ZLS_SetExposureTime);
  EXPECT_EQ(ctx.handlers.SetGain, SAL_ZLS_SetGain);
  // Nothing else in the table, nor outside it, moved.
  const auto* a = reinterpret_cast<const unsigned char*>(&before);
  const auto* b = reinterpret_cast<const unsigned char*>(&ctx);
  size_t changed_words = 0;
  // Compares in pointer-sized steps, so each function pointer that was set counts once.
  for (size_t i = 0; i + sizeof(void*) <= sizeof(SAL_Context); i += sizeof(void*)) {
    if (std::memcmp(a + i, b + i, sizeof(void*)) != 0) ++changed_words;
  }
  EXPECT_EQ(changed_words, 4u);
}

}  // namespace
}  // namespace test_zls_test
