// IMX4xx base: analog gain (camera register 68, one PGA code for the R and
// B pixels and one for the Gr and Gb pixels, with sensor-specific flag
// bits), digital gain, gain selector and ranges, black level, the sensor's
// test pattern, binning selector, patterns, modes and ranges, and the
// camera logic's binning state.
#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"

using namespace sal_imx4xx;

namespace {

// Source lines quoted by the failure forms, one per check.
constexpr int kLineGainCtx = 1410;
constexpr int kLineGainOut = 1411;
constexpr int kLineGainSteps = 1440;
constexpr int kLineGainSelectorCtx = 1480;
constexpr int kLineGainSelectorSteps = 1495;
constexpr int kLineGainRangesCtx = 1510;
constexpr int kLineGainRangesSteps = 1525;
constexpr int kLineBlackCtx = 1540;
constexpr int kLineBlackOut = 1541;
constexpr int kLineBlackSteps = 1560;
constexpr int kLinePatternCtx = 1580;
constexpr int kLinePatternSteps = 1595;
constexpr int kLineBinningCtx = 1610;
constexpr int kLineBinningSteps = 1625;
constexpr int kLineFpgaBinCtx = 1660;
constexpr int kLineFpgaBinSteps = 1690;

// Gain selectors.
constexpr uint32_t kSelectorAll = 0;
// SetGain treats selectors 0 and 1 alike and writes both codes, while 7 and 8 each replace a
// single code of register 68.
constexpr uint32_t kSelectorAnalogAll = 1;
constexpr uint32_t kSelectorDigitalAll = 2;
constexpr uint32_t kSelectorAnalogN = 7;
constexpr uint32_t kSelectorAnalogS = 8;

// PGA codes of register 68.
constexpr uint32_t kCodeMax = 4095;
// A code fills 12 bits, so two of them take bits 0 to 23 of register 68 and leave bits 24 to 31
// for the flags.
constexpr uint32_t kCodeMask = 0xFFF;
constexpr uint32_t kCodeShiftS = 12;
// This goes to the update register after each write of register 68; the order matters because it
// applies what was written before it.
constexpr uint32_t kApplySettings = 2;
// 36 dB gives code 4030, which stays clear of 4095, where the formula in GainOfCode has no finite
// result.
constexpr float kGainMaxDb = 36.0f;
// The IMX455's flag bit that reads back the negative gain.
constexpr uint32_t kNegativeReadBit = 0x20000000u;
// Digital gain: the camera's multiplier from 2^-19 to 32.
const float kDigitalGainMinDb = static_cast<float>(20.0 * std::log10(std::ldexp(1.0, -19)));
// The two limits come to about -114.4 dB and 30.1 dB; SetGainSelector puts them into the gain
// range when selector 2 is chosen.
const float kDigitalGainMaxDb = static_cast<float>(20.0 * std::log10(32.0));

// Sensor's test pattern: 0 off, 3 the grey horizontal ramp.
constexpr uint32_t kPatternOff = 0;
// The feature value 3 is not what the sensor receives: SetTestPattern translates it to 1.
constexpr uint32_t kPatternRamp = 3;

// These are the selectors whose gain comes from register 68. SetGainSelector uses the answer to
// pick the range and GetGain to pick the source, so a new analog selector must be added here as
// well as in the selector tests of SetGain and GetSensorGain.
[[nodiscard]] bool IsAnalogSelector(uint32_t selector) {
  return selector == kSelectorAll || selector == kSelectorAnalogAll ||
         selector == kSelectorAnalogN || selector == kSelectorAnalogS;
}

// PGA code of a gain in dB (0 to 4095).
[[nodiscard]] uint32_t PgaCode(float gain_db) {
  // The code is linear in attenuation, not in dB. For 6 dB the attenuation is 0.5012, and 0.4988 *
  // 4095 = 2042.64 rounds to code 2043; 0 dB gives code 0.
  const double attenuation = std::pow(10.0, -static_cast<double>(gain_db) / 20.0);
  const double code = std::floor((1.0 - attenuation) * kCodeMax + 0.5);
  // A gain below 0 dB has an attenuation above 1 and would give a negative code, so it ends at 0
  // here. SetSensorGain therefore adds its offset before it calls this.
  if (code <= 0.0) return 0;
  return code >= kCodeMax ? kCodeMax : static_cast<uint32_t>(code);
}

// Gain in dB of a PGA code.
float GainOfCode(uint32_t code) {
  // Inverse of PgaCode up to rounding: code 2043 gives about 6.0015 dB, not the 6 dB asked for.
  // Code 4095 makes the logarithm's argument 0 and the result infinite.
  return static_cast<float>(-20.0 * std::log10(1.0 - static_cast<double>(code) / kCodeMax));
}

// Register 68 with both codes and the sensor's flag bits; false for a
// sensor without them.
[[nodiscard]] bool GainWord(const SAL_Context* ctx, uint32_t previous, uint32_t d, bool negative,
              uint32_t* word) {
  const SAL_CameraDefinition& def = ctx->definition;
  // The same code goes to both pixel groups: 2043 is 0x7FB, so the pair is 0x7FB7FB.
  const uint32_t codes = d | d << kCodeShiftS;
  switch (SensorType(ctx)) {
    case SAL_IMX4XX_TYPE_IMX411:
      *word = (previous & 0xFF000000u) | codes;
      return true;
    case SAL_IMX4XX_TYPE_IMX455: {
      // Bits 25 to 30 are built anew on each call, and bits 24 and 31 are kept from the register.
      // Without that, a flag of an earlier gain would survive into the new word.
      uint32_t flags = negative ? SAL_IMX4XX_GAIN_NEGATIVE_FLAGS : 0;
      // The steps lie near 6 and 18 dB. A request of 6 dB gives code 2043 and already takes the
      // lower step's flags; 18 dB gives 3579 and still has them, since the comparison is strict.
      if (d > 3579) {
        flags |= 0x12000000u;
      } else if (d > 2042) {
        flags |= 0x0A000000u;
      }
      *word = (previous & 0x81000000u) | codes | flags;
      return true;
    }
    case SAL_IMX4XX_TYPE_IMX461: {
      uint32_t flags = 0;
      // The four limits correspond to about 2.5, 6, 12 and 18 dB. They are tested from the highest
      // down, so that a code takes the flags of the highest limit it exceeds.
      if (d > 3579) {
        flags = 0x10000000u;
      } else if (d > 3066) {
        flags = 0x0C000000u;
      } else if (d > 2042) {
        flags = 0x08000000u;
      } else if (d > 1024) {
        flags = 0x04000000u;
      }
      // Bits 29 and 30 depend on depth and binning too. At 16 bits without binning, 30 dB gives
      // code 3966 (0xF7E), so the flags are 0x10000000 | 0x60000000 and the word is 0x70F7EF7E
      // plus the kept bits 24 and 25. A lower gain at the same depth gets 0x20000000 instead.
      if (def.BinningHorizontal.value <= 2 && d > 3964 && def.SensorBitDepth.value == 16) {
        flags |= 0x60000000u;
      } else if (def.SensorBitDepth.value == 12) {
        flags |= 0x40000000u;
      } else {
        flags |= 0x20000000u;
      }
      *word = (previous & 0x03000000u) | codes | flags;
      return true;
    }
    // One code in bits 0 to 11 is replaced here; bits 12 to 31 go back as they were read.
    case SAL_IMX4XX_TYPE_IMX811:
      *word = (previous & 0xFFFFF000u) | d;
      return true;
    // The word stays unset, so the caller must not write it after a false result.
    default:
      return false;
  }
}

// Register 68 with one code (bits 0-11 or 12-23) replaced, then applied.
[[nodiscard]] int32_t SetOneCode(SAL_Context* ctx, float gain_db, uint32_t shift, const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineGainCtx);
  int32_t r = CheckSettable(ctx->handlers.IsGain_Settable, ctx, gain_db, function, kLineGainSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t d = PgaCode(gain_db);
  // The mask confines the change to 12 bits: the other pixel group's code and the flag bits 24 to
  // 31 stay as they are, whatever the new gain.
  r = ModifyCamera(ctx, SAL_IMX4XX_REG_GAIN, kCodeMask << shift, d << shift, function,
                   kLineGainSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_UPDATE, kApplySettings, function, kLineGainSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The definition gets the gain the rounded code stands for, and only after both writes
  // succeeded. Unlike SetSensorGain, this path leaves analog_gain_db alone.
  ctx->definition.Gain.value = GainOfCode(d);
  return GC_ERR_SUCCESS;
}

// The entry of the gain getters: the context, then the output ("gain").
[[nodiscard]] int32_t GuardGainOutput(SAL_Context* ctx, const float* gain_db, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLineGainCtx,
                        .output_name = "gain",
                        .output = gain_db,
                        .line_output = kLineGainOut});
}

