/*
 * Gives access to camera, sensor, feature, timing and calibration values through a two-step
 * selection: first a unit, then a register in it. Both choices are kept in the CHF context, and
 * the register read and write switch on the stored unit to find the layer that answers. The
 * calibration-data unit differs: its register selection, names, types and enumerated values are
 * handled by the CDS functions, which need CDS_InitUnitAccess to succeed when the unit is
 * selected. The after-write event runs that initialisation again when certain features change.
 * CHF_ZL377_Fill_Handlers puts the functions into the context's handler table.
 */
#include "Layers/CHF/CHF_ZL377.h"

#include <cmath>
#include <cstring>
#include <string>

#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Checks.h"
#include "Layers/CHF/CHF_Log.h"
#include "Layers/CHF/CHF_common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_Context.h"

namespace {

#define ZL377_FILE "CHF_ZL377"

// Registers of the units of this set.
constexpr uint32_t kRegSensorInitDisabled = 4097;  // unit 2
constexpr uint32_t kRegGainMode = 4113;            // unit 2
constexpr uint32_t kRegOpenFlag = 4096;            // unit 3
constexpr uint32_t kRegIgnoredWrite = 1003;        // unit 6
constexpr uint32_t kMcuVersionCount = 3;           // unit 6: bootloader, auxiliary, firmware
// Both registers give the same link throughput, divided by 1000000 for this one and by 1000 for
// the next.
constexpr uint32_t kRegThroughputMB = 4096;        // unit 8
constexpr uint32_t kRegThroughputKB = 4097;        // unit 8

// Callers pass every result through here, successes as well as errors, and go on with the value it
// returns.
[[nodiscard]] GC_ERROR Failed(GC_ERROR r, const char* func) { return CHF_Expected(ZL377_FILE, r, func); }

[[nodiscard]] GC_ERROR CheckCtx(CHF_Context* ctx, const char* func) { return CHF_CheckCtx(ZL377_FILE, ctx, func); }

[[nodiscard]] GC_ERROR CheckCtxOut(CHF_Context* ctx, const void* out, const char* func) {
  return CHF_CheckCtxOut(ZL377_FILE, ctx, out, func);
}

// Writes the output before testing it, so the caller's pointer is null after a failure. The
// handlers call it only once CheckCtx or CheckCtxOut has accepted ctx.
[[nodiscard]] GC_ERROR CheckDal(CHF_Context* ctx, const char* func, DAL_Context** dal) {
  *dal = CHF_DeviceContextOf(ctx);
  if (*dal == nullptr) {
    CHF_LOG_IS_ZERO(ZL377_FILE, "dal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// Same contract as CheckDal, for the sensor context.
[[nodiscard]] GC_ERROR CheckSal(CHF_Context* ctx, const char* func, SAL_Context** sal) {
  *sal = CHF_SensorContextOf(ctx);
  if (*sal == nullptr) {
    CHF_LOG_IS_ZERO(ZL377_FILE, "sal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// Reads ctx without a null test, so the context check has to come first.
[[nodiscard]] bool CalibrationUnit(const CHF_Context* ctx) {
  return ctx->unit_selector == CHF_ZL377_UNIT_CALIBRATION;
}

// A float as the unsigned register value, truncated toward zero; values
// that fit no integer read as 0.
[[nodiscard]] uint32_t Truncated(double v) {
  // The limits lie just inside the int64_t range (about 9.22e18), because converting a double
  // outside it is undefined. The second conversion keeps the low 32 bits: 1250.5 gives 1250, -1.5
  // gives 4294967295 and 4294967297.0 gives 1.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// Addresses the camera register unit of the device layer whatever unit is selected in ctx; a
// device without the operation gives GC_ERR_NOT_IMPLEMENTED.
[[nodiscard]] GC_ERROR SetReg(DAL_Context* dal, uint32_t address, uint32_t value) {
  if (dal->handlers.SetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, address, value);
}

[[nodiscard]] GC_ERROR GetReg(DAL_Context* dal, uint32_t address, uint32_t* value) {
  if (dal->handlers.GetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, address, value);
}

// The message is used as the format string, so it must contain exactly one %d, which receives the
// register number.
[[nodiscard]] GC_ERROR NotSupported(const char* message, uint32_t reg) {
  KV_LOG(KV_DL_ERROR, message, static_cast<int>(reg));
  return GC_ERR_INVALID_PARAMETER;
}

// A getter that only the calibration-data unit answers.
template <typename Out, typename CdsGet>
[[nodiscard]] GC_ERROR CalibrationGet(CHF_Context* ctx, Out* value, const char* func, CdsGet get) {
  // The pointers are checked before the unit, so a bad argument is reported as such on other units
  // too. When the unit does not match, the output is left unwritten.
  const GC_ERROR r = CheckCtxOut(ctx, value, func);
  if (r != GC_ERR_SUCCESS) return r;
  if (!CalibrationUnit(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return get(ctx, value);
}

[[nodiscard]] GC_ERROR TextGet(CHF_Context* ctx, char* buffer, size_t size, const char* func,
                 GC_ERROR (*get)(CHF_Context*, char*, size_t*)) {
  GC_ERROR r = CheckCtxOut(ctx, buffer, func);
  if (r != GC_ERR_SUCCESS) return r;
  if (size == 0) {
    CHF_LOG_IS_ZERO(ZL377_FILE, "size", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!CalibrationUnit(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // The getter receives the address of the local copy of size, so a length it writes back does not
  // reach the caller.
  return get(ctx, buffer, &size);
}

}  // namespace

// ---- units ----

GC_ERROR CHF_ZL377_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_ZL377_SetDeviceUnitSelector";
  GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = nullptr;
  r = CheckDal(ctx, kFunc, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "CHF_ZL377_SetDeviceUnitSelector Value:%d \n", static_cast<int>(value));
  bool accepted = false;
  // The new unit is stored only after this switch accepts it. A refused value or a failed
  // initialisation therefore leaves the earlier selection in force.
  switch (value) {
    case CHF_ZL377_UNIT_CAMERA_REGISTERS: case CHF_ZL377_UNIT_SWITCHES:
    case CHF_ZL377_UNIT_STREAMING: case CHF_ZL377_UNIT_FEATURES: case CHF_ZL377_UNIT_CPU:
    case CHF_ZL377_UNIT_TIMING:
      accepted = true;
      break;
    // The only unit with work to do before it can be selected. The other handlers forward to the
    // CDS functions as soon as unit_selector names this unit, without testing whether the data was
    // loaded, so a failure here must keep the selector unchanged.
    case CHF_ZL377_UNIT_CALIBRATION: {
      SAL_Context* sal = nullptr;
      r = CheckSal(ctx, kFunc, &sal);
      if (r != GC_ERR_SUCCESS) return r;
      if (sal->sensor_init_disabled) {
        KV_LOG(KV_DL_ERROR, "CHF_ZL377_SetDeviceUnitSelector sensor initialization is disabled\n");
        return GC_ERR_ERROR;
      }
      // Runs on each selection of the unit, also when it is already selected. The specific error
      // is replaced by GC_ERR_ERROR.
      if (CDS_InitUnitAccess(ctx) != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_ERROR,
               "CHF_ZL377_SetDeviceUnitSelector Device unit access failed to initialize\n");
        return GC_ERR_ERROR;
      }
      accepted = true;
      break;
    }
    // Depends on the model: where DAL_IsScientificPCIeModel answers 0, the unit is refused like an
    // unknown number.
    case CHF_ZL377_UNIT_MCU:
      accepted = DAL_IsScientificPCIeModel(dal) != 0;
      break;
    default:
      break;
  }
  // Reached with accepted false only for an unlisted unit or for the microcontroller unit on
  // another model; failures of the calibration unit have already returned.
  if (!accepted) {
    KV_LOG(KV_DL_ERROR, "SetDeviceUnitSelector Device doesn't have unit \n");
    return GC_ERR_INVALID_VALUE;
  }
  ctx->unit_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_ZL377_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_ZL377_GetDeviceUnitSelector");
  if (r != GC_ERR_SUCCESS) return r;
  *value = ctx->unit_selector;
  KV_LOG(KV_DL_TRACE, "CHF_ZL377_GetDeviceUnitSelector Value:%d \n", static_cast<int>(*value));
  return GC_ERR_SUCCESS;
}

// ---- register selection ----

GC_ERROR CHF_ZL377_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_ZL377_SetDeviceUnitRegisterSelector";
  const GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "CHF_ZL377_SetDeviceUnitRegisterSelector Value:%d \n",
         static_cast<int>(value));
  // On the calibration unit the number goes to CDS and this function does not touch
  // unit_register_selector.
  if (CalibrationUnit(ctx)) return CDS_SetDeviceUnitRegisterSelector(ctx, value);
  // Stored without a range check, so an unsuitable number is noticed only at the read or write.
  // One selector serves all units outside calibration and survives a change of unit: 4097 chosen
  // for the sensor initialisation switch in unit 2 means the throughput in thousands once unit 8
  // is selected.
  ctx->unit_register_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterSelector");
  if (r != GC_ERR_SUCCESS) return r;
  // The setter handed the calibration selection to CDS, so it has to be asked for there as well.
  if (CalibrationUnit(ctx)) return CDS_GetDeviceUnitRegisterSelector(ctx, value);
  *value = ctx->unit_register_selector;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterSelector_Min");
  if (r != GC_ERR_SUCCESS) return r;
  if (CalibrationUnit(ctx)) return CDS_GetDeviceUnitRegisterSelector_Min(ctx, value);
  *value = 0;
  return GC_ERR_SUCCESS;
}

// Outside the calibration unit the whole 32-bit range is reported, whatever the unit. A number
// within these limits can still be refused when the register is read or written.
GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterSelector_Max");
  if (r != GC_ERR_SUCCESS) return r;
  if (CalibrationUnit(ctx)) return CDS_GetDeviceUnitRegisterSelector_Max(ctx, value);
  *value = 0xFFFFFFFFu;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterSelector_Inc");
  if (r != GC_ERR_SUCCESS) return r;
  if (CalibrationUnit(ctx)) return CDS_GetDeviceUnitRegisterSelector_Inc(ctx, value);
  *value = 1;
  return GC_ERR_SUCCESS;
}

// ---- named, typed and enumerated registers ----

GC_ERROR CHF_ZL377_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* text,
                                                     size_t size) {
  static const char* const kFunc = "CHF_ZL377_SetDeviceUnitRegisterSelectorName";
  GC_ERROR r = CheckCtx(ctx, kFunc);
  // Tested only when the context check passed, so a call with both arguments bad reports the
  // context.
  if (r == GC_ERR_SUCCESS && text == nullptr) {
    CHF_LOG_IS_ZERO(ZL377_FILE, "value", kFunc);
    r = GC_ERR_INVALID_PARAMETER;
  }
  if (r != GC_ERR_SUCCESS) return r;
  if (!CalibrationUnit(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // The bridge's text need not end inside its size.
  const std::string name(text, strnlen(text, size));
  // The copy is null-terminated and ends at the first null byte or at size, whichever comes first:
  // text "Offset" with size 3 is passed as "Off", and size 0 as an empty name. The pointer is
  // valid only during this call.
  return CDS_SetDeviceUnitRegisterSelectorName(ctx, name.c_str());
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer,
                                                     size_t size) {
  return TextGet(ctx, buffer, size, "CHF_ZL377_GetDeviceUnitRegisterSelectorName",
                 CDS_GetDeviceUnitRegisterSelectorName);
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                            size_t size) {
  return TextGet(ctx, buffer, size, "CHF_ZL377_GetDeviceUnitRegisterSelectorDescription",
                 CDS_GetDeviceUnitRegisterSelectorDescription);
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterType",
                        CDS_GetDeviceUnitRegisterType);
}

GC_ERROR CHF_ZL377_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_ZL377_SetDeviceUnitRegisterType";
  const GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Zero is refused before the unit is looked at, so it gives GC_ERR_INVALID_PARAMETER on every
  // unit, while other types give GC_ERR_NOT_IMPLEMENTED outside the calibration unit.
  if (value == 0) {
    CHF_LOG_IS_ZERO(ZL377_FILE, "type", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!CalibrationUnit(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return CDS_SetDeviceUnitRegisterType(ctx, value);
}

GC_ERROR CHF_ZL377_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t value) {
  const GC_ERROR r = CheckCtx(ctx, "CHF_ZL377_SetDeviceUnitRegisterEnumValueIndex");
  if (r != GC_ERR_SUCCESS) return r;
  if (!CalibrationUnit(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return CDS_SetDeviceUnitRegisterEnumValueIndex(ctx, value);
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterEnumValueCount",
                        CDS_GetDeviceUnitRegisterEnumValueCount);
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterEnumValueIndex",
                        CDS_GetDeviceUnitRegisterEnumValueIndex);
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_ZL377_GetDeviceUnitRegisterEnumValue",
                        CDS_GetDeviceUnitRegisterEnumValue);
}

// ---- the register ----

GC_ERROR CHF_ZL377_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_ZL377_SetDeviceUnitRegister";
  // Logged before any check, so the trace also shows writes that are refused afterwards.
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitRegister Value:%d \n", static_cast<int>(value));
  GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  // Both contexts are required whatever the unit, so even a feature write, which uses neither of
  // them here, fails when one is absent.
  r = CheckSal(ctx, kFunc, &sal);
  if (r == GC_ERR_SUCCESS) r = CheckDal(ctx, kFunc, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t reg = ctx->unit_register_selector;
  switch (ctx->unit_selector) {
    case CHF_ZL377_UNIT_CAMERA_REGISTERS:
      return Failed(SetReg(dal, reg, value), kFunc);
    case CHF_ZL377_UNIT_SWITCHES:
      if (reg == kRegSensorInitDisabled) {
        // Sensor initialisation off: also every camera write of the USB
        // back ends.
        sal->sensor_init_disabled = value != 0;
        // The three flags are set together so that the sensor and device layers agree. The sensor
        // layer's flag is the one read back by the getter; while it is set, the calibration unit
        // cannot be selected and the after-write event returns an error for the features it
        // handles.
        dal->stream_reset_disabled = value != 0;
        dal->sensor_init_disabled = value != 0;
        return GC_ERR_SUCCESS;
      }
      if (reg == kRegGainMode) {
        // Only bit 0 counts, unlike the switch above where any non-zero value means on: 3 stores
        // 1, but 2 stores 0.
        sal->high_low_gain_calibration = static_cast<uint8_t>(value & 1u);
        return GC_ERR_SUCCESS;
      }
      return NotSupported("CHF_ZL377_SetDeviceUnitRegister: SAL register selector %d not supported\n",
                          reg);
    case CHF_ZL377_UNIT_STREAMING:
      if (reg == kRegOpenFlag) {
        dal->open_flag = value != 0;
        return GC_ERR_SUCCESS;
      }
      return NotSupported("CHF_ZL377_SetDeviceUnitRegister: DAL register selector %d not supported\n",
                          reg);
    case CHF_ZL377_UNIT_FEATURES:
      // Here the register selector is the address of the feature, so no list of allowed numbers is
      // kept in this set.
      return Failed(CHF2FGenTL_SetParamInt(ctx, reg, value), kFunc);
    case CHF_ZL377_UNIT_CPU:
      // Accepted without any effect, so that a caller writing this register gets success.
      if (reg == kRegIgnoredWrite) return GC_ERR_SUCCESS;
      return NotSupported("CHF_ZL377_SetDeviceUnitRegister: CHF register selector %d not supported\n",
                          reg);
    case CHF_ZL377_UNIT_CALIBRATION:
      // No register number is passed, since CDS was given the selection earlier through the
      // register selector functions.
      return Failed(CDS_SetDeviceUnitRegister(ctx, value), kFunc);
    case CHF_ZL377_UNIT_MCU:
      return Failed(SL_SetUnitValue(dal, reg), kFunc);
    // The timing unit ends here too: it can be selected and read, but has no write branch.
    default:
      KV_LOG(KV_DL_ERROR, "CHF_ZL377_SetDeviceUnitRegister: Unit not supported\n");
      return GC_ERR_INVALID_PARAMETER;
  }
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_ZL377_GetDeviceUnitRegister";
  GC_ERROR r = CheckCtxOut(ctx, value, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  r = CheckSal(ctx, kFunc, &sal);
  if (r == GC_ERR_SUCCESS) r = CheckDal(ctx, kFunc, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t reg = ctx->unit_register_selector;
  switch (ctx->unit_selector) {
    case CHF_ZL377_UNIT_SENSOR_REGISTERS: {
      const SAL_U32PU32Fn get = sal->handlers.GetSensorRegister;
      // A sensor layer that leaves this operation unset gives GC_ERR_NOT_IMPLEMENTED, and the
      // output is then not written.
      r = Failed(get != nullptr ? get(sal, reg, value) : GC_ERR_NOT_IMPLEMENTED, kFunc);
      break;
    }
    case CHF_ZL377_UNIT_CAMERA_REGISTERS:
      r = Failed(GetReg(dal, reg, value), kFunc);
      break;
    case CHF_ZL377_UNIT_SWITCHES:
      if (reg == kRegSensorInitDisabled) {
        *value = sal->sensor_init_disabled;
      } else if (reg == kRegGainMode) {
        *value = sal->high_low_gain_calibration;
      } else {
        return NotSupported(
            "CHF_ZL377_GetDeviceUnitRegister: SAL register selector %d not supported\n", reg);
      }
      break;
    // The register number is not examined, so numbers that a write would refuse also read as 0
    // with success.
    case CHF_ZL377_UNIT_STREAMING:
      // Write-only registers read as 0.
      *value = 0;
      break;
    case CHF_ZL377_UNIT_FEATURES:
      r = Failed(CHF2FGenTL_GetParamInt(ctx, reg, value), kFunc);
      break;
    case CHF_ZL377_UNIT_CPU:
      // Registers 0 to 2 each select one version. The register whose writes are accepted and
      // dropped is outside this range and cannot be read.
      if (reg >= kMcuVersionCount) {
        return NotSupported(
            "CHF_ZL377_GetDeviceUnitRegister: CHF register selector %d not supported\n", reg);
      }
      r = Failed(SL_ZV_GetMCUverInt(sal, reg, value), kFunc);
      break;
    case CHF_ZL377_UNIT_TIMING: {
      if (reg != kRegThroughputMB && reg != kRegThroughputKB) {
        return NotSupported(
            "CHF_ZL377_GetDeviceUnitRegister: CHF register selector %d not supported\n", reg);
      }
      // The division is followed by truncation, not rounding: a throughput of 1250500 reads as 1
      // through register 4096 and as 1250 through register 4097. On failure the output stays as
      // the caller left it.
      float throughput = 0;
      r = Failed(CHF_GetDeviceLinkThroughput(ctx, &throughput), kFunc);
      if (r == GC_ERR_SUCCESS) {
        *value = Truncated(static_cast<float>(throughput) /
                           (reg == kRegThroughputMB ? 1000000.0f : 1000.0f));
      }
      break;
    }
    case CHF_ZL377_UNIT_CALIBRATION:
      r = Failed(CDS_GetDeviceUnitRegister(ctx, value), kFunc);
      break;
    // r still holds the success of the checks above, so this path logs an error and yet succeeds.
    // The write function returns GC_ERR_INVALID_PARAMETER in the same situation.
    default:
      // Units without registers to read (unit 32 among them) read as 0.
      KV_LOG(KV_DL_ERROR, "CHF_ZL377_GetDeviceUnitRegister: Unit not supported\n");
      *value = 0;
      break;
  }
  // The output is logged only on success, because a failed branch may not have written it.
  if (r == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "CHF_ZL377_GetDeviceUnitRegister Value:%d \n", static_cast<int>(*value));
  }
  return r;
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(ZL377_FILE, ctx, value, 0, __func__);
}

// The output is signed, and -1 has the bit pattern of 0xFFFFFFFF, the largest unsigned register
// value. Compared as a signed number it would lie below the minimum of 0.
GC_ERROR CHF_ZL377_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(ZL377_FILE, ctx, value, -1, __func__);
}

GC_ERROR CHF_ZL377_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(ZL377_FILE, ctx, value, 1, __func__);
}

// ---- after-write event ----

GC_ERROR CHF_ZL377_EventParameterUpdatedSpecific(CHF_Context* ctx, uint32_t address) {
  static const char* const kFunc = "CHF_ZL377_EventParameterUpdatedSpecific";
  GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Addresses other than these three succeed before the sensor context is fetched, so their
  // updates do not depend on it.
  switch (address) {
    case CHF_ZL377_FID_Gain:
    case CHF_ZL377_FID_ImageCorrectionValue:
    case CHF_ZL377_FID_DPParamValue:
      break;
    default:
      return GC_ERR_SUCCESS;
  }
  SAL_Context* sal = nullptr;
  r = CheckSal(ctx, kFunc, &sal);
  if (r != GC_ERR_SUCCESS) return r;
  // Tested before cds_initialized, so an update of one of the three features reports an error
  // while the flag is set, even if the calibration data was never loaded.
  if (sal->sensor_init_disabled) {
    KV_LOG(KV_DL_ERROR,
           "CHF_ZL377_EventParameterUpdatedSpecific sensor initialization is disabled\n");
    return GC_ERR_ERROR;
  }
  // The camera may have rewritten its modes page for the new value.
  if (ctx->cds_initialized) return Failed(CDS_InitUnitAccess(ctx), kFunc);
  // With no calibration data loaded there is nothing to refresh; selecting the unit later loads
  // it.
  return GC_ERR_SUCCESS;
}

// ---- fill ----

void CHF_ZL377_Fill_Handlers(CHF_Context* ctx) {
  if (ctx == nullptr) return;
  // Only the slots named below are written and the others keep their contents, so where two fills
  // set the same slot, the later one wins.
  CHF_Handlers& h = ctx->handlers;
  h.SetDeviceUnitSelector = CHF_ZL377_SetDeviceUnitSelector;
  h.GetDeviceUnitSelector = CHF_ZL377_GetDeviceUnitSelector;
  h.SetDeviceUnitRegisterSelector = CHF_ZL377_SetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector = CHF_ZL377_GetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector_Min = CHF_ZL377_GetDeviceUnitRegisterSelector_Min;
  h.GetDeviceUnitRegisterSelector_Max = CHF_ZL377_GetDeviceUnitRegisterSelector_Max;
  h.GetDeviceUnitRegisterSelector_Inc = CHF_ZL377_GetDeviceUnitRegisterSelector_Inc;
  h.SetDeviceUnitRegisterSelectorName = CHF_ZL377_SetDeviceUnitRegisterSelectorName;
  h.GetDeviceUnitRegisterSelectorName = CHF_ZL377_GetDeviceUnitRegisterSelectorName;
  h.GetDeviceUnitRegisterSelectorDescription = CHF_ZL377_GetDeviceUnitRegisterSelectorDescription;
  h.GetDeviceUnitRegisterType = CHF_ZL377_GetDeviceUnitRegisterType;
  h.SetDeviceUnitRegisterType = CHF_ZL377_SetDeviceUnitRegisterType;
  h.SetDeviceUnitRegister = CHF_ZL377_SetDeviceUnitRegister;
  h.GetDeviceUnitRegister = CHF_ZL377_GetDeviceUnitRegister;
  h.GetDeviceUnitRegister_Min = CHF_ZL377_GetDeviceUnitRegister_Min;
  h.GetDeviceUnitRegister_Max = CHF_ZL377_GetDeviceUnitRegister_Max;
  h.GetDeviceUnitRegister_Inc = CHF_ZL377_GetDeviceUnitRegister_Inc;
  h.SetDeviceUnitRegisterEnumValueIndex = CHF_ZL377_SetDeviceUnitRegisterEnumValueIndex;
  h.GetDeviceUnitRegisterEnumValueCount = CHF_ZL377_GetDeviceUnitRegisterEnumValueCount;
  h.GetDeviceUnitRegisterEnumValueIndex = CHF_ZL377_GetDeviceUnitRegisterEnumValueIndex;
  h.GetDeviceUnitRegisterEnumValue = CHF_ZL377_GetDeviceUnitRegisterEnumValue;
  // This entry leads to the reload of the calibration data; without it a change of gain would not
  // reach that reload through the table.
  h.EventParameterUpdatedSpecific = CHF_ZL377_EventParameterUpdatedSpecific;
}
