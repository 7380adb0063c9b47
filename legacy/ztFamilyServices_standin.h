// Stand-ins for the common services of the legacy family drivers that hardware
// initialisation and the acquisition API call and that are not part of this
// library yet. Each answers 0 (and does nothing); the variant-serial answer
// can be replaced for tests.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

typedef int32_t (*ZtIsVariantSerialFn)(_CAMERA* camera);
// Replaces com_IsVariantSerial's answer (null restores the stand-in, which
// answers 0) and answers the previous.
ZtIsVariantSerialFn ztSetIsVariantSerialStandIn(ZtIsVariantSerialFn fn);

typedef int32_t (*ZtEvaluateCorrectionPixelsFn)(ZTDEVICEHANDLE* handle, void* list,
                                                uint32_t color);
// Replaces ztEvaluateCorrectionPixels (null restores the stand-in, which
// answers 0) and answers the previous; tests record the re-evaluations.
ZtEvaluateCorrectionPixelsFn ztSetEvaluateCorrectionPixelsStandIn(
    ZtEvaluateCorrectionPixelsFn fn);

extern "C" {

// 1 when the camera's legacy serial code is a variant code: 0.
int32_t com_IsVariantSerial(_CAMERA* camera);
// The cooled flag of the context: 0.
int32_t com_IsCooledCamera(_CAMERA* camera);
// Chooses the correction neighbours of the bad-pixel list: 0.
int32_t ztEvaluateCorrectionPixels(ZTDEVICEHANDLE* handle, void* list, uint32_t color);
// Averages the current frame with the earlier ones: does nothing.
void ztAverageFrameBuffers(_CAMERA* camera);

}  // extern "C"
