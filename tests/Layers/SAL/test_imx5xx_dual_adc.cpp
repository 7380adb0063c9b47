// The dual-ADC handlers of the IMX53x group on a kit board with the kit's
// sensor chip behind the register-66 mailbox: the mode change with its
// tables, receiver words and bit-depth restriction, the gain ratio with the
// analog gain range it implies, the threshold under the register hold, the
// compression regions, the analog gain limit, the 8-bit gradation, the
// registers of the readout and dual-ADC mode and the pixel format of the
// mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common_DualADC.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"

namespace test_imx5xx_dual_adc_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using imx5xx_test::kInterfaceOther;
using imx5xx_test::kInterfaceX4G3;
using Write = fakehw::SensorChip::WriteRecord;

// The fixture compares the filter only with this value: any other filter takes the Bayer branch of
// the constructor.
constexpr uint32_t kMono = 1;
constexpr uint32_t kColour = 3;

// PFNC Mono8 and Mono12; the system's paired forms of them (two samples a
// pixel, layout 16).
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kPairedMono8 = 0x80410008;
constexpr uint32_t kPairedMono12 = 0x8041000C;

// An IMX53x camera from a model definition with the dual-ADC fill, its
// board members recorded, the logger quiet.
class DualAdcCamera {
 public:
  // The colour filter and its binning and decimation patterns are stored before
  // SAL_IMX5xx_Initialize, so the fill already sees a mono or a colour sensor. The bit depth is
  // set after it, so each test starts from 12 bits whatever initialisation stored. A failed
  // initialisation is reported with EXPECT because a fatal ASSERT does not compile in a
  // constructor.
  explicit DualAdcCamera(uint32_t sensor_type = 47, uint32_t interface_type = kInterfaceX4G3,
                         uint32_t model_id = imx5xx_test::kModelX4G3Type47,
                         uint32_t colour_filter = kMono)
      : cam_(imx5xx_test::Options{.model_id = model_id,
                                  .sensor_type = sensor_type,
                                  .interface_type = interface_type}) {
    def().PixelColorFilter.value = colour_filter;
    if (colour_filter != kMono) {
      // A colour sensor bins and decimates in Bayer patterns.
      def().BinningHorizontalPattern.value = def().BinningVerticalPattern.value = 2;
      def().DecimationHorizontalPattern.value = def().DecimationVerticalPattern.value = 2;
    }
    EXPECT_EQ(SAL_IMX5xx_Initialize(ctx()), GC_ERR_SUCCESS);
    def().SensorBitDepth.value = 12;
  }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  Imx5xxCamera& cam() { return cam_; }
  fakehw::SensorChip& chip() { return cam_.chip(); }
  imx5xx_test::BoardSlots& board_slots() { return cam_.board_slots(); }

  // Stored state of a mode without running the mode change.
  void StoreMode(uint32_t mode, float ratio_db) {
    // Only the definition changes here; no handler runs and no register is written. A test that
    // depends on register contents has to seed them through the chip itself.
    def().DualADCMode.value = mode;
    def().DualADCGainRatio.value = ratio_db;
  }

 private:
  // Members are built in declaration order and destroyed in reverse, so the logger is quiet before
  // the camera is built and stays quiet until the camera is gone. Swapping the two would lose
  // that.
  imx5xx_test::Quiet quiet_;
  Imx5xxCamera cam_;
};

// ---------------------------------------------------------------------------
// Mode change

TEST(DualAdcMode, CombinedModeLiftsTenBitsToTwelveAndRefusesTenAfterwards) {
  // The path runs from 10 bits into the combined mode and on to the non-combined one. The low two
  // bits of 0x400 carry the AD code, 3 for combined and 2 for non-combined, and bit 6 of 0x410 is
  // set only while the mode is combined.
  DualAdcCamera cam;
  cam.def().SensorBitDepth.value = 10;
  cam.def().SensorBitDepth.inc = 1;
  cam.chip().SetReg(0x400, 0x30);  // bit-depth bits must survive

  ASSERT_EQ(cam.ctx()->handlers.SetDualADCMode(cam.ctx(), SAL_DUAL_ADC_COMBINED), GC_ERR_SUCCESS);

  EXPECT_EQ(cam.def().DualADCMode.value, SAL_DUAL_ADC_COMBINED);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
  // The step goes from 1 to 2 together with the value, so the stored range and the stored depth
  // have to change as a pair.
  EXPECT_EQ(cam.def().SensorBitDepth.inc, 2u);
  EXPECT_EQ(cam.chip().Reg(0x400) & 0x3, 3) << "combined AD code";
  EXPECT_EQ(cam.chip().Reg(0x410) & 0x40, 0x40) << "combined bit of 0x410";
  // The front of the log is the first write to the register; later writes to it would be
  // tolerated. The dual modes write 9 and off writes 23. The emptiness check comes first because
  // front() on an empty vector is undefined.
  ASSERT_FALSE(cam.cam().SensorWritesTo(0x8E8).empty());
  EXPECT_EQ(cam.cam().SensorWritesTo(0x8E8).front(), 9);

  SAL_Handlers& h = cam.ctx()->handlers;
  EXPECT_EQ(h.IsSensorBitDepth_Settable(cam.ctx(), 10), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(h.IsSensorBitDepth_Settable(cam.ctx(), 12), GC_ERR_SUCCESS);
  // The setter has to answer the same code as the settable check and leave 12 bits stored, so a
  // refused depth cannot slip in through either handler.
  EXPECT_EQ(h.SetSensorBitDepth(cam.ctx(), 10), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);

  // Out of the combined mode 10 bits are offered again.
  ASSERT_EQ(h.SetDualADCMode(cam.ctx(), SAL_DUAL_ADC_NON_COMBINED), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().Reg(0x400) & 0x3, 2) << "non-combined AD code";
  EXPECT_EQ(cam.chip().Reg(0x410) & 0x40, 0);
  EXPECT_EQ(h.IsSensorBitDepth_Settable(cam.ctx(), 10), GC_ERR_SUCCESS);
}

// The last argument forces the change. With 0, asking for the stored mode succeeds without
// touching sensor or board; with 1, the same request programs sensor and camera registers again.
TEST(DualAdcMode, SameModeWithoutForceWritesNothingAndForceReprograms) {
  DualAdcCamera cam;
  ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
            GC_ERR_SUCCESS);
  // The first change fills the logs, so without this the emptiness checks below would see its
  // writes.
  cam.cam().ClearLogs();

  EXPECT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
            GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.cam().SensorWrites().empty());
  EXPECT_TRUE(cam.cam().board().write_log().empty());

  EXPECT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 1),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().SensorWritesTo(0x8E8).front(), 9);
  EXPECT_FALSE(cam.cam().SensorWritesTo(0x400).empty());
  EXPECT_FALSE(cam.cam().CameraWritesTo(87).empty());
}

