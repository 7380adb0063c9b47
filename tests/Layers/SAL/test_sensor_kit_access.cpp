// The sensor kit's access layer: failure forms, entry guards, the poll rules
// of the hardware wait, busy-bit waits on camera registers and the sensor
// register port in both dialects, on a board camera with the kit's sensor
// chip and a virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/hardware_wait.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_sensor_kit_access_test {
namespace {

using fakehw::SensorChip;
// The chip's write record (its name is shared with the chip's Write()).
using ChipWrite = struct fakehw::SensorChip::Write;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// Form() spells this path out again by hand, so changing it here means changing it there too, or
// the comparisons of failure messages stop matching.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX_Test"};
constexpr char kFn[] = "SAL_IMX_Test_Handler";
// Two different numbers let a test tell which of a call's line arguments was printed, as when the
// guard takes one line for the context and another for the output.
constexpr int kLineA = 117;
constexpr int kLineB = 242;

// One logged message as it reaches standard error.
std::string Logged(const std::string& message) { return "kvAPI: " + message; }

// Builds the whole expected message, final newline included. The tests compare with equality, so
// an extra, missing or reordered message in the captured log fails as well.
std::string Form(const char* words, const char* fn, int line) {
  return Logged(std::string("kvFGenTL Fatal error: ") + words +
                " in:../Layers/SAL/B/SAL_IMX_Test " + fn + "/Line:" + std::to_string(line) +
                "\n");
}

// The number is the time that had passed when the wait gave up, not the bound itself: a 10 ms
// timer found expired at 11 ms prints 11. The function name is kFn written out.
std::string Timeout(int ms) {
  return Logged("kvFGenTL Error Timeout after " + std::to_string(ms) +
                "ms in fn:SAL_IMX_Test_Handler\n");
}

// A board camera on a virtual clock where every register access costs a
// millisecond, so that polls without pauses still move time on. The
// operation timer starts disarmed.
class Rig {
 public:
  Rig() {
    cam_.board().AttachClock(&clock_);
    cam_.board().SetAccessCost(1);
    // The context keeps a pointer to the rig's timer, so a test that arms op_timer() later bounds
    // the waits on this context without touching the context again.
    cam_.ctx()->op_timer = &op_timer_;
  }
  // The destructor body runs before the members are destroyed, so the board lets go of the clock
  // while both still exist.
  ~Rig() { cam_.board().DetachClock(); }

  std::shared_ptr<SensorChip> Chip(const SensorChip::Options& options) {
    return fakehw::InstallSensorChip(cam_.board(), kUnit, options);
  }

  fakehw::VirtualClock& clock() { return clock_; }
  BoardCamera& cam() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  TimeoutTimer& op_timer() { return op_timer_; }

 private:
  // Members are destroyed in reverse order, so cam_ goes first. The clock and the timer that the
  // board and the context point to must therefore stay declared above it.
  fakehw::VirtualClock clock_;
  TimeoutTimer op_timer_{0, 0};
  BoardCamera cam_;
};

// The chip has to decode port words in the dialect the kit encodes them in. A port whose dialect
// is not the IMX4xx one gets a standard chip.
SensorChip::Dialect ChipDialect(const SAL_SensorPort& port) {
  return port.dialect == SAL_SENSOR_PORT_IMX4XX ? SensorChip::Dialect::kImx4xx
                                                : SensorChip::Dialect::kStandard;
}

// ---- failure forms ----

TEST(SensorKitForms, PrintTheFilePathHandlerAndLine) {
  int32_t code = 0;
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_FATAL, [&] { code = SAL_Kit_CtxZero(kFile, kFn, kLineA); }),
            Form("ctx is zero", kFn, kLineA));
  EXPECT_EQ(code, GC_ERR_INVALID_PARAMETER);

  EXPECT_EQ(kvtest::LoggedAt(KV_DL_FATAL,
                             [&] { code = SAL_Kit_ArgumentZero(kFile, "exposure_us", kFn, kLineB); }),
            Form("exposure_us is zero", kFn, kLineB));
  EXPECT_EQ(code, GC_ERR_INVALID_PARAMETER);

  // Expect hands a failing code back unchanged after logging it, so a handler can return its
  // result directly. The -1010 shows that the code is not replaced by a generic one.
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_FATAL, [&] { code = SAL_Kit_Expect(kFile, -1010, kFn, kLineA); }),
            Form("Expected GC_ERR_SUCCESS", kFn, kLineA));
  EXPECT_EQ(code, -1010);

  // Success passes through without a message. The variable still holds -1010 from the check above,
  // so the 0 below can only come from this call.
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_FATAL, [&] { code = SAL_Kit_Expect(kFile, 0, kFn, kLineA); }),
            "");
  EXPECT_EQ(code, 0);
}

