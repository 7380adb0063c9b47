// Bit-field access to the sensor registers of the AR1820HS and AR2020CS USB
// cameras (register space 6 of the device access layer, 16-bit registers)
// and to the AR1820HS camera's FPGA registers (space 4, 32-bit registers).
// The temperature layer calls the sensor ones directly; the sensor files use
// them for their register lists.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct SAL_Context;

// A width of 16 bits or more means the whole register. Every function
// answers -1009 for a null context, -1003 when the device access layer
// lacks SetReg or GetReg, otherwise the device access code. An output is
// written only on success.

// Writes value << shift into the field, keeping the register's other bits
// (the value is not masked to the field); a whole register is written
// without a read.
[[nodiscard]] GC_ERROR SAL_AR1820HS_SetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t shift,
                                            uint32_t bits, uint32_t value);
// (register >> shift) masked to the field, or the whole register.
[[nodiscard]] GC_ERROR SAL_AR1820HS_GetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t shift,
                                            uint32_t bits, uint32_t* value);

// The same on the FPGA registers (unit 4), with 32 bits as the whole
// register.
[[nodiscard]] GC_ERROR SAL_AR1820HS_SetFPGARegisterBits(SAL_Context* sal, uint32_t reg, uint32_t shift,
                                          uint32_t bits, uint32_t value);
[[nodiscard]] GC_ERROR SAL_AR1820HS_GetFPGARegisterBits(SAL_Context* sal, uint32_t reg, uint32_t shift,
                                          uint32_t bits, uint32_t* value);

// The AR2020CS's fields below 16 bits sit from bit 8 upward: a write keeps
// bits 0 to 7 as read and puts the value (unmasked) from bit 8; a read gives
// (register >> 8) masked to the width. The spare argument is ignored.
[[nodiscard]] GC_ERROR SAL_AR2020CS_SetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t spare,
                                            uint32_t width, uint32_t value);
[[nodiscard]] GC_ERROR SAL_AR2020CS_GetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t spare,
                                            uint32_t width, uint32_t* value);
