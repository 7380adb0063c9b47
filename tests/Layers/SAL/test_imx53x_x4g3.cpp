// The X4G3 board file of the IMX53x sensors on a kit board that carries what
// the board has: the sensor chip behind register 66, the SLVS-EC receiver,
// the power stage on register 76, the ADS1115 supply monitor and the probes,
// the wide device-id latch, the clock manager and the stream status. The
// context is built as a model select builds it (the model's definition, the
// common, PCIe and board fills) and the handlers are called directly on the
// virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx53x_x4g3_test {
namespace {

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kPowerStage = 76;
constexpr uint32_t kStandbyRegister = 0x200;

struct CameraSetup {
  uint32_t model_id = 1281;
  std::optional<fakehw::SlvsEcLink::Options> link;
  std::optional<fakehw::PowerStageDac::Options> dac;
  std::array<uint32_t, 4> id_words = {0, 0, 0, 0};
};

// A camera of one of the board's models with the kit's pieces.
class X4G3Camera {
 public:
  explicit X4G3Camera(const CameraSetup& setup = {})
      : data_(DataOf(setup.model_id)),
        cam_(sal_common_test::Attributes{data_.sensor_type, data_.digital_lines_type, 8}) {
    fakehw::Board& board = cam_.board();
    board.AttachClock(&clock_);
    DAL_CameraAttributes attrs{};
    attrs.model_id = data_.model_id;
    attrs.sensor_type = data_.sensor_type;
    attrs.digital_lines_type = data_.digital_lines_type;
    attrs.interface_type = 8;
    EXPECT_EQ(DAL_SetAttributes(cam_.dal(), &attrs), 1);
    chip_ = fakehw::InstallSensorChip(board, kUnit, fakehw::PcieKitImx53xOptions(data_));
    fakehw::SlvsEcLink::Options link = setup.link.value_or(fakehw::PcieKitSlvsLinkOptions(data_));
    link.chip = chip_;
    link_ = fakehw::InstallSlvsEcLink(board, kUnit, link);
    dac_ = fakehw::InstallPowerStageDac(board, kUnit, setup.dac.value_or(fakehw::PowerStageDac::Options{}));
    fakehw::SupplyModel::Options supply = fakehw::PcieKitImx53xSupplyOptions(data_);
    supply.power_stage = dac_;
    supply_ = fakehw::InstallSupplyModel(board, kUnit, supply);
    fakehw::InstallWideDeviceIdLatch(board, kUnit, setup.id_words);
    fakehw::InstallClockManagerPort(board, kUnit, {});
    fakehw::InstallStreamStatus(board, kUnit);
    DAL_Context* dal = cam_.dal();
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;

    SAL_Context* c = ctx();
    const SAL_FillFn definition = SAL_DefinitionFillForModel(data_.model_id);
    EXPECT_NE(definition, nullptr);
    if (definition != nullptr) definition(c);
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX53x_X4G3_FF_Fill_Handlers(c);
    SAL_IMX53x_X4G3_FF_Override_GetDeviceID(c);
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
  }
  ~X4G3Camera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    cam_.board().DetachClock();
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *chip_; }
  fakehw::SlvsEcLink& link() { return *link_; }
  fakehw::PowerStageDac& dac() { return *dac_; }
  fakehw::SupplyModel& supply() { return *supply_; }
  uint32_t Reg(uint32_t address) const { return cam_.Reg(address); }
  void SetReg(uint32_t address, uint32_t value) { cam_.SetReg(address, value); }
  // Writes of 1 to the sensor's standby register: the times the sensor went
  // into standby.
  int StandbyEntries() const {
    int n = 0;
    for (const auto& w : chip_->writes()) n += (w.address == kStandbyRegister && w.value == 1) ? 1 : 0;
    return n;
  }

 private:
  static fakehw::PcieModelData DataOf(uint32_t model_id) {
    fakehw::PcieModelData data;
    std::string why;
    EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, &why)) << why;
    return data;
  }

  fakehw::PcieModelData data_;
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::SensorChip> chip_;
  std::shared_ptr<fakehw::SlvsEcLink> link_;
  std::shared_ptr<fakehw::PowerStageDac> dac_;
  std::shared_ptr<fakehw::SupplyModel> supply_;
  TimeoutTimer timer_{};
};

// The words a table writes to register 76 on a power stage of its own.
template <size_t N>
std::vector<uint32_t> WordsOf(const std::array<PowerStageStep, N>& table) {
  fakehw::VirtualClock clock;
  sal_common_test::BoardCamera cam({47, 1, 8});
  auto dac = fakehw::InstallPowerStageDac(cam.board(), kUnit, {});
  EXPECT_EQ(SAL_CMV_PowerStageInit(cam.ctx(), table.data(), sizeof(table)), GC_ERR_SUCCESS);
  return dac->words();
}

