// The GLT5009BSI sensor file: register access through camera registers 64
// and 65, power-up and power-down, the orientation, Initialize and the fill.
#include "Layers/SAL/B/SAL_GLT5009BSI_Handlers.h"

#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/sal_glt5009bsi_init.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---------------------------------------------------------------------------
// Tables

// Rows: DAC select, DAC address, DAC channel, voltage calculator, volts,
// LDAC, power enable, wait (ms).
const PowerStageStep SAL_GLT5009BSI_PowerUp[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0},   {0, 0, 1, 1, 1.9, 1, 1, 15},  {0, 1, 1, 10, 5.55, 1, 9, 1},
    {0, 0, 0, 0, 0.0, 0, 13, 0},  {0, 0, 0, 0, 0.0, 0, 15, 10}, {3, 0, 0, 4, 5.0, 1, 15, 0},
    {3, 0, 2, 4, 1.0, 1, 15, 0},  {3, 0, 1, 4, 4.5, 1, 15, 0},  {3, 1, 1, 4, 0.0, 1, 15, 0},
    {3, 1, 2, 4, 5.0, 1, 15, 0},  {3, 0, 7, 4, 3.5, 1, 15, 0},  {3, 1, 4, 4, 5.0, 1, 15, 0},
    {3, 0, 5, 4, 4.5, 1, 15, 0},  {3, 1, 6, 4, 1.5, 1, 15, 0},  {3, 0, 4, 4, 1.5, 1, 15, 0},
    {3, 0, 3, 4, 1.5, 1, 15, 10}, {3, 1, 3, 3, 5.0, 1, 15, 0},  {3, 1, 5, 3, 2.6, 1, 15, 0},
    {3, 0, 6, 3, 2.6, 1, 15, 0},
};
// The order of the power-up in reverse by groups: the three channels raised last go to 0 V first,
// then the eleven channels of calculator 4, and the two supplies on DAC select 0 at the end. The
// power enable falls 15, 13, 5, 0 in the same pass. The 10 ms waits sit on the last row of a
// group, so a row added at the end of a group has to take the wait over.
const PowerStageStep SAL_GLT5009BSI_PowerDown[] = {
    {3, 1, 3, 3, 0.0, 1, 15, 0},  {3, 1, 5, 3, 0.0, 1, 15, 0},  {3, 0, 6, 3, 0.0, 1, 15, 10},
    {3, 0, 0, 4, 0.0, 1, 15, 0},  {3, 0, 2, 4, 0.0, 1, 15, 0},  {3, 0, 1, 4, 0.0, 1, 15, 0},
    {3, 1, 1, 4, 0.0, 1, 15, 0},  {3, 1, 2, 4, 0.0, 1, 15, 0},  {3, 0, 7, 4, 0.0, 1, 15, 0},
    {3, 1, 4, 4, 0.0, 1, 15, 0},  {3, 0, 5, 4, 0.0, 1, 15, 0},  {3, 1, 6, 4, 0.0, 1, 15, 0},
    {3, 0, 4, 4, 0.0, 1, 15, 0},  {3, 0, 3, 4, 0.0, 1, 15, 10}, {0, 0, 0, 0, 0.0, 0, 13, 10},
    {0, 1, 1, 10, 0.0, 1, 5, 10}, {0, 0, 1, 1, 0.0, 1, 0, 0},
};
// The array takes its length from its rows, so adding or dropping a row stops the build here until
// the count in the header is changed too.
static_assert(std::size(SAL_GLT5009BSI_PowerUp) == SAL_GLT5009BSI_POWER_UP_STEPS,
              "the power-up table has 19 steps");
static_assert(std::size(SAL_GLT5009BSI_PowerDown) == SAL_GLT5009BSI_POWER_DOWN_STEPS,
              "the power-down table has 17 steps");

// The sensor has one mode: five zero records, so that the table loader
// finds a mode key (0; every row of the table has the wildcard sub-mode).
const BinDecEntry SAL_GLT5009BSI_SensorModes[SAL_GLT5009BSI_SENSOR_MODE_COUNT] = {};
// One block of SAL_GLT5009BSI_MODE_FIELDS words for each mode record, all zero. Its length follows
// the same mode count as the records, so the two cannot drift apart.
const uint32_t SAL_GLT5009BSI_SensorModeParams[SAL_GLT5009BSI_SENSOR_MODE_COUNT *
                                               SAL_GLT5009BSI_MODE_FIELDS] = {};

