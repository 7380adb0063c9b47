// The IMX927 sensor board's parts as the kit carries them: the training on
// register 64 bit 13 and the receiver on 80, the sensor behind 66 with its
// standby, temperature start and identity, the power-sequence controller on
// 84 and the power stage on 76, on a bare board as a sensor-layer unit test
// uses them, on the eight PCIe cameras through the PCIe back end and on the
// USB ZW cameras 2040 and 2041 through the ZW back end's register requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/fake_hw_kit_tests/kit_board.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx4xx.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"
#include "tests/support/fake_hw_kit_tests/kit_zw_dal.h"

namespace test_kit_imx927_test {
namespace {

using fakehw::Board;
using fakehw::Imx927Board;
using fakehw::Imx927BoardOptions;
using fakehw::Imx927BoardParts;
using fakehw::SlvsEcLink;

// The camera logic as the sensor layer names it.
constexpr uint32_t kUnit = 4;
constexpr uint32_t kReg64 = 64;
constexpr uint32_t kReg80 = 80;
constexpr uint32_t kPort = 66;
constexpr uint32_t kController = 84;
constexpr uint32_t kStage = 76;
constexpr uint32_t kFrameBuffer = 74;
constexpr uint32_t kTraining = 1u << 13;
constexpr uint32_t kStarted = 1u << 0;
constexpr uint32_t kBit8 = 1u << 8;
constexpr uint32_t kReady = 1u << 6;
constexpr uint32_t kLaneBits = 0x3Fu;
constexpr int kAttempts = 6;
// The enable word of a type-2 frame buffer (size word 0xFA0000).
constexpr uint32_t kFrameBufferStart = 1u | 0xFA0000u << 1;

// Camera register accesses on the bare board (unit kUnit).
constexpr auto& Read = fakehw_kit_tests::UnitRead;
constexpr auto& Write = fakehw_kit_tests::UnitWrite;
static_assert(kUnit == fakehw_kit_tests::kCameraUnit);

// Sensor accesses in the standard dialect of the port register, as the IMX
// common mailbox makes them.
void SensorWrite(Board& board, uint32_t address, uint8_t value) {
  Write(board, kPort, address << 8 | value);
}
uint8_t SensorRead(Board& board, uint32_t address) {
  Write(board, kPort, (address | 0x8000u) << 8);
  return static_cast<uint8_t>(Read(board, kPort));
}

// A controller port write as the power sequences make it: the command, then
// reads until bit 31 clears (false when it never does).
bool ControllerWrite(Board& board, uint8_t port, uint8_t value) {
  Write(board, kController, 0x80000070u | uint32_t{value} << 16 | uint32_t{port} << 8);
  for (int i = 0; i < 20; ++i) {
    if ((Read(board, kController) & 0x80000000u) == 0) return true;
  }
  return false;
}

struct Rig {
  explicit Rig(Imx927Board kind, void (*change)(Imx927BoardOptions*) = nullptr) {
    Imx927BoardOptions options = fakehw::Imx927DefaultBoardOptions(kind);
    if (change != nullptr) change(&options);
    parts = fakehw::InstallImx927BoardParts(board, kUnit, kind, options);
  }
  Board board;
  Imx927BoardParts parts;
};

// The training of the sensor file: per attempt the receiver held in reset,
// the sensor woken (0x0200 = 0x60), the receiver released, bit 13 set, then
// bit 13 of 64 and bit 6 of 80 read; a failed attempt clears bit 13 and puts
// the sensor back to standby. Answers the attempt that saw both (0: none).
int TrainAsTheSensorFileDoes(Board& board, bool wake = true) {
  const uint32_t lanes = Read(board, kReg80) & kLaneBits;
  uint32_t s = Read(board, kReg64) & ~kTraining;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Write(board, kReg80, lanes | kReady);
    if (wake) SensorWrite(board, fakehw::kImx927StandbyAddress, fakehw::kImx927Operating);
    Write(board, kReg80, lanes);
    Write(board, kReg64, s | kTraining);
    s |= kBit8;
    const bool trained = (Read(board, kReg64) & kTraining) != 0;
    const bool ready = (Read(board, kReg80) & kReady) != 0;
    if (trained && ready) return attempt;
    Write(board, kReg64, s);
    SensorWrite(board, fakehw::kImx927StandbyAddress, fakehw::kImx927Standby);
  }
  return 0;
}

TEST(Imx927Board, TrainingLocksOnTheChosenStartOrNever) {
  struct Case {
    const char* name;
    void (*change)(Imx927BoardOptions*);
    bool wake;
    int trained_on;  // 0: all six attempts fail
    int starts;
    bool locked;     // bit 13 reads 1 at the end
  };
  const Case cases[] = {
      {"first start", nullptr, true, 1, 1, true},
      {"third start", [](Imx927BoardOptions* o) { o->link.lock_after_starts = 3; }, true, 3, 3,
       true},
      {"never", [](Imx927BoardOptions* o) { o->link.lock = SlvsEcLink::Lock::kNever; }, true, 0,
       6, false},
      {"locks, receiver never ready", [](Imx927BoardOptions* o) { o->link.never_ready = true; },
       true, 0, 6, true},
      // The sensor sends no training pattern while it sleeps.
      {"sensor left in standby", nullptr, false, 0, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Imx927Board::kPcie, c.change);
    Write(rig.board, kReg80, 3);  // 8 lanes
    EXPECT_EQ(c.trained_on, TrainAsTheSensorFileDoes(rig.board, c.wake));
    EXPECT_EQ(c.starts, rig.parts.link->starts());
    EXPECT_EQ(3u, Read(rig.board, kReg80) & kLaneBits) << "lane code kept";
    EXPECT_EQ(c.locked ? kTraining : 0u, Read(rig.board, kReg64) & kTraining);
    EXPECT_EQ(c.trained_on == 0, rig.parts.chip->InStandby()) << "back to standby on failure";
  }
}

TEST(Imx927Board, TheReceiverReadsReadyOnlyOutOfResetAfterALock) {
  Rig rig(Imx927Board::kUsb);
  SensorWrite(rig.board, fakehw::kImx927StandbyAddress, fakehw::kImx927Operating);
  EXPECT_EQ(0u, Read(rig.board, kReg80) & kReady) << "no lock yet";
  Write(rig.board, kReg64, kTraining);
  EXPECT_EQ(kTraining, Read(rig.board, kReg64) & kTraining);
  EXPECT_EQ(kReady, Read(rig.board, kReg80) & kReady);
  Write(rig.board, kReg80, 3 | kReady);
  EXPECT_EQ(3u, Read(rig.board, kReg80)) << "held in reset";
  Write(rig.board, kReg80, 3);
  EXPECT_EQ(3u | kReady, Read(rig.board, kReg80));
  EXPECT_EQ(1, rig.parts.link->gtp_resets());
}

TEST(Imx927Board, BitZeroOfSixtyFourIsThePlainSensorStartedFlag) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    void (*left_started)(Imx927BoardOptions*) = [](Imx927BoardOptions* o) {
      o->sensor_started = true;
    };
    Rig rig(Imx927Board::kPcie, started ? left_started : nullptr);
    EXPECT_EQ(started ? kStarted : 0u, Read(rig.board, kReg64));
    // The enable's words keep their bits; a training start leaves bit 0.
    Write(rig.board, kReg64, 0x801);
    SensorWrite(rig.board, fakehw::kImx927StandbyAddress, fakehw::kImx927Operating);
    Write(rig.board, kReg64, 0x801 | kTraining);
    EXPECT_EQ(0x801u | kTraining, Read(rig.board, kReg64));
    Write(rig.board, kReg64, 0x4000);
    EXPECT_EQ(0x4000u, Read(rig.board, kReg64) & ~kTraining);
  }
}

