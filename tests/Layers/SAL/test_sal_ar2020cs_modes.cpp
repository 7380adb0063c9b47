// The AR2020CS readout modes on the kit's CX3 camera with the sensor's
// register bank: the register lists loaded by read, compare and write when
// different, the readout-mode setter, gain codes, the dual-ADC gain, the
// shutter modes with their timing lists, the bit depth's format choice, and
// binning and decimation with their skip increments and size fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"
#include "Layers/SAL/B/SAL_AR2020CS_Modes.h"
#include "Layers/SAL/B/SAL_AR2020CS_Timing.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_sal_ar2020cs_modes_test {
namespace {

using Access = fakehw::Ar2020csBank::Access;

// The kit's CX3 camera of a model with the sensor's bank (revision 1), its
// I2C path set, a sensor context whose table the USB entry built and the
// line table built (the shutter re-applies the trigger through it). The
// log is quiet.
class Ar2020csModes : public ::testing::Test {
 protected:
  explicit Ar2020csModes(uint32_t model = 1566)
      : cam_(fakehw::kSensorTypeAr2020cs, model), ctx_(sal_test::MakeZeroContext()) {
    cam_.SetSensorBus(SAL_AR2020CS_I2C_BYTE_SWAP, SAL_AR2020CS_I2C_DEVICE,
                      SAL_AR2020CS_I2C_ADDRESS_WIDTH, SAL_AR2020CS_I2C_DATA_WIDTH);
    ctx_->DAL_context = cam_.ctx();
    TimeoutTimer_Start(&timer_, 5000);
    ctx_->op_timer = &timer_;
    SAL_AR2020CS_Fill_Handlers(ctx_.get());
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_InitializeAllCameraLines(ctx_.get()));
    bank().ClearLog();
  }
  ~Ar2020csModes() override { std::free(ctx_->spec_contexts.spec_context4.ptr); }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  SAL_Handlers& slots() { return ctx_->handlers; }
  fakehw::Ar2020csBank& bank() { return *cam_.ar2020cs(); }

  // The values written to one register, in order.
  std::vector<uint16_t> ValuesWritten(uint16_t address) {
    std::vector<uint16_t> out;
    for (const Access& a : bank().WritesOf(address)) out.push_back(a.value);
    return out;
  }
  size_t ReadsOf(uint16_t address) {
    size_t n = 0;
    for (uint16_t a : bank().Reads()) n += a == address ? 1 : 0;
    return n;
  }

 private:
  fakehw::VirtualClock clock_;  // first: the camera's open already sleeps
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
  TimeoutTimer timer_{};
  KvLogQuietScope quiet_;
};

class Ar2020csModes1833 : public Ar2020csModes {
 protected:
  Ar2020csModes1833() : Ar2020csModes(1833) {}
};

// ---------------------------------------------------------------------------
// Register lists and the readout mode.

TEST_F(Ar2020csModes, AListWritesOnlyRegistersThatDifferAndARepeatedLoadOnlyReads) {
  bank().SetReg(0x5402, 0x2106);  // already holds its row's value
  bank().SetReg(0x301A, 0x0058);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), 0));
  EXPECT_EQ(std::vector<uint16_t>{0x0114}, ValuesWritten(0x4000)) << "the program's first word";
  EXPECT_EQ(std::vector<uint16_t>{0x0100}, ValuesWritten(0x5400));
  EXPECT_TRUE(ValuesWritten(0x5402).empty());
  EXPECT_EQ(1u, ReadsOf(0x5402));
  // The pedestal between the two writes of 0x301A.
  EXPECT_EQ((std::vector<uint16_t>{0x0050, 0x0058}), ValuesWritten(0x301A));
  EXPECT_EQ(std::vector<uint16_t>{42}, ValuesWritten(0x0008));
  EXPECT_EQ(std::vector<uint16_t>{0x1010}, ValuesWritten(0x3040)) << "revision 1";

  bank().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), 0));
  // Registers only the lists write: read again, not written.
  for (uint16_t address : {0x4000, 0x44B4, 0x5500, 0x40D6, 0x5400, 0x549E, 0x44BA}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(ValuesWritten(address).empty());
    EXPECT_GE(ReadsOf(address), 1u);
  }
}

TEST_F(Ar2020csModes, TheDualAdcModeWritesItsPedestalAndLeavesTheProgramAlone) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), 1));
  EXPECT_EQ(1u, def().DualADCMode.value);
  EXPECT_EQ(std::vector<uint16_t>{168}, ValuesWritten(0x0008));
  EXPECT_EQ((std::vector<uint16_t>{0x0011, 0x1011}), ValuesWritten(0x3040));
  EXPECT_EQ(0u, ReadsOf(0x4000)) << "no sequencer program";
  EXPECT_EQ(0x0000, bank().Reg(0x3060));
  EXPECT_EQ(0x0C60, ValuesWritten(0x3340).front()) << "the list's first row of a repeated address";
}

