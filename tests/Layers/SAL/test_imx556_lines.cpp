// The IMX556 time-of-flight cameras' image area (row window in both
// orientations, column start, readout columns, transfer width and embedded
// lines), binning, flips, conversion gain, bit depth, the sensor's and the
// bridge's test patterns, the user data byte, streaming on acquisition
// start and stop, the eight digital lines with their table, and the
// trigger, on a camera of the kit's USB model with the CX3 personality and
// the kit's IMX556 chip behind the real CX3 back end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "tests/Layers/SAL/imx556_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx556_lines_test {
namespace {

using imx556_test::Command;
using imx556_test::Imx556Camera;
using Word = std::array<uint8_t, 4>;

// Most refusals here tell their cause by the code. kBusy is the answer to a setter called while
// acquisition_running is 1, kNotImplemented covers a missing register-access slot as well as an
// unsupported test pattern, and kInvalid covers a null context or an index beyond the line table.
constexpr int32_t kOk = GC_ERR_SUCCESS;
constexpr int32_t kInvalid = GC_ERR_INVALID_PARAMETER;         // -1009
constexpr int32_t kNotImplemented = GC_ERR_NOT_IMPLEMENTED;    // -1003
constexpr int32_t kBusy = GC_ERR_ACCESS_DENIED;                // -1005
constexpr int32_t kNotSettable = KVGC_ERR_PARAM_NOT_SETTABLE;  // -10003

// The line and trigger requests carry four separate bytes and are compared as Word values. The
// embedded and image requests carry one byte count each and are compared as 32-bit numbers through
// the camera's own WordsOf.
constexpr uint16_t kReqLine = CX3_BRIDGE_LINE_WORD;          // 120
constexpr uint16_t kReqTrigger = CX3_BRIDGE_TRIGGER_WORD;    // 118
constexpr uint16_t kReqEmbedded = CX3_BRIDGE_EMBEDDED_BYTES;  // 100
constexpr uint16_t kReqImage = CX3_BRIDGE_IMAGE_BYTES;        // 101

// Sensor registers as the sensor's register map names them.
constexpr uint16_t kColumnStartHigh = 0x0804;
// Values wider than a byte are split over two registers, with the high byte at the lower address.
// A column start of 301 (0x12D) is therefore 0x01 at 0x0804 and 0x2D at 0x0805.
constexpr uint16_t kColumnStartLow = 0x0805;
constexpr uint16_t kColumnsHigh = 0x0806;
constexpr uint16_t kColumnsLow = 0x0807;
constexpr uint16_t kRowStartHigh = 0x0808;
constexpr uint16_t kRowStartLow = 0x0809;
constexpr uint16_t kRowEndHigh = 0x080A;
constexpr uint16_t kRowEndLow = 0x080B;
constexpr uint16_t kFlipY = 0x080C;
constexpr uint16_t kFlipX = 0x080D;
constexpr uint16_t kConversionGain = 0x080E;
constexpr uint16_t kUserData = 0x0824;
constexpr uint16_t kStreaming = 0x1001;
constexpr uint16_t kPatternHigh = 0x1405;
constexpr uint16_t kPatternLow = 0x1406;
constexpr uint16_t kPatternOn = 0x1407;
constexpr uint16_t kBinningV = 0x14A5;
// The transfer width is not stored as a plain 16-bit number: the pair holds the count of values
// shifted left by five. For 640 values that is 0x5000, so high 0x50 and low 0x00. For 644 it is
// 0x5080, where the low three bits of the count (4) end up in bits 5-7 of the low register.
constexpr uint16_t kTransferHigh = 0x2C0C;
constexpr uint16_t kTransferLow = 0x2C0D;

// The word starts as zeros and takes at most four bytes of the payload. A shorter payload is thus
// padded with zeros and a longer one is cut, so a comparison of words does not check the payload's
// length.
Word BytesOf(const Command& c) {
  Word w{};
  std::memcpy(w.data(), c.data.data(), std::min(c.data.size(), w.size()));
  return w;
}

// Collects the payloads of one request in the order they were sent. `from` is a CommandCount taken
// before the step under test, which keeps the traffic of the set-up out of the result.
std::vector<Word> WordsOf(const Imx556Camera& cam, uint16_t request, size_t from) {
  std::vector<Word> out;
  for (const Command& c : cam.CommandsFrom(from)) {
    if (c.request == request) out.push_back(BytesOf(c));
  }
  return out;
}

// Whether any request from `from` on read or wrote the sensor register.
bool Touched(const Imx556Camera& cam, uint16_t address, size_t from) {
  for (const Command& c : cam.CommandsFrom(from)) {
    // Reads count as well as writes, so a false answer means the sensor was not even asked about
    // the register. The register address travels in the request's index and the device in the high
    // byte of its value; traffic to another I2C device is passed over.
    const bool i2c = c.request == imx556_test::kI2cWrite || c.request == CX3_REQUEST_I2C_READ;
    if (i2c && c.index == address && (c.value >> 8) == imx556_test::kSensorDevice) return true;
  }
  return false;
}

uint8_t Reg(Imx556Camera& cam, uint16_t address) { return cam.chip().Reg(address); }

// The readout mode's pixel format as the current format.
void UseReadoutMode(Imx556Camera& cam, uint32_t mode) {
  // Mode and pixel format are stored straight into the definition as a matching pair, without a
  // handler call. A failing ASSERT_NE leaves this helper but not the calling test.
  const SAL_IMX556_ReadoutModeRow* row = SAL_IMX556_ReadoutModeFor(mode);
  ASSERT_NE(row, nullptr);
  cam.def().TofReadoutMode.value = mode;
  cam.def().PixelFormat.value = row->pixel_format;
}

// Returns a reference into the camera's live table, so a test sees the bytes the handlers stored
// and can look at an entry whatever the line selector says. The pointer is dereferenced unchecked:
// the table must exist and the index must lie inside it.
SAL_IMX556_LineEntry& Entry(Imx556Camera& cam, uint32_t index) {
  return *SAL_IMX556_LineEntryAt(cam.ctx(), index);
}

// ---- row window ----

TEST(Imx556RowWindow, StartAndEndInRowPairsInBothOrientations) {
  struct Row {
    uint32_t reverse_y;
    uint32_t binning_v;
    uint32_t height;
    uint32_t offset_y;
    uint32_t start;
    uint32_t end;
  };
  // Start and end are in pairs of sensor rows, 240 pairs for 480 rows, after height and offset
  // have been multiplied by the vertical binning. With ReverseY at 1 the start is half the offset:
  // height 100 at offset 40 gives 20, and the end is 20 + 50 + 1 = 71. In both orientations the
  // end minus the start is half the height plus 1, here 51.
  const Row rows[] = {
      {0, 1, 480, 0, 0, 241},
      {0, 1, 100, 40, 170, 221},   // 240 - 20 - 50, 241 - 20
      {0, 2, 120, 30, 90, 211},    // sensor rows 240 at 60: 240 - 30 - 120, 241 - 30
      {1, 1, 480, 0, 0, 241},
      {1, 1, 100, 0, 0, 51},       // counts from the other end
      {1, 1, 100, 40, 20, 71},     // the window keeps its length
  };
  Imx556Camera cam;
  // The expected numbers are worked out for 480 sensor rows, so a model of another height stops
  // the test here instead of failing row by row.
  ASSERT_EQ(480u, cam.def().SensorHeight.max);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "reverse " << row.reverse_y << " bin " << row.binning_v
                                    << " h " << row.height << " y " << row.offset_y);
    cam.def().ReverseY.value = row.reverse_y;
    cam.def().BinningVertical.value = row.binning_v;
    // Height and offset are passed as arguments, while the orientation and the binning are taken
    // from the definition. The largest expected value is 241, so both high registers are expected
    // to be 0 in each row.
    ASSERT_EQ(kOk, SAL_IMX556_UpdateHeightAndOffsetY(cam.ctx(), row.height, row.offset_y));
    EXPECT_EQ(row.start & 0xFF, Reg(cam, kRowStartLow));
    EXPECT_EQ(row.start >> 8, Reg(cam, kRowStartHigh));
    EXPECT_EQ(row.end & 0xFF, Reg(cam, kRowEndLow));
    EXPECT_EQ(row.end >> 8, Reg(cam, kRowEndHigh));
  }
}

