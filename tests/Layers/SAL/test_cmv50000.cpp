// The CMV50000 sensor handlers on a kit board with the kit's banked CMV chip
// (8-bit registers in four banks, the FPGA's pattern compare on register 70,
// the PLL status in bank 0 register 115) behind the serial sensor
// interface, the context built by the product's own model select of the
// camera's row: the selects, the banked access, the line period, the
// FPGA-timed exposure with its second group, the gain steps, the line
// window, the interline exposure, the training with its pattern compare,
// the sensor modes and Initialize with its start-up sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_CMV50000_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_cmv50000_test {
namespace {

using cmv_test::Name;
using cmv_test::Quiet;
using cmv_test::Writes;
using fakehw::CmvChip;
using fakehw::FindWrites;
using sal_common_test::BoardCamera;

// Model the fixture builds by default. The select test alone passes other models; the remaining
// tests take their expected widths, heights and line periods from this one.
constexpr uint32_t kModel = 198;
// The exposure formula reads this value back from the chip, so the fixed 21 in the expected
// exposures depends on it: ((12 * 1479 + 48) >> 1) / 415 = 8898 / 415 = 21 in whole numbers.
constexpr uint32_t kLineCompanion = 1479;  // 1:110 as the init table leaves it

// The banked word of the handlers.
constexpr uint32_t Word(uint32_t bank, uint32_t reg, uint32_t length = 1) {
  // The register takes the low 8 bits, the bank starts at bit 8 and the length in bytes at bit 12,
  // so Word(1, 74, 3) is 0x314A. Nothing is masked here, which lets the refusal test pass lengths
  // of 0 and 5 through.
  return (length << 12) | (bank << 8) | reg;
}

// What one banked write leaves in the chip's log: the bank, then the bytes
// low first.
Writes Banked(uint32_t bank, uint32_t reg, uint32_t value, uint32_t length = 1) {
  // The bank select is itself logged as a write to register 0, once per banked write and not once
  // per byte. Banked(1, 110, 1479, 2) therefore gives {0, 1}, then 199 at 1:110 and 5 at 1:111,
  // since 1479 = 5 * 256 + 199.
  Writes w = {{0, bank}};
  for (uint32_t k = 0; k < length; ++k) w.push_back({Name(bank, reg + k), (value >> (8 * k)) & 0xFF});
  return w;
}

// The two lists must be different objects, because inserting a vector's own range into itself is
// undefined.
void Append(Writes* to, const Writes& more) { to->insert(to->end(), more.begin(), more.end()); }

// Faults a test can give the chip; the defaults describe a chip that locks and trains at once. A
// pattern_mismatches of -1 makes every compare fail, a pll_lock_from_read of 0 means the lock
// never shows, a pll_locked_reads of -1 puts no limit on the locked reads, and a lock_on_training
// of 0 keeps the channels from ever training.
struct ChipSetup {
  int pattern_mismatches = 0;
  bool pattern_stuck_busy = false;
  int pll_lock_from_read = 1;
  int pll_locked_reads = -1;
  int lock_on_training = 1;
};

// A CMV50000 camera of a model of the device table on a kit board: a banked
// 8-bit chip with the model's output channels, the pattern compare on and
// 1:110 holding the init table's value.
class Cmv50000Camera : public cmv_test::CmvModelCamera {
 public:
  // The chip's options must be complete before the base class is built, so they are made in the
  // initializer list. Faults for the PLL, the training and the compare are fixed here; register
  // values can still be changed later through chip().
  explicit Cmv50000Camera(uint32_t model_id = kModel, const ChipSetup& setup = {})
      : CmvModelCamera(model_id, ChipOptions(model_id, setup)) {}

  // Static because it runs while the base class is still waiting to be constructed, when no member
  // of this object may be used.
  static CmvChip::Options ChipOptions(uint32_t model_id, const ChipSetup& setup) {
    CmvChip::Options options = cmv_test::BankedChipOptions(model_id);
    options.pattern_compare = true;
    options.pattern_mismatches = setup.pattern_mismatches;
    options.pattern_stuck_busy = setup.pattern_stuck_busy;
    options.pll_lock_from_read = setup.pll_lock_from_read;
    options.pll_locked_reads = setup.pll_locked_reads;
    options.lock_on_training = setup.lock_on_training;
    // The 16-bit companion is preset as two bytes, low byte at 1:110 and high byte at 1:111. Tests
    // that call SetExposureTime without Initialize need it, as an empty 1:110 would change the
    // expected counts.
    options.registers = {{Name(1, 110), kLineCompanion & 0xFF}, {Name(1, 111), kLineCompanion >> 8}};
    return options;
  }

  // The context as Initialize leaves it for the handler tests that do not
  // run it: the register window, the tables, the mode and its line period
  // bounds, the exposure of Initialize.
  void Prepare(uint32_t mode_index = 0) {
    // Stands in for the part of Initialize the single handlers rely on, without sending the
    // start-up sequence. Tests can therefore compare the chip's whole write log with just the
    // writes of the handler they call.
    SAL_Context* c = ctx();
    cmv_test::OpenSensorRegisterWindow(c, 8);
    c->sensor_mode_table = SAL_CMV50000_SensorModes;
    c->sensor_mode_count = SAL_CMV50000_SENSOR_MODE_COUNT;
    c->sensor_mode_params = SAL_CMV50000_SensorModeParams;
    c->sensor_mode_index = mode_index;
    // The parameter table is flat with nine entries per mode, and a non-zero entry 1 marks a
    // binning mode. For mode 12 this reads entry 109.
    const bool binning = SAL_CMV50000_SensorModeParams[mode_index * 9 + 1] != 0;
    // The bounds are line counts times 12 / 830 us: 370 counts give 5.3494 and 16383 give
    // 236.8627. The binning modes have exactly twice both bounds.
    def().SensorLinePeriod.min = binning ? 10.698795318603516f : 5.349397659301758f;
    def().SensorLinePeriod.max = binning ? 473.7253112792969f : 236.86265563964844f;
    // The period starts at its minimum, which is why the expected frame times further down can be
    // computed from SensorLinePeriod.min.
    def().SensorLinePeriod.value = def().SensorLinePeriod.min;
    def().ExposureTime.value = 10000.0f;
  }

};

// ---------------------------------------------------------------------------
// The selects

TEST(Cmv50000Select, EverySelectBuildsTheCmv50000Table) {
  // Both selects are covered: 198, 256 and 855 on one side, 197 and 253 on the other. The handlers
  // checked are the same for both, so only the FillSalHandlers entry tells them apart.
  for (uint32_t model : {198u, 256u, 855u, 197u, 253u}) {
    Cmv50000Camera camera(model);
    const SAL_Handlers& s = camera.ctx()->handlers;
    EXPECT_EQ(s.Initialize, &SAL_CMV50000_Initialize) << model;
    EXPECT_EQ(s.UpdateSensorMode, &SAL_CMV50000_UpdateSensorMode) << model;
    EXPECT_EQ(s.SetExposureTime, &SAL_CMV50000_SetExposureTime) << model;
    EXPECT_EQ(s.SetSensorLinePeriod, &SAL_CMV50000_SetSensorLinePeriod) << model;
    EXPECT_EQ(s.SetInterlineExposureMode, &SAL_CMV50000_SetInterlineExposureMode) << model;
    EXPECT_EQ(s.SetGain, &SAL_CMV50000_SetGain) << model;
    EXPECT_EQ(s.SetTestPattern, &SAL_CMV50000_SetTestPattern) << model;
    EXPECT_EQ(s.SetOffsetY, &SAL_CMV50000_SetOffsetY) << model;
    EXPECT_EQ(s.SetSensorRegister, &SAL_CMV50000_SetSensorRegister) << model;
    EXPECT_EQ(s.GetSensorRegister, &SAL_CMV50000_GetSensorRegister) << model;
    // The filled table must keep a pointer to the very select that the model's row names, so this
    // expectation follows the model while the ones above are fixed.
    EXPECT_EQ(s.FillSalHandlers, FindCameraDeviceDefinition(model)->FillSalHandlers) << model;
  }
  // The two selects are told apart.
  EXPECT_NE(FindCameraDeviceDefinition(198)->FillSalHandlers,
            FindCameraDeviceDefinition(197)->FillSalHandlers);
  // Only 855 and 253 are compared with their group here; 256 is checked in the loop against its
  // own row.
  EXPECT_EQ(FindCameraDeviceDefinition(198)->FillSalHandlers,
            FindCameraDeviceDefinition(855)->FillSalHandlers);
  EXPECT_EQ(FindCameraDeviceDefinition(197)->FillSalHandlers,
            FindCameraDeviceDefinition(253)->FillSalHandlers);
}

// ---------------------------------------------------------------------------
// Banked access

TEST(Cmv50000Registers, BankedWritesAndReadsAreLittleEndianAfterTheBank) {
  Cmv50000Camera camera;
  camera.Prepare();
  SAL_Context* ctx = camera.ctx();
  // The value needs 20 bits, so three bytes go out as 0xFF, 0xFF, 0x0F to registers 74, 75 and 76.
  // The check of 1:76 below shows that the last byte is the high one.
  ASSERT_EQ(SAL_CMV50000_SetSensorRegister(ctx, Word(1, 74, 3), 0xFFFFF), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), Banked(1, 74, 0xFFFFF, 3));
  EXPECT_EQ(camera.SensorValue(1, 74, 3), 0xFFFFFu);
  EXPECT_EQ(camera.chip().Reg(Name(1, 76)), 0x0Fu);