TEST(SensorKitForms, AreSilentAboveSeverityFour) {
  // One level above fatal is enough to silence the forms. Both kinds are called, the fixed refusal
  // and the pass-through of a code, because each logs by itself.
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_FATAL + 1,
                             [&] {
                               SAL_Kit_CtxZero(kFile, kFn, kLineA);
                               SAL_Kit_Expect(kFile, -1011, kFn, kLineA);
                             }),
            "");
}

TEST(SensorKitForms, CommonHandlersKeepTheirPathAndLineZero) {
  // The three calls share one capture, so the expected text also fixes the order of their
  // messages. These helpers take no file or line argument, which is why the path and the 0 are
  // constant.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [] {
    EXPECT_EQ(sal_common::CtxZero("SAL_Common_X"), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(sal_common::ArgumentZero("val", "SAL_Common_Y"), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(sal_common::Expect(-1003, "SAL_Common_Z"), -1003);
  });
  EXPECT_EQ(log,
            Logged("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_Common "
                   "SAL_Common_X/Line:0\n") +
                Logged("kvFGenTL Fatal error: val is zero in:../Layers/SAL/B/SAL_Common "
                       "SAL_Common_Y/Line:0\n") +
                Logged("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_Common SAL_Common_Z/Line:0\n"));
}

// ---- entry guards ----

struct GuardCase {
  // Each row sets up one guard call, and the last two fields hold the code and the exact log it
  // must give. The flags are independent, so a row can break several conditions at once.
  const char* name;
  bool null_ctx;
  bool null_output;
  bool acquiring;
  bool refuse_while_acquiring;
  // May be null: the guard then still refuses a running acquisition with the same code, but logs
  // nothing.
  const char* acquiring_message;
  bool drop_set_reg;
  bool drop_get_reg;
  bool needs_registers;
  int32_t code;
  std::string log;
};

// The order is context, output, running acquisition, register handlers. Refusing rows also break
// later conditions where order matters: "acquiring, message" lacks both handlers as well, yet must
// give GC_ERR_ACCESS_DENIED and not GC_ERR_NOT_IMPLEMENTED.
TEST(SensorKitGuard, RefusesInOrderAndTouchesNothing) {
  const char* const kBusyMsg = "SAL_IMX_Test_Handler ERROR: acquisition is running\n";
  const GuardCase cases[] = {
      {"ok", false, false, false, true, kBusyMsg, false, false, true, 0, ""},
      {"null ctx", true, true, true, true, kBusyMsg, true, true, true, GC_ERR_INVALID_PARAMETER,
       Form("ctx is zero", kFn, kLineA)},
      {"null output", false, true, true, true, kBusyMsg, true, true, true,
       GC_ERR_INVALID_PARAMETER, Form("value is zero", kFn, kLineB)},
      {"acquiring, message", false, false, true, true, kBusyMsg, true, true, true,
       GC_ERR_ACCESS_DENIED, Logged(kBusyMsg)},
      {"acquiring, no message", false, false, true, true, nullptr, false, false, true,
       GC_ERR_ACCESS_DENIED, ""},
      {"acquiring, not refused", false, false, true, false, kBusyMsg, false, false, true, 0, ""},
      {"no SetReg", false, false, false, true, kBusyMsg, true, false, true,
       GC_ERR_NOT_IMPLEMENTED, ""},
      {"no GetReg", false, false, false, true, kBusyMsg, false, true, true,
       GC_ERR_NOT_IMPLEMENTED, ""},
      {"no registers needed", false, false, false, true, kBusyMsg, true, true, false, 0, ""},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    // Either missing handler alone makes the guard give GC_ERR_NOT_IMPLEMENTED without a message,
    // unless needs_registers is false, in which case both may be absent.
    if (c.drop_set_reg) rig.cam().dal()->handlers.SetReg = nullptr;
    if (c.drop_get_reg) rig.cam().dal()->handlers.GetReg = nullptr;
    uint32_t out = 0;
    SAL_KitGuard guard;
    guard.function = kFn;
    guard.line_ctx = kLineA;
    guard.output_name = "value";
    guard.output = c.null_output ? nullptr : &out;
    guard.line_output = kLineB;
    guard.refuse_while_acquiring = c.refuse_while_acquiring;
    guard.acquiring_message = c.acquiring_message;
    guard.needs_registers = c.needs_registers;
    // No row expects 1, so a row that expects 0 passes only if the guard really returned it.
    int32_t code = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      // With a null context the rig still exists beside the call, so the write count below can be
      // checked for that row too.
      code = SAL_Kit_Guard(kFile, c.null_ctx ? nullptr : rig.ctx(), guard);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(log, c.log);
    // Holds for the passing rows as well: the guard only decides, and leaves register writes to
    // its caller.
    EXPECT_EQ(rig.cam().WriteCount(), 0u);
  }
}

