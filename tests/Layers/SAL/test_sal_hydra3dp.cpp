// The HYDRA3D time-of-flight sensor handlers on a kit board with the kit's
// HYDRA3D chip behind the serial sensor interface (FPGA registers 64 to 67),
// the power-stage DAC on register 76 and the clock manager, the context
// built by the product's model selects: the selects, the interface words,
// the sensor commands, the bounded waits, the enable with its training and
// its table, CDS and OB, exposure, line period, burst, the region and
// decimation, the VCSEL supply and Initialize.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_HYDRA_3DP_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/Layers/SAL/sal_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/hydra_chip.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_sal_hydra3dp_test {
namespace {

using fakehw::HydraChip;
using Writes = std::vector<HydraChip::RegWrite>;

constexpr uint32_t kModel = 1846;
constexpr uint32_t kCropRegister = 42;
constexpr uint32_t kCropTotalRegister = 43;
constexpr double kExposureCount = 4.0 / 195.0;  // us
constexpr double kLineCount = 2.0 / 195.0;      // us

// A HYDRA3D camera of a model of the device table on a kit board: the chip
// on the sensor interface, the power-stage DAC and the shared sensor-file
// camera's setup; the register window is the one Initialize sets.
class HydraCamera : public cmv_test::SensorFileCamera {
 public:
  explicit HydraCamera(uint32_t model_id = kModel, const HydraChip::Options& options = {})
      : SensorFileCamera(model_id, SAL_HYDRA3DP_SENSOR_TYPE) {
    chip_ = fakehw::InstallHydraChip(board(), sal_common_test::kUnit, options);
    dac_ = fakehw::InstallPowerStageDac(board(), sal_common_test::kUnit, {});
    Select();
    SetRegisterWindow(SAL_HYDRA3DP_REGISTER_MAX, SAL_HYDRA3DP_REGISTER_MAX);
  }

  HydraChip& chip() { return *chip_; }
  fakehw::PowerStageDac& dac() { return *dac_; }
  // A timer that was never started: it never expires, so the waits use
  // their own bound.
  void DisarmTimer() {
    timer() = TimeoutTimer{};
    ctx()->op_timer = &timer();
  }
  // Initializes quietly with sensor initialisation disabled, so the sensor
  // is left alone; false when it failed.
  bool InitializeWithoutSensor() {
    ctx()->sensor_init_disabled = 1;
    cmv_test::Quiet quiet;
    const int32_t r = SAL_HYDRA3DP_Initialize(ctx());
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    return r == GC_ERR_SUCCESS;
  }
  // Enables the sensor quietly and clears the logs; false when it failed.
  bool Enable() {
    cmv_test::Quiet quiet;
    const int32_t r = SAL_HYDRA3DP_EnableSensor(ctx());
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    chip_->ClearLog();
    board().ClearLog();
    return r == GC_ERR_SUCCESS;
  }

