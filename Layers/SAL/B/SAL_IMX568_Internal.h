// What the IMX568 sources share besides the handlers of
// SAL_IMX568_Handlers.h: the source path of the failure forms, the sensor
// registers and bridge requests used by several files, the line clock and
// its limits, the derived terms of the feature values (horizontal factor,
// leader lines, plain triggered operation, colour model), the timing table
// look-ups, the register program, the binning and decimation tables and the
// per-line table kept in the sensor context.
//
// The camera is a USB camera whose IMX568 (sensor type 60) sits behind the
// CX3 bridge; sensor registers are 8-bit registers at 16-bit addresses,
// reached through the SetSensorRegister and GetSensorRegister slots (the
// bridge's I2C path), bridge requests through DAL WriteData and ReadData
// with unit 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_LineTable.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"

struct SAL_KitProgram;

// The source path the failure forms quote.
inline constexpr SAL_SensorFile SAL_IMX568_FILE = {"../Layers/SAL/B/SAL_IMX568_Handlers"};

inline constexpr uint32_t SAL_IMX568_SENSOR_TYPE = 60;

// ---- model ids and colour filters ----

inline constexpr uint32_t SAL_IMX568_MODEL_COLOUR = 1589;
inline constexpr uint32_t SAL_IMX568_MODEL_MONO = 1590;
inline constexpr uint32_t SAL_IMX568_MODEL_MONO_B = 1984;
inline constexpr uint32_t SAL_IMX568_FILTER_MONO = 1;        // PixelColorFilter
inline constexpr uint32_t SAL_IMX568_FILTER_BAYER_BG = 3;    // decimation 1
inline constexpr uint32_t SAL_IMX568_FILTER_BAYER_GR = 4;    // horizontal decimation 2

// ---- the sensor's I2C path (device-access fields set by Initialize) ----

inline constexpr uint32_t SAL_IMX568_I2C_DEVICE = 52;        // 0x34
inline constexpr uint32_t SAL_IMX568_I2C_ADDRESS_WIDTH = 2;  // 16-bit register addresses
inline constexpr uint32_t SAL_IMX568_I2C_DATA_WIDTH = 1;     // one byte per value
inline constexpr uint8_t SAL_IMX568_I2C_BYTE_SWAP = 0;

// ---- bridge requests (device-access unit 1, the request code as address) ----

inline constexpr uint32_t SAL_IMX568_UNIT_BRIDGE = 1;
inline constexpr uint32_t SAL_IMX568_REQ_80 = 80;               // one byte: 22, then 21
inline constexpr uint32_t SAL_IMX568_REQ_81 = 81;               // one byte
inline constexpr uint32_t SAL_IMX568_REQ_82 = 82;               // one byte
inline constexpr uint32_t SAL_IMX568_REQ_83 = 83;               // one byte: 0 before, 1 after
inline constexpr uint32_t SAL_IMX568_REQ_TRIGGER_TIME = 88;     // u32 us, triggered operation
inline constexpr uint32_t SAL_IMX568_REQ_EXPOSURE = 97;         // f32 us, triggered operation
inline constexpr uint32_t SAL_IMX568_REQ_LINE_PERIOD = 99;      // f32 us
inline constexpr uint32_t SAL_IMX568_REQ_PARAMETER_INDEX = 106; // u32
inline constexpr uint32_t SAL_IMX568_REQ_PARAMETER_VALUE = 107; // u32
inline constexpr uint32_t SAL_IMX568_REQ_METADATA_PIN = 140;    // u32: 25, or 0
inline constexpr uint32_t SAL_IMX568_REQ_METADATA_ENABLE = 141; // one byte, 1
inline constexpr uint32_t SAL_IMX568_REQ_FIRMWARE = 192;        // u32 read

inline constexpr uint8_t SAL_IMX568_REQ_80_START = 22;
inline constexpr uint8_t SAL_IMX568_REQ_80_MODE = 21;

