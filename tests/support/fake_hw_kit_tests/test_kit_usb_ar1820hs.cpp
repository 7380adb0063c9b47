// The AR1820HS camera's FPGA and sensor as the AR1820HS back end speaks to
// them: the sensor's power-up clock tree and window that the clock and
// frame-timing calculations read, a register pinned to a value, the dead
// camera of the presence checks, the logic's read-only clock factor, the
// packer and streamer that drain after the stream's stop on the virtual
// clock, the line levels, the timestamp latch and reset, the controller's
// version word, a sensor register whose writes fail, and the kit's camera
// with a sensor-layer context and the firmware flash on it.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/MAL/MAL_Context.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/ar1820hs_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_kit_usb_ar1820hs_test {
namespace {

using fakehw::Ar1820hsPersonality;
using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr uint8_t kSensor = Ar1820hsPersonality::kSensor;

// The kit's camera with the back end's register calls.
class Ar1820hsFace : public fakehw::Ar1820hsUsbCamera {
 public:
  GC_ERROR SetFpga(uint32_t reg, uint32_t value) {
    return AR1820HS_SetReg(ctx_, DAL_UNIT_CAMERA_REG, reg, value);
  }
  uint32_t GetFpga(uint32_t reg) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(GC_ERR_SUCCESS, AR1820HS_GetReg(ctx_, DAL_UNIT_CAMERA_REG, reg, &value)) << reg;
    return value;
  }
  GC_ERROR SetSensor(uint16_t reg, uint16_t value) {
    return AR1820HS_SetReg(ctx_, DAL_UNIT_SENSOR_I2C, reg, value);
  }
  GC_ERROR GetSensor(uint16_t reg, uint32_t* value) {
    return AR1820HS_GetReg(ctx_, DAL_UNIT_SENSOR_I2C, reg, value);
  }
  uint32_t ControllerWord(uint32_t address) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(GC_ERR_SUCCESS, AR1820HS_GetReg(ctx_, DAL_UNIT_CPU, address, &value));
    return value;
  }
  uint32_t Sensor(uint16_t reg) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(GC_ERR_SUCCESS, GetSensor(reg, &value)) << reg;
    return value;
  }
};

// ---- the sensor at power-up ----

// The clock tree before the host programs it is not the tree the camera
// runs with, so a host that skips a write reads a different value back.
TEST(KitUsbAr1820hsSensor, TheClockTreeReadsBackEachWriteAndStartsElsewhere) {
  struct Row {
    uint16_t reg;
    uint16_t programmed;
  };
  const Row tree[] = {{0x0306, 100}, {0x0304, 4}, {0x0302, 1},
                      {0x0300, 5},   {0x030A, 1}, {0x0308, 12}};
  Ar1820hsFace cam;
  bool any_differs = false;
  for (const Row& r : tree) any_differs |= cam.Sensor(r.reg) != r.programmed;
  EXPECT_TRUE(any_differs) << "the power-up tree differs from the programmed one";
  for (const Row& r : tree) {
    SCOPED_TRACE(r.reg);
    ASSERT_EQ(GC_ERR_SUCCESS, cam.SetSensor(r.reg, r.programmed));
    EXPECT_EQ(r.programmed, cam.Sensor(r.reg));
  }
  Writes expected;
  for (const Row& r : tree) expected.push_back({r.reg, r.programmed});
  EXPECT_EQ(expected, cam.camera().sensor_writes());
}

