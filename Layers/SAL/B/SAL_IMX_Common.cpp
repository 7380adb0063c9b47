// Sony IMX common handlers: address table, sensor register mailbox, gain,
// black level, sensor test pattern, readout direction and frame rate. The
// region handlers are in SAL_IMX_Common_Regions.cpp.
#include "Layers/SAL/B/SAL_IMX_Common.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

// Sensor groups: 1 type 12, 2 the IMX250 family, 3 the IMX5xx family, 4 the
// IMX42x, 5 type 74. Each (group, value type) pair occurs at most once.
const IMX_SSV_Row IMX_SSV_Table[IMX_SSV_TABLE_ROWS] = {
    // group 1
    {1, IMX_SSV_ADDR_MIN, 0x200},
    {1, IMX_SSV_ADDR_MAX, 0x9FF},
    {1, IMX_SSV_GAIN_LOW, 0x204},
    {1, IMX_SSV_GAIN_HIGH, 0x205},
    {1, IMX_SSV_HOLD, 0x20C},
    {1, IMX_SSV_REGION_HEIGHT_LOW, 0x307},
    {1, IMX_SSV_REGION_HEIGHT_HIGH, 0x308},
    {1, IMX_SSV_REGION_OFFSET_LOW, 0x303},
    {1, IMX_SSV_REGION_OFFSET_HIGH, 0x304},
    {1, IMX_SSV_BLACK_LEVEL_MAX, 0x1FF},
    {1, IMX_SSV_BLACK_LEVEL_LOW, 0x458},
    {1, IMX_SSV_BLACK_LEVEL_HIGH, 0x459},
    {1, IMX_SSV_TEST_PATTERN, 0x43D},
    {1, IMX_SSV_READOUT_DIRECTION, 0x216},
    // group 2
    {2, IMX_SSV_ADDR_MIN, 0x200},
    {2, IMX_SSV_ADDR_MAX, 0x12FF},
    {2, IMX_SSV_GAIN_LOW, 0x204},
    {2, IMX_SSV_GAIN_HIGH, 0x205},
    {2, IMX_SSV_HOLD, 0x208},
    {2, IMX_SSV_REGION_HEIGHT_LOW, 0x516},
    {2, IMX_SSV_REGION_HEIGHT_HIGH, 0x517},
    {2, IMX_SSV_REGION_OFFSET_LOW, 0x512},
    {2, IMX_SSV_REGION_OFFSET_HIGH, 0x513},
    {2, IMX_SSV_REGION_ENABLE_LOW, 0x500},
    {2, IMX_SSV_REGION_ENABLE_HIGH, 0x501},
    {2, IMX_SSV_BLACK_LEVEL_MAX, 0xFFF},
    {2, IMX_SSV_BLACK_LEVEL_LOW, 0x454},
    {2, IMX_SSV_BLACK_LEVEL_HIGH, 0x455},
    {2, IMX_SSV_TEST_PATTERN, 0x438},
    {2, IMX_SSV_READOUT_DIRECTION, 0x20E},
    // group 3 (no address range: the files install their own access)
    {3, IMX_SSV_GAIN_LOW, 0x714},
    {3, IMX_SSV_GAIN_HIGH, 0x715},
    {3, IMX_SSV_HOLD, 0x234},
    {3, IMX_SSV_REGION_HEIGHT_LOW, 0x326},
    {3, IMX_SSV_REGION_HEIGHT_HIGH, 0x327},
    {3, IMX_SSV_REGION_OFFSET_LOW, 0x322},
    {3, IMX_SSV_REGION_OFFSET_HIGH, 0x323},
    {3, IMX_SSV_REGION_ENABLE_LOW, 0x304},
    {3, IMX_SSV_REGION_ENABLE_HIGH, 0x305},
    {3, IMX_SSV_SIS_HEIGHT_LOW, 0x366},
    {3, IMX_SSV_SIS_HEIGHT_HIGH, 0x367},
    {3, IMX_SSV_SIS_OFFSET_LOW, 0x362},
    {3, IMX_SSV_SIS_OFFSET_HIGH, 0x363},
    {3, IMX_SSV_SIS_ENABLE, 0x306},
    {3, IMX_SSV_BLACK_LEVEL_MAX, 0xFFF},
    {3, IMX_SSV_BLACK_LEVEL_LOW, 0x7B4},
    {3, IMX_SSV_BLACK_LEVEL_HIGH, 0x7B5},
    {3, IMX_SSV_READOUT_DIRECTION, 0x404},
    // group 4 (no address range either)
    {4, IMX_SSV_GAIN_LOW, 0x714},
    {4, IMX_SSV_GAIN_HIGH, 0x715},
    {4, IMX_SSV_HOLD, 0x234},
    {4, IMX_SSV_REGION_HEIGHT_LOW, 0x326},
    {4, IMX_SSV_REGION_HEIGHT_HIGH, 0x327},
    {4, IMX_SSV_REGION_OFFSET_LOW, 0x322},
    {4, IMX_SSV_REGION_OFFSET_HIGH, 0x323},
    {4, IMX_SSV_BLACK_LEVEL_MAX, 0xFFF},
    {4, IMX_SSV_BLACK_LEVEL_LOW, 0x7C0},
    {4, IMX_SSV_BLACK_LEVEL_HIGH, 0x7C1},
    {4, IMX_SSV_READOUT_DIRECTION, 0x404},
    // group 5
    {5, IMX_SSV_ADDR_MIN, 0x200},
    {5, IMX_SSV_ADDR_MAX, 0x30FF},
    {5, IMX_SSV_GAIN_LOW, 0x714},
    {5, IMX_SSV_GAIN_HIGH, 0x715},
    {5, IMX_SSV_HOLD, 0x234},
    {5, IMX_SSV_REGION_HEIGHT_LOW, 0x326},
    {5, IMX_SSV_REGION_HEIGHT_HIGH, 0x327},
    {5, IMX_SSV_REGION_OFFSET_LOW, 0x322},
    {5, IMX_SSV_REGION_OFFSET_HIGH, 0x323},
    {5, IMX_SSV_BLACK_LEVEL_MAX, 0xFFF},
    {5, IMX_SSV_BLACK_LEVEL_LOW, 0x7B4},
    {5, IMX_SSV_BLACK_LEVEL_HIGH, 0x7B5},
    {5, IMX_SSV_READOUT_DIRECTION, 0x404},
};
// The count covers all five groups (14, 16, 18, 11 and 13 rows), so a row added or dropped without
// adjusting it stops the build. It does not check that a (group, value type) pair is unique; with
// a duplicate, GetSSV would answer the first one.
static_assert(sizeof(IMX_SSV_Table) / sizeof(IMX_SSV_Table[0]) == 72);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX_Common"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetRegCtx = 212;
// These numbers are labels for the log and steer nothing. Several steps can share one: both
// digital gain steps of SetGain quote kLineGainDigital, so a logged number may stand for a small
// group of steps.
constexpr int kLineSetRegPort = 228;
constexpr int kLineGetRegCtx = 243;
constexpr int kLineGetRegValue = 247;
constexpr int kLineGetRegPort = 262;
constexpr int kLineGainSelectorCtx = 276;
constexpr int kLineGainCtx = 293;
constexpr int kLineGainDigital = 305;
constexpr int kLineGetGainCtx = 318;
constexpr int kLineGetGainOut = 322;
constexpr int kLineGetGainDigital = 331;
constexpr int kLineSensorGainCtx = 347;
constexpr int kLineSensorGainRead79 = 352;
constexpr int kLineSensorGainSettable = 356;
constexpr int kLineSensorGainFpga = 366;
constexpr int kLineSensorGainUpdate = 370;
constexpr int kLineSensorGainSensor = 381;
constexpr int kLineGetSensorGainCtx = 394;
constexpr int kLineGetSensorGainOut = 398;
constexpr int kLineGetSensorGainRead = 403;
constexpr int kLineBlackLevelCtx = 421;
constexpr int kLineBlackLevelWrite = 433;
constexpr int kLineTestPatternCtx = 447;
constexpr int kLineTestPatternFpga = 455;
constexpr int kLineTestPatternClear = 463;
constexpr int kLineTestPatternRestore = 469;
constexpr int kLineTestPatternWrite = 476;
constexpr int kLineReverseCtx = 497;
constexpr int kLineReverseValue = 505;
constexpr int kLineReverseRegister = 512;
constexpr int kLineReverseHeight = 527;
constexpr int kLineReversePixelFormat = 536;
constexpr int kLineFrameRateCtx = 571;
constexpr int kLineFrameRateSettable = 575;
constexpr int kLineFrameRateExposure = 581;
constexpr int kLineCalcLinesCtx = 592;
constexpr int kLineCalcLinesOut = 594;

