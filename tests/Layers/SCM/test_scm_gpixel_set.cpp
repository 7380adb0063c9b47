// The Gpixel handler set over a recording sensor layer and a test flash:
// the merge corrector from the calibration file or a built-in document,
// the low-power switch of the calibration file, the image-correction values
// routed to the GSENSE6060 or GMAX4651 calls, and the parameter event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_GPIXEL.h"
#include "Layers/SCM/correctors/SCMC_LGHG_merge.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using scmtest::Cond;
using scmtest::Const;
using scmtest::Doc;
using scmtest::Mode;

constexpr uint32_t kGmax4651Model = 1050;     // scientific and GMAX4651
constexpr uint32_t kScientificModel = 701;    // scientific, not GMAX4651
// Belongs to neither group above; with this model the image-correction handlers answer not
// implemented.
constexpr uint32_t kOtherModel = 5;

std::vector<kvtest::PartitionSpec> Partitions() {
  return {{"SensCalib", FAL_FILE_SENS_CALIB, 0x100000, 0, 0x100000, 0}};
}

// ---- recorded sensor calls ----

std::vector<std::string>& Calls() {
  // The stubs are plain function pointers and carry no state of their own, so the record sits in a
  // static that all tests share. GpixelValues clears it before each test, and tests with several
  // rows clear it again for each row.
  static std::vector<std::string> calls;
  return calls;
}
int32_t& CallResult() {
  // The code that the recording stubs return. It is shared in the same way as the list of calls,
  // and SetUp puts it back to success.
  static int32_t result = GC_ERR_SUCCESS;
  return result;
}
// The name is a template argument, so each name yields its own function with its own address, and
// the entry in the list shows which slot was called.
template <const char* kName>
int32_t RecordSet(SAL_Context*, uint32_t on) {
  Calls().push_back(std::string(kName) + " " + std::to_string(on));
  return CallResult();
}
template <const char* kName>
int32_t RecordGet(SAL_Context*, uint32_t* on) {
  // The get answers 1 whatever was set before, so a test can see that the value came from the
  // sensor call and not from a stored copy.
  Calls().push_back(kName);
  *on = 1;
  return CallResult();
}
// These are named arrays because a string literal cannot be used as a template argument.
constexpr char kGsRowSet[] = "gsense row set", kGsRowGet[] = "gsense row get";
constexpr char kGsColSet[] = "gsense column set", kGsColGet[] = "gsense column get";
constexpr char kGmRowSet[] = "gmax row set", kGmRowGet[] = "gmax row get";
constexpr char kGmColSet[] = "gmax column set", kGmColGet[] = "gmax column get";
constexpr char kDefSet[] = "defects set", kDefGet[] = "defects get";
// The GSENSE calls come first, then the GMAX calls, each as row set, row get, column set and
// column get. The defect calls stand outside both groups because all models share them.
constexpr ScmGpixelSensorCalls kRecorded = {
    {RecordSet<kGsRowSet>, RecordGet<kGsRowGet>, RecordSet<kGsColSet>, RecordGet<kGsColGet>},
    {RecordSet<kGmRowSet>, RecordGet<kGmRowGet>, RecordSet<kGmColSet>, RecordGet<kGmColGet>},
    RecordSet<kDefSet>,
    RecordGet<kDefGet>,
};

// A test calls Build first, then StoreCalibration if it needs a file, then Open. Build replaces
// the flash, so a file stored earlier would be lost, and Open reads the file.
class GpixelSet : public ::testing::Test {
 protected:
  ~GpixelSet() override {
    // This runs before the members are destroyed, so the sensor layer and the flash still exist
    // while the correctors are deleted. Tests that did not open or have already closed have
    // nothing left to delete.
    if (ctx_.correctors != nullptr) SCM_DeleteAllCorrectors(&ctx_);
  }

