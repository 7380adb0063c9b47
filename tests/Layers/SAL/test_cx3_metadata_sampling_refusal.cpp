// Results the sensor layer used to drop, now answered: the CX3 bridge's
// default metadata sampling mode, whose refusal by the bridge was answered
// as success with the mode left as it was.
#include <gtest/gtest.h>

#include <cstdint>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/log_capture.h"

namespace test_cx3_metadata_sampling_refusal_test {
namespace {

class DroppedCx3Results : public ::testing::Test {
 protected:
  DroppedCx3Results() : cam_(CX3_SENSOR_IMX675), ctx_(sal_test::MakeZeroContext()) {
    ctx_->DAL_context = cam_.ctx();
    SAL_Default_Fill_Handlers(ctx_.get());
    SAL_MIPI_CX3_Fill_Handlers(ctx_.get());
  }

  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
};

// The bridge refuses the sampling mode: the default-mode handler answers the
// failure, and the mode, its bridge value and the metadata flag stay.
TEST_F(DroppedCx3Results, ARefusedDefaultMetadataModeIsAnswered) {
  struct Case {
    uint32_t before;  // the mode in force
    uint32_t asked;
  };
  const Case cases[] = {{0, 4}, {4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_SetMetadataSamplingMode(ctx_.get(), c.before));
    const uint32_t code = cam_.bridge().Value(CX3_BRIDGE_METADATA_SAMPLING);
    const uint8_t in_image = cam_.ctx()->metadata_in_image;
    cam_.bridge().FailRequest(CX3_BRIDGE_METADATA_SAMPLING);
    int32_t r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_ERROR,
                     [&] { r = SAL_MIPI_CX3_SetMetadataSamplingModeDefault(ctx_.get(), c.asked); });
    EXPECT_NE(GC_ERR_SUCCESS, r);
    EXPECT_EQ(c.before, ctx_->definition.MetadataSamplingMode.value);
    EXPECT_EQ(code, cam_.bridge().Value(CX3_BRIDGE_METADATA_SAMPLING));
    EXPECT_EQ(in_image, cam_.ctx()->metadata_in_image);
    // The bridge takes it once it answers again.
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_SetMetadataSamplingModeDefault(ctx_.get(), c.asked));
    EXPECT_EQ(c.asked, ctx_->definition.MetadataSamplingMode.value);
  }
}

}  // namespace
}  // namespace test_cx3_metadata_sampling_refusal_test
