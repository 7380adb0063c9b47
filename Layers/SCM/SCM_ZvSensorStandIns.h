// STAND-IN: the row and column correction switches of the ZV family's
// sensor handlers (the 2048 x 2048 set). That set is not built yet; until it
// is, these functions of the same names answer -1003 (not implemented) with
// a line that names them. The ZV sensor issue replaces this file and its
// .cpp by the real handlers (declared in their own header); nothing else
// changes, the ZV correction set reaches them through ScmZvSensorCalls.
#pragma once

#include <cstdint>

struct SAL_Context;

int32_t SAL_USB_ZV_GPE_SetRowCorrection(SAL_Context* ctx, uint32_t on);
int32_t SAL_USB_ZV_GPE_SetColumnCorrection(SAL_Context* ctx, uint32_t on);
