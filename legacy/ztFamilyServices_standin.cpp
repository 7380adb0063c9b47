// Stand-ins for the family drivers' common services (see the header).
#include "legacy/ztFamilyServices_standin.h"

#include <atomic>

namespace {

int32_t StandInIsVariantSerial(_CAMERA*) { return 0; }
std::atomic<ZtIsVariantSerialFn> g_is_variant_serial{StandInIsVariantSerial};

int32_t StandInEvaluateCorrectionPixels(ZTDEVICEHANDLE*, void*, uint32_t) { return 0; }
std::atomic<ZtEvaluateCorrectionPixelsFn> g_evaluate_correction_pixels{
    StandInEvaluateCorrectionPixels};

}  // namespace

ZtIsVariantSerialFn ztSetIsVariantSerialStandIn(ZtIsVariantSerialFn fn) {
  return g_is_variant_serial.exchange(fn != nullptr ? fn : StandInIsVariantSerial);
}

ZtEvaluateCorrectionPixelsFn ztSetEvaluateCorrectionPixelsStandIn(
    ZtEvaluateCorrectionPixelsFn fn) {
  return g_evaluate_correction_pixels.exchange(fn != nullptr ? fn
                                                             : StandInEvaluateCorrectionPixels);
}

extern "C" {

int32_t com_IsVariantSerial(_CAMERA* camera) { return g_is_variant_serial.load()(camera); }

int32_t com_IsCooledCamera(_CAMERA*) { return 0; }

int32_t ztEvaluateCorrectionPixels(ZTDEVICEHANDLE* handle, void* list, uint32_t color) {
  return g_evaluate_correction_pixels.load()(handle, list, color);
}

void ztAverageFrameBuffers(_CAMERA*) {}

}  // extern "C"
