// Helpers shared by the lens layer's sources.
#pragma once

#include <cstdint>

#include "Layers/LAL/LAL_EF.h"

namespace lal {

// The byte a transfer received (the controller answers in the low bits).
[[nodiscard]] inline uint32_t Byte(uint32_t received) { return received & 0xFFu; }

// The aperture position an EF range byte stands for (the byte less 8); a
// byte below 8 stands for position 0.
[[nodiscard]] inline uint32_t EfRangeIndex(uint32_t received) {
  const uint32_t b = Byte(received);
  return b < 8 ? 0 : b - 8;
}

// 1 when the device access layer offers SetReg and GetReg.
[[nodiscard]] bool HasRegisterAccess(const LAL_Context* ctx);

// The position limited to the table (0 to 88), and the f-number there.
[[nodiscard]] uint32_t ApertureIndexForTable(uint32_t index);
double ApertureAt(uint32_t index);

// An exchange: the bytes in place, then the acknowledge with the caller's
// name.
[[nodiscard]] GC_ERROR Exchange(LAL_Context* ctx, uint32_t* bytes, uint32_t count, uint8_t slow,
                  const char* caller);

}  // namespace lal
