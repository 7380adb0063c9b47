// The kit's USB cameras of the maker's own USB3 protocol (groups ZV,
// AR1820HS, CX3 and ZW MIPI) and its USB3 Vision camera, each plugged into
// the kit's USB bus for the life of the object.
//
// A USB camera of a model id answers as a camera of that model does: vendor
// 0x3A5C and the product id of its group, its enhanced serial number in the
// serial-number string (the model's five-letter prefix, which the
// installation's "dev-alt.xml" maps to the model id, name and sensor id),
// the user id in string 11, the command and acknowledge protocol with the
// personality of its group behind it (ZV: microcontroller mailbox and FPGA
// registers, the FPGA's firmware version in register 1; AR1820HS: FPGA
// registers, I2C sensor and EEPROM; CX3: the MIPI bridge; ZW MIPI: the ZW
// requests), the firmware flash behind the SPI relay
// with the partition descriptor in place (on ZV and AR1820HS cameras the
// flash's read set-up and the FPGA register select share the controller's
// request 0xE4), and frames on endpoint 0x81 while acquisition runs.
//
// The ZW cameras with a sensor behind register 66 (the IMX174 model 1982,
// the IMX811 models 2048 and 2049, the IMX927 models 2040 and 2041) keep
// their FPGA registers on a kit Board (kit_usb_camera.h) and send frames of
// the image their sensor window gives (zw_sensor_window.h); the CX3 IMX675,
// IMX568 and IMX556 cameras carry their sensor chip behind the bridge.
//
// The USB3 Vision camera is the kit's camera with its flash (product 0x30B3)
// and streams frames of the size its registers hold while it acquires (from
// its AcquisitionStart command to its AcquisitionStop or AcquisitionAbort)
// and the host has the stream switched on.
//
// When a USB bus of the kit is already installed the cameras plug into it;
// otherwise the first camera installs one that lives as long as any camera
// on it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/MAL/MAL_USB.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/kit_usb_definitions.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/u3v_flash_camera.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/fake_hw/zw_sensor_window.h"

namespace fakehw {
namespace {

constexpr uint16_t kVendorId = 0x3A5C;
constexpr uint8_t kSerialString = 3;
constexpr uint32_t kFlashSize = 0x800000;
constexpr uint32_t kFlashBlock = 0x1000;
// The power-up image of a USB camera whose group sets none of its own.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
// The host's payload transfer size the frame sources cut frames into.
constexpr uint32_t kTransferSize = 16 * 1024;
// A frame every this many milliseconds while acquisition runs.
constexpr auto kFramePeriod = std::chrono::milliseconds(5);
// The sensor type of the IMX174, whose ZW camera keeps its FPGA registers on
// a board with the sensor behind register 66.
constexpr uint32_t kSensorTypeImx174 = 12;
// The IMX811's ZW cameras keep theirs on a board with the IMX811 sensor
// board's parts: kSensorTypeImx811 (imx811_board.h); the IMX927's likewise
// with the IMX927 sensor board's: kSensorTypeImx927 (imx927_board.h).
// The power-up pixel format of a monochrome model.
constexpr uint32_t kPixelFormatMono8 = 0x01080001;

// ---- the bus ----

// The installed bus, or one made for the kit's cameras (kept while any of
// them lives).
std::shared_ptr<UsbBus> AcquireBus() {
  static std::mutex lock;
  static std::weak_ptr<UsbBus> made;
  std::lock_guard<std::mutex> guard(lock);
  if (std::shared_ptr<UsbBus> bus = made.lock()) return bus;
  if (UsbBus::Current() != nullptr) {
    // Somebody else's bus: used, never owned.
    return std::shared_ptr<UsbBus>(UsbBus::Current(), [](UsbBus*) {});
  }
  auto bus = std::make_shared<UsbBus>();
  made = bus;
  return bus;
}

// Addresses 20 to 119 on bus 2, in turn.
uint8_t NextAddress() {
  static std::atomic<uint32_t> next{0};
  return static_cast<uint8_t>(20 + next.fetch_add(1) % 100);
}

// The root hub port of bus 2 the next camera plugs into: the lowest one from
// 3 up that no device plugged in on that bus holds (two devices never share
// a port, so each has a location path of its own). The caller holds the
// bus's lock.
constexpr uint8_t kBus = 2;
uint8_t FreePort(UsbBus* bus) {
  std::vector<bool> used(256, false);
  for (const auto& device : bus->devices()) {
    if (device->bus == kBus && !device->removed && !device->ports.empty()) {
      used[device->ports.front()] = true;
    }
  }
  uint8_t port = 3;
  while (port < 255 && used[port]) ++port;
  return port;
}

// ---- identity ----

// An enhanced serial number: the five-letter prefix (first letter, then the
// number in four letters of the base-32 alphabet), the numbers 21 and the
// camera's sequence, and three characters of it.
std::string Prefix(char first, uint32_t number) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string prefix(1, first);
  for (int shift = 15; shift >= 0; shift -= 5) prefix += kLetters[(number >> shift) & 31];
  return prefix;
}

std::string EnhancedSerial(const std::string& prefix) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  static std::atomic<uint32_t> sequence{1};
  const uint32_t n = sequence.fetch_add(1);
  char text[16];
  std::snprintf(text, sizeof(text), "%s21%02u%c%c%c", prefix.c_str(), n % 64, kChars[(n >> 10) & 31],
                kChars[(n >> 5) & 31], kChars[n & 31]);
  return text;
}


// ---- the model groups ----

// A camera of the USB enumerator's model groups is what the product's
// model-group row says it is.
using ModelRow = EAL_USB_ModelGroup;
using Group = EAL_USB_Group;

uint16_t ProductId(Group group) {
  switch (group) {
    case EAL_USB_GROUP_ZV: return 0x3002;
    case EAL_USB_GROUP_AR1820HS: return 0x3003;
    case EAL_USB_GROUP_CX3: return 0x3004;
    case EAL_USB_GROUP_ZW_MIPI: return 0x3021;
    case EAL_USB_GROUP_NONE: break;
  }
  return 0x3002;
}

