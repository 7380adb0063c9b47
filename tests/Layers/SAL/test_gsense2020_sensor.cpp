// The GSENSE2020 sensor access, timing generator, line period, exposure and
// training on a kit board with the kit's GSENSE chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/gsense_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/log_capture.h"

namespace test_gsense2020_sensor_test {
namespace {

using fakehw::GsenseChip;
using gsense_test::Entries;
using gsense_test::Writes;

// Failure injections in this file name the board unit by this constant, and it has to be the unit
// the camera helper opens, or an armed failure would never be hit.
constexpr uint32_t kUnit = sal_common_test::kUnit;

// The slots Train calls between two attempts, counted in order.
std::string g_slot_calls;

// The letter is added before the real handler runs, so an attempt counts even when the handler
// fails. Train reaches this function through the DisableSensor slot; a direct call of
// SAL_GSENSE2020_DisableSensor leaves no trace in the string.
int32_t CountedDisable(SAL_Context* ctx) {
  g_slot_calls += 'D';
  return SAL_GSENSE2020_DisableSensor(ctx);
}

// Counterpart of CountedDisable. A complete recovery between two training attempts appends "DE",
// so the string shows the order as well as the number of calls.
int32_t CountedEnable(SAL_Context* ctx) {
  g_slot_calls += 'E';
  return SAL_GSENSE2020_EnableSensor(ctx);
}

// Installed in the IsExposureTime_Settable slot to make that check say no whatever the context and
// value are.
int32_t RefuseExposure(SAL_Context*, float) { return GC_ERR_INVALID_VALUE; }

// A GSENSE2020 camera of model 200 with the file's slots installed: sensor
// register access, exposure, enable and disable (counted); 600 MHz, the
// line period limits of rolling shutter, exposure 0 to 10 s.
class Camera : public gsense_test::GsenseModelCamera {
 public:
  // The call string is global, so building a camera empties it, and it then speaks for every
  // camera used since. Mode comes last because it asks the handler for the minimum line period,
  // which needs the clock frequency set above.
  explicit Camera(const GsenseChip::Options& chip = {})
      : GsenseModelCamera(gsense_test::kModel, chip) {
    g_slot_calls.clear();
    SAL_Handlers& h = ctx()->handlers;
    h.SetSensorRegister = SAL_GSENSE2020_SetSensorRegister;
    h.GetSensorRegister = SAL_GSENSE2020_GetSensorRegister;
    h.SetExposureTime = SAL_GSENSE2020_SetExposureTime;
    h.DisableSensor = CountedDisable;
    h.EnableSensor = CountedEnable;
    SAL_CameraDefinition& d = def();
    d.DeviceClockFrequency.value = gsense_test::kClockHz;
    d.ExposureTime.available = 1;
    d.ExposureTime.min = 0.0f;
    d.ExposureTime.max = 10000000.0f;
    // 81.6 us is 4080 units of 0.02 us. Only the maximum is set by hand, because the minimum
    // depends on the mode and is stored by SAL_GSENSE2020_GetSensorLinePeriod_Min, which Mode
    // calls.
    d.SensorLinePeriod.max = 81.6f;
    Mode(SAL_SHUTTER_ROLLING);
  }

  // The shutter mode and binning; the line period at the mode's minimum.
  void Mode(uint32_t shutter, uint32_t binning_h = 1, uint32_t binning_v = 1) {
    // All three fields must be set before the minimum is asked for, since the handler picks it
    // from them. Rolling without binning gives 10.68 us, rolling with binning 11.48 us and global
    // 2.6 us.
    def().SensorShutterMode.value = shutter;
    def().BinningHorizontal.value = binning_h;
    def().BinningVertical.value = binning_v;
    float minimum = 0.0f;
    // With a shutter mode the handler refuses, the line period keeps its previous value and no
    // test failure is raised here.
    if (SAL_GSENSE2020_GetSensorLinePeriod_Min(ctx(), &minimum) == GC_ERR_SUCCESS) {
      def().SensorLinePeriod.value = minimum;
    }
  }

  // Register 64 as written, without logging the write.
  void Control(uint32_t word) {
    // ASSERT_EQ returns from this helper only, so after a failed write the log is not cleared and
    // the calling test still goes on. Clearing the log lets control_words() start with the first
    // write of the code under test.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_Common_WriteReg(ctx(), SAL_GSENSE2020_REG_CONTROL, word));
    chip().ClearLog();
  }

  // Shorthand for the board's record of one register, which is separate from the chip's own log:
  // it holds raw words, while chip().writes() holds decoded sensor writes.
  std::vector<uint32_t> WritesTo(uint32_t reg) { return cam().WritesTo(reg); }
};

// ---------------------------------------------------------------------------
// Sensor register writes

TEST(Gsense2020SensorWrite, SendsMaskAndValueThenTheCommandAndWaitsForTheBusyBits) {
  // The data word carries the mask in its upper half and the value in its lower half: mask 0x00FF
  // with value 0x120F3 gives 0x00FF20F3. The command is 0x1000000 plus the address, and a non-zero
  // wait adds 0x2000000, so address 15 with wait gives 0x300000F.
  struct Case {
    uint32_t wait;
    uint32_t mask;
    uint32_t address;
    uint32_t value;
    uint32_t data_word;
    uint32_t command;
  };
  const Case cases[] = {
      {1, 0xFFFF, 15, 0x7CC7, 0xFFFF7CC7u, 0x3000000u + 15},
      {0, 0xFFFC, 9, 0x6C90, 0xFFFC6C90u, 0x1000000u + 9},
      {1, 0x00FF, 10, 0x120F3, 0x00FF20F3u, 0x3000000u + 10},  // value cut to 16 bits
      {0, 0xFFFF, 0, 0, 0xFFFF0000u, 0x1000000u},
  };
  for (const Case& c : cases) {
    GsenseChip::Options options;
    // Busy for several reads, so a handler that looks once and goes on would be caught. With zero
    // busy reads the second write below would succeed even without any polling.
    options.write_busy_reads = 3;
    options.wait_busy_reads = 2;
    Camera camera(options);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_SetSensorRegisterInternal(camera.ctx(), c.wait, c.mask,
                                                                       c.address, c.value))
        << c.address;
    // A second write right after: executed only when the first one's busy
    // bits were awaited.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_SetSensorRegisterInternal(camera.ctx(), c.wait, 0xFFFF,
                                                                       c.address, 0x0102));
    // Both data words must appear in call order, and nothing else may be written to the data
    // register.
    EXPECT_EQ(std::vector<uint32_t>({c.data_word, 0xFFFF0102u}),
              camera.WritesTo(SAL_GSENSE2020_REG_DATA))
        << c.address;
    // Only the first command is compared, because the second write uses the same address and wait
    // flag and so has the same command word.
    EXPECT_EQ(c.command, camera.chip().command_words().at(0)) << c.address;
    // The chip lists here the commands it got while busy. An empty list is the proof that the
    // first write was waited for before the second was sent.
    EXPECT_TRUE(camera.chip().ignored_commands().empty()) << c.address;
    // The chip holds 16 bits, so 0x120F3 has to arrive as 0x20F3; the cast makes the same cut for
    // the expected value.
    const uint16_t value16 = static_cast<uint16_t>(c.value);
    EXPECT_EQ((Writes{{c.address, static_cast<uint16_t>(c.mask), value16, c.wait != 0},
                      {c.address, 0xFFFF, 0x0102, c.wait != 0}}),
              camera.chip().writes())
        << c.address;
  }
}

