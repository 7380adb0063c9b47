// The LUX family handlers on a kit board with the kit's LUX chip: the
// configuration word and its bounded poll, the timing-generator program, the
// data-channel delays, exposure, line period, gain, test pattern and the two
// sensor bring-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/lux_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/log_capture.h"
#include "tests/support/soak.h"

namespace test_sal_lux_test {
namespace {

using fakehw::LuxChip;
using lux_test::kModel13HS;
using lux_test::kModel160;
using lux_test::kModel19HS;
using lux_test::LuxCamera;

constexpr uint32_t kAllStrobes[] = {82, 83, 84, 85};

// Amplitude decibels, 20 times the base-10 logarithm: a step of 2 gives about 6.02 dB and a step
// of 8 about 18.06 dB.
float Db(double linear) { return static_cast<float>(20.0 * std::log10(linear)); }

// The register-65 base of a field n.
uint32_t InterfaceBase(uint32_t n) { return (n << 12) + (n << 7); }

// ---------------------------------------------------------------------------
// Configuration word

struct WordCase {
  uint32_t model;
  // The linear analog step, not decibels. Only 1, 2, 4 and 8 have a code in these tests; another
  // value adds no gain bits to the word.
  float gain_step;
  uint32_t test_pattern;
  uint32_t word;
};

// The word is built by addition on a per-model base, 0x2002 for the LUX13HS and 0x20C2 for the
// other two. Steps 2, 4 and 8 add 0x4, 0xC and 0x1C, and sensor pattern 3 adds 0x8000 where the
// model has that bit. For the LUX19HS at step 4 with pattern 3 that is 0x20C2 + 0xC + 0x8000 =
// 0xA0CE.
TEST(LuxConfigurationWord, CarriesTheBaseTheGainCodeAndTheSensorPattern) {
  const WordCase cases[] = {
      {kModel13HS, 1.0f, 0, 0x2002},
      {kModel13HS, 2.0f, 3, 0x2006},  // no test-pattern bit on the LUX13HS
      {kModel19HS, 4.0f, 3, 0xA0CE},
      {kModel19HS, 8.0f, 0, 0x20DE},
      {kModel160, 2.0f, 3, 0xA0C6},
      {kModel160, 3.0f, 5, 0x20C2},  // neither a gain step nor a sensor pattern
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " step " << c.gain_step << " pattern "
                                    << c.test_pattern);
    LuxCamera cam(c.model);
    // Both inputs are put straight into the context instead of through the gain and pattern
    // setters, because the setters send a configuration word of their own and would refuse pattern
    // 5 and replace step 3.
    cam.ctx()->lux_analog_gain_step = c.gain_step;
    cam.def().TestPattern.value = c.test_pattern;
    ASSERT_EQ(SAL_LUX_ConfigureSensor(cam.ctx()), GC_ERR_SUCCESS);
    // Comparing the whole list also proves that one call sends exactly one word.
    EXPECT_EQ(cam.chip().config_words(), std::vector<uint32_t>{c.word});
  }
}

// Three reads answer busy and the fourth finds the sensor idle, so the poll has to stop at four
// reads: it neither gives up early nor reads again after idle.
TEST(LuxConfigurationWord, WaitsWhileTheSensorIsBusy) {
  LuxChip::Options chip;
  chip.config_busy_reads = 3;
  LuxCamera cam(kModel19HS, chip);
  ASSERT_EQ(SAL_LUX_ConfigureSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().config_reads(), 4);
}

// The timer armed for 10 ms is already 20 ms old when the word goes out. The word is still written
// and the status read once, but an expired timer wins over an idle answer, so callers sharing one
// operation timer get the timeout instead of a late success.
TEST(LuxConfigurationWord, ExpiredTimerTimesOutEvenWithTheFpgaIdle) {
  LuxCamera cam(kModel13HS);
  TimeoutTimer_Start(&cam.timer(), 10);
  cam.clock().Advance(20);
  std::string log;
  int32_t r = 0;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_LUX_ConfigureSensor(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_TIMEOUT);
  EXPECT_EQ(cam.chip().config_words().size(), 1u);
  EXPECT_EQ(cam.chip().config_reads(), 1);  // one read, which found it idle
  EXPECT_NE(log.find("Timeout after"), std::string::npos) << log;
  EXPECT_NE(log.find("SAL_LUX_ConfigureSensor"), std::string::npos) << log;
}

TEST(LuxConfigurationWord, StuckBusyEndsAtTheBound) {
  // 0: the operation timer disarmed, the wait's own 5000 ms.
  for (uint32_t armed_ms : {0u, 300u}) {
    // The trace shows the armed time, so a failure under 0 points at the wait's own limit and one
    // under 300 at the operation timer.
    SCOPED_TRACE(armed_ms);
    LuxChip::Options chip;
    chip.config_stuck_busy = true;
    LuxCamera cam(kModel160, chip);
    if (armed_ms != 0) TimeoutTimer_Start(&cam.timer(), armed_ms);
    const uint32_t start = cam.clock().Now();
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_ConfigureSensor(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    // An armed operation timer replaces the wait's own limit even when it is the shorter one: 300
    // ms ends the wait at 300 ms, not at 5000 ms.
    const uint32_t bound = armed_ms != 0 ? armed_ms : 5000;
    EXPECT_GE(cam.clock().Now() - start, bound);
    // The 5 ms of slack leaves room for the last polling pause, which may run past the limit
    // before the timer is looked at again.
    EXPECT_LE(cam.clock().Now() - start, bound + 5);
  }
}

// ---------------------------------------------------------------------------
// Timing-generator program

struct ProgramCase {
  // One set of timing inputs and the row wait they must give. On the LUX13HS and LUX19HS the wait
  // is c plus 2 x period x clock in MHz less 83 or 65; on the LUX160 it is c plus period x clock
  // less 75. The bases c are 76, 58 and 68, and the part added to c is truncated and held between
  // 0 and 500.
  uint32_t model;
  float clock_hz;
  float line_period_us;
  uint32_t height;
  uint32_t offset_y;
  uint32_t row_wait;  // worked out by hand from the line period and clock
};

// Stores the timing inputs directly in the camera definition. The setters would check ranges and
// write a program and an exposure at once, which would spoil the write counts and keep
// out-of-range heights from reaching the timing generator.
void SetTiming(LuxCamera& cam, float clock_hz, float line_period_us, uint32_t height,
               uint32_t offset_y) {
  SAL_CameraDefinition& d = cam.def();
  d.DeviceClockFrequency.value = clock_hz;
  d.SensorLinePeriod.value = line_period_us;
  d.Height.value = height;
  d.OffsetY.value = offset_y;
}

// Checks the complete program for each model. The third LUX19HS figure shows the cap: 2 x 4.0 x 80
// = 640 cycles, less 65 leaves 575, which is cut to 500 and gives 58 + 500 = 558. The LUX160 at
// 1.5 us gives 120 - 75 = 45, so 68 + 45 = 113.
TEST(LuxTimingGenerator, ProgramMatchesTheModel) {
  const ProgramCase cases[] = {
      {kModel13HS, 133e6f, 0.5f, 20, 8, 126},    // 2 x 0.5 x 133 - 83 = 50
      {kModel13HS, 133e6f, 0.1f, 4, 0, 76},      // below the base: R = c
      {kModel19HS, 80e6f, 4.0f, 14, 6, 558},     // 575 over 500: R = c + 500
      {kModel19HS, 80e6f, 1.0f, 1000, 2, 153},   // 498 body rows
      {kModel160, 80e6f, 1.5f, 7, 5, 113},       // odd body count, odd offset
      {kModel160, 80e6f, 1.2345f, 9, 0, 91},     // 23.76 truncated
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " height " << c.height << " offset "
                                    << c.offset_y << " period " << c.line_period_us);
    LuxCamera cam(c.model);
    SetTiming(cam, c.clock_hz, c.line_period_us, c.height, c.offset_y);
    ASSERT_EQ(SAL_LUX_TimingGenerator(cam.ctx()), GC_ERR_SUCCESS);
    // Sensor rows covered by one program row: 2 on the LUX13HS and LUX19HS, 1 on the LUX160.
    // Offset and height are both divided by it, and two program rows are taken off the height for
    // the header and tail, so height 20 on the LUX13HS leaves 20 / 2 - 2 = 8 body rows.
    const uint32_t b = cam.constants().rows_per_program_row;
    EXPECT_EQ(cam.chip().ProgramRows(),
              lux_test::ExpectedProgram(c.row_wait, c.offset_y / b, c.height / b - 2));
    // Rows past the program area would not show up in the comparison above, so the chip counts
    // them separately.
    EXPECT_EQ(cam.chip().program_overruns(), 0u);
  }
}

// A height of two program rows leaves no body at all. Height 5 on the LUX13HS belongs here too,
// because 5 / 2 is 2 in integer division and the odd row is dropped.
TEST(LuxTimingGenerator, SmallestProgramIsTheHeaderAndTheTail) {
  const struct {
    uint32_t model;
    uint32_t height;
  } cases[] = {{kModel13HS, 4}, {kModel13HS, 5}, {kModel160, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " height " << c.height);
    LuxCamera cam(c.model);
    // A taller program first: the clear must leave none of its rows.
    SetTiming(cam, 80e6f, 2.0f, 60, 0);
    ASSERT_EQ(SAL_LUX_TimingGenerator(cam.ctx()), GC_ERR_SUCCESS);
    // The count is taken after the taller program, so the difference below belongs to the second
    // run alone.
    const uint64_t before = cam.chip().program_writes();
    cam.def().Height.value = c.height;
    ASSERT_EQ(SAL_LUX_TimingGenerator(cam.ctx()), GC_ERR_SUCCESS);
    // Each run first clears the whole area and then writes its own rows, here just the 12 of
    // header and tail. Without the full clear, body rows of the 60-row program would stay behind
    // the shorter one.
    EXPECT_EQ(cam.chip().program_writes() - before, LuxChip::kProgramRows + 12);
    const auto rows = cam.chip().ProgramRows();
    EXPECT_EQ(rows.size(), 12u);
    // The row wait is taken from the upper half of the third word the chip holds, so this line
    // checks the shape of the program; the value of the wait is checked against hand-worked
    // numbers in the test above.
    EXPECT_EQ(rows, lux_test::ExpectedProgram(rows.at(2) >> 16, 0, 0));
  }
}

// The accepted span is 2 to 3752 program rows after the division. Height 3 on the LUX13HS gives 1
// and 7506 gives 3753, so both fail, and 7507 on the LUX19HS also rounds down to 3753.
TEST(LuxTimingGenerator, HeightsOutsideTheProgramAreaAreRefusedBeforeAnyWrite) {
  const struct {
    uint32_t model;
    uint32_t height;
  } cases[] = {{kModel13HS, 0},    {kModel13HS, 2},    {kModel13HS, 3},
               {kModel13HS, 7506}, {kModel160, 1},     {kModel160, 3753},
               {kModel19HS, 7507}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " height " << c.height);
    LuxCamera cam(c.model);
    SetTiming(cam, 80e6f, 2.0f, c.height, 0);
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_TimingGenerator(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
    // Not even the address register may be touched: a refusal that came after the clear had
    // started would leave the camera without a usable program.
    EXPECT_TRUE(cam.WritesTo(LuxChip::kProgramAddress).empty());
    EXPECT_EQ(cam.chip().program_writes(), 0u);
  }
}

// The largest accepted height, 3752 program rows, leaves 3750 body rows of three words each. With
// the 12 words of header and tail that makes 11262, which has to fit without an overrun.
TEST(LuxTimingGenerator, TallestProgramFillsTheAreaWithoutOverrun) {
  for (uint32_t model : {kModel13HS, kModel160}) {
    SCOPED_TRACE(model);
    LuxCamera cam(model);
    const uint32_t b = cam.constants().rows_per_program_row;
    SetTiming(cam, 80e6f, 2.0f, 3752 * b, 0);
    ASSERT_EQ(SAL_LUX_TimingGenerator(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().program_overruns(), 0u);
    EXPECT_EQ(cam.chip().ProgramRows().size(), 12u + 3u * 3750u);
  }
}

// The program is what the sensor runs from, so a rewrite during acquisition is denied before the
// first program write.
TEST(LuxTimingGenerator, RefusedWhileAcquisitionRuns) {
  LuxCamera cam(kModel160);
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_TimingGenerator(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.chip().program_writes(), 0u);
}

// The range the line-period getters answer is the one whose row wait runs
// from c to c + 500.
TEST(LuxTimingGenerator, LinePeriodRangeSpansTheWholeRowWait) {
  for (uint32_t model : {kModel13HS, kModel19HS, kModel160}) {
    SCOPED_TRACE(model);
    LuxCamera cam(model);
    // The smallest row wait of the model, to which the line period can add at most 500.
    const uint32_t c = cam.constants().row_wait_base;
    // A copy, so that both limits used below are the ones that stood before the first setter call.
    const SAL_FeatureRangeF32 period = cam.def().SensorLinePeriod;
    ASSERT_EQ(SAL_LUX_SetSensorLinePeriod(cam.ctx(), period.min), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().ProgramLines().at(0).row_wait, c);
    ASSERT_EQ(SAL_LUX_SetSensorLinePeriod(cam.ctx(), period.max), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().ProgramLines().at(0).row_wait, c + 500);
  }
}

// ---------------------------------------------------------------------------
// Line period

TEST(LuxLinePeriod, RangeIsTheSensorCyclesAtTheClock) {
  // The limits are sensor cycles divided by the clock in MHz. For the LUX13HS the lower one is 83
  // / 2 = 41.5 and the upper one (83 + 500) / 2 = 291.5, the inverse of the row-wait formula; the
  // LUX160 has no factor of two, so its figures are 75 and 75 + 500 = 575.
  const struct {
    uint32_t model;
    float min_us;
    float max_us;
  } cases[] = {{kModel13HS, 41.5f / 133.0f, 291.5f / 133.0f},
               {kModel19HS, 32.5f / 80.0f, 282.5f / 80.0f},
               {kModel160, 75.0f / 80.0f, 575.0f / 80.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    LuxCamera cam(c.model);
    float min = 0.0f;
    float max = 0.0f;
    ASSERT_EQ(SAL_LUX_GetSensorLinePeriod_Min(cam.ctx(), &min), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_LUX_GetSensorLinePeriod_Max(cam.ctx(), &max), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(min, c.min_us);
    EXPECT_FLOAT_EQ(max, c.max_us);
  }
}

// A request slightly above the maximum is accepted and stored as asked, not lowered to the
// maximum; the row wait still stops at its cap in the timing generator. From more than 1 us over,
// the call is refused and the old period stays.
TEST(LuxLinePeriod, UpToOneMicrosecondOverTheMaximumIsTaken) {
  const struct {
    float over_max;  // added to the maximum
    int32_t code;
    bool stored;
  } cases[] = {{0.5f, GC_ERR_SUCCESS, true}, {1.5f, GC_ERR_INVALID_VALUE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.over_max);
    LuxCamera cam(kModel13HS);
    SAL_FeatureRangeF32& period = cam.def().SensorLinePeriod;
    const float before = period.value;
    const float asked = period.max + c.over_max;
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED,
                     [&] { r = SAL_LUX_SetSensorLinePeriod(cam.ctx(), asked); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(period.value, c.stored ? asked : before);
    // Taken: the program and the exposure follow; refused: neither.
    EXPECT_EQ(cam.chip().program_writes() != 0, c.stored);
    // Register 79 takes the exposure ticks. A new line period changes the frame time, so the
    // exposure has to be written again after the program, and a refused period must not touch it.
    EXPECT_EQ(!cam.WritesTo(79).empty(), c.stored);
  }
}

// The lower side is handled differently from the upper one: a short request succeeds, is raised to
// the minimum and leaves a warning in the log, so the caller has to read the value back to learn
// what was set.
TEST(LuxLinePeriod, BelowTheMinimumIsRaisedToIt) {
  LuxCamera cam(kModel160);
  SAL_FeatureRangeF32& period = cam.def().SensorLinePeriod;
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(SAL_LUX_SetSensorLinePeriod(cam.ctx(), period.min / 2), GC_ERR_SUCCESS);
  });
  EXPECT_EQ(period.value, period.min);
  EXPECT_NE(log.find("was limited by min"), std::string::npos) << log;
}

TEST(LuxRegion, HeightAndOffsetRewriteTheProgramAndTheExposure) {
  LuxCamera cam(kModel160);
  ASSERT_EQ(SAL_LUX_SetHeight(cam.ctx(), 100), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Height.value, 100u);
  // Read back from the chip rather than computed, since neither height nor offset changes the line
  // period and the wait must be the same in both programs.
  const uint32_t row_wait = cam.chip().ProgramLines().at(0).row_wait;
  // One sensor row per program row on the LUX160, so height 100 less the two header and tail rows
  // gives 98 body rows.
  EXPECT_EQ(cam.chip().ProgramRows(), lux_test::ExpectedProgram(row_wait, 0, 98));
  EXPECT_EQ(cam.WritesTo(79).size(), 1u);

  ASSERT_EQ(SAL_LUX_SetOffsetY(cam.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().OffsetY.value, 10u);
  EXPECT_EQ(cam.chip().ProgramRows(), lux_test::ExpectedProgram(row_wait, 10, 98));
  EXPECT_EQ(cam.WritesTo(79).size(), 2u);
}

// Height 101 is no multiple of the increment 2. The refusal has to come before the timing
// generator runs, or the camera would run a height that the definition does not hold.
TEST(LuxRegion, HeightTheRegionRefusesIsNotKept) {
  LuxCamera cam(kModel160);
  const uint32_t before = cam.def().Height.value;
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetHeight(cam.ctx(), 101); });  // inc 2
  EXPECT_NE(r, GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Height.value, before);
  EXPECT_EQ(cam.chip().program_writes(), 0u);
}

// A program the camera refuses (its first data word) is answered, and the
// line period, height or offset it was built from is given back, so later
// programs are built from what the camera runs with; the retry takes it.
TEST(LuxRegion, AProgramTheCameraRefusesKeepsTheValueItRunsWith) {
  // Picks which of the three setters fails. All of them rebuild the same program and so have to
  // follow the same rule for giving a value back.
  enum class What { kLinePeriod, kHeight, kOffsetY };
  for (What what : {What::kLinePeriod, What::kHeight, What::kOffsetY}) {
    SCOPED_TRACE(static_cast<int>(what));
    LuxCamera cam(kModel160);
    ASSERT_EQ(SAL_LUX_SetHeight(cam.ctx(), 100), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = cam.def();
    const float period_before = d.SensorLinePeriod.value;
    // The middle of the range, which the setter neither raises nor refuses, so the stored value
    // can be compared exactly after the retry.
    const float period = (d.SensorLinePeriod.min + d.SensorLinePeriod.max) / 2;
    // One lambda serves the failing call and the retry, so both make the same request.
    const auto set = [&] {
      switch (what) {
        case What::kLinePeriod:
          return SAL_LUX_SetSensorLinePeriod(cam.ctx(), period);
        case What::kHeight:
          return SAL_LUX_SetHeight(cam.ctx(), 200);
        default:
          return SAL_LUX_SetOffsetY(cam.ctx(), 10);
      }
    };
    cam.ClearLogs();
    // Makes the next write to the program data register fail, which is the first word of the
    // rewrite. The failure is used up by that write, so the retry below goes through.
    cam.board().FailNext(lux_test::kUnit, LuxChip::kProgramData, fakehw::Board::Access::kWrite);
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = set(); });
    EXPECT_NE(r, GC_ERR_SUCCESS);
    // All three inputs are checked whichever setter failed. If a refused value stayed behind, the
    // next setter would build it into its program without anyone asking for it.
    EXPECT_EQ(d.SensorLinePeriod.value, period_before);
    EXPECT_EQ(d.Height.value, 100u);
    EXPECT_EQ(d.OffsetY.value, 0u);

    ASSERT_EQ(set(), GC_ERR_SUCCESS);
    const uint32_t height = what == What::kHeight ? 200 : 100;
    const uint32_t offset = what == What::kOffsetY ? 10 : 0;
    EXPECT_EQ(d.Height.value, height);
    EXPECT_EQ(d.OffsetY.value, offset);
    if (what == What::kLinePeriod) {
      EXPECT_EQ(d.SensorLinePeriod.value, period);
    } else {
      EXPECT_EQ(d.SensorLinePeriod.value, period_before);
    }
    // Worked out from the stored period and clock, so the comparison below proves that the
    // definition and the program in the chip agree again after the retry.
    const uint32_t row_wait =
        SAL_LUX_RowWait(cam.constants(), d.SensorLinePeriod.value, d.DeviceClockFrequency.value);
    EXPECT_EQ(cam.chip().ProgramRows(), lux_test::ExpectedProgram(row_wait, offset, height - 2));
  }
}

// Once the timing generator took the program carrying a new offset, the
// offset is kept although a later step (the exposure re-applied after it)
// fails: the stored offset is the one the program runs with.
TEST(LuxRegion, AnOffsetWhoseProgramWasTakenIsKeptWhenALaterStepFails) {
  LuxCamera cam(kModel160);
  ASSERT_EQ(SAL_LUX_SetHeight(cam.ctx(), 100), GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = cam.def();
  cam.ClearLogs();
  // The failure is placed on the exposure write, which follows the program. By then the sensor
  // already has the new offset.
  cam.board().FailNext(lux_test::kUnit, 79, fakehw::Board::Access::kWrite);
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetOffsetY(cam.ctx(), 10); });
  EXPECT_NE(r, GC_ERR_SUCCESS);
  const uint32_t row_wait =
      SAL_LUX_RowWait(cam.constants(), d.SensorLinePeriod.value, d.DeviceClockFrequency.value);
  // An assertion that ends the test: unless the chip really holds the program with offset 10, the
  // check of the stored offset below would prove nothing.
  ASSERT_EQ(cam.chip().ProgramRows(), lux_test::ExpectedProgram(row_wait, 10, 98));
  EXPECT_EQ(d.OffsetY.value, 10u);
  EXPECT_EQ(d.Height.value, 100u);
}

