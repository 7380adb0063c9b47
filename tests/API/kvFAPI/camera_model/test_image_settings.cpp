// Colour management, black level, lens texts, trigger delay, processing
// engine and the parameter-context list's guards through the device-level
// set and get of a model over the fake port, with the colour-management
// stage a test puts in the model's chain.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "fake_feature_port.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

// Sets and reads one parameter at a time by name on a camera model wired to a fake feature port.
// It then compares the returned code, the model's cached record, the bytes the port recorded and
// the text that was logged. Offline sets are expected to stop at the cache, so a test calls
// GoOnline before it looks for a camera write. Camera answers and failures are programmed on the
// port before the call that meets them. Null checks are tested through the exact message naming
// the missing pointer and the method that noticed it.
constexpr uint32_t kLensCommData = 0x271960;
constexpr uint32_t kLensModelName = 0x275970;
constexpr uint32_t kLensSerialNumber = 0x275980;
constexpr uint32_t kTriggerDelay = 0x272410;
constexpr uint32_t kTriggerDelayMin = 0x272414;
constexpr uint32_t kTriggerDelayMax = 0x272418;

// Builds the whole message, line end included, so that a find on it matches only this variable in
// this method. The two spaces before "in:" and the line number 0 belong to the expected text.
std::string NullVariable(const std::string& variable, const std::string& handler) {
  return "kvAPI error: variable:" + variable +
         " is null  in:../API/kvFAPI/camera_model/KvApiToGentlParamModel " + handler +
         "/Line:0\n";
}

class ImageSettingsModel : public modeltest::ModelFixture {
 protected:
  // Runs before each test of this fixture. The body calls no base SetUp, so preparation placed in
  // one would not run here.
  void SetUp() override { KvModelSetters_Install(nullptr); }

  // The colour-management stage, switched on so that a test sees it go off.
  ImageProcessor* CmsStage() {
    // EXPECT is used because a fatal ASSERT needs a function returning void. A missing stage
    // therefore still returns null to the caller, after the failure is recorded.
    ImageProcessor* stage = AddProcessor(KVP_PROC_TYPE_CMS);
    EXPECT_NE(nullptr, stage);
    if (stage != nullptr) stage->SetExecutionEnabled(true);
    return stage;
  }
  // A text read of the device-level get into a buffer of capacity bytes.
  int32_t GetText(const char* name, char* buffer, uint64_t capacity, uint64_t* size = nullptr) {
    // The count goes in as the buffer's capacity and comes back as the getter left it. It is
    // handed on even when the call failed, which lets a size query run with a null buffer and
    // capacity 0.
    uint64_t count = capacity;
    const int32_t result = KvParamModel_GetParam(model_.get(), &invalid_handle_, name, buffer,
                                                 &count, kvTypeString);
    if (size != nullptr) *size = count;
    return result;
  }
  // The address of the local copy is passed, so a size of 0 arrives as a valid pointer to 0 and
  // not as a null pointer.
  int32_t SetBytes(const char* name, const void* bytes, uint32_t size) {
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, bytes, &size, kvTypeString);
  }
  // The bytes last written to an address.
  std::vector<uint8_t> LastWrite(uint32_t address) const {
    // Later matches overwrite earlier ones, so the newest write wins. The result is empty when the
    // address was never written, so check the size before reading from it.
    std::vector<uint8_t> bytes;
    for (const auto& [where, written] : port_.writes()) {
      if (where == address) bytes = written;
    }
    return bytes;
  }
};

// ---- apply_cms ----

TEST_F(ImageSettingsModel, ColourManagementFollowsBitZeroOnAColourCamera) {
  ImageProcessor* cms = CmsStage();
  GoOnline();
  // The Bayer format is what makes this a colour camera; with kMono8 the same set is refused in
  // the next test.
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kBayerRG8);
  // The stage starts enabled, so 0 comes first to show a real change, and 1 then has to switch it
  // back on.
  ASSERT_EQ(KV_OK, SetInt("apply_cms", 0));
  EXPECT_EQ(0, cms->execution_enabled);
  EXPECT_EQ(0, model_->apply_cms.value);
  ASSERT_EQ(KV_OK, SetInt("apply_cms", 1));
  EXPECT_EQ(1, cms->execution_enabled);
  EXPECT_EQ(1, model_->apply_cms.value);
  int32_t read = -1;
  ASSERT_EQ(KV_OK, GetInt("apply_cms", &read));
  EXPECT_EQ(1, read);
}

