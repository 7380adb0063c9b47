// The IMX556 time-of-flight phases on the kit's CX3 camera with the IMX556
// chip and the illumination board: phase exposure and its integration
// count, the exposure of all phases, phase count, selector and angles (with
// the per-phase cache), the modulation frequency and its minimum exposure,
// the VCSEL voltage, the readout mode, Initialize (program order, the
// features it leaves, a silent illumination board, a rerun) and the USB
// entry's table.
//
// The examples start from the line period of HMAX 1249 (5.2042 us), 100 MHz,
// four phases, readout mode 0, 480 rows without binning.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_IMX556_USB_Selects.h"
#include "tests/Layers/SAL/imx556_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/log_capture.h"

namespace test_imx556_phases_test {
namespace {

using imx556_test::Command;
using imx556_test::Imx556Camera;
using imx556_test::RegisterWrite;

constexpr uint32_t kHmax = 1249;
// HMAX is divided by 240 to give microseconds, while integration counts run at 120 per microsecond
// (12490 counts is 104.08 us). The two scales must not be mixed when an expected value is worked
// out.
const float kLinePeriod = static_cast<float>(kHmax) / 240.0f;
constexpr uint32_t kI2cRead = CX3_REQUEST_I2C_READ;  // 181
constexpr uint8_t kVcsel = fakehw::Cx3Personality::kVcselDevice;
constexpr uint16_t kVcselVoltage = fakehw::Cx3Personality::kVcselVoltageRegister;
constexpr uint16_t kVcselConfig = fakehw::Cx3Personality::kVcselConfigurationRegister;

// The starting point of the examples.
void Prepare(Imx556Camera& cam) {
  // These values go straight into the definition without calling a handler, so no command reaches
  // the camera and the chip's registers stay as the fake starts them. The limits set here are
  // those of TofPhaseExposureTime only; a test that uses ExposureTime sets its own min and max.
  SAL_CameraDefinition& d = cam.def();
  d.SensorLinePeriod.value = kLinePeriod;
  d.TofModulationFrequency.value = 100.0f;
  d.TofPhaseExposureTime.min = 0.25f;
  d.TofPhaseExposureTime.max = 1000.0f;
  d.TofPhasesCount.value = 4;
  d.TofPhaseSelector.value = 1;
  d.TofReadoutMode.value = 0;
  d.PixelFormat.value = 0x84A20F0C;
  d.Height.value = 480;
  d.BinningVertical.value = 1;
  d.BinningHorizontal.value = 1;
  d.AcquisitionTimingMode.value = 0;
}

// The sensor register writes from `from` on, only those to `reg`.
std::vector<uint8_t> WritesTo(Imx556Camera& cam, uint16_t reg, size_t from) {
  // The values keep the order in which they were sent, so one result can prove a sequence, such as
  // {1, 0} for a hold opened and closed, or by being empty that the register was left alone.
  std::vector<uint8_t> out;
  for (const RegisterWrite& w : cam.WritesFrom(from)) {
    if (w.address == reg) out.push_back(w.value);
  }
  return out;
}

// The sensor registers read from `from` on.
std::vector<uint16_t> ReadsFrom(Imx556Camera& cam, size_t from) {
  std::vector<uint16_t> out;
  for (const Command& c : cam.CommandsFrom(from)) {
    // The filter looks at the request code only, and index carries the register address. A command
    // that is not an I2C read, such as a write or a timing request, is dropped.
    if (c.request == kI2cRead) out.push_back(c.index);
  }
  return out;
}

// The integration count phase p's four registers hold.
uint32_t IntegrationCount(Imx556Camera& cam, uint32_t phase) {
  const uint16_t first = static_cast<uint16_t>(SAL_IMX556_IntegrationRegister(phase));
  uint32_t count = 0;
  for (uint16_t i = 0; i < 4; ++i) {
    const int byte = cam.Register(static_cast<uint16_t>(first + i));
    // The lowest address holds the most significant byte, so each step shifts the sum up by eight
    // bits: 00 00 30 CA becomes 0x30CA, which is 12490. A negative answer from Register counts as
    // a zero byte, so a phase that was not written reads as 0 rather than as a huge number.
    count = count << 8 | static_cast<uint32_t>(byte < 0 ? 0 : byte);
  }
  return count;
}

// googletest builds a new fixture for each TEST_F, so every test starts with its own camera in the
// prepared state, without Initialize having run. Inside one test the camera is shared: cases in a
// loop see the registers, the definition and the phase cache left by the case before.
class Imx556Phases : public ::testing::Test {
 protected:
  Imx556Phases() { Prepare(cam_); }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }

