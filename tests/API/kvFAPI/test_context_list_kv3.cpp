// "kvapi_context_list" of a third-generation camera (a legacy camera on the
// fake USB bus, its handle marked as the third-generation enumerator marks
// it): the export over the camera's last image record, whose size word is
// set to a whole record first, with the size form answered in the size and
// in the value buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztApi.h"
#include "platform/kv_log.h"
#include "tests/legacy/fake_usb_camera.h"

namespace {

constexpr uint32_t kSerial = 0x00C0FFEE;
constexpr uint32_t kRecordSize = 312;

uint32_t Word(const uint8_t* bytes) {
  uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

class ContextListKv3 : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    scope_.Add(kSerial, fake_usb::Scope::kKnownModel);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    EAL_DeviceEnumerator::SetAPIMagic(handle_, kApiMagicKv3Api);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    TraceLevel = saved_level_;
  }
  // The byte place of an image row of the context table.
  static int32_t ImageFieldOffset(const char* name) {
    kvApiParametersContextRow row{};
    for (int32_t i = 0; kvApiParametersContext_GetRow(nullptr, i, &row); ++i) {
      if (row.domain == kvApiImg && std::strcmp(row.name, name) == 0) return row.offset;
    }
    return -1;
  }
  const KV_IMG* LastImage() const { return reinterpret_cast<const KV_IMG*>(state_->LastImage); }

  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(ContextListKv3, ExportsTheLastImageRecordAsAWholeRecord) {
  std::memset(state_->LastImage, 0, sizeof(state_->LastImage));
  const int32_t width_offset = ImageFieldOffset("ActiveAreaWidth");
  ASSERT_GE(width_offset, 0);
  const uint32_t width = 800;
  std::memcpy(state_->LastImage + width_offset, &width, sizeof(width));

  // The size form: the record's size word is set, and the export's size
  // comes back in the size and in the value buffer.
  uint32_t answered = 0;
  uint32_t size = sizeof(answered);
  uint32_t type = kvTypeInteger;
  const int32_t result =
      kv3API_GetParam(handle_, "kvapi_context_list:req_buf_size", &answered, &size, &type);
  EXPECT_EQ(kRecordSize, Word(state_->LastImage));
  uint32_t expected_size = 0;
  ASSERT_EQ(kvParametersContextListExport(handle_, nullptr, &expected_size, LastImage()), result);
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(expected_size, size);
  EXPECT_EQ(expected_size, answered);

  // The text in a buffer of that size.
  std::vector<char> text(size, 'x');
  type = kvTypeString;
  ASSERT_EQ(KV_OK, kv3API_GetParam(handle_, "kvapi_context_list", text.data(), &size, &type));
  const std::string exported(text.data());
  EXPECT_EQ(exported.size() + 100, size);
  EXPECT_NE(std::string::npos, exported.find("kvApiImg:ActiveAreaWidth=800\n")) << exported;
  EXPECT_EQ(0u, exported.find("kvApiPar:wb_kr=")) << exported;
}

TEST_F(ContextListKv3, TheTextIsReadOnlyAsAText) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, kv3API_GetParam(handle_, "kvapi_context_list", &value, &size, &type));
  // A buffer smaller than the text: the export's answer and the size it
  // needs.
  char small[16] = {};
  size = sizeof(small);
  type = kvTypeString;
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL,
            kv3API_GetParam(handle_, "kvapi_context_list", small, &size, &type));
  EXPECT_GT(size, sizeof(small));
}

}  // namespace
