// The kit's PCIe camera of a model id (kit_cameras.h PresentPcieCamera):
// what it holds for a model, taken from the product's camera device
// definition table and model definitions (the camera is what the product's
// tables say that model is), and the pieces a test may look at while the
// camera is presented.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/hydra_chip.h"  // HYDRA3D
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/lens_channel_model.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/qrl_main_monitor.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/spi_nor_board.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/zls_window.h"

namespace fakehw {

class ZlsWindow;

// One row of the camera device definition table, with the power-up image
// format of the model's definition.
struct PcieModelData {
  uint32_t model_id = 0;
  uint32_t sensor_type = 0;
  uint32_t digital_lines_type = 0;
  uint32_t interface_type = 0;
  uint32_t tal_type = 0;
  uint32_t controller_type = 0;
  uint32_t lens_type = 0;
  uint32_t flash_model = 0;
  uint32_t width = 0;  // 0 where the model has no definition
  uint32_t height = 0;
  uint32_t pixel_format = 0;
  // The definition's SensorOutputChannelCount (0 where it stores none).
  uint32_t output_channels = 0;
  // The definition's PixelColorFilter (1 for a monochrome sensor; 0 where
  // it stores none).
  uint32_t pixel_color_filter = 0;
  // The camera CPU's command window behind the FPGA (the scientific models).
  bool camera_cpu = false;
};

// The model's data, or false (with the reason) when the table lacks it or
// cannot be read.
bool FindPcieModelData(uint32_t model_id, PcieModelData* data, std::string* why);
// The data of the table's fallback row: what the product takes a camera to
// be when its serial number names no model.
PcieModelData PcieFallbackModelData();

// The camera's flash layout: the partition table at the firmware area
// (8 MiB), the user-id, version and file-system partitions after it.
inline constexpr uint64_t kPcieTableAddress = 0x800000;
inline constexpr uint64_t kPcieUserIdBase = 0x840000;
inline constexpr uint64_t kPcieVersionBase = 0x880000;
inline constexpr uint64_t kPcieFfsBase = 0x900000;
inline constexpr uint64_t kPcieFfsSize = 0x600000;

// What the firmware flash holds for the flash file system (partition 1001).
struct PcieFlashFiles {
  enum class Volume {
    kBlank,           // the partition, never formatted (the camera as shipped bare)
    kFormatted,       // the partition, formatted by the file system, holding `files`
    kPartialSectors,  // a partition whose size is not a whole number of sectors
    kNoPartition,     // the partition table has no partition 1001
  };
  Volume volume = Volume::kBlank;
  // Written into a formatted volume before the camera is presented: file
  // name (under "mmf1/") -> content.
  std::map<std::string, std::vector<uint8_t>> files;
};
// The flash file system of a camera as it leaves the factory: the volume
// formatted. The files a camera keeps there hold its own values (the
// sensor's calibration, its defect list, the factory user sets of its
// model), which no data of the kit gives: they are left out, so the product
// meets what it does for a camera without them (the warnings and built-in
// defaults of its correction layer, user sets that stay unloaded).
// PresentPcieCamera presents every camera with it.
PcieFlashFiles PcieShippedFlashFiles();
// Bytes by which the partition of kPartialSectors falls short of whole
// sectors.
inline constexpr uint64_t kPcieFfsShortfall = 0x8000;

// Firmware version words (register 11) of the kit's PCIe cameras: the
// default one reports every capability; the older one (V21.14) lacks
// capability 4, enhanced sensor training.
inline constexpr uint32_t kPcieFirmwareVersion = 0x2301;
inline constexpr uint32_t kPcieFirmwareWithoutEnhancedTraining = 0x2114;

// Whether the model carries a CMV4000 sensor (sensor types 8 and 9), a
// CMV12000 (sensor type 7), a CMV20000 (sensor type 6), a CMV50000 (sensor
// type 5) or a COMPIS (sensor type 11); IsPcieCmvModel: any of them, the
// models whose kit camera holds a CmvChip.
bool IsPcieCmv4000Model(const PcieModelData& data);
bool IsPcieCmv12000Model(const PcieModelData& data);
bool IsPcieCmv20000Model(const PcieModelData& data);
bool IsPcieCmv50000Model(const PcieModelData& data);
bool IsPcieCompisModel(const PcieModelData& data);
bool IsPcieCmvModel(const PcieModelData& data);
// The sensor chip a CMV model's kit camera holds by default: the
// definition's output channels (else the sensor's usual count), locking on
// the first training, and by sensor
//   CMV4000:  8-bit registers, register 73 (frame overhead) = 8;
//   CMV12000: 16-bit registers, registers 82 and 85 (frame overhead
//             timing) = 0, frame-buffer kind 1 with 64 outputs (else none);
//   CMV20000: 8-bit registers, register 82 (FOT) = kPcieCmv20000PowerUpFot;
//   CMV50000: 8-bit banked registers, the PLL locked from the first read,
//             the FPGA pattern compare on FPGA register 70;
//   COMPIS:   8-bit banked registers, the timing generator on FPGA
//             registers 81 and 82 with its SPI path to the sensor.
CmvChip::Options PcieKitCmvOptions(const PcieModelData& data);
// The CMV20000 chip's FOT at power-up (the product sets its own at
// Initialize).
inline constexpr uint32_t kPcieCmv20000PowerUpFot = 8;

// Whether the model carries a GSENSE2020 sensor (sensor type 4), whose kit
// camera holds a GsenseChip.
bool IsPcieGsense2020Model(const PcieModelData& data);
// The GSENSE2020 chip a model's kit camera holds by default: busy bits that
// clear at once, the first training locking, and the temperature register
// (255) at kPcieGsenseTemperatureRaw.
GsenseChip::Options PcieKitGsenseOptions(const PcieModelData& data);
// About 25 degrees Celsius: (raw - 1209.2) / 3.9327.
inline constexpr uint16_t kPcieGsenseTemperatureRaw = 1308;

// Whether the model carries a back-side illuminated GSENSE2020 sensor
// (sensor type 39). Its kit camera holds a GsenseChip as the GSENSE2020
// cameras do, whose default options (PcieKitGsenseOptions) add that a
// training only finishes while sensor register 1 bit 3 is set.
bool IsPcieGsense2020BsiModel(const PcieModelData& data);

// Whether the model carries a GLT5009BSI sensor (sensor type 51), whose kit
// camera holds a GltChip (FPGA registers 64 and 65; 81, the sensor
// configuration word, stays a plain register).
bool IsPcieGlt5009BsiModel(const PcieModelData& data);
// The GLT5009BSI chip a model's kit camera holds by default: an interface
// that is idle at once, every sensor register 0.
GltChip::Options PcieKitGltOptions(const PcieModelData& data);

// Whether the model carries a GMAX sensor: sensor type 37 (GMAX0505: models
// 706, 707, 1366) or 38 (GMAX3265: 858, 859, 1987, 1988). Their kit camera
// holds a GmaxChip (FPGA registers 64, 65, 66 and 81), the power stage on 76,
// the clock manager, the stream status and a frame buffer of kind 2 on 74
// (the CMV chip's frame-buffer model, ready CmvChip::kFrameBufferReadyMs
// after its start word). Registers 23, 67, 70 and 77 stay plain.
bool IsPcieGmaxModel(const PcieModelData& data);
// Whether the model carries a GCINE4349 sensor (sensor type 72: models 1867,
// 1868) or a GSPRINT45xx (sensor types 57, 58, 73: the 18 models 1432, 1433,
// 1873, 1877, 2007, 2008, 1556, 1557, 1875, 1876, 1994, 1995, 2011, 2012,
// 1874, 1878, 2009, 2010). Their kit camera holds a GmaxChip in the sensor's
// dialect, the power stage on 76, the clock manager and the stream status;
// no frame buffer (74 stays plain), and 23, 67, 70-73 and 77 stay plain.
bool IsPcieGcineModel(const PcieModelData& data);
bool IsPcieGsprintModel(const PcieModelData& data);
// Any model whose kit camera holds a GmaxChip: the three above.
bool IsPcieGmaxFamilyModel(const PcieModelData& data);
// The GMAX chip a model's kit camera holds by default: an interface idle at
// once, the first training run locking and the first alignment frame
// aligning, every sensor register 0 at power-up; by sensor
//   GMAX0505 (type 37): a run locks only while sensor register 17 holds the
//       word's channel mode (the sensor's output-channel setting);
//   GCINE4349 (72): its dialect; the PLL lock on register 91; an alignment
//       frame aligns only at kPcieGcineAlignLines on FPGA 70 (Height 32);
//   GSPRINT45xx (57, 58, 73): its dialect; a run locks only with logic and
//       clock on (register 1 = 1, 116 = 3); an alignment frame aligns without
//       binning (configuration bit 13 clear) only while sensor register 11
//       holds kPcieGsprintAlignUnits (Height 32), with binning at any height.
GmaxChip::Options PcieKitGmaxOptions(const PcieModelData& data);
inline constexpr uint32_t kPcieGcineAlignLines = 31;
inline constexpr uint32_t kPcieGsprintAlignUnits = 1;
inline constexpr uint32_t kGmax0505ChannelModeRegister = 17;
// Firmware words (register 11) around the GMAX0505's narrower channel modes:
// the last one without the 24- and 16-channel modes at 10 bits, and the
// first one with them.
inline constexpr uint32_t kPcieFirmwareGmaxOnly48Channels = 8737;
inline constexpr uint32_t kPcieFirmwareGmaxAllChannelCounts = 8738;
// The last firmware word without capability 8 (the GSPRINT45xx cameras'
// pixel-format feature); kPcieFirmwareVersion reports it.
inline constexpr uint32_t kPcieFirmwareWithoutCapability8 = 0x2291;

// HYDRA3D: whether the model carries the HYDRA3D time-of-flight sensor
// (sensor type 71: models 1846, 1847, 1848). Their kit camera holds a
// HydraChip (FPGA registers 64-67), the power stage on 76 (the VCSEL
// supply), the clock manager and the stream status; 25 (the burst length)
// stays a plain register, logged by the board.
bool IsPcieHydraModel(const PcieModelData& data);
// The HYDRA3D chip a model's kit camera holds by default: an interface idle
// at once, the status and link bits ready at their first read, every
// training attempt good, every sensor register 0 at power-up.
HydraChip::Options PcieKitHydraOptions(const PcieModelData& data);

// Whether the model carries an IMX174 sensor (sensor type 12).
bool IsPcieImx174Model(const PcieModelData& data);
// The IMX174 chip a model's kit camera holds by default (standard register-66
// dialect, standby register 0x200 bit 0, busy clearing at once):
// Imx174ChipOptions, the same chip for every IMX174 model. Its camera also
// carries the clock manager and the stream status.
SensorChip::Options PcieKitImx174Options(const PcieModelData& data);

// Whether the model carries an IMX530, IMX531 or IMX532 sensor (sensor
// types 48, 47, 46) on the X4G3 sensor board (interface type 8): models
// 1281-1286, 1555, 1857, 1858, 1863 and 1864. Their kit camera holds what
// the board has: the sensor behind the register-66 mailbox, the SLVS-EC
// receiver (registers 64, 80-82), the power stage on register 76, the
// supply monitor (ADS1115 on registers 89 and 90, probes on 86), the wide
// device id latch (12, 13, 84, 85), the clock manager and the stream status.
bool IsPcieImx53xX4G3Model(const PcieModelData& data);
// The chip id the sensor of a type reports: 46 -> 532, 47 -> 531,
// 48 -> 530; 0 for any other type.
uint32_t PcieImx53xChipId(uint32_t sensor_type);

// The IMX53x identity registers: 0xA16 bits 5-7 hold id bits 0-2, 0xA17
// bits 0-6 id bits 3-9 and bit 7 is set on a monochrome sensor.
inline constexpr uint32_t kImx53xChipIdLow = 0xA16;
inline constexpr uint32_t kImx53xChipIdHigh = 0xA17;
inline constexpr uint8_t kImx53xMonochromeBit = 0x80;
inline constexpr uint32_t kImx53xStandbyAddress = kImx174StandbyAddress;  // 0x200
inline constexpr uint8_t kImx53xStandbyMask = kImx174StandbyMask;         // bit 0
// An IMX53x as the kit carries it: the IMX174's mailbox and standby (the
// standard dialect, busy clearing at once, standby in register 0x200 bit 0,
// powering up in standby); the identity registers answer chip_id and the
// colour bit.
SensorChip::Options Imx53xChipOptions(uint32_t chip_id, bool monochrome);
// Writes chip_id and the colour bit into the identity registers of options.
void SetImx53xIdentity(SensorChip::Options* options, uint32_t chip_id, bool monochrome);
// The chip of a model: its sensor type's id, monochrome when the
// definition's PixelColorFilter is 1.
SensorChip::Options PcieKitImx53xOptions(const PcieModelData& data);
// The X4G3 IMX53x link by default: start bit 13, locking on the first start
// (a receiver that is not locked before it: EnableSensor's own check, which
// starts nothing, fails and its one fallback training locks).
SlvsEcLink::Options PcieKitSlvsLinkOptions(const PcieModelData& data);
// The supply monitor by default: registers 89 and 90; channels without load
// 1.4 V, 1.3 V, 5.0 V and 3.3 V (models 1857 and 1858: 1.8 V and 1.7 V on
// channels 1 and 2, as their power-up table sets them); no cable
// resistance; the load switched by the camera's power stage; probe 3
// reading kPcieImx53xProbe3Volts.
SupplyModel::Options PcieKitImx53xSupplyOptions(const PcieModelData& data);
inline constexpr uint8_t kPcieImx53xProbe = 3;
inline constexpr double kPcieImx53xProbe3Volts = 1.35;
// The device id words (registers 12, 13, 84, 85) by default: the sensor
// board id's low and high words in 12 and 13 as on every kit PCIe camera,
// the model id in 84 and kPcieImx53xDeviceIdWord85 in 85.
std::array<uint32_t, 4> PcieImx53xDeviceIdWords(uint32_t model_id);
inline constexpr uint32_t kPcieImx53xDeviceIdWord85 = 0x00530000;

// Whether the model is one of the IMX542-board cameras (interface type 7)
// with a Sony IMX5xx sensor: sensor types 41-43, 46-48, 52 and 63-68. Their
// kit camera holds the sensor behind the register-66 mailbox (the IMX53x
// chip of the X4G3 board, answering its own id and colour), the clock
// manager, the stream status and the exposure-burst unit on register 73.
bool IsPcieImx542BoardModel(const PcieModelData& data);
// The chip id the IMX5xx sensor of a type reports: 41 -> 542, 42 -> 541,
// 43 -> 540, 46 -> 532, 47 -> 531, 48 -> 530, 52 -> 487, 63 -> 545,
// 64 -> 546, 65 -> 547, 66 -> 535, 67 -> 536, 68 -> 537; 0 for any other
// type.
uint32_t PcieImx5xxChipId(uint32_t sensor_type);
// The chip of an IMX5xx model: Imx53xChipOptions with its sensor type's id,
// monochrome when the definition's PixelColorFilter is 1.
SensorChip::Options PcieKitImx5xxOptions(const PcieModelData& data);

// Whether the model carries a Sony IMX25x sensor: sensor types 19, 22, 24,
// 25 and 50 (the rows of models 159, 160, 164, 165, 175-178, 190-193, 1320,
// 1324 and 1351, on interface types 3 and 7), and types 29 and 30, which no
// row has: a camera built from the data of another IMX25x model with one of
// those types is the same camera. Their kit camera holds the sensor behind
// the register-66 mailbox, the clock manager, the stream status and the
// exposure-burst unit on register 73.
bool IsPcieImx250Model(const PcieModelData& data);
// The IMX25x sensor's standby register and its die thermometer: a write of
// 0 then 1 to the latch starts a measurement, whose reading the two
// registers after it hold (low byte first).
inline constexpr uint32_t kImx250StandbyAddress = kImx174StandbyAddress;  // 0x200
inline constexpr uint8_t kImx250StandbyMask = kImx174StandbyMask;         // bit 0
inline constexpr uint32_t kImx250TemperatureLatch = 0x021D;
inline constexpr uint32_t kImx250TemperatureLow = 0x021E;
inline constexpr uint32_t kImx250TemperatureHigh = 0x021F;
// 25 degrees Celsius: 246.312 - 0.304 * raw.
inline constexpr uint16_t kPcieImx250TemperatureRaw = 728;
// An IMX25x as the kit carries it: the IMX174's mailbox and standby (the
// standard dialect, busy clearing at once, standby in register 0x200 bit 0,
// powering up in standby); the thermometer reads temperature_raw, which the
// sensor's writes do not change (the two reading registers are read-only).
SensorChip::Options Imx250ChipOptions(uint16_t temperature_raw = kPcieImx250TemperatureRaw);
// Puts another thermometer reading into options.
void SetImx250TemperatureRaw(SensorChip::Options* options, uint16_t raw);
// The chip of an IMX25x model: Imx250ChipOptions, the same for every type
// (the family's sensors report no id).
SensorChip::Options PcieKitImx250Options(const PcieModelData& data);

// Whether the model carries a Sony IMX42x sensor: sensor types 53-56 (the
// rows of models 1378, 1384, 1407, 1411, 1415, 1419, 1423 and 1427, on
// interface type 7). Their kit camera holds the sensor behind the
// register-66 mailbox, the clock manager and the stream status.
bool IsPcieImx42xModel(const PcieModelData& data);
// The chip id the IMX42x sensor of a type reports: 53 -> 420, 54 -> 421,
// 55 -> 425, 56 -> 426; 0 for any other type.
uint32_t PcieImx42xChipId(uint32_t sensor_type);
// The chip of an IMX42x model: Imx53xChipOptions (the same mailbox, standby
// and identity registers) with its sensor type's id, monochrome when the
// definition's PixelColorFilter is 1.
SensorChip::Options PcieKitImx42xOptions(const PcieModelData& data);

// Whether the model carries an IMX411, IMX455 or IMX461 sensor (sensor
// types 40, 45, 49) on the X4G3 sensor board (interface type 8): models
// 1205, 1299, 2021, 1206 (IMX411), 1207, 1208 (IMX461), 1209, 2033,
// 1362-1365 and 1210 (IMX455); not the scientific IMX455 camera (1961,
// interface type 8 with a camera CPU). Their kit camera holds what the
// board has:
// the sensor behind the register-66 mailbox in the IMX4xx dialect, the
// SLVS-EC receiver (registers 64, 80-82, training start bit 1), the
// power-sequence controller on register 84 (output port 1, direction port
// 3), the power DAC on register 75, the power stage on register 76, the
// supply monitors (main supply on 78, ADS1115 on 83 and 90, probes on 86),
// the clock manager and the stream status.
bool IsPcieImx4xxX4G3Model(const PcieModelData& data);
// The sensor chip by default: the IMX4xx dialect, busy clearing at once.
SensorChip::Options PcieKitImx4xxOptions(const PcieModelData& data);
// The link by default: start bit 1, locking on the first start.
SlvsEcLink::Options PcieKitImx4xxLinkOptions(const PcieModelData& data);
// The controller by default: busy for kPcieImx4xxControllerBusyReads reads
// after each command.
LensPowerController::Options PcieKitImx4xxControllerOptions(const PcieModelData& data);
inline constexpr int kPcieImx4xxControllerBusyReads = 1;
// The power DAC by default: busy for two reads after each channel write.
SupplyDac::Options PcieKitImx4xxDacOptions(const PcieModelData& data);
// The IMX411 and IMX455 cameras on the QRL sensor board (models 914, 915,
// 1043, 1044) and the lens ports of every IMX4xx camera: see
// kit_pcie_qrl_board.h.
// The supply monitors by default: registers 83 and 90, the main supply on
// 78, every probe following the rails; VCC_ADJ1 and VCC_ADJ2 without load
// as the sensor's power-up table sets them (IMX411 1.4 V and 1.3 V, IMX455
// and IMX461 1.5 V and 1.4 V), VCC5V0 5.0 V, VCC3V3 3.3 V; no cable
// resistance; the load switched by bit 4 of the controller's output port;
// the power DAC's outputs drawing on VCC_plt.
SupplyModel::Options PcieKitImx4xxSupplyOptions(const PcieModelData& data);

// Whether the model carries an IMX661 sensor (sensor type 69) on the X4G3
// sensor board (interface type 8, no camera CPU): models 1787 and 1788.
// Their kit camera holds: the sensor behind the register-66 mailbox in the
// IMX4xx dialect (registers up to 0x1FFF), the SLVS-EC receiver (registers
// 64, 80-82, training start bit 13), the 16-pin power-sequence controller
// on register 84 (outputs 2 and 3, directions 6 and 7), the power stage on
// register 76, the supply monitors (ADS1115 on 83 and 90, probes on 86),
// the clock manager, the stream status and the lens ports on 69 and 89.
// Registers 75 and 78 hold the line period and the frame length on this
// board: no power DAC and no main supply monitor answer there.
bool IsPcieImx661Model(const PcieModelData& data);
// The sensor's standby register (bit 0: 1 standby, 0 operating) and its
// mode register.
inline constexpr uint32_t kImx661StandbyAddress = 0x0100;
inline constexpr uint8_t kImx661StandbyMask = 0x01;
inline constexpr uint32_t kImx661ModeAddress = 0x0107;
// The sensor chip by default: the IMX4xx dialect, busy clearing at once,
// standby in register 0x0100 bit 0, powering up in standby; every other
// register 0 until written. The product reads no identity from it.
SensorChip::Options PcieKitImx661Options(const PcieModelData& data);
// The link by default: start bit 13, locking on the first start.
SlvsEcLink::Options PcieKitImx661LinkOptions(const PcieModelData& data);
// The controller by default: the 16-pin layout, busy for
// kPcieImx4xxControllerBusyReads reads after each command.
LensPowerController::Options PcieKitImx661ControllerOptions(const PcieModelData& data);
// The supply monitors by default: registers 83 and 90; VCC_ADJ1 1.4 V and
// VCC_ADJ2 1.3 V without load (DAC channels 1 and 8 of the sensor's
// power-up table), VCC5V0 5.0 V, VCC3V3 3.3 V; the measurement load
// switched by bit 4 of the controller's output port 2, over a cable of
// kPcieImx661CableOhms (VCC_ADJ2 drops to 1.3 x 10.06 / 10.56 V with the
// load on); every probe following the rails; no main supply on 78.
SupplyModel::Options PcieKitImx661SupplyOptions(const PcieModelData& data);
inline constexpr double kPcieImx661CableOhms = 0.5;
inline constexpr uint8_t kImx661LoadPort = LensPowerController::kDualOutputLow;
inline constexpr uint8_t kImx661LoadMask = 0x10;

// Whether the model carries an IMX811 sensor (sensor type 70) on the X4G3
// board (interface type 8: models 1865, 1866) or the QRL board (interface
// type 7: 1796, 1799), without a camera CPU. Their kit camera holds the
// IMX811 sensor board's parts on unit 0 (imx811_board.h: the sensor
// behind 66, the sensor start and the SLVS-EC link on 64 and 80-82, the
// power-sequence controller on 84, the power DAC on 75, the power stage on
// 76, the supply monitors of its board), the clock manager, the stream
// status and the device id latch; no lens ports (69 is the image height).
bool IsPcieImx811Model(const PcieModelData& data);
// The parts by default: Imx811DefaultBoardOptions of the model's board.
Imx811BoardOptions PcieKitImx811Options(const PcieModelData& data);

// Whether the model carries an IMX927 sensor (sensor type 74) on interface
// type 8 (models 2004, 2005, 2038, 2039) or 9 (2027, 2028, 2056, 2057),
// without a camera CPU. Their kit camera holds the IMX927 sensor board's
// parts on unit 0 (imx927_board.h: the sensor behind 66, the SLVS-EC link
// on 64 and 80-82, the power-sequence controller on 84, the power stage on
// 76, the supply monitors and probes, the clock manager and the stream
// status) and the device id latch; 75 is the line timer (no power DAC).
bool IsPcieImx927Model(const PcieModelData& data);
// The parts by default: Imx927DefaultBoardOptions(Imx927Board::kPcie) with
// the identity's filter bit set when the definition's PixelColorFilter is 1.
Imx927BoardOptions PcieKitImx927Options(const PcieModelData& data);

// Whether the model carries a Luxima LUX sensor: the LUX330 (sensor type
// 13: models 154, 155), the LUX13HS (14: 201, 202, 908, 909), the LUX19HS
// (15: 228, 229, 910, 911) or the LUX160 (16: 230, 231, 912, 913);
// IsPcieLuxModel: the last three, whose kit camera holds a LuxChip (FPGA
// registers 64-66, 70-74, 77, 78, 81-87), the power stage on 76, the clock
// manager and the stream status. The LUX330 camera holds a Lux330Bus (the
// I2C master on 64 with the rail DAC, 65), the clock manager and the stream
// status. Registers 23, 79 and 80 stay plain.
bool IsPcieLux330Model(const PcieModelData& data);
bool IsPcieLux13HsModel(const PcieModelData& data);
bool IsPcieLux19HsModel(const PcieModelData& data);
bool IsPcieLux160Model(const PcieModelData& data);
bool IsPcieLuxModel(const PcieModelData& data);
// The LUX chip a model's kit camera holds by default: the model's sensor
// type, a configuration word and an interface idle at once, a readable
// register 65 (the current bring-up), good delays 14-30 (every delay the
// bring-ups load), both channel groups aligning at their first strobe, the
// test image ready at once, and a frame buffer of kind 1 ready at the first
// read after its enable word.
LuxChip::Options PcieKitLuxOptions(const PcieModelData& data);
// The LUX330 bus by default: idle at once after each word.
Lux330Bus::Options PcieKitLux330Options(const PcieModelData& data);

// How a kit PCIe camera departs from the model's standard camera.
struct PcieKitOptions {
  // Firmware with capability 4 (enhanced sensor training) or without it.
  bool enhanced_training = true;
  // The firmware word of register 11 instead of the one enhanced_training
  // chooses.
  std::optional<uint32_t> firmware_word;
  // CMV models: the sensor chip's options instead of the default ones.
  std::optional<CmvChip::Options> cmv_chip;
  // GSENSE2020 models: the sensor chip's options instead of the default ones.
  std::optional<GsenseChip::Options> gsense_chip;
  // GLT5009BSI models: the sensor chip's options instead of the default ones.
  std::optional<GltChip::Options> glt_chip;
  // IMX174, X4G3 IMX53x, IMX542-board, IMX25x, IMX42x, IMX4xx (X4G3 and
  // QRL) and IMX661 models: the sensor chip's options instead of the
  // default ones.
  std::optional<SensorChip::Options> sensor_chip;
  // IMX4xx models: what sensor register 0x158, the sensor board's id,
  // answers (over sensor_chip or the default options).
  std::optional<uint8_t> sensor_board_id;
  // X4G3 IMX53x, IMX542-board and IMX42x models: the identity registers
  // answer this chip id and this colour bit instead (over sensor_chip or the
  // default options).
  std::optional<uint32_t> imx53x_chip_id;
  std::optional<bool> imx53x_monochrome;
  // X4G3 IMX53x, IMX4xx (X4G3 and QRL) and IMX661 models: the SLVS-EC
  // link's options (a null chip becomes the camera's sensor chip).
  std::optional<SlvsEcLink::Options> slvs_link;
  // X4G3 IMX53x, IMX4xx (X4G3 and QRL), IMX661 and GLT5009BSI models: the
  // power stage's options (register 76).
  std::optional<PowerStageDac::Options> power_dac;
  // X4G3 IMX53x, IMX4xx and IMX661 models: the supply monitor's options
  // (IMX53x: a null power_stage becomes the camera's power stage unless a
  // controller is named; IMX4xx: a null power_controller and supply_dac
  // become the camera's own; IMX661: a null power_controller becomes the
  // camera's own).
  std::optional<SupplyModel::Options> supply;
  // IMX4xx models (X4G3 and QRL): the power-sequence controller on
  // register 84 (on the QRL board start from
  // PcieKitImx4xxQrlControllerOptions, which sets bit 30) and the power DAC
  // on register 75. IMX661 models: the controller (start from
  // PcieKitImx661ControllerOptions, which sets the 16-pin layout).
  std::optional<LensPowerController::Options> power_controller;
  std::optional<SupplyDac::Options> supply_dac;
  // IMX4xx and IMX661 models: the controller's output port holds these
  // supplies at presentation, every pin an output (PresetSuppliesOn): what
  // a power-on stopped part-way left on. The IMX661 board's 16 pins take
  // supplies 0-7 in port 2 and 8-15 in port 3.
  std::optional<uint16_t> supplies_found_on;
  // QRL IMX4xx models: the main supply monitor on register 78.
  std::optional<QrlMainMonitor::Options> qrl_main_monitor;
  // IMX4xx and IMX661 models: the lens power port on register 69 and the
  // lens on the byte channel, register 89.
  std::optional<LensPowerController::Options> lens_port;
  std::optional<LensChannelModel::Options> lens_channel;
  // IMX811 models: the board's parts instead of PcieKitImx811Options; the
  // fields above that name a part of the IMX4xx cameras (sensor_chip,
  // slvs_link, power_controller, supply_dac, power_dac, supply,
  // supplies_found_on, qrl_main_monitor, clock_port) apply over it.
  std::optional<Imx811BoardOptions> imx811;
  // IMX927 models: the board's parts instead of PcieKitImx927Options; the
  // fields above that name one of its parts (sensor_chip, slvs_link,
  // power_controller, power_dac, supply, clock_port) apply over it.
  std::optional<Imx927BoardOptions> imx927;
  // GMAX, GCINE4349 and GSPRINT45xx models: the sensor chip's options
  // instead of the default ones; GMAX models: a frame buffer that never
  // becomes ready.
  std::optional<GmaxChip::Options> gmax_chip;
  bool frame_buffer_never_ready = false;
  // HYDRA3D models: the sensor chip's options instead of the default ones.
  std::optional<HydraChip::Options> hydra_chip;
  // LUX13HS, LUX19HS and LUX160 models: the LUX chip's options instead of
  // the default ones; LUX330 models: the I2C bus's.
  std::optional<LuxChip::Options> lux_chip;
  std::optional<Lux330Bus::Options> lux330_bus;
  // X4G3 IMX53x models: the device id words of registers 12, 13, 84, 85.
  std::optional<std::array<uint32_t, 4>> device_id_words;
  // IMX542-board and IMX25x models: the exposure-burst unit's options (by
  // default it is never busy).
  std::optional<BurstUnit::Options> burst_unit;
  // Models with a clock manager: its port's options instead of the default ones.
  std::optional<ClockManagerPort::Options> clock_port;
  // The base offset of the flash's user-id partition (401) instead of
  // kPcieUserIdBase; 0 leaves the product a user-id memory address of 0.
  std::optional<uint64_t> user_id_base;
  // Camera-CPU (ZLS) models: the command window's options instead of
  // PcieKitZlsOptions (kit_zls_camera.h).
  std::optional<ZlsWindow::Options> zls_window;
  // The serial number names no model (PcieKitNoModelSerial, no product data
  // beside the program for it): the product finds no row of its own and,
  // with sensor initialisation disabled, takes the table's fallback row.
  bool serial_names_no_model = false;
};

// The enhanced serial number of a model's kit camera (12 characters): the
// 5-letter prefix names the model id, unique per model.
std::string PcieKitSerial(uint32_t model_id);
// The enhanced serial number of a kit camera that names no model: the form
// of PcieKitSerial with a prefix that no model has.
std::string PcieKitNoModelSerial();
// The sensor board's 1-Wire unique id: family 1, the 48-bit number, the
// CRC-8 in the top byte.
uint64_t PcieSensorBoardId(uint32_t model_id);

class PcieKitCamera : public KitCamera {
 public:
  explicit PcieKitCamera(const PcieModelData& data, const PcieFlashFiles& files = {},
                         const PcieKitOptions& options = {});
  ~PcieKitCamera() override;

