// The IMX675 image area, digital lines, trigger, output pin TOUT and
// metadata sampling on a camera of the kit's USB model with the CX3
// personality: window registers and mirrored starts, absolute offsets, the
// binning mode change, the line table with its line and trigger words, the
// TOUT windows of the two pin sources and their conflict rule, metadata
// sampling, and the refusals of selectors and sources past the table.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "tests/Layers/SAL/imx675_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx675_lines_test {
namespace {

using Bytes = std::vector<uint8_t>;
using imx675_test::Command;

// These two sources share the one TOUT pin, which is why the tests below treat them apart from
// bridge sources such as 0, 1 and 10. The values are also what a table entry's line_source holds.
constexpr uint32_t kFirstRow = SAL_IMX675_SOURCE_FIRST_ROW;  // 17
constexpr uint32_t kAllRows = SAL_IMX675_SOURCE_ALL_ROWS;    // 18

// GoogleTest builds a new fixture for each test, so the line table, the register contents and the
// recorded commands start fresh every time. The helpers look at two sides of a handler: what it
// stored in the context and the definition, and what the simulated camera received. Handlers are
// called through slots() or directly by name.
class Imx675Lines : public ::testing::Test {
 protected:
  // What Initialize sets before the handlers run: the line table and the
  // line-period and black-level limits; an exposure of 10 ms.
  void SetUp() override {
    // This has to come first and succeed, because table() and the line and trigger handlers depend
    // on the line table it sets up.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_InitializeSpecificContext(ctx()));
    SAL_CameraDefinition& d = def();
    // Value and minimum start equal, so the line period begins at its shortest setting and can
    // only be raised towards the maximum.
    d.SensorLinePeriod.value = d.SensorLinePeriod.min = SAL_IMX675_LINE_PERIOD_START_US;
    d.SensorLinePeriod.max = SAL_IMX675_LINE_PERIOD_MAX_US;
    d.SensorBlackLevelOffsetRaw.min = 0;
    d.SensorBlackLevelOffsetRaw.max = SAL_IMX675_BLACK_LEVEL_MAX;
    d.ExposureTime.value = 10000.0f;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_IMX675_LineEntry* table() { return SAL_IMX675_LineTable(ctx()); }

  // Filters the whole command history of the test in sending order, including whatever earlier
  // steps sent. A test that counts entries must therefore know what ran before it.
  std::vector<Command> CommandsOf(uint16_t request) const {
    std::vector<Command> out;
    for (const Command& c : cam_.Commands()) {
      if (c.request == request) out.push_back(c);
    }
    return out;
  }
  // With no matching command the result is empty, so a comparison fails cleanly; calling back() on
  // an empty vector would be undefined behaviour.
  Bytes LastWordOf(uint16_t request) const {
    const std::vector<Command> sent = CommandsOf(request);
    return sent.empty() ? Bytes{} : sent.back().data;
  }
  // A 16-bit value from two consecutive sensor registers, low byte first.
  int Pair(uint16_t address) {
    // The shift binds tighter than the bitwise or, so only the second register is moved up. With
    // 0xD4 and 0x05 the result is 0xD4 + 0x0500 = 1492.
    return cam_.Register(address) | cam_.Register(address + 1) << 8;
  }
  // Both registers must match. This is not the negation of ToutOff(): if only one of the two was
  // written, both helpers return false, so a half-switched pin fails either expectation.
  bool ToutOn() {
    return cam_.Register(SAL_IMX675_REG_TOUT_A) == 0xBA &&
           cam_.Register(SAL_IMX675_REG_TOUT_B) == 1;
  }
  bool ToutOff() {
    return cam_.Register(SAL_IMX675_REG_TOUT_A) == 0xAA &&
           cam_.Register(SAL_IMX675_REG_TOUT_B) == 0;
  }
  // A line's source as the table holds it, without the bridge.
  void UseLine(uint32_t line, uint32_t source) {
    // Sends no command, so a test can prepare a state without disturbing command counts, and can
    // even set up combinations the settable check would refuse.
    table()[line].line_source = static_cast<uint8_t>(source);
  }

  imx675_test::Imx675Camera cam_;
};

// ---- image area ----

int32_t AcceptAny(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

// Checks the start formulas for both axes. Unmirrored, the start is (maximum - size - offset) *
// binning, so 2592 - 1000 - 100 = 1492, and binned (1296 - 500 - 100) * 2 = 1392. Mirrored, it is
// offset * binning plus a margin: 100 * 2 + 8 = 208. The absolute position is offset * binning +
// reverse + a fixed border, so the last x case gives 200 + 1 + 8 = 209.
TEST_F(Imx675Lines, OffsetsWriteTheWindowStartOfTheReadoutDirectionAndTheAbsolutePosition) {
  // The window arithmetic alone: the bridge base's region check (its own
  // tests) would refuse Width 1000, which is off the 16-pixel step.
  slots().IsOffsetX_Settable = AcceptAny;
  slots().IsOffsetY_Settable = AcceptAny;
  struct Case {
    const char* what;
    uint32_t reverse;
    uint32_t binning;
    // Size, maximum and offset are in binned pixels, whereas start and absolute are in sensor
    // pixels. That is why binning 2 doubles the offset's share in the last two.
    uint32_t size;      // Width or Height
    uint32_t size_max;  // WidthMax or HeightMax
    uint32_t offset;
    int start;
    uint32_t absolute;
  };
  // x: unmirrored from the far end, mirrored + 8; absolute + reverse + 8.
  const Case x_cases[] = {
      {"unmirrored", 0, 1, 1000, 2592, 100, 1492, 108},
      {"mirrored", 1, 1, 1000, 2592, 100, 108, 109},
      {"binned", 0, 2, 500, 1296, 100, 1392, 208},
      {"binned mirrored", 1, 2, 500, 1296, 100, 208, 209},
  };
  for (const Case& c : x_cases) {
    SCOPED_TRACE(std::string("x ") + c.what);
    // The direction is stored straight into the definition. Going through SetReverseX would
    // already move the window start and hide what SetOffsetX does by itself.
    def().ReverseX.value = c.reverse;
    def().BinningHorizontal.value = c.binning;
    def().Width.value = c.size;
    def().WidthMax.value = c.size_max;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetOffsetX(ctx(), c.offset));
    EXPECT_EQ(c.offset, def().OffsetX.value);
    EXPECT_EQ(c.start, Pair(SAL_IMX675_REG_H_START));
    EXPECT_EQ(c.absolute, ctx()->absolute_offset_x);
    // Reads the two bytes at literal addresses, so a wrong register constant or a swapped byte
    // order shows up even if Pair() would read it back consistently. 1492 is 0x05D4.
    if (c.start == 1492) {
      EXPECT_EQ(0xD4, cam_.Register(0x303C)) << "low byte first";
      EXPECT_EQ(0x05, cam_.Register(0x303D));
    }
  }
  // y: unmirrored from the far end, mirrored + 4; absolute + reverse + 24.
  const Case y_cases[] = {
      {"unmirrored", 0, 1, 960, 1960, 12, 988, 36},
      {"mirrored", 1, 1, 960, 1960, 12, 16, 37},
      {"binned mirrored", 1, 2, 480, 980, 12, 28, 49},
  };
  // The binned mirrored case works out as 12 * 2 + 4 = 28 for the start and 24 + 1 + 24 = 49 for
  // the absolute position.
  for (const Case& c : y_cases) {
    SCOPED_TRACE(std::string("y ") + c.what);
    def().ReverseY.value = c.reverse;
    def().BinningVertical.value = c.binning;
    def().Height.value = c.size;
    def().HeightMax.value = c.size_max;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetOffsetY(ctx(), c.offset));
    EXPECT_EQ(c.offset, def().OffsetY.value);
    EXPECT_EQ(c.start, Pair(SAL_IMX675_REG_V_START));
    EXPECT_EQ(c.absolute, ctx()->absolute_offset_y);
  }
}

// The same offset means a different start in each readout direction, so the reverse setters must
// rewrite the window start as well as the direction register. Offset 12 moves from 1960 - 960 - 12
// = 988 to 12 + 4 = 16 and back again.
TEST_F(Imx675Lines, MirroringFlipsTheDirectionRegisterAndMovesTheWindowStart) {
  def().Height.value = 960;
  def().HeightMax.value = 1960;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_SetOffsetY(ctx(), 12));
  ASSERT_EQ(988, Pair(SAL_IMX675_REG_V_START));

  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetReverseY(ctx(), 1));
  // Feature and register have opposite polarity: ReverseY 1 writes 0, and ReverseY 0 writes 1.
  EXPECT_EQ(0, cam_.Register(SAL_IMX675_REG_REVERSE_Y)) << "0 reads the mirrored image";
  EXPECT_EQ(1u, def().ReverseY.value);
  EXPECT_EQ(16, Pair(SAL_IMX675_REG_V_START)) << "offset 12 in the mirrored form (+4)";
  // 12 + 1 + 24: the reverse flag itself adds one line to the absolute position.
  EXPECT_EQ(37u, ctx()->absolute_offset_y);

  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetReverseY(ctx(), 0));
  EXPECT_EQ(1, cam_.Register(SAL_IMX675_REG_REVERSE_Y));
  EXPECT_EQ(988, Pair(SAL_IMX675_REG_V_START));

  // The region check is not replaced in this test, so the width has to lie on the 16-pixel step:
  // 1008 is 63 * 16. OffsetX is still 0, which leaves just the margin of 8 as start and 0 + 1 + 8
  // = 9 as absolute position.
  def().Width.value = 1008;
  def().WidthMax.value = 2592;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetReverseX(ctx(), 1));
  EXPECT_EQ(0, cam_.Register(SAL_IMX675_REG_REVERSE_X));
  EXPECT_EQ(8, Pair(SAL_IMX675_REG_H_START)) << "offset 0 mirrored";
  EXPECT_EQ(9u, ctx()->absolute_offset_x);
}