// The slot takes no mask or wait argument, so the test pins what it passes on: mask 0xFFFF and
// wait on. The register starts as 0xAAAA so that any old bit surviving the write would show in the
// final 0x000E.
TEST(Gsense2020SensorWrite, TheSlotWritesWholeRegistersAndWaits) {
  Camera camera;
  camera.chip().SetReg(4, 0xAAAA);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_SetSensorRegister(camera.ctx(), 4, 0x000E));
  EXPECT_EQ((Writes{{4, 0xFFFF, 0x000E, true}}), camera.chip().writes());
  EXPECT_EQ(0x000Eu, camera.chip().Reg(4));
}

// Writes accept addresses 0 to 15. Reads accept one more, 255, which other tests read; that is why
// 254 and not 255 is the high address refused here. The log prints addresses in hex, so 16 appears
// as 10 and 254 as fe.
TEST(Gsense2020SensorAccess, AddressesOutsideTheSensorAreRefusedBeforeAnyAccess) {
  Camera camera;
  uint32_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GSENSE2020_SetSensorRegister(camera.ctx(), 16, 1));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GSENSE2020_SetSensorRegister(camera.ctx(), 255, 1));
  });
  EXPECT_NE(
      std::string::npos,
      log.find("SAL_GSENSE2020_SetSensorRegisterInternal Error: Address 10 is out of range\n"))
      << log;
  EXPECT_NE(
      std::string::npos,
      log.find("SAL_GSENSE2020_SetSensorRegisterInternal Error: Address ff is out of range\n"))
      << log;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GSENSE2020_GetSensorRegister(camera.ctx(), 16, &value));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              SAL_GSENSE2020_GetSensorRegister(camera.ctx(), 254, &value));
  });
  EXPECT_NE(
      std::string::npos,
      log.find("SAL_GSENSE2020_GetSensorRegisterInternal Error: Address fe is out of range\n"))
      << log;
  // The refusal must come before the data register is loaded as well as before the command, so
  // both records have to stay empty.
  EXPECT_TRUE(camera.chip().command_words().empty());
  EXPECT_TRUE(camera.WritesTo(SAL_GSENSE2020_REG_DATA).empty());
}

// ---------------------------------------------------------------------------
// Sensor register reads

TEST(Gsense2020SensorRead, ReadsSixteenBitsAfterTheReadBusyBitClears) {
  // Both busy phases are made to last, the refresh for two reads and the register read for four. A
  // value taken too early or a command sent too early would then fail the checks below.
  GsenseChip::Options options;
  options.read_busy_reads = 4;
  options.wait_busy_reads = 2;
  options.registers = {{3, 0xBEEF}, {255, 0x051C}};
  Camera camera(options);
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetSensorRegister(camera.ctx(), 3, &value));
  EXPECT_EQ(0xBEEFu, value);
  // The 1 asks for a refresh, as the slot does by itself. Address 255 lies outside the writable
  // range but is a legal read.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetSensorRegisterInternal(camera.ctx(), 1, 255, &value));
  EXPECT_EQ(0x051Cu, value);
  EXPECT_EQ((std::vector<uint32_t>{3, 255}), camera.chip().reads());
  EXPECT_TRUE(camera.chip().ignored_commands().empty());
}

// The refresh comes before every read of the slot, and before a read
// without refresh only when register 65 shows bit 30.
TEST(Gsense2020SensorRead, RefreshesWhenAskedOrWhenTheInterfaceAsksForIt) {
  // A refresh is the command 0x8000000 and a read is 0x4000000 plus the address, so reading
  // register 9 gives 0x4000009. When both reasons for a refresh hold, it is still sent once.
  struct Case {
    const char* label;
    uint32_t refresh;
    bool pending;
    std::vector<uint32_t> commands;
  };
  const Case cases[] = {
      {"refresh asked", 1, false, {0x8000000u, 0x4000009u}},
      {"refresh asked and pending", 1, true, {0x8000000u, 0x4000009u}},
      {"pending", 0, true, {0x8000000u, 0x4000009u}},
      {"neither", 0, false, {0x4000009u}},
  };
  for (const Case& c : cases) {
    GsenseChip::Options options;
    options.refresh_pending = c.pending;
    options.wait_busy_reads = 3;
    options.registers = {{9, 0x80FC}};
    Camera camera(options);
    uint32_t value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_GSENSE2020_GetSensorRegisterInternal(camera.ctx(), c.refresh, 9, &value))
        << c.label;
    EXPECT_EQ(0x80FCu, value) << c.label;
    EXPECT_EQ(c.commands, camera.chip().command_words()) << c.label;
    EXPECT_TRUE(camera.chip().ignored_commands().empty()) << c.label;
  }
  // Through the slot every read refreshes first.
  Camera camera;
  uint32_t value = 0;
  // Three reads of the same register give three pairs of commands, so an earlier refresh is never
  // taken as good enough for a later read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetSensorRegister(camera.ctx(), 2, &value));
  }
  EXPECT_EQ((std::vector<uint32_t>{0x8000000u, 0x4000002u, 0x8000000u, 0x4000002u, 0x8000000u,
                                   0x4000002u}),
            camera.chip().command_words());
}

// The raw count is turned into degrees by subtracting 1209.2 and dividing by 3.9327: 1308 gives
// 98.8 / 3.9327, about 25.12. The command list shows that the count comes from register 255 after
// a refresh.
TEST(Gsense2020SensorRead, TemperatureOfRegister255) {
  GsenseChip::Options options;
  options.registers = {{255, 1308}};
  Camera camera(options);
  float celsius = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetSensorTemperatureRaw(camera.ctx(), &celsius));
  // The expected value is computed in double and then cut to float. EXPECT_FLOAT_EQ allows the
  // last few bits to differ, and the next check guards against a formula that is wrong on both
  // sides.
  EXPECT_FLOAT_EQ(static_cast<float>((1308.0 - 1209.2) / 3.9327), celsius);
  EXPECT_NEAR(25.122, celsius, 0.001);
  EXPECT_EQ((std::vector<uint32_t>{0x8000000u, 0x40000FFu}), camera.chip().command_words());

  // The context is valid here, so the refusal can only come from the null result pointer.
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              SAL_GSENSE2020_GetSensorTemperatureRaw(camera.ctx(), nullptr));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: sensor_temperature is zero in:../Layers/SAL/B/"
                     "SAL_GSENSE2020_Handlers SAL_GSENSE2020_GetSensorTemperatureRaw/Line:"))
      << log;
}

// ---------------------------------------------------------------------------
// Busy polls: read, bound, bit

