// The set chain's defect, noise, image-correction and flat-field handlers
// (see the header).
#include "kvApi/kv3SetCorrections.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "kvApi/kv3SetImage.h"
#include "kvApi/kv3State.h"
#include "kvApi/kv3Transport.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/BadPixelsConvert.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// Turns a checked set call into named parameters for the bad-pixel and flat-field processors,
// values for the FPN correctors, camera extensions or a file on the camera's flash. Work on a
// processor or corrector runs inside the camera context, and a callback's own code comes back to
// the handler through a captured result. Image correction takes two calls in order: the first
// stores a selector in the state block, the second sends a value that is interpreted by that
// selector. The two bad-pixel handlers move the same selector, so they change what a later value
// means. Selector and value are recorded once the steps before them have succeeded.
enum Family : uint32_t { kZf = 1, kZa = 2, kZk = 5, kZe = 6 };

// The context's processors used here.
constexpr uint32_t kBadPixelProcessor = 3;
constexpr uint32_t kFlatFieldProcessor = 4;

constexpr uint32_t kExtCorrectionMode = 1299;
constexpr uint32_t kExtCorrectionGain = 1316;
constexpr uint32_t kExtCorrectionLevel = 1319;
constexpr uint32_t kExtFlatField = 1402;

// Image-correction selectors with their own meaning.
constexpr uint32_t kSelectorType = 0;
constexpr uint32_t kSelectorLevel = 3;
constexpr uint32_t kSelectorWidth = 5;
constexpr uint32_t kSelectorHeight = 6;
constexpr uint32_t kSelectorOffsets = 9;
constexpr uint32_t kSelectorSaveDefects = 12;
constexpr uint32_t kSelectorBadPixels = 13;
// Exclusive bound: selectors below 18 are forwarded to the bad-pixel processor. 64 to 66 lie
// beyond it and reach the camera as extensions when their value is set.
constexpr uint32_t kSelectorProcessorEnd = 18;
constexpr uint32_t kSelectorMode = 64;
constexpr uint32_t kSelectorGain = 65;
constexpr uint32_t kSelectorLevelFactor = 66;

// Image-correction types the processor hears of.
constexpr int32_t kTypeOff = 0;
constexpr int32_t kTypeRefused = 4;

// Words of the input-image features record: the horizontal and vertical
// sizes and binnings, and the absolute position.
constexpr size_t kFeatureTotalWidth = 18;
constexpr size_t kFeatureTotalHeight = 19;
constexpr size_t kFeatureAbsoluteX = 20;
constexpr size_t kFeatureAbsoluteY = 21;
constexpr size_t kFeatureBinningX = 22;
constexpr size_t kFeatureBinningY = 23;

// The API version written into the defect list.
constexpr uint32_t kVersionParts[] = {4, 33, 0, 28};

void* DefaultDefectAlloc(size_t count, size_t size) { return std::calloc(count, size); }

// Atomic because the allocator can be exchanged while a save is loading it; a save loads the
// pointer once and uses that one.
std::atomic<Kv3DefectBufferAlloc> g_defect_alloc{DefaultDefectAlloc};

// An empty slot gives null, which SetDouble and SetText turn into an error code. The index itself
// is not checked.
ImageProcessor* Processor(_CAMERA* camera, uint32_t index) {
  return static_cast<ImageProcessor*>(camera->processors[index]);
}

// Runs fn on the camera context taken in its blocking form and answers fn's
// code; 20 when the context cannot be taken.
template <typename Fn>
[[nodiscard]] int32_t WithCamera(ZTDEVICEHANDLE* handle, Fn fn) {
  int32_t result = KV_OK;
  const int32_t taken =
      kv3API_InCameraContext(handle, [&](_CAMERA* camera) { result = fn(camera); });
  // When the context was not taken, fn did not run and result still holds KV_OK, so the context's
  // code has to win or the failure would look like success.
  return taken != KV_OK ? taken : result;
}

// Answers the processor's own code. Callers either pass it on as it is, like kv3Set_Bpc, or
// compare it with KVPR_OK and answer KV_INVALID_ARG instead.
[[nodiscard]] int32_t SetDouble(ImageProcessor* processor, const char* name, double value) {
  return processor != nullptr ? processor->SetParamDouble(name, value) : KV_ERRORCAMCONTEXT;
}

