// The GMAX family base on the kit's GMAX chip behind a board camera: sensor
// register access through registers 64 and 65 with its bounded busy wait,
// the configuration word, the start-up with link training and word
// alignment, the settings pushed into a started sensor, the vertical
// decimation change, reverse Y and the generator selector.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/gmax_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/log_capture.h"

namespace test_gmax_test {
namespace {

using fakehw::GmaxChip;
using gmax_test::GmaxCamera;
using gmax_test::CameraSetup;
using sal_common_test::kUnit;
using Config = GmaxChip::Config;
using Steps = std::vector<std::string>;

// The reverse Y test matches the step text "SetPixelFormat 0x01080001" literally, so a change to
// this value has to be made there too.
constexpr uint32_t kMono8 = 0x01080001;

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa". An empty piece would count once per position, end included, so callers
// pass real text.
size_t CountOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Sensor register access

TEST(GmaxAccess, AWriteSendsTheValueBytesReversedThenTheCommand) {
  // The two expected words are stored apart because a write is two register writes: the data word
  // first, then the command word that carries address and width.
  struct Case {
    uint32_t bits;
    uint32_t address;
    uint32_t value;
    uint32_t data_word;
    uint32_t command_word;
  };
  // The value bytes are mirrored across all 32 bits: 0x00001234 becomes 0x34120000. The third row
  // shows that an 8-bit width does not mask the value, as all four bytes of 0x89ABCDEF go out. The
  // command offset follows the width in steps of 0x20000 per bit: 0x130000 + 8 * 0x20000 =
  // 0x230000, and with 16 bits 0x330000. Address 255 is the highest one accepted with the camera's
  // default window.
  const Case cases[] = {
      {16, 0x10, 0x1234, 0x34120000u, 0x10 + 0x330000u},
      {8, 3, 0x5A, 0x5A000000u, 3 + 0x230000u},
      {8, 255, 0x89ABCDEFu, 0xEFCDAB89u, 255 + 0x230000u},
  };
  for (const Case& c : cases) {
    // A fresh camera per row keeps the write record to this one access, so comparing with a
    // one-element vector also proves that nothing was written twice.
    GmaxCamera camera;
    camera.ctx()->sensor_register_value_bits = c.bits;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetSensorRegister(camera.ctx(), c.address, c.value));
    EXPECT_EQ(std::vector<uint32_t>{c.data_word}, camera.cam().WritesTo(GmaxChip::kData))
        << c.address;
    EXPECT_EQ(std::vector<uint32_t>{c.command_word}, camera.cam().WritesTo(GmaxChip::kCommand))
        << c.address;
  }
  // On the chip: a 16-bit write fills the register and the next one.
  GmaxCamera camera;
  camera.ctx()->sensor_register_value_bits = 16;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetSensorRegister(camera.ctx(), 0xA0, 0x1234));
  // Wide joins the addressed register and its neighbour, so one comparison covers both halves of
  // the 16-bit write.
  EXPECT_EQ(0x1234u, camera.chip().Wide(0xA0));
}

TEST(GmaxAccess, AReadPutsTheLowestByteOfTheDataWordFirst) {
  // The answer is what the chip model puts in the data register, and the value is what the caller
  // must get from it at the given width.
  struct Case {
    uint32_t bits;
    uint32_t answer;
    uint32_t value;
  };
  // With 16 bits the data word 0x3412 is taken lowest byte first, 0x12 then 0x34, which gives
  // 0x1234. With 8 bits only the lowest byte counts, so 0xFFFFFF7E gives 0x7E and the upper bytes
  // must not leak in. A 4-bit width holds no whole byte and gives 0, not 0x12.
  const Case cases[] = {
      {16, 0x00003412u, 0x1234},
      {8, 0x00003412u, 0x12},
      {8, 0xFFFFFF7Eu, 0x7E},
      {4, 0x00003412u, 0},  // narrower than a byte
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.chip.read_answer = c.answer;
    GmaxCamera camera(setup);
    camera.ctx()->sensor_register_value_bits = c.bits;
    // The seed differs from every expected value, so the 4-bit row proves that the output really
    // is set to 0 and not just left alone.
    uint32_t value = 0xDEAD;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_GetSensorRegister(camera.ctx(), 0x21, &value)) << c.bits;
    EXPECT_EQ(c.value, value) << c.bits;
    // Data register cleared, then the read command.
    EXPECT_EQ(std::vector<uint32_t>{0}, camera.cam().WritesTo(GmaxChip::kData)) << c.bits;
    // The read command is built like the write command but on the base 0x140000. For address 0x21
    // this gives 0x240021 with 8 bits, 0x340021 with 16 bits and 0x1C0021 with 4 bits.
    EXPECT_EQ(std::vector<uint32_t>{0x21 + c.bits * 0x20000u + 0x140000u},
              camera.cam().WritesTo(GmaxChip::kCommand))
        << c.bits;
  }
}

TEST(GmaxAccess, AWideValueReadsBackAsWritten) {
  GmaxCamera camera;
  camera.ctx()->sensor_register_value_bits = 16;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetSensorRegister(camera.ctx(), 160, 0x03FC));
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_GetSensorRegister(camera.ctx(), 160, &value));
  EXPECT_EQ(0x03FCu, value);
  // The same register read at the narrower width gives the low byte, 0xFC of 0x03FC. The low half
  // therefore sits at the addressed register and the high half in the one after it.
  camera.ctx()->sensor_register_value_bits = 8;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_GetSensorRegister(camera.ctx(), 160, &value));
  EXPECT_EQ(0xFCu, value);
}

