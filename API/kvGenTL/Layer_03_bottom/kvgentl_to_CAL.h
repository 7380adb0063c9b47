// The feature bridges between the GenTL-style port and the layers of one
// camera: a write or read of one feature register becomes one call of the
// handler member that the feature register map names.
//
// Both run inside the CAL transaction lock that the client holds and take
// no lock themselves; the caller has checked the CAL context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_feature_map.h"
#include "Layers/CAL/CAL_Context.h"

// Time every feature access may take inside its handler.
inline constexpr uint32_t FGTL_OPERATION_TIMEOUT_MS = 5000;

// Writes the register at address. size points to the buffer's size for
// number, text, lens-bytes and file registers; commands read neither buffer
// nor size. Answers the handler's code, -1015 for an address without a
// write register, -1005 for a guarded write while acquisition runs, -1013
// for a number written with the wrong size, -1003 for an empty member.
[[nodiscard]] int32_t FGTL_SetParam_to_CAL(CAL_Context* cal, uint64_t address, const void* buffer,
                             size_t* size);

// Reads the register at address into buffer. Number registers need *size of
// exactly 4 (8 for int64); text registers pass *size as the capacity; the
// file content sets *size to the bytes read (or the file's size for a null
// buffer). Answers the handler's code, -1015 for an address without a read
// register, -1013 for a wrong size, -1003 for an empty member.
[[nodiscard]] int32_t FGTL_GetParam_from_CAL(CAL_Context* cal, uint64_t address, void* buffer, size_t* size);

// Lets the cross-layer features reach the camera's sensor and device-access
// contexts and these bridges. Done once when the bridge is linked; calling
// it again changes nothing.
void FGTL_InstallCalAccess();