// Camera registers of this file.
constexpr uint32_t kRegSensorPort = 66;
constexpr uint32_t kRegGain = 79;
constexpr uint32_t kRegUpdate = 65;
// Register 79 holds two things: bit 15 tells whether the gain goes through this register or
// through the sensor's own gain bytes, and bits 0 to 14 hold the gain in tenths of a dB. Both
// masks must be applied before the value is used.
constexpr uint32_t kGainByFpga = 0x8000;     // 79 bit 15
constexpr uint32_t kGainFpgaMask = 0x7FFF;
constexpr uint32_t kUpdateGainBits = 0x6;   // 65 bits 1 and 2

// Sensor test-pattern register values.
constexpr uint32_t kSensorPatternOff = 6;
// Callers ask for pattern 0 or 3, and the sensor register takes 6 or 0x1F instead. SetTestPattern
// translates between the two and stores the caller's number, not the register value.
constexpr uint32_t kSensorPatternOn = 0x1F;
constexpr uint32_t kSensorPatternSupported = 3;

// Readout direction: the sensor type whose bits read the other way round.
constexpr uint32_t kSensorTypeDirect = 74;
// Both direction bits sit in the same sensor register, so ApplyDirection has to read it and change
// one bit at a time.
constexpr uint32_t kReverseXBit = 0x2;
constexpr uint32_t kReverseYBit = 0x1;

