// The maker's own USB 3 camera on the kit's USB device model: the command
// and acknowledge protocol on the bulk endpoints 0x02 (commands in) and 0x82
// (acknowledges out), and a paced frame source on 0x81 that sends each
// frame as a leader block, the payload and a trailer block in the USB3
// Vision stream layout.
//
// The responder answers every command from a script (pending acknowledges
// with their wait, a final one, a failed one, one with the wrong request
// id, or silence); without a script it answers done, with the bytes set for
// a read request, or from a register board for the request codes mapped to
// it: the request code is the camera CPU register (unit 1) that the command
// writes (its first 4 data bytes) or reads; a board failure answers failed.
//
// The frame source sends a frame only when the host has submitted enough
// transfers on 0x81 to take all of it; otherwise it keeps it in the
// camera's frame memory while there is room (none unless set) and sends it
// as soon as transfers come, or counts it as dropped, as a camera without
// buffer space loses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class UsbCommandResponder {
 public:
  static constexpr uint8_t kCommandOut = 0x02;
  static constexpr uint8_t kAckIn = 0x82;
  static constexpr uint32_t kPrefix = 0x55335670u;

  struct Reply {
    enum Kind { kDone, kPending, kFailed, kWrongId, kSilence, kShort };
    Kind kind = kDone;
    // kPending: the milliseconds the camera asks the host to wait.
    uint16_t wait_ms = 0;
    // kDone, kFailed, kWrongId, kShort: the answer bytes.
    std::vector<uint8_t> data;
    // kShort: the answer length the acknowledge claims (more than it sends).
    uint16_t claimed_length = 0;
  };
  // One command as the camera received it.
  struct Command {
    size_t packet_size = 0;
    uint32_t prefix = 0;
    uint16_t command = 0;
    uint16_t length = 0;
    uint16_t request_id = 0;
    uint16_t kind = 0;
    uint16_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t data_length = 0;
    std::vector<uint8_t> data;
  };

  explicit UsbCommandResponder(UsbDevice* device);

  // The replies to the next command, in order (each one acknowledge).
  void Script(std::vector<Reply> replies);
  // The answer of every read of that request code (without a script).
  void SetAnswer(uint16_t request, std::vector<uint8_t> bytes);
  // The board behind the mapped requests without a script.
  void AttachBoard(Board* board);
  // The camera's failure point: a command it fails is answered failed
  // (status 138) and runs nothing; what a command does inside (the board
  // accesses of its handler) is part of it. Null: none, the default.
  void SetFailurePoint(AccessFailurePoint* point);
  // Commands with this request code write (or read) board register
  // `request` of unit 1.
  void MapToBoard(uint16_t request, bool write);
  static constexpr uint32_t kBoardUnit = 1;
  // Commands with this request code are answered by the handler (without a
  // script); it runs under the responder's lock and must not call back.
  using Handler = std::function<Reply(const Command& command)>;
  void SetHandler(uint16_t request, Handler handler);
  // The handler of every command nothing else answers (no script, handler,
  // answer or board mapping of its code); without one such a command is
  // answered done, or refused (below).
  void SetFallbackHandler(Handler handler);
  // From now on a command that nothing answers is refused (a failed
  // acknowledge), as a camera refuses a request its firmware does not
  // serve, and recorded in faults(). A camera personality sets this when it
  // attaches; a bare responder keeps answering such a command done.
  void RefuseUnserved();
  // The commands refused because nothing answers their request code, each
  // with its code, value, index and data length.
  std::vector<std::string> faults() const;
  std::vector<Command> commands() const;

  static Reply Done(std::vector<uint8_t> data = {}) { return {Reply::kDone, 0, std::move(data)}; }
  static Reply Pending(uint16_t wait_ms) { return {Reply::kPending, wait_ms, {}}; }
  static Reply Failed(std::vector<uint8_t> data = {}) {
    return {Reply::kFailed, 0, std::move(data)};
  }
  static Reply WrongId() { return {Reply::kWrongId, 0, {}}; }
  static Reply Silence() { return {Reply::kSilence, 0, {}}; }
  // A done acknowledge whose length field claims more bytes than it carries.
  static Reply Short(std::vector<uint8_t> data, uint16_t claimed_length) {
    return {Reply::kShort, 0, std::move(data), claimed_length};
  }

 private:
  int OnCommand(const uint8_t* data, int length, int* transferred);
  std::vector<uint8_t> Ack(uint16_t status, uint16_t length_field, uint16_t request_id,
                           const std::vector<uint8_t>& data) const;

  UsbDevice* device_;
  mutable std::mutex lock_;
  std::deque<std::vector<Reply>> scripts_;
  std::map<uint16_t, std::vector<uint8_t>> answers_;
  Board* board_ = nullptr;
  std::atomic<AccessFailurePoint*> failure_point_{nullptr};
  std::map<uint16_t, bool> board_requests_;  // request -> is a write
  std::map<uint16_t, Handler> handlers_;
  Handler fallback_;
  bool refuse_unserved_ = false;
  std::vector<std::string> faults_;
  std::vector<Command> commands_;
};

