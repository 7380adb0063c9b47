// Clocking, line timing and exposure of the USB cameras with the AR2020CS
// sensor behind the CX3 MIPI bridge (sensor type 32).
//
// The sensor's clock tree is programmed from a 19.2 MHz input for the data
// bits of the pixel format and read back by every other step (nothing is
// cached). Clocks are in kHz: the video-timing pixel clock
// (`vt_pixel_clock`), the output system clock (`op_sys_clock`) and the
// output pixel clock (`op_pixel_clock`). The line length (register 0x0342,
// in pixel clocks) and the line period relate as
// period_us = line length x 125 / vt_pixel_clock in both directions; the
// line length stays between 5904 and 65520, and is 46880 in dual-ADC
// mode 1. The exposure is a number of rows under the rolling shutter
// (SensorShutterMode 1) and a GRR counter pair under global reset release
// (SensorShutterMode 2).
//
// A division by a clock or register value of 0 gives 0 and a float turned
// into an integer saturates at the ends of its type (NaN gives 0), so an
// unprogrammed clock tree gives zero clocks and zero register values, never
// a fault.
//
// Every function takes the sensor-layer context first and answers a GenTL
// code: -1009 for a null context or output, -1003 when the device access
// layer lacks SetReg or GetReg, otherwise the first failing access (after
// the "Expected GC_ERR_SUCCESS" form naming the function); earlier writes
// stay.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct SAL_Context;

// ---- sensor registers (unit 6, 16-bit; "8-bit" ones are the high byte) ----

inline constexpr uint32_t SAL_AR2020CS_SREG_COARSE_INTEGRATION = 0x0202;
inline constexpr uint32_t SAL_AR2020CS_SREG_GROUPED_HOLD = 0x0104;  // 8-bit
inline constexpr uint32_t SAL_AR2020CS_SREG_DATA_FORMAT = 0x0112;
inline constexpr uint32_t SAL_AR2020CS_SREG_LANE_MODE = 0x0114;     // 8-bit: lanes - 1
inline constexpr uint32_t SAL_AR2020CS_SREG_VT_PIX_CLK_DIV = 0x0300;
inline constexpr uint32_t SAL_AR2020CS_SREG_VT_SYS_CLK_DIV = 0x0302;
inline constexpr uint32_t SAL_AR2020CS_SREG_PRE_PLL_CLK_DIV = 0x0304;
inline constexpr uint32_t SAL_AR2020CS_SREG_PLL_MULTIPLIER = 0x0306;
inline constexpr uint32_t SAL_AR2020CS_SREG_OP_PIX_CLK_DIV = 0x0308;
inline constexpr uint32_t SAL_AR2020CS_SREG_OP_SYS_CLK_DIV = 0x030A;
inline constexpr uint32_t SAL_AR2020CS_SREG_PRE_PLL_CLK_DIV2 = 0x030C;
inline constexpr uint32_t SAL_AR2020CS_SREG_PLL_MULTIPLIER2 = 0x030E;
inline constexpr uint32_t SAL_AR2020CS_SREG_FRAME_LENGTH = 0x0340;
inline constexpr uint32_t SAL_AR2020CS_SREG_LINE_LENGTH = 0x0342;
// D-PHY timing (8-bit), in the order they are written.
inline constexpr uint32_t SAL_AR2020CS_SREG_DPHY_FIRST = 0x0800;
inline constexpr uint32_t SAL_AR2020CS_SREG_DPHY_PREPARE = 0x0801;  // first FIFO D-PHY time
inline constexpr uint32_t SAL_AR2020CS_SREG_DPHY_ZERO = 0x0802;     // second FIFO D-PHY time
inline constexpr uint32_t SAL_AR2020CS_SREG_DPHY_TRAIL = 0x0806;
inline constexpr uint32_t SAL_AR2020CS_SREG_READOUT_TIMING_A = 0x3EC0;
inline constexpr uint32_t SAL_AR2020CS_SREG_READOUT_TIMING_B = 0x3EC2;
// Global reset release.
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_CLOCK = 0x3294;       // bits 4, 5
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_DELAY = 0x3296;
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_END_LOW = 0x3298;     // count - 1, bits 0-15
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_END_HIGH = 0x329A;    // 8-bit, bits 16-23
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_COUNT_LOW = 0x329C;   // count, bits 0-15
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_COUNT_HIGH = 0x329E;  // 8-bit, bits 16-23
inline constexpr uint32_t SAL_AR2020CS_SREG_GRR_RESET_WIDTHS = 0x333A;

