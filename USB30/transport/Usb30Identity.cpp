// Identity of legacy USB 3.0 cameras (see the header).
#include "USB30/transport/Usb30Identity.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/kv_log.h"
#include "platform/serial_number.h"

namespace {

// Each byte is widened before its shift, so a high byte of 0x80 or more never lands in the sign
// bit of an int. Bytes 78 56 34 12 give 0x12345678, whatever the alignment of the pointer or the
// byte order of the host.
[[nodiscard]] uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Answers the memory layer's own result. The callers here test it only for zero and put their own
// code, or a zero field, in its place.
[[nodiscard]] DWORD ReadFlash(ZTDEVICEHANDLE* handle, uint32_t address, void* out, uint32_t length) {
  return ReadMemoryUSB30(handle, address, out, length, kUsb30UnitFlash, 0);
}

// The record's version and size; zeros (an invalid record) when unreadable.
struct InfoHeader {
  uint32_t version = 0;
  uint32_t size = 0;
  // A version left at 0 by a failed read falls outside 1 to 3, so an unreadable record needs no
  // flag of its own.
  [[nodiscard]] bool valid() const {
    return version >= 1 && version <= 3 && size >= kUsb30DeviceInfoMinSize;
  }
};

// The two words are read separately and fail separately: a lost one leaves only its own zero,
// which then shows as V 0 or S 0 in the callers' error logs.
InfoHeader ReadInfoHeader(ZTDEVICEHANDLE* handle) {
  uint8_t bytes[4] = {};
  InfoHeader header;
  if (ReadFlash(handle, kUsb30DeviceInfoAddress, bytes, 4) == 0) header.version = Le32(bytes);
  std::memset(bytes, 0, sizeof bytes);
  if (ReadFlash(handle, kUsb30DeviceInfoAddress + 4, bytes, 4) == 0) header.size = Le32(bytes);
  return header;
}

// A 32-bit field of a valid record, for the ids that check the record
// themselves; 21 with the id's message otherwise.
[[nodiscard]] DWORD InfoWord(ZTDEVICEHANDLE* handle, uint32_t offset, const char* name, DWORD* out) {
  // Nothing is cached: each id reads the header again before its own field, three flash reads in
  // all. On every failure *out keeps its old value.
  const InfoHeader header = ReadInfoHeader(handle);
  if (!header.valid()) {
    KV_LOG(KV_DL_ERROR, "%s Device info corrupted or missing V %d S %d\n", name,
           static_cast<int>(header.version), static_cast<int>(header.size));
    return 21;
  }
  uint8_t bytes[4] = {};
  // A value that cannot be read answers no value, as a missing record does.
  if (ReadFlash(handle, kUsb30DeviceInfoAddress + offset, bytes, 4) != 0) return 21;
  *out = Le32(bytes);
  return 0;
}

// FPGA register 1 as two bytes, as read.
[[nodiscard]] bool ReadFpgaVersion(ZTDEVICEHANDLE* handle, uint8_t bytes[2]) {
  return ReadMemoryUSB30(handle, 1, bytes, 2, kUsb30UnitFpga, 0) == 0;
}

// Needs a valid handle and a non-null out, both checked by ztReadQletUSB30. The failure code tells
// the source: 2 for the FPGA register, 7 for the MCU command, 21 for the device info record, 12
// for an unknown id. *out is written only on success.
[[nodiscard]] DWORD ReadQlet(ZTDEVICEHANDLE* handle, DWORD id, DWORD* out) {
  switch (id) {
    // The low byte comes first and the version fills the upper half: bytes 34 12 give 0x12340000.
    case kQletFpgaVersion: {
      uint8_t bytes[2] = {};
      if (!ReadFpgaVersion(handle, bytes)) return 2;
      *out = static_cast<DWORD>(bytes[0] | bytes[1] << 8) << 16;
      return 0;
    }
    // Taken from the device structure without a request, major number in the top byte: 4.34 gives
    // 0x04220000.
    case kQletFirmwareVersion:
      *out = static_cast<DWORD>(handle->device->firmware_version[1]) << 24 |
             static_cast<DWORD>(handle->device->firmware_version[0]) << 16;
      return 0;
    // The version is the two bytes from answer byte 8, low byte first, moved to the upper half as
    // for the FPGA version.
    case kQletMcuVersion: {
      uint8_t packet[kFx3McuShortPacket] = {};
      uint8_t answer[kFx3McuAnswerSize] = {};
      if (SAL_FX3_MCU_SendCommand(handle, kFx3McuVersion, answer, sizeof answer, packet,
                                  sizeof packet) != 0) {
        return 7;
      }
      *out = static_cast<DWORD>(answer[8] | answer[9] << 8) << 16;
      return 0;
    }
    // Replaces only the lower 16 bits, so the caller must set *out beforehand: 0xAAAA0000 with
    // bytes 34 12 becomes 0xAAAA1234.
    case kQletInfoWord: {
      uint8_t bytes[2] = {};
      const DWORD r = Read_ZK_InfoData(handle, kUsb30InfoWord286, bytes, 2);
      if (r == 0) *out = (*out & 0xFFFF0000u) | static_cast<DWORD>(bytes[0] | bytes[1] << 8);
      return r;
    }
    case ZT40_OFFSET_MODEL: {
      uint8_t bytes[4] = {};
      const DWORD r = Read_ZK_InfoData(handle, kUsb30InfoLegacySerial, bytes, 4);
      if (r == 0) *out = Le32(bytes);
      return r;
    }
    // Same register as kQletFpgaVersion but another layout, one byte in each half: bytes 34 12
    // give 0x00120034 here, not 0x12340000.
    case ZT40_OFFSET_FWVER: {
      uint8_t bytes[2] = {};
      if (!ReadFpgaVersion(handle, bytes)) return 2;
      *out = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 16;
      return 0;
    }
    case ZT40_OFFSET_SERN: {
      const DWORD r = InfoWord(handle, kUsb30InfoSerial, "ZT40_OFFSET_SERN", out);
      if (r == 0) KV_LOG(KV_DL_TRACE, "SN %08X\n", static_cast<unsigned>(*out));
      return r;
    }
    case ZT40_OFFSET_HWN2: {
      const DWORD r = InfoWord(handle, kUsb30InfoHardware, "ZT40_OFFSET_HWN2", out);
      if (r == 0) KV_LOG(KV_DL_TRACE, "HWN %08X\n", static_cast<unsigned>(*out));
      return r;
    }
    case ZT40_OFFSET_CHUNK:
      *out = handle->device->usb2_link != 0 ? 512 : 1024;
      return 0;
    default:
      return 12;
  }
}

// The sensor serial number: the text after the marker, up to its first
// comma, or without its last character when there is none.
[[nodiscard]] DWORD ReadSensorSerial(ZTDEVICEHANDLE* handle, char* text, DWORD capacity) {
  // One byte more than the field, so that the text always ends.
  char field[kUsb30InfoTextSize + 1] = {};
  const DWORD r = Read_ZK_InfoData(handle, kUsb30InfoText, field, kUsb30InfoTextSize);
  if (r != 0) return r;
  const char* marker = std::strstr(field, kUsb30SensorSerialMarker);
  // A missing marker still answers 0 and leaves the text untouched.
  if (marker == nullptr) return r;
  const char* rest = marker + std::strlen(kUsb30SensorSerialMarker);
  const size_t whole = std::strlen(rest);
  // The capacity is held against everything after the marker, not just the number: for "123,abcd"
  // it must be at least 8, though 3 characters are copied.
  if (capacity < whole) return 58;
  const char* comma = std::strchr(rest, ',');
  // Without a comma "1234;" yields "1234". The test for an empty rest keeps the unsigned length
  // from wrapping below zero.
  const size_t n = comma != nullptr ? static_cast<size_t>(comma - rest) : (whole > 0 ? whole - 1 : 0);
  // No terminating zero is added, so a caller that wants a C string clears the buffer first.
  if (n > 0 && text != nullptr) std::memcpy(text, rest, n);
  return r;
}

[[nodiscard]] DWORD ReadExtendedSerial(ZTDEVICEHANDLE* handle, char* text, DWORD capacity) {
  const InfoHeader header = ReadInfoHeader(handle);
  if (!header.valid()) {
    KV_LOG(KV_DL_ERROR, "ZT40_OFFSET_SERN_EXT Device info corrupted or missing V %d S %d\n",
           static_cast<int>(header.version), static_cast<int>(header.size));
    return 21;
  }
  uint8_t packed[8] = {};
  // A number that cannot be read answers no value, as a missing record does.
  if (ReadFlash(handle, kUsb30DeviceInfoAddress + kUsb30InfoPackedSerial, packed, sizeof packed) !=
      0) {
    return 21;
  }
  // Tested after the reads, so a call without a buffer still tells whether the record and the
  // number can be read.
  if (text == nullptr || capacity == 0) return 0;
  // A number that fails its check is not an error: the caller gets 0 and an empty text, unlike the
  // 21 for an unreadable one.
  if (SerialNumberCheck(packed) != kSerialNumberOk) {
    std::memset(text, 0, capacity);
    return 0;
  }
  char serial[kSerialNumberTextSize] = {};
  // The number passed its check just above, so every field converts.
  (void)SerialNumberToText(packed, serial);
  std::memcpy(text, serial, capacity < sizeof serial ? capacity : sizeof serial);
  return 0;
}

}  // namespace

