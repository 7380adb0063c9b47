// The X4G3 board's region of interest and readout modes of the IMX411,
// IMX455 and IMX461 on the kit's X4G3 camera (the chip in the IMX4xx
// dialect, the SLVS-EC link model, the handler table from the sensor's X4G3
// fill): absolute offsets, the SLVS-EC cropper, OffsetY, Height, the default
// resolution of a readout mode and the three UpdateSensorMode handlers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/Layers/SAL/imx4xx_x4g3_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_x4g3_modes_test {
namespace {

using imx4xx_test::Imx4xxCamera;
using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kImx461;
using imx4xx_test::kImx811;
using imx4xx_test::Quiet;

// With the active area the cropper cuts a border off the sensor's image, so absolute offsets start
// at the mode's own values. With the full array nothing is cut and they equal the window's
// offsets.
constexpr uint32_t kActive = SAL_IMAGE_AREA_NOMINAL;
constexpr uint32_t kFull = SAL_IMAGE_AREA_FULL_ARRAY;

// Camera registers.
constexpr uint32_t kReg64 = 64;
constexpr uint32_t kRegXvs = 72;
constexpr uint32_t kRegReadoutRows = 85;
constexpr uint32_t kRegCropper = 94;
constexpr uint32_t kRegCropperHeight = 121;

// Sensor registers.
constexpr uint32_t kMode = 1;
// SetHeight writes 1 here before the two height bytes, and the tests compare that order.
constexpr uint32_t kHeightLatch = 5;
// Row numbers exceed one byte, so the start row and the height each take a low and a high
// register. SensorRows puts the halves together again.
constexpr uint32_t kOffsetLow = 6;
constexpr uint32_t kOffsetHigh = 7;
constexpr uint32_t kHeightLow = 8;
constexpr uint32_t kHeightHigh = 9;

// The mode register value of a mode index.
uint8_t ModeRegister(uint32_t type, uint32_t mode) {
  // Indexed by the mode itself, so entry 0 is filler. The same mode can have different register
  // values: mode 3 is 4 on the IMX411 and IMX461 but 5 on the IMX455. Entry 5 of the IMX455 table
  // holds 0, which is also the value of mode 1.
  static constexpr uint8_t k411And461[] = {0, 0, 1, 4, 5};
  static constexpr uint8_t k455[] = {0, 0, 1, 5, 6, 0, 9};
  // The mode is not range checked: it must be at most 6 for the IMX455 and at most 4 otherwise.
  // The IMX811 of the refusal tests falls into the first table and works with the default mode 1.
  return type == kImx455 ? k455[mode] : k411And461[mode];
}

// The log prefix of each sensor's handler, for comparing refusal messages. The IMX461 name carries
// X4G3 and the other two do not, so the prefix cannot be assembled from the sensor's name. The
// default branch stands for the IMX455.
const char* UpdateNameOf(uint32_t type) {
  switch (type) {
    case kImx411: return "SAL_IMX411_UpdateSensorMode";
    case kImx461: return "SAL_IMX461_X4G3_UpdateSensorMode";
    default: return "SAL_IMX455_UpdateSensorMode";
  }
}

// Puts the readout mode into the options, so that the chip already holds its mode register value
// when the Board constructor creates the camera.
imx4xx_x4g3_test::X4G3Options Sensor(uint32_t type, uint32_t mode) {
  imx4xx_x4g3_test::X4G3Options o;
  o.camera.sensor_type = type;
  o.camera.mode_register = ModeRegister(type, mode);
  return o;
}

// A camera on the X4G3 board, its handler table built by the sensor's X4G3
// fill, the sensor in the readout mode given: the window the sensor's
// unbinned active-and-masked image, the FPGA binning 1 x 1 (as the bring-up
// sets it up), the active area.
class Board {
 public:
  explicit Board(uint32_t type, uint32_t mode = 1) : x4g3_(Sensor(type, mode)) {
    // The row of mode 1 is looked up whatever mode the sensor starts in. An IMX455 board in mode 6
    // therefore still begins with the unbinned 9600 wide window, and a test sees the handlers
    // replace it.
    const SAL_IMX4xx_X4G3_ReadoutMode* unbinned = SAL_IMX4xx_X4G3_FindReadoutMode(type, 1);
    // The lookup can return null. A sensor type without a row still gets a usable board, which the
    // refusal tests need, but its window stays as the camera fixture made it.
    if (unbinned != nullptr) {
      imx4xx_test::Imx4xxState(def(), unbinned->full_width, unbinned->full_height);
    }
    ctx()->fpga_binning_horizontal = 1;
    ctx()->fpga_binning_vertical = 1;
    // Tests of the full array overwrite this after construction and before they call a handler.
    def().ImageArea.value = kActive;
  }
  Imx4xxCamera& cam() { return x4g3_.cam(); }
  SAL_Context* ctx() { return x4g3_.ctx(); }
  SAL_CameraDefinition& def() { return x4g3_.def(); }
  // The mode index the sensor is in now.
  uint32_t Mode() {
    uint32_t mode = 0;
    // A failed lookup is recorded as a test failure but does not stop the test. The answer is then
    // normally the initial 0, which is not a mode index the tests expect.
    EXPECT_EQ(SAL_IMX4xx_GetSelectedSensorMode(ctx(), &mode), GC_ERR_SUCCESS);
    return mode;
  }
  uint32_t SensorRows(uint32_t low, uint32_t high) {
    // For example start row 1081 is 0x439: 0x39 in the low register and 0x04 in the high one,
    // joined as 0x39 | 0x400.
    return cam().chip().Reg(low) | (cam().chip().Reg(high) << 8);
  }

