// Identity texts, the camera manifest, the downsampling limit, sensor
// features, the sensor line period, the four sensor corrections and the
// temperatures, each checked by the register accesses it makes on the fake
// port and by what reads back.
#include <sys/wait.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "legacy/ztResources.h"
#include "model_fixture.h"
#include "tests/support/temp_dir.h"

namespace modeltest {
namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Adds helpers that reach the model by parameter name, as a caller of the parameter API would, so
// a test exercises the name lookup and suffixes such as ":max" along with the handler behind them.
// The helpers that return a result code leave judging it to the test; IntOf and FloatOf expect
// success themselves.
class Identity : public ModelFixture {
 protected:
  // A failed read is reported under the parameter's name but does not end the test: gtest's ASSERT
  // macros need a void function, and this one returns the value. The -1 start shows up in the
  // caller's comparison if the read stored nothing.
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
  float FloatOf(const char* name) {
    float value = -1.0f;
    EXPECT_EQ(KV_OK, GetFloat(name, &value)) << name;
    return value;
  }
  // The size is passed apart from the text so that a test can claim a size that differs from the
  // text's length.
  int32_t SetText(const char* name, const std::string& text, uint32_t size) {
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, text.data(), &size,
                                 kvTypeString);
  }
  // The text is taken from the buffer whether or not the call succeeded, so look at the result
  // first. The zeroed buffer and strnlen keep the copy inside the capacity even if the model
  // leaves out the terminator.
  int32_t GetText(const char* name, std::string* text, uint64_t capacity = 256) {
    std::vector<char> buffer(capacity, '\0');
    uint64_t size = capacity;
    const int32_t result = KvParamModel_GetParam(model_.get(), &invalid_handle_, name,
                                                 buffer.data(), &size, kvTypeString);
    *text = std::string(buffer.data(), strnlen(buffer.data(), capacity));
    return result;
  }
  // The size a null value asks for (the ":req_buf_size" form).
  int32_t SizeOf(const char* name, uint64_t* size) {
    return KvParamModel_GetParam(model_.get(), &invalid_handle_, name, nullptr, size,
                                 kvTypeString);
  }
  // Fills the whole fixed-size register, with zeros after the text, so the text reads back
  // terminated. The copy is not bounded here: the text must be shorter than kKvParamTextSize.
  void SetTextRegister(uint32_t address, const std::string& text) {
    std::array<char, kKvParamTextSize> bytes{};
    std::memcpy(bytes.data(), text.data(), text.size());
    port_.Set(address, bytes);
  }
};

// ---- identity ----

TEST_F(Identity, TheUserIdsLengthFollowsTheCameraFamily) {
  // The first two letters pick the limit. What follows them varies on purpose (a dash, a digit, a
  // space, an underscore or nothing) to show that it plays no part.
  const std::pair<const char*, uint64_t> families[] = {
      {"ZN-100", 48}, {"ZI-2", 4}, {"ZO", 4}, {"ZL7", 4}, {"ZA 5", 32}, {"ZV_1", 16},
  };
  for (const auto& [name, longest] : families) {
    KvModelSetText(model_->device_name_text, name);
    uint64_t size = 0;
    ASSERT_EQ(KV_OK, SizeOf("device_user_id", &size)) << name;
    EXPECT_EQ(longest, size) << name;
  }
  // An unknown pair, a single letter, an empty name and lower-case letters all belong to no
  // family. Both the size query and the set are then refused, even for a text of two characters
  // that would fit the smallest limit of 4.
  for (const char* name : {"XY-1", "Z", "", "zn-1"}) {
    KvModelSetText(model_->device_name_text, name);
    uint64_t size = 77;
    EXPECT_EQ(KV_NOT_SUPPORTED, SizeOf("device_user_id", &size)) << name;
    EXPECT_EQ(KV_NOT_SUPPORTED, SetText("device_user_id", "ab", 2)) << name;
  }
  // The limit comes from the name the model holds, so neither the size queries nor the refused
  // sets write to the camera.
  EXPECT_TRUE(port_.writes().empty());
}

