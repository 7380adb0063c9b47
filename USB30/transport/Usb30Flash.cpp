// The SPI NOR flash of legacy USB 3.0 cameras (see the header).
#include "USB30/transport/Usb30Flash.h"

#include <algorithm>
#include <cstring>

#include "USB30/transport/Usb30DeviceLock.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/kv_log.h"

namespace {

[[nodiscard]] uint8_t Minor(ZTDEVICEHANDLE* handle) { return handle->device->firmware_version[0]; }
[[nodiscard]] uint8_t Major(ZTDEVICEHANDLE* handle) { return handle->device->firmware_version[1]; }

// Firmware from 2.7 has the serial header and the flash data requests.
[[nodiscard]] bool From27(ZTDEVICEHANDLE* handle) {
  return Major(handle) > 2 || (Major(handle) == 2 && Minor(handle) >= 7);
}
// Firmware from 4.34 needs no write disable after a program.
[[nodiscard]] bool From434(ZTDEVICEHANDLE* handle) {
  return Major(handle) > 4 || (Major(handle) == 4 && Minor(handle) > 33);
}

[[nodiscard]] uint32_t LargeChunk(ZTDEVICEHANDLE* handle) {
  return handle->device->usb2_link != 0 ? kUsb30FlashChunkUsb2 : kUsb30FlashChunk;
}
[[nodiscard]] bool Bulk(ZTDEVICEHANDLE* handle) { return handle->device->bulk_protocol != 0; }

// One command frame under the chip select: select, the bytes, release.
[[nodiscard]] DWORD Frame(ZTDEVICEHANDLE* handle, const uint8_t* bytes, uint32_t length) {
  // A refused select opens nothing: no bytes and no release follow it.
  DWORD r = Usb30LockedOut(handle, kVrFlashSelect, nullptr, 0);
  if (r != 0) return r;
  r |= Usb30LockedOut(handle, kVrBusWrite, bytes, length);
  r |= Usb30LockedOut(handle, kVrFlashRelease, nullptr, 0);
  return r;
}

[[nodiscard]] DWORD WriteEnable(ZTDEVICEHANDLE* handle) {
  const uint8_t command = kSpiWriteEnable;
  return Frame(handle, &command, 1);
}
[[nodiscard]] DWORD WriteDisable(ZTDEVICEHANDLE* handle) {
  const uint8_t command = kSpiWriteDisable;
  return Frame(handle, &command, 1);
}

// 0xE4 with a flash header: the command byte and the 24-bit address, high
// byte first, and a bit count of 32.
[[nodiscard]] DWORD FlashHeader(ZTDEVICEHANDLE* handle, uint8_t command, uint32_t address) {
  const uint8_t header[8] = {command,
                             static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address),
                             32,
                             0,
                             0,
                             0};
  return Usb30LockedOut(handle, kVrSerialHeader, header, sizeof header);
}

void AddressBytes(uint8_t command, uint32_t address, uint8_t out[4]) {
  out[0] = command;
  out[1] = static_cast<uint8_t>(address >> 16);
  out[2] = static_cast<uint8_t>(address >> 8);
  out[3] = static_cast<uint8_t>(address);
}

// Firmware before 2.7: enable, the page program frame, then the status until
// the part is idle (at most 300 reads).
[[nodiscard]] DWORD ProgramChunkOld(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* chunk,
                      uint32_t size) {
  DWORD r = WriteEnable(handle);
  uint8_t head[4];
  AddressBytes(kSpiPageProgram, address, head);
  if (r != 0) return r;
  r = Usb30LockedOut(handle, kVrFlashSelect, nullptr, 0);
  if (r != 0) return r;
  r |= Usb30LockedOut(handle, kVrBusWrite, head, sizeof head);
  r |= Usb30LockedOut(handle, kVrBusWrite, chunk, size);
  if (r != 0) {
    // Clean-up after a failure whose code is answered.
    (void)Usb30LockedOut(handle, kVrFlashRelease, nullptr, 0);
    return r;
  }
  r |= Usb30LockedOut(handle, kVrFlashRelease, nullptr, 0);
  if (r != 0) return r;
  for (int read = 0; read < kUsb30ProgramBusyReads; ++read) {
    uint8_t status = 0xFF;
    r |= ReadFlashStatusUSB30(handle, &status);
    if (r != 0) return r;
    if ((status & 1) == 0) return 0;
  }
  return 1;
}

[[nodiscard]] DWORD ReadChunkOld(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* out, uint32_t size) {
  uint8_t head[4];
  AddressBytes(kSpiReadData, address, head);
  DWORD r = Usb30LockedOut(handle, kVrFlashSelect, nullptr, 0);
  if (r != 0) return r;
  r |= Usb30LockedOut(handle, kVrBusWrite, head, sizeof head);
  r |= Usb30LockedIn(handle, kVrBusRead, out, size);
  if (r != 0) {
    // Clean-up after a failure whose code is answered.
    (void)Usb30LockedOut(handle, kVrFlashRelease, nullptr, 0);
    return r;
  }
  return Usb30LockedOut(handle, kVrFlashRelease, nullptr, 0);
}

// Walks a program or read of length bytes in chunks under the device lock,
// step(offset, size) for each: the large chunk of the link when the firmware
// takes it over the bulk protocol, else the small one. 0, 1 when the lock
// cannot be taken, else the first failing step's result.
template <typename Step>
[[nodiscard]] DWORD InChunks(ZTDEVICEHANDLE* handle, uint32_t length, bool large_chunks, Step step) {
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  const uint32_t chunk =
      Bulk(handle) && large_chunks ? LargeChunk(handle) : kUsb30FlashChunkSmall;
  for (uint32_t done = 0; done < length;) {
    const uint32_t size = std::min(chunk, length - done);
    const DWORD r = step(done, size);
    if (r != 0) return r;
    done += size;
  }
  return 0;
}

}  // namespace