TEST_F(Imx675Lines, MirroringIsRefusedWhileAcquiring) {
  // Setting the flag is enough to make the setters see a running acquisition; no stream is
  // started.
  ctx()->acquisition_running = 1;
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "y" : "x");
    const size_t before = cam_.CommandCount();
    int32_t r = GC_ERR_SUCCESS;
    // The capture returns the log text, so the handler's result has to leave the lambda through r.
    // The same pattern is used for the other refusals below.
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = vertical ? SAL_IMX675_SetReverseY(ctx(), 1) : SAL_IMX675_SetReverseX(ctx(), 1);
    });
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, r);
    EXPECT_NE(std::string::npos,
              log.find(vertical ? "SAL_IMX675_SetReverseY ERROR: acquisition is running\n"
                                : "SAL_IMX675_SetReverseX ERROR: acquisition is running\n"));
    EXPECT_EQ(before, cam_.CommandCount()) << "nothing sent";
    EXPECT_EQ(0u, vertical ? def().ReverseY.value : def().ReverseX.value);
  }
}

// A frame is Height + 290 lines long here, so 1960 gives 2250 and 960 gives 1250. The exposure of
// 675 lines fits into both, so the height alone decides the frame length.
TEST_F(Imx675Lines, WindowSizeReachesTheSensorAndTheHeightTheFrameLength) {
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetHeight(ctx(), 1960));
  // Has to be read before the second SetHeight, which overwrites the same two registers.
  const int full_frame = cam_.Register(0x3028) | cam_.Register(0x3029) << 8;

  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetWidth(ctx(), 1008));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetHeight(ctx(), 960));
  EXPECT_EQ(1008u, def().Width.value);
  EXPECT_EQ(960u, def().Height.value);
  EXPECT_EQ(1008, Pair(SAL_IMX675_REG_H_SIZE));
  EXPECT_EQ(960, Pair(SAL_IMX675_REG_V_SIZE));
  // 10 bit: a frame is at least Height + 290 lines; 10 ms is 675 lines.
  EXPECT_EQ(2250, full_frame);
  EXPECT_EQ(1250, cam_.Register(0x3028) | cam_.Register(0x3029) << 8)
      << "the exposure was applied again for the shorter frame";
  // 10-bit pixels are counted as packed: 1008 * 960 * 10 / 8 = 1209600 bytes, plus the header and
  // footer the device adds to each frame.
  EXPECT_EQ(1008u * 960u * 10u / 8u + cam_.dev()->header_bytes + cam_.dev()->footer_bytes,
            def().PayloadSize.value);
}

