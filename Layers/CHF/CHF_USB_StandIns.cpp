/*
 * Offers the swappable table of sensor operations through one file-wide pointer, with the 150 GP
 * offsets answered by a local function that only reports an error.
 */
#include "Layers/CHF/CHF_USB_StandIns.h"

#include "Layers/SAL/B/SAL_AR1820HS_Image.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"
#include "platform/kv_log.h"

GC_ERROR SAL_USB_ZV150_GP_GetAbsoluteOffsets_StandIn(SAL_Context*, int32_t*, int32_t*) {
  KV_LOG(KV_DL_ERROR, "SAL_USB_ZV150_GP_GetAbsoluteOffsets Not implemented\n");
  // Both outputs stay unwritten, so a caller must test the result before reading them.
  return GC_ERR_NOT_IMPLEMENTED;
}

namespace {

constexpr CHF_USB_SensorOps kStandIns = {
    SAL_USB_ZV_GPE_SetFPS, SAL_AR1820HS_CalculateAndSetSensorPLL,
    SAL_USB_ZV150_GP_GetAbsoluteOffsets_StandIn, SAL_AR1820HS_GetAbsoluteOffsets,
    SAL_USB_ZV_GPE_GetAbsoluteOffsets};
const CHF_USB_SensorOps* g_ops = &kStandIns;

}  // namespace

void CHF_USB_SetSensorOps(const CHF_USB_SensorOps* ops) {
  g_ops = ops != nullptr ? ops : &kStandIns;
}

const CHF_USB_SensorOps* CHF_USB_GetSensorOps() { return g_ops; }
