// The CMV-type image sensor chip of legacy USB 3.0 cameras (SAL types 5 and
// 6: 7-bit sensor addresses, 8-bit values), behind the sensor bank of
// serial format 1 or 3 of the kit's LegacyUsb3Camera, together with the
// parts of the camera FPGA that bring such a sensor up:
//
// - the clock generator: a write to FPGA register 32 sets the sensor clock
//   (kept in clock_settings()) and restarts the DLL (its poll count starts
//   again);
// - the DLL status in FPGA register 34: reads show dll_unlocked_value until
//   the dll_lock_after-th read since the last clock setting, which and every
//   later read show dll_locked_value (low four bits 0xE: locked);
// - the LVDS training: FPGA register 105 written with 1 starts a training
//   attempt. Attempt n (1: the first since the behaviour was set) follows
//   trainings[n - 1], the last entry for every later attempt (default_training
//   when the list is empty). Reads of FPGA register 106 show the attempt's
//   busy_value until its done_after-th read since the start, which and
//   every later read show done_value (kNever: the attempt never finishes,
//   so the caller's status poll times out); without a started training the
//   register reads the default training's busy_value. FPGA registers 110
//   and 109 answer the attempt's result words A and B (the tap group of
//   each channel, 4 bits each) from its start on;
// - the sensor registers themselves are the camera's bank of the attached
//   format (SetSensor / Sensor / HasSensor of the camera), e.g. the chip
//   identification in sensor register 125;
// - an ordered log of every FPGA register value and every sensor register
//   write the camera accepted, for comparing whole traffic sequences, and a
//   count of the reads of each register.
//
// Its state (AddState, under "lcmv:"): "clock" (the last clock setting),
// the poll counts "dll:reads" and "training:reads", the attempts
// "trainings" and the reads counted of each register.
//
// Attach with LegacyUsb3Camera::AttachSensorChip(&chip, 1) (type 5) or
// (&chip, 3) (type 6); the chip must outlive its attachment.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/legacy_sensor_chip.h"

namespace fakehw {

class LegacyCmvChip : public LegacyLoggingChip {
 public:

  // FPGA registers the chip models.
  static constexpr uint8_t kClockGeneratorRegister = 32;
  static constexpr uint8_t kDllStatusRegister = 34;
  static constexpr uint8_t kTrainingStartRegister = 105;
  static constexpr uint8_t kTrainingStatusRegister = 106;
  static constexpr uint8_t kResultWordBRegister = 109;
  static constexpr uint8_t kResultWordARegister = 110;

  // A result word whose four tap groups all read 1: no differing
  // neighbours, bits 12 and 0 set (a clean training in every channel mode).
  static constexpr uint16_t kCleanWord = 0x1111;

  // One training attempt.
  struct Training {
    // The nth read of FPGA 106 since the start shows done_value (kNever:
    // never, the attempt times out).
    uint32_t done_after = 1;
    uint16_t done_value = 0x00F0;
    uint16_t busy_value = 0x0000;
    // FPGA 110 (A) and FPGA 109 (B).
    uint16_t word_a = kCleanWord;
    uint16_t word_b = kCleanWord;
  };

  struct Behaviour {
    // The nth read of FPGA 34 since the last clock setting shows the lock
    // (1: the first read; kNever: never).
    uint32_t dll_lock_after = 1;
    uint16_t dll_locked_value = 0x000E;
    uint16_t dll_unlocked_value = 0x0000;
    // Attempt n follows trainings[n - 1]; the last entry repeats; an empty
    // list uses default_training for every attempt.
    std::vector<Training> trainings;
    Training default_training;
  };

  LegacyCmvChip() = default;
  explicit LegacyCmvChip(const Behaviour& behaviour) : behaviour_(behaviour) {}

  // Replaces the behaviour; the DLL poll count and the attempt count start
  // again.
  void SetBehaviour(const Behaviour& behaviour);

  // Every value written to FPGA register 32, in order.
  std::vector<uint16_t> clock_settings() const;
  // Training attempts started (FPGA 105 written with 1) since the
  // behaviour was set.
  int trainings() const;

  // ---- the camera's side (LegacyUsb3Camera calls these under its lock) ----
  void OnFpgaWrite(uint8_t reg, uint16_t value) override;
  bool OnFpgaRead(uint8_t reg, uint16_t* value) override;
  void OnSensorWrite(uint16_t reg, uint16_t value) override;
  bool OnSensorRead(uint16_t reg, uint16_t* value) override;
  void AddState(DeviceState* state) const override;

 private:
  const Training& Attempt() const;

  Behaviour behaviour_;
  std::vector<uint16_t> clock_settings_;
  uint32_t dll_polls_ = 0;
  uint32_t training_polls_ = 0;
  int trainings_ = 0;
};

}  // namespace fakehw
