// The type A cooling poll on a PCIe camera of the kit's driver model with a
// Peltier element behind register 70: a step of the poll whose register
// write the camera refuses is answered by the poll, and the poll's other
// steps still run.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "tests/Layers/TAL/tal_kit_camera.h"
#include "tests/support/fake_hw/peltier_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_cooling_poll_refused_write_test {
namespace {

using fakehw::PeltierModel;

// Runs one cooling poll per table row while the camera refuses a chosen kind of write to register
// 70, then judges the poll by its answer, the control mode left behind and the heartbeats among
// the writes. Each row builds a camera, sets the mode, arranges a disturbance, installs the
// refusal, advances the clock by 500 ms and polls. The refusal goes in last because the setup has
// to succeed on an unhindered register. A closing test polls in Auto with no refusal.
constexpr uint32_t kUnit = 0;  // camera registers behind the driver model
constexpr uint32_t kReg = PeltierModel::kRegister;
constexpr uint32_t kEnable = 1u << 16;
constexpr uint32_t kSetVoltage = 1u << 17;
constexpr uint32_t kHeartbeat = 1u << 26;

// The clock keeps its time from one Build to the next, while camera, element and context are
// replaced. tal_ points into the camera's context, so it is valid only until the next Release.
class TypeAPollRefusedWrite : public ::testing::Test {
 protected:
  // A fresh camera, its cooling initialised.
  void Build() {
    Release();
    cam_ = std::make_unique<taltest::KitCamera>();
    peltier_ = fakehw::InstallPeltierModel(cam_->board(), kUnit, PeltierModel::Options{});
    cam_->board().AttachClock(&clock_);
    taltest::KitOptions kit;
    kit.attributes = taltest::kTypeAAttributes;
    kit.fill_tal = TAL_Type_A_Fill_Handlers;
    kit.form = 'M';
    ASSERT_EQ(cam_->Open(kit), GC_ERR_SUCCESS);
    tal_ = cam_->tal();
  }
  // Close runs the set's Deinitialize, so it comes first, while board and clock are still
  // attached. The null check covers the first Build, when there is no camera yet.
  void Release() {
    if (cam_ == nullptr) return;
    cam_->Close();
    cam_->board().DetachClock();
    cam_.reset();
  }
  void TearDown() override { Release(); }

  std::vector<uint32_t> Writes() { return cam_->board().WritesTo(kUnit, kReg); }

  fakehw::VirtualClock clock_{100000};
  std::unique_ptr<taltest::KitCamera> cam_;
  std::shared_ptr<PeltierModel> peltier_;
  TAL_Context* tal_ = nullptr;
};

// Which writes of register 70 the camera refuses; last holds the last write
// it took.
using Refusal = std::function<bool(uint32_t value, uint32_t last)>;

bool ClearsTheDrive(uint32_t value, uint32_t) { return (value & kEnable) == 0; }
// Compares with the last accepted write, not the last attempted one: with 0x04010000 taken,
// 0x00010000 differs in bit 26 and is refused, and so is a second try of it.
bool FlipsTheHeartbeat(uint32_t value, uint32_t last) {
  return ((value ^ last) & kHeartbeat) != 0;
}
bool SetsTheVoltage(uint32_t value, uint32_t) { return (value & kSetVoltage) != 0; }

TEST_F(TypeAPollRefusedWrite, PollAnswersTheRefusedStepAndRunsTheOthers) {
  struct Case {
    const char* what;
    uint32_t mode;  // 1 Auto, 2 Manual
    std::function<void(PeltierModel&, fakehw::VirtualClock&)> arrange;
    Refusal refuse;
    bool beats;  // the poll's heartbeat still reaches the camera
  };
  // The watchdog row spends 11000 ms without a poll, 10500 in its arrange step and 500 just before
  // the poll, which is past the 10 s limit.
  const Case cases[] = {
      {"overheat switch-off", 2,
       [](PeltierModel& peltier, fakehw::VirtualClock&) {
         peltier.SetAmbient(80.0);
         peltier.SetHot(80.0);
       },
       ClearsTheDrive, true},
      {"switch-off for an open hot-side thermistor", 2,
       [](PeltierModel& peltier, fakehw::VirtualClock&) {
         peltier.FixResistance(PeltierModel::kChannelHot, std::numeric_limits<double>::infinity());
       },
       ClearsTheDrive, true},
      {"switch-off for a tripped watchdog", 2,
       [](PeltierModel&, fakehw::VirtualClock& clock) { clock.Advance(10500); }, ClearsTheDrive,
       false},
      {"heartbeat", 2, [](PeltierModel&, fakehw::VirtualClock&) {}, FlipsTheHeartbeat, false},
      {"drive update in Auto", 1, [](PeltierModel&, fakehw::VirtualClock&) {}, SetsTheVoltage,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    if (c.mode == 1) {
      ASSERT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, 6), GC_ERR_SUCCESS);
      ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlTarget(tal_, 20.0f), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlMode(tal_, c.mode), GC_ERR_SUCCESS);
    if (c.mode == 2) {
      ASSERT_EQ(tal_->handlers.SetDeviceTemperatureElementValue(tal_, 40.0f), GC_ERR_SUCCESS);
    }
    c.arrange(*peltier_, clock_);
    // Compared in the Auto row only: a voltage the camera refused must not show up as a new
    // element value.
    const float element_before = tal_->element_value;
    const size_t writes_before = Writes().size();
    // Seeded with the newest write so far, so the first heartbeat comparison has a real
    // predecessor. The setup must have written register 70 at least once, or back() has no element
    // to return.
    auto last = std::make_shared<uint32_t>(Writes().back());
    auto refused = std::make_shared<int>(0);
    const Refusal refuse = c.refuse;
    cam_->board().OnWriteCheck(kUnit, kReg, [refuse, last, refused](fakehw::Board&, uint32_t v) {
      if (refuse(v, *last)) {
        ++*refused;
        return false;
      }
      *last = v;
      return true;
    });

    clock_.Advance(500);
    EXPECT_NE(tal_->handlers.DeviceTemperatureControlPoll(tal_, clock_.Now()), GC_ERR_SUCCESS);
    EXPECT_GT(*refused, 0) << "the step under test wrote nothing";
    EXPECT_EQ(tal_->control_mode, c.mode) << "a refused switch-off leaves the mode";
    if (c.mode == 1) {
      EXPECT_EQ(tal_->element_value, element_before);
    }
    const std::vector<uint32_t> after = Writes();
    bool beat = false;
    // Starts at the write just before the poll, so a flip in the poll's very first write counts.
    // The heartbeat row has a refused flip and still expects no beat, which relies on the board
    // listing only writes it took.
    uint32_t previous = after[writes_before - 1];
    for (size_t i = writes_before; i < after.size(); ++i) {
      if (((after[i] ^ previous) & kHeartbeat) != 0) beat = true;
      previous = after[i];
    }
    EXPECT_EQ(beat, c.beats);
    cam_->board().OnWriteCheck(kUnit, kReg, nullptr);
  }
}

// Without a refusal the same rounds answer success.
TEST_F(TypeAPollRefusedWrite, PollWithoutRefusalAnswersSuccess) {
  Build();
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, 6), GC_ERR_SUCCESS);
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlTarget(tal_, 20.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlMode(tal_, 1), GC_ERR_SUCCESS);
  clock_.Advance(500);
  EXPECT_EQ(tal_->handlers.DeviceTemperatureControlPoll(tal_, clock_.Now()), GC_ERR_SUCCESS);
}

}  // namespace
}  // namespace test_cooling_poll_refused_write_test
