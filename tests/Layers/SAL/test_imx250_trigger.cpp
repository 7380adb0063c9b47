// The trigger and burst handlers of the IMX25x sensor file on a kit board
// with the kit's IMX25x chip behind register 66 and the burst unit on
// register 73, after the camera's own Initialize: fast trigger, the trigger
// mode, the exposure burst with its waits on the burst unit and its switch
// between the normal and the burst start-up, and the acquisition stop and
// abort in fast-trigger mode. Waits run on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx250_test_support.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/log_capture.h"

namespace test_imx250_trigger_test {
namespace {

using cmv_test::Quiet;
using imx250_test::Camera;
using imx250_test::Event;
using imx250_test::Imx250Camera;
using imx250_test::Sensor;

constexpr uint32_t kControl = 64;
constexpr uint32_t kStrobes = 65;
constexpr uint32_t kBurstRegister = 73;
constexpr uint32_t kExposureCount = 76;
constexpr uint32_t kTriggerRegister = 30;  // bits 8-9 the trigger overlap
constexpr uint32_t kStreamControl = 46;
constexpr uint32_t kAcquisitionControl = 23;

constexpr uint32_t kNormal = 1u << 7;
constexpr uint32_t kSerdes = 1u << 8;
constexpr uint32_t kFastTrigger = 1u << 9;
constexpr uint32_t kLineCount = 1u << 11;

constexpr uint32_t kStandby = 0x0200;
constexpr uint32_t kHold = 0x0208;
constexpr uint32_t kTriggerA = 0x020A;
constexpr uint32_t kTriggerB = 0x020B;
constexpr uint32_t kReadoutMode = 0x020D;
constexpr uint32_t kBurstMode = 0x0236;
constexpr uint32_t kBurstCtrl = 0x02A3;
constexpr uint32_t kBurstLow = 0x02A6;
constexpr uint32_t kBurstHigh = 0x02A7;
constexpr uint32_t kFastTriggerSensor = 0x02AE;
constexpr uint32_t kGainLow = 0x0404;
constexpr uint32_t kGainHigh = 0x0405;
constexpr uint32_t kTriggerC = 0x0412;

constexpr size_t kNone = static_cast<size_t>(-1);

// The index of the first event equal to e at or after from; kNone if none.
size_t IndexOf(const std::vector<Event>& events, const Event& e, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i] == e) return i;
  }
  return kNone;
}

// The index of the first write to camera register reg at or after from.
size_t IndexOfCamera(const std::vector<Event>& events, uint32_t reg, size_t from) {
  for (size_t i = from; i < events.size(); ++i) {
    if (!events[i].sensor && events[i].address == reg) return i;
  }
  return kNone;
}

// The events from index `from` on, as many as part has, equal part.
bool RunAt(const std::vector<Event>& events, size_t from, const std::vector<Event>& part) {
  if (from == kNone || from + part.size() > events.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (!(events[from + i] == part[i])) return false;
  }
  return true;
}

// The events on camera registers only (every register but the sensor port).
std::vector<Event> CameraEvents(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (!e.sensor) out.push_back(e);
  }
  return out;
}

