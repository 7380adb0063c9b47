// The IMX811 sensor board's parts as the kit carries them: the sensor start
// and the training handshake on register 64, the transceivers on 80, the
// sensor behind 66, the QRL probe words and the controller on 84, on a bare
// board as a sensor-layer unit test uses them, on the PCIe cameras of the
// X4G3 and QRL boards through the PCIe back end and on the USB ZW cameras
// 2048 and 2049 through the ZW back end's register requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_pcie_qrl_board.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/fake_hw_kit_tests/kit_board.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx4xx.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"
#include "tests/support/fake_hw_kit_tests/kit_zw_dal.h"

namespace test_kit_imx811_test {
namespace {

using fakehw::Board;
using fakehw::Imx811Board;
using fakehw::Imx811BoardOptions;
using fakehw::Imx811BoardParts;
using fakehw::SlvsEcLink;

// The camera logic as the sensor layer names it.
constexpr uint32_t kUnit = 4;
constexpr uint32_t kReg64 = 64;
constexpr uint32_t kReg80 = 80;
constexpr uint32_t kPort = 66;
constexpr uint32_t kController = 84;
constexpr uint32_t kSensorOff = 0x2000;
constexpr uint32_t kSensorOn = 0x2001;
constexpr uint32_t kUp = 1u << 0;
constexpr uint32_t kTraining = 1u << 1;
constexpr uint32_t kReady = 1u << 6;
constexpr int kAttempts = 6;
constexpr uint32_t kFrameBuffer = 74;
// The enable word of a type-2 frame buffer on the ZW controller (size word
// 0xFA0000).
constexpr uint32_t kFrameBufferStart = 1u | 0xFA0000u << 1;

// Camera register accesses on the bare board (unit kUnit).
constexpr auto& Read = fakehw_kit_tests::UnitRead;
constexpr auto& Write = fakehw_kit_tests::UnitWrite;
static_assert(kUnit == fakehw_kit_tests::kCameraUnit);

// Sensor accesses in the IMX4xx dialect of the port register.
void SensorWrite(Board& board, uint32_t address, uint8_t value) {
  Write(board, kPort, 0x01000000u | address << 8 | value);
}
uint8_t SensorRead(Board& board, uint32_t address) {
  Write(board, kPort, address << 8);
  return static_cast<uint8_t>(Read(board, kPort));
}

// The 12-bit fields of a QRL probe half-word.
uint32_t Field(uint32_t half) { return (half >> 3) & 0xFFFu; }

// One board with the parts of a kind, on the options of that kind changed
// by the test.
struct Rig {
  explicit Rig(Imx811Board kind, void (*change)(Imx811BoardOptions*) = nullptr) {
    Imx811BoardOptions options = fakehw::Imx811DefaultBoardOptions(kind);
    if (change != nullptr) change(&options);
    parts = fakehw::InstallImx811BoardParts(board, kUnit, kind, options);
  }
  Board board;
  Imx811BoardParts parts;
};

TEST(Imx811Board, TheSensorStartReadsOneOnceTheSensorIsUp) {
  struct Case {
    const char* name;
    void (*change)(Imx811BoardOptions*);
    std::vector<bool> up_reads;  // bit 0 of the reads after 0x2001
  };
  const Case cases[] = {
      {"at once", nullptr, {true, true, true, true}},
      {"after two reads", [](Imx811BoardOptions* o) { o->start.up_after_reads = 2; },
       {false, false, true, true}},
      {"never", [](Imx811BoardOptions* o) { o->start.never_up = true; },
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Imx811Board::kX4G3, c.change);
    Write(rig.board, kReg64, kSensorOff);
    EXPECT_EQ(kSensorOff, Read(rig.board, kReg64)) << "down before the start";
    Write(rig.board, kReg64, kSensorOn);
    std::vector<bool> seen;
    for (size_t i = 0; i < c.up_reads.size(); ++i) {
      seen.push_back((Read(rig.board, kReg64) & kUp) != 0);
    }
    EXPECT_EQ(c.up_reads, seen);
    EXPECT_EQ(1, rig.parts.start->starts());
    Write(rig.board, kReg64, kSensorOff);
    EXPECT_EQ(0u, Read(rig.board, kReg64) & kUp) << "0x2000 stops the sensor";
  }
}

TEST(Imx811Board, WritesKeepingBitZeroNeitherRestartNorStopTheSensor) {
  Rig rig(Imx811Board::kX4G3, [](Imx811BoardOptions* o) { o->start.up_after_reads = 1; });
  Write(rig.board, kReg64, kSensorOn);
  EXPECT_EQ(0u, Read(rig.board, kReg64) & kUp);
  EXPECT_EQ(kUp, Read(rig.board, kReg64) & kUp);
  ASSERT_TRUE(rig.parts.start->up());
  // The second 0x2001 of the enable and an exposure change (bits 1 and 4
  // cleared, bit 4 set) keep the running sensor.
  Write(rig.board, kReg64, kSensorOn);
  const uint32_t word = Read(rig.board, kReg64);
  Write(rig.board, kReg64, (word & ~0x12u) | 0x10u);
  EXPECT_EQ(kSensorOn | 0x10u, Read(rig.board, kReg64));
  EXPECT_EQ(1, rig.parts.start->starts());
}

// The training of the sensor file on the board: per attempt bit 1 cleared
// and set again, then bit 1 of 64 and bit 6 of 80 read; between attempts bit
// 1 cleared and set once more. Answers the attempt that saw both (0: none).
int TrainAsTheSensorFileDoes(Board& board) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Write(board, kReg64, Read(board, kReg64) & ~kTraining);
    Write(board, kReg64, Read(board, kReg64) | kTraining);
    const bool locked = (Read(board, kReg64) & kTraining) != 0;
    const bool ready = (Read(board, kReg80) & kReady) != 0;
    if (locked && ready) return attempt;
    if (attempt == kAttempts) break;
    Write(board, kReg64, Read(board, kReg64) & ~kTraining);
    Write(board, kReg64, Read(board, kReg64) | kTraining);
  }
  return 0;
}