  Imx556Camera cam_;
};

// ---- phase exposure ----

TEST_F(Imx556Phases, PhaseExposureIsAWholeNumberOfLinesReadBackFromTheRegisters) {
  // 100 us: 12000 counts, 9.6 line lengths of 1249, rounded to 10: 12490,
  // which the sensor's exposure model reads as 104.075 us.
  struct Case {
    uint32_t phase;
    bool exposure_time_follows;
  };
  // Phase 1 also carries its result into ExposureTime; phase 3 must not. The 7.0 stored below is a
  // marker that differs from the result, so a value that was wrongly overwritten shows up.
  for (const Case c : {Case{1, true}, Case{3, false}}) {
    SCOPED_TRACE(c.phase);
    def().TofPhaseSelector.value = c.phase;
    def().ExposureTime.value = 7.0f;
    const size_t before = cam_.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseExposureTime(ctx(), 100.0f));

    // Each phase owns four consecutive registers, counted from phase 1: phase 3 starts at 0x2120 +
    // 4 * 2 = 0x2128 and ends at 0x212B.
    const uint16_t first = static_cast<uint16_t>(0x2120 + 4 * (c.phase - 1));
    // Least significant byte first, at the highest address.
    const std::vector<RegisterWrite> expected = {
        {static_cast<uint16_t>(first + 3), 0xCA},
        {static_cast<uint16_t>(first + 2), 0x30},
        {static_cast<uint16_t>(first + 1), 0x00},
        {first, 0x00}};
    // The setter sends more than the integration bytes, so only the writes inside this phase's
    // four registers are compared. Their order counts as well as their values.
    std::vector<RegisterWrite> integration;
    for (const RegisterWrite& w : cam_.WritesFrom(before)) {
      if (w.address >= first && w.address < first + 4) integration.push_back(w);
    }
    EXPECT_EQ(expected, integration);
    EXPECT_EQ(12490u, IntegrationCount(cam_, c.phase));
    // Two slightly different numbers are kept for one count. The definition holds the exposure
    // model's 104.075 us, while the phase cache below holds the plain 12490 / 120 = 104.083 us.
    // The tolerance of 0.001 is small enough to tell them apart, so neither may be swapped for the
    // other.
    EXPECT_NEAR(104.075f, def().TofPhaseExposureTime.value, 1e-3f);
    EXPECT_NEAR(12490.0f / 120.0f, cam_.Phase(c.phase).exposure_us, 1e-3f);
    EXPECT_NEAR(c.exposure_time_follows ? 104.075f : 7.0f, def().ExposureTime.value, 1e-3f);
    // The timing follows without the timing registers: request 88 only.
    EXPECT_EQ(1u, cam_.WordsOf(SAL_IMX556_REQ_FRAME_TIME, before).size());
    EXPECT_TRUE(WritesTo(cam_, 0x0801, before).empty());

    // Read back from the registers of the selected phase.
    def().TofPhaseExposureTime.value = 0.0f;
    // Both stored copies are cleared first, so the getter can only pass by working the time out
    // again from the registers and refilling the cache entry.
    cam_.Phase(c.phase).exposure_us = 0.0f;
    float read = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_GetTofPhaseExposureTime(ctx(), &read));
    EXPECT_NEAR(104.075f, read, 1e-3f);
    EXPECT_NEAR(12490.0f / 120.0f, cam_.Phase(c.phase).exposure_us, 1e-3f);
  }
}

TEST_F(Imx556Phases, PhaseExposureIsClampedIntoItsRange) {
  struct Case {
    float requested;
    uint32_t count;
  };
  // Below 0.25 us: the modulation's minimum count 30 at 100 MHz; above
  // 1000 us: 1000 us (120000 counts, 96.1 lines -> 96 x 1249).
  for (const Case c : {Case{0.01f, 30}, Case{5000.0f, 96 * kHmax}}) {
    SCOPED_TRACE(c.requested);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseExposureTime(ctx(), c.requested));
    EXPECT_EQ(c.count, IntegrationCount(cam_, 1));
  }
}

