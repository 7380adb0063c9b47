// FPGA registers, sensor registers, raw FPGA bytes and the timing
// generator's memory of legacy USB 3.0 cameras.
#include "USB30/transport/Usb30Memory.h"

#include <algorithm>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Flash.h"
#include "USB30/transport/Usb30DeviceLock.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/kv_log.h"

namespace {

// Firmware before 2.7 reads registers over the select/transfer/release bus.
[[nodiscard]] bool OldFirmware(ZTDEVICEHANDLE* handle) {
  // The minor number is stored before the major: bytes 6, 2 mean 2.6 and count as old, 7, 2 do
  // not. The device pointer is not checked, so callers must pass Usable first.
  const uint8_t minor = handle->device->firmware_version[0];
  const uint8_t major = handle->device->firmware_version[1];
  return major < 2 || (major == 2 && minor <= 6);
}

// 0xE4 with header bytes b0..b3 and a little-endian bit count.
[[nodiscard]] DWORD SerialHeader(ZTDEVICEHANDLE* handle, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                   uint32_t bits) {
  const uint8_t header[8] = {b0,
                             b1,
                             b2,
                             b3,
                             static_cast<uint8_t>(bits),
                             static_cast<uint8_t>(bits >> 8),
                             static_cast<uint8_t>(bits >> 16),
                             static_cast<uint8_t>(bits >> 24)};
  return Usb30LockedOut(handle, kVrSerialHeader, header, sizeof header);
}

// Select, address byte, read, release over one of the two buses; swap: the
// first two bytes read are delivered swapped.
[[nodiscard]] DWORD BusRead(ZTDEVICEHANDLE* handle, uint8_t select, uint8_t release, uint8_t address,
              uint8_t* out, uint32_t length, bool swap) {
  // The buffer limits length to 4, which ReadMemoryUSB30 checks before it calls.
  uint8_t bytes[4] = {};
  // A refused select opens no transaction: nothing follows it, no release
  // either. A refused address reads nothing but still releases the bus.
  DWORD r = Usb30LockedOut(handle, select, nullptr, 0);
  if (r != 0) return r;
  r = Usb30LockedOut(handle, kVrBusWrite, &address, 1);
  // After a refused address, read takes over that error, so the copy below is skipped and out
  // stays as it was.
  const DWORD read = r == 0 ? Usb30LockedIn(handle, kVrBusRead, bytes, length) : r;
  r |= read;
  if (read == 0) {
    std::memcpy(out, bytes, length);
    // Bytes arriving as 12 34 are delivered as 34 12, low byte first. A one-byte read has nothing
    // to swap, and bytes three and four keep their places.
    if (swap && length >= 2) {
      out[0] = bytes[1];
      out[1] = bytes[0];
    }
  }
  // The release result counts too, so the function can report a failure although out has already
  // been filled.
  r |= Usb30LockedOut(handle, release, nullptr, 0);
  return r;
}

// Handle and device each have two unusable values, null and a marker. The entry points test all
// four before they take the lock or read the firmware version.
[[nodiscard]] bool Usable(ZTDEVICEHANDLE* handle) {
  return handle != nullptr && handle != kZtInvalidHandle && handle->device != nullptr &&
         handle->device != kUsb30OpenFailed;
}

// The caller must already hold the device lock. That lets WriteMemoryUSB30Ex put two writes under
// one hold.
[[nodiscard]] DWORD WriteUnlocked(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                    uint32_t length, uint32_t unit, uint32_t format) {
  switch (unit) {
    case kUsb30UnitFpga: {
      // Addresses stop at 127 because bit 7 of the address byte is set in the frame.
      if (address > 127 || (length != 2 && length != 4) || data == nullptr) return 1;
      uint8_t frame[5] = {static_cast<uint8_t>(address | 0x80)};
      // Callers pass the value low byte first and the frame carries it high byte first: address 5
      // with data 34 12 becomes 85 12 34.
      for (uint32_t i = 0; i < length; ++i) frame[1 + i] = data[length - 1 - i];
      return Usb30LockedOut(handle, kVrFpgaWrite, frame, length + 1);
    }
    case kUsb30UnitSensor: {
      // An unknown format counts as success with nothing sent, so a result of 0 does not prove
      // that a write took place.
      if (format > kUsb30SensorFormat7x8b) return 0;
      const uint32_t limit = format == kUsb30SensorFormat9x16 ? 511 : 127;
      const uint32_t value_bytes =
          format == kUsb30SensorFormat7x8 || format == kUsb30SensorFormat7x8b ? 1 : 2;
      // Data longer than the register value is accepted, and only the first one or two bytes are
      // used.
      if (address > limit || data == nullptr || length < value_bytes) return 1;
      uint8_t frame[4];
      uint32_t size = 0;
      if (format == kUsb30SensorFormat9x16) {
        // A nine-bit address is split over two bytes, with the low bit of the second set for a
        // write. Address 300 gives 02 59, while the read path leaves that bit clear and gives 02
        // 58.
        frame[size++] = static_cast<uint8_t>(address >> 7);
        frame[size++] = static_cast<uint8_t>(((address & 0x7F) << 1) | 1);
      } else {
        frame[size++] = static_cast<uint8_t>(address | 0x80);
      }
      if (value_bytes == 2) frame[size++] = data[1];
      frame[size++] = data[0];
      return Usb30LockedOut(handle, kVrSensorWrite, frame, size);
    }
    case kUsb30UnitRaw:
      // The address plays no part in this unit; the bytes go out exactly as given.
      if (length != 0 && data == nullptr) return 1;
      return Usb30LockedOut(handle, kVrRawFpgaWrite, data, length);
    case kUsb30UnitFpgaBurst: {
      // The length includes the address byte, so it must be odd, and data holds length - 1 bytes.
      // The longest frame is therefore 63 bytes, or 31 words. Length 1 sends the address alone and
      // needs no data.
      if (address > 127 || length % 2 == 0 || length > kUsb30BurstMaxLength ||
          (length > 1 && data == nullptr)) {
        return 1;
      }
      uint8_t frame[kUsb30BurstMaxLength];
      frame[0] = static_cast<uint8_t>(address | 0x80);
      const uint32_t values = (length - 1) / 2;
      // Each word is turned high byte first, but the words keep their order: length 5 with data 34
      // 12 78 56 sends the address and then 12 34 56 78.
      for (uint32_t i = 0; i < values; ++i) {
        frame[1 + 2 * i] = data[2 * i + 1];
        frame[2 + 2 * i] = data[2 * i];
      }
      return Usb30LockedOut(handle, kVrFpgaWrite, frame, length);
    }
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

DWORD WriteMemoryUSB30(ZTDEVICEHANDLE* handle, uint32_t address, const void* data,
                       uint32_t length, uint32_t unit, uint32_t sensor_format) {
  if (!Usable(handle)) return 1;
  // Flash requests branch off before the lock is taken, so the flash routine is not called under
  // this function's lock.
  if (unit == kUsb30UnitFlash) return Usb30FlashProgram(handle, address, data, length);
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  return WriteUnlocked(handle, address, static_cast<const uint8_t*>(data), length, unit,
                       sensor_format);
}

DWORD WriteMemoryUSB30Ex(ZTDEVICEHANDLE* handle, uint32_t address, const void* data,
                         uint32_t length, uint32_t unit, uint32_t sensor_format) {
  if (!Usable(handle)) return 1;
  if (unit != kUsb30UnitSensor) {
    return WriteMemoryUSB30(handle, address, data, length, unit, sensor_format);
  }
  // One lock covers both writes, so no other holder of the lock can get between clearing the gate
  // register and writing the sensor.
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  const uint8_t zero[2] = {0, 0};
  DWORD r = WriteUnlocked(handle, kUsb30SensorGateRegister, zero, 2, kUsb30UnitFpga, 0);
  // The sensor write is sent even when the gate write failed; the combined result still reports
  // that failure.
  r |= WriteUnlocked(handle, address, static_cast<const uint8_t*>(data), length, unit,
                     sensor_format);
  return r;
}

DWORD ReadMemoryUSB30(ZTDEVICEHANDLE* handle, uint32_t address, void* out_data, uint32_t length,
                      uint32_t unit, uint32_t sensor_format) {
  if (!Usable(handle)) return 1;
  if (unit == kUsb30UnitFlash) return Usb30FlashRead(handle, address, out_data, length);
  // Unknown units and sensor formats return 0 without touching the output, so callers should
  // initialise their buffer.
  if (unit != kUsb30UnitFpga && unit != kUsb30UnitSensor && unit != kUsb30UnitRaw) return 0;
  if (unit == kUsb30UnitSensor && sensor_format > kUsb30SensorFormat7x8b) return 0;
  auto* out = static_cast<uint8_t*>(out_data);
  if (out == nullptr && length != 0) return 1;
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  const bool old = OldFirmware(handle);
  // The narrowing loses nothing where it is used: those branches first refuse addresses above 127,
  // and the nine-bit format works from the full address.
  const auto a = static_cast<uint8_t>(address);
  if (unit == kUsb30UnitRaw) return Usb30LockedIn(handle, kVrRawFpgaRead, out, length);
  if (unit == kUsb30UnitFpga) {
    if (address > 127 || length > 4) return 1;
    // Only the old bus swaps the first two bytes; newer firmware's data is delivered as received.
    if (old) return BusRead(handle, kVrRegisterSelect, kVrRegisterRelease, a, out, length, true);
    // A refused header opens no read: the data read would read nothing.
    const DWORD r = SerialHeader(handle, 0, 0, 0, a, 8);
    if (r != 0) return r;
    return Usb30LockedIn(handle, kVrFpgaReadData, out, length);
  }
  // Sensor registers.
  if (sensor_format == kUsb30SensorFormat9x16) {
    if (address > 511) return 1;
    uint8_t value[2] = {};
    // The header carries the address shifted left by one as a ten-bit number: 300 becomes 0x258,
    // sent as 02 58 with a bit count of 10.
    DWORD r = SerialHeader(handle, 0, 0, static_cast<uint8_t>(address >> 7),
                           static_cast<uint8_t>((address & 0x7F) << 1), 10);
    if (r != 0) return r;
    const DWORD read = Usb30LockedIn(handle, kVrSensorReadData, value, 2);
    // At most two bytes are copied, and only after a good read. A longer request leaves the rest
    // of out unchanged.
    if (read == 0) std::memcpy(out, value, std::min<uint32_t>(2, length));
    return r | read;
  }
  if (address > 127) return 1;
  const bool wide = sensor_format == kUsb30SensorFormat7x16;
  if (old) {
    if (length > 4) return 1;
    // Only the 16-bit format asks for the swap, since the 8-bit formats have a single value byte.
    return BusRead(handle, kVrSensorSelect, kVrSensorRelease, a, out, length, wide);
  }
  uint8_t value[2] = {};
  const uint32_t n = wide ? 2 : 1;
  DWORD r = SerialHeader(handle, 0, 0, 0, a, 8);
  if (r != 0) return r;
  const DWORD read = Usb30LockedIn(handle, kVrSensorReadData, value, n);
  if (read == 0) std::memcpy(out, value, std::min(n, length));
  return r | read;
}

DWORD ReadTGStatusUSB30(ZTDEVICEHANDLE* handle, uint8_t* out) {
  if (!Usable(handle) || out == nullptr) return 1;
  // Header and data read belong together: hold the (recursive) lock over both.
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  const uint8_t header[8] = {kTgStatusHeaderByte, 0, 0, 0, 1, 0, 0, 0};
  DWORD r = VrReqUSB30(handle, kVrSerialHeader, 0, 0, const_cast<uint8_t*>(header),
                       sizeof header, 1, 1);
  if (r != 0) return 1;
  uint8_t byte = 0;
  // The raw read takes the lock again, which works because it is recursive. Reading into a local
  // byte keeps the caller's output unchanged on failure.
  r |= ReadMemoryUSB30(handle, 0, &byte, 1, kUsb30UnitRaw, 0);
  if (r != 0) return 1;
  *out = TgRev(byte);
  return 0;
}

DWORD ReadTGMemoryUSB30(ZTDEVICEHANDLE* handle, int32_t, DWORD address, DWORD, void* out) {
  // Only the status byte can be read over this transport: any other address
  // (camera time, speed code, TG words) is refused, not answered with an
  // output nothing wrote.
  if (address != kTgStatusAddress) return KV_NOT_SUPPORTED;
  // A status that could not be read is reported, not taken as read.
  return ReadTGStatusUSB30(handle, static_cast<uint8_t*>(out)) == 0 ? 0 : 3;
}

DWORD WriteTGMemoryUSB30(ZTDEVICEHANDLE* handle, int32_t, DWORD address, DWORD length,
                         const void* data_in) {
  const auto* data = static_cast<const uint8_t*>(data_in);
  if (length != 0 && data == nullptr) return 3;
  const uint32_t space = address >> 20;
  // The five-bit field overlaps the lowest bit of space. For 0xFD0000 the space is 0xF and the
  // field 0x1D, which is why the test for the AFE field masks it with 0xF.
  const uint32_t field = (address >> 16) & 0x1F;
  uint32_t word = address & 0xFFFF;
  auto send = [&](const uint8_t* frame, uint32_t size) {
    // Each frame takes the lock by itself, so a write of several frames is not one unit unless the
    // caller holds the lock. A failure part way leaves the earlier frames sent.
    return WriteMemoryUSB30(handle, 0, frame, size, kUsb30UnitRaw, 0) == 0;
  };
  if (space == kTgByteSpace) {
    // Every data byte gets its own six-byte frame, and the address rises by one each time.
    for (uint32_t i = 0; i < length; ++i, ++word) {
      const uint8_t frame[6] = {0x00,
                                TgRev(static_cast<uint8_t>(word >> 8)),
                                0x00,
                                TgRev(static_cast<uint8_t>(word)),
                                TgEnc(field & 0xF),
                                TgRev(data[i])};
      if (!send(frame, sizeof frame)) return 3;
    }
    return 0;
  }
  if (space == kTgPairSpace) {
    // A group is two data bytes, a flags byte and a fourth byte that is not used. One to three
    // left-over bytes at the end are ignored.
    const uint32_t groups = length / 4;
    uint8_t frame[kTgMaxRequestData * 2];
    uint32_t size = 0;
    for (uint32_t g = 0; g < groups; ++g, word += 2) {
      const uint8_t* group = data + 4 * g;
      const uint32_t flags = group[2];
      // Flag bit 0 can set the low bit of the first byte's field, and flag bit 1 alone decides the
      // second's. With field 2, flags 1 gives fields 3 and 2, and flags 2 gives 2 and 3.
      const uint32_t bits = (field | (flags & 1)) & 0xF;
      const uint8_t high = (flags & 2) != 0 ? TgEnc((bits | 1) & 0xF) : TgEnc(field & 0xE);
      const uint8_t one[8] = {0x00,
                              TgRev(static_cast<uint8_t>(word >> 8)),
                              0x00,
                              TgRev(static_cast<uint8_t>(word)),
                              TgEnc(bits),
                              TgRev(group[0]),
                              high,
                              TgRev(group[1])};
      std::memcpy(frame + size, one, sizeof one);
      size += sizeof one;
      // Eight groups fill the 64-byte frame, and the last group flushes what remains: 40 data
      // bytes make ten groups, sent as 64 and then 16 bytes.
      if (size == sizeof frame || g + 1 == groups) {
        if (!send(frame, size)) return 3;
        size = 0;
      }
    }
    return 0;
  }
  if (space == kTgHighSpace && (field & 0xF) == kTgAfeField) {
    if (length == 0) return 0;
    // One request holds at most 32 data bytes; a longer write would overrun
    // its frame.
    if (length > kTgMaxRequestData) return 3;
    const uint32_t reg = address & 0x1F;
    uint8_t frame[kTgMaxRequestData * 2];
    for (uint32_t i = 0; i < length; ++i) {
      // The last byte goes to the next register, wrapping from 31 to 0, and the others go to reg.
      // A five-byte word at register 4 sends four bytes to 4 and the fifth to 5.
      const uint32_t target = i + 1 == length ? ((reg + 1) & 0x1F) : reg;
      frame[2 * i] = TgRev(static_cast<uint8_t>(target << 1));
      frame[2 * i + 1] = TgRev(data[i]);
    }
    return send(frame, 2 * length) ? 0 : 3;
  }
  // Addresses in other spaces or fields are accepted without sending anything.
  return 0;
}

}  // extern "C"
