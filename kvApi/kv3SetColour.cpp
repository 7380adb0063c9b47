// The set chain's colour, white-balance and AE/AG handlers (see the header).
#include "kvApi/kv3SetColour.h"

#include <cstring>

#include "API/kvProc/processing/ImageProcessor.h"
#include "kvApi/kv3SetImage.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"

namespace {

// The eighth of the context's processors manages colour.
constexpr uint32_t kColourProcessor = 7;
constexpr uint32_t kExtApplyCms = 1404;
constexpr size_t kMatrixNameLength = 7;  // "ccMTX" and row, column digits
constexpr uint32_t kMatrixSide = 4;

[[nodiscard]] bool NewChain() { return kv3API_NewProcessChainEnable != 0; }

// Runs fn(processor) on the colour processor in the camera context; 20 when
// the context cannot be taken, else fn's code (0 without a processor).
template <typename Fn>
[[nodiscard]] int32_t OnColourProcessor(Kv3SetCall& call, Fn fn) {
  int32_t code = KV_OK;
  const int32_t taken = kv3API_InCameraContext(call.handle, [&](_CAMERA* camera) {
    auto* processor = static_cast<ImageProcessor*>(camera->processors[kColourProcessor]);
    if (processor != nullptr) code = fn(processor);
  });
  return taken != KV_OK ? taken : code;
}

// The colour processor's number parameter = the value read; `item` takes the
// value only when the processor accepted it.
[[nodiscard]] int32_t SetColourNumber(Kv3SetCall& call, const char* parameter, uint32_t* item) {
  const int32_t value = call.number;
  const int32_t code = OnColourProcessor(call, [parameter, value](ImageProcessor* processor) {
    return processor->SetParamDouble(parameter, static_cast<double>(value));
  });
  if (code == KV_OK) *item = static_cast<uint32_t>(value);
  return code;
}

// A stored path for ztInitCMS: none when empty.
void* PathOrNone(char* path) { return path[0] != '\0' ? path : nullptr; }

[[nodiscard]] int32_t InitCms(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  return ztInitCMS(call.handle, PathOrNone(s->CmsInputProfile), PathOrNone(s->CmsOutputProfile));
}

// Copies a caller's profile path into `field` (cleared first). A text of
// another type answers 103; one that is empty or does not fit with its
// terminating zero answers 101 and leaves `field` untouched.
[[nodiscard]] int32_t StoreProfilePath(const Kv3SetCall& call, char (&field)[kV3NameSize]) {
  if (call.type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  if (call.value == nullptr || call.size == 0 || call.size > kV3NameSize) {
    return KV_WRONG_PARAM_VALUE;
  }
  const char* text = static_cast<const char*>(call.value);
  const size_t length = strnlen(text, call.size);
  if (length == 0 || length >= kV3NameSize) return KV_WRONG_PARAM_VALUE;
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text, length);
  return KV_OK;
}

[[nodiscard]] int32_t SetProfile(Kv3SetCall& call, char (&field)[kV3NameSize], const char* parameter) {
  const int32_t stored = StoreProfilePath(call, field);
  if (stored != KV_OK) return stored;
  if (NewChain()) {
    // The processor keeps the pointer: it gets the state block's copy.
    const char* path = field;
    return OnColourProcessor(call, [parameter, path](ImageProcessor* processor) {
      return processor->SetParamPointer(parameter, path);
    });
  }
  // A profile set answers for the stored path only: the library's result
  // is not answered (callers rely on it), and the mode and intent sets that
  // bring the profile into use answer for the library.
  if (call.state->CmsMode != 0) {
    (void)InitCms(call);
  } else {
    (void)ztUninitCMS(call.handle);
  }
  return KV_OK;
}

// One stored double of the filter record and its inclusive range.
struct FilterItem {
  const char* name;
  double Kv3Filter::*field;
  float minimum;
  float maximum;
};

constexpr float kMaxWhiteBalance = 8;
constexpr float kMinGammaY = 0.3f;
constexpr float kMaxSharpness = 4;
constexpr float kMaxMatrixElement = 8;

// The element and range of a filter name, or null.
double* FilterTarget(Kv3Filter& filter, const char* name, float* minimum, float* maximum) {
  static const FilterItem kItems[] = {
      {"gammaY", &Kv3Filter::gamma_y, kMinGammaY, 1},
      {"gammaC", &Kv3Filter::gamma_c, 0, 1},
      {"sharpness", &Kv3Filter::sharpness, -kMaxSharpness, kMaxSharpness},
  };
  static const char* const kWhiteBalance[] = {"wb_kr", "wb_kg", "wb_kb"};
  for (const FilterItem& item : kItems) {
    if (std::strcmp(item.name, name) != 0) continue;
    *minimum = item.minimum;
    *maximum = item.maximum;
    return &(filter.*item.field);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    if (std::strcmp(kWhiteBalance[i], name) != 0) continue;
    *minimum = 0;
    *maximum = kMaxWhiteBalance;
    return &filter.white_balance[i];
  }
  if (std::strncmp(name, "ccMTX", 5) == 0 && std::strlen(name) == kMatrixNameLength) {
    const uint32_t row = static_cast<uint32_t>(name[5] - '0');
    const uint32_t column = static_cast<uint32_t>(name[6] - '0');
    if (row < kMatrixSide && column < kMatrixSide) {
      *minimum = -kMaxMatrixElement;
      *maximum = kMaxMatrixElement;
      return &filter.color_matrix[row * kMatrixSide + column];
    }
  }
  return nullptr;
}

// Inclusive; a value that is not a number lies outside.
[[nodiscard]] bool Within(float value, float minimum, float maximum) {
  return value >= minimum && value <= maximum;
}

// One item of the AE/AG window: the item, the window's other item on the
// same axis and the region's extent on that axis.
struct WindowItem {
  const char* name;
  uint32_t kv3API_State::*item;
  uint32_t kv3API_State::*other;
  uint32_t kv3API_State::*extent;
};

const WindowItem kWindowItems[] = {
    {"aeag_roi_offset_x", &kv3API_State::AeRoiX, &kv3API_State::AeRoiWidth, &kv3API_State::Width},
    {"aeag_roi_offset_y", &kv3API_State::AeRoiY, &kv3API_State::AeRoiHeight,
     &kv3API_State::Height},
    {"aeag_roi_width", &kv3API_State::AeRoiWidth, &kv3API_State::AeRoiX, &kv3API_State::Width},
    {"aeag_roi_height", &kv3API_State::AeRoiHeight, &kv3API_State::AeRoiY,
     &kv3API_State::Height},
};

}  // namespace