  // Four different bytes in neighbouring registers make both the byte order and the length
  // visible: a read of three must stop before 0x44, and a read of four must put it on top.
  camera.chip().SetReg(Name(2, 16), 0x11);
  camera.chip().SetReg(Name(2, 17), 0x22);
  camera.chip().SetReg(Name(2, 18), 0x33);
  camera.chip().SetReg(Name(2, 19), 0x44);
  uint32_t value = 0;
  ASSERT_EQ(SAL_CMV50000_GetSensorRegister(ctx, Word(2, 16, 3), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x332211u);
  ASSERT_EQ(SAL_CMV50000_GetSensorRegister(ctx, Word(2, 16, 4), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x44332211u);
  // The same register of another bank is another register.
  ASSERT_EQ(SAL_CMV50000_GetSensorRegister(ctx, Word(0, 16), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0u);
}

// A bank above 3 touches nothing; a length outside 1..4 is refused after
// the bank was selected.
TEST(Cmv50000Registers, BadBankOrLengthIsRefused) {
  // The set and get handlers get the same bad word and must leave the same trace in the chip.
  // Their messages differ in the function name, so each has its own text.
  struct Case {
    uint32_t word;
    Writes logged;
    const char* set_message;
    const char* get_message;
  };
  // The logged column shows the order of the checks. Bank 4 is refused before any access, so the
  // log stays empty, while a bad length is found only after the bank select has gone out and
  // leaves that one write.
  const Case cases[] = {
      {(1u << 12) | (4u << 8) | 3, {},
       "SAL_CMV50000_SetSensorRegister ERROR: Invalid Bank:4 \n",
       "SAL_CMV_GetSensorRegister ERROR: Invalid Bank:4 \n"},
      {Word(2, 3, 5), {{0, 2}},
       "SAL_CMV50000_SetSensorRegister ERROR: Invalid Length:5 \n",
       "SAL_CMV_GetSensorRegister ERROR: Invalid Length:5 \n"},
      {Word(1, 3, 0), {{0, 1}},
       "SAL_CMV50000_SetSensorRegister ERROR: Invalid Length:0 \n",
       "SAL_CMV_GetSensorRegister ERROR: Invalid Length:0 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_message);
    // A new camera for each case keeps the bank selected by one refusal from affecting the next.
    Cmv50000Camera camera;
    camera.Prepare();
    std::string log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(SAL_CMV50000_SetSensorRegister(camera.ctx(), c.word, 7), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find(c.set_message), std::string::npos) << log;
    EXPECT_EQ(camera.chip().writes(), c.logged);
    // Without clearing, the bank select of the refused write would still be in the log and the
    // check after the read would see it twice.
    camera.chip().ClearLog();
    // A value that no register holds here, so the last check proves that a refused read leaves the
    // caller's variable alone.
    uint32_t value = 99;
    log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(SAL_CMV50000_GetSensorRegister(camera.ctx(), c.word, &value),
                GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find(c.get_message), std::string::npos) << log;
    EXPECT_EQ(camera.chip().writes(), c.logged);
    EXPECT_EQ(value, 99u);
  }
}

// ---------------------------------------------------------------------------
// Line period

TEST(Cmv50000LinePeriod, CountsCompanionAndValueByMode) {
  // One row per request. For a refused request the last columns hold the starting state: 0 in
  // 0:22, which nothing has written, the preset companion and the old period.
  struct Case {
    uint32_t mode_index;
    float request;
    int32_t result;
    uint32_t counts;     // 0:22 (2 bytes)
    uint32_t companion;  // 1:110 (2 bytes)
    double value;        // SensorLinePeriod afterwards
    bool warned;
  };
  // Counts are the period times 830 / 12, cut to a whole number: 100 us gives 6916.67, so 6916.
  // The companion is counts + 1173 - (1174 mod counts). For 370 counts that is 1543 - 64 = 1479,
  // and for 691 it is 1864 - 483 = 1381. Above 1174 counts the remainder is 1174 itself, so the
  // companion is simply counts - 1.
  const Case cases[] = {
      // Raised to the minimum: 370 counts, 370 + 1173 - 1174 mod 370.
      {0, 5.0f, GC_ERR_SUCCESS, 370, 1479, 370 * 12.0 / 830, true},
      {0, 100.0f, GC_ERR_SUCCESS, 6916, 6916 + 1173 - 1174, 6916 * 12.0 / 830, false},
      // 1383 counts halved in the binning mode.
      {12, 20.0f, GC_ERR_SUCCESS, 691, 1381, 9.990361213684082, false},
      // Up to 1 us above the maximum is taken, at most 16383 counts.
      {0, 237.8f, GC_ERR_SUCCESS, 16383, 16382, 236.86265563964844, false},
      {0, 237.9f, GC_ERR_INVALID_VALUE, 0, kLineCompanion, 5.349397659301758, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Cmv50000Camera camera;
    camera.Prepare(c.mode_index);
    camera.def().SensorLinePeriod.value = 5.349397659301758f;
    int32_t result = 0;
    // The level passed here has to let warnings through, since the first case expects the line
    // about the limited period.
    const std::string log = kvtest::LoggedAt(2, [&] {
      result = SAL_CMV50000_SetSensorLinePeriod(camera.ctx(), c.request);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(camera.SensorValue(0, 22, 2), c.counts);
    EXPECT_EQ(camera.SensorValue(1, 110, 2), c.companion);
    EXPECT_NEAR(camera.def().SensorLinePeriod.value, c.value, 1e-5);
    // Compared as a yes or no against the warned column, so the cases inside the range also prove
    // that no such warning appears.
    EXPECT_EQ(log.find("SAL_CMV50000_SetSensorLinePeriod Warning: Line period 5.000000us was "
                       "limited by min: 5.349398us \n") != std::string::npos,
              c.warned)
        << log;
    // A changed line period changes the frame length and the companion, and both enter the
    // exposure registers. A successful call must therefore write the exposure exactly once more,
    // while a refused one must not reach the sensor.
    if (c.result == GC_ERR_SUCCESS) {
      // The exposure is applied again with the new period.
      EXPECT_EQ(camera.cam().WritesTo(SAL_CMV50000_REG_EXPOSURE).size(), 1u);
    } else {
      EXPECT_NE(log.find("SAL_CMV50000_SetSensorLinePeriod ERROR: Line period 237.899994us is out "
                         "of range (5.349398us, 236.862656us)\n"),
                std::string::npos)
          << log;
      EXPECT_TRUE(camera.chip().writes().empty());
    }
  }
}

// The requested 50 us lies well inside the range, so the running acquisition is the only reason
// left for the refusal.
TEST(Cmv50000LinePeriod, RefusedWhileAcquiring) {
  Cmv50000Camera camera;
  camera.Prepare();
  camera.ctx()->acquisition_running = 1;
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(SAL_CMV50000_SetSensorLinePeriod(camera.ctx(), 50.0f), GC_ERR_ACCESS_DENIED);
  });
  EXPECT_NE(log.find("SAL_CMV50000_SetSensorLinePeriod ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Exposure

// E = (((12 r + 48) >> 1) / 415 + t - 96) x 250 with r = 1:110; the frame
// (Height + 15) line periods (two per line in the binning modes) in 1/250 us.
TEST(Cmv50000Exposure, WritesExposureAndFrameDelayInFpgaCounts) {
  // The inputs that decide the frame: mode, bit depth, height and exposure. The last column is the
  // LinesPerFrame value expected after the call.
  struct Case {
    uint32_t mode_index;
    uint32_t bit_depth;
    uint32_t height;
    float exposure;
    uint32_t lines_per_frame;
  };
  // LinesPerFrame adds 17 lines at 12 bits and 25 at 8 bits, and the binning mode doubles the sum:
  // 2 * (3000 + 17) = 6034. The frame time used for the delay adds 15 lines instead, so the two
  // must not be derived from each other.
  const Case cases[] = {
      {0, 12, 6004, 10000.0f, 6004 + 17},
      {0, 8, 1000, 150.0f, 1000 + 25},
      {12, 12, 3000, 2500.5f, 2 * (3000 + 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure);
    Cmv50000Camera camera;
    camera.Prepare(c.mode_index);
    SAL_CameraDefinition& d = camera.def();
    d.SensorBitDepth.value = c.bit_depth;
    d.Height.value = c.height;
    ASSERT_EQ(SAL_CMV50000_SetExposureTime(camera.ctx(), c.exposure), GC_ERR_SUCCESS);
    // The cast drops the fraction as the register value does: 2500.5 us counts as 2500, which
    // gives (21 + 2500 - 96) * 250 = 606250. ExposureTime itself keeps the 2500.5, as checked
    // below.
    const uint32_t e = (21 + static_cast<uint32_t>(c.exposure) - 96) * 250;
    EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE), e);
    // For the first case this is 6019 lines * 5.3494 us * 250, about 8049500 counts. Less the
    // 2481250 counts of the exposure, about 5568250 remain as the delay.
    const double frame = (c.height + 15.0) * d.SensorLinePeriod.min *
                         (c.mode_index == 12 ? 2 : 1) * 250.0;
    const double delay = frame > e ? frame - e : 0;
    // The handler's result is a whole number and the expected one is not, so a difference of two
    // counts is allowed.
    EXPECT_NEAR(camera.cam().Reg(SAL_CMV50000_REG_FRAME_DELAY), delay, 2.0);
    // With the common exposure selected, the offset of the second group must not be touched at
    // all, not even with a 0.
    EXPECT_TRUE(camera.cam().WritesTo(SAL_CMV50000_REG_GROUP_OFFSET).empty());
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.exposure);
    // The same figure is expected in all three cases, although mode, bit depth and height differ.
    EXPECT_FLOAT_EQ(d.PreciseFOT.value, 149.6385498046875f);
    EXPECT_EQ(d.LinesPerFrame.value, c.lines_per_frame);
  }
}

// An exposure longer than the frame needs no delay after it.
TEST(Cmv50000Exposure, ExposureLongerThanTheFrameWritesNoDelay) {
  Cmv50000Camera camera;
  camera.Prepare();
  // With 16 lines the frame is only 31 line periods, about 41500 counts, against 249981250 counts
  // of exposure. An unsigned subtraction without a check would wrap to a huge delay here.
  camera.def().Height.value = 16;
  // A non-zero start value shows that 0 is really written and that the register is not just left
  // alone.
  camera.cam().SetReg(SAL_CMV50000_REG_FRAME_DELAY, 77);
  ASSERT_EQ(SAL_CMV50000_SetExposureTime(camera.ctx(), 1000000.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_FRAME_DELAY), 0u);
}

// Selectors 0 and 1 set the common exposure, while 2 sets the second group, which is stored as a
// distance from the common one. The limits of the second group therefore move with ExposureTime,
// here 10000 us from Prepare.
TEST(Cmv50000Exposure, RangeAndSecondGroup) {
  struct Case {
    uint32_t selector;
    float request;
    int32_t result;
    bool offset_written;
    uint32_t offset;
  };
  // The offset is (ExposureTime - request) * 250: 5000 us gives 1250000 and 9999 us gives 250, the
  // smallest distance allowed. 9999.5 us would leave only half a microsecond and is refused. The
  // 17 s request needs 4249981250 counts, which still fits in 32 bits.
  const Case cases[] = {
      {0, 99.9f, GC_ERR_INVALID_PARAMETER, false, 0},
      {0, 17000100.0f, GC_ERR_INVALID_PARAMETER, false, 0},
      {1, 17000000.0f, GC_ERR_SUCCESS, false, 0},
      // The second group: at most ExposureTime - 1 and at least the minimum.
      {2, 9999.5f, GC_ERR_INVALID_PARAMETER, false, 0},
      {2, 99.0f, GC_ERR_INVALID_PARAMETER, false, 0},
      {2, 5000.0f, GC_ERR_SUCCESS, true, 1250000},
      {2, 9999.0f, GC_ERR_SUCCESS, true, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selector << " " << c.request);
    Cmv50000Camera camera;
    camera.Prepare();
    // The selector must be set first, because it decides both which range applies to the request
    // and which register is written.
    ASSERT_EQ(SAL_CMV50000_SetExposureTimeSelector(camera.ctx(), c.selector), GC_ERR_SUCCESS);
    EXPECT_EQ(SAL_CMV50000_SetExposureTime(camera.ctx(), c.request), c.result);
    const std::vector<uint32_t> offsets = camera.cam().WritesTo(SAL_CMV50000_REG_GROUP_OFFSET);
    if (c.offset_written) {
      EXPECT_EQ(offsets, std::vector<uint32_t>{c.offset});
      // The common exposure stays and is what 79 holds.
      EXPECT_FLOAT_EQ(camera.def().ExposureTime.value, 10000.0f);
      // Setting the second group also writes the common exposure, so both registers are known to
      // belong together after the call.
      EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE), (21u + 10000 - 96) * 250);
    } else {
      EXPECT_TRUE(offsets.empty());
    }
    // A refused request, whichever selector it came through, writes no exposure and leaves the
    // common value as it was.
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.cam().WritesTo(SAL_CMV50000_REG_EXPOSURE).empty());
      EXPECT_FLOAT_EQ(camera.def().ExposureTime.value, 10000.0f);
    }
  }
}

// The context has not been through Prepare, which shows that the selector is refused without
// needing the register window.
TEST(Cmv50000Exposure, SelectorAboveTwoIsNotImplemented) {
  Cmv50000Camera camera;
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(SAL_CMV50000_SetExposureTimeSelector(camera.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  });
  EXPECT_NE(log.find("SAL_CMV50000_SetExposureTimeSelector not implemented mode:3\n"),
            std::string::npos);
}

// Bit 6 of camera register 23 and sensor register 0:15 follow the interline
// mode; bits 1 to 3 the exposure mode; both refused while acquiring.
TEST(Cmv50000Exposure, InterlineAndExposureModeBits) {
  struct Case {
    uint32_t mode;
    uint32_t reg23;
    bool sensor_written;
  };
  // Both cases start from 0x4F, with bit 6 and the four low bits set. Mode 1 must leave 0x4F and
  // mode 0 must give 0x0F, so the neighbouring bits are proved to survive in both directions.
  for (const Case& c : {Case{1, 0x4F, true}, Case{0, 0x0F, true}}) {
    SCOPED_TRACE(c.mode);
    Cmv50000Camera camera;
    camera.Prepare();
    camera.cam().SetReg(SAL_CMV50000_REG_EXPOSURE_CONTROL, 0x4F);
    // 9 is neither of the two values written, so a handler that skipped the sensor register would
    // be noticed in both cases.
    camera.chip().SetReg(Name(0, 15), 9);
    ASSERT_EQ(SAL_CMV50000_SetInterlineExposureMode(camera.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE_CONTROL), c.reg23);
    EXPECT_EQ(camera.chip().Reg(Name(0, 15)), c.sensor_written ? c.mode : 9u);
    EXPECT_EQ(camera.def().InterlineExposureMode.value, c.mode);
  }
  Cmv50000Camera camera;
  camera.Prepare();
  camera.cam().SetReg(SAL_CMV50000_REG_EXPOSURE_CONTROL, 0x41);
  // 13 is binary 1101, and only its low three bits, 5, fit the field at bits 1 to 3. The register
  // becomes 0x41 | 0x0A = 0x4B, while ExposureMode keeps the full 13.
  ASSERT_EQ(SAL_CMV50000_SetExposureMode(camera.ctx(), 13), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE_CONTROL), 0x41u | (5u << 1));
  EXPECT_EQ(camera.def().ExposureMode.value, 13u);

  camera.ctx()->acquisition_running = 1;
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(SAL_CMV50000_SetExposureMode(camera.ctx(), 1), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(SAL_CMV50000_SetInterlineExposureMode(camera.ctx(), 1), GC_ERR_ACCESS_DENIED);
  });
  EXPECT_NE(log.find("SAL_CMV50000_SetExposureMode ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_CMV50000_SetInterlineExposureMode ERROR: acquisition is running\n"),
            std::string::npos);
  // The register still holds the value of the last accepted call, so neither refused handler
  // changed it.
  EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE_CONTROL), 0x41u | (5u << 1));
}

