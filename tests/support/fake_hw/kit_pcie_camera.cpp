// The kit's PCIe camera: a camera of a model id behind the driver model,
// answering the enumerator and the open as a real camera of that model does.
#include "tests/support/fake_hw/kit_pcie_camera.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CameraDefinition.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/serial_number.h"

#include "tests/support/fake_hw/frame_buffer_port.h"
#include "tests/support/fake_hw/kit_pcie_frames.h"
#include "tests/support/fake_hw/kit_pcie_frames_imx8.h"
#include "tests/support/fake_hw/kit_pcie_frames_gmax.h"
#include "tests/support/fake_hw/kit_pcie_frames_sony.h"
#include "tests/support/fake_hw/kit_pcie_frames_lux.h"
#include "tests/support/fake_hw/kit_pcie_qrl_board.h"
#include "tests/support/fake_hw/nor_flash_ffs.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/kit_zls_camera.h"
#include "tests/support/fake_hw/zls_window.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"

namespace fakehw {

namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";  // 5 bits each
// The first letter of every kit PCIe camera's serial number; the next four
// letters carry the model id.
constexpr char kSerialFamily = 'P';
constexpr uint32_t kSerialFirstNumber = 12;   // positions 6-7
constexpr uint32_t kSerialSecondNumber = 34;  // positions 8-9
constexpr char kSerialTail[] = "K01";

constexpr uint32_t kRegUserId = 9;
constexpr uint32_t kRegLegacySerial = 10;
constexpr uint32_t kRegFpgaType = 64;
constexpr uint32_t kRegSerialExt0 = 96;
constexpr uint32_t kRegSerialExt1 = 97;
constexpr uint32_t kDeviceIdLatchMs = 5;
constexpr uint32_t kFramePeriodMs = 5;
constexpr uint32_t kAcquisitionStarted = 0x1u;  // register 23 bit 0
constexpr const char* kPciAddress = "0000:05:00.0";
constexpr const char* kMaxNumBuf = "4096\n";

// Models of the board whose FPGA type tells them apart.
constexpr uint32_t kFpgaTypeOne = 1044;
constexpr uint32_t kFpgaTypeTwo = 1799;

// A model's power-up image format: the values its definition stores.
void ApplyDefinition(PcieModelData* d) {
  const SAL_ModelDefinition* definition =
      SAL_FindModelDefinition(SAL_DefinitionIdForModel(d->model_id));
  if (definition == nullptr) return;
  for (uint32_t i = 0; i < definition->store_count; ++i) {
    const SAL_DefinitionStore& store = definition->stores[i];
    const auto first = static_cast<uint32_t>(store.words[0]);
    if (store.block == SAL_BLOCK_Width) d->width = first;
    if (store.block == SAL_BLOCK_Height) d->height = first;
    if (store.block == SAL_BLOCK_PixelFormat) d->pixel_format = first;
    if (store.block == SAL_BLOCK_SensorOutputChannelCount) d->output_channels = first;
    if (store.block == SAL_BLOCK_PixelColorFilter) d->pixel_color_filter = first;
  }
}

// The CMV sensor types.
constexpr uint32_t kSensorTypeCmv4000A = 8;
constexpr uint32_t kSensorTypeCmv4000B = 9;
constexpr uint32_t kSensorTypeCmv12000 = 7;
constexpr uint32_t kSensorTypeCmv20000 = 6;
constexpr uint32_t kCmvDataBits = 8;
constexpr uint32_t kCmvRegFrameOverhead = 73;
constexpr uint32_t kCmvFrameOverhead = 8;
constexpr uint32_t kCmvDefaultChannels = 16;
// CMV12000: 16-bit registers; the frame overhead timing registers.
constexpr uint32_t kCmv12000DataBits = 16;
constexpr uint32_t kCmv12000RegFotA = 82;
constexpr uint32_t kCmv12000RegFotB = 85;
constexpr uint32_t kCmv12000DefaultChannels = 32;
// The CMV12000 cameras with 64 outputs carry a frame buffer of kind 1.
constexpr uint32_t kCmv12000FrameBufferChannels = 64;
constexpr uint32_t kCmv12000FrameBufferKind = 1;
// CMV20000: 8-bit registers; the FOT register.
constexpr uint32_t kCmv20000RegFot = 82;
constexpr uint32_t kCmv20000DefaultChannels = 16;
// CMV50000 and COMPIS: 8-bit registers in four banks.
constexpr uint32_t kSensorTypeCmv50000 = 5;
constexpr uint32_t kSensorTypeCompis = 11;
constexpr uint32_t kBankedDefaultChannels = 16;
// GSENSE2020: sensor type 4; its temperature register.
constexpr uint32_t kSensorTypeGsense2020 = 4;
constexpr uint32_t kGsenseRegTemperature = 255;
// GSENSE2020 BSI: sensor type 39. GLT5009BSI: sensor type 51.
constexpr uint32_t kSensorTypeGsense2020Bsi = 39;
constexpr uint32_t kSensorTypeGlt5009Bsi = 51;
// GMAX0505: sensor type 37; GMAX3265: 38. Their cameras' frame buffer.
constexpr uint32_t kSensorTypeGmax0505 = 37;
constexpr uint32_t kSensorTypeGmax3265 = 38;
constexpr uint32_t kGmaxFrameBufferKind = 2;
// GCINE4349: sensor type 72; GSPRINT45xx: 57, 58, 73.
constexpr uint32_t kSensorTypeGcine4349 = 72;
constexpr uint32_t kGsprintSensorTypes[] = {57, 58, 73};
// LUX330: sensor type 13; LUX13HS: 14; LUX19HS: 15; LUX160: 16.
constexpr uint32_t kSensorTypeLux330 = 13;
constexpr uint32_t kSensorTypeLux13Hs = 14;
constexpr uint32_t kSensorTypeLux19Hs = 15;
constexpr uint32_t kSensorTypeLux160 = 16;
// IMX174: sensor type 12.
constexpr uint32_t kSensorTypeImx174 = 12;
// The X4G3 IMX53x sensors (IMX532, IMX531, IMX530) and their board.
constexpr uint32_t kSensorTypeImx532 = 46;
constexpr uint32_t kSensorTypeImx531 = 47;
constexpr uint32_t kSensorTypeImx530 = 48;
constexpr uint32_t kInterfaceTypeX4G3 = 8;
constexpr uint32_t kInterfaceTypeQrl = 7;
// The IMX542 board: the IMX5xx sensors of interface type 7.
constexpr uint32_t kInterfaceTypeImx542Board = 7;
// The chip id each IMX5xx sensor type reports.
struct Imx5xxChip {
  uint32_t sensor_type;
  uint32_t chip_id;
};
constexpr Imx5xxChip kImx5xxChips[] = {
    {41, 542}, {42, 541}, {43, 540}, {46, 532}, {47, 531}, {48, 530}, {52, 487},
    {63, 545}, {64, 546}, {65, 547}, {66, 535}, {67, 536}, {68, 537},
};
constexpr uint32_t kMonochromeFilter = 1;
// The IMX25x sensor types; 29 and 30 have no row of their own.
constexpr uint32_t kImx250SensorTypes[] = {19, 22, 24, 25, 29, 30, 50};
// The chip id each IMX42x sensor type reports.
constexpr Imx5xxChip kImx42xChips[] = {{53, 420}, {54, 421}, {55, 425}, {56, 426}};
// Models 1857 and 1858 power their sensor at higher rails (their own
// power-up table: 1.8 V on DAC channel 1 and 1.7 V on channel 8).
constexpr uint32_t kImx53xHighRailModelA = 1857;
constexpr uint32_t kImx53xHighRailModelB = 1858;
// Supply rails without load: VCC_ADJ1, VCC_ADJ2, VCC5V0, VCC3V3.
constexpr std::array<double, 4> kImx53xRails = {1.4, 1.3, 5.0, 3.3};
constexpr std::array<double, 4> kImx53xHighRails = {1.8, 1.7, 5.0, 3.3};
// The X4G3 IMX4xx sensors (IMX411, IMX455, IMX461).
constexpr uint32_t kSensorTypeImx411 = 40;
constexpr uint32_t kSensorTypeImx455 = 45;
constexpr uint32_t kSensorTypeImx461 = 49;
// Their SLVS-EC training start bit and the power DAC's busy reads.
constexpr uint32_t kImx4xxLinkStartBit = 1;
constexpr int kImx4xxDacBusyReads = 2;
// Supply rails without load as the power-up tables set VCC_ADJ1 (DAC
// channel 1) and VCC_ADJ2 (channel 8): the IMX411 lower, the IMX455 and
// IMX461 higher.
constexpr std::array<double, 4> kImx411Rails = {1.4, 1.3, 5.0, 3.3};
constexpr std::array<double, 4> kImx455Rails = {1.5, 1.4, 5.0, 3.3};
// The X4G3 IMX661 sensor, its SLVS-EC training start bit and its rails
// without load as its power-up table sets VCC_ADJ1 (DAC channel 1) and
// VCC_ADJ2 (channel 8).
constexpr uint32_t kSensorTypeImx661 = 69;
constexpr uint32_t kImx661LinkStartBit = 13;
constexpr std::array<double, 4> kImx661Rails = {1.4, 1.3, 5.0, 3.3};
// The IMX927 cameras' second interface type.
constexpr uint32_t kInterfaceTypeImx927Fast = 9;
// The serial prefix of the kit camera that names no model (model id 0 is
// none).
constexpr uint32_t kNoModelSerialId = 0;

uint8_t OneWireCrc8(uint64_t value) {
  uint8_t crc = 0;
  for (int bit = 0; bit < 56; ++bit) {
    const bool mix = ((crc ^ value) & 1u) != 0;
    crc = static_cast<uint8_t>(crc >> 1);
    if (mix) crc ^= 0x8C;
    value >>= 1;
  }
  return crc;
}

struct Partition {
  const char* name;
  uint32_t id;
  uint64_t base;
  uint64_t maximum;
};

std::string PartitionTableText(const std::vector<Partition>& partitions) {
  std::string text = "<partitions_table>\n    <format>2</format>\n";
  char line[512];
  for (const Partition& p : partitions) {
    std::snprintf(line, sizeof(line),
                  "    <partition>\n        <name>%s</name>\n        <id>%u</id>\n"
                  "        <base_offset>0x%llx</base_offset>\n"
                  "        <saved_data_size>0x0</saved_data_size>\n"
                  "        <maximum_size>0x%llx</maximum_size>\n        <flags>0x0</flags>\n"
                  "        <memory_type>nor</memory_type>\n    </partition>\n",
                  p.name, p.id, static_cast<unsigned long long>(p.base),
                  static_cast<unsigned long long>(p.maximum));
    text += line;
  }
  return text + "</partitions_table>\n";
}

constexpr char kVolume[] = "mmf1";
constexpr uint32_t kOpenRead = 0x01;
constexpr uint32_t kOpenWriteNew = 0x52;  // write, create, truncate
constexpr uint8_t kPartitionGeometry = 8;

// A flash file system instance over the partition of the camera's flash, set
// up as the camera's software sets it up (one volume on the partition, the
// second empty); closed and freed when it goes.
class FlashVolume {
 public:
  FlashVolume(kvtest::NorFlash* flash, uint64_t base, uint64_t size) {
    instance_ = static_cast<FFS_Instance*>(OS_Malloc(sizeof(FFS_Instance)));
    std::memset(static_cast<void*>(instance_), 0, sizeof(FFS_Instance));
    kvtest::AttachNorFlash(instance_, flash);
    instance_->partitions[0].base = base;
    instance_->partitions[0].size = size;
    instance_->partitions[0].reserved_byte_1 = kPartitionGeometry;
    instance_->partitions[1].reserved_byte_1 = kPartitionGeometry;
    if (mmfsInitVolumes(flash, instance_) != 0) {
      FFS_FreeVolumeContexts(instance_);
      OS_MemFree(instance_);
      instance_ = nullptr;
    }
  }
  ~FlashVolume() {
    if (instance_ == nullptr) return;
    if (mounted_) mfsUnmount(instance_, kVolume);
    mfsClose(instance_);
  }
  FlashVolume(const FlashVolume&) = delete;
  FlashVolume& operator=(const FlashVolume&) = delete;

