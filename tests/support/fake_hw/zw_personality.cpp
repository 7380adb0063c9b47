/*
 * Serves the host's register requests from maps or from an attached board, and builds stream
 * frames out of the same registers. Request handlers fill the maps under one lock; StreamFrame
 * later reads them into a Frame, and SendFrame turns that into queued blocks on the bus. Attach
 * has to run before the host's requests are answered, while the board, the window and the power-up
 * header can be swapped at any time. The locks nest in the order frame memory, bus, registers, so
 * a register handler must not start a frame.
 */
#include "tests/support/fake_hw/zw_personality.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace fakehw {

namespace {

// Short data leaves the upper bytes zero and data past four bytes is ignored: the bytes 34 12 give
// 0x1234 on a little-endian host.
uint32_t Le32(const std::vector<uint8_t>& data) {
  uint32_t v = 0;
  std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
  return v;
}

// Answers exactly n bytes, low byte first: 0x12345678 with n = 2 gives 78 56, and bytes past the
// fourth stay zero.
std::vector<uint8_t> Bytes32(uint32_t v, size_t n) {
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < n && i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}



}  // namespace

void ZwPersonality::Attach(UsbCommandResponder* responder) {
  // The camera's firmware refuses a request it does not serve.
  responder->RefuseUnserved();
  responder->SetHandler(227, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.index > 127 || c.data.empty() || c.data.size() > 4) return UsbCommandResponder::Failed();
    const uint32_t value = Le32(c.data);
    if (board_ != nullptr) {
      // A refused write leaves before the log and the header words are touched, so both hold
      // accepted writes only.
      if (!board_->WriteReg(kBoardUnit, c.index, value)) return UsbCommandResponder::Failed();
      writes_.push_back({4, c.index, value});
      // The log keeps the 2 the host wrote, while the register itself now holds the answer for the
      // next read.
      if (c.index == 63 && value == 2) board_->Set(kBoardUnit, 63, stream_info_);
    } else {
      regs_[4][c.index] = value;
      writes_.push_back({4, c.index, value});
      if (c.index == 63 && value == 2) regs_[4][63] = stream_info_;
    }
    // Common to both branches, so header words are tracked with or without a board. The word
    // number is whatever the address register holds now, cut to ten bits: 0x407 sets word 7.
    if (c.index == kFpgaHeaderData) {
      header_words_[FpgaLocked(kFpgaHeaderAddress) & kHeaderWordMask] = value;
    }
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(231, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.index > 127 || c.data_length > 4) return UsbCommandResponder::Failed();
    if (board_ != nullptr) {
      uint32_t value = 0;
      if (!board_->Read(kBoardUnit, c.index, &value)) return UsbCommandResponder::Failed();
      return UsbCommandResponder::Done(Bytes32(value, c.data_length));
    }
    return UsbCommandResponder::Done(Bytes32(regs_[4][c.index], c.data_length));
  });
  std::vector<uint16_t> cpu = {18, 21, 22};
  for (uint16_t r = 63; r <= 74; ++r) cpu.push_back(r);
  for (uint16_t reg : cpu) {
    // Here the request number is itself the register, so each handler captures its own copy of
    // reg.
    responder->SetHandler(reg, [this, reg](const UsbCommandResponder::Command& c) {
      std::lock_guard<std::mutex> guard(lock_);
      // Any value other than 1 is taken as a read. A register never written answers zeros.
      if (c.value == 1) {
        const uint32_t value = Le32(c.data);
        regs_[1][reg] = value;
        writes_.push_back({1, reg, value});
        return UsbCommandResponder::Done();
      }
      return UsbCommandResponder::Done(Bytes32(regs_[1][reg], c.data_length));
    });
  }
}

// Bypasses the log, the stream information answer and the header words; only a host request
// triggers those.
void ZwPersonality::Set(uint32_t unit, uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  regs_[unit][reg] = value;
}

uint32_t ZwPersonality::Get(uint32_t unit, uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto u = regs_.find(unit);
  if (u == regs_.end()) return 0;
  auto it = u->second.find(reg);
  return it == u->second.end() ? 0 : it->second;
}

std::vector<ZwPersonality::Write> ZwPersonality::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

void ZwPersonality::ClearWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
}

void ZwPersonality::SetStreamInfo(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  stream_info_ = value;
}

