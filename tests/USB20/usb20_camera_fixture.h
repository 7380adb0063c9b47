// Legacy USB 2.0 cameras of the kit opened through the USB 2.0 transport,
// with a handle as the legacy core makes one, an install directory of the
// test's own (config.ini and timing profiles) and the test thread's virtual
// clock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB20/transport/Usb20Transport.h"
#include "USB30/UsbDeviceAccess.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztResources.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/temp_dir.h"

namespace usb20test {

using Camera = fakehw::LegacyFx2Camera;

// Encodes bytes as a profile section carries them.
inline std::string Encode(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b == 0x0A) {
      out += '\xDB';
      out += '\xDC';
    } else if (b == 0xDB) {
      out += '\xDB';
      out += '\xDE';
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// A section: marker line, header line, encoded bytes.
inline std::string Section(const std::string& marker, const std::vector<uint8_t>& bytes) {
  const std::string encoded = Encode(bytes);
  char header[32];
  std::snprintf(header, sizeof(header), "%08X %08X\r\n", static_cast<unsigned>(bytes.size()),
                static_cast<unsigned>(encoded.size()));
  return marker + "\r\n" + header + encoded + "\r\n";
}

// Bytes 0, 1, 2, ... with the two escaped values among them.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 7) {
  std::vector<uint8_t> out(size);
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(state >> 16);
  }
  if (size > 2) {
    out[0] = 0x0A;
    out[1] = 0xDB;
  }
  return out;
}

// A handle over an opened record (the core's handle carries more).
inline ZTDEVICEHANDLE* NewHandle(ZTUSBDEVICE* record) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  handle->device = record;
  handle->signature = kZtHandleSignature;
  handle->resource_mutex = record->resource_mutex;
  handle->device_kind = ZT_DEVICE_KIND_USB20;
  FillTransportUSB20(handle);
  return handle;
}

class Usb20Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path().string() + "/";
    previous_install_ = com_SetInstallDirectory(install_.c_str());
    // No embedded profiles unless a test links its own.
    previous_resources_ = ztSetResourceTable(&kNoResources);
    bus_ = std::make_unique<fakehw::UsbBus>();
  }
  void TearDown() override {
    CloseAll();
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_EQ(0, bus_->counts().live_handles);
    for (auto& camera : cameras_) EXPECT_TRUE(camera->violations().empty()) << camera->violations()[0];
    cameras_.clear();
    bus_.reset();
    ztSetResourceTable(previous_resources_);
    com_SetInstallDirectory(previous_install_);
  }

  Camera* AddCamera(Camera::Options options) {
    cameras_.push_back(std::make_unique<Camera>(bus_.get(), std::move(options)));
    return cameras_.back().get();
  }

  // A camera with firmware and a configured FPGA, and a profile for it
  // (which such a camera does not need).
  Camera* AddReadyCamera(uint32_t eeprom_size = 2048, uint8_t address = 1) {
    Camera::Options options;
    options.address = address;
    options.fpga_configured = true;
    options.eeprom_size = eeprom_size;
    WriteProfile(options.bcd_device, "//NOTHING HERE\r\n");
    return AddCamera(options);
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream out(dir_.Path(name), std::ios::binary);
    out << text;
  }
  // The timing profile file of a bcdDevice.
  void WriteProfile(uint16_t bcd, const std::string& text) {
    const Usb20Profile* profile = Usb20ProfileFor(bcd);
    ASSERT_NE(nullptr, profile);
    WriteFile(std::string(profile->name) + ".TM", text);
  }
  void WriteConfig(const std::string& text) { WriteFile(kLegacyConfigFileName, text); }

  // Opens the camera; null (and a test failure) when the open failed.
  ZTDEVICEHANDLE* Open(Camera* camera) {
    ZTUSBDEVICE* record = OpenDeviceUSB20(camera->bus_address());
    if (record == nullptr || record == kUsb20OpenFailed) {
      ADD_FAILURE() << "the camera did not open";
      return nullptr;
    }
    handles_.push_back(NewHandle(record));
    return handles_.back();
  }

  // A handle over the device alone, without the transport's open dialogue.
  ZTDEVICEHANDLE* OpenRaw(Camera* camera) {
    auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
    record->usb_handle = kZtUsbNoHandle;
    record->second_word = -1;
    if (!OpenDeviceUSB(camera->bus_address(), record, &record->descriptor,
                       &record->resource_mutex, record->instance_path, record->location_path,
                       kUsbTableUsb20, IsUSB20CameraId, false)) {
      free(record);
      ADD_FAILURE() << "the device did not open";
      return nullptr;
    }
    record->bus_address = camera->bus_address();
    handles_.push_back(NewHandle(record));
    return handles_.back();
  }

  void Close(ZTDEVICEHANDLE* handle) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it != handle) continue;
      EXPECT_EQ(0u, handle->transport.Close(handle, handle->device));
      free(handle);
      handles_.erase(it);
      return;
    }
  }
  void CloseAll() {
    while (!handles_.empty()) Close(handles_.back());
  }

  static constexpr ZtResourceTable kNoResources = {nullptr, 0};

  fakehw::VirtualClock clock_;
  kvtest::TempDir dir_{"usb20"};
  const ZtResourceTable* previous_resources_ = nullptr;
  std::string install_;
  const char* previous_install_ = nullptr;
  std::unique_ptr<fakehw::UsbBus> bus_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::vector<ZTDEVICEHANDLE*> handles_;
};

}  // namespace usb20test