TEST(GmaxAccess, OutsideTheWindowIsRefusedWithoutTouchingTheCamera) {
  // For the read rows the value column is unused; only the address can be refused there.
  struct Case {
    const char* label;
    bool read;
    uint32_t address;
    uint32_t value;
  };
  const Case cases[] = {
      {"write, address max + 1", false, 256, 1},
      {"write, address below min", false, 1, 1},
      {"write, value above max", false, 5, 0x101},
      {"write, value below min", false, 5, 1},
      {"read, address max + 1", true, 256, 0},
      {"read, address below min", true, 1, 0},
  };
  for (const Case& c : cases) {
    GmaxCamera camera;
    SAL_Context* ctx = camera.ctx();
    // The lower limits are raised to 2 so that 1 falls just outside them, and the upper value
    // limit to 0x100 so that 0x101 does. The upper address limit stays at the camera's default,
    // which 256 exceeds by one.
    ctx->sensor_register_addr_min = 2;
    ctx->sensor_register_value_min = 2;
    ctx->sensor_register_value_max = 0x100;
    // A read of 64 would answer -1010 instead of the refusal.
    camera.cam().board().FailNext(kUnit, GmaxChip::kCommand, fakehw::Board::Access::kRead, 1000);
    // A refused read must leave the caller's variable as it was, so it starts at a value that no
    // row could produce.
    uint32_t value = 77;
    const int32_t r = c.read ? SAL_GMAX_GetSensorRegister(ctx, c.address, &value)
                             : SAL_GMAX_SetSensorRegister(ctx, c.address, c.value);
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r) << c.label;
    EXPECT_EQ(0u, camera.cam().WriteCount()) << c.label;
    EXPECT_EQ(77u, value) << c.label;
  }
}

// ---------------------------------------------------------------------------
// The wait for register 64: read, then (after a busy read) the bound.

TEST(GmaxBusyPoll, AStuckInterfaceEndsAtTheOwnBoundWithTheTimerDisarmed) {
  // The timer comes in two unusable forms, present but never started, and absent. Both must fall
  // back to the access function's own bound of 5000 ms instead of waiting forever or failing at
  // once.
  struct Case {
    const char* label;
    bool read;
    bool null_timer;
  };
  const Case cases[] = {
      {"write, disarmed timer", false, false},
      {"read, disarmed timer", true, false},
      {"write, no timer", false, true},
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.chip.stuck_busy = true;
    GmaxCamera camera(setup);
    // The interface never goes idle here, so the loop can end only if time passes. Giving every
    // register access a cost lets the polling itself move the virtual clock towards the bound.
    camera.cam().board().SetAccessCost(1);
    TimeoutTimer disarmed{};
    camera.ctx()->op_timer = c.null_timer ? nullptr : &disarmed;
    const uint32_t begin = camera.clock().Now();
    uint32_t value = 0;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = c.read ? SAL_GMAX_GetSensorRegister(camera.ctx(), 3, &value)
                 : SAL_GMAX_SetSensorRegister(camera.ctx(), 3, 1);
    });
    EXPECT_EQ(GC_ERR_TIMEOUT, r) << c.label;
    const uint32_t elapsed = camera.clock().Now() - begin;
    // The bound must be exceeded before the wait gives up, hence 5001 ms in the trace. The window
    // up to 5003 leaves room for the few accesses around the loop, so the test does not depend on
    // their exact number.
    EXPECT_GE(elapsed, 5000u) << c.label;
    EXPECT_LE(elapsed, 5003u) << c.label;
    // The trace names the function that was waiting, so the read and the write path need different
    // expected texts.
    const std::string fn = c.read ? "SAL_GMAX_GetSensorRegister" : "SAL_GMAX_SetSensorRegister";
    EXPECT_NE(std::string::npos, log.find("kvFGenTL Error Timeout after 5001ms in fn:" + fn + "\n"))
        << c.label << log;
    // Nothing was sent.
    EXPECT_EQ(0u, camera.cam().WriteCount()) << c.label;
  }
}

// The wait looks at the register before it looks at the timer. If the order were swapped, an
// operation whose timer had run out would fail here although the interface is idle.
TEST(GmaxBusyPoll, AnIdleReadAfterTheBoundHasPassedStillSucceeds) {
  GmaxCamera camera;
  TimeoutTimer op_timer;
  TimeoutTimer_Start(&op_timer, 5000);
  camera.clock().Advance(6000);
  camera.ctx()->op_timer = &op_timer;
  // Checks the precondition: 6000 ms have passed on a 5000 ms timer. Without it the two accesses
  // below would prove nothing.
  ASSERT_TRUE(TimeoutTimer_IsExpired(&op_timer));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetSensorRegister(camera.ctx(), 9, 0x42));
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GMAX_GetSensorRegister(camera.ctx(), 9, &value));
  EXPECT_EQ(0x42u, value);
}

// A started timer in the context takes the place of the 5000 ms fallback. With a limit of 300 ms
// the first poll past it sees 301 ms, which is the number in the trace.
TEST(GmaxBusyPoll, AnArmedTimerBoundsABusyInterface) {
  CameraSetup setup;
  setup.chip.stuck_busy = true;
  GmaxCamera camera(setup);
  camera.cam().board().SetAccessCost(1);
  TimeoutTimer op_timer;
  TimeoutTimer_Start(&op_timer, 300);
  camera.ctx()->op_timer = &op_timer;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_TIMEOUT, SAL_GMAX_SetSensorRegister(camera.ctx(), 3, 1));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Error Timeout after 301ms in fn:SAL_GMAX_SetSensorRegister\n"));
}

// The wait belongs to the start of each access, not to its end. A write therefore returns early,
// and whoever comes next, read or write, pays for the time the interface still needs.
TEST(GmaxBusyPoll, AWriteIsNotAwaitedAndTheNextAccessWaitsForIt) {
  CameraSetup setup;
  setup.chip.busy_reads = 3;
  GmaxCamera camera(setup);
  camera.chip().SetReg(9, 0x42);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetSensorRegister(camera.ctx(), 8, 0x17));
  // The write returned while the interface is still busy with it.
  uint32_t command = 0;
  // This goes around the sensor access functions and reads the command register directly, because
  // those would wait until it is idle. A value other than 0 means busy.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Common_ReadReg(camera.ctx(), GmaxChip::kCommand, &command));
  EXPECT_NE(0u, command);
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_GetSensorRegister(camera.ctx(), 9, &value));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetSensorRegister(camera.ctx(), 10, 0x18));
  EXPECT_EQ(0x42u, value);
  // Both writes arrived, in order, with the read in between. Register 9 is absent because the test
  // preset it in the chip model and did not send it over the interface.
  EXPECT_EQ((std::vector<GmaxChip::RegWrite>{{8, 0x17}, {10, 0x18}}), camera.chip().writes());
  // An empty list of ignored words shows that no command reached the chip while it was still
  // working on an earlier one.
  EXPECT_TRUE(camera.chip().ignored_words().empty());
}

