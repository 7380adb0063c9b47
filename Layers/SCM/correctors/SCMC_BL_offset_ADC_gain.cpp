/*
 * Computes converter gain and black-level offsets from calibration models evaluated at the device
 * clock, then packs them into sensor registers. Update picks one routine by sensor type, and each
 * routine looks up its values, brings them into range and writes them through the register
 * helpers, which use the sensor layer's handler slots. Two failure paths run side by side:
 * register errors travel back as return codes, while failed lookups and invalid values are thrown
 * and turned into GC_ERR_ERROR in Update. The document's own register values are applied last, and
 * only if the routine succeeded.
 */
#include "Layers/SCM/correctors/SCMC_BL_offset_ADC_gain.h"

#include <exception>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_common.h"
#include "platform/kv_log.h"

namespace {

constexpr const char* kSource = "SCMC_BL_offset_ADC_gain";
constexpr const char* kUpdate = "Update";

// Register set of the sensors whose offset is one signed number split over
// a low and a high register.
struct OffsetRegisters {
  uint32_t gain;
  uint32_t offset_low;
  uint32_t offset_high;
  int32_t base;  // offset the register value counts from
  uint32_t bits;
};
// The low register takes 8 bits and the high one the rest: 4 bits for the 12-bit offset here, 6
// bits for the 14-bit offset below.
constexpr OffsetRegisters kType6Registers = {126, 88, 89, 1296, 12};
constexpr OffsetRegisters kType8And9Registers = {103, 100, 101, 70, 14};

// Sensor type 7.
constexpr uint32_t kRegAdcRange = 107;
constexpr uint32_t kRegAdcGain = 116;
// Register addresses are meaningful only per sensor type: 100 is the multiplier here but the low
// offset byte for types 8 and 9, and 88 is likewise used by both type 6 and type 7.
constexpr uint32_t kRegAdcMult2 = 100;
constexpr uint32_t kRegBloEven = 87;
constexpr uint32_t kRegBloOdd = 88;

// Sensor type 37: the even and odd offsets, 14 bits each, spread over
// registers 211 to 214.
constexpr uint32_t kReg211 = 211, kReg212 = 212, kReg213 = 213, kReg214 = 214;
// Sensor type 38: the offset over registers 215 and 216.
constexpr uint32_t kReg215 = 215, kReg216 = 216;
constexpr int32_t kOffsetRange14 = 16384;

// Must be reached only from code running under Update's try block, which logs the text and answers
// GC_ERR_ERROR.
[[noreturn]] void Throw(const char* text) { throw ScmError(text); }

}  // namespace

ScmCorrectorBLOffsetADCGain::ScmCorrectorBLOffsetADCGain() {
  type_id = SCM_CORRECTOR_BL_OFFSET_ADC_GAIN;
  SetName("ScmCorrectorBLOffsetADCGain");
}

// Throwing on failure lets callers use the result directly inside an expression, with no code to
// check after each lookup.
float ScmCorrectorBLOffsetADCGain::Modeled(const char* value_name, float x, const char* failure_text) {
  float value = 0;
  if (GetModeledValue(value_name, &value, x) != GC_ERR_SUCCESS) Throw(failure_text);
  return value;
}

