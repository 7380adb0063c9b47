// Sensor-defect lists, flat-field files and colour profiles through the
// device-level set and get of a model over the fake port: the bad-pixel
// stage (and the flat-field and colour-management stages) of the model's
// chain, the camera's image-correction features, and the defect files of
// the camera's flash served by the fake camera files.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Layers/FAL/FAL_Common.h"
#include "fake_feature_port.h"
#include "model_fixture.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

// Numeric stage types passed to AddProcessor for the bad-pixel and the flat-field stage.
constexpr uint32_t kBadPixelsType = 23;
constexpr uint32_t kFlatFieldType = 28;
constexpr uint32_t kCameraSelector = 0x201780;
// Writing a candidate here asks the camera whether its selector can be set. The fake port's reply
// to that write is the answer, so tests script it with AnswerWrites.
constexpr uint32_t kCameraSelectorSettable = 0x20178E;
constexpr uint32_t kCameraValue = 0x201830;
constexpr uint32_t kSensorWidth = 0x200170;
constexpr uint32_t kSensorHeight = 0x200180;
// File ids of the three defect lists in the camera's flash. They belong to bpc_list_selector 0, 1
// and 2, whose list ids in the stage are 0, 4 and 8: factory 0, user 4, in-camera 8.
constexpr uint32_t kFactoryFile = 2002;
constexpr uint32_t kUserFile = 2005;
constexpr uint32_t kInCameraFile = 302;
constexpr uint32_t kUnrelatedFile = 2101;  // "User1"

// A defect list of two points in the stage's text form.
constexpr const char* kTwoPoints = "DP=3,4\nDP=10,12\n";

// The port records a write as its raw 32 bits. Copying them with memcpy gives back the float
// without breaking the aliasing rules.
float AsFloat(uint32_t bits) {
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The bytes carry no terminating zero, just as a file would not. Code that treats loaded content
// as text has to add one itself.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Runs the model below a top context as a device would have it, with the parameter tables
// installed. Three places can hold a setting: the model's records, the bad-pixel stage and the
// camera behind the port. The helpers look at each separately, so a test can tell which of them a
// set has reached.
class DefectFilesModel : public modeltest::ModelFixture {
 protected:
  void SetUp() override {
    KvModelSetters_Install(nullptr);
    KvModelGetters_Install(nullptr);
    top_ = kvFAPI_AllocateTopContext();
    ASSERT_NE(nullptr, top_);
    // The model reaches the geometry of the last image through this pointer. It only borrows the
    // context; the fixture owns it and frees it in TearDown().
    model_->top_context = top_;
    // These three texts are passed to each export of a defect list, so they are fixed here to keep
    // exports comparable.
    KvModelSetText(model_->device_name_text, "KC-TEST");
    KvModelSetText(model_->device_sn_text, "00001234");
    KvModelSetText(model_->api_version_text, "V4.33.28.00");
    // The sensor size goes to the stage as "W=1024" and "H=512" ahead of a loaded file; the load
    // tests expect exactly these numbers.
    port_.Set<uint32_t>(kSensorWidth, 1024);
    port_.Set<uint32_t>(kSensorHeight, 512);
  }
  void TearDown() override {
    // The order matters: the model frees its resources while its context is still attached, then
    // lets go of the pointer, and only then is the context freed.
    model_->FreeResources();
    model_->top_context = nullptr;
    kvFAPI_FreeTopContext(top_);
  }

  // Adds a stage to the model's chain and initializes it. It can return null after a failed
  // expectation, so the result is not guaranteed to be usable.
  ImageProcessor* Stage(uint32_t type) {
    ImageProcessor* stage = AddProcessor(type);
    EXPECT_NE(nullptr, stage);
    if (stage != nullptr) EXPECT_EQ(KVPR_OK, stage->Initialize());
    return stage;
  }
  ImageProcessor* BadPixels() { return Stage(kBadPixelsType); }
  // The geometry of the last image, which the correction switch and the coordinate conversion
  // depend on. It is returned by reference so that tests can change single fields.
  KV_IMG& Image() { return top_->device.image_context_cache_; }
  double StageValue(ImageProcessor* stage, const char* name) {
    double value = -1.0;
    EXPECT_EQ(KVPR_OK, stage->GetParamDouble(name, &value)) << name;
    return value;
  }
  // The values written to the camera's correction value register, in the order they were written.
  std::vector<float> CameraValues() const {
    std::vector<float> values;
    for (uint32_t bits : WritesTo(kCameraValue)) values.push_back(AsFloat(bits));
    return values;
  }
  int32_t SetText(const char* name, const std::string& text) {
    // The size passed to the set counts the terminating zero.
    const uint32_t size = static_cast<uint32_t>(text.size() + 1);
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, text.c_str(), &size,
                                 kvTypeString);
  }
  // The size goes in as the capacity of the buffer and comes back as the length. With a null
  // buffer and a ":req_buf_size" name, only a size is returned.
  int32_t GetText(const char* name, char* buffer, uint64_t* size) {
    return KvParamModel_GetParam(model_.get(), &invalid_handle_, name, buffer, size,
                                 kvTypeString);
  }
  std::string TextOf(const char* name) {
    // One byte longer than the size announced, and strnlen stops at the limit, so a text that
    // fills the buffer without a terminator is still read within bounds.
    std::vector<char> text(kKvParamTextSize + 1, '\0');
    uint64_t size = kKvParamTextSize;
    EXPECT_EQ(KV_OK, GetText(name, text.data(), &size)) << name;
    return std::string(text.data(), strnlen(text.data(), kKvParamTextSize));
  }
  // What the current list exports as (the save form or the content form).
  std::string Exported(ImageProcessor* stage, bool content_form) {
    // The size is the capacity on the way in and the length of the export on the way out; 0 means
    // that the list has nothing to export. The buffer is passed by address, so the pointer that
    // comes back is the one to free.
    uint32_t size = 1024 * 1024;
    char* buffer = static_cast<char*>(std::calloc(size, 1));
    EXPECT_EQ(KV_OK, CreateDefectCorrectionFile(&buffer, stage, &size, model_->defect_list_id,
                                                model_->device_name_text, model_->device_sn_text,
                                                model_->api_version_text, content_form, 1));
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }
  // Puts the two-point list into the factory list through the parameter.
  void FactoryListWithTwoPoints() {
    // The list has to be chosen first, because the content goes into whichever list is current.
    ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 0));
    ASSERT_EQ(KV_OK, SetText("sens_defects_corr_list_content", kTwoPoints));
  }
  // Saves the current list: selector 12, then any value.
  int32_t Save() {
    // Selector 12 turns the next value set into a save. If the selector is refused, its code is
    // returned and no save is tried.
    const int32_t selected = SetInt("image_correction_selector", 12);
    if (selected != KV_OK) return selected;
    return SetFloat("image_correction_value", 1.0f);
  }

  // Allocated in SetUp() and freed in TearDown(); the model holds a plain copy of the pointer in
  // between.
  kvFAPI_TopContext* top_ = nullptr;
};

