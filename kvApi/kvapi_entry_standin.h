// Stand-in for the public camera API header and its two parameter entry
// points, until the camera API top layer exists.
//
// It brings in the public return codes and value types, and declares
// kvGetParam and kvSetParam. The entry points dispatch through a small table
// of function pointers; until the top layer installs itself there, both
// answer KV_NOT_IMPLEMENTED. Tests install their own entries through the
// same table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"

// Refusal of a global setting that may change only while no camera of the
// third-generation API is open.
constexpr int32_t KV_CHANGE_REFUSED_WHILE_OPEN = KV_ALREADY_INITIALIZED;

typedef int32_t (*KvGetParamFn)(KVHANDLE handle, const char* name, void* value,
                                uint32_t* size, uint32_t* type);
typedef int32_t (*KvSetParamFn)(KVHANDLE handle, const char* name,
                                const void* value, uint32_t size, uint32_t type);
typedef int32_t (*Kv3GetDeviceInfoFn)(uint32_t index, const char* name,
                                      void* value, uint32_t* size,
                                      uint32_t* type);
typedef int32_t (*Kv3SetDeviceInfoFn)(uint32_t index, const char* name,
                                      const void* value, uint32_t size,
                                      uint32_t type);

// Where kvGetParam and kvSetParam go (a null member answers
// KV_NOT_IMPLEMENTED), and replacements of the third-generation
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

extern "C" {

int32_t kvGetParam(KVHANDLE handle, const char* name, void* value,
                   uint32_t* size, uint32_t* type);
int32_t kvSetParam(KVHANDLE handle, const char* name, const void* value,
                   uint32_t size, uint32_t type);

// Device information of the third-generation API's device list. A table
// entry, when installed, takes the call instead (tests route them).
int32_t kv3API_GetDeviceInfo(uint32_t index, const char* name, void* value,
                             uint32_t* size, uint32_t* type);
int32_t kv3API_SetDeviceInfo(uint32_t index, const char* name,
                             const void* value, uint32_t size, uint32_t type);

}  // extern "C"
