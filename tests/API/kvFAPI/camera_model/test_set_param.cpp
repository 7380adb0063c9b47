// The device-level set over a model: argument and existence checks, name
// forms, value types and conversion, the text parameters, and the exposure
// and gain handlers.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "fake_feature_port.h"
#include "fake_model_setters.h"
#include "platform/kv_log.h"

namespace {

// Logged looks for the result as one piece, so the wording, the path and the number after Line:
// must all match, up to the newline.
std::string HandlersLine(const char* text, int line) {
  return std::string("kvAPI error: ") + text +
         " in:../API/kvFAPI/interfaces/02_mid/kvfapi_Handlers SetParam/Line:" +
         std::to_string(line) + "\n";
}

// Each test starts with an online model whose connection register reads 1, so a set gets past the
// existence check. Register writes land in port_, setter calls in setters_, and the text a set
// prints in log_.
class SetParamEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trace_ = GetTraceLevel();
    SetTraceLevel(0);
    model_ = std::make_unique<KvApiToGentlParamModel>();
    model_->online = 1;
    port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 1);
  }
  void TearDown() override { SetTraceLevel(saved_trace_); }

  // Runs one set and keeps its stderr text in place of the last one. A null model means the
  // fixture's own, so a null model argument cannot be tested through here.
  int32_t SetRaw(const char* name, const void* value, uint32_t size, uint32_t type,
                 KvApiToGentlParamModel* model = nullptr, bool with_size = true) {
    ::testing::internal::CaptureStderr();
    // The same invalid_ is passed each time and is not reset, so once a set raises it, later sets
    // of the same test see it raised.
    const int32_t result = KvParamModel_SetParam(
        model != nullptr ? model : model_.get(), &invalid_, name, value,
        with_size ? &size : nullptr, type);
    log_ = ::testing::internal::GetCapturedStderr();
    return result;
  }
  int32_t SetInt(const char* name, int32_t value, uint32_t type = kvTypeInteger) {
    return SetRaw(name, &value, sizeof(value), type);
  }
  int32_t SetFloat(const char* name, float value) {
    return SetRaw(name, &value, sizeof(value), kvTypeFloat);
  }
  int32_t SetText(const char* name, const char* text, uint32_t type = kvTypeString) {
    // The terminating zero is counted: "abc" goes in as 4 bytes.
    return SetRaw(name, text, static_cast<uint32_t>(std::strlen(text) + 1), type);
  }
  bool Logged(const std::string& text) const {
    return log_.find(text) != std::string::npos;
  }

  FakeFeaturePort port_;
  FakeModelSetters setters_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
  uint8_t invalid_ = 0;
  std::string log_;
  uint8_t saved_trace_ = 2;
};

// The checks for name, value and size each log their own message, and a refused call leaves the
// port untouched. The null model is passed directly because SetRaw would swap it for the fixture's
// model.
TEST_F(SetParamEntry, MissingArgumentsAreRefusedWithTheirLines) {
  int32_t value = 1;
  EXPECT_EQ(KV_INVALID_ARG, KvParamModel_SetParam(nullptr, &invalid_, "gain_selector",
                                                  &value, nullptr, kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, SetRaw(nullptr, &value, 4, kvTypeInteger));
  EXPECT_TRUE(Logged(HandlersLine("kv_param_name is NULL", 140)));
  EXPECT_EQ(KV_INVALID_ARG, SetRaw("gain_selector", nullptr, 4, kvTypeInteger));
  EXPECT_TRUE(Logged(HandlersLine("value is NULL", 151)));
  EXPECT_EQ(KV_INVALID_ARG,
            SetRaw("gain_selector", &value, 4, kvTypeInteger, nullptr, false));
  EXPECT_TRUE(Logged(HandlersLine("value_size is NULL", 152)));
  EXPECT_TRUE(port_.writes().empty());
  // write_file_ffs passes without a value and reaches its text setter.
  EXPECT_EQ(KV_OK, SetRaw("write_file_ffs", nullptr, 0, kvTypeString, nullptr, false));
  ASSERT_EQ(1u, setters_.string_calls.size());
  // The 2 is the text setter's index, which is the position of write_file_ffs in the name list of
  // the text parameter test below.
  EXPECT_EQ(2, setters_.string_calls[0].first);
}

// The first refusal raises invalid_. From then on the flag alone refuses, with a different
// message, even though the register reads 1 again and even for a settable query that would change
// nothing.
TEST_F(SetParamEntry, AGoneCameraRefusesEverySetFromThenOn) {
  port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 0);
  EXPECT_EQ(KV_INVALID_HANDLE, SetInt("gain_selector", 1));
  EXPECT_TRUE(Logged("SetParam Error: Device has been disconnected\n"));
  EXPECT_EQ(1, invalid_);
  port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 1);
  EXPECT_EQ(KV_INVALID_HANDLE, SetInt("gain_selector", 1));
  EXPECT_TRUE(Logged("SetParam Error: aborted because Invalid Handle event was reported\n"));
  EXPECT_EQ(KV_INVALID_HANDLE, SetInt("exposure:settable", 1));
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_EQ(1, invalid_);
}