TEST_F(Ar2020csModes, ReadoutModesOtherThanZeroAndOneAreRefusedTwoSilently) {
  struct Case {
    uint32_t mode;
    bool logged;
  };
  kvAPI_LogQuietEnd();  // the fixture's quiet scope, reopened below
  for (const Case c : {Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(c.mode);
    sal_test::LogCapture log;
    EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_AR2020CS_SetDualADCMode(ctx(), c.mode));
    const std::string text = log.Take();
    EXPECT_EQ(c.logged, text.find("SAL_AR2020CS_SetDualADCMode Error: Wrong DUAL ADC mode (3)") !=
                            std::string::npos)
        << text;
    EXPECT_TRUE(bank().Accesses().empty());
    EXPECT_EQ(0u, def().DualADCMode.value);
  }
  kvAPI_LogQuietBegin();
}

TEST_F(Ar2020csModes1833, TheReadoutModeEndsLinearAndGrrIsRefused) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), 1));
  EXPECT_EQ(0u, def().DualADCMode.value);
  bank().ClearLog();
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_AR2020CS_SetSensorShutterMode(ctx(), 2));
  EXPECT_TRUE(bank().Writes().empty());
}

// ---------------------------------------------------------------------------
// Gain.

TEST_F(Ar2020csModes, GainWritesTheCodeOfItsStepAndStoresTheStep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float gain;
    int32_t code;  // -1: refused
    float stored;
  };
  const Case cases[] = {{10.0f, 26, 9.75f},  {0.0f, 0, 0.0f},       {0.374f, 0, 0.0f},
                        {0.375f, 1, 0.375f}, {47.25f, 126, 47.25f}, {47.624f, 126, 47.25f},
                        {47.625f, 127, 47.625f}, {100.0f, 127, 47.625f}, {-1.0f, 0, 0.0f},
                        {nan, -1, 5.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    def().Gain.value = 5.0f;
    bank().ClearLog();
    if (c.code < 0) {
      EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR2020CS_SetGain(ctx(), c.gain));
      EXPECT_TRUE(bank().Writes().empty());
    } else {
      ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetGain(ctx(), c.gain));
      EXPECT_EQ(std::vector<uint16_t>{static_cast<uint16_t>(c.code)}, ValuesWritten(0x3062));
    }
    EXPECT_FLOAT_EQ(c.stored, def().Gain.value);
  }
}

TEST_F(Ar2020csModes, InDualAdcModeOnlyGainZeroIsTakenAndSetsTheFixedGain) {
  def().DualADCMode.value = 1;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR2020CS_SetGain(ctx(), 1.0f));
  EXPECT_TRUE(bank().Writes().empty());
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetGain(ctx(), 0.0f));
  EXPECT_EQ(std::vector<uint16_t>{0x0100}, ValuesWritten(0x020E));
  EXPECT_TRUE(ValuesWritten(0x3062).empty());
}

TEST_F(Ar2020csModes, TheGainRangeAndTheGainWriteFollowTheModeBeingSet) {
  // From linear readout into the dual-ADC mode and back: each switch leaves
  // the gain range of the mode it set, the dual-ADC switch writes the fixed
  // gain, and the settable check agrees with the setter.
  struct Step {
    uint32_t mode;
    float gain_max;
    bool fixed_gain_written;  // 0x020E := 0x0100 during the switch
    int32_t set_gain_10;      // SetGain 10 afterwards
  };
  const Step steps[] = {
      {1, 0.0f, true, GC_ERR_INVALID_PARAMETER},
      {0, 47.625f, false, GC_ERR_SUCCESS},
  };
  def().Gain.max = 47.625f;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    bank().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), s.mode));
    EXPECT_EQ(s.mode, def().DualADCMode.value);
    EXPECT_FLOAT_EQ(s.gain_max, def().Gain.max);
    EXPECT_EQ(s.fixed_gain_written, ValuesWritten(0x020E) == std::vector<uint16_t>{0x0100});
    EXPECT_TRUE(ValuesWritten(0x3062).empty()) << "the linear gain code is left alone";
    const bool settable = slots().IsGain_Settable(ctx(), 10.0f) == GC_ERR_SUCCESS;
    EXPECT_EQ(s.set_gain_10 == GC_ERR_SUCCESS, settable);
    bank().ClearLog();
    EXPECT_EQ(s.set_gain_10, SAL_AR2020CS_SetGain(ctx(), 10.0f));
    if (s.set_gain_10 == GC_ERR_SUCCESS) {
      EXPECT_EQ(std::vector<uint16_t>{26}, ValuesWritten(0x3062));
    }
  }

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetGainSelector(ctx(), 0));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR2020CS_SetGainSelector(ctx(), 1));
}

