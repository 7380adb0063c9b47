// Stand-ins for the handler fills of the USB route fills: each fills
// nothing.
#include "camera_models/SAL_USB_Handler_StandIns.h"

void SAL_MIPI_CX3_Fill_Handlers_StandIn(SAL_Context*) {}
void SAL_USB_ZV_Own_Handlers_StandIn(SAL_Context*) {}
void SAL_USB_ZV150_GP_Fill_Handlers_StandIn(SAL_Context*) {}
void SAL_USB_ZV_GPE_Fill_Handlers_StandIn(SAL_Context*) {}
void SAL_AR1820HS_Own_Handlers_StandIn(SAL_Context*) {}
void SAL_AR2020CS_Own_Handlers_StandIn(SAL_Context*) {}
void SAL_AR2020CS_DualADC_Setters_StandIn(SAL_Context*) {}
void SAL_AR2020CS_Further_Handlers_StandIn(SAL_Context*) {}