  bool Mount() { return mounted_ = instance_ != nullptr && mfsMount(instance_, kVolume) == 0; }
  bool Format() { return mounted_ = instance_ != nullptr && mfsFormat(instance_, kVolume) == 0; }

  bool Write(const std::string& name, const std::vector<uint8_t>& content) {
    const std::string path = std::string(kVolume) + "/" + name;
    FFS_File* file = ffs_open(instance_, path.c_str(), kOpenWriteNew, 0);
    if (file == nullptr) return false;
    const auto length = static_cast<uint32_t>(content.size());
    const bool written = ffs_write(instance_, file, content.data(), length) ==
                         static_cast<int32_t>(length);
    return ffs_close(instance_, file) == 0 && written;
  }

  bool Read(const std::string& name, std::vector<uint8_t>* content) {
    const std::string path = std::string(kVolume) + "/" + name;
    FFS_File* file = ffs_open(instance_, path.c_str(), kOpenRead, 0);
    if (file == nullptr) return false;
    FFS_Stat status{};
    bool read = ffs_fstat(instance_, file, &status) == 0;
    if (read) {
      content->assign(status.size, 0);
      read = ffs_read(instance_, file, content->data(), static_cast<uint32_t>(status.size)) ==
             static_cast<int32_t>(status.size);
    }
    return ffs_close(instance_, file) == 0 && read;
  }

 private:
  FFS_Instance* instance_ = nullptr;
  bool mounted_ = false;
};

}  // namespace

