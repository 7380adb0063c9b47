// IMX927 sensor file: the register program, the HMAX, VMAX and GMRWT
// tables, readout modes (image area, binning, decimation), the window
// height and start row, bit depth and the sensor test pattern.
//
// The tables are data: sal_imx927_registers.csv (the register program,
// generated into sal_imx927_tables.gen.h), sal_imx927_timing.def (timing
// tables and the binning and decimation rows) and sal_imx927_power.def
// (power-stage tables of enable and disable).
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_PowerStageRows.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx927_tables.gen.h"
#include "platform/kv_log.h"

using sal_imx927::ApplyExposure;
using sal_imx927::ApplyLinePeriod;
using sal_imx927::CallSlot;
using sal_imx927::CheckSettable;
using sal_imx927::Expect;
using sal_imx927::ReadSensor;
using sal_imx927::WriteCamera;
using sal_imx927::WriteSensor;

// ---- data ----

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX927_FILE;

// Tag that says which power sequence a record belongs to. The records of the three sequences share
// one .def file, and the tag lets them be separated again at compile time.
enum class PowerTable { A, B, Off };
using PowerRow = SAL_PowerStageRow<PowerTable>;
// Each record expands to its tag followed by the step itself. The order of records in the .def is
// the order in this array, so steps of one sequence have to be listed there in the order they are
// meant to run.
constexpr PowerRow kPowerRows[] = {
#define SAL_IMX927_POWER_STEP(table, select, addr, channel, calculator, volts, ldac, enable, \
                              wait)                                                         \
  {PowerTable::table, {select, addr, channel, calculator, volts, ldac, enable, wait}},
#include "Layers/SAL/B/sal_imx927_power.def"
#undef SAL_IMX927_POWER_STEP
};
static_assert(std::size(kPowerRows) == 13, "sal_imx927_power.def holds 5 + 7 + 1 records");

// A timing row: the sensor type and lanes it serves, its class and bit
// depth, and the values of the two link variants.
struct TimingRow {
  // The first four fields are the search key used by LookUp and have to match exactly; there is no
  // nearest row or default for a depth or lane count that is not listed.
  uint32_t sensor_type;
  uint32_t lanes;
  uint32_t row_class;
  uint32_t bit_depth;
  uint32_t value[2];  // variant 0, variant 2
};

// The timing .def is included once for each table with only that table's row macro defined here,
// so the rows of the other tables have to drop out inside the .def. The macro's argument order
// must match the field order of TimingRow, since the initialiser is positional.
constexpr TimingRow kHmaxRows[] = {
#define IMX927_HMAX_ROW(type, lanes, line_class, depth, hmax0, hmax2) \
  {type, lanes, line_class, depth, {hmax0, hmax2}},
#include "Layers/SAL/B/sal_imx927_timing.def"
};
constexpr TimingRow kVmaxRows[] = {
#define IMX927_VMAX_ROW(type, lanes, vmax_class, depth, vmax0, vmax2) \
  {type, lanes, vmax_class, depth, {vmax0, vmax2}},
#include "Layers/SAL/B/sal_imx927_timing.def"
};

// Here the link variant is part of the key, not a column as in TimingRow. A variant without rows
// therefore finds nothing, while the HMAX and VMAX lookup treats every variant other than 2 as
// column 0.
struct GmrwtRow {
  uint32_t variant;
  uint32_t sensor_type;
  uint32_t lanes;
  uint32_t row_class;
  uint32_t bit_depth;
  uint32_t gmrwt;
  uint32_t gmtwt;
  uint32_t gsdly;
};
constexpr GmrwtRow kGmrwtRows[] = {
#define IMX927_GMRWT_ROW(variant, type, lanes, gmrwt_class, depth, gmrwt, gmtwt, gsdly) \
  {variant, type, lanes, gmrwt_class, depth, gmrwt, gmtwt, gsdly},
#include "Layers/SAL/B/sal_imx927_timing.def"
};
// Pins the number of rows taken from the .def. Adding or removing a timing row stops the build
// until the count here is changed too, which also catches a row that was written under the wrong
// macro name.
static_assert(std::size(kHmaxRows) == 9 && std::size(kVmaxRows) == 15 &&
              std::size(kGmrwtRows) == 18);

}  // namespace

// The three step arrays are cut out of kPowerRows by tag at compile time. Their lengths are fixed
// by the declared record counts, so a new step in the .def needs the matching count changed along
// with the assertion above.
const std::array<PowerStageStep, SAL_IMX927_POWER_A_RECORDS> SAL_IMX927_PowerStagesA =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::A>();
const std::array<PowerStageStep, SAL_IMX927_POWER_B_RECORDS> SAL_IMX927_PowerStagesB =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::B>();
const std::array<PowerStageStep, 1> SAL_IMX927_PowerOff =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::Off>();

const BinDecEntry SAL_IMX927_BinDec[SAL_IMX927_BIN_DEC_ROWS] = {
#define IMX927_BIN_DEC_ROW(bv, bh, bpattern, dv, dh, dpattern) {bv, bh, bpattern, dv, dh, dpattern},
#include "Layers/SAL/B/sal_imx927_timing.def"
};

