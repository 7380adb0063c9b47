// The camera read on the firmware update library: the operation log read
// from the camera's flash into the item and the report, and the firmware
// versions of a simulated camera read by the program's own GenTL-style
// updater.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "Include/kvFAPI/kvApi.h"
#include "Layers/FAL/FAL_Common.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "app/camera_api.h"
#include "app/controller.h"
#include "app/firmware_updater_factory.h"
#include "tests/app/app_test_support.h"
#include "tests/app/camera_read_test_support.h"
#include "tests/app/fw_library_test_support.h"
#include "tests/app/update_server_support.h"

namespace fw_camera_read_test {

namespace {

using kvfwtest::ScriptedLogFile;
using kvreadtest::CameraScript;

// Settings inside a temporary folder, with an update server that answers
// nothing at once.
AppSettings FwSettings(const kvtest::TempDir& dir) {
  AppSettings settings = kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir));
  settings.update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
  return settings;
}

// An operation-log archive as the firmware library writes it.
std::vector<uint8_t> LogArchive(const char* text) {
  uint8_t* buffer = nullptr;
  size_t size = 0;
  FW_Updater::PackFwLog(&buffer, &size, text);
  std::vector<uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

std::vector<std::string> LogLines(kvCam* item) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < item->GetOperationLogLineCount(); ++i) {
    lines.push_back(item->GetOperationLogLine(i));
  }
  return lines;
}

class OperationLog : public ::testing::Test {
 protected:
  OperationLog()
      : settings_(FwSettings(dir_)),
        runner_(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape()))) {
    std::filesystem::create_directories(Settings().working_dir);
    // A family without a USB path measurement.
    script_.devices[0].name = "ZA-TEST-1";
    script_.texts["device_name"] = "ZA-TEST-1";
  }

  // OpenAndReadCamera on an item that holds a line of an earlier read.
  kvCam* Read(kvCam_Controller& controller) {
    kvCam* item = controller.GetCameraByID(0);
    item->SetParamValue("serial number", script_.devices[0].serial.c_str());
    item->SetParamValue("deviceLocPath", script_.devices[0].location.c_str());
    item->SetState(kvCam::kStateRead);
    item->AddOperationLogLine("line of an earlier read");
    ScopedCameraApi api(log_.Wrap(script_.Api()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(controller.OpenAndReadCamera(item));
    output_ = testing::internal::GetCapturedStdout();
    return item;
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  ScopedShellRunner runner_;
  CameraScript script_;
  ScriptedLogFile log_;
  std::string output_;
};

TEST_F(OperationLog, ArchiveLinesBecomeItemLines) {
  const char* kText =
      "[2026-11-02 101500] FW prog of CPU1 [0a1b2c3d4e] started\n"
      "[2026-11-02 101712] FW prog of CPU1 [0a1b2c3d4e] finished\n"
      "[2026-11-03 090000] Firmware update of 2 items";
  log_.bytes = LogArchive(kText);
  kvCam_Controller controller;
  kvCam* item = Read(controller);
  EXPECT_EQ((std::vector<std::string>{"[2026-11-02 101500] FW prog of CPU1 [0a1b2c3d4e] started",
                                      "[2026-11-02 101712] FW prog of CPU1 [0a1b2c3d4e] finished",
                                      "[2026-11-03 090000] Firmware update of 2 items"}),
            LogLines(item));
  // The whole file is read at the size the camera told.
  EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(log_.bytes.size())}, log_.content_reads);
}

TEST_F(OperationLog, FilesThatGiveNoText) {
  const std::vector<uint8_t> good = LogArchive("[2026-11-02 101500] FW prog of SN started");
  std::vector<uint8_t> damaged = good;
  for (size_t i = 30; i < damaged.size() - 30; ++i) damaged[i] ^= 0x5A;
  const std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  const std::string plain = "not an archive at all";
  struct Case {
    const char* what;
    bool present;
    std::vector<uint8_t> bytes;
    int32_t size_told;
    bool content_read;
  };
  const Case cases[] = {
      {"no log file", false, {}, -2, false},
      {"size 0", true, good, 0, false},
      {"size -1", true, good, -1, false},
      {"a size far below zero", true, good, -2147483647 - 1, false},
      {"damaged archive", true, damaged, -2, true},
      {"half an archive", true, cut, -2, true},
      {"not an archive", true, std::vector<uint8_t>(plain.begin(), plain.end()), -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_ = ScriptedLogFile();
    log_.present = c.present;
    log_.bytes = c.bytes;
    log_.size_told = c.size_told;
    kvCam_Controller controller;
    kvCam* item = Read(controller);
    EXPECT_TRUE(LogLines(item).empty());
    EXPECT_EQ(1, log_.size_reads);
    EXPECT_EQ(c.content_read, !log_.content_reads.empty());
    // The read went on to its end: the camera was closed.
    EXPECT_EQ(1, script_.closes);
    script_.closes = 0;
  }
}

TEST_F(OperationLog, ReportListsTheLinesOfTheCamerasLog) {
  log_.bytes = LogArchive("[2026-11-02 101500] FW prog of FPGA1 [99aa00bb11] started\n"
                          "[2026-11-02 101530] FW prog of FPGA1 [99aa00bb11] failed");
  const std::string report = dir_.Path("report.xml");
  ScopedCameraApi api(log_.Wrap(script_.Api()));
  std::string output;
  EXPECT_EQ(0, kvapptest::RunJob({"-save_diag", "-diag_path", report}, &output));

  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str())) << output;
  const pugi::xpath_node_set lines =
      document.select_nodes("//cameras/camera/fw_oper_log/fw_oper_line");
  ASSERT_EQ(2u, lines.size()) << output;
  EXPECT_STREQ("[2026-11-02 101500] FW prog of FPGA1 [99aa00bb11] started",
               lines[0].node().child_value());
  EXPECT_STREQ("[2026-11-02 101530] FW prog of FPGA1 [99aa00bb11] failed",
               lines[1].node().child_value());
  if (kvapptest::HaveXmllint()) {
    EXPECT_TRUE(kvapptest::XmllintAccepts(report));
  }
}

