// Commands to the FX3's microcontroller command interpreter (packets with
// the prefix 0xF30C in the bidirectional bulk request 0x90), the ze family's
// power-up and pixel-clock set-up, and the two register-adapter entries of
// the legacy sensor object that the set-up uses.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

constexpr uint16_t FX3_MCU_PREFIX = 0xF30C;
constexpr uint16_t FX3_MCU_ACK_OK = 0;
// The one further status bit that SAL_FX3_MCU_SendCommand accepts.
constexpr uint16_t kFx3McuAcceptedStatusBits = 0x0002;
constexpr uint32_t kFx3McuHeaderSize = 10;
// A packet with one parameter word, and the answer buffer of the set-up.
constexpr uint32_t kFx3McuShortPacket = 12;
constexpr uint32_t kFx3McuAnswerSize = 4096;

// Commands.
constexpr uint16_t kFx3McuVersion = 0;
constexpr uint16_t kFx3McuPowerStep2 = 2;
constexpr uint16_t kFx3McuPowerStep1 = 3;
constexpr uint16_t kFx3McuClockStep1 = 9;
constexpr uint16_t kFx3McuClockStep2 = 10;

// The ze family's pixel clock set-up.
constexpr uint32_t kZePixelClock65MHz = 65000000;
constexpr uint32_t kZeClockRegister = 97;
constexpr uint16_t kZeClockRegister65MHz = 3;
constexpr uint16_t kZeClockRegisterHalf = 0;
constexpr uint16_t kZeClockRegisterOther = 1;
constexpr uint32_t kZePowerUpPauseMs = 100;
// The analog front end word: its first byte, and the second for a clock at
// half the maximum.
constexpr uint8_t kZeAfeFirst = 0x0D;
constexpr uint8_t kZeAfeHalfClock = 0x10;
constexpr uint32_t kZeAfeWordSize = 5;

extern "C" {

// Writes the header into packet (at least 10 bytes; parameters from offset
// 10 are the caller's) and sends it with the answer going to answer: 0, or 3
// when the request failed or the answer's prefix, status or request id is
// wrong.
[[nodiscard]] DWORD SAL_FX3_MCU_SendCommand(ZTDEVICEHANDLE* handle, uint16_t command, void* answer,
                              uint32_t answer_capacity, void* packet, uint32_t packet_length);

// Commands 3 and 2 with parameter 1 and then the pixel clock set-up.
void ZE_McuPowerUp(SAL_w5API_Sensor* sensor);
// FPGA register 97, commands 9 and 10 and the analog front end word for the
// camera context's pixel clock: 0, or the failing step's result.
[[nodiscard]] int32_t SAL_ZE_SetFrequency(SAL_w5API_Sensor* sensor);

// A 2-byte write to an FPGA register (0 to 127): 0, or 3.
[[nodiscard]] int32_t SAL_SetFPGARegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t value);
// The 5-byte analog front end word through the TG access operation
// (tg_WriteAFE): 0, or 3.
[[nodiscard]] int32_t SAL_SetAFE(SAL_w5API_Sensor* sensor, const uint8_t* word);

}  // extern "C"
