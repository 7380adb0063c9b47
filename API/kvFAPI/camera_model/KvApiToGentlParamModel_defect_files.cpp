// Handlers of the sensor-defect lists (bad-pixel stage and the defect files
// kept in the camera's flash), the flat-field reference files and the
// colour-management profiles.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Layers/FAL/FAL_Common.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

using Model = KvApiToGentlParamModel;

// ---- camera features ----

constexpr uint32_t kCameraCorrectionSelector = 0x201780;
// Written first, with the value meant for kCameraCorrectionSelector. The real write follows only
// when this one answers KV_OK.
constexpr uint32_t kCameraCorrectionSelectorSettable = 0x20178E;
constexpr uint32_t kCameraCorrectionValue = 0x201830;
// The file selector decides which file kFileSize and kFileContent refer to, so it has to be
// written before either is read.
constexpr uint32_t kFileSelector = 0x201380;
constexpr uint32_t kFileSize = 0x271770;
constexpr uint32_t kFileContent = 0x201400;
constexpr uint32_t kFileAccessKey = 0x201390;
constexpr uint32_t kSensorWidth = 0x200170;
constexpr uint32_t kSensorHeight = 0x200180;
// The two offsets are read for the in-camera defect file alone, where the conversion of the
// compact list needs them.
constexpr uint32_t kImageOffsetX = 0x272150;
constexpr uint32_t kImageOffsetY = 0x272160;

// The camera-side selector that saves a defect list, for the model's 13.
constexpr uint32_t kCameraSelectorSaveList = 12;

// ---- the model's selectors and lists ----

constexpr uint32_t kSelectorList = 0;
// Under selectors 5 and 6 the correction value is a defect coordinate. SetImageCorrectionValue and
// GetImageCorrectionValue convert it between the caller's image and the sensor frame.
constexpr uint32_t kSelectorDefectX = 5;
constexpr uint32_t kSelectorDefectY = 6;
// Under this selector a write of the correction value triggers SaveList. The number written does
// not influence what is saved.
constexpr uint32_t kSelectorSave = 12;
constexpr uint32_t kSelectorCorrection = 13;
// Selectors 64 to 66 take the same branch as 13 when a value is written. They lie above
// kSelectorModelOnlyAbove, so SetImageCorrectionSelector records them in the model and does not
// pass them to the stage.
constexpr uint32_t kSelectorCorrectionAliasFirst = 64;
constexpr uint32_t kSelectorCorrectionAliasLast = 66;
// The limit itself still goes to the stage: 17 is sent on, 18 is the first selector kept in the
// model alone.
constexpr uint32_t kSelectorModelOnlyAbove = 17;

// List ids as the stage and defect_list_id use them. They differ from the positions of the list
// selector below: selector 1 means list 4 and selector 2 means list 8.
constexpr uint32_t kListFactory = 0;
constexpr uint32_t kListUser0 = 4;
constexpr uint32_t kListInCamera = 8;

// Positions of bpc_list_selector. ListIdOfSelector turns them into list ids, and
// SetImageCorrectionValue goes the other way, so a new list needs an entry in both places.
constexpr int32_t kListSelectorFactory = 0;
constexpr int32_t kListSelectorUser0 = 1;
constexpr int32_t kListSelectorInCamera = 2;

// The defect files: slot, camera file name, file id.
constexpr uint32_t kSlotFactory = 0;
constexpr uint32_t kSlotUser0 = 1;
constexpr uint32_t kSlotInCamera = 2;
// LoadSensorDefectFile derives the target list from these ids: 2005 fills list 4, 302 fills list
// 8, and other ids fill list 0.
constexpr uint32_t kFileIdFactory = 2002;
constexpr uint32_t kFileIdUser0 = 2005;
constexpr uint32_t kFileIdInCamera = 302;
constexpr const char* kFileNameFactory = "SensDefects";
constexpr const char* kFileNameUser0 = "SensDefectsUser0";
constexpr const char* kFileNameInCamera = "File_EEPROM1_SensDefects";

// The file-access level whose key opens the in-camera defect file for
// writing.
constexpr uint32_t kInCameraDefectsAccessLevel = FAL_ACCESS_LEVEL_2;

// Scratch buffers of the list exports grow in steps of 1 MiB.
constexpr uint32_t kExportBufferSize = 1024 * 1024;
constexpr uint32_t kExportGrowthBlocks = 1;
// What the list content's size answer adds to the exported length.
constexpr uint64_t kContentSizeMargin = 32;
// A defect file is read into a buffer this much larger than the file.
constexpr uint64_t kDefectFileSlack = 65536;

// Processor commands through the text parameter.
constexpr const char* kBadPixelsText = "BadPixelsCorrection";
// Each command is a complete text line, so the closing newline is part of it, as it is in the
// lines SendSetting builds.
constexpr const char* kUpdateCurrentList = "update_current_bpl\n";
constexpr const char* kSaveSetup = "SaveSetup\n";
constexpr const char* kLoadSetup = "LoadSetup\n";

// Source lines of the failure messages.
constexpr int kLineSelectorCameraWrite = 109;
constexpr int kLineValueSelectorRefresh = 208;
constexpr int kLineValueInCameraListWrite = 220;
constexpr int kLineValueOtherListWrite = 222;
constexpr int kLineSaveExport = 244;
constexpr int kLineSaveSelectInCamera = 247;
constexpr int kLineSaveAccessKey = 248;
constexpr int kLineSaveSelectFactory = 252;
constexpr int kLineSaveSelectUser0 = 255;
constexpr int kLineSaveWrite = 257;
constexpr int kLineValueInCameraCorrectionWrite = 271;
constexpr int kLineValueOtherCorrectionWrite = 272;
constexpr int kLineGetValueSelectorRefresh = 315;
constexpr int kLineFlatFieldNull = 391;
constexpr int kLineDarkFieldNull = 416;
constexpr int kLineInputProfileNull = 444;
constexpr int kLineOutputProfileNull = 471;
constexpr int kLineCorrectionSteps[] = {628, 629, 630, 631};
constexpr int kLineContentSaveSetup = 677;
constexpr int kLineContentText = 678;
constexpr int kLineContentLoadSetup = 679;
constexpr int kLineContentExport = 710;
constexpr int kLineContentSize = 720;
constexpr int kLineLoadUpdateAfterReadFailure = 748;
constexpr int kLineLoadUpdateAfterEmptyFile = 755;
constexpr int kLineLoadSaveSetup = 798;
constexpr int kLineLoadContent = 833;
// The conversion of the compact list has no line of its own: it is
// reported with the step whose content it makes.
constexpr int kLineLoadConvert = kLineLoadContent;
constexpr int kLineLoadLoadSetup = 835;
constexpr int kLineLoadUpdate = 838;

// "Expected KV_OK" of this block's operations; code as it came.
[[nodiscard]] int32_t FileLine(int32_t code, const char* operation, int line) {
  // The code passes through unchanged, so a caller can log and leave in one statement without
  // altering what its own caller sees.
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "kg_model_bad_pixels_correction %s/Line:%d\n",
         operation, line);
  return code;
}

