/*
 * Routes the image-correction value of one camera family by the selector stored in the context.
 * Writes to the correction type and tap index only set fields in SCM_Context, and later accesses
 * to the enable, tap gain and tap offset selectors act on whatever those fields hold, so the type
 * or tap has to be written first. Gains go through the handler slots of the sensor layer, while
 * the corrections and offset writes go through a replaceable function table. Failures are logged
 * under the calling handler's name and their codes are returned unchanged.
 */
#include "Layers/SCM/SCM_sensor_ZV.h"

#include <cmath>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineZv = 0;

// The entries follow the member order of ScmZvSensorCalls. The row and column functions share
// their signatures, so swapping two of them would still compile and silently drive the wrong
// correction.
constexpr ScmZvSensorCalls kSensorCalls = {
    SAL_USB_ZV_GPE_SetRowCorrection, SAL_USB_ZV_GPE_SetColumnCorrection, USB_ZV_WriteOffset,
    USB_ZV_GetRowCorrection, USB_ZV_GetColumnCorrection,
};
// One pointer serves every context in the process. It is never null, because the setter falls back
// to kSensorCalls, so the value handlers call through it without a check.
const ScmZvSensorCalls* g_sensor_calls = &kSensorCalls;

void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_sensor_ZV %s/Line:%d\n",
         what, function, kLineZv);
}

void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_ZV %s/Line:%d\n",
         function, kLineZv);
}

// Logs a failed call under `function` and passes its code on.
[[nodiscard]] int32_t Checked(int32_t result, const char* function) {
  if (result != GC_ERR_SUCCESS) LogExpectedSuccess(function);
  return result;
}

// Tolerates a missing sensor layer but not a null ctx, which the handlers test first. The result
// can be null.
DAL_Context* DeviceOf(const SCM_Context* ctx) {
  return ctx->sal != nullptr ? ctx->sal->DAL_context : nullptr;
}

// The value truncated to an integer (saturating; NaN gives 0), as the
// unsigned word it is stored in.
[[nodiscard]] uint32_t TruncatedWord(float value) {
  // NaN fails both range comparisons below and would reach the integer cast, where the conversion
  // is undefined.
  if (std::isnan(value)) return 0;
  // A double holds every 32-bit integer exactly, so the limits below compare exactly; as a float,
  // 4294967295 would round up to 4294967296.
  const double t = std::trunc(static_cast<double>(value));
  if (t <= -2147483648.0) return 0x80000000u;
  if (t >= 4294967295.0) return 0xFFFFFFFFu;
  // A negative value goes through int32_t first, since converting a negative floating-point number
  // straight to unsigned is undefined. For example, -5.7 becomes -5 and is stored as 0xFFFFFFFB.
  return t < 0 ? static_cast<uint32_t>(static_cast<int32_t>(t)) : static_cast<uint32_t>(t);
}

