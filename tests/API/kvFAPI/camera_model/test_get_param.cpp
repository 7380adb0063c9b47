// The device-level get over a model: size queries, existence, type
// conversion, rounding and the refusals.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "fake_feature_port.h"
#include "fake_model_getters.h"
#include "platform/kv_log.h"

namespace {

// Fixture for calls that go in through KvParamModel_GetParam. Each test gets a fresh model, fresh
// fakes and a cleared handle flag, because the test framework builds a new fixture object per
// test. The model stays offline until GoOnline runs.
class GetParam : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<KvApiToGentlParamModel>();
    // The existence slot runs the built-in getter instead of a fake answer, so the tests below can
    // steer it with the connection status in port_.
    getters_.UseBuiltIn(KV_GETTER_ISEXIST);
  }

  // size works both ways: it holds the capacity of value on entry and the resulting count
  // afterwards. The flag goes in by address, so a call that marks the handle invalid affects the
  // next call of the same test.
  int32_t Get(const char* name, void* value, uint64_t* size, uint32_t type) {
    return KvParamModel_GetParam(model_.get(), &invalid_handle_, name, value, size, type);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint64_t size = sizeof(*value);
    return Get(name, value, &size, kvTypeInteger);
  }
  int32_t GetFloat(const char* name, float* value) {
    uint64_t size = sizeof(*value);
    return Get(name, value, &size, kvTypeFloat);
  }
  // Both steps are needed. The online flag sends reads to the camera, and the status of 1 lets the
  // existence check pass; with status 0 the get answers KV_INVALID_HANDLE.
  void GoOnline() {
    model_->online = 1;
    port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 1);
  }

  FakeFeaturePort port_;
  FakeModelGetters getters_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
  uint8_t invalid_handle_ = 0;
};

TEST_F(GetParam, ANullValueAsksTheSizeOfTheBaseName) {
  invalid_handle_ = 1;  // no existence check on this path
  // The modifier plays no part when value is null: "exposure:whatever" gives the same 4 as
  // "exposure". The sizes are 4 for a 32-bit value, 8 for the timestamp and 4096 for a text.
  const std::pair<const char*, uint64_t> cases[] = {
      {"exposure", 4}, {"exposure:min", 4}, {"exposure:whatever", 4},
      {"timestamp", 8}, {"device_name", 4096}};
  for (const auto& [name, expected] : cases) {
    uint64_t size = 0;
    EXPECT_EQ(KV_OK, Get(name, nullptr, &size, kvTypeInteger)) << name;
    EXPECT_EQ(expected, size) << name;
  }
  uint64_t size = 0;
  // The size of this text comes from a getter slot, not from the fixed 4096, so the fake's marker
  // for that slot must come back.
  EXPECT_EQ(KV_OK, Get("device_manifest", nullptr, &size, kvTypeString));
  EXPECT_EQ(FakeModelGetters::SizeMarker(KV_GETTER_DEVICE_MANIFEST_SIZE), size);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("no_such_name", nullptr, &size, kvTypeInteger));
}

TEST_F(GetParam, SizeFormWithABufferWritesTheCountIntoIt) {
  int32_t value = -1;
  uint64_t size = sizeof(value);
  ASSERT_EQ(KV_OK, Get("exposure:req_buf_size", &value, &size, kvTypeInteger));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(4, value);
  char text[64] = {};
  size = sizeof(text);
  // This case tells the two numbers apart. The count takes 4 bytes in the buffer, while size
  // reports the 4096 that device_sn asks for; with exposure both are 4. A buffer of 64 bytes is
  // enough, since just the count is stored.
  ASSERT_EQ(KV_OK, Get("device_sn:req_buf_size", text, &size, kvTypeInteger));
  EXPECT_EQ(4096u, size);
  int32_t stored = 0;
  std::memcpy(&stored, text, sizeof(stored));
  EXPECT_EQ(4096, stored);
}