TEST_F(Ar2020csModes, AFailedModeSwitchKeepsTheModeAndTheGainRangeItHad) {
  def().Gain.max = 47.625f;
  bank().FailAccess(3);  // inside the dual-ADC sequence's first writes
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), 1));
  EXPECT_EQ(0u, def().DualADCMode.value);
  EXPECT_FLOAT_EQ(47.625f, def().Gain.max);
  // The retry runs the whole sequence.
  bank().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDualADCMode(ctx(), 1));
  EXPECT_EQ(std::vector<uint16_t>{168}, ValuesWritten(0x0008));
  EXPECT_FLOAT_EQ(0.0f, def().Gain.max);
}

// ---------------------------------------------------------------------------
// Shutter mode.

TEST_F(Ar2020csModes, GrrShutterEndsByTheTriggerStateAndLoadsTheGrrLists) {
  struct Case {
    uint32_t trigger_mode;
    uint16_t shutter;
  };
  for (const Case c : {Case{0, 0x7009}, Case{1, 0x780A}}) {
    SCOPED_TRACE(c.trigger_mode);
    def().SensorShutterMode.value = 1;
    def().TriggerMode.value = c.trigger_mode;
    bank().ClearLog();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorShutterMode(ctx(), 2));
    EXPECT_EQ(2u, def().SensorShutterMode.value);
    EXPECT_EQ(0x7008, ValuesWritten(0x3294).front());
    EXPECT_EQ(std::vector<uint16_t>{0x6448}, ValuesWritten(0x333A));
    EXPECT_EQ(c.shutter, bank().Reg(0x3294));
    EXPECT_EQ(0x002C, bank().Reg(0x40D6)) << "the GRR timing";
    EXPECT_EQ(0xB206, bank().Reg(0x44D6)) << "the linear GRR list's last row";
  }
  // Back to the rolling shutter: its timing again.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorShutterMode(ctx(), 1));
  EXPECT_EQ(0x003C, bank().Reg(0x40D6));
  EXPECT_EQ(0u, bank().Reg(0x3294) & 0x0800u) << "rolling: no GRR trigger bits";
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_AR2020CS_SetSensorShutterMode(ctx(), 3));
}

// ---------------------------------------------------------------------------
// Bit depth.

TEST_F(Ar2020csModes, BitDepthTakesTheFirstSettableFormatOfItsList) {
  // A colour camera whose mono format is refused and that offers two of the
  // filter orders: the list's order decides.
  static constexpr uint32_t kOffered[] = {0x0108000A, 0x8400020A, 0x8400040A};
  def().PixelFormat.list = kOffered;
  def().PixelFormat.count = 3;
  def().ReverseX.value = 0;
  def().ReverseY.value = 0;
  def().SensorBitDepth.value = 12;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorBitDepth(ctx(), 10));
  EXPECT_EQ(0x8400040Au, def().PixelFormat.value);
  EXPECT_EQ(10u, def().SensorBitDepth.value);

  // No 12-bit format offered.
  bank().ClearLog();
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR2020CS_SetSensorBitDepth(ctx(), 12));
  EXPECT_TRUE(bank().Writes().empty());
  EXPECT_EQ(0x8400040Au, def().PixelFormat.value);
  EXPECT_EQ(10u, def().SensorBitDepth.value);
}

// A depth change that fails on the way keeps the depth and gives the format
// back, the sensor clocked for it again; the retry takes the new depth.
TEST_F(Ar2020csModes, AFailedDepthChangeKeepsDepthAndFormatAndTheSensorAgreeing) {
  static constexpr uint32_t kOffered[] = {0x8400000A, 0x8400000C};
  def().PixelFormat.list = kOffered;
  def().PixelFormat.count = 2;
  def().Width.value = 1024;
  def().Height.value = 768;
  def().SensorBitDepth.value = 10;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorBitDepth(ctx(), 12));
  ASSERT_EQ(0x8400000Cu, def().PixelFormat.value);
  ASSERT_EQ(bank().Reg(SAL_AR2020CS_SREG_DATA_FORMAT), 12 + 12 * 256);

  bank().FailWrite(SAL_AR2020CS_SREG_DATA_FORMAT);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorBitDepth(ctx(), 10));
  EXPECT_EQ(12u, def().SensorBitDepth.value);
  EXPECT_EQ(0x8400000Cu, def().PixelFormat.value);
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_DATA_FORMAT), 12 + 12 * 256);

  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorBitDepth(ctx(), 10));
  EXPECT_EQ(10u, def().SensorBitDepth.value);
  EXPECT_EQ(0x8400000Au, def().PixelFormat.value);
  EXPECT_EQ(bank().Reg(SAL_AR2020CS_SREG_DATA_FORMAT), 10 + 10 * 256);
}