TEST(Imx927Board, TheSensorTracksStandbyAndStartsTemperatureOnlyWhileOperating) {
  Rig rig(Imx927Board::kPcie);
  EXPECT_TRUE(rig.parts.chip->InStandby()) << "powers up in standby";
  EXPECT_EQ(fakehw::kImx927Standby, SensorRead(rig.board, fakehw::kImx927StandbyAddress));
  struct Step {
    uint8_t mode;
    bool standby;
    uint8_t start_reads;  // 0x0796 after writing 1
  };
  for (const Step& s : {Step{0x60, false, 0}, Step{0x61, true, 1}, Step{0x60, false, 0}}) {
    SCOPED_TRACE(s.mode);
    SensorWrite(rig.board, fakehw::kImx927StandbyAddress, s.mode);
    EXPECT_EQ(s.standby, rig.parts.chip->InStandby());
    SensorWrite(rig.board, fakehw::kImx927TemperatureStart, 1);
    EXPECT_EQ(s.start_reads, SensorRead(rig.board, fakehw::kImx927TemperatureStart));
    EXPECT_EQ(s.start_reads, SensorRead(rig.board, fakehw::kImx927TemperatureStart))
        << "and stays so";
  }
  // A start written in standby runs once the sensor operates.
  SensorWrite(rig.board, fakehw::kImx927StandbyAddress, 0x61);
  SensorWrite(rig.board, fakehw::kImx927TemperatureStart, 1);
  SensorWrite(rig.board, fakehw::kImx927StandbyAddress, 0x60);
  EXPECT_EQ(0, SensorRead(rig.board, fakehw::kImx927TemperatureStart));
}

