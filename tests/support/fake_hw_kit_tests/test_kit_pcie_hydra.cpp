// The kit's HYDRA3D time-of-flight sensor chip (64 control and training, 65
// data, 66 access word, 67 status) on a bare board, and the kit's PCIe
// cameras of the HYDRA3D models that carry it with the power stage, the
// clock manager and the stream status, reached through the PCIe back end's
// own register slots.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/hydra_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw_kit_tests/kit_board.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_hydra_test {
namespace {

using fakehw::Board;
using fakehw::HydraChip;
using fakehw_kit_tests::CheckFamilyRows;
using fakehw_kit_tests::ExpectClockManagerAndStreamStatus;
using fakehw_kit_tests::kCameraUnit;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;
using fakehw_kit_tests::UnitRead;
using W = HydraChip::RegWrite;

// A HYDRA3D chip on the camera logic's unit of a board of its own, driven
// as the sensor layer drives it.
class ChipBoard {
 public:
  explicit ChipBoard(const HydraChip::Options& options = {})
      : chip_(fakehw::InstallHydraChip(board_, kCameraUnit, options)) {}

  Board& board() { return board_; }
  HydraChip& chip() { return *chip_; }
  // A write that may fail, as an injected failure makes it.
  bool Write(uint32_t reg, uint32_t value) { return board_.WriteReg(kCameraUnit, reg, value); }
  uint32_t Read(uint32_t reg) { return UnitRead(board_, reg); }
  // Reads of 66 until it reads 0 (50 at the most); answers those that did not.
  int WaitIdle() {
    int busy = 0;
    while (busy < 50 && Read(HydraChip::kAccess) != 0) ++busy;
    return busy;
  }
  // A sensor register write: the wait, the data word, the access word.
  bool SensorWrite(uint32_t address, uint32_t value) {
    WaitIdle();
    return Write(HydraChip::kData, HydraChip::DataWord(value)) &&
           Write(HydraChip::kAccess, HydraChip::WriteWord(address));
  }
  // A sensor register read: the wait, 65 cleared, the access word, the
  // wait; answers 65's low 16 bits.
  uint32_t SensorRead(uint32_t address) {
    WaitIdle();
    EXPECT_TRUE(Write(HydraChip::kData, 0));
    EXPECT_TRUE(Write(HydraChip::kAccess, HydraChip::ReadWord(address)));
    WaitIdle();
    return Read(HydraChip::kData) & 0xFFFFu;
  }
  void Command(uint32_t c) {
    WaitIdle();
    EXPECT_TRUE(Write(HydraChip::kAccess, HydraChip::CommandWord(c)));
  }
  // Reads of 64 after a start word until bit 16 shows (20 at the most);
  // answers the word read last and the reads before it in *waited.
  uint32_t Train(int* waited = nullptr) {
    EXPECT_TRUE(Write(HydraChip::kControl, HydraChip::kStartTraining));
    uint32_t word = 0;
    int n = 0;
    for (; n < 20; ++n) {
      word = Read(HydraChip::kControl);
      if ((word & HydraChip::kTrainingDone) != 0) break;
    }
    if (waited != nullptr) *waited = n;
    return word;
  }