TEST_F(Imx556Phases, ExposureTimeProgramsEveryPhaseAndKeepsTheSelector) {
  // The selector starts on a phase that is neither the first nor the last, so a setter that walks
  // through the phases and forgets to restore it is noticed.
  def().TofPhaseSelector.value = 3;
  def().ExposureTime.min = 0.25f;
  def().ExposureTime.max = 1000.0f;
  std::string log;
  log = kvtest::LoggedAt(2, [&] {
    // A fatal ASSERT inside a lambda returns from the lambda only. The test body goes on after a
    // failure here, and the checks that follow may then fail as a consequence.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetExposureTime(ctx(), 100.0f));
  });
  for (uint32_t p = 1; p <= 4; ++p) EXPECT_EQ(12490u, IntegrationCount(cam_, p)) << p;
  // Only the phases within TofPhasesCount, here 4, are programmed. Phase 5 still reads as 0
  // because nothing has written its registers.
  EXPECT_EQ(0u, IntegrationCount(cam_, 5));
  EXPECT_EQ(3u, def().TofPhaseSelector.value);
  EXPECT_NEAR(104.075f, def().ExposureTime.value, 1e-3f);
  EXPECT_EQ(std::string::npos, log.find("limited by min"));

  // Below the minimum: the warning, and the minimum for every phase.
  log = kvtest::LoggedAt(2, [&] {
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetExposureTime(ctx(), 0.1f));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_IMX556_SetExposureTime Warning: Exposure time is limited by min (0.25)"));
  for (uint32_t p = 1; p <= 4; ++p) EXPECT_EQ(30u, IntegrationCount(cam_, p)) << p;
}

// ---- phases and angles ----

TEST_F(Imx556Phases, AngleRoundsToFortyFiveDegreesInThePhasesOwnBits) {
  struct Case {
    uint32_t phase;
    float angle;
    uint16_t reg;
    uint8_t before;
    uint8_t after;
    float stored;
  };
  const Case cases[] = {
      {1, 22.4f, 0x21B4, 0x77, 0x70, 0.0f},    // code 0, bits 0-2
      {1, 22.5f, 0x21B4, 0x70, 0x71, 45.0f},   // code 1
      {1, 100.0f, 0x21B4, 0x70, 0x72, 90.0f},  // code 2
      // Phase 4: bits 4-6 of 0x21B5; bit 7 and phase 3's bits stay.
      {4, 270.0f, 0x21B5, 0x8F, 0xEF, 270.0f},
      {8, 315.0f, 0x21B7, 0x05, 0x75, 315.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    // The starting byte is put into the chip directly, behind the handlers, so the bits around the
    // phase's own three have known values that the setter must carry over.
    cam_.SetRegister(c.reg, c.before);
    def().TofPhaseSelector.value = c.phase;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseAngle(ctx(), c.angle));
    EXPECT_EQ(c.after, cam_.Register(c.reg));
    // Exact comparison of floats works here because the multiples of 45 in the table are
    // represented without rounding.
    EXPECT_EQ(c.stored, def().TofPhaseAngle.value);
    EXPECT_EQ(c.stored, cam_.Phase(c.phase).angle);
    EXPECT_EQ(1, cam_.Phase(c.phase).angle_valid);
  }
}

TEST_F(Imx556Phases, AngleIsReadFromTheSensorOnlyUntilItIsKnown) {
  // Phase 6: bits 4-6 of 0x21B6 hold code 5.
  cam_.SetRegister(0x21B6, 0x52);
  def().TofPhaseSelector.value = 6;
  size_t before = cam_.CommandCount();
  float angle = -1.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_GetTofPhaseAngle(ctx(), &angle));
  EXPECT_EQ(225.0f, angle);
  EXPECT_EQ(225.0f, def().TofPhaseAngle.value);
  EXPECT_EQ(std::vector<uint16_t>{0x21B6}, ReadsFrom(cam_, before));

  // Known now: the cache answers, the sensor is not asked.
  cam_.SetRegister(0x21B6, 0x12);
  before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_GetTofPhaseAngle(ctx(), &angle));
  EXPECT_EQ(225.0f, angle);
  EXPECT_EQ(before, cam_.CommandCount());
}

TEST_F(Imx556Phases, AngleHandlersRefuseAPhaseOutsideOneToEight) {
  for (const uint32_t phase : {0u, 9u}) {
    SCOPED_TRACE(phase);
    // The selector is stored directly because SetTofPhaseSelector would refuse 9. This way the
    // range check inside the angle handlers themselves is reached, and it must act before any
    // command is sent.
    def().TofPhaseSelector.value = phase;
    const size_t before = cam_.CommandCount();
    float angle = 0.0f;
    std::string log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX556_GetTofPhaseAngle(ctx(), &angle));
      EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX556_SetTofPhaseAngle(ctx(), 90.0f));
    });
    EXPECT_NE(std::string::npos, log.find("SAL_IMX556_GetTofPhaseAngle Error - invalid phase"));
    EXPECT_NE(std::string::npos, log.find("SAL_IMX556_SetTofPhaseAngle Error - invalid phase"));
    EXPECT_EQ(before, cam_.CommandCount());
  }
}

TEST_F(Imx556Phases, PhaseCountSpreadsTheAnglesOfTwoFourAndEightPhases) {
  struct Case {
    uint32_t count;
    std::vector<uint8_t> angle_registers;  // 0x21B4 to 0x21B7
  };
  // The order of the rows matters, since all run on one camera. Eight phases fill all the
  // registers with codes 0 to 7; four phases then rewrite phases 1 to 4 with codes 0, 2, 4 and 6,
  // giving 0x20 and 0x64, and leave the upper two registers from the first row. A count of 3 is
  // accepted and stored like the others but has no angle layout of its own.
  const Case cases[] = {
      {8, {0x10, 0x32, 0x54, 0x76}},  // 0, 45, ..., 315
      {4, {0x20, 0x64, 0x54, 0x76}},  // 0, 90, 180, 270; 5 to 8 kept
      {3, {0x20, 0x64, 0x54, 0x76}},  // nothing changes
      {2, {0x20, 0x64, 0x54, 0x76}},  // 0, 90: already so
  };
  def().TofPhaseSelector.value = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const size_t before = cam_.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhasesCount(ctx(), c.count));
    std::vector<uint8_t> angles;
    for (uint16_t r = 0x21B4; r <= 0x21B7; ++r) {
      angles.push_back(static_cast<uint8_t>(cam_.Register(r)));
    }
    EXPECT_EQ(c.angle_registers, angles);
    EXPECT_EQ(static_cast<int>(c.count), cam_.Register(0x21E8));
    // The count goes to three places that must agree: sensor register 0x21E8, one request to the
    // camera, and the stored copies in the definition and the DAL context.
    EXPECT_EQ(std::vector<uint32_t>{c.count}, cam_.WordsOf(SAL_IMX556_REQ_PHASES, before));
    EXPECT_EQ(c.count, def().TofPhasesCount.value);
    EXPECT_EQ(c.count, cam_.dal()->frame_value_1050);
    EXPECT_EQ(2u, def().TofPhaseSelector.value);
    // The readout mode ran again: the timing (request 88) and every
    // phase's exposure read back.
    EXPECT_FALSE(cam_.WordsOf(SAL_IMX556_REQ_FRAME_TIME, before).empty());
    const std::vector<uint16_t> reads = ReadsFrom(cam_, before);
    for (uint32_t p = 1; p <= c.count; ++p) {
      // 0x2123 is the least significant byte of phase 1, so phase 8 has its own at 0x2123 + 28 =
      // 0x213F. Finding this one address among the reads is taken as proof that the phase's
      // exposure was read back.
      const uint16_t low = static_cast<uint16_t>(0x2123 + 4 * (p - 1));
      EXPECT_NE(reads.end(), std::find(reads.begin(), reads.end(), low)) << p;
    }
  }
}

