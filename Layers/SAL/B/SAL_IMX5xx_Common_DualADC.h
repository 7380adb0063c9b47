// The dual-ADC modes of the IMX53x group of the IMX5xx family (sensor types
// 46, 47, 48, 52, 66, 67, 68): every pixel digitised by two ADCs of
// different analog gain, either merged into one value with a
// piecewise-linear compression of up to two regions (combined) or sent side
// by side as a paired pixel format (non-combined).
//
// Handlers of the source file SAL_IMX5xx_Common (messages quote
// "../Layers/SAL/B/SAL_IMX5xx_Common"): the mode change, the gain ratio
// between the two ADCs, the combining threshold, the compression regions
// (selector, start and gain), the maximum analog gain of the dual-ADC path,
// the 8-bit gradation compression, the sensor registers that depend on the
// readout and dual-ADC mode, the pixel format for the current mode and the
// bit-depth restriction of the combined mode.
//
// Sensor registers go through the context's SetSensorRegister and
// GetSensorRegister members, camera registers through SAL_Common_WriteReg
// and SAL_Common_ReadReg. Every handler answers 0 or a GenTL code; nothing
// already written is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"  // SAL_DUAL_ADC_OFF, _COMBINED, _NON_COMBINED
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// One row of IMX5xx_Reg0721Table: the values of sensor registers 0x721,
// 0x722 and 0x746 for a sensor type and a mode key. Keys: 1 dual ADC off at
// full horizontal resolution, 2 dual ADC off with horizontal binning or
// decimation, 4 combined, 5 non-combined.
struct IMX5xx_Reg0721Row {
  int32_t sensor_type;
  int32_t key;
  int32_t width;  // 8 in every row; not read
  int32_t value_0721;
  int32_t value_0722;
  int32_t value_0746;
};

inline constexpr uint32_t IMX5XX_REG0721_TABLE_ROWS = 40;
extern const IMX5xx_Reg0721Row IMX5xx_Reg0721Table[IMX5XX_REG0721_TABLE_ROWS];

// Mode keys of IMX5xx_Reg0721Table.
inline constexpr int32_t IMX5XX_REG0721_KEY_FULL = 1;
inline constexpr int32_t IMX5XX_REG0721_KEY_BINNED = 2;
inline constexpr int32_t IMX5XX_REG0721_KEY_COMBINED = 4;
inline constexpr int32_t IMX5XX_REG0721_KEY_NON_COMBINED = 5;

// ---- the fill ----

// Remembers the IsSensorBitDepth_Settable member as it stands (one value
// per process, the handler the bit-depth restriction calls first) and
// installs the dual-ADC handlers below in their members.
void SAL_IMX53x_DualADC_Fill_Handlers(SAL_Context* ctx);

// ---- operations of the board files ----

// Switches DualADCMode to mode; force 0 leaves an unchanged mode alone.
// Brackets the sensor by standby, sets the binning and decimation maxima and
// table of the mode, and re-programs bit depth, gain ratio, window and
// regions.
[[nodiscard]] int32_t SAL_IMX53x_SetDualADCModeInternal(SAL_Context* ctx, uint32_t mode, uint8_t force);
// Maximum analog gain of the dual-ADC path, in whole dB.
[[nodiscard]] int32_t SAL_IMX53x_SetDualADCMaxAGain(SAL_Context* ctx, uint32_t gain_db);
// 8-bit gradation compression on (1) or off (anything else).
[[nodiscard]] int32_t SAL_IMX5xx_SetGradationCompressionTo8BitsForDualADC(SAL_Context* ctx, uint32_t on);
// Sensor registers 0x721, 0x722 and 0x746 for the readout and dual-ADC mode.
[[nodiscard]] int32_t SAL_IMX5xx_UpdateSensorRegs0x0721(SAL_Context* ctx);
// The current PixelFormat in the form the dual-ADC mode produces (paired in
// the non-combined mode, single otherwise).
[[nodiscard]] int32_t SAL_IMX53x_GetNewPixelFormatForDualADC(SAL_Context* ctx, uint32_t* format);
// The dual-ADC step of an IMX53x board file's Initialize: the stored mode
// forced, the maximum analog gain of the path (24 dB), the stored gain
// ratio and threshold, compression regions 1 and 2 at the smallest start
// and the largest gain, region 1 selected last. A failure is logged with the
// caller's file, function and line and its code returned.
[[nodiscard]] int32_t SAL_IMX53x_InitializeDualADC(const SAL_SensorFile& file, SAL_Context* ctx,
                                     const char* function, int line);

// ---- handlers installed by the fill ----

[[nodiscard]] int32_t SAL_IMX53x_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t bits);
[[nodiscard]] int32_t SAL_IMX53x_SetDualADCMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX53x_SetDualADCGainRatio(SAL_Context* ctx, float ratio_db);
[[nodiscard]] int32_t SAL_IMX53x_GetDualADCGainRatio(SAL_Context* ctx, float* ratio_db);
[[nodiscard]] int32_t SAL_IMX53x_SetDualADCThreshold(SAL_Context* ctx, uint32_t percent);
[[nodiscard]] int32_t SAL_IMX53x_GetDualADCThreshold(SAL_Context* ctx, uint32_t* percent);
[[nodiscard]] int32_t SAL_IMX53x_SetCompressionRegionSelector(SAL_Context* ctx, uint32_t region);
[[nodiscard]] int32_t SAL_IMX53x_GetCompressionRegionSelector(SAL_Context* ctx, uint32_t* region);
[[nodiscard]] int32_t SAL_IMX53x_SetCompressionRegionStart(SAL_Context* ctx, float percent);
[[nodiscard]] int32_t SAL_IMX53x_GetCompressionRegionStart(SAL_Context* ctx, float* percent);
[[nodiscard]] int32_t SAL_IMX53x_SetCompressionRegionGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX53x_GetCompressionRegionGain(SAL_Context* ctx, float* gain_db);
