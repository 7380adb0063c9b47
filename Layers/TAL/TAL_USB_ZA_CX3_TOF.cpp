// Time-of-flight cameras on the CX3 bridge: the CX3 set with the VCSEL
// board temperature, read over the bridge's bulk command channel.
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/TAL/TAL_USB_Internal.h"
#include "platform/kv_log.h"

namespace {

#define TOF_FILE "TAL_USB_ZA_CX3_TOF"

constexpr uint32_t kAnswerBytes = 2;

}  // namespace

GC_ERROR TAL_USB_ZA_CX3_TOF_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  static const char* const kFunc = "TAL_USB_ZA_CX3_TOF_GetDeviceTemperature";
  GC_ERROR r = TAL_USB_ZA_GuardOut(ctx, value, TOF_FILE, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->temperature_selector != TAL_SELECTOR_VCSEL_BOARD_A) {
    return TAL_USB_ZA_CX3_Common_GetDeviceTemperature(ctx, value);
  }
  uint8_t answer[kAnswerBytes] = {};
  uint32_t received = 0;
  r = USB_SendCommand(ctx->dal_ctx, TAL_USB_VCSEL_REQUEST, TAL_USB_VCSEL_VALUE, 0, nullptr, 0,
                      answer, kAnswerBytes, &received);
  // A short answer carries no reading.
  if (r == GC_ERR_SUCCESS && received < kAnswerBytes) r = GC_ERR_IO;
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/TAL/" TOF_FILE
           ".cpp %s/Line:%d\n",
           kFunc, 0);
    return r;
  }
  const uint32_t number = static_cast<uint32_t>(answer[0]) << 8 | answer[1];
  *value = static_cast<float>((number >> 4) * 0.0625);
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZA_CX3_TOF_Fill_Handlers(TAL_Context* ctx) {
  // Each table fill answers its own failure; the rest builds on it.
  GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled == GC_ERR_SUCCESS) filled = TAL_USB_ZA_CX3_Common_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  ctx->handlers.GetDeviceTemperature = TAL_USB_ZA_CX3_TOF_GetDeviceTemperature;
  return GC_ERR_SUCCESS;
}
