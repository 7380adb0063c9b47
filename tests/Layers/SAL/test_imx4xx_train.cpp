// SLVS-EC link training of the IMX4xx sensors on a kit board with the kit's
// chip in the IMX4xx dialect and the kit's SLVS-EC link, which locks only on
// a start made while the sensor sends its training output (register 2 bit 6).
// The single attempt of the QRL board and the X4G3 board without retries, the
// six attempts of the X4G3 board with retries, and what the training changes
// for its own sake and puts back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_train_test {
namespace {

using imx4xx_test::Imx4xxCamera;
using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kImx461;
using imx4xx_test::kQrl;
using imx4xx_test::kUsbBoard;
using imx4xx_test::kX4G3;

constexpr uint32_t kRegControl = 64;
constexpr uint32_t kRegXhs = 71;
constexpr uint32_t kRegReceiver = 80;
constexpr uint32_t kSensorMode = 1;
constexpr uint32_t kSensorOutput = 2;
constexpr uint8_t kTrainingOutput = 0x40;
constexpr uint32_t kSvrLow = 18;
constexpr uint32_t kSvrHigh = 19;
constexpr uint32_t kTrainingStep = 278;
constexpr uint32_t kRetryFeature = 1u << 24;
constexpr uint32_t kSensorPort = 66;
constexpr uint32_t kPortWriteWord = 0x01000000u;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How the link behaves: it locks from the lock_on-th start (0: never), and
// the transceivers report ready ready_delay_ms after a lock.
struct LinkRule {
  int lock_on = 1;
  uint32_t ready_delay_ms = 0;
};

struct TrainSetup {
  uint32_t sensor_type = kImx455;
  uint32_t interface_type = kQrl;
  bool retries = false;  // fpga_features bit 24
  LinkRule link{};
  uint32_t xhs = 5000;
  uint8_t output = 0x00;  // sensor register 2 before the training
  uint8_t svr_low = 0;
  uint8_t svr_high = 0;
  uint8_t mode = 0x83;    // the mode register (mode 3 at 12 bits)
  uint32_t bit_depth = 12;
  uint32_t shutter_mode = 1;
};

imx4xx_test::Options CameraOptions(const TrainSetup& s) {
  imx4xx_test::Options o;
  o.sensor_type = s.sensor_type;
  o.interface_type = s.interface_type;
  o.mode_register = s.mode;
  o.link.lock = s.link.lock_on == 0 ? fakehw::SlvsEcLink::Lock::kNever
                                    : fakehw::SlvsEcLink::Lock::kAfterStarts;
  o.link.lock_after_starts = s.link.lock_on;
  o.link.ready_delay_ms = s.link.ready_delay_ms;
  o.link.training_output_address = kSensorOutput;
  o.link.training_output_mask = kTrainingOutput;
  return o;
}

// A camera set up as s says, its logs cleared.
class TrainCamera : public Imx4xxCamera {
 public:
  explicit TrainCamera(const TrainSetup& s) : Imx4xxCamera(CameraOptions(s)) {
    ctx()->fpga_features = s.retries ? kRetryFeature : 0u;
    SetCameraReg(kRegXhs, s.xhs);
    chip().SetReg(kSensorOutput, s.output);
    chip().SetReg(kSvrLow, s.svr_low);
    chip().SetReg(kSvrHigh, s.svr_high);
    def().SensorBitDepth.value = s.bit_depth;
    def().SensorShutterMode.value = s.shutter_mode;
    ClearLogs();
  }

  // Trains with every message logged; log_ keeps them.
  int32_t Train() {
    int32_t r = 1;
    log_ = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX4xx_Train(ctx()); });
    return r;
  }

  // Every write of the training in order, camera registers as "C<reg>=<value>"
  // and sensor registers (port write words) as "S<address>=<value>"; the
  // port's read words are left out.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& w : board().write_log()) {
      if (w.address != kSensorPort) {
        out.push_back("C" + std::to_string(w.address) + "=" + std::to_string(w.value));
      } else if ((w.value & kPortWriteWord) != 0) {
        out.push_back("S" + std::to_string((w.value >> 8) & 0xFFFFu) + "=" +
                      std::to_string(w.value & 0xFFu));
      }
    }
    return out;
  }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// ---- the single attempt ----

