// IMX927 sensor file: the timing tables (HMAX, VMAX, GMRWT) and their
// classes, the GMRWT registers, the readout modes of every binning and
// decimation combination, the window height and start row, the bit depth,
// the sensor test pattern and the register program, on the kit's IMX927
// camera.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "tests/Layers/SAL/imx927_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"

namespace test_imx927_modes_test {
namespace {

using imx927_test::Imx927Camera;
using imx927_test::kPcieBoard;
using imx927_test::kPcieBoard2;
using imx927_test::ProgramRows;
using imx927_test::Quiet;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Binning and decimation of a case (patterns 1 mono, 2 Bayer).
struct Readout {
  // The case tables below fill this struct by position (bh, bv, dh, dv, dh_pattern, dv_pattern),
  // so reordering the fields would silently change what the rows mean. An empty {} keeps these
  // defaults of 1, which is the full readout.
  uint32_t bh = 1;
  uint32_t bv = 1;
  uint32_t dh = 1;
  uint32_t dv = 1;
  uint32_t dh_pattern = 1;
  uint32_t dv_pattern = 1;
};

// Stores the factors straight into the value fields of the definition, so no setter runs and
// nothing checks them. That is what lets the invalid-factor cases put a 3 or a 0 in place, and it
// means no register changes until the function under test is called.
void SetReadout(SAL_CameraDefinition& d, const Readout& r) {
  d.BinningHorizontal.value = r.bh;
  d.BinningVertical.value = r.bv;
  d.DecimationHorizontal.value = r.dh;
  d.DecimationVertical.value = r.dv;
  d.DecimationHorizontalPattern.value = r.dh_pattern;
  d.DecimationVerticalPattern.value = r.dv_pattern;
}

// Only the writes to the given addresses, in order.
Writes Only(const Writes& all, std::initializer_list<uint32_t> addresses) {
  // The result keeps the order of the write log, not the order of the address list, so comparing
  // it with a literal list also checks the sequence of the writes. An address listed twice would
  // copy its writes twice.
  Writes out;
  for (const auto& w : all) {
    for (uint32_t a : addresses) {
      if (w.first == a) out.push_back(w);
    }
  }
  return out;
}

// ---- timing tables ----

struct HmaxCase {
  const char* name;
  Readout readout;
  uint32_t bit_depth;
  uint32_t interface_type;
  uint32_t expected;
};

// HMAX follows the horizontal readout: binning H or mono decimation H gives class 3, Bayer
// decimation H gives class 2, and vertical factors leave class 1. The value then depends on bit
// depth and interface variant, for example 190 for class 1 at 12 bits on variant 0 but 72 at 8
// bits on variant 2.
TEST(Imx927TimingTables, HmaxByLineClassDepthAndVariant) {
  const HmaxCase cases[] = {
      {"class 1, 12 bits, variant 0", {}, 12, kPcieBoard, 190},
      {"class 1, 8 bits, variant 2", {}, 8, kPcieBoard2, 72},
      {"class 3 by binning, 10 bits", {2, 1, 1, 1, 1, 1}, 10, kPcieBoard, 86},
      {"class 3 by mono decimation, variant 2", {1, 1, 2, 1, 1, 1}, 12, kPcieBoard2, 56},
      {"class 2 by Bayer decimation", {1, 1, 2, 1, 2, 1}, 12, kPcieBoard, 111},
      {"class 2, 10 bits, variant 2", {1, 1, 2, 1, 2, 1}, 10, kPcieBoard2, 79},
      {"vertical reduction keeps class 1", {1, 2, 1, 2, 1, 1}, 8, kPcieBoard, 132},
  };
  for (const HmaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new camera for each case, so that factors and depth set by an earlier row cannot leak into
    // this one.
    Imx927Camera cam({.interface_type = c.interface_type});
    SetReadout(cam.def(), c.readout);
    cam.def().SensorBitDepth.value = c.bit_depth;
    // Starts at a value that no row expects, so a call that answers success without filling the
    // output is noticed.
    uint32_t hmax = 1;
    EXPECT_EQ(SAL_IMX927_GetHMAX(cam.ctx(), &hmax), GC_ERR_SUCCESS);
    EXPECT_EQ(hmax, c.expected);
  }
}

struct VmaxCase {
  const char* name;
  Readout readout;
  uint32_t bit_depth;
  uint32_t interface_type;
  uint32_t expected_class;
  uint32_t expected;
};

// VMAX uses its own classes, driven mainly by the vertical readout. Classes 2, 3 and 4 reduce the
// rows and come out near half of the full frame (5272 or 5312 against 10452), while class 5,
// binning H alone, still reads all rows and stays at 10544. A vertical reduction therefore has to
// be recognised before binning H is taken as class 5.
TEST(Imx927TimingTables, VmaxClassesOneToFive) {
  const VmaxCase cases[] = {
      {"class 1: full readout", {}, 12, kPcieBoard, 1, 10452},
      {"class 1, variant 2", {}, 8, kPcieBoard2, 1, 10500},
      {"class 3: both binnings", {2, 2, 1, 1, 1, 1}, 8, kPcieBoard2, 3, 5408},
      // Horizontal binning with mono vertical decimation is class 3, not 5.
      {"class 3: binning H with mono decimation V", {2, 1, 1, 2, 1, 1}, 12, kPcieBoard, 3, 5312},
      {"class 5: horizontal binning only", {2, 1, 1, 1, 1, 1}, 12, kPcieBoard2, 5, 10544},
      {"class 3: mono vertical decimation", {1, 1, 1, 2, 1, 1}, 10, kPcieBoard, 3, 5312},
      {"class 4: vertical binning only", {1, 2, 1, 1, 1, 1}, 8, kPcieBoard, 4, 5264},
      {"class 2: Bayer vertical decimation", {1, 1, 1, 2, 1, 2}, 12, kPcieBoard, 2, 5272},
      {"class 2, 10 bits, variant 2", {1, 1, 1, 2, 1, 2}, 10, kPcieBoard2, 2, 5292},
  };
  for (const VmaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx927Camera cam({.interface_type = c.interface_type});
    SetReadout(cam.def(), c.readout);
    cam.def().SensorBitDepth.value = c.bit_depth;
    // The class is checked apart from the value, so a failure shows whether the classification or
    // the table row is at fault.
    EXPECT_EQ(SAL_IMX927_VmaxClass(cam.ctx()), c.expected_class);
    uint32_t vmax = 1;
    EXPECT_EQ(SAL_IMX927_GetVMAX(cam.ctx(), &vmax), GC_ERR_SUCCESS);
    EXPECT_EQ(vmax, c.expected);
  }
}

TEST(Imx927TimingTables, RowsServeOnlyTheirLaneCountAndDepth) {
  Imx927Camera cam;
  Quiet quiet;
  uint32_t value = 1;
  // Another lane count: no HMAX or VMAX row (0, still answered), no GMRWT
  // row (-1003, outputs untouched).
  cam.def().SensorOutputChannelCount.value = 4;
  EXPECT_EQ(SAL_IMX927_GetHMAX(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0u);
  // The HMAX call has just left 0 here. Without this reset the VMAX check for 0 would hold even if
  // the function wrote nothing.
  value = 1;
  EXPECT_EQ(SAL_IMX927_GetVMAX(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0u);
  uint32_t g[3] = {7, 7, 7};
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), &g[0], &g[1], &g[2]), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(g[0], 7u);
  // A depth the tables do not have.
  cam.def().SensorOutputChannelCount.value = 8;
  // With the lane count back at 8, the depth is the only thing left that can make the lookup miss.
  cam.def().SensorBitDepth.value = 11;
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), &g[0], &g[1], &g[2]), GC_ERR_NOT_IMPLEMENTED);
}