// ---------------------------------------------------------------------------
// Exposure

TEST(LuxExposure, TicksOneMicrosecondShortAndTheRestOfTheFrame) {
  // Height 100 at 2 us per line: the frame of 104 lines is 52000 ticks.
  const struct {
    // The first microsecond of the request is taken off and the rest counts 250 ticks per
    // microsecond: 101 us gives 100 x 250 = 25000.
    float exposure_us;
    uint32_t ticks;
    // What remains of the frame after the ticks, with 0 as the floor. The frame is the height plus
    // 4 lines: 104 x 2 us x 250 = 52000, so 25000 ticks leave 27000. At 1000 us the ticks are
    // 249750 and the subtraction must not wrap below zero.
    uint32_t rest;
  } cases[] = {
      {0.5f, 0, 52000},       // below 1 us: no ticks
      {101.0f, 25000, 27000},
      {209.0f, 52000, 0},     // exactly the frame
      {1000.0f, 249750, 0},   // over the frame: no rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exposure_us);
    LuxCamera cam(kModel13HS);
    SAL_CameraDefinition& d = cam.def();
    // Lowered so that the 0.5 us case passes the range check and reaches the tick calculation.
    d.ExposureTime.min = 0.25f;
    d.Height.value = 100;
    d.SensorLinePeriod.value = 2.0f;
    ASSERT_EQ(SAL_LUX_SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.WritesTo(79), std::vector<uint32_t>{c.ticks});
    EXPECT_EQ(cam.WritesTo(80), std::vector<uint32_t>{c.rest});
    // The definition keeps the exposure as requested, without the microsecond that is taken off
    // for the register.
    EXPECT_EQ(d.ExposureTime.value, c.exposure_us);
  }
}

