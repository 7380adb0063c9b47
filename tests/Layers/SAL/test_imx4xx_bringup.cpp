// Bring-up of the IMX411, IMX455 and IMX461 cameras (Initialize,
// EnableSensor, DisableSensor) on a kit board that carries the sensor
// board's power hardware: the kit chip in the IMX4xx dialect with the
// SLVS-EC link, the power-sequence controller on register 84, the supply
// DAC on 75, the power stage on 76, the supply monitors, the clock manager
// and the stream status. The handler table is built as the X4G3 and QRL
// selects build it (IMX4xx fill, then the board's sensor fill); the
// handlers run on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/Layers/SAL/imx4xx_x4g3_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_bringup_test {
namespace {

using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kImx461;
using imx4xx_test::kImx811;
using imx4xx_test::kQrl;
using imx4xx_test::kX4G3;
using imx4xx_test::Quiet;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kRegController = SAL_KIT_REG_POWER_SEQUENCE;  // 84
constexpr uint32_t kRegStage = SAL_KIT_REG_POWER_STAGE;          // 76
constexpr uint32_t kRegFrameBuffer = 74;
constexpr uint32_t kOutput = fakehw::LensPowerController::kOutputPort;
constexpr uint32_t kDirection = fakehw::LensPowerController::kDirectionPort;
constexpr uint32_t kControllerEnable = SAL_IMX4XX_FEATURE_CONTROLLER_ENABLE;

struct CameraSetup {
  uint32_t sensor_type = kImx455;
  uint32_t interface_type = kX4G3;
  fakehw::SlvsEcLink::Options link = imx4xx_test::Imx4xxLink();
  fakehw::LensPowerController::Options controller{.busy_reads = 1};
  fakehw::SupplyDac::Options dac{};
  fakehw::PowerStageDac::Options stage{};
  uint32_t firmware = 8726;  // register 11
  uint8_t stored_bit_depth = 12;
};

// A camera of the sensor type on the X4G3 or the QRL board with the kit's
// power hardware and the board's sensor fill.
class BringUpCamera {
 public:
  explicit BringUpCamera(const CameraSetup& s = {}) : cam_(CameraOptions(s)) {
    fakehw::Board& board = cam_.board();
    controller_ = fakehw::InstallLensPowerController(board, kUnit, s.controller);
    dac_ = fakehw::InstallSupplyDac(board, kUnit, s.dac);
    stage_ = fakehw::InstallPowerStageDac(board, kUnit, s.stage);
    fakehw::SupplyModel::Options supply;
    supply.layout = fakehw::SupplyModel::Layout::kX4G3;
    supply.channel_volts = {1.5, 1.4, 5.0, 3.3};
    supply.power_controller = controller_;
    supply.supply_dac = dac_;
    supply.main_monitor = true;
    supply.probes_from_rails = true;
    supply_ = fakehw::InstallSupplyModel(board, kUnit, supply);
    fakehw::InstallClockManagerPort(board, kUnit, {});
    fakehw::InstallStreamStatus(board, kUnit);
    cam_.cam().dal()->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    cam_.SetCameraReg(SAL_IMX4XX_REG_FIRMWARE, s.firmware);
    if (s.sensor_type == kImx411) cam_.chip().SetReg(SAL_IMX_QRL_SENSOR_BOARD_REGISTER, 0xB3);

    // The table as the model's select builds it.
    SAL_Context* c = ctx();
    const SAL_FillFn definition = SAL_DefinitionFillForModel(ModelOf(s));
    EXPECT_NE(definition, nullptr);
    if (definition != nullptr) definition(c);
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX4xx_Fill_Handlers(c);
    c->definition.SensorBitDepth.value = s.stored_bit_depth;
    c->definition.DeviceClockFrequency.value = 72000000.0f;
    if (s.interface_type == kQrl) {
      if (s.sensor_type == kImx411) SAL_IMX411_QRL_Fill_Handlers(c);
      if (s.sensor_type == kImx455) SAL_IMX455_QRL_Fill_Handlers(c);
    } else {
      imx4xx_x4g3_test::FillX4G3(c, s.sensor_type);
    }
  }

