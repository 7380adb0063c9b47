// The camera microcontroller's data mailbox and the per-device resource lock
// that keeps one request and its answer together.
//
// The mailbox is four camera registers (unit 4): 121 the pointer, 122 the
// data words (little-endian), 123 the request control (bit 15 pending, the
// posted length below) and 124 the answer status (bit 15 ready, bits 0-9 the
// answer length). Cameras of interface type 5 carry the same frames in the
// family ZV mailbox blocks instead.
//
// SL_SetDataMailBox and SL_GetDataMailBox take no lock: the caller holds the
// resource lock around the pair. Every other request here takes it itself.
// The lock is recursive, so a holder may call them.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"

// Mailbox registers.
constexpr uint32_t SL_MB_REG_POINTER = 121;
constexpr uint32_t SL_MB_REG_DATA = 122;
constexpr uint32_t SL_MB_REG_REQUEST = 123;
constexpr uint32_t SL_MB_REG_ANSWER = 124;
constexpr uint32_t SL_MB_PENDING = 0x8000;
constexpr uint32_t SL_MB_LENGTH_MASK = 0x3FF;

constexpr uint32_t SL_MB_FRAME_SIZE = 768;   // request frame area
constexpr uint32_t SL_MB_HEADER_SIZE = 8;
constexpr uint32_t SL_MB_MAX_DATA = 760;     // data bytes of one request
constexpr uint32_t SL_RESOURCE_LOCK_TIMEOUT_MS = 5000;
constexpr uint32_t SL_MB_REQUEST_POLLS = 1000;
constexpr uint32_t SL_MB_REQUEST_POLL_MS = 3;
constexpr uint32_t SL_MB_ANSWER_POLLS = 100;
constexpr uint32_t SL_MB_ZV_RETRIES = 1000;
constexpr uint32_t SL_LEADER_SIZE = 128;
constexpr uint32_t SL_LEADER_MAGIC_TRIES = 10;
constexpr uint32_t SL_LEADER_MAGIC_SLEEP_MS = 10;
constexpr uint32_t SL_INTERFACE_TYPE_ZV = 5;

// Microcontroller commands of the mailbox.
constexpr uint8_t SL_CMD_PAGE_READ = 0xE0;
constexpr uint8_t SL_CMD_LEADER_READ = 0xE9;
constexpr uint8_t SL_CMD_HEADER_READ = 0xEB;
constexpr uint8_t SL_CMD_PAGE_WRITE = 0xEC;
constexpr uint8_t SL_CMD_LOOPBACK = 0xEE;
constexpr uint8_t SL_CMD_RAM_READ = 0xF3;
constexpr uint8_t SL_CMD_XRAM_READ = 0xF5;
constexpr uint8_t SL_CMD_VERSION_TEXT = 0xFD;
constexpr uint8_t SL_PAGE_WRITE_FLAG = 0x81;

// Unit values.
constexpr uint32_t SL_XR_TEC_TP = 256;
constexpr uint32_t SL_XR_FAN_TP = 257;
constexpr uint32_t SL_XR_FAN_OVH = 258;
constexpr uint32_t SL_R_AuxFLG = 512;
constexpr uint32_t SL_UNIT_SELF_TEST = 1024;

// Flag bits of SL_SetDataMailBox and SL_GetDataMailBox.
constexpr uint32_t SL_MB_FLAG_POINTER = 1;  // write the pointer register first
constexpr uint32_t SL_MB_FLAG_CONTROL = 2;  // post the request / release the answer
constexpr uint32_t SL_MB_FLAGS_BOTH = 3;

// Builds a request header in the first 8 bytes of frame.
void SL_BuildMailboxHeader(uint8_t* frame, uint8_t command, uint8_t flag_byte, uint16_t length,
                           uint16_t address);

// 1 when the lock is held, 0 when not.
[[nodiscard]] int32_t SL_LockResourceAccess(DAL_Context* ctx);
[[nodiscard]] int32_t SL_unLockResourceAccess(DAL_Context* ctx);

[[nodiscard]] GC_ERROR SL_SetDataMailBox(DAL_Context* ctx, uint32_t flags, const void* frame, uint32_t length,
                           uint32_t posted);
[[nodiscard]] GC_ERROR SL_GetDataMailBox(DAL_Context* ctx, uint32_t flags, void* destination,
                           uint32_t capacity);
[[nodiscard]] GC_ERROR SL_SetDataMailBox_Data(DAL_Context* ctx, const void* frame, uint32_t length);
[[nodiscard]] GC_ERROR SL_WriteDataMailBox(DAL_Context* ctx, const void* frame, uint32_t length);

[[nodiscard]] GC_ERROR SL_ReadRAM(DAL_Context* ctx, uint32_t address, void* destination, uint32_t length);
[[nodiscard]] GC_ERROR SL_ReadXRAM(DAL_Context* ctx, uint32_t address, void* destination, uint32_t length);
[[nodiscard]] GC_ERROR SL_ReadLeader(DAL_Context* ctx, uint32_t address, void* destination, uint32_t length);
// destination: 128 bytes, or null.
[[nodiscard]] GC_ERROR SL_ReadLeaderMagic(DAL_Context* ctx, void* destination);

[[nodiscard]] GC_ERROR USB_MailBoxTest(DAL_Context* ctx, const void* source, void* destination, uint32_t n);

[[nodiscard]] GC_ERROR SL_SetUnitValue(DAL_Context* ctx, uint32_t unit);
[[nodiscard]] GC_ERROR SL_GetUnitValue(DAL_Context* ctx, uint32_t unit, uint32_t* value);

// Whether the model's unit values come from the listed USB models' layout.
[[nodiscard]] bool SL_IsUnitValueUsbModel(const DAL_Context* ctx);
