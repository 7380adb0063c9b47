// The zt camera's packet stream for the kit's legacy cameras: a packet
// formatter for LegacyFrameSource (SetPacketFormatter) that turns each
// transfer into consecutive zt packets of consecutive fields.
//
// A packet is 4640 bytes: a 32-byte header (bytes 0-3 the packet's index
// within its field, little-endian; bytes 4-5 the field number; byte 6 the
// flags, bit 7 the field parity; the rest 0) and 4608 payload bytes of
// 12-bit pixels packed in groups of 16 (ZfPackPixels).
//
// Field f (numbered from 0) is field f mod F of frame f / F (F fields a
// frame) and holds the source lines f mod F, f mod F + F, ... of that frame.
// A field line is "Htotal" values in the camera's order: the even columns
// in its first half, the odd ones in the second. A transfer holds as many
// whole packets as fit it; the packets run on from one transfer into the
// next.
//
// On request the stream leaves out a packet (a drop), sends after a field's
// last packet an extra packet with an index beyond the field, or sends the
// field's first packet once more after one of its packets. Every member may
// be called from any thread: the frame source calls the formatter on its own
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/legacy_frame_source.h"

namespace fakehw {

struct ZtStreamMode {
  uint32_t htotal = 0;           // values a line (even)
  uint32_t lines_per_field = 0;  // lines a field
  uint32_t fields_per_frame = 2;
};

class ZtCameraStream {
 public:
  static constexpr uint32_t kPacketSize = 4640;
  static constexpr uint32_t kHeaderSize = 32;
  static constexpr uint32_t kPayload = kPacketSize - kHeaderSize;

  using Source = std::function<uint16_t(uint32_t column, uint32_t line, uint64_t frame)>;

  ZtCameraStream(const ZtStreamMode& mode, Source source);

  // Packets a field takes.
  uint32_t packets_per_field() const;

  // The parity bit (0 or 1) the packets carry from the next field built on
  // (1 at first).
  void SetParity(uint8_t parity);
  // Leaves out packet `index` of field `field`.
  void DropPacket(int32_t field, uint32_t index);
  // After the last packet of field `field`, a packet of that field with
  // index `index` (payload zeros).
  void AddPacketAfterField(int32_t field, uint32_t index);
  // After packet `after` of field `field`, its packet 0 once more.
  void RepeatFirstPacket(int32_t field, uint32_t after);

  // The next transfer's bytes (`size` bytes: the whole packets that fit,
  // zeros after them).
  std::vector<uint8_t> NextTransfer(uint32_t size);
  // The formatter for LegacyFrameSource::SetPacketFormatter (the stream must
  // outlive the source's use of it).
  LegacyFrameSource::PacketFormatter Formatter();

  // The field the next packet belongs to, and the fields whose packets have
  // all gone out.
  int32_t next_field() const;
  int32_t fields_sent() const;

  // Value i of line `line` of field `field` as the camera sends it.
  uint16_t LineValue(int32_t field, uint32_t line, uint32_t i) const;

 private:
  struct Packet {
    int32_t field;
    bool last;  // the field's last packet
    std::vector<uint8_t> bytes;
  };
  void QueueField(int32_t field);
  std::vector<uint8_t> MakePacket(int32_t field, uint32_t index,
                                  const std::vector<uint8_t>& packed) const;

  const ZtStreamMode mode_;
  const Source source_;
  mutable std::mutex lock_;
  uint8_t parity_ = 1;
  std::set<std::pair<int32_t, uint32_t>> drops_;
  std::multimap<int32_t, uint32_t> extras_;
  std::set<std::pair<int32_t, uint32_t>> repeats_;
  std::deque<Packet> queue_;
  int32_t next_to_build_ = 0;
  int32_t fields_sent_ = 0;
};

}  // namespace fakehw