  // A fresh camera: its flash holds the calibration partition, empty.
  void Build(uint32_t sensor_type, uint32_t model_id = kScientificModel) {
    // Tests build again for each row. The old correctors must go before the context is zeroed,
    // which would lose the only pointer to them, and before the flash and sensor layer they were
    // made with are replaced.
    if (ctx_.correctors != nullptr) SCM_DeleteAllCorrectors(&ctx_);
    camera_.reset();
    camera_ = std::make_unique<kvtest::FlashCamera>(kvtest::TableXml(Partitions()));
    ASSERT_EQ(camera_->init_result, GC_ERR_SUCCESS);
    layer_ = std::make_unique<scmrec::SensorLayer>(sensor_type, 8, model_id);
    // The pointers and handlers are filled in after this. Zeroing later would wipe them, and the
    // tests also rely on fields such as the correction type and the selector starting at 0.
    std::memset(static_cast<void*>(&ctx_), 0, sizeof(ctx_));
    ctx_.sal = layer_->sal();
    ctx_.fal = &camera_->partitions;
    ScmSensorGPIXEL_Fill_Handlers(&ctx_);
  }
  void StoreCalibration(const std::string& document) {
    FAL_Context* files = &camera_->partitions;
    // The write goes to the selected file, so the selection has to succeed first.
    ASSERT_EQ(files->handlers.SetFileSelector(files, FAL_FILE_SENS_CALIB), GC_ERR_SUCCESS);
    ASSERT_EQ(FAL_WriteBufferToSelectedFile(files, reinterpret_cast<const uint8_t*>(document.data()),
                                            static_cast<uint32_t>(document.size())),
              GC_ERR_SUCCESS);
  }
  ScmCorrector* Merge() {
    ScmCorrector* merge = nullptr;
    // Null stands for a set that made no merge corrector. The corrector belongs to the context and
    // is gone after Close or another Build.
    return SCM_GetCorrectorByType(&ctx_, SCM_CORRECTOR_LGHG_MERGE, &merge) == GC_ERR_SUCCESS ? merge : nullptr;
  }
  std::string Open() {
    int32_t result = -1;
    // Captures the whole opening so that a test can look for its messages. Success is required
    // here, so the test of a failing open calls the handler itself.
    const std::string log = kvtest::LoggedAt(0, [&] { result = ctx_.handlers.Open(&ctx_); });
    EXPECT_EQ(result, GC_ERR_SUCCESS) << log;
    return log;
  }

  // The context below holds plain pointers into this object and into the sensor layer; both have
  // to stay alive as long as the context is used.
  std::unique_ptr<kvtest::FlashCamera> camera_;
  std::unique_ptr<scmrec::SensorLayer> layer_;
  SCM_Context ctx_{};
};

// ---- fill ----

TEST_F(GpixelSet, FillWritesTheSetAndLeavesThePollEmpty) {
  Build(4);
  const SCM_Handlers& h = ctx_.handlers;
  // Build has zeroed the context, so the slot is null because the fill does not touch it.
  EXPECT_EQ(h.NotificationPoll, nullptr);
  EXPECT_EQ(h.Open, ScmSensorGPIXEL_Open);
  EXPECT_EQ(h.Close, ScmSensorGPIXEL_Close);
  EXPECT_EQ(h.UpdatedParameterEvent, ScmSensorGPIXEL_UpdatedParameterEvent);
  EXPECT_EQ(h.SetImageCorrectionValue, ScmSensorGPIXEL_SetImageCorrectionValue);
  EXPECT_EQ(h.GetImageCorrectionValue, ScmSensorGPIXEL_GetImageCorrectionValue);
  // These slots have no work to do for Gpixel sensors but still need a function that answers
  // success, since a null slot could not be called.
  for (SCM_CommandFn slot : {h.DeviceInitToDefaults, h.Reserved5, h.Reserved10, h.Reserved16}) {
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot(&ctx_), GC_ERR_SUCCESS);
  }
  // The starting values differ from the expected zeros, so a handler that returned success without
  // writing would be caught.
  float minimum = 1, maximum = 1;
  uint32_t capability = 9, reserved = 9;
  EXPECT_EQ(h.GetImageCorrectionValue_Min(&ctx_, &minimum), GC_ERR_SUCCESS);
  EXPECT_EQ(h.GetImageCorrectionValue_Max(&ctx_, &maximum), GC_ERR_SUCCESS);
  EXPECT_EQ(h.GetImageCorrectionSelector_Capab(&ctx_, &capability), GC_ERR_SUCCESS);
  EXPECT_EQ(h.Reserved15(&ctx_, &reserved), GC_ERR_SUCCESS);
  EXPECT_EQ(minimum, 0.0f);
  uint32_t bits = 0;
  // The maximum is compared by its bits, so the exact pattern counts, sign included.
  std::memcpy(&bits, &maximum, 4);
  EXPECT_EQ(bits, 0xCF000000u);
  EXPECT_EQ(capability, 0u);
  EXPECT_EQ(reserved, 0u);
}