 private:
  std::shared_ptr<HydraChip> chip_;
  std::shared_ptr<fakehw::PowerStageDac> dac_;
};

// The milliseconds of the time-out message in a log; -1 without one.
int TimedOutAfterMs(const std::string& log) {
  static const std::string kWords = "kvFGenTL Error Timeout after ";
  const size_t at = log.find(kWords);
  if (at == std::string::npos) return -1;
  return std::atoi(log.c_str() + at + kWords.size());
}

std::vector<uint32_t> Values(const HydraChip& chip, uint32_t address) {
  return chip.ValuesWrittenTo(address);
}

// What the sensor registers hold now, in the order given.
std::vector<uint32_t> Held(const HydraChip& chip, const std::vector<uint32_t>& registers) {
  std::vector<uint32_t> held;
  for (uint32_t reg : registers) held.push_back(chip.Reg(reg));
  return held;
}

// ---------------------------------------------------------------------------
// Selects

TEST(HydraSelect, EverySelectBuildsTheHydraTableOverThePcieHandlers) {
  for (uint32_t model : {1846u, 1847u, 1848u}) {
    SCOPED_TRACE(model);
    HydraCamera camera(model);
    const SAL_Handlers& s = camera.slots();
    EXPECT_EQ(s.Initialize, &SAL_HYDRA3DP_Initialize);
    EXPECT_EQ(s.EnableSensor, &SAL_HYDRA3DP_EnableSensor);
    EXPECT_EQ(s.SetSensorRegister, &SAL_HYDRA3DP_SetSensorRegister);
    EXPECT_EQ(s.SetExposureTime, &SAL_HYDRA3DP_SetExposureTime);
    EXPECT_EQ(s.SetAcquisitionBurstFrameCount, &SAL_HYDRA3DP_SetAcquisitionBurstFrameCount);
    EXPECT_EQ(s.SetTofVCSELVoltageMV, &SAL_HYDRA3DP_SetTofVCSELVoltageMV);
    EXPECT_EQ(s.IsDecimationVertical_Settable, &SAL_HYDRA3DP_IsDecimationVertical_Settable);
    EXPECT_EQ(s.UpdateSensorMode, &SAL_HYDRA3DP_UpdateSensorMode);
    EXPECT_EQ(s.SetDecimationVertical, &SAL_SetDecimationVertical);
    EXPECT_EQ(s.GetBinningVerticalPattern, &SAL_GetBinningVerticalPattern);
    // The select stores itself, and the PCIe handlers come with the fill.
    EXPECT_NE(s.FillSalHandlers, nullptr);
    EXPECT_NE(s.GetPayloadSize, nullptr);
  }
}

// ---------------------------------------------------------------------------
// The serial interface

TEST(HydraAccess, WritesReadsAndCommandsUseTheirWordsOnRegisters65And66) {
  HydraCamera camera;
  camera.chip().SetReg(0x1234, 0xBEEF);
  ASSERT_EQ(SAL_HYDRA3DP_SetSensorRegister(camera.ctx(), 0x0222, 0xA5C3), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WritesTo(65), std::vector<uint32_t>{0xA5C30000u});
  EXPECT_EQ(camera.cam().WritesTo(66), std::vector<uint32_t>{0x5810222u});
  EXPECT_EQ(camera.chip().Reg(0x0222), 0xA5C3);

  camera.board().ClearLog();
  uint32_t value = 0;
  ASSERT_EQ(SAL_HYDRA3DP_GetSensorRegister(camera.ctx(), 0x1234, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xBEEFu);
  EXPECT_EQ(camera.cam().WritesTo(65), std::vector<uint32_t>{0u});
  EXPECT_EQ(camera.cam().WritesTo(66), std::vector<uint32_t>{0x5411234u});

  for (uint32_t command : {3u, 9u, 17u, 33u}) {
    camera.board().ClearLog();
    ASSERT_EQ(SAL_HYDRA3DP_SendCommand(camera.ctx(), command), GC_ERR_SUCCESS) << command;
    EXPECT_EQ(camera.cam().WritesTo(66), std::vector<uint32_t>{command << 16}) << command;
  }
}

// A busy interface is waited for before each word; a read waits again
// before it takes the data.
TEST(HydraAccess, EveryWordWaitsForTheInterfaceToGoIdle) {
  HydraChip::Options options;
  options.busy_reads = 3;
  HydraCamera camera(kModel, options);
  camera.chip().SetReg(40, 0x0102);
  ASSERT_EQ(SAL_HYDRA3DP_SetSensorRegister(camera.ctx(), 41, 7), GC_ERR_SUCCESS);
  uint32_t value = 0;
  ASSERT_EQ(SAL_HYDRA3DP_GetSensorRegister(camera.ctx(), 40, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x0102u);
  EXPECT_EQ(SAL_HYDRA3DP_SendCommand(camera.ctx(), 33), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().ignored_words().empty());
  EXPECT_EQ(camera.chip().Reg(41), 7);
  EXPECT_EQ(camera.chip().commands(), std::vector<uint32_t>{33});
}

TEST(HydraAccess, RefusalsTouchNoRegister) {
  HydraCamera camera;
  camera.ctx()->sensor_register_addr_max = 1000;
  camera.ctx()->sensor_register_value_max = 0xFF;
  uint32_t value = 0;
  std::string log;
  struct Case {
    const char* label;
    int32_t expected;
    std::function<int32_t()> call;
  } cases[] = {
      {"address above the window", GC_ERR_INVALID_PARAMETER,
       [&] { return SAL_HYDRA3DP_SetSensorRegister(camera.ctx(), 1001, 1); }},
      {"value above the window", GC_ERR_INVALID_PARAMETER,
       [&] { return SAL_HYDRA3DP_SetSensorRegister(camera.ctx(), 10, 0x100); }},
      {"read above the window", GC_ERR_INVALID_PARAMETER,
       [&] { return SAL_HYDRA3DP_GetSensorRegister(camera.ctx(), 1001, &value); }},
      {"read without an output", GC_ERR_INVALID_PARAMETER,
       [&] { return SAL_HYDRA3DP_GetSensorRegister(camera.ctx(), 10, nullptr); }},
      {"command 5", GC_ERR_INVALID_VALUE,
       [&] { return SAL_HYDRA3DP_SendCommand(camera.ctx(), 5); }},
      {"command 0", GC_ERR_INVALID_VALUE,
       [&] { return SAL_HYDRA3DP_SendCommand(camera.ctx(), 0); }},
  };
  for (const Case& c : cases) {
    camera.board().ClearLog();
    int32_t r = 0;
    const std::string text = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = c.call(); });
    EXPECT_EQ(r, c.expected) << c.label;
    EXPECT_EQ(camera.cam().WriteCount(), 0u) << c.label;
    log += text;
  }
  EXPECT_NE(log.find("SAL_HYDRA3DP_SendCommand Error: invalid command:5\n"), std::string::npos)
      << log;
  EXPECT_TRUE(camera.chip().command_words().empty());
}

// ---------------------------------------------------------------------------
// Bounded waits

// An expired operation timer ends every access with -1011 although the
// interface reads idle: the timer is tested after the read and before its
// value, and no word follows.
TEST(HydraWaits, AnExpiredTimerEndsAnAccessAlthoughTheInterfaceIsIdle) {
  HydraCamera camera;
  camera.clock().Advance(5001);
  uint32_t value = 0;
  const std::function<int32_t()> calls[] = {
      [&] { return SAL_HYDRA3DP_SetSensorRegister(camera.ctx(), 3, 1); },
      [&] { return SAL_HYDRA3DP_GetSensorRegister(camera.ctx(), 3, &value); },
      [&] { return SAL_HYDRA3DP_SendCommand(camera.ctx(), 33); },
  };
  for (const auto& call : calls) {
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = call(); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
  }
  EXPECT_EQ(camera.board().Get(sal_common_test::kUnit, 66), 0u);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// With the operation timer not armed each wait of the enable ends after
// 5000 ms of its own with -1011; an armed timer bounds it instead. Every
// access costs a virtual millisecond, so that polls without pauses move on.
TEST(HydraWaits, EachWaitOfTheEnableIsBoundedWithTheTimerDisarmed) {
  struct Case {
    const char* label;
    HydraChip::Options options;
    bool stuck_interface;
    uint32_t armed_ms;  // 0: the timer is not armed
    uint32_t bound_ms;
  };
  HydraChip::Options status;
  status.status_never_ready = true;
  HydraChip::Options link;
  link.link_never_ready = true;
  HydraChip::Options training;
  training.train_busy_reads = 1 << 30;
  const Case cases[] = {
      {"status register 0 never ready", status, false, 0, 5000},
      {"link never up", link, false, 0, 5000},
      {"training never finishes", training, false, 0, 5000},
      {"interface stuck busy", {}, true, 0, 5000},
      {"status never ready, armed timer", status, false, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HydraCamera camera(kModel, c.options);
    camera.board().SetAccessCost(1);
    if (c.armed_ms == 0) {
      camera.DisarmTimer();
    } else {
      TimeoutTimer_Start(&camera.timer(), c.armed_ms);
    }
    if (c.stuck_interface) camera.chip().SetStuckBusy(true);
    const uint32_t start = camera.clock().Now();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_HYDRA3DP_EnableSensor(camera.ctx());
    });
    const uint32_t elapsed = camera.clock().Now() - start;
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    // The wait's bound has just passed when it gives up (a try costs a
    // few milliseconds here).
    const int after_ms = TimedOutAfterMs(log);
    EXPECT_GT(after_ms, static_cast<int>(c.bound_ms)) << log;
    EXPECT_LE(after_ms, static_cast<int>(c.bound_ms) + 10) << log;
    EXPECT_LT(elapsed, c.bound_ms + 400);
    // Nothing after the wait: the sensor never runs.
    const std::vector<uint32_t> control = camera.cam().WritesTo(64);
    EXPECT_TRUE(control.empty() || control.back() != 9u);
    EXPECT_EQ(camera.dal()->buffer_info_value_b, 0u);
  }
}

// ---------------------------------------------------------------------------
// Enable and disable

// The whole enable as the sensor sees it, with registers 550, 16 and 548
// preset so that the read-modify-writes show.
TEST(HydraEnable, TheTwelveStepsInOrder) {
  HydraChip::Options options;
  options.registers = {{550, 0xFFFF}, {16, 0x0001}, {548, 0xFFFF}};
  options.status_ready_reads = 2;
  options.link_ready_reads = 2;
  HydraCamera camera(kModel, options);
  ASSERT_EQ(SAL_HYDRA3DP_EnableSensor(camera.ctx()), GC_ERR_SUCCESS);

  EXPECT_EQ(camera.cam().WritesTo(64), (std::vector<uint32_t>{0, 1, 3, 9}));
  const Writes expected = {
      {3, 0x120E}, {4, 0x1210}, {6, 17}, {6, 123},
      // the table as shipped
      {569, 0}, {624, 4096}, {625, 0}, {626, 0}, {627, 2304},
      {4096, 4108}, {4097, 1044}, {4098, 1028}, {4099, 3108},
      {51, 15}, {50, 1}, {568, 3},
      {550, 0xDFFF}, {16, 0x0201}, {548, 0xC9FF}, {550, 0xFFFF},
      {554, 0}, {554, 33}, {564, 5}, {564, 1},
      // OB mode 0
      {514, 0}, {526, 3}, {887, 321}, {888, 320}, {513, 193},
      // CDS mode 1 (bit 8 of register 16 set)
      {16, 0x0301}, {688, 0}, {689, 1536}, {690, 3}, {691, 0xC01E},
      {732, 0}, {733, 0}, {738, 0}, {739, 0},
      {11, 0}, {78, 960},
  };
  EXPECT_EQ(camera.chip().writes(), expected);
  // The link command after the start-up, then command 33 after the
  // training and after the OB settings.
  EXPECT_EQ(camera.chip().commands(), (std::vector<uint32_t>{17, 33, 33}));
  EXPECT_EQ(camera.chip().trainings(), 1);
  EXPECT_EQ(camera.dal()->buffer_info_value_a, 1u);
  EXPECT_EQ(camera.dal()->buffer_info_value_b, 10u);
  EXPECT_EQ(camera.dal()->buffer_info_value_c, 4u);

  ASSERT_EQ(SAL_HYDRA3DP_DisableSensor(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WritesTo(64).back(), 0u);
}

TEST(HydraEnable, TrainingRetriesUpToTenTimes) {
  struct Case {
    const char* label;
    std::vector<uint16_t> results;
    int32_t expected;
    int trainings;
  };
  const Case cases[] = {
      {"good at once", HydraChip::GoodOnAttempt(1), GC_ERR_SUCCESS, 1},
      {"good on attempt 4", HydraChip::GoodOnAttempt(4), GC_ERR_SUCCESS, 4},
      {"good on attempt 10", HydraChip::GoodOnAttempt(10), GC_ERR_SUCCESS, 10},
      {"never good", HydraChip::NeverTrains(0x1234), GC_ERR_ERROR, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HydraChip::Options options;
    options.training_results = c.results;
    options.train_busy_reads = 2;
    HydraCamera camera(kModel, options);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_HYDRA3DP_EnableSensor(camera.ctx());
    });
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(camera.chip().trainings(), c.trainings);
    const std::vector<uint32_t> control = camera.cam().WritesTo(64);
    ASSERT_FALSE(control.empty());
    if (c.expected == GC_ERR_SUCCESS) {
      EXPECT_EQ(control.back(), 9u);
      if (c.trainings > 1) {
        EXPECT_NE(log.find("SAL_HYDRA3DP_EnableSensor - Retry training: 0, (0x3ffe)\n"),
                  std::string::npos)
            << log;
      }
    } else {
      EXPECT_EQ(control.back(), 3u);
      EXPECT_NE(log.find("SAL_HYDRA3DP_EnableSensor Error - training failed 0x1234\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Retry training: 8, (0x1234)"), std::string::npos) << log;
      EXPECT_EQ(log.find("Retry training: 9,"), std::string::npos) << log;
      EXPECT_EQ(camera.dal()->buffer_info_value_b, 0u);
    }
  }
}

// The frame grouping the enable sets is what the PCIe back end reports in
// a buffer's information for this sensor type: 1057 the first value (while
// the frames per group exceed 1), 1059 the frames per group. The camera is
// the kit's driver model with the chip on its register board; the context
// is built by the model's select over the PCIe back end's context.
TEST(HydraEnable, ThePcieBackEndReportsTheGroupingOfTheEnable) {
  fakehw::PcieDriverModel model;
  pcietest::PcieCamera pcie(&model);
  DAL_Context* dal = pcie.ctx();
  dal->attributes.sensor_type = SAL_HYDRA3DP_SENSOR_TYPE;
  std::shared_ptr<HydraChip> chip = fakehw::InstallHydraChip(pcie.board(), 0, {});
  auto dac = fakehw::InstallPowerStageDac(pcie.board(), 0, {});
  auto clock_port = fakehw::InstallClockManagerPort(pcie.board(), 0, {});
  ASSERT_EQ(pcie.Open(), GC_ERR_SUCCESS);
  pcietest::PcieMemory memory(4096);
  BUFFER_HANDLE buffer = nullptr;
  ASSERT_EQ(pcie.h().AnnounceBuffer(dal, memory.data, memory.size, nullptr, &buffer),
            GC_ERR_SUCCESS);
  const auto info = [&](uint32_t id) {
    uint32_t value = 0xFFFFFFFFu;
    int32_t type = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(pcie.h().GetBufferInfo(dal, buffer, id, &type, &value, &size), GC_ERR_SUCCESS)
        << id;
    return value;
  };
  EXPECT_EQ(info(1057), 0u);
  EXPECT_EQ(info(1059), 0u);

  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  ctx->DAL_context = dal;
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(kModel);
  ASSERT_NE(row, nullptr);
  row->FillSalHandlers(ctx.get());
  ctx->sensor_register_addr_max = SAL_HYDRA3DP_REGISTER_MAX;
  ctx->sensor_register_value_max = SAL_HYDRA3DP_REGISTER_MAX;
  {
    cmv_test::Quiet quiet;
    ASSERT_EQ(ctx->handlers.EnableSensor(ctx.get()), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(chip->trainings(), 1);
  EXPECT_EQ(info(1057), 1u);
  EXPECT_EQ(info(1059), 10u);
  ASSERT_EQ(pcie.h().RevokeBuffer(dal, buffer, nullptr, nullptr), GC_ERR_SUCCESS);
}

// A refused write of the table ends the enable with the access's code: no
// link set-up, no training.
TEST(HydraEnable, AFailedTableWriteEndsTheEnableWithItsCode) {
  HydraCamera camera;
  camera.chip().FailNextSensorWrite(624);
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_HYDRA3DP_EnableSensor(camera.ctx()); });
  EXPECT_EQ(r, GC_ERR_IO);
  EXPECT_EQ(Values(camera.chip(), 569), std::vector<uint32_t>{0});
  EXPECT_TRUE(Values(camera.chip(), 625).empty());
  EXPECT_TRUE(Values(camera.chip(), 51).empty());
  EXPECT_EQ(camera.chip().trainings(), 0);
}

// Without register access of the device-access context, the enable,
// exposure and burst answer -1003 before any access.
TEST(HydraEnable, WithoutRegisterAccessTheHandlersAnswerNotImplemented) {
  for (bool drop_set : {true, false}) {
    SCOPED_TRACE(drop_set ? "no SetReg" : "no GetReg");
    HydraCamera camera;
    DAL_Handlers& h = camera.dal()->handlers;
    if (drop_set) {
      h.SetReg = nullptr;
    } else {
      h.GetReg = nullptr;
    }
    EXPECT_EQ(SAL_HYDRA3DP_EnableSensor(camera.ctx()), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SAL_HYDRA3DP_SetExposureTime(camera.ctx(), 100.0f), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(camera.ctx(), 3),
              GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(camera.cam().WriteCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// CDS and OB

TEST(HydraModes, CdsAndObModesWriteTheirTables) {
  struct Case {
    bool cds;
    uint32_t mode;
    int32_t expected;
    Writes writes;
    std::vector<uint32_t> commands;
  };
  const Case cases[] = {
      {true, 0, GC_ERR_SUCCESS,
       {{16, 0x0200}, {688, 0}, {689, 0}, {690, 3}, {691, 0xC000}, {732, 0}, {733, 1536},
        {738, 0}, {739, 30}},
       {}},
      {true, 1, GC_ERR_SUCCESS,
       {{16, 0x0300}, {688, 0}, {689, 1536}, {690, 3}, {691, 0xC01E}, {732, 0}, {733, 0},
        {738, 0}, {739, 0}},
       {}},
      {true, 2, GC_ERR_INVALID_VALUE, {}, {}},
      {false, 1, GC_ERR_SUCCESS, {{514, 0}, {526, 0}, {887, 0}, {888, 0}, {513, 0}}, {33}},
      {false, 2, GC_ERR_SUCCESS, {{514, 6}, {526, 3}, {887, 388}, {888, 387}, {513, 198}}, {33}},
      {false, 3, GC_ERR_INVALID_VALUE, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cds ? "CDS " : "OB ") + std::to_string(c.mode));
    HydraCamera camera;
    camera.chip().SetReg(16, c.mode == 0 ? 0x0300 : 0x0200);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = c.cds ? SAL_HYDRA3DP_SetCDSMode(camera.ctx(), c.mode)
                : SAL_HYDRA3DP_SetOBMode(camera.ctx(), c.mode);
    });
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(camera.chip().writes(), c.writes);
    EXPECT_EQ(camera.chip().commands(), c.commands);
    if (c.expected != GC_ERR_SUCCESS) {
      EXPECT_NE(log.find(c.cds ? "SAL_HYDRA3DP_SetCDSMode Error\n" : "SAL_HYDRA3DP_SetOBMode Error\n"),
                std::string::npos)
          << log;
    }
  }
}

// ---------------------------------------------------------------------------
// Exposure, line period and burst

TEST(HydraExposure, CountsOf4Over195UsInTwoRegisters) {
  struct Case {
    float request_us;
    float min_us;
    uint32_t low;
    uint32_t high;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 49, 0},            // raised to 1 us: 1 / (4/195) + 0.5 = 49.25
      {0.5f, 1.0f, 49, 0},            // the minimum, then the floor
      {2000.0f, 1.0f, 31964, 1},      // 97500 counts
      {50000.0f, 1.0f, 0xFFFF, 0x1F}, // lowered to the maximum: 21 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_us);
    HydraCamera camera;
    SAL_FeatureRangeF32& e = camera.def().ExposureTime;
    e.min = c.min_us;
    e.max = SAL_HYDRA3DP_EXPOSURE_MAX_US;
    ASSERT_EQ(SAL_HYDRA3DP_SetExposureTime(camera.ctx(), c.request_us), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), (Writes{{4116, c.low}, {4117, c.high}}));
    const uint32_t count = c.high << 16 | c.low;
    EXPECT_FLOAT_EQ(e.value, static_cast<float>(count * kExposureCount));
  }
}

