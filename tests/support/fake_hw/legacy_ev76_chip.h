// The image sensor chip of legacy USB 3.0 cameras with an EV76C560 or
// EV76C570 sensor, behind the sensor bank of serial format 0 (7-bit
// addresses, 16-bit values) of the kit's LegacyUsb3Camera, together with the
// FPGA clock generator's DLL that such a camera calibrates:
//
// - the DLL status in FPGA register 34: a DLL start (FPGA register 33
//   written with 0xF0) begins an attempt; reads show dll_unlocked_value
//   until the dll_lock_after-th read of the attempt, which and every later
//   read of it show dll_locked_value (the low four bits 0xE: locked). A
//   generator reset (FPGA register 33 written with 0xAA) is counted; while
//   fewer than resets_before_lock resets were made no read shows the lock.
//   Reads before any DLL start count as an attempt of their own;
// - a camera with a fixed clock: with fixed_clock every read of FPGA
//   register 34 answers 0;
// - the readout busy bit (bit 6) of the status register 62: a write to the
//   sequencer control register 11 starts a readout change; the first
//   busy_polls reads of register 62 after it show status_value with bit 6
//   set, every later read status_value with bit 6 clear;
// - the other sensor registers are the camera's bank of format 0
//   (SetSensor / Sensor / HasSensor of the camera);
// - an ordered log of every FPGA register value and every sensor register
//   write the camera accepted, for comparing whole traffic sequences, and a
//   count of the reads of each register.
//
// Its state (AddState, under "lev76:"): the poll counts "dll:reads" and
// "status:reads", the DLL starts "dll:starts", the generator resets
// "generator:resets" and the reads counted of each register.
//
// kNever as a count keeps that status from ever turning good. Attach with
// LegacyUsb3Camera::AttachSensorChip(&chip, LegacyEv76Chip::kFormat); the
// chip must outlive its attachment.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/legacy_sensor_chip.h"

namespace fakehw {

class LegacyEv76Chip : public LegacyLoggingChip {
 public:
  // The serial format of the sensor bank the chip sits behind.
  static constexpr uint32_t kFormat = 0;

  // FPGA and sensor registers the chip models.
  static constexpr uint8_t kDllControlRegister = 33;
  static constexpr uint8_t kDllStatusRegister = 34;
  static constexpr uint16_t kDllStart = 0xF0;
  static constexpr uint16_t kGeneratorReset = 0xAA;
  static constexpr uint16_t kSequencerRegister = 11;
  static constexpr uint16_t kStatusRegister = 62;
  static constexpr uint16_t kBusyBit = 0x0040;

  struct Behaviour {
    // The nth read of FPGA 34 in a DLL attempt shows the lock (1: the
    // first read).
    uint32_t dll_lock_after = 1;
    // Generator resets needed before any attempt can lock.
    uint32_t resets_before_lock = 0;
    uint16_t dll_locked_value = 0x000E;
    uint16_t dll_unlocked_value = 0x0001;
    // FPGA 34 reads 0 (no clock generator to calibrate).
    bool fixed_clock = false;
    // Reads of sensor 62 after a write to sensor 11 that show the busy bit.
    uint32_t busy_polls = 0;
    uint16_t status_value = 0x0000;
  };

  LegacyEv76Chip() = default;
  explicit LegacyEv76Chip(const Behaviour& behaviour) : behaviour_(behaviour) {}

  // Replaces the behaviour; the attempt, reset and busy counts start again.
  void SetBehaviour(const Behaviour& behaviour);

  // DLL starts (FPGA 33 ← 0xF0) and generator resets (FPGA 33 ← 0xAA) so
  // far (since the last SetBehaviour).
  int dll_starts() const;
  int generator_resets() const;

  // ---- the camera's side (LegacyUsb3Camera calls these under its lock) ----

  void OnFpgaWrite(uint8_t reg, uint16_t value) override;
  bool OnFpgaRead(uint8_t reg, uint16_t* value) override;
  void OnSensorWrite(uint16_t reg, uint16_t value) override;
  bool OnSensorRead(uint16_t reg, uint16_t* value) override;
  void AddState(DeviceState* state) const override;

 private:
  Behaviour behaviour_;
  uint32_t dll_polls_ = 0;
  uint32_t status_polls_ = 0;
  int dll_starts_ = 0;
  int resets_ = 0;
};

}  // namespace fakehw