// The camera of model 160 (type 19, monochrome) after its own Initialize,
// in normal mode with ExposureBurstCount 1, the logs cleared. Every exposure
// change through the SetExposureTime slot is counted.
class TriggerCamera : public Imx250Camera {
 public:
  TriggerCamera() : Imx250Camera(imx250_test::kModel) {
    Quiet quiet;
    EXPECT_EQ(SAL_IMX250_Initialize(ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(def().ExposureBurstCount.value, 1u);
    ClearLogs();
  }

  // Counts the exposure changes through the slot from now on (the file's
  // handler still runs).
  void CountExposures() {
    exposure_ = slots().SetExposureTime;
    slots().SetExposureTime = &CountingExposure;
    current_ = this;
  }
  ~TriggerCamera() {
    if (current_ == this) current_ = nullptr;
  }
  int exposures() const { return exposures_; }

 private:
  static int32_t CountingExposure(SAL_Context* ctx, float us) {
    ++current_->exposures_;
    return current_->exposure_(ctx, us);
  }
  static inline TriggerCamera* current_ = nullptr;
  int32_t (*exposure_)(SAL_Context*, float) = nullptr;
  int exposures_ = 0;
};

// ===========================================================================
// Fast trigger and trigger mode

// The trigger mode takes fast trigger from the stored burst count: on above
// 1 (bit 9 set, bit 11 clear, sensor 0x02AE 1, the trigger overlap 0), off
// otherwise; then the trigger set-up (0x020B 1, 0x0412 8), its record in
// register 65 bit 0 and the exposure again (register 76).
TEST(Imx250TriggerMode, FastTriggerFollowsTheStoredBurstCount) {
  const struct {
    uint32_t stored;
    bool fast;
  } cases[] = {{1, false}, {0, false}, {2, true}, {300, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ExposureBurstCount " << c.stored);
    TriggerCamera cam;
    // Start from the opposite state, with a trigger overlap set.
    const uint32_t before = cam.Reg(kControl);
    cam.SetReg(kControl, c.fast ? (before & ~kFastTrigger) | kLineCount
                                : (before | kFastTrigger) & ~kLineCount);
    cam.SetReg(kTriggerRegister, 0x300);
    cam.def().ExposureBurstCount.value = c.stored;
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);

    const uint32_t control = cam.Reg(kControl);
    EXPECT_EQ((control & kFastTrigger) != 0, c.fast);
    EXPECT_EQ((control & kLineCount) != 0, !c.fast);
    EXPECT_EQ(cam.SensorWritesTo(kFastTriggerSensor),
              (std::vector<uint8_t>{static_cast<uint8_t>(c.fast ? 1 : 0)}));
    EXPECT_EQ(cam.Reg(kTriggerRegister) & 0x300u, c.fast ? 0u : 0x300u);
    // The fast-trigger register changes under standby.
    const std::vector<Event> events = cam.Events();
    const size_t standby = IndexOf(events, Sensor(kStandby, 1));
    const size_t fast = IndexOf(events, Sensor(kFastTriggerSensor, c.fast ? 1 : 0), standby);
    const size_t resume = IndexOf(events, Sensor(kStandby, 0), fast);
    EXPECT_NE(resume, kNone);
    // The trigger set-up after it, then its record, then the exposure.
    const size_t b = IndexOf(events, Sensor(kTriggerB, 1), resume);
    EXPECT_TRUE(RunAt(events, b, {Sensor(kTriggerB, 1), Sensor(kTriggerC, 8)}));
    EXPECT_EQ(cam.Reg(kStrobes) & 1u, 1u);
    EXPECT_NE(IndexOfCamera(events, kExposureCount, b), kNone);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// Fast trigger with one of its steps failing once: the failing step's code,
// register 64 as it was and the sensor out of standby; the same call again
// switches fast trigger on.
TEST(Imx250FastTrigger, AFailedStepRestoresTheCountingBitsAndLeavesStandby) {
  struct Case {
    const char* what;
    bool sensor;      // a sensor register write fails, else a camera register write
    uint32_t address;
  };
  const Case cases[] = {
      {"standby entry", true, kStandby},
      {"fast-trigger register", true, kFastTriggerSensor},
      {"trigger overlap", false, kTriggerRegister},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerCamera cam;
    Quiet quiet;
    const uint32_t control = cam.Reg(kControl);
    ASSERT_EQ(control & (kFastTrigger | kLineCount), kLineCount);
    if (c.sensor) {
      cam.chip().FailNextWrite(c.address);
    } else {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX250_SetFastTrigger(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(kControl), control);
    EXPECT_FALSE(cam.chip().InStandby());

    ASSERT_EQ(SAL_IMX250_SetFastTrigger(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(kControl) & (kFastTrigger | kLineCount), kFastTrigger);
    EXPECT_EQ(cam.chip().Reg(kFastTriggerSensor), 1u);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// With sensor initialisation disabled only the common trigger mode runs:
// nothing reaches the sensor, register 64 or register 65.
TEST(Imx250TriggerMode, WithSensorInitDisabledOnlyTheCommonModeIsSet) {
  TriggerCamera cam;
  cam.ctx()->sensor_init_disabled = 1;
  cam.def().ExposureBurstCount.value = 5;
  const uint32_t control = cam.Reg(kControl);
  ASSERT_EQ(SAL_IMX250_SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_EQ(cam.Reg(kControl), control);
  EXPECT_TRUE(cam.CameraWritesTo(kControl).empty());
  EXPECT_TRUE(cam.CameraWritesTo(kStrobes).empty());
}

// Fast trigger is refused while acquisition runs, before anything is
// written.
TEST(Imx250FastTrigger, RefusedWhileAcquiring) {
  TriggerCamera cam;
  cam.ctx()->acquisition_running = 1;
  int32_t r = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { r = SAL_IMX250_SetFastTrigger(cam.ctx(), 1); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_IMX250_SetFastTrigger ERROR: acquisition is running\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(cam.Events().empty());
}

// ===========================================================================
// Exposure burst

// A count of 1 while the unit is off only stores the count: nothing is
// written, whatever was stored and whether acquisition runs.
TEST(Imx250Burst, OneWithTheUnitOffOnlyStoresTheCount) {
  const struct {
    uint32_t stored;
    uint8_t acquiring;
  } cases[] = {{1, 0}, {5, 0}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << " acquiring " << +c.acquiring);
    TriggerCamera cam;
    cam.def().ExposureBurstCount.value = c.stored;
    cam.ctx()->acquisition_running = c.acquiring;
    const int reads = cam.burst_unit().reads();
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
    EXPECT_TRUE(cam.Events().empty());
    EXPECT_EQ(cam.burst_unit().reads() - reads, 1);
  }
}

// A count above 1: the burst start-up (0x0236 0xC0, register 64 bit 7
// clear), fast trigger on, the exposure again, then under 0x020A and
// standby the count (0x02A3 0, 0x02A6 bits 0-7, 0x02A7 bits 8-11), 0x0208 0
// and the unit's word n << 1 | 1; the count stored last.
TEST(Imx250Burst, SetUpRunsTheBurstStartUpFastTriggerThenTheCount) {
  const struct {
    uint32_t count;
    uint8_t low, high;
    uint32_t word;
  } cases[] = {{5, 5, 0, 11}, {300, 0x2C, 0x1, 601}, {4095, 0xFF, 0x0F, 8191}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    TriggerCamera cam;
    cam.CountExposures();
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), c.count), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, c.count);
    EXPECT_EQ(cam.CameraWritesTo(kBurstRegister), (std::vector<uint32_t>{c.word}));
    EXPECT_TRUE(cam.burst_unit().burst_on());
    EXPECT_EQ(cam.burst_unit().count(), c.count);

    const std::vector<Event> events = cam.Events();
    const size_t start_up = IndexOf(events, Sensor(kBurstMode, 0xC0));
    const size_t fast = IndexOf(events, Sensor(kFastTriggerSensor, 1), start_up);
    const size_t bracket = IndexOf(events, Sensor(kTriggerA, 1), fast);
    ASSERT_NE(bracket, kNone);
    EXPECT_TRUE(RunAt(events, bracket,
                      {Sensor(kTriggerA, 1), Sensor(kStandby, 1), Sensor(kBurstCtrl, 0),
                       Sensor(kBurstLow, c.low), Sensor(kBurstHigh, c.high), Sensor(kHold, 0),
                       Camera(kBurstRegister, c.word), Sensor(kStandby, 0)}));
    EXPECT_EQ(events.back(), Sensor(kTriggerA, 0));
    // The exposure went again between fast trigger and the count.
    EXPECT_GE(cam.exposures(), 1);
    const uint32_t control = cam.Reg(kControl);
    EXPECT_EQ(control & (kNormal | kFastTrigger | kLineCount), kFastTrigger);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// A burst set-up whose count step fails once answers the failure with the
// sensor out of standby, its trigger set-up (0x020A) released and the count
// not stored; the same call again sets the bursts up.
TEST(Imx250Burst, AFailedCountStepLeavesStandbyAndTheRetrySetsTheBurstsUp) {
  struct Case {
    const char* what;
    bool sensor;
    uint32_t address;
  };
  const Case cases[] = {
      {"burst control", true, kBurstCtrl},
      {"count high byte", true, kBurstHigh},
      {"burst unit", false, kBurstRegister},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerCamera cam;
    Quiet quiet;
    if (c.sensor) {
      cam.chip().FailNextWrite(c.address);
    } else {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    }
    EXPECT_NE(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.chip().Reg(kTriggerA), 0u);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
    EXPECT_FALSE(cam.burst_unit().burst_on());

    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 5u);
    EXPECT_TRUE(cam.burst_unit().burst_on());
    EXPECT_EQ(cam.burst_unit().count(), 5u);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_EQ(cam.chip().Reg(kTriggerA), 0u);
  }
}

// Bursts run with fast trigger, which counts the exposure in 4 ns steps (at
// most about 17.18 s). A timed exposure longer than that refuses the count
// before anything changes: before, the start-up switch and fast trigger ran
// (the trigger overlap went to 0, the exposure to another value) and only
// the exposure's re-application refused. An exposure that fits still takes
// the bursts.
TEST(Imx250Burst, AnExposureFastTriggerCannotCountRefusesTheCountBeforeAnyChange) {
  TriggerCamera cam;
  Quiet quiet;
  SAL_CameraDefinition& d = cam.def();
  ASSERT_EQ(d.ExposureMode.value, 1u);  // timed
  float line_max = 0.0f;
  ASSERT_EQ(SAL_IMX250_GetExposureTime_Max(cam.ctx(), &line_max), GC_ERR_SUCCESS);
  ASSERT_GE(line_max, 3.0e7f);
  ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 3.0e7f), GC_ERR_SUCCESS);
  const float exposure = d.ExposureTime.value;
  d.TriggerOverlap.value = 2;
  cam.ClearLogs();
  EXPECT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 1786), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.Events().empty());
  EXPECT_EQ(d.ExposureTime.value, exposure);
  EXPECT_EQ(d.TriggerOverlap.value, 2u);
  EXPECT_EQ(d.ExposureBurstCount.value, 1u);
  EXPECT_FALSE(cam.burst_unit().burst_on());

  ASSERT_EQ(SAL_IMX250_SetExposureTime(cam.ctx(), 1.0e7f), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 1786), GC_ERR_SUCCESS);
  EXPECT_EQ(d.ExposureBurstCount.value, 1786u);
  EXPECT_TRUE(cam.burst_unit().burst_on());
}

// A count other than 1 runs the whole set-up again over running bursts.
TEST(Imx250Burst, ANewCountOverRunningBurstsRerunsTheSetUp) {
  TriggerCamera cam;
  Quiet quiet;
  ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorWritesTo(kBurstMode), (std::vector<uint8_t>{0xC0}));
  EXPECT_EQ(cam.SensorWritesTo(kBurstLow), (std::vector<uint8_t>{7}));
  EXPECT_EQ(cam.CameraWritesTo(kBurstRegister), (std::vector<uint32_t>{15}));
  EXPECT_EQ(cam.def().ExposureBurstCount.value, 7u);
}

// The switch between the start-ups keeps the gain pair and the readout mode
// and restores the trigger set-up that register 65 bit 0 records (the
// start-up writes 0x020B 0 and 0x0412 9).
TEST(Imx250Burst, TheStartUpSwitchKeepsGainReadoutModeAndTriggerSetUp) {
  const struct {
    bool trigger_applied;
    uint8_t b, c;
  } cases[] = {{true, 1, 8}, {false, 0, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "trigger set-up applied " << c.trigger_applied);
    TriggerCamera cam;
    Quiet quiet;
    ASSERT_EQ(SAL_IMX_Common_SetSensorRegister(cam.ctx(), kGainLow, 0x2A), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_IMX_Common_SetSensorRegister(cam.ctx(), kGainHigh, 0x01), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_IMX_Common_SetSensorRegister(cam.ctx(), kReadoutMode, 0x11), GC_ERR_SUCCESS);
    cam.SetReg(kStrobes, c.trigger_applied ? 1u : 0u);
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCountSwitchMode(cam.ctx(), 0), GC_ERR_SUCCESS);

    const std::vector<Event> events = cam.Events();
    // Interface stopped first (bits 0 and 8), then the start-up.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().sensor, false);
    EXPECT_EQ(events.front().address, kControl);
    EXPECT_EQ(events.front().value & (1u | kSerdes), 0u);
    const size_t start_up = IndexOf(events, Sensor(kBurstMode, 0xC0));
    const size_t kept = IndexOf(events, Sensor(kGainLow, 0x2A), start_up);
    EXPECT_TRUE(RunAt(events, kept,
                      {Sensor(kGainLow, 0x2A), Sensor(kGainHigh, 0x01),
                       Sensor(kReadoutMode, 0x11), Sensor(kTriggerB, c.b),
                       Sensor(kTriggerC, c.c), Sensor(kStandby, 0)}));
    EXPECT_EQ(cam.chip().Reg(kGainLow), 0x2A);
    EXPECT_EQ(cam.chip().Reg(kReadoutMode), 0x11);
    EXPECT_EQ(cam.chip().Reg(kTriggerC), c.c);
    EXPECT_EQ(cam.Reg(kControl) & kNormal, 0u);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// A set-up waits for bit 25 and an end for bit 26, each read that finds it
// set followed by 1 ms; a set-up during acquisition is refused after the
// wait, with nothing written and the count kept.
TEST(Imx250Burst, WaitsForItsBusyBitAndRefusesASetUpWhileAcquiring) {
  const struct {
    uint32_t count;
    uint32_t held;  // bit held for 3 ms
    int reads;      // reads of register 73
  } cases[] = {
      {5, fakehw::kBurstSetupBusy, 4},
      {5, fakehw::kBurstEndBusy, 1},
      {1, fakehw::kBurstEndBusy, 4},
      {1, fakehw::kBurstSetupBusy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " held " << std::hex << c.held);
    TriggerCamera cam;
    cam.ctx()->acquisition_running = 1;
    cam.burst_unit().Hold(c.held, 3);
    const int reads = cam.burst_unit().reads();
    const uint32_t start = cam.clock().Now();
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX250_SetExposureBurstCount(cam.ctx(), c.count); });
    EXPECT_EQ(r, c.count != 1 ? GC_ERR_ACCESS_DENIED : GC_ERR_SUCCESS);
    EXPECT_EQ(cam.burst_unit().reads() - reads, c.reads);
    EXPECT_EQ(cam.clock().Now() - start, static_cast<uint32_t>(c.reads - 1));
    if (c.count != 1) {
      EXPECT_NE(log.find("SAL_IMX250_SetExposureBurstCount ERROR: acquisition is running\n"),
                std::string::npos)
          << log;
    }
    EXPECT_TRUE(cam.Events().empty());
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
  }
}

