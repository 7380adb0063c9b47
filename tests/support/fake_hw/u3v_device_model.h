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
// of the file are free: every address exists, until RefuseUnserved makes
// the model a camera that serves only what it holds (below).
//
// Time: an answer is due a given number of milliseconds after its command,
// measured with GetTickCount of the thread that sends; Receive waits with
// Sleep for at most its time-out, so under a fakehw::VirtualClock the waits
// cost no real time.
//
// Faults are planned per command (PlanNext, first in first out): silence,
// a pending acknowledge followed by a late answer, the withheld answer of a
// silent command delivered ahead of the next command's answer, a transfer
// with a wrong prefix, a non-zero status, more or less data than asked; RefuseSends
// makes Send take nothing for a number of calls.
//
// U3vUsbCamera gives a model its USB face on the kit's USB bus (see below).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/usb_device_model.h"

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
    uint32_t missing_bytes = 0;   // a read answer carries this many bytes fewer than asked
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

  // The camera's failure point: a command it fails is answered with
  // kAccessDenied and reads or writes nothing. Null: none, the default.
  void SetFailurePoint(AccessFailurePoint* point) { failure_point_.store(point); }
  static constexpr uint16_t kAccessDenied = 0x8006;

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

  // ---- device description ----
  // A block of camera memory kept whole (large files such as the device
  // description): reads and writes inside it go to the block, which
  // replaces any earlier block at the same address.
  void MapRegion(uint64_t address, std::vector<uint8_t> bytes);
  // The manifest table: its address in the ABRM (U3V_ABRM_MANIFEST_TABLE_OFFSET
  // at 0x1D0), the entry count and the first 64-byte entry.
  struct ManifestEntry {
    uint16_t version_subminor = 0;
    uint8_t version_minor = 0;
    uint8_t version_major = 0;
    uint64_t file_address = 0;
    uint64_t file_size = 0;
  };
  void WriteManifest(uint64_t table_address, uint64_t entry_count, const ManifestEntry& first);
  // One-entry manifest at kManifestTable naming a file at kDescriptionAddress
  // whose bytes are the text (version 1.2.3).
  void SetDeviceDescription(const std::string& text);
  static constexpr uint32_t kAbrmManifestAddress = 0x1D0;
  static constexpr uint64_t kManifestTable = 0x9000;
  static constexpr uint64_t kDescriptionAddress = 0x1000000;
  uint32_t sirm_offset() const { return sirm_offset_; }

  // ---- what a camera serves ----
  // From now on the model serves what a camera's firmware serves and
  // refuses the rest with the status a camera answers, each refusal
  // recorded in faults():
  // - a command id other than a memory read or write: kNotImplemented
  //   (acknowledged with the command's id plus one, no data); a read or
  //   write whose command data break their layout: kInvalidParameter;
  // - a read or write of an address no register the camera holds covers
  //   (the bootstrap registers of the ABRM, SBRM and SIRM, the manifest
  //   table, the blocks of MapRegion, the registers of the device
  //   description, HoldRegister's): kInvalidAddress;
  // - a read longer than an acknowledge carries (the SBRM's maximum
  //   acknowledge transfer length less the 12-byte header), a write longer
  //   than a command carries (its maximum command transfer length less the
  //   20 bytes of header and address): kInvalidParameter;
  // - a write that touches a read-only register (the bootstrap registers
  //   the host only reads, the manifest table and blocks, a description
  //   register whose AccessMode is RO): kWriteProtect;
  // - while the stream is enabled (SIRM control bit 0), a write to the
  //   stream's size registers: kAccessDenied; a write that enables the
  //   stream while a payload transfer size or final transfer size is not a
  //   multiple of the alignment the SIRM info gives: kPayloadNotAligned;
  //   while the leader or trailer the stream may send is shorter than the
  //   camera's required leader or trailer size, or the transfers hold less
  //   than the required payload: kStreamRegistersInconsistent.
  // A refused command reads or writes nothing. A bare model (the default)
  // serves every address and records nothing.
  void RefuseUnserved();
  bool refuses_unserved() const;
  // A register of the camera's own beyond the standard ones: length bytes
  // at the address, read-only or writable (where registers overlap, a byte
  // one of them may write is writable).
  void HoldRegister(uint64_t address, uint32_t length, bool writable);
  // The registers of a device description (its IntReg, FloatReg and
  // StringReg elements: Address, Length, AccessMode), held as it says.
  void HoldDescriptionRegisters(const std::string& description);
  // With RefuseUnserved: the enumeration entries of a feature whose value
  // register is at the address; a write of a value to its settable register
  // (the address + 14) that none of them holds is answered kInvalidParameter
  // (the camera would not take it) and writes nothing. Not a fault.
  void SettableValues(uint64_t value_address, std::vector<uint32_t> values);
  static constexpr uint64_t kSettableOffset = 14;
  // What the camera refused, with its reasons; also what its USB face and
  // vendor requests refused (RecordFault).
  std::vector<std::string> faults() const;
  void RecordFault(std::string fault);
  static constexpr uint16_t kNotImplemented = 0x8001;
  static constexpr uint16_t kInvalidParameter = 0x8002;
  static constexpr uint16_t kInvalidAddress = 0x8003;
  static constexpr uint16_t kWriteProtect = 0x8004;
  static constexpr uint16_t kPayloadNotAligned = 0xA003;
  static constexpr uint16_t kStreamRegistersInconsistent = 0xA004;
  // SIRM offsets of the leader and trailer sizes the camera needs.
  static constexpr uint32_t kSirmRequiredLeader = 0x10;
  static constexpr uint32_t kSirmRequiredTrailer = 0x14;

  // ---- faults ----
  void PlanNext(const AnswerPlan& plan);
  void RefuseSends(int calls);
  // Runs after each write command the model took (outside its lock), with
  // the address and the bytes written.
  void OnWrite(std::function<void(uint64_t address, const std::vector<uint8_t>& data)> hook);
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
  std::atomic<AccessFailurePoint*> failure_point_{nullptr};
  struct Transfer {
    uint32_t due_ms;
    std::vector<uint8_t> bytes;
  };

  // Serves one command; a write that was carried out is added to writes.
  void ServeLocked(const std::vector<uint8_t>& packet,
                   std::vector<std::pair<uint64_t, std::vector<uint8_t>>>* writes);
  void QueueLocked(uint32_t due_ms, std::vector<uint8_t> bytes);

  // The byte at an address (a region's or the register file's).
  uint8_t ByteLocked(uint64_t address) const;
  void PutByteLocked(uint64_t address, uint8_t value);
  // The region that holds the whole range, or null.
  std::vector<uint8_t>* RegionLocked(uint64_t address, size_t count, uint64_t* start);
  // With RefuseUnserved: the status a camera answers the command with (0:
  // served); a refusal is recorded.
  uint16_t RefusalLocked(const Command& command);
  void HoldLocked(uint64_t address, uint64_t length, bool writable);
  // The 32-bit value at the address once the write of data at at is done.
  uint32_t AfterWriteLocked(uint64_t address, uint64_t at, const std::vector<uint8_t>& data) const;

  mutable std::mutex lock_;
  std::map<uint64_t, uint8_t> memory_;
  std::map<uint64_t, std::vector<uint8_t>> regions_;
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
  std::function<void(uint64_t, const std::vector<uint8_t>&)> on_write_;
  bool refuse_unserved_ = false;
  // Value register address -> the values its settable register takes.
  std::map<uint64_t, std::vector<uint32_t>> settable_values_;
  // Bytes of the camera's registers: address -> writable.
  std::map<uint64_t, bool> held_;
  std::vector<std::string> faults_;
};

