// The IMX568 sensor file's timing half on the kit's CX3 camera: the line
// period in whole counts with its limits in free run and plain triggered
// operation, the line period a link bandwidth allows, the embedded leader,
// bit depth, the binning modes, the two sensor modes with their bridge
// requests and register program, and Initialize run twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "tests/Layers/SAL/imx568_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx568_timing_test {
namespace {

using imx568_test::Command;
using imx568_test::Imx568Camera;
using imx568_test::RegisterWrite;

// A change of bit depth also changes the pixel format, so these constants work as sets: at 12 bits
// kMono8 is expected to become kMono12 and kBayerBG8 to become kBayerBG12, and back again at 8
// bits.
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono10 = 0x8400000A;
constexpr uint32_t kMono12 = 0x8400000C;
constexpr uint32_t kBayerBG8 = 0x0108000B;
constexpr uint32_t kBayerBG12 = 0x8400010C;

// One line-length count in us, as the sensor file counts.
constexpr float kCount = 0.013722127f;

// The camera in free run at 8 bits, full frame, with the bridge's MIPI
// timing registers as the program leaves them.
void FreeRun(Imx568Camera& cam, uint32_t format = kMono8) {
  // d refers to the camera's own definition, so these assignments change what the sensor functions
  // read. A test that needs another depth, binning or window must set it after this call, because
  // the call overwrites it.
  SAL_CameraDefinition& d = cam.def();
  d.TriggerMode.value = 0;
  d.FastTriggerMode.value = 0;
  d.SensorBitDepth.value = 8;
  d.PixelFormat.value = format;
  d.BinningHorizontal.value = d.BinningVertical.value = 1;
  d.DecimationHorizontal.value = d.DecimationVertical.value = 1;
  d.WidthMax.value = d.Width.value = 2472;
  d.HeightMax.value = d.Height.value = 2064;
  // This placeholder lies well below the real minimum of about 9.36 us. A test that finds 682
  // counts in min afterwards therefore knows that the code under test computed it.
  d.SensorLinePeriod.min = 1.0f;
  d.AcquisitionTimingMode.value = 0;
  // Most tests here never run the register program, yet the bridge timing reads these two
  // registers back from the sensor, so they are preset in the simulated camera.
  cam.SetRegister(SAL_IMX568_REG_MIPI_TIMING_A, 0x2F);
  cam.SetRegister(SAL_IMX568_REG_MIPI_TIMING_C, 0x37);
}

// Call this after FreeRun, which sets TriggerMode back to 0. Both fields matter: TriggerMode 1
// together with FastTriggerMode 1 is the fast trigger, which runs in sensor mode 0 and not in mode
// 1.
void PlainTriggered(Imx568Camera& cam) {
  cam.def().TriggerMode.value = 1;
  cam.def().FastTriggerMode.value = 0;
}

// ---- line period ----

struct LinePeriodCase {
  const char* name;
  bool plain;
  float request_us;
  uint32_t counts;  // the period in counts
  float period_us;
  // In plain triggered operation the register holds two counts less than the period: 684 counts
  // are reported as the period while 682 are written. In free run both numbers are equal.
  uint32_t register_;   // what 0x30D8/0x30D9 receive
  const char* warning;  // "" for none
};

// The request is turned into counts of about 0.0137 us and then limited. 20 us is just under
// 1457.5 counts and gives 1457, or 19.9931 us; 1000 us would be about 72875 counts and is cut to
// 65520, or 899.0738 us.
TEST(Imx568LinePeriod, WholeCountsBetweenTheMinimumLineLengthAndTheMaximum) {
  const LinePeriodCase cases[] = {
      {"below the minimum", false, 1.0f, 682, 9.3585f, 682, "line period limited by min"},
      {"below it, plain triggered", true, 1.0f, 684, 9.3859f, 682, "line period limited by min"},
      {"between", false, 20.0f, 1457, 19.9931f, 1457, ""},
      {"above the maximum", false, 1000.0f, 65520, 899.0738f, 65520, "line period limited by max"},
  };
  for (const LinePeriodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx568Camera cam;
    FreeRun(cam);
    if (c.plain) PlainTriggered(cam);
    // A first period leaves the minimum of the mode behind (what the min
    // warning compares with).
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_SetSensorLinePeriod(cam.ctx(), 30.0f));
    // The mark is taken after the 30 us call, so the writes checked below belong to the second
    // call alone.
    const size_t from = cam.CommandCount();
    // The result leaves the lambda through r, because an ASSERT inside it would only return from
    // the lambda and the test would go on.
    int32_t r = -1;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = SAL_IMX568_SetSensorLinePeriod(cam.ctx(), c.request_us); });
    ASSERT_EQ(GC_ERR_SUCCESS, r);
    const float period = static_cast<float>(c.counts) * kCount;
    const SAL_CameraDefinition& d = cam.def();
    // The literal from the table is independent of kCount, so it also catches a wrong count
    // length, which the two exact comparisons below would share on both sides.
    EXPECT_NEAR(c.period_us, d.SensorLinePeriod.value, 5e-4);
    EXPECT_FLOAT_EQ(period, d.SensorLinePeriod.value);
    EXPECT_FLOAT_EQ(period, d.PreciseLinePeriod.value);
    // The limits move with the mode as well: plain triggered operation adds two counts at both
    // ends, 684 instead of 682 and 899.1012 us instead of 899.0738 us.
    EXPECT_FLOAT_EQ((c.plain ? 684 : 682) * kCount, d.SensorLinePeriod.min);
    EXPECT_FLOAT_EQ(c.plain ? 899.1012f : 899.0738f, d.SensorLinePeriod.max);
    EXPECT_EQ(c.register_, cam.Registers(SAL_IMX568_REG_LINE_LENGTH, 2));
    const std::vector<RegisterWrite> writes = cam.WritesFrom(from);
    ASSERT_GE(writes.size(), 2u);
    // The low byte goes first, to the lower address. 682 is 0x02AA, so 0x30D8 receives 0xAA and
    // 0x30D9 receives 0x02.
    EXPECT_EQ((RegisterWrite{0x30D8, static_cast<uint8_t>(c.register_ & 0xFF)}), writes[0]);
    EXPECT_EQ((RegisterWrite{0x30D9, static_cast<uint8_t>(c.register_ >> 8)}), writes[1]);
    if (*c.warning != '\0') {
      EXPECT_NE(std::string::npos, log.find(c.warning)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("Warning")) << log;
    }
  }
}

