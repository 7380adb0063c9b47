// The IMX25x sensor file on a kit board with the kit's IMX25x chip behind
// the register-66 port, the clock manager's port, the stream status and the
// burst unit, the context built by the product's model selects (types 29
// and 30 by attributes): the per-sensor values, the register tables, the
// start-up program, enable, input clock, die temperature, Initialize with
// its order, its reduced form and its binning tables, and the time-outs of
// stuck ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/imx250_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx250_test {
namespace {

using imx250_test::Camera;
using imx250_test::Event;
using imx250_test::Imx250Camera;
using imx250_test::Sensor;

// Camera registers of the clock manager's port.
constexpr uint32_t kClockDataReg = 16;
constexpr uint32_t kClockCommandReg = 17;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A camera of a model row, or of type 29 or 30 on the base row.
struct Model {
  const char* name;
  uint32_t model;
  uint32_t sensor_type;  // 0: the row's own
};
imx250_test::Options OptionsOf(const Model& m) {
  return Imx250Camera::OfType(m.sensor_type);
}

// Index of the first event equal to e at or after from; npos when none.
size_t Find(const std::vector<Event>& events, const Event& e, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i] == e) return i;
  }
  return std::string::npos;
}

// The sensor writes among the events, in order.
std::vector<Event> SensorEvents(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.sensor) out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Per-sensor values

