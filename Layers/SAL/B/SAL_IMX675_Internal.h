// What the IMX675 sources share besides the handlers of
// SAL_IMX675_Handlers.h: the source path of the failure forms, the sensor
// registers and bridge requests used by several files, the line clock and
// the bridge timing constants, the per-line table kept in the sensor
// context, the minimum line length look-up and small helpers on the
// feature values (dual-ADC mode, embedded line count).
//
// The camera is a USB camera whose IMX675 sits behind the CX3 bridge; sensor
// registers are 8-bit registers at 16-bit addresses, reached through the
// SetSensorRegister and GetSensorRegister slots (the bridge's I2C path).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_LineTable.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

struct SAL_KitProgram;

// The source path the failure forms quote.
inline constexpr SAL_SensorFile SAL_IMX675_FILE = {"../Layers/SAL/B/SAL_IMX675_Handlers"};

// ---- model ids and colour filters ----

inline constexpr uint32_t SAL_IMX675_MODEL_MONO = 1579;
inline constexpr uint32_t SAL_IMX675_MODEL_COLOUR = 1580;
inline constexpr uint32_t SAL_IMX675_FILTER_MONO = 1;    // PixelColorFilter
inline constexpr uint32_t SAL_IMX675_FILTER_COLOUR = 2;

// ---- the sensor's I2C path (device-access fields set by Initialize) ----

inline constexpr uint32_t SAL_IMX675_I2C_DEVICE = 52;         // 0x34
inline constexpr uint32_t SAL_IMX675_I2C_ADDRESS_WIDTH = 2;   // 16-bit register addresses
inline constexpr uint32_t SAL_IMX675_I2C_DATA_WIDTH = 1;      // one byte per value
inline constexpr uint8_t SAL_IMX675_I2C_BYTE_SWAP = 0;

// ---- bridge requests (device-access unit 1, the request code as address) ----

inline constexpr uint32_t SAL_IMX675_UNIT_BRIDGE = 1;
inline constexpr uint32_t SAL_IMX675_REQ_MIPI_LANES = 80;     // one byte, 21
inline constexpr uint32_t SAL_IMX675_REQ_MIPI_81 = 81;        // one byte, 1
inline constexpr uint32_t SAL_IMX675_REQ_SLAVE_MODE = 82;     // one byte: 1 triggered, 0 free run
inline constexpr uint32_t SAL_IMX675_REQ_MIPI_SETUP = 83;     // one byte: 0 before, 1 after
inline constexpr uint32_t SAL_IMX675_REQ_88 = 88;             // u32, 20000 at start-up
inline constexpr uint32_t SAL_IMX675_REQ_METADATA_PIN = 140;  // u32, 18
inline constexpr uint8_t SAL_IMX675_MIPI_LANES_WORD = 21;
inline constexpr uint32_t SAL_IMX675_REQ_88_VALUE = 20000;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX675_REG_STANDBY = 0x3000;       // 1 standby, 0 operating
inline constexpr uint32_t SAL_IMX675_REG_HOLD = 0x3001;          // register hold
inline constexpr uint32_t SAL_IMX675_REG_MASTER_STOP = 0x3002;   // 0 master timing runs
inline constexpr uint32_t SAL_IMX675_REG_ADBIT = 0x3022;
inline constexpr uint32_t SAL_IMX675_REG_MDBIT = 0x3023;
inline constexpr uint32_t SAL_IMX675_REG_VMAX = 0x3028;          // 3 bytes, 20 bits
inline constexpr uint32_t SAL_IMX675_REG_HMAX = 0x302C;          // 2 bytes
inline constexpr uint32_t SAL_IMX675_REG_SHR = 0x3050;           // 3 bytes, 20 bits
inline constexpr uint32_t SAL_IMX675_REG_GAIN_HIGH = 0x304C;     // + 0x304D
inline constexpr uint32_t SAL_IMX675_REG_GAIN = 0x3070;          // + 0x3071 (bits 8-10)
inline constexpr uint32_t SAL_IMX675_REG_SLAVE = 0x30A6;         // 15 triggered, 0 free run
inline constexpr uint32_t SAL_IMX675_REG_BLACK_LEVEL = 0x30DC;   // + 0x30DD (bits 8-9)
inline constexpr uint32_t SAL_IMX675_REG_PATTERN_ON = 0x30E0;
inline constexpr uint32_t SAL_IMX675_REG_PATTERN = 0x30E2;
inline constexpr uint32_t SAL_IMX675_REG_MIPI_TIMING_A = 0x323E;
inline constexpr uint32_t SAL_IMX675_REG_MIPI_TIMING_B = 0x3240;
inline constexpr uint32_t SAL_IMX675_REG_DEPTH_BLOCK = 0x3C0A;   // six registers, one value
inline constexpr uint32_t SAL_IMX675_DEPTH_BLOCK_COUNT = 6;

