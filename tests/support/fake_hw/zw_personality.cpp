#include "tests/support/fake_hw/zw_personality.h"

#include <cstring>

namespace fakehw {

namespace {

uint32_t Le32(const std::vector<uint8_t>& data) {
  uint32_t v = 0;
  std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
  return v;
}

std::vector<uint8_t> Bytes32(uint32_t v, size_t n) {
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < n && i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }
void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) { std::memcpy(b->data() + at, &v, 8); }

}  // namespace

void ZwPersonality::Attach(UsbCommandResponder* responder) {
  responder->SetHandler(227, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.index > 127 || c.data.empty() || c.data.size() > 4) return UsbCommandResponder::Failed();
    const uint32_t value = Le32(c.data);
    if (board_ != nullptr) {
      if (!board_->WriteReg(kBoardUnit, c.index, value)) return UsbCommandResponder::Failed();
      writes_.push_back({4, c.index, value});
      if (c.index == 63 && value == 2) board_->Set(kBoardUnit, 63, stream_info_);
      return UsbCommandResponder::Done();
    }
    regs_[4][c.index] = value;
    writes_.push_back({4, c.index, value});
    if (c.index == 63 && value == 2) regs_[4][63] = stream_info_;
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
    responder->SetHandler(reg, [this, reg](const UsbCommandResponder::Command& c) {
      std::lock_guard<std::mutex> guard(lock_);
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

void ZwPersonality::UseBoard(Board* board) {
  std::lock_guard<std::mutex> guard(lock_);
  board_ = board;
}

bool ZwPersonality::SendFrame(UsbBus* bus, UsbDevice* device, const Frame& frame) {
  std::vector<std::vector<uint8_t>> packets;
  uint64_t block_id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    block_id = next_block_id_;
  }
  if (frame.leader) {
    std::vector<uint8_t> leader(kBlockBytes, 0);
    if (frame.magic) Put32(&leader, 0, 0x4C563355u);  // "U3VL"
    Put64(&leader, 8, block_id);
    packets.push_back(std::move(leader));
  }
  uint32_t left = frame.payload_size;
  const uint32_t piece = frame.transfer_size;
  size_t offset = 0;
  while (left > 0) {
    const uint32_t n = left < piece ? left : piece;
    std::vector<uint8_t> p(n);
    for (uint32_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(block_id * 13 + offset + k);
    packets.push_back(std::move(p));
    offset += n;
    left -= n;
  }
  if (frame.trailer) {
    std::vector<uint8_t> trailer(kBlockBytes, 0);
    if (frame.magic) Put32(&trailer, 0, 0x54563355u);  // "U3VT"
    Put64(&trailer, 8, block_id);
    trailer[kStatusOffset] = static_cast<uint8_t>(frame.status);
    trailer[kStatusOffset + 1] = static_cast<uint8_t>(frame.status >> 8);
    Put64(&trailer, 20, static_cast<uint64_t>(offset));
    packets.push_back(std::move(trailer));
  }
  std::lock_guard<std::recursive_mutex> bus_guard(bus->lock());
  const size_t pending = bus->pending_on(device, kStreamIn);
  const size_t queued = device->queued_in(kStreamIn);
  if (device->removed || pending < queued + packets.size()) return false;
  for (auto& p : packets) device->PushIn(kStreamIn, std::move(p));
  std::lock_guard<std::mutex> guard(lock_);
  ++next_block_id_;
  return true;
}

}  // namespace fakehw