// ---- list choice ----

TEST_F(DefectFilesModel, ListSelectorPointsTheStageAtTheList) {
  ImageProcessor* stage = BadPixels();
  const struct {
    int32_t selector;
    uint32_t list;
  } cases[] = {{1, 4}, {2, 8}, {0, 0}};
  // Selector 0 comes last because it is also the starting state; after 1 and 2, going back to it
  // is a visible change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", c.selector));
    // The stage takes the choice as a pair: selector 0 means that the value names the list. For
    // bpc_list_selector 2 the value is 8.
    EXPECT_EQ(0.0, StageValue(stage, "image_correction_selector"));
    EXPECT_EQ(static_cast<double>(c.list), StageValue(stage, "image_correction_value"));
    EXPECT_EQ(c.list, model_->defect_list_id);
    // The choice also resets the general correction records, so a later read of
    // image_correction_value speaks of the same list.
    EXPECT_EQ(static_cast<float>(c.list), model_->image_correction_value.value);
    EXPECT_EQ(0, model_->image_correction_selector.value);
    int32_t read = -1;
    ASSERT_EQ(KV_OK, GetInt("bpc_list_selector", &read));
    EXPECT_EQ(c.selector, read);
  }
}

TEST_F(DefectFilesModel, ListSelectorRefusals) {
  // Without a bad-pixel stage even a valid selector is refused. The stage is added afterwards, so
  // the second refusal can only come from the range check.
  std::string log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("bpc_list_selector", 1)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::kg_model_bad_pixels_correction - Error: Couldn't "
                     "get processor\n"));
  BadPixels();
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("bpc_list_selector", 3)); });
  EXPECT_NE(std::string::npos,
            log.find("kvSetParam Error: parameter bpc_list_selector value 3 is out of range "
                     "(0:2)\n"));
  // Both refusals leave the list id and the selector at their starting values.
  EXPECT_EQ(0u, model_->defect_list_id);
  EXPECT_EQ(0, model_->bpc_list_selector.value);
}

// ---- correction switch ----

TEST_F(DefectFilesModel, CorrectionOfTheInCameraListAlsoSwitchesTheCameraCopy) {
  ImageProcessor* stage = BadPixels();
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 2));
  // Drops what the list choice wrote, so the 8 expected below comes from the correction switch,
  // which names the list to the camera again.
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("bpc", 1));
  // List id 8 first, then 1 for on. The camera has to know the list before it is told to switch
  // it.
  EXPECT_EQ((std::vector<float>{8.0f, 1.0f}), CameraValues());
  // The camera's selector: 0 for the list choice, then 12 for the switch.
  EXPECT_EQ((std::vector<uint32_t>{0, 12}), WritesTo(kCameraSelector));
  EXPECT_EQ(1, model_->bpc.value);
  EXPECT_EQ(1.0f, model_->image_correction_value.value);
  // The stage uses selector 13 for the switch, while the camera is given 12 for the same thing.
  EXPECT_EQ(13.0, StageValue(stage, "image_correction_selector"));
  uint32_t read = 7;
  ASSERT_EQ(KV_OK, Get("bpc", &read, kvTypeInteger));
  EXPECT_EQ(1u, read);
}

TEST_F(DefectFilesModel, CorrectionOfAStageListStaysOnTheHost) {
  BadPixels();
  // Selector 1 is list 4, which the stage alone corrects, so switching it on must not write to the
  // camera's value register.
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 1));
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("bpc", 1));
  EXPECT_TRUE(CameraValues().empty());
  EXPECT_EQ(1, model_->bpc.value);
  // Only 0 and 1 are valid; the refused 2 leaves the switch on.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("bpc", 2));
  EXPECT_EQ(1, model_->bpc.value);
}