 private:
  imx4xx_x4g3_test::X4G3Camera x4g3_;
};

// ---------------------------------------------------------------------------
// Absolute offsets

TEST(X4G3AbsoluteOffsets, ActiveAreaStartsWhereTheCropperCutsAndFullArrayKeepsTheWindow) {
  struct Case {
    uint32_t type;
    uint32_t mode;
    uint32_t area;
    uint32_t offset_x;
    uint32_t offset_y;
    // The sum of the window's offset and the column where the cropper starts in this mode. IMX455
    // mode 6 gives 32 + 20 = 52 for the active area. With the full array the second term is 0, so
    // 48 stays 48.
    uint32_t absolute_x;
    uint32_t absolute_y;
  };
  const Case cases[] = {
      {kImx411, 1, kActive, 0, 0, 64, 100},
      {kImx455, 1, kActive, 0, 0, 28, 38},
      {kImx461, 1, kActive, 0, 0, 48, 96},
      {kImx461, 3, kActive, 0, 0, 20, 48},
      // The window's own offsets add to the cropper's.
      {kImx455, 6, kActive, 32, 10, 32 + 20, 10 + 12},
      {kImx411, 4, kActive, 16, 4, 16 + 32, 4 + 32},
      {kImx411, 1, kFull, 48, 6, 48, 6},
      {kImx461, 3, kFull, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " mode " << c.mode << " area " << c.area);
    // The board starts in mode 1 even when the case names another mode. The function has to follow
    // its mode argument and not the chip: IMX461 mode 3 must give 20 and 48, where mode 1 gives 48
    // and 96.
    Board board(c.type);
    board.def().ImageArea.value = c.area;
    board.def().OffsetX.value = c.offset_x;
    board.def().OffsetY.value = c.offset_y;
    // A value that no case expects. Without it the IMX461 full array case, which expects 0 and 0,
    // could pass although the function had stored nothing.
    board.ctx()->absolute_offset_x = 0xDEAD;
    board.ctx()->absolute_offset_y = 0xDEAD;
    ASSERT_EQ(SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(board.ctx(), c.type, c.mode),
              GC_ERR_SUCCESS);
    EXPECT_EQ(board.ctx()->absolute_offset_x, c.absolute_x);
    EXPECT_EQ(board.ctx()->absolute_offset_y, c.absolute_y);
  }
}

TEST(X4G3AbsoluteOffsets, OtherSensorsAndModesRefusedAndNothingChanged) {
  struct Case {
    uint32_t type;
    uint32_t mode;
    const char* message;
  };
  // The refused modes are one past the end of each sensor's table in ModeRegister: 7 after 6 for
  // the IMX455, and 5 after 4 for the IMX411.
  const Case cases[] = {
      {kImx811, 1, "SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets ERROR: unsupported sensor type"},
      {kImx455, 7, "SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets ERROR: unsupported sensor mode"},
      {kImx411, 5, "SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets ERROR: unsupported sensor mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The board is an IMX455 in each case, so it is the type passed as an argument that gets
    // refused, not the type of the camera.
    Board board(kImx455);
    // Two different values that are not 0, so a cleared, overwritten or swapped field shows up
    // below.
    board.ctx()->absolute_offset_x = 7;
    board.ctx()->absolute_offset_y = 9;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      r = SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(board.ctx(), c.type, c.mode);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(board.ctx()->absolute_offset_x, 7u);
    EXPECT_EQ(board.ctx()->absolute_offset_y, 9u);
  }
  // A null context has its own code, GC_ERR_INVALID_PARAMETER, while a bad type or mode answers
  // GC_ERR_INVALID_VALUE.
  EXPECT_EQ(SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(nullptr, kImx455, 1),
            GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// SLVS-EC cropper

TEST(X4G3Cropper, WindowWordFromTheAreaTableAndHeightInSensorRows) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mode;
    uint32_t area;
    uint32_t width_max;
    uint32_t fpga_h;
    uint32_t fpga_v;
    uint32_t height;
    // The word packs the cut rows, the start column and the width in units of 16 columns. In
    // 0xB2661256 the low digits 0x256 are 598, and 598 x 16 = 9568 columns; the digits 0x26 are
    // the 38 skipped rows. With the full array the skipped rows are 0, as in 0xB0000258, whose
    // 0x258 = 600 stands for 9600 columns.
    uint32_t window;
    // The cropper sits before the FPGA's binning, so its height is the image height times the
    // vertical FPGA factor: 3000 x 2 = 6000, and 900 x 3 = 2700.
    uint32_t rows;
  };
  const Case cases[] = {
      {"IMX455 active", kImx455, 1, kActive, 9568, 1, 1, 6380, 0xB2661256, 6380},
      {"IMX455 active and masked", kImx455, 1, kFull, 9600, 1, 1, 6422, 0xB0000258, 6422},
      // The image narrower than the table's window: the image's width
      // before the FPGA's binning (4000 x 2 = 8000 = 500 x 16).
      {"IMX455 FPGA binning", kImx455, 1, kActive, 4000, 2, 2, 3000, 0xB26611F4, 6000},
      // Fine start 4, coarse 2, 442 x 16 wide, 50 rows skipped.
      {"IMX411 mode 3", kImx411, 3, kActive, 7072, 1, 1, 5320, 0xB32421BA, 5320},
      {"IMX461 mode 4 active and masked", kImx461, 4, kFull, 3904, 1, 3, 900, 0xB00400F4, 2700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.type);
    board.def().ImageArea.value = c.area;
    // The expected width follows WidthMax and not Width, which keeps its value from the
    // constructor here.
    board.def().WidthMax.value = c.width_max;
    board.def().Height.value = c.height;
    board.ctx()->fpga_binning_horizontal = c.fpga_h;
    board.ctx()->fpga_binning_vertical = c.fpga_v;
    ASSERT_EQ(SAL_SetSLVS_ECCropper(board.ctx(), c.type, c.mode), GC_ERR_SUCCESS);
    // Comparing with a one-element list also proves that the register was written exactly once
    // since the board was built.
    EXPECT_EQ(board.cam().CameraWritesTo(kRegCropper), std::vector<uint32_t>{c.window});
    EXPECT_EQ(board.cam().CameraWritesTo(kRegCropperHeight), std::vector<uint32_t>{c.rows});
  }
}

TEST(X4G3Cropper, RefusalsWriteNothingAndAFailedWriteIsReturned) {
  Quiet quiet;
  {
    Board board(kImx455);
    EXPECT_EQ(SAL_SetSLVS_ECCropper(board.ctx(), kImx811, 1), GC_ERR_INVALID_VALUE);
    // Mode 6 exists on the IMX455 but not on the IMX461, so the mode has to be checked against the
    // table of the sensor passed in.
    EXPECT_EQ(SAL_SetSLVS_ECCropper(board.ctx(), kImx461, 6), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(board.cam().CameraWritesTo(kRegCropper).empty());
  }
  {
    // The window write fails: the height is not written after it.
    Board board(kImx455);
    // Arms a failure for the next write to this one register; later writes to it succeed again.
    board.cam().board().FailNext(sal_common_test::kUnit, kRegCropper,
                                 fakehw::Board::Access::kWrite);
    EXPECT_NE(SAL_SetSLVS_ECCropper(board.ctx(), kImx455, 1), GC_ERR_SUCCESS);
    EXPECT_TRUE(board.cam().CameraWritesTo(kRegCropperHeight).empty());
  }
}

// ---------------------------------------------------------------------------
// OffsetY

TEST(X4G3OffsetY, FirstSensorRowScaledByTheHorizontalFactorAndAbsoluteOffsetKept) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mode;
    uint32_t binning_h;
    uint32_t binning_v;
    uint32_t fpga_v;
    uint32_t offset;
    // The offset counts image rows and the sensor needs its own rows: offset x horizontal binning
    // x vertical FPGA binning + the mode's first row. For the IMX461 at 2x2 with FPGA binning 2
    // this is 50 x 2 x 2 + 81 = 281.
    uint32_t first_row;
    // Stays in image rows and is not multiplied by any binning. The same IMX461 case gives 50 + 48
    // = 98.
    uint32_t absolute_y;
  };
  const Case cases[] = {
      {"IMX455 unbinned", kImx455, 1, 1, 1, 1, 100, 100 + 25, 100 + 38},
      {"IMX455 3x3", kImx455, 6, 3, 3, 1, 100, 300 + 27, 100 + 12},
      {"IMX411 unbinned, high bits", kImx411, 1, 1, 1, 1, 1000, 1000 + 81, 1000 + 100},
      {"IMX461 3x3", kImx461, 4, 3, 3, 1, 40, 120 + 85, 40 + 30},
      {"IMX461 2x2 with FPGA binning 2", kImx461, 3, 2, 2, 2, 50, 200 + 81, 50 + 48},
      // The factor is the horizontal binning, whatever the vertical one says.
      {"horizontal factor", kImx455, 1, 2, 1, 1, 100, 200 + 25, 100 + 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetOffsetY takes no mode argument, so the chip itself must already be in the mode of the
    // case.
    Board board(c.type, c.mode);
    SAL_CameraDefinition& d = board.def();
    d.BinningHorizontal.value = c.binning_h;
    d.BinningVertical.value = c.binning_v;
    // The constructor leaves a window of full height. A smaller one makes room for the largest
    // offset of the table, 1000 rows.
    d.Height.value = 1000;
    board.ctx()->fpga_binning_vertical = c.fpga_v;
    ASSERT_EQ(board.cam().slots().SetOffsetY(board.ctx(), c.offset), GC_ERR_SUCCESS);
    EXPECT_EQ(board.SensorRows(kOffsetLow, kOffsetHigh), c.first_row);
    EXPECT_EQ(d.OffsetY.value, c.offset);
    EXPECT_EQ(board.ctx()->absolute_offset_y, c.absolute_y);
    // The height's range follows the new offset.
    EXPECT_EQ(d.Height.max, d.HeightMax.value - c.offset);
  }
}

// ---------------------------------------------------------------------------
// Height

TEST(X4G3Height, SensorWindowReadoutRowsCropperAndOffsetsByArea) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mode;
    uint32_t area;
    uint32_t fpga_v;
    uint32_t height;
    // For the active area this is height x FPGA binning plus the mode's extra rows: 1000 x 2 + 4 =
    // 2004. For the full array the top rows are subtracted instead, since the height already
    // contains them: 6422 - 34 = 6388.
    uint32_t sensor_window;  // registers 8 and 9
    // Counts the rows the sensor sends, top rows included: 1000 x 2 + 34 + 4 = 2038 for the active
    // area. With the full array it is the height itself, so it exceeds the sensor window by
    // exactly the top rows.
    uint32_t readout_rows;   // register 85
  };
  const Case cases[] = {
      // Active: the extra rows after the image; the readout adds the top.
      {"IMX455 active", kImx455, 1, kActive, 1, 6380, 6380 + 4, 6380 + 34 + 4},
      // Active and masked: the sensor's window leaves the top rows out.
      {"IMX455 active and masked", kImx455, 1, kFull, 1, 6422, 6422 - 34, 6422},
      {"IMX455 FPGA binning 2", kImx455, 1, kActive, 2, 1000, 2000 + 4, 2000 + 34 + 4},
      {"IMX411 mode 3", kImx411, 3, kActive, 1, 1000, 1000 + 4, 1000 + 46 + 4},
      {"IMX461 mode 4 active and masked", kImx461, 4, kFull, 1, 2000, 2000 - 29, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.type, c.mode);
    SAL_CameraDefinition& d = board.def();
    d.ImageArea.value = c.area;
    board.ctx()->fpga_binning_vertical = c.fpga_v;
    // The sensor's whole write list is compared below, so nothing logged before SetHeight may
    // remain in it.
    board.cam().ClearLogs();
    ASSERT_EQ(board.cam().slots().SetHeight(board.ctx(), c.height), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Height.value, c.height);
    // The latch first, then the window.
    const std::vector<fakehw::SensorChip::WriteRecord> expected = {
        {kHeightLatch, 1},
        {kHeightLow, static_cast<uint8_t>(c.sensor_window & 0xFF)},
        {kHeightHigh, static_cast<uint8_t>(c.sensor_window >> 8)}};
    EXPECT_EQ(board.cam().SensorWrites(), expected);
    EXPECT_EQ(board.cam().CameraWritesTo(kRegReadoutRows), std::vector<uint32_t>{c.readout_rows});
    // The cropper passes the plain image rows, without the top and extra rows that the readout
    // count includes.
    EXPECT_EQ(board.cam().CameraWritesTo(kRegCropperHeight),
              std::vector<uint32_t>{c.height * c.fpga_v});
    EXPECT_EQ(board.cam().CameraWritesTo(kRegCropper).size(), 1u);
    EXPECT_FALSE(board.cam().CameraWritesTo(kRegXvs).empty());
    // The absolute offsets of the mode and area (offsets 0 here).
    uint32_t expected_y = 0;
    if (c.area == kActive) {
      // Fits just the active cases above: 38 is IMX455 mode 1 and 50 is IMX411 mode 3. A new
      // active case with another sensor or mode needs its own value; IMX461 mode 3, for instance,
      // has 48.
      expected_y = c.type == kImx455 ? 38 : 50;  // the mode's v_skip
    }
    EXPECT_EQ(board.ctx()->absolute_offset_y, expected_y);
  }
}

