// The IMX25x sensor file: per-sensor values, register tables, start-up,
// standby and SERDES reset, enable and disable, input clock, die
// temperature, Initialize and the fill. The readout modes, line timing and
// exposure are in SAL_IMX250_Exposure.cpp, trigger and bursts in
// SAL_IMX250_Trigger.cpp.
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"

#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX250_Internal.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx250_tables.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Rows: binning vertical, binning horizontal, binning pattern, decimation
// vertical, decimation horizontal, decimation pattern.
const BinDecEntry SAL_IMX250_Mono6Modes[SAL_IMX250_MONO6_ROWS] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 1}, {2, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 2, 1}, {1, 1, 1, 2, 2, 1}, {2, 1, 1, 1, 2, 1},
};
// Adds horizontal binning to the six-row mono set. No row bins and decimates the same axis: {1, 2,
// 1, 2, 1, 1} bins horizontally and decimates vertically, and {2, 1, 1, 1, 2, 1} does the reverse.
// Row 0 has every factor at 1, which Initialize relies on when it sets the mode index to 0.
const BinDecEntry SAL_IMX250_Mono9Modes[SAL_IMX250_MONO9_ROWS] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 1}, {2, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 2, 1}, {1, 2, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 1},
    {2, 2, 1, 1, 1, 1}, {1, 2, 1, 2, 1, 1}, {2, 1, 1, 1, 2, 1},
};
// Both patterns stay at 2 and both binning factors at 1 in these rows, so colour models differ
// only in the decimation factors.
const BinDecEntry SAL_IMX250_ColourModes[SAL_IMX250_COLOUR_ROWS] = {
    {1, 1, 2, 1, 1, 2}, {1, 1, 2, 2, 1, 2}, {1, 1, 2, 1, 2, 2}, {1, 1, 2, 2, 2, 2},
};
// Decimation only: both binning factors are 1 in all four rows, unlike the mono tables above.
const BinDecEntry SAL_IMX250_Mono50Modes[SAL_IMX250_MONO50_ROWS] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 1}, {1, 1, 1, 1, 2, 1}, {1, 1, 1, 2, 2, 1},
};
// All factors are 1 here; the rows differ only in the binning and decimation patterns, covering
// the four pairings of 1 and 2.
const BinDecEntry SAL_IMX250_Type29Modes[SAL_IMX250_TYPE29_ROWS] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 2}, {1, 1, 2, 1, 1, 1}, {1, 1, 2, 1, 1, 2},
};

