// The IMX811 sensor file's register program, sensor modes, bit depth,
// height, vertical offset, SLVS-EC croppers and gradation defaults, on a
// kit board with the IMX811 handler table (imx811_test_support.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "tests/Layers/SAL/imx811_test_support.h"

namespace test_imx811_modes_test {
namespace {

using imx811_test::Imx811Camera;
using imx811_test::kDepthRegister;
using imx811_test::kModeRegister;
using imx811_test::ProgramRows;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// OnlyTheX4G3BoardUpdatesTheFpgaBinModule looks for writes to this camera register, and checks
// only whether one happened, not its value.
constexpr uint32_t kRegFpgaBinModule = 106;

// True when `part` appears in `all` as one unbroken run.
bool ContainsRun(const Writes& all, const Writes& part) {
  // An empty part counts as found, so a check against ProgramRows means something only while that
  // key has rows. KeysHoldTheRowsOfEachPart pins those sizes.
  if (part.empty()) return true;
  // The bound adds on the left because all.size() - part.size() would wrap around in size_t when
  // part is the longer one. As written, the loop then does not run and the answer is false.
  for (size_t at = 0; at + part.size() <= all.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < part.size() && same; ++i) same = all[at + i] == part[i];
    if (same) return true;
  }
  return false;
}

// The last value written to a sensor register; -1 when none was.
int LastWrite(const Imx811Camera& cam, uint32_t address) {
  // An address may be written more than once, and the last value is the one that stays in effect.
  // Returning int keeps -1 apart from every uint8_t value, so a register that was not written
  // cannot pass for one that got 0xFF.
  const std::vector<uint8_t> values = cam.SensorWritesTo(address);
  return values.empty() ? -1 : values.back();
}

// Sensor binning in both directions with one pattern, and the image area.
void SetBinning(SAL_CameraDefinition& d, uint32_t binning, uint32_t pattern,
                uint32_t image_area) {
  // Only the stored definition changes here. The sensor sees nothing until
  // SAL_IMX811_UpdateSensorMode runs, so the tests call that next. Binning 2 with pattern 2 then
  // gives mode 5, and with pattern 1 mode 6.
  d.BinningHorizontal.value = binning;
  d.BinningVertical.value = binning;
  d.BinningHorizontalPattern.value = pattern;
  d.BinningVerticalPattern.value = pattern;
  d.ImageArea.value = image_area;
}

// The link starts that a training which never locks makes on the default
// camera: a camera whose link locks at the start after them fails its
// first training and trains at the next.
int StartsOfAFailedTraining() {
  imx811_test::Quiet quiet;
  imx811_test::Options o;
  o.link.lock = fakehw::SlvsEcLink::Lock::kNever;
  Imx811Camera cam(o);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(SAL_IMX811_Train(cam.ctx()), GC_ERR_TIMEOUT);
  // Measuring the count keeps the retry tests independent of how many starts one training makes
  // before it gives up.
  return cam.Trainings();
}

// Reads the mode back through the shared IMX4xx getter, not from the register writes, so the tests
// check the stored selection separately from what went to the sensor. The sensor modes expected
// here run from 2 to 6, so a leftover 0 cannot match.
uint32_t SelectedMode(Imx811Camera& cam) {
  uint32_t mode = 0;
  EXPECT_EQ(SAL_IMX4xx_GetSelectedSensorMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
  return mode;
}

// ---------------------------------------------------------------------------
// The register program

TEST(Imx811Program, KeysHoldTheRowsOfEachPart) {
  // Keys 0 and 1 are the two common parts, and keys 2 to 6 are the sensor modes with 32 rows each.
  // The four columns stand for the bit depths: 16 is column 0, 14 is 1, 12 is 2 and 10 is 3.
  const SAL_KitProgram* p = SAL_IMX811_Program();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->row_count, SAL_IMX811_PROGRAM_ROWS);
  EXPECT_EQ(p->column_count, 4u);
  const uint32_t expected[][2] = {{0, 34}, {1, 238}, {2, 32}, {3, 32}, {4, 32}, {5, 32}, {6, 32}};
  for (const auto& key : expected) {
    SCOPED_TRACE(key[0]);
    // Column 0 is enough here, since only the number of rows is compared and not their values.
    EXPECT_EQ(ProgramRows(key[0], 0).size(), key[1]);
  }
}

// A value the data gives for a key, an address and a bit depth.
struct ProgramCase {
  uint32_t mode;
  uint32_t depth;
  uint32_t address;
  uint32_t value;
};

// The cases sample rows whose value depends on the depth, to catch a wrong column. For example,
// mode 2 holds 0xD4 at 0x2014 for 16 bits, 0xE0 for 14, and 0x42 for both 12 and 10.
TEST(Imx811Program, InitRegistersWritesTheModeRowsInTheDepthsColumn) {
  const ProgramCase cases[] = {
      {0, 16, 0x4040, 0x01},  // first row of the first common part
      {0, 10, 0x22DE, 0x01},  // its last row
      {1, 12, 0xB528, 0xF7},  // last row of the second common part
      {1, 14, 0x2000, 0x11},
      {2, 16, 0x2014, 0xD4},
      {2, 14, 0x2014, 0xE0},
      {2, 12, 0x2014, 0x42},
      {2, 10, 0x2014, 0x42},
      {3, 14, 0x2017, 0x00},
      {3, 12, 0x8130, 0x49},
      {4, 16, 0x2015, 0x1F},
      {4, 14, 0x2015, 0x06},
      {4, 10, 0x2015, 0x03},
      {4, 12, 0x803F, 0x1D},
      {5, 10, 0x0321, 0x08},
      {5, 12, 0x1A0D, 0x08},
      {6, 16, 0x20B6, 0xEA},
      {6, 16, 0x20B7, 0x0B},
      {6, 16, 0x20C0, 0x01},
      {6, 14, 0x0324, 0x02},
      {6, 16, 0x2015, 0x05},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depth << " address 0x"
                                    << std::hex << c.address);
    // A new camera for each case keeps the write log to this one call, which the exact row count
    // below relies on.
    Imx811Camera cam;
    ASSERT_EQ(SAL_IMX8xx_InitRegisters(cam.ctx(), c.mode, c.depth), GC_ERR_SUCCESS);
    const Writes writes = cam.SensorWrites();
    const size_t expected_rows = c.mode == 0 ? 34 : c.mode == 1 ? 238 : 32;
    ASSERT_EQ(writes.size(), expected_rows);
    // The expected value is cast to int so that the -1 of a missing write shows up as a mismatch.
    EXPECT_EQ(LastWrite(cam, c.address), static_cast<int>(c.value));
  }
}