// What the clock and frame-timing formulas read from the sensor at power-up
// gives whole, plausible numbers: a present chip, video clock selector 0
// (the 260 MHz tree), output clock factor 1, no subsampling, a full window
// whose line length lies between the smallest allowed and LMAX.
TEST(KitUsbAr1820hsSensor, PowerUpValuesMakeAWorkingTimingModel) {
  Ar1820hsFace cam;
  EXPECT_NE(0u, cam.Sensor(0x0000)) << "chip id";
  EXPECT_EQ(0u, cam.Sensor(0x3064) & 0x40) << "bit 6 clear";
  EXPECT_EQ(1u, (cam.Sensor(0x3016) >> 8) & 7) << "R of the output clock";
  const uint32_t read_mode = cam.Sensor(0x3040);
  EXPECT_EQ(1u, read_mode & 0x3F) << "row increment";
  EXPECT_EQ(1u, (read_mode >> 6) & 7) << "column increment";
  const uint32_t columns = cam.Sensor(0x3008) + 1 - cam.Sensor(0x3004);
  const uint32_t rows = cam.Sensor(0x3006) + 1 - cam.Sensor(0x3002);
  EXPECT_EQ(cam.Sensor(0x034C), columns) << "output width = the column window";
  EXPECT_EQ(cam.Sensor(0x034E), rows) << "output height = the row window";
  const uint32_t line = cam.Sensor(0x300C);
  EXPECT_GE(line, 4632u);
  EXPECT_LT(line, cam.Sensor(0x1146)) << "below LMAX";
  EXPECT_EQ(61u, cam.Sensor(0x114A)) << "frame blanking without subsampling";
  EXPECT_EQ(0u, cam.Sensor(0x3180) & 0x4000) << "long exposure off";
  EXPECT_EQ(0u, cam.Sensor(0x301A) & 0x4) << "not streaming";
}

// ---- pinned registers ----

TEST(KitUsbAr1820hsSensor, APinnedRegisterAnswersItsValueWhateverIsWritten) {
  Ar1820hsFace cam;
  Ar1820hsPersonality& camera = cam.camera();
  camera.PinI2c(kSensor, 0x300C, 0);
  EXPECT_EQ(0u, cam.Sensor(0x300C));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetSensor(0x300C, 6000));
  EXPECT_EQ(0u, cam.Sensor(0x300C)) << "the write is taken, the read stays pinned";
  EXPECT_EQ(6000u, camera.I2c(kSensor, 0x300C)) << "the stored value is the written one";
  EXPECT_EQ((Writes{{0x300C, 6000}}), camera.sensor_writes());
  EXPECT_EQ(Ar1820hsPersonality::SensorPowerUpValues().size() > 0 ? cam.Sensor(0x3040) : 0u,
            0x0041u)
      << "other registers are not pinned";
  camera.UnpinI2c(kSensor, 0x300C);
  EXPECT_EQ(6000u, cam.Sensor(0x300C));
}

// ---- presence and failures ----

TEST(KitUsbAr1820hsPresence, ALiveCameraAnswersTheLogicAndTheSensor) {
  Ar1820hsFace cam;
  EXPECT_NE(0u, cam.GetFpga(1) & 0xF) << "bits 0-3: the logic answers";
  uint32_t id = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, cam.GetSensor(0x0000, &id));
}

TEST(KitUsbAr1820hsPresence, ADeadCameraReadsNoLogicAndItsSensorFailsButTheFpgaTakesWrites) {
  Ar1820hsFace cam;
  cam.camera().SetDead(true);
  KvLogQuietScope quiet;
  EXPECT_EQ(0u, cam.GetFpga(1));
  uint32_t value = 0x1234;
  EXPECT_NE(GC_ERR_SUCCESS, cam.GetSensor(0x0000, &value));
  EXPECT_EQ(0x1234u, value) << "nothing stored from a failed read";
  EXPECT_NE(GC_ERR_SUCCESS, cam.SetSensor(0x31C6, 0x0400));
  EXPECT_TRUE(cam.camera().sensor_writes().empty());
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(2, 16));
  EXPECT_EQ(16u, cam.camera().Fpga(2));

  // With the sensor skipped by the back end the dead sensor is never asked.
  cam.ctx()->sensor_init_disabled = 1;
  EXPECT_EQ(GC_ERR_SUCCESS, cam.SetSensor(0x31C6, 0x0400));
  EXPECT_EQ(GC_ERR_SUCCESS, cam.GetSensor(0x0000, &value));
  cam.ctx()->sensor_init_disabled = 0;

  cam.camera().SetDead(false);
  EXPECT_EQ(Ar1820hsPersonality::kFirmwareVersion, cam.GetFpga(1));
  EXPECT_EQ(GC_ERR_SUCCESS, cam.GetSensor(0x0000, &value));
}

