// A USB3 Vision device model: a GenCP responder over a register file.
//
// The model takes command packets through Send (as the host's control OUT
// endpoint would; pieces are put together by the header's length) and hands
// out its answers through Receive (the control IN endpoint), one transfer
// per call. It parses and builds packets from the published GenCP / USB3
// Vision layout on its own and shares no code with the consumer.
//
// The register file holds the ABRM at address 0 with the standard offsets,
// the SBRM and SIRM at the offsets the model announces (ABRM 0x1D8 and
// SBRM + 0x20), and any feature registers a test writes. Reads and writes
// of the file are free: every address exists.
//
// Time: an answer is due a given number of milliseconds after its command,
// measured with GetTickCount of the thread that sends; Receive waits with
// Sleep for at most its time-out, so under a fakehw::VirtualClock the waits
// cost no real time.
//
// Faults are planned per command (PlanNext, first in first out): silence,
// a pending acknowledge followed by a late answer, the withheld answer of a
// silent command delivered ahead of the next command's answer, a transfer
// with a wrong prefix, a non-zero status, more data than asked; RefuseSends
// makes Send take nothing for a number of calls.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fakehw {

class U3vDevice {
 public:
  // Standard layout the model serves.
  static constexpr uint32_t kPrefixControl = 0x43563355;  // "U3VC"
  static constexpr uint32_t kPrefixEvent = 0x45563355;    // "U3VE"
  static constexpr uint32_t kAbrmSbrmAddress = 0x1D8;
  static constexpr uint32_t kSbrmSirmOffset = 0x20;

  struct AnswerPlan {
    bool silent = false;          // no answer to this command
    bool deliver_late = false;    // with silent: the answer goes out ahead of the next command's
    uint32_t delay_ms = 0;        // the answer is due this long after the command
    int32_t pending_ms = -1;      // >= 0: a pending acknowledge with this time-out goes first
    uint16_t status = 0;          // status of the acknowledge; non-zero answers carry no data
    uint32_t extra_bytes = 0;     // a read answer carries this many bytes more than asked
    bool wrong_prefix_first = false;  // a transfer with a wrong prefix comes first
  };

  struct Command {
    std::vector<uint8_t> bytes;   // the packet as it arrived
    uint16_t command_id = 0;
    uint16_t request_id = 0;
    uint64_t address = 0;
    uint32_t read_length = 0;
    std::vector<uint8_t> data;    // write data
  };

  explicit U3vDevice(uint32_t sbrm_offset = 0x4000, uint32_t sirm_offset = 0x8000);

  // ---- register file ----
  void WriteBytes(uint64_t address, const void* bytes, size_t count);
  std::vector<uint8_t> ReadBytes(uint64_t address, size_t count) const;
  void WriteU32(uint64_t address, uint32_t value);
  void WriteU64(uint64_t address, uint64_t value);
  void WriteFloat(uint64_t address, float value);
  void WriteString(uint64_t address, const std::string& text, size_t field_size);
  uint32_t ReadU32(uint64_t address) const;
  uint64_t ReadU64(uint64_t address) const;
  float ReadFloat(uint64_t address) const;
  uint32_t sbrm_offset() const { return sbrm_offset_; }
  uint32_t sirm_offset() const { return sirm_offset_; }

  // ---- faults ----
  void PlanNext(const AnswerPlan& plan);
  void RefuseSends(int calls);
  // Queues a transfer of the test's own making, due after delay_ms.
  void PushTransfer(std::vector<uint8_t> bytes, uint32_t delay_ms = 0);

  // ---- the two endpoints ----
  // Takes bytes of a command; answers the count taken (0 while refusing).
  uint32_t Send(const uint8_t* bytes, uint32_t count);
  // Hands out the next due transfer, waiting up to timeout_ms; 0 for none.
  uint32_t Receive(uint8_t* buffer, uint32_t capacity, uint32_t timeout_ms);

  // ---- what happened ----
  std::vector<Command> commands() const;
  int send_calls() const;
  int receive_calls() const;
  // Packets that broke the layout (bad prefix, flags or length).
  int malformed() const;
  size_t queued() const;

  // Builders of answer packets, also for PushTransfer.
  static std::vector<uint8_t> Header(uint32_t prefix, uint16_t status, uint16_t command,
                                     uint16_t length, uint16_t request_id);
  static std::vector<uint8_t> ReadAck(uint16_t request_id, uint16_t status,
                                      const std::vector<uint8_t>& data);
  static std::vector<uint8_t> PendingAck(uint16_t request_id, uint16_t timeout_ms);

 private:
  struct Transfer {
    uint32_t due_ms;
    std::vector<uint8_t> bytes;
  };

  void ServeLocked(const std::vector<uint8_t>& packet);
  void QueueLocked(uint32_t due_ms, std::vector<uint8_t> bytes);

  mutable std::mutex lock_;
  std::map<uint64_t, uint8_t> memory_;
  uint32_t sbrm_offset_;
  uint32_t sirm_offset_;
  std::deque<AnswerPlan> plans_;
  std::deque<Transfer> out_;
  std::vector<std::vector<uint8_t>> withheld_;
  std::vector<uint8_t> partial_;
  std::vector<Command> commands_;
  int refuse_ = 0;
  int send_calls_ = 0;
  int receive_calls_ = 0;
  int malformed_ = 0;
};

}  // namespace fakehw