// Setting the line period has to refresh everything counted in lines. The request of 1 us is
// raised to 682 counts, and the values below follow from that limited period, not from the
// request.
TEST(Imx568LinePeriod, FollowsWithTheExposureLimitsTheExposureAndTheLeader) {
  Imx568Camera cam;
  FreeRun(cam);
  cam.def().ExposureTime.value = 1000.0f;
  // Zero cannot be the result, since the new minimum is 9.3585 + 2.47 = 11.8285 us; a minimum left
  // unchanged would show.
  cam.def().ExposureTime.min = 0.0f;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_SetSensorLinePeriod(cam.ctx(), 1.0f));
  // The minimum is one line plus the exposure's offset, the exposure is
  // programmed as a frame length and the bridge timing is configured.
  EXPECT_NEAR(682 * kCount + 2.47f, cam.def().ExposureTime.min, 1e-4);
  // The frame length spans three registers. 1000 us is only about 107 lines of 9.36 us, so the
  // 2186 lines are not the exposure alone.
  EXPECT_EQ(2186u, cam.Registers(SAL_IMX568_REG_FRAME_LENGTH, 3));
  const std::vector<uint16_t> codes = cam.BridgeCodesFrom(from);
  // The whole list is compared, so an additional bridge request, a repeated one or another order
  // fails the test too.
  EXPECT_EQ((std::vector<uint16_t>{CX3_BRIDGE_FIFO_DELAY, CX3_BRIDGE_ROW_LENGTH,
                                   CX3_BRIDGE_TIMING_COUNT}),
            codes);
  // The leader takes 65 lines of 2472 bytes at 8 bits, which makes 160680 bytes.
  EXPECT_EQ(160680u, USB_CX3_DeviceOf(cam.dal())->header_bytes);
}

TEST(Imx568LinePeriod, RefusedWithoutRegisterAccess) {
  Imx568Camera cam;
  FreeRun(cam);
  DAL_Context* dal = cam.dal();
  // The handler is put back further down. The checks in between are EXPECTs, which continue after
  // a failure, so the restoring line is reached in either case.
  const auto saved = dal->handlers.SetReg;
  dal->handlers.SetReg = nullptr;
  const float before = cam.def().SensorLinePeriod.value;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX568_SetSensorLinePeriod(cam.ctx(), 20.0f));
  // The float is compared exactly because a refused call must leave the stored period untouched,
  // not merely close to it.
  EXPECT_EQ(before, cam.def().SensorLinePeriod.value);
  dal->handlers.SetReg = saved;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX568_SetSensorLinePeriod(nullptr, 20.0f));
}

// ---- line period from a link bandwidth ----

