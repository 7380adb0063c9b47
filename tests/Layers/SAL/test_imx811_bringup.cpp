// Bring-up of the IMX811 cameras (Initialize, EnableSensor, the power
// sequences of the X4G3 board and the USB models, DisableSensor), the
// SLVS-EC training and the USB entry, on a kit board that carries the
// IMX811 board parts: the chip behind the mailbox, the sensor start and the
// training on register 64, the SLVS-EC receiver, the power-sequence
// controller, the supply DAC, the power stage and the supply monitors. The
// handler table is built as the selects build it (the model's definition,
// the common fill, then the board's tail); the handlers run on the virtual
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/SAL_IMX811_USB_Selects.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx811_bringup_test {
namespace {

using fakehw::Imx811Board;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kImx811 = 70;
constexpr uint32_t kRegControl = SAL_IMX811_REG_CONTROL;          // 64
constexpr uint32_t kRegStop = SAL_IMX811_REG_STOP;                // 71
constexpr uint32_t kRegController = SAL_KIT_REG_POWER_SEQUENCE;   // 84
constexpr uint32_t kRegStage = SAL_KIT_REG_POWER_STAGE;           // 76
constexpr uint8_t kOutputPort = fakehw::LensPowerController::kOutputPort;

uint32_t InterfaceOf(Imx811Board board) {
  switch (board) {
    case Imx811Board::kX4G3: return 8;
    case Imx811Board::kQrl: return 7;
    case Imx811Board::kUsb: return 6;
  }
  return 0;
}

uint32_t ModelOf(Imx811Board board) {
  switch (board) {
    case Imx811Board::kX4G3: return 1865;
    case Imx811Board::kQrl: return 1796;
    case Imx811Board::kUsb: return 2048;
  }
  return 0;
}

using Adjust = std::function<void(fakehw::Imx811BoardOptions&)>;

// An IMX811 camera on a board of the kind. The table: the model's
// definition, the common fill and the board's tail (the USB models take
// the X4G3 tail: their USB and ZW fills need the USB device access, which
// a bare board has not).
class Imx811BringUpCamera {
 public:
  explicit Imx811BringUpCamera(Imx811Board kind, const Adjust& adjust = {})
      : cam_(sal_common_test::Attributes{kImx811, kind == Imx811Board::kQrl ? 7u : 1u,
                                         InterfaceOf(kind)}) {
    cam_.board().AttachClock(&clock_);
    fakehw::Imx811BoardOptions options = fakehw::Imx811DefaultBoardOptions(kind);
    if (adjust) adjust(options);
    parts_ = fakehw::InstallImx811BoardParts(cam_.board(), kUnit, kind, options);
    cam_.dal()->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    cam_.dal()->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam_.dal()->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;

    SAL_Context* c = ctx();
    const SAL_FillFn definition = SAL_DefinitionFillForModel(ModelOf(kind));
    EXPECT_NE(definition, nullptr);
    if (definition != nullptr) definition(c);
    SAL_Common_Fill_Handlers(c);
    if (kind == Imx811Board::kQrl) {
      SAL_IMX811_QRL_Fill_Handlers(c);
    } else {
      SAL_IMX811_X4G3_Fill_Handlers(c);
    }
    def().SensorBitDepth.value = 12;
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
  }
  ~Imx811BringUpCamera() {
    // SAL_Common_Initialize's allocation.
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    cam_.board().DetachClock();
  }
  Imx811BringUpCamera(const Imx811BringUpCamera&) = delete;
  Imx811BringUpCamera& operator=(const Imx811BringUpCamera&) = delete;

  Writes SensorWrites() const { return parts_.chip->WrittenPairs(); }
  std::vector<uint32_t> SensorWritesTo(uint32_t address) const {
    return parts_.chip->ValuesWrittenTo(address);
  }
  // Values written to a controller register, in order.
  std::vector<uint32_t> ControllerWritesTo(uint8_t reg) const {
    std::vector<uint32_t> out;
    for (const auto& e : parts_.power_controller->events()) {
      if (e.reg == reg && e.value >= 0) out.push_back(static_cast<uint32_t>(e.value));
    }
    return out;
  }
  // Position of the first camera-register write to address (with value when
  // value is not negative); the log's size when there is none.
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
  size_t LastWrite(uint32_t address) {
    const auto log = cam_.board().write_log();
    size_t last = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].unit == kUnit && log[i].address == address) last = i;
    }
    return last;
  }
  std::vector<uint32_t> CameraWritesTo(uint32_t address) { return cam_.WritesTo(address); }
  void ClearLogs() {
    parts_.chip->ClearWrites();
    parts_.power_controller->ClearLog();
    cam_.board().ClearLog();
  }

  // The operation timer re-armed for ms.
  void ArmTimer(uint32_t ms) { TimeoutTimer_Start(&timer_, ms); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  fakehw::Board& board() { return cam_.board(); }
  const fakehw::Imx811BoardParts& parts() const { return parts_; }
  fakehw::VirtualClock& clock() { return clock_; }
  uint32_t Now() const { return clock_.Now(); }

 private:
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  fakehw::Imx811BoardParts parts_;
  TimeoutTimer timer_{};
};