TEST_F(GetParam, SizeFormIntoABufferTooSmallForTheCountIsRefused) {
  // The count is a 4-byte integer and only 2 bytes are offered. The 0xEE filling shows that a
  // refused call leaves no partial count behind.
  uint8_t small[2] = {0xEE, 0xEE};
  uint64_t size = sizeof(small);
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, Get("exposure:req_buf_size", small, &size, kvTypeInteger));
  EXPECT_EQ(0xEE, small[0]);
  EXPECT_EQ(0xEE, small[1]);
}

TEST_F(GetParam, ArgumentChecks) {
  int32_t value = 0;
  uint64_t size = 4;
  EXPECT_EQ(KV_INVALID_ARG, KvParamModel_GetParam(nullptr, &invalid_handle_, "exposure",
                                                  &value, &size, kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, Get(nullptr, &value, &size, kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, Get("exposure", &value, nullptr, kvTypeInteger));
  // A zero capacity with a real buffer is an argument error, unlike a capacity that is merely too
  // small for the count.
  size = 0;
  EXPECT_EQ(KV_INVALID_ARG, Get("exposure", &value, &size, kvTypeInteger));
}

TEST_F(GetParam, NamesLongerThanTheNameBufferAreUnknown) {
  // Base names past the buffer (with room for the size suffix) and
  // modifiers past the buffer are refused without being copied.
  const std::string long_base(300, 'a');
  // 243 characters plus the 13 of ":req_buf_size" make 256, one more than the 255 that
  // KvSplitParamName accepts below. The name would fit alone but is refused because its size form
  // would not.
  const std::string base_without_suffix_room(243, 'b');
  const std::string long_modifier = "exposure:" + std::string(300, 'c');
  for (const std::string* name : {&long_base, &base_without_suffix_room, &long_modifier}) {
    int32_t value = 0;
    uint64_t size = sizeof(value);
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get(name->c_str(), &value, &size, kvTypeInteger));
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get(name->c_str(), nullptr, &size, kvTypeInteger));
  }
  char modifier[kKvParamNameBufferSize];
  char base[kKvParamNameBufferSize];
  const std::string fits(255, 'd');
  // A name without a colon splits into itself and the modifier ":value". With several colons the
  // first one decides, so "a:b:c" gives "a" and ":b:c".
  EXPECT_TRUE(KvSplitParamName(fits.c_str(), modifier, base));
  EXPECT_EQ(fits, base);
  EXPECT_STREQ(":value", modifier);
  EXPECT_TRUE(KvSplitParamName("a:b:c", modifier, base));
  EXPECT_STREQ("a", base);
  EXPECT_STREQ(":b:c", modifier);
  EXPECT_FALSE(KvSplitParamName(long_base.c_str(), modifier, base));
  // A failed split leaves an empty base, not a cut-off name that could match another parameter.
  EXPECT_STREQ("", base);
}

TEST_F(GetParam, OfflineAnswersTheDefaults) {
  float value = -1.0f;
  ASSERT_EQ(KV_OK, GetFloat("exposure", &value));
  EXPECT_EQ(1000.0f, value);
  ASSERT_EQ(KV_OK, GetFloat("exposure:min", &value));
  EXPECT_EQ(0.0f, value);
  ASSERT_EQ(KV_OK, GetFloat("gain", &value));
  EXPECT_EQ(0.0f, value);
  ASSERT_EQ(KV_OK, GetFloat("wb_kr", &value));
  EXPECT_EQ(1.0f, value);
  ASSERT_EQ(KV_OK, GetFloat("gammaY", &value));
  EXPECT_EQ(0.47f, value);
  int32_t exists = 0;
  ASSERT_EQ(KV_OK, GetInt("isexist", &exists));
  EXPECT_EQ(1, exists);
  // An empty read list proves that the defaults, and the existence answer too, came without asking
  // the camera.
  EXPECT_TRUE(port_.reads().empty());
}

