// The ZV USB camera family's digital lines (selector, mode, format,
// inverter, source, status), the debounce filters of its input line and its
// device information and service features (user id, device id, firmware
// versions, device version, probes, device reset, device mode id).
//
// The family has five lines: line 0 is the input, lines 1 to 4 outputs.
// One LineSelector, LineMode, LineInverter and LineSource value is cached
// for the whole camera, not one per line. Line 1's source is register 3
// bits 0-2 (with bit 8 as the level of "off" and "on"), the sources of
// lines 2 to 4 are the 4-bit fields of register 7; the line levels are bits
// of register 4. Debounce times are written halved into registers 6 (rising
// edge) and 5 (falling edge), on cameras whose register 2 bit 14 says they
// have the filters.
//
// SAL_USB_ZV_Own_Fill_Handlers (SAL_USB_ZV.h) installs these handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- line source codes (the API's output modes) ----

inline constexpr uint32_t SAL_USB_ZV_LINE_COUNT = 5;
// Line 1 in register 3: the source code (bits 0-2) and the level of the
// "off" and "on" sources (bit 8); the inverters of line 1 (bit 3) and
// line 0 (bit 10).
inline constexpr uint32_t SAL_USB_ZV_LINE1_SOURCE_MASK = 0x7;
inline constexpr uint32_t SAL_USB_ZV_LINE1_LEVEL = 1u << 8;
inline constexpr uint32_t SAL_USB_ZV_LINE1_INVERTER = 1u << 3;
inline constexpr uint32_t SAL_USB_ZV_LINE0_INVERTER = 1u << 10;
// The device version record of the firmware flash.
inline constexpr uint32_t SAL_USB_ZV_VERSION_RECORD_ADDRESS = 0x50000;
inline constexpr uint32_t SAL_USB_ZV_VERSION_RECORD_SIZE = 432;
inline constexpr uint32_t SAL_USB_ZV_VERSION_WORD_OFFSET = 286;
// The user id: 16 bytes behind vendor requests 0xB5 (read) and 0xB4
// (write), value 0xA001, index 0x40.
inline constexpr uint16_t SAL_USB_ZV_USER_ID_READ = 0xB5;
inline constexpr uint16_t SAL_USB_ZV_USER_ID_WRITE = 0xB4;
inline constexpr uint16_t SAL_USB_ZV_USER_ID_VALUE = 0xA001;
inline constexpr uint16_t SAL_USB_ZV_USER_ID_INDEX = 0x40;
inline constexpr uint32_t SAL_USB_ZV_USER_ID_SIZE = 16;
// The camera's debounce step (the registers hold half the time).
inline constexpr uint32_t SAL_USB_ZV_DEBOUNCE_INC = 2;

// ---- lines ----

[[nodiscard]] int32_t SAL_USB_ZV_SetLineSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_SetLineMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_IsLineMode_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineMode(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineFormat(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_SetLineInverter(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineInverter(SAL_Context* ctx, uint32_t* value);
// A source the line does not take: -10003 before anything is written.
[[nodiscard]] int32_t SAL_USB_ZV_SetLineSource(SAL_Context* ctx, uint32_t value);
// A camera code without a source (line 1's code 5, a field of lines 2-4
// other than 8, 0, 2, 1) answers the cached LineSource.
[[nodiscard]] int32_t SAL_USB_ZV_GetLineSource(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineStatus(SAL_Context* ctx, uint32_t* value);

// ---- debounce of the input line ----

// 0 when register 2 bit 14 is set, -1003 when clear or without register
// access; a failed read answers its code.
[[nodiscard]] int32_t SAL_USB_ZV_CheckDebounce_Capability(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_SetLineDebounceTimeRisingEdge(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Min(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Inc(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_SetLineDebounceTimeFallingEdge(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Min(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Inc(SAL_Context* ctx, uint32_t* value);

// ---- device information and service ----
//
// The text getters end their text within the caller's length (cut when
// longer).

[[nodiscard]] int32_t SAL_USB_ZV_GetDeviceUserID(SAL_Context* ctx, char* buffer, size_t length);
// A text of more than 16 characters: -1021.
[[nodiscard]] int32_t SAL_USB_ZV_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t length);
// The USB device's 16-bit id as decimal text.
[[nodiscard]] int32_t SAL_USB_ZV_GetDeviceID(SAL_Context* ctx, char* buffer, size_t length);
// "%02x.%02x" of the word the DeviceFirmwareVersionSelector names: 0 the
// FPGA (unit 4, 1), 1 the USB controller (unit 1, 0xC0), 2 the
// microcontroller (unit 2, 5; from 0x300 on its version text's firmware
// major and minor), 3 unit 3, 0xFC0E.
[[nodiscard]] int32_t SAL_USB_ZV_GetDeviceFirmwareVersion(SAL_Context* ctx, char* buffer, size_t length);
[[nodiscard]] int32_t SAL_USB_ZV_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t value);
// "%04x" of the word at byte 286 of the firmware flash's 432-byte record at
// 0x50000.
[[nodiscard]] int32_t SAL_USB_ZV_GetDeviceVersion(SAL_Context* ctx, char* buffer, size_t length);
// The firmware flash context's Flash_Read.
[[nodiscard]] int32_t SAL_USB_ZV_Flash_Read32(SAL_Context* ctx, uint32_t address, uint8_t* buffer,
                                uint32_t count);
[[nodiscard]] int32_t SAL_USB_ZV_SetProbeSelector(SAL_Context* ctx, uint32_t value);
// Probes 12 to 16 from the camera status record (signed 16-bit × 0.001).
[[nodiscard]] int32_t SAL_USB_ZV_GetProbeValue(SAL_Context* ctx, float* value);
[[nodiscard]] int32_t SAL_USB_ZV_DeviceReset(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_IncrementDeviceModeID(SAL_Context* ctx);
