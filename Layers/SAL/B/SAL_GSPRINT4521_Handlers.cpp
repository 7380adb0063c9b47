// The GSPRINT45xx sensor control: 16-bit sensor registers over the GMAX
// transport, the clock-and-logic switch, power-up and power-down, link
// training, Initialize, bit depth, pixel format, the sensor's test pattern
// and the fill.
#include "Layers/SAL/B/SAL_GSPRINT4521_Handlers.h"

#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_gsprint4521_init.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Rows: DAC select, DAC address, DAC channel, voltage calculator, volts,
// LDAC, power enable, wait (ms). P1 serves types 57 and 73, P2 type 58;
// they differ in rows 10, 11, 13 and 15.
const PowerStageStep SAL_GSPRINT4521_PowerUpP1[SAL_GSPRINT4521_POWER_UP_STEPS] = {
    {0, 0, 0, 0, 0.0, 0, 0, 100}, {3, 1, 3, 4, 3.3, 1, 0, 5},  {0, 0, 1, 1, 1.5, 1, 1, 20},
    {3, 0, 0, 11, 3.3, 1, 3, 1},  {3, 0, 1, 9, 3.8, 1, 7, 12}, {3, 0, 2, 4, 0.0, 1, 7, 0},
    {3, 0, 3, 4, 0.0, 1, 7, 0},   {3, 0, 4, 4, 0.0, 1, 7, 0},  {3, 0, 5, 4, 3.6, 1, 7, 0},
    {3, 0, 6, 4, 0.0, 1, 7, 0},   {3, 0, 7, 4, 3.8, 1, 7, 0},  {3, 1, 0, 4, 3.6, 1, 7, 0},
    {3, 1, 1, 4, 4.1, 1, 7, 0},   {3, 1, 2, 4, 1.3, 1, 7, 0},  {3, 1, 4, 4, 0.0, 1, 7, 0},
    {3, 1, 5, 4, 0.9, 1, 7, 0},   {3, 1, 6, 4, 1.3, 1, 7, 0},  {3, 1, 7, 4, 1.0, 1, 7, 0},
};
const PowerStageStep SAL_GSPRINT4521_PowerUpP2[SAL_GSPRINT4521_POWER_UP_STEPS] = {
    {0, 0, 0, 0, 0.0, 0, 0, 100}, {3, 1, 3, 4, 3.3, 1, 0, 5},  {0, 0, 1, 1, 1.5, 1, 1, 20},
    {3, 0, 0, 11, 3.3, 1, 3, 1},  {3, 0, 1, 9, 3.8, 1, 7, 12}, {3, 0, 2, 4, 0.0, 1, 7, 0},
    {3, 0, 3, 4, 0.0, 1, 7, 0},   {3, 0, 4, 4, 0.0, 1, 7, 0},  {3, 0, 5, 4, 3.6, 1, 7, 0},
    {3, 0, 6, 4, 0.0, 1, 7, 0},   {3, 0, 7, 4, 3.6, 1, 7, 0},  {3, 1, 0, 4, 3.8, 1, 7, 0},
    {3, 1, 1, 4, 4.1, 1, 7, 0},   {3, 1, 2, 4, 0.9, 1, 7, 0},  {3, 1, 4, 4, 0.0, 1, 7, 0},
    {3, 1, 5, 4, 1.3, 1, 7, 0},   {3, 1, 6, 4, 1.3, 1, 7, 0},  {3, 1, 7, 4, 1.0, 1, 7, 0},
};
// Every supply to 0 V, the sensor supplies first.
const PowerStageStep SAL_GSPRINT4521_PowerDown[SAL_GSPRINT4521_POWER_DOWN_STEPS] = {
    {3, 0, 2, 4, 0.0, 1, 7, 0},  {3, 0, 3, 4, 0.0, 1, 7, 0},  {3, 0, 4, 4, 0.0, 1, 7, 0},
    {3, 0, 5, 4, 0.0, 1, 7, 0},  {3, 0, 6, 4, 0.0, 1, 7, 0},  {3, 0, 7, 4, 0.0, 1, 7, 0},
    {3, 1, 0, 4, 0.0, 1, 7, 0},  {3, 1, 1, 4, 0.0, 1, 7, 0},  {3, 1, 2, 4, 0.0, 1, 7, 0},
    {3, 1, 4, 4, 0.0, 1, 7, 0},  {3, 1, 5, 4, 0.0, 1, 7, 0},  {3, 1, 6, 4, 0.0, 1, 7, 0},
    {3, 1, 7, 4, 0.0, 1, 7, 10}, {3, 0, 1, 9, 0.0, 1, 3, 10}, {3, 0, 0, 11, 0.0, 1, 1, 10},
    {0, 0, 1, 1, 0.0, 1, 0, 10}, {3, 1, 3, 4, 0.0, 1, 0, 10},
};
static_assert(std::size(SAL_GSPRINT4521_PowerUpP1) == 18);
static_assert(std::size(SAL_GSPRINT4521_PowerDown) == 17);