  // A file of the camera's flash file system, read with the file system's
  // own calls on the flash as it is now; false when the volume does not
  // mount or has no such file.
  bool ReadFlashFile(const std::string& name, std::vector<uint8_t>* content);
  // The camera is pulled out of its slot: every driver request fails from
  // now on and the notification pipes hang up.
  void Remove() { driver_.Remove(0); }

  std::string serial() const override { return serial_; }
  std::map<std::string, std::string> working_files() const override;
  // The image the model defines (its definition's Width, Height and
  // PixelFormat values), never the header words the host wrote.
  uint32_t width() const override { return data_.width; }
  uint32_t height() const override { return data_.height; }
  uint32_t pixel_format() const override { return data_.pixel_format; }
  // The byte count of each frame the DMA wrote: the frame the sensor and
  // logic make of what the host programmed (every family with a frame shape:
  // the CMV, GSPRINT45xx, GMAX, GCINE4349, Sony IMX, GSENSE2020, LUX and
  // GLT5009BSI cameras), else the host's register 45 (IMX661, HYDRA3D and
  // the cameras of the other families).
  std::vector<uint64_t> frame_bytes() const override;
  std::vector<std::string> faults() const override { return driver_.faults(); }
  // Every register access of the product (the sensor windows and the
  // flash among them) enters through the camera board.
  AccessFailurePoint* failure_point() override { return &failure_point_; }
  DeviceState device_state() const override { return camera_->board.Snapshot(); }