// ---- binning mode change ----

TEST_F(Imx675Lines, BinningTwoResetsTheWindowToTheBinnedSensorAt12Bit) {
  // Depth, offsets and window start away from the values expected afterwards, so each reset done
  // by the mode change becomes visible.
  def().SensorBitDepth.value = 10;
  def().OffsetX.value = 16;
  def().OffsetY.value = 4;
  def().Width.value = 1000;
  def().Height.value = 900;
  def().BinningHorizontal.value = 2;
  def().BinningVertical.value = 2;
  // The mode change takes the binning factors from the definition, so they must be stored before
  // the call.
  ASSERT_EQ(GC_ERR_SUCCESS, slots().UpdateSensorMode(ctx()));

  EXPECT_EQ(1296u, def().Width.value);
  EXPECT_EQ(980u, def().Height.value);
  EXPECT_EQ(1296u, def().WidthMax.value);
  // Minimum and maximum follow the value, because the largest window is fixed by the binning mode
  // and is not a user choice.
  EXPECT_EQ(1296u, def().WidthMax.min);
  EXPECT_EQ(1296u, def().WidthMax.max);
  EXPECT_EQ(980u, def().HeightMax.max);
  EXPECT_EQ(0u, def().OffsetX.value);
  EXPECT_EQ(0u, def().OffsetY.value);
  EXPECT_EQ(12u, def().SensorBitDepth.value);
  // The minimum rises together with the value, so 10 bit cannot be chosen while binning is on.
  EXPECT_EQ(12u, def().SensorBitDepth.min);
  EXPECT_EQ(1, cam_.Register(SAL_IMX675_REG_BINNING_V));
  // The definition counts binned pixels and the size registers count sensor pixels: 1296 * 2 =
  // 2592 and 980 * 2 = 1960.
  EXPECT_EQ(2592, Pair(SAL_IMX675_REG_H_SIZE)) << "the sensor still reads every column";
  EXPECT_EQ(1960, Pair(SAL_IMX675_REG_V_SIZE));

  // Going back to binning 1 restores the full window and reopens the 10-bit minimum, but does not
  // bring back the old window of 1000 x 900 or the old depth.
  def().BinningHorizontal.value = 1;
  def().BinningVertical.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().UpdateSensorMode(ctx()));
  EXPECT_EQ(2592u, def().Width.value);
  EXPECT_EQ(1960u, def().Height.value);
  EXPECT_EQ(10u, def().SensorBitDepth.min);
  EXPECT_EQ(12u, def().SensorBitDepth.value) << "the depth stays where binning put it";
  EXPECT_EQ(0, cam_.Register(SAL_IMX675_REG_BINNING_V));
}