// The first entry of the camera's type and the value type is the answer;
// the 29/30 pairs differ, so a swapped sensor order shows.
TEST(Imx250Values, AnswerTheEntryOfTheSensorTypeAndValueType) {
  struct Case {
    Model camera;
    uint32_t value_type;
    uint32_t expected;
  };
  const Case cases[] = {
      {{"type 19 readout mode", 160, 0}, 4, 0},
      {{"type 22 height", 165, 0}, 1, 1544},
      {{"type 24 VMAX", 176, 0}, 2, 3062},
      {{"type 25 binned VMAX", 178, 0}, 3, 1142},
      {{"type 50 0x029E", 1324, 0}, 7, 8},
      {{"type 50 0x02A0", 1324, 0}, 8, 6},
      {{"type 29 readout mode", 160, 29}, 4, 40},
      {{"type 29 output word", 160, 29}, 6, 0x3020},
      {{"type 30 width", 160, 30}, 0, 1456},
      {{"type 30 output word", 160, 30}, 6, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    uint32_t value = 0xDEADu;
    EXPECT_EQ(SAL_IMX250_GetIMX25xSpecificValue(cam.ctx(), c.value_type, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(Imx250Values, AnUnknownValueTypeOrSensorIsRefusedWithTheNotFoundMessage) {
  struct Case {
    Model camera;
    uint32_t value_type;
    const char* message;
  };
  const Case cases[] = {
      {{"value type 9 on type 19", 160, 0}, 9, "value type:9 not found for sensor:19"},
      {{"a sensor outside the family", 160, 12}, 0, "value type:0 not found for sensor:12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    uint32_t value = 0xDEADu;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = SAL_IMX250_GetIMX25xSpecificValue(cam.ctx(), c.value_type, &value);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(value, 0xDEADu);
    EXPECT_TRUE(Has(log, std::string("SAL_IMX250_GetIMX25xSpecificValue Error: ") + c.message))
        << log;
  }
}

// ---------------------------------------------------------------------------
// Register tables

// One group of the type's table in the column's values: the colour 24/25
// models clear 0x0217 first, type 50 adds its supplement (group 0 only).
TEST(Imx250InitRegisters, WriteOneGroupOfTheTypesTableInTheColumn) {
  struct Case {
    Model camera;
    uint32_t group;
    uint32_t column;
    std::vector<Event> first;  // the first writes, in order
    size_t count;
    Event last;
  };
  const Case cases[] = {
      {{"colour type 24, 10-bit widths", 175, 0}, 1, 1,
       {Sensor(0x0217, 0), Sensor(0x0382, 0x04)}, 2, Sensor(0x0382, 0x04)},
      {{"mono type 24, 8-bit widths", 176, 0}, 1, 0, {Sensor(0x0382, 0x01)}, 1,
       Sensor(0x0382, 0x01)},
      {{"type 50, 10-bit widths", 1324, 0}, 1, 1, {Sensor(0x0382, 0x04)}, 1, Sensor(0x0382, 0x04)},
      {{"colour type 50 start-up", 1320, 0}, 0, 2,
       {Sensor(0x0365, 0x40), Sensor(0x0366, 0x00), Sensor(0x0426, 0x03)}, 30,
       Sensor(0x1256, 0x18)},
      {{"type 19 start-up", 160, 0}, 0, 2,
       {Sensor(0x0201, 0xC0), Sensor(0x0223, 0x00), Sensor(0x02AF, 0x0E), Sensor(0x0369, 0xA0)},
       74, Sensor(0x1296, 0x0A)},
      {{"type 22 12-bit widths", 165, 0}, 1, 2,
       {Sensor(0x0368, 0xD8), Sensor(0x037C, 0xB7), Sensor(0x037E, 0x03)}, 115,
       Sensor(0x129E, 0x64)},
      {{"type 22 8-bit widths", 165, 0}, 1, 0, {Sensor(0x0368, 0x9D), Sensor(0x037C, 0x2F)}, 115,
       Sensor(0x129E, 0x54)},
      {{"type 30 12-bit widths", 160, 30}, 1, 2,
       {Sensor(0x0365, 0x60), Sensor(0x0369, 0xB0), Sensor(0x036A, 0x01)}, 7,
       Sensor(0x12A2, 0x0A)},
      {{"type 29 start-up", 160, 29}, 0, 0, {Sensor(0x02AF, 0x0D), Sensor(0x03C8, 0xF3)}, 21,
       Sensor(0x12C8, 0x00)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    cam.ClearLogs();
    EXPECT_EQ(SAL_IMX250_InitRegisters(cam.ctx(), c.group, c.column), GC_ERR_SUCCESS);
    const std::vector<Event> writes = SensorEvents(cam.Events());
    ASSERT_EQ(writes.size(), c.count);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(writes[i], c.first[i]) << i;
    EXPECT_EQ(writes.back(), c.last);
  }
}

TEST(Imx250InitRegisters, ASensorOutsideTheFamilyIsRefusedBeforeAnyWrite) {
  Imx250Camera cam(160, Imx250Camera::OfType(12));
  cam.ClearLogs();
  int32_t r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_IMX250_InitRegisters(cam.ctx(), 0, 2); });
  EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(Has(log, "SAL_IMX250_InitRegisters Error: invalid sensor_type:12")) << log;
  EXPECT_TRUE(cam.Events().empty());
}

// ---------------------------------------------------------------------------
// Start-up program

// Register 64 (mode bit, then running), the burst-mode byte, both groups of
// the table at 12 bits, the 44-write list with the type's values and the
// SERDES pulse; the sensor ends out of standby.
TEST(Imx250InitSensor, WritesTheStartUpProgramInOrder) {
  struct Case {
    Model camera;
    uint32_t mode;
    size_t table_writes;
    std::vector<Event> list;  // spot checks of the list, in order
  };
  const Case cases[] = {
      {{"type 19 normal", 160, 0}, 1, 189,
       {Sensor(0x0210, 0x2E), Sensor(0x0211, 0x08), Sensor(0x0212, 0x00), Sensor(0x0205, 0x00),
        Sensor(0x021C, 0x90), Sensor(0x020D, 0), Sensor(0x0289, 0x10), Sensor(0x028A, 0x00),
        Sensor(0x028B, 0x10), Sensor(0x028C, 0x00), Sensor(0x029E, 10), Sensor(0x02A0, 8)}},
      {{"type 29 burst", 160, 29}, 0, 28,
       {Sensor(0x0210, 0x4A), Sensor(0x0211, 0x02), Sensor(0x0205, 0x20), Sensor(0x021C, 0x30),
        Sensor(0x020D, 40), Sensor(0x0289, 0x80), Sensor(0x028A, 0x0F), Sensor(0x028B, 0x80),
        Sensor(0x028C, 0x0C)}},
      {{"type 50 normal", 1324, 0}, 1, 31,
       {Sensor(0x0210, 0xE2), Sensor(0x0211, 0x0B), Sensor(0x0205, 0x10), Sensor(0x021C, 0x10),
        Sensor(0x029E, 8), Sensor(0x02A0, 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    cam.SetReg(SAL_IMX250_REG_CONTROL, 0x100 | (c.mode == 0 ? 0x80 : 0));
    cam.ClearLogs();
    const uint32_t start = cam.clock().Now();
    ASSERT_EQ(SAL_IMX250_InitSensor(cam.ctx(), c.mode), GC_ERR_SUCCESS);
    EXPECT_GE(cam.clock().Now() - start, 11u);  // the settling and the pulse

    const uint32_t mode_bit = c.mode != 0 ? 0x80 : 0;
    EXPECT_EQ(cam.CameraWritesTo(SAL_IMX250_REG_CONTROL),
              (std::vector<uint32_t>{0x100 | mode_bit, 0x101 | mode_bit, 0x001 | mode_bit,
                                     0x101 | mode_bit}));
    const std::vector<Event> writes = SensorEvents(cam.Events());
    ASSERT_EQ(writes.size(), 1 + c.table_writes + SAL_IMX250_START_LIST_WRITES);
    EXPECT_EQ(writes.front(), Sensor(0x0236, c.mode != 0 ? 0xF0 : 0xC0));
    EXPECT_EQ(writes[1 + c.table_writes].address, 0x0210u);
    EXPECT_EQ(writes.back(), Sensor(0x0200, 0));
    size_t at = 1 + c.table_writes;
    for (const Event& e : c.list) {
      at = Find(writes, e, at);
      ASSERT_NE(at, std::string::npos) << e;
    }
    EXPECT_FALSE(cam.chip().InStandby());
    // The pulse follows the last sensor write.
    const std::vector<Event> events = cam.Events();
    EXPECT_GT(Find(events, Camera(SAL_IMX250_REG_CONTROL, 0x001 | mode_bit)),
              Find(events, Sensor(0x0200, 0)));
  }
}

// ---------------------------------------------------------------------------
// Enable

// The nine fixed words, register 64 with the lane code of the largest
// channel count, then the normal start-up; another maximum stops before
// register 64.
TEST(Imx250EnableSensor, TakesTheLaneCodeFromTheChannelMaximum) {
  struct Case {
    uint32_t channels_max;
    int32_t result;
    uint32_t control;  // 0: register 64 not written
  };
  const Case cases[] = {{8, GC_ERR_SUCCESS, 0xC8A},
                        {16, GC_ERR_SUCCESS, 0xCCA},
                        {4, GC_ERR_SUCCESS, 0xC9A},
                        {2, GC_ERR_INVALID_VALUE, 0}};
  const std::vector<Event> words = {
      Camera(70, 0xFFFF000B), Camera(74, 2094),       Camera(75, 396),
      Camera(67, 0xFFF0),     Camera(68, 0xAB008000), Camera(69, 0xB6009D00),
      Camera(71, 160),        Camera(72, 160),        Camera(78, 0x00010001)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels_max);
    Imx250Camera cam;
    cam.def().SensorOutputChannelCount.max = c.channels_max;
    cam.ClearLogs();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_IMX250_EnableSensor(cam.ctx()); });
    EXPECT_EQ(r, c.result);
    const std::vector<Event> events = cam.Events();
    ASSERT_GE(events.size(), words.size());
    EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + words.size()), words);
    if (c.control == 0) {
      EXPECT_EQ(events.size(), words.size());
      EXPECT_TRUE(Has(log, "SAL_IMX250_EnableSensor ERROR: unsupported sensor output channel "
                           "max count: 2"))
          << log;
      continue;
    }
    EXPECT_EQ(events[words.size()], Camera(SAL_IMX250_REG_CONTROL, c.control));
    EXPECT_EQ(events[words.size() + 1], Camera(SAL_IMX250_REG_CONTROL, c.control | 0x80));
    EXPECT_NE(Find(events, Sensor(0x0236, 0xF0)), std::string::npos);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// Disable: standby, then register 64 without its running and SERDES bits.
TEST(Imx250DisableSensor, PutsTheSensorInStandbyAndStopsTheInterface) {
  Imx250Camera cam;
  ASSERT_EQ(SAL_IMX250_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  const uint32_t before = cam.Reg(SAL_IMX250_REG_CONTROL);
  ASSERT_EQ(before & 0x101u, 0x101u);
  cam.ClearLogs();
  EXPECT_EQ(SAL_IMX250_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Events(),
            (std::vector<Event>{Sensor(0x0200, 1), Camera(SAL_IMX250_REG_CONTROL, before & ~0x101u)}));
  EXPECT_TRUE(cam.chip().InStandby());
}

// ---------------------------------------------------------------------------
// Input clock

// Disable, the clock outputs, enable, then the sensor's word of the
// selection and group: 0x028A takes bits 8-11.
TEST(Imx250InputClock, WritesTheWordOfTheSelectionAfterTheRestart) {
  struct Case {
    Model camera;
    uint32_t selection;
    std::vector<Event> word;
  };
  const Case cases[] = {
      {{"54 MHz on type 22", 165, 0}, 1,
       {Sensor(0x0289, 0x16), Sensor(0x028A, 0x00), Sensor(0x028B, 0x16), Sensor(0x028C, 0x00)}},
      {{"54 MHz on type 30", 160, 30}, 1,
       {Sensor(0x0289, 0xB0), Sensor(0x028A, 0x0F), Sensor(0x028B, 0xB0), Sensor(0x028C, 0x0C)}},
      {{"37.5 MHz on type 24", 176, 0}, 0,
       {Sensor(0x0289, 0x10), Sensor(0x028A, 0x02), Sensor(0x028B, 0x10), Sensor(0x028C, 0x02)}},
      {{"37.5 MHz on type 29", 160, 29}, 0,
       {Sensor(0x0289, 0x80), Sensor(0x028A, 0x0B), Sensor(0x028B, 0x80), Sensor(0x028C, 0x08)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX250_SetSensorInputClock(cam.ctx(), c.selection), GC_ERR_SUCCESS);
    const std::vector<Event> events = cam.Events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<Event>(events.end() - 4, events.end()), c.word);
    const size_t standby = Find(events, Sensor(0x0200, 1));
    size_t clock = std::string::npos;
    for (size_t i = 0; i < events.size() && clock == std::string::npos; ++i) {
      if (!events[i].sensor && events[i].address == kClockCommandReg) clock = i;
    }
    const size_t enable = Find(events, Camera(70, 0xFFFF000B));
    const size_t started = Find(events, Sensor(0x0200, 0));
    EXPECT_EQ(standby, 0u);
    EXPECT_LT(standby, clock);
    EXPECT_LT(clock, enable);
    EXPECT_LT(enable, started);
    EXPECT_LT(started, events.size() - 4);
  }
}

TEST(Imx250InputClock, AnUnknownSelectionOrSensorIsRefusedBeforeAnyStep) {
  struct Case {
    Model camera;
    uint32_t selection;
    const char* message;
  };
  const Case cases[] = {
      {{"selection 3", 160, 0}, 3, "SAL_IMX250_SetSensorInputClock ERROR: unsupported sensor input clock: 3"},
      {{"type 12", 160, 12}, 2, "SAL_IMX250_SetSensorInputClock ERROR: unsupported sensor type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    cam.ClearLogs();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { r = SAL_IMX250_SetSensorInputClock(cam.ctx(), c.selection); });
    EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(Has(log, c.message)) << log;
    EXPECT_TRUE(cam.Events().empty());
  }
}

// ---------------------------------------------------------------------------
// Die temperature

// Latch 0 then 1, the reading low byte first, 246.312 - 0.304 x raw in
// double rounded to float, less the offset; both slots answer it.
TEST(Imx250Temperature, ConvertsTheReadingLessTheOffset) {
  struct Case {
    uint16_t raw;
    float offset;
    float expected;
  };
  const Case cases[] = {
      {0x0300, 0.0f, 12.84f},
      {0x0300, 2.5f, 10.34f},
      {0x02D8, 0.0f, 25.0f},
      {0x02D8, -1.0f, 26.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    imx250_test::Options options;
    options.chip = fakehw::Imx250ChipOptions(c.raw);
    Imx250Camera cam(imx250_test::kModel, options);
    cam.ctx()->sensor_temperature_offset = c.offset;
    cam.ClearLogs();
    float die = 0.0f;
    float raw_slot = 0.0f;
    ASSERT_EQ(cam.slots().GetTemperatureImageSensorDie(cam.ctx(), &die), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().GetTemperatureImageSensorDieRaw(cam.ctx(), &raw_slot), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(die, c.expected);
    EXPECT_EQ(raw_slot, die);
    EXPECT_EQ(cam.SensorWritesTo(0x021D), (std::vector<uint8_t>{0, 1, 0, 1}));
  }
}

TEST(Imx250Temperature, ANullOutputIsRefusedByName) {
  Imx250Camera cam;
  cam.ClearLogs();
  int32_t r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(
      KV_DL_FATAL, [&] { r = SAL_IMX250_GetSensorDieTemperature(cam.ctx(), nullptr); });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Has(log, "kvFGenTL Fatal error: sensor_temperature is zero "
                       "in:../Layers/SAL/B/SAL_IMX250_Handlers SAL_IMX250_GetSensorDieTemperature"))
      << log;
  EXPECT_TRUE(cam.Events().empty());
}

// ---------------------------------------------------------------------------
// Initialize

// The slots Initialize calls, recorded with the number of camera events
// before the call and whether the binning table was chosen by then.
struct Call {
  std::string slot;
  double value;
  size_t at;
  const BinDecEntry* table;
  bool operator==(const Call& o) const { return slot == o.slot && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.slot << "(" << c.value << ")";
}

struct Recorder {
  Imx250Camera* cam = nullptr;
  std::vector<Call> calls;
  int32_t fail_code = GC_ERR_SUCCESS;
  std::string fail_slot;
};
Recorder* g_recorder = nullptr;

int32_t Record(SAL_Context* ctx, const char* slot, double value) {
  Recorder& r = *g_recorder;
  r.calls.push_back({slot, value, r.cam->Events().size(), ctx->sensor_mode_table});
  return r.fail_slot == slot ? r.fail_code : GC_ERR_SUCCESS;
}

#define IMX250_RECORD_U32(name) \
  s.name = [](SAL_Context* c, uint32_t v) { return Record(c, #name, v); }
#define IMX250_RECORD_F32(name) \
  s.name = [](SAL_Context* c, float v) { return Record(c, #name, v); }

// Replaces the slots Initialize calls (not the file's handlers it calls
// directly) with recording ones.
void InstallRecorder(Imx250Camera* cam, Recorder* recorder) {
  recorder->cam = cam;
  g_recorder = recorder;
  SAL_Handlers& s = cam->slots();
  IMX250_RECORD_U32(SetSensorBlackLevelOffsetRaw);
  IMX250_RECORD_U32(SetOffsetY);
  IMX250_RECORD_U32(SetHeight);
  IMX250_RECORD_U32(SetPixelFormat);
  IMX250_RECORD_U32(SetReverseX);
  IMX250_RECORD_U32(SetReverseY);
  IMX250_RECORD_U32(SetGainSelector);
  IMX250_RECORD_F32(SetGain);
  IMX250_RECORD_U32(SetBinningSelector);
  IMX250_RECORD_U32(SetDecimationSelector);
  IMX250_RECORD_U32(SetBinningHorizontalPattern);
  IMX250_RECORD_U32(SetBinningVerticalPattern);
  IMX250_RECORD_U32(SetDecimationHorizontalPattern);
  IMX250_RECORD_U32(SetDecimationVerticalPattern);
  IMX250_RECORD_U32(SetBinningVertical);
  IMX250_RECORD_U32(SetBinningHorizontal);
  IMX250_RECORD_U32(SetDecimationVertical);
  IMX250_RECORD_U32(SetDecimationHorizontal);
  IMX250_RECORD_U32(SetTestPatternGeneratorSelector);
  IMX250_RECORD_U32(SetTestPattern);
  IMX250_RECORD_F32(SetAcquisitionFrameRate);
}
#undef IMX250_RECORD_U32
#undef IMX250_RECORD_F32

// Index of the first call of the slot with the value at or after from.
size_t FindCall(const std::vector<Call>& calls, const Call& c, size_t from = 0) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i] == c) return i;
  }
  return std::string::npos;
}

// Clock, enable, start-up program, SERDES pulse, the re-apply list, the
// table choice, gain selector 2 at 0 dB, the sensor gain, binning and test
// pattern, the burst count, the frame rate last.
TEST(Imx250Initialize, RunsItsStepsInOrder) {
  Imx250Camera cam;
  SAL_CameraDefinition& d = cam.def();
  d.ExposureBurstCount.value = 1;
  d.AcquisitionFrameRate.value = 12.5f;
  // Bursts on in the unit: the burst count of 1 switches them off, which
  // shows where it runs.
  ASSERT_TRUE(cam.board().WriteReg(sal_common_test::kUnit, SAL_IMX250_REG_BURST, 0x3));
  Recorder recorder;
  InstallRecorder(&cam, &recorder);
  cam.ClearLogs();

  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  const std::vector<Event> events = cam.Events();

  // The board's part: the input clock restarts the sensor (disable, clock
  // outputs, enable with its start-up program and SERDES pulse, the clock
  // word), then the enable step starts it once more.
  const Event pulse_low = Camera(SAL_IMX250_REG_CONTROL, 0xCCB);
  const Event pulse_high = Camera(SAL_IMX250_REG_CONTROL, 0xDCB);
  const std::vector<Event> board_order = {
      Sensor(0x0200, 1),      Camera(70, 0xFFFF000B), Sensor(0x0236, 0xF0), Sensor(0x0200, 0),
      pulse_low,              pulse_high,             Sensor(0x0289, 0x10), Sensor(0x028C, 0x00),
      Camera(70, 0xFFFF000B), Sensor(0x0236, 0xF0),   Sensor(0x0200, 0),    pulse_low,
      pulse_high};
  std::vector<size_t> board_at;
  for (const Event& e : board_order) {
    const size_t i = Find(events, e, board_at.empty() ? 0 : board_at.back() + 1);
    ASSERT_NE(i, std::string::npos) << e << " after event " << board_at.size();
    board_at.push_back(i);
  }
  size_t clock = std::string::npos;
  for (size_t i = 0; i < events.size() && clock == std::string::npos; ++i) {
    if (!events[i].sensor &&
        (events[i].address == kClockCommandReg || events[i].address == kClockDataReg)) {
      clock = i;
    }
  }
  EXPECT_LT(board_at[0], clock);
  EXPECT_LT(clock, board_at[1]);
  // The pulses end their programs.
  EXPECT_EQ(board_at[4], board_at[3] + 1);
  EXPECT_EQ(board_at[11], board_at[10] + 1);

  // The slots, in order.
  const std::vector<Call>& calls = recorder.calls;
  const Call order[] = {
      {"SetSensorBlackLevelOffsetRaw", 32},
      {"SetOffsetY", static_cast<double>(d.OffsetY.value)},
      {"SetHeight", static_cast<double>(d.Height.value)},
      {"SetPixelFormat", static_cast<double>(d.PixelFormat.value)},
      {"SetReverseX", 0},
      {"SetReverseY", 0},
      {"SetGainSelector", 2},
      {"SetGain", 0},
      {"SetGainSelector", 1},
      {"SetGain", 0},
      {"SetBinningSelector", 0},
      {"SetDecimationSelector", 0},
      {"SetBinningHorizontalPattern", static_cast<double>(d.BinningHorizontalPattern.value)},
      {"SetBinningVerticalPattern", static_cast<double>(d.BinningVerticalPattern.value)},
      {"SetDecimationHorizontalPattern", static_cast<double>(d.DecimationHorizontalPattern.value)},
      {"SetDecimationVerticalPattern", static_cast<double>(d.DecimationVerticalPattern.value)},
      {"SetBinningVertical", static_cast<double>(d.BinningVertical.value)},
      {"SetBinningHorizontal", static_cast<double>(d.BinningHorizontal.value)},
      {"SetDecimationVertical", static_cast<double>(d.DecimationVertical.value)},
      {"SetDecimationHorizontal", static_cast<double>(d.DecimationHorizontal.value)},
      {"SetTestPatternGeneratorSelector", 0},
      {"SetTestPattern", 0},
      {"SetAcquisitionFrameRate", 12.5},
  };
  std::vector<size_t> at;
  size_t from = 0;
  for (const Call& c : order) {
    const size_t i = FindCall(calls, c, from);
    ASSERT_NE(i, std::string::npos) << c << " after call " << from;
    at.push_back(i);
    from = i + 1;
  }
  EXPECT_EQ(at.back(), calls.size() - 1) << "the frame rate comes last";
  // The re-apply list follows the second start.
  EXPECT_GT(calls[at[0]].at, board_at.back());
  // The table is chosen after the re-apply list, before gain selector 2.
  EXPECT_EQ(calls[at[6]].table, SAL_IMX250_Mono6Modes);
  EXPECT_EQ(cam.ctx()->sensor_mode_table, SAL_IMX250_Mono6Modes);
  EXPECT_EQ(cam.ctx()->sensor_mode_count, SAL_IMX250_MONO6_ROWS);
  // The burst count between the test pattern and the frame rate: bursts
  // end (register 73 written) there and nowhere else.
  std::vector<size_t> burst_writes;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].sensor && events[i].address == SAL_IMX250_REG_BURST) burst_writes.push_back(i);
  }
  ASSERT_FALSE(burst_writes.empty());
  EXPECT_GE(burst_writes.front(), calls[at[21]].at);
  EXPECT_LT(burst_writes.back(), calls[at[22]].at);

  // Regions and defaults.
  EXPECT_EQ(cam.ctx()->regions[0].mode, 1u);
  EXPECT_EQ(cam.ctx()->regions[7].mode, 0u);
  EXPECT_EQ(cam.ctx()->regions[7].height, d.Height.min);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 4095u);
  EXPECT_EQ(d.SensorLinePeriod.max, 873.8f);
  EXPECT_FALSE(cam.chip().InStandby());
  g_recorder = nullptr;
}

// With sensor_init_disabled: no clock, no enable, nothing re-applied, no
// sensor write; the regions, defaults, table, gain selector 2 at 0 dB and
// the frame rate all the same.
TEST(Imx250Initialize, WithSensorInitDisabledRunsTheReducedList) {
  Imx250Camera cam(176);
  SAL_CameraDefinition& d = cam.def();
  d.AcquisitionFrameRate.value = 7.0f;
  d.SensorBlackLevelOffsetRaw.value = 5;
  cam.ctx()->sensor_init_disabled = 1;
  Recorder recorder;
  InstallRecorder(&cam, &recorder);
  cam.ClearLogs();

  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  // The common initialisation may set the frame rate on its own; after it
  // only gain selector 2 at 0 dB and the frame rate run.
  const std::vector<Call>& calls = recorder.calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<Call>(calls.end() - 3, calls.end()),
            (std::vector<Call>{{"SetGainSelector", 2}, {"SetGain", 0},
                               {"SetAcquisitionFrameRate", 7.0}}));
  for (size_t i = 0; i + 3 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].slot, "SetAcquisitionFrameRate") << calls[i];
  }
  // Nothing reaches the sensor, the clock manager or the sensor set-up.
  EXPECT_TRUE(cam.chip().writes().empty());
  EXPECT_TRUE(cam.chip().InStandby());
  for (const Event& e : cam.Events()) {
    EXPECT_FALSE(e.address == kClockCommandReg || e.address == kClockDataReg) << e;
    EXPECT_FALSE(e.address >= SAL_IMX250_REG_DATA_MASK && e.address <= SAL_IMX250_REG_COLUMNS)
        << e;
  }
  EXPECT_EQ(cam.ctx()->sensor_mode_table, SAL_IMX250_Mono9Modes);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 32u);
  EXPECT_EQ(d.ExposureMode.value, 1u);
  EXPECT_EQ(d.SensorLinePeriod.value, 2.8933334f);
  EXPECT_EQ(d.SensorLinePeriod.min, 2.8933334f);
  EXPECT_EQ(d.SensorLinePeriod.max, 873.8f);
  EXPECT_EQ(cam.ctx()->regions[0].height, d.Height.value);
  g_recorder = nullptr;
}

// The binning table by sensor type, colour and the BinningHorizontal
// maximum.
TEST(Imx250Initialize, ChoosesTheBinningTableByTypeAndMaximum) {
  struct Case {
    Model camera;
    uint32_t binning_horizontal_max;  // 0: the model's
    const BinDecEntry* table;
    uint32_t rows;
  };
  const Case cases[] = {
      {{"mono type 24, binning 2", 176, 0}, 0, SAL_IMX250_Mono9Modes, 9},
      {{"mono type 24, binning 1", 176, 0}, 1, SAL_IMX250_Mono6Modes, 6},
      {{"mono type 25", 178, 0}, 0, SAL_IMX250_Mono9Modes, 9},
      {{"mono type 22", 165, 0}, 0, SAL_IMX250_Mono6Modes, 6},
      {{"colour type 19", 159, 0}, 0, SAL_IMX250_ColourModes, 4},
      {{"colour type 25", 177, 0}, 0, SAL_IMX250_ColourModes, 4},
      {{"mono type 50", 1324, 0}, 0, SAL_IMX250_Mono50Modes, 4},
      {{"colour type 50", 1320, 0}, 0, SAL_IMX250_ColourModes, 4},
      {{"type 29", 160, 29}, 0, SAL_IMX250_Type29Modes, 4},
      {{"mono type 30", 160, 30}, 0, SAL_IMX250_Mono6Modes, 6},
      {{"mono type 30, binning 2", 160, 30}, 2, SAL_IMX250_Mono9Modes, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.name);
    Imx250Camera cam(c.camera.model, OptionsOf(c.camera));
    if (c.binning_horizontal_max != 0) {
      cam.def().BinningHorizontal.max = c.binning_horizontal_max;
    }
    cam.ctx()->sensor_mode_index = 3;
    cam.ctx()->sensor_init_disabled = 1;
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->sensor_mode_table, c.table);
    EXPECT_EQ(cam.ctx()->sensor_mode_count, c.rows);
    EXPECT_EQ(cam.ctx()->sensor_mode_index, 0u);
  }
}