TEST_F(Identity, AUserIdLongerThanTheFamilyAllowsIsRefused) {
  GoOnline();
  KvModelSetText(model_->device_name_text, "ZI-Cam");
  // The limit for this family is 4. The second case passes four characters but claims 5, which
  // shows that the claimed size is what counts. Claiming 5 stays within the string's storage,
  // because std::string keeps a terminator after its characters.
  for (const auto& [text, size] : {std::pair<std::string, uint32_t>{"abcde", 5},
                                   std::pair<std::string, uint32_t>{"abcd", 5}}) {
    int32_t result = 0;
    const std::string log = Logged([&] { result = SetText("device_user_id", text, size); });
    EXPECT_EQ(KV_WRONG_PARAM_SIZE, result) << text << " " << size;
    EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::SetUserId ERROR user id string is too long\n")))
        << log;
  }
  EXPECT_TRUE(port_.writes().empty());

  // Exactly the limit is accepted. The camera gets the four characters alone, with no terminator
  // added, so the write is 4 bytes long.
  ASSERT_EQ(KV_OK, SetText("device_user_id", "abcd", 4));
  ASSERT_EQ(1u, port_.writes().size());
  EXPECT_EQ(FGenTL_FID_DeviceUserID, port_.writes()[0].first);
  EXPECT_EQ(std::vector<uint8_t>({'a', 'b', 'c', 'd'}), port_.writes()[0].second);
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("device_user_id", 1));
}

TEST_F(Identity, IdentityTextsComeFromTheCameraOrTheModel) {
  GoOnline();
  SetTextRegister(FGenTL_FID_DeviceUserID, "left");
  SetTextRegister(FGenTL_FID_DeviceID, "ID-0042");
  std::string text;
  ASSERT_EQ(KV_OK, GetText("device_user_id", &text));
  EXPECT_EQ("left", text);
  ASSERT_EQ(KV_OK, GetText("device_id", &text));
  EXPECT_EQ("ID-0042", text);
  // The size asked for is the fixed 4096, not one worked out from the seven characters the
  // register holds.
  uint64_t size = 0;
  ASSERT_EQ(KV_OK, SizeOf("device_id", &size));
  EXPECT_EQ(4096u, size);

  // A port error comes back as its kvAPI code, and the log names the method that met it.
  port_.Fail(FGenTL_FID_DeviceID, GC_ERR_IO);
  const std::string log = Logged([&] { EXPECT_EQ(KvCode(GC_ERR_IO), GetText("device_id", &text)); });
  EXPECT_TRUE(Has(log, ModelLine("GetDeviceId/Line:0"))) << log;

  // The sensor's serial number is the model's text; none is 106.
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetText("device_sens_sn", &text));
  KvModelSetText(model_->device_sens_sn_text, "S1234567");
  ASSERT_EQ(KV_OK, GetText("device_sens_sn", &text));
  EXPECT_EQ("S1234567", text);
}

// ---- the camera manifest ----

constexpr uint32_t kManifestModel = 77;
// Stored without an XML declaration, so that the test can tell what the model adds from what the
// resource holds.
const char kDocument77[] =
    "<RegisterDescription ModelName=\"KV77\"><Integer Name=\"Width\"/></RegisterDescription>";
// Two documents, each between its camera ID marker and the end marker. Model 77 comes second, so a
// lookup that took the first document, or did not stop at the end marker, would give the wrong
// text. The string has static storage, which keeps the pointers taken from it in SetUp valid for
// all the tests.
const std::string kManifestText =
    std::string("<!--Camera ID 76--><RegisterDescription ModelName=\"KV76\"/>"
                "<!--EndOfCameraManifest-->\n<!--Camera ID 77-->") +
    kDocument77 + "<!--EndOfCameraManifest-->\n";
// What the model is expected to put in front of the stored document.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Puts a one-entry resource table in place of the process-wide one for the length of a test. The
// table points at resource_, so both are members and outlive the test body.
class Manifest : public Identity {
 protected:
  void SetUp() override {
    // The resource is given by its first byte and the byte after its last; the string's terminator
    // is not part of it.
    resource_ = {kResourceManifest, reinterpret_cast<const uint8_t*>(kManifestText.data()),
                 reinterpret_cast<const uint8_t*>(kManifestText.data() + kManifestText.size())};
    table_ = {&resource_, 1};
    // The setter hands back the table it replaces, which TearDown needs in order to restore it.
    previous_ = ztSetResourceTable(&table_);
  }
  // gtest runs this after a failed ASSERT too. Without it the global table would go on pointing
  // into a destroyed fixture and disturb later tests in the same process.
  void TearDown() override { ztSetResourceTable(previous_); }

  ZtResource resource_{};
  ZtResourceTable table_{};
  const ZtResourceTable* previous_ = nullptr;
};

