// The IMX811 sensor board's parts on a kit board.
#include "tests/support/fake_hw/imx811_board.h"

#include <array>

#include "tests/support/fake_hw/frame_buffer_port.h"
#include "tests/support/fake_hw/stream_status.h"

namespace fakehw {

namespace {

// The sensor's standby register: bit 0 set in standby; the sensor powers up
// in standby until its enable program takes it out.
constexpr uint32_t kStandbyAddress = 0x00F0;
constexpr uint8_t kStandbyMask = 0x01;
constexpr int kControllerBusyReads = 1;
// The USB board's frame buffer: type 2.
constexpr uint32_t kUsbFrameBufferKind = 2;
constexpr int kSupplyDacBusyReads = 2;
// Rails without load: VCC_ADJ1 (DAC channel 1), VCC_ADJ2 (channel 8),
// VCC5V0, VCC3V3.
constexpr std::array<double, 4> kRails = {1.3, 1.2, 5.0, 3.3};
// The QRL probe readings (whole counts of the word's fields): VCC_ADJ2 with
// the sensor's core load, VCC_ADJ1 a little above its set value.
constexpr double kProbeAdj2Volts = 1.2;
constexpr double kProbeAdj2Amps = 0.6;
constexpr double kProbeAdj1Volts = 1.32;
constexpr double kProbeAdj1Amps = 0.2;

}  // namespace

int Imx811SensorStart::starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return starts_;
}

bool Imx811SensorStart::up() const {
  std::lock_guard<std::mutex> guard(lock_);
  return up_;
}

void Imx811SensorStart::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too, so that parts installed again on the
  // board replace this start's state whole.
  DeviceState& s = *state;
  s["imx811start:start_bit"] = started_ ? 1 : 0;
  s["imx811start:up"] = up_ ? 1 : 0;
  s["imx811start:up_reads_left"] =
      static_cast<uint64_t>(started_ && !up_ && reads_left_ > 0 ? reads_left_ : 0);
  s["imx811start:starts"] = static_cast<uint64_t>(starts_);
}

void Imx811SensorStart::OnWrite(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool start = (value & kImx811SensorUpBit) != 0;
  if (start && !started_) {
    ++starts_;
    reads_left_ = options_.up_after_reads;
    up_ = !options_.never_up && reads_left_ <= 0;
  }
  if (!start) up_ = false;
  started_ = start;
}

uint32_t Imx811SensorStart::OnRead(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (started_ && !up_ && !options_.never_up) {
    if (reads_left_ > 0) {
      --reads_left_;
    } else {
      up_ = true;
    }
  }
  return (value & ~kImx811SensorUpBit) | (up_ ? kImx811SensorUpBit : 0u);
}

Imx811BoardOptions Imx811DefaultBoardOptions(Imx811Board board) {
  Imx811BoardOptions o;
  o.chip.dialect = SensorChip::Dialect::kImx4xx;
  o.chip.standby_address = kStandbyAddress;
  o.chip.standby_mask = kStandbyMask;
  o.chip.registers[kStandbyAddress] = kStandbyMask;
  o.link.start_bit = 1;
  o.link.lock = SlvsEcLink::Lock::kAfterStarts;
  o.link.lock_after_starts = 1;
  o.controller.busy_reads = kControllerBusyReads;
  o.controller.bit30 = board == Imx811Board::kQrl;
  o.supply_dac.busy_reads = kSupplyDacBusyReads;
  o.supply.layout = SupplyModel::Layout::kX4G3;
  o.supply.channel_volts = kRails;
  o.supply.main_monitor = true;
  o.supply.probes_from_rails = true;
  o.qrl_probe_adj2.volts = kProbeAdj2Volts;
  o.qrl_probe_adj2.amps = kProbeAdj2Amps;
  o.qrl_probe_adj1.volts = kProbeAdj1Volts;
  o.qrl_probe_adj1.amps = kProbeAdj1Amps;
  if (board == Imx811Board::kUsb) o.frame_buffer_kind = kUsbFrameBufferKind;
  return o;
}

Imx811BoardParts InstallImx811BoardParts(Board& board, uint32_t unit, Imx811Board kind,
                                         const Imx811BoardOptions& options) {
  Imx811BoardParts parts;
  parts.chip = InstallSensorChip(board, unit, options.chip);
  SlvsEcLink::Options link = options.link;
  if (!link.chip) link.chip = parts.chip;
  parts.link = InstallSlvsEcLink(board, unit, link);
  // Register 64 is the link's and the sensor start's together: the start
  // answers bit 0 over the link's word.
  parts.start = std::make_shared<Imx811SensorStart>(options.start);
  {
    std::shared_ptr<SlvsEcLink> l = parts.link;
    std::shared_ptr<Imx811SensorStart> s = parts.start;
    board.OnWrite(unit, kRegSensorInterface, [l, s](Board& b, uint32_t value) {
      s->OnWrite(value);
      l->OnInterfaceWrite(b, value);
    });
    board.OnRead(unit, kRegSensorInterface,
                 [l, s](Board&, uint32_t stored) { return s->OnRead(l->InterfaceRead(stored)); });
    board.AddStateSource([s](DeviceState* state) { s->AddState(state); });
    if (options.transceivers_never_ready) {
      board.OnRead(unit, kRegSlvsEcControl, [l](Board& b, uint32_t stored) {
        return l->ControlRead(b, stored) & ~kSlvsEcReadyBit;
      });
    }
  }
  parts.power_controller = InstallLensPowerController(board, unit, options.controller);
  if (options.supplies_found_on) {
    PresetSuppliesOn(*parts.power_controller, *options.supplies_found_on);
  }
  parts.supply_dac = InstallSupplyDac(board, unit, options.supply_dac);
  parts.power_stage = InstallPowerStageDac(board, unit, options.power_stage);
  if (kind == Imx811Board::kQrl) {
    parts.qrl_main_monitor = InstallQrlMainMonitor(board, unit, options.qrl_main_monitor);
    parts.qrl_probe_adj2 =
        InstallQrlMainMonitor(board, unit, options.qrl_probe_adj2, kRegImx811ProbeAdj2);
    parts.qrl_probe_adj1 =
        InstallQrlMainMonitor(board, unit, options.qrl_probe_adj1, kRegImx811ProbeAdj1);
  } else {
    SupplyModel::Options supply = options.supply;
    if (!supply.power_controller && !supply.power_stage) {
      supply.power_controller = parts.power_controller;
    }
    if (!supply.supply_dac) supply.supply_dac = parts.supply_dac;
    parts.supply = InstallSupplyModel(board, unit, supply);
  }
  parts.clock_port = InstallClockManagerPort(board, unit, options.clock_port);
  if (options.frame_buffer_kind != 0) {
    parts.frame_buffer = InstallFrameBufferPort(board, unit, options.frame_buffer_kind,
                                                options.frame_buffer_never_ready);
  }
  InstallStreamStatus(board, unit);
  return parts;
}

}  // namespace fakehw