Writes ProgramRows(uint32_t key, uint32_t column) {
  const SAL_KitProgram* p = SAL_IMX811_Program();
  Writes out;
  for (uint32_t row = 0; row < p->row_count; ++row) {
    if (p->rows[row].key == key) {
      out.emplace_back(p->rows[row].address, SAL_Kit_ProgramWord(p, row, column));
    }
  }
  return out;
}

void Append(Writes& to, const Writes& more) { to.insert(to.end(), more.begin(), more.end()); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string EnableLogged(Imx811BringUpCamera& cam, int32_t* result) {
  return kvtest::LoggedAt(KV_DL_DETAIL, [&] { *result = SAL_IMX811_EnableSensor(cam.ctx()); });
}

// ---------------------------------------------------------------------------
// EnableSensor

// What EnableSensor writes to the sensor on a board whose 0x2071/0x8E1E
// value is output, at 12 bits (program column 2).
Writes ExpectedEnableWrites(uint32_t output) {
  Writes w = {{0x0111, 0}, {0x2071, output}, {0x8E1E, output}};
  Append(w, ProgramRows(0, 2));
  w.emplace_back(0x00F0, 0);
  Append(w, ProgramRows(1, 2));
  Append(w, {{0x0300, 0x00}, {0x0302, 0x01}, {0x0321, 0x10}, {0x0324, 0x04}, {0x0327, 0x04},
             {0x0330, 0x04}, {0x0364, 0x10}, {0x0367, 0x10}, {0x0370, 0x10}, {0x1818, 0x10},
             {0x1A01, 0x04}, {0x1A04, 0x04}, {0x1A0D, 0x04}, {0x1A1C, 0x10}, {0x1A1F, 0x10},
             {0x2014, 0xE0}, {0x2015, 0x01}, {0x2016, 0xDD}, {0x2017, 0x02}, {0x2018, 0xD5},
             {0x2019, 0x02}, {0x906C, 0x00}, {0x03A7, 0x03}, {0x205B, 0x00}, {0x4013, 0x00},
             {0x2805, 0x22}, {0x0019, 0x01}, {0x205A, 0x00}});
  // The 10-bit gradation defaults.
  Append(w, {{0x2003, 0}, {0x2004, 0}, {0x2005, 0}, {0x2006, 0}, {0x2007, 0}, {0x2008, 1},
             {0x2009, 0}, {0x200A, 1}, {0x200B, 0}, {0x200C, 1}, {0x200D, 0}, {0x200E, 1},
             {0x200F, 0}, {0x2010, 1}});
  return w;
}

TEST(Imx811EnableSensor, StartsTheSensorThenWritesTheProgramAroundTheStandbyRelease) {
  cmv_test::Quiet quiet;
  struct Case {
    Imx811Board board;
    uint32_t output;  // 0x2071 and 0x8E1E
    size_t stage_records;  // power-stage words of the enable table and the power-on sequence
  };
  const Case cases[] = {
      {Imx811Board::kX4G3, 1, 0},
      {Imx811Board::kQrl, 2, 6},
      {Imx811Board::kUsb, 1, 4 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(InterfaceOf(c.board));
    Imx811BringUpCamera cam(c.board);
    ASSERT_EQ(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);

    EXPECT_EQ(cam.SensorWrites(), ExpectedEnableWrites(c.output));
    // Register 64: stopped first, then the start written twice around the
    // poll of bit 0; the sensor came up once.
    const std::vector<uint32_t> control = cam.CameraWritesTo(kRegControl);
    ASSERT_GE(control.size(), 3u);
    EXPECT_EQ(control.front(), SAL_IMX811_CONTROL_OFF);
    EXPECT_EQ(std::vector<uint32_t>(control.end() - 2, control.end()),
              (std::vector<uint32_t>{SAL_IMX811_CONTROL_START, SAL_IMX811_CONTROL_START}));
    EXPECT_EQ(cam.parts().start->starts(), 1);
    // The power stage before the supplies' sequence, and both before the
    // start.
    const size_t start = cam.FirstWrite(kRegControl, SAL_IMX811_CONTROL_START);
    EXPECT_LT(cam.FirstWrite(kRegStage), cam.FirstWrite(kRegController));
    EXPECT_LT(cam.LastWrite(kRegController), start);
    EXPECT_LT(cam.LastWrite(kRegStage), start);
    if (c.stage_records != 0) {
      EXPECT_EQ(cam.CameraWritesTo(kRegStage).size(), c.stage_records);
    }
  }
}

// Only the X4G3 board measures the cable's voltage drop: the measurement
// load (controller output bit 4) goes on and off before the supplies.
TEST(Imx811EnableSensor, MeasuresTheVoltageDropOnTheX4G3BoardOnly) {
  cmv_test::Quiet quiet;
  for (Imx811Board board : {Imx811Board::kX4G3, Imx811Board::kUsb}) {
    SCOPED_TRACE(InterfaceOf(board));
    Imx811BringUpCamera cam(board);
    ASSERT_EQ(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    const std::vector<uint32_t> output = cam.ControllerWritesTo(kOutputPort);
    bool load_on = false;
    for (uint32_t v : output) load_on = load_on || (v & 0x10) != 0;
    EXPECT_EQ(load_on, board == Imx811Board::kX4G3);
    // The power-on sequence's supplies end the controller's writes.
    ASSERT_GE(output.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(output.end() - 6, output.end()),
              (std::vector<uint32_t>{0x01, 0x03, 0x07, 0x0F, 0x2F, 0x6F}));
  }
}

// A sensor that never raises register 64 bit 0: the poll ends with -1011 when
// op_timer expires, the message names the handler, no program is written.
TEST(Imx811EnableSensor, SensorNeverUpTimesOutAtTheOperationTimer) {
  Imx811BringUpCamera cam(Imx811Board::kX4G3,
                          [](fakehw::Imx811BoardOptions& o) { o.start.never_up = true; });
  // The poll reads without pauses: every access costs a millisecond.
  cam.board().SetAccessCost(1);
  int32_t result = 0;
  const std::string log = EnableLogged(cam, &result);
  EXPECT_EQ(result, GC_ERR_TIMEOUT);
  EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
  EXPECT_NE(log.find("in fn:SAL_IMX811_EnableSensor"), std::string::npos) << log;
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX811_Handlers "
                     "SAL_IMX811_EnableSensor"),
            std::string::npos)
      << log;
  EXPECT_GE(cam.Now(), 5000u);
  EXPECT_LT(cam.Now(), 5100u);
  EXPECT_TRUE(cam.SensorWrites().empty());
  // The start was written once; the second start write follows only a
  // sensor that came up.
  EXPECT_EQ(cam.CameraWritesTo(kRegControl).back(), SAL_IMX811_CONTROL_START);
  EXPECT_EQ(cam.parts().start->starts(), 1);
}

// A sensor that comes up late is waited for.
TEST(Imx811EnableSensor, SensorUpAfterSomeReadsIsWaitedFor) {
  cmv_test::Quiet quiet;
  Imx811BringUpCamera cam(Imx811Board::kX4G3,
                          [](fakehw::Imx811BoardOptions& o) { o.start.up_after_reads = 20; });
  ASSERT_EQ(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.parts().start->up());
  EXPECT_EQ(cam.SensorWrites(), ExpectedEnableWrites(1));
}

// A failing power stage, controller or sensor write ends EnableSensor with
// that write's code, before the sensor is programmed.
TEST(Imx811EnableSensor, AFailedWriteSurfacesItsCode) {
  cmv_test::Quiet quiet;
  struct Case {
    const char* name;
    Imx811Board board;
    uint32_t reg;  // camera register whose next write fails
  };
  const Case cases[] = {
      {"power stage", Imx811Board::kX4G3, kRegStage},
      {"controller", Imx811Board::kX4G3, kRegController},
      {"controller (USB)", Imx811Board::kUsb, kRegController},
      {"control register", Imx811Board::kQrl, kRegControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811BringUpCamera cam(c.board);
    cam.board().FailNext(kUnit, c.reg, fakehw::Board::Access::kWrite);
    EXPECT_EQ(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_IO);
    EXPECT_TRUE(cam.SensorWritesTo(0x00F0).empty());
  }

  // A sensor write that fails: nothing after it is written.
  Imx811BringUpCamera cam(Imx811Board::kX4G3);
  cam.parts().chip->FailNextWrite(0x2071);
  EXPECT_NE(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), (Writes{{0x0111, 0}}));
}

// ---------------------------------------------------------------------------
// Power sequences and DisableSensor

// The main voltage's code is the power-on sequence's answer.
int32_t MainVoltageUnavailable(SAL_Context*) { return GC_ERR_NOT_AVAILABLE; }

TEST(Imx811PowerSequences, SupplyOrderAndTheUsbModelsPowerEnableStage) {
  cmv_test::Quiet quiet;
  for (Imx811Board board : {Imx811Board::kX4G3, Imx811Board::kUsb}) {
    SCOPED_TRACE(InterfaceOf(board));
    Imx811BringUpCamera cam(board);
    const uint32_t start = cam.Now();
    ASSERT_EQ(SAL_IMX811_X4G3_PowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ControllerWritesTo(kOutputPort),
              (std::vector<uint32_t>{0x01, 0x03, 0x07, 0x0F, 0x2F, 0x6F}));
    // Six steps of 2 ms; the USB models' stage adds 10 ms.
    const uint32_t waited = cam.Now() - start;
    const std::vector<uint32_t> stage = cam.CameraWritesTo(kRegStage);
    if (board == Imx811Board::kUsb) {
      ASSERT_EQ(stage.size(), 1u);
      EXPECT_EQ(stage[0] >> 27, 3u);  // power enable 3, no DAC channel
      EXPECT_GE(waited, 22u);
    } else {
      EXPECT_TRUE(stage.empty());
      EXPECT_GE(waited, 12u);
      EXPECT_LT(waited, 22u);
    }

    cam.ClearLogs();
    cam.ctx()->handlers.ReadMainVoltage = &MainVoltageUnavailable;
    EXPECT_EQ(SAL_IMX811_X4G3_PowerOnSequence(cam.ctx()), GC_ERR_NOT_AVAILABLE);

    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX811_X4G3_PowerOffSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ControllerWritesTo(kOutputPort),
              (std::vector<uint32_t>{0x2F, 0x0F, 0x07, 0x03, 0x01, 0x00}));
  }
}