// Returns -1 when xmllint is not installed, its exit status when it ran to an end, and 255 when
// the command did not exit normally, for instance after a signal. The path goes between single
// quotes in a shell command, so it must not contain one itself.
int RunXmllint(const std::string& path) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) return -1;
  const std::string command = "xmllint --noout '" + path + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The declaration has 38 characters and the stored document 83, so the text is 121 long and the
// size query answers 122, one more for the terminator. GetText's default capacity of 256 is
// therefore enough.
TEST_F(Manifest, TheCameraModelsDocumentComesWithItsDeclaration) {
  model_->device_model_id.value = kManifestModel;
  const std::string expected = std::string(kDeclaration) + kDocument77;
  uint64_t size = 0;
  ASSERT_EQ(KV_OK, SizeOf("device_manifest", &size));
  EXPECT_EQ(expected.size() + 1, size);
  std::string text;
  ASSERT_EQ(KV_OK, GetText("device_manifest", &text));
  EXPECT_EQ(expected, text);

  kvtest::TempDir folder;
  const std::string path = folder.File("manifest.xml", text);
  // xmllint checks the document where it is installed (-1 without it).
  const int lint = RunXmllint(path);
  if (lint >= 0) {
    EXPECT_EQ(0, lint);
  }

  // A buffer too small for it: 58 and the size it needs.
  char small[16] = {};
  // Calls the method directly, with 16 bytes for a text that needs 122. The size argument works
  // both ways: capacity going in, needed size coming out. That is why a null size is refused even
  // with a valid buffer.
  uint64_t small_size = sizeof(small);
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, model_->GetDeviceManifest(small, &small_size));
  EXPECT_EQ(expected.size() + 1, small_size);
  EXPECT_EQ(KV_INVALID_ARG, model_->GetDeviceManifest(small, nullptr));
}

TEST_F(Manifest, AModelWithoutADocumentAnswers21) {
  // The manifest is there but has no marker for 78, which is a different error from having no
  // manifest resource at all, as the empty table below shows.
  model_->device_model_id.value = 78;
  uint64_t size = 0;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, SizeOf("device_manifest", &size));
  std::string text;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, GetText("device_manifest", &text));
  // This table is local to the test. It is replaced again when TearDown restores the previous one,
  // before anything else looks a resource up.
  const ZtResourceTable empty = {nullptr, 0};
  ztSetResourceTable(&empty);
  EXPECT_EQ(KV_TM_INVALID_RESOURCE, SizeOf("device_manifest", &size));
}

// ---- downsampling limit ----

TEST_F(Identity, TheDownsamplingMaximumIsTheSmallerCameraMaximum) {
  // The smaller maximum is the vertical one for binning (2 of 4 and 2) and the horizontal one for
  // skipping (3 of 3 and 8), so code that looked at one direction only would fail one of the two
  // checks.
  port_.Set<int32_t>(FGenTL_FID_BinningHorizontal_Max, 4);
  port_.Set<int32_t>(FGenTL_FID_BinningVertical_Max, 2);
  port_.Set<int32_t>(FGenTL_FID_DecimationHorizontal_Max, 3);
  port_.Set<int32_t>(FGenTL_FID_DecimationVertical_Max, 8);
  // Asked offline too.
  model_->downsampling_type.value = 0;  // binning
  EXPECT_EQ(2, IntOf("downsampling:max"));
  EXPECT_EQ(2, model_->downsampling.maximum);
  model_->downsampling_type.value = 1;  // skipping
  EXPECT_EQ(3, IntOf("downsampling:max"));
  EXPECT_EQ(3, model_->downsampling.maximum);

  // One unreadable direction is enough to fail the query, although the horizontal maximum can
  // still be read. The record's maximum stays at 3.
  port_.Fail(FGenTL_FID_DecimationVertical_Max, GC_ERR_IO);
  int32_t value = 0;
  const std::string log =
      Logged([&] { EXPECT_EQ(KvCode(GC_ERR_IO), GetInt("downsampling:max", &value)); });
  EXPECT_TRUE(Has(log, ModelLine("GetDownsampling_Max/Line:0"))) << log;
  EXPECT_EQ(3, model_->downsampling.maximum);
}

// ---- sensor features ----