namespace {

// The lines a CMV sensor sends per frame, as its registers hold them:
//   CMV4000:  registers 1 and 2, low and high byte;
//   CMV20000: registers 26 and 27, low and high byte;
//   CMV12000: register 1, the lines it reads; in the binning readout modes
//             (4 and 5, FPGA register 73 bits 1-3) two lines make one;
//   CMV50000: bank 0 registers 32-35, rows in bits 0-12; with binning
//             (bank 0 register 25 = 1) two rows make one.
// COMPIS: none (its window follows the timing generator's program).
constexpr uint32_t kCmv4000RegLinesLow = 1;
constexpr uint32_t kCmv4000RegLinesHigh = 2;
constexpr uint32_t kCmv20000RegLinesLow = 26;
constexpr uint32_t kCmv20000RegLinesHigh = 27;
constexpr uint32_t kCmv12000RegLines = 1;
constexpr uint32_t kCmv12000RegReadoutMode = 73;  // FPGA, bits 1-3
constexpr uint32_t kCmv12000BinningModes[] = {4, 5};
constexpr uint32_t kCmv50000RegRows = 32;  // bank 0, four bytes
constexpr uint32_t kCmv50000RowsMask = 0x1FFFu;
constexpr uint32_t kCmv50000RegBinning = 25;  // bank 0
// GSPRINT45xx: sensor register 11 holds the lines in units of 32, of 16
// with binning (configuration word bit 13).
constexpr uint32_t kGsprintRegHeightUnits = 11;
constexpr uint32_t kGsprintLineUnit = 32;
constexpr uint32_t kGsprintBinnedLineUnit = 16;
// GMAX0505: sensor registers 21 and 22 (a 16-bit access) hold the lines.
constexpr uint32_t kGmax0505RegHeight = 21;
constexpr uint32_t kSonyRegionHeightHighMask = 0x1F;
// IMX174: one readout window, its height in 0x307 (low 8 bits) and 0x308
// (high 5 bits). Camera register 64 bit 0 enables the sensor's interface,
// bit 5 holds its receiver out of reset.
constexpr uint32_t kImx174HeightLow = 0x307;
constexpr uint32_t kImx174HeightHigh = 0x308;
constexpr uint32_t kImx174InterfaceOn = 0x21;
// GSENSE2020 and its BSI variant: the lines the logic reads out of each
// frame, register 74.
constexpr uint32_t kGsense2020RegHeight = 74;
// Camera register 64 of the IMX542-board, IMX25x and IMX42x cameras: bit 8
// on while the logic takes the sensor's data (its receiver out of reset:
// the host sets it after taking the sensor out of standby and clears it
// when it disables the sensor).
constexpr uint32_t kSonyRegSensorControl = 64;
constexpr uint32_t kSonySensorDataOn = 0x100;
bool CmvSendsLines(const PcieModelData& d) {
  return IsPcieCmv4000Model(d) || IsPcieCmv20000Model(d) || IsPcieCmv12000Model(d) ||
         IsPcieCmv50000Model(d);
}
uint32_t CmvLines(const Board& board, const CmvChip& chip, const PcieModelData& d) {
  auto pair = [&chip](uint32_t low, uint32_t high) {
    return chip.Reg(low) | (chip.Reg(high) << 8);
  };
  if (IsPcieCmv4000Model(d)) return pair(kCmv4000RegLinesLow, kCmv4000RegLinesHigh);
  if (IsPcieCmv20000Model(d)) return pair(kCmv20000RegLinesLow, kCmv20000RegLinesHigh);
  if (IsPcieCmv12000Model(d)) {
    const uint32_t mode = (board.Get(0, kCmv12000RegReadoutMode) >> 1) & 7u;
    const uint32_t lines = chip.Reg(kCmv12000RegLines);
    for (uint32_t binning : kCmv12000BinningModes) {
      if (mode == binning) return lines / 2;
    }
    return lines;
  }
  uint32_t rows = 0;
  for (uint32_t k = 0; k < 4; ++k) rows |= chip.Reg(kCmv50000RegRows + k) << (8 * k);
  rows &= kCmv50000RowsMask;
  return chip.Reg(kCmv50000RegBinning) == 1 ? rows / 2 : rows;
}

// The image sizes a sensor file's Initialize sets in place of the
// definition's: the IMX811 on the QRL board (interface type 7) opens the
// sensor's whole 19776 x 13120 array, and the scientific IMX455 has its own
// 9472 x 6380 image.
void ApplyInitializeSizes(PcieModelData* d) {
  if (d->sensor_type == kSensorTypeImx811 && !d->camera_cpu &&
      d->interface_type == kInterfaceTypeQrl) {
    d->width = 19776;
    d->height = 13120;
  }
  if (d->sensor_type == kSensorTypeImx455 && d->camera_cpu) {
    d->width = 9472;
    d->height = 6380;
  }
}

PcieModelData ModelDataOfRow(const CameraDeviceDefinition* row) {
  PcieModelData d;
  d.model_id = row->attributes.model_id;
  d.sensor_type = row->attributes.sensor_type;
  d.digital_lines_type = row->attributes.digital_lines_type;
  d.interface_type = row->attributes.interface_type;
  d.tal_type = CameraDeviceDefinition_TalType(*row);
  d.controller_type = row->attributes.controller_type;
  d.lens_type = row->lens_type;
  d.flash_model = row->flash_model;
  ApplyDefinition(&d);
  // The scientific models keep their camera CPU behind the FPGA's command
  // window.
  DAL_Context dal{};
  DAL_SetAttributes(&dal, &row->attributes);
  d.camera_cpu = DAL_IsScientificPCIeModel(&dal) != 0;
  ApplyInitializeSizes(&d);
  return d;
}

}  // namespace

bool FindPcieModelData(uint32_t model_id, PcieModelData* data, std::string* why) {
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model_id);
  if (row == nullptr) {
    if (why != nullptr) *why = "model " + std::to_string(model_id) + " is no PCIe row";
    return false;
  }
  *data = ModelDataOfRow(row);
  return true;
}

PcieModelData PcieFallbackModelData() { return ModelDataOfRow(&CameraDeviceFallbackDefinition()); }

std::string PcieKitSerial(uint32_t model_id) {
  std::string text(1, kSerialFamily);
  for (int shift = 15; shift >= 0; shift -= 5) text += kLetters[(model_id >> shift) & 31u];
  char numbers[8];
  std::snprintf(numbers, sizeof(numbers), "%02u%02u", kSerialFirstNumber, kSerialSecondNumber);
  return text + numbers + kSerialTail;
}

std::string PcieKitNoModelSerial() { return PcieKitSerial(kNoModelSerialId); }


uint64_t PcieSensorBoardId(uint32_t model_id) {
  const uint64_t number = 0x00A500000000ull | model_id;  // 48 bits
  const uint64_t value = 0x01 | (number << 8);
  return value | (uint64_t{OneWireCrc8(value)} << 56);
}

bool IsPcieCmv4000Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeCmv4000A || data.sensor_type == kSensorTypeCmv4000B;
}

bool IsPcieCmv12000Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeCmv12000;
}

bool IsPcieCmv20000Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeCmv20000;
}

bool IsPcieCmv50000Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeCmv50000;
}

bool IsPcieCompisModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeCompis;
}

bool IsPcieCmvModel(const PcieModelData& data) {
  return IsPcieCmv4000Model(data) || IsPcieCmv12000Model(data) || IsPcieCmv20000Model(data) ||
         IsPcieCmv50000Model(data) || IsPcieCompisModel(data);
}

bool IsPcieGsense2020Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeGsense2020;
}

bool IsPcieGsense2020BsiModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeGsense2020Bsi;
}

GsenseChip::Options PcieKitGsenseOptions(const PcieModelData& data) {
  GsenseChip::Options o;
  o.registers = {{kGsenseRegTemperature, kPcieGsenseTemperatureRaw}};
  o.train_needs_reg1_bit3 = IsPcieGsense2020BsiModel(data);
  return o;
}

bool IsPcieGlt5009BsiModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeGlt5009Bsi;
}

GltChip::Options PcieKitGltOptions(const PcieModelData&) { return GltChip::Options{}; }

bool IsPcieGmaxModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeGmax0505 || data.sensor_type == kSensorTypeGmax3265;
}

bool IsPcieGcineModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeGcine4349;
}

bool IsPcieGsprintModel(const PcieModelData& data) {
  for (uint32_t type : kGsprintSensorTypes) {
    if (data.sensor_type == type) return true;
  }
  return false;
}

bool IsPcieGmaxFamilyModel(const PcieModelData& data) {
  return IsPcieGmaxModel(data) || IsPcieGcineModel(data) || IsPcieGsprintModel(data);
}

GmaxChip::Options PcieKitGmaxOptions(const PcieModelData& data) {
  GmaxChip::Options o;
  if (data.sensor_type == kSensorTypeGmax0505) {
    o.channel_mode_register = kGmax0505ChannelModeRegister;
  }
  if (IsPcieGcineModel(data)) {
    o.dialect = GmaxChip::Dialect::kGcine;
    o.pll_lock_register = kGcinePllLockRegister;
    o.align_lines = kPcieGcineAlignLines;
  }
  if (IsPcieGsprintModel(data)) {
    o.dialect = GmaxChip::Dialect::kGsprint;
    o.train_needs = {{kGsprintLogicRegister, kGsprintLogicOn},
                     {kGsprintClockRegister, kGsprintClockOn}};
    o.align_register = kGsprintHeightRegister;
    o.align_lines = kPcieGsprintAlignUnits;
    o.align_lines_binned = 0;
  }
  return o;
}

// HYDRA3D: the time-of-flight sensor, sensor type 71.
constexpr uint32_t kSensorTypeHydra3d = 71;

bool IsPcieHydraModel(const PcieModelData& data) { return data.sensor_type == kSensorTypeHydra3d; }