TEST(Imx811DisableSensor, StandbyThenStopsThenSwitchesTheSuppliesOff) {
  cmv_test::Quiet quiet;
  Imx811BringUpCamera cam(Imx811Board::kX4G3);
  ASSERT_EQ(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX811_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), (Writes{{0x00F0, 1}}));
  EXPECT_EQ(cam.CameraWritesTo(kRegControl), std::vector<uint32_t>{SAL_IMX811_CONTROL_OFF});
  EXPECT_EQ(cam.CameraWritesTo(kRegStop), std::vector<uint32_t>{0});
  EXPECT_LT(cam.FirstWrite(kRegControl), cam.FirstWrite(kRegStop));
  EXPECT_LT(cam.FirstWrite(kRegStop), cam.FirstWrite(kRegController));
  EXPECT_EQ(cam.ControllerWritesTo(kOutputPort),
            (std::vector<uint32_t>{0x2F, 0x0F, 0x07, 0x03, 0x01, 0x00}));
  // The off record last: power enable 0.
  ASSERT_FALSE(cam.CameraWritesTo(kRegStage).empty());
  EXPECT_GT(cam.FirstWrite(kRegStage), cam.LastWrite(kRegController));
  EXPECT_EQ(cam.CameraWritesTo(kRegStage).back() >> 27, 0u);
  EXPECT_EQ(cam.parts().power_controller->Rails(), 0u);
}

