// Sensor-layer handlers shared by the Sony IMX5xx family (IMX540 to IMX542,
// IMX545 to IMX547 and the IMX53x group with its dual-ADC mode): the sensor
// register mailbox with its address windows, the sensor identity check,
// standby and the standby bracket, the register programs, bit depth, line
// period (HMAX) with the registers that depend on it, the GMRWT timing
// registers, exposure minimum, gain, the sensor test pattern, die
// temperature, the pixel formats offered under colour decimation and dual
// ADC, the common Initialize steps and the fill.
//
// Sensor registers are reached through the context's SetSensorRegister and
// GetSensorRegister members (this file's mailbox once the fill has run);
// camera registers through SAL_Common_WriteReg and SAL_Common_ReadReg.
// Several steps differ on the X4G3 board (interface type 8). The board
// file's members GetSensorSpecificValues, ExecuteSensorTraining,
// UpdateSensorTransport and SetExposureTime are called through the context.
// Every handler answers a GenTL code; nothing already written is rolled
// back on a failure.
//
// The dual-ADC handlers are in SAL_IMX5xx_Common_DualADC.cpp.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"

struct pixel_format_info_t;

// ---- family ----

// 1 for the IMX53x group (sensor types 46, 47, 48, 52, 66, 67, 68), 0 for
// the other types of the family; 0 with a message for any other type or a
// null context.
[[nodiscard]] uint8_t SAL_IMX54x_IsIMX53x(SAL_Context* ctx);

// ---- the fill ----

// Runs SAL_IMX_Common_Fill_Handlers, then installs this file's handlers,
// the short-interval shutter, exposure-zone divider and exposure time
// selector among them (width and offset X stay as they are).
void SAL_IMX5xx_Common_Fill_Handlers(SAL_Context* ctx);

// ---- sensor register mailbox (camera register 66) ----

// One 8-bit sensor register. The address must lie in one of the two
// windows of the sensor type, else -1019.
[[nodiscard]] int32_t SAL_IMX542_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_IMX542_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- identity, standby, register programs ----

// Checks the chip id and the colour variant the sensor reports; -1019 on a
// mismatch, a silent sensor or an unlisted type.
[[nodiscard]] int32_t SAL_IMX5xx_CheckSensorType(SAL_Context* ctx);

// Standby 1 puts the sensor in standby, 0 takes it out (camera register 64
// bits 8 and 13 cleared; bit 8 set again 20 ms after standby 0 off the X4G3
// board).
[[nodiscard]] int32_t SAL_IMX5xx_SetSensorStandby(SAL_Context* ctx, uint32_t standby);

// The standby bracket around a reprogramming of the sensor. Open: on the
// X4G3 board camera register 65 is read into *saved65 and written back
// with bit 0 cleared (1 ms wait), then standby 1. Close: standby 0, then on
// the X4G3 board the context's ExecuteSensorTraining and register 65 :=
// saved65. Elsewhere *saved65 is set to 0 and not used.
[[nodiscard]] int32_t SAL_IMX5xx_OpenStandbyBracket(SAL_Context* ctx, uint32_t* saved65);
[[nodiscard]] int32_t SAL_IMX5xx_CloseStandbyBracket(SAL_Context* ctx, uint32_t saved65);

// Writes every row of the sensor type's register program whose block key
// equals key, in table order, with the value of the column (0 8 bits, 1 10
// bits, 2 12 bits or 8 bits combined dual ADC). A block without rows
// writes nothing; an unlisted sensor type -1019.
[[nodiscard]] int32_t SAL_IMX5xx_InitRegisters(SAL_Context* ctx, uint32_t key, uint32_t column);

// ---- timing ----

// The sensor's fixed exposure offset in microseconds.
[[nodiscard]] int32_t SAL_IMX5xx_GetExpTimeError(SAL_Context* ctx, float* error_us);
// Sensor registers 0x2E2, 0x2E3, 0x2E6 and camera register 88.
[[nodiscard]] int32_t SAL_IMX5xx_SetGMRWT_Values(SAL_Context* ctx, uint32_t gmrwt, uint32_t gmtwt,
                                   uint32_t gsdly);
