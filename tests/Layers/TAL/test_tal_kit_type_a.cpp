// Peltier cooling of type A on a PCIe camera of the kit's driver model with
// a Peltier element behind register 70, the handlers called as the feature
// bridge and the maintenance thread call them, the virtual clock driving the
// element's thermal model and the busy waits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "platform/kv_log.h"
#include "tests/Layers/TAL/tal_kit_camera.h"
#include "tests/support/fake_hw/peltier_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::PeltierModel;
using taltest::kTypeAAttributes;

constexpr uint32_t kBoardUnit = 0;  // camera registers behind the driver model
constexpr uint32_t kReg = 70;
constexpr uint32_t kEnable = 1u << 16;
constexpr uint32_t kSetVoltage = 1u << 17;
constexpr uint32_t kRestart = 1u << 25;
constexpr uint32_t kHeartbeat = 1u << 26;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kOpen = std::numeric_limits<double>::infinity();

// The thermistor resistance whose divider voltage is exactly count ADC
// steps (2700 ohms from 3.3 V, 0.125 mV per step).
double ResistanceForCount(uint32_t count) {
  const double volts = count * 4.096 / 32768.0;
  return volts * 2700.0 / (3.3 - volts);
}

// The resistance that the camera's linear thermistor conversion reads as
// celsius.
double LinearResistance(double celsius) { return 1000.2 + 3.8621 * celsius; }

class TypeACamera : public ::testing::Test {
 protected:
  void SetUp() override { Build(PeltierModel::Options{}, 'M'); }

  void Build(const PeltierModel::Options& options, char form) {
    peltier_ = fakehw::InstallPeltierModel(cam_.board(), kBoardUnit, options);
    cam_.board().AttachClock(&clock_);
    taltest::KitOptions kit;
    kit.attributes = kTypeAAttributes;
    kit.fill_tal = TAL_Type_A_Fill_Handlers;
    kit.form = form;
    ASSERT_EQ(cam_.Open(kit), GC_ERR_SUCCESS);
    tal_ = cam_.tal();
  }

  void TearDown() override {
    cam_.Close();
    cam_.board().DetachClock();
  }

  std::vector<uint32_t> Writes() { return cam_.board().WritesTo(kBoardUnit, kReg); }

  // One maintenance round, 500 ms after the previous one.
  void Poll(uint32_t step_ms = 500) {
    clock_.Advance(step_ms);
    ASSERT_EQ(tal_->handlers.DeviceTemperatureControlPoll(tal_, clock_.Now()), GC_ERR_SUCCESS);
  }
  std::string PollLogged(uint32_t step_ms = 500) {
    return kvtest::LoggedAt(KV_DL_ERROR, [&] { Poll(step_ms); });
  }

  void SetMode(uint32_t mode) {
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlMode(tal_, mode), GC_ERR_SUCCESS);
  }
  void SetTarget(float target) {
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, 6), GC_ERR_SUCCESS);
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlTarget(tal_, target), GC_ERR_SUCCESS);
  }
  float Read(uint32_t selector) {
    float t = -999.0f;
    EXPECT_EQ(TAL_Type_A_GetDeviceTemperatureForSelector(tal_, selector, &t), GC_ERR_SUCCESS);
    return t;
  }

  // Fails the read of register 70 that follows each switch to the channel
  // (2 hot, 3 cold side); channel 0 stops the failures.
  void FailReadAfterChannel(uint32_t channel) {
    std::shared_ptr<PeltierModel> model = peltier_;
    auto last = std::make_shared<uint32_t>(0);
    cam_.board().OnWrite(kBoardUnit, kReg, [model, channel, last](fakehw::Board& b,
                                                                  uint32_t value) {
      model->OnWrite(value, b.Now());
      const uint32_t selected = (value >> 28) & 7u;
      if (channel != 0 && selected == channel && *last != channel) {
        b.FailNext(kBoardUnit, kReg, fakehw::Board::Access::kRead);
      }
      *last = selected;
    });
  }

  fakehw::VirtualClock clock_{100000};
  taltest::KitCamera cam_;
  std::shared_ptr<PeltierModel> peltier_;
  TAL_Context* tal_ = nullptr;
};

// ---- conversions the camera's registers fix ----

