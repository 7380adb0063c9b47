// The selects of the USB IMX811 models 2048 (colour) and 2049 (mono) and the
// USB entry that picks one of them, SAL_IMX811_USB_Fill_Handlers. The USB
// enumerator calls the entry once it has built the attributes of a camera
// with sensor type 70; the entry reads the model id from the attributes of
// the context's device-access context.
//
// A select runs the default fill, the model's definition, the common fill,
// stores itself in the FillSalHandlers slot (so DeviceInitToDefaults writes
// the definition again), then SAL_IMX811_X4G3_Fill_Handlers (the IMX811
// fill, the X4G3 board's and the X4G3 power sequences) and
// SAL_IMX811_Override_USB_Handlers (the USB and ZW fills).
//
// Another model id leaves the table of SAL_Default_Fill_Handlers, whose
// every slot answers, and logs "SAL_IMX811_USB_Fill_Handlers Error: Invalid
// Device Model Name".
#pragma once

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"

void SAL_IMX811_USB_Fill_Handlers(SAL_Context* ctx);
void SAL_IMX811_2048_FillSalHandlers(SAL_Context* ctx);
void SAL_IMX811_2049_FillSalHandlers(SAL_Context* ctx);
