// The clock manager of the camera logic: the divider search, the 23 port
// writes and the bounded waits on the kit's clock-manager port.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/hardware_wait.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using Entry = fakehw::ClockManagerPort::Entry;

// Only the source code is set here; the busy, done and stuck options keep the port's defaults, so
// tests that need a slow or hanging port fill in an Options of their own.
fakehw::ClockManagerPort::Options PortWithSource(uint32_t code) {
  fakehw::ClockManagerPort::Options options;
  options.source_code = code;
  return options;
}

// ---- the fixed solution through SetClock ----

TEST(SalCommonClock, TwoHundredFiftyMegahertzWith75And200TakesTheKnownSolution) {
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto port = fakehw::InstallClockManagerPort(cam.board(), kUnit, PortWithSource(0));
  // 1200 is the one common multiple of 75 and 200 strictly between 600 and 1400. From a reference
  // of 250 it needs M / D = 4.8, which D 2, 3 and 4 miss (M would be 9.6, 14.4 and 19.2) and D 5
  // meets with M 24. The 0 in c2 leaves that output out, so it gets the same two words as the
  // unused outputs 3 to 6.
  float c0 = 75.0f, c1 = 200.0f, c2 = 0.0f;
  ASSERT_EQ(SAL_Common_SetClock(cam.ctx(), &c0, &c1, &c2), GC_ERR_SUCCESS);
  EXPECT_EQ(c0, 75.0f);
  EXPECT_EQ(c1, 200.0f);
  EXPECT_EQ(c2, 0.0f);

  // D 5, M 24; output dividers 16 and 6; outputs 2 to 6 bypassed with
  // divider 2; lock row and filter A of M 24 (lock count 400, delays 31,
  // filter 0x3E8).
  const Entry expected[] = {
      {0x28, 0xFFFF, 0x0000}, {0x08, 0x208, 0x1000},  {0x09, 0x0000, 0x8000},
      {0x0A, 0x0C3, 0x1000},  {0x0B, 0x0000, 0xFC00}, {0x0C, 0x041, 0x1000},
      {0x0D, 0x0040, 0xFC00}, {0x0E, 0x041, 0x1000},  {0x0F, 0x0040, 0xFC00},
      {0x10, 0x041, 0x1000},  {0x11, 0x0040, 0xFC00}, {0x06, 0x041, 0x1000},
      {0x07, 0x0040, 0xFC00}, {0x12, 0x041, 0x1000},  {0x13, 0x0040, 0xFC00},
      {0x16, 0x2083, 0xC000}, {0x14, 0x30C, 0x1000},  {0x15, 0x0000, 0x8000},
      {0x18, 400, 0xFC00},    {0x19, (31u << 10) + 1, 0x8000},
      {0x1A, (31u << 10) + 1001, 0x8000},             {0x4E, 0x9900, 0x66FF},
      {0x4F, 0x8800, 0x666F},
  };
  const std::vector<Entry> entries = port->entries();
  // The loop below indexes both lists with the same i, so a shorter recording has to end the test
  // here instead of reading past the end of the vector.
  ASSERT_EQ(entries.size(), 23u);
  for (size_t i = 0; i < 23; ++i) {
    EXPECT_EQ(entries[i].address, expected[i].address) << "entry " << i + 1;
    EXPECT_EQ(entries[i].value, expected[i].value) << "entry " << i + 1;
    EXPECT_EQ(entries[i].keep_mask, expected[i].keep_mask) << "entry " << i + 1;
  }
  // The port register keeps the bits of its mask.
  EXPECT_EQ(port->Register(0x16), 0x2083u & ~0xC000u);

  // Register 17: start (from SetClock), start again, one command per entry,
  // finish.
  const std::vector<uint32_t> control = cam.WritesTo(SAL_REG_CLOCK_CONTROL);
  ASSERT_EQ(control.size(), 2u + 23u + 1u);
  EXPECT_EQ(control[0], 1u);
  EXPECT_EQ(control[1], 1u);
  // A command word is the address times 4 plus 3, so the first entry, address 0x28, gives 0xA3.
  // The offset of 2 skips the two start words.
  for (size_t i = 0; i < 23; ++i) EXPECT_EQ(control[2 + i], expected[i].address * 4 + 3);
  EXPECT_EQ(control.back(), 0u);
  const std::vector<uint32_t> data = cam.WritesTo(SAL_REG_CLOCK_DATA);
  ASSERT_EQ(data.size(), 23u);
  // One data word holds the value in its low half and the keep mask in its high half, here
  // 0x10000208. The value 0x208 is divider 16 split into two counts of 8: (8 << 6) | 8.
  EXPECT_EQ(data[1], 0x208u | (0x1000u << 16));
  EXPECT_EQ(port->starts(), 2);
  EXPECT_EQ(port->finishes(), 1);
}