HydraChip::Options PcieKitHydraOptions(const PcieModelData&) { return HydraChip::Options{}; }

bool IsPcieImx174Model(const PcieModelData& data) { return data.sensor_type == kSensorTypeImx174; }

SensorChip::Options PcieKitImx174Options(const PcieModelData&) { return Imx174ChipOptions(); }

bool IsPcieLux330Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeLux330;
}

bool IsPcieLux13HsModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeLux13Hs;
}

bool IsPcieLux19HsModel(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeLux19Hs;
}

bool IsPcieLux160Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeLux160;
}

bool IsPcieLuxModel(const PcieModelData& data) {
  return IsPcieLux13HsModel(data) || IsPcieLux19HsModel(data) || IsPcieLux160Model(data);
}

LuxChip::Options PcieKitLuxOptions(const PcieModelData& data) {
  LuxChip::Options o;
  o.sensor_type = data.sensor_type;
  return o;
}

Lux330Bus::Options PcieKitLux330Options(const PcieModelData&) { return Lux330Bus::Options{}; }

bool IsPcieImx53xX4G3Model(const PcieModelData& data) {
  return data.interface_type == kInterfaceTypeX4G3 && PcieImx53xChipId(data.sensor_type) != 0;
}

uint32_t PcieImx53xChipId(uint32_t sensor_type) {
  const bool x4g3_sensor = sensor_type == kSensorTypeImx532 || sensor_type == kSensorTypeImx531 ||
                           sensor_type == kSensorTypeImx530;
  return x4g3_sensor ? PcieImx5xxChipId(sensor_type) : 0;
}

uint32_t PcieImx5xxChipId(uint32_t sensor_type) {
  for (const Imx5xxChip& chip : kImx5xxChips) {
    if (chip.sensor_type == sensor_type) return chip.chip_id;
  }
  return 0;
}

bool IsPcieImx542BoardModel(const PcieModelData& data) {
  return data.interface_type == kInterfaceTypeImx542Board &&
         PcieImx5xxChipId(data.sensor_type) != 0;
}

bool IsPcieImx250Model(const PcieModelData& data) {
  for (uint32_t type : kImx250SensorTypes) {
    if (data.sensor_type == type) return true;
  }
  return false;
}

void SetImx250TemperatureRaw(SensorChip::Options* options, uint16_t raw) {
  options->registers[kImx250TemperatureLow] = static_cast<uint8_t>(raw & 0xFFu);
  options->registers[kImx250TemperatureHigh] = static_cast<uint8_t>(raw >> 8);
}

SensorChip::Options Imx250ChipOptions(uint16_t temperature_raw) {
  // The mailbox and standby of the Sony parts are the IMX174's; the
  // thermometer's reading is the sensor's own.
  SensorChip::Options o = Imx174ChipOptions();
  SetImx250TemperatureRaw(&o, temperature_raw);
  o.read_only.insert(kImx250TemperatureLow);
  o.read_only.insert(kImx250TemperatureHigh);
  return o;
}

SensorChip::Options PcieKitImx250Options(const PcieModelData&) { return Imx250ChipOptions(); }

uint32_t PcieImx42xChipId(uint32_t sensor_type) {
  for (const Imx5xxChip& chip : kImx42xChips) {
    if (chip.sensor_type == sensor_type) return chip.chip_id;
  }
  return 0;
}

bool IsPcieImx42xModel(const PcieModelData& data) {
  return PcieImx42xChipId(data.sensor_type) != 0;
}

SensorChip::Options PcieKitImx42xOptions(const PcieModelData& data) {
  return Imx53xChipOptions(PcieImx42xChipId(data.sensor_type),
                           data.pixel_color_filter == kMonochromeFilter);
}

void SetImx53xIdentity(SensorChip::Options* options, uint32_t chip_id, bool monochrome) {
  options->registers[kImx53xChipIdLow] = static_cast<uint8_t>((chip_id & 7u) << 5);
  options->registers[kImx53xChipIdHigh] = static_cast<uint8_t>(
      ((chip_id >> 3) & 0x7Fu) | (monochrome ? kImx53xMonochromeBit : 0u));
}

SensorChip::Options Imx53xChipOptions(uint32_t chip_id, bool monochrome) {
  // The mailbox and standby of the Sony parts are the IMX174's.
  SensorChip::Options o = Imx174ChipOptions();
  SetImx53xIdentity(&o, chip_id, monochrome);
  return o;
}

SensorChip::Options PcieKitImx53xOptions(const PcieModelData& data) {
  return PcieKitImx5xxOptions(data);
}

SensorChip::Options PcieKitImx5xxOptions(const PcieModelData& data) {
  return Imx53xChipOptions(PcieImx5xxChipId(data.sensor_type),
                           data.pixel_color_filter == kMonochromeFilter);
}

SlvsEcLink::Options PcieKitSlvsLinkOptions(const PcieModelData&) {
  SlvsEcLink::Options o;
  o.start_bit = 13;
  o.lock = SlvsEcLink::Lock::kAfterStarts;
  o.lock_after_starts = 1;
  return o;
}

SupplyModel::Options PcieKitImx53xSupplyOptions(const PcieModelData& data) {
  SupplyModel::Options o;
  o.layout = SupplyModel::Layout::kImx53x;
  const bool high =
      data.model_id == kImx53xHighRailModelA || data.model_id == kImx53xHighRailModelB;
  o.channel_volts = high ? kImx53xHighRails : kImx53xRails;
  o.probe_raw[kPcieImx53xProbe] = SupplyModel::ProbeRawNotBelowVolts(kPcieImx53xProbe3Volts);
  return o;
}

bool IsPcieImx4xxX4G3Model(const PcieModelData& data) {
  // The scientific IMX455 camera (model 1961) has interface type 8 too, but
  // its camera CPU stands behind the FPGA, not this board.
  const uint32_t t = data.sensor_type;
  return data.interface_type == kInterfaceTypeX4G3 && !data.camera_cpu &&
         (t == kSensorTypeImx411 || t == kSensorTypeImx455 || t == kSensorTypeImx461);
}

SensorChip::Options PcieKitImx4xxOptions(const PcieModelData&) {
  SensorChip::Options o;
  o.dialect = SensorChip::Dialect::kImx4xx;
  return o;
}

SlvsEcLink::Options PcieKitImx4xxLinkOptions(const PcieModelData&) {
  SlvsEcLink::Options o;
  o.start_bit = kImx4xxLinkStartBit;
  o.lock = SlvsEcLink::Lock::kAfterStarts;
  o.lock_after_starts = 1;
  return o;
}

LensPowerController::Options PcieKitImx4xxControllerOptions(const PcieModelData&) {
  LensPowerController::Options o;
  o.busy_reads = kPcieImx4xxControllerBusyReads;
  return o;
}

SupplyDac::Options PcieKitImx4xxDacOptions(const PcieModelData&) {
  SupplyDac::Options o;
  o.busy_reads = kImx4xxDacBusyReads;
  return o;
}

SupplyModel::Options PcieKitImx4xxSupplyOptions(const PcieModelData& data) {
  SupplyModel::Options o;
  o.layout = SupplyModel::Layout::kX4G3;
  o.channel_volts = data.sensor_type == kSensorTypeImx411 ? kImx411Rails : kImx455Rails;
  o.main_monitor = true;
  o.probes_from_rails = true;
  return o;
}

bool IsPcieImx661Model(const PcieModelData& data) {
  return data.interface_type == kInterfaceTypeX4G3 && !data.camera_cpu &&
         data.sensor_type == kSensorTypeImx661;
}

SensorChip::Options PcieKitImx661Options(const PcieModelData& data) {
  SensorChip::Options o = PcieKitImx4xxOptions(data);
  o.standby_address = kImx661StandbyAddress;
  o.standby_mask = kImx661StandbyMask;
  o.registers[kImx661StandbyAddress] = kImx661StandbyMask;  // powers up in standby
  return o;
}