TEST(Imx250Initialize, RefusesASensorOutsideTheFamilyAndAMissingDevice) {
  {
    Imx250Camera cam(160, Imx250Camera::OfType(12));
    cam.ctx()->sensor_init_disabled = 1;
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_IMX250_Initialize(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(Has(log, "SAL_IMX250_Initialize ERROR: unsupported sensor type")) << log;
    EXPECT_EQ(cam.ctx()->sensor_mode_table, nullptr);
  }
  {
    Imx250Camera cam;
    DAL_Context* dal = cam.ctx()->DAL_context;
    cam.ctx()->DAL_context = nullptr;
    cam.ClearLogs();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_IMX250_Initialize(cam.ctx()); });
    cam.ctx()->DAL_context = dal;
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Has(log, "kvFGenTL Fatal error: dal is zero in:../Layers/SAL/B/SAL_IMX250_Handlers "
                         "SAL_IMX250_Initialize/Line:"))
        << log;
    EXPECT_TRUE(cam.Events().empty());
  }
}

// A failing slot ends Initialize with its code: no later slot runs.
TEST(Imx250Initialize, AFailingStepEndsItWithItsCode) {
  Imx250Camera cam;
  cam.ctx()->sensor_init_disabled = 1;
  Recorder recorder;
  InstallRecorder(&cam, &recorder);
  recorder.fail_slot = "SetGain";
  recorder.fail_code = GC_ERR_NOT_AVAILABLE;
  int32_t r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = cam.slots().Initialize(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_NOT_AVAILABLE);
  const std::vector<Call>& calls = recorder.calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<Call>(calls.end() - 2, calls.end()),
            (std::vector<Call>{{"SetGainSelector", 2}, {"SetGain", 0}}));
  EXPECT_TRUE(Has(log, "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX250_Handlers "
                       "SAL_IMX250_Initialize/Line:"))
      << log;
  g_recorder = nullptr;
}