TEST(Imx568Bandwidth, TheTimeTheLinkNeedsForOneLine) {
  struct Case {
    const char* name;
    uint32_t format;
    uint32_t binning;  // horizontal and vertical
    uint32_t width, height;
    float period_us;
    // Image height plus leader lines: 2064 + 65 = 2129 in full resolution, 1032 + 33 = 1065 when
    // binned.
    uint32_t lines;
  } cases[] = {
      {"8 bits", kMono8, 1, 2472, 2064, 8.2731f, 2129},
      {"12 bits", kMono12, 1, 2472, 2064, 12.4096f, 2129},
      {"binned, 33 leader lines", kMono8, 2, 1236, 1032, 4.1365f, 1065},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx568Camera cam;
    // FreeRun leaves SensorBitDepth at 8 even for the 12-bit format, so the 12-bit result shows
    // that the line's size follows the pixel format.
    FreeRun(cam, c.format);
    cam.def().BinningHorizontal.value = cam.def().BinningVertical.value = c.binning;
    cam.def().Width.value = c.width;
    cam.def().Height.value = c.height;
    float period = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_IMX568_Calculate_line_period_from_bandwidth_bps(cam.ctx(), &period, 298800000));
    EXPECT_NEAR(c.period_us, period, 1e-4);
    // The calculation also stores the lines per frame in the camera definition, so calling it is
    // not free of side effects.
    EXPECT_EQ(c.lines, cam.def().LinesPerFrame.value);
  }
}

TEST(Imx568Bandwidth, NullOutputRefused) {
  Imx568Camera cam;
  FreeRun(cam);
  // The refusal is checked twice, by its code and by its message, because other bad arguments
  // could return the same code.
  std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              SAL_IMX568_Calculate_line_period_from_bandwidth_bps(cam.ctx(), nullptr, 1000));
  });
  EXPECT_NE(std::string::npos, log.find("calculated_line_period_us is zero")) << log;
}

// ---- embedded leader and bridge timing ----

TEST(Imx568Leader, LeaderLinesOfTheStorageBitsAndTheBridgeTiming) {
  struct Case {
    uint32_t format;
    uint32_t decimation;
    uint32_t width;
    uint32_t leader_bytes;
  } cases[] = {
      {kMono8, 1, 2472, 160680},   // 65 lines of 2472 bytes
      {kMono12, 1, 2472, 241020},  // 65 lines of 3708 bytes
      {kMono8, 2, 1236, 40788},    // 33 lines of 1236 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leader_bytes);
    Imx568Camera cam;
    FreeRun(cam, c.format);
    cam.def().SensorBitDepth.value = c.format == kMono12 ? 12 : 8;
    // Only the horizontal factor is changed; the vertical one stays at 1. That alone is expected
    // to reduce the leader from 65 to 33 lines.
    cam.def().DecimationHorizontal.value = c.decimation;
    cam.def().Width.value = c.width;
    // The bridge needs enough time for each line. 20 us is enough for 3708 bytes, the longest line
    // in this table; the next test shows the failure when it is not.
    cam.def().SensorLinePeriod.value = 20.0f;
    const size_t from = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_UpdateEmbeddedLeaderSize(cam.ctx()));
    EXPECT_EQ(c.leader_bytes, USB_CX3_DeviceOf(cam.dal())->header_bytes);
    // The two MIPI timing registers are read, then the bridge configured.
    std::vector<uint16_t> reads;
    // For an I2C read the request's index carries the sensor register's address, so the indices
    // list the registers read in their order.
    for (const Command& cmd : cam.RequestsOf(CX3_REQUEST_I2C_READ, from))
      reads.push_back(cmd.index);
    EXPECT_EQ((std::vector<uint16_t>{0x3CB4, 0x3CBA}), reads);
    EXPECT_EQ(1u, cam.RequestsOf(CX3_BRIDGE_TIMING_COUNT, from).size());
  }
}

// At 12 bits a line has 3708 bytes, and moving them in 1 us would take about 3.7 GB/s. The error
// from the bridge timing must reach the caller instead of being dropped.
TEST(Imx568Leader, ABridgeThatCannotKeepUpFailsTheConfiguration) {
  // A line period shorter than the time the bridge needs for a line.
  Imx568Camera cam;
  FreeRun(cam, kMono12);
  cam.def().SensorBitDepth.value = 12;
  cam.def().SensorLinePeriod.value = 1.0f;
  EXPECT_EQ(GC_ERR_ERROR, SAL_IMX568_UpdateEmbeddedLeaderSize(cam.ctx()));
}

// ---- bit depth ----

