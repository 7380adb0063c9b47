/*
 * Connects Gpixel sensors to the correction layer. Filling the handlers installs these functions
 * in the context; opening then picks by sensor type between adding a merge corrector to the
 * context's list and passing a low-power setting from the calibration file to the sensor. Later
 * pixel format and shutter mode events look that corrector up by type and update it, so they rely
 * on an open that added it. The value handlers share two fields of the context: the selector and
 * the stored correction type together choose which sensor call switches or reads a correction.
 */
#include "Layers/SCM/SCM_sensor_GPIXEL.h"

#include <cmath>
#include <exception>
#include <memory>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_GMAX4651_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/correctors/SCMC_LGHG_merge.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineGpixel = 0;

// Correction types of the enable selector (12).
constexpr uint32_t kCorrectionColumn = 6;
constexpr uint32_t kCorrectionRow = 7;
constexpr uint32_t kCorrectionDefects = 8;

// Place of the merge corrector in the list of correctors the parameter
// event updates.
constexpr int kMergeCorrectorPlace = 0;

constexpr ScmGpixelSensorCalls kSensorCalls = {
    {SAL_GSENSE6060_SetRowCorrection, SAL_GSENSE6060_GetRowCorrection,
     SAL_GSENSE6060_SetColumnCorrection, SAL_GSENSE6060_GetColumnCorrection},
    {SAL_GMAX4651_SetRowCorrection, SAL_GMAX4651_GetRowCorrection,
     SAL_GMAX4651_SetColumnCorrection, SAL_GMAX4651_GetColumnCorrection},
    SAL_GSENSE6060_SetDefectsCorrection,
    SAL_GSENSE6060_GetDefectsCorrection,
};
// The value handlers read this pointer on each use, so a swapped table takes effect at the next
// call and for all contexts at once. It is never null, because the setter puts the default table
// in place of null.
const ScmGpixelSensorCalls* g_sensor_calls = &kSensorCalls;

void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_sensor_GPIXEL %s/Line:%d\n", what,
         function, kLineGpixel);
}

void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_GPIXEL %s/Line:%d\n",
         function, kLineGpixel);
}

// Gives null when no sensor context is attached, and callers hand the result straight to the DAL
// queries. The context itself must not be null; the public functions check that first.
DAL_Context* DeviceOf(const SCM_Context* ctx) {
  return ctx->sal != nullptr ? ctx->sal->DAL_context : nullptr;
}

// The value truncated to an integer (saturating; NaN gives 0), as the
// unsigned word it is stored in.
[[nodiscard]] uint32_t TruncatedWord(float value) {
  // NaN has to leave here: it would fail both range tests below and reach a cast that is undefined
  // for it.
  if (std::isnan(value)) return 0;
  const double t = std::trunc(static_cast<double>(value));
  if (t <= -2147483648.0) return 0x80000000u;
  // The upper limit is that of an unsigned word, so 3000000000.0 is kept as it is, while
  // 5000000000.0 becomes 0xFFFFFFFF.
  if (t >= 4294967295.0) return 0xFFFFFFFFu;
  // Negative numbers go through int32_t first, since casting a negative double directly to an
  // unsigned type is undefined. For example, -1.5 truncates to -1 and is stored as 0xFFFFFFFF.
  return t < 0 ? static_cast<uint32_t>(static_cast<int32_t>(t)) : static_cast<uint32_t>(t);
}

// The on/off flag of a value: its integer part is not zero.
[[nodiscard]] uint32_t Flag(float value) { return TruncatedWord(value) != 0 ? 1u : 0u; }

// Returns a reference into the installed table, not a copy. The model is asked on every call, so
// nothing about it is remembered between calls.
const ScmGpixelCorrectionCalls& CorrectionCallsOf(const SCM_Context* ctx) {
  return DAL_IsGMAX4651Model(DeviceOf(ctx)) ? g_sensor_calls->gmax4651 : g_sensor_calls->gsense6060;
}