TEST_F(ImageSettingsModel, ColourManagementWithoutColourIsRefusedWithTheStageOff) {
  struct Case {
    // The second row keeps a colour format in the port but leaves the model offline, which shows
    // that the format alone is not enough.
    const char* label;
    bool online;
    uint32_t pixel_format;
  } cases[] = {{"monochrome camera", true, kMono8},
               {"offline colour camera", false, kBayerRG8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each round needs a fresh, enabled stage. The one from the round before was already switched
    // off and would hide a missing switch.
    chain_.RemoveAllProcessors();
    ImageProcessor* cms = CmsStage();
    // Cleared here because the first row went online and the second must not inherit that.
    model_->online = 0;
    if (c.online) GoOnline();
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, c.pixel_format);
    model_->apply_cms.value = 0;
    // The refusal still has an effect: the stage goes from enabled to disabled while the cached
    // value stays 0.
    EXPECT_EQ(KV_INVALID_ARG, SetInt("apply_cms", 1));
    EXPECT_EQ(0, cms->execution_enabled);
    EXPECT_EQ(0, model_->apply_cms.value);
  }
}

TEST_F(ImageSettingsModel, ColourManagementRefusalsBeforeTheStageIsTouched) {
  // Without the stage: 60 and its message.
  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kBayerRG8);
  std::string log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("apply_cms", 1)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetColorManagementApply_Handler - Error: Couldn't "
                     "get processor\n"));
  EXPECT_EQ(0, model_->apply_cms.value);

  // Out of the record's range: refused before the handler runs.
  ImageProcessor* cms = CmsStage();
  // The range check is the record's 0 to 1, so 2 is stopped there and the stage keeps the enabled
  // state CmsStage gave it.
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("apply_cms", 2)); });
  EXPECT_NE(std::string::npos,
            log.find("kvSetParam Error: parameter apply_cms value 2 is out of range (0:1)\n"));
  EXPECT_EQ(1, cms->execution_enabled);

  // The camera's pixel format cannot be read: its code, nothing switched.
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  // The expected code comes from the translation function, so the test holds whatever number the
  // mapping yields.
  const int32_t expected = GenTLCodeToKvApi(GC_ERR_IO);
  // A set of 0 would disable the stage. Its flag staying 1 shows that the format is read before
  // anything is switched.
  log = Logged([&] { EXPECT_EQ(expected, SetInt("apply_cms", 0)); });
  EXPECT_NE(std::string::npos, log.find(modeltest::ModelLine("SetColorManagementApply_Handler/Line:0")));
  EXPECT_EQ(1, cms->execution_enabled);
}

// ---- image_black_level ----

TEST_F(ImageSettingsModel, BlackLevelIsCachedAndReadOnlyWithAProducerAndCalContext) {
  // The set needs no producer context, although the read below does. It ends in the cache, with no
  // write to the port.
  ASSERT_EQ(KV_OK, SetInt("image_black_level", 77));
  EXPECT_EQ(77, model_->image_black_level.value);
  EXPECT_TRUE(port_.writes().empty());

  int32_t read = -1;
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, GetInt("image_black_level", &read)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("gentl_.ctx_", "GetImageBlackLevel")));

  // The context now exists but its CAL pointer is null, so the read gets past the first check and
  // fails on the second, which names a different variable.
  fgentl_context_t producer{};
  model_->gentl_.ctx_ = &producer;
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, GetInt("image_black_level", &read)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("gentl_.ctx_->cal", "GetImageBlackLevel")));

  // With its CAL context the read answers the cached value, unless the
  // context marks the camera's black level as unreported.
  auto cal = std::make_unique<CAL_Context>();
  // Only a raw pointer is stored. The unique_ptr keeps ownership and has to outlive the reads made
  // through it.
  producer.cal_ctx = cal.get();
  ASSERT_EQ(KV_OK, GetInt("image_black_level", &read));
  EXPECT_EQ(77, read);
  cal->image_black_level_unsupported = 1;
  EXPECT_EQ(KV_NOT_SUPPORTED, GetInt("image_black_level", &read));
  cal->image_black_level_unsupported = 0;
  ASSERT_EQ(KV_OK, SetInt("image_black_level", 12));
  ASSERT_EQ(KV_OK, GetInt("image_black_level", &read));
  EXPECT_EQ(12, read);
  // The producer is a local object, so its address is taken out of the model before it goes out of
  // scope. The limit reads that follow thus also show that they need no context.
  model_->gentl_.ctx_ = nullptr;

  // The limits come from the record.
  model_->image_black_level = {77, 3, 4000, 2};
  int32_t limit = -1;
  ASSERT_EQ(KV_OK, GetInt("image_black_level:max", &limit));
  EXPECT_EQ(4000, limit);
  ASSERT_EQ(KV_OK, GetInt("image_black_level:min", &limit));
  EXPECT_EQ(3, limit);
  ASSERT_EQ(KV_OK, GetInt("image_black_level:inc", &limit));
  EXPECT_EQ(2, limit);
}