// A clock manager that never finishes or a sensor port that stays busy
// ends Initialize with -1011 once the operation's 5000 ms have passed.
TEST(Imx250Initialize, AStuckPortEndsItWithATimeout) {
  struct Case {
    const char* name;
    bool sensor_stuck;
    bool clock_never_done;
  };
  const Case cases[] = {{"clock never done", false, true}, {"sensor port busy", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imx250_test::Options options;
    options.chip.stuck_busy = c.sensor_stuck;
    options.clock_port.never_done = c.clock_never_done;
    Imx250Camera cam(imx250_test::kModel, options);
    cam.board().SetAccessCost(1);
    const uint32_t start = cam.clock().Now();
    int32_t result = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = cam.slots().Initialize(cam.ctx()); });
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    EXPECT_GE(cam.clock().Now() - start, 5000u);
    EXPECT_LE(cam.clock().Now() - start, 5020u);
    EXPECT_TRUE(Has(log, "kvFGenTL Error Timeout after ")) << log;
    EXPECT_TRUE(Has(log, "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX250_Handlers "
                         "SAL_IMX250_Initialize/Line:"))
        << log;
  }
}

// ---------------------------------------------------------------------------
// Fill

// The row's select ends with the family's fill: the 28 slots hold this
// file's handlers and the shared ones it names.
TEST(Imx250Fill, TheSelectInstallsTheFamilysSlots) {
  Imx250Camera cam;
  const SAL_Handlers& s = cam.slots();
  EXPECT_EQ(s.Initialize, &SAL_IMX250_Initialize);
  EXPECT_EQ(s.EnableSensor, &SAL_IMX250_EnableSensor);
  EXPECT_EQ(s.DisableSensor, &SAL_IMX250_DisableSensor);
  EXPECT_EQ(s.GetTemperatureImageSensorDie, &SAL_IMX250_GetSensorDieTemperature);
  EXPECT_EQ(s.GetTemperatureImageSensorDieRaw, &SAL_IMX250_GetSensorDieTemperature);
  EXPECT_EQ(s.SetSensorOutputChannelCount, &SAL_IMX250_SetSensorOutputChannelCount);
  EXPECT_EQ(s.SetSensorBitDepth, &SAL_IMX250_SetSensorBitDepth);
  EXPECT_EQ(s.SetExposureTime, &SAL_IMX250_SetExposureTime);
  EXPECT_EQ(s.GetExposureTime, &SAL_IMX250_GetExposureTime);
  EXPECT_EQ(s.GetExposureTime_Min, &SAL_IMX250_GetExposureTime_Min);
  EXPECT_EQ(s.GetExposureTime_Max, &SAL_IMX250_GetExposureTime_Max);
  EXPECT_EQ(s.SetExposureMode, &SAL_IMX250_SetExposureMode);
  EXPECT_EQ(s.SetSensorLinePeriod, &SAL_IMX250_SetSensorLinePeriod);
  EXPECT_EQ(s.GetSensorLinePeriod, &SAL_IMX250_GetSensorLinePeriod);
  EXPECT_EQ(s.UpdateSensorMode, &SAL_IMX250_UpdateSensorMode);
  EXPECT_EQ(s.SetTriggerMode, &SAL_IMX250_SetTriggerMode);
  EXPECT_EQ(s.SetExposureBurstCount, &SAL_IMX250_SetExposureBurstCount);
  EXPECT_EQ(s.AcquisitionStop, &SAL_IMX250_AcquisitionStop);
  EXPECT_EQ(s.AcquisitionAbort, &SAL_IMX250_AcquisitionAbort);
  EXPECT_EQ(s.FillSalHandlers, cam.row()->FillSalHandlers);
}

}  // namespace
}  // namespace test_imx250_test