TEST(Imx568BitDepth, ProgramColumnBlackLevelSpecificValuesAndFormat) {
  struct Case {
    uint32_t model;
    uint32_t start_format;
    uint32_t bits;
    // Column of the program table that holds the depth's values: 0 for 8 bits, 1 for 10 bits, 2
    // for 12 bits.
    uint32_t column;
    // The offset grows with the sample range, by a factor of 4 for every two bits: 15 at 8 bits,
    // 60 at 10 bits and 240 at 12 bits.
    uint32_t black_level;
    uint32_t format;
    SAL_IMX568_Specific specific;
  } cases[] = {
      {imx568_test::kMono, kMono8, 12, 2, 240, kMono12, {2, 16, 8}},
      {imx568_test::kMono, kMono12, 10, 1, 60, kMono10, {4, 18, 8}},
      {imx568_test::kMono, kMono12, 8, 0, 15, kMono8, {4, 22, 10}},
      {imx568_test::kColour, kBayerBG8, 12, 2, 240, kBayerBG12, {2, 16, 8}},
      {imx568_test::kColour, kBayerBG12, 8, 0, 15, kBayerBG8, {4, 22, 10}},
  };
  const SAL_KitProgram* program = SAL_IMX568_Program();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " to " << c.bits << " bits");
    Imx568Camera cam(c.model);
    FreeRun(cam, c.start_format);
    // The depth has to agree with the starting format and differ from the target, so that each
    // case is a real change.
    cam.def().SensorBitDepth.value =
        c.start_format == kMono12 || c.start_format == kBayerBG12 ? 12 : 8;
    cam.def().SensorLinePeriod.value = 30.0f;
    const size_t from = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_SetSensorBitDepth(cam.ctx(), c.bits));
    // The 17 bit-depth rows first, in table order, in the depth's column.
    const std::vector<RegisterWrite> writes = cam.WritesFrom(from);
    // ASSERT stops here when rows are missing; otherwise the loop would index past the end of the
    // list.
    ASSERT_GE(writes.size(), SAL_IMX568_BIT_DEPTH_ROWS);
    for (uint32_t i = 0; i < SAL_IMX568_BIT_DEPTH_ROWS; ++i) {
      // The bit-depth rows are the first rows of the program, so index i means the same row in the
      // table and in the recorded writes.
      EXPECT_EQ(program->rows[i].address, writes[i].address) << i;
      EXPECT_EQ(SAL_Kit_ProgramValue(program, i, c.column), writes[i].value) << i;
    }
    EXPECT_EQ(c.bits, cam.def().SensorBitDepth.value);
    EXPECT_EQ(c.black_level, cam.def().SensorBlackLevelOffsetRaw.value);
    EXPECT_EQ(c.black_level, cam.Registers(SAL_IMX568_REG_BLACK_LEVEL, 2));
    EXPECT_EQ(c.format, cam.def().PixelFormat.value);
    EXPECT_EQ(static_cast<int>(c.specific.gmrwt), cam.Register(SAL_IMX568_REG_GMRWT));
    EXPECT_EQ(static_cast<int>(c.specific.gmtwt), cam.Register(SAL_IMX568_REG_GMTWT));
    EXPECT_EQ(static_cast<int>(c.specific.gsdly), cam.Register(SAL_IMX568_REG_GSDLY));
  }
}

// The test before compares the writes with the program table itself and would accept a wrong
// table. These literals check the table's contents.
TEST(Imx568BitDepth, TwelveBitColumnOfTheDataSheet) {
  // The 12-bit values of the first and last bit-depth rows.
  Imx568Camera cam;
  FreeRun(cam);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_SetSensorBitDepth(cam.ctx(), 12));
  EXPECT_EQ(0x15, cam.Register(0x3200));
  EXPECT_EQ(0x01, cam.Register(0x3430));
  EXPECT_EQ(0xFB, cam.Register(0x433C));
  EXPECT_EQ(0x69, cam.Register(0x44F4));
}

TEST(Imx568BitDepth, RefusedWhileAcquiring) {
  Imx568Camera cam;
  FreeRun(cam);
  // Set directly on the context, so no stream has to be started for the check.
  cam.ctx()->acquisition_running = 1;
  const size_t from = cam.CommandCount();
  std::string log = kvtest::LoggedAt(
      4, [&] { EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_IMX568_SetSensorBitDepth(cam.ctx(), 12)); });
  EXPECT_NE(std::string::npos, log.find("acquisition is running")) << log;
  // A refusal must leave both sides alone: the definition keeps 8 bits and the sensor receives no
  // write, so they still agree.
  EXPECT_EQ(8u, cam.def().SensorBitDepth.value);
  EXPECT_TRUE(cam.WritesFrom(from).empty());
}

// ---- binning and decimation ----