// Covers the two ways the GMRWT lookup fails: a missing row answers GC_ERR_NOT_IMPLEMENTED, and a
// null pointer answers GC_ERR_INVALID_PARAMETER with a message that names the parameter.
TEST(Imx927TimingTables, GmrwtNotFoundAndNullOutputsAreReported) {
  Imx927Camera cam;
  uint32_t g[3] = {};
  cam.def().SensorBitDepth.value = 11;
  sal_test::LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), &g[0], &g[1], &g[2]), GC_ERR_NOT_IMPLEMENTED);
  // Back to a depth that has a row, so the calls below can fail only because of their null
  // argument.
  cam.def().SensorBitDepth.value = 12;
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), nullptr, &g[1], &g[2]),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), &g[0], nullptr, &g[2]),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), &g[0], &g[1], nullptr),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX927_GetGMRWT_Values(nullptr, &g[0], &g[1], &g[2]), GC_ERR_INVALID_PARAMETER);
  // The log is taken once into a string because several messages are searched in it.
  const std::string text = log.Take();
  EXPECT_NE(text.find("SAL_IMX927_GetGMRWT_Values: Error - values not found\n"),
            std::string::npos);
  // The searched text stops at "Line:", so the test does not depend on the source line number that
  // the message goes on to print.
  for (const char* name : {"gmrwt_value", "gmtwt_value", "gsdly_value", "ctx"}) {
    EXPECT_NE(text.find(std::string("kvFGenTL Fatal error: ") + name +
                        " is zero in:../Layers/SAL/B/SAL_IMX927_Handlers "
                        "SAL_IMX927_GetGMRWT_Values/Line:"),
              std::string::npos)
        << name;
  }
}

struct GmrwtCase {
  const char* name;
  Readout readout;
  uint32_t bit_depth;
  uint32_t interface_type;
  // The three values as the getter returns them. GMRWT and GSDLY go unchanged to 0x02E8 and
  // 0x02E4, while GMTWT is shifted left by 4 and split over 0x02E9 and 0x02EA: 8 becomes 0x80 and
  // 0x00, and 16 becomes 0x100, so 0x00 and 0x01.
  uint32_t gmrwt, gmtwt, gsdly;
  // Registers 0x02E8, 0x02E9, 0x02EA, 0x02E4 and camera register 88.
  uint32_t r2e8, r2e9, r2ea, r2e4, reg88;
};

// Checks the lookup and the register update against the same row, so that the values from
// SAL_IMX927_GetGMRWT_Values can be followed into the sensor bytes and the camera register that
// SAL_IMX927_UpdateGMRWT_Values writes.
TEST(Imx927TimingTables, GmrwtValuesAndRegistersByVariant) {
  const GmrwtCase cases[] = {
      {"class 1, 12 bits, variant 0", {}, 12, kPcieBoard, 4, 8, 6, 4, 0x80, 0x00, 6, 12 << 8},
      {"class 1, 12 bits, variant 2", {}, 12, kPcieBoard2, 12, 6, 10, 12, 0x60, 0x00, 10,
       18 << 8},
      // GMTWT 16: its bits 4-11 go to 0x02EA.
      {"class 2, 10 bits, variant 0", {1, 1, 1, 2, 1, 2}, 10, kPcieBoard, 8, 16, 12, 8, 0x00,
       0x01, 12, 24 << 8},
      {"class 3 by binning, 8 bits, variant 2 (bit 16)", {2, 1, 1, 1, 1, 1}, 8, kPcieBoard2, 20,
       10, 12, 20, 0xA0, 0x00, 12, 30 << 8 | 1 << 16},
      {"class 3 by mono decimation V, 8 bits", {1, 1, 1, 2, 1, 1}, 8, kPcieBoard, 6, 10, 6, 6,
       0xA0, 0x00, 6, 16 << 8},
      {"mono decimation H sets bit 16", {1, 1, 2, 1, 1, 1}, 12, kPcieBoard, 4, 8, 6, 4, 0x80,
       0x00, 6, 12 << 8 | 1 << 16},
      {"Bayer decimation H leaves bit 16", {1, 1, 2, 1, 2, 1}, 12, kPcieBoard, 4, 8, 6, 4, 0x80,
       0x00, 6, 12 << 8},
  };
  for (const GmrwtCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx927Camera cam({.interface_type = c.interface_type});
    SetReadout(cam.def(), c.readout);
    cam.def().SensorBitDepth.value = c.bit_depth;
    uint32_t g[3] = {};
    // Asserts rather than expects, because the register checks below mean little when the case has
    // no table row.
    ASSERT_EQ(SAL_IMX927_GetGMRWT_Values(cam.ctx(), &g[0], &g[1], &g[2]), GC_ERR_SUCCESS);
    EXPECT_EQ(g[0], c.gmrwt);
    EXPECT_EQ(g[1], c.gmtwt);
    EXPECT_EQ(g[2], c.gsdly);
    ASSERT_EQ(SAL_IMX927_UpdateGMRWT_Values(cam.ctx()), GC_ERR_SUCCESS);
    // Compares the complete sensor log, so an additional write or another order fails too; 0x02E4
    // comes last although its address is the lowest.
    EXPECT_EQ(cam.SensorWrites(),
              (Writes{{0x02E8, c.r2e8}, {0x02E9, c.r2e9}, {0x02EA, c.r2ea}, {0x02E4, c.r2e4}}));
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX927_REG_READ_TIMING), std::vector<uint32_t>{c.reg88});
  }
}