TEST(DualAdcMode, RefusedModeIsNeitherStoredNorWritten) {
  DualAdcCamera cam;
  cam.cam().ClearLogs();
  // 3 is not one of the modes. The check is for any failure, not a particular code; what counts is
  // that the stored mode stays off and both logs stay empty.
  EXPECT_NE(cam.ctx()->handlers.SetDualADCMode(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().DualADCMode.value, SAL_DUAL_ADC_OFF);
  EXPECT_TRUE(cam.cam().SensorWrites().empty());
  EXPECT_TRUE(cam.cam().board().write_log().empty());
}

// One row gives the limits and the table expected after a change to the mode. The table is
// compared by address, so an equal copy elsewhere would not pass.
struct TableCase {
  uint32_t colour_filter;
  uint32_t mode;
  uint32_t binning_max;
  uint32_t decimation_max;
  const BinDecEntry* table;
  uint32_t rows;
};

// Both dual modes narrow binning and decimation to 1 with a one-row table chosen by colour filter.
// Going back to off has to bring back the sensor's own limits, for example 3 rows and a maximum of
// 2 for mono, but 2 rows and a binning maximum of 1 for colour.
TEST(DualAdcMode, DualModesOfferOneRowAndOffRestoresTheSensorsRows) {
  const TableCase cases[] = {
      {kMono, SAL_DUAL_ADC_COMBINED, 1, 1, IMX5xx_BinDecMonoDualADC, 1},
      {kMono, SAL_DUAL_ADC_NON_COMBINED, 1, 1, IMX5xx_BinDecMonoDualADC, 1},
      {kColour, SAL_DUAL_ADC_COMBINED, 1, 1, IMX5xx_BinDecColourDualADC, 1},
      {kMono, SAL_DUAL_ADC_OFF, 2, 2, IMX5xx_BinDecMono, 3},
      {kColour, SAL_DUAL_ADC_OFF, 1, 2, IMX5xx_BinDecColour, 2},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << c.colour_filter << " mode " << c.mode);
    DualAdcCamera cam(47, kInterfaceX4G3, imx5xx_test::kModelX4G3Type47, c.colour_filter);
    // Off is reached from the combined mode.
    if (c.mode == SAL_DUAL_ADC_OFF) {
      // A new camera already stores off, and an unforced request for the stored mode returns
      // early. Going through the combined mode first makes the change to off a real one.
      ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
                GC_ERR_SUCCESS);
      ASSERT_EQ(cam.ctx()->sensor_mode_count, 1u);
      // Clearing here makes the first 0x8E8 entry below the 23 of the change to off, not the 9
      // left by the combined mode.
      cam.cam().ClearLogs();
    }
    ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), c.mode, 0), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(d.BinningHorizontal.max, c.binning_max);
    EXPECT_EQ(d.BinningVertical.max, c.binning_max);
    EXPECT_EQ(d.DecimationHorizontal.max, c.decimation_max);
    EXPECT_EQ(d.DecimationVertical.max, c.decimation_max);
    EXPECT_EQ(cam.ctx()->sensor_mode_table, c.table);
    EXPECT_EQ(cam.ctx()->sensor_mode_count, c.rows);
    // The sensor's mode is the plain one and the board's update ran.
    EXPECT_EQ(d.BinningHorizontal.value, 1u);
    EXPECT_EQ(d.DecimationVertical.value, 1u);
    EXPECT_GE(cam.board_slots().sensor_mode_updates, 1);
    const std::vector<uint8_t> adc_setting = cam.cam().SensorWritesTo(0x8E8);
    ASSERT_FALSE(adc_setting.empty());
    EXPECT_EQ(adc_setting.front(), c.mode == SAL_DUAL_ADC_OFF ? 23 : 9);
  }
}

// One row gives the camera and sensor writes expected for a type, board and mode. With
// writes_words false, word_a and word_b are not compared and registers 85 and 86 must have no
// writes; with adc_pair false, pair_value is likewise unused.
struct LinkCase {
  uint32_t sensor_type;
  uint32_t model_id;
  uint32_t interface_type;
  uint32_t mode;
  bool writes_words;   // registers 85 and 86 written at all
  uint32_t word_a;     // 85
  uint32_t word_b;     // 86
  uint32_t line_word;  // 87
  bool adc_pair;       // 0x151E and 0x151F written
  uint8_t pair_value;
};

