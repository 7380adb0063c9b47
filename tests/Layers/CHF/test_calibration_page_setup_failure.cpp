// The calibration-data unit's page load answers the failure of its set-up
// (the camera's model and firmware version) instead of a later converter
// error, and touches the camera no further.
#include <gtest/gtest.h>

#include <cstring>

#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Context.h"
#include "chf_fake_camera.h"

namespace test_calibration_page_setup_failure_test {
namespace {

using chf_test::FakeCamera;

GC_ERROR RefusedText(SAL_Context*, char*, size_t) { return GC_ERR_IO; }
// Serves as the version getter in the first case as well, so there the model getter is the only
// one that can fail.
GC_ERROR ModelText(SAL_Context*, char* buffer, size_t length) {
  std::strncpy(buffer, "KVLINE1-25M-BETA-C", length - 1);
  return GC_ERR_SUCCESS;
}
GC_ERROR TimedOutText(SAL_Context*, char*, size_t) { return GC_ERR_TIMEOUT; }

// The handler is a plain function pointer without a place for test data, so the count lives at
// file scope and is reset for each case.
int g_stops = 0;
GC_ERROR CountStop(SAL_Context*) {
  ++g_stops;
  return GC_ERR_SUCCESS;
}

TEST(CdsInitUnitAccessSetUp, AFailedSetUpIsAnsweredBeforeThePageLoad) {
  struct Case {
    const char* what;
    SAL_GetTextFn model;
    SAL_GetTextFn version;
    GC_ERROR answer;
  };
  // The two cases use different error codes, so the answer must be the failing getter's own code
  // and not one fixed error.
  const Case cases[] = {
      {"model name refused", RefusedText, ModelText, GC_ERR_IO},
      {"firmware version timed out", ModelText, TimedOutText, GC_ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new camera for each case starts with no recorded reads and cds_initialized false, so the
    // checks below see this case alone.
    FakeCamera cam;
    cam.sal->handlers.GetDeviceModelName = c.model;
    cam.sal->handlers.GetDeviceFirmwareVersion = c.version;
    cam.sal->handlers.AcquisitionStop = CountStop;
    // Marked as running so that a stop would have a reason to happen; without it a count of 0
    // would prove little.
    cam.sal->acquisition_running = 1;
    g_stops = 0;
    EXPECT_EQ(CDS_InitUnitAccess(&cam.chf), c.answer);
    EXPECT_FALSE(cam.chf.cds_initialized);
    EXPECT_EQ(g_stops, 0) << "acquisition is not stopped for a page that cannot be laid out";
    EXPECT_TRUE(cam.reads.empty());
    CHF_ReleaseContext(&cam.chf);
  }
}

}  // namespace
}  // namespace test_calibration_page_setup_failure_test