TEST_F(DefectFilesModel, CorrectionWithoutTheLastImageGeometryAnswers11) {
  BadPixels();
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 2));
  // Pointers to the members let one loop clear each of the four fields in turn. A zero in any one
  // of them must be enough for the refusal.
  const struct {
    const char* field;
    uint32_t KV_IMG::*member;
  } fields[] = {{"width", &KV_IMG::width},
                {"height", &KV_IMG::height},
                {"downsampling_x", &KV_IMG::downsampling_x},
                {"downsampling_y", &KV_IMG::downsampling_y}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    // Saved and put back at the end of the pass, so that exactly one field is zero at a time and
    // the final set finds the geometry whole again.
    const uint32_t saved = Image().*f.member;
    Image().*f.member = 0;
    std::string log;
    log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("bpc", 1)); });
    EXPECT_NE(std::string::npos,
              log.find("KvApiToGentlParamModel::SetImageCorrectionValue - Error: Get at least "
                       "one image\n"));
    EXPECT_NE(std::string::npos, log.find("SetSensorDefectsCorrection/Line:629\n"));
    float value = 0.0f;
    // Reading the value needs the geometry just as setting it does, so it refuses too.
    EXPECT_EQ(KV_INVALID_ARG, GetFloat("image_correction_value", &value));
    Image().*f.member = saved;
  }
  EXPECT_EQ(KV_OK, SetInt("bpc", 1));
}

// ---- image-correction selector ----

TEST_F(DefectFilesModel, SelectorsAboveSeventeenStayInTheModel) {
  ImageProcessor* stage = BadPixels();
  // Selector 20 is above the last one that is passed on, 17. The record takes it, while the stage
  // keeps the selector it had.
  const double before = StageValue(stage, "image_correction_selector");
  ASSERT_EQ(KV_OK, SetInt("image_correction_selector", 20));
  EXPECT_EQ(20, model_->image_correction_selector.value);
  EXPECT_EQ(before, StageValue(stage, "image_correction_selector"));
}

// The camera is asked first and written only if it agrees. The number is translated on the way: 13
// becomes 12 and 5 becomes 0. A camera that refuses is not an error: the set succeeds and the
// model stores the selector, but nothing is written.
TEST_F(DefectFilesModel, CameraSelectorFollowsOnlyWhenTheCameraSaysItCanBeSet) {
  BadPixels();
  const struct {
    uint32_t selector;
    GC_ERROR settable;
    std::vector<uint32_t> written;
  } cases[] = {{13, GC_ERR_SUCCESS, {12}},
               {5, GC_ERR_SUCCESS, {0}},
               {13, KVGC_ERR_PARAM_NOT_SETTABLE, {}},
               {0, KVGC_ERR_PARAM_NOT_SETTABLE, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selector << " settable " << c.settable);
    // The reply is copied into the lambda, so it does not depend on the loop's case object.
    port_.AnswerWrites(kCameraSelectorSettable,
                       [answer = c.settable](uint32_t) { return answer; });
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt("image_correction_selector", static_cast<int32_t>(c.selector)));
    EXPECT_EQ(c.written, WritesTo(kCameraSelector));
    EXPECT_EQ(static_cast<int32_t>(c.selector), model_->image_correction_selector.value);
  }
}

TEST_F(DefectFilesModel, FailedCameraSelectorWriteIsReportedWithItsLine) {
  BadPixels();
  // The settable query still succeeds here; only the write that follows it fails, and its code
  // must reach the caller.
  port_.Fail(kCameraSelector, GC_ERR_IO);
  const std::string log = Logged([&] {
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), SetInt("image_correction_selector", 13));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
                     "kg_model_bad_pixels_correction SetImageCorrectionSelector/Line:109\n"));
}

// ---- image-correction value ----

TEST_F(DefectFilesModel, ValueWithTheListSelectorChoosesTheListTowardZero) {
  BadPixels();
  ASSERT_EQ(KV_OK, SetInt("image_correction_selector", 0));
  // 4.7 is cut to list id 4, which is bpc_list_selector 1, so both records have to follow the one
  // value.
  ASSERT_EQ(KV_OK, SetFloat("image_correction_value", 4.7f));
  EXPECT_EQ(4u, model_->defect_list_id);
  EXPECT_EQ(1, model_->bpc_list_selector.value);
}

