// Bring-up of the IMX927 cameras (Initialize, EnableSensor, DisableSensor,
// the power sequences with their TESTER variants), the standby switch with
// its link training and training check, acquisition start and stop, the
// PRBS31 link test and the USB entry, on a kit board that carries the
// IMX927 board parts: the chip behind the mailbox, the SLVS-EC link model on
// registers 64 and 80, the power-sequence controller, the power stage and
// the supply probes. The handler table is built as the PCIe selects build it
// (PCIe common, then the IMX927 fill); the handlers run on the virtual
// clock.
#include <gtest/gtest.h>

#include <cmath>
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
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/SAL_IMX927_USB_Selects.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx927_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx927_bringup_test {
namespace {

using fakehw::Imx927Board;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kRegControl = SAL_IMX927_REG_CONTROL;  // 64
constexpr uint32_t kRegUpdate = SAL_IMX927_REG_UPDATE;    // 65
constexpr uint32_t kRegLink = SAL_IMX927_REG_LINK;        // 80
constexpr uint32_t kRegSensorPort = SAL_KIT_REG_SENSOR_PORT;  // 66
constexpr uint8_t kOutputPort = fakehw::LensPowerController::kOutputPort;
constexpr uint8_t kDirectionPort = fakehw::LensPowerController::kDirectionPort;
constexpr uint32_t kControllerUsb = 4;

// What a test may vary about its camera. The defaults give the PCIe board with controller type 1
// and the ordinary handlers; the tests name only the fields they change.
struct Setup {
  uint32_t interface_type = imx927_test::kPcieBoard;
  uint32_t controller_type = 1;
  bool tester = false;
  // Runs on the finished default options just before the board parts are installed, so a test can
  // override any of them, such as a link that never locks.
  std::function<void(fakehw::Imx927BoardOptions&)> adjust;
};

// A mono model of the interface type: the USB board 2040, the PCIe board of
// variant 2 2028, any other 2005.
uint32_t ModelOf(uint32_t interface_type) {
  if (interface_type == imx927_test::kUsbBoard) return 2040;
  return interface_type == imx927_test::kPcieBoard2 ? 2028 : 2005;
}

// An IMX927 camera on a board with the IMX927 board parts: the model's
// definition, the table as the PCIe selects build it, and the features in
// the state of an opened camera (imx927_test::Imx927State).
class BringUpCamera {
 public:
  explicit BringUpCamera(const Setup& setup = {})
      : cam_(sal_common_test::Attributes{SAL_IMX927_SENSOR_TYPE, 1, setup.interface_type}) {
    cam_.board().AttachClock(&clock_);
    cam_.dal()->attributes.controller_type = setup.controller_type;
    fakehw::Imx927BoardOptions options = fakehw::Imx927DefaultBoardOptions(
        setup.interface_type == imx927_test::kUsbBoard ? Imx927Board::kUsb : Imx927Board::kPcie);
    // A mono sensor, as the models are.
    fakehw::SetImx927Identity(&options.chip, fakehw::kImx927Id, true);
    if (setup.adjust) setup.adjust(options);
    parts_ = fakehw::InstallImx927BoardParts(
        cam_.board(), kUnit,
        setup.interface_type == imx927_test::kUsbBoard ? Imx927Board::kUsb : Imx927Board::kPcie,
        options);
    // Acquisition start and stop go through these data-stream slots, so they are given test
    // functions before any handler runs.
    cam_.dal()->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    cam_.dal()->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam_.dal()->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;

    SAL_Context* c = ctx();
    const SAL_FillFn definition = SAL_DefinitionFillForModel(ModelOf(setup.interface_type));
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor,
    // hence the expectation followed by an explicit null check.
    EXPECT_NE(definition, nullptr);
    if (definition != nullptr) definition(c);
    // The order decides the table: each fill overwrites slots of the one before it, so the IMX927
    // handlers win over the common ones and the TESTER overrides must come last.
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX927_Fill_Handlers(c);
    if (setup.tester) SAL_IMX927_Override_TESTER_Handlers(c);
    imx927_test::Imx927State(c, setup.interface_type == imx927_test::kPcieBoard2
                                    ? SAL_IMX927_VARIANT_2
                                    : SAL_IMX927_VARIANT_0);
    // The context keeps a pointer to this member, so ArmTimer can later shorten the limit by
    // restarting the same object.
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
    ClearLogs();
  }
  ~BringUpCamera() {
    // SAL_Common_Initialize's allocation.
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    cam_.board().DetachClock();
  }
  // The context points at this object's timer and the board at its clock; a copy would keep
  // pointing into the original.
  BringUpCamera(const BringUpCamera&) = delete;
  BringUpCamera& operator=(const BringUpCamera&) = delete;

  Writes SensorWrites() const { return parts_.chip->WrittenPairs(); }
  std::vector<uint32_t> SensorWritesTo(uint32_t address) const {
    return parts_.chip->ValuesWrittenTo(address);
  }
  std::vector<uint8_t> PortWrites(uint8_t reg) const {
    return parts_.power_controller->PortWrites(reg);
  }
  // Power-stage words written since the last ClearLogs, decoded.
  std::vector<fakehw::PowerStageWord> StageWords() const {
    const std::vector<uint32_t> all = parts_.power_stage->words();
    return fakehw::DecodePowerStageWords(
        std::vector<uint32_t>(all.begin() + static_cast<long>(stage_mark_), all.end()));
  }
  // Where in the board's write log the first (or last) write to a camera
  // register (with value, when not negative) stands; the log's size when
  // there is none.
  size_t WriteAt(uint32_t address, int64_t value = -1, bool last = false) {
    const std::vector<fakehw::Board::Write> log = cam_.board().write_log();
    size_t found = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      const fakehw::Board::Write& w = log[i];
      // The log covers the whole board, so writes to other units are passed over but still count
      // in the positions.
      if (w.unit != kUnit || w.address != address) continue;
      // The value is 64 bits wide so that -1 can mean "any value" without taking away one of the
      // 32-bit register values.
      if (value >= 0 && w.value != static_cast<uint32_t>(value)) continue;
      found = i;
      if (!last) break;
    }
    return found;
  }
  size_t FirstWrite(uint32_t address, int64_t value = -1) { return WriteAt(address, value); }
  size_t LastWrite(uint32_t address) { return WriteAt(address, -1, true); }
  std::vector<uint32_t> CameraWritesTo(uint32_t address) { return cam_.WritesTo(address); }
  uint32_t CameraReg(uint32_t address) const { return cam_.Reg(address); }
  void SetCameraReg(uint32_t address, uint32_t value) { cam_.SetReg(address, value); }
  // Resets the four records together: sensor writes, controller ports, the power-stage mark and
  // the board log. Register contents stay as they are, and so does the training count.
  void ClearLogs() {
    parts_.chip->ClearWrites();
    parts_.power_controller->ClearLog();
    stage_mark_ = parts_.power_stage->words().size();
    cam_.board().ClearLog();
  }
  // Counts from the camera's construction, not from the last ClearLogs, so a test that clears the
  // logs halfway still sees earlier trainings here.
  int Trainings() const { return parts_.link->starts(); }
  // Bit 0 of the standby register decides: 0x61 parks the sensor and 0x60 lets it operate.
  bool InStandby() const { return (parts_.chip->Reg(SAL_IMX927_STANDBY) & 1u) != 0; }
  void ArmTimer(uint32_t ms) { TimeoutTimer_Start(&timer_, ms); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *parts_.chip; }
  const fakehw::Imx927BoardParts& parts() const { return parts_; }

 private:
  // Declared before the camera because members are destroyed in reverse order: the clock outlives
  // the board that was attached to it.
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  fakehw::Imx927BoardParts parts_;
  size_t stage_mark_ = 0;
  TimeoutTimer timer_{};
};

// The sensor program as EnableSensor has to send it: the start group, followed directly by the
// bit-depth group, both from the 12-bit column.
Writes ProgramWrites() {
  Writes out = imx927_test::ProgramRows(SAL_IMX927_GROUP_START, SAL_IMX927_COLUMN_12);
  const Writes depth = imx927_test::ProgramRows(SAL_IMX927_GROUP_BIT_DEPTH, SAL_IMX927_COLUMN_12);
  out.insert(out.end(), depth.begin(), depth.end());
  return out;
}

// The wake-up sequence of variant 0 (0x0426 32 then 32, 0x0432 4 then 4)
// or 2 (34 then 42, 4 then 5).
Writes WakeWrites(bool variant2) {
  return {{0x0C64, 0xC2}, {0x0426, variant2 ? 34u : 32u}, {0x0432, 4},
          {0x0200, 0x60}, {0x0426, variant2 ? 42u : 32u}, {0x0432, variant2 ? 5u : 4u},
          {0x0C64, 0xC0}};
}

// The two writes that end an operating phase: standby on, then 0x0210 from its running value 0x1E
// to 0x1F.
const Writes kPark = {{0x0200, 0x61}, {0x0210, 0x1F}};

// Index of the first occurrence of needle as a contiguous run in hay, or
// hay.size().
size_t FindRun(const Writes& hay, const Writes& needle) {
  // An empty needle counts as not found, so an expected sequence that came out empty cannot pass
  // as a match at index 0.
  if (needle.empty() || needle.size() > hay.size()) return hay.size();
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) return i;
  }
  return hay.size();
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// EnableSensor