 private:
  Board board_;
  std::shared_ptr<HydraChip> chip_;
};

// Reads of a register until the bits show (20 at the most); answers the
// reads before they did, 20 when they never did.
template <typename ReadFn>
int ReadsUntilSet(ReadFn read, uint32_t bits) {
  int n = 0;
  while (n < 20 && (read() & bits) != bits) ++n;
  return n;
}

// ---- the sensor interface ----

TEST(HydraChip, AccessWordsMoveSixteenBitRegistersAndCommands) {
  HydraChip::Options o;
  o.registers = {{78, 960}};
  ChipBoard b(o);
  // The word of 65 carries the value in bits 16..31; its low bits are
  // nothing to a write.
  ASSERT_TRUE(b.Write(HydraChip::kData, 0xC01E1234u));
  ASSERT_TRUE(b.Write(HydraChip::kAccess, 0x5810000u + 691));
  ASSERT_TRUE(b.SensorWrite(4116, 49));
  ASSERT_TRUE(b.SensorWrite(8191, 0xFFFF));
  EXPECT_EQ((std::vector<W>{{691, 0xC01E}, {4116, 49}, {8191, 0xFFFF}}), b.chip().writes());
  EXPECT_EQ(0xC01Eu, b.chip().Reg(691));

  EXPECT_EQ(0xC01Eu, b.SensorRead(691));
  EXPECT_EQ(49u, b.SensorRead(4116));
  EXPECT_EQ(960u, b.SensorRead(78));  // a preset
  EXPECT_EQ(0u, b.SensorRead(4117));  // never written
  EXPECT_EQ((std::vector<uint32_t>{691, 4116, 78, 4117}), b.chip().reads());

  // Commands are c << 16; they write no register.
  b.Command(17);
  b.Command(33);
  b.Command(5);
  EXPECT_EQ((std::vector<uint32_t>{17, 33, 5}), b.chip().commands());
  EXPECT_EQ(3u, b.chip().writes().size());
  // A word of no form runs nothing.
  ASSERT_TRUE(b.Write(HydraChip::kAccess, 0x1230005u));
  EXPECT_EQ((std::vector<uint32_t>{0x1230005u}), b.chip().ignored_words());
}

TEST(HydraChip, EachWordKeepsTheInterfaceBusyAndAReadShowsWhenIdle) {
  HydraChip::Options o;
  o.busy_reads = 3;
  ChipBoard b(o);
  ASSERT_TRUE(b.SensorWrite(16, 0x200));
  // The write is done at once, the interface busy for its reads, showing
  // the word.
  EXPECT_EQ(0x200u, b.chip().Reg(16));
  EXPECT_EQ(HydraChip::WriteWord(16), b.Read(HydraChip::kAccess));
  // A word that arrives while busy is not executed.
  ASSERT_TRUE(b.Write(HydraChip::kData, HydraChip::DataWord(7)));
  ASSERT_TRUE(b.Write(HydraChip::kAccess, HydraChip::WriteWord(17)));
  EXPECT_EQ(0u, b.chip().Reg(17));
  EXPECT_EQ((std::vector<uint32_t>{HydraChip::WriteWord(17)}), b.chip().ignored_words());
  EXPECT_EQ(2, b.WaitIdle());

  // A read's value waits on 65 until 66 reads idle; 65 reads what was last
  // written to it until then.
  ASSERT_TRUE(b.Write(HydraChip::kData, 0));
  ASSERT_TRUE(b.Write(HydraChip::kAccess, HydraChip::ReadWord(16)));
  EXPECT_EQ(0u, b.Read(HydraChip::kData));
  EXPECT_EQ(3, b.WaitIdle());
  EXPECT_EQ(0x200u, b.Read(HydraChip::kData));

  // The busy reads of the next words one by one.
  b.chip().SetBusyReadsOfNext({0, 5});
  ASSERT_TRUE(b.SensorWrite(20, 1));
  EXPECT_EQ(0, b.WaitIdle());
  ASSERT_TRUE(b.SensorWrite(21, 1));
  EXPECT_EQ(5, b.WaitIdle());
}

TEST(HydraChip, AStuckInterfaceNeverReadsIdleWhileWordsStillRun) {
  HydraChip::Options o;
  o.stuck_busy = true;
  ChipBoard b(o);
  EXPECT_EQ(HydraChip::kReadBase, b.Read(HydraChip::kAccess));
  ASSERT_TRUE(b.SensorWrite(3, 0x120E));
  EXPECT_EQ(HydraChip::WriteWord(3), b.Read(HydraChip::kAccess));
  EXPECT_EQ(50, b.WaitIdle());
  EXPECT_EQ(0x120Eu, b.chip().Reg(3));
  b.chip().SetStuckBusy(false);
  EXPECT_EQ(0, b.WaitIdle());
}

TEST(HydraChip, InjectedWriteFailuresRefuseTheWordByRegisterOrByOrder) {
  ChipBoard b;
  // By register: the first write of 569 fails as a board access, the next
  // goes through.
  b.chip().FailNextSensorWrite(569);
  EXPECT_FALSE(b.SensorWrite(569, 1));
  EXPECT_TRUE(b.SensorWrite(569, 2));
  EXPECT_EQ((std::vector<uint32_t>{2}), b.chip().ValuesWrittenTo(569));

  // By order: the third write word from now; reads and commands do not
  // count.
  b.chip().ClearLog();
  b.chip().FailSensorWriteNumber(3);
  EXPECT_TRUE(b.SensorWrite(608, 1));
  b.SensorRead(608);
  b.Command(33);
  EXPECT_TRUE(b.SensorWrite(609, 1));
  EXPECT_FALSE(b.SensorWrite(608, 2));
  EXPECT_TRUE(b.SensorWrite(608, 3));
  EXPECT_EQ((std::vector<W>{{608, 1}, {609, 1}, {608, 3}}), b.chip().writes());
  // The refused word is no command word of the chip.
  EXPECT_EQ(5u, b.chip().command_words().size());
}

// ---- start-up: the status register and the link ----

TEST(HydraChip, StatusBitsFollowTheStartUpRegisters) {
  struct Case {
    const char* name;
    std::vector<uint32_t> written;
    int ready_reads;
    bool never;
    int expected;  // reads of register 0 before bits 5 and 6 show (20: never)
  };
  const Case cases[] = {
      {"none written", {}, 0, false, 20},
      {"3 and 4 only", {3, 4}, 0, false, 20},
      {"all three", {4, 6, 3}, 0, false, 0},
      {"after reads", {3, 4, 6}, 4, false, 4},
      {"never", {3, 4, 6}, 0, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HydraChip::Options o;
    o.registers = {{HydraChip::kSensorStatus, 0x8001}};
    o.status_ready_reads = c.ready_reads;
    o.status_never_ready = c.never;
    ChipBoard b(o);
    for (uint32_t r : c.written) ASSERT_TRUE(b.SensorWrite(r, 1));
    uint32_t last = 0;
    const int n = ReadsUntilSet([&] { return last = b.SensorRead(0); }, 0x60);
    EXPECT_EQ(c.expected, n);
    EXPECT_EQ(0x8001u, last & ~0x60u);  // the register's other bits as stored
  }
}

TEST(HydraChip, TheOffWordForgetsTheStartUpAndTheLink) {
  ChipBoard b;
  for (uint32_t r : {3, 4, 6}) ASSERT_TRUE(b.SensorWrite(r, 1));
  b.Command(HydraChip::kLinkCommand);
  EXPECT_EQ(0x60u, b.SensorRead(0));
  EXPECT_EQ(HydraChip::kLinkReady, b.Read(HydraChip::kStatus));
  ASSERT_TRUE(b.Write(HydraChip::kControl, HydraChip::kOff));
  EXPECT_EQ(0u, b.SensorRead(0));
  EXPECT_EQ(0u, b.Read(HydraChip::kStatus));
  EXPECT_EQ(1u, b.chip().Reg(3));  // the registers keep their values
  ASSERT_TRUE(b.Write(HydraChip::kControl, HydraChip::kOn));
  for (uint32_t r : {3, 4, 6}) ASSERT_TRUE(b.SensorWrite(r, 1));
  EXPECT_EQ(0x60u, b.SensorRead(0));
}

TEST(HydraChip, Command17RaisesBit5Of67AfterItsReads) {
  struct Case {
    const char* name;
    uint32_t command;
    int ready_reads;
    bool never;
    int expected;  // reads of 67 before bit 5 shows (20: never)
  };
  const Case cases[] = {
      {"at once", 17, 0, false, 0},
      {"after reads", 17, 3, false, 3},
      {"never", 17, 0, true, 20},
      {"another command", 33, 0, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HydraChip::Options o;
    o.link_ready_reads = c.ready_reads;
    o.link_never_ready = c.never;
    ChipBoard b(o);
    b.board().Set(kCameraUnit, HydraChip::kStatus, 0x101);  // other bits of 67 as stored
    EXPECT_EQ(0x101u, b.Read(HydraChip::kStatus));
    b.Command(c.command);
    uint32_t last = 0;
    EXPECT_EQ(c.expected, ReadsUntilSet([&] { return last = b.Read(HydraChip::kStatus); },
                                        HydraChip::kLinkReady));
    EXPECT_EQ(0x101u, last & ~HydraChip::kLinkReady);
  }
}

// ---- link training on 64 ----

TEST(HydraChip, EachTrainingAttemptAnswersItsResult) {
  struct Case {
    const char* name;
    std::vector<uint16_t> results;
    std::vector<uint16_t> expected;  // attempts 1..5
  };
  const Case cases[] = {
      {"default", HydraChip::Options{}.training_results,
       {0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF, 0x3FFF}},
      {"good on attempt 4", HydraChip::GoodOnAttempt(4),
       {0x3FFE, 0x3FFE, 0x3FFE, 0x3FFF, 0x3FFF}},
      {"never", HydraChip::NeverTrains(0x1555), {0x1555, 0x1555, 0x1555, 0x1555, 0x1555}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HydraChip::Options o;
    o.training_results = c.results;
    ChipBoard b(o);
    ASSERT_TRUE(b.Write(HydraChip::kControl, HydraChip::kOn));
    EXPECT_EQ(HydraChip::kOn, b.Read(HydraChip::kControl));  // no training yet
    std::vector<uint16_t> got;
    for (int i = 0; i < 5; ++i) {
      const uint32_t word = b.Train();
      ASSERT_NE(0u, word & HydraChip::kTrainingDone);
      got.push_back(static_cast<uint16_t>((word >> 17) & 0x3FFF));
    }
    EXPECT_EQ(c.expected, got);
    EXPECT_EQ(5, b.chip().trainings());
  }
}

TEST(HydraChip, ATrainingWaitsItsReadsAndCountsAttemptsFromTheOffWord) {
  HydraChip::Options o;
  o.train_busy_reads = 3;
  o.training_results = HydraChip::GoodOnAttempt(2, 0x0F0F);
  ChipBoard b(o);
  int waited = 0;
  EXPECT_EQ(HydraChip::TrainedWord(0x0F0F), b.Train(&waited));
  EXPECT_EQ(3, waited);
  EXPECT_EQ(HydraChip::TrainedWord(HydraChip::kAllLanesGood), b.Train());
  // The run word reads back as written; the off word starts the attempts
  // anew.
  ASSERT_TRUE(b.Write(HydraChip::kControl, HydraChip::kRun));
  EXPECT_EQ(HydraChip::kRun, b.Read(HydraChip::kControl));
  ASSERT_TRUE(b.Write(HydraChip::kControl, HydraChip::kOff));
  ASSERT_TRUE(b.Write(HydraChip::kControl, HydraChip::kOn));
  EXPECT_EQ(HydraChip::TrainedWord(0x0F0F), b.Train());
  EXPECT_EQ(3, b.chip().trainings());
}

// ---- the kit's HYDRA3D cameras ----

void ExpectHydraCamera(bool member, const fakehw::PcieModelData& data) {
  fakehw::PcieKitCamera camera(data);
  EXPECT_EQ(member, camera.hydra_chip() != nullptr);
  if (!member) return;
  EXPECT_FALSE(data.camera_cpu);
  EXPECT_EQ(nullptr, camera.gmax_chip());
  EXPECT_EQ(nullptr, camera.cmv_chip());
  EXPECT_EQ(nullptr, camera.sensor_chip());
  EXPECT_NE(nullptr, camera.power_dac());
  EXPECT_NE(nullptr, camera.clock_port());
}

TEST(KitPcieHydra, TheHydraModelsCarryTheChipAndOthersDoNot) {
  // 194: CMV4000; 706: GMAX0505.
  CheckFamilyRows({{1846, true}, {1847, true}, {1848, true}, {194, false}, {706, false}},
                  fakehw::IsPcieHydraModel, 71, ExpectHydraCamera);
}

TEST(KitPcieHydra, TheCameraAsTheMatrixPresentsItHoldsTheChip) {
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentPcieCamera(1846);
  ASSERT_NE(nullptr, kit);
  auto* camera = dynamic_cast<fakehw::PcieKitCamera*>(kit.get());
  ASSERT_NE(nullptr, camera);
  ASSERT_NE(nullptr, camera->hydra_chip());
  EXPECT_EQ(1846u, camera->data().model_id);
  ExpectClockManagerAndStreamStatus(1846);
}

// A sensor access through the DAL's register slots: the wait, the data
// word, the access word.
void DalAccess(DAL_Context* ctx, uint32_t data, uint32_t word) {
  PollUntilClear(ctx, kCameraUnit, HydraChip::kAccess, 0xFFFFFFFFu);
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kCameraUnit, HydraChip::kData, data));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kCameraUnit, HydraChip::kAccess, word));
}

