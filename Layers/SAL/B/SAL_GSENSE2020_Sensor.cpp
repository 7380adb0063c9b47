// The GSENSE2020 machinery: sensor register access through camera
// registers 65 and 66, the sensor temperature, enable, disable and the
// reset pulse, the line timing generator, the line period, the exposure in
// lines and the LVDS channel training.
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/sal_gsense2020_tables.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

static_assert(std::size(SAL_GSENSE2020_SensorRegisters_rows) == SAL_GSENSE2020_REGISTER_TABLE_ROWS,
              "the sensor register table has 16 rows");
static_assert(std::size(SAL_GSENSE2020_Timing_rows) == SAL_GSENSE2020_TIMING_TABLE_ROWS,
              "the timing table has 120 rows");

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSENSE2020_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetRegCtx = 212;
constexpr int kLineSetRegData = 221;
constexpr int kLineSetRegCommand = 224;
constexpr int kLineSetRegDataBusy = 227;
constexpr int kLineSetRegWaitBusy = 231;
constexpr int kLineGetRegCtx = 246;
constexpr int kLineGetRegValue = 247;
constexpr int kLineGetRegStatus = 256;
constexpr int kLineGetRegRefresh = 259;
constexpr int kLineGetRegRefreshBusy = 261;
constexpr int kLineGetRegCommand = 265;
constexpr int kLineGetRegDataBusy = 268;
constexpr int kLineTempCtx = 283;
constexpr int kLineTempOut = 284;
constexpr int kLineTempRead = 287;
constexpr int kLineDisableCtx = 298;
constexpr int kLineDisableRead = 301;
constexpr int kLineDisableWrite = 304;
constexpr int kLineEnableCtx = 312;
constexpr int kLineEnableRead = 316;
constexpr int kLineEnableWrite = 318;
constexpr int kLineEnablePulse = 320;
constexpr int kLineResetCtx = 326;
constexpr int kLineResetRead = 329;
constexpr int kLineResetLow = 331;
constexpr int kLineResetHigh = 334;
constexpr int kLineTgCtx = 343;
constexpr int kLineTgEnter = 354;
constexpr int kLineTgEntered = 357;
constexpr int kLineTgLength = 360;
constexpr int kLineTgData = 377;
constexpr int kLineTgEntry = 380;
constexpr int kLineTgCloseData = 387;
constexpr int kLineTgCloseEntry = 390;
constexpr int kLineTgLeave = 394;
constexpr int kLineMinCtx = 401;
constexpr int kLineMinOut = 402;
constexpr int kLinePeriodCtx = 424;
constexpr int kLinePeriodTiming = 453;
constexpr int kLinePeriodExposure = 456;
constexpr int kLineCountsCtx = 466;
constexpr int kLineCountsOut = 467;
constexpr int kLineTimeCtx = 486;
constexpr int kLineTimeOut = 487;
constexpr int kLineSetExpCtx = 502;
constexpr int kLineSetExpSettable = 507;
constexpr int kLineSetExpCounts = 511;
constexpr int kLineSetExpWrite = 514;
constexpr int kLineGetExpCtx = 522;
constexpr int kLineGetExpOut = 523;
constexpr int kLineGetExpRead = 527;
constexpr int kLineGetExpConvert = 531;
constexpr int kLineTrainCtx = 540;
constexpr int kLineTrainPattern = 560;
constexpr int kLineTrainSave = 565;
constexpr int kLineTrainTable = 570;
constexpr int kLineTrainSet = 575;
constexpr int kLineTrainPulse = 580;
constexpr int kLineTrainStartRead = 585;
constexpr int kLineTrainStart = 586;
constexpr int kLineTrainStatus = 593;
constexpr int kLineTrainDisable = 599;
constexpr int kLineTrainEnable = 602;
constexpr int kLineTrainRestore = 607;
constexpr int kLineFinishedCtx = 617;
constexpr int kLineFinishedRead = 622;