TEST(TypeAConversions, ValuesOfTheRegisterScales) {
  EXPECT_NEAR(TAL_Type_A_ThermistorToCelsius(0.0f), -258.98f, 0.005f);
  // 0.6 V (100 percent) and the top of the range.
  EXPECT_EQ(TAL_Type_A_VoltsToDacCode(0.6f), 0x3D6Fu);
  EXPECT_EQ(TAL_Type_A_VoltsToDacCode(2.5f), 65532u);
  EXPECT_EQ(TAL_Type_A_VoltsToDacCode(0.0f), 0u);
  EXPECT_EQ(TAL_Type_A_VoltsToDacCode(2.6f), 0xFFFFu);  // capped
  EXPECT_FLOAT_EQ(TAL_Type_A_AdcToVolts(8000), 1.0f);
}

// ---- initialisation ----

TEST_F(TypeACamera, InitializeLeavesOffAtZeroWithOneHeartbeatInTheLastWrite) {
  ASSERT_EQ(cam_.init_result(), GC_ERR_SUCCESS);
  EXPECT_EQ(tal_->control_mode, 0u);
  EXPECT_EQ(tal_->temperature_selector, 2u);
  EXPECT_EQ(tal_->control_target, 35.0f);
  EXPECT_EQ(tal_->element_value, 0.0f);
  EXPECT_EQ(tal_->element_selector, 11u);

  const std::vector<uint32_t> w = Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0] & (kSetVoltage | 0xFFFFu), kSetVoltage);  // 0 percent: code 0
  EXPECT_EQ(w[1] & kEnable, 0u);                           // mode Off
  EXPECT_EQ(w[0] & kHeartbeat, 0u);
  EXPECT_EQ(w[1] & kHeartbeat, 0u);
  EXPECT_EQ(w[2] & (kHeartbeat | kRestart), kHeartbeat | kRestart);
  EXPECT_EQ(w[2] & kSetVoltage, 0u);
  EXPECT_FALSE(peltier_->enabled());
  EXPECT_EQ(peltier_->heartbeat_toggles(), 1);
}

TEST(TypeAStart, InitializeWithoutSelectorTableStopsAtTheBoardSelector) {
  fakehw::VirtualClock clock;
  taltest::KitCamera cam;
  auto peltier = fakehw::InstallPeltierModel(cam.board(), kBoardUnit, {});
  taltest::KitOptions kit;
  kit.attributes = kTypeAAttributes;
  kit.fill_tal = TAL_Type_A_Fill_Handlers;
  ASSERT_EQ(cam.Open(kit), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.init_result(), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_TRUE(cam.board().WritesTo(kBoardUnit, kReg).empty());
}

// ---- drive in mode Manual ----

TEST_F(TypeACamera, ManualDriveWritesTheDacCodeWithTheRequestBit) {
  SetMode(2);
  struct Case {
    float percent;
    uint32_t code;
  };
  // 0.6 V x percent / 100; code = V x 16383 / 2.5 x 4, truncated.
  const Case cases[] = {{100.0f, 0x3D6F}, {50.0f, 7863}, {0.0f, 0}, {12.5f, 1965}};
  for (const Case& c : cases) {
    const size_t before = Writes().size();
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, c.percent), GC_ERR_SUCCESS)
        << c.percent;
    const std::vector<uint32_t> w = Writes();
    ASSERT_EQ(w.size(), before + 1) << c.percent;
    EXPECT_EQ(w.back() & 0xFFFFu, c.code) << c.percent;
    EXPECT_EQ(w.back() & (kSetVoltage | kEnable), kSetVoltage | kEnable) << c.percent;
    EXPECT_EQ(w.back() & kHeartbeat, w[before - 1] & kHeartbeat) << "no heartbeat here";
    EXPECT_EQ(peltier_->dac_code(), c.code);
    float value = -1.0f;
    ASSERT_EQ(tal_->handlers.GetDeviceTemperatureElementValue(tal_, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.percent);
  }
}