// Image area, binning and the output pin.
inline constexpr uint32_t SAL_IMX675_REG_REVERSE_X = 0x3020;     // 1 unmirrored, 0 mirrored
inline constexpr uint32_t SAL_IMX675_REG_REVERSE_Y = 0x3021;
inline constexpr uint32_t SAL_IMX675_REG_BINNING_V = 0x301B;     // 0 binning 1, 1 binning 2
inline constexpr uint32_t SAL_IMX675_REG_H_START = 0x303C;       // bits 0-7, 8-12
inline constexpr uint32_t SAL_IMX675_REG_H_SIZE = 0x303E;        // bits 0-7, 8-12
inline constexpr uint32_t SAL_IMX675_REG_V_START = 0x3044;       // bits 0-7, 8-11
inline constexpr uint32_t SAL_IMX675_REG_V_SIZE = 0x3046;        // bits 0-7, 8-11
inline constexpr uint32_t SAL_IMX675_REG_TOUT_A = 0x30A4;        // 0xBA on, 0xAA off
inline constexpr uint32_t SAL_IMX675_REG_TOUT_B = 0x30AC;        // 1 on, 0 off
inline constexpr uint32_t SAL_IMX675_REG_TOUT_START = 0x30B0;    // 16 bits
inline constexpr uint32_t SAL_IMX675_REG_TOUT_END = 0x30B4;      // 16 bits

// ---- line clock and limits ----

// The line length register counts periods of a 74.25 MHz clock.
inline constexpr float SAL_IMX675_COUNT_US = 0.013468013f;
// SensorLinePeriod at start-up (1100 counts) and its maximum.
inline constexpr float SAL_IMX675_LINE_PERIOD_START_US = 14.814815f;
inline constexpr float SAL_IMX675_LINE_PERIOD_MAX_US = 882.4242f;
inline constexpr uint32_t SAL_IMX675_BLACK_LEVEL_MAX = 1023;
// The 20-bit frame and shutter fields.
inline constexpr uint32_t SAL_IMX675_FRAME_MAX = 0xFFFFF;

// ---- bridge timing ----

inline constexpr uint32_t SAL_IMX675_MIPI_CLOCK_HZ = 297000000;
inline constexpr uint32_t SAL_IMX675_MIPI_LANES = 4;
// Bits per microsecond of the sensor's four MIPI lanes, and the clock of
// the two MIPI timing registers (in kHz).
inline constexpr double SAL_IMX675_MIPI_BITS_PER_US = 2376.0;
inline constexpr double SAL_IMX675_MIPI_TIMING_CLOCK_KHZ = 594000.0;

// ---- feature helpers ----

inline constexpr uint32_t SAL_IMX675_DUAL_ADC_MODE = 2;  // non-combined; other values: off

// Dual-ADC mode 2 is on.
[[nodiscard]] inline bool SAL_IMX675_IsDual(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == SAL_IMX675_DUAL_ADC_MODE;
}

// Lines of embedded data the sensor sends per frame: 20 / BinningVertical
// + 1 (21 at binning 1, 11 at binning 2). A binning of 0 counts as 1.
[[nodiscard]] inline uint32_t SAL_IMX675_EmbeddedLines(const SAL_Context* ctx) {
  const uint32_t bv = ctx->definition.BinningVertical.value;
  return 20 / (bv != 0 ? bv : 1) + 1;
}

