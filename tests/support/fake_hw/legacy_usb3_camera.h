// A legacy USB 3.0 camera on the kit's USB device model: an FX3 controller
// in front of an FPGA, answering vendor requests either as bulk commands and
// acknowledges on endpoints 0x02 and 0x82 or, when its configuration has no
// such endpoints, as USB control transfers.
//
// What the camera models:
// - the command packet with its direction field (reads carry no data), the
//   16-bit request id echoed in each acknowledge, and the acknowledges in
//   virtual time: each becomes readable a scripted delay after the one before
//   (or after the command); a read waits on the calling thread's clock (a
//   VirtualClock makes the wait instant) up to its time-out;
// - 0xFF resets the camera without an acknowledge; it returns on the bus
//   with a new address; 0xB6 (the probe) is acknowledged after a set delay;
//   the ready flag 0xC1 rises a set time after the probe (or never); 0xC0
//   answers the firmware version; on a link slower than SuperSpeed an
//   acknowledge longer than 512 bytes is a violation;
// - an FPGA register file (7-bit addresses) written with 0xE3 frames and
//   read with 0xE4 + 0xE7 or over the register bus 0xBC/0xB0/0xB1/0xBB;
//   sensor register banks per serial format written with 0xE2 and read with
//   0xE4 + 0xE5 or over the sensor bus 0xBE/0xB0/0xB1/0xBD. Both buses clock
//   out a register's bytes in the same order as 0xE7 (low byte first);
// - 0xEF frames decoded into a timing-generator memory (the byte space, the
//   pair space and the analog front end), 0xE9 reading the status byte after
//   a status header;
// - protocol checks: a command sent by one thread while another thread's
//   acknowledge is unread, an acknowledge read by another thread than the
//   one that sent the command, a bus select or serial header interrupted by
//   another thread's request, or a malformed packet are recorded as
//   violations.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class LegacyUsb3Camera {
 public:
  static constexpr uint32_t kNeverReady = 0xFFFFFFFFu;
  static constexpr uint16_t kVendor = 0x3A5C;
  static constexpr uint16_t kProduct = 0x3001;

  struct Options {
    uint8_t bus = 1;
    uint8_t address = 1;
    std::vector<uint8_t> ports = {1};
    // Endpoints 0x02 and 0x82 in alternate setting 0 (else control mode).
    bool bulk_endpoints = true;
    int speed = LIBUSB_SPEED_SUPER;
    uint8_t firmware_minor = 7;
    uint8_t firmware_major = 2;
    // Milliseconds from the probe until the ready flag rises.
    uint32_t ready_after_ms = 0;
    // Milliseconds from the probe command to its acknowledge.
    uint32_t probe_ack_delay_ms = 0;
    // The serial format of the sensor registers (0 to 3).
    uint32_t sensor_format = 0;
  };

  struct Reply {
    enum Kind { kDone, kPending, kFailed, kWrongId, kSilence };
    Kind kind = kDone;
    uint16_t wait_ms = 0;          // pending: the wait the camera asks for
    std::vector<uint8_t> data;     // answer bytes
    int length_field = -1;         // when >= 0, sent instead of the data size
    uint32_t delay_ms = 0;         // after the previous acknowledge
  };
  static Reply Done(std::vector<uint8_t> data = {}, uint32_t delay_ms = 0) {
    return {Reply::kDone, 0, std::move(data), -1, delay_ms};
  }
  static Reply Pending(uint16_t wait_ms, uint32_t delay_ms = 0) {
    return {Reply::kPending, wait_ms, {}, -1, delay_ms};
  }
  static Reply Failed() { return {Reply::kFailed, 0, {}, -1, 0}; }
  static Reply WrongId() { return {Reply::kWrongId, 0, {}, -1, 0}; }
  static Reply Silence() { return {Reply::kSilence, 0, {}, -1, 0}; }

  // One request as the camera received it (bulk command or control transfer).
  struct Command {
    bool control = false;
    size_t packet_size = 0;
    uint16_t length = 0;
    uint16_t request_id = 0;
    uint16_t direction = 0;  // control: 0 out, 1 in
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t data_length = 0;
    std::vector<uint8_t> data;  // the bytes carried after the 22-byte header
    std::vector<uint8_t> raw;   // the whole packet
    std::thread::id thread;
  };

  struct TgPair {
    uint8_t b0 = 0;
    uint8_t b1 = 0;
    uint8_t flags = 0;  // bit 0 and bit 1 as written
  };

  LegacyUsb3Camera(UsbBus* bus, Options options);
  LegacyUsb3Camera(const LegacyUsb3Camera&) = delete;
  LegacyUsb3Camera& operator=(const LegacyUsb3Camera&) = delete;

  UsbDevice* device() const { return device_; }
  uint16_t bus_address() const;

  // The replies to the next bulk command (its effects on the camera are
  // skipped).
  void Script(std::vector<Reply> replies);
  // The camera leaves the bus when it receives this request (no answer).
  void RemoveOnRequest(uint8_t request);

  void SetFpga(uint8_t reg, uint32_t value);
  uint32_t Fpga(uint8_t reg) const;
  // Every 16-bit value written to the register, frame by frame.
  std::vector<uint16_t> FpgaValues(uint8_t reg) const;
  void SetSensor(uint32_t format, uint16_t reg, uint16_t value);
  uint16_t Sensor(uint32_t format, uint16_t reg) const;
  bool HasSensor(uint32_t format, uint16_t reg) const;
  void SetSensorFormat(uint32_t format);
  void SetTgStatus(uint8_t status);
  void SetFirmware(uint8_t minor, uint8_t major);
  // Timing-generator memory by field and word address; false when unwritten.
  bool TgByte(uint32_t field, uint32_t word, uint8_t* out) const;
  bool TgPairAt(uint32_t field, uint32_t word, TgPair* out) const;
  bool Afe(uint32_t reg, uint8_t* out) const;

  std::vector<Command> commands() const;
  // The data of every command with that request code, in order.
  std::vector<std::vector<uint8_t>> DataOf(uint8_t request) const;
  std::vector<std::string> violations() const;
  // Acknowledge reads on 0x82 and the buffer size of each.
  std::vector<int> ack_read_sizes() const;
  int reset_requests() const;
  bool streaming() const;

 private:
  struct QueuedAck {
    std::vector<uint8_t> bytes;
    uint32_t ready_at;
    std::thread::id owner;
  };
  // A select/release pair or a serial header and its data request.
  struct Transaction {
    enum Kind { kNone, kRegisterBus, kSensorBus, kFlashBus, kHeader } kind = kNone;
    std::thread::id owner;
  };

  int OnCommand(const uint8_t* data, int length, int* transferred);
  int OnAckIn(uint8_t* data, int length, int* transferred);
  int OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);
  // Applies a request; answers false when the camera fails it, and the
  // answer bytes of a read (asked bytes long).
  bool Apply(const Command& c, std::vector<uint8_t>* answer, bool* silent);
  void CheckTransaction(const Command& c);
  void DecodeRaw(const std::vector<uint8_t>& frame);
  std::vector<uint8_t> Ack(uint16_t status, uint16_t length_field, uint16_t id,
                           const std::vector<uint8_t>& data) const;
  void Violation(std::string text);
  uint32_t Now() const;

  UsbBus* bus_;
  UsbDevice* device_;
  Options options_;
  mutable std::mutex lock_;
  std::deque<std::vector<Reply>> scripts_;
  std::deque<QueuedAck> acks_;
  std::vector<Command> commands_;
  std::vector<std::string> violations_;
  std::vector<int> ack_read_sizes_;
  Transaction transaction_;
  std::map<uint8_t, uint32_t> fpga_;
  std::map<uint8_t, std::vector<uint16_t>> fpga_values_;
  std::map<uint32_t, std::map<uint16_t, uint16_t>> sensor_;
  std::map<uint32_t, uint8_t> tg_bytes_;   // field << 16 | word
  std::map<uint32_t, TgPair> tg_pairs_;    // field << 16 | word
  std::map<uint32_t, uint8_t> afe_;
  std::vector<uint8_t> header_;            // last 0xE4 header
  uint8_t bus_address_byte_ = 0;           // last 0xB0 byte
  uint8_t tg_status_ = 0;
  bool probed_ = false;
  uint32_t probe_time_ = 0;
  int reset_requests_ = 0;
  bool streaming_ = false;
  int remove_on_ = -1;
};

}  // namespace fakehw