TEST_F(GetParam, OnlineReadsTheCameraAndConvertsToTheRequestedType) {
  GoOnline();
  port_.Set<float>(0x200340, 1000000.0f);
  int32_t exposure = 0;
  ASSERT_EQ(KV_OK, GetInt("exposure", &exposure));
  EXPECT_EQ(1000000, exposure);
  char text[32] = {};
  uint64_t size = sizeof(text);
  ASSERT_EQ(KV_OK, Get("exposure", text, &size, kvTypeString));
  // The text is compared as a number, so the test does not depend on whether it is written in
  // plain or exponent form.
  EXPECT_EQ(1e6, std::stod(text));
  // Reads do not change the cache.
  EXPECT_EQ(1000.0f, model_->exposure.value);
}

TEST_F(GetParam, ExposureAskedAsIntegerIsRoundedOthersTruncated) {
  GoOnline();
  // Halves are rounded away from zero: 2500.5 gives 2501 and -2.5 gives -3, where rounding to even
  // would give 2500 and -2.
  const std::pair<float, int32_t> cases[] = {
      {2500.5f, 2501}, {2499.4f, 2499}, {-2.5f, -3}, {0.49f, 0}};
  for (const auto& [camera, expected] : cases) {
    port_.Set<float>(0x200340, camera);
    int32_t value = 0;
    ASSERT_EQ(KV_OK, GetInt("exposure", &value));
    EXPECT_EQ(expected, value) << camera;
  }
  // The rounding also covers the limits of exposure: its maximum, 8 above the value register,
  // turns 99.5 into 100. Gain below is cut from 2.7 to 2.
  port_.Set<float>(0x200348, 99.5f);
  int32_t maximum = 0;
  ASSERT_EQ(KV_OK, GetInt("exposure:max", &maximum));
  EXPECT_EQ(100, maximum);
  port_.Set<float>(0x200540, 2.7f);
  int32_t gain = 0;
  ASSERT_EQ(KV_OK, GetInt("gain", &gain));
  EXPECT_EQ(2, gain);
}

TEST_F(GetParam, SerialNumbersAreTextOnly) {
  KvModelSetText(model_->device_sn_text, "00000001");
  int32_t value = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, GetInt("device_sn", &value));
  EXPECT_EQ(KV_NOT_SUPPORTED, GetInt("device_sens_sn", &value));
  char text[32] = {};
  uint64_t size = sizeof(text);
  ASSERT_EQ(KV_OK, Get("device_sn", text, &size, kvTypeString));
  EXPECT_STREQ("00000001", text);
  // The count of a text leaves out the terminator, so a buffer needs one byte more than the
  // reported 8.
  EXPECT_EQ(8u, size);
}

TEST_F(GetParam, UnknownFormsAnswer106AndTheWorkingCount) {
  for (const char* name : {"exposure:value", "exposure:settable", "unknown_name"}) {
    int32_t value = 0;
    uint64_t size = sizeof(value);
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get(name, &value, &size, kvTypeInteger)) << name;
    // The 4 passed in comes back as 4096 even though the call failed. A caller that reuses size
    // must set it again first. A capacity above 4096, such as the 5000 below, comes back
    // unchanged.
    EXPECT_EQ(4096u, size) << name;
  }
  std::string large(5000, 'z');
  uint64_t size = large.size();
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("exposure:value", large.data(), &size, kvTypeInteger));
  EXPECT_EQ(5000u, size);
}

TEST_F(GetParam, ALargeCallerBufferIsWrittenDirectly) {
  KvModelSetText(model_->device_name_text, "Simulated camera");
  std::string buffer(5000, 'z');
  uint64_t size = buffer.size();
  ASSERT_EQ(KV_OK, Get("device_name", buffer.data(), &size, kvTypeString));
  EXPECT_EQ(16u, size);
  EXPECT_STREQ("Simulated camera", buffer.c_str());
  // The old 'z' bytes behind the text must all be gone: the 4984 bytes after the 16 characters are
  // zeroed up to the given capacity.
  EXPECT_EQ(std::string(5000 - 16, '\0'), buffer.substr(16));
}

