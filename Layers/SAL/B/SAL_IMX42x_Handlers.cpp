// The IMX42x sensor file: the fill, line period and the IMX425's HMAX
// registers, exposure, GTWAIT and GSDLY, bit depth, sensor mode, the
// register program, enable and disable, the identity check and Initialize.
#include "Layers/SAL/B/SAL_IMX42x_Handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx42x_tables.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Rows: binning vertical, binning horizontal, binning pattern, decimation
// vertical, decimation horizontal, decimation pattern.
const BinDecEntry SAL_IMX42x_BinDecMono[SAL_IMX42x_BIN_DEC_MONO_ROWS] = {
    {1, 1, 1, 1, 1, 1},
    {2, 2, 1, 1, 1, 1},
    {1, 1, 1, 2, 2, 1},
};
// Colour rows keep both binning factors at 1, so a colour sensor is reduced by 2x2 decimation
// alone, and both pattern columns hold 2 where the mono rows hold 1.
const BinDecEntry SAL_IMX42x_BinDecColour[SAL_IMX42x_BIN_DEC_COLOUR_ROWS] = {
    {1, 1, 2, 1, 1, 2},
    {1, 1, 2, 2, 2, 2},
};
// One-row tables for the types IsImx425Class accepts: the single mode has every factor at 1, which
// matches FrameEndLines giving those types no timing with vertical reduction.
const BinDecEntry SAL_IMX42x_BinDecMonoSingle[1] = {{1, 1, 1, 1, 1, 1}};
const BinDecEntry SAL_IMX42x_BinDecColourSingle[1] = {{1, 1, 2, 1, 1, 2}};

// The lookups scan generated tables at run time, so a table that gains or loses rows stops the
// build here instead of changing a lookup's result on a camera.
static_assert(std::size(IMX42x_HMAX_Table_rows) == 18, "the HMAX minimum table has 18 rows");
static_assert(std::size(IMX42x_GTWAIT_Table_rows) == 18, "the GTWAIT table has 18 rows");
static_assert(std::size(IMX42x_HMAX_Register_Table_rows) == 32,
              "the IMX425's HMAX register table has 32 rows");

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX42x_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineLinePeriodCtx = 233;
constexpr int kLineLinePeriodSettable = 237;
constexpr int kLineLinePeriodHmax = 256;
constexpr int kLineLinePeriodDependent = 262;
constexpr int kLineLinePeriodCamera = 265;
constexpr int kLineLinePeriodLimits = 268;
constexpr int kLineLinePeriodExposure = 273;
constexpr int kLineExposureCtx = 281;
constexpr int kLineExposureSettable = 293;
constexpr int kLineExposureError = 297;
constexpr int kLineExposureGtwait = 300;
constexpr int kLineExposureStart = 331;
constexpr int kLineExposureLines = 334;
constexpr int kLineExposureUpdate = 337;
constexpr int kLineExpErrorCtx = 346;
constexpr int kLineExpErrorOut = 347;
constexpr int kLineGtwaitCtx = 356;
constexpr int kLineGtwaitOut = 357;
constexpr int kLineGsdlyOut = 358;
constexpr int kLineSetGtwaitCtx = 379;
constexpr int kLineSetGtwaitSensor = 385;
constexpr int kLineSetGtwaitCamera = 389;
constexpr int kLineHmaxRegsCtx = 396;
constexpr int kLineHmaxRegsWrite = 417;
constexpr int kLineDepthCtx = 425;
constexpr int kLineDepthSettable = 429;
constexpr int kLineDepthStandbyOn = 440;
constexpr int kLineDepthCamera = 445;
constexpr int kLineDepthControl = 452;
constexpr int kLineDepthSensor = 456;
constexpr int kLineDepthRows = 460;
constexpr int kLineDepthTypeRows = 471;
constexpr int kLineDepthGtwait = 475;
constexpr int kLineDepthBlackLevel = 479;
constexpr int kLineDepthStandbyOff = 482;
constexpr int kLineDepthLinePeriod = 485;
constexpr int kLineModeCtx = 493;
constexpr int kLineModeStandbyOn = 536;
constexpr int kLineModeRegisters = 541;
constexpr int kLineModeGtwait = 562;
constexpr int kLineModeFrameEnd = 565;
constexpr int kLineModeWindow = 570;
constexpr int kLineModeLinePeriod = 576;
constexpr int kLineModeStandbyOff = 579;
constexpr int kLineInitCtx = 588;
constexpr int kLineInitCommon = 609;
constexpr int kLineInitDisable = 614;
constexpr int kLineInitClock = 620;
constexpr int kLineInitEnable = 625;
constexpr int kLineInitGain = 627;
constexpr int kLineInitReapply = 630;
constexpr int kLineInitExposureMode = 633;
constexpr int kLineInitPixelFormat = 635;
constexpr int kLineInitModes = 640;
constexpr int kLineInitCheck = 643;
// Filled by position, so the order must follow the members of InitLines. Initialize hands the set
// to InitializeReapply, which runs these steps on its behalf and needs a line to quote for each.
constexpr sal_imx5xx::InitLines kInitLines = {kLineInitEnable,      kLineInitGain,
                                               kLineInitReapply,     kLineInitExposureMode,
                                               kLineInitPixelFormat, kLineInitModes};
constexpr int kLineEnableCtx = 652;
constexpr int kLineEnableWords = 657;
constexpr int kLineEnableInit = 660;
constexpr int kLineDisableCtx = 667;
constexpr int kLineDisableStandby = 670;
constexpr int kLineDisableControl = 673;
constexpr int kLineSensorCtx = 681;
constexpr int kLineSensorControl = 686;
constexpr int kLineSensorStart = 693;
constexpr int kLineSensorPrograms = 707;
constexpr int kLineSensorFixed = 711;
constexpr int kLineSensorLinePeriod = 715;
constexpr int kLineSensorUpdate = 719;
constexpr int kLineSensorStandby = 724;
constexpr int kLineInitRegsCtx = 731;
constexpr int kLineCheckCtx = 740;
constexpr int kLineCheckRead = 743;

// The sensor types of the file: identification value, program key and
// bit-depth key of IMX42x_Init_Table.
struct SensorTypeRow {
  uint32_t sensor_type;
  // Compared as a plain number with the ten-bit identity that CheckSensorType assembles, so 425
  // here means the register value 0x1A9.
  uint32_t chip_id;
  // Rows with this key are run by InitSensor at start-up; a later bit-depth change does not repeat
  // them.
  uint32_t program_key;
  // Rows with this key run at start-up with the start-up column, and again in SetSensorBitDepth
  // with the column of the new depth.
  uint32_t depth_key;
};
// The list of types the handlers accept: Initialize refuses a type without a row. The keys 2 to 9
// are all distinct and stay clear of the common keys 0 and 1, so a type's rows cannot run as
// another's.
constexpr SensorTypeRow kSensorTypes[] = {
    {SAL_IMX42x_TYPE_IMX420, 420, 2, 6},
    {SAL_IMX42x_TYPE_IMX421, 421, 3, 7},
    {SAL_IMX42x_TYPE_IMX425, 425, 4, 8},
    {SAL_IMX42x_TYPE_IMX426, 426, 5, 9},
};