  // The supplies of an earlier run left on: the output port's bits, every
  // pin an output.
  void LeaveSuppliesOn(uint8_t output, uint8_t direction = 0) {
    controller_->SetPort(kOutput, output);
    controller_->SetPort(kDirection, direction);
  }

  // The position of the first camera-register write to address with value
  // (any value when value is negative); the log's size when there is none.
  size_t FirstWrite(uint32_t address, int64_t value = -1) {
    const auto log = cam_.board().write_log();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].unit == kUnit && log[i].address == address &&
          (value < 0 || log[i].value == static_cast<uint32_t>(value))) {
        return i;
      }
    }
    return log.size();
  }

  std::vector<uint32_t> ControllerWritesTo(uint8_t reg) const {
    std::vector<uint32_t> values;
    for (const auto& e : controller_->events()) {
      if (e.reg == reg && e.value >= 0) values.push_back(static_cast<uint32_t>(e.value));
    }
    return values;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  ~BringUpCamera() { std::free(ctx()->spec_contexts.spec_context1.ptr); }
  BringUpCamera(const BringUpCamera&) = delete;
  BringUpCamera& operator=(const BringUpCamera&) = delete;

  imx4xx_test::Imx4xxCamera& cam() { return cam_; }
  fakehw::LensPowerController& controller() { return *controller_; }
  fakehw::PowerStageDac& stage() { return *stage_; }
  uint32_t Now() { return cam_.clock().Now(); }

 private:
  // A model of the sensor on the board (the IMX455's for other sensors).
  static uint32_t ModelOf(const CameraSetup& s) {
    if (s.interface_type == kQrl) return s.sensor_type == kImx411 ? 914 : 1044;
    if (s.sensor_type == kImx411) return 1205;
    if (s.sensor_type == kImx461) return 1207;
    return 1209;
  }

  static imx4xx_test::Options CameraOptions(const CameraSetup& s) {
    imx4xx_test::Options o;
    o.sensor_type = s.sensor_type;
    o.interface_type = s.interface_type;
    o.link = s.link;
    return o;
  }

  imx4xx_test::Imx4xxCamera cam_;
  std::shared_ptr<fakehw::LensPowerController> controller_;
  std::shared_ptr<fakehw::SupplyDac> dac_;
  std::shared_ptr<fakehw::PowerStageDac> stage_;
  std::shared_ptr<fakehw::SupplyModel> supply_;
};

fakehw::SlvsEcLink::Options LinkLockingAt(int start) {
  fakehw::SlvsEcLink::Options o = imx4xx_test::Imx4xxLink();
  o.lock_after_starts = start;
  return o;
}

