/* Typed forms of kvGetParam and kvSetParam. Usable from C and C++.
 *
 * Each passes its value with the size and value type it names and answers
 * the generic call's code unchanged. A null handle addresses the global
 * parameters. kvGetParamString hands the buffer and its size on; when the
 * text fills the buffer no terminating zero follows it, so clear the buffer
 * first. */
#pragma once

#include "Include/kvFAPI/kvApiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size 4, kvTypeInteger. */
KV_NODISCARD int32_t kvSetParamInt(KVHANDLE handle, const char* name, int32_t value);
/* Size 8, kvTypeInteger64. */
KV_NODISCARD int32_t kvSetParamInt64(KVHANDLE handle, const char* name, int64_t value);
/* Size 4, kvTypeFloat. */
KV_NODISCARD int32_t kvSetParamFloat(KVHANDLE handle, const char* name, float value);
/* The text with the length given, kvTypeString. */
KV_NODISCARD int32_t kvSetParamString(KVHANDLE handle, const char* name, const char* text,
                         uint32_t length);

KV_NODISCARD int32_t kvGetParamInt(KVHANDLE handle, const char* name, int32_t* value);
KV_NODISCARD int32_t kvGetParamInt64(KVHANDLE handle, const char* name, int64_t* value);
KV_NODISCARD int32_t kvGetParamFloat(KVHANDLE handle, const char* name, float* value);
/* size is the capacity of buffer; the size the call reports back is not
 * passed on. */
KV_NODISCARD int32_t kvGetParamString(KVHANDLE handle, const char* name, char* buffer,
                         uint32_t size);

#ifdef __cplusplus
}
#endif