// When register 80 refuses the rest of a new exposure, register 79 gets
// the ticks of the exposure in force back and the stored exposure stays;
// the retry writes both.
TEST(LuxExposure, ARefusedRestGivesTheExposureTicksBack) {
  LuxCamera cam(kModel13HS);
  SAL_CameraDefinition& d = cam.def();
  d.Height.value = 100;
  d.SensorLinePeriod.value = 2.0f;
  ASSERT_EQ(SAL_LUX_SetExposureTime(cam.ctx(), 101.0f), GC_ERR_SUCCESS);
  // Register 79 is written before register 80, so failing the second one leaves the pair half
  // updated unless the first is put back.
  cam.board().FailNext(lux_test::kUnit, 80, fakehw::Board::Access::kWrite);
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetExposureTime(cam.ctx(), 151.0f); });
  EXPECT_NE(r, GC_ERR_SUCCESS);
  // The ticks for 101 us, then those for 151 us (150 x 250 = 37500), then the old ones again.
  // Without the third write the sensor would run the new exposure with the rest that belongs to
  // the old one.
  EXPECT_EQ(cam.WritesTo(79), (std::vector<uint32_t>{25000, 37500, 25000}));
  EXPECT_EQ(cam.WritesTo(80), std::vector<uint32_t>{27000});
  EXPECT_EQ(d.ExposureTime.value, 101.0f);

  ASSERT_EQ(SAL_LUX_SetExposureTime(cam.ctx(), 151.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.WritesTo(79).back(), 37500u);
  // The same frame of 52000 ticks less 37500.
  EXPECT_EQ(cam.WritesTo(80).back(), 14500u);
}