TEST_F(TypeACamera, RefusedValuesWriteNothing) {
  struct Case {
    const char* what;
    std::function<GC_ERROR()> call;
    GC_ERROR code;
    const char* line;
  };
  SetMode(2);
  const Case cases[] = {
      {"drive above 100", [&] { return tal_->handlers.SetDeviceTemperatureElementValue(tal_, 100.5f); },
       GC_ERR_INVALID_VALUE, "value 100.5 out of range (0.0,100.0)"},
      {"negative drive", [&] { return tal_->handlers.SetDeviceTemperatureElementValue(tal_, -0.1f); },
       GC_ERR_INVALID_VALUE, "value -0.1 out of range"},
      {"drive not a number", [&] { return tal_->handlers.SetDeviceTemperatureElementValue(tal_, kNaN); },
       GC_ERR_INVALID_VALUE, "out of range"},
      {"mode 3", [&] { return tal_->handlers.SetDeviceTemperatureControlMode(tal_, 3); },
       GC_ERR_INVALID_VALUE, "unsupported mode 3"},
      {"mode 3 settable", [&] { return tal_->handlers.IsDeviceTemperatureControlMode_Settable(tal_, 3); },
       KVGC_ERR_PARAM_NOT_SETTABLE, "unsupported mode 3"},
      {"element 12", [&] { return tal_->handlers.SetDeviceTemperatureElementSelector(tal_, 12); },
       GC_ERR_NOT_IMPLEMENTED, "unsupported selector 12"},
      {"voltage above 2.5", [&] { return TAL_Type_A_SetPLTRVoltage(tal_, 2.51f); },
       GC_ERR_INVALID_VALUE, "Voltage value 2.510000V is out of range (0.000000V, 2.500000V)"},
  };
  for (const Case& c : cases) {
    const size_t before = Writes().size();
    GC_ERROR r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { r = c.call(); });
    EXPECT_EQ(r, c.code) << c.what;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(Writes().size(), before) << c.what;
  }
  EXPECT_EQ(tal_->control_mode, 2u);
  EXPECT_EQ(tal_->element_selector, 11u);

  SetMode(1);
  const size_t before = Writes().size();
  EXPECT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, 10.0f), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(Writes().size(), before);
}

// ---- targets by selector ----

TEST_F(TypeACamera, TargetsBySelector) {
  struct Case {
    uint32_t selector;
    float target;
    GC_ERROR code;
    float stored;
  };
  const Case cases[] = {
      {2, 20.0f, KVGC_ERR_PARAM_NOT_SETTABLE, 35.0f},
      {7, 20.0f, KVGC_ERR_PARAM_NOT_SETTABLE, 35.0f},
      {6, 20.0f, GC_ERR_SUCCESS, 20.0f},
      {6, 150.0f, GC_ERR_SUCCESS, 150.0f},   // outside the bounds: accepted
      {6, -100.0f, GC_ERR_SUCCESS, -100.0f},
      {6, kNaN, GC_ERR_INVALID_VALUE, 35.0f},  // would drive the Peltier to 100 %
      {6, kInf, GC_ERR_INVALID_VALUE, 35.0f},
      {6, -kInf, GC_ERR_INVALID_VALUE, 35.0f},
  };
  for (const Case& c : cases) {
    tal_->control_target = 35.0f;
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, c.selector), GC_ERR_SUCCESS);
    const size_t before = Writes().size();
    EXPECT_EQ(tal_->handlers.SetDeviceTemperatureControlTarget(tal_, c.target), c.code)
        << c.selector << " " << c.target;
    EXPECT_EQ(tal_->control_target, c.stored) << c.selector << " " << c.target;
    EXPECT_EQ(Writes().size(), before);
  }
}

TEST_F(TypeACamera, SelectorsOfTheTwoSidesAndTheTable) {
  struct Case {
    uint32_t selector;
    GC_ERROR code;
  };
  // Form M accepts 2, 6 and 7; 6 and 7 are the set's own.
  const Case cases[] = {{6, GC_ERR_SUCCESS}, {7, GC_ERR_SUCCESS}, {2, GC_ERR_SUCCESS},
                        {4, KVGC_ERR_PARAM_NOT_SETTABLE}, {9, KVGC_ERR_PARAM_NOT_SETTABLE}};
  for (const Case& c : cases) {
    tal_->temperature_selector = 2;
    EXPECT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, c.selector), c.code) << c.selector;
    EXPECT_EQ(tal_->temperature_selector, c.code == GC_ERR_SUCCESS ? c.selector : 2u);
  }
}

// ---- thermistors ----

