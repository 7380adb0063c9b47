// The supply monitors of the IMX4xx, IMX53x and IMX661 sensor boards as the
// camera FPGA keeps them current: behaviours installed on a Board.
//
// ADS1115 voltage monitor: four channels (1 VCC_ADJ1, 2 VCC_ADJ2, 3 VCC5V0,
// 4 VCC3V3), each read as count = volts / (2 x 0.000125) truncated to an
// unsigned 16-bit count. Two channels share one register, the lower channel
// in bits 0-15 and the higher in bits 16-31; the layout chooses the
// registers: X4G3 boards of the IMX4xx and IMX661 register 83 (channels 1 and
// 2) and 90 (3 and 4), IMX53x boards register 89 (1 and 2) and 90 (3 and 4).
//
// Cable drop: the FPGA measures channel 2 at the sensor-board end of the
// cable. While the measurement load is switched on, channel 2 reads
// U0 x 10.06 / (10.06 + R) for the set voltage U0 and the cable resistance R.
// The load is a bit of the power-sequence controller (LensPowerController,
// register 84): the model reads its port register load_port at every read of
// the monitor and counts the load on while (port & load_mask) != 0. Without
// a controller the load is always off. On the boards whose measurement load
// is a step of the sensor power stage (the IMX53x X4G3 board), the model
// reads the power stage's enable field instead: the load is on while
// (power_enable() & power_stage_load_mask) != 0, the enable of the
// measurement step 6 (and 4) but not those of power-up (2, 3) or off (0).
//
// PAC1934 power monitor behind register 86: a write selects a probe with its
// code in bits 24-31; a read answers the probe's raw 16-bit value in bits
// 0-15 with the selected code kept in bits 24-31. Odd codes are bus voltages
// (raw x 0.000488 V), even codes sense voltages read as currents
// (raw x 1.5e-6 / 0.015 A). A probe without a value reads 0, unless the
// probes follow the rails (probes_from_rails). The probes in pairs (bus,
// sense): 1 and 0 the main input VCC_in, 3 and 2 VCC_ADJ2, 5 and 4 VCC_ADJ1,
// 7 and 6 the platform supply VCC_plt.
//
// Readings that follow the rails: VCC_ADJ1 and VCC_ADJ2 read as the ADS1115
// channels 1 and 2 (channel 2 with the cable drop while the load is on);
// VCC_ADJ2 carries the load's current, its reading / 10.06 ohms, while the
// load is on and nothing else, VCC_ADJ1 nothing; VCC_plt reads
// platform_volts and carries the current of the power DAC's outputs (each
// channel 1, 2, 4, 8 at address 0: its voltage / dac_load_ohms); VCC_in
// reads main_volts and carries the power of the three rails over
// main_volts. Raw values are rounded to the nearest and held at 0xFFFF.
// A raw value set for a probe replaces its reading.
//
// Main supply monitor (main_monitor), register 78 of the X4G3 board: the
// main input's bus raw in bits 0-15 and its sense raw in bits 16-31, the
// values probes 1 and 0 answer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class LensPowerController;
class SupplyDac;

inline constexpr uint32_t kRegAdsX4G3Low = 83;    // X4G3: channels 1 and 2
inline constexpr uint32_t kRegAdsImx53xLow = 89;  // IMX53x: channels 1 and 2
inline constexpr uint32_t kRegAdsHigh = 90;       // channels 3 and 4
inline constexpr uint32_t kRegProbe = 86;
inline constexpr uint32_t kRegMainMonitor = 78;

// PAC1934 probe codes, bus (odd) and sense (even) of each rail.
inline constexpr uint8_t kProbeMainBus = 1;  // VCC_in, I_in
inline constexpr uint8_t kProbeMainSense = 0;
inline constexpr uint8_t kProbeAdj2Bus = 3;  // VCC_ADJ2
inline constexpr uint8_t kProbeAdj2Sense = 2;
inline constexpr uint8_t kProbeAdj1Bus = 5;  // VCC_ADJ1
inline constexpr uint8_t kProbeAdj1Sense = 4;
inline constexpr uint8_t kProbePlatformBus = 7;  // VCC_plt
inline constexpr uint8_t kProbePlatformSense = 6;
// The order in which the X4G3 board's read-out takes the probes.
inline constexpr std::array<uint8_t, 8> kPac1934ReadOrder = {1, 0, 3, 2, 5, 4, 7, 6};

