// The sensor handlers every legacy USB 3.0 camera shares: one FPGA design
// drives the trigger and frame-period timer, the general-purpose inputs and
// outputs, the LEDs, the input debounce, the timestamp-reset input, the
// output look-up table and the column and row fixed-pattern-noise (FPN)
// correction, whatever the sensor behind it. The sensor types' initialisers
// run after SAL_w5API_InitCommonHandlers and replace the slots their FPGA
// places elsewhere.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers the common handlers use.
constexpr uint32_t kSalRegIoControl = 3;
constexpr uint32_t kSalRegDebounce0 = 5;
constexpr uint32_t kSalRegDebounce1 = 6;
constexpr uint32_t kSalRegLed = 7;
constexpr uint32_t kSalRegTimestampReset = 59;
constexpr uint32_t kSalRegCorrection = 64;
constexpr uint32_t kSalRegLutAddress = 65;
constexpr uint32_t kSalRegLutData = 66;
constexpr uint32_t kSalRegFpnAddress = 67;
constexpr uint32_t kSalRegFpnData = 68;
constexpr uint32_t kSalRegColReload = 69;
constexpr uint32_t kSalRegRowReload = 70;
constexpr uint32_t kSalRegTimerControl = 98;
constexpr uint32_t kSalRegTimerMode = 99;
constexpr uint32_t kSalRegPeriodLow = 100;
constexpr uint32_t kSalRegPeriodHigh = 101;
constexpr uint32_t kSalRegBurst = 102;

// Register 64: bypass bits of the look-up table and the FPN correctors.
constexpr uint16_t kSalLutBypass = 0x0001;
constexpr uint16_t kSalColFpnBypass = 0x0002;
constexpr uint16_t kSalRowFpnBypass = 0x0004;

// Capability bits the common handlers test.
constexpr uint32_t kSalCapTimestampReset = 8;
constexpr uint32_t kSalCapLut = 9;
constexpr uint32_t kSalCapFpn = 10;

// Words per block through the LUT and FPN data ports.
constexpr uint32_t kSalLutBlockWords = 16;
constexpr uint32_t kSalFpnBlockWords = 28;
// The longest frame count the burst register takes.
constexpr uint32_t kSalMaxBurstCount = 4095;

// One (offset, gain) coefficient pair as the FPN data port takes it.
struct SAL_FpnWords {
  uint16_t word0;  // offset magnitude, sign bit 5, low bits of the gain code
  uint16_t word1;  // high bits of the gain code
};
SAL_FpnWords SAL_w5API_Common_FpnWords(float offset, float gain);

extern "C" {

// Writes the common handlers into slots 10, 27, 28 and 30-47.
void SAL_w5API_InitCommonHandlers(SAL_w5API_Handlers* handlers);

[[nodiscard]] int32_t SAL_w5API_Common_ApplyTriggerMode(SAL_w5API_Sensor* sensor);
// The trigger timer (registers 98-102) for the present trigger settings.
[[nodiscard]] int32_t SAL_w5API_Common_ProgramTriggerTimer(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_w5API_Common_GetGPILevel(SAL_w5API_Sensor* sensor, uint32_t port);
[[nodiscard]] int32_t SAL_w5API_Common_SetPortControlBit(SAL_w5API_Sensor* sensor, uint32_t port,
                                           int32_t flag);
[[nodiscard]] int32_t SAL_w5API_Common_SetGPIMode(SAL_w5API_Sensor* sensor, uint32_t port, int32_t flag);
[[nodiscard]] int32_t SAL_w5API_Common_SetGPOLevel(SAL_w5API_Sensor* sensor, uint32_t port, int32_t level);
[[nodiscard]] int32_t SAL_w5API_Common_SetGPOInvert(SAL_w5API_Sensor* sensor, uint32_t port, int32_t invert);
[[nodiscard]] int32_t SAL_w5API_Common_SetGPOSource(SAL_w5API_Sensor* sensor, uint32_t port, uint32_t source);
[[nodiscard]] int32_t SAL_w5API_Common_SetLED(SAL_w5API_Sensor* sensor, uint32_t led, uint32_t mode);
[[nodiscard]] int32_t SAL_w5API_Common_GetLED(SAL_w5API_Sensor* sensor, uint32_t led, int32_t* mode);
[[nodiscard]] int32_t SAL_w5API_Common_SetTimestampReset(SAL_w5API_Sensor* sensor, uint32_t source,
                                           uint32_t edge, uint32_t port, int32_t flag);
// The timestamp-reset control word of a source (0-6) on an edge (0 rising,
// 1 falling) with the flag; sources 1 and 2 take bits 1 and 5 instead of 0
// and 4 on the second port when the camera tells the ports apart. 0, or
// SAL_RET_INVALID_ARG for another source or edge (nothing written).
[[nodiscard]] int32_t SAL_w5API_TimestampResetWord(uint32_t source, uint32_t edge, int32_t flag,
                                     bool second_port, uint16_t* word);
// The bits of mask in debounce register reg (5 or 6) := on, the rest of it
// kept. The register also holds the time and the other flag: a failed read
// answers its code and writes nothing (a value built on it would wipe
// them); otherwise the write's own result.
[[nodiscard]] int32_t SAL_w5API_Common_SetDebounceBits(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t mask,
                                         uint16_t on);
[[nodiscard]] int32_t SAL_w5API_Common_SetDebounceEnable(SAL_w5API_Sensor* sensor, uint16_t enable,
                                           uint16_t selector);
[[nodiscard]] int32_t SAL_w5API_Common_SetDebouncePolarity(SAL_w5API_Sensor* sensor, uint16_t polarity,
                                             uint16_t selector);
[[nodiscard]] int32_t SAL_w5API_Common_SetDebounceTime(SAL_w5API_Sensor* sensor, uint16_t time10,
                                         uint16_t channel);
[[nodiscard]] int32_t SAL_w5API_Common_SetLUTValue(SAL_w5API_Sensor* sensor, uint16_t index, uint16_t value);
[[nodiscard]] int32_t SAL_w5API_Common_EnableLUT(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_w5API_Common_EnableColFpnCorrection(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_w5API_Common_SetColFpnCorrectionReloadIndex(SAL_w5API_Sensor* sensor,
                                                        uint16_t index);
[[nodiscard]] int32_t SAL_w5API_Common_LoadColFpnCorrectionData(SAL_w5API_Sensor* sensor, uint16_t start,
                                                  uint16_t count,
                                                  const SAL_FpnCoefPair* pairs);
[[nodiscard]] int32_t SAL_w5API_Common_EnableRowFpnCorrection(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(SAL_w5API_Sensor* sensor,
                                                        uint16_t index);
[[nodiscard]] int32_t SAL_w5API_Common_LoadRowFpnCorrectionData(SAL_w5API_Sensor* sensor, uint16_t start,
                                                  uint16_t count,
                                                  const SAL_FpnCoefPair* even_pairs,
                                                  const SAL_FpnCoefPair* odd_pairs);

}  // extern "C"