// Without an armed operation timer every poll still ends, after 5000 ms of
// its own.
TEST(Gsense2020BusyPoll, AStuckBusyBitTimesOutAfter5000msWithoutAnArmedTimer) {
  // The three flags choose what never becomes ready, and run makes the call that has to wait for
  // it. The function field is the name expected in the log: calls through the slots are reported
  // under the Internal function that does the polling.
  struct Case {
    const char* label;
    bool stuck_66;
    bool stuck_65;
    bool never_enters;
    std::function<int32_t(SAL_Context*)> run;
    const char* function;
  };
  // Arguments are picked so that each call meets its stuck condition: wait 0 leaves only the data
  // busy bit to poll, and refresh 0 keeps the plain read from polling the command bit. The two
  // slot calls bring the wait and the refresh in.
  const std::vector<Case> cases = {
      {"write, data busy", true, false, false,
       [](SAL_Context* c) { return SAL_GSENSE2020_SetSensorRegisterInternal(c, 0, 0xFFFF, 3, 1); },
       "SAL_GSENSE2020_SetSensorRegisterInternal"},
      {"write and wait, command busy", false, true, false,
       [](SAL_Context* c) { return SAL_GSENSE2020_SetSensorRegister(c, 3, 1); },
       "SAL_GSENSE2020_SetSensorRegisterInternal"},
      {"read, data busy", true, false, false,
       [](SAL_Context* c) {
         uint32_t v = 0;
         return SAL_GSENSE2020_GetSensorRegisterInternal(c, 0, 3, &v);
       },
       "SAL_GSENSE2020_GetSensorRegisterInternal"},
      {"refresh, command busy", false, true, false,
       [](SAL_Context* c) {
         uint32_t v = 0;
         return SAL_GSENSE2020_GetSensorRegister(c, 3, &v);
       },
       "SAL_GSENSE2020_GetSensorRegisterInternal"},
      {"timing generator never enters", false, false, true,
       [](SAL_Context* c) { return SAL_GSENSE2020_InitTimingGenerator(c, 600); },
       "SAL_GSENSE2020_InitTimingGenerator"},
  };
  for (const Case& c : cases) {
    // A missing timer and a zeroed one that was never started must behave alike, both falling back
    // to the handler's own bound.
    for (const bool null_timer : {true, false}) {
      GsenseChip::Options options;
      options.stuck_busy_66 = c.stuck_66;
      options.stuck_busy_65 = c.stuck_65;
      options.tg_never_enters = c.never_enters;
      Camera camera(options);
      // Board accesses are given a cost on the fake clock, so time passes while the handler polls
      // and no real waiting is needed.
      camera.cam().board().SetAccessCost(1);
      TimeoutTimer disarmed{};
      camera.ctx()->op_timer = null_timer ? nullptr : &disarmed;
      const uint32_t begin = camera.clock().Now();
      int32_t result = 0;
      const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = c.run(camera.ctx()); });
      EXPECT_EQ(GC_ERR_TIMEOUT, result) << c.label;
      const uint32_t elapsed = camera.clock().Now() - begin;
      // The poll may not give up early, hence the exact lower limit. The 10 ms above it leave room
      // for the accesses before the poll starts and for the last read that crosses the bound.
      EXPECT_GE(elapsed, 5000u) << c.label;
      EXPECT_LE(elapsed, 5010u) << c.label;
      // Only the first digits are matched, because the exact number of milliseconds depends on how
      // many accesses the call made.
      EXPECT_NE(std::string::npos, log.find("kvFGenTL Error Timeout after 50")) << c.label << log;
      EXPECT_NE(std::string::npos, log.find(std::string("ms in fn:") + c.function + "\n"))
          << c.label << log;
      // A second message is expected besides the timeout line: the check of the poll's result logs
      // the same function name again.
      EXPECT_NE(std::string::npos,
                log.find(std::string("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/"
                                     "SAL/B/SAL_GSENSE2020_Handlers ") +
                         c.function + "/Line:"))
          << c.label << log;
    }
  }
}

// The armed timer takes the place of the 5000 ms fallback. With 300 ms set, the call has to end by
// 303 ms, where the small margin covers the accesses around the bound.
TEST(Gsense2020BusyPoll, AnArmedTimerBoundsThePoll) {
  GsenseChip::Options options;
  options.stuck_busy_66 = true;
  Camera camera(options);
  camera.cam().board().SetAccessCost(1);
  TimeoutTimer_Start(&camera.timer(), 300);
  const uint32_t begin = camera.clock().Now();
  EXPECT_EQ(GC_ERR_TIMEOUT, SAL_GSENSE2020_SetSensorRegister(camera.ctx(), 3, 1));
  EXPECT_LE(camera.clock().Now() - begin, 303u);
}

// The bound is tested after the read and before the bit: an expired timer
// answers -1011 even though the read shows the interface idle.
TEST(Gsense2020BusyPoll, AnExpiredTimerTimesOutEvenWhenTheReadShowsIdle) {
  // The default chip options have no busy reads, so the expired timer is the only possible reason
  // for the timeout. Starting it with 5 ms and advancing by 10 gives the "after 10ms" in the log.
  Camera camera;
  TimeoutTimer_Start(&camera.timer(), 5);
  camera.clock().Advance(10);
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_TIMEOUT,
              SAL_GSENSE2020_SetSensorRegisterInternal(camera.ctx(), 0, 0xFFFF, 3, 7));
  });
  EXPECT_NE(
      std::string::npos,
      log.find(
          "kvFGenTL Error Timeout after 10ms in fn:SAL_GSENSE2020_SetSensorRegisterInternal\n"))
      << log;
  // The write went out and the chip (no busy reads) showed bit 31 clear.
  EXPECT_EQ((Writes{{3, 0xFFFF, 7, false}}), camera.chip().writes());

  // The timer is not started again, so it is still expired for the read and for the timing
  // generator call below.
  uint32_t value = 0;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_TIMEOUT, SAL_GSENSE2020_GetSensorRegisterInternal(camera.ctx(), 0, 3, &value));
  });
  EXPECT_NE(std::string::npos, log.find("in fn:SAL_GSENSE2020_GetSensorRegisterInternal\n")) << log;
  EXPECT_EQ(GC_ERR_TIMEOUT, SAL_GSENSE2020_InitTimingGenerator(camera.ctx(), 600));
  // The generator was entered, then nothing more: no line length, no entries.
  EXPECT_EQ(std::vector<uint32_t>{SAL_GSENSE2020_TG_ENTER}, camera.chip().tg_words());
}

// ---------------------------------------------------------------------------
// Enable, disable, reset pulse

TEST(Gsense2020Control, EnableDisableAndTheResetPulseKeepTheOtherBits) {
  // Bits 2 and 6 have to survive in 0x47: disable clears bits 0 and 1 and leaves 0x44. Enable sets
  // bit 0 (0x46 becomes 0x47) and then pulses bit 1 low and high through 0x45 and 0x47. The pulse
  // ends with bit 1 set even when it began clear, so 0x01 ends as 0x03.
  struct Case {
    const char* label;
    std::function<int32_t(SAL_Context*)> run;
    uint32_t before;
    std::vector<uint32_t> words;
    uint32_t elapsed_ms;
  };
  const std::vector<Case> cases = {
      {"disable", SAL_GSENSE2020_DisableSensor, 0x47, {0x44}, 2},
      {"enable", SAL_GSENSE2020_EnableSensor, 0x46, {0x47, 0x45, 0x47}, 4},
      {"reset pulse", SAL_GSENSE2020_SensorResetPulse, 0x0F, {0x0D, 0x0F}, 3},
      {"reset pulse from low", SAL_GSENSE2020_SensorResetPulse, 0x01, {0x01, 0x03}, 3},
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.Control(c.before);
    const uint32_t begin = camera.clock().Now();
    EXPECT_EQ(GC_ERR_SUCCESS, c.run(camera.ctx())) << c.label;
    EXPECT_EQ(c.words, camera.chip().control_words()) << c.label;
    // The clock is fake, so the waits can be compared exactly. The pulse alone takes 3 ms and
    // enable, which contains it, takes 4.
    EXPECT_EQ(c.elapsed_ms, camera.clock().Now() - begin) << c.label;
    // None of these words may set the training start bit, 0x10, which would start a training as a
    // side effect.
    EXPECT_EQ(0, camera.chip().trainings()) << c.label;
  }
}

