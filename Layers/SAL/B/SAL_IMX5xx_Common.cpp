// IMX5xx family handlers: mailbox windows, identity, standby, register
// programs, bit depth, line period and the HMAX-dependent registers,
// GMRWT, exposure minimum, gain, pixel formats, sensor test pattern, die
// temperature, horizontal window, the common Initialize steps and the fill.
// The dual-ADC handlers are in SAL_IMX5xx_Common_DualADC.cpp.
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/sal_imx5xx_tables.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---- binning and decimation rows ----

const BinDecEntry IMX5xx_BinDecMono[IMX5xx_BIN_DEC_MONO_ROWS] = {
    {1, 1, 1, 1, 1, 1},
    {2, 2, 1, 1, 1, 1},
    {1, 1, 1, 2, 2, 1},
};
const BinDecEntry IMX5xx_BinDecColour[IMX5xx_BIN_DEC_COLOUR_ROWS] = {
    {1, 1, 2, 1, 1, 2},
    {1, 1, 2, 2, 2, 2},
};
const BinDecEntry IMX5xx_BinDecMonoDualADC[1] = {{1, 1, 1, 1, 1, 1}};
const BinDecEntry IMX5xx_BinDecColourDualADC[1] = {{1, 1, 2, 1, 1, 2}};

// The family's file, checks and sensor-register writes.
using namespace sal_imx5xx;

