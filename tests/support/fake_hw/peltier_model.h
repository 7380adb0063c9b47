// The Peltier element of a cooled camera behind camera register 70, for
// tests of the host-side cooling control.
//
// Register 70: bits 0-15 written with bit 17 set the DAC code of the Peltier
// voltage (V = code x 2.5 / (4 x 16383)); bit 16 enables the drive; bits
// 18-24 are kept as written; bit 25 written as 1 restarts the watchdog and
// clears its trip; bit 26 is the host's heartbeat; bits 28-30 select the ADC
// channel (2 hot side, 3 cold side of the element). A read answers the ADC
// result of the selected channel in bits 0-15 (thermistor R against 2700
// ohms from 3.3 V, 4.096 V over 32768 counts), the bits as written, bit 27
// once the heartbeat has not toggled for more than the watchdog time (the
// camera then stops the drive), and bit 31 (busy) for a number of reads
// after each set-voltage request: the model advances per read, since a
// host that polls without sleeping never moves a virtual clock.
//
// Both sides follow a first-order thermal model on the board's clock: each
// side tends exponentially to ambient - cold_drop_per_volt x V (cold) or
// ambient + hot_rise_per_volt x V (hot) with its own time constant, V the
// Peltier voltage while the drive is on, 0 otherwise. Thermistors follow
// the IEC 60751 Pt1000 curve unless a test fixes a resistance (an open one
// is infinite).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class PeltierModel {
 public:
  struct Options {
    double ambient_c = 25.0;
    double cold_start_c = 25.0;
    double hot_start_c = 25.0;
    double cold_drop_per_volt = 60.0;  // steady-state cold-side drop at full voltage
    double hot_rise_per_volt = 40.0;
    double cold_tau_ms = 4000.0;
    double hot_tau_ms = 8000.0;
    int busy_reads = 3;                // reads that show busy after a set-voltage request
    bool stuck_busy = false;           // busy never clears
    uint32_t watchdog_ms = 10000;
  };
  static constexpr uint32_t kRegister = 70;
  static constexpr uint32_t kChannelHot = 2;
  static constexpr uint32_t kChannelCold = 3;

  explicit PeltierModel(const Options& options);

  // IEC 60751 Pt1000 resistance at t degrees Celsius (t >= 0 form).
  static double Pt1000(double celsius);
  // The ADC count for a thermistor of the given resistance.
  static uint32_t AdcCount(double ohms);

  // A fixed thermistor resistance for a channel (infinity: open); nullopt
  // returns to the temperature curve.
  void FixResistance(uint32_t channel, std::optional<double> ohms);
  // Sets a side's temperature at once.
  void SetCold(double celsius);
  void SetHot(double celsius);
  void SetAmbient(double celsius);

  double cold_c() const;
  double hot_c() const;
  uint32_t dac_code() const;
  bool enabled() const;
  bool tripped() const;
  int heartbeat_toggles() const;
  int voltage_requests() const;

  // Adds the element's state to a snapshot under "peltier:": "dac_code",
  // "enable", "kept_bits" (18-24 as written), "heartbeat", "channel",
  // "busy_reads_left", "trip_latch" (the watchdog's trip), the sides'
  // temperatures as at the last access ("cold_temperature",
  // "hot_temperature", "ambient_temperature": signed thousandths of a
  // degree as 64-bit words) and the counters "heartbeat_toggles" and
  // "voltage_requests". Takes the model's mutex only; InstallPeltierModel
  // adds it as a state source of the board.
  void AddState(DeviceState* state) const;

  // Drives the element directly (a camera's own cooler control rather than
  // register 70): the DAC code and the enable, at board time now.
  void Drive(uint32_t dac_code, bool enabled, uint32_t now);
  // Brings both sides to board time now.
  void Advance(uint32_t now);
  // The DAC code of full drive (2.5 V).
  static constexpr uint32_t kFullDriveCode = 4 * 16383;

  // Behaviour internals (board time in ms).
  void OnWrite(uint32_t value, uint32_t now);
  uint32_t OnRead(uint32_t now);

 private:
  void AdvanceLocked(uint32_t now);
  double ResistanceLocked(uint32_t channel) const;

  mutable std::mutex lock_;
  Options options_;
  double cold_;
  double hot_;
  std::optional<double> fixed_[8];
  uint32_t dac_ = 0;
  bool enable_ = false;
  uint32_t kept_bits_ = 0;  // 18-24
  uint32_t heartbeat_ = 0;
  uint32_t channel_ = 0;
  int busy_left_ = 0;
  bool tripped_ = false;
  bool started_ = false;
  uint32_t last_ms_ = 0;
  uint32_t last_beat_ms_ = 0;
  int toggles_ = 0;
  int requests_ = 0;
};

// Installs the model on register 70 of the unit (0 behind the PCIe driver
// model).
std::shared_ptr<PeltierModel> InstallPeltierModel(Board& board, uint32_t unit,
                                                  const PeltierModel::Options& options);

}  // namespace fakehw
