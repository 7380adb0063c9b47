// The IMX811 sensor board's parts as the kit's cameras carry them, on any
// Board and unit: the PCIe cameras of the X4G3 board (models 1865, 1866) and
// of the QRL board (1796, 1799) put them on unit 0 behind the driver model,
// the USB ZW cameras (2048, 2049) on the board behind the ZW requests, and a
// sensor-layer unit test on a bare board.
//
// The parts:
//   66      the sensor behind the mailbox in the IMX4xx dialect (addresses up
//           to kImx811LastSensorAddress; every register reads back what was
//           written unless the options preset or fail it); its standby
//           register 0x00F0 (bit 0 set: standby) reads 1 from power-up until
//           the host's enable program writes 0;
//   64      the sensor-board control: bit 0 is the sensor start (a write
//           with bit 0 set after one with it clear starts the sensor, and
//           bit 0 reads 1 once it is up; a write with bit 0 clear stops it);
//           bit 1 is the SLVS-EC training (clearing it and setting it again
//           starts a training; it reads 1 while the link is locked); the
//           other bits read back as written;
//   80-82   the SLVS-EC receiver (80 bit 6: transceivers ready);
//   84      the power-sequence controller (output port 1, direction port 3;
//           on the QRL board bit 30 reads 1);
//   75, 76  the power DAC and the power stage;
//   X4G3 and USB boards: the supply monitors (ADS1115 on 83 and 90, PAC1934
//           probes on 86, the main supply on 78);
//   QRL board: the main supply on 78 and the probe words of VCC_ADJ2 on 79
//           and VCC_ADJ1 on 86, all in the QRL word format (voltage in bits
//           3-14 at 0.008 V, sense voltage in bits 19-30 at 4e-5 V over
//           0.015 ohm);
//   74      USB board: the frame buffer of type 2 (CmvChip's frame-buffer
//           model: bits 29-31 read 2; a start word, 1 | size word << 1 with
//           the size word 32768000 or 0xFA0000, brings bits 0 and 1 to 1
//           CmvChip::kFrameBufferReadyMs later on the board's clock); plain
//           on the X4G3 and QRL boards;
//   the clock manager's port and the stream status (46).
// Registers 61, 65, 67, 69-73 (69 is the image height on this board: no lens
// ports here), 77, 85, 91, 94, 120 and 121 stay plain.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/qrl_main_monitor.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"

namespace fakehw {

inline constexpr uint32_t kSensorTypeImx811 = 70;
// The highest sensor register address of the IMX811 (0xB7FF).
inline constexpr uint32_t kImx811LastSensorAddress = 47103;
// Register 64: the sensor start (read: the sensor is up) and the training
// start (read: the link is locked).
inline constexpr uint32_t kImx811SensorUpBit = 1u << 0;
inline constexpr uint32_t kImx811TrainingBit = 1u << 1;
// The QRL board's probe words of VCC_ADJ2 and VCC_ADJ1 (the main supply's is
// kRegQrlMainMonitor, 78).
inline constexpr uint32_t kRegImx811ProbeAdj2 = 79;
inline constexpr uint32_t kRegImx811ProbeAdj1 = 86;

enum class Imx811Board { kX4G3, kQrl, kUsb };

// The sensor start on register 64 bit 0.
class Imx811SensorStart {
 public:
  struct Options {
    // Bit 0 never reads 1: the sensor does not come up.
    bool never_up = false;
    // Reads of register 64 after a start that still show bit 0 clear.
    int up_after_reads = 0;
  };

  explicit Imx811SensorStart(const Options& options) : options_(options) {}

  // Writes that set bit 0 after one that had it clear.
  int starts() const;
  // Bit 0 reads 1 now.
  bool up() const;

  // Adds the start's state to a snapshot under "imx811start:": "start_bit"
  // (bit 0 of the last write), "up", "up_reads_left" (reads still to show
  // bit 0 clear) and the counter "starts". Takes the start's mutex only;
  // InstallImx811BoardParts adds it as a state source of the board, next to
  // the sources of the parts it installs (the chip, link, controller, DACs,
  // monitors and clock port add their own).
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnWrite(uint32_t value);
  // The word read with bit 0 telling whether the sensor is up.
  uint32_t OnRead(uint32_t value);

