// Results the third-generation API no longer drops: a current mode
// descriptor that cannot be read fails the transport format instead of
// passing for a monochrome mode; a file count that cannot be read after a
// deletion leaves the file id alone.
#include <cstdint>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "kvApi/kv3Transport.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztApi.h"
#include "legacy/ztFlashFiles.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"

namespace test_dropped_results_h2_test {
namespace {

using kvtest::RecordingFamily;

// The answer of the library for a camera table entry that is empty.
constexpr int32_t kEmptyEntry = 12;

// How the transport format is asked for; the format lands in *format.
struct FormatCase {
  const char* label;
  std::function<int32_t(ZTDEVICEHANDLE*, uint32_t* format)> ask;
};

class UnreadModeDescriptor : public ::testing::TestWithParam<FormatCase> {
 protected:
  static constexpr uint32_t kSerial = 0x00C0DE6B;

  void SetUp() override {
    scope_.Add(kSerial, fake_usb::Scope::kKnownModel, 1);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    kvtest::InstallRecordingFamily(handle_->camera);
    // A Bayer 12-bit mode, unpacked, one tap: a format the API serves.
    state_->Family = 5;
    state_->DataPacking = 0;
    state_->OutputBitDepth = 12;
    state_->Taps = 1;
    RecordingFamily().current.base.color_filter = 5;
  }
  void TearDown() override { EXPECT_EQ(KV_OK, ztUninitialize(handle_)); }

  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
};

TEST_P(UnreadModeDescriptor, FailsTheTransportFormat) {
  uint32_t format = 0xDEADBEEF;
  ASSERT_EQ(KV_OK, GetParam().ask(handle_, &format));
  EXPECT_EQ(0x01100010u, format);  // BayerGR12 while the descriptor is read

  // The camera's table has no current-descriptor entry: the read fails.
  handle_->camera->camera_ftbl.GetCurrentModeDescriptorEx = nullptr;
  format = 0xDEADBEEF;
  EXPECT_EQ(kEmptyEntry, GetParam().ask(handle_, &format));
  EXPECT_EQ(0xDEADBEEFu, format);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnreadModeDescriptor,
    ::testing::Values(
        FormatCase{"Direct",
                   [](ZTDEVICEHANDLE* handle, uint32_t* format) {
                     return GetCurrentTransportPixelFormat(handle, format);
                   }},
        FormatCase{"Parameter",
                   [](ZTDEVICEHANDLE* handle, uint32_t* format) {
                     int32_t value = 0;
                     uint32_t size = sizeof(value);
                     uint32_t type = kvTypeInteger;
                     const int32_t result = kv3API_GetParam(
                         handle, "transport_pixel_format", &value, &size, &type);
                     if (result == KV_OK) *format = static_cast<uint32_t>(value);
                     return result;
                   }}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.label; });

// A deletion on a camera whose flash files cannot be listed: the write's
// refusal is answered, and the file id is not reset on a count never read.
class UnreadFileCount : public kvtest::Kv3SetCameraSuite<0x00C0DE6C> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    kvtest::InstallRecordingFamily(camera_);
    ZeroStateWithMode(640, 480);
    state_->Family = 5;
  }
  void TearDown() override { ReleaseCamera(); }
};

TEST_F(UnreadFileCount, LeavesTheFileIdAlone) {
  std::strcpy(state_->FileBuffer, "gone.bin");
  state_->FileIndex = 7;
  uint32_t count = 0;
  const int32_t listed = kvGetFileCountFFS(handle_, &count);
  ASSERT_NE(KV_OK, listed);
  const char empty[1] = {};
  const int32_t result = kvSetParam_internal(handle_, "write_file_ffs", empty, 0, kvTypeString);
  EXPECT_NE(KV_OK, result);
  EXPECT_EQ(7u, state_->FileIndex);
}

}  // namespace
}  // namespace test_dropped_results_h2_test
