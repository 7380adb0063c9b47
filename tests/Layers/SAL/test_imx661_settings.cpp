// The IMX661 sensor file's settings on a kit board with the IMX661 chip and
// the SLVS-EC link model: gain selector and ranges, analog gain in tenths
// of a dB with the bit-depth flag, digital gain, black level in 14-bit
// units, the bit-depth change (link off, standby, register program,
// training, link restored, black level, link format), binning selector,
// mode and pattern shared by both axes, test pattern and the PAC1934
// read-out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Internal.h"
#include "tests/Layers/SAL/imx661_test_support.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/log_capture.h"

namespace test_imx661_settings_test {
namespace {

using fakehw::Board;
using imx661_test::Imx661Camera;
using imx661_test::Quiet;
using sal_common_test::kUnit;

// Camera registers.
constexpr uint32_t kRegControl = 64;
// Bit 0 switches the link on. Bit 1 is set by the exposure update, so a bit-depth change has to
// clear and restore bit 0 without disturbing bit 1.
constexpr uint32_t kRegUpdate = 65;
// Holds the analog gain in tenths of a dB in the low bits and the bit-depth flag on top: 0x4000 at
// 12 bits, 0x8000 at 14, none at 10 or 11.
constexpr uint32_t kRegGain = 68;
constexpr uint32_t kRegSlvsEc = 80;
constexpr uint32_t kRegSensorPort = 66;
// The top byte of a written word selects the probe; the reading is then fetched from the same
// register.
constexpr uint32_t kRegProbe = 86;
// Sensor registers.
constexpr uint32_t kBlackLow = 0x0138;
constexpr uint32_t kBlackHigh = 0x0139;
constexpr uint32_t kTestPattern = 0x01A0;
constexpr uint32_t kModeRegister = 0x0107;

// The port word that writes a sensor register (IMX4xx dialect).
constexpr uint32_t SensorWord(uint32_t address, uint32_t value) {
  // The address sits above the low byte, so register 0x0100 with value 1 gives 0x01010001. A value
  // above 255 would carry into the address.
  return 0x01000000u + address * 256 + value;
}

// The binning table the camera's Initialize installs.
void InstallBinningTable(SAL_Context* ctx) {
  // The pattern setters look up their row in this table. Without it they return GC_ERR_ERROR,
  // which the refusal tests below use on purpose.
  ctx->sensor_mode_table = sal_imx661::kBinDecTable;
  ctx->sensor_mode_count = sal_imx661::kBinDecRows;
}

// ---------------------------------------------------------------------------
// Gain selector and gain

TEST(Imx661Gain, SelectorSetsTheGainRange) {
  struct Case {
    uint32_t selector;
    int32_t result;
    float min_db;
    float max_db;
  };
  // The digital range follows from the gain factor: -114.39 dB is about 2^-19 and 30.10 dB is
  // about 32. Selectors 0 and 1 share the analog range.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 0.0f, 36.0f},
      {1, GC_ERR_SUCCESS, 0.0f, 36.0f},
      {2, GC_ERR_SUCCESS, -114.39f, 30.10f},
  };
  for (const Case& c : cases) {
    Imx661Camera cam;
    // The limits 7 and 8 belong to no selector. The camera starts with the analog range, so
    // without them a setter that wrote nothing would pass for selectors 0 and 1.
    cam.def().Gain.min = 7.0f;
    cam.def().Gain.max = 8.0f;
    EXPECT_EQ(cam.slots().SetGainSelector(cam.ctx(), c.selector), c.result) << c.selector;
    EXPECT_EQ(cam.def().GainSelector.value, c.selector);
    EXPECT_NEAR(cam.def().Gain.min, c.min_db, 0.01f) << c.selector;
    EXPECT_NEAR(cam.def().Gain.max, c.max_db, 0.01f) << c.selector;
  }
}

TEST(Imx661Gain, UnsupportedSelectorIsStoredThenRefused) {
  Imx661Camera cam;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = cam.slots().SetGainSelector(cam.ctx(), 5);
  });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  // The selector is stored before it is checked, so the refused 5 stays in force. That is why the
  // gain calls at the end of this test are refused as well.
  EXPECT_EQ(cam.def().GainSelector.value, 5u);
  // The range stays as it was.
  EXPECT_FLOAT_EQ(cam.def().Gain.min, 0.0f);
  EXPECT_FLOAT_EQ(cam.def().Gain.max, 36.0f);
  EXPECT_NE(log.find("SAL_IMX5xx_SetGainSelector ERROR: unsupported gain selector\n"),
            std::string::npos)
      << log;
  // Neither the setter nor the getter serves it.
  Quiet quiet;
  float gain = -1.0f;
  EXPECT_EQ(cam.slots().SetGain(cam.ctx(), 3.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(cam.CameraWritesTo(kRegGain).empty());
}

TEST(Imx661Gain, AnalogGainGoesInTenthsWithTheBitDepthFlag) {
  struct Case {
    uint32_t bit_depth;
    float gain_db;
    uint32_t word;  // register 68
    float stored_db;
  };
  // The gain is cut to whole tenths: 12.36 dB gives 123, the word is 0x407B, and 12.3 is stored
  // rather than the gain asked for. Likewise 0.05 dB gives code 0, which leaves only the 14-bit
  // flag in the word.
  const Case cases[] = {
      {12, 12.36f, 0x4000 | 123, 12.3f},  // toward zero
      {10, 36.0f, 360, 36.0f},
      {11, 5.0f, 50, 5.0f},
      {14, 0.05f, 0x8000, 0.0f},
      {14, 20.0f, 0x8000 | 200, 20.0f},
  };
  for (const Case& c : cases) {
    Imx661Camera cam;
    cam.def().SensorBitDepth.value = c.bit_depth;
    cam.SetCameraReg(kRegGain, 0xFFFF0000u);  // nothing of the old word stays
    EXPECT_EQ(cam.slots().SetGain(cam.ctx(), c.gain_db), GC_ERR_SUCCESS) << c.gain_db;
    // Comparing the whole write list also proves that one SetGain makes exactly one write to the
    // register.
    EXPECT_EQ(cam.CameraWritesTo(kRegGain), (std::vector<uint32_t>{c.word})) << c.gain_db;
    EXPECT_FLOAT_EQ(cam.def().Gain.value, c.stored_db);
  }
}

TEST(Imx661Gain, GetterReadsTheCodeOfRegister68ForTheAnalogSelectors) {
  struct Case {
    uint32_t selector;
    int32_t result;
  };
  // Selectors 7 and 8 reach the sensor getter, which serves only 0 and 1.
  const Case cases[] = {{0, GC_ERR_SUCCESS},
                        {1, GC_ERR_SUCCESS},
                        {7, GC_ERR_NOT_IMPLEMENTED},
                        {8, GC_ERR_NOT_IMPLEMENTED}};
  Quiet quiet;
  for (const Case& c : cases) {
    Imx661Camera cam;
    cam.def().GainSelector.value = c.selector;
    // The largest code, 360, fits in bits 0 to 8. 0x0E00 sets bits 9 to 11 and 0x8000 the depth
    // flag, so the getter has to mask both to arrive at 250, that is 25.0 dB.
    cam.SetCameraReg(kRegGain, 0x8000 | 0x0E00 | 250);  // bits above the code are not gain
    float gain = -1.0f;
    EXPECT_EQ(cam.slots().GetGain(cam.ctx(), &gain), c.result) << c.selector;
    if (c.result == GC_ERR_SUCCESS) {
      EXPECT_FLOAT_EQ(gain, 25.0f);
      // The getter also refreshes the stored gain from the register, so the definition follows
      // what the hardware holds.
      EXPECT_FLOAT_EQ(cam.def().Gain.value, gain);
    }
  }
}

TEST(Imx661Gain, DigitalGainLeavesTheAnalogRegisterAlone) {
  Imx661Camera cam;
  ASSERT_EQ(cam.slots().SetGainSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  // Drops whatever the selector change wrote, so the check below sees the writes of SetGain alone.
  cam.ClearLogs();
  ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 6.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.CameraWritesTo(kRegGain).empty());
  float gain = 0.0f;
  ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
  // Digital gain is kept as a linear word, so a dB value comes back only to within a step; hence a
  // tolerance instead of equality.
  EXPECT_NEAR(gain, 6.0f, 0.05f);
}

// The digital gain word reaches past the range the selector reports: a
// gain below its smallest step would write the word 0 (a black image read
// back as 0 dB). Outside the range the gain is refused and nothing is
// written; the ends themselves are taken.
TEST(Imx661Gain, DigitalGainOutsideItsRangeIsRefusedAndWritesNothing) {
  struct Case {
    float gain_db;
    int32_t result;
  };
  // Two gains lie just outside the range of -114.39 to 30.10 dB and two lie on its ends, so a
  // limit that is off by a little or excludes its own end fails here.
  for (const Case& c : {Case{-114.50579f, GC_ERR_INVALID_VALUE}, Case{30.2f, GC_ERR_INVALID_VALUE},
                        Case{-114.39f, GC_ERR_SUCCESS}, Case{30.1f, GC_ERR_SUCCESS}}) {
    Quiet quiet;
    Imx661Camera cam;
    ASSERT_EQ(cam.slots().SetGainSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
    // Puts a known gain in place first. After a refusal the getter must still return these 6 dB,
    // which shows that the old gain stays in force.
    ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 6.0f), GC_ERR_SUCCESS);
    cam.ClearLogs();
    EXPECT_EQ(cam.slots().SetGain(cam.ctx(), c.gain_db), c.result) << c.gain_db;
    float gain = 0.0f;
    ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(cam.CameraWritesTo(SAL_REG_DIGITAL_GAIN).empty()) << c.gain_db;
      EXPECT_NEAR(gain, 6.0f, 0.05f) << c.gain_db;
    } else {
      EXPECT_EQ(cam.CameraWritesTo(SAL_REG_DIGITAL_GAIN).size(), 1u) << c.gain_db;
      EXPECT_NEAR(gain, c.gain_db, 0.05f) << c.gain_db;
    }
  }
}