// Sensor registers 9 and 10 carry the training settings: their bits under
// these masks come from the table column while a training runs.
constexpr uint32_t kTrainRegA = 9;
constexpr uint32_t kTrainRegB = 10;
constexpr uint32_t kTrainMaskA = 0xFFFC;
constexpr uint32_t kTrainMaskB = 0x00FF;
constexpr uint32_t kFullMask = 0xFFFF;
constexpr uint32_t kValueMask = 0xFFFF;
constexpr uint32_t kMaskShift = 16;
constexpr uint32_t kAddressMask = 0xFF;

// The timing generator's positions counted from the line end, the entry
// stride, and the global-shutter rows that depend on the line length.
constexpr uint32_t kLineEndPositions = 4090;
constexpr uint32_t kPositionSpan = 4096;
constexpr uint32_t kEntryStride = 4096;
constexpr uint32_t kLengthBias = 4;
constexpr uint32_t kGlobalSkipPosition = 4094;
constexpr uint32_t kGlobalLongPosition = 128;
constexpr uint32_t kGlobalLongBit = 0x2;
constexpr uint32_t kTgProgrammingBit = 0x20000000u;  // 78 bit 29

// The temperature of sensor register 255.
constexpr double kTemperatureOffset = 1209.2;
constexpr double kTemperatureSlope = 3.9327;

constexpr float kLineUnitClocksF = 12000000.0f;  // 12 clocks in us per Hz
constexpr double kUnitClocks = 12.0;
constexpr double kMicroseconds = 1000000.0;
constexpr double kRound = 0.5;

// The clock manager's second output (MHz).
constexpr float kSecondClockMhz = 200.0f;