// A failed step of the power-down does not keep the supplies on: the rest
// still runs, and the first failure's code is the answer.
TEST(Imx811DisableSensor, AFailedStepStillSwitchesTheSuppliesOff) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  const Case cases[] = {
      {"standby", false, 0x00F0},
      {"control word", true, kRegControl},
      {"line timing stop", true, kRegStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmv_test::Quiet quiet;
    Imx811BringUpCamera cam(Imx811Board::kX4G3);
    ASSERT_EQ(SAL_IMX811_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
    cam.ClearLogs();
    if (c.camera_register) {
      cam.board().FailNext(kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.parts().chip->FailNextWrite(c.address);
    }
    EXPECT_NE(SAL_IMX811_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ControllerWritesTo(kOutputPort),
              (std::vector<uint32_t>{0x2F, 0x0F, 0x07, 0x03, 0x01, 0x00}));
    EXPECT_FALSE(cam.CameraWritesTo(kRegStage).empty());
    EXPECT_EQ(cam.parts().power_controller->Rails(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Training

struct TrainCase {
  const char* name;
  uint32_t shutter_mode;
  uint8_t mode_register;  // the sensor's 0x0300
};

fakehw::Imx811BoardOptions& NeverLocking(fakehw::Imx811BoardOptions& o) {
  o.link.lock = fakehw::SlvsEcLink::Lock::kNever;
  return o;
}

TEST(Imx811Train, NeverLockingMakesSixAttemptsAndRestoresTheSensor) {
  const TrainCase cases[] = {
      {"rolling, mode 0", 1, 0},
      {"global reset release, mode 2", 2, 2},
  };
  for (const TrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811BringUpCamera cam(Imx811Board::kX4G3, [&](fakehw::Imx811BoardOptions& o) {
      NeverLocking(o);
      o.chip.registers[0x0012] = 0x05;  // an SVR setting
      o.chip.registers[0x0013] = 0x00;
      o.chip.registers[0x0300] = c.mode_register;
      o.chip.registers[0x0302] = 2;
    });
    cam.def().SensorShutterMode.value = c.shutter_mode;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = SAL_IMX811_Train(cam.ctx());
    });
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    // Six attempts, each a start of the link; the five retries between them
    // start it once more.
    EXPECT_EQ(cam.parts().link->starts(), fakehw::Imx811StartOfAttempt(6));
    EXPECT_EQ(Count(log, "SAL_IMX811_Train Error: Training timeout"), 6u) << log;
    for (int attempt = 0; attempt < 6; ++attempt) {
      EXPECT_NE(log.find("SAL_IMX811_Train Error: Retrain " + std::to_string(attempt) +
                         " bit depth 12"),
                std::string::npos)
          << attempt;
    }
    EXPECT_EQ(Count(log, "SAL_IMX811_Train Retrain: Mode = " + std::to_string(c.mode_register) +
                             " Mode_Bit = 2"),
              5u)
        << log;
    // The mode register toggled to the other mode and back before each retry.
    const uint32_t other = c.mode_register == 0 ? 1 : 0;
    std::vector<uint32_t> toggles;
    for (int i = 0; i < 5; ++i) {
      toggles.push_back(other);
      toggles.push_back(c.mode_register);
    }
    EXPECT_EQ(cam.SensorWritesTo(0x0300), toggles);
    // The set-up first, the restore last: 0x0018 by the shutter mode, 0x1805
    // off, the SVR setting back.
    const Writes writes = cam.SensorWrites();
    ASSERT_GE(writes.size(), 9u);
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 7),
              (Writes{{0x2803, 4}, {0x2802, 0x65}, {0x2801, 0}, {0x0018, 0}, {0x1805, 1},
                      {0x0012, 0}, {0x0013, 0}}));
    EXPECT_EQ(Writes(writes.end() - 4, writes.end()),
              (Writes{{0x0018, c.shutter_mode == 2 ? 1u : 0u}, {0x1805, 0}, {0x0012, 5},
                      {0x0013, 0}}));
  }
}

TEST(Imx811Train, TransceiversNeverReadyFailEveryAttemptToo) {
  Imx811BringUpCamera cam(Imx811Board::kX4G3, [](fakehw::Imx811BoardOptions& o) {
    o.transceivers_never_ready = true;
  });
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_IMX811_Train(cam.ctx()); });
  EXPECT_EQ(result, GC_ERR_TIMEOUT);
  EXPECT_EQ(Count(log, "SAL_IMX811_Train Error: GTP ready timeout"), 6u) << log;
  EXPECT_EQ(Count(log, "Training timeout"), 0u);
  // Without an SVR setting nothing of it is written.
  EXPECT_TRUE(cam.SensorWritesTo(0x0012).empty());
  EXPECT_EQ(cam.SensorWritesTo(0x1805), (std::vector<uint32_t>{1, 0}));
}