TEST(Imx811Board, TrainingLocksOnTheChosenAttemptOrNever) {
  struct Case {
    const char* name;
    std::optional<int> lock_attempt;  // none: never locks
    bool never_ready;
    int trained_on;                   // 0: all attempts fail
    int starts;
  };
  const Case cases[] = {
      {"first attempt", 1, false, 1, 1},
      {"second attempt", 2, false, 2, 3},
      {"last attempt", 6, false, 6, 11},
      {"never locks", std::nullopt, false, 0, 11},
      {"locks, transceivers never ready", 1, true, 0, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    Imx811BoardOptions options = fakehw::Imx811DefaultBoardOptions(Imx811Board::kX4G3);
    if (c.lock_attempt) {
      options.link.lock_after_starts = fakehw::Imx811StartOfAttempt(*c.lock_attempt);
    } else {
      options.link.lock = SlvsEcLink::Lock::kNever;
    }
    options.transceivers_never_ready = c.never_ready;
    const Imx811BoardParts parts =
        fakehw::InstallImx811BoardParts(board, kUnit, Imx811Board::kX4G3, options);
    Write(board, kReg64, kSensorOn);
    EXPECT_EQ(c.trained_on, TrainAsTheSensorFileDoes(board));
    EXPECT_EQ(c.starts, parts.link->starts());
    EXPECT_NE(0u, Read(board, kReg64) & kUp) << "the sensor stays up through training";
  }
}

TEST(Imx811Board, TheLinkKeepsItsLaneAndFormatBitsBesideTheReadyBit) {
  Rig rig(Imx811Board::kX4G3);
  // Lanes 1, format 1 (10 bits).
  Write(rig.board, kReg80, 1u | 1u << 3);
  EXPECT_EQ(0u, Read(rig.board, kReg80) & kReady) << "not ready before a lock";
  Write(rig.board, kReg64, kSensorOn | kTraining);
  EXPECT_EQ(1u | 1u << 3 | kReady, Read(rig.board, kReg80));
  // A transceiver reset pulse.
  Write(rig.board, kReg80, kReady | 1u);
  EXPECT_EQ(0u, Read(rig.board, kReg80) & kReady) << "held in reset";
  Write(rig.board, kReg80, 1u);
  EXPECT_EQ(1u | kReady, Read(rig.board, kReg80));
  EXPECT_EQ(1, rig.parts.link->gtp_resets());
}

TEST(Imx811Board, SensorRegistersReadBackThroughTheImx4xxPort) {
  // SVR preset as a sensor that was set up before.
  Rig rig(Imx811Board::kQrl, [](Imx811BoardOptions* o) { o->chip.registers[0x0012] = 0x5A; });
  EXPECT_EQ(0x5A, SensorRead(rig.board, 0x0012));
  struct Case {
    uint32_t address;
    uint8_t value;
  };
  const Case cases[] = {{0x0300, 7},    {0x0302, 3},    {0x22B3, 0xFF},
                        {0x22B4, 0xFF}, {0x0012, 0x00}, {fakehw::kImx811LastSensorAddress, 0xF7}};
  for (const Case& c : cases) SensorWrite(rig.board, c.address, c.value);
  std::vector<fakehw::SensorChip::WriteRecord> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.value, SensorRead(rig.board, c.address));
    expected.push_back({c.address, c.value});
  }
  EXPECT_EQ(expected, rig.parts.chip->writes());
}

