// The kit's IMX25x-family PCIe cameras (sensor types 19, 22, 24, 25 and 50;
// 14 selects, 15 model ids) opened in the kit's CAL harness from their
// device-table rows and reset through FGTL's DeviceInitToDefaults: the
// row's select builds the family's table, Initialize switches the input
// clock, enables the sensor, runs the start-up program and re-applies the
// features in order, and chooses the binning table of the type. Types 29
// and 30 have no row: their cameras take attributes built here. A clock or
// sensor port that never finishes surfaces as a time-out.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_imx250_open_test {
namespace {

constexpr uint32_t kUnit = sal_common_pcie::kBoardUnit;
constexpr uint32_t kControl = 64;
constexpr uint32_t kSensorPort = 66;
constexpr uint32_t kClockData = 16;
constexpr uint32_t kClockControl = 17;
constexpr uint32_t kStandby = 0x0200;

// The binning and decimation table Initialize chooses.
enum class Modes { kMono6, kMono9, kColour, kMono50, kType29 };

struct Model {
  uint32_t model_id;
  uint32_t sensor_type;
  bool monochrome;
  uint32_t lane_code;  // of the SensorOutputChannelCount maximum
  Modes modes;
};
const Model kModels[] = {
    {165, 22, true, 9, Modes::kMono6},    {164, 22, false, 9, Modes::kColour},
    {160, 19, true, 9, Modes::kMono6},    {159, 19, false, 9, Modes::kColour},
    {191, 22, true, 9, Modes::kMono6},    {1351, 22, true, 9, Modes::kMono6},
    {190, 22, false, 9, Modes::kColour},  {193, 19, true, 9, Modes::kMono6},
    {192, 19, false, 9, Modes::kColour},  {178, 25, true, 9, Modes::kMono9},
    {177, 25, false, 9, Modes::kColour},  {176, 24, true, 9, Modes::kMono9},
    {175, 24, false, 9, Modes::kColour},  {1324, 50, true, 1, Modes::kMono50},
    {1320, 50, false, 1, Modes::kColour},
};
static_assert(std::size(kModels) == 15);

// The row whose camera takes the attributes of types 29 and 30: its
// definition runs 8 output channels, which both types support.
constexpr uint32_t kRowlessBase = 1324;

const BinDecEntry* TableOf(Modes m) {
  switch (m) {
    case Modes::kMono6: return SAL_IMX250_Mono6Modes;
    case Modes::kMono9: return SAL_IMX250_Mono9Modes;
    case Modes::kColour: return SAL_IMX250_ColourModes;
    case Modes::kMono50: return SAL_IMX250_Mono50Modes;
    case Modes::kType29: return SAL_IMX250_Type29Modes;
  }
  return nullptr;
}
uint32_t RowsOf(Modes m) {
  switch (m) {
    case Modes::kMono6: return 6;
    case Modes::kMono9: return 9;
    case Modes::kColour: case Modes::kMono50: case Modes::kType29: return 4;
  }
  return 0;
}

// Rows of the start-up register tables the sensor type writes (both
// groups; the colour types 24 and 25 write 0x0217 before each group), and
// the first of them.
uint32_t TableWrites(uint32_t sensor_type, bool monochrome) {
  switch (sensor_type) {
    case 19: case 22: return 74 + 115;
    case 24: case 25: return 21 + 1 + (monochrome ? 0 : 2);
    case 50: return 21 + 9 + 1;
    case 29: case 30: return 21 + 7;
  }
  return 0;
}
std::pair<uint32_t, uint32_t> FirstTableWrite(uint32_t sensor_type, bool monochrome) {
  switch (sensor_type) {
    case 19: case 22: return {0x0201, 0xC0};
    case 24: case 25: return monochrome ? std::pair<uint32_t, uint32_t>{0x0365, 0x40}
                                        : std::pair<uint32_t, uint32_t>{0x0217, 0x00};
    case 50: return {0x0365, 0x40};
  }
  return {0x02AF, 0x0D};  // 29 and 30
}
// The frame lines of the full resolution (VMAX) the start-up list begins
// with.
uint32_t Vmax(uint32_t sensor_type) {
  switch (sensor_type) {
    case 19: return 2094;
    case 22: return 1582;
    case 24: return 3062;
    case 25: return 2230;
    case 29: return 586;
    case 30: return 1130;
  }
  return 3042;  // 50
}
// The writes of the start-up list after the tables (with the burst-mode
// byte before them the program's 45 writes of its own).
constexpr uint32_t kStartUpListWrites = 44;

// The kit's camera of a model opened in the CAL harness, with its sensor
// chip and burst unit.
class HarnessCamera : public pcie_harness_test::HarnessCamera {
 public:
  explicit HarnessCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : pcie_harness_test::HarnessCamera(
            model_id,
            [](fakehw::PcieKitCamera& kit) {
              return kit.sensor_chip() != nullptr && kit.burst_unit() != nullptr;
            },
            options) {}

