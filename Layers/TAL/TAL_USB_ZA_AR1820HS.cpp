// The AR1820HS cameras' temperature set: board temperature and sensor die
// temperature, no control.
#include "Layers/SAL/B/SAL_USB_SensorBits.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/TAL/TAL_USB_Internal.h"
#include "platform/kv_log.h"

namespace {

// A string literal, since Expected pastes it into its format string at compile time; the shared
// helpers take the same text as a plain argument.
#define AR1820HS_FILE "TAL_USB_ZA_AR1820HS"

// The die temperature: register 0x30B2 bits 0 to 8; registers 0x0000 and
// 0x0003 are read after it and their values dropped.
constexpr uint32_t kDieRegister = 0x30B2;
constexpr uint32_t kDieBits = 9;
constexpr uint32_t kModelRegister = 0x0000;
constexpr uint32_t kRevisionRegister = 0x0003;

void Expected(const char* func) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/TAL/" AR1820HS_FILE
         ".cpp %s/Line:%d\n",
         func, 0);
}

}  // namespace

GC_ERROR TAL_USB_ZA_AR1820HS_Initialize(TAL_Context* ctx) {
  return TAL_USB_ZA_Initialize(ctx, AR1820HS_FILE, "TAL_USB_ZA_AR1820HS_Initialize");
}

GC_ERROR TAL_USB_ZA_AR1820HS_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value) {
  // Only a null context is refused, and it goes to the guard for its message and code. The
  // selector is stored unchecked, so an unsupported one first fails in GetDeviceTemperature.
  if (ctx == nullptr) return TAL_USB_ZA_Guard(ctx, AR1820HS_FILE,
                                              "TAL_USB_ZA_AR1820HS_SetDeviceTemperatureSelector");
  ctx->temperature_selector = value;
  return GC_ERR_SUCCESS;
}

// Nothing is sent to the camera: an accepted target only ends up in the context.
GC_ERROR TAL_USB_ZA_AR1820HS_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value) {
  return TAL_USB_ZA_KeepTarget(ctx, value, AR1820HS_FILE,
                               "TAL_USB_ZA_AR1820HS_SetDeviceTemperatureControlTarget");
}

GC_ERROR TAL_USB_ZA_AR1820HS_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  static const char* const kFunc = "TAL_USB_ZA_AR1820HS_GetDeviceTemperature";
  GC_ERROR r = TAL_USB_ZA_GuardOut(ctx, value, AR1820HS_FILE, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  switch (ctx->temperature_selector) {
    case TAL_SELECTOR_SENSOR_BOARD:
      return TAL_USB_ZA_BoardTemperature(ctx, value, AR1820HS_FILE, kFunc);
    case TAL_SELECTOR_SENSOR_DIE_RAW: {
      uint32_t raw = 0;
      // The nine bits give raw values from 0 to 511. A raw value of 362 becomes (362 - 331.92) /
      // 1.2261, about 24.5 degrees.
      r = SAL_AR1820HS_GetSensorRegisterBits(ctx->sal_ctx, kDieRegister, 0, kDieBits, &raw);
      if (r != GC_ERR_SUCCESS) {
        Expected(kFunc);
        return r;
      }
      *value = static_cast<float>((static_cast<double>(raw) - 331.92) / 1.2261);
      uint32_t dropped = 0;
      // The temperature is already stored here, yet a failure of either read becomes the result of
      // the call, so callers must go by the returned code. The second read is skipped when the
      // first fails.
      r = SAL_AR1820HS_GetSensorRegisterBits(ctx->sal_ctx, kModelRegister, 0, 16, &dropped);
      if (r == GC_ERR_SUCCESS) {
        r = SAL_AR1820HS_GetSensorRegisterBits(ctx->sal_ctx, kRevisionRegister, 0, 8, &dropped);
      }
      if (r != GC_ERR_SUCCESS) Expected(kFunc);
      return r;
    }
    default:
      KV_LOG(KV_DL_FATAL,
             "TAL_USB_ZA_AR1820HS_GetDeviceTemperature - ERROR: invalid sensor selector\n");
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

GC_ERROR TAL_USB_ZA_AR1820HS_Fill_Handlers(TAL_Context* ctx) {
  const GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  // A successful default fill does not prove that there is a context, and the lines below
  // dereference it.
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  // This must follow the default fill, which would otherwise overwrite these slots. Slots set
  // neither here nor below keep their defaults, among them the settable check that KeepTarget
  // calls.
  TAL_USB_ZA_FillShared(ctx);
  TAL_Handlers& h = ctx->handlers;
  h.Initialize = TAL_USB_ZA_AR1820HS_Initialize;
  h.SetDeviceTemperatureSelector = TAL_USB_ZA_AR1820HS_SetDeviceTemperatureSelector;
  h.GetDeviceTemperature = TAL_USB_ZA_AR1820HS_GetDeviceTemperature;
  h.SetDeviceTemperatureControlTarget = TAL_USB_ZA_AR1820HS_SetDeviceTemperatureControlTarget;
  return GC_ERR_SUCCESS;
}