TEST_F(Identity, TheSensorFeatureSelectorSetsTheValuesRange) {
  port_.Set<int32_t>(FGenTL_FID_SensorHeight_Max, 480);
  // Selecting a feature replaces the range of sensor_feature_value. The limits are fixed numbers
  // except for selector 10, whose maximum is the sensor height read from the camera, 480 here.
  const struct {
    int32_t selector;
    int32_t minimum, maximum;
  } cases[] = {{3, 0, 1},  {4, 0, 1024}, {5, 0, 1024}, {6, 0, 1},    {7, 0, 1}, {8, 0, 1},
               {9, 0, 1},  {10, 0, 480}, {11, 0, 5000}, {12, 1, 4}, {13, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    ASSERT_EQ(KV_OK, SetInt("sensor_feature_selector", c.selector));
    EXPECT_EQ(c.selector, IntOf("sensor_feature_selector"));
    EXPECT_EQ(c.minimum, IntOf("sensor_feature_value:min"));
    EXPECT_EQ(c.maximum, IntOf("sensor_feature_value:max"));
  }
  // Values outside the range are refused before the camera is asked.
  ASSERT_EQ(KV_OK, SetInt("sensor_feature_selector", 12));
  // Drops what the selector changes may have written, so the check below sees the value sets
  // alone. Selector 12 allows 1 to 4, and 0 and 5 lie just outside.
  port_.ClearWrites();
  EXPECT_EQ(KV_INVALID_ARG, SetInt("sensor_feature_value", 0));
  EXPECT_EQ(KV_INVALID_ARG, SetInt("sensor_feature_value", 5));
  EXPECT_TRUE(port_.writes().empty());

  // Selector 10 needs the sensor height for its range. When that read fails, the selector stays 12
  // and the maximum stays 4, so the selector and the range still belong together.
  port_.Fail(FGenTL_FID_SensorHeight_Max, GC_ERR_IO);
  EXPECT_EQ(KvCode(GC_ERR_IO), SetInt("sensor_feature_selector", 10));
  EXPECT_EQ(12, model_->sensor_feature_selector.value);
  EXPECT_EQ(4, model_->sensor_feature_value.maximum);
}

TEST_F(Identity, SelectorsWithoutAFeatureAre26) {
  // These selectors are refused, and the record's selector is still 0 afterwards, as checked
  // below.
  for (int32_t selector : {0, 1, 2}) {
    int32_t result = 0;
    const std::string log = Logged([&] { result = SetInt("sensor_feature_selector", selector); });
    EXPECT_EQ(KV_NOT_IMPLEMENTED, result);
    EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::SetSensorFeatureSelector_Handler - Error: "
                             "unexpected selector:" +
                             std::to_string(selector) + "\n")))
        << log;
  }
  // 14 is one past the last selector that has a feature, and is given straight to the handler.
  EXPECT_EQ(KV_NOT_IMPLEMENTED, model_->SetSensorFeatureSelector_Handler(14));
  EXPECT_EQ(0, model_->sensor_feature_selector.value);
  // A value with such a selector goes nowhere.
  model_->sensor_feature_selector.value = 14;
  std::string log = Logged([&] { EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("sensor_feature_value", 0)); });
  EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::SetSensorFeatureValue_Handler - Error: "
                           "unexpected selector:14\n")))
      << log;
  int32_t value = 0;
  log = Logged([&] { EXPECT_EQ(KV_NOT_IMPLEMENTED, GetInt("sensor_feature_value", &value)); });
  EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::GetSensorFeatureValue_Handler - Error: "
                           "unexpected selector:14\n")))
      << log;
  EXPECT_TRUE(port_.writes().empty());
}