// Bridge timing parameters (request 106 with the index, then 107 with the
// value): 0 plain triggered operation (1) or not (0), 1 a time in us of the
// triggered exposure, 2 the sensor running (1) or in standby (0).
inline constexpr uint32_t SAL_IMX568_PARAMETER_TRIGGERED = 0;
inline constexpr uint32_t SAL_IMX568_PARAMETER_TIME = 1;
inline constexpr uint32_t SAL_IMX568_PARAMETER_RUNNING = 2;
// Bridge firmware from which free run programs timing parameters 0 and 2.
inline constexpr uint32_t SAL_IMX568_FIRMWARE_TIMING_PARAMETERS = 400;

// The metadata sampling pin of the bridge.
inline constexpr uint32_t SAL_IMX568_METADATA_PIN = 25;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX568_REG_STANDBY = 0x3000;      // 1 standby, 0 operating
inline constexpr uint32_t SAL_IMX568_REG_MASTER_STOP = 0x3010;  // 1 stopped, 0 running
inline constexpr uint32_t SAL_IMX568_REG_HOLD = 0x3034;         // register hold
inline constexpr uint32_t SAL_IMX568_REG_VERTICAL_MODE = 0x303C;  // 16 binning, 8 decimation
inline constexpr uint32_t SAL_IMX568_REG_WIDTH_A = 0x30D0;      // 2 bytes, 13 bits
inline constexpr uint32_t SAL_IMX568_REG_WIDTH_B = 0x30D2;      // 2 bytes, 13 bits
inline constexpr uint32_t SAL_IMX568_REG_FRAME_LENGTH = 0x30D4; // 3 bytes
inline constexpr uint32_t SAL_IMX568_REG_LINE_LENGTH = 0x30D8;  // 2 bytes
inline constexpr uint32_t SAL_IMX568_REG_GMRWT = 0x30E2;
inline constexpr uint32_t SAL_IMX568_REG_GMTWT = 0x30E3;
inline constexpr uint32_t SAL_IMX568_REG_HORIZONTAL_MODE = 0x30E5;  // 2, or 4 mono factor 2
inline constexpr uint32_t SAL_IMX568_REG_GSDLY = 0x30E6;
inline constexpr uint32_t SAL_IMX568_REG_3104 = 0x3104;         // 3
inline constexpr uint32_t SAL_IMX568_REG_OFFSET_X = 0x3120;     // 2 bytes, 13 bits
inline constexpr uint32_t SAL_IMX568_REG_OFFSET_Y = 0x3122;     // 2 bytes, 13 bits
inline constexpr uint32_t SAL_IMX568_REG_WINDOW_WIDTH = 0x3124; // 2 bytes, 13 bits
inline constexpr uint32_t SAL_IMX568_REG_WINDOW_HEIGHT = 0x3126;  // 2 bytes, 13 bits
inline constexpr uint32_t SAL_IMX568_REG_FLIP = 0x3204;         // 2: X not flipped, 1: Y
inline constexpr uint32_t SAL_IMX568_REG_323C = 0x323C;         // 2a + 1
inline constexpr uint32_t SAL_IMX568_REG_323D = 0x323D;         // 0
inline constexpr uint32_t SAL_IMX568_REG_323E = 0x323E;         // 4b + 3, or 51
inline constexpr uint32_t SAL_IMX568_REG_SHUTTER = 0x3240;      // 3 bytes, 20 bits
inline constexpr uint32_t SAL_IMX568_REG_TRIGGER_MODE = 0x3400; // 9 triggered, 10 fast, 0 free
inline constexpr uint32_t SAL_IMX568_REG_343C = 0x343C;         // 3 triggered, 0 else
inline constexpr uint32_t SAL_IMX568_REG_METADATA_OUT = 0x3436; // 1: line 0 from the sensor
inline constexpr uint32_t SAL_IMX568_REG_3480 = 0x3480;         // 32
inline constexpr uint32_t SAL_IMX568_REG_GAIN = 0x3514;         // + 0x3515 bit 0
inline constexpr uint32_t SAL_IMX568_REG_PATTERN_CONTROL = 0x3520;
inline constexpr uint32_t SAL_IMX568_REG_3521 = 0x3521;         // 121 factor 2, 237 factor 1
inline constexpr uint32_t SAL_IMX568_REG_PATTERN_ENABLE = 0x3540;
inline constexpr uint32_t SAL_IMX568_REG_3546 = 0x3546;         // 30 factor 2, 59 factor 1
inline constexpr uint32_t SAL_IMX568_REG_PATTERN_MODE = 0x3550;
inline constexpr uint32_t SAL_IMX568_REG_PATTERN_SELECT = 0x3551;
inline constexpr uint32_t SAL_IMX568_REG_BLACK_LEVEL = 0x35B4;  // + 0x35B5
inline constexpr uint32_t SAL_IMX568_REG_COLOUR = 0x3797;       // 32 on the colour model
inline constexpr uint32_t SAL_IMX568_REG_3942 = 0x3942;         // 3
inline constexpr uint32_t SAL_IMX568_REG_MIPI_TIMING_A = 0x3CB4;
inline constexpr uint32_t SAL_IMX568_REG_MIPI_TIMING_C = 0x3CBA;