TEST(SensorKitGuard, PortRefusalsNeitherReadNorWrite) {
  Rig rig;
  auto chip = rig.Chip({});
  uint32_t value = 0;
  EXPECT_EQ(SAL_Kit_SensorPortRead(kFile, nullptr, SAL_KIT_PORT_STANDARD, 0x300, &value, kFn,
                                   kLineA),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_Kit_SensorPortRead(kFile, rig.ctx(), SAL_KIT_PORT_STANDARD, 0x300, nullptr, kFn,
                                   kLineA),
            GC_ERR_INVALID_PARAMETER);
  // From here on only the read handler is missing. The write is refused too, because it has to
  // read the port's busy bit before it may send its word.
  rig.cam().dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(SAL_Kit_SensorPortRead(kFile, rig.ctx(), SAL_KIT_PORT_STANDARD, 0x300, &value, kFn,
                                   kLineA),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_Kit_SensorPortWrite(kFile, rig.ctx(), SAL_KIT_PORT_IMX4XX, 0x300, 1, kFn, kLineA),
            GC_ERR_NOT_IMPLEMENTED);
  // The chip counts reads of its port, so zero shows that the refusals came before the first busy
  // poll and not after it.
  EXPECT_EQ(chip->port_reads(), 0);
  EXPECT_EQ(rig.cam().WriteCount(), 0u);
  EXPECT_TRUE(chip->writes().empty());
}

// The output form ignores a running acquisition, as reading a value does not disturb it, while the
// idle form takes no output and refuses when acquisition runs. Both look at the context first.
TEST(SensorKitGuard, ShortFormsCheckWhatTheirHandlersNeed) {
  const char* const kBusyMsg = "SAL_IMX_Test_Handler ERROR: acquisition is running\n";
  struct Case {
    const char* name;
    bool idle_form;  // SAL_Kit_GuardIdle, else SAL_Kit_GuardOutput
    bool null_ctx;
    bool null_output;
    bool acquiring;
    int32_t code;
    std::string log;
  };
  const Case cases[] = {
      {"output: ok while acquiring", false, false, false, true, 0, ""},
      {"output: null ctx", false, true, true, false, GC_ERR_INVALID_PARAMETER,
       Form("ctx is zero", kFn, kLineA)},
      {"output: null output", false, false, true, true, GC_ERR_INVALID_PARAMETER,
       Form("value is zero", kFn, kLineB)},
      {"idle: ok", true, false, false, false, 0, ""},
      {"idle: null ctx", true, true, false, true, GC_ERR_INVALID_PARAMETER,
       Form("ctx is zero", kFn, kLineA)},
      {"idle: acquiring", true, false, false, true, GC_ERR_ACCESS_DENIED, Logged(kBusyMsg)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    // Kept apart from the rig's own context so that the same call serves the null rows, while the
    // rig stays available for the write count.
    SAL_Context* ctx = c.null_ctx ? nullptr : rig.ctx();
    uint32_t out = 0;
    int32_t code = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = c.idle_form ? SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineA, kBusyMsg)
                         : SAL_Kit_GuardOutput(kFile, ctx, c.null_output ? nullptr : &out, kFn,
                                               kLineA, kLineB);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(rig.cam().WriteCount(), 0u);
  }
}

// ---- camera registers through the context's members ----

// The context's own register members, recording what reaches them.
std::vector<std::pair<uint32_t, uint32_t>> g_member_writes;
// Has no object of its own to record into, so the list is a global. A test must clear it before
// installing this function, or earlier entries would remain in the comparison.
int32_t MemberWrite(SAL_Context*, uint32_t address, uint32_t value) {
  g_member_writes.emplace_back(address, value);
  return GC_ERR_SUCCESS;
}
// The answer depends on the address and differs from what the test puts on the board: register 23
// is 0x17, so it reads as 0x1017, while the board holds 0x55.
int32_t MemberRead(SAL_Context*, uint32_t address, uint32_t* value) {
  *value = 0x1000u + address;
  return GC_ERR_SUCCESS;
}