// Checks which camera feature a value reaches under a given selector, and what number is written
// there, which is not always the number the caller passed.
TEST_F(Identity, SensorFeatureValuesGoToTheSelectedFeature) {
  port_.Set<int32_t>(FGenTL_FID_SensorHeight_Max, 480);
  // Two selectors translate the value. Under 8, a 1 is written as 2. Under 3, the value picks the
  // register: 1 writes a 1 to AcquisitionStart, 0 writes a 1 to AcquisitionStop. The other rows
  // pass the value on unchanged. The row with 240 relies on the sensor height of 480 set above,
  // since that is the range's maximum for selector 10.
  const struct {
    int32_t selector;
    int32_t value;
    uint32_t feature;
    uint32_t written;
  } cases[] = {
      {8, 1, FGenTL_FID_SensorLowPowerMode, 2},
      {8, 0, FGenTL_FID_SensorLowPowerMode, 0},
      {3, 1, FGenTL_FID_AcquisitionStart, 1},
      {3, 0, FGenTL_FID_AcquisitionStop, 1},
      {4, 100, FGenTL_FID_SensorTimingMode, 100},
      {10, 240, FGenTL_FID_DualTriggerExposureZoneDividerPosition, 240},
      {12, 3, FGenTL_FID_MultipleADC, 3},
  };
  // Offline too: these features do not look at the model's state.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selector << " " << c.value);
    ASSERT_EQ(KV_OK, SetInt("sensor_feature_selector", c.selector));
    // Cleared after the selector is set, so the expected sequence holds only the write made for
    // the value.
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt("sensor_feature_value", c.value));
    EXPECT_EQ((Writes{{c.feature, c.written}}), WriteSequence());
    // The record keeps the caller's value, not the translated one: 1 for low power, though 2 was
    // written.
    EXPECT_EQ(c.value, model_->sensor_feature_value.value);
  }
  // Reads: the acquisition status for selector 3, the feature as it is
  // otherwise.
  port_.Set<int32_t>(FGenTL_FID_AcquisitionStatus, 1);
  // The translation is not undone on reading: the register's 2 comes back as 2, although the
  // caller would have set 1.
  port_.Set<int32_t>(FGenTL_FID_SensorLowPowerMode, 2);
  ASSERT_EQ(KV_OK, SetInt("sensor_feature_selector", 3));
  EXPECT_EQ(1, IntOf("sensor_feature_value"));
  ASSERT_EQ(KV_OK, SetInt("sensor_feature_selector", 8));
  EXPECT_EQ(2, IntOf("sensor_feature_value"));
  port_.Fail(FGenTL_FID_SensorLowPowerMode, GC_ERR_IO);
  int32_t value = 0;
  EXPECT_EQ(KvCode(GC_ERR_IO), GetInt("sensor_feature_value", &value));
}

// Both parameters follow the same rules, so one loop runs over pointers to their records. Offline
// the record answers and is changed; online the camera's registers do, and the record follows a
// set that succeeded.
TEST_F(Identity, TheLinePeriodAndTargetTemperatureAreTheCamerasWhileOnline) {
  const struct {
    const char* name;
    uint32_t feature;
    KvParamRecord<float> KvApiToGentlParamModel::*record;
  } parameters[] = {
      {"sensor_line_period", FGenTL_FID_SensorLinePeriod, &KvApiToGentlParamModel::sensor_line_period},
      {"target_temp", FGenTL_FID_DeviceTemperatureControlTarget,
       &KvApiToGentlParamModel::target_temp},
  };
  for (const auto& p : parameters) {
    SCOPED_TRACE(p.name);
    // The previous round left the model online, so the second parameter needs this to start
    // offline.
    model_->online = 0;
    KvParamRecord<float>& record = (*model_).*p.record;
    // The order is value, minimum, maximum, increment. These numbers differ from the camera's
    // below, so each answer shows which side it came from.
    record = {1.5f, 0.5f, 9.5f, 0.25f};
    EXPECT_EQ(1.5f, FloatOf(p.name));
    EXPECT_EQ(9.5f, FloatOf((std::string(p.name) + ":max").c_str()));
    EXPECT_EQ(0.5f, FloatOf((std::string(p.name) + ":min").c_str()));
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetFloat(p.name, 2.0f));
    EXPECT_EQ(2.0f, record.value);
    EXPECT_TRUE(port_.writes().empty());

    GoOnline();
    // The fake camera holds the value at the feature's own address, the minimum 4 above it and the
    // maximum 8 above it.
    port_.Set<float>(p.feature, 3.0f);
    port_.Set<float>(p.feature + 4, 1.0f);
    port_.Set<float>(p.feature + 8, 30.0f);
    EXPECT_EQ(3.0f, FloatOf(p.name));
    EXPECT_EQ(30.0f, FloatOf((std::string(p.name) + ":max").c_str()));
    EXPECT_EQ(1.0f, FloatOf((std::string(p.name) + ":min").c_str()));
    // The increment is still the record's 0.25 while online, unlike the value and the limits.
    EXPECT_EQ(0.25f, FloatOf((std::string(p.name) + ":inc").c_str()));
    ASSERT_EQ(KV_OK, SetFloat(p.name, 4.0f));
    EXPECT_EQ((Writes{{p.feature, Bits(4.0f)}}), WriteSequence());
    EXPECT_EQ(4.0f, record.value);
    // The record changes only after the camera has taken the value: a failed write of 5.0 leaves
    // the 4.0 set before.
    port_.Fail(p.feature, GC_ERR_IO);
    EXPECT_EQ(KvCode(GC_ERR_IO), SetFloat(p.name, 5.0f));
    EXPECT_EQ(4.0f, record.value);
    port_.ClearFailures();
  }
}

