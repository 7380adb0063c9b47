// The USB entry of the IMX556 time-of-flight cameras, SAL_IMX556_Fill_Handlers:
// the USB enumerator calls it once it has built the attributes of a CX3
// camera with sensor type 61 (the device model ids 1591, 1659 and 1859).
//
// It runs the default fill, the one definition that serves every model of
// the camera (that of 1591; the entry makes no model-id test, so any id
// gets it), the MIPI IMX base fill and the IMX556 slots
// (SAL_IMX556_Install_Handlers, 41 stores). Like the other MIPI-bridge
// entries it neither runs the common fill nor stores itself in the
// FillSalHandlers slot, so DeviceInitToDefaults repeats only Initialize.
#pragma once

#include "Layers/SAL/B/SAL_Context.h"

void SAL_IMX556_Fill_Handlers(SAL_Context* ctx);