TEST(Imx556RowWindow, WrittenLowThenHighStartThenEnd) {
  Imx556Camera cam;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(kOk, SAL_IMX556_UpdateHeightAndOffsetY(cam.ctx(), 100, 40));
  const std::vector<mipi_imx_test::RegisterWrite> expected = {
      {kRowStartLow, 170}, {kRowStartHigh, 0}, {kRowEndLow, 221}, {kRowEndHigh, 0}};
  // The whole list of writes is compared, so a repeated or additional register write fails the
  // test just as a wrong order does.
  EXPECT_EQ(cam.WritesFrom(from), expected);
}

TEST(Imx556RowWindow, FirstFailingWriteEndsIt) {
  Imx556Camera cam;
  // The end's low byte is the third of the four writes. Failing it leaves kRowEndHigh as the one
  // write that must not follow, and the helper would notice a read of it too.
  cam.chip().FailWrite(kRowEndLow);
  const size_t from = cam.CommandCount();
  EXPECT_NE(kOk, SAL_IMX556_UpdateHeightAndOffsetY(cam.ctx(), 100, 40));
  EXPECT_FALSE(Touched(cam, kRowEndHigh, from));
}

TEST(Imx556RowWindow, ReverseYReprogramsTheWindowAndIsRefusedWhileAcquiring) {
  Imx556Camera cam;
  // SetReverseY takes just the flag, so the window it reprograms must come from the stored height
  // and offset. Reversed, that is 40 / 2 = 20 to 20 + 50 + 1 = 71; turned back, it is 240 - 20 -
  // 50 = 170 to 241 - 20 = 221.
  cam.def().Height.value = 100;
  cam.def().OffsetY.value = 40;
  ASSERT_EQ(kOk, cam.slots().SetReverseY(cam.ctx(), 1));
  EXPECT_EQ(0, Reg(cam, kFlipY));  // the sensor's flag is set while ReverseY is not 1
  EXPECT_EQ(20, Reg(cam, kRowStartLow));
  EXPECT_EQ(71, Reg(cam, kRowEndLow));
  ASSERT_EQ(kOk, cam.slots().SetReverseY(cam.ctx(), 0));
  EXPECT_EQ(1, Reg(cam, kFlipY));
  EXPECT_EQ(170, Reg(cam, kRowStartLow));
  EXPECT_EQ(221, Reg(cam, kRowEndLow));

  // The flag is set by hand, without starting the sensor, because the refusal depends on it alone.
  // The command count is taken afterwards to show that the call is turned down before anything is
  // sent and that the stored ReverseY stays 0.
  cam.ctx()->acquisition_running = 1;
  const size_t from = cam.CommandCount();
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(kBusy, cam.slots().SetReverseY(cam.ctx(), 1));
  });
  EXPECT_NE(log.find("SAL_IMX556_SetReverseY ERROR: acquisition is running"), std::string::npos);
  EXPECT_EQ(0u, cam.def().ReverseY.value);
  EXPECT_EQ(from, cam.CommandCount());
}

// ---- columns, transfer width and embedded lines ----

TEST(Imx556Columns, ColumnStartCountsFromOneInSensorColumns) {
  struct Row {
    uint32_t binning_h;
    uint32_t width;
    uint32_t offset_x;
    uint8_t low;
    uint8_t high;
  };
  // The offset is given in binned pixels and the register counts sensor columns from 1. The middle
  // row is the one that needs the high byte: 300 + 1 = 301 = 0x12D.
  const Row rows[] = {
      {2, 320, 8, 0x11, 0},   // 8 x 2 + 1
      {1, 320, 300, 0x2D, 1},  // 301
      {1, 640, 0, 1, 0},
  };
  Imx556Camera cam;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "offset " << row.offset_x);
    cam.def().BinningHorizontal.value = row.binning_h;
    cam.def().Width.value = row.width;
    // The camera is shared by the rows, so the offset of the row before is cleared before the
    // ranges are brought up to date. Otherwise the third row would ask for 640 columns with an
    // offset of 300 still stored.
    cam.def().OffsetX.value = 0;
    ASSERT_EQ(kOk, SAL_Common_UpdateDimensionsMAxRanges(cam.ctx()));
    ASSERT_EQ(kOk, cam.slots().SetOffsetX(cam.ctx(), row.offset_x));
    EXPECT_EQ(row.offset_x, cam.def().OffsetX.value);
    EXPECT_EQ(row.low, Reg(cam, kColumnStartLow));
    // What an offset takes from the maximum width is no longer available to the width, so
    // Width.max must shrink by exactly the offset just set.
    EXPECT_EQ(row.high, Reg(cam, kColumnStartHigh));
    // The ranges follow the new offset.
    EXPECT_EQ(cam.def().WidthMax.value - row.offset_x, cam.def().Width.max);
  }
}

