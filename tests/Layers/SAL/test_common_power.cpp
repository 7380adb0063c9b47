// The sensor power stage: voltage calculators, DAC codes, the register-76
// word and its bounded wait on the kit's power-stage behaviour, power
// sequences and the busy wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// Sets how many status reads answer busy before the write counts as done; with never_done the DAC
// stays busy, whatever the number of reads.
fakehw::PowerStageDac::Options Busy(int reads, bool never_done = false) {
  fakehw::PowerStageDac::Options options;
  options.busy_reads = reads;
  options.never_done = never_done;
  return options;
}

// ---- calculators and codes ----

TEST(SalCommonPower, CalculatorsLimitTheRequestAndNeverGoNegative) {
  // The expected values are worked out by hand from each calculator's limits and line. Calculator
  // 13, for example, raises the request 1.0 to 2.48 and gives 11.17 - 2.495 x 2.48 = 4.9824.
  struct Case {
    uint32_t calculator;
    double requested;
    double expected;
  } cases[] = {
      {0, 5.0, (3.95 + 1.197) / 2.303},  // above the range: its upper end, 2.2349 V
      {0, -2.0, 0.0},                     // (-1.2 + 1.197) / 2.303 is negative
      {1, 0.5, 2.66186},                  // below the range
      {1, 4.0, 0.06404},                  // above the range
      {2, 3.709, 0.8},
      {3, 7.0, 5.0},                      // an upper end only
      {3, -1.0, 0.0},                     // negative results are 0
      {4, 12.5, 12.5},                    // unlimited
      {5, 0.0, 1.0 / 2.303},
      {6, 0.0, 0.0},                      // 1.2 - 1.2
      {7, 1.0, 1.56},
      {8, 0.0, 5.0},
      {9, 6.0, 0.0},
      {10, 2.0, 2.857533 - 0.489288},
      {11, 3.048, 1.2},
      {12, 2.5, 0.0},                     // 8.357 - 3.838 x 2.18 is negative
      {12, 2.0, 8.357 - 7.676},
      {13, 1.0, 11.17 - 2.495 * 2.48},
  };
  for (const Case& c : cases) {
    // Results are never below 0, so -1 left in place would reveal an output that was not written.
    double v = -1.0;
    ASSERT_TRUE(SAL_CMV_PowerStageVoltage(c.calculator, c.requested, &v)) << c.calculator;
    // The tolerance allows for expected values written with only five decimals, such as 2.66186.
    EXPECT_NEAR(v, c.expected, 5e-5) << "calculator " << c.calculator << " at " << c.requested;
  }
  double v = 0.0;
  // 14 is the first number past the known calculators.
  EXPECT_FALSE(SAL_CMV_PowerStageVoltage(14, 1.0, &v));
}

TEST(SalCommonPower, DacCodesBySelect) {
  // Each select has its own resolution and shift. For select 2, 2.2349 V x 4096 / 5 is 1830.8, cut
  // to 1830 and shifted by 4 to 0x7260. Select 0 counts 16384 steps over 2.5 V, and select 1
  // counts 1024 over 5 V.
  struct Case {
    uint32_t select;
    double voltage;
    uint32_t code;
  } cases[] = {
      {2, (3.95 + 1.197) / 2.303, 0x7260},  // 1830 << 4
      {3, 2.5, 2048u << 4},
      {0, 1.25, 8192u << 2},
      {1, 2.5, 512u << 6},
      {4, 5.0, 4080},                       // saturates at 255 << 4
      {4, 2.5, 132u << 4},                  // 132.23 steps
      {0, 0.0, 0},
  };
  for (const Case& c : cases) {
    uint32_t code = 0;
    ASSERT_TRUE(SAL_CMV_PowerStageDacCode(c.select, c.voltage, &code));
    EXPECT_EQ(code, c.code) << "select " << c.select << " at " << c.voltage;
  }
  uint32_t code = 0;
  EXPECT_FALSE(SAL_CMV_PowerStageDacCode(5, 1.0, &code));
}

