// What the IMX811 sources share besides the handlers of
// SAL_IMX811_Handlers.h and SAL_IMX811_QRL_Handlers.h: the source paths of
// the failure forms, the camera registers, the mode table and its look-up,
// the SLVS-EC cropper table, the register program, the power-stage tables
// of enable and disable, and fixed sensor write lists with their writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"

struct SAL_KitProgram;

// The source paths the failure forms quote.
inline constexpr SAL_SensorFile SAL_IMX811_FILE = {"../Layers/SAL/B/SAL_IMX811_Handlers"};
inline constexpr SAL_SensorFile SAL_IMX811_QRL_FILE = {"../Layers/SAL/B/SAL_IMX811_QRL_Handlers"};

inline constexpr uint32_t SAL_IMX811_SENSOR_TYPE = 70;

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX811_REG_FRAME_RATE = 61;
inline constexpr uint32_t SAL_IMX811_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX811_REG_UPDATE = 65;
inline constexpr uint32_t SAL_IMX811_REG_EXPOSURE_67 = 67;
inline constexpr uint32_t SAL_IMX811_REG_HEIGHT = 69;
inline constexpr uint32_t SAL_IMX811_REG_EXPOSURE_DURATION = 70;  // 4 ns units
inline constexpr uint32_t SAL_IMX811_REG_STOP = 71;
inline constexpr uint32_t SAL_IMX811_REG_FRAME_LENGTH = 72;      // lines - 1
inline constexpr uint32_t SAL_IMX811_REG_EXPOSURE_OFFSET = 73;   // 20 bits
inline constexpr uint32_t SAL_IMX811_REG_PROBE_5V0 = 78;
inline constexpr uint32_t SAL_IMX811_REG_PROBE_ADJ2 = 79;
inline constexpr uint32_t SAL_IMX811_REG_LINK_STATUS = 80;       // bit 6 transceivers ready
inline constexpr uint32_t SAL_IMX811_REG_PROBE_ADJ1 = 86;
inline constexpr uint32_t SAL_IMX811_REG_CROPPER_SETUP = 94;
inline constexpr uint32_t SAL_IMX811_REG_CROPPER_HEIGHT = 121;

// Register 64 words and bits.
inline constexpr uint32_t SAL_IMX811_CONTROL_OFF = 0x2000;
inline constexpr uint32_t SAL_IMX811_CONTROL_START = 0x2001;
inline constexpr uint32_t SAL_IMX811_CONTROL_UP = 1u << 0;
inline constexpr uint32_t SAL_IMX811_CONTROL_TRAIN = 1u << 1;
inline constexpr uint32_t SAL_IMX811_CONTROL_GLOBAL_RESET = 1u << 3;
inline constexpr uint32_t SAL_IMX811_CONTROL_DURATION = 1u << 4;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX811_SENSOR_MODE_REG = 0x0300;  // bits 0-4
inline constexpr uint32_t SAL_IMX811_SENSOR_DEPTH_REG = 0x0302;

// ---- sensor modes ----

// One sensor mode: the value of 0x0300, the full window by ImageArea (0
// active, 1 active and masked), the SensorBitDepth minimum and the first
// sensor row of the active image (the base of OffsetY with ImageArea 0).
struct SAL_IMX811_ModeRow {
  uint32_t mode;
  uint32_t mode_register;
  uint32_t width_max[2];
  uint32_t height_max[2];
  uint32_t bit_depth_min;
  uint32_t offset_y_base;
};
inline constexpr uint32_t SAL_IMX811_FIRST_MODE = 2;
inline constexpr uint32_t SAL_IMX811_LAST_MODE = 6;
inline constexpr uint32_t SAL_IMX811_MODE_BAYER_BINNED = 5;
inline constexpr uint32_t SAL_IMX811_MODE_MONO_BINNED = 6;
inline constexpr uint32_t SAL_IMX811_MODE_ROWS = 5;
extern const SAL_IMX811_ModeRow SAL_IMX811_Modes[SAL_IMX811_MODE_ROWS];
// The row of a mode; null for a mode outside 2 to 6.
const SAL_IMX811_ModeRow* SAL_IMX811_FindMode(uint32_t mode);

// ---- SLVS-EC croppers ----

