// Stand-ins for the AR2020CS handlers of the readout modes, bit depth,
// shutter mode, gain and dual-ADC features, and of the lines, user outputs,
// triggers and metadata sampling, until those handlers are written. Each
// answers -1003 ("not implemented") and touches nothing; the file's fills
// (SAL_AR2020CS.h) store them in their slots.
//
// The Initialize stand-in does the start that the bridge's back end needs
// before any request: the sensor's I2C path in the device-access context
// (bytes swapped, bus address 108, 2-byte addresses and values), then the
// device-access Initialize (endpoints, the sensor register cache, the bus
// speed). A failing device-access Initialize answers its code; otherwise
// the answer is -1003, so an open with sensor initialisation on stops there
// while the sensor's start is not written.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Handlers taking one u32 value (setters and settable checks).
#define SAL_AR2020CS_STAND_IN_SETTERS(X)                                                      \
  X(SetBinningHorizontal) X(SetBinningVertical) X(SetDecimationHorizontal)                    \
  X(SetDecimationVertical) X(SetSensorBitDepth) X(SetSensorShutterMode)                       \
  X(IsSensorShutterMode_Settable) X(SetDualADCMode) X(SetGainSelector)                        \
  X(SetMetadataSamplingMode) X(SetLineMode) X(IsLineMode_Settable) X(SetLineSource)           \
  X(IsLineSource_Settable) X(SetUserOutputSelector) X(SetUserOutputValue)                     \
  X(SetUserOutputValueAll) X(SetUserOutputValueAllMask) X(SetTriggerSelector)                 \
  X(SetTriggerMode) X(SetTriggerSource) X(SetTriggerActivation)

// Getters of one u32 value.
#define SAL_AR2020CS_STAND_IN_GETTERS(X)                                                      \
  X(GetLineMode) X(GetLineSource) X(GetLineInverter) X(GetLineStatus) X(GetLineStatusAll)     \
  X(GetLineFormat) X(GetUserOutputValue) X(GetUserOutputValueAll) X(GetTriggerMode)           \
  X(GetTriggerSource) X(GetTriggerActivation) X(GetTriggerOverlap)

#define SAL_AR2020CS_DECLARE_SETTER(name) \
  int32_t SAL_AR2020CS_##name##_StandIn(SAL_Context* ctx, uint32_t value);
#define SAL_AR2020CS_DECLARE_GETTER(name) \
  int32_t SAL_AR2020CS_##name##_StandIn(SAL_Context* ctx, uint32_t* value);

SAL_AR2020CS_STAND_IN_SETTERS(SAL_AR2020CS_DECLARE_SETTER)
SAL_AR2020CS_STAND_IN_GETTERS(SAL_AR2020CS_DECLARE_GETTER)

#undef SAL_AR2020CS_DECLARE_SETTER
#undef SAL_AR2020CS_DECLARE_GETTER

// Float value and output.
int32_t SAL_AR2020CS_SetDualADCGainRatio_StandIn(SAL_Context* ctx, float value);
int32_t SAL_AR2020CS_SetGain_StandIn(SAL_Context* ctx, float value);
int32_t SAL_AR2020CS_GetTriggerDelay_StandIn(SAL_Context* ctx, float* value);

// The Initialize slot (above).
int32_t SAL_AR2020CS_Initialize_StandIn(SAL_Context* ctx);