 private:
  mutable std::mutex lock_;
  Options options_;
  int starts_ = 0;
  bool started_ = false;  // bit 0 of the last write
  bool up_ = false;
  int reads_left_ = 0;
};

struct Imx811BoardOptions {
  // IMX4xx dialect, busy clearing at once, standby in 0x00F0 bit 0 and
  // powering up in standby (SVR 0x0012/0x0013 and other presets go into
  // chip.registers).
  SensorChip::Options chip;
  // Training start bit 1, the first start locking (a null chip becomes the
  // board's sensor). Lock on the n-th start: link.lock_after_starts = n;
  // never: link.lock = SlvsEcLink::Lock::kNever.
  SlvsEcLink::Options link;
  Imx811SensorStart::Options start;
  // Register 80 bit 6 never reads 1.
  bool transceivers_never_ready = false;
  // Register 84: busy for one read after each command; on the QRL board
  // bit 30 reads 1. Stuck: controller.stuck_busy = true.
  LensPowerController::Options controller;
  // Supplies left on at presentation (PresetSuppliesOn).
  std::optional<uint16_t> supplies_found_on;
  // Register 75: busy for two reads after each channel write.
  SupplyDac::Options supply_dac;
  // Register 76.
  PowerStageDac::Options power_stage;
  // X4G3 and USB boards: the X4G3 layout with the main monitor and probes
  // following the rails; VCC_ADJ1 1.3 V and VCC_ADJ2 1.2 V as the enable
  // table sets DAC channels 1 and 8, then 5.0 V and 3.3 V. A null
  // controller and DAC become the board's own.
  SupplyModel::Options supply;
  // QRL board: 78 (12 V, 0.4 A), 79 (VCC_ADJ2 1.2 V, 0.6 A) and 86
  // (VCC_ADJ1 1.32 V, 0.2 A).
  QrlMainMonitor::Options qrl_main_monitor;
  QrlMainMonitor::Options qrl_probe_adj2;
  QrlMainMonitor::Options qrl_probe_adj1;
  ClockManagerPort::Options clock_port;
  // Register 74: the frame buffer's type (bits 29-31; 0: a plain register).
  // USB board: 2.
  uint32_t frame_buffer_kind = 0;
  // A start word never brings bits 0 and 1 to 1.
  bool frame_buffer_never_ready = false;
};

// The standard parts of a board.
Imx811BoardOptions Imx811DefaultBoardOptions(Imx811Board board);

// In one training of the sensor file, attempt k sets the training bit as the
// link's start 2k - 1: the retry between two attempts clears and sets it too.
constexpr int Imx811StartOfAttempt(int attempt) { return 2 * attempt - 1; }

struct Imx811BoardParts {
  std::shared_ptr<SensorChip> chip;
  std::shared_ptr<SlvsEcLink> link;
  std::shared_ptr<Imx811SensorStart> start;
  std::shared_ptr<LensPowerController> power_controller;
  std::shared_ptr<SupplyDac> supply_dac;
  std::shared_ptr<PowerStageDac> power_stage;
  // X4G3 and USB boards; null on the QRL board.
  std::shared_ptr<SupplyModel> supply;
  // QRL board; null elsewhere.
  std::shared_ptr<QrlMainMonitor> qrl_main_monitor;
  std::shared_ptr<QrlMainMonitor> qrl_probe_adj2;
  std::shared_ptr<QrlMainMonitor> qrl_probe_adj1;
  std::shared_ptr<ClockManagerPort> clock_port;
  // Register 74 with a frame_buffer_kind other than 0 (only its frame-buffer
  // model answers: frame_buffer_words()); null otherwise.
  std::shared_ptr<CmvChip> frame_buffer;
};

Imx811BoardParts InstallImx811BoardParts(Board& board, uint32_t unit, Imx811Board kind,
                                         const Imx811BoardOptions& options);

}  // namespace fakehw