TEST_F(Imx556Phases, SelectorIsCheckedAndStored) {
  // Phase 8 is accepted although only four phases are in use: the selector is checked against the
  // eight phases of the sensor, not against TofPhasesCount. This is how a getter can be pointed at
  // an unused phase.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseSelector(ctx(), 8));
  EXPECT_EQ(8u, def().TofPhaseSelector.value);
  const size_t before = cam_.CommandCount();
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX556_SetTofPhaseSelector(ctx(), 9));
  EXPECT_EQ(8u, def().TofPhaseSelector.value);
  EXPECT_EQ(before, cam_.CommandCount());
}

// ---- modulation frequency ----

// One camera per case: the registers start unwritten each time.
TEST(Imx556Modulation, WritesOnlyTheRegistersThatChange) {
  struct Case {
    float requested;
    float stored;
    std::vector<RegisterWrite> writes;  // between the hold's 1 and 0
  };
  // The request is rounded to whole megahertz, so 99.6 becomes 100. What has changed is judged
  // against the values belonging to the stored 100 MHz, not against the chip, whose registers have
  // not been written yet. At 50 MHz only 0x21BF differs, and at 74 MHz the other three do. The
  // hold is opened and closed even when nothing lies between.
  const Case cases[] = {
      {99.6f, 100.0f, {}},
      {50.0f, 50.0f, {{0x21BF, 1}}},
      {74.0f, 74.0f, {{0x1049, 148}, {0x104B, 0}, {0x21BE, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Imx556Camera cam;
    Prepare(cam);
    const size_t before = cam.CommandCount();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofModulationFrequency(cam.ctx(), c.requested));
    std::vector<RegisterWrite> expected = {{0x0102, 1}};
    expected.insert(expected.end(), c.writes.begin(), c.writes.end());
    expected.push_back({0x0102, 0});
    std::vector<RegisterWrite> held;
    for (const RegisterWrite& w : cam.WritesFrom(before)) {
      if (w.address == 0x0102 || w.address == 0x1049 || w.address == 0x104B ||
          w.address == 0x21BE || w.address == 0x21BF) {
        held.push_back(w);
      }
    }
    EXPECT_EQ(expected, held);
    EXPECT_EQ(c.stored, cam.def().TofModulationFrequency.value);
    EXPECT_NEAR(0.25f, cam.def().TofPhaseExposureTime.min, 1e-6f);
  }
}

TEST_F(Imx556Phases, ForcedModulationWritesAllFourRegisters) {
  const size_t before = cam_.CommandCount();
  // The plain setter would write none of the four values here, because 100 MHz is already stored.
  // The forced form is needed when the stored frequency says nothing about the chip, as at
  // start-up.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofModulationFrequencyInit(ctx(), 1, 100.0f));
  const std::vector<RegisterWrite> expected = {
      {0x0102, 1}, {0x1049, 100}, {0x104B, 2}, {0x21BE, 0}, {0x21BF, 0}, {0x0102, 0}};
  std::vector<RegisterWrite> held;
  for (const RegisterWrite& w : cam_.WritesFrom(before)) {
    // The range also lets 0x104A through, so an unexpected write to it would break the comparison.
    if (w.address == 0x0102 || (w.address >= 0x1049 && w.address <= 0x104B) ||
        w.address == 0x21BE || w.address == 0x21BF) {
      held.push_back(w);
    }
  }
  EXPECT_EQ(expected, held);
}

TEST_F(Imx556Phases, ModulationKeepsTheHoldOpenWhenAsked) {
  // With this flag set the setter writes the opening 1 but no closing 0. The hold is still open
  // when it returns, and releasing it is left to other code.
  ctx()->keep_register_hold = 1;
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofModulationFrequency(ctx(), 50.0f));
  EXPECT_EQ(std::vector<uint8_t>{1}, WritesTo(cam_, 0x0102, before));
}

TEST_F(Imx556Phases, FourMegahertzRaisesTheShortPhaseExposuresToNinetyCounts) {
  // Phases 1, 3 and 4 at the shortest exposure (30 counts at 100 MHz),
  // phase 2 at 100 us.
  for (uint32_t p = 1; p <= 4; ++p) {
    def().TofPhaseSelector.value = p;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseExposureTime(ctx(), p == 2 ? 100.0f : 0.25f));
  }
  ASSERT_EQ(30u, IntegrationCount(cam_, 1));
  def().TofPhaseSelector.value = 2;
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofModulationFrequency(ctx(), 4.0f));

  // The minimum count rises from 30 to 90, and 90 / 120 gives the new lower limit of 0.75 us.
  // Phases already above it keep their exposure, as phase 2 does with 12490 counts.
  EXPECT_NEAR(0.75f, def().TofPhaseExposureTime.min, 1e-6f);
  EXPECT_EQ(4.0f, def().TofModulationFrequency.value);
  for (const uint32_t p : {1u, 3u, 4u}) EXPECT_EQ(90u, IntegrationCount(cam_, p)) << p;
  EXPECT_EQ(12490u, IntegrationCount(cam_, 2));
  // 0x2127 is the least significant byte of phase 2 and is written whenever the phase's count is
  // set, so no write there means that the phase was skipped, not rewritten with the same value.
  EXPECT_TRUE(WritesTo(cam_, 0x2127, before).empty());  // phase 2 untouched
  EXPECT_EQ(2u, def().TofPhaseSelector.value);
  // All four modulation values change between 100 and 4 MHz.
  EXPECT_EQ(128, cam_.Register(0x1049));
  EXPECT_EQ(0, cam_.Register(0x104B));
  EXPECT_EQ(3, cam_.Register(0x21BE));
  EXPECT_EQ(2, cam_.Register(0x21BF));
}