// ---- readout modes ----

struct ModeCase {
  const char* name;
  Readout readout;
  uint32_t image_area;
  uint32_t color_filter;
  // The sensor size is the area before reduction and the maxima are what remains after it. In the
  // masked area with binning H and V, 10240 x 10304 becomes 5120 x 5152.
  uint32_t sensor_width, sensor_height, width_max, height_max;
  // Pixels per line on the link, which can exceed the width the user sees: 10272 for a width of
  // 10240 and 5136 for 5120. In the full masked area both are 10272.
  uint32_t line_width;
  // The mode code before scaling; the register receives eight times this number, so code 4 is
  // written as 32.
  uint32_t mode_code;
  // Inputs of the register formulas checked in the loop. f selects bit 2 of SAL_IMX927_READOUT, g
  // gives 0x043C = 2g + 1 and 0x043E = 4g + 3, k goes to 0x071F as it is, and j gives 0x0721 = 4j
  // + 1 and 0x0746 = j. For g = 12 and j = 50 that makes 25, 51, 201 and 50.
  uint32_t f, g, k, j;
  // Expected as a whole word. In these rows its low 16 bits equal width_max / 32: 0x0140 is 320
  // for 10240, 0x00A0 is 160 for 5120 and 0x0141 is 321 for 10272.
  uint32_t reg94;
  uint32_t region_height;
};

