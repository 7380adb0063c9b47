// The register adapter of the legacy sensor object (see the header).
#include "USB30/transport/Usb30RegisterAdapter.h"

#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/tgAccess.h"

namespace {

// Code 2 is kept for sensor types without register access; bad arguments and failed requests share
// code 3, even when the sensor pointer is null.
constexpr int32_t kDone = 0;
constexpr int32_t kInvalidSensor = 2;
constexpr int32_t kTransferFailed = 3;

// Stores the low byte first on any host, which is the order that both the burst unit and the
// packet header expect.
void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// The sensor's handle when it can reach TG memory (null otherwise).
ZTDEVICEHANDLE* TgHandle(SAL_w5API_Sensor* sensor) {
  if (sensor == nullptr || sensor->handle == nullptr || sensor->handle == kZtInvalidHandle) {
    return nullptr;
  }
  // The transport table can only be read once the handle has passed the checks above. A transport
  // without the write slot is treated like a missing handle.
  return sensor->handle->transport.WriteTGMemory != nullptr ? sensor->handle : nullptr;
}

// Folds every non-zero result into 3, so the particular error of a TG operation does not reach the
// caller.
[[nodiscard]] int32_t Result(int32_t tg_result) { return tg_result == 0 ? kDone : kTransferFailed; }

}  // namespace

extern "C" {

int32_t SAL_GetFPGARegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t* value) {
  if (sensor == nullptr || value == nullptr) return kTransferFailed;
  uint8_t bytes[2] = {};
  // The handle is not checked here because ReadMemoryUSB30 refuses unusable ones. On failure the
  // caller's value keeps its old content.
  if (ReadMemoryUSB30(sensor->handle, reg, bytes, 2, kUsb30UnitFpga, 0) != 0) {
    return kTransferFailed;
  }
  *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return kDone;
}

int32_t SAL_SetSensorRegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t value) {
  if (sensor == nullptr) return kTransferFailed;
  const uint32_t format = SAL_SensorRegisterFormat(sensor->sal_type);
  if (format == kSalNoSensorAccess) return kInvalidSensor;
  // Formats 1 and 3 have 8-bit values, so only the low byte is sent: 0x1234 writes 0x34.
  const uint32_t length = format == 1 || format == 3 ? 1 : 2;
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  // This is the plain write, which leaves the gate register alone; only WriteMemoryUSB30Ex clears
  // it first.
  return WriteMemoryUSB30(sensor->handle, reg, bytes, length, kUsb30UnitSensor, format) == 0
             ? kDone
             : kTransferFailed;
}

int32_t SAL_GetSensorRegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t* value) {
  if (sensor == nullptr || value == nullptr) return kTransferFailed;
  const uint32_t format = SAL_SensorRegisterFormat(sensor->sal_type);
  if (format == kSalNoSensorAccess) return kInvalidSensor;
  // The length must follow the format, because the high byte is used only when two bytes were
  // asked for. With an 8-bit format the result's upper half is 0.
  const uint32_t length = format == 1 || format == 3 ? 1 : 2;
  uint8_t bytes[2] = {};
  if (ReadMemoryUSB30(sensor->handle, reg, bytes, length, kUsb30UnitSensor, format) != 0) {
    return kTransferFailed;
  }
  *value = static_cast<uint16_t>(bytes[0] | (length == 2 ? bytes[1] << 8 : 0));
  return kDone;
}

int32_t SAL_SetSensorRegisterBlock(SAL_w5API_Sensor* sensor, uint32_t reg,
                                   const uint16_t* words, uint32_t count) {
  // The checks come before the copy because count bounds the local buffer. A null words pointer is
  // allowed only with a count of 0.
  if (sensor == nullptr || reg > 127 || count > kSalRegisterBlockMaxWords ||
      (count != 0 && words == nullptr)) {
    return kTransferFailed;
  }
  uint8_t bytes[2 * kSalRegisterBlockMaxWords] = {};
  for (uint32_t i = 0; i < count; ++i) Put16(bytes + 2 * i, words[i]);
  // The extra one is the address byte, which the burst unit counts in its length: three words give
  // 7. A count of 0 gives 1, so the address is sent alone.
  return WriteMemoryUSB30(sensor->handle, reg, bytes, 2 * count + 1, kUsb30UnitFpgaBurst, 0) == 0
             ? kDone
             : kTransferFailed;
}

int32_t SAL_FX3_MCU_Transfer(SAL_w5API_Sensor* sensor, uint16_t command, void* reply,
                             uint32_t reply_size, void* header, uint32_t header_size) {
  // The buffer must have room for the header words, since the caller's own bytes are overwritten
  // below. Parameters belong from offset 10 onwards.
  if (sensor == nullptr || header == nullptr || header_size < 2 * kSalMcuHeaderWords) {
    return kTransferFailed;
  }
  auto* packet = static_cast<uint8_t*>(header);
  Put16(packet, FX3_MCU_PREFIX);
  // The length field covers the whole packet, header and parameters together: a header with one
  // parameter word gives 12.
  Put16(packet + 2, static_cast<uint16_t>(header_size));
  Put16(packet + 4, 0);
  Put16(packet + 6, command);
  Put16(packet + 8, 0);
  // The answer is the caller's to judge; only a failed request is reported.
  return u3VrReqBulkBid(sensor->handle, kVrFx3Packet, 0, 0, packet, header_size, reply,
                        reply_size, nullptr, 1) == 0
             ? kDone
             : kTransferFailed;
}

// The TG writers go through the TG access operations, which form the TG
// addresses; any failure of theirs is 3.
int32_t SAL_WriteTGRegBytes(SAL_w5API_Sensor* sensor, uint32_t space, uint32_t address,
                            const void* data, uint32_t len) {
  // One check covers a null sensor, an unusable handle and a missing write slot, so the TG
  // operation is only called with a handle that has the slot.
  ZTDEVICEHANDLE* handle = TgHandle(sensor);
  if (handle == nullptr) return kTransferFailed;
  return Result(tg_WriteRegBytes(handle, space, address, len, data));
}

int32_t SAL_WriteTGRegPairs(SAL_w5API_Sensor* sensor, uint32_t space, uint32_t address,
                            const void* data, uint32_t len) {
  // Takes the same arguments as the byte writer but goes to the pair operation, so the two are not
  // interchangeable.
  ZTDEVICEHANDLE* handle = TgHandle(sensor);
  if (handle == nullptr) return kTransferFailed;
  return Result(tg_WriteRegPairs(handle, space, address, len, data));
}

int32_t SAL_SetTGCtrlBit(SAL_w5API_Sensor* sensor, uint32_t bit, uint32_t value) {
  ZTDEVICEHANDLE* handle = TgHandle(sensor);
  if (handle == nullptr) return kTransferFailed;
  // The bit number and value are passed on as given; this layer only checks the handle and folds
  // the result.
  return Result(tg_WriteCtrlBit(handle, bit, value));
}

int32_t SAL_SetTGCtrlField(SAL_w5API_Sensor* sensor, uint32_t field, uint32_t value) {
  ZTDEVICEHANDLE* handle = TgHandle(sensor);
  if (handle == nullptr) return kTransferFailed;
  return Result(tg_WriteCtrlField(handle, field, value));
}

}  // extern "C"
