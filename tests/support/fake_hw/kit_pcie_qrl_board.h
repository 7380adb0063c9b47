// The parts of the kit's IMX4xx cameras beyond the X4G3 board's own: the QRL
// sensor board of the IMX411 and IMX455 cameras (interface type 7: models
// 914, 915, 1043 and 1044), and the lens ports that every IMX4xx camera
// (X4G3 and QRL) carries.
//
// The QRL board holds the sensor behind the register-66 mailbox in the
// IMX4xx dialect, whose sensor register 0x158 names the sensor board (0xB3:
// an IMX411 board), the SLVS-EC receiver (registers 64, 80-82, training start
// bit 1), the power-sequence controller on register 84 (output port 1,
// direction port 3; bit 30 of register 84 reads 1, which on this board tells
// the bring-up that it may read the controller's ports), the power DAC on 75,
// the power stage on 76, the main supply monitor on 78 in the board's own
// format (QrlMainMonitor), the clock manager and the stream status. It has no
// ADS1115 or PAC1934 monitors. Registers 71, 77, 85, 91 and 120 stay plain.
//
// The lens ports: the lens power port on register 69 (a second controller of
// the register-84 kind, polled by reads) and the lens's byte channel on
// register 89 (LensChannelModel), whose lens comes up once the port's
// outputs 0 and 1 and the power-sequence controller's output 7 are on.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lens_channel_model.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/qrl_main_monitor.h"
#include "tests/support/fake_hw/sensor_chip.h"

namespace fakehw {

// Whether the model carries an IMX411 or IMX455 sensor (sensor types 40, 45)
// on the QRL sensor board (interface type 7), without a camera CPU.
bool IsPcieImx4xxQrlModel(const PcieModelData& data);

// The sensor register naming the sensor board, and what an IMX411 board
// answers there.
inline constexpr uint32_t kImx4xxSensorBoardIdAddress = 0x158;
inline constexpr uint8_t kImx411SensorBoardId = 0xB3;
// Puts a sensor board id into a chip's registers.
void SetImx4xxSensorBoardId(SensorChip::Options* options, uint8_t id);

// The QRL sensor chip by default: the IMX4xx dialect, busy clearing at once;
// on the IMX411 models register 0x158 answers kImx411SensorBoardId (on the
// IMX455 models it is not set and reads 0).
SensorChip::Options PcieKitImx4xxQrlOptions(const PcieModelData& data);
// The QRL controller by default: busy for kPcieImx4xxControllerBusyReads
// reads after each command, bit 30 of register 84 set.
LensPowerController::Options PcieKitImx4xxQrlControllerOptions(const PcieModelData& data);
// The QRL main monitor by default: 12 V, 0.4 A.
QrlMainMonitor::Options PcieKitImx4xxQrlMonitorOptions(const PcieModelData& data);

// The lens power port by default: busy for one read after each command (the
// lens library polls by reads).
LensPowerController::Options PcieKitImx4xxLensPortOptions(const PcieModelData& data);
// The lens by default: LensChannelModel's defaults (it answers the frames it
// knows, comes up 20 ms after its supplies).
LensChannelModel::Options PcieKitImx4xxLensOptions(const PcieModelData& data);

// The lens ports of an IMX4xx camera, installed on a board.
struct Imx4xxLensPorts {
  std::shared_ptr<LensPowerController> power_port;  // register 69
  std::shared_ptr<LensChannelModel> channel;        // register 89
};
// Installs the lens power port on 69 and the lens on 89 and connects the
// lens to the port and to main_supply, the power-sequence controller on 84
// (null: the lens needs no output 7).
Imx4xxLensPorts InstallImx4xxLensPorts(Board& board, uint32_t unit,
                                       const LensPowerController::Options& port,
                                       const LensChannelModel::Options& lens,
                                       std::shared_ptr<LensPowerController> main_supply);

}  // namespace fakehw
