// The IMX675 start-up and timing on a camera of the kit's USB model with
// the CX3 personality and the kit's IMX675 chip: the line period from the
// 74.25 MHz line clock and its minimum by bit depth, binning and dual-ADC
// mode, the line period a link bandwidth allows, the sensor mode with its
// bridge requests and the start-up register program, the line table that a
// second Initialize starts from zeroed, the embedded leader and the bridge
// timing, and the failures that reach the caller.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "tests/Layers/SAL/imx675_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx675_timing_test {
namespace {

using imx675_test::Command;
using imx675_test::ExpandedProgram;
using imx675_test::Imx675Camera;
using imx675_test::RegisterWrite;

// These codes go into PixelFormat beside SensorBitDepth, which is a field of its own, so a test
// that changes the depth has to change the format as well to keep the two in step.
constexpr uint32_t kMono10 = 0x8400000A;
constexpr uint32_t kMono12 = 0x8400000C;
constexpr uint32_t kMonoDual = 0x8461000C;

// The state of a 10-bit mono camera after start-up: no binning, dual ADC
// off, the line period at its 10-bit minimum.
void TenBitState(Imx675Camera& cam) {
  // Fills the definition by hand in place of SAL_IMX675_Initialize, so a test can call a single
  // handler without the start-up traffic. Tests overwrite single fields afterwards and rely on the
  // rest staying as set here.
  SAL_CameraDefinition& d = cam.def();
  d.Width.value = 2592;
  d.Height.value = 1960;
  d.SensorBitDepth.value = 10;
  d.PixelFormat.value = kMono10;
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  d.DualADCMode.value = 0;
  d.SensorLinePeriod.value = SAL_IMX675_LINE_PERIOD_START_US;
  // The minimum equals the current value, so this state sits exactly on the lower bound.
  d.SensorLinePeriod.min = SAL_IMX675_LINE_PERIOD_START_US;
  d.SensorLinePeriod.max = SAL_IMX675_LINE_PERIOD_MAX_US;
  d.ExposureTime.value = 1000.0f;
}

// Each TEST_F gets its own camera in the 10-bit state, so changed fields, register values and
// pending failures do not carry over to the next test. The start-up tests build their own camera
// instead, because Initialize has to produce that state itself.
class Imx675Timing : public ::testing::Test {
 protected:
  Imx675Timing() { TenBitState(cam_); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  uint32_t LineCount() {
    // The count is split low byte first: 1100 is 0x044C, so 0x302C holds 0x4C and 0x302D holds
    // 0x04. Register gives -1 for a register that was not written, which turns the result into a
    // huge number that matches no expected count.
    return static_cast<uint32_t>(cam_.Register(0x302C)) |
           static_cast<uint32_t>(cam_.Register(0x302D)) << 8;
  }
  // Keeps the sending order. Pass a CommandCount taken before the call under test as from,
  // otherwise earlier commands are included.
  std::vector<Command> CommandsOf(uint16_t request, size_t from = 0) {
    std::vector<Command> out;
    for (const Command& c : cam_.CommandsFrom(from)) {
      if (c.request == request) out.push_back(c);
    }
    return out;
  }

  Imx675Camera cam_;
};

// ---- line period ----

struct LinePeriodCase {
  float requested;
  // Line clocks expected in 0x302C and 0x302D.
  uint32_t count;
  // The period the count really gives, in microseconds, not the one requested.
  float period;
  bool warned;
};

TEST_F(Imx675Timing, LinePeriodCountsTheLineClockAndRaisesShortPeriodsToTheMinimum) {
  // 30 us x 74.25 MHz is 2227.5 clocks, cut to 2227, which is 29.993265 us. 10 us would be 742
  // clocks and is raised to the minimum of 1100, or 14.814815 us, with a warning. The last row
  // asks for exactly the minimum and must not warn.
  const LinePeriodCase cases[] = {
      {30.0f, 2227, 29.993265f, false},
      {10.0f, 1100, 14.814815f, true},
      {14.814815f, 1100, 14.814815f, false},
  };
  for (const LinePeriodCase& c : cases) {
    SCOPED_TRACE(c.requested);
    int32_t r = -1;
    const std::string log = kvtest::LoggedAt(2, [&] {
      r = SAL_IMX675_SetSensorLinePeriod(ctx(), c.requested);
    });
    ASSERT_EQ(GC_ERR_SUCCESS, r);
    EXPECT_EQ(c.count, LineCount());
    EXPECT_NEAR(c.period, def().SensorLinePeriod.value, 2e-4f);
    // Both fields hold the period recomputed from the whole count, so they must be identical and
    // not merely close.
    EXPECT_EQ(def().SensorLinePeriod.value, def().PreciseLinePeriod.value);
    EXPECT_FLOAT_EQ(14.814815f, def().SensorLinePeriod.min);
    EXPECT_EQ(c.warned, log.find("SAL_IMX675_SetSensorLinePeriod Warning: line period limited "
                                 "by min 14.814815") != std::string::npos)
        << log;
  }
}

struct MinimumCase {
  uint32_t depth;
  uint32_t binning;
  uint32_t dual;
  uint32_t format;
  // The register count stays that of a single line time; the factor for binning and dual mode
  // appears only in minimum.
  uint32_t count;
  float minimum;
};

TEST_F(Imx675Timing, MinimumLinePeriodFollowsBitDepthBinningAndDualMode) {
  // A request below every minimum lands on the minimum count.
  const MinimumCase cases[] = {
      {10, 1, 0, kMono10, 1100, 14.814815f},
      {10, 2, 0, kMono10, 1100, 2 * 14.814815f},
      {10, 1, 2, kMono10, 1100, 2 * 14.814815f},
      {12, 1, 0, kMono12, 1350, 18.181818f},
      {12, 2, 0, kMono12, 452, 2 * 6.087542f},
      {12, 2, 2, kMonoDual, 494, 4 * 6.6531987f},
  };
  for (const MinimumCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bit, binning " << c.binning << ", dual "
                                    << c.dual);
    def().SensorBitDepth.value = c.depth;
    def().BinningVertical.value = c.binning;
    def().BinningHorizontal.value = c.binning;
    def().DualADCMode.value = c.dual;
    def().PixelFormat.value = c.format;
    def().Width.value = 2592 / c.binning;
    def().Height.value = 1960 / c.binning;
    // Cleared so that the minimum checked below must come from this call and not from the previous
    // case.
    def().SensorLinePeriod.min = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetSensorLinePeriod(ctx(), 1.0f));
    EXPECT_EQ(c.count, LineCount());
    EXPECT_FLOAT_EQ(c.minimum, def().SensorLinePeriod.min);
    EXPECT_NEAR(c.minimum, def().SensorLinePeriod.value, 1e-3f);
  }
}