// The control word is changed by reading it, altering bits and writing it back. If the read fails
// there is no valid word to build on, and a write would overwrite the other bits with made-up
// values, so the handler has to stop.
TEST(Gsense2020Control, AFailedReadWritesNothing) {
  Camera camera;
  camera.Control(0x46);
  camera.cam().board().FailNext(kUnit, SAL_GSENSE2020_REG_CONTROL, fakehw::Board::Access::kRead);
  const std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { EXPECT_NE(GC_ERR_SUCCESS, SAL_GSENSE2020_EnableSensor(camera.ctx())); });
  EXPECT_TRUE(camera.chip().control_words().empty());
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                     "SAL_GSENSE2020_Handlers SAL_GSENSE2020_EnableSensor/Line:"))
      << log;
}

// ---------------------------------------------------------------------------
// Timing generator

// The global shutter rows of the timing table (position, data word).
struct Row {
  uint32_t position;
  uint32_t data;
};

// The global-shutter program as the generator holds it for a line of 130
// units: no row at 4094, the row at 128 unchanged, the last row at 129, two
// closing entries.
const Entries kGlobal130 = {
    {0, 0, 0x40000},     {1, 1, 0x40100},    {2, 4, 0x50102},    {3, 5, 0x50006},
    {4, 6, 0x50406},     {5, 7, 0x50086},    {6, 8, 0x50286},    {7, 9, 0x57A87},
    {8, 10, 0x57A87},    {9, 18, 0x57887},   {10, 20, 0x57C87},  {11, 21, 0x57887},
    {12, 22, 0x57A87},   {13, 26, 0x57A87},  {14, 28, 0x57A87},  {15, 29, 0x57A87},
    {16, 30, 0x57A87},   {17, 45, 0x51A87},  {18, 63, 0x50287},  {19, 66, 0x58206},
    {20, 69, 0x51A06},   {21, 126, 0x51A06}, {22, 127, 0x50202}, {23, 128, 0x40000},
    {24, 129, 0x140020}, {25, 0, 0},         {26, 0, 0},
};

// At 131 units: bit 1 on the row at 128, the 4094 row at 129, the last at
// 130.
const Entries kGlobal131 = {
    {0, 0, 0x40000},    {1, 1, 0x40100},     {2, 4, 0x50102},    {3, 5, 0x50006},
    {4, 6, 0x50406},    {5, 7, 0x50086},     {6, 8, 0x50286},    {7, 9, 0x57A87},
    {8, 10, 0x57A87},   {9, 18, 0x57887},    {10, 20, 0x57C87},  {11, 21, 0x57887},
    {12, 22, 0x57A87},  {13, 26, 0x57A87},   {14, 28, 0x57A87},  {15, 29, 0x57A87},
    {16, 30, 0x57A87},  {17, 45, 0x51A87},   {18, 63, 0x50287},  {19, 66, 0x58206},
    {20, 69, 0x51A06},  {21, 126, 0x51A06},  {22, 127, 0x50202}, {23, 128, 0x40002},
    {24, 129, 0x40000}, {25, 130, 0x140020}, {26, 0, 0},         {27, 0, 0},
};

// Table rows at the line end move with the length: the last goes to length - 1 and the 4094 row to
// length - 2. At 131 units that is 130 and 129. At 130 units the 4094 row would land on 128, where
// a row already sits, so it is left out and 25 rows remain instead of 26.
TEST(Gsense2020TimingGenerator, GlobalShutterAtTheShortestLineAndOneUnitLonger) {
  struct Case {
    uint32_t length;
    const Entries* entries;
  };
  for (const Case& c : {Case{130, &kGlobal130}, Case{131, &kGlobal131}}) {
    GsenseChip::Options options;
    // The generator needs three reads before it reports that it is in programming mode, so the
    // handler has to poll before it sends the length and the rows.
    options.tg_enter_reads = 3;
    Camera camera(options);
    camera.Mode(SAL_SHUTTER_GLOBAL);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_InitTimingGenerator(camera.ctx(), c.length))
        << c.length;
    EXPECT_EQ(*c.entries, camera.chip().tg_entries()) << c.length;
    EXPECT_EQ(c.length, camera.chip().tg_line_length()) << c.length;
    EXPECT_EQ(1, camera.chip().tg_sessions()) << c.length;
    // Leaving programming mode is part of the job: one session is opened and it must be closed
    // again when the handler returns.
    EXPECT_FALSE(camera.chip().tg_programming()) << c.length;
    // Every entry's data word goes out with bit 31, the closing ones as 0.
    const std::vector<uint32_t> data = camera.WritesTo(SAL_GSENSE2020_REG_TG_DATA);
    // The sizes must match before the first and last words mean anything, so this check ends the
    // test on a mismatch.
    ASSERT_EQ(c.entries->size(), data.size()) << c.length;
    EXPECT_EQ(0x80040000u, data.front()) << c.length;
    EXPECT_EQ(0u, data.back()) << c.length;
    const std::vector<uint32_t> control = camera.WritesTo(SAL_GSENSE2020_REG_TG_CONTROL);
    // The control words begin with the request to enter, then carry the line length less 4, and
    // end with 0 to leave. For 130 units the second word is 0x60000000 + 126.
    EXPECT_EQ(0x20000000u, control.front()) << c.length;
    EXPECT_EQ(0x60000000u + c.length - 4, control.at(1)) << c.length;
    EXPECT_EQ(0u, control.back()) << c.length;
  }
}

// The mode follows the shutter mode and binning; rows from the line end
// land relative to the line length.
TEST(Gsense2020TimingGenerator, TheShutterModeAndBinningChooseTheRows) {
  // The rows field counts table rows without the two closing entries. The second entry tells
  // rolling (0x40013) from global (0x40100), and the last one tells plain rolling (0x180031) from
  // binned (0x180011). Its position is the length less 1, so 534 gives 533.
  struct Case {
    const char* label;
    uint32_t shutter;
    uint32_t binning_h;
    uint32_t binning_v;
    uint32_t length;
    size_t rows;
    GsenseChip::TgEntry second;
    GsenseChip::TgEntry last;
  };
  const Case cases[] = {
      {"rolling", SAL_SHUTTER_ROLLING, 1, 1, 534, 45, {1, 1, 0x40013}, {44, 533, 0x180031}},
      {"rolling, long line",
       SAL_SHUTTER_ROLLING,
       1,
       1,
       4080,
       45,
       {1, 1, 0x40013},
       {44, 4079, 0x180031}},
      {"rolling, binning horizontal",
       SAL_SHUTTER_ROLLING,
       2,
       1,
       574,
       49,
       {1, 1, 0x40013},
       {48, 573, 0x180011}},
      {"rolling, binning vertical",
       SAL_SHUTTER_ROLLING,
       1,
       2,
       600,
       49,
       {1, 1, 0x40013},
       {48, 599, 0x180011}},
      {"global ignores binning",
       SAL_SHUTTER_GLOBAL,
       2,
       2,
       200,
       26,
       {1, 1, 0x40100},
       {25, 199, 0x140020}},
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.Mode(c.shutter, c.binning_h, c.binning_v);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_InitTimingGenerator(camera.ctx(), c.length))
        << c.label;
    const Entries entries = camera.chip().tg_entries();
    // Fatal on purpose: the checks below index up to rows + 1, which would run past the end of a
    // shorter list.
    ASSERT_EQ(c.rows + 2, entries.size()) << c.label;
    EXPECT_EQ(c.second, entries[1]) << c.label;
    EXPECT_EQ(c.last, entries[c.rows - 1]) << c.label;
    // The two closing entries go on with the running index but have position and data 0, so with
    // 45 rows they are entries 45 and 46.
    EXPECT_EQ((GsenseChip::TgEntry{static_cast<uint32_t>(c.rows), 0, 0}), entries[c.rows])
        << c.label;
    EXPECT_EQ((GsenseChip::TgEntry{static_cast<uint32_t>(c.rows + 1), 0, 0}), entries[c.rows + 1])
        << c.label;
    EXPECT_EQ(c.length, camera.chip().tg_line_length()) << c.label;
  }
}