TEST_F(SetParamEntry, AFailedExistenceReadCountsAsGone) {
  port_.Fail(FGenTL_FID_DeviceConnectionStatus, GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(KV_INVALID_HANDLE, SetInt("gain_selector", 1));
  EXPECT_TRUE(Logged("kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
                     "KvApiToGentlParamModel GetExist_Handler/Line:135\n"));
  EXPECT_TRUE(Logged("KvApiToGentlParamModel-gen GetExist/Line:14814\n"));
  EXPECT_TRUE(Logged("SetParam Error: Device has been disconnected\n"));
  EXPECT_EQ(1, invalid_);
  // Offline the cached record answers.
  auto offline = std::make_unique<KvApiToGentlParamModel>();
  // A flag of its own, since invalid_ is already 1 here and would cause the refusal by itself.
  uint8_t flag = 0;
  int32_t value = 1;
  uint32_t size = 4;
  offline->isexist.value = 0;
  EXPECT_EQ(KV_INVALID_HANDLE, KvParamModel_SetParam(offline.get(), &flag, "gain_selector",
                                                     &value, &size, kvTypeInteger));
  EXPECT_EQ(1, flag);
}

TEST_F(SetParamEntry, TypesOutsideIntegerFloatTextAnd64BitGive103) {
  for (uint32_t type : {3u, 4u, 5u, 7u}) {
    EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("gain_selector", 1, type)) << type;
    EXPECT_TRUE(Logged(
        "kvAPI error: Unsupported parameter type\n in:../API/kvFAPI/interfaces/02_mid/"
        "kvfapi_Handlers SetParam/Line:180\n"));
  }
  EXPECT_TRUE(port_.writes().empty());
  // Type 6: the low 32 bits reach integer routes.
  const int64_t wide = (int64_t{5} << 32) | 3;
  // The value is 5 * 4294967296 + 3 = 21474836483; the upper half, 5, is dropped without an error
  // and 3 is stored.
  EXPECT_EQ(KV_OK, SetRaw("gain_selector", &wide, 8, kvTypeInteger64));
  EXPECT_EQ(3, model_->gain_selector.value);
}

TEST_F(SetParamEntry, ValueFormsFollowTheRouteNotTheCallerType) {
  // Text into a float route.
  EXPECT_EQ(KV_OK, SetText("exposure", "1500"));
  EXPECT_EQ(1500.0f, model_->exposure.value);
  // Integer into a float route, float into an integer route.
  EXPECT_EQ(KV_OK, SetInt("exposure", 2000));
  EXPECT_EQ(2000.0f, model_->exposure.value);
  EXPECT_EQ(KV_OK, SetFloat("gain_selector", 4.0f));
  EXPECT_EQ(4, model_->gain_selector.value);
  // A byte count of 0 applies 0.
  int32_t value = 9;
  // Size 0 is a case of its own: the 9 is ignored and the set succeeds with 0, while a size that
  // is merely wrong is refused, as the next test shows.
  EXPECT_EQ(KV_OK, SetRaw("gain_selector", &value, 0, kvTypeInteger));
  EXPECT_EQ(0, model_->gain_selector.value);
}