// Frames grouped by more than 2 keep the sensor's exposure: the value is
// only stored; 2 frames still write it.
TEST(HydraExposure, GroupedFramesOnlyStoreTheValue) {
  HydraCamera camera;
  ASSERT_TRUE(camera.Enable());
  ASSERT_EQ(camera.dal()->buffer_info_value_b, 10u);
  ASSERT_EQ(SAL_HYDRA3DP_SetExposureTime(camera.ctx(), 100.0f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(camera.def().ExposureTime.value, 100.0f);
  EXPECT_TRUE(camera.chip().writes().empty());

  camera.dal()->buffer_info_value_b = 2;
  ASSERT_EQ(SAL_HYDRA3DP_SetExposureTime(camera.ctx(), 100.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(Values(camera.chip(), 4116), std::vector<uint32_t>{4875});  // 4875 + 0.5
}

// A request that is not a number is raised to the minimum like a short
// one (then to the 1 us floor), never converted to a count of its own.
TEST(HydraExposure, ARequestThatIsNotANumberTakesTheMinimum) {
  struct Case {
    float min_us;
    uint32_t low;
  };
  // 2 us: 2 / (4/195) + 0.5 = 98; a minimum below 1 us: the floor, 49.
  for (const Case& c : {Case{2.0f, 98}, Case{0.25f, 49}}) {
    SCOPED_TRACE(c.min_us);
    HydraCamera camera;
    SAL_FeatureRangeF32& e = camera.def().ExposureTime;
    e.min = c.min_us;
    e.max = SAL_HYDRA3DP_EXPOSURE_MAX_US;
    ASSERT_EQ(SAL_HYDRA3DP_SetExposureTime(camera.ctx(), std::nanf("")), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), (Writes{{4116, c.low}, {4117, 0}}));
    EXPECT_FLOAT_EQ(e.value, static_cast<float>(c.low * kExposureCount));
  }
}

TEST(HydraLinePeriod, TheCeilingOfTheCountsIntoRegister33ThenCommand33) {
  struct Case {
    float period_us;
    uint32_t count;
  };
  const Case cases[] = {{4.0f, 390}, {4.001f, 391}, {672.0f, 65520}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period_us);
    HydraCamera camera;
    camera.def().SensorLinePeriod.min = SAL_HYDRA3DP_LINE_PERIOD_MIN_US;
    camera.def().SensorLinePeriod.max = SAL_HYDRA3DP_LINE_PERIOD_MAX_US;
    ASSERT_EQ(SAL_HYDRA3DP_SetSensorLinePeriod(camera.ctx(), c.period_us), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), (Writes{{33, c.count}}));
    EXPECT_EQ(camera.chip().commands(), std::vector<uint32_t>{33});
    EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.value, static_cast<float>(c.count * kLineCount));
  }

  HydraCamera running;
  running.ctx()->acquisition_running = 1;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    r = SAL_HYDRA3DP_SetSensorLinePeriod(running.ctx(), 5.0f);
  });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_HYDRA3DP_SetSensorLinePeriod ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_TRUE(running.chip().writes().empty());
}