// In the non-combined mode, register 87 holds 0x10000 plus a word derived from the line length L:
// L / 8 - 1 off the X4G3 board and L / 32 - 1 on it. For type 46 that is 5328 / 8 - 1 = 665 or
// 5344 / 32 - 1 = 166; 5328 itself is not a multiple of 32. In the combined rows, registers 85 to
// 87 are written as 0.
TEST(DualAdcMode, ReceiverWordsAndAdcPairFollowTypeBoardAndMode) {
  const LinkCase cases[] = {
      // L = 4512 for type 47: 4512 / 8 - 1 = 563, 4512 / 32 - 1 = 140.
      {47, imx5xx_test::kModelX4G3Type47, kInterfaceOther, SAL_DUAL_ADC_NON_COMBINED, true,
       0xEB00C000u, 0xF600DD00u, 0x10000u | 563u, false, 0},
      {47, imx5xx_test::kModelX4G3Type47, kInterfaceX4G3, SAL_DUAL_ADC_NON_COMBINED, false, 0, 0,
       0x10000u | 140u, false, 0},
      // Type 46: 5328 off the X4G3 board, 5344 on it.
      {46, imx5xx_test::kModelX4G3Type46, kInterfaceX4G3, SAL_DUAL_ADC_NON_COMBINED, false, 0, 0,
       0x10000u | (5344u / 32u - 1u), false, 0},
      {46, imx5xx_test::kModelX4G3Type46, kInterfaceOther, SAL_DUAL_ADC_NON_COMBINED, true,
       0xEB00C000u, 0xF600DD00u, 0x10000u | (5328u / 8u - 1u), false, 0},
      // Type 66: L = 4128 and the second ADC setting pair.
      {66, imx5xx_test::kModelType66, kInterfaceOther, SAL_DUAL_ADC_NON_COMBINED, true,
       0xEB00C000u, 0xF600DD00u, 0x10000u | (4128u / 8u - 1u), true, 22},
      {66, imx5xx_test::kModelType66, kInterfaceOther, SAL_DUAL_ADC_COMBINED, true, 0, 0, 0, true,
       22},
      {52, imx5xx_test::kModelType52, kInterfaceOther, SAL_DUAL_ADC_COMBINED, true, 0, 0, 0, true,
       22},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " interface "
                                    << c.interface_type << " mode " << c.mode);
    // The log is not cleared between building the camera and the mode change, so the one-element
    // vectors below also require that initialisation left those registers alone.
    DualAdcCamera cam(c.sensor_type, c.interface_type, c.model_id);
    ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), c.mode, 0), GC_ERR_SUCCESS);
    if (c.writes_words) {
      EXPECT_EQ(cam.cam().CameraWritesTo(85), std::vector<uint32_t>{c.word_a});
      EXPECT_EQ(cam.cam().CameraWritesTo(86), std::vector<uint32_t>{c.word_b});
    } else {
      EXPECT_TRUE(cam.cam().CameraWritesTo(85).empty());
      EXPECT_TRUE(cam.cam().CameraWritesTo(86).empty());
    }
    // Register 87 is expected exactly once in each row, also on the X4G3 board, where 85 and 86
    // are skipped.
    EXPECT_EQ(cam.cam().CameraWritesTo(87), std::vector<uint32_t>{c.line_word});
    if (c.adc_pair) {
      EXPECT_EQ(cam.cam().SensorWritesTo(0x151E), std::vector<uint8_t>{c.pair_value});
      EXPECT_EQ(cam.cam().SensorWritesTo(0x151F), std::vector<uint8_t>{c.pair_value});
    } else {
      EXPECT_TRUE(cam.cam().SensorWritesTo(0x151E).empty());
    }
  }
}

// Leaving the dual modes has to undo what entering them wrote: the pair goes from 22 back to 2,
// 0x8E8 to 23, the AD code to 0 and the paired line word to 0.
TEST(DualAdcMode, OffWritesTheAdcPairBackForTheTypesThatHaveIt) {
  DualAdcCamera cam(67, kInterfaceOther, imx5xx_test::kModelType66);
  ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
            GC_ERR_SUCCESS);
  // Without this the pair's log would hold 22 and then 2, and the exact comparison with a single 2
  // would fail.
  cam.cam().ClearLogs();
  ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_OFF, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().SensorWritesTo(0x151E), std::vector<uint8_t>{2});
  EXPECT_EQ(cam.cam().SensorWritesTo(0x151F), std::vector<uint8_t>{2});
  EXPECT_EQ(cam.cam().SensorWritesTo(0x8E8).front(), 23);
  EXPECT_EQ(cam.chip().Reg(0x400) & 0x3, 0);
  EXPECT_EQ(cam.cam().CameraWritesTo(87), std::vector<uint32_t>{0});
}

// The change runs through the plain sensor mode, which resets window and regions. They are put
// back only if the camera was at full resolution before, since a window stored under decimation
// refers to another pixel grid. The name says binned, but the case sets decimation of 2 in both
// directions.
TEST(DualAdcMode, WindowAndRegionsComeBackOnlyWhenNothingWasBinned) {
  for (const bool binned : {false, true}) {
    SCOPED_TRACE(binned ? "decimated" : "full resolution");
    DualAdcCamera cam;
    SAL_CameraDefinition& d = cam.def();
    d.Width.value = 1200;
    d.OffsetX.value = 64;
    // The row is height 48 and vertical offset 304, as the checks below read it. Row 3 is filled
    // so that a cleared region can be told from a restored one.
    cam.ctx()->regions[3] = SAL_RegionRow{48, 304, 0};
    if (binned) {
      d.DecimationHorizontal.value = 2;
      d.DecimationVertical.value = 2;
    }
    ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
              GC_ERR_SUCCESS);
    const std::vector<uint32_t>& widths = cam.board_slots().widths;
    // Only the last recorded width counts. The mode change may set other widths on the way, and
    // there may be none at all, hence the check for an empty list.
    const bool width_restored = !widths.empty() && widths.back() == 1200;
    EXPECT_EQ(width_restored, !binned);
    EXPECT_GE(cam.board_slots().sensor_mode_updates, 1);
    if (binned) {
      EXPECT_TRUE(cam.board_slots().offsets_x.empty());
      EXPECT_EQ(cam.ctx()->regions[3].height, imx5xx_test::kClearedRegion.height);
    } else {
      EXPECT_EQ(cam.board_slots().offsets_x, std::vector<uint32_t>{64});
      EXPECT_EQ(cam.ctx()->regions[3].height, 48u);
      EXPECT_EQ(cam.ctx()->regions[3].offset_y, 304u);
    }
  }
}

TEST(DualAdcMode, X4G3LinkBitIsClearedWhileReprogrammedAndRestoredAfterwards) {
  DualAdcCamera cam(47, kInterfaceX4G3);
  // The start value has bits other than bit 0 set, which shows that only bit 0 is cleared: 0x31
  // becomes 0x30 during the change and 0x31 again after it. Writing a constant instead of the
  // saved value would fail.
  cam.cam().SetCameraReg(65, 0x31);
  ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
            GC_ERR_SUCCESS);
  const std::vector<uint32_t> writes = cam.cam().CameraWritesTo(65);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), 0x30u) << "bit 0 cleared when the bracket opens";
  EXPECT_EQ(writes.back(), 0x31u) << "the saved value at the end";
  EXPECT_EQ(cam.cam().CameraReg(65), 0x31u);
}