TEST(Imx811Board, QrlProbeWordsCarryTheirReadingsInTwelveBitFields) {
  struct Case {
    const char* name;
    void (*change)(Imx811BoardOptions*);
    uint32_t address;
    uint32_t volts_count;  // low half, 0.008 V
    uint32_t sense_count;  // high half, 4e-5 V over 0.015 ohm
  };
  const Case cases[] = {
      {"VCC_ADJ2", nullptr, fakehw::kRegImx811ProbeAdj2, 150, 225},   // 1.2 V, 0.6 A
      {"VCC_ADJ1", nullptr, fakehw::kRegImx811ProbeAdj1, 165, 75},    // 1.32 V, 0.2 A
      {"main", nullptr, 78, 1500, 150},                               // 12 V, 0.4 A
      {"raw word", [](Imx811BoardOptions* o) { o->qrl_probe_adj2.word = 0x00400190u; },
       fakehw::kRegImx811ProbeAdj2, 50, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Imx811Board::kQrl, c.change);
    const uint32_t word = Read(rig.board, c.address);
    EXPECT_EQ(c.volts_count, Field(word & 0xFFFFu));
    EXPECT_EQ(c.sense_count, Field(word >> 16));
  }
  // The worked reading: 0x00400190 is 0.4 V and about 0.0213 A.
  Rig rig(Imx811Board::kQrl, [](Imx811BoardOptions* o) { o->qrl_probe_adj2.word = 0x00400190u; });
  const uint32_t word = Read(rig.board, fakehw::kRegImx811ProbeAdj2);
  EXPECT_NEAR(0.4, Field(word & 0xFFFFu) * 0.008, 1e-9);
  EXPECT_NEAR(0.02133, Field(word >> 16) * 4e-5 / 0.015, 1e-5);
  // A reading changed by the test is what the register answers next.
  rig.parts.qrl_probe_adj1->SetReading(1.2, 0.4);
  const uint32_t changed = Read(rig.board, fakehw::kRegImx811ProbeAdj1);
  EXPECT_EQ(150u, Field(changed & 0xFFFFu));
  EXPECT_EQ(150u, Field(changed >> 16));
}

