// The common sensor handlers of the cameras whose camera logic carries the
// standard camera register set: camera-register access, digital lines and
// their debounce, user outputs, triggers, timestamps, firmware version and
// device id; the look-up table, acquisition counters and modes, image header
// words, column and row correction, digital gain and offset, frame rate with
// its bandwidth limit, and the clock manager of the camera logic.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. Camera registers are 32-bit words in unit 4 (DAL_UNIT_CAMERA_REG),
// reached through the device-access slots SetReg and GetReg; a camera
// without either slot answers -1003. A failing register access or slot call
// ends a handler with its code (and the "Expected GC_ERR_SUCCESS" form),
// storing nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- camera registers of the standard set ----

inline constexpr uint32_t SAL_REG_FIRMWARE_VERSION = 11;
inline constexpr uint32_t SAL_REG_DEVICE_ID_LOW = 12;   // write 1 to latch
inline constexpr uint32_t SAL_REG_DEVICE_ID_HIGH = 13;
inline constexpr uint32_t SAL_REG_TIMESTAMP_LOW = 14;   // write 4 to latch
inline constexpr uint32_t SAL_REG_TIMESTAMP_HIGH = 15;
inline constexpr uint32_t SAL_REG_CLOCK_DATA = 16;
inline constexpr uint32_t SAL_REG_CLOCK_CONTROL = 17;
inline constexpr uint32_t SAL_REG_FRAME_COUNT = 24;
inline constexpr uint32_t SAL_REG_BURST_FRAME_COUNT = 25;
inline constexpr uint32_t SAL_REG_SELECTORS = 26;
inline constexpr uint32_t SAL_REG_LINE = 27;
inline constexpr uint32_t SAL_REG_USER_OUTPUTS = 29;
inline constexpr uint32_t SAL_REG_TRIGGER = 30;
inline constexpr uint32_t SAL_REG_HEADER_ADDRESS = 36;
inline constexpr uint32_t SAL_REG_HEADER_DATA = 37;
inline constexpr uint32_t SAL_REG_LUT_ENTRY = 47;
inline constexpr uint32_t SAL_REG_LUT_ENABLE = 48;
inline constexpr uint32_t SAL_REG_COLUMN_ADDRESS = 49;
inline constexpr uint32_t SAL_REG_COLUMN_COEFFICIENT = 50;
inline constexpr uint32_t SAL_REG_COLUMN_RELOAD = 51;
inline constexpr uint32_t SAL_REG_DIGITAL_GAIN = 56;
inline constexpr uint32_t SAL_REG_DIGITAL_OFFSET = 57;
inline constexpr uint32_t SAL_REG_FRAME_PERIOD_LIMIT = 61;
inline constexpr uint32_t SAL_REG_TRIGGER_DELAY = 62;
inline constexpr uint32_t SAL_REG_ROW_ADDRESS = 98;
inline constexpr uint32_t SAL_REG_ROW_COEFFICIENT = 99;
inline constexpr uint32_t SAL_REG_ROW_CONFIG = 100;
inline constexpr uint32_t SAL_REG_TIMESTAMP_RESET = 101;
inline constexpr uint32_t SAL_REG_LINE_DEBOUNCE = 103;
// Image format, binning and power stage.
inline constexpr uint32_t SAL_REG_CROP = 42;           // end << 16 | start, units of 8 pixels
inline constexpr uint32_t SAL_REG_LINE_LENGTH = 43;    // units of 8 pixels
inline constexpr uint32_t SAL_REG_PACKING = 44;        // packing code of the pixel format
inline constexpr uint32_t SAL_REG_IMAGE_SIZE = 45;     // 64-bit words
inline constexpr uint32_t SAL_REG_FRAME_BUFFER = 74;   // frame-buffer type in bits 31..29
inline constexpr uint32_t SAL_REG_POWER_STAGE = 76;
inline constexpr uint32_t SAL_REG_DEPADDING = 104;
inline constexpr uint32_t SAL_REG_BIN_MODULE = 106;