// Fixes the order of the steps: the height is stored, the readout rows are written, then come the
// cropper window, the cropper height and the absolute offsets. A failure stops the sequence at
// that point and nothing is rolled back, so the new height and readout rows remain.
TEST(X4G3Height, FailingStepReturnedWithTheHeightStoredAndLaterStepsUndone) {
  Quiet quiet;
  Board board(kImx455);
  board.ctx()->absolute_offset_y = 0xDEAD;
  board.cam().board().FailNext(sal_common_test::kUnit, kRegCropper,
                               fakehw::Board::Access::kWrite);
  EXPECT_NE(board.cam().slots().SetHeight(board.ctx(), 3000), GC_ERR_SUCCESS);
  EXPECT_EQ(board.def().Height.value, 3000u);
  EXPECT_EQ(board.cam().CameraWritesTo(kRegReadoutRows), std::vector<uint32_t>{3000 + 34 + 4});
  EXPECT_TRUE(board.cam().CameraWritesTo(kRegCropperHeight).empty());
  EXPECT_EQ(board.ctx()->absolute_offset_y, 0xDEADu);
}

// ---------------------------------------------------------------------------
// OffsetY and Height: opened without sensor initialisation, refusals

TEST(X4G3Window, WithoutSensorInitialisationHeightStoresNothingButOffsetYStores) {
  Board board(kImx455);
  board.ctx()->sensor_init_disabled = 1;
  board.def().Height.value = 3000;  // a window that leaves room for the offset
  board.cam().ClearLogs();

  ASSERT_EQ(board.cam().slots().SetHeight(board.ctx(), 2000), GC_ERR_SUCCESS);
  // SetHeight answers success although it kept the old height. A caller has to read the value back
  // to learn that the request had no effect.
  EXPECT_EQ(board.def().Height.value, 3000u);
  EXPECT_TRUE(board.cam().SensorWrites().empty());
  EXPECT_TRUE(board.cam().CameraWritesTo(kRegReadoutRows).empty());
  EXPECT_TRUE(board.cam().CameraWritesTo(kRegCropper).empty());

  // The offset is stored, the sensor left alone.
  ASSERT_EQ(board.cam().slots().SetOffsetY(board.ctx(), 100), GC_ERR_SUCCESS);
  EXPECT_EQ(board.def().OffsetY.value, 100u);
  EXPECT_TRUE(board.cam().SensorWrites().empty());
}