TEST(HydraBurst, TheBurstTimesTheFramesPerGroupIntoRegister25) {
  HydraCamera camera;
  ASSERT_TRUE(camera.Enable());
  ASSERT_EQ(SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(camera.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WritesTo(25), std::vector<uint32_t>{30});
  EXPECT_EQ(camera.def().AcquisitionBurstFrameCount.value, 3u);

  camera.board().ClearLog();
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    r = SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(camera.ctx(), 0);
  });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("SAL_HYDRA3DP_SetAcquisitionBurstFrameCount ERROR: burst count can't be "
                     "zero\n"),
            std::string::npos);
  EXPECT_TRUE(camera.cam().WritesTo(25).empty());
  EXPECT_EQ(camera.def().AcquisitionBurstFrameCount.value, 3u);
}

// A burst whose frames (count times the frames per group) do not fit the
// 32-bit register is refused like a zero one: nothing written, the count
// kept; the largest count that fits is taken.
TEST(HydraBurst, ACountWhoseFramesWouldWrapIsRefused) {
  HydraCamera camera;
  ASSERT_TRUE(camera.Enable());
  ASSERT_EQ(SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(camera.ctx(), 3), GC_ERR_SUCCESS);
  camera.board().ClearLog();
  const uint32_t largest = UINT32_MAX / SAL_HYDRA3DP_GROUP_FRAMES;
  for (uint32_t count : {largest + 1, 0x80000000u, UINT32_MAX}) {
    SCOPED_TRACE(count);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { r = SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(camera.ctx(), count); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find("SAL_HYDRA3DP_SetAcquisitionBurstFrameCount ERROR: burst count"),
              std::string::npos)
        << log;
    EXPECT_TRUE(camera.cam().WritesTo(25).empty());
    EXPECT_EQ(camera.def().AcquisitionBurstFrameCount.value, 3u);
  }
  ASSERT_EQ(SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(camera.ctx(), largest), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WritesTo(25), std::vector<uint32_t>{largest * SAL_HYDRA3DP_GROUP_FRAMES});
}

