/*
 * Reads the camera's temperature sources and sets the cooling mode and target, all against one
 * TAL_Context. The selector setter accepts a source only if the context's selector table lists it;
 * a later read dispatches on the stored selector, gets a raw word from a camera or status register
 * or asks a sensor layer handler, and ends in degrees Celsius. On scientific PCIe models the off
 * and auto modes and the target also go to the camera, and the context takes the new value only
 * after that command has succeeded. TAL_Common_Fill_Handlers puts these functions into the handler
 * table, where a more specific set can replace single slots.
 */
#include "Layers/TAL/TAL_Common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_Log.h"

namespace {

// Models that report their temperatures packed into register 78 besides
// the sensor types of TAL_TemperatureSources.def. The list belongs to the
// product data of the camera model definitions and is not supplied yet.
constexpr std::array<uint32_t, 0> kPackedRegisterModels = {};

// Scientific PCIe cameras' command numbers and status indexes.
constexpr uint32_t kCmdCooling = 0;
constexpr uint32_t kCmdCoolingTarget = 1;

constexpr uint32_t kCameraRegUnit = DAL_UNIT_CAMERA_REG;

// The code passes through unchanged, so a caller can end with return Failed(r, kFunc); a success
// leaves no log line.
[[nodiscard]] GC_ERROR Failed(GC_ERROR r, const char* func) {
  if (r != GC_ERR_SUCCESS) TAL_LOG_EXPECTED(func);
  return r;
}

// Reads ctx without testing it, so it belongs after a successful TAL_CheckDeviceAccess, the order
// that the functions below keep.
[[nodiscard]] bool IsScientific(const TAL_Context* ctx) { return DAL_IsScientificPCIeModel(ctx->dal_ctx) != 0; }

// The shared answer for a selector that has no source on this camera. The selector setter refuses
// with a different code, KVGC_ERR_PARAM_NOT_SETTABLE.
[[nodiscard]] GC_ERROR InvalidSelector(uint32_t selector) {
  KV_LOG(KV_DL_FATAL,
         "TAL_Common_GetDeviceTemperatureForSelector - ERROR: invalid sensor selector %d\n",
         static_cast<int>(selector));
  return GC_ERR_NOT_IMPLEMENTED;
}

// The cameras with an interface board source and those with the packed
// register (TAL_TemperatureSources.def).
constexpr uint32_t kInterfaceBoardLinks[] = {
#define TAL_INTERFACE_BOARD_LINK(type) type,
#define TAL_INTERFACE_BOARD_SENSOR(type)
#define TAL_PACKED_REGISTER_SENSOR(type)
#include "Layers/TAL/TAL_TemperatureSources.def"
#undef TAL_INTERFACE_BOARD_LINK
#undef TAL_INTERFACE_BOARD_SENSOR
#undef TAL_PACKED_REGISTER_SENSOR
};
// One .def list yields all three arrays: each pass defines the three macros but lets only one of
// them produce text. The list needs at least one entry of each kind, since C++ has no arrays of
// length zero.
constexpr uint32_t kInterfaceBoardSensors[] = {
#define TAL_INTERFACE_BOARD_LINK(type)
#define TAL_INTERFACE_BOARD_SENSOR(type) type,
#define TAL_PACKED_REGISTER_SENSOR(type)
#include "Layers/TAL/TAL_TemperatureSources.def"
#undef TAL_INTERFACE_BOARD_LINK
#undef TAL_INTERFACE_BOARD_SENSOR
#undef TAL_PACKED_REGISTER_SENSOR
};
constexpr uint32_t kPackedRegisterSensors[] = {
#define TAL_INTERFACE_BOARD_LINK(type)
#define TAL_INTERFACE_BOARD_SENSOR(type)
#define TAL_PACKED_REGISTER_SENSOR(type) type,
#include "Layers/TAL/TAL_TemperatureSources.def"
#undef TAL_INTERFACE_BOARD_LINK
#undef TAL_INTERFACE_BOARD_SENSOR
#undef TAL_PACKED_REGISTER_SENSOR
};

// Taking the array by reference keeps its length N in the type, so no count has to be passed along
// with the generated lists.
template <size_t N>
[[nodiscard]] bool Listed(const uint32_t (&values)[N], uint32_t value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// Both conditions have to hold: a listed sensor behind an unlisted interface type has no interface
// board source, and the other way round.
[[nodiscard]] bool HasInterfaceBoardSource(const DAL_Context* dal) {
  return Listed(kInterfaceBoardLinks, DAL_GetAttrInterfaceType(dal)) &&
         Listed(kInterfaceBoardSensors, DAL_GetAttrSensorType(dal));
}

}  // namespace

// ---- conversions ----

float TAL_TwelveBitToCelsius(uint32_t raw) {
  // Shifting by 4 moves the sign bit 11 to bit 15, so the 16-bit cast extends the sign. The shift
  // multiplies by 16 and the unit is 1/16 degree, hence the division by 256. 0x190 becomes 6400
  // and 25.0 degrees; 0xFF0 becomes -256 and -1.0 degree.
  const int16_t shifted = static_cast<int16_t>(static_cast<uint16_t>((raw & 0xFFFFu) << 4));
  return static_cast<float>(shifted) / 256.0f;
}

float TAL_PackedBoardToCelsius(uint32_t raw) {
  // Only the whole degrees carry a sign; the sixteenths are added upwards from them. 0x1980 gives
  // 25 + 8/16 = 25.5, and 0xFF80 gives -1 + 0.5 = -0.5.
  const int8_t whole = static_cast<int8_t>(static_cast<uint8_t>((raw >> 8) & 0xFFu));
  return static_cast<float>(whole) + static_cast<float>((raw >> 4) & 0xFu) * 0.0625f;
}

float TAL_PackedDieToCelsius(uint32_t raw) {
  // The same layout as the board reading, 16 bits higher in the same register word: 0x1E400000
  // gives 30 + 4/16 = 30.25.
  const int8_t whole = static_cast<int8_t>(static_cast<uint8_t>((raw >> 24) & 0xFFu));
  return static_cast<float>(whole) + static_cast<float>((raw >> 20) & 0xFu) * 0.0625f;
}

float TAL_StatusWordToCelsius(uint32_t raw) {
  // The cast to 16 bits signed must come before the scaling, or readings below zero would turn
  // into large positive ones: 0xFF38 is -200, so -2.00 degrees.
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFFu))) * 0.01f;
}