// Converting a float that the integer type cannot hold is undefined in C++, so the range has to be
// checked before the conversion. NaN needs care because every ordered comparison with it is false.
// A check written as "refuse if below or above" would let it through.
TEST_F(DefectFilesModel, AValueNoIntegerHoldsIsRefusedAndChangesNothing) {
  BadPixels();
  const struct {
    int32_t selector;
    float value;
  } cases[] = {{0, 3e9f}, {0, -3e9f}, {0, std::nanf("")}, {13, 5e9f}, {13, -2.0f},
               {13, std::nanf("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selector << " " << c.value);
    ASSERT_EQ(KV_OK, SetInt("image_correction_selector", c.selector));
    // Taken after the selector is set, so the comparison covers just the refused value.
    const uint32_t list = model_->defect_list_id;
    const int32_t bpc = model_->bpc.value;
    EXPECT_EQ(KV_INVALID_ARG, SetFloat("image_correction_value", c.value));
    EXPECT_EQ(list, model_->defect_list_id);
    EXPECT_EQ(bpc, model_->bpc.value);
  }
}

// List id 3 is none of the stage's lists 0, 4 and 8. The choice goes to the camera and into the
// model's record, and the stage keeps its previous value.
TEST_F(DefectFilesModel, ListsTheCameraKeepsGoToTheCameraOnly) {
  ImageProcessor* stage = BadPixels();
  ASSERT_EQ(KV_OK, SetInt("image_correction_selector", 0));
  port_.ClearWrites();
  const double stage_value = StageValue(stage, "image_correction_value");
  ASSERT_EQ(KV_OK, SetFloat("image_correction_value", 3.0f));
  EXPECT_EQ(3u, model_->defect_list_id);
  EXPECT_EQ((std::vector<float>{3.0f}), CameraValues());
  EXPECT_EQ(stage_value, StageValue(stage, "image_correction_value"));
  // Reads of such a list answer the record.
  float read = 0.0f;
  // The stage knows nothing of list 3, so asking it would give the value of another list.
  ASSERT_EQ(KV_OK, GetFloat("image_correction_value", &read));
  EXPECT_EQ(3.0f, read);
}

// Callers give coordinates in the delivered image, while the stage wants them on the sensor:
// offset + value * downsampling ratio. For x this is 100 + 10 * 2 = 120 and for y 40 + 3 * 4 = 52.
// Reading reverses it: (120 - 100) / 2 = 10.
TEST_F(DefectFilesModel, DefectCoordinatesAreConvertedToTheSensorAndBack) {
  ImageProcessor* stage = BadPixels();
  Image().AbsoluteOffsetX = 100;
  Image().AbsoluteOffsetY = 40;
  Image().downsampling_x_ratio = 2.0f;
  // The two axes have different offsets and ratios, so a mix-up of x and y would show.
  Image().downsampling_y_ratio = 4.0f;
  const struct {
    int32_t selector;
    float value;
    double sent;
  } cases[] = {{5, 10.0f, 120.0}, {6, 3.0f, 52.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    ASSERT_EQ(KV_OK, SetInt("image_correction_selector", c.selector));
    ASSERT_EQ(KV_OK, SetFloat("image_correction_value", c.value));
    EXPECT_EQ(c.sent, StageValue(stage, "image_correction_value"));
    float read = 0.0f;
    ASSERT_EQ(KV_OK, GetFloat("image_correction_value", &read));
    EXPECT_EQ(c.value, read);
  }
}

// ---- saving a list into the camera ----

class DefectFilesSave : public DefectFilesModel {
 protected:
  // Each file starts with content of its own, so both an overwritten and an untouched file can be
  // recognised. The model is online because the files are reached through the camera's port.
  void SetUp() override {
    DefectFilesModel::SetUp();
    files_.Add(kFactoryFile, Bytes("old factory list"));
    files_.Add(kUserFile, Bytes("old user list"));
    files_.Add(kUnrelatedFile, Bytes("unrelated file"));
    GoOnline();
  }
  // Serves the camera's files through the fixture's port, so file access takes the same path as
  // any other feature.
  FakeCameraFiles files_{port_};
};

TEST_F(DefectFilesSave, FactoryListIsWrittenToItsFileAsExported) {
  ImageProcessor* stage = BadPixels();
  FactoryListWithTwoPoints();
  // The save form of the list, taken before the save as the reference for what must end up in the
  // file.
  const std::string expected = Exported(stage, false);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(KV_OK, Save());
  EXPECT_EQ(Bytes(expected), files_.Content(kFactoryFile));
  // Shows that the save chose the factory file and did not write to another one.
  EXPECT_EQ(Bytes("unrelated file"), files_.Content(kUnrelatedFile));
  // The save leaves its own file selected, which is why the read below needs no file name of its
  // own.
  EXPECT_EQ("SensDefects", TextOf("ffs_file_name"));
  // Read back through the file parameters.
  std::vector<char> back(expected.size() + 16, '\0');
  uint64_t size = back.size();
  ASSERT_EQ(KV_OK, GetText("read_file_ffs", back.data(), &size));
  // The returned size is the length of the content. The buffer was 16 bytes larger, so the size
  // must have been corrected downwards.
  EXPECT_EQ(expected, std::string(back.data(), size));
  EXPECT_EQ(1.0f, model_->image_correction_value.value);
}

TEST_F(DefectFilesSave, NothingIsWrittenWithoutAFileForTheList) {
  // The file selected before must keep its content: an empty export (the
  // in-camera list without defects), or a list that only the camera
  // keeps, selects no file of its own.
  files_.Add(kInCameraFile, Bytes("old in-camera list"));
  ImageProcessor* stage = BadPixels();
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 2));
  // Selects an unrelated file on purpose. A save that went ahead without choosing a file would
  // overwrite this one.
  ASSERT_EQ(KV_OK, SetText("ffs_file_name", "User1"));
  ASSERT_EQ(KV_OK, SetInt("image_correction_selector", 12));
  // Confirms the premise of the first half: the in-camera list has no defects and exports as
  // nothing. The next set is then a successful call that writes no file.
  ASSERT_EQ(0u, Exported(stage, false).size());
  ASSERT_EQ(KV_OK, SetFloat("image_correction_value", 1.0f));

  ASSERT_EQ(KV_OK, SetInt("image_correction_selector", 0));
  // Second half: list id 3 has no file among the three known ones. It is given content, so the
  // reason for writing nothing is the list and not an empty export.
  ASSERT_EQ(KV_OK, SetFloat("image_correction_value", 3.0f));
  ASSERT_EQ(3u, model_->defect_list_id);
  ASSERT_EQ(KV_OK, SetText("sens_defects_corr_list_content", kTwoPoints));
  ASSERT_EQ(KV_OK, Save());

  // Counts over both halves; the content checks below would miss a write that happened to store
  // the same bytes.
  EXPECT_EQ(0u, files_.content_writes());
  EXPECT_EQ(Bytes("unrelated file"), files_.Content(kUnrelatedFile));
  EXPECT_EQ(Bytes("old in-camera list"), files_.Content(kInCameraFile));
  EXPECT_EQ(Bytes("old factory list"), files_.Content(kFactoryFile));
  EXPECT_EQ("User1", TextOf("ffs_file_name"));
}

TEST_F(DefectFilesSave, InCameraListIsOpenedWithTheFileAccessLayersKey) {
  files_.Add(kInCameraFile, {});
  ImageProcessor* stage = BadPixels();
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 2));
  ASSERT_EQ(KV_OK, SetText("sens_defects_corr_list_content", kTwoPoints));
  const std::string expected = Exported(stage, false);
  ASSERT_FALSE(expected.empty());
  // The caller's key is 0, so the key that reaches the camera has to come from the file access
  // layer.
  model_->ffs_access_key.value = 0;
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, Save());
  EXPECT_EQ(Bytes(expected), files_.Content(kInCameraFile));
  // Exactly one key write is expected, with the key for access level 2.
  EXPECT_EQ((std::vector<uint32_t>{FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_2)}),
            WritesTo(FGenTL_FID_FileAccessKey));
  // The key is kept in no readable record.
  EXPECT_EQ(0, model_->ffs_access_key.value);
}