// ---- open ----

TEST_F(GpixelSet, MergeSensorsUseTheFileOrTheirBuiltInDocument) {
  // Shutter type 1 at 11 bits: the conditions of document D; document C
  // reads the shutter type only. The values tell the documents apart.
  const struct {
    uint32_t sensor_type;
    bool file;
    const char* gain_ratio;  // as sent
    bool default_warning;
  } kCases[] = {
      {4, false, "info 1004=20", true},   // document C, shutter 1
      {39, false, "info 1004=21", true},  // document D
      {4, true, "info 1004=3.5", false},
      {39, true, "info 1004=3.5", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sensor_type) + (c.file ? " with file" : " built-in"));
    Build(c.sensor_type);
    // The file's single mode has no conditions, so its 3.5 is used whatever the shutter type and
    // bit depth are.
    if (c.file) {
      StoreCalibration(Doc(Mode("", Const("gain_ratio", "3.5") + Const("lg_black", "1") +
                                        Const("hg_black", "2") + Const("lg_range", "3") +
                                        Const("hg_range", "4") + Const("target_bl", "5")),
                           "lghg_merge_calibration"));
    }
    // Set after Build, because Build makes a new sensor layer, and before the update, which picks
    // the mode by these values.
    layer_->definition().SensorShutterMode.value = 1;
    layer_->definition().SensorBitDepth.value = 11;
    const std::string log = Open();
    EXPECT_NE(log.find("ScmSensorGPIXEL_Open starting. With sensor:" + std::to_string(c.sensor_type)),
              std::string::npos);
    // Compares whether the warning was found with whether it is expected, so the rows with a file
    // also check that it is absent.
    EXPECT_EQ(log.find("ScmSensorGPIXEL_Open Warning:Using default correction for sensor:" +
                       std::to_string(c.sensor_type)) != std::string::npos,
              c.default_warning);
    ScmCorrector* merge = Merge();
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->enabled, 1);
    EXPECT_STREQ(merge->name, "ScmCorrectorLGHGMerge");
    EXPECT_EQ(ctx_.corrector_count, 1u);
    // Opening only creates the corrector. The update searches the document and sends the values to
    // the sensor, and the gain ratio goes first, so the front of the journal identifies the
    // document used.
    ASSERT_EQ(merge->Update(SCM_FID_PixelFormat), GC_ERR_SUCCESS);
    ASSERT_FALSE(layer_->rec.buffer_info.empty());
    EXPECT_EQ(layer_->rec.journal.front(), c.gain_ratio);
    // Close has to remove the corrector it finds; the count of 0 below shows that nothing is left
    // for the next row.
    EXPECT_EQ(ctx_.handlers.Close(&ctx_), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx_.corrector_count, 0u);
  }
}

TEST_F(GpixelSet, LowPowerSensorsFollowTheCalibrationFile) {
  // Both "1" and "1.0" switch, so the value is read as a number and not compared as text. 0.5 and
  // 0 both leave the sensor alone.
  const struct {
    uint32_t sensor_type;
    const char* document_value;  // nullptr: no file
    bool switched;
  } kCases[] = {
      {35, "1", true}, {36, "1.0", true}, {44, "1", true},
      {44, "0.5", false}, {44, "0", false}, {44, nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sensor_type) + " " + (c.document_value ? c.document_value : "no file"));
    Build(c.sensor_type);
    // Without a value the partition is still there but stays empty, which is how a camera without
    // a calibration file looks to the open.
    if (c.document_value != nullptr) {
      StoreCalibration(Doc(Mode("", Const("no_low_power_mode", c.document_value)), "capabilities"));
    }
    const std::string log = Open();
    // The entry "lp 0" is the call that switches low-power mode off. Rows without a switch must
    // leave the journal empty, so no other recorded sensor call may happen while opening either.
    EXPECT_EQ(layer_->rec.journal, c.switched ? std::vector<std::string>{"lp 0"} : std::vector<std::string>{});
    EXPECT_EQ(log.find("ScmSensorGPIXEL_Open Warning:SensCalib  file is not available.") != std::string::npos,
              c.document_value == nullptr);
    EXPECT_EQ(ctx_.corrector_count, 0u) << "the reader is not kept";
  }
}