// The board is not owned and no values are copied across: the own registers keep what they held
// and show again after nullptr.
void ZwPersonality::UseBoard(Board* board) {
  std::lock_guard<std::mutex> guard(lock_);
  board_ = board;
}

void ZwPersonality::SetPowerUpHeader(uint32_t pixel_format, uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> guard(lock_);
  power_up_header_[kHeaderWordPixelFormat] = pixel_format;
  power_up_header_[kHeaderWordWidth] = width;
  power_up_header_[kHeaderWordHeight] = height;
}

uint32_t ZwPersonality::HeaderWord(uint32_t word) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Presence decides, not the value: a word the host set to 0 still hides the power-up one.
  auto set = header_words_.find(word);
  if (set != header_words_.end()) return set->second;
  auto power_up = power_up_header_.find(word);
  return power_up == power_up_header_.end() ? 0 : power_up->second;
}

// The caller must hold lock_, which is not recursive; that is why Get cannot be used from inside
// the class's locked methods.
uint32_t ZwPersonality::FpgaLocked(uint32_t reg) const {
  if (board_ != nullptr) return board_->Get(kBoardUnit, reg);
  auto u = regs_.find(4);
  if (u == regs_.end()) return 0;
  auto it = u->second.find(reg);
  return it == u->second.end() ? 0 : it->second;
}

uint32_t ZwPersonality::CpuLocked(uint32_t reg) const {
  auto u = regs_.find(1);
  if (u == regs_.end()) return 0;
  auto it = u->second.find(reg);
  return it == u->second.end() ? 0 : it->second;
}

bool ZwPersonality::Streaming() const {
  std::lock_guard<std::mutex> guard(lock_);
  // All three enable bits are needed, others are ignored: control 10 masks to 10, not 14, and the
  // stream stays off.
  return CpuLocked(kCpuStream) == 1 &&
         (FpgaLocked(kFpgaControl) & kControlStreaming) == kControlStreaming;
}

void ZwPersonality::UseWindow(const ZwSensorWindow* window) {
  std::lock_guard<std::mutex> guard(lock_);
  window_ = window;
}

// One lock over the whole read, so sizes and header words belong to the same moment.
ZwPersonality::Frame ZwPersonality::StreamFrame() const {
  std::lock_guard<std::mutex> guard(lock_);
  Frame frame;
  frame.leader = FpgaLocked(kFpgaLeaderSize) != 0;
  frame.trailer = FpgaLocked(kFpgaTrailerSize) != 0;
  // With a window, the block sizes keep the Frame defaults and the host's values act only as
  // on/off switches.
  if (window_ != nullptr) {
    frame.payload_size = window_->Image().PayloadBytes();
  } else {
    // The formatter alone: the block sizes the host wrote.
    frame.leader_size = FpgaLocked(kFpgaLeaderSize);
    frame.payload_size = FpgaLocked(kFpgaPayloadSize);
    frame.trailer_size = FpgaLocked(kFpgaTrailerSize);
  }
  frame.transfer_size = CpuLocked(kCpuTransferSize);
  frame.header = power_up_header_;
  for (const auto& [word, value] : header_words_) frame.header[word] = value;
  return frame;
}

void ZwPersonality::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [unit, regs] : regs_) {
    const std::string prefix = unit == 1   ? std::string("zw:cpu:")
                               : unit == 4 ? std::string("zw:fpga:")
                                           : "zw:u" + std::to_string(unit) + ":";
    for (const auto& [reg, value] : regs) PutState(state, StateKey(prefix, reg, 2), value);
  }
  for (const auto& [word, value] : header_words_) {
    PutState(state, "zw:header:" + std::to_string(word), value);
  }
  PutState(state, "zw:next_block_id", next_block_id_);
}

uint64_t ZwPersonality::next_block_id() const {
  std::lock_guard<std::mutex> guard(lock_);
  return next_block_id_;
}

bool ZwPersonality::SendStreamFrame(UsbBus* bus, UsbDevice* device) {
  if (!Streaming()) return false;
  return SendFrame(bus, device, StreamFrame());
}

