// The AR1820HS USB camera's digital lines, user outputs, timestamp counter,
// user header words and device information.
//
// All line and output state lives in the camera logic (unit 4): register 26
// selects the line (bits 0-3) and the user output (bits 12-15) that
// registers 27 (line inverter, mode, output source, status of all lines)
// and 29 (user output values, bits 0-15, and their write mask, bits 16-31)
// act on. Registers 14 and 15 are the timestamp counter (register 14 bit 2
// latches it), register 101 its reset control, registers 36 and 37 the
// user header word address and data, register 1 the firmware version word.
//
// Every register failure ends a handler with its code after the
// "Expected GC_ERR_SUCCESS" form; a null context answers -1009; a missing
// device-access SetReg or GetReg answers -1003.
//
// The text getters always leave a terminated text within the destination
// (a destination of 4 bytes receives "01." for the firmware word 0x0102).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"

// ---- FPGA registers (unit 4) of the lines, outputs, timestamps, headers ----

inline constexpr uint32_t SAL_AR1820HS_REG_SELECTOR = 26;  // bits 0-3 line, 12-15 user output
inline constexpr uint32_t SAL_AR1820HS_REG_LINE = 27;
inline constexpr uint32_t SAL_AR1820HS_REG_USER_OUTPUT = 29;
inline constexpr uint32_t SAL_AR1820HS_REG_TIMESTAMP_LOW = 14;  // bit 2 written: latch
inline constexpr uint32_t SAL_AR1820HS_REG_TIMESTAMP_HIGH = 15;
inline constexpr uint32_t SAL_AR1820HS_REG_TIMESTAMP_RESET = 101;
inline constexpr uint32_t SAL_AR1820HS_REG_USER_HEADER_ADDR = 36;
inline constexpr uint32_t SAL_AR1820HS_REG_USER_HEADER_DATA = 37;

// The user header word that carries ImageUserData.
inline constexpr uint32_t SAL_AR1820HS_HEADER_WORD_USER_DATA = 24;

// The device version record in the camera flash: 432 bytes at 0x50000, the
// version the 16-bit word at byte 286.
inline constexpr uint32_t SAL_AR1820HS_VERSION_RECORD_ADDRESS = 0x50000;
inline constexpr uint32_t SAL_AR1820HS_VERSION_RECORD_SIZE = 432;
inline constexpr uint32_t SAL_AR1820HS_VERSION_WORD_OFFSET = 286;

// ---- lines ----

[[nodiscard]] int32_t SAL_AR1820HS_SetLineSelector(SAL_Context* ctx, uint32_t line);
[[nodiscard]] int32_t SAL_AR1820HS_SetLineMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR1820HS_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR1820HS_GetLineMode(SAL_Context* ctx, uint32_t* mode);
[[nodiscard]] int32_t SAL_AR1820HS_SetLineInverter(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_GetLineInverter(SAL_Context* ctx, uint32_t* value);
// LineSource values 0, 1, 2, 4, 6, 11, 15, 20..31 and 100..107 map to the
// register codes 0, 1, 6, 4, 10, 2, 5, 12..23 and 24..31 (and back).
[[nodiscard]] int32_t SAL_AR1820HS_SetLineSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_AR1820HS_GetLineSource(SAL_Context* ctx, uint32_t* source);
[[nodiscard]] int32_t SAL_AR1820HS_GetLineStatus(SAL_Context* ctx, uint32_t* status);
[[nodiscard]] int32_t SAL_AR1820HS_GetLineStatusAll(SAL_Context* ctx, uint32_t* status);
[[nodiscard]] int32_t SAL_AR1820HS_GetLineFormat(SAL_Context* ctx, uint32_t* format);
// Through the slots: the line selected, its mode, source 0 and inverter 0.
[[nodiscard]] int32_t SAL_AR1820HS_InitializeLine(SAL_Context* ctx, uint32_t line, uint32_t mode);
// Lines 0, 1 and 2 as inputs.
[[nodiscard]] int32_t SAL_AR1820HS_InitializeAllCameraLines(SAL_Context* ctx);

// ---- user outputs ----

[[nodiscard]] int32_t SAL_AR1820HS_SetUserOutputSelector(SAL_Context* ctx, uint32_t output);
// The selected user output as register 26 holds it.
[[nodiscard]] int32_t SAL_AR1820HS_GetUserOutputSelectorLocal(SAL_Context* ctx, uint32_t* output);
[[nodiscard]] int32_t SAL_AR1820HS_SetUserOutputValueAll(SAL_Context* ctx, uint32_t values);
[[nodiscard]] int32_t SAL_AR1820HS_SetUserOutputValueAllMask(SAL_Context* ctx, uint32_t mask);
[[nodiscard]] int32_t SAL_AR1820HS_GetUserOutputValueAll(SAL_Context* ctx, uint32_t* values);
// Writes the selected output alone through a temporary mask, then restores
// the stored mask.
[[nodiscard]] int32_t SAL_AR1820HS_SetUserOutputValue(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_GetUserOutputValue(SAL_Context* ctx, uint32_t* value);

// ---- timestamps ----

// Sources 0 (none), 17, 20, 22, 28, 29 and 30 set a reset source code and
// the armed bit; 19 (software) resets the counter at once.
[[nodiscard]] int32_t SAL_AR1820HS_SetTimestampResetSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_AR1820HS_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetTimestampResetMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_TimestampReset(SAL_Context* ctx);
// Latches the counter, then reads its low and high words.
[[nodiscard]] int32_t SAL_AR1820HS_GetTimestamp(SAL_Context* ctx, uint64_t* value);

// ---- image header words ----

[[nodiscard]] int32_t SAL_AR1820HS_SetUserHeaderAddr(SAL_Context* ctx, uint32_t address);
[[nodiscard]] int32_t SAL_AR1820HS_SetUserHeaderDat(SAL_Context* ctx, uint32_t data);
[[nodiscard]] int32_t SAL_AR1820HS_SetImageUserData(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t value);

// ---- device information ----

[[nodiscard]] int32_t SAL_AR1820HS_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_AR1820HS_GetDeviceFirmwareVersion(SAL_Context* ctx, char* val, size_t size);
[[nodiscard]] int32_t SAL_AR1820HS_GetDeviceVersion(SAL_Context* ctx, char* val, size_t size);
// Four bytes of the camera flash through the flash context's Read.
[[nodiscard]] int32_t SAL_AR1820HS_Flash_Read32(SAL_Context* ctx, uint32_t address, uint32_t* value);
// Writes an empty text.
[[nodiscard]] int32_t SAL_AR1820HS_GetDeviceID(SAL_Context* ctx, char* val, size_t size);
[[nodiscard]] int32_t SAL_AR1820HS_GetDeviceUserID(SAL_Context* ctx, char* val, size_t size);
[[nodiscard]] int32_t SAL_AR1820HS_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t length);
