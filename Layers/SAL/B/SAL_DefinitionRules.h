// Rules over the camera definition record that the default, common and
// sensor handlers share: settable checks, the window invariants and
// increments, pixel-format mirroring, the binning and decimation mode search,
// the counter test pattern's frame height and the digital-line layouts.
// Everything here is a plain computation: no camera access, no logging.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_CameraDefinition.h"
#include "Layers/SAL/B/SAL_Context.h"

// ---------------------------------------------------------------------------
// Settable checks of the default handlers.

enum SAL_CheckResult : uint8_t {
  SAL_CHECK_OK,
  SAL_CHECK_NOT_AVAILABLE,    // -10003, no message
  SAL_CHECK_OUT_OF_RANGE,     // -1019, range message
  SAL_CHECK_OUT_OF_INCREMENT, // -1019, increment message
  SAL_CHECK_NOT_IN_LIST,      // -10003
};

// The GenTL code of a check result.
[[nodiscard]] int32_t SAL_CheckResultCode(SAL_CheckResult result);

// Unsigned range and increment check; an inc of 0 switches the increment
// test off. The increment is counted from min in 32-bit arithmetic.
[[nodiscard]] SAL_CheckResult SAL_CheckRangeU32(const SAL_FeatureRangeU32& feature, uint32_t value);
// Float range check: min <= value <= max (so NaN fails); no increment.
[[nodiscard]] SAL_CheckResult SAL_CheckRangeF32(const SAL_FeatureRangeF32& feature, float value);
// The first count entries of list; an empty (or missing) list accepts nothing.
[[nodiscard]] SAL_CheckResult SAL_CheckEnum(const SAL_FeatureEnum& feature, uint32_t code);
// A value-only (boolean) block accepts any value while available.
[[nodiscard]] SAL_CheckResult SAL_CheckValueOnly(const SAL_FeatureRangeU32& feature);

// ---------------------------------------------------------------------------
// Window members.

// x rounded down to a multiple of inc; 0 when inc is 0.
[[nodiscard]] constexpr uint32_t SAL_RoundDown(uint32_t x, uint32_t inc) {
  return inc == 0 ? 0 : x - (x % inc);
}

struct SAL_WindowMaxima {
  uint32_t offset_x_max;
  uint32_t offset_y_max;
  uint32_t width_max;
  uint32_t height_max;
};

// The maxima that keep the window inside WidthMax x HeightMax, each rounded
// down to its own increment. When RegionSelector is available and a region
// row is given, that row's height stands for Height in the OffsetY maximum.
// A window already larger than the output area gives a maximum of 0.
SAL_WindowMaxima SAL_ComputeWindowMaxima(const SAL_CameraDefinition& def,
                                         const SAL_RegionRow* selected_region);
// Stores the maxima of SAL_ComputeWindowMaxima into the record.
void SAL_ApplyWindowMaxima(SAL_CameraDefinition& def, const SAL_RegionRow* selected_region);
// The region row that RegionSelector's value selects, or nullptr when the
// feature is not available or the value is beyond the rows.
const SAL_RegionRow* SAL_SelectedRegion(const SAL_Context& ctx);

// Data-path alignment a in pixels for a host interface type; -1019 for an
// interface type outside 1 to 9.
[[nodiscard]] int32_t SAL_TransferAlignment(uint32_t interface_type, uint32_t sensor_type,
                              uint32_t binning_horizontal, uint32_t decimation_horizontal,
                              uint32_t* alignment);
// Packing factor for the storage bits per pixel; 0 for a width it does not
// handle (the caller answers -1019).
[[nodiscard]] uint32_t SAL_PackingFactor(uint32_t storage_bits);
// Smallest i >= 1 with (i x a) mod b == 0 (b of 0 taken as 1); i = 1 is
// always tried, further i only while i <= count. -1019 when none fits.
[[nodiscard]] int32_t SAL_FindMultiplier(uint64_t a, uint32_t b, uint64_t count, uint32_t* multiplier);

// Frame-buffer types that align the frame's bit count.
inline constexpr uint32_t SAL_FRAME_BUFFER_ALIGN_512 = 2;
inline constexpr uint32_t SAL_FRAME_BUFFER_ALIGN_256 = 3;

