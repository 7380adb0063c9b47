// The AR2020CS camera's clock tree, D-PHY timing, line length and period,
// frame blanking, exposure in both shutter modes and the line period from a
// throughput limit, on the kit's CX3 camera with the AR2020CS register bank:
// the registers the steps leave in the sensor, the order of the GRR counter
// writes, and what an unprogrammed clock tree or a refused write does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_Timing.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace sal_ar2020cs_timing_test {

namespace {

using fakehw::Ar2020csBank;

// The colour model's 10- and 12-bit formats (data bits = storage bits).
constexpr uint32_t kFormat10 = 0x8400020A;
constexpr uint32_t kFormat12 = 0x8400020C;
constexpr uint32_t kMono16 = 0x01100007;  // a depth the clock tree has no row for

constexpr uint32_t kVt = 155200;  // kHz, every programmed depth

class Ar2020csTiming : public ::testing::Test {
 protected:
  Ar2020csTiming() : cam_(fakehw::kSensorTypeAr2020cs, 1566), ctx_(sal_test::MakeZeroContext()) {
    cam_.SetSensorBus(SAL_AR2020CS_I2C_BYTE_SWAP, SAL_AR2020CS_I2C_DEVICE,
                      SAL_AR2020CS_I2C_ADDRESS_WIDTH, SAL_AR2020CS_I2C_DATA_WIDTH);
    SAL_Context* c = ctx_.get();
    c->DAL_context = cam_.ctx();
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
    SAL_AR2020CS_Fill_Handlers(c);
  }
  ~Ar2020csTiming() override {
    std::free(ctx_->spec_contexts.spec_context4.ptr);
    ctx_->spec_contexts.spec_context4 = {nullptr, 0};
  }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  Ar2020csBank& bank() { return *cam_.ar2020cs(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }
  USB_CX3_Device* dev() { return cam_.dev(); }

  // Clocking for a format at a width; the step's code.
  int32_t Clock(uint32_t format, uint32_t width) {
    def().PixelFormat.value = format;
    def().Width.value = width;
    return SAL_AR2020CS_CalculateAndSetSensorClocking(ctx());
  }

  // The addresses of the accepted writes from the log, in order.
  std::vector<uint16_t> WrittenAddresses() {
    std::vector<uint16_t> out;
    for (const Ar2020csBank::Access& a : bank().Writes()) out.push_back(a.address);
    return out;
  }

  // The controller data writes of a request (unit 1 address).
  std::vector<std::vector<uint8_t>> ControllerWritesOf(uint16_t request) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : bridge().ControllerWrites()) {
      if (r.request == request) out.push_back(r.data);
    }
    return out;
  }

 private:
  fakehw::VirtualClock clock_;  // first: the camera's open already sleeps
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
  TimeoutTimer timer_{};
};

// ---- clock tree ----

struct DepthCase {
  uint32_t format;
  uint32_t bits;
  uint32_t op_pixel_clock;
  uint32_t op_pix_clk_div;  // 0x0308
  uint32_t dphy_first;      // 0x0800: op_pix x 125 ns
  uint32_t dphy_trail;      // 0x0806: op_pix x 300 ns
};