TEST_F(TypeACamera, ZeroVoltsReadsTheBottomOfTheScale) {
  peltier_->FixResistance(PeltierModel::kChannelCold, 0.0);
  EXPECT_NEAR(Read(6), -258.98f, 0.005f);
}

// External reference: IEC 60751 Pt1000 thermistors on both sides read
// within 0.3 degrees over the working range.
TEST_F(TypeACamera, Pt1000ThermistorsReadWithinAThirdOfADegree) {
  for (double t = 0.0; t <= 70.0; t += 2.5) {
    peltier_->SetAmbient(t);
    peltier_->SetCold(t);
    peltier_->SetHot(t);
    EXPECT_NEAR(Read(6), t, 0.3) << "cold side at " << t;
    EXPECT_NEAR(Read(7), t, 0.3) << "hot side at " << t;
  }
}

TEST_F(TypeACamera, ReadingASideSelectsItsChannelAndKeepsTheOtherBits) {
  SetMode(2);
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, 50.0f), GC_ERR_SUCCESS);
  const uint32_t drive = Writes().back();
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, 7), GC_ERR_SUCCESS);
  float t = 0;
  ASSERT_EQ(tal_->handlers.GetDeviceTemperature(tal_, &t), GC_ERR_SUCCESS);
  const uint32_t select = Writes().back();
  EXPECT_EQ(select >> 28, 2u);
  EXPECT_EQ(select & (kEnable | kHeartbeat), drive & (kEnable | kHeartbeat));
  EXPECT_EQ(select & kSetVoltage, 0u);  // the DAC keeps its code
  EXPECT_EQ(peltier_->dac_code(), 7863u);
}

// ---- the poll ----

// The heartbeat flips in the poll's own write and nowhere else.
TEST_F(TypeACamera, HeartbeatFlipsOnlyInThePollsWrite) {
  struct Step {
    const char* what;
    std::function<void()> run;
    int flips;
  };
  const Step steps[] = {
      {"poll in Off", [&] { Poll(); }, 1},
      {"mode Manual", [&] { SetMode(2); }, 0},
      {"drive 30", [&] { tal_->handlers.SetDeviceTemperatureElementValue(tal_, 30.0f); }, 0},
      {"poll in Manual", [&] { Poll(); }, 1},
      {"cold side", [&] { Read(6); }, 0},
      {"hot side", [&] { Read(7); }, 0},
      {"target", [&] { SetTarget(20.0f); }, 0},
      {"mode Auto", [&] { SetMode(1); }, 0},
      {"poll in Auto", [&] { Poll(); }, 1},
      {"poll in Auto again", [&] { Poll(); }, 1},
  };
  for (const Step& s : steps) {
    const std::vector<uint32_t> before = Writes();
    s.run();
    const std::vector<uint32_t> after = Writes();
    int flips = 0;
    for (size_t i = before.size(); i < after.size(); ++i) {
      if ((after[i] ^ after[i - 1]) & kHeartbeat) ++flips;
    }
    EXPECT_EQ(flips, s.flips) << s.what;
  }
}

TEST_F(TypeACamera, AutoGrowsTheDriveByTwoPercentPerPollUntilFull) {
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(37.0));
  peltier_->SetAmbient(25.0);
  SetTarget(35.0f);
  Poll();  // the previous poll time
  SetMode(1);
  const float error = Read(6) - 35.0f;
  ASSERT_NEAR(error, 2.0f, 0.05f);
  float previous = tal_->element_value;
  for (int i = 0; i < 60; ++i) {
    Poll();
    const float now = tal_->element_value;
    // 2 x 0.5 s x the error: one percent per degree and poll (the ADC's
    // step and the busy reads of the previous poll's request, a millisecond
    // each, move it by less than a hundredth).
    if (previous + 2.0f < 100.0f) {
      EXPECT_NEAR(now - previous, 2.0f, 0.03f) << i;
    } else {
      EXPECT_EQ(now, 100.0f) << i;
    }
    previous = now;
  }
  EXPECT_EQ(tal_->element_value, 100.0f);
  EXPECT_EQ(peltier_->dac_code(), 0x3D6Fu);
  EXPECT_EQ(Writes().back() & (kSetVoltage | kEnable | 0xFFFFu), kSetVoltage | kEnable | 0x3D6Fu);
}

