// Timing-generator memory access: the eight operations that form the TG
// address of one kind of target (the AFE word, the control byte, the
// register spaces, the byte-register and register-pair banks) and call the
// handle's TG-memory write or read on channel -1. Address parts are combined
// with OR, never added. Each answers the transport's result unchanged (0
// done) and validates nothing.
//
// `TGFtbl` holds the eight operations in the camera context; like the
// camera function table, its pointers are valid only in the process that
// stored them (the context's owner), which the privilege check of the
// callers ensures.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// TG addresses.
constexpr uint32_t kTgAfeAddress = 0xFD001C;
constexpr uint32_t kTgAfeWordSize = 5;
constexpr uint32_t kTgControlAddress = 0x830000;
constexpr uint32_t kTgRegisterSpace = 0xFF0000;
constexpr uint32_t kTgUpperRegisterSpace = 0xFF8000;
constexpr uint32_t kTgByteBankSpace = 0x800000;
constexpr uint32_t kTgPairBankSpace = 0xC00000;
constexpr uint32_t kTgBankShift = 16;
// The TG status block: 20 bytes at register 0x24; the low four bits of its
// first byte count the mode programs waiting (15: the queue is full).
constexpr uint32_t kTgStatusRegister = 0x24;
constexpr uint32_t kTgStatusSize = 20;

using TgWriteAfeFn = int32_t (*)(ZTDEVICEHANDLE* handle, const uint8_t* data);
using TgWriteCtrlFn = int32_t (*)(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t value);
using TgReadRegisterFn = int32_t (*)(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length,
                                     void* buffer);
using TgWriteRegisterFn = int32_t (*)(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length,
                                      const void* data);
using TgWriteBankFn = int32_t (*)(ZTDEVICEHANDLE* handle, uint32_t bank, uint32_t address,
                                  uint32_t length, const void* data);

// The eight slots, in their order.
struct TGFtbl {
  TgWriteAfeFn WriteAFE;                 // 0
  TgWriteCtrlFn WriteCtrlBit;            // 1
  TgWriteCtrlFn WriteCtrlField;          // 2
  TgReadRegisterFn ReadRegister;         // 3
  TgWriteRegisterFn WriteRegister;       // 4
  TgWriteRegisterFn WriteRegisterHigh;   // 5
  TgWriteBankFn WriteRegBytes;           // 6
  TgWriteBankFn WriteRegPairs;           // 7
};
static_assert(sizeof(TGFtbl) == 8 * sizeof(void*));

// The camera's table (null without a camera).
TGFtbl* tgFtblOf(_CAMERA* camera);
// Stores the eight operations into the camera's table, in slot order.
void tgStoreFtbl(_CAMERA* camera);

extern "C" {

[[nodiscard]] int32_t tg_WriteAFE(ZTDEVICEHANDLE* handle, const uint8_t* data);
[[nodiscard]] int32_t tg_WriteCtrlBit(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t bit);
[[nodiscard]] int32_t tg_WriteCtrlField(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t value);
[[nodiscard]] int32_t tg_ReadRegister(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, void* buffer);
[[nodiscard]] int32_t tg_WriteRegister(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length,
                         const void* data);
[[nodiscard]] int32_t tg_WriteRegisterHigh(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length,
                             const void* data);
[[nodiscard]] int32_t tg_WriteRegBytes(ZTDEVICEHANDLE* handle, uint32_t bank, uint32_t address, uint32_t length,
                         const void* data);
[[nodiscard]] int32_t tg_WriteRegPairs(ZTDEVICEHANDLE* handle, uint32_t bank, uint32_t address, uint32_t length,
                         const void* data);
// Returns 0 and changes nothing.
[[nodiscard]] int32_t tg_NullHook(ZTDEVICEHANDLE* handle, _CAMERA* camera);

}  // extern "C"
