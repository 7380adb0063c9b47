// The camera FPGA's SLVS-EC receiver as the sensor files drive it:
// behaviours on camera registers 64, 80, 81 and 82 of a Board.
//
// Register 64, the sensor interface control. A write that sets the start bit
// (1 on the IMX4xx boards, 13 on the IMX5xx, IMX661, IMX811 and IMX927
// boards) after a write that had it clear starts one link training. The
// register reads back as last written, except that the start bit reads 1
// when the last training locked the link and 0 otherwise; a write that
// clears the start bit keeps the lock as it was until the next start.
// With a training-output register named, a start locks only while the
// chip sends its training pattern (that register has a bit of the mask
// set), whatever the lock rule says; the start counts all the same.
//
// Register 80, the receiver's link control: bits 0-5 (lane and format codes)
// read back as written; bit 6 written 1 holds the transceivers in reset, and
// reads 1 when the link is locked, ready_delay_ms have passed on the board's
// clock since the lock, and the transceivers are not held in reset (never
// with never_ready: transceivers that do not come up). A write
// of bit 6 as 1 followed by one as 0 counts as one transceiver reset pulse.
//
// Registers 81 and 82 store the two packet lengths; every write is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class SensorChip;

inline constexpr uint32_t kRegSensorInterface = 64;
inline constexpr uint32_t kRegSlvsEcControl = 80;
inline constexpr uint32_t kRegSlvsEcPacketLength1 = 81;
inline constexpr uint32_t kRegSlvsEcPacketLength2 = 82;
// Register 80 bit 6: transceiver reset when written, ready when read.
inline constexpr uint32_t kSlvsEcReadyBit = 1u << 6;

class SlvsEcLink {
 public:
  enum class Lock {
    kAfterStarts,   // the lock_after_starts-th start and every later one lock
    kNever,         // no start locks
    kOutOfStandby,  // a start locks when the chip is not in standby then
  };
  struct Options {
    uint32_t start_bit = 1;        // 1 (IMX4xx) or 13 (IMX5xx/661/811/927) of camera register 64
    Lock lock = Lock::kAfterStarts;
    int lock_after_starts = 1;     // the k-th start (rising write of the start bit) locks
    // kOutOfStandby: a start locks only while the chip is not in standby
    // (without a chip every start locks). lock_after_starts does not apply.
    std::shared_ptr<SensorChip> chip;
    uint32_t ready_delay_ms = 0;   // register 80 bit 6 reads 1 this long after a lock
    bool never_ready = false;      // register 80 bit 6 never reads 1, locked or not
    // The receiver comes up locked: before any start the link reads as
    // locked since the board's clock began (register 64's start bit 1 and,
    // outside a transceiver reset, register 80 bit 6), as a receiver that
    // trains on its own once the sensor streams. Starts then count and lock
    // as the lock rule says.
    bool initially_locked = false;
    // The chip's training-output register and bit(s) (the IMX4xx sensors:
    // register 2, 0x40); mask 0 or no chip: no such condition.
    uint32_t training_output_address = 0;
    uint8_t training_output_mask = 0;
    // With a chip, a start locks only while the chip is out of standby, on
    // top of the lock rule (a sensor that sends no training pattern while
    // it sleeps); the start counts all the same.
    bool needs_operating_chip = false;
  };

  explicit SlvsEcLink(const Options& options);

  int starts() const;
  bool locked() const;
  int gtp_resets() const;  // pulses of register 80 bit 6 (written 1 then 0)
  bool reset_held() const;  // register 80 bit 6 last written 1
  std::vector<uint32_t> packet_lengths_81() const;
  std::vector<uint32_t> packet_lengths_82() const;

  // Adds the receiver's state to a snapshot: "slvs:start_bit" (the start
  // bit of the last write of 64), "slvs:locked", "slvs:lock_time_ms" (the
  // board's clock at the lock), "slvs:reset_held", and the counters
  // "slvs:starts" and "slvs:gtp_resets". The packet lengths are the stored
  // values of registers 81 and 82. Takes the link's mutex only;
  // InstallSlvsEcLink adds it as a state source of the board.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnInterfaceWrite(Board& board, uint32_t value);
  uint32_t InterfaceRead(uint32_t stored) const;
  void OnControlWrite(uint32_t value);
  uint32_t ControlRead(Board& board, uint32_t stored) const;
  void OnPacketLength(uint32_t address, uint32_t value);

 private:
  uint32_t StartMask() const { return 1u << options_.start_bit; }

  mutable std::mutex lock_;
  Options options_;
  int starts_ = 0;
  bool start_written_ = false;  // the start bit of the last write of 64
  bool locked_ = false;
  uint32_t locked_at_ = 0;      // board clock at the lock
  bool reset_held_ = false;
  int gtp_resets_ = 0;
  std::vector<uint32_t> lengths_81_;
  std::vector<uint32_t> lengths_82_;
};

std::shared_ptr<SlvsEcLink> InstallSlvsEcLink(Board& board, uint32_t unit,
                                              const SlvsEcLink::Options& options);

}  // namespace fakehw
