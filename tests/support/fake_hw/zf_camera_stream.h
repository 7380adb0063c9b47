// The zf camera's packet stream for the kit's legacy cameras: a packet
// formatter for LegacyFrameSource (SetPacketFormatter) that turns each
// transfer into consecutive zf packets (zf_packets.h) of consecutive fields.
//
// Field f (numbered from 0) is field f mod F of frame f / F (F fields a
// frame) and holds the source lines f mod F, f mod F + F, f mod F + 2F, ...
// of that frame, each "Htotal" pixels of value(x, y, frame), packed with the
// mode's pixel code and cut into packets of (chunk - 16) payload bytes. The
// packets of the fields run on without a gap from one transfer into the next;
// a transfer holds `packets_per_transfer` of them.
//
// On request the stream leaves out a packet (a drop), sends one twice in a
// row (a repeat), or from a given field on gives its packets another ring
// slot. Every member may be called from any thread: the frame source calls
// the formatter on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/legacy_frame_source.h"

namespace fakehw {

struct ZfStreamMode {
  uint32_t htotal = 0;           // pixels a line
  uint32_t lines_per_field = 0;  // lines a field
  uint32_t fields_per_frame = 1;
  uint8_t code = 12;             // pixel code: 8, 10, 12 or 14
  uint8_t ring_slot = 0;
};

class ZfCameraStream {
 public:
  using Source = std::function<uint16_t(uint32_t x, uint32_t y, uint64_t frame)>;

  ZfCameraStream(uint32_t chunk, uint32_t packets_per_transfer, const ZfStreamMode& mode,
                 Source source);

  uint32_t chunk() const { return chunk_; }
  uint32_t payload() const { return chunk_ - 16; }
  uint32_t packets_per_transfer() const { return packets_per_transfer_; }
  // The bytes of a whole transfer: start the frame source with this size.
  uint32_t transfer_bytes() const { return chunk_ * packets_per_transfer_; }
  // Packets a field takes.
  uint32_t packets_per_field() const;

  // The camera time word every packet carries from now on.
  void SetTimeWord(uint32_t word);
  // Leaves out packet `index` of field `field`.
  void DropPacket(int32_t field, uint32_t index);
  // Sends packet `index` of field `field` twice in a row.
  void RepeatPacket(int32_t field, uint32_t index);
  // From field `field` on the packets carry ring slot `slot`.
  void ChangeRingSlot(int32_t field, uint8_t slot);
  // The field number the packets of each field carry (by default the
  // field's place in the stream; the pixels stay those of that place).
  void SetFieldNumbers(std::function<int32_t(int32_t field)> number_of);

  // The next transfer's bytes (`size` bytes: the packets that fit, zeros
  // after them).
  std::vector<uint8_t> NextTransfer(uint32_t size);
  // The formatter for LegacyFrameSource::SetPacketFormatter (the stream must
  // outlive the source's use of it).
  LegacyFrameSource::PacketFormatter Formatter();

  // The field the next packet belongs to.
  int32_t next_field() const;

  // The source pixel of field `field`, line `line` of the field, column x.
  uint16_t FieldPixel(int32_t field, uint32_t line, uint32_t x) const;

 private:
  void PackField(int32_t field);
  uint8_t SlotOf(int32_t field) const;
  std::vector<uint8_t> NextPacket();

  const uint32_t chunk_;
  const uint32_t packets_per_transfer_;
  const ZfStreamMode mode_;
  const Source source_;
  mutable std::mutex lock_;
  uint32_t time_word_ = 0;
  std::set<std::pair<int32_t, uint32_t>> drops_;
  std::set<std::pair<int32_t, uint32_t>> repeats_;
  std::vector<std::pair<int32_t, uint8_t>> slot_changes_;
  std::function<int32_t(int32_t)> number_of_;
  int32_t field_ = 0;
  uint32_t index_ = 0;
  bool repeat_pending_ = false;
  int32_t packed_field_ = -1;
  std::vector<uint8_t> packed_;
};

}  // namespace fakehw