// An exposure outside the range is refused on both sides. It is not clamped as the analog gain is,
// and a low value is not raised as a low line period is.
TEST(LuxExposure, OutsideTheRangeIsRefusedWithoutWrites) {
  LuxCamera cam(kModel19HS);
  SAL_CameraDefinition& d = cam.def();
  const float before = d.ExposureTime.value;
  for (float t : {d.ExposureTime.min - 0.5f, d.ExposureTime.max * 2}) {
    SCOPED_TRACE(t);
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetExposureTime(cam.ctx(), t); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(cam.WritesTo(79).empty());
  EXPECT_TRUE(cam.WritesTo(80).empty());
  EXPECT_EQ(d.ExposureTime.value, before);
}

// A request that is not a number is never taken as a value: the exposure
// and the line period refuse it with their out-of-range codes, writing and
// keeping nothing; the analog gain takes its minimum, as for a low request.
TEST(LuxExposure, ARequestThatIsNotANumberIsNotTaken) {
  // Comparisons with a NaN are false, so a check written as "below the minimum or above the
  // maximum" would let it pass. This test keeps the range checks in a form that catches it.
  const float nan = std::nanf("");
  LuxCamera cam(kModel19HS);
  SAL_CameraDefinition& d = cam.def();
  ASSERT_EQ(SAL_LUX_SetHeight(cam.ctx(), 100), GC_ERR_SUCCESS);
  cam.ClearLogs();
  const float exposure = d.ExposureTime.value;
  const float period = d.SensorLinePeriod.value;
  // Setting the height has already written a program, so the check below compares with this count
  // instead of with zero.
  const auto program_writes = cam.chip().program_writes();
  int32_t exposure_code = 0;
  int32_t period_code = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    exposure_code = SAL_LUX_SetExposureTime(cam.ctx(), nan);
    period_code = SAL_LUX_SetSensorLinePeriod(cam.ctx(), nan);
  });
  EXPECT_EQ(exposure_code, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(period_code, GC_ERR_INVALID_VALUE);
  EXPECT_EQ(d.ExposureTime.value, exposure);
  EXPECT_EQ(d.SensorLinePeriod.value, period);
  EXPECT_TRUE(cam.WritesTo(79).empty());
  EXPECT_EQ(cam.chip().program_writes(), program_writes);

  ASSERT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
  // 16 dB selects step 8 first. Starting from step 1, the fall to the minimum on the next line
  // could not be told from a request that was ignored.
  ASSERT_EQ(SAL_LUX_SetGain(cam.ctx(), 16.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_LUX_SetGain(cam.ctx(), nan), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->lux_analog_gain_step, 1.0f);
  EXPECT_EQ(cam.chip().last_config_word() & 0x1C, 0u);
  EXPECT_NEAR(d.Gain.value, 0.0f, 1e-4);
}

// Mode 2 shifted by one is 0x4, so 0xF1 becomes 0xF5. Bit 0 and bits 4 to 7 start set and must
// survive, which proves that the register is read, changed and written back.
TEST(LuxExposure, ModeGoesIntoBitsOneToThreeOfRegister23) {
  LuxCamera cam(kModel160);
  cam.cam().SetReg(23, 0xF1);
  ASSERT_EQ(SAL_LUX_SetExposureMode(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().Reg(23), 0xF5u);
  EXPECT_EQ(cam.def().ExposureMode.value, 2u);
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetExposureMode(cam.ctx(), 1); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.cam().Reg(23), 0xF5u);
}

// ---------------------------------------------------------------------------
// Gain

TEST(LuxGain, AnalogDecibelsPickTheStep) {
  // The request is turned into a linear factor and goes to a nearby step. 3.5 dB is a factor of
  // about 1.496 and stays at 1, while 3.53 dB is about 1.501 and moves to 2, so the border sits
  // close to 1.5. 5 dB is about 1.78 and takes step 2.
  const struct {
    float gain_db;
    float step;
    uint32_t code;  // bits 2-4 of the configuration word
  } cases[] = {
      {5.0f, 2.0f, 0x4},  {10.0f, 4.0f, 0xC},  {16.0f, 8.0f, 0x1C},
      {0.0f, 1.0f, 0x0},  {3.5f, 1.0f, 0x0},   {3.53f, 2.0f, 0x4},
      {-4.0f, 1.0f, 0x0},  // clamped to 0 dB
      {40.0f, 8.0f, 0x1C},  // clamped to 18 dB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain_db);
    LuxCamera cam(kModel19HS);
    // The gain setter acts on the selector in force, so the analog one has to be chosen first.
    ASSERT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_LUX_SetGain(cam.ctx(), c.gain_db), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->lux_analog_gain_step, c.step);
    EXPECT_EQ(cam.chip().last_config_word() & 0x1C, c.code);
    // The stored gain is the decibel value of the chosen step and not the request: asking for 5 dB
    // reads back as about 6.02.
    EXPECT_NEAR(cam.def().Gain.value, Db(c.step), 1e-4);
  }
}