// Volts per ADS1115 count as the FPGA reports it.
inline constexpr double kAdsVoltsPerCount = 2 * 0.000125;
// PAC1934 scales.
inline constexpr double kProbeVoltsPerRaw = 0.000488;
inline constexpr double kProbeAmpsPerRaw = 1.5e-6 / 0.015;
// The measurement load's divider, in ohms of the drop formula.
inline constexpr double kSupplyLoadOhms = 10.06;

class SupplyModel {
 public:
  enum class Layout {
    kX4G3,    // registers 83 and 90
    kImx53x,  // registers 89 and 90
  };
  struct Options {
    Layout layout = Layout::kX4G3;
    // ADS1115 channels 1 to 4, in volts, as set (no load).
    std::array<double, 4> channel_volts = {0.0, 0.0, 0.0, 0.0};
    double cable_ohms = 0.0;  // R of the cable to the sensor board
    // The power-sequence controller whose port switches the load.
    std::shared_ptr<LensPowerController> power_controller;
    uint8_t load_port = 1;      // controller register holding the load bit
    uint8_t load_mask = 0x10;   // bit 4
    // The sensor power stage whose enable field switches the load (used
    // when set, instead of the controller).
    std::shared_ptr<PowerStageDac> power_stage;
    uint32_t power_stage_load_mask = 0x4;
    // PAC1934 raw values by probe code (see ProbeRawFromVolts/FromAmps).
    std::map<uint8_t, uint16_t> probe_raw;
    // Register 78 answers the main input's bus and sense raw values.
    bool main_monitor = false;
    // Probes without a raw value answer the readings of the rails.
    bool probes_from_rails = false;
    double main_volts = 12.0;      // VCC_in
    double platform_volts = 5.0;   // VCC_plt
    // The power DAC whose outputs VCC_plt feeds, each into dac_load_ohms.
    std::shared_ptr<SupplyDac> supply_dac;
    double dac_load_ohms = 100.0;
  };

  explicit SupplyModel(const Options& options);

  // Raw values for a reading in volts or amperes (rounded to the nearest).
  static uint16_t ProbeRawFromVolts(double volts);
  static uint16_t ProbeRawFromAmps(double amps);
  // The smallest raw value whose reading, raw x 0.000488 V as the product
  // keeps it (single precision), is not below volts: a probe set to 1.35 V
  // then reads at least 1.35 V.
  static uint16_t ProbeRawNotBelowVolts(double volts);
  // The count of the ADS1115 for a voltage (truncated, 0 to 0xFFFF).
  static uint16_t AdsCount(double volts);

  // ---- changes by the test ----
  void SetChannelVolts(int channel, double volts);  // channel 1 to 4
  void SetCableOhms(double ohms);
  void SetProbeRaw(uint8_t code, uint16_t raw);
  // SetProbeRaw with ProbeRawNotBelowVolts(volts).
  void SetProbeVolts(uint8_t code, double volts);
  // The probe answers its reading again.
  void ClearProbeRaw(uint8_t code);

  // ---- what the board shows ----
  bool load_on() const;
  // Channel 1 to 4 in volts as the monitor measures it now (with the drop).
  double MeasuredVolts(int channel) const;
  // Probe codes selected through register 86, in order.
  std::vector<uint8_t> probe_selects() const;
  // The raw value a probe answers now.
  uint16_t ProbeValue(uint8_t code) const;
  // The word register 78 answers now.
  uint32_t MainWord() const;

  uint32_t low_register() const;  // 83 or 89

  // Adds the monitors' state to a snapshot: the readings as set (the
  // monitored values of the board, not the camera's doing), ADS1115
  // channels 1-4 as "supply:ch<n>_uv" (microvolts), "supply:cable_mohm",
  // each fixed probe value as "supply:probe<code>_raw", and the counter
  // "supply:probe_selects" (writes of register 86; the probe selected is
  // that register's stored value). The load and the readings that follow
  // the rails belong to the controller, stage and DAC that switch them.
  // Takes the model's mutex only; InstallSupplyModel adds it as a state
  // source of the board.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  uint32_t MonitorRead(uint32_t address) const;
  void OnProbeWrite(uint32_t value);
  uint32_t ProbeRead(uint32_t stored) const;

 private:
  // The reading of a probe from the rails, in volts or amperes.
  double RailReading(uint8_t code) const;

  mutable std::mutex lock_;
  Options options_;
  std::vector<uint8_t> selects_;
};

std::shared_ptr<SupplyModel> InstallSupplyModel(Board& board, uint32_t unit,
                                                const SupplyModel::Options& options);

}  // namespace fakehw
