// Kit legacy USB 3.0 cameras prepared for the USB 3.0 updater: a flash map
// of the camera type at 0x40000, a device-information record with a serial
// number at 0x50000, old firmware in the regions, each camera on a port of
// its own (its location "usb@<bus>:<port>" stays through re-enumeration)
// and restarting from its flash at a reset, and the updater's log cameras
// and backup folder in a temporary folder.
#pragma once

#include <cstdio>
#include <fstream>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_updater_usb30.h"
#include "platform/serial_number.h"
#include "tests/USB30/transport/usb30_controllers_fixture.h"
#include "tests/support/fake_hw/fake_flash_file_camera.h"
#include "tests/support/temp_dir.h"

namespace usb30updater {

using usb30test::Bytes;
using usb30test::Camera;
using usb30test::Fx3Controllers;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// The text a call throws; "" when it throws nothing.
inline std::string Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline void PutLe32(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The FX3 RAM image that brings a camera in its boot loader back up.
inline Bytes RamImage() {
  return usb30test::Fx3Image({{0x40003000, {0x11111111, 0x22222222, 0x33333333}}}, 0x40003000);
}

class Usb30UpdaterTest : public usb30test::Usb30ControllerCamera {
 protected:
  void SetUp() override {
    Usb30ControllerCamera::SetUp();
    FwUpdateSettings settings;
    settings.camera_factory = log_bus_.Factory();
    settings.backup_folder = dir_.path().string();
    settings_ = std::make_unique<ScopedFwUpdateSettings>(std::move(settings));
  }
  void TearDown() override {
    settings_.reset();
    Usb30ControllerCamera::TearDown();
  }

  struct Setup {
    int32_t camera_type = 0;
    std::string serial = "HJKMP0731F2C";
    uint32_t info_format = 3;
    uint32_t info_flags = 0;
    uint32_t ready_after_ms = 0;
    Fx3Controllers::Options controllers;
  };
  static Setup OfType(int32_t camera_type) {
    Setup setup;
    setup.camera_type = camera_type;
    return setup;
  }

  // A camera with old firmware in every SPI region of its map.
  Camera* NewCamera(const Setup& setup) {
    Camera::Options o = At(7, 2, slot_++);
    // Addresses four apart: a camera moves up by one at each re-enumeration.
    o.address = static_cast<uint8_t>(1 + (slot_ * 4) % 248);
    o.ports = {static_cast<uint8_t>(slot_)};
    o.flash_size = 8u << 20;
    o.ram_image = RamImage();
    o.ready_after_ms = setup.ready_after_ms;
    // A reset restarts the camera from its flash, as a power cycle does.
    o.reset_boots_from_flash = true;
    camera_ = AddCamera(o);
    if (setup.controllers.second != Fx3Controllers::Second::kNone ||
        setup.controllers.loader != Fx3Controllers::Loader::kNone) {
      controllers_.push_back(
          std::make_unique<Fx3Controllers>(bus_.get(), camera_, setup.controllers));
      kit_ = controllers_.back().get();
    }
    const FlashMap map = BuildUsb30FlashMap(setup.camera_type);
    camera_->flash().Put(0x40000, map.words, sizeof(map));
    Bytes info(304, 0);
    PutLe32(&info, 0, setup.info_format);
    PutLe32(&info, 4, setup.info_format == 1 ? 200 : 304);
    PutLe32(&info, 12, 0x00A1B2C3);
    PutLe32(&info, 288, setup.info_flags);
    SerialNumberFromText(setup.serial.c_str(), info.data() + 292);
    info[300] = 0x5A;  // camera data beyond the record
    camera_->flash().Put(0x50000, info.data(), info.size());
    // Old firmware: CPU1 with its signature, FPGA1, manifest.
    const Bytes cpu1 = Pattern(0x300, 0x31);
    camera_->flash().Put(map.words[4], cpu1.data(), cpu1.size());
    if (map.words[11] != 0) {
      const Bytes fpga = Pattern(0x500, 0x41);
      camera_->flash().Put(map.words[10], fpga.data(), fpga.size());
    }
    const Bytes manifest = Pattern(72, 0x51);
    camera_->flash().Put(map.words[14], manifest.data(), manifest.size());
    return camera_;
  }

  // Takes a camera off the bus for good (a campaign's spent cameras).
  void Unplug(Camera* camera) { bus_->Remove(camera->device()); }

  std::string LocationOf(const Camera* camera) const {
    char text[64];
    std::snprintf(text, sizeof(text), "usb@%d:%d", camera->device()->bus,
                  camera->device()->ports.at(0));
    return text;
  }

  // An updater on the camera, selected by location, firmware running.
  std::unique_ptr<FW_Updater_USB30> UpdaterFor(Camera* camera, int32_t camera_type,
                                               int32_t firmware_type,
                                               const std::string& file = "") {
    auto u = std::make_unique<FW_Updater_USB30>();
    u->SetFirmwareRunning(camera->running() == Camera::Running::kFirmware);
    u->SetCameraType(camera_type);
    u->SetFirmwareType(firmware_type);
    u->SetFileNotScrambled();
    files_.push_back(file);
    if (!file.empty()) u->SetFileName(files_.back().c_str());
    u->SelectCameraByLocation(LocationOf(camera).c_str());
    return u;
  }

  // A plain binary file in the temporary folder.
  std::string FileOf(const std::string& name, const Bytes& bytes) {
    return dir_.File(name, std::string(bytes.begin(), bytes.end()));
  }
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
  }

  kvtest::TempDir dir_;
  fakehw::FakeFlashFileCameraBus log_bus_;
  std::unique_ptr<ScopedFwUpdateSettings> settings_;
  std::deque<std::string> files_;
};

}  // namespace usb30updater