TEST(SensorKitCameraRegisters, TheContextsMembersComeBeforeTheBoard) {
  Rig rig;
  rig.cam().SetReg(23, 0x55);
  uint32_t value = 0;
  // Without members: the board's registers.
  ASSERT_EQ(SAL_Kit_WriteCameraRegister(rig.ctx(), 24, 0x77), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_Kit_ReadCameraRegister(rig.ctx(), 23, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.cam().WritesTo(24), (std::vector<uint32_t>{0x77}));
  EXPECT_EQ(value, 0x55u);
  // With them: the members only.
  g_member_writes.clear();
  // Both members are set on the same context that used the board a moment ago, so the choice must
  // be made at each call and not remembered from the first one.
  rig.ctx()->WriteReg = MemberWrite;
  rig.ctx()->ReadReg = MemberRead;
  ASSERT_EQ(SAL_Kit_WriteCameraRegister(rig.ctx(), 24, 0x88), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_Kit_ReadCameraRegister(rig.ctx(), 23, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(g_member_writes, (std::vector<std::pair<uint32_t, uint32_t>>{{24, 0x88}}));
  EXPECT_EQ(value, 0x1017u);
  // Still the single 0x77 from the first half: the 0x88 went to the member and did not also reach
  // the board.
  EXPECT_EQ(rig.cam().WritesTo(24), (std::vector<uint32_t>{0x77}));
  EXPECT_EQ(SAL_Kit_WriteCameraRegister(nullptr, 24, 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_Kit_ReadCameraRegister(nullptr, 23, &value), GC_ERR_INVALID_PARAMETER);
}

// Modify is a read followed by a write, each with its own line argument. A failed read logs the
// first line and must not lead to a write, since the bits to keep are then unknown.
TEST(SensorKitCameraRegisters, ModifyChangesOnlyTheMaskedBits) {
  struct Case {
    const char* name;
    bool fail_read;
    bool fail_write;
    int32_t code;
    std::vector<uint32_t> writes;
    std::string log;
  };
  const Case cases[] = {
      // Bits of `bits` outside the mask are dropped.
      {"both pass", false, false, 0, {0xF0F7u}, ""},
      {"read fails", true, false, GC_ERR_IO, {}, Form("Expected GC_ERR_SUCCESS", kFn, kLineA)},
      {"write fails", false, true, GC_ERR_IO, {}, Form("Expected GC_ERR_SUCCESS", kFn, kLineB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cam().SetReg(23, 0xF0F5u);
    if (c.fail_read) rig.cam().board().FailNext(kUnit, 23, fakehw::Board::Access::kRead);
    // The board does not record a write that it fails, so this row expects an empty list although
    // the write was attempted.
    if (c.fail_write) rig.cam().board().FailNext(kUnit, 23, fakehw::Board::Access::kWrite);
    int32_t code = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      // The mask 0xE clears 0xF0F5 to 0xF0F1. Of the bits 0x1F6 only 0x6 lies inside the mask, and
      // 0xF0F1 with 0x6 added gives 0xF0F7.
      code = SAL_Kit_ModifyCameraRegister(kFile, rig.ctx(), 23, 0xE, 0x1F6, kFn, kLineA, kLineB);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(rig.cam().WritesTo(23), c.writes);
    EXPECT_EQ(log, c.log);
  }
}

// ---- poll rules ----

// A try that finds the hardware busy `busy` times, then ready.
struct Tries {
  int busy;
  int made = 0;
  // The count is compared before it is raised: with busy at 3, calls one to three see 0, 1 and 2
  // and report busy, and the fourth sees 3 and reports ready. Tests read the count afterwards, so
  // the poll must work on this object and not on a copy.
  int32_t operator()(bool* done) {
    *done = made++ >= busy;
    return 0;
  }
};

TEST(HardwareWaitPoll, PausesBetweenTriesAsTheRuleSays) {
  struct Case {
    KvPollPause pause;
    uint64_t sleeps;
    uint64_t yields;
    uint64_t slept_ms;
  };
  const Case cases[] = {
      {KV_POLL_PAUSE_NONE, 0, 0, 0},
      {KV_POLL_PAUSE_YIELD, 3, 3, 3},
      {KV_POLL_PAUSE_1MS, 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pause));
    // The clock is not passed to the poll, yet it counts the poll's pauses, so it must exist
    // before the wait starts.
    fakehw::VirtualClock clock;
    Tries tries{3};
    const KvPollRule rule = {KV_POLL_READ_FIRST, c.pause, 0, 1};
    EXPECT_EQ(KvHardwareWait_Poll(nullptr, kFn, rule, tries), 0);
    // Four tries have three gaps between them, which gives the three pauses in the table; there is
    // no pause after the ready try. On this clock a yield also counts as a sleep and moves time on
    // by a millisecond.
    EXPECT_EQ(tries.made, 4);
    EXPECT_EQ(clock.sleep_calls(), c.sleeps);
    EXPECT_EQ(clock.yield_calls(), c.yields);
    EXPECT_EQ(clock.slept_ms(), c.slept_ms);
  }
}

TEST(HardwareWaitPoll, ExpiredBoundDecidesBeforeAReadyTryOnlyWhenTimerFirst) {
  fakehw::VirtualClock clock;
  TimeoutTimer op;
  TimeoutTimer_Start(&op, 10);
  // Puts the timer one millisecond past its bound before either wait begins. It is not armed again
  // between the two orders, so both start from the same expired state.
  clock.Advance(11);
  for (const KvPollOrder order : {KV_POLL_TIMER_FIRST, KV_POLL_READ_FIRST}) {
    SCOPED_TRACE(static_cast<int>(order));
    Tries tries{0};
    int32_t code = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = KvHardwareWait_Poll(&op, kFn, {order, KV_POLL_PAUSE_NONE, 0, 1}, tries);
    });
    // One try is made under both orders. Timer first does not skip the try; it tests the bound
    // before it looks at the try's answer, so a ready answer is dropped.
    EXPECT_EQ(tries.made, 1);
    if (order == KV_POLL_TIMER_FIRST) {
      EXPECT_EQ(code, GC_ERR_TIMEOUT);
      EXPECT_EQ(log, Timeout(11));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(log, "");
    }
  }
}

TEST(HardwareWaitPoll, OwnWindowReplacesTheOperationTimer) {
  struct Case {
    uint32_t window_ms;
    uint8_t log_timeout;
    std::string log;
  };
  const Case cases[] = {
      {20, 1, Timeout(21)},
      {7, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_ms);
    fakehw::VirtualClock clock;
    TimeoutTimer op;
    TimeoutTimer_Start(&op, 5000);  // armed and far from expiry: not used
    // High enough that the try is never ready within the window, so only the bound can end the
    // wait.
    Tries tries{1000000};
    int32_t code = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = KvHardwareWait_Poll(&op, kFn,
                                 {KV_POLL_READ_FIRST, KV_POLL_PAUSE_1MS, c.window_ms, c.log_timeout},
                                 tries);
    });
    EXPECT_EQ(code, GC_ERR_TIMEOUT);
    // A bound expires when the time passes it, not when it is reached. The tries cost no time here
    // and each pause costs a millisecond, so a window of 20 ends at 21.
    EXPECT_EQ(clock.Now(), c.window_ms + 1);
    // With log_timeout at 0 the wait still gives GC_ERR_TIMEOUT but prints nothing.
    EXPECT_EQ(log, c.log);
  }
}

TEST(HardwareWaitPoll, AnOwnWindowAlsoBoundsAWaitWithoutOperationTimer) {
  fakehw::VirtualClock clock;
  Tries tries{1000000};
  EXPECT_EQ(KvHardwareWait_Poll(nullptr, kFn, {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_1MS, 3, 0},
                                tries),
            GC_ERR_TIMEOUT);
  EXPECT_EQ(clock.Now(), 4u);
  EXPECT_EQ(tries.made, 5);  // reads at 0, 1, 2, 3 and 4 ms
}

TEST(HardwareWaitPoll, AFailingTryEndsTheWaitWithItsCode) {
  fakehw::VirtualClock clock;
  int made = 0;
  EXPECT_EQ(KvHardwareWait_Poll(nullptr, kFn, {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1},
                                [&](bool* done) -> int32_t {
                                  *done = false;
                                  // The third try fails while it still reports not done. The poll
                                  // must test the code as well as the flag, or it would go on for
                                  // good.
                                  return ++made == 3 ? -1010 : 0;
                                }),
            -1010);
  EXPECT_EQ(made, 3);
}

// ---- busy-bit waits on camera registers ----

struct BitCase {
  const char* name;
  uint32_t reg;
  // The wait lasts while any bit of the mask is set. The two burst rows share one mask and set bit
  // 25 or bit 26 alone, so testing for the whole mask would end those waits too early.
  uint32_t mask;
  uint32_t busy_word;
  // Some idle words keep bits outside the mask, such as 0x01000001 for the burst unit. They show
  // that the wait neither trips over other bits nor masks the word it gives back.
  uint32_t idle_word;
};

const BitCase kBitCases[] = {
    {"power sequence 84", SAL_KIT_REG_POWER_SEQUENCE, SAL_KIT_POWER_SEQUENCE_BUSY, 0x80AB0371u,
     0x00AB0371u},
    {"power DAC 75", SAL_KIT_REG_POWER_DAC, SAL_KIT_POWER_DAC_BUSY, 0x09018001u, 0x09018000u},
    {"power stage 76", SAL_KIT_REG_POWER_STAGE, SAL_KIT_POWER_DAC_BUSY, 0x00000001u, 0x00010000u},
    {"burst 73 bit 25", SAL_KIT_REG_BURST_UNIT, SAL_KIT_BURST_UNIT_BUSY, 0x02000001u, 0x01000001u},
    {"burst 73 bit 26", SAL_KIT_REG_BURST_UNIT, SAL_KIT_BURST_UNIT_BUSY, 0x04000000u, 0x00000000u},
};

TEST(SensorKitBusyBits, WaitUntilTheBitsClearAndGiveTheLastWord) {
  for (const BitCase& c : kBitCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TimeoutTimer_Start(&rig.op_timer(), 5000);
    rig.cam().SetReg(c.reg, c.busy_word);
    // Runs when the virtual clock reaches 30 ms. The waiting code's own register reads move that
    // clock, so no second thread is needed.
    rig.cam().board().After(30, [&c](fakehw::Board& b) { b.Set(kUnit, c.reg, c.idle_word); });
    uint32_t last = 0;
    EXPECT_EQ(SAL_Kit_WaitBitsClear(kFile, rig.ctx(), c.reg, c.mask, SAL_KIT_RULE_BUSY_BIT, &last,
                                    kFn, kLineA),
              0);
    EXPECT_EQ(last, c.idle_word);
    EXPECT_GE(rig.clock().Now(), 30u);
    // The read that crosses 30 ms may still see the busy word or already the idle one, hence the
    // margin of one read. With no sleeps, all the time comes from reads.
    EXPECT_LE(rig.clock().Now(), 31u);
    EXPECT_EQ(rig.clock().sleep_calls(), 0u);
    EXPECT_EQ(rig.cam().WriteCount(), 0u);
  }
}

TEST(SensorKitBusyBits, BitsThatStayGiveTimeOutWithBothMessages) {
  for (const BitCase& c : kBitCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TimeoutTimer_Start(&rig.op_timer(), 40);
    rig.cam().SetReg(c.reg, c.busy_word);
    // A recognisable start value: on a time-out the wait must leave the caller's word alone, not
    // store the last busy word in it.
    uint32_t last = 0xDEAD;
    int32_t code = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = SAL_Kit_WaitBitsClear(kFile, rig.ctx(), c.reg, c.mask, SAL_KIT_RULE_BUSY_BIT_1MS,
                                   &last, kFn, kLineB);
    });
    EXPECT_EQ(code, GC_ERR_TIMEOUT);
    EXPECT_EQ(last, 0xDEADu);
    // The poll logs the time-out first and the kit then logs the failed code with the caller's
    // line. Reads end at 1, 3, up to 39 and 41 ms; 40 is not yet past the bound, so the 21st read
    // is the one that crosses it.
    EXPECT_EQ(log, Timeout(41) +
                       Form("Expected GC_ERR_SUCCESS", kFn, kLineB));
    // A read and a sleep each cost a millisecond.
    EXPECT_EQ(rig.clock().Now(), 41u);
  }
}