// The selector-0 check of the pattern and mode checks: the value must be
// in the definition's list of allowed values.
[[nodiscard]] int32_t InAllowedList(const SAL_FeatureEnum& feature, uint32_t value) {
  // A missing or empty list permits no value at all.
  if (feature.list == nullptr || feature.count == 0) return KVGC_ERR_PARAM_NOT_SETTABLE;
  for (uint32_t i = 0; i < feature.count; ++i) {
    if (feature.list[i] == value) return GC_ERR_SUCCESS;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// The binning pattern and mode checks: selector 0 the list, selector 1 the
// camera logic's values first to last.
[[nodiscard]] int32_t BinningCheck(SAL_Context* ctx, const SAL_FeatureEnum& feature, uint32_t value,
                     uint32_t first, uint32_t last, const char* function) {
  // This must come before the selector is read. The callers pass an empty feature for a null
  // context and rely on this check to report it.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineBinningCtx);
  switch (ctx->definition.BinningSelector.value) {
    // Here the list decides and the first and last values are ignored. A refusal is also a
    // different code: KVGC_ERR_PARAM_NOT_SETTABLE, against GC_ERR_INVALID_PARAMETER for selector
    // 1.
    case 0:
      return InAllowedList(feature, value);
    case 1:
      if (value >= first && value <= last) return GC_ERR_SUCCESS;
      KV_LOG(KV_DL_TRACE, "%s Error: Value (%d) is not supported.\n", function,
             static_cast<int>(value));
      return GC_ERR_INVALID_PARAMETER;
    default:
      KV_LOG(KV_DL_FATAL, "%s Error: Invalid binning selector\n", function);
      return GC_ERR_INVALID_PARAMETER;
  }
}

// v reduced to a multiple of inc; 0 for an increment of 0.
[[nodiscard]] uint32_t DownToMultiple(uint32_t v, uint32_t inc) { return inc != 0 ? v - v % inc : 0; }

// The size of the camera logic's binned image: the maximum divided by the
// factor, down to the two increments; 0 for a factor of 0.
[[nodiscard]] uint32_t BinnedSize(uint32_t maximum, uint32_t factor, uint32_t max_inc, uint32_t inc) {
  if (factor == 0) return 0;
  // The second rounding can undo the first: 9000 / 2 = 4500 goes to 4496 with a max_inc of 16,
  // then to 4488 with an inc of 24, which is no multiple of 16. The result is sure to fit inc. An
  // increment of 0 makes the size 0.
  return DownToMultiple(DownToMultiple(maximum / factor, max_inc), inc);
}

// Both axes get the same limit. The binning values in force are not touched, even when they lie
// above the new maximum.
void SetBinningMaxima(SAL_Context* ctx, uint32_t maximum) {
  ctx->definition.BinningHorizontal.max = maximum;
  ctx->definition.BinningVertical.max = maximum;
}

}  // namespace

// ---- analog gain ----

int32_t SAL_IMX4xx_SetSensorGain(SAL_Context* ctx, float gain_db) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetSensorGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetSensorGain %f\n", static_cast<double>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  int32_t r = CheckSettable(ctx->handlers.IsGain_Settable, ctx, gain_db, kFn, kLineGainSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const bool negative = gain_db < 0.0f;
  // A negative gain is programmed as a positive one raised by a fixed offset, and the word's flags
  // carry the sign. A request of exactly minus that offset gives code 0.
  const uint32_t d = PgaCode(negative ? gain_db + SAL_IMX4XX_NEGATIVE_GAIN_DB : gain_db);
  uint32_t previous = 0;
  // GainWord carries some of the old bits over, so the register has to be read before the new word
  // is built.
  r = ReadCamera(ctx, SAL_IMX4XX_REG_GAIN, &previous, kFn, kLineGainSteps);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  // An unsupported sensor is turned away here, before register 68 or the definition has changed.
  if (!GainWord(ctx, previous, d, negative, &word)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorGain ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  r = WriteCamera(ctx, SAL_IMX4XX_REG_GAIN, word, kFn, kLineGainSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_UPDATE, kApplySettings, kFn, kLineGainSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The stored value is what the code really gives, with the offset taken off again: a request of
  // 6 dB is remembered as about 6.0015 dB.
  const float programmed = GainOfCode(d) - (negative ? SAL_IMX4XX_NEGATIVE_GAIN_DB : 0.0f);
  ctx->definition.Gain.value = programmed;
  ctx->analog_gain_db = programmed;
  return GC_ERR_SUCCESS;
}

// Selector 7 leads here: a shift of 0 puts the code in bits 0 to 11. The S variant below uses a
// shift of 12 for bits 12 to 23.
int32_t SAL_IMX4xx_SetSensorGainN(SAL_Context* ctx, float gain_db) {
  return SetOneCode(ctx, gain_db, 0, "SAL_IMX4xx_SetSensorGainN");
}

int32_t SAL_IMX4xx_SetSensorGainS(SAL_Context* ctx, float gain_db) {
  return SetOneCode(ctx, gain_db, kCodeShiftS, "SAL_IMX4xx_SetSensorGainS");
}

int32_t SAL_IMX4xx_GetSensorGain(SAL_Context* ctx, float* gain_db) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetSensorGain";
  int32_t r = GuardGainOutput(ctx, gain_db, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = ReadCamera(ctx, SAL_IMX4XX_REG_GAIN, &word, kFn, kLineGainSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.GainSelector.value;
  uint32_t code = 0;
  // Selectors 0 and 1 share the upper code with selector 8. On sensors where SetSensorGain writes
  // both codes either would do, but a later SetSensorGainN changes the lower one alone and does
  // not show under 0 or 1.
  if (selector == kSelectorAnalogN) {
    code = word & kCodeMask;
  } else if (selector == kSelectorAll || selector == kSelectorAnalogAll ||
             selector == kSelectorAnalogS) {
    code = (word >> kCodeShiftS) & kCodeMask;
  } else {
    KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_GetSensorGain ERROR: Selector not implemented\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  float gain = GainOfCode(code);
  // The sensor type must be part of this test: GainWord sets the same bit on the IMX461 for
  // ordinary positive gains.
  if (SensorType(ctx) == SAL_IMX4XX_TYPE_IMX455 && (word & kNegativeReadBit) != 0) {
    gain -= SAL_IMX4XX_NEGATIVE_GAIN_DB;
  }
  *gain_db = gain;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_SetGain(SAL_Context* ctx, float gain_db) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetGain %f\n", static_cast<double>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  switch (ctx->definition.GainSelector.value) {
    case kSelectorAll:
    case kSelectorAnalogAll:
      return SAL_IMX4xx_SetSensorGain(ctx, gain_db);
    // The digital setter takes offset and gain together, so the present offset is read first and
    // handed back with the new gain. The null argument skips the gain output, which is not needed
    // here.
    case kSelectorDigitalAll: {
      const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
      uint32_t offset = 0;
      int32_t r = Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, nullptr, &offset, bit_depth),
                         kFn, kLineGainSteps);
      if (r == GC_ERR_SUCCESS) {
        r = Expect(SAL_Common_Set_Digital_Gain_Offset(ctx, offset, bit_depth, gain_db), kFn,
                   kLineGainSteps);
      }
      // The request is stored as given, without the rounding to a code that the analog paths do.
      // Those paths store their own value.
      if (r == GC_ERR_SUCCESS) ctx->definition.Gain.value = gain_db;
      return r;
    }
    case kSelectorAnalogN:
      return SAL_IMX4xx_SetSensorGainN(ctx, gain_db);
    case kSelectorAnalogS:
      return SAL_IMX4xx_SetSensorGainS(ctx, gain_db);
    default:
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

int32_t SAL_IMX4xx_GetGain(SAL_Context* ctx, float* gain_db) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetGain";
  int32_t r = GuardGainOutput(ctx, gain_db, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.GainSelector.value;
  if (IsAnalogSelector(selector)) {
    r = Expect(SAL_IMX4xx_GetSensorGain(ctx, gain_db), kFn, kLineGainSteps);
  } else if (selector == kSelectorDigitalAll) {
    r = Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, gain_db, nullptr,
                                                  ctx->definition.SensorBitDepth.value),
               kFn, kLineGainSteps);
  } else {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Reading has a side effect: the definition's gain is brought in line with what was read for the
  // current selector.
  if (r == GC_ERR_SUCCESS) ctx->definition.Gain.value = *gain_db;
  return r;
}

int32_t SAL_IMX4xx_SetGainSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetGainSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetGainSelector %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainSelectorCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsGainSelector_Settable, ctx, value, kFn,
                                  kLineGainSelectorSteps);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The selector is stored before the ranges are updated, because SAL_IMX4xx_GetGain and SetGain,
  // which serve such range checks, choose their register by it.
  d.GainSelector.value = value;
  if (IsAnalogSelector(value)) {
    return Expect(SAL_IMX455_UpdateSensorGainRanges(ctx), kFn, kLineGainSelectorSteps);
  }
  if (value == kSelectorDigitalAll) {
    // Just the limits change here; the digital gain itself is neither read nor adjusted.
    d.Gain.min = kDigitalGainMinDb;
    d.Gain.max = kDigitalGainMaxDb;
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetGainSelector ERROR: unsupported gain selector\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// SetGainSelector calls this for every sensor type, not just the IMX455. On the others the minimum
// is 0 dB.
int32_t SAL_IMX455_UpdateSensorGainRanges(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX455_UpdateSensorGainRanges";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainRangesCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // Negative gain needs all four conditions at once: the IMX455, shutter mode 2, no parallel ADC
  // and no horizontal binning. When one of them changes, the range must be computed again, which
  // is why the shutter, parallel ADC and IMX455 mode changes re-apply the gain selector.
  const bool below_zero = SensorType(ctx) == SAL_IMX4XX_TYPE_IMX455 &&
                          d.SensorShutterMode.value == 2 && d.ParallelADC.value == 0 &&
                          d.BinningHorizontal.value == 1;
  d.Gain.max = kGainMaxDb;
  d.Gain.min = below_zero ? -SAL_IMX4XX_NEGATIVE_GAIN_DB : 0.0f;
  float current = 0.0f;
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetGain, ctx, &current), kFn,
                     kLineGainRangesSteps);
  // Just the lower limit is tested, since it is the one that moves while the maximum stays at 36
  // dB. A gain below 0 dB left over from shutter mode 2, for example, is raised to 0 dB once the
  // minimum is 0.
  if (r != GC_ERR_SUCCESS || !(current < d.Gain.min)) return r;
  KV_LOG(KV_DL_WARNING,
         "SAL_IMX455_UpdateSensorGainRanges - Warning: The current gain (%.2f) is out of the new "
         "range (%.2f : %.2f). Therefore, it is limited to min value.\n",
         static_cast<double>(current), static_cast<double>(d.Gain.min),
         static_cast<double>(d.Gain.max));
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetGain, ctx, d.Gain.min), kFn,
                kLineGainRangesSteps);
}