TEST(Imx4xxTrainSingle, TrainsInTheOrderTheLinkNeedsAndPutsEverythingBack) {
  TrainSetup s;
  s.xhs = 9000;
  s.output = 0x81;
  s.svr_low = 3;
  s.svr_high = 9;
  TrainCamera cam(s);
  ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);

  // Line period lowered, training output on (global reset release off), SVR
  // cleared; the transceiver reset pulse, the request (bit 1 cleared, then
  // set); then everything back.
  EXPECT_EQ(cam.Writes(), (std::vector<std::string>{
                              "C71=7500", "S2=192", "S18=0", "S19=0", "C80=64", "C80=0", "C64=0",
                              "C64=2", "S2=128", "C71=9000", "S18=3", "S19=9"}));
  EXPECT_EQ(cam.Trainings(), 1);
  EXPECT_EQ(cam.link().gtp_resets(), 1);
  EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train - XHS Period was changed"), 1u);
  EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train - SVR setting was changed for training purposes only"),
            1u);
  EXPECT_EQ(Count(cam.log(), "timeout"), 0u);
}

// The mend: a time-out of the single attempt puts the sensor's image
// output, the line period and the SVR setting back before answering -1011.
TEST(Imx4xxTrainSingle, ATimeOutPutsTheSettingsBackAndAnswersTimeout) {
  struct Case {
    const char* name;
    uint32_t interface_type;
    bool retries;
    LinkRule link;
    const char* message;
    const char* not_logged;
  };
  const Case cases[] = {
      {"QRL, never locks", kQrl, false, {0, 0}, "SAL_IMX4xx_Train Error: Training timeout",
       "GTP ready timeout"},
      {"QRL, ready too late", kQrl, false, {1, 60}, "SAL_IMX4xx_Train Error: GTP ready timeout",
       "Training timeout"},
      // Bit 24 retries only on the X4G3 board.
      {"QRL with bit 24", kQrl, true, {0, 0}, "SAL_IMX4xx_Train Error: Training timeout",
       "Retrain"},
      {"X4G3 without bit 24", kX4G3, false, {0, 0}, "SAL_IMX4xx_Train Error: Training timeout",
       "Retrain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainSetup s;
    s.interface_type = c.interface_type;
    s.retries = c.retries;
    s.link = c.link;
    s.xhs = 7501;
    s.output = 0x01;
    s.svr_low = 5;
    s.shutter_mode = 2;  // global reset release: bit 0 comes back
    TrainCamera cam(s);

    EXPECT_EQ(cam.Train(), GC_ERR_TIMEOUT);
    EXPECT_EQ(cam.Trainings(), 1);
    EXPECT_EQ(Count(cam.log(), c.message), 1u);
    EXPECT_EQ(Count(cam.log(), c.not_logged), 0u);
    EXPECT_EQ(cam.SensorWritesTo(kSensorOutput), Bytes({0x40, 0x01}));
    EXPECT_EQ(cam.chip().Reg(kSensorOutput), 0x01);
    EXPECT_EQ(cam.SensorWritesTo(kSvrLow), Bytes({0, 5}));
    EXPECT_EQ(cam.SensorWritesTo(kSvrHigh), Bytes({0, 0}));
    if (c.interface_type == kQrl) {
      EXPECT_EQ(cam.CameraWritesTo(kRegXhs), (std::vector<uint32_t>{7500, 7501}));
    }
    EXPECT_EQ(cam.CameraReg(kRegXhs), 7501u);
  }
}

// Each wait keeps time of its own: an operation timer that ran out long ago
// does not cut the training short, and a link that comes ready within the
// 50 ms window trains.
TEST(Imx4xxTrainSingle, WaitsOnTimersOfItsOwn) {
  struct Case {
    uint32_t ready_delay_ms;
    int32_t expected;
  };
  for (const Case& c : {Case{0, GC_ERR_SUCCESS}, Case{49, GC_ERR_SUCCESS},
                        Case{60, GC_ERR_TIMEOUT}}) {
    SCOPED_TRACE(c.ready_delay_ms);
    TrainSetup s;
    s.link = {1, c.ready_delay_ms};
    TrainCamera cam(s);
    cam.ArmTimer(1);
    cam.clock().Advance(100);
    const uint32_t begin = cam.clock().Now();
    EXPECT_EQ(cam.Train(), c.expected);
    // The reset's millisecond and the 7 ms settling wait come first.
    EXPECT_GE(cam.clock().Now() - begin, 8u + (c.ready_delay_ms < 50 ? c.ready_delay_ms : 50));
    EXPECT_EQ(Count(cam.log(), "kvFGenTL Error Timeout"), 0u);
  }
}

// ---- the line period and the X4G3 settings ----

TEST(Imx4xxTrainLinePeriod, OnlyALinePeriodAbove7500OffTheX4G3BoardIsLoweredAndRestored) {
  struct Case {
    uint32_t interface_type;
    uint32_t xhs;
    std::vector<uint32_t> writes;
  };
  const Case cases[] = {
      {kQrl, 7500, {}},
      {kQrl, 7501, {7500, 7501}},
      {kQrl, 16367, {7500, 16367}},
      {kQrl, 0, {}},
      {kX4G3, 9000, {}},
      {kUsbBoard, 16367, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interface " << c.interface_type << " xhs " << c.xhs);
    TrainSetup s;
    s.interface_type = c.interface_type;
    s.xhs = c.xhs;
    TrainCamera cam(s);
    ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kRegXhs), c.writes);
    EXPECT_EQ(cam.CameraReg(kRegXhs), c.xhs);
    EXPECT_EQ(Count(cam.log(), "XHS Period was changed"), c.writes.empty() ? 0u : 1u);
  }
}

