// The kit's USB3 Vision camera with its flash: the GenCP device model with
// its USB face on the kit's USB bus, the vendor flash requests served by the
// kit's SPI flash relay over a NOR chip that holds the 96-byte partition
// descriptor at 0x40000, and a device description with the features of a
// monochrome area camera (sizes, offsets, pixel format, exposure, gain,
// frame rate, payload size, acquisition commands, firmware texts, vendor
// texts, the USB3 Vision pixel format, the pending-acknowledge test and the
// LED selector and source).
//
// Its window keeps within the sensor the way an area camera's does: once the
// host writes a size or offset, the largest width it reports is the sensor's
// width less the x offset and the largest x offset the sensor's width less
// the width (the same for heights), on the grid of the offsets' increments.
//
// The camera acquires from an AcquisitionStart command to an AcquisitionStop
// or AcquisitionAbort command (each a write of 1 to the command's register);
// it sends frames only while it acquires and the host has its stream
// switched on.
//
// Device descriptions are written with U3vDescriptionBuilder: every register
// of a feature sits at the feature's address (minimum +4, maximum +8,
// increment +12, settable +14), as the product's register list keys them;
// the limit registers are read-only, and so are the value registers of the
// sensor's size, the payload size, the device status and the texts.
//
// The camera serves only what it holds and records every refusal
// (U3vDevice::RefuseUnserved): regs().faults().
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Layers/MAL/MAL_USB.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/u3v_flash_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

// The limit and settable registers a numeric feature has, and whether its
// value register is read-only (the limit registers always are).
struct U3vLimits {
  bool min = false, max = false, inc = false, settable = false;
  bool read_only = false;
};

class U3vDescriptionBuilder {
 public:
  using Limits = U3vLimits;

  U3vDescriptionBuilder& Integer(const std::string& name, uint32_t address, Limits l = {},
                              uint32_t length = 4) {
    features_ << "<Integer Name=\"" << name << "\"><pValue>" << name << "Reg</pValue>";
    if (l.min) features_ << "<pMin>" << name << "MinReg</pMin>";
    if (l.max) features_ << "<pMax>" << name << "MaxReg</pMax>";
    if (l.inc) features_ << "<pInc>" << name << "IncReg</pInc>";
    features_ << "</Integer>\n";
    Registers("IntReg", name, address, l, length);
    return *this;
  }
  U3vDescriptionBuilder& Float(const std::string& name, uint32_t address, Limits l = {}) {
    features_ << "<Float Name=\"" << name << "\"><pValue>" << name << "Reg</pValue>";
    if (l.min) features_ << "<pMin>" << name << "MinReg</pMin>";
    if (l.max) features_ << "<pMax>" << name << "MaxReg</pMax>";
    features_ << "</Float>\n";
    Registers("FloatReg", name, address, l, 4);
    return *this;
  }
  U3vDescriptionBuilder& Enumeration(const std::string& name, uint32_t address,
                                  const std::vector<uint32_t>& values, bool settable) {
    features_ << "<Enumeration Name=\"" << name << "\">";
    for (uint32_t v : values) {
      features_ << "<EnumEntry Name=\"E" << v << "\"><Value>" << v << "</Value></EnumEntry>";
    }
    features_ << "<pValue>" << name << "Reg</pValue></Enumeration>\n";
    Limits l;
    l.settable = settable;
    Registers("IntReg", name, address, l, 4);
    return *this;
  }
  U3vDescriptionBuilder& String(const std::string& name, uint32_t address, uint32_t length,
                                bool read_only = false) {
    features_ << "<String Name=\"" << name << "\"><pValue>" << name << "Reg</pValue></String>\n";
    Limits l;
    l.read_only = read_only;
    Registers("StringReg", name, address, l, length);
    return *this;
  }
  U3vDescriptionBuilder& Command(const std::string& name, uint32_t address) {
    features_ << "<Command Name=\"" << name << "\"><pValue>" << name
              << "Reg</pValue><CommandValue>1</CommandValue></Command>\n";
    Registers("IntReg", name, address, Limits{}, 4);
    return *this;
  }

