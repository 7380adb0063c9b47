/*
 * Reads and writes bit fields of camera registers through the SetReg and GetReg slots of the
 * device access layer. The AR1820HS functions are thin wrappers that choose a register unit and
 * its full width, then share SetBits and GetBits. The AR2020CS pair has its own bodies, because
 * its narrow fields have a fixed position instead of a caller-given shift. A partial write is a
 * read, a merge and a write back, so it needs both slots and two device accesses.
 */
#include "Layers/SAL/B/SAL_USB_SensorBits.h"

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"

namespace {

constexpr uint32_t kWholeRegisterBits = 16;
constexpr uint32_t kWholeFpgaRegisterBits = 32;

// Shifting a 32-bit value by 32 is undefined in C++, hence the separate case; Mask(4) gives 0xF.
[[nodiscard]] uint32_t Mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

// The sensor's device access context with both register slots, or the code.
[[nodiscard]] GC_ERROR Access(SAL_Context* sal, DAL_Context** dal) {
  // Sets *dal before the slots are checked, so callers use it only after a success code.
  if (sal == nullptr || sal->DAL_context == nullptr) return GC_ERR_INVALID_PARAMETER;
  *dal = sal->DAL_context;
  if ((*dal)->handlers.SetReg == nullptr || (*dal)->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return GC_ERR_SUCCESS;
}

// A field of a register of the unit whose registers are `whole` bits wide.
[[nodiscard]] GC_ERROR SetBits(SAL_Context* sal, uint32_t unit, uint32_t whole, uint32_t address,
                 uint32_t shift, uint32_t bits, uint32_t value) {
  DAL_Context* dal = nullptr;
  GC_ERROR r = Access(sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // A whole-register write ignores shift and skips the read.
  if (bits >= whole) return dal->handlers.SetReg(dal, unit, address, value);
  uint32_t old = 0;
  r = dal->handlers.GetReg(dal, unit, address, &old);
  if (r != GC_ERR_SUCCESS) return r;
  // With old 0xABCD, shift 4, bits 8 and value 0x12, the kept part is 0xA00D and the word becomes
  // 0xA12D.
  const uint32_t word = (value << shift) | (old & ~(Mask(bits) << shift));
  return dal->handlers.SetReg(dal, unit, address, word);
}

[[nodiscard]] GC_ERROR GetBits(SAL_Context* sal, uint32_t unit, uint32_t whole, uint32_t address,
                 uint32_t shift, uint32_t bits, uint32_t* value) {
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  DAL_Context* dal = nullptr;
  GC_ERROR r = Access(sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t raw = 0;
  r = dal->handlers.GetReg(dal, unit, address, &raw);
  if (r != GC_ERR_SUCCESS) return r;
  *value = bits < whole ? (raw >> shift) & Mask(bits) : raw;
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR SAL_AR1820HS_SetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t shift,
                                            uint32_t bits, uint32_t value) {
  return SetBits(sal, DAL_UNIT_SENSOR_I2C, kWholeRegisterBits, address, shift, bits, value);
}

GC_ERROR SAL_AR1820HS_GetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t shift,
                                            uint32_t bits, uint32_t* value) {
  return GetBits(sal, DAL_UNIT_SENSOR_I2C, kWholeRegisterBits, address, shift, bits, value);
}

GC_ERROR SAL_AR1820HS_SetFPGARegisterBits(SAL_Context* sal, uint32_t reg, uint32_t shift,
                                          uint32_t bits, uint32_t value) {
  // A 16-bit width is still a partial field here, whereas on the sensor unit it means the whole
  // register.
  return SetBits(sal, DAL_UNIT_CAMERA_REG, kWholeFpgaRegisterBits, reg, shift, bits, value);
}

GC_ERROR SAL_AR1820HS_GetFPGARegisterBits(SAL_Context* sal, uint32_t reg, uint32_t shift,
                                          uint32_t bits, uint32_t* value) {
  return GetBits(sal, DAL_UNIT_CAMERA_REG, kWholeFpgaRegisterBits, reg, shift, bits, value);
}

GC_ERROR SAL_AR2020CS_SetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t,
                                            uint32_t width, uint32_t value) {
  DAL_Context* dal = nullptr;
  GC_ERROR r = Access(sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  if (width >= kWholeRegisterBits) {
    return dal->handlers.SetReg(dal, DAL_UNIT_SENSOR_I2C, address, value);
  }
  uint32_t word = value;
  r = dal->handlers.GetReg(dal, DAL_UNIT_SENSOR_I2C, address, &word);
  if (r != GC_ERR_SUCCESS) return r;
  // With word 0x3456 and value 0x12, the low byte 0x56 stays and 0x1256 is written, whatever the
  // width below 16.
  word = (value << 8) | (word & 0xFFu);
  return dal->handlers.SetReg(dal, DAL_UNIT_SENSOR_I2C, address, word);
}

GC_ERROR SAL_AR2020CS_GetSensorRegisterBits(SAL_Context* sal, uint32_t address, uint32_t,
                                            uint32_t width, uint32_t* value) {
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  DAL_Context* dal = nullptr;
  GC_ERROR r = Access(sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Reading into a local keeps the caller's value untouched when GetReg fails. For 0x1256, width 8
  // gives 0x12 and width 4 gives 0x2.
  uint32_t word = 0;
  r = dal->handlers.GetReg(dal, DAL_UNIT_SENSOR_I2C, address, &word);
  if (r != GC_ERR_SUCCESS) return r;
  *value = width >= kWholeRegisterBits ? word : (word >> 8) & Mask(width);
  return GC_ERR_SUCCESS;
}