// Runs one mode update per combination and follows it through the definition fields, the sensor
// registers, the camera registers and the regions. Close neighbours in the table matter: mono and
// Bayer decimation share mode code 1 but differ in f and g, and mono decimation V alone has f = 0
// where decimation in both directions has f = 1.
TEST(Imx927ReadoutMode, EveryBinningAndDecimationCombination) {
  const ModeCase cases[] = {
      {"full, mono", {}, 0, 1, 10240, 10240, 10240, 10240, 10272, 0, 1, 12, 8, 50, 0x36040140,
       10240},
      {"full, colour", {}, 0, 2, 10240, 10240, 10240, 10240, 10272, 0, 0, 12, 8, 50, 0x36040140,
       10240},
      {"binning H", {2, 1, 1, 1, 1, 1}, 0, 1, 10240, 10240, 5120, 10240, 5136, 4, 1, 8, 4, 25,
       0x360200A0, 10240},
      {"binning V", {1, 2, 1, 1, 1, 1}, 0, 1, 10240, 10240, 10240, 5120, 10272, 3, 1, 8, 4, 50,
       0x33040140, 5120},
      {"binning H and V", {2, 2, 1, 1, 1, 1}, 0, 1, 10240, 10240, 5120, 5120, 5136, 2, 1, 6, 8, 50,
       0x330200A0, 5120},
      {"mono decimation H and V", {1, 1, 2, 2, 1, 1}, 0, 1, 10240, 10240, 5120, 5120, 5136, 1, 1,
       6, 8, 50, 0x330200A0, 5120},
      {"Bayer decimation H and V", {1, 1, 2, 2, 2, 2}, 0, 2, 10240, 10240, 5120, 5120, 5136, 1, 0,
       8, 8, 50, 0x330200A0, 5120},
      {"decimation V only", {1, 1, 1, 2, 1, 1}, 0, 1, 10240, 10240, 10240, 5120, 10272, 1, 0, 8, 8,
       50, 0x33040140, 5120},
      {"masked area, full", {}, 1, 1, 10272, 10368, 10272, 10368, 10272, 0, 1, 12, 8, 50,
       0x10000141, 10368},
      {"masked area, binning H and V", {2, 2, 1, 1, 1, 1}, 1, 1, 10240, 10304, 5120, 5152, 5136, 2,
       1, 6, 8, 50, 0x316200A0, 5152},
      {"masked area, binning V", {1, 2, 1, 1, 1, 1}, 1, 1, 10272, 10304, 10272, 5152, 10272, 3, 1,
       8, 4, 50, 0x10000141, 5152},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx927Camera cam;
    SAL_CameraDefinition& d = cam.def();
    SetReadout(d, c.readout);
    d.ImageArea.value = c.image_area;
    d.PixelColorFilter.value = c.color_filter;
    // Offsets other than zero, so that the update's reset of both to 0 can be seen.
    d.OffsetX.value = 64;
    d.OffsetY.value = 64;
    cam.SetSensorReg(SAL_IMX927_READOUT, c.f != 0 ? 0x11 : 0x15);  // bit 2 the other way
    // Bits 0, 1 and 13 are set beforehand. The update has to clear 1 and 13 but keep bit 0, so the
    // check for 0x0005 also shows that the register is modified rather than overwritten.
    cam.SetCameraReg(SAL_IMX927_REG_CONTROL, 0x2003);
    // Stale contents in region 3, which the update must replace with the minimum height, offset 0
    // and mode 0.
    cam.ctx()->regions[3] = {999, 5, 1};
    // Drops what the preparation may have logged, so the exact write lists below hold only the
    // mode update.
    cam.ClearLogs();

    ASSERT_EQ(SAL_IMX927_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);

    EXPECT_EQ(d.SensorWidth.value, c.sensor_width);
    EXPECT_EQ(d.SensorWidth.max, c.sensor_width);
    EXPECT_EQ(d.SensorHeight.value, c.sensor_height);
    EXPECT_EQ(d.SensorHeight.max, c.sensor_height);
    // Value, min and max all take the same number: the maximum size is a fixed result of the mode
    // and leaves no range to choose from.
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.WidthMax.min, c.width_max);
    EXPECT_EQ(d.WidthMax.max, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(d.HeightMax.min, c.height_max);
    EXPECT_EQ(d.HeightMax.max, c.height_max);
    // The window is opened to the full size of the new mode, whatever size was set before.
    EXPECT_EQ(d.Width.value, c.width_max);
    EXPECT_EQ(d.Height.value, c.height_max);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(cam.ctx()->slvs_ec_line_length, c.line_width);

    const Writes all = cam.SensorWrites();
    // The line width is written low byte first, and twice, to 0x02D0/0x02D1 and 0x02D2/0x02D3.
    // 10272 is 0x2820, giving 0x20 and 0x28; 5136 is 0x1410, giving 0x10 and 0x14.
    const uint32_t lo = c.line_width & 0xFF;
    const uint32_t hi = c.line_width >> 8;
    EXPECT_EQ(Only(all, {0x02D0, 0x02D1, 0x02D2, 0x02D3}),
              (Writes{{0x02D0, lo}, {0x02D1, hi}, {0x02D2, lo}, {0x02D3, hi}}));
    EXPECT_EQ(cam.SensorWritesTo(SAL_IMX927_MODE_CODE), std::vector<uint32_t>{8 * c.mode_code});
    // Only bit 2 may differ from the seeded value; the other bits of 0x11 have to survive the
    // update.
    EXPECT_EQ(cam.SensorReg(SAL_IMX927_READOUT), c.f != 0 ? 0x15u : 0x11u);
    EXPECT_EQ(Only(all, {0x043C, 0x043D, 0x043E, 0x043F, 0x071F, 0x0721, 0x0746}),
              (Writes{{0x043C, 2 * c.g + 1},
                      {0x043D, 0},
                      {0x043E, 4 * c.g + 3},
                      {0x043F, 0},
                      {0x071F, c.k},
                      {0x0721, 4 * c.j + 1},
                      {0x0746, c.j}}));
    // Register 64: bits 1 and 13 cleared, bit 2 set.
    EXPECT_EQ(cam.CameraReg(SAL_IMX927_REG_CONTROL), 0x0005u);
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX927_REG_CROPPER_SETUP), std::vector<uint32_t>{c.reg94});
    // The height is combined with bit 21, so 10240 (0x2800) is expected as 0x202800.
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX927_REG_CROPPER_HEIGHT),
              std::vector<uint32_t>{0x200000u | c.height_max});
    // The window height reached the sensor through the SetHeight slot.
    EXPECT_FALSE(cam.SensorWritesTo(0x0326).empty());
    EXPECT_EQ(cam.ctx()->regions[0].height, c.region_height);
    EXPECT_EQ(cam.ctx()->regions[0].offset_y, 0u);
    EXPECT_EQ(cam.ctx()->regions[3].height, d.Height.min);
    EXPECT_EQ(cam.ctx()->regions[3].offset_y, 0u);
    EXPECT_EQ(cam.ctx()->regions[3].mode, 0u);
    EXPECT_EQ(d.RegionSelector.value, 0u);
  }
}