// Two ways to fail, at different depths. An unknown shutter mode must be found before the
// generator is entered, so no word goes out at all. A failed row write is found only after
// entering, and then no further row and no closing word may follow.
TEST(Gsense2020TimingGenerator, RefusesAnUnknownShutterModeAndStopsAtAFailedWrite) {
  Camera camera;
  camera.def().SensorShutterMode.value = SAL_SHUTTER_GLOBAL_RESET_RELEASE;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GSENSE2020_InitTimingGenerator(camera.ctx(), 600));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSENSE2020_InitTimingGenerator Error: invalid sensor_shutter_mode:2\n"))
      << log;
  EXPECT_TRUE(camera.chip().tg_words().empty());

  // Back to a mode the handler accepts, so the second failure comes from the refused write alone.
  camera.Mode(SAL_SHUTTER_ROLLING);
  camera.cam().board().FailNext(kUnit, SAL_GSENSE2020_REG_TG_DATA, fakehw::Board::Access::kWrite);
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_NE(GC_ERR_SUCCESS, SAL_GSENSE2020_InitTimingGenerator(camera.ctx(), 600));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                     "SAL_GSENSE2020_Handlers SAL_GSENSE2020_InitTimingGenerator/Line:"))
      << log;
  // Entered and given its length, then nothing more.
  EXPECT_EQ((std::vector<uint32_t>{0x20000000u, 0x60000000u + 596}), camera.chip().tg_words());
}

// ---------------------------------------------------------------------------
// Line period

TEST(Gsense2020LinePeriod, TheMinimumFollowsTheModeAt600MHz) {
  // Each minimum is a whole number of 0.02 us units: 2.6 us is 130, 10.68 us is 534 and 11.48 us
  // is 574. Binning in either direction is enough to choose the longer binned minimum.
  struct Case {
    uint32_t shutter;
    uint32_t binning_h;
    uint32_t binning_v;
    float minimum_us;
  };
  const Case cases[] = {
      {SAL_SHUTTER_GLOBAL, 1, 1, 2.6f},
      {SAL_SHUTTER_ROLLING, 1, 1, 10.68f},
      {SAL_SHUTTER_ROLLING, 2, 1, 11.48f},
      {SAL_SHUTTER_ROLLING, 1, 2, 11.48f},
  };
  for (const Case& c : cases) {
    Camera camera;
    // The fields are set directly because Mode calls the function under test, which would store
    // the minimum before the test asks for it.
    camera.def().SensorShutterMode.value = c.shutter;
    camera.def().BinningHorizontal.value = c.binning_h;
    camera.def().BinningVertical.value = c.binning_v;
    float minimum = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetSensorLinePeriod_Min(camera.ctx(), &minimum));
    EXPECT_FLOAT_EQ(c.minimum_us, minimum) << c.shutter << c.binning_h << c.binning_v;
    // Besides returning the minimum, the handler stores it as the lower limit of the line period,
    // which SetSensorLinePeriod reports in its range message.
    EXPECT_EQ(minimum, camera.def().SensorLinePeriod.min);
  }

  Camera camera;
  float minimum = 0.0f;
  // A value that matches no handled mode. It is refused with INVALID_VALUE, while the null pointer
  // further down gives INVALID_PARAMETER.
  camera.def().SensorShutterMode.value = 7;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GSENSE2020_GetSensorLinePeriod_Min(camera.ctx(), &minimum));
  });
  EXPECT_NE(
      std::string::npos,
      log.find("SAL_GSENSE2020_GetSensorLinePeriod_Min Error: invalid sensor_shutter_mode:7\n"));
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              SAL_GSENSE2020_GetSensorLinePeriod_Min(camera.ctx(), nullptr));
  });
  EXPECT_NE(std::string::npos, log.find("kvFGenTL Fatal error: line_period_us_min is zero in:"))
      << log;
}

// Rolling shutter at 600 MHz runs from 10.68 us (534 units) to 81.6 us
// (4080 units); global shutter from 2.6 us (130 units).
TEST(Gsense2020LinePeriod, LoadsTheTimingOfTheRoundedLengthAndReappliesTheExposure) {
  // Units are the period divided by 0.02 us and rounded, so 10.7 us gives 535. For the exposure,
  // 1000 us is 50000 units; less the rolling offset of 385 and divided by 534 that is 92.9,
  // rounded to 93, plus one is 94. Below the minimum the period is raised and a warning logged;
  // 82.5 us, slightly above the maximum, passes unchanged.
  struct Case {
    const char* label;
    uint32_t shutter;
    float period_us;
    uint32_t units;
    uint32_t exposure_lines;  // of the 1000 us exposure, plus one
    bool limited;
  };
  const Case cases[] = {
      {"rolling minimum", SAL_SHUTTER_ROLLING, 10.68f, 534, 94, false},
      {"rolling maximum", SAL_SHUTTER_ROLLING, 81.6f, 4080, 13, false},
      {"rolling, rounded", SAL_SHUTTER_ROLLING, 10.7f, 535, 94, false},
      {"rolling, below the minimum", SAL_SHUTTER_ROLLING, 5.0f, 534, 94, true},
      {"just below max + 1", SAL_SHUTTER_ROLLING, 82.5f, 4125, 13, false},
      {"global minimum", SAL_SHUTTER_GLOBAL, 2.6f, 130, 385, false},
      {"global, below the minimum", SAL_SHUTTER_GLOBAL, 1.0f, 130, 385, true},
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.Mode(c.shutter);
    // The exposure register counts lines, so the same time needs a new count whenever the line
    // length changes. The handler takes the time to keep from this field.
    camera.def().ExposureTime.value = 1000.0f;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = SAL_GSENSE2020_SetSensorLinePeriod(camera.ctx(), c.period_us);
    });
    ASSERT_EQ(GC_ERR_SUCCESS, result) << c.label << log;
    EXPECT_EQ(c.units, camera.chip().tg_line_length()) << c.label;
    EXPECT_EQ(1, camera.chip().tg_sessions()) << c.label;
    // The stored period is worked out from the loaded units, not copied from the request: a
    // request of 5 us leaves 10.68 us here.
    EXPECT_FLOAT_EQ(static_cast<float>(c.units) * 0.02f, camera.def().SensorLinePeriod.value)
        << c.label;
    // Exactly one exposure write is expected, with the count that belongs to the new line length.
    EXPECT_EQ(std::vector<uint32_t>{c.exposure_lines}, camera.WritesTo(SAL_GSENSE2020_REG_EXPOSURE))
        << c.label;
    // The comparison works both ways: the warning must be there for a raised period and must be
    // missing for all the others.
    EXPECT_EQ(c.limited, log.find("SAL_GSENSE2020_SetSensorLinePeriod Warning: Line period") !=
                             std::string::npos)
        << c.label << log;
  }
}

// Both refusals have to come before the timing generator and the exposure register are touched, or
// the sensor would be left with a timing that the stored period does not describe.
TEST(Gsense2020LinePeriod, RefusesWhileAcquiringAndAboveTheMaximum) {
  Camera camera;
  camera.ctx()->acquisition_running = 1;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_GSENSE2020_SetSensorLinePeriod(camera.ctx(), 20.0f));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSENSE2020_SetSensorLinePeriod ERROR: acquisition is running\n"));
  // The flag is cleared so that the next refusal can only come from the range check.
  camera.ctx()->acquisition_running = 0;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    // With a maximum of 81.6 us, 82.5 us is accepted by another test and 82.7 us is not, so the
    // limit lies one microsecond above the maximum. The odd digits in the message, such as
    // 82.699997, are the nearest float values.
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GSENSE2020_SetSensorLinePeriod(camera.ctx(), 82.7f));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSENSE2020_SetSensorLinePeriod ERROR: Line period 82.699997us is out of "
                     "range (10.680000us, 81.599998us)\n"))
      << log;
  EXPECT_TRUE(camera.chip().tg_words().empty());
  EXPECT_TRUE(camera.WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());
}