// Binds this file's path to the shared check, which gets the code, the function name and the line
// label. Callers compare the result with GC_ERR_SUCCESS and return it otherwise, so the first
// failing step ends a handler and earlier writes stay in place.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Both limits are inclusive: for group 1, address 0x9FF passes and 0xA00 is refused. Groups 3 and
// 4 have no limits in the table, so GetSSV answers 0 for both and nothing but address 0 would
// pass. Sensors of those groups therefore need their own register access slots.
[[nodiscard]] bool InRange(SAL_Context* ctx, uint32_t address) {
  return address >= GetSSV(ctx, IMX_SSV_ADDR_MIN) && address <= GetSSV(ctx, IMX_SSV_ADDR_MAX);
}

// gain_db × 10 in single precision, truncated toward zero, kept to 16 bits.
[[nodiscard]] uint32_t GainSteps(float gain_db) {
  // The fraction beyond a tenth of a dB is dropped, not rounded: 12.34 dB becomes 123.4 and then
  // 123 steps.
  const float tenths = gain_db * 10.0f;
  // The negated comparison also catches NaN, which would pass a plain test for tenths <= 0 and
  // make the integer conversion below undefined.
  if (!(tenths > 0.0f)) return 0;
  // The constant rounds up to 2^32 in single precision, so any value reaching the cast fits in 32
  // bits. Larger gains give the highest 16-bit step count.
  if (tenths >= 4294967295.0f) return 0xFFFFu;
  return static_cast<uint32_t>(tenths) & 0xFFFFu;
}

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) {
  // Type 0 belongs to no group, so a context without a DAL context ends in GetSSV's error path
  // instead of dereferencing null.
  return ctx->DAL_context != nullptr ? DAL_GetAttrSensorType(ctx->DAL_context) : 0;
}

}  // namespace

// ---- groups and the table ----

uint32_t IMX_SensorGroup(uint32_t sensor_type) {
  // The group picks a sensor's whole set of addresses and limits in IMX_SSV_Table. A type added
  // here takes over the group's registers unchanged, so its gain, hold, black level and window
  // addresses must all agree with that group. Group 0 means unsupported and has no rows.
  switch (sensor_type) {
    case 12:
      return 1;
    case 19: case 22: case 24: case 25: case 29: case 30: case 50:
      return 2;
    case 41: case 42: case 43: case 46: case 47: case 48: case 52:
    case 63: case 64: case 65: case 66: case 67: case 68:
      return 3;
    case 53: case 54: case 55: case 56:
      return 4;
    case 74:
      return 5;
    default:
      return 0;
  }
}