// A failed register read must not be mistaken for a busy interface. It ends the access with the
// board's own code, not with a timeout, and before the data or the command word is written.
TEST(GmaxBusyPoll, AFailedReadOfTheCommandRegisterIsAnsweredAtOnce) {
  GmaxCamera camera;
  camera.cam().board().FailNext(kUnit, GmaxChip::kCommand, fakehw::Board::Access::kRead);
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_IO, SAL_GMAX_SetSensorRegister(camera.ctx(), 3, 1));
  });
  // The expected text stops at "Line:" so that the match does not depend on where the check stands
  // in the source.
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_GMAX "
                     "SAL_GMAX_SetSensorRegister/Line:"));
  EXPECT_EQ(0u, camera.cam().WriteCount());
}

// ---------------------------------------------------------------------------
// Configuration word

TEST(GmaxConfigure, TheWordIsTheSumOfTheShiftedFields) {
  // The row initialisers list the fields in the order of SAL_GMAX_ConfigWord: enable, start,
  // train, trained, bit_depth_code, run, align, channel_mode, bit13, bit14, reverse_y.
  struct Case {
    const char* label;
    SAL_GMAX_ConfigWord fields;
    uint32_t word;
  };
  // Traced for the running row: enable 0x1, trained 0x8, depth code 1 at 0x10, run 0x80, bit13
  // 0x2000 and bit14 0x4000 add up to 0x6099. In the align row depth code 2 gives 0x20, align
  // 0x100, channel mode 2 gives 0x800 and reverse_y 0x8000, so with enable and bit14 the sum is
  // 0xC921.
  const Case cases[] = {
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"running, 10 bits, 48 channels", {1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0}, 0x6099},
      {"align, 12 bits, 16 channels, reverse", {1, 0, 0, 0, 2, 0, 1, 2, 0, 1, 1}, 0xC921},
      {"depth code 4", {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, 0x40},
      // Added, not masked: a field too wide for its place carries into the
      // next one.
      {"enable 3", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x3},
      {"align 4", {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}, 0x400},
      {"channel mode 8", {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}, 0x2000},
      {"bit13 and bit13", {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 0x4000},
  };
  for (const Case& c : cases) {
    GmaxCamera camera;
    const SAL_GMAX_ConfigWord& f = c.fields;
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_GMAX_SensorConfigure(camera.ctx(), f.enable, f.start, f.train, f.trained,
                                       f.bit_depth_code, f.run, f.align, f.channel_mode, f.bit13,
                                       f.bit14, f.reverse_y))
        << c.label;
    // The comparison is with the complete list of writes, so a call has to produce exactly one
    // configuration word.
    EXPECT_EQ(std::vector<uint32_t>{c.word}, camera.cam().WritesTo(GmaxChip::kConfigWord))
        << c.label;
  }
}

// ---------------------------------------------------------------------------
// Start-up with link training

// The configuration words of an attempt, with the fields every word of a
// 10-bit, 48-channel, undecimated start-up carries.
Config Word(uint32_t enable, uint32_t start, uint32_t train, uint32_t trained, uint32_t run,
            uint32_t align) {
  // The reverse_y field is not set here and keeps the default of Config, so these words match only
  // a camera whose rows are not reversed.
  Config c;
  c.enable = enable;
  c.start = start;
  c.train = train;
  c.trained = trained;
  c.bit_depth_code = 1;
  c.run = run;
  c.align = align;
  c.channel_mode = 0;
  c.bit13 = 1;
  c.bit14 = 1;
  return c;
}

// An attempt sends reset, enable, start and train and then checks the lock. Only after a lock do
// the trained word, the alignment frame and the final running word follow, so a failed attempt
// leaves four words and the successful one eight.
TEST(GmaxStartUp, LockOnTheFifthAttemptEndsInTheRunningWord) {
  CameraSetup setup;
  setup.chip.lock_on_attempt = 5;
  GmaxCamera camera(setup);
  // The height is set to something other than the alignment frame's 10 so that the check further
  // down can tell whether it was put back.
  camera.def().Height.value = 2048;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    r = SAL_GMAX_Sensor_Initialize(camera.ctx(), 1);
  });
  ASSERT_EQ(GC_ERR_SUCCESS, r) << log;
  EXPECT_EQ(5, camera.chip().trainings());
  EXPECT_EQ(1, camera.chip().align_frames());
  EXPECT_TRUE(camera.chip().running());

  const Config reset = Word(0, 0, 0, 0, 0, 0);
  const Config enable = Word(1, 0, 0, 0, 0, 0);
  const Config start = Word(1, 1, 0, 0, 0, 0);
  const Config train = Word(1, 0, 1, 0, 0, 0);
  std::vector<Config> expected;
  // Each failed attempt starts over from the reset word; none of the earlier words are skipped on
  // a retry. With four failures that makes 16 words before the fifth attempt.
  for (int failed = 0; failed < 4; ++failed) {
    expected.insert(expected.end(), {reset, enable, start, train});
  }
  // The enable word appears a second time, after the align word. It takes the align field back to
  // 0 before the running word sets trained and run together.
  expected.insert(expected.end(), {reset, enable, start, train, Word(1, 0, 0, 1, 0, 0),
                                   Word(1, 0, 0, 0, 0, 1), enable, Word(1, 0, 0, 1, 1, 0)});
  EXPECT_EQ(expected, camera.Configs());

  // The retry trace counts the attempts left.
  for (int left = 39; left >= 36; --left) {
    // The line break in the searched text closes the number, so a trace with further digits cannot
    // be counted by mistake.
    EXPECT_EQ(1u, CountOf(log, "SAL_GMAX training retry " + std::to_string(left) + "\n")) << left;
  }
  // Searching without a number catches traces with unexpected counts too. Four in all means that
  // the successful fifth attempt logged no retry.
  EXPECT_EQ(4u, CountOf(log, "SAL_GMAX training retry "));
  // The alignment frame ran at Height 10, then the height came back.
  EXPECT_EQ(2048u, camera.def().Height.value);
  EXPECT_FLOAT_EQ(gmax_test::kLinePeriodMin, camera.def().SensorLinePeriod.min);
  EXPECT_FLOAT_EQ(gmax_test::kLinePeriodMax, camera.def().SensorLinePeriod.max);
}

