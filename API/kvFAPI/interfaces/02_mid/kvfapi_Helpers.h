// Value conversions between the caller's value buffers and the parameter
// model's internal forms, and the import of a parameter-context text.
#pragma once

#include <cstdint>

class kvFAPI_Device;

// A caller's value as a 32-bit integer: integer (size 4), float truncated
// toward zero (size 4), text read as a decimal number (any size; no number
// gives 0) or the low 32 bits of a 64-bit integer (size 8). 11 for a null
// pointer or size 0, 103 for another type, 104 for a wrong size.
[[nodiscard]] int32_t ParseValueToInt(kvFAPI_Device* device, const void* value,
                        uint32_t size, uint32_t type, int32_t* output);
// The same as a float; a 64-bit integer is read as unsigned.
[[nodiscard]] int32_t ParseValueToFloat(kvFAPI_Device* device, const void* value,
                          uint32_t size, uint32_t type, float* output);

// Converts a value of from_type into to_type. *to_size is read as the
// destination's capacity in bytes and set to the size written. A numeric
// destination smaller than its type answers 104 and nothing is written;
// texts are cut to the capacity and always terminated, except a float's
// text, which answers 104 when it does not fit. 103 for a conversion that
// does not exist.
[[nodiscard]] int32_t ConvertValueType(const char* name, const void* from_value,
                         uint32_t from_size, uint32_t from_type,
                         void* to_value, uint32_t* to_size, uint32_t to_type);

[[nodiscard]] bool IsDeviceSnParam(const char* name);

// Applies a parameter-context text of length bytes to a device, line by
// line: camera parameters through the device-level set, image fields into
// the device's image context cache; at the end of the text the described
// image is pushed (without data). A failing set ends the import with its
// code, the lines before it applied. 107 for a line without a readable
// value, 108 when 999 lines do not reach the end (nothing pushed then).
[[nodiscard]] int32_t ParseAPIContextList(kvFAPI_Device* device, const char* text,
                            uint32_t length);