TEST(SalCommonClock, TheSourceCodeChoosesTheReference) {
  struct Case {
    uint32_t code;
    float reference;
    uint32_t first_control;
  };
  // Codes 0 and 9 share the reference 250 and 1 and 2 share 60, so the entries alone cannot tell
  // those pairs apart. Bit 31 of the first control word does separate 0 from 9: it is clear for
  // code 0 and set for the nonzero codes listed.
  const Case cases[] = {{0, 250.0f, 1u},          {1, 60.0f, 0x80000001u},
                        {2, 60.0f, 0x80000001u},  {3, 100.0f, 0x80000001u},
                        {9, 250.0f, 0x80000001u}};
  for (const Case& c : cases) {
    fakehw::VirtualClock clock;
    BoardCamera cam;
    auto port = fakehw::InstallClockManagerPort(cam.board(), kUnit, PortWithSource(c.code));
    float c0 = 33.0f, c1 = 0.0f, c2 = 0.0f;
    ASSERT_EQ(SAL_Common_SetClock(cam.ctx(), &c0, &c1, &c2), GC_ERR_SUCCESS) << c.code;

    // What the calculation gives for the expected reference.
    SAL_ClockConfig config{};
    config.reference = c.reference;
    // The bandwidth has to match the one SetClock works with, because it selects the loop filter
    // and so changes the last two entries. The expected entries come from the calculation itself;
    // how good its solution is gets checked by the search tests.
    config.bandwidth = 1;
    config.outputs[0].target = 33.0f;
    config.outputs[0].weight = 1.0f;
    for (uint32_t o = 1; o < SAL_CLOCK_OUTPUT_COUNT; ++o) config.outputs[o].no_count = 1;
    ASSERT_EQ(SAL_Common_CalculateClock(&config), GC_ERR_SUCCESS);
    SAL_ClockPortEntry expected[SAL_CLOCK_PORT_ENTRY_COUNT];
    ASSERT_EQ(SAL_Common_BuildClockPortEntries(&config, expected), GC_ERR_SUCCESS);

    const std::vector<Entry> entries = port->entries();
    ASSERT_EQ(entries.size(), 23u) << c.code;
    for (size_t i = 0; i < 23; ++i) {
      EXPECT_EQ(entries[i].value, expected[i].value) << "code " << c.code << " entry " << i + 1;
    }
    // SetClock overwrites the request with the frequency it reached, which need not equal 33
    // exactly. That is why the comparison is with the calculated output and not with the target.
    EXPECT_EQ(c0, config.outputs[0].actual) << c.code;
    const std::vector<uint32_t> control = cam.WritesTo(SAL_REG_CLOCK_CONTROL);
    ASSERT_FALSE(control.empty());
    // The start command sets bit 0 on top of what the register shows. The finish clears the low
    // nine bits and leaves the rest, so 0x80000001 ends as 0x80000000, and code 0 ends as 0.
    EXPECT_EQ(control.front(), c.first_control) << c.code;
    // The commands keep the upper bits that the camera shows.
    EXPECT_EQ(control.back(), c.first_control & ~0x1FFu) << c.code;
  }
}