// ---- line clock and limits ----

// One count of the line length register: 1 / 72.875 MHz in us.
inline constexpr float SAL_IMX568_COUNT_US = 0.013722127f;
// SensorLinePeriod at Initialize and its maxima (65520 counts; 65522 in
// plain triggered operation).
inline constexpr float SAL_IMX568_LINE_PERIOD_START_US = 1.0f;
inline constexpr float SAL_IMX568_LINE_PERIOD_MAX_US = 899.0738f;
inline constexpr float SAL_IMX568_LINE_PERIOD_MAX_TRIGGERED_US = 899.1012f;
// Counts the plain triggered sensor adds to the line length register.
inline constexpr uint32_t SAL_IMX568_TRIGGERED_EXTRA_COUNTS = 2;
inline constexpr uint32_t SAL_IMX568_BLACK_LEVEL_MAX = 4095;
// The exposure's constant parts, in us: free run and plain triggered
// operation, and fast-trigger operation.
inline constexpr float SAL_IMX568_EXPOSURE_OFFSET_US = 2.47f;
inline constexpr float SAL_IMX568_EXPOSURE_OFFSET_FAST_US = 2.53f;

// ---- bridge timing ----

inline constexpr uint32_t SAL_IMX568_MIPI_CLOCK_HZ = 297000000;
inline constexpr uint32_t SAL_IMX568_MIPI_LANES = 4;
// Bits per us of the sensor's four MIPI lanes, and the clock of the two
// MIPI timing registers (their counts x 1000000 / this = us).
inline constexpr float SAL_IMX568_MIPI_BITS_PER_US = 2376.0f;
inline constexpr float SAL_IMX568_MIPI_TIMING_CLOCK = 594000.0f;

// ---- terms of the feature values ----

// 2 with horizontal binning or decimation by 2, else 1.
[[nodiscard]] inline uint32_t SAL_IMX568_HorizontalFactor(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  return d.BinningHorizontal.value == 2 || d.DecimationHorizontal.value == 2 ? 2 : 1;
}
// Lines of embedded data ahead of the image: 64 / horizontal factor + 1.
[[nodiscard]] inline uint32_t SAL_IMX568_LeaderLines(const SAL_Context* ctx) {
  return 64 / SAL_IMX568_HorizontalFactor(ctx) + 1;
}
// TriggerMode 1 without fast trigger.
[[nodiscard]] inline bool SAL_IMX568_IsPlainTriggered(const SAL_Context* ctx) {
  return ctx->definition.TriggerMode.value == 1 && ctx->definition.FastTriggerMode.value == 0;
}
// The colour model: PixelColorFilter other than 1.
[[nodiscard]] inline bool SAL_IMX568_IsColour(const SAL_Context* ctx) {
  return ctx->definition.PixelColorFilter.value != SAL_IMX568_FILTER_MONO;
}

