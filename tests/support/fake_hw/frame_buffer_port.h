// The camera's frame buffer behind FPGA register 74 on a kit Board: the CMV
// chip's frame-buffer model alone (cmv_chip.h: bits 29-31 read the kind, a
// start word of the kind brings bits 0 and 1 to 1 ready_ms later on the
// board's clock), for the sensor boards whose camera carries a frame buffer
// without a CMV sensor (the USB ZW boards of the IMX811 and IMX927).
#pragma once

#include <cstdint>
#include <memory>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"

namespace fakehw {

// Installs the model on register 74 of the unit; nothing of the chip but its
// frame-buffer words (frame_buffer_words()) means anything. ready_ms 0: ready
// at the next access after the start word. Its state goes into the board's
// snapshot under the name "fb" ("fb:frame_buffer", "fb:frame_buffer_ready",
// ...: CmvChip::AddState).
std::shared_ptr<CmvChip> InstallFrameBufferPort(Board& board, uint32_t unit, uint32_t kind,
                                                bool never_ready,
                                                uint32_t ready_ms = CmvChip::kFrameBufferReadyMs);

}  // namespace fakehw
