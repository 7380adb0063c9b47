/*
 * Routes one generic register window to several parts of the camera stack. A caller first stores a
 * unit and a register number in the context, and the next register read or write is sent by that
 * pair to a sensor or device handler, a feature, a driver field, a timing value or the I2C buffer.
 * Both selectors persist between calls, so they have to be set before the access they are meant
 * for. The I2C unit also keeps a byte position, which makes repeated accesses to one register walk
 * through a transfer. The fill function at the end installs the public functions as handlers of
 * the context.
 */
#include "Layers/CHF/CHF_units_access.h"

#include <cmath>
#include <cstring>

#include "Layers/CHF/CHF_Checks.h"
#include "Layers/CHF/CHF_Log.h"
#include "Layers/CHF/CHF_common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"

namespace {

// Binds this file's identifier, so a check names only the missing value and the calling function.
#define UNITS_IS_ZERO(what, func) CHF_LOG_IS_ZERO(CHF_FILE_UNITS_ACCESS, what, func)

// Receives successes as well as errors: the register functions wrap a raw handler result and then
// return it or compare it with GC_ERR_SUCCESS, so a success has to come back unchanged.
[[nodiscard]] GC_ERROR Failed(GC_ERROR r, const char* func) { return CHF_Expected(CHF_FILE_UNITS_ACCESS, r, func); }

[[nodiscard]] GC_ERROR CheckCtx(CHF_Context* ctx, const char* func) { return CHF_CheckCtx(CHF_FILE_UNITS_ACCESS, ctx, func); }

[[nodiscard]] GC_ERROR CheckCtxOut(CHF_Context* ctx, const void* out, const char* func) {
  return CHF_CheckCtxOut(CHF_FILE_UNITS_ACCESS, ctx, out, func);
}

// Fetches both layer contexts and fails on the first one missing, sensor layer before device
// layer. The register functions call it before looking at the unit, so even a unit that uses one
// layer, such as streaming, needs both to exist. The outputs are usable only after GC_ERR_SUCCESS.
[[nodiscard]] GC_ERROR CheckSalDal(CHF_Context* ctx, const char* func, SAL_Context** sal, DAL_Context** dal) {
  *sal = CHF_SensorContextOf(ctx);
  if (*sal == nullptr) {
    UNITS_IS_ZERO("sal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  *dal = CHF_DeviceContextOf(ctx);
  if (*dal == nullptr) {
    UNITS_IS_ZERO("dal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// A float as the unsigned register value: truncated toward zero, negative
// values in two's complement, values that fit no integer as 0.
[[nodiscard]] uint32_t FloatToRegister(double v) {
  // Converting a floating-point value that does not fit the integer type is undefined in C++, so
  // the range is tested first. The bound 9.2e18 lies just under the int64_t limit of about
  // 9.223e18; NaN and infinities are caught by isfinite.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  // The detour over int64_t gives negative values a defined result: -25.0 becomes 0xFFFFFFE7.
  // Larger values keep their low 32 bits, so 5000000000 becomes 705032704.
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// A handler table entry may be empty; that is answered with GC_ERR_NOT_IMPLEMENTED instead of a
// call through a null pointer. GetReg below follows the same rule.
[[nodiscard]] GC_ERROR SetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t value) {
  if (dal->handlers.SetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return dal->handlers.SetReg(dal, unit, address, value);
}

[[nodiscard]] GC_ERROR GetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t* value) {
  if (dal->handlers.GetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return dal->handlers.GetReg(dal, unit, address, value);
}

// Resets only the data and the position. Bus, device address, register address and length stay, so
// the next transfer can start without being configured again.
void ClearI2CTransfer(CHF_I2CWindow& w) {
  std::memset(w.buffer, 0, sizeof(w.buffer));
  w.byte_index = 0;
}

// ---- unit 2: switches of the sensor and device-access layers ----

[[nodiscard]] GC_ERROR WriteSwitch(CHF_Context* ctx, SAL_Context* sal, DAL_Context* dal, uint32_t reg,
                     uint32_t v) {
  CHF_DeviceUnitState& s = *CHF_DeviceUnitStateOf(ctx);
  // Each value is stored in the layer that holds the field, so this unit has no single home for
  // its state. The readable set differs from the writable one: 4114 can only be written, 4098 and
  // 4117 can only be read.
  switch (reg) {
    case 4097:
      // Sensor initialisation off: the sensor layer skips its start, the
      // stream its reset, and the USB back ends every camera write.
      sal->sensor_init_disabled = v != 0;
      dal->stream_reset_disabled = v != 0;
      dal->sensor_init_disabled = v != 0;
      return GC_ERR_SUCCESS;
    // The signed cast has to come before the conversion to float: the register value 4294967271 is
    // -25 as int32_t and gives an offset of -2.5, while a direct conversion would give a huge
    // positive number.
    case 4112:
      // Tenths of a degree; the offset may be negative.
      sal->sensor_temperature_offset = static_cast<float>(static_cast<int32_t>(v)) / 10.0f;
      return GC_ERR_SUCCESS;
    case 4114: dal->frame_hook = v != 0; return GC_ERR_SUCCESS;
    // Only zero or nonzero is kept, so writing 5 here reads back as 1.
    case 4115: s.tof_line_timing = v != 0; return GC_ERR_SUCCESS;
    // The mode is set through the cache's own function and not by a plain store, so its result is
    // passed on to the caller.
    case 4116: return Failed(SRVC_SetMode(&dal->sensor_regs_cache, v), "CHF_SetDeviceUnitRegister");
    case 4118: dal->buffer_info_value_b = v; return GC_ERR_SUCCESS;
    case 4119: dal->service_word = v; return GC_ERR_SUCCESS;
    case 4120: dal->buffer_info_value_a = v; return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_ERROR, "CHF_SetDeviceUnitRegister: SAL register selector %d not supported\n",
             static_cast<int>(reg));
      return GC_ERR_INVALID_PARAMETER;
  }
}

[[nodiscard]] GC_ERROR ReadSwitch(CHF_Context* ctx, SAL_Context* sal, DAL_Context* dal, uint32_t reg,
                    uint32_t* out) {
  const CHF_DeviceUnitState& s = *CHF_DeviceUnitStateOf(ctx);
  switch (reg) {
    // Reads the sensor layer's flag alone. It stands for the two device-layer flags as well
    // because the write to 4097 sets all three together; a new writer of one of them has to keep
    // them in step.
    case 4097: *out = sal->sensor_init_disabled; return GC_ERR_SUCCESS;
    case 4098: *out = sal->sensor_exposure_line_pos; return GC_ERR_SUCCESS;
    // Scales back to tenths: an offset of -2.5 gives -25, which the register shows as 4294967271.
    case 4112: *out = FloatToRegister(sal->sensor_temperature_offset * 10.0); return GC_ERR_SUCCESS;
    case 4115: *out = s.tof_line_timing; return GC_ERR_SUCCESS;
    case 4116: *out = dal->sensor_regs_cache.mode; return GC_ERR_SUCCESS;
    case 4117: *out = dal->sensor_regs_cache.size; return GC_ERR_SUCCESS;
    case 4118: *out = dal->buffer_info_value_b; return GC_ERR_SUCCESS;
    case 4119: *out = dal->service_word; return GC_ERR_SUCCESS;
    case 4120: *out = dal->buffer_info_value_a; return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_WARNING,
             "CHF_GetDeviceUnitRegister: SAL register selector %d not supported\n",
             static_cast<int>(reg));
      return GC_ERR_INVALID_PARAMETER;
  }
}

// ---- unit 3: streaming parameters (write only) ----

[[nodiscard]] GC_ERROR WriteStreaming(DAL_Context* dal, uint32_t reg, uint32_t v) {
  // These registers change fields of the device context only; no handler is called and no value is
  // range-checked here. An unknown register changes nothing and returns an error.
  switch (reg) {
    case 4096: dal->open_flag = v != 0; break;
    case 4097: dal->custom_leader_size = v != 0; break;
    case 4098: dal->custom_payload_size = v != 0; break;
    case 4099: dal->custom_trailer_size = v != 0; break;
    case 4100: dal->keep_camera_transfer_size = v != 0; break;
    case 4101: dal->ignore_marker_magic = v != 0; break;
    case 4102: dal->configured_transfer_size = v; break;
    // One register feeds two fields, so the payload size and the USB image size stay equal after
    // this write.
    case 4103: dal->payload_size = v; dal->usb_image_size = v; break;
    case 4104: dal->leader_size = v; break;
    case 4105: dal->maximum_leader_size = v; break;
    case 4106: dal->payload_ftransfer1_size = v; break;
    case 4107: dal->payload_ftransfer2_size = v; break;
    case 4108: dal->required_payload_size |= v; break;
    case 4109: dal->required_payload_size |= static_cast<uint64_t>(v) << 32; break;
    case 4110: dal->payload_transfer_size = v; break;
    case 4111: dal->payload_transfer_count = v; break;
    case 4112: dal->trailer_size = v; break;
    case 4113: dal->maximum_trailer_size = v; break;
    default:
      KV_LOG(KV_DL_ERROR, "CHF_SetDeviceUnitRegister: DAL register selector %d not supported\n",
             static_cast<int>(reg));
      return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// ---- unit 8: timing values ----

[[nodiscard]] GC_ERROR ReadTiming(CHF_Context* ctx, SAL_Context* sal, uint32_t reg, uint32_t* out) {
  static const char* const kFunc = "CHF_GetDeviceUnitRegister";
  const SAL_CameraDefinition& d = sal->definition;
  // Registers are integers, so fractional quantities are scaled before the conversion and the
  // remaining fraction is cut off. The factor belongs to the register's meaning for its callers
  // and cannot be changed on one side alone.
  switch (reg) {
    case 4096:
    case 4097: {
      // Both registers show the same throughput at different scales: 380500000 reads as 380 from
      // 4096 and as 380500 from 4097. The value is calculated on each read, and a failure leaves
      // the output unwritten.
      float t = 0;
      const GC_ERROR r = CHF_GetDeviceLinkThroughput(ctx, &t);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      *out = FloatToRegister(t / (reg == 4096 ? 1000000.0 : 1000.0));
      return GC_ERR_SUCCESS;
    }
    // From here to 4102 the stored definition is returned as it stands, without a recalculation.
    // The line count is already whole; a line period of 14.25 reads as 14250.
    case 4098: *out = d.LinesPerFrame.value; return GC_ERR_SUCCESS;
    case 4099: *out = FloatToRegister(d.PreciseFOT.value * 1000.0); return GC_ERR_SUCCESS;
    case 4100: *out = FloatToRegister(d.SensorLinePeriod.value * 1000.0); return GC_ERR_SUCCESS;
    case 4101:
      *out = FloatToRegister(d.MaxTheoreticalFrameRate.value * 1000.0);
      return GC_ERR_SUCCESS;
    // Scaled down and not up: an image of 5013504 bytes reads as 5013.
    case 4102: *out = FloatToRegister(d.ImageSizeBytes.value / 1000.0); return GC_ERR_SUCCESS;
    case 4112:
    case 4113:
    case 4114:
    case 4115: {
      // The calculation runs for all four registers, even when the rate itself is not wanted,
      // because it also updates the calculated timing values. d is a reference into the sensor
      // layer, so the values picked after the call are the new ones; a copy taken earlier would be
      // stale. Reading these registers therefore changes sensor-layer state.
      float rate = 0;
      const GC_ERROR r = CHF_GetPreciseFrameRateFromMaxFPS(ctx, &rate);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      // The four results share one scale, so a rate of 35.5 reads as 35500.
      const double v = reg == 4112   ? rate
                       : reg == 4113 ? d.CalculatedLinePeriod.value
                       : reg == 4114 ? d.CalculatedFrameTime.value
                                     : d.CalculatedReadOutTime.value;
      *out = FloatToRegister(v * 1000.0);
      return GC_ERR_SUCCESS;
    }
    default:
      KV_LOG(KV_DL_WARNING,
             "CHF_GetDeviceUnitRegister: CHF register selector %d not supported\n",
             static_cast<int>(reg));
      return GC_ERR_INVALID_PARAMETER;
  }
}

// ---- unit 11: camera I2C window ----

// The device access layer's unit 14 sends the transfer its context holds
// (the window's first two registers as the value's high and low byte, the
// register address, the length and the data) and reads into that context's
// buffer: the window is handed over before each transfer.
void HandOver(const CHF_I2CWindow& w, DAL_Context* dal) {
  dal->cx3_i2c_device_address = w.bus;
  dal->cx3_i2c_format = w.device_address;
  dal->cx3_i2c_register = w.register_address;
  dal->cx3_i2c_length = w.length;
  // The copy below takes the whole window buffer, whatever the length is. Equal sizes are enforced
  // at compile time, since a smaller target would be overrun.
  static_assert(sizeof(dal->cx3_i2c_data) == sizeof(w.buffer));
  std::memcpy(dal->cx3_i2c_data, w.buffer, sizeof(w.buffer));
}

// Collects a transfer byte by byte. Registers 0 to 2 set the target, 3 the length, and 4 takes the
// data; the byte that completes the length triggers the transfer. With a length of 3, the first
// two writes to register 4 only fill the buffer and the third sends all three bytes, so a bus
// error can show up only on that last write.
[[nodiscard]] GC_ERROR WriteI2C(CHF_Context* ctx, DAL_Context* dal, uint32_t reg, uint32_t v) {
  CHF_I2CWindow& w = CHF_DeviceUnitStateOf(ctx)->i2c;
  switch (reg) {
    case 0: w.bus = v; return GC_ERR_SUCCESS;
    case 1: w.device_address = v; return GC_ERR_SUCCESS;
    case 2: w.register_address = v; return GC_ERR_SUCCESS;
    case 3:
      // A refused length leaves the former one and any collected bytes in place. Zero is accepted
      // here, but register 4 then refuses to work until a real length is set.
      if (v > CHF_I2C_BUFFER_SIZE) {
        KV_LOG(KV_DL_ERROR, "CHF_SetDeviceUnitRegister: size is out of range (1:%d)\n",
               static_cast<int>(CHF_I2C_BUFFER_SIZE));
        return GC_ERR_BUFFER_TOO_SMALL;
      }
      w.length = v;
      // Bytes collected under the old length are dropped. A position kept from a longer transfer
      // could already lie past the new end.
      ClearI2CTransfer(w);
      return GC_ERR_SUCCESS;
    case 4: {
      // A device address of 0 counts as not configured, whereas bus and register address may be 0.
      // The check comes before the byte is stored, so a refused write does not move the position.
      if (w.device_address == 0 || w.length == 0) {
        KV_LOG(KV_DL_ERROR,
               "CHF_SetDeviceUnitRegister: I2C device configuration is not correct\n");
        return GC_ERR_INVALID_PARAMETER;
      }
      // A transfer whose write failed keeps its index at the length; the
      // next byte starts a new transfer.
      if (w.byte_index >= w.length) ClearI2CTransfer(w);
      // Only the low byte counts: 0x1A5 stores 0xA5.
      w.buffer[w.byte_index++] = static_cast<uint8_t>(v & 0xFFu);
      if (w.byte_index < w.length) return GC_ERR_SUCCESS;
      // Returning here leaves the position at the length, just like a failed write, so the next
      // byte starts over.
      if (dal->handlers.WriteData == nullptr) return GC_ERR_NOT_IMPLEMENTED;
      HandOver(w, dal);
      // Has to follow HandOver, as both the target and the data are taken from the device context.
      // The address argument is 0 because the register address travels in the context too.
      const GC_ERROR r =
          dal->handlers.WriteData(dal, DAL_UNIT_I2C_PREPARED, 0, dal->cx3_i2c_data, w.length);
      if (r != GC_ERR_SUCCESS) return Failed(r, "CHF_SetDeviceUnitRegister");
      ClearI2CTransfer(w);
      return GC_ERR_SUCCESS;
    }
    default:
      KV_LOG(KV_DL_ERROR, "CHF_SetDeviceUnitRegister: CHF register selector %d not supported\n",
             static_cast<int>(reg));
      return GC_ERR_INVALID_PARAMETER;
  }
}

// The first read fetches the whole block in one transfer and returns its first byte; later reads
// come from the buffer. With a length of 4, reads two to four cause no bus traffic, and the fifth
// fetches again because the fourth reset the window. Reads and writes share one position, so
// finish a transfer, or write the length again, before changing direction.
[[nodiscard]] GC_ERROR ReadI2C(CHF_Context* ctx, DAL_Context* dal, uint32_t reg, uint32_t* out) {
  CHF_I2CWindow& w = CHF_DeviceUnitStateOf(ctx)->i2c;
  // The settings in registers 0 to 3 can be written but not read back.
  if (reg != 4) {
    KV_LOG(KV_DL_WARNING,
           "CHF_GetDeviceUnitRegister: CHF register selector %d not supported\n",
           static_cast<int>(reg));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (w.device_address == 0 || w.length == 0) {
    KV_LOG(KV_DL_WARNING, "CHF_GetDeviceUnitRegister: I2C device configuration is not correct\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // An index left at the length by a failed write starts a new read.
  if (w.byte_index >= w.length) w.byte_index = 0;
  if (w.byte_index == 0) {
    std::memset(w.buffer, 0, sizeof(w.buffer));
    if (dal->handlers.ReadData == nullptr) return GC_ERR_NOT_IMPLEMENTED;
    HandOver(w, dal);
    const GC_ERROR r =
        dal->handlers.ReadData(dal, DAL_UNIT_I2C_PREPARED, 0, dal->cx3_i2c_data, w.length);
    // The position is still 0 at this point, so the next read tries the transfer again instead of
    // handing out cleared bytes.
    if (r != GC_ERR_SUCCESS) return Failed(r, "CHF_GetDeviceUnitRegister");
    std::memcpy(w.buffer, dal->cx3_i2c_data, w.length);
  }
  *out = w.buffer[w.byte_index++];
  if (w.byte_index >= w.length) ClearI2CTransfer(w);
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- selectors ----

GC_ERROR CHF_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_SetDeviceUnitSelector";
  const GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The device context is not used here, but without it no unit could be accessed later, so the
  // selection is refused early.
  if (CHF_DeviceContextOf(ctx) == nullptr) {
    UNITS_IS_ZERO("dal", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  switch (value) {
    case CHF_UNIT_SENSOR_REGISTERS: case CHF_UNIT_CAMERA_REGISTERS: case CHF_UNIT_SWITCHES:
    case CHF_UNIT_STREAMING: case CHF_UNIT_FEATURES: case CHF_UNIT_CPU_VALUES:
    case CHF_UNIT_TIMING: case CHF_UNIT_I2C:
      KV_LOG(KV_DL_TRACE, "CHF_SetDeviceUnitSelector Value:%d \n", static_cast<int>(value));
      // The register selector is left as it was, and its meaning changes with the unit: 4097 is
      // the sensor initialisation switch in unit 2, the custom leader flag in unit 3 and the
      // throughput in unit 8. Select the register again after changing the unit. An unknown unit
      // keeps the former selection.
      ctx->unit_selector = value;
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_ERROR, "SetDeviceUnitSelector Device doesn't have unit \n");
      return GC_ERR_INVALID_VALUE;
  }
}

GC_ERROR CHF_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_GetDeviceUnitSelector");
  if (r != GC_ERR_SUCCESS) return r;
  *value = ctx->unit_selector;
  KV_LOG(KV_DL_TRACE, "CHF_GetDeviceUnitSelector Value:%d \n", static_cast<int>(*value));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value) {
  const GC_ERROR r = CheckCtx(ctx, "CHF_SetDeviceUnitRegisterSelector");
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "CHF_SetDeviceUnitRegisterSelector Value:%d \n", static_cast<int>(value));
  // Stored without a check, since the valid numbers depend on the unit. An unsupported one is
  // reported by the register access that follows.
  ctx->unit_register_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_GetDeviceUnitRegisterSelector");
  if (r == GC_ERR_SUCCESS) *value = ctx->unit_register_selector;
  return r;
}

GC_ERROR CHF_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_GetDeviceUnitRegisterSelector_Min");
  if (r == GC_ERR_SUCCESS) *value = 0;
  return r;
}

GC_ERROR CHF_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_GetDeviceUnitRegisterSelector_Max");
  if (r == GC_ERR_SUCCESS) *value = CHF_UNIT_REGISTER_SELECTOR_MAX;
  return r;
}

GC_ERROR CHF_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_GetDeviceUnitRegisterSelector_Inc");
  if (r == GC_ERR_SUCCESS) *value = 1;
  return r;
}

// ---- the register ----

GC_ERROR CHF_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_SetDeviceUnitRegister";
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitRegister Value:%d \n", static_cast<int>(value));
  GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  r = CheckSalDal(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;

  // Both selectors are read at the time of the access, so whichever values were stored last decide
  // where the value goes.
  const uint32_t reg = ctx->unit_register_selector;
  switch (ctx->unit_selector) {
    case CHF_UNIT_SENSOR_REGISTERS:
      if (sal->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
      return Failed(sal->handlers.SetSensorRegister(sal, reg, value), kFunc);
    case CHF_UNIT_CAMERA_REGISTERS:
      return Failed(SetReg(dal, DAL_UNIT_CAMERA_REG, reg, value), kFunc);
    case CHF_UNIT_CPU_VALUES:
      return Failed(SetReg(dal, DAL_UNIT_CPU, reg, value), kFunc);
    case CHF_UNIT_FEATURES:
      // Here the register number serves as the feature's address, for example 0x200210 for
      // CHF_FID_Width.
      return Failed(CHF2FGenTL_SetParamInt(ctx, reg, value), kFunc);
    case CHF_UNIT_SWITCHES:
      return WriteSwitch(ctx, sal, dal, reg, value);
    case CHF_UNIT_STREAMING:
      return WriteStreaming(dal, reg, value);
    case CHF_UNIT_TIMING:
      // The other timing registers are results and stay read-only; the maximum theoretical frame
      // rate is an input to the frame-rate calculation.
      if (reg != 4101) {
        KV_LOG(KV_DL_ERROR,
               "CHF_SetDeviceUnitRegister: CHF register selector %d not supported\n",
               static_cast<int>(reg));
        return GC_ERR_INVALID_PARAMETER;
      }
      // Takes thousandths, matching the read of 4101: 35500 sets 35.5. Dividing by 1000.0 and not
      // by an integer keeps the fraction. The new maximum enters the next calculation behind
      // registers 4112 to 4115.
      sal->definition.MaxTheoreticalFrameRate.value = static_cast<float>(value / 1000.0);
      return GC_ERR_SUCCESS;
    case CHF_UNIT_I2C:
      return WriteI2C(ctx, dal, reg, value);
    default:
      KV_LOG(KV_DL_ERROR, "CHF_SetDeviceUnitRegister: Unit not supported\n");
      return GC_ERR_INVALID_PARAMETER;
  }
}

GC_ERROR CHF_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_GetDeviceUnitRegister";
  GC_ERROR r = CheckCtxOut(ctx, value, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  r = CheckSalDal(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t reg = ctx->unit_register_selector;
  // The cases break instead of returning, so that their results pass the common trace at the end.
  switch (ctx->unit_selector) {
    case CHF_UNIT_SENSOR_REGISTERS:
      if (sal->handlers.GetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
      r = Failed(sal->handlers.GetSensorRegister(sal, reg, value), kFunc);
      break;
    case CHF_UNIT_CAMERA_REGISTERS:
      r = Failed(GetReg(dal, DAL_UNIT_CAMERA_REG, reg, value), kFunc);
      break;
    case CHF_UNIT_CPU_VALUES:
      r = Failed(GetReg(dal, DAL_UNIT_CPU, reg, value), kFunc);
      break;
    case CHF_UNIT_FEATURES:
      r = Failed(CHF2FGenTL_GetParamInt(ctx, reg, value), kFunc);
      break;
    case CHF_UNIT_SWITCHES:
      r = ReadSwitch(ctx, sal, dal, reg, value);
      break;
    case CHF_UNIT_STREAMING:
      // Write-only registers: the read succeeds and gives 0.
      *value = 0;
      break;
    case CHF_UNIT_TIMING:
      r = ReadTiming(ctx, sal, reg, value);
      break;
    case CHF_UNIT_I2C:
      r = ReadI2C(ctx, dal, reg, value);
      break;
    default:
      KV_LOG(KV_DL_WARNING, "CHF_GetDeviceUnitRegister: Unit not supported\n");
      return GC_ERR_INVALID_PARAMETER;
  }
  // The output is logged only after a success, because a failed read may not have written it.
  if (r == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "GetDeviceUnitRegister Value:%d \n", static_cast<int>(*value));
  }
  return r;
}

GC_ERROR CHF_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(CHF_FILE_UNITS_ACCESS, ctx, value, 0, __func__);
}

// The limits are signed while the register is unsigned. -1 has the bit pattern 0xFFFFFFFF, which
// read as unsigned is 4294967295, the largest register value.
GC_ERROR CHF_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(CHF_FILE_UNITS_ACCESS, ctx, value, -1, __func__);
}

GC_ERROR CHF_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(CHF_FILE_UNITS_ACCESS, ctx, value, 1, __func__);
}

// ---- named, typed and enumerated registers: not in this set ----

namespace {

// The context is checked first, so a bad context gives its own error and GC_ERR_NOT_IMPLEMENTED
// always means that the call itself was valid.
[[nodiscard]] GC_ERROR NotInThisSet(CHF_Context* ctx, const char* func, uint32_t argument) {
  const GC_ERROR r = CheckCtx(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s Value:%d \n", func, static_cast<int>(argument));
  return GC_ERR_NOT_IMPLEMENTED;
}

// Serves number and text outputs alike. The pointer is checked although nothing is written through
// it, so callers must not use the output after this answer.
template <typename T>
[[nodiscard]] GC_ERROR GetterNotInThisSet(CHF_Context* ctx, T* out, const char* func) {
  const GC_ERROR r = CheckCtxOut(ctx, out, func);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s\n", func);
  return GC_ERR_NOT_IMPLEMENTED;
}

[[nodiscard]] GC_ERROR SetterNotInThisSet(CHF_Context* ctx, const char* func, uint32_t value) {
  const GC_ERROR r = CheckCtx(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  // Zero is treated as a missing argument and reported as an invalid parameter, ahead of the
  // not-implemented answer.
  if (value == 0) {
    UNITS_IS_ZERO("type", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return NotInThisSet(ctx, func, value);
}

}  // namespace

GC_ERROR CHF_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* text, size_t) {
  static const char* const kFunc = "CHF_SetDeviceUnitRegisterSelectorName";
  const GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (text == nullptr) {
    UNITS_IS_ZERO("type", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The text is printed with %s and its size argument is ignored, so it has to be null-terminated.
  KV_LOG(KV_DL_TRACE, "%s Value:%s \n", kFunc, text);
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR CHF_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t) {
  return GetterNotInThisSet(ctx, buffer, "CHF_GetDeviceUnitRegisterSelectorName");
}

GC_ERROR CHF_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer, size_t) {
  return GetterNotInThisSet(ctx, buffer, "CHF_GetDeviceUnitRegisterSelectorDescription");
}

GC_ERROR CHF_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* value) {
  return GetterNotInThisSet(ctx, value, "CHF_GetDeviceUnitRegisterType");
}

GC_ERROR CHF_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t value) {
  return SetterNotInThisSet(ctx, "CHF_SetDeviceUnitRegisterType", value);
}

GC_ERROR CHF_IsDeviceUnitRegisterType_Settable(CHF_Context* ctx, uint32_t value) {
  // The value arrives by copy, not through an output pointer, so there is nothing to answer into
  // and zero is not refused.
  return NotInThisSet(ctx, "CHF_IsDeviceUnitRegisterType_Settable", value);
}

GC_ERROR CHF_GetDeviceUnitRegisterType_Capab(CHF_Context* ctx, uint32_t* value) {
  return GetterNotInThisSet(ctx, value, "CHF_GetDeviceUnitRegisterType_Capab");
}

GC_ERROR CHF_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t value) {
  return SetterNotInThisSet(ctx, "CHF_SetDeviceUnitRegisterEnumValueIndex", value);
}

GC_ERROR CHF_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* value) {
  return GetterNotInThisSet(ctx, value, "CHF_GetDeviceUnitRegisterEnumValueCount");
}

GC_ERROR CHF_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* value) {
  return GetterNotInThisSet(ctx, value, "CHF_GetDeviceUnitRegisterEnumValueIndex");
}

GC_ERROR CHF_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value) {
  return GetterNotInThisSet(ctx, value, "CHF_GetDeviceUnitRegisterEnumValue");
}

// ---- transport data target ----

GC_ERROR CHF_SetTransportDataTarget(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_SetTransportDataTarget";
  const GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = CHF_DeviceContextOf(ctx);
  if (dal == nullptr) {
    UNITS_IS_ZERO("dal", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (dal->handlers.SetTransportDataTarget == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The handler takes a signed number, so 0xFFFFFFFF reaches it as -1.
  const GC_ERROR set = dal->handlers.SetTransportDataTarget(dal, static_cast<int32_t>(value));
  if (set != GC_ERR_SUCCESS) return Failed(set, kFunc);
  // Stored only after the device layer has accepted the target, so a refused change leaves the
  // former value for the getter.
  ctx->transport_data_target = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_GetTransportDataTarget");
  // Answers from the stored copy without asking the device layer.
  if (r == GC_ERR_SUCCESS) *value = ctx->transport_data_target;
  return r;
}

// ---- fill ----

void CHF_UnitsAccess_Fill_Handlers(CHF_Context* ctx) {
  if (ctx == nullptr) {
    UNITS_IS_ZERO("ctx", "CHF_UnitsAccess_Fill_Handlers");
    return;
  }
  // Overwrites the entries of this set and leaves all others alone. The common sensor set runs
  // this fill first, so entries it stores afterwards take precedence. The functions that only
  // answer GC_ERR_NOT_IMPLEMENTED are installed too, which gives callers an error code where an
  // empty entry would be a null pointer.
  CHF_Handlers& h = ctx->handlers;
  h.SetDeviceUnitSelector = CHF_SetDeviceUnitSelector;
  h.GetDeviceUnitSelector = CHF_GetDeviceUnitSelector;
  h.SetDeviceUnitRegisterSelector = CHF_SetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector = CHF_GetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector_Min = CHF_GetDeviceUnitRegisterSelector_Min;
  h.GetDeviceUnitRegisterSelector_Max = CHF_GetDeviceUnitRegisterSelector_Max;
  h.GetDeviceUnitRegisterSelector_Inc = CHF_GetDeviceUnitRegisterSelector_Inc;
  h.SetDeviceUnitRegisterSelectorName = CHF_SetDeviceUnitRegisterSelectorName;
  h.GetDeviceUnitRegisterSelectorName = CHF_GetDeviceUnitRegisterSelectorName;
  h.GetDeviceUnitRegisterSelectorDescription = CHF_GetDeviceUnitRegisterSelectorDescription;
  h.GetDeviceUnitRegisterType = CHF_GetDeviceUnitRegisterType;
  h.SetDeviceUnitRegisterType = CHF_SetDeviceUnitRegisterType;
  h.IsDeviceUnitRegisterType_Settable = CHF_IsDeviceUnitRegisterType_Settable;
  h.GetDeviceUnitRegisterType_Capab = CHF_GetDeviceUnitRegisterType_Capab;
  h.SetDeviceUnitRegister = CHF_SetDeviceUnitRegister;
  h.GetDeviceUnitRegister = CHF_GetDeviceUnitRegister;
  h.GetDeviceUnitRegister_Min = CHF_GetDeviceUnitRegister_Min;
  h.GetDeviceUnitRegister_Max = CHF_GetDeviceUnitRegister_Max;
  h.GetDeviceUnitRegister_Inc = CHF_GetDeviceUnitRegister_Inc;
  h.SetDeviceUnitRegisterEnumValueIndex = CHF_SetDeviceUnitRegisterEnumValueIndex;
  h.GetDeviceUnitRegisterEnumValueCount = CHF_GetDeviceUnitRegisterEnumValueCount;
  h.GetDeviceUnitRegisterEnumValueIndex = CHF_GetDeviceUnitRegisterEnumValueIndex;
  h.GetDeviceUnitRegisterEnumValue = CHF_GetDeviceUnitRegisterEnumValue;
  h.SetTransportDataTarget = CHF_SetTransportDataTarget;
  h.GetTransportDataTarget = CHF_GetTransportDataTarget;
}