extern "C" {

// The offset counts from the start of the device info record. Every failure answers 21, whatever
// the flash read returned.
DWORD Read_ZK_InfoData(ZTDEVICEHANDLE* handle, uint32_t offset, void* out, uint32_t length) {
  const InfoHeader header = ReadInfoHeader(handle);
  if (!header.valid()) {
    KV_LOG(KV_DL_ERROR, "Read_ZK_InfoData device info corrupted or missing V %d S %d\n",
           static_cast<int>(header.version), static_cast<int>(header.size));
    return 21;
  }
  // A value that could not be read is no value: the record counts as
  // missing and the output stays as it was.
  std::vector<uint8_t> value(length);
  // A null output is accepted only with length 0.
  if (length != 0 && out == nullptr) return 21;
  if (ReadFlash(handle, kUsb30DeviceInfoAddress + offset, value.data(), length) != 0) {
    KV_LOG(KV_DL_ERROR, "Read_ZK_InfoData read from offset x%x failed\n", offset);
    return 21;
  }
  if (length != 0) std::memcpy(out, value.data(), length);
  KV_LOG(KV_DL_TRACE, "Read_ZK_InfoData Value read from offset x%x\n", offset);
  return 0;
}

DWORD ztReadQletUSB30(ZTDEVICEHANDLE* handle, DWORD id, DWORD* out) {
  // Stays 11 when the handle is usable but out is null; a bad handle is tested first and answers
  // 1.
  DWORD result = 11;
  if (handle == nullptr || handle == kZtInvalidHandle || handle->device == nullptr ||
      handle->device == kUsb30OpenFailed) {
    result = 1;
  } else if (out != nullptr) {
    result = ReadQlet(handle, id, out);
  }
  KV_LOG(KV_DL_TRACE, "ztReadQletUSB30  %08X\n", static_cast<unsigned>(result));
  return result;
}

DWORD ztReadQletStringUSB30(ZTDEVICEHANDLE* handle, DWORD id, char* text, DWORD capacity) {
  // Stays 12 for an id other than the two strings, the same code ReadQlet gives an unknown id.
  DWORD result = 12;
  if (id == ZT40_OFFSET_SENSOR_SERN) {
    result = ReadSensorSerial(handle, text, capacity);
  } else if (id == ZT40_OFFSET_SERN_EXT) {
    result = ReadExtendedSerial(handle, text, capacity);
  }
  KV_LOG(KV_DL_TRACE, "ztReadQletStringUSB30  %08X\n", static_cast<unsigned>(result));
  return result;
}

DWORD WriteI2C(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg, uint16_t width,
               const void* data, uint32_t length) {
  // The device goes in the high byte and the register width in the low one, so device 0x50 with
  // width 2 gives 0x5002; the register itself travels as the request's next argument.
  const auto value = static_cast<uint16_t>(device << 8 | (width & 0xFF));
  const DWORD r =
      VrReqUSB30(handle, kVrWriteI2c, value, reg, const_cast<void*>(data), length, 1, 1);
  if (r != 0) KV_LOG(KV_DL_FATAL, "WriteI2C: VR_WRITE_I2C err:%d\n", errno);
  // The EEPROM takes its time per written byte, failed request or not.
  Sleep(kUsb30I2cWriteMsPerByte * length);
  return r;
}

DWORD ReadI2C(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg, uint16_t width, void* out,
              uint32_t length) {
  const auto value = static_cast<uint16_t>(device << 8 | (width & 0xFF));
  // Direction 0 reads. The last argument is 1, unlike in Usb30LockedIn, so this request takes the
  // device lock itself.
  const DWORD r = VrReqUSB30(handle, kVrReadI2c, value, reg, out, length, 0, 1);
  if (r != 0) KV_LOG(KV_DL_FATAL, "ReadI2C: VR_READ_I2C err:%d\n", errno);
  return r;
}

// Answers 1 only when the block carries the tag and text was given, else 0.
int32_t ReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* text, uint32_t capacity) {
  uint8_t block[kUsb30UserIdBlock] = {};
  // An unreadable block reads as untagged.
  (void)ReadI2C(handle, kUsb30EepromDevice, kUsb30UserIdRegister, kUsb30EepromRegisterWidth, block,
                sizeof block);
  if (text == nullptr) return 0;
  const uint32_t room = capacity < kUsb30UserIdOutput ? capacity : kUsb30UserIdOutput;
  // Cleared before the tag test, so an untagged block leaves an empty text and not the caller's
  // old bytes.
  std::memset(text, 0, room);
  if (Le32(block) != kUsb30UserIdTag) return 0;
  std::memcpy(text, block + kUsb30UserIdText, room < kUsb30UserIdMax ? room : kUsb30UserIdMax);
  return 1;
}

}  // extern "C"
