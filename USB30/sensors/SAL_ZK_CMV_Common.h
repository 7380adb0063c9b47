// What the CMV2000/CMV4000 (sensor type 5) and CMV300 (type 6) handlers
// share: the same camera FPGA and the same sensor register map for the
// window, column, flip and output logic. Eight ROI windows; the first and
// last column in FPGA registers 50/51; window k's start line at sensor
// register 3 + 2k and its line count at 19 + 2k, the total lines at 1; the
// flips in sensor register 40, the vertical one together with FPGA register
// 104. Failed writes answer SAL_RET_IO_ERROR, failed reads the reader's own
// code.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers 50 and 51 for the window [x, x + w): the last column is
// x + w - 1, or x + w - 2 when that is not below the maximum width.
[[nodiscard]] int32_t SAL_ZK_CMV_WriteColumns(SAL_w5API_Sensor* sensor, uint32_t x, uint32_t w);
// Zeroes every window's start line and line count (sensor registers 3-36).
[[nodiscard]] int32_t SAL_ZK_CMV_ClearWindows(SAL_w5API_Sensor* sensor);
// One window: clears all windows, checks offset + height against the maximum
// height, then writes window 0's start line and the total line count.
[[nodiscard]] int32_t SAL_ZK_CMV_WriteRows(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t height);
// SAL_RET_INVALID_ARG for a width the FPGA cannot window (not a multiple of
// 4, beyond the maximum width with the current offset X, or narrower than the
// maximum without the windowing capability), else SAL_RET_OK.
[[nodiscard]] int32_t SAL_ZK_CMV_CheckWidth(SAL_w5API_Sensor* sensor, uint32_t width);
// The horizontal flip in bit 1 of sensor register 40: set while flipped when
// set_when_flipped, else cleared while flipped.
[[nodiscard]] int32_t SAL_ZK_CMV_SetHorizontalFlip(SAL_w5API_Sensor* sensor, bool set_when_flipped);
// The vertical flip in bit 0 of sensor register 40 and bit 12 of FPGA
// register 104 together; turning it on needs capability 11.
[[nodiscard]] int32_t SAL_ZK_CMV_SetVerticalFlip(SAL_w5API_Sensor* sensor);
// A change of the sensor clock to `clock`: the enable and the settings that
// `change` runs read the clock (and the channel count the caller chose) from
// the context, so the clock is stored first. When `change` fails, the clock
// and the channel count held before (`channels_before`) are put back, so
// that the next rate of this clock runs the whole change again instead of
// taking it as the one in force; the failure is the answer.
[[nodiscard]] int32_t SAL_ZK_CMV_ChangeClock(SAL_w5API_Sensor* sensor, uint32_t clock,
                                             uint16_t channels_before,
                                             int32_t (*change)(SAL_w5API_Sensor*));

extern "C" {

// Handlers both types install.
[[nodiscard]] int32_t SAL_ZK_CMV_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV_SetMultiROI(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_CMV_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits);

}  // extern "C"