TEST(SalCommonClock, TheThreeReferencesGiveDifferentProgramsForTheTestTarget) {
  // Guards the test above: its cases could not tell the references apart
  // otherwise.
  std::vector<uint32_t> dm;
  for (float reference : {60.0f, 100.0f, 250.0f}) {
    SAL_ClockConfig config{};
    config.reference = reference;
    config.outputs[0].target = 33.0f;
    config.outputs[0].weight = 1.0f;
    for (uint32_t o = 1; o < SAL_CLOCK_OUTPUT_COUNT; ++o) config.outputs[o].no_count = 1;
    ASSERT_EQ(SAL_Common_CalculateClock(&config), GC_ERR_SUCCESS);
    // M is at most 64, so D x 100 + M is different for different pairs. The first exact solutions
    // for 33 are 60 x 22 / 2 = 660, 100 x 33 / 4 = 825 and 250 x 33 / 10 = 825, which pack to 222,
    // 433 and 1033.
    dm.push_back(static_cast<uint32_t>(config.divider * 100 + config.multiplier));
  }
  EXPECT_NE(dm[0], dm[1]);
  EXPECT_NE(dm[1], dm[2]);
  EXPECT_NE(dm[0], dm[2]);
}

// ---- the search ----

// The smallest weighted error over every divider, multiplier and output
// divider, in double precision, written from the description of the
// oscillator's range: for each input divider D (2..106) and multiplier M
// (2..64) with 600 < M x reference / D < 1400, each counted output takes the
// output divider (1..128) nearest its target.
double ExhaustiveError(const SAL_ClockConfig& request) {
  // Infinity lets the first pair in range become the best so far. With no pair in range it is also
  // what the function returns, so callers need a reference that reaches the range.
  double best = std::numeric_limits<double>::infinity();
  for (int d = 2; d <= 106; ++d) {
    for (int m = 2; m <= 64; ++m) {
      const double vco = static_cast<double>(m) * request.reference / d;
      // Both limits are exclusive: a frequency of exactly 600 or 1400 is skipped, as the checks on
      // the found result demand too.
      if (!(vco > 600.0 && vco < 1400.0)) continue;
      double error = 0.0;
      for (const SAL_ClockOutput& out : request.outputs) {
        if (out.no_count != 0) continue;
        double nearest = std::numeric_limits<double>::infinity();
        // Once the oscillator frequency is fixed the outputs no longer affect one another, so each
        // can take its own nearest divider. Trying combinations of dividers would give the same
        // minimum.
        for (int i = 1; i <= 128; ++i) {
          const double miss = out.target - vco / i;
          nearest = std::min(nearest, miss * miss);
        }
        error += out.weight * nearest;
      }
      best = std::min(best, error);
    }
  }
  return best;
}

