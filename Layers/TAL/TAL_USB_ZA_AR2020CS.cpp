// The AR2020CS cameras on the CX3 bridge: the CX3 set with the sensor die
// temperature.
#include <cmath>

#include "Layers/SAL/B/SAL_USB_SensorBits.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/TAL/TAL_USB_Internal.h"
#include "platform/kv_log.h"

namespace {

#define AR2020CS_FILE "TAL_USB_ZA_AR2020CS"

// Writing 1 to the control register starts a die measurement; the two
// readings give the temperature.
constexpr uint32_t kControlRegister = 0x33C0;
constexpr uint32_t kReadingARegister = 0x33D2;
constexpr uint32_t kReadingBRegister = 0x33C8;
constexpr uint32_t kWholeRegister = 16;

}  // namespace

GC_ERROR TAL_USB_ZA_AR2020CS_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  static const char* const kFunc = "TAL_USB_ZA_AR2020CS_GetDeviceTemperature";
  GC_ERROR r = TAL_USB_ZA_GuardOut(ctx, value, AR2020CS_FILE, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->temperature_selector != TAL_SELECTOR_SENSOR_DIE_RAW) {
    return TAL_USB_ZA_CX3_Common_GetDeviceTemperature(ctx, value);
  }
  uint32_t a = 0;
  uint32_t b = 0;
  r = SAL_AR2020CS_SetSensorRegisterBits(ctx->sal_ctx, kControlRegister, 0, kWholeRegister, 1);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_AR2020CS_GetSensorRegisterBits(ctx->sal_ctx, kReadingARegister, 0, kWholeRegister, &a);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_AR2020CS_GetSensorRegisterBits(ctx->sal_ctx, kReadingBRegister, 0, kWholeRegister, &b);
  }
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/TAL/" AR2020CS_FILE
           ".cpp %s/Line:%d\n",
           kFunc, 0);
    return r;
  }
  *value = std::fmaf(static_cast<float>(b) - static_cast<float>(a), 0.2505f, 60.0f);
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZA_AR2020CS_Fill_Handlers(TAL_Context* ctx) {
  // Each table fill answers its own failure; the rest builds on it.
  GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled == GC_ERR_SUCCESS) filled = TAL_USB_ZA_CX3_Common_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  ctx->handlers.GetDeviceTemperature = TAL_USB_ZA_AR2020CS_GetDeviceTemperature;
  return GC_ERR_SUCCESS;
}