TEST_F(Imx675Timing, LinePeriodRefusesAnUnsupportedBitDepthBeforeAnyWrite) {
  def().SensorBitDepth.value = 8;
  // Marks the place in the command log; WritesFrom(before) then sees only what the refused call
  // sent.
  const size_t before = cam_.CommandCount();
  std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX675_SetSensorLinePeriod(ctx(), 30.0f));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_IMX675_SetSensorLinePeriod ERROR: unsupported sensor bit depth: 8"));
  EXPECT_TRUE(cam_.WritesFrom(before).empty());
}

TEST_F(Imx675Timing, LinePeriodAppliesTheExposureLimitsOfTheNewPeriod) {
  // The exposure's bounds are recomputed from the new period and the stored
  // exposure is brought within them.
  def().ExposureTime.value = 1.0e9f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetSensorLinePeriod(ctx(), 30.0f));
  // The limits are checked against the stored period of 29.993265 us, not the requested 30, since
  // the count was truncated.
  const float period = def().SensorLinePeriod.value;
  // The shortest exposure is one line and the longest 0xFFFFF lines, here 1048575 x 29.993265, or
  // about 31.45 million microseconds. The stored 1.0e9 lies above that and has to come down.
  EXPECT_FLOAT_EQ(period, def().ExposureTime.min);
  EXPECT_FLOAT_EQ(static_cast<float>(0xFFFFF) * period, def().ExposureTime.max);
  EXPECT_LE(def().ExposureTime.value, def().ExposureTime.max);
}