const char* GroupName(Group group) {
  switch (group) {
    case EAL_USB_GROUP_ZV: return "ZV";
    case EAL_USB_GROUP_AR1820HS: return "ZA";
    case EAL_USB_GROUP_CX3: return "ZA";
    case EAL_USB_GROUP_ZW_MIPI: return "ZW";
    case EAL_USB_GROUP_NONE: break;
  }
  return "Z";
}

// Bytes a pixel of the format takes on the wire: PFNC formats by their
// bits-per-pixel field (packed formats rounded up to whole bytes), the
// maker's own formats two bytes.
uint32_t BytesPerPixel(uint32_t pixel_format) {
  if ((pixel_format & 0x80000000u) != 0) return 2;
  const uint32_t bits = (pixel_format >> 16) & 0xFF;
  return std::max<uint32_t>(1, (bits + 7) / 8);
}

// The sensors of the ZV cameras by the model's sensor type: the 5120 x 2968
// sensor of type 26, the 2048 x 2048 sensor of the others. The 5120 x 2968
// sensor has no channel 1+2 readout (reading without the merged and CMS
// modes it averages the two values of a pixel), and its active area starts
// 32 columns and 16 rows in (masked ones before them); the 2048 x 2048
// sensor's whole area is active (with row correction off).
struct ZvSensor {
  uint32_t width;
  uint32_t height;
  bool channel_pair_readout;
  uint32_t active_x;
  uint32_t active_y;
};
ZvSensor ZvSensorOf(uint32_t sensor_type) {
  constexpr uint32_t kSensorType26 = 26;
  if (sensor_type == kSensorType26) return {5120, 2968, false, 32, 16};
  return {2048, 2048, true, 0, 0};
}

// Bytes of the ZV leader: width and height (16 bits each) and the data
// format code (low 4 bits).
constexpr size_t kZvLeaderWidth = 32;
constexpr size_t kZvLeaderHeight = 36;
constexpr size_t kZvLeaderFormat = 31;
uint32_t LeaderWord(const std::vector<uint8_t>& leader, size_t at) {
  return leader[at] | (leader[at + 1] << 8);
}

// Register 2 of the ZV FPGA: the two streaming enable bits (3 and 4).
constexpr uint32_t kZvStreamBits = 0x18;
// The ZV FPGA registers of the host's payload transfer size.
constexpr uint32_t kZvTransferSizeLow = 16;
constexpr uint32_t kZvTransferSizeHigh = 17;

// The data format code of the ZV leader (byte 31, low 4 bits) that gives the
// model's power-up pixel format: 2 for 0x8100100C, 1 (12 bits packed) for
// 0x8132000C.
uint8_t ZvFormatCode(uint32_t pixel_format) {
  return pixel_format == 0x8132000Cu ? 1 : 2;
}

// The pixel format of ZV frames by the leader's data format code (byte 31,
// low 4 bits) on a sensor of the type; 0 for the codes without one. The
// 12-bit packed code 1 and the horizontally subsampled code 5 have a layout
// of their own on the sensors of types 34 and 39.
uint32_t ZvPixelFormat(uint8_t format_byte, uint32_t sensor_type) {
  const bool type34 = sensor_type == 34;
  const bool type39 = sensor_type == 39;
  switch (format_byte & 0x0F) {
    case 0: return 0x010C0047u;
    case 1: return type34 || type39 ? 0x8132000Cu : 0x8131000Cu;
    case 2: return 0x8100100Cu;
    case 4: return 0x01100007u;
    case 5: return type34 ? 0x80320010u : 0x80310010u;
    case 6: return 0x80004010u;
    default: return 0;
  }
}

// The readout mode a ZV model opens in merges its sensor's two channels;
// the microcontroller then sends 16 bits a pixel (data format code 4).
constexpr uint8_t kZvMergedFormatCode = 4;
// An IMX556 camera opens in the readout of the A values alone, whatever its
// definition's default: this format.
constexpr uint32_t kImx556ReadoutAOnly = 0x84A20F0Cu;

// The payload bytes of a ZV frame by the leader's byte 31 (data format code
// in the low 4 bits, packing of code 1 in bits 4 to 6): codes 4, 5 and 6 two
// bytes a pixel; 0 and 2 twelve bits packed; 1 one byte a pixel with
// packing 1, else twelve bits packed; other codes two bytes.
uint32_t ZvPayload(uint8_t format_byte, uint32_t width, uint32_t height) {
  const uint32_t pixels = width * height;
  switch (format_byte & 0x0F) {
    case 0:
    case 2: return pixels * 3 / 2;
    case 1: return ((format_byte >> 4) & 7) == 1 ? pixels : pixels * 3 / 2;
    default: return pixels * 2;
  }
}

// The version word of the ZV camera's FPGA firmware (its register 1).
constexpr uint16_t kZvFpgaFirmwareVersion = 0x0304;

// The ZV camera's device version record in its firmware flash.
void PutZvDeviceVersion(kvtest::NorFlash* chip) {
  constexpr uint16_t kVersion = 0x0102;
  const std::vector<uint8_t> record = DeviceVersionRecord(kVersion);
  chip->Put(kDeviceVersionRecordAddress, record.data(), record.size());
}

// ---- the USB camera ----

