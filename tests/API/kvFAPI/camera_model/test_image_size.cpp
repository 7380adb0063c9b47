// Image width and height with their limits, read through the device-level
// get and the built-in getter table: cached records offline, the camera's
// size registers online, failures returned with the getter's message.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "fake_feature_port.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kConnectionStatus = 0x271520;
constexpr uint32_t kWidthRegister = 0x200210;
constexpr uint32_t kHeightRegister = 0x200220;

struct SizeForm {
  const char* name;
  uint32_t address;  // register read while online
};

const SizeForm kForms[] = {
    {"width", kWidthRegister},         {"width:min", kWidthRegister + 4},
    {"width:max", kWidthRegister + 8}, {"width:inc", kWidthRegister + 0xC},
    {"height", kHeightRegister},       {"height:min", kHeightRegister + 4},
    {"height:max", kHeightRegister + 8}, {"height:inc", kHeightRegister + 0xC},
};

class ImageSize : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<KvApiToGentlParamModel>();
    model_->width = {640, 16, 4096, 8};
    model_->height = {480, 2, 3072, 4};
  }

  int32_t GetInt(const char* name, int32_t* value) {
    uint64_t size = sizeof(*value);
    return KvParamModel_GetParam(model_.get(), &invalid_handle_, name, value,
                                 &size, kvTypeInteger);
  }
  void GoOnline() {
    model_->online = 1;
    port_.Set<int32_t>(kConnectionStatus, 1);
  }

  FakeFeaturePort port_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
  uint8_t invalid_handle_ = 0;
};

TEST_F(ImageSize, OfflineAnswersTheCachedRecordUndivided) {
  const std::pair<const char*, int32_t> cases[] = {
      {"width", 640},      {"width:min", 16},   {"width:max", 4096},
      {"width:inc", 8},    {"height", 480},     {"height:min", 2},
      {"height:max", 3072}, {"height:inc", 4}};
  for (const auto& [name, expected] : cases) {
    int32_t value = -1;
    ASSERT_EQ(KV_OK, GetInt(name, &value)) << name;
    EXPECT_EQ(expected, value) << name;
  }
  EXPECT_TRUE(port_.reads().empty());
}

TEST_F(ImageSize, OnlineEachFormReadsItsOwnRegister) {
  GoOnline();
  int32_t marker = 1000;
  for (const SizeForm& form : kForms) {
    port_.Set<int32_t>(form.address, ++marker);
  }
  marker = 1000;
  for (const SizeForm& form : kForms) {
    port_.ClearReads();
    int32_t value = -1;
    ASSERT_EQ(KV_OK, GetInt(form.name, &value)) << form.name;
    EXPECT_EQ(++marker, value) << form.name;
    ASSERT_FALSE(port_.reads().empty());
    EXPECT_EQ(form.address, port_.reads().back().first) << form.name;
    EXPECT_EQ(sizeof(int32_t), port_.reads().back().second) << form.name;
  }
  // Reads leave the cache as it was.
  EXPECT_EQ(640, model_->width.value);
  EXPECT_EQ(3072, model_->height.maximum);
}

TEST_F(ImageSize, OnlineValueCanBeAskedInAnotherType) {
  GoOnline();
  port_.Set<int32_t>(kWidthRegister, 1024);
  float value = 0.0f;
  uint64_t size = sizeof(value);
  ASSERT_EQ(KV_OK, KvParamModel_GetParam(model_.get(), &invalid_handle_,
                                         "width", &value, &size, kvTypeFloat));
  EXPECT_EQ(1024.0f, value);
}

TEST_F(ImageSize, ARegisterFailureIsReturnedWithTheGettersMessage) {
  GoOnline();
  const struct {
    const char* name;
    uint32_t address;
    const char* where;
  } cases[] = {
      {"width", kWidthRegister, "GetWidth/Line:1130"},
      {"width:max", kWidthRegister + 8, "GetWidth_Max/Line:1143"},
      {"width:min", kWidthRegister + 4, "GetWidth_Min/Line:1188"},
      {"width:inc", kWidthRegister + 0xC, "GetWidth_Inc/Line:1200"},
      {"height", kHeightRegister, "GetHeight/Line:1268"},
      {"height:max", kHeightRegister + 8, "GetHeight_Max/Line:1281"},
      {"height:min", kHeightRegister + 4, "GetHeight_Min/Line:1326"},
      {"height:inc", kHeightRegister + 0xC, "GetHeight_Inc/Line:1338"},
  };
  const int32_t expected = GenTLCodeToKvApi(GC_ERR_IO);
  ASSERT_NE(KV_OK, expected);
  const uint8_t saved = GetTraceLevel();
  SetTraceLevel(0);
  for (const auto& c : cases) {
    port_.ClearFailures();
    port_.Fail(c.address, GC_ERR_IO);
    int32_t value = 0;
    ::testing::internal::CaptureStderr();
    const int32_t result = GetInt(c.name, &value);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(expected, result) << c.name;
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
                       "KvApiToGentlParamModel " + std::string(c.where) + "\n"))
        << c.name << "\n" << log;
  }
  SetTraceLevel(saved);
  // A failed read of one form does not touch the others.
  port_.ClearFailures();
  port_.Set<int32_t>(kWidthRegister, 800);
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("width", &value));
  EXPECT_EQ(800, value);
  EXPECT_EQ(0, invalid_handle_);
}

TEST_F(ImageSize, WithoutAResizerBothFactorsAreOne) {
  uint32_t factor = 0;
  ASSERT_EQ(KV_OK, model_->GetHorizontalResizeFactor(&factor));
  EXPECT_EQ(1u, factor);
  factor = 0;
  ASSERT_EQ(KV_OK, model_->GetVerticalResizeFactor(&factor));
  EXPECT_EQ(1u, factor);
}

}  // namespace