// ---- register access ----

// SetReg / GetReg of the device-access table with unit 4; -1003 unless the
// camera has both.
[[nodiscard]] int32_t SAL_Common_WriteReg(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_Common_ReadReg(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- translation tables and digital-line layouts ----

// Hardware code of a line source value; false for a value without one.
[[nodiscard]] bool SAL_Common_LineSourceToCode(uint32_t value, uint32_t* code);
[[nodiscard]] bool SAL_Common_LineSourceFromCode(uint32_t code, uint32_t* value);
[[nodiscard]] bool SAL_Common_TriggerSelectorToCode(uint32_t value, uint32_t* code);
[[nodiscard]] bool SAL_Common_TimestampResetSourceToCode(uint32_t value, uint32_t* code);

// The layout of one line selector under a digital-lines type.
struct SAL_DigitalLine {
  int32_t line_format;  // -1: no line format
  bool input_allowed;
  bool output_allowed;
};
// True when the type has a layout (1 to 3, 5 to 9).
[[nodiscard]] bool SAL_Common_IsDigitalLinesTypeDefined(uint32_t digital_lines_type);
// The selector's row under the type; false when the type has no layout or
// the selector lies beyond its rows.
[[nodiscard]] bool SAL_Common_FindDigitalLine(uint32_t digital_lines_type, uint32_t selector,
                                SAL_DigitalLine* line);

// ---- digital lines ----

[[nodiscard]] int32_t SAL_Common_SetLineSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_Common_SetLineMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_GetLineMode(SAL_Context* ctx, uint32_t* line_mode);
[[nodiscard]] int32_t SAL_Common_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_SetLineInverter(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_Common_GetLineInverter(SAL_Context* ctx, uint32_t* line_inverter);
[[nodiscard]] int32_t SAL_Common_SetLineSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_Common_GetLineSource(SAL_Context* ctx, uint32_t* line_source);
[[nodiscard]] int32_t SAL_Common_GetLineStatus(SAL_Context* ctx, uint32_t* line_status);
[[nodiscard]] int32_t SAL_Common_GetLineStatusAll(SAL_Context* ctx, uint32_t* line_status_all);
[[nodiscard]] int32_t SAL_Common_GetLineFormat(SAL_Context* ctx, uint32_t* line_format);

// Debounce times in microseconds (register 103, 0.1 us units).
[[nodiscard]] int32_t SAL_Common_IsLineDebounceTimeRisingEdge_Settable(SAL_Context* ctx, uint32_t time_us);
[[nodiscard]] int32_t SAL_Common_IsLineDebounceTimeFallingEdge_Settable(SAL_Context* ctx, uint32_t time_us);
[[nodiscard]] int32_t SAL_Common_SetLineDebounceTimeRisingEdge(SAL_Context* ctx, uint32_t time_us);
[[nodiscard]] int32_t SAL_Common_SetLineDebounceTimeFallingEdge(SAL_Context* ctx, uint32_t time_us);
[[nodiscard]] int32_t SAL_Common_GetLineDebounceTimeRisingEdge(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_Common_GetLineDebounceTimeFallingEdge(SAL_Context* ctx, uint32_t* val);

// ---- user outputs ----

[[nodiscard]] int32_t SAL_Common_SetUserOutputSelector(SAL_Context* ctx, uint32_t selector);
// The selector code 0..3 in register 26 (not the selector value); no slot.
[[nodiscard]] int32_t SAL_Common_GetUserOutputSelectorLocal(SAL_Context* ctx, uint32_t* user_output_selector);
[[nodiscard]] int32_t SAL_Common_SetUserOutputValue(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_Common_GetUserOutputValue(SAL_Context* ctx, uint32_t* user_output_value);
[[nodiscard]] int32_t SAL_Common_SetUserOutputValueAll(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_Common_SetUserOutputValueAllMask(SAL_Context* ctx, uint32_t mask);
[[nodiscard]] int32_t SAL_Common_GetUserOutputValueAll(SAL_Context* ctx, uint32_t* user_output_value_all);

// ---- triggers ----

[[nodiscard]] int32_t SAL_Common_SetTriggerSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_Common_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_GetTriggerMode(SAL_Context* ctx, uint32_t* trigger_mode);
// The trigger mode bit, then what the sensor does for the new mode
// (`follow`, given the mode). When `follow` fails the bit goes back to the
// mode it had and `follow` runs again for that one, so that a retry finds
// the camera in the old mode rather than taking the change for made; the
// failure is the answer.
typedef int32_t (*SAL_TriggerModeFollow)(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_SetTriggerModeAndFollow(SAL_Context* ctx, uint32_t mode,
                                                         SAL_TriggerModeFollow follow);
[[nodiscard]] int32_t SAL_Common_SetTriggerSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_Common_GetTriggerSource(SAL_Context* ctx, uint32_t* trigger_source);
[[nodiscard]] int32_t SAL_Common_SetTriggerActivation(SAL_Context* ctx, uint32_t activation);
[[nodiscard]] int32_t SAL_Common_GetTriggerActivation(SAL_Context* ctx, uint32_t* trigger_activation);
[[nodiscard]] int32_t SAL_Common_SetTriggerOverlap(SAL_Context* ctx, uint32_t overlap);
[[nodiscard]] int32_t SAL_Common_GetTriggerOverlap(SAL_Context* ctx, uint32_t* trigger_overlap);
// Delay in microseconds (register 62, ticks of 4 ns stored as ticks - 7).
[[nodiscard]] int32_t SAL_Common_SetTriggerDelay(SAL_Context* ctx, float delay_us);
[[nodiscard]] int32_t SAL_Common_GetTriggerDelay(SAL_Context* ctx, float* trigger_delay_us);
[[nodiscard]] int32_t SAL_Common_TriggerSoftware(SAL_Context* ctx);

// ---- timestamps, firmware version, device id ----

// The camera's 64-bit counter of 4 ns ticks, as nanoseconds.
[[nodiscard]] int32_t SAL_Common_GetTimestamp(SAL_Context* ctx, uint64_t* val);
[[nodiscard]] int32_t SAL_Common_SetTimestampResetSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_Common_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t invert);
[[nodiscard]] int32_t SAL_Common_SetTimestampResetMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_TimestampReset(SAL_Context* ctx);
// "%02x.%02x" of register 11, at most size bytes.
[[nodiscard]] int32_t SAL_Common_GetDeviceFirmwareVersion(SAL_Context* ctx, char* val, size_t size);
// "%08X%08X" of the high and low id words, at most size bytes.
[[nodiscard]] int32_t SAL_Common_GetDeviceID(SAL_Context* ctx, char* val, size_t size);

// ---- look-up table ----

// The host-side shadow of the LUT (spec_contexts.spec_context1): 16-bit
// entries, one per LUT index.
[[nodiscard]] int32_t SAL_Common_Set_LUT_Enable(SAL_Context* ctx, uint32_t enable);
[[nodiscard]] int32_t SAL_Common_Set_LUT_Index(SAL_Context* ctx, uint32_t index);
[[nodiscard]] int32_t SAL_Common_Set_LUT_Value(SAL_Context* ctx, uint32_t value);
// The register-47 word of one LUT entry.
[[nodiscard]] uint32_t SAL_Common_PackLutEntry(uint32_t index, uint32_t value);

// ---- acquisition control ----

[[nodiscard]] int32_t SAL_Common_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_Common_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_Common_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_SetAcquisitionMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_Common_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_Common_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);

// ---- image header words ----

[[nodiscard]] int32_t SAL_Common_SetUserHeaderAddr(SAL_Context* ctx, uint32_t word);
[[nodiscard]] int32_t SAL_Common_SetUserHeaderDat(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_Common_SetImageUserData(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_Common_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t value);
// Rewrites header words 7 to 12 (pixel format, width, height, offsets, 0).
[[nodiscard]] int32_t SAL_Common_UpdateAPIHeaderDat(SAL_Context* ctx);

// ---- frame rate ----

[[nodiscard]] int32_t SAL_Common_GetAcquisitionFrameRate(SAL_Context* ctx, float* val);
[[nodiscard]] int32_t SAL_Common_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);
[[nodiscard]] int32_t SAL_Common_SetAcquisitionFrameRateBandwidthBased(SAL_Context* ctx, float fps);
// Register 61 = the frame period of fps in 4 ns ticks; rates below 0.1 give
// the period of 0.1 fps.
[[nodiscard]] int32_t SAL_SetFPGA_FrameRateLimit(SAL_Context* ctx, float fps);
// The register-61 word of a rate.
[[nodiscard]] uint32_t SAL_Common_FramePeriodTicks(float fps);

// The frame rate that the sensor timing gives in free run for the camera's
// cross-layer context (0 when it cannot tell). The cross-layer features sit
// above the sensor layer and install their calculation here; until then
// the frame-rate read answers the stored rate.
typedef int32_t (*SAL_PreciseFrameRateFn)(CHF_Context* chf, float* fps) __attribute__((warn_unused_result));
void SAL_Common_SetPreciseFrameRateSource(SAL_PreciseFrameRateFn source);

// ---- column and row correction ----

[[nodiscard]] int32_t SAL_Common_ColCor_SetColCoef(SAL_Context* ctx, uint32_t column, uint32_t bit_depth,
                                     double gain, double offset);
[[nodiscard]] int32_t SAL_Common_ColCor_Cfg(SAL_Context* ctx, uint32_t enable, uint32_t reload_count);
[[nodiscard]] int32_t SAL_Common_RowCor_SetRowCoef(SAL_Context* ctx, uint32_t row, uint32_t bit_depth,
                                     double gain_0, double offset_0, double gain_1,
                                     double offset_1);
[[nodiscard]] int32_t SAL_Common_RowCor_Cfg(SAL_Context* ctx, uint32_t enable, uint32_t line_width,
                              uint32_t reload_count);
// The coefficient word of registers 50 and 99 (values already checked).
[[nodiscard]] uint32_t SAL_Common_CoefficientWord(uint32_t bit_depth, double gain, double offset);
// The register-49 word of a column.
[[nodiscard]] uint32_t SAL_Common_ColumnAddressWord(uint32_t column);

// ---- digital gain and offset ----

[[nodiscard]] int32_t SAL_Common_Set_Digital_Gain_Offset(SAL_Context* ctx, uint32_t offset, uint32_t bit_depth,
                                           float gain_db);
// Either output may be null.
[[nodiscard]] int32_t SAL_Common_Get_Digital_Gain_Offset(SAL_Context* ctx, float* gain_db, uint32_t* offset,
                                           uint32_t bit_depth);

// ---- clock manager ----

struct SAL_ClockOutput {
  float target;         // MHz
  float actual;         // MHz (result)
  float weight;
  int32_t divider;      // result
  int32_t fraction;     // thousandths (output 0)
  int32_t fraction_enable;
  int32_t no_count;     // non-zero: left out, counter bypassed
};

inline constexpr uint32_t SAL_CLOCK_OUTPUT_COUNT = 7;

struct SAL_ClockConfig {
  float reference;  // MHz
  float vco;        // MHz (result)
  int32_t bandwidth;  // non-zero: filter table A, zero: table B
  int32_t divider;    // input divider D (result)
  int32_t multiplier;  // feedback multiplier M (result)
  int32_t feedback_fraction;  // thousandths
  int32_t feedback_fraction_enable;
  SAL_ClockOutput outputs[SAL_CLOCK_OUTPUT_COUNT];
};

// One write of the clock manager's reconfiguration port.
struct SAL_ClockPortEntry {
  uint32_t address;
  uint32_t value;
  uint32_t keep_mask;  // bits of the port register that keep their content
};
inline constexpr uint32_t SAL_CLOCK_PORT_ENTRY_COUNT = 23;

// Sets up to three clocks of the camera logic (MHz) and writes back the
// frequencies reached.
[[nodiscard]] int32_t SAL_Common_SetClock(SAL_Context* ctx, float* clock_0, float* clock_1, float* clock_2);
// Chooses D, M and the output dividers; always 0 (results stay 0 when no
// pair lies in the oscillator's range); -1009 for a null record.
[[nodiscard]] int32_t SAL_Common_CalculateClock(SAL_ClockConfig* config);
// The 23 port writes of a calculated record; -1019 when M lies outside the
// tables (1 to 64).
[[nodiscard]] int32_t SAL_Common_BuildClockPortEntries(const SAL_ClockConfig* config,
                                         SAL_ClockPortEntry entries[SAL_CLOCK_PORT_ENTRY_COUNT]);
// Programs the port with the 23 entries, waiting for the port after each and
// for the done bit at the end (bounded: op_timer when armed, else 5000 ms).
[[nodiscard]] int32_t SAL_Common_SetClockRegisters(SAL_Context* ctx, const SAL_ClockConfig* config);
// count(d): high time d / 2 in bits 11..6, low time d - d / 2 in bits 5..0.
[[nodiscard]] uint32_t SAL_Common_ClockCount(uint32_t divider);

// ---- pixel format and region of interest ----
//
// Formats are 32-bit codes: GenICam PFNC codes, and the system's own codes
// with bit 31 set, whose bits 8..11 hold the Bayer phase (0x100 BG, 0x200 GB,
// 0x300 GR, 0x400 RG). The formats are looked up in the image-processing
// pixel-format table.

// The register-44 packing code of a format; false for a format without one.
[[nodiscard]] bool SAL_Common_PackingCode(uint32_t format, uint32_t* code);
// The pixel-count granule of a format (width x height of a valid region of
// interest is a multiple of it); false for a format without one.
[[nodiscard]] bool SAL_Common_PixelGranule(uint32_t format, uint32_t* granule);

// 0 when the format is one of the PixelFormat options as the mirroring
// (ReverseX, ReverseY) moves their colour-filter phase; -10003 otherwise.
[[nodiscard]] int32_t SAL_Common_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
// Stores the format, then writes its packing code to register 44 and brings
// increments, ranges, region of interest, image size and header up to date.
// A format without a packing code stays stored and answers -1019.
[[nodiscard]] int32_t SAL_Common_SetPixelFormat(SAL_Context* ctx, uint32_t format);
// The current format with its colour-filter phase taken from
// PixelColorFilter and the mirroring.
[[nodiscard]] int32_t SAL_Common_GetNewPixelFormat(SAL_Context* ctx, uint32_t* format);
// The smallest multiplier i (1, then up to count) with i x a divisible by b
// (b 0 taken as 1); -1019 when there is none.
[[nodiscard]] int32_t SAL_Common_FindIncrements(SAL_Context* ctx, uint32_t a, uint32_t b, uint32_t count,
                                  uint32_t* inc);
// Width and Height increments and minimums from the data path, the packing,
// the sensor increments and the frame buffer; then the maximums.
[[nodiscard]] int32_t SAL_Common_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx);
// The maximums of Width, Height, OffsetX and OffsetY from the current values.
[[nodiscard]] int32_t SAL_Common_UpdateDimensionsMAxRanges(SAL_Context* ctx);
// 0 when the region of interest fits the recomputed increments and ranges and
// the format's granule; -1019 otherwise.
[[nodiscard]] int32_t SAL_Common_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                              uint32_t offset_x, uint32_t offset_y, uint32_t format);
[[nodiscard]] int32_t SAL_Common_IsWidth_Settable(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_Common_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_Common_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_Common_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
// Pulls the region of interest down into the current ranges and increments.
[[nodiscard]] int32_t SAL_Common_ForceValidROI(SAL_Context* ctx);
// Registers 42 and 43 (units of 8 pixels); -1009 unless start < end <= total.
[[nodiscard]] int32_t SAL_Common_SetCropping(SAL_Context* ctx, uint32_t start, uint32_t end, uint32_t total);
// The three register-104 words of the depadding set-up.
[[nodiscard]] int32_t SAL_Common_SetDepadding(SAL_Context* ctx, uint32_t p0, uint32_t p1, uint32_t p2);
// Width of the camera logic's data path in bits (64, 256 or 512).
[[nodiscard]] int32_t SAL_Common_GetDataPipeSizeBits(SAL_Context* ctx, uint32_t* data_pipe_bits);
// Register 45 := the image size in 64-bit words; the device-access layer's
// actual image size := the same in bytes.
[[nodiscard]] int32_t SAL_Common_UpdateStreamImageSize(SAL_Context* ctx);

// ---- binning and decimation ----
//
// Each place (BinningSelector / DecimationSelector 0 the sensor, 1 the
// camera logic) has a table of allowed modes (BinDecEntry) and the entry in
// force. A factor or pattern change picks the entry that holds the value and
// fits the rest of the mode best, applies it whole and asks the sensor file
// to reprogram (UpdateSensorMode or UpdateFPGABinMode). The common fill
// installs none of these: the family and sensor fills of the cameras with
// binning or decimation do.

// Change codes of the mode search.
enum SAL_BinDecChange : uint32_t {
  SAL_BINDEC_BINNING_VERTICAL = 0,
  SAL_BINDEC_BINNING_HORIZONTAL = 1,
  SAL_BINDEC_BINNING_PATTERN = 2,
  SAL_BINDEC_DECIMATION_VERTICAL = 3,
  SAL_BINDEC_DECIMATION_HORIZONTAL = 4,
  SAL_BINDEC_DECIMATION_PATTERN = 5,
};

[[nodiscard]] int32_t SAL_SetBinningSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_SetDecimationSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_SetDecimationVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_SetDecimationHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_SetBinningHorizontalPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_SetBinningVerticalPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_SetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_SetDecimationVerticalPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_GetBinningVertical(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetBinningHorizontal(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetDecimationVertical(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetDecimationHorizontal(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetBinningHorizontalPattern(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetBinningVerticalPattern(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetDecimationVerticalPattern(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_Common_SetBinningHorizontalMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_SetBinningVerticalMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GetBinningHorizontalMode(SAL_Context* ctx, uint32_t* val);
[[nodiscard]] int32_t SAL_GetBinningVerticalMode(SAL_Context* ctx, uint32_t* val);
// Installs the family above in a sensor file's table: both selectors and the
// Set and Get slots of the binning and decimation factors and patterns (not
// the binning modes, which a file installs where it has them).
void SAL_Common_Fill_BinningDecimation(SAL_Context* ctx);
// The mode searches of the two places (change code, value); -1009 when no
// entry fits, -1005 while the acquisition runs.
[[nodiscard]] int32_t SAL_Common_SetSensorMode(SAL_Context* ctx, uint32_t change, uint32_t value);
[[nodiscard]] int32_t SAL_Common_SetFPGABinningMode(SAL_Context* ctx, uint32_t change, uint32_t value);
// Register 106 := the black-level word, then the bin-module word of the
// camera logic's mode in force.
[[nodiscard]] int32_t SAL_Common_SetFPGABinModule(SAL_Context* ctx);

// ---- sensor power stage ----

// One step of a power sequence (static data of the sensor files).
struct PowerStageStep {
  uint32_t dac_select;          // converter type 0..4
  uint32_t dac_addr;
  uint32_t dac_channel;
  uint32_t voltage_calculator;  // 0..13
  double voltage;               // volts requested
  uint32_t ldac;                // 1 programs the DAC, 0 only the power-enable word
  uint32_t power_enable;        // 0..31
  uint32_t delay_ms;            // pause after the step
};
static_assert(sizeof(PowerStageStep) == 40);

inline constexpr uint32_t SAL_POWER_STAGE_CALCULATOR_COUNT = 14;

// The DAC output voltage of a requested voltage (limited to the
// calculator's input range, negative results 0); false for a calculator
// above 13.
[[nodiscard]] bool SAL_CMV_PowerStageVoltage(uint32_t calculator, double requested, double* dac_voltage);
// The DAC code of an output voltage for a converter type (not yet clamped
// to 0xFFFF); false for a type above 4.
[[nodiscard]] bool SAL_CMV_PowerStageDacCode(uint32_t dac_select, double dac_voltage, uint32_t* code);
// One step: the register-76 word, then the wait for the DAC write (bounded:
// op_timer when armed, else 5000 ms); with ldac 0 only the power-enable word.
[[nodiscard]] int32_t SAL_CMV_PowerStageSet(SAL_Context* ctx, uint32_t dac_select, uint32_t dac_addr,
                              uint32_t dac_channel, uint32_t voltage_calculator, uint32_t ldac,
                              uint32_t power_enable, double voltage);
// Runs the whole records of the array (size in bytes) in order, pausing
// delay_ms after each; the first failure ends it.
[[nodiscard]] int32_t SAL_CMV_PowerStageInit(SAL_Context* ctx, const PowerStageStep* steps, uint32_t size);
// SAL_CMV_PowerStageInit over a whole table.
template <size_t N>
[[nodiscard]] inline int32_t SAL_CMV_PowerStageTable(SAL_Context* ctx, const PowerStageStep (&table)[N]) {
  return SAL_CMV_PowerStageInit(ctx, table, static_cast<uint32_t>(sizeof(table)));
}
// A power-down table: every record is run, in order with its pause, also
// after a refused one; the first failure is the answer.
[[nodiscard]] int32_t SAL_CMV_PowerStageDown(SAL_Context* ctx, const PowerStageStep* steps, uint32_t size);
template <size_t N>
[[nodiscard]] inline int32_t SAL_CMV_PowerDownTable(SAL_Context* ctx, const PowerStageStep (&table)[N]) {
  return SAL_CMV_PowerStageDown(ctx, table, static_cast<uint32_t>(sizeof(table)));
}
// Yields until more than ms milliseconds have passed; returns 0.
[[nodiscard]] int32_t SAL_Common_BusyWaitMs(uint32_t ms);

// ---- initialisation, stream and acquisition control ----

inline constexpr uint32_t SAL_REG_ACQUISITION_CONTROL = 23;  // bit 0 enable, bits 1..3 exposure mode
inline constexpr uint32_t SAL_REG_UART = 28;
inline constexpr uint32_t SAL_REG_STREAM_RESET = 34;
inline constexpr uint32_t SAL_REG_STREAM_HEADER_SIZE = 35;  // 64-bit words
inline constexpr uint32_t SAL_REG_STREAM_CONTROL = 46;  // write 0 start, 1 abort; read bit 0 stopped
inline constexpr uint32_t SAL_REG_TEST_PATTERN_ENABLE = 52;
inline constexpr uint32_t SAL_REG_TEST_PATTERN_SIZE = 53;
inline constexpr uint32_t SAL_REG_TEST_PATTERN_SELECTOR_A = 54;
inline constexpr uint32_t SAL_REG_TEST_PATTERN_SELECTOR_B = 55;
inline constexpr uint32_t SAL_REG_BAD_PIXEL_EXTRA = 58;
inline constexpr uint32_t SAL_REG_BAD_PIXEL_VALUE = 59;
inline constexpr uint32_t SAL_REG_BAD_PIXEL_INDEX = 60;  // bit 31 write strobe
inline constexpr uint32_t SAL_REG_ACQ_COUNTER_RESET = 63;
inline constexpr uint32_t SAL_REG_EXPOSURE_PULSE = 102;

// The common initialisation that the sensor files' Initialize runs first:
// stops any stream, resets the stream logic and brings every common
// feature, line, trigger, counter, the look-up table and the modules of the
// camera logic to their defaults. The first failing step ends it with its
// code; what earlier steps did stays done.
[[nodiscard]] int32_t SAL_Common_Initialize(SAL_Context* ctx);

// Register 46 := 0 (start) or 1 (abort).
[[nodiscard]] int32_t SAL_Common_StreamStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Common_StreamAbort(SAL_Context* ctx);
// Bit 0 of register 46.
[[nodiscard]] int32_t SAL_Common_GetStreamStopped(SAL_Context* ctx, uint32_t* stream_stopped);
// Poll every 10 ms; bounded by op_timer, or by 5000 ms when it is disarmed
// (-1011 with the time-out message).
[[nodiscard]] int32_t SAL_Common_WaitForStreamStopped(SAL_Context* ctx);
// The custom stream information 1004 of the device-access layer (non-zero
// when idle); same bound.
[[nodiscard]] int32_t SAL_Common_WaitForTransportIsIdle(SAL_Context* ctx);
// Start sets register 23 bit 0 and acquisition_running; stop clears the bit,
// waits for the stream to stop and the transport to go idle; abort aborts
// the stream in place of the first wait. A failing step leaves
// acquisition_running set.
[[nodiscard]] int32_t SAL_Common_AcquisitionStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Common_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Common_AcquisitionAbort(SAL_Context* ctx);
// Register 35 := words; the device-access header size := words x 8 bytes.
// -1005 while the acquisition runs.
[[nodiscard]] int32_t SAL_Common_SetStreamHeaderSize(SAL_Context* ctx, uint32_t words);

// The register-53 word of a test image: ((width x height) >> 3) times the
// factor of the pixel format.
[[nodiscard]] uint32_t SAL_Common_TestPatternImageSize(uint32_t format, uint32_t width, uint32_t height);
// 0 off, 11 on (the tallest test image then holds more than 20,000,000
// pixels); any other pattern is refused with -1003 before any write.
[[nodiscard]] int32_t SAL_Common_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
// Register 23 bits 1..3; installed by the sensor fills that have the feature.
[[nodiscard]] int32_t SAL_Common_SetExposureMode(SAL_Context* ctx, uint32_t mode);

// Line (mode 0 input, 1 output), trigger, all lines by the digital-lines
// type (-1009 for a type without a layout, no line touched), LED lines.
[[nodiscard]] int32_t SAL_Common_InitializeLine(SAL_Context* ctx, uint32_t line, uint32_t mode);
[[nodiscard]] int32_t SAL_Common_InitializeTrigger(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_Common_InitializeAllCameraLines(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Common_InitializeAllLEDs(SAL_Context* ctx);
// Register 102 bits 0..7.
[[nodiscard]] int32_t SAL_Common_InitExposurePulseOutput(SAL_Context* ctx, uint32_t setting);
// Register 63 := counter | bit 31.
[[nodiscard]] int32_t SAL_Common_ResetAcqCounter(SAL_Context* ctx, uint32_t counter);
// The 86 command words of register 28.
[[nodiscard]] int32_t SAL_Common_InitUARTModule(SAL_Context* ctx);
// Defect-pixel table of the camera logic (registers 58 to 60).
[[nodiscard]] int32_t SAL_Common_Bad_Pixel_Init(SAL_Context* ctx, uint32_t width, uint32_t height);
[[nodiscard]] int32_t SAL_Common_Bad_Pixel_Set(SAL_Context* ctx, uint32_t index, uint32_t value, uint32_t extra,
                                 uint32_t flag);

// ---- the common fill ----

// Writes the slots of these handlers (of the image format: Width, OffsetX and
// PixelFormat with their settable checks), WriteReg and ReadReg, and the range of
// AcquisitionFrameRateLimitBandwidthBased (0.0 to 100000000.0).
void SAL_Common_Fill_Handlers(SAL_Context* ctx);