TEST_F(Ar2020csTiming, ClockingProgramsTheTreeForEachDepthAndReadsItBack) {
  const uint32_t format8 = def().PixelFormat.value;  // the definition's BayerGB8
  const DepthCase cases[] = {
      {format8, 8, 74400, 4, 9, 22},
      {kFormat10, 10, 59520, 5, 7, 17},
      {kFormat12, 12, 49600, 6, 6, 14},
  };
  for (const DepthCase& k : cases) {
    SCOPED_TRACE(k.bits);
    bank().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, Clock(k.format, 1024));
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_DATA_FORMAT), k.bits * 257);
    EXPECT_EQ(bank().Byte(SAL_AR2020CS_SREG_LANE_MODE), 3);
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_OP_PIX_CLK_DIV), k.op_pix_clk_div);
    // The data format is the step's first write; the tree is written in order.
    const std::vector<uint16_t> written = WrittenAddresses();
    ASSERT_GE(written.size(), 10u);
    const std::vector<uint16_t> head(written.begin(), written.begin() + 10);
    EXPECT_EQ(head, (std::vector<uint16_t>{0x0112, 0x0114, 0x0300, 0x0302, 0x0304, 0x030A,
                                           0x030C, 0x0306, 0x0308, 0x030E}));
    uint32_t vt = 0, op_sys = 0, op_pix = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(ctx(), &vt, &op_sys, &op_pix));
    EXPECT_EQ(vt, kVt);
    EXPECT_EQ(op_sys, 297600u);
    EXPECT_EQ(op_pix, k.op_pixel_clock);
    EXPECT_EQ(bank().Byte(SAL_AR2020CS_SREG_DPHY_FIRST), k.dphy_first);
    EXPECT_EQ(bank().Byte(SAL_AR2020CS_SREG_DPHY_TRAIL), k.dphy_trail);
    // No subsampling: the full-readout timing pair.
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_READOUT_TIMING_A), k.op_pixel_clock * 1038 / 1000000);
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_READOUT_TIMING_B), k.op_pixel_clock * 650 / 1000000);
  }
  // Each clocking tells the bridge once, with the byte 3.
  EXPECT_EQ(ControllerWritesOf(SAL_AR2020CS_CTRL_CLOCKING),
            (std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>{3})));
}

TEST_F(Ar2020csTiming, ADepthWithoutARowKeepsTheMultipliersAndTheOutputDivider) {
  bank().SetReg(SAL_AR2020CS_SREG_PLL_MULTIPLIER, 50);
  bank().SetReg(SAL_AR2020CS_SREG_OP_PIX_CLK_DIV, 7);
  bank().SetReg(SAL_AR2020CS_SREG_PLL_MULTIPLIER2, 100);
  Clock(kMono16, 1024);  // later steps may refuse 16 bits; only the tree matters here
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_DATA_FORMAT), 16u * 257);
  EXPECT_TRUE(bank().WritesOf(SAL_AR2020CS_SREG_PLL_MULTIPLIER).empty());
  EXPECT_TRUE(bank().WritesOf(SAL_AR2020CS_SREG_OP_PIX_CLK_DIV).empty());
  EXPECT_TRUE(bank().WritesOf(SAL_AR2020CS_SREG_PLL_MULTIPLIER2).empty());
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_PLL_MULTIPLIER), 50);
}

TEST_F(Ar2020csTiming, ARefusedSensorWriteEndsClockingWithItsCodeAndNothingAfter) {
  // The code the back end answers for a refused sensor write.
  DAL_Context* dal = ctx()->DAL_context;
  bank().FailWrite(SAL_AR2020CS_SREG_PLL_MULTIPLIER);
  const int32_t refused = dal->handlers.SetReg(dal, SAL_AR2020CS_UNIT_SENSOR,
                                               SAL_AR2020CS_SREG_PLL_MULTIPLIER, 97);
  ASSERT_NE(GC_ERR_SUCCESS, refused);
  bank().ClearLog();
  const size_t controller_before = bridge().ControllerWrites().size();

  bank().FailWrite(SAL_AR2020CS_SREG_PLL_MULTIPLIER);
  std::string log;
  int32_t r = 0;
  log = kvtest::LoggedAt(4, [&] { r = Clock(kFormat12, 1024); });
  EXPECT_EQ(r, refused);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_AR2020CS "
                     "SAL_AR2020CS_CalculateAndSetSensorClocking"),
            std::string::npos);
  // The dividers before it stay; nothing after it is written or sent.
  EXPECT_EQ(WrittenAddresses().back(), SAL_AR2020CS_SREG_PRE_PLL_CLK_DIV2);
  EXPECT_TRUE(bank().WritesOf(SAL_AR2020CS_SREG_OP_PIX_CLK_DIV).empty());
  EXPECT_EQ(bridge().ControllerWrites().size(), controller_before);
}