// Used for a null path argument. It turns the case into KV_INVALID_ARG before a stage is looked
// up.
[[nodiscard]] int32_t NullVariable(const char* variable, const char* operation, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: variable:%s is null  in:../API/kvFAPI/camera_model/"
         "kg_model_bad_pixels_correction %s/Line:%d\n",
         variable, operation, line);
  return KV_INVALID_ARG;
}

// A missing stage answers KV_NOT_INITIALIZED here, while NoProcessorForText below answers
// KV_ERRORCAMCONTEXT. The two are not interchangeable, because callers hand the code on.
[[nodiscard]] int32_t NoProcessor() {
  KV_LOG(KV_DL_FATAL,
         "KvApiToGentlParamModel::kg_model_bad_pixels_correction - Error: Couldn't get "
         "processor\n");
  return KV_NOT_INITIALIZED;
}

[[nodiscard]] int32_t NoProcessorForText() {
  KV_LOG(KV_DL_ERROR,
         "KvApiToGentlParamModel Error: Couldn't get processo "
         "KVP_PROC_TYPE_BadPixelsCorrectionr\n");
  return KV_ERRORCAMCONTEXT;
}

// The failure line of a numeric parameter of the set table.
[[nodiscard]] int SetTableLine(const char* name) {
  for (const KvSetEntry& entry : kKvSetEntries) {
    if (std::strcmp(entry.name, name) == 0) return entry.line;
  }
  return 0;
}

// This test decides who answers for a list. Lists 0, 4 and 8 live in the stage, so selector and
// value are read back from it; for other ids the model's stored fields answer.
[[nodiscard]] bool IsProcessorList(uint32_t list) {
  return list == kListFactory || list == kListUser0 || list == kListInCamera;
}
// True for 13, 64, 65 and 66; the numbers between 14 and 63 are not correction switches.
[[nodiscard]] bool IsCorrectionSelector(uint32_t selector) {
  return selector == kSelectorCorrection ||
         (selector >= kSelectorCorrectionAliasFirst && selector <= kSelectorCorrectionAliasLast);
}

// The bad-pixel stage; the caller holds the chain (KvChainHold).
ImageProcessor* BadPixels(const Model* model) {
  return model->FindProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
}

// The image context cache of the model's device; null without a device.
const KV_IMG* ImageContext(const Model* model) {
  // The pointer leads into the device object itself. The caller does not own it and must not free
  // it.
  return model->top_context != nullptr ? &model->top_context->device.image_context_cache_
                                       : nullptr;
}

// The geometry of the last image must be known for lists the stage keeps:
// a record with a zero size or downsampling fails.
[[nodiscard]] bool ImageGeometryKnown(const Model* model) {
  const KV_IMG* image = ImageContext(model);
  // Without a device there is no record to judge, so the check passes. Callers test the image
  // pointer again before they use its offsets and ratios.
  if (image == nullptr) return true;
  // One zero among the four fields is enough to fail, which is also how a record looks that has
  // not been filled by an image yet.
  return image->downsampling_x != 0 && image->downsampling_y != 0 && image->height != 0 &&
         image->width != 0;
}

[[nodiscard]] int32_t SendText(ImageProcessor* stage, const char* text) {
  return stage->SetParamPointer(kBadPixelsText, text);
}

// "%s=%d\n" through the text parameter.
[[nodiscard]] int32_t SendSetting(ImageProcessor* stage, const char* key, int32_t value) {
  // The longest key in use is "ClrMsc", and with the widest int the line takes 19 characters, well
  // within 64. A width of 5120 becomes "W=5120" and a newline.
  char line[64];
  std::snprintf(line, sizeof(line), "%s=%d\n", key, static_cast<int>(value));
  return SendText(stage, line);
}

// Maps selector 1 to list 4 and selector 2 to list 8. The caller has already limited the value to
// 0, 1 and 2, so the default branch there stands for selector 0.
[[nodiscard]] uint32_t ListIdOfSelector(int32_t list_selector) {
  switch (list_selector) {
    case kListSelectorUser0:
      return kListUser0;
    case kListSelectorInCamera:
      return kListInCamera;
    default:
      return kListFactory;
  }
}

// Exports the current list into a scratch buffer of 1 MiB that may grow;
// *buffer is the malloc'd buffer (null when it could not be allocated).
[[nodiscard]] int32_t ExportList(Model* model, ImageProcessor* stage, bool content_form, char** buffer,
                   uint32_t* length) {
  *buffer = static_cast<char*>(std::calloc(kExportBufferSize, 1));
  // On this exit *length is not written, so callers start it at 0 and test the buffer pointer
  // before they look at the result.
  if (*buffer == nullptr) return KV_MEMORY_ALLOCATION;
  *length = kExportBufferSize;
  // The address of the buffer pointer is passed because growing may replace the block. The caller
  // must free whatever *buffer holds afterwards, after a failed export too.
  return CreateDefectCorrectionFile(buffer, stage, length, model->defect_list_id,
                                    model->device_name_text, model->device_sn_text,
                                    model->api_version_text, content_form, kExportGrowthBlocks);
}

// Copies at most *size characters of a stored text (no terminator when the
// text fills the buffer); *size becomes the text's length.
[[nodiscard]] int32_t CopyText(const char* text, void* buffer, uint64_t* size) {
  // *size is read here as the capacity before the next line overwrites it with the text length. A
  // larger buffer is zero-filled by strncpy: "abc" with a size of 8 writes three characters and
  // five zeros.
  if (buffer != nullptr) std::strncpy(static_cast<char*>(buffer), text, *size);
  *size = strnlen(text, kKvParamTextSize);
  return KV_OK;
}

// The caller's text, cut to the model's text size, as a terminated string.
const char* TextArgument(const void* value, uint32_t size, char* copy) {
  // Null stays null instead of becoming an empty string, so the setters can tell a missing
  // argument from an empty text.
  if (value == nullptr) return nullptr;
  // The caller's bytes need no terminator within size. The length ends at the first zero, at size,
  // or at kKvParamTextSize - 1, whichever comes first, which leaves room in the copy for the
  // terminator added below.
  const size_t length = strnlen(static_cast<const char*>(value),
                                size < kKvParamTextSize ? size : kKvParamTextSize - 1);
  std::memcpy(copy, value, length);
  copy[length] = '\0';
  return copy;
}

// ---- slots ----

template <int32_t (Model::*Setter)(const char*)>
[[nodiscard]] int32_t TextSetterSlot(Model* model, const void* value, uint32_t size) {
  // The copy lives on this stack frame and is gone when the setter returns. A setter that wants to
  // keep the text has to store the characters, not the pointer.
  char copy[kKvParamTextSize];
  return (model->*Setter)(TextArgument(value, size, copy));
}

}  // namespace

// ---- list choice and correction switch ----