// Checks the last steps of the mode update, which depend on the line width and line class that the
// update itself has just set.
TEST(Imx927ReadoutMode, EndsWithPacketLengthAndLinePeriod) {
  Imx927Camera cam;
  SetReadout(cam.def(), {2, 1, 1, 1, 1, 1});
  // A period below every minimum: the line period comes out at the minimum
  // of the new line class.
  cam.def().SensorLinePeriod.value = 1.0f;
  // Lowers the stored minimum so that a period of 1.0 lies inside the range, leaving the timing of
  // the line class to set the limit.
  cam.def().SensorLinePeriod.min = 0.0f;
  ASSERT_EQ(SAL_IMX927_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  // The packet length follows the halved line (5136 pixels at 12 bits over
  // 8 lanes: 7704 bytes, 7712 in 16-byte steps, 964 per lane).
  EXPECT_EQ(cam.CameraWritesTo(82), std::vector<uint32_t>{964});
  // The line period of the new line class reached the sensor's HMAX last
  // (class 3 at 12 bits: 100 counts at least).
  const std::vector<uint32_t> hmax = cam.SensorWritesTo(SAL_IMX927_HMAX);
  ASSERT_FALSE(hmax.empty());
  // Class 1 at 12 bits would give 190 here, so 100 shows that the period was computed after the
  // binning took effect.
  EXPECT_EQ(hmax.back(), 100u);
}

struct InvalidCase {
  const char* name;
  Readout readout;
  const char* message;
};

// Each factor is rejected with its own message before the sensor or the camera sees a write, so a
// refused combination cannot leave a half-applied mode. The last row has valid values of 2 in the
// other three factors, so only the vertical decimation can be refused.
TEST(Imx927ReadoutMode, InvalidFactorsStopBeforeAnyWrite) {
  const InvalidCase cases[] = {
      {"binning H 3", {3, 1, 1, 1, 1, 1}, "Invalid horizontal binning"},
      {"binning V 0", {1, 0, 1, 1, 1, 1}, "Invalid vertical binning"},
      {"decimation H 4", {1, 1, 4, 1, 1, 1}, "Invalid horizontal decimation"},
      {"decimation V 3", {2, 2, 2, 3, 1, 1}, "Invalid vertical decimation"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx927Camera cam;
    SetReadout(cam.def(), c.readout);
    sal_test::LogCapture log(KV_DL_FATAL);
    EXPECT_EQ(SAL_IMX927_UpdateSensorMode(cam.ctx()), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.Take().find(std::string("SAL_IMX927_UpdateSensorMode Error: ") + c.message),
              std::string::npos);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_EQ(cam.CameraWriteCount(), 0u);
  }
}

// The mode code register is written once per mode update, which makes the number of its writes a
// count of the updates. Setting the area already in force answers success and writes nothing at
// all.
TEST(Imx927ReadoutMode, ImageAreaRunsTheModeOnlyWhenItChanges) {
  Imx927Camera cam;
  ASSERT_EQ(SAL_IMX927_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ImageArea.value, 1u);
  EXPECT_EQ(cam.def().WidthMax.value, 10272u);
  EXPECT_EQ(cam.def().HeightMax.value, 10368u);
  EXPECT_EQ(cam.SensorWritesTo(SAL_IMX927_MODE_CODE).size(), 1u);

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX927_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.CameraWriteCount(), 0u);
}

// A failed mode update keeps the old area stored: the retry of the same
// area runs the update and answers only when the sensor follows.
TEST(Imx927ReadoutMode, RetryAfterAFailedModeUpdateRunsTheUpdate) {
  Imx927Camera cam;
  // Makes the write of the mode code fail during the update that the next call starts.
  cam.chip().FailNextWrite(SAL_IMX927_MODE_CODE);
  {
    sal_test::LogCapture log(KV_DL_FATAL);
    EXPECT_NE(SAL_IMX927_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  }
  // If the new area were stored despite the failure, the retry would look like no change and skip
  // the update, leaving the sensor in the old mode.
  EXPECT_EQ(cam.def().ImageArea.value, 0u);

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX927_SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ImageArea.value, 1u);
  EXPECT_EQ(cam.def().WidthMax.value, 10272u);
  EXPECT_EQ(cam.def().HeightMax.value, 10368u);
  // One mode code write after the log was cleared: the retry really ran the update.
  EXPECT_EQ(cam.SensorWritesTo(SAL_IMX927_MODE_CODE).size(), 1u);
}

// ---- window ----

struct HeightCase {
  const char* name;
  uint32_t height;
  uint32_t image_area;
  uint32_t bv, dv;
  // Rows requested from the sensor: the height plus 32, or plus 16 with binning V or decimation V,
  // and in the masked area less the masked rows. For a height of 4000 this gives 4032 and 4016 in
  // the active area, 4000 - 96 + 32 = 3936 in the masked area and 4000 - 32 + 16 = 3984 there with
  // binning V.
  uint32_t window;  // 0x0326/0x0327
  // 2 for the rows with a height of 4000 and 0 for the full height.
  uint32_t partial;  // 0x0304
  uint32_t offset_y;
};

// Sets a height under several readouts and checks the window bytes, then 0x0304, then the start
// row that is written again. The factors go directly into the definition, so no mode update runs
// and the sensor log holds just what SAL_IMX927_SetHeight causes.
TEST(Imx927Window, HeightWritesTheSensorWindow) {
  const HeightCase cases[] = {
      {"4000 rows, active area", 4000, 0, 1, 1, 4032, 2, 0x0123},
      {"4000 rows, masked area", 4000, 1, 1, 1, 3936, 2, 0x0123},
      {"4000 rows, masked area, vertical binning", 4000, 1, 2, 1, 3984, 2, 0x0123},
      {"4000 rows, vertical decimation", 4000, 0, 1, 2, 4016, 2, 0x0123},
      {"full height", imx927_test::kActive, 0, 1, 1, imx927_test::kActive + 32, 0, 0},
  };
  for (const HeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx927Camera cam;
    SAL_CameraDefinition& d = cam.def();
    d.ImageArea.value = c.image_area;
    d.BinningVertical.value = c.bv;
    d.DecimationVertical.value = c.dv;
    // The start row must fit below the window the checks see.
    d.OffsetY.inc = 1;
    d.OffsetY.value = c.offset_y;
    // A stored height that differs from the requested one, so the check of d.Height.value shows
    // that the call stored its argument.
    d.Height.value = 64;
    ASSERT_EQ(SAL_IMX927_SetHeight(cam.ctx(), c.height), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Height.value, c.height);
    const Writes all = cam.SensorWrites();
    EXPECT_EQ(Only(all, {0x0326, 0x0327, 0x0304}),
              (Writes{{0x0326, c.window & 0xFF}, {0x0327, c.window >> 8}, {0x0304, c.partial}}));
    // The start row is written again after the window (through the slot).
    EXPECT_EQ(Only(all, {0x0322, 0x0323}),
              (Writes{{0x0322, c.offset_y & 0xFF}, {0x0323, c.offset_y >> 8}}));
  }
}

// In the masked image area the sensor reads the height less its masked
// rows (96, or 32 with vertical binning or decimation). The shipped models
// allow heights below that; such a height is refused before anything is
// stored or written, instead of wrapping the sensor window.
TEST(Imx927Window, AHeightBelowTheMaskedRowsIsRefusedBeforeAnyWrite) {
  Imx927Camera shipped;
  const SAL_FillFn fill = SAL_DefinitionFillForModel(2005);
  // The lookup returns a function pointer; stopping here avoids calling through null when the
  // model number has no fill function.
  ASSERT_NE(fill, nullptr);
  fill(shipped.ctx());
  const SAL_CameraDefinition& model = shipped.def();
  // The first case relies on this: with a minimum of 96 or more, the model's own minimum would no
  // longer be a height that has to be refused.
  ASSERT_LT(model.Height.min, 96u) << "the shipped range reaches below the masked rows";
  struct Case {
    const char* name;
    uint32_t height;
    uint32_t bv;
    bool refused;
    uint32_t window;  // 0x0326/0x0327 when taken
  };
  // The boundary is exact: 96 is still accepted and gives a window of 96 - 96 + 32 = 32, while one
  // increment less is refused. With binning V only 32 rows are masked, so the model's minimum
  // becomes acceptable.
  const Case cases[] = {
      {"the model's minimum", model.Height.min, 1, true, 0},
      {"one step below the masked rows", 96 - model.Height.inc, 1, true, 0},
      {"the masked rows", 96, 1, false, 32},
      {"the model's minimum, vertical binning", model.Height.min, 2, false,
       model.Height.min - 32 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx927Camera cam;
    SAL_CameraDefinition& d = cam.def();
    // Only the minimum and the increment come from the shipped model; without them the range check
    // could refuse a small height before the rule for masked rows is reached.
    d.Height.min = model.Height.min;
    d.Height.inc = model.Height.inc;
    // A known earlier height, which must still be stored after a refusal.
    d.Height.value = 4000;
    d.ImageArea.value = 1;
    d.BinningVertical.value = c.bv;
    const int32_t r = SAL_IMX927_SetHeight(cam.ctx(), c.height);
    if (c.refused) {
      // Any error will do here; what matters is that neither the definition nor the sensor has
      // changed.
      EXPECT_NE(r, GC_ERR_SUCCESS);
      EXPECT_EQ(d.Height.value, 4000u);
      EXPECT_TRUE(cam.SensorWrites().empty());
    } else {
      ASSERT_EQ(r, GC_ERR_SUCCESS);
      EXPECT_EQ(d.Height.value, c.height);
      EXPECT_EQ(Only(cam.SensorWrites(), {0x0326, 0x0327}),
                (Writes{{0x0326, c.window & 0xFF}, {0x0327, c.window >> 8}}));
    }
  }
}

TEST(Imx927Window, HeightReappliesTheExposure) {
  Imx927Camera cam;
  ASSERT_EQ(SAL_IMX927_SetHeight(cam.ctx(), 4000), GC_ERR_SUCCESS);
  // The frame length follows the smaller window: VMAX 10452 + 4000 - 10240.
  const std::vector<uint32_t> vmax = cam.SensorWritesTo(SAL_IMX927_VMAX);
  ASSERT_FALSE(vmax.empty());
  const uint32_t frame = 10452 + 4000 - imx927_test::kActive;
  // Only the low byte is compared: 10452 + 4000 - 10240 is 4212, or 0x1074, so the last write to
  // this address must be 0x74.
  EXPECT_EQ(vmax.back(), frame & 0xFF);
}

TEST(Imx927Window, OffsetYGoesLowByteFirst) {
  Imx927Camera cam;
  cam.def().OffsetY.inc = 1;
  // A small window leaves room for the late start row: 0x27BC is 10172, and 10172 + 64 = 10236
  // stays within the 10240 active rows.
  cam.def().Height.value = 64;
  ASSERT_EQ(SAL_IMX927_SetOffsetY(cam.ctx(), 0x27BC), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().OffsetY.value, 0x27BCu);
  EXPECT_EQ(cam.SensorWrites(), (Writes{{0x0322, 0xBC}, {0x0323, 0x27}}));
}

// ---- bit depth ----

struct DepthCase {
  uint32_t bit_depth;
  uint32_t column;
  // Grows by a factor of 4 for every two bits (2, 8, 32), which keeps the same share of full
  // scale: 2/256 = 8/1024 = 32/4096.
  uint32_t black_level;
  // Starting from 0x35, bits 4 and 5 are replaced and the low bits 0x05 are kept. The field
  // becomes 0 for 8 and 10 bits and 1 for 12 bits.
  uint32_t readout;  // 0x0400 from 0x35
  uint32_t gmrwt;    // 0x02E8 (class 1, variant 0)
};

// A depth change first writes the 41 rows of the bit depth group, then brings the readout
// register, GMRWT, black level and line period into line with it. The 12-bit case sets the depth
// the camera already has, and the program is written all the same.
TEST(Imx927BitDepth, RewritesTheBitDepthProgram) {
  const DepthCase cases[] = {
      {8, SAL_IMX927_COLUMN_8, 2, 0x05, 6},
      {10, SAL_IMX927_COLUMN_10, 8, 0x05, 4},
      {12, SAL_IMX927_COLUMN_12, 32, 0x15, 4},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.bit_depth);
    Imx927Camera cam;
    cam.SetSensorReg(SAL_IMX927_READOUT, 0x35);
    cam.def().SensorLinePeriod.value = 1.0f;  // below every minimum
    cam.def().SensorLinePeriod.min = 0.0f;
    ASSERT_EQ(SAL_IMX927_SetSensorBitDepth(cam.ctx(), c.bit_depth), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, c.bit_depth);
    const Writes all = cam.SensorWrites();
    const Writes group = ProgramRows(SAL_IMX927_GROUP_BIT_DEPTH, c.column);
    ASSERT_EQ(group.size(), 41u);
    // Guards the slice below, since begin() + 41 is valid only when the log holds at least that
    // many writes.
    ASSERT_GE(all.size(), group.size());
    EXPECT_EQ(Writes(all.begin(), all.begin() + 41), group);
    EXPECT_EQ(cam.SensorReg(SAL_IMX927_READOUT), c.readout);
    EXPECT_EQ(cam.SensorWritesTo(SAL_IMX927_GMRWT), std::vector<uint32_t>{c.gmrwt});
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, c.black_level);
    // Ends with the line period at the new depth's minimum (class 1 HMAX).
    const std::vector<uint32_t> hmax = cam.SensorWritesTo(SAL_IMX927_HMAX);
    ASSERT_FALSE(hmax.empty());
    // The same class 1, variant 0 numbers as in the HMAX table: 132, 160 and 190 for 8, 10 and 12
    // bits.
    EXPECT_EQ(hmax.back(), c.bit_depth == 8 ? 132u : c.bit_depth == 10 ? 160u : 190u);
  }
}