// ---- illumination ----

TEST_F(Imx556Phases, VcselVoltageBecomesADriveCodeOfTheBoard) {
  struct Case {
    uint32_t millivolts;
    std::vector<uint8_t> bytes;
    uint32_t stored;
    bool limited;
  };
  // One code is worth about 18.9 mV (1985 / 105), and the division drops the fraction: 2000 / 18.9
  // = 105.8 becomes 105. The stored value is the voltage of that code, so it can lie below the
  // request but not above it. The code is sent shifted left by four bits, high byte first: 105 is
  // 0x69, sent as 0x0690.
  const Case cases[] = {
      {2000, {0x06, 0x90}, 1985, false},  // code 105
      {1000, {0x03, 0x40}, 983, false},   // code 52
      {3000, {0x08, 0x90}, 2590, true},   // limited to 2600: code 137
      {0, {0x00, 0x00}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millivolts);
    const size_t before = cam_.CommandCount();
    const std::string log = kvtest::LoggedAt(2, [&] {
      ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofVCSELVoltageMV(ctx(), c.millivolts));
    });
    std::vector<Command> sent;
    // The value field picks out the commands addressed to the illumination board, so traffic to
    // the sensor does not count. Exactly one must remain, also for a limited value.
    for (const Command& cmd : cam_.CommandsFrom(before)) {
      if (cmd.value == SAL_IMX556_VCSEL_VALUE) sent.push_back(cmd);
    }
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(180, sent[0].request);
    EXPECT_EQ(kVcselVoltage, sent[0].index);
    EXPECT_EQ(c.bytes, sent[0].data);
    EXPECT_EQ(c.stored, def().TofVCSELVoltageMV.value);
    EXPECT_EQ(c.limited,
              log.find("SAL_IMX556_SetTofVCSELVoltageMV Info: The value is limited by max: "
                       "2600 mV") != std::string::npos);
  }
}

TEST_F(Imx556Phases, SilentVcselBoardFailsTheSetterAndLeavesNoVoltage) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofVCSELVoltageMV(ctx(), 2000));
  cam_.bridge().SetI2cDeviceAnswers(kVcsel, false);
  EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX556_SetTofVCSELVoltageMV(ctx(), 1000));
  // After a failed write the stored voltage falls to 0 while the board keeps code 105 from the
  // earlier call. A stored 0 therefore does not prove that the drive is at 0.
  EXPECT_EQ(0u, def().TofVCSELVoltageMV.value);
  EXPECT_EQ(std::optional<uint32_t>(105), cam_.bridge().VcselCode());
}

TEST_F(Imx556Phases, VcselVoltageOutsideTheRangeIsRefusedBeforeTheBoard) {
  const size_t before = cam_.CommandCount();
  def().TofVCSELVoltageMV.value = 1985;
  // Too large a value can end in two ways: 3000 mV is limited to 2600 and sent, whereas 5001 mV is
  // an error that changes neither the stored value nor the board.
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX556_SetTofVCSELVoltageMV(ctx(), 5001));
  EXPECT_EQ(1985u, def().TofVCSELVoltageMV.value);
  EXPECT_EQ(before, cam_.CommandCount());
}

