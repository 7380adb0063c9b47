// What the IMX927 sources share besides the handlers of
// SAL_IMX927_Handlers.h: the source path of the failure forms, the sensor
// and camera registers used by several files, the two time bases, the
// derived classes of the timing tables and their look-ups, the register
// program, the binning and decimation table and the power-stage tables of
// enable and disable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"

struct SAL_KitProgram;

// The source path the failure forms quote.
inline constexpr SAL_SensorFile SAL_IMX927_FILE = {"../Layers/SAL/B/SAL_IMX927_Handlers"};

inline constexpr uint32_t SAL_IMX927_SENSOR_TYPE = 74;
inline constexpr uint32_t SAL_IMX927_LANES = 8;

// ---- time bases ----

// The sensor's HMAX clock (free-run line counts) and the camera's line
// timer (triggered mode), in MHz.
inline constexpr double SAL_IMX927_SENSOR_CLOCK_MHZ = 42.926;
inline constexpr double SAL_IMX927_LINE_TIMER_MHZ = 74.25;
// One count of each in us, rounded to single precision and used as
// doubles.
inline constexpr double SAL_IMX927_A0 = static_cast<float>(1.0 / SAL_IMX927_SENSOR_CLOCK_MHZ);
inline constexpr double SAL_IMX927_A1 = static_cast<float>(1.0 / SAL_IMX927_LINE_TIMER_MHZ);

// Offsets of the exposure formulas, in us.
inline constexpr double SAL_IMX927_EXPOSURE_OFFSET_FREE_RUN = 5.12;
inline constexpr double SAL_IMX927_EXPOSURE_OFFSET_TRIGGERED = 2.14;

// ---- link variants (sensor_interface_variant) and operating modes ----

inline constexpr uint32_t SAL_IMX927_VARIANT_0 = 0;  // interface types 6 and 8
inline constexpr uint32_t SAL_IMX927_VARIANT_2 = 2;  // interface type 9
inline constexpr uint32_t SAL_IMX927_MODE_FREE_RUN = 0;  // sensor_operating_mode
inline constexpr uint32_t SAL_IMX927_MODE_TRIGGERED = 1;

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX927_REG_CONTROL = 64;    // sensor interface control
inline constexpr uint32_t SAL_IMX927_REG_UPDATE = 65;     // bit 0 triggered run, bit 1 update
inline constexpr uint32_t SAL_IMX927_REG_EXPOSURE = 68;   // exposure lines D
inline constexpr uint32_t SAL_IMX927_REG_LINE_TIMER = 75; // triggered line period count
inline constexpr uint32_t SAL_IMX927_REG_LINK = 80;       // receiver: bits 0-5 settings, bit 6 reset/ready
inline constexpr uint32_t SAL_IMX927_REG_READ_TIMING = 88;
inline constexpr uint32_t SAL_IMX927_REG_CROPPER_SETUP = 94;
inline constexpr uint32_t SAL_IMX927_REG_CROPPER_HEIGHT = 121;