  // The device's attributes as the row gives them, with another sensor
  // type (the select builds the same table; the handlers switch on it).
  bool RetypeAs(uint32_t sensor_type) {
    DAL_CameraAttributes attributes = row().attributes;
    attributes.sensor_type = sensor_type;
    return DAL_SetAttributes(sal().DAL_context, &attributes) == 1;
  }
};

// ---------------------------------------------------------------------------
// The writes of a camera as its board saw them.

// One write: a camera register, a sensor register (decoded from the port's
// write words; read words have bit 15 of the address set), or a run of
// writes to the clock manager's port.
struct Step {
  enum Kind { kCamera, kSensor, kClock } kind;
  uint32_t address;
  uint32_t value;
  bool operator==(const Step& o) const {
    return kind == o.kind && address == o.address && value == o.value;
  }
};
std::ostream& operator<<(std::ostream& out, const Step& s) {
  switch (s.kind) {
    case Step::kCamera:
      return out << "camera " << s.address << " := 0x" << std::hex << s.value << std::dec;
    case Step::kSensor:
      return out << "sensor 0x" << std::hex << s.address << " := 0x" << s.value << std::dec;
    case Step::kClock: return out << "clock manager";
  }
  return out;
}
Step Camera(uint32_t address, uint32_t value) { return {Step::kCamera, address, value}; }
Step Sensor(uint32_t address, uint32_t value) { return {Step::kSensor, address, value}; }
Step Clock() { return {Step::kClock, 0, 0}; }
using Steps = std::vector<Step>;

Steps BoardSteps(const fakehw::Board& board) {
  Steps steps;
  for (const fakehw::Board::Write& w : board.write_log()) {
    if (w.unit != kUnit) continue;
    if (w.address == kSensorPort) {
      const uint32_t address = w.value >> 8;
      if ((address & 0x8000) == 0) steps.push_back(Sensor(address, w.value & 0xFF));
    } else if (w.address == kClockData || w.address == kClockControl) {
      if (steps.empty() || !(steps.back() == Clock())) steps.push_back(Clock());
    } else {
      steps.push_back(Camera(w.address, w.value));
    }
  }
  return steps;
}

void Append(Steps* to, const Steps& steps) { to->insert(to->end(), steps.begin(), steps.end()); }

// The sensor enabled: the fixed camera words, the control word with the
// lane code (12-bit, normal mode, timed exposure, exposure in lines), the
// start-up program (normal mode, interface running, 0x0236 0xF0, the
// type's tables from their first row, the start-up list from VMAX to
// 0x028F, standby off), the SERDES pulse. The writes inside the tables and
// the list are taken as they came from `actual` at `at` on; they must be
// sensor writes, and the list must begin exactly after the type's count of
// table rows.
Steps EnableSteps(const Steps& actual, size_t at, const Model& m) {
  const uint32_t control = 0xC82u | m.lane_code << 3;
  Steps steps = {Camera(70, 0xFFFF000B), Camera(74, 2094),          Camera(75, 396),
                 Camera(67, 0xFFF0),     Camera(68, 0xAB008000),    Camera(69, 0xB6009D00),
                 Camera(71, 160),        Camera(72, 160),           Camera(78, 0x00010001),
                 Camera(kControl, control), Camera(kControl, control),
                 Camera(kControl, control | 1), Sensor(0x0236, 0xF0)};
  const auto copy = [&](size_t count) {
    const size_t from = at + steps.size();
    for (size_t i = from; i < from + count; ++i) {
      if (i >= actual.size()) return;
      EXPECT_EQ(actual[i].kind, Step::kSensor) << "at " << i << ": " << actual[i];
      steps.push_back(actual[i]);
    }
  };
  const auto [first_address, first_value] = FirstTableWrite(m.sensor_type, m.monochrome);
  steps.push_back(Sensor(first_address, first_value));
  copy(TableWrites(m.sensor_type, m.monochrome) - 1);
  const uint32_t vmax = Vmax(m.sensor_type);
  Append(&steps, {Sensor(0x0210, vmax & 0xFF), Sensor(0x0211, (vmax >> 8) & 0xFF),
                  Sensor(0x0212, 0), Sensor(0x0214, 0x8C), Sensor(0x0215, 0x01),
                  Sensor(0x020E, 0x03)});
  copy(kStartUpListWrites - 6 - 2);
  Append(&steps, {Sensor(0x028F, 0x00), Sensor(kStandby, 0), Camera(kControl, control | 1),
                  Camera(kControl, control | 0x101)});
  return steps;
}

// Initialize's head: standby and the interface stopped, the clock manager,
// the sensor enabled, the 75 MHz input-clock word (low byte first), the
// sensor enabled again. control_before is register 64 before it.
Steps InitializeHead(const Steps& actual, uint32_t control_before, const Model& m,
                     uint32_t clock_word) {
  Steps expected = {Sensor(kStandby, 1), Camera(kControl, control_before & ~0x101u), Clock()};
  Append(&expected, EnableSteps(actual, expected.size(), m));
  Append(&expected, {Sensor(0x0289, clock_word & 0xFF), Sensor(0x028A, (clock_word >> 8) & 0xF),
                     Sensor(0x028B, (clock_word >> 16) & 0xFF),
                     Sensor(0x028C, (clock_word >> 24) & 0xFF)});
  Append(&expected, EnableSteps(actual, expected.size(), m));
  return expected;
}

// Empty when the steps begin with the expected ones; else where and how
// they first differ.
std::string HeadDiffers(const Steps& steps, const Steps& expected) {
  std::ostringstream out;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i >= steps.size()) {
      out << "ends at step " << i << " before " << expected[i];
      return out.str();
    }
    if (!(steps[i] == expected[i])) {
      out << "step " << i << ": " << steps[i] << ", expected " << expected[i];
      return out.str();
    }
  }
  return "";
}