// The addresses are not in ascending order: the walk goes from 0x20xx to 0x03xx, then 0x18xx and
// 0x1Axx, then 0x80xx and 0x81xx. Sorting or regrouping the table would break this test even with
// every value intact.
TEST(Imx811Program, ModeRowsFollowTheTableOrder) {
  Imx811Camera cam;
  ASSERT_EQ(SAL_IMX8xx_InitRegisters(cam.ctx(), 6, 16), GC_ERR_SUCCESS);
  const uint32_t order[] = {0x2014, 0x2015, 0x2016, 0x2017, 0x2018, 0x2019, 0x20B6, 0x20B7,
                            0x20C0, 0x0321, 0x0324, 0x0327, 0x0330, 0x0364, 0x0367, 0x0370,
                            0x1818, 0x1A01, 0x1A04, 0x1A0D, 0x1A1C, 0x1A1F, 0x803F, 0x8045,
                            0x8053, 0x8067, 0x806D, 0x807B, 0x8087, 0x8130, 0x8136, 0x814A};
  const Writes writes = cam.SensorWrites();
  // This has to be fatal, because the loop below indexes order by the number of writes and would
  // run past its end if there were more.
  ASSERT_EQ(writes.size(), std::size(order));
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].first, order[i]) << i;
}

// The two IMX455 cases fix the order of the checks. Depth 12 is valid, so the sensor type is what
// gets refused, with GC_ERR_INVALID_VALUE. Depth 11 already fails the depth check and gives
// GC_ERR_ERROR, whatever the sensor.
TEST(Imx811Program, RefusesOtherDepthsAndSensorsBeforeWriting) {
  struct Case {
    uint32_t sensor_type;
    uint32_t depth;
    int32_t code;
  };
  const Case cases[] = {
      {imx811_test::kImx811, 11, GC_ERR_ERROR},
      {imx811_test::kImx811, 8, GC_ERR_ERROR},
      {imx4xx_test::kImx455, 12, GC_ERR_INVALID_VALUE},
      {imx4xx_test::kImx455, 11, GC_ERR_ERROR},  // the depth is checked first
  };
  imx811_test::Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " depth " << c.depth);
    imx4xx_test::Options o;
    o.sensor_type = c.sensor_type;
    imx4xx_test::Imx4xxCamera cam(o);
    // Drops anything logged during setup, so an empty log afterwards speaks for the refused call
    // alone.
    cam.ClearLogs();
    EXPECT_EQ(SAL_IMX8xx_InitRegisters(cam.ctx(), 2, c.depth), c.code);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

TEST(Imx811Program, FirstFailedWriteEndsTheWalk) {
  imx811_test::Quiet quiet;
  Imx811Camera cam;
  // 0x2016 is the third row of the mode part. The failed write itself is not logged, which is why
  // two writes are expected and not three.
  cam.chip().FailNextWrite(0x2016);
  EXPECT_NE(SAL_IMX8xx_InitRegisters(cam.ctx(), 2, 12), GC_ERR_SUCCESS);
  const Writes writes = cam.SensorWrites();
  // 0x2014 and 0x2015 went through; nothing after the failed row.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.back().first, 0x2015u);
}

