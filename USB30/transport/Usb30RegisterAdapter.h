// The register adapter of the legacy sensor object for USB 3.0 cameras:
// FPGA and sensor registers, register blocks, microcontroller packets,
// timing-generator memory and control bits. The FPGA write and the analog
// front end word (SAL_SetFPGARegister, SAL_SetAFE) are in Usb30Mcu.h.
//
// Results: 0 done, 3 a transfer failed, 2 the SAL type has no sensor
// register access.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// Sensor register format of each SAL type (unit 2); kSalNoSensorAccess for
// the types without sensor register access (3 and 7).
constexpr uint32_t kSalNoSensorAccess = 0xFFFFFFFFu;
[[nodiscard]] constexpr uint32_t SAL_SensorRegisterFormat(uint32_t sal_type) {
  switch (sal_type) {
    case 0: case 1: return 2;  // 16-bit values, 9-bit addresses
    case 2: case 4: return 0;  // 16-bit values, 7-bit addresses
    case 5: return 1;          // 8-bit values, 7-bit addresses
    case 6: return 3;          // 8-bit values, 7-bit addresses
    default: return kSalNoSensorAccess;
  }
}

// Most words of one register block (2 x count + 1 at most 64).
constexpr uint32_t kSalRegisterBlockMaxWords = 31;
// Header words the microcontroller transfer fills.
constexpr uint32_t kSalMcuHeaderWords = 5;

extern "C" {

// Reads FPGA register reg (0-127) into *value: 0 or 3.
[[nodiscard]] int32_t SAL_GetFPGARegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t* value);
// Sensor register access in the format of the sensor's SAL type: 0 or 3; 2
// for types 3 and 7 (nothing is sent).
[[nodiscard]] int32_t SAL_SetSensorRegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t value);
[[nodiscard]] int32_t SAL_GetSensorRegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t* value);
// count 16-bit words (at most 31) to FPGA register reg (below 128) in one
// transfer: 0, or 3 (also for a block that does not fit).
[[nodiscard]] int32_t SAL_SetSensorRegisterBlock(SAL_w5API_Sensor* sensor, uint32_t reg,
                                   const uint16_t* words, uint32_t count);
// Fills header words 0-4 with 0xF30C, header_size, 0, command, 0 (the caller
// may set the words after them), sends header_size bytes with the bulk
// request 0x90 and receives up to reply_size bytes into reply: 0, or 3 when
// the request failed.
[[nodiscard]] int32_t SAL_FX3_MCU_Transfer(SAL_w5API_Sensor* sensor, uint16_t command, void* reply,
                             uint32_t reply_size, void* header, uint32_t header_size);
// len bytes into timing-generator memory, byte-register bank `space`
// (tg_WriteRegBytes) or register-pair bank `space` (tg_WriteRegPairs) at
// address: 0 or 3.
[[nodiscard]] int32_t SAL_WriteTGRegBytes(SAL_w5API_Sensor* sensor, uint32_t space, uint32_t address,
                            const void* data, uint32_t len);
[[nodiscard]] int32_t SAL_WriteTGRegPairs(SAL_w5API_Sensor* sensor, uint32_t space, uint32_t address,
                            const void* data, uint32_t len);
// Timing-generator control bit bit (0-127) := value & 1, and 4-bit control
// field field := value: the control byte (tg_WriteCtrlBit,
// tg_WriteCtrlField); 0 or 3.
[[nodiscard]] int32_t SAL_SetTGCtrlBit(SAL_w5API_Sensor* sensor, uint32_t bit, uint32_t value);
[[nodiscard]] int32_t SAL_SetTGCtrlField(SAL_w5API_Sensor* sensor, uint32_t field, uint32_t value);

}  // extern "C"