// The complete tables' sizes; the shipped ones are shorter (README.md).
static_assert(sizeof(SAL_GSPRINT4521_InitTable57) <= 14436 &&
              sizeof(SAL_RegisterInitRow) * 401 == 14436);
static_assert(sizeof(SAL_GSPRINT4521_InitTable58) <= 14724 &&
              sizeof(SAL_RegisterInitRow) * 409 == 14724);
static_assert(sizeof(SAL_GSPRINT4521_InitTable73) <= 14760 &&
              sizeof(SAL_RegisterInitRow) * 410 == 14760);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSPRINT4521_Handlers"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms, one per place.
constexpr int kLineSetCtx = 120;
constexpr int kLineSetWrite = 126;
constexpr int kLineGetCtx = 131;
constexpr int kLineGetValue = 132;
constexpr int kLineGetIdle = 137;
constexpr int kLineGetData = 139;
constexpr int kLineGetCommand = 141;
constexpr int kLineGetDone = 143;
constexpr int kLineGetRead = 146;
constexpr int kLineSyncCtx = 153;
constexpr int kLineSyncWrite = 155;
constexpr int kLineClockCtx = 163;
constexpr int kLineClockWrite = 166;
constexpr int kLineTrainCtx = 180;
constexpr int kLineTrainStep = 195;
constexpr int kLineTrainRun = 240;
constexpr int kLineEnableCtx = 262;
constexpr int kLineEnableStep = 270;
constexpr int kLineEnablePower = 275;
constexpr int kLineEnableClock = 281;
constexpr int kLineEnableInit = 284;
constexpr int kLineEnableRegisters = 286;
constexpr int kLineEnableTrain = 290;
constexpr int kLineDisableCtx = 297;
constexpr int kLineDisableStep = 300;
constexpr int kLineInitCtx = 315;
constexpr int kLineInitVariant = 330;
constexpr int kLineInitCommon = 336;
constexpr int kLineInitWindow = 341;
constexpr int kLineInitEnable = 345;
constexpr int kLineInitReapply = 348;
constexpr int kLineInitFormat = 352;
constexpr int kLineDepthCtx = 361;
constexpr int kLineDepthSettableCtx = 375;
constexpr int kLineDepthSettable = 378;
constexpr int kLineDepthStep = 385;
constexpr int kLineFormatSettableCtx = 400;
constexpr int kLineFormatCtx = 425;
constexpr int kLineFormatStep = 428;
constexpr int kLinePatternCtx = 440;
constexpr int kLinePatternCommon = 445;
constexpr int kLinePatternStep = 455;

// Register 64 reads non-zero while a sensor access runs.
constexpr uint32_t kCommandBusyMask = 0xFFFFFFFFu;
constexpr uint32_t kDataBitsFactor = 1u << 17;
// The first wait of a read (and of every write, in the family's code) reads
// first; the second tests the bound before the value it read, so that a
// bound that has passed wins over an idle interface.
constexpr KvPollRule kRuleDone = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

// Configuration word fields.
constexpr uint32_t kBitDepth12 = 12;
constexpr uint32_t kBitDepth10 = 10;
constexpr uint32_t kBitDepth8 = 8;
constexpr uint32_t kSensorGenerator = 0;  // TestPatternGeneratorSelector
constexpr uint32_t kPatternOff = 0;
constexpr uint32_t kPatternSensorRamp = 3;
constexpr uint32_t kAlignLinesPerBin = 32;  // Height of the alignment frame per binning
constexpr uint32_t kWaitShortMs = 1;
constexpr uint32_t kWaitLongMs = 10;
constexpr uint32_t kWaitClockMs = 50;
constexpr uint32_t kWaitPowerDownMs = 100;