fakehw::SlvsEcLink::Options LinkNeverLocking() {
  fakehw::SlvsEcLink::Options o = imx4xx_test::Imx4xxLink();
  o.lock = fakehw::SlvsEcLink::Lock::kNever;
  return o;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Initialize's order and its board differences

TEST(Imx4xxInitialize, PowersDownThenSetsUpThenEnablesAndWritesTheFeatures) {
  Quiet quiet;
  BringUpCamera cam;
  ASSERT_EQ(SAL_IMX4xx_Initialize(cam.ctx()), GC_ERR_SUCCESS);

  // Board code, supplies off, link setup and the common initialisation,
  // the sensor's start, the frame buffer and the pipeline words, in this
  // order; the first sensor write is the start's.
  const size_t board_code = cam.FirstWrite(SAL_IMX4XX_REG_BOARD_SELECT, 3);
  const size_t control_off = cam.FirstWrite(SAL_IMX4XX_REG_CONTROL, 0);
  const size_t supplies_off = cam.FirstWrite(kRegStage, 0);
  const size_t link_setup = cam.FirstWrite(SAL_IMX4XX_REG_LINK_SETUP, 100);
  const size_t start = cam.FirstWrite(SAL_IMX4XX_REG_CONTROL, SAL_IMX4XX_CONTROL_START);
  const size_t frame_buffer = cam.FirstWrite(kRegFrameBuffer);
  const size_t pipeline = cam.FirstWrite(SAL_IMX4XX_REG_PIPELINE, 16);
  const size_t end = cam.cam().board().write_log().size();
  EXPECT_LT(board_code, control_off);
  EXPECT_LT(control_off, supplies_off);
  EXPECT_LT(supplies_off, link_setup);
  EXPECT_LT(link_setup, start);
  EXPECT_LT(start, frame_buffer);
  EXPECT_LT(frame_buffer, pipeline);
  EXPECT_LT(pipeline, end);
  const auto sensor_writes = cam.cam().SensorWrites();
  ASSERT_FALSE(sensor_writes.empty());
  EXPECT_EQ(sensor_writes.front(), (fakehw::SensorChip::WriteRecord{414, 1}));
  EXPECT_EQ(cam.cam().CameraWritesTo(SAL_IMX4XX_REG_PIPELINE), (std::vector<uint32_t>{16, 17}));
  // The sensor's programs ran, the power stage ended on mask 3 before the
  // power-on, and the stored bit depth (12) trained the link once on the
  // way back from 14.
  EXPECT_EQ(cam.cam().SensorWritesTo(414), std::vector<uint8_t>{1});
  EXPECT_EQ(cam.cam().Trainings(), 2);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
  EXPECT_EQ(cam.def().ImageArea.available, 1u);
}

struct BoardCase {
  uint32_t sensor_type;
  uint32_t interface_type;
  uint32_t board_code;
  bool qrl_setup;         // register 85 := 11
  bool conversion_gain;   // SetHighConversionGain 0 (register 68 written)
  uint32_t fpga_rows;     // the camera's binning table
};

TEST(Imx4xxInitialize, BoardCodeQrlSetupConversionGainAndFpgaTableByBoardAndSensor) {
  Quiet quiet;
  const BoardCase cases[] = {
      {kImx411, kX4G3, 1, false, true, 16}, {kImx455, kX4G3, 3, false, true, 16},
      {kImx461, kX4G3, 2, false, true, 16}, {kImx411, kQrl, 0, true, false, 1},
      {kImx455, kQrl, 0, true, false, 1},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "sensor " << c.sensor_type << " board " << c.interface_type);
    BringUpCamera cam({.sensor_type = c.sensor_type, .interface_type = c.interface_type});
    ASSERT_EQ(SAL_IMX4xx_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraWritesTo(SAL_IMX4XX_REG_BOARD_SELECT),
              std::vector<uint32_t>{c.board_code});
    // Register 85 := 11 after the pipeline words on the QRL board only (the
    // X4G3 board keeps its readout rows there).
    const size_t qrl_setup = cam.FirstWrite(SAL_IMX4XX_REG_QRL_SETUP, 11);
    EXPECT_EQ(qrl_setup > cam.FirstWrite(SAL_IMX4XX_REG_PIPELINE, 17) &&
                  qrl_setup < cam.cam().board().write_log().size(),
              c.qrl_setup);
    const auto gain_writes = cam.cam().CameraWritesTo(SAL_IMX4XX_REG_GAIN);
    const bool hcg_off_written = !gain_writes.empty() &&
                                 (gain_writes.back() & SAL_IMX4XX_X4G3_HIGH_CONVERSION_GAIN) == 0;
    EXPECT_EQ(hcg_off_written && c.conversion_gain, c.conversion_gain);
    EXPECT_EQ(cam.ctx()->fpga_bin_mode_count, c.fpga_rows);
    EXPECT_EQ(cam.ctx()->sensor_mode_count, SAL_IMX4XX_SENSOR_BIN_DEC_ROWS);
    // Bayer patterns although the model is mono.
    EXPECT_EQ(cam.def().BinningHorizontalPattern.value, 2u);
    EXPECT_EQ(cam.def().DecimationVerticalPattern.value, 2u);
  }
}

