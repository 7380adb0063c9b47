// The USB entry of the IMX675 cameras, SAL_IMX675_Fill_Handlers: the USB
// enumerator calls it once it has built the attributes of a CX3 camera with
// sensor type 59; the entry reads the model id from the attributes of the
// context's device-access context.
//
// It runs the default fill, the definition of the mono model 1579 or the
// colour model 1580, the MIPI IMX base (SAL_IMX_MIPI_Common_Fill_Handlers)
// and the IMX675 slots (SAL_IMX675_Install_Handlers). The common fill is not
// run and the FillSalHandlers slot keeps its default, so DeviceInitToDefaults
// repeats only Initialize.
//
// Another model id logs "SAL_IMX675_Fill_Handlers Error: Invalid Device
// Model Name" and installs the same handlers over the defaults, without a
// definition.
#pragma once

#include "Layers/SAL/B/SAL_Context.h"

void SAL_IMX675_Fill_Handlers(SAL_Context* ctx);