// ---- one step ----

TEST(SalCommonPower, StepWritesTheDacWordAndWaitsForTheWrite) {
  // The wait runs on this clock, so it must exist before the step starts; timeouts of seconds then
  // pass without real waiting.
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(3));
  ASSERT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 3, 5, 0, 1, 7, 5.0), GC_ERR_SUCCESS);
  // From the low end: the code in bits 0-15, the latch flag at bit 16, channel from bit 17,
  // address from 21, select from 24 and power enable from 27. Calculator 0 limits 5.0 to 2.2349 V,
  // hence 0x7260, and the word is 0x3A6B7260.
  const uint32_t expected = 0x7260u + 0x10000u + 5u * 0x20000u + 3u * 0x200000u +
                            2u * 0x1000000u + 7u * 0x8000000u;
  EXPECT_EQ(dac->words(), (std::vector<uint32_t>{expected}));
  EXPECT_EQ(dac->reads(), 4);  // three busy reads, then done
}

TEST(SalCommonPower, CodesAboveSixteenBitsAreClampedInTheWord) {
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0));
  // Select 0 at 2.5 V: 16384 << 2 does not fit.
  ASSERT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 0, 1, 1, 4, 1, 0, 2.5), GC_ERR_SUCCESS);
  // Unclamped, the code would be 65536, or 0x10000, and adding it would carry into the latch and
  // channel bits. Calculator 4 passes the 2.5 V through unlimited.
  EXPECT_EQ(dac->words(), (std::vector<uint32_t>{0xFFFFu + 0x10000u + 0x20000u + 0x200000u}));
}

TEST(SalCommonPower, LatchOffWritesOnlyThePowerEnableWordWithoutAPoll) {
  fakehw::VirtualClock clock;
  BoardCamera cam;
  // A DAC that never finishes makes a stray poll visible, as it would end in a timeout instead of
  // success.
  auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0, true));
  // Calculator, select, channel and address are not looked at.
  ASSERT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 9, 9, 9, 99, 0, 5, 1.0), GC_ERR_SUCCESS);
  // Power enable 5 shifted to bit 27 is 0x28000000; the other fields stay 0.
  EXPECT_EQ(dac->words(), (std::vector<uint32_t>{0x28000000u}));
  EXPECT_EQ(dac->reads(), 0);
}

TEST(SalCommonPower, InvalidStepsAreRefusedBeforeAnyWrite) {
  // A row must pass the earlier checks to reach the one it names: {0, 2, 1} has the valid channel
  // 1, so the address 2 is what gets refused. Channel 8 is refused for select 2 but accepted for
  // select 1.
  struct Case {
    uint32_t select, addr, channel, calculator, ldac, power_enable;
    const char* message;
  } cases[] = {
      {2, 0, 0, 0, 2, 0, "invalid LDAC value (2)"},
      {2, 0, 0, 0, 1, 32, "invalid Power Enable value (32)"},
      {2, 0, 0, 14, 1, 0, "invalid voltage calculator (14)"},
      {5, 0, 0, 0, 1, 0, "invalid dac_select (5)"},
      {0, 0, 0, 0, 1, 0, "invalid dac_channel (0)"},
      {0, 2, 1, 0, 1, 0, "invalid dac_addr (2)"},
      {1, 0, 3, 0, 1, 0, "invalid dac_channel (3)"},
      {1, 4, 8, 0, 1, 0, "invalid dac_addr (4)"},
      {2, 0, 8, 0, 1, 0, "invalid dac_channel (8)"},
      {3, 3, 7, 0, 1, 0, "invalid dac_addr (3)"},
      {1, 9, 9, 0, 1, 0, "invalid dac_channel (9)"},  // channel checked before address
  };
  for (const Case& c : cases) {
    BoardCamera cam;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = SAL_CMV_PowerStageSet(cam.ctx(), c.select, c.addr, c.channel, c.calculator, c.ldac,
                                     c.power_enable, 1.0);
    });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER) << c.message;
    EXPECT_NE(log.find(std::string("SAL_CMV_PowerStageSet ERROR: ") + c.message),
              std::string::npos)
        << log;
    // All arguments are checked before the first register access, so a refused step leaves the
    // power stage as it was.
    EXPECT_EQ(cam.WriteCount(), 0u);
  }
  // Select 4 accepts any channel and address.
  fakehw::VirtualClock clock;
  BoardCamera cam;
  fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0));
  EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 4, 7, 15, 4, 1, 0, 1.0), GC_ERR_SUCCESS);
}

