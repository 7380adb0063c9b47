// The timing and window handlers of the IMX53x sensors (IMX530, IMX531,
// IMX532; sensor types 48, 47, 46) on the X4G3 sensor board: the GMRWT,
// GMTWT and GSDLY values of the current mode, exposure with the
// dual-trigger exposure zones, the sensor-mode update for binning and
// decimation, the horizontal window with the FPGA's 32-pixel padding and
// depadding, and the SLVS-EC data format.
//
// Handlers of the board file SAL_IMX53x_X4G3_FF_Handlers (messages quote
// "../Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers"); its fill installs them.
// Sensor registers go through the context's SetSensorRegister and
// GetSensorRegister members, camera registers through SAL_Common_WriteReg
// and SAL_Common_ReadReg. Every handler answers 0 or a GenTL code; nothing
// already written is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The source path the board's two files quote in their failure forms. The
// line numbers they quote are kept apart: the board file's below 1000, the
// timing and window handlers' from 1200 on.
inline constexpr SAL_SensorFile SAL_IMX53X_X4G3_FILE = {
    "../Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers"};

// GetSensorSpecificValues: GMRWT, GMTWT and GSDLY of the current bit depth,
// readout and dual-ADC mode (the first matching table row); -1003 without
// a row. The selector is not used.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_GetSensorSpecificValues(SAL_Context* ctx, uint32_t selector,
                                                   uint32_t* gmrwt, uint32_t* gmtwt,
                                                   uint32_t* gsdly);

// SetExposureTime: exposure lines and frame length into camera registers
// 70, 69 and 78, the second zone's line difference into 83, then bit 1 of
// 65. With ExposureTimeSelector 3 or 4 the value is the zone's; the
// achieved zone times are stored back into zone_exposure_time.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_SetExposureTime(SAL_Context* ctx, float exposure_us);
// GetExposureTime: the selected zone's time (selector 3 or 4, also stored as
// the ExposureTime value) or the ExposureTime value (selector 0); -1003 for
// another selector.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_GetExposureTime(SAL_Context* ctx, float* exposure_us);

// UpdateSensorMode: window maxima, sensor readout registers, line format
// (camera register 94) and a full-size window for the binning and
// decimation factors (each 1 or 2, else -1009), inside the standby
// bracket; ends with the pixel format and the line period of the new mode.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_UpdateSensorMode(SAL_Context* ctx);

// UpdateSensorTransport: the SLVS-EC data format of SensorBitDepth (8, 10,
// 12 bits); -1019 for another depth.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_UpdateSensorTransport(SAL_Context* ctx);

// SetWidth and SetOffsetX: the horizontal window, padded by the FPGA to
// whole 32-pixel words and depadded again. -1005 while acquiring.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);

// The FPGA's view of a horizontal window: *fpga_width_max (the line, in)
// and *fpga_width (the window, in) are rounded up to whole 32-pixel words;
// padding_en is 1 when the line was not whole words, depadding_en 1 with
// the shift window AND 31 when the window was not (0 under the FPGA's own
// test pattern 11). -1009 for a null context or pointer.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_GetDepaddingSettings(SAL_Context* ctx, uint32_t* fpga_width_max,
                                                uint32_t* fpga_width, uint32_t* padding_en,
                                                uint32_t* depadding_en,
                                                uint32_t* depadding_pixel_shift);