// Sensor register 9 after the register table.
constexpr uint32_t kSetupWord = 2;
// The PixelFormat phase bits the camera logic drops under binning 2.
constexpr uint32_t kFormatPhaseBits = 0xF00u;
constexpr uint32_t kFormatTagMask = 0xFF00FFFFu;
// The firmware feature of the camera logic's own format tag.
constexpr uint32_t kFirmwareFeature8 = 8;

// Clocks of the sensor interface, in MHz.
constexpr float kClock0Mhz = 50.0f;
constexpr float kClock1Mhz = 600.0f;
constexpr float kClock2Mhz = 0.0f;

// The line period limit of Initialize: at most 4080 line clocks of 1200 /
// bits MHz, at two lines per binned row.
constexpr float kLineClocksMax = 4080.0f;
constexpr float kLineClockMhzBits = 1200.0f;

constexpr uint32_t kOutputChannels = 64;
constexpr uint32_t kAnalogAllSelector = 1;  // GainSelector

// The mode table: binning 1x1 and 2x2, every pattern 1.
constexpr uint32_t kModeCount = 2;
constexpr BinDecEntry kModes[kModeCount] = {{1, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1}};
constexpr uint32_t kModeParams[kModeCount * 5] = {};

const char* const kInvalidTypeText = "SAL_GSPRINT4521_Initialize Error: invalid sensor_type:%d\n";

// What the file keeps per sensor type.
struct TypeData {
  uint32_t sensor_type;
  const SAL_RegisterInitRow* init_table;
  uint32_t init_table_bytes;
  uint32_t variant;  // FPGA register 71
  const PowerStageStep* power_up;
  uint32_t bin_mode_one;  // sensor register 52 at 1x1
};

constexpr uint32_t kPowerUpBytes = SAL_GSPRINT4521_POWER_UP_STEPS * sizeof(PowerStageStep);

const TypeData kTypes[] = {
    {SAL_GSPRINT4521_SENSOR_TYPE_57, SAL_GSPRINT4521_InitTable57,
     sizeof(SAL_GSPRINT4521_InitTable57), 1, SAL_GSPRINT4521_PowerUpP1, 4},
    {SAL_GSPRINT4521_SENSOR_TYPE_58, SAL_GSPRINT4521_InitTable58,
     sizeof(SAL_GSPRINT4521_InitTable58), 2, SAL_GSPRINT4521_PowerUpP2, 2},
    {SAL_GSPRINT4521_SENSOR_TYPE_73, SAL_GSPRINT4521_InitTable73,
     sizeof(SAL_GSPRINT4521_InitTable73), 3, SAL_GSPRINT4521_PowerUpP1, 4},
};

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

const TypeData* FindType(uint32_t sensor_type) {
  for (const TypeData& t : kTypes) {
    if (t.sensor_type == sensor_type) return &t;
  }
  return nullptr;
}

// 2 at 12 bits, 1 at 10, 0 otherwise.
[[nodiscard]] int BitDepthCode(const SAL_Context* ctx) {
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  return bits == kBitDepth12 ? 2 : bits == kBitDepth10 ? 1 : 0;
}

[[nodiscard]] int32_t WaitIdle(SAL_Context* ctx, const KvPollRule& rule, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_GMAX_REG_COMMAND, kCommandBusyMask, rule, nullptr,
                               function, line);
}

[[nodiscard]] int32_t BusyWait(uint32_t ms) { return SAL_Common_BusyWaitMs(ms); }

}  // namespace

uint32_t SAL_GSPRINT4521_BinModeOneByOne(uint32_t sensor_type) {
  const TypeData* t = FindType(sensor_type);
  return t != nullptr ? t->bin_mode_one : kTypes[0].bin_mode_one;
}