// One refused write at each stage of a change into the combined mode: the
// call answers the failure with the stored mode, bit depth and its step as
// before, the sensor out of standby and camera register 65 as it was; the
// retry reaches the hardware and leaves the stored state as the sensor's
// and the camera's registers are.
struct ModeFailureCase {
  // The flag decides where the fault is injected: true makes the board refuse a camera register
  // write, false makes the chip refuse a sensor register write. The name only labels the trace.
  const char* name;
  uint32_t interface_type;
  bool camera_register;  // else a sensor register
  uint32_t address;
};

// The rows follow the change from standby entry to the combined bit, so the rollback is tested
// with less and more already programmed. The last row repeats the AD code failure on a board
// without the register 65 bracket.
const ModeFailureCase kModeFailures[] = {
    {"standby_entry", kInterfaceX4G3, false, 0x200},
    {"adc_setting_first_in_the_bracket", kInterfaceX4G3, false, 0x8E8},
    {"paired_line_word", kInterfaceX4G3, true, 87},
    {"ad_code", kInterfaceX4G3, false, 0x400},
    {"combined_bit_after_the_bit_depth", kInterfaceX4G3, false, 0x410},
    {"ad_code_other_board", kInterfaceOther, false, 0x400},
};

TEST(DualAdcMode, RetryAfterAFailedWriteReprogramsAndTheStoredModeFollowsTheRegisters) {
  constexpr uint32_t kStandby = 0x200;
  for (const ModeFailureCase& c : kModeFailures) {
    SCOPED_TRACE(c.name);
    DualAdcCamera cam(47, c.interface_type);
    // Bit 0 has to be set beforehand, otherwise a link bit left cleared would look the same as one
    // restored.
    cam.cam().SetCameraReg(65, 0x3);
    // 10 bits with step 1 differ from the 12 and 2 of the combined mode, so a failure that leaves
    // either new value behind shows up.
    cam.def().SensorBitDepth.value = 10;
    cam.def().SensorBitDepth.inc = 1;
    ASSERT_EQ(cam.def().DualADCMode.value, SAL_DUAL_ADC_OFF);
    // The injected fault hits one write only; the retry below runs against the same address and
    // has to succeed.
    if (c.camera_register) {
      cam.cam().board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }

    EXPECT_NE(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().DualADCMode.value, SAL_DUAL_ADC_OFF);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
    EXPECT_EQ(cam.def().SensorBitDepth.inc, 1u);
    // This holds for a failure inside the change as well as for a refused standby entry, so an
    // error path that returns without leaving standby fails here.
    EXPECT_EQ(cam.chip().Reg(kStandby), 0) << "the sensor is out of standby";
    if (c.interface_type == kInterfaceX4G3) {
      EXPECT_EQ(cam.cam().CameraReg(65), 0x3u) << "the link bit is back";
    }

    cam.cam().ClearLogs();
    // The retry is deliberately unforced. Had the failed call left the combined mode stored, this
    // one would return early as a request for the same mode, and the check for sensor writes below
    // would fail.
    ASSERT_EQ(SAL_IMX53x_SetDualADCModeInternal(cam.ctx(), SAL_DUAL_ADC_COMBINED, 0),
              GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.cam().SensorWrites().empty());
    EXPECT_EQ(cam.def().DualADCMode.value, SAL_DUAL_ADC_COMBINED);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_EQ(cam.def().SensorBitDepth.inc, 2u);
    // The registers are checked next to the stored values because either could be right alone: a
    // mode stored without its AD code or combined bit would make later unforced calls skip the
    // programming.
    EXPECT_EQ(cam.chip().Reg(0x400) & 0x3, 3) << "combined AD code";
    EXPECT_EQ(cam.chip().Reg(0x410) & 0x40, 0x40) << "combined bit of 0x410";
    EXPECT_EQ(cam.chip().Reg(kStandby), 0);
    if (c.interface_type == kInterfaceX4G3) {
      EXPECT_EQ(cam.cam().CameraReg(65), 0x3u);
    }
  }
}

// ---------------------------------------------------------------------------
// Bit-depth restriction and the fill

TEST(DualAdcFill, RestrictionCallsTheHandlerTheSlotHeldBefore) {
  // The restriction sits in front of the handler that was in the slot before the fill. The mode is
  // off here, so the answer comes from that saved handler and the range 8 to 12 in steps of 2: 14
  // is above the maximum and 9 is off the step.
  DualAdcCamera cam;
  SAL_Handlers& h = cam.ctx()->handlers;
  cam.def().SensorBitDepth.max = 12;
  cam.def().SensorBitDepth.min = 8;
  cam.def().SensorBitDepth.inc = 2;
  // The saved handler's range check still refuses.
  EXPECT_NE(h.IsSensorBitDepth_Settable(cam.ctx(), 14), GC_ERR_SUCCESS);
  EXPECT_NE(h.IsSensorBitDepth_Settable(cam.ctx(), 9), GC_ERR_SUCCESS);
  // A second fill on the same table keeps the saved handler (no call of the
  // restriction through itself).
  SAL_IMX53x_DualADC_Fill_Handlers(cam.ctx());
  // If the second fill saved the slot's current content, the restriction would save itself and the
  // next call would recurse without end. The calls that follow would then not return.
  EXPECT_EQ(h.IsSensorBitDepth_Settable, SAL_IMX53x_IsSensorBitDepth_Settable);
  EXPECT_EQ(h.IsSensorBitDepth_Settable(cam.ctx(), 8), GC_ERR_SUCCESS);
  EXPECT_NE(h.IsSensorBitDepth_Settable(cam.ctx(), 14), GC_ERR_SUCCESS);
}