// The sensor knows interline exposure off (0) and on (1) only: another mode
// is refused with nothing changed, neither the FPGA bit, the sensor nor the
// mode kept.
TEST(Cmv50000Exposure, AnInterlineModeAboveOneIsRefused) {
  // Both 2 and 3 are tried because their lowest bits differ. A handler that only masked the mode
  // would turn one into 0 and the other into 1 instead of refusing them.
  for (const uint32_t mode : {2u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(mode);
    Cmv50000Camera camera;
    camera.Prepare();
    camera.cam().SetReg(SAL_CMV50000_REG_EXPOSURE_CONTROL, 0x4F);
    camera.chip().SetReg(Name(0, 15), 1);
    // All three places start as on, in agreement with each other, so a change in any one of them
    // shows up below.
    camera.def().InterlineExposureMode.value = 1;
    int32_t r = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(
        4, [&] { r = SAL_CMV50000_SetInterlineExposureMode(camera.ctx(), mode); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE_CONTROL), 0x4Fu);
    EXPECT_EQ(camera.chip().Reg(Name(0, 15)), 1u);
    EXPECT_EQ(camera.def().InterlineExposureMode.value, 1u);
  }
}

// ---------------------------------------------------------------------------
// Gain

TEST(Cmv50000Gain, AnalogStepsAndTheirCompanionValues) {
  // The code goes to 1:38 as two bytes and the companion to 0:78 as one. The read_back column is
  // the step really set, as a linear factor.
  struct Case {
    double linear;
    bool binned;
    uint32_t code;
    uint32_t companion;
    double read_back;
  };
  // A request takes the highest step that it reaches, with thresholds at 1.5 and 3.0, and anything
  // below 1.5 gives x1, even 0.5. With vertical binning the codes stay the same and each companion
  // is 32 lower: 255 becomes 223, 243 becomes 211 and 241 becomes 209.
  const Case cases[] = {
      {1.0, false, 32920, 255, 1.0}, {1.49, false, 32920, 255, 1.0},
      {1.5, false, 33083, 243, 2.0}, {2.99, false, 33083, 243, 2.0},
      {3.0, false, 33418, 241, 4.0}, {8.0, false, 33418, 241, 4.0},  // held to x4
      {0.5, true, 32920, 223, 1.0},  {2.0, true, 33083, 211, 2.0},
      {4.0, true, 33418, 209, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.linear << (c.binned ? " binned" : ""));
    Cmv50000Camera camera;
    camera.Prepare();
    camera.def().BinningVertical.value = c.binned ? 2 : 1;
    // Selecting the analog gain also loads its range, 0 to 12.0412 dB, which is a factor of 1 to
    // 4.
    ASSERT_EQ(SAL_CMV50000_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(camera.def().Gain.min, 0.0f);
    EXPECT_NEAR(camera.def().Gain.max, 12.0412, 1e-3);
    ASSERT_EQ(SAL_CMV50000_SetGain(camera.ctx(), SAL_LinearToDecibel(c.linear)), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.SensorValue(1, 38, 2), c.code);
    EXPECT_EQ(camera.SensorValue(0, 78), c.companion);
    // The value kept is the step and not the request: asking for 2.99 leaves 20 * log10(2) = 6.02
    // dB.
    EXPECT_NEAR(camera.def().Gain.value, 20 * std::log10(c.read_back), 1e-3);
  }
}

// Reading decodes what the chip holds, so the codes are put into the chip directly instead of
// going through SetGain.
TEST(Cmv50000Gain, ReadsUnknownCodesAsFourAndOtherSelectors) {
  Cmv50000Camera camera;
  camera.Prepare();
  SAL_Context* ctx = camera.ctx();
  ASSERT_EQ(SAL_CMV50000_SetGainSelector(ctx, 0), GC_ERR_SUCCESS);
  // Together the two bytes make 0x1234, which is none of the three step codes. Such a code is
  // reported as x4, 12.04 dB, and not as an error.
  camera.chip().SetReg(Name(1, 38), 0x34);
  camera.chip().SetReg(Name(1, 39), 0x12);
  float gain = 0.0f;
  ASSERT_EQ(SAL_CMV50000_GetGain(ctx, &gain), GC_ERR_SUCCESS);
  EXPECT_NEAR(gain, 12.0412, 1e-3);
  camera.chip().SetReg(Name(1, 38), 33083 & 0xFF);
  camera.chip().SetReg(Name(1, 39), 33083 >> 8);
  ASSERT_EQ(SAL_CMV50000_GetGain(ctx, &gain), GC_ERR_SUCCESS);
  EXPECT_NEAR(gain, 6.0206, 1e-3);

  // The digital selector's range; unknown selectors change nothing.
  ASSERT_EQ(SAL_CMV50000_SetGainSelector(ctx, 2), GC_ERR_SUCCESS);
  // The digital range runs from a factor of 2^-19, about -114.4 dB, to a factor of 32, about 30.1
  // dB.
  EXPECT_NEAR(camera.def().Gain.min, 20 * std::log10(std::ldexp(1.0, -19)), 1e-3);
  EXPECT_NEAR(camera.def().Gain.max, 20 * std::log10(32.0), 1e-3);
  EXPECT_EQ(SAL_CMV50000_SetGainSelector(ctx, 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
  // The setter has just refused 3, so the field is forced by hand to reach the refusals inside
  // SetGain and GetGain.
  camera.def().GainSelector.value = 3;
  EXPECT_EQ(SAL_CMV50000_SetGain(ctx, 1.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_CMV50000_GetGain(ctx, &gain), GC_ERR_NOT_IMPLEMENTED);
}

// ---------------------------------------------------------------------------
// Line window

// 0:32 (4 bytes) := (vertical-decimation flag << 26) + ((OffsetY + 22) <<
// 13) + rows, rows doubled in the binning modes; the offset goes through
// the height.
TEST(Cmv50000Window, RowsWordByMode) {
  // Each row gives the inputs of the window and the whole 32-bit word expected in 0:32 to 0:35.
  struct Case {
    uint32_t mode_index;
    uint32_t offset_y;
    uint32_t height;
    uint32_t word;
  };
  // In the first case (10 + 22) << 13 is 262144, and 1000 rows make 263144. Mode 12 is a binning
  // mode and asks for 2000 rows for a height of 1000. Mode 4 sets bit 26 and leaves the row count
  // at 500.
  const Case cases[] = {
      {0, 10, 1000, ((10u + 22) << 13) + 1000},
      {12, 0, 1000, (22u << 13) + 2000},
      {4, 100, 500, (1u << 26) + ((100u + 22) << 13) + 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_index);
    Cmv50000Camera camera;
    camera.Prepare(c.mode_index);
    // The height is placed in the definition without a write to the sensor. SetOffsetY has to pick
    // it up, because rows and offset share one word and can only be sent together.
    camera.def().Height.value = c.height;
    ASSERT_EQ(SAL_CMV50000_SetOffsetY(camera.ctx(), c.offset_y), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().OffsetY.value, c.offset_y);
    EXPECT_EQ(camera.SensorValue(0, 32, 4), c.word);
  }
  Cmv50000Camera camera;
  camera.Prepare();
  ASSERT_EQ(SAL_CMV50000_SetHeight(camera.ctx(), 2000), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().Height.value, 2000u);
  EXPECT_EQ(camera.SensorValue(0, 32, 4), (22u << 13) + 2000);
  // The log is cleared once for both refusals that follow, so the final check covers the window
  // that is too large as well as the running acquisition.
  camera.chip().ClearLog();
  // A window beyond the sensor is refused by the check before anything.
  EXPECT_NE(SAL_CMV50000_SetHeight(camera.ctx(), 7000), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().Height.value, 2000u);
  camera.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_CMV50000_SetHeight(camera.ctx(), 1000), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// A row window the sensor refuses is answered and keeps the height and the
// offset the sensor has; the retry writes and keeps them.
TEST(Cmv50000Window, ARefusedRowWindowKeepsHeightAndOffset) {
  // Height and offset share the row word, so a failed write through either handler must keep both
  // old values. Each handler gets its own camera.
  for (const bool height : {true, false}) {
    SCOPED_TRACE(height ? "height" : "offset y");
    Cmv50000Camera camera;
    camera.Prepare();
    ASSERT_EQ(SAL_CMV50000_SetHeight(camera.ctx(), 2000), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = camera.def();
    const uint32_t offset = d.OffsetY.value;
    // The failure is armed for the first byte of the row word and hits one write only, so the same
    // call can succeed when it is repeated.
    camera.chip().FailNextSensorWrite(Name(0, 32));
    {
      Quiet quiet;
      EXPECT_NE(height ? SAL_CMV50000_SetHeight(camera.ctx(), 1000)
                       : SAL_CMV50000_SetOffsetY(camera.ctx(), 10),
                GC_ERR_SUCCESS);
    }
    EXPECT_EQ(d.Height.value, 2000u);
    EXPECT_EQ(d.OffsetY.value, offset);

    ASSERT_EQ(height ? SAL_CMV50000_SetHeight(camera.ctx(), 1000)
                     : SAL_CMV50000_SetOffsetY(camera.ctx(), 10),
              GC_ERR_SUCCESS);
    EXPECT_EQ(d.Height.value, height ? 1000u : 2000u);
    EXPECT_EQ(d.OffsetY.value, height ? offset : 10u);
    // The word must combine the new value of one field with the kept value of the other: a new
    // height of 1000 with the old offset, or a new offset of 10 with the height of 2000.
    EXPECT_EQ(camera.SensorValue(0, 32, 4),
              height ? ((offset + 22) << 13) + 1000 : ((10u + 22) << 13) + 2000);
  }
}

// ---------------------------------------------------------------------------
// Training

constexpr uint32_t kRamp = 2;  // 0:81 of the sensor's ramp

// Two mismatches and then a match take three attempts. The counter in the messages starts from 19,
// so the failures report 18 and 17 left, and the successful attempt reports nothing.
TEST(Cmv50000Train, MismatchesThenAMatchSucceedWithThePatternRestored) {
  Cmv50000Camera camera(kModel, ChipSetup{.pattern_mismatches = 2});
  camera.Prepare();
  camera.ctx()->sensor_test_pattern = 0;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Train(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().compares(), 3);
  // Armed with 2L - 2 and 2L - 1 (L = 360), ended with 0, every attempt.
  EXPECT_EQ(camera.chip().compare_words(),
            (std::vector<uint32_t>{718, 719, 0, 718, 719, 0, 718, 719, 0}));
  EXPECT_NE(log.find("SAL_CMV50000_Train ERROR: Testpattern does not match - num retires left: 18\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("num retires left: 17\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("num retires left: 16\n"), std::string::npos) << log;
  // The ramp during the compares, then the saved pattern again.
  const Writes writes = camera.chip().writes();
  // The search for the first sequencer command starts at the ramp write, which proves the order:
  // the pattern must be on the sensor before the sequencer sends anything to compare.
  const size_t ramp = FindWrites(writes, Banked(0, 81, kRamp));
  ASSERT_NE(ramp, std::string::npos);
  EXPECT_NE(FindWrites(writes, Banked(0, 3, 3) , ramp), std::string::npos);
  EXPECT_EQ(camera.chip().Reg(Name(0, 81)), 0u);
  EXPECT_EQ(camera.def().TestPattern.value, 0u);
  EXPECT_EQ(camera.def().TestPatternGeneratorSelector.value, 0u);
}

// The sequencer runs 3, 1, 5, 1 after the compare is armed; a mode of the
// reduced readouts arms with its own length (L = 180).
TEST(Cmv50000Train, SequencerCommandsAndTheModesLength) {
  // Mode 8 has half the length of mode 0, so the arming words become 2 * 180 - 2 = 358 and 2 * 180
  // - 1 = 359.
  Cmv50000Camera camera;
  camera.Prepare(8);
  ASSERT_EQ(SAL_CMV50000_Train(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().compare_words(), (std::vector<uint32_t>{358, 359, 0}));
  Writes sequencer;
  for (uint32_t command : {3u, 1u, 5u, 1u}) Append(&sequencer, Banked(0, 3, command));
  EXPECT_NE(FindWrites(camera.chip().writes(), sequencer), std::string::npos);
}

// Both ways to fail use up the same 19 attempts. When the channels do not train, the attempt ends
// before a compare is armed, so trainings are counted but compares stay at 0.
TEST(Cmv50000Train, NineteenFailuresEndWithTheTimeoutMessage) {
  struct Case {
    const char* what;
    ChipSetup setup;
    int compares;
  };
  const Case cases[] = {
      {"every compare mismatches", ChipSetup{.pattern_mismatches = -1}, 19},
      {"the channels never train", ChipSetup{.lock_on_training = 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cmv50000Camera camera(kModel, c.setup);
    camera.Prepare();
    camera.ctx()->sensor_test_pattern = 0;
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Train(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_ERROR);
    EXPECT_EQ(camera.chip().compares(), c.compares);
    EXPECT_EQ(camera.chip().trainings(), 19);
    EXPECT_EQ(camera.chip().Reg(Name(0, 81)), 0u);  // restored
    EXPECT_NE(log.find("SAL_CMV50000_Initialize ERROR: Sensor training timeout\n"),
              std::string::npos)
        << log;
    // The countdown line belongs to a failed compare, so it reaches 0 only in the case where
    // compares ran at all.
    EXPECT_EQ(log.find("num retires left: 0\n") != std::string::npos, c.compares != 0) << log;
  }
}

// A compare step the camera refuses ends the training with its code and
// still gives the pattern back; the retry keeps the camera's pattern.
TEST(Cmv50000Train, ARefusedCompareStepGivesThePatternBack) {
  Cmv50000Camera camera;
  camera.Prepare();
  camera.ctx()->sensor_test_pattern = 0;
  // The write that arms the compare fails once. An access error is not counted as a mismatch: it
  // ends the training at once with GC_ERR_IO instead of starting the next attempt.
  camera.cam().board().FailNext(sal_common_test::kUnit, SAL_CMV50000_REG_PATTERN_CHECK,
                                fakehw::Board::Access::kWrite);
  int32_t result = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Train(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_EQ(camera.chip().Reg(Name(0, 81)), 0u);
  EXPECT_EQ(camera.def().TestPattern.value, 0u);

  (void)kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Train(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(Name(0, 81)), 0u);
  EXPECT_EQ(camera.def().TestPattern.value, 0u);
  EXPECT_EQ(camera.ctx()->sensor_test_pattern, 0u);
}

// A compare that stays busy: each attempt reads at most 999 times, 1 ms
// apart, and the whole training is bounded by the operation timer (-1011
// with the time-out line). Without a timer each wait has its own 5000 ms,
// so the reads run out first and the attempts are used up (-1001).
TEST(Cmv50000Train, CompareStuckBusyIsBounded) {
  // The limits are given as ranges because the other pauses of an attempt add to the virtual time
  // as well.
  struct Case {
    bool armed;
    int32_t result;
    uint32_t min_ms;
    uint32_t max_ms;
    int min_compares;
    int max_compares;
  };
  // With the timer, five attempts of about 1000 ms use up the 5000 ms, so the time-out falls in
  // the fifth or sixth compare. Without it, all 19 attempts run their 999 reads, at least 18981
  // ms, and the upper limit allows 31 ms more for each attempt.
  for (const Case& c : {Case{true, GC_ERR_TIMEOUT, 4900, 5100, 5, 6},
                        Case{false, GC_ERR_ERROR, 19 * 999, 19 * 1030, 19, 19}}) {
    SCOPED_TRACE(c.armed);
    Cmv50000Camera camera(kModel, ChipSetup{.pattern_stuck_busy = true});
    camera.Prepare();
    // Without an operation timer the waits no longer share one time limit, so the number of reads
    // and attempts is what ends the training.
    if (!c.armed) camera.ctx()->op_timer = nullptr;
    const uint32_t started = camera.clock().Now();
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Train(camera.ctx()); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log.find("ms in fn:SAL_CMV50000_Train\n") != std::string::npos, c.armed) << log;
    const uint32_t elapsed = camera.clock().Now() - started;
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LE(elapsed, c.max_ms);
    EXPECT_GE(camera.chip().compares(), c.min_compares);
    EXPECT_LE(camera.chip().compares(), c.max_compares);
    // Every compare begun was ended with 0.
    const std::vector<uint32_t> words = camera.chip().compare_words();
    // When the timer runs out, the training returns from the middle of a compare and does not send
    // its closing 0, so the armed case has one zero fewer than compares. Without the timer each
    // compare is closed.
    EXPECT_EQ(static_cast<int>(std::count(words.begin(), words.end(), 0u)),
              c.armed ? camera.chip().compares() - 1 : camera.chip().compares());
  }
}

// ---------------------------------------------------------------------------
// Sensor modes

TEST(Cmv50000Modes, UpdateSensorModeSetsTheModesWindowFlagsAndReadout) {
  // The columns are the window the mode gives, the flags in the sensor and the readout setting in
  // the camera.
  struct Case {
    uint32_t mode_index;
    uint32_t width;
    uint32_t height;
    uint32_t increment;
    uint32_t binning_flag;   // 0:25
    uint32_t pattern_flag;   // 0:4 and 0:118
    uint32_t hdec_flag;      // 0:24
    uint32_t readout;        // camera 73
    float period_min;
  };
  // The rows cover the full readout, half the height, half the width and binning. The modes of
  // half width use an increment and readout value of 4 instead of 2. Only binning doubles the
  // shortest line period.
  const Case cases[] = {
      {0, 7920, 6004, 2, 0, 0, 0, 2, 5.349397659301758f},
      {5, 7920, 3002, 2, 0, 1, 0, 2, 5.349397659301758f},
      {9, 3960, 6004, 4, 0, 1, 1, 4, 5.349397659301758f},
      {12, 3960, 3000, 4, 1, 0, 0, 4, 10.698795318603516f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_index);
    Cmv50000Camera camera;
    camera.Prepare(c.mode_index);
    SAL_CameraDefinition& d = camera.def();
    // A non-zero offset shows that the mode change resets it; the old offset could reach beyond
    // the narrower window of the new mode.
    d.OffsetX.value = 8;
    ASSERT_EQ(SAL_CMV50000_UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Width.value, c.width);
    EXPECT_EQ(d.WidthMax.value, c.width);
    EXPECT_EQ(d.Height.value, c.height);
    EXPECT_EQ(d.HeightMax.value, c.height);
    EXPECT_EQ(d.SensorHeight.inc, c.increment);
    EXPECT_EQ(d.OffsetX.value, 0u);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(camera.SensorValue(0, 25), c.binning_flag);
    EXPECT_EQ(camera.SensorValue(0, 4), c.pattern_flag);
    EXPECT_EQ(camera.SensorValue(0, 118), c.pattern_flag);
    EXPECT_EQ(camera.SensorValue(0, 24), c.hdec_flag);
    EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_READOUT_MODE), c.readout);
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, c.period_min);
    // The maximum follows from the minimum column. Comparing floats for equality works here
    // because both sides come from the same literal.
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.max, c.period_min == 5.349397659301758f
                                                ? 236.86265563964844f
                                                : 473.7253112792969f);
    EXPECT_EQ(camera.chip().compares(), 1);
    // Trained, then the analog gain selector and the exposure.
    EXPECT_EQ(camera.chip().config_words().back(), 1u + 16 + 4 * SAL_CMV_BitDepthCode(d.SensorBitDepth.value));
    EXPECT_EQ(d.GainSelector.value, 1u);
    EXPECT_FALSE(camera.cam().WritesTo(SAL_CMV50000_REG_EXPOSURE).empty());
  }
}

// Setting the decimation goes through the handler table, as other callers would do it. The changed
// width and camera register show that the new mode was applied and not merely stored.
TEST(Cmv50000Modes, DecimationThroughTheCommonHandlersPicksTheMode) {
  Cmv50000Camera camera;
  camera.Prepare();
  SAL_Context* ctx = camera.ctx();
  ASSERT_EQ(ctx->handlers.SetDecimationHorizontal(ctx, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->sensor_mode_index, 8u);
  EXPECT_EQ(camera.def().Width.value, 3960u);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_READOUT_MODE), 4u);

  ctx->acquisition_running = 1;
  const std::string log =
      kvtest::LoggedAt(4, [&] { EXPECT_EQ(SAL_CMV50000_UpdateSensorMode(ctx), GC_ERR_ACCESS_DENIED); });
  EXPECT_NE(log.find("SAL_CMV50000_UpdateSensorMode ERROR: acquisition is running\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Initialize

// The start-up sequence after the PLLs have locked, in the chip's log form.
Writes StartSequence() {
  // Kept as one list because the order matters: the test looks for the whole sequence and fails if
  // a step is missing or moved.
  Writes w;
  Append(&w, Banked(0, 3, 1));
  for (auto [reg, value] : std::vector<std::pair<uint32_t, uint32_t>>{
           {49, 0}, {14, 31}, {7, 63}, {4, 63}, {5, 42}, {6, 21}}) {
    Append(&w, Banked(3, reg, value));
  }
  Append(&w, Banked(1, 60, 4));
  Append(&w, Banked(1, 74, 0xFFFFF, 3));
  Append(&w, Banked(1, 65, 127));
  Append(&w, Banked(1, 60, 15));
  Append(&w, Banked(1, 59, 5));
  Append(&w, Banked(1, 116, 1));
  for (uint32_t reg : {48u, 21u, 22u}) Append(&w, Banked(3, reg, 1));
  for (uint32_t reg = 35; reg <= 42; ++reg) Append(&w, Banked(3, reg, 255));
  for (uint32_t reg : {43u, 44u}) Append(&w, Banked(3, reg, 3));
  for (uint32_t reg = 23; reg <= 30; ++reg) Append(&w, Banked(3, reg, 255));
  for (uint32_t reg : {31u, 32u}) Append(&w, Banked(3, reg, 3));
  // These two writes are the x1 step without binning from the gain test, companion 255 and code
  // 32920, so the sensor starts at 0 dB.
  Append(&w, Banked(0, 78, 255));
  Append(&w, Banked(1, 38, 32920, 2));
  // Written as two bytes, 1 to 0:79 and 0 to 0:80.
  Append(&w, Banked(0, 79, 1, 2));
  Append(&w, Banked(0, 81, 0));
  return w;
}

// The init rows the data gives, in table order.
Writes InitRows() {
  // Fifteen rows, which agrees with the table size of 15 * 36 checked after Initialize. The first
  // two, 370 counts and companion 1479, are what the shortest line period of mode 0 gives, so the
  // sensor and the SensorLinePeriod minimum agree from the start.
  Writes w;
  Append(&w, Banked(0, 22, 370, 2));
  Append(&w, Banked(1, 110, 1479, 2));
  Append(&w, Banked(1, 114, 6624, 2));
  for (uint32_t reg : {82u, 83u, 84u}) Append(&w, Banked(0, reg, 2));
  Append(&w, Banked(0, 87, 4));
  Append(&w, Banked(3, 1, 5));
  Append(&w, Banked(3, 2, 2));
  Append(&w, Banked(3, 3, 7));
  Append(&w, Banked(1, 70, 190));
  Append(&w, Banked(1, 71, 130));
  Append(&w, Banked(3, 50, 71));
  Append(&w, Banked(1, 42, 0));
  Append(&w, Banked(1, 99, 14));
  return w;
}

// Runs the whole start-up on a chip without faults and checks three things: the order of the
// writes, the time spent in pauses, and the state left in the definition, the context and the
// registers.
TEST(Cmv50000Initialize, StartsTheSensorInOrderAndAppliesTheFeatures) {
  Quiet quiet;
  Cmv50000Camera camera;
  const uint32_t start = camera.clock().Now();
  ASSERT_EQ(SAL_CMV50000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_Context* ctx = camera.ctx();
  const SAL_CameraDefinition& d = camera.def();
  const Writes writes = camera.chip().writes();

  // Idle first, run, then 3:49 := 1 and the rows.
  const uint32_t depth = 4 * SAL_CMV_BitDepthCode(d.SensorBitDepth.value);
  ASSERT_GE(camera.chip().config_words().size(), 2u);
  EXPECT_EQ(camera.chip().config_words()[0], depth);
  EXPECT_EQ(camera.chip().config_words()[1], 1 + depth);
  Writes opening = Banked(3, 49, 1);
  Append(&opening, InitRows());
  // Position 0 means that no other sensor register is written before 3:49 and the rows.
  EXPECT_EQ(FindWrites(writes, opening), 0u);
  // The PLLs were asked until eleven reads showed the lock.
  EXPECT_EQ(camera.chip().pll_reads(), 11);
  const size_t sequence = FindWrites(writes, StartSequence());
  ASSERT_NE(sequence, std::string::npos);
  // The sequence may begin right after the opening but must not overlap it.
  EXPECT_GT(sequence, opening.size() - 1);
  // The pauses of the power-up: 10 + 10 + 100 ms, then 100 + 10 + 10 + 4 ms
  // in the sequence.
  EXPECT_GE(camera.clock().Now() - start, 244u);

  EXPECT_GE(camera.chip().compares(), 1);
  EXPECT_EQ(camera.chip().Reg(Name(0, 81)), 0u);
  EXPECT_EQ(camera.chip().config_words().back(), 1u + 16 + depth);
  // Bits 1 to 3 hold exposure mode 1, while bit 6 and sensor register 0:15 are both 0, as
  // interline exposure starts switched off.
  EXPECT_EQ((camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE_CONTROL) >> 1) & 7, 1u);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE_CONTROL) & 0x40, 0u);
  EXPECT_EQ(camera.chip().Reg(Name(0, 15)), 0u);

  EXPECT_FLOAT_EQ(d.ExposureTime.value, 10000.0f);
  EXPECT_EQ(camera.cam().Reg(SAL_CMV50000_REG_EXPOSURE), (21u + 10000 - 96) * 250);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, 5.349397659301758f);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.max, 236.86265563964844f);
  EXPECT_EQ(d.ExposureMode.value, 1u);
  EXPECT_EQ(d.InterlineExposureMode.value, 0u);
  EXPECT_EQ(ctx->sensor_mode_table, SAL_CMV50000_SensorModes);
  EXPECT_EQ(ctx->sensor_mode_count, 20u);
  EXPECT_EQ(ctx->sensor_mode_index, 0u);
  EXPECT_EQ(ctx->sensor_register_value_max, 255u);
  EXPECT_EQ(ctx->sensor_register_value_bits, 8u);
  EXPECT_EQ(ctx->sensor_register_init_table_size, 15u * 36);
  EXPECT_EQ(camera.SensorValue(0, 32, 4), (22u << 13) + d.Height.value);
  EXPECT_EQ(d.TestPattern.value, 0u);
  EXPECT_EQ(d.TestPatternGeneratorSelector.value, 0u);
}

// PLLs that do not read locked eleven times in 99 reads end Initialize
// before the sequence; a lock late in the reads is still taken.
TEST(Cmv50000Initialize, PllLockNeedsElevenLockedReads) {
  // The first two fields shape the lock as the chip reports it; reads is how often the status
  // register is asked before the decision.
  struct Case {
    int from;
    int locked_reads;
    int32_t result;
    int reads;
  };
  // Ten locked reads are one too few, so all 99 reads are spent. A lock from read 89 on gives
  // reads 89 to 99, exactly eleven, and succeeds on the very last one. With eleven locked reads
  // from the start, the polling stops at read 11.
  const Case cases[] = {
      {1, 10, GC_ERR_ERROR, 99},
      {0, -1, GC_ERR_ERROR, 99},
      {89, -1, GC_ERR_SUCCESS, 99},
      {1, 11, GC_ERR_SUCCESS, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.locked_reads);
    Cmv50000Camera camera(kModel,
                          ChipSetup{.pll_lock_from_read = c.from, .pll_locked_reads = c.locked_reads});
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Initialize(camera.ctx()); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(camera.chip().pll_reads(), c.reads);
    EXPECT_EQ(log.find("SAL_CMV50000_Initialize ERROR: Sensor PLLs not locked correctly\n") !=
                  std::string::npos,
              c.result != GC_ERR_SUCCESS)
        << log;
    // The start sequence must be present exactly when the lock was accepted, so a sensor without a
    // stable clock does not get it.
    EXPECT_EQ(FindWrites(camera.chip().writes(), StartSequence()) != std::string::npos,
              c.result == GC_ERR_SUCCESS);
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_EQ(camera.chip().compares(), 0);
    }
  }
}

// The error of the training must come back as the result of Initialize, after the full 19
// attempts. The readout register stays unwritten, which shows that the steps behind the training
// were not reached.
TEST(Cmv50000Initialize, TrainingFailureEndsIt) {
  Cmv50000Camera camera(kModel, ChipSetup{.pattern_mismatches = -1});
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_CMV50000_Initialize(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_ERROR);
  EXPECT_NE(log.find("SAL_CMV50000_Initialize ERROR: Sensor training timeout\n"),
            std::string::npos);
  EXPECT_EQ(camera.chip().compares(), 19);
  EXPECT_TRUE(camera.cam().WritesTo(SAL_CMV50000_REG_READOUT_MODE).empty());
}

// With sensor initialisation disabled the sensor is neither powered up nor
// trained, but the window, exposure and test pattern are applied.
TEST(Cmv50000Initialize, WithInitDisabledAppliesOnlyTheFeatures) {
  // This camera skips Prepare, so the register window and the mode table must come from Initialize
  // even when the sensor's start-up is switched off.
  Cmv50000Camera camera;
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_CMV50000_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().pll_reads(), 0);
  EXPECT_EQ(camera.chip().compares(), 0);
  EXPECT_EQ(camera.chip().trainings(), 0);
  // Not even the idle word is sent, so a sensor that is already running is not stopped.
  EXPECT_TRUE(camera.chip().config_words().empty());
  const Writes writes = camera.chip().writes();
  EXPECT_EQ(FindWrites(writes, InitRows()), std::string::npos);
  EXPECT_EQ(FindWrites(writes, Banked(3, 49, 1)), std::string::npos);
  EXPECT_NE(FindWrites(writes, Banked(0, 32, (22u << 13) + camera.def().Height.value, 4)),
            std::string::npos);
  EXPECT_NE(FindWrites(writes, Banked(0, 81, 0)), std::string::npos);
  EXPECT_FALSE(camera.cam().WritesTo(SAL_CMV50000_REG_EXPOSURE).empty());
  EXPECT_EQ(camera.ctx()->sensor_mode_count, 20u);
}

// Each of these handlers must check the context before using it. The word 0x1003 is a valid one,
// length 1, bank 0, register 3, so only the null context can cause the refusal.
TEST(Cmv50000Handlers, NullContextGivesTheFileForm) {
  const std::string log = kvtest::LoggedAt(4, [] {
    EXPECT_EQ(SAL_CMV50000_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV50000_SetExposureTime(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV50000_SetSensorLinePeriod(nullptr, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV50000_SetSensorRegister(nullptr, 0x1003, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_CMV50000_Train(nullptr), GC_ERR_INVALID_PARAMETER);
  });
  // The expected text stops before the line number, so the test does not depend on where the check
  // stands in the handler's source.
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_CMV50000_Handlers "
                     "SAL_CMV50000_SetSensorLinePeriod/Line:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace test_cmv50000_test
