// What the IMX556 sources share besides the handlers of
// SAL_IMX556_Handlers.h: the source path of the failure forms, the I2C
// path, the bridge requests and the illumination board's transfers, the
// sensor registers, the line clock and timing constants, the data tables
// (readout modes, modulation rows, binning rows, the start-up program), the
// per-phase cache kept in spec_contexts.spec_context3 and the per-line
// table kept in spec_contexts.spec_context4, and the small terms of the
// timing model.
//
// The camera is a USB camera whose IMX556 sits behind the CX3 bridge; sensor
// registers are 8-bit registers at 16-bit addresses, reached through the
// SetSensorRegister and GetSensorRegister slots (the bridge's I2C path).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_LineTable.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

struct SAL_KitProgram;

// The source path the failure forms quote.
inline constexpr SAL_SensorFile SAL_IMX556_FILE = {"../Layers/SAL/B/SAL_IMX556_Handlers"};

// ---- model ids ----

inline constexpr uint32_t SAL_IMX556_MODEL_1591 = 1591;
inline constexpr uint32_t SAL_IMX556_MODEL_1659 = 1659;
inline constexpr uint32_t SAL_IMX556_MODEL_1859 = 1859;

// ---- the sensor's I2C path (device-access fields set by Initialize) ----

inline constexpr uint32_t SAL_IMX556_I2C_DEVICE = 174;        // 0xAE
inline constexpr uint32_t SAL_IMX556_I2C_ADDRESS_WIDTH = 2;   // 16-bit register addresses
inline constexpr uint32_t SAL_IMX556_I2C_DATA_WIDTH = 1;      // one byte per value
inline constexpr uint8_t SAL_IMX556_I2C_BYTE_SWAP = 0;

// ---- bridge requests (device-access unit 1, the request code as address) ----

inline constexpr uint32_t SAL_IMX556_UNIT_BRIDGE = 1;
inline constexpr uint32_t SAL_IMX556_REQ_FRAME_TIME = 88;    // u32 microseconds
inline constexpr uint32_t SAL_IMX556_REQ_PHASES = 114;       // u32 phase count
// Request 88's values: nothing to add, eight phases, and the offset of a
// frame-rate-limit extension.
inline constexpr uint32_t SAL_IMX556_FRAME_TIME_EIGHT_PHASES = 100;
inline constexpr uint32_t SAL_IMX556_FRAME_TIME_EXTENSION = 1000;
// Bit of bridge_feature_flags that makes a failure of request 88 count.
inline constexpr uint32_t SAL_IMX556_FLAG_REPORT_FRAME_TIME = 1u << 0;

// ---- the illumination (VCSEL) board on the camera's I2C bus ----