  std::string Text() const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<RegisterDescription ModelName=\"U3VBackEndTest\" VendorName=\"Kavri\" "
           "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" "
           "MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\">\n<Group>\n" +
           features_.str() + registers_.str() +
           "</Group>\n<Port Name=\"Device\" NameSpace=\"Standard\"/>\n</RegisterDescription>\n";
  }

 private:
  void Register(const char* kind, const std::string& name, uint32_t address, uint32_t length,
                bool read_only) {
    registers_ << "<" << kind << " Name=\"" << name << "\"><Address>0x" << std::hex << address
               << std::dec << "</Address><Length>" << length << "</Length><AccessMode>"
               << (read_only ? "RO" : "RW") << "</AccessMode><pPort>Device</pPort></" << kind
               << ">\n";
  }
  void Registers(const char* kind, const std::string& name, uint32_t address, const Limits& l,
                 uint32_t length) {
    Register(kind, name + "Reg", address, length, l.read_only);
    if (l.min) Register(kind, name + "MinReg", address + 4, length, true);
    if (l.max) Register(kind, name + "MaxReg", address + 8, length, true);
    if (l.inc) Register(kind, name + "IncReg", address + 12, length, true);
    if (l.settable) Register(kind, name + "SettableReg", address + 14, 4, false);
  }
  std::ostringstream features_;
  std::ostringstream registers_;
};

// Where the descriptor puts the camera's partitions.
struct U3vFlashLayout {
  uint32_t cpu = 0x50000, cpu_size = 0x30000;
  uint32_t factory = 0x80000, factory_size = 0x1000;
  uint32_t fpga = 0x100000, fpga_size = 0x180000;
  uint32_t data = 0x300000, data_size = 0x80000;
  uint32_t manifest = 0x280000, manifest_size = 0x10000;
};

inline std::vector<uint8_t> U3vPartitionDescriptor(const U3vFlashLayout& l) {
  std::vector<uint8_t> d(96, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(d.data() + at, &v, 4); };
  put(4, 96);
  put(16, l.cpu);
  put(20, l.cpu_size);
  put(32, l.factory);
  put(36, l.factory_size);
  put(40, l.fpga);
  put(44, l.fpga_size);
  put(48, l.data);
  put(52, l.data_size);
  put(56, l.manifest);
  put(60, l.manifest_size);
  return d;
}

// Feature addresses of the description (namespace u3vfeature).
namespace u3vfeature {
inline constexpr uint32_t kSensorWidth = 0x200170;
inline constexpr uint32_t kSensorHeight = 0x200180;
inline constexpr uint32_t kWidth = 0x200210;
inline constexpr uint32_t kHeight = 0x200220;
inline constexpr uint32_t kPixelFormat = 0x200230;
inline constexpr uint32_t kOffsetX = 0x200280;
inline constexpr uint32_t kOffsetY = 0x200290;
inline constexpr uint32_t kAcquisitionStart = 0x200310;
inline constexpr uint32_t kAcquisitionStop = 0x200320;
inline constexpr uint32_t kExposureTime = 0x200340;
inline constexpr uint32_t kGain = 0x200540;
inline constexpr uint32_t kPayloadSize = 0x200660;
inline constexpr uint32_t kAcquisitionFrameRate = 0x201190;
inline constexpr uint32_t kAcquisitionAbort = 0x201370;
inline constexpr uint32_t kDeviceStatus = 0x272270;
inline constexpr uint32_t kDeviceInitToDefaults = 0x272350;
inline constexpr uint32_t kSensorBitDepth = 0x201740;
inline constexpr uint32_t kTestPattern = 0x201820;
inline constexpr uint32_t kDeviceFirmwareVersion = 0x200110;
inline constexpr uint32_t kDeviceID = 0x200120;
inline constexpr uint32_t kDeviceFirmwareVersionSelector = 0x271930;
// Features the register list knows by name although the GenTL feature map
// does not serve them: the USB3 Vision handlers reach them by these keys.
inline constexpr uint32_t kDeviceVendorName = 0x200080;
inline constexpr uint32_t kDeviceManufacturerInfo = 0x200100;
inline constexpr uint32_t kTestPendingAck = 0x201150;
inline constexpr uint32_t kPixelFormatU3V = 0x201060;
inline constexpr uint32_t kLEDSelector = 0x200750;
inline constexpr uint32_t kLEDSource = 0x200760;
// The text registers sit 16 bytes apart (at their feature addresses).
inline constexpr uint32_t kTextLength = 16;
inline constexpr uint32_t kMono8 = 0x01080001;
}  // namespace u3vfeature

