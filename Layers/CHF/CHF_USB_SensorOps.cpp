/*
 * Holds the current table of sensor-file operations behind one file-wide pointer, which starts at
 * the built-in table.
 */
#include "Layers/CHF/CHF_USB_SensorOps.h"

#include "Layers/SAL/B/SAL_AR1820HS_Image.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"

namespace {

constexpr CHF_USB_SensorOps kSensorFileOps = {
    SAL_USB_ZV_GPE_SetFPS, SAL_AR1820HS_CalculateAndSetSensorPLL,
    SAL_USB_ZV150_GP_GetAbsoluteOffsets, SAL_AR1820HS_GetAbsoluteOffsets,
    SAL_USB_ZV_GPE_GetAbsoluteOffsets};
const CHF_USB_SensorOps* g_ops = &kSensorFileOps;

}  // namespace

void CHF_USB_SetSensorOps(const CHF_USB_SensorOps* ops) {
  // Only the pointer is kept, so the table passed in must outlive its use here.
  g_ops = ops != nullptr ? ops : &kSensorFileOps;
}

const CHF_USB_SensorOps* CHF_USB_GetSensorOps() { return g_ops; }