// Adds the corrector to the list first and configures it afterwards. Once it has been added, no
// configuration problem fails the open; the corrector is enabled either way.
[[nodiscard]] int32_t OpenMergeCorrector(SCM_Context* ctx, uint32_t sensor_type) {
  auto corrector = std::make_unique<ScmCorrectorLGHGMerge>();
  corrector->sal_ = ctx->sal;
  corrector->fal_ = ctx->fal;
  ScmCorrectorLGHGMerge* merge = corrector.get();
  // The unique_ptr still owns the object during this call, so a refused corrector is destroyed on
  // the early return. Releasing it before the result is known would leak it on failure.
  const int32_t added = SCM_AddCorrector(ctx, merge);
  if (added != GC_ERR_SUCCESS) {
    LogExpectedSuccess("ScmSensorGPIXEL_Open");
    return added;
  }
  corrector.release();  // the list owns it now
  // Only GC_ERR_NO_DATA brings in the built-in document. Any other result, success or not, goes
  // straight on to the enabling step.
  if (merge->LoadAndParseConfigurationFile(SCM_FILE_SENS_CALIB) == GC_ERR_NO_DATA) {
    KV_LOG(KV_DL_WARNING, "ScmSensorGPIXEL_Open Warning:Using default correction for sensor:%d\n",
           static_cast<int>(sensor_type));
    uint32_t length = 0;
    // The caller passes sensor type 4 or 39, so kC serves type 4 and kD serves type 39. A new type
    // routed here would get kD unless this choice is extended.
    const char* document = SCM_GetBuiltinDocument(
        sensor_type == 4 ? ScmBuiltinDocument::kC : ScmBuiltinDocument::kD, &length);
    if (merge->ParseConfigurationData(document, length) != GC_ERR_SUCCESS) {
      // Left without a document, as without the file: the merge works by its defaults.
      KV_LOG(KV_DL_WARNING, "ScmSensorGPIXEL_Open Warning: default correction not parsed\n");
    }
  }
  (void)merge->SetValue(SCM_VALUE_ENABLE, 1.0);  // switching the enable flag cannot fail
  return GC_ERR_SUCCESS;
}

// Uses a corrector on the stack merely as a parser for the calibration file. It never enters the
// context's list, so these sensor types have no corrector after opening.
[[nodiscard]] int32_t ApplyLowPowerSetting(SCM_Context* ctx) {
  constexpr const char* kFunction = "ScmSensorGPIXEL_Open";
  ScmCorrector reader;
  reader.fal_ = ctx->fal;
  // Without a readable file the sensor keeps its present power mode, and the open still succeeds.
  if (reader.LoadAndParseConfigurationFile(SCM_FILE_SENS_CALIB) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "ScmSensorGPIXEL_Open Warning:SensCalib  file is not available.\n");
    return GC_ERR_SUCCESS;
  }
  float no_low_power = 0;
  // Starting from an error code makes an exception from the lookup count as a value that was not
  // found.
  int32_t found = GC_ERR_ERROR;
  try {
    found = reader.GetModeledValue("no_low_power_mode", &no_low_power, 0.0f);
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_WARNING, "ScmSensorGPIXEL_Open Warning: %s\n", error.what());
  }
  // The comparison is exact: 1 acts, while 0, 0.5 or 2 leaves the sensor untouched.
  if (found != GC_ERR_SUCCESS || no_low_power != 1.0f) return GC_ERR_SUCCESS;
  SAL_Context* sal = ctx->sal;
  if (sal == nullptr || sal->handlers.SetSensorLowPowerMode == nullptr) {
    LogExpectedSuccess(kFunction);
    return sal == nullptr ? GC_ERR_INVALID_PARAMETER : GC_ERR_NOT_IMPLEMENTED;
  }
  // The file's flag is worded as a negative, so a flag of 1 turns into the argument 0 here.
  const int32_t result = sal->handlers.SetSensorLowPowerMode(sal, 0);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Keeps the pointer and does not copy the table, so a caller's table must stay alive until another
// one is installed. Passing the returned pointer back in restores the earlier state.
const ScmGpixelSensorCalls* ScmSensorGPIXEL_SetSensorCalls(const ScmGpixelSensorCalls* calls) {
  const ScmGpixelSensorCalls* previous = g_sensor_calls;
  g_sensor_calls = calls != nullptr ? calls : &kSensorCalls;
  return previous;
}

