// The za camera's streams (see the header).
#include "tests/support/fake_hw/za_camera_stream.h"

#include <algorithm>
#include <cstring>

#include "legacy/zaFamily.h"
#include "tests/support/fake_hw/zf_packets.h"

namespace fakehw {

namespace {

constexpr uint32_t kHeader = 16;
constexpr uint32_t kMarker = 2;
constexpr uint16_t kZkStreamEndMarker = 0xFFF0;

void PutWord(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void PutLong(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// XORs the words of bytes [from, to) with the sequence from its first word.
void Scramble(std::vector<uint8_t>& bytes, size_t from, size_t to, const uint16_t* table) {
  // The table index restarts at 0 on each call and wraps after 512 words. An odd last byte stays
  // plain: with from 16 and to 21, byte 20 is unchanged.
  for (size_t k = 0; from + 2 * k + 1 < to; ++k) {
    const size_t at = from + 2 * k;
    const uint16_t word = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    PutWord(bytes, at, static_cast<uint16_t>(word ^ table[k % 512]));
  }
}

}  // namespace

// Raises the packet to at least 18 bytes, so that the header and one payload word fit in the first
// packet, and takes 0 packets per transfer as 1.
ZaCameraStream::ZaCameraStream(uint32_t packet, uint32_t packets_per_transfer,
                               const ZaStreamFrame& frame, Source source)
    : packet_(packet > kHeader + 2 ? packet : kHeader + 2),
      packets_per_transfer_(packets_per_transfer > 0 ? packets_per_transfer : 1),
      frame_(frame),
      source_(std::move(source)) {
  zaBuildScramblerSequence(kZaScramblerSeed, table_);
}

uint32_t ZaCameraStream::payload_bytes() const {
  const uint64_t pixels = uint64_t{frame_.width} * frame_.height;
  if (frame_.zk) {
    if (frame_.bits == 8) return static_cast<uint32_t>(pixels);
    if (!frame_.packed) return static_cast<uint32_t>(pixels * 2);
    // Sixteen pixels fill 2 * bits bytes and a partial group counts as whole: 17 pixels at 10 bits
    // take 2 * 2 * 10 = 40 bytes.
    return static_cast<uint32_t>((pixels + 15) / 16 * 2 * frame_.bits);
  }
  switch (frame_.bits) {
    case 8:
      return static_cast<uint32_t>(pixels + 2);
    case 10:
      return static_cast<uint32_t>((pixels + 15) / 16 * 20);
    case 12:
      return static_cast<uint32_t>((pixels + 15) / 16 * 24);
    default:
      return static_cast<uint32_t>(pixels * 2);
  }
}

uint32_t ZaCameraStream::transfers_per_frame() const {
  const uint64_t bytes = uint64_t{kHeader} + payload_bytes() + kMarker;
  return static_cast<uint32_t>((bytes + transfer_bytes() - 1) / transfer_bytes());
}

void ZaCameraStream::SetMagic(uint32_t frame, uint16_t magic) {
  SetForFrame(magics_, frame, magic);
}

void ZaCameraStream::SetVersion(uint32_t frame, uint16_t version) {
  SetForFrame(versions_, frame, version);
}

void ZaCameraStream::BreakMarker(uint32_t frame) {
  std::lock_guard<std::mutex> guard(lock_);
  broken_.insert(frame);
}

void ZaCameraStream::CutFrame(uint32_t frame, uint32_t payload) {
  SetForFrame(cuts_, frame, payload);
}

void ZaCameraStream::JumpFrameNumbers(uint32_t frame, uint32_t jump) {
  SetForFrame(jumps_, frame, jump);
}

void ZaCameraStream::ChangeTimingSet(uint32_t frame, uint8_t timing_set) {
  SetForFrame(sets_, frame, timing_set);
}

uint32_t ZaCameraStream::FrameNumberOf(uint32_t frame) const {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t number = frame;
  // Jumps add up and last: with 5 from frame 3 and 2 from frame 10, frame 2 keeps 2, frame 4
  // becomes 9 and frame 12 becomes 19.
  for (const auto& [from, jump] : jumps_) {
    if (frame >= from) number += jump;
  }
  return number;
}

uint64_t ZaCameraStream::TimestampOf(uint32_t frame) {
  // Runs past 32 bits after a few frames, so that bits 32 to 47 are used.
  return 0xFFFF0000ull + uint64_t{frame} * 0x10001ull * 1000;
}

std::vector<uint16_t> ZaCameraStream::Pixels(uint32_t frame) const {
  // A depth outside 8 to 16 counts as 16, which keeps the shift below in range; 10 bits give the
  // mask 0x3FF.
  const uint32_t bits = frame_.bits >= 8 && frame_.bits <= 16 ? frame_.bits : 16;
  const uint32_t mask = (1u << bits) - 1;
  std::vector<uint16_t> pixels;
  pixels.reserve(size_t{frame_.width} * frame_.height);
  for (uint32_t y = 0; y < frame_.height; ++y) {
    for (uint32_t x = 0; x < frame_.width; ++x) {
      pixels.push_back(static_cast<uint16_t>(source_(x, y, frame) & mask));
    }
  }
  return pixels;
}

std::vector<uint8_t> ZaCameraStream::PlainPayload(uint32_t frame) const {
  const std::vector<uint16_t> pixels = Pixels(frame);
  std::vector<uint8_t> payload;
  if (frame_.bits == 8) {
    payload.reserve(pixels.size() + 2);
    for (uint16_t p : pixels) payload.push_back(static_cast<uint8_t>(p));
  } else if (frame_.zk ? frame_.packed && frame_.bits >= 10 && frame_.bits <= 14
                       : frame_.bits == 10 || frame_.bits == 12) {
    // Packed zk frames take this path at 10 to 14 bits, the others only at 10 and 12.
    payload = ZfPackPixels(frame_.bits, pixels);
  } else {
    payload.resize(pixels.size() * 2);
    for (size_t i = 0; i < pixels.size(); ++i) PutWord(payload, 2 * i, pixels[i]);
  }
  // payload_bytes decides the final length: this adds the two zero bytes that end an 8-bit frame
  // outside zk, and zeros for any other shortfall.
  payload.resize(payload_bytes(), 0);
  return payload;
}

void ZaCameraStream::BuildFrame(uint32_t frame) {
  uint16_t magic = kZaMagicFrame;  // the zk line's plain magic too
  if (auto it = magics_.find(frame); it != magics_.end()) magic = it->second;
  uint8_t timing_set = frame_.timing_set;
  uint32_t from = 0;
  // The latest start at or before this frame wins, in whatever order the changes are visited: with
  // set 1 from frame 5 and set 2 from frame 9, frame 7 has set 1.
  for (const auto& [start, set] : sets_) {
    if (frame >= start && start >= from) {
      from = start;
      timing_set = set;
    }
  }
  uint32_t number = frame;
  // Must give the same number as FrameNumberOf, or that method would no longer tell what the
  // header holds.
  for (const auto& [start, jump] : jumps_) {
    if (frame >= start) number += jump;
  }
  const std::vector<uint8_t> plain = PlainPayload(frame);
  uint32_t payload = static_cast<uint32_t>(plain.size());
  const auto cut = cuts_.find(frame);
  if (cut != cuts_.end()) payload = std::min(payload, cut->second);
  // A cut frame has no end marker, even when the cut is longer than the payload and so removes
  // nothing. It takes only the transfers it needs, zero-filled after the payload.
  const uint64_t used = uint64_t{kHeader} + payload + (cut != cuts_.end() ? 0 : kMarker);
  const uint64_t transfers = (used + transfer_bytes() - 1) / transfer_bytes();
  bytes_.assign(static_cast<size_t>(transfers * transfer_bytes()), 0);

  const uint64_t stamp = TimestampOf(frame);
  if (frame_.zk) {
    uint16_t version = frame_.version;
    if (auto it = versions_.find(frame); it != versions_.end()) version = it->second;
    PutWord(bytes_, 0, version);
    bytes_[2] = static_cast<uint8_t>(frame_.nibble & 0x0F);
    bytes_[3] = static_cast<uint8_t>(stamp >> 32);                // time, bits 32-39
  } else {
    PutWord(bytes_, 0, 0);                                        // version
    PutWord(bytes_, 2, static_cast<uint16_t>(stamp >> 32));       // time, bits 32-47
  }
  PutLong(bytes_, 4, static_cast<uint32_t>(stamp));               // time, bits 0-31
  // One header bit has two meanings: packed pixels for zk, a scrambled payload otherwise.
  const bool format_bit = frame_.zk ? frame_.packed : frame_.scrambled;
  bytes_[8] = static_cast<uint8_t>(frame_.bits | (format_bit ? kZaFormatPacked : 0));
  bytes_[9] = timing_set;
  PutWord(bytes_, 10, magic);
  PutLong(bytes_, 12, number);
  std::memcpy(bytes_.data() + kHeader, plain.data(), payload);
  if (frame_.scrambled && !frame_.zk) {
    // Per USB packet: the first packet's payload, then P-byte segments.
    const size_t end = kHeader + payload;
    size_t from_byte = kHeader;
    // The header counts towards the first packet: with packets of 1024 bytes the first segment is
    // bytes 16 to 1023, 504 words, and a full later one has 512. The table restarts for each, so a
    // packet can be unscrambled alone.
    size_t to_byte = std::min<size_t>(packet_ & ~1u, end);
    while (from_byte < end) {
      Scramble(bytes_, from_byte, to_byte, table_);
      from_byte = to_byte;
      to_byte = std::min<size_t>(from_byte + packet_, end);
    }
  }
  // Written after the scrambling, so that the marker goes out plain, right behind the payload.
  if (cut == cuts_.end()) {
    const uint16_t good = frame_.zk ? kZkStreamEndMarker : kZaEndMarker;
    const uint16_t marker = broken_.count(frame) != 0 ? 0x0F0F : good;
    PutWord(bytes_, kHeader + payload, marker);
  }
}

void ZaCameraStream::StreamOn(LegacyFrameSource& source, uint64_t count,
                              const std::atomic<int64_t>* taken, int64_t lead) {
  source.SetPacketFormatter(Formatter());
  if (taken != nullptr) {
    // Lets the next frame go while fewer than taken + 2 + lead are sent: with both 0, two frames
    // go out and the third waits. The gate holds bare pointers, so this stream and the counter
    // must outlive its use.
    source.SetGate([this, taken, lead] {
      return static_cast<int64_t>(frames_sent()) < taken->load() + 2 + lead;
    });
  }
  source.Start(transfer_bytes(), 0, count);
}

ZaBusPattern::ZaBusPattern(uint32_t packet, uint32_t packets_per_transfer)
    : packet_(packet), packets_per_transfer_(packets_per_transfer) {
  zaBuildScramblerSequence(kZaScramblerSeed, table_);
}

void ZaBusPattern::SetDirections(std::vector<bool> up) {
  std::lock_guard<std::mutex> guard(lock_);
  directions_ = up.empty() ? std::vector<bool>{true} : std::move(up);
}

void ZaBusPattern::SetDownStart(uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  value_[1] = value;
}

void ZaBusPattern::SetPatternStart(uint32_t transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  start_ = transfer;
}

void ZaBusPattern::InjectErrors(uint32_t transfer, uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts for the same transfer add up. The key counts from the pattern's start: with start 3,
  // transfer 2 is the sixth one sent.
  errors_[transfer] += count;
}

std::vector<uint8_t> ZaBusPattern::NextTransfer(uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(size, 0);
  const uint32_t index = index_++;
  if (index < start_) return out;
  const uint32_t pattern_index = index - start_;
  // The list repeats: up, down gives up on pattern transfers 0 and 2. Each direction has its own
  // packet counter and value, which carry on where its last transfer stopped.
  const bool up = directions_[pattern_index % directions_.size()];
  const int d = up ? 0 : 1;
  uint32_t skips = 0;
  if (auto it = errors_.find(pattern_index); it != errors_.end()) skips = it->second;
  const uint32_t words = packet_ / 2;
  const uint32_t packets = std::min<uint32_t>(packets_per_transfer_, size / packet_);
  for (uint32_t p = 0; p < packets; ++p) {
    const size_t base = size_t{p} * packet_;
    // Word 0 is the packet counter, not scrambled; the values behind it are XORed with the table
    // from entry 0 again in each packet.
    PutWord(out, base, counter_[d]++);
    for (uint32_t k = 1; k < words; ++k) {
      // A skip leaves one value out (spread over the packets: word 3 of
      // each, so that the direction test of the first packet stays clean).
      if (skips > 0 && k == 3) {
        // Counting up from 10, words 1 and 2 hold 10 and 11, 12 is dropped and word 3 holds 13. A
        // packet takes at most one skip, so a transfer shows no more skips than it has packets.
        value_[d] = static_cast<uint16_t>(up ? value_[d] + 1 : value_[d] - 1);
        --skips;
      }
      PutWord(out, base + 2 * k, static_cast<uint16_t>(value_[d] ^ table_[(k - 1) % 512]));
      value_[d] = static_cast<uint16_t>(up ? value_[d] + 1 : value_[d] - 1);
    }
  }
  return out;
}

LegacyFrameSource::PacketFormatter ZaBusPattern::Formatter() {
  // The formatter holds a bare this, so the pattern must outlive the source's use of it.
  return [this](const LegacyFrameSource::Frame& frame) { return NextTransfer(frame.size); };
}

}  // namespace fakehw