TEST(Imx556Columns, WidthGeometryFollowsTheReadoutModesStorageBits) {
  struct Row {
    uint32_t mode;
    uint32_t width;
    uint8_t columns_low;
    uint8_t columns_high;
    uint8_t transfer_high;
    uint8_t transfer_low;
    uint32_t embedded;
  };
  // The embedded data is two lines of the image's width at the mode's storage bits: 640 x 2 x 24 /
  // 8 = 3840 bytes in mode 4 and 640 x 2 x 12 / 8 = 1920 in mode 0. The width of 644 is there for
  // its low three bits, which are zero in 640.
  const Row rows[] = {
      {4, 640, 0x80, 2, 0xA0, 0x00, 3840},  // 24 of 12 bits: 1280 values a line
      {0, 640, 0x80, 2, 0x50, 0x00, 1920},  // 640 values a line
      {0, 644, 0x84, 2, 0x50, 0x80, 1932},  // 644: bits 0-2 (4) in bits 5-7
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " width " << row.width);
    Imx556Camera cam;
    UseReadoutMode(cam, row.mode);
    // Width and height are stored directly because SAL_IMX556_SetWidthAndHeight works from the
    // stored values. The SetWidth slot would not take 644, as a later test shows.
    cam.def().Width.value = row.width;
    cam.def().Height.value = 480;
    ASSERT_EQ(kOk, SAL_IMX556_SetWidthAndHeight(cam.ctx()));
    EXPECT_EQ(row.columns_low, Reg(cam, kColumnsLow));
    EXPECT_EQ(row.columns_high, Reg(cam, kColumnsHigh));
    EXPECT_EQ(row.transfer_high, Reg(cam, kTransferHigh));
    EXPECT_EQ(row.transfer_low, Reg(cam, kTransferLow));
    // The embedded lines follow the image without the bridge's pattern.
    EXPECT_EQ(0u, cam.dev()->header_bytes);
    EXPECT_EQ(row.embedded, cam.dev()->footer_bytes);
    const uint32_t bits = row.mode == 4 ? 24 : 12;
    // The payload covers the image and the embedded lines together. In mode 0 at 640 x 480 that is
    // 460800 + 1920 = 462720 bytes, and in mode 4 it is 921600 + 3840 = 925440.
    EXPECT_EQ(row.width * 480 * bits / 8 + row.embedded, cam.def().PayloadSize.value);
    // The row window of the stored height and offset.
    EXPECT_EQ(241, Reg(cam, kRowEndLow));
  }
}

TEST(Imx556Columns, HorizontalBinningReadsBinnedColumnsButTransfersTheWidth) {
  Imx556Camera cam;
  UseReadoutMode(cam, 0);
  // The readout is counted in sensor columns and the transfer in binned values. A width of 320 at
  // binning 2 reads 640 columns (0x280) but transfers 320 values, and 320 shifted left by five is
  // 0x2800, hence 0x28 in the high register.
  cam.def().BinningHorizontal.value = 2;
  cam.def().Width.value = 320;
  ASSERT_EQ(kOk, SAL_IMX556_SetWidthAndHeight(cam.ctx()));
  EXPECT_EQ(0x80, Reg(cam, kColumnsLow));  // 640 columns
  EXPECT_EQ(2, Reg(cam, kColumnsHigh));
  EXPECT_EQ(0x28, Reg(cam, kTransferHigh));  // 320 values
}

TEST(Imx556Columns, WithoutRegisterAccessNothingIsTried) {
  Imx556Camera cam;
  // With the device layer's SetReg slot empty, both ways to the width must answer kNotImplemented
  // rather than call through a null pointer. A null context is a different error, kInvalid.
  cam.dal()->handlers.SetReg = nullptr;
  EXPECT_EQ(kNotImplemented, SAL_IMX556_SetWidthAndHeight(cam.ctx()));
  EXPECT_EQ(kNotImplemented, cam.slots().SetWidth(cam.ctx(), 320));
  EXPECT_EQ(kInvalid, SAL_IMX556_SetWidthAndHeight(nullptr));
}

// ---- binning ----

// A camera after Initialize in readout mode 0 (as Initialize leaves it).
class Initialized : public ::testing::Test {
 protected:
  // GoogleTest builds a fresh fixture, and with it a fresh camera, for each test. A failed ASSERT
  // in SetUp keeps the test body from running, so the tests below can rely on a completed
  // Initialize.
  void SetUp() override { ASSERT_EQ(kOk, cam_.slots().Initialize(cam_.ctx())); }

  Imx556Camera cam_;
};

TEST_F(Initialized, SizeSettersProgramTheWindowAndLeaveTheTimingWhenTheSizeFits) {
  SAL_CameraDefinition& d = cam_.def();
  const size_t from = cam_.CommandCount();
  ASSERT_EQ(kOk, cam_.slots().SetHeight(cam_.ctx(), 100));
  EXPECT_EQ(100u, d.Height.value);
  EXPECT_EQ(190, Reg(cam_, kRowStartLow));  // 240 - 50
  EXPECT_EQ(241, Reg(cam_, kRowEndLow));
  ASSERT_EQ(kOk, cam_.slots().SetWidth(cam_.ctx(), 320));
  EXPECT_EQ(320u, d.Width.value);
  EXPECT_EQ(0x40, Reg(cam_, kColumnsLow));
  EXPECT_EQ(1, Reg(cam_, kColumnsHigh));
  EXPECT_EQ(0x28, Reg(cam_, kTransferHigh));  // readout mode 0: 320 values
  // The payload follows both setters: 320 x 100 x 12 / 8 = 48000 bytes of image and 320 x 2 x 12 /
  // 8 = 960 bytes of embedded lines. The second part depends on the width alone.
  EXPECT_EQ(320u * 100u * 12u / 8u + 320u * 2u * 12u / 8u, d.PayloadSize.value);
  // Both sizes were taken as asked: no timing update, so no request 88.
  EXPECT_TRUE(cam_.WordsOf(SAL_IMX556_REQ_FRAME_TIME, from).empty());

  // A refused width must leave no half-made change: the stored value stays at 320 and the column
  // register sees no request at all.
  const size_t refused = cam_.CommandCount();
  EXPECT_NE(kOk, cam_.slots().SetWidth(cam_.ctx(), 644));  // past the sensor
  EXPECT_EQ(320u, d.Width.value);
  EXPECT_FALSE(Touched(cam_, kColumnsLow, refused));
}