// Both refusals must come before the first write and leave the stored depth at 12. They answer
// different codes: GC_ERR_ACCESS_DENIED while acquisition runs and GC_ERR_INVALID_VALUE for a
// depth without a program.
TEST(Imx927BitDepth, RefusedWhileAcquiringAndForOtherDepths) {
  {
    Imx927Camera cam;
    cam.ctx()->acquisition_running = 1;
    sal_test::LogCapture log(KV_DL_FATAL);
    EXPECT_EQ(SAL_IMX927_SetSensorBitDepth(cam.ctx(), 10), GC_ERR_ACCESS_DENIED);
    EXPECT_NE(log.Take().find("SAL_IMX927_SetSensorBitDepth ERROR: acquisition is running\n"),
              std::string::npos);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    Imx927Camera cam;
    cam.def().SensorBitDepth.inc = 1;  // let the settable check pass 11
    sal_test::LogCapture log(KV_DL_FATAL);
    EXPECT_EQ(SAL_IMX927_SetSensorBitDepth(cam.ctx(), 11), GC_ERR_INVALID_VALUE);
    EXPECT_NE(log.Take().find(
                  "SAL_IMX927_SetSensorBitDepth ERROR: unsupported sensor bit depth: 11\n"),
              std::string::npos);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_EQ(cam.CameraWriteCount(), 0u);
  }
}