// ---- readout mode ----

TEST_F(Imx556Phases, ReadoutModeAboveFourIsRefused) {
  const size_t before = cam_.CommandCount();
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX556_SetTofReadoutMode(ctx(), 5));
  });
  EXPECT_NE(std::string::npos, log.find("SAL_IMX556_SetReadOutMode Error - invalid mode"));
  EXPECT_EQ(before, cam_.CommandCount());
  EXPECT_EQ(0u, def().TofReadoutMode.value);
}

TEST_F(Imx556Phases, ReadoutModeSetsTheRegisterFormatAndTransportValues) {
  struct Case {
    uint32_t mode;
    uint8_t code;
    uint32_t format;
    uint32_t transport;
  };
  // The register code is not the mode number: modes 1, 2 and 3 give codes 3, 0 and 1, and mode 0
  // gives 2. Each mode also brings its own pixel format, so the stored format has to change
  // together with the register.
  for (const Case c : {Case{1, 3, 0x84A30F0C, 1}, Case{2, 0, 0x84A05F0C, 1},
                       Case{3, 1, 0x84A10F0C, 1}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetTofReadoutMode(ctx(), c.mode));
    EXPECT_EQ(c.code, cam_.Register(0x0828));
    EXPECT_EQ(c.format, def().PixelFormat.value);
    EXPECT_EQ(c.transport, def().TransportValuesPerPixel.value);
    EXPECT_EQ(c.mode, def().TofReadoutMode.value);
  }
}

// ---- start-up ----

class Imx556Startup : public ::testing::Test {
 protected:
  Imx556Camera cam_;
};

TEST_F(Imx556Startup, InitializeRunsTheProgramAfterTheStartRegisters) {
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam_.ctx()));
  const std::vector<RegisterWrite> writes = cam_.WritesFrom(before);
  std::vector<RegisterWrite> expected = {{0x1001, 0}, {0x1000, 1}};
  const std::vector<RegisterWrite> program = imx556_test::ExpandedProgram();
  ASSERT_EQ(334u, program.size());
  expected.insert(expected.end(), program.begin(), program.end());
  expected.push_back({0x2020, 1});
  expected.push_back({0x2100, 8});
  // This has to be fatal. With fewer writes than expected, the iterator built in the next
  // statement would point past the end of the vector. Only the front of the list is compared,
  // because the features send their own writes afterwards.
  ASSERT_GE(writes.size(), expected.size());
  EXPECT_EQ(expected, std::vector<RegisterWrite>(writes.begin(), writes.begin() + expected.size()));

  DAL_Context* dal = cam_.dal();
  EXPECT_EQ(0u, dal->cx3_sensor_byte_swap);
  EXPECT_EQ(174u, dal->cx3_sensor_device_address);
  EXPECT_EQ(2u, dal->cx3_sensor_format);
  EXPECT_EQ(1u, dal->cx3_sensor_data_width);
  EXPECT_EQ(SAL_IMX556_BinDec, cam_.ctx()->sensor_mode_table);
  EXPECT_EQ(3u, cam_.ctx()->sensor_mode_count);
}

TEST_F(Imx556Startup, InitializeLeavesModeZeroAllPhasesAndTheIlluminationOff) {
  SAL_CameraDefinition& d = cam_.def();
  // Both defaults are checked to be non-zero first; otherwise the zeros found after Initialize
  // would not show that it had changed anything.
  ASSERT_EQ(4u, d.TofReadoutMode.value);  // the definition's default
  ASSERT_EQ(2000u, d.TofVCSELVoltageMV.value);
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam_.ctx()));

  EXPECT_EQ(0u, d.TofReadoutMode.value);
  EXPECT_EQ(2, cam_.Register(0x0828));
  // The four modulation values of 100 MHz, each written.
  for (const auto& [reg, value] : std::vector<std::pair<uint16_t, uint8_t>>{
           {0x1049, 100}, {0x104B, 2}, {0x21BE, 0}, {0x21BF, 0}}) {
    // One entry per register means that it was written exactly once in the whole start-up, so the
    // sensor program does not touch these four. The stored default is already 100 MHz, so only the
    // forced form of the setter produces these writes.
    EXPECT_EQ(std::vector<uint8_t>{value}, WritesTo(cam_, reg, before)) << reg;
  }
  // Four phases at 0, 90, 180 and 270 degrees, each with the stored
  // exposure; the selector left at the last phase.
  EXPECT_EQ(4, cam_.Register(0x21E8));
  EXPECT_EQ(0x20, cam_.Register(0x21B4));
  EXPECT_EQ(0x64, cam_.Register(0x21B5));
  for (uint32_t p = 1; p <= 4; ++p) {
    EXPECT_NE(0u, IntegrationCount(cam_, p)) << p;
    // Phase 1 serves as the reference for the others. The check for a non-zero count before it is
    // needed, since four unwritten phases would also be equal.
    EXPECT_EQ(IntegrationCount(cam_, 1), IntegrationCount(cam_, p)) << p;
    EXPECT_EQ(1, cam_.Phase(p).angle_valid) << p;
  }
  EXPECT_EQ(4u, d.TofPhaseSelector.value);
  EXPECT_EQ(4u, cam_.dal()->frame_value_1050);
  // The board's configuration word once; the drive at code 0, twice.
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0x01, 0xE7}}),
            cam_.bridge().I2cWrites(kVcsel, kVcselConfig));
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0, 0}, {0, 0}}),
            cam_.bridge().I2cWrites(kVcsel, kVcselVoltage));
  EXPECT_EQ(0u, d.TofVCSELVoltageMV.value);
}