// ---------------------------------------------------------------------------
// Sensor modes

struct AdcCase {
  uint32_t multiple_adc;
  uint32_t depth;
  uint32_t mode_register;
  uint32_t mode;
  // The program column that belongs to depth: 12 bits reads column 2, 16 bits column 0 and 14 bits
  // column 1.
  uint32_t column;
};

TEST(Imx811UpdateSensorMode, MultipleAdcPicksTheUnbinnedMode) {
  const AdcCase cases[] = {
      {1, 12, 0, 2, 2},
      {2, 16, 1, 3, 0},
      {4, 14, 2, 4, 1},
  };
  for (const AdcCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "MultipleADC " << c.multiple_adc);
    imx811_test::Options o;
    o.mode_register = 5;  // differs from every new value
    Imx811Camera cam(o);
    SAL_CameraDefinition& d = cam.def();
    d.MultipleADC.value = c.multiple_adc;
    // Starts from a limit the update has to replace. The 4 expected below can then only come from
    // the call, as unbinned modes allow up to four ADCs.
    d.MultipleADC.max = 1;
    d.SensorBitDepth.value = c.depth;
    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);

    const Writes writes = cam.SensorWrites();
    ASSERT_FALSE(writes.empty());
    // The mode register has to be the first sensor write, ahead of the mode's rows.
    EXPECT_EQ(writes.front(), std::make_pair(kModeRegister, c.mode_register));
    EXPECT_EQ(cam.SensorReg(kModeRegister), c.mode_register);
    EXPECT_EQ(SelectedMode(cam), c.mode);
    // The rows must follow each other with no other write between them, in the column of the
    // current depth.
    EXPECT_TRUE(ContainsRun(writes, ProgramRows(c.mode, c.column)));
    EXPECT_EQ(d.MultipleADC.max, 4u);
    EXPECT_EQ(d.SensorBitDepth.min, 10u);
    EXPECT_EQ(d.SensorBitDepth.value, c.depth);
    EXPECT_EQ(d.WidthMax.value, 19200u);
    EXPECT_EQ(d.HeightMax.value, 12800u);
    // The unbinned line length. The binned modes use half of it, 2472, just as their active width
    // is 9600 instead of 19200.
    EXPECT_EQ(cam.ctx()->slvs_ec_line_length, 4944u);
    // The preset 5 differs from the new value 0, 1 or 2, so the link has to be trained, and it
    // locks at the first start.
    EXPECT_EQ(cam.Trainings(), 1);
  }
}

// Only 1, 2 and 4 are valid without binning. The list takes zero, the gap between 2 and 4, and
// values above the maximum, so a plain range check would let 3 through.
TEST(Imx811UpdateSensorMode, InvalidMultipleAdcWritesNothing) {
  imx811_test::Quiet quiet;
  for (uint32_t adc : {0u, 3u, 5u, 8u}) {
    SCOPED_TRACE(adc);
    Imx811Camera cam;
    cam.def().MultipleADC.value = adc;
    cam.def().MultipleADC.max = 1;
    cam.board().ClearLog();
    EXPECT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.board().write_log().empty());
    // A successful unbinned update would have raised this to 4. The 1 shows that the refusal comes
    // before the definition is touched.
    EXPECT_EQ(cam.def().MultipleADC.max, 1u);
    EXPECT_EQ(cam.Trainings(), 0);
  }
}

struct BinnedCase {
  uint32_t pattern;  // 1 mono, 2 Bayer
  uint32_t image_area;
  uint32_t depth_before;
  uint32_t mode_register;
  uint32_t mode;
  // Differs from depth_before only where the mode does not support it: Bayer binning raises 10 to
  // 12, while 14 stays 14.
  uint32_t depth_after;
  uint32_t depth_min;
  uint32_t width_max;
  uint32_t height_max;
};