namespace {

using sal_imx250::CameraModify;
using sal_imx250::CameraRead;
using sal_imx250::CameraWrite;
using sal_imx250::Expect;
using sal_imx250::kFile;
using sal_imx250::SensorRead;
using sal_imx250::SensorType;
using sal_imx250::SensorWrite;

// ---- data ----

struct ValueEntry {
  // The sensor type and the value type together form the lookup key, so a pair should appear once.
  // The search takes the first match, and a second entry for the same pair would never be reached.
  uint32_t sensor_type;
  uint32_t value_type;
  uint32_t value;
};
constexpr ValueEntry kValues[] = {
#define SAL_IMX250_VALUE(sensor, type, value) {sensor, type, value},
#include "Layers/SAL/B/sal_imx250_values.def"
#undef SAL_IMX250_VALUE
};
// This checks the number of entries, not that each pair is present. A pair left out while another
// is doubled still compiles and shows up only as a failed lookup at run time.
static_assert(std::size(kValues) == SAL_IMX250_VALUE_ENTRIES,
              "sal_imx250_values.def holds nine values for each of the seven sensor types");

// One write of the start-up list: a fixed value, or a byte of a per-sensor
// value.
struct StartWrite {
  uint32_t address;
  // Decides how the next two fields are read. When true, value is an index into the array
  // InitSensor fills and byte picks 0 to 3 of that word; when false, value is written as it stands
  // and byte is unused.
  bool from_value;
  uint32_t value;  // the fixed value, or the value type
  uint32_t byte;   // byte of the per-sensor value
};
// InitSensor walks this array from front to back, so the order of lines in the .def file is the
// order of the sensor writes.
constexpr StartWrite kStartList[] = {
#define SAL_IMX250_START_FIXED(address, value) {address, false, value, 0},
#define SAL_IMX250_START_VALUE(address, type, byte) {address, true, type, byte},
#include "Layers/SAL/B/sal_imx250_start.def"
#undef SAL_IMX250_START_FIXED
#undef SAL_IMX250_START_VALUE
};
// Adding or removing a line in the .def file needs the matching change to
// SAL_IMX250_START_LIST_WRITES, or the build stops here.
static_assert(std::size(kStartList) == SAL_IMX250_START_LIST_WRITES,
              "sal_imx250_start.def holds the 44 writes of the start-up list");

// The per-sensor values the start-up list reads, read before its first
// write.
constexpr uint32_t kStartValueTypes[] = {
    SAL_IMX250_VALUE_VMAX,   SAL_IMX250_VALUE_READOUT_MODE, SAL_IMX250_VALUE_INPUT_CLOCK,
    SAL_IMX250_VALUE_OUTPUT, SAL_IMX250_VALUE_029E,         SAL_IMX250_VALUE_02A0,
};

// The input clocks by selection: the FPGA clock (MHz) and the sensor's
// word for types 19, 22, 24, 25, 50 and for types 29, 30.
struct InputClock {
  // This is the value handed to SAL_Common_SetClock. The two words below are split into four
  // sensor writes by SetSensorInputClock and must describe the same frequency as this field.
  float mhz;
  uint32_t word;
  uint32_t word_29_30;
};
// The row number is the selection argument of SetSensorInputClock, so rows can't be reordered
// without changing callers and kInputClock75. Selection 2 gives 75.0 MHz with 0x00100010, or
// 0x0C800F80 for types 29 and 30.
constexpr InputClock kInputClocks[] = {
    {37.5f, 0x02100210u, 0x08800B80u},
    {54.0f, 0x00160016u, 0x0CB00FB0u},
    {75.0f, 0x00100010u, 0x0C800F80u},
};
// The selection Initialize applies (75 MHz).
constexpr uint32_t kInputClock75 = 2;
// The second FPGA clock and the third (off).
constexpr float kSecondClockMhz = 200.0f;
constexpr float kThirdClockMhz = 0.0f;

// The words EnableSensor writes before register 64, in order.
struct CameraWord {
  uint32_t reg;
  uint32_t value;
};
// Written in full before register 64, so the frame, receiver and column setup is in place when
// EnableSensor writes the control word and InitSensor later sets the run bit.
constexpr CameraWord kEnableWords[] = {
    {SAL_IMX250_REG_SETUP_70, 0xFFFF000Bu},
    {SAL_IMX250_REG_FRAME_SETUP, 2094},
    {SAL_IMX250_REG_HMAX, 396},
    {SAL_IMX250_REG_DATA_MASK, 0xFFF0},
    {SAL_IMX250_REG_RX_SETUP_A, SAL_IMX250_RX_SETUP_A},
    {SAL_IMX250_REG_RX_SETUP_B, SAL_IMX250_RX_SETUP_B},
    {SAL_IMX250_REG_SETUP_71, 160},
    {SAL_IMX250_REG_SETUP_72, 160},
    {SAL_IMX250_REG_COLUMNS, SAL_IMX250_COLUMNS_DEFAULT},
};
// Register 64 as EnableSensor leaves it, less the lane code: 12-bit data,
// normal mode, timed exposure, exposure in line periods, SERDES running.
constexpr uint32_t kEnableControl = 0xC82;

// The lane code of the largest output channel count.
struct Lanes {
  uint32_t channels;
  uint32_t code;
};
// Matched exactly and not rounded, so a channel maximum other than 4, 8 or 16 makes EnableSensor
// fail. The codes follow no formula from the count.
constexpr Lanes kLanes[] = {{8, 1}, {16, 9}, {4, 3}};

// The burst-mode byte 0x0236 of the normal and the exposure-burst start-up.
constexpr uint32_t kBurstModeNormal = 0xF0;
constexpr uint32_t kBurstModeBurst = 0xC0;

// Pauses (ms): the SERDES reset pulse and the settling after start-up.
constexpr uint32_t kSerdesPulseMs = 1;
constexpr uint32_t kStartSettleMs = 10;

// Standby at sensor 0x0200, the SERDES reset after it; the disable clears
// the run and SERDES bits of register 64.
constexpr SAL_KitSerdesSensor kSerdesSensor = {
    SAL_IMX250_SREG_STANDBY, SAL_IMX250_REG_CONTROL,
    SAL_IMX250_CONTROL_RUN | SAL_IMX250_CONTROL_SERDES, &SAL_IMX250_ResetSerdes};

// The die thermometer: degrees = kTemperatureAt0 - kTemperaturePerCount x raw.
constexpr double kTemperatureAt0 = 246.312;
constexpr double kTemperaturePerCount = 0.304;

// The defaults Initialize gives the feature records.
constexpr uint32_t kBlackLevel = 32;
constexpr uint32_t kBlackLevelMax = 4095;
constexpr float kLinePeriodMinUs = 2.8933334f;  // 217 clocks of 75 MHz
constexpr float kLinePeriodMaxUs = 873.8f;      // 65535 clocks

// Gain selectors of the FPGA's digital gain and of the sensor's gain.
constexpr uint32_t kGainSelectorDigital = 2;
constexpr uint32_t kGainSelectorSensor = 1;

// ---- source lines quoted by the failure forms, one per check ----

constexpr int kLineValueCtx = 301;
// These numbers are only passed on to the reporting helpers and steer no control flow here. Checks
// made by one helper call may share a number, as this pair does.
constexpr int kLineValueOut = 301;
constexpr int kLineRegistersCtx = 322;
constexpr int kLineRegistersColour = 331;
constexpr int kLineRegistersTable = 333;
constexpr int kLineRegistersExtra = 341;
constexpr int kLineResetCtx = 362;
constexpr int kLineResetRead = 364;
constexpr int kLineResetLow = 366;
constexpr int kLineResetHigh = 369;
constexpr int kLineStandbyCtx = 376;
constexpr int kLineStandbyWrite = 378;
constexpr int kLineStandbyReset = 381;
constexpr int kLineDisableCtx = 388;
constexpr int kLineDisableStandby = 390;
constexpr int kLineDisableControl = 392;
constexpr int kLineInitSensorCtx = 399;
constexpr int kLineInitSensorRead = 402;
constexpr int kLineInitSensorMode = 406;
constexpr int kLineInitSensorRun = 409;
constexpr int kLineInitSensorBurstMode = 412;
constexpr int kLineInitSensorGroup0 = 415;
constexpr int kLineInitSensorGroup1 = 417;
constexpr int kLineInitSensorValues = 421;
constexpr int kLineInitSensorList = 447;
constexpr int kLineInitSensorReset = 452;
constexpr int kLineEnableCtx = 459;
constexpr int kLineEnableWords = 462;
constexpr int kLineEnableControl = 476;
constexpr int kLineEnableInit = 478;
constexpr int kLineClockCtx = 485;
constexpr int kLineClockDisable = 503;
constexpr int kLineClockSet = 508;
constexpr int kLineClockEnable = 511;
constexpr int kLineClockWord = 514;
constexpr int kLineTemperatureCtx = 528;
constexpr int kLineTemperatureOut = 528;
constexpr int kLineTemperatureLatch = 533;
constexpr int kLineTemperatureRead = 537;
constexpr int kLineInitCtx = 552;
constexpr int kLineInitDal = 554;
constexpr int kLineInitClock = 558;
constexpr int kLineInitEnable = 581;
constexpr int kLineInitCommon = 585;
constexpr int kLineInitReapply = 588;
constexpr int kLineInitExposureMode = 592;
constexpr int kLineInitGainDigital = 611;
constexpr int kLineInitGainSensor = 620;
constexpr int kLineInitModes = 625;
constexpr int kLineInitTestPattern = 629;
constexpr int kLineInitBurst = 633;
constexpr int kLineInitFrameRate = 637;

// ---- Initialize's re-apply list ----

// The stored settings Initialize applies again, in order; the file's own
// setters and the common window setters are called directly, the others
// through their slots.
constexpr SAL_KitReapplyStep kInitReapply[] = {
    {"SensorBitDepth",
     [](SAL_Context* c) {
       // The stored value is read when the step runs, not when the table is built, so a step sees
       // what Initialize and the earlier steps have left in the definition.
       return SAL_IMX250_SetSensorBitDepth(c, c->definition.SensorBitDepth.value);
     }},
    {"SensorOutputChannelCount",
     [](SAL_Context* c) {
       return SAL_IMX250_SetSensorOutputChannelCount(c,
                                                     c->definition.SensorOutputChannelCount.value);
     }},
    {"SensorBlackLevelOffsetRaw",
     [](SAL_Context* c) {
       // Passes the constant and not the stored value. Initialize puts the same constant into the
       // definition before this list runs, so the two agree; change them together.
       return SAL_Kit_CallSlot(c->handlers.SetSensorBlackLevelOffsetRaw, c, kBlackLevel);
     }},
    {"OffsetX", [](SAL_Context* c) { return SAL_Common_SetOffsetX(c, c->definition.OffsetX.value); }},
    SAL_KIT_REAPPLY(OffsetY),
    {"Width", [](SAL_Context* c) { return SAL_Common_SetWidth(c, c->definition.Width.value); }},
    SAL_KIT_REAPPLY(Height),
    {"ExposureTime",
     [](SAL_Context* c) { return SAL_IMX250_SetExposureTime(c, c->definition.ExposureTime.value); }},
    SAL_KIT_REAPPLY(PixelFormat),
    {"SensorLinePeriod",
     [](SAL_Context* c) {
       return SAL_IMX250_SetSensorLinePeriod(c, c->definition.SensorLinePeriod.value);
     }},
    {"ReverseX", [](SAL_Context* c) { return SAL_Kit_CallSlot(c->handlers.SetReverseX, c, 0u); }},
    {"ReverseY", [](SAL_Context* c) { return SAL_Kit_CallSlot(c->handlers.SetReverseY, c, 0u); }},
};

// ---- helpers ----

const Lanes* FindLanes(uint32_t channels) {
  for (const Lanes& l : kLanes) {
    if (l.channels == channels) return &l;
  }
  return nullptr;
}

// The binning and decimation table of a sensor type and model; null for a
// type outside the family.
const BinDecEntry* ModeTable(const SAL_Context* ctx, uint32_t sensor_type, uint32_t* rows) {
  // The model matters for types 19, 22, 24, 25, 30 and 50. Type 29 has one table whichever model
  // it is.
  const bool mono = sal_imx250::IsMono(ctx);
  switch (sensor_type) {
    case SAL_IMX250_TYPE_19:
    case SAL_IMX250_TYPE_22:
    case SAL_IMX250_TYPE_24:
    case SAL_IMX250_TYPE_25:
    case SAL_IMX250_TYPE_30:
      if (!mono) {
        *rows = SAL_IMX250_COLOUR_ROWS;
        return SAL_IMX250_ColourModes;
      }
      // A horizontal binning maximum of 1 means that the model can't bin horizontally, so it gets
      // the table in which the horizontal binning factor is 1 in all rows. The limit must
      // therefore be set in the definition before Initialize runs.
      if (ctx->definition.BinningHorizontal.max == 1) {
        *rows = SAL_IMX250_MONO6_ROWS;
        return SAL_IMX250_Mono6Modes;
      }
      *rows = SAL_IMX250_MONO9_ROWS;
      return SAL_IMX250_Mono9Modes;
    case SAL_IMX250_TYPE_50:
      // Mono type 50 has its own table without binning, while its colour model shares the common
      // colour table.
      if (mono) {
        *rows = SAL_IMX250_MONO50_ROWS;
        return SAL_IMX250_Mono50Modes;
      }
      *rows = SAL_IMX250_COLOUR_ROWS;
      return SAL_IMX250_ColourModes;
    case SAL_IMX250_TYPE_29:
      *rows = SAL_IMX250_TYPE29_ROWS;
      return SAL_IMX250_Type29Modes;
    default:
      // The row count is left untouched here, so the caller must test the pointer before it uses
      // the count.
      return nullptr;
  }
}

// Byte n (0 to 3) of a word.
[[nodiscard]] uint32_t ByteOf(uint32_t word, uint32_t n) { return (word >> (8 * n)) & 0xFFu; }

}  // namespace