// Every access poll reads, then tests the bound, then the bit: the bound is
// op_timer when armed, else the poll's own 5000 ms; no pause between reads.
constexpr KvPollRule kAccessRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function, int line) {
  return Expect(SAL_Common_WriteReg(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t ReadReg(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function, int line) {
  return Expect(SAL_Common_ReadReg(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t WaitClear(SAL_Context* ctx, uint32_t reg, uint32_t mask, uint32_t* last,
                  const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, reg, mask, kAccessRule, last, function, line);
}

// The line-length minimum and the exposure offset of a timing mode.
[[nodiscard]] uint32_t LineMinimum(uint32_t timing_mode) {
  switch (timing_mode) {
    case SAL_GSENSE2020_TIMING_GLOBAL: return SAL_GSENSE2020_LINE_MIN_GLOBAL;
    case SAL_GSENSE2020_TIMING_BINNED: return SAL_GSENSE2020_LINE_MIN_BINNED;
    default: return SAL_GSENSE2020_LINE_MIN_ROLLING;
  }
}

[[nodiscard]] uint32_t ExposureOffset(uint32_t timing_mode) {
  switch (timing_mode) {
    case SAL_GSENSE2020_TIMING_GLOBAL: return SAL_GSENSE2020_EXPOSURE_OFFSET_GLOBAL;
    case SAL_GSENSE2020_TIMING_BINNED: return SAL_GSENSE2020_EXPOSURE_OFFSET_BINNED;
    default: return SAL_GSENSE2020_EXPOSURE_OFFSET_ROLLING;
  }
}

// The timing mode, logging the caller's invalid-mode message on failure.
[[nodiscard]] int32_t ModeOf(const SAL_Context* ctx, uint32_t* mode, const char* function) {
  const int32_t r = SAL_GSENSE2020_TimingMode(ctx, mode);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "%s Error: invalid sensor_shutter_mode:%d\n", function,
           static_cast<int>(ctx->definition.SensorShutterMode.value));
  }
  return r;
}

// The exposure offset of the current mode (us).
[[nodiscard]] int32_t ExposureOffsetUs(const SAL_Context* ctx, float* offset_us, const char* function) {
  uint32_t mode = 0;
  const int32_t r = ModeOf(ctx, &mode, function);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_GSENSE2020_ExposureOffsetUs(ctx, ExposureOffset(mode), offset_us);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces the family's sensor files share

int32_t SAL_GSENSE2020_CallCommand(SAL_CommandFn slot, SAL_Context* ctx) {
  return slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED;
}

uint32_t SAL_GSENSE2020_Truncated(double value) {
  if (!(value >= 1.0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

uint32_t SAL_GSENSE2020_WholeMicroseconds(float time_us) {
  if (!(time_us > 0.0f)) return 0;
  if (static_cast<double>(time_us) >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(time_us);
}

float SAL_GSENSE2020_LineUnitsUs(const SAL_Context* ctx, uint32_t units) {
  return static_cast<float>(units) * kLineUnitClocksF / ctx->definition.DeviceClockFrequency.value;
}

void SAL_GSENSE2020_StoreLineMinimum(SAL_Context* ctx, uint32_t units, float* line_period_us_min) {
  const float minimum = SAL_GSENSE2020_LineUnitsUs(ctx, units);
  ctx->definition.SensorLinePeriod.min = minimum;
  *line_period_us_min = minimum;
}

int32_t SAL_GSENSE2020_LineLength(SAL_Context* ctx, const char* function, float period_us,
                                  float* period, uint32_t* line_length) {
  const SAL_CameraDefinition& d = ctx->definition;
  float applied = period_us;
  if (applied < d.SensorLinePeriod.min) {
    applied = d.SensorLinePeriod.min;
    KV_LOG(KV_DL_WARNING, "%s Warning: Line period %fus was limited by min: %fus \n", function,
           static_cast<double>(period_us), static_cast<double>(applied));
  }
  if (applied > d.SensorLinePeriod.max + 1.0f) {
    KV_LOG(KV_DL_FATAL, "%s ERROR: Line period %fus is out of range (%fus, %fus)\n", function,
           static_cast<double>(applied), static_cast<double>(d.SensorLinePeriod.min),
           static_cast<double>(d.SensorLinePeriod.max));
    return GC_ERR_INVALID_VALUE;
  }
  const float clock = d.DeviceClockFrequency.value;
  if (!(clock > 0.0f)) return GC_ERR_INVALID_VALUE;
  const float units = applied * clock / kLineUnitClocksF;
  *period = applied;
  *line_length = SAL_GSENSE2020_Truncated(static_cast<double>(units) + kRound);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_ExposureOffsetUs(const SAL_Context* ctx, uint32_t offset_units,
                                        float* offset_us) {
  const double clock = static_cast<double>(ctx->definition.DeviceClockFrequency.value);
  if (!(clock > 0.0)) return GC_ERR_INVALID_VALUE;
  const float u = static_cast<float>(kUnitClocks / clock * kMicroseconds);
  *offset_us = u * static_cast<float>(offset_units);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_ExposureLines(const SAL_Context* ctx, uint32_t time_us, float offset_us,
                                     uint32_t* lines) {
  const float line = ctx->definition.SensorLinePeriod.value;
  if (!(line > 0.0f)) return GC_ERR_INVALID_VALUE;
  const float count = (static_cast<float>(time_us) - offset_us) / line;
  *lines = SAL_GSENSE2020_Truncated(static_cast<double>(count) + kRound);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_SetClocks(SAL_Context* ctx, float sensor_clock_mhz) {
  float clock_mhz = sensor_clock_mhz;
  float second_mhz = kSecondClockMhz;
  float unused = 0.0f;
  return SAL_Common_SetClock(ctx, &clock_mhz, &second_mhz, &unused);
}

// ---------------------------------------------------------------------------
// Tables

const SAL_KitProgram* SAL_GSENSE2020_SensorRegisterProgram() {
  return &SAL_GSENSE2020_SensorRegisters;
}

const SAL_KitProgram* SAL_GSENSE2020_TimingProgram() { return &SAL_GSENSE2020_Timing; }

int32_t SAL_GSENSE2020_SensorTableValue(uint32_t shutter_mode, uint32_t address, uint32_t* value) {
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint32_t column = 0;
  if (shutter_mode == SAL_SHUTTER_GLOBAL) {
    column = SAL_GSENSE2020_COLUMN_GLOBAL;
  } else if (shutter_mode == SAL_SHUTTER_ROLLING) {
    column = SAL_GSENSE2020_COLUMN_ROLLING;
  } else {
    return GC_ERR_INVALID_VALUE;
  }
  const SAL_KitProgram* table = SAL_GSENSE2020_SensorRegisterProgram();
  for (uint32_t row = 0; row < table->row_count; ++row) {
    if (table->rows[row].address == address) {
      *value = SAL_Kit_ProgramWord(table, row, column);
      return GC_ERR_SUCCESS;
    }
  }
  return GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_GSENSE2020_TimingMode(const SAL_Context* ctx, uint32_t* mode) {
  if (ctx == nullptr || mode == nullptr) return GC_ERR_INVALID_PARAMETER;
  const SAL_CameraDefinition& d = ctx->definition;
  switch (d.SensorShutterMode.value) {
    case SAL_SHUTTER_GLOBAL: *mode = SAL_GSENSE2020_TIMING_GLOBAL; return GC_ERR_SUCCESS;
    case SAL_SHUTTER_ROLLING:
      *mode = (d.BinningHorizontal.value == 2 || d.BinningVertical.value == 2)
                  ? SAL_GSENSE2020_TIMING_BINNED
                  : SAL_GSENSE2020_TIMING_ROLLING;
      return GC_ERR_SUCCESS;
    default: return GC_ERR_INVALID_VALUE;
  }
}

// ---------------------------------------------------------------------------
// Sensor access

int32_t SAL_GSENSE2020_SetSensorRegisterInternal(SAL_Context* ctx, uint32_t wait, uint32_t mask,
                                                 uint32_t address, uint32_t value) {
  static const char* const kFn = "SAL_GSENSE2020_SetSensorRegisterInternal";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetRegCtx);
  if (address > SAL_GSENSE2020_SREG_LAST) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE2020_SetSensorRegisterInternal Error: Address %x is out of range\n", address);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WriteReg(ctx, SAL_GSENSE2020_REG_DATA, (mask << kMaskShift) + (value & kValueMask),
                       kFn, kLineSetRegData);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t command = SAL_GSENSE2020_ACCESS_WRITE + address;
  if (wait != 0) command += SAL_GSENSE2020_ACCESS_WAIT;
  r = WriteReg(ctx, SAL_GSENSE2020_REG_ACCESS, command, kFn, kLineSetRegCommand);
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitClear(ctx, SAL_GSENSE2020_REG_DATA, SAL_GSENSE2020_DATA_WRITE_BUSY, nullptr, kFn,
                kLineSetRegDataBusy);
  if (r != GC_ERR_SUCCESS || wait == 0) return r;
  return WaitClear(ctx, SAL_GSENSE2020_REG_ACCESS, SAL_GSENSE2020_ACCESS_BUSY, nullptr, kFn,
                   kLineSetRegWaitBusy);
}

int32_t SAL_GSENSE2020_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  return SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, kFullMask, address, value);
}

int32_t SAL_GSENSE2020_GetSensorRegisterInternal(SAL_Context* ctx, uint32_t refresh,
                                                 uint32_t address, uint32_t* value) {
  static const char* const kFn = "SAL_GSENSE2020_GetSensorRegisterInternal";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetRegCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetRegValue);
  if (address > SAL_GSENSE2020_SREG_LAST && address != SAL_GSENSE2020_SREG_TEMPERATURE) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE2020_GetSensorRegisterInternal Error: Address %x is out of range\n", address);
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t status = 0;
  int32_t r = ReadReg(ctx, SAL_GSENSE2020_REG_ACCESS, &status, kFn, kLineGetRegStatus);
  if (r != GC_ERR_SUCCESS) return r;
  if (refresh == 1 || (status & SAL_GSENSE2020_ACCESS_STALE) != 0) {
    r = WriteReg(ctx, SAL_GSENSE2020_REG_ACCESS, SAL_GSENSE2020_ACCESS_REFRESH, kFn,
                 kLineGetRegRefresh);
    if (r != GC_ERR_SUCCESS) return r;
    r = WaitClear(ctx, SAL_GSENSE2020_REG_ACCESS, SAL_GSENSE2020_ACCESS_BUSY, nullptr, kFn,
                  kLineGetRegRefreshBusy);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteReg(ctx, SAL_GSENSE2020_REG_ACCESS,
               SAL_GSENSE2020_ACCESS_READ + (address & kAddressMask), kFn, kLineGetRegCommand);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t data = 0;
  r = WaitClear(ctx, SAL_GSENSE2020_REG_DATA, SAL_GSENSE2020_DATA_READ_BUSY, &data, kFn,
                kLineGetRegDataBusy);
  if (r != GC_ERR_SUCCESS) return r;
  *value = data & kValueMask;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  return SAL_GSENSE2020_GetSensorRegisterInternal(ctx, 1, address, value);
}

int32_t SAL_GSENSE2020_GetSensorTemperatureRaw(SAL_Context* ctx, float* sensor_temperature) {
  static const char* const kFn = "SAL_GSENSE2020_GetSensorTemperatureRaw";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTempCtx);
  if (sensor_temperature == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_temperature", kFn, kLineTempOut);
  }
  uint32_t raw = 0;
  const int32_t r = Expect(
      SAL_GSENSE2020_GetSensorRegisterInternal(ctx, 1, SAL_GSENSE2020_SREG_TEMPERATURE, &raw), kFn,
      kLineTempRead);
  if (r != GC_ERR_SUCCESS) return r;
  *sensor_temperature =
      static_cast<float>((static_cast<double>(raw) - kTemperatureOffset) / kTemperatureSlope);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Enable, disable, reset

int32_t SAL_GSENSE2020_DisableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  uint32_t control = 0;
  int32_t r = ReadReg(ctx, SAL_GSENSE2020_REG_CONTROL, &control, kFn, kLineDisableRead);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  r = WriteReg(ctx, SAL_GSENSE2020_REG_CONTROL,
               control & ~(SAL_GSENSE2020_CONTROL_ENABLE | SAL_GSENSE2020_CONTROL_RESET), kFn,
               kLineDisableWrite);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_EnableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  Sleep(1);
  uint32_t control = 0;
  int32_t r = ReadReg(ctx, SAL_GSENSE2020_REG_CONTROL, &control, kFn, kLineEnableRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteReg(ctx, SAL_GSENSE2020_REG_CONTROL, control | SAL_GSENSE2020_CONTROL_ENABLE, kFn,
               kLineEnableWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_GSENSE2020_SensorResetPulse(ctx), kFn, kLineEnablePulse);
}

int32_t SAL_GSENSE2020_SensorResetPulse(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020_SensorResetPulse";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineResetCtx);
  uint32_t control = 0;
  int32_t r = ReadReg(ctx, SAL_GSENSE2020_REG_CONTROL, &control, kFn, kLineResetRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteReg(ctx, SAL_GSENSE2020_REG_CONTROL, control & ~SAL_GSENSE2020_CONTROL_RESET, kFn,
               kLineResetLow);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(2);
  r = WriteReg(ctx, SAL_GSENSE2020_REG_CONTROL, control | SAL_GSENSE2020_CONTROL_RESET, kFn,
               kLineResetHigh);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Timing generator

namespace {

// The global-shutter rows that depend on the line length: at the shortest
// line the position-4094 row is left out, at any longer one the
// position-128 row carries bit 1.
[[nodiscard]] bool GlobalRowRule(uint32_t line_length, uint32_t position, uint32_t* data) {
  const bool shortest = line_length == SAL_GSENSE2020_LINE_MIN_GLOBAL;
  if (position == kGlobalSkipPosition && shortest) return false;
  if (position == kGlobalLongPosition && !shortest) *data |= kGlobalLongBit;
  return true;
}

}  // namespace

int32_t SAL_GSENSE2020_LoadTimingGenerator(SAL_Context* ctx, const char* function,
                                           uint32_t line_length, const SAL_KitProgram* table,
                                           uint32_t key, SAL_GSENSE2020_TimingRowRule rule) {
  const char* const kFn = function;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTgCtx);
  if (table == nullptr) return SAL_Kit_ArgumentZero(kFile, "table", kFn, kLineTgCtx);
  const uint32_t t = line_length;

  int32_t r =
      WriteReg(ctx, SAL_GSENSE2020_REG_TG_CONTROL, SAL_GSENSE2020_TG_ENTER, kFn, kLineTgEnter);
  if (r != GC_ERR_SUCCESS) return r;
  // The generator answers with bit 29 once it is programming.
  r = KvHardwareWait_Poll(ctx->op_timer, kFn, kAccessRule, [&](bool* done) -> int32_t {
    uint32_t word = 0;
    const int32_t rr = SAL_Common_ReadReg(ctx, SAL_GSENSE2020_REG_TG_CONTROL, &word);
    if (rr != GC_ERR_SUCCESS) return rr;
    *done = (word & kTgProgrammingBit) != 0;
    return GC_ERR_SUCCESS;
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTgEntered);
  r = WriteReg(ctx, SAL_GSENSE2020_REG_TG_CONTROL, SAL_GSENSE2020_TG_LENGTH + t - kLengthBias, kFn,
               kLineTgLength);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t index = 0;
  for (uint32_t row = 0; row < table->row_count; ++row) {
    if (table->rows[row].key != key) continue;
    uint32_t position = table->rows[row].address;
    uint32_t data = SAL_Kit_ProgramWord(table, row, 0);
    if (rule != nullptr && !rule(t, position, &data)) continue;
    if (position >= kLineEndPositions) position = position + t - kPositionSpan;
    r = WriteReg(ctx, SAL_GSENSE2020_REG_TG_DATA, data + SAL_GSENSE2020_TG_DATA_VALID, kFn,
                 kLineTgData);
    if (r != GC_ERR_SUCCESS) return r;
    r = WriteReg(ctx, SAL_GSENSE2020_REG_TG_CONTROL,
                 SAL_GSENSE2020_TG_ENTRY + index * kEntryStride + position, kFn, kLineTgEntry);
    if (r != GC_ERR_SUCCESS) return r;
    ++index;
  }
  // Two empty entries close the line.
  for (uint32_t closing = index; closing < index + 2; ++closing) {
    r = WriteReg(ctx, SAL_GSENSE2020_REG_TG_DATA, 0, kFn, kLineTgCloseData);
    if (r != GC_ERR_SUCCESS) return r;
    r = WriteReg(ctx, SAL_GSENSE2020_REG_TG_CONTROL,
                 SAL_GSENSE2020_TG_ENTRY + closing * kEntryStride, kFn, kLineTgCloseEntry);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return WriteReg(ctx, SAL_GSENSE2020_REG_TG_CONTROL, SAL_GSENSE2020_TG_LEAVE, kFn, kLineTgLeave);
}

int32_t SAL_GSENSE2020_InitTimingGenerator(SAL_Context* ctx, uint32_t line_length) {
  static const char* const kFn = "SAL_GSENSE2020_InitTimingGenerator";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTgCtx);
  uint32_t mode = 0;
  const int32_t r = ModeOf(ctx, &mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_GSENSE2020_LoadTimingGenerator(
      ctx, kFn, line_length, SAL_GSENSE2020_TimingProgram(), mode,
      mode == SAL_GSENSE2020_TIMING_GLOBAL ? &GlobalRowRule : nullptr);
}

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_GSENSE2020_GetSensorLinePeriod_Min(SAL_Context* ctx, float* line_period_us_min) {
  static const char* const kFn = "SAL_GSENSE2020_GetSensorLinePeriod_Min";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineMinCtx);
  if (line_period_us_min == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "line_period_us_min", kFn, kLineMinOut);
  }
  uint32_t mode = 0;
  const int32_t r = ModeOf(ctx, &mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_GSENSE2020_StoreLineMinimum(ctx, LineMinimum(mode), line_period_us_min);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFn = "SAL_GSENSE2020_SetSensorLinePeriod";
  int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFn, kLinePeriodCtx,
                        "SAL_GSENSE2020_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  float period = 0.0f;
  uint32_t t = 0;
  r = SAL_GSENSE2020_LineLength(ctx, kFn, period_us, &period, &t);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The line period is the rounded length the generator runs.
  d.SensorLinePeriod.value =
      static_cast<float>(t) * (kLineUnitClocksF / d.DeviceClockFrequency.value);

  r = Expect(SAL_GSENSE2020_InitTimingGenerator(ctx, t), kFn, kLinePeriodTiming);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                kLinePeriodExposure);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs(SAL_Context* ctx, uint32_t time_us,
                                                  uint32_t* lines) {
  static const char* const kFn = "SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCountsCtx);
  if (lines == nullptr) return SAL_Kit_ArgumentZero(kFile, "lines", kFn, kLineCountsOut);
  float offset = 0.0f;
  const int32_t r = ExposureOffsetUs(ctx, &offset, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_GSENSE2020_ExposureLines(ctx, time_us, offset, lines);
}

int32_t SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts(SAL_Context* ctx, uint32_t lines,
                                                  uint32_t* time_us) {
  static const char* const kFn = "SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTimeCtx);
  if (time_us == nullptr) return SAL_Kit_ArgumentZero(kFile, "time_us", kFn, kLineTimeOut);
  float offset = 0.0f;
  const int32_t r = ExposureOffsetUs(ctx, &offset, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float time = static_cast<float>(lines) * ctx->definition.SensorLinePeriod.value + offset;
  *time_us = SAL_GSENSE2020_Truncated(static_cast<double>(time) + kRound);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_SetExposureTime(SAL_Context* ctx, float time_us) {
  static const char* const kFn = "SAL_GSENSE2020_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetExpCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020_SetExposureTime %.3f us\n", static_cast<double>(time_us));
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, time_us), kFn,
                     kLineSetExpSettable);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t lines = 0;
  r = Expect(SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs(
                 ctx, SAL_GSENSE2020_WholeMicroseconds(time_us), &lines),
             kFn, kLineSetExpCounts);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteReg(ctx, SAL_GSENSE2020_REG_EXPOSURE, lines + 1, kFn, kLineSetExpWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.value = time_us;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFn = "SAL_GSENSE2020_GetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetExpCtx);
  if (exposure_us == nullptr)
    return SAL_Kit_ArgumentZero(kFile, "exposure_us", kFn, kLineGetExpOut);
  uint32_t lines = 0;
  int32_t r = ReadReg(ctx, SAL_GSENSE2020_REG_EXPOSURE, &lines, kFn, kLineGetExpRead);
  if (r != GC_ERR_SUCCESS) return r;
  if (lines != 0) --lines;
  uint32_t time = 0;
  r = Expect(SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts(ctx, lines, &time), kFn, kLineGetExpConvert);
  if (r != GC_ERR_SUCCESS) return r;
  *exposure_us = static_cast<float>(time);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Training

namespace {

// The training steps that follow the table's value in register 9: the
// value of register 10, the reset pulse and the attempts. A failed step's
// code is returned; `finished` receives the last check's answer.
[[nodiscard]] int32_t TrainWithTableValues(SAL_Context* ctx, uint32_t table_b, int32_t* finished) {
  static const char* const kFn = "SAL_GSENSE2020_Train";
  int32_t r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, kTrainMaskB, kTrainRegB, table_b);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTrainSet);
  r = Expect(SAL_GSENSE2020_SensorResetPulse(ctx), kFn, kLineTrainPulse);
  if (r != GC_ERR_SUCCESS) return r;

  *finished = GC_ERR_ERROR;
  for (uint32_t attempt = 0; attempt < SAL_GSENSE2020_TRAINING_ATTEMPTS; ++attempt) {
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_CONTROL,
                                     SAL_GSENSE2020_CONTROL_TRAIN, SAL_GSENSE2020_CONTROL_TRAIN,
                                     kFn, kLineTrainStartRead, kLineTrainStart);
    if (r != GC_ERR_SUCCESS) return r;
    *finished = SAL_GSENSE2020_TrainingFinished(ctx);
    if (*finished == GC_ERR_SUCCESS) break;
    uint32_t channels = 0;
    r = ReadReg(ctx, SAL_GSENSE2020_REG_TRAINING, &channels, kFn, kLineTrainStatus);
    if (r != GC_ERR_SUCCESS) return r;
    KV_LOG(KV_DL_WARNING,
           "SAL_GSENSE2020_Train Warning: Retrain:%i Training failed. Channels: %8x\n",
           static_cast<int>(attempt), channels);
    r = Expect(SAL_GSENSE2020_CallCommand(ctx->handlers.DisableSensor, ctx), kFn,
               kLineTrainDisable);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_GSENSE2020_CallCommand(ctx->handlers.EnableSensor, ctx), kFn, kLineTrainEnable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GSENSE2020_Train(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020_Train";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTrainCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020_Train\n");
  const uint32_t shutter = ctx->definition.SensorShutterMode.value;
  uint32_t pattern = 0;
  if (shutter == SAL_SHUTTER_GLOBAL) {
    pattern = SAL_GSENSE2020_PATTERN_GLOBAL;
  } else if (shutter == SAL_SHUTTER_ROLLING) {
    pattern = SAL_GSENSE2020_PATTERN_ROLLING;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020_Train Error: invalid sensor_shutter_mode:%d\n",
           static_cast<int>(shutter));
    return GC_ERR_INVALID_VALUE;
  }
  int32_t r = WriteReg(ctx, SAL_GSENSE2020_REG_TRAINING, pattern, kFn, kLineTrainPattern);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t saved_a = 0;
  uint32_t saved_b = 0;
  r = SAL_GSENSE2020_GetSensorRegisterInternal(ctx, 0, kTrainRegA, &saved_a);
  if (r == GC_ERR_SUCCESS)
    r = SAL_GSENSE2020_GetSensorRegisterInternal(ctx, 0, kTrainRegB, &saved_b);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTrainSave);

  uint32_t table_a = 0;
  uint32_t table_b = 0;
  r = SAL_GSENSE2020_SensorTableValue(shutter, kTrainRegA, &table_a);
  if (r == GC_ERR_SUCCESS) r = SAL_GSENSE2020_SensorTableValue(shutter, kTrainRegB, &table_b);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTrainTable);
  r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 0, kTrainMaskA, kTrainRegA, table_a);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTrainSet);
  // Once register 9 took the training value, the kept values go back on
  // every exit; a failed step's code is the answer then.
  int32_t finished = GC_ERR_ERROR;
  r = TrainWithTableValues(ctx, table_b, &finished);
  int32_t restored =
      SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 0, kTrainMaskA, kTrainRegA, saved_a);
  if (restored == GC_ERR_SUCCESS) {
    restored = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, kTrainMaskB, kTrainRegB, saved_b);
  }
  if (r != GC_ERR_SUCCESS) return r;
  if (restored != GC_ERR_SUCCESS) return Expect(restored, kFn, kLineTrainRestore);
  return finished;
}

int32_t SAL_GSENSE2020_TrainingFinished(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020_TrainingFinished";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFinishedCtx);
  for (uint32_t read = 0; read < SAL_GSENSE2020_TRAINING_READS; ++read) {
    uint32_t control = 0;
    const int32_t r = ReadReg(ctx, SAL_GSENSE2020_REG_CONTROL, &control, kFn, kLineFinishedRead);
    if (r != GC_ERR_SUCCESS) return r;
    if ((control & SAL_GSENSE2020_CONTROL_TRAINED) != 0) return GC_ERR_SUCCESS;
    if (read + 1 < SAL_GSENSE2020_TRAINING_READS) Sleep(1);
  }
  return GC_ERR_ERROR;
}