// ---- line period from a link bandwidth ----

TEST_F(Imx675Timing, BandwidthGivesTheLinePeriodThatMovesOneFrame) {
  // Only the format changes while SensorBitDepth stays 10, so the result shows that the format
  // supplies the bits: 2592 x 12 / 8 is 3888 bytes a line, and 3888 / 298.8 is 13.012 us. Ten bits
  // would give 10.84 us. The bandwidth argument therefore counts bytes per second.
  def().PixelFormat.value = kMono12;
  float period = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX675_Calculate_line_period_from_bandwidth_bps(ctx(), &period, 298800000));
  EXPECT_NEAR(13.012048f, period, 1e-5f);
  // The embedded lines count: at binning 2 they are 11, not 21.
  def().BinningVertical.value = 2;
  def().Height.value = 980;
  def().Width.value = 1296;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX675_Calculate_line_period_from_bandwidth_bps(ctx(), &period, 298800000));
  // 1296 pixels of 12 bits are 1944 bytes, about 6.506 us a line at this bandwidth.
  EXPECT_NEAR(1296.0f * 12 / 8 * 1e6f / 298800000.0f, period, 1e-5f);
}

TEST_F(Imx675Timing, BandwidthRefusesAMissingOutputAndMissingRegisterAccess) {
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_Calculate_line_period_from_bandwidth_bps(ctx(), nullptr, 298800000));
  // A marker value: the refused call must leave the output as it was, which the last check
  // confirms.
  float period = -1.0f;
  DAL_Context* dal = cam_.dal();
  const auto saved = dal->handlers.GetReg;
  dal->handlers.GetReg = nullptr;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
            SAL_IMX675_Calculate_line_period_from_bandwidth_bps(ctx(), &period, 298800000));
  // Put back before the fixture is torn down, so later register access through this camera works
  // again.
  dal->handlers.GetReg = saved;
  EXPECT_EQ(-1.0f, period);
}

// ---- sensor mode and the start-up program ----

TEST(Imx675SensorMode, SendsTheBridgeRequestsThenTheProgramThenTheSlaveRegister) {
  // Mode 1 ends with 15 in 0x30A6 and mode 0 with 0; request 82 carries the mode itself.
  for (const uint32_t mode : {1u, 0u}) {
    SCOPED_TRACE(mode);
    Imx675Camera cam;  // fresh: the device's value cache sends every write
    TenBitState(cam);
    const size_t before = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_InitSensorMode(cam.ctx(), mode));
    const std::vector<Command> sent = cam.CommandsFrom(before);
    // Five bridge requests, 134 program writes and the write of 0x30A6. Stopping here keeps the
    // indexing below inside the log.
    ASSERT_GE(sent.size(), 5u + 134u + 1u);
    // Request 83 is sent twice, with 0 before the other three and with 1 after them, so a changed
    // order shows up at its index.
    const struct {
      uint16_t request;
      uint8_t value;
    } bridge[] = {{83, 0}, {80, 21}, {81, 1}, {82, static_cast<uint8_t>(mode)}, {83, 1}};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(bridge[i].request, sent[i].request) << i;
      EXPECT_EQ(std::vector<uint8_t>{bridge[i].value}, sent[i].data) << i;
    }
    const std::vector<RegisterWrite> writes = cam.WritesFrom(before);
    const std::vector<RegisterWrite> program = ExpandedProgram();
    // The fixed offsets 134 below depend on the expanded length; a program of another length needs
    // them changed together.
    ASSERT_EQ(134u, program.size());
    ASSERT_GE(writes.size(), 135u);
    EXPECT_EQ(program, std::vector<RegisterWrite>(writes.begin(), writes.begin() + 134));
    // Nothing but I2C writes between the bridge requests and 0x30A6.
    for (size_t i = 5; i < 5 + 134; ++i) EXPECT_EQ(imx675_test::kI2cWrite, sent[i].request);
    // Index 134 is the first write after the program, so this checks the position as well as the
    // value.
    EXPECT_EQ((RegisterWrite{0x30A6, static_cast<uint8_t>(mode == 1 ? 15 : 0)}), writes[134]);
    EXPECT_EQ(mode, cam.ctx()->sensor_operating_mode);
    // The line period is applied again afterwards.
    EXPECT_EQ(1100u, static_cast<uint32_t>(cam.Register(0x302C)) |
                         static_cast<uint32_t>(cam.Register(0x302D)) << 8);
  }
}

