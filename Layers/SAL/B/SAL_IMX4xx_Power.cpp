// Power control of the IMX4xx sensor boards: the power-sequence controller
// behind camera register 84 (one write or read of a controller register per
// transfer), the power DAC on camera register 75, the power-stage tables
// that SAL_CMV_PowerStageInit applies, the X4G3 board's ADS1115 voltages
// and the measurement of the supply cable's voltage drop.
//
// The controller's output register is the only record of which supplies
// are on: every user changes it by read, modify, write. A failing step logs
// the base's "Expected GC_ERR_SUCCESS" form and its code is returned; the
// load bit stays as last written.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---------------------------------------------------------------------------
// Power-stage tables

#define SAL_IMX4XX_POWER_RECORD(select, addr, channel, calculator, volts, ldac, enable, wait) \
  PowerStageStep{select, addr, channel, calculator, volts, ldac, enable, wait},

namespace {

constexpr PowerStageStep kPowerUpImx411[] = {
#define SAL_IMX4XX_POWER_UP_IMX411 SAL_IMX4XX_POWER_RECORD
#include "Layers/SAL/B/sal_imx4xx_power.def"
#undef SAL_IMX4XX_POWER_UP_IMX411
};
constexpr PowerStageStep kPowerUpImx455[] = {
#define SAL_IMX4XX_POWER_UP_IMX455 SAL_IMX4XX_POWER_RECORD
#include "Layers/SAL/B/sal_imx4xx_power.def"
#undef SAL_IMX4XX_POWER_UP_IMX455
};
constexpr PowerStageStep kPowerUpImx811[] = {
#define SAL_IMX4XX_POWER_UP_IMX811 SAL_IMX4XX_POWER_RECORD
#include "Layers/SAL/B/sal_imx4xx_power.def"
#undef SAL_IMX4XX_POWER_UP_IMX811
};
constexpr PowerStageStep kSuppliesOff[] = {
#define SAL_IMX4XX_SUPPLIES_OFF SAL_IMX4XX_POWER_RECORD
#include "Layers/SAL/B/sal_imx4xx_power.def"
#undef SAL_IMX4XX_SUPPLIES_OFF
};

#undef SAL_IMX4XX_POWER_RECORD

static_assert(std::size(kPowerUpImx411) == 6, "the IMX411 power-up has 6 records");
static_assert(std::size(kPowerUpImx455) == 6, "the IMX455 and IMX461 power-up has 6 records");
static_assert(std::size(kPowerUpImx811) == 6, "the IMX811 power-up has 6 records");
static_assert(std::size(kSuppliesOff) == 1, "supplies-off is one record");

}  // namespace

const SAL_IMX4xx_PowerUpTable SAL_IMX411_PowerUp = std::to_array(kPowerUpImx411);
const SAL_IMX4xx_PowerUpTable SAL_IMX455_PowerUp = std::to_array(kPowerUpImx455);
const SAL_IMX4xx_PowerUpTable SAL_IMX811_PowerUp = std::to_array(kPowerUpImx811);
const std::array<PowerStageStep, 1> SAL_IMX4xx_SuppliesOff = std::to_array(kSuppliesOff);

