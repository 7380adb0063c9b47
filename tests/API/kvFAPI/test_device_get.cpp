// The device object's parameter read on a processing-only device: the
// 32-bit byte count in and out, the size query, and the invalid-handle flag
// of the device.
#include <cstdint>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"

namespace {

// Opens a processing-only device for each test and calls GetParam on the device object directly,
// without the public entry point. Tests prepare a read by writing the model's fields in place,
// then check the result code, the value and the byte count. The count is both input and output, so
// it carries the buffer size in and the answer out.
class DeviceGet : public ::testing::Test {
 protected:
  void SetUp() override {
    void* handle = nullptr;
    ASSERT_EQ(KV_OK, OpenProcessing(&handle));
    top_ = static_cast<kvFAPI_TopContext*>(handle);
  }
  void TearDown() override { CloseProcessing(top_); }
  kvFAPI_Device& device() { return top_->device; }

  kvFAPI_TopContext* top_ = nullptr;
};

TEST_F(DeviceGet, ReadsTheModelInTheRequestedType) {
  device().model.width.value = 1280;
  int32_t width = 0;
  uint32_t size = sizeof(width);
  ASSERT_EQ(KV_OK, device().GetParam("width", &width, &size, kvTypeInteger));
  EXPECT_EQ(1280, width);
  EXPECT_EQ(sizeof(width), size);

  char text[32] = {};
  // The count is set again before each read because the previous call may have rewritten it; here
  // it must give the room in the text buffer.
  size = sizeof(text);
  ASSERT_EQ(KV_OK, device().GetParam("width", text, &size, kvTypeString));
  EXPECT_STREQ("1280", text);
}

TEST_F(DeviceGet, ANullValueAnswersTheNeededSize) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"width", 4}, {"timestamp", 8}, {"device_sn", 4096}};
  for (const auto& [name, expected] : cases) {
    // Starting from 0 shows that the size comes from the call. The requested type is integer for
    // all three names, yet timestamp answers 8 and device_sn 4096, so the size follows the
    // parameter and not the type.
    uint32_t size = 0;
    ASSERT_EQ(KV_OK, device().GetParam(name, nullptr, &size, kvTypeInteger)) << name;
    EXPECT_EQ(expected, size) << name;
  }
}

TEST_F(DeviceGet, ANullSizeIsRefused) {
  int32_t value = 0;
  EXPECT_EQ(KV_INVALID_ARG, device().GetParam("width", &value, nullptr, kvTypeInteger));
  // A missing count is refused even in the null-value form, which has nowhere else to put its
  // answer.
  EXPECT_EQ(KV_INVALID_ARG, device().GetParam("width", nullptr, nullptr, kvTypeInteger));
}

TEST_F(DeviceGet, AnUnknownNameAnswers106AndTheWorkingCount) {
  int32_t value = 0;
  uint32_t size = sizeof(value);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM,
            device().GetParam("no_such_parameter", &value, &size, kvTypeInteger));
  // The count passed in was 4, so a failed read can still change it; callers must not reuse it as
  // their buffer size.
  EXPECT_EQ(4096u, size);
}

TEST_F(DeviceGet, AGoneCameraSetsTheDevicesInvalidHandleFlag) {
  device().model.isexist.value = 0;
  int32_t value = 0;
  uint32_t size = sizeof(value);
  EXPECT_EQ(KV_INVALID_HANDLE, device().GetParam("width", &value, &size, kvTypeInteger));
  EXPECT_EQ(1, device().invalid_handle);
  // The flag stays: later reads are refused even once the camera is back.
  device().model.isexist.value = 1;
  EXPECT_EQ(KV_INVALID_HANDLE, device().GetParam("width", &value, &size, kvTypeInteger));
}

}  // namespace
