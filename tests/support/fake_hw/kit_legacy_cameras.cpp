// Legacy USB cameras of the kit as a user has them plugged in: a za camera
// (USB 2.0, an FX2 controller that waits for its firmware) and zk and ze
// cameras (USB 3.0, an FX3 controller running its firmware from its SPI
// flash), each on a USB bus of its own behind the USB seam.
//
// What each camera carries is what the product reads from a real one:
// - za: the FX2's identity before its firmware runs (0x04B4:0x8613 with the
//   bcdDevice of its camera type) and, after an upload, the camera's; the
//   legacy serial number at configuration EEPROM address 8 (little-endian);
//   the FPGA unconfigured until the host loads it (any whole block of the
//   load configures it);
// - zk, ze: the camera ids 0x3A5C:0x3001 on SuperSpeed with the bulk command
//   endpoints; the partition descriptor and the device-information record
//   (version 3: model code, legacy serial number, hardware word, packed
//   extended serial number) in the SPI flash; the FX3 boot image's signature
//   at flash address 0, so that a reset boots the firmware again; the
//   microcontroller's answers; the image stream on endpoint 0x81 while the
//   camera's stream switch (0xD2 on, 0xD3 off) is on.
// The extended serial number's five-character prefix is named by the
// product-alternatives file "dev-alt.xml" that an installation keeps in the
// working folder; the kit hands it over as a working file.
//
// Each camera has one failure point, which every request of the host
// enters it through (the request's work inside the camera is part of it),
// and gives its device state: the camera's own (LegacyUsb3Camera::AddState
// or LegacyFx2Camera::AddState, with the parts behind it).
//
// The four-character model codes, prefixes, model ids and names below are
// the kit's own placeholders: the product's codes are product data an
// installation adds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_number.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {
namespace {

constexpr uint32_t ModelCode(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

// One USB 3.0 family's identity.
struct Usb3Identity {
  const char* family;
  uint32_t model_code;
  uint32_t legacy_serial;
  uint32_t hardware;
  const char* extended_serial;  // 12 characters
  uint32_t model_id;
  uint32_t sensor_id;
  const char* model_name;
};

constexpr Usb3Identity kUsb3Cameras[] = {
    {"zk", ModelCode("KZK1"), 0x0051A305, 0x00010002, "KVZKA0512K01", 9105, 305, "KIT-ZK1"},
    {"ze", ModelCode("KZE1"), 0x0062B306, 0x00010003, "KVZEA0512E01", 9106, 306, "KIT-ZE1"},
};

// The za camera: type bcdDevice 2 without firmware, 3 with it.
constexpr uint16_t kZaBcdWithoutFirmware = 0x0002;
constexpr uint16_t kZaBcdWithFirmware = 0x0003;
constexpr uint32_t kZaLegacySerial = 0x0040A102;
constexpr uint32_t kZaEepromSerialAddress = 8;
// The FPGA takes its configuration from the first block of the load: the
// size of the model's bitstream is in its timing profile, which is product
// data.
constexpr size_t kZaBitstreamBytes = 8192;

// Place on the bus; every presented camera has a bus of its own.
constexpr uint8_t kBus = 3;
constexpr uint8_t kAddress = 7;
const std::vector<uint8_t> kPorts = {2};

// One packet of the SuperSpeed stream per transfer.
constexpr uint32_t kStreamTransferBytes = 1024;


class Usb3LegacyCamera : public KitCamera {
 public:
  explicit Usb3LegacyCamera(const Usb3Identity& id) : id_(id) {
    LegacyUsb3Camera::Options options;
    options.bus = kBus;
    options.address = kAddress;
    options.ports = kPorts;
    options.reset_boots_from_flash = true;
    camera_ = std::make_unique<LegacyUsb3Camera>(&bus_, options);
    camera_->SetFailurePoint(&failure_point_);

    // The FX3 boots its firmware from the flash: the boot image starts with
    // its "CY" signature.
    const uint8_t signature[] = {'C', 'Y'};
    camera_->flash().Put(0, signature, sizeof signature);
    camera_->PutDescriptor(LegacyUsb3Camera::Descriptor{});
    LegacyUsb3Camera::DeviceInfo info;
    info.model_code = id.model_code;
    info.serial = id.legacy_serial;
    info.hardware = id.hardware;
    PackedSerialNumber packed{};
    SerialNumberFromText(id.extended_serial, packed);
    std::copy(packed.bytes, packed.bytes + kPackedSerialNumberSize, info.packed_serial.begin());
    camera_->PutDeviceInfo(info);

    LegacyUsb3Camera* camera = camera_.get();
    LegacyFrameSource& frames = camera_->frame_source();
    frames.SetGate([camera] { return camera->streaming(); });
    frames.Start(kStreamTransferBytes, 0, UINT64_MAX);
  }
  ~Usb3LegacyCamera() override { camera_->frame_source().Stop(); }

  std::string serial() const override { return id_.extended_serial; }
  std::map<std::string, std::string> working_files() const override {
    return DevAltFile(id_.extended_serial, id_.model_name, id_.model_id, id_.sensor_id);
  }
  // What the host did that the camera does not take (its violations).
  std::vector<std::string> faults() const override { return camera_->violations(); }
  AccessFailurePoint* failure_point() override { return &failure_point_; }
  DeviceState device_state() const override {
    DeviceState state;
    camera_->AddState(&state);
    return state;
  }

 private:
  const Usb3Identity& id_;
  // Before the camera that points at it: it outlives it.
  AccessFailurePoint failure_point_;
  UsbBus bus_;  // declared before the camera: the camera goes before its bus
  std::unique_ptr<LegacyUsb3Camera> camera_;
};

class Usb2LegacyCamera : public KitCamera {
 public:
  Usb2LegacyCamera() {
    LegacyFx2Camera::Options options;
    options.bus = kBus;
    options.address = kAddress;
    options.ports = kPorts;
    options.firmware = false;
    options.bcd_device = kZaBcdWithoutFirmware;
    options.bcd_after_upload = kZaBcdWithFirmware;
    options.fpga_configured = false;
    options.bitstream_bytes = kZaBitstreamBytes;
    camera_ = std::make_unique<LegacyFx2Camera>(&bus_, options);
    camera_->SetFailurePoint(&failure_point_);
    std::vector<uint8_t> serial(4);
    for (int i = 0; i < 4; ++i) serial[i] = static_cast<uint8_t>(kZaLegacySerial >> (8 * i));
    camera_->SetEeprom(kZaEepromSerialAddress, serial);
  }

  // A USB 2.0 camera has no extended serial number: the product lists it
  // under its legacy one.
  std::string serial() const override {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(kZaLegacySerial));
    return text;
  }
  // What the host did that the camera does not take (its violations).
  std::vector<std::string> faults() const override { return camera_->violations(); }
  AccessFailurePoint* failure_point() override { return &failure_point_; }
  DeviceState device_state() const override {
    DeviceState state;
    camera_->AddState(&state);
    return state;
  }

 private:
  // Before the camera that points at it: it outlives it.
  AccessFailurePoint failure_point_;
  UsbBus bus_;
  std::unique_ptr<LegacyFx2Camera> camera_;
};

}  // namespace

std::unique_ptr<KitCamera> PresentLegacyCamera(const std::string& family) {
  if (family == "za") return std::make_unique<Usb2LegacyCamera>();
  for (const Usb3Identity& id : kUsb3Cameras) {
    if (family == id.family) return std::make_unique<Usb3LegacyCamera>(id);
  }
  return nullptr;
}

}  // namespace fakehw