// Pixels the sensor sends per line beyond Width (16 in dual-ADC mode 2,
// else 0), as the bridge's back end keeps them; 0 without its device
// record.
[[nodiscard]] inline uint32_t SAL_IMX675_ExtraPixels(SAL_Context* ctx) {
  const USB_CX3_Device* dev = USB_CX3_DeviceOf(ctx->DAL_context);
  return dev != nullptr ? dev->extra_pixels_per_row : 0;
}

// ---- minimum line length ----

// The minimum count of the line length register and the factor that scales
// a count into the line period, for a bit depth, vertical binning and
// dual-ADC mode; minimum_us is factor x the minimum in us (factor x the
// row's constant, single precision).
struct SAL_IMX675_LineTiming {
  uint32_t min_count;
  uint32_t factor;
  float minimum_us;
};
// 0, or -1019 for a bit depth other than 10 and 12 (no message: the caller
// logs it in its own words). A vertical binning of 0 counts as 1.
[[nodiscard]] int32_t SAL_IMX675_LineTimingFor(uint32_t bit_depth, uint32_t binning_vertical, bool dual,
                                 SAL_IMX675_LineTiming* out);

// ---- binning and decimation tables ----

// Two rows each: binning 1 x 1 and 2 x 2, decimation 1 x 1; patterns 1
// (mono) or 2 (colour). Initialize points bin_dec_table at one of them.
inline constexpr uint32_t SAL_IMX675_BIN_DEC_ROWS = 2;
extern const BinDecEntry SAL_IMX675_BinDecMono[SAL_IMX675_BIN_DEC_ROWS];
extern const BinDecEntry SAL_IMX675_BinDecColour[SAL_IMX675_BIN_DEC_ROWS];

// ---- the start-up register program ----

// 134 registers, one key 0 and one value column.
inline constexpr uint32_t SAL_IMX675_PROGRAM_ROWS = 134;
const SAL_KitProgram* SAL_IMX675_StartProgram();

// ---- per-line table (spec_contexts.spec_context4) ----

// One 8-byte entry. Entries 0 to 3 are the digital lines (bytes 1 and 2);
// bytes 5 to 7 of the entry indexed by TriggerSource (0 to 4) remember the
// trigger settings last used with that source.
struct SAL_IMX675_LineEntry {
  uint8_t unused0;
  uint8_t line_mode;
  uint8_t line_source;
  uint8_t unused3;
  uint8_t unused4;
  uint8_t trigger_activation;
  uint8_t trigger_selector;
  uint8_t trigger_mode;
};
static_assert(sizeof(SAL_IMX675_LineEntry) == 8);

inline constexpr uint32_t SAL_IMX675_LINE_ENTRIES = 5;
inline constexpr uint32_t SAL_IMX675_DIGITAL_LINES = 4;  // entries 0 to 3
inline constexpr uint32_t SAL_IMX675_LINE_TABLE_BYTES =
    SAL_IMX675_LINE_ENTRIES * sizeof(SAL_IMX675_LineEntry);  // 40

// Line sources that need the sensor's output pin TOUT: active while the
// first row exposes (17) or while all rows expose at once (18).
inline constexpr uint32_t SAL_IMX675_SOURCE_FIRST_ROW = 17;
inline constexpr uint32_t SAL_IMX675_SOURCE_ALL_ROWS = 18;

// The table, or null when Initialize has not allocated it (or it is too
// small); entry `index`, or null past the last entry or without a table.
inline SAL_IMX675_LineEntry* SAL_IMX675_LineTable(SAL_Context* ctx) {
  return SAL_IMX_MIPI_LineTable<SAL_IMX675_LineEntry, SAL_IMX675_LINE_ENTRIES>(ctx);
}
inline SAL_IMX675_LineEntry* SAL_IMX675_LineEntryAt(SAL_Context* ctx, uint32_t index) {
  return SAL_IMX_MIPI_LineEntryAt<SAL_IMX675_LineEntry, SAL_IMX675_LINE_ENTRIES>(ctx, index);
}