TEST_F(Imx675Timing, SensorModeFailuresReachTheCallerAndStopTheSequence) {
  // A refused bridge request: nothing of the program is written.
  cam_.bridge().FailRequest(81);
  size_t before = cam_.CommandCount();
  int32_t r = SAL_IMX675_InitSensorMode(ctx(), 0);
  EXPECT_NE(GC_ERR_SUCCESS, r);
  EXPECT_TRUE(cam_.WritesFrom(before).empty());
  // Request 82 follows 81 in the sequence, so its absence shows that the sequence stopped at the
  // refusal.
  EXPECT_TRUE(CommandsOf(82, before).empty());

  // A refused program write: the rows after it and 0x30A6 are not written.
  cam_.chip().FailWrite(0x3C30);
  before = cam_.CommandCount();
  r = SAL_IMX675_InitSensorMode(ctx(), 1);
  EXPECT_NE(GC_ERR_SUCCESS, r);
  const std::vector<RegisterWrite> writes = cam_.WritesFrom(before);
  ASSERT_FALSE(writes.empty());
  // The refused write itself is in the log, so it has to be the last entry.
  EXPECT_EQ(0x3C30, writes.back().address);
  EXPECT_EQ(-1, cam_.Register(0x30A6));
  // The mode goes into the context only when the sequence succeeds; recording it earlier would
  // claim a mode the chip is not in.
  EXPECT_NE(1u, ctx()->sensor_operating_mode);
}

// ---- start-up ----

TEST(Imx675Startup, InitializeOpensWithTheProgramAndEndsWithRequest88) {
  // TenBitState is not applied, since Initialize has to set the definition up itself.
  Imx675Camera cam;
  const size_t before = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_Initialize(cam.ctx()));
  const std::vector<Command> sent = cam.CommandsFrom(before);
  std::vector<uint16_t> codes;
  for (const Command& c : sent) codes.push_back(c.request);
  // 83, 80, 81, 82, 83 come in this order, then the program.
  const std::vector<uint16_t> bridge = {83, 80, 81, 82, 83};
  // Searched for rather than expected at index 0, because Initialize may send other commands
  // before the bridge requests.
  const auto first = std::search(codes.begin(), codes.end(), bridge.begin(), bridge.end());
  ASSERT_NE(codes.end(), first);
  const std::vector<RegisterWrite> program = ExpandedProgram();
  const size_t at = static_cast<size_t>(first - codes.begin()) + 5;
  std::vector<RegisterWrite> after;
  // Collects I2C writes until there are as many as the program has, skipping other requests in
  // between. An extra or missing register write shifts the list and fails the comparison.
  for (size_t i = at; i < sent.size() && after.size() < program.size(); ++i) {
    if (sent[i].request == imx675_test::kI2cWrite) after.push_back({sent[i].index, sent[i].data[0]});
  }
  EXPECT_EQ(program, after);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(88, sent.back().request);
  // The value travels low byte first: 0x4E20 is sent as 0x20, 0x4E, 0, 0.
  EXPECT_EQ((std::vector<uint8_t>{0x20, 0x4E, 0, 0}), sent.back().data);  // 20000
  SAL_CameraDefinition& d = cam.def();
  EXPECT_EQ(0u, d.AcquisitionTimingMode.value);
  // 65520 clocks at 74.25 MHz are 882.4242 us, a count that still fits the two line count
  // registers.
  EXPECT_FLOAT_EQ(882.4242f, d.SensorLinePeriod.max);
  EXPECT_EQ(0u, d.SensorBlackLevelOffsetRaw.min);
  // 1023 is the largest 10-bit value, in line with the depth after start-up.
  EXPECT_EQ(1023u, d.SensorBlackLevelOffsetRaw.max);
  EXPECT_EQ(SAL_IMX675_BinDecMono, cam.ctx()->sensor_mode_table);
  EXPECT_EQ(2u, cam.ctx()->sensor_mode_count);
  DAL_Context* dal = cam.dal();
  EXPECT_EQ(52u, dal->cx3_sensor_device_address);
  EXPECT_EQ(2u, dal->cx3_sensor_format);
  EXPECT_EQ(1u, dal->cx3_sensor_data_width);
  EXPECT_EQ(0u, dal->cx3_sensor_byte_swap);
  // Initialize programs the sensor but leaves it in standby.
  EXPECT_TRUE(cam.chip().InStandby());
}

