// The library's own entry set of the zf family: the mode queue and its
// loader, the profile's TG program load, trigger ping, ready query and GPIO
// mode. The zf family's other entries stay empty until they are part of the
// library.
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* zfFamilyEntrySet();