TEST_F(Initialized, BinningByFourGivesCodeTwoAndTheWholeBinnedArea) {
  SAL_CameraDefinition& d = cam_.def();
  ASSERT_EQ(kOk, cam_.slots().SetOffsetX(cam_.ctx(), 0));
  // Width and OffsetY are given leftover values on purpose. The mode update must not carry them
  // over but restart the window at offset 0 with the full binned size, 640 / 4 = 160 by 480 / 4 =
  // 120.
  d.Width.value = 320;
  d.OffsetY.value = 8;
  d.BinningHorizontal.value = 4;
  d.BinningVertical.value = 4;
  ASSERT_EQ(kOk, cam_.slots().UpdateSensorMode(cam_.ctx()));
  EXPECT_EQ(2, Reg(cam_, kBinningV));
  EXPECT_EQ(160u, d.Width.value);
  EXPECT_EQ(120u, d.Height.value);
  EXPECT_EQ(132u, d.Width.min);
  EXPECT_EQ(0u, d.OffsetX.value);
  EXPECT_EQ(0u, d.OffsetY.value);
  // Value, minimum and maximum are all set to the binned size, so a caller that reads the range of
  // WidthMax or HeightMax finds the current value as its one choice.
  for (const auto* max : {&d.WidthMax.value, &d.WidthMax.min, &d.WidthMax.max}) {
    EXPECT_EQ(160u, *max);
  }
  for (const auto* max : {&d.HeightMax.value, &d.HeightMax.min, &d.HeightMax.max}) {
    EXPECT_EQ(120u, *max);
  }
  // The sensor reads the whole array: 640 columns, rows 0 to 241 in pairs.
  EXPECT_EQ(0x80, Reg(cam_, kColumnsLow));
  EXPECT_EQ(2, Reg(cam_, kColumnsHigh));
  EXPECT_EQ(0, Reg(cam_, kRowStartLow));
  EXPECT_EQ(241, Reg(cam_, kRowEndLow));
  // The line period is the new shortest one.
  EXPECT_EQ(d.SensorLinePeriod.min, d.SensorLinePeriod.value);

  // Going back to no binning must open the window to the full 640 x 480 again. An update that
  // merely clamped the current size to the new maxima would leave it at 160 x 120.
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  ASSERT_EQ(kOk, cam_.slots().UpdateSensorMode(cam_.ctx()));
  EXPECT_EQ(0, Reg(cam_, kBinningV));
  EXPECT_EQ(640u, d.Width.value);
  EXPECT_EQ(480u, d.Height.value);
}

TEST(Imx556Binning, FactorsOtherThanPowersOfTwoAndDecimationAreRefusedBeforeAnyWrite) {
  struct Row {
    uint32_t binning_h;
    uint32_t binning_v;
    uint32_t decimation_v;
    const char* message;
  };
  // The value 3 is not a power of two, while 16 is one and is refused all the same, so the check
  // has an upper limit as well. The last row has valid binning, which leaves the decimation as the
  // one reason for its refusal.
  const Row rows[] = {
      {1, 3, 1, "SAL_IMX556_UpdateSensorMode Error: Invalid vertical binning"},
      {3, 1, 1, "SAL_IMX556_UpdateSensorMode Error: Invalid horizontal binning"},
      {16, 1, 1, "SAL_IMX556_UpdateSensorMode Error: Invalid horizontal binning"},
      {1, 1, 2, "SAL_IMX556_UpdateSensorMode Error: Invalid decimation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    Imx556Camera cam;
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = row.binning_h;
    d.BinningVertical.value = row.binning_v;
    d.DecimationVertical.value = row.decimation_v;
    // The two odd sizes are markers. 100 must be replaced by the sensor's maximum even though the
    // call fails, and 64 must survive, which shows how far the update gets before it checks the
    // factors.
    d.WidthMax.value = 100;
    d.Width.value = 64;
    const size_t from = cam.CommandCount();
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(kInvalid, cam.slots().UpdateSensorMode(cam.ctx()));
    });
    EXPECT_NE(log.find(row.message), std::string::npos) << log;
    EXPECT_EQ(from, cam.CommandCount());
    // The maxima are reset already; the window is not.
    EXPECT_EQ(d.SensorWidth.max, d.WidthMax.value);
    EXPECT_EQ(64u, d.Width.value);
  }
}

// ---- flips, conversion gain, bit depth, user data ----

TEST(Imx556Flags, SensorFlagIsSetUnlessTheFeatureIsOne) {
  struct Case {
    const char* name;
    int32_t (*handler)(SAL_Context*, uint32_t);
    uint16_t address;
  };
  const Case cases[] = {
      {"ReverseX", SAL_IMX556_SetReverseX, kFlipX},
      {"ReverseY", SAL_IMX556_SetReverseY, kFlipY},
      {"HighConversionGain", SAL_IMX556_SetHighConversionGain, kConversionGain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx556Camera cam;
    // The sensor's flags work the other way round from the features: 1 writes 0 and 0 writes 1.
    // Going to 0 and back to 1 shows that the register follows each call and not just the first.
    for (uint32_t value : {1u, 0u, 1u}) {
      ASSERT_EQ(kOk, c.handler(cam.ctx(), value));
      EXPECT_EQ(value == 1 ? 0 : 1, Reg(cam, c.address));
    }
    EXPECT_EQ(kInvalid, c.handler(nullptr, 1));
  }
  Imx556Camera cam;
  EXPECT_EQ(kOk, SAL_IMX556_SetHighConversionGain(cam.ctx(), 1));
  EXPECT_EQ(1u, cam.def().HighConversionGain.value);
  EXPECT_EQ(kOk, SAL_IMX556_SetReverseX(cam.ctx(), 1));
  EXPECT_EQ(1u, cam.def().ReverseX.value);
}

TEST(Imx556Flags, ReverseXIsRefusedWhileAcquiringAndConversionGainIsNot) {
  Imx556Camera cam;
  // The same running state is put to both setters. The flip is refused before its register is
  // written, while the conversion gain goes through and writes its inverted flag, 0.
  cam.ctx()->acquisition_running = 1;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(kBusy, SAL_IMX556_SetReverseX(cam.ctx(), 1));
  });
  EXPECT_NE(log.find("SAL_IMX556_SetReverseX ERROR: acquisition is running"), std::string::npos);
  EXPECT_EQ(0u, cam.def().ReverseX.value);
  EXPECT_FALSE(cam.chip().Has(kFlipX));
  EXPECT_EQ(kOk, SAL_IMX556_SetHighConversionGain(cam.ctx(), 1));
  EXPECT_EQ(0, Reg(cam, kConversionGain));
}

TEST(Imx556Flags, FailedFlagWriteKeepsTheStoredValue) {
  Imx556Camera cam;
  // The feature's value is stored after the register write has succeeded, so a failed write leaves
  // the definition describing what the sensor still has.
  cam.chip().FailWrite(kFlipX);
  EXPECT_NE(kOk, SAL_IMX556_SetReverseX(cam.ctx(), 1));
  EXPECT_EQ(0u, cam.def().ReverseX.value);
}

TEST(Imx556Flags, BitDepthSendsNothingAndPublishesTheFixedBufferValue) {
  Imx556Camera cam;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(kOk, SAL_IMX556_SetSensorBitDepth(cam.ctx(), 12));
  EXPECT_EQ(12u, cam.def().SensorBitDepth.value);
  EXPECT_EQ(2047u, cam.dal()->frame_value_1005);
  EXPECT_EQ(from, cam.CommandCount());
  // Setting the bit depth sends no request, yet the handler still insists on working register
  // access: an empty GetReg slot is answered with kNotImplemented.
  cam.dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(kNotImplemented, SAL_IMX556_SetSensorBitDepth(cam.ctx(), 12));
}