TEST(Imx4xxInitialize, AnUnsupportedSensorTypeIsRefusedBeforeAnyWrite) {
  Quiet quiet;
  BringUpCamera cam({.sensor_type = imx4xx_test::kImx661});
  EXPECT_EQ(SAL_IMX4xx_Initialize(cam.ctx()), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.cam().board().write_log().size(), 0u);
}

// ---------------------------------------------------------------------------
// Supplies left on by an earlier run

struct LeftOnCase {
  const char* name;
  uint32_t sensor_type;
  uint32_t interface_type;
  bool bit30;
  uint8_t output;
  uint8_t direction;
  bool taken_down;
};

TEST(Imx4xxInitialize, SuppliesFoundOnAreTakenDownByDisableSensorFirst) {
  Quiet quiet;
  const LeftOnCase cases[] = {
      {"X4G3, a power-on stopped part-way", kImx455, kX4G3, false, 0x06, 0x00, true},
      {"X4G3, outputs set on input pins", kImx455, kX4G3, false, 0x07, 0x07, false},
      {"X4G3, everything off", kImx461, kX4G3, false, 0x00, 0x00, false},
      {"QRL IMX411 with bit 30", kImx411, kQrl, true, 0x1F, 0x00, true},
      {"QRL IMX411 without bit 30", kImx411, kQrl, false, 0x1F, 0x00, false},
      {"QRL IMX411, a direction set", kImx411, kQrl, true, 0x1F, 0x01, false},
      {"QRL IMX455 output & ~direction", kImx455, kQrl, false, 0x0E, 0x01, true},
  };
  for (const LeftOnCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSetup s{.sensor_type = c.sensor_type, .interface_type = c.interface_type};
    s.controller.bit30 = c.bit30;
    BringUpCamera cam(s);
    cam.LeaveSuppliesOn(c.output, c.direction);
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      EXPECT_EQ(SAL_IMX4xx_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    });
    EXPECT_EQ(Count(log, "Power sources are still enabled"), c.taken_down ? 1u : 0u);
    // DisableSensor's standby is the first sensor write, before the board's
    // power-sequence initialisation and the sensor's start.
    const auto writes = cam.cam().SensorWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().address == 423, c.taken_down);
    if (c.taken_down) {
      EXPECT_LT(cam.FirstWrite(SAL_KIT_REG_SENSOR_PORT), cam.FirstWrite(kRegStage, 0));
    }
  }
}

// ---------------------------------------------------------------------------
// Register 11 and the controller-driven sensor enable

