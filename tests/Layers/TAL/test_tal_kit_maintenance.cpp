// Type A cooling on a kit camera's real maintenance thread: after the
// features are set through the client calls, the thread's poll keeps the
// heartbeat going and drives the Peltier in Auto with no feature access at
// all, also when the operation timer of the last feature access has long
// expired.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Layers/CAL/CAL_Common.h"
#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "platform/kv_log.h"
#include "tests/Layers/TAL/tal_kit_camera.h"
#include "tests/support/fake_hw/peltier_model.h"

namespace {

using fakehw::PeltierModel;
using taltest::kTypeAAttributes;

constexpr int kRounds = 6;  // maintenance rounds to watch, 500 ms apart

TEST(TypeAMaintenanceThread, PollKeepsTheHeartbeatAndDrivesInAuto) {
  // The trace level is set before the thread starts and left alone while it
  // runs; error lines then reach the captured standard error.
  const uint8_t saved_level = TraceLevel;
  TraceLevel = KV_DL_ERROR;
  taltest::KitCamera cam;
  auto peltier = fakehw::InstallPeltierModel(cam.board(), 0, PeltierModel::Options{});
  // The cold side reads 40 degrees, 20 above the target.
  peltier->FixResistance(PeltierModel::kChannelCold, 1000.2 + 3.8621 * 40.0);
  taltest::KitOptions kit;
  kit.attributes = kTypeAAttributes;
  kit.fill_tal = TAL_Type_A_Fill_Handlers;
  kit.form = 'M';
  kit.producer = true;
  ASSERT_EQ(cam.Open(kit), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.init_result(), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.WriteU32(taltest::kDeviceTemperatureSelector, 6), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.WriteF32(taltest::kDeviceTemperatureControlTarget, 20.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.WriteU32(taltest::kDeviceTemperatureControlMode, 1), GC_ERR_SUCCESS);

  // The operation timer as a feature access that ended long ago might
  // leave it: armed and expired.
  CAL_Context* cal = cam.cal();
  ASSERT_EQ(CAL_LockTransaction(cal, "test"), GC_ERR_SUCCESS);
  TimeoutTimer_Start(&cal->operation_timer, 1);
  CAL_UnLockTransaction(cal, "test");

  const int toggles = peltier->heartbeat_toggles();
  const int requests = peltier->voltage_requests();
  ::testing::internal::CaptureStderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((peltier->heartbeat_toggles() < toggles + kRounds ||
          peltier->voltage_requests() < requests + kRounds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(peltier->heartbeat_toggles(), toggles + kRounds);
  EXPECT_GE(peltier->voltage_requests(), requests + kRounds);
  EXPECT_EQ(log.find("Timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("automatically set to Off"), std::string::npos) << log;
  EXPECT_TRUE(peltier->enabled());
  EXPECT_FALSE(peltier->tripped());
  EXPECT_GT(peltier->dac_code(), 0u);

  uint32_t mode = 0;
  ASSERT_EQ(cam.ReadU32(taltest::kDeviceTemperatureControlMode, &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  float drive = 0;
  ASSERT_EQ(cam.ReadF32(taltest::kDeviceTemperatureElementValue, &drive), GC_ERR_SUCCESS);
  EXPECT_GT(drive, 0.0f);
  EXPECT_LE(drive, 100.0f);
  cam.Close();
  TraceLevel = saved_level;
}

}  // namespace
