// Stand-ins for the family drivers' common services (see the header).
#include "legacy/ztFamilyServices_standin.h"

#include <atomic>

namespace {

int32_t StandInEvaluateCorrectionPixels(ZTDEVICEHANDLE*, void*, uint32_t) { return 0; }
std::atomic<ZtEvaluateCorrectionPixelsFn> g_evaluate_correction_pixels{
    StandInEvaluateCorrectionPixels};

}  // namespace

ZtEvaluateCorrectionPixelsFn ztSetEvaluateCorrectionPixelsStandIn(
    ZtEvaluateCorrectionPixelsFn fn) {
  return g_evaluate_correction_pixels.exchange(fn != nullptr ? fn
                                                             : StandInEvaluateCorrectionPixels);
}

extern "C" {

int32_t ztEvaluateCorrectionPixels(ZTDEVICEHANDLE* handle, void* list, uint32_t color) {
  return g_evaluate_correction_pixels.load()(handle, list, color);
}

void ztAverageFrameBuffers(_CAMERA*) {}

}  // extern "C"
