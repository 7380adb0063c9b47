// Stand-ins for the layer fills that the USB enumerator calls and that do
// not exist yet. Each keeps the name of the call it stands for with the
// prefix EAL_USB_StandIn_ and goes when its owner provides the real one:
//   - the sensor-layer fills of the CX3 cameras (IMX675, IMX568, IMX556) and
//     of the ZW MIPI cameras (IMX811, IMX927 and IMX174 over USB): the
//     defaults, the model's definition chosen by the device model id, the
//     common fill, the USB common fill, and for the CX3 cameras the bridge's
//     own stand-in (SAL_MIPI_CX3_Fill_Handlers_StandIn) or for the ZW ones
//     the ZW probe slot;
//   - the temperature fills of the ZV, AR1820HS and CX3 cameras and the
//     cross-layer fill of the USB cameras: no longer stand-ins, these call
//     the real fills (TAL_USB_*_Fill_Handlers, CHF_USB_Fill_Handlers) and
//     only record their names;
//   - the device-access fill of the CX3 cameras (DAL_USB_ZA_CX3_Fill_Handlers):
//     the generic USB back end (DAL_USB_Fill_Handlers) and the bridge's
//     command and stream endpoints in the camera's USB handle record.
// Every stand-in appends its own name to a call log that the tests read.
#pragma once

#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"

void EAL_USB_StandIn_SAL_IMX675_Fill_Handlers(SAL_Context* ctx);
void EAL_USB_StandIn_SAL_IMX568_Fill_Handlers(SAL_Context* ctx);
void EAL_USB_StandIn_SAL_IMX556_Fill_Handlers(SAL_Context* ctx);
void EAL_USB_StandIn_SAL_IMX811_USB_Fill_Handlers(SAL_Context* ctx);
void EAL_USB_StandIn_SAL_IMX927_USB_Fill_Handlers(SAL_Context* ctx);
void EAL_USB_StandIn_SAL_IMX174_USB_Fill_Handlers(SAL_Context* ctx);

GC_ERROR EAL_USB_StandIn_TAL_USB_ZV_GP_Fill_Handlers(TAL_Context* ctx);
GC_ERROR EAL_USB_StandIn_TAL_USB_ZA_AR1820HS_Fill_Handlers(TAL_Context* ctx);
GC_ERROR EAL_USB_StandIn_TAL_USB_ZA_CX3_Common_Fill_Handlers(TAL_Context* ctx);
GC_ERROR EAL_USB_StandIn_TAL_USB_ZA_AR2020CS_Fill_Handlers(TAL_Context* ctx);
GC_ERROR EAL_USB_StandIn_TAL_USB_ZA_CX3_TOF_Fill_Handlers(TAL_Context* ctx);

void EAL_USB_StandIn_CHF_USB_Fill_Handlers(CHF_Context* ctx);

void EAL_USB_StandIn_DAL_USB_ZA_CX3_Fill_Handlers(DAL_Context* ctx);

// The names of the stand-ins called since the last clear, in order.
std::vector<std::string> EAL_USB_StandInCalls();
void EAL_USB_ClearStandInCalls();
