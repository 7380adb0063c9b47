/*
 * Computes the stopped bit afresh on each read from the acquisition enable, so no state is kept
 * here.
 */
#include "tests/support/fake_hw/stream_status.h"

namespace fakehw {

void InstallStreamStatus(Board& board, uint32_t unit) {
  board.OnRead(unit, kStreamControlRegister, [unit](Board& b, uint32_t stored) {
    const bool acquiring = (b.Get(unit, kAcquisitionControlRegister) & 1u) != 0;
    return (stored & ~1u) | (acquiring ? 0u : 1u);
  });
}

}  // namespace fakehw