DWORD Usb30FlashProgram(ZTDEVICEHANDLE* handle, uint32_t address, const void* data,
                        uint32_t length) {
  if (length == 0) return 0;
  if (data == nullptr) return 1;
  const bool from27 = From27(handle);
  const bool from434 = From434(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  return InChunks(handle, length, from434, [&](uint32_t done, uint32_t size) {
    const uint32_t at = address + done;
    if (!from27) return ProgramChunkOld(handle, at, bytes + done, size);
    // A refused header opens no transfer: nothing is programmed.
    DWORD r = FlashHeader(handle, kSpiPageProgram, at);
    if (r == 0) r |= Usb30LockedOut(handle, kVrFlashProgram, bytes + done, size);
    if (!from434) r |= WriteDisable(handle);
    return r;
  });
}

DWORD Usb30FlashRead(ZTDEVICEHANDLE* handle, uint32_t address, void* out_data, uint32_t length) {
  if (length == 0) return 0;
  if (out_data == nullptr) return 1;
  const bool from27 = From27(handle);
  auto* out = static_cast<uint8_t*>(out_data);
  return InChunks(handle, length, from27, [&](uint32_t done, uint32_t size) {
    const uint32_t at = address + done;
    if (!from27) return ReadChunkOld(handle, at, out + done, size);
    const DWORD r = FlashHeader(handle, kSpiReadData, at);
    if (r != 0) return r;
    return Usb30LockedIn(handle, kVrFlashReadData, out + done, size);
  });
}

extern "C" {

DWORD ReadFlashStatusUSB30(ZTDEVICEHANDLE* handle, uint8_t* status) {
  const uint8_t command = kSpiReadStatus;
  uint8_t byte = 0;
  DWORD r = Usb30LockedOut(handle, kVrFlashSelect, nullptr, 0);
  if (r != 0) return r;
  r |= Usb30LockedOut(handle, kVrBusWrite, &command, 1);
  const DWORD read = r == 0 ? Usb30LockedIn(handle, kVrBusRead, &byte, 1) : r;
  r |= read;
  r |= Usb30LockedOut(handle, kVrFlashRelease, nullptr, 0);
  if (read == 0 && status != nullptr) *status = byte;
  return r;
}

DWORD SectorEraseUSB30(ZTDEVICEHANDLE* handle, uint8_t sector) {
  if (handle == nullptr || handle == kZtInvalidHandle || handle->device == nullptr ||
      handle->device == kUsb30OpenFailed) {
    return 1;
  }
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  DWORD r = WriteEnable(handle);
  const uint8_t erase[4] = {kSpiSectorErase, sector, 0, 0};
  r |= Frame(handle, erase, sizeof erase);
  // The part is busy for the erase; a camera that stops answering or a busy
  // bit that never clears ends the wait all the same.
  const DWORD start = GetTickCount();
  for (;;) {
    uint8_t status = 0xFF;
    const DWORD read = ReadFlashStatusUSB30(handle, &status);
    r |= read;
    if (read != 0 || (status & 1) == 0) break;
    if (GetTickCount() - start >= kUsb30EraseBusyLimitMs) {
      KV_LOG(KV_DL_ERROR, "SectorEraseUSB30: sector %d still busy after %u ms\n", sector,
             kUsb30EraseBusyLimitMs);
      r |= kUsb30EraseBusyTimeout;
      break;
    }
    Sleep(kUsb30EraseBusyPollMs);
  }
  r |= WriteDisable(handle);
  return r;
}

DWORD ztReadEEPROMUSB30(ZTDEVICEHANDLE* handle, DWORD address, DWORD count, void* data) {
  return ReadMemoryUSB30(handle, address, data, count, kUsb30UnitFlash, 0) == 0 ? 0 : 2;
}

DWORD ztWriteEEPROMUSB30(ZTDEVICEHANDLE* handle, DWORD address, DWORD count, const void* data) {
  return WriteMemoryUSB30(handle, address, data, count, kUsb30UnitFlash, 0) == 0 ? 0 : 3;
}

DWORD ztEraseEEPROMUSB30(ZTDEVICEHANDLE* handle, DWORD address, DWORD) {
  return SectorEraseUSB30(handle, static_cast<uint8_t>(address >> 16)) == 0 ? 0 : 3;
}

DWORD ztDetectEEPROMsizeUSB30(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return 20;
  uint8_t d[kUsb30DescriptorSize] = {};
  // An unreadable flash, even in part, answers as an invalid size word does.
  const bool read =
      ReadMemoryUSB30(handle, kUsb30DescriptorAddress, d, sizeof d, kUsb30UnitFlash, 0) == 0;
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
           static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
  };
  DWORD result = 2;
  if (read && word(4) >= kUsb30DescriptorSize) {
    camera->flash_size = word(12);
    camera->flash_sector_size = kUsb30FlashSector;
    // The geometry the flash file system reads: read, 64 KiB blocks, its
    // partition first and no second partition.
    camera->flash_geometry[0] = 1;
    camera->flash_geometry[1] = kUsb30FlashSector;
    camera->flash_geometry[2] = word(48);
    camera->flash_geometry[3] = word(52);
    camera->flash_geometry[4] = 0;
    camera->flash_geometry[5] = 0;
    camera->fpga_image_address = word(40);
    camera->factory_info_address[0] = word(32);
    camera->factory_info_address[1] = word(32);
    result = 0;
  }
  ztReleaseCameraContext(handle, camera, 0);
  return result;
}

}  // extern "C"