TEST_F(DefectFilesSave, FailedFileWriteIsReportedWithItsLine) {
  BadPixels();
  FactoryListWithTwoPoints();
  // Only the content writes fail. Selecting and opening the file still work, so the reported place
  // is that of the write.
  port_.Fail(FakeCameraFiles::kFileContent, GC_ERR_IO);
  const std::string log = Logged([&] { EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), Save()); });
  EXPECT_NE(std::string::npos, log.find("kg_model_bad_pixels_correction "
                                        "SetImageCorrectionValue/Line:257\n"));
}

// ---- list content ----

TEST_F(DefectFilesModel, ListContentSizeIsTheExportPlus32AndFillsSuchABuffer) {
  // Two sizes are in play: the size to allocate, which is the export plus 32, and the length of
  // the text actually delivered. A caller asks for the first, passes a buffer of that size and
  // gets the second back.
  ImageProcessor* stage = BadPixels();
  FactoryListWithTwoPoints();
  const std::string expected = Exported(stage, true);
  ASSERT_FALSE(expected.empty());
  uint64_t size = 0;
  ASSERT_EQ(KV_OK, GetText("sens_defects_corr_list_content:req_buf_size", nullptr, &size));
  EXPECT_EQ(expected.size() + 32, size);
  std::vector<char> buffer(size, '\0');
  ASSERT_EQ(KV_OK, GetText("sens_defects_corr_list_content", buffer.data(), &size));
  EXPECT_EQ(expected.size(), size);
  // Each export stamps its time: a second may pass between the two.
  auto without_time = [](std::string text) {
    // "Creation_time=" is 14 characters long and the time after it 8, so the replacement masks the
    // time and leaves the rest of the text to be compared.
    const size_t at = text.find("Creation_time=");
    if (at != std::string::npos) text.replace(at + 14, 8, "hh:mm:ss");
    return text;
  };
  EXPECT_EQ(without_time(expected), without_time(std::string(buffer.data(), size)));
  // A buffer that is too small for the model's getter: 205 and the size
  // to ask with.
  std::vector<char> small(expected.size() / 2, '\0');
  // Half the length is certain to be too small. The getter is called directly on the model, and it
  // must replace the size with the one to allocate, so the caller can try again.
  size = small.size();
  EXPECT_EQ(KV_OUT_OF_RANGE, model_->GetSensDefectsCorrListContent(small.data(), &size));
  EXPECT_EQ(expected.size() + 32, size);
}

TEST_F(DefectFilesModel, ListContentTheStageRefusesAnswersTheStagesCode) {
  ImageProcessor* stage = BadPixels();
  const std::string refused = "W=0\n";  // a sensor width of 0
  // Makes sure that the stage really refuses this text. The next line sends it again to learn the
  // code, which the parameter set must pass on unchanged.
  ASSERT_NE(KVPR_OK, stage->SetParamPointer("BadPixelsCorrection", refused.c_str()));
  const int32_t expected = stage->SetParamPointer("BadPixelsCorrection", refused.c_str());
  // Attached only now, so the two direct calls above are not among the recorded texts.
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  std::string log;
  log = Logged([&] { EXPECT_EQ(expected, SetText("sens_defects_corr_list_content", refused)); });
  EXPECT_NE(std::string::npos,
            log.find("kg_model_bad_pixels_correction SetSensDefectsCorrListContent/Line:678\n"));
  // After the refusal no "LoadSetup" follows: the sequence stops at the text that failed.
  EXPECT_EQ((std::vector<std::string>{"SaveSetup\n", refused}), texts.texts());
}

TEST_F(DefectFilesModel, ListContentIsSentBetweenTheSetupSaveAndLoad) {
  ImageProcessor* stage = BadPixels();
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  ASSERT_EQ(KV_OK, SetText("sens_defects_corr_list_content", kTwoPoints));
  // The list text is framed by saving and loading the stage's setup, so the settings in force
  // before are loaded again after the new content.
  EXPECT_EQ((std::vector<std::string>{"SaveSetup\n", kTwoPoints, "LoadSetup\n"}), texts.texts());
}