namespace {

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetRegCtx = 118;
constexpr int kLineSetRegPort = 131;
constexpr int kLineGetRegCtx = 140;
constexpr int kLineGetRegValue = 144;
constexpr int kLineGetRegPort = 157;
constexpr int kLineCheckCtx = 171;
constexpr int kLineCheckRead = 176;
constexpr int kLineStandbyCtx = 236;
constexpr int kLineStandbyReg64 = 241;
constexpr int kLineStandbySensor = 250;
constexpr int kLineBracketReg65 = 272;
constexpr int kLineBracketTraining = 290;
constexpr int kLineInitRegsCtx = 305;
constexpr int kLineInitRegsWrite = 322;
constexpr int kLineExpErrorCtx = 340;
constexpr int kLineExpErrorOut = 344;
constexpr int kLineGmrwtCtx = 366;
constexpr int kLineGmrwtWrite = 373;
constexpr int kLineHmaxCtx = 402;
constexpr int kLineHmaxWrite = 441;
constexpr int kLineLinePeriodCtx = 461;
constexpr int kLineLinePeriodSettable = 465;
constexpr int kLineLinePeriodWrite = 500;
constexpr int kLineLinePeriodReapply = 517;
constexpr int kLineBitDepthCtx = 533;
constexpr int kLineBitDepthSettable = 537;
constexpr int kLineBitDepthBracket = 546;
constexpr int kLineBitDepthCamera = 572;
constexpr int kLineBitDepthSensor = 585;
constexpr int kLineBitDepthPrograms = 597;
constexpr int kLineBitDepthTiming = 615;
constexpr int kLineBitDepthBlack = 630;
constexpr int kLineBitDepthTransport = 637;
constexpr int kLineBitDepthReapply = 648;
constexpr int kLineExpMinCtx = 662;
constexpr int kLineExpMinOut = 666;
constexpr int kLineExpMinValues = 672;
constexpr int kLineGainSelCtx = 690;
constexpr int kLineGainSelSettable = 694;
constexpr int kLineGainRangesCtx = 716;
constexpr int kLineSetGainCtx = 733;
constexpr int kLineSetGainStep = 741;
constexpr int kLineCalibCtx = 760;
constexpr int kLineCalibStep = 765;
constexpr int kLinePixelCtx = 790;
constexpr int kLinePixelConvert = 818;
constexpr int kLineDecimationCtx = 858;
constexpr int kLineTestPatternCtx = 870;
constexpr int kLineTestPatternStep = 884;
constexpr int kLineTemperatureCtx = 930;
constexpr int kLineTemperatureOut = 934;
constexpr int kLineTemperatureStep = 942;
constexpr int kLineHorizontalCtx = 963;
constexpr int kLineHorizontalStep = 972;
constexpr int kLineInitializeCtx = 992;

// Camera registers of this file.
constexpr uint32_t kRegControl = 64;
constexpr uint32_t kRegUpdate = 65;
constexpr uint32_t kRegDataWord0 = 67;
constexpr uint32_t kRegDataWord1 = 68;
constexpr uint32_t kRegDataWord2 = 69;
constexpr uint32_t kRegHmax = 75;
constexpr uint32_t kRegGmrwt = 88;
constexpr uint32_t kStandbyClearBits = 0x2100;  // 64 bits 8 and 13
constexpr uint32_t kStandbyReleaseBit = 0x100;  // 64 bit 8
constexpr uint32_t kBitDepthClearBits = 0x2006; // 64 bits 1, 2 and 13
constexpr uint32_t kLinkEnableBit = 0x1;        // 65 bit 0

// Sensor registers of this file.
constexpr uint32_t kSensorStandby = 0x200;
constexpr uint32_t kSensorIdLow = 0xA16;
constexpr uint32_t kSensorIdHigh = 0xA17;
constexpr uint32_t kSensorAdMode = 0x400;
constexpr uint32_t kAdModeBitsMask = 0x30;  // 0x400 bits 4-5, the AD bit depth
constexpr uint32_t kSensorGradation = 0x630;
constexpr uint32_t kSensorOutputFormat = 0x80D;
constexpr uint32_t kSensorAnalog8E8 = 0x8E8;
constexpr uint32_t kSensorCalibration = 0x997;
constexpr uint32_t kSensorHmaxLow = 0x2D8;
constexpr uint32_t kSensorHmaxHigh = 0x2D9;
constexpr uint32_t kSensorGmrwt = 0x2E2;
constexpr uint32_t kSensorGmtwt = 0x2E3;
constexpr uint32_t kSensorGsdly = 0x2E6;
constexpr uint32_t kSensorPatternSource = 0x720;
constexpr uint32_t kSensorPatternBlack = 0x740;
constexpr uint32_t kSensorPatternMode = 0x750;
constexpr uint32_t kSensorPatternNumber = 0x751;
constexpr uint32_t kSensorThermometer = 0x796;
constexpr uint32_t kSensorTemperature = 0x794;

constexpr uint32_t kSupportedSensorPattern = 3;
// IsPixelFormat_Settable converts and compares at most this many entries of PixelFormat.list; a
// shorter list is walked to its end, and entries beyond the sixth are never looked at.
constexpr uint32_t kFormatsChecked = 6;

[[nodiscard]] bool IsType46To48(uint32_t type) { return type >= 46 && type <= 48; }

// Horizontal readout mode: 2 with horizontal binning or decimation by 2.
[[nodiscard]] uint32_t ReadoutMode(const SAL_Context* ctx) {
  if (ctx->definition.BinningHorizontal.value == 2) return 2;
  if (ctx->definition.DecimationHorizontal.value == 2) return 2;
  return 1;
}

// Tests for a factor of exactly 1 on both horizontal settings, while ReadoutMode tests for exactly
// 2. The two are opposites only as long as the horizontal factors are 1 or 2: a factor of 4 would
// be neither full width here nor mode 2 there.
[[nodiscard]] bool FullHorizontal(const SAL_Context* ctx) {
  return ctx->definition.BinningHorizontal.value == 1 &&
         ctx->definition.DecimationHorizontal.value == 1;
}

// One family member: its chip id, register program and blocks.
struct FamilyMember {
  uint32_t sensor_type;
  uint32_t chip_id;
  // Returned by SAL_IMX54x_IsIMX53x. It steers the choice of the HMAX table, the dual-ADC gain
  // range, the pairing of pixel formats and the calibration write after a bit depth change, so a
  // wrong flag in a new row changes all of these at once.
  uint8_t imx53x;
  // Program that InitRegisters runs for this type. The block numbers in a row are keys into this
  // same program, so the pointer and the blocks have to be changed together.
  const SAL_KitProgram* program;
  uint32_t geometry_block;
  // Program key that SetSensorBitDepth runs after block 1, with the column of the new depth.
  uint32_t analog_block;
};

// The rows are the only list of sensor types that FindMember accepts. A new type also needs its
// place in the range tests spread over this file: WindowsOf, GetExpTimeError, the HMAX-dependent
// writes and SetCalibrationFunction compare type numbers directly and do not read them from here.
constexpr FamilyMember kFamily[] = {
    {41, 542, 0, &IMX5xx_InitRegisterTableA, 4, 7},
    {42, 541, 0, &IMX5xx_InitRegisterTableA, 3, 6},
    {43, 540, 0, &IMX5xx_InitRegisterTableA, 2, 5},
    {46, 532, 1, &IMX5xx_InitRegisterTableA, 10, 13},
    {47, 531, 1, &IMX5xx_InitRegisterTableA, 9, 12},
    {48, 530, 1, &IMX5xx_InitRegisterTableA, 8, 11},
    {52, 487, 1, &IMX5xx_InitRegisterTableB, 14, 15},
    {63, 545, 0, &IMX5xx_InitRegisterTableC, 16, 19},
    {64, 546, 0, &IMX5xx_InitRegisterTableC, 17, 20},
    {65, 547, 0, &IMX5xx_InitRegisterTableC, 18, 21},
    {66, 535, 1, &IMX5xx_InitRegisterTableB, 22, 25},
    {67, 536, 1, &IMX5xx_InitRegisterTableB, 23, 26},
    {68, 537, 1, &IMX5xx_InitRegisterTableB, 24, 27},
};

// Returns a pointer into the constant table, so it stays valid and is not to be freed. An unlisted
// type gives nullptr, and the callers treat that differently: CheckSensorType and InitRegisters
// refuse, SAL_IMX54x_IsIMX53x answers 0, and SetGMRWT_Values logs and goes on.
const FamilyMember* FindMember(uint32_t sensor_type) {
  for (const FamilyMember& m : kFamily) {
    if (m.sensor_type == sensor_type) return &m;
  }
  return nullptr;
}

// The two sensor-register windows of a sensor type.
struct AddressWindows {
  SAL_KitWindow windows[2];
};

// Picks the two address ranges by sensor type alone. The last pair also serves every type not
// named above it, so an unknown type is not refused here. The gap between the ranges differs:
// 0xF80 lies in the second window of type 63, which begins at 0xF00, but in the gap of type 46,
// whose second window begins at 0x1000.
AddressWindows WindowsOf(uint32_t sensor_type) {
  if (sensor_type == 52 || (sensor_type >= 63 && sensor_type <= 68)) {
    return {{{0x200, 0xDFF}, {0xF00, 0x1EFF}}};
  }
  if (sensor_type >= 53 && sensor_type <= 56) return {{{0x200, 0xCFF}, {0x1000, 0x19FF}}};
  return {{{0x200, 0xDFF}, {0x1000, 0x1AFF}}};
}

[[nodiscard]] bool InWindows(const SAL_Context* ctx, uint32_t address) {
  const AddressWindows w = WindowsOf(SensorType(ctx));
  return SAL_Kit_InWindows(w.windows, 2, address);
}

// Per bit depth: register-program column, interface code, AD-mode code,
// black level, 0x80D value (X4G3) and data-word register 67.
struct BitDepthRow {
  uint32_t column;
  // Shifted left by one into bits 1 and 2 of camera register 64, so the code has to stay within 0
  // to 3.
  uint32_t interface_code;
  // Shifted left by four into bits 4 and 5 of sensor register 0x400, which again leaves room for 0
  // to 3 only.
  uint32_t ad_code;
  // The levels keep the same share of full scale at each depth: 2 of 256, 8 of 1024 and 32 of 4096
  // are all 1/128, so the picture's dark level does not move when the depth changes.
  uint32_t black;
  uint32_t output_format;
  uint32_t data_word;
};

// Fills the row for 8, 10 or 12 bits; for another depth it returns false and leaves the row
// untouched, so the caller has to test the result before using it.
[[nodiscard]] bool BitDepthRowOf(uint32_t bits, uint32_t dual_adc_mode, BitDepthRow* row) {
  switch (bits) {
    case 10:
      *row = {1, 0, 0, 8, 13, 0xFFC0};
      return true;
    case 12:
      *row = {2, 1, 1, 32, 15, 0xFFF0};
      return true;
    case 8:
      // In combined mode 8 bits are sent over the interface (code 2) while the AD mode and the
      // program column are those of 12 bits. SetSensorBitDepth recognises exactly this pair of
      // codes, 2 and 1, and switches the gradation compression on for it.
      if (dual_adc_mode == SAL_DUAL_ADC_COMBINED) {
        *row = {2, 2, 1, 2, 15, 0xFF00};
      } else {
        *row = {0, 2, 2, 2, 10, 0xFF00};
      }
      return true;
    default:
      return false;
  }
}
constexpr uint32_t kDataWord1 = 0xAB008000u;
constexpr uint32_t kDataWord2 = 0xB6009D00u;

// Keys of IMX5xx_LinePeriodTable.
enum LinePeriodTable : uint32_t {
  // The values are compared with the key of each table row, so they must stay equal to the keys in
  // the generated table; renumbering them here alone would select other rows.
  kLinePeriodMono = 0,
  kLinePeriodColour = 1,
  kLinePeriodDualADC = 2,
  kLinePeriodX4G3Mono = 3,
  kLinePeriodX4G3Colour = 4,
  kLinePeriodX4G3DualADC = 5,
};
// Value columns of IMX5xx_LinePeriodTable.
constexpr uint32_t kLinePeriodColumnMode = 0;
constexpr uint32_t kLinePeriodColumnBits = 1;
constexpr uint32_t kLinePeriodColumnHmax = 2;

// On the X4G3 the combined dual-ADC mode outranks the mono or colour choice, whatever the sensor
// type. On the other boards the dual-ADC table is used only for the types tested below, and the
// rest keep their mono or colour table even in combined mode.
[[nodiscard]] uint32_t LinePeriodTableOf(const SAL_Context* ctx) {
  const uint32_t type = SensorType(ctx);
  const bool combined = ctx->definition.DualADCMode.value == SAL_DUAL_ADC_COMBINED;
  if (OnX4G3(ctx)) {
    if (combined) return kLinePeriodX4G3DualADC;
    return IsMono(ctx) ? kLinePeriodX4G3Mono : kLinePeriodX4G3Colour;
  }
  if (IsMono(ctx)) return combined && IsType52Or66To68(type) ? kLinePeriodDualADC : kLinePeriodMono;
  // Colour leaves type 52 out, unlike the mono line above: a colour sensor of type 52 in combined
  // mode still takes its minimum from the colour table.
  return combined && type >= 66 && type <= 68 ? kLinePeriodDualADC : kLinePeriodColour;
}

// The minimum HMAX of the current mode: the last matching row; 0 without one.
[[nodiscard]] uint32_t MinimumHmax(const SAL_Context* ctx) {
  // A row has to match in table key, sensor type, bit depth and, except in the X4G3 dual-ADC
  // table, readout mode. The answer therefore changes with each of these settings, and the line
  // period has to be set again after one of them changes, as SetSensorBitDepth does at its end.
  const uint32_t table = LinePeriodTableOf(ctx);
  const SAL_KitProgram* p = &IMX5xx_LinePeriodTable;
  const uint32_t type = SensorType(ctx);
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  const uint32_t mode = ReadoutMode(ctx);
  // Stays 0 when no row matches. SetSensorLinePeriod then works with a minimum period of 0, so any
  // positive period passes its lower limit.
  uint32_t hmax_min = 0;
  for (uint32_t row = 0; row < p->row_count; ++row) {
    if (p->rows[row].key != table || p->rows[row].address != type) continue;
    if (SAL_Kit_ProgramWord(p, row, kLinePeriodColumnBits) != bits) continue;
    // The X4G3 dual-ADC rows are chosen without regard to horizontal binning or decimation, so
    // their mode column is not compared.
    if (table != kLinePeriodX4G3DualADC &&
        SAL_Kit_ProgramWord(p, row, kLinePeriodColumnMode) != mode) {
      continue;
    }
    hmax_min = SAL_Kit_ProgramWord(p, row, kLinePeriodColumnHmax);
  }
  return hmax_min;
}

// Keys of IMX5xx_HmaxRegisterTable and the upper bounds (inclusive) of its
// indices below the last.
enum HmaxTable : uint32_t {
  kHmaxX4G3 = 0,
  kHmaxImx53x = 1,
  kHmaxImx54x1 = 2,
  kHmaxImx54x2 = 3,
};
constexpr uint32_t kHmaxBoundsX4G3[] = {471, 971, 2312, 3645};
constexpr uint32_t kHmaxBoundsImx53x[] = {540, 948, 2036, 3368};
constexpr uint32_t kHmaxBoundsImx54x1[] = {521, 569, 575, 688, 817, 953, 1199, 1546, 1841, 2147, 2508};
constexpr uint32_t kHmaxBoundsImx54x2[] = {528, 633, 688, 769, 842, 948, 1109,
                                           1270, 1491, 1747, 2036, 2445, 3025};

template <size_t N>
[[nodiscard]] uint32_t IndexOf(const uint32_t (&bounds)[N], uint32_t hmax) {
  // Counts the bounds that hmax exceeds, which needs the array in ascending order. With the X4G3
  // bounds 471 gives 0, 472 gives 1 and 3646, above the last bound, gives 4; an array of N bounds
  // thus yields the indices 0 to N.
  uint32_t index = 0;
  while (index < N && hmax > bounds[index]) ++index;
  return index;
}

// The board is asked before the sensor, so an X4G3 uses its own table for every type. The split
// between the two IMX54x tables concerns mono sensors with horizontal binning or decimation;
// colour sensors use the first one in any mode.
[[nodiscard]] uint32_t HmaxTableOf(SAL_Context* ctx) {
  if (OnX4G3(ctx)) return kHmaxX4G3;
  if (SAL_IMX54x_IsIMX53x(ctx) != 0) return kHmaxImx53x;
  return IsMono(ctx) && !FullHorizontal(ctx) ? kHmaxImx54x2 : kHmaxImx54x1;
}

// The black-level registers of the family (the IMX common writer's
// registers), written without storing the value.
[[nodiscard]] int32_t WriteBlackLevelUnstored(SAL_Context* ctx, uint32_t value, const char* function,
                                int line) {
  // The slot's handler may store the level it writes, so the earlier value is kept here and put
  // back after the call, whether the call succeeded or not. SetTestPattern depends on this:
  // pattern 3 writes 0 to the sensor, and pattern 0 later writes the stored level again.
  const uint32_t stored = ctx->definition.SensorBlackLevelOffsetRaw.value;
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx, value);
  ctx->definition.SensorBlackLevelOffsetRaw.value = stored;
  return Expect(r, function, line);
}

