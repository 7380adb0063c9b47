// The trigger, timer and input/output handlers of CCD cameras (SAL type 7).
// The CCD camera's FPGA places these controls differently from the design
// the common handlers serve:
//
// - register 4 holds the trigger bits (13 hardware, 14 inverted, 15 frame
//   start), the input levels (8 and 9), the ready-for-trigger state (7) and
//   the timer enable (bit 1);
// - register 3 holds, per output port p (0 or 1), the output source in bits
//   4p to 4p+2 and its inversion in bit 4p+3, the static output levels in
//   bits 8 and 9, the port control bits 10 and 11 and the input-mode flags
//   12 and 13;
// - the frame-period timer counts 10 ns ticks in registers 100 (bits 0-15),
//   101 (bits 16-31) and 102 (the high word), armed by register 99; the
//   trigger delay sits in registers 104 and 105, the burst count in 103;
//   register 98 holds the sensor while the trigger changes;
// - the timestamp-reset input is register 51, the input debounce registers
//   5 and 6;
// - LED 3 is switched by the USB controller, not by register 7.
//
// SAL_w5API_InitICXIOHandlers runs after the type's other initialiser and
// writes slots 10, 27, 28, 30-34 and 36-39; slot 35 (GetLED) and the
// correction slots keep the common handlers.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers of the CCD camera's trigger and input/output controls.
constexpr uint32_t kIcxIoRegIoControl = 3;
constexpr uint32_t kIcxIoRegTrigger = 4;
constexpr uint32_t kIcxIoRegDebounce0 = 5;
constexpr uint32_t kIcxIoRegDebounce1 = 6;
constexpr uint32_t kIcxIoRegLed = 7;
constexpr uint32_t kIcxIoRegTimestampReset = 51;
constexpr uint32_t kIcxIoRegSensorHold = 98;
constexpr uint32_t kIcxIoRegTimerMode = 99;
constexpr uint32_t kIcxIoRegPeriodLow = 100;
constexpr uint32_t kIcxIoRegPeriodMid = 101;
constexpr uint32_t kIcxIoRegPeriodHigh = 102;
constexpr uint32_t kIcxIoRegBurst = 103;
constexpr uint32_t kIcxIoRegDelayLow = 104;
constexpr uint32_t kIcxIoRegDelayHigh = 105;

// The microcontroller command that switches LED 3, its request header and
// reply sizes (bytes).
constexpr uint16_t kIcxIoMcuLedCommand = 1;
constexpr uint32_t kIcxIoMcuLedHeaderBytes = 12;
constexpr uint32_t kIcxIoMcuLedReplyBytes = 128;

// Ticks the FPGA adds to the programmed frame period.
constexpr uint32_t kIcxIoTimerOverheadTicks = 4;

// The output source code register 3 takes for a source (0-7).
[[nodiscard]] uint16_t SAL_ZE_ICX_GpoSourceCode(uint32_t source);

extern "C" {

// Writes slots 10, 27, 28, 30-34 and 36-39.
void SAL_w5API_InitICXIOHandlers(SAL_w5API_Handlers* handlers);

// Trigger bits of register 4, the trigger delay and the frame-period timer,
// with the sensor held by register 98 meanwhile: 0, 1 for an unknown kind
// or a burst count above 4095, 4 for a failed register transfer, 5 for a
// selector other than 0 outside frame-rate mode.
[[nodiscard]] int32_t SAL_ZE_ICX_ApplyTriggerMode(SAL_w5API_Sensor* sensor);
// The frame-period timer (registers 99-103) and the timer enable (register
// 4 bit 1) for the present trigger settings; the same answers.
[[nodiscard]] int32_t SAL_ZE_ICX_ProgramTriggerTimer(SAL_w5API_Sensor* sensor);

// Input level of a port (0 or 1), or 4 when register 4 cannot be read.
[[nodiscard]] int32_t SAL_ZE_ICX_GetGPILevel(SAL_w5API_Sensor* sensor, uint32_t port);
// Read-modify-writes of register 3: 0, or 4 when a transfer fails;
// SetGPIMode answers 1 for a port above 1 and SetGPOSource for a source
// above 7.
[[nodiscard]] int32_t SAL_ZE_ICX_SetPortControlBit(SAL_w5API_Sensor* sensor, uint32_t port, int32_t flag);
[[nodiscard]] int32_t SAL_ZE_ICX_SetGPIMode(SAL_w5API_Sensor* sensor, uint32_t port, int32_t flag);
[[nodiscard]] int32_t SAL_ZE_ICX_SetGPOLevel(SAL_w5API_Sensor* sensor, uint32_t port, int32_t level);
[[nodiscard]] int32_t SAL_ZE_ICX_SetGPOInvert(SAL_w5API_Sensor* sensor, uint32_t port, int32_t invert);
[[nodiscard]] int32_t SAL_ZE_ICX_SetGPOSource(SAL_w5API_Sensor* sensor, uint32_t port, uint32_t source);
// LEDs 1 and 2 through register 7 as the common handler; LED 3 (modes 0
// and 1) through the USB controller, answering the transfer's result (3 on
// failure). 4 when register 7 cannot be read, 1 for another LED or mode.
[[nodiscard]] int32_t SAL_ZE_ICX_SetLED(SAL_w5API_Sensor* sensor, uint32_t led, uint32_t mode);
// Register 51 as the common handler fills its register, with sources 1 and
// 2 moved to bits 1 and 5 for port 1.
[[nodiscard]] int32_t SAL_ZE_ICX_SetTimestampReset(SAL_w5API_Sensor* sensor, uint32_t source, uint32_t edge,
                                     uint32_t port, int32_t flag);
// Bit 15 (enable) or 14 (polarity) of register 6 for a nonzero selector,
// else register 5: the write's result.
[[nodiscard]] int32_t SAL_ZE_ICX_SetDebounceEnable(SAL_w5API_Sensor* sensor, uint16_t enable,
                                     uint16_t selector);
[[nodiscard]] int32_t SAL_ZE_ICX_SetDebouncePolarity(SAL_w5API_Sensor* sensor, uint16_t polarity,
                                       uint16_t selector);
[[nodiscard]] int32_t SAL_ZE_ICX_SetDebounceTime(SAL_w5API_Sensor* sensor, uint16_t time10, uint16_t channel);

}  // extern "C"
