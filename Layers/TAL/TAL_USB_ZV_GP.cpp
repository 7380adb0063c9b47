// The ZV family's temperature set: the camera's microcontroller runs the
// Peltier elements and the fan; the host reads the camera status record and
// sends mode, target and fan commands.
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_ModelConfig.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/TAL/TAL_USB_Log.h"

namespace {

// Must stay a string literal: TAL_USB_FATAL joins it to the message text at compile time.
#define ZV_FILE "TAL_USB_ZV_GP"

// The buffer in StatusField has this size and is handed over without a separate length, so it must
// hold everything USB_ZV_ReadCameraStatus writes. The offsets below reach up to byte 19.
constexpr uint32_t kStatusRecordSize = 44;
// Byte offsets of the fields in the status record (signed hundredths).
constexpr uint32_t kSensorBoardAt = 0;   // Tc temperature
constexpr uint32_t kTec1DutyAt = 6;      // Tc duty
constexpr uint32_t kFrontHousingAt = 8;  // Th temperature
constexpr uint32_t kTec2DutyAt = 14;     // Th duty
constexpr uint32_t kRearHousingAt = 16;  // Tf temperature
constexpr uint32_t kFanDutyAt = 18;      // Tf duty
// Auxiliary flags: the camera's cooling runs when both bits are set.
constexpr uint32_t kAuxCoolingRunning = 0x30;

struct CooledGroup {
  uint32_t group;
  char form;
};
// The rows come from the definition file through the macro, which turns the form into text and
// keeps its first character: a row (2, L) would become {2, 'L'}. Undefining the macro afterwards
// keeps it from leaking into later code.
constexpr CooledGroup kGroups[] = {
#define TAL_USB_ZV_COOLED_GROUP(group, form) {group, #form[0]},
#include "Layers/TAL/TAL_USB_ZV_CooledGroups.def"
#undef TAL_USB_ZV_COOLED_GROUP
};
// This checks the number of rows only, not that the group numbers are distinct or run from 1 to 8.
static_assert(std::size(kGroups) == TAL_USB_ZV_COOLED_GROUP_COUNT, "eight cooled groups");

// The shipped rows, ended by a row of model id 0.
constexpr TAL_USB_ZV_CooledModelRow kShippedRows[] = {
#define TAL_USB_ZV_COOLED_MODEL(model, group) {model, group},
#include "Layers/TAL/TAL_USB_ZV_CooledModels.def"
#undef TAL_USB_ZV_COOLED_MODEL
    {0, 0},
};
// The pointer and its count belong together and are changed one after the other without a lock, so
// rows must not be swapped while another thread looks up a model.
const TAL_USB_ZV_CooledModelRow* g_rows = kShippedRows;
// One less than the array size, so the closing row is never searched. That row also keeps the
// array from being empty when the definition file lists no models; the count is then 0.
uint32_t g_row_count = static_cast<uint32_t>(std::size(kShippedRows) - 1);

// -1009 for a missing context, -1003 without SetReg or GetReg.
[[nodiscard]] GC_ERROR Guard(TAL_Context* ctx, const char* func) {
  if (ctx == nullptr || ctx->dal_ctx == nullptr) {
    TAL_USB_FATAL(ZV_FILE, "ctx is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  const DAL_Handlers& h = ctx->dal_ctx->handlers;
  // Answered without a log message, unlike a missing context.
  if (h.SetReg == nullptr || h.GetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return GC_ERR_SUCCESS;
}

// A template because the handlers return floats as well as integers; only the address is tested.
// The guard's own code takes precedence over a null output.
template <typename T>
[[nodiscard]] GC_ERROR GuardOut(TAL_Context* ctx, T* out, const char* func) {
  const GC_ERROR r = Guard(ctx, func);
  if (r == GC_ERR_SUCCESS && out == nullptr) {
    TAL_USB_FATAL(ZV_FILE, "val is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return r;
}

// One field of the camera status record, in degrees or percent.
[[nodiscard]] GC_ERROR StatusField(TAL_Context* ctx, uint32_t offset, float* value, const char* func) {
  uint8_t record[kStatusRecordSize] = {};
  // The whole record is fetched for each field, so two values read one after the other come from
  // two separate exchanges and need not belong to the same moment.
  const GC_ERROR r = USB_ZV_ReadCameraStatus(ctx->dal_ctx, record);
  if (r != GC_ERR_SUCCESS) return TAL_USB_EXPECT(ZV_FILE, r, func);
  // The low byte comes first, and the cast to 16 signed bits restores the sign. Bytes C4 09 form
  // 0x09C4, 2500, hence 25.00; bytes 0C FE form 0xFE0C, -500, hence -5.00.
  const auto raw =
      static_cast<int16_t>(static_cast<uint16_t>(record[offset] | record[offset + 1] << 8));
  *value = static_cast<float>(raw * 0.01);
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- cooled groups ----

char TAL_USB_ZV_CooledGroupForm(uint32_t group) {
  // Group 0, which the model lookup returns for a model in no group, is meant to match no row and
  // so yields form 0.
  for (const CooledGroup& g : kGroups) {
    if (g.group == group) return g.form;
  }
  return 0;
}

void TAL_USB_ZV_SetCooledModelRows(const TAL_USB_ZV_CooledModelRow* rows, uint32_t count) {
  // Null switches back to the shipped rows and the given count is ignored. Otherwise the caller's
  // array is used in place, not copied.
  if (rows == nullptr) {
    g_rows = kShippedRows;
    g_row_count = static_cast<uint32_t>(std::size(kShippedRows) - 1);
    return;
  }
  g_rows = rows;
  g_row_count = count;
}

uint32_t TAL_USB_ZV_CooledGroupOf(uint32_t model_id) {
  for (uint32_t i = 0; i < g_row_count; ++i) {
    // The first matching row wins if a model id is listed twice. The group number is returned
    // unchecked; one without a form later counts as not cooled.
    if (g_rows[i].model_id == model_id) return g_rows[i].group;
  }
  return 0;
}

// ---- handlers ----

GC_ERROR TAL_USB_ZV_GP_Initialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_USB_ZV_GP_Initialize";
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  r = TAL_Default_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) return TAL_USB_EXPECT(ZV_FILE, r, kFunc);
  // The model id leads to a group and the group to a form. Form 0 means that the model is in no
  // cooled group, and both target bounds then become 0.0.
  const char form = TAL_USB_ZV_CooledGroupForm(TAL_USB_ZV_CooledGroupOf(ctx->dal_ctx->attributes.model_id));
  if (form != 0) {
    TAL_ApplyTemperatureForm(ctx, TAL_FindTemperatureFormByName(form));
  } else {
    ctx->control_target_min_bound = 0.0f;
    ctx->control_target_max_bound = 0.0f;
  }
  // Has to follow both branches, so that it copies the lower bound they settled on and not the one
  // left by the defaults.
  ctx->target_minimum = ctx->control_target_min_bound;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZV_GP_Deinitialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_USB_ZV_GP_Deinitialize";
  const GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Switches the Peltier control off in the camera, which would otherwise be left in its last
  // mode. The stored control_mode is not changed, and a failed command is logged and returned.
  return TAL_USB_EXPECT(ZV_FILE, USB_ZV_SetTecMode(ctx->dal_ctx, TAL_CTRL_MODE_OFF), kFunc);
}

GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    TAL_USB_FATAL(ZV_FILE, "ctx is zero", "TAL_USB_ZV_GP_SetDeviceTemperatureSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "TAL_USB_ZV_GP_SetDeviceTemperatureSelector\n");
  // Any value is accepted here; GetDeviceTemperature refuses those other than sensor board, front
  // housing and rear housing. A device context is not needed for this.
  ctx->temperature_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZV_GP_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  static const char* const kFunc = "TAL_USB_ZV_GP_GetDeviceTemperature";
  const GC_ERROR r = GuardOut(ctx, value, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  switch (ctx->temperature_selector) {
    case TAL_SELECTOR_SENSOR_BOARD: return StatusField(ctx, kSensorBoardAt, value, kFunc);
    case TAL_SELECTOR_FRONT_HOUSING: return StatusField(ctx, kFrontHousingAt, value, kFunc);
    case TAL_SELECTOR_REAR_HOUSING: return StatusField(ctx, kRearHousingAt, value, kFunc);
    default:
      KV_LOG(KV_DL_FATAL, "TAL_USB_ZV_GP_GetDeviceTemperature - ERROR: invalid sensor selector\n");
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value) {
  static const char* const kFunc = "TAL_USB_ZV_GP_SetDeviceTemperatureControlMode";
  const GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Only Off and Auto are sent to the camera. Any other value, Manual included, is merely
  // remembered, which is what SetDeviceFanThrsTemp later tests.
  if (value == TAL_CTRL_MODE_OFF || value == TAL_CTRL_MODE_AUTO) {
    const GC_ERROR sent = USB_ZV_SetTecMode(ctx->dal_ctx, value);
    if (sent != GC_ERR_SUCCESS) return TAL_USB_EXPECT(ZV_FILE, sent, kFunc);
  }
  // Stored after the camera has taken the command, so a failed Off or Auto leaves the earlier mode
  // in place.
  ctx->control_mode = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZV_GP_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "TAL_USB_ZV_GP_GetDeviceTemperatureControlMode";
  const GC_ERROR r = GuardOut(ctx, value, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t flags = 0;
  // The camera's own flags win over the stored mode: 0x30 gives 1, while 0x10 or 0x20 alone gives
  // 0. A mode set to Manual therefore reads back as 0 or 1 while the flags can be read; the stored
  // mode is returned only when that read fails, and the failure is not passed on.
  if (TAL_GetExternalOps()->SL_GetUnitValue(ctx->dal_ctx, TAL_UNIT_AUX_FLAGS, &flags) ==
      GC_ERR_SUCCESS) {
    *value = (flags & kAuxCoolingRunning) == kAuxCoolingRunning ? 1 : 0;
  } else {
    *value = ctx->control_mode;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZV_GP_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx, float value) {
  if (ctx == nullptr) {
    TAL_USB_FATAL(ZV_FILE, "ctx is zero", "TAL_USB_ZV_GP_IsDeviceTemperatureControlTarget_Settable");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The range check works from the context, so no register functions are required here.
  return TAL_CheckControlTargetRange(ctx, value, __func__);
}

GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value) {
  static const char* const kFunc = "TAL_USB_ZV_GP_SetDeviceTemperatureControlTarget";
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Called through the table rather than directly, so a replaced check is respected; an empty slot
  // answers -1003.
  const TAL_SetF32Fn settable = ctx->handlers.IsDeviceTemperatureControlTarget_Settable;
  r = settable != nullptr ? settable(ctx, value) : GC_ERR_NOT_IMPLEMENTED;
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "TAL_USB_ZV_GP_SetDeviceTemperatureControlTarget Value:%f \n", value);
  // The camera comes first and the context second: if the command fails, control_target still
  // holds the last target that was sent successfully.
  r = USB_ZV_SetTecTargetTemperature(ctx->dal_ctx, value);
  if (r != GC_ERR_SUCCESS) return TAL_USB_EXPECT(ZV_FILE, r, kFunc);
  ctx->control_target = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t value) {
  const GC_ERROR r = Guard(ctx, "TAL_USB_ZV_GP_SetDeviceTemperatureElementSelector");
  if (r != GC_ERR_SUCCESS) return r;
  // The second Peltier element is accepted only when the model test answers 0; that test runs only
  // for this selector. A refused value leaves the previous selector in force.
  const bool accepted =
      value == TAL_ELEM_TEC1 || value == TAL_ELEM_FAN1 || value == TAL_ELEM_FAN1_THRS_TEMP ||
      (value == TAL_ELEM_TEC2 && DAL_IsUsbSensorType39Model(ctx->dal_ctx) == 0);
  if (!accepted) {
    KV_LOG(KV_DL_ERROR,
           "TAL_USB_ZV_GP_SetDeviceTemperatureElementSelector: Error - unsupported selector %d\n",
           static_cast<int>(value));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->element_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZV_GP_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* value) {
  static const char* const kFunc = "TAL_USB_ZV_GP_GetDeviceTemperatureElementValue";
  const GC_ERROR r = GuardOut(ctx, value, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The two Peltier elements and the fan answer their duty in percent from a fresh status record.
  // The fan threshold is not read from the camera but answered from the value that
  // SetDeviceTemperatureElementValue last stored.
  switch (ctx->element_selector) {
    case TAL_ELEM_TEC1: return StatusField(ctx, kTec1DutyAt, value, kFunc);
    case TAL_ELEM_TEC2: return StatusField(ctx, kTec2DutyAt, value, kFunc);
    case TAL_ELEM_FAN1: return StatusField(ctx, kFanDutyAt, value, kFunc);
    case TAL_ELEM_FAN1_THRS_TEMP:
      *value = ctx->element_value;
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_ERROR,
             "TAL_USB_ZV_GP_GetDeviceTemperatureElementValue: Error - unsupported selector %d\n",
             static_cast<int>(ctx->element_selector));
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureElementValue(TAL_Context* ctx, float value) {
  if (ctx == nullptr) {
    TAL_USB_FATAL(ZV_FILE, "ctx is zero", "TAL_USB_ZV_GP_SetDeviceTemperatureElementValue");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The settable check runs before the selector is looked at, so its code is returned first when
  // both would refuse the value.
  const TAL_SetF32Fn settable = ctx->handlers.IsDeviceTemperatureElementValue_Settable;
  GC_ERROR r = settable != nullptr ? settable(ctx, value) : GC_ERR_NOT_IMPLEMENTED;
  if (r != GC_ERR_SUCCESS) return r;
  // Of the four selectors only the fan threshold can be written; the duties are readings.
  if (ctx->element_selector != TAL_ELEM_FAN1_THRS_TEMP) {
    KV_LOG(KV_DL_ERROR, "TAL_USB_ZV_GP_SetDeviceTemperatureElementValue: Error - value %0.1f\n",
           value);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The device context, not checked above, is covered by the guard in this call. element_value
  // changes only on success, so the getter keeps reporting the last threshold that was accepted.
  r = TAL_USB_ZV_GP_SetDeviceFanThrsTemp(ctx, value);
  if (r == GC_ERR_SUCCESS) ctx->element_value = value;
  return r;
}

GC_ERROR TAL_USB_ZV_GP_SetDeviceFanThrsTemp(TAL_Context* ctx, float value) {
  static const char* const kFunc = "TAL_USB_ZV_GP_SetDeviceFanThrsTemp";
  const GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "TAL_USB_ZV_GP_SetDeviceFanThrsTemp\n");
  // Tests the stored mode, not GetDeviceTemperatureControlMode, which reports 0 or 1 from the
  // camera's flags. Manual must therefore have been set through SetDeviceTemperatureControlMode
  // beforehand.
  if (ctx->control_mode != TAL_CTRL_MODE_MANUAL) {
    KV_LOG(KV_DL_ERROR, "TAL_USB_ZV_GP_SetDeviceFanRPM: TemperatureControl is not in mode Manual\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // Whole degrees; the command carries them times 100.
  const uint32_t whole = value > 0.0f && value < 4294967296.0f ? static_cast<uint32_t>(value) : 0;
  // The fraction is cut off, so 45.7 is sent as 45 and 0.9 as 0. Negative values, NaN and values
  // from 2^32 up also become 0, because converting them to an unsigned integer directly is
  // undefined in C++.
  return TAL_USB_EXPECT(ZV_FILE, USB_ZV_SetFanRPM(ctx->dal_ctx, whole), kFunc);
}

GC_ERROR TAL_USB_ZV_GP_Fill_Handlers(TAL_Context* ctx) {
  // The defaults go in first, since filling them later would undo the slots set below. What is not
  // set below stays at its default, such as the element value's settable check used by
  // SetDeviceTemperatureElementValue.
  const GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_Handlers& h = ctx->handlers;
  h.Initialize = TAL_USB_ZV_GP_Initialize;
  h.Deinitialize = TAL_USB_ZV_GP_Deinitialize;
  h.SetDeviceTemperatureSelector = TAL_USB_ZV_GP_SetDeviceTemperatureSelector;
  h.GetDeviceTemperature = TAL_USB_ZV_GP_GetDeviceTemperature;
  h.SetDeviceTemperatureControlMode = TAL_USB_ZV_GP_SetDeviceTemperatureControlMode;
  h.GetDeviceTemperatureControlMode = TAL_USB_ZV_GP_GetDeviceTemperatureControlMode;
  h.SetDeviceTemperatureControlTarget = TAL_USB_ZV_GP_SetDeviceTemperatureControlTarget;
  h.IsDeviceTemperatureControlTarget_Settable =
      TAL_USB_ZV_GP_IsDeviceTemperatureControlTarget_Settable;
  h.SetDeviceTemperatureElementSelector = TAL_USB_ZV_GP_SetDeviceTemperatureElementSelector;
  // SetDeviceFanThrsTemp gets no slot in this fill; through the table it is reached by selecting
  // the fan threshold element and writing its value.
  h.SetDeviceTemperatureElementValue = TAL_USB_ZV_GP_SetDeviceTemperatureElementValue;
  h.GetDeviceTemperatureElementValue = TAL_USB_ZV_GP_GetDeviceTemperatureElementValue;
  return GC_ERR_SUCCESS;
}