// The common keys of the register program and the start-up column.
constexpr uint32_t kCommonProgramKey = 0;
// Selects the depth rows shared by all types. They run before the type's own depth rows, both at
// start-up and on a depth change.
constexpr uint32_t kCommonDepthKey = 1;
// The same column as the 12-bit row of kDepths, so start-up loads the register program with its
// 12-bit values.
constexpr uint32_t kStartupColumn = 2;

// Per bit depth: the sensor's depth code, the program column, the black
// level and the data mask of register 67.
struct DepthRow {
  uint32_t bits;
  // Goes to two places with different shifts: the camera's control register and the sensor's depth
  // register. Both must get the same code.
  uint32_t code;
  uint32_t column;
  // The same share of full scale at each depth: 2 of 256, 8 of 1024 and 32 of 4096 are all 1/128.
  uint32_t black_level;
  // Within 16 bits, as many leading ones as the depth has bits: 0xFFC0 has ten for 10 bits.
  uint32_t data_mask;
};
// The codes do not rise with the depth (8 bits is 2, 10 bits is 0, 12 bits is 1), so they have to
// be looked up and cannot be computed from the bits or the column.
constexpr DepthRow kDepths[] = {
    {8, 2, 0, 2, 0xFF00},
    {10, 0, 1, 8, 0xFFC0},
    {12, 1, 2, 32, 0xFFF0},
};
// The same at every depth; EnableSensor and SetSensorBitDepth both write it together with the data
// mask.
constexpr uint32_t kWord68 = 0xAB008000;
constexpr uint32_t kWord69 = 0xB6009D00;
// For 12 bits, code 1 becomes 0x02 in the camera's control register and 0x20 in the sensor's depth
// register; for 8 bits, code 2 becomes 0x04 and 0x40.
constexpr uint32_t kDepthCodeShiftCamera = 1;
constexpr uint32_t kDepthCodeShiftSensor = 5;
// Bits 5 and 6. The same sensor register carries the horizontal binning bits 0x18, which
// UpdateSensorMode changes, so the two masks must not overlap.
constexpr uint32_t kSensorDepthBits = 0x60;

// Camera words of EnableSensor, in order.
struct CameraWord {
  uint32_t reg;
  uint32_t value;
};
// A 12-bit starting state that agrees with the start-up column: 0xFFF0 is the 12-bit data mask,
// and 0xC82 has bit 1 set, which is the 12-bit code 1 shifted by one. UpdateSensorMode later
// replaces the frame-end word with the count for its mode.
constexpr CameraWord kEnableWords[] = {
    {SAL_IMX42x_REG_FRAME_END, SAL_IMX42x_FRAME_END_BASE | 0x44},
    {SAL_IMX42x_REG_DATA_MASK, 0xFFF0},
    {SAL_IMX42x_REG_WORD_68, kWord68},
    {SAL_IMX42x_REG_WORD_69, kWord69},
    {SAL_IMX42x_REG_CONTROL, 0xC82},
};

// The start byte of the sensor and the fixed registers after the program.
constexpr uint8_t kStartByte = 0xF0;
struct SensorWord {
  uint32_t address;
  uint32_t value;
};
// Written after the register program, so where both set the same address these values are the ones
// that stay.
constexpr SensorWord kStartupRegisters[] = {
    {0x07C0, 0xF0}, {0x0440, 0x18}, {0x0441, 0x00}, {0x0442, 0x00}, {0x02D4, 0xE4},
    {0x02D5, 0x08}, {0x02D6, 0x00}, {0x02D8, 0x80}, {0x02D9, 0x02}, {0x02E2, 0x0C},
    {0x02E3, 0x0C}, {0x0400, 0x24}, {0x0600, 0x01}, {0x0304, 0x02}, {0x0702, 0x08},
};
static_assert(std::size(kStartupRegisters) == 15, "the start-up writes 15 fixed registers");

// Exposure: frame-end lines r without and with vertical reduction, and the
// least start offset above GTWAIT.
constexpr uint32_t kFrameEndLines53 = 48;
// The suffixes 53, 54 and 55 follow FrameEndLines: 53 serves the IMX420, 54 the IMX421, and 55 is
// shared by the IMX425 and IMX426.
constexpr uint32_t kFrameEndLines54 = 44;
constexpr uint32_t kFrameEndLines55 = 64;
constexpr uint32_t kFrameEndLinesReduced53 = 44;
constexpr uint32_t kFrameEndLinesReduced54 = 36;
// Added to GTWAIT, not used alone: with a GTWAIT of 20 the exposure start is at least 25, or 29
// with the larger value for the IMX425 and IMX426.
constexpr uint32_t kMinimumStart = 5;
constexpr uint32_t kMinimumStart55 = 9;

// Sensor mode: register 70's line counts, the values of 0x430.
constexpr uint32_t kFrameEndCountReduced = 17;
constexpr uint32_t kFrameEndCount53 = 25;
constexpr uint32_t kFrameEndCount55 = 33;
// Chosen by vertical binning alone; vertical decimation uses the unbinned value.
constexpr uint32_t kModeA53Binned = 49;
constexpr uint32_t kModeA53 = 65;
constexpr uint32_t kModeA55 = 97;
constexpr uint32_t kVerticalModeBinning = 2;
constexpr uint32_t kVerticalModeDecimation = 1;
// Covers the vertical mode in the low bits as well as the horizontal decimation bit 0x10, so one
// masked write replaces both and no old mode remains.
constexpr uint32_t kVerticalModeBits = 0x1F;
constexpr uint32_t kHorizontalDecimationBit = 0x10;
// Two bits are cleared but at most one is set again, so bit 4 ends at 0 with and without binning.
constexpr uint32_t kHorizontalBinningBits = 0x18;
constexpr uint32_t kHorizontalBinningBit = 0x08;
// Half the normal step: 4 output pixels at a horizontal factor of 2 cover the same 8 sensor pixels
// as a step of 8 at full resolution.
constexpr uint32_t kWidthIncReduced = 4;
constexpr uint32_t kWidthInc = 8;

// The IMX425's HMAX-dependent values before any row.
constexpr uint32_t kHmaxB8Start = 6;

// Initialize.
constexpr uint32_t kBlackLevelStart = 32;
constexpr uint32_t kBlackLevelMax = 4095;
constexpr float kHzPerMhz = 1000000.0f;
constexpr float kSecondClockMhz = 200.0f;
constexpr float kThirdClockMhz = 0.0f;

// The identity registers: 0xA16 bits 5-7 the id's bits 0-2, 0xA17 bits 0-6
// its bits 3-9 and bit 7 set on a monochrome sensor.
constexpr uint32_t kMonochromeBit = 7;

