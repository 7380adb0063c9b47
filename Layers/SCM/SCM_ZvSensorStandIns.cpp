// STAND-IN bodies of the ZV family's row and column correction switches
// (see the header): each answers -1003 and names itself.
#include "Layers/SCM/SCM_ZvSensorStandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

namespace {

int32_t NotBuilt(const char* function) {
  KV_LOG(KV_DL_ERROR, "%s: the sensor handler set is not available in this build\n", function);
  return GC_ERR_NOT_IMPLEMENTED;
}

}  // namespace

int32_t SAL_USB_ZV_GPE_SetRowCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_USB_ZV_GPE_SetRowCorrection");
}
int32_t SAL_USB_ZV_GPE_SetColumnCorrection(SAL_Context*, uint32_t) {
  return NotBuilt("SAL_USB_ZV_GPE_SetColumnCorrection");
}