namespace {

// The cable-drop coefficients and power-up table of one sensor.
struct DropSensor {
  uint32_t sensor_type;
  const char* name;
  const SAL_IMX4xx_PowerUpTable* table;
  float k24;  // DAC channels 2 and 4
  float k18;  // DAC channels 1 and 8
};

constexpr DropSensor kDropSensors[] = {
#define SAL_IMX4XX_DROP_SENSOR(type, name, table, k24, k18) {type, name, &table, k24##f, k18##f},
#include "Layers/SAL/B/sal_imx4xx_power.def"
#undef SAL_IMX4XX_DROP_SENSOR
};
static_assert(std::size(kDropSensors) == 4, "four sensors carry cable-drop coefficients");

using sal_imx4xx::kFile;
// The ADS1115 read-out belongs to the X4G3 board's handlers and quotes
// their file.
constexpr SAL_SensorFile kBoardFile = {"../Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSendCtx = 2612;
constexpr int kLineSendWrite = 2618;
constexpr int kLineSendWait = 2621;
constexpr int kLineReadCtx = 2633;
constexpr int kLineReadData = 2637;
constexpr int kLineReadWrite = 2642;
constexpr int kLineReadWait = 2646;
constexpr int kLineDacCtx = 2659;
constexpr int kLineDacWrite = 2712;
constexpr int kLineDacWait = 2716;
constexpr int kLineDropCtx = 2731;
constexpr int kLineDropUnloaded = 2737;
constexpr int kLineDropLoadOn = 2744;
constexpr int kLineDropLoaded = 2749;
constexpr int kLineDropLoadOff = 2755;
constexpr int kLineDropAdjust = 2781;
constexpr int kLineAdsCtx = 1411;
constexpr int kLineAdsCh1 = 1412;
constexpr int kLineAdsCh2 = 1413;
constexpr int kLineAdsCh3 = 1414;
constexpr int kLineAdsCh4 = 1415;
constexpr int kLineAdsLow = 1421;
constexpr int kLineAdsHigh = 1425;

// Register 84 words: bit 31 starts a transfer and reads 1 while it runs;
// bits 8-15 the controller register, bits 16-23 the data byte.
constexpr uint32_t kControllerWrite = 0x80000070u;
constexpr uint32_t kControllerRead = 0x80000071u;
constexpr uint32_t kControllerReadPauseMs = 1;

// Register 75 word fields.
constexpr uint32_t kDacEnableShift = 27;
constexpr uint32_t kDacAddressShift = 21;
constexpr uint32_t kDacChannelShift = 17;
constexpr uint32_t kDacUpdate = 0x01010000u;  // bits 24 and 16
constexpr uint32_t kDacCalculator = 4;
constexpr uint32_t kDacSelect = 1;
constexpr uint32_t kDacAddressMax = 3;
constexpr uint32_t kPowerEnableMax = 31;
constexpr uint32_t kLdacMax = 1;
// A 10-bit DAC over 0 to 5 V, left-aligned in 16 bits.
constexpr double kDacSteps = 1024.0;
constexpr double kDacFullScaleVolts = 5.0;
constexpr uint32_t kDacCodeShift = 6;
constexpr uint32_t kDacCodeMax = 0xFFFF;

// ADS1115 registers of the X4G3 board and their scale.
constexpr uint32_t kRegAdsLow = 83;   // VCC_ADJ1 (bits 0-15), VCC_ADJ2 (16-31)
constexpr uint32_t kRegAdsHigh = 90;  // VCC5V0, VCC3V3
constexpr double kAdsVoltsPerCount = 2 * 0.000125;

// The measurement's pauses.
constexpr uint32_t kDropSettleMs = 110;
constexpr uint32_t kDropLoadedMs = 100;
constexpr uint32_t kDropReleaseMs = 10;

[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return sal_imx4xx::Expect(code, function, line);
}

// Reads register 84 until its busy bit clears; *word (may be null) gets
// the word that ended the wait.
[[nodiscard]] int32_t WaitController(SAL_Context* ctx, uint32_t* word, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_KIT_REG_POWER_SEQUENCE, SAL_KIT_POWER_SEQUENCE_BUSY,
                               SAL_KIT_RULE_BUSY_BIT, word, function, line);
}

[[nodiscard]] bool IsDacChannel(uint32_t channel) {
  return channel == 1 || channel == 2 || channel == 4 || channel == 8;
}

// floor(volts x 1024 / 5) << 6, at most 0xFFFF; a negative (or undefined)
// voltage counts as 0.
[[nodiscard]] uint32_t DacCode(double volts) {
  if (!(volts > 0.0)) return 0;
  const double steps = std::floor(volts * kDacSteps / kDacFullScaleVolts);
  if (steps >= static_cast<double>((kDacCodeMax >> kDacCodeShift) + 1)) return kDacCodeMax;
  return static_cast<uint32_t>(steps) << kDacCodeShift;
}

// A refused argument: its message with the value, then -1009.
[[nodiscard]] int32_t Refuse(const char* message, uint32_t value) {
  KV_LOG(KV_DL_ERROR, message, static_cast<int>(value));
  return GC_ERR_INVALID_PARAMETER;
}

// VCC_ADJ2, the adjustable supply at the sensor board's end of the cable.
[[nodiscard]] int32_t ReadAdjustableSupply(SAL_Context* ctx, float* volts, const char* function, int line) {
  float others[3] = {0.0f, 0.0f, 0.0f};
  return Expect(
      SAL_IMX4xx_X4G3_Read_ADS1115Voltages(ctx, &others[0], volts, &others[1], &others[2]),
      function, line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Power-sequence controller

int32_t SAL_IMX4xx_PowerSequenceSendData(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_PowerSequenceSendData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSendCtx);
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_PowerSequenceSendData reg:%u value:0x%02X\n", reg & 0xFFu,
         value & 0xFFu);
  const uint32_t word = kControllerWrite | (reg & 0xFFu) << 8 | (value & 0xFFu) << 16;
  const int32_t r =
      sal_imx4xx::WriteCamera(ctx, SAL_KIT_REG_POWER_SEQUENCE, word, kFn, kLineSendWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return WaitController(ctx, nullptr, kFn, kLineSendWait);
}

int32_t SAL_IMX4xx_PowerSequenceReadData(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX4xx_PowerSequenceReadData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineReadCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "data", kFn, kLineReadData);
  const uint32_t word = kControllerRead | (reg & 0xFFu) << 8;
  int32_t r = sal_imx4xx::WriteCamera(ctx, SAL_KIT_REG_POWER_SEQUENCE, word, kFn, kLineReadWrite);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kControllerReadPauseMs);
  uint32_t answer = 0;
  r = WaitController(ctx, &answer, kFn, kLineReadWait);
  if (r != GC_ERR_SUCCESS) return r;
  *value = (answer >> 16) & 0xFFu;
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_PowerSequenceReadData reg:%u value:0x%02X\n", reg & 0xFFu,
         *value);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Power DAC