bool TAL_HasPackedTemperatureRegister(const DAL_Context* dal) {
  if (dal == nullptr) return false;
  // While the model list is empty, the second search compares end with end and is false, so the
  // sensor type alone decides.
  return Listed(kPackedRegisterSensors, dal->attributes.sensor_type) ||
         std::find(kPackedRegisterModels.begin(), kPackedRegisterModels.end(),
                   dal->attributes.model_id) != kPackedRegisterModels.end();
}

// ---- start and stop ----

GC_ERROR TAL_Common_Initialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_Common_Initialize";
  GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The default start comes first because the steps after it work on the context it leaves behind,
  // including the control_target that is passed on below.
  r = TAL_Default_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  r = TAL_Common_SetDeviceTemperatureSelector(ctx, TAL_SELECTOR_SENSOR_BOARD);
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  // Setting the target to the value already held is not idle: it runs the range check, and on a
  // scientific camera it sends the value to the command register.
  r = TAL_Common_SetDeviceTemperatureControlTarget(ctx, ctx->control_target);
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Common_Deinitialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_Common_Deinitialize";
  const GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the scientific cameras have a cooling command to switch off here. The stored control_mode
  // stays as it was.
  if (!IsScientific(ctx)) return GC_ERR_SUCCESS;
  return Failed(TAL_GetExternalOps()->SAL_ZLS_SetCmdRegister(ctx->sal_ctx, kCmdCooling, 0), kFunc);
}

