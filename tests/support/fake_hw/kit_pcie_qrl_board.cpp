// The QRL sensor board of the kit's IMX4xx cameras and the lens ports of
// every IMX4xx camera.
#include "tests/support/fake_hw/kit_pcie_qrl_board.h"

#include <utility>

namespace fakehw {

namespace {

constexpr uint32_t kInterfaceTypeQrl = 7;
constexpr uint32_t kSensorTypeImx411 = 40;
constexpr uint32_t kSensorTypeImx455 = 45;
constexpr int kLensPortBusyReads = 1;

}  // namespace

// All three conditions must hold: sensor type 45 on interface type 7 without a camera CPU gives
// true, while the same sensor on another interface type, or with a camera CPU, gives false.
bool IsPcieImx4xxQrlModel(const PcieModelData& data) {
  const uint32_t t = data.sensor_type;
  return data.interface_type == kInterfaceTypeQrl && !data.camera_cpu &&
         (t == kSensorTypeImx411 || t == kSensorTypeImx455);
}

// Writes through options unchecked, so it must not be null; a second call replaces the id of the
// first.
void SetImx4xxSensorBoardId(SensorChip::Options* options, uint8_t id) {
  options->registers[kImx4xxSensorBoardIdAddress] = id;
}

SensorChip::Options PcieKitImx4xxQrlOptions(const PcieModelData& data) {
  SensorChip::Options o = PcieKitImx4xxOptions(data);
  // Runs after the shared IMX4xx options are copied, so this id wins over any value they hold at
  // that address.
  if (data.sensor_type == kSensorTypeImx411) SetImx4xxSensorBoardId(&o, kImx411SensorBoardId);
  return o;
}

LensPowerController::Options PcieKitImx4xxQrlControllerOptions(const PcieModelData& data) {
  LensPowerController::Options o = PcieKitImx4xxControllerOptions(data);
  // The one departure from the shared IMX4xx controller defaults; a change to those defaults
  // reaches this board too.
  o.bit30 = true;
  return o;
}

QrlMainMonitor::Options PcieKitImx4xxQrlMonitorOptions(const PcieModelData&) {
  return QrlMainMonitor::Options{};
}

LensPowerController::Options PcieKitImx4xxLensPortOptions(const PcieModelData&) {
  LensPowerController::Options o;
  o.busy_reads = kLensPortBusyReads;
  return o;
}

LensChannelModel::Options PcieKitImx4xxLensOptions(const PcieModelData&) {
  return LensChannelModel::Options{};
}

Imx4xxLensPorts InstallImx4xxLensPorts(Board& board, uint32_t unit,
                                       const LensPowerController::Options& port,
                                       const LensChannelModel::Options& lens,
                                       std::shared_ptr<LensPowerController> main_supply) {
  Imx4xxLensPorts ports;
  // The lens's connection puts register 69's behaviours in its hands, over
  // this controller.
  ports.power_port = std::make_shared<LensPowerController>(port);
  ports.channel = InstallLensChannel(board, unit, lens);
  // Needs both the channel and the port made above. Those two are passed without a move because
  // the caller gets them back in ports, while main_supply is given up here and must not be used
  // afterwards.
  ConnectLensPower(board, unit, ports.channel, ports.power_port, std::move(main_supply));
  return ports;
}

}  // namespace fakehw