TEST_F(Imx556Startup, InitializeWithASilentVcselBoardWarnsAndCompletes) {
  cam_.bridge().SetI2cDeviceAnswers(kVcsel, false);
  const std::string log = kvtest::LoggedAt(2, [&] {
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam_.ctx()));
  });
  EXPECT_NE(std::string::npos,
            log.find("SAL_IMX556_Initialize Warining: The VCSEL board is not communicate "
                     "properly"));
  EXPECT_EQ(0u, cam_.def().TofVCSELVoltageMV.value);
  EXPECT_TRUE(cam_.bridge().I2cWrites(kVcsel, kVcselConfig).empty());
  // What follows the board still ran: the lines and triggers.
  EXPECT_EQ(7u, cam_.def().LineSelector.value);
}

TEST_F(Imx556Startup, SecondInitializeForgetsTheAnglesOfPhasesItDoesNotProgram) {
  SAL_CameraDefinition& d = cam_.def();
  d.TofPhasesCount.value = 8;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam_.ctx()));
  // This is a reference, so it shows the blocks as they are after the second Initialize, while the
  // two pointers below are copies taken before it. Comparing them proves that the same memory is
  // used again.
  const SAL_SpecContexts& blocks = cam_.ctx()->spec_contexts;
  void* const cache = blocks.spec_context3.ptr;
  void* const lines = blocks.spec_context4.ptr;
  ASSERT_EQ(1, cam_.Phase(6).angle_valid);
  d.TofPhasesCount.value = 4;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam_.ctx()));
  // Both blocks reused, not leaked.
  EXPECT_EQ(cache, blocks.spec_context3.ptr);
  EXPECT_EQ(108u, blocks.spec_context3.size);
  EXPECT_EQ(lines, blocks.spec_context4.ptr);
  EXPECT_EQ(72u, blocks.spec_context4.size);

  // Phase 2 was programmed again: answered from the cache.
  d.TofPhaseSelector.value = 2;
  size_t before = cam_.CommandCount();
  float angle = -1.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_GetTofPhaseAngle(cam_.ctx(), &angle));
  // The first run, with eight phases, gave phase 2 an angle of 45 degrees. Reading 90 shows that
  // the cache was refreshed by the second run and not merely kept.
  EXPECT_EQ(90.0f, angle);
  EXPECT_EQ(before, cam_.CommandCount());
  // Phase 6 was not: the sensor answers (225 degrees from the first run).
  d.TofPhaseSelector.value = 6;
  before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_GetTofPhaseAngle(cam_.ctx(), &angle));
  EXPECT_EQ(225.0f, angle);
  EXPECT_EQ(std::vector<uint16_t>{0x21B6}, ReadsFrom(cam_, before));
}

TEST_F(Imx556Startup, InitializeWithoutSensorAccessSkipsTheSensor) {
  cam_.ctx()->sensor_init_disabled = 1;
  const size_t before = cam_.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam_.ctx()));
  // With sensor access disabled, the start registers, the program and the board's configuration
  // are all left out, yet the call succeeds and the line setup still takes place.
  EXPECT_TRUE(WritesTo(cam_, 0x1000, before).empty());
  EXPECT_TRUE(WritesTo(cam_, 0x4591, before).empty());  // a program row
  EXPECT_TRUE(cam_.bridge().I2cWrites(kVcsel, kVcselConfig).empty());
  EXPECT_EQ(7u, cam_.def().LineSelector.value);
}

// ---- failures ----

