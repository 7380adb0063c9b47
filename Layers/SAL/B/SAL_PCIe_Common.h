// The sensor handlers that every PCIe camera shares: payload size, device
// mode id, the data-processing selectors over the camera's frame buffer,
// the identity words in the camera's flash, the buffer-header check switch,
// and the functions for the frame buffer, for the probes of the X4G3 sensor
// board and for its supply voltage drop compensation.
//
// Every function takes the sensor-layer context first and answers a GenTL
// code: -1009 for a null context or output, -1003 for a camera without
// register access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"

inline constexpr uint32_t SAL_REG_PROBE = 86;  // write probe << 24, read bits 0..15

// Writes the 14 slots of the PCIe common handlers.
void SAL_PCIe_Common_Fill_Handlers(SAL_Context* ctx);

// ---- slots ----

[[nodiscard]] int32_t SAL_Common_GetPayloadSize(SAL_Context* ctx, uint32_t* size);
[[nodiscard]] int32_t SAL_Common_IncrementDeviceModeID(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Common_GetDeviceModeID(SAL_Context* ctx, uint32_t* device_mode_id);
[[nodiscard]] int32_t SAL_Common_SetDPUnitSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_Common_SetDPProcSelector(SAL_Context* ctx, uint32_t selector);
// 6 frame buffer enable (value 10.0 on, 9.0 off), 7 frame buffer size
// (bytes, read-only).
[[nodiscard]] int32_t SAL_Common_SetDPParamSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_Common_SetDPParamValue(SAL_Context* ctx, float value);
[[nodiscard]] int32_t SAL_Common_GetDeviceSerialNumber(SAL_Context* ctx, char* text, size_t length);
[[nodiscard]] int32_t SAL_Common_GetDeviceVersion(SAL_Context* ctx, char* text, size_t length);
[[nodiscard]] int32_t SAL_Common_GetDeviceUserID(SAL_Context* ctx, char* text, size_t length);
// Packs up to four characters (the first in bits 24..31) and rewrites the
// word's flash sector with the rest of the sector kept.
[[nodiscard]] int32_t SAL_Common_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t length);
[[nodiscard]] int32_t SAL_PCIe_Common_GetDeviceConnectionStatus(SAL_Context* ctx, uint32_t* status);
[[nodiscard]] int32_t SAL_Common_SetBufferHeaderCheckEnabled(SAL_Context* ctx, uint32_t value);

// ---- the user-id word ----

// The word of a text: up to four characters, the first in bits 24..31.
[[nodiscard]] uint32_t SAL_Common_PackUserID(const char* text, size_t length);
// The text of a word: its bytes from the most significant down, up to the
// first 0 or 0xFF; out needs 5 bytes.
void SAL_Common_UnpackUserID(uint32_t word, char out[5]);

// ---- flash, 4 bytes at a time ----

[[nodiscard]] int32_t SAL_Common_Flash_Read32(SAL_Context* ctx, uint32_t address, uint32_t* value);
[[nodiscard]] int32_t SAL_Common_Flash_Write32(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_Common_Flash_EraseSector(SAL_Context* ctx, uint32_t address);

// ---- frame buffer (register 74) ----

[[nodiscard]] int32_t SAL_Common_GetFrameBufferType(SAL_Context* ctx, uint32_t* type);
[[nodiscard]] int32_t SAL_Common_GetFrameBufferSizeWord(SAL_Context* ctx, uint32_t* word);
// -1014 with no frame buffer on an interface type other than 1, 2 and 7.
[[nodiscard]] int32_t SAL_Common_GetFrameBufferSizeBytes(SAL_Context* ctx, float* bytes);
[[nodiscard]] int32_t SAL_Common_GetFrameBufferEnabled(SAL_Context* ctx, float* enabled);
[[nodiscard]] int32_t SAL_Common_SetFrameBufferEnabled(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_Common_FrameBufferControl(SAL_Context* ctx, uint32_t control, uint32_t size_word);
// Until bits 0 and 1 are both set; -10011 when the bound passes (op_timer,
// or 5000 ms when it is disarmed).
[[nodiscard]] int32_t Wait_FrameBufferInitialize(SAL_Context* ctx);
// As the wait; a time-out on a camera that tolerates a missing frame
// buffer switches it off and answers 0.
[[nodiscard]] int32_t Wait_FrameBufferInitializeAndTolerate(SAL_Context* ctx, uint32_t size_word);

// ---- probes of the X4G3 board ----

[[nodiscard]] int32_t SAL_ZL_X4G3_FF_SetProbeSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_ZL_X4G3_FF_GetProbeValue(SAL_Context* ctx, float* value);
[[nodiscard]] int32_t SAL_GetProbeValue(SAL_Context* ctx, float* value, uint32_t probe);

// ---- supply voltage drop compensation ----

// Runs the power sequence with the voltages of channels 1, 2, 4 and 8
// raised by the cable's voltage drop; skips (0) when the open voltage lies
// outside 10 % of the nominal channel-8 voltage.
[[nodiscard]] int32_t SAL_Common_X4G3_Adjustment_VoltageDropCompensation(SAL_Context* ctx,
                                                           const PowerStageStep* steps,
                                                           uint32_t size, float loaded_voltage,
                                                           float open_voltage, float current_2_4,
                                                           float current_1_8);