TEST(Imx811UpdateSensorMode, BinningPicksTheBinnedModeAndItsDepth) {
  const BinnedCase cases[] = {
      // 2 x 2 Bayer binning reads at least 12 bits.
      {2, 0, 10, 7, 5, 12, 12, 9600, 6400},
      {2, 1, 10, 7, 5, 12, 12, 9856, 6568},
      {2, 0, 14, 7, 5, 14, 12, 9600, 6400},
      // Mono binning keeps 10 bits.
      {1, 0, 10, 8, 6, 10, 10, 9600, 6392},
      {1, 1, 12, 8, 6, 12, 10, 9856, 6608},
  };
  for (const BinnedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " area " << c.image_area
                                    << " depth " << c.depth_before);
    Imx811Camera cam;
    SAL_CameraDefinition& d = cam.def();
    SetBinning(d, 2, c.pattern, c.image_area);
    d.SensorBitDepth.value = c.depth_before;
    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);

    EXPECT_EQ(cam.SensorWrites().front(), std::make_pair(kModeRegister, c.mode_register));
    EXPECT_EQ(SelectedMode(cam), c.mode);
    EXPECT_EQ(d.SensorBitDepth.value, c.depth_after);
    EXPECT_EQ(d.SensorBitDepth.min, c.depth_min);
    uint32_t column = 0;
    // The column comes from the depth after the update, not the one the case began with. In the
    // first case 10 became 12, so the rows must be from column 2 and not column 3.
    ASSERT_TRUE(SAL_IMX811_ProgramColumn(c.depth_after, &column));
    EXPECT_TRUE(ContainsRun(cam.SensorWrites(), ProgramRows(c.mode, column)));
    // The depth code falls by one for every two bits: 10 gives 3, 12 gives 2, 14 gives 1 and 16
    // gives 0. It equals the program column of that depth.
    EXPECT_EQ(static_cast<uint32_t>(LastWrite(cam, kDepthRegister)), 3 - (c.depth_after - 10) / 2);
    // The binned modes leave no choice of ADC count, so the limit drops to 1.
    EXPECT_EQ(d.MultipleADC.max, 1u);
    EXPECT_EQ(d.WidthMax.value, c.width_max);
    EXPECT_EQ(d.HeightMax.value, c.height_max);
    EXPECT_EQ(cam.ctx()->slvs_ec_line_length, 2472u);
  }
}

TEST(Imx811UpdateSensorMode, ResetsTheWindowToTheNewMaximum) {
  Imx811Camera cam;
  SAL_CameraDefinition& d = cam.def();
  // A window smaller than the sensor and away from the origin, so that each of the four values has
  // to change for the test to pass.
  d.Width.value = 1024;
  d.Height.value = 800;
  d.OffsetX.value = 64;
  d.OffsetY.value = 32;
  d.BinningHorizontal.value = 2;
  d.BinningVertical.value = 2;
  // Only the horizontal pattern is set to mono, and the mono height of 6392 is expected from it.
  d.BinningHorizontalPattern.value = 1;
  ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Width.value, 9600u);
  EXPECT_EQ(d.Height.value, 6392u);
  EXPECT_EQ(d.OffsetX.value, 0u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ(d.WidthMax.max, 9600u);
  EXPECT_EQ(d.HeightMax.max, 6392u);
  // The height reached the camera and the croppers.
  EXPECT_EQ(cam.CameraReg(imx811_test::kRegHeight), 6392u);
  // The croppers are written in order from 1 to 4 through one register, so it ends up holding the
  // word of cropper 4: the number in bits 16 and up, the flag 0x200000 and the height. For 6392
  // rows that is 0x2418F8.
  EXPECT_EQ(cam.CameraReg(imx811_test::kRegCropperHeight), (4u << 16) | 0x200000u | 6392u);
}

// The old register value is compared under the mask 0x1F. Preset 7 differs from 0 and trains,
// while 0x20 masks to 0 and does not. With sensor access disabled even a changed mode starts no
// training, and the call still succeeds.
TEST(Imx811UpdateSensorMode, TrainsOnlyWhenTheModeRegisterChanges) {
  struct Case {
    uint8_t preset;
    uint8_t disabled;
    int trainings;
  };
  // Unbinned single ADC writes 0x0300 := 0.
  const Case cases[] = {{0, 0, 0}, {7, 0, 1}, {0x20, 0, 0}, {7, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "preset " << int{c.preset} << " disabled "
                                    << int{c.disabled});
    imx811_test::Options o;
    o.mode_register = c.preset;  // bits above 0-4 do not count
    Imx811Camera cam(o);
    cam.ctx()->sensor_init_disabled = c.disabled;
    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Trainings(), c.trainings);
  }
}