// Some tests call these functions directly and others through the handler table. Comparing the
// pointers ties the two together, so a result from one route also speaks for the other.
TEST(DualAdcFill, InstallsTheDualAdcMembers) {
  DualAdcCamera cam;
  const SAL_Handlers& h = cam.ctx()->handlers;
  EXPECT_EQ(h.SetDualADCMode, SAL_IMX53x_SetDualADCMode);
  EXPECT_EQ(h.SetDualADCGainRatio, SAL_IMX53x_SetDualADCGainRatio);
  EXPECT_EQ(h.GetDualADCGainRatio, SAL_IMX53x_GetDualADCGainRatio);
  EXPECT_EQ(h.SetDualADCThreshold, SAL_IMX53x_SetDualADCThreshold);
  EXPECT_EQ(h.GetDualADCThreshold, SAL_IMX53x_GetDualADCThreshold);
  EXPECT_EQ(h.SetCompressionRegionSelector, SAL_IMX53x_SetCompressionRegionSelector);
  EXPECT_EQ(h.GetCompressionRegionSelector, SAL_IMX53x_GetCompressionRegionSelector);
  EXPECT_EQ(h.SetCompressionRegionStart, SAL_IMX53x_SetCompressionRegionStart);
  EXPECT_EQ(h.GetCompressionRegionStart, SAL_IMX53x_GetCompressionRegionStart);
  EXPECT_EQ(h.SetCompressionRegionGain, SAL_IMX53x_SetCompressionRegionGain);
  EXPECT_EQ(h.GetCompressionRegionGain, SAL_IMX53x_GetCompressionRegionGain);
}

// ---------------------------------------------------------------------------
// Gain ratio

struct RatioCase {
  // One row gives the state before the call and the registers, stored ratio and gain maximum after
  // it. The code is the ratio in whole 6 dB steps.
  uint32_t mode;
  float ratio_db;
  float gain_db;       // analog gain before, in 0x714/0x715 tenths
  uint8_t code;        // 0x410 bits 0-2
  float ratio_after;
  float gain_max;
  uint8_t gain_tenths; // 0x714 written when the gain is re-programmed
};

TEST(DualAdcGainRatio, RoundsToWholeStepsAndLimitsTheAnalogGain) {
  const RatioCase cases[] = {
      {SAL_DUAL_ADC_COMBINED, 14.0f, 20.0f, 2, 12.0f, 18.0f, 0},
      {SAL_DUAL_ADC_COMBINED, 14.0f, 15.0f, 2, 12.0f, 18.0f, 150},
      {SAL_DUAL_ADC_COMBINED, 24.0f, 15.0f, 4, 24.0f, 6.0f, 0},
      {SAL_DUAL_ADC_NON_COMBINED, 2.9f, 20.0f, 0, 0.0f, 24.0f, 200},
      {SAL_DUAL_ADC_OFF, 15.0f, 20.0f, 3, 18.0f, 24.0f, 200},
  };
  for (const RatioCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ratio " << c.ratio_db << " gain "
                                    << c.gain_db);
    DualAdcCamera cam;
    cam.StoreMode(c.mode, 0.0f);
    cam.chip().SetReg(0x410, 0x40 | 0x5);  // combined bit kept, old code replaced
    // The gain is held in tenths of a dB with its low byte here and its high byte in 0x715. The
    // rows stay at 20 dB or less, so 200 fits the low byte and the high byte can be 0. Seeding
    // with SetReg does not count as a write, since the check below expects only the one made by
    // the handler.
    cam.chip().SetReg(0x714, static_cast<uint8_t>(c.gain_db * 10.0f));
    cam.chip().SetReg(0x715, 0);
    cam.def().GainSelector.value = 0;

    ASSERT_EQ(cam.ctx()->handlers.SetDualADCGainRatio(cam.ctx(), c.ratio_db), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(0x410), 0x40 | c.code);
    EXPECT_FLOAT_EQ(cam.def().DualADCGainRatio.value, c.ratio_after);
    EXPECT_FLOAT_EQ(cam.def().Gain.max, c.gain_max);
    // The gain is written once in each row, even when its value does not change, as with 15 dB
    // under a maximum of 18.
    EXPECT_EQ(cam.cam().SensorWritesTo(0x714), std::vector<uint8_t>{c.gain_tenths});
    EXPECT_EQ(cam.def().GainSelector.value, 0u) << "the selector is put back";
  }
}

// A start code means a different percentage under each ratio, so a new ratio has to recode both
// regions. A start is 100 x 2^(l - 14) percent with l = code + 4 - g, where g is the ratio code.
// Code 2 with g = 0 gives l = 6 and 0.390625 %; with g = 2 the same l needs code 4.
TEST(DualAdcGainRatio, CombinedModeKeepsTheRegionStartsInPercent) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
  // Region 2 is selected beforehand because recoding has to deal with both regions, and the
  // caller's selection must survive that. The getter at the end also depends on it to read region
  // 2.
  cam.def().CompressionRegionSelector.value = 2;
  // Region 1 at code 1 (0 %), region 2 at code 2: 0.390625 % with g = 0.
  cam.chip().SetReg(0x414, 0x21);

  ASSERT_EQ(SAL_IMX53x_SetDualADCGainRatio(cam.ctx(), 12.0f), GC_ERR_SUCCESS);
  // With g = 2 the same 0.390625 % is code 4; region 1 stays at code 1.
  EXPECT_EQ(cam.chip().Reg(0x414), 0x41);
  EXPECT_EQ(cam.def().CompressionRegionSelector.value, 2u) << "the selector is put back";
  float start = -1.0f;
  EXPECT_EQ(SAL_IMX53x_GetCompressionRegionStart(cam.ctx(), &start), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(start, 0.390625f);
}

TEST(DualAdcGainRatio, OutsideCombinedModeTheStartsAreLeftAlone) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_NON_COMBINED, 0.0f);
  // The same codes as in the combined case, which there become 0x41. Here not even a rewrite of
  // the same value is allowed.
  cam.chip().SetReg(0x414, 0x21);
  ASSERT_EQ(SAL_IMX53x_SetDualADCGainRatio(cam.ctx(), 12.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.cam().SensorWritesTo(0x414).empty());
}

TEST(DualAdcGainRatio, RefusedRatioWritesNothing) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_COMBINED, 6.0f);
  cam.cam().ClearLogs();
  // 24 dB is accepted in the rounding test; 30 dB is beyond the range and is refused, not limited.
  // The stored 6 dB must survive because the start conversions depend on the ratio.
  EXPECT_NE(SAL_IMX53x_SetDualADCGainRatio(cam.ctx(), 30.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.cam().SensorWrites().empty());
  EXPECT_FLOAT_EQ(cam.def().DualADCGainRatio.value, 6.0f);
}

// ---------------------------------------------------------------------------
// Getters outside their mode

