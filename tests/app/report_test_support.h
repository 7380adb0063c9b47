// Shared setup of the hardware summary and report tests: a private working
// folder holding the host description fixture as "hw_arch.xml", a controller
// whose hardware scan has it loaded, and camera items filled directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "app/app_settings.h"
#include "app/cam_item.h"
#include "app/controller.h"
#include "tests/support/temp_dir.h"

namespace kvreporttest {

inline std::string FixtureText(const std::string& name) {
  std::ifstream in(std::string(KV_APP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Device texts as the hardware path writes them (vendor without its id,
// then the product).
constexpr char kBridge[] = "Intel Corporation Root Port [8086:1901]";
constexpr char kController[] = "Renesas xHCI Controller [1912:15]";
constexpr char kRootHub[] = "Linux Foundation xHCI Host Controller [1D6B:3]";
constexpr char kHub[] = "VIA Labs, Inc. 4-Port USB 3.0 Hub [2109:817]";
constexpr char kController2[] = "ASMedia Technology Inc. USB 3.1 Host Controller [1B21:2142]";
constexpr char kComputer[] = "Test Workstation 9000 (TW9K)";

using Params = std::initializer_list<std::pair<const char*, const char*>>;

// What the diagnosis gives a USB 3.0 camera on the fixture's first
// controller: the PCIe generation of the bridge above it, the controller and
// its link speed. A USB camera has no PCIe link of its own.
inline const Params& UsbCameraParams() {
  static const Params params = {{"interface", "USB 3.0"},
                                {"PCI bus gen", "3.0"},
                                {"host controller", "Renesas xHCI Controller [1912:15]"},
                                {"current bus speed", "5 Gb/s"}};
  return params;
}

// The fixture's PCIe camera ("SNPCIE01" at pci@0000:04:00.0, right under
// the bridge): its link runs at 5 Gb/s with 2 lanes while it could use
// 8 Gb/s and 4 lanes.
constexpr char kPcieSerial[] = "SNPCIE01";
constexpr char kPcieLocation[] = "pci@0000:04:00.0";
inline const Params& PcieCameraParams() {
  static const Params params = {{"interface", "PCIe"},
                                {"PCI bus gen", "3.0"},
                                {"PCI Link Width", "2x"},
                                {"Maximum PCI Link Width", "4x"},
                                {"PCI Link Speed", "5 Gb/s"},
                                {"Maximum PCI Link Speed", "8 Gb/s"},
                                {"TLP size", "256 bytes"},
                                {"TLP size max.", "512 bytes"}};
  return params;
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() : settings_(MakeSettings(dir_)) {
    hw_arch_ = Settings().HwArchFile();
    std::filesystem::create_directories(Settings().working_dir);
    WriteHwArch(FixtureText("hw_arch.xml"));
    ResetController();
  }

  // A fresh controller whose hardware scan holds the current "hw_arch.xml".
  void ResetController() {
    controller_ = std::make_unique<kvCam_Controller>();
    EXPECT_TRUE(controller_->HardwareScan().Load(hw_arch_));
  }

  static AppSettings MakeSettings(const kvtest::TempDir& dir) {
    AppSettings settings;
    settings.working_dir = dir.Path("work");
    return settings;
  }

  void WriteHwArch(const std::string& content) const {
    std::ofstream out(hw_arch_, std::ios::binary | std::ios::trunc);
    out << content;
  }

  kvCam_Controller& controller() { return *controller_; }

  // A camera item in the slot, state 3, with serial number, model name,
  // user id and location path, plus the given parameters.
  kvCam* AddCamera(int slot, const std::string& serial, const std::string& location,
                   const Params& extra = {}) {
    kvCam* item = controller_->GetCameraByID(slot);
    item->SetParamValue("model name", "ZK-1200-X");
    item->SetParamValue("serial number", serial.c_str());
    item->SetParamValue("device user id", ("cam-" + serial).c_str());
    if (!location.empty()) item->SetParamValue("deviceLocPath", location.c_str());
    for (const auto& [name, value] : extra) item->SetParamValue(name, value);
    item->SetState(kvCam::kStateDiagnosedOk);
    return item;
  }

  // Builds the hardware path of the item, hiding the diagnosis's progress
  // lines.
  void BuildPath(kvCam* item) {
    testing::internal::CaptureStdout();
    controller_->BuildHardwarePath(item);
    testing::internal::GetCapturedStdout();
  }

  kvtest::TempDir dir_{"kv_report"};
  ScopedAppSettings settings_;
  std::string hw_arch_;
  std::unique_ptr<kvCam_Controller> controller_;
};

}  // namespace kvreporttest