TEST(Imx4xxTrainLinePeriod, TheX4G3BoardWritesItsTrainingSettingsBeforeTheRequest) {
  for (uint32_t interface_type : {kX4G3, kUsbBoard, kQrl}) {
    SCOPED_TRACE(interface_type);
    TrainSetup s;
    s.interface_type = interface_type;
    TrainCamera cam(s);
    ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);
    const std::vector<std::string> writes = cam.Writes();
    if (interface_type == kQrl) {
      EXPECT_TRUE(cam.SensorWritesTo(280).empty());
      EXPECT_TRUE(cam.SensorWritesTo(279).empty());
      EXPECT_TRUE(cam.SensorWritesTo(278).empty());
      continue;
    }
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 3),
              (std::vector<std::string>{"S280=4", "S279=101", "S278=0"}));
  }
}

// ---- the sensor's output and the SVR setting ----

TEST(Imx4xxTrainOutput, TheImageOutputComesBackWithTheShutterModesBit) {
  struct Case {
    uint8_t before;
    uint32_t shutter_mode;
    std::vector<uint8_t> writes;
  };
  const Case cases[] = {
      {0x00, 0, {0x40, 0x00}},  // global shutter
      {0x81, 1, {0xC0, 0x80}},  // rolling: bit 0 cleared, other bits kept
      {0x80, 2, {0xC0, 0x81}},  // global reset release: bit 0 set
      {0x41, 2, {0x40, 0x01}},  // a training output left on is switched off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << int{c.before} << " shutter "
                                    << c.shutter_mode);
    TrainSetup s;
    s.output = c.before;
    s.shutter_mode = c.shutter_mode;
    TrainCamera cam(s);
    ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(kSensorOutput), c.writes);
  }
}

TEST(Imx4xxTrainOutput, OnlyANonZeroSvrSettingIsClearedAndRestored) {
  struct Case {
    uint8_t low;
    uint8_t high;
    bool cleared;
  };
  for (const Case& c : {Case{0, 0, false}, Case{7, 0, true}, Case{0, 1, true},
                        Case{255, 200, true}}) {
    SCOPED_TRACE(testing::Message() << int{c.low} << "/" << int{c.high});
    TrainSetup s;
    s.svr_low = c.low;
    s.svr_high = c.high;
    TrainCamera cam(s);
    ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWritesTo(kSvrLow), c.cleared ? Bytes({0, c.low}) : Bytes({}));
    EXPECT_EQ(cam.SensorWritesTo(kSvrHigh), c.cleared ? Bytes({0, c.high}) : Bytes({}));
    EXPECT_EQ(cam.chip().Reg(kSvrLow), c.low);
    EXPECT_EQ(cam.chip().Reg(kSvrHigh), c.high);
    EXPECT_EQ(Count(cam.log(), "SVR setting was changed"), c.cleared ? 1u : 0u);
  }
}