// ---------------------------------------------------------------------------
// Per-sensor values and register tables

int32_t SAL_IMX250_GetIMX25xSpecificValue(SAL_Context* ctx, uint32_t value_type,
                                          uint32_t* value) {
  static const char* const kFunc = "SAL_IMX250_GetIMX25xSpecificValue";
  const int32_t r =
      SAL_Kit_GuardOutput(kFile, ctx, value, kFunc, kLineValueCtx, kLineValueOut);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t sensor_type = SensorType(ctx);
  // A linear scan on both key fields. The output is written by this loop only on a match, so after
  // a failed lookup the caller must go by the return code and not by the value.
  for (const ValueEntry& e : kValues) {
    if (e.sensor_type == sensor_type && e.value_type == value_type) {
      *value = e.value;
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX250_GetIMX25xSpecificValue Error: value type:%d not found for sensor:%d\n",
         static_cast<int>(value_type), static_cast<int>(sensor_type));
  return GC_ERR_INVALID_PARAMETER;
}

// Picks the register program by sensor type and runs one group of it, using the given column of
// settings. Group and column go to the program runner unchanged. Type 50 runs two programs: the
// one shared with types 24 and 25, then its own extra one.
int32_t SAL_IMX250_InitRegisters(SAL_Context* ctx, uint32_t group, uint32_t column) {
  static const char* const kFunc = "SAL_IMX250_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineRegistersCtx);
  const uint32_t sensor_type = SensorType(ctx);
  const SAL_KitProgram* table = nullptr;
  const SAL_KitProgram* extra = nullptr;
  if (sal_imx250::IsType19Or22(sensor_type)) {
    table = &SAL_IMX250_Init_19_22;
  } else if (sal_imx250::IsType24Or25(sensor_type)) {
    if (!sal_imx250::IsMono(ctx)) {
      // Needed only for colour models of types 24 and 25, and sent before the table. It is
      // repeated on each call, so InitSensor, which runs two groups, sends it twice.
      const int32_t r = SensorWrite(ctx, SAL_IMX250_SREG_COLOUR, 0, kFunc, kLineRegistersColour);
      if (r != GC_ERR_SUCCESS) return r;
    }
    table = &SAL_IMX250_Init_24_25_50;
  } else if (sensor_type == SAL_IMX250_TYPE_50) {
    table = &SAL_IMX250_Init_24_25_50;
    // Runs after the shared table with the same group and column, so where both write a register,
    // the value from the extra table is the one that stays.
    extra = &SAL_IMX250_Init_50_Extra;
  } else if (sal_imx250::IsType29Or30(sensor_type)) {
    table = &SAL_IMX250_Init_29_30;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_InitRegisters Error: invalid sensor_type:%d\n",
           static_cast<int>(sensor_type));
    return GC_ERR_INVALID_VALUE;
  }
  // A failure in the shared table ends the call before the extra table starts. For types without
  // an extra table this result is the final one.
  const int32_t r = Expect(SAL_Kit_RunProgram(ctx, table, group, column), kFunc, kLineRegistersTable);
  if (r != GC_ERR_SUCCESS || extra == nullptr) return r;
  return Expect(SAL_Kit_RunProgram(ctx, extra, group, column), kFunc, kLineRegistersExtra);
}

