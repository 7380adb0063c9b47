// The handler set of the PCIe camera with the Sony IMX990 sensor (sensor
// type 62, interface type 7; model 1594). The camera is not initialised by
// this library: its model select builds the common and PCIe handler table
// and replaces Initialize alone, with a handler that refuses. Every other
// slot keeps the default, common or PCIe handler. The select is generated
// from camera_models/camera_model_selects.csv (SAL_IMX990_1594_FillSalHandlers)
// and runs SAL_IMX990_Fill_Handlers as its sensor fill.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Answers -1001 for every context (after the trace "SAL_IMX990_Initialize"),
// so every Initialize of the camera, the one DeviceInitToDefaults runs too,
// fails; nothing is read or written. A null context gives the ctx-zero form
// and -1009.
[[nodiscard]] int32_t SAL_IMX990_Initialize(SAL_Context* ctx);

// Installs SAL_IMX990_Initialize as Initialize and nothing else.
void SAL_IMX990_Fill_Handlers(SAL_Context* ctx);