// ---------------------------------------------------------------------------
// Region and decimation

// Columns through the cropper: three components a pixel in units of 8.
TEST(HydraRegion, WidthAndOffsetXCropInUnitsOf8OfThreeComponents) {
  HydraCamera camera;
  SAL_CameraDefinition& d = camera.def();
  d.WidthMax.value = 832;
  d.PixelFormat.value = 0x8071000C;
  ASSERT_EQ(SAL_HYDRA3DP_SetOffsetX(camera.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_HYDRA3DP_SetWidth(camera.ctx(), 800), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_HYDRA3DP_SetOffsetX(camera.ctx(), 16), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Width.value, 800u);
  EXPECT_EQ(d.OffsetX.value, 16u);
  // Width 800 at 0: 0 to 300; then at 16: 6 to 306 of 312.
  EXPECT_EQ(camera.cam().WritesTo(kCropRegister).back(), (306u << 16) | 6u);
  EXPECT_EQ(camera.cam().WritesTo(kCropTotalRegister).back(), 312u);
}

TEST(HydraRegion, AFormatTheCropperCannotCutIsRefused) {
  HydraCamera camera;
  SAL_CameraDefinition& d = camera.def();
  d.PixelFormat.value = 0x01080001;  // Mono8
  const uint32_t width = d.Width.value;
  // The settable slots accept: the format is this file's check.
  camera.slots().IsWidth_Settable = nullptr;
  camera.slots().IsOffsetX_Settable = nullptr;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_HYDRA3DP_SetWidth(camera.ctx(), 64), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(SAL_HYDRA3DP_SetOffsetX(camera.ctx(), 8), GC_ERR_ACCESS_DENIED);
  });
  EXPECT_NE(log.find("SAL_HYDRA3DP_SetWidth ERROR: unsupported pixel format\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("SAL_HYDRA3DP_SetOffsetX ERROR: unsupported pixel format\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(d.Width.value, width);
  EXPECT_TRUE(camera.cam().WritesTo(kCropRegister).empty());
}

// A width or offset the cropper refuses is answered and not kept; the
// retry crops and keeps it.
TEST(HydraRegion, ARefusedCropperWriteKeepsTheColumnsTheCameraHas) {
  struct Case {
    const char* what;
    bool width;
    uint32_t value;
  };
  for (const Case& c : {Case{"width", true, 640}, Case{"offset x", false, 16}}) {
    SCOPED_TRACE(c.what);
    HydraCamera camera;
    SAL_CameraDefinition& d = camera.def();
    d.WidthMax.value = 832;
    d.PixelFormat.value = 0x8071000C;
    ASSERT_EQ(SAL_HYDRA3DP_SetOffsetX(camera.ctx(), 0), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_HYDRA3DP_SetWidth(camera.ctx(), 800), GC_ERR_SUCCESS);
    const auto set = [&] {
      return c.width ? SAL_HYDRA3DP_SetWidth(camera.ctx(), c.value)
                     : SAL_HYDRA3DP_SetOffsetX(camera.ctx(), c.value);
    };
    camera.board().ClearLog();
    camera.board().FailNext(sal_common_test::kUnit, kCropRegister, fakehw::Board::Access::kWrite);
    {
      cmv_test::Quiet quiet;
      EXPECT_NE(set(), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(d.Width.value, 800u);
    EXPECT_EQ(d.OffsetX.value, 0u);

    ASSERT_EQ(set(), GC_ERR_SUCCESS);
    EXPECT_EQ(c.width ? d.Width.value : d.OffsetX.value, c.value);
    // 640 at 0: 0 to 240; 800 at 16: 6 to 306.
    EXPECT_EQ(camera.cam().WritesTo(kCropRegister).back(),
              c.width ? (240u << 16) : ((306u << 16) | 6u));
  }
}

TEST(HydraDecimation, OnlyFactors1248AreSettable) {
  HydraCamera camera;
  struct Case {
    uint32_t factor;
    int32_t expected;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {0, 114}, {3, 114}, {16, 114}};
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_HYDRA3DP_IsDecimationVertical_Settable(camera.ctx(), c.factor), c.expected)
        << c.factor;
  }
}

// Decimation through the common handler and the mode table: the code into
// 476 and 497, the height of the decimated sensor, offset 0, and the rows
// counted in sensor rows.
TEST(HydraDecimation, ADecimationChangeResizesAndRewritesTheRows) {
  HydraCamera camera;
  ASSERT_TRUE(camera.InitializeWithoutSensor());
  camera.chip().ClearLog();
  SAL_CameraDefinition& d = camera.def();
  const uint32_t sensor_height = d.SensorHeight.max;
  ASSERT_GT(sensor_height, 0u);
  ASSERT_EQ(camera.slots().SetDecimationVertical(camera.ctx(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(d.DecimationVertical.value, 4u);
  EXPECT_EQ(Values(camera.chip(), 476), std::vector<uint32_t>{2});
  EXPECT_EQ(Values(camera.chip(), 497), std::vector<uint32_t>{2});
  const uint32_t height = sensor_height / 4;
  EXPECT_EQ(d.Height.value, height);
  EXPECT_EQ(d.HeightMax.value, height);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ(Values(camera.chip(), 468), std::vector<uint32_t>{0});
  EXPECT_EQ(Values(camera.chip(), 469), std::vector<uint32_t>{height * 4 - 1});
  EXPECT_EQ(Values(camera.chip(), 490), std::vector<uint32_t>{height * 4 - 1});

  camera.chip().ClearLog();
  ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), 100), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetOffsetY(camera.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{469, 399}, {490, 399}, {468, 40}, {489, 40}}));
  EXPECT_EQ(camera.chip().commands(), (std::vector<uint32_t>{33, 33}));
}

