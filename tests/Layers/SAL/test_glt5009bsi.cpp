// The GLT5009BSI sensor handlers on a kit board with the kit's GLT chip
// behind camera registers 64 and 65, the context built by the product's
// model select of device model 1344: the select's nine slots, the register
// access with its busy waits, the setters that are accepted and ignored,
// the orientation, the power-down and Initialize.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GLT5009BSI_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_glt5009bsi_test {
namespace {

using fakehw::Board;
using fakehw::GltChip;
using sal_common_test::kUnit;
using Writes = std::vector<GltChip::RegWrite>;

constexpr uint32_t kModel = 1344;
// The sensor type the board camera has without the model's row.
constexpr uint32_t kSensorType = 51;
constexpr uint32_t kCommandReg = 64;
constexpr uint32_t kDataReg = 65;
constexpr uint32_t kConfigReg = 81;
constexpr uint32_t kPowerReg = 76;

// PFNC codes of the 8-bit Bayer formats.
constexpr uint32_t kBayerGR8 = 0x01080008u;
constexpr uint32_t kBayerRG8 = 0x01080009u;
constexpr uint32_t kBayerGB8 = 0x0108000Au;
constexpr uint32_t kBayerBG8 = 0x0108000Bu;
// PixelColorFilter values.
constexpr uint32_t kFilterRG = 2;
constexpr uint32_t kFilterBG = 3;
constexpr uint32_t kFilterGR = 4;

// The GLT5009BSI camera on a kit board: the chip behind 64 and 65, the
// power stage DAC on 76 and the stream status, with the shared sensor-file
// camera's setup: the clock manager's port, the context built by the
// model's select, the operation timer armed with 5000 ms on the virtual
// clock.
class GltCamera : public cmv_test::SensorFileCamera {
 public:
  explicit GltCamera(const GltChip::Options& chip = {}) : SensorFileCamera(kModel, kSensorType) {
    chip_ = fakehw::InstallGltChip(board(), kUnit, chip);
    dac_ = fakehw::InstallPowerStageDac(board(), kUnit, {});
    fakehw::InstallStreamStatus(board(), kUnit);
    Select();
  }

  // The register window as Initialize leaves it.
  void OpenWindow() { SetRegisterWindow(451, 0xFFFFFFFFu, 8); }

  GltChip& chip() { return *chip_; }
  fakehw::PowerStageDac& dac() { return *dac_; }

