// Return codes of the image-processing library (KVPR_...), from
// kvProcCodes.def.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
#define KVPR_CODE(name, value) name = value,
#include "API/kvProc/kvProcCodes.def"
#undef KVPR_CODE
};

// The code's name ("KVPR_INVALID_ARG"), or null for a value that is no code.
const char* KvprCodeName(int32_t code);