TEST(X4G3Window, RefusedWhileAcquiringAndOnOtherSensorsWithoutWrites) {
  struct Case {
    const char* name;
    bool height;  // SetHeight, else SetOffsetY
    uint32_t type;
    bool acquiring;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"height acquiring", true, kImx455, true, GC_ERR_ACCESS_DENIED,
       "SAL_IMX4xx_X4G3_SetHeight ERROR: acquisition is running"},
      {"offset acquiring", false, kImx411, true, GC_ERR_ACCESS_DENIED,
       "SAL_IMX4xx_X4G3_SetOffsetY ERROR: acquisition is running"},
      {"height IMX811", true, kImx811, false, GC_ERR_INVALID_VALUE,
       "SAL_IMX4xx_X4G3_SetHeight ERROR: unsupported sensor type"},
      {"offset IMX811", false, kImx811, false, GC_ERR_INVALID_VALUE,
       "SAL_IMX4xx_X4G3_SetOffsetY ERROR: unsupported sensor type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.type);
    // Differs from the 1000 rows requested below, so a height stored in spite of the refusal would
    // be noticed.
    board.def().Height.value = 2000;
    board.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    board.cam().ClearLogs();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      r = c.height ? board.cam().slots().SetHeight(board.ctx(), 1000)
                   : board.cam().slots().SetOffsetY(board.ctx(), 100);
    });
    EXPECT_EQ(r, c.code);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(board.cam().SensorWrites().empty());
    EXPECT_EQ(board.def().Height.value, 2000u);
    EXPECT_EQ(board.def().OffsetY.value, 0u);
  }
}