// The supply items of the two power-stage tables as (power enable, DAC
// select, channel, volts at the regulator); a DAC item has power enable 0.
struct StageItem {
  // The enable value expected in the word. The rows for the HDR DACs carry 3, because they are
  // sent when the stages are already on, while the DAC rows of the tables carry 0.
  uint32_t power_enable;
  bool dac;
  uint32_t select;
  uint32_t address;
  uint32_t channel;
  double volts;
};

void ExpectStageWords(const std::vector<fakehw::PowerStageWord>& words,
                      const std::vector<StageItem>& expected) {
  // Stops the helper when the lengths differ, as the loop indexes both lists by the same position.
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(words[i].dac_write, expected[i].dac);
    EXPECT_EQ(words[i].power_enable, expected[i].power_enable);
    // A word without a DAC write only switches the enables, so its select, address, channel and
    // voltage are not compared.
    if (!expected[i].dac) continue;
    EXPECT_EQ(words[i].select, expected[i].select);
    EXPECT_EQ(words[i].address, expected[i].address);
    EXPECT_EQ(words[i].channel, expected[i].channel);
    // The voltage is worked back from the DAC code in the word, and a code can only come near the
    // nominal value; 30 mV is the room given.
    EXPECT_NEAR(fakehw::Imx927RegulatorVolts(words[i]), expected[i].volts, 0.03);
  }
}