TEST_F(GpixelSet, FailedLowPowerSwitchFailsTheOpen) {
  Build(44);
  StoreCalibration(Doc(Mode("", Const("no_low_power_mode", "1")), "capabilities"));
  // The document asks for the switch, so the open does reach this call, and its code has to come
  // back unchanged.
  layer_->rec.fail["SetSensorLowPowerMode"] = GC_ERR_IO;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(0, [&] { result = ctx_.handlers.Open(&ctx_); });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_GPIXEL ScmSensorGPIXEL_Open"),
            std::string::npos);
}

TEST_F(GpixelSet, OtherSensorsOpenWithoutCorrectors) {
  // Type 12 is neither one of the merge sensors 4 and 39 nor one of the low-power sensors 35, 36
  // and 44 used above. Opening it still succeeds and only warns.
  Build(12);
  const std::string log = Open();
  EXPECT_NE(log.find("ScmSensorGPIXEL_Open Warning:Camera default correction not implemented for sensor:12"),
            std::string::npos);
  EXPECT_EQ(ctx_.corrector_count, 0u);
}

// ---- image-correction values ----

class GpixelValues : public GpixelSet {
 protected:
  void SetUp() override {
    // The table of sensor calls is shared by the whole program, not kept in the context. The
    // earlier one is saved here and put back in TearDown, otherwise later tests that need the real
    // sensor handlers would reach the stubs.
    saved_ = ScmSensorGPIXEL_SetSensorCalls(&kRecorded);
    Calls().clear();
    CallResult() = GC_ERR_SUCCESS;
  }
  void TearDown() override { ScmSensorGPIXEL_SetSensorCalls(saved_); }
  int32_t Set(uint32_t selector, float value) {
    // The selector is stored in the context and decides what the next value means. It stays
    // selected afterwards, so a get that follows reads under the same selector.
    ctx_.handlers.SetImageCorrectionSelector(&ctx_, selector);
    return ctx_.handlers.SetImageCorrectionValue(&ctx_, value);
  }
  const ScmGpixelSensorCalls* saved_ = nullptr;
};

TEST_F(GpixelValues, CorrectionsGoToTheCallsOfTheModel) {
  // The value is cut to a whole number and then tested against 0: 0.9 becomes 0 and switches off,
  // while 2.7 becomes 2 and -1.5 becomes -1, and both switch on. Type 7 is the row correction, 6
  // the column correction and 8 the defects.
  const struct {
    uint32_t model;
    uint32_t type;
    float value;
    const char* set_call;
    const char* get_call;
  } kCases[] = {
      {kScientificModel, 7, 1.0f, "gsense row set 1", "gsense row get"},
      {kScientificModel, 6, 0.0f, "gsense column set 0", "gsense column get"},
      {kScientificModel, 6, 2.7f, "gsense column set 1", "gsense column get"},
      {kScientificModel, 7, 0.9f, "gsense row set 0", "gsense row get"},  // truncated
      {kScientificModel, 7, -1.5f, "gsense row set 1", "gsense row get"},
      {kGmax4651Model, 7, 1.0f, "gmax row set 1", "gmax row get"},
      {kGmax4651Model, 6, 1.0f, "gmax column set 1", "gmax column get"},
      {kGmax4651Model, 8, 1.0f, "defects set 1", "defects get"},  // on every model
      {kScientificModel, 8, 0.0f, "defects set 0", "defects get"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.set_call));
    Build(44, c.model);
    Calls().clear();
    // The type must be stored before the enable value, because it decides which sensor call the
    // enable value goes to.
    ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, static_cast<float>(c.type)), GC_ERR_SUCCESS);
    ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, c.value), GC_ERR_SUCCESS);
    float value = -1;
    ASSERT_EQ(ctx_.handlers.GetImageCorrectionValue(&ctx_, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1.0f);
    // Exactly one set and one get are expected, so storing the type must not have called the
    // sensor.
    EXPECT_EQ(Calls(), (std::vector<std::string>{c.set_call, c.get_call}));
    // The correction type reads back as stored.
    ctx_.handlers.SetImageCorrectionSelector(&ctx_, SCM_SELECTOR_CORRECTION_TYPE);
    ASSERT_EQ(ctx_.handlers.GetImageCorrectionValue(&ctx_, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, static_cast<float>(c.type));
  }
}