uint32_t DalSensorRead(DAL_Context* ctx, uint32_t address) {
  DalAccess(ctx, 0, HydraChip::ReadWord(address));
  PollUntilClear(ctx, kCameraUnit, HydraChip::kAccess, 0xFFFFFFFFu);
  uint32_t word = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kCameraUnit, HydraChip::kData, &word));
  return word & 0xFFFFu;
}

TEST(KitPcieHydra, TheChipOf1846AnswersThroughTheCameraRegistersOfTheDal) {
  fakehw::PcieKitOptions options;
  options.hydra_chip = HydraChip::Options{};
  options.hydra_chip->busy_reads = 2;
  options.hydra_chip->training_results = HydraChip::GoodOnAttempt(2);
  KitDalCamera camera(1846, options);
  ASSERT_TRUE(camera.ready());
  HydraChip* chip = camera.kit().hydra_chip();
  ASSERT_NE(nullptr, chip);
  DAL_Context* ctx = camera.ctx();

  DalAccess(ctx, HydraChip::DataWord(0x120E), HydraChip::WriteWord(3));
  EXPECT_EQ(2, PollUntilClear(ctx, kCameraUnit, HydraChip::kAccess, 0xFFFFFFFFu));
  EXPECT_EQ((std::vector<W>{{3, 0x120E}}), chip->writes());
  EXPECT_EQ(0x120Eu, DalSensorRead(ctx, 3));
  DalAccess(ctx, 0, HydraChip::CommandWord(17));
  uint32_t status = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kCameraUnit, HydraChip::kStatus, &status));
  EXPECT_EQ(HydraChip::kLinkReady, status & HydraChip::kLinkReady);

  // Two trainings: the second is good.
  for (uint16_t expected : {uint16_t{0x3FFE}, HydraChip::kAllLanesGood}) {
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kCameraUnit, HydraChip::kControl,
                                                   HydraChip::kStartTraining));
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kCameraUnit, HydraChip::kControl, &word));
    EXPECT_EQ(HydraChip::TrainedWord(expected), word);
  }

  // The burst length on 25 stays a plain register the board logs; the
  // VCSEL's power stage on 76 takes the DAC word.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kCameraUnit, 25, 30));
  EXPECT_EQ((std::vector<uint32_t>{30}), camera.kit().camera().board.WritesTo(0, 25));
  ASSERT_NE(nullptr, camera.kit().power_dac());
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kCameraUnit, 76, 0x12345678u));
  EXPECT_EQ((std::vector<uint32_t>{0x12345678u}), camera.kit().power_dac()->words());
}

TEST(KitPcieHydra, AnInjectedTableWriteFailureReachesTheDalAsAFailedAccess) {
  KitDalCamera camera(1847);
  ASSERT_TRUE(camera.ready());
  HydraChip* chip = camera.kit().hydra_chip();
  ASSERT_NE(nullptr, chip);
  DAL_Context* ctx = camera.ctx();
  chip->FailSensorWriteNumber(2);
  DalAccess(ctx, HydraChip::DataWord(0), HydraChip::WriteWord(569));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kCameraUnit, HydraChip::kData, 0));
  EXPECT_NE(GC_ERR_SUCCESS,
            ctx->handlers.SetReg(ctx, kCameraUnit, HydraChip::kAccess, HydraChip::WriteWord(624)));
  EXPECT_EQ((std::vector<W>{{569, 0}}), chip->writes());
}

}  // namespace
}  // namespace test_kit_pcie_hydra_test