// DeviceInitToDefaults on an opened camera, on the virtual clock, the
// board's log from the reset on.
int32_t ResetLogged(HarnessCamera& camera, uint32_t* control_before) {
  *control_before = camera.board().Get(kUnit, kControl);
  camera.board().ClearLog();
  camera.kit().sensor_chip()->ClearWrites();
  KvLogQuietScope quiet;
  return camera.DeviceInitToDefaults();
}

// What every Initialize leaves: the sensor running out of standby in normal
// mode with the lane code, the type's binning table at its first row, the
// burst count re-applied (the burst unit read).
void ExpectInitialized(HarnessCamera& camera, const Model& m) {
  EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
  const uint32_t control = camera.board().Get(kUnit, kControl);
  EXPECT_EQ(control & 0x181u, 0x181u);  // running, normal mode, SERDES run
  EXPECT_EQ((control >> 3) & 0xFu, m.lane_code);
  const SAL_Context& sal = camera.sal();
  EXPECT_EQ(sal.sensor_mode_table, TableOf(m.modes));
  EXPECT_EQ(sal.sensor_mode_count, RowsOf(m.modes));
  EXPECT_EQ(sal.sensor_mode_index, 0u);
  EXPECT_GE(camera.kit().burst_unit()->reads(), 1);
  EXPECT_EQ(sal.definition.ExposureBurstCount.value, 1u);
}