TEST_F(GetParam, DirectTextsGetTheCallersBufferAndSize) {
  char content[64] = {};
  uint64_t size = sizeof(content);
  ASSERT_EQ(KV_OK, Get("read_file_ffs", content, &size, kvTypeString));
  // The getter must see the caller's own pointers, with no working buffer between, although 64
  // bytes is far below 4096. Its failure code also comes back unchanged.
  EXPECT_EQ(content, getters_.last_buffer);
  EXPECT_EQ(&size, getters_.last_size);
  getters_.FailSlot(KV_GETTER_LENS_COMM_DATA, KV_TIMEOUT);
  EXPECT_EQ(KV_TIMEOUT, Get("lens_comm_data", content, &size, kvTypeString));
}

TEST_F(GetParam, ADisconnectedCameraInvalidatesTheHandle) {
  GoOnline();
  port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 0);
  float value = 0.0f;
  EXPECT_EQ(KV_INVALID_HANDLE, GetFloat("gain", &value));
  EXPECT_EQ(1, invalid_handle_);
  // The flag stays, also once the camera answers again.
  port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 1);
  // The status is 1 again, so the refusal now rests on the flag alone.
  EXPECT_EQ(KV_INVALID_HANDLE, GetFloat("gain", &value));
  EXPECT_EQ(1, invalid_handle_);
}

TEST_F(GetParam, AFailedExistenceReadInvalidatesTheHandle) {
  GoOnline();
  port_.Fail(FGenTL_FID_DeviceConnectionStatus, GC_ERR_TIMEOUT);
  float value = 0.0f;
  // The timeout of the status read is not passed on; a failed existence check is reported as an
  // invalid handle.
  EXPECT_EQ(KV_INVALID_HANDLE, GetFloat("gain", &value));
  EXPECT_EQ(1, invalid_handle_);
}

TEST_F(GetParam, FailedReadReportsTheWorkingCount) {
  GoOnline();
  port_.Fail(0x200540, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  float value = 0.0f;
  uint64_t size = sizeof(value);
  EXPECT_EQ(KV_PARAM_CONDITIONALLY_NOT_AVAILABLE, Get("gain", &value, &size, kvTypeFloat));
  EXPECT_EQ(4096u, size);
}

TEST_F(GetParam, ExtendedFeatureAsFloatUsesTheFloatGetters) {
  float value = 0.0f;
  // The requested type picks the getter here: kvTypeFloat leads to the float slots, while the same
  // name asked as an integer at the end uses the plain slot.
  ASSERT_EQ(KV_OK, GetFloat("ext_feature", &value));
  EXPECT_EQ(KV_GETTER_EXT_FEATURE_FLOAT, getters_.last_slot);
  ASSERT_EQ(KV_OK, GetFloat("ext_feature:min", &value));
  EXPECT_EQ(KV_GETTER_EXT_FEATURE_FLOAT_MIN, getters_.last_slot);
  // ":inc" goes through the table's integer getter and is converted.
  ASSERT_EQ(KV_OK, GetFloat("ext_feature:inc", &value));
  EXPECT_EQ(KV_GETTER_EXT_FEATURE_INC, getters_.last_slot);
  EXPECT_EQ(static_cast<float>(FakeModelGetters::Marker(KV_GETTER_EXT_FEATURE_INC)), value);
  int32_t integer = 0;
  ASSERT_EQ(KV_OK, GetInt("ext_feature", &integer));
  EXPECT_EQ(KV_GETTER_EXT_FEATURE, getters_.last_slot);
}

TEST_F(GetParam, ReadFailureMessageSeverityFollowsTheCode) {
  // The trace level outlives the test, so it is saved here and put back at the end. The checks
  // between are non-fatal and cannot skip that step.
  const uint8_t saved = GetTraceLevel();
  SetTraceLevel(2);  // severity 1 hidden, 4 shown
  int32_t value = 0;
  ::testing::internal::CaptureStderr();
  getters_.FailSlot(KV_GETTER_WIDTH, KV_NOT_SUPPORTED);
  EXPECT_EQ(KV_NOT_SUPPORTED, GetInt("width", &value));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetInt("exposure:value", &value));
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(
                                   "kvFAPI_Device::GetParam ERROR:106 par:exposure:value\n"));
  SetTraceLevel(saved);
}

}  // namespace