TEST(SensorKitBusyBits, AFailedReadEndsTheWaitWithItsCode) {
  Rig rig;
  rig.cam().SetReg(SAL_KIT_REG_POWER_SEQUENCE, SAL_KIT_POWER_SEQUENCE_BUSY);
  // Only the next read fails, and the register is set busy, so a wait that ignored the failure
  // would carry on polling instead of returning GC_ERR_IO.
  rig.cam().board().FailNext(kUnit, SAL_KIT_REG_POWER_SEQUENCE, fakehw::Board::Access::kRead);
  int32_t code = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    code = SAL_Kit_WaitBitsClear(kFile, rig.ctx(), SAL_KIT_REG_POWER_SEQUENCE,
                                 SAL_KIT_POWER_SEQUENCE_BUSY, SAL_KIT_RULE_BUSY_BIT, nullptr, kFn,
                                 kLineA);
  });
  EXPECT_EQ(code, GC_ERR_IO);
  // A single message: a failed read is not a time-out, so the poll adds no line of its own.
  EXPECT_EQ(log, Form("Expected GC_ERR_SUCCESS", kFn, kLineA));
}

// ---- sensor register port ----

struct PortCase {
  const char* name;
  SAL_SensorPort port;
  uint32_t address;
  // The address sits above the low eight bits, which carry the value: 0x3A0 shifted by eight, with
  // 0x5C, is 0x0003A05C. The IMX4xx word also sets bit 24 to mark a write: 2815 is 0xAFF, giving
  // 0x010AFF5C.
  uint32_t write_word;  // for value 0x5C
  // The low eight bits are empty here. The marks are opposite: the standard dialect sets bit 23
  // for a read, 0x0083A000, while an IMX4xx read is the word without bit 24.
  uint32_t read_word;
};