TEST(Imx661Gain, GettersRefuseAMissingOutput) {
  Quiet quiet;
  Imx661Camera cam;
  // These calls go to the functions directly instead of through the slots, so each one's own
  // pointer check is tested.
  EXPECT_EQ(SAL_IMX661_GetGain(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX661_GetSensorGain(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX661_SetGainSelector(nullptr, 0), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Black level

TEST(Imx661BlackLevel, LevelGoesIn14BitUnitsWithTheLowBitsSet) {
  struct Case {
    uint32_t bit_depth;
    uint32_t value;
    uint8_t low;
    uint8_t high;
  };
  // The value is shifted up to 14 bits and the gap filled with ones: 4095 at 12 bits becomes 4095
  // << 2 | 3 = 0x3FFF, split into 0xFF and 0x3F. Even level 0 at 10 bits writes 0x000F. At 14 bits
  // nothing is shifted.
  const Case cases[] = {
      {10, 63, 0xFF, 0x03},   // 63 << 4 | 0xF = 0x03FF
      {10, 0, 0x0F, 0x00},
      {12, 255, 0xFF, 0x03},  // 255 << 2 | 3
      {12, 4095, 0xFF, 0x3F},
      {14, 1023, 0xFF, 0x03},
      {14, 0x1234, 0x34, 0x12},
  };
  for (const Case& c : cases) {
    Imx661Camera cam;
    cam.def().SensorBitDepth.value = c.bit_depth;
    // The setter checks against this maximum, and the camera starts at 12 bits. Without the wider
    // limit the 14-bit value 0x1234 (4660) would lie above 4095.
    cam.def().SensorBlackLevelOffsetRaw.max = (1u << c.bit_depth) - 1;
    ASSERT_EQ(cam.slots().SetSensorBlackLevelOffsetRaw(cam.ctx(), c.value), GC_ERR_SUCCESS)
        << c.bit_depth << " " << c.value;
    EXPECT_EQ(cam.SensorWritesTo(kBlackLow), (std::vector<uint8_t>{c.low})) << c.value;
    EXPECT_EQ(cam.SensorWritesTo(kBlackHigh), (std::vector<uint8_t>{c.high})) << c.value;
    uint32_t stored = 0;
    ASSERT_EQ(cam.slots().GetSensorBlackLevelOffsetRaw(cam.ctx(), &stored), GC_ERR_SUCCESS);
    // The getter answers in the units of the current depth, without the shift and the filled bits
    // that went to the sensor.
    EXPECT_EQ(stored, c.value);
  }
}

TEST(Imx661BlackLevel, ValueOutsideTheRangeIsRefusedWithoutAWrite) {
  // One step below the minimum of 5 and one step above the maximum of 1023, so both comparisons
  // are tested at their edge.
  for (const uint32_t value : {4u, 1024u}) {
    Imx661Camera cam;
    cam.def().SensorBitDepth.value = 10;
    cam.def().SensorBlackLevelOffsetRaw.min = 5;
    cam.def().SensorBlackLevelOffsetRaw.max = 1023;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = cam.slots().SetSensorBlackLevelOffsetRaw(cam.ctx(), value);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << value;
    EXPECT_TRUE(cam.SensorWrites().empty()) << value;
    // 255 is the level the camera starts with; a refused value must not replace it.
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 255u);
    EXPECT_NE(log.find("SAL_IMX661_SetBlackLevelOffsetRaw ERROR: BlackLevelOffset - out of "
                       "range\n"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Bit depth

// What the bit-depth change does to the link, in the order of the board's
// writes: register 65, the sensor's standby word, the training starts.
std::vector<std::string> LinkSteps(const Board& board) {
  std::vector<std::string> steps;
  for (const Board::Write& w : board.write_log()) {
    // The log covers the whole board, so writes for other units are left out.
    if (w.unit != kUnit) continue;
    if (w.address == kRegUpdate) {
      // The full register value goes into the step, so a change to bit 1 shows up as well as the
      // link bit.
      steps.push_back("65 := " + std::to_string(w.value));
    } else if (w.address == kRegSensorPort && w.value == SensorWord(0x0100, 1)) {
      // Of all the words sent through the sensor port only this one counts, 0x01010001. The mode
      // rows pass through the same port and would otherwise flood the list.
      steps.push_back("standby");
    } else if (w.address == kRegControl && (w.value & 0x2000) != 0) {
      // Only a write to register 64 with bit 13 set starts a training. Its other writes, which
      // also serve the standby step, add nothing here.
      steps.push_back("train");
    }
  }
  return steps;
}

TEST(Imx661BitDepth, ChangeRetrainsWithTheLinkOffAndRestoresRegister65) {
  Imx661Camera cam;
  // With both bits set beforehand, link off must read 2 and link on must read 3. A change that
  // wrote fixed values instead of altering bit 0 would lose bit 1.
  cam.SetCameraReg(kRegUpdate, 0x3);
  ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
  const std::vector<std::string> steps = LinkSteps(cam.board());
  // Link off, standby, program, one training, link back; the exposure that
  // follows the new line period then sets bit 1 again.
  ASSERT_GE(steps.size(), 4u);
  // Only the first four steps are compared, because the exposure writes register 65 again
  // afterwards. The size assertion above keeps begin() + 4 inside the vector.
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"65 := 2", "standby", "train", "65 := 3"}));
  // Counts trainings over the whole change, so a second one after the four compared steps is
  // caught too.
  EXPECT_EQ(cam.Trainings(), 1);
  EXPECT_EQ(cam.CameraReg(kRegUpdate) & 1u, 1u);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
  // The mode's rows in the 10-bit column.
  EXPECT_EQ(cam.SensorWritesTo(kModeRegister), (std::vector<uint8_t>{0x40}));
}

TEST(Imx661BitDepth, EveryChangeRetrainsEvenToTheSameDepth) {
  Imx661Camera cam;
  // The repeated 12 is the point of the list: a setter that returned early for an unchanged depth
  // would leave the count at 2 on the third call.
  const uint32_t depths[] = {10, 12, 12, 14};
  int trainings = 0;
  for (const uint32_t d : depths) {
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), d), GC_ERR_SUCCESS) << d;
    EXPECT_EQ(cam.Trainings(), ++trainings) << d;
  }
}

TEST(Imx661BitDepth, DepthSetsBlackLevelRangeAndLinkFormat) {
  struct Case {
    uint32_t bit_depth;
    uint32_t black_level;
    uint8_t low;
    uint8_t high;
    uint32_t black_max;
    uint32_t format;  // register 80 bits 3-5
  };
  // The three default levels are the same level on the sensor: 63 << 4 | 15, 255 << 2 | 3 and 1023
  // all give 0x03FF. The maximum is 2^depth - 1.
  const Case cases[] = {
      {10, 63, 0xFF, 0x03, 1023, 1},
      {12, 255, 0xFF, 0x03, 4095, 2},
      {14, 1023, 0xFF, 0x03, 16383, 3},
  };
  for (const Case& c : cases) {
    Imx661Camera cam;
    // Starting from the 14-bit maximum, the 10 and 12-bit cases pass only if the depth change
    // itself lowers the limit to 1023 or 4095.
    cam.def().SensorBlackLevelOffsetRaw.max = 16383;
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.bit_depth), GC_ERR_SUCCESS)
        << c.bit_depth;
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, c.black_level);
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.min, 0u);
    EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.max, c.black_max);
    EXPECT_EQ(cam.SensorWritesTo(kBlackLow), (std::vector<uint8_t>{c.low}));
    EXPECT_EQ(cam.SensorWritesTo(kBlackHigh), (std::vector<uint8_t>{c.high}));
    // The register may be written more than once during the change; the last word is what the link
    // keeps, so only its format field is checked.
    const std::vector<uint32_t> link = cam.CameraWritesTo(kRegSlvsEc);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ((link.back() >> 3) & 7u, c.format) << c.bit_depth;
  }
}