TEST(Imx4xxInitialize, Register11Above8725SelectsTheControllerDrivenEnable) {
  Quiet quiet;
  struct Case {
    uint32_t firmware;
    bool bit24;
  };
  for (const Case& c : {Case{8725, false}, Case{8726, true}, Case{0, false}}) {
    SCOPED_TRACE(c.firmware);
    BringUpCamera cam({.firmware = c.firmware});
    ASSERT_EQ(SAL_IMX4xx_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ((cam.ctx()->fpga_features & kControllerEnable) != 0, c.bit24);
    // The IMX455's enable bit (3) joins the power-on's outputs (0x07) only
    // with bit 24.
    EXPECT_EQ(cam.controller().Port(kOutput), c.bit24 ? 0x0F : 0x07);
  }
}

// ---------------------------------------------------------------------------
// Sensor initialisation disabled

TEST(Imx4xxInitialize, WithSensorInitDisabledOnlyTheCameraSideIsSetUp) {
  Quiet quiet;
  struct Case {
    uint32_t interface_type;
    uint32_t board_code;
    uint32_t frame_buffer_word;
  };
  for (const Case& c : {Case{kQrl, 0, SAL_IMX4XX_FRAME_BUFFER_QRL},
                        Case{kX4G3, 3, SAL_IMX4XX_FRAME_BUFFER_OTHER}}) {
    SCOPED_TRACE(c.interface_type);
    BringUpCamera cam({.sensor_type = kImx455, .interface_type = c.interface_type});
    SAL_Context* ctx = cam.ctx();
    ctx->sensor_init_disabled = 1;
    // A frame buffer that never reports ready and is tolerated: its enable
    // and its fallback show the size word.
    cam.cam().SetCameraReg(kRegFrameBuffer, 2u << 29);
    ctx->tolerate_frame_buffer_init_failure = 1;
    ASSERT_EQ(SAL_IMX4xx_Initialize(ctx), GC_ERR_SUCCESS);

    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(std::bit_cast<uint32_t>(d.SensorLinePeriod.value), 0x4235AAABu);
    EXPECT_EQ(std::bit_cast<uint32_t>(d.SensorLinePeriod.min), 0x4235AAABu);
    EXPECT_EQ(std::bit_cast<uint32_t>(d.SensorLinePeriod.max), 0x43635555u);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 4095u);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 65535u);
    EXPECT_EQ(d.SensorBitDepth.min, 12u);
    EXPECT_EQ(d.SensorShutterMode.value, 1u);
    EXPECT_EQ(d.GainSelector.value, 1u);
    EXPECT_EQ(cam.cam().CameraWritesTo(SAL_IMX4XX_REG_BOARD_SELECT), std::vector<uint32_t>{c.board_code});
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegFrameBuffer),
              (std::vector<uint32_t>{c.frame_buffer_word << 1 | 1, c.frame_buffer_word << 1}));
    EXPECT_EQ(cam.cam().Trainings(), 0);
    EXPECT_TRUE(cam.cam().SensorWritesTo(414).empty());
    EXPECT_TRUE(cam.cam().SensorWrites().empty());
    if (c.interface_type == kQrl) {
      EXPECT_EQ(ctx->fpga_bin_mode_count, 1u);
    } else {
      // The camera's binning table, its first row in force.
      ASSERT_EQ(ctx->fpga_bin_mode_count, SAL_IMX4XX_FPGA_BIN_DEC_ROWS);
      EXPECT_EQ(ctx->fpga_bin_mode_index, 0u);
      EXPECT_EQ(ctx->fpga_binning_vertical, 1u);
      EXPECT_EQ(ctx->fpga_binning_horizontal, 1u);
      EXPECT_EQ(ctx->fpga_binning_vertical_pattern, 1u);
      EXPECT_EQ(ctx->fpga_binning_horizontal_pattern, 1u);
      EXPECT_EQ(ctx->fpga_bin_mode_table[15].binning_vertical, 2u);
      EXPECT_EQ(ctx->fpga_bin_mode_table[15].decimation_pattern, 2u);
    }
  }
}

// ---------------------------------------------------------------------------
// EnableSensor on the QRL board: restarts after a failed training

TEST(Imx4xxEnableSensor, QrlLinkLockingOnTheFifthStartSucceedsAfterFourRestarts) {
  Quiet quiet;
  for (const uint32_t sensor : {kImx411, kImx455}) {
    SCOPED_TRACE(sensor);
    BringUpCamera cam({.sensor_type = sensor, .interface_type = kQrl, .link = LinkLockingAt(5)});
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      EXPECT_EQ(SAL_IMX4xx_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    });
    EXPECT_EQ(cam.cam().Trainings(), 5);
    EXPECT_EQ(Count(log, "SAL_IMX4xx_Initialize: Warning - reinit sensor"), 4u);
    EXPECT_EQ(Count(log, "SAL_IMX4xx_Initialize: Warning - Sensor reg value = 0x"), 4u);
    EXPECT_EQ(Count(log, "Sensor init failed"), 0u);
    // Each start: 64 := 1 then 5; each restart 64 := 0.
    const auto control = cam.cam().CameraWritesTo(SAL_IMX4XX_REG_CONTROL);
    EXPECT_EQ(std::count(control.begin(), control.end(), SAL_IMX4XX_CONTROL_START), 5);
    EXPECT_EQ(cam.cam().SensorWritesTo(414).size(), 5u);
  }
}