TEST(Imx568SensorMode, FactorsOtherThanOneAndTwoAreRefusedBeforeAnyWrite) {
  struct Case {
    uint32_t bin_h, bin_v, dec_h, dec_v;
    const char* message;
  } cases[] = {
      {1, 3, 1, 1, "Invalid vertical binning"},
      {1, 1, 1, 4, "Invalid vertical binning"},
      {3, 1, 1, 1, "Invalid horizontal binning"},
      {1, 1, 0, 1, "Invalid horizontal binning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Imx568Camera cam;
    FreeRun(cam);
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = c.bin_h;
    d.BinningVertical.value = c.bin_v;
    d.DecimationHorizontal.value = c.dec_h;
    d.DecimationVertical.value = c.dec_v;
    const size_t from = cam.CommandCount();
    std::string log = kvtest::LoggedAt(
        4, [&] { EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX568_UpdateSensorMode(cam.ctx())); });
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    // The factors must be checked in both directions before the first write, or a refused call
    // would leave the sensor partly in a new mode.
    EXPECT_TRUE(cam.WritesFrom(from).empty());
  }
}

// Binning and decimation by 2 give the same window, 1236 x 1032, but not the same readout: on the
// mono model 0x303C is 16 for binning and 8 for decimation. Registers a case does not list are not
// checked for it.
TEST(Imx568SensorMode, ReadoutRegistersAndTheFullBinnedWindow) {
  struct Case {
    const char* name;
    uint32_t model;
    uint32_t bin, dec;  // both directions
    uint32_t width, height;
    std::vector<RegisterWrite> registers;
    // On the colour model the filter value changes with decimation, 3 in full resolution and 4
    // when decimated; on the mono model it stays 1.
    uint32_t colour_filter;  // PixelColorFilter afterwards
  } cases[] = {
      {"mono 2 x 2 binning",
       imx568_test::kMono,
       2,
       1,
       1236,
       1032,
       {{0x303C, 16},
        {0x30E5, 4},
        {0x30E2, 8},
        {0x30E3, 40},
        {0x30E6, 20},
        {0x323C, 25},
        {0x323E, 43},
        {0x3521, 121},
        {0x3546, 30}},
       1},
      {"mono 2 x 2 decimation",
       imx568_test::kMono,
       1,
       2,
       1236,
       1032,
       {{0x303C, 8}, {0x30E5, 4}, {0x323C, 25}, {0x323E, 43}},
       1},
      {"mono full",
       imx568_test::kMono,
       1,
       1,
       2472,
       2064,
       {{0x303C, 0},
        {0x30E5, 2},
        {0x30E2, 4},
        {0x30E3, 22},
        {0x30E6, 10},
        {0x323C, 25},
        {0x323E, 51},
        {0x3521, 237},
        {0x3546, 59}},
       1},
      {"colour 2 x 2 decimation",
       imx568_test::kColour,
       1,
       2,
       1236,
       1032,
       {{0x303C, 8},
        {0x30E5, 2},
        {0x30E2, 6},
        {0x30E3, 38},
        {0x30E6, 18},
        {0x323C, 17},
        {0x323E, 35},
        {0x3521, 121},
        {0x3546, 30}},
       4},
      {"colour full",
       imx568_test::kColour,
       1,
       1,
       2472,
       2064,
       {{0x303C, 0}, {0x30E5, 2}, {0x323C, 25}, {0x323E, 51}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx568Camera cam(c.model);
    FreeRun(cam, c.model == imx568_test::kColour ? kBayerBG8 : kMono8);
    SAL_CameraDefinition& d = cam.def();
    // The full sensor size is what the factors divide: 2472 / 2 = 1236 and 2064 / 2 = 1032.
    d.SensorWidth.max = 2472;
    d.SensorHeight.max = 2064;
    // The offsets start above zero so that their reset is visible: an old offset added to a
    // smaller window could reach beyond its edge.
    d.OffsetX.value = 16;
    d.OffsetY.value = 8;
    d.BinningHorizontal.value = d.BinningVertical.value = c.bin;
    d.DecimationHorizontal.value = d.DecimationVertical.value = c.dec;
    d.SensorLinePeriod.value = 30.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_UpdateSensorMode(cam.ctx()));
    for (const RegisterWrite& w : c.registers) {
      EXPECT_EQ(w.value, cam.Register(w.address)) << std::hex << w.address;
    }
    EXPECT_EQ(c.width, d.WidthMax.value);
    EXPECT_EQ(c.width, d.WidthMax.max);
    EXPECT_EQ(c.height, d.HeightMax.value);
    EXPECT_EQ(c.height, d.HeightMax.max);
    // The image size only has to fit the new window, while WidthMax and HeightMax are fixed
    // exactly.
    EXPECT_LE(d.Width.value, c.width);
    EXPECT_LE(d.Height.value, c.height);
    EXPECT_EQ(0u, d.OffsetX.value);
    EXPECT_EQ(0u, d.OffsetY.value);
    EXPECT_EQ(c.colour_filter, d.PixelColorFilter.value);
  }
}

// ---- the two sensor modes ----

// The bridge requests of the mode program with their data, in order.
struct BridgeWrite {
  uint32_t request;
  uint32_t word;
  // EXPECT_EQ on vectors of this type needs the comparison; the defaulted form compares both
  // fields and requires C++20.
  bool operator==(const BridgeWrite&) const = default;
};

std::vector<BridgeWrite> BridgeWritesFrom(const Imx568Camera& cam, size_t from) {
  std::vector<BridgeWrite> out;
  for (const Command& c : cam.CommandsFrom(from)) {
    // Sensor register traffic travels over the same request channel and is left out here, so that
    // only the bridge's own requests remain.
    if (c.request == CX3_REQUEST_I2C_WRITE || c.request == CX3_REQUEST_I2C_READ) continue;
    // The loop ends here instead of skipping the one request, so nothing sent after this point
    // appears in the result.
    if (c.request == CX3_BRIDGE_FIFO_DELAY) break;  // the line period's bridge timing
    out.push_back({c.request, imx568_test::WordOf(c)});
  }
  return out;
}

TEST(Imx568InitSensorMode, RequestOrderAndTheWholeProgramInTheEightBitColumn) {
  Imx568Camera cam;
  FreeRun(cam);
  cam.def().SensorLinePeriod.value = 30.0f;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_InitSensorMode(cam.ctx(), 0));

  // 83 := 0, 80 := 22, 81 := 1, 82 := 0, 83 := 1 come before any sensor
  // write; then the program.
  const std::vector<Command> all = cam.CommandsFrom(from);
  // Five start requests and one write for each program row are the least the call can send; with
  // fewer, the indexing below would run past the end.
  ASSERT_GE(all.size(), 5u + SAL_IMX568_PROGRAM_ROWS);
  const BridgeWrite start[] = {{83, 0}, {80, 22}, {81, 1}, {82, 0}, {83, 1}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(start[i].request, all[i].request) << i;
    EXPECT_EQ(1u, all[i].data.size()) << i;
    EXPECT_EQ(start[i].word, imx568_test::WordOf(all[i])) << i;
  }
  const SAL_KitProgram* program = SAL_IMX568_Program();
  ASSERT_EQ(SAL_IMX568_PROGRAM_ROWS, program->row_count);
  const std::vector<RegisterWrite> writes = cam.WritesFrom(from);
  ASSERT_GE(writes.size(), SAL_IMX568_PROGRAM_ROWS);
  // Unlike a change of depth, which sends only the first 17 rows, the mode set-up sends the whole
  // table, here with column 0 for 8 bits.
  for (uint32_t i = 0; i < SAL_IMX568_PROGRAM_ROWS; ++i) {
    EXPECT_EQ(program->rows[i].address, writes[i].address) << i;
    EXPECT_EQ(SAL_Kit_ProgramValue(program, i, 0), writes[i].value) << i;
  }
  // Rows of the data sheet: first, a bit-depth row in the 8-bit column,
  // the first common row and the last.
  EXPECT_EQ((RegisterWrite{0x3200, 0x25}), writes[0]);
  EXPECT_EQ((RegisterWrite{0x35A4, 0x62}), writes[2]);
  EXPECT_EQ((RegisterWrite{0x3014, 0xF0}), writes[17]);
  EXPECT_EQ((RegisterWrite{0x3CC7, 0x00}), writes[95]);
  // Then the free-run registers.
  const std::vector<RegisterWrite> after(writes.begin() + SAL_IMX568_PROGRAM_ROWS,
                                         writes.begin() + SAL_IMX568_PROGRAM_ROWS + 6);
  EXPECT_EQ((std::vector<RegisterWrite>{
                {0x3400, 0}, {0x343C, 0}, {0x3942, 3}, {0x3480, 32}, {0x323D, 0}, {0x3104, 3}}),
            after);
  EXPECT_EQ(0u, cam.ctx()->sensor_operating_mode);
}

