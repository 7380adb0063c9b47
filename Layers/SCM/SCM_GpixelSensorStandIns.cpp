// STAND-IN bodies of the GSENSE6060 and GMAX4651 correction calls (see the
// header): each answers -1003 and names itself.
#include "Layers/SCM/SCM_GpixelSensorStandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

namespace {

// Answers the row, column and defect correction calls of two sensor types with
// GC_ERR_NOT_IMPLEMENTED, after an error line that carries the name of the function called. The
// functions share this one helper and keep no state.
int32_t NotBuilt(const char* function) {
  KV_LOG(KV_DL_ERROR, "%s: the sensor handler set is not available in this build\n", function);
  return GC_ERR_NOT_IMPLEMENTED;
}

}  // namespace

int32_t SAL_GSENSE6060_SetRowCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_GSENSE6060_SetRowCorrection");
}
// The output is not written, so a caller must test the code before using its variable.
int32_t SAL_GSENSE6060_GetRowCorrection(SAL_Context*, uint32_t*) {
  return NotBuilt("SAL_GSENSE6060_GetRowCorrection");
}
int32_t SAL_GSENSE6060_SetColumnCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_GSENSE6060_SetColumnCorrection");
}
int32_t SAL_GSENSE6060_GetColumnCorrection(SAL_Context*, uint32_t*) {
  return NotBuilt("SAL_GSENSE6060_GetColumnCorrection");
}
int32_t SAL_GSENSE6060_SetDefectsCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_GSENSE6060_SetDefectsCorrection");
}
int32_t SAL_GSENSE6060_GetDefectsCorrection(SAL_Context*, uint32_t*) {
  return NotBuilt("SAL_GSENSE6060_GetDefectsCorrection");
}
// This sensor has row and column calls but, unlike the GSENSE6060, no defect pair.
int32_t SAL_GMAX4651_SetRowCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_GMAX4651_SetRowCorrection");
}
int32_t SAL_GMAX4651_GetRowCorrection(SAL_Context*, uint32_t*) {
  return NotBuilt("SAL_GMAX4651_GetRowCorrection");
}
int32_t SAL_GMAX4651_SetColumnCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_GMAX4651_SetColumnCorrection");
}
int32_t SAL_GMAX4651_GetColumnCorrection(SAL_Context*, uint32_t*) {
  return NotBuilt("SAL_GMAX4651_GetColumnCorrection");
}