const PortCase kPortCases[] = {
    {"standard", SAL_KIT_PORT_STANDARD, 0x3A0, 0x0003A05Cu, 0x0083A000u},
    {"IMX4xx", SAL_KIT_PORT_IMX4XX, 2815, 0x010AFF5Cu, 0x000AFF00u},
};

TEST(SensorKitPort, RoundTripsARegisterWhileThePortReportsBusy) {
  for (const PortCase& c : kPortCases) {
    for (const int busy : {0, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", busy reads " + std::to_string(busy));
      Rig rig;
      TimeoutTimer_Start(&rig.op_timer(), 5000);
      SensorChip::Options options;
      options.dialect = ChipDialect(c.port);
      // Each word sent to the port makes it report busy for this many reads before an idle one.
      // With 3, the write leaves four reads to the next access and the read word costs four more,
      // so the total is 1 + 4 + 4 = 9.
      options.busy_reads = busy;
      auto chip = rig.Chip(options);

      EXPECT_EQ(SAL_Kit_SensorPortWrite(kFile, rig.ctx(), c.port, c.address, 0x5C, kFn, kLineA),
                0);
      // The write returns once its word is sent and does not wait for the port to become idle
      // again; the next access does that waiting.
      EXPECT_EQ(chip->writes(), (std::vector<ChipWrite>{{c.address, 0x5C}}));
      EXPECT_EQ(chip->port_reads(), 1);  // the port was idle before the write

      uint32_t value = 0;
      EXPECT_EQ(
          SAL_Kit_SensorPortRead(kFile, rig.ctx(), c.port, c.address, &value, kFn, kLineA), 0);
      EXPECT_EQ(value, 0x5Cu);
      EXPECT_EQ(rig.cam().WritesTo(SAL_KIT_REG_SENSOR_PORT),
                (std::vector<uint32_t>{c.write_word, c.read_word}));
      // Before the read word: the write's busy reads and the idle one; after
      // it the same again, the last read carrying the value.
      EXPECT_EQ(chip->port_reads(), 1 + 2 * (busy + 1));
      EXPECT_EQ(rig.clock().sleep_calls(), 0u);
    }
  }
}

