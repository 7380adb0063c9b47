// The sensor-layer base of the USB cameras whose Sony IMX sensor is attached
// over MIPI CSI-2 to the CX3 bridge: sensor registers over the bridge's I2C
// master (device-access unit 6), the payload and width-step arithmetic of
// MIPI line transfers, the trigger and digital-line words of the bridge
// firmware, line status, acquisition stop and timing mode, and the fill that
// assembles the common handler set of these cameras. The sensor files call
// the fill from their USB entries, then override single slots, and call the
// other functions here directly.
//
// Every function answers 0 or a GenTL-style code: -1009 for a null context
// or output, -1003 when the device-access context lacks SetReg or GetReg
// (the handlers that talk to the bridge), and a failing step's code
// unchanged after the "Expected GC_ERR_SUCCESS" form. Nothing is rolled
// back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Bridge requests of this file (device-access unit 1, the request code as
// the address).
inline constexpr uint32_t CX3_BRIDGE_EMBEDDED_BYTES = 100;  // u32, leader + trailer
inline constexpr uint32_t CX3_BRIDGE_IMAGE_BYTES = 101;     // u32, image bytes per frame
inline constexpr uint32_t CX3_BRIDGE_TRIGGER_WORD = 118;    // {source, activation, selector, mode}
inline constexpr uint32_t CX3_BRIDGE_LINE_STATUS = 119;     // bit n: level of line n
inline constexpr uint32_t CX3_BRIDGE_LINE_WORD = 120;       // {line, mode, source, 0}

// The sensor's standby register (1 standby, 0 running) and the pause after
// entering standby.
inline constexpr uint32_t IMX_MIPI_REG_STANDBY = 0x3000;
inline constexpr uint32_t IMX_MIPI_STANDBY_PAUSE_MS = 20;

// The bridge moves lines in units of this many bits.
inline constexpr uint32_t IMX_MIPI_LINE_UNIT_BITS = 24;

// SAL_USB_Fill_Handlers, SAL_MIPI_CX3_Fill_Handlers, then the slots of this
// file: line status and inverter, acquisition start, stop and abort, timing
// mode, pixel format, trigger source, sensor register access and the common
// binning and decimation handlers. Neither the common fill nor the
// FillSalHandlers slot is written.
void SAL_IMX_MIPI_Common_Fill_Handlers(SAL_Context* ctx);

// ---- sensor registers over the bridge's I2C master ----

// DAL SetReg with unit 6: the value's low 8 bits go to the register.
[[nodiscard]] int32_t SAL_IMX_Common_I2C_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
// DAL GetReg with unit 6: only the device's data-width bytes of *value are
// written (the low byte on these cameras), so callers clear it first.
[[nodiscard]] int32_t SAL_IMX_Common_I2C_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- slots ----

// Bit (LineSelector mod 32) of the bridge's line status word, as 0 or 1.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_GetLineStatus(SAL_Context* ctx, uint32_t* line_status);
// Lines are never inverted here: always 0.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_GetLineInverter(SAL_Context* ctx, uint32_t* line_inverter);
// Clears acquisition_running (AcquisitionStop and AcquisitionAbort).
[[nodiscard]] int32_t SAL_IMX_MIPI_AcquisitionStop(SAL_Context* ctx);
// 0 (free run) or 2 (frame rate limit): stored, then the SetAcquisitionFrameRate
// slot re-applies the stored frame rate. Another mode: -1009, nothing stored.
[[nodiscard]] int32_t SAL_IMX_MIPI_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode);
// A format whose data bits differ from SensorBitDepth (an unknown id too)
// is not settable (-10003); then the IsPixelFormat_Settable slot, the store
// and the payload update.
[[nodiscard]] int32_t SAL_IMX_MIPI_SetPixelFormat(SAL_Context* ctx, uint32_t format);
// The IsTriggerSource_Settable slot, the trigger word with the new source
// and the stored selector, activation and mode; stored after success.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_SetTriggerSource(SAL_Context* ctx, uint32_t source);

// ---- called by the sensor files ----

// Line and image bytes of the current format and window, the embedded-data
// and image byte counts on the bridge while its test pattern runs, the
// PayloadSize record (value = min = max, inc 0) and the buffers' metadata.
[[nodiscard]] int32_t SAL_IMX_MIPI_UpdatePayloadSize(SAL_Context* ctx);
// Width inc from the current format's storage bits and SensorWidth inc,
// then the maximum ranges.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(SAL_Context* ctx);
// The Width step for pixels of `bits` storage bits on a sensor stepping by
// sensor_inc: the smallest multiple i of 24 bits (1 <= i <= bits x width)
// that is a multiple of bits x sensor_inc, in pixels (i x 24 / bits); 0 for
// 0 bits. -1019 when there is no such i.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_WidthIncrement(SAL_Context* ctx, uint32_t bits, uint32_t sensor_inc,
                                           uint32_t width, uint32_t* inc);
// SetTriggerSelector (selector), SetTriggerMode (0), SetTriggerSource (0),
// SetTriggerActivation (0), SetTriggerDelay (0.0) through the slots, in this
// order; the first failure ends it.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_InitializeTrigger(SAL_Context* ctx, uint32_t selector);
// The IsTriggerActivation_Settable slot, then the trigger word (request 118)
// {source, activation, selector, mode}. Stores nothing.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_SetTriggerActivationLocal(SAL_Context* ctx, uint32_t selector,
                                                      uint32_t source, uint32_t activation,
                                                      uint32_t mode);
// The line word (request 120) {line, mode, source, 0}.
[[nodiscard]] int32_t SAL_IMX_MIPI_Common_SetLine(SAL_Context* ctx, uint8_t line, uint8_t mode, uint8_t source);
// The standby register through the SetSensorRegister slot; entering
// standby (non-zero) then pauses 20 ms.
[[nodiscard]] int32_t SAL_IMX_MIPI_SetSensorStandby(SAL_Context* ctx, uint32_t standby);