// Reports a failed call under this file's name with the quoted line. Callers compare the returned
// code with GC_ERR_SUCCESS and stop at the first that differs.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line) {
  return sal_imx5xx::WriteSensor(kFile, ctx, address, value, function, line);
}

[[nodiscard]] int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line) {
  return sal_imx5xx::WriteCamera(kFile, ctx, reg, value, function, line);
}

// reg := (reg AND NOT mask) OR bits on a sensor register.
[[nodiscard]] int32_t ModifySensor(SAL_Context* ctx, uint32_t address, uint32_t mask, uint32_t bits,
                     const char* function, int line) {
  uint32_t value = 0;
  // A failed read returns before the write, so the register is not rewritten from the starting 0.
  const int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, address, &value), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  // The bits are not cut to the mask, so callers must keep them inside it. With mask 0x60 and bits
  // 0x20, a register at 0x4B becomes 0x0B | 0x20 = 0x2B: bits 5 and 6 change and the rest stay.
  return WriteSensor(ctx, address, (value & ~mask) | bits, function, line);
}

[[nodiscard]] int32_t ModifyCamera(SAL_Context* ctx, uint32_t reg, uint32_t mask, uint32_t bits,
                     const char* function, int line) {
  // The kit call takes two line numbers; a modify in this file quotes one line for both.
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, reg, mask, bits, function, line, line);
}

// 1 enters standby and 0 leaves it. The clean-up paths call SAL_IMX5xx_SetSensorStandby directly
// and drop its result, so that the first failure stays the answer.
[[nodiscard]] int32_t Standby(SAL_Context* ctx, uint32_t standby, const char* function, int line) {
  return Expect(SAL_IMX5xx_SetSensorStandby(ctx, standby), function, line);
}

// The pointer refers to a constant table and stays valid for the whole run. An unknown type gives
// nullptr, which the caller has to test before using a key.
const SensorTypeRow* FindSensorType(uint32_t sensor_type) {
  for (const SensorTypeRow& t : kSensorTypes) {
    if (t.sensor_type == sensor_type) return &t;
  }
  return nullptr;
}

// Matches the exact number of bits; a depth between the rows is not rounded to a neighbour but
// gives nullptr.
const DepthRow* FindDepth(uint32_t bits) {
  for (const DepthRow& d : kDepths) {
    if (d.bits == bits) return &d;
  }
  return nullptr;
}

// Types 55 and 56, the IMX425 and IMX426, whose timing differs from the
// IMX420's and IMX421's.
[[nodiscard]] bool IsImx425Class(uint32_t sensor_type) {
  return sensor_type == SAL_IMX42x_TYPE_IMX425 || sensor_type == SAL_IMX42x_TYPE_IMX426;
}

// 2 with horizontal binning or decimation by 2, else 1.
[[nodiscard]] uint32_t HorizontalMode(const SAL_CameraDefinition& d) {
  // This is a key of the HMAX and GTWAIT tables, so binning and decimation by 2 share their timing
  // rows. Vertical factors play no part in that lookup.
  return d.BinningHorizontal.value == 2 || d.DecimationHorizontal.value == 2 ? 2u : 1u;
}

[[nodiscard]] bool VerticalReduction(const SAL_CameraDefinition& d) {
  // Tests for anything other than 1, while HorizontalMode tests for exactly 2.
  return d.BinningVertical.value != 1 || d.DecimationVertical.value != 1;
}

// Index of the first row of a (sensor type, horizontal mode, bit depth)
// table (column 0 the bit depth); false without one.
[[nodiscard]] bool FindTimingRow(const SAL_KitProgram& table, uint32_t sensor_type, uint32_t mode,
                   uint32_t bits, uint32_t* row_index) {
  // The kit wants a code for a failed search; it goes no further than the comparison below, which
  // turns it into false, so each caller picks its own answer.
  const SAL_KitNoMatch no_row = {GC_ERR_NOT_IMPLEMENTED, 0, nullptr, KV_DL_FATAL};
  return SAL_Kit_FindRow(table.rows, table.row_count, SAL_KIT_FIRST_MATCH,
                         [&](const SAL_KitProgramRow& row) {
                           // The predicate is given a row but ProgramWord needs its index, so the
                           // index comes from the row's distance to the start of the table. This
                           // holds as long as the kit passes references into table.rows and not
                           // copies.
                           const auto i = static_cast<uint32_t>(&row - table.rows);
                           return row.key == sensor_type && row.address == mode &&
                                  SAL_Kit_ProgramWord(&table, i, 0) == bits;
                         },
                         no_row, row_index) == GC_ERR_SUCCESS;
}

// The least HMAX of the camera's type, horizontal mode and bit depth; 0
// without a row.
[[nodiscard]] uint32_t MinimumHmax(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t row = 0;
  // Reads the type, binning, decimation and depth from the definition at the time of the call, so
  // a mode change must be stored there before the line period is set again.
  if (!FindTimingRow(IMX42x_HMAX_Table, sal_imx5xx::SensorType(ctx), HorizontalMode(d),
                     d.SensorBitDepth.value, &row)) {
    return 0;
  }
  return SAL_Kit_ProgramWord(&IMX42x_HMAX_Table, row, 1);
}

// The exposure lines: the single-precision quotient rounded in double, at
// least 1 (a quotient that rounds to nothing or below, or is no number, is
// one line).
[[nodiscard]] uint32_t ExposureLines(float exposure_us, float error_us, float line_us) {
  // The fixed error is taken off first because it does not scale with the line count. 100 us with
  // an error of 10 us on 9 us lines gives 90 / 9 = 10 lines.
  const float quotient = (exposure_us - error_us) / line_us;
  const double lines = static_cast<double>(quotient) + 0.5;
  // Written as a negation because comparisons with NaN are false: 0 / 0 from a zero line period
  // lands here too and gives 1 line, where a plain "lines < 1.0" would let it through.
  if (!(lines >= 1.0)) return 1;
  // Converting a double beyond the range of uint32_t is undefined in C++, so large quotients and
  // infinity are held at the largest value instead.
  if (lines >= 4294967295.0) return 0xFFFFFFFFu;
  // The cast cuts off the fraction, which together with the added 0.5 rounds to the nearest line:
  // 10.4 gives 10 and 10.5 gives 11.
  return static_cast<uint32_t>(lines);
}

// The frame-end lines r of the exposure; false for a type and vertical
// reduction without one.
[[nodiscard]] bool FrameEndLines(uint32_t sensor_type, bool vertical_reduction, uint32_t* lines) {
  // Each type with a timing needs a case here; without one the default makes SetExposureTime
  // refuse every exposure.
  switch (sensor_type) {
    case SAL_IMX42x_TYPE_IMX420:
      *lines = vertical_reduction ? kFrameEndLinesReduced53 : kFrameEndLines53;
      return true;
    case SAL_IMX42x_TYPE_IMX421:
      *lines = vertical_reduction ? kFrameEndLinesReduced54 : kFrameEndLines54;
      return true;
    case SAL_IMX42x_TYPE_IMX425:
    case SAL_IMX42x_TYPE_IMX426:
      *lines = kFrameEndLines55;
      // The output is written even when the answer is false, so callers must go by the return
      // value and not by the number.
      return !vertical_reduction;
    default:
      return false;
  }
}