// Relies on sal_ being set, which Update checks before any routine runs. An empty handler slot is
// reported as not implemented.
int32_t ScmCorrectorBLOffsetADCGain::WriteRegister(uint32_t address, uint32_t value) {
  if (sal_->handlers.SetSensorRegister == nullptr) {
    scmc::LogExpectedSuccess(kSource, kUpdate);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const int32_t result = sal_->handlers.SetSensorRegister(sal_, address, value);
  if (result != GC_ERR_SUCCESS) scmc::LogExpectedSuccess(kSource, kUpdate);
  return result;
}

int32_t ScmCorrectorBLOffsetADCGain::ReadRegister(uint32_t address, uint32_t* value) {
  *value = 0;
  if (sal_->handlers.GetSensorRegister == nullptr) {
    scmc::LogExpectedSuccess(kSource, kUpdate);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const int32_t result = sal_->handlers.GetSensorRegister(sal_, address, value);
  if (result != GC_ERR_SUCCESS) scmc::LogExpectedSuccess(kSource, kUpdate);
  return result;
}

// If the read fails, nothing is written, so the bits outside the mask are never replaced by
// guesses.
int32_t ScmCorrectorBLOffsetADCGain::WriteBits(uint32_t address, uint32_t mask, uint32_t bits) {
  uint32_t value = 0;
  int32_t result = ReadRegister(address, &value);
  if (result != GC_ERR_SUCCESS) return result;
  // Bits outside mask keep the value just read, and stray bits in the argument are dropped. With a
  // register at 0x85, mask 0x7F and bits 0x27, the result is 0xA7.
  value = (value & ~mask) | (bits & mask);
  result = WriteRegister(address, value);
  if (result == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "REG %d set to %d\n", static_cast<int>(address), static_cast<int>(value));
  }
  return result;
}

int32_t ScmCorrectorBLOffsetADCGain::UpdateCmv20000(uint32_t sensor_type, float x) {
  const OffsetRegisters& regs = sensor_type == 6 ? kType6Registers : kType8And9Registers;
  uint32_t gain = scmc::RoundToU32(
      Modeled("adc_gain", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV20000_ADC_GAIN"));
  if (gain > SCM_ADC_GAIN_MAX) {
    gain = SCM_ADC_GAIN_MAX;
    KV_LOG(KV_DL_TRACE,
           "ScmCorrectorBLOffsetADCGain::Update Calculated value of ADC_GAIN higher than maximum "
           "allowed (setting maximum %d\n",
           static_cast<int>(gain));
  }
  // The arithmetic is 64-bit so that subtracting the base cannot overflow, whatever 32-bit value
  // the rounding gives.
  const int64_t range = int64_t{1} << regs.bits;
  int64_t offset =
      static_cast<int64_t>(scmc::RoundToI32(Modeled(
          "bl_offset", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV20000_BL_OFFSET"))) -
      regs.base;
  // A negative offset is wrapped once into the register's range. For type 6, a modeled 1200 gives
  // 1200 - 1296 = -96, then 4000, which is written as low byte 160 and high part 15. Anything
  // still outside the range after one wrap is refused.
  if (offset < 0) offset += range;
  if (offset < 0 || offset >= range) {
    KV_LOG(KV_DL_ERROR, " Error offset out of range :%d\n", static_cast<int>(offset));
    Throw("Invalid value of BL offset");
  }
  // Both lookups and the range check are done by now, so a bad model value leaves all three
  // registers as they were.
  const uint32_t r = static_cast<uint32_t>(offset);
  int32_t result = WriteRegister(regs.gain, gain);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "ADC_GAIN set to %d\n", static_cast<int>(gain));
  result = WriteRegister(regs.offset_low, r & 0xFFu);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "REG_OFFSET_LOW set to %d\n", static_cast<int>(r & 0xFFu));
  const uint32_t high = (r >> 8) & ((1u << (regs.bits - 8)) - 1u);
  result = WriteRegister(regs.offset_high, high);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "REG_OFFSET_HIGH set to %d\n", static_cast<int>(high));
  return GC_ERR_SUCCESS;
}

// Register 107 comes from a straight line in the clock, chosen by bit depth; the other four
// registers come from calibration models.
int32_t ScmCorrectorBLOffsetADCGain::UpdateCmv12000(float x) {
  const uint32_t depth = sal_->definition.SensorBitDepth.value;
  uint32_t m = 94;
  float slope = 0;
  float intercept = 0;
  if (depth == 10) {
    // A factor of 2 on either axis is enough; other binning factors keep 94.
    if (sal_->definition.BinningHorizontal.value == 2 || sal_->definition.BinningVertical.value == 2) {
      m = 86;
    }
    slope = 0.02f;
    intercept = 78.0f;
  } else if (depth == 12) {
    // The two lines meet at about 82 when x is 300, so changing one segment alone would introduce
    // a jump. The 8-bit lines below meet in the same way at 83 when x is 250.
    slope = x < 300.0f ? 0.02f : 0.013333f;
    intercept = x < 300.0f ? 76.0f : 78.0f;
  } else if (depth == 8) {
    slope = x < 250.0f ? 0.03f : 0.02f;
    intercept = x < 250.0f ? 75.5f : 78.0f;
  } else {
    Throw("Invalid SensorBitdepth");
  }
  const float u_float = slope * x + intercept;
  // m is below 128 and fills the low 7 bits, with the truncated line value starting at bit 7. At
  // 10 bits without binning and x = 310, the line gives 84.2, so the register becomes 94 + 128 *
  // 84 = 10846.
  const uint32_t range_value = m + 128u * scmc::TruncateToU32(static_cast<double>(u_float));
  // This write comes before the model lookups, so a lookup that fails later leaves register 107
  // already updated.
  int32_t result = WriteRegister(kRegAdcRange, range_value);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "REG107 set to %d\n", static_cast<int>(range_value));

  uint32_t adc_val =
      scmc::RoundToU32(Modeled("adc_val", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV12000_ADC_VAL"));
  // The cap keeps adc_val within 8 bits, so it cannot spill into the adc_mult1 part when the two
  // are combined.
  if (adc_val > SCM_ADC_VAL_MAX) {
    adc_val = SCM_ADC_VAL_MAX;
    KV_LOG(KV_DL_TRACE,
           "ScmCorrectorBLOffsetADCGain::Update Calculated value of ADC_VAL higher than maximum "
           "allowed (setting maximum %d\n",
           static_cast<int>(adc_val));
  }
  const uint32_t adc_mult1 = scmc::RoundToU32(
      Modeled("adc_mult1", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV12000_ADC_MULT1"));
  const uint32_t adc_mult2 = scmc::RoundToU32(
      Modeled("adc_mult2", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV12000_ADC_MULT2"));
  uint32_t blo_even = scmc::RoundToU32(
      Modeled("blo_even", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV12000_BLO_EVEN"));
  if (blo_even > SCM_BLO_EVEN_ODD_MAX) {
    blo_even = SCM_BLO_EVEN_ODD_MAX;
    KV_LOG(KV_DL_TRACE,
           "ScmCorrectorBLOffsetADCGain::Update Calculated value of BLO_EVEN higher than maximum "
           "allowed (setting maximum %d\n",
           static_cast<int>(blo_even));
  }
  uint32_t blo_odd = scmc::RoundToU32(
      Modeled("blo_odd", x, "Error getting value for SCMXT_MODE_VAL_NAME_CMV12000_BLO_ODD"));
  if (blo_odd > SCM_BLO_EVEN_ODD_MAX) {
    blo_odd = SCM_BLO_EVEN_ODD_MAX;
    KV_LOG(KV_DL_TRACE,
           "ScmCorrectorBLOffsetADCGain::Update Calculated value of BLO_ODD higher than maximum "
           "allowed (setting maximum %d\n",
           static_cast<int>(blo_odd));
  }

  // All five lookups have succeeded at this point, so a missing model never leaves the remaining
  // four registers partly written. An adc_val of 200 with an adc_mult1 of 3 gives 968.
  const uint32_t adc_gain = adc_val + 256u * adc_mult1;
  result = WriteRegister(kRegAdcGain, adc_gain);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "ADC_GAIN set to %d\n", static_cast<int>(adc_gain));
  result = WriteRegister(kRegAdcMult2, adc_mult2);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "ADC_MULT2 set to %d\n", static_cast<int>(adc_mult2));
  result = WriteRegister(kRegBloEven, blo_even);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "BLO_EVEN set to %d\n", static_cast<int>(blo_even));
  result = WriteRegister(kRegBloOdd, blo_odd);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "BLO_ODD set to %d\n", static_cast<int>(blo_odd));
  return GC_ERR_SUCCESS;
}

namespace {

// A 14-bit offset: the modeled value truncated, a negative one taken modulo
// 2^14; outside 0 to 16383 the text is thrown.
[[nodiscard]] uint32_t Offset14(float modeled, const char* invalid_text) {
  // Truncation goes toward zero, so -0.9 becomes 0, and -3.7 becomes -3 and then 16381.
  int64_t value = scmc::TruncateToI32(static_cast<double>(modeled));
  if (value < 0) value += kOffsetRange14;
  if (value < 0 || value >= kOffsetRange14) Throw(invalid_text);
  return static_cast<uint32_t>(value);
}

}  // namespace

// Splits two 14-bit numbers over four registers that share bytes. An even offset of 5000 puts 8
// into bits 1 to 7 of register 211 and 39 into bits 0 to 6 of register 212.
int32_t ScmCorrectorBLOffsetADCGain::UpdateEvenOddOffsets(float x) {
  const uint32_t even = Offset14(
      Modeled("blo_even", x, "Error getting value for SCMXT_MODE_VAL_NAME_BLO_EVEN"),
      "Invalid value of blo_even");
  int32_t result = WriteBits(kReg211, 0xFEu, (even & 0x7Fu) << 1);
  if (result != GC_ERR_SUCCESS) return result;
  result = WriteBits(kReg212, 0x7Fu, (even >> 7) & 0x7Fu);
  if (result != GC_ERR_SUCCESS) return result;

  // The odd offset is looked up only after the even one has been written, so a failure here leaves
  // the new even offset in place.
  const uint32_t odd = Offset14(
      Modeled("blo_odd", x, "Error getting value for SCMXT_MODE_VAL_NAME_BLO_ODD"),
      "Invalid value of blo_odd");
  // Register 212 holds the top of the even offset and the lowest odd bit; the masks 0x7F and 0x80
  // keep the two writes from disturbing each other. An odd offset of 5001 sets this bit, then puts
  // 196 into register 213 and 9 into the low bits of register 214.
  result = WriteBits(kReg212, 0x80u, (odd & 1u) << 7);
  if (result != GC_ERR_SUCCESS) return result;
  const uint32_t middle = (odd >> 1) & 0xFFu;
  // All 8 bits come from the odd offset, so no read is needed first.
  result = WriteRegister(kReg213, middle);
  if (result != GC_ERR_SUCCESS) return result;
  KV_LOG(KV_DL_TRACE, "REG %d set to %d\n", static_cast<int>(kReg213), static_cast<int>(middle));
  // Bits 0 to 4 take the top of the odd offset; bit 8 is cleared.
  return WriteBits(kReg214, 0x11Fu, (odd >> 9) & 0x1Fu);
}

int32_t ScmCorrectorBLOffsetADCGain::UpdateBlackLevelOffset(float x) {
  const uint32_t offset = Offset14(
      Modeled("bl_offset", x, "Error getting value for SCMXT_MODE_VAL_NAME_BL_OFFSET"),
      "Invalid value in black level offset");
  // Bits 0 and 1 of register 215 are preserved. An offset of 1000 gives 40, shifted to 160 here,
  // and 15 for register 216; the high part is at most 255 because the offset stays below 16384.
  const int32_t result = WriteBits(kReg215, 0xFCu, (offset & 0x3Fu) << 2);
  if (result != GC_ERR_SUCCESS) return result;
  const uint32_t high = offset >> 6;
  const int32_t written = WriteRegister(kReg216, high);
  if (written == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "REG %d set to %d\n", static_cast<int>(kReg216), static_cast<int>(high));
  }
  return written;
}

// The feature address is only traced; every call on an enabled corrector recomputes and rewrites
// the whole set.
int32_t ScmCorrectorBLOffsetADCGain::Update(uint32_t feature_address) {
  if (sal_ == nullptr) {
    scmc::LogIsZero(kSource, "sal_", kUpdate);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!enabled) return GC_ERR_SUCCESS;
  // The models and the straight lines expect the clock in millions, so 310000000 becomes 310.
  const float x = sal_->definition.DeviceClockFrequency.value / 1000000.0f;
  KV_LOG(KV_DL_TRACE, "ScmCorrectorBLOffsetADCGain::Update feature addr:x%x\n", feature_address);
  try {
    int32_t result = GC_ERR_SUCCESS;
    const uint32_t sensor_type = DAL_GetAttrSensorType(sal_->DAL_context);
    switch (sensor_type) {
      case 6:
      case 8:
      case 9:
        result = UpdateCmv20000(sensor_type, x);
        break;
      case 7:
        result = UpdateCmv12000(x);
        break;
      case 37:
        result = UpdateEvenOddOffsets(x);
        break;
      case 38:
        result = UpdateBlackLevelOffset(x);
        break;
      default:
        // result stays at success for an unlisted sensor type, so the document's register values
        // are still applied below.
        KV_LOG(KV_DL_ERROR, "SCM BLO ADC Error: not implemented for this sensor model\n");
        break;
    }
    // A failed register access ends the update here, before the document's values are written.
    if (result != GC_ERR_SUCCESS) return result;
    if (SetRegisterModelValues(x) != GC_ERR_SUCCESS) Throw("Error in SetRegisterModelValues ");
    return GC_ERR_SUCCESS;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorBLOffsetADCGain::Update corr:%s - Error:%s\n", name, error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorBLOffsetADCGain::Update - corr:%s Error.\n", name);
  }
  return GC_ERR_ERROR;
}
