// The stream logic's status on a camera board: register 46 (write 0 start,
// 1 abort) reads bit 0 = 1 ("stream stopped") while the acquisition enable,
// bit 0 of register 23, is clear, and 0 while it is set; the other bits read
// as stored. Without it register 46 reads back what was last written, so a
// started stream never reports stopped.
#pragma once

#include <cstdint>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

inline constexpr uint32_t kStreamControlRegister = 46;
inline constexpr uint32_t kAcquisitionControlRegister = 23;

void InstallStreamStatus(Board& board, uint32_t unit);

}  // namespace fakehw