// ---- selector ----

GC_ERROR TAL_Common_IsDeviceTemperatureSelector_Settable(TAL_Context* ctx, uint32_t value) {
  KV_LOG(KV_DL_TRACE, "TAL_Common_SetDeviceTemperatureSelector\n");
  const GC_ERROR r = TAL_CheckDeviceAccess(ctx, "TAL_Common_IsDeviceTemperatureSelector_Settable");
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->selector_count == 0 || ctx->selector_table == nullptr) {
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  for (uint32_t i = 0; i < ctx->selector_count; ++i) {
    // The table is signed. Testing for a negative entry before the cast keeps an entry of -1 from
    // matching the selector 0xFFFFFFFF.
    if (ctx->selector_table[i] >= 0 && static_cast<uint32_t>(ctx->selector_table[i]) == value) {
      return GC_ERR_SUCCESS;
    }
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

GC_ERROR TAL_Common_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value) {
  // The check also covers a missing context or device, so ctx is written only after it has passed.
  // A refused selector leaves the previous one in force.
  const GC_ERROR r = TAL_Common_IsDeviceTemperatureSelector_Settable(ctx, value);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "TAL_Common_SetDeviceTemperatureSelector - ERROR: invalid sensor selector %d\n",
           static_cast<int>(value));
    return r;
  }
  ctx->temperature_selector = value;
  return GC_ERR_SUCCESS;
}

// ---- temperature sources ----

GC_ERROR TAL_Common_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  // This test cannot be left to the called function, because the argument list below already reads
  // the selector from ctx.
  if (ctx == nullptr) {
    TAL_LOG_CTX_ZERO("TAL_Common_GetDeviceTemperature");
    return GC_ERR_INVALID_PARAMETER;
  }
  return TAL_Common_GetDeviceTemperatureForSelector(ctx, ctx->temperature_selector, value);
}