// ---------------------------------------------------------------------------
// SERDES, standby, start-up, enable and disable

int32_t SAL_IMX250_ResetSerdes(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX250_ResetSerdes";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineResetCtx);
  // Register 64 is read once, and both writes below are built from that copy. The other control
  // bits, such as normal mode and run, thus keep their state through the pulse.
  uint32_t control = 0;
  int32_t r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFunc, kLineResetRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraWrite(ctx, SAL_IMX250_REG_CONTROL, control & ~SAL_IMX250_CONTROL_SERDES, kFunc,
                  kLineResetLow);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kSerdesPulseMs);
  // The bit is set explicitly rather than restored, so the SERDES ends up running even if its bit
  // was clear when the call began.
  return CameraWrite(ctx, SAL_IMX250_REG_CONTROL, control | SAL_IMX250_CONTROL_SERDES, kFunc,
                     kLineResetHigh);
}

// The sequence itself lives in the shared helper; kSerdesSensor supplies this sensor's standby
// register, the control register and ResetSerdes as the reset to use.
int32_t SAL_IMX250_SetSensorStandby(SAL_Context* ctx, uint32_t on) {
  return SAL_Kit_SerdesStandby(kFile, ctx, kSerdesSensor, on, "SAL_IMX250_SetSensorStandby",
                               {kLineStandbyCtx, kLineStandbyWrite, kLineStandbyReset});
}