// Each case has exactly one unsupported factor, so the message shows which check refused it.
// Decimation has to be 1 on both axes; the binning factors refused here are 3 and 4.
TEST_F(Imx675Lines, BinningModeChangeRefusesWhatTheSensorCannotDo) {
  struct Case {
    uint32_t bh, bv, dh, dv;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, 2, 1, "SAL_IMX675_UpdateSensorMode Error: Invalid decimation\n"},
      {1, 1, 1, 2, "SAL_IMX675_UpdateSensorMode Error: Invalid decimation\n"},
      {3, 1, 1, 1, "SAL_IMX675_UpdateSensorMode Error: Invalid horizontal binning\n"},
      {1, 4, 1, 1, "SAL_IMX675_UpdateSensorMode Error: Invalid vertical binning\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    def().BinningHorizontal.value = c.bh;
    def().BinningVertical.value = c.bv;
    def().DecimationHorizontal.value = c.dh;
    def().DecimationVertical.value = c.dv;
    // A marker for an untouched definition: an accepted change at binning 1 would have set the
    // width to 2592.
    def().Width.value = 1000;
    const size_t before = cam_.CommandCount();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_IMX675_UpdateSensorMode(ctx()); });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
    EXPECT_NE(std::string::npos, log.find(c.message));
    EXPECT_EQ(before, cam_.CommandCount()) << "no register written";
    EXPECT_EQ(1000u, def().Width.value);
  }
}

// ---- digital lines ----

TEST_F(Imx675Lines, LineModeAndSourceGoToTheBridgeAndIntoTheLineTable) {
  // The selector picks the line that the following calls act on. The line word carries line, mode,
  // source and a zero, so each setter has to fill in the half it does not change from the table;
  // otherwise setting the source would reset the mode on the bridge.
  def().LineSelector.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineMode(ctx(), 1));
  EXPECT_EQ((Bytes{2, 1, 0, 0}), LastWordOf(CX3_BRIDGE_LINE_WORD));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), 10));
  EXPECT_EQ((Bytes{2, 1, 10, 0}), LastWordOf(CX3_BRIDGE_LINE_WORD)) << "the stored mode goes along";
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineMode(ctx(), 0));
  EXPECT_EQ((Bytes{2, 0, 10, 0}), LastWordOf(CX3_BRIDGE_LINE_WORD)) << "and the stored source";

  EXPECT_EQ(0u, def().LineMode.value);
  EXPECT_EQ(10u, def().LineSource.value);
  // 9 is neither expected answer, so a getter that returns success without writing its output
  // would be noticed.
  uint32_t mode = 9, source = 9;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetLineMode(ctx(), &mode));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetLineSource(ctx(), &source));
  EXPECT_EQ(0u, mode);
  EXPECT_EQ(10u, source);
  def().LineSelector.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetLineSource(ctx(), &source));
  EXPECT_EQ(0u, source) << "each line keeps its own entry";
}

TEST_F(Imx675Lines, LineModeSettableOnlyForLines0To3AndModes0And1) {
  struct Case {
    uint32_t selector, mode;
    int32_t code;
  };
  for (const Case& c : {Case{0, 0, GC_ERR_SUCCESS}, Case{3, 1, GC_ERR_SUCCESS},
                        Case{0, 2, KVGC_ERR_PARAM_NOT_SETTABLE},
                        Case{4, 0, KVGC_ERR_PARAM_NOT_SETTABLE}}) {
    SCOPED_TRACE(testing::Message() << "line " << c.selector << " mode " << c.mode);
    def().LineSelector.value = c.selector;
    EXPECT_EQ(c.code, SAL_IMX675_IsLineMode_Settable(ctx(), c.mode));
  }
}

// TOUT has a single pair of window registers, so lines can share the pin only when they want the
// same window. Two lines on 17 are fine, 17 beside 18 is not. The selected line's own source is
// left out of the comparison because it is about to be replaced.
TEST_F(Imx675Lines, PinSourcesConflictOnlyWithTheOtherWindowOnAnotherLine) {
  struct Case {
    const char* what;
    uint32_t line0;  // source already on line 0
    uint32_t selector;
    uint32_t source;
    int32_t code;
  };
  const Case cases[] = {
      {"18 beside 17", kFirstRow, 1, kAllRows, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"17 beside 18", kAllRows, 2, kFirstRow, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"17 beside 17", kFirstRow, 1, kFirstRow, GC_ERR_SUCCESS},
      {"the line's own source does not count", kFirstRow, 0, kAllRows, GC_ERR_SUCCESS},
      {"bridge source beside 17", kFirstRow, 1, 10, GC_ERR_SUCCESS},
      {"source 1", 0, 3, 1, GC_ERR_SUCCESS},
      {"unknown source", 0, 1, 5, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"line 4", 0, 4, 0, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseLine(0, c.line0);
    def().LineSelector.value = c.selector;
    EXPECT_EQ(c.code, SAL_IMX675_IsLineSource_Settable(ctx(), c.source));
  }
  // A refused source changes nothing.
  UseLine(0, kFirstRow);
  def().LineSelector.value = 1;
  const size_t before = cam_.CommandCount();
  // Goes through the setter this time, to show that it asks the settable check before it touches
  // the bridge or the table.
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, slots().SetLineSource(ctx(), kAllRows));
  EXPECT_EQ(before, cam_.CommandCount());
  EXPECT_EQ(0, table()[1].line_source);
}

