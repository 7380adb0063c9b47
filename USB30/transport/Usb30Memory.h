// Register and timing-generator memory access of legacy USB 3.0 cameras:
// FPGA registers, image-sensor registers, raw FPGA bytes and register bursts
// turned into the vendor requests of the bulk command protocol, and the
// timing generator's memory spaces written as serial frames.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// Units of WriteMemoryUSB30 and ReadMemoryUSB30.
constexpr uint32_t kUsb30UnitFlash = 0;
constexpr uint32_t kUsb30UnitFpga = 1;
constexpr uint32_t kUsb30UnitSensor = 2;
constexpr uint32_t kUsb30UnitRaw = 3;
constexpr uint32_t kUsb30UnitFpgaBurst = 4;

// Sensor register formats of unit 2 (4 and above: nothing is sent).
constexpr uint32_t kUsb30SensorFormat7x16 = 0;
constexpr uint32_t kUsb30SensorFormat7x8 = 1;
constexpr uint32_t kUsb30SensorFormat9x16 = 2;
constexpr uint32_t kUsb30SensorFormat7x8b = 3;

// The FPGA register written 0 before a sensor write by WriteMemoryUSB30Ex.
constexpr uint32_t kUsb30SensorGateRegister = 96;
// Longest unit 4 frame (address byte included).
constexpr uint32_t kUsb30BurstMaxLength = 64;

// Timing-generator memory spaces and the status address.
constexpr uint32_t kTgByteSpace = 0x8;
constexpr uint32_t kTgPairSpace = 0xC;
constexpr uint32_t kTgHighSpace = 0xF;
constexpr uint32_t kTgAfeField = 0xD;
constexpr uint32_t kTgStatusAddress = 0xFF0024;
// Data bytes of one request in the pair and AFE spaces.
constexpr uint32_t kTgMaxRequestData = 32;
// Header of the status read: 22 00 00 00 with a bit count of 1.
constexpr uint8_t kTgStatusHeaderByte = 0x22;

// Bit order of a byte reversed (bit 0 becomes bit 7).
[[nodiscard]] constexpr uint8_t TgRev(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (x & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  }
  return r;
}
// A 4-bit value as the timing generator's field byte: rev(v << 1).
[[nodiscard]] constexpr uint8_t TgEnc(uint32_t v) { return TgRev(static_cast<uint8_t>((v & 0xF) << 1)); }
static_assert(TgRev(0x01) == 0x80 && TgRev(0x1C) == 0x38);
static_assert(TgEnc(1) == 0x40 && TgEnc(8) == 0x08);

extern "C" {

// 0 success, 1 failure (the OR of the request results).
[[nodiscard]] DWORD WriteMemoryUSB30(ZTDEVICEHANDLE* handle, uint32_t address,
                       const void* data, uint32_t length, uint32_t unit,
                       uint32_t sensor_format);
[[nodiscard]] DWORD WriteMemoryUSB30Ex(ZTDEVICEHANDLE* handle, uint32_t address,
                         const void* data, uint32_t length, uint32_t unit,
                         uint32_t sensor_format);
[[nodiscard]] DWORD ReadMemoryUSB30(ZTDEVICEHANDLE* handle, uint32_t address, void* out,
                      uint32_t length, uint32_t unit, uint32_t sensor_format);

// Transport slots WriteTGMemory (0, or 3 when a frame failed) and
// ReadTGMemory (0; 3 when the status read failed; 12 for any address but
// the status byte, which this transport cannot read).
[[nodiscard]] DWORD WriteTGMemoryUSB30(ZTDEVICEHANDLE* handle, int32_t channel,
                         DWORD address, DWORD length, const void* data);
[[nodiscard]] DWORD ReadTGMemoryUSB30(ZTDEVICEHANDLE* handle, int32_t channel,
                        DWORD address, DWORD length, void* out);
// The timing generator's status byte; 0, or 1 when a request failed (the
// byte is then left as it was).
[[nodiscard]] DWORD ReadTGStatusUSB30(ZTDEVICEHANDLE* handle, uint8_t* out);

}  // extern "C"
