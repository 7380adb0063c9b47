// STAND-IN: the zl family's cooler settings load. Until the zl cooler
// settings are part of the library, the load answers 0, the answer for a
// camera model that has no cooler settings file.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

extern "C" int32_t zl_LoadCoolerSettings(ZTDEVICEHANDLE* handle, _CAMERA* camera);