// Request 180 (I2C write) with value 0x9001: device 0x90, one-byte register
// addresses; the index is the register, two data bytes.
inline constexpr uint32_t SAL_IMX556_VCSEL_REQUEST = 180;
inline constexpr uint16_t SAL_IMX556_VCSEL_VALUE = 0x9001;
inline constexpr uint16_t SAL_IMX556_VCSEL_REG_VOLTAGE = 0x21;  // {code >> 4, (code & 15) << 4}
inline constexpr uint16_t SAL_IMX556_VCSEL_REG_CONFIG = 0xD1;   // {0x01, 0xE7} once at start-up
inline constexpr uint8_t SAL_IMX556_VCSEL_CONFIG_HIGH = 0x01;
inline constexpr uint8_t SAL_IMX556_VCSEL_CONFIG_LOW = 0xE7;
inline constexpr uint32_t SAL_IMX556_VCSEL_LIMIT_MV = 2600;
inline constexpr double SAL_IMX556_VCSEL_FULL_SCALE_MV = 4840.0;  // 256 codes

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX556_REG_HOLD = 0x0102;          // 1 hold, 0 release
inline constexpr uint32_t SAL_IMX556_REG_HMAX_HIGH = 0x0800;     // bits 8-13
inline constexpr uint32_t SAL_IMX556_REG_HMAX_LOW = 0x0801;      // bits 0-7
inline constexpr uint32_t SAL_IMX556_REG_COLUMN_START = 0x0804;  // + 0x0805
inline constexpr uint32_t SAL_IMX556_REG_COLUMNS = 0x0806;       // + 0x0807
inline constexpr uint32_t SAL_IMX556_REG_ROW_START = 0x0808;     // + 0x0809, row pairs
inline constexpr uint32_t SAL_IMX556_REG_ROW_END = 0x080A;       // + 0x080B, row pairs
inline constexpr uint32_t SAL_IMX556_REG_REVERSE_Y = 0x080C;     // 1 unless ReverseY is 1
inline constexpr uint32_t SAL_IMX556_REG_REVERSE_X = 0x080D;     // 1 unless ReverseX is 1
inline constexpr uint32_t SAL_IMX556_REG_CONVERSION_GAIN = 0x080E;  // 1 unless HCG is 1
inline constexpr uint32_t SAL_IMX556_REG_USER_DATA = 0x0824;
inline constexpr uint32_t SAL_IMX556_REG_READOUT_MODE = 0x0828;
inline constexpr uint32_t SAL_IMX556_REG_START = 0x1000;         // 1 before the program
inline constexpr uint32_t SAL_IMX556_REG_STREAMING = 0x1001;     // 1 on, 0 off
inline constexpr uint32_t SAL_IMX556_REG_MOD_A = 0x1049;
inline constexpr uint32_t SAL_IMX556_REG_MOD_B = 0x104B;
inline constexpr uint32_t SAL_IMX556_REG_PATTERN_HIGH = 0x1405;
inline constexpr uint32_t SAL_IMX556_REG_PATTERN_LOW = 0x1406;
inline constexpr uint32_t SAL_IMX556_REG_PATTERN_ON = 0x1407;
inline constexpr uint32_t SAL_IMX556_REG_BINNING_V = 0x14A5;     // 0, 1, 2, 3 for 1, 2, 4, 8
inline constexpr uint32_t SAL_IMX556_REG_TRIGGER_2020 = 0x2020;
inline constexpr uint32_t SAL_IMX556_REG_MICRLNUM = 0x2108;      // 4 bytes, MSB first
inline constexpr uint32_t SAL_IMX556_REG_TRIGGER_2100 = 0x2100;
inline constexpr uint32_t SAL_IMX556_REG_INTEGRATION = 0x2120;   // 4 bytes per phase, MSB first
inline constexpr uint32_t SAL_IMX556_REG_PHASE_ANGLES = 0x21B4;  // phases 1-2 .. 7-8
inline constexpr uint32_t SAL_IMX556_REG_MOD_C = 0x21BE;
inline constexpr uint32_t SAL_IMX556_REG_MOD_D = 0x21BF;
inline constexpr uint32_t SAL_IMX556_REG_SUB_VBLK = 0x21C8;      // one per phase
inline constexpr uint32_t SAL_IMX556_REG_21D4 = 0x21D4;
inline constexpr uint32_t SAL_IMX556_REG_21D5 = 0x21D5;
inline constexpr uint32_t SAL_IMX556_REG_PHASE_COUNT = 0x21E8;
inline constexpr uint32_t SAL_IMX556_REG_TRANSFER_HIGH = 0x2C0C;  // bits 3-10
inline constexpr uint32_t SAL_IMX556_REG_TRANSFER_LOW = 0x2C0D;   // bits 0-2 in bits 5-7
inline constexpr uint32_t SAL_IMX556_REG_TRIGGER_2F05 = 0x2F05;
inline constexpr uint32_t SAL_IMX556_REG_TRIGGER_3071 = 0x3071;
inline constexpr uint32_t SAL_IMX556_REG_MICRO_LINES = 0x4010;
inline constexpr uint32_t SAL_IMX556_REG_ALPHA_HIGH = 0x4015;     // bits 8-15
inline constexpr uint32_t SAL_IMX556_REG_ALPHA_LOW = 0x4016;      // bits 0-7

// The integration registers of phase p (1 to 8): 4 bytes from this address.
[[nodiscard]] constexpr uint32_t SAL_IMX556_IntegrationRegister(uint32_t phase) {
  return SAL_IMX556_REG_INTEGRATION + 4 * (phase - 1);
}
// The angle register of phase p and the shift of its 3-bit code.
[[nodiscard]] constexpr uint32_t SAL_IMX556_AngleRegister(uint32_t phase) {
  return SAL_IMX556_REG_PHASE_ANGLES + (phase - 1) / 2;
}
[[nodiscard]] constexpr uint32_t SAL_IMX556_AngleShift(uint32_t phase) { return (phase % 2 == 1) ? 0 : 4; }