TEST(Imx556Flags, UserDataIsTheLowByteAndNotStored) {
  Imx556Camera cam;
  // The argument is wider than the register, and the bits above the low byte are dropped without
  // an error: 0x1A5 is written as 0xA5. A failed write is still reported to the caller.
  ASSERT_EQ(kOk, cam.slots().SetImageUserData(cam.ctx(), 0x1A5));
  EXPECT_EQ(0xA5, Reg(cam, kUserData));
  cam.chip().FailWrite(kUserData);
  EXPECT_NE(kOk, cam.slots().SetImageUserData(cam.ctx(), 7));
}

// ---- test patterns ----

TEST(Imx556TestPattern, GeneratorSelectorsAndTheirPatterns) {
  struct Row {
    uint32_t selector;
    uint32_t pattern;
    int32_t code;
    int pattern_on;     // 0x1407; -1: not written
    int pattern_value;  // 0x1405 << 8 | 0x1406
    uint8_t bridge;
    const char* message;  // null: none
  };
  // Selector 0 addresses the sensor's own generator and selector 2 the bridge's; selector 1 is
  // refused. Each generator has its own set of patterns: 11 works on the bridge but not on the
  // sensor, and 3 the other way round, while 0 switches either one off.
  const Row rows[] = {
      {0, 3, kOk, 1, 0x186, 0, nullptr},
      {0, 4, kOk, 1, 0x187, 0, nullptr},
      {0, 0, kOk, 0, 0, 0, nullptr},
      {0, 11, kNotImplemented, -1, 0, 0,
       "SAL_IMX556_SetTestPattern - ERROR: unsupported test pattern 11"},
      {2, 11, kOk, -1, 0, 1, nullptr},
      {2, 0, kOk, -1, 0, 0, nullptr},
      {2, 3, kNotImplemented, -1, 0, 0,
       "SAL_IMX556_SetTestPattern - ERROR: unsupported test pattern 3"},
      {1, 0, kNotImplemented, -1, 0, 0, "SAL_IMX556_SetTestPattern - ERROR: invalid selector"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "selector " << row.selector << " pattern " << row.pattern);
    Imx556Camera cam;
    UseReadoutMode(cam, 0);
    cam.def().TestPatternGeneratorSelector.value = row.selector;
    // 77 is a marker that none of the rows asks for. A refused call must leave it in place, and an
    // accepted one must replace it with the requested pattern.
    cam.def().TestPattern.value = 77;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(row.code, cam.slots().SetTestPattern(cam.ctx(), row.pattern));
    });
    if (row.message != nullptr) {
      EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
    if (row.pattern_on < 0) {
      EXPECT_FALSE(cam.chip().Has(kPatternOn));
    } else {
      EXPECT_EQ(row.pattern_on, Reg(cam, kPatternOn));
      EXPECT_EQ(row.pattern_value, Reg(cam, kPatternHigh) << 8 | Reg(cam, kPatternLow));
      EXPECT_EQ(row.pattern, cam.ctx()->sensor_test_pattern);
    }
    EXPECT_EQ(row.bridge, cam.dal()->cx3_test_pattern_on);
    EXPECT_EQ(row.code == kOk ? row.pattern : 77u, cam.def().TestPattern.value);
  }
}

TEST(Imx556TestPattern, BridgePatternMovesTheEmbeddedLinesAheadAndTellsTheBridgeTheSizes) {
  Imx556Camera cam;
  UseReadoutMode(cam, 0);
  cam.def().TestPatternGeneratorSelector.value = 2;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetTestPattern(cam.ctx(), 11));
  EXPECT_EQ(1920u, cam.dev()->header_bytes);
  EXPECT_EQ(0u, cam.dev()->footer_bytes);
  const std::vector<uint32_t> embedded = cam.WordsOf(kReqEmbedded, from);
  const std::vector<uint32_t> image = cam.WordsOf(kReqImage, from);
  ASSERT_FALSE(embedded.empty());
  ASSERT_FALSE(image.empty());
  // The last request of each kind is compared, since that is the size the bridge ends up with. The
  // embedded part is 640 x 2 x 12 / 8 = 1920 bytes, and the image size is sent without it, as
  // 460800 bytes.
  EXPECT_EQ(1920u, embedded.back());
  EXPECT_EQ(640u * 480u * 12u / 8u, image.back());

  // Off again: the lines follow the image, the bridge hears nothing more.
  const size_t off = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetTestPattern(cam.ctx(), 0));
  EXPECT_EQ(0u, cam.dev()->header_bytes);
  EXPECT_EQ(1920u, cam.dev()->footer_bytes);
  EXPECT_TRUE(cam.WordsOf(kReqEmbedded, off).empty());
}

TEST(Imx556TestPattern, ARefusedPatternSwitchesTheBridgePatternOffButARunningAcquisitionDoesNot) {
  Imx556Camera cam;
  UseReadoutMode(cam, 0);
  cam.def().TestPatternGeneratorSelector.value = 2;
  ASSERT_EQ(kOk, cam.slots().SetTestPattern(cam.ctx(), 11));

  // The check for a running acquisition comes before the bridge's flag is touched, so this refusal
  // changes nothing and the pattern stays on.
  cam.ctx()->acquisition_running = 1;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(kBusy, cam.slots().SetTestPattern(cam.ctx(), 0));
  });
  EXPECT_NE(log.find("SAL_IMX556_SetTestPattern ERROR: acquisition is running"),
            std::string::npos);
  EXPECT_EQ(1, cam.dal()->cx3_test_pattern_on);

  cam.ctx()->acquisition_running = 0;
  // Pattern 11 does not exist on the sensor's generator, so this call is refused too, but only
  // after the bridge's flag has been cleared. The stored TestPattern therefore still says 11
  // although the bridge's pattern is off.
  cam.def().TestPatternGeneratorSelector.value = 0;
  EXPECT_EQ(kNotImplemented, cam.slots().SetTestPattern(cam.ctx(), 11));
  EXPECT_EQ(0, cam.dal()->cx3_test_pattern_on);
  EXPECT_EQ(11u, cam.def().TestPattern.value);  // from the accepted call
  // The frame layout follows the bridge: the embedded lines are behind the
  // image again.
  EXPECT_EQ(0u, cam.dev()->header_bytes);
  EXPECT_EQ(1920u, cam.dev()->footer_bytes);
}