TEST_F(SetParamEntry, AValueOfTheWrongSizeIsRefusedNotAppliedAsZero) {
  model_->gain_selector.value = 2;
  const int16_t small = 3;
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, SetRaw("gain_selector", &small, 2, kvTypeInteger));
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, SetRaw("exposure", &small, 2, kvTypeFloat));
  const int32_t narrow = 3;
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, SetRaw("gain_selector", &narrow, 4, kvTypeInteger64));
  EXPECT_EQ(2, model_->gain_selector.value);
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_TRUE(setters_.setter_calls.empty());
}

TEST_F(SetParamEntry, NamesLongerThanTheNameBuffersAreRefused) {
  // 300 characters are too many for either half of the name, while a 200-character modifier still
  // fits. A long name is refused rather than cut, since a cut one could match a real parameter.
  const std::string long_base(300, 'a');
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt(long_base.c_str(), 1));
  const std::string long_modifier = "gain_selector:" + std::string(300, 'm');
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt(long_modifier.c_str(), 1));
  const std::string fits = "gain_selector:" + std::string(200, 'm');
  EXPECT_EQ(KV_OK, SetInt(fits.c_str(), 6));
  EXPECT_EQ(6, model_->gain_selector.value);
}

TEST_F(SetParamEntry, ModifiersOtherThanSettableSetTheBaseName) {
  // The base name ends at the first colon, so exposure:a:b sets exposure too. The record holds 321
  // from the first round on, so in later rounds the single setter call is what proves the set.
  for (const char* name : {"exposure:min", "exposure:direct_update", "exposure:value",
                           "exposure:a:b"}) {
    setters_.Clear();
    EXPECT_EQ(KV_OK, SetFloat(name, 321.0f)) << name;
    ASSERT_EQ(1u, setters_.setter_calls.size()) << name;
    EXPECT_EQ(KV_SETTER_EXPOSURE, setters_.setter_calls[0].slot);
    EXPECT_EQ(321.0f, model_->exposure.value);
  }
  // ":settable" only as the exact modifier of a numeric entry.
  setters_.Clear();
  model_->exposure.value = 1.0f;
  EXPECT_EQ(KV_OK, SetFloat("exposure:settable", 99.0f));
  EXPECT_EQ(KV_OK, SetFloat("gain:settable", 99.0f));
  EXPECT_TRUE(setters_.setter_calls.empty());
  EXPECT_EQ(1.0f, model_->exposure.value);
  EXPECT_EQ(KV_OK, SetFloat("exposure:settablex", 5.0f));
  EXPECT_EQ(5.0f, model_->exposure.value);
}

TEST_F(SetParamEntry, UnknownNamesGive106) {
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("no_such_parameter", 1));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("Exposure", 1));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("no_such_parameter:settable", 1));
  EXPECT_EQ("", log_);
}