// The GMRWT, GMTWT and GSDLY values of the current mode from the board
// file's GetSensorSpecificValues (selector 0).
struct BoardTiming {
  uint32_t gmrwt;
  uint32_t gmtwt;
  uint32_t gsdly;
};
[[nodiscard]] int32_t ReadBoardTiming(SAL_Context* ctx, BoardTiming* timing) {
  // A board that installs no handler gets an error code instead of a call through a null pointer.
  // Both SetSensorBitDepth and GetExposureTime_Min then fail, since neither has default values for
  // the timing.
  if (ctx->handlers.GetSensorSpecificValues == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return ctx->handlers.GetSensorSpecificValues(ctx, 0, &timing->gmrwt, &timing->gmtwt,
                                               &timing->gsdly);
}

}  // namespace

// ---- family ----

uint8_t SAL_IMX54x_IsIMX53x(SAL_Context* ctx) {
  // Answers 0 for a null context and for an unlisted type as well as for a real IMX54x, so a
  // caller cannot tell an error from a no except by the log. Callers that have to refuse an
  // unknown type test it themselves.
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX54x_IsIMX53x Error: ctx is zero.\n");
    return 0;
  }
  const uint32_t type = SensorType(ctx);
  const FamilyMember* m = FindMember(type);
  if (m == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX54x_IsIMX53x Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
    return 0;
  }
  return m->imx53x;
}

// ---- the fill ----

void SAL_IMX5xx_Common_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The common fill has to run first: the assignments below replace entries it may have set, and
  // in the opposite order it could overwrite the family's handlers.
  SAL_IMX_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.SetSensorRegister = SAL_IMX542_SetSensorRegister;
  h.GetSensorRegister = SAL_IMX542_GetSensorRegister;
  h.SetSensorBitDepth = SAL_IMX5xx_SetSensorBitDepth;
  h.SetSensorLinePeriod = SAL_IMX5xx_SetSensorLinePeriod;
  h.GetExposureTime_Min = SAL_IMX5xx_GetExposureTime_Min;
  h.SetGainSelector = SAL_IMX5xx_SetGainSelector;
  h.IsPixelFormat_Settable = SAL_IMX5xx_IsPixelFormat_Settable;
  h.SetTestPattern = SAL_IMX5xx_SetTestPattern;
  h.GetTemperatureImageSensorDieRaw = SAL_IMX5xx_GetTemperatureImageSensorDieRaw;
  h.SetShortIntervalShutterMode = SAL_IMX5xx_SetShortIntervalShutterMode;
  h.SetDualTriggerExposureZoneDividerPosition =
      SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition;
  h.SetExposureTimeSelector = SAL_IMX5xx_SetExposureTimeSelector;
  h.SetExposureMode = SAL_Common_SetExposureMode;
  h.SetHeight = SAL_IMX_Common_SetHeight;
  h.GetHeight = SAL_IMX_Common_GetHeight;
  h.SetOffsetY = SAL_IMX_Common_SetOffsetY;
  h.GetOffsetY = SAL_IMX_Common_GetOffsetY;
  h.IsHeight_Settable = SAL_IMX_Common_IsHeight_Settable;
  h.IsOffsetY_Settable = SAL_IMX_Common_IsOffsetY_Settable;
  h.GetHeightTotal = SAL_IMX_Common_GetHeightTotal;
  h.SetRegionSelector = SAL_IMX_Common_SetRegionSelector;
  h.SetRegionMode = SAL_IMX_Common_SetRegionMode;
  h.GetRegionMode = SAL_IMX_Common_GetRegionMode;
}

// ---- sensor register mailbox ----

int32_t SAL_IMX542_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX542_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetRegCtx);
  // The window test comes before any access to the port, so an address outside both ranges leaves
  // the sensor and the mailbox untouched.
  if (!InWindows(ctx, address)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX542_SetSensorRegister Error: Address %x is out of range\n",
           address);
    return GC_ERR_INVALID_VALUE;
  }
  // One call writes one byte, and higher bits are dropped without an error: 0x1FF goes out as
  // 0xFF. A wider value has to be split by the caller, as SetSensorLinePeriod does with HMAX.
  return SAL_Kit_SensorPortWrite(kFile, ctx, SAL_KIT_PORT_STANDARD, address, value & 0xFFu, kFn,
                                 kLineSetRegPort);
}

int32_t SAL_IMX542_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX542_GetSensorRegister";
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_GetSensorRegister\n");
  // The guard also covers the output pointer, which is needed before the port read is handed that
  // pointer.
  const int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLineGetRegCtx, kLineGetRegValue);
  if (r != GC_ERR_SUCCESS) return r;
  if (!InWindows(ctx, address)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX542_GetSensorRegister Error: Address %x is out of range\n",
           address);
    return GC_ERR_INVALID_VALUE;
  }
  return SAL_Kit_SensorPortRead(kFile, ctx, SAL_KIT_PORT_STANDARD, address, value, kFn,
                                kLineGetRegPort);
}

// ---- identity ----

int32_t SAL_IMX5xx_CheckSensorType(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX5xx_CheckSensorType";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_CheckSensorType\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCheckCtx);
  uint32_t a = 0;
  uint32_t b = 0;
  int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorIdLow, &a), kFn, kLineCheckRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorIdHigh, &b), kFn, kLineCheckRead);
  if (r != GC_ERR_SUCCESS) return r;
  // A bus without a responding sensor reads as all zeros or all ones. Both bytes have to show the
  // same pattern, since a single byte of 0 or 0xFF may belong to a real id; the test stands ahead
  // of the id comparison so that the log names the silent sensor and not a wrong type.
  if ((a == 0 && b == 0) || (a == 0xFF && b == 0xFF)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_CheckSensorType Sensor doesn't respond\n");
    return GC_ERR_INVALID_VALUE;
  }
  const FamilyMember* m = FindMember(SensorType(ctx));
  if (m == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_CheckSensorType Error: Sensor is not defined\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The ten-bit id is put together from the low seven bits of b and the top three bits of a. For
  // chip 542 (0x21E) b is 0x43 and a >> 5 is 6: 0x43 << 3 is 0x218, and with 6 it makes 0x21E. The
  // mask 0x3FF removes bit 7 of b, which would otherwise land in bit 10; a mono part with b at
  // 0xC3 gives the same id.
  const uint32_t reported = ((b << 3) & 0x3FFu) | ((a >> 5) & 7u);
  if (reported != m->chip_id) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX5xx_CheckSensorType Error: Sensor Type register value is not correct. It "
           "should be 0x%x (%d) but sensor reports 0x%x (%d)\n",
           m->chip_id, static_cast<int>(m->chip_id), reported, static_cast<int>(reported));
    return GC_ERR_INVALID_VALUE;
  }
  // Bit 7 of the high id byte is 1 for a mono sensor. It is compared with what the camera
  // definition says, so a sensor of the right type with the wrong colour variant is refused too.
  const uint32_t mono_reported = (b >> 7) & 1u;
  const uint32_t mono_expected = IsMono(ctx) ? 1u : 0u;
  if (mono_reported != mono_expected) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX5xx_CheckSensorType Error: Sensor Color register value is not correct. It "
           "should be %d but sensor reports %d\n",
           static_cast<int>(mono_expected), static_cast<int>(mono_reported));
    return GC_ERR_INVALID_VALUE;
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_CheckSensorType finished\n");
  return GC_ERR_SUCCESS;
}