TEST(DualAdcGetters, WriteTheStoredValueAndAnswerNotAvailableOutsideTheirMode) {
  // Each row gives the mode and the status expected from the five getters. The ratio is available
  // in the non-combined mode too, while threshold and regions belong to the combined mode alone.
  struct Case {
    uint32_t mode;
    int32_t ratio, threshold, selector, start, gain;
  };
  constexpr int32_t kNa = KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE;
  const Case cases[] = {
      {SAL_DUAL_ADC_OFF, kNa, kNa, kNa, kNa, kNa},
      {SAL_DUAL_ADC_NON_COMBINED, GC_ERR_SUCCESS, kNa, kNa, kNa, kNa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    DualAdcCamera cam;
    cam.StoreMode(c.mode, 18.0f);
    SAL_CameraDefinition& d = cam.def();
    d.DualADCThreshold.value = 37;
    d.CompressionRegionSelector.value = 2;
    d.CompressionRegionStart.value = 6.25f;
    d.CompressionRegionGain.value = -24.0f;
    cam.chip().SetReg(0x414, 0xFF);  // not read outside the combined mode
    cam.chip().SetReg(0x415, 0xFF);
    const SAL_Handlers& h = cam.ctx()->handlers;
    // The two outputs are reused from getter to getter. Neighbouring expected values differ, 18,
    // 6.25 and -24 for the float and 37 and 2 for the integer, so a getter that returned its
    // status without writing the output would leave the previous value and fail.
    float f = 0.0f;
    uint32_t u = 0;
    EXPECT_EQ(h.GetDualADCGainRatio(cam.ctx(), &f), c.ratio);
    EXPECT_FLOAT_EQ(f, 18.0f);
    EXPECT_EQ(h.GetDualADCThreshold(cam.ctx(), &u), c.threshold);
    EXPECT_EQ(u, 37u);
    EXPECT_EQ(h.GetCompressionRegionSelector(cam.ctx(), &u), c.selector);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(h.GetCompressionRegionStart(cam.ctx(), &f), c.start);
    EXPECT_FLOAT_EQ(f, 6.25f);
    EXPECT_EQ(h.GetCompressionRegionGain(cam.ctx(), &f), c.gain);
    EXPECT_FLOAT_EQ(f, -24.0f);
  }
}

TEST(DualAdcGetters, NullOutputsAreRefused) {
  DualAdcCamera cam;
  // In the combined mode the region getters go to the register, so the null check has to hold on
  // that path and not only on the one that copies the stored value.
  cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
  EXPECT_EQ(SAL_IMX53x_GetCompressionRegionStart(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX53x_GetCompressionRegionGain(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX53x_GetDualADCGainRatio(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX53x_GetNewPixelFormatForDualADC(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX53x_SetDualADCModeInternal(nullptr, 1, 0), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Threshold

TEST(DualAdcThreshold, PercentOfFullScaleWrittenUnderTheHold) {
  // The percentage is split into the low and high byte of a 12-bit value for 0x412 and 0x413.
  struct Case {
    uint32_t percent;
    uint8_t low;
    uint8_t high;
  };
  // Full scale is 4095 and the fraction is dropped: 50 % is 2047.5, written as 2047 or 0x7FF, and
  // 1 % is 40.95, written as 40.
  const Case cases[] = {{50, 0xFF, 0x07}, {100, 0xFF, 0x0F}, {0, 0x00, 0x00}, {1, 40, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %");
    DualAdcCamera cam;
    cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
    cam.cam().ClearLogs();
    ASSERT_EQ(cam.ctx()->handlers.SetDualADCThreshold(cam.ctx(), c.percent), GC_ERR_SUCCESS);
    // The whole log is compared, so the order is fixed too: hold on, low byte, high byte, hold
    // off. The value spans two registers, and a write outside the hold could expose a half-updated
    // threshold.
    const std::vector<Write> expected = {{0x234, 1}, {0x412, c.low}, {0x413, c.high}, {0x234, 0}};
    EXPECT_EQ(cam.cam().SensorWrites(), expected);
    // 999 is no valid percentage, so an output left unwritten is noticed. The read-back has to be
    // the requested number although the register value is truncated: 40 of 4095 is about 0.98 %,
    // which must still come back as 1.
    uint32_t read_back = 999;
    EXPECT_EQ(cam.ctx()->handlers.GetDualADCThreshold(cam.ctx(), &read_back), GC_ERR_SUCCESS);
    EXPECT_EQ(read_back, c.percent);
  }
}

TEST(DualAdcThreshold, OutOfRangeIsRefusedWithoutWriting) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
  cam.def().DualADCThreshold.value = 50;
  cam.cam().ClearLogs();
  // 101 is the first value above the range. It is refused instead of limited to 100, and the 50
  // stored before stays.
  EXPECT_NE(SAL_IMX53x_SetDualADCThreshold(cam.ctx(), 101), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.cam().SensorWrites().empty());
  EXPECT_EQ(cam.def().DualADCThreshold.value, 50u);
}

// ---------------------------------------------------------------------------
// Compression regions

struct StartCase {
  // One row gives the ratio, the selected region and 0x414 before and after. The low nibble of
  // 0x414 belongs to region 1, the high nibble to region 2.
  float ratio_db;
  uint8_t before;  // 0x414 before
  uint32_t region;
  float percent;
  uint8_t after;   // 0x414 after
  float start;     // the start granted and read back
};

// The request is rounded to the nearest power-of-two step: l is 14 + log2(percent / 100), so 10 %
// gives 10.68 and l = 11, and 0.1 % gives 4.03 and l = 4. The code is l - (4 - g). Region 2 has to
// stay above region 1: with region 1 at code 9, a region 2 at 0 moves to 10, while one at 12
// stays.
TEST(DualAdcRegions, StartIsTheStepOfTheRequestUnderTheRatio) {
  const StartCase cases[] = {
      // g = 2: 10 % is l = 11, code 9, 12.5 %; region 2 moves just above.
      {12.0f, 0x00, 1, 10.0f, 0xA9, 12.5f},
      // Region 2 already above region 1 stays where it is.
      {12.0f, 0xC3, 1, 10.0f, 0xC9, 12.5f},
      // 0.02 % is l = 2: not above 4 - g, so code 1, read back as 0 %.
      {12.0f, 0x55, 1, 0.02f, 0x51, 0.0f},
      // Region 2 takes the high nibble only: 25 % is l = 12, code 10.
      {12.0f, 0x59, 2, 25.0f, 0xA9, 25.0f},
      // g = 0: 50 % is l = 13, code 9.
      {0.0f, 0x00, 1, 50.0f, 0xA9, 50.0f},
      // g = 4: 0.1 % is l = 4, code 4, 100 x 2^-10 %.
      {24.0f, 0x00, 1, 0.1f, 0x54, 0.09765625f},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio_db << " region " << c.region << " "
                                    << c.percent << " %");
    DualAdcCamera cam;
    cam.StoreMode(SAL_DUAL_ADC_COMBINED, c.ratio_db);
    cam.def().CompressionRegionSelector.value = c.region;
    cam.chip().SetReg(0x414, c.before);

    ASSERT_EQ(cam.ctx()->handlers.SetCompressionRegionStart(cam.ctx(), c.percent),
              GC_ERR_SUCCESS);
    // Both nibbles go out in a single write. Setting region 1 and then moving region 2 in two
    // writes would leave the regions out of order in between.
    EXPECT_EQ(cam.cam().SensorWritesTo(0x414), std::vector<uint8_t>{c.after});
    EXPECT_FLOAT_EQ(cam.def().CompressionRegionStart.value, c.start);
    // The getter reads the register back in the combined mode.
    cam.def().CompressionRegionStart.value = -1.0f;
    // The stored start was overwritten with -1 just above, so the expected percentage can only
    // come from decoding 0x414.
    float read_back = -1.0f;
    EXPECT_EQ(cam.ctx()->handlers.GetCompressionRegionStart(cam.ctx(), &read_back),
              GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(read_back, c.start);
  }
}

// Selecting a region changes only the stored range. For region 2 the minimum is the start one code
// above region 1: code 9 under g = 2 leads to code 10, l = 12 and 25 %; code 1 under g = 0 leads
// to code 2, l = 6 and 0.390625 %.
TEST(DualAdcRegions, SelectorSetsTheStartRangeOfTheRegion) {
  struct Case {
    float ratio_db;
    uint8_t starts;  // 0x414
    uint32_t region;
    float min;
    float max;
  };
  const Case cases[] = {
      // Region 2 starts just above region 1's code 9 under g = 2: P(12).
      {12.0f, 0xA9, 2, 25.0f, 50.0f},
      {12.0f, 0xA0, 2, 0.0f, 50.0f},  // region 1 at code 0: no bound
      {0.0f, 0x01, 2, 0.390625f, 50.0f},
      {12.0f, 0xA9, 1, 0.0f, 25.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio_db << " 0x414 " << int(c.starts)
                                    << " region " << c.region);
    DualAdcCamera cam;
    cam.StoreMode(SAL_DUAL_ADC_COMBINED, c.ratio_db);
    cam.chip().SetReg(0x414, c.starts);
    cam.cam().ClearLogs();
    ASSERT_EQ(cam.ctx()->handlers.SetCompressionRegionSelector(cam.ctx(), c.region),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().CompressionRegionSelector.value, c.region);
    EXPECT_FLOAT_EQ(cam.def().CompressionRegionStart.min, c.min);
    EXPECT_FLOAT_EQ(cam.def().CompressionRegionStart.max, c.max);
    // The selector is no sensor register: the handler may read 0x414 for the range but must not
    // write anything.
    EXPECT_TRUE(cam.cam().SensorWrites().empty());
  }
}

TEST(DualAdcRegions, SelectorOutsideOneAndTwoIsRefused) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
  cam.def().CompressionRegionSelector.value = 1;
  EXPECT_NE(SAL_IMX53x_SetCompressionRegionSelector(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().CompressionRegionSelector.value, 1u);
}

// The code is the attenuation in whole 6 dB steps with the fraction dropped: -8 / -6 = 1.33 gives
// 1, stored and read back as -6 dB. -90 dB gives 15, the largest value a nibble holds. The other
// region's nibble in 0x415 must stay, which the F and 3 in the start values show.
TEST(DualAdcRegions, GainIsWholeMinusSixDecibelStepsInTheRegionsNibble) {
  struct Case {
    uint32_t region;
    float gain_db;
    uint8_t before;  // 0x415 before
    uint8_t after;
    float read_back;
  };
  const Case cases[] = {
      {1, -12.0f, 0xF0, 0xF2, -12.0f},
      {2, -90.0f, 0x03, 0xF3, -90.0f},
      {1, -8.0f, 0x00, 0x01, -6.0f},
      {2, 0.0f, 0xFF, 0x0F, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "region " << c.region << " " << c.gain_db << " dB");
    DualAdcCamera cam;
    cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
    cam.def().CompressionRegionSelector.value = c.region;
    cam.chip().SetReg(0x415, c.before);
    ASSERT_EQ(cam.ctx()->handlers.SetCompressionRegionGain(cam.ctx(), c.gain_db),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().SensorWritesTo(0x415), std::vector<uint8_t>{c.after});
    EXPECT_FLOAT_EQ(cam.def().CompressionRegionGain.value, c.read_back);
    // 1 dB is above zero and the setter would not accept it, so the value read back has to come
    // from the register and not from the definition.
    cam.def().CompressionRegionGain.value = 1.0f;
    float gain = 1.0f;
    EXPECT_EQ(cam.ctx()->handlers.GetCompressionRegionGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(gain, c.read_back);
  }
}

TEST(DualAdcRegions, GainAboveZeroIsRefused) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_COMBINED, 0.0f);
  cam.def().CompressionRegionSelector.value = 1;
  cam.cam().ClearLogs();
  // The regions only attenuate. A positive gain has no code in the nibble and is refused before
  // the sensor is touched, not rounded to 0.
  EXPECT_NE(SAL_IMX53x_SetCompressionRegionGain(cam.ctx(), 6.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.cam().SensorWrites().empty());
}

// ---------------------------------------------------------------------------
// Analog gain limit and 8-bit gradation

TEST(DualAdcLimits, MaxAnalogGainInTenthsOverTwoRegisters) {
  struct Case {
    uint32_t gain_db;
    uint8_t low;
    uint8_t high;
  };
  for (const Case& c : {Case{24, 240, 0}, Case{30, 44, 1}, Case{0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.gain_db << " dB");
    DualAdcCamera cam;
    cam.cam().ClearLogs();
    ASSERT_EQ(SAL_IMX53x_SetDualADCMaxAGain(cam.ctx(), c.gain_db), GC_ERR_SUCCESS);
    const std::vector<Write> expected = {{0x704, c.low}, {0x705, c.high}};
    EXPECT_EQ(cam.cam().SensorWrites(), expected);
  }
}

// The argument is compared with 1 and not tested for non-zero: 2 succeeds and writes the same
// zeros as 0.
TEST(DualAdcLimits, GradationIsOnOnlyForOne) {
  struct Case {
    uint32_t on;
    uint8_t a, b, c;
  };
  for (const Case& c : {Case{1, 1, 1, 4}, Case{0, 0, 0, 0}, Case{2, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "on " << c.on);
    DualAdcCamera cam;
    cam.cam().ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_SetGradationCompressionTo8BitsForDualADC(cam.ctx(), c.on),
              GC_ERR_SUCCESS);
    const std::vector<Write> expected = {{0x7B8, c.a}, {0x7B9, c.b}, {0x7BA, c.c}};
    EXPECT_EQ(cam.cam().SensorWrites(), expected);
  }
}

// ---------------------------------------------------------------------------
// Registers of the readout and dual-ADC mode

TEST(DualAdcModeRegisters, ValuesByTypeReadoutAndMode) {
  // One row gives the type, board and readout state and the three register values that must
  // result.
  struct Case {
    uint32_t sensor_type;
    uint32_t model_id;
    uint32_t interface_type;
    uint32_t mode;
    uint32_t binning_h;
    uint32_t decimation_h;
    uint8_t v0721, v0722, v0746;
  };
  // The first two rows differ only in horizontal decimation, and the next two repeat the plain
  // readout in the dual modes, so each input is seen to select other values. A type without
  // dual-ADC values still answers success.
  const Case cases[] = {
      {47, imx5xx_test::kModelX4G3Type47, kInterfaceX4G3, SAL_DUAL_ADC_OFF, 1, 2, 101, 176, 25},
      {47, imx5xx_test::kModelX4G3Type47, kInterfaceX4G3, SAL_DUAL_ADC_OFF, 1, 1, 201, 176, 50},
      {47, imx5xx_test::kModelX4G3Type47, kInterfaceX4G3, SAL_DUAL_ADC_NON_COMBINED, 1, 1, 13,
       177, 67},
      {47, imx5xx_test::kModelX4G3Type47, kInterfaceX4G3, SAL_DUAL_ADC_COMBINED, 1, 1, 145, 177,
       100},
      {63, imx5xx_test::kModelType63, kInterfaceOther, SAL_DUAL_ADC_OFF, 2, 1, 169, 176, 42},
      {41, imx5xx_test::kModelType41, kInterfaceOther, SAL_DUAL_ADC_OFF, 1, 1, 25, 178, 134},
      // No dual-ADC rows for the IMX54x: all three registers 0.
      {41, imx5xx_test::kModelType41, kInterfaceOther, SAL_DUAL_ADC_COMBINED, 1, 1, 0, 0, 0},
      {68, imx5xx_test::kModelType66, kInterfaceOther, SAL_DUAL_ADC_COMBINED, 1, 1, 61, 176, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " mode " << c.mode
                                    << " binning " << c.binning_h << " decimation "
                                    << c.decimation_h);
    DualAdcCamera cam(c.sensor_type, c.interface_type, c.model_id);
    // The update takes mode, binning and decimation from the definition, so storing them is
    // enough. Running the real mode change would add its own writes and narrow binning and
    // decimation.
    cam.StoreMode(c.mode, 0.0f);
    cam.def().BinningHorizontal.value = c.binning_h;
    cam.def().DecimationHorizontal.value = c.decimation_h;
    cam.cam().ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_UpdateSensorRegs0x0721(cam.ctx()), GC_ERR_SUCCESS);
    // The three registers are expected once each and in this order, with no other sensor write
    // around them.
    const std::vector<Write> expected = {{0x721, c.v0721}, {0x722, c.v0722}, {0x746, c.v0746}};
    EXPECT_EQ(cam.cam().SensorWrites(), expected);
  }
}

// ---------------------------------------------------------------------------
// Pixel format of the mode

TEST(DualAdcPixelFormat, NonCombinedModePairsTheFormatAndOtherModesUnpairIt) {
  struct Case {
    uint32_t mode;
    uint32_t current;
    uint32_t expected;
  };
  // The function may be called with a format that already fits: a paired format stays paired in
  // the non-combined mode and a plain one stays plain in the combined mode. Only a mismatch is
  // converted, as Mono12 to its paired form or paired Mono8 back to Mono8.
  const Case cases[] = {
      {SAL_DUAL_ADC_NON_COMBINED, kMono12, kPairedMono12},
      {SAL_DUAL_ADC_NON_COMBINED, kPairedMono12, kPairedMono12},
      {SAL_DUAL_ADC_OFF, kPairedMono8, kMono8},
      {SAL_DUAL_ADC_COMBINED, kMono12, kMono12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " format 0x" << std::hex
                                    << c.current);
    DualAdcCamera cam;
    cam.StoreMode(c.mode, 0.0f);
    cam.def().PixelFormat.value = c.current;
    uint32_t format = 0;
    ASSERT_EQ(SAL_IMX53x_GetNewPixelFormatForDualADC(cam.ctx(), &format), GC_ERR_SUCCESS);
    EXPECT_EQ(format, c.expected);
  }
}

TEST(DualAdcPixelFormat, UnknownFormatIsAnError) {
  DualAdcCamera cam;
  cam.StoreMode(SAL_DUAL_ADC_NON_COMBINED, 0.0f);
  cam.def().PixelFormat.value = 0x7FFFFFF0u;
  uint32_t format = 1234;
  // The output is set to a recognisable value first. On an error it has to stay at 1234, so a
  // caller's variable is not overwritten with a half-determined format.
  EXPECT_NE(SAL_IMX53x_GetNewPixelFormatForDualADC(cam.ctx(), &format), GC_ERR_SUCCESS);
  EXPECT_EQ(format, 1234u);
}

}  // namespace
}  // namespace test_imx5xx_dual_adc_test
