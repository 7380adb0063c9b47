// STAND-IN: the row, column and defect correction calls of the GSENSE6060
// and GMAX4651 sensor handler sets. Those sets are not built yet; until
// they are, these functions of the same names answer -1003 (not
// implemented) with a line that names them. The sensor issues replace this
// file and its .cpp by the real handlers (declared in their own headers);
// nothing else changes, the Gpixel correction set reaches them through
// ScmGpixelSensorCalls.
#pragma once

#include <cstdint>

struct SAL_Context;

int32_t SAL_GSENSE6060_SetRowCorrection(SAL_Context* ctx, uint32_t on);
int32_t SAL_GSENSE6060_GetRowCorrection(SAL_Context* ctx, uint32_t* on);
int32_t SAL_GSENSE6060_SetColumnCorrection(SAL_Context* ctx, uint32_t on);
int32_t SAL_GSENSE6060_GetColumnCorrection(SAL_Context* ctx, uint32_t* on);
int32_t SAL_GSENSE6060_SetDefectsCorrection(SAL_Context* ctx, uint32_t on);
int32_t SAL_GSENSE6060_GetDefectsCorrection(SAL_Context* ctx, uint32_t* on);

int32_t SAL_GMAX4651_SetRowCorrection(SAL_Context* ctx, uint32_t on);
int32_t SAL_GMAX4651_GetRowCorrection(SAL_Context* ctx, uint32_t* on);
int32_t SAL_GMAX4651_SetColumnCorrection(SAL_Context* ctx, uint32_t on);
int32_t SAL_GMAX4651_GetColumnCorrection(SAL_Context* ctx, uint32_t* on);