// GTWAIT and GSDLY of the current mode into the sensor and register 88.
[[nodiscard]] int32_t ApplyGtwait(SAL_Context* ctx, const char* function, int line) {
  // The lookup uses the depth and horizontal factors in the definition, so the bit-depth and
  // sensor-mode changes call this after storing theirs.
  uint32_t gtwait = 0;
  uint32_t gsdly = 0;
  const int32_t r = Expect(SAL_IMX42x_GetGTWAIT_Values(ctx, 0, &gtwait, &gsdly), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX42x_SetGTWAIT_Values(ctx, gtwait, gsdly), function, line);
}

[[nodiscard]] int32_t ReapplyLinePeriod(SAL_Context* ctx, const char* function, int line) {
  // Requests the stored period again through the slot. If the new mode's minimum is higher, the
  // period is raised to it; if it is lower, the longer period is kept. Setting the period also
  // refreshes the exposure limits and the exposure.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,
                                 ctx->definition.SensorLinePeriod.value),
                function, line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fill

void SAL_IMX42x_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Must come first: the assignments below replace some of the common handlers, and filling the
  // common set afterwards could undo them.
  SAL_IMX_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.EnableSensor = &SAL_IMX42x_EnableSensor;
  h.DisableSensor = &SAL_IMX42x_DisableSensor;
  h.SetSensorRegister = &SAL_IMX542_SetSensorRegister;
  h.GetSensorRegister = &SAL_IMX542_GetSensorRegister;
  h.SetWidth = &SAL_IMX4xx_SetWidth;
  h.SetOffsetX = &SAL_IMX4xx_SetOffsetX;
  h.SetTestPattern = &SAL_IMX5xx_SetTestPattern;
  h.SetExposureMode = &SAL_Common_SetExposureMode;
  h.Initialize = &SAL_IMX42x_Initialize;
  h.SetSensorBitDepth = &SAL_IMX42x_SetSensorBitDepth;
  h.SetExposureTime = &SAL_IMX42x_SetExposureTime;
  h.SetSensorLinePeriod = &SAL_IMX42x_SetSensorLinePeriod;
  // The slots that other steps call by name, such as SetSensorLinePeriod and SetExposureTime, lead
  // back into this file, which is how a mode change reaches the line period and then the exposure.
  h.UpdateSensorMode = &SAL_IMX42x_UpdateSensorMode;
}

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_IMX42x_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static constexpr const char* kFn = "SAL_IMX42x_SetSensorLinePeriod";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineLinePeriodCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_SetSensorLinePeriod: %f\n", static_cast<double>(period_us));
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  // Judges the period as requested, before it is raised to the minimum or cut to whole counts.
  int32_t r = Expect(SAL_Kit_CallSlot(h.IsSensorLinePeriod_Settable, ctx, period_us), kFn,
                     kLineLinePeriodSettable);
  if (r != GC_ERR_SUCCESS) return r;

  // Whole counts of 1/75 us, never below the mode's minimum.
  const uint32_t hmax_min = MinimumHmax(ctx);
  // With a minimum of 300 counts the shortest line is 300 / 75 = 4 us. The minimum is stored on
  // every call because it moves with bit depth and horizontal mode.
  const float period_min = static_cast<float>(hmax_min) * SAL_IMX42x_HMAX_COUNT_US;
  d.SensorLinePeriod.min = period_min;
  uint32_t hmax = hmax_min;
  float period = period_min;
  // A request at or below the minimum, or one that is no number, fails this test and keeps the
  // minimum set just above.
  if (period_us > period_min) {
    const float counts = period_us / SAL_IMX42x_HMAX_COUNT_US;
    // The fraction is cut off, not rounded: 5.01 us is 375.75 counts, becomes 375 and gives a
    // period of 5 us. The comparison keeps the conversion within the range of uint32_t.
    hmax = counts < 4294967295.0f ? static_cast<uint32_t>(counts) : 0xFFFFFFFFu;
    period = static_cast<float>(hmax) * SAL_IMX42x_HMAX_COUNT_US;
  }
  // Holds the period the counter really produces and not the one asked for, because
  // SetExposureTime divides by this value.
  d.SensorLinePeriod.value = period;

  // The sensor takes the count in two byte registers: 1000 is 0x3E8, so 0xE8 goes to the low one
  // and 0x03 to the high one. The camera register below takes the whole count in one write.
  r = WriteSensor(ctx, SAL_IMX42x_SREG_HMAX_LOW, hmax & 0xFFu, kFn, kLineLinePeriodHmax);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX42x_SREG_HMAX_HIGH, (hmax >> 8) & 0xFFu, kFn, kLineLinePeriodHmax);
  if (r != GC_ERR_SUCCESS) return r;
  // Applies to the IMX425 alone; the IMX426 shares its exposure timing but not these registers.
  // They follow the new count, so they are written on every change of period.
  if (sal_imx5xx::SensorType(ctx) == SAL_IMX42x_TYPE_IMX425) {
    r = Expect(SAL_IMX42x_UpdateRegistersDependingOnHMAXValue(ctx, hmax), kFn,
               kLineLinePeriodDependent);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteCamera(ctx, SAL_IMX42x_REG_HMAX, hmax, kFn, kLineLinePeriodCamera);
  if (r != GC_ERR_SUCCESS) return r;

  // The exposure limits as the slots give them, then the exposure on the
  // new line.
  float limit = d.ExposureTime.min;
  r = Expect(SAL_Kit_CallSlot(h.GetExposureTime_Min, ctx, &limit), kFn, kLineLinePeriodLimits);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.min = limit;
  limit = d.ExposureTime.max;
  r = Expect(SAL_Kit_CallSlot(h.GetExposureTime_Max, ctx, &limit), kFn, kLineLinePeriodLimits);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.max = limit;
  // The line count depends on the period, so the same exposure needs new registers: leaving the
  // fixed error aside, 1000 us is 200 lines of 5 us but 100 lines of 10 us.
  return Expect(SAL_Kit_CallSlot(h.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                kLineLinePeriodExposure);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_IMX42x_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX42x_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_SetExposureTime %.3f\n", static_cast<double>(exposure_us));
  SAL_CameraDefinition& d = ctx->definition;
  // Raises a request below the minimum and goes on with a warning. The maximum is not applied
  // here; a longer request reaches the settable check unchanged.
  if (exposure_us < d.ExposureTime.min) {
    exposure_us = d.ExposureTime.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX42x_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(exposure_us));
  }
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, exposure_us),
                     kFn, kLineExposureSettable);
  if (r != GC_ERR_SUCCESS) return r;

  float error_us = 0.0f;
  r = Expect(SAL_IMX42x_GetExpTimeError(ctx, &error_us), kFn, kLineExposureError);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t gtwait = 0;
  uint32_t gsdly = 0;
  r = Expect(SAL_IMX42x_GetGTWAIT_Values(ctx, 0, &gtwait, &gsdly), kFn, kLineExposureGtwait);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t type = sal_imx5xx::SensorType(ctx);
  uint32_t frame_end = 0;
  // Refused before the first register write, so an unsupported combination leaves the running
  // exposure as it is.
  if (!FrameEndLines(type, VerticalReduction(d), &frame_end)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX42x_SetExposureTime Error: no exposure timing for sensor_type:%d with this "
           "vertical binning and decimation\n",
           static_cast<int>(type));
    return GC_ERR_INVALID_PARAMETER;
  }

  // The start offset keeps the exposure's end after the frame's last line,
  // and never comes before GTWAIT plus the least start.
  const float line_us = d.SensorLinePeriod.value;
  const uint32_t lines = ExposureLines(exposure_us, error_us, line_us);
  // The frame in lines: for an unreduced IMX420 with a GSDLY of 2 and a height of 1000 this is 48
  // + 2 + 1000 = 1050. The height comes from the definition, so the exposure has to be set again
  // after the window changes.
  const uint32_t frame = frame_end + gsdly + d.Height.value;
  // Taking the larger value first keeps the unsigned subtraction from going below zero. With a
  // frame of 1050 and a GTWAIT of 20, 200 lines start at 20 + 1050 - 200 = 870; 2000 lines outlast
  // the frame and give 20, which the least start raises to 25 on an IMX420.
  const uint32_t start = gtwait + std::max(lines, frame) - lines;
  const uint32_t start_min = (IsImx425Class(type) ? kMinimumStart55 : kMinimumStart) + gtwait;
  r = WriteCamera(ctx, SAL_IMX42x_REG_EXPOSURE_START, std::max(start_min, start), kFn,
                  kLineExposureStart);
  if (r != GC_ERR_SUCCESS) return r;
  // The register takes one more than the line count: 200 lines are written as 201.
  r = WriteCamera(ctx, SAL_IMX42x_REG_EXPOSURE_LINES, lines + 1, kFn, kLineExposureLines);
  if (r != GC_ERR_SUCCESS) return r;
  // Raised after both registers are written, so that the start and the length belong to the same
  // exposure when the update is requested.
  r = ModifyCamera(ctx, SAL_IMX42x_REG_UPDATE, SAL_IMX42x_UPDATE_EXPOSURE,
                   SAL_IMX42x_UPDATE_EXPOSURE, kFn, kLineExposureUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  // Stores the exposure really set, whole lines plus the fixed error, and does so only after the
  // writes have succeeded. fmaf rounds once, which keeps the value close enough that setting it
  // again gives the same line count on the same period.
  d.ExposureTime.value = std::fmaf(static_cast<float>(lines), line_us, error_us);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX42x_GetExpTimeError(SAL_Context* ctx, float* exp_time_error) {
  static constexpr const char* kFn = "SAL_IMX42x_GetExpTimeError";
  // The error is a constant for the whole file: the function passed in ignores the context, which
  // is needed here only for the kit's argument checks.
  return SAL_Kit_Answer(kFile, ctx, exp_time_error,
                        {kFn, kLineExpErrorCtx, kLineExpErrorOut, "exp_time_error"},
                        [](const SAL_Context&) { return SAL_IMX42x_EXPOSURE_ERROR_US; });
}

// ---------------------------------------------------------------------------
// GTWAIT and GSDLY

int32_t SAL_IMX42x_GetGTWAIT_Values(SAL_Context* ctx, uint32_t /*selector*/,
                                    uint32_t* gtwait_value, uint32_t* gsdly_value) {
  static constexpr const char* kFn = "SAL_IMX42x_GetGTWAIT_Values";
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_GetGTWAIT_Values\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGtwaitCtx);
  if (gtwait_value == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gtwait_value", kFn, kLineGtwaitOut);
  }
  if (gsdly_value == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gsdly_value", kFn, kLineGsdlyOut);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t row = 0;
  // Both outputs are written after the row is found, so a failed call leaves the caller's
  // variables alone.
  if (!FindTimingRow(IMX42x_GTWAIT_Table, sal_imx5xx::SensorType(ctx), HorizontalMode(d),
                     d.SensorBitDepth.value, &row)) {
    // No row for this type, horizontal mode and bit depth. The callers stop on this code, so no
    // exposure or GTWAIT register is written from a guess.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  *gtwait_value = SAL_Kit_ProgramWord(&IMX42x_GTWAIT_Table, row, 1);
  *gsdly_value = SAL_Kit_ProgramWord(&IMX42x_GTWAIT_Table, row, 2);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX42x_SetGTWAIT_Values(SAL_Context* ctx, uint32_t gtwait, uint32_t gsdly) {
  static constexpr const char* kFn = "SAL_IMX42x_SetGTWAIT_Values";
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_SetGTWAIT_Values\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetGtwaitCtx);
  // Logged only: no row of the table comes near it.
  if (gtwait > SAL_IMX42x_GTWAIT_LIMIT) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_SetGTWAIT_Values Error: invalid value\n");
  }
  // Each value goes to the sensor as a single byte.
  int32_t r = WriteSensor(ctx, SAL_IMX42x_SREG_GTWAIT, gtwait & 0xFFu, kFn, kLineSetGtwaitSensor);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX42x_SREG_GSDLY, gsdly & 0xFFu, kFn, kLineSetGtwaitSensor);
  if (r != GC_ERR_SUCCESS) return r;
  // The camera holds GTWAIT in bits 8 to 15 above a fixed 4: a value of 20, 0x14, is written as
  // 0x1404. GSDLY goes to the sensor alone, and SetExposureTime accounts for it in the frame
  // length.
  return WriteCamera(ctx, SAL_IMX42x_REG_GTWAIT, ((gtwait & 0xFFu) << 8) | 4u, kFn,
                     kLineSetGtwaitCamera);
}