TEST_F(DefectFilesModel, ListContentWithoutTheStageAnswers20) {
  std::string log;
  // The text itself is valid; the refusal comes from the chain having no bad-pixel stage.
  log = Logged([&] { EXPECT_EQ(KV_ERRORCAMCONTEXT, SetText("sens_defects_corr_list_content", kTwoPoints)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel Error: Couldn't get processo "
                     "KVP_PROC_TYPE_BadPixelsCorrectionr\n"));
}

// ---- defect files at open ----

class DefectFilesLoad : public DefectFilesModel {
 protected:
  // The model goes online without any files; each test adds the ones it needs, so a file that is
  // not added counts as not found.
  void SetUp() override {
    DefectFilesModel::SetUp();
    GoOnline();
  }
  // The three loads of a camera open, chained as the open chains them.
  std::vector<int32_t> LoadAtOpen() {
    // The arguments are the slot, the file id and three flags. As the recorded texts show, the
    // first flag sends "LoadSetup" after the list, the second sends "SaveSetup" before it and the
    // third ends with "update_current_bpl".
    const int32_t in_camera = model_->LoadSensorDefectFile(2, kInCameraFile, false, true, false);
    const int32_t user =
        model_->LoadSensorDefectFile(1, kUserFile, false, in_camera != KV_OK, false);
    const int32_t factory =
        model_->LoadSensorDefectFile(0, kFactoryFile, user == KV_OK, false, true);
    return {in_camera, user, factory};
  }
  FakeCameraFiles files_{port_};
};

// Compares the end of the text sequence with and without the user file. Only a user file that was
// loaded brings "LoadSetup" in after the factory list.
TEST_F(DefectFilesLoad, OpenSequenceFollowsTheUserFile) {
  const struct {
    const char* label;
    bool user_file;
    std::vector<int32_t> results;
    std::vector<std::string> last_texts;
  } cases[] = {
      {"without the user file", false, {KV_FFS_FILE_NOT_FOUND, KV_FFS_FILE_NOT_FOUND, KV_OK},
       {kTwoPoints, "update_current_bpl\n"}},
      {"with the user file", true, {KV_FFS_FILE_NOT_FOUND, KV_OK, KV_OK},
       {kTwoPoints, "LoadSetup\n", "update_current_bpl\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with a new stage and empty file slots, so nothing loaded by the case before
    // can satisfy the checks.
    chain_.RemoveAllProcessors();
    model_->FreeResources();
    ImageProcessor* stage = BadPixels();
    files_.Add(kFactoryFile, Bytes(kTwoPoints));
    // Added files remain for later cases, so the case without the user file has to come first.
    if (c.user_file) files_.Add(kUserFile, Bytes("DP=5,6\n"));
    modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
    EXPECT_EQ(c.results, LoadAtOpen());
    ASSERT_GE(texts.texts().size(), c.last_texts.size());
    // Only the end is compared, as the texts before it differ with the files that were found.
    const std::vector<std::string> tail(texts.texts().end() - c.last_texts.size(),
                                        texts.texts().end());
    EXPECT_EQ(c.last_texts, tail);
    EXPECT_EQ(1, model_->sensor_defect_files[0].loaded);
    // The two points take 7 + 9 = 16 characters; the length leaves out any terminator.
    EXPECT_EQ(std::strlen(kTwoPoints), model_->sensor_defect_files[0].loaded_length);
    // The factory list ends current in the stage.
    EXPECT_EQ(0.0, StageValue(stage, "image_correction_value"));
  }
}

TEST_F(DefectFilesLoad, FileIsHandedToTheStageWithTheSensorSize) {
  ImageProcessor* stage = BadPixels();
  files_.Add(kUserFile, Bytes(kTwoPoints));
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  ASSERT_EQ(KV_OK, model_->LoadSensorDefectFile(1, kUserFile, false, true, false));
  // Width and height go ahead of the list, so the stage knows the sensor size when the points
  // arrive. "SaveSetup" comes first because the second flag is set.
  EXPECT_EQ((std::vector<std::string>{"SaveSetup\n", "W=1024\n", "H=512\n", kTwoPoints}),
            texts.texts());
  // Slot 1 becomes list id 4 in the stage.
  EXPECT_EQ(4.0, StageValue(stage, "image_correction_value"));
}

// The second file has 7 bytes and the first had 16. In the reused buffer the old "DP=10,12" line
// would still follow the new text, and the stage would take it as a defect, unless the new end is
// marked.
TEST_F(DefectFilesLoad, ShorterFileReloadedIntoTheSameBufferEndsWhereItEnds) {
  ImageProcessor* stage = BadPixels();
  files_.Add(kUserFile, Bytes(kTwoPoints));
  ASSERT_EQ(KV_OK, model_->LoadSensorDefectFile(1, kUserFile, false, false, false));
  uint8_t* const buffer = model_->sensor_defect_files[1].buffer;
  files_.Add(kUserFile, Bytes("DP=5,6\n"));
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  ASSERT_EQ(KV_OK, model_->LoadSensorDefectFile(1, kUserFile, false, false, false));
  // Confirms that the buffer was really reused; with a new allocation the test would not exercise
  // the leftover bytes.
  EXPECT_EQ(buffer, model_->sensor_defect_files[1].buffer);
  ASSERT_FALSE(texts.texts().empty());
  EXPECT_EQ("DP=5,6\n", texts.texts().back());
}

TEST_F(DefectFilesLoad, CompactInCameraListTakesTheConvertedBuffer) {
  ImageProcessor* stage = BadPixels();
  // Two 16-bit codes of the compact form: far fewer bytes than their text.
  files_.Add(kInCameraFile, {0x05, 0x00, 0x07, 0x00});
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  ASSERT_EQ(KV_OK, model_->LoadSensorDefectFile(2, kInCameraFile, false, false, false));
  // The slot has to own whichever buffer the text ends up in, since FreeResources() frees what the
  // slot points to.
  const KvSensorDefectFile& slot = model_->sensor_defect_files[2];
  // The text outgrew the file's buffer: the slot owns the grown one.
  EXPECT_EQ(0u, slot.allocated_length % (1024 * 1024));
  // Needed beside the check above, because a capacity of 0 would also be a multiple of 1 MiB.
  EXPECT_GT(slot.allocated_length, 0u);
  ASSERT_FALSE(texts.texts().empty());
  // The buffer is read as a C string here, so the converted text must be terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.buffer)), texts.texts().back());
  EXPECT_GT(texts.texts().back().size(), 4u);
  EXPECT_EQ(8.0, StageValue(stage, "image_correction_value"));
}

// Erased flash in place of the compact list: nothing to convert, so
// nothing is handed to the stage as a list, and the load answers the
// converter's refusal; the open then goes on as without the file.
TEST_F(DefectFilesLoad, AnErasedCompactListIsNotHandedToTheStage) {
  ImageProcessor* stage = BadPixels();
  // Holds the two codes 0x0005 and 0x0007 of the valid compact list, preceded by an erased word.
  // The converter must refuse the whole file and not skip ahead to the codes.
  files_.Add(kInCameraFile, {0xFF, 0xFF, 0x05, 0x00, 0x07, 0x00});
  files_.Add(kFactoryFile, Bytes(kTwoPoints));
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  const int32_t in_camera = model_->LoadSensorDefectFile(2, kInCameraFile, false, true, false);
  EXPECT_EQ(KV_INVALID_PIXEL_LIST, in_camera);
  // The setup save and the sensor size are sent before the conversion is tried, so they appear
  // even though the load fails.
  EXPECT_EQ((std::vector<std::string>{"SaveSetup\n", "W=1024\n", "H=512\n"}), texts.texts());

  // The rest of the open: the user load saves the setup, as after a
  // missing in-camera file, and the factory list ends current.
  texts.Clear();
  EXPECT_EQ(KV_FFS_FILE_NOT_FOUND,
            model_->LoadSensorDefectFile(1, kUserFile, false, in_camera != KV_OK, false));
  // The first flag is false because the user load found no file, just as LoadAtOpen() would pass
  // it.
  EXPECT_EQ(KV_OK, model_->LoadSensorDefectFile(0, kFactoryFile, false, false, true));
  ASSERT_FALSE(texts.texts().empty());
  EXPECT_EQ("update_current_bpl\n", texts.texts().back());
  EXPECT_EQ(0.0, StageValue(stage, "image_correction_value"));
}

TEST_F(DefectFilesLoad, ASizeWordOfAllOnesIsReadAndItsBufferGivenBackAtClose) {
  // Erased flash reports a size of 2^32 - 1: the buffer then holds 2^32
  // bytes, which the slot's capacity must keep without wrapping to 0.
  ImageProcessor* stage = BadPixels();
  files_.Add(kUserFile, Bytes(kTwoPoints));
  // Only the reported size is spoiled; the file still delivers its 16 bytes.
  files_.EraseSizeWord(kUserFile);
  modeltest::StageTextRecorder texts(stage, "BadPixelsCorrection");
  ASSERT_EQ(KV_OK, model_->LoadSensorDefectFile(1, kUserFile, false, false, false));
  const KvSensorDefectFile& slot = model_->sensor_defect_files[1];
  // The capacity is one more than the reported size: 2^32 - 1 + 1. In 32 bits it would be 0, and
  // the slot would seem to own nothing.
  EXPECT_EQ(uint64_t{1} << 32, slot.allocated_length);
  // The length follows the bytes that were read, not the size the camera reported.
  EXPECT_EQ(std::strlen(kTwoPoints), slot.loaded_length);
  ASSERT_FALSE(texts.texts().empty());
  EXPECT_EQ(kTwoPoints, texts.texts().back());
  // Slot is a reference into the model, so it stays valid here and shows the cleared state.
  model_->FreeResources();
  EXPECT_EQ(nullptr, slot.buffer);
  EXPECT_EQ(0u, slot.allocated_length);
}

TEST_F(DefectFilesLoad, MissingOrEmptyFiles) {
  BadPixels();
  files_.Add(kFactoryFile, {});
  std::string log;
  log = Logged([&] {
    EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, model_->LoadSensorDefectFile(1, kUserFile, false, false, false));
  });
  EXPECT_NE(std::string::npos, log.find("KvApiToGentlParamModel Warning: Sensor defects correction "
                                        "file 2005 not found in camera\n"));
  log = Logged([&] {
    // An empty file answers the same code as an absent one, so an open treats both alike; only the
    // warning tells them apart.
    EXPECT_EQ(KV_FFS_FILE_NOT_FOUND, model_->LoadSensorDefectFile(0, kFactoryFile, false, false, true));
  });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel Warning: Sensor defects correction file size is "
                     "zero\n"));
  log = Logged([&] {
    // The slots are 0, 1 and 2. Slot 3 has to be refused before it is used as an index, and the
    // file id is a valid one so that it cannot be the reason.
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, model_->LoadSensorDefectFile(3, kFactoryFile, false, false, false));
  });
  EXPECT_NE(std::string::npos, log.find("KvApiToGentlParamModel Error: invalid file_id\n"));
  EXPECT_EQ(0, model_->sensor_defect_files[0].loaded);
}

