// Third-generation device count, open and close over real libusb (no
// cameras here) and over a fake USB 3.0 camera behind the USB seam.
#include <cstring>

#include <gtest/gtest.h>

#include "kvApi/kv3Setup_standin.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztApi.h"
#include "legacy/ztNeighbours_standin.h"
#include "tests/legacy/fake_usb_camera.h"

namespace {

TEST(Kv3OpenReal, EnumerationFindsNoDeviceAndOpenAnswers56) {
  uint32_t count = 7;
  ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
  EXPECT_EQ(0u, count);
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_NO_DEVICES_FOUND, kv3API_OpenDevice(0, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  EXPECT_EQ(0u, kv3API_OpenCount);
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(kZtInvalidHandle));
}

TEST(Kv3OpenReal, CountClearsAssignedSerialNumbers) {
  kv3API_DeviceSerialOverride[3] = 0x1234;
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
  EXPECT_EQ(0u, kv3API_DeviceSerialOverride[3]);
}

class Kv3OpenFake : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = scope_.Add(0x00ABCDEF, fake_usb::Scope::kKnownModel);
    uint32_t count = 0;
    ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
    ASSERT_EQ(1u, count);
  }
  void TearDown() override {
    ztSetInitializeHardwareStandIn(nullptr);
    kv3API_SetSetUpCameraStandIn(nullptr);
    EXPECT_EQ(0u, kv3API_OpenCount);
    EXPECT_FALSE(fake_usb::ShmExists(camera_));
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_FALSE(UsbEventThreadRunning());
    EXPECT_EQ(0, camera_->live_handles);
  }
  fake_usb::Scope scope_;
  fake_usb::Camera* camera_ = nullptr;
};

TEST_F(Kv3OpenFake, OpenStopsAtHardwareInitialisationAndLeavesNothing) {
  ZTDEVICEHANDLE* handle = nullptr;
  // No product record serves the fake camera: hardware initialisation
  // answers the second product lookup's code (2 for the empty serial text).
  EXPECT_EQ(2, kv3API_OpenDevice(0, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  // The global that is refused while cameras are open can change again.
  const int32_t on = 1;
  EXPECT_EQ(KV_OK, kv3API_SetParam(nullptr, "new_process_chain_enable", &on, 4, 0));
}

int32_t HardwareOk(ZTDEVICEHANDLE*) { return KV_OK; }
int32_t SetUpOk(ZTDEVICEHANDLE*, kv3API_State* state, int32_t) {
  state->Family = 5;
  return KV_OK;
}

TEST_F(Kv3OpenFake, SetUpFailureAfterHardwareIsUndoneToo) {
  ztSetInitializeHardwareStandIn(HardwareOk);
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, kv3API_OpenDevice(0, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
}

TEST_F(Kv3OpenFake, SecondOpenSharesTheStateAndCloseCountsDown) {
  ztSetInitializeHardwareStandIn(HardwareOk);
  kv3API_SetSetUpCameraStandIn(SetUpOk);
  ZTDEVICEHANDLE* first = nullptr;
  ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &first));
  EXPECT_TRUE(fake_usb::ShmExists(camera_));
  kv3API_State* state = kv3API_GetState(first);
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(1u, state->OpenCount);
  EXPECT_EQ(0x00ABCDEFu, state->SerialNumber);
  EXPECT_NE(nullptr, kv3API_GetApiMutex(state));
  EXPECT_EQ(1, kv3API_BlockIt(1, state));
  kv3API_UnblockIt(1, state);
  const uint8_t* bitmap = state->Bitmap;
  for (uint32_t offset : {8u, 12u, 16u, 32u}) {
    uint32_t word = 0;
    std::memcpy(&word, bitmap + offset, 4);
    EXPECT_EQ(1u, word) << offset;
  }
  // 51 while a camera is open.
  const int32_t off = 0;
  EXPECT_EQ(KV_CHANGE_REFUSED_WHILE_OPEN,
            kv3API_SetParam(nullptr, "new_process_chain_enable", &off, 4, 0));

  state->Exposure = 1234;
  ZTDEVICEHANDLE* second = nullptr;
  ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(2u, state->OpenCount);
  EXPECT_EQ(1234u, state->Exposure);
  EXPECT_EQ(2u, kv3API_OpenCount);

  EXPECT_EQ(KV_OK, kv3API_CloseDevice(second));
  EXPECT_EQ(1u, state->OpenCount);
  EXPECT_NE(nullptr, kv3API_GetApiMutex(state));
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(first));
}

TEST(Kv3State, TypeNamesAndOutputRules) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "1394"}, {1, "1394"}, {2, "USB2.0"}, {3, "TORRIVA"},
               {4, "unknown"}, {5, "USB3.0"}, {6, "USB3.0"}, {99, "unknown"}};
  for (const Case& c : cases) {
    char text[16] = {};
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeString;
    ASSERT_EQ(KV_OK, kv3API_GetDeviceTypeName(c.code, text, &size, &type));
    EXPECT_STREQ(c.text, text);
  }
  uint32_t size = 0;
  uint32_t type = kvTypeInteger;
  EXPECT_EQ(KV_OK, kv3API_GetDeviceTypeName(2, nullptr, &size, &type));
  EXPECT_EQ(4096u, size);

  auto state = std::make_unique<kv3API_State>();
  std::memset(state.get(), 0, sizeof(*state));
  state->OutputBitDepth = 8;
  EXPECT_EQ(1u, kv3API_BytesPerPixel(state.get()));
  state->OutputBitDepth = 9;
  EXPECT_EQ(2u, kv3API_BytesPerPixel(state.get()));
  state->ImageFormat = KV_MONO8;
  EXPECT_FALSE(kv3API_IsRgbOutput(state.get()));
  state->IsColor = 1;
  EXPECT_TRUE(kv3API_IsRgbOutput(state.get()));
  state->ImageFormat = KV_RAW16;
  EXPECT_FALSE(kv3API_IsRgbOutput(state.get()));
  state->ImageFormat = KV_RGB16_PLANAR;
  EXPECT_TRUE(kv3API_IsRgbOutput(state.get()));
  EXPECT_EQ(1, kv3API_BlockIt(0, state.get()));
  EXPECT_EQ(0, kv3API_BlockIt(1, state.get()));  // no mutex
}

}  // namespace