// A busy bit that never clears ends the wait when the operation timer
// expires: -1011 with the time-out message and the Expected form, nothing
// written, the count kept.
TEST(Imx250Burst, ABusyBitThatNeverClearsTimesOut) {
  const struct {
    uint32_t count;
    uint32_t held;
  } cases[] = {{5, fakehw::kBurstSetupBusy}, {1, fakehw::kBurstEndBusy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    TriggerCamera cam;
    cam.def().ExposureBurstCount.value = 3;
    cam.burst_unit().Hold(c.held, fakehw::kBurstUnitNeverClears);
    cam.ArmTimer(200);
    const uint32_t start = cam.clock().Now();
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = SAL_IMX250_SetExposureBurstCount(cam.ctx(), c.count); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    const uint32_t elapsed = cam.clock().Now() - start;
    EXPECT_GE(elapsed, 200u);
    EXPECT_LE(elapsed, 202u);
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos) << log;
    EXPECT_NE(log.find("in fn:SAL_IMX250_SetExposureBurstCount"), std::string::npos) << log;
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_IMX250_Handlers SAL_IMX250_SetExposureBurstCount/Line:"),
              std::string::npos)
        << log;
    EXPECT_TRUE(cam.Events().empty());
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 3u);
  }
}

// A count of 1 over running bursts: during acquisition only sensor 0x02A3
// 1 and the unit's end word 2 (the start-up stays); without acquisition
// fast trigger off, the normal start-up, the exposure, then the end word.
TEST(Imx250Burst, OneEndsRunningBursts) {
  for (const uint8_t acquiring : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(testing::Message() << "acquiring " << +acquiring);
    TriggerCamera cam;
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 5), GC_ERR_SUCCESS);
    cam.ClearLogs();
    cam.CountExposures();
    cam.ctx()->acquisition_running = acquiring;
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);
    EXPECT_EQ(cam.CameraWritesTo(kBurstRegister), (std::vector<uint32_t>{2}));
    EXPECT_FALSE(cam.burst_unit().burst_on());
    const std::vector<Event> events = cam.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Camera(kBurstRegister, 2));
    if (acquiring != 0) {
      EXPECT_EQ(events, (std::vector<Event>{Sensor(kBurstCtrl, 1), Camera(kBurstRegister, 2)}));
      continue;
    }
    const size_t fast_off = IndexOf(events, Sensor(kFastTriggerSensor, 0));
    const size_t start_up = IndexOf(events, Sensor(kBurstMode, 0xF0), fast_off);
    EXPECT_NE(start_up, kNone);
    EXPECT_TRUE(cam.SensorWritesTo(kBurstCtrl).empty());
    EXPECT_GE(cam.exposures(), 1);
    const uint32_t control = cam.Reg(kControl);
    EXPECT_EQ(control & (kNormal | kFastTrigger | kLineCount), kNormal | kLineCount);
    EXPECT_FALSE(cam.chip().InStandby());
  }
}