// ---- line period range, line length, line period ----

struct RangeCase {
  const char* name;
  uint32_t width;
  uint32_t dual_adc_mode;
  float min_us;
  float max_us;
};

TEST_F(Ar2020csTiming, TimingSetsTheLinePeriodRange) {
  const RangeCase cases[] = {
      {"narrow", 768, 0, 4.755f, 52.771f},
      {"dual-ADC mode 1 fixes both ends", 768, 1, 37.758f, 37.758f},
      {"dual-ADC mode 2 as mode 0", 768, 2, 4.755f, 52.771f},
      // 12 bits x 5120 pixels over four lanes take longer than 5904 clocks.
      {"full width: the MIPI line time", 5120, 0, 12.0f * 5120 / 2380, 52.771f},
  };
  for (const RangeCase& k : cases) {
    SCOPED_TRACE(k.name);
    def().DualADCMode.value = k.dual_adc_mode;
    ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, k.width));
    EXPECT_NEAR(def().SensorLinePeriod.min, k.min_us, 0.001f);
    EXPECT_NEAR(def().SensorLinePeriod.max, k.max_us, 0.001f);
  }
}

TEST_F(Ar2020csTiming, LineLengthFollowsTheLineTimeWithinItsBounds) {
  struct Case {
    float line_time_us;
    bool dual_adc_mode1;
    uint32_t length;
  };
  const Case cases[] = {
      {10.0f, false, 12417},
      {69999.0f / 1241.6f, false, 65520},  // computed as 70000
      {1.0f, false, 5904},
      {10.0f, true, 46880},
      {0.0f, false, 5904},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line_time_us);
    EXPECT_EQ(SAL_AR2020CS_LineLengthForLineTime(kVt, k.line_time_us, k.dual_adc_mode1),
              k.length);
  }
  EXPECT_NE(kvtest::LoggedAt(1, [] { SAL_AR2020CS_LineLengthForLineTime(kVt, 56.4f, false); })
                .find("SAL_AR2020CS_CalculateLineLenght line_lenght_pck clipped to max\n"),
            std::string::npos);
}

TEST_F(Ar2020csTiming, ClockingWritesTheLineLengthAndItsPeriod) {
  // 768 pixels of 12 bits: 4.50 µs with the overhead, under 5904 clocks.
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_LINE_LENGTH), 5904);
  EXPECT_NEAR(def().SensorLinePeriod.value, 4.755f, 0.001f);
  uint32_t length = 0;
  float t = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_CalculateLineLenght(ctx(), &length, &t));
  EXPECT_NEAR(t, 768000.0f / (49600 * 4) + (1000000.0f / 49600 * 10 + 427) / 1000, 0.001f);
  // The rolling range follows the line length.
  EXPECT_NEAR(def().ExposureTime.min, 5904.0f * 125 / kVt, 0.001f);
  EXPECT_NEAR(def().ExposureTime.max, 5904.0f * 125 * 65534 / kVt, 1.0f);
}

TEST_F(Ar2020csTiming, SetSensorLinePeriodWritesTheLineLength) {
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  struct Case {
    float request_us;
    int32_t code;
    uint32_t length;  // 0x0342 after
    float period_us;  // SensorLinePeriod and PreciseLinePeriod after
  };
  const Case cases[] = {
      {10.0f, GC_ERR_SUCCESS, 12417, 10.0f},
      {1.0f, GC_ERR_SUCCESS, 5904, 4.7551f},     // raised to the minimum
      {60.0f, GC_ERR_INVALID_VALUE, 5904, 4.7551f},  // past the maximum: refused, nothing written
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request_us);
    EXPECT_EQ(SAL_AR2020CS_SetSensorLinePeriod(ctx(), k.request_us), k.code);
    EXPECT_NEAR(bank().Reg(SAL_AR2020CS_SREG_LINE_LENGTH), k.length, 1);
    EXPECT_NEAR(def().SensorLinePeriod.value, k.period_us, 0.001f);
    EXPECT_NEAR(def().PreciseLinePeriod.value, k.period_us, 0.001f);
  }
}