TEST(SalCommonClock, SearchIsNoWorseThanAnExhaustiveSearch) {
  struct Case {
    float reference;
    float targets[3];  // 0: left out
  };
  const Case cases[] = {
      {250.0f, {100.0f, 0.0f, 0.0f}},    {250.0f, {74.25f, 148.5f, 0.0f}},
      {250.0f, {75.0f, 150.0f, 0.0f}},   {60.0f, {75.0f, 200.0f, 0.0f}},
      {100.0f, {125.0f, 62.5f, 40.0f}},  {60.0f, {33.333f, 0.0f, 0.0f}},
      {250.0f, {300.0f, 150.0f, 25.0f}}, {100.0f, {27.0f, 54.0f, 13.5f}},
      {250.0f, {7.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SAL_ClockConfig config{};
    config.reference = c.reference;
    config.bandwidth = 1;
    for (uint32_t o = 0; o < SAL_CLOCK_OUTPUT_COUNT; ++o) {
      SAL_ClockOutput& out = config.outputs[o];
      if (o < 3 && c.targets[o] > 0.0f) {
        out.target = c.targets[o];
        // With weights 1 and 0.01 a miss of 1 on the first output costs as much as a miss of 10 on
        // another (0.01 x 100), so the first target dominates the choice.
        out.weight = o == 0 ? 1.0f : 0.01f;
      } else {
        out.no_count = 1;
      }
    }
    // The calculation writes its results into the same record, so the untouched request is kept
    // for the error sums and for knowing which outputs counted.
    const SAL_ClockConfig request = config;
    ASSERT_EQ(SAL_Common_CalculateClock(&config), GC_ERR_SUCCESS);

    // The result is a real setting of the manager ...
    ASSERT_GE(config.divider, 2);
    ASSERT_LE(config.divider, 106);
    ASSERT_GE(config.multiplier, 2);
    ASSERT_LE(config.multiplier, 64);
    const double vco = static_cast<double>(config.multiplier) * c.reference / config.divider;
    EXPECT_NEAR(config.vco, vco, 1e-3);
    EXPECT_GT(vco, 600.0);
    EXPECT_LT(vco, 1400.0);
    double error = 0.0;
    for (uint32_t o = 0; o < SAL_CLOCK_OUTPUT_COUNT; ++o) {
      const SAL_ClockOutput& out = config.outputs[o];
      if (request.outputs[o].no_count != 0) {
        // An output that does not count still gets a usable divider of 2, while its reported
        // frequency is 0. Its target must stay out of the error sum.
        EXPECT_EQ(out.divider, 2);
        EXPECT_EQ(out.actual, 0.0f);
        continue;
      }
      ASSERT_GE(out.divider, 1);
      ASSERT_LE(out.divider, 128);
      EXPECT_NEAR(out.actual, vco / out.divider, 1e-3);
      const double miss = request.outputs[o].target - vco / out.divider;
      error += request.outputs[o].weight * miss * miss;
    }
    // ... and no worse than the best there is (up to single precision).
    const double best = ExhaustiveError(request);
    // The absolute 1e-6 covers targets that can be met exactly, where the best error is 0 and a
    // relative margin would allow nothing. The relative 1e-4 covers larger errors, for example
    // 0.0004 on a best of 4.
    EXPECT_LE(error, best + 1e-6 + best * 1e-4)
        << "reference " << c.reference << " target " << c.targets[0];
  }
}

TEST(SalCommonClock, TheFirstPairInSearchOrderWinsAmongEqualSolutions) {
  // Exact solutions exist for many pairs; the search keeps the first one
  // (smallest D, then smallest M).
  struct Case {
    float reference;
    float target;
    int32_t d;
    int32_t m;
    int32_t divider;
  };
  const Case cases[] = {
      // 250 x 8 / 2 = 1000 = 10 x 100; no pair with D 2 and a smaller M fits.
      {250.0f, 100.0f, 2, 8, 10},
      // 100 x 13 / 2 = 650 misses 70; 100 x 14 / 2 = 700 = 10 x 70.
      {100.0f, 70.0f, 2, 14, 10},
      // 60 x 21 / 2 = 630 = 9 x 70 comes before 60 x 35 / 3 = 700.
      {60.0f, 70.0f, 2, 21, 9},
  };
  for (const Case& c : cases) {
    SAL_ClockConfig config{};
    config.reference = c.reference;
    config.outputs[0].target = c.target;
    config.outputs[0].weight = 1.0f;
    for (uint32_t o = 1; o < SAL_CLOCK_OUTPUT_COUNT; ++o) config.outputs[o].no_count = 1;
    ASSERT_EQ(SAL_Common_CalculateClock(&config), GC_ERR_SUCCESS);
    const double vco = static_cast<double>(config.multiplier) * c.reference / config.divider;
    // This first shows that the solution is exact. The comparisons after it then tell which of the
    // exact pairs was taken, which an error check alone could not do.
    EXPECT_DOUBLE_EQ(vco / config.outputs[0].divider, c.target) << c.target;
    EXPECT_EQ(config.divider, c.d) << c.target;
    EXPECT_EQ(config.multiplier, c.m) << c.target;
    EXPECT_EQ(config.outputs[0].divider, c.divider) << c.target;
  }
}

TEST(SalCommonClock, NoPairInRangeLeavesTheResultsAtZero) {
  SAL_ClockConfig config{};
  config.reference = 5.0f;  // M x 5 / D never exceeds 160
  // The leftovers 99, 9 and 7 show that the calculation clears old results. It returns success
  // even without a solution, so a multiplier of 0 is the sign that nothing was found.
  config.vco = 99.0f;
  config.divider = 9;
  config.outputs[0].target = 10.0f;
  config.outputs[0].weight = 1.0f;
  config.outputs[0].divider = 7;
  EXPECT_EQ(SAL_Common_CalculateClock(&config), GC_ERR_SUCCESS);
  EXPECT_EQ(config.vco, 0.0f);
  EXPECT_EQ(config.divider, 0);
  EXPECT_EQ(config.multiplier, 0);
  EXPECT_EQ(config.outputs[0].divider, 0);

  // Such a record has no lock row: the port is not touched.
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto port = fakehw::InstallClockManagerPort(cam.board(), kUnit, PortWithSource(0));
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_SetClockRegisters(cam.ctx(), &config), GC_ERR_INVALID_VALUE);
  // The refusal has to come before the start command as well, otherwise the port would be left
  // started with no entries to follow.
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonClock, LockAndFilterRowsByMultiplier) {
  struct Case {
    int32_t m;
    uint32_t lock_count;
    uint32_t lock_delay;
    uint32_t filter_a;
    uint32_t filter_b;
  };
  // Rows read off the clock manager's tables.
  const Case cases[] = {
      {1, 1000, 6, 0x17C, 0x05F},  {2, 1000, 6, 0x3FC, 0x057},  {3, 1000, 8, 0x3F4, 0x07B},
      {10, 1000, 28, 0x3E8, 0x04B}, {11, 900, 31, 0x3E8, 0x04B}, {13, 750, 31, 0x3F0, 0x0B3},
      {14, 700, 31, 0x3F0, 0x053},  {24, 400, 31, 0x3E8, 0x063}, {36, 275, 31, 0x188, 0x063},
      {37, 250, 31, 0x188, 0x063}, {38, 250, 31, 0x188, 0x093},  {46, 250, 31, 0x110, 0x093}, {47, 250, 31, 0x0E0, 0x093},
      {48, 250, 31, 0x0E0, 0x0A3},  {64, 250, 31, 0x0E0, 0x0A3},
  };
  // The ten filter bits lie scattered over the last two entries. For 0x9900 and 0x8800 the first
  // word gives 0x3C0 and the second 0x28, together 0x3E8. The bits gathered here are those that
  // the keep masks 0x66FF and 0x666F leave open.
  const auto filter_of = [](const SAL_ClockPortEntry* e) {
    const uint32_t a = e[21].value;
    const uint32_t b = e[22].value;
    return (((a >> 15) & 1u) << 9) | (((a >> 11) & 3u) << 7) | (((a >> 8) & 1u) << 6) |
           (((b >> 15) & 1u) << 5) | (((b >> 11) & 3u) << 3) | (((b >> 7) & 3u) << 1) |
           ((b >> 4) & 1u);
  };
  for (const Case& c : cases) {
    for (int32_t bandwidth : {1, 0}) {
      SAL_ClockConfig config{};
      config.multiplier = c.m;
      config.divider = 1;
      config.bandwidth = bandwidth;
      SAL_ClockPortEntry e[SAL_CLOCK_PORT_ENTRY_COUNT];
      ASSERT_EQ(SAL_Common_BuildClockPortEntries(&config, e), GC_ERR_SUCCESS);
      EXPECT_EQ(e[18].value, c.lock_count) << "M " << c.m;
      // The lock delay sits above bit 10 in both words. A delay of 31 gives 31745 here and 32745
      // in the next entry.
      EXPECT_EQ(e[19].value, (c.lock_delay << 10) + 1) << "M " << c.m;
      EXPECT_EQ(e[20].value, (c.lock_delay << 10) + 1001) << "M " << c.m;
      EXPECT_EQ(filter_of(e), bandwidth != 0 ? c.filter_a : c.filter_b)
          << "M " << c.m << " bandwidth " << bandwidth;
    }
  }
}

TEST(SalCommonClock, FractionsEdgesAndKeepMasksFollowTheRecord) {
  SAL_ClockConfig config{};
  config.divider = 7;
  config.multiplier = 9;
  config.feedback_fraction = 625;
  config.feedback_fraction_enable = 1;
  config.outputs[0].divider = 5;
  config.outputs[0].fraction = 375;
  config.outputs[0].fraction_enable = 1;
  config.outputs[1].divider = 3;
  config.outputs[1].no_count = 1;
  SAL_ClockPortEntry e[SAL_CLOCK_PORT_ENTRY_COUNT];
  ASSERT_EQ(SAL_Common_BuildClockPortEntries(&config, e), GC_ERR_SUCCESS);
  // Counts are split into a high part (bits 6 and up) and a low part. An odd divider gives the
  // extra one to the low part and sets the edge bit, so 5 becomes 2 and 3. Fractions are held in
  // steps of 125, so 375 becomes 3.
  EXPECT_EQ(e[1].value, (2u << 6) | 3u);                        // count(5)
  EXPECT_EQ(e[2].value, (3u << 12) | (1u << 11) | (1u << 7));    // 375/125, enable, edge
  EXPECT_EQ(e[4].value, (1u << 7) | (1u << 6));                  // edge(3), no count
  // Entries 12 and 14 belong to outputs 5 and 6 (addresses 0x07 and 0x13), yet their masks depend
  // on the fractions of output 0 and the feedback. Without a fraction the mask is 0xFC00; with
  // one, bits 10 to 13 are written as well.
  EXPECT_EQ(e[12].keep_mask, 0xC000u);                           // output 0 fraction on
  EXPECT_EQ(e[14].keep_mask, 0xC000u);                           // feedback fraction on
  EXPECT_EQ(e[15].value, (3u << 6) | 4u | (1u << 13));           // count(7), edge(7)
  EXPECT_EQ(e[16].value, (4u << 6) | 5u);                        // count(9)
  EXPECT_EQ(e[17].value, (5u << 12) | (1u << 11) | (1u << 7));   // 625/125, enable, edge(9)
}

// ---- the bounded waits ----

TEST(SalCommonClock, APortThatNeverFinishesEndsAfterFiveSecondsWithoutAnOperationTimer) {
  for (bool stuck_busy : {true, false}) {
    fakehw::VirtualClock clock(100000);
    BoardCamera cam;
    fakehw::ClockManagerPort::Options options;
    options.stuck_busy = stuck_busy;
    options.never_done = !stuck_busy;
    auto port = fakehw::InstallClockManagerPort(cam.board(), kUnit, options);
    // A null operation timer is the precondition for the wait's own limit of 5000 ms. The clock
    // starts at 100000, so the checks below take differences, not absolute times.
    ASSERT_EQ(cam.ctx()->op_timer, nullptr);
    float c0 = 75.0f, c1 = 200.0f, c2 = 0.0f;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_Common_SetClock(cam.ctx(), &c0, &c1, &c2), GC_ERR_TIMEOUT);
    });
    EXPECT_NE(log.find("kvFGenTL Error Timeout after 5001ms in fn:SAL_Common_SetClockRegisters"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_Common "
                       "SAL_Common_SetClockRegisters"),
              std::string::npos);
    EXPECT_GE(clock.Now() - 100000u, 5000u);
    EXPECT_LE(clock.Now() - 100000u, 5002u);
    // Stuck after the first entry, or after all 23 waiting for done.
    EXPECT_EQ(port->entries().size(), stuck_busy ? 1u : 23u);
    // The requests stay as they were.
    EXPECT_EQ(c0, 75.0f);
    EXPECT_EQ(c1, 200.0f);
  }
}

