// The type A cooling loop closed over the kit's Peltier element: the poll
// every 500 ms of virtual time drives the element's thermal model, and the
// protective switch-offs end the drive.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "platform/kv_log.h"
#include "tests/Layers/TAL/tal_kit_camera.h"
#include "tests/support/fake_hw/peltier_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::PeltierModel;
using taltest::kTypeAAttributes;

constexpr int kPolls = 600;  // five minutes

class CoolingLoop : public ::testing::Test {
 protected:
  void Build(const PeltierModel::Options& options) {
    Release();
    cam_ = std::make_unique<taltest::KitCamera>();
    peltier_ = fakehw::InstallPeltierModel(cam_->board(), 0, options);
    cam_->board().AttachClock(&clock_);
    taltest::KitOptions kit;
    kit.attributes = kTypeAAttributes;
    kit.fill_tal = TAL_Type_A_Fill_Handlers;
    kit.form = 'M';
    ASSERT_EQ(cam_->Open(kit), GC_ERR_SUCCESS);
    ASSERT_EQ(cam_->init_result(), GC_ERR_SUCCESS);
    tal_ = cam_->tal();
  }
  void Release() {
    if (cam_ == nullptr) return;
    cam_->Close();
    cam_->board().DetachClock();
    cam_.reset();
  }
  void TearDown() override { Release(); }

  void StartAuto(float target) {
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureSelector(tal_, 6), GC_ERR_SUCCESS);
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlTarget(tal_, target), GC_ERR_SUCCESS);
    Poll();
    ASSERT_EQ(tal_->handlers.SetDeviceTemperatureControlMode(tal_, 1), GC_ERR_SUCCESS);
  }
  void Poll() {
    clock_.Advance(500);
    ASSERT_EQ(tal_->handlers.DeviceTemperatureControlPoll(tal_, clock_.Now()), GC_ERR_SUCCESS);
  }
  // Polls until the mode leaves Auto or count polls passed; the drive stays
  // inside 0..100 all along.
  void Run(int count, const std::function<void(int)>& each = nullptr) {
    for (int i = 0; i < count && tal_->control_mode == 1; ++i) {
      if (each) each(i);
      Poll();
      ASSERT_GE(tal_->element_value, 0.0f) << i;
      ASSERT_LE(tal_->element_value, 100.0f) << i;
    }
  }

  fakehw::VirtualClock clock_{50000};
  std::unique_ptr<taltest::KitCamera> cam_;
  std::shared_ptr<PeltierModel> peltier_;
  TAL_Context* tal_ = nullptr;
};

TEST_F(CoolingLoop, ReachableTargetSettlesWithinHalfADegree) {
  Build({});  // ambient 25, up to 36 degrees below it at full drive
  for (float target : {5.0f, 15.0f}) {
    StartAuto(target);
    Run(kPolls);
    EXPECT_EQ(tal_->control_mode, 1u);
    EXPECT_NEAR(peltier_->cold_c(), target, 0.5) << target;
    float read = 0;
    ASSERT_EQ(tal_->handlers.GetDeviceTemperature(tal_, &read), GC_ERR_SUCCESS);
    EXPECT_NEAR(read, target, 0.5f) << target;
    EXPECT_GT(tal_->element_value, 0.0f);
    EXPECT_LT(tal_->element_value, 100.0f);
    EXPECT_TRUE(peltier_->enabled());
    EXPECT_FALSE(peltier_->tripped());
  }
}

TEST_F(CoolingLoop, UnreachableTargetHoldsFullDrive) {
  Build({});
  StartAuto(-30.0f);
  Run(kPolls);
  EXPECT_EQ(tal_->control_mode, 1u);
  EXPECT_EQ(tal_->element_value, 100.0f);
  EXPECT_EQ(peltier_->dac_code(), 0x3D6Fu);
  EXPECT_NEAR(peltier_->cold_c(), 25.0 - 36.0, 0.5);  // the element's limit
}

// Each protective switch-off ends a running loop with its own line.
TEST_F(CoolingLoop, ProtectiveSwitchOffs) {
  struct Case {
    const char* what;
    PeltierModel::Options options;
    std::function<void(int)> disturb;
    const char* line;
  };
  PeltierModel::Options hot_room;
  hot_room.ambient_c = 45.0;
  hot_room.cold_start_c = 45.0;
  hot_room.hot_start_c = 45.0;
  hot_room.hot_rise_per_volt = 60.0;  // 81 degrees at full drive
  const Case cases[] = {
      {"hot side past 70", hot_room, nullptr,
       "The hot side of TEC1 is overheating T = 7"},
      {"open hot-side thermistor", {},
       [this](int i) {
         if (i == 40) peltier_->FixResistance(PeltierModel::kChannelHot,
                                                 std::numeric_limits<double>::infinity());
       },
       "The hot side of TEC1 cannot be read"},
      {"unreadable hot-side thermistor", {},
       [this](int i) {
         if (i != 40) return;
         // The poll's first read of register 70 is the hot side's.
         cam_->board().FailNext(0, 70, fakehw::Board::Access::kRead, 1);
       },
       "The hot side of TEC1 cannot be read"},
      {"stopped heartbeat", {},
       [this](int i) {
         if (i == 40) clock_.Advance(10500);  // the host stalls
       },
       "Camera WatchDog was not updated for more than 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.options);
    StartAuto(-30.0f);
    std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      Run(kPolls, c.disturb);
    });
    EXPECT_EQ(tal_->control_mode, 0u);
    EXPECT_FALSE(peltier_->enabled());
    EXPECT_NE(log.find(c.line), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("DeviceTemperatureControlMode is automatically set to Off state"),
              std::string::npos);
    // Off holds: the element cools down towards the room.
    const double hot = peltier_->hot_c();
    clock_.Advance(60000);
    Poll();
    EXPECT_EQ(tal_->control_mode, 0u);
    EXPECT_LT(peltier_->hot_c(), hot + 0.01);
  }
}

}  // namespace