TEST_F(Imx675Lines, PinSourceSwitchesToutOnThroughTheExposureAndTheLastUserSwitchesItOff) {
  def().LineSelector.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), kFirstRow));
  EXPECT_TRUE(ToutOn());
  // The exposure placed the first-row window after its shutter line: 10 ms
  // at Height 1960 are 675 lines from shutter line 1575.
  ASSERT_EQ(1960u, def().Height.value);
  EXPECT_EQ(1575, Pair(SAL_IMX675_REG_SHR));
  EXPECT_EQ(1616, Pair(SAL_IMX675_REG_TOUT_START));
  EXPECT_EQ(2291, Pair(SAL_IMX675_REG_TOUT_END));

  def().LineSelector.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), kFirstRow));
  def().LineSelector.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), 0));
  EXPECT_TRUE(ToutOn()) << "line 2 still uses the pin";
  def().LineSelector.value = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), 1));
  EXPECT_TRUE(ToutOff());
}

// Metadata sampling needs the first-row window on TOUT, and the all-rows source needs the other
// one. As the pin can carry just one of them, the newly chosen line source wins and sampling goes
// to 0.
TEST_F(Imx675Lines, AllRowsSourceTurnsMetadataSamplingOffFirst) {
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetMetadataSamplingMode(ctx(), 2));
  ASSERT_EQ(2u, def().MetadataSamplingMode.value);
  def().LineSelector.value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), kAllRows));
  EXPECT_EQ(0u, def().MetadataSamplingMode.value);
  EXPECT_EQ(kAllRows, table()[0].line_source);
}

TEST_F(Imx675Lines, InitialisingTheLinesLeavesEveryLineInMode0Source0OnSelector3) {
  // Nonzero entries first, so that the test can tell a real reset from a table that was already
  // clear.
  for (uint32_t line = 0; line < 4; ++line) {
    table()[line].line_mode = 1;
    table()[line].line_source = 10;
  }
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_InitializeAllCameraLines(ctx()));
  for (uint32_t line = 0; line < 4; ++line) {
    EXPECT_EQ(0, table()[line].line_mode) << line;
    EXPECT_EQ(0, table()[line].line_source) << line;
  }
  EXPECT_EQ(3u, def().LineSelector.value);
  const std::vector<Command> words = CommandsOf(CX3_BRIDGE_LINE_WORD);
  ASSERT_EQ(10u, words.size()) << "line 3 in mode 1 first, then lines 0 to 3";
  EXPECT_EQ((Bytes{3, 1, 10, 0}), words[0].data);
  EXPECT_EQ((Bytes{0, 0, 0, 0}), words[3].data);
  EXPECT_EQ((Bytes{3, 0, 0, 0}), words[9].data);
}

// The getters report an invalid parameter, while the setters report "not settable", because their
// settable check runs first and its code is passed on. Both the code and the message therefore
// depend on which function notices the bad selector.
TEST_F(Imx675Lines, SelectorsPastTheLinesAreRefused) {
  def().LineSelector.value = 4;
  uint32_t out = 77;
  struct Case {
    const char* what;
    int32_t code;
    const char* message;
    // The calls are stored here and run later in the loop, so they see the selector and the output
    // variable as they are at that moment.
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"GetLineMode", GC_ERR_INVALID_PARAMETER, "Invalid Line Selector (4)",
       [&] { return slots().GetLineMode(ctx(), &out); }},
      {"GetLineSource", GC_ERR_INVALID_PARAMETER, "Invalid Line Selector (4)",
       [&] { return slots().GetLineSource(ctx(), &out); }},
      {"GetLineFormat", GC_ERR_INVALID_PARAMETER,
       "SAL_IMX675_GetLineFormat Error: Invalid Line Selector (4)\n",
       [&] { return slots().GetLineFormat(ctx(), &out); }},
      {"SetLineMode", KVGC_ERR_PARAM_NOT_SETTABLE,
       "SAL_IMX675_IsLineMode_Settable Error: Invalid Line Selector (4)\n",
       [&] { return slots().SetLineMode(ctx(), 0); }},
      {"SetLineSource", KVGC_ERR_PARAM_NOT_SETTABLE,
       "SAL_IMX675_IsLineSource_Settable Error: Invalid Line Selector (4)\n",
       [&] { return slots().SetLineSource(ctx(), 0); }},
  };
  const size_t before = cam_.CommandCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.call(); });
    EXPECT_EQ(c.code, r);
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
  }
  // The refused getters left the output variable at its marker value, and no refused call reached
  // the camera.
  EXPECT_EQ(77u, out);
  EXPECT_EQ(before, cam_.CommandCount());

  def().LineSelector.value = 3;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetLineFormat(ctx(), &out));
  EXPECT_EQ(1u, out);
}