TEST(SalCommonPower, RefusedWhileAcquiringAndWithoutRegisterAccess) {
  BoardCamera cam;
  cam.ctx()->acquisition_running = 1;
  KvLogQuietScope quiet;
  // The latch value is 0 here, so even the step that only sets power enable is refused during
  // acquisition.
  EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 0, 1, 1.0), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.WriteCount(), 0u);
  cam.ctx()->acquisition_running = 0;
  // Without register access the latch-off step still succeeds, writing
  // nothing; a DAC step answers -1003.
  cam.dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 0, 1, 1.0), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 1, 1, 1.0), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.WriteCount(), 0u);
  EXPECT_EQ(SAL_CMV_PowerStageSet(nullptr, 2, 0, 0, 0, 1, 1, 1.0), GC_ERR_INVALID_PARAMETER);
}

// ---- the bounded wait ----

TEST(SalCommonPower, ADacThatNeverFinishesTimesOutAfter5000MsWithoutAnOperationTimer) {
  // A missing timer and one that is zeroed but never started must behave alike: both fall back to
  // the 5000 ms limit.
  for (bool disarmed_timer : {false, true}) {
    // Starting at 1000 rather than 0 catches a wait that compares the absolute time with the limit
    // instead of the time elapsed.
    fakehw::VirtualClock clock(1000);
    BoardCamera cam;
    TimeoutTimer disarmed{};
    cam.ctx()->op_timer = disarmed_timer ? &disarmed : nullptr;
    auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0, true));
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 1, 0, 1.0);
    });
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    // The limit must be exceeded, not just reached, which is why the log says 5001 ms. The upper
    // bound leaves a few milliseconds for the polling step.
    EXPECT_GT(clock.Now() - 1000, 5000u);
    EXPECT_LT(clock.Now() - 1000, 5010u);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after 5001ms in fn:SAL_CMV_PowerStageSet"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS"), std::string::npos);
  }
}

TEST(SalCommonPower, TheOperationTimerBoundsTheWaitAndWinsOverAFinishedWrite) {
  {
    fakehw::VirtualClock clock(2000);
    BoardCamera cam;
    TimeoutTimer op_timer{};
    TimeoutTimer_Start(&op_timer, 40);
    cam.ctx()->op_timer = &op_timer;
    fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0, true));
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 1, 0, 1.0), GC_ERR_TIMEOUT);
    // The timer started at 2000 with 40 ms, so the first moment past the limit is 2041. The 5000
    // ms fallback plays no part.
    EXPECT_EQ(clock.Now(), 2041u);
  }
  {
    fakehw::VirtualClock clock(2000);
    BoardCamera cam;
    TimeoutTimer op_timer{};
    TimeoutTimer_Start(&op_timer, 40);
    clock.Advance(41);  // expired before the step
    cam.ctx()->op_timer = &op_timer;
    auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0));
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 1, 0, 1.0), GC_ERR_TIMEOUT);
    });
    // The status is read once, and that read already says done, yet the expired timer decides the
    // result. Callers can therefore get a timeout for a write that did finish.
    EXPECT_EQ(dac->reads(), 1);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after 41ms in fn:SAL_CMV_PowerStageSet"),
              std::string::npos)
        << log;
  }
}

