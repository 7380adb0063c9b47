// The legacy camera image stream of the kit (see the header).
#include "tests/support/fake_hw/legacy_frame_source.h"

#include <algorithm>
#include <cstring>

#include <chrono>
#include <cstring>
#include <vector>

namespace fakehw {

namespace {

void PutCounter(uint8_t* at, uint64_t counter) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(counter >> (8 * i));
}

uint64_t GetCounter(const uint8_t* at) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= static_cast<uint64_t>(at[i]) << (8 * i);
  return counter;
}

// Room for the two 8-byte counters with no fill between them. Anything smaller would make size -
// 16 wrap around in Run.
constexpr uint32_t kMinSize = 16;

}  // namespace

LegacyFrameSource::LegacyFrameSource(UsbBus* bus, UsbDevice* device, uint8_t endpoint)
    : bus_(bus), device_(device), endpoint_(endpoint) {}

LegacyFrameSource::~LegacyFrameSource() { Stop(); }

// Stop comes first because the old thread must be joined before the counts are cleared and before
// thread_ is assigned; assigning over a joinable std::thread terminates the program.
void LegacyFrameSource::Start(uint32_t size, uint32_t per_second, uint64_t count) {
  Stop();
  produced_ = 0;
  dropped_ = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
    done_ = false;
  }
  thread_ = std::thread(&LegacyFrameSource::Run, this, size < kMinSize ? kMinSize : size,
                        per_second, count);
}

void LegacyFrameSource::SetPacketFormatter(PacketFormatter formatter) {
  std::lock_guard<std::mutex> guard(lock_);
  formatter_ = std::move(formatter);
}

// Setting the flag under lock_ keeps a waiting producer from missing the wake-up. The gate and the
// formatter run on the producer thread, so they must not call this: the thread would join itself.
void LegacyFrameSource::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// True at once before the first Start, and also after a stream cut short by Stop, since Run sets
// done_ on either way out.
bool LegacyFrameSource::WaitDone(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

void LegacyFrameSource::Stall() {
  // The producer has ended before the hook runs, so no transfer follows the raised flag.
  Stop();
  if (stall_hook_) stall_hook_();
}

bool LegacyFrameSource::CounterOf(const uint8_t* data, uint32_t size, uint64_t* counter) {
  if (data == nullptr || size < kMinSize) return false;
  const uint64_t first = GetCounter(data);
  if (GetCounter(data + size - 8) != first) return false;
  // The fill is the counter's low byte: counter 0x1FF is filled with 0xFF.
  const auto fill = static_cast<uint8_t>(first);
  for (uint32_t i = 8; i < size - 8; ++i) {
    if (data[i] != fill) return false;
  }
  if (counter != nullptr) *counter = first;
  return true;
}

// Both counts are read under the bus lock: a completion between two separate
// reads takes one from each, and a transfer that only just got its data
// would look free.
bool LegacyFrameSource::HostHasBuffer() const {
  // Run already holds this lock at its second call, which works because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  return bus_->pending_on(device_, endpoint_) > device_->queued_in(endpoint_);
}

void LegacyFrameSource::Run(uint32_t size, uint32_t per_second, uint64_t count) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  PacketFormatter formatter;
  {
    std::lock_guard<std::mutex> guard(lock_);
    formatter = formatter_;
  }
  std::vector<uint8_t> bytes(size);
  for (uint64_t counter = 0; counter < count; ++counter) {
    std::unique_lock<std::mutex> hold(lock_);
    if (per_second != 0) {
      // Due times count from the start, not from the previous transfer, so delays do not add up:
      // at 30 per second, counter 3 is due after 100000 microseconds.
      const auto due = start + std::chrono::microseconds(counter * 1000000 / per_second);
      // True means stopped; false means the due time came. A producer running late gets false at
      // once and catches up.
      if (cv_.wait_until(hold, due, [this] { return stop_; })) break;
      // A gated stream sends nothing while its switch is off.
      if (gate_ && !gate_()) continue;
    } else {
      // Unpaced: waits for the host's next transfer (and the gate).
      while (!stop_ && !(HostHasBuffer() && (!gate_ || gate_()))) {
        // Nothing signals cv_ when the host submits a transfer or the gate opens, so both are
        // polled.
        cv_.wait_for(hold, std::chrono::microseconds(50));
      }
      if (stop_) break;
    }
    // The formatter and the bus push run without lock_, so Stop can set its flag meanwhile.
    hold.unlock();
    std::memset(bytes.data() + 8, static_cast<uint8_t>(counter), size - 16);
    PutCounter(bytes.data(), counter);
    PutCounter(bytes.data() + size - 8, counter);
    const std::vector<uint8_t> streamed =
        formatter ? formatter(Frame{counter, size, bytes}) : std::vector<uint8_t>{};
    // The check and the push are one step on the bus, so the transfer found
    // waiting is the one that gets the data.
    std::lock_guard<std::recursive_mutex> bus_hold(bus_->lock());
    if (!HostHasBuffer()) {
      ++dropped_;
      continue;
    }
    device_->PushIn(endpoint_, formatter ? streamed : bytes);
    ++produced_;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
  }
  cv_.notify_all();
}

uint32_t LegacyFramedStream::frames_sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

std::vector<uint8_t> LegacyFramedStream::NextTransfer(uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!built_) {
    // BuildFrame and transfer_bytes run with lock_ held, and the mutex is not recursive, so
    // overrides must not lock it or call frames_sent.
    BuildFrame(frame_index_);
    offset_ = 0;
    built_ = true;
  }
  const uint32_t transfer = transfer_bytes();
  std::vector<uint8_t> out(size, 0);
  // With 1000-byte transfers, a 3000-byte frame and 1024 asked, each call copies 1000 bytes and
  // leaves 24 zeros. The third call brings offset_ to 3000, which ends the frame.
  const size_t take = std::min<size_t>({size, transfer, bytes_.size() - offset_});
  std::memcpy(out.data(), bytes_.data() + offset_, take);
  offset_ += transfer;
  if (offset_ >= bytes_.size()) {
    ++sent_;
    ++frame_index_;
    built_ = false;
  }
  return out;
}

LegacyFrameSource::PacketFormatter LegacyFramedStream::Formatter() {
  // Captures this, so the stream must outlive each source that holds the formatter.
  return [this](const LegacyFrameSource::Frame& frame) { return NextTransfer(frame.size); };
}

}  // namespace fakehw