class UsbCamera : public UsbKitCamera {
 public:
  UsbCamera(const ModelRow& row, const UsbKitOptions& options)
      : row_(row),
        bus_(AcquireBus()),
        prefix_(Prefix('K', row.model_id)),
        serial_(EnhancedSerial(prefix_)),
        name_(std::string("KV-") + GroupName(row.group) + "-" + std::to_string(row.model_id)),
        chip_(kFlashSize, kFlashBlock),
        relay_(&chip_) {
    // The firmware flash has the layout of the kit's USB3 Vision camera,
    // which the maker's USB cameras share.
    const std::vector<uint8_t> descriptor = U3vPartitionDescriptor(U3vFlashLayout{});
    chip_.Put(MAL_USB_DESCRIPTOR_ADDRESS, descriptor.data(), descriptor.size());
    {
      std::lock_guard<std::recursive_mutex> guard(bus_->lock());
      device_ = bus_->Add(kBus, NextAddress(), kVendorId, ProductId(row.group),
                          {FreePort(bus_.get())});
      device_->descriptor.iManufacturer = 1;
      device_->descriptor.iProduct = 2;
      device_->descriptor.iSerialNumber = kSerialString;
      device_->strings[1] = "Kavri";
      device_->strings[2] = name_;
      device_->strings[kSerialString] = serial_;
      device_->strings[USB_USER_ID_STRING_INDEX] = "";
      device_->instant_in_timeouts = true;
    }
    responder_ = std::make_unique<UsbCommandResponder>(device_);
    // Every command the host sends enters the camera here.
    responder_->SetFailurePoint(&failure_point_);
    AttachSpiFlash(responder_.get(), &relay_);
    switch (row.group) {
      case EAL_USB_GROUP_ZV: {
        const ZvSensor sensor = ZvSensorOf(row.sensor_type);
        width_ = sensor.width;
        height_ = sensor.height;
        active_x_ = sensor.active_x;
        active_y_ = sensor.active_y;
        mcu_ = std::make_unique<McuPersonality>();
        zv_fpga_ = std::make_unique<ZvFpgaRegisters>();
        zv_fpga_->Set(ZvFpgaRegisters::kFirmwareVersionRegister, kZvFpgaFirmwareVersion);
        responder_->SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_->UsbHandler());
        // The FPGA select and the flash's read set-up share request 0xE4.
        zv_fpga_->Attach(responder_.get(), &relay_);
        // At power-up the leader holds the whole sensor in the model's own
        // data format; the microcontroller limits a full-size request to the
        // sensor and picks the data format of the readout mode the host sets.
        mcu_->SetLeaders(
            {McuPersonality::MakeLeader(ZvFormatCode(row.pixel_format), width_, height_)});
        mcu_->ApplyLeaderLikeCamera(static_cast<uint16_t>(width_), static_cast<uint16_t>(height_));
        mcu_->PickDataFormatLikeCamera(sensor.channel_pair_readout);
        // At power-up the camera has measured its black offset: the status
        // word says so (bit 0) and word 0x41 holds it.
        mcu_->SetWord(0x40, 0x0001);
        mcu_->SetWord(0x41, 0x0100);
        PutZvDeviceVersion(&chip_);
        source_ = std::make_unique<UsbFrameSource>(bus_.get(), device_);
        ConfigureZvFrame();
        break;
      }
      case EAL_USB_GROUP_AR1820HS:
        ar_ = std::make_unique<Ar1820hsPersonality>();
        width_ = Ar1820hsPersonality::kImageWidth;
        height_ = Ar1820hsPersonality::kImageHeight;
        for (uint16_t r : {AR1820HS_START_STREAMING_REQUEST, AR1820HS_STOP_STREAMING_REQUEST}) {
          responder_->SetHandler(r, [this, r](const UsbCommandResponder::Command&) {
            streaming_.store(r == AR1820HS_START_STREAMING_REQUEST);
            return UsbCommandResponder::Done();
          });
        }
        ar_->Attach(responder_.get(), &relay_);
        source_ = std::make_unique<UsbFrameSource>(bus_.get(), device_);
        source_payload_ = Payload();
        source_->Configure(source_payload_, kTransferSize, width_, height_, row.pixel_format);
        break;
      case EAL_USB_GROUP_CX3: {
        cx3_ = std::make_unique<Cx3Personality>(bus_.get(), device_);
        cx3_->Attach(responder_.get());
        cx3_->SetValue(CX3_REQUEST_USB_SPEED, 2);
        cx3_->SetFirmware(options.cx3_bridge.value_or(Cx3BridgeOptions{}));
        if (auto chip = options.mipi_imx_chip ? options.mipi_imx_chip
                                              : MipiImxChipOptionsFor(row.sensor_type)) {
          mipi_imx_chip_ = std::make_shared<MipiImxChip>(*chip);
          cx3_->AttachChip(mipi_imx_chip_);
        }
        if (!options.vcsel_board_answers) {
          cx3_->SetI2cDeviceAnswers(Cx3Personality::kVcselDevice, false);
        }
        const Cx3SensorImage image = Cx3PowerUpImage(row.sensor_type, row.pixel_format);
        width_ = image.width;
        height_ = image.height;
        Cx3Personality::Layout layout;
        layout.sensor_type = row.sensor_type;
        cx3_->Configure(layout);
        cx3_->SetPowerUpImage(image);
        break;
      }
      case EAL_USB_GROUP_ZW_MIPI:
        // The sensor's whole image at power-up: the IMX174's 1936 x 1216,
        // the IMX811's 19200 x 12800, the IMX927's 10240 x 10240.
        if (row.sensor_type == kSensorTypeImx174) width_ = 1936, height_ = 1216;
        if (row.sensor_type == kSensorTypeImx811) width_ = 19200, height_ = 12800;
        if (row.sensor_type == kSensorTypeImx927) width_ = 10240, height_ = 10240;
        zw_ = std::make_unique<ZwPersonality>();
        zw_->Attach(responder_.get());
        if (row.sensor_type == kSensorTypeImx174) AttachZwBoard(options);
        if (row.sensor_type == kSensorTypeImx811) AttachZwImx811Board(options);
        if (row.sensor_type == kSensorTypeImx927) AttachZwImx927Board(options);
        zw_->SetPowerUpHeader(row.pixel_format, width_, height_);
        // Frames of the image the sensor window gives, at power-up the
        // sensor's whole image in the model's format.
        if (zw_window_) {
          zw_window_->PresetPowerUp(width_, height_, row.pixel_format);
          zw_->UseWindow(zw_window_.get());
        }
        break;
      case EAL_USB_GROUP_NONE:
        break;
    }
    // The ZV and CX3 models' images are checked against their definitions.
    if (row.group == EAL_USB_GROUP_ZV || row.group == EAL_USB_GROUP_CX3) {
      UsbModelDefinition definition;
      std::string why;
      if (FindUsbModelDefinition(row.model_id, &definition, &why)) {
        definition_ = definition;
      } else {
        kit_faults_.push_back("no definition to check the camera against: " + why);
      }
    }
    pump_ = std::thread([this] { Pump(); });
  }

  ~UsbCamera() override {
    // Unplugged first: the product's pending transfers end, nothing reaches
    // the personalities any more.
    bus_->Remove(device_);
    stop_.store(true);
    if (pump_.joinable()) pump_.join();
    if (cx3_) cx3_->Stop();
    if (source_) source_->Stop();
  }

  std::string serial() const override { return serial_; }
  std::map<std::string, std::string> working_files() const override {
    return DevAltFile(prefix_, name_, row_.model_id, row_.sensor_type);
  }
  // The sensor's whole image (a ZV camera's sensor's active area, a CX3
  // camera's sensor at power-up), whatever the host wrote since, in the
  // format of the model's definition its model opens in (the default one,
  // or that of the readout mode the model opens in: a ZV camera's merged
  // readout, an IMX556 camera's A values); the others the image of
  // power-up.
  uint32_t width() const override { return width_ - active_x_; }
  uint32_t height() const override { return height_ - active_y_; }
  uint32_t pixel_format() const override {
    if (!definition_) return row_.pixel_format;
    // A model that opens in a readout mode of its own: the format of that
    // mode where the definition lists it (the definition's default
    // otherwise, which the open then cannot give).
    uint32_t opens_in = 0;
    if (mcu_) opens_in = ZvPixelFormat(kZvMergedFormatCode, row_.sensor_type);
    if (cx3_ && row_.sensor_type == kSensorTypeImx556) opens_in = kImx556ReadoutAOnly;
    const std::vector<uint32_t>& listed = definition_->pixel_formats;
    if (opens_in != 0 && std::find(listed.begin(), listed.end(), opens_in) != listed.end()) {
      return opens_in;
    }
    return definition_->pixel_format;
  }
  // The format of the ZV camera's leader in force (its microcontroller
  // picks the data format code); the CX3 camera's sensor's now.
  uint32_t sensor_pixel_format() const override {
    if (mcu_) return ZvPixelFormat(mcu_->Leader()[kZvLeaderFormat], row_.sensor_type);
    return cx3_ != nullptr ? cx3_->ImageNow().pixel_format : 0;
  }

  // A model the kit has no definition to check against, then the requests
  // the camera refused because its firmware does not serve them (the CX3
  // bridge's own, the ZV microcontroller's commands, then the command
  // channel's).
  std::vector<std::string> faults() const override {
    std::vector<std::string> faults = kit_faults_;
    if (cx3_) {
      for (std::string& f : cx3_->faults()) faults.push_back(std::move(f));
    }
    if (mcu_) {
      for (std::string& f : mcu_->faults()) faults.push_back(std::move(f));
    }
    for (std::string& f : responder_->faults()) faults.push_back(std::move(f));
    return faults;
  }

  ZwPersonality* zw() override { return zw_.get(); }
  Board* board() override { return board_.get(); }
  SensorChip* sensor_chip() override { return sensor_.get(); }
  ClockManagerPort* clock_port() override { return clock_port_.get(); }
  const Imx811BoardParts* imx811() override { return imx811_ ? &*imx811_ : nullptr; }
  const Imx927BoardParts* imx927() override { return imx927_ ? &*imx927_ : nullptr; }
  Cx3Personality* cx3() override { return cx3_.get(); }
  MipiImxChip* mipi_imx_chip() override { return mipi_imx_chip_.get(); }
  McuPersonality* zv_mcu() override { return mcu_.get(); }
  Ar1820hsPersonality* ar1820hs() override { return ar_.get(); }
  ZvFpgaRegisters* zv_fpga() override { return zv_fpga_.get(); }

  // The one point every command of the host enters the camera through (the
  // board behind the ZW requests takes it too, for the accesses a test
  // makes on it directly; those of a command are inside the command).
  AccessFailurePoint* failure_point() override { return &failure_point_; }
  // The board's registers with its parts' state (the ZW cameras with one),
  // then each personality's own: the ZW requests', the ZV
  // microcontroller's and FPGA face's, the AR1820HS camera's, the CX3
  // bridge's with the sensor behind it; the firmware flash relay's with the
  // cells it wrote; and whether the AR1820HS controller has taken its start
  // request ("usb:streaming").
  DeviceState device_state() const override {
    DeviceState state = board_ ? board_->Snapshot() : DeviceState{};
    if (zw_) zw_->AddState(&state);
    if (mcu_) mcu_->AddState(&state);
    if (zv_fpga_) zv_fpga_->AddState(&state);
    if (ar_) ar_->AddState(&state);
    if (cx3_) cx3_->AddState(&state);
    relay_.AddState(&state);
    if (streaming_.load()) state["usb:streaming"] = 1;
    return state;
  }

  bool CutNextFrame(UsbFrameCut cut) override {
    if (row_.group == EAL_USB_GROUP_NONE) return false;
    if (row_.group == EAL_USB_GROUP_CX3 && cut == UsbFrameCut::kLostTrailer) return false;
    if (row_.group == EAL_USB_GROUP_ZW_MIPI && cut == UsbFrameCut::kShortFrame) return false;
    cut_.store(static_cast<int>(cut));
    return true;
  }
  uint64_t cut_frames_sent() const override { return cut_sent_.load(); }
  void LimitFrames(int64_t frames) override { frames_left_.store(frames < 0 ? -1 : frames); }
  int64_t frames_left() const override { return frames_left_.load(); }
  std::vector<SentFrame> sent_frames() const override {
    std::lock_guard<std::mutex> guard(sent_lock_);
    return {sent_.begin(), sent_.end()};
  }
  // The ZV and AR1820HS frames carry the frame source's pattern for their
  // block id, the ZW frames the ZW camera's ramp, the CX3 frames the
  // bridge's image of the frame.
  std::vector<uint8_t> SentImage(uint64_t id, uint64_t first_bytes) const override {
    uint64_t bytes = 0;
    {
      std::lock_guard<std::mutex> guard(sent_lock_);
      const auto found = std::find_if(sent_.begin(), sent_.end(),
                                      [id](const SentFrame& f) { return f.id == id; });
      if (found == sent_.end()) return {};
      bytes = found->bytes;
    }
    std::vector<uint8_t> image(static_cast<size_t>(std::min(bytes, first_bytes)));
    if (cx3_) {
      FillByBlocks<512>(&image, id * 13u, 1, [](uint64_t c, size_t k) {
        return Cx3Personality::ImageByte(0, k) + c;
      });
    } else if (zw_) {
      FillByBlocks<256>(&image, id * 13u, 0, [](uint64_t c, size_t k) {
        return ZwPersonality::PayloadByte(0, k) + c;
      });
    } else {
      FillByBlocks<1024>(&image, id * 31u, 1, [](uint64_t c, size_t k) {
        return UsbFrameSource::PatternByte(0, k) + c;
      });
    }
    return image;
  }

 private:
  // The bytes of a power-up image on the wire.
  uint32_t Payload() const { return width_ * height_ * BytesPerPixel(row_.pixel_format); }

  // The ZV camera's frame as the leader in force gives it: its size, and
  // its data format code (leader byte 31) in the frame leader's byte 31; the
  // payload in pieces of the host's transfer size, which the host writes
  // into FPGA registers 17 (high half) and 16 (low half) before it starts
  // the stream.
  void ConfigureZvFrame() {
    const std::vector<uint8_t> leader = mcu_->Leader();
    const uint32_t w = LeaderWord(leader, kZvLeaderWidth);
    const uint32_t h = LeaderWord(leader, kZvLeaderHeight);
    const uint8_t format = leader[kZvLeaderFormat];
    const uint32_t transfer = (zv_fpga_->Get(kZvTransferSizeHigh) << 16) |
                              zv_fpga_->Get(kZvTransferSizeLow);
    source_payload_ = ZvPayload(format, w, h);
    source_->Configure(source_payload_, transfer != 0 ? transfer : kTransferSize, w, h,
                       static_cast<uint32_t>(format) << 24);
  }

  // The FPGA registers of the ZW camera on a board: the sensor behind the
  // register-66 mailbox, the clock manager that the input-clock switch
  // programs and the stream status that Initialize meets. The personality
  // keeps answering register 63's stream information word on it.
  void AttachZwBoard(const UsbKitOptions& options) {
    constexpr uint32_t unit = ZwPersonality::kBoardUnit;
    board_ = std::make_unique<Board>();
    board_->SetFailurePoint(&failure_point_);
    sensor_ = InstallSensorChip(*board_, unit, options.sensor_chip.value_or(UsbKitImx174Options()));
    clock_port_ = InstallClockManagerPort(*board_, unit,
                                          options.clock_port.value_or(ClockManagerPort::Options{}));
    InstallStreamStatus(*board_, unit);
    zw_->UseBoard(board_.get());
    zw_window_ = std::make_unique<ZwSensorWindow>(ZwSensor::kImx174, board_.get(), unit, sensor_);
  }

  // The FPGA registers of the IMX811 ZW camera on a board: the IMX811 sensor
  // board's parts (the sensor, its start and the SLVS-EC link, the power
  // controller, DAC and stage, the supply monitors, the clock manager and
  // the stream status).
  void AttachZwImx811Board(const UsbKitOptions& options) {
    Imx811BoardOptions parts = options.imx811.value_or(Imx811DefaultBoardOptions(Imx811Board::kUsb));
    if (options.sensor_chip) parts.chip = *options.sensor_chip;
    if (options.clock_port) parts.clock_port = *options.clock_port;
    board_ = std::make_unique<Board>();
    board_->SetFailurePoint(&failure_point_);
    imx811_ = InstallImx811BoardParts(*board_, ZwPersonality::kBoardUnit, Imx811Board::kUsb, parts);
    sensor_ = imx811_->chip;
    clock_port_ = imx811_->clock_port;
    zw_->UseBoard(board_.get());
    zw_window_ = std::make_unique<ZwSensorWindow>(ZwSensor::kImx811, board_.get(),
                                                  ZwPersonality::kBoardUnit, sensor_);
  }

  // The FPGA registers of the IMX927 ZW camera on a board: the IMX927 sensor
  // board's parts (the sensor, the SLVS-EC link, the power controller and
  // stage, the supply monitors, the frame buffer, the clock manager and the
  // stream status).
  void AttachZwImx927Board(const UsbKitOptions& options) {
    Imx927BoardOptions parts =
        options.imx927.value_or(UsbKitImx927Options(row_.model_id));
    if (options.sensor_chip) parts.chip = *options.sensor_chip;
    if (options.clock_port) parts.clock_port = *options.clock_port;
    board_ = std::make_unique<Board>();
    board_->SetFailurePoint(&failure_point_);
    imx927_ = InstallImx927BoardParts(*board_, ZwPersonality::kBoardUnit, Imx927Board::kUsb, parts);
    sensor_ = imx927_->chip;
    clock_port_ = imx927_->clock_port;
    zw_->UseBoard(board_.get());
    zw_window_ = std::make_unique<ZwSensorWindow>(ZwSensor::kImx927, board_.get(),
                                                  ZwPersonality::kBoardUnit, sensor_);
  }

  // The cut the test asked for, if any (kNoCut otherwise); taken back once a
  // frame with it has left the camera.
  static constexpr int kNoCut = -1;
  void CutSent(int cut) {
    if (cut_.compare_exchange_strong(cut, kNoCut)) cut_sent_.fetch_add(1);
  }
  // An image whose block b of kBlock bytes (from the image's start) holds
  // byte(c, k) at its byte k, for c = (first + b * step) mod 256: made a
  // block at a time from a table of the 256 blocks.
  template <size_t kBlock, typename Byte>
  static void FillByBlocks(std::vector<uint8_t>* image, uint64_t first, uint64_t step,
                           Byte byte) {
    std::vector<uint8_t> table(256 * kBlock);
    for (size_t c = 0; c < 256; ++c) {
      for (size_t k = 0; k < kBlock; ++k) table[c * kBlock + k] = static_cast<uint8_t>(byte(c, k));
    }
    for (size_t at = 0, b = 0; at < image->size(); at += kBlock, ++b) {
      const size_t c = (first + b * step) & 0xFFu;
      std::memcpy(image->data() + at, table.data() + c * kBlock,
                  std::min(kBlock, image->size() - at));
    }
  }

  // A frame that has left the camera (SentFrame).
  void RecordSent(uint64_t id, uint64_t timestamp_ns, uint64_t bytes, bool cut) {
    int64_t left = frames_left_.load();
    while (left > 0 && !frames_left_.compare_exchange_weak(left, left - 1)) {
    }
    std::lock_guard<std::mutex> guard(sent_lock_);
    sent_.push_back({id, timestamp_ns, bytes, cut});
    if (sent_.size() > kSentFramesKept) sent_.pop_front();
  }

  // One frame of the ZV or AR1820HS frame source, cut as asked. A frame lost
  // whole for want of host transfers keeps the cut for the next one.
  void SendSourceFrame() {
    if (frames_left_.load() == 0) return;
    const int cut = cut_.load();
    switch (cut) {
      case static_cast<int>(UsbFrameCut::kLostTransfer):
        source_->InjectNext(UsbFrameSource::Fault::kLostTransfer);
        break;
      case static_cast<int>(UsbFrameCut::kLostTrailer):
        source_->InjectNext(UsbFrameSource::Fault::kLostTrailer);
        break;
      case static_cast<int>(UsbFrameCut::kShortFrame):
        source_->InjectNext(UsbFrameSource::Fault::kShortPayload);
        break;
      default: break;
    }
    // The pump is the only sender: the frame takes the next block id.
    const uint64_t id = source_->next_block_id();
    if (!source_->SendFrame()) return;
    RecordSent(id, UsbFrameSource::LeaderTimestamp(id), source_payload_, cut != kNoCut);
    if (cut != kNoCut) CutSent(cut);
  }

  // One frame of the ZW camera's layout, cut as asked.
  void SendZwFrame() {
    if (!zw_->Streaming() || frames_left_.load() == 0) return;
    const int cut = cut_.load();
    ZwPersonality::Frame frame = zw_->StreamFrame();
    if (cut == static_cast<int>(UsbFrameCut::kLostTransfer)) {
      const uint64_t piece = frame.transfer_size != 0 ? frame.transfer_size : frame.payload_size;
      const uint64_t pieces = piece == 0 ? 0 : (uint64_t{frame.payload_size} + piece - 1) / piece;
      frame.lost_piece = static_cast<int32_t>(pieces / 2);
    } else if (cut != kNoCut) {
      frame.trailer = false;
    }
    // The pump is the only sender: the frame takes the next block id.
    const uint64_t id = zw_->next_block_id();
    if (!zw_->SendFrame(bus_.get(), device_, frame)) return;
    RecordSent(id, 0, frame.payload_size, cut != kNoCut);
    if (cut != kNoCut) CutSent(cut);
  }

  // One CX3 frame, cut as asked.
  void SendCx3Frame() {
    if (frames_left_.load() == 0) return;
    const int cut = cut_.load();
    if (cut == static_cast<int>(UsbFrameCut::kLostTransfer)) cx3_->LoseNextFramePacket();
    if (cut == static_cast<int>(UsbFrameCut::kShortFrame)) {
      const Cx3SensorImage image = cx3_->ImageNow();
      cx3_->ShortenNextFrame(image.width * image.height / 2);
    }
    if (!cx3_->SendFrame()) return;
    // The camera holds no frame back: every frame the bridge made has been
    // sent or dropped, the one just sent the last of them.
    const uint64_t id = cx3_->sent() + cx3_->dropped();
    const Cx3SensorImage image = cx3_->ImageNow();
    RecordSent(id, 0, Cx3Personality::LayoutOf(row_.sensor_type, image).image_bytes,
               cut != kNoCut);
    if (cut != kNoCut) CutSent(cut);
  }

  // Frames while acquisition runs; a frame the host has no transfers for is
  // lost, as the camera without frame memory loses it.
  void Pump() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(kFramePeriod);
      if (stop_.load()) break;
      switch (row_.group) {
        case EAL_USB_GROUP_ZV:
          // The FPGA streams while both enable bits of register 2 are set,
          // each frame as the leader in force describes it.
          if ((zv_fpga_->Get(ZvFpgaRegisters::kControlRegister) & kZvStreamBits) ==
              kZvStreamBits) {
            ConfigureZvFrame();
            SendSourceFrame();
          }
          break;
        case EAL_USB_GROUP_AR1820HS:
          // The controller streams what the sensor sends: the start request
          // alone sends nothing until the host has started the sensor.
          if (streaming_.load() && ar_->SensorStarted()) {
            // The streamer cuts each frame into transfers of the size the
            // host has set in FPGA register 116 (before its start request).
            // Each frame has the size of the sensor's output window (the
            // host sets it at open and after every binning or decimation
            // change).
            const uint32_t size = ar_->Fpga(Ar1820hsPersonality::kPayloadTransferSizeRegister);
            const uint32_t w = ar_->I2c(Ar1820hsPersonality::kSensor,
                                        Ar1820hsPersonality::kOutputWidthRegister);
            const uint32_t h = ar_->I2c(Ar1820hsPersonality::kSensor,
                                        Ar1820hsPersonality::kOutputHeightRegister);
            // The camera logic places the user header words in each
            // image's header: the leader's pixel format is word 7 as the
            // host wrote it (the model's own before any write).
            const uint32_t format =
                ar_->HeaderWord(Ar1820hsPersonality::kHeaderPixelFormatWord)
                    .value_or(row_.pixel_format);
            source_payload_ = w * h * BytesPerPixel(row_.pixel_format);
            source_->Configure(source_payload_, size != 0 ? size : kTransferSize, w, h, format);
            SendSourceFrame();
          }
          break;
        case EAL_USB_GROUP_CX3:
          // Frames while the bridge streams and the sensor outputs them.
          if (cx3_->streaming() && cx3_->SensorOutputs()) SendCx3Frame();
          break;
        // Frames of the layout the host set while it has the stream on.
        case EAL_USB_GROUP_ZW_MIPI: SendZwFrame(); break;
        case EAL_USB_GROUP_NONE: break;
      }
    }
  }

  ModelRow row_;
  // The ZV and CX3 model's definition (none where it has none, kit_faults_
  // says why).
  std::optional<UsbModelDefinition> definition_;
  std::vector<std::string> kit_faults_;
  // The power-up image size.
  uint32_t width_ = kWidth;
  uint32_t height_ = kHeight;
  // Where the sensor's active area starts in it (the ZV sensor of type 26).
  uint32_t active_x_ = 0;
  uint32_t active_y_ = 0;
  std::shared_ptr<UsbBus> bus_;
  std::string prefix_;
  std::string serial_;
  std::string name_;
  kvtest::NorFlash chip_;
  UsbSpiFlash relay_;
  // Before the responder and the board that point at it: it outlives them.
  AccessFailurePoint failure_point_;
  // Before the responder and the personalities: it outlives their use.
  std::unique_ptr<Board> board_;
  std::shared_ptr<SensorChip> sensor_;
  std::shared_ptr<ClockManagerPort> clock_port_;
  std::optional<Imx811BoardParts> imx811_;
  std::optional<Imx927BoardParts> imx927_;
  // The ZW camera's sensor window over the board and the sensor (before the
  // personality that reads it).
  std::unique_ptr<ZwSensorWindow> zw_window_;
  std::shared_ptr<MipiImxChip> mipi_imx_chip_;
  UsbDevice* device_ = nullptr;
  std::unique_ptr<UsbCommandResponder> responder_;
  std::unique_ptr<McuPersonality> mcu_;
  std::unique_ptr<ZvFpgaRegisters> zv_fpga_;
  std::unique_ptr<Ar1820hsPersonality> ar_;
  std::unique_ptr<Cx3Personality> cx3_;
  std::unique_ptr<ZwPersonality> zw_;
  std::unique_ptr<UsbFrameSource> source_;
  // The payload bytes the frame source is configured for (the pump's).
  uint32_t source_payload_ = 0;
  mutable std::mutex sent_lock_;
  std::deque<SentFrame> sent_;  // under sent_lock_
  std::atomic<bool> streaming_{false};
  std::atomic<int> cut_{kNoCut};
  std::atomic<uint64_t> cut_sent_{0};
  // Frames the camera may still send (LimitFrames); -1: no limit.
  std::atomic<int64_t> frames_left_{-1};
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// ---- the USB3 Vision camera ----