TEST_F(ImageSettingsModel, ProcessingOnlyBlackLevelNeedsItsDevice) {
  // A processing-only model without its device has no image to describe.
  model_->processing_only = 1;
  const std::string log =
      Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("image_black_level", 9)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("kvfapi_top_context_", "SetImageBlackLevel")));
  EXPECT_EQ(0, model_->image_black_level.value);
}

// ---- lens texts ----

TEST_F(ImageSettingsModel, LensCommunicationDataIsWrittenAsTheCallerGaveIt) {
  // The second byte is 0, so code that treated the data as a C string would send one byte instead
  // of five.
  const uint8_t bytes[] = {0x10, 0x00, 0x7F, 0xFF, 0x20};
  ASSERT_EQ(KV_OK, SetBytes("lens_comm_data", bytes, sizeof(bytes)));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(bytes)), LastWrite(kLensCommData));

  // A size of 0 is a missing size: nothing reaches the lens.
  port_.ClearWrites();
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetBytes("lens_comm_data", bytes, 0)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("buffer_size", "SetLensCommData")));
  // Calls the model's method directly to reach its own buffer check, with a size of 4 so that the
  // size cannot be the reason for the refusal.
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, model_->SetLensCommData(nullptr, 4)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("buffer", "SetLensCommData")));
  EXPECT_TRUE(port_.writes().empty());

  // A refused write comes back with its code.
  port_.Fail(kLensCommData, GC_ERR_ACCESS_DENIED);
  log = Logged([&] {
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_ACCESS_DENIED), SetBytes("lens_comm_data", bytes, 2));
  });
  EXPECT_NE(std::string::npos, log.find(modeltest::ModelLine("SetLensCommData/Line:0")));
}

TEST_F(ImageSettingsModel, LensTextsAreReadFromTheirFeatures) {
  struct Case {
    const char* name;
    uint32_t feature;
    const char* handler;
  } cases[] = {{"lens_model_name", kLensModelName, "GetLensModelName"},
               {"lens_serial_number", kLensSerialNumber, "GetLensSerialNumber"},
               {"lens_comm_data", kLensCommData, "GetLensCommData"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("text of ") + c.name;
    // The text is captured by value because the port keeps this callback after the loop's local
    // string is gone. It copies the terminator too, limited by the caller's size: "text of
    // lens_model_name" has 23 characters, so 24 of the 64 bytes are filled.
    port_.OnRead(c.feature, [text](void* buffer, size_t* size) -> GC_ERROR {
      const size_t count = std::min(*size, text.size() + 1);
      std::memcpy(buffer, text.c_str(), count);
      return GC_ERR_SUCCESS;
    });
    char buffer[64] = {};
    ASSERT_EQ(KV_OK, GetText(c.name, buffer, sizeof(buffer)));
    EXPECT_STREQ(text.c_str(), buffer);

    uint64_t needed = 0;
    // The size query takes no buffer and answers 4096 for each of the three texts, however short
    // the current text is.
    ASSERT_EQ(KV_OK, GetText((std::string(c.name) + ":req_buf_size").c_str(), nullptr, 0, &needed));
    EXPECT_EQ(4096u, needed);

    // The failure is set only after the successful read, and the port is cleared at the end of the
    // round.
    port_.Fail(c.feature, GC_ERR_NOT_AVAILABLE);
    const std::string log = Logged([&] {
      EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_NOT_AVAILABLE), GetText(c.name, buffer, sizeof(buffer)));
    });
    EXPECT_NE(std::string::npos, log.find(modeltest::ModelLine(std::string(c.handler) + "/Line:0")));
    port_.ClearFailures();
  }
  // Without a size to read into, nothing is read.
  port_.ClearReads();
  char buffer[8];
  const std::string log =
      Logged([&] { EXPECT_EQ(KV_INVALID_ARG, model_->GetLensModelName(buffer, nullptr)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("buffer_size", "GetLensModelName")));
  EXPECT_FALSE(ReadFrom(kLensModelName));
}

// ---- trigger_delay ----

