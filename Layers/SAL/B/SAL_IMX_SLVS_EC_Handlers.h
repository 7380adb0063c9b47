// The camera FPGA's SLVS-EC receiver for the Sony sensors that send their
// image over SLVS-EC: lane count, data format, a transceiver (GTP) reset
// pulse and the packet length expected per line.
//
// These are not handler slots: the sensor files call them from their
// training, enable, bit-depth, output-channel and sensor-mode handlers.
// Camera registers are reached through the context's WriteReg and ReadReg
// members (unit 4). Each answers 0 or a negative GenTL code; a null context
// gives the "ctx is zero" form and -1009, a failed register access the
// "Expected GC_ERR_SUCCESS" form and its code. Nothing is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Camera register 80, the receiver's link control word.
inline constexpr uint32_t SAL_SLVS_EC_REG_CONTROL = 80;
// Camera registers 81 and 82, the two per-lane packet lengths.
inline constexpr uint32_t SAL_SLVS_EC_REG_PACKET_LENGTH_1 = 81;
inline constexpr uint32_t SAL_SLVS_EC_REG_PACKET_LENGTH_2 = 82;

inline constexpr uint32_t SAL_SLVS_EC_LANE_MASK = 0x07;    // bits 0-2: lane code
inline constexpr uint32_t SAL_SLVS_EC_FORMAT_MASK = 0x38;  // bits 3-5: data format code
inline constexpr uint32_t SAL_SLVS_EC_GTP_RESET = 0x40;    // bit 6: transceivers held in reset

// Registers 81 and 82 from the line the sensor sends: pixels per line are
// slvs_ec_line_length, or SensorWidth / (BinningHorizontal x
// DecimationHorizontal) when that is 0; SensorBitDepth 8, 10, 11 (sent as
// 12), 12, 14 or 16. The line's bytes, raised to a multiple of 16, are
// split over SensorOutputChannelCount lanes: 81 := ceil(B16 / L) + 24 / L,
// 82 := B16 / L (0 for no lanes). Another bit depth -1019, nothing written.
[[nodiscard]] int32_t SAL_IMX_SLVS_EC_UpdatePacketLength(SAL_Context* ctx);

// Lane code (low 3 bits of num_lanes) into bits 0-2 of register 80, the
// format bits kept and bits 6-31 cleared; then the packet length.
[[nodiscard]] int32_t SAL_IMX_SLVS_EC_SetNumLanes(SAL_Context* ctx, uint32_t num_lanes);

// Format code (low 3 bits of set_format) into bits 3-5 of register 80, the
// lane bits kept and bits 6-31 cleared; then the packet length.
[[nodiscard]] int32_t SAL_IMX_SLVS_EC_SetFormat(SAL_Context* ctx, uint32_t set_format);

// Pulses bit 6 of register 80 (1, a yield, 0; the low six bits kept), then
// waits by yielding until more than 1 ms has passed on a timer of its own.
// A failed second write leaves the transceivers in reset.
[[nodiscard]] int32_t SAL_IMX_SLVS_EC_GTP_Reset(SAL_Context* ctx);