// ---- timing tables, by sensor type, horizontal factor and bit depth ----

// Frame length at full height for the current factor, bit depth and model;
// 0 when no row matches.
[[nodiscard]] uint32_t SAL_IMX568_MinLinesPerFrame(SAL_Context* ctx);
// Minimum line length in counts for the current factor and bit depth; 0
// when no row matches.
[[nodiscard]] uint32_t SAL_IMX568_MinLineLength(SAL_Context* ctx);
// The sensor's specific values (lines) of one row.
struct SAL_IMX568_Specific {
  uint32_t gmrwt;
  uint32_t gmtwt;
  uint32_t gsdly;
};
// The row for the current factor, bit depth and model; false when none.
[[nodiscard]] bool SAL_IMX568_FindSpecific(SAL_Context* ctx, SAL_IMX568_Specific* out);

// ---- the register program (sal_imx568_registers.csv) ----

// Key 1 the 17 bit-depth rows (first in table order), key 0 the 79 rows
// that are the same at every depth; columns 8, 10 and 12 bits.
inline constexpr uint32_t SAL_IMX568_KEY_BIT_DEPTH = 1;
inline constexpr uint32_t SAL_IMX568_KEY_COMMON = 0;
inline constexpr uint32_t SAL_IMX568_COLUMN_8 = 0;
inline constexpr uint32_t SAL_IMX568_PROGRAM_ROWS = 96;
inline constexpr uint32_t SAL_IMX568_BIT_DEPTH_ROWS = 17;
const SAL_KitProgram* SAL_IMX568_Program();
// The program's column of a bit depth: (bits - 8) / 2.
[[nodiscard]] inline uint32_t SAL_IMX568_Column(uint32_t bits) { return (bits - 8) / 2; }

// ---- binning and decimation tables ----

// Mono: 1 x 1; 2 x 2 binning; 2 x 2 decimation (pattern 1). Colour: 1 x 1;
// 2 x 2 decimation (pattern 2). Initialize points sensor_mode_table at one
// of them by PixelColorFilter.
inline constexpr uint32_t SAL_IMX568_BIN_DEC_ROWS_MONO = 3;
inline constexpr uint32_t SAL_IMX568_BIN_DEC_ROWS_COLOUR = 2;
extern const BinDecEntry SAL_IMX568_BinDecMono[SAL_IMX568_BIN_DEC_ROWS_MONO];
extern const BinDecEntry SAL_IMX568_BinDecColour[SAL_IMX568_BIN_DEC_ROWS_COLOUR];

// ---- per-line table (spec_contexts.spec_context4) ----

// One 8-byte entry. Entries 0 to 3 are the digital lines (bytes 0 to 2);
// bytes 5 to 7 of the entry indexed by TriggerSource (0 to 4) remember the
// trigger settings last used with that source.
struct SAL_IMX568_LineEntry {
  uint8_t line_mode;
  uint8_t line_source;
  uint8_t line_inverter;
  uint8_t unused3;
  uint8_t unused4;
  uint8_t trigger_activation;
  uint8_t trigger_selector;
  uint8_t trigger_mode;
};
static_assert(sizeof(SAL_IMX568_LineEntry) == 8);

inline constexpr uint32_t SAL_IMX568_LINE_ENTRIES = 5;
inline constexpr uint32_t SAL_IMX568_DIGITAL_LINES = 4;  // entries 0 to 3
inline constexpr uint32_t SAL_IMX568_LINE_TABLE_BYTES =
    SAL_IMX568_LINE_ENTRIES * sizeof(SAL_IMX568_LineEntry);  // 40
// Line 0's source that drives the metadata sampling output.
inline constexpr uint32_t SAL_IMX568_SOURCE_METADATA = 4;

