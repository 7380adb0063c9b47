// The library's own entry set of the zf family: its handlers (legacy/zfFamily.h)
// and the mode queue with its loader (legacy/zfModeQueue.h). The bad-pixel
// correction's entry stays empty until the correction is part of the
// library.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* zfFamilyEntrySet();

// The means of the four mosaic sites of a rectangle of the camera's frame:
// 36 without a frame, 11 for a rectangle outside it, else 0.
extern "C" [[nodiscard]] int32_t zf_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width,
                               uint32_t height, float* means);