// Looks up a register address or limit for the sensor type of the attached camera. A missing entry
// gives 0 plus a fatal log line, and callers get no error code, so 0 cannot be told apart from a
// real value. Callers have to ask for value types that the sensor's group has.
uint32_t GetSSV(SAL_Context* ctx, uint32_t value_type) {
  const uint32_t sensor_type = ctx != nullptr ? SensorType(ctx) : 0;
  const uint32_t group = IMX_SensorGroup(sensor_type);
  // An unknown type is logged here but does not return yet. The scan then finds no row, so the
  // second message follows and the answer is 0. A null context takes the same path as type 0.
  if (group == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common GetSSV Error: invalid sensor_type:%d\n",
           static_cast<int>(sensor_type));
  }
  for (const IMX_SSV_Row& row : IMX_SSV_Table) {
    if (row.group == group && row.value_type == value_type) return row.value;
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX_Common GetSSV Error: value type:%d not found for sensor:%d\n",
         static_cast<int>(value_type), static_cast<int>(sensor_type));
  return 0;
}

// ---- the fill ----

void SAL_IMX_Common_Fill_Handlers(SAL_Context* ctx) {
  // Returns silently on null, since a fill has no result to report.
  if (ctx == nullptr) return;
  // A sensor file that needs its own version of a slot must assign it after this fill, because the
  // later assignment wins. The handlers here also call slots that this fill leaves alone:
  // GetGain_Min, GetGain_Max, IsGain_Settable, GetHeight, SetPixelFormat, SetExposureTime and
  // IsAcquisitionFrameRate_Settable. SAL_IMX_Common_SetAcquisitionFrameRate is not installed here
  // either, so a sensor that wants it has to assign it itself.
  SAL_Handlers& h = ctx->handlers;
  h.SetSensorRegister = SAL_IMX_Common_SetSensorRegister;
  h.GetSensorRegister = SAL_IMX_Common_GetSensorRegister;
  h.SetGainSelector = SAL_IMX_Common_SetGainSelector;
  h.SetGain = SAL_IMX_Common_SetGain;
  h.GetGain = SAL_IMX_Common_GetGain;
  h.SetSensorBlackLevelOffsetRaw = SAL_IMX_Common_SetBlackLevelOffset;
  h.SetTestPattern = SAL_IMX_Common_SetTestPattern;
  h.SetReverseX = SAL_IMX_Common_SetReverseX;
  h.IsReverseX_Settable = SAL_IMX_Common_IsReverseX_Settable;
  h.SetReverseY = SAL_IMX_Common_SetReverseY;
  h.IsReverseY_Settable = SAL_IMX_Common_IsReverseY_Settable;
  h.SetHeight = SAL_IMX_Common_SetHeight;
  h.IsHeight_Settable = SAL_IMX_Common_IsHeight_Settable;
  h.SetOffsetY = SAL_IMX_Common_SetOffsetY;
  h.IsOffsetY_Settable = SAL_IMX_Common_IsOffsetY_Settable;
  h.SetBinningSelector = SAL_SetBinningSelector;
  h.SetDecimationSelector = SAL_SetDecimationSelector;
  h.SetBinningHorizontal = SAL_SetBinningHorizontal;
  h.GetBinningHorizontal = SAL_GetBinningHorizontal;
  h.SetBinningVertical = SAL_SetBinningVertical;
  h.GetBinningVertical = SAL_GetBinningVertical;
  h.SetDecimationHorizontal = SAL_SetDecimationHorizontal;
  h.GetDecimationHorizontal = SAL_GetDecimationHorizontal;
  h.SetDecimationVertical = SAL_SetDecimationVertical;
  h.GetDecimationVertical = SAL_GetDecimationVertical;
  h.SetBinningHorizontalPattern = SAL_SetBinningHorizontalPattern;
  h.GetBinningHorizontalPattern = SAL_GetBinningHorizontalPattern;
  h.SetBinningVerticalPattern = SAL_SetBinningVerticalPattern;
  h.GetBinningVerticalPattern = SAL_GetBinningVerticalPattern;
  h.SetDecimationHorizontalPattern = SAL_SetDecimationHorizontalPattern;
  h.GetDecimationHorizontalPattern = SAL_GetDecimationHorizontalPattern;
  h.SetDecimationVerticalPattern = SAL_SetDecimationVerticalPattern;
  h.GetDecimationVerticalPattern = SAL_GetDecimationVerticalPattern;
  h.SetBinningHorizontalMode = SAL_Common_SetBinningHorizontalMode;
  h.SetBinningVerticalMode = SAL_Common_SetBinningVerticalMode;
}

// ---- sensor register mailbox ----

