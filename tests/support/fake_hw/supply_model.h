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
// (raw x 1.5e-6 / 0.015 A). A probe without a value reads 0.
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

inline constexpr uint32_t kRegAdsX4G3Low = 83;    // X4G3: channels 1 and 2
inline constexpr uint32_t kRegAdsImx53xLow = 89;  // IMX53x: channels 1 and 2
inline constexpr uint32_t kRegAdsHigh = 90;       // channels 3 and 4
inline constexpr uint32_t kRegProbe = 86;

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

  // ---- what the board shows ----
  bool load_on() const;
  // Channel 1 to 4 in volts as the monitor measures it now (with the drop).
  double MeasuredVolts(int channel) const;
  // Probe codes selected through register 86, in order.
  std::vector<uint8_t> probe_selects() const;

  uint32_t low_register() const;  // 83 or 89

  // Behaviour internals.
  uint32_t MonitorRead(uint32_t address) const;
  void OnProbeWrite(uint32_t value);
  uint32_t ProbeRead(uint32_t stored) const;

 private:
  mutable std::mutex lock_;
  Options options_;
  std::vector<uint8_t> selects_;
};

std::shared_ptr<SupplyModel> InstallSupplyModel(Board& board, uint32_t unit,
                                                const SupplyModel::Options& options);

}  // namespace fakehw