// ---------------------------------------------------------------------------
// Colour management.

int32_t kv3Set_CmsMode(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (NewChain()) return SetColourNumber(call, "CMS_Mode", &s->CmsMode);
  // checks only the privileges, which the init right after answers for
  (void)ztUninitCMS(call.handle);
  const int32_t code = value != 0 ? InitCms(call) : KV_OK;
  s->CmsMode = static_cast<uint32_t>(value);
  return code;
}

int32_t kv3Set_CmsIntent(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (NewChain()) return SetColourNumber(call, "CMS_Intent", &s->CmsIntent);
  const int32_t code = InitCms(call);
  s->CmsIntent = static_cast<uint32_t>(value);
  return code;
}

int32_t kv3Set_ApplyCms(Kv3SetCall& call) {
  call.state->ApplyCms = static_cast<uint32_t>(call.number);
  if (!NewChain()) return KV_OK;
  const uint32_t on = static_cast<uint32_t>(call.number) & 1u;
  // Enabling starts the stage's workers: a stage that cannot start them
  // does not run, and the set says so.
  const int32_t taken = OnColourProcessor(call, [on](ImageProcessor* processor) {
    return processor->SetExecutionEnabled(on != 0);
  });
  if (taken != KV_OK) return taken;
  return ztSetExtention(call.handle, kExtApplyCms, on);
}

int32_t kv3Set_InputCmsProfile(Kv3SetCall& call) {
  return SetProfile(call, call.state->CmsInputProfile, "CMS_InputProfilePath");
}

int32_t kv3Set_OutputCmsProfile(Kv3SetCall& call) {
  return SetProfile(call, call.state->CmsOutputProfile, "CMS_OutputProfilePath");
}

// ---------------------------------------------------------------------------
// White balance, gamma, sharpness and colour matrix.

int32_t kv3Set_FilterValue(Kv3SetCall& call) {
  float minimum = 0;
  float maximum = 0;
  double* target = FilterTarget(call.state->Filter, call.name, &minimum, &maximum);
  if (target == nullptr) return KV_UNKNOWN_PARAM;
  if (!Within(call.real, minimum, maximum)) return KV_WRONG_PARAM_VALUE;
  *target = call.real;
  return KV_OK;
}

int32_t kv3Set_ManualWb(Kv3SetCall& call) {
  call.state->ManualWbRequest = 1;
  return KV_OK;
}

int32_t kv3Set_AutoWb(Kv3SetCall& call) {
  if (call.number == 1 && call.state->IsColor == 0) return KV_WRONG_PARAM_VALUE;
  call.state->AutoWb = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_DefaultColourMatrix(Kv3SetCall& call) {
  // The filter read right after answers for the context.
  (void)ztApplyDefaultColorCorrectionMatrix(call.handle);
  ZtFilterRecord filter{};
  const int32_t code = ztGetFilter(call.handle, &filter);
  if (code == KV_OK) {
    std::memcpy(call.state->Filter.color_matrix, filter.color_matrix, sizeof(filter.color_matrix));
  }
  return code;
}

// ---------------------------------------------------------------------------
// Software auto exposure and gain.

int32_t kv3Set_AeAg(Kv3SetCall& call) {
  call.state->AeAgEnable = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_AeAgWindow(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  for (const WindowItem& window : kWindowItems) {
    if (std::strcmp(window.name, call.name) != 0) continue;
    // Summed in 64 bits so that no pair wraps into range.
    const uint32_t value = static_cast<uint32_t>(call.number);
    const uint64_t end = static_cast<uint64_t>(value) + s->*window.other;
    if (end > s->*window.extent) return KV_WRONG_PARAM_VALUE;
    s->*window.item = value;
    return KV_OK;
  }
  return KV_UNKNOWN_PARAM;
}

int32_t kv3Set_ExposurePriority(Kv3SetCall& call) {
  if (!Within(call.real, 0, 1)) return KV_WRONG_PARAM_VALUE;
  call.state->ExposurePriority = call.real;
  return KV_OK;
}

int32_t kv3Set_AeMaxLimit(Kv3SetCall& call) {
  call.state->AeMaxExposure = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_AgMaxLimit(Kv3SetCall& call) {
  // Not a number compares false and is refused with the rest.
  if (!(call.real <= call.state->GainMax)) return KV_WRONG_PARAM_VALUE;
  call.state->AgMaxGain = call.real;
  return KV_OK;
}

int32_t kv3Set_AeAgLevel(Kv3SetCall& call) {
  call.state->AeAgLevel = static_cast<uint32_t>(call.number);
  return KV_OK;
}