TEST(GmaxStartUp, ALinkThatNeverTrainsFailsAfter39AttemptsCountingDown) {
  // A 0 for lock_on or align_on means that the chip model never reaches that state, while 1 means
  // on the first attempt.
  struct Case {
    const char* label;
    int lock_on;
    int align_on;
    int align_frames;
  };
  // Without a lock the alignment frame is never reached, so its count stays 0. With a lock but no
  // alignment every one of the 39 attempts runs a frame. Both kinds of failure use up the same
  // retry budget.
  const Case cases[] = {
      {"never locks", 0, 1, 0},
      {"locks, never aligned", 1, 0, 39},
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.chip.lock_on_attempt = c.lock_on;
    setup.chip.align_on_attempt = c.align_on;
    GmaxCamera camera(setup);
    // Wall-clock time is taken next to the virtual clock to catch a wait that really sleeps: 39
    // attempts would make such a wait show.
    const auto real_begin = std::chrono::steady_clock::now();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_GMAX_Sensor_Initialize(camera.ctx(), 0);
    });
    const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - real_begin)
                             .count();
    EXPECT_EQ(GC_ERR_ERROR, r) << c.label;
    EXPECT_EQ(39, camera.chip().trainings()) << c.label;
    EXPECT_EQ(c.align_frames, camera.chip().align_frames()) << c.label;
    // After the last attempt the sensor must not be left running on a link that was never trained.
    EXPECT_FALSE(camera.chip().running()) << c.label;
    std::string expected_traces;
    // The number in the trace still includes the attempt that has just failed, so 39 attempts log
    // 39 down to 1 and never 0.
    for (int left = 39; left >= 1; --left) {
      expected_traces += "SAL_GMAX training retry " + std::to_string(left) + "\n";
    }
    std::string traces;
    for (size_t at = log.find("SAL_GMAX training retry "); at != std::string::npos;
         at = log.find("SAL_GMAX training retry ", at + 1)) {
      // Only the retry traces are cut out, each with its line break, and joined. Comparing the
      // joined text checks order and number at once, whatever else was logged in between.
      traces += log.substr(at, log.find('\n', at) - at + 1);
    }
    EXPECT_EQ(expected_traces, traces) << c.label;
    EXPECT_EQ(1u, CountOf(log, "SAL_GMAX_Sensor_Initialize ERROR: Channels not trained "
                               "correctly\n"))
        << c.label;
    // The waits run on the virtual clock.
    EXPECT_LT(real_ms, 2000) << c.label;
  }
}

TEST(GmaxStartUp, ChannelCountAndModeBySensorType) {
  // channels is the count in force before the call, and choose_default is the second argument of
  // the initialisation, which decides whether that count may be replaced.
  struct Case {
    const char* label;
    uint32_t sensor_type;
    uint32_t bit_depth;
    uint32_t channels;
    int choose_default;
    uint32_t expected_channels;
    uint32_t channel_mode;
    uint32_t depth_code;
  };
  // On type 37 at 10 bits choose_default 1 raises 24 to 48, while 0 keeps 24 or 16. At 12 bits the
  // result is 16 either way. On type 38 the depth alone decides, 56 at 10 bits and 28 at 12, so
  // its rows start from the opposite count. The mode is 0 for the full count, 1 for half and 2 for
  // 16 channels; the depth code is 1 for 10 bits and 2 for 12.
  const Case cases[] = {
      {"0505 10 bits default", 37, 10, 24, 1, 48, 0, 1},
      {"0505 10 bits keeps 24", 37, 10, 24, 0, 24, 1, 1},
      {"0505 10 bits keeps 16", 37, 10, 16, 0, 16, 2, 1},
      {"0505 12 bits forces 16", 37, 12, 48, 0, 16, 2, 2},
      {"0505 12 bits default", 37, 12, 48, 1, 16, 2, 2},
      {"3265 10 bits", 38, 10, 28, 0, 56, 0, 1},
      {"3265 12 bits", 38, 12, 56, 1, 28, 1, 2},
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.sensor_type = c.sensor_type;
    setup.bit_depth = c.bit_depth;
    setup.channels = c.channels;
    // The chip model is set up without a channel mode register for the GMAX3265.
    if (c.sensor_type == 38) setup.chip.channel_mode_register.reset();
    GmaxCamera camera(setup);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_Sensor_Initialize(camera.ctx(), c.choose_default))
        << c.label;
    EXPECT_EQ(c.expected_channels, camera.def().SensorOutputChannelCount.value) << c.label;
    // The running word is the last one a successful start-up sends, so the final entry shows the
    // fields the sensor runs with.
    const Config running = camera.Configs().back();
    EXPECT_EQ(c.channel_mode, running.channel_mode) << c.label;
    EXPECT_EQ(c.depth_code, running.bit_depth_code) << c.label;
    EXPECT_EQ(1, camera.chip().trainings()) << c.label;
    // The GMAX3265 clears register 208 after the table, before the start.
    const Steps& steps = camera.steps();
    const bool writes_208 = std::find(steps.begin(), steps.end(), "W208=0") != steps.end();
    EXPECT_EQ(c.sensor_type == 38, writes_208) << c.label;
  }
}

TEST(GmaxStartUp, AnotherSensorTypeIsRefusedBeforeTheSensorIsTouched) {
  CameraSetup setup;
  // 37 and 38 are the two types the start-up accepts, so 39 is the nearest value outside them.
  setup.sensor_type = 39;
  GmaxCamera camera(setup);
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GMAX_Sensor_Initialize(camera.ctx(), 1));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GMAX_Sensor_Initialize Error: Invalid sensor type\n"));
  EXPECT_EQ(0u, camera.cam().WriteCount());
}