int32_t SAL_IMX_Common_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetRegCtx);
  // The address is checked before the port is touched, so a refused write leaves the sensor and
  // the mailbox as they were.
  if (!InRange(ctx, address)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetSensorRegister Error: Address %x is out of range\n",
           address);
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_Kit_SensorPortWrite(kFile, ctx, SAL_KIT_PORT_STANDARD, address, value, kFn,
                                 kLineSetRegPort);
}

int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX_Common_GetSensorRegister";
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_GetSensorRegister\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetRegCtx);
  // The output pointer is checked before the address range, so a call with both wrong reports the
  // pointer.
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetRegValue);
  if (!InRange(ctx, address)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_GetSensorRegister Error: Address %x is out of range\n",
           address);
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_Kit_SensorPortRead(kFile, ctx, SAL_KIT_PORT_STANDARD, address, value, kFn,
                                kLineGetRegPort);
}
// The port helpers work with the shared constant while this file names register 66 itself; the
// build stops if the two ever differ.
static_assert(SAL_KIT_REG_SENSOR_PORT == kRegSensorPort);

// ---- gain ----

int32_t SAL_IMX_Common_SetGainSelector(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX_Common_SetGainSelector", kLineGainSelectorCtx);
  }
  // Selectors 0 and 1 both lead to the sensor gain and 2 to the digital gain. Nothing is written
  // to the camera here: the stored value decides what the next SetGain or GetGain acts on.
  if (value > 2) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetGainSelector ERROR: unsupported gain selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.GainSelector.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX_Common_SetGain(SAL_Context* ctx, float gain) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  switch (ctx->definition.GainSelector.value) {
    case 0:
    case 1:
      return SAL_IMX_Common_SetSensorGain(ctx, gain);
    case 2: {
      // The digital gain register reaches further than the gain the camera
      // reports: a gain outside the reported range is refused, as the
      // sensor gain's settable check refuses it.
      int32_t r = sal_common::RefuseOutsideRange(ctx, gain, ctx->handlers.GetGain_Min,
                                                 ctx->handlers.GetGain_Max, kFn);
      if (r != GC_ERR_SUCCESS) return r;
      // The digital gain register depends on the sensor bit depth, so its offset is looked up on
      // each call instead of being kept from an earlier one.
      const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
      uint32_t offset = 0;
      // The same function reads the gain and finds the offset, depending on which pointer is null.
      // Here the offset is wanted; GetGain passes the pointers the other way round.
      r = Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, nullptr, &offset, bit_depth), kFn,
                 kLineGainDigital);
      if (r != GC_ERR_SUCCESS) return r;
      return Expect(SAL_Common_Set_Digital_Gain_Offset(ctx, offset, bit_depth, gain), kFn,
                    kLineGainDigital);
    }
    default:
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

int32_t SAL_IMX_Common_GetGain(SAL_Context* ctx, float* gain) {
  static constexpr const char* kFn = "SAL_IMX_Common_GetGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetGainCtx);
  if (gain == nullptr) return SAL_Kit_ArgumentZero(kFile, "gain", kFn, kLineGetGainOut);
  switch (ctx->definition.GainSelector.value) {
    case 0:
    case 1:
      return SAL_IMX_Common_GetSensorGain(ctx, gain);
    case 2:
      return Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, gain, nullptr,
                                                       ctx->definition.SensorBitDepth.value),
                    kFn, kLineGetGainDigital);
    default:
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// Writes the gain along the path that register 79 selects, then stores the value that was really
// set. The settable check comes before any write, so a refused gain leaves the camera and the
// stored gain unchanged.
int32_t SAL_IMX_Common_SetSensorGain(SAL_Context* ctx, float gain_db) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetSensorGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSensorGainCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetSensorGain %.1f\n", static_cast<double>(gain_db));
  uint32_t path = 0;
  int32_t r = Expect(SAL_Common_ReadReg(ctx, kRegGain, &path), kFn, kLineSensorGainRead79);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsGain_Settable, ctx, gain_db), kFn,
             kLineSensorGainSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t n = GainSteps(gain_db);
  // Bit 15 as read from the camera decides the path on each call, so a change of path needs no
  // state in the context.
  if ((path & kGainByFpga) != 0) {
    r = Expect(SAL_Common_WriteReg(ctx, kRegGain, n & kGainFpgaMask), kFn, kLineSensorGainFpga);
    if (r != GC_ERR_SUCCESS) return r;
    uint32_t update = 0;
    r = Expect(SAL_Common_ReadReg(ctx, kRegUpdate, &update), kFn, kLineSensorGainUpdate);
    if (r != GC_ERR_SUCCESS) return r;
    // The two update bits are added to what was just read, which keeps the other bits of register
    // 65. The gain value has to be in register 79 before this write.
    r = Expect(SAL_Common_WriteReg(ctx, kRegUpdate, update | kUpdateGainBits), kFn,
               kLineSensorGainUpdate);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    // The hold is closed again even when a gain byte fails, so a failure
    // never leaves the sensor holding its registers.
    r = SAL_Kit_WithHold(ctx, GetSSV(ctx, IMX_SSV_HOLD), [&]() -> int32_t {
      // The sensor takes nine bits, the low byte and then bit 8. For 30.0 dB, n is 300 (0x12C), so
      // 0x2C goes to the low address and 1 to the high one. The hold around both writes keeps the
      // sensor from using a new low byte with an old high bit.
      const int32_t low =
          SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_GAIN_LOW), n & 0xFFu);
      if (low != GC_ERR_SUCCESS) return low;
      return SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_GAIN_HIGH), (n >> 8) & 1u);
    });
    r = Expect(r, kFn, kLineSensorGainSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Stores the gain in whole steps, not the one asked for: a request for 12.34 dB is kept as 12.3.
  // This line is reached after all writes have succeeded, so a failure keeps the previous value.
  ctx->definition.Gain.value = static_cast<float>(n) / 10.0f;
  return GC_ERR_SUCCESS;
}