// ---- corrections ----

struct CorrectionCase {
  const char* name;
  // The number that picks this correction, written to the value register as a float while the
  // selector is 0.
  float index;
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
};
// The four corrections share one pair of camera registers and differ only in the index and in the
// record that keeps the result.
constexpr CorrectionCase kCorrections[] = {
    {"column_fpn_correction", 1.0f, &KvApiToGentlParamModel::column_fpn_correction},
    {"row_fpn_correction", 3.0f, &KvApiToGentlParamModel::row_fpn_correction},
    {"column_black_offset_correction", 6.0f,
     &KvApiToGentlParamModel::column_black_offset_correction},
    {"row_black_offset_correction", 7.0f, &KvApiToGentlParamModel::row_black_offset_correction},
};
// The selector decides what the value register means: under 0 it takes the correction's index,
// under 12 that correction's enable. The index must therefore be written before 12 is selected.
constexpr uint32_t kCorrectionSelector = FGenTL_FID_ImageCorrectionSelector;
constexpr uint32_t kCorrectionValue = FGenTL_FID_ImageCorrectionValue;

TEST_F(Identity, ACorrectionIsSetByIndexThenEnableAndTheSelectorPutBack) {
  for (const CorrectionCase& c : kCorrections) {
    for (int32_t enable : {1, 0}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << enable);
      // 5 is neither of the selectors the steps use, so a final write of 5 can only be the old
      // selector going back.
      port_.Set<int32_t>(kCorrectionSelector, 5);
      port_.ClearWrites();
      ASSERT_EQ(KV_OK, SetInt(c.name, enable));
      EXPECT_EQ((Writes{{kCorrectionSelector, 0},
                        {kCorrectionValue, Bits(c.index)},
                        {kCorrectionSelector, 12},
                        {kCorrectionValue, Bits(static_cast<float>(enable))},
                        {kCorrectionSelector, 5}}),
                WriteSequence());
      EXPECT_EQ(enable, ((*model_).*c.record).value);
    }
  }
}

// Reading takes the same path as setting up to selector 12, then reads the value register instead
// of writing it. There are thus four writes where a set makes five.
TEST_F(Identity, ACorrectionIsReadAfterSelectingItsEnableValue) {
  for (const CorrectionCase& c : kCorrections) {
    // A value other than zero counts as enabled. The 0.5 case matters because a plain conversion
    // to an integer would turn it into 0.
    for (const auto& [stored, expected] : {std::pair<float, int32_t>{1.0f, 1},
                                           std::pair<float, int32_t>{0.0f, 0},
                                           std::pair<float, int32_t>{0.5f, 1}}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << stored);
      port_.Set<int32_t>(kCorrectionSelector, 9);
      port_.ClearWrites();
      // The value register answers what the camera keeps for the enable.
      port_.AlsoSetOnWrite<float>(kCorrectionSelector, kCorrectionValue, stored);
      // The selector write has to refresh the value register first; otherwise the read would find
      // the index written a step earlier, such as 3.0 for row_fpn_correction.
      EXPECT_EQ(expected, IntOf(c.name));
      EXPECT_EQ((Writes{{kCorrectionSelector, 0},
                        {kCorrectionValue, Bits(c.index)},
                        {kCorrectionSelector, 12},
                        {kCorrectionSelector, 9}}),
                WriteSequence());
    }
  }
}