// Register 64 bits and words.
inline constexpr uint32_t SAL_IMX927_CONTROL_STARTED = 1u << 0;
inline constexpr uint32_t SAL_IMX927_CONTROL_TRIGGERED = 1u << 7;
inline constexpr uint32_t SAL_IMX927_CONTROL_TRAINED = 1u << 8;
inline constexpr uint32_t SAL_IMX927_CONTROL_TRIGGER_RUN = 1u << 10;
inline constexpr uint32_t SAL_IMX927_CONTROL_TRAIN = 1u << 13;  // start; reads 1 when trained
inline constexpr uint32_t SAL_IMX927_CONTROL_OFF = 0x4000;
inline constexpr uint32_t SAL_IMX927_CONTROL_ON = 0x801;
// Register 80.
inline constexpr uint32_t SAL_IMX927_LINK_SETTINGS = 0x3F;
inline constexpr uint32_t SAL_IMX927_LINK_RESET = 1u << 6;  // written: reset; read: ready
// Register 65.
inline constexpr uint32_t SAL_IMX927_UPDATE_TRIGGER_RUN = 1u << 0;
inline constexpr uint32_t SAL_IMX927_UPDATE_EXPOSURE = 1u << 1;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX927_STANDBY = 0x0200;      // 0x61 standby, 0x60 operation
inline constexpr uint32_t SAL_IMX927_STANDBY_ON = 0x61;
inline constexpr uint32_t SAL_IMX927_STANDBY_OFF = 0x60;
inline constexpr uint32_t SAL_IMX927_OUTPUT_CONTROL = 0x0210;  // 0x1E running, 0x1F parked
inline constexpr uint32_t SAL_IMX927_REG_HOLD_LIKE = 0x0234;   // written 1 before a shutter
inline constexpr uint32_t SAL_IMX927_MODE_CODE = 0x023C;
inline constexpr uint32_t SAL_IMX927_LINE_WIDTH_A = 0x02D0;  // 2 bytes
inline constexpr uint32_t SAL_IMX927_LINE_WIDTH_B = 0x02D2;  // 2 bytes
inline constexpr uint32_t SAL_IMX927_VMAX = 0x02D4;          // 3 bytes
inline constexpr uint32_t SAL_IMX927_HMAX = 0x02D8;          // 2 bytes
inline constexpr uint32_t SAL_IMX927_GSDLY = 0x02E4;
inline constexpr uint32_t SAL_IMX927_GMRWT = 0x02E8;  // + 0x02E9 (GMTWT 0-3, GMRWT 8-11), 0x02EA
inline constexpr uint32_t SAL_IMX927_READOUT = 0x0400;  // bit 2 drive, bits 4-5 depth
inline constexpr uint32_t SAL_IMX927_LINK_SPEED_A = 0x0426;
inline constexpr uint32_t SAL_IMX927_LINK_SPEED_B = 0x0432;
inline constexpr uint32_t SAL_IMX927_SHUTTER = 0x0440;    // 3 bytes
inline constexpr uint32_t SAL_IMX927_SHUTTER_2 = 0x0444;  // 3 bytes
inline constexpr uint32_t SAL_IMX927_SHUTTER_3 = 0x0448;  // 3 bytes
inline constexpr uint32_t SAL_IMX927_TRIGGER_SELECT = 0x0480;
inline constexpr uint32_t SAL_IMX927_OPERATING_MODE = 0x0600;
inline constexpr uint32_t SAL_IMX927_PATTERN = 0x0750;
inline constexpr uint32_t SAL_IMX927_TEMPERATURE_START = 0x0796;
inline constexpr uint32_t SAL_IMX927_LINK_PHY = 0x0C64;
inline constexpr uint32_t SAL_IMX927_TEMPERATURE = 0x28AC;
inline constexpr uint32_t SAL_IMX927_ID_0 = 0x2A20;  // + 0x2A21, 0x2A22
inline constexpr uint32_t SAL_IMX927_ID = 0x9087;

// ---- derived classes of the timing tables ----

// Line class of the HMAX table: 3 with horizontal binning by 2; with
// horizontal decimation by 2, 3 for the mono pattern and 2 otherwise; else 1.
[[nodiscard]] inline uint32_t SAL_IMX927_LineClass(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  if (d.BinningHorizontal.value == 2) return 3;
  if (d.DecimationHorizontal.value == 2) return d.DecimationHorizontalPattern.value == 1 ? 3 : 2;
  return 1;
}

// Exposure step u (lines): 4 with horizontal binning by 2 or mono
// horizontal decimation by 2, else 2.
[[nodiscard]] inline uint32_t SAL_IMX927_ExposureStep(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  if (d.BinningHorizontal.value == 2) return 4;
  if (d.DecimationHorizontal.value == 2 && d.DecimationHorizontalPattern.value == 1) return 4;
  return 2;
}

// GMRWT class: 3 with horizontal binning by 2; with vertical decimation by
// 2, 3 for the mono pattern and 2 otherwise; else 1.
[[nodiscard]] inline uint32_t SAL_IMX927_GmrwtClass(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  if (d.BinningHorizontal.value == 2) return 3;
  if (d.DecimationVertical.value == 2) return d.DecimationVerticalPattern.value == 1 ? 3 : 2;
  return 1;
}