// A step that fails after the mode register was written gives it the
// previous mode back: the retry then sees the change and trains the link.
TEST(Imx811UpdateSensorMode, RetryAfterAFailedStepTrainsTheLink) {
  struct Case {
    const char* name;
    uint32_t camera_register;  // 0: the first training does not lock
    // Zero for the image height case also fixes the order of steps: the height is written before
    // the link is trained, so a failure there leaves the link unstarted.
    int failed_trainings;
  };
  const Case cases[] = {
      {"image height", imx811_test::kRegHeight, 0},
      {"training", 0, StartsOfAFailedTraining()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imx811_test::Quiet quiet;
    imx811_test::Options o;
    // Differs from the 0 that the unbinned single ADC mode writes, so the first attempt already
    // sees a change.
    o.mode_register = 7;
    // The first training uses up all its starts without a lock, and the next start, made by the
    // retry, locks.
    if (c.camera_register == 0) o.link.lock_after_starts = c.failed_trainings + 1;
    Imx811Camera cam(o);
    if (c.camera_register != 0) {
      cam.board().FailNext(sal_common_test::kUnit, c.camera_register,
                           fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    // If the new mode stayed in the register, the retry would find nothing changed and skip the
    // training, leaving the link untrained for the new mode.
    EXPECT_EQ(cam.SensorReg(kModeRegister) & 0x1Fu, 7u) << "the previous mode";
    EXPECT_EQ(cam.Trainings(), c.failed_trainings);

    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorReg(kModeRegister) & 0x1Fu, 0u);
    EXPECT_GT(cam.Trainings(), c.failed_trainings) << "the retry trains";
  }
}

// ---------------------------------------------------------------------------
// Bit depth

struct DepthCase {
  uint32_t depth;
  // Written to the depth register, and also the program column used for the mode rows.
  uint32_t code;
  // The default black level is 2^(depth - 4) - 1: 63 for 10 bits, 255 for 12, 1023 for 14 and 4095
  // for 16.
  uint32_t black_level;
  // The format number on the link grows by one for every two bits, from 1 at 10 bits to 4 at 16.
  uint32_t format;
};

TEST(Imx811SetSensorBitDepth, ProgramsCodeBlackLevelAndLinkFormat) {
  const DepthCase cases[] = {
      {10, 3, 63, 1},
      {12, 2, 255, 2},
      {14, 1, 1023, 3},
      {16, 0, 4095, 4},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.depth);
    Imx811Camera cam;
    cam.def().SensorBitDepth.value = 12;
    ASSERT_EQ(SAL_IMX811_SetSensorBitDepth(cam.ctx(), c.depth), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(cam.SensorWrites().front(), std::make_pair(kDepthRegister, c.code));
    // The mode rows are written again because their values depend on the depth. Mode 2 is the one
    // in use, as the camera runs unbinned with a single ADC.
    EXPECT_TRUE(ContainsRun(cam.SensorWrites(), ProgramRows(2, c.code)));
    EXPECT_EQ(d.SensorBitDepth.value, c.depth);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, c.black_level);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.min, 0u);
    // The largest value the depth can hold, for example 1023 at 10 bits and 65535 at 16.
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, (1u << c.depth) - 1);
    // The format field starts at bit 3 of the control register, hence the shift after the mask.
    EXPECT_EQ((cam.CameraReg(SAL_SLVS_EC_REG_CONTROL) & SAL_SLVS_EC_FORMAT_MASK) >> 3, c.format);
    // The stored depth is 12 beforehand, so setting 12 again reprograms the sensor but does not
    // need a new training.
    EXPECT_EQ(cam.Trainings(), c.depth == 12 ? 0 : 1);
  }
}