TEST(Imx568InitSensorMode, ModeRequestsAndTheFirmwareGateOfFreeRunOnly) {
  // The start group (request 82 := 1 only for mode 1), then the mode's
  // requests; request 192 is the firmware read (no data: word 0).
  const std::vector<BridgeWrite> free_run = {{83, 0}, {80, 22}, {81, 1}, {82, 0},
                                             {83, 1}, {80, 21}, {81, 0}, {192, 0}};
  // head is taken by value, so free_run itself stays unchanged and can be used again for the next
  // case.
  auto with = [](std::vector<BridgeWrite> head, const std::vector<BridgeWrite>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Sent in sensor mode 0 from firmware 400 on. 399 and 400 stand on the two sides of that limit,
  // so a comparison that is off by one fails.
  const std::vector<BridgeWrite> parameters = {{106, 0}, {107, 0}, {106, 2}, {107, 0}};
  struct Case {
    const char* name;
    uint32_t mode;
    bool plain;  // TriggerMode 1 without fast trigger
    bool fast;   // TriggerMode 1 with fast trigger
    // Mode 1 is expected to send its requests without reading the version: its list has no request
    // 192, and it works with a version of 0.
    uint32_t firmware;
    std::vector<BridgeWrite> requests;
    uint32_t trigger_register;  // 0x3400
  } cases[] = {
      {"free run, old firmware", 0, false, false, 399, free_run, 0},
      {"free run, firmware 400", 0, false, false, 400, with(free_run, parameters), 0},
      {"fast trigger, firmware 400", 0, false, true, 400, with(free_run, parameters), 10},
      {"plain triggered, old firmware", 1, true, false, 0,
       {{83, 0}, {80, 22}, {81, 1}, {82, 1}, {83, 1}, {80, 21}, {81, 1}, {82, 1}, {106, 0},
        {107, 1}},
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx568Camera cam;
    FreeRun(cam);
    if (c.plain || c.fast) cam.def().TriggerMode.value = 1;
    cam.def().FastTriggerMode.value = c.fast ? 1 : 0;
    cam.def().SensorLinePeriod.value = 30.0f;
    // The version must be in place before the mode is set up, because request 192 reads it during
    // the call.
    cam.bridge().SetValue(CX3_BRIDGE_FIRMWARE_VERSION, c.firmware);
    const size_t from = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_InitSensorMode(cam.ctx(), c.mode));
    std::vector<BridgeWrite> seen = BridgeWritesFrom(cam, from);
    // In free run the exposure that the line period re-applies sends
    // nothing, so these are all; in triggered operation the exposure's own
    // requests follow.
    if (c.plain || c.fast) seen.resize(std::min(seen.size(), c.requests.size()));
    EXPECT_EQ(c.requests, seen);
    EXPECT_EQ(static_cast<int>(c.trigger_register), cam.Register(SAL_IMX568_REG_TRIGGER_MODE));
    EXPECT_EQ(c.mode, cam.ctx()->sensor_operating_mode);
  }
}

// The register must be written exactly once on the colour model and not at all on the mono one, so
// the writes are counted instead of reading back a final value.
TEST(Imx568InitSensorMode, OnlyTheColourModelWritesItsRegister) {
  for (const uint32_t model : {imx568_test::kColour, imx568_test::kMono}) {
    SCOPED_TRACE(model);
    Imx568Camera cam(model);
    FreeRun(cam, model == imx568_test::kColour ? kBayerBG8 : kMono8);
    cam.def().SensorLinePeriod.value = 30.0f;
    const size_t from = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_InitSensorMode(cam.ctx(), 0));
    size_t colour_writes = 0;
    for (const RegisterWrite& w : cam.WritesFrom(from)) {
      if (w.address == SAL_IMX568_REG_COLOUR) {
        EXPECT_EQ(32, w.value);
        ++colour_writes;
      }
    }
    EXPECT_EQ(model == imx568_test::kColour ? 1u : 0u, colour_writes);
  }
}