// ---------------------------------------------------------------------------
// Exposure

TEST(Gsense2020Exposure, CountsAndTimesConvertWithTheModesOffset) {
  // Lines are (time / u - K) / line length, rounded, and never below 0. Rolling, 1000 us: (50000 -
  // 385) / 534 = 92.9, so 93 lines. Back: (93 x 534 + 385) x 0.02 = 1000.94, rounded to 1001. The
  // way back does not return the input exactly, because a line is far longer than a microsecond.
  struct Case {
    const char* label;
    uint32_t shutter;
    uint32_t binning;
    uint32_t time_us;
    uint32_t lines;    // of time_us
    uint32_t back_us;  // lines converted back
  };
  // u = 0.02 us; K = 385 rolling (7.7 us), 127 global (2.54 us), 270 binned
  // (5.4 us); the line is the mode's minimum.
  const Case cases[] = {
      {"rolling", SAL_SHUTTER_ROLLING, 1, 1000, 93, 1001},
      {"rolling, shorter than the offset", SAL_SHUTTER_ROLLING, 1, 7, 0, 8},
      {"rolling, nothing", SAL_SHUTTER_ROLLING, 1, 0, 0, 8},
      {"global", SAL_SHUTTER_GLOBAL, 1, 100, 37, 99},
      {"global, shorter than the offset", SAL_SHUTTER_GLOBAL, 1, 2, 0, 3},
      {"binned", SAL_SHUTTER_ROLLING, 2, 1000, 87, 1004},
      {"binned, shorter than the offset", SAL_SHUTTER_ROLLING, 2, 5, 0, 5},
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.Mode(c.shutter, c.binning);
    // Starts at a value no case expects, so a result of 0 proves that the handler wrote it.
    uint32_t lines = 99;
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs(camera.ctx(), c.time_us, &lines))
        << c.label;
    EXPECT_EQ(c.lines, lines) << c.label;
    uint32_t back = 0;
    // Converts the count just obtained, not the expected one, so the two functions are tested as a
    // pair with the same mode and line period.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts(camera.ctx(), lines, &back))
        << c.label;
    EXPECT_EQ(c.back_us, back) << c.label;
  }
}

// The register holds the line count plus one, so the smallest value written is 1. For 81.6 us the
// fraction is dropped first: (4050 - 385) / 534 = 6.9, so 7 lines and register value 8. Reading
// back gives (7 x 534 + 385) x 0.02 = 82.46, rounded to 82.
TEST(Gsense2020Exposure, SetWritesLinesPlusOneAndGetReadsThemBack) {
  struct Case {
    float time_us;
    uint32_t reg72;
    float read_back_us;
  };
  const Case cases[] = {
      {1000.0f, 94, 1001.0f}, {1000.9f, 94, 1001.0f},  // whole microseconds only
      {5.0f, 1, 8.0f},                                 // shorter than u x K: no lines
      {0.0f, 1, 8.0f},        {81.6f, 8, 82.0f},
  };
  for (const Case& c : cases) {
    Camera camera;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_SetExposureTime(camera.ctx(), c.time_us)) << c.time_us;
    EXPECT_EQ(std::vector<uint32_t>{c.reg72}, camera.WritesTo(SAL_GSENSE2020_REG_EXPOSURE))
        << c.time_us;
    // The definition keeps the time as asked for, fraction included. The time the sensor really
    // uses is found only by reading the register back.
    EXPECT_EQ(c.time_us, camera.def().ExposureTime.value);
    float read = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetExposureTime(camera.ctx(), &read));
    EXPECT_EQ(c.read_back_us, read) << c.time_us;
  }
  // A register holding 0 reads back u x K rounded, as 1 does.
  for (const uint32_t reg72 : {0u, 1u}) {
    // With 0 in the register there is no line to subtract the one from; in unsigned arithmetic 0 -
    // 1 would be a huge count. Both values must therefore read as zero lines, leaving the offset
    // alone: 7.7 us, rounded to 8.
    Camera camera;
    camera.cam().SetReg(SAL_GSENSE2020_REG_EXPOSURE, reg72);
    float read = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetExposureTime(camera.ctx(), &read));
    EXPECT_EQ(8.0f, read) << reg72;
    // Only the offset changes with the mode here: 127 x 0.02 = 2.54 us, rounded to 3.
    camera.Mode(SAL_SHUTTER_GLOBAL);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_GetExposureTime(camera.ctx(), &read));
    EXPECT_EQ(3.0f, read) << reg72;
  }
}

// A refused exposure must leave both the register and the stored time as they were, so the two
// cannot drift apart. The stored 50 us differs from the 1000 us asked for to make a wrong update
// visible.
TEST(Gsense2020Exposure, TheSettableCheckRefusesBeforeAnyWrite) {
  Camera camera;
  camera.def().ExposureTime.value = 50.0f;
  camera.ctx()->handlers.IsExposureTime_Settable = RefuseExposure;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GSENSE2020_SetExposureTime(camera.ctx(), 1000.0f));
  EXPECT_TRUE(camera.WritesTo(SAL_GSENSE2020_REG_EXPOSURE).empty());
  EXPECT_EQ(50.0f, camera.def().ExposureTime.value);
  // While acquisition runs the exposure still changes.
  Camera running;
  // Unlike the line period, which is refused with ACCESS_DENIED while this flag is set, the
  // exposure is written as usual and gives the same 94 as on an idle camera.
  running.ctx()->acquisition_running = 1;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_SetExposureTime(running.ctx(), 1000.0f));
  EXPECT_EQ(std::vector<uint32_t>{94}, running.WritesTo(SAL_GSENSE2020_REG_EXPOSURE));

  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_GSENSE2020_GetExposureTime(camera.ctx(), nullptr));
  });
  EXPECT_NE(std::string::npos, log.find("kvFGenTL Fatal error: exposure_us is zero in:")) << log;
}

// ---------------------------------------------------------------------------
// Training