TEST(SalCommonPower, AFailedStatusReadEndsTheStep) {
  fakehw::VirtualClock clock;
  BoardCamera cam;
  fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(5));
  // Only the next read of the register fails. The later reads would work, so GC_ERR_IO shows that
  // the wait does not retry.
  cam.board().FailNext(kUnit, SAL_REG_POWER_STAGE, fakehw::Board::Access::kRead);
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_CMV_PowerStageSet(cam.ctx(), 2, 0, 0, 0, 1, 0, 1.0), GC_ERR_IO);
}

// ---- sequences and the busy wait ----

TEST(SalCommonPower, SequenceRunsOnlyWholeRecordsWithTheirPauses) {
  // Judging by the words below, a record holds select, address, channel, calculator, voltage,
  // latch, power enable and then the pause in milliseconds.
  const PowerStageStep steps[] = {
      {2, 0, 1, 4, 1.0, 1, 1, 10},
      {2, 0, 2, 4, 2.0, 1, 3, 0},
      {0, 0, 0, 0, 0.0, 0, 31, 0},  // only partly inside the byte size
  };
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0));
  // The size is in bytes and covers two and a half records; the half is dropped. If the third step
  // ran, its power enable 31 would show up as a third word, 0xF8000000.
  const uint32_t size = sizeof(PowerStageStep) * 2 + sizeof(PowerStageStep) / 2;
  ASSERT_EQ(SAL_CMV_PowerStageInit(cam.ctx(), steps, size), GC_ERR_SUCCESS);
  const std::vector<uint32_t> words = dac->words();
  ASSERT_EQ(words.size(), 2u);
  // Calculator 4 leaves 1.0 V as it is: 819.2 steps are cut to 819. In the next word 2.0 V makes
  // 1638.4, cut to 1638.
  EXPECT_EQ(words[0], (819u << 4) + 0x10000u + 1u * 0x20000u + 2u * 0x1000000u + 1u * 0x8000000u);
  EXPECT_EQ(words[1], (1638u << 4) + 0x10000u + 2u * 0x20000u + 2u * 0x1000000u + 3u * 0x8000000u);
  EXPECT_GT(clock.Now(), 10u);  // the pause after the first step
  EXPECT_LT(clock.Now(), 20u);
}

TEST(SalCommonPower, SequenceStopsAtTheFirstFailingStep) {
  // The first step only writes its power enable word. The third is valid, so its word would appear
  // if the sequence carried on after the failure.
  const PowerStageStep steps[] = {
      {2, 0, 1, 4, 1.0, 0, 1, 0},
      {2, 0, 1, 4, 1.0, 2, 1, 0},  // invalid latch value
      {2, 0, 1, 4, 1.0, 0, 4, 0},
  };
  fakehw::VirtualClock clock;
  BoardCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, Busy(0));
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_CMV_PowerStageInit(cam.ctx(), steps, sizeof(steps)), GC_ERR_INVALID_PARAMETER);
  });
  // Just the first step's word is there. Steps done before the failure are not undone, so a failed
  // sequence leaves the stage partly switched.
  EXPECT_EQ(dac->words(), (std::vector<uint32_t>{1u << 27}));
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_Common SAL_CMV_PowerStageInit"),
            std::string::npos);
}

TEST(SalCommonPower, BusyWaitYieldsUntilMoreThanTheTimeHasPassed) {
  fakehw::VirtualClock clock(500);
  EXPECT_EQ(SAL_Common_BusyWaitMs(25), 0);
  // At 525 exactly 25 ms have passed, which is not yet more than 25, so the wait ends at 526 after
  // 26 sleeps of 1 ms each.
  EXPECT_EQ(clock.Now(), 526u);
  EXPECT_EQ(clock.sleep_calls(), 26u);
}

}  // namespace
