// The library's own entry set of the zt family: the profile chain
// (ParseProfile, ParseTGProfileText, ParseProfileKeys) and SetMode. The zt
// family's other entries stay empty until they are part of the library.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* ztFamilyEntrySet();