// ---- flat field and colour profiles ----

class DefectFilesPaths : public DefectFilesModel {
 protected:
  // Writes a small 16 by 8 field with 8-bit samples. The value, 200 or 10, is what later
  // identifies the file in the stage's data.
  std::string Tiff(const std::string& name, uint32_t value) {
    const std::string path = folder_.Path(name);
    EXPECT_TRUE(kvtest::WriteFieldTiff(path, kvtest::MakeField(16, 8, 8, value)));
    return path;
  }
  kvtest::TempDir folder_;
};

// Both names are set before either is read, so a shared record would show the dark name twice.
// Then a failed load must leave both the names and the loaded fields as they were.
TEST_F(DefectFilesPaths, FlatAndDarkFieldNamesAreKeptEachInItsOwnParameter) {
  ImageProcessor* stage = Stage(kFlatFieldType);
  ASSERT_NE(nullptr, stage);
  const std::string flat = Tiff("flat.tif", 200);
  const std::string dark = Tiff("dark.tif", 10);
  ASSERT_EQ(KV_OK, SetText("ffc_flat_field_file_name", flat));
  ASSERT_EQ(KV_OK, SetText("ffc_dark_field_file_name", dark));
  EXPECT_EQ(flat, TextOf("ffc_flat_field_file_name"));
  EXPECT_EQ(dark, TextOf("ffc_dark_field_file_name"));

  // A path the stage cannot open: 101, the old name stays.
  const std::string missing = folder_.Path("missing.tif");
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetText("ffc_flat_field_file_name", missing));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetText("ffc_dark_field_file_name", missing));
  EXPECT_EQ(flat, TextOf("ffc_flat_field_file_name"));
  EXPECT_EQ(dark, TextOf("ffc_dark_field_file_name"));
  // The stage still corrects with the files the names report.
  const auto* env = static_cast<const FlatFieldEnvironment*>(stage->private_data);
  // Looks into the stage itself, since names that were kept would be misleading if the failed load
  // had dropped the data behind them.
  ASSERT_EQ(1, env->flat_loaded);
  ASSERT_EQ(1, env->dark_loaded);
  ASSERT_NE(nullptr, env->flat.data);
  ASSERT_NE(nullptr, env->dark.data);
  // The samples still carry the values of the two good files, 200 for flat and 10 for dark.
  EXPECT_EQ(200, env->flat.data[0]);
  EXPECT_EQ(10, env->dark.data[0]);
}

