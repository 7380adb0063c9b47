// The selects of the USB IMX927 models 2040 (mono) and 2041 (colour) and the
// USB entry that picks one of them, SAL_IMX927_USB_Fill_Handlers. The USB
// enumerator calls the entry once it has built the attributes of a camera
// with sensor type 74 (interface type 6, controller type 4); the entry reads
// the model id from the attributes of the context's device-access context.
//
// A select runs the default fill, the model's definition, the common fill,
// stores itself in the FillSalHandlers slot (so DeviceInitToDefaults writes
// the definition again), then the PCIe common fill, SAL_IMX927_Fill_Handlers
// and last the USB fill and the ZW fill (whose probe replaces the PCIe
// board's).
//
// Another model id leaves the table of SAL_Default_Fill_Handlers, whose
// every slot answers, and logs "SAL_IMX927_USB_Fill_Handlers Error: Invalid
// Device Model Name".
#pragma once

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"

void SAL_IMX927_USB_Fill_Handlers(SAL_Context* ctx);
void SAL_IMX927_2040_FillSalHandlers(SAL_Context* ctx);
void SAL_IMX927_2041_FillSalHandlers(SAL_Context* ctx);
