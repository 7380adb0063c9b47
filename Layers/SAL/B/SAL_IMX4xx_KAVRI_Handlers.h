// The board file of the IMX411, IMX455 and IMX461 cameras (sensor types 40,
// 45, 49) on the X4G3 board (interface type 8), whose sensors stream over
// SLVS-EC. The sensor logic is the IMX4xx base's
// (SAL_IMX4xx_Common_Handlers.h); this file adds what belongs to the board:
//  - the board fill and the per-sensor fills that the six selects of the
//    thirteen X4G3 model ids run after SAL_IMX4xx_Fill_Handlers;
//  - the power-sequence initialisation and the power-on and power-off
//    sequences of each sensor, as step tables of the IMX4xx power-step
//    runner (SAL_IMX4xx_PowerSteps.h);
//  - the monitors: main supply voltage and current (register 78) and the
//    PAC1934 read-out through the probe register 86;
//  - high conversion gain and image area;
//  - the region and readout-mode handlers (absolute offsets, SLVS-EC
//    cropper, OffsetY, Height, default resolution, UpdateSensorMode), whose
//    bodies are in SAL_IMX4xx_KAVRI_Modes.cpp.
//
// Messages quote the source path "../Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers".
// Every handler answers 0 or a GenTL code; the first failing step ends it
// with its code and nothing already written is rolled back (a power
// sequence stopped half-way leaves the rails as far as it got).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_PowerSteps.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The file's source path in the failure forms.
inline constexpr SAL_SensorFile SAL_IMX4XX_KAVRI_FILE = {"../Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers"};

// ---- camera registers of the board ----

inline constexpr uint32_t SAL_IMX4XX_X4G3_REG_MAIN_MONITOR = 78;   // bus 0-15, sense 16-31
inline constexpr uint32_t SAL_IMX4XX_X4G3_REG_READOUT_ROWS = 85;   // written by SetHeight
inline constexpr uint32_t SAL_IMX4XX_X4G3_REG_PROBE = 86;          // probe << 24; value 0-15
inline constexpr uint32_t SAL_IMX4XX_X4G3_REG_CROPPER = 94;        // SLVS-EC cropper window
inline constexpr uint32_t SAL_IMX4XX_X4G3_REG_CROPPER_HEIGHT = 121;

// Register 68 bit 24: high conversion gain.
inline constexpr uint32_t SAL_IMX4XX_X4G3_HIGH_CONVERSION_GAIN = 1u << 24;

// ---- monitor scales ----

inline constexpr double SAL_IMX4XX_X4G3_BUS_VOLTS_PER_COUNT = 0.000488;
// Sense counts are volts across a 15 mOhm shunt.
inline constexpr double SAL_IMX4XX_X4G3_SENSE_VOLTS_PER_COUNT = 1.5e-6;
inline constexpr double SAL_IMX4XX_X4G3_SENSE_OHMS = 0.015;
// The PAC1934 probes in the order they are read: bus voltage (odd) before
// the sense voltage (even) of each of the four channels.
inline constexpr uint32_t SAL_IMX4XX_X4G3_PAC1934_PROBE_COUNT = 8;
inline constexpr uint32_t SAL_IMX4XX_X4G3_PAC1934_ORDER[SAL_IMX4XX_X4G3_PAC1934_PROBE_COUNT] = {
    1, 0, 3, 2, 5, 4, 7, 6};

// ---- power sequences (sal_imx4xx_x4g3_power.def) ----

// One sequence of the board: its steps in order.
struct SAL_IMX4xx_X4G3_Sequence {
  const SAL_IMX4xxPowerStep* steps;
  uint32_t count;
};

// The steps after output register 1 := 0 and the configuration word of
// PowerSequenceInit: the four DAC channels at 0 V.
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX4xx_X4G3_DacZero;
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX411_X4G3_PowerOn;
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX455_X4G3_PowerOn;
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX461_X4G3_PowerOn;
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX411_X4G3_PowerOff;
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX455_X4G3_PowerOff;
extern const SAL_IMX4xx_X4G3_Sequence SAL_IMX461_X4G3_PowerOff;

// ---- slot tables ----

// The board's slots, which SAL_IMX4xx_X4G3_Fill_Handlers writes.
struct SAL_IMX4xx_X4G3_BoardSlots {
  SAL_GetF32Fn GetProbeValue;
  SAL_SetU32Fn SetProbeSelector;
  SAL_SetU32Fn SetImageArea;
  SAL_CommandFn InitializePowerSequence;
  SAL_CommandFn ReadMainVoltage;
};
extern const SAL_IMX4xx_X4G3_BoardSlots SAL_IMX4xx_X4G3_BoardSlotTable;

// The three slots that differ by sensor.
struct SAL_IMX4xx_X4G3_SensorSlots {
  uint32_t sensor_type;
  SAL_CommandFn ExecutePowerOnSequence;
  SAL_CommandFn UpdateSensorMode;
  SAL_CommandFn ExecutePowerOffSequence;
};
inline constexpr uint32_t SAL_IMX4XX_X4G3_SENSOR_COUNT = 3;
extern const SAL_IMX4xx_X4G3_SensorSlots
    SAL_IMX4xx_X4G3_SensorSlotTable[SAL_IMX4XX_X4G3_SENSOR_COUNT];
