// The GPE variant of the ZV USB camera family: triggering, acquisition
// timing and frame rate, burst count, exposure and line period, shutter
// mode, timestamps, image user data, sensor low-power mode and the
// external power voltage.
//
// Registers (unit 4): 3 bit 12 trigger source; 4 bits 13-15 the hardware
// trigger configuration, bit 1 frame-rate timing running; 11-13 the leader
// upload port; 51 the timestamp reset source, invert and mode; 80-83 the
// timestamp words; 96 bit 5 waiting for triggers or ticks; 98 set while the
// trigger configuration is rewritten; 99 the frame timing source (0
// triggered, 1 period counter, 17 free run); 100-102 the frame period in
// 104 MHz ticks (bits 0-15, 16-31, 32-39); 103 the burst frame count.
//
// Leader fields: byte 17 bit 7 low power off, byte 29 bit 6 trigger mode,
// byte 30 bit 4 shutter mode 2, bytes 56-59 the requested exposure (us),
// 68-69 the sensor clock (kHz), 80-81 the line length (clock ticks), 92-95
// the exposure lines the camera applied.
//
// Every handler that reaches the camera answers -1003 without the device
// access SetReg or GetReg and the code of a failed access at once.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"

// ---- registers beyond the family's map (Layers/SAL/B/SAL_USB_ZV.h) ----

inline constexpr uint32_t SAL_USB_ZV_GPE_REG_UPLOAD_INDEX = 11;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_UPLOAD_LOW = 12;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_UPLOAD_HIGH = 13;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_TIMESTAMP_RESET = 51;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMESTAMP_SOURCE_MASK = 0x0FFF;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMESTAMP_INVERT_BIT = 1u << 12;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMESTAMP_ARM_ONCE_BIT = 1u << 14;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMESTAMP_ARM_ALWAYS_BIT = 1u << 15;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_TIMESTAMP = 80;  // 80-83
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMESTAMP_INVALID_BIT = 1u << 15;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_TIMING_SOURCE = 99;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMING_TRIGGERED = 0;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMING_PERIOD = 1;
inline constexpr uint32_t SAL_USB_ZV_GPE_TIMING_FREE_RUN = 17;
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_PERIOD = 100;  // 100-102
inline constexpr uint32_t SAL_USB_ZV_GPE_REG_BURST = 103;
// The frame period counter's clock.
inline constexpr double SAL_USB_ZV_GPE_PERIOD_CLOCK_HZ = 104000000.0;

// ---- leader fields ----

inline constexpr uint32_t SAL_USB_ZV_GPE_LOW_POWER_BYTE = 17;
inline constexpr uint8_t SAL_USB_ZV_GPE_LOW_POWER_OFF_BIT = 0x80;
inline constexpr uint32_t SAL_USB_ZV_GPE_SHUTTER_BYTE = 30;
inline constexpr uint8_t SAL_USB_ZV_GPE_SHUTTER_RESET_RELEASE_BIT = 0x10;
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_EXPOSURE = 56;  // 0x401C, 4 bytes
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_CLOCK_KHZ = 68;
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_LINE_LENGTH = 80;
inline constexpr uint32_t SAL_USB_ZV_GPE_LEADER_EXPOSURE_LINES = 92;
// Image user data lands right after the 128-byte leader.
inline constexpr uint32_t SAL_USB_ZV_GPE_USER_DATA_INDEX = 128;
// Readiness polls after an exposure change under software trigger (10 ms
// apart, SAL_USB_ZV_READY_POLL_MS).
inline constexpr uint32_t SAL_USB_ZV_GPE_EXPOSURE_READY_POLLS = 51;

// The hardware trigger configuration of register 4 bits 13-15 for a
// trigger activation (0 when the activation has none).
[[nodiscard]] uint32_t SAL_USB_ZV_GPE_TriggerActivationCode(uint32_t activation);
// Line period in microseconds from the leader copy: line length x 1000 /
// clock; 0 when the clock field is 0.
float SAL_USB_ZV_GPE_LinePeriod(const SAL_Context* ctx);

// ---- trigger ----

// 0, 4 or 5; stored only.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTriggerSelector(SAL_Context* ctx, uint32_t selector);
// Refused (-1009) in timing mode 1; rewrites register 4's trigger
// configuration under register 98 and the leader's trigger bit.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
// 0 software, 1 hardware; re-runs the SetTriggerMode slot.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTriggerSource(SAL_Context* ctx, uint32_t source);
// 0, 1, 3 or 4; re-runs the SetTriggerMode slot.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTriggerActivation(SAL_Context* ctx, uint32_t activation);

// ---- timing and frame rate ----

// 0 free run, 1 frame rate; re-runs the SetAcquisitionFrameRate slot.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode);
// Timing mode 0: the timing source from the trigger mode, fps unused.
// Timing mode 1: the period of fps (limited by the bandwidth-based limit)
// into registers 100-102. A rate of 0, below 0 or not a number is refused
// with -1019 before any register is written, as is an infinite one.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);
// 0 refused; register 103 by trigger mode and activation.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count);
// The feature layer's link-throughput limit: the bandwidth for fps frames
// a second goes to the MCU, then the frame rate is re-programmed (the
// sensor's own rate from the leader when free-running).
[[nodiscard]] GC_ERROR SAL_USB_ZV_GPE_SetFPS(SAL_Context* ctx, float fps);

// ---- exposure (microseconds) ----

[[nodiscard]] int32_t SAL_USB_ZV_GPE_IsExposureTime_Settable(SAL_Context* ctx, float exposure_us);
// Whole even line counts (any count on types 33/34), at least the minimum;
// waits up to 51 readiness polls under software trigger while acquisition
// runs, never failing on them.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetExposureTime(SAL_Context* ctx, float exposure_us);
// Re-reads the leader; the applied lines x line period (halved in the
// channel 1+2 mode). The output may be null.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetExposureTime(SAL_Context* ctx, float* exposure_us);
// From the leader copy as it is.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);

// 1 rolling, 2 global reset release.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode);

// ---- timestamps ----

// -1003 while register 83 bit 15 marks the timestamp invalid.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetTimestamp(SAL_Context* ctx, uint64_t* timestamp);
// 0 off, 1, 9, 17, 19, 20, 22 (one bit each).
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTimestampResetSource(SAL_Context* ctx, uint32_t source);
// 0 arm once, 1 arm persistently.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTimestampResetMode(SAL_Context* ctx, uint32_t mode);
// Answers 0 and touches nothing.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_TimestampReset(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t invert);

// ---- others ----

// The word at byte 128 of the FPGA's leader.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SetImageUserData(SAL_Context* ctx, uint32_t value);
// 0 or 2; -1003 on type 26.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_SensorLowPowerMode(SAL_Context* ctx, uint32_t mode);
// The signed word at byte 20 of the camera status.
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage(SAL_Context* ctx, uint32_t* voltage);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Min(SAL_Context* ctx, uint32_t* voltage);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Max(SAL_Context* ctx, uint32_t* voltage);
[[nodiscard]] int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Inc(SAL_Context* ctx, uint32_t* voltage);