TEST_F(TypeACamera, AutoBelowTheTargetBacksOffToZero) {
  SetMode(2);
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, 5.0f), GC_ERR_SUCCESS);
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(30.0));
  SetTarget(35.0f);
  Poll();
  SetMode(1);
  Poll();  // 5 - 5 x 1 percent
  EXPECT_EQ(tal_->element_value, 0.0f);
  EXPECT_EQ(peltier_->dac_code(), 0u);
}

// The hot side next to its limit: the ADC's steps there read 69.95 and
// 70.01 degrees. Only the second switches off, in every mode, and mode Off
// stays Off.
TEST_F(TypeACamera, HotSideLimitInEveryMode) {
  struct Case {
    uint32_t mode;
    uint32_t count;
    bool switches_off;
  };
  const Case cases[] = {{0, 8447, false}, {0, 8448, true}, {1, 8447, false},
                        {1, 8448, true},  {2, 8447, false}, {2, 8448, true}};
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(35.0));
  SetTarget(35.0f);
  for (const Case& c : cases) {
    peltier_->FixResistance(PeltierModel::kChannelHot, ResistanceForCount(c.count));
    SetMode(c.mode);
    const std::string log = PollLogged();
    const bool driven = c.mode != 0;
    EXPECT_EQ(tal_->control_mode, c.switches_off ? 0u : c.mode) << c.mode << "/" << c.count;
    EXPECT_EQ(peltier_->enabled(), driven && !c.switches_off) << c.mode << "/" << c.count;
    EXPECT_EQ(log.find("The hot side of TEC1 is overheating T = 70.01 C\n"
                       "DeviceTemperatureControlMode is automatically set to Off state") !=
                  std::string::npos,
              c.switches_off)
        << c.mode << "/" << c.count << ": " << log;
  }
  EXPECT_NEAR(Read(7), 70.01f, 0.005f);
}

// The camera reports its watchdog: a driven Peltier goes Off with bit 25
// set and bit 16 cleared in the poll's write; in mode Off only the
// heartbeat changes.
TEST_F(TypeACamera, WatchdogTripInEveryMode) {
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(35.0));
  SetTarget(35.0f);
  for (uint32_t mode : {0u, 1u, 2u}) {
    SetMode(mode);
    clock_.Advance(10001);  // no heartbeat for more than 10 s
    ASSERT_TRUE(peltier_->OnRead(clock_.Now()) & (1u << 27)) << mode;
    const std::vector<uint32_t> before = Writes();
    const std::string log = PollLogged(1);
    const std::vector<uint32_t> after = Writes();
    ASSERT_GT(after.size(), before.size());
    const uint32_t write = after.back();  // the poll's write: no drive follows outside Auto
    const uint32_t previous = after[after.size() - 2];
    EXPECT_NE(write & kHeartbeat, previous & kHeartbeat) << mode;
    const bool switched = log.find("Camera WatchDog was not updated for more than 10s") !=
                          std::string::npos;
    EXPECT_EQ(switched, mode != 0) << mode;
    EXPECT_EQ(tal_->control_mode, 0u) << mode;
    if (mode == 0) {
      EXPECT_EQ(write & (kRestart | kEnable), 0u);
      EXPECT_TRUE(peltier_->tripped());
      // Restart the watchdog for the next row.
      SetMode(1);
      SetMode(0);
      Poll();
      cam_.board().WriteReg(kBoardUnit, kReg, Writes().back() | kRestart);
    } else {
      EXPECT_EQ(write & (kRestart | kEnable), kRestart);
      EXPECT_FALSE(peltier_->tripped());
    }
  }
}