// ---- test pattern ----

TEST(Imx927TestPattern, SensorPatternsOffAndThree) {
  Imx927Camera cam;
  ASSERT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(),
            (Writes{{0x07B4, 0x00}, {0x07B5, 0x00}, {0x0750, 0x07}, {0x0751, 0x09}}));
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 3u);
  EXPECT_EQ(cam.def().TestPattern.value, 3u);

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.LastSensorWrite(SAL_IMX927_PATTERN), 0x02);
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);
  EXPECT_EQ(cam.def().TestPattern.value, 0u);
}

TEST(Imx927TestPattern, UnsupportedAndBusyAreRefused) {
  Imx927Camera cam;
  {
    sal_test::LogCapture log(KV_DL_FATAL);
    EXPECT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 5), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_NE(log.Take().find("SAL_IMX927_SetTestPattern - ERROR: unsupported test pattern 5\n"),
              std::string::npos);
  }
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);

  cam.ctx()->acquisition_running = 1;
  // Sets the baseline for the check after the refused call.
  cam.def().TestPattern.value = 0;
  Quiet quiet;
  // Pattern 3 is one the sensor supports, so the running acquisition is the only reason left to
  // refuse it.
  EXPECT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 3), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.def().TestPattern.value, 0u);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// A pattern either generator refuses leaves the pattern in force as the one
// the camera answers (the getter reads TestPattern).
TEST(Imx927TestPattern, ARefusedPatternLeavesThePatternInForce) {
  Imx927Camera cam;
  ASSERT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
  Quiet quiet;
  // Selector 0 sends the request to the sensor's generator and 1 to the camera's own; 26 is
  // unknown to both, so each refusal path is taken once.
  for (const uint32_t generator : {0u, 1u}) {
    SCOPED_TRACE(generator);
    cam.def().TestPatternGeneratorSelector.value = generator;
    EXPECT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 26), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(cam.def().TestPattern.value, 3u);
  }
  // The context still names pattern 3, in agreement with TestPattern after both refusals.
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 3u);
}

TEST(Imx927TestPattern, CameraGeneratorTakesItWhenSelected) {
  Imx927Camera cam;
  cam.def().TestPatternGeneratorSelector.value = 1;
  ASSERT_EQ(SAL_IMX927_SetTestPattern(cam.ctx(), 11), GC_ERR_SUCCESS);
  // With the camera's generator selected the sensor is left alone, and sensor_test_pattern stays 0
  // because it records only the sensor's own pattern.
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.CameraWritesTo(SAL_REG_TEST_PATTERN_ENABLE), std::vector<uint32_t>{1});
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);
}

// ---- register program ----

Writes StartWrites(uint32_t variant) {
  // Builds the writes that follow the two table groups at start-up. The result is compared element
  // by element, so the order of the three lists and of the rows inside them is part of the
  // expectation. Any variant other than 2 gets the second value of each choice.
  const bool v2 = variant == 2;
  Writes w = {{0x0440, 0x20}, {0x0441, 0x00}, {0x0442, 0x00}, {0x02D4, 0x8C}, {0x02D5, 0x14},
              {0x02D6, 0x00}, {0x02D8, 0xFD}, {0x02D9, 0x00}, {0x0210, 0x1F}, {0x0211, 0xAC},
              {0x0212, 0xE5}, {0x0213, 0x01}, {0x0214, 0x14}, {0x0215, 0x44}, {0x0216, 0x02},
              {0x041C, 0x20}};
  // Most of the rows that depend on the variant are gathered here; 0x0428 is the one entry of this
  // list that is equal for both.
  const Writes link = {
      {0x0427, v2 ? 0x80u : 0x90u}, {0x0428, 0x20},           {0x0431, v2 ? 0x42u : 0x02u},
      {0x0433, v2 ? 0x08u : 0x59u}, {0x0C53, v2 ? 0x00u : 0x12u}, {0x0C6F, v2 ? 0x03u : 0x00u},
      {0x0CA1, v2 ? 0x03u : 0x00u}, {0x0E70, v2 ? 0x00u : 0x01u}, {0x0E72, v2 ? 0x00u : 0x01u},
      {0x0E74, v2 ? 0xF0u : 0x00u}, {0x0E75, v2 ? 0x83u : 0x04u}, {0x0E76, v2 ? 0xDFu : 0xE0u},
      {0x0E78, v2 ? 0xC0u : 0x00u}, {0x0E79, v2 ? 0xE0u : 0xE1u}};
  // Mostly common to both variants; 0x02DC, 0x0B26 and 0x0B3E are the exceptions.
  const Writes readout = {
      {0x0400, 0x15}, {0x0630, 0x01}, {0x0636, 0x10}, {0x0702, 0x00}, {0x0480, 0x00},
      {0x0600, 0x00}, {0x02E4, 0x04}, {0x02E8, 0x02}, {0x02E9, 0x40}, {0x02EA, 0x0C},
      {0x02DC, v2 ? 0x00u : 0x02u}, {0x0B04, 0x00}, {0x0C00, 0xC0}, {0x0B2A, 0x24},
      {0x0B2B, 0x24}, {0x0B26, v2 ? 176u : 44u}, {0x0B3E, v2 ? 176u : 44u}};
  w.insert(w.end(), link.begin(), link.end());
  w.insert(w.end(), readout.begin(), readout.end());
  return w;
}