// ---- black level ----

int32_t SAL_IMX4xx_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetBlackLevelOffset";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_X4G3_SetBlackLevelOffset %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBlackCtx);
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  // The sensor takes the level on a 16-bit scale, so the value is moved up by the missing bits and
  // the gap filled with ones. 255 at 12 bits, 1023 at 14 and 4095 at 16 all become 0x0FFF. The
  // depth comes from the definition, so SetSensorBitDepth stores the new one before it sets the
  // level.
  const uint32_t shift = bit_depth < 16 ? 16 - bit_depth : 0;
  // The 64-bit shift keeps a large value from wrapping past the range check. At 12 bits, 4095
  // gives 0xFFFF and passes, while 4096 gives 0x1000F and is refused.
  const uint64_t word = static_cast<uint64_t>(value) << shift | ((1ull << shift) - 1);
  if (word > 0xFFFF) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX4xx_X4G3_SetBlackLevelOffset ERROR: BlackLevelOffset - out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t low = static_cast<uint32_t>(word) & 0xFFu;
  const uint32_t high = static_cast<uint32_t>(word) >> 8;
  // Two copies of the level, low byte first.
  const uint32_t writes[][2] = {{SAL_IMX4XX_SENSOR_BLACK_LOW, low},
                                {SAL_IMX4XX_SENSOR_BLACK_LOW + 1, high},
                                {SAL_IMX4XX_SENSOR_BLACK_LOW + 2, low},
                                {SAL_IMX4XX_SENSOR_BLACK_LOW + 3, high}};
  // The first failed write ends the loop: bytes already written stay in the sensor, and the
  // definition keeps its old level.
  for (const auto& w : writes) {
    const int32_t r = WriteSensor(ctx, w[0], w[1], kFn, kLineBlackSteps);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.SensorBlackLevelOffsetRaw.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetBlackLevelOffset";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLineBlackCtx, kLineBlackOut);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  // The first of the two copies is enough, as the setter gives both the same bytes.
  r = Expect(SAL_Kit_ReadWide(ctx, SAL_IMX4XX_SENSOR_BLACK_LOW, 2, &word), kFn, kLineBlackSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // The shift undoes the setter's and drops the ones it filled in: 0x0FFF at 12 bits reads back as
  // 255. It is right only while the depth is the one the level was written with.
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  *value = word >> (bit_depth < 16 ? 16 - bit_depth : 0);
  return GC_ERR_SUCCESS;
}

// ---- test pattern ----

int32_t SAL_IMX4xx_SetTestPattern(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetTestPattern %d\n", static_cast<int>(value));
  int32_t r = Entry(ctx, kFn, kLinePatternCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Any selector but 0 goes to the common handler, which gets the value unfiltered; the limit to
  // patterns 0 and 3 below does not apply to it, and sensor_test_pattern is left as it was.
  if (d.TestPatternGeneratorSelector.value != 0) {
    r = Expect(SAL_Common_SetTestPattern(ctx, value), kFn, kLinePatternSteps);
    if (r == GC_ERR_SUCCESS) d.TestPattern.value = value;
    return r;
  }
  if (value != kPatternOff && value != kPatternRamp) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(value));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_TEST_PATTERN, value == kPatternRamp ? 1 : 0, kFn,
                  kLinePatternSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor's own pattern is remembered apart from TestPattern, which both generators share and
  // a later call for the other one overwrites.
  ctx->sensor_test_pattern = value;
  d.TestPattern.value = value;
  return GC_ERR_SUCCESS;
}

// ---- binning ----

int32_t SAL_IMX4xx_SetBinningSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetBinningSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetBinningSelector %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBinningCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsBinningSelector_Settable, ctx, value, kFn,
                                  kLineBinningSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // UpdateBinningRanges switches on this value, so it has to be stored first.
  ctx->definition.BinningSelector.value = value;
  if (!OnX4G3(ctx)) return GC_ERR_SUCCESS;
  return Expect(SAL_IMX4xx_UpdateBinningRanges(ctx), kFn, kLineBinningSteps);
}