// The sensor registers that depend on the line length in HMAX units.
[[nodiscard]] int32_t SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue(SAL_Context* ctx, uint32_t hmax);
// The HMAX-dependent table index for a line length (the X4G3, IMX53x or
// IMX54x steps of the sensor type and mode); 0 for the types without one.
[[nodiscard]] uint32_t SAL_IMX5xx_HmaxIndex(SAL_Context* ctx, uint32_t hmax);

// ---- pixel formats ----

// PixelColorFilter := 3 at full horizontal resolution, else 4.
[[nodiscard]] int32_t SAL_IMX5xx_UpdateSupportedPixelFormatsForColorDecimation(SAL_Context* ctx);
// The paired form (two samples a pixel) of a description for
// DualADCMode 2, and the plain form for any other mode; a description that
// already has the wanted form is left as it is.
void SAL_IMX53x_PairPixelInfo(pixel_format_info_t* info, uint32_t dual_adc_mode);

// ---- gain ----

// Gain range of the analog path: 0 to 24 dB, less in the dual-ADC modes.
[[nodiscard]] int32_t SAL_IMX5xx_UpdateSensorGainRanges(SAL_Context* ctx);
// The SetGain member of the IMX53x boards.
[[nodiscard]] int32_t SAL_IMX53x_SetGain(SAL_Context* ctx, float gain);
// Sensor register 0x997 from the analog gain and the bit depth.
[[nodiscard]] int32_t SAL_IMX53x_SetCalibrationFunction(SAL_Context* ctx);

// ---- horizontal window (X4G3 width and offset X) ----

[[nodiscard]] int32_t SAL_IMX53x_SetHorizontalDimension(SAL_Context* ctx, uint32_t is_width, uint32_t value,
                                          uint32_t crop_offset, uint32_t crop_width,
                                          uint32_t crop_width_max, uint32_t depadding_enable,
                                          uint32_t depadding_shift, uint32_t line_words);

// ---- Initialize ----

// The feature values and the binning table a board file's Initialize
// starts from; touches no register.
[[nodiscard]] int32_t SAL_IMX5xx_Initialize(SAL_Context* ctx);
// The stored settings that a board file's Initialize re-applies through
// their slots after the gain, in this order.
inline constexpr SAL_KitReapplyStep IMX5xx_INIT_REAPPLY_STEPS[] = {
    SAL_KIT_REAPPLY(SensorBitDepth),
    SAL_KIT_REAPPLY(SensorBlackLevelOffsetRaw),
    SAL_KIT_REAPPLY(OffsetX),
    SAL_KIT_REAPPLY(OffsetY),
    SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(ExposureTime),
    SAL_KIT_REAPPLY(SensorLinePeriod),
    SAL_KIT_REAPPLY(TestPatternGeneratorSelector),
    SAL_KIT_REAPPLY(TestPattern),
    SAL_KIT_REAPPLY(ReverseX),
    SAL_KIT_REAPPLY(ReverseY),
};
inline constexpr uint32_t IMX5xx_INIT_REAPPLY_STEP_COUNT = 12;
static_assert(sizeof(IMX5xx_INIT_REAPPLY_STEPS) / sizeof(IMX5xx_INIT_REAPPLY_STEPS[0]) ==
              IMX5xx_INIT_REAPPLY_STEP_COUNT);

// ---- slot handlers ----

[[nodiscard]] int32_t SAL_IMX5xx_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
[[nodiscard]] int32_t SAL_IMX5xx_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_IMX5xx_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX5xx_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX5xx_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_IMX5xx_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_IMX5xx_GetTemperatureImageSensorDieRaw(SAL_Context* ctx, float* celsius);

// ---- binning and decimation rows ----

inline constexpr uint32_t IMX5xx_BIN_DEC_MONO_ROWS = 3;
inline constexpr uint32_t IMX5xx_BIN_DEC_COLOUR_ROWS = 2;
extern const BinDecEntry IMX5xx_BinDecMono[IMX5xx_BIN_DEC_MONO_ROWS];
extern const BinDecEntry IMX5xx_BinDecColour[IMX5xx_BIN_DEC_COLOUR_ROWS];
extern const BinDecEntry IMX5xx_BinDecMonoDualADC[1];
extern const BinDecEntry IMX5xx_BinDecColourDualADC[1];

#include "Layers/SAL/B/SAL_IMX5xx_Common_DualADC.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common_Exposure.h"
