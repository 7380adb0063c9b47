// The board file of the IMX411 and IMX455 cameras (sensor types 40 and 45)
// on the QRL board (interface type 7). Everything but the power and the
// sensor-board identity comes from the IMX4xx base
// (SAL_IMX4xx_Common_Handlers.h), Height, OffsetY and UpdateSensorMode
// included. This file adds:
//  - the per-sensor fills that the four QRL selects run after
//    SAL_IMX4xx_Fill_Handlers, and the IMX411 power set alone for the QRL
//    selects of the IMX811;
//  - the power-sequence initialisation and the power-on and power-off
//    sequences of each sensor, as step tables of the IMX4xx power-step
//    runner (SAL_IMX4xx_PowerSteps.h, data in sal_imx4xx_qrl_power.def).
//    The IMX411 switches six controller outputs one by one and sets its
//    sensor clocks after power-on; the IMX455 interleaves the supply DAC;
//  - the main supply monitor in the board's 12-bit format (register 78);
//  - the check that the sensor board is an IMX411 (sensor register 0x158),
//    which the base's EnableSensor runs on this board before training.
//
// Messages quote the source path "../Layers/SAL/B/SAL_IMX4xx_QRL_Handlers".
// Every handler answers 0 or a GenTL code; the first failing step ends it
// with its code and nothing already written is rolled back (a power
// sequence stopped half-way leaves the outputs as far as it got; the next
// Initialize finds the supplies on and takes them down first).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_PowerSteps.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The file's source path in the failure forms.
inline constexpr SAL_SensorFile SAL_IMX4XX_QRL_FILE = {"../Layers/SAL/B/SAL_IMX4xx_QRL_Handlers"};

// ---- the board's main supply monitor (camera register 78) ----

inline constexpr uint32_t SAL_IMX4XX_QRL_REG_MAIN_MONITOR = 78;
// Bits 3-14: bus voltage; bits 19-30: sense voltage across the shunt.
inline constexpr uint32_t SAL_IMX4XX_QRL_BUS_SHIFT = 3;
inline constexpr uint32_t SAL_IMX4XX_QRL_SENSE_SHIFT = 19;
inline constexpr uint32_t SAL_IMX4XX_QRL_FIELD_MASK = 0xFFF;
inline constexpr double SAL_IMX4XX_QRL_BUS_VOLTS_PER_COUNT = 0.008;
inline constexpr double SAL_IMX4XX_QRL_SENSE_VOLTS_PER_COUNT = 4e-5;
inline constexpr double SAL_IMX4XX_QRL_SENSE_OHMS = 0.015;

// ---- the sensor-board identity ----

// Sensor register 0x158 reads 0xB3 on an IMX411 sensor board.
inline constexpr uint32_t SAL_IMX_QRL_SENSOR_BOARD_REGISTER = 0x158;
inline constexpr uint32_t SAL_IMX_QRL_SENSOR_BOARD_IMX411 = 0xB3;
// The lines that a wrong sensor board reprograms (0 to 3): output mode,
// source 11; line 3 ends with source 0.
inline constexpr uint32_t SAL_IMX_QRL_SIGNAL_LINES = 4;
inline constexpr uint32_t SAL_IMX_QRL_SIGNAL_LINE_MODE = 1;
inline constexpr uint32_t SAL_IMX_QRL_SIGNAL_LINE_SOURCE = 11;
// The answer of a sensor board that is not an IMX411.
inline constexpr int32_t SAL_IMX_QRL_ERR_WRONG_SENSOR_BOARD = -10012;

// ---- power sequences (sal_imx4xx_qrl_power.def) ----

// One sequence of the board: its steps in order.
struct SAL_IMX4xx_QRL_Sequence {
  const SAL_IMX4xxPowerStep* steps;
  uint32_t count;
};

extern const SAL_IMX4xx_QRL_Sequence SAL_IMX411_QRL_Init;
extern const SAL_IMX4xx_QRL_Sequence SAL_IMX455_QRL_Init;
extern const SAL_IMX4xx_QRL_Sequence SAL_IMX411_QRL_PowerOn;
extern const SAL_IMX4xx_QRL_Sequence SAL_IMX455_QRL_PowerOn;
extern const SAL_IMX4xx_QRL_Sequence SAL_IMX411_QRL_PowerOff;
extern const SAL_IMX4xx_QRL_Sequence SAL_IMX455_QRL_PowerOff;