// A step that fails before the link trained for the new depth keeps the
// old depth stored: the retry reprograms and trains.
TEST(Imx811SetSensorBitDepth, RetryAfterAFailedStepTrainsTheLink) {
  struct Case {
    const char* name;
    uint32_t camera_register;  // 0: the first training does not lock
    // Zero for the link format and the cropper, since both are written before the training starts.
    int failed_trainings;
  };
  const Case cases[] = {
      {"link format", SAL_SLVS_EC_REG_CONTROL, 0},
      {"cropper", imx811_test::kRegCropperSetup, 0},
      {"training", 0, StartsOfAFailedTraining()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imx811_test::Quiet quiet;
    imx811_test::Options o;
    if (c.camera_register == 0) o.link.lock_after_starts = c.failed_trainings + 1;
    Imx811Camera cam(o);
    cam.def().SensorBitDepth.value = 12;
    // Kept from before the call, because a failed change must leave the black level limit matching
    // the depth that is still stored.
    const uint32_t black_max = cam.def().SensorBlackLevelOffsetRaw.max;
    if (c.camera_register != 0) {
      cam.board().FailNext(sal_common_test::kUnit, c.camera_register,
                           fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX811_SetSensorBitDepth(cam.ctx(), 14), GC_ERR_SUCCESS);
    // The training decision compares against this stored depth. Had 14 been stored before the
    // failure, the retry would see no change and leave the link untrained.
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.max, black_max);
    EXPECT_EQ(cam.Trainings(), c.failed_trainings);

    ASSERT_EQ(SAL_IMX811_SetSensorBitDepth(cam.ctx(), 14), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 14u);
    EXPECT_EQ(cam.Trainings(), c.failed_trainings + 1) << "the retry trains";
    EXPECT_EQ((cam.CameraReg(SAL_SLVS_EC_REG_CONTROL) & SAL_SLVS_EC_FORMAT_MASK) >> 3, 3u);
  }
}

// Depths 11 and 8 are refused as values. Depth 14 is valid, so its case shows that a running
// acquisition alone is enough to refuse the change, with a different code.
TEST(Imx811SetSensorBitDepth, RefusalsWriteNothing) {
  imx811_test::Quiet quiet;
  struct Case {
    uint32_t depth;
    uint8_t acquiring;
    int32_t code;
  };
  const Case cases[] = {{11, 0, GC_ERR_INVALID_VALUE},
                        {8, 0, GC_ERR_INVALID_VALUE},
                        {14, 1, GC_ERR_ACCESS_DENIED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Imx811Camera cam;
    cam.ctx()->acquisition_running = c.acquiring;
    EXPECT_EQ(SAL_IMX811_SetSensorBitDepth(cam.ctx(), c.depth), c.code);
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_EQ(cam.Trainings(), 0);
  }
}

// With sensor access disabled the call still succeeds and stores the depth, but neither the sensor
// nor the board gets a write.
TEST(Imx811SetSensorBitDepth, WithoutSensorAccessOnlyStores) {
  Imx811Camera cam;
  cam.ctx()->sensor_init_disabled = 1;
  cam.board().ClearLog();
  ASSERT_EQ(SAL_IMX811_SetSensorBitDepth(cam.ctx(), 16), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 16u);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.board().write_log().empty());
}

TEST(Imx811SetSensorBitDepth, OnlyTheX4G3BoardUpdatesTheFpgaBinModule) {
  struct Case {
    uint32_t interface_type;
    bool bin_module;
  };
  const Case cases[] = {{imx811_test::kX4G3, true},
                        {imx811_test::kQrl, false},
                        {imx811_test::kUsbBoard, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_type);
    imx811_test::Options o;
    o.interface_type = c.interface_type;
    Imx811Camera cam(o);
    // Depth 14 is an actual change from the default 12, and the interface type is the only thing
    // that differs between the cases.
    ASSERT_EQ(SAL_IMX811_SetSensorBitDepth(cam.ctx(), 14), GC_ERR_SUCCESS);
    EXPECT_EQ(!cam.CameraWritesTo(kRegFpgaBinModule).empty(), c.bin_module);
  }
}

// ---------------------------------------------------------------------------
// Height and vertical offset

struct HeightCase {
  uint32_t binning;  // 1 or 2 (both directions)
  uint32_t pattern;
  uint32_t image_area;
  uint32_t fpga_binning_vertical;
  uint32_t height;
  // The height times the vertical FPGA binning, less the masked rows when image_area is 1: 268
  // without binning, 184 for mono and 142 for Bayer binning. A height of 1000 with FPGA binning 2
  // gives 2000 - 268 = 1732.
  uint32_t sensor_rows;  // written to 0x1889/0x188A
  // The camera counts the same rows without taking off the masked ones.
  uint32_t camera_rows;  // register 69
};

TEST(Imx811SetHeight, SkipsTheMaskedRowsOfTheArea) {
  const HeightCase cases[] = {
      {1, 2, 0, 1, 12800, 12800, 12800},
      {1, 2, 1, 1, 13120, 13120 - 268, 13120},
      {2, 1, 1, 1, 6608, 6608 - 184, 6608},
      {2, 2, 1, 1, 6568, 6568 - 142, 6568},
      {2, 2, 0, 1, 6400, 6400, 6400},
      {1, 2, 0, 2, 1000, 2000, 2000},
      {1, 2, 1, 2, 1000, 2000 - 268, 2000},
      // The high register keeps 6 bits.
      {1, 2, 0, 2, 12800, 25600, 25600},
  };
  for (const HeightCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "binning " << c.binning << " pattern " << c.pattern
                                    << " area " << c.image_area << " height " << c.height);
    Imx811Camera cam;
    SAL_CameraDefinition& d = cam.def();
    SetBinning(d, c.binning, c.pattern, c.image_area);
    // Selects the mode that the number of masked rows depends on. It also writes a height of its
    // own, so the logs are cleared before the call under test.
    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    cam.ctx()->fpga_binning_vertical = c.fpga_binning_vertical;
    cam.ClearLogs();

    ASSERT_EQ(SAL_IMX811_SetHeight(cam.ctx(), c.height), GC_ERR_SUCCESS);
    const Writes writes = cam.SensorWrites();
    ASSERT_GE(writes.size(), 3u);
    // The window is enabled first, then the low byte and the high bits follow. 2000 is 0x7D0 and
    // splits into 0xD0 and 0x07; 25600 is 0x6400, whose high byte 0x64 is cut to 0x24.
    const Writes window = {{0x1871, 1},
                           {0x1889, c.sensor_rows & 0xFF},
                           {0x188A, (c.sensor_rows >> 8) & 0x3F}};
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 3), window);
    EXPECT_EQ(cam.CameraWritesTo(imx811_test::kRegHeight), std::vector<uint32_t>{c.camera_rows});
    EXPECT_EQ(d.Height.value, c.height);
    // The last word belongs to cropper 4 and carries the camera's row count, with the masked rows
    // included.
    EXPECT_EQ(cam.CameraWritesTo(imx811_test::kRegCropperHeight).back(),
              (4u << 16) | 0x200000u | c.camera_rows);
  }
}

TEST(Imx811SetHeight, WithoutSensorAccessOnlyStores) {
  Imx811Camera cam;
  cam.ctx()->sensor_init_disabled = 1;
  cam.board().ClearLog();
  ASSERT_EQ(SAL_IMX811_SetHeight(cam.ctx(), 1000), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Height.value, 1000u);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_TRUE(cam.board().write_log().empty());
}