TEST_F(GpixelValues, InvalidSelectorsAndTypes) {
  Build(44);
  // Another correction type under selector 12: the set refuses, the get
  // answers 0 and leaves the value.
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, 3.0f), GC_ERR_SUCCESS);
  std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 1.0f), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("Error in ScmSensorGPIXEL_SetImageCorrectionValue (Invalid image_correction_selector 12)"),
            std::string::npos);
  // A value that no handler writes, so the comparison below shows that the get left it alone
  // although it returned success.
  float value = 42.0f;
  EXPECT_EQ(ctx_.handlers.GetImageCorrectionValue(&ctx_, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 42.0f);
  // Another selector.
  log = kvtest::LoggedAt(0, [&] {
    // An unknown selector is refused by both set and get, unlike an unknown type, which only the
    // set refuses.
    EXPECT_EQ(Set(64, 1.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(ctx_.handlers.GetImageCorrectionValue(&ctx_, &value), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("Error in ScmSensorGPIXEL_SetImageCorrectionValue (Invalid image_correction_selector 64)"),
            std::string::npos);
  // A refused selector or type must be caught before any sensor call is made.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(GpixelValues, FailedSensorCallIsReturned) {
  Build(44);
  // From here each stub fails. Storing the type below still succeeds, because it only changes the
  // context.
  CallResult() = KVGC_ERR_PARAM_NOT_SETTABLE;
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, 7.0f), GC_ERR_SUCCESS);
  std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 1.0f), KVGC_ERR_PARAM_NOT_SETTABLE);
    float value = 0;
    EXPECT_EQ(ctx_.handlers.GetImageCorrectionValue(&ctx_, &value), KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_GPIXEL "
                     "ScmSensorGPIXEL_SetImageCorrectionValue"),
            std::string::npos);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_GPIXEL "
                     "ScmSensorGPIXEL_GetImageCorrectionValue"),
            std::string::npos);
}

TEST_F(GpixelValues, CamerasOutsideTheScientificGroupAnswerNotImplemented) {
  Build(4, kOtherModel);
  // The camera model is checked before the selector is used, so even storing a type, which needs
  // no sensor call, is refused.
  for (uint32_t selector : {SCM_SELECTOR_CORRECTION_TYPE, SCM_SELECTOR_CORRECTION_ENABLE}) {
    SCOPED_TRACE(selector);
    float value = 42.0f;
    std::string log = kvtest::LoggedAt(0, [&] {
      EXPECT_EQ(Set(selector, 7.0f), GC_ERR_NOT_IMPLEMENTED);
      EXPECT_EQ(ctx_.handlers.GetImageCorrectionValue(&ctx_, &value), GC_ERR_NOT_IMPLEMENTED);
    });
    EXPECT_NE(log.find("Error in ScmSensorGPIXEL_SetImageCorrectionValue Not implemented"), std::string::npos);
    EXPECT_NE(log.find("Error in ScmSensorGPIXEL_GetImageCorrectionValue Not implemented"), std::string::npos);
    EXPECT_EQ(value, 42.0f);
  }
  // The type 7 sent above must not have been kept; the field still has the 0 that Build gave it.
  EXPECT_EQ(ctx_.correction_type, 0u);
  EXPECT_TRUE(Calls().empty());
}

// Register slots that must not be used: a sensor layer with sensor
// initialisation disabled answers the corrections without touching the
// camera.
GC_ERROR RefuseSetReg(DAL_Context*, uint32_t, uint32_t, uint32_t) {
  // Marks the test as failed at the moment of the call, so a register access is noticed even if
  // the handler hides the returned error.
  ADD_FAILURE() << "register written";
  return GC_ERR_ERROR;
}
GC_ERROR RefuseGetReg(DAL_Context*, uint32_t, uint32_t, uint32_t*) {
  ADD_FAILURE() << "register read";
  return GC_ERR_ERROR;
}

