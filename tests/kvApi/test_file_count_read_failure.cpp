// Results the third-generation API no longer drops: a file count that
// cannot be read after a deletion leaves the file id alone.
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

namespace test_file_count_read_failure_test {
namespace {

using kvtest::RecordingFamily;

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
}  // namespace test_file_count_read_failure_test