// An upper bound and not an exact count: a shorter table still builds, and the loader learns the
// real size from SAL_GLT5009BSI_InitTableBytes.
static_assert(std::size(SAL_GLT5009BSI_InitTable) <= SAL_GLT5009BSI_INIT_TABLE_ROWS,
              "the register table has at most 904 rows");

const SAL_RegisterInitRow* SAL_GLT5009BSI_InitTableRows() { return SAL_GLT5009BSI_InitTable; }

// A size in bytes, not rows. sizeof gives the whole table because the array itself is visible in
// this file; applied to the pointer that SAL_GLT5009BSI_InitTableRows returns, it would give the
// size of a pointer.
uint32_t SAL_GLT5009BSI_InitTableBytes() {
  return static_cast<uint32_t>(sizeof(SAL_GLT5009BSI_InitTable));
}

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GLT5009BSI_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetRegCtx = 141;
// These are fixed numbers and not __LINE__, so editing the code does not shift them. They tell
// apart checks that would otherwise log alike: the two waits of a register read report 181 and
// 193.
constexpr int kLineSetRegWait = 152;
constexpr int kLineSetRegData = 157;
constexpr int kLineSetRegCommand = 162;
constexpr int kLineGetRegCtx = 172;
constexpr int kLineGetRegValue = 173;
constexpr int kLineGetRegWaitIdle = 181;
constexpr int kLineGetRegClear = 185;
constexpr int kLineGetRegCommand = 189;
constexpr int kLineGetRegWaitDone = 193;
constexpr int kLineGetRegRead = 196;
constexpr int kLineDisableCtx = 214;
constexpr int kLineDisablePower = 218;
constexpr int kLineReverseCtx = 226;
constexpr int kLineReverseFormat = 236;
constexpr int kLineReverseSet = 240;
constexpr int kLineConfigureWrite = 262;
constexpr int kLineInitCtx = 290;
constexpr int kLineInitCommon = 294;
constexpr int kLineInitConfigOff = 298;
constexpr int kLineInitClock = 304;
constexpr int kLineInitPower = 309;
constexpr int kLineInitConfigOn = 313;
constexpr int kLineInitRegisters = 335;
constexpr int kLineInitStopRead = 341;
constexpr int kLineInitStopWrite = 343;
constexpr int kLineInitSettle = 348;
constexpr int kLineInitStartRead = 353;
constexpr int kLineInitStartWrite = 355;
constexpr int kLineInitEnableRead = 359;
constexpr int kLineInitEnableWrite = 361;

// Every wait for register 64: read, then the bound, then the value; a
// yield between reads.
constexpr KvPollRule kAccessRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_YIELD, 0, 1};
// All 32 bits count: the wait ends when the whole word is zero, not when a single busy bit drops.
constexpr uint32_t kIdleMask = 0xFFFFFFFFu;

// The address takes the low 16 bits of the command word; the data width and the direction are
// added on top of it.
constexpr uint32_t kAddressField = 0xFFFFu;
constexpr uint32_t kBitsPerByte = 8;
// The data register is 32 bits wide. The limit also keeps the byte loop of the read from shifting
// by 32, which is undefined for a uint32_t.
constexpr uint32_t kMaxDataBytes = 4;

// The pauses of Initialize (ms).
constexpr uint32_t kStepPauseMs = 1;
constexpr uint32_t kStartPauseMs = 5;
// Reads of register 382 after the stop that settle the sensor.
constexpr int kSettleReads = 3;

// Binds kFile, so that a call site gives just the code, its function and its check number. Callers
// test and return what comes back from here.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Both ends are inclusive. The window comes from the context, so SetContext has to run before the
// first sensor register access.
[[nodiscard]] bool AddressInWindow(const SAL_Context* ctx, uint32_t address) {
  return address >= ctx->sensor_register_addr_min && address <= ctx->sensor_register_addr_max;
}

// The command word of an access to address at the context's data width.
[[nodiscard]] uint32_t CommandWord(const SAL_Context* ctx, uint32_t address, uint32_t base) {
  // The parts are added, not ORed, which works as long as they do not overlap. The mask keeps an
  // address above 0xFFFF from carrying into the width: 0x12345 would go out as 0x2345.
  return (address & kAddressField) +
         ctx->sensor_register_value_bits * SAL_GLT5009BSI_COMMAND_PER_BIT + base;
}

// Swaps all four bytes whatever the data width is: 0x11223344 becomes 0x44332211. The read undoes
// this with its own loop, which does follow the width.
[[nodiscard]] uint32_t ReverseBytes(uint32_t value) {
  return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) |
         (value >> 24);
}