TEST(GmaxStartUp, DisabledSensorInitialisationWritesNothing) {
  GmaxCamera camera;
  // With this flag set the calls below still answer success. Callers cannot tell from the result
  // that the sensor was left alone.
  camera.ctx()->sensor_init_disabled = 1;
  camera.def().PixelFormat.value = kMono8;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GMAX_Sensor_Initialize(camera.ctx(), 1));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetReverseY(camera.ctx(), 1));
  camera.def().DecimationVertical.value = 2;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GMAX_UpdateSensorMode(camera.ctx()));
  EXPECT_EQ(0u, camera.cam().WriteCount());
  // The setting itself is still stored, so the context holds the requested orientation although
  // nothing was sent.
  EXPECT_EQ(1u, camera.def().ReverseY.value);
}

// A configuration word refused during the alignment frame ends the
// start-up with its code and gives the height back; the retry keeps the
// camera's height.
TEST(GmaxStartUp, AFailedAlignmentStepGivesTheHeightBack) {
  struct Case {
    const char* label;
    // The sixth configuration word is the align word and the seventh the enable word after it, so
    // letting 5 or 6 through places the failure on either side of the alignment frame.
    int accepted_words;  // reset, enable, start, train, trained come first
  };
  for (const Case& c : {Case{"align word", 5}, Case{"enable word", 6}}) {
    SCOPED_TRACE(c.label);
    GmaxCamera camera;
    camera.def().Height.value = 2048;
    camera.cam().board().FailAfter(kUnit, GmaxChip::kConfigWord, fakehw::Board::Access::kWrite,
                                   c.accepted_words);
    int32_t r = 0;
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GMAX_Sensor_Initialize(camera.ctx(), 1); });
    EXPECT_EQ(GC_ERR_IO, r);
    EXPECT_EQ(2048u, camera.def().Height.value);
    // Giving the height back goes through the height slot and is the very last step, so nothing
    // else is sent after the failure.
    EXPECT_EQ("SetHeight 2048", camera.steps().back());

    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GMAX_Sensor_Initialize(camera.ctx(), 1); });
    EXPECT_EQ(GC_ERR_SUCCESS, r);
    EXPECT_EQ(2048u, camera.def().Height.value);
    EXPECT_TRUE(camera.chip().running());
  }
}

// Only a link that does not train is worth another attempt. A register access that fails ends the
// start-up with the board's code, whether it comes before the training or while the lock is being
// read.
TEST(GmaxStartUp, AFailedStepEndsTheStartUpWithoutARetry) {
  struct Case {
    const char* label;
    uint32_t reg;
    fakehw::Board::Access access;
    int trainings;
  };
  const Case cases[] = {
      {"reset word", GmaxChip::kConfigWord, fakehw::Board::Access::kWrite, 0},
      {"lock status", GmaxChip::kStatus, fakehw::Board::Access::kRead, 1},
  };
  for (const Case& c : cases) {
    GmaxCamera camera;
    camera.cam().board().FailNext(kUnit, c.reg, c.access);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_GMAX_Sensor_Initialize(camera.ctx(), 1);
    });
    EXPECT_EQ(GC_ERR_IO, r) << c.label;
    EXPECT_EQ(c.trainings, camera.chip().trainings()) << c.label;
    EXPECT_EQ(0u, CountOf(log, "SAL_GMAX training retry")) << c.label;
    EXPECT_NE(std::string::npos, log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_GMAX "
                                          "SAL_GMAX_Sensor_Initialize/Line:"))
        << c.label;
  }
}

// ---------------------------------------------------------------------------
// Settings pushed into a started sensor

TEST(GmaxUpdate, TheSettingsGoInTheirOrder) {
  CameraSetup setup;
  // Registers 1 and 223 are changed by read-modify-write, so their starting content matters.
  // Pattern 2 turns 0x05 into 7 by setting bit 0x02, and reverse Y turns 106 into 42 by clearing
  // bit 0x40.
  setup.chip.registers = {{1, 0x05}, {223, 106}};
  GmaxCamera camera(setup);
  SAL_CameraDefinition& d = camera.def();
  d.DecimationVertical.value = 2;
  d.DecimationVerticalPattern.value = 2;
  d.ReverseY.value = 1;
  d.OffsetX.value = 8;
  d.OffsetY.value = 4;
  d.Width.value = 640;
  d.Height.value = 480;
  camera.ctx()->sensor_test_pattern = 3;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_UpdateSensorRegisters(camera.ctx()));
  // Gain and test pattern each belong to a selector. The update switches to the sensor's entry,
  // gain selector 1 and generator 0, writes the value and then returns to the entry selected
  // before, 2 and 1 here.
  const Steps expected = {
      "W18=2",
      "W1=7",
      "W223=42",
      "SetGainSelector 1",
      "SetGain 3.50",
      "SetGainSelector 2",
      "SetOffsetX 8",
      "SetOffsetY 4",
      "SetWidth 640",
      "SetHeight 480",
      "SetTestPatternGeneratorSelector 0",
      "SetTestPattern 3",
      "SetTestPatternGeneratorSelector 1",
  };
  EXPECT_EQ(expected, camera.steps());
  EXPECT_EQ(42, camera.chip().Reg(223));
}

// A gain the sensor refuses ends the update with the board's code and gives
// the selector that was chosen back; the retry writes the gain.
TEST(GmaxUpdate, ARefusedGainGivesTheSelectorBack) {
  GmaxCamera camera;
  // The gain goes to a sensor register, as the sensor's own gain slot does.
  camera.ctx()->handlers.SetGain = [](SAL_Context* c, float value) {
    // The cast cuts off the fraction, so the camera's gain of 3.5 arrives as 3 in register 20. A
    // direct write like this adds no entry to the steps, which is why the lists below hold only
    // the selector calls.
    return SAL_GMAX_SetSensorRegister(c, 20, static_cast<uint32_t>(value));
  };
  camera.cam().board().FailNext(kUnit, GmaxChip::kCommand, fakehw::Board::Access::kWrite);
  (void)kvtest::LoggedAt(0, [&] { EXPECT_EQ(GC_ERR_IO, SAL_GMAX_Update_Gain(camera.ctx())); });
  EXPECT_EQ((Steps{"SetGainSelector 1", "SetGainSelector 2"}), camera.steps());
  EXPECT_EQ(2u, camera.def().GainSelector.value);

  // The record is emptied so that the next comparison sees the retry alone.
  camera.ClearSteps();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_Update_Gain(camera.ctx()));
  EXPECT_EQ((Steps{"SetGainSelector 1", "SetGainSelector 2"}), camera.steps());
  EXPECT_EQ(3, camera.chip().Reg(20));
  EXPECT_EQ(2u, camera.def().GainSelector.value);
}