TEST_F(Imx675Lines, WithoutALineTableTheLineHandlersAnswerInvalidParameter) {
  // Releases the table and then clears the pointer and size, so the handlers meet a null table and
  // nobody can read or free the old block again.
  std::free(ctx()->spec_contexts.spec_context4.ptr);
  ctx()->spec_contexts.spec_context4 = {nullptr, 0};
  uint32_t out = 0;
  uint8_t found = 0, results[4] = {};
  int32_t r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = slots().GetLineMode(ctx(), &out); });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
  EXPECT_NE(std::string::npos, log.find("gt is zero in:../Layers/SAL/B/SAL_IMX675_Handlers"));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_FindFirstLineWithSensorOutputPinSource(ctx(), &found, &out));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_FindLinesWithTargetLineSource(ctx(), 0, 4, results));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_FindFirstLineWithConflictOnSensorOutputPinSource(ctx(), &found, kFirstRow,
                                                                        0));
  // Trigger settings are kept in the same table as the lines, so the trigger handlers have to
  // refuse as well.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, slots().SetTriggerSelector(ctx(), 0));
}

TEST_F(Imx675Lines, FindersReportTheLinesOfASource) {
  // Puts 17 and 18 side by side, which SetLineSource would refuse. The finders only read the
  // table, so the mix is good for telling the two sources apart.
  UseLine(1, kAllRows);
  UseLine(3, kAllRows);
  UseLine(2, kFirstRow);
  // The result is one flag per line, with 1 where the source matches. The 9s show that entries
  // without a match are written as 0, even at positions 4 and 5, past the last line.
  uint8_t results[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_FindLinesWithTargetLineSource(ctx(), kAllRows, 6, results));
  EXPECT_EQ((Bytes{0, 1, 0, 1, 0, 0}), Bytes(results, results + 6)) << "the whole length cleared";
  uint8_t short_results[2] = {9, 9};
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX675_FindLinesWithTargetLineSource(ctx(), kAllRows, 2, short_results));
  EXPECT_EQ((Bytes{0, 1}), Bytes(short_results, short_results + 2)) << "nothing past the length";

  uint8_t found = 0;
  uint32_t source = 0;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX675_FindFirstLineWithSensorOutputPinSource(ctx(), &found, &source));
  EXPECT_EQ(1, found);
  EXPECT_EQ(kAllRows, source) << "line 1 comes first";

  // A null output pointer has to be refused with an error code before anything is written through
  // it.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_FindLinesWithTargetLineSource(ctx(), 0, 4, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_FindFirstLineWithSensorOutputPinSource(ctx(), nullptr, &source));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX675_FindFirstLineWithConflictOnSensorOutputPinSource(ctx(), nullptr, 17, 0));
}

TEST_F(Imx675Lines, AFailedLineWordKeepsNeitherTheTableEntryNorTheFeature) {
  def().LineSelector.value = 1;
  // The failure is set up before the call, so the line word that carries the new mode is the one
  // that fails.
  cam_.bridge().FailRequest(CX3_BRIDGE_LINE_WORD);
  int32_t r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = slots().SetLineMode(ctx(), 1); });
  EXPECT_EQ(GC_ERR_ERROR, r);
  EXPECT_NE(std::string::npos,
            log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX675_Handlers "
                     "SAL_IMX675_SetLineMode"));
  // Table and feature have to stay at what the bridge really has. If the refused mode stayed in
  // the table, the next SetLineSource would send it along as the stored mode.
  EXPECT_EQ(0, table()[1].line_mode) << "the mode the bridge has";
  EXPECT_EQ(0u, def().LineMode.value);
  uint32_t mode = 9;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().GetLineMode(ctx(), &mode));
  EXPECT_EQ(0u, mode);
}

// ---- trigger ----

TEST_F(Imx675Lines, TriggerSettingsAreRememberedPerTriggerSource) {
  // TriggerSource is the index of the table entry that the trigger setters write to, so it has to
  // be set before them. The trigger word holds source, activation, selector and mode, in that
  // order: {3, 1, 2, 0} is source 3, activation 1, selector 2, mode 0.
  def().TriggerSource.value = 3;
  def().TriggerActivation.value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTriggerSelector(ctx(), 2));
  EXPECT_EQ((Bytes{3, 0, 2, 0}), LastWordOf(CX3_BRIDGE_TRIGGER_WORD));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTriggerActivation(ctx(), 1));
  EXPECT_EQ((Bytes{3, 1, 2, 0}), LastWordOf(CX3_BRIDGE_TRIGGER_WORD));
  EXPECT_EQ(2u, def().TriggerSelector.value);
  EXPECT_EQ(1u, def().TriggerActivation.value);
  EXPECT_EQ(2, table()[3].trigger_selector);
  EXPECT_EQ(1, table()[3].trigger_activation);
  // The entries of the other sources must stay untouched, or switching the source would bring up
  // settings made for a different one.
  for (const uint32_t other : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(0, table()[other].trigger_selector) << other;
    EXPECT_EQ(0, table()[other].trigger_activation) << other;
  }
  // The entry of source 4 is the fifth one, past the lines.
  def().TriggerSource.value = 4;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTriggerActivation(ctx(), 5));
  EXPECT_EQ(5, table()[4].trigger_activation);
  EXPECT_EQ(1, table()[3].trigger_activation);
}