TEST(Imx4xxEnableSensor, QrlLinkNeverLockingEndsWithTimeoutAfter100StartsOrAtTheOperationTimer) {
  Quiet quiet;
  struct Case {
    uint32_t timer_ms;
    bool all_starts;
  };
  for (const Case& c : {Case{60000, true}, Case{5000, false}}) {
    SCOPED_TRACE(c.timer_ms);
    BringUpCamera cam({.sensor_type = kImx455, .interface_type = kQrl, .link = LinkNeverLocking()});
    cam.cam().ArmTimer(c.timer_ms);
    const uint32_t begin = cam.Now();
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      EXPECT_EQ(SAL_IMX4xx_EnableSensor(cam.ctx()), GC_ERR_TIMEOUT);
    });
    const uint32_t elapsed = cam.Now() - begin;
    if (c.all_starts) {
      EXPECT_EQ(cam.cam().Trainings(), 100);
      EXPECT_EQ(Count(log, "SAL_IMX4xx_Initialize: Error - Sensor init failed."), 1u);
    } else {
      EXPECT_GT(cam.cam().Trainings(), 1);
      EXPECT_LT(cam.cam().Trainings(), 100);
      EXPECT_EQ(Count(log, "kvFGenTL Error Timeout after"), 1u);
      // One start's time past the timer at most.
      EXPECT_LT(elapsed, c.timer_ms + 300);
    }
  }
}

TEST(Imx4xxEnableSensor, TheX4G3BoardStartsOnceWithoutTraining) {
  Quiet quiet;
  BringUpCamera cam({.link = LinkNeverLocking()});
  EXPECT_EQ(SAL_IMX4xx_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().Trainings(), 0);
  EXPECT_EQ(cam.cam().CameraWritesTo(SAL_IMX4XX_REG_CONTROL),
            (std::vector<uint32_t>{0, SAL_IMX4XX_CONTROL_START, SAL_IMX4XX_CONTROL_RUN}));
}

TEST(Imx4xxEnableSensor, AnotherSensorTypeTouchesOnlyRegister64) {
  Quiet quiet;
  BringUpCamera cam({.sensor_type = kImx811});
  EXPECT_EQ(SAL_IMX4xx_EnableSensor(cam.ctx()), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.cam().CameraWritesTo(SAL_IMX4XX_REG_CONTROL), std::vector<uint32_t>{0});
  EXPECT_TRUE(cam.stage().words().empty());
  EXPECT_TRUE(cam.controller().events().empty());
}

// ---------------------------------------------------------------------------
// Power faults

TEST(Imx4xxInitialize, APowerPartThatStaysBusyEndsItWithTimeout) {
  Quiet quiet;
  struct Case {
    const char* name;
    CameraSetup setup;
  };
  Case cases[] = {{"stuck controller", {}}, {"DAC never done", {}}, {"power stage never done", {}}};
  cases[0].setup.controller.stuck_busy = true;
  cases[1].setup.dac.never_done = true;
  cases[2].setup.stage.never_done = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam(c.setup);
    // Polls without pauses: every access costs a millisecond.
    cam.cam().board().SetAccessCost(1);
    EXPECT_EQ(SAL_IMX4xx_Initialize(cam.ctx()), GC_ERR_TIMEOUT);
    // The sensor never started.
    EXPECT_TRUE(cam.cam().SensorWritesTo(414).empty());
  }
}

