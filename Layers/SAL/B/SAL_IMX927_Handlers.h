// The sensor file of the Sony IMX927 (sensor type 74), read out over an
// 8-lane SLVS-EC link, on the PCIe boards (interface types 8 and 9) and the
// USB ZW board (interface type 6): the file's fill, bring-up, power
// sequences and link training, the register program, readout modes (image
// area, binning and decimation, bit depth), the window height and start
// row, line period and exposure, multi-slope HDR and its voltages, the
// sensor test pattern, the trigger-dependent operating mode, the die
// temperature and the identity check.
//
// Sources: SAL_IMX927_Handlers.cpp (register program, timing tables,
// readout modes, window, bit depth, test pattern, GMRWT),
// SAL_IMX927_Exposure.cpp (line period, exposure, multi-slope, HDR
// voltages, temperature, identity, trigger and operating mode, feature
// replay), SAL_IMX927_BringUp.cpp (Initialize, standby and training,
// enable, disable, power sequences, acquisition, PRBS31) and
// SAL_IMX927_Fill.cpp (fill, TESTER overrides). All quote the source path
// SAL_IMX927_FILE (SAL_IMX927_Internal.h) in their failure forms. The USB
// entry and the USB selects run model definition fills, so they sit with
// them: camera_models/SAL_IMX927_USB_Selects.h.
//
// Sensor registers go through the SetSensorRegister and GetSensorRegister
// slots (the IMX common mailbox), camera registers through
// SAL_Common_WriteReg and SAL_Common_ReadReg. Every handler answers 0 or a
// GenTL code; the first failing step ends it and nothing already written
// is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- fill and select overrides (SAL_IMX927_Fill.cpp) ----

// SAL_IMX_Common_Fill_Handlers, then the slots of this file.
void SAL_IMX927_Fill_Handlers(SAL_Context* ctx);
// The TESTER selects' overrides: ExecutePowerOnSequence and
// ExecutePowerOffSequence := the TESTER sequences, SetTriggerMode :=
// SAL_Common_SetTriggerMode.
void SAL_IMX927_Override_TESTER_Handlers(SAL_Context* ctx);

// ---- slot handlers ----

[[nodiscard]] int32_t SAL_IMX927_Initialize(SAL_Context* ctx);
// Stores ImageArea; a changed value runs the UpdateSensorMode slot.
[[nodiscard]] int32_t SAL_IMX927_SetImageArea(SAL_Context* ctx, uint32_t area);
// Readout mode from image area, binning and decimation: sensor sizes, line
// width, mode code, GMRWT, drive values, full window, croppers, packet
// length and line period.
[[nodiscard]] int32_t SAL_IMX927_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_IMX927_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min);
[[nodiscard]] int32_t SAL_IMX927_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX927_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX927_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
// 8, 10 or 12 bits; -1005 while acquisition runs, -1019 for other depths.
[[nodiscard]] int32_t SAL_IMX927_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
// Sensor pattern 0 (off) or 3, or the camera generator's pattern when
// TestPatternGeneratorSelector is not 0.
[[nodiscard]] int32_t SAL_IMX927_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_IMX927_SetTriggerMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX927_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX927_SetMultiSlopeKneePointCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_IMX927_SetMultiSlopeKneePointSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_IMX927_SetMultiSlopeExposureLimit(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX927_SetMultiSlopeSaturationThreshold(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX927_GetTemperatureImageSensorDieRaw(SAL_Context* ctx, float* sensor_temperature);
[[nodiscard]] int32_t SAL_IMX927_EnableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_DisableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_PowerOffSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_TESTER_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_TESTER_PowerOffSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_AcquisitionStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_AcquisitionAbort(SAL_Context* ctx);

// ---- internal operations ----

// Writes every row of the register program's group (0 start-up, 1 bit
// depth), in table order, with the column's value (0 8 bits, 1 10 bits,
// 2 12 bits).
[[nodiscard]] int32_t SAL_IMX927_InitRegisters(SAL_Context* ctx, uint32_t group, uint32_t column);
// Both groups in the 12-bit column, the fixed start writes, the link block
// of sensor_interface_variant, the readout writes, then the
// SetSensorLinePeriod slot with the stored period.
[[nodiscard]] int32_t SAL_IMX927_InitSensorRegisters(SAL_Context* ctx);
// mode 0 free-run, 1 triggered: sensor restart through the power-sequence
// controller and the register program; sets sensor_operating_mode.
[[nodiscard]] int32_t SAL_IMX927_InitSensorMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX927_SetFeaturesDefault(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_CheckSensorType(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX927_UpdateHDRVoltages(SAL_Context* ctx);
// Raises each knee point's saturation threshold to the lowest value of its
// range.
void SAL_IMX927_SeedKneeThresholds(SAL_Context* ctx);
// GMRWT, GMTWT, GSDLY to the sensor and camera register 88.
[[nodiscard]] int32_t SAL_IMX927_UpdateGMRWT_Values(SAL_Context* ctx);
// The VMAX table value of the current VMAX class and bit depth; 0 when no
// row matches (and still 0 answered).
[[nodiscard]] int32_t SAL_IMX927_GetVMAX(SAL_Context* ctx, uint32_t* vmax);
// The GMRWT table values of the current class, bit depth and variant;
// -1003 when no row matches.
[[nodiscard]] int32_t SAL_IMX927_GetGMRWT_Values(SAL_Context* ctx, uint32_t* gmrwt_value, uint32_t* gmtwt_value,
                                   uint32_t* gsdly_value);
// mode 0x61 standby; any other mode wakes the sensor and trains the link
// (at most six trainings).
[[nodiscard]] int32_t SAL_IMX927_SetSensorStandby(SAL_Context* ctx, uint32_t mode);
// 0 when the link trained and the receiver is ready, else -1011.
[[nodiscard]] int32_t SAL_IMX927_CheckTrainResult(SAL_Context* ctx);
// The sensor's PRBS31 link test output on (on = 1) or off.
[[nodiscard]] int32_t SAL_IMX927_EnablePRBS31(SAL_Context* ctx, uint32_t on);
