// The import of a parameter-context text into a processing-only device:
// camera parameters through the device-level set, image fields straight
// into the image context cache, then the described image pushed without
// data; the lines the parser skips and the limit of 999 lines.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvProcApi.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace {

constexpr float kDefaultGammaY = 0.47f;
constexpr float kDefaultGammaC = 0.8f;

class ContextListImport : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    ASSERT_EQ(KV_OK, kvProcOpen(&handle_));
  }
  void TearDown() override {
    kvProcClose(handle_);
    TraceLevel = saved_level_;
  }

  kvFAPI_Device& device() { return static_cast<kvFAPI_TopContext*>(handle_)->device; }
  KvApiToGentlParamModel& model() { return device().model; }
  // Applies a text through the public set of "kvapi_context_list".
  int32_t Import(const std::string& text) {
    return kvProcSetParam(handle_, "kvapi_context_list", text.data(),
                          static_cast<uint32_t>(text.size()), kvTypeString);
  }
  // The import's push created the device's input buffers.
  bool Pushed() { return device().buffers_chain_.GetTotalBuffersCount() != 0; }

  KVHANDLE handle_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(ContextListImport, LinesAreAppliedAndTheImageIsPushedAtTheEnd) {
  struct Case {
    const char* label;
    std::string text;
    float gamma_y;
    float gamma_c;
  } cases[] = {
      {"one parameter", "kvApiPar:gammaY=0.5\n", 0.5f, kDefaultGammaC},
      {"last line without its newline", "kvApiPar:gammaY=0.5", kDefaultGammaY, kDefaultGammaC},
      {"second line without its newline", "kvApiPar:gammaY=0.5\nkvApiPar:gammaC=0.25",
       0.5f, kDefaultGammaC},
      {"unknown domain skipped", "kvApiXyz:gammaY=0.5\nkvApiPar:gammaC=0.25\n", kDefaultGammaY,
       0.25f},
      {"line without '=' skipped", "kvApiPar:gammaY\nkvApiPar:gammaC=0.25\n", kDefaultGammaY,
       0.25f},
      {"line without ':' skipped", "gammaY=0.5\nkvApiPar:gammaC=0.25\n", kDefaultGammaY, 0.25f},
      // A name the table does not list is skipped: the lines after it apply.
      {"unknown name skipped", "kvApiPar:gammaY=0.5\nkvApiPar:noSuchName=1\n"
       "kvApiPar:gammaC=0.25\n", 0.5f, 0.25f},
      {"image field name as a parameter skipped",
       "kvApiPar:ActiveAreaWidth=8\nkvApiPar:gammaC=0.25\n", kDefaultGammaY, 0.25f},
      {"empty text", "", kDefaultGammaY, kDefaultGammaC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    EXPECT_EQ(KV_OK, Import(c.text));
    EXPECT_EQ(c.gamma_y, model().gammaY.value);
    EXPECT_EQ(c.gamma_c, model().gammaC.value);
    EXPECT_TRUE(Pushed());
  }
}

TEST_F(ContextListImport, ImageFieldsGoStraightIntoTheImageContext) {
  ASSERT_EQ(KV_OK, Import("kvApiImg:ActiveAreaWidth=640\nkvApiImg:ActiveAreaHeight=48\n"
                          "kvApiImg:Area1Left=16\nkvApiImg:format=" +
                          std::to_string(kMono12p) + "\nkvApiImg:frm=1\n"
                          "kvApiImg:black_level=12\nkvApiImg:gain_ratio=2.5\n"));
  const KV_IMG& cache = device().image_context_cache_;
  EXPECT_EQ(640u, cache.ActiveAreaWidth);
  EXPECT_EQ(48u, cache.ActiveAreaHeight);
  EXPECT_EQ(16u, cache.Area1Left);
  EXPECT_EQ(kMono12p, cache.format);
  EXPECT_EQ(12u, cache.black_level);
  EXPECT_EQ(2.5f, cache.gain_ratio);
  // The push took the description: the image is 656 x 48 of Mono12p,
  // delivered as KV_MONO16.
  int32_t value = 0;
  ASSERT_EQ(KV_OK, kvProcGetParam(handle_, "width", &value, sizeof(value), kvTypeInteger));
  EXPECT_EQ(656, value);
  ASSERT_EQ(KV_OK, kvProcGetParam(handle_, "height", &value, sizeof(value), kvTypeInteger));
  EXPECT_EQ(48, value);
  ASSERT_EQ(KV_OK, kvProcGetParam(handle_, "imgdataformat", &value, sizeof(value), kvTypeInteger));
  EXPECT_EQ(KV_MONO16, value);
  EXPECT_EQ(kMono12p, static_cast<uint32_t>(model().transport_pixel_format.value));
}

TEST_F(ContextListImport, AnUnreadableValueOrARefusedSetStopsWithoutAPush) {
  struct Case {
    const char* label;
    std::string text;
    int32_t expected;
    float gamma_c;
  } cases[] = {
      {"integer field without a number", "kvApiPar:gammaC=0.25\nkvApiImg:ActiveAreaWidth=abc\n",
       KV_NOT_SUPPORTED_PARAM_INFO, 0.25f},
      {"float parameter without a number", "kvApiPar:gammaC=0.25\nkvApiPar:gammaY=x\n",
       KV_NOT_SUPPORTED_PARAM_INFO, 0.25f},
      // gammaY lies between 0.3 and 1.0: the set's own answer ends the text.
      {"value out of range", "kvApiPar:gammaC=0.25\nkvApiPar:gammaY=7\nkvApiPar:sharpness=1\n",
       KV_INVALID_ARG, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    EXPECT_EQ(c.expected, Import(c.text));
    EXPECT_EQ(c.gamma_c, model().gammaC.value);
    EXPECT_EQ(kDefaultGammaY, model().gammaY.value);
    EXPECT_EQ(0.0f, model().sharpness.value);
    EXPECT_FALSE(Pushed());
  }
}

TEST_F(ContextListImport, NineHundredNinetyNineLinesAreTheLimit) {
  // 998 lines are read to the end; 999 lines are applied and refused.
  for (int lines : {998, 999, 1200}) {
    SCOPED_TRACE(lines);
    TearDown();
    SetUp();
    std::string text;
    for (int i = 1; i <= lines; ++i) {
      // Skipped lines count as well: every other line is one.
      text += i % 2 == 0 ? "not a context line\n"
                         : "kvApiImg:ActiveAreaWidth=" + std::to_string(i) + "\n";
    }
    const int32_t result = Import(text);
    if (lines < 999) {
      EXPECT_EQ(KV_OK, result);
      EXPECT_TRUE(Pushed());
      EXPECT_EQ(997u, device().image_context_cache_.ActiveAreaWidth);
    } else {
      EXPECT_EQ(KV_NOT_SUPPORTED_DATA_FORMAT, result);
      EXPECT_FALSE(Pushed());
      EXPECT_EQ(999u, device().image_context_cache_.ActiveAreaWidth);
    }
  }
}

TEST_F(ContextListImport, TheTextMustBeATextAndTheDeviceMustTakeThePush) {
  int32_t number = 1;
  EXPECT_EQ(KV_WRONG_PARAM_TYPE,
            kvProcSetParam(handle_, "kvapi_context_list", &number, sizeof(number), kvTypeInteger));
  // An image without width cannot be pushed: the push's answer comes back
  // and names the import.
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    result = Import("kvApiImg:ActiveAreaWidth=0\n");
  });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
                     "kvfapi_Helpers ParseAPIContextList/Line:0\n"))
      << log;
  EXPECT_EQ(KV_INVALID_ARG, ParseAPIContextList(nullptr, "", 0));
  EXPECT_EQ(KV_INVALID_ARG, ParseAPIContextList(&device(), nullptr, 0));
}

TEST_F(ContextListImport, ParsedLinesAreTracedByName) {
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    ASSERT_EQ(KV_OK, Import("kvApiPar:gammaY=0.5\nkvApiImg:frm=0\n"));
  });
  EXPECT_NE(std::string::npos, log.find("ParseAPIContextList - Parsed param gammaY\n"));
  EXPECT_NE(std::string::npos, log.find("ParseAPIContextList - Parsed param frm\n"));
}

}  // namespace