int32_t SAL_IMX455_PowerSeqDACSet(SAL_Context* ctx, uint32_t dac_select, uint32_t dac_addr,
                                  uint32_t dac_channel, uint32_t voltage_calculator, uint32_t ldac,
                                  uint32_t power_enable, double volts) {
  static constexpr const char* kFn = "SAL_IMX455_PowerSeqDACSet";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDacCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX455_PowerSeqDACSet started. DAC:%d\n", static_cast<int>(dac_channel));
  if (ldac > kLdacMax) {
    return Refuse("SAL_IMX455_PowerSeqDACSet ERROR: invalid LDAC value (%i)\n", ldac);
  }
  if (power_enable > kPowerEnableMax) {
    return Refuse("SAL_IMX455_PowerSeqDACSet ERROR: invalid Power Enable value (%i)\n",
                  power_enable);
  }
  const uint32_t enable = power_enable << kDacEnableShift;
  if (ldac == 0) {
    const int32_t r =
        sal_imx4xx::WriteCamera(ctx, SAL_KIT_REG_POWER_DAC, enable, kFn, kLineDacWrite);
    if (r != GC_ERR_SUCCESS) return r;
    KV_LOG(KV_DL_TRACE, "SAL_IMX455_PowerSeqDACSet finished OK, with PWR_LDAC_FALSE\n");
    return GC_ERR_SUCCESS;
  }
  if (voltage_calculator != kDacCalculator) {
    return Refuse("SAL_IMX455_PowerSeqDACSet ERROR: invalid voltage calculator (%i)\n",
                  voltage_calculator);
  }
  if (dac_select != kDacSelect) {
    return Refuse("SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_select (%i)\n", dac_select);
  }
  if (!IsDacChannel(dac_channel)) {
    return Refuse("SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_channel (%i)\n", dac_channel);
  }
  if (dac_addr > kDacAddressMax) {
    return Refuse("SAL_IMX455_PowerSeqDACSet ERROR: invalid dac_addr (%i)\n", dac_addr);
  }
  const uint32_t word = enable + (dac_channel << kDacChannelShift) +
                        (dac_addr << kDacAddressShift) + kDacUpdate + DacCode(volts);
  int32_t r = sal_imx4xx::WriteCamera(ctx, SAL_KIT_REG_POWER_DAC, word, kFn, kLineDacWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_WaitBitsClear(kFile, ctx, SAL_KIT_REG_POWER_DAC, SAL_KIT_POWER_DAC_BUSY,
                            SAL_KIT_RULE_BUSY_BIT, nullptr, kFn, kLineDacWait);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX455_PowerSeqDACSet finished OK\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Supply monitor and cable drop

int32_t SAL_IMX4xx_X4G3_Read_ADS1115Voltages(SAL_Context* ctx, float* voltage_ch1,
                                             float* voltage_ch2, float* voltage_ch3,
                                             float* voltage_ch4) {
  static constexpr const char* kFn = "SAL_IMX4xx_X4G3_Read_ADS1115Voltages";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kBoardFile, kFn, kLineAdsCtx);
  struct Output {
    float* pointer;
    const char* name;
    int line;
  };
  const Output outputs[] = {{voltage_ch1, "voltage_ch1", kLineAdsCh1},
                            {voltage_ch2, "voltage_ch2", kLineAdsCh2},
                            {voltage_ch3, "voltage_ch3", kLineAdsCh3},
                            {voltage_ch4, "voltage_ch4", kLineAdsCh4}};
  for (const Output& o : outputs) {
    if (o.pointer == nullptr) return SAL_Kit_ArgumentZero(kBoardFile, o.name, kFn, o.line);
  }
  uint32_t low = 0;
  int32_t r =
      SAL_Kit_Expect(kBoardFile, SAL_Common_ReadReg(ctx, kRegAdsLow, &low), kFn, kLineAdsLow);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t high = 0;
  r = SAL_Kit_Expect(kBoardFile, SAL_Common_ReadReg(ctx, kRegAdsHigh, &high), kFn, kLineAdsHigh);
  if (r != GC_ERR_SUCCESS) return r;
  const auto volts = [](uint32_t count) {
    return static_cast<float>(static_cast<double>(count) * kAdsVoltsPerCount);
  };
  *voltage_ch1 = volts(low & 0xFFFFu);
  *voltage_ch2 = volts(low >> 16);
  *voltage_ch3 = volts(high & 0xFFFFu);
  *voltage_ch4 = volts(high >> 16);
  KV_LOG(KV_DL_TRACE,
         "SAL_IMX4xx_X4G3_Read_ADS1115Voltages: VCC_ADJ1= %0.5f ,VCC_ADJ2= %0.5f ,VCC5V0= %0.5f "
         ",VCC3V3= %0.5f \n",
         static_cast<double>(*voltage_ch1), static_cast<double>(*voltage_ch2),
         static_cast<double>(*voltage_ch3), static_cast<double>(*voltage_ch4));
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_Measurement_VoltageDropCompensation(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX4xx_Measurement_VoltageDropCompensation";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDropCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_Measurement_VoltageDropCompensation\n");

  Sleep(kDropSettleMs);
  float unloaded = 0.0f;
  int32_t r = ReadAdjustableSupply(ctx, &unloaded, kFn, kLineDropUnloaded);
  if (r != GC_ERR_SUCCESS) return r;
  // The measurement load on controller output register 1, then off. Once
  // it has been asked for, a failure switches it off again on the way out:
  // left on, it would load the supply of the sensor and the next
  // measurement would read its unloaded voltage under load.
  const auto load_off = [ctx](int32_t failure) {
    (void)SAL_IMX4xx_PowerSequenceModifyData(kFile, ctx, SAL_IMX4XX_PS_OUTPUT,
                                             SAL_IMX4XX_PS_MEASUREMENT_LOAD, 0, kFn,
                                             kLineDropLoadOff);
    return failure;
  };
  r = SAL_IMX4xx_PowerSequenceModifyData(kFile, ctx, SAL_IMX4XX_PS_OUTPUT, 0,
                                         SAL_IMX4XX_PS_MEASUREMENT_LOAD, kFn, kLineDropLoadOn);
  if (r != GC_ERR_SUCCESS) return load_off(r);
  Sleep(kDropLoadedMs);
  float loaded = 0.0f;
  r = ReadAdjustableSupply(ctx, &loaded, kFn, kLineDropLoaded);
  if (r != GC_ERR_SUCCESS) return load_off(r);
  r = SAL_IMX4xx_PowerSequenceModifyData(kFile, ctx, SAL_IMX4XX_PS_OUTPUT,
                                         SAL_IMX4XX_PS_MEASUREMENT_LOAD, 0, kFn, kLineDropLoadOff);
  if (r != GC_ERR_SUCCESS) return load_off(r);
  Sleep(kDropReleaseMs);

  const uint32_t type = sal_imx4xx::SensorType(ctx);
  const DropSensor* sensor = nullptr;
  for (const DropSensor& s : kDropSensors) {
    if (s.sensor_type == type) sensor = &s;
  }
  if (sensor == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "SAL_IMX4xx_Measurement_VoltageDropCompensation ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  KV_LOG(KV_DL_TRACE, "Calling sensor type %s\n", sensor->name);
  const SAL_IMX4xx_PowerUpTable& table = *sensor->table;
  return Expect(SAL_Common_X4G3_Adjustment_VoltageDropCompensation(
                    ctx, table.data(), static_cast<uint32_t>(sizeof(table)), loaded, unloaded,
                    sensor->k24, sensor->k18),
                kFn, kLineDropAdjust);
}
