// Stand-ins for the ZV USB family's handlers of the digital lines (selector,
// mode, inverter, status, source, format), the input line's debounce filters
// and the device information and service features (firmware versions,
// device id, user id, device version, device reset, probes, device mode id).
// Each answers -1003 ("not implemented") and touches nothing until the
// lines, debounce and device-information handlers are written; the family's
// fill (SAL_USB_ZV_Own_Fill_Handlers) stores them in their slots, so a
// camera of the family shows these features as not implemented meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- device information and service ----
int32_t SAL_USB_ZV_GetDeviceFirmwareVersion_StandIn(SAL_Context* ctx, char* buffer, size_t length);
int32_t SAL_USB_ZV_GetDeviceID_StandIn(SAL_Context* ctx, char* buffer, size_t length);
int32_t SAL_USB_ZV_SetDeviceUserID_StandIn(SAL_Context* ctx, const char* text, size_t length);
int32_t SAL_USB_ZV_GetDeviceUserID_StandIn(SAL_Context* ctx, char* buffer, size_t length);
int32_t SAL_USB_ZV_DeviceReset_StandIn(SAL_Context* ctx);
int32_t SAL_USB_ZV_GetDeviceVersion_StandIn(SAL_Context* ctx, char* buffer, size_t length);
int32_t SAL_USB_ZV_SetDeviceFirmwareVersionSelector_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_SetProbeSelector_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_GetProbeValue_StandIn(SAL_Context* ctx, float* value);
int32_t SAL_USB_ZV_IncrementDeviceModeID_StandIn(SAL_Context* ctx);

// ---- lines ----
int32_t SAL_USB_ZV_SetLineSelector_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_SetLineMode_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_IsLineMode_Settable_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_GetLineMode_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_SetLineInverter_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_GetLineInverter_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineStatus_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_SetLineSource_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_GetLineSource_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineFormat_StandIn(SAL_Context* ctx, uint32_t* value);

// ---- debounce of the input line ----
int32_t SAL_USB_ZV_SetLineDebounceTimeRisingEdge_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Min_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Max_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Inc_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_SetLineDebounceTimeFallingEdge_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable_StandIn(SAL_Context* ctx, uint32_t value);
int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Min_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Max_StandIn(SAL_Context* ctx, uint32_t* value);
int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Inc_StandIn(SAL_Context* ctx, uint32_t* value);