// Selects the gain of the chosen tap. A tap index outside 0 to 3 is refused
// before anything is selected, so the gain access that follows can never
// reach another gain (the overall gain among them).
[[nodiscard]] int32_t SelectTapGain(SCM_Context* ctx, const char* function) {
  if (ctx->tap_index >= SCM_ZV_TAP_COUNT) {
    KV_LOG(KV_DL_ERROR, "%s: tap index %u is outside 0 to 3\n", function, ctx->tap_index);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_Context* sal = ctx->sal;
  if (sal == nullptr) {
    LogIsZero("sal", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (sal->handlers.SetGainSelector == nullptr) {
    LogExpectedSuccess(function);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Taps 0 to 3 map to gain selectors 3 to 6. The sensor layer stays on the chosen gain
  // afterwards, as nothing here puts an earlier selection back.
  return Checked(sal->handlers.SetGainSelector(sal, SCM_ZV_GAIN_SELECTOR_TAP1 + ctx->tap_index),
                 function);
}

// Shared refusal of both value handlers: for an unknown selector and, when writing, for an enable
// whose stored correction type is neither row nor column.
[[nodiscard]] int32_t InvalidSelector(const char* function, uint32_t selector) {
  KV_LOG(KV_DL_ERROR, "Error in %s (Invalid image_correction_selector %d)\n", function,
         static_cast<int>(selector));
  return GC_ERR_INVALID_PARAMETER;
}

}  // namespace

// Keeps the pointer and does not copy the table, so a table passed in must outlive its use.
// Passing the returned pointer back in restores the earlier state.
const ScmZvSensorCalls* ScmSensorZV_SetSensorCalls(const ScmZvSensorCalls* calls) {
  const ScmZvSensorCalls* previous = g_sensor_calls;
  g_sensor_calls = calls != nullptr ? calls : &kSensorCalls;
  return previous;
}

void ScmSensorZV_Fill_Handlers(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorZV_Fill_Handlers");
    return;
  }
  // Only function pointers are written here; the stored selector, correction type and tap index
  // keep their values.
  SCM_Handlers& h = ctx->handlers;
  h.DeviceInitToDefaults = SCM_DeviceInitToDefaults;
  h.Open = ScmSensorZV_Open;
  h.Close = ScmSensorZV_Close;
  h.UpdatedParameterEvent = ScmSensorZV_UpdatedParameterEvent;
  h.Reserved5 = SCM_Common_NoOperation;
  h.NotificationPoll = ScmSensorZV_NotificationPoll;
  h.SetImageCorrectionSelector = SCM_Common_SetImageCorrectionSelector;
  h.GetImageCorrectionSelector = SCM_Common_GetImageCorrectionSelector;
  h.GetImageCorrectionSelector_Capab = SCM_Common_GetImageCorrectionSelector_Capab;
  h.Reserved10 = SCM_Common_NoOperation;
  h.SetImageCorrectionValue = ScmSensorZV_SetImageCorrectionValue;
  h.GetImageCorrectionValue = ScmSensorZV_GetImageCorrectionValue;
  h.GetImageCorrectionValue_Min = SCM_Common_GetImageCorrectionValue_Min;
  h.GetImageCorrectionValue_Max = SCM_Common_GetImageCorrectionValue_Max;
  h.Reserved15 = SCM_Common_WriteZero;
  h.Reserved16 = SCM_Common_NoOperation;
}

int32_t ScmSensorZV_Open(SCM_Context*) { return GC_ERR_SUCCESS; }

int32_t ScmSensorZV_Close(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorZV_Close");
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// Acknowledges any feature address with success after tracing it, so a parameter change causes no
// device access in this set.
int32_t ScmSensorZV_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorZV_UpdatedParameterEvent");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmSensorZV_UpdatedParameterEvent feature addr:x%x\n", feature_address);
  return GC_ERR_SUCCESS;
}

int32_t ScmSensorZV_NotificationPoll(SCM_Context* ctx, uint32_t time_ms) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorZV_NotificationPoll");
    return GC_ERR_INVALID_PARAMETER;
  }
  (void)SCM_PollIsDue(ctx, time_ms);  // only the poll state is kept
  return GC_ERR_SUCCESS;
}

// Dispatches on the stored selector. To set the gain of tap 2, for instance, write 2 under
// selector 64 and then 1.5 under selector 65: the second write picks gain selector 5 and passes
// 1.5 to SetGain.
int32_t ScmSensorZV_SetImageCorrectionValue(SCM_Context* ctx, float value) {
  constexpr const char* kFunction = "ScmSensorZV_SetImageCorrectionValue";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t selector = ctx->image_correction_selector;
  // Every case except the tap gain works with this truncated word; the gain needs the fraction and
  // uses value itself.
  const uint32_t word = TruncatedWord(value);
  switch (selector) {
    case SCM_SELECTOR_CORRECTION_TYPE: {
      // The device model is queried only when the row type is requested. A refused type leaves the
      // previously stored one in force.
      const bool accepted =
          word == SCM_ZV_CORRECTION_COLUMN ||
          (word == SCM_ZV_CORRECTION_ROW && !DAL_IsUsbSensorType33or34Model(DeviceOf(ctx)));
      if (!accepted) {
        KV_LOG(KV_DL_WARNING,
               "Error in ScmSensorZV_SetImageCorrectionValue (Invalid image_correction_type_ selector %d)\n",
               static_cast<int>(word));
        return GC_ERR_INVALID_PARAMETER;
      }
      ctx->correction_type = word;
      return GC_ERR_SUCCESS;
    }
    case SCM_SELECTOR_CORRECTION_ENABLE: {
      // Truncation has already happened, so 0.9 counts as off, while -1 is a nonzero word and
      // counts as on.
      const uint32_t on = word != 0 ? 1u : 0u;
      if (ctx->correction_type == SCM_ZV_CORRECTION_ROW) {
        return Checked(g_sensor_calls->SetRowCorrection(ctx->sal, on), kFunction);
      }
      if (ctx->correction_type == SCM_ZV_CORRECTION_COLUMN) {
        return Checked(g_sensor_calls->SetColumnCorrection(ctx->sal, on), kFunction);
      }
      return InvalidSelector(kFunction, selector);
    }
    case SCM_ZV_SELECTOR_TAP_INDEX:
      // Any index is stored with success. The range is enforced when a gain or offset is accessed,
      // so an index of 9 is accepted here and refused there.
      ctx->tap_index = word;
      return GC_ERR_SUCCESS;
    case SCM_ZV_SELECTOR_TAP_GAIN: {
      const int32_t selected = SelectTapGain(ctx, kFunction);
      if (selected != GC_ERR_SUCCESS) return selected;
      // Reading ctx->sal needs no test here, because SelectTapGain succeeds only with a sensor
      // layer present.
      if (ctx->sal->handlers.SetGain == nullptr) {
        LogExpectedSuccess(kFunction);
        return GC_ERR_NOT_IMPLEMENTED;
      }
      return Checked(ctx->sal->handlers.SetGain(ctx->sal, value), kFunction);
    }
    case SCM_ZV_SELECTOR_TAP_OFFSET:
      // The camera has four tap offsets; a higher tap has none to write, and
      // a write that reaches nothing is not answered as done.
      if (ctx->tap_index >= SCM_ZV_TAP_COUNT) {
        KV_LOG(KV_DL_ERROR, "%s: tap index %u is outside 0 to 3\n", kFunction, ctx->tap_index);
        return GC_ERR_INVALID_PARAMETER;
      }
      // The offset travels as an unsigned word, so a negative one arrives in two's complement
      // form.
      return Checked(g_sensor_calls->WriteOffset(DeviceOf(ctx), ctx->tap_index, word), kFunction);
    default:
      return InvalidSelector(kFunction, selector);
  }
}