// ---- frame blanking ----

TEST_F(Ar2020csTiming, FrameBlankingIsAtLeastFourteenLines) {
  struct Case {
    float line_time_us;
    uint32_t lines;
  };
  const Case cases[] = {{30.0f, 14}, {20.0f, 18}, {10.0f, 36}, {0.0f, 14}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line_time_us);
    EXPECT_EQ(SAL_AR2020CS_FrameBlankingForLineTime(k.line_time_us), k.lines);
  }
  // Through the sensor: 768 pixels of 12 bits take 4.50 µs.
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  uint32_t lines = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_CalculateFrameBlankingLines(ctx(), &lines));
  EXPECT_EQ(lines, 78u);
}

// ---- exposure ----

// The exposure in force applied again after the line length changed is
// rounded from the exposure asked for: going to and fro between two line
// lengths gives the exposure of each length back, not a walk between them.
TEST_F(Ar2020csTiming, TheExposureAppliedAgainIsRoundedFromTheOneAskedFor) {
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  def().ExposureTime.min = 10.0f;
  def().ExposureTime.max = 100000.0f;
  bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 22025);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 600.0f));
  const float at_short = def().ExposureTime.value;
  bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 65521);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), def().ExposureTime.value));
  const float at_long = def().ExposureTime.value;
  for (int round = 0; round < 3; ++round) {
    bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 22025);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), def().ExposureTime.value));
    EXPECT_EQ(def().ExposureTime.value, at_short);
    bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 65521);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), def().ExposureTime.value));
    EXPECT_EQ(def().ExposureTime.value, at_long);
  }
}

TEST_F(Ar2020csTiming, RollingExposureIsWholeRows) {
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 6000);
  def().ExposureTime.min = 10.0f;
  def().ExposureTime.max = 5000.0f;
  struct Case {
    float request_us;
    uint32_t coarse;
    float stored_us;
  };
  const Case cases[] = {
      {1000.0f, 206, 997.9f},
      {7000.0f, 1034, (1034 + 0.5f) * 6000 * 125 / kVt},  // limited by the maximum 5000
      {1.0f, 2, (2 + 0.5f) * 6000 * 125 / kVt},     // raised to the minimum 10
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request_us);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), k.request_us));
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_COARSE_INTEGRATION), k.coarse);
    EXPECT_NEAR(def().ExposureTime.value, k.stored_us, 0.05f);
  }
  EXPECT_NE(kvtest::LoggedAt(2, [&] { SAL_AR2020CS_SetExposureTime(ctx(), 9000.0f); })
                .find("SAL_AR2020CS_SetExposureTime Warning: ExposureTime 9000 us was limited "
                      "by max 5000 us\n"),
            std::string::npos);
}

TEST_F(Ar2020csTiming, WithTheSensorBypassedExposureIsOnlyStored) {
  ctx()->sensor_init_disabled = 1;
  bank().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 1234.0f));
  EXPECT_EQ(def().ExposureTime.value, 1234.0f);
  EXPECT_TRUE(bank().Accesses().empty());
}

// The GRR counter period at the programmed clocks with 0x3294 bits 4, 5 = 0.
constexpr float kGrrClk = 256000.0f / kVt;

struct GrrCase {
  const char* name;
  float previous_us;
  float request_us;
  float max_us;
  bool count_first;  // the count pair (0x329E, 0x329C) before the count - 1 pair
  float stored_us;
};