TEST(Imx811Train, LockOnTheSecondAttemptAnswersZero) {
  Imx811BringUpCamera cam(Imx811Board::kX4G3, [](fakehw::Imx811BoardOptions& o) {
    o.link.lock_after_starts = fakehw::Imx811StartOfAttempt(2);
  });
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_IMX811_Train(cam.ctx()); });
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX811_Train Error: Retrain 0 bit depth 12"), std::string::npos) << log;
  EXPECT_EQ(log.find("Retrain 1"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "SAL_IMX811_Train Retrain: Mode"), 1u);
  EXPECT_EQ(cam.parts().link->starts(), fakehw::Imx811StartOfAttempt(2));
  EXPECT_EQ(cam.SensorWritesTo(0x0300), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(cam.SensorWritesTo(0x1805), (std::vector<uint32_t>{1, 0}));
}

// A register access that fails ends the training with its code; what the
// training changed is put back: the training mode off, the shutter's
// register and the SVR setting as they were, the sensor's mode register.
TEST(Imx811Train, AFailedAccessEndsTheTrainingAndPutsTheSettingsBack) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
    int skip;  // writes of it that pass first
  };
  const Case cases[] = {
      {"retry mode switch", false, 0x0300, 0},
      // The retry's training request fails with the other mode in place.
      {"request during the retry", true, SAL_IMX811_REG_CONTROL, 2},
      {"svr clear", false, 0x0013, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx811BringUpCamera cam(Imx811Board::kX4G3, [](fakehw::Imx811BoardOptions& o) {
      NeverLocking(o);
      o.chip.registers[0x0012] = 0x05;
      o.chip.registers[0x0013] = 0x06;
      o.chip.registers[0x0300] = 2;
    });
    if (c.camera_register) {
      cam.board().FailAfter(kUnit, c.address, fakehw::Board::Access::kWrite, c.skip);
    } else {
      cam.parts().chip->FailNextWrite(c.address);
    }
    int32_t result = 0;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_IMX811_Train(cam.ctx()); });
    EXPECT_NE(result, GC_ERR_SUCCESS);
    EXPECT_NE(result, GC_ERR_TIMEOUT);
    EXPECT_EQ(cam.parts().chip->Reg(0x1805), 0) << "training mode off";
    EXPECT_EQ(cam.parts().chip->Reg(0x0012), 0x05);
    EXPECT_EQ(cam.parts().chip->Reg(0x0013), 0x06);
    EXPECT_EQ(cam.parts().chip->Reg(0x0300), 2) << "the sensor's mode";
  }
}

