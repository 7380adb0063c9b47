// A ze camera opened through the legacy library on the kit's USB 3.0
// camera with a given timing profile and its hardware initialised; closed
// again after the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztApi.h"
#include "tests/support/legacy_camera_harness.h"

namespace kvtest {

inline constexpr uint32_t kZeKitModelCode = 0x5A453031;  // "ZE01"

class ZeCameraTest : public ::testing::Test {
 protected:
  void OpenZe(const std::string& profile) {
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3,
                                                     kZeKitModelCode, true, 0, 0);
    harness_->UseZeFamily(profile);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(6, camera_->model_family);
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

}  // namespace kvtest