TEST(Imx556Failures, AFailingStepReachesTheCallerAndStopsTheSequence) {
  {  // request 114: the count stays stored, the readout mode does not run
    Imx556Camera cam;
    Prepare(cam);
    cam.bridge().FailRequest(SAL_IMX556_REQ_PHASES);
    const size_t before = cam.CommandCount();
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhasesCount(cam.ctx(), 2));
    // The count is stored before the request is sent and is not taken back on failure. The DAL
    // copy is set only later, so the two differ after this error.
    EXPECT_EQ(2u, cam.def().TofPhasesCount.value);
    EXPECT_TRUE(WritesTo(cam, 0x0828, before).empty());
    EXPECT_EQ(0u, cam.dal()->frame_value_1050);
  }
  {  // an integration register
    Imx556Camera cam;
    Prepare(cam);
    // Bytes are written from the highest address down, so 0x2121 is the third of four. The failure
    // comes in the middle of the count, and the timing request must not follow it.
    cam.chip().FailWrite(0x2121);
    const size_t before = cam.CommandCount();
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseExposureTime(cam.ctx(), 100.0f));
    EXPECT_TRUE(cam.WordsOf(SAL_IMX556_REQ_FRAME_TIME, before).empty());
  }
  {  // an angle read
    Imx556Camera cam;
    Prepare(cam);
    // Setting an angle starts with a read, because the other phase's bits in the shared register
    // have to be kept. If that read fails, the angle must not be marked as known.
    cam.bridge().FailRequest(CX3_REQUEST_I2C_READ);
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX556_SetTofPhaseAngle(cam.ctx(), 90.0f));
    EXPECT_EQ(0, cam.Phase(1).angle_valid);
  }
  {  // a modulation register: the hold is still released
    Imx556Camera cam;
    Prepare(cam);
    // 0x21BF is the one register that differs between 100 and 50 MHz, so this is certain to hit
    // the write between opening and closing the hold.
    cam.chip().FailWrite(0x21BF);
    const size_t before = cam.CommandCount();
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX556_SetTofModulationFrequency(cam.ctx(), 50.0f));
    EXPECT_EQ((std::vector<uint8_t>{1, 0}), WritesTo(cam, 0x0102, before));
    EXPECT_EQ(100.0f, cam.def().TofModulationFrequency.value);
  }
  {  // a program row: Initialize ends there
    Imx556Camera cam;
    // 0x2020 is the first register written after the program, which makes it the one to look at
    // for whether Initialize went on.
    cam.chip().FailWrite(0x4591);
    const size_t before = cam.CommandCount();
    EXPECT_NE(GC_ERR_SUCCESS, SAL_IMX556_Initialize(cam.ctx()));
    EXPECT_TRUE(WritesTo(cam, 0x2020, before).empty());
  }
  {  // no register access: nothing is sent
    Imx556Camera cam;
    DAL_Context* dal = cam.dal();
    const auto saved = dal->handlers.SetReg;
    // Without this handler the setters have no way to write a register. They must report that as
    // not implemented before sending anything, so the command count stays the same over all three
    // calls.
    dal->handlers.SetReg = nullptr;
    const size_t before = cam.CommandCount();
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX556_Initialize(cam.ctx()));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX556_SetTofPhasesCount(cam.ctx(), 4));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX556_SetTofVCSELVoltageMV(cam.ctx(), 1000));
    dal->handlers.SetReg = saved;
    EXPECT_EQ(before, cam.CommandCount());
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX556_Initialize(nullptr));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX556_SetTofPhaseExposureTime(nullptr, 1.0f));
  float out = 0.0f;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX556_GetTofPhaseAngle(nullptr, &out));
}

// ---- the USB entry ----

TEST(Imx556Entry, EveryModelGetsTheOneDefinitionAndTheSensorFilesSlots) {
  // The table the base alone builds, to count what the entry changes.
  sal_test::ContextPtr base = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(base.get());
  SAL_IMX_MIPI_Common_Fill_Handlers(base.get());

  // The definition does not depend on the model number: each of the four numbers gives the same
  // device name and the same defaults.
  for (const uint32_t model : {1591u, 1659u, 1859u, 4242u}) {
    SCOPED_TRACE(model);
    fakehw::Cx3Camera cam(CX3_SENSOR_IMX556, model);
    sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
    // The context only borrows the camera's DAL context. Being declared after the camera, it is
    // destroyed before it.
    ctx->DAL_context = cam.ctx();
    SAL_IMX556_Fill_Handlers(ctx.get());
    EXPECT_EQ("ZA-IMX556-1591", std::string(ctx->definition.DeviceModelName.text));
    EXPECT_EQ(4u, ctx->definition.TofPhasesCount.value);
    EXPECT_EQ(2000u, ctx->definition.TofVCSELVoltageMV.value);
    EXPECT_EQ(100.0f, ctx->definition.TofModulationFrequency.value);

    const SAL_Handlers& h = ctx->handlers;
    EXPECT_EQ(&SAL_IMX556_Initialize, h.Initialize);
    EXPECT_EQ(&SAL_IMX556_SetTofVCSELVoltageMV, h.SetTofVCSELVoltageMV);
    EXPECT_EQ(&SAL_IMX556_AcquisitionStop, h.AcquisitionAbort);
    EXPECT_EQ(&SAL_IMX_MIPI_SetPixelFormat, h.SetPixelFormat);  // the base's
    EXPECT_EQ(base->handlers.FillSalHandlers, h.FillSalHandlers);
    // 41 slots differ from the base's table.
    const auto* mine = reinterpret_cast<const void* const*>(&h);
    const auto* theirs = reinterpret_cast<const void* const*>(&base->handlers);
    size_t changed = 0;
    for (size_t i = 0; i < sizeof(SAL_Handlers) / sizeof(void*); ++i) {
      if (mine[i] != theirs[i]) ++changed;
    }
    // The number has to be adjusted whenever the entry overrides one more or one fewer of the
    // base's handlers. A slot that is assigned the same function the base uses does not count as
    // changed.
    EXPECT_EQ(41u, changed);
  }
}

}  // namespace
}  // namespace test_imx556_phases_test