// A decimation code the sensor refuses leaves the decimation, the height
// and its maximum as they were; the retry takes all of them.
TEST(HydraDecimation, ARefusedCodeKeepsTheSizesOfTheDecimationInForce) {
  for (uint32_t reg : {476u, 497u}) {
    SCOPED_TRACE(reg);
    HydraCamera camera;
    ASSERT_TRUE(camera.InitializeWithoutSensor());
    SAL_CameraDefinition& d = camera.def();
    const uint32_t sensor_height = d.SensorHeight.max;
    ASSERT_EQ(camera.slots().SetDecimationVertical(camera.ctx(), 2), GC_ERR_SUCCESS);
    ASSERT_EQ(d.HeightMax.value, sensor_height / 2);
    camera.chip().FailNextSensorWrite(reg);
    {
      cmv_test::Quiet quiet;
      EXPECT_NE(camera.slots().SetDecimationVertical(camera.ctx(), 4), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(d.DecimationVertical.value, 2u);
    EXPECT_EQ(d.HeightMax.value, sensor_height / 2);
    EXPECT_EQ(d.Height.value, sensor_height / 2);

    ASSERT_EQ(camera.slots().SetDecimationVertical(camera.ctx(), 4), GC_ERR_SUCCESS);
    EXPECT_EQ(d.DecimationVertical.value, 4u);
    EXPECT_EQ(d.HeightMax.value, sensor_height / 4);
    EXPECT_EQ(d.Height.value, sensor_height / 4);
  }
}

// A decimation change that fails after the sensor took the new code gives
// the sensor the code and the rows of the factor in force back (the common
// handler gives the factor back), and keeps the sizes in force, so a later
// command 33 applies nothing of the change; the retry takes the whole mode.
// Words of register 66 in the change: the read of 476, the codes of 476 and
// 497, rows 468 and 489, command 33, rows 469 and 490, command 33.
TEST(HydraDecimation, AStepRefusedAfterTheCodeGivesTheModeInForceBack) {
  struct Case {
    const char* what;
    int skip;  // words of 66 accepted before the refused one
  };
  const Case cases[] = {{"read of the code in force", 0}, {"second code register", 2},
                        {"first row", 3},                 {"offset command", 5},
                        {"last row", 6},                  {"height command", 8}};
  const std::vector<uint32_t> registers = {476, 497, 468, 489, 469, 490};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HydraCamera camera;
    ASSERT_TRUE(camera.InitializeWithoutSensor());
    SAL_Handlers& s = camera.slots();
    SAL_CameraDefinition& d = camera.def();
    const uint32_t sensor_height = d.SensorHeight.max;
    ASSERT_EQ(s.SetDecimationVertical(camera.ctx(), 2), GC_ERR_SUCCESS);
    ASSERT_EQ(s.SetHeight(camera.ctx(), 100), GC_ERR_SUCCESS);
    ASSERT_EQ(s.SetOffsetY(camera.ctx(), 10), GC_ERR_SUCCESS);
    const auto values = [&] { return Held(camera.chip(), registers); };
    // Code 1; rows 20 to 199 of the sensor.
    const std::vector<uint32_t> in_force = {1, 1, 20, 20, 199, 199};
    ASSERT_EQ(values(), in_force);
    camera.board().FailAfter(sal_common_test::kUnit, 66, fakehw::Board::Access::kWrite, c.skip);
    {
      cmv_test::Quiet quiet;
      EXPECT_NE(s.SetDecimationVertical(camera.ctx(), 4), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(values(), in_force);
    EXPECT_EQ(d.DecimationVertical.value, 2u);
    EXPECT_EQ(d.Height.value, 100u);
    EXPECT_EQ(d.OffsetY.value, 10u);
    EXPECT_EQ(d.HeightMax.value, sensor_height / 2);
    EXPECT_EQ(d.HeightMax.max, sensor_height / 2);
    // Another setter's command 33 applies nothing of the failed change.
    ASSERT_EQ(s.SetSensorLinePeriod(camera.ctx(), 5.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(values(), in_force);

    ASSERT_EQ(s.SetDecimationVertical(camera.ctx(), 4), GC_ERR_SUCCESS);
    const uint32_t height = sensor_height / 4;
    EXPECT_EQ(values(), (std::vector<uint32_t>{2, 2, 0, 0, height * 4 - 1, height * 4 - 1}));
    EXPECT_EQ(d.DecimationVertical.value, 4u);
    EXPECT_EQ(d.Height.value, height);
    EXPECT_EQ(d.OffsetY.value, 0u);
    EXPECT_EQ(d.HeightMax.value, height);
  }
}

// A row the sensor refuses is answered and the height or offset stays what
// the sensor has; the retry writes and keeps it.
TEST(HydraRegion, ARefusedRowWriteKeepsTheValueTheSensorHas) {
  struct Case {
    const char* what;
    bool height;
    uint32_t reg;
    uint32_t value;
  };
  for (const Case& c : {Case{"height", true, 469, 100}, Case{"offset y", false, 468, 10}}) {
    SCOPED_TRACE(c.what);
    HydraCamera camera;
    ASSERT_TRUE(camera.InitializeWithoutSensor());
    SAL_CameraDefinition& d = camera.def();
    if (!c.height) {
      ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), 100), GC_ERR_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(sal_shared_test::ExpectRefusedWriteNotKept(
        camera.ctx(), c.height ? camera.slots().SetHeight : camera.slots().SetOffsetY,
        c.height ? d.Height.value : d.OffsetY.value, c.value,
        [&] { camera.chip().FailNextSensorWrite(c.reg); }));
  }
}

// Rows and line period wait in their registers for command 33: when the
// command is refused, the registers get the values in force back, so the
// next command 33 (here of another setter) does not apply what the caller
// was told failed; the retry applies it.
TEST(HydraRegion, ARefusedCommandGivesTheWaitingRegistersTheirValuesBack) {
  enum class What { kLinePeriod, kHeight, kOffsetY };
  struct Case {
    What what;
    std::vector<uint32_t> registers;
    std::vector<uint32_t> before;  // the values in force
    std::vector<uint32_t> after;   // the values of the change
    int writes;                    // words of 66 before the command
  };
  const Case cases[] = {
      {What::kLinePeriod, {33}, {488}, {585}, 1},            // 5 us, then 6 us
      {What::kHeight, {469, 490}, {99, 99}, {199, 199}, 2},  // 100 rows, then 200
      {What::kOffsetY, {468, 489}, {10, 10}, {20, 20}, 2},   // from 10, then 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    HydraCamera camera;
    ASSERT_TRUE(camera.InitializeWithoutSensor());
    SAL_Handlers& s = camera.slots();
    ASSERT_EQ(s.SetSensorLinePeriod(camera.ctx(), 5.0f), GC_ERR_SUCCESS);
    ASSERT_EQ(s.SetHeight(camera.ctx(), 100), GC_ERR_SUCCESS);
    ASSERT_EQ(s.SetOffsetY(camera.ctx(), 10), GC_ERR_SUCCESS);
    const auto change = [&] {
      switch (c.what) {
        case What::kLinePeriod:
          return s.SetSensorLinePeriod(camera.ctx(), 6.0f);
        case What::kHeight:
          return s.SetHeight(camera.ctx(), 200);
        default:
          return s.SetOffsetY(camera.ctx(), 20);
      }
    };
    const auto values = [&] { return Held(camera.chip(), c.registers); };
    ASSERT_EQ(values(), c.before);
    camera.board().FailAfter(sal_common_test::kUnit, 66, fakehw::Board::Access::kWrite, c.writes);
    {
      cmv_test::Quiet quiet;
      EXPECT_NE(change(), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(values(), c.before);
    // Another setter's command 33 applies nothing of the failed change.
    ASSERT_EQ(c.what == What::kLinePeriod ? s.SetOffsetY(camera.ctx(), 10)
                                          : s.SetSensorLinePeriod(camera.ctx(), 5.0f),
              GC_ERR_SUCCESS);
    EXPECT_EQ(values(), c.before);

    ASSERT_EQ(change(), GC_ERR_SUCCESS);
    EXPECT_EQ(values(), c.after);
  }
}

// ---------------------------------------------------------------------------
// VCSEL supply

TEST(HydraVcsel, TheSupplyGoesThroughDacSelect4CappedAt4840mV) {
  struct Case {
    uint32_t request_mv;
    uint32_t stored_mv;
    uint32_t code;  // volts x 256 / 4.84, truncated, at most 255
  };
  const Case cases[] = {{5000, 4840, 255}, {4840, 4840, 255}, {2000, 2000, 105}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_mv);
    HydraCamera camera;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_HYDRA3DP_SetTofVCSELVoltageMV(camera.ctx(), c.request_mv);
    });
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().TofVCSELVoltageMV.value, c.stored_mv);
    // Code << 4, the load bit, channel 0, address 0, DAC select 4, power 0.
    EXPECT_EQ(camera.dac().words(), std::vector<uint32_t>{c.code << 4 | 0x10000u | 4u << 24});
    const bool capped = c.request_mv > 4840;
    EXPECT_EQ(log.find("SAL_HYDRA3DP_SetTofVCSELVoltageMV Info: The value is limited by max: "
                       "4840 mV\n") != std::string::npos,
              capped)
        << log;
  }
}

// ---------------------------------------------------------------------------
// Initialize

TEST(HydraInitialize, StartsTheSensorAndReappliesTheValues) {
  HydraCamera camera;
  int32_t r = 0;
  {
    cmv_test::Quiet quiet;
    r = SAL_HYDRA3DP_Initialize(camera.ctx());
  }
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  SAL_CameraDefinition& d = camera.def();
  EXPECT_FLOAT_EQ(d.ExposureTime.max, SAL_HYDRA3DP_EXPOSURE_MAX_US);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.min, 4.0f);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.max, 672.0f);
  EXPECT_EQ(camera.ctx()->sensor_mode_count, 4u);
  EXPECT_EQ(camera.cam().WritesTo(64).back(), 9u);
  // The line period of 4 us re-applied; the exposure only stored (10
  // frames per group); the VCSEL supply at the model's value.
  EXPECT_EQ(Values(camera.chip(), 33), std::vector<uint32_t>{390});
  EXPECT_TRUE(Values(camera.chip(), 4116).empty());
  EXPECT_EQ(d.TofVCSELVoltageMV.value, 2000u);
  EXPECT_EQ(camera.dac().words(), std::vector<uint32_t>{105u << 4 | 0x10000u | 4u << 24});
}

TEST(HydraInitialize, WithSensorInitDisabledTheSensorIsLeftAlone) {
  HydraCamera camera;
  camera.ctx()->sensor_init_disabled = 1;
  int32_t r = 0;
  {
    cmv_test::Quiet quiet;
    r = SAL_HYDRA3DP_Initialize(camera.ctx());
  }
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.value, 4.0f);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_TRUE(camera.chip().commands().empty());
  EXPECT_TRUE(camera.cam().WritesTo(64).empty());
  EXPECT_TRUE(camera.dac().words().empty());
}

}  // namespace
}  // namespace test_sal_hydra3dp_test