inline std::string U3vCameraDescription() {
  using namespace u3vfeature;
  U3vLimits range;
  range.min = range.max = range.inc = true;
  U3vLimits settable = range;
  settable.settable = true;
  U3vLimits sensor = range;
  sensor.read_only = true;
  U3vLimits min_max;
  min_max.min = min_max.max = true;
  U3vLimits min_max_settable = min_max;
  min_max_settable.settable = true;
  U3vLimits payload = min_max;
  payload.read_only = true;
  U3vLimits status;
  status.read_only = true;
  return U3vDescriptionBuilder()
      .Integer("SensorWidth", kSensorWidth, sensor)
      .Integer("SensorHeight", kSensorHeight, sensor)
      .Integer("Width", kWidth, settable)
      .Integer("Height", kHeight, settable)
      .Integer("OffsetX", kOffsetX, settable)
      .Integer("OffsetY", kOffsetY, settable)
      .Enumeration("PixelFormat", kPixelFormat, {kMono8}, true)
      .Float("ExposureTime", kExposureTime, min_max_settable)
      .Float("Gain", kGain, min_max_settable)
      .Float("AcquisitionFrameRate", kAcquisitionFrameRate, min_max_settable)
      .Integer("PayloadSize", kPayloadSize, payload)
      .Integer("SensorBitDepth", kSensorBitDepth, settable)
      .Enumeration("TestPattern", kTestPattern, {0}, true)
      .Integer("DeviceStatus", kDeviceStatus, status)
      .Command("AcquisitionStart", kAcquisitionStart)
      .Command("AcquisitionStop", kAcquisitionStop)
      .Command("AcquisitionAbort", kAcquisitionAbort)
      .Command("DeviceInitToDefaults", kDeviceInitToDefaults)
      .Enumeration("DeviceFirmwareVersionSelector", kDeviceFirmwareVersionSelector, {0, 1, 2, 3},
                   false)
      .String("DeviceFirmwareVersion", kDeviceFirmwareVersion, kTextLength, true)
      .String("DeviceID", kDeviceID, kTextLength, true)
      .String("DeviceVendorName", kDeviceVendorName, kTextLength, true)
      .String("DeviceManufacturerInfo", kDeviceManufacturerInfo, kTextLength, true)
      .Integer("TestPendingAck", kTestPendingAck)
      .Enumeration("PixelFormatU3V", kPixelFormatU3V, {kMono8}, false)
      .Enumeration("LEDSelector", kLEDSelector, {0, 1}, true)
      .Enumeration("LEDSource", kLEDSource, {0, 1, 2}, false)
      .Text();
}

class U3vFlashCamera {
 public:
  static constexpr uint64_t kChipSize = 0x400000;

  U3vFlashCamera(UsbBus* bus, uint8_t bus_number, uint8_t address,
         uint16_t product = U3vUsbCamera::kEnumeratorProductId)
      : chip_(kChipSize, 0x1000), relay_(&chip_) {
    using namespace u3vfeature;
    camera_ = std::make_unique<U3vUsbCamera>(bus, &regs_, bus_number, address, product);
    responder_ = std::make_unique<U3vFlashResponder>(camera_.get(), &relay_);
    const std::vector<uint8_t> d = U3vPartitionDescriptor(layout_);
    chip_.Put(MAL_USB_DESCRIPTOR_ADDRESS, d.data(), d.size());
    camera_->OnRegisterWrite([this](uint64_t address, const std::vector<uint8_t>& data) {
      FollowCommand(address, data);
    });
    regs_.SetDeviceDescription(U3vCameraDescription());
    // A camera serves what it holds and records what it refuses.
    regs_.RefuseUnserved();
    // The enumerations with a settable register: the camera answers whether
    // it takes a value from its own entries.
    regs_.SettableValues(kPixelFormat, {kMono8});
    regs_.SettableValues(kTestPattern, {0});
    regs_.SettableValues(kLEDSelector, {0, 1});
    Range(kSensorWidth, 4096, 4096, 4096, 1);
    Range(kSensorHeight, 3000, 3000, 3000, 1);
    Range(kWidth, 1280, 16, 4096, 16);
    Range(kHeight, 960, 2, 3000, 2);
    Range(kOffsetX, 0, 0, 4096 - 16, 16);
    Range(kOffsetY, 0, 0, 3000 - 2, 2);
    regs_.WriteU32(kPixelFormat, kMono8);
    RangeFloat(kExposureTime, 5000.0f, 10.0f, 1.0e6f);
    RangeFloat(kGain, 1.0f, 1.0f, 16.0f);
    RangeFloat(kAcquisitionFrameRate, 30.0f, 1.0f, 100.0f);
    Range(kPayloadSize, 1280 * 960, 0, 4096 * 3000, 1);
    Range(kSensorBitDepth, 8, 8, 12, 2);
    regs_.WriteString(kDeviceVendorName, "Kavri", kTextLength);
    regs_.WriteString(kDeviceManufacturerInfo, "kit camera", kTextLength);
    regs_.WriteU32(kPixelFormatU3V, kMono8);
  }

