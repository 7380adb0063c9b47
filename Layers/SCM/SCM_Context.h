// Sensor correction layer: one context per camera with links to the sibling
// layers, the image-correction selectors, the list of correctors and a table
// of 16 handler slots that one handler set fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"

struct SAL_Context;
struct TAL_Context;
struct CAL_Context;
struct FAL_Context;
struct SCM_Context;
class ScmCorrector;

typedef int32_t (*SCM_CommandFn)(SCM_Context* ctx) __attribute__((warn_unused_result));
typedef int32_t (*SCM_SetU32Fn)(SCM_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef int32_t (*SCM_GetU32Fn)(SCM_Context* ctx, uint32_t* value) __attribute__((warn_unused_result));
typedef int32_t (*SCM_SetF32Fn)(SCM_Context* ctx, float value) __attribute__((warn_unused_result));
typedef int32_t (*SCM_GetF32Fn)(SCM_Context* ctx, float* value) __attribute__((warn_unused_result));

// The 16 slots in their fixed order (numbered 1 to 16). Slots 5, 10, 15 and
// 16 have no caller.
struct SCM_Handlers {
  SCM_CommandFn DeviceInitToDefaults;                // 1
  SCM_CommandFn Open;                                // 2
  SCM_CommandFn Close;                               // 3
  SCM_SetU32Fn UpdatedParameterEvent;                // 4: feature address written
  SCM_CommandFn Reserved5;                           // 5
  SCM_SetU32Fn NotificationPoll;                     // 6: time in ms
  SCM_SetU32Fn SetImageCorrectionSelector;           // 7
  SCM_GetU32Fn GetImageCorrectionSelector;           // 8
  SCM_GetU32Fn GetImageCorrectionSelector_Capab;     // 9
  SCM_CommandFn Reserved10;                          // 10
  SCM_SetF32Fn SetImageCorrectionValue;              // 11
  SCM_GetF32Fn GetImageCorrectionValue;              // 12
  SCM_GetF32Fn GetImageCorrectionValue_Min;          // 13
  SCM_GetF32Fn GetImageCorrectionValue_Max;          // 14
  SCM_GetU32Fn Reserved15;                           // 15: writes 0
  SCM_CommandFn Reserved16;                          // 16
};
constexpr uint32_t SCM_HANDLER_COUNT = 16;
static_assert(sizeof(SCM_Handlers) == SCM_HANDLER_COUNT * sizeof(void*));
static_assert(offsetof(SCM_Handlers, NotificationPoll) == 5 * sizeof(void*));
static_assert(offsetof(SCM_Handlers, SetImageCorrectionValue) == 10 * sizeof(void*));
static_assert(offsetof(SCM_Handlers, Reserved16) == 15 * sizeof(void*));

// Corrector type ids; the list holds at most one of each.
enum ScmCorrectorType : int32_t {
  SCM_CORRECTOR_READER = 0,
  SCM_CORRECTOR_BLACK_LEVEL = 1,
  SCM_CORRECTOR_BL_OFFSET_ADC_GAIN = 2,
  SCM_CORRECTOR_COLUMN_FPN = 3,
  SCM_CORRECTOR_ROW_FPN = 4,
  SCM_CORRECTOR_LGHG_MERGE = 5,
};

struct SCM_Context {
  SAL_Context* sal;
  TAL_Context* tal;
  CAL_Context* cal;
  FAL_Context* fal;
  // The corrector list: a growable array owned by the context. All zero is
  // the empty list, so a zero-filled context is ready.
  ScmCorrector** correctors;
  uint32_t corrector_count;
  uint32_t corrector_capacity;
  uint8_t poll_started;
  uint32_t last_poll_ms;
  uint32_t image_correction_selector;
  uint32_t correction_type;
  SCM_Handlers handlers;
  uint32_t tap_index;  // used by the USB ZV set only
};

static_assert(std::is_trivially_copyable_v<SCM_Context>, "the context is zero-filled at creation");

// Selector values of the image-correction features.
constexpr uint32_t SCM_SELECTOR_CORRECTION_TYPE = 0;
constexpr uint32_t SCM_SELECTOR_CORRECTION_ENABLE = 12;

// Feature addresses that the correction layer reacts to.
constexpr uint32_t SCM_FID_Height = 0x200220;
constexpr uint32_t SCM_FID_PixelFormat = 0x200230;
constexpr uint32_t SCM_FID_BinningHorizontal = 0x200240;
constexpr uint32_t SCM_FID_BinningVertical = 0x200250;
constexpr uint32_t SCM_FID_DecimationHorizontal = 0x200260;
constexpr uint32_t SCM_FID_DecimationVertical = 0x200270;
constexpr uint32_t SCM_FID_OffsetY = 0x200290;
constexpr uint32_t SCM_FID_ExposureTime = 0x200340;
constexpr uint32_t SCM_FID_Gain = 0x200540;
constexpr uint32_t SCM_FID_SensorBitDepth = 0x201740;
constexpr uint32_t SCM_FID_ImageCorrectionSelector = 0x201780;
constexpr uint32_t SCM_FID_DeviceClockFrequency = 0x201800;
constexpr uint32_t SCM_FID_SensorOutputChannelCount = 0x201810;
constexpr uint32_t SCM_FID_ImageCorrectionValue = 0x201830;
constexpr uint32_t SCM_FID_SensorShutterMode = 0x272310;
constexpr uint32_t SCM_FID_ReverseY = 0x272380;

// ---- corrector list ----

// Appends the corrector; -1009 for a null context or corrector; -1001 when
// one of the same type is listed (the caller keeps ownership then).
[[nodiscard]] int32_t SCM_AddCorrector(SCM_Context* ctx, ScmCorrector* corrector);
// The first listed corrector of the type; -1001 and out unchanged when none.
[[nodiscard]] int32_t SCM_GetCorrectorByType(SCM_Context* ctx, int32_t type_id, ScmCorrector** out);
// Updates the corrector of the type when it is enabled; -1001 when it is
// missing or its update fails.
[[nodiscard]] int32_t SCM_UpdateCorrectorByType(SCM_Context* ctx, int32_t type_id, uint32_t feature_address);
// Destroys every listed corrector, empties the list and frees its array.
[[nodiscard]] int32_t SCM_DeleteAllCorrectors(SCM_Context* ctx);
// Clears the poll state and the two selectors; keeps the correctors.
[[nodiscard]] int32_t SCM_DeviceInitToDefaults(SCM_Context* ctx);
