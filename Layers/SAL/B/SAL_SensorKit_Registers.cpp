// Sensor-register helpers of the sensor files: one register, wide values
// and address windows.
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"

int32_t SAL_Kit_WriteSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The value goes to the slot unmasked, since programs with 16-bit or 32-bit words are written
  // through here too.
  return ctx->handlers.SetSensorRegister(ctx, address, value);
}

int32_t SAL_Kit_ReadSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->handlers.GetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The slot fills a local, so the caller's value stays as it was when the read fails.
  uint32_t contents = 0;
  const int32_t result = ctx->handlers.GetSensorRegister(ctx, address, &contents);
  if (result == GC_ERR_SUCCESS) *value = contents & 0xFFu;
  return result;
}

int32_t SAL_Kit_ReadSensorWord(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->handlers.GetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The slot gets the caller's pointer directly, so unlike the 8-bit read nothing here shields
  // *value when the slot fails.
  return ctx->handlers.GetSensorRegister(ctx, address, value);
}

int32_t SAL_Kit_WriteWide(SAL_Context* ctx, uint32_t address, uint32_t value, uint32_t bytes) {
  if (ctx == nullptr || bytes == 0 || bytes > SAL_KIT_WIDE_MAX_BYTES) {
    return GC_ERR_INVALID_PARAMETER;
  }
  // The test for fewer than 4 bytes also keeps the shift below 32, where it would be undefined.
  // With 2 bytes, 0x12345 >> 16 leaves 1 and is refused.
  if (bytes < 4 && (value >> (8 * bytes)) != 0) return GC_ERR_INVALID_VALUE;
  for (uint32_t i = 0; i < bytes; ++i) {
    // For example, 0x1234 in 2 bytes at 0x100 writes 0x34 to 0x100 and then 0x12 to 0x101.
    const uint32_t byte = (value >> (8 * i)) & 0xFFu;
    const int32_t result = SAL_Kit_WriteSensorRegister(ctx, address + i, byte);
    if (result != GC_ERR_SUCCESS) return result;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_ReadWide(SAL_Context* ctx, uint32_t address, uint32_t bytes, uint32_t* value) {
  if (ctx == nullptr || value == nullptr || bytes == 0 || bytes > SAL_KIT_WIDE_MAX_BYTES) {
    return GC_ERR_INVALID_PARAMETER;
  }
  // The bytes gather in a local, so a read that fails halfway leaves no partial value with the
  // caller.
  uint32_t wide = 0;
  for (uint32_t i = 0; i < bytes; ++i) {
    uint32_t byte = 0;
    const int32_t result = SAL_Kit_ReadSensorRegister(ctx, address + i, &byte);
    if (result != GC_ERR_SUCCESS) return result;
    wide |= byte << (8 * i);
  }
  *value = wide;
  return GC_ERR_SUCCESS;
}

bool SAL_Kit_InWindows(const SAL_KitWindow* windows, uint32_t window_count, uint32_t address,
                       uint32_t bytes) {
  if (windows == nullptr || bytes == 0) return false;
  // The 64-bit counter keeps the range from wrapping: 2 bytes at 0xFFFFFFFF reach 0x100000000,
  // which lies above the last address of every window, so the answer is false instead of a test of
  // address 0.
  for (uint64_t a = address; a < uint64_t{address} + bytes; ++a) {
    bool inside = false;
    for (uint32_t w = 0; w < window_count && !inside; ++w) {
      // Each address looks for its own window, so 4 bytes at 0x10 pass with the windows 0x10 to
      // 0x11 and 0x12 to 0x13.
      inside = windows[w].first <= a && a <= windows[w].last;
    }
    if (!inside) return false;
  }
  return true;
}
