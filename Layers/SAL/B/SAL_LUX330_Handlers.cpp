// The LUX330 sensor file: the I2C master of camera register 64, the power
// rails on its DAC, Initialize and the fill.
#include "Layers/SAL/B/SAL_LUX330_Handlers.h"

#include <algorithm>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"

namespace {

// Powers up a LUX330 camera by writing control register 65, setting the clocks and programming
// eight supply rails over I2C. Each rail goes from SAL_LUX330_SetPowerRail, which gets its DAC
// code from SAL_LUX330_RailCode, to SAL_I2CTransfer, which feeds register 64 one word at a time
// through Step. The first failure stops the sequence and its code travels back up, each level
// logging its own form. Unlike the other LUX sensor files, this one does not use the shared
// Initialize frame.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_LUX330_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineI2cCtx = 58;
constexpr int kLineI2cBuffer = 59;
constexpr int kLineI2cStart = 66;
constexpr int kLineI2cStartWait = 68;
constexpr int kLineI2cData = 75;
constexpr int kLineI2cDataWait = 77;
constexpr int kLineRailCtx = 112;
constexpr int kLineRailSetup = 128;
constexpr int kLineRailCode = 135;
constexpr int kLineInitCtx = 150;
constexpr int kLineInitPowerUp = 153;
constexpr int kLineInitClock = 158;
constexpr int kLineInitRail = 163;
constexpr int kLineInitRunning = 166;

// Every wait for the I2C master: read first, a yield between reads, the
// operation timer or 5000 ms of its own.
constexpr KvPollRule kI2cRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_YIELD, 0, 1};

// The clocks of Initialize (MHz).
constexpr float kClock0Mhz = 40.0f;
constexpr float kClock1Mhz = 200.0f;
constexpr float kClock2Mhz = 40.0f;

// The rails in their power-up order with their voltages.
struct RailSetting {
  uint32_t rail;
  double volts;
};
constexpr RailSetting kPowerUp[] = {{7, 0.3}, {1, 0.7}, {0, 3.3}, {6, 2.7},
                                    {3, 3.6}, {2, 1.5}, {5, 2.0}, {4, 2.5}};
// Compares the number of entries only, so an edit to the list must itself keep the rail numbers
// distinct.
static_assert(std::size(kPowerUp) == SAL_LUX330_RAIL_COUNT, "Initialize sets every rail once");

// Rails 1 and 7 equal their DAC output; the others sit 1.2 V above it.
[[nodiscard]] bool RailHasOffset(uint32_t rail) { return rail != 1 && rail != 7; }

// Turns a rail voltage into the DAC output behind it: rail 0 at 3.3 V needs 2.1 V, while rail 7 at
// 0.3 V needs 0.3 V.
double DacVolts(uint32_t rail, double volts) {
  return RailHasOffset(rail) ? volts - SAL_LUX330_RAIL_OFFSET_V : volts;
}

// Writes one word to the I2C master and waits until it has sent it.
[[nodiscard]] int32_t Step(SAL_Context* ctx, uint32_t word, const char* function, int line_write,
             int line_wait) {
  const int32_t r = SAL_Kit_Expect(kFile, SAL_Kit_WriteCameraRegister(ctx, SAL_LUX330_REG_I2C, word),
                                   function, line_write);
  if (r != GC_ERR_SUCCESS) return r;
  // The next word may be written only after the busy bit has cleared, so a step does not return
  // success before that.
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_LUX330_REG_I2C, SAL_LUX330_I2C_BUSY, kI2cRule,
                               nullptr, function, line_wait);
}

}  // namespace

int32_t SAL_I2CTransfer(SAL_Context* ctx, uint32_t address, uint32_t read, uint8_t* buffer,
                        uint32_t count) {
  static const char* const kFunc = "SAL_I2CTransfer";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineI2cCtx);
  if (buffer == nullptr) return SAL_Kit_ArgumentZero(kFile, "buffer", kFunc, kLineI2cBuffer);
  if (count > SAL_LUX330_I2C_MAX_BYTES) return GC_ERR_INVALID_PARAMETER;
  const uint32_t read_flag = read != 0 ? 1u : 0u;
  // The address must fit in 7 bits, or the shifted value would carry into the command bits. A
  // write to 0x57 gives 0x9C4500 + 0xAE = 0x9C45AE.
  int32_t r = Step(ctx, SAL_LUX330_I2C_START + ((address << 1) | read_flag), kFunc, kLineI2cStart,
                   kLineI2cStartWait);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t byte = read_flag != 0 ? 0u : buffer[i];
    const uint32_t stop = i + 1 == count ? SAL_LUX330_I2C_STOP : 0u;
    // The parts occupy separate bits, so adding them works like OR. A last written byte of 0x01
    // gives 0x9C4400 + 0x01 + 0x200 = 0x9C4601; the last word of a read is 0x9C4E00.
    const uint32_t word = SAL_LUX330_I2C_DATA + byte + stop + read_flag * SAL_LUX330_I2C_READ;
    r = Step(ctx, word, kFunc, kLineI2cData, kLineI2cDataWait);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_LUX330_RailCode(uint32_t rail, double volts) {
  // A negative answer marks a rejected rail or voltage and is not a GenTL code;
  // SAL_LUX330_SetPowerRail turns it into one.
  if (rail >= SAL_LUX330_RAIL_COUNT) return -1;
  const double v = DacVolts(rail, volts);
  // A voltage that is not a number is outside the DAC's range too.
  if (!(v >= 0.0 && v <= SAL_LUX330_DAC_FULL_SCALE_V)) return -1;
  // The cast drops the fraction. Rail 0 at 3.3 V: 2.1 / 2.5 * 4095 = 3439.8, so the code is 3439.
  uint32_t code = static_cast<uint16_t>(v / SAL_LUX330_DAC_FULL_SCALE_V * SAL_LUX330_DAC_MAX_CODE);
  if (code > SAL_LUX330_DAC_MAX_CODE) code = SAL_LUX330_DAC_MAX_CODE;
  return static_cast<int32_t>(code);
}

