// User sets on the generic simulated camera: its CAL context reaches a
// flash-file-system volume through a universal file context, the user-set
// initialisation applies the default set through the feature bridge into the
// simulated sensor, and the user-set features written through the port reach
// the layer's handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/USL/USL_Context.h"
#include "platform/kv_log.h"
#include "tests/Layers/CAL/simulated_cal_camera.h"
#include "tests/Layers/FAL/fal_ffs_support.h"
#include "tests/support/temp_dir.h"

namespace test_usl_simulated_camera_test {
namespace {

// The two sets give ExposureTime different values, so one read tells which set is in force: 12345
// for set 1, 20000 for set 22. Set 1 has no Width.
const std::string kFactory =
    "<usersets><format_version>1</format_version><content_version>04.02</content_version>"
    "<set id=\"1\"><feature name=\"ExposureTime\" value=\"12345\"/></set>"
    "<set id=\"22\"><feature name=\"ExposureTime\" value=\"20000\"/>"
    "<feature name=\"Width\" value=\"640\"/></set></usersets>";

class UslSimulatedCamera : public ::testing::Test {
 protected:
  // The trace level and the simulated flash path are process-wide, so both are saved here and put
  // back in TearDown; otherwise later tests in the same process would inherit them.
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(dir_.Path("flash_content.bin"));
  }
  void TearDown() override {
    Simul_File_SetPath(saved_flash_);
    TraceLevel = saved_level_;
  }
  kvtest::TempDir dir_{"usl_simcam"};
  std::string saved_flash_;
  uint8_t saved_level_ = 0;
};

// Uses EXPECT because gtest's ASSERT macros need a void function. After a failed read the caller
// still gets a value, normally the -1 start value, which no check here expects.
float ReadF32(fgentl_context_t* h, uint64_t address) {
  float value = -1;
  size_t size = sizeof(value);
  EXPECT_EQ(FGTL_ReadPort(h, address, &value, &size), GC_ERR_SUCCESS);
  return value;
}
uint32_t ReadU32(fgentl_context_t* h, uint64_t address) {
  uint32_t value = 0xDEADBEEF;
  size_t size = sizeof(value);
  EXPECT_EQ(FGTL_ReadPort(h, address, &value, &size), GC_ERR_SUCCESS);
  return value;
}
// Returns the port's status unchecked, so that a test can also expect a refusal.
int32_t WriteU32(fgentl_context_t* h, uint64_t address, uint32_t value) {
  size_t size = sizeof(value);
  return FGTL_WritePort(h, address, &value, &size);
}

TEST_F(UslSimulatedCamera, DefaultSetAndPortFeaturesReachTheSensor) {
  caltest::SimulatedCalCamera cam;
  ASSERT_EQ(cam.Open(), GC_ERR_SUCCESS);
  CAL_Context* cal = cam.cal();
  fgentl_context_t* h = cam.handle();

  kvtest::FfsCamera flash;
  flash.OpenFormatted();
  ASSERT_EQ(flash.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
  ASSERT_EQ(flash.SelectAndWrite(4, std::vector<uint8_t>(kFactory.begin(), kFactory.end())),
            GC_ERR_SUCCESS);
  // Drops the key once the sets are stored, so the steps below, including the stored default,
  // start without it.
  flash.ffs.access_level = 0;

  // The camera's user sets over the flash-file-system volume.
  ASSERT_EQ(cal->USL_ctx.cal_ctx, cal) << "linked by the CAL link";
  // Points into a local object, so the user-set context may use the volume only while flash lives;
  // the test deinitialises it before the scope ends.
  cal->USL_ctx.fal_ctx = &flash.universal;
  ASSERT_EQ(USL_Fill_Handlers(&cal->USL_ctx), GC_ERR_SUCCESS);
  // If the sensor already stood at 20000, the check after the initialisation would pass with
  // nothing applied.
  ASSERT_NE(ReadF32(h, FGenTL_FID_ExposureTime), 20000.0f) << "the set must change something";

  ASSERT_EQ(CAL_LockTransaction(cal, "test"), GC_ERR_SUCCESS);
  // The handler is called directly, so the test takes the transaction lock itself. The result is
  // kept and asserted only after the unlock, because a failing ASSERT returns at once and would
  // leave the lock held.
  const GC_ERROR init = cal->USL_ctx.handlers.DeviceInitToDefaults(&cal->USL_ctx);
  ASSERT_EQ(CAL_UnLockTransaction(cal, "test"), GC_ERR_SUCCESS);
  ASSERT_EQ(init, GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_ExposureTime), 20000.0f);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_Width), 640u);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_UserSetSelector), 22u);
  // No default has been stored yet: this reads 999 while the selector already shows set 22.
  EXPECT_EQ(ReadU32(h, FGenTL_FID_UserSetDefault), 999u);

  // Selecting and loading through the port.
  EXPECT_EQ(WriteU32(h, FGenTL_FID_UserSetSelector, 7), GC_ERR_ERROR);
  // kFactory has no set 7, and the refused write must leave the selection as it was.
  EXPECT_EQ(ReadU32(h, FGenTL_FID_UserSetSelector), 22u);
  ASSERT_EQ(WriteU32(h, FGenTL_FID_UserSetSelector, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_UserSetSelector), 1u);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_ExposureTime), 20000.0f) << "selecting loads nothing";
  // A command feature carries no value, hence the null buffer and size.
  ASSERT_EQ(FGTL_WritePort(h, FGenTL_FID_UserSetLoad, nullptr, nullptr), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(ReadF32(h, FGenTL_FID_ExposureTime), 12345.0f);
  EXPECT_EQ(FGTL_WritePort(h, FGenTL_FID_UserSetSave, nullptr, nullptr), GC_ERR_NOT_IMPLEMENTED);

  // The default through the port is stored in the volume.
  ASSERT_EQ(WriteU32(h, FGenTL_FID_UserSetDefault, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadU32(h, FGenTL_FID_UserSetDefault), 1u);
  std::vector<uint8_t> stored;
  // Reads the file itself, since the feature's read-back alone would not prove that the value
  // reached the volume.
  ASSERT_EQ(flash.ReadFile(5, &stored), GC_ERR_SUCCESS);
  EXPECT_NE(std::string(stored.begin(), stored.end()).find("<usersetdefault>1</usersetdefault>"),
            std::string::npos);

  ASSERT_EQ(CAL_LockTransaction(cal, "test"), GC_ERR_SUCCESS);
  cal->USL_ctx.handlers.Deinitialize(&cal->USL_ctx);
  ASSERT_EQ(CAL_UnLockTransaction(cal, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(cal->USL_ctx.factory_set_xml_buffer, nullptr);
  EXPECT_EQ(cal->USL_ctx.user_set_xml_buffer, nullptr);
}

}  // namespace

}  // namespace test_usl_simulated_camera_test