int32_t Model::SetSensorDefectsCorrectionListSelector(int32_t value) {
  // The range is tested before the chain is held, so a bad value changes neither the stage nor the
  // model.
  if (value < bpc_list_selector.minimum || value > bpc_list_selector.maximum) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter bpc_list_selector value %d is out of range (%d:%d)\n",
           static_cast<int>(value), static_cast<int>(bpc_list_selector.minimum),
           static_cast<int>(bpc_list_selector.maximum));
    return KV_INVALID_ARG;
  }
  // The hold lasts until the function returns, on error paths as well. The stage pointer found
  // below is meant to be used within that time only.
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) return NoProcessor();
  // The meaning of image_correction_value depends on the selector set before it. Selector 0 makes
  // the next value a list number, so the two writes must stay in this order.
  if (stage->SetParamDouble("image_correction_selector", kSelectorList) != KVPR_OK) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetSensorDefectsCorrectionListSelector couldn't set "
           "KV_PRM_IMAGE_CORRECTION_SELECTOR\n");
    return KV_NOT_INITIALIZED;
  }
  // The stage has already switched its selector, so the model follows at once, even if the list
  // write below fails.
  image_correction_selector.value = kSelectorList;
  // A value that is inside the parameter's range but is none of these three changes
  // bpc_list_selector alone; the stage's list and defect_list_id stay as they were.
  if (value == kListSelectorFactory || value == kListSelectorUser0 ||
      value == kListSelectorInCamera) {
    const uint32_t list = ListIdOfSelector(value);
    if (stage->SetParamDouble("image_correction_value", list) != KVPR_OK) {
      KV_LOG(KV_DL_FATAL,
             "KvApiToGentlParamModel::SetSensorDefectsCorrectionListSelector couldn't set "
             "KV_PRM_IMAGE_CORRECTION_VALUE\n");
      return KV_NOT_INITIALIZED;
    }
    image_correction_value.value = static_cast<float>(list);
    // From here on the other handlers work on this list: defect_list_id decides whether the stage
    // or the camera is addressed and which file a save goes to.
    defect_list_id = list;
  }
  // Stored last, so a failed stage write leaves the previous choice visible to the getter.
  bpc_list_selector.value = value;
  return KV_OK;
}

int32_t Model::SetSensorDefectsCorrection(uint32_t value) {
  // Both limits are cast to unsigned so that the comparison is made in the type of the argument.
  if (value < static_cast<uint32_t>(bpc.minimum) || value > static_cast<uint32_t>(bpc.maximum)) {
    KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter bpc value %d is out of range (%d:%d)\n",
           static_cast<int>(value), static_cast<int>(bpc.minimum),
           static_cast<int>(bpc.maximum));
    return KV_INVALID_ARG;
  }
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetSensorDefectsCorrection - Error: Couldn't get "
           "processor\n");
    return KV_NOT_INITIALIZED;
  }
  // Selector 13 has to be active before the value is written; otherwise the stage would take the
  // switch value for something else, such as a list number under selector 0.
  if (stage->SetParamDouble("image_correction_selector", kSelectorCorrection) != KVPR_OK) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetSensorDefectsCorrection couldn't set "
           "KV_PRM_IMAGE_CORRECTION_SELECTOR\n");
    return KV_NOT_INITIALIZED;
  }
  image_correction_selector.value = kSelectorCorrection;
  // A nonzero value first has the stage update its current list, and the switch is written only
  // after that succeeded. For 0 the update is skipped.
  if (value != 0 && SendText(stage, kUpdateCurrentList) != KVPR_OK) {
    KV_LOG(KV_DL_TRACE, "SetBPCprocessor ERROR: couldn't set processor parameter\n");
    return KV_PROC_PROCESSING_ERROR;
  }
  if (stage->SetParamDouble("image_correction_value", value) != KVPR_OK) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetSensorDefectsCorrection couldn't set "
           "KV_PRM_IMAGE_CORRECTION_VALUE\n");
    return KV_NOT_INITIALIZED;
  }
  if (bpc_list_selector.value == kListSelectorInCamera) {
    // The in-camera list: the camera switches its own copy as well.
    int step = 0;
    // The camera is led through the same sequence as the stage: selector 0, list 8, selector 13,
    // then the switch value. These methods take a KvChainHold of their own while this one is still
    // held, so the hold must be able to nest.
    int32_t result = SetImageCorrectionSelector(kSelectorList);
    if (result == KV_OK) {
      step = 1;
      result = SetImageCorrectionValue(static_cast<float>(kListInCamera));
    }
    // Each call runs only if the one before it succeeded, and step remembers the last one tried,
    // so the message names the call that failed.
    if (result == KV_OK) {
      step = 2;
      result = SetImageCorrectionSelector(kSelectorCorrection);
    }
    if (result == KV_OK) {
      step = 3;
      result = SetImageCorrectionValue(static_cast<float>(value));
    }
    if (result != KV_OK) {
      return FileLine(result, "SetSensorDefectsCorrection", kLineCorrectionSteps[step]);
    }
  }
  image_correction_value.value = static_cast<float>(value);
  bpc.value = static_cast<int32_t>(value);
  return KV_OK;
}

// The list-selector and switch getters answer from the model's fields without asking the stage or
// holding the chain, so they work without a processor.
int32_t Model::GetSensorDefectsCorrectionListSelector(int32_t* output) {
  *output = bpc_list_selector.value;
  return KV_OK;
}
int32_t Model::GetSensorDefectsCorrectionListSelector_Max(int32_t* output) {
  *output = bpc_list_selector.maximum;
  return KV_OK;
}
int32_t Model::GetSensorDefectsCorrectionListSelector_Min(int32_t* output) {
  *output = bpc_list_selector.minimum;
  return KV_OK;
}
int32_t Model::GetSensorDefectsCorrectionListSelector_Inc(int32_t* output) {
  *output = bpc_list_selector.increment;
  return KV_OK;
}
// The model keeps the switch in a signed field while the parameter is unsigned, hence the casts in
// this group.
int32_t Model::GetSensorDefectsCorrection(uint32_t* output) {
  *output = static_cast<uint32_t>(bpc.value);
  return KV_OK;
}
int32_t Model::GetSensorDefectsCorrection_Max(uint32_t* output) {
  *output = static_cast<uint32_t>(bpc.maximum);
  return KV_OK;
}
int32_t Model::GetSensorDefectsCorrection_Min(uint32_t* output) {
  *output = static_cast<uint32_t>(bpc.minimum);
  return KV_OK;
}
int32_t Model::GetSensorDefectsCorrection_Inc(uint32_t* output) {
  *output = static_cast<uint32_t>(bpc.increment);
  return KV_OK;
}

// ---- image-correction selector ----

int32_t Model::SetImageCorrectionSelector(uint32_t value) {
  // Starts at 0, the camera's number for the list selector. Model selector 13 becomes 12. Any
  // other number is logged and still sends 0: selector 5 gives the camera 0 and the stage 5.
  uint32_t camera_selector = 0;
  if (value == kSelectorCorrection) {
    camera_selector = kCameraSelectorSaveList;
  } else if (value != kSelectorList) {
    KV_LOG(KV_DL_TRACE, "KvApiToGentlParamModel::unknown image_correction_selector\n");
  }
  // The camera's own selector follows whether or not the model is online;
  // a camera that refuses the value keeps its selector.
  if (gentl_.SetReg(kCameraCorrectionSelectorSettable, camera_selector) == KV_OK) {
    // A failure counts as an error only here, after the camera has accepted the same value through
    // the settable feature. A refusal there just skips this write.
    const int32_t result = gentl_.SetReg(kCameraCorrectionSelector, camera_selector);
    if (result != KV_OK) {
      return FileLine(result, "SetImageCorrectionSelector", kLineSelectorCameraWrite);
    }
  }
  // Selector 64, for example, ends here and is remembered by the model, and the stage keeps the
  // selector it had.
  if (value > kSelectorModelOnlyAbove) {
    image_correction_selector.value = static_cast<int32_t>(value);
    return KV_OK;
  }
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) return NoProcessor();
  const int32_t result = stage->SetParamDouble("image_correction_selector", value);
  // The model takes the new selector whatever the stage answered, and the stage's code goes back
  // to the caller.
  image_correction_selector.value = static_cast<int32_t>(value);
  return result;
}