int32_t SAL_LUX330_SetPowerRail(SAL_Context* ctx, uint32_t rail, double volts) {
  static const char* const kFunc = "SAL_LUX330_SetPowerRail";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineRailCtx);
  if (rail >= SAL_LUX330_RAIL_COUNT) {
    KV_LOG(KV_DL_FATAL, "SAL_LUX330_SetPowerRail ERROR: invalid power rail selected (%i)\n",
           static_cast<int>(rail));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Worked out before the first transfer, so a rejected voltage leaves the DAC as it was.
  const int32_t code = SAL_LUX330_RailCode(rail, volts);
  if (code < 0) {
    // The logged figure is the DAC output, not the voltage asked for: rail 0 at 4.0 V logs 2.80.
    KV_LOG(KV_DL_FATAL, "SAL_LUX330_SetPowerRail ERROR: invalid voltage selected (%.2f)\n",
           DacVolts(rail, volts));
    return GC_ERR_INVALID_PARAMETER;
  }
  // SAL_I2CTransfer takes a non-const buffer, so the constant set-up bytes are copied first. They
  // are sent again for every rail.
  uint8_t setup[std::size(SAL_LUX330_DAC_SETUP)];
  std::copy(std::begin(SAL_LUX330_DAC_SETUP), std::end(SAL_LUX330_DAC_SETUP), setup);
  int32_t r = SAL_Kit_Expect(
      kFile, SAL_I2CTransfer(ctx, SAL_LUX330_DAC_ADDRESS, 0, setup, std::size(setup)), kFunc,
      kLineRailSetup);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t c = static_cast<uint32_t>(code);
  // The 12-bit code is left-aligned in two bytes. Code 3439 (0xD6F) for rail 0 gives 0x30, 0xD6,
  // 0xF0.
  uint8_t command[3] = {static_cast<uint8_t>(SAL_LUX330_DAC_RAIL_COMMAND + rail),
                        static_cast<uint8_t>(c >> 4), static_cast<uint8_t>((c << 4) & 0xFFu)};
  return SAL_Kit_Expect(
      kFile, SAL_I2CTransfer(ctx, SAL_LUX330_DAC_ADDRESS, 0, command, std::size(command)), kFunc,
      kLineRailCode);
}

int32_t SAL_LUX330_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_LUX330_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  int32_t r = SAL_Kit_Expect(
      kFile, SAL_Kit_WriteCameraRegister(ctx, SAL_LUX330_REG_CONTROL, SAL_LUX330_CONTROL_POWER_UP),
      kFunc, kLineInitPowerUp);
  if (r != GC_ERR_SUCCESS) return r;
  // SAL_Common_SetClock takes its frequencies by address, so the constants are copied into locals.
  float clock_0 = kClock0Mhz;
  float clock_1 = kClock1Mhz;
  float clock_2 = kClock2Mhz;
  r = SAL_Kit_Expect(kFile, SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2), kFunc,
                     kLineInitClock);
  if (r != GC_ERR_SUCCESS) return r;
  for (const RailSetting& setting : kPowerUp) {
    r = SAL_Kit_Expect(kFile, SAL_LUX330_SetPowerRail(ctx, setting.rail, setting.volts), kFunc,
                       kLineInitRail);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Written only after all eight rails were set; an earlier failure returns without this word.
  return SAL_Kit_Expect(
      kFile, SAL_Kit_WriteCameraRegister(ctx, SAL_LUX330_REG_CONTROL, SAL_LUX330_CONTROL_RUNNING),
      kFunc, kLineInitRunning);
}

void SAL_LUX330_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = &SAL_LUX330_Initialize;
  ctx->handlers.SetSensorBitDepth = &SAL_LUX_SetSensorBitDepth;
}