// Uses the same description as the standby call. EnableSensor is the counterpart: it rewrites the
// control register as a whole and runs the start-up again.
int32_t SAL_IMX250_DisableSensor(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_DisableSensor\n");
  return SAL_Kit_SerdesDisable(
      kFile, ctx, kSerdesSensor, "SAL_IMX250_DisableSensor",
      {kLineDisableCtx, kLineDisableStandby, kLineDisableControl, kLineDisableControl});
}

// Runs the start-up with register 64 already set up by EnableSensor. A nonzero mode selects normal
// operation and 0 the exposure burst. The sensor is left with 12-bit settings whatever width is
// stored, so a caller that needs another width must apply the bit depth afterwards, as Initialize
// does through its re-apply list.
int32_t SAL_IMX250_InitSensor(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_IMX250_InitSensor";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_InitSensor\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitSensorCtx);
  const bool normal = mode != 0;
  uint32_t control = 0;
  int32_t r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFunc, kLineInitSensorRead);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode bit is set or cleared in a write of its own, and the run bit follows in a second
  // write, so the mode is already chosen when the run bit goes up.
  control = normal ? control | SAL_IMX250_CONTROL_NORMAL : control & ~SAL_IMX250_CONTROL_NORMAL;
  r = CameraWrite(ctx, SAL_IMX250_REG_CONTROL, control, kFunc, kLineInitSensorMode);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraWrite(ctx, SAL_IMX250_REG_CONTROL, control | SAL_IMX250_CONTROL_RUN, kFunc,
                  kLineInitSensorRun);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor's burst-mode byte has to agree with the mode bit just written to register 64; both
  // derive from the same flag.
  r = SensorWrite(ctx, SAL_IMX250_SREG_BURST_MODE, normal ? kBurstModeNormal : kBurstModeBurst,
                  kFunc, kLineInitSensorBurstMode);
  if (r != GC_ERR_SUCCESS) return r;
  // The 12-bit settings; the bit-depth handler applies the current width.
  r = Expect(SAL_IMX250_InitRegisters(ctx, SAL_IMX250_GROUP_START, SAL_IMX250_COLUMN_12BIT),
             kFunc, kLineInitSensorGroup0);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_InitRegisters(ctx, SAL_IMX250_GROUP_WIDTH, SAL_IMX250_COLUMN_12BIT),
             kFunc, kLineInitSensorGroup1);
  if (r != GC_ERR_SUCCESS) return r;

  // Indexed by value type, not by position in kStartValueTypes. Entries not listed there stay 0,
  // so a start-up line that uses a further value type also needs that type added to the list, or
  // zeros are written to the sensor.
  uint32_t values[SAL_IMX250_VALUE_TYPES] = {};
  // Looking up all the values first means that an unknown type or missing value is found before
  // any write of the start-up list has gone out.
  for (uint32_t type : kStartValueTypes) {
    r = sal_imx250::SpecificValue(ctx, type, &values[type], kFunc, kLineInitSensorValues);
    if (r != GC_ERR_SUCCESS) return r;
  }
  for (const StartWrite& w : kStartList) {
    // Wide values are spread over several byte registers. For a value of 0x1234, byte 0 gives
    // 0x34, byte 1 gives 0x12, and bytes 2 and 3 give 0.
    const uint32_t value = w.from_value ? ByteOf(values[w.value], w.byte) : w.value;
    r = SensorWrite(ctx, w.address, value, kFunc, kLineInitSensorList);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The wait comes before the reset so that the SERDES is restarted on the output of a sensor that
  // has had time to settle.
  Sleep(kStartSettleMs);
  return Expect(SAL_IMX250_ResetSerdes(ctx), kFunc, kLineInitSensorReset);
}