TEST(Imx675Startup, ColourModelUsesTheBayerBinningTable) {
  Imx675Camera cam(imx675_test::kColour);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_Initialize(cam.ctx()));
  ASSERT_EQ(SAL_IMX675_BinDecColour, cam.ctx()->sensor_mode_table);
  // Row i describes binning i + 1 in both directions, so a lookup uses the binning minus one.
  // Reordering the rows would break that.
  for (uint32_t i = 0; i < SAL_IMX675_BIN_DEC_ROWS; ++i) {
    EXPECT_EQ(2u, SAL_IMX675_BinDecColour[i].binning_pattern);
    EXPECT_EQ(1u, SAL_IMX675_BinDecMono[i].binning_pattern);
    EXPECT_EQ(i + 1, SAL_IMX675_BinDecColour[i].binning_vertical);
    EXPECT_EQ(i + 1, SAL_IMX675_BinDecColour[i].binning_horizontal);
  }
}

TEST(Imx675Startup, SecondInitializeStartsFromAZeroedLineTable) {
  Imx675Camera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_Initialize(cam.ctx()));
  SAL_SpecContext& block = cam.ctx()->spec_contexts.spec_context4;
  ASSERT_NE(nullptr, block.ptr);
  // Five entries of eight bytes, one for each TriggerSource from 0 to 4, which makes entries[4]
  // the last valid one.
  ASSERT_EQ(40u, block.size);
  void* const table = block.ptr;
  // Settings Initialize itself does not rewrite: the trigger bytes of the
  // entry of TriggerSource 4 and the unused bytes of every line.
  auto* entries = static_cast<SAL_IMX675_LineEntry*>(table);
  // Dirties the last entry with non-zero trigger bytes; they disappear only if the whole block is
  // cleared before it is filled again.
  entries[4] = {0, 0, 0, 0, 0, 1, 2, 1};
  // The other four entries are partly rewritten by Initialize, so only their unused byte can show
  // whether they were cleared.
  for (uint32_t i = 0; i < 4; ++i) entries[i].unused3 = 0x5A;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_Initialize(cam.ctx()));
  EXPECT_EQ(table, block.ptr);  // reused, not leaked
  EXPECT_EQ(40u, block.size);
  const std::vector<uint8_t> zero(sizeof(SAL_IMX675_LineEntry), 0);
  EXPECT_EQ(0, std::memcmp(&entries[4], zero.data(), zero.size()));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(0, entries[i].unused3) << i;
}

TEST(Imx675Startup, InitializeFailuresReachTheCaller) {
  {
    Imx675Camera cam;
    // Request 88 is the last command of a good start-up, so a failure at the very end must still
    // be returned.
    cam.bridge().FailRequest(88);
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX675_Initialize(cam.ctx()));
  }
  {
    Imx675Camera cam;
    cam.bridge().FailRequest(80);
    const size_t before = cam.CommandCount();
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX675_Initialize(cam.ctx()));
    // After the failure at request 80 the closing request must not be sent either.
    for (const Command& c : cam.CommandsFrom(before)) EXPECT_NE(88, c.request);
  }
  {
    Imx675Camera cam;
    DAL_Context* dal = cam.dal();
    const auto saved = dal->handlers.SetReg;
    dal->handlers.SetReg = nullptr;
    const size_t before = cam.CommandCount();
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX675_Initialize(cam.ctx()));
    dal->handlers.SetReg = saved;
    // The missing SetReg is noticed before the first command, so the device is left untouched.
    EXPECT_EQ(before, cam.CommandCount());
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX675_Initialize(nullptr));
}

