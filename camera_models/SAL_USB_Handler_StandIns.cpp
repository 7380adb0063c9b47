// Stand-ins for the handler fills of the USB route fills: each fills
// nothing.
#include "camera_models/SAL_USB_Handler_StandIns.h"

void SAL_USB_ZV150_GP_Fill_Handlers_StandIn(SAL_Context*) {}