SlvsEcLink::Options PcieKitImx661LinkOptions(const PcieModelData& data) {
  SlvsEcLink::Options o = PcieKitImx4xxLinkOptions(data);
  o.start_bit = kImx661LinkStartBit;
  return o;
}

LensPowerController::Options PcieKitImx661ControllerOptions(const PcieModelData& data) {
  LensPowerController::Options o = PcieKitImx4xxControllerOptions(data);
  o.layout = LensPowerController::Layout::kDualPort;
  return o;
}

SupplyModel::Options PcieKitImx661SupplyOptions(const PcieModelData&) {
  SupplyModel::Options o;
  o.layout = SupplyModel::Layout::kX4G3;
  o.channel_volts = kImx661Rails;
  o.cable_ohms = kPcieImx661CableOhms;
  o.load_port = kImx661LoadPort;
  o.load_mask = kImx661LoadMask;
  o.probes_from_rails = true;
  return o;
}

bool IsPcieImx811Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeImx811 && !data.camera_cpu &&
         (data.interface_type == kInterfaceTypeX4G3 || data.interface_type == kInterfaceTypeQrl);
}

Imx811BoardOptions PcieKitImx811Options(const PcieModelData& data) {
  return Imx811DefaultBoardOptions(data.interface_type == kInterfaceTypeQrl ? Imx811Board::kQrl
                                                                            : Imx811Board::kX4G3);
}

bool IsPcieImx927Model(const PcieModelData& data) {
  return data.sensor_type == kSensorTypeImx927 && !data.camera_cpu &&
         (data.interface_type == kInterfaceTypeX4G3 ||
          data.interface_type == kInterfaceTypeImx927Fast);
}

Imx927BoardOptions PcieKitImx927Options(const PcieModelData& data) {
  Imx927BoardOptions o = Imx927DefaultBoardOptions(Imx927Board::kPcie);
  SetImx927Identity(&o.chip, kImx927Id, data.pixel_color_filter == kMonochromeFilter);
  return o;
}

std::array<uint32_t, 4> PcieImx53xDeviceIdWords(uint32_t model_id) {
  const uint64_t board_id = PcieSensorBoardId(model_id);
  return {static_cast<uint32_t>(board_id), static_cast<uint32_t>(board_id >> 32), model_id,
          kPcieImx53xDeviceIdWord85};
}

CmvChip::Options PcieKitCmvOptions(const PcieModelData& data) {
  const auto channels = [&data](uint32_t usual) {
    return data.output_channels != 0 ? data.output_channels : usual;
  };
  CmvChip::Options o;
  o.lock_on_training = 1;
  if (IsPcieCmv12000Model(data)) {
    o.data_bits = kCmv12000DataBits;
    o.channels = channels(kCmv12000DefaultChannels);
    o.registers = {{kCmv12000RegFotA, 0}, {kCmv12000RegFotB, 0}};
    if (o.channels == kCmv12000FrameBufferChannels) o.frame_buffer_kind = kCmv12000FrameBufferKind;
  } else if (IsPcieCmv20000Model(data)) {
    o.data_bits = kCmvDataBits;
    o.channels = channels(kCmv20000DefaultChannels);
    o.registers = {{kCmv20000RegFot, kPcieCmv20000PowerUpFot}};
  } else if (IsPcieCmv50000Model(data) || IsPcieCompisModel(data)) {
    o.data_bits = kCmvDataBits;
    o.channels = channels(kBankedDefaultChannels);
    o.banked = true;
    o.pattern_compare = IsPcieCmv50000Model(data);
    o.timing_generator = IsPcieCompisModel(data);
  } else {
    o.data_bits = kCmvDataBits;
    o.channels = channels(kCmvDefaultChannels);
    o.registers = {{kCmvRegFrameOverhead, kCmvFrameOverhead}};
  }
  return o;
}

namespace {

// The chip of a camera whose sensor reports its id in the IMX5xx identity
// registers: the chosen options or the model's own, with a chosen id or
// colour bit in its identity registers.
SensorChip::Options IdentifiedChipOfCamera(const PcieModelData& data,
                                           const PcieKitOptions& options,
                                           const SensorChip::Options& own, uint32_t own_id) {
  SensorChip::Options chip = options.sensor_chip.value_or(own);
  if (options.imx53x_chip_id || options.imx53x_monochrome) {
    SetImx53xIdentity(
        &chip, options.imx53x_chip_id.value_or(own_id),
        options.imx53x_monochrome.value_or(data.pixel_color_filter == kMonochromeFilter));
  }
  return chip;
}

// The camera options that name a part of a sensor board installer's options
// (the IMX811 and IMX927 boards), over those options.
template <typename BoardOptions>
void ApplySensorBoardOptions(const PcieKitOptions& options, BoardOptions* parts) {
  if (options.sensor_chip) parts->chip = *options.sensor_chip;
  if (options.slvs_link) parts->link = *options.slvs_link;
  if (options.power_controller) parts->controller = *options.power_controller;
  if (options.power_dac) parts->power_stage = *options.power_dac;
  if (options.supply) parts->supply = *options.supply;
  if (options.clock_port) parts->clock_port = *options.clock_port;
}

SensorChip::Options Imx5xxChipOfCamera(const PcieModelData& data, const PcieKitOptions& options) {
  return IdentifiedChipOfCamera(data, options, PcieKitImx5xxOptions(data),
                                PcieImx5xxChipId(data.sensor_type));
}

// The sensor chip of the cameras that carry one behind the register-66
// mailbox without a serial link: the IMX542 board, the IMX25x and the IMX42x
// cameras.
SensorChip::Options MailboxChipOfCamera(const PcieModelData& data, const PcieKitOptions& options) {
  if (IsPcieImx42xModel(data)) {
    return IdentifiedChipOfCamera(data, options, PcieKitImx42xOptions(data),
                                  PcieImx42xChipId(data.sensor_type));
  }
  if (IsPcieImx250Model(data)) return options.sensor_chip.value_or(PcieKitImx250Options(data));
  return Imx5xxChipOfCamera(data, options);
}

}  // namespace

