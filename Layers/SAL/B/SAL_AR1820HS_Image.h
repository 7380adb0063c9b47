// The AR1820HS USB camera's image geometry and pixel path: region of
// interest, binning and decimation (row and column subsampling in the
// sensor), mirrors, pixel format and payload size, the sensor's and the
// camera logic's test patterns, the analog gain steps and the look-up table.
//
// Sensor register 0x3040 (read mode) carries the subsampling and mirror
// bits: bits 0-5 row odd increment, 6-8 column odd increment, 11 column
// binning, 13 row binning, 14 horizontal mirror, 15 vertical mirror. The
// horizontal factor H is (column increment + 1) / 2, the vertical factor V
// (row increment + 1) / 2; an increment field of 0 gives the factor 0 and
// a division by a factor 0 gives 0. The geometry table has rows for the
// factors 0 to 4 only: a factor without a row (a row increment above 9) is
// refused with -1019 before anything is read from the table.
//
// The look-up table is write-only in the camera (FPGA register 47); its
// shadow of 1 + LUTIndex.max u16 entries lives in spec_contexts.spec_context1
// (allocated by Initialize). The LUT index is stored only when its entry
// lies inside the shadow, so the stored index and value always describe one
// entry.
//
// Every handler answers a GenTL code: -1009 for a null context, -1003 when
// the device access layer lacks SetReg or GetReg, a settable check's code
// unchanged, otherwise the first failing access (after the
// "Expected GC_ERR_SUCCESS" form naming the handler). Feature values are
// stored only after the writes before them succeeded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"

// ---- registers ----

// Camera logic (unit 4).
inline constexpr uint32_t SAL_AR1820HS_REG_PEDESTAL = 39;
inline constexpr uint32_t SAL_AR1820HS_REG_OUTPUT_FORMAT = 44;
inline constexpr uint32_t SAL_AR1820HS_REG_LUT_WRITE = 47;  // bit 31, index 16-30, value 0-15
inline constexpr uint32_t SAL_AR1820HS_REG_LUT_ENABLE = 48;
inline constexpr uint32_t SAL_AR1820HS_REG_PATTERN_CONTROL = 52;  // bit 0 on, bits 1-2 kind
inline constexpr uint32_t SAL_AR1820HS_REG_PATTERN_SIZE = 53;     // width 0-15, height 16-31
inline constexpr uint32_t SAL_AR1820HS_REG_PATTERN_54 = 54;
inline constexpr uint32_t SAL_AR1820HS_REG_PATTERN_55 = 55;
// Bit 31 of register 38 (the device mode id) is set after every payload
// update.
inline constexpr uint32_t SAL_AR1820HS_PAYLOAD_UPDATE_BIT = 31;

// Sensor (unit 6).
inline constexpr uint32_t SAL_AR1820HS_SREG_DATA_PEDESTAL = 0x301E;
inline constexpr uint32_t SAL_AR1820HS_SREG_TEST_PATTERN = 0x3070;  // bits 0-2
inline constexpr uint32_t SAL_AR1820HS_SREG_ANALOG_GAIN = 0x305E;

// ---- geometry ----

// Columns of a geometry row.
enum AR1820HS_GeometryColumn : uint32_t {
  AR1820HS_GEOMETRY_OFFSET_X = 0,  // absolute column of the active area
  AR1820HS_GEOMETRY_OFFSET_Y = 1,  // absolute row of the active area
  AR1820HS_GEOMETRY_WIDTH = 2,     // full width before subsampling
  AR1820HS_GEOMETRY_WIDTH_MIN = 3,
  AR1820HS_GEOMETRY_HEIGHT = 4,  // full height before subsampling
  AR1820HS_GEOMETRY_SPARE = 5,
  AR1820HS_GEOMETRY_WIDTH_INC = 6,   // width and offset-x increment
  AR1820HS_GEOMETRY_HEIGHT_INC = 7,  // height and offset-y increment, smallest height
  AR1820HS_GEOMETRY_COLUMNS = 8,
};
inline constexpr uint32_t AR1820HS_GEOMETRY_ROWS = 5;  // factors 0 to 4

// The rows by subsampling factor.
extern const int32_t AR1820HS_SubsamplingGeometry[AR1820HS_GEOMETRY_ROWS]
                                                 [AR1820HS_GEOMETRY_COLUMNS];

// ---- gain steps ----

// One analog gain step: its linear gain and the values of the sensor
// registers 0x305E, 0x3ED2, 0x3EE0, 0x3EDC, 0x3EC8, 0x3ED8, 0x3ECC, 0x3F1A,
// 0x3F44, 0x3ED0, 0x3EE6, written in that order.
inline constexpr size_t AR1820HS_GAIN_REGISTER_COUNT = 11;
struct AR1820HS_GainStep {
  double gain;
  uint32_t values[AR1820HS_GAIN_REGISTER_COUNT];
};
static_assert(sizeof(AR1820HS_GainStep) == 56, "a gain step is 56 bytes");
extern const uint32_t AR1820HS_GainRegisters[AR1820HS_GAIN_REGISTER_COUNT];

