// The maker's USB 3 camera personality: command responder and frame source.
#include "tests/support/fake_hw/usb_command_responder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace fakehw {

namespace {

// Stores v low byte first whatever the host's byte order, so 0x1234 becomes 34 12. Nothing here
// grows the vector: the caller must have sized it to at least at + 2 bytes.
void Put16(std::vector<uint8_t>* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<uint8_t>(v);
  (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>* out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

}  // namespace

// The longest text, with every field at 65535 or 0xFFFF, stays well below the 128 bytes of the
// buffer, so no fault is cut short.
std::string UnservedFault(const UsbCommandResponder::Command& c) {
  char text[128];
  std::snprintf(text, sizeof(text),
                "request %u (value 0x%X, index 0x%X, data length %u) not served",
                static_cast<unsigned>(c.request), static_cast<unsigned>(c.value),
                static_cast<unsigned>(c.index), static_cast<unsigned>(c.data_length));
  return text;
}

namespace {

}  // namespace

// ---- command responder ----

UsbCommandResponder::UsbCommandResponder(UsbDevice* device) : device_(device) {
  // The handler captures this, so the device must carry no more commands once the responder is
  // gone. The bus calls it with its recursive lock held, which is why PushIn can take that lock
  // again from inside OnCommand.
  device_->OnBulkOut(kCommandOut, [this](const uint8_t* data, int length, int* transferred) {
    return OnCommand(data, length, transferred);
  });
}

// Each call queues the whole reply list for one command. An empty list still uses up a command,
// which then gets no acknowledge at all.
void UsbCommandResponder::Script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> guard(lock_);
  scripts_.push_back(std::move(replies));
}

void UsbCommandResponder::SetAnswer(uint16_t request, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  answers_[request] = std::move(bytes);
}

void UsbCommandResponder::SetFailurePoint(AccessFailurePoint* point) { failure_point_.store(point); }

void UsbCommandResponder::AttachBoard(Board* board) {
  std::lock_guard<std::mutex> guard(lock_);
  board_ = board;
}

// A mapping has effect only while a board is attached, and a script, handler or set answer for the
// same code goes before it.
void UsbCommandResponder::MapToBoard(uint16_t request, bool write) {
  std::lock_guard<std::mutex> guard(lock_);
  board_requests_[request] = write;
}

void UsbCommandResponder::SetHandler(uint16_t request, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handlers_[request] = std::move(handler);
}

void UsbCommandResponder::SetFallbackHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  fallback_ = std::move(handler);
}

void UsbCommandResponder::RefuseUnserved() {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_unserved_ = true;
}

std::vector<std::string> UsbCommandResponder::faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}

std::vector<UsbCommandResponder::Command> UsbCommandResponder::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

// Builds the 12-byte header and appends data. length_field is passed apart from data because the
// two may differ: a pending acknowledge carries its wait there, and a short one claims more than
// it holds.
std::vector<uint8_t> UsbCommandResponder::Ack(uint16_t status, uint16_t length_field,
                                              uint16_t request_id,
                                              const std::vector<uint8_t>& data) const {
  std::vector<uint8_t> ack(12 + data.size());
  Put32(&ack, 0, kPrefix);
  Put16(&ack, 4, status);
  Put16(&ack, 6, 63);
  Put16(&ack, 8, length_field);
  Put16(&ack, 10, request_id);
  if (!data.empty()) std::memcpy(ack.data() + 12, data.data(), data.size());
  return ack;
}