// The ImageArea 0 set-up of a mode: C (bits 16-18), B (bits 12-15) and G
// (bits 19-27 of the set-up word).
struct SAL_IMX811_CropperRow {
  uint32_t mode;
  uint32_t c;
  uint32_t b;
  uint32_t g;
};
inline constexpr uint32_t SAL_IMX811_CROPPER_ROWS = 5;
extern const SAL_IMX811_CropperRow SAL_IMX811_Croppers[SAL_IMX811_CROPPER_ROWS];
// The row of a mode; null when the table has none.
const SAL_IMX811_CropperRow* SAL_IMX811_FindCropper(uint32_t mode);

// ---- register program ----

// The register program (sal_imx811_program.csv, 432 rows): key 0 and 1 the
// two common parts written by EnableSensor, 2 to 6 the sensor modes;
// columns 16, 14, 12 and 10 bits.
inline constexpr uint32_t SAL_IMX811_PROGRAM_ROWS = 432;
const SAL_KitProgram* SAL_IMX811_Program();
// The program column of a bit depth (16 -> 0, 14 -> 1, 12 -> 2, 10 -> 3);
// false for another depth.
[[nodiscard]] bool SAL_IMX811_ProgramColumn(uint32_t bit_depth, uint32_t* column);

// ---- power stages (sal_imx811_power.def) ----

// SAL_CMV_PowerStageInit tables of EnableSensor (the USB models' board of
// interface type 6: 4 records; the PCIe boards: 6) and of DisableSensor.
inline constexpr size_t SAL_IMX811_POWER_ENABLE_USB_RECORDS = 4;
inline constexpr size_t SAL_IMX811_POWER_ENABLE_RECORDS = 6;
extern const std::array<PowerStageStep, SAL_IMX811_POWER_ENABLE_USB_RECORDS>
    SAL_IMX811_PowerEnableUsb;
extern const std::array<PowerStageStep, SAL_IMX811_POWER_ENABLE_RECORDS> SAL_IMX811_PowerEnable;
extern const std::array<PowerStageStep, 1> SAL_IMX811_PowerOff;

// SAL_CMV_PowerStageInit over one of the tables.
template <size_t N>
[[nodiscard]] int32_t SAL_IMX811_PowerStageTable(SAL_Context* ctx, const std::array<PowerStageStep, N>& table) {
  return SAL_CMV_PowerStageInit(ctx, table.data(), static_cast<uint32_t>(sizeof(table)));
}

// ---- fixed sensor write lists ----

struct SAL_IMX811_SensorWrite {
  uint16_t address;
  uint8_t value;
};

// The 10-bit gradation compression defaults, in the order written.
inline constexpr SAL_IMX811_SensorWrite SAL_IMX811_GRADATION_10BIT[] = {
    {0x2003, 0}, {0x2004, 0}, {0x2005, 0}, {0x2006, 0}, {0x2007, 0},
    {0x2008, 1}, {0x2009, 0}, {0x200A, 1}, {0x200B, 0}, {0x200C, 1},
    {0x200D, 0}, {0x200E, 1}, {0x200F, 0}, {0x2010, 1},
};

// Writes the list in order through the SetSensorRegister slot; the first
// failure logs file's Expected form (function, line) and ends it with its
// code.
[[nodiscard]] int32_t SAL_IMX811_WriteSensorList(const SAL_SensorFile& file, SAL_Context* ctx,
                                   const SAL_IMX811_SensorWrite* writes, uint32_t count,
                                   const char* function, int line);
template <uint32_t N>
[[nodiscard]] int32_t SAL_IMX811_WriteSensorList(const SAL_SensorFile& file, SAL_Context* ctx,
                                   const SAL_IMX811_SensorWrite (&writes)[N], const char* function,
                                   int line) {
  return SAL_IMX811_WriteSensorList(file, ctx, writes, N, function, line);
}

// ---- checked steps of the IMX811 sources ----

namespace sal_imx811 {

SAL_KIT_CHECKED_STEPS(SAL_IMX811_FILE);

// The mode index of the current settings (2 to 6).
[[nodiscard]] inline int32_t SelectedMode(SAL_Context* ctx, uint32_t* mode, const char* function, int line) {
  return Expect(SAL_IMX4xx_GetSelectedSensorMode(ctx, mode), function, line);
}

}  // namespace sal_imx811