// Brings the sensor up from scratch: the setup words, then register 64, then the normal start-up.
// It restores none of the stored user settings, so whoever calls it must re-apply those that the
// start-up overwrites. A failure stops the sequence at that step.
int32_t SAL_IMX250_EnableSensor(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX250_EnableSensor";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_EnableSensor\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineEnableCtx);
  for (const CameraWord& w : kEnableWords) {
    const int32_t r = CameraWrite(ctx, w.reg, w.value, kFunc, kLineEnableWords);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The lane code follows the largest channel count of the model, not the count in use; the
  // current count is applied separately by SetSensorOutputChannelCount.
  const uint32_t channels_max = ctx->definition.SensorOutputChannelCount.max;
  const Lanes* lanes = FindLanes(channels_max);
  if (lanes == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX250_EnableSensor ERROR: unsupported sensor output channel max count: %d\n",
           static_cast<int>(channels_max));
    return GC_ERR_INVALID_VALUE;
  }
  // The whole register is written rather than modified, so bits left from an earlier run are
  // dropped. A maximum of 16 channels puts code 9 into the lane field. InitSensor then reads this
  // word back and builds on it.
  const int32_t r =
      CameraWrite(ctx, SAL_IMX250_REG_CONTROL,
                  kEnableControl | (lanes->code << SAL_IMX250_CONTROL_LANE_SHIFT), kFunc,
                  kLineEnableControl);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX250_InitSensor(ctx, 1), kFunc, kLineEnableInit);
}

// ---------------------------------------------------------------------------
// Input clock