int32_t Model::GetImageCorrectionSelector(uint32_t* output) {
  *output = static_cast<uint32_t>(image_correction_selector.value);
  // For a list the stage does not hold, the model's field already written to *output is the
  // answer. For lists 0, 4 and 8 the stage is asked, since its selector is the one in effect.
  if (!IsProcessorList(defect_list_id)) return KV_OK;
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) return NoProcessor();
  double selector = 0.0;
  // The stage deals in doubles, so the selector is read into one and cast. If the read fails, the
  // caller gets 0 together with the stage's code.
  const int32_t result = stage->GetParamDouble("image_correction_selector", &selector);
  *output = result == KVPR_OK ? static_cast<uint32_t>(selector) : 0;
  return result;
}

int32_t Model::GetImageCorrectionSelector_Max(uint32_t* output) {
  *output = static_cast<uint32_t>(image_correction_selector.maximum);
  return KV_OK;
}
int32_t Model::GetImageCorrectionSelector_Min(uint32_t* output) {
  *output = static_cast<uint32_t>(image_correction_selector.minimum);
  return KV_OK;
}
int32_t Model::GetImageCorrectionSelector_Inc(uint32_t* output) {
  *output = static_cast<uint32_t>(image_correction_selector.increment);
  return KV_OK;
}

// ---- image-correction value ----

namespace {

// Exports the current list and writes it into the camera file of the list.
[[nodiscard]] int32_t SaveList(Model* model, ImageProcessor* stage) {
  // This helper runs inside SetImageCorrectionValue with the chain already held, so its messages
  // carry that handler's name. It goes through export, file choice, access key and write, and the
  // first failure ends it.
  constexpr const char* kHandler = "SetImageCorrectionValue";
  const uint32_t list = model->defect_list_id;
  char* exported = nullptr;
  uint32_t length = 0;
  // The export is made with content_form false here, whereas the list-content getters ask for
  // true.
  int32_t result = ExportList(model, stage, false, &exported, &length);
  // The pointer is tested before the result: a null buffer means the allocation failed and there
  // is nothing to free. Each later exit has to free it.
  if (exported == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetImageCorrectionValue - Error: Couldn't allocate "
           "buffer\n");
    return KV_MEMORY_ALLOCATION;
  }
  if (result != KV_OK) {
    std::free(exported);
    return FileLine(result, kHandler, kLineSaveExport);
  }
  // The camera file of the list; none for an empty export or a list the
  // camera keeps by itself, and then nothing is written.
  const char* file = nullptr;
  int line = 0;
  if (length != 0) {
    if (list == kListInCamera) {
      file = kFileNameInCamera;
      // The line number is chosen along with the file, so a failed file selection is reported for
      // the list it belongs to.
      line = kLineSaveSelectInCamera;
    } else if (list == kListFactory) {
      file = kFileNameFactory;
      line = kLineSaveSelectFactory;
    } else if (list == kListUser0) {
      file = kFileNameUser0;
      line = kLineSaveSelectUser0;
    }
  }
  if (file == nullptr) {
    std::free(exported);
    return KV_OK;
  }
  // The length includes the terminator: "SensDefects" has 11 characters and is passed as 12.
  result = model->SetFFSFileName(file, static_cast<uint32_t>(std::strlen(file) + 1));
  if (result != KV_OK) {
    std::free(exported);
    return FileLine(result, kHandler, line);
  }
  // The key is needed for the in-camera file alone, and only while online. It goes out after the
  // file has been selected and before the write it opens.
  if (list == kListInCamera && model->online != 0) {
    // The key comes from the file-access layer's setting each time and is
    // kept nowhere.
    result = model->gentl_.SetReg(kFileAccessKey,
                           FAL_GetFileAccessKeyForLevel(kInCameraDefectsAccessLevel));
    if (result != KV_OK) {
      std::free(exported);
      // The key setter's own message; the code is answered below.
      (void)KvModelFail(result, "SetFFSAccessKey", SetTableLine("ffs_access_key"));
      return FileLine(result, kHandler, kLineSaveAccessKey);
    }
  }
  // The length is what the export reported, not the 1 MiB capacity. The buffer is freed right
  // after the call, before the result is looked at, so both outcomes release it.
  result = model->SetWriteFileFFS(exported, length);
  std::free(exported);
  if (result != KV_OK) return FileLine(result, kHandler, kLineSaveWrite);
  return KV_OK;
}

}  // namespace