PcieKitCamera::PcieKitCamera(const PcieModelData& data, const PcieFlashFiles& files,
                             const PcieKitOptions& options)
    : data_(data),
      names_model_(!options.serial_names_no_model),
      serial_(names_model_ ? PcieKitSerial(data.model_id) : PcieKitNoModelSerial()) {
  camera_ = driver_.AddCamera(options.firmware_word.value_or(
      options.enhanced_training ? kPcieFirmwareVersion : kPcieFirmwareWithoutEnhancedTraining));
  Board& board = camera_->board;
  board.SetFailurePoint(&failure_point_);
  // The image header words the host set are what the camera holds behind
  // the header window (registers 36 and 37).
  board.AddStateSource([c = camera_](DeviceState* state) {
    for (const auto& [word, value] : c->header_words) {
      if (value != 0) (*state)["header:" + std::to_string(word)] = value;
    }
  });

  // Serial numbers: the registers hold the bytes in the order the back end
  // swaps them back.
  uint8_t packed[kSerialNumberDecodeSize] = {};
  SerialNumberFromText(serial_.c_str(), packed);
  board.Set(0, kRegSerialExt0,
            (uint32_t{packed[0]} << 24) | (uint32_t{packed[1]} << 16) |
                (uint32_t{packed[2]} << 8) | packed[3]);
  board.Set(0, kRegSerialExt1,
            (uint32_t{packed[4]} << 24) | (uint32_t{packed[5]} << 16) |
                (uint32_t{packed[6]} << 8) | packed[7]);
  board.Set(0, kRegLegacySerial,
            __builtin_bswap32(0x00100000u + (names_model_ ? data.model_id : kNoModelSerialId)));
  board.Set(0, kRegUserId, 0);  // no user id

  // The board of models 914, 1044 and 1799 tells its FPGA apart.
  if (data.model_id == kFpgaTypeOne) board.Set(0, kRegFpgaType, 1u << 28);
  if (data.model_id == kFpgaTypeTwo) board.Set(0, kRegFpgaType, 2u << 28);
  InstallDeviceIdLatch(board, 0, PcieSensorBoardId(data.model_id), kDeviceIdLatchMs);
  // A camera CPU's board: the command window, the microcontroller on the
  // mailbox and the stream logic's status.
  if (data.camera_cpu) {
    zls_ = InstallZlsWindow(board, 0, options.zls_window.value_or(PcieKitZlsOptions(data)));
    mcu_ = std::make_shared<McuPersonality>();
    mcu_->Install(&board, McuPersonality::BoardOptions{});
    InstallStreamStatus(board, 0);
  }
  // The clock manager's port, on the models that carry one.
  const ClockManagerPort::Options clock_options =
      options.clock_port.value_or(ClockManagerPort::Options{});
  // The sensor power stage, on the models that carry one.
  const PowerStageDac::Options dac_options = options.power_dac.value_or(PowerStageDac::Options{});
  // The CMV cameras: the sensor behind the serial sensor interface and the
  // clock manager that Initialize programs before training.
  if (IsPcieCmvModel(data)) {
    cmv_ = InstallCmvChip(board, 0, options.cmv_chip.value_or(PcieKitCmvOptions(data)));
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    // The stream logic reports a stopped stream while acquisition is off.
    InstallStreamStatus(board, 0);
  }
  // The GSENSE2020 cameras, front- and back-side illuminated: the sensor
  // behind the sensor access interface and the timing generator (registers
  // 64-67, 71, 78, which nothing else on this board claims), the clock
  // manager and the stream status.
  if (IsPcieGsense2020Model(data) || IsPcieGsense2020BsiModel(data)) {
    gsense_ = InstallGsenseChip(board, 0,
                                options.gsense_chip.value_or(PcieKitGsenseOptions(data)));
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
  }
  // The GLT5009BSI camera: the sensor behind registers 64 and 65 (nothing
  // else on this board claims them, nor 81, its plain configuration word),
  // the clock manager and the stream status that Initialize meets.
  if (IsPcieGlt5009BsiModel(data)) {
    glt_ = InstallGltChip(board, 0, options.glt_chip.value_or(PcieKitGltOptions(data)));
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
    // The sensor's power stage on register 76, which powers it up and down:
    // its busy bit clears after each DAC write (a plain register would echo
    // bit 0 of the DAC code as busy).
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
  }
  // The LUX13HS, LUX19HS and LUX160 cameras: the FPGA's sensor registers
  // (configuration word, interface control, program memory, channel delays,
  // test image, frame buffer, 87), the power stage on 76 that Initialize
  // powers the sensor with, the clock manager and the stream status. The
  // LUX330 camera: the I2C bus to its rail DAC, the clock manager and the
  // stream status.
  if (IsPcieLuxModel(data)) {
    lux_ = InstallLuxChip(board, 0, options.lux_chip.value_or(PcieKitLuxOptions(data)));
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
  }
  if (IsPcieLux330Model(data)) {
    lux330_ = InstallLux330Bus(board, 0, options.lux330_bus.value_or(PcieKitLux330Options(data)));
  }
  if (IsPcieLuxModel(data) || IsPcieLux330Model(data)) {
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
  }
  // The GMAX, GCINE4349 and GSPRINT45xx cameras: the sensor behind 64-66
  // and the configuration word on 81, the power stage on 76 that the sensor
  // is powered with (a plain register would echo bit 0 of the DAC code as
  // busy), the clock manager and the stream status; on the GMAX cameras the
  // frame buffer on 74.
  if (IsPcieGmaxFamilyModel(data)) {
    gmax_ = InstallGmaxChip(board, 0, options.gmax_chip.value_or(PcieKitGmaxOptions(data)));
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
  }
  if (IsPcieGmaxModel(data)) {
    frame_buffer_ = InstallFrameBufferPort(board, 0, kGmaxFrameBufferKind,
                                           options.frame_buffer_never_ready);
  }
  // HYDRA3D: the time-of-flight sensor behind 64-67, the power stage on 76
  // that drives its VCSEL supply (a plain register would echo bit 0 of the
  // DAC code as busy), the clock manager and the stream status.
  if (IsPcieHydraModel(data)) {
    hydra_ = InstallHydraChip(board, 0, options.hydra_chip.value_or(PcieKitHydraOptions(data)));
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
  }
  // The IMX174 cameras: the sensor behind the register-66 mailbox, the
  // clock manager that the input-clock switch programs and the stream
  // status that Initialize meets. Registers 64 to 77 (control words, line
  // period, exposure) stay plain registers.
  if (IsPcieImx174Model(data)) {
    sensor_ = InstallSensorChip(board, 0, options.sensor_chip.value_or(PcieKitImx174Options(data)));
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
  }
  // The X4G3 IMX53x cameras: the sensor behind the register-66 mailbox, the
  // SLVS-EC receiver on 64 and 80-82, the power stage on 76 whose
  // measurement step loads the supply that the ADS1115 reports on 89 and 90
  // (probes on 86), the four device id words, the clock manager and the
  // stream status. Registers 65, 69, 70, 78, 83, 94 and 121 stay plain.
  if (IsPcieImx53xX4G3Model(data)) {
    sensor_ = InstallSensorChip(board, 0, Imx5xxChipOfCamera(data, options));
    SlvsEcLink::Options link = options.slvs_link.value_or(PcieKitSlvsLinkOptions(data));
    if (!link.chip) link.chip = sensor_;
    slvs_link_ = InstallSlvsEcLink(board, 0, link);
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
    SupplyModel::Options supply = options.supply.value_or(PcieKitImx53xSupplyOptions(data));
    if (!supply.power_stage && !supply.power_controller) supply.power_stage = power_dac_;
    supply_ = InstallSupplyModel(board, 0, supply);
    InstallWideDeviceIdLatch(
        board, 0, options.device_id_words.value_or(PcieImx53xDeviceIdWords(data.model_id)),
        kDeviceIdLatchMs);
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
  }
  // The IMX4xx cameras, X4G3 and QRL boards: the sensor behind the
  // register-66 mailbox in the IMX4xx dialect, the SLVS-EC receiver on 64
  // and 80-82, the power-sequence controller on 84 whose output port
  // switches the rails (on the X4G3 board the measurement load too; on the
  // QRL board bit 30 of 84 reads 1), the power DAC on 75, the power stage on
  // 76, the supply monitors (X4G3: 78, 83, 86 and 90; QRL: the main supply
  // on 78 in its own format) and below the clock manager, the stream status
  // and the lens ports. Registers 65, 68, 71, 77, 85, 91, 94, 120 and 121
  // stay plain.
  const bool qrl_board = IsPcieImx4xxQrlModel(data);
  if (IsPcieImx4xxX4G3Model(data) || qrl_board) {
    sensor_ = InstallSensorChip(
        board, 0,
        options.sensor_chip.value_or(qrl_board ? PcieKitImx4xxQrlOptions(data)
                                               : PcieKitImx4xxOptions(data)));
    if (options.sensor_board_id) {
      sensor_->SetReg(kImx4xxSensorBoardIdAddress, *options.sensor_board_id);
    }
    SlvsEcLink::Options link = options.slvs_link.value_or(PcieKitImx4xxLinkOptions(data));
    if (!link.chip) link.chip = sensor_;
    slvs_link_ = InstallSlvsEcLink(board, 0, link);
    power_controller_ = InstallLensPowerController(
        board, 0,
        options.power_controller.value_or(qrl_board ? PcieKitImx4xxQrlControllerOptions(data)
                                                    : PcieKitImx4xxControllerOptions(data)));
    if (options.supplies_found_on) PresetSuppliesOn(*power_controller_, *options.supplies_found_on);
    supply_dac_ =
        InstallSupplyDac(board, 0, options.supply_dac.value_or(PcieKitImx4xxDacOptions(data)));
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
    if (qrl_board) {
      qrl_main_monitor_ = InstallQrlMainMonitor(
          board, 0, options.qrl_main_monitor.value_or(PcieKitImx4xxQrlMonitorOptions(data)));
    } else {
      SupplyModel::Options supply = options.supply.value_or(PcieKitImx4xxSupplyOptions(data));
      if (!supply.power_controller && !supply.power_stage) {
        supply.power_controller = power_controller_;
      }
      if (!supply.supply_dac) supply.supply_dac = supply_dac_;
      supply_ = InstallSupplyModel(board, 0, supply);
    }
  }
  // The X4G3 IMX661 cameras: the sensor behind the register-66 mailbox in
  // the IMX4xx dialect, the SLVS-EC receiver on 64 and 80-82 (training
  // start bit 13), the 16-pin power-sequence controller on 84 whose port 2
  // switches the measurement load, the power stage on 76, the supply
  // monitors on 83, 86 and 90, and below the clock manager, the stream
  // status and the lens ports. The line period (75), frame length (78) and
  // the other control words (65, 68, 70, 71, 87, 88, 94, 120, 121) stay
  // plain registers.
  const bool imx661_board = IsPcieImx661Model(data);
  if (imx661_board) {
    sensor_ = InstallSensorChip(board, 0, options.sensor_chip.value_or(PcieKitImx661Options(data)));
    SlvsEcLink::Options link = options.slvs_link.value_or(PcieKitImx661LinkOptions(data));
    if (!link.chip) link.chip = sensor_;
    slvs_link_ = InstallSlvsEcLink(board, 0, link);
    power_controller_ = InstallLensPowerController(
        board, 0, options.power_controller.value_or(PcieKitImx661ControllerOptions(data)));
    if (options.supplies_found_on) PresetSuppliesOn(*power_controller_, *options.supplies_found_on);
    power_dac_ = InstallPowerStageDac(board, 0, dac_options);
    SupplyModel::Options supply = options.supply.value_or(PcieKitImx661SupplyOptions(data));
    if (!supply.power_controller && !supply.power_stage) {
      supply.power_controller = power_controller_;
    }
    supply_ = InstallSupplyModel(board, 0, supply);
  }
  // Both IMX4xx boards and the IMX661 board: the clock manager, the stream
  // status and the lens ports on 69 and 89; on the IMX4xx boards the lens
  // draws on the controller's output 7 too.
  if (IsPcieImx4xxX4G3Model(data) || qrl_board || imx661_board) {
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
    const Imx4xxLensPorts lens = InstallImx4xxLensPorts(
        board, 0, options.lens_port.value_or(PcieKitImx4xxLensPortOptions(data)),
        options.lens_channel.value_or(PcieKitImx4xxLensOptions(data)),
        imx661_board ? nullptr : power_controller_);
    lens_port_ = lens.power_port;
    lens_channel_ = lens.channel;
  }
  // The IMX811 cameras, X4G3 and QRL boards: the IMX811 sensor board's
  // parts (imx811_board.h), which carry the clock manager and the stream
  // status too.
  if (IsPcieImx811Model(data)) {
    Imx811BoardOptions parts = options.imx811.value_or(PcieKitImx811Options(data));
    ApplySensorBoardOptions(options, &parts);
    if (options.supplies_found_on) parts.supplies_found_on = options.supplies_found_on;
    if (options.supply_dac) parts.supply_dac = *options.supply_dac;
    if (options.qrl_main_monitor) parts.qrl_main_monitor = *options.qrl_main_monitor;
    imx811_ = InstallImx811BoardParts(
        board, 0,
        data.interface_type == kInterfaceTypeQrl ? Imx811Board::kQrl : Imx811Board::kX4G3, parts);
    sensor_ = imx811_->chip;
    slvs_link_ = imx811_->link;
    power_controller_ = imx811_->power_controller;
    supply_dac_ = imx811_->supply_dac;
    power_dac_ = imx811_->power_stage;
    supply_ = imx811_->supply;
    qrl_main_monitor_ = imx811_->qrl_main_monitor;
    clock_port_ = imx811_->clock_port;
  }
  // The IMX927 cameras: the IMX927 sensor board's parts (imx927_board.h),
  // which carry the clock manager and the stream status too.
  if (IsPcieImx927Model(data)) {
    Imx927BoardOptions parts = options.imx927.value_or(PcieKitImx927Options(data));
    ApplySensorBoardOptions(options, &parts);
    imx927_ = InstallImx927BoardParts(board, 0, Imx927Board::kPcie, parts);
    sensor_ = imx927_->chip;
    slvs_link_ = imx927_->link;
    power_controller_ = imx927_->power_controller;
    power_dac_ = imx927_->power_stage;
    supply_ = imx927_->supply;
    clock_port_ = imx927_->clock_port;
  }
  // The IMX542-board, IMX25x and IMX42x cameras: the sensor behind the
  // register-66 mailbox, the clock manager, the stream status and, but on
  // the IMX42x cameras, the exposure-burst unit on 73. The other control
  // words (64, 65, 67-72, 74-78, 80, 88) stay plain registers.
  if (IsPcieImx542BoardModel(data) || IsPcieImx250Model(data) || IsPcieImx42xModel(data)) {
    sensor_ = InstallSensorChip(board, 0, MailboxChipOfCamera(data, options));
    clock_port_ = InstallClockManagerPort(board, 0, clock_options);
    InstallStreamStatus(board, 0);
    if (!IsPcieImx42xModel(data)) {
      burst_unit_ = InstallBurstUnit(board, 0, options.burst_unit.value_or(BurstUnit::Options{}));
    }
  }

  // Where the driver found it, and its buffer limit.
  const std::string node = std::filesystem::path(camera_->node).filename().string();
  driver_.SysLink("class/kavri_cam_pcie/" + node + "/device",
                  std::string("../../../devices/pci0000:00/0000:00:1c.0/") + kPciAddress);
  driver_.WriteSysFile("module/kavri_cam_pcie/parameters/MAX_NUM_BUF", kMaxNumBuf);

  // Firmware flash behind the FPGA, with its partition table.
  uint64_t size = 0x1000000;
  uint32_t sector = 0x10000;
  if (data.flash_model == 2) size = 0x2000000;
  if (data.flash_model == 3) {
    size = 0x4000000;
    sector = 0x40000;
  }
  flash_ = std::make_unique<kvtest::NorFlash>(size, sector);
  std::vector<Partition> partitions = {
      {"user_id", 401, options.user_id_base.value_or(kPcieUserIdBase), 0x40000},
      {"device_version", 601, kPcieVersionBase, 0x40000},
  };
  using Volume = PcieFlashFiles::Volume;
  if (files.volume == Volume::kPartialSectors) {
    partitions.push_back({"ffs", 1001, kPcieFfsBase, kPcieFfsSize - kPcieFfsShortfall});
  } else if (files.volume != Volume::kNoPartition) {
    partitions.push_back({"ffs", 1001, kPcieFfsBase, kPcieFfsSize});
  }
  const std::string table = PartitionTableText(partitions);
  flash_->Put(kPcieTableAddress, table.data(), table.size());
  if (files.volume == Volume::kFormatted) {
    FlashVolume volume(flash_.get(), kPcieFfsBase, kPcieFfsSize);
    if (!volume.Format()) ADD_FAILURE() << "the kit could not format the camera's flash volume";
    for (const auto& [name, content] : files.files) {
      if (!volume.Write(name, content)) ADD_FAILURE() << "the kit could not write " << name;
    }
  }
  spi_ = InstallSpiNorBoard(board, 0, flash_.get(), SpiNorBoard::Options{});

  // Frames as the power-up format says.
  if (data.width != 0) camera_->header.width = data.width;
  if (data.height != 0) camera_->header.height = data.height;
  if (data.pixel_format != 0) camera_->header.pixel_format = data.pixel_format;
  // Each frame is as long as the host programmed it (register 45).
  camera_->frame_size_from_host = true;
  // The CMV cameras but COMPIS make each frame of the lines the sensor
  // sends through the logic's crop and packing, and only while the sensor
  // runs trained with its image data on.
  if (cmv_ && CmvSendsLines(data)) {
    camera_->frame_shape = [board = &camera_->board, chip = cmv_, data] {
      if (!chip->SendsImages()) return PcieDriverModel::Camera::FrameShape{};
      return CroppedFrame(*board, data, CmvLines(*board, *chip, data));
    };
  }
  // The GSPRINT45xx and GMAX0505 cameras likewise, while the sensor runs
  // started, locked and aligned.
  if (IsPcieGsprintModel(data)) {
    camera_->frame_shape = [board = &camera_->board, chip = gmax_, data] {
      if (!chip->SendsImages()) return PcieDriverModel::Camera::FrameShape{};
      const uint32_t unit =
          chip->config().bit13 != 0 ? kGsprintBinnedLineUnit : kGsprintLineUnit;
      return CroppedFrame(*board, data, chip->Reg(kGsprintRegHeightUnits) * unit);
    };
  }
  if (data.sensor_type == kSensorTypeGmax0505) {
    camera_->frame_shape = [board = &camera_->board, chip = gmax_, data] {
      if (!chip->SendsImages()) return PcieDriverModel::Camera::FrameShape{};
      return CroppedFrame(*board, data, chip->Wide(kGmax0505RegHeight));
    };
  }
  // The IMX542-board, IMX42x and IMX25x cameras make each frame of the
  // lines of the sensor's enabled regions through the crop and packing,
  // only while the sensor operates (out of standby) and the logic takes its
  // data (register 64 bit 8).
  if (IsPcieImx542BoardModel(data) || IsPcieImx42xModel(data) || IsPcieImx250Model(data)) {
    const SonyRegions regions = IsPcieImx250Model(data) ? kImx250Regions : kImx5xxRegions;
    camera_->frame_shape = [board = &camera_->board, chip = sensor_, data, regions] {
      if (chip->InStandby() ||
          (board->Get(0, kSonyRegSensorControl) & kSonySensorDataOn) == 0) {
        return PcieDriverModel::Camera::FrameShape{};
      }
      return CroppedFrame(*board, data, SonyRegionLines(*chip, regions));
    };
  }
  // The IMX174 cameras make each frame of the sensor's window height
  // through the crop and packing, only while the sensor operates and its
  // interface and receiver are on (register 64 bits 0 and 5).
  if (IsPcieImx174Model(data)) {
    camera_->frame_shape = [board = &camera_->board, chip = sensor_, data] {
      if (chip->InStandby() ||
          (board->Get(0, kSonyRegSensorControl) & kImx174InterfaceOn) != kImx174InterfaceOn) {
        return PcieDriverModel::Camera::FrameShape{};
      }
      const uint32_t lines = chip->Reg(kImx174HeightLow) |
                             ((chip->Reg(kImx174HeightHigh) & kSonyRegionHeightHighMask) << 8);
      return CroppedFrame(*board, data, lines);
    };
  }
  // The GSENSE2020 and GSENSE2020 BSI cameras make each frame of the lines
  // of register 74 through the crop and packing, only while the sensor is
  // enabled, out of reset and trained.
  if (IsPcieGsense2020Model(data) || IsPcieGsense2020BsiModel(data)) {
    camera_->frame_shape = [board = &camera_->board, chip = gsense_, data] {
      if (!chip->SendsImages()) return PcieDriverModel::Camera::FrameShape{};
      return CroppedFrame(*board, data, board->Get(0, kGsense2020RegHeight));
    };
  }
  // The IMX811 and IMX927 cameras likewise (kit_pcie_frames_imx8.h).
  if (imx811_) camera_->frame_shape = Imx811FrameShape(&camera_->board, data, *imx811_);
  if (imx927_) camera_->frame_shape = Imx927FrameShape(&camera_->board, data, *imx927_);
  // The GMAX3265, GCINE4349 and COMPIS cameras (kit_pcie_frames_gmax.h).
  if (auto shape = GmaxFamilyFrameShape(data, {&camera_->board, gmax_, power_dac_, cmv_})) {
    camera_->frame_shape = shape;
  }
  // The X4G3 IMX53x cameras make each frame of the lines of the sensor's
  // enabled regions through the crop, the depadding and the packing, only
  // while the sensor operates on a trained link with its data taken.
  if (IsPcieImx53xX4G3Model(data)) {
    camera_->frame_shape = InstallImx53xX4G3Frames(board, data, sensor_, slvs_link_);
  }
  // The IMX4xx cameras, X4G3 and QRL boards, make each frame of the rows the
  // sensor sends that the board's logic keeps, through the crop and packing,
  // only while the logic drives the sensor's lines on a trained link.
  if (IsPcieImx4xxX4G3Model(data) || qrl_board) {
    camera_->frame_shape = InstallImx4xxFrames(board, data, sensor_, slvs_link_, qrl_board);
  }
  // The LUX and GLT5009BSI cameras (kit_pcie_frames_lux.h).
  ShapeLuxAndGltFrames(camera_, data, lux_, lux330_, glt_, power_dac_);
  // The sensor makes frames once acquisition starts (register 23 bit 0);
  // they reach the host while the DMA stream runs (bit 4).
  driver_.StartPacer(0, kFramePeriodMs, PcieDriverModel::kStreamRunning | kAcquisitionStarted);
}

