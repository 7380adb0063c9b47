// Small routines of the third-generation parameter switches: returning a
// value in the type the caller asks for, the extension test, the transport
// packet sizes and the image-correction selector checks.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;

// Size of the work buffer for value texts, and of the version and hex texts
// reported by a size query.
constexpr uint32_t kV3TextWorkSize = 4096;
constexpr uint32_t kV3ShortTextSize = 64;
constexpr uint32_t kV3PacketSizeCount = 32;

// Each writes the value into value (size *size bytes) in the type *type asks
// for, or with a null value reports the size and type it would use. Codes:
// 0, 103 (type not offered), 104 (buffer too small).
int32_t kv3API_ReturnInt(void* value, uint32_t* size, uint32_t* type,
                         int32_t number);
int32_t kv3API_ReturnHexSerial(void* value, uint32_t* size, uint32_t* type,
                               uint32_t number);
int32_t kv3API_ReturnVersion(void* value, uint32_t* size, uint32_t* type,
                             uint32_t version, bool hexadecimal);
int32_t kv3API_ReturnHex(void* value, uint32_t* size, uint32_t* type,
                         uint32_t number);
int32_t kv3API_ReturnFloat(void* value, uint32_t* size, uint32_t* type,
                           float number);
int32_t kv3API_ReturnString(void* value, uint32_t* size, uint32_t* type,
                            const char* text);

// True when the camera's extension value is non-zero (a failed read is 0).
bool kv3API_IsExtensionSet(ZTDEVICEHANDLE* handle, uint32_t extension_id);

// Transport packet sizes 1312 + 144 * i for i in 0..31.
int32_t kv3API_PacketSizeByIndex(uint32_t index, uint32_t* size);
int32_t kv3API_PacketSizeIndex(uint32_t* index, uint32_t size);

// Selectors 0 to 17, whose value goes through the processing chain.
bool kv3API_IsValueCorrectionSelector(uint32_t selector);
// 0 when the image-correction selector fits the mode last set for selector
// 0, else 106. The state block passes its ImageCorrectionSelector and
// ImageCorrectionMode.
int32_t kv3API_CheckCorrectionSelector(uint32_t selector, uint32_t mode);