  PcieDriverModel& driver() { return driver_; }
  PcieDriverModel::Camera& camera() { return *camera_; }
  kvtest::NorFlash& flash() { return *flash_; }
  SpiNorBoard& spi() { return *spi_; }
  const PcieModelData& data() const { return data_; }
  // The CMV sensor on the register board (unit 0); null for models without
  // one.
  CmvChip* cmv_chip() { return cmv_.get(); }
  // The GSENSE2020 sensor (front- or back-side illuminated) on the register
  // board (unit 0); null for models without one.
  GsenseChip* gsense_chip() { return gsense_.get(); }
  // The GLT5009BSI sensor on the register board (unit 0); null for models
  // without one.
  GltChip* glt_chip() { return glt_.get(); }
  // The GMAX, GCINE4349 or GSPRINT45xx sensor on the register board (unit
  // 0); null for models without one.
  GmaxChip* gmax_chip() { return gmax_.get(); }
  // HYDRA3D: the time-of-flight sensor on the register board (unit 0); null
  // for models without one.
  HydraChip* hydra_chip() { return hydra_.get(); }
  // The LUX13HS, LUX19HS or LUX160 camera's FPGA registers and the LUX330
  // camera's I2C bus (unit 0); null for other models.
  LuxChip* lux_chip() { return lux_.get(); }
  Lux330Bus* lux330_bus() { return lux330_.get(); }
  // The frame buffer on register 74 of the GMAX cameras (a CmvChip of which
  // only the frame-buffer words mean anything); null for other models.
  CmvChip* frame_buffer() { return frame_buffer_.get(); }
  // The Sony IMX sensor behind register 66 on the register board (unit 0);
  // null for models without one.
  SensorChip* sensor_chip() { return sensor_.get(); }
  // The exposure-burst unit on register 73 (unit 0); null for models
  // without one.
  BurstUnit* burst_unit() { return burst_unit_.get(); }
  // The SLVS-EC receiver (registers 64, 80-82); null for models without
  // one.
  SlvsEcLink* slvs_link() { return slvs_link_.get(); }
  // The sensor power stage on register 76; null for models without one.
  PowerStageDac* power_dac() { return power_dac_.get(); }
  // The supply monitor (registers 89 or 83, 90, the probes on 86 and, on
  // the X4G3 IMX4xx board, 78); null for models without one.
  SupplyModel* supply() { return supply_.get(); }
  // The power-sequence controller on register 84; null for models without
  // one.
  LensPowerController* power_controller() { return power_controller_.get(); }
  // The power DAC on register 75; null for models without one.
  SupplyDac* supply_dac() { return supply_dac_.get(); }
  // The QRL board's main supply monitor on register 78; null for models
  // without one.
  QrlMainMonitor* qrl_main_monitor() { return qrl_main_monitor_.get(); }
  // The lens power port on register 69 and the lens on register 89 of the
  // IMX4xx cameras; null for models without them.
  LensPowerController* lens_port() { return lens_port_.get(); }
  LensChannelModel* lens_channel() { return lens_channel_.get(); }
  // The clock manager's port on the register board (unit 0); null for
  // models whose camera has none.
  ClockManagerPort* clock_port() { return clock_port_.get(); }
  // The IMX811 sensor board's parts (the sensor start and the QRL probe
  // words among them); null for other models.
  const Imx811BoardParts* imx811() const { return imx811_ ? &*imx811_ : nullptr; }
  // The camera CPU's command window (registers 64-71, 80, 86) and the
  // microcontroller on the mailbox registers 121-124 of the camera-CPU
  // (ZLS) models; null for other models.
  ZlsWindow* zls() { return zls_.get(); }
  McuPersonality* mcu() { return mcu_.get(); }
  // The IMX927 sensor board's parts; null for other models.
  const Imx927BoardParts* imx927() const { return imx927_ ? &*imx927_ : nullptr; }

