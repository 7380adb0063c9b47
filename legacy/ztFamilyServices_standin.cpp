// Stand-ins for the family drivers' common services (see the header).
#include "legacy/ztFamilyServices_standin.h"

extern "C" {

void ztAverageFrameBuffers(_CAMERA*) {}

}  // extern "C"
