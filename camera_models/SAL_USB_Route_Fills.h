// The route fills of the USB cameras with the ZV, AR1820HS and AR2020CS
// sensor files, and the select of the USB IMX174 camera. The USB enumeration records the camera's device attributes
// (the model id from its serial number) and then calls the route fill of the
// camera's sensor file, which builds the sensor-layer context: the default
// handlers, the definition chosen by the model id in the device attributes
// behind the context's first member, then the handler fills of the back end
// and the sensor file. None of them runs the common handlers or stores
// itself in the FillSalHandlers slot, so DeviceInitToDefaults never applies
// the definition again.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The ZV cameras: 5120 x 2968 (219, 258, 996, 1251, each its own definition)
// and 2048 x 2048 (499; 500, 902, 903, 904 and 1353 sharing one; 887; 888
// and 1553 sharing one). Any other model id gets no definition, silently.
void SAL_USB_ZV_Fill_Handlers(SAL_Context* ctx);

// The AR1820HS cameras: the one AR1820HS definition whatever the model id.
void SAL_AR1820HS_Fill_Handlers(SAL_Context* ctx);

// The AR2020CS cameras: the colour definition for 1566 and 1833, the
// monochrome one for 1567; any other model id gets no definition, silently.
// Model 1833 then loses DualADCMode and DualADCGainRatio.
void SAL_AR2020CS_Fill_Handlers(SAL_Context* ctx);

// The select of the USB IMX174 model 1982: the defaults, the model's
// definition, the common fill, itself into the FillSalHandlers slot (so
// DeviceInitToDefaults writes the definition again), the PCIe common fill,
// SAL_IMX174_Fill_Handlers and the USB common fill last.
void SAL_IMX174_USB_Fill_Handlers(SAL_Context* ctx);

// The AR2020CS model without the dual-ADC features.
inline constexpr uint32_t SAL_AR2020CS_MODEL_WITHOUT_DUAL_ADC = 1833;