// A hot side that cannot be read gives no overheat warning: a driven
// Peltier goes Off with its own line; in mode Off nothing changes.
TEST_F(TypeACamera, UnreadableHotSideSwitchesADrivenPeltierOff) {
  struct Case {
    const char* what;
    bool open;  // else the read fails
    uint32_t mode;
    bool switches_off;
  };
  const Case cases[] = {{"open, Auto", true, 1, true},    {"open, Manual", true, 2, true},
                        {"open, Off", true, 0, false},    {"failed, Auto", false, 1, true},
                        {"failed, Manual", false, 2, true}, {"failed, Off", false, 0, false}};
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(36.0));
  SetTarget(35.0f);
  for (const Case& c : cases) {
    SetMode(c.mode);
    if (c.open) {
      peltier_->FixResistance(PeltierModel::kChannelHot, kOpen);
    } else {
      FailReadAfterChannel(PeltierModel::kChannelHot);
    }
    const float drive = tal_->element_value;
    const std::string log = PollLogged();
    EXPECT_EQ(log.find("The hot side of TEC1 cannot be read") != std::string::npos,
              c.switches_off) << c.what << ": " << log;
    EXPECT_EQ(log.find("overheating"), std::string::npos) << c.what;
    EXPECT_EQ(tal_->control_mode, c.switches_off ? 0u : c.mode) << c.what;
    EXPECT_FALSE(peltier_->enabled()) << c.what;
    EXPECT_EQ(tal_->element_value, drive) << c.what;  // nothing integrated once Off
    peltier_->FixResistance(PeltierModel::kChannelHot, std::nullopt);
    FailReadAfterChannel(0);
  }
}

// A cold side that cannot be read is not integrated: the drive stays.
TEST_F(TypeACamera, UnreadableColdSideKeepsTheDrive) {
  struct Case {
    const char* what;
    bool open;
  };
  const Case cases[] = {{"open", true}, {"failed", false}};
  SetMode(2);
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, 40.0f), GC_ERR_SUCCESS);
  SetTarget(35.0f);
  Poll();
  SetMode(1);
  for (const Case& c : cases) {
    if (c.open) {
      peltier_->FixResistance(PeltierModel::kChannelCold, kOpen);
    } else {
      FailReadAfterChannel(PeltierModel::kChannelCold);
    }
    const int requests = peltier_->voltage_requests();
    const std::string log = PollLogged();
    EXPECT_NE(log.find("The cold side of TEC1 cannot be read"), std::string::npos) << c.what;
    EXPECT_EQ(tal_->element_value, 40.0f) << c.what;
    EXPECT_EQ(peltier_->voltage_requests(), requests) << c.what;
    EXPECT_EQ(tal_->control_mode, 1u) << c.what;
    peltier_->FixResistance(PeltierModel::kChannelCold, std::nullopt);
    FailReadAfterChannel(0);
  }
  // Readable again: integrated again.
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(45.0));
  Poll();
  EXPECT_GT(tal_->element_value, 40.0f);
}

// When the read of register 70 that a heartbeat write is built on fails,
// nothing is written: the drive, its enable and the bits the camera keeps
// (18-24) stay as they were, and the next beat goes out as usual. Cases:
// the poll's read in mode Manual at 50 percent, and the last read of a
// repeated Initialize.
TEST_F(TypeACamera, FailedHeartbeatReadWritesNothing) {
  constexpr uint32_t kKept = 0x7Fu << 18;
  struct Case {
    const char* what;
    bool poll;  // else Initialize
  };
  const Case cases[] = {{"poll", true}, {"initialize", false}};
  for (const Case& c : cases) {
    SetMode(2);
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, 50.0f), GC_ERR_SUCCESS);
    // Bits 18-24 set by the camera's side, as a host write leaves them.
    uint32_t now = 0;
    ASSERT_TRUE(cam_.board().Read(kBoardUnit, kReg, &now));
    ASSERT_TRUE(cam_.board().WriteReg(kBoardUnit, kReg, (now & ~0xFFFFu & ~kSetVoltage) | kKept));
    const uint32_t code = peltier_->dac_code();
    ASSERT_EQ(code, 7863u);
    // Fail the read that follows the last register write before the
    // heartbeat's read: the cold side's ADC read in the poll (the read
    // after it fails), the mode's write in Initialize.
    auto model = peltier_;
    auto armed = std::make_shared<bool>(false);
    auto writes = std::make_shared<int>(0);
    const bool poll = c.poll;
    cam_.board().OnWrite(kBoardUnit, kReg, [model, armed, writes, poll](fakehw::Board& b,
                                                                        uint32_t value) {
      model->OnWrite(value, b.Now());
      ++*writes;
      if (poll && ((value >> 28) & 7u) == PeltierModel::kChannelCold) *armed = true;
      if (!poll && *writes == 2) b.FailNext(kBoardUnit, kReg, fakehw::Board::Access::kRead);
    });
    cam_.board().OnRead(kBoardUnit, kReg, [model, armed](fakehw::Board& b, uint32_t) {
      if (*armed) {
        *armed = false;
        b.FailNext(kBoardUnit, kReg, fakehw::Board::Access::kRead);
      }
      return model->OnRead(b.Now());
    });
    const int beats = peltier_->heartbeat_toggles();
    if (c.poll) {
      Poll();
      EXPECT_EQ(tal_->control_mode, 2u) << c.what;
      EXPECT_TRUE(peltier_->enabled()) << c.what;
      EXPECT_EQ(peltier_->dac_code(), code) << c.what;
    } else {
      EXPECT_EQ(TAL_Type_A_Initialize(tal_), GC_ERR_SUCCESS) << c.what;
      EXPECT_EQ(*writes, 2) << c.what << ": no write after the failed read";
    }
    EXPECT_EQ(peltier_->heartbeat_toggles(), beats) << c.what;
    EXPECT_EQ(Writes().back() & kKept, kKept) << c.what;
    // Back to the kit's own register behaviour: the next beat goes out.
    cam_.board().OnWrite(kBoardUnit, kReg,
                         [model](fakehw::Board& b, uint32_t value) { model->OnWrite(value, b.Now()); });
    cam_.board().OnRead(kBoardUnit, kReg,
                        [model](fakehw::Board& b, uint32_t) { return model->OnRead(b.Now()); });
    Poll();
    EXPECT_EQ(peltier_->heartbeat_toggles(), beats + 1) << c.what;
    EXPECT_EQ(Writes().back() & kKept, kKept) << c.what;
  }
}