// ---- phases ----

inline constexpr uint32_t SAL_IMX556_MAX_PHASES = 8;
inline constexpr float SAL_IMX556_ANGLE_STEP_DEG = 45.0f;

// ---- line clock and the timing model ----

// 120 counts per microsecond; one count in microseconds (single precision).
inline constexpr float SAL_IMX556_COUNT_US = 0.008333334f;
inline constexpr float SAL_IMX556_COUNTS_PER_US = 120.0f;
// HMAX counts per microsecond of line period.
inline constexpr uint32_t SAL_IMX556_HMAX_PER_US = 240;
// The alpha constant: 6500 in readout mode 4 with horizontal binning 1.
inline constexpr uint32_t SAL_IMX556_ALPHA_WIDE = 6500;
inline constexpr uint32_t SAL_IMX556_ALPHA = 6246;
// The smallest HMAX candidate with the wide alpha, and otherwise.
inline constexpr uint32_t SAL_IMX556_MIN_HMAX_WIDE = 1300;
inline constexpr uint32_t SAL_IMX556_MIN_HMAX = 694;
inline constexpr uint32_t SAL_IMX556_HMAX_DIVISORS = 10;  // alpha / 10 .. alpha / 1
inline constexpr uint64_t SAL_IMX556_BANDWIDTH_CAP = 200000000;
inline constexpr float SAL_IMX556_FPS_CEILING = 400.0f;  // phase images per second
// At most this many phase images per second in frame-rate-limit mode.
inline constexpr float SAL_IMX556_PHASE_IMAGES_PER_S = 240.0f;
// SubVblk with one phase and with more.
inline constexpr uint32_t SAL_IMX556_SUB_VBLK_SINGLE = 7;
inline constexpr uint32_t SAL_IMX556_SUB_VBLK = 14;
// Line units of every phase besides its rows, AlphaLines and SubVblk.
inline constexpr uint32_t SAL_IMX556_PHASE_EXTRA_LINES = 7;
// MicroLines: 503 us in line units, plus 8.
inline constexpr double SAL_IMX556_MICRO_US = 503.0;
inline constexpr double SAL_IMX556_MICRO_EXTRA = 8.0;
// An exposure never exceeds this share of the one-phase frame period.
inline constexpr float SAL_IMX556_EXPOSURE_SHARE = 0.4f;
// Line periods above max + this are refused.
inline constexpr float SAL_IMX556_LINE_PERIOD_SLACK_US = 1.0f;

// HMAX of a line period: trunc((lp + lp) x 120 + 0.5), the product in
// single precision, the 0.5 added in double precision.
[[nodiscard]] inline uint32_t SAL_IMX556_HmaxOf(float line_period_us) {
  const float product = (line_period_us + line_period_us) * SAL_IMX556_COUNTS_PER_US;
  return static_cast<uint32_t>(static_cast<double>(product) + 0.5);
}
// One line unit (two line periods) of an HMAX in microseconds (single).
inline float SAL_IMX556_LineUnitUs(uint32_t hmax) {
  return static_cast<float>(hmax) * SAL_IMX556_COUNT_US;
}
// AlphaLines: trunc(alpha / hmax + 0.99), the quotient in single
// precision. 0 for an HMAX of 0.
[[nodiscard]] inline uint32_t SAL_IMX556_AlphaLines(uint32_t alpha, uint32_t hmax) {
  if (hmax == 0) return 0;
  const float q = static_cast<float>(alpha) / static_cast<float>(hmax);
  return static_cast<uint32_t>(static_cast<double>(q) + 0.99);
}
// MicroLines: trunc(503 / unit + 8 + 0.99), in double precision after the
// single-precision unit. 0 for an HMAX of 0.
[[nodiscard]] inline uint32_t SAL_IMX556_MicroLines(uint32_t hmax) {
  if (hmax == 0) return 0;
  const double unit = static_cast<double>(SAL_IMX556_LineUnitUs(hmax));
  return static_cast<uint32_t>(SAL_IMX556_MICRO_US / unit + SAL_IMX556_MICRO_EXTRA + 0.99);
}

