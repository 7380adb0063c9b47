// The USB camera with the AR1820HS sensor, as its USB requests see it: the
// 32-bit FPGA registers (227 writes register | 0x80 and the value most
// significant byte first; 228 selects a register, 231 answers it in 4
// little-endian bytes), the camera's I2C bus behind requests 180 (write)
// and 181 (read) with the value field naming the device (bus address * 256
// + 2): the sensor at 0x6E and a second device at 0x92 with 16-bit
// registers sent most significant byte first, and a 256-byte EEPROM at
// 0xA0, erased (0xFF) at the start. An unknown I2C device answers failed.
//
// Request 228 is the camera controller's transfer set-up, which the
// firmware flash's read set-up (0xE4) shares: given the flash relay, a
// set-up whose second word is not 8 goes to the flash, as on the camera.
//
// The camera starts as after power-up: the sensor holds its power-up
// values (SensorPowerUpValues: chip id, clock tree, window, line and frame
// length, read mode), FPGA register 1 holds a firmware version whose bits
// 0-3 are not zero (the logic answers), register 7 has bit 14 set (the
// streamer idle) and the top byte of register 66 is the clock factor K of
// the camera logic, which writes do not change.
//
// The camera logic's lines, timestamp counter and controller:
//  - register 27 bits 7-18 read the levels of the twelve lines (SetLineLevels),
//    whatever the host writes there (its other bits are stored as written);
//  - a write of register 14 with bit 2 set latches the timestamp counter
//    (SetTimestampCounter) into registers 14 (low word) and 15 (high word);
//    a write of register 101 with bit 7 set resets the counter to 0 (bit 7
//    reads back clear, the other bits are stored);
//  - request 0xC0 answers the controller's firmware version word in 4
//    little-endian bytes.
//
// The packer (register 113 bits 4-7 non-zero while busy) and the streamer
// (register 7 bit 14 clear while busy) can be made slow to drain: after the
// next write of register 2 with bit 3 clear (the stream's stop) they stay
// busy for a set number of milliseconds of the reading thread's clock (a
// VirtualClock's when the thread has one), or forever.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/armed_failure.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

class Ar1820hsPersonality {
 public:
  static constexpr uint8_t kSensor = 0x6E;
  static constexpr uint8_t kSecond = 0x92;
  static constexpr uint8_t kEeprom = 0xA0;
  static constexpr size_t kEepromSize = 256;

  // FPGA registers with a behaviour.
  static constexpr uint32_t kFirmwareRegister = 1;
  static constexpr uint32_t kStreamControlRegister = 2;
  static constexpr uint32_t kStreamerStatusRegister = 7;
  static constexpr uint32_t kAcquisitionGateRegister = 23;
  static constexpr uint32_t kSequencingRegister = 66;
  static constexpr uint32_t kPackerStatusRegister = 113;
  // The payload transfer size the host sets before a stream start.
  static constexpr uint32_t kPayloadTransferSizeRegister = 116;
  // The user header words: register 36 holds the word's address, a write
  // of register 37 puts its value into that word of every image's header.
  static constexpr uint32_t kHeaderAddressRegister = 36;
  static constexpr uint32_t kHeaderDataRegister = 37;
  // The header word whose value the frame leader carries as its pixel
  // format (the leader's bytes 28-31).
  static constexpr uint32_t kHeaderPixelFormatWord = 7;
  static constexpr uint32_t kTimestampLowRegister = 14;
  static constexpr uint32_t kTimestampHighRegister = 15;
  static constexpr uint32_t kLineRegister = 27;
  static constexpr uint32_t kTimestampResetRegister = 101;
  static constexpr uint32_t kTimestampLatchBit = 1u << 2;
  static constexpr uint32_t kTimestampResetNowBit = 1u << 7;
  static constexpr uint32_t kLineLevelShift = 7;
  static constexpr uint32_t kLineLevelMask = 0xFFFu << kLineLevelShift;
  static constexpr uint16_t kControllerVersionRequest = 0xC0;
  static constexpr uint32_t kControllerVersion = 0x00000207;
  static constexpr uint32_t kFirmwareVersion = 0x01000203;
  static constexpr uint32_t kStreamEnableBit = 1u << 3;
  static constexpr uint32_t kStreamerIdleBit = 1u << 14;
  static constexpr uint32_t kPackerBusyBits = 0xF0;
  // The camera logic's clock factor (MHz) in register 66 bits 24-31.
  static constexpr uint8_t kClockFactor = 104;
  // The image the camera sends with the window the host sets at open: the
  // model's 4896 x 3680 of the sensor's 4912 x 3684 pixels.
  static constexpr uint32_t kImageWidth = 4896;
  static constexpr uint32_t kImageHeight = 3680;
  // The sensor's output size registers (width, height): the camera sends
  // images of that size.
  static constexpr uint16_t kOutputWidthRegister = 0x034C;
  static constexpr uint16_t kOutputHeightRegister = 0x034E;
  // A busy time that never ends.
  static constexpr uint32_t kNever = 0xFFFFFFFFu;

  // The sensor's power-up values the camera starts with, as {register, value}.
  static const std::vector<std::pair<uint16_t, uint16_t>>& SensorPowerUpValues();

  Ar1820hsPersonality();
  // Installs the handlers of requests 180, 181, 227, 228 and 231.
  void Attach(UsbCommandResponder* responder, UsbSpiFlash* flash = nullptr);