// ---------------------------------------------------------------------------
// Default resolution

TEST(X4G3DefaultResolution, FullImageOfTheAreaBecomesTheWindow) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mode;
    uint32_t area;
    uint32_t width;
    uint32_t height;
    uint32_t min_height;
  };
  const Case cases[] = {
      {"IMX455 active", kImx455, 1, kActive, 9568, 6380, 2},
      {"IMX455 active and masked", kImx455, 1, kFull, 9600, 6422, 40},
      {"IMX455 mode 6 active", kImx455, 6, kActive, 3168, 2124, 6},
      {"IMX411 mode 4 active and masked", kImx411, 4, kFull, 4768, 3578, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.type, c.mode);
    SAL_CameraDefinition& d = board.def();
    d.ImageArea.value = c.area;
    // Stale offsets and an increment of 8 stand in for an earlier window. The new resolution must
    // reset them to 0, 0 and 2, or the full image would not fit behind the old offset.
    d.OffsetX.value = 64;
    d.OffsetY.value = 20;
    d.OffsetY.inc = 8;
    board.cam().ClearLogs();
    // The function takes the table row from its caller. The board is built in the same mode
    // because the OffsetY and Height slots it runs have no mode argument.
    const SAL_IMX4xx_X4G3_ReadoutMode* row = SAL_IMX4xx_X4G3_FindReadoutMode(c.type, c.mode);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(SAL_IM4xx_X4G3_SetDefaultResolution(board.ctx(), row), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Width.value, c.width);
    EXPECT_EQ(d.Height.value, c.height);
    EXPECT_EQ(d.WidthMax.value, c.width);
    EXPECT_EQ(d.WidthMax.max, c.width);
    EXPECT_EQ(d.HeightMax.value, c.height);
    EXPECT_EQ(d.HeightMax.max, c.height);
    EXPECT_EQ(d.SensorHeight.min, c.min_height);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(d.OffsetY.inc, 2u);
    // The slots ran: OffsetY (rows 6, 7) before Height (5, 8, 9), and the
    // readout height is the new one.
    std::vector<uint32_t> order;
    for (const auto& w : board.cam().SensorWrites()) order.push_back(w.address);
    EXPECT_EQ(order, (std::vector<uint32_t>{kOffsetLow, kOffsetHigh, kHeightLatch, kHeightLow,
                                            kHeightHigh}));
    // The full height already contains the top rows. For the active area they are added together
    // with the extra rows, for example 6380 + 34 + 4 = 6418 on the IMX455.
    const uint32_t readout = c.area == kFull ? c.height : c.height + row->top + row->extra;
    EXPECT_EQ(board.cam().CameraWritesTo(kRegReadoutRows), std::vector<uint32_t>{readout});
  }
}