TEST(Imx811Board, EachBoardCarriesItsOwnMonitorsAndController) {
  struct Case {
    Imx811Board kind;
    bool qrl;
    bool usb;
  };
  for (const Case& c : {Case{Imx811Board::kX4G3, false, false}, Case{Imx811Board::kUsb, false, true},
                        Case{Imx811Board::kQrl, true, false}}) {
    SCOPED_TRACE(c.qrl ? "QRL" : c.usb ? "USB" : "X4G3");
    Rig rig(c.kind, [](Imx811BoardOptions* o) { o->supplies_found_on = 0x2F; });
    EXPECT_EQ(c.qrl, rig.parts.qrl_probe_adj2 != nullptr);
    EXPECT_EQ(c.qrl, rig.parts.supply == nullptr);
    // Bit 30 of 84 tells the QRL bring-up that it may read the ports.
    EXPECT_EQ(c.qrl, (Read(rig.board, kController) & (1u << 30)) != 0);
    EXPECT_EQ(0x2Fu, rig.parts.power_controller->Rails()) << "supplies found on";
    // Register 79 is a plain register off the QRL board.
    Write(rig.board, 79, 0x1234);
    EXPECT_EQ(c.qrl, Read(rig.board, 79) != 0x1234u);
    // 69 holds the image height: plain on every board.
    Write(rig.board, 69, 13120);
    EXPECT_EQ(13120u, Read(rig.board, 69));
    // The frame buffer on 74 is the USB board's; the PCIe boards' 74 reads
    // type 0 (the bring-up then writes 0) and back what was written.
    EXPECT_EQ(c.usb, rig.parts.frame_buffer != nullptr);
    Write(rig.board, kFrameBuffer, kFrameBufferStart);
    EXPECT_EQ(c.usb ? 2u : 0u, Read(rig.board, kFrameBuffer) >> 29);
    if (!c.usb) {
      EXPECT_EQ(kFrameBufferStart, Read(rig.board, kFrameBuffer));
    }
  }
}

// ---- the PCIe cameras ----

using fakehw_kit_tests::Imx4xxRead;
using fakehw_kit_tests::Imx4xxSensorRead;
using fakehw_kit_tests::Imx4xxWrite;
using fakehw_kit_tests::KitDalCamera;

struct PcieModel {
  uint32_t id;
  bool qrl;
};
constexpr PcieModel kPcieModels[] = {{1865, false}, {1866, false}, {1796, true}, {1799, true}};

TEST(Imx811PcieCamera, TheFourTableModelsAreImx811Cameras) {
  std::set<uint32_t> ids;
  for (const PcieModel& m : kPcieModels) ids.insert(m.id);
  EXPECT_EQ(ids, fakehw_kit_tests::TableRowsOf(fakehw::IsPcieImx811Model));
  for (const PcieModel& m : kPcieModels) {
    SCOPED_TRACE(m.id);
    const fakehw::PcieModelData data = fakehw_kit_tests::ModelDataOf(m.id);
    EXPECT_EQ(fakehw::kSensorTypeImx811, data.sensor_type);
    EXPECT_FALSE(fakehw::IsPcieImx4xxX4G3Model(data)) << "not an IMX4xx camera";
    EXPECT_FALSE(fakehw::IsPcieImx4xxQrlModel(data));
    EXPECT_EQ(m.qrl, fakehw::PcieKitImx811Options(data).controller.bit30);
  }
}

