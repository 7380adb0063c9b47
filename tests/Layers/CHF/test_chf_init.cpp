// Initialisation to defaults of the common set, on a context filled as for
// a simulated or PCIe camera.
#include <gtest/gtest.h>

#include "Layers/CHF/CHF_sensor_common.h"
#include "chf_fake_camera.h"

namespace {

using chf_test::FakeCamera;

class ChfInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected limits depend on these types: 5 and 1 lead to 2,000,000,000, while the test
    // with 37 and 8 expects 4,000,000,000.
    cam_.SetTypes(5, 1);
    cam_.SetLinePeriodTiming();
    CHF_Common_Fill_Handlers(&cam_.chf);
    // State left by earlier use.
    cam_.chf.link_throughput_limit_mode = 1;
    // The stale values differ from the defaults the tests expect, so a default found later must
    // have been written by the initialisation.
    cam_.chf.link_throughput_limit = 123456;
    cam_.chf.unit_selector = 11;
    cam_.chf.unit_register_selector = 4;
  }
  FakeCamera cam_;
};

TEST_F(ChfInitTest, DeviceInitToDefaultsLeavesTheSpecifiedValues) {
  // An answer of 0 means that no common slot is empty. It is asserted first because the next steps
  // call through the table.
  ASSERT_EQ(CHF_FirstEmptyCommonSlot(&cam_.chf.handlers), 0u);
  ASSERT_EQ(cam_.chf.handlers.DeviceInitToDefaults(&cam_.chf), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.chf.link_throughput_limit_mode, 0);
  uint64_t maximum = 0;
  ASSERT_EQ(cam_.chf.handlers.GetDeviceLinkThroughputLimit_Max(&cam_.chf, &maximum),
            GC_ERR_SUCCESS);
  EXPECT_EQ(maximum, 2000000000u);
  EXPECT_EQ(cam_.chf.link_throughput_limit, maximum);
  EXPECT_EQ(cam_.chf.unit_selector, 1u);
  EXPECT_EQ(cam_.chf.unit_register_selector, 8u);
  // With the mode off a line-period sensor's timing is left alone.
  EXPECT_TRUE(cam_.line_periods_set.empty());
  EXPECT_FLOAT_EQ(cam_.def().SensorLinePeriod.value, 20.0f);
}

TEST_F(ChfInitTest, InitializeRunsTheDefaults) {
  ASSERT_EQ(cam_.chf.handlers.Initialize(&cam_.chf), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 2000000000u);
  EXPECT_EQ(cam_.chf.unit_selector, 1u);
}

// Calls the function directly after changing the types. Only the last recorded limit is checked,
// so earlier values may be set on the way, but the final one must be 0.
TEST_F(ChfInitTest, BandwidthSensorsLoseTheirFrameRateLimit) {
  cam_.SetTypes(37, 8);
  ASSERT_EQ(CHF_DeviceInitToDefaults(&cam_.chf), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.chf.link_throughput_limit, 4000000000u);
  ASSERT_FALSE(cam_.bandwidth_limits_set.empty());
  EXPECT_FLOAT_EQ(cam_.bandwidth_limits_set.back(), 0.0f);
}

// Shows the order of the steps: the mode has already gone from 1 to 0 when the limit fails, while
// the unit selector still holds its old 11. Initialize passes the same error on.
TEST_F(ChfInitTest, AnUnknownInterfaceStopsBeforeTheSelectors) {
  cam_.SetTypes(5, 0);
  EXPECT_EQ(CHF_DeviceInitToDefaults(&cam_.chf), GC_ERR_ERROR);
  EXPECT_EQ(cam_.chf.link_throughput_limit_mode, 0);
  EXPECT_EQ(cam_.chf.unit_selector, 11u);
  EXPECT_EQ(CHF_Initialize(&cam_.chf), GC_ERR_ERROR);
}

TEST(ChfInit, MissingContextIsRefused) {
  EXPECT_EQ(CHF_DeviceInitToDefaults(nullptr), GC_ERR_INVALID_PARAMETER);
  // A zeroed context has no CAL link, so it is refused although the pointer itself is valid.
  CHF_Context ctx{};
  EXPECT_EQ(CHF_Initialize(&ctx), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
