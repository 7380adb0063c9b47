// Stand-ins for the handler fills that the USB route fills run after the
// definition: that of the ZV 150 GP sensor file. It fills nothing, so the
// slots keep the default handlers that the route fill installed first. The
// work that builds a real fill replaces its stand-in at its call in
// SAL_USB_Route_Fills.cpp and removes it here.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The handlers of the ZV 5120 x 2968 cameras (SAL_USB_ZV150_GP_Fill_Handlers).
void SAL_USB_ZV150_GP_Fill_Handlers_StandIn(SAL_Context* ctx);
