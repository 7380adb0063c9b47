// The AR2020CS camera's digital lines, user outputs, triggers and metadata
// sampling. Lines 0 to 3 belong to the CX3 bridge (records at controller
// address 120, status word at 119); line 0 can instead be driven by the
// sensor's pin GPIO0 (as an output with source 4), which the metadata
// sampling uses as its signal. Trigger settings go to the bridge as a record
// at controller address 118 and to the sensor's trigger registers.
//
// The handlers keep their settings in the camera definition and in the line
// table (AR2020CS_LineRecord, spec_contexts.spec_context4, built by
// SAL_AR2020CS_InitializeAllCameraLines). Every line and trigger handler
// answers -1009 ("line_table is zero") while there is no table, and -1009
// for a null context or output. User outputs live in the definition only.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Line sources this file knows (the layer's enumeration values).
inline constexpr uint32_t SAL_AR2020CS_LINE_SOURCE_OFF = 0;
inline constexpr uint32_t SAL_AR2020CS_LINE_SOURCE_USER_OUTPUT = 1;
inline constexpr uint32_t SAL_AR2020CS_LINE_SOURCE_SENSOR_PIN = 4;  // line 0 only
inline constexpr uint32_t SAL_AR2020CS_LINE_SOURCE_OTHER = 10;
inline constexpr uint32_t SAL_AR2020CS_LINE_INPUT = 0;
inline constexpr uint32_t SAL_AR2020CS_LINE_OUTPUT = 1;
inline constexpr uint32_t SAL_AR2020CS_LAST_LINE = 3;
// The bridge's sampling pin of the metadata sampling.
inline constexpr uint32_t SAL_AR2020CS_METADATA_PIN = 47;

// ---- line handlers ----

[[nodiscard]] int32_t SAL_AR2020CS_GetLineStatus(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetLineMode(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetLineSource(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetLineInverter(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetLineFormat(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetLineStatusAll(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_IsLineMode_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_IsLineSource_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetLineMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetLineSource(SAL_Context* ctx, uint32_t value);

// ---- user outputs ----

[[nodiscard]] int32_t SAL_AR2020CS_SetUserOutputSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetUserOutputValue(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetUserOutputValue(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_SetUserOutputValueAll(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetUserOutputValueAll(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_SetUserOutputValueAllMask(SAL_Context* ctx, uint32_t value);

// ---- triggers ----

[[nodiscard]] int32_t SAL_AR2020CS_SetTriggerSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetTriggerMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetTriggerSource(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetTriggerActivation(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetTriggerMode(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetTriggerSource(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetTriggerActivation(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetTriggerOverlap(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetTriggerDelay(SAL_Context* ctx, float* value);

// ---- metadata sampling ----

[[nodiscard]] int32_t SAL_AR2020CS_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t value);

// ---- steps (not in slots) ----

// One line to the bridge (and line 0 to or from the sensor pin GPIO0).
[[nodiscard]] int32_t SAL_AR2020CS_SetLine(SAL_Context* ctx, uint32_t line, uint32_t mode, uint32_t source);
// The trigger registers and the bridge's trigger record for these
// settings; the shutter re-applies the current ones through it.
[[nodiscard]] int32_t SAL_AR2020CS_SetTriggerActivationLocal(SAL_Context* ctx, uint32_t selector,
                                               uint32_t source, uint32_t activation,
                                               uint32_t mode);
[[nodiscard]] int32_t SAL_AR2020CS_ConfigureSensorPinGPIO0(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_AR2020CS_DisableSensorPinGPIO0(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR2020CS_SetupMetadataSamplingPin(SAL_Context* ctx, uint32_t pin, bool on);
// Builds the line table (a second call frees the old one first) and sets
// every line and trigger source to its start; called by Initialize.
[[nodiscard]] int32_t SAL_AR2020CS_InitializeAllCameraLines(SAL_Context* ctx);