// A configuration word the FPGA refuses is answered, and the gain step or
// the sensor pattern it carried is given back: the next word (here of the
// other setter) carries what the sensor runs with; the retry takes it.
TEST(LuxGain, AWordTheCameraRefusesKeepsTheStepAndThePattern) {
  for (bool gain : {true, false}) {
    SCOPED_TRACE(gain ? "gain" : "pattern");
    LuxCamera cam(kModel19HS);
    ASSERT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_LUX_SetTestPatternGeneratorSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
    // Kept because the step is stored twice, as a linear factor in the context and in decibels in
    // the definition, and both have to be given back together.
    const float gain_before = cam.def().Gain.value;
    // Fails the configuration write, the register that the gain and the sensor pattern share. That
    // sharing is why a value left over from one setter would leak into the word of the other.
    cam.board().FailNext(lux_test::kUnit, LuxChip::kConfig, fakehw::Board::Access::kWrite);
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      r = gain ? SAL_LUX_SetGain(cam.ctx(), 10.0f) : SAL_LUX_SetTestPattern(cam.ctx(), 3);
    });
    EXPECT_NE(r, GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->lux_analog_gain_step, 1.0f);
    EXPECT_EQ(cam.def().Gain.value, gain_before);
    EXPECT_EQ(cam.def().TestPattern.value, 0u);
    // The other setter's word: base 0x20C2, no gain code, no pattern bit.
    ASSERT_EQ(gain ? SAL_LUX_SetTestPattern(cam.ctx(), 0) : SAL_LUX_SetGain(cam.ctx(), 0.0f),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().last_config_word(), 0x20C2u);

    ASSERT_EQ(gain ? SAL_LUX_SetGain(cam.ctx(), 10.0f) : SAL_LUX_SetTestPattern(cam.ctx(), 3),
              GC_ERR_SUCCESS);
    // 10 dB is a factor of about 3.16 and takes step 4: 0x20C2 + 0xC = 0x20CE. Pattern 3 gives
    // 0x20C2 + 0x8000 = 0xA0C2.
    EXPECT_EQ(cam.chip().last_config_word(), gain ? 0x20CEu : 0xA0C2u);
    EXPECT_EQ(cam.ctx()->lux_analog_gain_step, gain ? 4.0f : 1.0f);
    EXPECT_EQ(cam.def().TestPattern.value, gain ? 0u : 3u);
  }
}

// The range of the gain follows the selector: 0 to about 18.06 dB for 0 and 1, and about -114.4 dB
// (a factor of 2 to the power -19) to 30.1 dB for 2. A refused selector must leave both the old
// selector and its range in place.
TEST(LuxGain, SelectorSetsTheRangeAndOthersAreNotImplemented) {
  LuxCamera cam(kModel13HS);
  SAL_CameraDefinition& d = cam.def();
  for (uint32_t s : {0u, 1u}) {
    ASSERT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), s), GC_ERR_SUCCESS);
    EXPECT_NEAR(d.Gain.min, 0.0, 1e-6);
    EXPECT_NEAR(d.Gain.max, Db(8.0), 1e-4);
  }
  ASSERT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_NEAR(d.Gain.min, Db(std::ldexp(1.0, -19)), 1e-3);
  EXPECT_NEAR(d.Gain.max, Db(32.0), 1e-4);
  EXPECT_EQ(d.GainSelector.value, 2u);

  EXPECT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(d.GainSelector.value, 2u);
  EXPECT_NEAR(d.Gain.max, Db(32.0), 1e-4);
  // The setter has just refused 3, so the value is forced into the definition to show that the
  // gain getter and setter check the selector themselves.
  d.GainSelector.value = 3;
  float gain = 0.0f;
  EXPECT_EQ(SAL_LUX_SetGain(cam.ctx(), 6.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_LUX_GetGain(cam.ctx(), &gain), GC_ERR_NOT_IMPLEMENTED);
  // Neither choosing a selector nor a refused gain may send a word to the sensor.
  EXPECT_TRUE(cam.chip().config_words().empty());
}