// ---- standby ----

int32_t SAL_IMX5xx_SetSensorStandby(SAL_Context* ctx, uint32_t standby) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetSensorStandby";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineStandbyCtx);
  // Bit 0 of register 64 is the sensor's enable, which only DisableSensor
  // clears: standby leaves it alone.
  uint32_t control = 0;
  int32_t r = Expect(SAL_Common_ReadReg(ctx, kRegControl, &control), kFn, kLineStandbyReg64);
  if (r != GC_ERR_SUCCESS) return r;
  // Both directions begin with bits 8 and 13 cleared, before the sensor's standby register is
  // touched. The cleared word is kept and used again for the release, so no second read is needed,
  // and bit 13 stays 0 on every path.
  const uint32_t cleared = control & ~kStandbyClearBits;
  r = Expect(SAL_Common_WriteReg(ctx, kRegControl, cleared), kFn, kLineStandbyReg64);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the value 1 enters standby; any other value takes the release path below. The pauses on
  // both sides let the cleared control bits take effect before the standby write, and the standby
  // before the caller's next register write.
  if (standby == 1) {
    Sleep(1);
    r = WriteSensor(ctx, kSensorStandby, 1, kFn, kLineStandbySensor);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(1);
    return GC_ERR_SUCCESS;
  }
  r = WriteSensor(ctx, kSensorStandby, 0, kFn, kLineStandbySensor);
  // On the X4G3 the release ends here with bit 8 still cleared, and CloseStandbyBracket goes on
  // with the training. The other boards wait 20 ms after the sensor has left standby and only then
  // set bit 8.
  if (r != GC_ERR_SUCCESS || OnX4G3(ctx)) return r;
  Sleep(20);
  return Expect(SAL_Common_WriteReg(ctx, kRegControl, cleared | kStandbyReleaseBit), kFn,
                kLineStandbyReg64);
}

// Puts the sensor into standby for a group of register writes. A caller that gets success has to
// end with CloseStandbyBracket on every path and hand back saved65 unchanged; after a failure it
// must not close. Brackets do not nest: an inner close would take the sensor out of standby while
// the outer caller is still writing.
int32_t SAL_IMX5xx_OpenStandbyBracket(SAL_Context* ctx, uint32_t* saved65) {
  static constexpr const char* kFn = "SAL_IMX5xx_OpenStandbyBracket";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineStandbyCtx);
  if (saved65 == nullptr) return SAL_Kit_ArgumentZero(kFile, "saved65", kFn, kLineStandbyCtx);
  *saved65 = 0;
  // Only the X4G3 has its link switched off around the bracket, and this happens before the
  // standby so that the link is already down when the sensor stops. On the other boards saved65
  // stays 0 and is ignored on closing.
  if (OnX4G3(ctx)) {
    int32_t r = Expect(SAL_Common_ReadReg(ctx, kRegUpdate, saved65), kFn, kLineBracketReg65);
    if (r != GC_ERR_SUCCESS) return r;
    // A link an earlier bracket switched off and could not give back is
    // given back on.
    if (ctx->link_enable_owed != 0) *saved65 |= kLinkEnableBit;
    r = Expect(SAL_Common_WriteReg(ctx, kRegUpdate, *saved65 & ~kLinkEnableBit), kFn,
               kLineBracketReg65);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(1);
  }
  const int32_t r = SAL_IMX5xx_SetSensorStandby(ctx, 1);
  if (r != GC_ERR_SUCCESS && OnX4G3(ctx)) {
    // The bracket did not open: the link gets its bit back; the standby
    // step's code is the answer.
    ctx->link_enable_owed =
        SAL_Common_WriteReg(ctx, kRegUpdate, *saved65) == GC_ERR_SUCCESS ? 0 : 1;
  }
  return r;
}

// Undoes the bracket in reverse: sensor out of standby, then training, then register 65 back with
// its link bit. Training is skipped when the release failed. Without an X4G3 only the release
// runs, and its result is returned as it is.
int32_t SAL_IMX5xx_CloseStandbyBracket(SAL_Context* ctx, uint32_t saved65) {
  static constexpr const char* kFn = "SAL_IMX5xx_CloseStandbyBracket";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineStandbyCtx);
  int32_t r = SAL_IMX5xx_SetSensorStandby(ctx, 0);
  if (!OnX4G3(ctx)) return r;
  if (r == GC_ERR_SUCCESS) {
    r = Expect(ctx->handlers.ExecuteSensorTraining != nullptr
                   ? ctx->handlers.ExecuteSensorTraining(ctx)
                   : GC_ERR_NOT_IMPLEMENTED,
               kFn, kLineBracketTraining);
  }
  // The link gets its word back also when the release or the training
  // failed, so that the next bracket saves the word the link ran with and
  // not the one this bracket switched off; the first failure is the answer.
  const int32_t back =
      Expect(SAL_Common_WriteReg(ctx, kRegUpdate, saved65), kFn, kLineBracketReg65);
  // Remembers a failed write-back for the next OpenStandbyBracket, which would otherwise read the
  // link bit as 0 and save the link as switched off for good.
  ctx->link_enable_owed = back == GC_ERR_SUCCESS ? 0 : 1;
  return r != GC_ERR_SUCCESS ? r : back;
}

// ---- register programs ----

int32_t SAL_IMX5xx_InitRegisters(SAL_Context* ctx, uint32_t key, uint32_t column) {
  static constexpr const char* kFn = "SAL_IMX5xx_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitRegsCtx);
  const uint32_t type = SensorType(ctx);
  const FamilyMember* m = FindMember(type);
  if (m == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_InitRegisters Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
    return GC_ERR_INVALID_VALUE;
  }
  // A block the program does not list has no rows: nothing to write.
  if (SAL_Kit_FindProgramKey(m->program, key) == nullptr) return GC_ERR_SUCCESS;
  return Expect(SAL_Kit_RunProgram(ctx, m->program, key, column), kFn, kLineInitRegsWrite);
}

// ---- exposure offset and GMRWT ----

int32_t SAL_IMX5xx_GetExpTimeError(SAL_Context* ctx, float* error_us) {
  static constexpr const char* kFn = "SAL_IMX5xx_GetExpTimeError";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExpErrorCtx);
  if (error_us == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "exp_time_error", kFn, kLineExpErrorOut);
  }
  // The two branches together cover each type in the family table. A type added there without a
  // value here makes GetExposureTime_Min fail, and through it each SetSensorLinePeriod call. On
  // that failure the output is left unwritten.
  const uint32_t type = SensorType(ctx);
  if ((type >= 41 && type <= 43) || IsType46To48(type)) {
    *error_us = 2.46f;
  } else if (type == 52 || (type >= 63 && type <= 68)) {
    *error_us = 2.47f;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_GetExpTimeError Error: Invalid sensor type\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX5xx_SetGMRWT_Values(SAL_Context* ctx, uint32_t gmrwt, uint32_t gmtwt,
                                   uint32_t gsdly) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetGMRWT_Values";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetGMRWT_Values\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGmrwtCtx);
  // The three sensor registers take one byte each, and the first failed write ends the sequence,
  // so camera register 88 is changed only after the sensor has accepted all three.
  int32_t r = WriteSensor(ctx, kSensorGmrwt, gmrwt & 0xFFu, kFn, kLineGmrwtWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, kSensorGmtwt, gmtwt & 0xFFu, kFn, kLineGmrwtWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, kSensorGsdly, gsdly & 0xFFu, kFn, kLineGmrwtWrite);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t type = SensorType(ctx);
  uint32_t low = 0;
  // An unlisted type is only logged here: the low byte of register 88 stays 0, the high byte still
  // carries GMTWT, and the result is that of the write.
  if (FindMember(type) == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetGMRWT_Values Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
  } else {
    uint32_t k = 4;
    if (IsType46To48(type) && IsMono(ctx) && !FullHorizontal(ctx)) k = 8;
    if (IsType52Or66To68(type) && IsMono(ctx)) k = 8;
    // The low byte is GMRWT plus 4 or 8 and wraps at 256: 250 + 8 gives 2. With gmrwt 20, gmtwt 10
    // and k at 4 the word written to register 88 is 0x0A18, that is 10 in the high byte and 24 in
    // the low one.
    low = (gmrwt + k) & 0xFFu;
  }
  return Expect(SAL_Common_WriteReg(ctx, kRegGmrwt, ((gmtwt & 0xFFu) << 8) | low), kFn,
                kLineGmrwtWrite);
}