// Model id and sensor id the camera's serial-number prefix stands for.
constexpr uint32_t kU3vModelId = 3001;
constexpr uint32_t kU3vSensorId = 71;
// Sensor id 71 is the IMX530 (sensor type 48 of the USB3 Vision
// enumerator's table): a camera with it powers up with the sensor's whole
// 5328 x 4608 image in Mono8.
constexpr uint32_t kU3vSensorWidth = 5328;
constexpr uint32_t kU3vSensorHeight = 4608;

class U3vCamera : public KitCamera {
 public:
  // `listed`: the installation keeps a "dev-alt.xml" entry for the camera's
  // serial-number prefix; without it the product knows the camera by
  // nothing but what the camera itself tells.
  explicit U3vCamera(bool listed)
      : listed_(listed),
        bus_(AcquireBus()),
        prefix_(Prefix('V', kU3vModelId)),
        serial_(EnhancedSerial(prefix_)),
        name_("KV-U3V-" + std::to_string(kU3vModelId)) {
    {
      std::lock_guard<std::recursive_mutex> guard(bus_->lock());
      camera_ = std::make_unique<U3vFlashCamera>(bus_.get(), 2, NextAddress());
    }
    // Every GenCP command the host sends enters the camera here.
    camera_->regs().SetFailurePoint(&failure_point_);
    camera_->usb_camera().SetIdentity(serial_, name_, "");
    camera_->SetManifestVersion(1, 0, 0);
    PresentSensor();
    // The frames' bytes are one constant block: filling 24 MB a frame byte
    // by byte would cost the kit more than the host's work on it.
    camera_->usb_camera().SetPatternFill(false);
    UpdatePayload();
    // The payload follows a window the host writes before the write is
    // answered: a read of the payload size right after it sees the new
    // window, as on a camera (the pump alone follows it only when it next
    // runs, later under load).
    camera_->OnWindowWrite([this] { (void)UpdatePayload(); });
    pump_ = std::thread([this] { Pump(); });
  }
  ~U3vCamera() override {
    bus_->Remove(camera_->usb());
    stop_.store(true);
    if (pump_.joinable()) pump_.join();
  }