// A sensor pattern the sensor refuses ends the update with the board's code
// and gives the generator that was selected back; the retry writes the
// pattern.
TEST(GmaxUpdate, ARefusedPatternGivesTheGeneratorBack) {
  // The pattern goes to a sensor register, as the sensor's own pattern slot
  // does; it is the last sensor command of an update.
  const auto pattern_slot = [](SAL_Context* c, uint32_t value) {
    return SAL_GMAX_SetSensorRegister(c, 21, value);
  };
  // The failure has to hit the last command of an update. Its position is measured on a second,
  // undisturbed camera instead of being written down, so the test still aims right when the update
  // sends more or fewer commands.
  size_t commands = 0;
  {
    GmaxCamera untouched;
    untouched.ctx()->sensor_test_pattern = 3;
    untouched.ctx()->handlers.SetTestPattern = pattern_slot;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_UpdateSensorRegisters(untouched.ctx()));
    commands = untouched.cam().board().WritesTo(kUnit, GmaxChip::kCommand).size();
    // Guards the subtraction below: with a count of 0 the unsigned commands - 1 would wrap around.
    ASSERT_GE(commands, 1u);
  }
  GmaxCamera camera;
  camera.ctx()->sensor_test_pattern = 3;
  camera.ctx()->handlers.SetTestPattern = pattern_slot;
  // All commands but the last are let through, so everything before the pattern succeeds and only
  // the pattern write fails.
  camera.cam().board().FailAfter(kUnit, GmaxChip::kCommand, fakehw::Board::Access::kWrite,
                                 static_cast<int>(commands - 1));
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(0, [&] { r = SAL_GMAX_UpdateSensorRegisters(camera.ctx()); });
  EXPECT_EQ(GC_ERR_IO, r);
  // This refers to the camera's live record, so it must be used before the steps are cleared for
  // the retry.
  const Steps& failed = camera.steps();
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ("SetTestPatternGeneratorSelector 0", failed[failed.size() - 2]);
  EXPECT_EQ("SetTestPatternGeneratorSelector 1", failed.back());
  EXPECT_EQ(1u, camera.def().TestPatternGeneratorSelector.value);
  EXPECT_NE(3, camera.chip().Reg(21));

  camera.ClearSteps();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_UpdateSensorRegisters(camera.ctx()));
  EXPECT_EQ(3, camera.chip().Reg(21));
  EXPECT_EQ("SetTestPatternGeneratorSelector 1", camera.steps().back());
  EXPECT_EQ(1u, camera.def().TestPatternGeneratorSelector.value);
}

TEST(GmaxUpdate, DecimationCodeAndRegisterBitsFollowTheSettings) {
  // Decimation and pattern together choose the code for register 18: 1 gives 0, 2 gives 1 or 2,
  // and 4 gives 3 or 6, the first for pattern 1 and the second for pattern 2. Bit 0x02 of register
  // 1 follows the pattern alone, even without decimation.
  struct Case {
    const char* label;
    uint32_t sensor_type;
    uint32_t decimation;
    uint32_t pattern;
    uint32_t reverse_y;
    uint32_t code;
    uint8_t reg1;
    uint32_t orientation_register;
    uint8_t orientation;
  };
  // Register 1 starts at 0x07 and the orientation register at 0x2A.
  const Case cases[] = {
      {"no decimation", 37, 1, 2, 0, 0, 0x07, 223, 0x6A},
      {"2 mono", 37, 2, 1, 0, 1, 0x05, 223, 0x6A},
      {"2 Bayer", 37, 2, 2, 0, 2, 0x07, 223, 0x6A},
      {"4 mono", 37, 4, 1, 1, 3, 0x05, 223, 0x2A},
      {"4 Bayer", 37, 4, 2, 1, 6, 0x07, 223, 0x2A},
      {"3265 reverse", 38, 1, 1, 1, 0, 0x05, 222, 0x2A},
      {"3265 normal", 38, 2, 2, 0, 2, 0x07, 222, 0x6A},
  };
  for (const Case& c : cases) {
    CameraSetup setup;
    setup.sensor_type = c.sensor_type;
    // The other bits of both registers must survive. From 0x07 pattern 1 leaves 0x05, and from
    // 0x2A the normal orientation sets 0x40 to give 0x6A, while reverse Y keeps that bit clear.
    // The orientation register is 223 on type 37 and 222 on type 38.
    setup.chip.registers = {{1, 0x07}, {c.orientation_register, 0x2A}};
    GmaxCamera camera(setup);
    camera.def().DecimationVertical.value = c.decimation;
    camera.def().DecimationVerticalPattern.value = c.pattern;
    camera.def().ReverseY.value = c.reverse_y;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_UpdateSensorRegisters(camera.ctx())) << c.label;
    EXPECT_EQ(c.code, camera.chip().Reg(18)) << c.label;
    EXPECT_EQ(c.reg1, camera.chip().Reg(1)) << c.label;
    EXPECT_EQ(c.orientation, camera.chip().Reg(c.orientation_register)) << c.label;
  }
}