struct SAL_IncrementInputs {
  uint32_t interface_type;
  uint32_t sensor_type;
  uint32_t storage_bits;      // of the current PixelFormat
  bool align_width;           // false for models whose sensor increments carry the alignment
  uint32_t frame_buffer_type; // 0 none, 2 or 3: align the frame to 512 or 256 bits
  uint32_t sensor_width_inc;  // as the SensorWidth and SensorHeight slots answer
  uint32_t sensor_width_min;
  uint32_t sensor_height_inc;
  uint32_t sensor_height_min;
};

struct SAL_Increments {
  uint32_t width_inc;
  uint32_t height_inc;
  uint32_t width_min;
  uint32_t height_min;
};

// Width and Height increments and minima for the current window, pixel
// format and interface; -1019 for an unknown interface type, an unhandled
// packing or a step that no factor up to the current maximum reaches.
[[nodiscard]] int32_t SAL_ComputeWindowIncrements(const SAL_CameraDefinition& def,
                                    const SAL_IncrementInputs& in, SAL_Increments* out);
// Computes the increments, stores increments and minima, then the maxima.
// On failure nothing is changed.
[[nodiscard]] int32_t SAL_ApplyWindowIncrements(SAL_CameraDefinition& def, const SAL_IncrementInputs& in,
                                  const SAL_RegionRow* selected_region);

// ---------------------------------------------------------------------------
// Pixel format, colour filter and mirroring.

// PixelColorFilter as it reads after mirroring; codes other than 2 to 5
// are unchanged.
[[nodiscard]] uint32_t SAL_MirrorColorFilter(uint32_t color_filter, bool reverse_x, bool reverse_y);
// Own-format phase of a PixelColorFilter code (RGGB 4, BGGR 1, GRBG 3,
// GBRG 2); 0 for the codes without a Bayer phase.
[[nodiscard]] uint32_t SAL_OwnPhaseOfColorFilter(uint32_t color_filter);
// A PFNC code moved to the mirrored colour phase: Bayer formats move among
// their four phases, other known formats stay. false for a code that the
// PFNC table here does not know.
[[nodiscard]] bool SAL_MirrorPfncCode(uint32_t code, bool reverse_x, bool reverse_y, uint32_t* mirrored);
// An own code with its phase replaced by the mirrored phase of the colour
// filter; unchanged when the filter is not 2 to 5.
[[nodiscard]] uint32_t SAL_MirrorOwnCode(uint32_t code, uint32_t color_filter, bool reverse_x, bool reverse_y);
// Either of the two, by bit 31; false when a PFNC code is unknown.
[[nodiscard]] bool SAL_MirrorPixelFormat(uint32_t code, uint32_t color_filter, bool reverse_x, bool reverse_y,
                           uint32_t* mirrored);
// True when the request equals a listed code moved to the present mirror
// state (with no mirroring: equals a listed code).
[[nodiscard]] bool SAL_IsPixelFormatListed(const SAL_FeatureEnum& pixel_format, uint32_t color_filter,
                             bool reverse_x, bool reverse_y, uint32_t request);

// ---------------------------------------------------------------------------
// Binning and decimation mode search.

enum SAL_BinDecChange : uint32_t {
  SAL_CHANGE_BINNING_VERTICAL = 0,
  SAL_CHANGE_BINNING_HORIZONTAL = 1,
  SAL_CHANGE_BINNING_PATTERN = 2,
  SAL_CHANGE_DECIMATION_VERTICAL = 3,
  SAL_CHANGE_DECIMATION_HORIZONTAL = 4,
  SAL_CHANGE_DECIMATION_PATTERN = 5,
};

// A mode with full-width fields, as held in the record or the logic copies.
struct SAL_BinDecMode {
  uint32_t binning_vertical;
  uint32_t binning_horizontal;
  uint32_t binning_pattern;
  uint32_t decimation_vertical;
  uint32_t decimation_horizontal;
  uint32_t decimation_pattern;
};

// Searches the table in up to three passes for the entry that holds the
// requested value and fits the mode in force best: all six fields; then
// with the other factor of the changed kind free and a pattern of 0
// matching any; then only the changed field and the patterns. A change
// code above 5 looks for the mode in force itself. -1009 for a missing or
// empty table or when nothing matches.
[[nodiscard]] int32_t SAL_FindBinDecEntry(const BinDecEntry* table, uint32_t count,
                            const SAL_BinDecMode& in_force, uint32_t change, uint32_t value,
                            uint32_t* index);