TEST(Imx927EnableSensor, PowerStagesByControllerTypeThenSuppliesProgramOneTrainingAndStandby) {
  // The HDR DACs follow either table: 0.9 V at address 3, 1.2 V at address 0.
  const StageItem hdr_a = {3, true, 4, 3, 0, 0.9};
  const StageItem hdr_b = {3, true, 4, 0, 0, 1.2};
  struct Case {
    const char* name;
    uint32_t interface_type;
    uint32_t controller_type;
    std::vector<StageItem> stages;
  };
  // Controller type 4 leads to table A with 7 words, type 1 to table B with 9. In both, the DACs
  // are set while the enables are still 0, then the enables go to 1 and to 3, and the two HDR
  // words follow.
  const Case cases[] = {
      {"USB board, table A", imx927_test::kUsbBoard, kControllerUsb,
       {{0, false, 0, 0, 0, 0}, {0, true, 1, 0, 1, 1.2}, {0, true, 1, 0, 4, 3.45},
        {1, false, 0, 0, 0, 0}, {3, false, 0, 0, 0, 0}, hdr_a, hdr_b}},
      {"PCIe board, table B", imx927_test::kPcieBoard, 1,
       {{0, false, 0, 0, 0, 0}, {0, true, 1, 0, 1, 1.3}, {0, true, 1, 0, 2, 3.45},
        {0, true, 1, 0, 4, 3.55}, {0, true, 1, 0, 8, 1.2}, {1, false, 0, 0, 0, 0},
        {3, false, 0, 0, 0, 0}, hdr_a, hdr_b}},
      {"PCIe board of variant 2, table B", imx927_test::kPcieBoard2, 1,
       {{0, false, 0, 0, 0, 0}, {0, true, 1, 0, 1, 1.3}, {0, true, 1, 0, 2, 3.45},
        {0, true, 1, 0, 4, 3.55}, {0, true, 1, 0, 8, 1.2}, {1, false, 0, 0, 0, 0},
        {3, false, 0, 0, 0, 0}, hdr_a, hdr_b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam({.interface_type = c.interface_type, .controller_type = c.controller_type});
    ASSERT_EQ(SAL_IMX927_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);

    ExpectStageWords(cam.StageWords(), c.stages);
    // The sensor board off before the stages, the power-on sequence after
    // them, then the sensor interface on.
    EXPECT_EQ(cam.FirstWrite(kRegControl), cam.FirstWrite(kRegControl, 0x4000));
    // Together with the next two checks this fixes the order: board off, power stages, power
    // sequence, interface on. Comparing the last write of one step with the first of the next
    // rules out any overlap.
    EXPECT_LT(cam.FirstWrite(kRegControl, 0x4000), cam.FirstWrite(SAL_KIT_REG_POWER_STAGE));
    EXPECT_LT(cam.LastWrite(SAL_KIT_REG_POWER_STAGE),
              cam.FirstWrite(SAL_KIT_REG_POWER_SEQUENCE));
    EXPECT_LT(cam.LastWrite(SAL_KIT_REG_POWER_SEQUENCE), cam.FirstWrite(kRegControl, 0x801));
    // The supplies come up one bit at a time: all off, then bit 2, then bit 0 in addition.
    EXPECT_EQ(cam.PortWrites(kOutputPort), (std::vector<uint8_t>{0x00, 0x04, 0x05}));
    // Nothing reaches the sensor before its interface is on.
    EXPECT_LT(cam.FirstWrite(kRegControl, 0x801), cam.FirstWrite(kRegSensorPort));

    // The program (both groups, 12 bits) first; one training after the
    // wake-up; 0x0210 running, then back to standby.
    const Writes writes = cam.SensorWrites();
    const Writes program = ProgramWrites();
    ASSERT_GE(writes.size(), program.size());
    // Only the start of the log is compared with the program, since further sensor writes may
    // follow it before the wake-up.
    EXPECT_TRUE(std::equal(program.begin(), program.end(), writes.begin()));
    const bool variant2 = c.interface_type == imx927_test::kPcieBoard2;
    const size_t wake = FindRun(writes, WakeWrites(variant2));
    ASSERT_LT(wake, writes.size());
    EXPECT_GT(wake, program.size());
    // Skips the seven wake-up writes. What remains must be exactly the running value and the two
    // parking writes, so a second wake-up or a stray write fails here.
    Writes tail(writes.begin() + static_cast<long>(wake + 7), writes.end());
    EXPECT_EQ(tail, (Writes{{0x0210, 0x1E}, {0x0200, 0x61}, {0x0210, 0x1F}}));
    EXPECT_EQ(cam.Trainings(), 1);
    EXPECT_TRUE(cam.InStandby());
    // Standby clears the training start and the trained bit; eight lanes.
    EXPECT_EQ(cam.CameraReg(kRegControl) & (SAL_IMX927_CONTROL_TRAIN | SAL_IMX927_CONTROL_TRAINED),
              0u);
    EXPECT_EQ(cam.CameraReg(kRegLink) & 0x7u, 3u);
  }
}

TEST(Imx927EnableSensor, WithoutRegisterAccessAnswersMinus1003AndTouchesNothing) {
  BringUpCamera cam;
  DAL_Context* dal = cam.ctx()->DAL_context;
  // Removed after the camera is complete, so only the handler under test meets the missing slot.
  // It has to notice before its first step: neither a "Fatal" line nor a single board write is
  // accepted.
  dal->handlers.SetReg = nullptr;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_EnableSensor(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.find("Fatal"), std::string::npos) << log;
  EXPECT_EQ(cam.board().write_count(), 0u);
}

// ---------------------------------------------------------------------------
// Standby, training and the training check

TEST(Imx927Training, AttemptsMessagesAndEndStateByTheAttemptThatLocks) {
  struct Case {
    const char* name;
    int lock_on;  // 0: never
    int32_t result;
    int starts;
    const char* success;  // null: no success message
  };
  // A camera that locks on the third start has failed twice, and the success message counts those
  // failures, hence "after 2 attempts". A lock on the first start needs no retrain and stays
  // silent. Without a lock, six starts are made.
  const Case cases[] = {
      {"never", 0, GC_ERR_TIMEOUT, 6, nullptr},
      {"third", 3, GC_ERR_SUCCESS, 3, "Retrain successful after 2 attempts"},
      {"first", 1, GC_ERR_SUCCESS, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam({.adjust = [&](fakehw::Imx927BoardOptions& o) {
      if (c.lock_on == 0) {
        o.link.lock = fakehw::SlvsEcLink::Lock::kNever;
      } else {
        o.link.lock_after_starts = c.lock_on;
      }
    }});
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { r = SAL_IMX927_SetSensorStandby(cam.ctx(), 0x60); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(cam.Trainings(), c.starts);
    // One retrain message per failed attempt, numbered from 1 in order.
    const int failed = c.result == GC_ERR_SUCCESS ? c.starts - 1 : c.starts;
    // Each search begins at the previous hit, so the messages must appear in ascending order and
    // not merely exist.
    size_t at = 0;
    for (int n = 1; n <= failed; ++n) {
      const std::string line = "Retrain " + std::to_string(n) + " started";
      const size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << log;
      if (found != std::string::npos) at = found;
    }
    // For "third" this is two start messages plus the success message, 3 in all. The final failure
    // line is not counted, because "Error" stands between the function name and "Retrain" there.
    EXPECT_EQ(Count(log, "SAL_IMX927_SetSensorStandby: Retrain "), static_cast<size_t>(failed) +
                                                                     (c.success ? 1u : 0u));
    EXPECT_EQ(log.find("Retrain " + std::to_string(failed + 1) + " started"), std::string::npos);
    if (c.success != nullptr) {
      EXPECT_NE(log.find(c.success), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("successful"), std::string::npos) << log;
    }
    const bool exhausted = c.result != GC_ERR_SUCCESS;
    EXPECT_EQ(log.find("SAL_IMX927_SetSensorStandby Error: Retrain failed after 6 attempts") !=
                  std::string::npos,
              exhausted)
        << log;
    // Every wake-up is followed by a training start; every failed one by
    // the return to standby (0x0210 running, bit 13 cleared, standby).
    EXPECT_EQ(cam.SensorWritesTo(0x0C64).size(), 2u * static_cast<size_t>(c.starts));
    // A failed attempt writes 0x0200 twice, 0x60 to wake and 0x61 to park, and the one that locks
    // only once: "third" gives 2 * 2 + 1 = 5, "never" 12.
    EXPECT_EQ(cam.SensorWritesTo(0x0200).size(), 2u * static_cast<size_t>(failed) +
                                                     static_cast<size_t>(c.starts - failed));
    EXPECT_EQ(cam.InStandby(), exhausted);
    const uint32_t control = cam.CameraReg(kRegControl);
    // The start bit has to stay set while the link is in use; after the last failed attempt the
    // return to standby has cleared it.
    EXPECT_EQ((control & SAL_IMX927_CONTROL_TRAIN) != 0, !exhausted);
    // The trained bit rides along from the second start on.
    EXPECT_EQ((control & SAL_IMX927_CONTROL_TRAINED) != 0, c.starts > 1);
  }
}

TEST(Imx927Training, StandbyClearsTheTrainingBitsAndParksTheSensor) {
  BringUpCamera cam;
  ASSERT_EQ(SAL_IMX927_SetSensorStandby(cam.ctx(), 0x60), GC_ERR_SUCCESS);
  ASSERT_FALSE(cam.InStandby());
  // The rest of register 64 as it stands while the sensor runs. Standby must write the register
  // once, with exactly these bits kept.
  const uint32_t other_bits = cam.CameraReg(kRegControl) &
                              ~(SAL_IMX927_CONTROL_TRAIN | SAL_IMX927_CONTROL_TRAINED);
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX927_SetSensorStandby(cam.ctx(), 0x61), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWritesTo(kRegControl), std::vector<uint32_t>{other_bits});
  EXPECT_EQ(cam.SensorWrites(), kPark);
  EXPECT_TRUE(cam.InStandby());
  // Still the training of the wake-up above; going into standby starts none.
  EXPECT_EQ(cam.Trainings(), 1);
}

TEST(Imx927Training, ReceiverNeverReadyFailsTheCheckWithItsWarnings) {
  BringUpCamera cam({.adjust = [](fakehw::Imx927BoardOptions& o) { o.link.never_ready = true; }});
  // The sensor operates, so a training start locks; the receiver never
  // reports ready.
  ASSERT_EQ(SAL_Kit_WriteSensorRegister(cam.ctx(), 0x0200, 0x60), GC_ERR_SUCCESS);
  cam.SetCameraReg(kRegControl, 0);
  // The training is started by hand instead of through SetSensorStandby, so the check runs once on
  // its own, without the retries around it.
  ASSERT_TRUE(cam.board().WriteReg(kUnit, kRegControl, SAL_IMX927_CONTROL_TRAIN));
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_CheckTrainResult(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_TIMEOUT);
  // The link did lock, so the wait for the lock must not complain; the two warnings below belong
  // to the receiver that never gets ready.
  EXPECT_EQ(log.find("Training timeout"), std::string::npos) << log;
  EXPECT_NE(log.find("SAL_IMX927_CheckTrainResult Warning: GTP ready timeout"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SAL_IMX927_CheckTrainResult Warning: Train timeout"), std::string::npos)
      << log;
}

TEST(Imx927Training, DisabledSensorAccessSucceedsEveryCheckWithoutReads) {
  // Reads of registers 64 and 80 fail: a check that read would answer the
  // failure.
  BringUpCamera reading;
  // The count is high enough that a check which polls the registers keeps meeting the failure
  // instead of getting past it.
  reading.board().FailNext(kUnit, kRegControl, fakehw::Board::Access::kRead, 1000);
  reading.board().FailNext(kUnit, kRegLink, fakehw::Board::Access::kRead, 1000);
  {
    imx927_test::Quiet quiet;
    // The counter-test: with sensor access enabled the same failing reads do reach the result.
    // Only this makes the success below proof that nothing was read.
    EXPECT_NE(SAL_IMX927_CheckTrainResult(reading.ctx()), GC_ERR_SUCCESS);
  }

  // Here the link never locks and the reads fail as well, so success can only come from the
  // disabled-access flag.
  BringUpCamera cam({.adjust = [](fakehw::Imx927BoardOptions& o) {
    o.link.lock = fakehw::SlvsEcLink::Lock::kNever;
  }});
  cam.ctx()->sensor_init_disabled = 1;
  cam.board().FailNext(kUnit, kRegControl, fakehw::Board::Access::kRead, 1000);
  cam.board().FailNext(kUnit, kRegLink, fakehw::Board::Access::kRead, 1000);
  EXPECT_EQ(SAL_IMX927_CheckTrainResult(cam.ctx()), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------------------
// DisableSensor and the power sequences

TEST(Imx927DisableSensor, StandbyBoardOffTriggeredRunStoppedSuppliesOffHdrZeroStagesOff) {
  BringUpCamera cam;
  // Bit 0 set marks a triggered run in progress. Disabling must write 0x2, which clears that bit
  // and keeps bit 1.
  cam.SetCameraReg(kRegUpdate, 0x3);
  ASSERT_EQ(SAL_IMX927_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), kPark);
  // The sensor can only be parked while its board is still on, so its last port write has to come
  // before the value that switches the board off.
  EXPECT_LT(cam.LastWrite(kRegSensorPort), cam.FirstWrite(kRegControl, 0x4000));
  EXPECT_EQ(cam.CameraWritesTo(kRegUpdate), std::vector<uint32_t>{0x2});
  EXPECT_LT(cam.FirstWrite(kRegControl, 0x4000), cam.FirstWrite(kRegUpdate));
  EXPECT_LT(cam.FirstWrite(kRegUpdate), cam.FirstWrite(SAL_KIT_REG_POWER_SEQUENCE));
  // The reverse of the power-on order: bit 0 goes first, leaving 0x04, then bit 2.
  EXPECT_EQ(cam.PortWrites(kOutputPort), (std::vector<uint8_t>{0x04, 0x00}));
  EXPECT_LT(cam.LastWrite(SAL_KIT_REG_POWER_SEQUENCE), cam.FirstWrite(SAL_KIT_REG_POWER_STAGE));
  // The HDR DACs go to 0 V while the enables are still 3, address 0 before address 3, which
  // reverses the order used on power-up. Only then does the last word switch the stages off.
  ExpectStageWords(cam.StageWords(),
                   {{3, true, 4, 0, 0, 0.0}, {3, true, 4, 3, 0, 0.0}, {0, false, 0, 0, 0, 0}});

  // A triggered run already stopped is not written again.
  BringUpCamera idle;
  // With bit 0 already clear there is nothing to stop, so no write to the register is expected.
  idle.SetCameraReg(kRegUpdate, 0x2);
  ASSERT_EQ(SAL_IMX927_DisableSensor(idle.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(idle.CameraWritesTo(kRegUpdate).empty());
}

// A failed step of the power-down does not keep the supplies on: the rest
// still runs, and the first failure's code is the answer.
TEST(Imx927DisableSensor, AFailedStepStillSwitchesTheSuppliesOff) {
  struct Case {
    const char* name;
    uint32_t reg;
  };
  const Case cases[] = {
      {"standby", kRegControl},  // the first write of 64: the sensor into standby
      {"triggered run", kRegUpdate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam;
    KvLogQuietScope quiet;
    cam.SetCameraReg(kRegUpdate, 0x3);
    // Only one write is made to fail, so the later steps can work and the test can see whether
    // they were still attempted.
    cam.board().FailNext(kUnit, c.reg, fakehw::Board::Access::kWrite);
    EXPECT_NE(SAL_IMX927_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
    // The same port and stage histories as for a power-down without a fault.
    EXPECT_EQ(cam.PortWrites(kOutputPort), (std::vector<uint8_t>{0x04, 0x00}));
    ExpectStageWords(cam.StageWords(),
                     {{3, true, 4, 0, 0, 0.0}, {3, true, 4, 3, 0, 0.0}, {0, false, 0, 0, 0, 0}});
  }
}

TEST(Imx927PowerSequences, ControllerHistoriesOfTheFourSequences) {
  struct Case {
    const char* name;
    int32_t (*sequence)(SAL_Context*);
    std::vector<uint8_t> output;
    std::vector<uint8_t> direction;
  };
  // Each step changes one bit. The TESTER run goes on from 0x04 with bit 7 (0x84), bit 1 (0x86),
  // bit 0 (0x87) and bit 6 (0xC7), and its power-off takes them away in reverse order. The
  // direction port is written by the power-on sequences alone.
  const Case cases[] = {
      {"power on", &SAL_IMX927_PowerOnSequence, {0x00, 0x04, 0x05}, {0x00}},
      {"power off", &SAL_IMX927_PowerOffSequence, {0x04, 0x00}, {}},
      {"TESTER power on", &SAL_IMX927_TESTER_PowerOnSequence,
       {0x00, 0x04, 0x84, 0x86, 0x87, 0xC7}, {0x00}},
      {"TESTER power off", &SAL_IMX927_TESTER_PowerOffSequence,
       {0x87, 0x86, 0x84, 0x04, 0x00}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam;
    ASSERT_EQ(c.sequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.PortWrites(kOutputPort), c.output);
    EXPECT_EQ(cam.PortWrites(kDirectionPort), c.direction);
  }
}

TEST(Imx927PowerSequences, PowerOnReadsTheSupplyBackAndRestoresTheProbeSelector) {
  BringUpCamera cam;
  // 7 is neither of the probes 0 and 1 that the sequence selects for its read-back, so a selector
  // that was not restored would show.
  cam.def().ProbeSelector.value = 7;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_PowerOnSequence(cam.ctx()); });
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ProbeSelector.value, 7u);
  // Probe 1 is the voltage, probe 0 the current; the supply is on.
  const size_t at = log.find("SAL_IMX927_PowerOnSequence Read values: ");
  ASSERT_NE(at, std::string::npos) << log;
  float volts = 0.0f;
  float amps = 0.0f;
  // Both numbers must be parsed; with fewer conversions the comparison below would work on the
  // initial zeros.
  ASSERT_EQ(std::sscanf(log.c_str() + at, "SAL_IMX927_PowerOnSequence Read values: %fV %fA",
                        &volts, &amps),
            2)
      << log;
  cam.def().ProbeSelector.value = 1;
  // Probes the same supply again through the handler table and compares it with the voltage in the
  // log line. The start value -1 cannot pass for a reading.
  float probe_volts = -1.0f;
  ASSERT_EQ(cam.slots().GetProbeValue(cam.ctx(), &probe_volts), GC_ERR_SUCCESS);
  EXPECT_NEAR(volts, probe_volts, 0.006);
  // Two zero readings would agree with each other, so the supply must also be seen to be on.
  EXPECT_GT(volts, 0.0f);
}

TEST(Imx927PowerSequences, TesterSelectsRunTheirSequencesThroughEnableAndDisable) {
  BringUpCamera cam({.tester = true});
  // Shows that the TESTER override has taken effect on the table before the sequences are judged.
  ASSERT_EQ(cam.slots().SetTriggerMode, &SAL_Common_SetTriggerMode);
  ASSERT_EQ(SAL_IMX927_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  // EnableSensor itself is the ordinary handler, yet the port shows the TESTER history: it runs
  // the power sequence through the handler table, not by a direct call.
  EXPECT_EQ(cam.PortWrites(kOutputPort), (std::vector<uint8_t>{0x00, 0x04, 0x84, 0x86, 0x87, 0xC7}));
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX927_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.PortWrites(kOutputPort), (std::vector<uint8_t>{0x87, 0x86, 0x84, 0x04, 0x00}));
}

// ---------------------------------------------------------------------------
// Initialize

TEST(Imx927Initialize, LinkVariantAndLimitsByInterfaceType) {
  struct Case {
    uint32_t interface_type;
    uint32_t variant;
    bool error;
  };
  // An interface type without a variant is logged as an error, but Initialize still succeeds and
  // the variant stays at the 5 planted below.
  const Case cases[] = {
      {imx927_test::kUsbBoard, SAL_IMX927_VARIANT_0, false},
      {imx927_test::kPcieBoard, SAL_IMX927_VARIANT_0, false},
      {imx927_test::kPcieBoard2, SAL_IMX927_VARIANT_2, false},
      {7, 5, true},  // keeps what the context holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_type);
    BringUpCamera cam({.interface_type = c.interface_type});
    SAL_Context* ctx = cam.ctx();
    // Only the steps that do not reach the sensor.
    ctx->sensor_init_disabled = 1;
    // This and the next lines plant values that differ from the expected ones, so the checks after
    // the call prove that Initialize set them and that they were not left over from the
    // constructor.
    ctx->sensor_interface_variant = 5;
    ctx->sensor_mode_table = nullptr;
    ctx->sensor_mode_count = 0;
    ctx->slvs_ec_line_length = 0;
    cam.def().SensorOutputChannelCount.value = 2;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_Initialize(ctx); });
    EXPECT_EQ(r, GC_ERR_SUCCESS) << log;
    EXPECT_EQ(ctx->sensor_interface_variant, c.variant);
    EXPECT_EQ(log.find("SAL_IMX927_Initialize Error: Invalid Interface Type") != std::string::npos,
              c.error);
    EXPECT_NE(log.find("SAL_IMX927_Initialize finished"), std::string::npos);
    EXPECT_EQ(log.find("Enabling frame buffer") != std::string::npos,
              c.interface_type == imx927_test::kUsbBoard);
    const SAL_CameraDefinition& d = cam.def();
    EXPECT_EQ(d.SensorOutputChannelCount.value, 8u);
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, 8.5728931f);
    EXPECT_FLOAT_EQ(d.SensorLinePeriod.max, 762.98749f);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 4095u);
    EXPECT_EQ(ctx->sensor_mode_table, SAL_IMX927_BinDec);
    EXPECT_EQ(ctx->sensor_mode_count, 10u);
    EXPECT_EQ(ctx->slvs_ec_line_length, 10272u);
    // Nothing reached the sensor or its supplies.
    EXPECT_TRUE(cam.SensorWrites().empty());
    EXPECT_TRUE(cam.PortWrites(kOutputPort).empty());
  }
}

TEST(Imx927Initialize, StartedSensorIsDisabledFirstThenEnabledTrainedAndIdentified) {
  // The model starts as a sensor that is already running, which is what makes Initialize power it
  // down before the bring-up.
  BringUpCamera cam({.adjust = [](fakehw::Imx927BoardOptions& o) { o.sensor_started = true; }});
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_Initialize(cam.ctx()); });
  ASSERT_EQ(r, GC_ERR_SUCCESS) << log;
  // The power-off sequence before the power-on one.
  const std::vector<uint8_t> port = cam.PortWrites(kOutputPort);
  // Keeps begin() + 5 within the vector.
  ASSERT_GE(port.size(), 5u);
  // 0x04 and 0x00 are the power-off sequence; 0x00, 0x04 and 0x05 are the power-on sequence after
  // it.
  EXPECT_EQ(std::vector<uint8_t>(port.begin(), port.begin() + 5),
            (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x04, 0x05}));
  EXPECT_EQ(cam.Trainings(), 1);
  EXPECT_TRUE(cam.InStandby());
  EXPECT_NE(log.find("SAL_IMX927_Initialize finished"), std::string::npos);
}

TEST(Imx927Initialize, StuckControllerOrPowerStageFailsWithMinus1011) {
  struct Case {
    const char* name;
    std::function<void(fakehw::Imx927BoardOptions&)> adjust;
  };
  // Each case blocks a different wait: the controller that stays busy holds up a power sequence,
  // the stage that never reports done holds up the stage words.
  const Case cases[] = {
      {"controller", [](fakehw::Imx927BoardOptions& o) { o.controller.stuck_busy = true; }},
      {"power stage", [](fakehw::Imx927BoardOptions& o) { o.power_stage.never_done = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam({.adjust = c.adjust});
    // Restarts the operation timer with 50 ms in place of the constructor's 5000, so the blocked
    // wait ends early.
    cam.ArmTimer(50);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_Initialize(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
    EXPECT_EQ(log.find("SAL_IMX927_Initialize finished"), std::string::npos);
    // A failed supply step must end the bring-up before the link is ever trained.
    EXPECT_EQ(cam.Trainings(), 0);
  }
}

// ---------------------------------------------------------------------------
// Acquisition

TEST(Imx927Acquisition, StartTrainsAndRunsStopParks) {
  BringUpCamera cam;
  ASSERT_EQ(SAL_IMX927_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Trainings(), 1);
  EXPECT_FALSE(cam.InStandby());
  // The output control comes last, after the wake-up and the training, so the sensor starts to
  // send only when the link is up.
  EXPECT_EQ(cam.SensorWrites().back(), (std::pair<uint32_t, uint32_t>{0x0210, 0x1E}));
  // The triggered-run register belongs to the triggered mode; in the normal mode a start leaves it
  // alone.
  EXPECT_TRUE(cam.CameraWritesTo(kRegUpdate).empty());
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX927_AcquisitionStop(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWrites(), kPark);
  EXPECT_TRUE(cam.InStandby());
}

TEST(Imx927Acquisition, CameraPatternGeneratorLeavesTheSensorAlone) {
  // Stop and abort must behave alike here, so the whole run is repeated for each of them on a new
  // camera.
  for (auto end : {&SAL_IMX927_AcquisitionStop, &SAL_IMX927_AcquisitionAbort}) {
    BringUpCamera cam;
    cam.ctx()->fpga_test_pattern = 11;
    ASSERT_EQ(SAL_IMX927_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(end(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_TRUE(cam.SensorWrites().empty());
    // FirstWrite answers the log's size when it finds nothing, so equality with the write count
    // means that the sensor port was never written.
    EXPECT_EQ(cam.FirstWrite(kRegSensorPort), cam.board().write_count());
    EXPECT_EQ(cam.Trainings(), 0);
    EXPECT_TRUE(cam.InStandby());
  }
}

TEST(Imx927Acquisition, TriggeredModeSetsAndClearsItsRunBits) {
  for (auto end : {&SAL_IMX927_AcquisitionStop, &SAL_IMX927_AcquisitionAbort}) {
    BringUpCamera cam;
    cam.ctx()->sensor_operating_mode = SAL_IMX927_MODE_TRIGGERED;
    // Bit 1 is set beforehand, so the later 0x3 and 0x2 show that start and stop change bit 0
    // alone.
    cam.SetCameraReg(kRegUpdate, 0x2);
    ASSERT_EQ(SAL_IMX927_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kRegUpdate), 0x3u);
    uint32_t control = cam.CameraReg(kRegControl);
    EXPECT_NE(control & SAL_IMX927_CONTROL_TRIGGER_RUN, 0u);
    // In triggered mode the training start bit is not left set after the start.
    EXPECT_EQ(control & SAL_IMX927_CONTROL_TRAIN, 0u);

    // Set by hand, since the start left it clear; otherwise the check that stop and abort clear it
    // would prove nothing.
    cam.SetCameraReg(kRegControl, control | SAL_IMX927_CONTROL_TRAIN);
    ASSERT_EQ(end(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kRegUpdate), 0x2u);
    control = cam.CameraReg(kRegControl);
    EXPECT_EQ(control & (SAL_IMX927_CONTROL_TRIGGER_RUN | SAL_IMX927_CONTROL_TRAIN), 0u);
    EXPECT_TRUE(cam.InStandby());
  }
}

// A start that fails after the stream started, or after the sensor woke,
// leaves no acquisition behind: acquisition enable off, the stream aborted,
// acquisition_running clear, the sensor parked and the triggered run bits
// back to stopped; the failed step's code is the answer.
TEST(Imx927Acquisition, AFailedStartLeavesNoAcquisitionBehind) {
  // The board writes to the sensor port of a start that succeeds: the last
  // one belongs to the output-control write that follows the stream start.
  size_t port_writes = 0;
  {
    BringUpCamera good;
    ASSERT_EQ(SAL_IMX927_AcquisitionStart(good.ctx()), GC_ERR_SUCCESS);
    // Measured on a good start instead of written as a number, so a longer or shorter wake-up
    // sequence does not move the fault to another write.
    port_writes = good.CameraWritesTo(kRegSensorPort).size();
    ASSERT_GT(port_writes, 0u);
  }
  struct Case {
    const char* name;
    bool triggered;
    uint32_t reg;
    int skip;  // accepted writes to reg before the one that fails
  };
  // Accepting all port writes but one makes the last one fail: if a good start made 40, then 39
  // pass and the 40th is refused. The other two cases fail on the first write to their register.
  const Case cases[] = {
      {"sensor output control", false, kRegSensorPort, static_cast<int>(port_writes) - 1},
      {"triggered run", true, kRegUpdate, 0},
      {"acquisition enable", false, SAL_REG_ACQUISITION_CONTROL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BringUpCamera cam;
    KvLogQuietScope quiet;
    if (c.triggered) {
      cam.ctx()->sensor_operating_mode = SAL_IMX927_MODE_TRIGGERED;
      cam.SetCameraReg(kRegUpdate, 0x2);
    }
    // Armed after the mode and register 65 have been prepared, so the count covers only the writes
    // of the start itself.
    cam.board().FailAfter(kUnit, c.reg, fakehw::Board::Access::kWrite, c.skip);
    EXPECT_NE(SAL_IMX927_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->acquisition_running, 0);
    EXPECT_EQ(cam.CameraReg(SAL_REG_ACQUISITION_CONTROL) & 1u, 0u);
    const std::vector<uint32_t> stream = cam.CameraWritesTo(SAL_REG_STREAM_CONTROL);
    ASSERT_FALSE(stream.empty());
    // Other stream writes may come before it, but the last word has to be the abort.
    EXPECT_EQ(stream.back(), 1u);  // abort
    EXPECT_TRUE(cam.InStandby());
    if (c.triggered) {
      EXPECT_EQ(cam.CameraReg(kRegUpdate), 0x2u);
      EXPECT_EQ(cam.CameraReg(kRegControl) & SAL_IMX927_CONTROL_TRIGGER_RUN, 0u);
    }
    // The same start once the step works runs the acquisition.
    ASSERT_EQ(SAL_IMX927_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->acquisition_running, 1);
    EXPECT_FALSE(cam.InStandby());
  }
}

// ---------------------------------------------------------------------------
// PRBS31

TEST(Imx927Prbs31, OnWakesWaitsForTheLockThenStartsThePatternAndResetsTheReceiver) {
  // The register contents are planted to tell overwriting from changing single bits: 0x0A64 goes
  // from 0xFF to 0x0C as a whole, while 0x0C01 goes from 0x41 to 0x45, which adds bit 2 and keeps
  // the rest.
  BringUpCamera cam;
  cam.chip().SetReg(0x0A64, 0xFF);
  // The value the lock wait is looking for; with 0x00 here the call runs into the timer, as the
  // next test shows.
  cam.chip().SetReg(0x0BD7, 0x10);
  cam.chip().SetReg(0x0C01, 0x41);
  cam.SetCameraReg(kRegLink, 0x1B);
  ASSERT_EQ(SAL_IMX927_EnablePRBS31(cam.ctx(), 1), GC_ERR_SUCCESS);
  Writes expected = {{0x0A64, 0x0C}};
  const Writes wake = WakeWrites(false);
  expected.insert(expected.end(), wake.begin(), wake.end());
  // The pattern registers follow the wake-up. 0x0C2B is written twice, first 0x06 and at the very
  // end 0x86, so its bit 7 is set only when all the others are in place.
  const Writes pattern = {{0x0C01, 0x45}, {0x0C25, 0x06}, {0x0C28, 0x66}, {0x0C29, 0x66},
                          {0x0C2A, 0x66}, {0x0C2B, 0x06}, {0x0BC0, 0x00}, {0x0BC1, 0x00},
                          {0x0D44, 0x0C}, {0x0C2B, 0x86}};
  expected.insert(expected.end(), pattern.begin(), pattern.end());
  EXPECT_EQ(cam.SensorWrites(), expected);
  // The receiver reset is a pulse on bit 6: 0x1B becomes 0x5B and then 0x1B again, so the planted
  // link settings survive.
  EXPECT_EQ(cam.CameraWritesTo(kRegLink), (std::vector<uint32_t>{0x5B, 0x1B}));
}

TEST(Imx927Prbs31, NoLockTimesOutAtTheOperationTimer) {
  BringUpCamera cam;
  cam.chip().SetReg(0x0BD7, 0x00);
  // A short limit, as the lock wait has no other end when the lock bit never appears.
  cam.ArmTimer(20);
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_IMX927_EnablePRBS31(cam.ctx(), 1); });
  EXPECT_EQ(r, GC_ERR_TIMEOUT);
  // The lock wait or the mailbox read inside it meets the expired timer.
  EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
  // Without the lock neither the pattern is started nor the receiver reset.
  EXPECT_TRUE(cam.SensorWritesTo(0x0C01).empty());
  EXPECT_TRUE(cam.CameraWritesTo(kRegLink).empty());
}

TEST(Imx927Prbs31, OffClearsThePatternAndParksTheSensor) {
  BringUpCamera cam;
  ASSERT_EQ(SAL_IMX927_EnablePRBS31(cam.ctx(), 0), GC_ERR_SUCCESS);
  // The registers written for the pattern are cleared in exactly the reverse order, from 0x0C2B
  // back to 0x0A64. The last three writes are those of a return to standby. All of it is sent even
  // though the pattern was never on.
  const Writes expected = {{0x0C2B, 0x00}, {0x0D44, 0x00}, {0x0BC1, 0xFF}, {0x0BC0, 0xFF},
                           {0x0C2B, 0x00}, {0x0C2A, 0x00}, {0x0C29, 0x00}, {0x0C28, 0x00},
                           {0x0C25, 0x00}, {0x0C01, 0x00}, {0x0A64, 0x00}, {0x0210, 0x1E},
                           {0x0200, 0x61}, {0x0210, 0x1F}};
  EXPECT_EQ(cam.SensorWrites(), expected);
  // Only switching the pattern on resets the receiver.
  EXPECT_TRUE(cam.CameraWritesTo(kRegLink).empty());
}

// ---------------------------------------------------------------------------
// The USB entry

TEST(Imx927UsbEntry, ModelIdPicksTheSelect) {
  struct Case {
    uint32_t model_id;
    SAL_FillFn select;
    const char* name;
  };
  const Case cases[] = {
      {2040, &SAL_IMX927_2040_FillSalHandlers, "ZW-IMX927-2040"},
      {2041, &SAL_IMX927_2041_FillSalHandlers, "ZW-IMX927-2041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    // A bare board camera and not BringUpCamera, because here the entry itself has to load the
    // definition and the table.
    sal_common_test::BoardCamera cam(
        sal_common_test::Attributes{SAL_IMX927_SENSOR_TYPE, 1, imx927_test::kUsbBoard});
    // The entry takes the model id from the attributes, so it must be set before the call.
    cam.dal()->attributes.model_id = c.model_id;
    SAL_IMX927_USB_Fill_Handlers(cam.ctx());
    const SAL_Handlers& h = cam.slots();
    // The slot records which select filled the table, and the model name checked next shows that
    // its definition was loaded too.
    EXPECT_EQ(h.FillSalHandlers, c.select);
    EXPECT_STREQ(cam.def().DeviceModelName.text, c.name);
    EXPECT_EQ(h.Initialize, &SAL_IMX927_Initialize);
    EXPECT_EQ(h.ExecutePowerOnSequence, &SAL_IMX927_PowerOnSequence);
    EXPECT_EQ(h.SetTriggerMode, &SAL_IMX927_SetTriggerMode);
    // The PCIe board's probe selector stays; the ZW probe and the USB
    // acquisition status come last.
    EXPECT_EQ(h.SetProbeSelector, &SAL_ZL_X4G3_FF_SetProbeSelector);
    EXPECT_EQ(h.GetProbeValue, &SAL_arch_ZW_GetProbeValue);
    EXPECT_EQ(h.GetAcquisitionStatus, &SAL_USB_GetAcquisitionStatus);
  }
}

// An unknown model id logs the error and leaves the default table, whose
// every slot answers; a table of null slots would fail every operation.
TEST(Imx927UsbEntry, UnknownModelIdLogsAndLeavesTheDefaults) {
  sal_common_test::BoardCamera cam(
      sal_common_test::Attributes{SAL_IMX927_SENSOR_TYPE, 1, imx927_test::kUsbBoard});
  // Starts from null slots, so whatever is in the table afterwards was put there by the call.
  std::memset(&cam.ctx()->handlers, 0, sizeof(SAL_Handlers));
  // The first id after the two known ones, 2040 and 2041.
  cam.dal()->attributes.model_id = 2042;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { SAL_IMX927_USB_Fill_Handlers(cam.ctx()); });
  EXPECT_NE(log.find("SAL_IMX927_USB_Fill_Handlers Error: Invalid Device Model Name"),
            std::string::npos)
      << log;
  sal_test::ContextPtr fresh = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(fresh.get());
  // Comparing the whole table with a fresh default fill also catches a slot that an IMX927 fill
  // had changed before the error.
  EXPECT_EQ(std::memcmp(&fresh->handlers, &cam.ctx()->handlers, sizeof(SAL_Handlers)), 0);
  // Checked on its own because equality with the defaults would also hold if both tables lacked
  // the same slot.
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    EXPECT_NE(sal_test::SlotPointer(*cam.ctx(), slot), nullptr) << slot;
  }
}

}  // namespace
}  // namespace test_imx927_bringup_test