TEST_F(Ar2020csTiming, GrrExposureOrdersTheCounterPairsByDirectionInsideOneHold) {
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  def().SensorShutterMode.value = 2;
  bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 6000);
  const GrrCase cases[] = {
      {"shorter", 2000.0f, 1000.0f, 100000.0f, false, 1000.0f},
      {"longer", 1000.0f, 2000.0f, 100000.0f, true, 2000.0f},
      {"same", 1000.0f, 1000.0f, 100000.0f, true, 1000.0f},
      // Stored as the maximum before the direction test, so not "shorter".
      {"above the maximum", 2000.0f, 5000.0f, 1500.0f, true, 1500.0f},
  };
  for (const GrrCase& k : cases) {
    SCOPED_TRACE(k.name);
    def().ExposureTime.min = 10.0f;
    def().ExposureTime.max = k.max_us;
    def().ExposureTime.value = k.previous_us;
    bank().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), k.request_us));
    const std::vector<std::vector<Ar2020csBank::Access>> groups = bank().HeldGroups();
    ASSERT_EQ(groups.size(), 1u);
    std::vector<uint16_t> held;
    for (const Ar2020csBank::Access& a : groups[0]) {
      if (a.address != SAL_AR2020CS_SREG_GROUPED_HOLD) held.push_back(a.address);
    }
    const std::vector<uint16_t> count_first = {0x0202, 0x329E, 0x329C, 0x329A, 0x3298};
    const std::vector<uint16_t> end_first = {0x0202, 0x329A, 0x3298, 0x329E, 0x329C};
    EXPECT_EQ(held, k.count_first ? count_first : end_first);
    EXPECT_FALSE(bank().Held());
    EXPECT_EQ(WrittenAddresses().back(), SAL_AR2020CS_SREG_GROUPED_HOLD);
    const uint32_t count = static_cast<uint32_t>(k.stored_us / kGrrClk);
    EXPECT_EQ(bank().Byte(SAL_AR2020CS_SREG_GRR_COUNT_HIGH), count >> 16);
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_GRR_COUNT_LOW), count & 0xFFFF);
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_GRR_END_LOW), (count - 1) & 0xFFFF);
    // 380 µs worth of 6000-clock lines.
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_COARSE_INTEGRATION), 78);
    EXPECT_EQ(def().ExposureTime.value, k.stored_us);
  }
}

// A step that fails inside the hold releases it: a hold left set would keep
// every later register change of the sensor from taking effect.
TEST_F(Ar2020csTiming, AGrrExposureThatFailsInsideTheHoldReleasesIt) {
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  def().SensorShutterMode.value = 2;
  bank().SetReg(SAL_AR2020CS_SREG_LINE_LENGTH, 6000);
  const uint16_t refused[] = {SAL_AR2020CS_SREG_COARSE_INTEGRATION, SAL_AR2020CS_SREG_GRR_COUNT_HIGH,
                              SAL_AR2020CS_SREG_GRR_COUNT_LOW, SAL_AR2020CS_SREG_GRR_END_HIGH,
                              SAL_AR2020CS_SREG_GRR_END_LOW};
  for (uint16_t address : refused) {
    SCOPED_TRACE(testing::Message() << "refused 0x" << std::hex << address);
    def().ExposureTime.min = 10.0f;
    def().ExposureTime.max = 100000.0f;
    def().ExposureTime.value = 1000.0f;
    bank().ClearLog();
    bank().FailWrite(address);
    EXPECT_NE(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 2000.0f));
    EXPECT_FALSE(bank().Held());
    EXPECT_EQ(def().ExposureTime.value, 1000.0f);
    // The retry programs the counters under one hold and stores the time.
    bank().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 2000.0f));
    EXPECT_EQ(bank().HeldGroups().size(), 1u);
    EXPECT_FALSE(bank().Held());
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_GRR_COUNT_LOW),
              static_cast<uint32_t>(2000.0f / kGrrClk) & 0xFFFF);
    EXPECT_EQ(def().ExposureTime.value, 2000.0f);
  }
  // The line-length read inside the hold refused: released as well.
  def().ExposureTime.value = 1000.0f;
  bank().ClearLog();
  // 8 clock reads, 0x3294, the hold (read, then written: an 8-bit
  // register), then 0x0342.
  bank().FailAccess(12);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 2000.0f));
  const std::vector<Ar2020csBank::Access> log = bank().Accesses();
  ASSERT_GE(log.size(), 12u);
  EXPECT_EQ(log[11].address, SAL_AR2020CS_SREG_LINE_LENGTH);
  EXPECT_TRUE(log[11].refused);
  EXPECT_FALSE(bank().Held());
  EXPECT_EQ(def().ExposureTime.value, 1000.0f);
}