TEST(KitUsbAr1820hsPresence, SilencedPartsFailOnlyTheirOwnRequests) {
  struct Case {
    const char* what;
    bool sensor_answers;
    bool fpga_answers;
  };
  const Case cases[] = {{"sensor silent", false, true}, {"logic silent", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ar1820hsFace cam;
    cam.camera().SetSensorAnswers(c.sensor_answers);
    cam.camera().SetFpgaAnswers(c.fpga_answers);
    KvLogQuietScope quiet;
    uint32_t value = 0;
    EXPECT_EQ(c.sensor_answers, cam.SetSensor(0x3012, 5) == GC_ERR_SUCCESS);
    EXPECT_EQ(c.sensor_answers, cam.GetSensor(0x3012, &value) == GC_ERR_SUCCESS);
    EXPECT_EQ(c.fpga_answers, cam.SetFpga(61, 7) == GC_ERR_SUCCESS);
    EXPECT_EQ(c.fpga_answers,
              AR1820HS_GetReg(cam.ctx(), DAL_UNIT_CAMERA_REG, 61, &value) == GC_ERR_SUCCESS);
    EXPECT_EQ(c.fpga_answers ? 7u : 0u, cam.camera().Fpga(61));
    // The second device on the bus still answers.
    EXPECT_EQ(GC_ERR_SUCCESS, AR1820HS_SetReg(cam.ctx(), DAL_UNIT_I2C_2, 1, 0x55));
  }
}

// ---- the logic's clock factor ----

TEST(KitUsbAr1820hsLogic, TheClockFactorInRegister66SurvivesWholeWrites) {
  Ar1820hsFace cam;
  EXPECT_EQ(uint32_t{Ar1820hsPersonality::kClockFactor}, cam.GetFpga(66) >> 24);
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(66, 0xFF010028));
  EXPECT_EQ(0x68010028u, cam.GetFpga(66)) << "bits 0-23 written, the factor kept";
  cam.camera().SetClockFactor(50);
  EXPECT_EQ((50u << 24) | 0x010028u, cam.GetFpga(66));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(67, 1000));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(66, 0x10000));
  EXPECT_EQ((std::vector<uint32_t>{0x68010028, (50u << 24) | 0x10000}),
            cam.camera().FpgaWritesTo(66))
      << "the log holds what the register took";
  EXPECT_EQ(std::vector<uint32_t>{1000}, cam.camera().FpgaWritesTo(67));
}

// Register 36 names a user header word and a write of register 37 puts the
// value into it; the leader of each image carries word 7 as its pixel
// format. Before the host writes a word the camera has none of its own.
TEST(KitUsbAr1820hsLogic, AHeaderDataWriteGoesIntoTheWordRegister36Names) {
  Ar1820hsFace cam;
  EXPECT_FALSE(cam.camera().HeaderWord(7).has_value());
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(36, 7));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(37, 0x0108000B));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(36, 8));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(37, 4896));
  EXPECT_EQ(std::optional<uint32_t>(0x0108000B), cam.camera().HeaderWord(7));
  EXPECT_EQ(std::optional<uint32_t>(4896), cam.camera().HeaderWord(8));
  // The address alone changes no word.
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(36, 7));
  EXPECT_EQ(std::optional<uint32_t>(0x0108000B), cam.camera().HeaderWord(7));
  EXPECT_FALSE(cam.camera().HeaderWord(9).has_value());
}

// ---- packer and streamer ----

// Polls a register the way the stop does: up to 101 reads with a
// millisecond before each, until done says so. Answers the reads made.
template <typename Done>
int Poll(Ar1820hsFace& cam, uint32_t reg, Done done) {
  for (int i = 1; i <= 101; ++i) {
    Sleep(1);
    if (done(cam.GetFpga(reg))) return i;
  }
  return 101;
}
bool PackerIdle(uint32_t v) { return (v & 0xF0) == 0; }
bool StreamerIdle(uint32_t v) { return (v & 0x4000) != 0; }