TEST_F(GpixelSet, CorrectionValuesReachTheSensorHandlers) {
  // The sensor handlers of both Gpixel sets, as the sensor layer builds
  // them: without register access they refuse (-1003); with it but with
  // sensor initialisation disabled they accept row and column without a
  // register access; defects are never supported (-10009).
  const struct {
    uint32_t model;
    float type;
    bool registers;
    int32_t expected;
  } kCases[] = {
      {kGmax4651Model, 7.0f, false, GC_ERR_NOT_IMPLEMENTED},
      {kGmax4651Model, 7.0f, true, GC_ERR_SUCCESS},
      {kGmax4651Model, 6.0f, true, GC_ERR_SUCCESS},
      {kScientificModel, 7.0f, false, GC_ERR_NOT_IMPLEMENTED},
      {kScientificModel, 6.0f, true, GC_ERR_SUCCESS},
      {kGmax4651Model, 8.0f, true, -10009},
      {kScientificModel, 8.0f, true, -10009},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.model << " type " << c.type);
    Build(44, c.model);
    // The slots belong to the sensor layer that Build has just made, so they are set again for
    // each row. Rows without registers keep the slots as that layer was built.
    if (c.registers) {
      layer_->dal()->handlers.SetReg = RefuseSetReg;
      layer_->dal()->handlers.GetReg = RefuseGetReg;
      layer_->sal()->sensor_init_disabled = 1;
    }
    ctx_.handlers.SetImageCorrectionSelector(&ctx_, SCM_SELECTOR_CORRECTION_TYPE);
    // Storing the type succeeds in all the rows, even for defects; the sensor handler is reached
    // only by the enable value below.
    ASSERT_EQ(ctx_.handlers.SetImageCorrectionValue(&ctx_, c.type), GC_ERR_SUCCESS);
    ctx_.handlers.SetImageCorrectionSelector(&ctx_, SCM_SELECTOR_CORRECTION_ENABLE);
    kvtest::LoggedAt(0, [&] {
      EXPECT_EQ(ctx_.handlers.SetImageCorrectionValue(&ctx_, 1.0f), c.expected);
    });
  }
}

// ---- parameter event ----

TEST_F(GpixelSet, PixelFormatAndShutterModeUpdateTheMergeCorrector) {
  Build(4);
  // No calibration file was stored, so this open creates the corrector with the built-in document
  // for sensor 4.
  Open();
  // Set after opening, and the update still follows it: the first value sent is 6.1 here, not the
  // 20 that shutter type 1 gives in the test of the built-in documents.
  layer_->definition().SensorShutterMode.value = 0;  // document C's second mode
  const struct {
    uint32_t address;
    bool updates;
  } kCases[] = {
      {SCM_FID_PixelFormat, true}, {SCM_FID_SensorShutterMode, true},
      {SCM_FID_ExposureTime, false}, {SCM_FID_Gain, false}, {SCM_FID_SensorBitDepth, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    layer_->rec.journal.clear();
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, c.address), GC_ERR_SUCCESS);
    // One update sends six entries, the gain ratio first and the black level last. Other
    // parameters, the sensor bit depth among them, must send nothing.
    EXPECT_EQ(layer_->rec.journal.size(), c.updates ? 6u : 0u);
    if (c.updates) {
      EXPECT_EQ(layer_->rec.journal.front(), "info 1004=6.1");
      EXPECT_EQ(layer_->rec.journal.back(), "bl 16");
    }
  }
  // A failing update is only reported; a disabled corrector is left alone.
  layer_->definition().PixelFormat.value = 0x0BADF00D;
  std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_PixelFormat), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("ScmSensorGPIXEL_UpdatedParameterEvent corrector id 0 can not be updated"),
            std::string::npos);
  // The bad pixel format is still set, so an update would fail and be logged again. The missing
  // message shows that a disabled corrector is not updated.
  Merge()->SetValue(SCM_VALUE_ENABLE, 0.0);
  log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_PixelFormat), GC_ERR_SUCCESS);
  });
  EXPECT_EQ(log.find("can not be updated"), std::string::npos);
}

TEST_F(GpixelSet, ParameterEventWithoutMergeCorrectorFails) {
  Build(44);
  Open();
  std::string log = kvtest::LoggedAt(0, [&] {
    // Sensor 44 opens without correctors, so an event that needs the merge corrector cannot find
    // one and fails. The height event does not look for it and succeeds.
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_SensorShutterMode), GC_ERR_ERROR);
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_Height), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_GPIXEL "
                     "ScmSensorGPIXEL_UpdatedParameterEvent"),
            std::string::npos);
  EXPECT_EQ(ScmSensorGPIXEL_UpdatedParameterEvent(nullptr, SCM_FID_PixelFormat), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