// ---- the six attempts of the X4G3 board ----

TEST(Imx4xxTrainRetries, TheImx455StepsItsTrainingSettingUntilTheLinkLocks) {
  TrainSetup s;
  s.interface_type = kX4G3;
  s.retries = true;
  s.link.lock_on = 3;
  s.svr_high = 4;
  TrainCamera cam(s);
  ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);

  EXPECT_EQ(cam.Trainings(), 3);
  EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Retrain"), 2u);
  EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Retrain 0 bit depth 12"), 1u);
  EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Retrain 1 bit depth 12"), 1u);
  EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Training timeout"), 2u);
  EXPECT_EQ(cam.SensorWritesTo(kTrainingStep), Bytes({0, 1, 2}));
  EXPECT_EQ(cam.chip().Reg(kTrainingStep), 2);
  // The mode register is not touched, and no transceiver reset is made.
  EXPECT_TRUE(cam.SensorWritesTo(kSensorMode).empty());
  EXPECT_EQ(cam.link().gtp_resets(), 0);
  EXPECT_EQ(cam.chip().Reg(kSensorOutput), 0x00);
  EXPECT_EQ(cam.chip().Reg(kSvrHigh), 4);
}

// The other sensors train once with the mode register's bit-depth code
// changed between attempts (a start of its own for the link) and put the
// mode register back each time.
TEST(Imx4xxTrainRetries, OtherSensorsTrainBetweenAttemptsWithAChangedModeCode) {
  struct Case {
    uint32_t sensor_type;
    uint32_t bit_depth;
    uint8_t mode;
    uint8_t retry_mode;
    const char* mode_message;
  };
  const Case cases[] = {
      {kImx461, 14, 0x43, 0x83, "Retrain: Mode = 3 Mode_Bit = 2"},
      {kImx411, 14, 0xA4, 0x84, "Retrain: Mode = 4 Mode_Bit = 5"},
      {kImx461, 12, 0x81, 0xE1, "Retrain: Mode = 1 Mode_Bit = 4"},
      {kImx411, 16, 0x02, 0xE2, "Retrain: Mode = 2 Mode_Bit = 0"},
      {kImx461, 11, 0xA2, 0xE2, "Retrain: Mode = 2 Mode_Bit = 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sensor " << c.sensor_type << " depth " << c.bit_depth);
    TrainSetup s;
    s.sensor_type = c.sensor_type;
    s.interface_type = kX4G3;
    s.retries = true;
    s.link.lock_on = 5;  // the third attempt: two attempts and a mode-code start before it
    s.mode = c.mode;
    s.bit_depth = c.bit_depth;
    TrainCamera cam(s);
    ASSERT_EQ(cam.Train(), GC_ERR_SUCCESS);

    EXPECT_EQ(cam.Trainings(), 5);
    EXPECT_EQ(cam.SensorWritesTo(kSensorMode),
              Bytes({c.retry_mode, c.mode, c.retry_mode, c.mode}));
    EXPECT_EQ(cam.chip().Reg(kSensorMode), c.mode);
    EXPECT_EQ(Count(cam.log(), c.mode_message), 2u);
    EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Retrain "), 2u);
    // 278 keeps the X4G3 setting's 0.
    EXPECT_EQ(cam.SensorWritesTo(kTrainingStep), Bytes({0}));
  }
}