TEST(SensorKitPort, ReadsTheChipsOwnContents) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    SensorChip::Options options;
    options.dialect = ChipDialect(c.port);
    options.busy_reads = 2;
    // Neighbouring registers with different values, read upper one first, show up an address that
    // is off by one or an answer left over from the previous read. For IMX4xx the pair 0xAFF and
    // 0xB00 also carries into the next address byte.
    options.registers = {{c.address, 0xA7}, {c.address + 1, 0x13}};
    auto chip = rig.Chip(options);
    uint32_t value = 0;
    EXPECT_EQ(
        SAL_Kit_SensorPortRead(kFile, rig.ctx(), c.port, c.address + 1, &value, kFn, kLineA), 0);
    EXPECT_EQ(value, 0x13u);
    EXPECT_EQ(SAL_Kit_SensorPortRead(kFile, rig.ctx(), c.port, c.address, &value, kFn, kLineA),
              0);
    EXPECT_EQ(value, 0xA7u);
    // A register read does send a word to the port, but the chip must not take that word for a
    // register write.
    EXPECT_TRUE(chip->writes().empty());
  }
}

TEST(SensorKitPort, APortBusyForEverTimesOutAfterTheOwnBound) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(c.name);
    Rig rig;  // op_timer disarmed: the own 5000 ms bound holds
    SensorChip::Options options;
    options.dialect = ChipDialect(c.port);
    options.stuck_busy = true;
    auto chip = rig.Chip(options);
    int32_t code = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = SAL_Kit_SensorPortWrite(kFile, rig.ctx(), c.port, c.address, 0x5C, kFn, kLineB);
    });
    EXPECT_EQ(code, GC_ERR_TIMEOUT);
    EXPECT_EQ(log, Timeout(5001) +
                       Form("Expected GC_ERR_SUCCESS", kFn, kLineB));
    EXPECT_EQ(rig.clock().Now(), 5001u);  // one millisecond per read, no pause
    // Each read costs a millisecond, so the 5001st is the first to end past the 5000 ms bound.
    EXPECT_EQ(chip->port_reads(), 5001);
    EXPECT_EQ(rig.clock().sleep_calls(), 0u);
    // The word is sent only after the port was seen idle, so a time-out in that wait leaves the
    // port untouched.
    EXPECT_TRUE(rig.cam().WritesTo(SAL_KIT_REG_SENSOR_PORT).empty());
    EXPECT_TRUE(chip->writes().empty());
  }
}