// ---- bridge timing ----

inline constexpr uint32_t SAL_IMX556_MIPI_CLOCK = 480000;
inline constexpr uint32_t SAL_IMX556_MIPI_LANES = 4;
inline constexpr float SAL_IMX556_MIPI_BITS_PER_US = 2390.4f;
inline constexpr float SAL_IMX556_MIPI_TIMING_FIRST = 63.0f;
inline constexpr float SAL_IMX556_MIPI_TIMING_SECOND = 110.0f;
// Extra lines per frame the bridge carries (the two embedded lines).
inline constexpr uint32_t SAL_IMX556_EMBEDDED_LINES = 2;

// ---- readout modes ----

inline constexpr uint32_t SAL_IMX556_READOUT_A_ONLY = 0;
inline constexpr uint32_t SAL_IMX556_READOUT_B_ONLY = 1;
inline constexpr uint32_t SAL_IMX556_READOUT_A_MINUS_B = 2;
inline constexpr uint32_t SAL_IMX556_READOUT_A_PLUS_B = 3;
inline constexpr uint32_t SAL_IMX556_READOUT_A_AND_B = 4;  // two values per pixel

struct SAL_IMX556_ReadoutModeRow {
  uint32_t mode;
  uint32_t register_code;     // 0x0828
  uint32_t pixel_format;      // pixel format id
  uint32_t transport_values;  // TransportValuesPerPixel
};
inline constexpr uint32_t SAL_IMX556_READOUT_MODES = 5;
extern const SAL_IMX556_ReadoutModeRow SAL_IMX556_ReadoutModes[SAL_IMX556_READOUT_MODES];
// The row of a readout mode, or null above mode 4.
const SAL_IMX556_ReadoutModeRow* SAL_IMX556_ReadoutModeFor(uint32_t mode);

// Frame-rate-limit timing mode (AcquisitionTimingMode).
inline constexpr uint32_t SAL_IMX556_TIMING_FREE_RUN = 0;
inline constexpr uint32_t SAL_IMX556_TIMING_FRAME_RATE_LIMIT = 2;

// ---- modulation table ----

// One row per whole frequency from 100 down to 4 MHz: the values of
// 0x1049 (A), 0x104B (B), 0x21BE (C), 0x21BF (D) and the minimum
// integration count M.
struct SAL_IMX556_ModulationRow {
  uint32_t mhz;
  uint8_t a;
  uint8_t b;
  uint8_t c;
  uint8_t d;
  uint32_t min_count;
};
inline constexpr uint32_t SAL_IMX556_MODULATION_ROWS = 97;
extern const SAL_IMX556_ModulationRow IMX556_ModulationTable[SAL_IMX556_MODULATION_ROWS];
// The row of a whole frequency in MHz, or null without one.
const SAL_IMX556_ModulationRow* SAL_IMX556_ModulationRowFor(uint32_t mhz);

// ---- binning rows (bin_dec_table) ----

inline constexpr uint32_t SAL_IMX556_BIN_DEC_ROWS = 3;
extern const BinDecEntry SAL_IMX556_BinDec[SAL_IMX556_BIN_DEC_ROWS];

// ---- the start-up register program ----

// 334 registers, key 0 (the skip word of every row), one value column.
inline constexpr uint32_t SAL_IMX556_PROGRAM_ROWS = 334;
const SAL_KitProgram* SAL_IMX556_InitProgram();

// ---- a zeroed block of spec_contexts ----

// Points the block at `bytes` zeroed bytes: the block it holds is reused
// (zeroed again) when large enough, else replaced by a new allocation.
// false when the allocation fails (the block is then empty); the caller
// logs its own message.
[[nodiscard]] inline bool SAL_IMX556_ZeroedBlock(SAL_SpecContext& block, uint32_t bytes) {
  if (block.ptr != nullptr && block.size >= bytes) {
    std::memset(block.ptr, 0, bytes);
  } else {
    std::free(block.ptr);
    block = {std::calloc(1, bytes), 0};
    if (block.ptr == nullptr) return false;
  }
  block.size = bytes;
  return true;
}