 private:
  std::shared_ptr<GltChip> chip_;
  std::shared_ptr<fakehw::PowerStageDac> dac_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One step of a power stage table as the DAC word shows it.
struct DacStep {
  uint32_t select;
  uint32_t address;
  uint32_t channel;
  uint32_t enable;
  bool operator==(const DacStep& o) const {
    return select == o.select && address == o.address && channel == o.channel && enable == o.enable;
  }
};
constexpr uint32_t kEnableOnly = 0xFF;  // a word with the power enable alone

// The words of register 76 decoded: select bits 24..26, address 21..23,
// channel 17..20, power enable 27..31; a word without the start bit (16)
// carries the power enable alone.
std::vector<DacStep> Decode(const std::vector<uint32_t>& words) {
  std::vector<DacStep> steps;
  for (uint32_t w : words) {
    if ((w & 0x10000u) == 0) {
      steps.push_back({kEnableOnly, kEnableOnly, kEnableOnly, w >> 27});
    } else {
      steps.push_back({(w >> 24) & 7u, (w >> 21) & 7u, (w >> 17) & 0xFu, w >> 27});
    }
  }
  return steps;
}

DacStep EnableOnly(uint32_t enable) { return {kEnableOnly, kEnableOnly, kEnableOnly, enable}; }

// The power-up sequence of the sensor: the supply steps, then the biases
// on the third converter with all supplies enabled.
const std::vector<DacStep> kPowerUp = {EnableOnly(0),  {0, 0, 1, 1},  {0, 1, 1, 9},  EnableOnly(13),
                                       EnableOnly(15), {3, 0, 0, 15}, {3, 0, 2, 15}, {3, 0, 1, 15},
                                       {3, 1, 1, 15},  {3, 1, 2, 15}, {3, 0, 7, 15}, {3, 1, 4, 15},
                                       {3, 0, 5, 15},  {3, 1, 6, 15}, {3, 0, 4, 15}, {3, 0, 3, 15},
                                       {3, 1, 3, 15},  {3, 1, 5, 15}, {3, 0, 6, 15}};
// The power-down sequence: the biases to 0 V, then the supplies off.
const std::vector<DacStep> kPowerDown = {
    {3, 1, 3, 15}, {3, 1, 5, 15}, {3, 0, 6, 15},  {3, 0, 0, 15}, {3, 0, 2, 15}, {3, 0, 1, 15},
    {3, 1, 1, 15}, {3, 1, 2, 15}, {3, 0, 7, 15},  {3, 1, 4, 15}, {3, 0, 5, 15}, {3, 1, 6, 15},
    {3, 0, 4, 15}, {3, 0, 3, 15}, EnableOnly(13), {0, 1, 1, 5},  {0, 0, 1, 0}};

// ---------------------------------------------------------------------------
// The select

TEST(Glt5009BsiSelect, TheModelSelectWritesTheNineSlots) {
  GltCamera camera;
  ASSERT_NE(camera.row(), nullptr);
  const SAL_Handlers& s = camera.ctx()->handlers;
  EXPECT_EQ(s.SetHeight, &SAL_GLT5009BSI_SetHeight);
  EXPECT_EQ(s.SetOffsetY, &SAL_GLT5009BSI_SetOffsetY);
  EXPECT_EQ(s.SetSensorBitDepth, &SAL_GLT5009BSI_SetSensorBitDepth);
  EXPECT_EQ(s.SetExposureTime, &SAL_GLT5009BSI_SetExposureTime);
  EXPECT_EQ(s.SetReverseY, &SAL_GLT5009BSI_SetReverseY);
  EXPECT_EQ(s.Initialize, &SAL_GLT5009BSI_Initialize);
  EXPECT_EQ(s.DisableSensor, &SAL_GLT5009BSI_SensorDisable);
  EXPECT_EQ(s.SetSensorRegister, &SAL_GLT5009BSI_SetSensorRegister);
  EXPECT_EQ(s.GetSensorRegister, &SAL_GLT5009BSI_GetSensorRegister);
  EXPECT_EQ(s.FillSalHandlers, camera.row()->FillSalHandlers);
  // The pixel format stays with the common handler.
  EXPECT_EQ(s.SetPixelFormat, &SAL_Common_SetPixelFormat);
}

// ---------------------------------------------------------------------------
// Register access

TEST(Glt5009BsiRegisters, WriteReversesTheValueIntoTheDataRegisterThenCommands) {
  struct Case {
    uint32_t address;
    uint32_t value;
    uint32_t data_word;
    uint32_t command;
  };
  const Case cases[] = {
      {10, 0x5A, 0x5A000000u, 0x31000Au},
      {0, 0x01, 0x01000000u, 0x310000u},
      {451, 0xFF, 0xFF000000u, 0x3101C3u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    GltCamera camera;
    camera.OpenWindow();
    ASSERT_EQ(SAL_GLT5009BSI_SetSensorRegister(camera.ctx(), c.address, c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.cam().WritesTo(kDataReg), std::vector<uint32_t>{c.data_word});
    EXPECT_EQ(camera.cam().WritesTo(kCommandReg), std::vector<uint32_t>{c.command});
    EXPECT_EQ(camera.chip().writes(), (Writes{{c.address, c.value}}));
    EXPECT_EQ(camera.chip().Reg(c.address), c.value);
  }
}

TEST(Glt5009BsiRegisters, ReadClearsTheDataRegisterCommandsAndAnswersItsLowByte) {
  GltChip::Options options;
  options.registers = {{451, 0xA7}, {7, 0x3C}};
  GltCamera camera(options);
  camera.OpenWindow();
  uint32_t value = 0xFFFFFFFFu;
  ASSERT_EQ(SAL_GLT5009BSI_GetSensorRegister(camera.ctx(), 451, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xA7u);
  EXPECT_EQ(camera.cam().WritesTo(kCommandReg), std::vector<uint32_t>{0x3001C3u});
  EXPECT_EQ(camera.cam().WritesTo(kDataReg), std::vector<uint32_t>{0u});
  ASSERT_EQ(SAL_GLT5009BSI_GetSensorRegister(camera.ctx(), 7, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x3Cu);
  EXPECT_EQ(camera.chip().reads(), (std::vector<uint32_t>{451, 7}));
  EXPECT_TRUE(camera.chip().writes().empty());
}

// Every access waits for 64 to read 0, before the command and (reading)
// before the data: a chip that stays busy for a few reads after each
// command executes every one, and a read sees the value, not the stale
// data word.
TEST(Glt5009BsiRegisters, AccessesWaitForTheIdleInterface) {
  GltChip::Options options;
  options.busy_reads = 3;
  options.registers = {{200, 0x42}};
  GltCamera camera(options);
  camera.OpenWindow();
  SAL_Context* ctx = camera.ctx();
  ASSERT_EQ(SAL_GLT5009BSI_SetSensorRegister(ctx, 1, 0x11), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_GLT5009BSI_SetSensorRegister(ctx, 2, 0x22), GC_ERR_SUCCESS);
  uint32_t value = 0;
  ASSERT_EQ(SAL_GLT5009BSI_GetSensorRegister(ctx, 200, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x42u);
  ASSERT_EQ(SAL_GLT5009BSI_SetSensorRegister(ctx, 3, 0x33), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (Writes{{1, 0x11}, {2, 0x22}, {3, 0x33}}));
  EXPECT_TRUE(camera.chip().ignored_words().empty());
}

// Outside the window (and, writing, outside the value range) both
// directions answer -1009 at once: no register touched, nothing logged.
TEST(Glt5009BsiRegisters, OutsideTheWindowIsRefusedSilently) {
  GltCamera camera;
  camera.OpenWindow();
  camera.ctx()->sensor_register_value_max = 255;
  SAL_Context* ctx = camera.ctx();
  uint32_t value = 0x77;
  int32_t write452 = 0;
  int32_t read452 = 0;
  int32_t wide = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    write452 = SAL_GLT5009BSI_SetSensorRegister(ctx, 452, 1);
    read452 = SAL_GLT5009BSI_GetSensorRegister(ctx, 452, &value);
    wide = SAL_GLT5009BSI_SetSensorRegister(ctx, 5, 256);
  });
  EXPECT_EQ(write452, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(read452, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(wide, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(value, 0x77u);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
  EXPECT_TRUE(camera.chip().command_words().empty());
  EXPECT_EQ(log, "");
}

// A stuck interface ends the wait with -1011 once the bound has passed:
// the armed operation timer, or without one a window of 5000 ms of the
// wait's own. Nothing is written; the message names the handler.
TEST(Glt5009BsiRegisters, StuckInterfaceTimesOutUnderEitherBound) {
  struct Case {
    const char* label;
    bool armed;
    bool read;
  };
  const Case cases[] = {
      {"write, op_timer", true, false},
      {"read, op_timer", true, true},
      {"write, own window", false, false},
      {"read, own window", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GltChip::Options options;
    options.stuck_busy = true;
    GltCamera camera(options);
    camera.OpenWindow();
    if (!c.armed) camera.ctx()->op_timer = nullptr;
    const uint32_t start = camera.clock().Now();
    int32_t result = 0;
    uint32_t value = 0x99;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = c.read ? SAL_GLT5009BSI_GetSensorRegister(camera.ctx(), 3, &value)
                      : SAL_GLT5009BSI_SetSensorRegister(camera.ctx(), 3, 7);
    });
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    const uint32_t elapsed = camera.clock().Now() - start;
    EXPECT_GT(elapsed, 5000u);
    EXPECT_LT(elapsed, 5100u);
    EXPECT_EQ(camera.cam().WriteCount(), 0u);
    EXPECT_EQ(value, 0x99u);
    const std::string fn =
        c.read ? "SAL_GLT5009BSI_GetSensorRegister" : "SAL_GLT5009BSI_SetSensorRegister";
    EXPECT_TRUE(Has(log, "kvFGenTL Error Timeout after ")) << log;
    EXPECT_TRUE(Has(log, "ms in fn:" + fn + "\n")) << log;
  }
}

// The bound is tested after each read and before its value: a read that
// finds the interface idle after the bound has passed still times out.
TEST(Glt5009BsiRegisters, PassedBoundWinsOverAnIdleRead) {
  GltCamera camera;
  camera.OpenWindow();
  camera.clock().Advance(5001);
  int32_t result = 0;
  kvtest::LoggedAt(KV_DL_DISABLED,
                   [&] { result = SAL_GLT5009BSI_SetSensorRegister(camera.ctx(), 1, 1); });
  EXPECT_EQ(result, GC_ERR_TIMEOUT);
  EXPECT_TRUE(camera.chip().command_words().empty());
}

TEST(Glt5009BsiRegisters, FailedBoardAccessIsLoggedAndAnswered) {
  GltCamera camera;
  camera.OpenWindow();
  camera.chip().FailNextSensorWrite(10);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(
      KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_SetSensorRegister(camera.ctx(), 10, 0x5A); });
  EXPECT_NE(result, GC_ERR_SUCCESS);
  EXPECT_TRUE(Has(log,
                  "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:"
                  "../Layers/SAL/B/SAL_GLT5009BSI_Handlers SAL_GLT5009BSI_SetSensorRegister/Line:"))
      << log;
  EXPECT_TRUE(camera.chip().writes().empty());

  camera.board().FailNext(kUnit, kDataReg, Board::Access::kRead);
  uint32_t value = 0x55;
  kvtest::LoggedAt(KV_DL_DISABLED,
                   [&] { result = SAL_GLT5009BSI_GetSensorRegister(camera.ctx(), 10, &value); });
  EXPECT_NE(result, GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x55u);
}

TEST(Glt5009BsiRegisters, NullContextAndOutputAreRefused) {
  GltCamera camera;
  camera.OpenWindow();
  uint32_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_GLT5009BSI_SetSensorRegister(nullptr, 1, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_GLT5009BSI_GetSensorRegister(nullptr, 1, &value), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_GLT5009BSI_GetSensorRegister(camera.ctx(), 1, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_GLT5009BSI_SensorDisable(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_GLT5009BSI_SetReverseY(nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_GLT5009BSI_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(Has(log,
                  "kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_GLT5009BSI_Handlers "
                  "SAL_GLT5009BSI_Initialize/Line:"))
      << log;
  EXPECT_TRUE(Has(log,
                  "kvFGenTL Fatal error: value is zero in:../Layers/SAL/B/SAL_GLT5009BSI_Handlers "
                  "SAL_GLT5009BSI_GetSensorRegister/Line:"))
      << log;
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// Accepted and ignored setters

TEST(Glt5009BsiIgnored, HeightOffsetBitDepthAndExposureAnswerZeroAndChangeNothing) {
  GltCamera camera;
  SAL_Context* ctx = camera.ctx();
  const SAL_Handlers& s = ctx->handlers;
  const SAL_CameraDefinition before = camera.def();
  EXPECT_EQ(s.SetHeight(ctx, 17), GC_ERR_SUCCESS);
  EXPECT_EQ(s.SetOffsetY(ctx, 64), GC_ERR_SUCCESS);
  EXPECT_EQ(s.SetSensorBitDepth(ctx, 12), GC_ERR_SUCCESS);
  EXPECT_EQ(s.SetExposureTime(ctx, 12345.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(std::memcmp(&before, &camera.def(), sizeof(before)), 0);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// ---------------------------------------------------------------------------
// Orientation

TEST(Glt5009BsiReverseY, RefusedWhileAcquiring) {
  GltCamera camera;
  camera.ctx()->acquisition_running = 1;
  camera.def().ReverseY.value = 0;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_SetReverseY(camera.ctx(), 1); });
  EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(Has(log, "SAL_GLT5009BSI_SetReverseY ERROR: acquisition is running\n")) << log;
  EXPECT_EQ(camera.def().ReverseY.value, 0u);
  EXPECT_EQ(camera.cam().WriteCount(), 0u);
}

// The Bayer phase of the pixel format follows the vertical flip of the
// sensor's colour filter; the format goes through the SetPixelFormat slot.
TEST(Glt5009BsiReverseY, PixelFormatFollowsTheOrientation) {
  struct Case {
    uint32_t filter;
    uint32_t reverse_x;
    uint32_t reverse_y;
    uint32_t format;
  };
  const Case cases[] = {
      {kFilterRG, 0, 1, kBayerGB8}, {kFilterRG, 0, 0, kBayerRG8}, {kFilterGR, 0, 1, kBayerBG8},
      {kFilterRG, 1, 1, kBayerBG8}, {kFilterGR, 1, 0, kBayerRG8}, {kFilterBG, 0, 1, kBayerGR8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    GltCamera camera;
    camera.def().PixelColorFilter.value = c.filter;
    camera.def().PixelFormat.value = kBayerRG8;
    camera.def().ReverseX.value = c.reverse_x;
    camera.ctx()->handlers.SetPixelFormat = [](SAL_Context* ctx, uint32_t format) -> int32_t {
      ctx->definition.PixelFormat.value = format;
      return GC_ERR_SUCCESS;
    };
    ASSERT_EQ(SAL_GLT5009BSI_SetReverseY(camera.ctx(), c.reverse_y), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().ReverseY.value, c.reverse_y);
    EXPECT_EQ(camera.def().PixelFormat.value, c.format);
  }
}

TEST(Glt5009BsiReverseY, FailingPixelFormatIsLoggedAndAnswered) {
  GltCamera camera;
  camera.def().PixelColorFilter.value = kFilterRG;
  camera.def().PixelFormat.value = kBayerRG8;
  camera.ctx()->handlers.SetPixelFormat = [](SAL_Context*, uint32_t) -> int32_t {
    return GC_ERR_INVALID_VALUE;
  };
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_SetReverseY(camera.ctx(), 1); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(Has(log,
                  "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_GLT5009BSI_Handlers "
                  "SAL_GLT5009BSI_SetReverseY/Line:"))
      << log;
}

// An orientation whose pixel format is not found or not taken is not kept:
// the stored format still belongs to the stored orientation.
TEST(Glt5009BsiReverseY, ARefusedOrientationIsNotKept) {
  struct Case {
    const char* what;
    uint32_t format;
    SAL_SetU32Fn set_format;
  };
  const Case cases[] = {
      {"format not taken", kBayerRG8,
       [](SAL_Context*, uint32_t) -> int32_t { return GC_ERR_INVALID_VALUE; }},
      {"no format of the orientation", 0x12345678u, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GltCamera camera;
    camera.def().PixelColorFilter.value = kFilterRG;
    camera.def().PixelFormat.value = c.format;
    camera.def().ReverseY.value = 0;
    if (c.set_format != nullptr) camera.ctx()->handlers.SetPixelFormat = c.set_format;
    int32_t result = 0;
    static_cast<void>(kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_SetReverseY(camera.ctx(), 1); }));
    EXPECT_NE(result, GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().ReverseY.value, 0u);
    EXPECT_EQ(camera.def().PixelFormat.value, c.format);
  }
}

// ---------------------------------------------------------------------------
// Power-down

TEST(Glt5009BsiPower, SensorDisableRunsThePowerDownTable) {
  GltCamera camera;
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(camera.ctx()->handlers.DisableSensor(camera.ctx()), GC_ERR_SUCCESS);
  });
  EXPECT_TRUE(Has(log, "SAL_GLT5009BSI_SensorDisable\n")) << log;
  EXPECT_EQ(Decode(camera.dac().words()), kPowerDown);
  EXPECT_TRUE(camera.chip().command_words().empty());
}

// A refused step does not leave the rails after it powered: every step of
// the table is still written and the first failure is the answer.
TEST(Glt5009BsiPower, SensorDisableCarriesOnPastARefusedStep) {
  GltCamera camera;
  camera.board().FailAfter(kUnit, 76, Board::Access::kWrite, 2);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(
      KV_DL_FATAL, [&] { result = camera.ctx()->handlers.DisableSensor(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_TRUE(Has(log, "SAL_GLT5009BSI_SensorDisable/Line:")) << log;
  std::vector<DacStep> expected = kPowerDown;
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(Decode(camera.dac().words()), expected);
  EXPECT_EQ(camera.dac().power_enable(), 0u);
}

TEST(Glt5009BsiPower, PowerTablesHoldTheirSteps) {
  EXPECT_EQ(sizeof(SAL_GLT5009BSI_PowerUp) / sizeof(PowerStageStep), 19u);
  EXPECT_EQ(sizeof(SAL_GLT5009BSI_PowerDown) / sizeof(PowerStageStep), 17u);
  // The waits: the first supply settles 15 ms, the next 1 ms, the enables
  // 10 ms, and the last bias of the first group 10 ms.
  uint32_t up_wait = 0;
  for (const PowerStageStep& s : SAL_GLT5009BSI_PowerUp) up_wait += s.delay_ms;
  EXPECT_EQ(up_wait, 36u);
  EXPECT_DOUBLE_EQ(SAL_GLT5009BSI_PowerUp[2].voltage, 5.55);
  EXPECT_DOUBLE_EQ(SAL_GLT5009BSI_PowerUp[17].voltage, 2.6);
  uint32_t down_wait = 0;
  for (const PowerStageStep& s : SAL_GLT5009BSI_PowerDown) {
    down_wait += s.delay_ms;
    EXPECT_EQ(s.voltage, 0.0);
  }
  EXPECT_EQ(down_wait, 40u);
}

// ---------------------------------------------------------------------------
// Initialize

// The register table as shipped: the mode-1 rows of registers 0..4 and the
// mode-2 rows of 447..451, every row for every sensor mode with six equal
// values.
TEST(Glt5009BsiInitialize, ShippedTableHoldsTheKnownRows) {
  const uint32_t rows = SAL_GLT5009BSI_InitTableBytes() / sizeof(SAL_RegisterInitRow);
  ASSERT_EQ(rows, 10u);
  const SAL_RegisterInitRow* t = SAL_GLT5009BSI_InitTableRows();
  const uint32_t expect[10][3] = {{1, 0, 1},   {1, 1, 3},    {1, 2, 2},     {1, 3, 1},
                                  {1, 4, 0},   {2, 447, 75}, {2, 448, 117}, {2, 449, 240},
                                  {2, 450, 3}, {2, 451, 0}};
  for (uint32_t i = 0; i < rows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].bit_depth_class, expect[i][0]);
    EXPECT_EQ(t[i].mode_number, 1001u);
    EXPECT_EQ(t[i].address, expect[i][1]);
    for (uint32_t v : t[i].values) EXPECT_EQ(v, expect[i][2]);
  }
}

// Initialize with the sensor's registers as a fresh chip has them (382 and
// 0 with bit 0 clear): the configuration word 0 then 1 around the power-up,
// the 10-bit rows of the table in order, 382 stopped, read three more times
// and started, 0 enabled.
TEST(Glt5009BsiInitialize, PowersUpLoadsTheTableAndStartsTheSensor) {
  GltChip::Options options;
  options.registers = {{382, 0xF0}};
  GltCamera camera(options);
  SAL_Context* ctx = camera.ctx();
  ASSERT_EQ(ctx->sensor_mode_params, nullptr);
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { result = ctx->handlers.Initialize(ctx); });
  ASSERT_EQ(result, GC_ERR_SUCCESS) << log;
  EXPECT_TRUE(Has(log, "SAL_GLT5009BSI_Initialize started\n"));

  EXPECT_EQ(camera.cam().WritesTo(kConfigReg), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Decode(camera.dac().words()), kPowerUp);
  EXPECT_EQ(camera.chip().writes(),
            (Writes{{0, 1}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {382, 0xF0}, {382, 0xF1}, {0, 1}}));
  EXPECT_EQ(camera.chip().reads(), (std::vector<uint32_t>{382, 382, 382, 382, 382, 0}));
  EXPECT_EQ(camera.chip().Reg(382) & 1u, 1u);
  EXPECT_EQ(camera.chip().Reg(0) & 1u, 1u);
  EXPECT_TRUE(camera.chip().ignored_words().empty());

  // The context values of Initialize.
  EXPECT_EQ(ctx->sensor_register_addr_min, 0u);
  EXPECT_EQ(ctx->sensor_register_addr_max, 451u);
  EXPECT_EQ(ctx->sensor_register_value_min, 0u);
  EXPECT_EQ(ctx->sensor_register_value_max, 0xFFFFFFFFu);
  EXPECT_EQ(ctx->sensor_register_value_bits, 8u);
  EXPECT_EQ(camera.def().SensorBitDepth.value, 10u);
  EXPECT_EQ(camera.def().SensorOutputChannelCount.value, 86u);
  EXPECT_EQ(ctx->sensor_register_init_table, SAL_GLT5009BSI_InitTableRows());
  EXPECT_EQ(ctx->sensor_register_init_table_size, SAL_GLT5009BSI_InitTableBytes());
  EXPECT_EQ(ctx->sensor_mode_count, 5u);
  ASSERT_NE(ctx->sensor_mode_table, nullptr);
  ASSERT_NE(ctx->sensor_mode_params, nullptr);
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(ctx->sensor_mode_params[i], 0u) << i;
}

// Bit 0 of 0 is set on top of what the table leaves; bit 0 of 382 is
// cleared, then set, keeping the other bits.
TEST(Glt5009BsiInitialize, StartBitsKeepTheOtherBits) {
  GltChip::Options options;
  options.registers = {{382, 0x81}};
  GltCamera camera(options);
  ASSERT_EQ(SAL_GLT5009BSI_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const Writes w = camera.chip().writes();
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[5], (GltChip::RegWrite{382, 0x80}));
  EXPECT_EQ(w[6], (GltChip::RegWrite{382, 0x81}));
  EXPECT_EQ(camera.chip().Reg(382), 0x81u);
}

// Initialize does not look at sensor_init_disabled: the sensor is loaded
// and started all the same.
TEST(Glt5009BsiInitialize, SensorInitDisabledIsNotLookedAt) {
  GltCamera camera;
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_GLT5009BSI_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes().size(), 8u);
  EXPECT_EQ(camera.cam().WritesTo(kConfigReg), (std::vector<uint32_t>{0, 1}));
}

// A failing step ends Initialize with its code: a table row stops the
// load there; the configuration word's failure is logged in the forms of
// both the configuration and Initialize, before the power-up.
TEST(Glt5009BsiInitialize, FailingStepsEndIt) {
  {
    GltCamera camera;
    camera.chip().FailNextSensorWrite(2);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_Initialize(camera.ctx()); });
    EXPECT_NE(result, GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().writes(), (Writes{{0, 1}, {1, 3}}));
    EXPECT_TRUE(Has(log,
                    "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_GLT5009BSI_Handlers "
                    "SAL_GLT5009BSI_Initialize/Line:"))
        << log;
  }
  {
    GltCamera camera;
    camera.board().FailNext(kUnit, kConfigReg, Board::Access::kWrite);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_Initialize(camera.ctx()); });
    EXPECT_NE(result, GC_ERR_SUCCESS);
    EXPECT_TRUE(Has(log, "SAL_GLT5009BSI_SensorConfigure/Line:")) << log;
    EXPECT_TRUE(Has(log, "SAL_GLT5009BSI_Initialize/Line:")) << log;
    EXPECT_TRUE(camera.dac().words().empty());
    EXPECT_TRUE(camera.chip().command_words().empty());
  }
}

// A stuck interface ends Initialize with -1011 at the first table row
// (here without an operation timer: every wait has a window of its own).
TEST(Glt5009BsiInitialize, StuckInterfaceTimesOut) {
  GltChip::Options options;
  options.stuck_busy = true;
  GltCamera camera(options);
  camera.ctx()->op_timer = nullptr;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_GLT5009BSI_Initialize(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_TIMEOUT);
  EXPECT_TRUE(Has(log, "ms in fn:SAL_GLT5009BSI_SetSensorRegister\n")) << log;
  EXPECT_TRUE(camera.chip().command_words().empty());
}

}  // namespace
}  // namespace test_glt5009bsi_test