  void Range(uint32_t address, uint32_t value, uint32_t min, uint32_t max, uint32_t inc) {
    regs_.WriteU32(address, value);
    regs_.WriteU32(address + 4, min);
    regs_.WriteU32(address + 8, max);
    regs_.WriteU32(address + 12, inc);
  }
  void RangeFloat(uint32_t address, float value, float min, float max) {
    regs_.WriteFloat(address, value);
    regs_.WriteFloat(address + 4, min);
    regs_.WriteFloat(address + 8, max);
  }

  // The largest width and x offset (height and y offset) that fit the
  // sensor beside the window's other value now, in their maximum registers.
  void FollowWindow() {
    using namespace u3vfeature;
    const auto follow = [this](uint32_t sensor, uint32_t size, uint32_t offset) {
      const uint32_t whole = regs_.ReadU32(sensor);
      const uint32_t now_size = regs_.ReadU32(size);
      const uint32_t now_offset = regs_.ReadU32(offset);
      const uint32_t step = std::max<uint32_t>(1, regs_.ReadU32(offset + 12));
      const uint32_t room_offset = whole > now_size ? whole - now_size : 0;
      regs_.WriteU32(offset + 8, room_offset / step * step);
      regs_.WriteU32(size + 8, whole > now_offset ? whole - now_offset : 0);
    };
    follow(kSensorWidth, kWidth, kOffsetX);
    follow(kSensorHeight, kHeight, kOffsetY);
  }

  // The manifest entry's file version (the description stays in place).
  void SetManifestVersion(uint8_t major, uint8_t minor, uint16_t subminor) {
    U3vDevice::ManifestEntry entry;
    entry.version_major = major;
    entry.version_minor = minor;
    entry.version_subminor = subminor;
    entry.file_address = U3vDevice::kDescriptionAddress;
    entry.file_size = U3vCameraDescription().size();
    regs_.WriteManifest(U3vDevice::kManifestTable, 1, entry);
  }

  // Between an AcquisitionStart command and an AcquisitionStop or
  // AcquisitionAbort command.
  bool acquiring() const { return acquiring_.load(); }

  // What a camera built on this one derives from its window (its payload
  // size), followed when the host writes a size or an offset: after the
  // window's limits and before the write is answered, as a camera computes
  // such registers from its settings. Set before the host opens the camera.
  void OnWindowWrite(std::function<void()> follow) { window_follower_ = std::move(follow); }

  U3vUsbCamera& usb_camera() { return *camera_; }
  UsbDevice* usb() { return camera_->usb(); }
  U3vDevice& regs() { return regs_; }
  kvtest::NorFlash& chip() { return chip_; }
  const U3vFlashLayout& layout() const { return layout_; }

 private:
  // A command runs when the host writes 1 to its register.
  void FollowCommand(uint64_t address, const std::vector<uint8_t>& data) {
    using namespace u3vfeature;
    if (data.size() < 4) return;
    if (address == kWidth || address == kHeight || address == kOffsetX || address == kOffsetY) {
      FollowWindow();
      if (window_follower_) window_follower_();
    }
    uint32_t value = 0;
    std::memcpy(&value, data.data(), sizeof(value));
    if (value != 1) return;
    if (address == kAcquisitionStart) acquiring_.store(true);
    if (address == kAcquisitionStop || address == kAcquisitionAbort) acquiring_.store(false);
  }

  std::atomic<bool> acquiring_{false};
  std::function<void()> window_follower_;
  U3vFlashLayout layout_;
  kvtest::NorFlash chip_;
  UsbSpiFlash relay_;
  U3vDevice regs_;
  std::unique_ptr<U3vUsbCamera> camera_;
  std::unique_ptr<U3vFlashResponder> responder_;
};

}  // namespace fakehw