// The position in names is also the index the fake setter records, and lines holds the number
// logged when that setter fails, so the two arrays must keep the same order and length.
TEST_F(SetParamEntry, TextParametersTakeTheCallerBytesByBaseName) {
  const char* const names[] = {"kvapi_context_list", "ffs_file_name", "write_file_ffs",
                               "device_user_id", "lens_comm_data",
                               "ffc_flat_field_file_name", "ffc_dark_field_file_name",
                               "input_cms_profile", "output_cms_profile",
                               "sens_defects_corr_list_content",
                               "device_unit_register_selector_name"};
  const int lines[] = {221, 228, 236, 243, 250, 257, 264, 271, 278, 285, 292};
  for (int index = 0; index < 11; ++index) {
    setters_.Clear();
    EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt(names[index], 1)) << names[index];
    EXPECT_EQ("", log_);
    EXPECT_TRUE(setters_.string_calls.empty());
    const std::string with_modifier = std::string(names[index]) + ":settable";
    // For text parameters the modifier is dropped, settable included: this is a real set and the
    // setter is called.
    EXPECT_EQ(KV_OK, SetText(with_modifier.c_str(), "abc"));
    ASSERT_EQ(1u, setters_.string_calls.size());
    EXPECT_EQ(index, setters_.string_calls[0].first);
    EXPECT_EQ(std::string("abc", 4), setters_.string_calls[0].second);
    setters_.FailString(static_cast<uint16_t>(index), 33);
    EXPECT_EQ(33, SetText(names[index], "x"));
    EXPECT_TRUE(Logged("kvfapi_Handlers SetParam/Line:" + std::to_string(lines[index]) + "\n"));
  }
}

// ---- exposure and gain on the built-in setters ----

class ExposureHandlers : public SetParamEntry {
 protected:
  void SetUp() override {
    SetParamEntry::SetUp();
    // Swaps the recording setters for the built-in ones, so exposure and gain now reach port_ and
    // the frame contexts.
    KvModelSetters_Install(nullptr);
    // A frame context takes its gain and mode id from the camera, so both registers need a value
    // before the first set.
    port_.Set<float>(FGenTL_FID_Gain, 2.0f);
    port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, 41);
  }
};

TEST_F(ExposureHandlers, OnlineWritesTheCameraAndRecordsAFrameContext) {
  EXPECT_EQ(KV_OK, SetFloat("exposure", 20000.0f));
  ASSERT_FALSE(port_.writes().empty());
  EXPECT_EQ(FGenTL_FID_ExposureTime, port_.writes()[0].first);
  EXPECT_EQ(20000.0f, model_->exposure.value);
  // The index names the next entry to fill: after one update it is 1 and the data is in entry 0.
  EXPECT_EQ(1u, model_->frame_context_index_);
  EXPECT_EQ(41u, model_->frame_context_[0].mode_id);
  EXPECT_EQ(20000.0f, model_->frame_context_[0].exposure);
  EXPECT_EQ(2.0f, model_->frame_context_[0].gain);
  EXPECT_EQ(KV_OK, SetFloat("gain", 3.0f));
  EXPECT_EQ(3.0f, model_->gain.value);
  EXPECT_EQ(3.0f, model_->frame_context_[1].gain);
}

TEST_F(ExposureHandlers, AFailedWriteKeepsTheCacheAndLogsTheSetterLines) {
  model_->exposure.value = 10.0f;
  // The port's GC_ERR_NOT_AVAILABLE reaches the caller as KV_NOT_SUPPORTED. Neither the cached
  // value nor the ring moves, since both follow a successful write.
  port_.Fail(FGenTL_FID_ExposureTime, GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(KV_NOT_SUPPORTED, SetFloat("exposure", 20000.0f));
  EXPECT_EQ(10.0f, model_->exposure.value);
  EXPECT_EQ(0u, model_->frame_context_index_);
  EXPECT_TRUE(Logged("KvApiToGentlParamModel-gen SetExposureTime_Handler/Line:0\n"));
  EXPECT_TRUE(Logged("KvApiToGentlParamModel-gen SetExposureTime/Line:0\n"));
  EXPECT_TRUE(Logged("kvfapi_Handlers_Setters.gen SetParam/Line:15\n"));
}

TEST_F(ExposureHandlers, TheRingWrapsAfter256UpdatesAndOverwritesItsOldestEntry) {
  // Updates 0 to 255 fill the ring and number 256 lands on entry 0 again, with mode id 1000 + 256
  // = 1256 and exposure 100 + 256 = 356. Entry 1 still holds update 1, mode id 1001.
  for (uint32_t i = 0; i < 257; ++i) {
    port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, 1000 + i);
    ASSERT_EQ(KV_OK, SetFloat("exposure", 100.0f + static_cast<float>(i))) << i;
  }
  EXPECT_EQ(1u, model_->frame_context_index_);
  EXPECT_EQ(1256u, model_->frame_context_[0].mode_id);
  EXPECT_EQ(356.0f, model_->frame_context_[0].exposure);
  EXPECT_EQ(1001u, model_->frame_context_[1].mode_id);
  FrameContext found{};
  EXPECT_EQ(KV_ERRORCAMCONTEXT, model_->GetFrameContext(1000, &found));
  EXPECT_EQ(KV_OK, model_->GetFrameContext(1256, &found));
  EXPECT_EQ(356.0f, found.exposure);
}