TEST_F(Ar2020csTiming, GrrCounterPeriodAndExposureRange) {
  ASSERT_EQ(GC_ERR_SUCCESS, Clock(kFormat12, 768));
  struct Case {
    uint16_t reg3294;
    float counter_khz;
  };
  const Case cases[] = {{0x0000, 256000}, {0x0010, 1024000}, {0x0020, 64000}, {0x00FF, 16000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reg3294);
    bank().SetReg(SAL_AR2020CS_SREG_GRR_CLOCK, k.reg3294);
    float t = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_GettGrrClk(ctx(), kVt, &t));
    EXPECT_FLOAT_EQ(t, k.counter_khz / kVt);
  }
  bank().SetReg(SAL_AR2020CS_SREG_GRR_CLOCK, 0);
  bank().SetReg(SAL_AR2020CS_SREG_GRR_RESET_WIDTHS, 0x0A14);  // high 10, low 20
  def().SensorShutterMode.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_UpdateExposureTimeRanges(ctx()));
  // ((20 x 128000 / 155200 + 100) x 2 / 1.6495) - 1 = 140.25
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_GRR_DELAY), 140);
  EXPECT_NEAR(def().ExposureTime.max, 108 * 1000 * kGrrClk, 0.5f);
  EXPECT_NEAR(def().ExposureTime.min, (10 * 128000.0f / kVt + 3) * kGrrClk, 0.001f);
}

// ---- line period from a throughput limit ----

struct BandwidthCase {
  const char* name;
  uint64_t limit;            // frame bytes x frames per second
  uint32_t dual_adc_mode;
  uint32_t metadata_bytes;   // the device record's metadata size
  float period_us;
  uint32_t frame_length;     // 0x0340 after
  uint32_t lines_per_frame;
  float max_frame_rate;
};

TEST_F(Ar2020csTiming, LinePeriodFromAThroughputLimit) {
  // 8 bits, 1024 x 100: a line of 4.00 µs (5904 clocks), 88 blanking lines,
  // frames of 8 x 102 x 1024 / 8 = 104448 bytes, 1118.6 frames/s unlimited.
  constexpr uint64_t kFrameBytes = 104448;
  constexpr float kSensorRate = 155200.0f * 8000 / (188 * 5904);
  const BandwidthCase cases[] = {
      {"unlimited", kFrameBytes * 100000, 0, 0, 5904 / 1241.6f, 188, 188, kSensorRate},
      {"500 frames/s", kFrameBytes * 500, 0, 0, 13208 / 1241.6f, 188, 188, 500.0f},
      {"with metadata lines", kFrameBytes * 500, 0, 2048, 13069 / 1241.6f, 188, 190, 500.0f},
      // 10 frames/s needs 660425 clocks a line: the frame grows instead.
      {"10 frames/s", kFrameBytes * 10, 0, 0, 52.771f, 1895, 1895, 10.0f},
      // The fixed line length is slower than the limit.
      {"dual-ADC mode 1", kFrameBytes * 500, 1, 0, 37.758f, 188, 188,
       155200.0f * 8000 / (188 * 46880)},
  };
  for (const BandwidthCase& k : cases) {
    SCOPED_TRACE(k.name);
    def().DualADCMode.value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, Clock(def().PixelFormat.value, 1024));
    def().Height.value = 100;
    def().DualADCMode.value = k.dual_adc_mode;
    dev()->header_bytes = k.metadata_bytes;
    float period = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps(ctx(), &period, k.limit));
    EXPECT_NEAR(period, k.period_us, 0.001f);
    EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_FRAME_LENGTH), k.frame_length);
    EXPECT_EQ(def().LinesPerFrame.value, k.lines_per_frame);
    EXPECT_NEAR(def().MaxTheoreticalFrameRate.value, k.max_frame_rate, 0.05f);
  }
}

