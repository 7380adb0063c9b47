// Common sensor functions: the sensor's power stage, DACs driven by the
// camera logic through register 76, and the busy wait between the steps of a
// power sequence.
#include <cmath>
#include <iterator>
#include <limits>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "platform/hardware_wait.h"
#include "platform/os_layer.h"

using sal_common::ArgumentZero;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::Read;
using sal_common::Write;

namespace {

// Turns a requested rail voltage into a DAC code, sends it through register 76 and waits until the
// camera logic reports the write done. SAL_CMV_PowerStageSet checks its arguments, then takes the
// voltage through two tables: a calculator gives the DAC output voltage and a converter gives the
// shifted code. SAL_CMV_PowerStageInit and SAL_CMV_PowerStageDown walk a table of such steps in
// order and pause where a step asks for it; the first stops at a failure, the second carries on.
// Acquisition must be stopped, and the context's operation timer is used to bound the DAC wait.
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

// A voltage calculator: the input range and the DAC output voltage.
struct Calculator {
  double low;
  double high;
  double (*output)(double m);
};

// Rows are picked by position, so moving one changes what the voltage_calculator numbers in step
// tables select. An infinite bound leaves that side unclamped. In some rows the DAC voltage falls
// as the request rises: row 8 gives 5.6 - 3.3 = 2.3 V for 3.3 V.
const Calculator kCalculators[] = {
    {-1.2, 3.95, [](double m) { return (m + 1.197) / 2.303; }},
    {0.8, 3.7, [](double m) { return 3.3785 - 0.8958 * m; }},
    {0.3, 3.709, [](double m) { return 0.8 - (m - 3.709) * 15.4 / 12; }},
    {-kUnlimited, 5.0, [](double m) { return m; }},
    {-kUnlimited, kUnlimited, [](double m) { return m; }},
    {-1.2, 3.3, [](double m) { return (m + 1) / 2.303; }},
    {1.2, 5.0, [](double m) { return m - 1.2; }},
    {-0.3, 1.8, [](double m) { return (m + 0.3) * 1.2; }},
    {0.6, 5.6, [](double m) { return 5.6 - m; }},
    {0.6, 5.6, [](double m) { return 5.6 - m; }},
    {-kUnlimited, kUnlimited, [](double m) { return 2.857533 - 0.244644 * m; }},
    {0.12, 3.97, [](double m) { return 1.2 - (m - 3.048) / 0.77; }},
    {0.87, 2.18, [](double m) { return 8.357 - 3.838 * m; }},
    {2.48, 4.47, [](double m) { return 11.17 - 2.495 * m; }},
};
// The range check in SAL_CMV_PowerStageVoltage uses the constant, so a shorter table would be read
// past its end.
static_assert(std::size(kCalculators) == SAL_POWER_STAGE_CALCULATOR_COUNT);

// The converters: full scale, resolution, shift of the code, and the
// channels and addresses each accepts (bit masks; 0 means any).
struct Converter {
  double full_scale;
  double steps;
  uint32_t shift;
  uint32_t channels;
  uint32_t addresses;
  uint32_t code_max;  // 0: none
};

// Sets bits first to last inclusive: Bits(0, 2) is 7. A last of 31 is handled apart because
// shifting a 32-bit value by 32 is undefined.
[[nodiscard]] constexpr uint32_t Bits(uint32_t first, uint32_t last) {
  return ((last >= 31 ? 0u : (1u << (last + 1))) - 1u) & ~((1u << first) - 1u);
}

// The position is the dac_select number. In the first four rows the resolution bits and the shift
// add up to 16 (1024 steps is 10 bits, shift 6), so the code sits at the top of the 16-bit field.
// The last row ends at 255 << 4 = 4080.
constexpr Converter kConverters[] = {
    {2.5, 16384, 2, 1u << 1, Bits(0, 1), 0},
    {5.0, 1024, 6, (1u << 1) | (1u << 2) | (1u << 4) | (1u << 8), Bits(0, 3), 0},
    {5.0, 4096, 4, Bits(0, 7), Bits(0, 7), 0},
    {5.0, 4096, 4, Bits(0, 7), Bits(0, 2), 0},
    {4.84, 256, 4, 0, 0, 255},
};
constexpr uint32_t kConverterCount = static_cast<uint32_t>(std::size(kConverters));

// The value < 32 test must come before the shift, which is undefined for larger counts.
[[nodiscard]] bool Accepts(uint32_t mask, uint32_t value) { return mask == 0 || (value < 32 && (mask >> value) & 1u); }

// Register 76.
constexpr uint32_t kCodeMax = 0xFFFF;
constexpr uint32_t kStart = 0x10000;
// Each unit is the lowest bit of its field: channel from bit 17, address from 21, converter from
// 24, power enable from 27. A value too wide for its field would carry into the next.
constexpr uint32_t kChannelUnit = 0x20000;
constexpr uint32_t kAddressUnit = 0x200000;
constexpr uint32_t kSelectUnit = 0x1000000;
constexpr uint32_t kPowerEnableUnit = 0x8000000;
constexpr uint32_t kPowerEnableShift = 27;
constexpr uint32_t kWriteBusy = 1;
// Only bits 27 to 31 are left for the power enables, which makes 31 the largest value.
constexpr uint32_t kPowerEnableMax = 31;

[[nodiscard]] bool HasRegisterAccess(const SAL_Context* ctx) {
  const DAL_Context* dal = ctx->DAL_context;
  return dal != nullptr && dal->handlers.SetReg != nullptr && dal->handlers.GetReg != nullptr;
}

}  // namespace