// ---- per-phase cache (spec_contexts.spec_context3) ----

// One 12-byte entry; entry p - 1 belongs to phase p.
struct SAL_IMX556_PhaseEntry {
  float angle;          // degrees, last written or read
  uint8_t angle_valid;  // 1 once angle holds a value
  float exposure_us;    // integration count / 120, uncapped
};
static_assert(sizeof(SAL_IMX556_PhaseEntry) == 12);
static_assert(offsetof(SAL_IMX556_PhaseEntry, angle_valid) == 4);
static_assert(offsetof(SAL_IMX556_PhaseEntry, exposure_us) == 8);

inline constexpr uint32_t SAL_IMX556_PHASE_ENTRIES = 9;
inline constexpr uint32_t SAL_IMX556_PHASE_CACHE_BYTES =
    SAL_IMX556_PHASE_ENTRIES * sizeof(SAL_IMX556_PhaseEntry);  // 108
static_assert(SAL_IMX556_PHASE_CACHE_BYTES == 108);

// Entry `index` (phase - 1), or null without a cache (or one too small) or
// past the last entry.
inline SAL_IMX556_PhaseEntry* SAL_IMX556_PhaseEntryAt(SAL_Context* ctx, uint32_t index) {
  SAL_SpecContext& s = ctx->spec_contexts.spec_context3;
  if (s.ptr == nullptr || s.size < SAL_IMX556_PHASE_CACHE_BYTES ||
      index >= SAL_IMX556_PHASE_ENTRIES) {
    return nullptr;
  }
  return &static_cast<SAL_IMX556_PhaseEntry*>(s.ptr)[index];
}
// The cached exposure of entry `index`; 0 without one.
inline float SAL_IMX556_CachedExposure(SAL_Context* ctx, uint32_t index) {
  const SAL_IMX556_PhaseEntry* e = SAL_IMX556_PhaseEntryAt(ctx, index);
  return e != nullptr ? e->exposure_us : 0.0f;
}

// ---- per-line table (spec_contexts.spec_context4) ----

// One 8-byte entry. Entries 0 to 7 are the digital lines (bytes 1 and 2);
// bytes 5 to 7 of the entry indexed by TriggerSource remember the trigger
// settings last used with that source.
struct SAL_IMX556_LineEntry {
  uint8_t unused0;
  uint8_t line_mode;
  uint8_t line_source;
  uint8_t unused3;
  uint8_t unused4;
  uint8_t trigger_activation;
  uint8_t trigger_selector;
  uint8_t trigger_mode;
};
static_assert(sizeof(SAL_IMX556_LineEntry) == 8);

inline constexpr uint32_t SAL_IMX556_LINE_ENTRIES = 9;
inline constexpr uint32_t SAL_IMX556_DIGITAL_LINES = 8;  // entries 0 to 7
inline constexpr uint32_t SAL_IMX556_LINE_TABLE_BYTES =
    SAL_IMX556_LINE_ENTRIES * sizeof(SAL_IMX556_LineEntry);  // 72
static_assert(SAL_IMX556_LINE_TABLE_BYTES == 72);

// The table, or null when Initialize has not allocated it; entry `index`,
// or null past the last entry (callers answer -1009) or without a table.
inline SAL_IMX556_LineEntry* SAL_IMX556_LineTable(SAL_Context* ctx) {
  return SAL_IMX_MIPI_LineTable<SAL_IMX556_LineEntry, SAL_IMX556_LINE_ENTRIES>(ctx);
}
inline SAL_IMX556_LineEntry* SAL_IMX556_LineEntryAt(SAL_Context* ctx, uint32_t index) {
  return SAL_IMX_MIPI_LineEntryAt<SAL_IMX556_LineEntry, SAL_IMX556_LINE_ENTRIES>(ctx, index);
}

// ---- bridge access shared by the sources ----

// One bridge request of a u32 (DAL SetReg, unit 1). -1003 without SetReg.
// Logs nothing; the caller checks the code in its own name.
[[nodiscard]] int32_t SAL_IMX556_BridgeWord(SAL_Context* ctx, uint32_t request, uint32_t value);