// Whichever camera step fails, the selector the camera had goes back and
// the first failure is answered; the set keeps nothing.
TEST_F(Identity, AFailedCorrectionStepStillPutsTheSelectorBack) {
  port_.Set<int32_t>(kCorrectionSelector, 5);
  int writes = 0;
  int fail_write = 0;  // the n-th write fails (0: none)
  bool fail_read = false;
  // Both registers share this one counter, so fail_write counts steps across the whole sequence
  // and not per register. Only the n-th write fails, which lets the write that restores the
  // selector succeed. With fail_write at 0 nothing fails, since the count is at least 1 when
  // compared.
  const auto answer = [&](uint32_t) {
    return ++writes == fail_write ? GC_ERR_IO : GC_ERR_SUCCESS;
  };
  port_.AnswerWrites(kCorrectionSelector, answer);
  port_.AnswerWrites(kCorrectionValue, answer);
  // Stands in for the value register so that step 4 of a get can be made to fail separately from
  // the writes.
  port_.OnRead(kCorrectionValue, [&](void* buffer, size_t* size) {
    if (fail_read) return GC_ERR_IO;
    const float zero = 0.0f;
    std::memcpy(buffer, &zero, std::min(*size, sizeof(zero)));
    return GC_ERR_SUCCESS;
  });
  const Writes set_steps = {{kCorrectionSelector, 0},
                            {kCorrectionValue, Bits(3.0f)},
                            {kCorrectionSelector, 12},
                            {kCorrectionValue, Bits(1.0f)}};
  // The fake port records a failed write too, so the expected list includes the failing step. With
  // failing at 3 it is selector 0, value 3.0, selector 12, then selector 5 put back; the enable is
  // never written.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(testing::Message() << "set, write " << failing << " fails");
    writes = 0;
    fail_write = failing;
    port_.ClearWrites();
    const std::string log =
        Logged([&] { EXPECT_EQ(KvCode(GC_ERR_IO), SetInt("row_fpn_correction", 1)); });
    EXPECT_TRUE(Has(log, ModelLine("SetRowFpnCorrection_Handler/Line:0"))) << log;
    Writes expected(set_steps.begin(), set_steps.begin() + failing);
    expected.push_back({kCorrectionSelector, 5});
    EXPECT_EQ(expected, WriteSequence());
    EXPECT_EQ(0, model_->row_fpn_correction.value);
  }
  // The read: each write before it, then the read itself.
  const Writes get_steps = {{kCorrectionSelector, 0},
                            {kCorrectionValue, Bits(1.0f)},
                            {kCorrectionSelector, 12}};
  // Steps 1 to 3 are writes and step 4 is the read, which does not appear among the writes. The
  // third and fourth rounds therefore expect the same list: the three writes and the selector put
  // back.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(testing::Message() << "get, step " << failing << " fails");
    writes = 0;
    fail_write = failing <= 3 ? failing : 0;
    fail_read = failing == 4;
    port_.ClearWrites();
    int32_t value = 7;
    EXPECT_EQ(KvCode(GC_ERR_IO), GetInt("column_fpn_correction", &value));
    Writes expected(get_steps.begin(), get_steps.begin() + std::min(failing, 3));
    expected.push_back({kCorrectionSelector, 5});
    EXPECT_EQ(expected, WriteSequence());
  }
  fail_read = false;
  fail_write = 0;

  // Here the selector register itself fails from the start. Its current value cannot be learned,
  // so there would be nothing to put back, and no write may be made.
  port_.Fail(kCorrectionSelector, GC_ERR_IO);
  port_.ClearWrites();
  int32_t value = 0;
  EXPECT_EQ(KvCode(GC_ERR_IO), GetInt("column_fpn_correction", &value));
  EXPECT_TRUE(WriteSequence().empty());
}

// ---- temperatures ----

constexpr uint32_t kTempSelector = FGenTL_FID_DeviceTemperatureSelector;
constexpr uint32_t kTempProbe = FGenTL_FID_DeviceTemperatureSelector_Settable;
constexpr uint32_t kTemperature = FGenTL_FID_DeviceTemperature;

TEST_F(Identity, TheTemperatureSelectorIsMappedBothWays) {
  // Indexed by the kvAPI selector, giving the camera's number: 0 goes out as 4 and a camera 4
  // reads back as 0. The numbers 1 to 9 appear once each, which is what makes the way back
  // unambiguous.
  const int32_t camera[] = {4, 5, 2, 8, 1, 3, 6, 7, 9};
  for (int32_t kvapi = 0; kvapi < 9; ++kvapi) {
    SCOPED_TRACE(kvapi);
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt("temp_selector", kvapi));
    EXPECT_EQ((Writes{{kTempSelector, static_cast<uint32_t>(camera[kvapi])}}), WriteSequence());
    EXPECT_EQ(kvapi, IntOf("temp_selector"));
  }
  // 9 and -1 lie just outside the nine entries and are refused before anything is written.
  port_.ClearWrites();
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("temp_selector", 9));
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("temp_selector", -1));
  EXPECT_TRUE(port_.writes().empty());
  // A camera value without a kvAPI one answers the cache.
  model_->temp_selector.value = 6;
  // 0 and 10 are the neighbours of the camera's range of 1 to 9, so neither has a kvAPI number and
  // the cached 6 is returned.
  for (int32_t unknown : {0, 10}) {
    port_.Set<int32_t>(kTempSelector, unknown);
    EXPECT_EQ(6, IntOf("temp_selector")) << unknown;
  }
}