// ===========================================================================
// Acquisition stop and abort

// An acquisition started through the common handler.
void StartAcquisition(TriggerCamera& cam) {
  ASSERT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.ctx()->acquisition_running, 1);
  cam.ClearLogs();
}

// Without fast trigger the stop and the abort are the common ones: the same
// writes and the same result as the common handler on a twin camera.
TEST(Imx250Stop, WithoutFastTriggerTheCommonStopAndAbortRun) {
  const struct {
    const char* what;
    int32_t (*file)(SAL_Context*);
    int32_t (*common)(SAL_Context*);
  } cases[] = {
      {"stop", &SAL_IMX250_AcquisitionStop, &SAL_Common_AcquisitionStop},
      {"abort", &SAL_IMX250_AcquisitionAbort, &SAL_Common_AcquisitionAbort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerCamera file_cam;
    TriggerCamera common_cam;
    ASSERT_EQ(file_cam.Reg(kControl) & kFastTrigger, 0u);
    StartAcquisition(file_cam);
    StartAcquisition(common_cam);
    EXPECT_EQ(c.file(file_cam.ctx()), c.common(common_cam.ctx()));
    EXPECT_EQ(file_cam.Events(), common_cam.Events());
    EXPECT_FALSE(file_cam.Events().empty());
    EXPECT_EQ(file_cam.ctx()->acquisition_running, 0);
  }
}

// In fast-trigger mode: bit 9 cleared, (the stop: the stream aborted when
// it has not stopped), then under standby 0x02AE 0 and 1, bit 9 set again,
// then the common stop or abort.
TEST(Imx250Stop, InFastTriggerModeTheSensorIsReArmedFirst) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "abort");
    TriggerCamera cam;
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetFastTrigger(cam.ctx(), 1), GC_ERR_SUCCESS);
    const uint32_t control = cam.Reg(kControl);
    ASSERT_EQ(control & kFastTrigger, kFastTrigger);
    StartAcquisition(cam);
    ASSERT_EQ(stop ? SAL_IMX250_AcquisitionStop(cam.ctx()) : SAL_IMX250_AcquisitionAbort(cam.ctx()),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->acquisition_running, 0);
    EXPECT_EQ(cam.Reg(kControl), control);
    EXPECT_EQ(cam.SensorWritesTo(kFastTriggerSensor), (std::vector<uint8_t>{0, 1}));

    const std::vector<Event> events = cam.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), Camera(kControl, control & ~kFastTrigger));
    const size_t rearm = IndexOf(events, Sensor(kStandby, 1));
    EXPECT_TRUE(RunAt(events, rearm,
                      {Sensor(kStandby, 1), Sensor(kFastTriggerSensor, 0),
                       Sensor(kFastTriggerSensor, 1), Sensor(kStandby, 0)}));
    // Only the stop looks at the stream before the re-arm.
    const size_t abort = IndexOf(events, Camera(kStreamControl, 1));
    ASSERT_NE(abort, kNone);
    EXPECT_EQ(abort < rearm, stop);
    // Fast trigger back on before the common handler clears the enable.
    const size_t restored = IndexOf(events, Camera(kControl, control), rearm);
    const std::vector<Event> camera_after = CameraEvents(
        std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(restored), events.end()));
    ASSERT_NE(restored, kNone);
    EXPECT_NE(IndexOf(camera_after, Camera(kAcquisitionControl, cam.Reg(kAcquisitionControl))),
              kNone);
  }
}