// Both setters must refuse before storing anything, so the definition keeps its full height of
// 12800 and an offset of 0.
TEST(Imx811Window, RefusedWhileAcquiring) {
  imx811_test::Quiet quiet;
  Imx811Camera cam;
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_IMX811_SetHeight(cam.ctx(), 1000), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(SAL_IMX811_SetOffsetY(cam.ctx(), 10), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.def().Height.value, 12800u);
  EXPECT_EQ(cam.def().OffsetY.value, 0u);
  EXPECT_TRUE(cam.SensorWrites().empty());
}

struct OffsetCase {
  uint32_t multiple_adc;
  uint32_t binning;
  uint32_t pattern;
  uint32_t image_area;
  uint32_t fpga_binning_vertical;
  uint32_t offset;
  // The offset times the vertical FPGA binning, plus a base row: 20 for modes 2 to 4, 10 for mode
  // 5, 16 for mode 6, and 0 with the masked area included. So 300 with FPGA binning 2 gives 600 +
  // 20 = 620.
  uint32_t first_row;
};

TEST(Imx811SetOffsetY, AddsTheModesBaseRow) {
  const OffsetCase cases[] = {
      {1, 1, 2, 0, 1, 100, 120},  // mode 2
      {2, 1, 2, 0, 1, 100, 120},  // mode 3
      {4, 1, 2, 0, 1, 100, 120},  // mode 4
      {1, 2, 2, 0, 1, 100, 110},  // mode 5
      {1, 2, 1, 0, 1, 100, 116},  // mode 6
      {1, 2, 2, 1, 1, 100, 100},  // active and masked: no base
      {1, 1, 2, 1, 1, 0, 0},
      {1, 1, 2, 0, 2, 300, 620},
      {1, 1, 2, 0, 4, 5000, 20020},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "adc " << c.multiple_adc << " binning " << c.binning
                                    << " pattern " << c.pattern << " area " << c.image_area
                                    << " offset " << c.offset);
    Imx811Camera cam;
    SAL_CameraDefinition& d = cam.def();
    d.MultipleADC.value = c.multiple_adc;
    SetBinning(d, c.binning, c.pattern, c.image_area);
    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    // The mode update leaves the height at the maximum, where no row is left for an offset.
    // Storing a small height directly avoids the writes that SAL_IMX811_SetHeight would make.
    d.Height.value = 100;
    cam.ctx()->fpga_binning_vertical = c.fpga_binning_vertical;
    cam.ClearLogs();

    ASSERT_EQ(SAL_IMX811_SetOffsetY(cam.ctx(), c.offset), GC_ERR_SUCCESS);
    // The high register keeps 7 bits here, one more than for the height. Row 20020 is 0x4E34, so
    // 0x34 and 0x4E are written; a 6-bit mask would turn 0x4E into 0x0E.
    const Writes expected = {{0x1879, c.first_row & 0xFF}, {0x187A, (c.first_row >> 8) & 0x7F}};
    EXPECT_EQ(cam.SensorWrites(), expected);
    EXPECT_EQ(d.OffsetY.value, c.offset);
  }
}

// ---------------------------------------------------------------------------
// SLVS-EC croppers

struct CropperCase {
  const char* name;
  uint32_t binning;
  uint32_t pattern;
  uint32_t image_area;
  uint32_t depth;
  uint32_t fpga_binning_horizontal;
  // In the active area the low bits hold the width in 64-pixel units: 0x12C is 300 for 19200
  // pixels, and 0x96 is 150 for 9600.
  uint32_t first_two;  // register 94 of croppers 1 and 2
  uint32_t last_two;   // and of croppers 3 and 4
};

