// Timing-generator memory access (see the header).
#include "legacy/tgAccess.h"

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztFamilyContext.h"

namespace {

// Every operation addresses the transport on this channel.
constexpr int32_t kTgChannel = -1;

[[nodiscard]] int32_t Write(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, const void* data) {
  return static_cast<int32_t>(
      handle->transport.WriteTGMemory(handle, kTgChannel, address, length, data));
}

// The control byte is built in a 32-bit word; only its low eight bits are
// sent, so a bit index counts below 128 and a field index below 8.
[[nodiscard]] int32_t WriteControl(ZTDEVICEHANDLE* handle, uint32_t word) {
  const uint8_t byte = static_cast<uint8_t>(word);
  return Write(handle, kTgControlAddress, 1, &byte);
}

}  // namespace

TGFtbl* tgFtblOf(_CAMERA* camera) {
  return camera != nullptr ? ztctx::tg_ftbl(camera) : nullptr;
}

void tgStoreFtbl(_CAMERA* camera) {
  TGFtbl* table = tgFtblOf(camera);
  if (table == nullptr) return;
  table->WriteAFE = tg_WriteAFE;
  table->WriteCtrlBit = tg_WriteCtrlBit;
  table->WriteCtrlField = tg_WriteCtrlField;
  table->ReadRegister = tg_ReadRegister;
  table->WriteRegister = tg_WriteRegister;
  table->WriteRegisterHigh = tg_WriteRegisterHigh;
  table->WriteRegBytes = tg_WriteRegBytes;
  table->WriteRegPairs = tg_WriteRegPairs;
}

extern "C" {

int32_t tg_WriteAFE(ZTDEVICEHANDLE* handle, const uint8_t* data) {
  return Write(handle, kTgAfeAddress, kTgAfeWordSize, data);
}

int32_t tg_WriteCtrlBit(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t bit) {
  return WriteControl(handle, (bit & 1u) << 7 | index);
}

int32_t tg_WriteCtrlField(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t value) {
  return WriteControl(handle, (index * 32 + 16) | (value & 15u));
}

int32_t tg_ReadRegister(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, void* buffer) {
  return static_cast<int32_t>(handle->transport.ReadTGMemory(
      handle, kTgChannel, kTgRegisterSpace | address, length, buffer));
}

int32_t tg_WriteRegister(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length,
                         const void* data) {
  return Write(handle, kTgRegisterSpace | address, length, data);
}

int32_t tg_WriteRegisterHigh(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length,
                             const void* data) {
  return Write(handle, kTgUpperRegisterSpace | address, length, data);
}

// A bank or address wider than its field is ORed in as it is, unmasked.
int32_t tg_WriteRegBytes(ZTDEVICEHANDLE* handle, uint32_t bank, uint32_t address, uint32_t length,
                         const void* data) {
  return Write(handle, kTgByteBankSpace | bank << kTgBankShift | address, length, data);
}

int32_t tg_WriteRegPairs(ZTDEVICEHANDLE* handle, uint32_t bank, uint32_t address, uint32_t length,
                         const void* data) {
  return Write(handle, kTgPairBankSpace | bank << kTgBankShift | address, length, data);
}

int32_t tg_NullHook(ZTDEVICEHANDLE*, _CAMERA*) { return KV_OK; }

}  // extern "C"