int UsbCommandResponder::OnCommand(const uint8_t* data, int length, int* transferred) {
  *transferred = length;
  Command c;
  c.packet_size = static_cast<size_t>(length);
  // The header takes 22 bytes. A shorter packet is still recorded and answered, but with all its
  // fields left at zero, so as request 0 with id 0.
  if (length >= 22) {
    std::memcpy(&c.prefix, data, 4);
    c.command = Get16(data + 6);
    c.length = Get16(data + 8);
    c.request_id = Get16(data + 10);
    c.kind = Get16(data + 12);
    c.request = Get16(data + 14);
    c.value = Get16(data + 16);
    c.index = Get16(data + 18);
    c.data_length = Get16(data + 20);
    c.data.assign(data + 22, data + length);
  }
  std::vector<Reply> replies;
  {
    // Declared before the guard, so it covers everything the command does below, handler and board
    // accesses included, and ends after the lock is released.
    const AccessFailurePoint::Access access(failure_point_.load(),
                                            AccessFailurePoint::Kind::kUsbCommand);
    std::lock_guard<std::mutex> guard(lock_);
    commands_.push_back(c);
    // The order of these branches is the precedence of the answers. As the failure point comes
    // first, a command it fails leaves the next script in the queue for the command after it.
    if (access.fails()) {
      replies.push_back(Failed());
    } else if (!scripts_.empty()) {
      replies = std::move(scripts_.front());
      scripts_.pop_front();
    } else if (auto h = handlers_.find(c.request); h != handlers_.end()) {
      replies.push_back(h->second(c));
    } else if (auto it = answers_.find(c.request); it != answers_.end()) {
      std::vector<uint8_t> answer = it->second;
      // The host never gets more than it asked for: 8 set bytes answer a request for 4 with the
      // first 4. A shorter answer is sent as it is, without padding.
      if (answer.size() > c.data_length) answer.resize(c.data_length);
      replies.push_back(Done(std::move(answer)));
    } else if (board_ != nullptr && board_requests_.count(c.request) != 0 &&
               board_requests_[c.request]) {
      // Starts at zero because a command may carry fewer than 4 data bytes; the missing ones then
      // count as zero.
      uint32_t value = 0;
      std::memcpy(&value, c.data.data(), std::min<size_t>(4, c.data.size()));
      replies.push_back(board_->WriteReg(kBoardUnit, c.request, value) ? Done() : Failed());
    } else if (board_ != nullptr && board_requests_.count(c.request) != 0 && c.data_length <= 4) {
      uint32_t value = 0;
      if (board_->Read(kBoardUnit, c.request, &value)) {
        // The branch condition limits data_length to 4, so the copy stays inside value. A longer
        // read of a mapped code falls through to the fallback handler or the refusal.
        std::vector<uint8_t> bytes(c.data_length);
        std::memcpy(bytes.data(), &value, c.data_length);
        replies.push_back(Done(std::move(bytes)));
      } else {
        replies.push_back(Failed());
      }
    } else if (fallback_) {
      replies.push_back(fallback_(c));
    } else if (refuse_unserved_) {
      faults_.push_back(UnservedFault(c));
      replies.push_back(Failed());
    } else {
      replies.push_back(Done());
    }
  }
  // The replies go out after lock_ is released, in script order, all echoing this command's id
  // except the wrong-id one.
  for (const Reply& r : replies) {
    switch (r.kind) {
      case Reply::kDone:
        device_->PushIn(kAckIn, Ack(0, static_cast<uint16_t>(r.data.size()), c.request_id, r.data));
        break;
      case Reply::kPending:
        // The length field of a pending acknowledge holds the wait in milliseconds, and no data
        // follows.
        device_->PushIn(kAckIn, Ack(136, r.wait_ms, c.request_id, {}));
        break;
      case Reply::kFailed:
        device_->PushIn(kAckIn,
                        Ack(138, static_cast<uint16_t>(r.data.size()), c.request_id, r.data));
        break;
      case Reply::kWrongId:
        // One below the real id; id 0 wraps to 65535, so the echo differs for every id.
        device_->PushIn(kAckIn, Ack(0, 0, static_cast<uint16_t>(c.request_id - 1), {}));
        break;
      case Reply::kSilence:
        break;
      case Reply::kShort:
        device_->PushIn(kAckIn, Ack(0, r.claimed_length, c.request_id, r.data));
        break;
    }
  }
  // The OUT transfer itself succeeds whatever the answer is; a failure shows only in the
  // acknowledge read from kAckIn.
  return 0;
}