// The sensor type's row; null for another type.
const SAL_IMX4xx_X4G3_SensorSlots* SAL_IMX4xx_X4G3_FindSensorSlots(uint32_t sensor_type);

// ---- fills ----

// The board slots alone: GetProbeValue, SetProbeSelector, SetImageArea,
// InitializePowerSequence, ReadMainVoltage. Also run by the IMX811 selects
// of this board.
void SAL_IMX4xx_X4G3_Fill_Handlers(SAL_Context* ctx);
// The board slots, then SetHighConversionGain, SetHeight and SetOffsetY of
// this file.
void SAL_IMX4xx_KAVRI_Fill_Handlers(SAL_Context* ctx);
// The sensor fills of the selects, run after SAL_IMX4xx_Fill_Handlers:
// SAL_IMX4xx_KAVRI_Fill_Handlers, then the sensor's power-on, power-off and
// UpdateSensorMode handlers.
void SAL_IMX411_X4G3_Fill_Handlers(SAL_Context* ctx);
void SAL_IMX455_X4G3_Fill_Handlers(SAL_Context* ctx);
void SAL_IMX461_X4G3_Fill_Handlers(SAL_Context* ctx);

// ---- power sequences ----

// Output register 1 := 0; the configuration register 3 by sensor type
// (IMX411, IMX461 0xC0; IMX455 0xE0; IMX811 0x00; another type -1019 with
// "SAL_ZL_X4G3_FF_PowerSequenceInit ERROR: unsupported sensor type\n");
// then the four DAC channels at 0 V.
[[nodiscard]] int32_t SAL_ZL_X4G3_FF_PowerSequenceInit(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX411_X4G3_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_X4G3_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX461_X4G3_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX411_X4G3_PowerOffSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_X4G3_PowerOffSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX461_X4G3_PowerOffSequence(SAL_Context* ctx);

// ---- monitors ----

// The main supply: register 78, bus volts and sense amperes, logged at
// trace level 2; a failed read is returned. No threshold.
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage(SAL_Context* ctx);
// The monitor formats: bus counts in volts, sense counts in amperes.
float SAL_IMX4xx_X4G3_BusVolts(uint32_t counts);
float SAL_IMX4xx_X4G3_SenseAmperes(uint32_t counts);
// A diagnostic read-out of the eight PAC1934 probes (order 1, 0, 3, 2, 5,
// 4, 7, 6) through register 86, logged at trace level 1; no slot calls it.
// The first register error is returned.
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_ReadAll_PAC1934VoltagesCurrents(SAL_Context* ctx);
// The ADS1115 voltages (registers 83 and 90) are read by
// SAL_IMX4xx_X4G3_Read_ADS1115Voltages of the base's power control.

// ---- features of the board ----

// Register 68 bit 24 := (value == 1), register 65 := 2, value stored.
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_SetHighConversionGain(SAL_Context* ctx, uint32_t value);
// Stores ImageArea; a new value runs the UpdateSensorMode slot, whose
// failure is returned (the value stays stored).
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_SetImageArea(SAL_Context* ctx, uint32_t value);

// ---- region of interest and readout modes (SAL_IMX4xx_KAVRI_Modes.cpp) ----

[[nodiscard]] int32_t SAL_IMX4xx_X4G3_SetHeight(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_SetOffsetY(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_CalculateAbsoluteOffsets(SAL_Context* ctx, uint32_t sensor_type,
                                                 uint32_t mode);
[[nodiscard]] int32_t SAL_SetSLVS_ECCropper(SAL_Context* ctx, uint32_t sensor_type, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX411_X4G3_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_X4G3_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX461_X4G3_UpdateSensorMode(SAL_Context* ctx);

// ---- readout modes ----

// One readout mode of a sensor (sal_imx4xx_x4g3_modes_readout.def): the
// image of the active area and of the active-and-masked area (width,
// height, minimum height), the OffsetY increment and the rows SetHeight
// adds: top (masked rows above the active area) and extra (rows read after
// it).
struct SAL_IMX4xx_X4G3_ReadoutMode {
  uint32_t sensor_type;
  uint32_t mode;
  uint32_t active_width;
  uint32_t active_height;
  uint32_t active_min_height;
  uint32_t full_width;
  uint32_t full_height;
  uint32_t full_min_height;
  uint32_t offset_y_inc;
  uint32_t top;
  uint32_t extra;
};
// The row of the sensor type and mode index; null when there is none.
const SAL_IMX4xx_X4G3_ReadoutMode* SAL_IMX4xx_X4G3_FindReadoutMode(uint32_t sensor_type,
                                                                   uint32_t mode);
// The full image of the readout mode (active-and-masked columns with
// ImageArea 1, else the active ones) becomes the window and its ranges;
// then the OffsetX, OffsetY, Height and Width slots run with the new values.
// A null row: -1009 ("row is zero").
[[nodiscard]] int32_t SAL_IM4xx_X4G3_SetDefaultResolution(SAL_Context* ctx,
                                            const SAL_IMX4xx_X4G3_ReadoutMode* row);
