// Stand-ins for the layer fills that the USB enumerator calls and whose
// owners are not built yet. Each keeps the name of the call it stands for
// with the prefix EAL_USB_StandIn_ and goes when its owner provides the real
// one. What stays, and why:
//   - the sensor-layer fill of the CX3 camera with the IMX556
//     (SAL_IMX556_Fill_Handlers): its sensor file is not built. It builds
//     what exists of its select: the defaults, the model's definition
//     chosen by the device model id, the common fill, the USB common fill,
//     and then the bridge's own stand-in (SAL_MIPI_CX3_Fill_Handlers_StandIn);
//     as Initialize the start of the sensor file's, which the bridge's back
//     end needs before any request: the sensor's I2C path and the back
//     end's Initialize (SAL_CX3_BridgeInitialize_StandIn; it answers -1003
//     for the sensor start that is not built).
// The temperature fills (TAL_USB_*_Fill_Handlers) and the cross-layer fill
// (CHF_USB_Fill_Handlers) exist: the enumerator calls them by their names.
#pragma once

#include "Layers/CAL/CAL_Context.h"

void EAL_USB_StandIn_SAL_IMX556_Fill_Handlers(SAL_Context* ctx);