uint32_t SAL_GSPRINT4521_FormatTag(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_GSPRINT4521_FORMAT_TAG_BIN1;
  DAL_Context* dal = ctx->DAL_context;
  if (dal != nullptr && dal->handlers.HasCapability != nullptr &&
      dal->handlers.HasCapability(dal, kFirmwareFeature8) != 0) {
    return SAL_GSPRINT4521_FORMAT_TAG_FEATURE8;
  }
  return ctx->definition.BinningHorizontal.value == 1 ? SAL_GSPRINT4521_FORMAT_TAG_BIN1
                                                      : SAL_GSPRINT4521_FORMAT_TAG_BIN2;
}

// ---------------------------------------------------------------------------
// Sensor registers

int32_t SAL_GSPRINT4521_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static const char* const kFn = "SAL_GSPRINT4521_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetCtx);
  ctx->sensor_register_value_bits = SAL_GSPRINT4521_WRITE_BITS;
  // The family's transfer reverses all four bytes; with the two low bytes
  // swapped first the 16-bit value lands in the upper half of register 65
  // in its own order.
  const uint32_t swapped = (value & 0xFFFF0000u) | (value & 0xFFu) << 8 | (value >> 8 & 0xFFu);
  return Expect(SAL_GMAX_SetSensorRegister(ctx, address, swapped), kFn, kLineSetWrite);
}

int32_t SAL_GSPRINT4521_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static const char* const kFn = "SAL_GSPRINT4521_GetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetValue);
  ctx->sensor_register_value_bits = SAL_GSPRINT4521_READ_BITS;
  if (address < ctx->sensor_register_addr_min || address > ctx->sensor_register_addr_max) {
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WaitIdle(ctx, SAL_KIT_RULE_BUSY_BIT, kFn, kLineGetIdle);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_GMAX_REG_DATA, 0, kFn, kLineGetData);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bits = ctx->sensor_register_value_bits;
  r = WriteCamera(ctx, SAL_GMAX_REG_COMMAND,
                  address + bits * kDataBitsFactor + SAL_GSPRINT4521_COMMAND_READ, kFn,
                  kLineGetCommand);
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitIdle(ctx, kRuleDone, kFn, kLineGetDone);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = ReadCamera(ctx, SAL_GMAX_REG_DATA, &word, kFn, kLineGetRead);
  if (r != GC_ERR_SUCCESS) return r;
  *value = bits >= 32 ? word : word & ((1u << bits) - 1u);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Strobes and the clock-and-logic switch

int32_t SAL_GSPRINT4521_SyncRegs(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_SyncRegs";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSyncCtx);
  int32_t r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_SYNC, 1, kFn, kLineSyncWrite);
  if (r != GC_ERR_SUCCESS) return r;
  (void)BusyWait(kWaitShortMs);  // A pause: the wait always answers success
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_SYNC, 0, kFn, kLineSyncWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return BusyWait(kWaitShortMs);
}