void ScmSensorGPIXEL_Fill_Handlers(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorGPIXEL_Fill_Handlers");
    return;
  }
  // All 16 slots are written, the null one included, so no pointer from a previously filled set
  // can remain in the table.
  SCM_Handlers& h = ctx->handlers;
  h.DeviceInitToDefaults = SCM_DeviceInitToDefaults;
  h.Open = ScmSensorGPIXEL_Open;
  h.Close = ScmSensorGPIXEL_Close;
  h.UpdatedParameterEvent = ScmSensorGPIXEL_UpdatedParameterEvent;
  h.Reserved5 = SCM_Common_NoOperation;
  h.NotificationPoll = nullptr;  // nothing to follow over time
  h.SetImageCorrectionSelector = SCM_Common_SetImageCorrectionSelector;
  h.GetImageCorrectionSelector = SCM_Common_GetImageCorrectionSelector;
  h.GetImageCorrectionSelector_Capab = SCM_Common_GetImageCorrectionSelector_Capab;
  h.Reserved10 = SCM_Common_NoOperation;
  h.SetImageCorrectionValue = ScmSensorGPIXEL_SetImageCorrectionValue;
  h.GetImageCorrectionValue = ScmSensorGPIXEL_GetImageCorrectionValue;
  h.GetImageCorrectionValue_Min = SCM_Common_GetImageCorrectionValue_Min;
  h.GetImageCorrectionValue_Max = SCM_Common_GetImageCorrectionValue_Max;
  h.Reserved15 = SCM_Common_WriteZero;
  h.Reserved16 = SCM_Common_NoOperation;
}

// Chooses the work by sensor type alone. Types with a merge corrector, types with a low-power
// setting and all others take separate paths, and a type without a path of its own opens
// successfully with nothing added.
int32_t ScmSensorGPIXEL_Open(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorGPIXEL_Open");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t sensor_type = DAL_GetAttrSensorType(DeviceOf(ctx));
  KV_LOG(KV_DL_WARNING, "ScmSensorGPIXEL_Open starting. With sensor:%d\n", static_cast<int>(sensor_type));
  switch (sensor_type) {
    case 4:
    case 39:
      return OpenMergeCorrector(ctx, sensor_type);
    case 35:
    case 36:
    case 44:
      return ApplyLowPowerSetting(ctx);
    default:
      KV_LOG(KV_DL_WARNING,
             "ScmSensorGPIXEL_Open Warning:Camera default correction not implemented for sensor:%d\n",
             static_cast<int>(sensor_type));
      return GC_ERR_SUCCESS;
  }
}

// Empties the list that has owned the merge corrector since the open. A low-power setting sent to
// the sensor is not reversed here.
int32_t ScmSensorGPIXEL_Close(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorGPIXEL_Close");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SCM_DeleteAllCorrectors(ctx);
}

int32_t ScmSensorGPIXEL_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address) {
  constexpr const char* kFunction = "ScmSensorGPIXEL_UpdatedParameterEvent";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmSensorGPIXEL_UpdatedParameterEvent feature addr:x%x\n", feature_address);
  // Unrelated features leave before the corrector lookup, so they succeed even when the list holds
  // no merge corrector.
  if (feature_address != SCM_FID_PixelFormat && feature_address != SCM_FID_SensorShutterMode) {
    return GC_ERR_SUCCESS;
  }
  ScmCorrector* merge = nullptr;
  // The lookup's own error code is replaced by GC_ERR_ERROR, so callers cannot tell from the
  // result why it failed.
  if (SCM_GetCorrectorByType(ctx, SCM_CORRECTOR_LGHG_MERGE, &merge) != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return GC_ERR_ERROR;
  }
  // A disabled corrector is skipped with success, so it does not follow mode changes that happen
  // while it is off.
  if (!merge->enabled) return GC_ERR_SUCCESS;
  const int32_t updated = merge->Update(feature_address);
  if (updated != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "ScmSensorGPIXEL_UpdatedParameterEvent corrector id %d can not be updated\n",
           kMergeCorrectorPlace);
    // A failed device access is answered: the camera may hold half of the
    // merge settings. A merge that cannot follow this mode is not a failure.
    if (GC_IsDeviceAccessFailure(updated)) return updated;
  }
  return GC_ERR_SUCCESS;
}

