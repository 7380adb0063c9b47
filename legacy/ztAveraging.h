// Frame averaging of the legacy frame stream: after each successful frame
// update the camera's frame is either averaged over a number of frames or
// filtered recursively, in place, by the settings of ztAverageFrame.
#pragma once

#include <cstddef>

struct _CAMERA;

// Averages the camera's current frame by its averaging settings (nothing
// when they are switched off).
void ztAverageFrameBuffers(_CAMERA* camera);

// Frees the accumulator (the last close of the camera).
void ztFreeAveraging(_CAMERA* camera);

// The accumulator's allocator: zero-filled bytes, or null. Tests install
// their own; null restores the default. Answers the previous one.
using ZtAccumulatorAllocator = void* (*)(size_t bytes);
ZtAccumulatorAllocator ztSetAccumulatorAllocator(ZtAccumulatorAllocator allocator);