// ---- embedded leader and bridge timing ----

struct LeaderCase {
  uint32_t dual;
  uint32_t format;
  uint32_t binning;
  // Extra pixels per row, expected in the device state and again in the bridge's line adjustment.
  uint32_t extra;
  uint32_t check_offset;
  // Leader size in bytes: pixels per row with the extra ones, times bits per pixel, times embedded
  // lines, over 8.
  uint32_t leader;
};

TEST_F(Imx675Timing, LeaderFollowsFormatWidthAndEmbeddedLines) {
  // The rows give 68040, 42768 and 164304 bytes. Vertical binning 2 reduces the embedded lines
  // from 21 to 11, while the width stays 2592 because only the vertical binning is changed. The
  // dual format counts 24 bits per pixel and adds 16 pixels to each row.
  const LeaderCase cases[] = {
      {0, kMono10, 1, 0, 0, 2592 * 10 * 21 / 8},
      {0, kMono12, 2, 0, 0, 2592 * 12 * 11 / 8},
      {2, kMonoDual, 1, 16, 24, (2592 + 16) * 24 * 21 / 8},
  };
  for (const LeaderCase& c : cases) {
    SCOPED_TRACE(c.format);
    def().DualADCMode.value = c.dual;
    def().PixelFormat.value = c.format;
    def().BinningVertical.value = c.binning;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_UpdateEmbeddedLeaderSize(ctx()));
    EXPECT_EQ(c.extra, cam_.dev()->extra_pixels_per_row);
    EXPECT_EQ(c.check_offset, cam_.dev()->imx675_embedded_offset);
    EXPECT_EQ(c.leader, cam_.dev()->header_bytes);
    EXPECT_EQ(c.extra, cam_.dal()->cx3_imx675_line_adjustment);
  }
}

TEST_F(Imx675Timing, BridgeTimingUsesTheSensorsMipiTimingRegisters) {
  // 47 and 55 clocks of 594 MHz: (79.1246 + 92.5926 / 2) / 10.040161 - 0.5
  // truncates to 11.
  cam_.SetRegister(0x323E, 47);
  cam_.SetRegister(0x3240, 55);
  // Well above the 10.84 us the bridge needs for a line in this mode, so the period check passes.
  def().SensorLinePeriod.value = 30.0f;
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_Update_MIPI_Configuration(ctx()));
  const std::vector<Command> timing = CommandsOf(CX3_BRIDGE_TIMING_COUNT, before);
  // Exactly one timing request is expected; a repeated one would fail here.
  ASSERT_EQ(1u, timing.size());
  EXPECT_EQ(std::vector<uint8_t>{11}, timing[0].data);
  const std::vector<Command> length = CommandsOf(CX3_BRIDGE_ROW_LENGTH, before);
  ASSERT_EQ(1u, length.size());
  EXPECT_FALSE(CommandsOf(CX3_BRIDGE_FIFO_DELAY, before).empty());
}

TEST_F(Imx675Timing, BridgeTimingRefusesALinePeriodShorterThanTheBridgeLine) {
  // The bridge needs (2592 x 10) / 2390.4 = 10.84 us per line; 5 us cannot
  // work, and the base's -1001 reaches the caller.
  def().SensorLinePeriod.value = 5.0f;
  EXPECT_EQ(GC_ERR_ERROR, SAL_IMX675_Update_MIPI_Configuration(ctx()));
}

TEST_F(Imx675Timing, BridgeTimingReturnsAFailedRegisterRead) {
  cam_.bridge().FailRequest(CX3_REQUEST_I2C_READ);
  const size_t before = cam_.CommandCount();
  EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX675_Update_MIPI_Configuration(ctx()));
  // The count is derived from registers read over I2C, so after a failed read no timing may be
  // sent.
  EXPECT_TRUE(CommandsOf(CX3_BRIDGE_TIMING_COUNT, before).empty());
}

}  // namespace
}  // namespace test_imx675_timing_test
