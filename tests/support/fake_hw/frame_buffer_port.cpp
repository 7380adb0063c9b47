// The frame buffer of register 74 on a kit board.
#include "tests/support/fake_hw/frame_buffer_port.h"

namespace fakehw {

std::shared_ptr<CmvChip> InstallFrameBufferPort(Board& board, uint32_t unit, uint32_t kind,
                                                bool never_ready, uint32_t ready_ms) {
  CmvChip::Options buffer;
  buffer.frame_buffer_kind = kind;
  buffer.frame_buffer_never_ready = never_ready;
  buffer.state_name = "fb";
  auto fb = std::make_shared<CmvChip>(buffer);
  board.OnWrite(unit, CmvChip::kFrameBuffer, [fb, ready_ms](Board& b, uint32_t word) {
    // Only a positive result schedules a completion. That number travels with the callback, so
    // FrameBufferReady is told which start has finished even if another start word was written
    // during the delay.
    const int start = fb->OnFrameBufferWrite(word);
    if (start > 0) b.After(ready_ms, [fb, start](Board&) { fb->FrameBufferReady(start); });
  });
  board.OnRead(unit, CmvChip::kFrameBuffer,
               [fb](Board&, uint32_t) { return fb->FrameBufferRead(); });
  // Each callback holds its own shared pointer, so the chip stays alive while the board keeps
  // them, even if the caller drops the returned one.
  board.AddStateSource([fb](DeviceState* state) { fb->AddState(state); });
  return fb;
}

}  // namespace fakehw
