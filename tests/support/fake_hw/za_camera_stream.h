// The za camera's streams for the kit's USB 2.0 camera: packet formatters
// for LegacyFrameSource (SetPacketFormatter).
//
// ZaCameraStream sends frames. Frame f (numbered from 0) starts a transfer
// with the 16-byte frame header (format = depth | 0x10 when scrambled, the
// timing-set index, the magic, the frame number, the timestamp), then the
// payload of the source pixels value(x, y, f) (8 bits: one byte a pixel and
// two pad bytes; 10 and 12 bits: 16 pixels to a group of 20 or 24 bytes;
// other depths one little-endian word a pixel), then the u16 end marker
// 0xF000; the rest of the frame's last transfer is padding. The payload is
// scrambled per USB packet of P bytes: the first packet's bytes after the
// header (P - 16) and every following P-byte segment are XORed word by word
// with the scrambler sequence from its first word on (the camera and the host
// share the seed). On request a frame gets another magic (the snapshot and
// fifo-overflow magics), a broken end marker, a payload cut short (the next
// frame then starts in the transfer after it), or the frame numbers jump.
//
// The zk line's cameras (USB 3.0) send the same frame layout with their own
// header and marker (ZaStreamFrame::zk): the header version word, the 4-bit
// field in bits 16-19 of the first word, timestamp bits 32-39 in byte 3, the
// format bit 4 for packed data (10, 12 and 14 bits: 16 pixels to 20, 24 or
// 28 bytes; unpacked depths above 8 bits one word a pixel, 8 bits one byte a
// pixel with no pad), no scrambling, and the end marker 0xFFF0.
//
// ZaBusPattern sends the bus-speed pattern: transfers of PPTB packets, word 0
// of each packet the direction's packet counter, words k = 1 .. P/2 - 1 the
// direction's running value (counting up or down) XORed with T[k - 1]; on
// request some values of a transfer skip a step (one pattern error each).
//
// Every member may be called from any thread: the frame source calls the
// formatter on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "tests/support/fake_hw/legacy_frame_source.h"

namespace fakehw {

struct ZaStreamFrame {
  uint32_t width = 0;   // pixels a line of the frame (W')
  uint32_t height = 0;  // lines (H')
  uint8_t bits = 12;    // 8, 10, 12 or other (16-bit words)
  uint8_t timing_set = 0;
  bool scrambled = true;   // za: the payload is scrambled (format bit 4)
  // The zk line's stream (see above); `packed` is its format bit 4.
  bool zk = false;
  bool packed = false;
  uint16_t version = 0xFE01;
  uint8_t nibble = 0;
};
// A zk frame of that size, depth and timing set.
inline ZaStreamFrame ZkStreamFrame(uint32_t width, uint32_t height, uint8_t bits,
                                   uint8_t timing_set, bool packed) {
  ZaStreamFrame frame{width, height, bits, timing_set, false};
  frame.zk = true;
  frame.packed = packed;
  return frame;
}

class ZaCameraStream : public LegacyFramedStream {
 public:
  using Source = std::function<uint16_t(uint32_t x, uint32_t y, uint32_t frame)>;

  ZaCameraStream(uint32_t packet, uint32_t packets_per_transfer, const ZaStreamFrame& frame,
                 Source source);

  uint32_t packet() const { return packet_; }
  uint32_t transfer_bytes() const override { return packet_ * packets_per_transfer_; }
  // The payload bytes of a whole frame (what the host expects).
  uint32_t payload_bytes() const;
  // Transfers a whole frame takes (header, payload, marker, padding).
  uint32_t transfers_per_frame() const;

  // Frame `frame` carries `magic` instead of the plain frame magic.
  void SetMagic(uint32_t frame, uint16_t magic);
  // Frame `frame` carries `version` as its header version word.
  void SetVersion(uint32_t frame, uint16_t version);
  // Frame `frame`'s end marker is wrong.
  void BreakMarker(uint32_t frame);
  // Frame `frame` sends only `payload` bytes of its payload and no marker.
  void CutFrame(uint32_t frame, uint32_t payload);
  // From frame `frame` on the frame numbers are `jump` higher.
  void JumpFrameNumbers(uint32_t frame, uint32_t jump);
  // The timing-set index frames carry from frame `frame` on.
  void ChangeTimingSet(uint32_t frame, uint8_t timing_set);

  // The frame number and timestamp (microseconds, 48 bits; a zk header
  // carries bits 0-39) frame f carries.
  uint32_t FrameNumberOf(uint32_t frame) const;
  static uint64_t TimestampOf(uint32_t frame);
  // The source pixels of frame f (cut to the frame's bits), line by line.
  std::vector<uint16_t> Pixels(uint32_t frame) const;
  // The payload of frame f as the host must see it once descrambled.
  std::vector<uint8_t> PlainPayload(uint32_t frame) const;

  // Sends `count` transfers of this stream on `source` as the host takes
  // them; with `taken` (the last frame the test took, -1 before the first)
  // the camera stays at most `lead` frames ahead of it (plus the two the
  // transfer ring holds).
  void StreamOn(LegacyFrameSource& source, uint64_t count,
                const std::atomic<int64_t>* taken = nullptr, int64_t lead = 0);

 private:
  void BuildFrame(uint32_t frame) override;

  const uint32_t packet_;
  const uint32_t packets_per_transfer_;
  const ZaStreamFrame frame_;
  const Source source_;
  uint16_t table_[512];
  std::map<uint32_t, uint16_t> magics_;
  std::map<uint32_t, uint16_t> versions_;
  std::set<uint32_t> broken_;
  std::map<uint32_t, uint32_t> cuts_;
  std::map<uint32_t, uint32_t> jumps_;
  std::map<uint32_t, uint8_t> sets_;
};

class ZaBusPattern {
 public:
  ZaBusPattern(uint32_t packet, uint32_t packets_per_transfer);

  uint32_t transfer_bytes() const { return packet_ * packets_per_transfer_; }
  // The directions of the transfers in turn (true up), repeated; default up.
  void SetDirections(std::vector<bool> up);
  // The first value of the down direction (the up direction starts at 0).
  void SetDownStart(uint16_t value);
  // Transfers before `transfer` carry zeros; the pattern starts there.
  void SetPatternStart(uint32_t transfer);
  // `count` values of pattern transfer `transfer` (counted from the pattern
  // start) skip a step.
  void InjectErrors(uint32_t transfer, uint32_t count);

  std::vector<uint8_t> NextTransfer(uint32_t size);
  LegacyFrameSource::PacketFormatter Formatter();

 private:
  const uint32_t packet_;
  const uint32_t packets_per_transfer_;
  uint16_t table_[512];
  mutable std::mutex lock_;
  std::vector<bool> directions_{true};
  uint32_t start_ = 0;
  std::map<uint32_t, uint32_t> errors_;
  uint16_t counter_[2] = {0, 0};
  uint16_t value_[2] = {0, 0};
  uint32_t index_ = 0;
};

}  // namespace fakehw