PcieKitCamera::~PcieKitCamera() { driver_.StopPacer(); }

std::vector<uint64_t> PcieKitCamera::frame_bytes() const {
  std::vector<uint64_t> bytes;
  for (const PcieDriverModel::DmaRecord& record : driver_.dma_records()) {
    if (record.ok && record.bytes != 0) bytes.push_back(record.bytes);
  }
  return bytes;
}

bool PcieKitCamera::ReadFlashFile(const std::string& name, std::vector<uint8_t>* content) {
  FlashVolume volume(flash_.get(), kPcieFfsBase, kPcieFfsSize);
  return volume.Mount() && volume.Read(name, content);
}

std::map<std::string, std::string> PcieKitCamera::working_files() const {
  if (!names_model_) return {};
  return DevAltFile(serial_, "PCIe camera " + std::to_string(data_.model_id), data_.model_id,
                    data_.sensor_type);
}

std::unique_ptr<PcieKitCamera> PresentPcieKitCamera(uint32_t model_id,
                                                    const PcieFlashFiles& files,
                                                    const PcieKitOptions& options) {
  PcieModelData data;
  std::string why;
  if (!FindPcieModelData(model_id, &data, &why)) {
    ADD_FAILURE() << "PCIe camera " << model_id << " cannot be presented: " << why;
    return nullptr;
  }
  return std::make_unique<PcieKitCamera>(data, files, options);
}

std::unique_ptr<PcieKitCamera> PresentPcieKitFallbackCamera(const PcieFlashFiles& files,
                                                            PcieKitOptions options) {
  options.serial_names_no_model = true;
  return std::make_unique<PcieKitCamera>(PcieFallbackModelData(), files, options);
}

PcieFlashFiles PcieShippedFlashFiles() {
  PcieFlashFiles files;
  files.volume = PcieFlashFiles::Volume::kFormatted;
  return files;
}

std::unique_ptr<KitCamera> PresentPcieCamera(uint32_t model_id) {
  PcieModelData data;
  std::string why;
  if (!FindPcieModelData(model_id, &data, &why)) {
    ADD_FAILURE() << "PCIe camera " << model_id << " cannot be presented: " << why;
    return nullptr;
  }
  return std::make_unique<PcieKitCamera>(data, PcieShippedFlashFiles());
}

}  // namespace fakehw