// The table, or null when Initialize has not allocated it (or it is too
// small); entry `index`, or null past the last entry or without a table.
inline SAL_IMX568_LineEntry* SAL_IMX568_LineTable(SAL_Context* ctx) {
  return SAL_IMX_MIPI_LineTable<SAL_IMX568_LineEntry, SAL_IMX568_LINE_ENTRIES>(ctx);
}
inline SAL_IMX568_LineEntry* SAL_IMX568_LineEntryAt(SAL_Context* ctx, uint32_t index) {
  return SAL_IMX_MIPI_LineEntryAt<SAL_IMX568_LineEntry, SAL_IMX568_LINE_ENTRIES>(ctx, index);
}
// A zero-filled table of 40 bytes: the table already there is zeroed again
// and kept, else one is allocated (the camera's close frees it). false when
// the allocation fails (the context is then left without a table).
[[nodiscard]] inline bool SAL_IMX568_ResetLineTable(SAL_Context* ctx) {
  SAL_SpecContext& s = ctx->spec_contexts.spec_context4;
  if (s.ptr == nullptr || s.size < SAL_IMX568_LINE_TABLE_BYTES) {
    std::free(s.ptr);
    s.ptr = std::calloc(1, SAL_IMX568_LINE_TABLE_BYTES);
    s.size = s.ptr != nullptr ? SAL_IMX568_LINE_TABLE_BYTES : 0;
    return s.ptr != nullptr;
  }
  std::memset(s.ptr, 0, s.size);
  return true;
}

// ---- checked steps of the IMX568 sources ----

namespace sal_imx568 {

SAL_KIT_CHECKED_STEPS(SAL_IMX568_FILE);

}  // namespace sal_imx568

// One sensor register through the SetSensorRegister slot, checked (the
// Expected form names function and line).
[[nodiscard]] int32_t SAL_IMX568_WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value,
                               const char* function, int line);
// One sensor register through the GetSensorRegister slot into a cleared
// *value, checked.
[[nodiscard]] int32_t SAL_IMX568_ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value,
                              const char* function, int line);
// A value of `bytes` bytes (1 to 3), low byte first at consecutive
// addresses, each byte masked with the matching byte of `mask`.
[[nodiscard]] int32_t SAL_IMX568_WriteSensorBytes(SAL_Context* ctx, uint32_t address, uint32_t value,
                                    uint32_t bytes, uint32_t mask, const char* function,
                                    int line);

// Bridge requests (DAL WriteData with unit 1), checked: one byte, a u32,
// an f32. An empty WriteData slot -1003.
[[nodiscard]] int32_t SAL_IMX568_BridgeByte(SAL_Context* ctx, uint32_t request, uint8_t value,
                              const char* function, int line);
[[nodiscard]] int32_t SAL_IMX568_BridgeWord(SAL_Context* ctx, uint32_t request, uint32_t value,
                              const char* function, int line);
[[nodiscard]] int32_t SAL_IMX568_BridgeFloat(SAL_Context* ctx, uint32_t request, float value,
                               const char* function, int line);
// A bridge timing parameter: request 106 with the index, then 107 with the
// value.
[[nodiscard]] int32_t SAL_IMX568_SetTimingParameter(SAL_Context* ctx, uint32_t index, uint32_t value,
                                      const char* function, int line);
// The bridge firmware version (request 192, u32), checked.
[[nodiscard]] int32_t SAL_IMX568_ReadFirmwareVersion(SAL_Context* ctx, uint32_t* version, const char* function,
                                       int line);

// The re-apply chain's slots with the stored values.
[[nodiscard]] int32_t SAL_IMX568_ApplyLinePeriod(SAL_Context* ctx, const char* function, int line);
[[nodiscard]] int32_t SAL_IMX568_ApplyExposure(SAL_Context* ctx, const char* function, int line);
// SAL_MIPI_CX3_FindImageResolution with width, height, the leader lines and
// no extra pixels, checked.
[[nodiscard]] int32_t SAL_IMX568_FindResolution(SAL_Context* ctx, uint32_t width, uint32_t height,
                                  const char* function, int line);