// Waits until register 64 reads 0.
[[nodiscard]] int32_t WaitIdle(SAL_Context* ctx, const char* function, int line) {
  // A non-zero command register means the previous access is still under way. A failed wait makes
  // the caller return before it touches the data register.
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_GLT5009BSI_REG_COMMAND, kIdleMask, kAccessRule,
                               nullptr, function, line);
}

[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function, int line) {
  return Expect(SAL_Common_WriteReg(ctx, reg, value), function, line);
}

// Register 81 := word, the configuration word of the sensor interface; a
// failure is also logged in the form of the configuration routine.
[[nodiscard]] int32_t Configure(SAL_Context* ctx, uint32_t word, const char* function, int line) {
  // A failure is reported twice, first under the name of the configuration routine with its own
  // check number, then under the caller's name, so the log shows which of the two calls in
  // Initialize it was.
  const int32_t r = Expect(SAL_Common_WriteReg(ctx, SAL_GLT5009BSI_REG_CONFIG, word),
                           "SAL_GLT5009BSI_SensorConfigure", kLineConfigureWrite);
  return Expect(r, function, line);
}

// The start bit of sensor register address set or cleared (the register
// read first), then the start pause.
[[nodiscard]] int32_t SwitchStartBit(SAL_Context* ctx, uint32_t address, bool set, const char* function,
                       int line_read, int line_write) {
  // A read, change and write of the whole register, so that its other bits keep their contents.
  // When the read fails nothing is written, since the value to write back is not known.
  uint32_t contents = 0;
  int32_t r = SAL_GLT5009BSI_GetSensorRegister(ctx, address, &contents);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_read);
  const uint32_t bit = SAL_GLT5009BSI_START_BIT;
  const uint32_t value = set ? (contents | bit) : (contents & ~bit);
  r = Expect(SAL_GLT5009BSI_SetSensorRegister(ctx, address, value), function, line_write);
  if (r != GC_ERR_SUCCESS) return r;
  // Reached after a successful write only; a refused write returns without the pause.
  Sleep(kStartPauseMs);
  return GC_ERR_SUCCESS;
}

// The context values of Initialize (the mode records come before the
// table loader, which reads the mode key of the current record).
void SetContext(SAL_Context* ctx) {
  // Fills in what the register handlers and the table loader take from the context. It has to come
  // before SAL_CMV_InitRegisters and before the start bit is switched.
  SAL_CameraDefinition& d = ctx->definition;
  ctx->sensor_register_addr_min = 0;
  ctx->sensor_register_addr_max = SAL_GLT5009BSI_SREG_LAST;
  ctx->sensor_register_value_min = 0;
  // With 0 as the minimum this lets every 32-bit value through the range check of a write; the
  // address is then the only real limit.
  ctx->sensor_register_value_max = 0xFFFFFFFFu;
  // This width goes into every command word and also sets how many bytes a read returns, so the
  // two directions stay in step.
  ctx->sensor_register_value_bits = SAL_GLT5009BSI_DATA_BITS;
  d.SensorBitDepth.value = SAL_GLT5009BSI_BIT_DEPTH;
  d.SensorOutputChannelCount.value = SAL_GLT5009BSI_OUTPUT_CHANNELS;
  // The context keeps plain pointers to constant tables of the program; nothing is copied here and
  // nothing has to be released.
  ctx->sensor_register_init_table = SAL_GLT5009BSI_InitTable;
  ctx->sensor_register_init_table_size = SAL_GLT5009BSI_InitTableBytes();
  ctx->sensor_mode_table = SAL_GLT5009BSI_SensorModes;
  ctx->sensor_mode_count = SAL_GLT5009BSI_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = SAL_GLT5009BSI_SensorModeParams;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sensor register access

int32_t SAL_GLT5009BSI_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static const char* const kFunc = "SAL_GLT5009BSI_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetRegCtx);
  // Checked before any hardware access, so a refused address or value leaves registers 64 and 65
  // as they were.
  if (!AddressInWindow(ctx, address) || value < ctx->sensor_register_value_min ||
      value > ctx->sensor_register_value_max) {
    return GC_ERR_INVALID_PARAMETER;
  }
  // The previous write may still be running, because a write returns without waiting for its own
  // end. Without this wait its data word could be replaced too early.
  int32_t r = WaitIdle(ctx, kFunc, kLineSetRegWait);
  if (r != GC_ERR_SUCCESS) return r;
  // The data has to be in place before the command, which is the write that sets the transfer
  // going.
  r = WriteReg(ctx, SAL_GLT5009BSI_REG_DATA, ReverseBytes(value), kFunc, kLineSetRegData);
  if (r != GC_ERR_SUCCESS) return r;
  // Success means that the command was accepted, not that the sensor already holds the value. The
  // next access waits for the end of this one.
  return WriteReg(ctx, SAL_GLT5009BSI_REG_COMMAND,
                  CommandWord(ctx, address, SAL_GLT5009BSI_COMMAND_WRITE), kFunc,
                  kLineSetRegCommand);
}