TEST(Imx568InitSensorMode, AFailingRequestEndsItWithItsCode) {
  Imx568Camera cam;
  FreeRun(cam);
  // Request 81 is the third of the start group and comes before the register program, so a failure
  // here must leave the sensor without a single write.
  cam.bridge().FailRequest(SAL_IMX568_REQ_81, 1);
  const size_t from = cam.CommandCount();
  EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX568_InitSensorMode(cam.ctx(), 1));
  EXPECT_TRUE(cam.WritesFrom(from).empty());
  // Mode 1 was requested but 0 is still recorded: the context must not name a mode whose set-up
  // failed.
  EXPECT_EQ(0u, cam.ctx()->sensor_operating_mode);
}

// ---- Initialize ----

TEST(Imx568Initialize, SetsTheI2cPathAndEndsInFreeRunWithFastTrigger) {
  struct Case {
    const char* name;
    bool metadata_bit;
    bool sensor_access_disabled;
  } cases[] = {
      {"old bridge", false, false},
      {"bridge with the metadata bit", true, false},
      {"sensor access disabled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx568Camera cam;
    // The bridge's firmware has to be chosen before Initialize runs, since the outcome depends on
    // the metadata bit.
    fakehw::Cx3BridgeOptions firmware = fakehw::Cx3Firmware(400, c.metadata_bit);
    firmware.dma_buffer_size = 65536;  // read with the metadata bit
    firmware.metadata_length = 64;
    cam.bridge().SetFirmware(firmware);
    cam.ctx()->sensor_init_disabled = c.sensor_access_disabled ? 1 : 0;
    DAL_Context* dal = cam.dal();
    // The four path settings start at values other than the expected ones, byte swap at 1 and the
    // others at 0, so each check shows that Initialize wrote the field.
    dal->cx3_sensor_device_address = 0;
    dal->cx3_sensor_format = 0;
    dal->cx3_sensor_data_width = 0;
    dal->cx3_sensor_byte_swap = 1;
    const size_t from = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_Initialize(cam.ctx()));
    // The I2C path is expected in all three cases, also with sensor access disabled, where the
    // register program is skipped.
    EXPECT_EQ(52u, dal->cx3_sensor_device_address);
    EXPECT_EQ(2u, dal->cx3_sensor_format);
    EXPECT_EQ(1u, dal->cx3_sensor_data_width);
    EXPECT_EQ(0u, dal->cx3_sensor_byte_swap);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(4095u, d.SensorBlackLevelOffsetRaw.max);
    EXPECT_EQ(0u, d.AcquisitionTimingMode.value);
    EXPECT_EQ(1u, d.FastTriggerMode.value);
    EXPECT_EQ(0u, cam.ctx()->sensor_operating_mode);
    EXPECT_EQ(SAL_IMX568_BinDecMono, cam.ctx()->sensor_mode_table);
    EXPECT_EQ(3u, cam.ctx()->sensor_mode_count);
    // The sensor program runs only with sensor access; the metadata
    // sampling point only on a bridge with bit 2.
    EXPECT_EQ(c.sensor_access_disabled ? 0u : 2u, cam.RequestsOf(SAL_IMX568_REQ_83, from).size());
    const std::vector<Command> metadata = cam.RequestsOf(CX3_BRIDGE_METADATA_SAMPLING, from);
    if (c.metadata_bit) {
      // ASSERT is needed here because back() on an empty vector is undefined.
      ASSERT_FALSE(metadata.empty());
      EXPECT_EQ(0u, imx568_test::WordOf(metadata.back()));
    } else {
      EXPECT_TRUE(metadata.empty());
    }
  }
}