// The USB face of a U3vDevice: a device on a UsbBus with the USB3 Vision
// descriptors, whose control endpoints carry the model's GenCP responder and
// whose stream endpoint sends frames.
//
// Control requests: the bus models GET_STATUS, clear-halt and the
// configuration descriptors; once the model refuses what a camera does not
// serve (U3vDevice::RefuseUnserved) the camera also serves the halt
// feature of its endpoints and the one setting of the stream
// configuration's interfaces, and stalls every other request, recording
// it among the model's faults. A bare camera stalls them all.
//
// Descriptors: the device has two configurations; index 1 holds the
// interface association, the control interface (class 0xEF, subclass 0x05,
// protocol 0) with the 20-byte device-info descriptor and a bulk OUT and IN
// endpoint, the event interface (protocol 1) and the streaming interface
// (protocol 2), each endpoint followed by its SuperSpeed companion; index 0
// is a plain vendor configuration. Strings 1 to 9 name the vendor, model,
// serial number, function, GUID, family, version, manufacturer info and user
// name.
//
// Stream: SendFrames queues whole frames on the stream endpoint (each packet
// completes one read): the 52-byte image leader ("U3VL", block id at 8), the
// payload cut into the transfer size and count the SIRM registers hold, the
// rest in final transfer 1 when that register is non-zero, and the 32-byte
// trailer ("U3VT", block id at 8, status at 16, valid payload size at 20).
// Payload byte i of a block is PatternByte(block id, i). Frames go out only
// while the SIRM control register has bit 0 set; clearing it drops the
// packets not yet read. A packet longer than the read completes it with an
// error; a halted stream endpoint stalls reads (the bus's halted set).
class U3vUsbCamera {
 public:
  static constexpr uint8_t kControlOut = 0x01;
  static constexpr uint8_t kControlIn = 0x81;
  static constexpr uint8_t kEventIn = 0x82;
  static constexpr uint8_t kStreamIn = 0x83;
  static constexpr uint16_t kVendorId = 0x3A5C;
  static constexpr uint16_t kProductId = 0x0300;
  static constexpr uint32_t kLeaderSize = 52;
  static constexpr uint32_t kTrailerSize = 32;
  static constexpr uint32_t kLeaderMagic = 0x4C563355;   // "U3VL"
  static constexpr uint32_t kTrailerMagic = 0x54563355;  // "U3VT"
  // SIRM register offsets.
  static constexpr uint32_t kSirmInfo = 0x00;
  static constexpr uint32_t kSirmControl = 0x04;
  static constexpr uint32_t kSirmRequiredPayload = 0x08;
  static constexpr uint32_t kSirmLeaderSize = 0x18;
  static constexpr uint32_t kSirmTransferSize = 0x1C;
  static constexpr uint32_t kSirmTransferCount = 0x20;
  static constexpr uint32_t kSirmFinal1Size = 0x24;
  static constexpr uint32_t kSirmFinal2Size = 0x28;
  static constexpr uint32_t kSirmTrailerSize = 0x2C;

