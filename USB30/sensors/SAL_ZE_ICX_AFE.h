// The analog front ends (AFE) of CCD cameras (SAL type 7): their start-up
// programming, the pattern registers, and the image of AFE writes that the
// timing generator replays at the frame boundary for a new mode or exposure.
//
// An AFE packet (5 bytes, SAL_SetAFE) packs a 12-bit register A and up to
// 28 data bits D little-endian as A | D << 12. An image entry (5 bytes in a
// TG page) is S | W << 3: a 3-bit select code and a 37-bit payload; for
// selects 1, 3, 5, 6 and 7 the payload is an AFE write A | D << 12 (D keeps
// 25 bits), selects 0, 2 and 4 carry FPGA words.
#pragma once

#include <cstdint>

#include "USB30/sensors/SAL_ZE_ICX_Program.h"

constexpr uint32_t kIcxAfePacketSize = 5;
constexpr uint32_t kIcxImageEntrySize = 5;
// Image select codes: all AFEs, and taps 1-4.
constexpr uint32_t kIcxSelectAll = 7;
constexpr uint32_t kIcxSelectTap[4] = {5, 6, 1, 3};
// The TG byte space the AFE image pages are written to.
constexpr uint32_t kIcxAfePageSpace = 6;
// FPGA register 1 above this: each AFE is programmed on its own.
constexpr uint16_t kIcxPerAfeVersion = 292;

// ORs the low n bits of value into buffer from bit position on (bit 0 = the
// least significant bit of byte 0), spilling into the following bytes.
void SAL_ZE_ICX_PutBits(uint8_t* buffer, uint64_t value, uint32_t n, uint32_t position);
// The 5-byte AFE packet of register reg and data.
void SAL_ZE_ICX_AfePacket(uint8_t out[kIcxAfePacketSize], uint32_t reg, uint32_t data);

// Data layouts: edge registers 48-51 (x | y << 8 | p << 16), register 53
// (five nibbles and a sixth value of sixth_bits at bit 20), register 54
// (three 6-bit fields) and the pattern registers (e (13 bits) | f << 13).
[[nodiscard]] uint32_t SAL_ZE_ICX_EdgeData(int32_t x, int32_t y, int32_t p);
[[nodiscard]] uint32_t SAL_ZE_ICX_Reg53Data(const int32_t* v, uint32_t sixth_bits);
[[nodiscard]] uint32_t SAL_ZE_ICX_Reg54Data(int32_t a, int32_t b, int32_t c);
[[nodiscard]] uint32_t SAL_ZE_ICX_PatternData(int32_t e, int32_t f);

// Start-up programming of the AFEs: 0, or 1 at the first failed transfer.
[[nodiscard]] int32_t SAL_ZE_ICX_InitAFE(SalSensor* sensor, SAL_ZE_ICX_Profile* profile);
// The pattern registers of every pattern and field entry: 0 or 1.
[[nodiscard]] int32_t SAL_ZE_ICX_WriteTGPattern(SalSensor* sensor, SAL_ZE_ICX_Profile* profile);
// Zeroes TG byte space 6 (0-255) and the saved copy of the last written page
// ((Page + 7) mod 8): the first failing transfer's code, else 0.
[[nodiscard]] int32_t SAL_ZE_ICX_ClearTGPage(SalSensor* sensor, TGProgram* program);
// Writes the AFE image of record A into page Page and advances Page: 0, or
// 1 when Page names no page (nothing written).
[[nodiscard]] int32_t SAL_ZE_ICX_ComputeAFEImage(const SAL_ZE_ICX_Inputs* in, TGProgram* program);