// ---------------------------------------------------------------------------
// The IMX425's registers that follow HMAX

int32_t SAL_IMX42x_UpdateRegistersDependingOnHMAXValue(SAL_Context* ctx, uint32_t hmax) {
  static constexpr const char* kFn = "SAL_IMX42x_UpdateRegistersDependingOnHMAXValue";
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_UpdateRegistersDependingOnHMAXValue\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHmaxRegsCtx);
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  // Each depth has its own register. The two depths not in use keep 0, and all four registers are
  // written each time, so nothing from an earlier depth remains in the sensor.
  uint32_t a10 = 0;
  uint32_t a12 = 0;
  uint32_t a8 = 0;
  uint32_t b8 = kHmaxB8Start;
  const SAL_KitProgram& t = IMX42x_HMAX_Register_Table;
  // The last row whose threshold does not exceed HMAX wins, as each match replaces the one before.
  // With thresholds 300, 400 and 500, an HMAX of 450 ends on the row for 400. Below the first
  // threshold the starting values are written.
  for (uint32_t i = 0; i < t.row_count; ++i) {
    if (t.rows[i].key != bits) continue;
    // Stopping here relies on the rows of one depth being in rising order of threshold; a row out
    // of order would hide those behind it.
    if (t.rows[i].address > hmax) break;
    const uint32_t a = SAL_Kit_ProgramWord(&t, i, 0);
    if (bits == 10) a10 = a;
    if (bits == 12) a12 = a;
    if (bits == 8) {
      a8 = a;
      b8 = SAL_Kit_ProgramWord(&t, i, 1);
    }
  }
  const SensorWord writes[] = {{SAL_IMX42x_SREG_HMAX_A10, a10},
                               {SAL_IMX42x_SREG_HMAX_A12, a12},
                               {SAL_IMX42x_SREG_HMAX_A8, a8},
                               {SAL_IMX42x_SREG_HMAX_B8, b8}};
  // Stops at the first failed write, leaving the registers after it unwritten; the next change of
  // line period writes all four again.
  for (const SensorWord& w : writes) {
    const int32_t r = WriteSensor(ctx, w.address, w.value, kFn, kLineHmaxRegsWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Bit depth

int32_t SAL_IMX42x_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  static constexpr const char* kFn = "SAL_IMX42x_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDepthCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_SetSensorBitDepth: %d\n", static_cast<int>(bits));
  SAL_CameraDefinition& d = ctx->definition;
  // The slot may refuse the depth first; the table below then decides whether this sensor family
  // has registers for it.
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits), kFn,
                     kLineDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Refused before standby: the sensor keeps running at its depth.
  const DepthRow* depth = FindDepth(bits);
  if (depth == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_SetSensorBitDepth ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(bits));
    return GC_ERR_INVALID_VALUE;
  }
  // The depth is changed on both the camera and the sensor side, so the sensor is held in standby
  // until the two agree.
  r = Standby(ctx, 1, kFn, kLineDepthStandbyOn);
  if (r != GC_ERR_SUCCESS) return r;

  // A failed step inside standby puts the old depth back and takes the
  // sensor out of standby; the step's code is the answer.
  const uint32_t previous_bits = d.SensorBitDepth.value;
  // The steps sit in a lambda to give them one exit: whichever return is taken, its code ends in r
  // and the single check below does the clean-up.
  r = [&]() -> int32_t {
    const CameraWord words[] = {{SAL_IMX42x_REG_DATA_MASK, depth->data_mask},
                                {SAL_IMX42x_REG_WORD_68, kWord68},
                                {SAL_IMX42x_REG_WORD_69, kWord69}};
    for (const CameraWord& w : words) {
      r = WriteCamera(ctx, w.reg, w.value, kFn, kLineDepthCamera);
      if (r != GC_ERR_SUCCESS) return r;
    }
    // Stored before the registers are finished because ApplyGtwait further down looks up its row
    // by this value; stored later, it would load the timing of the old depth.
    d.SensorBitDepth.value = bits;
    r = ModifyCamera(ctx, SAL_IMX42x_REG_CONTROL, SAL_IMX42x_CONTROL_DEPTH_MASK,
                     depth->code << kDepthCodeShiftCamera, kFn, kLineDepthControl);
    if (r != GC_ERR_SUCCESS) return r;
    // Changes bits 5 and 6 alone, so the horizontal binning bits that share the register survive a
    // change of depth.
    r = ModifySensor(ctx, SAL_IMX42x_SREG_DEPTH, kSensorDepthBits,
                     depth->code << kDepthCodeShiftSensor, kFn, kLineDepthSensor);
    if (r != GC_ERR_SUCCESS) return r;

    // The shared rows come first and the type's rows after them, both with this depth's column, so
    // a type can override a shared value.
    r = Expect(SAL_IMX42x_InitRegisters(ctx, kCommonDepthKey, depth->column), kFn, kLineDepthRows);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t type = sal_imx5xx::SensorType(ctx);
    const SensorTypeRow* t = FindSensorType(type);
    uint32_t depth_key = kCommonProgramKey;
    if (t != nullptr) {
      depth_key = t->depth_key;
    } else {
      KV_LOG(KV_DL_FATAL, "SAL_IMX42x_SetSensorBitDepth Error: invalid sensor_type:%d\n",
             static_cast<int>(type));
    }
    r = Expect(SAL_IMX42x_InitRegisters(ctx, depth_key, depth->column), kFn, kLineDepthTypeRows);
    if (r != GC_ERR_SUCCESS) return r;

    r = ApplyGtwait(ctx, kFn, kLineDepthGtwait);
    if (r != GC_ERR_SUCCESS) return r;
    // Each change of depth sets the level belonging to that depth, replacing one set earlier:
    // going from 12 to 8 bits moves it from 32 to 2.
    return Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                                   depth->black_level),
                  kFn, kLineDepthBlackLevel);
  }();
  if (r != GC_ERR_SUCCESS) {
    d.SensorBitDepth.value = previous_bits;
    (void)SAL_IMX5xx_SetSensorStandby(ctx, 0);
    return r;
  }
  r = Standby(ctx, 0, kFn, kLineDepthStandbyOff);
  if (r != GC_ERR_SUCCESS) return r;
  // The least HMAX depends on the depth, so the period is checked against the new minimum, and the
  // exposure is worked out again on the resulting line.
  return ReapplyLinePeriod(ctx, kFn, kLineDepthLinePeriod);
}