// ---- frame source ----

namespace {

// Writes PatternByte(block_id, k) for k = offset ... offset + count - 1 to
// out, copied from one table (a large frame's payload is made fast): a
// kilobyte of the pattern that starts at a multiple of 1024 is the same for
// the same block_id x 31 + k / 1024 (mod 256).
void FillPattern(uint64_t block_id, size_t offset, size_t count, uint8_t* out) {
  // Row base holds the kilobyte whose first byte is base. One row serves any kilobyte with that
  // first byte because 1024 x 7 = 7168 is 28 x 256: the k x 7 term starts again from zero at each
  // kilobyte.
  static const std::vector<uint8_t> kKilobytes = [] {
    std::vector<uint8_t> t(256 * 1024);
    for (size_t base = 0; base < 256; ++base) {
      for (size_t i = 0; i < 1024; ++i) t[base * 1024 + i] = static_cast<uint8_t>(base + i * 7u);
    }
    return t;
  }();
  size_t k = offset;
  const size_t end = offset + count;
  while (k < end) {
    const size_t in_kilobyte = k & 1023u;
    // Each copy stops at a kilobyte boundary, where the row changes. Offset 1000 with count 100 is
    // copied as 24 bytes and then 76.
    const size_t run = std::min<size_t>(1024 - in_kilobyte, end - k);
    // For block 2 at k = 3072 this is 62 + 3 = 65, the value PatternByte gives there.
    const auto base = static_cast<uint8_t>(block_id * 31u + (k >> 10));
    std::memcpy(out + (k - offset), kKilobytes.data() + size_t{base} * 1024 + in_kilobyte, run);
    k += run;
  }
}

}  // namespace

UsbFrameSource::UsbFrameSource(UsbBus* bus, UsbDevice* device) : bus_(bus), device_(device) {}

// The pacing thread uses this object, and destroying a std::thread that is still joinable ends the
// program.
UsbFrameSource::~UsbFrameSource() { Stop(); }

void UsbFrameSource::Configure(uint32_t payload_size, uint32_t transfer_size, uint32_t width,
                               uint32_t height, uint32_t pixel_format) {
  std::lock_guard<std::mutex> guard(lock_);
  payload_size_ = payload_size;
  transfer_size_ = transfer_size;
  width_ = width;
  height_ = height;
  pixel_format_ = pixel_format;
}

// There is one slot: a second call before the next SendFrame replaces the first fault.
void UsbFrameSource::InjectNext(Fault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  next_fault_ = fault;
}