// ---- the set-voltage wait ----

TEST(TypeAWait, BusyThatNeverClearsTimesOutAndKeepsTheElementValue) {
  fakehw::VirtualClock clock(1000);
  taltest::KitCamera cam;
  PeltierModel::Options options;
  options.stuck_busy = true;
  auto peltier = fakehw::InstallPeltierModel(cam.board(), kBoardUnit, options);
  taltest::KitOptions kit;
  kit.attributes = kTypeAAttributes;
  kit.fill_tal = TAL_Type_A_Fill_Handlers;
  kit.form = 'M';
  kit.initialize = false;
  kit.deinitialize_at_close = false;
  ASSERT_EQ(cam.Open(kit), GC_ERR_SUCCESS);
  TAL_Context* tal = cam.tal();
  tal->control_mode = 2;
  tal->element_selector = 11;
  // As the bridge arms it for a feature access.
  TimeoutTimer_Start(&cam.cal()->operation_timer, 5000);
  GC_ERROR r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = tal->handlers.SetDeviceTemperatureElementValue(tal, 50.0f);
  });
  EXPECT_EQ(r, GC_ERR_TIMEOUT);
  EXPECT_NE(log.find("kvFGenTL Error Timeout after 5001ms in fn:TAL_Type_A_SetPLTRVoltage\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/TAL/TAL_Cooling_Type_A.cpp "
                     "TAL_Type_A_SetPLTRVoltage"), std::string::npos) << log;
  EXPECT_EQ(tal->element_value, 0.0f);
  TimeoutTimer_Disarm(&cam.cal()->operation_timer);
}

// On the maintenance thread the operation timer belongs to the last feature
// access: long expired, it must not end the poll's wait at once.
TEST_F(TypeACamera, PollWaitIgnoresAnExpiredFeatureTimer) {
  peltier_->FixResistance(PeltierModel::kChannelCold, LinearResistance(40.0));
  SetTarget(35.0f);
  Poll();
  SetMode(1);
  TimeoutTimer_Start(&cam_.cal()->operation_timer, 10);
  clock_.Advance(6000);
  ASSERT_TRUE(TimeoutTimer_IsExpired(&cam_.cal()->operation_timer));
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { Poll(); });
  EXPECT_EQ(log.find("Timeout"), std::string::npos) << log;
  const int requests = peltier_->voltage_requests();
  EXPECT_GT(tal_->element_value, 0.0f);
  EXPECT_GT(peltier_->dac_code(), 0u);
  const std::string next = kvtest::LoggedAt(KV_DL_DETAIL, [&] { Poll(); });
  EXPECT_EQ(next.find("Timeout"), std::string::npos) << next;
  EXPECT_EQ(peltier_->voltage_requests(), requests + 1);
  TimeoutTimer_Disarm(&cam_.cal()->operation_timer);
}

}  // namespace
