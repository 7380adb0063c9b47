// Identity of legacy USB 3.0 cameras: the device-information record in the
// camera flash, the transport's ReadQlet and ReadQletString slots, the I2C
// requests and the user id kept in the I2C EEPROM.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// The device-information record at 0x50000.
constexpr uint32_t kUsb30DeviceInfoAddress = 0x50000;
constexpr uint32_t kUsb30DeviceInfoMinSize = 304;
constexpr uint32_t kUsb30InfoLegacySerial = 8;
constexpr uint32_t kUsb30InfoSerial = 12;
constexpr uint32_t kUsb30InfoHardware = 16;
constexpr uint32_t kUsb30InfoText = 24;
constexpr uint32_t kUsb30InfoTextSize = 256;
constexpr uint32_t kUsb30InfoWord286 = 286;
constexpr uint32_t kUsb30InfoPackedSerial = 292;
// The marker that precedes the sensor serial number in the text.
inline constexpr char kUsb30SensorSerialMarker[] = "CCD S/N:";

// ReadQlet ids beside those of w5api.h.
constexpr uint32_t kQletFpgaVersion = 10;
constexpr uint32_t kQletFirmwareVersion = 12;
constexpr uint32_t kQletMcuVersion = 13;
constexpr uint32_t kQletInfoWord = 14;

// The user id block of the I2C EEPROM.
constexpr uint8_t kUsb30EepromDevice = 0xA0;
constexpr uint16_t kUsb30UserIdRegister = 512;
constexpr uint16_t kUsb30EepromRegisterWidth = 2;
constexpr uint32_t kUsb30UserIdBlock = 64;
constexpr uint32_t kUsb30UserIdTag = 67549;
constexpr uint32_t kUsb30UserIdText = 8;
constexpr uint32_t kUsb30UserIdMax = 56;
constexpr uint32_t kUsb30UserIdOutput = 4096;
// Each byte written over I2C is given this long.
constexpr uint32_t kUsb30I2cWriteMsPerByte = 10;

extern "C" {

// Reads length bytes of the device-information record at offset: 0, or 21
// when the record's version or size is invalid.
[[nodiscard]] DWORD Read_ZK_InfoData(ZTDEVICEHANDLE* handle, uint32_t offset, void* out, uint32_t length);

// Transport slots ReadQlet and ReadQletString.
[[nodiscard]] DWORD ztReadQletUSB30(ZTDEVICEHANDLE* handle, DWORD id, DWORD* out);
[[nodiscard]] DWORD ztReadQletStringUSB30(ZTDEVICEHANDLE* handle, DWORD id, char* text, DWORD capacity);

// I2C requests with the device lock: 0, or 1 when the request failed.
[[nodiscard]] DWORD WriteI2C(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg, uint16_t width,
               const void* data, uint32_t length);
[[nodiscard]] DWORD ReadI2C(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg, uint16_t width, void* out,
              uint32_t length);

// Zeroes the output (capacity bytes, 4096 at most) and copies a stored user
// id into it: 1 when one is stored, else 0.
[[nodiscard]] int32_t ReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* text, uint32_t capacity);

}  // extern "C"