TEST(Imx661BitDepth, FailedTrainingLeavesTheLinkOffAndStopsTheChange) {
  Quiet quiet;
  imx661_test::Options o;
  // The link never locks, so the change uses up its ten training attempts and then ends in a
  // timeout.
  o.link.lock = fakehw::SlvsEcLink::Lock::kNever;
  Imx661Camera cam(o);
  cam.SetCameraReg(kRegUpdate, 0x3);
  EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 10), GC_ERR_TIMEOUT);
  EXPECT_EQ(cam.Trainings(), 10);
  // A link that failed to train stays off. This differs from a failure before the training, where
  // the next test expects bit 0 to come back.
  EXPECT_EQ(cam.CameraReg(kRegUpdate) & 1u, 0u);
  // The black level of the new depth is not written, and the depth the
  // camera never took is not stored.
  EXPECT_TRUE(cam.SensorWritesTo(kBlackLow).empty());
  EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
}

TEST(Imx661BitDepth, RetryAfterAFailedStepBeforeTheTrainingReachesTheSensor) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  // One failure for each stage ahead of the training: the control register write, the sensor's
  // standby register and the mode program. Each has to undo the standby and the link-off that came
  // before it.
  const Case cases[] = {
      {"standby_control", true, kRegControl},
      {"standby_entry", false, imx661_test::kSensorStandby},
      {"mode_rows", false, kModeRegister},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx661Camera cam;
    cam.SetCameraReg(kRegUpdate, 0x3);
    if (c.camera_register) {
      // The failure hits a single write, so neither the clean-up nor the retry runs into it again.
      cam.board().FailNext(kUnit, c.address, Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }
    EXPECT_NE(cam.slots().SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
    // The old depth stays stored, so the definition never names a depth the sensor was not
    // programmed for.
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_EQ(cam.chip().Reg(imx661_test::kSensorStandby), 0) << "the sensor is out of standby";
    EXPECT_EQ(cam.CameraReg(kRegUpdate) & 1u, 1u) << "the link has its bit back";

    // The failed attempt may have left entries in the logs. Clearing them makes the single 0x40
    // below the work of the retry alone.
    cam.ClearLogs();
    ASSERT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
    EXPECT_EQ(cam.SensorWritesTo(kModeRegister), (std::vector<uint8_t>{0x40}));
    EXPECT_EQ(cam.chip().Reg(imx661_test::kSensorStandby), 0);
    EXPECT_EQ(cam.CameraReg(kRegUpdate) & 1u, 1u);
  }
}

TEST(Imx661BitDepth, WithoutSensorAccessOnlyTheDepthIsStored) {
  Imx661Camera cam;
  cam.ctx()->sensor_init_disabled = 1;
  EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 14), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 14u);
  EXPECT_EQ(cam.CameraWriteCount(), 0u);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.Trainings(), 0);
}