// ---------------------------------------------------------------------------
// Binning and decimation.

TEST_F(Ar2020csModes, VerticalBinningSkipsByRevisionAndSetsTheBinningRegisters) {
  struct Case {
    uint8_t revision;
    uint16_t even;
    uint16_t odd;
  };
  for (const Case c : {Case{0, 1, 3}, Case{1, 2, 2}, Case{2, 2, 2}}) {
    SCOPED_TRACE(c.revision);
    bank().SetRevision(c.revision);
    def().BinningVertical.value = 1;
    def().BinningHorizontal.value = 1;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetBinningVertical(ctx(), 2));
    EXPECT_EQ(c.even, bank().Reg(0x0384));
    EXPECT_EQ(c.odd, bank().Reg(0x0386));
    EXPECT_EQ(1, bank().Byte(0x0900));
    EXPECT_EQ(0x02, bank().Byte(0x0901));
    EXPECT_EQ(2u, def().BinningVertical.value);
  }
}

TEST_F(Ar2020csModes, HorizontalDecimationKeepsVerticalBinningOnlyWhileItIsOn) {
  struct Case {
    uint32_t binning_vertical;
    uint8_t enable;
    uint8_t code;
  };
  for (const Case c : {Case{2, 1, 0x02}, Case{1, 0, 0x00}}) {
    SCOPED_TRACE(c.binning_vertical);
    def().BinningHorizontal.value = 1;
    def().DecimationHorizontal.value = 1;
    def().BinningVertical.value = c.binning_vertical;
    bank().SetByte(0x0900, 1);
    bank().SetByte(0x0901, 0x42);  // a stale horizontal code over vertical 2
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetDecimationHorizontal(ctx(), 2));
    EXPECT_EQ(c.enable, bank().Byte(0x0900));
    EXPECT_EQ(c.code, bank().Byte(0x0901));
    EXPECT_EQ(2, bank().Reg(0x0380));
    EXPECT_EQ(2, bank().Reg(0x0382));
  }
}

TEST_F(Ar2020csModes, AChangedFactorSetsTheSizeFieldsAndReloadsTheAnalogSettingsOnce) {
  def().BinningVertical.value = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetBinningVertical(ctx(), 2));
  EXPECT_EQ(1920u, def().Height.value);
  EXPECT_EQ(1920u, def().HeightMax.value);
  EXPECT_EQ(2u, def().Height.min);
  EXPECT_EQ(2u, def().Height.inc);
  // The analog list ran for the change and again inside the mode.
  EXPECT_EQ(2u, ReadsOf(0x44BA));
  // Revision 1 with binning 2: the patch.
  EXPECT_EQ(0x2263, bank().Reg(0x5480));

  def().Height.min = 77;
  bank().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetBinningVertical(ctx(), 2));
  EXPECT_EQ(1u, ReadsOf(0x44BA)) << "only the mode's analog load";
  EXPECT_EQ(77u, def().Height.min);
  EXPECT_EQ(1920u, def().Height.value);
}

// A factor whose image size fails to follow keeps the factor the camera ran
// with, so the same factor again sets the size fields anew, whatever the
// caller put back into them meanwhile.
TEST_F(Ar2020csModes, AFactorWhoseSizeFailsCountsOnlyOnceTheWholeChangeIsTaken) {
  def().BinningVertical.value = 1;
  bank().FailWrite(SAL_AR2020CS_REG_Y_OUTPUT_SIZE);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR2020CS_SetBinningVertical(ctx(), 2));
  EXPECT_EQ(1u, def().BinningVertical.value);
  def().Height.value = 3840;  // the caller's undo of the size
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetBinningVertical(ctx(), 2));
  EXPECT_EQ(2u, def().BinningVertical.value);
  EXPECT_EQ(1920u, def().Height.value);
}

TEST_F(Ar2020csModes, AFactorOtherThanOneTwoOrFourIsRefusedBeforeAnyWrite) {
  // The setter's own check, behind a settable check that takes anything.
  slots().IsBinningHorizontal_Settable = [](SAL_Context*, uint32_t) -> int32_t { return 0; };
  for (const uint32_t factor : {0u, 3u, 8u}) {
    SCOPED_TRACE(factor);
    bank().ClearLog();
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR2020CS_SetBinningHorizontal(ctx(), factor));
    EXPECT_TRUE(bank().Writes().empty());
  }
}

}  // namespace
}  // namespace test_sal_ar2020cs_modes_test