TEST(X4G3DefaultResolution, NullRowRefused) {
  Quiet quiet;
  Board board(kImx455);
  EXPECT_EQ(SAL_IM4xx_X4G3_SetDefaultResolution(board.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  // 9600 is the unbinned full width from the Board constructor, so the refusal came before any
  // field changed.
  EXPECT_EQ(board.def().Width.value, 9600u);
}

// ---------------------------------------------------------------------------
// UpdateSensorMode

TEST(X4G3ModeChange, BinningChoosesTheModeRangesAndWindow) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mode_before;
    // Applied to both axes. Factor 1 keeps mode 1 or 2 when the sensor is in one of them and
    // returns to mode 1 from a binned mode; 2 and 3 choose the binned mode of the sensor.
    uint32_t binning;
    uint32_t area;
    uint32_t mode;
    uint32_t parallel_adc_max;
    uint32_t depth_min;
    uint32_t depth_max;
    // The expected register value under the mask of bit 2, hence 4 or 0 and not 1 or 0. In this
    // table it is 0 for mode 3 of the IMX411 and IMX461.
    uint32_t reg64_bit2;
    uint32_t width;
    uint32_t height;
    uint32_t absolute_x;
    uint32_t absolute_y;
  };
  const Case cases[] = {
      {"IMX455 2x2", kImx455, 1, 2, kActive, 4, 0, 12, 12, 4, 4768, 3190, 22, 16},
      {"IMX455 3x3", kImx455, 1, 3, kActive, 6, 0, 12, 12, 4, 3168, 2124, 20, 12},
      {"IMX455 unbinned keeps mode 2", kImx455, 2, 1, kActive, 2, 1, 12, 16, 4, 9568, 6380, 28,
       38},
      {"IMX455 unbinned from 2x2", kImx455, 4, 1, kFull, 1, 1, 12, 16, 4, 9600, 6422, 0, 0},
      {"IMX411 2x2", kImx411, 1, 2, kActive, 3, 0, 12, 16, 0, 7072, 5320, 40, 50},
      {"IMX411 3x3", kImx411, 1, 3, kActive, 4, 0, 12, 12, 4, 4704, 3544, 32, 32},
      {"IMX411 unbinned from 3x3", kImx411, 4, 1, kActive, 1, 1, 12, 16, 4, 14176, 10640, 64,
       100},
      {"IMX461 2x2", kImx461, 1, 2, kActive, 3, 0, 12, 16, 0, 5824, 4370, 20, 48},
      {"IMX461 3x3 active and masked", kImx461, 2, 3, kFull, 4, 0, 12, 12, 4, 3904, 2942, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.type, c.mode_before);
    SAL_CameraDefinition& d = board.def();
    d.ImageArea.value = c.area;
    d.BinningHorizontal.value = c.binning;
    d.BinningVertical.value = c.binning;
    d.OffsetY.value = 10;
    // Bit 8 stands for the bits the handler must preserve. Bits 1 and 2 start set, so the cases
    // that expect bit 2 to be 0 prove that it gets cleared.
    board.cam().SetCameraReg(kReg64, 0x100 | 0x6);
    ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(board.Mode(), c.mode);
    EXPECT_EQ(d.ParallelADC.max, c.parallel_adc_max);
    EXPECT_EQ(d.SensorBitDepth.min, c.depth_min);
    // The mask 0x104 leaves bit 1 out, so this test does not fix what the mode change does to that
    // bit.
    EXPECT_EQ(d.SensorBitDepth.max, c.depth_max);
    // Bit 2 from the mode, the bits outside 1 and 2 kept.
    EXPECT_EQ(board.cam().CameraReg(kReg64) & 0x104, 0x100 | c.reg64_bit2);
    EXPECT_EQ(d.Width.value, c.width);
    EXPECT_EQ(d.Height.value, c.height);
    EXPECT_EQ(d.WidthMax.value, c.width);
    EXPECT_EQ(d.HeightMax.value, c.height);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(board.ctx()->absolute_offset_x, c.absolute_x);
    EXPECT_EQ(board.ctx()->absolute_offset_y, c.absolute_y);
  }
}