// ---- HMAX-dependent registers ----

uint32_t SAL_IMX5xx_HmaxIndex(SAL_Context* ctx, uint32_t hmax) {
  if (ctx == nullptr) return 0;
  // With a dual-ADC mode set, the X4G3 and IMX53x tables give index 0 whatever the HMAX; the two
  // IMX54x tables ignore that mode. The result only makes sense together with HmaxTableOf for the
  // same settings, because the same index names different rows in different tables.
  switch (HmaxTableOf(ctx)) {
    case kHmaxX4G3:
      return ctx->definition.DualADCMode.value != 0 ? 0 : IndexOf(kHmaxBoundsX4G3, hmax);
    case kHmaxImx53x:
      return ctx->definition.DualADCMode.value != 0 ? 0 : IndexOf(kHmaxBoundsImx53x, hmax);
    case kHmaxImx54x2:
      return IndexOf(kHmaxBoundsImx54x2, hmax);
    default:
      return IndexOf(kHmaxBoundsImx54x1, hmax);
  }
}

int32_t SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue(SAL_Context* ctx, uint32_t hmax) {
  static constexpr const char* kFn = "SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHmaxCtx);
  const uint32_t type = SensorType(ctx);
  // These types need none of the registers below, so they report success and SetSensorLinePeriod
  // can call this for any sensor without asking first.
  if (type == 52 || (type >= 63 && type <= 68)) return GC_ERR_SUCCESS;

  const uint32_t table = HmaxTableOf(ctx);
  const uint32_t index = SAL_IMX5xx_HmaxIndex(ctx, hmax);
  const SAL_KitProgram* p = &IMX5xx_HmaxRegisterTable;
  uint32_t high = 0;
  uint32_t low = 0;
  uint32_t v = 0;
  // A row is found by the table in its key and the index in its address field, which is not a
  // sensor address here. The loop runs to the end, so the last match counts; without one the three
  // values stay 0 and are written as such.
  for (uint32_t row = 0; row < p->row_count; ++row) {
    if (p->rows[row].key != table || p->rows[row].address != index) continue;
    high = SAL_Kit_ProgramValue(p, row, 0);
    low = SAL_Kit_ProgramValue(p, row, 1);
    v = SAL_Kit_ProgramValue(p, row, 2);
  }
  // Each of the three values goes to three registers that lie 0x28 apart, for instance v to 0x84C,
  // 0x874 and 0x89C. A failed write stops the list, leaving the earlier registers with their new
  // values.
  const struct {
    uint32_t address;
    uint32_t value;
  } writes[] = {{0x84C, v},    {0x874, v},    {0x89C, v},    {0x84E, low}, {0x876, low},
                {0x89E, low},  {0x84F, high}, {0x877, high}, {0x89F, high}};
  for (const auto& w : writes) {
    const int32_t r = WriteSensor(ctx, w.address, w.value, kFn, kLineHmaxWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- line period ----

int32_t SAL_IMX5xx_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetSensorLinePeriod: %f\n", static_cast<double>(period_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineLinePeriodCtx);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorLinePeriod_Settable, ctx, period_us),
                     kFn, kLineLinePeriodSettable);
  if (r != GC_ERR_SUCCESS) return r;

  // Kept for the failure path: value and minimum are changed before the first register write,
  // because the steps in between read them from the definition.
  const float before = d.SensorLinePeriod.value;
  const float before_min = d.SensorLinePeriod.min;
  const uint32_t hmax_min = MinimumHmax(ctx);
  d.SensorLinePeriod.min = static_cast<float>(hmax_min) * kHmaxPeriodUs;
  // A period at or below the minimum is not refused but raised to it, so a caller can ask for 0 to
  // get the shortest line the mode allows. It should read the stored value back to learn what was
  // set.
  uint32_t hmax = hmax_min;
  if (period_us > d.SensorLinePeriod.min) {
    // The quotient in double precision: 10 us are 749 units, not 750.
    const double units = static_cast<double>(period_us) / static_cast<double>(kHmaxPeriodUs);
    // Converting a double beyond the range of uint32_t is undefined in C++, so a huge request is
    // pinned to the largest value first. Otherwise the conversion cuts the fraction off, and the
    // line is never longer than asked for.
    hmax = units >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
    // The period in force given again (a mode change applies it anew, a
    // caller sets back what it read) keeps its units: the float it is kept
    // as may lie a hair below them, and each such set would lose one.
    if (period_us == before && hmax < 0xFFFFFFFFu &&
        static_cast<float>(hmax + 1) * kHmaxPeriodUs == period_us) {
      ++hmax;
    }
  }
  // Stores the period the sensor really runs with, a whole number of units, and not the figure
  // requested. The exposure limits below are worked out from this value.
  d.SensorLinePeriod.value = static_cast<float>(hmax) * kHmaxPeriodUs;

  // HMAX is split over two sensor registers, low byte first: 716 is 0x2CC and goes out as 0xCC and
  // 0x02. Camera register 75 takes the undivided number later, once the sensor and the registers
  // that depend on HMAX have accepted it.
  r = WriteSensor(ctx, kSensorHmaxLow, hmax & 0xFFu, kFn, kLineLinePeriodWrite);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, kSensorHmaxHigh, (hmax >> 8) & 0xFFu, kFn, kLineLinePeriodWrite);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue(ctx, hmax), kFn,
               kLineLinePeriodWrite);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Common_WriteReg(ctx, kRegHmax, hmax), kFn, kLineLinePeriodWrite);
  }
  // The short-interval shutter's exposure gap depends on the line period.
  if (r == GC_ERR_SUCCESS && d.ShortIntervalShutterMode.value == 1 &&
      d.SensorLinePeriod.value != before) {
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetShortIntervalShutterMode, ctx, 1u), kFn,
               kLineLinePeriodReapply);
  }
  if (r != GC_ERR_SUCCESS) {
    // The old period stays stored until the sensor and the shutter's gap
    // follow the new one, so that a retry sees the change and applies it.
    d.SensorLinePeriod.value = before;
    d.SensorLinePeriod.min = before_min;
    return r;
  }
  // From here on a failure no longer brings the old period back, because the hardware already runs
  // with the new one. The limits are stored before SetExposureTime is called, so the present
  // exposure is applied again under the new range; GetExposureTime_Min reads the line period
  // stored above.
  float limit = 0.0f;
  r = Expect(ctx->handlers.GetExposureTime_Min != nullptr
                 ? ctx->handlers.GetExposureTime_Min(ctx, &limit)
                 : GC_ERR_NOT_IMPLEMENTED,
             kFn, kLineLinePeriodReapply);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.min = limit;
  r = Expect(ctx->handlers.GetExposureTime_Max != nullptr
                 ? ctx->handlers.GetExposureTime_Max(ctx, &limit)
                 : GC_ERR_NOT_IMPLEMENTED,
             kFn, kLineLinePeriodReapply);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.max = limit;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                kLineLinePeriodReapply);
}

// ---- bit depth ----