TEST_F(DefectFilesPaths, PathTextsAreCutToTheCallersSize) {
  KvModelSetText(model_->input_cms_profile_text, "abcdef");
  // Filled with a marker so that the byte behind the allowed three can be checked.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  uint64_t size = 3;
  ASSERT_EQ(KV_OK, model_->GetColorManagementInputProfile(buffer, &size));
  // The size comes back as the full length, 6, and not the 3 bytes copied, so the caller can tell
  // that the text was cut.
  EXPECT_EQ(6u, size);
  // The cut text has no terminating zero: the fourth byte keeps its marker, and a caller must rely
  // on the size instead.
  EXPECT_EQ(std::string("abcx"), std::string(buffer, 4));
}

TEST_F(DefectFilesPaths, FlatFieldWithoutTheStageAnswers60) {
  // The file exists and is readable, so the refusal can only come from the absent stage. The name
  // must not be stored then.
  const std::string flat = Tiff("flat.tif", 200);
  const std::string log =
      Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetText("ffc_flat_field_file_name", flat)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetFFCFlatFieldFileName - Error: Couldn't get "
                     "processor\n"));
  EXPECT_EQ("", TextOf("ffc_flat_field_file_name"));
}

TEST_F(DefectFilesPaths, ProfilesGoToTheStageOnlyOnline) {
  ImageProcessor* cms = Stage(KVP_PROC_TYPE_CMS);
  const std::string profile = folder_.Path("srgb.icc");
  // A real profile is generated with lcms2 and saved, because online the stage tries to open the
  // path it is given.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_NE(nullptr, srgb);
  ASSERT_TRUE(cmsSaveProfileToFile(srgb, profile.c_str()));
  cmsCloseProfile(srgb);

  GoOnline();
  ASSERT_EQ(KV_OK, SetText("input_cms_profile", profile));
  ASSERT_EQ(KV_OK, SetText("output_cms_profile", profile));
  EXPECT_EQ(profile, TextOf("input_cms_profile"));
  EXPECT_EQ(profile, TextOf("output_cms_profile"));
  const std::string missing = folder_.Path("missing.icc");
  // Online the stage refuses a path it cannot open, and the record keeps the last good name.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetText("input_cms_profile", missing));
  EXPECT_EQ(profile, TextOf("input_cms_profile"));

  // Offline (a processing-only device): stored, the stage untouched.
  model_->online = 0;
  model_->processing_only = 1;
  void* before = nullptr;
  ASSERT_EQ(KVPR_OK, cms->GetParamPointer("CMS_InputProfilePath", &before));
  // Copied into a string at once, because the pointer belongs to the stage and its text could
  // change with the next set.
  const std::string before_text = static_cast<const char*>(before);
  // The same missing path that was refused online is accepted here, since no stage tries to open
  // it.
  ASSERT_EQ(KV_OK, SetText("input_cms_profile", missing));
  EXPECT_EQ(missing, TextOf("input_cms_profile"));
  void* after = nullptr;
  ASSERT_EQ(KVPR_OK, cms->GetParamPointer("CMS_InputProfilePath", &after));
  EXPECT_EQ(before_text, static_cast<const char*>(after));
}

}  // namespace