TEST(Imx4xxTrainRetries, ALinkThatNeverLocksEndsAfterSixAttemptsWithEverythingBack) {
  struct Case {
    uint32_t sensor_type;
    uint32_t interface_type;
    int starts;  // six attempts, and the mode-code starts between them
    std::vector<uint8_t> step_writes;
  };
  const Case cases[] = {
      {kImx455, kX4G3, 6, {0, 1, 2, 3, 4, 5}},
      {kImx455, kUsbBoard, 6, {0, 1, 2, 3, 4, 5}},
      {kImx461, kX4G3, 11, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sensor " << c.sensor_type << " interface "
                                    << c.interface_type);
    TrainSetup s;
    s.sensor_type = c.sensor_type;
    s.interface_type = c.interface_type;
    s.retries = true;
    s.link.lock_on = 0;
    s.output = 0x01;
    s.shutter_mode = 2;
    s.svr_low = 1;
    s.svr_high = 2;
    TrainCamera cam(s);
    EXPECT_EQ(cam.Train(), GC_ERR_TIMEOUT);

    EXPECT_EQ(cam.Trainings(), c.starts);
    EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Training timeout"), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(Count(cam.log(), "Retrain " + std::to_string(i) + " bit depth 12"), 1u) << i;
    }
    EXPECT_EQ(Count(cam.log(), "SAL_IMX4xx_Train Error: Retrain "), 6u);
    EXPECT_EQ(cam.SensorWritesTo(kTrainingStep), c.step_writes);
    EXPECT_EQ(cam.chip().Reg(kSensorOutput), 0x01);
    EXPECT_EQ(cam.chip().Reg(kSvrLow), 1);
    EXPECT_EQ(cam.chip().Reg(kSvrHigh), 2);
    EXPECT_EQ(cam.chip().Reg(kSensorMode), 0x83);
    // Nothing is put back twice: the output and SVR are restored once.
    EXPECT_EQ(cam.SensorWritesTo(kSensorOutput), Bytes({0x40, 0x01}));
  }
}

// ---- failures ----

// A failed register access ends the training with its code, and what the
// training changed is put back: the line period, the SVR setting and the
// image output (no training pattern left running).
TEST(Imx4xxTrainFailures, AFailedRegisterAccessEndsTheTrainingAndPutsTheSettingsBack) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
    int trainings;
  };
  const Case cases[] = {
      {"training output", false, kSensorOutput, 0},
      {"svr clear", false, kSvrHigh, 0},
      {"training request", true, kRegControl, 0},
      // The retry's request fails with the mode register's code changed.
      {"request during the retry", true, kRegControl, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainSetup s;
    s.xhs = 8000;
    s.svr_low = 3;
    s.svr_high = 4;
    const bool in_retry = std::string(c.name) == "request during the retry";
    if (in_retry) {
      // The retrying form on the X4G3 board, a sensor that retries with its
      // mode register, a link that never locks.
      s.sensor_type = imx4xx_test::kImx411;
      s.interface_type = kX4G3;
      s.retries = true;
      s.link.lock_on = 0;
    }
    TrainCamera cam(s);
    if (in_retry) {
      // The first attempt's request passes (two writes), the retry's fails.
      cam.board().FailAfter(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite, 2);
    } else if (c.camera_register) {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }
    const int32_t r = cam.Train();

    EXPECT_NE(r, GC_ERR_SUCCESS);
    EXPECT_NE(r, GC_ERR_TIMEOUT);
    EXPECT_EQ(cam.Trainings(), c.trainings);
    if (!in_retry) EXPECT_EQ(cam.CameraReg(kRegXhs), 8000u);
    EXPECT_EQ(cam.chip().Reg(kSensorMode), s.mode) << "the sensor's mode";
    EXPECT_EQ(cam.chip().Reg(kSvrLow), 3);
    EXPECT_EQ(cam.chip().Reg(kSvrHigh), 4);
    EXPECT_EQ(cam.chip().Reg(kSensorOutput) & kTrainingOutput, 0);
    EXPECT_GE(Count(cam.log(),
                    "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS "
                    "in:../Layers/SAL/B/SAL_IMX4xx_Common_Handlers SAL_IMX4xx_Train/Line:"),
              1u);
  }
}

TEST(Imx4xxTrainFailures, ANullContextIsRefused) {
  int32_t r = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX4xx_Train(nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Count(log,
                  "kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_IMX4xx_Common_Handlers "
                  "SAL_IMX4xx_Train/Line:"),
            1u);
}

}  // namespace
}  // namespace test_imx4xx_train_test
