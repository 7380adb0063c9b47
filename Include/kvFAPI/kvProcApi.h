/* The processing API: the camera API's image processing run on images the
 * caller supplies, without a camera. Usable from C and C++.
 *
 * A processing handle comes from kvProcOpen and is accepted only by these
 * calls. Every call answers a camera API code (kvApiCodes.h); 0 is success.
 * Until the processing device is wired to these entry points they answer
 * KV_INVALID_ARG for a null argument and KV_NOT_IMPLEMENTED otherwise. */
#pragma once

#include "Include/kvFAPI/kvApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a processing-only device and writes its handle. */
int32_t kvProcOpen(KVHANDLE* handle);
int32_t kvProcClose(KVHANDLE handle);
/* Sets a named parameter of the processing device as kvSetParam does on a
 * camera. */
int32_t kvProcSetParam(KVHANDLE handle, const char* name, const void* value,
                       uint32_t size, uint32_t type);
/* Hands the image whose pixels start at data to the processing chain. */
int32_t kvProcPushImage(KVHANDLE handle, void* data);
/* Fetches the processed image into the record as kvGetImage does. */
int32_t kvProcPullImage(KVHANDLE handle, uint32_t timeout_ms, KV_IMG* image);

#ifdef __cplusplus
}
#endif
