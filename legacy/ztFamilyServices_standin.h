// Stand-ins for the common services of the legacy family drivers that hardware
// initialisation and the acquisition API call and that are not part of this
// library yet. Each answers 0 (and does nothing).
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

extern "C" {

// Averages the current frame with the earlier ones: does nothing.
void ztAverageFrameBuffers(_CAMERA* camera);

}  // extern "C"
