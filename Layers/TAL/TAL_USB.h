// Temperature handler sets of the maker's USB cameras:
// - TAL_USB_ZV_GP: the ZV family, whose microcontroller runs the Peltier
//   elements (TEC1, TEC2) and the fan; the host reads the camera status
//   record and sends mode, target and fan commands;
// - TAL_USB_ZA_AR1820HS: board and sensor die temperature, no control;
// - TAL_USB_ZA_CX3_Common: the CX3-bridge cameras' board temperature, no
//   control; TAL_USB_ZA_AR2020CS adds the AR2020CS die temperature and
//   TAL_USB_ZA_CX3_TOF the VCSEL board of a time-of-flight camera, each
//   replacing only GetDeviceTemperature.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// ---- fills: the defaults first, then the set ----

[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_Fill_Handlers(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZA_AR1820HS_Fill_Handlers(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_Common_Fill_Handlers(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZA_AR2020CS_Fill_Handlers(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_TOF_Fill_Handlers(TAL_Context* ctx);

// ---- the ZV family's cooled model groups ----

// Eight groups, numbered 1 to 8, each with the configuration form that the
// ZV set applies again at initialisation (TAL_USB_ZV_CooledGroups.def).
inline constexpr uint32_t TAL_USB_ZV_COOLED_GROUP_COUNT = 8;
// The form of a group ('E', 'L', 'I' or 'H'), 0 outside 1 to 8.
[[nodiscard]] char TAL_USB_ZV_CooledGroupForm(uint32_t group);

// Which model ids belong to which group. The membership comes with the
// camera model definitions (TAL_USB_ZV_CooledModels.def); an installation or
// a test can install its own rows (null restores the shipped ones). The
// rows must outlive their use.
struct TAL_USB_ZV_CooledModelRow {
  uint32_t model_id;
  uint32_t group;  // 1 to 8
};
void TAL_USB_ZV_SetCooledModelRows(const TAL_USB_ZV_CooledModelRow* rows, uint32_t count);
// The group of a model id, 0 when it is in none.
[[nodiscard]] uint32_t TAL_USB_ZV_CooledGroupOf(uint32_t model_id);

// ---- ZV set ----

[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_Initialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_Deinitialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_GetDeviceTemperature(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_SetDeviceTemperatureElementValue(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* value);
// The fan start threshold, only in control mode Manual (else -1005).
[[nodiscard]] GC_ERROR TAL_USB_ZV_GP_SetDeviceFanThrsTemp(TAL_Context* ctx, float value);

// ---- AR1820HS and CX3 sets ----

[[nodiscard]] GC_ERROR TAL_USB_ZA_AR1820HS_Initialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZA_AR1820HS_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_USB_ZA_AR1820HS_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_USB_ZA_AR1820HS_GetDeviceTemperature(TAL_Context* ctx, float* value);

[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_Common_Initialize(TAL_Context* ctx);
[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_Common_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_Common_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_Common_GetDeviceTemperature(TAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR TAL_USB_ZA_AR2020CS_GetDeviceTemperature(TAL_Context* ctx, float* value);
// Selector 9: the VCSEL board over the bulk command channel; a failed
// exchange answers its code.
[[nodiscard]] GC_ERROR TAL_USB_ZA_CX3_TOF_GetDeviceTemperature(TAL_Context* ctx, float* value);

// Camera-side constants.
inline constexpr uint32_t TAL_USB_BOARD_TEMPERATURE_UNIT = 8;  // address 0
inline constexpr uint16_t TAL_USB_VCSEL_REQUEST = 0xB5;
inline constexpr uint16_t TAL_USB_VCSEL_VALUE = 0x9602;
