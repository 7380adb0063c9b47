// The library's own entry set of the zt family: every slot the family's
// initialiser writes with its own entries.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* ztFamilyEntrySet();