// Switching the bridge's pattern off on the way to a refusal or a failed
// sensor write still lays the frame out without it.
TEST(Imx556TestPattern, ALayoutFollowsTheBridgePatternWhenTheCallFails) {
  struct Row {
    const char* name;
    uint32_t selector;
    uint32_t pattern;
    bool fail_write;
  };
  // The first three rows are refused for their arguments. The last one asks for a valid sensor
  // pattern and fails later, at the write of 0x1407, so the layout is checked on both kinds of
  // failing path.
  const Row rows[] = {
      {"unsupported sensor pattern", 0, 7, false},
      {"unsupported bridge pattern", 2, 3, false},
      {"invalid selector", 1, 0, false},
      {"failed sensor write", 0, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Imx556Camera cam;
    UseReadoutMode(cam, 0);
    cam.def().TestPatternGeneratorSelector.value = 2;
    ASSERT_EQ(kOk, cam.slots().SetTestPattern(cam.ctx(), 11));
    // Makes sure the embedded lines really were ahead of the image before the failing call;
    // without this the zero expected below would prove nothing.
    ASSERT_EQ(1920u, cam.dev()->header_bytes);
    cam.def().TestPatternGeneratorSelector.value = row.selector;
    if (row.fail_write) cam.chip().FailWrite(kPatternOn);
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_NE(kOk, cam.slots().SetTestPattern(cam.ctx(), row.pattern));
    });
    EXPECT_EQ(0, cam.dal()->cx3_test_pattern_on);
    EXPECT_EQ(0u, cam.dev()->header_bytes);
    EXPECT_EQ(1920u, cam.dev()->footer_bytes);
  }
}

// ---- streaming ----

TEST(Imx556Streaming, StartAndStopSetTheStreamingRegisterOnlyWhenItDiffers) {
  struct Row {
    bool start;
    uint8_t before;
    uint8_t bridge_pattern;
    bool written;
    uint8_t after;
  };
  // With the bridge's pattern on, the register keeps whatever it held, even a 1 on stop. Without
  // it, the current value is compared first, and a start from 1 or a stop from 0 writes nothing.
  const Row rows[] = {
      {true, 0, 0, true, 1},
      {true, 1, 0, false, 1},
      {true, 0, 1, false, 0},  // the bridge makes the image: the sensor is left alone
      {false, 1, 0, true, 0},
      {false, 0, 0, false, 0},
      {false, 1, 1, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.start ? "start" : "stop") << " from " << +row.before
                                    << " bridge " << +row.bridge_pattern);
    Imx556Camera cam;
    cam.chip().SetReg(kStreaming, row.before);
    cam.dal()->cx3_test_pattern_on = row.bridge_pattern;
    cam.ctx()->acquisition_running = row.start ? 0 : 1;
    const size_t from = cam.CommandCount();
    ASSERT_EQ(kOk, row.start ? cam.slots().AcquisitionStart(cam.ctx())
                             : cam.slots().AcquisitionStop(cam.ctx()));
    EXPECT_EQ(row.start ? 1 : 0, cam.ctx()->acquisition_running);
    // The two checks differ: the first looks at writes, the second at reads too. Without the
    // bridge's pattern the register is at least read, and with it there is no request for the
    // register at all.
    EXPECT_EQ(row.written, !cam.chip().WritesOf(kStreaming).empty());
    EXPECT_EQ(row.bridge_pattern == 0, Touched(cam, kStreaming, from));
    EXPECT_EQ(row.after, Reg(cam, kStreaming));
    EXPECT_EQ(row.after == 1, cam.chip().Streaming());
  }
}

TEST(Imx556Streaming, AbortStopsTheSensorAndAFailedStopLeavesTheAcquisitionRunning) {
  Imx556Camera cam;
  ASSERT_EQ(kOk, cam.slots().AcquisitionStart(cam.ctx()));
  ASSERT_TRUE(cam.chip().Streaming());
  // When the stop cannot be written, the sensor is still streaming, so acquisition_running must
  // stay 1. The abort that follows then finds a running acquisition, gets its write through and
  // clears the flag.
  cam.chip().FailWrite(kStreaming);
  EXPECT_NE(kOk, cam.slots().AcquisitionStop(cam.ctx()));
  EXPECT_EQ(1, cam.ctx()->acquisition_running);
  ASSERT_EQ(kOk, cam.slots().AcquisitionAbort(cam.ctx()));
  EXPECT_EQ(0, cam.ctx()->acquisition_running);
  EXPECT_FALSE(cam.chip().Streaming());
}

TEST(Imx556Streaming, WithoutRegisterAccessNothingStarts) {
  Imx556Camera cam;
  // Starting reads the streaming register before deciding whether to write it, so an empty GetReg
  // slot is enough to refuse the start, and the acquisition must not be marked as running.
  cam.dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(kNotImplemented, cam.slots().AcquisitionStart(cam.ctx()));
  EXPECT_EQ(0, cam.ctx()->acquisition_running);
  EXPECT_EQ(kInvalid, SAL_IMX556_AcquisitionStop(nullptr));
}

// ---- digital lines ----

TEST(Imx556Lines, ModeAndSourceChecksByLine) {
  struct Row {
    bool mode;  // else source
    uint32_t line;
    uint32_t value;
    int32_t code;
    const char* message;  // null: none
  };
  const Row rows[] = {
      {true, 0, 0, kOk, nullptr},
      {true, 1, 0, kOk, nullptr},
      {true, 2, 0, kNotSettable, "SAL_IMX556_IsLineMode_Settable Error: Invalid Line Selector (2)"},
      {true, 7, 1, kOk, nullptr},
      {true, 8, 1, kNotSettable, "SAL_IMX556_IsLineMode_Settable Error: Invalid Line Selector (8)"},
      {true, 0, 2, kInvalid, "SAL_IMX556_IsLineMode_Settable Error: Undefined LineMode (2)"},
      {false, 7, 10, kOk, nullptr},
      {false, 3, 1, kOk, nullptr},
      {false, 3, 4, kNotSettable,
       "SAL_IMX556_IsLineSource_Settable Error: Invalid Line Source (4)"},
      {false, 8, 0, kNotSettable,
       "SAL_IMX556_IsLineSource_Settable Error: Invalid Line Selector (8)"},
  };
  Imx556Camera cam;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.mode ? "mode " : "source ") << row.value << " line "
                                    << row.line);
    cam.def().LineSelector.value = row.line;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(row.code, row.mode ? cam.slots().IsLineMode_Settable(cam.ctx(), row.value)
                                   : cam.slots().IsLineSource_Settable(cam.ctx(), row.value));
    });
    if (row.message != nullptr) {
      EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
  }
}

