// The emergency branch of the update driver: a recorded host with the USB
// controller's boot loader gives a boot-loader placeholder; the update asks
// for the model, asks to update the USB3 camera, queues the model's CPU1
// item and runs the emergency boot of phase 1 with the file given for CPU1
// (the CPU1 item is not programmed again in the item loop). With the kit's
// camera in its boot loader on the USB bus, phase 1 starts the image in the
// camera's RAM and phase 2, the next run with the CPU1 item forced,
// programs it into the flash; with no USB device at all the boot is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/camera_api.h"
#include "tests/USB30/transport/usb30_controllers_fixture.h"
#include "tests/app/camera_read_test_support.h"
#include "tests/app/fw_library_test_support.h"
#include "tests/app/fwupdate_test_support.h"

namespace {

using kvapptest::RunJob;

constexpr const char* kZkDefinitions = R"(<?xml version="1.0" encoding="UTF-8"?>
<firmware_update_settings>
  <serie>
    <name>^ZK</name>
    <updater_type>usb3</updater_type>
    <programming_steps>
      <step>
        <kvadm_par>firmware CPU</kvadm_par>
        <updater_par>1</updater_par>
        <updater_desc>CPU1</updater_desc>
        <updater_fname>cpu1.img</updater_fname>
      </step>
    </programming_steps>
  </serie>
</firmware_update_settings>
)";

// The product file the model selector reads: one ZK model.
constexpr const char* kModels = R"(<?xml version="1.0" encoding="UTF-8"?>
<kavri_products>
  <kavri_product>
    <id>1</id><name>ZK-EMERG-01</name><description>boot loader test</description><family>ZK</family>
    <features>
      <category>
        <id>1</id><name>Identity</name>
        <features>
          <feature><id>2</id><name>CameraCode</name><value>ZK12345</value></feature>
        </features>
      </category>
    </features>
  </kavri_product>
</kavri_products>
)";

class FwUpdateEmergency : public kvfwtest::SimulatedCameraUpdate {
 protected:
  FwUpdateEmergency() {
    kvapptest::HostShape host;
    host.under_hub = kvapptest::UsbDeviceNode("Cypress [4B4]", "FX3 Boot Loader [4B4:F3]", 2, 5, 3, "");
    boot_loader_host_ = std::make_unique<ScopedShellRunner>(kvapptest::LshwRunner(kvapptest::HostXml(host)));
    dir_.File("fw_update_tools_map.xml", kZkDefinitions);
    std::filesystem::create_directories(Settings().working_dir);
    WriteWorkingFile(Settings().WorkingFile("fw_info.xml"), kModels);
  }

  kvapptest::ScopedSimulators no_simulators_{0};
  std::unique_ptr<ScopedShellRunner> boot_loader_host_;
};

TEST_F(FwUpdateEmergency, BootLoaderPlaceholderRunsPhase1WithTheCpu1File) {
  const std::string file = dir_.File("cpu1_image.img", std::string(64, '\x11'));
  kvupdtest::PipedStdin answers("ZK-EMERG-01\ny\n");
  std::string output;
  EXPECT_EQ(2, RunJob({"-fwupdate", "-offline", "-fw-file", "CPU1", file}, &output));

  const std::vector<std::string> in_order = {
      "Question - Emergency Firmware Update: Do you want to update firmware in USB3 camera (y/n):",
      "Firmware programming...",
      "Firmware CPU is using file " + file + "\n",
      "Firmware emergency update phase1.\n",
      "Error on updating firmware CPU1-emerg : No supported USB3 camera or boot loader was found "
      "on the bus",
      "Firmware programming failed.",
  };
  size_t at = 0;
  for (const std::string& part : in_order) {
    const size_t found = output.find(part, at);
    ASSERT_NE(std::string::npos, found) << part << "\n" << output;
    at = found + part.size();
  }
  EXPECT_EQ(std::string::npos, output.find("Updating camera firmware CPU1")) << output;
  EXPECT_EQ(std::string::npos, output.find("Emergency update phase1 OK")) << output;
  EXPECT_TRUE(std::filesystem::exists(file)) << "a file named on the command line stays";
}

TEST_F(FwUpdateEmergency, NoToTheEmergencyQuestionChangesNothing) {
  kvupdtest::PipedStdin answers("ZK-EMERG-01\nn\n");
  std::string output;
  EXPECT_EQ(2, RunJob({"-fwupdate", "-offline"}, &output));
  EXPECT_NE(std::string::npos, output.find("Do you want to update firmware in USB3 camera")) << output;
  EXPECT_EQ(std::string::npos, output.find("Firmware update downloading...")) << output;
  EXPECT_TRUE(Events().empty());
}

// ---- both phases on the kit's camera ----

constexpr char kZkSerial[] = "HJKMP0731F2C";

// The printed parts in this order; the first one missing fails.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = output.find(part, at);
    ASSERT_NE(std::string::npos, found) << part << "\n" << output;
    at = found + part.size();
  }
}