// ---------------------------------------------------------------------------
// Sensor mode

int32_t SAL_IMX42x_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX42x_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_UpdateSensorMode\n");
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t type = sal_imx5xx::SensorType(ctx);
  const bool imx425_class = IsImx425Class(type);

  // Both maxima restart from the full sensor on every call; halving the stored values instead
  // would shrink the image further with each update.
  d.WidthMax.value = d.SensorWidth.max;
  d.HeightMax.value = d.SensorHeight.max;
  if (!imx425_class && FindSensorType(type) != nullptr) {
    // The IMX425 and IMX426 keep the width step they already have, since their mode table offers
    // no reduction.
    d.SensorWidth.inc = HorizontalMode(d) == 2 ? kWidthIncReduced : kWidthInc;
  }
  // Factors other than 1 and 2 are refused. All four checks come before standby and before the
  // first register write, so a refused factor leaves the sensor running as it was.
  const auto factor_ok = [](uint32_t factor) { return factor == 1 || factor == 2; };
  if (!factor_ok(d.BinningHorizontal.value)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.BinningHorizontal.value == 2) d.WidthMax.value /= 2;
  uint32_t vertical_mode = 0;
  if (!factor_ok(d.BinningVertical.value)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.BinningVertical.value == 2) {
    d.HeightMax.value /= 2;
    vertical_mode = kVerticalModeBinning;
  }
  if (!factor_ok(d.DecimationHorizontal.value)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_UpdateSensorMode Error: Invalid horizontal decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Binning and decimation multiply: with both at 2 the width would fall to a quarter. No row of
  // the mode tables combines them.
  if (d.DecimationHorizontal.value == 2) d.WidthMax.value /= 2;
  if (!factor_ok(d.DecimationVertical.value)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_UpdateSensorMode Error: Invalid vertical decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.DecimationVertical.value == 2) {
    d.HeightMax.value /= 2;
    // Replaces a mode set by vertical binning above, so decimation wins if both factors are 2.
    vertical_mode = kVerticalModeDecimation;
  }
  // Vertical reduction is tested first and gives 17 for any type; without it the IMX425 and IMX426
  // use 33 and the other types 25.
  const uint32_t frame_end_count = VerticalReduction(d) ? kFrameEndCountReduced
                                   : imx425_class       ? kFrameEndCount55
                                                        : kFrameEndCount53;

  int32_t r = Standby(ctx, 1, kFn, kLineModeStandbyOn);
  if (r != GC_ERR_SUCCESS) return r;
  // A failed step inside standby takes the sensor out of standby again; the
  // step's code is the answer.
  r = [&]() -> int32_t {
    if (imx425_class) {
      // These types have no reduced mode, so one fixed value is enough and the binning and
      // decimation registers are left alone.
      r = WriteSensor(ctx, SAL_IMX42x_SREG_MODE_A, kModeA55, kFn, kLineModeRegisters);
      if (r != GC_ERR_SUCCESS) return r;
    } else {
      // The horizontal decimation bit and the vertical mode share a register: 2x2 decimation gives
      // 0x10 | 1 = 0x11, and 2x2 binning gives 0x02 here, with its horizontal half set in the
      // depth register below.
      const uint32_t vertical =
          (d.DecimationHorizontal.value == 2 ? kHorizontalDecimationBit : 0u) | vertical_mode;
      r = ModifySensor(ctx, SAL_IMX42x_SREG_VERTICAL_MODE, kVerticalModeBits, vertical, kFn,
                       kLineModeRegisters);
      if (r != GC_ERR_SUCCESS) return r;
      // Horizontal binning shares this register with the bit depth; the mask 0x18 leaves the depth
      // code in bits 5 and 6 untouched.
      r = ModifySensor(ctx, SAL_IMX42x_SREG_DEPTH, kHorizontalBinningBits,
                       d.BinningHorizontal.value == 2 ? kHorizontalBinningBit : 0u, kFn,
                       kLineModeRegisters);
      if (r != GC_ERR_SUCCESS) return r;
      r = WriteSensor(ctx, SAL_IMX42x_SREG_MODE_A,
                      d.BinningVertical.value == 2 ? kModeA53Binned : kModeA53, kFn,
                      kLineModeRegisters);
      if (r != GC_ERR_SUCCESS) return r;
    }
    r = WriteSensor(ctx, SAL_IMX42x_SREG_MODE_B, 0, kFn, kLineModeRegisters);
    if (r != GC_ERR_SUCCESS) return r;

    // A change of horizontal mode selects another row of the GTWAIT table. The values must be in
    // place before the exposure is worked out again at the end.
    r = ApplyGtwait(ctx, kFn, kLineModeGtwait);
    if (r != GC_ERR_SUCCESS) return r;
    r = WriteCamera(ctx, SAL_IMX42x_REG_FRAME_END, SAL_IMX42x_FRAME_END_BASE | frame_end_count, kFn,
                    kLineModeFrameEnd);
    if (r != GC_ERR_SUCCESS) return r;

    // The full reduced image, applied again through the window slots.
    static constexpr SAL_KitFullWindowRule kFullWindow = {0, 0, 1, SAL_KIT_UPDATE_MAX_RANGES};
    // Works from the maxima calculated above. A smaller window set earlier is dropped, as its size
    // and offsets need not fit the new mode.
    r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, kFn, kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFn,
                        kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    // Comes after the window because the exposure start depends on the height. It runs while the
    // sensor is still in standby, so image output resumes with matching line period and exposure.
    return ReapplyLinePeriod(ctx, kFn, kLineModeLinePeriod);
  }();
  if (r != GC_ERR_SUCCESS) {
    (void)SAL_IMX5xx_SetSensorStandby(ctx, 0);
    return r;
  }
  return Standby(ctx, 0, kFn, kLineModeStandbyOff);
}

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX42x_Initialize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX42x_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_Initialize\n");
  SAL_CameraDefinition& d = ctx->definition;
  // The black level and line period need values and ranges before the reapply further down, which
  // sends the stored features to the sensor.
  d.SensorBlackLevelOffsetRaw.value = kBlackLevelStart;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  d.SensorLinePeriod.value = SAL_IMX42x_LINE_PERIOD_START_US;
  d.SensorLinePeriod.min = SAL_IMX42x_LINE_PERIOD_START_US;
  d.SensorLinePeriod.max = SAL_IMX42x_LINE_PERIOD_MAX_US;

  const uint32_t type = sal_imx5xx::SensorType(ctx);
  // An unknown type ends here, before the common initialization and before the hardware is
  // touched.
  if (FindSensorType(type) == nullptr) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX42x_Initialize error - invalid sensor type.\n");
    return GC_ERR_INVALID_VALUE;
  }
  // A colour filter value of 1 means monochrome; CheckSensorType later compares the same value
  // with the sensor's own monochrome bit.
  const bool mono = d.PixelColorFilter.value == 1;
  if (IsImx425Class(type)) {
    // The table and its row count must be changed together, since the count is what bounds the
    // table. Both are set before the common initialization and the reapply, which therefore find
    // them in the context.
    ctx->sensor_mode_table = mono ? SAL_IMX42x_BinDecMonoSingle : SAL_IMX42x_BinDecColourSingle;
    ctx->sensor_mode_count = 1;
  } else {
    ctx->sensor_mode_table = mono ? SAL_IMX42x_BinDecMono : SAL_IMX42x_BinDecColour;
    ctx->sensor_mode_count = mono ? SAL_IMX42x_BIN_DEC_MONO_ROWS : SAL_IMX42x_BIN_DEC_COLOUR_ROWS;
  }

  int32_t r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  // A nonzero flag skips the steps that need the sensor: disable, clock and identity check.
  // InitializeReapply is told the same through its argument.
  const bool sensor_steps = ctx->sensor_init_disabled == 0;
  if (sensor_steps) {
    SAL_Handlers& h = ctx->handlers;
    // The sensor is stopped before its clock is set. An empty slot counts as a failure and is
    // reported like one.
    r = Expect(h.DisableSensor != nullptr ? h.DisableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn,
               kLineInitDisable);
    if (r != GC_ERR_SUCCESS) return r;
    // The definition holds hertz and the clock call takes megahertz: 75000000 becomes 75.0.
    float sensor_mhz = static_cast<float>(d.DeviceClockFrequency.value) / kHzPerMhz;
    float second_mhz = kSecondClockMhz;
    float third_mhz = kThirdClockMhz;
    // The clocks are passed by address from local copies, so a value written back does not alter
    // the definition.
    r = Expect(SAL_Common_SetClock(ctx, &sensor_mhz, &second_mhz, &third_mhz), kFn,
               kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Enable, the 0 dB gain and the stored features; the exposure mode and
  // pixel format; the binning.
  r = sal_imx5xx::InitializeReapply(kFile, ctx, sensor_steps, kFn, kInitLines);
  if (r != GC_ERR_SUCCESS) return r;
  // Runs last, when the clock is set and the sensor has been enabled, so that its identity
  // registers can be read.
  if (sensor_steps) {
    r = Expect(SAL_IMX42x_CheckSensorType(ctx), kFn, kLineInitCheck);
    if (r != GC_ERR_SUCCESS) return r;
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

int32_t SAL_IMX42x_EnableSensor(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX42x_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_EnableSensor\n");
  // These words come before InitSensor because it reads the control register back and adds bits to
  // it, so the value written here is its starting point.
  for (const CameraWord& w : kEnableWords) {
    const int32_t r = WriteCamera(ctx, w.reg, w.value, kFn, kLineEnableWords);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_IMX42x_InitSensor(ctx, 1), kFn, kLineEnableInit);
}

int32_t SAL_IMX42x_DisableSensor(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX42x_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_DisableSensor\n");
  // Standby comes first, so the sensor has stopped sending before the camera side is turned off.
  const int32_t r = Standby(ctx, 1, kFn, kLineDisableStandby);
  if (r != GC_ERR_SUCCESS) return r;
  // With no bits to set, the mask clears the two bits and keeps the rest of the control register,
  // including the depth code.
  return ModifyCamera(ctx, SAL_IMX42x_REG_CONTROL,
                      SAL_IMX42x_CONTROL_RUNNING | SAL_IMX42x_CONTROL_BIT8, 0, kFn,
                      kLineDisableControl);
}

int32_t SAL_IMX42x_InitSensor(SAL_Context* ctx, uint32_t /*mode*/) {
  static constexpr const char* kFn = "SAL_IMX42x_InitSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSensorCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_InitSensor\n");
  uint32_t control = 0;
  int32_t r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_IMX42x_REG_CONTROL, &control), kFn,
                     kLineSensorControl);
  if (r != GC_ERR_SUCCESS) return r;
  control |= SAL_IMX42x_CONTROL_NORMAL;
  r = WriteCamera(ctx, SAL_IMX42x_REG_CONTROL, control, kFn, kLineSensorControl);
  if (r != GC_ERR_SUCCESS) return r;
  // The register is written twice, first with the normal bits and then with the running bits
  // added, so the camera side sees them one after the other. Both writes build on the single read
  // above.
  control |= SAL_IMX42x_CONTROL_RUNNING;
  r = WriteCamera(ctx, SAL_IMX42x_REG_CONTROL, control, kFn, kLineSensorControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX42x_SREG_START, kStartByte, kFn, kLineSensorStart);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t type = sal_imx5xx::SensorType(ctx);
  const SensorTypeRow* t = FindSensorType(type);
  uint32_t program_key = kCommonProgramKey;
  uint32_t depth_key = kCommonProgramKey;
  if (t != nullptr) {
    program_key = t->program_key;
    depth_key = t->depth_key;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_InitSensor Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
  }
  // The order goes from general to specific, so later rows can override earlier ones: an IMX425
  // runs keys 0, 1, 4 and 8, all with the start-up column.
  for (uint32_t key : {kCommonProgramKey, kCommonDepthKey, program_key, depth_key}) {
    r = Expect(SAL_IMX42x_InitRegisters(ctx, key, kStartupColumn), kFn, kLineSensorPrograms);
    if (r != GC_ERR_SUCCESS) return r;
  }
  for (const SensorWord& w : kStartupRegisters) {
    r = WriteSensor(ctx, w.address, w.value, kFn, kLineSensorFixed);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Loads HMAX, the exposure limits and the exposure from the stored values while the sensor is
  // still in standby, so the first frame already has its timing.
  r = ReapplyLinePeriod(ctx, kFn, kLineSensorLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModifyCamera(ctx, SAL_IMX42x_REG_UPDATE, SAL_IMX42x_UPDATE_SENSOR, SAL_IMX42x_UPDATE_SENSOR,
                   kFn, kLineSensorUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  // A short pause between requesting the update and leaving standby.
  Sleep(1);
  // The last step: the sensor starts only when the program, the fixed registers and the timing are
  // all in place.
  return Standby(ctx, 0, kFn, kLineSensorStandby);
}

int32_t SAL_IMX42x_InitRegisters(SAL_Context* ctx, uint32_t key, uint32_t column) {
  static constexpr const char* kFn = "SAL_IMX42x_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitRegsCtx);
  // The key picks the rows and the column picks which of a row's values is written. The code is
  // returned without a report; callers wrap it in Expect with their own line.
  return SAL_Kit_RunProgram(ctx, &IMX42x_Init_Table, key, column);
}

// ---------------------------------------------------------------------------
// Identity

int32_t SAL_IMX42x_CheckSensorType(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX42x_CheckSensorType";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCheckCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX42x_CheckSensorType\n");
  uint32_t a = 0;
  uint32_t b = 0;
  int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, SAL_IMX42x_SREG_ID_LOW, &a), kFn,
                     kLineCheckRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, SAL_IMX42x_SREG_ID_HIGH, &b), kFn, kLineCheckRead);
  if (r != GC_ERR_SUCCESS) return r;
  const SensorTypeRow* t = FindSensorType(sal_imx5xx::SensorType(ctx));
  if (t == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX42x_CheckSensorType Error: Sensor is not defined\n");
    return GC_ERR_INVALID_VALUE;
  }
  // An IMX425 reports 0x35 in the high register and 001 in the top three bits of the low one: 0x35
  // << 3 is 0x1A8, and with the 1 it is 0x1A9, or 425. The mask 0x3FF drops the monochrome bit, so
  // 0xB5 gives the same id.
  const uint32_t id = ((b << 3) & 0x3FFu) | ((a >> 5) & 7u);
  if (id != t->chip_id) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX42x_CheckSensorType Error: Sensor Type register value is not correct. It "
           "should be 0x%x but sensor reports 0x%x\n",
           t->chip_id, id);
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t mono_reported = (b >> kMonochromeBit) & 1u;
  const uint32_t mono_expected = ctx->definition.PixelColorFilter.value == 1 ? 1u : 0u;
  // A sensor of the right model but the wrong colour type is refused too, because the mode table
  // and the pixel formats were chosen from the stored colour filter.
  if (mono_reported != mono_expected) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX42x_CheckSensorType Error: Sensor Color register value is not correct. It "
           "should be %d but sensor reports %d\n",
           static_cast<int>(mono_expected), static_cast<int>(mono_reported));
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}
