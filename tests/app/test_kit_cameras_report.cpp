// The main job's diagnostic report over the kit's streaming cameras, one of
// each family plugged in at once: every camera is listed with what it holds
// (model, serial number, image size, firmware versions), and no issue is
// raised that the cameras do not have.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "app/app_settings.h"
#include "platform/shell_command.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/kit_usb_definitions.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kvapi_params.h"

namespace {

using kvapptest::RunJob;

// A version word as the camera API writes it: major and minor byte in
// hexadecimal.
std::string VersionText(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02x.%02x", (word >> 8) & 0xFF, word & 0xFF);
  return text;
}

// A kit camera and the firmware versions it holds, by the report's item
// name.
struct Presented {
  std::string family;
  std::unique_ptr<fakehw::KitCamera> kit;
  std::map<std::string, std::string> firmware;
};

// One streaming camera of each family: a small PCIe camera (its FPGA
// firmware version word in register 11), a ZV USB camera (its USB
// controller's version as the CPU firmware, its FPGA's register 1), an
// AR1820HS, a CX3 and a ZW MIPI USB camera.
// The ZV camera's model.
constexpr uint32_t kZvModel = 219;
std::vector<Presented> PresentStreamingCameras() {
  constexpr uint32_t kPcieModel = 200;
  constexpr uint32_t kPcieFirmwareRegister = 11;
  std::vector<Presented> cameras;
  {
    auto pcie = fakehw::PresentPcieKitCamera(kPcieModel, fakehw::PcieShippedFlashFiles());
    if (pcie == nullptr) return {};
    Presented p{"PCIe", nullptr, {}};
    p.firmware["firmware FPGA"] = VersionText(pcie->camera().board.Get(0, kPcieFirmwareRegister));
    p.kit = std::move(pcie);
    cameras.push_back(std::move(p));
  }
  {
    auto zv = fakehw::PresentUsbKitCamera(kZvModel);
    if (zv == nullptr) return {};
    Presented p{"ZV", nullptr, {}};
    p.firmware["firmware CPU"] = VersionText(fakehw::ZvFpgaRegisters::kControllerVersion);
    p.firmware["firmware FPGA"] =
        VersionText(zv->zv_fpga()->Get(fakehw::ZvFpgaRegisters::kFirmwareVersionRegister));
    p.kit = std::move(zv);
    cameras.push_back(std::move(p));
  }
  {
    // The AR1820HS camera: its controller's version word as the CPU
    // firmware, its FPGA's register 1.
    constexpr uint32_t kAr1820hsModel = 257;
    constexpr uint32_t kFpgaVersionRegister = 1;
    auto ar = fakehw::PresentUsbKitCamera(kAr1820hsModel);
    if (ar == nullptr) return {};
    Presented p{"AR1820HS", nullptr, {}};
    p.firmware["firmware CPU"] = VersionText(fakehw::Ar1820hsPersonality::kControllerVersion);
    p.firmware["firmware FPGA"] = VersionText(ar->ar1820hs()->Fpga(kFpgaVersionRegister));
    p.kit = std::move(ar);
    cameras.push_back(std::move(p));
  }
  {
    // The CX3 camera (the IMX675 model): its bridge's firmware version as
    // the CPU firmware.
    constexpr uint32_t kCx3Model = 1579;
    const fakehw::Cx3BridgeOptions bridge;
    fakehw::UsbKitOptions options;
    options.cx3_bridge = bridge;
    auto cx3 = fakehw::PresentUsbKitCamera(kCx3Model, options);
    if (cx3 == nullptr) return {};
    Presented p{"CX3", nullptr, {}};
    p.firmware["firmware CPU"] = VersionText(bridge.firmware_version);
    p.kit = std::move(cx3);
    cameras.push_back(std::move(p));
  }
  {
    constexpr uint32_t kZwModel = 1982;
    auto zw = fakehw::PresentUsbKitCamera(kZwModel);
    if (zw == nullptr) return {};
    // The ZW sensor layer tells no firmware version: the report lists none.
    Presented p{"ZW MIPI", nullptr, {}};
    p.kit = std::move(zw);
    cameras.push_back(std::move(p));
  }
  return cameras;
}

// The installation's firmware definitions for the kit's cameras: each
// model's CPU and FPGA versions are camera API parameters.
// The installation's firmware definitions for the kit's cameras: the
// versions are camera API parameters (a PCIe camera's FPGA, a USB camera's
// controller and FPGA).
constexpr char kFirmwareDefinitions[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<firmware_update_settings>
  <serie>
    <name>^PCIe camera</name>
    <updater_type>fapi</updater_type>
    <programming_steps>
      <step><kvapi_par>version_fpga1</kvapi_par><kvadm_par>firmware FPGA</kvadm_par><updater_par>10</updater_par></step>
    </programming_steps>
  </serie>
  <serie>
    <name>^KV-</name>
    <updater_type>fapi</updater_type>
    <programming_steps>
      <step><kvapi_par>version_mcu1</kvapi_par><kvadm_par>firmware CPU</kvadm_par><updater_par>1</updater_par></step>
      <step><kvapi_par>version_fpga1</kvapi_par><kvadm_par>firmware FPGA</kvadm_par><updater_par>10</updater_par></step>
    </programming_steps>
  </serie>
</firmware_update_settings>
)";

std::string Value(const pugi::xml_node& camera, const std::string& name) {
  return camera.select_node(("param[name='" + name + "']/value").c_str()).node().child_value();
}

// The update server is out of reach here (a closed port): its issue 4001
// is the host's; every other issue would be one the cameras do not have.
constexpr int kNoUpdateServerIssue = 4001;

TEST(KitCamerasReport, ListsEveryStreamingCameraWithWhatItHolds) {
  kvtest::TempDir dir;
  AppSettings settings = kvapptest::PrivateSettings(dir);
  settings.update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
  ScopedAppSettings scoped_settings(settings);
  dir.File("fw_update_tools_map.xml", kFirmwareDefinitions);
  ScopedShellRunner runner(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape())));
  // The cameras' waits run on a virtual clock that lets real time pass for
  // the product's own threads.
  constexpr uint32_t kRealMicrosPerVirtualMs = 50;
  fakehw::VirtualClock clock(0, kRealMicrosPerVirtualMs);
  kvtest::ScopedGlobals globals;
  globals.Set("cam_simulators_count", 0, 0);
  globals.Set("proc_num_threads", 1, 8);

  std::vector<Presented> cameras = PresentStreamingCameras();
  ASSERT_FALSE(cameras.empty());
  std::vector<const fakehw::KitCamera*> kits;
  for (const Presented& p : cameras) kits.push_back(p.kit.get());
  kvtest::ScopedWorkingFiles files(fakehw::InstallationWorkingFiles(kits));

  std::string output;
  const std::string report = dir.Path("kit.xml");
  ASSERT_EQ(0, RunJob({"-save_diag", "-diag_path", report, "-disable_bw"}, &output));
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str())) << output;

  EXPECT_EQ(cameras.size(), document.select_nodes("//cameras/camera").size()) << output;
  for (const Presented& p : cameras) {
    SCOPED_TRACE(p.family);
    const fakehw::KitCamera& kit = *p.kit;
    ASSERT_FALSE(kit.serial().empty());
    const pugi::xml_node camera =
        document
            .select_node(("//cameras/camera[param[name='serial number']/value='" + kit.serial() +
                          "']")
                             .c_str())
            .node();
    ASSERT_TRUE(camera) << kit.serial() << "\n" << output;
    // The model the installation names for the camera's serial number.
    const std::string dev_alt = kit.working_files().at("dev-alt.xml");
    const std::string model = Value(camera, "model name");
    EXPECT_FALSE(model.empty());
    EXPECT_NE(std::string::npos, dev_alt.find("<name>" + model + "</name>")) << model;
    // The image size the model defines, which the opening keeps; kvADM
    // opens without sensor initialisation, so a ZV camera keeps its whole
    // sensor (the definition's Width and Height, its masked area included).
    ASSERT_NE(0u, kit.width());
    uint32_t width = kit.width();
    uint32_t height = kit.height();
    if (p.family == "ZV") {
      fakehw::UsbModelDefinition definition;
      std::string why;
      ASSERT_TRUE(fakehw::FindUsbModelDefinition(kZvModel, &definition, &why)) << why;
      width = definition.width;
      height = definition.height;
    }
    EXPECT_EQ(0u, Value(camera, "format")
                      .rfind(std::to_string(width) + "x" + std::to_string(height) + ", ", 0))
        << Value(camera, "format");
    for (const auto& [item, version] : p.firmware) {
      EXPECT_EQ(version, Value(camera, item)) << item;
    }
  }
  for (const pugi::xpath_node& issue : document.select_nodes("//issues/issue")) {
    const pugi::xml_node node = issue.node();
    EXPECT_EQ(kNoUpdateServerIssue, node.child("id").text().as_int())
        << node.child_value("cause") << " (" << node.child_value("sn") << ", "
        << node.child_value("param_handle") << ")";
  }
  if (kvapptest::HaveXmllint()) {
    EXPECT_TRUE(kvapptest::XmllintAccepts(report));
  }
}

}  // namespace