// Switching a correction takes two writes. With the type selector, 7.0 stores correction type 7;
// with the enable selector, 1.0 then calls SetRowCorrection with 1. The stored type stays in the
// context, so later enable writes reuse it.
int32_t ScmSensorGPIXEL_SetImageCorrectionValue(SCM_Context* ctx, float value) {
  constexpr const char* kFunction = "ScmSensorGPIXEL_SetImageCorrectionValue";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!DAL_IsScientificPCIeModel(DeviceOf(ctx))) {
    KV_LOG(KV_DL_ERROR, "Error in ScmSensorGPIXEL_SetImageCorrectionValue Not implemented\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (ctx->image_correction_selector == SCM_SELECTOR_CORRECTION_TYPE) {
    // The number is stored unchecked. A type without a sensor call, such as 5, is refused only by
    // a later write through the enable selector.
    ctx->correction_type = TruncatedWord(value);
    return GC_ERR_SUCCESS;
  }
  // Stays null for an unknown selector as well as for an unknown correction type, so the single
  // test below rejects both.
  int32_t (*set)(SAL_Context*, uint32_t) = nullptr;
  if (ctx->image_correction_selector == SCM_SELECTOR_CORRECTION_ENABLE) {
    switch (ctx->correction_type) {
      case kCorrectionRow: set = CorrectionCallsOf(ctx).SetRowCorrection; break;
      case kCorrectionColumn: set = CorrectionCallsOf(ctx).SetColumnCorrection; break;
      case kCorrectionDefects: set = g_sensor_calls->SetDefectsCorrection; break;
      default: break;
    }
  }
  if (set == nullptr) {
    KV_LOG(KV_DL_ERROR, "Error in ScmSensorGPIXEL_SetImageCorrectionValue (Invalid image_correction_selector %d)\n",
           static_cast<int>(ctx->image_correction_selector));
    return GC_ERR_INVALID_PARAMETER;
  }
  // The value is reduced to 0 or 1 by its integer part: 0.9 switches the correction off, while 1.0
  // and -1.0 switch it on.
  const int32_t result = set(ctx->sal, Flag(value));
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  return GC_ERR_SUCCESS;
}

int32_t ScmSensorGPIXEL_GetImageCorrectionValue(SCM_Context* ctx, float* value) {
  constexpr const char* kFunction = "ScmSensorGPIXEL_GetImageCorrectionValue";
  if (ctx == nullptr || value == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "value", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!DAL_IsScientificPCIeModel(DeviceOf(ctx))) {
    KV_LOG(KV_DL_ERROR, "Error in ScmSensorGPIXEL_GetImageCorrectionValue Not implemented\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The stored word is returned as a float, which is exact up to 16777216; larger words may come
  // back rounded.
  if (ctx->image_correction_selector == SCM_SELECTOR_CORRECTION_TYPE) {
    *value = static_cast<float>(ctx->correction_type);
    return GC_ERR_SUCCESS;
  }
  // The selector is tested apart from the type because the two end differently here: a wrong
  // selector is an error, while an unknown type succeeds.
  if (ctx->image_correction_selector != SCM_SELECTOR_CORRECTION_ENABLE) {
    KV_LOG(KV_DL_ERROR, "Error in ScmSensorGPIXEL_GetImageCorrectionValue (Invalid image_correction_selector %d)\n",
           static_cast<int>(ctx->image_correction_selector));
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t (*get)(SAL_Context*, uint32_t*) = nullptr;
  switch (ctx->correction_type) {
    case kCorrectionRow: get = CorrectionCallsOf(ctx).GetRowCorrection; break;
    case kCorrectionColumn: get = CorrectionCallsOf(ctx).GetColumnCorrection; break;
    case kCorrectionDefects: get = g_sensor_calls->GetDefectsCorrection; break;
    default: return GC_ERR_SUCCESS;  // another type: the value stays as it was
  }
  // The state is read into a local first, so the caller's value is not touched when the sensor
  // call fails.
  uint32_t state = 0;
  const int32_t result = get(ctx->sal, &state);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  *value = static_cast<float>(state);
  return GC_ERR_SUCCESS;
}