  std::string serial() const override { return serial_; }
  std::map<std::string, std::string> working_files() const override {
    if (!listed_) return {};
    return DevAltFile(prefix_, name_, kU3vModelId, kU3vSensorId);
  }
  uint32_t width() const override { return kU3vSensorWidth; }
  uint32_t height() const override { return kU3vSensorHeight; }
  uint32_t pixel_format() const override { return u3vfeature::kMono8; }

  AccessFailurePoint* failure_point() override { return &failure_point_; }
  // The GenCP commands, vendor and control requests the camera refused.
  std::vector<std::string> faults() const override { return camera_->regs().faults(); }
  // The registers the host sets, as the camera's register file holds them
  // ("u3v:<feature address>": the features of the camera's description that
  // are not texts, the command registers holding the last word written;
  // "u3v:sirm:<offset>": the stream interface's control, payload and
  // transfer registers, the required payload as one 64-bit piece), and
  // whether the camera acquires ("u3v:acquiring").
  DeviceState device_state() const override {
    namespace f = u3vfeature;
    static constexpr uint32_t kFeatures[] = {
        f::kWidth, f::kHeight, f::kPixelFormat, f::kOffsetX, f::kOffsetY,
        f::kAcquisitionStart, f::kAcquisitionStop, f::kAcquisitionAbort, f::kExposureTime,
        f::kGain, f::kPayloadSize, f::kAcquisitionFrameRate, f::kDeviceStatus,
        f::kDeviceInitToDefaults, f::kSensorBitDepth, f::kTestPattern,
        f::kDeviceFirmwareVersionSelector, f::kTestPendingAck, f::kPixelFormatU3V,
        f::kLEDSelector, f::kLEDSource};
    static constexpr uint32_t kSirm[] = {
        U3vUsbCamera::kSirmControl,       U3vUsbCamera::kSirmLeaderSize,
        U3vUsbCamera::kSirmTransferSize,  U3vUsbCamera::kSirmTransferCount,
        U3vUsbCamera::kSirmFinal1Size,    U3vUsbCamera::kSirmFinal2Size,
        U3vUsbCamera::kSirmTrailerSize};
    DeviceState state;
    const auto put = [&state](const std::string& prefix, int digits, uint32_t at,
                              uint64_t value) {
      if (value == 0) return;
      char number[16];
      std::snprintf(number, sizeof(number), "0x%0*X", digits, static_cast<unsigned>(at));
      state[prefix + number] = value;
    };
    const U3vDevice& regs = camera_->regs();
    for (uint32_t address : kFeatures) put("u3v:", 6, address, regs.ReadU32(address));
    const uint32_t sirm = regs.sirm_offset();
    for (uint32_t offset : kSirm) put("u3v:sirm:", 2, offset, regs.ReadU32(sirm + offset));
    put("u3v:sirm:", 2, U3vUsbCamera::kSirmRequiredPayload,
        regs.ReadU64(sirm + U3vUsbCamera::kSirmRequiredPayload));
    if (camera_->acquiring()) state["u3v:acquiring"] = 1;
    return state;
  }