// ---- missing outputs ----

TEST_F(Ar2020csTiming, AMissingOutputIsNamedAndNothingIsTransferred) {
  uint32_t u = 0;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  SAL_Context* c = ctx();
  const Case cases[] = {
      {"vt_pixel_clock", [&] { return SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(c, nullptr, &u, &u); }},
      {"op_sys_clock", [&] { return SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(c, &u, nullptr, &u); }},
      {"op_pixel_clock", [&] { return SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(c, &u, &u, nullptr); }},
      {"frame_blanking_lines", [&] { return SAL_AR2020CS_CalculateFrameBlankingLines(c, nullptr); }},
      {"tGrrClk", [&] { return SAL_AR2020CS_GettGrrClk(c, kVt, nullptr); }},
      {"calculated_line_period_us",
       [&] { return SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps(c, nullptr, 1); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bank().ClearLog();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = k.call(); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ") + k.name + " is zero"),
              std::string::npos);
    EXPECT_TRUE(bank().Accesses().empty());
  }
}

// ---- an unprogrammed clock tree ----

TEST_F(Ar2020csTiming, AnUnprogrammedClockTreeGivesZerosNotAFault) {
  // The bank powers up with every clock register 0.
  uint32_t vt = 1, op_sys = 1, op_pix = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(ctx(), &vt, &op_sys, &op_pix));
  EXPECT_EQ(vt, 0u);
  EXPECT_EQ(op_sys, 0u);
  EXPECT_EQ(op_pix, 0u);

  def().Width.value = 1024;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_CalculateAndSetSensorTiming(ctx()));
  EXPECT_EQ(bank().Byte(SAL_AR2020CS_SREG_DPHY_TRAIL), 0);
  EXPECT_EQ(def().SensorLinePeriod.min, 0.0f);
  EXPECT_EQ(def().SensorLinePeriod.max, 0.0f);

  uint32_t length = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_CalculateLineLenght(ctx(), &length, nullptr));
  EXPECT_EQ(length, SAL_AR2020CS_LINE_LENGTH_MIN);

  // Rolling: no row length in time; the exposure writes 0 rows.
  def().ExposureTime.min = 0.0f;
  def().ExposureTime.max = 1000.0f;
  bank().SetReg(SAL_AR2020CS_SREG_COARSE_INTEGRATION, 0x1234);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 500.0f));
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_COARSE_INTEGRATION), 0);

  // GRR: the range divides 0xFFFFFF by the clock in integers.
  def().SensorShutterMode.value = 2;
  bank().SetReg(SAL_AR2020CS_SREG_GRR_RESET_WIDTHS, 0x0A14);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_UpdateExposureTimeRanges(ctx()));
  EXPECT_EQ(def().ExposureTime.max, 0.0f);
  EXPECT_EQ(def().ExposureTime.min, 0.0f);
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_GRR_DELAY), 0);
  def().ExposureTime.max = 1000.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetExposureTime(ctx(), 500.0f));
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_GRR_COUNT_LOW), 0);

  float period = -1.0f;
  def().Height.value = 100;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps(ctx(), &period, 1000000));
  EXPECT_EQ(period, 0.0f);
}

}  // namespace

}  // namespace sal_ar2020cs_timing_test