TEST(Imx556Lines, ModeAndSourceGoToTheBridgeWithTheOtherByteFromTheTable) {
  Imx556Camera cam;
  ASSERT_EQ(kOk, cam.slots().SetLineSelector(cam.ctx(), 5));
  const size_t from = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetLineSource(cam.ctx(), 10));
  ASSERT_EQ(kOk, cam.slots().SetLineMode(cam.ctx(), 1));
  // The line word is line, mode, source and a zero. Each setter supplies its own byte and takes
  // the other from the table: the first word has mode 0 with the new source 10, and the second has
  // the new mode 1 with the 10 that the first call stored.
  EXPECT_EQ(WordsOf(cam, kReqLine, from), (std::vector<Word>{{5, 0, 10, 0}, {5, 1, 10, 0}}));
  EXPECT_EQ(1, Entry(cam, 5).line_mode);
  EXPECT_EQ(10, Entry(cam, 5).line_source);
  EXPECT_EQ(1u, cam.def().LineMode.value);
  EXPECT_EQ(10u, cam.def().LineSource.value);

  // A refused mode leaves the table and the bridge alone.
  const size_t refused = cam.CommandCount();
  EXPECT_EQ(kNotSettable, cam.slots().SetLineMode(cam.ctx(), 0));
  EXPECT_EQ(1, Entry(cam, 5).line_mode);
  EXPECT_TRUE(WordsOf(cam, kReqLine, refused).empty());
}

// A refused bridge request leaves the table with what the bridge has, and
// the feature and the read-back with it.
TEST(Imx556Lines, FailedLineWordKeepsNeitherTheTableByteNorTheFeature) {
  Imx556Camera cam;
  ASSERT_EQ(kOk, cam.slots().SetLineSelector(cam.ctx(), 2));
  const uint8_t before = Entry(cam, 2).line_source;
  // The table must not already hold the requested source 1, or an unchanged entry could not be
  // told from an updated one.
  ASSERT_NE(1, before);
  cam.bridge().FailRequest(kReqLine);
  EXPECT_NE(kOk, cam.slots().SetLineSource(cam.ctx(), 1));
  EXPECT_EQ(before, Entry(cam, 2).line_source);
  EXPECT_EQ(0u, cam.def().LineSource.value);
  uint32_t source = 99;
  ASSERT_EQ(kOk, cam.slots().GetLineSource(cam.ctx(), &source));
  EXPECT_EQ(before, source);
}

TEST(Imx556Lines, LineFormatByLine) {
  Imx556Camera cam;
  const std::pair<uint32_t, int> rows[] = {{0, 1}, {3, 1}, {4, 2}, {7, 2}, {8, -1}};
  for (const auto& [line, format] : rows) {
    SCOPED_TRACE(line);
    cam.def().LineSelector.value = line;
    uint32_t out = 99;
    if (format < 0) {
      std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
        EXPECT_EQ(kInvalid, cam.slots().GetLineFormat(cam.ctx(), &out));
      });
      EXPECT_NE(log.find("SAL_IMX556_GetLineFormat Error: Invalid Line Selector (8)"),
                std::string::npos);
      EXPECT_EQ(99u, out);
    } else {
      ASSERT_EQ(kOk, cam.slots().GetLineFormat(cam.ctx(), &out));
      EXPECT_EQ(static_cast<uint32_t>(format), out);
    }
  }
  EXPECT_EQ(kInvalid, cam.slots().GetLineFormat(cam.ctx(), nullptr));
}