[[nodiscard]] int32_t SetText(ImageProcessor* processor, const char* name, const char* text) {
  return processor != nullptr ? processor->SetParamPointer(name, text) : KV_ERRORCAMCONTEXT;
}

// "AZC=x,y" from the record's absolute position.
[[nodiscard]] int32_t SendOffsets(ImageProcessor* processor, const Kv3InputImageFeatures& f) {
  // Two signed 32-bit numbers take at most 11 characters each, so the longest text needs 29 bytes
  // with its terminator.
  char text[64];
  std::snprintf(text, sizeof(text), "AZC=%d,%d\n", static_cast<int32_t>(f.words[kFeatureAbsoluteX]),
                static_cast<int32_t>(f.words[kFeatureAbsoluteY]));
  return SetText(processor, "BadPixelsCorrection", text);
}

// The library's record is viewed as an array of words, so the kFeature indexes above depend on its
// layout. A change of that structure must be followed there.
[[nodiscard]] int32_t ReadFeatures(ZTDEVICEHANDLE* handle, Kv3InputImageFeatures* f) {
  return ztGetInputImageFeatures(handle, reinterpret_cast<ZtInputImageFeatures*>(f));
}

// The bad-pixel list of the legacy library holds at least one pixel.
[[nodiscard]] bool HasLegacyBadPixels(ZTDEVICEHANDLE* handle) {
  // A context that cannot be entered holds no list that could be used.
  bool present = false;
  (void)kv3API_InCameraContext(handle, [&](_CAMERA* camera) {
    present = bpl_CorrectedPixels(&ztProfileStateOf(camera)->bad_pixels) != 0;
  });
  return present;
}

[[nodiscard]] int32_t SetFpn(Kv3SetCall& call, uint32_t which) {
  const double value = call.number;
  return WithCamera(call.handle, [&](_CAMERA* camera) {
    // A context without this corrector answers KV_OK: the set is accepted and nothing happens.
    ScmCorrectorA* corrector = ScmCorrectorA_FromContext(camera->correctors[which]);
    return corrector != nullptr ? corrector->SetValue(0, value) : KV_OK;
  });
}

// Selectors 5 and 6: the full size in sensor pixels ("W" or "H") and the
// absolute position go to the processor before the selector.
[[nodiscard]] int32_t SendGeometry(ZTDEVICEHANDLE* handle, ImageProcessor* processor, bool width) {
  Kv3InputImageFeatures f{};
  if (ReadFeatures(handle, &f) != KV_OK) return KV_INVALID_ARG;
  char text[64];
  // The record counts binned pixels, so the size is multiplied back: a width of 1024 with
  // horizontal binning 2 is sent as "W=2048".
  const uint32_t size = width ? f.words[kFeatureTotalWidth] * f.words[kFeatureBinningX]
                              : f.words[kFeatureTotalHeight] * f.words[kFeatureBinningY];
  std::snprintf(text, sizeof(text), width ? "W=%d\n" : "H=%d\n", static_cast<int32_t>(size));
  if (SetText(processor, "BadPixelsCorrection", text) != KVPR_OK) return KV_INVALID_ARG;
  if (SendOffsets(processor, f) != KVPR_OK) return KV_INVALID_ARG;
  return KV_OK;
}

// Writes the bad-pixel processor's defect list to the camera's flash as
// "bad_items_list.txt" (ze family). The buffer is freed on every path.
[[nodiscard]] int32_t SaveDefectList(Kv3SetCall& call) {
  char* buffer = static_cast<char*>(g_defect_alloc.load()(1, kKv3DefectBufferSize));
  if (buffer == nullptr) {
    KV_LOG(KV_DL_FATAL, "KV_DEFECT_CMD_SAVE Error: Couldn't allocate buffer\n");
    return KV_MEMORY_ALLOCATION;
  }
  char device[256] = {};
  int32_t result = ztGetDeviceNameBySerial(call.state->SerialNumber, device, sizeof(device));
  if (result == KV_OK) {
    char version[32];
    char serial[16];
    std::snprintf(version, sizeof(version), "%x.%02x.%02x.%02x", kVersionParts[0],
                  kVersionParts[1], kVersionParts[2], kVersionParts[3]);
    // Eight hexadecimal digits with leading zeros, so the serial number 0x1234AB is written as
    // "001234AB".
    std::snprintf(serial, sizeof(serial), "%08X", call.state->SerialNumber);
    // Goes in as the buffer's capacity; whatever the list writer leaves in it is the number of
    // bytes written to flash.
    uint32_t size = kKv3DefectBufferSize;
    const uint32_t list = call.state->BpcListSelector;
    result = WithCamera(call.handle, [&](_CAMERA* camera) {
      return CreateDefectCorrectionFile(&buffer, Processor(camera, kBadPixelProcessor), &size,
                                        list, device, serial, version, false, 1);
    });
    if (result != KV_OK) {
      KV_LOG(KV_DL_FATAL, "KV_DEFECT_CMD_SAVE Error: Couldn't parse bad items list\n");
    } else {
      // Runs after the context callback has returned; the callback covers just the building of the
      // text.
      result = kvWriteFileFFS(call.handle, kKv3DefectListFile, buffer, size);
      if (result != KV_OK) {
        KV_LOG(KV_DL_FATAL, "KV_DEFECT_CMD_SAVE Error: Couldn't save bad items list\n");
      }
    }
  }
  std::free(buffer);
  return result;
}