TEST(SalCommonClock, AnArmedOperationTimerBoundsTheWait) {
  fakehw::VirtualClock clock(5000);
  BoardCamera cam;
  fakehw::ClockManagerPort::Options options;
  options.never_done = true;
  fakehw::InstallClockManagerPort(cam.board(), kUnit, options);
  TimeoutTimer op_timer{};
  // The timer is started after the virtual clock exists and so runs from 5000. The log reports 301
  // ms, one past the armed 300, in place of the 5001 ms of the default limit.
  TimeoutTimer_Start(&op_timer, 300);
  cam.ctx()->op_timer = &op_timer;
  float c0 = 75.0f, c1 = 200.0f, c2 = 0.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_Common_SetClock(cam.ctx(), &c0, &c1, &c2), GC_ERR_TIMEOUT);
  });
  EXPECT_NE(log.find("kvFGenTL Error Timeout after 301ms in fn:SAL_Common_SetClockRegisters"),
            std::string::npos)
      << log;
  EXPECT_LE(clock.Now() - 5000u, 302u);
}

TEST(SalCommonClock, ABusyPortIsWaitedForAndLogged) {
  fakehw::VirtualClock clock;
  BoardCamera cam;
  fakehw::ClockManagerPort::Options options;
  options.busy_reads = 3;
  options.done_reads = 4;
  auto port = fakehw::InstallClockManagerPort(cam.board(), kUnit, options);
  float c0 = 75.0f, c1 = 200.0f, c2 = 0.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(SAL_Common_SetClock(cam.ctx(), &c0, &c1, &c2), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("SAL_Common_ClockSet Busy:2"), std::string::npos);
  EXPECT_NE(log.find("SAL_Common_SetClock reg 0"), std::string::npos);
  EXPECT_EQ(port->entries().size(), 23u);
  // One yield per busy read and per read without done.
  EXPECT_EQ(clock.Now(), 23u * 3u + 4u);
}