// Every horizontal binning but 2 (1.0 to 16.0), and horizontal binning 2
// (1.6 to 16.0). Project data: Layers/SAL/B/sal_ar1820hs_gain.csv.
extern const AR1820HS_GainStep AR1820HS_GainTable[75];
extern const AR1820HS_GainStep AR1820HS_GainTableBin2[102];

// The table the current horizontal binning uses and its row count.
const AR1820HS_GainStep* SAL_AR1820HS_GainTableFor(const SAL_Context* ctx, size_t* rows);

// ---- subsampling and geometry ----

// H or V from 0x3040; 1 (after the read) while sensor initialisation is
// disabled.
[[nodiscard]] int32_t SAL_AR1820HS_GetSubsamplingHorizontal(SAL_Context* ctx, uint32_t* factor);
[[nodiscard]] int32_t SAL_AR1820HS_GetSubsamplingVertical(SAL_Context* ctx, uint32_t* factor);
// The active area's absolute column (row H) and row (row V) on the sensor;
// the cross-layer feature layer's offsets for sensor type 31.
[[nodiscard]] GC_ERROR SAL_AR1820HS_GetAbsoluteOffsets(SAL_Context* ctx, int32_t* offset_x, int32_t* offset_y);
// The width, height and offset ranges from the current subsampling, the
// window re-applied through the slots and the payload updated.
[[nodiscard]] int32_t SAL_AR1820HS_UpdateSensorMode(SAL_Context* ctx);
// Output format code, header words, pedestal and payload size.
[[nodiscard]] int32_t SAL_AR1820HS_UpdatePayloadSize(SAL_Context* ctx);

// ---- region of interest ----

// The region check, in this order: width step, offset-x step, width range,
// offset-x range, height step, offset-y step, height range, offset-y range;
// the first failure logs its message and answers -1019. An increment of 0
// divides everything.
[[nodiscard]] int32_t SAL_AR1820HS_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                uint32_t offset_x, uint32_t offset_y);
[[nodiscard]] int32_t SAL_AR1820HS_IsWidth_Settable(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_AR1820HS_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_AR1820HS_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_AR1820HS_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
// The sensor window (0x3002-0x3008, output size 0x034C/0x034E); with the
// mirror on, the window counts from the far edge.
[[nodiscard]] int32_t SAL_AR1820HS_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_AR1820HS_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_AR1820HS_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_AR1820HS_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);

// ---- binning and decimation ----

[[nodiscard]] int32_t SAL_AR1820HS_SetBinningHorizontal(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetBinningVertical(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetDecimationHorizontal(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetDecimationVertical(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_GetBinningHorizontal(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_GetBinningVertical(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_GetDecimationHorizontal(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_GetDecimationVertical(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_AR1820HS_SetDecimationSelector(SAL_Context* ctx, uint32_t selector);
// The patterns are not stored: the setters answer the settable check.
[[nodiscard]] int32_t SAL_AR1820HS_SetBinningHorizontalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetBinningVerticalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetDecimationVerticalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_GetBinningHorizontalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_GetBinningVerticalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_GetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR1820HS_GetDecimationVerticalPattern(SAL_Context* ctx, uint32_t* value);

// ---- pixel format, bit depth, mirrors ----

[[nodiscard]] int32_t SAL_AR1820HS_SetPixelFormat(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_AR1820HS_GetPixelFormat(SAL_Context* ctx, uint32_t* format);
// Stored only: the sensor's output stays at 12 bits.
[[nodiscard]] int32_t SAL_AR1820HS_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_AR1820HS_SetReverseX(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR1820HS_SetReverseY(SAL_Context* ctx, uint32_t value);

// ---- test patterns ----

// 0 the sensor's generator, 1 the camera logic's.
[[nodiscard]] int32_t SAL_AR1820HS_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);
// Sensor: 0, 1, 9. Camera logic: 0, 3, 4, 11. The logic's generator runs
// only while it has a pattern and the sensor's has none.
[[nodiscard]] int32_t SAL_AR1820HS_SetTestPattern(SAL_Context* ctx, uint32_t pattern);

// ---- gain ----

[[nodiscard]] int32_t SAL_AR1820HS_SetGainSelector(SAL_Context* ctx, uint32_t selector);
// Gain.min and .max from the table in use, the stored gain kept within
// them and re-applied.
[[nodiscard]] int32_t SAL_AR1820HS_UpdateGainRanges(SAL_Context* ctx);
// The step at or below the gain (the first step below the first row), the
// last step at or above the last row's gain.
[[nodiscard]] int32_t SAL_AR1820HS_SetGain(SAL_Context* ctx, float gain_db);
// The row SetGain takes for a linear gain.
[[nodiscard]] size_t SAL_AR1820HS_GainRow(const AR1820HS_GainStep* table, size_t rows, double linear);

// ---- look-up table ----

[[nodiscard]] int32_t SAL_AR1820HS_Set_LUT_Enable(SAL_Context* ctx, uint32_t enable);
[[nodiscard]] int32_t SAL_AR1820HS_Set_LUT_Index(SAL_Context* ctx, uint32_t index);
[[nodiscard]] int32_t SAL_AR1820HS_Set_LUT_Value(SAL_Context* ctx, uint32_t value);