// Pins the size of the bit depth group, the first and last row of each group, and the address
// order that the start-up relies on when it writes the rows from top to bottom.
TEST(Imx927RegisterProgram, TableHoldsBothGroupsInAscendingOrder) {
  const Writes start = ProgramRows(SAL_IMX927_GROUP_START, SAL_IMX927_COLUMN_12);
  const Writes depth = ProgramRows(SAL_IMX927_GROUP_BIT_DEPTH, SAL_IMX927_COLUMN_12);
  ASSERT_EQ(depth.size(), 41u);
  // front() and back() on an empty vector are undefined, so the test has to stop here if the group
  // is missing.
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.front(), (std::pair<uint32_t, uint32_t>{0x0200, 0x61}));
  EXPECT_EQ(start.back(), (std::pair<uint32_t, uint32_t>{0x2925, 0x03}));
  EXPECT_EQ(depth.front(), (std::pair<uint32_t, uint32_t>{0x02DA, 131}));
  EXPECT_EQ(depth.back(), (std::pair<uint32_t, uint32_t>{0x2911, 3}));
  for (const Writes* group : {&start, &depth}) {
    // The comparison is strict, so an address that appears twice within a group fails as well as
    // one out of order.
    for (size_t i = 1; i < group->size(); ++i) EXPECT_LT((*group)[i - 1].first, (*group)[i].first);
  }
  // The start-up rows are equal in every column.
  EXPECT_EQ(ProgramRows(SAL_IMX927_GROUP_START, SAL_IMX927_COLUMN_8), start);
  EXPECT_EQ(SAL_IMX927_Program()->declared_total, SAL_IMX927_REGISTER_ROWS);
}

// The expected log is put together as the start group, the bit depth group and then the writes for
// the variant. The bit depth rows come from the 12-bit column because the camera starts at 12
// bits.
TEST(Imx927RegisterProgram, InitSensorRegistersWritesInTableOrderByVariant) {
  for (uint32_t interface_type : {kPcieBoard, kPcieBoard2}) {
    SCOPED_TRACE(interface_type);
    Imx927Camera cam({.interface_type = interface_type});
    ASSERT_EQ(SAL_IMX927_InitSensorRegisters(cam.ctx()), GC_ERR_SUCCESS);
    Writes expected = ProgramRows(SAL_IMX927_GROUP_START, SAL_IMX927_COLUMN_12);
    const Writes depth = ProgramRows(SAL_IMX927_GROUP_BIT_DEPTH, SAL_IMX927_COLUMN_12);
    expected.insert(expected.end(), depth.begin(), depth.end());
    const Writes tail = StartWrites(cam.ctx()->sensor_interface_variant);
    expected.insert(expected.end(), tail.begin(), tail.end());
    const Writes all = cam.SensorWrites();
    // Strictly greater, because all[expected.size()] is read below and needs at least one write
    // after the expected ones.
    ASSERT_GT(all.size(), expected.size());
    EXPECT_EQ(Writes(all.begin(), all.begin() + static_cast<long>(expected.size())), expected);
    // Then the line period: HMAX of the stored period.
    EXPECT_EQ(all[expected.size()].first, SAL_IMX927_HMAX);
  }
}

TEST(Imx927RegisterProgram, UnknownGroupWritesNothing) {
  Imx927Camera cam;
  Quiet quiet;
  // Group 2 with an existing column and group 1 with column 3 are both answered with
  // GC_ERR_INVALID_VALUE, before any row reaches the sensor.
  EXPECT_EQ(SAL_IMX927_InitRegisters(cam.ctx(), 2, SAL_IMX927_COLUMN_12), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_IMX927_InitRegisters(cam.ctx(), 1, 3), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

// ---- tables shared with the bring-up ----

TEST(Imx927Tables, BinningRowsAreTheSensorsFourWordRows) {
  // The sensor's rows as four 32-bit words each (binning factors V | H << 8,
  // binning pattern, decimation factors V | H << 8, decimation pattern),
  // which the common binning and decimation handlers read as BinDecEntry.
  const uint32_t expected[SAL_IMX927_BIN_DEC_ROWS][4] = {
      {257, 1, 257, 1}, {257, 1, 257, 2}, {513, 1, 257, 1}, {513, 1, 257, 2},
      {258, 1, 257, 1}, {258, 1, 257, 2}, {514, 1, 257, 1}, {514, 1, 257, 2},
      {257, 1, 514, 1}, {257, 1, 514, 2}};
  // Reading the factor words: 257 is 0x0101, no reduction; 513 is 0x0201, H = 2 and V = 1; 258 is
  // 0x0102, H = 1 and V = 2; 514 is 0x0202, both 2. Decimation appears only as 2 x 2, in the last
  // two rows, one for each decimation pattern.
  for (uint32_t i = 0; i < SAL_IMX927_BIN_DEC_ROWS; ++i) {
    SCOPED_TRACE(i);
    uint32_t words[4] = {};
    // Copying the bytes reads the entry as four words without aliasing trouble. It needs an entry
    // of at least 16 bytes, and a change of field sizes or order in that struct would show up
    // here.
    std::memcpy(words, &SAL_IMX927_BinDec[i], sizeof(words));
    // The padding bytes after the two factors are not part of the row.
    words[0] &= 0xFFFF;
    words[2] &= 0xFFFF;
    EXPECT_EQ(words[0], expected[i][0]);
    EXPECT_EQ(words[1], expected[i][1]);
    EXPECT_EQ(words[2], expected[i][2]);
    EXPECT_EQ(words[3], expected[i][3]);
  }
}

}  // namespace
}  // namespace test_imx927_modes_test