TEST_F(FwUpdateEmergency, Phase1StartsTheCpu1ImageInRamAndPhase2ProgramsItIntoFlash) {
  using kvfwtest::Camera;
  using kvfwtest::Usb3CameraBus;
  // The image the camera's boot loader starts: only this one brings the
  // firmware up.
  const kvfwtest::Bytes ram_image =
      usb30test::Fx3Image({{0x40003000, {0x11111111, 0x22222222, 0x33333333}}}, 0x40003000);
  Usb3CameraBus usb;
  Camera* camera = usb.AddRestartingFromFlash(kZkSerial, 5, ram_image);
  // The CPU1 signature is erased: at power on the camera is the boot loader.
  const kvfwtest::Bytes erased(2, 0xFF);
  camera->flash().Put(0, erased.data(), erased.size());
  camera->PowerOn();
  ASSERT_EQ(Camera::Running::kBootLoader, camera->running());
  const uint32_t flash_size = 4u << 20;
  const kvfwtest::Bytes flash_before = camera->flash().Bytes(0, flash_size);

  // Phase 1: the camera API finds no camera; lshw shows the boot loader.
  const std::string ram_file =
      dir_.File("cpu1_ram.img", fwtest::AsText(fwtest::Scramble(ram_image)));
  std::string output;
  {
    kvreadtest::CameraScript no_camera;
    no_camera.devices.clear();
    ScopedCameraApi api(no_camera.Api());
    kvupdtest::PipedStdin answers("ZK-EMERG-01\ny\n");
    EXPECT_EQ(0, RunJob({"-fwupdate", "-offline", "-fw-file", "CPU1", ram_file}, &output))
        << output;
  }
  ExpectInOrder(output, {
                            "Do you want to update firmware in USB3 camera (y/n):",
                            "Firmware CPU is using file " + ram_file + "\n",
                            "Firmware emergency update phase1.\n",
                        });
  const std::string phase1_ok =
      "Emergency update phase1 OK. Restart kvADM with -fw-prog-force CPU1 option for phase2.\n";
  ASSERT_GE(output.size(), phase1_ok.size()) << output;
  EXPECT_EQ(phase1_ok, output.substr(output.size() - phase1_ok.size())) << output;
  EXPECT_EQ(std::string::npos, output.find("Updating camera firmware CPU1")) << output;
  // The image runs from RAM; the flash is untouched.
  EXPECT_EQ(1, camera->boot_loader_starts());
  EXPECT_EQ(Camera::Running::kFirmware, camera->running());
  EXPECT_TRUE(camera->flash().Bytes(0, flash_size) == flash_before) << "phase 1 changed the flash";
  EXPECT_EQ(0, camera->flash_changes());
  EXPECT_EQ(0, usb.bus().counts().live_handles);

  // Phase 2: the camera API finds the camera running the RAM image, lshw
  // shows it as the maker's device; CPU1 is forced with its file.
  const kvfwtest::Bytes cpu1 = fwtest::Pattern(0x2400, 77);
  ASSERT_FALSE(cpu1[0] == 0xFF && cpu1[1] == 0xFF);
  const std::string cpu1_file = dir_.File("cpu1_new.img", fwtest::AsText(fwtest::Scramble(cpu1)));
  boot_loader_host_.reset();
  kvapptest::HostShape host;
  host.under_hub =
      kvapptest::UsbDeviceNode("KAVRI [3A5C]", "ZK camera [3A5C:3001]", 2, 6, 3, kZkSerial);
  ScopedShellRunner camera_host(kvapptest::LshwRunner(kvapptest::HostXml(host)));
  kvreadtest::CameraScript script;
  script.devices = {{kZkSerial, Usb3CameraBus::LocationPath(camera),
                     Usb3CameraBus::InstancePath(camera), "ZK-EMERG-01"}};
  {
    ScopedCameraApi api(script.Api());
    EXPECT_EQ(0, RunJob({"-offline", "-fw-prog-force", "CPU1", "-fw-file", "CPU1", cpu1_file},
                        &output))
        << output;
  }
  ExpectInOrder(output, {
                            "Updating camera firmware CPU1 from file " + cpu1_file + "\n",
                            "Updated OK. Reconnecting camera.\n",
                            "Updated OK. Reset ok\n",
                        });
  EXPECT_EQ(std::string::npos, output.find("Emergency update phase1")) << output;
  // The new CPU1 with its signature is in the flash, and the reset started
  // the camera from it (erased, the flash would have started the boot
  // loader).
  EXPECT_TRUE(camera->flash().Bytes(0, cpu1.size()) == cpu1) << "CPU1 is not in the flash";
  EXPECT_EQ(1, camera->reset_requests());
  EXPECT_EQ(Camera::Running::kFirmware, camera->running());
  EXPECT_EQ(1, camera->boot_loader_starts());
  EXPECT_TRUE(std::filesystem::exists(cpu1_file)) << "a file named on the command line stays";
  EXPECT_EQ(0, usb.bus().counts().live_handles);
}

}  // namespace