// With selector 2 the gain is applied digitally. Gain and offset are set through the same common
// handler, so a new gain has to carry the present offset along; the 5 stored first would otherwise
// be lost.
TEST(LuxGain, DigitalSelectorKeepsTheSensorAndTheOffset) {
  LuxCamera cam(kModel160);
  ASSERT_EQ(SAL_LUX_SetGainSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  uint32_t offset = 0;
  ASSERT_EQ(SAL_Common_Set_Digital_Gain_Offset(cam.ctx(), 5, cam.def().SensorBitDepth.value, 0.0f),
            GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_LUX_SetGain(cam.ctx(), 6.0f), GC_ERR_SUCCESS);
  // The digital gain is held in steps, so the value read back may differ slightly from the 6 dB
  // requested.
  EXPECT_NEAR(cam.def().Gain.value, 6.0, 0.01);
  ASSERT_EQ(SAL_Common_Get_Digital_Gain_Offset(cam.ctx(), nullptr, &offset,
                                               cam.def().SensorBitDepth.value),
            GC_ERR_SUCCESS);
  EXPECT_EQ(offset, 5u);
  // The analog step in the context and the configuration word stay as they were, which keeps the
  // two kinds of gain from changing each other.
  EXPECT_EQ(cam.ctx()->lux_analog_gain_step, 1.0f);
  EXPECT_TRUE(cam.chip().config_words().empty());
}

// ---------------------------------------------------------------------------
// Test pattern

TEST(LuxTestPattern, SensorGeneratorTakesOffAndItsPatternOnly) {
  // Generator 0 is the sensor's own, switched by bit 0x8000 of the configuration word. It knows
  // off and pattern 3; pattern 5 is refused before a word is sent, so the count stays at two and
  // the stored pattern at 0.
  LuxCamera cam(kModel19HS);
  ASSERT_EQ(SAL_LUX_SetTestPatternGeneratorSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_LUX_SetTestPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().last_config_word(), 0xA0C2u);
  ASSERT_EQ(SAL_LUX_SetTestPattern(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().last_config_word(), 0x20C2u);

  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetTestPattern(cam.ctx(), 5); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.chip().config_words().size(), 2u);
  EXPECT_EQ(cam.def().TestPattern.value, 0u);

  // Switching the pattern rewrites the sensor's configuration, so it is denied during acquisition
  // even for a pattern that is otherwise accepted.
  cam.ctx()->acquisition_running = 1;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetTestPattern(cam.ctx(), 3); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.chip().config_words().size(), 2u);
}

// Generator 1 leaves the sensor alone: the pattern goes to the FPGA and is recorded in the
// context, with no configuration word sent. Pattern 3, which the sensor generator takes, is
// refused here and pattern 11 stays in force.
TEST(LuxTestPattern, CameraGeneratorUsesTheCommonPattern) {
  LuxCamera cam(kModel160);
  ASSERT_EQ(SAL_LUX_SetTestPatternGeneratorSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().TestPatternGeneratorSelector.value, 1u);
  ASSERT_EQ(SAL_LUX_SetTestPattern(cam.ctx(), 11), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().TestPattern.value, 11u);
  EXPECT_EQ(cam.ctx()->fpga_test_pattern, 11u);
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_SetTestPattern(cam.ctx(), 3); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.def().TestPattern.value, 11u);
  EXPECT_TRUE(cam.chip().config_words().empty());
}

// ---------------------------------------------------------------------------
// Data-channel delays

TEST(LuxChannelDelays, MasksGoInShiftedByOneAndTheDelayIsCapped) {
  LuxCamera cam(kModel160);
  // Bits 0, 30, 31 and 39 are the edges at which the shifted mask crosses from one 32-bit register
  // into the next.
  const uint64_t low = 1ull | 1ull << 30 | 1ull << 31 | 1ull << 39;
  const uint64_t high = 1ull | 1ull << 39;
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(SAL_LUX_SetDataChannelsDelay(cam.ctx(), 40, low, high), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("40 is limited by max: 31"), std::string::npos) << log;
  // The delay goes in above the three low bits, which hold 2 for a load: 31 x 8 + 2 = 250. A delay
  // of 40 is lowered to 31 with a warning instead of being refused.
  EXPECT_EQ(cam.chip().delay_commands(), std::vector<uint32_t>{31 * 8 + 2});
  // Each 40-bit mask is shifted up by one and split over two registers. In the low mask, bits 0
  // and 30 become 1 and 31 of register 84 (0x80000002), and bits 31 and 39 become 0 and 8 of
  // register 85 (0x101). The high mask goes the same way into 82 and 83. All four are then written
  // back to 0 in the same order, so no channel stays selected.
  const std::vector<LuxChip::Strobe> strobes = {
      {84, 0x80000002}, {85, 0x101}, {82, 0x2}, {83, 0x100},
      {84, 0},          {85, 0},     {82, 0},   {83, 0}};
  EXPECT_EQ(cam.chip().strobes(), strobes);
  for (uint32_t channel = 0; channel < LuxChip::kChannels; ++channel) {
    // High-mask bits count from channel 40, so its bits 0 and 39 are channels 40 and 79. The other
    // channels must hold no delay at all.
    const bool loaded = channel == 0 || channel == 30 || channel == 31 || channel == 39 ||
                        channel == 40 || channel == 79;
    EXPECT_EQ(cam.chip().channel_delay(channel).has_value(), loaded) << channel;
    if (loaded) {
      EXPECT_EQ(cam.chip().channel_delay(channel), 31u) << channel;
    }
  }
}

// No bit may appear in two rows and the rows together must fill all 40 bits of each mask. A double
// bit would make a channel's delay depend on the row order, and a gap would leave a channel
// without one.
TEST(LuxChannelDelays, Lux160TableCoversEveryChannelOnce) {
  uint64_t low = 0;
  uint64_t high = 0;
  for (const SAL_LUX_ChannelDelay& row : SAL_LUX160_ChannelDelays) {
    EXPECT_EQ(low & row.low_mask, 0u) << row.delay;
    EXPECT_EQ(high & row.high_mask, 0u) << row.delay;
    low |= row.low_mask;
    high |= row.high_mask;
  }
  EXPECT_EQ(low, (1ull << 40) - 1);
  EXPECT_EQ(high, (1ull << 40) - 1);
}

// ---------------------------------------------------------------------------
// Bring-up