TEST(SensorKitPort, AnExpiredTimerStopsTheStandardPortEvenWhenIdle) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    SensorChip::Options options;
    options.dialect = ChipDialect(c.port);
    auto chip = rig.Chip(options);
    TimeoutTimer_Start(&rig.op_timer(), 10);
    // Expires the timer before the call, while the chip itself is idle. The two dialects then
    // differ only in which they test first, the bound or the busy bit.
    rig.clock().Advance(11);
    int32_t code = 1;
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = SAL_Kit_SensorPortWrite(kFile, rig.ctx(), c.port, c.address, 0x5C, kFn, kLineA);
    });
    if (c.port.dialect == SAL_SENSOR_PORT_STANDARD) {
      // The bound is tested before the busy bit.
      EXPECT_EQ(code, GC_ERR_TIMEOUT);
      EXPECT_EQ(rig.cam().WriteCount(), 0u);
      EXPECT_TRUE(chip->writes().empty());
    } else {
      // Read first: an idle port is used.
      EXPECT_EQ(code, 0);
      EXPECT_EQ(chip->writes(), (std::vector<ChipWrite>{{c.address, 0x5C}}));
    }
    // Both dialects read the port once. The standard one makes that read too, but the expired
    // bound decides before its idle answer counts.
    EXPECT_EQ(chip->port_reads(), 1);
  }
}

TEST(SensorKitPort, AFailedPortWriteIsReturnedWithTheExpectedForm) {
  Rig rig;
  auto chip = rig.Chip({});
  // Fails the write at the chip, after the busy poll has passed, so the error comes from sending
  // the word and not from the wait before it.
  chip->FailNextWrite(0x3A0);
  int32_t code = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    code = SAL_Kit_SensorPortWrite(kFile, rig.ctx(), SAL_KIT_PORT_STANDARD, 0x3A0, 0x5C, kFn,
                                   kLineB);
  });
  EXPECT_EQ(code, GC_ERR_IO);
  EXPECT_EQ(log, Form("Expected GC_ERR_SUCCESS", kFn, kLineB));
  EXPECT_TRUE(chip->writes().empty());
}

TEST(SensorKitPort, ATimeOutWaitingForTheReadAnswerStoresNothing) {
  Rig rig;
  TimeoutTimer_Start(&rig.op_timer(), 50);
  SensorChip::Options options;
  options.busy_reads = 1000;  // the answer comes too late
  options.registers = {{0x3A0, 0x42}};
  auto chip = rig.Chip(options);
  // The start value does not fit in the eight bits a register holds, so it cannot be mistaken for
  // something the chip answered.
  uint32_t value = 0xFFFF;
  int32_t code = 0;
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    code = SAL_Kit_SensorPortRead(kFile, rig.ctx(), SAL_KIT_PORT_STANDARD, 0x3A0, &value, kFn,
                                  kLineA);
  });
  EXPECT_EQ(code, GC_ERR_TIMEOUT);
  EXPECT_EQ(value, 0xFFFFu);
  // The read word did go out, so the time-out came in the second wait, the one for the answer. The
  // wait before it passed at once, because the port is not busy until a word has been sent.
  EXPECT_EQ(rig.cam().WritesTo(SAL_KIT_REG_SENSOR_PORT), (std::vector<uint32_t>{0x0083A000u}));
}

}  // namespace
}  // namespace test_sensor_kit_access_test
