// The IMX927 sensor board's parts as the kit's cameras carry them, on any
// Board and unit: the PCIe cameras (models 2004, 2005, 2027, 2028, 2038,
// 2039, 2056, 2057) put them on unit 0 behind the driver model, the USB ZW
// cameras (2040, 2041) on the board behind the ZW requests, and a
// sensor-layer unit test on a bare board.
//
// The parts:
//   66      the sensor behind the mailbox of the Sony IMX common handlers
//           (the standard dialect, busy clearing at once). Every register
//           reads back what was written, except:
//             0x0200  the standby register: 0x61 standby, 0x60 operating
//                     (bit 0 tells); the sensor powers up in standby;
//             0x0796  the temperature measurement start: a 1 written reads
//                     back 0 at the next read while the sensor operates and
//                     stays 1 while it is in standby;
//             0x28AC  the raw die temperature (read-only);
//             0x2A20-0x2A22  the identity (read-only): the 18-bit id low
//                     byte first (0x87, 0x90, 0x00 for 0x9087) with the
//                     filter bit in bit 2 of 0x2A22 (1 on a monochrome
//                     sensor);
//   64      the sensor interface control: bit 13 starts a link training
//           when written 1 after a write with it clear and reads 1 once the
//           last training locked (SlvsEcLink, start bit 13; a start locks
//           only while the sensor operates); bit 0, the sensor-started flag,
//           and the other bits read back as written;
//   80-82   the SLVS-EC receiver (80 bit 6 written 1 holds it in reset and
//           reads 1 when it is ready);
//   84      the power-sequence controller (output port 1, direction port 3);
//   76      the power stage (the DAC words of SAL_CMV_PowerStageSet);
//   78, 83, 86, 90  the supply monitors and probes of the X4G3 board's kind;
//   74      USB board: the frame buffer of type 2 (frame_buffer_port.h),
//           ready at once after its start word by default; plain on the
//           PCIe boards;
//   the clock manager's port and the stream status (46).
// Registers 65, 68, 75 (the line timer here, no power DAC), 88, 94 and 121
// stay plain.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_model.h"

namespace fakehw {

inline constexpr uint32_t kSensorTypeImx927 = 74;

// Sensor registers.
inline constexpr uint32_t kImx927StandbyAddress = 0x0200;
inline constexpr uint8_t kImx927Standby = 0x61;
inline constexpr uint8_t kImx927Operating = 0x60;
inline constexpr uint32_t kImx927TemperatureStart = 0x0796;
inline constexpr uint32_t kImx927TemperatureRaw = 0x28AC;
inline constexpr uint8_t kImx927DefaultTemperatureRaw = 90;
inline constexpr uint32_t kImx927IdLow = 0x2A20;
inline constexpr uint32_t kImx927IdMid = 0x2A21;
inline constexpr uint32_t kImx927IdHigh = 0x2A22;
inline constexpr uint32_t kImx927Id = 0x9087;
inline constexpr uint8_t kImx927FilterBit = 0x04;  // in 0x2A22

// Camera register 64: the sensor-started flag and the training start / lock.
inline constexpr uint32_t kImx927SensorStartedBit = 1u << 0;
inline constexpr uint32_t kImx927TrainingBit = 1u << 13;
inline constexpr uint32_t kImx927TrainingStartBit = 13;

enum class Imx927Board { kPcie, kUsb };

struct Imx927BoardOptions {
  // The standard dialect, busy clearing at once, standby in 0x0200 bit 0,
  // powering up in standby, the identity of a colour sensor and a raw
  // temperature of 90 (SetImx927Identity, SetImx927TemperatureRaw).
  SensorChip::Options chip;
  // Start bit 13, the first start locking while the sensor operates (a null
  // chip becomes the board's sensor). Lock on the n-th start:
  // link.lock_after_starts = n; never: link.lock = SlvsEcLink::Lock::kNever;
  // register 80 bit 6 never ready: link.never_ready = true.
  SlvsEcLink::Options link;
  // Register 64 bit 0 reads 1 at presentation: a sensor left started.
  bool sensor_started = false;
  // Register 84: busy for one read after each command. Stuck:
  // controller.stuck_busy = true.
  LensPowerController::Options controller;
  // Register 76. Stuck: power_stage.never_done = true.
  PowerStageDac::Options power_stage;
  // The X4G3 layout: the main monitor on 78 and the probes on 86 following
  // the rails, whose load the controller switches (a null controller
  // becomes the board's own).
  SupplyModel::Options supply;
  ClockManagerPort::Options clock_port;
  // Register 74: the frame buffer's type (0: a plain register; USB board 2),
  // a start word that never brings it up, and the milliseconds it takes.
  uint32_t frame_buffer_kind = 0;
  bool frame_buffer_never_ready = false;
  uint32_t frame_buffer_ready_ms = 0;
};

// The standard parts of a board.
Imx927BoardOptions Imx927DefaultBoardOptions(Imx927Board board);
// The identity registers answer id (18 bits, low byte first) and the filter
// bit.
void SetImx927Identity(SensorChip::Options* options, uint32_t id, bool filter_bit);
// The die thermometer reads raw.
void SetImx927TemperatureRaw(SensorChip::Options* options, uint8_t raw);

struct Imx927BoardParts {
  std::shared_ptr<SensorChip> chip;
  std::shared_ptr<SlvsEcLink> link;
  std::shared_ptr<LensPowerController> power_controller;
  std::shared_ptr<PowerStageDac> power_stage;
  std::shared_ptr<SupplyModel> supply;
  std::shared_ptr<ClockManagerPort> clock_port;
  // Register 74 with a frame_buffer_kind other than 0; null otherwise.
  std::shared_ptr<CmvChip> frame_buffer;
};

Imx927BoardParts InstallImx927BoardParts(Board& board, uint32_t unit, Imx927Board kind,
                                         const Imx927BoardOptions& options);

// A word of the power stage (register 76) taken apart: bits 27-31 the
// power-enable field; with bit 16 set a DAC write of bits 0-15 (the code)
// to channel bits 17-20, address bits 21-23 and converter bits 24-26.
struct PowerStageWord {
  uint32_t word = 0;
  uint32_t power_enable = 0;
  bool dac_write = false;
  // DAC writes only (0 otherwise):
  uint32_t select = 0;
  uint32_t address = 0;
  uint32_t channel = 0;
  uint32_t code = 0;
  double dac_volts = 0.0;  // the converter's output for the code
};
PowerStageWord DecodePowerStageWord(uint32_t word);
std::vector<PowerStageWord> DecodePowerStageWords(const std::vector<uint32_t>& words);
// The voltage the IMX927 board makes of a DAC write: the supply regulators
// behind converter 1 give 5.6 V less the DAC's output, the HDR reference
// converter 4 gives its output itself; 0 for anything else.
double Imx927RegulatorVolts(const PowerStageWord& word);

}  // namespace fakehw