int32_t Model::SetImageCorrectionValue(float value) {
  constexpr const char* kHandler = "SetImageCorrectionValue";
  // A list number or a correction switch is a whole count: a value no
  // integer holds (NaN, or beyond the 32-bit range) names nothing.
  const bool list_number = image_correction_selector.value == static_cast<int32_t>(kSelectorList);
  // The test uses the selector the model remembers; the stage's own selector is fetched further
  // down.
  const bool switch_value =
      IsCorrectionSelector(static_cast<uint32_t>(image_correction_selector.value));
  // Both tests are negated ranges, so NaN, which fails any comparison, is rejected. The float
  // bounds are exactly 2^31 and 2^32, which makes the first value that does not fit fall out. A
  // switch value of -0.5 passes, because it truncates to 0.
  if ((list_number && !(value >= -2147483648.0f && value < 2147483648.0f)) ||
      (switch_value && !(value > -1.0f && value < 4294967296.0f))) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetImageCorrectionValue - Error: value out of range\n");
    return KV_INVALID_ARG;
  }
  if (list_number) {
    // The step through int32_t matters because converting a negative float straight to unsigned is
    // undefined. -1.0 becomes 4294967295, an id that IsProcessorList rejects.
    defect_list_id = static_cast<uint32_t>(static_cast<int32_t>(value));
  }
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) return NoProcessor();
  const KV_IMG* image = ImageContext(this);
  // The list id assigned above already counts here, so switching to list 0, 4 or 8 needs a known
  // image geometry, while switching to another list does not.
  if (IsProcessorList(defect_list_id)) {
    if (!ImageGeometryKnown(this)) {
      KV_LOG(KV_DL_FATAL,
             "KvApiToGentlParamModel::SetImageCorrectionValue - Error: Input image incorrect\n");
      KV_LOG(KV_DL_FATAL,
             "KvApiToGentlParamModel::SetImageCorrectionValue - Error: Get at least one "
             "image\n");
      return KV_INVALID_ARG;
    }
    if (image != nullptr) {
      uint32_t cfa = 0;
      // An image format the table does not know has no mosaic to tell the
      // stage: 0 would switch a colour list to monochrome.
      int32_t result = ImageBuffer::GetCfaTypeFromPixelFormat(image->format, &cfa);
      if (result != KVPR_OK) return result;
      double mosaic = 0.0;
      result = stage->GetParamDouble("ProcessInputImageColorMosaic", &mosaic);
      if (result != KVPR_OK) return result;
      // The setting is sent only when the stage's mosaic differs from that of the image format, so
      // repeated writes do not set it again.
      if (static_cast<uint32_t>(mosaic) != cfa) {
        result = SendSetting(stage, "ClrMsc", static_cast<int32_t>(cfa));
        if (result != KVPR_OK) return result;
      }
    }
  }
  uint32_t selector = 0;
  // This has to follow the assignment of defect_list_id, because the getter uses it to choose
  // between the stage's selector and the model's. The branches below act on this refreshed
  // selector.
  int32_t result = GetImageCorrectionSelector(&selector);
  if (result != KV_OK) return FileLine(result, kHandler, kLineValueSelectorRefresh);
  image_correction_selector.value = static_cast<int32_t>(selector);

  // stored is what the model will remember and differs from value for coordinates only. outcome
  // carries a stage refusal to the end of the method, so the model is still updated; failures kept
  // in result return at once.
  float stored = value;
  int32_t outcome = KV_OK;
  const uint32_t list = defect_list_id;
  if (selector == kSelectorList) {
    if (list == kListFactory || list == kListUser0) {
      outcome = stage->SetParamDouble("image_correction_value", value);
      // The list selector follows a list chosen by number, so list 4 shows up as selector 1 and
      // both parameters name the same list.
      bpc_list_selector.value = list == kListFactory ? kListSelectorFactory : kListSelectorUser0;
    } else if (list == kListInCamera) {
      outcome = stage->SetParamDouble("image_correction_value", value);
      bpc_list_selector.value = kListSelectorInCamera;
      // The in-camera list is chosen twice, in the stage and in the camera. The camera write comes
      // second, and its failure returns before image_correction_value is updated.
      result = gentl_.SetReg(kCameraCorrectionValue, static_cast<float>(kListInCamera));
      if (result != KV_OK) return FileLine(result, kHandler, kLineValueInCameraListWrite);
    } else {
      // Lists other than 0, 4 and 8 belong to the camera: the number goes to its register and the
      // stage is left alone.
      result = gentl_.SetReg(kCameraCorrectionValue, static_cast<float>(list));
      if (result != KV_OK) return FileLine(result, kHandler, kLineValueOtherListWrite);
    }
  } else if (selector == kSelectorDefectX || selector == kSelectorDefectY) {
    // A coordinate of the image the caller sees, turned into one of the
    // sensor's full-resolution frame (the lists the stage keeps only).
    if (IsProcessorList(list) && image != nullptr) {
      // With a ratio of 2 and an absolute offset of 16, image column 100 becomes sensor column
      // 216. GetImageCorrectionValue undoes this with the same ratio and offset.
      stored = selector == kSelectorDefectX
                   ? value * image->downsampling_x_ratio + static_cast<float>(image->AbsoluteOffsetX)
                   : value * image->downsampling_y_ratio + static_cast<float>(image->AbsoluteOffsetY);
    }
    // For other lists, or without a device, stored still equals value, and the coordinate goes to
    // the stage unconverted.
    result = stage->SetParamDouble("image_correction_value", stored);
    if (result != KVPR_OK) return result;
  } else if (selector == kSelectorSave) {
    // The value is not passed on. If the save fails, the method returns before
    // image_correction_value changes.
    result = SaveList(this, stage);
    if (result != KV_OK) return result;
  } else if (IsCorrectionSelector(selector)) {
    if (list == kListFactory || list == kListUser0 || list == kListInCamera) {
      outcome = stage->SetParamDouble("image_correction_value", value);
      // The switch is mirrored into bpc, so the sensor-defects getter reports a change that was
      // made through this parameter.
      bpc.value = static_cast<int32_t>(static_cast<uint32_t>(value));
      if (list == kListInCamera) {
        // For the in-camera list the camera applies the switch as well, so stage and camera
        // receive the same value.
        result = gentl_.SetReg(kCameraCorrectionValue, value);
        if (result != KV_OK) {
          return FileLine(result, kHandler, kLineValueInCameraCorrectionWrite);
        }
      }
    } else {
      result = gentl_.SetReg(kCameraCorrectionValue, value);
      if (result != KV_OK) return FileLine(result, kHandler, kLineValueOtherCorrectionWrite);
    }
  } else {
    // The remaining selectors carry values this method does not interpret. They go to the stage as
    // they are, whichever list is active.
    result = stage->SetParamDouble("image_correction_value", value);
    if (result != KVPR_OK) return result;
  }
  // For a coordinate this is the sensor position, 216 in the example above, not the 100 the caller
  // passed.
  image_correction_value.value = stored;
  return outcome;
}

int32_t Model::GetImageCorrectionValue(float* output) {
  constexpr const char* kHandler = "GetImageCorrectionValue";
  // For a list outside the stage the answer is the value last stored in the model; the camera
  // register is not read.
  if (!IsProcessorList(defect_list_id)) {
    *output = image_correction_value.value;
    return KV_OK;
  }
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) return NoProcessor();
  if (!ImageGeometryKnown(this)) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::GetImageCorrectionValue - Error: Input image incorrect\n");
    return KV_INVALID_ARG;
  }
  double value = 0.0;
  // Value and selector are read under the same hold, so the selector used for the conversion below
  // belongs to the value just fetched.
  int32_t result = stage->GetParamDouble("image_correction_value", &value);
  if (result != KVPR_OK) return result;
  uint32_t selector = 0;
  result = GetImageCorrectionSelector(&selector);
  if (result != KV_OK) return FileLine(result, kHandler, kLineGetValueSelectorRefresh);
  image_correction_selector.value = static_cast<int32_t>(selector);
  const KV_IMG* image = ImageContext(this);
  if (image != nullptr && selector == kSelectorDefectX) {
    // The reverse of the conversion in SetImageCorrectionValue: sensor column 216 with offset 16
    // and ratio 2 gives back image column 100.
    value = (value - image->AbsoluteOffsetX) / image->downsampling_x_ratio;
  } else if (image != nullptr && selector == kSelectorDefectY) {
    value = (value - image->AbsoluteOffsetY) / image->downsampling_y_ratio;
  }
  *output = static_cast<float>(value);
  return KV_OK;
}

namespace {

[[nodiscard]] int32_t CorrectionValueLimit(Model* model, const char* parameter, float* output) {
  *output = 0.0f;
  // A list the stage does not hold gets 0 with KV_OK for both the maximum and the minimum. The
  // caller cannot tell this from a real limit of 0 by the code.
  if (!IsProcessorList(model->defect_list_id)) return KV_OK;
  KvChainHold chain(model);
  ImageProcessor* stage = BadPixels(model);
  if (stage == nullptr) return NoProcessor();
  double value = 0.0;
  const int32_t result = stage->GetParamDouble(parameter, &value);
  // The output was set to 0 at the start, so a failed query leaves 0 and not an old number.
  if (result != KVPR_OK) return result;
  *output = static_cast<float>(value);
  return KV_OK;
}

}  // namespace