TEST_F(Imx675Lines, TriggerModeReprogramsTheSensorForSlaveOperation) {
  // The whole start-up first: it sets both selectors up through these
  // handlers and leaves selector 2, source 0, activation 0, free running.
  ASSERT_EQ(GC_ERR_SUCCESS, slots().Initialize(ctx()));
  EXPECT_EQ((Bytes{0, 0, 2, 0}), LastWordOf(CX3_BRIDGE_TRIGGER_WORD));
  EXPECT_EQ(2, table()[0].trigger_selector);
  EXPECT_EQ(3u, def().LineSelector.value);

  // The source comes before the mode, because the mode is stored in the entry of the current
  // source; the other way round it would land in entry 0.
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTriggerSource(ctx(), 2));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTriggerMode(ctx(), 1));
  EXPECT_EQ(1u, def().TriggerMode.value);
  EXPECT_EQ(1, table()[2].trigger_mode);
  EXPECT_EQ(15, cam_.Register(SAL_IMX675_REG_SLAVE));
  EXPECT_EQ((Bytes{1}), cam_.bridge().WritesOf(SAL_IMX675_REQ_SLAVE_MODE).back());
  EXPECT_EQ(1u, ctx()->sensor_operating_mode);
  // Source 2, activation 0, selector 2, mode 1: the mode travels in the last byte.
  EXPECT_EQ((Bytes{2, 0, 2, 1}), LastWordOf(CX3_BRIDGE_TRIGGER_WORD));
  EXPECT_EQ(0, table()[0].trigger_mode) << "only the entry of source 2";

  // Leaving trigger mode has to undo the slave register as well as the table entry.
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetTriggerMode(ctx(), 0));
  EXPECT_EQ(0, cam_.Register(SAL_IMX675_REG_SLAVE));
  EXPECT_EQ(0, table()[2].trigger_mode);
}

// The table ends with the entry of source 4, so 5 is the first index past it. The setters have to
// check it before they use it, as storing the setting would otherwise write behind the table.
TEST_F(Imx675Lines, TriggerSourcePastTheTableIsRefusedBeforeTheBridgeHearsIt) {
  def().TriggerSource.value = 5;
  // Selector and activation start at 0 and the calls ask for 2 and 5, so a value stored despite
  // the refusal would show at the end.
  def().TriggerSelector.value = 0;
  def().TriggerActivation.value = 0;
  const size_t before = cam_.CommandCount();
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"selector", [&] { return slots().SetTriggerSelector(ctx(), 2); }},
      {"activation", [&] { return slots().SetTriggerActivation(ctx(), 5); }},
      {"mode", [&] { return slots().SetTriggerMode(ctx(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.call(); });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
    EXPECT_NE(std::string::npos, log.find("Invalid Trigger Source (5)"));
  }
  EXPECT_EQ(before, cam_.CommandCount());
  EXPECT_EQ(0u, def().TriggerSelector.value);
  EXPECT_EQ(0u, def().TriggerActivation.value);
  EXPECT_EQ(0u, def().TriggerMode.value);
}

// ---- sensor output pin TOUT ----

TEST_F(Imx675Lines, ToutWindowFollowsShutterLineBinningAndDualAdcMode) {
  struct Case {
    const char* what;
    // lines is the exposure length and shutter the line it starts from; height is in binned rows.
    uint32_t binning, dual, source, lines, shutter, height;
    int start, end;  // -1: pin off
  };
  const Case cases[] = {
      {"first row", 1, 0, kFirstRow, 100, 1575, 1960, 1616, 1716},
      {"all rows, exposure shorter than the readout", 1, 0, kAllRows, 100, 1575, 1960, -1, -1},
      {"all rows, exposure as long as the readout", 1, 0, kAllRows, 1960, 1575, 1960, -1, -1},
      {"all rows, exposure longer than the readout", 1, 0, kAllRows, 3000, 1575, 1960, 3576, 4616},
      {"first row, binned", 2, 0, kFirstRow, 100, 1575, 980, 1629, 1729},
      {"first row, dual", 1, 2, kFirstRow, 100, 1575, 1960, 1655, 1755},
      {"all rows, binned dual", 2, 2, kAllRows, 5000, 12, 980, 4044, 5124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    def().BinningHorizontal.value = c.binning;
    def().DualADCMode.value = c.dual;
    def().Height.value = c.height;
    // Starts each case with the pin off, so that ToutOn() proves this call switched it on and not
    // an earlier case.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_DisableSensorOutputPinTOUT(ctx()));
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_IMX675_ConfigureSensorOutputPinTOUT(ctx(), c.source, c.lines, c.shutter));
    // All rows are exposed together only while the exposure outlasts the readout. At 1960 lines
    // for 1960 rows the window would be empty, so the equal case leaves the pin off too. The
    // window registers may still hold an earlier case's values and are not compared.
    if (c.start < 0) {
      EXPECT_TRUE(ToutOff());
      continue;
    }
    EXPECT_TRUE(ToutOn());
    EXPECT_EQ(c.start, Pair(SAL_IMX675_REG_TOUT_START));
    EXPECT_EQ(c.end, Pair(SAL_IMX675_REG_TOUT_END));
  }
}