// Mirrors the setter's selectors. The cases handled here write the output only once their own
// checks and reads have succeeded; for the gain, the pointer is handed to the sensor layer's
// GetGain.
int32_t ScmSensorZV_GetImageCorrectionValue(SCM_Context* ctx, float* value) {
  constexpr const char* kFunction = "ScmSensorZV_GetImageCorrectionValue";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    LogIsZero("value", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t selector = ctx->image_correction_selector;
  switch (selector) {
    case SCM_SELECTOR_CORRECTION_TYPE:
      *value = static_cast<float>(ctx->correction_type);
      return GC_ERR_SUCCESS;
    case SCM_SELECTOR_CORRECTION_ENABLE: {
      uint32_t on = 0;
      int32_t result = GC_ERR_SUCCESS;
      if (ctx->correction_type == SCM_ZV_CORRECTION_ROW) {
        // The state is read through the device context, whereas the setter switches the correction
        // through the sensor layer context.
        result = g_sensor_calls->GetRowCorrection(DeviceOf(ctx), &on);
      } else if (ctx->correction_type == SCM_ZV_CORRECTION_COLUMN) {
        result = g_sensor_calls->GetColumnCorrection(DeviceOf(ctx), &on);
      } else {
        return GC_ERR_SUCCESS;  // another type: the value is left as it is
      }
      if (result != GC_ERR_SUCCESS) return Checked(result, kFunction);
      *value = static_cast<float>(on);
      return GC_ERR_SUCCESS;
    }
    case SCM_ZV_SELECTOR_TAP_INDEX:
      *value = static_cast<float>(ctx->tap_index);
      return GC_ERR_SUCCESS;
    case SCM_ZV_SELECTOR_TAP_GAIN: {
      const int32_t selected = SelectTapGain(ctx, kFunction);
      if (selected != GC_ERR_SUCCESS) return selected;
      if (ctx->sal->handlers.GetGain == nullptr) {
        LogExpectedSuccess(kFunction);
        return GC_ERR_NOT_IMPLEMENTED;
      }
      return Checked(ctx->sal->handlers.GetGain(ctx->sal, value), kFunction);
    }
    case SCM_ZV_SELECTOR_TAP_OFFSET: {
      // Only four offsets are cached; a higher tap has none to read.
      if (ctx->tap_index >= SCM_ZV_TAP_COUNT) {
        KV_LOG(KV_DL_ERROR, "%s: tap index %u is outside 0 to 3\n", kFunction, ctx->tap_index);
        return GC_ERR_INVALID_PARAMETER;
      }
      // The offset comes from the zv_offsets array in memory, not from a camera read. The array is
      // dereferenced directly, which is why the device context is tested for null here.
      DAL_Context* dal = DeviceOf(ctx);
      if (dal == nullptr) {
        LogIsZero("dal_ctx", kFunction);
        return GC_ERR_INVALID_PARAMETER;
      }
      *value = static_cast<float>(dal->zv_offsets[ctx->tap_index]);
      return GC_ERR_SUCCESS;
    }
    default:
      return InvalidSelector(kFunction, selector);
  }
}
