// The kit's PCIe cameras of the IMX411 and IMX455 models on the QRL sensor
// board (914, 915, 1043, 1044): the sensor board's id behind sensor register
// 0x158, the link, the controller whose register 84 shows bit 30, the main
// supply monitor on 78 in the board's format; and what every IMX4xx camera
// (X4G3 and QRL) gains here: the lens ports on 69 and 89, the firmware word
// of register 11 and supplies found on at presentation.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_pcie_qrl_board.h"
#include "tests/support/fake_hw/lens_channel_model.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/qrl_main_monitor.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/fake_hw_kit_tests/kit_imx4xx.h"
#include "tests/support/fake_hw_kit_tests/kit_imx5xx.h"

namespace test_kit_pcie_imx4xx_qrl_test {
namespace {

using fakehw::Board;
using fakehw::PcieKitCamera;
using fakehw::PcieKitOptions;
using fakehw::PcieModelData;
using fakehw::SlvsEcLink;
using fakehw_kit_tests::Imx4xxRead;
using fakehw_kit_tests::Imx4xxSensorRead;
using fakehw_kit_tests::Imx4xxWrite;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::ModelDataOf;
using fakehw_kit_tests::PortRead;
using fakehw_kit_tests::PortWrite;

// Lies above the low byte that PortRead hands back, so it has to be tested on the whole word that
// Imx4xxRead returns.
constexpr uint32_t kBit30 = 1u << 30;

// The expected side of the comparison with the model table. The sensor type is written out here
// and not looked up, so a table row that changes its type fails the test.
struct Model {
  uint32_t id;
  uint32_t sensor_type;  // 40 IMX411, 45 IMX455
};
// These ids must match the rows IsPcieImx4xxQrlModel accepts exactly; a row added to the table for
// this board has to be added here too.
constexpr Model kQrlModels[] = {{914, 40}, {915, 40}, {1043, 45}, {1044, 45}};
// One X4G3 camera of each sensor, for what both boards carry.
constexpr uint32_t kX4G3Models[] = {1205, 1207, 1209};

// ---- which cameras carry the board ----

TEST(KitPcieImx4xxQrl, TheFourModelsCarryTheBoardsParts) {
  std::set<uint32_t> ids;
  for (const Model& m : kQrlModels) ids.insert(m.id);
  // Comparing whole sets catches both directions: a listed model the predicate rejects, and an
  // unlisted row it accepts.
  EXPECT_EQ(ids, fakehw_kit_tests::TableRowsOf(fakehw::IsPcieImx4xxQrlModel))
      << "the table's rows of the board are these four";
  for (const Model& m : kQrlModels) {
    SCOPED_TRACE(m.id);
    const PcieModelData data = ModelDataOf(m.id);
    EXPECT_EQ(m.sensor_type, data.sensor_type);
    EXPECT_EQ(7u, data.interface_type);
    // The board predicates have to exclude each other for these rows, so that a QRL camera is not
    // also taken for an X4G3 or an IMX542 board.
    EXPECT_FALSE(fakehw::IsPcieImx4xxX4G3Model(data));
    EXPECT_FALSE(fakehw::IsPcieImx542BoardModel(data));
    PcieKitCamera camera(data);
    ASSERT_NE(nullptr, camera.sensor_chip());
    // 0x0158 << 8 is 0x15800, an address with bit 23 clear and a zero low byte. In the standard
    // dialect, where a read word sets address bit 15, this would be a write of 0 to 0x158; here it
    // must decode as a read.
    EXPECT_FALSE(camera.sensor_chip()->Decode(0x0158u << 8).write) << "the IMX4xx dialect";
    EXPECT_NE(nullptr, camera.slvs_link());
    EXPECT_NE(nullptr, camera.power_controller());
    EXPECT_NE(nullptr, camera.supply_dac());
    EXPECT_NE(nullptr, camera.power_dac());
    EXPECT_NE(nullptr, camera.qrl_main_monitor());
    EXPECT_NE(nullptr, camera.lens_port());
    EXPECT_NE(nullptr, camera.lens_channel());
    EXPECT_EQ(nullptr, camera.supply()) << "no ADS1115 or PAC1934 monitors on this board";
    EXPECT_EQ(nullptr, camera.burst_unit());
  }
}

TEST(KitPcieImx4xxQrl, OnlyTheImx4xxCamerasCarryTheLensPorts) {
  struct Case {
    uint32_t id;
    const char* what;
    bool lens_ports;
    bool qrl_monitor;
  };
  // The two flags are separate on purpose: the X4G3 rows have lens ports but no QRL monitor, and
  // only the QRL row has both. The three rows with neither show that interface type 7, an X4G3
  // board or an IMX455 sensor is not enough by itself to bring the lens ports.
  const Case cases[] = {
      {1205, "X4G3 IMX411", true, false},
      {1207, "X4G3 IMX461", true, false},
      {1209, "X4G3 IMX455", true, false},
      {944, "IMX542 board, interface type 7", false, false},
      {1281, "X4G3 board, IMX530", false, false},
      {1961, "scientific IMX455", false, false},
      {914, "QRL IMX411", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitCamera camera(ModelDataOf(c.id));
    EXPECT_EQ(c.lens_ports, camera.lens_port() != nullptr);
    EXPECT_EQ(c.lens_ports, camera.lens_channel() != nullptr);
    EXPECT_EQ(c.qrl_monitor, camera.qrl_main_monitor() != nullptr);
  }
}

// ---- the sensor board's identity ----

TEST(KitPcieImx4xxQrl, SensorRegister0x158NamesTheSensorBoard) {
  struct Case {
    uint32_t id;
    std::optional<uint8_t> chosen;
    uint8_t read;
  };
  // An empty choice leaves the id to the model: 0xB3 for the type-40 cameras, 0x00 for the type-45
  // ones. The last row gives a type-45 camera the other sensor's default, which shows that the
  // option decides and not the model.
  const Case cases[] = {
      {914, std::nullopt, 0xB3}, {915, std::nullopt, 0xB3},  // an IMX411 board
      {1043, std::nullopt, 0x00}, {1044, std::nullopt, 0x00},
      {914, 0x5A, 0x5A},  // another board behind an IMX411 camera
      {1044, 0xB3, 0xB3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " chosen " << c.chosen.value_or(0));
    PcieKitOptions options;
    options.sensor_board_id = c.chosen;
    KitDalCamera camera(c.id, options);
    ASSERT_TRUE(camera.ready());
    EXPECT_EQ(c.read, Imx4xxSensorRead(camera.ctx(), fakehw::kImx4xxSensorBoardIdAddress));
    EXPECT_TRUE(camera.kit().sensor_chip()->writes().empty()) << "a read writes nothing";
  }
}

// ---- the controller on 84 ----

TEST(KitPcieImx4xxQrl, Register84ShowsBit30OnTheQrlBoardOnly) {
  struct Case {
    uint32_t id;
    bool bit30;
  };
  for (const Case& c : {Case{914, true}, Case{1043, true}, Case{1205, false}, Case{1209, false}}) {
    SCOPED_TRACE(c.id);
    KitDalCamera camera(c.id);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    // Reads the register without sending a port command first, so the bit has to be there from
    // presentation on. The same test is repeated after the transfers, because their result lands
    // in this register too and must neither clear the bit on the QRL board nor set it on the X4G3
    // one.
    EXPECT_EQ(c.bit30, (Imx4xxRead(ctx, 84) & kBit30) != 0) << "before any command";
    EXPECT_EQ(1, PortWrite(ctx, 84, 1, 0x3F));
    uint8_t byte = 0;
    EXPECT_EQ(1, PortRead(ctx, 84, 1, &byte)) << "one busy read, as on the X4G3 board";
    EXPECT_EQ(0x3F, byte);
    EXPECT_EQ(c.bit30, (Imx4xxRead(ctx, 84) & kBit30) != 0) << "after a transfer";
    // 0x3F switches outputs 0 to 5 on. The value is checked twice, through the port and in the
    // controller model, so a port that merely echoed the written byte would not pass.
    EXPECT_EQ(0x3F, camera.kit().power_controller()->Rails());
  }
}

// A power-on stopped part-way leaves its supplies on: the controller shows
// them at the next open.
TEST(KitPcieImx4xxQrl, SuppliesFoundOnAreTheControllersPortsAtPresentation) {
  struct Case {
    uint32_t id;
    std::optional<uint8_t> found_on;
    uint8_t outputs;
  };
  // Each bit is one output of the controller, so 0x07 means outputs 0, 1 and 2 are on. The rows
  // without a choice expect all outputs off.
  const Case cases[] = {
      {914, std::nullopt, 0x00}, {914, 0x07, 0x07},  // IMX411 stopped after its third step
      {1043, 0x02, 0x02},        {1205, 0x01, 0x01},
      {1209, 0x08, 0x08},        {1209, std::nullopt, 0x00},
  };
  for (const Case& c : cases) {
    // Widened to int because a uint8_t would be streamed as a character. An empty choice shows as
    // 0 in the trace.
    SCOPED_TRACE(testing::Message() << c.id << " found on " << int{c.found_on.value_or(0)});
    PcieKitOptions options;
    options.supplies_found_on = c.found_on;
    KitDalCamera camera(c.id, options);
    ASSERT_TRUE(camera.ready());
    // 0xEE is none of the expected values, so a PortRead that left the byte untouched would fail
    // the checks below.
    uint8_t output = 0xEE;
    uint8_t direction = 0xEE;
    PortRead(camera.ctx(), 84, 1, &output);
    PortRead(camera.ctx(), 84, 3, &direction);
    EXPECT_EQ(c.outputs, output);
    EXPECT_EQ(0, direction) << "every pin an output";
    EXPECT_EQ(c.outputs, camera.kit().power_controller()->Rails());
  }
}

// ---- the link ----

bool TrainOnce(Board& board) {
  // The two words differ only in bit 1, so each call takes that bit from 0 to 1 once, which the
  // link counts as one start. Without the first write a repeated call would show no such change.
  EXPECT_TRUE(board.WriteReg(0, 64, 0x0C80u));
  EXPECT_TRUE(board.WriteReg(0, 64, 0x0C82u));
  uint32_t word = 0;
  EXPECT_TRUE(board.Read(0, 64, &word));
  // Bit 1 reads back as the lock and not as the bit just written: for a link that never locks it
  // is 0 even though 0x0C82 set it.
  return (word & 2u) != 0;
}

TEST(KitPcieImx4xxQrl, TheLinkLocksOnTheStartItsOptionsName) {
  // Starts from the kit's own link options and changes one field, so the cases differ from the
  // default only in when the lock comes.
  SlvsEcLink::Options fifth = fakehw::PcieKitImx4xxLinkOptions({});
  fifth.lock_after_starts = 5;
  SlvsEcLink::Options never = fakehw::PcieKitImx4xxLinkOptions({});
  never.lock = SlvsEcLink::Lock::kNever;
  struct Case {
    const char* what;
    std::optional<SlvsEcLink::Options> link;
    int starts;
    int first_lock;  // 0: none
  };
  // Where a lock is expected, there is one start more than needed, to see that the lock holds:
  // with the fifth-start link, starts 1 to 4 fail, 5 locks and 6 must lock again. For the link
  // that never locks, 100 starts must all fail.
  const Case cases[] = {
      {"default: the first start", std::nullopt, 2, 1},
      {"the fifth start", fifth, 6, 5},
      {"never", never, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.slvs_link = c.link;
    // The board is driven directly here. The final count must equal the calls to TrainOnce, so a
    // start made while the camera is presented would break it.
    auto camera = fakehw::PresentPcieKitCamera(915, {}, options);
    ASSERT_NE(nullptr, camera);
    int first_lock = 0;
    for (int start = 1; start <= c.starts; ++start) {
      const bool locked = TrainOnce(camera->camera().board);
      if (locked && first_lock == 0) first_lock = start;
      if (first_lock != 0) {
        EXPECT_TRUE(locked) << "start " << start << " after the lock";
      }
    }
    EXPECT_EQ(c.first_lock, first_lock);
    EXPECT_EQ(c.starts, camera->slvs_link()->starts());
  }
}

// ---- the main supply monitor on 78 ----

TEST(KitPcieImx4xxQrl, Register78ReadsTheMainSupplyInTheBoardsFormat) {
  struct Case {
    const char* what;
    std::optional<fakehw::QrlMainMonitor::Options> monitor;
    uint32_t word;
    // The decoded values, not the requested ones. A request of 0.0533 A gives 0.0533 x 0.015 /
    // 4e-5 = 19.99, is stored as 20 and comes back as 0.05333 A.
    double volts;
    double amps;
  };
  // Voltage sits in the twelve bits from bit 3, current in the twelve from bit 19. In 0x00A01280
  // they are 592 and 20, and 592 x 0.008 = 4.736 V. 40 V would need 5000 steps and 20 A 7500, both
  // above 0xFFF, so both fields stop at 4095. Where a raw word is given, the zero volts and amps
  // beside it are not used.
  const Case cases[] = {
      // 12 / 0.008 = 1500; 0.4 x 0.015 / 4e-5 = 150.
      {"default: 12 V, 0.4 A", std::nullopt, 1500u << 3 | 150u << 19, 12.0, 150 * 4e-5 / 0.015},
      {"a raw word", fakehw::QrlMainMonitor::Options{0, 0, 0x00A01280u}, 0x00A01280u, 4.736,
       20 * 4e-5 / 0.015},
      {"a reading", fakehw::QrlMainMonitor::Options{4.736, 0.0533, std::nullopt}, 0x00A01280u,
       4.736, 20 * 4e-5 / 0.015},
      {"beyond the fields: held at 0xFFF",
       fakehw::QrlMainMonitor::Options{40.0, 20.0, std::nullopt},
       0xFFFu << 3 | 0xFFFu << 19, 0xFFF * 0.008, 0xFFF * 4e-5 / 0.015},
      {"negative: 0", fakehw::QrlMainMonitor::Options{-1.0, -0.1, std::nullopt}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcieKitOptions options;
    options.qrl_main_monitor = c.monitor;
    KitDalCamera camera(1044, options);
    ASSERT_TRUE(camera.ready());
    // Read once and kept for all three comparisons, since the monitor counts reads and the last
    // check expects exactly one.
    const uint32_t word = Imx4xxRead(camera.ctx(), 78);
    EXPECT_EQ(c.word, word);
    EXPECT_DOUBLE_EQ(c.volts, fakehw::QrlMainVolts(word));
    EXPECT_DOUBLE_EQ(c.amps, fakehw::QrlMainAmps(word));
    EXPECT_EQ(1, camera.kit().qrl_main_monitor()->reads());
  }
}

TEST(KitPcieImx4xxQrl, TheMonitorAnswersWhatTheTestSetsAndIgnoresWrites) {
  KitDalCamera camera(914);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  fakehw::QrlMainMonitor* monitor = camera.kit().qrl_main_monitor();
  Imx4xxWrite(ctx, 78, 0x12345678u);
  EXPECT_EQ(1500u << 3 | 150u << 19, Imx4xxRead(ctx, 78)) << "12 V, 0.4 A as before";
  // 11 / 0.008 = 1375 steps, and 0.25 x 0.015 / 4e-5 = 93.75 steps. The new reading shows at the
  // next read, with no new presentation.
  monitor->SetReading(11.0, 0.25);
  EXPECT_EQ(1375u << 3 | 94u << 19, Imx4xxRead(ctx, 78));  // 93.75 rounded
  monitor->SetWord(0xFFFFFFFFu);
  EXPECT_EQ(0xFFFFFFFFu, Imx4xxRead(ctx, 78)) << "a raw word, stray bits included";
  // One for each Imx4xxRead above; the write to 78 is not counted.
  EXPECT_EQ(3, monitor->reads());
}

// ---- register 11 ----

TEST(KitPcieImx4xxQrl, Register11AnswersTheChosenFirmwareWord) {
  struct Case {
    uint32_t id;
    std::optional<uint32_t> word;
    bool enhanced_training;
    uint32_t read;
  };
  // The first two rows differ only in enhanced_training, which picks the answer when no word is
  // chosen. The last row sets the flag against the chosen word to show which one counts.
  const Case cases[] = {
      {914, std::nullopt, true, fakehw::kPcieFirmwareVersion},
      {914, std::nullopt, false, fakehw::kPcieFirmwareWithoutEnhancedTraining},
      {914, 8725, true, 8725},
      {1044, 8726, true, 8726},
      {1205, 8725, true, 8725},
      {1209, 8726, false, 8726},  // the chosen word wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " word " << c.word.value_or(0));
    PcieKitOptions options;
    options.firmware_word = c.word;
    options.enhanced_training = c.enhanced_training;
    KitDalCamera camera(c.id, options);
    ASSERT_TRUE(camera.ready());
    EXPECT_EQ(c.read, Imx4xxRead(camera.ctx(), 11));
  }
}

// ---- power faults reach the QRL board's parts ----

TEST(KitPcieImx4xxQrl, OptionsMakeTheBoardsPowerPartsStayBusy) {
  struct Case {
    const char* what;
    std::function<void(PcieKitOptions&)> choose;
    uint32_t address;
    uint32_t busy_bit;
    uint32_t command;
  };
  // A chooser first assigns the optional as a whole, because a field cannot be set through an
  // empty one. Each part has its own busy bit: the port's for the controller, bit 0 for the two
  // DACs.
  const Case cases[] = {
      {"stuck controller",
       [](PcieKitOptions& o) {
         o.power_controller = fakehw::PcieKitImx4xxQrlControllerOptions({});
         o.power_controller->stuck_busy = true;
       },
       84, fakehw_kit_tests::kPortBusy, 0x80010170u},
      {"power DAC never done",
       [](PcieKitOptions& o) { o.supply_dac = fakehw::SupplyDac::Options{2, true}; }, 75, 1u,
       0x1030000u},
      {"power stage never done",
       [](PcieKitOptions& o) { o.power_dac = fakehw::PowerStageDac::Options{2, true}; }, 76, 1u,
       0x1030000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unchosen pass is the control: the same command on a default board must finish, so a busy
    // bit that stays set comes from the option and not from the command.
    for (bool chosen : {false, true}) {
      PcieKitOptions options;
      if (chosen) c.choose(options);
      auto camera = fakehw::PresentPcieKitCamera(1043, {}, options);
      ASSERT_NE(nullptr, camera);
      EXPECT_EQ(chosen, fakehw_kit_tests::StaysBusy(camera->camera().board, c.address, c.command,
                                                    c.busy_bit));
    }
  }
}

TEST(KitPcieImx4xxQrl, TheClockManagerAndStreamStatusAnswer) {
  for (const Model& m : kQrlModels) {
    SCOPED_TRACE(m.id);
    fakehw_kit_tests::ExpectClockManagerAndStreamStatus(m.id);
  }
}

// ---- the lens ports of every IMX4xx camera ----

// The lens comes up (input bit 2 of the lens power port low) once the port's
// outputs 0 and 1 and output 7 of the power-sequence controller are on.
TEST(KitPcieImx4xxQrl, TheLensComesUpOnlyWithAllItsSupplies) {
  struct Case {
    const char* what;
    uint8_t lens_outputs;  // lens power port register 1
    uint8_t main_outputs;  // controller on 84, register 1
    bool never_up;
    bool up;
  };
  // Only the first row can bring the lens up. The next two each take away one supply, and the last
  // has all supplies on but a lens that does not answer, so its outputs read 0x03 while the lens
  // stays down.
  const Case cases[] = {
      {"all three on", 0x03, 0x80, false, true},
      {"lens output 1 off", 0x01, 0x80, false, false},
      {"controller output 7 off", 0x03, 0x00, false, false},
      {"a lens that never comes up", 0x03, 0x80, true, false},
  };
  for (uint32_t id : {914u, kX4G3Models[0]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << id << ": " << c.what);
      PcieKitOptions options;
      // Filled in even when never_up stays false, because up_ms is read from this copy further
      // down.
      options.lens_channel = fakehw::PcieKitImx4xxLensOptions({});
      options.lens_channel->never_up = c.never_up;
      KitDalCamera camera(id, options);
      ASSERT_TRUE(camera.ready());
      DAL_Context* ctx = camera.ctx();
      uint8_t input = 0;
      EXPECT_EQ(1, PortRead(ctx, fakehw::kRegLensPowerPort, 0, &input)) << "polled by reads";
      EXPECT_NE(0, input & 0x04) << "down before its supplies";

      PortWrite(ctx, 84, 3, 0x00);
      PortWrite(ctx, 84, 1, c.main_outputs);
      // 0xFC makes pins 0 and 1 outputs and leaves pins 2 to 7 as inputs, among them bit 2, where
      // the lens reports.
      PortWrite(ctx, fakehw::kRegLensPowerPort, 3, 0xFC);
      PortWrite(ctx, fakehw::kRegLensPowerPort, 1, c.lens_outputs);
      // Steps past the lens's start-up time, counted after the last supply write. In the rows that
      // expect no lens it shows that waiting alone does not bring it up.
      camera.clock().Advance(options.lens_channel->up_ms + 1);
      PortRead(ctx, fakehw::kRegLensPowerPort, 0, &input);
      EXPECT_EQ(c.up, (input & 0x04) == 0);
      EXPECT_EQ(c.up, camera.kit().lens_channel()->lens_up());
      EXPECT_EQ(c.lens_outputs, camera.kit().lens_port()->Rails());
    }
  }
}

TEST(KitPcieImx4xxQrl, Register89IsTheLensChannel) {
  for (uint32_t id : {915u, kX4G3Models[1], kX4G3Models[2]}) {
    SCOPED_TRACE(id);
    KitDalCamera camera(id);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    // The word is 0x80090600: bit 31 set, the command 6 from bit 8 and its data 9 from bit 16. The
    // channel's log is searched for the same 6 and must hold the 9.
    Imx4xxWrite(ctx, fakehw::kRegLensChannel, 0x80000000u | 6u << 8 | 9u << 16);
    EXPECT_EQ(1, fakehw_kit_tests::PollUntilClear(ctx, fakehw_kit_tests::kImx4xxCameraUnit,
                                                  fakehw::kRegLensChannel,
                                                  fakehw_kit_tests::kPortBusy));
    const auto commands = camera.kit().lens_channel()->CommandsWith(6);
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(9, commands[0].data);
    // The stamp is compared with the clock as it stands now, so advancing the clock between the
    // command and this line would break the check.
    EXPECT_EQ(camera.clock().Now(), commands[0].time_ms);
  }
}

}  // namespace
}  // namespace test_kit_pcie_imx4xx_qrl_test