// ---------------------------------------------------------------------------
// Each row

class Imx250Model : public ::testing::TestWithParam<Model> {};

// The row names the model's own select: the family's slots over the common
// and PCIe common ones (so after them), its own address for the rebuild,
// the model's definition.
TEST_P(Imx250Model, TheRowsSelectBuildsTheFamilyTable) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  EXPECT_EQ(camera.row().attributes.sensor_type, m.sensor_type);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.FillSalHandlers, camera.row().FillSalHandlers);
  EXPECT_EQ(h.Initialize, &SAL_IMX250_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX250_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_IMX250_DisableSensor);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX250_SetExposureTime);
  EXPECT_EQ(h.SetExposureBurstCount, &SAL_IMX250_SetExposureBurstCount);
  EXPECT_EQ(h.AcquisitionStop, &SAL_IMX250_AcquisitionStop);
  EXPECT_EQ(h.AcquisitionAbort, &SAL_IMX250_AcquisitionAbort);
  EXPECT_EQ(h.GetTemperatureImageSensorDie, &SAL_IMX250_GetSensorDieTemperature);
  // Over the common fill's trigger mode and frame rate.
  EXPECT_EQ(h.SetTriggerMode, &SAL_IMX250_SetTriggerMode);
  EXPECT_EQ(h.SetAcquisitionFrameRate, &SAL_IMX_Common_SetAcquisitionFrameRate);
  // The IMX common fill first.
  EXPECT_EQ(h.SetSensorRegister, &SAL_IMX_Common_SetSensorRegister);
  EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_PCIe_Common_GetDeviceConnectionStatus);
  EXPECT_EQ(h.DeviceInitToDefaults, &SAL_Common_DeviceInitToDefaults);
  EXPECT_EQ(camera.sal().definition.PixelColorFilter.value == 1, m.monochrome);
}

// DeviceInitToDefaults through FGTL rebuilds the table and runs Initialize:
// the input-clock switch (standby, interface stopped, the clock manager,
// the sensor enabled with the type's program, the 75 MHz word), the sensor
// enabled again, and the type's binning table at the end.
TEST_P(Imx250Model, DeviceInitToDefaultsStartsTheSensorInOrder) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  camera.sal().handlers.Initialize = nullptr;
  uint32_t control_before = 0;
  ASSERT_EQ(ResetLogged(camera, &control_before), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX250_Initialize);

  const Steps steps = BoardSteps(camera.board());
  const Steps expected = InitializeHead(steps, control_before, m, 0x00100010);
  EXPECT_EQ(HeadDiffers(steps, expected), "");
  ExpectInitialized(camera, m);
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx250Model, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// Model 1351 shares the select of 191.
TEST(Imx250Rows, Model1351SharesTheSelectOf191) {
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(1351);
  const CameraDeviceDefinition* other = FindCameraDeviceDefinition(191);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(row->FillSalHandlers, other->FillSalHandlers);
  EXPECT_TRUE(model_select_test::IsModelSelect(row->FillSalHandlers));
}