TEST(Imx661BitDepth, RefusedWhileAcquiring) {
  Imx661Camera cam;
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = cam.slots().SetSensorBitDepth(cam.ctx(), 10);
  });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
  // No write at all means the running acquisition is checked before the link is touched, so the
  // stream is not cut by a refused call.
  EXPECT_EQ(cam.CameraWriteCount(), 0u);
  EXPECT_NE(log.find("SAL_IMX661_SetSensorBitDepth ERROR: acquisition is running\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Binning selector, mode and pattern

// Counts the UpdateSensorMode calls of the camera under test and keeps the
// binning modes each call saw.
struct ModeUpdates {
  // Static because the slot takes a plain function pointer, which cannot carry state. The list is
  // therefore shared by all tests in this file, and Watch has to empty it first.
  static inline std::vector<std::pair<uint32_t, uint32_t>> seen;
  static int32_t Record(SAL_Context* ctx) {
    // The modes are read at the moment of the call, which proves that a setter stores both axes
    // before it asks for the sensor update.
    seen.emplace_back(ctx->definition.BinningHorizontalMode.value,
                      ctx->definition.BinningVerticalMode.value);
    return GC_ERR_SUCCESS;
  }
  static void Watch(Imx661Camera& cam) {
    seen.clear();
    // Replaces the real update, so the sensor is not programmed and the update succeeds every
    // time. Tests that check sensor registers must not call Watch.
    cam.slots().UpdateSensorMode = &Record;
  }
};

TEST(Imx661Binning, ModeIsSharedByBothAxes) {
  Imx661Camera cam;
  ModeUpdates::Watch(cam);
  cam.def().BinningHorizontalMode.value = 1;
  cam.def().BinningVerticalMode.value = 1;
  ASSERT_EQ(cam.slots().SetBinningVerticalMode(cam.ctx(), 0), GC_ERR_SUCCESS);
  // Setting only the vertical axis has to yield the pair {0, 0}. A {1, 0} would mean that the
  // horizontal axis was left behind.
  EXPECT_EQ(ModeUpdates::seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
  ASSERT_EQ(cam.slots().SetBinningHorizontalMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(ModeUpdates::seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}}));
}

TEST(Imx661Binning, ModeRefusals) {
  struct Case {
    const char* what;
    uint32_t selector;
    uint32_t pattern;
    uint32_t mode;
    int32_t result;
  };
  // The last case fails on the value itself and gets GC_ERR_INVALID_VALUE; the first two ask for a
  // mode that the current state forbids and get GC_ERR_INVALID_PARAMETER.
  const Case cases[] = {
      {"sum with a Bayer pattern", 0, 2, 0, GC_ERR_INVALID_PARAMETER},
      {"camera binning selector", 1, 1, 0, GC_ERR_INVALID_PARAMETER},
      {"mode outside the list", 0, 1, 2, GC_ERR_INVALID_VALUE},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    Imx661Camera cam;
    ModeUpdates::Watch(cam);
    cam.def().BinningSelector.value = c.selector;
    cam.def().BinningHorizontalPattern.value = c.pattern;
    EXPECT_EQ(cam.slots().SetBinningHorizontalMode(cam.ctx(), c.mode), c.result) << c.what;
    // None of the requested modes (0, 0 and 2) equals the starting 1, so a mode stored before the
    // refusal would show up here.
    EXPECT_EQ(cam.def().BinningHorizontalMode.value, 1u) << c.what;
    EXPECT_EQ(cam.def().BinningVerticalMode.value, 1u) << c.what;
    EXPECT_TRUE(ModeUpdates::seen.empty()) << c.what;
  }
}

TEST(Imx661Binning, AverageWithBayerIsAccepted) {
  Imx661Camera cam;
  ModeUpdates::Watch(cam);
  // Pattern 2 is Bayer, the same as in the refused sum case above; only the mode differs, so the
  // refusal depends on the sum and not on the pattern.
  cam.def().BinningHorizontalPattern.value = 2;
  EXPECT_EQ(cam.slots().SetBinningHorizontalMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(ModeUpdates::seen.size(), 1u);
}

TEST(Imx661Binning, SumAndAverageOfTwoByTwoMonoPickTheirModes) {
  struct Case {
    uint32_t mode;
    uint8_t mode_code;  // 0x0107 at 12 bits
  };
  const Case cases[] = {{0, 0x25}, {1, 0x26}};
  for (const Case& c : cases) {
    Imx661Camera cam;
    cam.def().BinningHorizontal.value = 2;
    cam.def().BinningVertical.value = 2;
    // Starts from the opposite mode (1 - 0 = 1, 1 - 1 = 0), so each case is a real change and the
    // code cannot come from the earlier state.
    cam.def().BinningHorizontalMode.value = 1 - c.mode;
    cam.def().BinningVerticalMode.value = 1 - c.mode;
    ASSERT_EQ(cam.slots().SetBinningHorizontalMode(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    // The mode update and the bit depth it re-applies both program the mode.
    const std::vector<uint8_t> codes = cam.SensorWritesTo(kModeRegister);
    ASSERT_FALSE(codes.empty());
    // Every write has to carry the code, not just the last one, so passing through another mode on
    // the way fails the test.
    for (const uint8_t code : codes) EXPECT_EQ(code, c.mode_code) << c.mode;
  }
}

TEST(Imx661Binning, PatternRewritesTheAllowedModes) {
  struct Case {
    uint32_t pattern;
    uint32_t mode_before;
    std::vector<uint32_t> allowed;
    uint32_t mode_after;
  };
  const Case cases[] = {
      {2, 0, {1}, 1},     // Bayer: only the average; a sum becomes the average
      {2, 1, {1}, 1},
      {1, 0, {0, 1}, 0},  // mono: both; the mode stays
      {1, 1, {0, 1}, 1},
  };
  for (const Case& c : cases) {
    Imx661Camera cam;
    InstallBinningTable(cam.ctx());
    ModeUpdates::Watch(cam);
    SAL_CameraDefinition& d = cam.def();
    // Swaps the two patterns, 3 - 2 = 1 and 3 - 1 = 2, so the setter always starts from the other
    // one.
    d.BinningHorizontalPattern.value = 3 - c.pattern;
    d.BinningVerticalPattern.value = 3 - c.pattern;
    d.BinningHorizontalMode.value = c.mode_before;
    d.BinningVerticalMode.value = c.mode_before;
    ASSERT_EQ(cam.slots().SetBinningVerticalPattern(cam.ctx(), c.pattern), GC_ERR_SUCCESS)
        << c.pattern;
    // The list is a bare pointer with a count, and the vector below reads through it; a null here
    // must end the test first.
    ASSERT_NE(d.BinningHorizontalMode.list, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(d.BinningHorizontalMode.list,
                                    d.BinningHorizontalMode.list + d.BinningHorizontalMode.count),
              c.allowed);
    EXPECT_EQ(d.BinningHorizontalPattern.value, c.pattern);
    EXPECT_EQ(d.BinningVerticalPattern.value, c.pattern);
    // Exactly one update, and it already sees the corrected mode: with Bayer and a sum before, the
    // pair is {1, 1} and not {0, 0}.
    EXPECT_EQ(ModeUpdates::seen,
              (std::vector<std::pair<uint32_t, uint32_t>>{{c.mode_after, c.mode_after}}));
    // The list follows: a sum is then refused with Bayer only.
    if (c.pattern == 2) {
      Quiet quiet;
      EXPECT_NE(cam.slots().SetBinningHorizontalMode(cam.ctx(), 0), GC_ERR_SUCCESS);
    }
  }
}

TEST(Imx661Binning, PatternRefusals) {
  Quiet quiet;
  {
    // No binning row to pick: a general failure, nothing updated.
    Imx661Camera cam;
    ModeUpdates::Watch(cam);
    // InstallBinningTable is left out here, so there is no row to choose from.
    EXPECT_EQ(cam.slots().SetBinningHorizontalPattern(cam.ctx(), 2), GC_ERR_ERROR);
    EXPECT_TRUE(ModeUpdates::seen.empty());
  }
  {
    Imx661Camera cam;
    InstallBinningTable(cam.ctx());
    ModeUpdates::Watch(cam);
    cam.def().BinningSelector.value = 1;
    EXPECT_EQ(cam.slots().SetBinningHorizontalPattern(cam.ctx(), 2), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(cam.def().BinningHorizontalPattern.value, 1u);
    // Bayer would cut the list to one mode. A count of 2 shows that the mono list was still in
    // place when the selector was refused.
    EXPECT_EQ(cam.def().BinningHorizontalMode.count, 2u);
    EXPECT_TRUE(ModeUpdates::seen.empty());
  }
}

// A camera in 2x2 mono sum binning (mode code 0x25 at 12 bits, row 4 of the
// binning table) whose mode program is refused once by the sensor: the
// pattern or mode change fails, the camera keeps every value it runs, and
// the retry programs the sensor.
TEST(Imx661Binning, AChangeTheSensorRefusedIsNotKeptAndTheRetryPrograms) {
  struct Case {
    const char* what;
    bool pattern;      // the pattern setter, else the mode setter
    uint32_t value;
    uint8_t code;      // 0x0107 once programmed
    uint32_t pattern_after;
    uint32_t mode_after;
    uint32_t allowed_after;
    uint32_t row_after;
  };
  // Bayer turns the sum into the average, leaves one allowed mode and moves to row 5. The average
  // mode keeps the pattern, both allowed modes and row 4, because sum and average of one pattern
  // share a row.
  const Case cases[] = {
      {"Bayer pattern", true, 2, 0x24, 2, 1, 1, 5},
      {"average mode", false, 1, 0x26, 1, 1, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Imx661Camera cam;
    InstallBinningTable(cam.ctx());
    SAL_CameraDefinition& d = cam.def();
    d.BinningHorizontal.value = 2;
    d.BinningVertical.value = 2;
    d.BinningHorizontalMode.value = 0;
    d.BinningVerticalMode.value = 0;
    // The row index and the sensor register have to agree with the 2x2 sum set above, so that the
    // camera starts out as if that mode had really been programmed.
    cam.ctx()->sensor_mode_index = 4;
    cam.chip().SetReg(kModeRegister, 0x25);
    // Refuses just one write: the first attempt fails and the identical second one goes through.
    cam.chip().FailNextWrite(kModeRegister);
    const auto set = [&] {
      return c.pattern ? cam.slots().SetBinningHorizontalPattern(cam.ctx(), c.value)
                       : cam.slots().SetBinningHorizontalMode(cam.ctx(), c.value);
    };
    {
      Quiet quiet;
      EXPECT_NE(set(), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(cam.chip().Reg(kModeRegister), 0x25);
    // Pattern, mode, list and row must all go back together. Restoring only some of them would
    // describe a mode that the sensor is not running.
    EXPECT_EQ(d.BinningHorizontalPattern.value, 1u);
    EXPECT_EQ(d.BinningVerticalPattern.value, 1u);
    EXPECT_EQ(d.BinningHorizontalMode.value, 0u);
    EXPECT_EQ(d.BinningVerticalMode.value, 0u);
    EXPECT_EQ(d.BinningHorizontalMode.count, 2u);
    EXPECT_EQ(cam.ctx()->sensor_mode_index, 4u);

    ASSERT_EQ(set(), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(kModeRegister), c.code);
    EXPECT_EQ(d.BinningHorizontalPattern.value, c.pattern_after);
    EXPECT_EQ(d.BinningVerticalPattern.value, c.pattern_after);
    EXPECT_EQ(d.BinningHorizontalMode.value, c.mode_after);
    EXPECT_EQ(d.BinningVerticalMode.value, c.mode_after);
    EXPECT_EQ(d.BinningHorizontalMode.count, c.allowed_after);
    EXPECT_EQ(cam.ctx()->sensor_mode_index, c.row_after);
  }
}

// No binning row fits: nothing of the pattern change is kept.
TEST(Imx661Binning, APatternWithoutARowLeavesTheModesAlone) {
  Imx661Camera cam;
  ModeUpdates::Watch(cam);
  SAL_CameraDefinition& d = cam.def();
  // A Bayer change would turn this sum into the average. Starting at 0 shows whether the modes
  // were rewritten before the row search failed; the default of 1 would hide it.
  d.BinningHorizontalMode.value = 0;
  d.BinningVerticalMode.value = 0;
  EXPECT_EQ(cam.slots().SetBinningHorizontalPattern(cam.ctx(), 2), GC_ERR_ERROR);
  EXPECT_EQ(d.BinningHorizontalMode.value, 0u);
  EXPECT_EQ(d.BinningVerticalMode.value, 0u);
  EXPECT_EQ(d.BinningHorizontalMode.count, 2u);
  EXPECT_EQ(d.BinningHorizontalPattern.value, 1u);
  EXPECT_TRUE(ModeUpdates::seen.empty());
}

TEST(Imx661Binning, SelectorIsStored) {
  Imx661Camera cam;
  ASSERT_EQ(cam.slots().SetBinningSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().BinningSelector.value, 1u);
  Quiet quiet;
  EXPECT_NE(cam.slots().SetBinningSelector(cam.ctx(), 7), GC_ERR_SUCCESS);
  // Unlike the gain selector, a refused binning selector is not stored: 7 leaves the 1 in place.
  EXPECT_EQ(cam.def().BinningSelector.value, 1u);
}

// ---------------------------------------------------------------------------
// Test pattern

TEST(Imx661TestPattern, SensorGeneratorTakesOffAndTheRamp) {
  struct Case {
    uint32_t pattern;
    int32_t result;
    std::vector<uint8_t> writes;  // sensor 0x01A0
  };
  // The register takes the sensor's own code, not the pattern number: the ramp is pattern 3 but is
  // written as 1. Pattern 11 belongs to the camera's generator and is refused here without a
  // write.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, {0}},
      {3, GC_ERR_SUCCESS, {1}},
      {11, GC_ERR_NOT_IMPLEMENTED, {}},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    Imx661Camera cam;
    // 7 is neither of the accepted patterns, so the same start value shows both a store on success
    // and no change on a refusal. The definition and the context each keep a copy, and the two
    // must agree.
    cam.def().TestPattern.value = 7;
    cam.ctx()->sensor_test_pattern = 7;
    EXPECT_EQ(cam.slots().SetTestPattern(cam.ctx(), c.pattern), c.result) << c.pattern;
    EXPECT_EQ(cam.SensorWritesTo(kTestPattern), c.writes) << c.pattern;
    const uint32_t stored = c.result == GC_ERR_SUCCESS ? c.pattern : 7;
    EXPECT_EQ(cam.def().TestPattern.value, stored);
    EXPECT_EQ(cam.ctx()->sensor_test_pattern, stored);
  }
}

TEST(Imx661TestPattern, CameraGeneratorLeavesTheSensorAlone) {
  struct Case {
    uint32_t pattern;
    int32_t result;
  };
  // The camera's generator knows 0 and 11.
  const Case cases[] = {{11, GC_ERR_SUCCESS}, {3, GC_ERR_NOT_IMPLEMENTED}};
  Quiet quiet;
  for (const Case& c : cases) {
    Imx661Camera cam;
    // Selector 1 hands the pattern to the camera's generator, and the answers swap: 11 is taken
    // and 3 refused.
    cam.def().TestPatternGeneratorSelector.value = 1;
    EXPECT_EQ(cam.slots().SetTestPattern(cam.ctx(), c.pattern), c.result) << c.pattern;
    EXPECT_TRUE(cam.SensorWrites().empty());
    const uint32_t stored = c.result == GC_ERR_SUCCESS ? c.pattern : 0;
    EXPECT_EQ(cam.def().TestPattern.value, stored);
    EXPECT_EQ(cam.ctx()->sensor_test_pattern, stored);
  }
}

TEST(Imx661TestPattern, RefusedWhileAcquiring) {
  Imx661Camera cam;
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = cam.slots().SetTestPattern(cam.ctx(), 3); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_NE(log.find("SAL_IMX661_SetTestPattern ERROR: acquisition is running\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// PAC1934 read-out

std::shared_ptr<fakehw::SupplyModel> InstallProbes(Imx661Camera& cam) {
  fakehw::SupplyModel::Options o;
  o.layout = fakehw::SupplyModel::Layout::kX4G3;
  return fakehw::InstallSupplyModel(cam.board(), kUnit, o);
}

TEST(Imx661Pac1934, SixProbesInPairsVoltageFirst) {
  Imx661Camera cam;
  std::shared_ptr<fakehw::SupplyModel> supply = InstallProbes(cam);
  struct Probe {
    uint8_t code;
    uint16_t raw;
  };
  // Odd codes are voltages and even codes the matching currents. Codes 7 and 6 are loaded too,
  // although the read-out must not select them.
  for (const Probe p : {Probe{1, 10240}, Probe{0, 2000}, Probe{3, 10240}, Probe{2, 2000},
                        Probe{5, 5000}, Probe{4, 1000}, Probe{7, 4096}, Probe{6, 50}}) {
    supply->SetProbeRaw(p.code, p.raw);
  }
  int32_t r = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents(cam.ctx());
  });
  EXPECT_EQ(r, GC_ERR_SUCCESS);
  // The voltage of each pair is selected before its current, and the list ends at 4, so the last
  // loaded pair was never read.
  EXPECT_EQ(supply->probe_selects(), (std::vector<uint8_t>{1, 0, 3, 2, 5, 4}));
  // Currents count 0.0001 A, so 2000 gives 0.200. The adjustable voltages count 0.000488 V: 10240
  // gives 4.99712 and 5000 gives 2.44000. The input voltage is printed with two decimals only.
  EXPECT_EQ(log,
            "kvAPI: ZL-X4G3 Read all interface board Voltages, Currents: VCC_in= 5.00 ,I_in= "
            "0.200 ,Vadj2= 4.99712 ,Iadj2= 0.20000 ,Vadj1= 2.44000 ,Iadj1= 0.10000 \n");
  // Nothing above the highest level.
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_FATAL + 1,
                             [&] { SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents(cam.ctx()); }),
            "");
}

TEST(Imx661Pac1934, StopsAtTheFirstFailedRead) {
  Quiet quiet;
  Imx661Camera cam;
  std::shared_ptr<fakehw::SupplyModel> supply = InstallProbes(cam);
  cam.board().OnWriteCheck(kUnit, kRegProbe, [&cam](Board&, uint32_t value) {
    // Arming the failure from within the selection of probe 2 makes exactly its read fail; the
    // reads of 1, 0 and 3 are already done by then.
    if ((value >> 24) == 2) cam.board().FailNext(kUnit, kRegProbe, Board::Access::kRead);
    return true;
  });
  EXPECT_NE(SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents(cam.ctx()), GC_ERR_SUCCESS);
  // Probe 2 was still selected before its read failed, so it is in the list. Probes 5 and 4 are
  // missing because the read-out stops there.
  EXPECT_EQ(supply->probe_selects(), (std::vector<uint8_t>{1, 0, 3, 2}));
}

}  // namespace
}  // namespace test_imx661_settings_test
