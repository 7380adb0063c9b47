// The ze camera's stream (see the header).
#include "tests/support/fake_hw/ze_camera_stream.h"

#include <algorithm>
#include <cstring>

#include "tests/support/fake_hw/zf_packets.h"

namespace fakehw {

namespace {

constexpr uint32_t kTrailerBytes = 4;
constexpr size_t kBlockIdAt = 8;
constexpr size_t kTimestampAt = 20;

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The result type comes from the fallback, so callers pass one of the exact width they want to
// shift or store.
template <typename Map, typename Value>
Value Find(const Map& map, uint32_t frame, Value fallback) {
  const auto it = map.find(frame);
  return it != map.end() ? it->second : fallback;
}

}  // namespace

// The minimum of 32 bytes keeps the whole leader inside one transfer: its last field, the
// timestamp, ends at byte 28.
ZeCameraStream::ZeCameraStream(uint32_t transfer_bytes, const ZeStreamFrame& frame,
                               Source source)
    : transfer_(std::max<uint32_t>(transfer_bytes, 32)),
      frame_(frame),
      source_(std::move(source)) {}

// At 10 and 12 bits a started group of 16 pixels counts in full: 17 pixels at 12 bits take 2
// groups of 24 bytes, 48 in all. At 14 bits the size is not rounded to groups: 17 pixels give 29
// bytes.
uint32_t ZeCameraStream::payload_bytes() const {
  const uint64_t pixels = uint64_t{frame_.width} * frame_.height;
  if (frame_.packed && (frame_.bits == 10 || frame_.bits == 12)) {
    return static_cast<uint32_t>((pixels + 15) / 16 * 2 * frame_.bits);
  }
  if (frame_.packed && frame_.bits == 14) return static_cast<uint32_t>(pixels * 7 / 4);
  return static_cast<uint32_t>(pixels * 2);
}

// The leader has a transfer to itself; payload and trailer share the rest, rounded up. With
// 1024-byte transfers a 2048-byte payload takes 4, as the trailer spills into one more.
uint32_t ZeCameraStream::transfers_per_frame() const {
  return 1 + (payload_bytes() + kTrailerBytes + transfer_ - 1) / transfer_;
}

void ZeCameraStream::SetBlockCount(uint32_t frame, uint64_t count) {
  SetForFrame(counts_, frame, count);
}

void ZeCameraStream::SetFlags(uint32_t frame, uint8_t flags) {
  SetForFrame(flags_, frame, flags);
}

void ZeCameraStream::SetTrailer(uint32_t frame, uint32_t word) {
  SetForFrame(trailers_, frame, word);
}

void ZeCameraStream::CutFrame(uint32_t frame, uint32_t payload) {
  SetForFrame(cuts_, frame, payload);
}

uint64_t ZeCameraStream::BlockCountLocked(uint32_t frame) const {
  // The last setting at or before the frame; the counts run on from it.
  uint64_t count = uint64_t{frame} + 1;
  // The map runs in ascending frame order, so the last match is the nearest setting. With 100 set
  // at frame 5, frame 4 carries 5 and frame 7 carries 102.
  for (const auto& [from, value] : counts_) {
    if (from <= frame) count = value + (frame - from);
  }
  // The mask keeps a large count out of the flag and mode bits that BuildFrame ORs in above it.
  return count & ((uint64_t{1} << 48) - 1);
}

uint64_t ZeCameraStream::TimestampLocked(uint32_t frame) const {
  // Nanoseconds past 32 bits, a frame every 33.3 ms.
  return uint64_t{5000000123} + uint64_t{frame} * 33333777;
}

// The mutex is not recursive, so code that already holds lock_ must call the Locked variant
// instead.
uint64_t ZeCameraStream::BlockCountOf(uint32_t frame) const {
  std::lock_guard<std::mutex> guard(lock_);
  return BlockCountLocked(frame);
}

uint64_t ZeCameraStream::TimestampOf(uint32_t frame) const {
  std::lock_guard<std::mutex> guard(lock_);
  return TimestampLocked(frame);
}

std::vector<uint16_t> ZeCameraStream::Pixels(uint32_t frame) const {
  // Only packed frames are cut to their depth; unpacked ones keep all 16 bits of the source value,
  // whatever `bits` says.
  const uint32_t bits = frame_.packed ? frame_.bits : 16;
  const uint32_t mask = bits >= 16 ? 0xFFFF : (1u << bits) - 1;
  std::vector<uint16_t> pixels;
  pixels.reserve(size_t{frame_.width} * frame_.height);
  for (uint32_t y = 0; y < frame_.height; ++y) {
    for (uint32_t x = 0; x < frame_.width; ++x) {
      pixels.push_back(static_cast<uint16_t>(source_(x, y, frame) & mask));
    }
  }
  return pixels;
}

std::vector<uint8_t> ZeCameraStream::Payload(uint32_t frame) const {
  const std::vector<uint16_t> pixels = Pixels(frame);
  std::vector<uint8_t> payload;
  if (frame_.packed && frame_.bits >= 10 && frame_.bits <= 14) {
    payload = ZfPackPixels(frame_.bits, pixels);
  } else {
    payload.resize(pixels.size() * 2);
    for (size_t i = 0; i < pixels.size(); ++i) Put<uint16_t>(payload, 2 * i, pixels[i]);
  }
  // Brings the packed bytes to exactly payload_bytes(), the size the transfer count is worked out
  // from.
  payload.resize(payload_bytes(), 0);
  return payload;
}

uint32_t ZeCameraStream::TransfersOfLocked(uint32_t frame) const {
  const auto cut = cuts_.find(frame);
  if (cut == cuts_.end()) return transfers_per_frame();
  const uint32_t payload = std::min(cut->second, payload_bytes());
  // A cut frame has no trailer, so none is counted: a cut to 0 bytes leaves the leader transfer
  // alone.
  return 1 + (payload + transfer_ - 1) / transfer_;
}

uint64_t ZeCameraStream::TransfersOf(uint32_t frames) const {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t transfers = 0;
  for (uint32_t f = 0; f < frames; ++f) transfers += TransfersOfLocked(f);
  return transfers;
}

// Reads the settings without locking, so lock_ must be held on entry. The buffer is zeroed at its
// full size first, which supplies the padding after the leader fields and after the trailer.
void ZeCameraStream::BuildFrame(uint32_t frame) {
  const std::vector<uint8_t> payload = Payload(frame);
  const auto cut = cuts_.find(frame);
  const uint32_t sent = cut != cuts_.end() ? std::min<uint32_t>(cut->second, payload.size())
                                           : static_cast<uint32_t>(payload.size());
  bytes_.assign(size_t{TransfersOfLocked(frame)} * transfer_, 0);
  // Count 5, flags 2 and mode 1 give 0x0102000000000005; written low byte first, the mode lands in
  // byte 15.
  const uint64_t id = BlockCountLocked(frame) |
                      uint64_t{Find(flags_, frame, uint8_t{0})} << 48 |
                      uint64_t{frame_.mode} << 56;
  Put<uint32_t>(bytes_, 0, kLeader);
  Put<uint64_t>(bytes_, kBlockIdAt, id);
  Put<uint64_t>(bytes_, kTimestampAt, TimestampLocked(frame));
  std::memcpy(bytes_.data() + transfer_, payload.data(), sent);
  if (cut == cuts_.end()) {
    Put<uint32_t>(bytes_, transfer_ + sent, Find(trailers_, frame, kTrailer));
  }
}

void ZeCameraStream::StreamOn(LegacyFrameSource& source, uint32_t frames,
                              const std::atomic<int64_t>* taken, int64_t lead) {
  source.SetPacketFormatter(Formatter());
  if (taken != nullptr) {
    // The gate keeps the `taken` pointer, not its value, so the counter must live as long as the
    // source may call the gate. With `taken` at -1 and a lead of 1, the condition holds while
    // frames_sent() is 0 and fails at 1.
    source.SetGate([this, taken, lead] {
      return static_cast<int64_t>(frames_sent()) <= taken->load() + lead;
    });
  }
  // The transfer total is fixed here from the cuts known now, so cuts have to be set before this
  // call to be counted.
  source.Start(transfer_, 0, TransfersOf(frames));
}

}  // namespace fakehw