TEST(Imx811PcieCamera, EachCameraCarriesThePartsOfItsBoard) {
  for (const PcieModel& m : kPcieModels) {
    SCOPED_TRACE(m.id);
    KitDalCamera camera(m.id);
    ASSERT_TRUE(camera.ready());
    fakehw::PcieKitCamera& kit = camera.kit();
    const Imx811BoardParts* parts = kit.imx811();
    ASSERT_NE(nullptr, parts);
    EXPECT_EQ(parts->chip.get(), kit.sensor_chip());
    EXPECT_EQ(parts->link.get(), kit.slvs_link());
    EXPECT_EQ(parts->power_controller.get(), kit.power_controller());
    EXPECT_EQ(m.qrl, kit.qrl_main_monitor() != nullptr);
    EXPECT_EQ(m.qrl, kit.supply() == nullptr);
    EXPECT_EQ(nullptr, kit.lens_port()) << "69 is the image height";
    EXPECT_NE(nullptr, kit.clock_port());
    DAL_Context* ctx = camera.ctx();

    // The sensor starts, a sensor register reads back, a training locks.
    Imx4xxWrite(ctx, kReg64, kSensorOn);
    EXPECT_EQ(kSensorOn, Imx4xxRead(ctx, kReg64));
    Imx4xxWrite(ctx, kPort, 0x01000000u | 0x0302u << 8 | 3u);
    EXPECT_EQ(3, Imx4xxSensorRead(ctx, 0x0302));
    Imx4xxWrite(ctx, kReg64, kSensorOn | kTraining);
    EXPECT_EQ(kReady, Imx4xxRead(ctx, kReg80) & kReady);
    // Bit 30 of 84 and the probe word on 79 on the QRL board only.
    EXPECT_EQ(m.qrl, (Imx4xxRead(ctx, kController) & (1u << 30)) != 0);
    Imx4xxWrite(ctx, fakehw::kRegImx811ProbeAdj2, 0);
    const uint32_t probe = Imx4xxRead(ctx, fakehw::kRegImx811ProbeAdj2);
    EXPECT_EQ(m.qrl ? 150u : 0u, Field(probe & 0xFFFFu));
    // 69 and 73 plain.
    Imx4xxWrite(ctx, 69, 12800);
    EXPECT_EQ(12800u, Imx4xxRead(ctx, 69));
    Imx4xxWrite(ctx, 73, 0xFFFFF);
    EXPECT_EQ(0xFFFFFu, Imx4xxRead(ctx, 73));
  }
}

TEST(Imx811PcieCamera, ChosenOptionsReachTheParts) {
  fakehw::PcieKitOptions options;
  options.imx811 = fakehw::Imx811DefaultBoardOptions(Imx811Board::kQrl);
  options.imx811->start.never_up = true;
  options.imx811->qrl_probe_adj2.word = 0x00400190u;
  // The IMX4xx cameras' options apply over it.
  options.slvs_link = fakehw::Imx811DefaultBoardOptions(Imx811Board::kQrl).link;
  options.slvs_link->lock = SlvsEcLink::Lock::kNever;
  options.supplies_found_on = 0x6F;
  KitDalCamera camera(1796, options);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  Imx4xxWrite(ctx, kReg64, kSensorOn | kTraining);
  EXPECT_EQ(kSensorOn & ~kUp, Imx4xxRead(ctx, kReg64)) << "neither up nor locked";
  EXPECT_EQ(0x00400190u, Imx4xxRead(ctx, fakehw::kRegImx811ProbeAdj2));
  EXPECT_EQ(0x6Fu, camera.kit().power_controller()->Rails());
}

// ---- the USB ZW cameras ----

constexpr uint32_t kUsbColour = 2048;
constexpr uint32_t kUsbMono = 2049;

TEST(Imx811UsbCamera, TheBoardAnswersTheZwRegisterRequests) {
  for (uint32_t model : {kUsbColour, kUsbMono}) {
    SCOPED_TRACE(model);
    std::unique_ptr<fakehw::UsbKitCamera> camera = fakehw::PresentUsbKitCamera(model);
    ASSERT_NE(nullptr, camera);
    ASSERT_NE(nullptr, camera->imx811());
    EXPECT_EQ(camera->imx811()->chip.get(), camera->sensor_chip());
    fakehw_kit_tests::KitZwDal dal(*camera);
    ASSERT_TRUE(dal.ready());

    // Sensor start, then a sensor write through the port.
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kReg64, kSensorOn));
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kReg64, &word));
    EXPECT_EQ(kSensorOn, word);
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, 0x01000000u | 0x0300u << 8 | 2u));
    EXPECT_EQ(2, camera->sensor_chip()->Reg(0x0300));
    // A training locks the link and readies the transceivers.
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kReg64, kSensorOn | kTraining));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kReg80, &word));
    EXPECT_EQ(kReady, word & kReady);
    // A supply switched through the controller.
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kController, 0x80000070u | 0x00u << 16 | 3u << 8));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kController, 0x80000070u | 0x01u << 16 | 1u << 8));
    EXPECT_EQ(0x01u, camera->imx811()->power_controller->Rails());
    EXPECT_EQ(1, camera->imx811()->link->starts());
  }
}