int32_t Model::GetImageCorrectionValue_Max(float* output) {
  return CorrectionValueLimit(this, "image_correction_value_max", output);
}
int32_t Model::GetImageCorrectionValue_Min(float* output) {
  return CorrectionValueLimit(this, "image_correction_value_min", output);
}
// Unlike the two limits, the increment comes from the model's field for any list and needs no
// stage.
int32_t Model::GetImageCorrectionValue_Inc(float* output) {
  *output = image_correction_value.increment;
  return KV_OK;
}

// ---- list content ----

int32_t Model::SetSensDefectsCorrListContent(const char* text) {
  constexpr const char* kHandler = "SetSensDefectsCorrListContent";
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  // A missing stage is reported under the line of the SaveSetup command, the first one that would
  // have needed it.
  if (stage == nullptr) return FileLine(NoProcessorForText(), kHandler, kLineContentSaveSetup);
  // The new list is sent between SaveSetup and LoadSetup, the same bracket LoadSensorDefectFile
  // can put around a file it loads.
  int32_t result = SendText(stage, kSaveSetup);
  if (result != KVPR_OK) return FileLine(result, kHandler, kLineContentSaveSetup);
  // A null text skips the middle step alone; SaveSetup and LoadSetup are still sent.
  if (text != nullptr) {
    // A list the stage refuses is the caller's error.
    result = SendText(stage, text);
    if (result != KVPR_OK) return FileLine(result, kHandler, kLineContentText);
  }
  result = SendText(stage, kLoadSetup);
  if (result != KVPR_OK) return FileLine(result, kHandler, kLineContentLoadSetup);
  return KV_OK;
}

namespace {

// The list content into the caller's buffer (null: the size only).
[[nodiscard]] int32_t ListContent(Model* model, void* buffer, uint64_t* size, const char* operation,
                    int failure_line) {
  // One routine serves both getters. A caller's buffer is filled directly if the text fits;
  // otherwise, or without a buffer, a scratch export measures the text and *size reports the room
  // needed.
  KvChainHold chain(model);
  ImageProcessor* stage = BadPixels(model);
  if (stage == nullptr) return NoProcessor();
  int32_t answer = KV_OK;
  if (buffer != nullptr) {
    char* text = static_cast<char*>(buffer);
    // The interface counts in 64 bits and the export in 32, so a larger capacity is capped at
    // UINT32_MAX instead of wrapping round to a small one.
    uint32_t length = *size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*size);
    // Zero growth blocks are passed because the buffer belongs to the caller and must not be
    // reallocated. text is a local copy of the pointer, needed since the function takes its
    // address.
    const int32_t result = CreateDefectCorrectionFile(
        &text, stage, &length, model->defect_list_id, model->device_name_text,
        model->device_sn_text, model->api_version_text, true, 0);
    // Any result other than KV_OUT_OF_RANGE is final, errors included. KV_OUT_OF_RANGE means the
    // buffer was too small and leads on to the measuring export.
    if (result != KV_OUT_OF_RANGE) {
      *size = length;
      return result;
    }
    answer = KV_OUT_OF_RANGE;
  }
  char* scratch = nullptr;
  uint32_t length = 0;
  const int32_t result = ExportList(model, stage, true, &scratch, &length);
  if (scratch == nullptr) return KV_MEMORY_ALLOCATION;
  // Only the length is wanted from this export, so the text is dropped before the result is
  // examined.
  std::free(scratch);
  if (result != KV_OK) return FileLine(result, operation, failure_line);
  *size = length + kContentSizeMargin;
  // KV_OK for a plain size query, KV_OUT_OF_RANGE if the caller's buffer was too small. An export
  // of 1000 bytes reports 1032 in either case, which is the capacity to come back with.
  return answer;
}

}  // namespace

int32_t Model::GetSensDefectsCorrListContent(void* buffer, uint64_t* size) {
  return ListContent(this, buffer, size, "GetSensDefectsCorrListContent", kLineContentExport);
}

int32_t Model::GetSensDefectsCorrListContent_Size(uint64_t* size) {
  // The null buffer skips the direct attempt and goes straight to the measuring export, so a size
  // query costs a full export of the list.
  return ListContent(this, nullptr, size, "GetSensDefectsCorrListContent_Size",
                     kLineContentSize);
}

// ---- flat field and colour profiles ----

namespace {

// Hands a reference file to the flat-field stage and stores its name when
// the stage takes it.
[[nodiscard]] int32_t SetFieldFile(Model* model, const char* path, const char* parameter, char* stored,
                     const char* operation, int null_line) {
  // Null is refused before the chain is held, so neither the stage nor the stored name is touched.
  if (path == nullptr) return NullVariable("filename_selected", operation, null_line);
  KvChainHold chain(model);
  ImageProcessor* stage = model->FindProcessor(KVP_PROC_TYPE_FlatFieldCorrection);
  if (stage == nullptr) {
    KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::%s - Error: Couldn't get processor\n",
           operation);
    return KV_NOT_INITIALIZED;
  }
  // The order counts: the path is set first, and the update command is sent only if the stage took
  // it. If either is refused, the previously stored name stays.
  if (stage->SetParamPointer(parameter, path) != KVPR_OK ||
      stage->SetParamPointer("UpdateFlatFieldCorrection", "") != KVPR_OK) {
    return KV_WRONG_PARAM_VALUE;
  }
  KvModelSetText(stored, path);
  return KV_OK;
}

// Hands a profile to the colour-management stage while online and stores
// its name.
[[nodiscard]] int32_t SetProfile(Model* model, const char* path, const char* parameter, char* stored,
                   const char* operation, int null_line) {
  if (path == nullptr) return NullVariable("string_value", operation, null_line);
  // While offline the stage is not involved: the name is stored and the call succeeds. The
  // flat-field files have no such condition and always need their stage.
  if (model->online != 0) {
    // The hold ends with this block, so the chain is already released when the name is stored.
    KvChainHold chain(model);
    ImageProcessor* stage = model->FindProcessor(KVP_PROC_TYPE_CMS);
    if (stage == nullptr) {
      KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::%s - Error: Couldn't get processor\n",
             operation);
      return KV_NOT_INITIALIZED;
    }
    if (stage->SetParamPointer(parameter, path) != KVPR_OK) return KV_WRONG_PARAM_VALUE;
  }
  KvModelSetText(stored, path);
  return KV_OK;
}

}  // namespace

// These four setters differ only in stage parameter, text field and message line. Each passes the
// same field that its getter below reads.
int32_t Model::SetFFCFlatFieldFileName(const char* path) {
  return SetFieldFile(this, path, "FlatFieldPath", ffc_flat_field_file_name_text,
                      "SetFFCFlatFieldFileName", kLineFlatFieldNull);
}
int32_t Model::SetFFCDarkFieldFileName(const char* path) {
  return SetFieldFile(this, path, "DarkFieldPath", ffc_dark_field_file_name_text,
                      "SetFFCDarkFieldFileName", kLineDarkFieldNull);
}
int32_t Model::SetColorManagementInputProfile(const char* path) {
  return SetProfile(this, path, "CMS_InputProfilePath", input_cms_profile_text,
                    "SetColorManagementInputProfile", kLineInputProfileNull);
}
int32_t Model::SetColorManagementOutputProfile(const char* path) {
  return SetProfile(this, path, "CMS_OutputProfilePath", output_cms_profile_text,
                    "SetColorManagementOutputProfile", kLineOutputProfileNull);
}