// VMAX class, the first matching rule wins.
[[nodiscard]] inline uint32_t SAL_IMX927_VmaxClass(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  const bool mono_vertical_decimation =
      d.DecimationVertical.value == 2 && d.DecimationVerticalPattern.value == 1;
  if (d.BinningHorizontal.value == 2 && (d.BinningVertical.value == 2 || mono_vertical_decimation))
    return 3;
  if (d.BinningHorizontal.value == 2 && d.BinningVertical.value == 1) return 5;
  if (d.BinningHorizontal.value != 2 && mono_vertical_decimation) return 3;
  if (d.BinningHorizontal.value == 1 && d.BinningVertical.value == 2) return 4;
  return d.DecimationVertical.value == 2 ? 2 : 1;
}

// ---- timing tables (sal_imx927_timing.def) ----

// The HMAX value of the current line class and SensorBitDepth in the
// column of sensor_interface_variant: the last row with the camera's sensor
// type and SensorOutputChannelCount; *hmax := 0 when no row matches. Null
// context or output -1009 (the forms of SAL_IMX927_GetVMAX).
[[nodiscard]] int32_t SAL_IMX927_GetHMAX(SAL_Context* ctx, uint32_t* hmax);

// ---- register program (sal_imx927_registers.csv) ----

// Key 0 the common start-up program (174 rows, given in part), key 1 the
// bit-depth program (41 rows); columns 8, 10 and 12 bits.
inline constexpr uint32_t SAL_IMX927_GROUP_START = 0;
inline constexpr uint32_t SAL_IMX927_GROUP_BIT_DEPTH = 1;
inline constexpr uint32_t SAL_IMX927_COLUMN_8 = 0;
inline constexpr uint32_t SAL_IMX927_COLUMN_10 = 1;
inline constexpr uint32_t SAL_IMX927_COLUMN_12 = 2;
inline constexpr uint32_t SAL_IMX927_REGISTER_ROWS = 215;
const SAL_KitProgram* SAL_IMX927_Program();

// ---- binning and decimation (sal_imx927_timing.def) ----

inline constexpr uint32_t SAL_IMX927_BIN_DEC_ROWS = 10;
extern const BinDecEntry SAL_IMX927_BinDec[SAL_IMX927_BIN_DEC_ROWS];

// ---- power stages (sal_imx927_power.def) ----

// SAL_CMV_PowerStageInit tables of EnableSensor: A on DAL controller type 4
// (the USB board), B on every other; the switch-off item of DisableSensor.
inline constexpr uint32_t SAL_IMX927_CONTROLLER_TYPE_A = 4;
inline constexpr size_t SAL_IMX927_POWER_A_RECORDS = 5;
inline constexpr size_t SAL_IMX927_POWER_B_RECORDS = 7;
extern const std::array<PowerStageStep, SAL_IMX927_POWER_A_RECORDS> SAL_IMX927_PowerStagesA;
extern const std::array<PowerStageStep, SAL_IMX927_POWER_B_RECORDS> SAL_IMX927_PowerStagesB;
extern const std::array<PowerStageStep, 1> SAL_IMX927_PowerOff;

// SAL_CMV_PowerStageInit over one of the tables.
template <size_t N>
[[nodiscard]] int32_t SAL_IMX927_PowerStageTable(SAL_Context* ctx, const std::array<PowerStageStep, N>& table) {
  return SAL_CMV_PowerStageInit(ctx, table.data(), static_cast<uint32_t>(sizeof(table)));
}

// The HDR voltage DACs (SAL_CMV_PowerStageSet: select 4, channel 0,
// calculator 4, LDAC 1, power enable 3): address 3 the first, 0 the second.
inline constexpr uint32_t SAL_IMX927_HDR_DAC_SELECT = 4;
inline constexpr uint32_t SAL_IMX927_HDR_DAC_A = 3;
inline constexpr uint32_t SAL_IMX927_HDR_DAC_B = 0;
inline constexpr uint32_t SAL_IMX927_HDR_DAC_CHANNEL = 0;
inline constexpr uint32_t SAL_IMX927_HDR_DAC_CALCULATOR = 4;
inline constexpr uint32_t SAL_IMX927_HDR_DAC_LDAC = 1;
inline constexpr uint32_t SAL_IMX927_HDR_DAC_POWER_ENABLE = 3;

// ---- checked steps of the IMX927 sources ----

namespace sal_imx927 {

SAL_KIT_CHECKED_STEPS(SAL_IMX927_FILE);

}  // namespace sal_imx927