// A step of the fast-trigger re-arm that fails still ends the acquisition:
// the sensor leaves standby, fast trigger (register 64 bit 9) is set again
// and the common stop or abort runs; the failing step's code is returned.
// A second stop then finds fast trigger on and re-arms as usual.
TEST(Imx250Stop, AFailedReArmStepStillEndsTheAcquisitionInFastTriggerMode) {
  struct Case {
    const char* what;
    bool stop;
    bool sensor;       // a sensor register write fails, else a camera access
    uint32_t address;  // the sensor or camera register
    fakehw::Board::Access access;
  };
  const Case cases[] = {
      {"stop: stream state read", true, false, kStreamControl, fakehw::Board::Access::kRead},
      {"stop: standby entry", true, true, kStandby, fakehw::Board::Access::kWrite},
      {"stop: fast-trigger register", true, true, kFastTriggerSensor,
       fakehw::Board::Access::kWrite},
      {"abort: fast-trigger register", false, true, kFastTriggerSensor,
       fakehw::Board::Access::kWrite},
      {"abort: standby entry", false, true, kStandby, fakehw::Board::Access::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerCamera cam;
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetFastTrigger(cam.ctx(), 1), GC_ERR_SUCCESS);
    const uint32_t control = cam.Reg(kControl);
    ASSERT_EQ(control & kFastTrigger, kFastTrigger);
    StartAcquisition(cam);
    if (c.sensor) {
      cam.chip().FailNextWrite(c.address);
    } else {
      cam.board().FailNext(sal_common_test::kUnit, c.address, c.access);
    }
    const int32_t result =
        c.stop ? SAL_IMX250_AcquisitionStop(cam.ctx()) : SAL_IMX250_AcquisitionAbort(cam.ctx());
    EXPECT_NE(result, GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->acquisition_running, 0);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0u);
    EXPECT_EQ(cam.Reg(kControl) & kFastTrigger, kFastTrigger);
    EXPECT_EQ(cam.Reg(kControl), control);

    // The next acquisition runs in fast-trigger mode and stops as usual.
    StartAcquisition(cam);
    EXPECT_EQ(SAL_IMX250_AcquisitionStop(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.ctx()->acquisition_running, 0);
    EXPECT_EQ(cam.SensorWritesTo(kFastTriggerSensor), (std::vector<uint8_t>{0, 1}));
  }
}