// The value of the current selector, converted as the selector asks (the
// conversion is left in `value`), to the processor or the camera.
[[nodiscard]] int32_t ApplyCorrectionValue(Kv3SetCall& call, uint32_t selector, double& value) {
  // A selector takes one of two ways: types, the defect save and selectors 64 to 66 finish inside
  // the switch, while the others break out, some with a converted value, and share the send at the
  // end.
  kv3API_State* s = call.state;
  switch (selector) {
    case kSelectorType: {
      const int32_t type = static_cast<int32_t>(value);
      // Recorded before the checks below; kv3Guard_ImageCorrection reads this type to decide which
      // selectors fit it.
      s->ImageCorrectionMode = static_cast<uint32_t>(type);
      if (type == kTypeRefused) return KV_INVALID_ARG;
      // A type other than 0 is just remembered here. Type 0 is also sent on, as a zero value under
      // the selector the processor currently has.
      if (type != kTypeOff) return KV_OK;
      return WithCamera(call.handle, [](_CAMERA* camera) {
        return SetDouble(Processor(camera, kBadPixelProcessor), "image_correction_value", 0) ==
                       KVPR_OK
                   ? KV_OK
                   : KV_INVALID_ARG;
      });
    }
    case kSelectorLevel:
      // These two families refuse exactly 1 and 2 under this selector; other values go on to the
      // processor.
      if ((s->Family == kZa || s->Family == kZk) && (value == 1 || value == 2)) {
        return KV_INVALID_ARG;
      }
      break;
    case kSelectorWidth:
    case kSelectorHeight: {
      Kv3InputImageFeatures f{};
      if (ReadFeatures(call.handle, &f) != KV_OK) return KV_INVALID_ARG;
      const bool width = selector == kSelectorWidth;
      // Converts a coordinate inside the binned region into a sensor coordinate: 100 with binning
      // 2 and an absolute position of 64 becomes 100 * 2 + 64 = 264. The caller's variable is
      // changed, so the state block records 264 too.
      value = value * f.words[width ? kFeatureBinningX : kFeatureBinningY] +
              f.words[width ? kFeatureAbsoluteX : kFeatureAbsoluteY];
      break;
    }
    case kSelectorSaveDefects:
      // The number passed with this selector is not used; setting any value triggers the save.
      if (s->Family == kZe) return SaveDefectList(call);
      return ParseNewBadPixelsListAndCreateOldFormat(call.handle);
    case kSelectorMode:
    case kSelectorGain:
    case kSelectorLevelFactor: {
      int32_t set = KV_OK;
      if (selector == kSelectorMode) {
        set = ztSetExtention(call.handle, kExtCorrectionMode, static_cast<uint32_t>(value));
      } else if (selector == kSelectorGain) {
        // Decibels to a linear factor: 0 gives 1, 20 gives 10 and 6 gives about 2. The camera and
        // the state block both get the linear factor.
        value = std::pow(10.0, value / 20.0);
        set = ztSetExtentionDouble(call.handle, kExtCorrectionGain, value);
      } else {
        set = ztSetExtentionDouble(call.handle, kExtCorrectionLevel, value);
      }
      if (set != KV_OK) return set;
      // Sets the mode again from the state's current exposure and region, without waiting for
      // completion.
      return kv3API_SetModeOnly(call);
    }
    default:
      break;
  }
  const bool offsets = selector == kSelectorOffsets;
  return WithCamera(call.handle, [&](_CAMERA* camera) {
    ImageProcessor* processor = Processor(camera, kBadPixelProcessor);
    if (offsets) {
      Kv3InputImageFeatures f{};
      // For selector 9 the absolute position goes out first, in the same context entry, so that no
      // other user of the context comes between position and value.
      if (ReadFeatures(call.handle, &f) != KV_OK || SendOffsets(processor, f) != KVPR_OK) {
        // The casts give the lambda's returns one common type, which return type deduction
        // requires.
        return static_cast<int32_t>(KV_INVALID_ARG);
      }
    }
    return SetDouble(processor, "image_correction_value", value) == KVPR_OK
               ? static_cast<int32_t>(KV_OK)
               : static_cast<int32_t>(KV_INVALID_ARG);
  });
}