// ---------------------------------------------------------------------------
// A simulated camera whose firmware programming steps use the GenTL-style
// updater.

class SimulatedFapiCamera : public ::testing::Test {
 protected:
  SimulatedFapiCamera()
      : settings_(FwSettings(dir_)),
        runner_(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape()))) {
    std::filesystem::create_directories(Settings().working_dir);
    std::ofstream(Settings().fw_definitions_file) << R"(<?xml version="1.0"?>
<firmware_update_settings>
 <serie>
  <name>Camera_Sim.*</name>
  <updater_type>fapi</updater_type>
  <programming_steps>
   <step><updater_par>1</updater_par><kvadm_par>firmware CPU</kvadm_par>
         <updater_cam_type>0</updater_cam_type></step>
   <step><updater_par>10</updater_par><kvadm_par>firmware FPGA</kvadm_par></step>
   <step><updater_par>200</updater_par><kvadm_par>factory set</kvadm_par></step>
  </programming_steps>
 </serie>
</firmware_update_settings>
)";
  }

  // What a GenTL-style updater of the test's own tells for each of the
  // simulated camera's items, through one opening of the camera: the version
  // text, or "thrown:" and the text it throws.
  static std::map<int32_t, std::string> VersionsByOwnUpdater(const char* path,
                                                             const std::vector<int32_t>& types) {
    KVHANDLE handle = nullptr;
    for (const auto& [name, value] : {std::pair<const char*, int32_t>{"new_process_chain_enable", 1},
                                      {"cam_sensor_init_disabled", 1},
                                      {"auto_bandwidth_calculation", 0}}) {
      int32_t v = value;
      kvSetParam(nullptr, name, &v, sizeof(v), kvTypeInteger);
    }
    EXPECT_EQ(KV_OK, kvOpenDeviceBy(KV_OPEN_BY_LOC_PATH, path, &handle));
    std::map<int32_t, std::string> texts;
    for (const int32_t firmware_type : types) {
      FW_Updater_FAPI updater;
      updater.SetCameraHandle(handle);
      updater.SelectCameraByPath(path);
      updater.SetAccessKey(FAL_GetFileAccessKeys().level31_key);
      updater.SetFirmwareType(firmware_type);
      std::vector<char> buffer(4096, '\0');
      try {
        updater.GetCurrentFirmwareVersion(buffer.data(), buffer.size());
        texts[firmware_type] = buffer.data();
      } catch (const std::exception& error) {
        texts[firmware_type] = std::string("thrown:") + error.what();
      }
    }
    kvCloseDevice(handle);
    int32_t off = 0;
    kvSetParam(nullptr, "cam_sensor_init_disabled", &off, sizeof(off), kvTypeInteger);
    return texts;
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  ScopedShellRunner runner_;
};

TEST_F(SimulatedFapiCamera, StepsStoreWhatTheGenTLStyleUpdaterAnswers) {
  kvapptest::ScopedSimulators simulators(1);
  kvCam_Controller controller;
  testing::internal::CaptureStdout();
  controller.EnumerateDevices();
  const std::string output = testing::internal::GetCapturedStdout();
  kvCam* item = controller.GetCameraByID(0);
  ASSERT_TRUE(item->IsUsed()) << output;
  ASSERT_EQ(3u, item->GetFwDefinitions().size());
  // An updater was made for the read and is gone with it.
  EXPECT_EQ(std::string::npos, output.find("Failed to initialize updater object.")) << output;
  EXPECT_EQ(nullptr, controller.GetUpdater());

  // Each item holds what an updater of the test's own tells for it (the
  // simulated camera tells empty versions).
  const std::string path = item->GetParamText("deviceLocPath");
  std::map<int32_t, std::string> answers = VersionsByOwnUpdater(path.c_str(), {1, 10, 200});
  for (const auto& [type, parameter] : {std::pair<int32_t, const char*>{1, "firmware CPU"},
                                        {10, "firmware FPGA"}}) {
    SCOPED_TRACE(parameter);
    const std::string& answer = answers[type];
    ASSERT_EQ(std::string::npos, answer.find("thrown:")) << answer;
    ASSERT_NE(nullptr, item->FindParam(parameter));
    EXPECT_EQ(answer, item->GetParamText(parameter));
  }
  // The factory set's version cannot be had from this camera: the updater's
  // text is printed, "N/A" stored and issue 3016 recorded for the item.
  const std::string thrown = answers[200];
  ASSERT_EQ(0u, thrown.find("thrown:")) << thrown;
  EXPECT_NE(std::string::npos, output.find(thrown.substr(7))) << output;
  EXPECT_EQ("N/A", item->GetParamText("factory set"));
  bool recorded = false;
  for (const kvreadtest::IssueSeen& issue : kvreadtest::Issues(controller)) {
    recorded |= issue.id == 3016 && issue.parameter == "factory set" && issue.serial == "00000001";
  }
  EXPECT_TRUE(recorded);
}

}  // namespace

}  // namespace fw_camera_read_test