// ---------------------------------------------------------------------------
// DisableSensor

TEST(Imx4xxDisableSensor, StandbyEnableBitAndSuppliesBySensor) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t interface_type;
    std::vector<fakehw::SensorChip::WriteRecord> standby;
    int64_t masked_output;  // the controller's first output write; -1: none by the disable
  };
  const Case cases[] = {
      {kImx411, kX4G3, {{423, 0}}, 0xFE},
      {kImx455, kX4G3, {{423, 1}, {423, 17}, {423, 16}}, 0xF7},
      {kImx461, kX4G3, {{423, 0}}, 0xFE},
      {kImx811, kX4G3, {{240, 1}}, 0x6F},
      {kImx455, kQrl, {{423, 1}, {423, 17}, {423, 16}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sensor " << c.sensor_type << " board " << c.interface_type);
    BringUpCamera cam({.sensor_type = c.sensor_type, .interface_type = c.interface_type});
    cam.LeaveSuppliesOn(0xFF);
    ASSERT_EQ(SAL_IMX4xx_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().SensorWrites(), c.standby);
    const auto outputs = cam.ControllerWritesTo(kOutput);
    ASSERT_FALSE(outputs.empty());
    if (c.masked_output >= 0) {
      EXPECT_EQ(outputs.front(), c.masked_output);
    } else {
      // The QRL board's power-off is the first to write the outputs.
      EXPECT_NE(outputs.front(), 0xF7u);
    }
    // Line timing stopped, the supplies off at the end.
    EXPECT_EQ(cam.cam().CameraWritesTo(SAL_IMX4XX_REG_XHS), std::vector<uint32_t>{0});
    EXPECT_EQ(cam.stage().power_enable(), 0u);
    EXPECT_FALSE(cam.stage().words().empty());
  }
}

// A failed step of the power-down does not keep the supplies on: the rest
// still runs, and the first failure's code is the answer.
TEST(Imx4xxDisableSensor, AFailedStepStillTurnsTheSuppliesOff) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  const Case cases[] = {
      {"sensor standby", false, 423},
      {"enable bits", true, SAL_IMX4XX_REG_CONTROL},
      {"line timing", true, SAL_IMX4XX_REG_XHS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    BringUpCamera cam({.sensor_type = kImx455, .interface_type = kX4G3});
    cam.LeaveSuppliesOn(0xFF);
    if (c.camera_register) {
      cam.cam().board().FailNext(sal_common_test::kUnit, c.address,
                                 fakehw::Board::Access::kWrite);
    } else {
      cam.cam().chip().FailNextWrite(c.address);
    }
    EXPECT_NE(SAL_IMX4xx_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
    // The supplies-off stage ran and the sensor's supply output went off.
    EXPECT_FALSE(cam.stage().words().empty());
    EXPECT_EQ(cam.stage().power_enable(), 0u);
    const auto outputs = cam.ControllerWritesTo(kOutput);
    EXPECT_FALSE(outputs.empty());
    if (!outputs.empty()) EXPECT_EQ(outputs.front(), 0xF7u);
  }
}

TEST(Imx4xxDisableSensor, AnotherSensorTypeIsRefusedBeforeAnyWrite) {
  Quiet quiet;
  BringUpCamera cam({.sensor_type = imx4xx_test::kImx661});
  EXPECT_EQ(SAL_IMX4xx_DisableSensor(cam.ctx()), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.cam().board().write_log().size(), 0u);
}

// The fill installs the bring-up.
TEST(Imx4xxFill, InstallsTheBringUpHandlers) {
  BringUpCamera cam;
  const SAL_Handlers& h = cam.ctx()->handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX4xx_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX4xx_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_IMX4xx_DisableSensor);
}

}  // namespace
}  // namespace test_imx4xx_bringup_test