int32_t SAL_IMX5xx_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetSensorBitDepth: %d\n", static_cast<int>(bits));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBitDepthCtx);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits), kFn,
                     kLineBitDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Tested before the bracket opens, since the bracket puts the sensor into standby and, on the
  // X4G3, switches the link off, which would break a running acquisition.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetSensorBitDepth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }

  uint32_t saved65 = 0;
  r = Expect(SAL_IMX5xx_OpenStandbyBracket(ctx, &saved65), kFn, kLineBitDepthBracket);
  if (r != GC_ERR_SUCCESS) return r;

  // A failed step inside the bracket puts the old depth back, takes the
  // sensor out of standby and gives register 65 its value; the step's code
  // is the answer.
  const uint32_t previous_bits = d.SensorBitDepth.value;
  // The steps are wrapped in a lambda so that every early return inside it ends at the one cleanup
  // below. A plain return from the outer function here would leave the sensor in standby. The
  // lambda shares r with the function by reference.
  r = [&]() -> int32_t {
    BitDepthRow row{};
    if (!BitDepthRowOf(bits, d.DualADCMode.value, &row)) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetSensorBitDepth ERROR: unsupported sensor bit depth: %d\n",
             static_cast<int>(bits));
      return GC_ERR_INVALID_VALUE;
    }
    const bool x4g3 = OnX4G3(ctx);
    // Registers 67 to 69 are written only on boards other than the X4G3, which has its own pair of
    // steps at the end of the bracket: the output format register and the transport update.
    if (!x4g3) {
      r = Expect(SAL_Common_WriteReg(ctx, kRegDataWord0, row.data_word), kFn, kLineBitDepthCamera);
      if (r == GC_ERR_SUCCESS) {
        r = Expect(SAL_Common_WriteReg(ctx, kRegDataWord1, kDataWord1), kFn, kLineBitDepthCamera);
      }
      if (r == GC_ERR_SUCCESS) {
        r = Expect(SAL_Common_WriteReg(ctx, kRegDataWord2, kDataWord2), kFn, kLineBitDepthCamera);
      }
      if (r != GC_ERR_SUCCESS) return r;
    }

    // Stored before the remaining steps so that the handlers they call see the new depth; the
    // failure path below puts the old number back.
    d.SensorBitDepth.value = bits;
    // Bits 1, 2 and 13 are cleared and the interface code is set in bits 1 and 2: 8 bits give 2 <<
    // 1 = 4, 12 bits give 2 and 10 bits give 0. The other bits, among them the sensor's enable in
    // bit 0, are kept.
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegControl, kBitDepthClearBits,
                                     row.interface_code << 1, kFn, kLineBitDepthCamera,
                                     kLineBitDepthCamera);
    if (r != GC_ERR_SUCCESS) return r;
    r = ModifySensorRegister(ctx, kSensorAdMode, kAdModeBitsMask, row.ad_code << 4, kFn,
                             kLineBitDepthSensor);
    if (r != GC_ERR_SUCCESS) return r;

    r = Expect(SAL_IMX5xx_InitRegisters(ctx, 1, row.column), kFn, kLineBitDepthPrograms);
    if (r != GC_ERR_SUCCESS) return r;
    // True only for 8 bits in combined dual-ADC mode, the one row that pairs interface code 2 with
    // AD code 1. The compression call is made for every depth, so that it is switched off again
    // when that case is left.
    const bool gradation = row.interface_code == 2 && row.ad_code == 1;
    r = Expect(SAL_IMX5xx_SetGradationCompressionTo8BitsForDualADC(ctx, gradation ? 1 : 0), kFn,
               kLineBitDepthPrograms);
    if (r != GC_ERR_SUCCESS) return r;
    if (gradation) {
      r = WriteSensor(ctx, kSensorGradation, 2, kFn, kLineBitDepthPrograms);
      if (r != GC_ERR_SUCCESS) return r;
    }
    const uint32_t type = SensorType(ctx);
    const FamilyMember* m = FindMember(type);
    if (m == nullptr) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetSensorBitDepth Error: invalid sensor_type:%d\n",
             static_cast<int>(type));
    }
    // An unlisted type is refused by the program walk itself.
    r = Expect(SAL_IMX5xx_InitRegisters(ctx, m != nullptr ? m->analog_block : 0, row.column), kFn,
               kLineBitDepthPrograms);
    if (r != GC_ERR_SUCCESS) return r;

    BoardTiming timing{};
    r = Expect(ReadBoardTiming(ctx, &timing), kFn, kLineBitDepthTiming);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_IMX5xx_SetGMRWT_Values(ctx, timing.gmrwt, timing.gmtwt, timing.gsdly), kFn,
               kLineBitDepthTiming);
    if (r != GC_ERR_SUCCESS) return r;

    if (type == 52) {
      const uint32_t mode = d.DualADCMode.value;
      // For type 52 the value 19 belongs to the combined mode at any depth and to the non-combined
      // mode at 12 bits only; non-combined at 8 or 10 bits, and dual ADC off, take 27. The
      // register depends on both settings, so a change of either has to come through here or write
      // it itself.
      const bool low = mode == SAL_DUAL_ADC_COMBINED ||
                       (mode == SAL_DUAL_ADC_NON_COMBINED && bits == 12);
      r = WriteSensor(ctx, kSensorAnalog8E8, low ? 19 : 27, kFn, kLineBitDepthTiming);
      if (r != GC_ERR_SUCCESS) return r;
    }
    // Sets the level that belongs to the new depth and so replaces whatever level was in force
    // before, including one chosen by the user.
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx, row.black), kFn,
               kLineBitDepthBlack);
    if (r != GC_ERR_SUCCESS) return r;
    if (x4g3) {
      r = WriteSensor(ctx, kSensorOutputFormat, row.output_format, kFn, kLineBitDepthTransport);
      if (r != GC_ERR_SUCCESS) return r;
      r = Expect(ctx->handlers.UpdateSensorTransport != nullptr
                     ? ctx->handlers.UpdateSensorTransport(ctx)
                     : GC_ERR_NOT_IMPLEMENTED,
                 kFn, kLineBitDepthTransport);
      if (r != GC_ERR_SUCCESS) return r;
    }
    return GC_ERR_SUCCESS;
  }();
  // Order matters: the old depth is stored again before the bracket is closed, and the result of
  // closing is dropped so that the caller gets the code of the step that failed.
  if (r != GC_ERR_SUCCESS) {
    d.SensorBitDepth.value = previous_bits;
    (void)SAL_IMX5xx_CloseStandbyBracket(ctx, saved65);
    return r;
  }
  // Closed before the line period is set again, so the HMAX writes that follow go to a sensor that
  // is out of standby.
  r = Expect(SAL_IMX5xx_CloseStandbyBracket(ctx, saved65), kFn, kLineBitDepthBracket);
  if (r != GC_ERR_SUCCESS) return r;

  // The minimum line length depends on the bit depth.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value),
             kFn, kLineBitDepthReapply);
  if (r != GC_ERR_SUCCESS) return r;
  // For types 46 to 48 the calibration value depends on the bit depth as well as on the gain, so
  // it is written anew although the gain has not changed.
  if (SAL_IMX54x_IsIMX53x(ctx) != 0) {
    return Expect(SAL_IMX53x_SetCalibrationFunction(ctx), kFn, kLineBitDepthReapply);
  }
  return GC_ERR_SUCCESS;
}

// ---- exposure minimum ----

int32_t SAL_IMX5xx_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static constexpr const char* kFn = "SAL_IMX5xx_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_GetExposureTime_Min\n");
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn,
                             .line_ctx = kLineExpMinCtx,
                             .output_name = "exposure_us",
                             .output = exposure_us,
                             .line_output = kLineExpMinOut});
  if (r != GC_ERR_SUCCESS) return r;
  float error_us = 0.0f;
  r = Expect(SAL_IMX5xx_GetExpTimeError(ctx, &error_us), kFn, kLineExpMinValues);
  if (r != GC_ERR_SUCCESS) return r;
  // The board timing is read even when the burst count does not need it, so a board without the
  // handler gets an error for single exposures too.
  BoardTiming timing{};
  r = Expect(ReadBoardTiming(ctx, &timing), kFn, kLineExpMinValues);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const float line_us = d.SensorLinePeriod.value;
  float minimum = 0.0f;
  // A single exposure needs one line plus the offset; a burst needs GMRWT lines plus the offset
  // and 0.05 us more. With a 10 us line and an offset of 2.46 us the minimum is 12.46 us, and in a
  // burst with GMRWT at 20 it is 200 + 2.51 = 202.51 us.
  if (d.ExposureBurstCount.value < 2) {
    minimum = line_us + error_us;
  } else {
    minimum = static_cast<float>(static_cast<double>(timing.gmrwt) * static_cast<double>(line_us) +
                                 (static_cast<double>(error_us) + 0.05));
  }
  // The limit is stored as well as returned, so calling this getter changes the camera definition.
  d.ExposureTime.min = minimum;
  *exposure_us = minimum;
  return GC_ERR_SUCCESS;
}

// ---- gain ----