namespace {

// The payload's bytes: a ramp that steps by one a byte from first, made a
// period at a time (PayloadByte, byte by byte).
void FillRamp(uint8_t* data, size_t n, uint8_t first) {
  // The ramp repeats every 256 bytes, so the filled part can be doubled by copying. For n = 1000
  // it grows 256, 512, 1000, and source and target never overlap.
  const size_t period = n < 256 ? n : 256;
  for (size_t k = 0; k < period; ++k) data[k] = static_cast<uint8_t>(first + k);
  for (size_t done = period; done < n;) {
    const size_t chunk = done < n - done ? done : n - done;
    std::memcpy(data + done, data, chunk);
    done += chunk;
  }
}

// A leader or trailer field, where the block is long enough to hold it.
template <typename T>
void PutField(std::vector<uint8_t>* block, size_t at, T value) {
  if (block->size() >= at + sizeof(T)) std::memcpy(block->data() + at, &value, sizeof(T));
}

}  // namespace

bool ZwPersonality::SendFrame(UsbBus* bus, UsbDevice* device, const Frame& frame) {
  const uint32_t piece = frame.transfer_size != 0 ? frame.transfer_size : frame.payload_size;
  // Rounds up: 2,500,000 bytes in pieces of 1,048,576 make 3. The size_t sum cannot wrap at 32
  // bits, and an empty payload gives 0 without dividing by zero.
  const size_t pieces = piece == 0 ? 0 : (size_t{frame.payload_size} + piece - 1) / piece;
  const size_t blocks = (frame.leader ? 1 : 0) + pieces + (frame.trailer ? 1 : 0);
  // The camera sends a frame only when the host has transfers for all of
  // its blocks and the one before has gone out; nothing is made otherwise.
  const auto room = [&] {
    return !device->removed && device->queued_in(kStreamIn) == 0 &&
           bus->pending_on(device, kStreamIn) >= blocks;
  };
  // Held to the end, so frames are sent one at a time and the block id read below is still current
  // when it is advanced.
  std::lock_guard<std::mutex> memory_guard(frame_memory_lock_);
  std::shared_ptr<std::vector<uint8_t>> memory;
  {
    // Under the bus lock, which the reads of the queued pieces take: a
    // buffer of the frame memory is the camera's again once none is left.
    std::lock_guard<std::recursive_mutex> bus_guard(bus->lock());
    if (!room()) return false;
    memory = frame_memory_.Take(frame.payload_size);
  }
  uint64_t block_id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    block_id = next_block_id_;
  }
  std::vector<uint8_t> leader;
  if (frame.leader) {
    leader.assign(frame.leader_size, 0);
    for (const auto& [word, value] : frame.header) {
      PutField<uint32_t>(&leader, 4 * size_t{word}, value);
    }
    // Written after the header words, so words 0, 2 and 3 always give way to the magic and the
    // block id.
    PutField<uint32_t>(&leader, 0, frame.magic ? 0x4C563355u : 0u);  // "U3VL"
    PutField<uint64_t>(&leader, 8, block_id);
  }
  // The payload is made once into the camera's frame memory and goes out
  // from there in pieces.
  FillRamp(memory->data(), frame.payload_size, static_cast<uint8_t>(block_id * 13));
  std::vector<uint8_t> trailer;
  if (frame.trailer) {
    trailer.assign(frame.trailer_size, 0);
    if (frame.magic) PutField<uint32_t>(&trailer, 0, 0x54563355u);  // "U3VT"
    PutField<uint64_t>(&trailer, 8, block_id);
    PutField<uint16_t>(&trailer, kStatusOffset, frame.status);
    PutField<uint64_t>(&trailer, 20, frame.payload_size);
  }
  // The host may have taken its transfers back while the frame was made:
  // the frame is lost then.
  std::lock_guard<std::recursive_mutex> bus_guard(bus->lock());
  // The bus lock stays held from this check through the last push, so the blocks are queued
  // together.
  if (!room()) return false;
  if (frame.leader) device->PushIn(kStreamIn, std::move(leader));
  int64_t index = 0;
  for (size_t offset = 0; offset < frame.payload_size; offset += piece, ++index) {
    // The offset still moves on, so the later pieces keep their own bytes.
    if (index == frame.lost_piece) continue;
    device->PushIn(kStreamIn, memory, offset,
                   std::min<size_t>(piece, frame.payload_size - offset));
  }
  if (frame.trailer) device->PushIn(kStreamIn, std::move(trailer));
  std::lock_guard<std::mutex> guard(lock_);
  // Advanced only once the frame is queued; a frame given up earlier leaves its id to the next
  // one.
  ++next_block_id_;
  return true;
}

}  // namespace fakehw