int32_t SAL_GSPRINT4521_EnableSensorClockAndLogic(SAL_Context* ctx, int on) {
  static const char* const kFn = "SAL_GSPRINT4521_EnableSensorClockAndLogic";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineClockCtx);
  // Logic before clock on the way up, clock before logic on the way down.
  struct Write {
    uint32_t reg;
    uint32_t value;
  };
  const Write up[] = {{SAL_GSPRINT4521_SREG_LOGIC, 1},
                      {SAL_GSPRINT4521_SREG_CLOCK, SAL_GSPRINT4521_CLOCK_ON}};
  const Write down[] = {{SAL_GSPRINT4521_SREG_CLOCK, 0}, {SAL_GSPRINT4521_SREG_LOGIC, 0}};
  for (const Write& w : on != 0 ? up : down) {
    const int32_t r = WriteSensor(ctx, w.reg, w.value, kFn, kLineClockWrite);
    if (r != GC_ERR_SUCCESS) return r;
    (void)BusyWait(kWaitShortMs);  // A pause: the wait always answers success
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Link training

namespace {

struct Training {
  int bit_depth_code;
  int bit13;
  uint32_t failed_attempts;
};

// Every word of the training carries enable, the bit-depth code and bit 13.
[[nodiscard]] int32_t Configure(SAL_Context* ctx, const Training& t, const SAL_GMAX_StepBits& s) {
  return Expect(SAL_GMAX_SensorConfigure(ctx, s.enable, s.start, s.train, s.trained,
                                         t.bit_depth_code, s.run, s.align, 0, t.bit13, 0, 0),
                "SAL_GSPRINT4521_Train", kLineTrainStep);
}

// The configure step of the lock and alignment, with the training's fields.
[[nodiscard]] int32_t ConfigureStep(SAL_Context* ctx, void* user, const SAL_GMAX_StepBits& step) {
  return Configure(ctx, *static_cast<const Training*>(user), step);
}

constexpr SAL_GMAX_StepBits kStart = {1, 1, 0, 0, 0, 0};
constexpr SAL_GMAX_StepBits kRun = {1, 0, 0, 0, 1, 0};

[[nodiscard]] int32_t StartAttempt(SAL_Context* ctx, void* user, uint32_t) {
  const Training& t = *static_cast<const Training*>(user);
  int32_t r = SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 1);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_GSPRINT4521_SyncRegs(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  r = Configure(ctx, t, kStart);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  return GC_ERR_SUCCESS;
}

// Locks the channels, aligns the words on a frame of 32 lines per binned
// row, and starts the sensor running when the words are aligned.
[[nodiscard]] int32_t CheckAttempt(SAL_Context* ctx, void* user, uint32_t) {
  int32_t r = SAL_GMAX_LockAndAlign(kFile, ctx, ConfigureStep, user,
                                    kAlignLinesPerBin * ctx->definition.BinningHorizontal.value,
                                    "SAL_GSPRINT4521_Train", kLineTrainStep);
  if (r != SAL_KIT_CHECK_TRAINED) return r;
  r = Configure(ctx, *static_cast<const Training*>(user), kRun);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  return SAL_KIT_CHECK_TRAINED;
}

// The retry trace with the attempts left; the next attempt starts from
// clock and logic off.
[[nodiscard]] int32_t AttemptFailed(SAL_Context* ctx, void* user, uint32_t attempt) {
  Training& t = *static_cast<Training*>(user);
  ++t.failed_attempts;
  KV_LOG(KV_DL_TRACE, "SAL_GSPRINT4521_Train training retry %d\n",
         static_cast<int>(SAL_GSPRINT4521_TRAINING_ATTEMPTS - attempt));
  return SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 0);
}

SAL_KitTrainPlan TrainingPlan() {
  SAL_KitTrainPlan plan{};
  plan.attempts = SAL_GSPRINT4521_TRAINING_ATTEMPTS;
  plan.start = StartAttempt;
  plan.check = CheckAttempt;
  plan.after_failure = AttemptFailed;
  plan.exhausted_text = "SAL_GSPRINT4521_Train ERROR: Channels not trained correctly\n";
  plan.exhausted_level = KV_DL_ERROR;
  return plan;
}

}  // namespace