// A flat-field path: the state block keeps the copy the processor is handed;
// a text that does not fit its field with the terminator is refused before
// anything changes, and a failing processor leaves the previous path.
[[nodiscard]] int32_t SetFieldPath(Kv3SetCall& call, const char* parameter, char* field) {
  const char* text = static_cast<const char*>(call.value);
  // The search for the terminator stops at call.size, so a text without one is not read past its
  // end. A null pointer counts as length 0 and clears the field.
  const size_t length = text != nullptr ? strnlen(text, call.size) : 0;
  // A length equal to the field size is refused as well, since the terminator needs the last byte;
  // the longest path is kV3NameSize - 1 characters.
  if (length >= kV3NameSize) return KV_WRONG_PARAM_SIZE;
  char previous[kV3NameSize];
  std::memcpy(previous, field, kV3NameSize);
  // Clearing the whole field supplies the terminator and removes the tail of a longer previous
  // path.
  std::memset(field, 0, kV3NameSize);
  if (length != 0) std::memcpy(field, text, length);
  const int32_t result = WithCamera(call.handle, [&](_CAMERA* camera) {
    ImageProcessor* processor = Processor(camera, kFlatFieldProcessor);
    const int32_t path = SetText(processor, parameter, field);
    // The update is requested only after the processor has taken the path; otherwise it would run
    // on the path it held before.
    if (path != KVPR_OK) return path;
    return SetText(processor, "UpdateFlatFieldCorrection", "");
  });
  if (result != KV_OK) std::memcpy(field, previous, kV3NameSize);
  return result;
}

}  // namespace

Kv3DefectBufferAlloc kv3API_SetDefectBufferAllocator(Kv3DefectBufferAlloc fn) {
  return g_defect_alloc.exchange(fn != nullptr ? fn : DefaultDefectAlloc);
}