// ===========================================================================
// Bursts ended during acquisition

// Bursts of 4 ended by a count of 1 while acquiring keep the burst start-up
// (0x0236 0xC0, register 64 bit 7 clear) through the stop; a count of 1
// again while acquisition still runs only stores it. The next change made
// without acquisition, a count of 1 or a trigger-mode change, reruns the
// normal start-up: 0x0236 0xF0, register 64 bit 7 set and fast trigger off
// (bit 9 clear, bit 11 set, sensor 0x02AE 0), the sensor out of standby.
// A change after that finds the normal start-up and leaves it alone.
TEST(Imx250Burst, BurstsEndedWhileAcquiringLeaveTheNormalStartUpToTheNextChange) {
  const struct {
    const char* what;
    int32_t (*change)(SAL_Context*);
  } cases[] = {
      {"count 1", [](SAL_Context* ctx) { return SAL_IMX250_SetExposureBurstCount(ctx, 1); }},
      {"trigger mode", [](SAL_Context* ctx) { return SAL_IMX250_SetTriggerMode(ctx, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TriggerCamera cam;
    Quiet quiet;
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 4), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.chip().Reg(kBurstMode), 0xC0);
    StartAcquisition(cam);
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX250_SetExposureBurstCount(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_TRUE(cam.Events().empty()) << "no start-up while acquisition runs";
    ASSERT_EQ(SAL_IMX250_AcquisitionStop(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.ctx()->acquisition_running, 0);
    EXPECT_EQ(cam.chip().Reg(kBurstMode), 0xC0) << "the stop keeps the burst start-up";
    EXPECT_EQ(cam.Reg(kControl) & kNormal, 0u);

    cam.ClearLogs();
    ASSERT_EQ(c.change(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(kBurstMode), 0xF0);
    EXPECT_EQ(cam.Reg(kControl) & (kNormal | kFastTrigger | kLineCount), kNormal | kLineCount);
    EXPECT_EQ(cam.chip().Reg(kFastTriggerSensor), 0);
    EXPECT_FALSE(cam.chip().InStandby());
    EXPECT_FALSE(cam.burst_unit().burst_on());
    EXPECT_EQ(cam.def().ExposureBurstCount.value, 1u);

    cam.ClearLogs();
    ASSERT_EQ(c.change(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_TRUE(cam.SensorWritesTo(kBurstMode).empty()) << "the start-up runs only once";
    EXPECT_EQ(cam.chip().Reg(kBurstMode), 0xF0);
  }
}

}  // namespace
}  // namespace test_imx250_trigger_test