TEST(GmaxUpdate, DecimationThreeIsRefusedBeforeAnyWrite) {
  GmaxCamera camera;
  SAL_CameraDefinition& d = camera.def();
  d.DecimationVertical.value = 3;
  // A mode change that is carried out sets the offset to 0, so 12 shows that the refusal came
  // before the area was altered.
  d.OffsetY.value = 12;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GMAX_UpdateSensorMode(camera.ctx()));
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GMAX_UpdateSensorRegisters(camera.ctx()));
  });
  // Both entry points log the same text, so the count of 2 covers one refusal from each, and the
  // name in the trace does not tell which of them was called.
  EXPECT_EQ(2u, CountOf(log, "SAL_GMAX_UpdateSensorMode Error: Invalid vertical decimation\n"));
  EXPECT_EQ(0u, camera.cam().WriteCount());
  EXPECT_TRUE(camera.steps().empty());
  EXPECT_EQ(12u, d.OffsetY.value);
}

TEST(GmaxUpdateSensorMode, ANewDecimationTakesTheWholeSensorAndRestarts) {
  GmaxCamera camera;
  SAL_CameraDefinition& d = camera.def();
  d.DecimationVertical.value = 2;
  d.DecimationVerticalPattern.value = 2;
  d.OffsetX.value = 16;
  d.OffsetY.value = 8;
  d.Width.value = 1024;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_UpdateSensorMode(camera.ctx()));
  EXPECT_EQ(0u, d.OffsetX.value);
  EXPECT_EQ(0u, d.OffsetY.value);
  // Vertical decimation shortens only the rows: the width goes to the full 2464, while the height
  // becomes 1028, half of 2056. Value, limit and sensor maximum have to move together.
  EXPECT_EQ(2464u, d.Width.value);
  EXPECT_EQ(2464u, d.Width.max);
  EXPECT_EQ(2464u, d.WidthMax.value);
  EXPECT_EQ(1028u, d.Height.value);
  EXPECT_EQ(1028u, d.Height.max);
  EXPECT_EQ(1028u, d.HeightMax.value);
  EXPECT_TRUE(camera.chip().running());
  EXPECT_EQ(2u, camera.chip().Reg(18));
  EXPECT_EQ(1u, camera.Configs().back().bit13);
}

// A restart that fails gives the area in force back, whether it failed
// before the sensor was touched (the reset word), before the area was
// pushed (the decimation code) or after the height slot had stored the new
// height (the camera's line count refused); the retry takes the whole
// sensor.
TEST(GmaxUpdateSensorMode, ARefusedRestartGivesTheAreaInForceBack) {
  // The three points lie progressively later in the restart, so each has more state to undo than
  // the one before.
  enum class Fail { kResetWord, kDecimationCode, kLineCount };
  struct Case {
    const char* label;
    Fail fail;
  };
  const Case cases[] = {{"reset word", Fail::kResetWord},
                        {"decimation code", Fail::kDecimationCode},
                        {"line count after the height slot", Fail::kLineCount}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GmaxCamera camera;
    SAL_CameraDefinition& d = camera.def();
    d.OffsetX.value = 16;
    d.OffsetY.value = 8;
    d.Width.value = 1024;
    d.Width.max = 2448;
    d.WidthMax.value = 2464;
    // The three heights differ from each other and from 1028, the height of the new mode, so a
    // field that was not restored or was restored from the wrong one shows up.
    d.Height.value = 1000;
    d.Height.max = 2048;
    d.HeightMax.value = 2056;
    d.DecimationVertical.value = 2;
    switch (c.fail) {
      case Fail::kResetWord:
        camera.cam().board().FailNext(kUnit, GmaxChip::kConfigWord, fakehw::Board::Access::kWrite);
        break;
      case Fail::kDecimationCode:
        // Register 18 takes the decimation code, which is the first setting pushed after the
        // start-up, so the area has not been sent yet.
        camera.chip().FailNextSensorWrite(18);
        break;
      case Fail::kLineCount:
        // The alignment frame's two heights pass; the area's height fails.
        camera.cam().board().FailAfter(kUnit, GmaxChip::kLines, fakehw::Board::Access::kWrite, 2);
        break;
    }
    int32_t r = 0;
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GMAX_UpdateSensorMode(camera.ctx()); });
    EXPECT_NE(GC_ERR_SUCCESS, r);
    if (c.fail == Fail::kLineCount) {
      // The last recorded step is still the new height. The old area is therefore put back in the
      // camera definition without another call of the height slot.
      EXPECT_EQ("SetHeight 1028", camera.steps().back());
    }
    EXPECT_EQ(16u, d.OffsetX.value);
    EXPECT_EQ(8u, d.OffsetY.value);
    EXPECT_EQ(1024u, d.Width.value);
    EXPECT_EQ(2448u, d.Width.max);
    EXPECT_EQ(2464u, d.WidthMax.value);
    EXPECT_EQ(1000u, d.Height.value);
    EXPECT_EQ(2048u, d.Height.max);
    EXPECT_EQ(2056u, d.HeightMax.value);

    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GMAX_UpdateSensorMode(camera.ctx()); });
    // The test does not set the decimation again before this call: the requested 2 has outlived
    // the failure, and only the area was rolled back.
    ASSERT_EQ(GC_ERR_SUCCESS, r);
    EXPECT_EQ(0u, d.OffsetX.value);
    EXPECT_EQ(0u, d.OffsetY.value);
    EXPECT_EQ(2464u, d.Width.value);
    EXPECT_EQ(1028u, d.Height.value);
    EXPECT_EQ(1028u, d.HeightMax.value);
    EXPECT_TRUE(camera.chip().running());
  }
}

// ---------------------------------------------------------------------------
// Reverse Y

TEST(GmaxReverseY, RefusedWhileAcquisitionRuns) {
  GmaxCamera camera;
  camera.ctx()->acquisition_running = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_GMAX_SetReverseY(camera.ctx(), 1));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GMAX0505_SetReverseY ERROR: acquisition is running\n"));
  // The refusal comes before the setting is stored, so the context still describes the orientation
  // of the images being acquired.
  EXPECT_EQ(0u, camera.def().ReverseY.value);
  EXPECT_EQ(0u, camera.cam().WriteCount());
}