int32_t SAL_IMX5xx_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetGainSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetGainSelector\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainSelCtx);
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsGainSelector_Settable, ctx, selector), kFn,
                     kLineGainSelSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Stored ahead of the range update, so Gain.min and Gain.max always follow the selector just
  // chosen and not the one before.
  d.GainSelector.value = selector;
  switch (selector) {
    case 0:
    case 1:
      return SAL_IMX5xx_UpdateSensorGainRanges(ctx);
    case 2:
      // The digital gain runs from 2^-19 to 32 as a linear factor; the limits are converted
      // because the gain range is kept in decibels for all selectors.
      d.Gain.min = SAL_LinearToDecibel(std::ldexp(1.0, -19));
      d.Gain.max = SAL_LinearToDecibel(32.0);
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetGainSelector ERROR: unsupported gain selector\n");
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

int32_t SAL_IMX5xx_UpdateSensorGainRanges(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_UpdateSensorGainRanges\n");
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX5xx_UpdateSensorGainRanges", kLineGainRangesCtx);
  }
  SAL_CameraDefinition& d = ctx->definition;
  d.Gain.min = 0.0f;
  d.Gain.max = 24.0f;
  if (SAL_IMX54x_IsIMX53x(ctx) != 0 && d.DualADCMode.value != SAL_DUAL_ADC_OFF) {
    // Taken unsigned: a ratio above 30 dB leaves the 24 dB maximum.
    const uint32_t headroom =
        30u - static_cast<uint32_t>(static_cast<int32_t>(std::trunc(d.DualADCGainRatio.value)));
    // On an IMX53x with dual ADC on, the gain ratio uses up part of a 30 dB budget and the rest is
    // the new maximum, never above 24 dB. A ratio of 12.9 is cut to 12 and leaves 18 dB; a ratio
    // of 3 would leave 27 dB, so the maximum stays at 24.
    if (headroom <= 24u) d.Gain.max = static_cast<float>(headroom);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_SetGain(SAL_Context* ctx, float gain) {
  static constexpr const char* kFn = "SAL_IMX53x_SetGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetGainCtx);
  const uint32_t selector = ctx->definition.GainSelector.value;
  // Refused before the common gain is called, so an unknown selector changes nothing.
  if (selector > 2) return GC_ERR_NOT_IMPLEMENTED;
  // The IMX common gain: analog for selectors 0 and 1, the digital gain
  // with its offset kept for 2.
  const int32_t r = Expect(SAL_IMX_Common_SetGain(ctx, gain), kFn, kLineSetGainStep);
  // The digital gain of selector 2 leaves the sensor's own gain alone, so the calibration, which
  // depends on the sensor gain, is written again only after an analog change. It has to follow the
  // gain step, because it reads back the gain that step has set.
  if (r != GC_ERR_SUCCESS || selector == 2) return r;
  return Expect(SAL_IMX53x_SetCalibrationFunction(ctx), kFn, kLineSetGainStep);
}

int32_t SAL_IMX53x_SetCalibrationFunction(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX53x_SetCalibrationFunction";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetCalibrationFunction\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCalibCtx);
  float gain_db = 0.0f;
  const int32_t r = Expect(SAL_IMX_Common_GetSensorGain(ctx, &gain_db), kFn, kLineCalibStep);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t type = SensorType(ctx);
  uint32_t value = 0;
  if (IsType46To48(type)) {
    // At 12 bits the value is 0 for any gain. At 8 or 10 bits it becomes 8 from 19 dB upwards,
    // with 19.0 itself included.
    value = ctx->definition.SensorBitDepth.value == 12 ? 0 : gain_db >= 19.0f ? 8 : 0;
  } else if (IsType52Or66To68(type)) {
    // The limit belongs to the lower side: 12.0 dB still gives 40, and anything above gives 32.
    value = gain_db <= 12.0f ? 40 : 32;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX53x_SetCalibrationFunction Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
    return GC_ERR_INVALID_VALUE;
  }
  return WriteSensor(ctx, kSensorCalibration, value, kFn, kLineCalibStep);
}

// ---- pixel formats ----

void SAL_IMX53x_PairPixelInfo(pixel_format_info_t* info, uint32_t dual_adc_mode) {
  if (info == nullptr) return;
  constexpr uint32_t kPairedLayout = 16;
  // The component flag tells whether the description is already paired, so a second call with the
  // same mode changes nothing. Without that test a repeated call would double or halve the sizes
  // again. A format with 2 bytes and 16 bits becomes 4 bytes and 32 bits in non-combined mode, and
  // returns to 2 and 16 in any other mode, with layout 0.
  const bool paired = info->multi_component != 0;
  if (dual_adc_mode == SAL_DUAL_ADC_NON_COMBINED) {
    if (paired) return;
    info->multi_component = 1;
    info->bytes_per_pixel = static_cast<uint16_t>(info->bytes_per_pixel * 2);
    info->storage_bits = static_cast<uint16_t>(info->storage_bits * 2);
    info->layout = kPairedLayout;
  } else if (paired) {
    info->multi_component = 0;
    info->bytes_per_pixel = static_cast<uint16_t>(info->bytes_per_pixel / 2);
    info->storage_bits = static_cast<uint16_t>(info->storage_bits / 2);
    info->layout = 0;
  }
}

namespace {

// The colour-filter code of a description as the readout direction moves
// it: both flips 1<->4 and 5<->6, ReverseX 1<->5 and 4<->6, ReverseY 1<->6
// and 4<->5.
[[nodiscard]] uint32_t MirrorCfa(uint32_t cfa, bool reverse_x, bool reverse_y) {
  struct Swap {
    uint32_t a;
    uint32_t b;
  };
  Swap swaps[2] = {};
  if (reverse_x && reverse_y) {
    swaps[0] = {1, 4};
    swaps[1] = {5, 6};
  } else if (reverse_x) {
    swaps[0] = {1, 5};
    swaps[1] = {4, 6};
  } else if (reverse_y) {
    swaps[0] = {1, 6};
    swaps[1] = {4, 5};
  } else {
    return cfa;
  }
  // Returns at the first match, so a code is exchanged once and not swapped back. The table for
  // both flips equals the two single flips in a row: ReverseX takes 1 to 5 and ReverseY takes 5 to
  // 4, which is the 1 and 4 pair. Codes outside the pairs pass unchanged.
  for (const Swap& s : swaps) {
    if (cfa == s.a) return s.b;
    if (cfa == s.b) return s.a;
  }
  return cfa;
}

}  // namespace

int32_t SAL_IMX5xx_UpdateSupportedPixelFormatsForColorDecimation(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX5xx_UpdateSupportedPixelFormatsForColorDecimation",
                           kLineDecimationCtx);
  }
  // Uses the same test as the choice between BGGR and GRBG in IsPixelFormat_Settable; the stored
  // filter and the formats offered would disagree if only one of them were changed.
  ctx->definition.PixelColorFilter.value = ctx->definition.DecimationHorizontal.value == 1 ? 3 : 4;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX5xx_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static constexpr const char* kFn = "SAL_IMX5xx_IsPixelFormat_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLinePixelCtx);
  SAL_CameraDefinition& d = ctx->definition;
  if (d.PixelFormat.available == 0) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX5xx_IsPixelFormat_Settable - Error: feature not available on this camera\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  const bool mono = IsMono(ctx);
  if (!mono) {
    // For a colour camera this query also refreshes PixelColorFilter in the definition, so it is
    // not free of side effects.
    const int32_t r = Expect(SAL_IMX5xx_UpdateSupportedPixelFormatsForColorDecimation(ctx), kFn,
                             kLinePixelConvert);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t cfa = mono ? KV_PF_CFA_NONE
                            : d.DecimationHorizontal.value == 1 ? KV_PF_CFA_BGGR : KV_PF_CFA_GRBG;
  const bool imx53x = SAL_IMX54x_IsIMX53x(ctx) != 0;
  const bool reverse_x = d.ReverseX.value == 1;
  const bool reverse_y = d.ReverseY.value == 1;
  // A null list counts as empty, and then every format is answered as not settable.
  const uint32_t count =
      d.PixelFormat.list != nullptr ? std::min(d.PixelFormat.count, kFormatsChecked) : 0;
  bool settable = false;
  // Each listed format is turned into a description, adapted to the present mode and turned back
  // into a code to compare. The loop goes on after a match, so a conversion error in a later entry
  // still makes the query fail.
  for (uint32_t i = 0; i < count; ++i) {
    pixel_format_info_t info{};
    int32_t r = Expect(ImageBuffer::GetPixelInfoFromFormat(d.PixelFormat.list[i], &info), kFn,
                       kLinePixelConvert);
    if (r != GC_ERR_SUCCESS) return r;
    // The filter is set before the mirroring, which starts from the unflipped arrangement;
    // whatever filter the listed format carried is replaced.
    info.cfa_type = cfa;
    if (imx53x) SAL_IMX53x_PairPixelInfo(&info, d.DualADCMode.value);
    info.cfa_type = MirrorCfa(info.cfa_type, reverse_x, reverse_y);
    uint32_t candidate = 0;
    r = Expect(ImageBuffer::GetFormatFromPixelInfo(info, &candidate), kFn, kLinePixelConvert);
    if (r != GC_ERR_SUCCESS) return r;
    if (candidate == format) settable = true;
  }
  return settable ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

// ---- sensor test pattern ----

int32_t SAL_IMX5xx_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetTestPattern\n");
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineTestPatternCtx,
                                "SAL_IMX5xx_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = d.TestPattern.value;
  // Stored before SetWidth is called, because the X4G3 width handler takes its depadding decision
  // from the stored pattern.
  d.TestPattern.value = pattern;
  if (OnX4G3(ctx)) {
    // The X4G3 width handler switches depadding off for the FPGA pattern.
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetWidth, ctx, d.Width.value), kFn,
               kLineTestPatternStep);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Any other generator than 0 is left to the common handler. That path needs no standby bracket
  // and does not touch sensor_test_pattern.
  if (d.TestPatternGeneratorSelector.value != 0) {
    return Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, kLineTestPatternStep);
  }

  uint32_t saved65 = 0;
  r = Expect(SAL_IMX5xx_OpenStandbyBracket(ctx, &saved65), kFn, kLineTestPatternStep);
  if (r != GC_ERR_SUCCESS) return r;
  // A failed or refused step inside the bracket keeps the old pattern
  // stored (the X4G3 width follows it again), takes the sensor out of
  // standby and gives register 65 its value; the step's code is the answer.
  r = [&]() -> int32_t {
    struct {
      uint32_t address;
      uint32_t value;
    } writes[4] = {};
    if (pattern == 0) {
      r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                                  d.SensorBlackLevelOffsetRaw.value),
                 kFn, kLineTestPatternStep);
      const uint32_t type = SensorType(ctx);
      // Types 53 to 56 take 6 as the value of the mode register when the pattern is off, the
      // others 2.
      const uint32_t mode = type >= 53 && type <= 56 ? 6 : 2;
      writes[0] = {kSensorPatternSource, 16};
      writes[1] = {kSensorPatternBlack, 1};
      writes[2] = {kSensorPatternMode, mode};
      writes[3] = {kSensorPatternNumber, 0};
    } else if (pattern == kSupportedSensorPattern) {
      // The pattern runs without black level; the user's value stays stored
      // for pattern 0 to restore.
      r = WriteBlackLevelUnstored(ctx, 0, kFn, kLineTestPatternStep);
      writes[0] = {kSensorPatternSource, 31};
      writes[1] = {kSensorPatternBlack, 0};
      writes[2] = {kSensorPatternMode, 7};
      writes[3] = {kSensorPatternNumber, kSupportedSensorPattern};
    } else {
      KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetTestPattern - ERROR: unsupported test pattern %d\n",
             static_cast<int>(pattern));
      return GC_ERR_NOT_IMPLEMENTED;
    }
    // Catches the black-level step of either branch, so the four pattern registers are written
    // only after the level is in place.
    if (r != GC_ERR_SUCCESS) return r;
    for (const auto& w : writes) {
      r = WriteSensor(ctx, w.address, w.value, kFn, kLineTestPatternStep);
      if (r != GC_ERR_SUCCESS) return r;
    }
    return GC_ERR_SUCCESS;
  }();
  if (r != GC_ERR_SUCCESS) {
    d.TestPattern.value = previous;
    (void)SAL_IMX5xx_CloseStandbyBracket(ctx, saved65);
    // Runs after the old pattern number has been stored again, so the width handler works out its
    // depadding from that one. The result is dropped because the code of the failed step is to be
    // returned.
    if (OnX4G3(ctx)) (void)SAL_Kit_CallSlot(ctx->handlers.SetWidth, ctx, d.Width.value);
    return r;
  }
  r = Expect(SAL_IMX5xx_CloseStandbyBracket(ctx, saved65), kFn, kLineTestPatternStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Recorded only when the registers are written and the bracket is closed, so after a failure it
  // still names the last sensor pattern that was completely applied.
  ctx->sensor_test_pattern = pattern;
  return GC_ERR_SUCCESS;
}