TEST(KitUsbAr1820hsDrain, IdleAtTheStartAndOnStopsWithoutADrainTime) {
  fakehw::VirtualClock clock(1000);
  Ar1820hsFace cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(2, 0x10));
  EXPECT_EQ(1, Poll(cam, 113, PackerIdle));
  EXPECT_EQ(1, Poll(cam, 7, StreamerIdle));
}

TEST(KitUsbAr1820hsDrain, BusyForTheSetTimeAfterTheStopOnTheVirtualClock) {
  struct Case {
    const char* what;
    uint32_t packer_ms;
    uint32_t streamer_ms;
    int packer_polls;
    int streamer_polls;
  };
  const Case cases[] = {
      {"packer 30 ms", 30, 0, 30, 1},
      // The packer's one poll is a millisecond of the streamer's 12.
      {"streamer 12 ms", 0, 12, 1, 11},
      // The streamer's time runs from the stop, during the packer's polls.
      {"both", 20, 50, 20, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehw::VirtualClock clock(5000);
    Ar1820hsFace cam;
    cam.camera().SetPackerBusyMs(c.packer_ms);
    cam.camera().SetStreamerBusyMs(c.streamer_ms);
    cam.camera().SetFpga(113, 0x200);  // the stream status bits the back end reads
    ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(2, 0x18));
    EXPECT_TRUE(PackerIdle(cam.GetFpga(113))) << "running: not yet draining";
    Sleep(100);
    ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(2, 0x10));  // bit 3 cleared: the stop
    EXPECT_EQ(c.packer_polls, Poll(cam, 113, PackerIdle));
    EXPECT_EQ(c.streamer_polls, Poll(cam, 7, StreamerIdle));
    EXPECT_EQ(0x200u, cam.GetFpga(113)) << "the other bits are kept";
  }
}

TEST(KitUsbAr1820hsDrain, APackerThatNeverDrainsTakesAllPollsOfVirtualTimeOnly) {
  fakehw::VirtualClock clock(0);
  Ar1820hsFace cam;
  cam.camera().SetPackerBusyMs(Ar1820hsPersonality::kNever);
  EXPECT_FALSE(PackerIdle(cam.GetFpga(113))) << "busy before any stop";
  cam.camera().ClearLogs();
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(2, 0));
  const uint32_t start = clock.Now();
  EXPECT_EQ(101, Poll(cam, 113, PackerIdle));
  EXPECT_FALSE(PackerIdle(cam.camera().Fpga(113)));
  EXPECT_EQ(101u, clock.Now() - start);
  EXPECT_EQ(101u, cam.camera().FpgaReads(113));
  EXPECT_EQ(0u, cam.camera().FpgaReads(7));
  EXPECT_EQ(1, Poll(cam, 7, StreamerIdle)) << "the streamer drains on its own";
}

// ---- the camera ----

TEST(KitUsbAr1820hsCamera, TheSensorContextSitsOnTheBackEndOfTheModel) {
  for (uint32_t model : {257u, 923u, 1288u, 1289u}) {
    SCOPED_TRACE(model);
    fakehw::Ar1820hsUsbCamera cam(model);
    ASSERT_NE(nullptr, cam.sal());
    EXPECT_EQ(cam.ctx(), cam.sal()->DAL_context);
    EXPECT_EQ(model, cam.ctx()->attributes.model_id);
    EXPECT_EQ(31u, cam.ctx()->attributes.sensor_type);
    EXPECT_EQ(0x01080008u, cam.sal()->definition.PixelFormat.value);
    EXPECT_EQ(&AR1820HS_SetReg, cam.ctx()->handlers.SetReg);
    ASSERT_EQ(GC_ERR_SUCCESS, cam.ctx()->handlers.DataStreamStopAcquisition(cam.ctx(), 0));
    EXPECT_EQ(AR1820HS_STREAM_OFF, cam.camera().Fpga(2));
  }
}

// ---- lines, timestamp and controller ----