int32_t SAL_IMX4xx_IsBinningHorizontalPattern_Settable(SAL_Context* ctx, uint32_t value) {
  // The conditional keeps a null context from being dereferenced in the argument; BinningCheck
  // then reports it. The other two checks below do the same.
  return BinningCheck(ctx, ctx != nullptr ? ctx->definition.BinningHorizontalPattern
                                          : SAL_FeatureEnum{},
                      value, 1, 2, "SAL_IMX4xx_IsBinningHorizontalPattern_Settable");
}

int32_t SAL_IMX4xx_IsBinningVerticalPattern_Settable(SAL_Context* ctx, uint32_t value) {
  return BinningCheck(ctx, ctx != nullptr ? ctx->definition.BinningVerticalPattern
                                          : SAL_FeatureEnum{},
                      value, 1, 2, "SAL_IMX4xx_IsBinningVerticalPattern_Settable");
}

int32_t SAL_IMX4xx_IsBinningMode_Settable(SAL_Context* ctx, uint32_t value) {
  // The horizontal mode's list serves for this check, and the camera logic's values start at 0
  // here, not at 1 as for the patterns.
  return BinningCheck(ctx, ctx != nullptr ? ctx->definition.BinningHorizontalMode
                                          : SAL_FeatureEnum{},
                      value, 0, 1, "SAL_IMX4xx_IsBinningMode_Settable");
}