fakehw::SlvsEcLink::Options LinkLockingAt(fakehw::SlvsEcLink::Lock lock, int start) {
  fakehw::SlvsEcLink::Options o;
  o.start_bit = 13;
  o.lock = lock;
  o.lock_after_starts = start;
  return o;
}

// ---------------------------------------------------------------------------
// Training

// A link that locks on the fourth start trains after three standby toggles
// and gives register 65 bit 0 back; one that never locks makes ten
// attempts, nine toggles, logs the time-out and answers -1011 with bit 0
// still cleared.
TEST(Imx53xX4G3Training, AttemptsStandbyTogglesAndResult) {
  struct Case {
    fakehw::SlvsEcLink::Lock lock;
    int lock_at;
    int32_t result;
    int starts;
    int toggles;
    uint32_t reg65_after;
  };
  const Case cases[] = {
      {fakehw::SlvsEcLink::Lock::kAfterStarts, 1, GC_ERR_SUCCESS, 1, 0, 1},
      {fakehw::SlvsEcLink::Lock::kAfterStarts, 4, GC_ERR_SUCCESS, 4, 3, 1},
      {fakehw::SlvsEcLink::Lock::kNever, 1, GC_ERR_TIMEOUT, 10, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_at);
    CameraSetup setup;
    setup.link = LinkLockingAt(c.lock, c.lock_at);
    X4G3Camera cam(setup);
    cam.SetReg(65, 0x3);
    cam.SetReg(64, 0xC83);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(2, [&] { r = SAL_IMX53x_X4G3_FF_Train(cam.ctx()); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(cam.link().starts(), c.starts);
    EXPECT_EQ(cam.StandbyEntries(), c.toggles);
    EXPECT_EQ(cam.Reg(65) & 1u, c.reg65_after);
    EXPECT_EQ(cam.Reg(65) & 2u, 2u);  // the other bits kept
    // The start bit is cleared again either way.
    EXPECT_EQ(cam.Reg(64) & (1u << 13), 0u);
    EXPECT_EQ(log.find("SAL_IMX53x_X4G3_FF_Train Error: Train timeout\n") != std::string::npos,
              c.result != GC_ERR_SUCCESS)
        << log;
  }
}

// A read that fails inside an attempt ends the training with its code; the
// start bit is cleared again all the same. When not even register 64 could
// be read, nothing is written back to it.
TEST(Imx53xX4G3Training, AFailedReadEndsTheTrainingWithTheStartBitCleared) {
  struct Case {
    const char* name;
    uint32_t address;
    int skip;  // reads of the address that succeed first
    uint32_t reg64_after;
  };
  const Case cases[] = {
      {"link window of the second attempt", 80, 1, 0xC83},
      {"register 64 at the first attempt", 64, 0, 0xC83 | (1u << 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSetup setup;
    setup.link = LinkLockingAt(fakehw::SlvsEcLink::Lock::kNever, 1);
    X4G3Camera cam(setup);
    cam.SetReg(64, 0xC83 | (1u << 13));
    cam.board().FailAfter(kUnit, c.address, fakehw::Board::Access::kRead, c.skip);
    EXPECT_NE(SAL_IMX53x_X4G3_FF_Train(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(64), c.reg64_after);
  }
}

TEST(Imx53xX4G3Training, DisabledSensorAccessTrainsNothing) {
  CameraSetup setup;
  setup.link = LinkLockingAt(fakehw::SlvsEcLink::Lock::kNever, 1);
  X4G3Camera cam(setup);
  cam.ctx()->sensor_init_disabled = 1;
  cam.board().ClearLog();
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_Train(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.link().starts(), 0);
  EXPECT_TRUE(cam.board().write_log().empty());
}

// EnableSensor checks the link once without starting a training; only when
// that check fails does it call the training member, once.
TEST(Imx53xX4G3Training, EnableSensorFallsBackToOneTrainingCall) {
  for (bool locked_before : {false, true}) {
    SCOPED_TRACE(locked_before);
    CameraSetup setup;
    setup.link = LinkLockingAt(fakehw::SlvsEcLink::Lock::kAfterStarts, 1);
    setup.link->initially_locked = locked_before;
    X4G3Camera cam(setup);
    int trainings = 0;
    static int* counter = nullptr;
    counter = &trainings;
    cam.ctx()->handlers.ExecuteSensorTraining = [](SAL_Context* ctx) {
      ++*counter;
      return SAL_IMX53x_X4G3_FF_Train(ctx);
    };
    KvLogQuietScope quiet;
    ASSERT_EQ(SAL_IMX53x_X4G3_FF_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(trainings, locked_before ? 0 : 1);
    EXPECT_EQ(cam.link().starts(), locked_before ? 0 : 1);
    EXPECT_EQ(cam.Reg(65) & 1u, 1u);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// ---------------------------------------------------------------------------
// Power tables

// Each model's power-up table reaches register 76 in order, followed by the
// final step; the models with the voltage-drop measurement run it between
// them (steps A, B, zero and the re-applied table), the models 1863 and 1864
// their supplement only when probe 3 reads below 1.35 V.
TEST(Imx53xX4G3Power, EnableSensorAppliesTheModelsTables) {
  struct Case {
    uint32_t model;
    double probe_volts;  // models 1863 and 1864 only
    bool supplement;
  };
  const Case cases[] = {{1281, 0, false}, {1285, 0, false}, {1857, 0, false},
                        {1863, 1.30, true}, {1864, 1.35, false}};
  const std::vector<uint32_t> final_step = WordsOf(SAL_IMX53x_X4G3_PowerUpFinal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CameraSetup setup;
    setup.model_id = c.model;
    X4G3Camera cam(setup);
    if (c.probe_volts > 0) cam.supply().SetProbeVolts(3, c.probe_volts);
    KvLogQuietScope quiet;
    ASSERT_EQ(SAL_IMX53x_X4G3_FF_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    const std::vector<uint32_t> words = cam.dac().words();
    std::vector<uint32_t> expected;
    auto append = [&](const std::vector<uint32_t>& w) { expected.insert(expected.end(), w.begin(), w.end()); };
    if (c.model == 1863 || c.model == 1864) {
      append(WordsOf(SAL_IMX53x_X4G3_PowerUp1863));
      if (c.supplement) append(WordsOf(SAL_IMX53x_X4G3_Supplement1863));
      EXPECT_EQ(cam.supply().probe_selects(), std::vector<uint8_t>{3});
    } else {
      const std::vector<uint32_t> table = c.model == 1857 ? WordsOf(SAL_IMX53x_X4G3_PowerUp1857)
                                                          : WordsOf(SAL_IMX53x_X4G3_PowerUpDefault);
      append(table);
      append(WordsOf(SAL_IMX53x_X4G3_MeasureA));
      append(WordsOf(SAL_IMX53x_X4G3_MeasureB));
      append(WordsOf(SAL_IMX53x_X4G3_PowerZero));
      // No cable resistance: the table comes back unchanged.
      append(table);
    }
    append(final_step);
    EXPECT_EQ(words, expected);
    EXPECT_EQ(cam.dac().power_enable(), 3u);
  }
}

// Power-down: link enable off, standby, the control word's enable and start
// bits cleared, then bit 7 cleared and bit 14 set; the supplies go through
// enable 2 to 0.
TEST(Imx53xX4G3Power, DisableSensorPowersDownThroughTheStages) {
  X4G3Camera cam;
  cam.SetReg(64, 0x2083 | (1u << 13));
  cam.SetReg(65, 0x3);
  ASSERT_EQ(SAL_IMX53x_X4G3_FF_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(65), 0x2u);
  EXPECT_TRUE(cam.chip().InStandby());
  const std::vector<uint32_t> control = cam.board().WritesTo(kUnit, 64);
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control[control.size() - 2] & 0x2001u, 0u);
  EXPECT_EQ(control.back() & ((1u << 7) | (1u << 14)), 1u << 14);
  std::vector<uint32_t> expected = WordsOf(SAL_IMX53x_X4G3_PowerDownFirst);
  const std::vector<uint32_t> zero = WordsOf(SAL_IMX53x_X4G3_PowerZero);
  expected.insert(expected.end(), zero.begin(), zero.end());
  EXPECT_EQ(cam.dac().words(), expected);
}

// A failed step of the power-down does not keep the supplies on: the rest
// still runs, and the first failure's code is the answer.
TEST(Imx53xX4G3Power, AFailedStepStillTurnsTheSuppliesOff) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  const Case cases[] = {
      {"link enable", true, 65},
      {"sensor standby", false, 0x200},
      {"control word", true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X4G3Camera cam;
    KvLogQuietScope quiet;
    cam.SetReg(64, 0x2083 | (1u << 13));
    cam.SetReg(65, 0x3);
    if (c.camera_register) {
      cam.board().FailNext(kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }
    EXPECT_NE(SAL_IMX53x_X4G3_FF_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
    std::vector<uint32_t> expected = WordsOf(SAL_IMX53x_X4G3_PowerDownFirst);
    const std::vector<uint32_t> zero = WordsOf(SAL_IMX53x_X4G3_PowerZero);
    expected.insert(expected.end(), zero.begin(), zero.end());
    EXPECT_EQ(cam.dac().words(), expected) << "the supplies go off";
  }
}

// A power stage that never finishes its DAC write fails EnableSensor and
// Initialize with -1011 once the operation timer runs out.
TEST(Imx53xX4G3Power, AStageThatNeverClearsFailsEnableAndInitialize) {
  CameraSetup setup;
  setup.dac = fakehw::PowerStageDac::Options{};
  setup.dac->never_done = true;
  {
    X4G3Camera cam(setup);
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_IMX53x_X4G3_FF_EnableSensor(cam.ctx()), GC_ERR_TIMEOUT);
  }
  {
    X4G3Camera cam(setup);
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_IMX53x_X4G3_FF_Initialize(cam.ctx()), GC_ERR_TIMEOUT);
    // The sensor program never ran.
    EXPECT_TRUE(cam.chip().writes().empty());
  }
}

// ---------------------------------------------------------------------------
// Supply measurement

TEST(Imx53xX4G3Supply, Ads1115CountsBecomeVolts) {
  X4G3Camera cam;
  cam.supply().SetChannelVolts(1, 2.048);
  cam.supply().SetChannelVolts(2, 0.5);
  cam.supply().SetChannelVolts(3, 5.0);
  cam.supply().SetChannelVolts(4, 3.3);
  float ch[4] = {};
  ASSERT_EQ(SAL_IMX53x_X4G3_Read_ADS1115Voltages(cam.ctx(), &ch[0], &ch[1], &ch[2], &ch[3]),
            GC_ERR_SUCCESS);
  uint32_t word = 0;
  ASSERT_EQ(SAL_Common_ReadReg(cam.ctx(), 89, &word), GC_ERR_SUCCESS);
  EXPECT_EQ(word & 0xFFFFu, 0x2000u);  // 2.048 V is 0x2000 counts
  EXPECT_FLOAT_EQ(ch[0], 2.048f);
  EXPECT_NEAR(ch[1], 0.5, 0.00025);
  EXPECT_NEAR(ch[2], 5.0, 0.00025);
  EXPECT_NEAR(ch[3], 3.3, 0.00025);
  for (int missing = 0; missing < 4; ++missing) {
    float* out[4] = {&ch[0], &ch[1], &ch[2], &ch[3]};
    out[missing] = nullptr;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_IMX53x_X4G3_Read_ADS1115Voltages(cam.ctx(), out[0], out[1], out[2], out[3]),
              GC_ERR_INVALID_PARAMETER);
  }
}

// The DAC code a record gets at volts.
uint32_t DacCode(const PowerStageStep& s, double volts) {
  double dac = 0;
  uint32_t code = 0;
  EXPECT_TRUE(SAL_CMV_PowerStageVoltage(s.voltage_calculator, volts, &dac));
  EXPECT_TRUE(SAL_CMV_PowerStageDacCode(s.dac_select, dac, &code));
  return std::min<uint32_t>(code, 0xFFFF);
}

// With a cable of R ohms the measured drop raises the DAC records of
// channels 2 and 4 by R x 0.45 V and those of channels 1 and 8 by R x 0.65 V
// when the table is applied again.
TEST(Imx53xX4G3Supply, CableResistanceRaisesTheDacItems) {
  constexpr double kOhms = 0.3;
  for (uint32_t model : {1281u, 1857u}) {
    SCOPED_TRACE(model);
    CameraSetup setup;
    setup.model_id = model;
    X4G3Camera cam(setup);
    cam.supply().SetCableOhms(kOhms);
    const SAL_IMX53x_X4G3_PowerUp& table =
        model == 1857 ? SAL_IMX53x_X4G3_PowerUp1857 : SAL_IMX53x_X4G3_PowerUpDefault;
    KvLogQuietScope quiet;
    ASSERT_EQ(SAL_IMX53x_Measurement_VoltageDropCompensation(cam.ctx()), GC_ERR_SUCCESS);
    const std::vector<uint32_t> words = cam.dac().words();
    ASSERT_GE(words.size(), table.size());
    const std::vector<uint32_t> applied(words.end() - static_cast<std::ptrdiff_t>(table.size()), words.end());
    for (size_t i = 0; i < table.size(); ++i) {
      const PowerStageStep& s = table[i];
      if (s.ldac == 0) {
        EXPECT_EQ(applied[i], s.power_enable << 27);
        continue;
      }
      const double factor = (s.dac_channel == 2 || s.dac_channel == 4) ? 0.45 : 0.65;
      const uint32_t raised = DacCode(s, s.voltage + kOhms * factor);
      const uint32_t plain = DacCode(s, s.voltage);
      EXPECT_NE(raised, plain) << "channel " << s.dac_channel;
      EXPECT_NEAR(static_cast<double>(applied[i] & 0xFFFFu), raised, 2.0)
          << "channel " << s.dac_channel;
    }
  }
}

// A no-load voltage outside 10 % of the table's channel-8 voltage skips the
// compensation with its message: nothing is applied after the zero step.
TEST(Imx53xX4G3Supply, NoLoadVoltageOutOfToleranceSkipsTheCompensation) {
  for (double volts : {1.5, 1.1}) {
    SCOPED_TRACE(volts);
    X4G3Camera cam;
    cam.supply().SetChannelVolts(2, volts);
    cam.supply().SetCableOhms(0.3);
    int32_t r = -1;
    const std::string log = kvtest::LoggedAt(
        3, [&] { r = SAL_IMX53x_Measurement_VoltageDropCompensation(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_NE(log.find("Voltage level is out of 10% tolerance. Skipping voltage drop compensation."),
              std::string::npos)
        << log;
    std::vector<uint32_t> expected = WordsOf(SAL_IMX53x_X4G3_MeasureA);
    for (const auto& t : {WordsOf(SAL_IMX53x_X4G3_MeasureB), WordsOf(SAL_IMX53x_X4G3_PowerZero)}) {
      expected.insert(expected.end(), t.begin(), t.end());
    }
    EXPECT_EQ(cam.dac().words(), expected);
  }
}

// A failed loaded reading or a refused load-off step ends the measurement
// with its code and the supplies as the measurement ends them (mask 0), not
// with the measurement load switched on.
TEST(Imx53xX4G3Supply, AFailureWithTheLoadOnSwitchesTheSuppliesOff) {
  struct Case {
    const char* name;
    bool fail_loaded_reading;
    uint32_t refused_word;  // a power-stage word refused once; 0 none
  };
  const Case cases[] = {
      {"loaded reading", true, 0},
      {"load off", false, WordsOf(SAL_IMX53x_X4G3_MeasureB).front()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X4G3Camera cam;
    cam.supply().SetCableOhms(0.3);
    if (c.fail_loaded_reading) {
      cam.board().FailAfter(kUnit, SAL_IMX53X_X4G3_REG_ADS_LOW, fakehw::Board::Access::kRead, 1);
    }
    bool refused = false;
    if (c.refused_word != 0) {
      cam.board().OnWriteCheck(kUnit, 76, [&](fakehw::Board&, uint32_t word) {
        if (refused || word != c.refused_word) return true;
        refused = true;
        return false;
      });
    }
    int32_t r = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(
        4, [&] { r = SAL_IMX53x_Measurement_VoltageDropCompensation(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_IO);
    ASSERT_FALSE(cam.dac().words().empty());
    EXPECT_EQ(cam.dac().words().front(), WordsOf(SAL_IMX53x_X4G3_MeasureA).front());
    EXPECT_EQ(cam.dac().power_enable(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Device identifier

// Registers 85, 84, 13 and 12 in that order, eight digits each; a buffer
// shorter than the identifier and its zero gets size - 1 characters and the
// zero.
TEST(Imx53xX4G3DeviceId, FormatsTheFourWordsWithinTheBuffer) {
  CameraSetup setup;
  setup.model_id = 1857;
  setup.id_words = {4, 3, 2, 1};  // registers 12, 13, 84, 85
  X4G3Camera cam(setup);
  EXPECT_EQ(cam.ctx()->handlers.GetDeviceID, &SAL_IMX53x_X4G3_FF_GetDeviceID);
  const std::string full = "00000001000000020000000300000004";
  struct Case {
    size_t size;
    std::string text;
  };
  const Case cases[] = {{64, full}, {33, full}, {32, full.substr(0, 31)}, {1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buffer(c.size + 8, '#');
    ASSERT_EQ(SAL_IMX53x_X4G3_FF_GetDeviceID(cam.ctx(), buffer.data(), c.size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(buffer.data()), c.text);
    EXPECT_EQ(buffer[c.size], '#');  // nothing beyond the caller's size
  }
  char text[40];
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_GetDeviceID(cam.ctx(), nullptr, 40), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX53x_X4G3_FF_GetDeviceID(cam.ctx(), text, 0), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace test_imx53x_x4g3_test