TEST(Imx811UsbCamera, ChosenOptionsReachTheBoard) {
  fakehw::UsbKitOptions options;
  options.imx811 = fakehw::Imx811DefaultBoardOptions(Imx811Board::kUsb);
  options.imx811->start.never_up = true;
  auto camera = fakehw::PresentUsbKitCamera(kUsbColour, options);
  ASSERT_NE(nullptr, camera);
  fakehw_kit_tests::KitZwDal dal(*camera);
  ASSERT_TRUE(dal.ready());
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kReg64, kSensorOn));
  uint32_t word = kUp;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kReg64, &word));
    EXPECT_EQ(0u, word & kUp) << "read " << i;
  }
  // A refused board write answers the request as failed.
  camera->board()->FailNext(fakehw::ZwPersonality::kBoardUnit, 76, Board::Access::kWrite);
  EXPECT_NE(GC_ERR_SUCCESS, dal.SetReg(76, 0x18000000u));
  EXPECT_TRUE(camera->imx811()->power_stage->words().empty());
}

// The sensor file enables the frame buffer on the USB cameras and waits
// until bits 0 and 1 of 74 read 1.
TEST(Imx811UsbCamera, TheFrameBufferComesUpAfterAStartWordOfItsType) {
  constexpr uint32_t kType2 = 2u << 29;
  constexpr uint32_t kReadyBits = 3;
  struct Case {
    const char* name;
    uint32_t word;
    bool never_ready;
    uint32_t at_once;  // bits 0-28 read right after the write
    uint32_t later;    // and kFrameBufferReadyMs later
  };
  const Case cases[] = {
      {"start, ZW size word", kFrameBufferStart, false, kFrameBufferStart & ~1u,
       kFrameBufferStart | kReadyBits},
      {"start, full size word", 1u | 32768000u << 1, false, 32768000u << 1,
       32768000u << 1 | kReadyBits},
      {"enable without a size word: refused", 1u, false, 0, 0},
      {"buffer that never comes up", kFrameBufferStart, true, kFrameBufferStart & ~1u,
       kFrameBufferStart & ~1u},
      {"disable word reads back", 0xFA0000u << 1, false, 0xFA0000u << 1, 0xFA0000u << 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehw::UsbKitOptions options;
    options.imx811 = fakehw::Imx811DefaultBoardOptions(Imx811Board::kUsb);
    options.imx811->frame_buffer_never_ready = c.never_ready;
    auto camera = fakehw::PresentUsbKitCamera(kUsbMono, options);
    ASSERT_NE(nullptr, camera);
    ASSERT_NE(nullptr, camera->imx811()->frame_buffer);
    fakehw::VirtualClock clock;
    camera->board()->AttachClock(&clock);
    fakehw_kit_tests::KitZwDal dal(*camera);
    ASSERT_TRUE(dal.ready());

    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kFrameBuffer, &word));
    EXPECT_EQ(kType2, word) << "type 2 before any write";
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kFrameBuffer, c.word));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kFrameBuffer, &word));
    EXPECT_EQ(kType2 | c.at_once, word);
    clock.Advance(fakehw::CmvChip::kFrameBufferReadyMs - 1);
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kFrameBuffer, &word));
    EXPECT_EQ(kType2 | c.at_once, word) << "not ready a millisecond early";
    clock.Advance(1);
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kFrameBuffer, &word));
    EXPECT_EQ(kType2 | c.later, word);
    EXPECT_EQ(std::vector<uint32_t>{c.word}, camera->imx811()->frame_buffer->frame_buffer_words());
    camera->board()->DetachClock();
  }
}

TEST(Imx811UsbCamera, OtherZwModelsCarryNoImx811Board) {
  for (uint32_t model : {1982u, 2040u}) {
    SCOPED_TRACE(model);
    auto camera = fakehw::PresentUsbKitCamera(model);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(nullptr, camera->imx811());
  }
}

}  // namespace
}  // namespace test_kit_imx811_test
