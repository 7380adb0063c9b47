// The ze camera's stream for the kit's USB 3.0 camera: a packet formatter
// for LegacyFrameSource (SetPacketFormatter).
//
// Frame f (numbered from 0) is a leader transfer, the payload transfers and
// the trailer. The leader transfer starts with u32 0x4C563355 ("U3VL"); at
// byte 8 the 64-bit block id word: the block count in bits 0-47 (f + 1
// unless set otherwise), the field flags in bits 48-55, the mode in bits
// 56-63 (byte 15); at byte 20 the 64-bit timestamp in nanoseconds; the rest
// of the transfer is zero. The payload follows in the next transfers: the
// source pixels value(x, y, f) of width x height, one little-endian 16-bit
// word a pixel, or packed (10, 12 or 14 bits: 16 pixels to 20, 24 or 28
// bytes, the payload raised to the size the host expects). Right after the
// payload comes the 32-bit trailer 0x54563355 ("U3VT") unless set otherwise;
// the rest of the last transfer is zero. A frame may be cut: it sends only
// part of its payload and no trailer, and the next frame's leader follows in
// the next transfer.
//
// Every member may be called from any thread: the frame source calls the
// formatter on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/legacy_frame_source.h"

namespace fakehw {

struct ZeStreamFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t mode = 0;     // byte 15 of the leader
  uint8_t bits = 16;    // 10, 12, 14 with `packed`; otherwise 16-bit words
  bool packed = false;
};

class ZeCameraStream : public LegacyFramedStream {
 public:
  using Source = std::function<uint16_t(uint32_t x, uint32_t y, uint32_t frame)>;
  static constexpr uint32_t kLeader = 0x4C563355;   // "U3VL"
  static constexpr uint32_t kTrailer = 0x54563355;  // "U3VT"

  ZeCameraStream(uint32_t transfer_bytes, const ZeStreamFrame& frame, Source source);

  uint32_t transfer_bytes() const override { return transfer_; }
  // The payload bytes of a whole frame (what the host expects).
  uint32_t payload_bytes() const;
  // Transfers a whole frame takes (leader, payload and trailer).
  uint32_t transfers_per_frame() const;

  // From frame `frame` on the block counts run on from `count` (a gap, a
  // repeat or a step back).
  void SetBlockCount(uint32_t frame, uint64_t count);
  // The field flags (block id bits 48-55) of frame `frame`.
  void SetFlags(uint32_t frame, uint8_t flags);
  // The trailer word of frame `frame`.
  void SetTrailer(uint32_t frame, uint32_t word);
  // Frame `frame` sends only `payload` bytes of its payload and no trailer.
  void CutFrame(uint32_t frame, uint32_t payload);

  // The block count and the timestamp frame f carries.
  uint64_t BlockCountOf(uint32_t frame) const;
  uint64_t TimestampOf(uint32_t frame) const;
  // The source pixels of frame f (cut to the frame's bits), line by line.
  std::vector<uint16_t> Pixels(uint32_t frame) const;
  // The payload bytes of frame f.
  std::vector<uint8_t> Payload(uint32_t frame) const;

  // Sends `frames` whole frames of this stream on `source` as the host takes
  // them (plus the transfers of cut frames as they are); with `taken` (the
  // last frame the test took, -1 before the first) the camera stays at most
  // `lead` frames ahead of it.
  void StreamOn(LegacyFrameSource& source, uint32_t frames,
                const std::atomic<int64_t>* taken = nullptr, int64_t lead = 0);
  // The transfers that frames [0, frames) take with the cuts set.
  uint64_t TransfersOf(uint32_t frames) const;

 private:
  uint64_t BlockCountLocked(uint32_t frame) const;
  uint64_t TimestampLocked(uint32_t frame) const;
  uint32_t TransfersOfLocked(uint32_t frame) const;
  void BuildFrame(uint32_t frame) override;

  const uint32_t transfer_;
  const ZeStreamFrame frame_;
  const Source source_;
  std::map<uint32_t, uint64_t> counts_;
  std::map<uint32_t, uint8_t> flags_;
  std::map<uint32_t, uint32_t> trailers_;
  std::map<uint32_t, uint32_t> cuts_;
};

}  // namespace fakehw