// Types 29 and 30, on the camera of a row with attributes of that type:
// their own input-clock word at 75 MHz, their program (the 29/30 table) and
// their binning tables (type 30 with the monochrome ones of types 19 to
// 25).
TEST(Imx250Rowless, Types29And30StartWithTheirOwnWordsAndTables) {
  const struct {
    uint32_t sensor_type;
    Modes modes;
  } cases[] = {{29, Modes::kType29}, {30, Modes::kMono6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sensor_type);
    HarnessCamera camera(kRowlessBase);
    ASSERT_TRUE(camera.ready());
    ASSERT_TRUE(camera.RetypeAs(c.sensor_type));
    fakehw::VirtualClock clock;
    uint32_t control_before = 0;
    ASSERT_EQ(ResetLogged(camera, &control_before), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX250_Initialize);
    const Model m = {kRowlessBase, c.sensor_type, true, 1, c.modes};
    const Steps steps = BoardSteps(camera.board());
    const Steps expected = InitializeHead(steps, control_before, m, 0x0C800F80);
    EXPECT_EQ(HeadDiffers(steps, expected), "");
    ExpectInitialized(camera, m);
  }
}

// ---------------------------------------------------------------------------
// Initialize's slots in order

// One slot call as a spy saw it: the slot, its value, and the binning table
// in force at the time.
struct Call {
  std::string slot;
  double value;
  const BinDecEntry* table;
};
std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}

void Seen(SAL_Context* ctx, const char* slot, double value) {
  Calls().push_back({slot, value, ctx->sensor_mode_table});
}
#define IMX250_WATCH(h, slot) KV_WATCH_SLOT(h, slot, &Seen)

// The slots that mark Initialize's steps after the sensor is enabled: the
// ends of the re-apply list, the gains, the burst count (through its
// settable check; the count itself is a direct call) and the frame rate.
void WatchInitializeSlots(SAL_Handlers& h) {
  IMX250_WATCH(h, SetSensorBlackLevelOffsetRaw);
  IMX250_WATCH(h, SetReverseY);
  IMX250_WATCH(h, SetGainSelector);
  IMX250_WATCH(h, SetGain);
  IMX250_WATCH(h, IsExposureBurstCount_Settable);
  IMX250_WATCH(h, SetAcquisitionFrameRate);
}

// DeviceInitToDefaults rebuilds the table through the FillSalHandlers slot,
// which would drop spies set before it: this fill runs the row's select and
// then sets them.
SAL_FillFn& RowSelect() {
  static SAL_FillFn select = nullptr;
  return select;
}
void SelectThenWatch(SAL_Context* ctx) {
  RowSelect()(ctx);
  WatchInitializeSlots(ctx->handlers);
}
void WatchNextReset(HarnessCamera& camera) {
  RowSelect() = camera.row().FillSalHandlers;
  camera.sal().handlers.FillSalHandlers = &SelectThenWatch;
  Calls().clear();
}

// The calls of `slots` in order, nested calls of other watched slots in
// between skipped; false with the first missing one in *missing.
using Expected = std::vector<std::pair<std::string, double>>;
bool InOrder(const std::vector<Call>& calls, const Expected& slots, std::string* missing) {
  size_t at = 0;
  for (const auto& [slot, value] : slots) {
    while (at < calls.size() && !(calls[at].slot == slot && calls[at].value == value)) ++at;
    if (at == calls.size()) {
      *missing = slot + " " + std::to_string(value);
      return false;
    }
    ++at;
  }
  return true;
}

// Through the product's reset: the re-apply list (from the black level at
// 32 to reverse Y at 0), the table chosen before gain selector 2 at 0 dB,
// the sensor gain at 0 dB, the burst count, then the frame rate last.
TEST(Imx250Initialize, ReachesItsStepsInOrder) {
  for (const Model& m : {kModels[2], kModels[14]}) {  // 160 and 1320
    SCOPED_TRACE(m.model_id);
    HarnessCamera camera(m.model_id);
    ASSERT_TRUE(camera.ready());
    fakehw::VirtualClock clock;
    WatchNextReset(camera);
    {
      KvLogQuietScope quiet;
      ASSERT_EQ(camera.DeviceInitToDefaults(), GC_ERR_SUCCESS);
    }
    const SAL_CameraDefinition& d = camera.sal().definition;
    const Expected expected = {
        {"SetSensorBlackLevelOffsetRaw", 32},
        {"SetReverseY", 0},
        {"SetGainSelector", 2},
        {"SetGain", 0},
        {"SetGainSelector", 1},
        {"SetGain", 0},
        {"IsExposureBurstCount_Settable", d.ExposureBurstCount.value},
        {"SetAcquisitionFrameRate", d.AcquisitionFrameRate.value},
    };
    std::string missing;
    EXPECT_TRUE(InOrder(Calls(), expected, &missing)) << "missing or out of order: " << missing;
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls().back().slot, "SetAcquisitionFrameRate");
    // The digital gain's selector comes with the table already chosen.
    for (const Call& c : Calls()) {
      if (c.slot == "SetGainSelector" && c.value == 2) {
        EXPECT_EQ(c.table, TableOf(m.modes));
      }
    }
  }
}