TEST(Imx811SetSLVS_EC_Cropper, SetupWordsByAreaModeAndDepth) {
  const CropperCase cases[] = {
      // Active area: the mode's row (C, B, G) and the width in 64-pixel units.
      {"mode 2", 1, 2, 0, 12, 1, 0xB0C8912C, 0xB0C8012C},
      {"mode 2, FPGA binning", 1, 2, 0, 12, 2, 0xB0C8912C, 0xB0C8012C},
      {"mode 5", 2, 2, 0, 12, 1, 0xB8644096, 0xB8600096},
      {"mode 6", 2, 1, 0, 10, 1, 0xBA844096, 0xBA800096},
      // Active and masked without binning: the line width at 10 bits only.
      {"masked 10 bits", 1, 2, 1, 10, 1, 0xB0400135, 0xB0400135},
      {"masked 12 bits", 1, 2, 1, 12, 1, 0xA0400000, 0xA0400000},
      // Active and masked with binning: C 4 on the first two croppers.
      {"masked mode 5", 2, 2, 1, 12, 1, 0xB024009A, 0xB020009A},
      {"masked mode 6", 2, 1, 1, 12, 1, 0xB004009A, 0xB000009A},
  };
  for (const CropperCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811Camera cam;
    SAL_CameraDefinition& d = cam.def();
    SetBinning(d, c.binning, c.pattern, c.image_area);
    d.SensorBitDepth.value = c.depth;
    ASSERT_EQ(SAL_IMX811_UpdateSensorMode(cam.ctx()), GC_ERR_SUCCESS);
    // FPGA binning halves the window the sensor sends.
    d.WidthMax.value /= c.fpga_binning_horizontal;
    // The cropper must multiply the halved maximum back up: 9600 * 2 / 64 is again 300, which is
    // why this case expects the same words as plain mode 2.
    cam.ctx()->fpga_binning_horizontal = c.fpga_binning_horizontal;
    d.Height.value = 1000;
    cam.board().ClearLog();

    ASSERT_EQ(SAL_IMX811_SetSLVS_EC_Cropper(cam.ctx()), GC_ERR_SUCCESS);
    std::vector<std::pair<uint32_t, uint32_t>> words;
    // Both registers are gathered in log order, so the comparison also shows that each cropper's
    // setup word comes right before its height word.
    for (const auto& w : cam.board().write_log()) {
      if (w.address == imx811_test::kRegCropperSetup ||
          w.address == imx811_test::kRegCropperHeight) {
        words.emplace_back(w.address, w.value);
      }
    }
    // Each height word is the cropper number in bits 16 and up, the flag 0x200000 and the 1000
    // rows, 0x3E8. Cropper 1 therefore gets 0x2103E8.
    const Writes expected = {{94, c.first_two}, {121, 0x2103E8}, {94, c.first_two},
                             {121, 0x2203E8}, {94, c.last_two},  {121, 0x2303E8},
                             {94, c.last_two}, {121, 0x2403E8}};
    EXPECT_EQ(words, expected);
  }
}

TEST(Imx811SetSLVS_EC_Cropper, HeightCountsFpgaBinnedRows) {
  Imx811Camera cam;
  // Doubled by the FPGA binning this is 80000, or 0x13880, which no longer fits 16 bits. Without
  // the cut to 0x3880, the extra bit would fall into the cropper number and turn cropper 2 into
  // cropper 3.
  cam.def().Height.value = 40000;
  cam.ctx()->fpga_binning_vertical = 2;
  ASSERT_EQ(SAL_IMX811_SetSLVS_EC_Cropper(cam.ctx()), GC_ERR_SUCCESS);
  // 80000 rows keep their low 16 bits.
  EXPECT_EQ(cam.CameraWritesTo(imx811_test::kRegCropperHeight),
            (std::vector<uint32_t>{0x210000u | (80000u & 0xFFFF), 0x220000u | (80000u & 0xFFFF),
                                   0x230000u | (80000u & 0xFFFF), 0x240000u | (80000u & 0xFFFF)}));
}

TEST(Imx811SetSLVS_EC_Cropper, FirstFailedWriteEnds) {
  imx811_test::Quiet quiet;
  Imx811Camera cam;
  // The height write of cropper 1 comes straight after its setup word, so one setup write is
  // logged and croppers 2 to 4 are not reached.
  cam.board().FailNext(sal_common_test::kUnit, imx811_test::kRegCropperHeight,
                       fakehw::Board::Access::kWrite);
  EXPECT_NE(SAL_IMX811_SetSLVS_EC_Cropper(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWritesTo(imx811_test::kRegCropperSetup).size(), 1u);
}

// ---------------------------------------------------------------------------
// Gradation compression defaults

TEST(Imx811Gradation, WritesTheDefaultsInOrder) {
  const Writes expected = {{0x2003, 0}, {0x2004, 0}, {0x2005, 0}, {0x2006, 0}, {0x2007, 0},
                           {0x2008, 1}, {0x2009, 0}, {0x200A, 1}, {0x200B, 0}, {0x200C, 1},
                           {0x200D, 0}, {0x200E, 1}, {0x200F, 0}, {0x2010, 1}};
  Imx811Camera cam;
  ASSERT_EQ(SAL_IMX811_SetDefaultGradationCompressionFor10bits(cam.ctx()), GC_ERR_SUCCESS);
  // The whole log is compared, so an extra write, a missing one or a changed order fails as well.
  EXPECT_EQ(cam.SensorWrites(), expected);
}

TEST(Imx811Gradation, FirstFailedWriteEnds) {
  imx811_test::Quiet quiet;
  Imx811Camera cam;
  // 0x2008 is the sixth of the fourteen registers, so the five from 0x2003 to 0x2007 are logged
  // and the walk stops there.
  cam.chip().FailNextWrite(0x2008);
  EXPECT_NE(SAL_IMX811_SetDefaultGradationCompressionFor10bits(cam.ctx()), GC_ERR_SUCCESS);
  const Writes writes = cam.SensorWrites();
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes.back().first, 0x2007u);
}

}  // namespace
}  // namespace test_imx811_modes_test
