// The image sensor chip of legacy USB 3.0 cameras with a VITA- or
// PYTHON-type sensor, behind the sensor bank of serial format 2 (9-bit
// addresses, 16-bit values) of the kit's LegacyUsb3Camera, together with the
// parts of the camera FPGA that bring such a sensor up:
//
// - the clock generator: a write to FPGA register 32 sets the sensor clock
//   (kept in clock_settings()) and restarts the FPGA DLL and the sensor PLL
//   (their poll counts start again);
// - the DLL status in FPGA register 34: reads show dll_unlocked_value until
//   the dll_lock_after-th read since the last clock setting, which and every
//   later read show dll_locked_value (the low four bits 0xE: locked);
// - the data-path training: FPGA register 105 written with 1 starts a
//   training; reads of FPGA register 106 show training_busy_value until the
//   training_done_after-th read since the start, which and every later read
//   show training_done_value (bits 4 to 7 set: trained); without a started
//   training the register reads training_busy_value;
// - the PLL lock in sensor register 24: reads answer 0 until the
//   pll_lock_after-th read since the last clock setting or sensor reset
//   (FPGA register 96), which and every later read answer pll_locked_value;
// - the sensor registers themselves are the camera's bank of format 2
//   (SetSensor / Sensor / HasSensor of the camera): nothing of the chip
//   clears them, so the sequencer signature in register 510 survives a stop
//   and a start (standby, power-up, training) as on the real sensor;
// - an ordered log of every FPGA register value and every sensor register
//   write the camera accepted, for comparing whole traffic sequences, and a
//   count of the reads of each register.
//
// Its state (AddState, under "lvita:"): "clock" (the last clock setting),
// "training_started" (a training was started: register 106 follows it), the
// poll counts "dll:reads", "pll:reads" and "training:reads", the trainings
// "trainings" and the reads counted of each register.
//
// kNever as a poll count keeps that status from ever turning good.
// Attach with LegacyUsb3Camera::AttachSensorChip(&chip, 2) (which switches
// the camera's sensor registers to format 2); the chip must outlive its
// attachment.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/legacy_sensor_chip.h"

namespace fakehw {

class LegacyVitaChip : public LegacyLoggingChip {
 public:

  // FPGA and sensor registers the chip models.
  static constexpr uint8_t kClockGeneratorRegister = 32;
  static constexpr uint8_t kDllStatusRegister = 34;
  static constexpr uint8_t kSensorResetRegister = 96;
  static constexpr uint8_t kTrainingStartRegister = 105;
  static constexpr uint8_t kTrainingStatusRegister = 106;
  static constexpr uint16_t kPllLockRegister = 24;
  static constexpr uint16_t kSignatureRegister = 510;

  struct Behaviour {
    // The nth read of FPGA 34 since the last clock setting shows the lock
    // (1: the first read).
    uint32_t dll_lock_after = 1;
    uint16_t dll_locked_value = 0x000E;
    uint16_t dll_unlocked_value = 0x0000;
    // The nth read of FPGA 106 since the training start shows it done.
    uint32_t training_done_after = 1;
    uint16_t training_done_value = 0x00F0;
    uint16_t training_busy_value = 0x0000;
    // The nth read of sensor 24 since the last clock setting or reset shows
    // the lock.
    uint32_t pll_lock_after = 1;
    uint16_t pll_locked_value = 0x0001;
  };

  LegacyVitaChip() = default;
  explicit LegacyVitaChip(const Behaviour& behaviour) : behaviour_(behaviour) {}

  // Replaces the behaviour; the poll counts start again.
  void SetBehaviour(const Behaviour& behaviour);

  // Every value written to FPGA register 32, in order.
  std::vector<uint16_t> clock_settings() const;
  // Trainings started (FPGA 105 written with 1).
  int trainings() const;

  // ---- the camera's side (LegacyUsb3Camera calls these under its lock) ----

  // An FPGA register value the camera accepted.
  void OnFpgaWrite(uint8_t reg, uint16_t value) override;
  // An FPGA register read: true with *value when the chip answers it.
  bool OnFpgaRead(uint8_t reg, uint16_t* value) override;
  // A sensor register write the camera stored in its bank.
  void OnSensorWrite(uint16_t reg, uint16_t value) override;
  // A sensor register read: true with *value when the chip answers it
  // (otherwise the bank's value goes out).
  bool OnSensorRead(uint16_t reg, uint16_t* value) override;
  void AddState(DeviceState* state) const override;

 private:
  Behaviour behaviour_;
  std::vector<uint16_t> clock_settings_;
  uint32_t dll_polls_ = 0;
  uint32_t pll_polls_ = 0;
  uint32_t training_polls_ = 0;
  bool training_started_ = false;
  int trainings_ = 0;
};

}  // namespace fakehw