TEST(GmaxReverseY, TheRestartKeepsTwentyFourChannelsAtTenBitsAndForcesSixteenAtTwelve) {
  CameraSetup setup;
  setup.channels = 24;
  GmaxCamera camera(setup);
  camera.def().PixelFormat.value = kMono8;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetReverseY(camera.ctx(), 1));
  // The restart does not ask for the default channel count, otherwise 24 would have become 48 at
  // 10 bits.
  EXPECT_EQ(24u, camera.def().SensorOutputChannelCount.value);
  Config running = camera.Configs().back();
  EXPECT_TRUE(camera.chip().running());
  EXPECT_EQ(1u, running.channel_mode);
  EXPECT_EQ(1u, running.reverse_y);
  // Bit 0x40 of register 223 is set for the normal orientation and clear for the reversed one, the
  // opposite sense of the reverse_y field. The mask leaves the register's other bits out of the
  // check.
  EXPECT_EQ(0, camera.chip().Reg(223) & 0x40);
  // The pixel format is set again as the last step, after the sensor has been restarted.
  EXPECT_EQ("SetPixelFormat 0x01080001", camera.steps().back());

  // Only the depth changes here; the 24 channels are still in force, so the drop to 16 comes from
  // the restart itself.
  camera.def().SensorBitDepth.value = 12;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetReverseY(camera.ctx(), 0));
  EXPECT_EQ(16u, camera.def().SensorOutputChannelCount.value);
  running = camera.Configs().back();
  EXPECT_EQ(2u, running.channel_mode);
  EXPECT_EQ(2u, running.bit_depth_code);
  EXPECT_EQ(0u, running.reverse_y);
  EXPECT_EQ(0x40, camera.chip().Reg(223) & 0x40);
}

// A restart the camera refuses (its reset word) answers the board's code and
// keeps the orientation the sensor ran with, so a later restart does not
// turn the rows while the pixel format (set only after a restart that
// succeeded) is still that of the old orientation; the retry takes it.
TEST(GmaxReverseY, ARefusedRestartKeepsTheOrientationInForce) {
  GmaxCamera camera;
  camera.def().PixelFormat.value = kMono8;
  camera.cam().board().FailNext(kUnit, GmaxChip::kConfigWord, fakehw::Board::Access::kWrite);
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GMAX_SetReverseY(camera.ctx(), 1); });
  EXPECT_EQ(GC_ERR_IO, r);
  EXPECT_EQ(0u, camera.def().ReverseY.value);

  // A plain start-up takes its orientation from the context. It shows that the refused value was
  // not left behind to take effect at the next restart.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_Sensor_Initialize(camera.ctx(), 0));
  EXPECT_EQ(0u, camera.Configs().back().reverse_y);
  EXPECT_EQ(0x40, camera.chip().Reg(223) & 0x40);

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetReverseY(camera.ctx(), 1));
  EXPECT_EQ(1u, camera.def().ReverseY.value);
  EXPECT_EQ(1u, camera.Configs().back().reverse_y);
  EXPECT_EQ(0, camera.chip().Reg(223) & 0x40);
}

// A restart that fails after the running word with the new orientation went
// out (the settings pushed into the started sensor) starts the sensor again
// with the orientation in force, so that the camera, the sensor and the
// context agree on it; the failure is the answer and the retry takes it.
TEST(GmaxReverseY, AFailureAfterTheRunningWordStartsTheSensorBackInTheOldOrientation) {
  GmaxCamera camera;
  camera.def().PixelFormat.value = kMono8;
  // Only one write of this register fails. The second start, back in the old orientation, sends
  // the same code again and gets through.
  camera.chip().FailNextSensorWrite(18);  // the decimation code, after the running word
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_GMAX_SetReverseY(camera.ctx(), 1); });
  EXPECT_NE(GC_ERR_SUCCESS, r);
  EXPECT_EQ(0u, camera.def().ReverseY.value);
  EXPECT_TRUE(camera.chip().running());
  // The last configuration word belongs to the second start. The word with the new orientation was
  // sent before it and has been superseded.
  EXPECT_EQ(0u, camera.Configs().back().reverse_y);
  EXPECT_EQ(0x40, camera.chip().Reg(223) & 0x40);

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GMAX_SetReverseY(camera.ctx(), 1));
  EXPECT_EQ(1u, camera.def().ReverseY.value);
  EXPECT_EQ(1u, camera.Configs().back().reverse_y);
  EXPECT_EQ(0, camera.chip().Reg(223) & 0x40);
}

// ---------------------------------------------------------------------------
// Test pattern generator selector

TEST(GmaxGeneratorSelector, TheSensorGeneratorShowsTheSensorsPattern) {
  static const uint32_t kGenerators[] = {0, 1};
  // pattern is what TestPattern must show after the call and stored_selector what the camera must
  // keep, both also checked when the call is refused.
  struct Case {
    uint32_t selector;
    int32_t result;
    uint32_t pattern;
    uint32_t stored_selector;
  };
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 3, 0},
      {1, GC_ERR_SUCCESS, 11, 1},
      // Refused by the settable check the common selector asks.
      {5, KVGC_ERR_PARAM_NOT_SETTABLE, 7, 1},
  };
  for (const Case& c : cases) {
    GmaxCamera camera;
    SAL_Context* ctx = camera.ctx();
    // Only 0 and 1 are entries of the enumeration, which is what makes selector 5 fail the
    // settable check.
    sal_common_test::MakeEnum(camera.def().TestPatternGeneratorSelector, kGenerators);
    // The common selector asks the default settable check of the enumeration.
    camera.def().TestPatternGeneratorSelector.value = 1;
    // 7 is neither the sensor's pattern 3 nor the FPGA's 11, so an accepted selector must visibly
    // replace it and a refused one must leave it.
    camera.def().TestPattern.value = 7;
    ctx->sensor_test_pattern = 3;
    ctx->fpga_test_pattern = 11;
    EXPECT_EQ(c.result, SAL_GMAX_SetTestPatternGeneratorSelector(ctx, c.selector)) << c.selector;
    EXPECT_EQ(c.pattern, camera.def().TestPattern.value) << c.selector;
    EXPECT_EQ(c.stored_selector, camera.def().TestPatternGeneratorSelector.value) << c.selector;
    // Choosing a generator only switches which stored pattern is shown; no register is written for
    // it.
    EXPECT_EQ(0u, camera.cam().WriteCount());
  }
}

}  // namespace
}  // namespace test_gmax_test