// ---------------------------------------------------------------------------
// Initialize

TEST(Imx811Initialize, BringsTheSensorUpTrainsAndSetsTheBoardsWindow) {
  cmv_test::Quiet quiet;
  struct Case {
    Imx811Board board;
    uint32_t width;
    uint32_t image_area;
  };
  const Case cases[] = {
      {Imx811Board::kX4G3, 19200, 0},
      {Imx811Board::kQrl, 19776, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(InterfaceOf(c.board));
    Imx811BringUpCamera cam(c.board);
    ASSERT_EQ(SAL_IMX811_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(cam.parts().start->starts(), 1);
    EXPECT_GE(cam.parts().link->starts(), 1);
    EXPECT_EQ(d.SensorOutputChannelCount.value, 2u);
    EXPECT_EQ(d.SensorBitDepth.value, 12u);
    EXPECT_EQ(d.SensorWidth.value, c.width);
    EXPECT_EQ(d.ImageArea.value, c.image_area);
    // A quarter of the sensor's width on the QRL board, whose image area
    // does not update the mode; the mode's line width (the same) elsewhere.
    EXPECT_EQ(cam.ctx()->slvs_ec_line_length, 4944u);
    // The program's common parts reached the sensor.
    EXPECT_EQ(cam.SensorWritesTo(0x00F0).front(), 0u);
  }
}

constexpr uint32_t kLongOperationMs = 100000;

TEST(Imx811Initialize, SensorNeverUpFailsInitializeAtTheOperationTimer) {
  Imx811BringUpCamera cam(Imx811Board::kX4G3,
                          [](fakehw::Imx811BoardOptions& o) { o.start.never_up = true; });
  // Every access costs a millisecond; the operation timer leaves the steps
  // before the start enough time, so only the start's poll can run it out.
  cam.board().SetAccessCost(1);
  cam.ArmTimer(kLongOperationMs);
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_IMX811_Initialize(cam.ctx()); });
  EXPECT_EQ(result, GC_ERR_TIMEOUT);
  EXPECT_GE(cam.Now(), kLongOperationMs);
  EXPECT_LT(cam.Now(), kLongOperationMs + 100);
  EXPECT_NE(log.find("in fn:SAL_IMX811_EnableSensor"), std::string::npos) << log;
  EXPECT_NE(log.find("SAL_IMX811_Handlers SAL_IMX811_Initialize"), std::string::npos) << log;
  EXPECT_TRUE(cam.SensorWritesTo(0x00F0).empty());
}