std::vector<UsbInPacket> UsbFrameSource::BuildFrame(
    uint64_t block_id, Fault fault, std::shared_ptr<std::vector<uint8_t>> memory) const {
  std::vector<UsbInPacket> packets;
  std::vector<uint8_t> leader(kLeaderBytes, 0);
  // The bad leader differs only in its first byte on the wire, 0x56 instead of 0x55; the rest of
  // the block stays valid.
  Put32(&leader, 0, fault == Fault::kBadLeader ? 0x4C563356u : 0x4C563355u);  // "U3VL"
  Put16(&leader, 4, 0);
  Put16(&leader, 6, static_cast<uint16_t>(kLeaderBytes));
  Put64(&leader, 8, block_id);
  Put64(&leader, 20, LeaderTimestamp(block_id));
  Put32(&leader, 28, pixel_format_);
  Put32(&leader, 32, width_);
  Put32(&leader, 36, height_);
  Put32(&leader, 40, 0);
  Put32(&leader, 44, 0);
  Put32(&leader, 52, 5000000u);               // 5 ms exposure, in ns
  Put16(&leader, 56, 0x1234);
  Put16(&leader, 60, 0x5678);
  Put32(&leader, 64, static_cast<uint32_t>(block_id) + 1000u);
  Put32(&leader, 68, static_cast<uint32_t>(block_id) + 2000u);
  Put32(&leader, 96, 77);
  // The last of these values starts at 148 and ends at 152, exactly kLeaderBytes. A further one
  // would write past the leader.
  for (uint32_t i = 0; i < 5; ++i) Put32(&leader, 132 + 4 * i, 100u + i);
  packets.emplace_back(std::move(leader));

  uint32_t left = payload_size_;
  if (fault == Fault::kShortPayload) left -= payload_size_ / 2;
  if (fill_pattern_.load()) {
    FillPattern(block_id, 0, left, memory->data());
  } else {
    // The buffer comes from UsbFrameMemory with an earlier frame's bytes still in it, so zeros
    // have to be written too.
    std::memset(memory->data(), 0, left);
  }
  size_t offset = 0;
  const uint32_t piece = transfer_size_ == 0 ? payload_size_ : transfer_size_;
  // The middle piece, counted with the last partial one: 10000 bytes in pieces of 4096 make 3
  // pieces, and index 1 is lost. A piece size of 0 means an empty payload and must not reach the
  // division.
  const size_t lost_piece =
      piece == 0 ? 0 : static_cast<size_t>((payload_size_ + piece - 1) / piece) / 2;
  size_t sent = 0;
  for (size_t index = 0; left > 0; ++index) {
    const uint32_t n = left < piece ? left : piece;
    if (fault != Fault::kLostTransfer || index != lost_piece) {
      packets.emplace_back(memory, offset, n);
      sent += n;
    }
    // The offset moves on past a lost piece as well, so the later pieces keep their own bytes of
    // the pattern; only sent leaves it out.
    offset += n;
    left -= n;
  }
  // A short frame still ends each host transfer: the camera sends a
  // zero-length packet for every piece it did not fill.
  if (fault == Fault::kShortPayload) {
    // With 10000 bytes and pieces of 4096, the short frame sends 5000 bytes as 4096 and 904. That
    // is 2 of 3 pieces, so one empty packet follows. The - 1 below takes the leader out of the
    // count.
    const uint32_t pieces_full = (payload_size_ + piece - 1) / piece;
    const uint32_t pieces_sent = static_cast<uint32_t>(packets.size() - 1);
    for (uint32_t i = pieces_sent; i < pieces_full; ++i) packets.emplace_back();
  }

  if (fault == Fault::kLostTrailer) return packets;
  std::vector<uint8_t> trailer(kTrailerBytes, 0);
  Put32(&trailer, 0, 0x54563355u);  // "U3VT"
  Put64(&trailer, 8, block_id);
  // The bytes that really left, not the configured size: 5904 when the middle 4096 of 10000 are
  // lost.
  Put64(&trailer, 20, static_cast<uint64_t>(sent));
  Put32(&trailer, 28, height_);
  packets.emplace_back(std::move(trailer));
  return packets;
}

void UsbFrameSource::SetFrameMemory(size_t frames) {
  std::lock_guard<std::mutex> guard(lock_);
  frame_memory_ = frames;
}

size_t UsbFrameSource::held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