TEST(Imx927Board, TheThermometerReadsItsRawValueWhateverIsWritten) {
  for (std::optional<uint8_t> raw : {std::optional<uint8_t>{}, std::optional<uint8_t>{120}}) {
    SCOPED_TRACE(raw.value_or(0));
    Imx927BoardOptions o = fakehw::Imx927DefaultBoardOptions(Imx927Board::kPcie);
    if (raw) fakehw::SetImx927TemperatureRaw(&o.chip, *raw);
    Board board;
    fakehw::InstallImx927BoardParts(board, kUnit, Imx927Board::kPcie, o);
    SensorWrite(board, fakehw::kImx927TemperatureRaw, 0x11);
    EXPECT_EQ(raw.value_or(90), SensorRead(board, fakehw::kImx927TemperatureRaw));
  }
}

TEST(Imx927Board, TheIdentityRegistersAnswerTheIdAndFilterBit) {
  struct Case {
    const char* name;
    std::optional<uint32_t> id;  // none: the default identity
    bool filter_bit;
    uint8_t low, mid, high;
  };
  const Case cases[] = {
      {"default: IMX927, colour", std::nullopt, false, 0x87, 0x90, 0x00},
      {"IMX927, monochrome", 0x9087, true, 0x87, 0x90, 0x04},
      {"silent sensor", 0, false, 0x00, 0x00, 0x00},
      {"all ones", 0x3FFFF, false, 0xFF, 0xFF, 0x03},
      {"another sensor", 0x9088, true, 0x88, 0x90, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx927BoardOptions o = fakehw::Imx927DefaultBoardOptions(Imx927Board::kPcie);
    if (c.id) fakehw::SetImx927Identity(&o.chip, *c.id, c.filter_bit);
    Board board;
    fakehw::InstallImx927BoardParts(board, kUnit, Imx927Board::kPcie, o);
    // Written values do not change the sensor's own identity.
    SensorWrite(board, fakehw::kImx927IdLow, 0x55);
    EXPECT_EQ(c.low, SensorRead(board, fakehw::kImx927IdLow));
    EXPECT_EQ(c.mid, SensorRead(board, fakehw::kImx927IdMid));
    EXPECT_EQ(c.high, SensorRead(board, fakehw::kImx927IdHigh));
  }
}

TEST(Imx927Board, OtherSensorRegistersReadBackAndEveryWriteIsLogged) {
  Rig rig(Imx927Board::kPcie);
  const std::vector<fakehw::SensorChip::WriteRecord> writes = {
      {0x0440, 0xF7}, {0x0441, 0x13}, {0x02D4, 0x54}, {0x0C64, 0xC2}, {0x0200, 0x60},
      {0x0210, 0x1E}, {0x0426, 42},   {0x0796, 1},    {0x28AC, 3},
  };
  for (const auto& w : writes) SensorWrite(rig.board, w.address, w.value);
  EXPECT_EQ(writes, rig.parts.chip->writes());
  for (const auto& w : {writes[0], writes[1], writes[2], writes[3], writes[5], writes[6]}) {
    EXPECT_EQ(w.value, SensorRead(rig.board, w.address)) << std::hex << w.address;
  }
}

TEST(Imx927Board, TheControllerKeepsTheOutputPortHistory) {
  Rig rig(Imx927Board::kPcie);
  ASSERT_TRUE(ControllerWrite(rig.board, 1, 0x00));
  ASSERT_TRUE(ControllerWrite(rig.board, 3, 0x00));
  for (uint8_t v : {0x04, 0x84, 0x86, 0x87, 0xC7}) ASSERT_TRUE(ControllerWrite(rig.board, 1, v));
  for (uint8_t v : {0x87, 0x86, 0x84, 0x04, 0x00}) ASSERT_TRUE(ControllerWrite(rig.board, 1, v));
  const std::vector<uint8_t> port = {0x00, 0x04, 0x84, 0x86, 0x87, 0xC7,
                                     0x87, 0x86, 0x84, 0x04, 0x00};
  EXPECT_EQ(port, rig.parts.power_controller->PortWrites(fakehw::LensPowerController::kOutputPort));
  EXPECT_EQ(std::vector<uint8_t>{0x00},
            rig.parts.power_controller->PortWrites(fakehw::LensPowerController::kDirectionPort));
  EXPECT_EQ(0u, rig.parts.power_controller->Rails());
}

TEST(Imx927Board, AStuckControllerOrPowerStageStaysBusy) {
  Rig controller(Imx927Board::kPcie,
                 [](Imx927BoardOptions* o) { o->controller.stuck_busy = true; });
  EXPECT_FALSE(ControllerWrite(controller.board, 1, 0x04));
  Rig stage(Imx927Board::kUsb, [](Imx927BoardOptions* o) { o->power_stage.never_done = true; });
  Rig healthy(Imx927Board::kUsb);
  for (Rig* rig : {&stage, &healthy}) {
    Write(rig->board, kStage, 0x18000000u);  // power enable 3 alone: nothing to wait for
    EXPECT_EQ(0u, Read(rig->board, kStage) & 1u);
    Write(rig->board, kStage, 0x01030000u | 0x2A0u);  // a DAC write
    uint32_t word = 1;
    for (int i = 0; i < 20 && (word & 1u) != 0; ++i) word = Read(rig->board, kStage);
    EXPECT_EQ(rig == &stage, (word & 1u) != 0);
  }
}

// Words as SAL_CMV_PowerStageSet makes them: the DAC code, bit 16, channel,
// address, converter and the power-enable field.
constexpr uint32_t StageWord(uint32_t code, uint32_t select, uint32_t address, uint32_t channel,
                             uint32_t power_enable) {
  return code | 1u << 16 | channel << 17 | address << 21 | select << 24 | power_enable << 27;
}

TEST(Imx927Board, PowerStageWordsDecodeToTheBoardsVoltages) {
  struct Case {
    const char* name;
    uint32_t word;
    bool dac_write;
    uint32_t select, address, channel, power_enable;
    double volts;  // the regulator's
  };
  const Case cases[] = {
      // 1.2 V on channel 1: the DAC at 5.6 - 1.2 = 4.4 V, code 901 << 6.
      {"supply 1.2 V", StageWord(901u << 6, 1, 0, 1, 0), true, 1, 0, 1, 0, 5.6 - 901 * 5.0 / 1024},
      // 3.45 V on channel 4: 2.15 V, code 440 << 6.
      {"supply 3.45 V", StageWord(440u << 6, 1, 0, 4, 0), true, 1, 0, 4, 0,
       5.6 - 440 * 5.0 / 1024},
      // HDR 0.99 V at address 3: code floor(0.99 x 256 / 4.84) = 52 << 4.
      {"HDR 0.99 V", StageWord(52u << 4, 4, 3, 0, 3), true, 4, 3, 0, 3, 52 * 4.84 / 256},
      // HDR 2.5 V at address 0: code 132 << 4.
      {"HDR 2.5 V", StageWord(132u << 4, 4, 0, 0, 3), true, 4, 0, 0, 3, 132 * 4.84 / 256},
      {"power enable 1 alone", 1u << 27, false, 0, 0, 0, 1, 0.0},
      {"switch-off item", 0u, false, 0, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fakehw::PowerStageWord w = fakehw::DecodePowerStageWord(c.word);
    EXPECT_EQ(c.dac_write, w.dac_write);
    EXPECT_EQ(c.select, w.select);
    EXPECT_EQ(c.address, w.address);
    EXPECT_EQ(c.channel, w.channel);
    EXPECT_EQ(c.power_enable, w.power_enable);
    EXPECT_NEAR(c.volts, fakehw::Imx927RegulatorVolts(w), 1e-9);
  }
  EXPECT_NEAR(1.2, fakehw::Imx927RegulatorVolts(fakehw::DecodePowerStageWord(cases[0].word)),
              5.0 / 1024);
  EXPECT_NEAR(0.99, fakehw::Imx927RegulatorVolts(fakehw::DecodePowerStageWord(cases[2].word)),
              4.84 / 256);
  // The log of the power stage, decoded in order.
  Rig rig(Imx927Board::kPcie);
  for (const Case& c : cases) Write(rig.board, kStage, c.word);
  const std::vector<fakehw::PowerStageWord> log =
      fakehw::DecodePowerStageWords(rig.parts.power_stage->words());
  ASSERT_EQ(std::size(cases), log.size());
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(cases[i].word, log[i].word);
}

TEST(Imx927Board, TheProbesReadTheMainAndPlatformSupplies) {
  Rig rig(Imx927Board::kUsb);
  struct Case {
    uint8_t probe;
    double expected;
    double per_raw;
  };
  // The PCIe read-back takes probes 0 and 1 (main input), the ZW one 6 and
  // 7 (platform supply).
  for (const Case& c : {Case{fakehw::kProbeMainBus, 12.0, fakehw::kProbeVoltsPerRaw},
                        Case{fakehw::kProbePlatformBus, 5.0, fakehw::kProbeVoltsPerRaw}}) {
    SCOPED_TRACE(int{c.probe});
    Write(rig.board, fakehw::kRegProbe, uint32_t{c.probe} << 24);
    EXPECT_NEAR(c.expected, (Read(rig.board, fakehw::kRegProbe) & 0xFFFFu) * c.per_raw, 0.001);
  }
}

TEST(Imx927Board, OnlyTheUsbBoardCarriesTheFrameBuffer) {
  for (Imx927Board kind : {Imx927Board::kPcie, Imx927Board::kUsb}) {
    const bool usb = kind == Imx927Board::kUsb;
    SCOPED_TRACE(usb ? "USB" : "PCIe");
    Rig rig(kind);
    EXPECT_EQ(usb, rig.parts.frame_buffer != nullptr);
    Write(rig.board, kFrameBuffer, kFrameBufferStart);
    // Ready at once on the USB board: no wait in the bring-up.
    EXPECT_EQ(usb ? (2u << 29 | kFrameBufferStart | 3u) : kFrameBufferStart,
              Read(rig.board, kFrameBuffer));
    // The line timer and the other plain words.
    for (uint32_t reg : {65u, 68u, 75u, 88u, 94u, 121u}) {
      Write(rig.board, reg, 0x12345u + reg);
      EXPECT_EQ(0x12345u + reg, Read(rig.board, reg)) << reg;
    }
  }
}

// ---- the PCIe cameras ----

using fakehw_kit_tests::Imx4xxRead;
using fakehw_kit_tests::Imx4xxWrite;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::MailboxRead;

TEST(Imx927PcieCamera, TheEightTableModelsAreImx927Cameras) {
  const std::set<uint32_t> ids = {2004, 2005, 2027, 2028, 2038, 2039, 2056, 2057};
  EXPECT_EQ(ids, fakehw_kit_tests::TableRowsOf(fakehw::IsPcieImx927Model));
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    const fakehw::PcieModelData data = fakehw_kit_tests::ModelDataOf(id);
    const bool mono = data.pixel_color_filter == 1;
    EXPECT_TRUE(mono || data.pixel_color_filter == 2) << "the definition names the filter";
    const fakehw::Imx927BoardOptions o = fakehw::PcieKitImx927Options(data);
    EXPECT_EQ(mono ? fakehw::kImx927FilterBit : 0,
              o.chip.registers.at(fakehw::kImx927IdHigh) & fakehw::kImx927FilterBit);
    EXPECT_EQ(0u, o.frame_buffer_kind);
  }
}

TEST(Imx927PcieCamera, EachCameraCarriesTheBoardsParts) {
  for (uint32_t id : {2005u, 2027u}) {  // interface types 8 and 9
    SCOPED_TRACE(id);
    KitDalCamera camera(id);
    ASSERT_TRUE(camera.ready());
    fakehw::PcieKitCamera& kit = camera.kit();
    const Imx927BoardParts* parts = kit.imx927();
    ASSERT_NE(nullptr, parts);
    EXPECT_EQ(nullptr, kit.imx811());
    EXPECT_EQ(parts->chip.get(), kit.sensor_chip());
    EXPECT_EQ(parts->link.get(), kit.slvs_link());
    EXPECT_EQ(parts->power_controller.get(), kit.power_controller());
    EXPECT_EQ(parts->power_stage.get(), kit.power_dac());
    EXPECT_EQ(nullptr, kit.supply_dac()) << "75 is the line timer";
    EXPECT_NE(nullptr, kit.clock_port());
    DAL_Context* ctx = camera.ctx();

    // The identity through the mailbox, the wake-up and a training.
    EXPECT_EQ(0x87u, MailboxRead(ctx, fakehw::kImx927IdLow));
    EXPECT_EQ(0x90u, MailboxRead(ctx, fakehw::kImx927IdMid));
    Imx4xxWrite(ctx, kPort, fakehw::kImx927StandbyAddress << 8 | fakehw::kImx927Operating);
    EXPECT_FALSE(parts->chip->InStandby());
    Imx4xxWrite(ctx, kReg64, kTraining);
    EXPECT_EQ(kTraining, Imx4xxRead(ctx, kReg64) & kTraining);
    EXPECT_EQ(kReady, Imx4xxRead(ctx, kReg80) & kReady);
    fakehw_kit_tests::PortWrite(ctx, kController, 1, 0x04);
    EXPECT_EQ(std::vector<uint8_t>{0x04}, parts->power_controller->PortWrites(1));
  }
}

TEST(Imx927PcieCamera, ChosenOptionsReachTheParts) {
  fakehw::PcieKitOptions options;
  options.imx927 = fakehw::Imx927DefaultBoardOptions(Imx927Board::kPcie);
  options.imx927->sensor_started = true;
  fakehw::SetImx927Identity(&options.imx927->chip, 0x3FFFF, false);
  // The link option of the other SLVS-EC cameras applies over it.
  options.slvs_link = options.imx927->link;
  options.slvs_link->lock = SlvsEcLink::Lock::kNever;
  KitDalCamera camera(2038, options);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  EXPECT_EQ(kStarted, Imx4xxRead(ctx, kReg64));
  EXPECT_EQ(0xFFu, MailboxRead(ctx, fakehw::kImx927IdLow));
  Imx4xxWrite(ctx, kPort, fakehw::kImx927StandbyAddress << 8 | fakehw::kImx927Operating);
  Imx4xxWrite(ctx, kReg64, kStarted | kTraining);
  EXPECT_EQ(kStarted, Imx4xxRead(ctx, kReg64)) << "never trained";
}

// ---- the USB ZW cameras ----

TEST(Imx927UsbCamera, TheBoardAnswersTheZwRequests) {
  struct Case {
    uint32_t model;
    uint8_t id_high;  // the filter bit of a monochrome sensor on 2040
  };
  for (const Case& c : {Case{2040, 0x04}, Case{2041, 0x00}}) {
    SCOPED_TRACE(c.model);
    std::unique_ptr<fakehw::UsbKitCamera> camera = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, camera);
    const Imx927BoardParts* parts = camera->imx927();
    ASSERT_NE(nullptr, parts);
    EXPECT_EQ(nullptr, camera->imx811());
    EXPECT_EQ(parts->chip.get(), camera->sensor_chip());
    ASSERT_NE(nullptr, parts->frame_buffer);
    fakehw_kit_tests::KitZwDal dal(*camera);
    ASSERT_TRUE(dal.ready());

    // The frame buffer is ready right after its start word.
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kFrameBuffer, kFrameBufferStart));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kFrameBuffer, &word));
    EXPECT_EQ(2u << 29 | kFrameBufferStart | 3u, word);
    // The identity through the mailbox, a wake-up and a training.
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, (fakehw::kImx927IdHigh | 0x8000u) << 8));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kPort, &word));
    EXPECT_EQ(c.id_high, word & 0xFFu);
    ASSERT_EQ(GC_ERR_SUCCESS,
              dal.SetReg(kPort, fakehw::kImx927StandbyAddress << 8 | fakehw::kImx927Operating));
    EXPECT_FALSE(parts->chip->InStandby());
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kReg64, kTraining));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kReg80, &word));
    EXPECT_EQ(kReady, word & kReady);
    EXPECT_EQ(1, parts->link->starts());
    // A refused board write answers the request as failed.
    camera->board()->FailNext(fakehw::ZwPersonality::kBoardUnit, kStage, Board::Access::kWrite);
    EXPECT_NE(GC_ERR_SUCCESS, dal.SetReg(kStage, 0x18000000u));
    EXPECT_TRUE(parts->power_stage->words().empty());
  }
}

TEST(Imx927UsbCamera, OtherZwModelsCarryNoImx927Board) {
  for (uint32_t model : {1982u, 2048u}) {
    SCOPED_TRACE(model);
    auto camera = fakehw::PresentUsbKitCamera(model);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(nullptr, camera->imx927());
  }
}

}  // namespace
}  // namespace test_kit_imx927_test