// ---------------------------------------------------------------------------
// The USB entry

TEST(Imx811UsbEntry, ModelIdPicksTheSelect) {
  struct Case {
    uint32_t model_id;
    SAL_FillFn select;
    const char* name;
  };
  const Case cases[] = {
      {2048, &SAL_IMX811_2048_FillSalHandlers, "ZW-IMX811-2048"},
      {2049, &SAL_IMX811_2049_FillSalHandlers, "ZW-IMX811-2049"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    sal_common_test::BoardCamera cam(sal_common_test::Attributes{kImx811, 2, 6});
    cam.dal()->attributes.model_id = c.model_id;
    SAL_IMX811_USB_Fill_Handlers(cam.ctx());
    const SAL_Handlers& h = cam.slots();
    EXPECT_EQ(h.FillSalHandlers, c.select);
    EXPECT_STREQ(cam.def().DeviceModelName.text, c.name);
    EXPECT_EQ(h.Initialize, &SAL_IMX811_Initialize);
    EXPECT_EQ(h.EnableSensor, &SAL_IMX811_EnableSensor);
    EXPECT_EQ(h.ExecutePowerOnSequence, &SAL_IMX811_X4G3_PowerOnSequence);
    EXPECT_EQ(h.ExecutePowerOffSequence, &SAL_IMX811_X4G3_PowerOffSequence);
    EXPECT_EQ(h.SetMultipleADC, &SAL_IMX811_SetMultipleADC);
    // The X4G3 board's slots, then the USB and ZW ones over them: the probe
    // is the ZW camera's, not the X4G3 board's.
    EXPECT_EQ(h.InitializePowerSequence, &SAL_ZL_X4G3_FF_PowerSequenceInit);
    EXPECT_EQ(h.GetAcquisitionStatus, &SAL_USB_GetAcquisitionStatus);
    EXPECT_EQ(h.GetProbeValue, &SAL_arch_ZW_GetProbeValue);
  }
}

// An unknown model id logs the error and leaves the default table, whose
// every slot answers; a table of null slots would fail every operation.
TEST(Imx811UsbEntry, UnknownModelIdLogsAndLeavesTheDefaults) {
  sal_common_test::BoardCamera cam(sal_common_test::Attributes{kImx811, 2, 6});
  // Start from a zeroed table.
  std::memset(&cam.ctx()->handlers, 0, sizeof(SAL_Handlers));
  cam.dal()->attributes.model_id = 2047;
  const std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { SAL_IMX811_USB_Fill_Handlers(cam.ctx()); });
  EXPECT_NE(log.find("SAL_IMX811_USB_Fill_Handlers Error: Invalid Device Model Name"),
            std::string::npos)
      << log;
  sal_test::ContextPtr fresh = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(fresh.get());
  EXPECT_EQ(std::memcmp(&fresh->handlers, &cam.ctx()->handlers, sizeof(SAL_Handlers)), 0);
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    EXPECT_NE(sal_test::SlotPointer(*cam.ctx(), slot), nullptr) << slot;
  }
}

}  // namespace
}  // namespace test_imx811_bringup_test