// ---- die temperature ----

int32_t SAL_IMX5xx_GetTemperatureImageSensorDieRaw(SAL_Context* ctx, float* celsius) {
  static constexpr const char* kFn = "SAL_IMX5xx_GetTemperatureImageSensorDieRaw";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_GetTemperatureImageSensorDieRaw\n");
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn,
                             .line_ctx = kLineTemperatureCtx,
                             .output_name = "sensor_temperature",
                             .output = celsius,
                             .line_output = kLineTemperatureOut});
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, kSensorThermometer, 1, kFn, kLineTemperatureStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The measurement runs while the start register still reads 1; the bound
  // is tested after every read, before the value is looked at.
  uint32_t state = 1;
  // A failed read leaves done at false and hands its error code to the wait, so the value left
  // over from an earlier read is never taken as the end of the measurement.
  r = KvHardwareWait_Poll(ctx->op_timer, kFn, SAL_KIT_PORT_STANDARD.rule, [&](bool* done) {
    const int32_t read = SAL_Kit_ReadSensorRegister(ctx, kSensorThermometer, &state);
    *done = read == GC_ERR_SUCCESS && state != 1;
    return read;
  });
  r = Expect(r, kFn, kLineTemperatureStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Read only after the wait has ended, since before that the measurement may still be running.
  // The conversion is linear: a raw value of 100 gives (100 - 51.784) / 1.3125, about 36.7
  // degrees, and raw values of 51 and below come out negative.
  uint32_t raw = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorTemperature, &raw), kFn,
             kLineTemperatureStep);
  if (r != GC_ERR_SUCCESS) return r;
  *celsius = static_cast<float>((static_cast<double>(raw) - 51.784) / 1.3125);
  return GC_ERR_SUCCESS;
}

// ---- horizontal window ----

int32_t SAL_IMX53x_SetHorizontalDimension(SAL_Context* ctx, uint32_t is_width, uint32_t value,
                                          uint32_t crop_offset, uint32_t crop_width,
                                          uint32_t crop_width_max, uint32_t depadding_enable,
                                          uint32_t depadding_shift, uint32_t line_words) {
  static constexpr const char* kFn = "SAL_IMX53x_SetHorizontalDimension";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetHorizontalDimension\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHorizontalCtx);
  int32_t r = GC_ERR_SUCCESS;
  // The new value is stored before the update calls, which work from the definition. A width
  // changes the size of the image, so the increments and the stream size are renewed as well; an
  // offset only moves the limits.
  if (is_width == 1) {
    ctx->definition.Width.value = value;
    r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineHorizontalStep);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn, kLineHorizontalStep);
  } else {
    ctx->definition.OffsetX.value = value;
    r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineHorizontalStep);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Cropping counts in units of 8 and takes a start and an end, not a width. The end is added up
  // before the shift: offset 12 and width 12 give start 1 and end 24 >> 3 = 3, whereas shifting
  // each part first would give 2.
  r = Expect(SAL_Common_SetCropping(ctx, crop_offset >> 3, (crop_offset + crop_width) >> 3,
                                  crop_width_max >> 3),
           kFn, kLineHorizontalStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_SetDepadding(ctx, depadding_enable, depadding_shift, line_words), kFn,
           kLineHorizontalStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes last so that the header data is built from the final width, offset, cropping and
  // depadding.
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineHorizontalStep);
}

// ---- Initialize ----

int32_t SAL_IMX5xx_Initialize(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX5xx_Initialize", kLineInitializeCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // Region 0 takes over the height and offset already in the definition, so both have to be filled
  // in before this call. The other regions start with the minimum height and are marked 0.
  ctx->regions[0] = {d.Height.value, d.OffsetY.value, 1};
  for (uint32_t k = 1; k < SAL_REGIONS_IN_USE; ++k) ctx->regions[k] = {d.Height.min, 0, 0};
  d.RegionSelector.value = 0;
  constexpr uint32_t kInitialHmax = 716;
  constexpr uint32_t kLargestHmax = 65520;
  // These are starting values in the definition only; nothing is written to the sensor here. The
  // minimum equals the starting period until SetSensorLinePeriod replaces it with the one for the
  // actual mode.
  d.SensorLinePeriod.value = static_cast<float>(kInitialHmax) * kHmaxPeriodUs;
  d.SensorLinePeriod.min = d.SensorLinePeriod.value;
  d.SensorLinePeriod.max = static_cast<float>(kLargestHmax) * kHmaxPeriodUs;
  // The same level that BitDepthRowOf lists for 12 bits; the first SetSensorBitDepth call replaces
  // it with the one of the depth chosen.
  d.SensorBlackLevelOffsetRaw.value = 32;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = 4095;
  d.TestPattern.value = 0;
  d.TestPatternGeneratorSelector.value = 0;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.ReverseX.value = 0;
  d.ReverseY.value = 0;
  d.DualTriggerExposureZoneDividerPosition.value = 0;
  d.ExposureMode.value = 1;
  ctx->sensor_mode_index = 0;
  // Table and row count have to be switched together, since the mono table has a different number
  // of rows from the colour one and the count is what bounds a walk through it.
  if (IsMono(ctx)) {
    ctx->sensor_mode_table = IMX5xx_BinDecMono;
    ctx->sensor_mode_count = IMX5xx_BIN_DEC_MONO_ROWS;
  } else {
    ctx->sensor_mode_table = IMX5xx_BinDecColour;
    ctx->sensor_mode_count = IMX5xx_BIN_DEC_COLOUR_ROWS;
  }
  return GC_ERR_SUCCESS;
}