TEST(Imx568Initialize, ColourModelTakesTheColourBinningRows) {
  Imx568Camera cam(imx568_test::kColour);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_Initialize(cam.ctx()));
  EXPECT_EQ(SAL_IMX568_BinDecColour, cam.ctx()->sensor_mode_table);
  // Two rows against three for the mono model, so the table and its count must be changed
  // together.
  EXPECT_EQ(2u, cam.ctx()->sensor_mode_count);
}

TEST(Imx568Initialize, ASecondRunStartsFromAZeroedLineTable) {
  Imx568Camera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_Initialize(cam.ctx()));
  // A reference, not a copy: after the second run it shows the context's current pointer and size.
  SAL_SpecContext& table = cam.ctx()->spec_contexts.spec_context4;
  ASSERT_NE(nullptr, table.ptr);
  ASSERT_EQ(SAL_IMX568_LINE_TABLE_BYTES, table.size);
  std::vector<uint8_t> first(SAL_IMX568_LINE_TABLE_BYTES);
  // The bytes are copied out because the second run works on the same memory, and comparing
  // through the pointer would compare the table with itself.
  std::memcpy(first.data(), table.ptr, first.size());
  void* const kept = table.ptr;

  // Settings the line set-up does not rewrite: inverters and the trigger
  // bytes of sources that Initialize does not touch.
  std::memset(table.ptr, 0x5A, table.size);

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX568_Initialize(cam.ctx()));
  // The block is reused, not allocated again, so a pointer taken after the first run still refers
  // to the current table.
  EXPECT_EQ(kept, table.ptr);
  std::vector<uint8_t> second(SAL_IMX568_LINE_TABLE_BYTES);
  std::memcpy(second.data(), table.ptr, second.size());
  // Any byte that Initialize neither clears nor rewrites would still be 0x5A and make the two
  // copies differ.
  EXPECT_EQ(first, second);
}

TEST(Imx568Initialize, RefusedWithoutRegisterAccess) {
  Imx568Camera cam;
  const auto saved = cam.dal()->handlers.GetReg;
  // Here the read handler is missing, whereas the line period test removes the write handler.
  cam.dal()->handlers.GetReg = nullptr;
  const size_t from = cam.CommandCount();
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX568_Initialize(cam.ctx()));
  // The handlers must be checked before any traffic: the refused call may not send even one
  // command to the bridge.
  EXPECT_EQ(from, cam.CommandCount());
  cam.dal()->handlers.GetReg = saved;
}

}  // namespace
}  // namespace test_imx568_timing_test
