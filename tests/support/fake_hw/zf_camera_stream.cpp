// The zf camera's packet stream (see the header).
#include "tests/support/fake_hw/zf_camera_stream.h"

#include <algorithm>
#include <cstring>

#include "tests/support/fake_hw/zf_packets.h"

namespace fakehw {

// A chunk of at least 17 bytes leaves one payload byte or more after the 16 that payload()
// subtracts, so the subtraction cannot wrap.
ZfCameraStream::ZfCameraStream(uint32_t chunk, uint32_t packets_per_transfer,
                               const ZfStreamMode& mode, Source source)
    : chunk_(chunk > 16 ? chunk : 17),
      packets_per_transfer_(packets_per_transfer),
      mode_(mode),
      source_(std::move(source)) {}

// The field is packed as one run of pixels, not line by line, so only its end is rounded up to 16:
// 3 lines of 100 pixels make 19 groups, or 456 bytes at code 12.
uint32_t ZfCameraStream::packets_per_field() const {
  const uint64_t pixels = uint64_t{mode_.htotal} * mode_.lines_per_field;
  const uint64_t groups = (pixels + 15) / 16;
  return ZfPacketCount(static_cast<size_t>(groups * 2 * mode_.code), payload());
}

void ZfCameraStream::SetTimeWord(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  time_word_ = word;
}

void ZfCameraStream::DropPacket(int32_t field, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  drops_.insert({field, index});
}

void ZfCameraStream::RepeatPacket(int32_t field, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  repeats_.insert({field, index});
}

void ZfCameraStream::ChangeRingSlot(int32_t field, uint8_t slot) {
  std::lock_guard<std::mutex> guard(lock_);
  slot_changes_.push_back({field, slot});
}

void ZfCameraStream::SetFieldNumbers(std::function<int32_t(int32_t field)> number_of) {
  std::lock_guard<std::mutex> guard(lock_);
  number_of_ = std::move(number_of);
}

int32_t ZfCameraStream::next_field() const {
  std::lock_guard<std::mutex> guard(lock_);
  return field_;
}

uint16_t ZfCameraStream::FieldPixel(int32_t field, uint32_t line, uint32_t x) const {
  const uint32_t fields = std::max<uint32_t>(mode_.fields_per_frame, 1);
  const uint64_t frame = static_cast<uint64_t>(field) / fields;
  const uint32_t y = static_cast<uint32_t>(field) % fields + line * fields;
  return source_(x, y, frame);
}

uint8_t ZfCameraStream::SlotOf(int32_t field) const {
  uint8_t slot = mode_.ring_slot;
  int32_t from = -1;
  for (const auto& [start, value] : slot_changes_) {
    // The change with the highest start at or before the field wins, in whatever order the changes
    // were added; for equal starts the later call wins.
    if (field >= start && start >= from) {
      from = start;
      slot = value;
    }
  }
  return slot;
}

void ZfCameraStream::PackField(int32_t field) {
  // One packed field is kept, so the source runs once for all the packets of a field. The initial
  // -1 matches no streamed field, as field_ starts at 0.
  if (packed_field_ == field) return;
  std::vector<uint16_t> pixels;
  pixels.reserve(size_t{mode_.htotal} * mode_.lines_per_field);
  for (uint32_t line = 0; line < mode_.lines_per_field; ++line) {
    for (uint32_t x = 0; x < mode_.htotal; ++x) pixels.push_back(FieldPixel(field, line, x));
  }
  packed_ = ZfPackPixels(mode_.code, pixels);
  packed_field_ = field;
}

// The next packet of the stream, with drops left out and repeats sent twice.
std::vector<uint8_t> ZfCameraStream::NextPacket() {
  // Runs under the lock NextTransfer takes, and so do the pixel source and number_of_: neither may
  // call a member that locks, such as next_field().
  const uint32_t per_field = packets_per_field();
  for (;;) {
    if (per_field == 0) return {};
    // Reached when a field's last packet was dropped: the drop branch moves index_ on without
    // starting the next field.
    if (index_ >= per_field) {
      ++field_;
      index_ = 0;
    }
    const std::pair<int32_t, uint32_t> at{field_, index_};
    // A drop is tested before a repeat and so wins over it. The following packet takes the freed
    // place in the transfer.
    if (drops_.count(at) != 0) {
      ++index_;
      continue;
    }
    PackField(field_);
    ZfPacketFields fields;
    fields.index = index_;
    fields.time_word = time_word_;
    fields.code = mode_.code;
    fields.ring_slot = SlotOf(field_);
    fields.field_number = number_of_ ? number_of_(field_) : field_;
    std::vector<uint8_t> packet = ZfMakePacket(fields, packed_, payload());
    // The first pass leaves index_ where it is, the second clears the flag and moves on, so the
    // packet goes out exactly twice, even across two transfers.
    if (repeats_.count(at) != 0 && !repeat_pending_) {
      repeat_pending_ = true;  // the same packet once more next time
    } else {
      repeat_pending_ = false;
      // After a field's last packet the stream stands at the next field.
      if (++index_ >= per_field) {
        ++field_;
        index_ = 0;
      }
    }
    return packet;
  }
}

std::vector<uint8_t> ZfCameraStream::NextTransfer(uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> bytes(size, 0);
  // A short transfer loses nothing: with 300-byte chunks, 1000 bytes take 3 packets and 100 zeros,
  // and the next transfer goes on with the fourth.
  const uint32_t fit = std::min(packets_per_transfer_, size / chunk_);
  for (uint32_t p = 0; p < fit; ++p) {
    const std::vector<uint8_t> packet = NextPacket();
    std::memcpy(bytes.data() + size_t{p} * chunk_, packet.data(),
                std::min<size_t>(packet.size(), chunk_));
  }
  return bytes;
}

LegacyFrameSource::PacketFormatter ZfCameraStream::Formatter() {
  // Only the size is used; the content comes from the stream's own position, so each call consumes
  // packets.
  return [this](const LegacyFrameSource::Frame& frame) { return NextTransfer(frame.size); };
}

}  // namespace fakehw