int32_t SAL_IMX455_UpdateBinningRanges(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX455_UpdateBinningRanges", kLineBinningCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  // Binning up to 3 needs shutter mode 1, no parallel ADC and 12 bits together; otherwise the
  // maximum is 1. The setters of these three values therefore end by calling
  // SAL_IMX4xx_UpdateBinningRanges.
  const bool binned = d.SensorShutterMode.value == 1 && d.ParallelADC.value == 0 &&
                      d.SensorBitDepth.value == 12;
  SetBinningMaxima(ctx, binned ? 3 : 1);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX461_UpdateBinningRanges(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX461_UpdateBinningRanges", kLineBinningCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t maximum = d.SensorBitDepth.value == 12 ? 3 : 2;
  // Parallel ADC overrides the depth, so this must follow the line above: even at 12 bits the
  // maximum drops from 3 to 1.
  if (d.ParallelADC.value == 1) maximum = 1;
  SetBinningMaxima(ctx, maximum);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_UpdateBinningRanges(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX4xx_UpdateBinningRanges";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBinningCtx);
  switch (ctx->definition.BinningSelector.value) {
    case 0:
      switch (SensorType(ctx)) {
        case SAL_IMX4XX_TYPE_IMX455:
          return SAL_IMX455_UpdateBinningRanges(ctx);
        case SAL_IMX4XX_TYPE_IMX811:
          SetBinningMaxima(ctx, ctx->definition.MultipleADC.value == 1 ? 2 : 1);
          return GC_ERR_SUCCESS;
        default:
          // The IMX411 shares the IMX461's rule, as does any type not named above.
          return SAL_IMX461_UpdateBinningRanges(ctx);
      }
    case 1:
      // The camera logic's limit is a fixed 2, whatever the sensor type, depth or shutter mode.
      SetBinningMaxima(ctx, 2);
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetBinningSelector Error: Invalid binning selector\n");
      return GC_ERR_INVALID_PARAMETER;
  }
}

int32_t SAL_IMX4xx_UpdateFPGABinMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX4xx_UpdateFPGABinMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFpgaBinCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // The window starts again at the origin, because it is about to fill the whole binned image.
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  // The size is derived from WidthMax.max, not from WidthMax.value, which is overwritten below
  // with the binned size. Repeated calls thus do not shrink the image further: 8000 with a factor
  // of 2 gives 4000 each time, if the increments divide it. A factor of 0 gives a width of 0.
  const uint32_t width =
      BinnedSize(d.WidthMax.max, ctx->fpga_binning_horizontal, d.WidthMax.inc, d.Width.inc);
  const uint32_t height =
      BinnedSize(d.HeightMax.max, ctx->fpga_binning_vertical, d.HeightMax.inc, d.Height.inc);
  d.Width.value = width;
  d.WidthMax.value = width;
  d.Height.value = height;
  d.HeightMax.value = height;
  // The new sizes are in the definition before the binning module, the maximum ranges and the
  // window steps are applied in turn. A failure skips the remaining steps and leaves the new sizes
  // in place.
  int32_t r = Expect(SAL_Common_SetFPGABinModule(ctx), kFn, kLineFpgaBinSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineFpgaBinSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFn,
                        kLineFpgaBinSteps);
  }
  return r;
}
