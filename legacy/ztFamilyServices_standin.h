// Stand-ins for the common services of the legacy family drivers that hardware
// initialisation and the acquisition API call and that are not part of this
// library yet. Each answers 0 (and does nothing).
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

typedef int32_t (*ZtEvaluateCorrectionPixelsFn)(ZTDEVICEHANDLE* handle, void* list,
                                                uint32_t color);
// Replaces ztEvaluateCorrectionPixels (null restores the stand-in, which
// answers 0) and answers the previous; tests record the re-evaluations.
ZtEvaluateCorrectionPixelsFn ztSetEvaluateCorrectionPixelsStandIn(
    ZtEvaluateCorrectionPixelsFn fn);

extern "C" {

// Chooses the correction neighbours of the bad-pixel list: 0.
int32_t ztEvaluateCorrectionPixels(ZTDEVICEHANDLE* handle, void* list, uint32_t color);
// Averages the current frame with the earlier ones: does nothing.
void ztAverageFrameBuffers(_CAMERA* camera);

}  // extern "C"