int32_t kv3Set_BpcListSelector(Kv3SetCall& call) {
  if (kv3API_NewProcessChainEnable == 0) return KV_NOT_SUPPORTED;
  // List 0 is the one choice accepted. Selecting it also switches image correction off, through
  // selector 0 with value 0.
  if (call.number != 0) return KV_WRONG_PARAM_VALUE;
  kv3API_State* s = call.state;
  const int32_t result = WithCamera(call.handle, [s](_CAMERA* camera) {
    ImageProcessor* processor = Processor(camera, kBadPixelProcessor);
    const int32_t selector = SetDouble(processor, "image_correction_selector", kSelectorType);
    if (selector != KVPR_OK) return selector;
    // Recorded as soon as the processor has taken the selector, even if the value after it fails,
    // so that the state block and the processor agree on which selector is current.
    s->ImageCorrectionSelector = kSelectorType;
    return SetDouble(processor, "image_correction_value", 0);
  });
  if (result != KV_OK) return result;
  s->ImageCorrectionMode = 0;
  s->BpcListSelector = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_Bpc(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (kv3API_NewProcessChainEnable == 0) {
    // The old chain needs a list with at least one pixel; the set then changes nothing but the
    // flag in the state block.
    if (!HasLegacyBadPixels(call.handle)) return KV_NOT_SUPPORTED;
  } else {
    const int32_t result = WithCamera(call.handle, [s, value](_CAMERA* camera) {
      ImageProcessor* processor = Processor(camera, kBadPixelProcessor);
      const int32_t selector =
          SetDouble(processor, "image_correction_selector", kSelectorBadPixels);
      if (selector != KVPR_OK) return selector;
      // Selector 13 stays current after this call, so a later image-correction value is checked
      // and applied under 13 until another selector is set.
      s->ImageCorrectionSelector = kSelectorBadPixels;
      return SetDouble(processor, "image_correction_value", value);
    });
    if (result != KV_OK) return result;
  }
  s->BadPixelCorrection = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_ColumnFpnCorrection(Kv3SetCall& call) {
  return SetFpn(call, kContextColumnFpnCorrector);
}

int32_t kv3Set_RowFpnCorrection(Kv3SetCall& call) {
  return SetFpn(call, kContextRowFpnCorrector);
}

int32_t kv3Guard_ImageCorrection(Kv3SetCall& call) {
  if (kv3API_NewProcessChainEnable == 0) return KV_NOT_SUPPORTED_PARAM;
  // Both arguments come from the state block, so a handler that moves the processor's selector or
  // type has to record it there, or this check judges the wrong pair.
  return kv3API_CheckCorrectionSelector(call.state->ImageCorrectionSelector,
                                        call.state->ImageCorrectionMode);
}

int32_t kv3Set_ImageCorrectionSelector(Kv3SetCall& call) {
  const uint32_t value = static_cast<uint32_t>(call.number);
  ZTDEVICEHANDLE* handle = call.handle;
  const int32_t result = WithCamera(handle, [handle, value](_CAMERA* camera) {
    ImageProcessor* processor = Processor(camera, kBadPixelProcessor);
    if (value == kSelectorWidth || value == kSelectorHeight) {
      const int32_t sent = SendGeometry(handle, processor, value == kSelectorWidth);
      if (sent != KV_OK) return sent;
    }
    // Selectors from 18 up skip the processor and are just recorded; ApplyCorrectionValue handles
    // 64 to 66 without it.
    if (value < kSelectorProcessorEnd &&
        SetDouble(processor, "image_correction_selector", value) != KVPR_OK) {
      return static_cast<int32_t>(KV_INVALID_ARG);
    }
    return static_cast<int32_t>(KV_OK);
  });
  if (result != KV_OK) return result;
  call.state->ImageCorrectionSelector = value;
  return KV_OK;
}

int32_t kv3Set_ImageCorrectionValue(Kv3SetCall& call) {
  double value = call.real;
  const int32_t result = ApplyCorrectionValue(call, call.state->ImageCorrectionSelector, value);
  // Stores the converted number rather than the caller's: a gain of 20 under selector 65 is kept
  // as 10.
  if (result == KV_OK) call.state->ImageCorrectionValue = static_cast<float>(value);
  return result;
}

int32_t kv3Guard_NewChain(Kv3SetCall& /*call*/) {
  return kv3API_NewProcessChainEnable != 0 ? KV_OK : KV_NOT_SUPPORTED;
}

int32_t kv3Set_FlatField(Kv3SetCall& call) {
  // The whole number is recorded, but bit 0 alone decides whether the stage runs: 1 and 3 enable
  // it, 0 and 2 disable it.
  const uint32_t value = static_cast<uint32_t>(call.number);
  call.state->FlatFieldCorrection = value;
  // Enabling starts the stage's workers: a stage that cannot start them
  // does not run, and the set says so.
  int32_t enabled = KV_OK;
  const int32_t taken = kv3API_InCameraContext(call.handle, [value, &enabled](_CAMERA* camera) {
    ImageProcessor* processor = Processor(camera, kFlatFieldProcessor);
    // A context without a flat-field processor is no error here, unlike in SetFieldPath, where the
    // null processor answers KV_ERRORCAMCONTEXT.
    if (processor != nullptr) enabled = processor->SetExecutionEnabled((value & 1u) != 0);
  });
  if (taken != KV_OK) return taken;
  if (enabled != KV_OK) return enabled;
  // An extension a family lacks is refused; the setting is kept in the
  // state block for the families that have it.
  (void)ztSetExtention(call.handle, kExtFlatField, value & 1u);
  return KV_OK;
}

int32_t kv3Set_FlatFieldFileName(Kv3SetCall& call) {
  return SetFieldPath(call, "FlatFieldPath", call.state->FlatFieldFile);
}

int32_t kv3Set_DarkFieldFileName(Kv3SetCall& call) {
  return SetFieldPath(call, "DarkFieldPath", call.state->DarkFieldFile);
}