TEST(X4G3ModeChange, BlackLevelFollowsTheBitDepth) {
  struct Case {
    uint32_t type;
    uint32_t depth;
    // One less than a sixteenth of the value range: 65536 / 16 - 1 = 4095 at 16 bits, 16384 / 16 -
    // 1 = 1023 at 14 and 4096 / 16 - 1 = 255 at 12.
    uint32_t black_level;
  };
  const Case cases[] = {
      {kImx411, 16, 4095}, {kImx455, 14, 1023}, {kImx461, 14, 1023}, {kImx455, 12, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " at " << c.depth << " bits");
    Board board(c.type);
    board.def().SensorBitDepth.value = c.depth;
    // None of the expected levels, so the handler has to replace it for the test to pass.
    board.def().SensorBlackLevelOffsetRaw.value = 7;
    ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(board.def().SensorBlackLevelOffsetRaw.value, c.black_level);
    // What the sensor holds reads back the same.
    uint32_t programmed = 0;
    ASSERT_EQ(board.cam().slots().GetSensorBlackLevelOffsetRaw(board.ctx(), &programmed),
              GC_ERR_SUCCESS);
    EXPECT_EQ(programmed, c.black_level);
  }
}

TEST(X4G3ModeChange, TrainsOnlyWhenTheModeChanges) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t mode_before;
    uint32_t binning;
    bool sensor_init_disabled;
    // Trainings counted since the board was built, so the 0 cases also show that building it
    // trains nothing.
    int trainings;
  };
  const Case cases[] = {
      {"IMX455 unbinned in mode 1", kImx455, 1, 1, false, 0},
      {"IMX455 unbinned in mode 2", kImx455, 2, 1, false, 0},
      {"IMX455 to 2x2", kImx455, 1, 2, false, 1},
      {"IMX455 2x2 again", kImx455, 4, 2, false, 0},
      {"IMX411 unbinned from 2x2", kImx411, 3, 1, false, 1},
      {"IMX461 to 3x3", kImx461, 1, 3, false, 1},
      // Opened without sensor initialisation: never.
      {"IMX461 to 3x3 without sensor initialisation", kImx461, 1, 3, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.type, c.mode_before);
    board.def().BinningHorizontal.value = c.binning;
    board.def().BinningVertical.value = c.binning;
    board.ctx()->sensor_init_disabled = c.sensor_init_disabled ? 1 : 0;
    ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(board.cam().Trainings(), c.trainings);
  }
}