// The block id and the injected fault are taken before it is known whether the frame can go. A
// dropped frame therefore uses up both, and the host sees a gap in the ids.
bool UsbFrameSource::SendFrame() {
  Fault fault;
  {
    std::lock_guard<std::mutex> guard(lock_);
    fault = next_fault_;
    next_fault_ = Fault::kNone;
  }
  const uint64_t block_id = next_block_id_.fetch_add(1);
  std::shared_ptr<std::vector<uint8_t>> memory;
  {
    // A frame that can neither leave at once (behind the held ones, on
    // transfers the host has) nor wait in the frame memory is lost: the kit
    // does not make it at all.
    std::lock_guard<std::mutex> guard(lock_);
    // The source lock is taken before the bus lock here and in Pump. Code that already holds the
    // bus lock must not call in, or the order is reversed and two threads can deadlock.
    std::lock_guard<std::recursive_mutex> bus_guard(bus_->lock());
    SendHeldLocked();
    const uint32_t piece = transfer_size_ == 0 ? payload_size_ : transfer_size_;
    const size_t pieces = piece == 0 ? 0 : (payload_size_ + piece - 1) / piece;
    // Packets already queued will use up transfers first, so they are added to the need: with 2
    // queued and 3 pieces, 7 transfers must be waiting.
    const bool leaves = held_.empty() && !device_->removed &&
                        bus_->pending_on(device_, kStreamIn) >=
                            device_->queued_in(kStreamIn) + pieces + 2;  // leader, trailer
    if (!leaves && held_.size() >= frame_memory_) {
      dropped_.fetch_add(1);
      return false;
    }
    memory = memory_.Take(payload_size_);
  }
  // Built with both locks released, so USB events go on while a large payload is filled. The
  // reference held in memory keeps Take from handing the same buffer out again.
  std::vector<UsbInPacket> packets = BuildFrame(block_id, fault, std::move(memory));
  std::lock_guard<std::mutex> guard(lock_);
  held_.push_back(std::move(packets));
  const size_t before = sent_.load();
  // Pump under the source lock: frames leave in order.
  {
    std::lock_guard<std::recursive_mutex> bus_guard(bus_->lock());
    SendHeldLocked();
  }
  // The host's transfers may have changed while the frame was built, so the room is checked again.
  // The new frame is at the back, so the older ones stay.
  if (held_.size() > frame_memory_) {
    held_.pop_back();  // no room: this frame is lost
    dropped_.fetch_add(1);
  }
  // An empty queue alone proves nothing, since the frame may just have been popped as lost; sent_
  // must have grown too.
  return held_.empty() && sent_.load() > before;
}

void UsbFrameSource::Pump() {
  std::lock_guard<std::mutex> guard(lock_);
  std::lock_guard<std::recursive_mutex> bus_guard(bus_->lock());
  SendHeldLocked();
}

// With the source lock and the bus lock held: the held frames leave in
// order, each once the host has transfers waiting for all of its packets.
void UsbFrameSource::SendHeldLocked() {
  while (!held_.empty()) {
    const size_t pending = bus_->pending_on(device_, kStreamIn);
    const size_t queued = device_->queued_in(kStreamIn);
    // A frame goes whole or not at all, and one that does not fit holds back those behind it.
    // Pushed packets raise queued while pending stays the same until events run: with 10 transfers
    // and frames of 5 packets, two frames leave and the third waits.
    if (device_->removed || pending < queued + held_.front().size()) break;
    for (auto& p : held_.front()) device_->PushIn(kStreamIn, std::move(p));
    held_.pop_front();
    sent_.fetch_add(1);
  }
}

void UsbFrameSource::Start(uint32_t period_ms, uint32_t count) {
  // Assigning to pacer_ while it is joinable would end the program, so an earlier run is stopped
  // and joined first.
  Stop();
  stop_.store(false);
  pacer_ = std::thread([this, period_ms, count] {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count && !stop_.load(); ++i) {
      // Counted from the previous due time, not from now, so a slow frame does not shift the later
      // ones. With a period of 10 the frames fall due 10, 20 and 30 ms after the start.
      next += std::chrono::milliseconds(period_ms);
      // Held frames go out as soon as the host has transfers for them.
      while (std::chrono::steady_clock::now() < next && !stop_.load()) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (stop_.load()) break;
      SendFrame();
    }
    // After the last frame the thread stays to send what is still held. It ends when the host has
    // supplied enough transfers or Stop is called, and Join waits just as long.
    while (!stop_.load() && held() != 0) {
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void UsbFrameSource::Join() {
  if (pacer_.joinable()) pacer_.join();
}

// Frames still held stay in the queue; a later Pump, SendFrame or Start can send them.
void UsbFrameSource::Stop() {
  stop_.store(true);
  if (pacer_.joinable()) pacer_.join();
}

}  // namespace fakehw