int32_t SAL_GSPRINT4521_Train(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_Train";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTrainCtx);
  Training t{};
  t.bit_depth_code = BitDepthCode(ctx);
  t.bit13 = ctx->definition.BinningHorizontal.value != 1 ? 1 : 0;
  const SAL_KitTrainPlan plan = TrainingPlan();
  const int32_t r = SAL_Kit_Train(kFile, ctx, &plan, &t, kFn, kLineTrainRun);
  // The template answers -1011 when every attempt failed; the sensor
  // answers that with -1001 (a step's own -1011 stays).
  if (r == GC_ERR_TIMEOUT && t.failed_attempts == SAL_GSPRINT4521_TRAINING_ATTEMPTS) {
    return GC_ERR_ERROR;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Power

int32_t SAL_GSPRINT4521_EnableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  int32_t r = Expect(SAL_GMAX_SensorConfigure(ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kFn,
                     kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  (void)BusyWait(kWaitLongMs);  // A pause: the wait always answers success
  const uint32_t type = SensorType(ctx);
  const TypeData* t = FindType(type);
  if (t != nullptr) {
    r = Expect(SAL_CMV_PowerStageInit(ctx, t->power_up, kPowerUpBytes), kFn, kLineEnablePower);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    // Goes on unpowered: the register accesses below tell the rest.
    KV_LOG(KV_DL_ERROR, kInvalidTypeText, static_cast<int>(type));
  }
  (void)BusyWait(kWaitLongMs);  // A pause: the wait always answers success
  r = Expect(SAL_GMAX_SensorConfigure(ctx, 1, 0, 0, 0, BitDepthCode(ctx), 0, 0, 0, 0, 0, 0), kFn,
             kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  (void)BusyWait(kWaitLongMs);  // A pause: the wait always answers success
  float clock_0 = kClock0Mhz;
  float clock_1 = kClock1Mhz;
  float clock_2 = kClock2Mhz;
  r = Expect(SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2), kFn, kLineEnableClock);
  if (r != GC_ERR_SUCCESS) return r;
  (void)BusyWait(kWaitClockMs);  // A pause: the wait always answers success
  r = Expect(SAL_CMV_InitRegisters(ctx), kFn, kLineEnableInit);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_SETUP, kSetupWord, kFn, kLineEnableRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_BIN_MODE, SAL_GSPRINT4521_BinModeOneByOne(type), kFn,
                  kLineEnableRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyLinePeriod(ctx, kFn, kLineEnableTrain);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_GSPRINT4521_Train(ctx), kFn, kLineEnableTrain);
}

int32_t SAL_GSPRINT4521_DisableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  // A refused step does not leave the sensor powered: every step is still
  // taken, and the first failure is the answer.
  SAL_Kit_FirstFailure first;
  // Each failure is kept in first.code, which this function answers.
  (void)first.Note(
      Expect(SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 0), kFn, kLineDisableStep));
  (void)first.Note(Expect(SAL_GMAX_SensorConfigure(ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kFn,
                          kLineDisableStep));
  (void)BusyWait(kWaitLongMs);  // A pause: the wait always answers success
  (void)first.Note(
      Expect(SAL_CMV_PowerDownTable(ctx, SAL_GSPRINT4521_PowerDown), kFn, kLineDisableStep));
  (void)BusyWait(kWaitPowerDownMs);  // A pause: the wait always answers success
  return first.code;
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

// What the sensor is given after power-up, in this order.
constexpr SAL_KitReapplyStep kStartSettings[] = {
    SAL_KIT_REAPPLY(BinningSelector),
    SAL_KIT_REAPPLY(BinningHorizontalPattern),
    SAL_KIT_REAPPLY(BinningVerticalPattern),
    SAL_KIT_REAPPLY(BinningVertical),
    SAL_KIT_REAPPLY(BinningHorizontal),
    SAL_KIT_REAPPLY(ExposureTime),
    SAL_KIT_REAPPLY(OffsetY),
    SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(SensorBitDepth),
    SAL_KIT_REAPPLY(TestPatternGeneratorSelector),
    SAL_KIT_REAPPLY(TestPattern),
};
constexpr SAL_KitReapplyStep kWidthSettings[] = {SAL_KIT_REAPPLY(OffsetX),
                                                 SAL_KIT_REAPPLY(Width)};
constexpr SAL_KitReapplyStep kFormatSettings[] = {SAL_KIT_REAPPLY(ExposureMode),
                                                  SAL_KIT_REAPPLY(PixelFormat)};

template <size_t N>
[[nodiscard]] int32_t Reapply(SAL_Context* ctx, const SAL_KitReapplyStep (&steps)[N], const char* function,
                int line) {
  return SAL_Kit_Reapply(kFile, ctx, steps, static_cast<uint32_t>(N), function, line);
}

}  // namespace

int32_t SAL_GSPRINT4521_Initialize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorOutputChannelCount.value = kOutputChannels;
  d.GainSelector.value = kAnalogAllSelector;
  d.SensorLinePeriod.max = kLineClocksMax /
                           (kLineClockMhzBits / static_cast<float>(d.SensorBitDepth.value)) /
                           static_cast<float>(2 * d.BinningVertical.value);
  ctx->sensor_register_addr_min = 0;
  ctx->sensor_register_addr_max = SAL_GSPRINT4521_ADDRESS_MAX;
  ctx->sensor_register_value_min = 0;
  ctx->sensor_register_value_max = SAL_GSPRINT4521_VALUE_MAX;
  ctx->sensor_register_value_bits = SAL_GSPRINT4521_READ_BITS;

  const uint32_t type = SensorType(ctx);
  const TypeData* t = FindType(type);
  if (t == nullptr) {
    KV_LOG(KV_DL_ERROR, kInvalidTypeText, static_cast<int>(type));
    return GC_ERR_INVALID_VALUE;
  }
  ctx->sensor_register_init_table = t->init_table;
  ctx->sensor_register_init_table_size = t->init_table_bytes;
  ctx->power_stage_table = t->power_up;
  ctx->power_stage_table_size = kPowerUpBytes;
  int32_t r = WriteCamera(ctx, SAL_GSPRINT4521_REG_VARIANT, t->variant, kFn, kLineInitVariant);
  if (r != GC_ERR_SUCCESS) return r;

  ctx->sensor_mode_table = kModes;
  ctx->sensor_mode_count = kModeCount;
  ctx->sensor_mode_params = kModeParams;
  r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  d.BinningHorizontalPattern.value = 1;
  d.BinningVerticalPattern.value = 1;
  d.DecimationHorizontalPattern.value = 1;
  d.DecimationVerticalPattern.value = 1;
  r = Reapply(ctx, kWidthSettings, kFn, kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;

  if (ctx->sensor_init_disabled == 0) {
    r = Expect(ctx->handlers.EnableSensor != nullptr ? ctx->handlers.EnableSensor(ctx)
                                                     : GC_ERR_NOT_IMPLEMENTED,
               kFn, kLineInitEnable);
    if (r != GC_ERR_SUCCESS) return r;
    r = Reapply(ctx, kStartSettings, kFn, kLineInitReapply);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Reapply(ctx, kFormatSettings, kFn, kLineInitFormat);
}

// ---------------------------------------------------------------------------
// Bit depth

int32_t SAL_GSPRINT4521_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFn = "SAL_GSPRINT4521_IsSensorBitDepth_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDepthSettableCtx);
  // The default check is the one every select's default fill installs, so
  // it is called by name rather than kept from the slot.
  const int32_t r = SAL_DefH_IsSensorBitDepth_Settable(ctx, bit_depth);
  if (r != GC_ERR_SUCCESS) return r;
  if (SensorType(ctx) == SAL_GSPRINT4521_SENSOR_TYPE_57 &&
      ctx->definition.BinningHorizontal.value == 2 && bit_depth == kBitDepth10) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GSPRINT4521_IsSensorBitDepth_Settable: Sensor bit depth 10-bit is not available "
           "when binning 2x2 is enabled.\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

namespace {

// FPGA register 73 at a bit depth: per depth on type 58, 1997 otherwise.
[[nodiscard]] uint32_t DepthTiming(uint32_t sensor_type, uint32_t bit_depth) {
  if (sensor_type != SAL_GSPRINT4521_SENSOR_TYPE_58) return 1997;
  return bit_depth == kBitDepth8 ? 747 : bit_depth == kBitDepth10 ? 1497 : 1997;
}

}  // namespace

int32_t SAL_GSPRINT4521_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFn = "SAL_GSPRINT4521_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDepthCtx);
  int32_t r =
      CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn, kLineDepthStep);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorBitDepth.value = bit_depth;
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  r = Expect(SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 0), kFn, kLineDepthStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_CMV_InitRegisters(ctx), kFn, kLineDepthStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_GSPRINT4521_REG_DEPTH_TIMING, DepthTiming(SensorType(ctx), bit_depth),
                  kFn, kLineDepthStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyLinePeriod(ctx, kFn, kLineDepthStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The gain step switches clock and logic off for its registers and
  // trains the link again.
  return Expect(SAL_GSPRINT4521_Update_Gain(ctx), kFn, kLineDepthStep);
}

// ---------------------------------------------------------------------------
// Pixel format

int32_t SAL_GSPRINT45xx_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_GSPRINT45xx_IsPixelFormat_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFormatSettableCtx);
  const SAL_FeatureEnum& formats = ctx->definition.PixelFormat;
  if (formats.available == 0) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GSPRINT45xx_IsPixelFormat_Settable - Error: feature not available on this "
           "camera\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  const uint32_t tag = SAL_GSPRINT4521_FormatTag(ctx);
  const bool binned = ctx->definition.BinningHorizontal.value == 2;
  const uint32_t count = formats.list != nullptr ? formats.count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t candidate = (formats.list[i] & kFormatTagMask) | tag;
    if (binned) candidate &= ~kFormatPhaseBits;
    if (candidate == format) return GC_ERR_SUCCESS;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_GSPRINT4521_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_GSPRINT4521_SetPixelFormat";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFormatCtx);
  int32_t r = Expect(SAL_Common_SetPixelFormat(ctx, format), kFn, kLineFormatStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyLinePeriod(ctx, kFn, kLineFormatStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_GSPRINT4521_SyncRegs(ctx), kFn, kLineFormatStep);
}

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_GSPRINT4521_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static const char* const kFn = "SAL_GSPRINT4521_SetTestPattern";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLinePatternCtx,
                                "SAL_GSPRINT4521_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (d.TestPatternGeneratorSelector.value != kSensorGenerator) {
    // The camera logic's generator; the sensor keeps its own pattern.
    return Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, kLinePatternCommon);
  }
  if (pattern != kPatternOff && pattern != kPatternSensorRamp) {
    KV_LOG(KV_DL_ERROR, "SAL_GSPRINT4521_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  r = Expect(SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 0), kFn, kLinePatternStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_PATTERN, pattern == kPatternSensorRamp ? 1 : 0, kFn,
                  kLinePatternStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSPRINT4521_Train(ctx), kFn, kLinePatternStep);
  if (r != GC_ERR_SUCCESS) return r;
  d.TestPattern.value = pattern;
  ctx->sensor_test_pattern = pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// The fill

void SAL_GSPRINT4521_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetSensorRegister = &SAL_GSPRINT4521_SetSensorRegister;
  s.GetSensorRegister = &SAL_GSPRINT4521_GetSensorRegister;
  s.Initialize = &SAL_GSPRINT4521_Initialize;
  s.EnableSensor = &SAL_GSPRINT4521_EnableSensor;
  s.DisableSensor = &SAL_GSPRINT4521_DisableSensor;
  s.UpdateSensorMode = &SAL_GSPRINT4521_UpdateSensorMode;
  s.SetPixelFormat = &SAL_GSPRINT4521_SetPixelFormat;
  s.IsPixelFormat_Settable = &SAL_GSPRINT45xx_IsPixelFormat_Settable;
  s.SetSensorBitDepth = &SAL_GSPRINT4521_SetSensorBitDepth;
  s.IsSensorBitDepth_Settable = &SAL_GSPRINT4521_IsSensorBitDepth_Settable;
  s.SetTestPattern = &SAL_GSPRINT4521_SetTestPattern;
  s.SetTestPatternGeneratorSelector = &SAL_GMAX_SetTestPatternGeneratorSelector;
  s.SetExposureMode = &SAL_Common_SetExposureMode;
  // Gain, exposure, line period, height and offset.
  s.SetGainSelector = &SAL_GSPRINT4521_SetGainSelector;
  s.SetGain = &SAL_GSPRINT4521_SetGain;
  s.GetGain = &SAL_GSPRINT4521_GetGain;
  s.SetExposureTime = &SAL_GSPRINT4521_SetExposureTime;
  s.GetExposureTime = &SAL_GSPRINT4521_GetExposureTime;
  s.GetExposureTime_Min = &SAL_GSPRINT4521_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_GSPRINT4521_GetExposureTime_Max;
  s.SetSensorLinePeriod = &SAL_GSPRINT4521_SetSensorLinePeriod;
  s.SetHeight = &SAL_GSPRINT4521_SetHeight;
  s.SetOffsetY = &SAL_GSPRINT4521_SetOffsetY;
  s.GetOffsetY = &SAL_GSPRINT4521_GetOffsetY;
  // Binning through the common mode table (no decimation slots).
  s.SetBinningHorizontal = &SAL_SetBinningHorizontal;
  s.SetBinningVertical = &SAL_SetBinningVertical;
  s.GetBinningHorizontal = &SAL_GetBinningHorizontal;
  s.GetBinningVertical = &SAL_GetBinningVertical;
  s.SetBinningSelector = &SAL_SetBinningSelector;
  s.SetBinningHorizontalPattern = &SAL_SetBinningHorizontalPattern;
  s.SetBinningVerticalPattern = &SAL_SetBinningVerticalPattern;
  s.GetBinningHorizontalPattern = &SAL_GetBinningHorizontalPattern;
  s.GetBinningVerticalPattern = &SAL_GetBinningVerticalPattern;
}