 private:
  // The sensor's geometry in the size registers: the whole sensor, a window
  // of it down to 16 x 2 pixels on the grid of the description's increments,
  // its offsets as far as the window in force leaves room.
  void PresentSensor() {
    namespace f = u3vfeature;
    constexpr uint32_t w = kU3vSensorWidth, h = kU3vSensorHeight;
    camera_->Range(f::kSensorWidth, w, w, w, 1);
    camera_->Range(f::kSensorHeight, h, h, h, 1);
    camera_->Range(f::kWidth, w, 16, w, 16);
    camera_->Range(f::kHeight, h, 2, h, 2);
    camera_->Range(f::kOffsetX, 0, 0, w - 16, 16);
    camera_->Range(f::kOffsetY, 0, 0, h - 2, 2);
    camera_->Range(f::kPayloadSize, w * h, 0, w * h, 1);
    camera_->regs().WriteU32(f::kPixelFormat, f::kMono8);
    // The whole sensor leaves no room for an offset.
    camera_->FollowWindow();
  }

  // The payload the registers' image size gives (Mono8), in the payload-size
  // register and the stream's required payload; the leader's image size.
  // The host's write and the pump follow one at a time, so that the pump
  // never puts back a payload of the window before the write.
  uint64_t UpdatePayload() {
    std::lock_guard<std::mutex> guard(payload_lock_);
    U3vDevice& regs = camera_->regs();
    const uint32_t w = regs.ReadU32(u3vfeature::kWidth);
    const uint32_t h = regs.ReadU32(u3vfeature::kHeight);
    const uint64_t payload = static_cast<uint64_t>(w) * h;
    if (regs.ReadU32(u3vfeature::kPayloadSize) != payload) {
      regs.WriteU32(u3vfeature::kPayloadSize, static_cast<uint32_t>(payload));
    }
    U3vUsbCamera& usb = camera_->usb_camera();
    if (regs.ReadU64(regs.sirm_offset() + U3vUsbCamera::kSirmRequiredPayload) != payload) {
      usb.SetRequiredPayload(payload);
    }
    return payload;
  }