TEST(Imx556Lines, IndexesBeyondTheTableAnswerInvalidParameter) {
  Imx556Camera cam;
  // 9 is the first index past the table, which has an entry 8 although there are eight lines to
  // select. The largest value would show an index computation that wraps round instead of being
  // refused.
  for (uint32_t line : {9u, 200u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(line);
    cam.def().LineSelector.value = line;
    uint32_t out = 99;
    EXPECT_EQ(kInvalid, cam.slots().GetLineMode(cam.ctx(), &out));
    EXPECT_EQ(kInvalid, cam.slots().GetLineSource(cam.ctx(), &out));
    EXPECT_EQ(99u, out);
  }
  // With the checks out of the way the handlers still refuse the index.
  cam.slots().IsLineMode_Settable = nullptr;
  cam.slots().IsLineSource_Settable = nullptr;
  const size_t from = cam.CommandCount();
  EXPECT_EQ(kInvalid, cam.slots().SetLineMode(cam.ctx(), 1));
  EXPECT_EQ(kInvalid, cam.slots().SetLineSource(cam.ctx(), 1));
  EXPECT_EQ(from, cam.CommandCount());

  // The trigger handlers pick their entry by the trigger source, not by the line selector, so it
  // is the source that is moved one past the last entry here. All three must refuse before sending
  // a word.
  cam.def().TriggerSource.value = SAL_IMX556_LINE_ENTRIES;
  EXPECT_EQ(kInvalid, cam.slots().SetTriggerSelector(cam.ctx(), 0));
  EXPECT_EQ(kInvalid, cam.slots().SetTriggerActivation(cam.ctx(), 1));
  EXPECT_EQ(kInvalid, cam.slots().SetTriggerMode(cam.ctx(), 1));
  EXPECT_EQ(from, cam.CommandCount());
}

TEST(Imx556Lines, WithoutATableTheLineHandlersAnswerInvalidParameter) {
  Imx556Camera cam;
  std::free(cam.ctx()->spec_contexts.spec_context4.ptr);
  // Pointer and size are cleared together, so the block reads as having no table and nothing keeps
  // the address of the freed memory.
  cam.ctx()->spec_contexts.spec_context4 = {nullptr, 0};
  uint32_t out = 0;
  EXPECT_EQ(kInvalid, cam.slots().GetLineMode(cam.ctx(), &out));
  EXPECT_EQ(kInvalid, cam.slots().SetLineMode(cam.ctx(), 1));
  EXPECT_EQ(kInvalid, cam.slots().SetTriggerMode(cam.ctx(), 0));
  // The line set-up makes one.
  ASSERT_EQ(kOk, SAL_IMX556_InitializeAllCameraLines(cam.ctx()));
  EXPECT_EQ(72u, cam.ctx()->spec_contexts.spec_context4.size);
  EXPECT_EQ(kOk, cam.slots().GetLineMode(cam.ctx(), &out));
}

TEST_F(Initialized, LinesHaveTheirDefaultsAndTheSelectorIsLeftAtSeven) {
  const uint32_t modes[8] = {0, 0, 1, 1, 1, 1, 1, 1};
  const uint32_t sources[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(7u, cam_.def().LineSelector.value);
  EXPECT_EQ(72u, cam_.ctx()->spec_contexts.spec_context4.size);
  for (uint32_t line = 0; line < 8; ++line) {
    SCOPED_TRACE(line);
    ASSERT_EQ(kOk, cam_.slots().SetLineSelector(cam_.ctx(), line));
    uint32_t mode = 99;
    uint32_t source = 99;
    ASSERT_EQ(kOk, cam_.slots().GetLineMode(cam_.ctx(), &mode));
    ASSERT_EQ(kOk, cam_.slots().GetLineSource(cam_.ctx(), &source));
    EXPECT_EQ(modes[line], mode);
    EXPECT_EQ(sources[line], source);
  }
}

TEST_F(Initialized, ARerunZeroesTheSameTableBeforeTheDefaults) {
  SAL_SpecContext& block = cam_.ctx()->spec_contexts.spec_context4;
  void* const table = block.ptr;
  std::memset(table, 0x5A, block.size);  // every byte of every entry stale
  const size_t from = cam_.CommandCount();
  ASSERT_EQ(kOk, cam_.slots().Initialize(cam_.ctx()));
  EXPECT_EQ(table, block.ptr);
  EXPECT_EQ(72u, block.size);
  EXPECT_EQ(1, Entry(cam_, 4).line_source);
  EXPECT_EQ(0, Entry(cam_, 5).line_source);
  EXPECT_EQ(0, Entry(cam_, 8).line_mode);
  EXPECT_EQ(0, Entry(cam_, 8).trigger_activation);
  // The eight line words, each line's mode then its source, in order.
  std::vector<Word> expected;
  const uint8_t modes[8] = {0, 0, 1, 1, 1, 1, 1, 1};
  const uint8_t sources[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  for (uint8_t line = 0; line < 8; ++line) {
    expected.push_back({line, modes[line], 0, 0});
    expected.push_back({line, modes[line], sources[line], 0});
  }
  EXPECT_EQ(WordsOf(cam_, kReqLine, from), expected);
}

// ---- trigger ----

TEST(Imx556Trigger, ModeSwitchesTheSensorsTriggerRegistersBeforeTheWord) {
  struct Row {
    uint32_t mode;
    std::array<uint8_t, 4> registers;  // 0x2020, 0x2100, 0x2F05, 0x3071
  };
  // Mode 1 alone selects the triggered values. Mode 2 gets the same four registers as mode 0,
  // although the word and the table carry the 2 unchanged.
  const Row rows[] = {{1, {0, 0, 7, 3}}, {0, {1, 8, 1, 0}}, {2, {1, 8, 1, 0}}};
  constexpr uint16_t kAddresses[4] = {0x2020, 0x2100, 0x2F05, 0x3071};
  Imx556Camera cam;
  cam.slots().IsTriggerMode_Settable = nullptr;  // mode 2 reaches the handler's own rule
  cam.def().TriggerSource.value = 3;
  cam.def().TriggerSelector.value = 2;
  cam.def().TriggerActivation.value = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    const size_t from = cam.CommandCount();
    ASSERT_EQ(kOk, cam.slots().SetTriggerMode(cam.ctx(), row.mode));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(row.registers[i], Reg(cam, kAddresses[i]));
    // The trigger word is source, activation, selector and mode. Three of the bytes come from the
    // stored features (3, 1, 2) and the last from the argument, and the mode is also kept in the
    // entry of source 3.
    EXPECT_EQ(WordsOf(cam, kReqTrigger, from),
              (std::vector<Word>{{3, 1, 2, static_cast<uint8_t>(row.mode)}}));
    EXPECT_EQ(row.mode, cam.def().TriggerMode.value);
    EXPECT_EQ(row.mode, Entry(cam, 3).trigger_mode);
  }
}

TEST(Imx556Trigger, SelectorAndActivationGoIntoTheWordAndTheSourcesEntry) {
  Imx556Camera cam;
  cam.def().TriggerSource.value = 2;
  cam.def().TriggerActivation.value = 0;
  cam.def().TriggerMode.value = 1;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetTriggerSelector(cam.ctx(), 0));
  ASSERT_EQ(kOk, cam.slots().SetTriggerActivation(cam.ctx(), 1));
  // Both setters send the complete word, with the bytes they do not change taken from the stored
  // features. That is why the mode 1 set above appears in both, and why the second differs from
  // the first in the activation byte alone.
  EXPECT_EQ(WordsOf(cam, kReqTrigger, from), (std::vector<Word>{{2, 0, 0, 1}, {2, 1, 0, 1}}));
  EXPECT_EQ(0, Entry(cam, 2).trigger_selector);
  EXPECT_EQ(1, Entry(cam, 2).trigger_activation);
  EXPECT_EQ(0, Entry(cam, 0).trigger_activation);
  EXPECT_EQ(1u, cam.def().TriggerActivation.value);
  // The source now names another entry.
  ASSERT_EQ(kOk, cam.slots().SetTriggerSource(cam.ctx(), 0));
  // Changing the source does not move what was stored under the old one: the new selector goes to
  // entry 0, and entry 2 keeps its 0.
  ASSERT_EQ(kOk, cam.slots().SetTriggerSelector(cam.ctx(), 2));
  EXPECT_EQ(2, Entry(cam, 0).trigger_selector);
  EXPECT_EQ(0, Entry(cam, 2).trigger_selector);
}

TEST(Imx556Trigger, AFailingStepEndsTheChangeBeforeAnythingIsStored) {
  Imx556Camera cam;
  // 0x2F05 is the third of the four trigger registers. Its failure must stop the fourth register,
  // the bridge's word and the stored mode, which also shows that the registers come before the
  // word.
  cam.chip().FailWrite(0x2F05);
  size_t from = cam.CommandCount();
  EXPECT_NE(kOk, cam.slots().SetTriggerMode(cam.ctx(), 1));
  EXPECT_FALSE(Touched(cam, 0x3071, from));
  EXPECT_TRUE(WordsOf(cam, kReqTrigger, from).empty());
  EXPECT_EQ(0u, cam.def().TriggerMode.value);

  cam.def().TriggerActivation.value = 0;
  // Here the bridge refuses the word itself. The feature and the entry of source 0 must both keep
  // the old activation, so that they go on matching the bridge.
  cam.bridge().FailRequest(kReqTrigger);
  EXPECT_NE(kOk, cam.slots().SetTriggerActivation(cam.ctx(), 1));
  EXPECT_EQ(0u, cam.def().TriggerActivation.value);
  EXPECT_EQ(0, Entry(cam, 0).trigger_activation);
}

TEST_F(Initialized, TriggerSelectorsZeroAndTwoAreSetUpInFreeRun) {
  EXPECT_EQ(1, Reg(cam_, 0x2020));
  EXPECT_EQ(8, Reg(cam_, 0x2100));
  EXPECT_EQ(1, Reg(cam_, 0x2F05));
  EXPECT_EQ(0, Reg(cam_, 0x3071));
  // The set-up goes through selector 0 and then 2, so 2 is what remains in the feature and in the
  // entry of source 0. The registers above are those of trigger mode 0.
  EXPECT_EQ(2u, cam_.def().TriggerSelector.value);
  EXPECT_EQ(2, Entry(cam_, 0).trigger_selector);
  EXPECT_EQ(0u, cam_.def().TriggerMode.value);
}

}  // namespace
}  // namespace test_imx556_lines_test
