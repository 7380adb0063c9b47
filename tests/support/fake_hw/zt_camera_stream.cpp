// The zt camera's packet stream (see the header).
#include "tests/support/fake_hw/zt_camera_stream.h"

#include <algorithm>
#include <cstring>

#include "tests/support/fake_hw/zf_packets.h"

namespace fakehw {

ZtCameraStream::ZtCameraStream(const ZtStreamMode& mode, Source source)
    : mode_(mode), source_(std::move(source)) {}

// Must agree with the size ZfPackPixels returns for code 12: 16 pixels take 24 bytes and a partial
// group counts whole, so 100 pixels make 7 groups and 168 bytes.
uint32_t ZtCameraStream::packets_per_field() const {
  const uint64_t pixels = uint64_t{mode_.htotal} * mode_.lines_per_field;
  return ZfPacketCount(static_cast<size_t>((pixels + 15) / 16 * 24), kPayload);
}

void ZtCameraStream::SetParity(uint8_t parity) {
  std::lock_guard<std::mutex> guard(lock_);
  // Read when a field is packed, so packets already in the queue keep the earlier parity.
  parity_ = parity & 1;
}

// Like the extra and repeat requests, this works only if made before the field is packed;
// QueueField consults the sets once per field.
void ZtCameraStream::DropPacket(int32_t field, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  drops_.insert({field, index});
}

void ZtCameraStream::AddPacketAfterField(int32_t field, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  extras_.insert({field, index});
}

void ZtCameraStream::RepeatFirstPacket(int32_t field, uint32_t after) {
  std::lock_guard<std::mutex> guard(lock_);
  repeats_.insert({field, after});
}

int32_t ZtCameraStream::next_field() const {
  std::lock_guard<std::mutex> guard(lock_);
  // A field that is partly sent still counts as the next one.
  return queue_.empty() ? next_to_build_ : queue_.front().field;
}

int32_t ZtCameraStream::fields_sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fields_sent_;
}

uint16_t ZtCameraStream::LineValue(int32_t field, uint32_t line, uint32_t i) const {
  const uint32_t fields = std::max<uint32_t>(mode_.fields_per_frame, 1);
  const uint64_t frame = static_cast<uint64_t>(field) / fields;
  const uint32_t y = static_cast<uint32_t>(field) % fields + line * fields;
  const uint32_t half = mode_.htotal / 2;
  const uint32_t column = i < half ? 2 * i : 2 * (i - half) + 1;
  // Called with lock_ held during packing, so the source must not call this stream's locking
  // methods.
  return source_(column, y, frame);
}

std::vector<uint8_t> ZtCameraStream::MakePacket(int32_t field, uint32_t index,
                                                const std::vector<uint8_t>& packed) const {
  std::vector<uint8_t> packet(kPacketSize, 0);
  for (int b = 0; b < 4; ++b) packet[b] = static_cast<uint8_t>(index >> (8 * b));
  // The header holds 16 bits of the field number, so field 65537 is sent as 1.
  packet[4] = static_cast<uint8_t>(field);
  packet[5] = static_cast<uint8_t>(field >> 8);
  packet[6] = static_cast<uint8_t>(parity_ << 7);
  const size_t from = size_t{index} * kPayload;
  // An index past the data leaves the payload zero, as for the extra packets, which pass an empty
  // `packed`.
  if (from < packed.size()) {
    const size_t n = std::min<size_t>(kPayload, packed.size() - from);
    std::memcpy(packet.data() + kHeaderSize, packed.data() + from, n);
  }
  return packet;
}

// Packs field `field` and queues its packets with the requested changes.
void ZtCameraStream::QueueField(int32_t field) {
  std::vector<uint16_t> pixels;
  pixels.reserve(size_t{mode_.htotal} * mode_.lines_per_field);
  for (uint32_t line = 0; line < mode_.lines_per_field; ++line) {
    for (uint32_t i = 0; i < mode_.htotal; ++i) pixels.push_back(LineValue(field, line, i));
  }
  const std::vector<uint8_t> packed = ZfPackPixels(12, pixels);
  const uint32_t count = packets_per_field();
  std::vector<Packet> packets;
  for (uint32_t index = 0; index < count; ++index) {
    if (drops_.count({field, index}) == 0) {
      packets.push_back({field, false, MakePacket(field, index, packed)});
    }
    // Independent of the drop test: the repeat is sent even when packet `index` itself was
    // dropped.
    if (repeats_.count({field, index}) != 0) {
      packets.push_back({field, false, MakePacket(field, 0, packed)});
    }
  }
  const auto [first, end] = extras_.equal_range(field);
  for (auto it = first; it != end; ++it) {
    packets.push_back({field, false, MakePacket(field, it->second, {})});
  }
  // back() needs at least one packet; a field left with none queues nothing.
  if (packets.empty()) return;
  // Marked after drops and extras, so the flag sits on whichever packet really goes out last.
  packets.back().last = true;
  for (Packet& packet : packets) queue_.push_back(std::move(packet));
}

// Only whole packets are sent, and bytes left over at the end stay zero. One transfer can hold the
// end of a field and the start of the next.
std::vector<uint8_t> ZtCameraStream::NextTransfer(uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> bytes(size, 0);
  const uint32_t fit = size / kPacketSize;
  for (uint32_t p = 0; p < fit; ++p) {
    // A field whose packets were all dropped gives none: the next one is
    // built.
    for (int tries = 0; queue_.empty() && tries < 1000; ++tries) QueueField(next_to_build_++);
    // Reached when 1000 fields in a row gave no packet; the rest of the transfer stays zero.
    if (queue_.empty()) break;
    const Packet& packet = queue_.front();
    std::memcpy(bytes.data() + size_t{p} * kPacketSize, packet.bytes.data(), kPacketSize);
    // `packet` refers to the queue's front, so it must be read before the pop.
    if (packet.last) fields_sent_ = packet.field + 1;
    queue_.pop_front();
  }
  return bytes;
}

LegacyFrameSource::PacketFormatter ZtCameraStream::Formatter() {
  // The lambda keeps a bare `this`, so the stream must outlive the formatter.
  return [this](const LegacyFrameSource::Frame& frame) { return NextTransfer(frame.size); };
}

}  // namespace fakehw
