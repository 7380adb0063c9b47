// The IMX927 sensor board's parts on a kit board.
#include "tests/support/fake_hw/imx927_board.h"

#include <array>

#include "tests/support/fake_hw/frame_buffer_port.h"
#include "tests/support/fake_hw/stream_status.h"

namespace fakehw {

namespace {

// Gives the IMX927 board's default options, installs its parts on one unit of a Board, and turns
// register 76 words into voltages. A caller takes Imx927DefaultBoardOptions, changes what a test
// needs and passes the result to InstallImx927BoardParts, which creates the sensor first because
// the link may need it, and the controller before the supply model for the same reason. The
// decoding functions keep no state: DecodePowerStageWord fills a PowerStageWord, and
// Imx927RegulatorVolts works from its select and dac_volts.
constexpr uint8_t kStandbyMask = 0x01;  // 0x61 standby, 0x60 operating
constexpr int kControllerBusyReads = 1;
// The USB board's frame buffer: type 2.
constexpr uint32_t kUsbFrameBufferKind = 2;
// Rails without load: VCC_ADJ1 (DAC channel 1), VCC_ADJ2 (channel 8),
// VCC5V0, VCC3V3.
constexpr std::array<double, 4> kRails = {1.3, 1.2, 5.0, 3.3};

// Register 76.
constexpr uint32_t kDacWriteBit = 1u << 16;
constexpr uint32_t kCodeMask = 0xFFFFu;
constexpr uint32_t kChannelShift = 17;
constexpr uint32_t kChannelMask = 0xFu;
constexpr uint32_t kAddressShift = 21;
constexpr uint32_t kAddressMask = 0x7u;
constexpr uint32_t kSelectShift = 24;
constexpr uint32_t kSelectMask = 0x7u;
constexpr uint32_t kPowerEnableShift = 27;

// The converters behind the power stage: full scale, steps, and the code's
// shift.
struct Converter {
  // Output is (code >> shift) * full_scale / steps; the shift drops the low code bits that the
  // converter does not use.
  double full_scale;
  double steps;
  uint32_t shift;
};
// Indexed by the word's select field, so the order of the rows matters. In the last row only codes
// below 0x1000 stay under full scale, as 0x0FFF >> 4 is 255 of 256 steps.
constexpr std::array<Converter, 5> kConverters = {{
    {2.5, 16384, 2},
    {5.0, 1024, 6},
    {5.0, 4096, 4},
    {5.0, 4096, 4},
    {4.84, 256, 4},
}};
// The IMX927 board: converter 1 feeds the supply regulators (their output
// is this less the DAC's), converter 4 the HDR references.
constexpr uint32_t kSupplyConverter = 1;
constexpr double kSupplyRegulatorTop = 5.6;
constexpr uint32_t kHdrConverter = 4;

}  // namespace

void SetImx927Identity(SensorChip::Options* options, uint32_t id, bool filter_bit) {
  options->registers[kImx927IdLow] = static_cast<uint8_t>(id & 0xFFu);
  options->registers[kImx927IdMid] = static_cast<uint8_t>((id >> 8) & 0xFFu);
  // The mask 0x3 keeps id bits 16 and 17 only, so a larger id cannot spill into the filter bit,
  // bit 2.
  options->registers[kImx927IdHigh] =
      static_cast<uint8_t>(((id >> 16) & 0x3u) | (filter_bit ? kImx927FilterBit : 0u));
}

void SetImx927TemperatureRaw(SensorChip::Options* options, uint8_t raw) {
  options->registers[kImx927TemperatureRaw] = raw;
}

Imx927BoardOptions Imx927DefaultBoardOptions(Imx927Board board) {
  Imx927BoardOptions o;
  SensorChip::Options& chip = o.chip;
  chip.dialect = SensorChip::Dialect::kStandard;
  chip.standby_address = kImx927StandbyAddress;
  chip.standby_mask = kStandbyMask;
  chip.registers[kImx927StandbyAddress] = kImx927Standby;
  chip.self_clearing[kImx927TemperatureStart] = 0;
  chip.held_in_standby.insert(kImx927TemperatureStart);
  SetImx927Identity(&chip, kImx927Id, false);
  SetImx927TemperatureRaw(&chip, kImx927DefaultTemperatureRaw);
  // These addresses get their values from chip.registers, so a test changes them through the two
  // setters above before installing.
  for (uint32_t address : {kImx927TemperatureRaw, kImx927IdLow, kImx927IdMid, kImx927IdHigh}) {
    chip.read_only.insert(address);
  }
  o.link.start_bit = kImx927TrainingStartBit;
  o.link.lock = SlvsEcLink::Lock::kAfterStarts;
  o.link.lock_after_starts = 1;
  // The chip starts in standby, so with these defaults the host has to write 0x60 to 0x0200 before
  // a training start can lock.
  o.link.needs_operating_chip = true;
  o.controller.busy_reads = kControllerBusyReads;
  o.supply.layout = SupplyModel::Layout::kX4G3;
  o.supply.channel_volts = kRails;
  o.supply.main_monitor = true;
  o.supply.probes_from_rails = true;
  if (board == Imx927Board::kUsb) o.frame_buffer_kind = kUsbFrameBufferKind;
  return o;
}

// The board kind is unnamed because nothing here depends on it: a USB board differs only by the
// frame_buffer_kind in its options, so the options must come from the defaults for the same kind.
Imx927BoardParts InstallImx927BoardParts(Board& board, uint32_t unit, Imx927Board,
                                         const Imx927BoardOptions& options) {
  Imx927BoardParts parts;
  parts.chip = InstallSensorChip(board, unit, options.chip);
  SlvsEcLink::Options link = options.link;
  if (!link.chip) link.chip = parts.chip;
  parts.link = InstallSlvsEcLink(board, unit, link);
  if (options.sensor_started) board.Set(unit, kRegSensorInterface, kImx927SensorStartedBit);
  parts.power_controller = InstallLensPowerController(board, unit, options.controller);
  parts.power_stage = InstallPowerStageDac(board, unit, options.power_stage);
  SupplyModel::Options supply = options.supply;
  // The board's own controller is filled in only when the caller named neither source; a caller's
  // power stage is not joined by a second one.
  if (!supply.power_controller && !supply.power_stage) {
    supply.power_controller = parts.power_controller;
  }
  parts.supply = InstallSupplyModel(board, unit, supply);
  parts.clock_port = InstallClockManagerPort(board, unit, options.clock_port);
  if (options.frame_buffer_kind != 0) {
    parts.frame_buffer =
        InstallFrameBufferPort(board, unit, options.frame_buffer_kind,
                               options.frame_buffer_never_ready, options.frame_buffer_ready_ms);
  }
  InstallStreamStatus(board, unit);
  return parts;
}

PowerStageWord DecodePowerStageWord(uint32_t word) {
  PowerStageWord w;
  w.word = word;
  w.power_enable = word >> kPowerEnableShift;
  w.dac_write = (word & kDacWriteBit) != 0;
  // Without bit 16 the low bits are no DAC write, so the fields below keep their zeros.
  if (!w.dac_write) return w;
  w.select = (word >> kSelectShift) & kSelectMask;
  w.address = (word >> kAddressShift) & kAddressMask;
  w.channel = (word >> kChannelShift) & kChannelMask;
  w.code = word & kCodeMask;
  // Select is three bits wide but the table has five rows; selects 5 to 7 keep dac_volts at 0.
  if (w.select < kConverters.size()) {
    const Converter& c = kConverters[w.select];
    // Select 1 with code 0x8000: 32768 >> 6 is 512, and 512 * 5.0 / 1024 gives 2.5 V.
    w.dac_volts = static_cast<double>(w.code >> c.shift) * c.full_scale / c.steps;
  }
  return w;
}

std::vector<PowerStageWord> DecodePowerStageWords(const std::vector<uint32_t>& words) {
  std::vector<PowerStageWord> decoded;
  decoded.reserve(words.size());
  for (uint32_t word : words) decoded.push_back(DecodePowerStageWord(word));
  return decoded;
}

double Imx927RegulatorVolts(const PowerStageWord& word) {
  if (!word.dac_write) return 0.0;
  // The output falls as the code rises: 2.5 V from the DAC gives 3.1 V, and code 0 gives the full
  // 5.6 V.
  if (word.select == kSupplyConverter) return kSupplyRegulatorTop - word.dac_volts;
  if (word.select == kHdrConverter) return word.dac_volts;
  return 0.0;
}

}  // namespace fakehw
