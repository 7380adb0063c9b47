// Sensor-layer handlers shared by the Sony IMX sensor files: the sensor
// register mailbox on camera register 66, the per-group table of sensor
// register addresses (GetSSV), analog and digital gain, black level, the
// sensor's own test pattern, readout direction, the vertical window in its
// single-region and multi-region (RegionSelector) forms and the frame-rate
// entry that re-applies the exposure.
//
// Sensor registers are reached only through the context's SetSensorRegister
// and GetSensorRegister members, so a sensor file that installs its own
// register access is used by every handler here. Camera registers go through
// SAL_Common_WriteReg and SAL_Common_ReadReg (unit 4). Every handler answers
// a GenTL code; nothing already written is rolled back on a failure.
//
// The region handlers live in SAL_IMX_Common_Regions.cpp.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- sensor groups and the address table ----

// Value types of IMX_SSV_Table (sensor register addresses unless noted).
enum IMX_SSV_Type : uint32_t {
  IMX_SSV_ADDR_MIN = 0,             // lowest sensor register accepted
  IMX_SSV_ADDR_MAX = 1,             // highest sensor register accepted
  IMX_SSV_GAIN_LOW = 2,             // gain, low 8 bits
  IMX_SSV_GAIN_HIGH = 3,            // gain, bit 8 (in bit 0)
  IMX_SSV_HOLD = 4,                 // register hold
  IMX_SSV_REGION_HEIGHT_LOW = 5,    // slot 0; slot k at +8k
  IMX_SSV_REGION_HEIGHT_HIGH = 6,
  IMX_SSV_REGION_OFFSET_LOW = 7,
  IMX_SSV_REGION_OFFSET_HIGH = 8,
  IMX_SSV_REGION_ENABLE_LOW = 9,    // enable bits of slots 0 to 3
  IMX_SSV_REGION_ENABLE_HIGH = 10,  // enable bits of slots 4 to 7
  IMX_SSV_SIS_HEIGHT_LOW = 11,      // short-interval shutter copies, +8k
  IMX_SSV_SIS_HEIGHT_HIGH = 12,
  IMX_SSV_SIS_OFFSET_LOW = 13,
  IMX_SSV_SIS_OFFSET_HIGH = 14,
  IMX_SSV_SIS_ENABLE = 15,
  IMX_SSV_BLACK_LEVEL_MAX = 16,     // a value, not an address
  IMX_SSV_BLACK_LEVEL_LOW = 17,
  IMX_SSV_BLACK_LEVEL_HIGH = 18,
  IMX_SSV_TEST_PATTERN = 19,
  IMX_SSV_READOUT_DIRECTION = 20,   // bit 1 horizontal, bit 0 vertical
};

// One row of IMX_SSV_Table.
struct IMX_SSV_Row {
  uint32_t group;
  uint32_t value_type;
  uint32_t value;
};

inline constexpr uint32_t IMX_SSV_TABLE_ROWS = 72;
extern const IMX_SSV_Row IMX_SSV_Table[IMX_SSV_TABLE_ROWS];

// Sensor group of a sensor type: 1 (12), 2 (IMX250 family), 3 (IMX5xx
// family), 4 (IMX42x), 5 (74); 0 for any other type.
[[nodiscard]] uint32_t IMX_SensorGroup(uint32_t sensor_type);

// The table's value for the camera's sensor group and value_type (first
// matching row); 0 when there is none, with the GetSSV messages.
[[nodiscard]] uint32_t GetSSV(SAL_Context* ctx, uint32_t value_type);

// ---- the fill ----

// Installs the common IMX handlers (mailbox, gain, black level, test
// pattern, readout direction, single-region height and offset, binning and
// decimation); every other member keeps what earlier fills wrote.
void SAL_IMX_Common_Fill_Handlers(SAL_Context* ctx);

// ---- sensor register mailbox (camera register 66) ----

[[nodiscard]] int32_t SAL_IMX_Common_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- gain ----

[[nodiscard]] int32_t SAL_IMX_Common_SetGainSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_SetGain(SAL_Context* ctx, float gain);
[[nodiscard]] int32_t SAL_IMX_Common_GetGain(SAL_Context* ctx, float* gain);
// The analog (sensor) gain path, also called by the IMX5xx files.
[[nodiscard]] int32_t SAL_IMX_Common_SetSensorGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX_Common_GetSensorGain(SAL_Context* ctx, float* gain_db);

// ---- black level, test pattern, readout direction ----

[[nodiscard]] int32_t SAL_IMX_Common_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_SetTestPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_SetReverseX(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_IsReverseX_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_SetReverseY(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_IsReverseY_Settable(SAL_Context* ctx, uint32_t value);

// ---- vertical window and regions (SAL_IMX_Common_Regions.cpp) ----

[[nodiscard]] int32_t SAL_IMX_Common_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX_Common_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX_Common_SetOffsetY(SAL_Context* ctx, uint32_t offset);
[[nodiscard]] int32_t SAL_IMX_Common_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset);
[[nodiscard]] int32_t SAL_IMX_Common_GetHeight(SAL_Context* ctx, uint32_t* height);
[[nodiscard]] int32_t SAL_IMX_Common_GetOffsetY(SAL_Context* ctx, uint32_t* offset_y);
[[nodiscard]] int32_t SAL_IMX_Common_GetHeightTotal(SAL_Context* ctx, uint32_t* height);
[[nodiscard]] int32_t SAL_IMX_Common_SetRegionSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX_Common_SetRegionMode(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_IMX_Common_GetRegionMode(SAL_Context* ctx, uint32_t* region_mode);
// 0 when region `region` with this height, offset and mode keeps the
// active regions stacked in index order; -1005 on an overlap, -1009 for a
// null context.
[[nodiscard]] int32_t SAL_IMX_Common_AreMultipleROIs_Valid(SAL_Context* ctx, uint32_t region, uint32_t height,
                                             uint32_t offset_y, uint8_t region_mode);
// Writes the whole region table into the sensor and updates the image
// dimensions.
[[nodiscard]] int32_t SAL_IMX_Common_UpdateROIs(SAL_Context* ctx);

// ---- frame rate ----

[[nodiscard]] int32_t SAL_IMX_Common_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);
// Frame length in lines for the current frame rate; 0 lines in free-run
// timing. 0 or -1009.
[[nodiscard]] int32_t SAL_IMX_Common_CalcLines_From_Framerate(SAL_Context* ctx, uint32_t* lines,
                                                float line_period_us);