// The probes go in the order 0, 5, 4, 2, and an accepted one is selected at once. The search does
// not stop there, so a later accepted probe replaces an earlier one: here 5 is selected first,
// then 2, and the temperature is read under 2.
TEST_F(Identity, TheChipTemperatureIsReadWithTheLastProbeAccepted) {
  GoOnline();
  port_.AnswerWrites(kTempProbe, [](uint32_t probe) {
    return probe == 5 || probe == 2 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
  });
  port_.Set<float>(kTemperature, 41.5f);
  ASSERT_EQ(41.5f, FloatOf("chip_temp"));
  EXPECT_EQ((Writes{{kTempProbe, 0},
                    {kTempProbe, 5},
                    {kTempSelector, 5},
                    {kTempProbe, 4},
                    {kTempProbe, 2},
                    {kTempSelector, 2}}),
            WriteSequence());
  // The reading came last, with probe 2 selected.
  ASSERT_FALSE(port_.reads().empty());
  EXPECT_EQ(kTemperature, port_.reads().back().first);
  int32_t selector = 0;
  ASSERT_EQ(KV_OK, model_->gentl_.GetReg(kTempSelector, &selector));
  EXPECT_EQ(2, selector);

  // With no probe accepted there is no sensor to read, and the answer is "not supported" and not a
  // temperature left in the register.
  port_.AnswerWrites(kTempProbe, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  float value = 0.0f;
  EXPECT_EQ(KV_NOT_SUPPORTED, GetFloat("chip_temp", &value));
}

// A housing temperature has one possible selector. It is written to the probe register first and
// selected only if the camera accepts it.
TEST_F(Identity, HousingTemperaturesProbeTheirSelectorFirst) {
  GoOnline();
  port_.Set<float>(kTemperature, 30.25f);
  const struct {
    const char* name;
    uint32_t probe;
  } housings[] = {{"hous_temp", 1}, {"hous_back_side_temp", 3}};
  for (const auto& h : housings) {
    SCOPED_TRACE(h.name);
    port_.AnswerWrites(kTempProbe, [](uint32_t) { return GC_ERR_SUCCESS; });
    port_.ClearWrites();
    EXPECT_EQ(30.25f, FloatOf(h.name));
    EXPECT_EQ((Writes{{kTempProbe, h.probe}, {kTempSelector, h.probe}}), WriteSequence());

    // After a refused probe the selector is left alone, so the probe is the only write.
    port_.AnswerWrites(kTempProbe, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    port_.ClearWrites();
    float value = 0.0f;
    EXPECT_EQ(KV_NOT_SUPPORTED, GetFloat(h.name, &value));
    EXPECT_EQ((Writes{{kTempProbe, h.probe}}), WriteSequence());
  }
  // The sensor board is selected without a probe.
  port_.ClearWrites();
  // The probe register still refuses everything, as set in the last round above. The reading
  // succeeds all the same, which confirms that no probe stands in its way.
  EXPECT_EQ(30.25f, FloatOf("sensor_board_temp"));
  EXPECT_EQ((Writes{{kTempSelector, 2}}), WriteSequence());
  for (const char* name : {"chip_temp", "hous_temp", "hous_back_side_temp", "sensor_board_temp"}) {
    EXPECT_EQ(KV_READ_ONLY_PARAM, SetFloat(name, 1.0f)) << name;
  }
}

// Offline the four temperatures come from the model's records, with the chip's limits and
// increment as well. Neither a probe nor a selector is written, unlike the online readings above.
TEST_F(Identity, OfflineTemperaturesAreTheirRecords) {
  model_->chip_temp = {20.0f, 1.0f, 90.0f, 0.5f};
  model_->hous_temp.value = 21.0f;
  model_->hous_back_side_temp.value = 22.0f;
  model_->sensor_board_temp.value = 23.0f;
  EXPECT_EQ(20.0f, FloatOf("chip_temp"));
  EXPECT_EQ(90.0f, FloatOf("chip_temp:max"));
  EXPECT_EQ(1.0f, FloatOf("chip_temp:min"));
  EXPECT_EQ(0.5f, FloatOf("chip_temp:inc"));
  EXPECT_EQ(21.0f, FloatOf("hous_temp"));
  EXPECT_EQ(22.0f, FloatOf("hous_back_side_temp"));
  EXPECT_EQ(23.0f, FloatOf("sensor_board_temp"));
  EXPECT_TRUE(port_.writes().empty());
}

}  // namespace
}  // namespace modeltest