// The fault a camera records for a command it does not serve.
std::string UnservedFault(const UsbCommandResponder::Command& command);

class UsbFrameSource {
 public:
  static constexpr uint8_t kStreamIn = 0x81;
  static constexpr size_t kLeaderBytes = 152;
  static constexpr size_t kTrailerBytes = 32;

  // kShortPayload: the payload stops half-way and every host transfer left
  // ends with a zero-length packet. kLostTransfer: the middle payload piece
  // never leaves the camera (the pieces after it and the trailer move up one
  // transfer). kLostTrailer: the frame ends without its trailer.
  enum class Fault { kNone, kShortPayload, kBadLeader, kLostTransfer, kLostTrailer };

  UsbFrameSource(UsbBus* bus, UsbDevice* device);
  ~UsbFrameSource();
  UsbFrameSource(const UsbFrameSource&) = delete;
  UsbFrameSource& operator=(const UsbFrameSource&) = delete;

  // The frame: payload bytes, the host's payload transfer size (the camera
  // sends the payload in pieces of that size) and the leader's geometry.
  void Configure(uint32_t payload_size, uint32_t transfer_size, uint32_t width, uint32_t height,
                 uint32_t pixel_format);
  // Whether the payload carries the pattern (PatternByte); without it the
  // payload is zeros, for figures of the host side alone.
  void SetPatternFill(bool fill) { fill_pattern_ = fill; }
  // The next frame sent gets this fault.
  void InjectNext(Fault fault);
  // Frames the camera can hold while the host has no transfers for them.
  void SetFrameMemory(size_t frames);
  // Makes one frame: sends it (and any held before it) when the host has
  // transfers for all of it, else holds it in the frame memory, else counts
  // it dropped. Answers whether it was sent at once.
  bool SendFrame();
  // Sends the held frames the host now has transfers for.
  void Pump();
  size_t held() const;
  // Sends count frames, one every period_ms, on a thread of its own.
  void Start(uint32_t period_ms, uint32_t count);
  void Stop();
  // Waits until the paced frames have all been sent or dropped.
  void Join();

  uint64_t sent() const { return sent_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  // Block id of the next frame (the first is 1).
  uint64_t next_block_id() const { return next_block_id_.load(); }

  // The time stamp of the leader of the frame with that block id.
  static uint64_t LeaderTimestamp(uint64_t block_id) { return block_id * 1000u; }
  // Byte k of the payload of the frame with that block id.
  static uint8_t PatternByte(uint64_t block_id, size_t k) {
    return static_cast<uint8_t>((block_id * 31u + k * 7u + (k >> 10)) & 0xFFu);
  }

 private:
  // The frame's packets: leader, payload pieces (in memory, a buffer of the
  // frame memory) and trailer.
  std::vector<UsbInPacket> BuildFrame(uint64_t block_id, Fault fault,
                                      std::shared_ptr<std::vector<uint8_t>> memory) const;
  void SendHeldLocked();

  UsbBus* bus_;
  UsbDevice* device_;
  mutable std::mutex lock_;
  uint32_t payload_size_ = 0;
  uint32_t transfer_size_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t pixel_format_ = 0;
  Fault next_fault_ = Fault::kNone;
  std::atomic<bool> fill_pattern_{true};
  size_t frame_memory_ = 0;
  std::deque<std::vector<UsbInPacket>> held_;
  UsbFrameMemory memory_;  // under lock_ and the bus lock
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> next_block_id_{1};
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

}  // namespace fakehw
