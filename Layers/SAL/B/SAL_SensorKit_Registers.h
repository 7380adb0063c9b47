// Sensor-register helpers that the sensor files share, all through the
// context's SetSensorRegister and GetSensorRegister slots: values wider
// than one 8-bit register, address windows and the register-hold bracket.
//
// Sensor registers are 8 bits wide; a wider value goes low byte first into
// consecutive addresses. A group of registers that must take effect
// together is written between writes of 1 and 0 to the sensor's
// register-hold register.
//
// The helpers log nothing: the calling handler logs a failure with the
// forms of its own file and returns the code unchanged.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"

// Widest value of the wide helpers, in bytes.
inline constexpr uint32_t SAL_KIT_WIDE_MAX_BYTES = 4;

// One write or read through the slots. Null context (or output) -1009; an
// empty slot -1003; otherwise the slot's code. The read keeps the low 8
// bits of what the slot answers.
[[nodiscard]] int32_t SAL_Kit_WriteSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_Kit_ReadSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);
// The read above with the whole word the slot answers, for sensors whose
// registers are wider than 8 bits.
[[nodiscard]] int32_t SAL_Kit_ReadSensorWord(SAL_Context* ctx, uint32_t address, uint32_t* value);

// value into `bytes` (1 to 4) registers from address on, low byte first.
// A byte count outside 1..4 -1009 and a value that does not fit in the
// bytes -1019, both before any write. The first failing write ends the
// helper with its code; the bytes already written stay.
[[nodiscard]] int32_t SAL_Kit_WriteWide(SAL_Context* ctx, uint32_t address, uint32_t value, uint32_t bytes);

// Reads `bytes` (1 to 4) registers from address on, low byte first, into
// *value; *value is written only on success.
[[nodiscard]] int32_t SAL_Kit_ReadWide(SAL_Context* ctx, uint32_t address, uint32_t bytes, uint32_t* value);

// An inclusive range of sensor-register addresses.
struct SAL_KitWindow {
  uint32_t first;
  uint32_t last;
};

// True when every one of the `bytes` addresses from address on lies in
// one of the windows (not necessarily the same one). No windows, or a
// byte count of 0, accept nothing.
[[nodiscard]] bool SAL_Kit_InWindows(const SAL_KitWindow* windows, uint32_t window_count, uint32_t address,
                       uint32_t bytes = 1);

// Register-hold bracket: hold := 1, then body(), then hold := 0 unless
// ctx->keep_register_hold is set (then the hold stays open). A failing
// open ends the bracket with its code before the body. When the body
// fails, the 0 is still written where it would have been on success (its
// own result ignored) and the body's code is returned, so a failure never
// leaves the hold open by accident. body is any callable answering a code.
template <typename Body>
[[nodiscard]] int32_t SAL_Kit_WithHold(SAL_Context* ctx, uint32_t hold_address, Body&& body) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  int32_t result = SAL_Kit_WriteSensorRegister(ctx, hold_address, 1);
  if (result != GC_ERR_SUCCESS) return result;
  result = body();
  if (ctx->keep_register_hold != 0) return result;
  const int32_t closed = SAL_Kit_WriteSensorRegister(ctx, hold_address, 0);
  return result != GC_ERR_SUCCESS ? result : closed;
}