// Reads in two phases, the command and then the fetch of the data, with a wait before each. *value
// is written on success only, so a caller's variable keeps its old contents on every failure.
int32_t SAL_GLT5009BSI_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static const char* const kFunc = "SAL_GLT5009BSI_GetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGetRegCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFunc, kLineGetRegValue);
  if (!AddressInWindow(ctx, address)) return GC_ERR_INVALID_PARAMETER;
  int32_t r = WaitIdle(ctx, kFunc, kLineGetRegWaitIdle);
  if (r != GC_ERR_SUCCESS) return r;
  // Clears the word left by an earlier access, so that it is not still in the register when the
  // read starts.
  r = WriteReg(ctx, SAL_GLT5009BSI_REG_DATA, 0, kFunc, kLineGetRegClear);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteReg(ctx, SAL_GLT5009BSI_REG_COMMAND,
               CommandWord(ctx, address, SAL_GLT5009BSI_COMMAND_READ), kFunc, kLineGetRegCommand);
  if (r != GC_ERR_SUCCESS) return r;
  // The data register holds the answer only after the command register has gone back to zero.
  r = WaitIdle(ctx, kFunc, kLineGetRegWaitDone);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t data = 0;
  r = Expect(SAL_Common_ReadReg(ctx, SAL_GLT5009BSI_REG_DATA, &data), kFunc, kLineGetRegRead);
  if (r != GC_ERR_SUCCESS) return r;
  // The lowest bits / 8 bytes of the data in reverse order.
  uint32_t bytes = ctx->sensor_register_value_bits / kBitsPerByte;
  // A width under 8 bits gives no bytes and the answer 0; one above 32 is cut to four bytes.
  if (bytes > kMaxDataBytes) bytes = kMaxDataBytes;
  uint32_t out = 0;
  // The lowest byte of the data ends up highest in the result. At 32 bits 0x44332211 gives
  // 0x11223344; at 16 bits 0x3412 gives 0x12 after the first round and 0x1234 after the second.
  for (uint32_t i = 0; i < bytes; ++i) {
    out = (out << kBitsPerByte) | ((data >> (kBitsPerByte * i)) & 0xFFu);
  }
  *value = out;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Power-down and orientation