// Entries 0, 1 and 2 get mode ids 5, 6 and 5 with exposures 10, 20 and 30. A lookup of 5 gives 10,
// from the lower index, not the latest 30.
TEST_F(ExposureHandlers, ALookupTakesTheLowestIndexOfARepeatedModeId) {
  port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, 5);
  ASSERT_EQ(KV_OK, SetFloat("exposure", 10.0f));
  port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, 6);
  ASSERT_EQ(KV_OK, SetFloat("exposure", 20.0f));
  port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, 5);
  ASSERT_EQ(KV_OK, SetFloat("exposure", 30.0f));
  FrameContext found{77, 1.0f, 1.0f};
  ASSERT_EQ(KV_OK, model_->GetFrameContext(5, &found));
  EXPECT_EQ(10.0f, found.exposure);
  // A successful lookup also leaves its result in the model, so it is not a pure read.
  EXPECT_EQ(10.0f, model_->current_frame_context_.exposure);
  // Never-written entries carry mode id 0; an unknown id leaves the output.
  found = {77, 1.0f, 1.0f};
  EXPECT_EQ(KV_OK, model_->GetFrameContext(0, &found));
  EXPECT_EQ(0.0f, found.exposure);
  found = {77, 1.0f, 1.0f};
  EXPECT_EQ(KV_ERRORCAMCONTEXT, model_->GetFrameContext(99, &found));
  EXPECT_EQ(77u, found.mode_id);
}

TEST_F(ExposureHandlers, LookupsNeverSeeHalfAnUpdate) {
  // One thread records entries whose exposure is ten times their mode id
  // while another looks them up: every entry found is whole.
  std::atomic<bool> done{false};
  // Only this thread changes the port, and it sets both values before the update, so each recorded
  // pair is consistent; a mixed pair could only come from the ring itself.
  std::thread writer([&] {
    for (uint32_t i = 1; i <= 2000; ++i) {
      port_.Set<float>(FGenTL_FID_ExposureTime, static_cast<float>(i * 10));
      port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, i);
      model_->UpdateFrameContext(false);
    }
    done.store(true);
  });
  while (!done.load()) {
    // Samples ids 1, 98, 195 and so on up to 1941. A miss is fine: the id may not be recorded yet,
    // or may already be overwritten, since the ring holds 256 entries.
    for (uint32_t id = 1; id <= 2000; id += 97) {
      FrameContext found{};
      if (model_->GetFrameContext(id, &found) == KV_OK) {
        ASSERT_EQ(static_cast<float>(id * 10), found.exposure) << id;
      }
    }
  }
  // The index is read directly below, so the writer has to be finished first. 2000 updates leave
  // it at 2000 - 7 * 256 = 208.
  writer.join();
  // No two updates took the same index.
  EXPECT_EQ(2000u % 256u, model_->frame_context_index_);
}

// Offline a set is done once the cache holds the value: there is no register write, and no frame
// context is recorded.
TEST_F(ExposureHandlers, OfflineOnlyCaches) {
  model_->online = 0;
  EXPECT_EQ(KV_OK, SetFloat("exposure", 500.0f));
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_EQ(500.0f, model_->exposure.value);
  EXPECT_EQ(0u, model_->frame_context_index_);
}

}  // namespace