  // Faults of the frames of one SendFrames call.
  struct FramePlan {
    uint32_t block_id_step = 1;     // distance of each block id from the one before
    bool bad_leader_magic = false;
    bool bad_trailer_magic = false;
    uint16_t trailer_status = 0;    // 0xA100, 0xA101: incomplete frames
    int32_t first_payload_delta = 0;  // bytes added to (taken from) the first payload transfer
    int32_t drop_transfer = -1;       // this payload transfer (from 0) is not sent
    int32_t truncate_transfer = -1;   // this payload transfer carries half its bytes
    bool drop_trailer = false;        // the frame ends without its trailer
    int32_t trailer_bytes = -1;       // >= 0: the trailer carries only its first bytes
  };

  U3vUsbCamera(UsbBus* bus, U3vDevice* regs, uint8_t bus_number, uint8_t address);
  // The same camera under another product id; kEnumeratorProductId is the
  // one the camera API's USB3 Vision enumerator lists.
  U3vUsbCamera(UsbBus* bus, U3vDevice* regs, uint8_t bus_number, uint8_t address,
               uint16_t product_id);
  static constexpr uint16_t kEnumeratorProductId = 0x30B3;
  // String indexes of the identity: the serial number (the device
  // descriptor's), and the model and user names the device-info descriptor
  // names.
  static constexpr uint8_t kSerialString = 3;
  static constexpr uint8_t kModelNameString = 2;
  static constexpr uint8_t kUserNameString = 9;
  void SetIdentity(const std::string& serial, const std::string& model_name,
                   const std::string& user_name);
  // From now on the model name cannot be read: its string descriptor
  // answers a pipe error.
  void MakeModelNameUnreadable();
  // The image size the leaders of the next frames give (0 by 0 until set).
  void SetLeaderImageSize(uint32_t width, uint32_t height);
  // Another observer of the host's register writes, called after the
  // camera's own (outside the model's lock, on the host's thread): a camera
  // built on this one follows its feature registers through it.
  void OnRegisterWrite(
      std::function<void(uint64_t address, const std::vector<uint8_t>& data)> hook);
  U3vUsbCamera(const U3vUsbCamera&) = delete;
  U3vUsbCamera& operator=(const U3vUsbCamera&) = delete;

  UsbDevice* usb() const { return usb_; }
  U3vDevice* regs() const { return regs_; }
  uint16_t bus_address() const { return static_cast<uint16_t>(usb_->bus << 8 | usb_->address); }

  static std::vector<uint8_t> StreamConfiguration();
  static std::vector<uint8_t> VendorConfiguration();
  static uint8_t PatternByte(uint64_t block_id, uint64_t offset);

  uint32_t Sirm(uint32_t offset) const;
  void SetRequiredPayload(uint64_t bytes);
  void SetSirmInfo(uint32_t info);
  bool streaming() const;
  // Queues count frames; false (nothing queued) while streaming is off.
  bool SendFrames(uint32_t count, const FramePlan& plan);
  bool SendFrames(uint32_t count) { return SendFrames(count, FramePlan{}); }
  // Stalls the stream: bit 9 (0x200) of the 32-bit status register at the
  // address is set and the stream endpoint halts (reads complete with a
  // stall). Switching streaming off clears the bit; a clear-halt or a
  // device reset by the host lifts the halt.
  void StallStream(uint64_t status_address);
  // With the fill off, payload packets are copies of one constant block in
  // place of the per-byte pattern (for throughput measurements).
  void SetPatternFill(bool on);
  static constexpr uint32_t kStatusStalled = 0x200;
  // Queues packets of the test's own making on the stream endpoint as they
  // are (each completes one read: leaders, payload pieces and trailers of
  // any content and length); false (nothing queued) while streaming is off.
  bool SendRawPackets(const std::vector<std::vector<uint8_t>>& packets);

 private:
  int OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);

  UsbDevice* usb_;
  U3vDevice* regs_;
  UsbBus* bus_;
  mutable std::mutex lock_;
  // Read by the write hook, which runs under the bus lock: atomics, not
  // lock_ (SendFrames takes the bus lock under lock_).
  std::atomic<uint64_t> stall_status_address_{0};
  std::atomic<bool> stalled_{false};
  std::mutex observer_lock_;
  std::function<void(uint64_t, const std::vector<uint8_t>&)> observer_;
  bool pattern_fill_ = true;
  std::vector<uint8_t> constant_block_;
  uint64_t block_id_ = 0;
  bool first_frame_ = true;
  uint32_t image_width_ = 0;
  uint32_t image_height_ = 0;
};

}  // namespace fakehw
