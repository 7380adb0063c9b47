// Stand-ins for the handler fills that the USB route fills run after the
// definition: those of the CX3 MIPI bridge and of the ZV and AR2020CS
// sensor files. Each fills nothing, so the slots keep the default
// handlers that the route fill installed first. The work that builds a real
// fill replaces its stand-in at its call in SAL_USB_Route_Fills.cpp and
// removes it here.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The CX3 MIPI bridge's handlers (SAL_MIPI_CX3_Fill_Handlers).
void SAL_MIPI_CX3_Fill_Handlers_StandIn(SAL_Context* ctx);
// The handlers of the ZV 5120 x 2968 cameras (SAL_USB_ZV150_GP_Fill_Handlers).
void SAL_USB_ZV150_GP_Fill_Handlers_StandIn(SAL_Context* ctx);
// The handlers of the ZV 2048 x 2048 cameras (SAL_USB_ZV_GPE_Fill_Handlers).
void SAL_USB_ZV_GPE_Fill_Handlers_StandIn(SAL_Context* ctx);
// The AR2020CS route fill's own slots, among them its Initialize and
// DeviceInitToDefaults; of them only the start of Initialize (below).
void SAL_AR2020CS_Own_Handlers_StandIn(SAL_Context* ctx);
// The AR2020CS setters of DualADCMode and DualADCGainRatio, installed for
// every model but the one without the dual-ADC features.
void SAL_AR2020CS_DualADC_Setters_StandIn(SAL_Context* ctx);
// The further AR2020CS handler slots, installed for every model.
void SAL_AR2020CS_Further_Handlers_StandIn(SAL_Context* ctx);

// The start of the AR2020CS sensor file's Initialize (the one CX3 sensor
// file not built; the IMX675, IMX568 and IMX556 files start the bridge
// themselves), which the bridge's back end needs before any request: the
// sensor's I2C path in the device-access context, then the device-access
// Initialize (the bridge's endpoints, the sensor register cache, the bus
// speed). The rest, the sensor's start, is not built: a failing
// device-access Initialize answers its code, else the answer is -1003 (as
// without any Initialize), so an open with sensor initialisation on still
// stops there.
struct SAL_CX3_SensorPath {
  uint8_t byte_swap;
  uint32_t i2c_address;
  uint32_t address_width;  // the format byte of the I2C requests
  uint32_t data_width;     // bytes
};
int32_t SAL_CX3_BridgeInitialize_StandIn(SAL_Context* ctx, const SAL_CX3_SensorPath& path);