// The sensor mode in force: the record's factors and horizontal patterns.
SAL_BinDecMode SAL_SensorModeInForce(const SAL_CameraDefinition& def);
// The camera logic's mode in force: its factors and vertical patterns.
SAL_BinDecMode SAL_LogicModeInForce(const SAL_Context& ctx);
// Makes row index of the sensor's mode table the mode in force: the
// record's eight binning and decimation values take the row's fields (one
// pattern for both directions), both selectors become 0 and the index is
// kept in sensor_mode_index. -1009 for a missing table or index.
[[nodiscard]] int32_t SAL_ApplySensorMode(SAL_Context& ctx, uint32_t index);
// The same for the camera logic's table: the row goes to the logic's copies
// and the index to fpga_bin_mode_index; the record is left alone.
[[nodiscard]] int32_t SAL_ApplyLogicMode(SAL_Context& ctx, uint32_t index);

// ---------------------------------------------------------------------------
// Test pattern 11 (the logic's counter) fills at least this many pixels.
inline constexpr uint64_t SAL_COUNTER_PATTERN_MIN_PIXELS = 20000000;

// Height factor t for the counter pattern: 20000000 / (w x h) + 1 when the
// area is below 20000000 pixels (1 for an empty area); 0 when the frame is
// already large enough and stays as it is.
[[nodiscard]] uint32_t SAL_CounterPatternHeightFactor(uint32_t width_max, uint32_t height_max);
// Pattern 11 raises HeightMax's value and Height's max to t x HeightMax's
// max; pattern 0 restores both to HeightMax's max and recomputes the window
// maxima. Other codes change nothing.
void SAL_ApplyTestPatternFrameHeight(SAL_CameraDefinition& def, uint32_t pattern,
                                     const SAL_RegionRow* selected_region);

// ---------------------------------------------------------------------------
// Digital lines.

enum SAL_LineRole : uint8_t {
  SAL_LINE_ABSENT,
  SAL_LINE_OUTPUT_ONLY,
  SAL_LINE_INPUT_ONLY,
  SAL_LINE_INPUT_OUTPUT,
};

// Whether the common line handlers know the digital-lines type (1, 2, 3,
// 5, 6, 7, 8, 9).
[[nodiscard]] bool SAL_IsKnownDigitalLinesType(uint32_t digital_lines_type);
// Role of a line under a digital-lines type; absent for lines the type lacks.
[[nodiscard]] SAL_LineRole SAL_GetLineRole(uint32_t digital_lines_type, uint32_t line);
// LineFormat code of a line; false when the type or the line has none.
[[nodiscard]] bool SAL_GetLineFormat(uint32_t digital_lines_type, uint32_t line, uint32_t* format);

// LineSource code -> camera signal number; false for codes the common
// setter refuses (6 and 10 among them).
[[nodiscard]] bool SAL_LineSourceToSignal(uint32_t code, uint32_t* signal);
// Camera signal number -> LineSource code; false for an unknown number.
[[nodiscard]] bool SAL_SignalToLineSource(uint32_t signal, uint32_t* code);

// Codes that the common setters accept.
[[nodiscard]] constexpr bool SAL_IsCommonTriggerSelector(uint32_t code) { return code <= 6 && code != 3; }
[[nodiscard]] constexpr bool SAL_IsCommonTriggerSource(uint32_t code) { return code <= 19; }
[[nodiscard]] constexpr bool SAL_IsCommonTriggerActivation(uint32_t code) { return code <= 5; }
[[nodiscard]] constexpr bool SAL_IsCommonTriggerOverlap(uint32_t code) { return code <= 3; }
[[nodiscard]] constexpr bool SAL_IsCommonAcquisitionTimingMode(uint32_t code) { return code == 0 || code == 2; }
[[nodiscard]] constexpr bool SAL_IsCommonUserOutputSelector(uint32_t code) { return code >= 1 && code <= 4; }
[[nodiscard]] constexpr bool SAL_IsCommonTimestampResetSource(uint32_t code) {
  return code == 0 || code == 17 || code == 19 || code == 20 || code == 22 ||
         (code >= 28 && code <= 46);
}

// Bytes of the look-up table's shadow copy: (LUTIndex max + 1) 16-bit entries.
[[nodiscard]] constexpr uint64_t SAL_LutShadowBytes(uint32_t lut_index_max) {
  return (static_cast<uint64_t>(lut_index_max) + 1) * 2;
}