// The sensor's input clock in kHz and the line lengths it takes.
inline constexpr uint32_t SAL_AR2020CS_INPUT_CLOCK_KHZ = 19200;
inline constexpr uint32_t SAL_AR2020CS_LINE_LENGTH_MIN = 5904;
inline constexpr uint32_t SAL_AR2020CS_LINE_LENGTH_MAX = 65520;
inline constexpr uint32_t SAL_AR2020CS_LINE_LENGTH_DUAL_ADC = 46880;  // dual-ADC mode 1

// ---- steps ----

// Reads the eight clock registers and derives the three clocks in kHz
// (products in 32 bits, divided in float, truncated). A null output gives
// its "<name> is zero" form and -1009.
[[nodiscard]] GC_ERROR SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(SAL_Context* ctx, uint32_t* vt_pixel_clock,
                                                  uint32_t* op_sys_clock,
                                                  uint32_t* op_pixel_clock);
// Programs the clock tree for the data bits of the PixelFormat value (8, 10
// or 12; other depths keep the PLL multiplier and the two dividers that
// depend on them), writes the byte 3 to controller address 132, then runs
// the timing, line-length and FIFO-delay steps and re-applies the exposure.
[[nodiscard]] int32_t SAL_AR2020CS_CalculateAndSetSensorClocking(SAL_Context* ctx);
// Writes the D-PHY timing registers and the readout timing pair for the
// subsampling, and sets the SensorLinePeriod range.
[[nodiscard]] int32_t SAL_AR2020CS_CalculateAndSetSensorTiming(SAL_Context* ctx);
// The line length (pixel clocks) that reads one line of Width pixels out
// over the lanes, clipped to 5904 to 65520 (46880 in dual-ADC mode 1);
// line_time_us (may be null) receives the unclipped line time in µs.
[[nodiscard]] int32_t SAL_AR2020CS_CalculateLineLenght(SAL_Context* ctx, uint32_t* line_length,
                                         float* line_time_us);
// Writes that line length, sets the SensorLinePeriod value from it and
// updates the exposure range.
[[nodiscard]] int32_t SAL_AR2020CS_CalculateAndSetLineLenght(SAL_Context* ctx);
// Frame blanking in lines for the current line time.
[[nodiscard]] int32_t SAL_AR2020CS_CalculateFrameBlankingLines(SAL_Context* ctx, uint32_t* frame_blanking_lines);
// Derives the MIPI and sensor row times and the two D-PHY times and hands
// them to the bridge's FIFO-delay configuration.
[[nodiscard]] int32_t SAL_AR2020CS_CalculateAndSetCX3fifoDelay(SAL_Context* ctx);
// The GRR counter period in µs for the counter clock chosen by register
// 0x3294 bits 4 and 5.
[[nodiscard]] int32_t SAL_AR2020CS_GettGrrClk(SAL_Context* ctx, uint32_t vt_pixel_clock, float* tGrrClk);
// The ExposureTime range for the shutter mode; under GRR also the reset
// delay register 0x3296.
[[nodiscard]] int32_t SAL_AR2020CS_UpdateExposureTimeRanges(SAL_Context* ctx);

// ---- pure parts of the steps ----

// The line length for a line time: truncate(8 x vt x t / 1000 + 1) clipped
// to 5904 to 65520; 46880 whatever the time in dual-ADC mode 1.
[[nodiscard]] uint32_t SAL_AR2020CS_LineLengthForLineTime(uint32_t vt_pixel_clock, float line_time_us,
                                            bool dual_adc_mode1);
// Frame blanking for a line time: truncate(350 / t + 1), at least 14.
[[nodiscard]] uint32_t SAL_AR2020CS_FrameBlankingForLineTime(float line_time_us);

// ---- handlers (slots) ----

// Slot SetExposureTime, µs.
[[nodiscard]] int32_t SAL_AR2020CS_SetExposureTime(SAL_Context* ctx, float exposure_us);
// Slot SetSensorLinePeriod, µs.
[[nodiscard]] int32_t SAL_AR2020CS_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us);
// Slot CalculateLinePeriodFromBandwidth: the line period (µs) that keeps
// the frame within the throughput limit; writes the frame length (0x0340)
// but not the line length.
[[nodiscard]] int32_t SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx,
                                                              float* calculated_line_period_us,
                                                              uint64_t throughput_limit);