bool SAL_CMV_PowerStageVoltage(uint32_t calculator, double requested, double* dac_voltage) {
  if (calculator >= SAL_POWER_STAGE_CALCULATOR_COUNT || dac_voltage == nullptr) return false;
  const Calculator& c = kCalculators[calculator];
  double m = requested;
  // An out-of-range request is clamped without an error: row 6 treats 0.5 V as 1.2 V and gives 0
  // V.
  if (m > c.high) m = c.high;
  if (m < c.low) m = c.low;
  // The formula can dip below zero inside the allowed range: row 12 at 2.18 V gives 8.357 -
  // 8.36684, about -0.01 V, which becomes 0.
  const double v = c.output(m);
  *dac_voltage = v < 0.0 ? 0.0 : v;
  return true;
}

// The code can exceed 16 bits, so a caller must clip it before packing it into the register word.
bool SAL_CMV_PowerStageDacCode(uint32_t dac_select, double dac_voltage, uint32_t* code) {
  if (dac_select >= kConverterCount || code == nullptr) return false;
  const Converter& c = kConverters[dac_select];
  // Rounds down to a whole step. With converter 1, 2.5 V gives 2.5 * 1024 / 5 = 512, and 512 << 6
  // is 32768.
  double steps = std::floor(dac_voltage * c.steps / c.full_scale);
  // Written as a negated test so that a NaN voltage also ends up as code 0.
  if (!(steps > 0.0)) steps = 0.0;
  if (c.code_max != 0 && steps > c.code_max) steps = c.code_max;
  // Far above any register code; keeps the conversion defined.
  if (steps > 1048576.0) steps = 1048576.0;
  *code = static_cast<uint32_t>(steps) << c.shift;
  return true;
}

int32_t SAL_CMV_PowerStageSet(SAL_Context* ctx, uint32_t dac_select, uint32_t dac_addr,
                              uint32_t dac_channel, uint32_t voltage_calculator, uint32_t ldac,
                              uint32_t power_enable, double voltage) {
  static const char* const kFn = "SAL_CMV_PowerStageSet";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_CMV_PowerStageSet started. DAC:%d\n", static_cast<int>(dac_select));
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  if (ldac > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: invalid LDAC value (%i)\n",
           static_cast<int>(ldac));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (power_enable > kPowerEnableMax) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: invalid Power Enable value (%i)\n",
           static_cast<int>(power_enable));
    return GC_ERR_INVALID_PARAMETER;
  }
  // With ldac 0 no DAC is written: the word has no start bit, so there is nothing to wait for, and
  // the converter, channel, address, calculator and voltage are not checked. Without register
  // access this path still succeeds, unlike the DAC path below.
  if (ldac == 0) {
    if (HasRegisterAccess(ctx)) {
      const int32_t r = Write(ctx, SAL_REG_POWER_STAGE, power_enable << kPowerEnableShift, kFn);
      if (r != GC_ERR_SUCCESS) return r;
    }
    KV_LOG(KV_DL_TRACE, "SAL_CMV_PowerStageSet finished OK, with PWR_LDAC_FALSE\n");
    return GC_ERR_SUCCESS;
  }
  double dac_voltage = 0.0;
  if (!SAL_CMV_PowerStageVoltage(voltage_calculator, voltage, &dac_voltage)) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: invalid voltage calculator (%i)\n",
           static_cast<int>(voltage_calculator));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (dac_select >= kConverterCount) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: invalid dac_select (%i)\n",
           static_cast<int>(dac_select));
    return GC_ERR_INVALID_PARAMETER;
  }
  const Converter& converter = kConverters[dac_select];
  if (!Accepts(converter.channels, dac_channel)) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: invalid dac_channel (%i)\n",
           static_cast<int>(dac_channel));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!Accepts(converter.addresses, dac_addr)) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_PowerStageSet ERROR: invalid dac_addr (%i)\n",
           static_cast<int>(dac_addr));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!HasRegisterAccess(ctx)) return Expect(GC_ERR_NOT_IMPLEMENTED, kFn);

  uint32_t code = 0;
  if (!SAL_CMV_PowerStageDacCode(dac_select, dac_voltage, &code)) return GC_ERR_INVALID_PARAMETER;
  // Full scale on converter 1 gives 1024 << 6 = 65536, which would add into the start bit and
  // spill into the channel field.
  if (code > kCodeMax) code = kCodeMax;
  // Code 0x8000 for converter 1, channel 2, address 1 and power enable 3 packs to 0x19258000. The
  // word holds the complete power-enable value, so bits that should stay on must be passed again.
  const uint32_t word = code + kStart + dac_channel * kChannelUnit + dac_addr * kAddressUnit +
                        dac_select * kSelectUnit + power_enable * kPowerEnableUnit;
  int32_t r = Write(ctx, SAL_REG_POWER_STAGE, word, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // The camera logic clears bit 0 when the DAC write is done. The bound is
  // tested before the bit: an expired bound wins over a finished write.
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, ctx->op_timer, kFn);
  for (;;) {
    uint32_t status = 0;
    r = Read(ctx, SAL_REG_POWER_STAGE, &status, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    if (KvHardwareWait_Expired(&wait) != 0) {
      KV_LOG(KV_DL_FATAL, "kvFGenTL Error Timeout after %dms in fn:%s\n",
             static_cast<int>(KvHardwareWait_ElapsedMs(&wait)), kFn);
      return Expect(GC_ERR_TIMEOUT, kFn);
    }
    if ((status & kWriteBusy) == 0) {
      KV_LOG(KV_DL_TRACE, "SAL_CMV_PowerStageSet finished OK\n");
      return GC_ERR_SUCCESS;
    }
    r = KvHardwareWait_Next(&wait);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  }
}