// Reads the gain back from the hardware along the same path choice as SetSensorGain and does not
// consult the stored Gain value. The output is written once all the reads it needs have succeeded.
int32_t SAL_IMX_Common_GetSensorGain(SAL_Context* ctx, float* gain_db) {
  static constexpr const char* kFn = "SAL_IMX_Common_GetSensorGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetSensorGainCtx);
  if (gain_db == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gain_db", kFn, kLineGetSensorGainOut);
  }
  uint32_t path = 0;
  int32_t r = Expect(SAL_Common_ReadReg(ctx, kRegGain, &path), kFn, kLineGetSensorGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Bit 15 must be masked off before scaling, or it would add 3276.8 dB to the result.
  if ((path & kGainByFpga) != 0) {
    *gain_db = static_cast<float>(path & kGainFpgaMask) / 10.0f;
    return GC_ERR_SUCCESS;
  }
  uint32_t low = 0;
  uint32_t high = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, GetSSV(ctx, IMX_SSV_GAIN_LOW), &low), kFn,
             kLineGetSensorGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Just bit 0 of the high byte belongs to the gain, so the rest is masked off. With low 0x2C and
  // high 1 the sum is 44 + 256 = 300, which gives 30.0 dB.
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, GetSSV(ctx, IMX_SSV_GAIN_HIGH), &high), kFn,
             kLineGetSensorGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  *gain_db = static_cast<float>(low + (high & 1u) * 256u) / 10.0f;
  return GC_ERR_SUCCESS;
}

// ---- black level ----

int32_t SAL_IMX_Common_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetBlackLevelOffset";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBlackLevelCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetBlackLevelOffset %d\n", static_cast<int>(value));
  // The limit depends on the group: 0x1FF for group 1 and 0xFFF for the others. The limit itself
  // is accepted.
  if (value > GetSSV(ctx, IMX_SSV_BLACK_LEVEL_MAX)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX_Common_SetBlackLevelOffset ERROR: BlackLevelOffset - out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The value is split over two byte registers, low byte first: 300 (0x12C) becomes 0x2C and 0x01.
  int32_t r = Expect(
      SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_BLACK_LEVEL_LOW), value & 0xFFu), kFn,
      kLineBlackLevelWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_BLACK_LEVEL_HIGH),
                                         (value >> 8) & 0xFFu),
             kFn, kLineBlackLevelWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // SetTestPattern restores the black level from this stored value, so it must hold what the
  // sensor was last given through this handler and is updated after both writes.
  ctx->definition.SensorBlackLevelOffsetRaw.value = value;
  return GC_ERR_SUCCESS;
}

// ---- sensor test pattern ----