TEST(Gsense2020Training, TrainsWithTheModesPatternAndRestoresRegisters9And10) {
  // The pattern and the values for registers 9 and 10 depend on the shutter mode. The two table
  // values are what the training writes through the masks 0xFFFC and 0x00FF.
  struct Case {
    uint32_t shutter;
    uint32_t pattern;
    uint16_t table9;
    uint16_t table10;
  };
  const Case cases[] = {
      {SAL_SHUTTER_GLOBAL, 0xFFFFFFFFu, 0x6C90, 0x20F3},
      {SAL_SHUTTER_ROLLING, 0x22222222u, 0x80FC, 0xA0F4},
  };
  for (const Case& c : cases) {
    GsenseChip::Options options;
    // These values have bits set outside the masks: the low two of 0x1237 and the high byte of
    // 0x5678. The masked writes must leave those alone, so in global mode register 9 holds 0x6C93
    // during the training and register 10 holds 0x56F3.
    options.registers = {{9, 0x1237}, {10, 0x5678}};
    // Training finishes after 3 ms, inside the time one attempt polls for, so the first attempt
    // has to succeed.
    options.train_done_ms = 3;
    Camera camera(options);
    camera.Mode(c.shutter);
    camera.Control(0x47);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_GSENSE2020_Train(camera.ctx())) << c.shutter;
    EXPECT_EQ(std::vector<uint32_t>{c.pattern}, camera.chip().patterns());
    // Kept without a refresh, set from the table for the training, put back.
    EXPECT_EQ((std::vector<uint32_t>{9, 10}), camera.chip().reads());
    EXPECT_EQ(0, camera.chip().refreshes());
    // Four writes in this order: two to set and two to restore. The second write of each pair
    // waits for the sensor, which covers the first one as well.
    EXPECT_EQ((Writes{{9, 0xFFFC, c.table9, false},
                      {10, 0x00FF, c.table10, true},
                      {9, 0xFFFC, 0x1237, false},
                      {10, 0x00FF, 0x5678, true}}),
              camera.chip().writes());
    EXPECT_EQ(0x1237u, camera.chip().Reg(9));
    EXPECT_EQ(0x5678u, camera.chip().Reg(10));
    // The reset pulse, then one start.
    EXPECT_EQ((std::vector<uint32_t>{0x45, 0x47, 0x57}), camera.chip().control_words());
    EXPECT_EQ(1, camera.chip().trainings());
    // The slots are for recovery after a failed attempt. A training that works at once must not
    // switch the sensor off.
    EXPECT_EQ("", g_slot_calls);
  }
}

// Each failed attempt logs a warning with its number, counted from 0, and is followed by one
// disable and enable. Three failures give "DEDEDE" and warnings 0 to 2, and the fourth attempt
// ends the loop without a warning.
TEST(Gsense2020Training, RetriesWithDisableAndEnableUntilTheFourthAttemptFinishes) {
  GsenseChip::Options options;
  options.train_fail_attempts = 3;
  Camera camera(options);
  camera.Control(0x47);
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GSENSE2020_Train(camera.ctx()); });
  EXPECT_EQ(GC_ERR_SUCCESS, result);
  EXPECT_EQ(4, camera.chip().trainings());
  EXPECT_EQ("DEDEDE", g_slot_calls);
  for (const char* attempt : {"Retrain:0 ", "Retrain:1 ", "Retrain:2 "}) {
    EXPECT_NE(std::string::npos, log.find(std::string("SAL_GSENSE2020_Train Warning: ") + attempt +
                                          "Training failed. Channels:  f0f0f0f\n"))
        << attempt << log;
  }
  EXPECT_EQ(std::string::npos, log.find("Retrain:3")) << log;
}

// The handler gives up after ten attempts. Disable and enable follow the tenth failure too, hence
// ten pairs and not nine, and the last warning carries number 9. The error is answered only after
// registers 9 and 10 have their old values back.
TEST(Gsense2020Training, NeverFinishingRestoresTheRegistersAndAnswersError) {
  GsenseChip::Options options;
  options.train_never_done = true;
  options.registers = {{9, 0x0001}, {10, 0xFF00}};
  Camera camera(options);
  camera.Mode(SAL_SHUTTER_GLOBAL);
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GSENSE2020_Train(camera.ctx()); });
  EXPECT_EQ(GC_ERR_ERROR, result);
  EXPECT_EQ(10, camera.chip().trainings());
  EXPECT_EQ("DEDEDEDEDEDEDEDEDEDE", g_slot_calls);
  EXPECT_NE(std::string::npos, log.find("Retrain:9 Training failed")) << log;
  EXPECT_EQ(0x0001u, camera.chip().Reg(9));
  EXPECT_EQ(0xFF00u, camera.chip().Reg(10));
  const Writes writes = camera.chip().writes();
  // Four writes in all although there were ten attempts: the training values are set once before
  // the loop and put back once after it. The check is fatal because the next lines index the list.
  ASSERT_EQ(4u, writes.size());
  EXPECT_EQ((GsenseChip::RegWrite{9, 0xFFFC, 0x0001, false}), writes[2]);
  EXPECT_EQ((GsenseChip::RegWrite{10, 0x00FF, 0xFF00, true}), writes[3]);
}

// An unknown shutter mode is refused before a pattern is loaded, since neither the pattern nor the
// table values are defined for it. A failure at register 9, the first sensor write, has changed
// nothing yet, so no restoring write may follow either.
TEST(Gsense2020Training, RefusesAnUnknownModeAndStopsAtAFailedStep) {
  Camera camera;
  camera.def().SensorShutterMode.value = SAL_SHUTTER_GLOBAL_RESET_RELEASE;
  const std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_GSENSE2020_Train(camera.ctx())); });
  EXPECT_NE(std::string::npos,
            log.find("SAL_GSENSE2020_Train Error: invalid sensor_shutter_mode:2\n"));
  EXPECT_TRUE(camera.chip().patterns().empty());

  // A refused write of register 9 ends the training before any start.
  Camera failing;
  failing.chip().FailNextSensorWrite(9);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_GSENSE2020_Train(failing.ctx()));
  EXPECT_EQ(0, failing.chip().trainings());
  EXPECT_TRUE(failing.chip().writes().empty());
}

// A step that fails once register 9 holds its training value ends the
// training with the step's code and gives registers 9 and 10 back; the
// retry keeps the camera's values, not the training values.
TEST(Gsense2020Training, AFailedStepGivesRegisters9And10BackAndTheRetryKeepsThem) {
  using Access = fakehw::Board::Access;
  // The failure is armed through a function that takes the camera, so each case can choose its own
  // place. failed_trainings lets the chip fail whole attempts first, which is needed to reach the
  // disable step.
  struct Case {
    const char* step;
    int failed_trainings;
    std::function<void(Camera&)> fail;
  };
  const Case cases[] = {
      {"register 10", 0, [](Camera& c) { c.chip().FailNextSensorWrite(10); }},
      {"reset pulse", 0,
       [](Camera& c) {
         c.cam().board().FailNext(kUnit, SAL_GSENSE2020_REG_CONTROL, Access::kWrite);
       }},
      // The pulse writes the control word twice, the start once.
      {"training start", 0,
       [](Camera& c) {
         // The last argument is the number of writes let through: after the two of the pulse, the
         // third one, the start, is refused. The disable case lets three through and so hits the
         // fourth.
         c.cam().board().FailAfter(kUnit, SAL_GSENSE2020_REG_CONTROL, Access::kWrite, 2);
       }},
      // After a first attempt that does not finish, the disable's write.
      {"disable", 1,
       [](Camera& c) {
         c.cam().board().FailAfter(kUnit, SAL_GSENSE2020_REG_CONTROL, Access::kWrite, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    GsenseChip::Options options;
    options.registers = {{9, 0x1237}, {10, 0x5678}};
    // The failing attempt is used up by the first call of Train, so the second call further down
    // meets a chip that trains normally.
    options.train_fail_attempts = c.failed_trainings;
    Camera camera(options);
    camera.Mode(SAL_SHUTTER_GLOBAL);
    camera.Control(0x47);
    // Armed only after Control, which itself writes register 64 and would otherwise use up the
    // failure or shift the count.
    c.fail(camera);
    int32_t result = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GSENSE2020_Train(camera.ctx()); });
    EXPECT_NE(GC_ERR_SUCCESS, result);
    EXPECT_NE(GC_ERR_ERROR, result);  // the step's code, not a training that did not finish
    EXPECT_EQ(0x1237u, camera.chip().Reg(9));
    EXPECT_EQ(0x5678u, camera.chip().Reg(10));

    // Drops the writes of the failed run, so the list below shows only the four of the retry.
    camera.chip().ClearLog();
    (void)kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GSENSE2020_Train(camera.ctx()); });
    ASSERT_EQ(GC_ERR_SUCCESS, result);
    // The last two rows are the point: the retry saves what it reads at its start. Had the failed
    // run left its training values behind, they would be saved as the camera's own and written
    // back here instead of 0x1237 and 0x5678.
    EXPECT_EQ((Writes{{9, 0xFFFC, 0x6C90, false},
                      {10, 0x00FF, 0x20F3, true},
                      {9, 0xFFFC, 0x1237, false},
                      {10, 0x00FF, 0x5678, true}}),
              camera.chip().writes());
    EXPECT_EQ(0x1237u, camera.chip().Reg(9));
    EXPECT_EQ(0x5678u, camera.chip().Reg(10));
  }
}