// ---- slot tables and fills ----

// What a QRL select writes after SAL_IMX4xx_Fill_Handlers, by sensor; the
// fill writes the slots in the order of the members.
struct SAL_IMX4xx_QRL_SensorSlots {
  uint32_t sensor_type;
  SAL_CommandFn UpdateSensorMode;
  SAL_CommandFn InitializePowerSequence;
  SAL_CommandFn ExecutePowerOnSequence;
  SAL_CommandFn ExecutePowerOffSequence;
  SAL_CommandFn ReadMainVoltage;
};
inline constexpr uint32_t SAL_IMX4XX_QRL_SENSOR_COUNT = 2;
extern const SAL_IMX4xx_QRL_SensorSlots SAL_IMX4xx_QRL_SensorSlotTable[SAL_IMX4XX_QRL_SENSOR_COUNT];
// The sensor type's row; null for another type.
const SAL_IMX4xx_QRL_SensorSlots* SAL_IMX4xx_QRL_FindSensorSlots(uint32_t sensor_type);

// The IMX411 power set alone: InitializePowerSequence,
// ExecutePowerOnSequence, ExecutePowerOffSequence, ReadMainVoltage. Run by
// the QRL selects of the IMX811.
void SAL_IMX4xx_QRL_Fill_Handlers(SAL_Context* ctx);
// The sensor fills of the QRL selects, run after SAL_IMX4xx_Fill_Handlers:
// the sensor's UpdateSensorMode of the base, then its power set and
// ReadMainVoltage.
void SAL_IMX411_QRL_Fill_Handlers(SAL_Context* ctx);
void SAL_IMX455_QRL_Fill_Handlers(SAL_Context* ctx);

// ---- power sequences ----

// Output register 1 := 0, configuration register 3 := 0 (IMX411); 0xE0 and
// the four DAC channels at 0 V (IMX455).
[[nodiscard]] int32_t SAL_IMX411_PowerSequenceInit(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_PowerSequenceInit(SAL_Context* ctx);
// IMX411: the outputs 0x01 to 0x3F one by one (158 ms of waits), the main
// supply, the sensor clocks (DeviceClockFrequency in MHz, twice that, the
// third off), 20 ms. IMX455: DAC rails and outputs up to 0x0E, the main
// supply.
[[nodiscard]] int32_t SAL_IMX411_PowerOnSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_PowerOnSequence(SAL_Context* ctx);
// IMX411: the outputs back from 0x1F to 0x00 (1700 ms). IMX455: outputs
// and DAC rails down to 0x00 and 0 V.
[[nodiscard]] int32_t SAL_IMX411_PowerOffSequence(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_PowerOffSequence(SAL_Context* ctx);
// Output register 1 := mask.
[[nodiscard]] int32_t SAL_IMX411_PowerSequenceEnableOutput(SAL_Context* ctx, uint8_t mask);

// ---- monitor ----

// The main supply: register 78, bus volts and sense amperes, logged at
// trace level 2 ("SAL_IMX411_Initialize Read values: ..." for either
// sensor); a failed read is returned. No threshold.
[[nodiscard]] int32_t SAL_IMX4xx_QRL_Initialize_ReadMainVoltage(SAL_Context* ctx);
// The monitor word's bus field in volts and sense field in amperes.
float SAL_IMX4xx_QRL_BusVolts(uint32_t word);
float SAL_IMX4xx_QRL_SenseAmperes(uint32_t word);

// ---- sensor-board identity ----

// 0 when sensor register 0x158 reads 0xB3. Otherwise the DisableSensor
// slot, lines 0 to 3 each to output mode with source 11 and no inversion,
// source 0 on line 3 (still selected), and -10012. A failing read or slot
// ends it with that code.
[[nodiscard]] int32_t SAL_IMX_QRL_CheckSensor(SAL_Context* ctx);