// The delay each channel should hold after the bring-up of a sensor.
uint32_t BringUpDelay(uint32_t sensor_type, uint32_t channel) {
  // Sensor types 14 and 15 use one delay for all channels, while the remaining type looks its
  // channels up in the table.
  if (sensor_type == 14) return 22;
  if (sensor_type == 15) return 24;
  for (const SAL_LUX_ChannelDelay& row : SAL_LUX160_ChannelDelays) {
    // Channel 45, for example, is bit 5 of the high mask.
    const uint64_t mask = channel < 40 ? row.low_mask : row.high_mask;
    if ((mask >> (channel % 40) & 1) != 0) return row.delay;
  }
  return 0;
}

// When register 65 can be read back, the bring-up uses fixed delays: one load for the LUX13HS and
// LUX19HS, and one per delay from 22 to 27 for the LUX160. There is no scan, and a single
// alignment step is enough.
TEST(LuxBringUp, ReadableInterfaceTakesTheCurrentBringUp) {
  const struct {
    uint32_t model;
    uint32_t n;
    std::vector<uint32_t> delay_commands;
  } cases[] = {
      {kModel13HS, 10, {1, 0, 22 * 8 + 2, 4}},
      {kModel19HS, 8, {1, 0, 24 * 8 + 2, 4}},
      {kModel160, 7, {1, 0, 22 * 8 + 2, 23 * 8 + 2, 24 * 8 + 2, 25 * 8 + 2, 26 * 8 + 2,
                      27 * 8 + 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    LuxCamera cam(c.model);
    ASSERT_EQ(SAL_LUX_InitializeSensor(cam.ctx()), GC_ERR_SUCCESS);
    // For n = 10 the base is 40960 + 1280 = 42240. The five interface words are this base with
    // small codes added, after a first word that is a bare 4.
    const uint32_t w = InterfaceBase(c.n);
    EXPECT_EQ(cam.chip().interface_words(),
              (std::vector<uint32_t>{4, w + 4, w + 7, w + 3, w + 51}));
    EXPECT_EQ(cam.chip().delay_commands(), c.delay_commands);
    for (uint32_t channel = 0; channel < LuxChip::kChannels; ++channel) {
      EXPECT_EQ(cam.chip().channel_delay(channel), BringUpDelay(cam.sensor_type(), channel))
          << channel;
    }
    EXPECT_EQ(cam.chip().alignment_steps(), 1);
    EXPECT_TRUE(cam.chip().high_group_aligned());
    EXPECT_TRUE(cam.chip().low_group_aligned());
    // The bring-up has to end with a program and one configuration word in the sensor, not only
    // with aligned channels.
    EXPECT_FALSE(cam.chip().ProgramLines().empty());
    EXPECT_EQ(cam.chip().config_words().size(), 1u);
    EXPECT_FALSE(cam.power().words().empty());
  }
}

TEST(LuxBringUp, RefusedWhileAcquisitionRuns) {
  LuxCamera cam(kModel13HS);
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_InitializeSensor(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  // Counts the writes of the whole board, so power and interface registers are covered as well as
  // the program.
  EXPECT_EQ(cam.board().write_count(), 0u);
}

// Without a readable register 65 the same entry point falls back to the legacy bring-up, logs a
// warning and still succeeds. It uses a different n for the LUX13HS (11, not 10) and the LUX19HS
// (9, not 8), and the same 7 for the LUX160.
TEST(LuxLegacyBringUp, FirmwareWithoutReadableInterfaceTakesIt) {
  const struct {
    uint32_t model;
    uint32_t legacy_n;
  } cases[] = {{kModel13HS, 11}, {kModel19HS, 9}, {kModel160, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    LuxChip::Options chip;
    chip.reg65_readable = false;
    LuxCamera cam(c.model, chip);
    std::string log;
    log = kvtest::LoggedAt(KV_DL_WARNING,
                           [&] { EXPECT_EQ(SAL_LUX_InitializeSensor(cam.ctx()), GC_ERR_SUCCESS); });
    EXPECT_NE(log.find("SAL_LUX_InitializeSensor Warning: Legacy InitializeSensor\n"),
              std::string::npos)
        << log;
    const uint32_t w = InterfaceBase(c.legacy_n);
    EXPECT_EQ(cam.chip().interface_words(),
              (std::vector<uint32_t>{4, w + 4, w + 7, w + 3, w + 51}));
    // The scan loaded every delay, then four alignment steps followed.
    const std::vector<uint32_t> commands = cam.chip().delay_commands();
    // The legacy path finds its delay by trying all 32, so each load command from 0 x 8 + 2 to 31
    // x 8 + 2 has to appear at least once.
    for (uint32_t d = 0; d <= 31; ++d) {
      EXPECT_NE(std::find(commands.begin(), commands.end(), d * 8 + 2), commands.end()) << d;
    }
    EXPECT_EQ(cam.chip().alignment_steps(), 4);
    EXPECT_TRUE(cam.chip().high_group_aligned());
    EXPECT_TRUE(cam.chip().low_group_aligned());
  }
}

struct ScanCase {
  const char* name;
  uint32_t model;
  // First and last delay, both included, at which the simulated chip delivers the right data.
  uint32_t good_first;
  uint32_t good_last;
  // Further stretches of delays with a steady but different word. They compete with the good
  // window for the longest run.
  std::vector<LuxChip::Run> runs;
};

TEST(LuxLegacyBringUp, ChosenDelayIsTheMiddleOfTheFirstLongestRun) {
  // The tie sets 3 to 9 against 20 to 26, seven delays each, and the earlier one must win. The
  // window at delay 0 has five delays against four, which catches a run search that misses its
  // first entry; the window ending at 31 does the same for the last.
  const ScanCase cases[] = {
      {"window to the end", kModel13HS, 14, 30, {}},
      {"window through the last delay", kModel13HS, 20, 31, {}},
      {"tie: the window comes first", kModel13HS, 3, 9, {{20, 26, 0x77}}},
      {"window at delay 0 beside a shorter run", kModel13HS, 0, 4, {{10, 13, 0x55}}},
      {"even run length", kModel19HS, 10, 15, {{20, 23, 0x55}}},
      {"per-channel sweep", kModel160, 5, 17, {{25, 30, 0x55}}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    LuxChip::Options chip;
    chip.reg65_readable = false;
    chip.good_first = c.good_first;
    chip.good_last = c.good_last;
    chip.runs = c.runs;
    LuxCamera cam(c.model, chip);
    uint32_t scan[32];
    for (uint32_t d = 0; d < 32; ++d) scan[d] = cam.chip().ScanWord(d);
    // The expected delay comes from a separate search over the chip's own scan words, so the
    // handler is not checked against itself.
    const uint32_t expected = lux_test::FirstLongestRunMiddle(scan);
    // Guards the case itself: if the expected delay lay outside the good window, the training
    // would have to fail and the checks below would make no sense.
    ASSERT_GE(expected, c.good_first);
    ASSERT_LE(expected, c.good_last);
    int32_t r = 0;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { r = SAL_LUX_InitializeSensor(cam.ctx()); });
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    for (uint32_t channel = 0; channel < LuxChip::kChannels; ++channel) {
      EXPECT_EQ(cam.chip().channel_delay(channel), expected) << channel;
    }
  }
}

// The run of 13 delays from 0 to 12 beats the good window of 6 from 20 to 25, so the chosen delay
// gives steady but wrong data. The length of a run alone must not count as success.
TEST(LuxLegacyBringUp, LongestRunOutsideTheWindowFailsTheTraining) {
  LuxChip::Options chip;
  chip.reg65_readable = false;
  chip.good_first = 20;
  chip.good_last = 25;
  chip.runs = {{0, 12, 0x55}};
  LuxCamera cam(kModel13HS, chip);
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_ERROR, [&] { r = SAL_LUX_InitializeSensor(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_ERROR);
  EXPECT_NE(log.find("SAL_LUX_InitializeSensor_leg: Error - channel training\n"),
            std::string::npos)
      << log;
  const std::vector<uint32_t> commands = cam.chip().delay_commands();
  // Command 1 is sent once per training attempt, so its count shows that the attempts stop at 100.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 1u), 100);
  // The training comes before the timing generator, so a failure there leaves the program area
  // untouched.
  EXPECT_EQ(cam.chip().program_writes(), 0u);
}

TEST(LuxLegacyBringUp, TestImageThatNeverMatchesEndsAfter100Attempts) {
  // Both models fail with the same code, but only the LUX19HS logs the line alignment message.
  const struct {
    uint32_t model;
    bool line_alignment_message;
  } cases[] = {{kModel19HS, true}, {kModel160, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Each attempt rewrites the whole program area (22528 register writes):
    // the LUX160's run is left to the long form.
    if (c.model == kModel160 && !kvtest::Soaking()) continue;
    LuxChip::Options chip;
    chip.reg65_readable = false;
    chip.image_never_matches = true;
    LuxCamera cam(c.model, chip);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { r = SAL_LUX_InitializeSensor(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_ERROR);
    EXPECT_EQ(log.find("SAL_LUX_InitializeSensor: Error - LUX19HS Line Alignment\n") !=
                  std::string::npos,
              c.line_alignment_message)
        << log;
    const std::vector<uint32_t> commands = cam.chip().delay_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 1u), 100);
    // The LUX160 captures at every delay and once more at the chosen one.
    EXPECT_EQ(cam.chip().captures(), c.model == kModel160 ? 100 * 33 : 100);
    // No attempt passed: the sensor is not switched to run.
    EXPECT_EQ(cam.chip().interface_words().back(), InterfaceBase(c.model == kModel160 ? 7 : 9) + 3);
  }
}

// A capture that does not finish is handled differently from an image that does not match: the
// bring-up stops after the first capture instead of going through 100 attempts, each of which
// would have to run into its time limit.
TEST(LuxLegacyBringUp, StuckTestImageEndsTheBringUp) {
  for (uint32_t model : {kModel19HS, kModel160}) {
    SCOPED_TRACE(model);
    LuxChip::Options chip;
    chip.reg65_readable = false;
    chip.image_stuck_busy = true;
    LuxCamera cam(model, chip);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { r = SAL_LUX_InitializeSensor(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_ERROR);
    EXPECT_NE(log.find("SAL_LUX_InitializeSensor: Error - test image acquire\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(cam.chip().captures(), 1);
    // The check's capture and the sensor's pattern are switched off again.
    EXPECT_EQ(cam.WritesTo(86).back(), 0u);
    // Bit 0x8000 is the sensor's pattern switch. Left on, the camera would deliver the test image
    // in place of the scene.
    EXPECT_EQ(cam.chip().last_config_word() & 0x8000u, 0u);
    EXPECT_EQ(cam.def().TestPattern.value, 0u);
  }
}

// ---------------------------------------------------------------------------
// Sensor type and null context

TEST(LuxSensorType, TypesOutsideTheFamilyAreRefusedBeforeAnyWrite) {
  sal_common_test::Attributes a;
  a.sensor_type = 13;  // the LUX330 has none of these handlers
  sal_common_test::BoardCamera cam(a);
  SAL_Context* ctx = cam.ctx();
  // Usable values for height and clock, so that the refusal can only come from the sensor type.
  ctx->definition.Height.value = 100;
  ctx->definition.DeviceClockFrequency.value = 80e6f;
  float period = 0.0f;
  const struct {
    const char* name;
    // A common signature for the table. Lambdas without captures convert to it and drop the float
    // pointer that their handlers do not take.
    int32_t (*call)(SAL_Context*, float*);
  } calls[] = {
      {"SAL_LUX_ConfigureSensor", [](SAL_Context* c, float*) { return SAL_LUX_ConfigureSensor(c); }},
      {"SAL_LUX_TimingGenerator", [](SAL_Context* c, float*) { return SAL_LUX_TimingGenerator(c); }},
      {"SAL_LUX_InitializeSensor",
       [](SAL_Context* c, float*) { return SAL_LUX_InitializeSensor(c); }},
      {"SAL_LUX_InitializeSensor_leg",
       [](SAL_Context* c, float*) { return SAL_LUX_InitializeSensor_leg(c); }},
      {"SAL_LUX_GetSensorLinePeriod_Min", SAL_LUX_GetSensorLinePeriod_Min},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { r = call.call(ctx, &period); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    // Each handler has to name itself in the message, which shows that its own check refused the
    // type and not one in a handler it calls later, after work had begun.
    EXPECT_NE(log.find(std::string(call.name) + " Error: Invalid sensor type\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(LuxSensorType, NullContextIsAnInvalidParameter) {
  KvLogQuietScope quiet;
  float f = 0.0f;
  // The calls run while the array is filled, in the order written, so the index printed on a
  // failure is the position of the handler in this list.
  const int32_t codes[] = {
      SAL_LUX_ConfigureSensor(nullptr),
      SAL_LUX_TimingGenerator(nullptr),
      SAL_LUX_SetDataChannelsDelay(nullptr, 1, 1, 1),
      SAL_LUX_SetExposureTime(nullptr, 10.0f),
      SAL_LUX_GetSensorLinePeriod_Max(nullptr, &f),
      SAL_LUX_SetSensorLinePeriod(nullptr, 10.0f),
      SAL_LUX_SetHeight(nullptr, 10),
      SAL_LUX_SetOffsetY(nullptr, 10),
      SAL_LUX_SetGain(nullptr, 1.0f),
      SAL_LUX_SetTestPattern(nullptr, 0),
      SAL_LUX_InitializeSensor(nullptr),
      SAL_LUX_InitializeSensor_leg(nullptr),
  };
  for (size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(codes[i], GC_ERR_INVALID_PARAMETER) << i;
  }
}

}  // namespace
}  // namespace test_sal_lux_test
