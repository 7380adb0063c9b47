// A Sony IMX sensor behind the CX3 bridge's I2C master: 8-bit registers at
// 16-bit addresses, one data byte a transfer (bridge requests 180 write and
// 181 read, the device address in the request value's high byte).
//
// A register reads back what was last written (or its power-up value, 0
// when none is given). A transfer of several bytes writes or reads
// consecutive registers from the one it names, as the sensor's I2C port
// does. These registers mean something to the model:
//   - the standby register (1: standby, 0: operating; powers up at 1),
//   - the master-operation register, on sensors that have one (1: the
//     sensor's own timing stopped, 0: running; powers up at 1),
//   - the streaming register, on sensors that have one (1: streaming,
//     0: off; powers up at 0),
//   - the register hold (non-zero: held); every write is logged with
//     whether it was made while the hold was set, so a test can see the
//     groups written under one hold and whether the last hold was released.
// A write can be set to fail: the n-th write of a register from then on is
// refused (nothing stored, nothing logged); the bridge answers it failed.
//
// Thread-safe: every member takes the chip's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class MipiImxChip {
 public:
  struct Options {
    uint8_t device = 0x34;               // I2C device address
    uint16_t standby_register = 0x3000;  // 1 standby, 0 operating
    std::optional<uint16_t> master_register = 0x3002;  // 1 stopped, 0 running
    uint16_t hold_register = 0x3001;     // non-zero: held
    std::optional<uint16_t> streaming_register;  // 1 streaming, 0 off
    // Power-up contents besides the standby and master registers (both 1)
    // and the streaming register (0).
    std::map<uint16_t, uint8_t> registers;
  };
  struct Write {
    uint16_t reg = 0;
    uint8_t value = 0;
    bool held = false;  // made while the hold was set (the hold's own writes: false)
    bool operator==(const Write& o) const {
      return reg == o.reg && value == o.value && held == o.held;
    }
  };

  explicit MipiImxChip(const Options& options);

  const Options& options() const { return options_; }
  // Current contents (0 when never set).
  uint8_t Reg(uint16_t reg) const;
  bool Has(uint16_t reg) const;
  // Direct, not logged: one register, or consecutive ones from `reg` on.
  void SetReg(uint16_t reg, uint8_t value);
  void SetRegs(uint16_t reg, const std::vector<uint8_t>& bytes);
  bool InStandby() const;
  // False on a sensor without a master-operation register.
  bool MasterRunning() const;
  // False on a sensor without a streaming register.
  bool Streaming() const;
  bool Held() const;

  // Every accepted write in order.
  std::vector<Write> writes() const;
  std::vector<Write> WritesOf(uint16_t reg) const;
  void ClearWrites();
  // The writes made under each hold, one group for each write that set the
  // hold (from a released state), in order; the last group may still be
  // open (Held()).
  std::vector<std::vector<Write>> HeldGroups() const;

  // The nth write of `reg` from now on (1: the next one) is refused.
  void FailWrite(uint16_t reg, uint32_t nth = 1);

  // The bridge's side: a write of bytes from `reg` on (false when it is
  // refused: the n-th write of `reg` set to fail); a read of `count` bytes.
  bool OnWrite(uint16_t reg, const std::vector<uint8_t>& bytes);
  bool OnWrite(uint16_t reg, uint8_t value) { return OnWrite(reg, std::vector<uint8_t>{value}); }
  std::vector<uint8_t> OnRead(uint16_t reg, size_t count) const;
  // The bytes of the last write that started at `reg` (one byte for a
  // register set otherwise; none for a register never set).
  std::vector<uint8_t> LastTransfer(uint16_t reg) const;

  // What the chip holds, under "mipi:" keys (0 left out): every register
  // ("mipi:<register>": the standby, master-operation, streaming and hold
  // registers among them) and, as counters, the write attempts of each
  // register ("mipi:attempts:<register>", refused ones included). The
  // write log is left out.
  void AddState(DeviceState* state) const;

 private:
  bool HeldLocked() const;

  mutable std::mutex lock_;
  const Options options_;
  std::map<uint16_t, uint8_t> registers_;
  std::vector<Write> writes_;
  std::map<uint16_t, size_t> widths_;  // bytes of the last write starting at a register
  // Write attempts per register, and the attempts that fail.
  std::map<uint16_t, uint32_t> attempts_;
  std::map<uint16_t, std::set<uint32_t>> fail_at_;
};

// Sensor types of the CX3 cameras that carry the chip.
inline constexpr uint32_t kSensorTypeImx675 = 59;
inline constexpr uint32_t kSensorTypeImx568 = 60;
inline constexpr uint32_t kSensorTypeImx556 = 61;

// The IMX675: standby 0x3000, master operation 0x3002, hold 0x3001.
MipiImxChip::Options Imx675MipiChipOptions();
// The IMX568: standby 0x3000, master operation 0x3010, hold 0x3034.
MipiImxChip::Options Imx568MipiChipOptions();
// The IMX556 (time of flight): device 0xAE, standby 0x1000, streaming
// 0x1001, hold 0x0102, no master-operation register.
MipiImxChip::Options Imx556MipiChipOptions();
// The chip of a CX3 camera's sensor type; none for the other sensors.
std::optional<MipiImxChip::Options> MipiImxChipOptionsFor(uint32_t sensor_type);

}  // namespace fakehw
