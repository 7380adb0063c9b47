// A legacy camera's image stream on the kit's USB device model: transfers of
// S bytes on the streaming endpoint, each carrying a running counter (as a
// little-endian 64-bit word at its start and at its end, the bytes between
// filled with the counter's low byte), produced at a fixed rate in real time
// (or as fast as the host takes them). A transfer produced while the host
// has no transfer waiting for it is dropped and counted, and its counter
// value is skipped. A stream may be gated by the camera's stream switch: it
// sends only while the switch is on (a paced stream skips the transfers due
// while it is off, and their counter values). Stall() stops the stream and
// raises the camera's stalled-stream flag through the hook the camera
// installs. A packet formatter, when set, turns each transfer into the bytes
// that go out instead (a family's own stream format); it is given the
// transfer's place in the stream and the counted transfer above.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class LegacyFrameSource {
 public:
  LegacyFrameSource(UsbBus* bus, UsbDevice* device, uint8_t endpoint);
  ~LegacyFrameSource();
  LegacyFrameSource(const LegacyFrameSource&) = delete;
  LegacyFrameSource& operator=(const LegacyFrameSource&) = delete;

  // Produces `count` transfers of `size` bytes (at least 16), `per_second`
  // of them each second of real time (0: each as soon as the host has a
  // transfer waiting). Stops a stream still running first.
  void Start(uint32_t size, uint32_t per_second, uint64_t count);
  // Stops producing (waits for the producer thread).
  void Stop();
  // Waits (real time) until every transfer of the stream was produced or
  // dropped; false when the time ran out.
  bool WaitDone(uint32_t timeout_ms);
  // Stops the stream and raises the stalled flag.
  void Stall();

  uint8_t endpoint() const { return endpoint_; }
  uint64_t produced() const { return produced_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  // The counter a transfer carries; false when its two copies differ or the
  // bytes between do not match it.
  static bool CounterOf(const uint8_t* data, uint32_t size, uint64_t* counter);

  // One transfer as the source makes it: its place in the stream (the
  // counter), the size asked for and the counted bytes.
  struct Frame {
    uint64_t index = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
  };
  using PacketFormatter = std::function<std::vector<uint8_t>(const Frame&)>;
  // The bytes streamed for each transfer from the next Start on (null: the
  // counted transfer itself).
  void SetPacketFormatter(PacketFormatter formatter);

  // Called by Stall() (the camera raises its flag).
  void OnStall(std::function<void()> hook) { stall_hook_ = std::move(hook); }
  // The stream sends only while the gate answers true (the camera's own
  // stream switch); without a gate it always may. Set before Start.
  void SetGate(std::function<bool()> gate) { gate_ = std::move(gate); }

 private:
  void Run(uint32_t size, uint32_t per_second, uint64_t count);
  bool HostHasBuffer() const;

  UsbBus* bus_;
  UsbDevice* device_;
  uint8_t endpoint_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = true;
  std::atomic<uint64_t> produced_{0};
  std::atomic<uint64_t> dropped_{0};
  std::function<void()> stall_hook_;
  std::function<bool()> gate_;
  PacketFormatter formatter_;
};

// A camera stream whose frames are whole runs of transfers: the formatter
// hands out the current frame's bytes transfer by transfer (the last one of
// a size smaller than asked padded with zeros) and builds the next frame
// once one is used up. Every member may be called from any thread (the frame
// source calls the formatter on its own thread).
class LegacyFramedStream {
 public:
  virtual ~LegacyFramedStream() = default;

  // Bytes of one transfer.
  virtual uint32_t transfer_bytes() const = 0;
  // Frames whose last transfer went out.
  uint32_t frames_sent() const;
  std::vector<uint8_t> NextTransfer(uint32_t size);
  LegacyFrameSource::PacketFormatter Formatter();

 protected:
  LegacyFramedStream() = default;
  // Puts frame `frame`'s bytes, whole transfers, into bytes_ (the lock is
  // held).
  virtual void BuildFrame(uint32_t frame) = 0;

  // Sets what one frame carries (a per-frame setting) under the lock.
  template <typename Map, typename Value>
  void SetForFrame(Map& settings, uint32_t frame, const Value& value) {
    std::lock_guard<std::mutex> guard(lock_);
    settings[frame] = value;
  }

  mutable std::mutex lock_;
  uint32_t frame_index_ = 0;    // the frame being sent
  std::vector<uint8_t> bytes_;  // its bytes

 private:
  size_t offset_ = 0;  // bytes of it sent
  bool built_ = false;
  uint32_t sent_ = 0;
};

}  // namespace fakehw