TEST(SalCommonClock, AFailingRegisterStopsTheProgramming) {
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto port = fakehw::InstallClockManagerPort(cam.board(), kUnit, PortWithSource(0));
  // The fifth data word fails.
  int data_writes = 0;
  cam.board().OnWrite(kUnit, SAL_REG_CLOCK_DATA, [&](fakehw::Board& b, uint32_t) {
    // FailNext hits the next matching write, so it is armed during the fourth data write to make
    // the fifth one fail. Four entries therefore reach the port.
    if (++data_writes == 4) b.FailNext(kUnit, SAL_REG_CLOCK_DATA, fakehw::Board::Access::kWrite);
  });
  float c0 = 75.0f, c1 = 200.0f, c2 = 0.0f;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_SetClock(cam.ctx(), &c0, &c1, &c2), GC_ERR_IO);
  EXPECT_EQ(port->entries().size(), 4u);
  // An error returns at once: no finish command is sent, and the requested values are not
  // replaced.
  EXPECT_EQ(port->finishes(), 0);
  EXPECT_EQ(c0, 75.0f);

  EXPECT_EQ(SAL_Common_SetClock(cam.ctx(), nullptr, &c1, &c2), GC_ERR_INVALID_PARAMETER);
}

TEST(SalCommonHardwareWait, OwnBoundOnlyWhenTheOperationTimerIsDisarmed) {
  fakehw::VirtualClock clock(700);
  TimeoutTimer disarmed{};
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, &disarmed, "fn");
  // The bound may point into the wait object itself. A copied wait would keep pointing at the
  // original, so it has to stay where Begin set it up.
  EXPECT_EQ(wait.bound, &wait.own);
  EXPECT_EQ(wait.own.timeout, KV_HARDWARE_WAIT_DEFAULT_MS);

  TimeoutTimer armed{};
  TimeoutTimer_Start(&armed, 50);
  KvHardwareWait_Begin(&wait, &armed, "fn");
  EXPECT_EQ(wait.bound, &armed);

  // The template form ends on done, on a code, or on the bound.
  int tries = 0;
  // The callback reports progress in two ways: done ends the wait with 0, and a nonzero return
  // ends it with that code unchanged. Here the third try sets done.
  EXPECT_EQ(KvHardwareWait_Until(nullptr, "fn",
                                 [&](bool* done) {
                                   *done = ++tries == 3;
                                   return 0;
                                 }),
            0);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(KvHardwareWait_Until(nullptr, "fn", [](bool*) { return -1010; }), -1010);
  KvLogQuietScope quiet;
  // This callback neither finishes nor fails, so the armed limit of 50 ms is what ends the loop.
  // The virtual clock supplies the time.
  EXPECT_EQ(KvHardwareWait_Until(&armed, "fn", [](bool*) { return 0; }), GC_ERR_TIMEOUT);
}

}  // namespace