// size is in bytes, and a trailing partial row is ignored. A failure returns at once, before that
// step's pause, and leaves the earlier steps applied.
int32_t SAL_CMV_PowerStageInit(SAL_Context* ctx, const PowerStageStep* steps, uint32_t size) {
  static const char* const kFn = "SAL_CMV_PowerStageInit";
  if (ctx == nullptr) return CtxZero(kFn);
  const uint32_t count = size / sizeof(PowerStageStep);
  if (count > 0 && steps == nullptr) return ArgumentZero("table", kFn);
  for (uint32_t i = 0; i < count; ++i) {
    const PowerStageStep& s = steps[i];
    const int32_t r = SAL_CMV_PowerStageSet(ctx, s.dac_select, s.dac_addr, s.dac_channel,
                                            s.voltage_calculator, s.ldac, s.power_enable,
                                            s.voltage);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    // A pause: the wait always answers success.
    if (s.delay_ms != 0) (void)SAL_Common_BusyWaitMs(s.delay_ms);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV_PowerStageDown(SAL_Context* ctx, const PowerStageStep* steps, uint32_t size) {
  static const char* const kFn = "SAL_CMV_PowerStageDown";
  if (ctx == nullptr) return CtxZero(kFn);
  const uint32_t count = size / sizeof(PowerStageStep);
  if (count > 0 && steps == nullptr) return ArgumentZero("table", kFn);
  // A refused step leaves its own rail, not the ones after it.
  int32_t first = GC_ERR_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    const PowerStageStep& s = steps[i];
    const int32_t r = SAL_CMV_PowerStageSet(ctx, s.dac_select, s.dac_addr, s.dac_channel,
                                            s.voltage_calculator, s.ldac, s.power_enable,
                                            s.voltage);
    // Only the first failure is kept for the result; later steps still run, and the pause below
    // follows even a failed step.
    if (r != GC_ERR_SUCCESS && first == GC_ERR_SUCCESS) first = Expect(r, kFn);
    // A pause: the wait always answers success.
    if (s.delay_ms != 0) (void)SAL_Common_BusyWaitMs(s.delay_ms);
  }
  return first;
}

int32_t SAL_Common_BusyWaitMs(uint32_t ms) {
  // A timer of 0 ms would never expire (0 disarms it); no caller waits 0 ms.
  if (ms == 0) return GC_ERR_SUCCESS;
  // A local timer keeps this pause apart from the context's operation timer, which the DAC wait
  // uses.
  TimeoutTimer timer{};
  (void)TimeoutTimer_Start(&timer, ms);  // The start tick is kept in the timer itself
  while (TimeoutTimer_IsExpired(&timer) == 0) Sleep(0);
  return GC_ERR_SUCCESS;
}
