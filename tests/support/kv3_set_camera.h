// A legacy camera on the fake USB bus of the process for tests of the
// third-generation set: one camera, opened by its serial number, serves a
// test suite; each test takes the camera's state block and context and puts
// a new API mutex of its own in the block.
#pragma once

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "legacy/ztApi.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/legacy/fake_usb_camera.h"

namespace kvtest {

template <uint32_t Serial>
class Kv3SetCameraSuite : public ::testing::Test {
 protected:
  static constexpr uint32_t kSerial = Serial;

  static void SetUpTestSuite() { OpenSuiteCamera(); }
  static void TearDownTestSuite() { CloseSuiteCamera(); }

  // Opens the suite's camera (with its packet size when not 0).
  static void OpenSuiteCamera(uint32_t packet_size = 0) {
    scope_ = new fake_usb::Scope();
    fake_usb::Camera* camera = scope_->Add(kSerial, fake_usb::Scope::kKnownModel);
    if (packet_size != 0) camera->packet_size = packet_size;
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
  }
  static void CloseSuiteCamera() {
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
    delete scope_;
    scope_ = nullptr;
  }

  // The test's state block, context and API mutex (the block itself is left
  // as it is: the suites start from their own state).
  void TakeCamera() {
    ASSERT_NE(nullptr, handle_);
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    camera_ = handle_->camera;
    mutex_ = CreateMutex(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, mutex_);
  }
  // Zeroes the state block (the test's API mutex put back in it) and gives
  // camera and block one mode of width x height whose region is the whole
  // mode.
  void ZeroStateWithMode(uint32_t width, uint32_t height) {
    ZtModeDescriptor mode{};
    mode.width = width;
    mode.height = height;
    mode.fields = 1;
    mode.bin_x = 1;
    RecordingFamily().descriptors = {mode};
    std::memset(state_, 0, sizeof(*state_));
    kv3API_SetApiMutex(state_, mutex_);
    state_->ModeDescriptor[0] = width;
    state_->ModeDescriptor[1] = height;
    state_->Width = width;
    state_->Height = height;
  }
  void ReleaseCamera() {
    kv3API_SetApiMutex(state_, nullptr);
    CloseHandle(mutex_);
  }

  static inline fake_usb::Scope* scope_ = nullptr;
  static inline ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
  _CAMERA* camera_ = nullptr;
  HANDLE mutex_ = nullptr;
};

}  // namespace kvtest