TEST(KitUsbAr1820hsLogic, LineLevelsReadInRegister27AndHostWritesDoNotChangeThem) {
  Ar1820hsFace cam;
  cam.camera().SetLineLevels(0x1805);  // bit 12 is not a line
  EXPECT_EQ(0x805u, cam.camera().LineLevels());
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(27, 0xFFFFFFFF));
  EXPECT_EQ(0xFFF8007Fu | (0x805u << 7), cam.GetFpga(27))
      << "the other bits as written, bits 7-18 the levels";
  cam.camera().SetLineLevels(0);
  EXPECT_EQ(0xFFF8007Fu, cam.GetFpga(27));
}

TEST(KitUsbAr1820hsLogic, ALatchTakesTheCounterAndAResetClearsIt) {
  Ar1820hsFace cam;
  Ar1820hsPersonality& camera = cam.camera();
  camera.SetTimestampCounter(0x0000000A'00000010ull);
  EXPECT_EQ(0u, cam.GetFpga(14)) << "nothing latched yet";
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(14, 0x4));
  camera.SetTimestampCounter(0x0000000B'00000000ull);  // the latched words stay
  EXPECT_EQ(0x10u, cam.GetFpga(14));
  EXPECT_EQ(0xAu, cam.GetFpga(15));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(14, 0x0));
  EXPECT_EQ(0xAu, cam.GetFpga(15)) << "a write without bit 2 latches nothing";

  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(101, 0x1000 | 0x80 | 18));
  EXPECT_EQ(0u, camera.TimestampCounter());
  EXPECT_EQ(1u, camera.TimestampResets());
  EXPECT_EQ(0x1000u | 18u, cam.GetFpga(101)) << "bit 7 reads back clear";
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetFpga(101, 0x1000));
  EXPECT_EQ(1u, camera.TimestampResets());
}

TEST(KitUsbAr1820hsLogic, TheControllerAnswersItsVersionWord) {
  Ar1820hsFace cam;
  EXPECT_EQ(Ar1820hsPersonality::kControllerVersion, cam.ControllerWord(0xC0));
  cam.camera().SetControllerVersion(0x0312);
  EXPECT_EQ(0x0312u, cam.ControllerWord(0xC0));
}

TEST(KitUsbAr1820hsSensor, AFailingRegisterRefusesOnlyItsOwnWrites) {
  Ar1820hsFace cam;
  Ar1820hsPersonality& camera = cam.camera();
  camera.FailSensorWritesTo(0x3042, true);
  EXPECT_NE(GC_ERR_SUCCESS, cam.SetSensor(0x3042, 7));
  EXPECT_EQ(GC_ERR_SUCCESS, cam.SetSensor(0x3044, 7));
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, cam.GetSensor(0x3042, &value)) << "reads still work";
  EXPECT_EQ(0u, value) << "the failed write was not taken";
  EXPECT_EQ((Writes{{0x3044, 7}}), camera.sensor_writes());
  camera.FailSensorWritesTo(0x3042, false);
  EXPECT_EQ(GC_ERR_SUCCESS, cam.SetSensor(0x3042, 7));
}

TEST(KitUsbAr1820hsCamera, TheFirmwareFlashAnswersThroughTheSensorContextsFlashContext) {
  fakehw::Ar1820hsUsbCamera cam;
  cam.SetDeviceVersion(0xA1B2);
  MAL_Context* mal = cam.sal()->MAL_context;
  ASSERT_EQ(cam.mal(), mal);
  ASSERT_NE(nullptr, mal->handlers.Flash_Read);
  uint8_t word[4] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, mal->handlers.Flash_Read(mal, 0x50000 + 284, word, sizeof(word)));
  EXPECT_EQ(0, word[0]);
  EXPECT_EQ(0, word[1]);
  EXPECT_EQ(0xB2, word[2]);
  EXPECT_EQ(0xA1, word[3]);
  EXPECT_EQ(GC_ERR_SUCCESS, cam.ctx()->handlers.SetReg(cam.ctx(), DAL_UNIT_CAMERA_REG, 40, 9))
      << "the FPGA select still reaches the logic";
  EXPECT_EQ(9u, cam.camera().Fpga(40));
}

}  // namespace
}  // namespace test_kit_usb_ar1820hs_test
