// The EF/RF lens handler set: the fill, the byte exchange with its
// acknowledge, command framing, switch-on and switch-off, and the lens
// features behind the handler slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/LAL/LAL_Context.h"

struct DAL_Context;

// ---- aperture table ----

inline constexpr uint32_t LAL_APERTURE_VALUE_COUNT = 89;
inline constexpr uint32_t LAL_APERTURE_INDEX_LAST = LAL_APERTURE_VALUE_COUNT - 1;
// f-numbers of the aperture positions 0 to 88.
extern const double LAL_ApertureValues[LAL_APERTURE_VALUE_COUNT];

// ---- lens power controller models ----

// 1 when the context's camera model carries the lens power controller
// behind register 84 (LAL_PowerControllerModels.def).
[[nodiscard]] uint32_t LAL_HasPowerController(const LAL_Context* ctx);
// Replaces the two model ids (0 for none); a test installs the models of
// its fake cameras, a real installation lists them in the .def file.
void LAL_SetPowerControllerModels(uint32_t first, uint32_t second);
void LAL_ResetPowerControllerModels();

// ---- fill and initialisation ----

// Writes all 34 slots, sets comm_data to null, its count to 0 and the
// feature selector to 1. A null context is ignored.
void LAL_EF_Fill_Handlers(LAL_Context* ctx);
// Clears every member from mount_type to feature_selector; comm_data stays.
[[nodiscard]] GC_ERROR LAL_EF_Initialize(LAL_Context* ctx);
// Frees comm_data (the context's own memory) and sets its count to 0.
void LAL_EF_ReleaseCommData(LAL_Context* ctx);

// ---- transport ----

// Exchanges count bytes, one out and one in per transfer, pausing 10 ms
// after each byte when slow, 2 ms otherwise. sent and received may be the
// same array.
[[nodiscard]] GC_ERROR LC_SPI_Transfer_String(LAL_Context* ctx, const uint32_t* sent, uint32_t* received,
                                uint32_t count, uint8_t slow);
// Asks the lens for its acknowledge (0xAA): 0 or -1010.
[[nodiscard]] GC_ERROR LAL_EF_GetAcknowledge(LAL_Context* ctx, const char* caller);
// Sends a command, then asks for the acknowledge; the received bytes
// replace the sent ones. A nonzero expected byte must be among them.
[[nodiscard]] GC_ERROR LAL_SendCommand(LAL_Context* ctx, uint32_t* bytes, int32_t count, uint32_t expected,
                         const char* caller, uint8_t slow);
[[nodiscard]] GC_ERROR LAL_EF_LensInit(LAL_Context* ctx);
// The lens power controller's registers behind register 84.
[[nodiscard]] GC_ERROR LAL_EF_PowerSequenceSendData(DAL_Context* dal, uint8_t reg, uint8_t data);
[[nodiscard]] GC_ERROR LAL_EF_PowerSequenceReadData(DAL_Context* dal, uint8_t reg, uint32_t* out);

// ---- switching ----

[[nodiscard]] GC_ERROR LAL_EF_SetLensMode(LAL_Context* ctx, uint32_t mode);
[[nodiscard]] GC_ERROR LAL_EF_GetLensMode(LAL_Context* ctx, uint32_t* mode);
[[nodiscard]] GC_ERROR LAL_LoadLensSerialNumber(LAL_Context* ctx);
[[nodiscard]] GC_ERROR LAL_LoadLensModelName(LAL_Context* ctx);

// ---- aperture ----

[[nodiscard]] GC_ERROR LAL_EF_SetLensApertureValue(LAL_Context* ctx, float f_number);
[[nodiscard]] GC_ERROR LAL_EF_GetLensApertureValue(LAL_Context* ctx, float* f_number);
[[nodiscard]] GC_ERROR LAL_EF_GetLensApertureValue_Max(LAL_Context* ctx, float* f_number);
[[nodiscard]] GC_ERROR LAL_EF_GetLensApertureValue_Min(LAL_Context* ctx, float* f_number);
[[nodiscard]] GC_ERROR LAL_EF_SetLensApertureIndex(LAL_Context* ctx, uint32_t index);
[[nodiscard]] GC_ERROR LAL_EF_GetLensApertureIndex(LAL_Context* ctx, uint32_t* index);
[[nodiscard]] GC_ERROR LAL_EF_GetLensApertureIndex_Max(LAL_Context* ctx, uint32_t* index);
[[nodiscard]] GC_ERROR LAL_EF_GetLensApertureIndex_Min(LAL_Context* ctx, uint32_t* index);
[[nodiscard]] GC_ERROR LAL_EF_SetLensApertureValueCounts(LAL_Context* ctx, uint32_t index);
[[nodiscard]] GC_ERROR LAL_EF_SetFStopOpen(LAL_Context* ctx);
[[nodiscard]] GC_ERROR LAL_EF_SetFStopClose(LAL_Context* ctx);

// ---- focus ----

[[nodiscard]] GC_ERROR LAL_EF_SetLensFocusMovementValue(LAL_Context* ctx, int32_t steps);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocusMovementValue(LAL_Context* ctx, int32_t* steps);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocusMovementValue_Min(LAL_Context* ctx, int32_t* steps);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocusMovementValue_Max(LAL_Context* ctx, int32_t* steps);
[[nodiscard]] GC_ERROR LAL_EF_LensFocusMove(LAL_Context* ctx);
[[nodiscard]] GC_ERROR LAL_EF_SetFocusInfinity(LAL_Context* ctx);
[[nodiscard]] GC_ERROR LAL_EF_SetFocusMacro(LAL_Context* ctx);
[[nodiscard]] GC_ERROR LAL_EF_SetLensFocusDistance(LAL_Context* ctx, float distance);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocusDistance(LAL_Context* ctx, float* distance);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocusDistance_Min(LAL_Context* ctx, float* distance);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocusDistance_Max(LAL_Context* ctx, float* distance);

// ---- focal length ----

[[nodiscard]] GC_ERROR LAL_EF_SetLensFocalLength(LAL_Context* ctx, float millimetres);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocalLength(LAL_Context* ctx, float* millimetres);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocalLength_Min(LAL_Context* ctx, float* millimetres);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFocalLength_Max(LAL_Context* ctx, float* millimetres);

// ---- feature switches ----

[[nodiscard]] GC_ERROR LAL_EF_SetLensFeatureSelector(LAL_Context* ctx, uint32_t selector);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFeatureSelector(LAL_Context* ctx, uint32_t* selector);
[[nodiscard]] GC_ERROR LAL_EF_SetLensFeature(LAL_Context* ctx, float value);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFeature(LAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFeature_Min(LAL_Context* ctx, float* value);
[[nodiscard]] GC_ERROR LAL_EF_GetLensFeature_Max(LAL_Context* ctx, float* value);

// ---- names and raw exchange ----

[[nodiscard]] GC_ERROR LAL_GetLensModelName(LAL_Context* ctx, char* buffer, uint64_t size);
[[nodiscard]] GC_ERROR LAL_GetLensSerialNumber(LAL_Context* ctx, char* buffer, uint64_t size);
[[nodiscard]] GC_ERROR LAL_EF_SetLensCommData(LAL_Context* ctx, const uint8_t* bytes, uint64_t count);
[[nodiscard]] GC_ERROR LAL_EF_GetLensCommData(LAL_Context* ctx, uint8_t* buffer, uint64_t* size);