// The name getters return the stored text and do not ask the stage, so they show the last path
// that a setter accepted.
int32_t Model::GetFFCFlatFieldFileName(void* buffer, uint64_t* size) {
  return CopyText(ffc_flat_field_file_name_text, buffer, size);
}
int32_t Model::GetFFCDarkFieldFileName(void* buffer, uint64_t* size) {
  return CopyText(ffc_dark_field_file_name_text, buffer, size);
}
int32_t Model::GetColorManagementInputProfile(void* buffer, uint64_t* size) {
  return CopyText(input_cms_profile_text, buffer, size);
}
int32_t Model::GetColorManagementOutputProfile(void* buffer, uint64_t* size) {
  return CopyText(output_cms_profile_text, buffer, size);
}

// ---- loading a defect file at open ----

int32_t Model::LoadSensorDefectFile(uint32_t slot, uint32_t file_id, bool load_setup_after,
                                    bool save_setup_before, bool update_current) {
  constexpr const char* kHandler = "LoadSensorDefectFile";
  KV_LOG(KV_DL_TRACE, "KvApiToGentlParamModel Loading Sensor defects correction file %d\n",
         static_cast<int>(file_id));
  // The slot indexes sensor_defect_files further down, so it is checked before the camera is
  // touched.
  if (slot >= kKvSensorDefectFileCount) {
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel Error: invalid file_id\n");
    return KV_WRONG_PARAM_VALUE;
  }
  // Selecting the file comes first because size and content are read through the selection. A
  // refusal is taken to mean that the camera has no such file.
  if (gentl_.SetReg(kFileSelector, file_id) != KV_OK) {
    KV_LOG(KV_DL_TRACE,
           "KvApiToGentlParamModel Warning: Sensor defects correction file %d not found in "
           "camera\n",
           static_cast<int>(file_id));
    return KV_FFS_FILE_NOT_FOUND;
  }
  uint32_t size = 0;
  // A failed read and a size of 0 are kept apart for the message and the reported line, though
  // both normally end in KV_FFS_FILE_NOT_FOUND.
  const bool size_read = gentl_.GetReg(kFileSize, &size) == KV_OK;
  if (!size_read || size == 0) {
    if (!size_read) {
      KV_LOG(KV_DL_TRACE,
             "KvApiToGentlParamModel Warning: Sensor defects correction file %d not found in "
             "camera\n",
             static_cast<int>(file_id));
    } else {
      KV_LOG(KV_DL_TRACE,
             "KvApiToGentlParamModel Warning: Sensor defects correction file size is zero\n");
    }
    // Even without a usable file the stage can be told to update its current list. A successful
    // update does not hide the missing file; a failed one replaces the answer with its own code.
    if (!update_current) return KV_FFS_FILE_NOT_FOUND;
    KvChainHold chain(this);
    ImageProcessor* stage = BadPixels(this);
    const int32_t result =
        stage != nullptr ? SendText(stage, kUpdateCurrentList) : NoProcessorForText();
    if (result == KV_OK) return KV_FFS_FILE_NOT_FOUND;
    return FileLine(result, kHandler,
                    size_read ? kLineLoadUpdateAfterEmptyFile : kLineLoadUpdateAfterReadFailure);
  }

  KvSensorDefectFile& file = sensor_defect_files[slot];
  // The slot keeps its buffer between loads, so memory is allocated on the first load and reused
  // afterwards.
  if (file.allocated_length == 0) {
    const uint64_t capacity = uint64_t{size} + 1;
    // The extra byte is for the terminator; the slack is allocated but not counted in
    // allocated_length. A file of 1000 bytes gives an allocated_length of 1001 and a block of
    // 66537 bytes.
    file.buffer = static_cast<uint8_t*>(std::calloc(capacity + kDefectFileSlack, 1));
    if (file.buffer == nullptr) {
      KV_LOG(KV_DL_ERROR,
             "KvApiToGentlParamModel Error: While allocation buffer for sensor defect file\n");
      return KV_MEMORY_ALLOCATION;
    }
    file.allocated_length = capacity;
  }
  // count goes in as the room available and comes back as the bytes read. Holding back one byte
  // guarantees that the terminator written at index count stays inside the buffer.
  uint64_t count = file.allocated_length - 1;
  if (gentl_.GetReg(kFileContent, file.buffer, &count) != KV_OK) {
    KV_LOG(KV_DL_WARNING,
           "KvApiToGentlParamModel Warning: Sensor defects correction file %d error reading\n",
           static_cast<int>(file_id));
    return KV_FFS_FILE_NOT_FOUND;
  }
  // The list is a text: it ends where this read ended.
  file.buffer[count] = 0;
  file.loaded_length = static_cast<uint32_t>(count);
  // Set once the camera's bytes are in the buffer. It does not say that the stage has accepted
  // them, since the steps below can still fail.
  file.loaded = 1;

  // The file is read before the chain is held, so the chain is not blocked during that transfer.
  // From here on the hold covers the whole sequence of stage commands.
  KvChainHold chain(this);
  ImageProcessor* stage = BadPixels(this);
  if (stage == nullptr) return NoProcessorForText();
  int32_t result = KV_OK;
  // The commands build on each other: SaveSetup, sensor size, list slot, the text itself,
  // LoadSetup, then the update. The three booleans switch the optional ones on.
  if (save_setup_before) {
    result = SendText(stage, kSaveSetup);
    if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadSaveSetup);
  }
  uint32_t width = 0;
  uint32_t height = 0;
  // A sensor size the camera does not answer leaves the stage's own; one
  // the stage refuses, or a list slot it refuses, would load the list on
  // the wrong geometry or into the wrong slot: the load fails.
  if (gentl_.GetReg(kSensorWidth, &width) == KV_OK) {
    result = SendSetting(stage, "W", static_cast<int32_t>(width));
    if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadContent);
  }
  if (gentl_.GetReg(kSensorHeight, &height) == KV_OK) {
    result = SendSetting(stage, "H", static_cast<int32_t>(height));
    if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadContent);
  }
  const uint32_t list = file_id == kFileIdUser0      ? kListUser0
                        : file_id == kFileIdInCamera ? kListInCamera
                                                     : kListFactory;
  // Selector 0 and the list number point the stage at the list that the text will fill. The writes
  // go straight to the stage, so the model's selector, value and defect_list_id stay as they were.
  result = stage->SetParamDouble("image_correction_selector", kSelectorList);
  if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadContent);
  result = stage->SetParamDouble("image_correction_value", list);
  if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadContent);
  // Only the in-camera file holds the compact form; the other files go to the stage as they were
  // read.
  if (file_id == kFileIdInCamera) {
    int32_t offset_x = 0;
    int32_t offset_y = 0;
    // An offset that cannot be read counts as 0, so the conversion still runs.
    if (gentl_.GetReg(kImageOffsetX, &offset_x) != KV_OK) offset_x = 0;
    if (gentl_.GetReg(kImageOffsetY, &offset_y) != KV_OK) offset_y = 0;
    // The compact list becomes text in the slot's buffer, which it may
    // replace by a larger one: the slot then owns that one.
    uint8_t* converted = file.buffer;
    uint32_t length = file.loaded_length;
    // Buffer and length are passed by address because both can change: they go in describing the
    // compact bytes and come out describing the text.
    const int32_t conversion = CreateDefectCorrectionFileFromBorinFormat(
        &converted, &length, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
        offset_x, offset_y);
    // This bookkeeping comes before the result check. Even a failed conversion may have replaced
    // the buffer, and the slot would then be left with the old pointer.
    if (converted != file.buffer || length != file.loaded_length) {
      file.buffer = converted;
      file.allocated_length = length;
    }
    // An erased list (nothing to convert) or a conversion cut short leaves
    // no whole text: the stage gets none of it.
    if (conversion != KV_OK) return FileLine(conversion, kHandler, kLineLoadConvert);
  }
  // The stage receives a plain character pointer without a length, so the text depends on being
  // terminated.
  result = SendText(stage, reinterpret_cast<const char*>(file.buffer));
  if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadContent);
  if (load_setup_after) {
    result = SendText(stage, kLoadSetup);
    if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadLoadSetup);
  }
  if (update_current) {
    // Sent last, so the update already works with the list that was just loaded.
    result = SendText(stage, kUpdateCurrentList);
    if (result != KVPR_OK) return FileLine(result, kHandler, kLineLoadUpdate);
  }
  return KV_OK;
}