  void SetFpga(uint32_t reg, uint32_t value);
  // What a read of the register answers now (busy bits included).
  uint32_t Fpga(uint32_t reg) const;
  // FPGA register writes in order.
  std::vector<std::pair<uint32_t, uint32_t>> fpga_writes() const;
  // Whether the camera's sensor and logic are started as the host's start
  // leaves them: register 2 bit 3 (stream enable), sensor 0x301A bit 2
  // (streaming), sensor 0x30B4 bit 4 (the output gate) and register 23
  // bit 0 (the acquisition gate). Frames flow only then.
  bool SensorStarted() const;
  // The values written to one FPGA register, in order.
  std::vector<uint32_t> FpgaWritesTo(uint32_t reg) const;
  // How many times the camera answered a read of the FPGA register.
  size_t FpgaReads(uint32_t reg) const;
  // A user header word as the host last wrote it; none before a write.
  std::optional<uint32_t> HeaderWord(uint32_t address) const;

  // 16-bit registers of an I2C device (kSensor or kSecond).
  void SetI2c(uint8_t device, uint16_t reg, uint16_t value);
  uint16_t I2c(uint8_t device, uint16_t reg) const;
  // Reads of the register answer the value whatever is written to it (the
  // writes are still taken and logged); UnpinI2c gives it back its
  // stored value.
  void PinI2c(uint8_t device, uint16_t reg, uint16_t value);
  void UnpinI2c(uint8_t device, uint16_t reg);
  // The sensor's (kSensor) register writes in order as {register, value}.
  std::vector<std::pair<uint16_t, uint16_t>> sensor_writes() const;
  // Clears the write logs and the read counts.
  void ClearLogs();

  // Writes of the sensor register answer failed (and are neither taken nor
  // logged) while fail is set; every other request works.
  void FailSensorWritesTo(uint16_t reg, bool fail);

  // The twelve line levels, line n at bit n.
  void SetLineLevels(uint32_t levels);
  uint32_t LineLevels() const;
  // The free-running timestamp counter, as a latch would take it now.
  void SetTimestampCounter(uint64_t ticks);
  uint64_t TimestampCounter() const;
  // Resets of the counter through register 101 bit 7 so far.
  size_t TimestampResets() const;
  // The word that request 0xC0 answers.
  void SetControllerVersion(uint32_t word);

  std::vector<uint8_t> Eeprom(size_t address, size_t length) const;
  void SetEeprom(size_t address, const std::vector<uint8_t>& bytes);

  // false: every request to the sensor fails (the sensor does not answer).
  void SetSensorAnswers(bool answers);
  // false: every FPGA register request (227, the register select of 228,
  // 231) fails.
  void SetFpgaAnswers(bool answers);
  // The write request of the FPGA register after `skip` more accepted
  // writes of it fails once (neither taken nor logged).
  void FailFpgaWrite(uint32_t reg, uint32_t skip = 0);
  // A camera without a working sensor head: register 1 reads 0 and the
  // sensor does not answer; the FPGA still takes its writes. false restores
  // both.
  void SetDead(bool dead);
  // The clock factor in register 66 bits 24-31.
  void SetClockFactor(uint8_t k);
  // How long the packer and the streamer stay busy after the next stream
  // stop (a write of register 2 with bit 3 clear), in milliseconds;
  // kNever: busy from now on. 0 (the start): idle.
  void SetPackerBusyMs(uint32_t ms);
  void SetStreamerBusyMs(uint32_t ms);

  // What the camera holds, under "ar1820:" keys (0 left out): the FPGA
  // registers as stored ("ar1820:fpga:<register>"; the line levels and busy
  // bits are what a read adds) and the selected one
  // ("ar1820:fpga:selected"), the registers of the I2C devices
  // ("ar1820:i2c:<device>:<register>", device 6E the sensor, 92 the second
  // one), the EEPROM ("ar1820:eeprom:<address>", 32-bit little-endian
  // words), the line levels ("ar1820:line_levels"), the controller's
  // version word ("ar1820:controller_version"), whether a stream stop has
  // started the packer's or streamer's drain ("ar1820:packer_draining",
  // "ar1820:streamer_draining") and, as counters, the timestamp counter
  // ("ar1820:timestamp_counter"), its resets ("ar1820:timestamp_resets")
  // and the reads of each FPGA register ("ar1820:fpga:reads:<register>").
  // The write logs and the test's own settings (failures, pins, a dead
  // head, drain times) are left out.
  void AddState(DeviceState* state) const;

 private:
  // How long a part stays busy and, once the stop has come, until when.
  struct Drain {
    uint32_t ms = 0;
    std::optional<uint32_t> since;  // the tick of the stop that started it
    bool Busy(uint32_t now) const;
  };
  uint32_t ReadFpgaLocked(uint32_t reg) const;
  void WriteFpgaLocked(uint32_t reg, uint32_t value);

  mutable std::mutex lock_;
  std::map<uint32_t, uint32_t> fpga_;
  uint32_t selected_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fpga_writes_;
  std::map<uint32_t, size_t> fpga_reads_;
  std::map<uint8_t, std::map<uint16_t, uint16_t>> i2c_;
  std::map<uint32_t, uint32_t> header_words_;
  std::map<std::pair<uint8_t, uint16_t>, uint16_t> pinned_;
  std::vector<std::pair<uint16_t, uint16_t>> sensor_writes_;
  std::vector<uint8_t> eeprom_;
  std::set<uint16_t> failing_sensor_writes_;
  uint32_t line_levels_ = 0;
  uint64_t timestamp_ = 0;
  size_t timestamp_resets_ = 0;
  uint32_t controller_version_ = kControllerVersion;
  bool sensor_answers_ = true;
  bool fpga_answers_ = true;
  std::map<uint32_t, uint32_t> fpga_write_failures_;  // register: writes to take first
  bool dead_ = false;
  Drain packer_;
  Drain streamer_;
};

}  // namespace fakehw
