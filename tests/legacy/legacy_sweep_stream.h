// Frames from a camera of the legacy failure sweep: the kit camera streams
// frames of the mode the camera is set to (the family's own stream shape),
// the library acquires them and the sweep takes a few whole ones.
#pragma once

#include <string>

#include "tests/legacy/legacy_sweep_camera.h"

namespace legacy_sweep {

// Starts the acquisition, lets the kit camera stream frames of the camera's
// present mode, takes `count` fields and checks that each is whole and of
// the size the present mode gives, then stops the acquisition and the
// kit's stream. "" when all came, else what went wrong.
//
// The mode is the library's (read before the start), never what the stream
// was told; a field is whole when its pixels are those the camera sent for
// it. A camera whose library holds no mode (a zt camera before its first
// mode set) is answered so, with nothing started. Each field is waited for
// at most 3 s; whatever way the run ends, the acquisition, the kit's stream
// thread and what the camera had not handed over are gone.
std::string DeliversFrames(SweepCamera& camera, int count);

}  // namespace legacy_sweep