int32_t SAL_IMX250_SetSensorInputClock(SAL_Context* ctx, uint32_t selection) {
  static const char* const kFunc = "SAL_IMX250_SetSensorInputClock";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetSensorInputClock\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineClockCtx);
  // Selections 0 to 2 are valid. This test and the sensor type test come before the disable, so a
  // rejected call leaves the sensor and its clock as they were.
  if (selection >= std::size(kInputClocks)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX250_SetSensorInputClock ERROR: unsupported sensor input clock: %d\n",
           static_cast<int>(selection));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t sensor_type = SensorType(ctx);
  if (!sal_imx250::IsFamily(sensor_type)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_SetSensorInputClock ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const InputClock& clock = kInputClocks[selection];
  const uint32_t word = sal_imx250::IsType29Or30(sensor_type) ? clock.word_29_30 : clock.word;

  // The sensor is stopped before its clock changes and started again afterwards. EnableSensor runs
  // the full start-up, so each clock change also resets the sensor registers that the start-up
  // writes.
  int32_t r = Expect(SAL_IMX250_DisableSensor(ctx), kFunc, kLineClockDisable);
  if (r != GC_ERR_SUCCESS) return r;
  // The frequencies reached are written back; nothing here reads them.
  float clock_0 = clock.mhz;
  float clock_1 = kSecondClockMhz;
  float clock_2 = kThirdClockMhz;
  // The call takes pointers and may write through them, which is why the constants are copied into
  // local variables first.
  r = Expect(SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2), kFunc, kLineClockSet);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_EnableSensor(ctx), kFunc, kLineClockEnable);
  if (r != GC_ERR_SUCCESS) return r;
  // Written after EnableSensor because its start-up list depends only on the sensor type and knows
  // nothing of the selection. Each register takes one byte, lowest first, and the second keeps
  // only four bits. For 0x08800B80 the writes are 0x80, 0x0B, 0x80 and 0x08.
  const CameraWord sensor[] = {
      {SAL_IMX250_SREG_INCK_0, word & 0xFFu},
      {SAL_IMX250_SREG_INCK_1, (word >> 8) & 0x0Fu},
      {SAL_IMX250_SREG_INCK_2, (word >> 16) & 0xFFu},
      {SAL_IMX250_SREG_INCK_3, (word >> 24) & 0xFFu},
  };
  for (const CameraWord& w : sensor) {
    r = SensorWrite(ctx, w.reg, w.value, kFunc, kLineClockWord);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Die temperature

int32_t SAL_IMX250_GetSensorDieTemperature(SAL_Context* ctx, float* sensor_temperature) {
  static const char* const kFunc = "SAL_IMX250_GetSensorDieTemperature";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_GetSensorTemperature\n");
  int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, sensor_temperature,
      {kFunc, kLineTemperatureCtx, kLineTemperatureOut, "sensor_temperature"});
  if (r != GC_ERR_SUCCESS) return r;
  // Writing 0 and then 1 guarantees a change from 0 to 1 whatever the register held before. It
  // must come before the reads, which fetch the value in two halves.
  for (uint32_t latch : {0u, 1u}) {
    r = SensorWrite(ctx, SAL_IMX250_SREG_TEMP_LATCH, latch, kFunc, kLineTemperatureLatch);
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint32_t low = 0;
  uint32_t high = 0;
  r = SensorRead(ctx, SAL_IMX250_SREG_TEMP_LOW, &low, kFunc, kLineTemperatureRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorRead(ctx, SAL_IMX250_SREG_TEMP_HIGH, &high, kFunc, kLineTemperatureRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Joins the two halves: low 0xBC and high 0x02 give 0x2BC, which is 700.
  const uint32_t raw = low | (high << 8);
  // Computed in double and narrowed once at the end. The camera's offset is subtracted below, so a
  // positive offset lowers the reported temperature.
  const float celsius =
      static_cast<float>(kTemperatureAt0 - kTemperaturePerCount * static_cast<double>(raw));
  *sensor_temperature = celsius - ctx->sensor_temperature_offset;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX250_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX250_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  if (ctx->DAL_context == nullptr) return SAL_Kit_ArgumentZero(kFile, "dal", kFunc, kLineInitDal);
  // A nonzero sensor_init_disabled skips the clock, the start-up and the re-apply steps. The
  // definition defaults, common initialization, exposure mode, mode table, digital gain and frame
  // rate are still handled.
  const bool sensor_steps = ctx->sensor_init_disabled == 0;
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = GC_ERR_SUCCESS;

  if (sensor_steps) {
    r = Expect(SAL_IMX250_SetSensorInputClock(ctx, kInputClock75), kFunc, kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Region 0 takes over the current height and vertical offset and is marked with 1. The loop
  // below starts at 1 for that reason and gives the remaining regions the minimum height, offset 0
  // and mark 0.
  ctx->regions[0] = {d.Height.value, d.OffsetY.value, 1};
  d.RegionSelector.value = 0;
  for (uint32_t k = 1; k < SAL_REGIONS_IN_USE; ++k) ctx->regions[k] = {d.Height.min, 0, 0};

  // These records are filled before the re-apply list runs, because its steps read the stored
  // values; the line period set here, for one, is what the SensorLinePeriod step applies.
  d.SensorBlackLevelOffsetRaw.value = kBlackLevel;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  d.ReverseX.value = 0;
  d.ReverseY.value = 0;
  d.ExposureMode.value = 1;
  d.SensorLinePeriod.value = kLinePeriodMinUs;
  d.SensorLinePeriod.min = kLinePeriodMinUs;
  d.SensorLinePeriod.max = kLinePeriodMaxUs;

  // The clock change above has already enabled the sensor once. This second run puts the start-up
  // values back before common initialization and the re-apply list lay the stored settings over
  // them.
  if (sensor_steps) {
    r = Expect(SAL_IMX250_EnableSensor(ctx), kFunc, kLineInitEnable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  if (sensor_steps) {
    // Has to follow EnableSensor, whose start-up leaves 12-bit settings and default columns
    // behind. In the other order the stored bit depth and window would be overwritten.
    r = SAL_Kit_Reapply(kFile, ctx, kInitReapply, std::size(kInitReapply), kFunc,
                        kLineInitReapply);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_IMX250_SetExposureMode(ctx, d.ExposureMode.value), kFunc, kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t sensor_type = SensorType(ctx);
  uint32_t rows = 0;
  const BinDecEntry* table = ModeTable(ctx, sensor_type, &rows);
  if (table == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX250_Initialize ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // Pointer, row count and index belong together and are set as a group, so the index can't point
  // past a shorter table. This must precede the binning steps further down, which choose among
  // these modes.
  ctx->sensor_mode_table = table;
  ctx->sensor_mode_count = rows;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  ctx->sensor_mode_index = 0;

  // A linear gain of 1.0 is 0 dB, the value used for both the digital and the sensor gain.
  const float unity_db = SAL_LinearToDecibel(1.0);
  // SetGain carries no selector of its own, so the selector has to be set first. When the sensor
  // steps run, the selector ends on the sensor gain; otherwise it stays on the digital gain.
  r = Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, kGainSelectorDigital), kFunc,
             kLineInitGainDigital);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(h.SetGain, ctx, unity_db), kFunc, kLineInitGainDigital);
  if (r != GC_ERR_SUCCESS) return r;

  if (sensor_steps) {
    r = Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, kGainSelectorSensor), kFunc,
               kLineInitGainSensor);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_CallSlot(h.SetGain, ctx, unity_db), kFunc, kLineInitGainSensor);
    if (r != GC_ERR_SUCCESS) return r;
    // Applied only now because the mode table and index were set just above.
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT, kFunc,
                        kLineInitModes);
    if (r != GC_ERR_SUCCESS) return r;
    d.TestPatternGeneratorSelector.value = 0;
    r = Expect(SAL_Kit_CallSlot(h.SetTestPatternGeneratorSelector, ctx, 0u), kFunc,
               kLineInitTestPattern);
    if (r != GC_ERR_SUCCESS) return r;
    d.TestPattern.value = 0;
    r = Expect(SAL_Kit_CallSlot(h.SetTestPattern, ctx, 0u), kFunc, kLineInitTestPattern);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_IMX250_SetExposureBurstCount(ctx, d.ExposureBurstCount.value), kFunc,
               kLineInitBurst);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Comes last, after exposure mode, binning and burst count have been applied, and runs whether
  // or not the sensor steps did. Its result is the result of Initialize.
  return Expect(SAL_Kit_CallSlot(h.SetAcquisitionFrameRate, ctx, d.AcquisitionFrameRate.value),
                kFunc, kLineInitFrameRate);
}

// ---------------------------------------------------------------------------
// Fill

void SAL_IMX250_Fill_Handlers(SAL_Context* ctx) {
  // There is no return value to report a null context, so the call simply does nothing.
  if (ctx == nullptr) return;
  // The common handlers go in first and the assignments below replace some of them. Calling this
  // later would undo the overrides of this sensor.
  SAL_IMX_Common_Fill_Handlers(ctx);
  SAL_Handlers& s = ctx->handlers;
  s.SetSensorOutputChannelCount = &SAL_IMX250_SetSensorOutputChannelCount;
  s.GetHeight = &SAL_IMX_Common_GetHeight;
  s.GetOffsetY = &SAL_IMX_Common_GetOffsetY;
  s.SetSensorBitDepth = &SAL_IMX250_SetSensorBitDepth;
  s.SetRegionSelector = &SAL_IMX_Common_SetRegionSelector;
  s.SetRegionMode = &SAL_IMX_Common_SetRegionMode;
  s.GetRegionMode = &SAL_IMX_Common_GetRegionMode;
  s.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  s.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  s.GetHeightTotal = &SAL_IMX_Common_GetHeightTotal;
  s.AcquisitionStop = &SAL_IMX250_AcquisitionStop;
  s.SetExposureMode = &SAL_IMX250_SetExposureMode;
  s.SetExposureTime = &SAL_IMX250_SetExposureTime;
  s.GetExposureTime = &SAL_IMX250_GetExposureTime;
  s.GetExposureTime_Min = &SAL_IMX250_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_IMX250_GetExposureTime_Max;
  s.SetTriggerMode = &SAL_IMX250_SetTriggerMode;
  s.SetAcquisitionFrameRate = &SAL_IMX_Common_SetAcquisitionFrameRate;
  s.AcquisitionAbort = &SAL_IMX250_AcquisitionAbort;
  s.SetExposureBurstCount = &SAL_IMX250_SetExposureBurstCount;
  s.SetSensorLinePeriod = &SAL_IMX250_SetSensorLinePeriod;
  s.GetSensorLinePeriod = &SAL_IMX250_GetSensorLinePeriod;
  s.GetTemperatureImageSensorDieRaw = &SAL_IMX250_GetSensorDieTemperature;
  s.GetTemperatureImageSensorDie = &SAL_IMX250_GetSensorDieTemperature;
  // Initialize calls gain, reverse, test pattern and frame rate through these slots, so the table
  // must be filled before it runs. Slots not assigned here keep what the common fill left in them.
  s.Initialize = &SAL_IMX250_Initialize;
  s.EnableSensor = &SAL_IMX250_EnableSensor;
  s.DisableSensor = &SAL_IMX250_DisableSensor;
  s.UpdateSensorMode = &SAL_IMX250_UpdateSensorMode;
}