 private:
  PcieModelData data_;
  bool names_model_ = true;
  std::string serial_;
  // Before the driver model: its boards point at it until they end.
  AccessFailurePoint failure_point_;
  PcieDriverModel driver_;
  PcieDriverModel::Camera* camera_ = nullptr;
  std::unique_ptr<kvtest::NorFlash> flash_;
  std::shared_ptr<SpiNorBoard> spi_;
  std::shared_ptr<ZlsWindow> zls_;
  std::shared_ptr<McuPersonality> mcu_;
  std::shared_ptr<CmvChip> cmv_;
  std::shared_ptr<GsenseChip> gsense_;
  std::shared_ptr<GltChip> glt_;
  std::shared_ptr<GmaxChip> gmax_;
  std::shared_ptr<HydraChip> hydra_;  // HYDRA3D
  std::shared_ptr<LuxChip> lux_;
  std::shared_ptr<Lux330Bus> lux330_;
  std::shared_ptr<CmvChip> frame_buffer_;
  std::shared_ptr<SensorChip> sensor_;
  std::shared_ptr<SlvsEcLink> slvs_link_;
  std::shared_ptr<PowerStageDac> power_dac_;
  std::shared_ptr<SupplyModel> supply_;
  std::shared_ptr<LensPowerController> power_controller_;
  std::shared_ptr<SupplyDac> supply_dac_;
  std::shared_ptr<QrlMainMonitor> qrl_main_monitor_;
  std::shared_ptr<LensPowerController> lens_port_;
  std::shared_ptr<LensChannelModel> lens_channel_;
  std::shared_ptr<ClockManagerPort> clock_port_;
  std::shared_ptr<BurstUnit> burst_unit_;
  std::optional<Imx811BoardParts> imx811_;
  std::optional<Imx927BoardParts> imx927_;
};

// A PCIe camera of the model id whose flash holds the given file system
// content; null (with a test failure) when the model has no row.
std::unique_ptr<PcieKitCamera> PresentPcieKitCamera(uint32_t model_id,
                                                    const PcieFlashFiles& files,
                                                    const PcieKitOptions& options = {});
// A PCIe camera whose serial number names no model, built as the table's
// fallback row says (PcieFallbackModelData: model 133's sensor, a CMV20000
// chip, with the row's own lens and flash); options.serial_names_no_model
// is set whatever the caller gives.
std::unique_ptr<PcieKitCamera> PresentPcieKitFallbackCamera(const PcieFlashFiles& files = {},
                                                            PcieKitOptions options = {});

}  // namespace fakehw
