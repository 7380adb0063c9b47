// The sensor-file operations that the USB cross-layer set calls: the frame
// rate of the ZV cameras for a link limit, the line length of the AR1820HS
// camera for a link limit, and the absolute image offsets of the 150 GP,
// AR1820HS and GPE sensor files.
//
// They are reached through one swappable table. By default it holds the
// sensor files' own operations: the ZV GPE variant's frame rate
// (SAL_USB_ZV_GPE_SetFPS) and absolute offsets
// (SAL_USB_ZV_GPE_GetAbsoluteOffsets), the ZV 150 GP variant's absolute
// offsets (SAL_USB_ZV150_GP_GetAbsoluteOffsets) and the AR1820HS sensor
// file's line length (SAL_AR1820HS_CalculateAndSetSensorPLL) and absolute
// offsets (SAL_AR1820HS_GetAbsoluteOffsets). Tests install recording
// operations in their place; CHF_USB_SetSensorOps(nullptr) restores the
// default table.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct SAL_Context;

struct CHF_USB_SensorOps {
  // Frames per second for the ZV family (sensor types 4, 26, 33, 34, 39).
  GC_ERROR (*SAL_USB_ZV_GPE_SetFPS)(SAL_Context* sal, float fps);
  // Line length for a target frame rate (sensor type 31).
  GC_ERROR (*SAL_AR1820HS_CalculateAndSetSensorPLL)(SAL_Context* sal, float fps);
  // Absolute offsets of the image area on the sensor.
  GC_ERROR (*SAL_USB_ZV150_GP_GetAbsoluteOffsets)(SAL_Context* sal, int32_t* x, int32_t* y);
  GC_ERROR (*SAL_AR1820HS_GetAbsoluteOffsets)(SAL_Context* sal, int32_t* x, int32_t* y);
  GC_ERROR (*SAL_USB_ZV_GPE_GetAbsoluteOffsets)(SAL_Context* sal, int32_t* x, int32_t* y);
};

void CHF_USB_SetSensorOps(const CHF_USB_SensorOps* ops);
const CHF_USB_SensorOps* CHF_USB_GetSensorOps();