int32_t SAL_GLT5009BSI_SensorDisable(SAL_Context* ctx) {
  // Works on the supplies alone: the start bits and the configuration word in register 81 are not
  // written here.
  static const char* const kFunc = "SAL_GLT5009BSI_SensorDisable";
  KV_LOG(KV_DL_TRACE, "SAL_GLT5009BSI_SensorDisable\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineDisableCtx);
  // Every rail is taken down even when one step is refused; the first
  // failure is the answer.
  return Expect(SAL_CMV_PowerDownTable(ctx, SAL_GLT5009BSI_PowerDown), kFunc, kLineDisablePower);
}

int32_t SAL_GLT5009BSI_SetReverseY(SAL_Context* ctx, uint32_t value) {
  static const char* const kFunc = "SAL_GLT5009BSI_SetReverseY";
  // A null context or a running acquisition ends the call here, before the stored orientation is
  // changed.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineReverseCtx,
                                "SAL_GLT5009BSI_SetReverseY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The pixel format of the new orientation is worked out with the new
  // value in place; the old one comes back when the format is not taken.
  uint32_t& reverse_y = ctx->definition.ReverseY.value;
  // Kept for both failure paths below, so that the context never reports an orientation whose
  // pixel format was refused.
  const uint32_t old_value = reverse_y;
  reverse_y = value;
  uint32_t format = 0;
  r = SAL_Common_GetNewPixelFormat(ctx, &format);
  if (r != GC_ERR_SUCCESS) {
    reverse_y = old_value;
    return Expect(r, kFunc, kLineReverseFormat);
  }
  // Goes through the slot and not to a fixed function, so the pixel format handler installed for
  // this camera does the work. No sensor register is written here directly.
  r = SAL_Kit_CallSlot(ctx->handlers.SetPixelFormat, ctx, format);
  if (r != GC_ERR_SUCCESS) {
    reverse_y = old_value;
    return Expect(r, kFunc, kLineReverseSet);
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Accepted and ignored

int32_t SAL_GLT5009BSI_SetHeight(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
// These handlers answer success without storing the value or writing a register, so a caller
// cannot tell from the code that the setting had no effect.
int32_t SAL_GLT5009BSI_SetOffsetY(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t SAL_GLT5009BSI_SetSensorBitDepth(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t SAL_GLT5009BSI_SetExposureTime(SAL_Context*, float) { return GC_ERR_SUCCESS; }

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_GLT5009BSI_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GLT5009BSI_Initialize";
  KV_LOG(KV_DL_TRACE, "SAL_GLT5009BSI_Initialize started\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);

  // The steps from here on depend on each other: interface off, clock, supplies, interface on,
  // context, register table, start. The first failure returns at once and undoes nothing, so
  // supplies already raised stay up until the disable handler runs.
  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor interface stays off while the clock and the supplies change, and is switched on
  // only after the power-up table has gone through.
  r = Configure(ctx, 0, kFunc, kLineInitConfigOff);
  if (r != GC_ERR_SUCCESS) return r;
  float clock_mhz = SAL_GLT5009BSI_CLOCK_MHZ;
  float second_mhz = 0.0f;
  float result = 0.0f;
  // The clock call takes pointers, hence the local variables. The second frequency is passed as 0,
  // and the result value is not looked at; only the returned code decides.
  r = Expect(SAL_Common_SetClock(ctx, &clock_mhz, &second_mhz, &result), kFunc, kLineInitClock);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kStepPauseMs);
  r = Expect(SAL_CMV_PowerStageTable(ctx, SAL_GLT5009BSI_PowerUp), kFunc, kLineInitPower);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kStepPauseMs);
  r = Configure(ctx, 1, kFunc, kLineInitConfigOn);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kStepPauseMs);

  // Placed before the table load because the loader takes the table, its size and the mode records
  // from the context.
  SetContext(ctx);
  r = Expect(SAL_CMV_InitRegisters(ctx), kFunc, kLineInitRegisters);
  if (r != GC_ERR_SUCCESS) return r;

  // Stop, settle and start the sensor, then enable it.
  Sleep(kStartPauseMs);
  r = SwitchStartBit(ctx, SAL_GLT5009BSI_SREG_START_A, false, kFunc, kLineInitStopRead,
                     kLineInitStopWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The values are dropped, but a failed read still ends Initialize. Each read waits for the
  // command register twice, so the loop also makes sure that the stop has left the interface.
  for (int i = 0; i < kSettleReads; ++i) {
    uint32_t ignored = 0;
    r = SAL_GLT5009BSI_GetSensorRegister(ctx, SAL_GLT5009BSI_SREG_START_A, &ignored);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitSettle);
  }
  Sleep(kStartPauseMs);
  // The first start register is set before the second. Each switch ends with its own 5 ms pause,
  // so the pauses after the table load add up to 25 ms, the last one just before the return.
  r = SwitchStartBit(ctx, SAL_GLT5009BSI_SREG_START_A, true, kFunc, kLineInitStartRead,
                     kLineInitStartWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return SwitchStartBit(ctx, SAL_GLT5009BSI_SREG_START_B, true, kFunc, kLineInitEnableRead,
                        kLineInitEnableWrite);
}

// ---------------------------------------------------------------------------
// Fill

void SAL_GLT5009BSI_Fill_Handlers(SAL_Context* ctx) {
  // A null context is ignored silently, as there is no code to return.
  if (ctx == nullptr) return;
  // Replaces nine slots and leaves the others as they are. SetPixelFormat is among those left, and
  // SetReverseY calls it, so another fill has to supply it. Handlers common to several cameras
  // must be filled in before this call, or they would overwrite these.
  SAL_Handlers& s = ctx->handlers;
  s.SetHeight = &SAL_GLT5009BSI_SetHeight;
  s.SetOffsetY = &SAL_GLT5009BSI_SetOffsetY;
  s.SetSensorBitDepth = &SAL_GLT5009BSI_SetSensorBitDepth;
  s.SetExposureTime = &SAL_GLT5009BSI_SetExposureTime;
  s.SetReverseY = &SAL_GLT5009BSI_SetReverseY;
  s.Initialize = &SAL_GLT5009BSI_Initialize;
  s.DisableSensor = &SAL_GLT5009BSI_SensorDisable;
  s.SetSensorRegister = &SAL_GLT5009BSI_SetSensorRegister;
  s.GetSensorRegister = &SAL_GLT5009BSI_GetSensorRegister;
}
