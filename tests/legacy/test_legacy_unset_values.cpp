// Results the legacy common code and the zt core now answer instead of going
// on with a value that was never set: a processor parameter the processor
// refused, an alternative model whose id is no number, and a model word the
// camera did not answer at the hardware set-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/comProcessing.h"
#include "legacy/ztApi.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProducts.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/log_capture.h"

namespace test_legacy_unset_values_test {
namespace {

// ---- processor parameters -------------------------------------------------------

// A value the processor refused changed nothing: the caller is not told to
// rebuild for it. A value it took is a change.
TEST(DroppedResultsH6Parameters, ARefusedParameterCountsAsUnchanged) {
  ImageProcessor processor;
  EXPECT_FALSE(com_BringProcessorParam(&processor, "NoSuchParameterOfAnyStage", 5.0));
  EXPECT_TRUE(com_BringProcessorParam(&processor, "BinningHorizontal", 3.0));
  EXPECT_FALSE(com_BringProcessorParam(&processor, "BinningHorizontal", 3.0));
}

// ---- alternative models ------------------------------------------------------------

class DroppedResultsH6DevAlt : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ztSetProductTables(&kNoProducts);
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
    old_dir_ = here;
    dir_ = "/tmp/kv_dropped_h6_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    ASSERT_EQ(0, chdir(dir_.c_str()));
  }
  void TearDown() override {
    std::remove((dir_ + "/dev-alt.xml").c_str());
    EXPECT_EQ(0, chdir(old_dir_.c_str()));
    rmdir(dir_.c_str());
    ztSetProductTables(previous_);
  }
  void WriteDevAlt(const std::string& models) {
    FILE* file = fopen("dev-alt.xml", "w");
    ASSERT_NE(nullptr, file);
    fputs(("<?xml version=\"1.0\"?>\n<product_alternatives>\n" + models +
           "</product_alternatives>\n")
              .c_str(),
          file);
    fclose(file);
  }

  static constexpr ZtProductTables kNoProducts = {nullptr, 0, nullptr, 0};
  const ZtProductTables* previous_ = nullptr;
  std::string old_dir_;
  std::string dir_;
};

// A model whose product or sensor id is no number would name model (or
// sensor) 0: it is passed over as a model with an over-long name is.
TEST_F(DroppedResultsH6DevAlt, AModelWhoseIdIsNoNumberIsPassedOver) {
  struct Case {
    const char* name;
    const char* models;
    int32_t code;
    uint32_t model;
    uint32_t sensor;
  };
  const Case cases[] = {
      {"product id, a later model",
       "<model><sne>DVB01</sne><name>First</name><pdb_prod_id>abc</pdb_prod_id>"
       "<sensor_id>41</sensor_id></model>\n"
       "<model><sne>DVB01</sne><name>Second</name><pdb_prod_id>305</pdb_prod_id>"
       "<sensor_id>45</sensor_id></model>\n",
       0, 305, 45},
      {"sensor id, the only model",
       "<model><sne>DVB01</sne><name>Only</name><pdb_prod_id>306</pdb_prod_id>"
       "<sensor_id>n/a</sensor_id></model>\n",
       1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDevAlt(c.models);
    char name[kDevAltNameSize] = {};
    uint32_t model = 0;
    uint32_t sensor = 0;
    int32_t code = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      code = FindModelAlternativeFromSneInDevAltXml("DVB01XXXXXXX", name, &model, &sensor);
    });
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.model, model);
    EXPECT_EQ(c.sensor, sensor);
    EXPECT_NE(std::string::npos, log.find("is no number in dev-alt.xml")) << log;
  }
}

// ---- the hardware set-up --------------------------------------------------------------

// A model word the camera did not answer is answered as the read's failure,
// before the identity takes model 0 and the set-up looks for its row.
TEST(DroppedResultsH6HardwareInit, AnUnreadModelWordIsAnsweredAndTheIdentityKept) {
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb2,
                                      kvtest::LegacyCameraHarness::kKitUsb2ModelCode);
  harness.UseZaFamily(kvtest::ZaOneModeProfile());
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  ZtCameraIdentity* identity = ztCameraIdentityOf(handle->camera);
  identity->model_code = kvtest::LegacyCameraHarness::kKitUsb2ModelCode;
  // The camera's serial number (the model word's source) no longer reads.
  harness.fx2_camera()->FailWhen([](const fakehw::LegacyFx2Camera::Request& r) {
    return r.request == kVr20I2cRead || r.request == kVr20I2cRead16;
  });
  int32_t result = KV_OK;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ztInitializeHardware(handle); });
  harness.fx2_camera()->ClearFailures();
  EXPECT_EQ(1, result);
  EXPECT_EQ(kvtest::LegacyCameraHarness::kKitUsb2ModelCode, identity->model_code);
  EXPECT_NE(std::string::npos, log.find("model word not read")) << log;
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace
}  // namespace test_legacy_unset_values_test