int32_t SAL_IMX_Common_SetTestPattern(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetTestPattern\n");
  // This guard is also the null check for ctx, so it has to come before the first access to the
  // definition.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineTestPatternCtx,
                                "SAL_IMX_Common_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // A selector other than 0 hands the request to the camera's generator. That path leaves the
  // sensor's black level, its pattern register and ctx->sensor_test_pattern untouched.
  if (ctx->definition.TestPatternGeneratorSelector.value != 0) {
    r = Expect(SAL_Common_SetTestPattern(ctx, value), kFn, kLineTestPatternFpga);
    if (r != GC_ERR_SUCCESS) return r;
    ctx->definition.TestPattern.value = value;
    return GC_ERR_SUCCESS;
  }
  // The sensor's own generator: black level off while a pattern runs. A
  // pattern the generator does not have is refused before anything is
  // written, so the running image keeps its black level.
  if (value != 0 && value != kSensorPatternSupported) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(value));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The black level registers are cleared directly, not through SetSensorBlackLevelOffsetRaw. That
  // handler would store 0 in the definition, and the level to restore when the pattern is switched
  // off would be lost.
  r = Expect(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_BLACK_LEVEL_LOW), 0), kFn,
             kLineTestPatternClear);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_BLACK_LEVEL_HIGH), 0), kFn,
             kLineTestPatternClear);
  if (r != GC_ERR_SUCCESS) return r;
  if (value == 0) {
    // Switching off goes through the slot, so a sensor file's own black level handler is used. The
    // stored level returns before the pattern register is set to off; if the restore fails, the
    // pattern register is not written.
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                                ctx->definition.SensorBlackLevelOffsetRaw.value),
               kFn, kLineTestPatternRestore);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_TEST_PATTERN),
                                           kSensorPatternOff),
               kFn, kLineTestPatternWrite);
  } else {
    r = Expect(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_TEST_PATTERN),
                                           kSensorPatternOn),
               kFn, kLineTestPatternWrite);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Both records change after the last write has succeeded. After an earlier failure they still
  // name the previous pattern, even though the black level may already have been cleared.
  ctx->sensor_test_pattern = value;
  ctx->definition.TestPattern.value = value;
  return GC_ERR_SUCCESS;
}

// ---- readout direction ----

namespace {

// Sets or clears one bit of the readout-direction register for value 0 or
// 1; sensor type 74 sets it for 1, every other type for 0.
[[nodiscard]] int32_t ApplyDirection(SAL_Context* ctx, uint32_t bit, uint32_t value, const char* function) {
  const uint32_t address = GetSSV(ctx, IMX_SSV_READOUT_DIRECTION);
  uint32_t reg = 0;
  int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, address, &reg), function,
                     kLineReverseRegister);
  if (r != GC_ERR_SUCCESS) return r;
  // The polarity is resolved here alone, so callers pass the feature value as it is. Value 0
  // therefore sets the bit on the sensor types other than 74.
  const bool set = SensorType(ctx) == kSensorTypeDirect ? value == 1 : value == 0;
  reg = set ? (reg | bit) : (reg & ~bit);
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, reg), function, kLineReverseRegister);
}

// Asks for the pixel format that fits the current settings and applies it through the slot. On a
// Bayer sensor, reversing the readout changes which colour comes first: a row RGRG read backwards
// starts with G. Since the helper gets nothing but ctx for this, the new direction must be stored
// before the call.
[[nodiscard]] int32_t ApplyNewPixelFormat(SAL_Context* ctx, const char* function) {
  uint32_t format = 0;
  int32_t r = Expect(SAL_Common_GetNewPixelFormat(ctx, &format), function,
                     kLineReversePixelFormat);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetPixelFormat, ctx, format), function,
                kLineReversePixelFormat);
}