  void Pump() {
    U3vUsbCamera& usb = camera_->usb_camera();
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const uint64_t payload = UpdatePayload();
      if (!usb.streaming() || !camera_->acquiring()) {
        next_ = std::chrono::steady_clock::now();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now < next_) continue;
      next_ = now + kFramePeriod;
      // At most a few frames waiting: the host takes them as it goes.
      if (usb.usb()->queued_in(U3vUsbCamera::kStreamIn) > 64) continue;
      (void)payload;
      usb.SetLeaderImageSize(camera_->regs().ReadU32(u3vfeature::kWidth),
                             camera_->regs().ReadU32(u3vfeature::kHeight));
      usb.SendFrames(1);
    }
  }

  bool listed_;
  std::shared_ptr<UsbBus> bus_;
  std::string prefix_;
  std::string serial_;
  std::string name_;
  // Before the camera whose register model points at it: it outlives it.
  AccessFailurePoint failure_point_;
  std::unique_ptr<U3vFlashCamera> camera_;
  std::mutex payload_lock_;
  std::chrono::steady_clock::time_point next_{};
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace

std::unique_ptr<UsbKitCamera> PresentUsbKitCamera(uint32_t model_id,
                                                  const UsbKitOptions& options) {
  const ModelRow* row = EAL_USB_FindModelGroup(model_id);
  if (row == nullptr) return nullptr;
  return std::make_unique<UsbCamera>(*row, options);
}

SensorChip::Options UsbKitImx174Options() { return Imx174ChipOptions(); }

Imx927BoardOptions UsbKitImx927Options(uint32_t model_id) {
  Imx927BoardOptions o = Imx927DefaultBoardOptions(Imx927Board::kUsb);
  const ModelRow* row = EAL_USB_FindModelGroup(model_id);
  SetImx927Identity(&o.chip, kImx927Id, row != nullptr && row->pixel_format == kPixelFormatMono8);
  return o;
}

std::unique_ptr<KitCamera> PresentUsbCamera(uint32_t model_id) {
  return PresentUsbKitCamera(model_id);
}

std::unique_ptr<KitCamera> PresentU3vCamera() { return std::make_unique<U3vCamera>(true); }

std::unique_ptr<KitCamera> PresentUnlistedU3vCamera() { return std::make_unique<U3vCamera>(false); }

}  // namespace fakehw
