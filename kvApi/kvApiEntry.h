// The public parameter entry points kvGetParam and kvSetParam as the
// third-generation path and its typed functions reach them.
//
// Both dispatch through a small table of function pointers. The camera API
// top layer installs its own entry points as the table's defaults when it
// starts; tests install their own entries through the same table. With
// neither in place both answer KV_NOT_IMPLEMENTED.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"

// Refusal of a global setting that may change only while no camera of the
// third-generation API is open.
constexpr int32_t KV_CHANGE_REFUSED_WHILE_OPEN = KV_ALREADY_INITIALIZED;

typedef int32_t (*KvGetParamFn)(KVHANDLE handle, const char* name, void* value,
                                uint32_t* size, uint32_t* type) __attribute__((warn_unused_result));
typedef int32_t (*KvSetParamFn)(KVHANDLE handle, const char* name,
                                const void* value, uint32_t size, uint32_t type) __attribute__((warn_unused_result));
typedef int32_t (*Kv3GetDeviceInfoFn)(uint32_t index, const char* name,
                                      void* value, uint32_t* size,
                                      uint32_t* type) __attribute__((warn_unused_result));
typedef int32_t (*Kv3SetDeviceInfoFn)(uint32_t index, const char* name,
                                      const void* value, uint32_t size,
                                      uint32_t type) __attribute__((warn_unused_result));

// Where kvGetParam and kvSetParam go (a null member falls back to the top
// layer's entry point, or answers KV_NOT_IMPLEMENTED without one), and
// replacements of the third-generation
// device-information calls (a null member leaves them to the API itself).
struct KvApiEntryTable {
  KvGetParamFn get_param;
  KvSetParamFn set_param;
  Kv3GetDeviceInfoFn get_device_info;
  Kv3SetDeviceInfoFn set_device_info;
};

// Installs a table (null restores the empty one) and answers the previous.
const KvApiEntryTable* KvApiSetEntryTable(const KvApiEntryTable* table);
// The table in use; never null.
const KvApiEntryTable* KvApiGetEntryTable();

// The top layer's entry points, installed once when it starts (null
// removes them). They answer every call the installed table leaves empty.
void KvApiSetTopEntryPoints(KvGetParamFn get_param, KvSetParamFn set_param);

extern "C" {

[[nodiscard]] int32_t kvGetParam(KVHANDLE handle, const char* name, void* value,
                   uint32_t* size, uint32_t* type);
[[nodiscard]] int32_t kvSetParam(KVHANDLE handle, const char* name, const void* value,
                   uint32_t size, uint32_t type);

// Device information of the third-generation API's device list. A table
// entry, when installed, takes the call instead (tests route them).
[[nodiscard]] int32_t kv3API_GetDeviceInfo(uint32_t index, const char* name, void* value,
                             uint32_t* size, uint32_t* type);
[[nodiscard]] int32_t kv3API_SetDeviceInfo(uint32_t index, const char* name,
                             const void* value, uint32_t size, uint32_t type);

}  // extern "C"