// ---- table fills ----

void KvModelGetters_Fill_DefectFiles(KvModelGetterTable* table) {
  // The table is indexed by getter id. The slot templates adapt each method to the table's common
  // function type, and their first argument must match the method's output type: int32_t for the
  // list selector, uint32_t for the switch.
  KvModelGetter* g = table->getters;
  g[KV_GETTER_BPC_LIST_SELECTOR] =
      ValueSlot<int32_t, &Model::GetSensorDefectsCorrectionListSelector>;
  g[KV_GETTER_BPC_LIST_SELECTOR_MAX] =
      ValueSlot<int32_t, &Model::GetSensorDefectsCorrectionListSelector_Max>;
  g[KV_GETTER_BPC_LIST_SELECTOR_MIN] =
      ValueSlot<int32_t, &Model::GetSensorDefectsCorrectionListSelector_Min>;
  g[KV_GETTER_BPC_LIST_SELECTOR_INC] =
      ValueSlot<int32_t, &Model::GetSensorDefectsCorrectionListSelector_Inc>;
  g[KV_GETTER_BPC] = ValueSlot<uint32_t, &Model::GetSensorDefectsCorrection>;
  g[KV_GETTER_BPC_MAX] = ValueSlot<uint32_t, &Model::GetSensorDefectsCorrection_Max>;
  g[KV_GETTER_BPC_MIN] = ValueSlot<uint32_t, &Model::GetSensorDefectsCorrection_Min>;
  g[KV_GETTER_BPC_INC] = ValueSlot<uint32_t, &Model::GetSensorDefectsCorrection_Inc>;
  g[KV_GETTER_IMAGE_CORRECTION_SELECTOR] =
      ValueSlot<uint32_t, &Model::GetImageCorrectionSelector>;
  g[KV_GETTER_IMAGE_CORRECTION_SELECTOR_MAX] =
      ValueSlot<uint32_t, &Model::GetImageCorrectionSelector_Max>;
  g[KV_GETTER_IMAGE_CORRECTION_SELECTOR_MIN] =
      ValueSlot<uint32_t, &Model::GetImageCorrectionSelector_Min>;
  g[KV_GETTER_IMAGE_CORRECTION_SELECTOR_INC] =
      ValueSlot<uint32_t, &Model::GetImageCorrectionSelector_Inc>;
  g[KV_GETTER_IMAGE_CORRECTION_VALUE] = ValueSlot<float, &Model::GetImageCorrectionValue>;
  g[KV_GETTER_IMAGE_CORRECTION_VALUE_MAX] =
      ValueSlot<float, &Model::GetImageCorrectionValue_Max>;
  g[KV_GETTER_IMAGE_CORRECTION_VALUE_MIN] =
      ValueSlot<float, &Model::GetImageCorrectionValue_Min>;
  g[KV_GETTER_IMAGE_CORRECTION_VALUE_INC] =
      ValueSlot<float, &Model::GetImageCorrectionValue_Inc>;
  // The list content has a size getter of its own next to the text getter, because its length is
  // found by an export. The stored names below need just the text slot, whose size argument
  // returns the length.
  g[KV_GETTER_SENS_DEFECTS_CORR_LIST_CONTENT] = TextSlot<&Model::GetSensDefectsCorrListContent>;
  g[KV_GETTER_SENS_DEFECTS_CORR_LIST_CONTENT_SIZE] =
      SizeSlot<&Model::GetSensDefectsCorrListContent_Size>;
  g[KV_GETTER_FFC_FLAT_FIELD_FILE_NAME] = TextSlot<&Model::GetFFCFlatFieldFileName>;
  g[KV_GETTER_FFC_DARK_FIELD_FILE_NAME] = TextSlot<&Model::GetFFCDarkFieldFileName>;
  g[KV_GETTER_INPUT_CMS_PROFILE] = TextSlot<&Model::GetColorManagementInputProfile>;
  g[KV_GETTER_OUTPUT_CMS_PROFILE] = TextSlot<&Model::GetColorManagementOutputProfile>;
}

void KvModelSetters_Fill_DefectFiles(KvModelSetterTable* table) {
  // Numeric setters are placed by id, through the slot that matches their argument type: signed,
  // unsigned or float.
  KvModelSetter* s = table->setters;
  s[KV_SETTER_BPC_LIST_SELECTOR] = IntSetterSlot<&Model::SetSensorDefectsCorrectionListSelector>;
  s[KV_SETTER_BPC] = UIntSetterSlot<&Model::SetSensorDefectsCorrection>;
  s[KV_SETTER_IMAGE_CORRECTION_SELECTOR] = UIntSetterSlot<&Model::SetImageCorrectionSelector>;
  s[KV_SETTER_IMAGE_CORRECTION_VALUE] = FloatSetterSlot<&Model::SetImageCorrectionValue>;

  // Text parameters are registered by name instead of id. TextSetterSlot gives each of these
  // setters a terminated copy of the caller's text.
  KvModelSetters_FillStrings(table, {
      {"sens_defects_corr_list_content", TextSetterSlot<&Model::SetSensDefectsCorrListContent>},
      {"ffc_flat_field_file_name", TextSetterSlot<&Model::SetFFCFlatFieldFileName>},
      {"ffc_dark_field_file_name", TextSetterSlot<&Model::SetFFCDarkFieldFileName>},
      {"input_cms_profile", TextSetterSlot<&Model::SetColorManagementInputProfile>},
      {"output_cms_profile", TextSetterSlot<&Model::SetColorManagementOutputProfile>},
  });
}