const SAL_KitProgram* SAL_IMX927_Program() { return &IMX927_RegisterTable; }

namespace {

// ---- fixed write lists ----

struct SensorWrite {
  uint16_t address;
  uint8_t value;
};

// After the program: shutter 32, VMAX 5260, HMAX 253, the output control
// block and 0x041C.
constexpr SensorWrite kStartWrites[] = {
    {0x0440, 0x20}, {0x0441, 0x00}, {0x0442, 0x00}, {0x02D4, 0x8C}, {0x02D5, 0x14},
    {0x02D6, 0x00}, {0x02D8, 0xFD}, {0x02D9, 0x00}, {0x0210, 0x1F}, {0x0211, 0xAC},
    {0x0212, 0xE5}, {0x0213, 0x01}, {0x0214, 0x14}, {0x0215, 0x44}, {0x0216, 0x02},
    {0x041C, 0x20},
};

// The link block: the value for link variant 0 and for variant 2.
struct LinkWrite {
  uint16_t address;
  uint8_t value[2];
};
// One table serves both link variants: WriteList picks a single column for the whole run, so the
// two settings are never mixed. For 0x0427, for example, variant 0 sends 0x90 and variant 2 sends
// 0x80. Entries with equal values stay listed so that both variants write the same registers in
// the same order.
constexpr LinkWrite kLinkWrites[] = {
    {0x0427, {0x90, 0x80}}, {0x0428, {0x20, 0x20}}, {0x0431, {0x02, 0x42}},
    {0x0433, {0x59, 0x08}}, {0x0C53, {0x12, 0x00}}, {0x0C6F, {0x00, 0x03}},
    {0x0CA1, {0x00, 0x03}}, {0x0E70, {0x01, 0x00}}, {0x0E72, {0x01, 0x00}},
    {0x0E74, {0x00, 0xF0}}, {0x0E75, {0x04, 0x83}}, {0x0E76, {0xE0, 0xDF}},
    {0x0E78, {0x00, 0xC0}}, {0x0E79, {0xE1, 0xE0}},
};

// The readout writes after the link block; the variant-dependent ones
// (0x02DC, 0x0B26, 0x0B3E) carry both values.
constexpr LinkWrite kReadoutWrites[] = {
    {0x0400, {0x15, 0x15}}, {0x0630, {0x01, 0x01}}, {0x0636, {0x10, 0x10}},
    {0x0702, {0x00, 0x00}}, {0x0480, {0x00, 0x00}}, {0x0600, {0x00, 0x00}},
    {0x02E4, {0x04, 0x04}}, {0x02E8, {0x02, 0x02}}, {0x02E9, {0x40, 0x40}},
    {0x02EA, {0x0C, 0x0C}}, {0x02DC, {0x02, 0x00}}, {0x0B04, {0x00, 0x00}},
    {0x0C00, {0xC0, 0xC0}}, {0x0B2A, {0x24, 0x24}}, {0x0B2B, {0x24, 0x24}},
    {0x0B26, {44, 44 << 2}}, {0x0B3E, {44, 44 << 2}},
};

// ---- helpers ----

// The column of the timing tables and link writes: 1 for variant 2, else 0.
[[nodiscard]] uint32_t VariantColumn(const SAL_Context* ctx) {
  // Every variant other than 2 falls into column 0, so no value can index past the two-element
  // arrays.
  return ctx->sensor_interface_variant == SAL_IMX927_VARIANT_2 ? 1 : 0;
}

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

// The last timing row of the camera's sensor type, lanes, the class and the
// current bit depth; false when none matches.
template <size_t N>
[[nodiscard]] bool LookUp(const SAL_Context* ctx, const TimingRow (&rows)[N], uint32_t row_class,
            uint32_t* value) {
  // The key is built from the live context: sensor type from the DAL, lanes and bit depth from the
  // camera definition. The result thus depends on the definition already holding the new bit depth
  // when a mode change asks for timing.
  const uint32_t type = SensorType(ctx);
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t index = 0;
  // The miss carries no message, unlike the one in SAL_IMX927_GetGMRWT_Values, because a mode
  // without a row is an accepted answer for HMAX and VMAX.
  const SAL_KitNoMatch none = {GC_ERR_NOT_IMPLEMENTED, 0, nullptr, KV_DL_TRACE};
  const int32_t r = SAL_Kit_FindRow(
      rows, static_cast<uint32_t>(N), SAL_KIT_LAST_MATCH,
      [&](const TimingRow& row) {
        return row.sensor_type == type && row.lanes == d.SensorOutputChannelCount.value &&
               row.row_class == row_class && row.bit_depth == d.SensorBitDepth.value;
      },
      none, &index);
  // On a miss *value is left as the caller set it, which is why the callers store 0 before they
  // look up.
  if (r != GC_ERR_SUCCESS) return false;
  *value = rows[index].value[VariantColumn(ctx)];
  return true;
}

[[nodiscard]] int32_t WriteList(SAL_Context* ctx, const SensorWrite* writes, size_t count, const char* fn,
                  int line) {
  // The writes go out in array order and stop at the first failure. Registers written before the
  // failure keep their new values; nothing is rolled back, so a caller that gets an error has a
  // partly written list on the sensor.
  for (size_t i = 0; i < count; ++i) {
    const int32_t r = WriteSensor(ctx, writes[i].address, writes[i].value, fn, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t WriteList(SAL_Context* ctx, const LinkWrite* writes, size_t count, const char* fn,
                  int line) {
  // The column is read once before the loop, so the whole block is written for one variant.
  const uint32_t column = VariantColumn(ctx);
  for (size_t i = 0; i < count; ++i) {
    const int32_t r = WriteSensor(ctx, writes[i].address, writes[i].value[column], fn, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// A sensor register: (value & ~mask) | bits, read then written.
[[nodiscard]] int32_t ModifySensor(SAL_Context* ctx, uint32_t address, uint32_t mask, uint32_t bits,
                     const char* fn, int line) {
  // Used for registers shared by several settings. The readout register holds both the drive bit
  // set by SAL_IMX927_UpdateSensorMode and the depth bits set by SAL_IMX927_SetSensorBitDepth, and
  // a plain write of one would wipe the other. Bits outside the mask are dropped, so a value that
  // is too large cannot spill into neighbouring fields.
  uint32_t value = 0;
  const int32_t r = ReadSensor(ctx, address, &value, fn, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, address, (value & ~mask) | (bits & mask), fn, line);
}

// A command slot (UpdateSensorMode), checked; an empty slot -1003.
[[nodiscard]] int32_t RunCommand(SAL_CommandFn slot, SAL_Context* ctx, const char* fn, int line) {
  return Expect(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, fn, line);
}

// The regions this sensor uses (of the context's SAL_REGION_COUNT).
constexpr size_t kSensorRegions = 8;
// Guards the loop in SAL_IMX927_UpdateSensorMode that resets the regions, which would otherwise
// run past the context's array if the common count were made smaller.
static_assert(kSensorRegions <= SAL_REGION_COUNT);

// Binning and decimation count alike here, and only a factor of exactly 2 is a reduction. The
// image area sizes, the masked rows of SAL_IMX927_SetHeight and the cropper word all rest on this
// test, so a new factor would have to be added here as well as in ApplyFactor.
[[nodiscard]] bool VerticalReduced(const SAL_CameraDefinition& d) {
  return d.BinningVertical.value == 2 || d.DecimationVertical.value == 2;
}
[[nodiscard]] bool HorizontalReduced(const SAL_CameraDefinition& d) {
  return d.BinningHorizontal.value == 2 || d.DecimationHorizontal.value == 2;
}

}  // namespace

// ---- timing tables ----

int32_t SAL_IMX927_GetHMAX(SAL_Context* ctx, uint32_t* hmax) {
  static constexpr const char* kFn = "SAL_IMX927_GetHMAX";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (hmax == nullptr) return SAL_Kit_ArgumentZero(kFile, "hmax", kFn, __LINE__);
  *hmax = 0;
  // No timing row leaves the 0 stored above, which is the answer for a mode without a row.
  (void)LookUp(ctx, kHmaxRows, SAL_IMX927_LineClass(ctx), hmax);
  // Success does not mean that a row was found: a mode without one also returns success, with HMAX
  // 0. A caller that divides by the value has to test it first.
  return GC_ERR_SUCCESS;
}

// Works like SAL_IMX927_GetHMAX, but with its own row class: the VMAX rows are grouped by
// SAL_IMX927_VmaxClass, not by the line class, so the two tables can split the readout modes
// differently.
int32_t SAL_IMX927_GetVMAX(SAL_Context* ctx, uint32_t* vmax) {
  static constexpr const char* kFn = "SAL_IMX927_GetVMAX";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (vmax == nullptr) return SAL_Kit_ArgumentZero(kFile, "vmax", kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_GetVMAX\n");
  *vmax = 0;
  // No timing row leaves the 0 stored above, which is the answer for a mode without a row.
  (void)LookUp(ctx, kVmaxRows, SAL_IMX927_VmaxClass(ctx), vmax);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX927_GetGMRWT_Values(SAL_Context* ctx, uint32_t* gmrwt_value,
                                   uint32_t* gmtwt_value, uint32_t* gsdly_value) {
  static constexpr const char* kFn = "SAL_IMX927_GetGMRWT_Values";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (gmrwt_value == nullptr) return SAL_Kit_ArgumentZero(kFile, "gmrwt_value", kFn, __LINE__);
  if (gmtwt_value == nullptr) return SAL_Kit_ArgumentZero(kFile, "gmtwt_value", kFn, __LINE__);
  if (gsdly_value == nullptr) return SAL_Kit_ArgumentZero(kFile, "gsdly_value", kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_GetGMRWT_Values\n");
  const uint32_t type = SensorType(ctx);
  const uint32_t row_class = SAL_IMX927_GmrwtClass(ctx);
  const SAL_CameraDefinition& d = ctx->definition;
  // A missing row is an error here, logged as fatal, because there is no neutral global-shutter
  // timing to fall back to. The three outputs are written only after a match and keep the caller's
  // values otherwise.
  const SAL_KitNoMatch none = {GC_ERR_NOT_IMPLEMENTED, 0,
                               "SAL_IMX927_GetGMRWT_Values: Error - values not found\n",
                               KV_DL_FATAL};
  uint32_t index = 0;
  const int32_t r = SAL_Kit_FindRow(
      kGmrwtRows, static_cast<uint32_t>(std::size(kGmrwtRows)), SAL_KIT_LAST_MATCH,
      [&](const GmrwtRow& row) {
        return row.variant == ctx->sensor_interface_variant && row.sensor_type == type &&
               row.lanes == d.SensorOutputChannelCount.value && row.row_class == row_class &&
               row.bit_depth == d.SensorBitDepth.value;
      },
      none, &index);
  if (r != GC_ERR_SUCCESS) return r;
  *gmrwt_value = kGmrwtRows[index].gmrwt;
  *gmtwt_value = kGmrwtRows[index].gmtwt;
  *gsdly_value = kGmrwtRows[index].gsdly;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX927_UpdateGMRWT_Values(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX927_UpdateGMRWT_Values";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_UpdateGMRWT_Values\n");
  uint32_t gmrwt = 0;
  uint32_t gmtwt = 0;
  uint32_t gsdly = 0;
  int32_t r = Expect(SAL_IMX927_GetGMRWT_Values(ctx, &gmrwt, &gmtwt, &gsdly), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // GMRWT and GMTWT are two 12-bit values packed into three bytes, with the middle byte shared.
  // For gmrwt 0x123 and gmtwt 0x456 the bytes are 0x23, 0x61 and 0x45. The middle byte carries the
  // low nibble of gmtwt on top and the high nibble of gmrwt below, so both values have to be
  // written together. GSDLY has a single byte.
  const SensorWrite writes[] = {
      {static_cast<uint16_t>(SAL_IMX927_GMRWT), static_cast<uint8_t>(gmrwt & 0xFF)},
      {static_cast<uint16_t>(SAL_IMX927_GMRWT + 1),
       static_cast<uint8_t>((gmtwt & 0x0F) << 4 | (gmrwt >> 8 & 0x0F))},
      {static_cast<uint16_t>(SAL_IMX927_GMRWT + 2), static_cast<uint8_t>(gmtwt >> 4 & 0xFF)},
      {static_cast<uint16_t>(SAL_IMX927_GSDLY), static_cast<uint8_t>(gsdly & 0xFF)},
  };
  r = WriteList(ctx, writes, std::size(writes), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // The camera side gets the sum of both values in bits 8 to 15, cut to 8 bits: 20 and 30 give 50,
  // so 0x3200. This keeps the camera's read timing in step with what was just written to the
  // sensor, and is why it is sent after the sensor writes succeed.
  uint32_t timing = ((gmrwt + gmtwt) & 0xFF) << 8;
  // Bit 16 follows the horizontal mode: set for horizontal binning, and for horizontal decimation
  // only with pattern 1. The vertical factors do not matter here.
  if (d.BinningHorizontal.value == 2 ||
      (d.DecimationHorizontal.value == 2 && d.DecimationHorizontalPattern.value == 1)) {
    timing |= 1u << 16;
  }
  return WriteCamera(ctx, SAL_IMX927_REG_READ_TIMING, timing, kFn, __LINE__);
}

// ---- register program ----

int32_t SAL_IMX927_InitRegisters(SAL_Context* ctx, uint32_t group, uint32_t column) {
  static constexpr const char* kFn = "SAL_IMX927_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_InitRegisters\n");
  // The group selects a part of the register program and the column selects the value set within
  // it, so one table covers both start-up and a later change of bit depth.
  return Expect(SAL_Kit_RunProgram(ctx, SAL_IMX927_Program(), group, column), kFn, __LINE__);
}

int32_t SAL_IMX927_InitSensorRegisters(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX927_InitSensorRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_InitSensorRegisters\n");
  // The order matters: the start group comes first, then the 12-bit depth group, then the fixed
  // lists, whose entries replace whatever the program left in the same registers. The first
  // failure skips everything after it.
  int32_t r = Expect(SAL_IMX927_InitRegisters(ctx, SAL_IMX927_GROUP_START, SAL_IMX927_COLUMN_12),
                     kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX927_InitRegisters(ctx, SAL_IMX927_GROUP_BIT_DEPTH, SAL_IMX927_COLUMN_12),
               kFn, __LINE__);
  }
  if (r == GC_ERR_SUCCESS) r = WriteList(ctx, kStartWrites, std::size(kStartWrites), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = WriteList(ctx, kLinkWrites, std::size(kLinkWrites), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = WriteList(ctx, kReadoutWrites, std::size(kReadoutWrites), kFn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Applied last because the start list has just written fixed HMAX and VMAX values; the line
  // period of the camera has to go on after them or it would be overwritten.
  return ApplyLinePeriod(ctx, kFn, __LINE__);
}

// ---- readout mode ----

namespace {

// Halves a dimension for a factor of 2; false for a factor other than 1
// and 2 (the message logged).
[[nodiscard]] bool ApplyFactor(uint32_t factor, uint32_t* dimension, uint32_t* line, const char* message) {
  // A factor of 1 leaves both sizes alone. A 0, or any factor above 2, is refused before anything
  // is divided.
  if (factor == 1) return true;
  if (factor != 2) {
    KV_LOG(KV_DL_FATAL, "%s", message);
    return false;
  }
  *dimension /= 2;
  if (line != nullptr) *line /= 2;
  return true;
}

// Readout drive values F (0x0400 bit 2) and G of the binning and decimation.
void DriveValues(const SAL_CameraDefinition& d, uint32_t* f, uint32_t* g) {
  // The cases are tested in order, so binning wins: decimation is looked at only when neither
  // direction is binned. Binning in both directions gives g 6, which SAL_IMX927_UpdateSensorMode
  // turns into 2 * 6 + 1 = 13 and 4 * 6 + 3 = 27. Full readout gives g 12, so 25 and 51, and is
  // the one case where the colour filter decides f.
  const bool bh = d.BinningHorizontal.value == 2;
  const bool bv = d.BinningVertical.value == 2;
  if (bh && bv) {
    *f = 1;
    *g = 6;
  } else if (bh || bv) {
    *f = 1;
    *g = 8;
  } else if (d.DecimationHorizontal.value == 1 && d.DecimationVertical.value == 1) {
    *f = d.PixelColorFilter.value == 1 ? 1 : 0;
    *g = 12;
  } else if (d.DecimationHorizontal.value == 2 && d.DecimationHorizontalPattern.value == 1) {
    *f = 1;
    *g = 6;
  } else {
    *f = 0;
    *g = 8;
  }
}

// The SLVS-EC cropper word of camera register 94.
[[nodiscard]] uint32_t CropperWord(const SAL_CameraDefinition& d) {
  uint32_t e = 0;
  uint32_t s = 0;
  uint32_t b = 0;
  // Image area 1 without horizontal reduction leaves e, s and b at 0, so only the fixed bit and
  // the width remain. In the other areas the value 96 in s is halved to 48 when the rows are
  // reduced.
  if (d.ImageArea.value == 1) {
    if (HorizontalReduced(d)) {
      s = 22;
      b = 4;
      e = 1;
    }
  } else {
    b = HorizontalReduced(d) ? 4 : 8;
    s = 96 / (VerticalReduced(d) ? 2 : 1);
    e = 1;
  }
  // The width goes in units of 32 pixels and is the reduced WidthMax, so this has to be called
  // after the reduction. For an unreduced area other than 1, 10240 >> 5 is 320, and with e 1, s 96
  // and b 8 the word is 0x36040140. Image area 1 at full size, 10272 pixels wide, gives
  // 0x10000141.
  return 0x10000000u | e << 29 | s << 20 | b << 15 | (d.WidthMax.value >> 5 & 0xFFF);
}

}  // namespace

int32_t SAL_IMX927_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX927_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_UpdateSensorMode\n");
  SAL_CameraDefinition& d = ctx->definition;

  // 1, 2: line width and sensor size of the image area.
  uint32_t line = 10272;
  ctx->slvs_ec_line_length = line;
  uint32_t width = 10240;
  uint32_t height = 10240;
  // Image area 1 is larger than the other areas, and a little smaller again when reduced.
  // Unreduced it is 10272 x 10368. Reduced both ways it starts from 10240 x 10304, which the
  // factor steps below turn into 5120 x 5152.
  if (d.ImageArea.value == 1) {
    width = HorizontalReduced(d) ? 10240 : 10272;
    height = VerticalReduced(d) ? 10304 : 10368;
  }
  // SensorWidth and SensorHeight keep the size before reduction, while WidthMax and HeightMax are
  // overwritten with the reduced size further down. The region height is later derived from
  // SensorHeight, so the two must not be merged.
  d.SensorWidth.value = d.SensorWidth.max = d.WidthMax.value = width;
  d.SensorHeight.value = d.SensorHeight.max = d.HeightMax.value = height;

  // 3: the mode code and the reduced sizes.
  uint32_t mode = 0;
  uint32_t width_max = width;
  uint32_t height_max = height;
  struct FactorStep {
    uint32_t factor;
    uint32_t* dimension;
    uint32_t* line;  // null: the line width stays
    uint32_t mode;   // the mode code of a factor 2
    const char* message;
  };
  // Only the horizontal factors carry a pointer to the line width, since dropping rows does not
  // shorten a line: 10272 becomes 5136 with horizontal binning and stays 10272 with vertical
  // binning.
  const FactorStep steps[] = {
      {d.BinningHorizontal.value, &width_max, &line, 4,
       "SAL_IMX927_UpdateSensorMode Error: Invalid horizontal binning\n"},
      {d.BinningVertical.value, &height_max, nullptr, 3,
       "SAL_IMX927_UpdateSensorMode Error: Invalid vertical binning\n"},
      {d.DecimationHorizontal.value, &width_max, &line, 1,
       "SAL_IMX927_UpdateSensorMode Error: Invalid horizontal decimation\n"},
      {d.DecimationVertical.value, &height_max, nullptr, 1,
       "SAL_IMX927_UpdateSensorMode Error: Invalid vertical decimation\n"},
  };
  for (const FactorStep& step : steps) {
    if (!ApplyFactor(step.factor, step.dimension, step.line, step.message)) {
      return GC_ERR_INVALID_PARAMETER;
    }
    // A later step replaces the code of an earlier one, so the order of the table decides the
    // result for mixed modes: vertical binning (3) wins over horizontal binning (4), and
    // decimation (1) wins over both.
    if (step.factor == 2) mode = step.mode;
  }
  // Binning in both directions has a code of its own, which the loop cannot produce because it
  // looks at one factor at a time. The register takes 8 times the code: 16 here, 32 for horizontal
  // binning alone, 8 for decimation.
  if (d.BinningHorizontal.value == 2 && d.BinningVertical.value == 2) mode = 2;
  d.WidthMax.value = width_max;
  d.HeightMax.value = height_max;
  ctx->slvs_ec_line_length = line;

  // 4, 5: ranges, line width and mode code.
  int32_t r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The line width goes low byte first into two register pairs that must hold the same value:
  // 10272 is 0x2820, so 0x20 and 0x28; 5136 is 0x1410, so 0x10 and 0x14.
  const SensorWrite line_writes[] = {
      {static_cast<uint16_t>(SAL_IMX927_LINE_WIDTH_A), static_cast<uint8_t>(line & 0xFF)},
      {static_cast<uint16_t>(SAL_IMX927_LINE_WIDTH_A + 1), static_cast<uint8_t>(line >> 8 & 0xFF)},
      {static_cast<uint16_t>(SAL_IMX927_LINE_WIDTH_B), static_cast<uint8_t>(line & 0xFF)},
      {static_cast<uint16_t>(SAL_IMX927_LINE_WIDTH_B + 1), static_cast<uint8_t>(line >> 8 & 0xFF)},
      {static_cast<uint16_t>(SAL_IMX927_MODE_CODE), static_cast<uint8_t>(8 * mode)},
  };
  r = WriteList(ctx, line_writes, std::size(line_writes), kFn, __LINE__);
  // 6: global-shutter timing.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX927_UpdateGMRWT_Values(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // 7, 8: readout drive values.
  uint32_t f = 0;
  uint32_t g = 0;
  DriveValues(d, &f, &g);
  // Changes bit 2 alone, so the bit depth held in bits 4 and 5 of the same register survives a
  // mode change.
  r = ModifySensor(ctx, SAL_IMX927_READOUT, 1u << 2, f << 2, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // True when exactly one direction is binned. Then k is 4 instead of 8. The value j drops to 25
  // only for horizontal binning alone, giving 4, 4 * 25 + 1 = 101 and 25 in the three registers;
  // for all other modes j is 50 and 0x0721 gets 201, which still fits a byte.
  const bool one_binning = (d.BinningHorizontal.value == 2) != (d.BinningVertical.value == 2);
  const uint32_t k = one_binning ? 4 : 8;
  const uint32_t j = d.BinningHorizontal.value == 2 && d.BinningVertical.value == 1 ? 25 : 50;
  const SensorWrite drive_writes[] = {
      {0x043C, static_cast<uint8_t>(2 * g + 1)}, {0x043D, 0},
      {0x043E, static_cast<uint8_t>(4 * g + 3)}, {0x043F, 0},
      {0x071F, static_cast<uint8_t>(k)},         {0x0721, static_cast<uint8_t>(4 * j + 1)},
      {0x0746, static_cast<uint8_t>(j)},
  };
  r = WriteList(ctx, drive_writes, std::size(drive_writes), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // 9: sensor interface control.
  const uint32_t clear = 1u << 1 | SAL_IMX927_CONTROL_TRAIN;
  const uint32_t set = 1u << 2;
  // The mask holds the bits to clear as well as the bit to set, so bit 1 and the training bit go
  // to 0, bit 2 goes to 1 and the rest of the register stays.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX927_REG_CONTROL, clear | set, set, kFn,
                                   __LINE__, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // 10, 11: the full window and the regions.
  d.Width.value = d.WidthMax.value;
  d.Height.value = d.HeightMax.value;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  // The maximum sizes are fixed by the mode, so their range is closed to the single current value.
  d.WidthMax.min = d.WidthMax.max = d.WidthMax.value;
  d.HeightMax.min = d.HeightMax.max = d.HeightMax.value;
  if (d.BinningVertical.value == 1 && d.DecimationVertical.value == 1) {
    // Region 0 covers the whole frame in output rows: the sensor height, or half of it when rows
    // are reduced, for example 10304 / 2 = 5152 in image area 1.
    ctx->regions[0].height = d.SensorHeight.value;
  } else if (VerticalReduced(d)) {
    ctx->regions[0].height = d.SensorHeight.value / 2;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_UpdateSensorMode Error: Invalid binning or decimation\n");
    return GC_ERR_INVALID_VALUE;
  }
  d.RegionSelector.value = 0;
  ctx->regions[0].offset_y = 0;
  // Regions 1 to 7 are put back to a value built from the minimum height and zeros, so none keeps
  // a size that belonged to the previous mode.
  for (size_t i = 1; i < kSensorRegions; ++i) ctx->regions[i] = {d.Height.min, 0, 0};

  // 12: ranges and the window through the slots.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, __LINE__);
  // Offsets go before sizes, so the full width and height are set while the window already starts
  // at 0. The calls go through the handler slots, so a model's override of a window handler is
  // used here too.
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetOffsetX, ctx, d.OffsetX.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetOffsetY, ctx, d.OffsetY.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetWidth, ctx, d.Width.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetHeight, ctx, d.Height.value, kFn, __LINE__);
  // 13, 14: the croppers.
  if (r == GC_ERR_SUCCESS) {
    // The croppers follow the slot calls because they describe the window those calls have set.
    // The height word is the low 16 bits of the height over a fixed bit: 10240 gives 0x202800.
    r = WriteCamera(ctx, SAL_IMX927_REG_CROPPER_SETUP, CropperWord(d), kFn, __LINE__);
  }
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX927_REG_CROPPER_HEIGHT, 0x200000u | (d.Height.value & 0xFFFF),
                    kFn, __LINE__);
  }
  // 15: packet length and line period.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_SLVS_EC_UpdatePacketLength(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return ApplyLinePeriod(ctx, kFn, __LINE__);
}

// ---- image area, window ----

int32_t SAL_IMX927_SetImageArea(SAL_Context* ctx, uint32_t area) {
  static constexpr const char* kFn = "SAL_IMX927_SetImageArea";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetImageArea: %d\n", static_cast<int>(area));
  const int32_t r = CheckSettable(ctx->handlers.IsImageArea_Settable, ctx, area, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t previous = ctx->definition.ImageArea.value;
  ctx->definition.ImageArea.value = area;
  // Setting the area that is already in force succeeds without touching the sensor, which also
  // means the current window is kept.
  if (area == previous) return GC_ERR_SUCCESS;
  // The area is kept only when the sensor mode follows it: after a failed
  // update the old one is stored again, so that a retry runs the update.
  const int32_t u = RunCommand(ctx->handlers.UpdateSensorMode, ctx, kFn, __LINE__);
  if (u != GC_ERR_SUCCESS) ctx->definition.ImageArea.value = previous;
  return u;
}

int32_t SAL_IMX927_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static constexpr const char* kFn = "SAL_IMX927_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetOffsetY %d\n", static_cast<int>(offset_y));
  int32_t r = CheckSettable(ctx->handlers.IsOffsetY_Settable, ctx, offset_y, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The offset is stored before the ranges and the API header are refreshed, since both calls take
  // only the context and would otherwise see the old start row.
  ctx->definition.OffsetY.value = offset_y;
  // The start row is split into a low byte and seven high bits: 5000 is 0x1388, so 0x88 and 0x13.
  r = WriteSensor(ctx, 0x0322, offset_y & 0xFF, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, 0x0323, offset_y >> 8 & 0x7F, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, __LINE__);
}

int32_t SAL_IMX927_SetHeight(SAL_Context* ctx, uint32_t height) {
  static constexpr const char* kFn = "SAL_IMX927_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetHeight %d\n", static_cast<int>(height));
  int32_t r = CheckSettable(ctx->handlers.IsHeight_Settable, ctx, height, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The rows the sensor reads: the masked rows of the image area come off,
  // the sensor's 32 extra rows (in reduced rows) go on. A height below the
  // masked rows has no window and is refused before anything changes.
  const uint32_t masked = d.ImageArea.value == 1 ? (VerticalReduced(d) ? 32u : 96u) : 0u;
  // The check is needed because the subtraction below is unsigned: a height of 64 with 96 masked
  // rows would wrap to a huge window.
  if (height < masked) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_SetHeight Error: height %u below the %u masked rows\n",
           height, masked);
    return GC_ERR_INVALID_PARAMETER;
  }
  d.Height.value = height;
  const uint32_t rows = height - masked;
  const uint32_t reduction = d.BinningVertical.value * d.DecimationVertical.value;
  // The 32 extra rows shrink with the reduction. Image area 1 at its full 10368 rows gives 10368 -
  // 96 + 32 = 10304; 5120 rows of another area with a reduction of 2 give 5120 + 16 = 5136. A
  // product of 0 is treated as no reduction, to avoid dividing by it.
  const uint32_t window = rows + (reduction != 0 ? 32 / reduction : 32);
  r = WriteSensor(ctx, 0x0326, window & 0xFF, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, 0x0327, window >> 8 & 0x7F, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    // The register is 0 only when the height equals the current maximum, and 2 for any shorter
    // window, so HeightMax has to be up to date before the height is set.
    r = WriteSensor(ctx, 0x0304, height == d.HeightMax.value ? 0 : 2, kFn, __LINE__);
  }
  // Sends the stored start row again after the new height, through the slot and so with its
  // settable check. Ranges, stream size and exposure are then brought up to date in that order,
  // and the API header is refreshed once all of them have succeeded.
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetOffsetY, ctx, d.OffsetY.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, __LINE__);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, __LINE__);
}

// ---- bit depth ----

namespace {

// The bit depths: program column (also the SLVS-EC format code) and the
// black level the depth starts with.
struct DepthRow {
  uint32_t bit_depth;
  uint32_t format;
  uint32_t black_level;
};
// One code per depth selects the program column and is also sent as the link format, so sensor and
// link cannot be set to different depths. The black levels scale with the range: 2 of 256, 8 of
// 1024 and 32 of 4096 are all 1/128 of full scale.
constexpr DepthRow kDepthRows[] = {
    {8, SAL_IMX927_COLUMN_8, 2},
    {10, SAL_IMX927_COLUMN_10, 8},
    {12, SAL_IMX927_COLUMN_12, 32},
};

// Returns null for a depth without a row; the result points into a constant table and needs no
// release.
const DepthRow* FindDepth(uint32_t bit_depth) {
  for (const DepthRow& row : kDepthRows) {
    if (row.bit_depth == bit_depth) return &row;
  }
  return nullptr;
}

// Both depth bits are cleared before the new value goes in: 12 bit gives 0x10, while 8 and 10 bit
// both give 0 and differ only through the register program and the link format.
constexpr uint32_t kReadoutDepthMask = 0x30;  // 0x0400 bits 4-5
constexpr uint32_t kReadoutDepth12 = 0x10;

}  // namespace

int32_t SAL_IMX927_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX927_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetSensorBitDepth %d\n", static_cast<int>(bit_depth));
  int32_t r =
      CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The depth changes sensor registers and link format one after the other, and frames taken in
  // between would not match either setting. The refusal comes before the definition or the sensor
  // is changed.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_SetSensorBitDepth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const DepthRow* depth = FindDepth(bit_depth);
  if (depth == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_SetSensorBitDepth ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_INVALID_VALUE;
  }
  // Stored before the steps below because the GMRWT lookup reads the depth from the definition;
  // with the old value it would pick the row of the previous depth.
  ctx->definition.SensorBitDepth.value = bit_depth;
  r = Expect(SAL_IMX927_InitRegisters(ctx, SAL_IMX927_GROUP_BIT_DEPTH, depth->format), kFn,
             __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = ModifySensor(ctx, SAL_IMX927_READOUT, kReadoutDepthMask,
                     bit_depth == 12 ? kReadoutDepth12 : 0, kFn, __LINE__);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX927_UpdateGMRWT_Values(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    // Every change of depth resets the black level to the start value of the new depth, so a level
    // set before is replaced and has to be set again if it is to differ.
    r = CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx, depth->black_level, kFn,
                 __LINE__);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_SLVS_EC_SetFormat(ctx, depth->format), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The line period is applied last, since the HMAX and VMAX rows are also chosen by bit depth and
  // the new depth may need a different line time.
  return ApplyLinePeriod(ctx, kFn, __LINE__);
}

// ---- test pattern ----

namespace {

// The pattern on the selected generator: the camera's, or the sensor's
// pattern 3 or none.
[[nodiscard]] int32_t ApplyTestPattern(SAL_Context* ctx, uint32_t pattern) {
  // Carries the name of the public method, so messages from this helper show the call the user
  // made.
  static constexpr const char* kFn = "SAL_IMX927_SetTestPattern";
  SAL_CameraDefinition& d = ctx->definition;
  // Selector 0 means the sensor's own generator; any other value hands the pattern to the common
  // camera-side code, which leaves sensor_test_pattern as it is.
  if (d.TestPatternGeneratorSelector.value != 0) {
    return Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, __LINE__);
  }
  int32_t r = GC_ERR_SUCCESS;
  switch (pattern) {
    // Turning the pattern off first sends the stored black level again and then switches the
    // generator off. The context records pattern 0 only when both succeeded, so after a failure it
    // still names the last pattern that was fully set.
    case 0:
      r = CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                   d.SensorBlackLevelOffsetRaw.value, kFn, __LINE__);
      if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, SAL_IMX927_PATTERN, 0x02, kFn, __LINE__);
      if (r == GC_ERR_SUCCESS) ctx->sensor_test_pattern = 0;
      return r;
    case 3: {
      constexpr SensorWrite kPattern3[] = {
          {0x07B4, 0x00}, {0x07B5, 0x00}, {0x0750, 0x07}, {0x0751, 0x09}};
      // The four writes have to succeed as a whole before pattern 3 is recorded; a failure part
      // way through returns the error with the record unchanged.
      r = WriteList(ctx, kPattern3, std::size(kPattern3), kFn, __LINE__);
      if (r == GC_ERR_SUCCESS) ctx->sensor_test_pattern = 3;
      return r;
    }
    default:
      KV_LOG(KV_DL_FATAL, "SAL_IMX927_SetTestPattern - ERROR: unsupported test pattern %d\n",
             static_cast<int>(pattern));
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

}  // namespace

int32_t SAL_IMX927_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr const char* kFn = "SAL_IMX927_SetTestPattern";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetTestPattern %d\n", static_cast<int>(pattern));
  // Refused before TestPattern is touched, so a call during acquisition changes neither the sensor
  // nor the value reported back.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_SetTestPattern ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // A pattern the generator refuses, or a step that fails, leaves the
  // pattern in force as the one answered.
  const uint32_t in_force = d.TestPattern.value;
  d.TestPattern.value = pattern;
  const int32_t r = ApplyTestPattern(ctx, pattern);
  if (r != GC_ERR_SUCCESS) d.TestPattern.value = in_force;
  return r;
}
