// Enumerator of the third-generation API's cameras: lists them, opens one by
// its number in that API's list and marks the handle with the
// third-generation API magic, and closes such handles.
#pragma once

#include <cstdint>

#include "Layers/EAL/EAL_DeviceEnumerator.h"

struct ZTDEVICEHANDLE;

// The third-generation API calls the enumerator makes. The defaults are the
// API's own functions; tests install replacements.
struct EAL_Kv3ApiCalls {
  int32_t (*get_number_devices)(uint32_t* count);
  int32_t (*get_device_info_string)(uint32_t index, const char* name,
                                    char* buffer, uint32_t size);
  int32_t (*open_device)(uint32_t index, ZTDEVICEHANDLE** handle);
  int32_t (*close_device)(ZTDEVICEHANDLE* handle);
};

// Installs calls (null restores the API's own) and answers the previous.
const EAL_Kv3ApiCalls* EAL_IF_kv3API_SetCalls(const EAL_Kv3ApiCalls* calls);

class EAL_IF_kv3API : private EAL_DeviceEnumerator {
 public:
  EAL_IF_kv3API();

  // Builds one, owned by whoever receives it as an enumerator.
  static EAL_DeviceEnumerator* Create();

  [[nodiscard]] int32_t Enumerate() override;
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;
};