// The common entry of both reverse handlers: it refuses a null context or running acquisition,
// then values above 1. Nothing has been written when it fails.
[[nodiscard]] int32_t ReverseEntry(SAL_Context* ctx, uint32_t value, const char* function,
                     const char* acquiring_message) {
  const int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, kLineReverseCtx, acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  if (value > 1) {
    SAL_Kit_LogFatal(kFile, "Expected GC_ERR_SUCCESS", function, kLineReverseValue);
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

// Applies the same limit as ReverseEntry, so the two have to change together. Neither the context
// nor a running acquisition is looked at, so a settable answer does not promise that the set will
// succeed.
[[nodiscard]] int32_t ReverseSettable(uint32_t value) {
  return value <= 1 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

}  // namespace

int32_t SAL_IMX_Common_SetReverseX(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetReverseX";
  int32_t r = ReverseEntry(ctx, value, kFn,
                           "SAL_IMX_Common_SetReverseX ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyDirection(ctx, kReverseXBit, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored between the register write and the format update. If the format step fails, the error
  // is returned but the new direction stays both in the sensor and in the definition.
  ctx->definition.ReverseX.value = value;
  return ApplyNewPixelFormat(ctx, kFn);
}

int32_t SAL_IMX_Common_IsReverseX_Settable(SAL_Context*, uint32_t value) {
  return ReverseSettable(value);
}

// Works like SetReverseX, with one more step: the height is read and set again between storing the
// direction and updating the pixel format. A failure in these later steps leaves the new row order
// in place.
int32_t SAL_IMX_Common_SetReverseY(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetReverseY";
  int32_t r = ReverseEntry(ctx, value, kFn,
                           "SAL_IMX_Common_SetReverseY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyDirection(ctx, kReverseYBit, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ReverseY.value = value;
  // The vertical window depends on the row order: write it again.
  uint32_t height = 0;
  // An empty GetHeight slot counts as a failure with GC_ERR_NOT_IMPLEMENTED, so the window is
  // never rewritten with the initial height of 0.
  r = Expect(ctx->handlers.GetHeight != nullptr ? ctx->handlers.GetHeight(ctx, &height)
                                                : GC_ERR_NOT_IMPLEMENTED,
             kFn, kLineReverseHeight);
  if (r != GC_ERR_SUCCESS) return r;
  // Sets the same height again through the slot, so a sensor file's own window handler does the
  // work. It must follow the store of ReverseY for the handler to see the new direction.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetHeight, ctx, height), kFn, kLineReverseHeight);
  if (r != GC_ERR_SUCCESS) return r;
  return ApplyNewPixelFormat(ctx, kFn);
}

int32_t SAL_IMX_Common_IsReverseY_Settable(SAL_Context*, uint32_t value) {
  return ReverseSettable(value);
}

// ---- frame rate ----

int32_t SAL_IMX_Common_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  static constexpr const char* kFn = "SAL_IMX_Common_SetAcquisitionFrameRate";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFrameRateCtx);
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsAcquisitionFrameRate_Settable, ctx, fps),
                     kFn, kLineFrameRateSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // The rate has to be stored before the exposure is set, because
  // SAL_IMX_Common_CalcLines_From_Framerate reads it from the definition and not from an argument.
  ctx->definition.AcquisitionFrameRate.value = fps;
  // With sensor initialisation disabled the rate is just remembered and the sensor is not touched.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx,
                                 ctx->definition.ExposureTime.value),
                kFn, kLineFrameRateExposure);
}

// Turns the stored frame rate into a frame length in lines: one second in us divided by line
// period times rate, rounded to the nearest whole line. A period of 10 us at 30 fps gives 1000000
// / 300 = 3333.33, so 3333 lines.
int32_t SAL_IMX_Common_CalcLines_From_Framerate(SAL_Context* ctx, uint32_t* lines,
                                                float line_period_us) {
  static constexpr const char* kFn = "SAL_IMX_Common_CalcLines_From_Framerate";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCalcLinesCtx);
  if (lines == nullptr) return SAL_Kit_ArgumentZero(kFile, "lines", kFn, kLineCalcLinesOut);
  // In timing mode 0 the frame rate sets no frame length; the caller gets 0 lines with success and
  // has to treat 0 as no demand.
  if (ctx->definition.AcquisitionTimingMode.value == 0) {
    *lines = 0;
    return GC_ERR_SUCCESS;
  }
  const float product = line_period_us * ctx->definition.AcquisitionFrameRate.value;
  // Adding 0.5 before the truncating cast below does the rounding. The quotient is formed in
  // double but kept in single precision, so counts above 16777216 lose their lowest digits.
  const float result = static_cast<float>(1000000.0 / static_cast<double>(product) + 0.5);
  // Keeps the cast defined for odd input. NaN or a negative result gives 0 lines, while a rate or
  // period of 0 makes the quotient infinite and ends at the highest count in the next branch.
  if (!(result > 0.0f)) {
    *lines = 0;
  } else if (result >= 4294967295.0f) {
    *lines = 0xFFFFFFFFu;
  } else {
    *lines = static_cast<uint32_t>(result);
  }
  return GC_ERR_SUCCESS;
}
