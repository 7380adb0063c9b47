// Stand-in for the public camera API header and its two parameter entry
// points, until the camera API top layer exists.
//
// It carries the return codes and value types that the legacy library and the
// typed parameter functions use, and declares kvGetParam and kvSetParam. The
// entry points dispatch through a small table of function pointers; until the
// top layer installs itself there, both answer KV_NOT_IMPLEMENTED. Tests
// install their own entries through the same table.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* KVHANDLE;

// Return codes of the camera API used by the legacy library and the typed
// parameter functions.
enum : int32_t {
  KV_OK = 0,
  KV_INVALID_HANDLE = 1,
  KV_NO_IMAGE = 9,
  KV_TIMEOUT = 10,
  KV_INVALID_ARG = 11,
  KV_NOT_SUPPORTED = 12,
  KV_MEMORY_ALLOCATION = 15,
  KV_DLLCONTEXTISNONZERO = 17,
  KV_TOOMANYDEVICES = 19,
  KV_ERRORCAMCONTEXT = 20,
  KV_UNKNOWN_HARDWARE = 21,
  KV_NOT_IMPLEMENTED = 26,
  KV_NOT_ENOUGH_PRIVILEGES = 52,
  KV_TM_INVALID_RESOURCE = 54,
  KV_NO_DEVICES_FOUND = 56,
  KV_RESOURCE_OR_FUNCTION_LOCKED = 57,
  KV_BUFFER_SIZE_TOO_SMALL = 58,
  KV_COULDNT_INIT_PROCESSOR = 59,
  KV_NOT_INITIALIZED = 60,
  KV_UNKNOWN_PARAM = 100,
  KV_WRONG_PARAM_VALUE = 101,
  KV_WRONG_PARAM_TYPE = 103,
  KV_WRONG_PARAM_SIZE = 104,
  KV_NOT_SUPPORTED_PARAM = 106,
  KV_NOT_SUPPORTED_PARAM_INFO = 107,
  KV_PARAM_NOT_SETTABLE = 114,
};
// Refusal of a global setting that may change only while no camera of the
// third-generation API is open.
constexpr int32_t KV_CHANGE_REFUSED_WHILE_OPEN = 51;

// Parameter value types.
enum : uint32_t {
  kvTypeInteger = 0,
  kvTypeFloat = 1,
  kvTypeString = 2,
  kvTypeEnum = 3,
  kvTypeBoolean = 4,
  kvTypeCommand = 5,
  kvTypeInteger64 = 6,
};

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