TEST_F(Imx675Lines, ToutRefusesUnknownModesAfterSwitchingThePinOn) {
  struct Case {
    uint32_t binning, dual, source;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, kFirstRow,
       "SAL_IMX675_ConfigureSensorOutputPinTOUT ERROR: unsupported Dual ADC mode: 1\n"},
      {4, 0, kFirstRow, "SAL_IMX675_ConfigureSensorOutputPinTOUT ERROR: unsupported binning: 4\n"},
      {1, 0, 10, "SAL_IMX675_ConfigureSensorOutputPinTOUT ERROR: unsupported line source: 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    def().BinningHorizontal.value = c.binning;
    def().DualADCMode.value = c.dual;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX675_DisableSensorOutputPinTOUT(ctx()));
    // Taken after the pin was switched off, so the two writes counted below are just REG_TOUT_A
    // and REG_TOUT_B from the call under test.
    const size_t before = cam_.Commands().size();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = SAL_IMX675_ConfigureSensorOutputPinTOUT(ctx(), c.source, 100, 1575);
    });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
    EXPECT_NE(std::string::npos, log.find(c.message));
    EXPECT_TRUE(ToutOn()) << "the pin was switched on first";
    EXPECT_EQ(2u, cam_.WritesFrom(before).size()) << "no window written";
  }
}

// ---- metadata sampling ----

TEST_F(Imx675Lines, MetadataSamplingTakesThePinWithTheFirstRowWindow) {
  // Two lines on the all-rows window, to show that taking the pin resets every conflicting line
  // and not just the first one found.
  UseLine(1, kAllRows);
  UseLine(3, kAllRows);
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetMetadataSamplingMode(ctx(), 3));
  EXPECT_EQ((std::vector<Bytes>{{18, 0, 0, 0}}),
            cam_.bridge().WritesOf(SAL_IMX675_REQ_METADATA_PIN));
  EXPECT_EQ(3u, def().MetadataSamplingMode.value);
  EXPECT_EQ(0, table()[1].line_source) << "lines on the all-rows window are reset";
  EXPECT_EQ(0, table()[3].line_source);
  EXPECT_TRUE(ToutOn());
  // The same delay of 41 lines as in the first-row case, measured from whatever shutter line the
  // exposure chose.
  EXPECT_EQ(Pair(SAL_IMX675_REG_SHR) + 41, Pair(SAL_IMX675_REG_TOUT_START));

  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetMetadataSamplingMode(ctx(), 4));
  EXPECT_TRUE(ToutOff()) << "no line uses the pin any more";
  EXPECT_EQ(4u, def().MetadataSamplingMode.value);
}

TEST_F(Imx675Lines, MetadataSamplingKeepsThePinForALineThatUsesIt) {
  def().LineSelector.value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetLineSource(ctx(), kFirstRow));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetMetadataSamplingMode(ctx(), 1));
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetMetadataSamplingMode(ctx(), 0));
  EXPECT_TRUE(ToutOn());
  EXPECT_EQ(kFirstRow, table()[0].line_source);
}

// Sampling was off before, so there is no pin to release. Writing the TOUT registers anyway could
// cut off a line that uses the pin.
TEST_F(Imx675Lines, MetadataSamplingPointFourLeavesThePinAloneUnlessItWasSampling) {
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, slots().SetMetadataSamplingMode(ctx(), 4));
  // Other registers may be written here; only the two that switch the pin are ruled out.
  for (const auto& w : cam_.WritesFrom(before)) {
    EXPECT_NE(SAL_IMX675_REG_TOUT_A, w.address);
    EXPECT_NE(SAL_IMX675_REG_TOUT_B, w.address);
  }
  EXPECT_TRUE(cam_.bridge().WritesOf(SAL_IMX675_REQ_METADATA_PIN).empty());
}

TEST_F(Imx675Lines, MetadataSamplingPointFiveIsRefused) {
  // Point 4 is accepted in the tests above, so 5 is the first value out of range. It has to be
  // refused before any command is sent, and the feature keeps its old value 0.
  const size_t before = cam_.CommandCount();
  int32_t r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = slots().SetMetadataSamplingMode(ctx(), 5); });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
  EXPECT_NE(std::string::npos,
            log.find("SAL_IMX675_SetMetadataSamplingMode Error: Invalid metadata sampling point "
                     "(5)\n"));
  EXPECT_EQ(before, cam_.CommandCount());
  EXPECT_EQ(0u, def().MetadataSamplingMode.value);
}

}  // namespace
}  // namespace test_imx675_lines_test