// With sensor initialisation disabled Initialize writes no sensor register,
// does not touch the clock, the enable words or the burst unit, and reaches
// only the common initialisation, the digital gain at 0 dB and the frame
// rate; the table is chosen all the same.
TEST(Imx250Initialize, SensorInitDisabledRunsTheReducedList) {
  for (const Model& m : {kModels[2], kModels[14]}) {
    SCOPED_TRACE(m.model_id);
    HarnessCamera camera(m.model_id);
    ASSERT_TRUE(camera.ready());
    fakehw::VirtualClock clock;
    camera.sal().sensor_init_disabled = 1;
    WatchNextReset(camera);
    uint32_t control_before = 0;
    const int reads_before = camera.kit().burst_unit()->reads();
    ASSERT_EQ(ResetLogged(camera, &control_before), GC_ERR_SUCCESS);
    camera.sal().sensor_init_disabled = 0;
    EXPECT_TRUE(camera.kit().sensor_chip()->writes().empty());
    for (const Step& s : BoardSteps(camera.board())) {
      EXPECT_NE(s.kind, Step::kSensor) << s;
      EXPECT_NE(s.kind, Step::kClock) << s;
      EXPECT_FALSE(s.kind == Step::kCamera && s.address >= 67 && s.address <= 78) << s;
    }
    EXPECT_EQ(camera.kit().burst_unit()->reads(), reads_before);
    // The common initialisation applies the rate once under its timing
    // mode; then the digital gain and the rate of Initialize's own.
    std::vector<std::string> slots;
    for (const Call& c : Calls()) slots.push_back(c.slot);
    EXPECT_EQ(slots, (std::vector<std::string>{"SetAcquisitionFrameRate", "SetGainSelector",
                                               "SetGain", "SetAcquisitionFrameRate"}));
    ASSERT_EQ(Calls().size(), 4u);
    EXPECT_EQ(Calls()[1].value, 2);
    EXPECT_EQ(Calls()[2].value, 0);
    EXPECT_EQ(camera.sal().sensor_mode_table, TableOf(m.modes));
  }
}

// ---------------------------------------------------------------------------
// Ports that never finish

// The wait ends when the operation timer that FGTL armed for the write
// expires (5000 virtual ms) and its -1011 reaches the caller of
// FGTL_WritePort; the sensor was never enabled.
TEST(Imx250StuckPort, DeviceInitToDefaultsTimesOutAfterTheOperationTimer) {
  for (const pcie_harness_test::StuckPort& c :
       pcie_harness_test::StuckClockAndSensorPorts(fakehw::Imx250ChipOptions())) {
    SCOPED_TRACE(c.what);
    HarnessCamera camera(160, c.options);
    ASSERT_TRUE(camera.ready());
    const pcie_harness_test::TimedReset reset =
        pcie_harness_test::ResetOnVirtualTime(camera, c.access_cost);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GE(reset.elapsed_ms, 5000u);
    EXPECT_LT(reset.elapsed_ms, 5100u);
    EXPECT_TRUE(camera.board().WritesTo(kUnit, 70).empty());
  }
}

}  // namespace
}  // namespace test_imx250_open_test
