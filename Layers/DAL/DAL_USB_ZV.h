// Back end of the family ZV USB cameras, on top of the generic USB back end:
// the camera microcontroller reached through mailbox blocks of request 145
// (a message of up to 996 bytes in one block, or in two when it does not fit
// one block of 420 bytes on a slower link, 932 on SuperSpeed), and the
// 16-bit FPGA registers through requests 227 (write), 228 and 231 (read).
//
// Every microcontroller exchange holds the microcontroller resource lock for
// its request and its whole answer; each block holds the USB communication
// mutex only for its own exchange. FPGA register reads take the same
// resource lock around their two requests.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "API/kvGenTL/common/GenTL_types.h"
#include "Layers/DAL/DAL_Context.h"

constexpr uint16_t USB_ZV_MAILBOX_REQUEST = 145;
constexpr uint16_t USB_ZV_FPGA_WRITE_REQUEST = 227;
constexpr uint16_t USB_ZV_FPGA_SELECT_REQUEST = 228;
constexpr uint16_t USB_ZV_FPGA_READ_REQUEST = 231;
constexpr uint32_t USB_ZV_BLOCK_SUPERSPEED = 932;
constexpr uint32_t USB_ZV_BLOCK_SLOW = 420;
constexpr uint32_t USB_ZV_MAX_MESSAGE = 996;
constexpr uint32_t USB_ZV_PIECE = 768;
constexpr uint32_t USB_ZV_SCRATCH = 32768;
constexpr uint32_t USB_ZV_BLOCK_HEADER = 6;

// Mailbox block header fields.
constexpr uint16_t USB_ZV_DIR_TO_MCU = 0;
constexpr uint16_t USB_ZV_DIR_FROM_MCU = 1;
constexpr uint16_t USB_ZV_PART_WHOLE = 3;
constexpr uint16_t USB_ZV_PART_FIRST = 1;
constexpr uint16_t USB_ZV_PART_SECOND = 2;

// One mailbox message (direction 0 write of data, 1 read into answer);
// received counts the answer bytes.
[[nodiscard]] GC_ERROR USB_ZV_SendCommand(DAL_Context* ctx, uint32_t direction, const void* data,
                            uint32_t length, void* answer, uint32_t capacity, uint32_t* received);
// One microcontroller command and its answer (at most capacity bytes), under
// the resource lock. Answers -1014 when the device is gone, -1011 when every
// attempt timed out, -1016 when the camera still sends full pieces after the
// answer capacity is used up. When answered is given it receives the number
// of answer bytes that came.
[[nodiscard]] GC_ERROR USB_ZV_TxRx(DAL_Context* ctx, const void* frame, void* answer, uint32_t frame_length,
                     uint32_t capacity, uint32_t retries, uint32_t* answered = nullptr);
// USB_ZV_TxRx for an answer of exactly capacity bytes: a shorter answer is
// -1010 and the answer buffer is left as it was.
[[nodiscard]] GC_ERROR USB_ZV_TxRxWhole(DAL_Context* ctx, const void* frame, void* answer,
                          uint32_t frame_length, uint32_t capacity, uint32_t retries);
// The data mailbox's transfers; the caller holds the resource lock.
[[nodiscard]] GC_ERROR USB_ZV_MailboxWrite(DAL_Context* ctx, const void* data, uint32_t length,
                             uint32_t retries);
[[nodiscard]] GC_ERROR USB_ZV_MailboxRead(DAL_Context* ctx, void* data, uint32_t capacity, uint32_t retries);

[[nodiscard]] GC_ERROR USB_ZV_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR USB_ZV_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value);

// The leader template: read until two reads agree (byte 8 may differ, and
// then bytes 9 to 15 are not compared) and it starts with "U3VL".
[[nodiscard]] GC_ERROR USB_ZV_ReadLDR(DAL_Context* ctx, void* destination);
[[nodiscard]] GC_ERROR USB_ZV_GP_ReadLDR(DAL_Context* ctx, void* destination);
// Whether two template reads count as equal.
[[nodiscard]] bool USB_ZV_LeadersAgree(const uint8_t* a, const uint8_t* b);

// ---- microcontroller commands ----

[[nodiscard]] GC_ERROR USB_ZV_ReadMcuStatusWord(DAL_Context* ctx, uint16_t* value);
[[nodiscard]] GC_ERROR USB_ZV_ReadMcuWord(DAL_Context* ctx, uint8_t command, uint16_t* value);
[[nodiscard]] GC_ERROR USB_ZV_SetMcuTriggerMode(DAL_Context* ctx, uint32_t on);
[[nodiscard]] GC_ERROR USB_ZV_SetMcuBandwidth(DAL_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR USB_ZV_McuInitialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_ZV_WriteMcuMemory(DAL_Context* ctx, uint16_t address, uint16_t length,
                               const void* data, uint8_t flag_byte);
[[nodiscard]] GC_ERROR USB_ZV_ReadCameraStatus(DAL_Context* ctx, void* destination);  // 44 bytes
[[nodiscard]] GC_ERROR USB_ZV_SetTecTargetTemperature(DAL_Context* ctx, float degrees);
[[nodiscard]] GC_ERROR USB_ZV_SetTecMode(DAL_Context* ctx, uint32_t mode);
[[nodiscard]] GC_ERROR USB_ZV_GetFanOverheat(DAL_Context* ctx, uint32_t* overheat);
[[nodiscard]] GC_ERROR USB_ZV_SetFanRPM(DAL_Context* ctx, uint32_t rpm);

// ---- camera state ----

[[nodiscard]] GC_ERROR USB_ZV_GetIsReady(DAL_Context* ctx, uint32_t report);
[[nodiscard]] GC_ERROR USB_ZV_SetPing(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_ZV_UpdateLeaderInFPGA(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_ZV_UpdatePayloadSize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_ZV_WriteOffset(DAL_Context* ctx, uint32_t index, uint32_t value);
[[nodiscard]] GC_ERROR USB_ZV_SetRowCorrection(DAL_Context* ctx, uint32_t on);
[[nodiscard]] GC_ERROR USB_ZV_SetColumnCorrection(DAL_Context* ctx, uint32_t on);
[[nodiscard]] GC_ERROR USB_ZV_GetRowCorrection(DAL_Context* ctx, uint32_t* on);
[[nodiscard]] GC_ERROR USB_ZV_GetColumnCorrection(DAL_Context* ctx, uint32_t* on);
// The GenICam pixel format of a leader's format code.
[[nodiscard]] uint32_t USB_ZV_PixelFormat(const DAL_Context* ctx, uint32_t format_code);

// ---- table slots ----

void DAL_USB_ZV_Fill_Handlers(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_ZV_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR USB_ZV_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                              int32_t* piType, void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR USB_ZV_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                           uint64_t iNumToAcquire);
[[nodiscard]] GC_ERROR USB_ZV_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags);
[[nodiscard]] GC_ERROR USB_ZV_CheckTimeout(DAL_Context* ctx);
// Slot 24: the generic wait; when the blocks of a frame stopped matching the
// layout (one lost on the way) the camera's stream is restarted at once, as
// after a stall, and the cut frame counts as incomplete.
[[nodiscard]] GC_ERROR USB_ZV_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