TEST_F(ImageSettingsModel, TriggerDelayGoesToTheCameraAsAFloatWhileOnline) {
  ASSERT_EQ(KV_OK, SetInt("trigger_delay", 250));
  EXPECT_EQ(250, model_->trigger_delay.value);
  EXPECT_TRUE(port_.writes().empty());

  GoOnline();
  ASSERT_EQ(KV_OK, SetInt("trigger_delay", 1500));
  const std::vector<uint8_t> written = LastWrite(kTriggerDelay);
  // Must stay fatal and ahead of the memcpy: LastWrite returns an empty vector if nothing was
  // written, and copying four bytes from it would read out of bounds.
  ASSERT_EQ(sizeof(float), written.size());
  float value = 0.0f;
  std::memcpy(&value, written.data(), sizeof(value));
  EXPECT_EQ(1500.0f, value);
  EXPECT_EQ(1500, model_->trigger_delay.value);

  // A refused write keeps the cached value.
  port_.Fail(kTriggerDelay, GC_ERR_INVALID_VALUE);
  // The camera is written before the cache is updated, so a refused 99 leaves 1500 in place.
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_INVALID_VALUE), SetInt("trigger_delay", 99));
  EXPECT_EQ(1500, model_->trigger_delay.value);
}

TEST_F(ImageSettingsModel, TriggerDelayReadsTheCameraOnlineAndTheRecordOffline) {
  model_->trigger_delay = {40, 5, 900, 3};
  struct Case {
    const char* name;
    int32_t offline;
    uint32_t feature;
    float camera;
    int32_t online;
  } cases[] = {{"trigger_delay", 40, kTriggerDelay, 1234.9f, 1234},
               {"trigger_delay:max", 900, kTriggerDelayMax, 2100000.0f, 2100000},
               {"trigger_delay:min", 5, kTriggerDelayMin, 0.5f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round starts offline again, since the one before ended online; the first read must
    // then answer from the record.
    model_->online = 0;
    int32_t read = -1;
    ASSERT_EQ(KV_OK, GetInt(c.name, &read));
    EXPECT_EQ(c.offline, read);
    GoOnline();
    port_.Set<float>(c.feature, c.camera);
    ASSERT_EQ(KV_OK, GetInt(c.name, &read));
    EXPECT_EQ(c.online, read);
  }
  // Reads never store; the increment is the record's.
  EXPECT_EQ(40, model_->trigger_delay.value);
  EXPECT_EQ(5, model_->trigger_delay.minimum);
  EXPECT_EQ(900, model_->trigger_delay.maximum);
  int32_t increment = -1;
  ASSERT_EQ(KV_OK, GetInt("trigger_delay:inc", &increment));
  EXPECT_EQ(3, increment);
}

// ---- proc_engine ----

TEST_F(ImageSettingsModel, ProcessingEngineAcceptsEverySetAndReadsOne) {
  // A value of 4 cannot be mistaken for the fixed answers 0 and 1, so reading it back shows that
  // the increment does come from the record.
  model_->proc_engine.increment = 4;
  // 3 and 5 lie outside the limits 0 and 1 read below and are still accepted. The read answers 1
  // even after a set of 0, because the set stores nothing.
  for (int32_t value : {0, 3, 5}) {
    EXPECT_EQ(KV_OK, SetInt("proc_engine", value));
    int32_t read = -1;
    ASSERT_EQ(KV_OK, GetInt("proc_engine", &read));
    EXPECT_EQ(1, read);
  }
  EXPECT_EQ(0, model_->proc_engine.value);
  int32_t limit = -1;
  ASSERT_EQ(KV_OK, GetInt("proc_engine:max", &limit));
  EXPECT_EQ(1, limit);
  ASSERT_EQ(KV_OK, GetInt("proc_engine:min", &limit));
  EXPECT_EQ(0, limit);
  ASSERT_EQ(KV_OK, GetInt("proc_engine:inc", &limit));
  EXPECT_EQ(4, limit);
}

// ---- kvapi_context_list without a device ----

TEST_F(ImageSettingsModel, ContextListNeedsTheModelsDevice) {
  uint64_t size = 0;
  std::string log = Logged([&] {
    EXPECT_EQ(KV_INVALID_ARG,
              GetText("kvapi_context_list:req_buf_size", nullptr, 0, &size));
  });
  EXPECT_NE(std::string::npos, log.find(NullVariable("kvfapi_top_context_", "GetApiContextList_Size")));
  const char text[] = "kvApiPar:gammaY=0.5\n";
  // The size leaves out the terminating zero, so only the text itself is passed.
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetBytes("kvapi_context_list", text, sizeof(text) - 1)); });
  EXPECT_NE(std::string::npos, log.find(NullVariable("kvfapi_top_context_", "ParseAPIContextList")));
  // An integer set fails on its type and gets its own code, not the one for the missing device.
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("kvapi_context_list", 1));
}

}  // namespace
