// The USB entry of the IMX568 cameras, SAL_IMX568_Fill_Handlers: the USB
// enumerator calls it once it has built the attributes of a CX3 camera with
// sensor type 60; the entry reads the model id from the attributes of the
// context's device-access context.
//
// It runs the default fill, the model's definition (the mono models 1590
// and 1984, then the colour model 1589, tested in that order), the MIPI IMX
// base fill and the IMX568 slots (SAL_IMX568_Install_Handlers). Another
// model id runs no definition and logs nothing; the handlers are installed
// all the same. Like the other MIPI-bridge entries it neither runs the
// common fill nor stores itself in the FillSalHandlers slot.
#pragma once

#include "Layers/SAL/B/SAL_Context.h"

void SAL_IMX568_Fill_Handlers(SAL_Context* ctx);
