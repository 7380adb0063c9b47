/* The camera API: device list, open and close, acquisition, images and
 * named parameters. Usable from C and C++.
 *
 * Every call answers a camera API code (kvApiCodes.h); 0 is success.
 * A parameter set or get with a null handle is a global parameter. */
#pragma once

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"

/* Selectors of kvOpenDeviceBy: the device-list feature the identifier is
 * compared with. */
enum {
  KV_OPEN_BY_INST_PATH = 0,
  KV_OPEN_BY_SN = 1,
  KV_OPEN_BY_USER_ID = 2,
  KV_OPEN_BY_LOC_PATH = 3
};

/* The image record of kvGetImage. */
typedef struct KV_IMG KV_IMG;

#ifdef __cplusplus
extern "C" {
#endif

/* Enumerates every interface again and answers the number of devices. */
int32_t kvGetNumberDevices(uint32_t* count);

/* Device-list texts by name: "device_sn", "device_user_id",
 * "device_inst_path", "device_loc_path", "device_name", "device_type".
 * Only the string type (2) exists; *size is the capacity of value. */
int32_t kvGetDeviceInfo(uint32_t index, const char* name, void* value,
                        uint32_t* size, uint32_t* type);
int32_t kvGetDeviceInfoString(uint32_t index, const char* name, char* value,
                              uint32_t size);
/* Always 11: device-list values are texts. */
int32_t kvGetDeviceInfoInt(uint32_t index, const char* name, int32_t* value);

/* Changes the serial number ("device_sn") of a device-list entry. */
int32_t kvSetDeviceInfo(uint32_t index, const char* name, const void* value,
                        uint32_t size, uint32_t type);
int32_t kvSetDeviceInfoString(uint32_t index, const char* name,
                              const char* value, uint32_t size);

int32_t kvOpenDevice(uint32_t index, KVHANDLE* handle);
int32_t kvOpenDeviceBy(uint32_t selector, const char* identifier,
                       KVHANDLE* handle);
int32_t kvCloseDevice(KVHANDLE handle);

int32_t kvStartAcquisition(KVHANDLE handle);
int32_t kvStopAcquisition(KVHANDLE handle);
int32_t kvGetImage(KVHANDLE handle, uint32_t timeout_ms, KV_IMG* image);

/* name may carry a modifier after its first ':'. */
int32_t kvSetParam(KVHANDLE handle, const char* name, const void* value,
                   uint32_t size, uint32_t type);
int32_t kvGetParam(KVHANDLE handle, const char* name, void* value,
                   uint32_t* size, uint32_t* type);

#ifdef __cplusplus
}
#endif