// Ten reads with nine sleeps between them look at 0 to 9 ms. Training that is done at 9 ms is seen
// by the tenth read, while at 10 ms it is missed and the call answers an error after 9 ms.
TEST(Gsense2020Training, TheDoneBitIsReadTenTimesOneMillisecondApart) {
  struct Case {
    uint32_t done_ms;
    int32_t result;
    uint32_t elapsed_ms;
  };
  const Case cases[] = {
      {5, GC_ERR_SUCCESS, 5},
      {9, GC_ERR_SUCCESS, 9},
      {10, GC_ERR_ERROR, 9},  // no sleep after the tenth read
  };
  for (const Case& c : cases) {
    GsenseChip::Options options;
    options.train_done_ms = c.done_ms;
    Camera camera(options);
    // Writing the start bit directly begins a training without Train and its register writes, so
    // only the polling is measured.
    camera.Control(SAL_GSENSE2020_CONTROL_TRAIN);
    const uint32_t begin = camera.clock().Now();
    EXPECT_EQ(c.result, SAL_GSENSE2020_TrainingFinished(camera.ctx())) << c.done_ms;
    EXPECT_EQ(c.elapsed_ms, camera.clock().Now() - begin) << c.done_ms;
  }
}

// ---------------------------------------------------------------------------
// Tables and contexts

TEST(Gsense2020Tables, TheRegisterTableByShutterMode) {
  // The two shutter modes have separate values for the same address: register 15 is 0x7CC7 in
  // rolling and 0x7CC8 in global. An address past 15 and an unknown mode give different error
  // codes, and in both cases the result is expected to be 0.
  struct Case {
    uint32_t shutter;
    uint32_t address;
    int32_t result;
    uint32_t value;
  };
  const Case cases[] = {
      {SAL_SHUTTER_ROLLING, 15, GC_ERR_SUCCESS, 0x7CC7},
      {SAL_SHUTTER_GLOBAL, 15, GC_ERR_SUCCESS, 0x7CC8},
      {SAL_SHUTTER_ROLLING, 0, GC_ERR_SUCCESS, 0x5F70},
      {SAL_SHUTTER_GLOBAL, 0, GC_ERR_SUCCESS, 0x5E70},
      {SAL_SHUTTER_GLOBAL, 11, GC_ERR_SUCCESS, 0xF79E},
      {SAL_SHUTTER_GLOBAL, 16, GC_ERR_INVALID_PARAMETER, 0},
      {SAL_SHUTTER_GLOBAL_RESET_RELEASE, 9, GC_ERR_INVALID_VALUE, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(c.result, SAL_GSENSE2020_SensorTableValue(c.shutter, c.address, &value)) << c.address;
    EXPECT_EQ(c.value, value) << c.address;
  }
  // The register table in write order, as the shutter-mode switch walks it.
  const SAL_KitProgram* registers = SAL_GSENSE2020_SensorRegisterProgram();
  // Has to match before the loop reads rows 0 to 15.
  ASSERT_EQ(16u, registers->row_count);
  // The rows run downwards, row 0 holding address 15 and row 15 holding address 0, so code that
  // walks the table in order writes the highest register first.
  for (uint32_t row = 0; row < 16; ++row) EXPECT_EQ(15 - row, registers->rows[row].address);
  const SAL_KitProgram* timing = SAL_GSENSE2020_TimingProgram();
  // The three programs fill the table exactly: 45 + 26 + 49 = 120. By their row counts, key 0 is
  // rolling, key 1 global and key 2 rolling with binning.
  ASSERT_EQ(120u, timing->row_count);
  EXPECT_EQ(45u, SAL_Kit_FindProgramKey(timing, 0)->rows);
  EXPECT_EQ(26u, SAL_Kit_FindProgramKey(timing, 1)->rows);
  EXPECT_EQ(49u, SAL_Kit_FindProgramKey(timing, 2)->rows);
}

// Every handler has to check the context before it uses it and log its own name in the same
// message form. A new handler can be covered by adding a pair of its name and a call to the list.
TEST(Gsense2020Context, ANullContextIsRefusedWithTheFixedForm) {
  // Valid places for the results, so that the null context is the only thing wrong with each call.
  float f = 0.0f;
  uint32_t u = 0;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"SAL_GSENSE2020_SetSensorRegisterInternal",
       [] { return SAL_GSENSE2020_SetSensorRegisterInternal(nullptr, 1, 0xFFFF, 1, 1); }},
      {"SAL_GSENSE2020_GetSensorRegisterInternal",
       [&] { return SAL_GSENSE2020_GetSensorRegisterInternal(nullptr, 1, 1, &u); }},
      {"SAL_GSENSE2020_GetSensorTemperatureRaw",
       [&] { return SAL_GSENSE2020_GetSensorTemperatureRaw(nullptr, &f); }},
      {"SAL_GSENSE2020_EnableSensor", [] { return SAL_GSENSE2020_EnableSensor(nullptr); }},
      {"SAL_GSENSE2020_DisableSensor", [] { return SAL_GSENSE2020_DisableSensor(nullptr); }},
      {"SAL_GSENSE2020_SensorResetPulse", [] { return SAL_GSENSE2020_SensorResetPulse(nullptr); }},
      {"SAL_GSENSE2020_InitTimingGenerator",
       [] { return SAL_GSENSE2020_InitTimingGenerator(nullptr, 600); }},
      {"SAL_GSENSE2020_GetSensorLinePeriod_Min",
       [&] { return SAL_GSENSE2020_GetSensorLinePeriod_Min(nullptr, &f); }},
      {"SAL_GSENSE2020_SetSensorLinePeriod",
       [] { return SAL_GSENSE2020_SetSensorLinePeriod(nullptr, 20.0f); }},
      {"SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs",
       [&] { return SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs(nullptr, 100, &u); }},
      {"SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts",
       [&] { return SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts(nullptr, 100, &u); }},
      {"SAL_GSENSE2020_SetExposureTime",
       [] { return SAL_GSENSE2020_SetExposureTime(nullptr, 1.0f); }},
      {"SAL_GSENSE2020_GetExposureTime",
       [&] { return SAL_GSENSE2020_GetExposureTime(nullptr, &f); }},
      {"SAL_GSENSE2020_Train", [] { return SAL_GSENSE2020_Train(nullptr); }},
      {"SAL_GSENSE2020_TrainingFinished", [] { return SAL_GSENSE2020_TrainingFinished(nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = call(); });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, result) << name;
    // The name is matched together with the text on both sides, so a message logged under another
    // function's name does not pass. The line number after it is left open, since it changes with
    // any edit of the handlers.
    EXPECT_NE(std::string::npos,
              log.find(std::string("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/"
                                   "SAL_GSENSE2020_Handlers ") +
                       name + "/Line:"))
        << name << log;
  }
}

}  // namespace
}  // namespace test_gsense2020_sensor_test