GC_ERROR TAL_Common_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                    float* value) {
  // The result is collected in a local and stored at the very end, so the caller's variable keeps
  // its old content on every error path.
  static const char* const kFunc = "TAL_Common_GetDeviceTemperatureForSelector";
  if (ctx == nullptr) {
    TAL_LOG_CTX_ZERO(kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    TAL_LOG_TEMPERATURE_ZERO(kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (selector > TAL_SELECTOR_INTERFACE_BOARD) return InvalidSelector(selector);

  DAL_Context* dal = ctx->dal_ctx;
  SAL_Context* sal = ctx->sal_ctx;
  const bool scientific = IsScientific(ctx);
  const bool packed = TAL_HasPackedTemperatureRegister(dal);
  const TAL_ExternalOps* ops = TAL_GetExternalOps();
  uint32_t raw = 0;
  float celsius = 0.0f;

  // Status index of the scientific cameras for selectors 0 to 3.
  static constexpr uint32_t kStatusIndex[] = {3, 1, 0, 2};

  switch (selector) {
    case TAL_SELECTOR_SCIENTIFIC_INTERNAL:
    case TAL_SELECTOR_FRONT_HOUSING:
    case TAL_SELECTOR_REAR_HOUSING:
    case TAL_SELECTOR_SENSOR_BOARD:
      if (scientific) {
        // The case labels limit the selector to 0 to 3, which keeps the table access in range.
        // Selector 2, the sensor board, reads status index 0, and selector 3, the rear housing,
        // reads index 2.
        r = ops->SAL_ZLS_GetCamStatusRegister(sal, kStatusIndex[selector], &raw);
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
        celsius = TAL_StatusWordToCelsius(raw);
      } else if (selector != TAL_SELECTOR_SENSOR_BOARD) {
        // Cameras other than the scientific ones have just the sensor board out of these four
        // sources. Its register and bit layout depend on the packed flag.
        return InvalidSelector(selector);
      } else if (packed) {
        r = dal->handlers.GetReg(dal, kCameraRegUnit, TAL_REG_PACKED_TEMPERATURE, &raw);
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
        celsius = TAL_PackedBoardToCelsius(raw);
      } else {
        r = dal->handlers.GetReg(dal, kCameraRegUnit, TAL_REG_BOARD_TEMPERATURE, &raw);
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
        celsius = TAL_TwelveBitToCelsius(raw);
      }
      break;
    case TAL_SELECTOR_SENSOR_DIE_RAW:
      if (packed) {
        r = dal->handlers.GetReg(dal, kCameraRegUnit, TAL_REG_PACKED_TEMPERATURE, &raw);
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
        celsius = TAL_PackedDieToCelsius(raw);
      } else {
        // The sensor layer's handler is optional. An empty slot counts as a source the camera does
        // not have, not as a failed reading.
        if (sal == nullptr || sal->handlers.GetTemperatureImageSensorDieRaw == nullptr) {
          return InvalidSelector(selector);
        }
        r = sal->handlers.GetTemperatureImageSensorDieRaw(sal, &celsius);
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      }
      break;
    case TAL_SELECTOR_SENSOR_DIE:
      if (sal == nullptr || sal->handlers.GetTemperatureImageSensorDie == nullptr) {
        return InvalidSelector(selector);
      }
      r = sal->handlers.GetTemperatureImageSensorDie(sal, &celsius);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      break;
    case TAL_SELECTOR_INTERFACE_BOARD:
      if (!HasInterfaceBoardSource(dal)) return InvalidSelector(selector);
      // The request has to be written before the read, since the same register takes the request
      // and returns the measurement.
      r = dal->handlers.SetReg(dal, kCameraRegUnit, TAL_REG_INTERFACE_TEMPERATURE,
                               TAL_INTERFACE_TEMPERATURE_REQUEST);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      r = dal->handlers.GetReg(dal, kCameraRegUnit, TAL_REG_INTERFACE_TEMPERATURE, &raw);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      celsius = TAL_TwelveBitToCelsius(raw);
      break;
    default:  // 6 and 7: no source in this set
      return InvalidSelector(selector);
  }
  *value = celsius;
  return GC_ERR_SUCCESS;
}

// ---- control mode ----

GC_ERROR TAL_Common_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value) {
  static const char* const kFunc = "TAL_Common_SetDeviceTemperatureControlMode";
  const GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode value doubles as the command's argument, 0 for off and 1 for auto. Other values are
  // stored in the context without a command.
  if (IsScientific(ctx) && (value == TAL_CTRL_MODE_OFF || value == TAL_CTRL_MODE_AUTO)) {
    const GC_ERROR cmd = TAL_GetExternalOps()->SAL_ZLS_SetCmdRegister(ctx->sal_ctx, kCmdCooling, value);
    if (cmd != GC_ERR_SUCCESS) return Failed(cmd, kFunc);
  }
  ctx->control_mode = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Common_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "TAL_Common_GetDeviceTemperatureControlMode";
  const GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (value == nullptr) {
    TAL_LOG_TEMPERATURE_ZERO(kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  *value = ctx->control_mode;
  // For other cameras the stored mode is the answer. A scientific camera is asked for its actual
  // state, which replaces the stored mode; if that read fails, the caller gets the error and the
  // variable holds the stored mode.
  if (!IsScientific(ctx)) return GC_ERR_SUCCESS;
  uint32_t flags = 0;
  const GC_ERROR read = TAL_GetExternalOps()->SL_GetUnitValue(ctx->dal_ctx, TAL_UNIT_AUX_FLAGS, &flags);
  if (read != GC_ERR_SUCCESS) return Failed(read, kFunc);
  *value = (flags & 0xCu) == 0xCu ? 1 : 0;
  return GC_ERR_SUCCESS;
}

// ---- control target ----

GC_ERROR TAL_Common_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx, float value) {
  if (ctx == nullptr) {
    TAL_LOG_CTX_ZERO("TAL_Common_IsDeviceTemperatureControlTarget_Settable");
    return GC_ERR_INVALID_PARAMETER;
  }
  return TAL_CheckControlTargetRange(ctx, value, __func__);
}

GC_ERROR TAL_Common_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value) {
  static const char* const kFunc = "TAL_Common_SetDeviceTemperatureControlTarget";
  GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The check is taken from the handler table when one is installed, so a model with its own rule
  // for the target can keep this setter.
  const TAL_SetF32Fn check = ctx->handlers.IsDeviceTemperatureControlTarget_Settable != nullptr
                                 ? ctx->handlers.IsDeviceTemperatureControlTarget_Settable
                                 : TAL_Common_IsDeviceTemperatureControlTarget_Settable;
  r = check(ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "TAL_Common_SetDeviceTemperatureControlTarget Value:%f \n", value);
  if (IsScientific(ctx)) {
    r = TAL_SendCoolingTarget(ctx, value);
    if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  }
  // Reached only when the check and, where needed, the camera command have succeeded, so a failure
  // keeps the previous target.
  ctx->control_target = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_CheckControlTargetRange(const TAL_Context* ctx, float value, const char* func) {
  // Written so that a value that is not a number is refused.
  if (ctx->control_target_min_bound <= value && value <= ctx->control_target_max_bound) {
    return GC_ERR_SUCCESS;
  }
  // The log shows one decimal, so a value just outside can look equal to the bound: 30.04 against
  // a maximum of 30.0 prints as 30.0.
  KV_LOG(KV_DL_ERROR,
         "%s: Target temperature is out of range  min:%0.1f max:%0.1f val:%0.1f\n", func,
         static_cast<double>(ctx->control_target_min_bound),
         static_cast<double>(ctx->control_target_max_bound), static_cast<double>(value));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

GC_ERROR TAL_SendCoolingTarget(TAL_Context* ctx, float target) {
  // The clamp has to precede the cast, because converting a double outside the 32-bit range is
  // undefined in C++. A target of -10.5 becomes -1050 and is sent as 0xFFFFFBE6.
  double hundredths = std::trunc(static_cast<double>(target) * 100.0);
  hundredths = std::clamp(hundredths, -2147483648.0, 2147483647.0);
  const uint32_t word = static_cast<uint32_t>(static_cast<int32_t>(hundredths));
  return TAL_GetExternalOps()->SAL_ZLS_SetCmdRegister(ctx->sal_ctx, kCmdCoolingTarget, word);
}

// ---- fill ----

GC_ERROR TAL_Common_Fill_Handlers(TAL_Context* ctx) {
  // The order matters: the assignments below overwrite the default entries, and slots not named
  // here keep their default function.
  const GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_Handlers& h = ctx->handlers;
  h.Initialize = TAL_Common_Initialize;
  h.Deinitialize = TAL_Common_Deinitialize;
  h.SetDeviceTemperatureSelector = TAL_Common_SetDeviceTemperatureSelector;
  h.IsDeviceTemperatureSelector_Settable = TAL_Common_IsDeviceTemperatureSelector_Settable;
  h.GetDeviceTemperature = TAL_Common_GetDeviceTemperature;
  h.SetDeviceTemperatureControlMode = TAL_Common_SetDeviceTemperatureControlMode;
  h.GetDeviceTemperatureControlMode = TAL_Common_GetDeviceTemperatureControlMode;
  h.SetDeviceTemperatureControlTarget = TAL_Common_SetDeviceTemperatureControlTarget;
  h.IsDeviceTemperatureControlTarget_Settable = TAL_Common_IsDeviceTemperatureControlTarget_Settable;
  return GC_ERR_SUCCESS;
}
