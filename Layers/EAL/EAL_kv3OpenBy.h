// Open of a device by one of its device-information texts, for the
// third-generation API. It works over the public entry points (count,
// device-list texts, open), so it lives with the top layer, above the
// third-generation library.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApi.h"

extern "C" {

// selector: 0 "device_inst_path", 1 "device_sn", 2 "device_user_id",
// 3 "device_loc_path". Opens the first device whose text equals `text`
// and answers kvOpenDevice's code; 11 for a null text, 106 for another
// selector, 1 when no device matches or the count fails.
[[nodiscard]] int32_t kv3API_OpenDeviceBy(uint32_t selector, const char* text, KVHANDLE* handle);

}  // extern "C"
