// An image sensor chip behind the sensor bank of the kit's LegacyUsb3Camera
// (attached with LegacyUsb3Camera::AttachSensorChip): it sees every FPGA and
// sensor register write the camera accepts and may answer FPGA and sensor
// register reads itself (the status registers it models); the reads it does
// not answer come from the camera's register file and sensor bank.
//
// LegacyLoggingChip is such a chip with the traffic record the kit's sensor
// chips share: an ordered log of every FPGA and sensor register write the
// camera accepted, for comparing whole traffic sequences, and a count of the
// reads of each register. A chip derived from it logs and counts in its own
// On... handlers, under the lock it shares with the log.
//
// A chip's state (AddState) is what it keeps beside the camera's register
// file and sensor bank: its clock settings, its status poll counts and
// attempts, and the reads counted of each register ("<chip>:reads:fpga:0xRR",
// "<chip>:reads:sensor:0xRRRR"); the write log is left out. The camera adds
// the state of the chip attached to it to its own (LegacyUsb3Camera::AddState).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class LegacySensorChip {
 public:
  virtual ~LegacySensorChip() = default;
  virtual void OnFpgaWrite(uint8_t reg, uint16_t value) = 0;
  // True when the chip answers the read (into value).
  virtual bool OnFpgaRead(uint8_t reg, uint16_t* value) = 0;
  virtual void OnSensorWrite(uint16_t reg, uint16_t value) = 0;
  virtual bool OnSensorRead(uint16_t reg, uint16_t* value) = 0;
  // What the chip keeps (see above); a chip that keeps nothing adds nothing.
  virtual void AddState(DeviceState* /*state*/) const {}
};

class LegacyLoggingChip : public LegacySensorChip {
 public:
  // A poll count that keeps a status from ever turning good.
  static constexpr uint32_t kNever = 0xFFFFFFFFu;

  // One register write as the camera accepted it.
  struct Write {
    enum Kind { kFpga, kSensor };
    Kind kind;
    uint16_t reg;
    uint16_t value;
    bool operator==(const Write& other) const {
      return kind == other.kind && reg == other.reg && value == other.value;
    }
  };

  LegacyLoggingChip() = default;
  LegacyLoggingChip(const LegacyLoggingChip&) = delete;
  LegacyLoggingChip& operator=(const LegacyLoggingChip&) = delete;

  // The whole write log, and its FPGA and sensor parts.
  std::vector<Write> writes() const;
  std::vector<Write> fpga_writes() const;
  std::vector<Write> sensor_writes() const;
  // The values written to one sensor or FPGA register, in order.
  std::vector<uint16_t> SensorValues(uint16_t reg) const;
  std::vector<uint16_t> FpgaValues(uint8_t reg) const;
  // Reads served so far of an FPGA register or a sensor register.
  int FpgaReads(uint8_t reg) const;
  int SensorReads(uint16_t reg) const;
  // Forgets the write log and the read counts (a chip's own poll and
  // attempt counts stay).
  void ClearLog();

 protected:
  // True once count polls reached the nth (after) one; never for kNever.
  static bool Reached(uint32_t count, uint32_t after) {
    return after != kNever && count >= after;
  }
  // Record a write or count a read; the caller holds lock_.
  void LogFpgaWrite(uint8_t reg, uint16_t value);
  void LogSensorWrite(uint16_t reg, uint16_t value);
  void CountFpgaRead(uint8_t reg);
  void CountSensorRead(uint16_t reg);
  // The read counts under "<prefix>:reads:..."; the caller holds lock_.
  void AddReadCounts(const std::string& prefix, DeviceState* state) const;

  mutable std::mutex lock_;

 private:
  std::vector<Write> Filtered(Write::Kind kind) const;
  std::vector<uint16_t> Values(Write::Kind kind, uint16_t reg) const;

  std::vector<Write> writes_;
  std::vector<std::pair<uint8_t, int>> fpga_reads_;
  std::vector<std::pair<uint16_t, int>> sensor_reads_;
};

// A chip that only logs: its writes and read counts, no register of its own
// (the camera's registers answer). For sensor types that drive no sensor
// bank, such as the CCD cameras. Its state: the read counts under "lchip:".
class LegacyPassiveChip : public LegacyLoggingChip {
 public:
  void AddState(DeviceState* state) const override {
    std::lock_guard<std::mutex> guard(lock_);
    AddReadCounts("lchip", state);
  }
  void OnFpgaWrite(uint8_t reg, uint16_t value) override {
    std::lock_guard<std::mutex> guard(lock_);
    LogFpgaWrite(reg, value);
  }
  bool OnFpgaRead(uint8_t reg, uint16_t*) override {
    std::lock_guard<std::mutex> guard(lock_);
    CountFpgaRead(reg);
    return false;
  }
  void OnSensorWrite(uint16_t reg, uint16_t value) override {
    std::lock_guard<std::mutex> guard(lock_);
    LogSensorWrite(reg, value);
  }
  bool OnSensorRead(uint16_t reg, uint16_t*) override {
    std::lock_guard<std::mutex> guard(lock_);
    CountSensorRead(reg);
    return false;
  }
};

}  // namespace fakehw