// A mode change that fails after the sensor took the new mode still trains
// the link for it and answers the failure. The same change again finds the
// mode unchanged, but trains after its steps all the same (they undo part of
// a training), so it ends as a change that never failed.
TEST(X4G3ModeChange, AFailureAfterTheNewModeStillTrainsTheLink) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t failing_register;  // a camera register write that fails once
  };
  const Case cases[] = {
      {"IMX455: cropper", kImx455, kRegCropper},
      {"IMX455: register 64", kImx455, kReg64},
      {"IMX411: readout rows", kImx411, kRegReadoutRows},
      {"IMX461: XVS period", kImx461, kRegXvs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Board board(c.type, 1);
    board.def().BinningHorizontal.value = 2;
    board.def().BinningVertical.value = 2;
    // Fails a single write, so the first call breaks off after the mode change and the second one
    // can run to its end.
    board.cam().board().FailNext(sal_common_test::kUnit, c.failing_register,
                                 fakehw::Board::Access::kWrite);
    EXPECT_NE(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
    EXPECT_NE(board.Mode(), 1u);
    EXPECT_EQ(board.cam().Trainings(), 1);

    // The chip already holds the new mode here, so comparing modes alone would find nothing to do.
    // The training still due has to be remembered from the failed call until a call succeeds.
    ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(board.cam().Trainings(), 2);
    // Once it succeeded, the next unchanged mode trains no more.
    ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(board.cam().Trainings(), 2);
  }
}

// A mode change refused before the sensor's mode changed trains nothing.
TEST(X4G3ModeChange, AFailureBeforeTheNewModeDoesNotTrain) {
  Quiet quiet;
  Board board(kImx455, 1);
  board.def().BinningHorizontal.value = 2;
  board.def().BinningVertical.value = 2;
  // Fails the write of the mode register on the sensor itself, unlike the camera register failures
  // of the test before. The sensor stays in mode 1 and the link still fits it.
  board.cam().chip().FailNextWrite(kMode);
  EXPECT_NE(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(board.Mode(), 1u);
  EXPECT_EQ(board.cam().Trainings(), 0);
}

// A change that keeps the sensor's mode trains nothing, also when one of its
// steps failed: the retry finds no training due.
TEST(X4G3ModeChange, AFailedChangeWithinTheModeTrainsNothingAfterwards) {
  Quiet quiet;
  Board board(kImx455, 1);
  // Binning is left at 1, so the mode stays 1 while the cropper step fails. This separates a
  // failed step from a training that is due: only a changed mode may leave one behind.
  board.cam().board().FailNext(sal_common_test::kUnit, kRegCropper,
                               fakehw::Board::Access::kWrite);
  EXPECT_NE(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(board.Mode(), 1u);
  ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(board.cam().Trainings(), 0);
}

TEST(X4G3ModeChange, FpgaBinningRedoesTheWindowOfTheCameraLogic) {
  Board board(kImx455);
  board.ctx()->fpga_binning_horizontal = 2;
  board.ctx()->fpga_binning_vertical = 2;
  ASSERT_EQ(board.cam().slots().UpdateSensorMode(board.ctx()), GC_ERR_SUCCESS);
  // The camera logic halves the unbinned active image (in whole increments)
  // and the cropper passes the sensor rows of the halved height.
  const SAL_CameraDefinition& d = board.def();
  // Subtracting the remainder rounds the halved size down to a whole increment: 9568 / 2 = 4784
  // would stay 4784 with an increment of 16.
  EXPECT_EQ(d.Width.value, 9568u / 2 - (9568u / 2) % d.Width.inc);
  EXPECT_EQ(d.Height.value, 6380u / 2 - (6380u / 2) % d.Height.inc);
  // Stops the test when nothing was written, because back() on an empty vector is undefined.
  ASSERT_FALSE(board.cam().CameraWritesTo(kRegCropperHeight).empty());
  // The last write counts, since the register may be written more than once during the change. Its
  // value derives from the rounded height, so it can be below the 6380 rows of the unbinned image.
  EXPECT_EQ(board.cam().CameraWritesTo(kRegCropperHeight).back(), d.Height.value * 2);
}

TEST(X4G3ModeChange, RefusalsNameTheHandlerAndLeaveTheSensorAlone) {
  struct Case {
    const char* name;
    uint32_t binning_h;
    uint32_t binning_v;
    uint32_t decimation_h;
    uint32_t decimation_v;
    bool acquiring;
    int32_t code;
    const char* words;  // after the handler's name
  };
  // The binning cases show the order of the checks. With 2x3 the horizontal factor is accepted and
  // the vertical one is refused for not matching it; with 4x4 the horizontal check already fails,
  // so its message appears.
  const Case cases[] = {
      {"acquiring", 1, 1, 1, 1, true, GC_ERR_ACCESS_DENIED, " ERROR: acquisition is running"},
      {"decimation h", 1, 1, 2, 1, false, GC_ERR_INVALID_PARAMETER,
       " Error: Invalid horizontal decimation"},
      {"decimation v", 1, 1, 1, 2, false, GC_ERR_INVALID_PARAMETER,
       " Error: Invalid vertical decimation"},
      {"binning 2x3", 2, 3, 1, 1, false, GC_ERR_INVALID_PARAMETER,
       " Error: Invalid vertical binning"},
      {"binning 4x4", 4, 4, 1, 1, false, GC_ERR_INVALID_PARAMETER,
       " Error: Invalid horizontal binning"},
  };
  for (uint32_t type : {kImx411, kImx455, kImx461}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << type << " " << c.name);
      Board board(type);
      SAL_CameraDefinition& d = board.def();
      d.BinningHorizontal.value = c.binning_h;
      d.BinningVertical.value = c.binning_v;
      d.DecimationHorizontal.value = c.decimation_h;
      d.DecimationVertical.value = c.decimation_v;
      board.ctx()->acquisition_running = c.acquiring ? 1 : 0;
      // Kept for the comparison after the call: a refused change must not have adjusted the ranges
      // for the mode it did not enter.
      const uint32_t depth_max = d.SensorBitDepth.max;
      board.cam().ClearLogs();
      int32_t r = 0;
      const std::string log =
          kvtest::LoggedAt(4, [&] { r = board.cam().slots().UpdateSensorMode(board.ctx()); });
      EXPECT_EQ(r, c.code);
      // The prefix differs by sensor while the words after it are shared, so a handler that logs
      // another sensor's name fails here.
      EXPECT_NE(log.find(std::string(UpdateNameOf(type)) + c.words), std::string::npos) << log;
      EXPECT_TRUE(board.cam().SensorWritesTo(kMode).empty());
      EXPECT_EQ(d.SensorBitDepth.max, depth_max);
      EXPECT_EQ(board.cam().Trainings(), 0);
    }
  }
}

}  // namespace
}  // namespace test_imx4xx_x4g3_modes_test
