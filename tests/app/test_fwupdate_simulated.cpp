// kvADM updating the simulated camera end to end: a forced FPGA1 item with
// its file from the command line lands in the camera's flash with the
// "started" and "finished" lines in the camera's operation log and the event
// reports at the update server; a corrupt file fails the run with a
// "failed:" line; refusals change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "tests/app/fw_library_test_support.h"
#include "tests/app/fwupdate_test_support.h"

namespace fwupdate_simulated_test {

namespace {

using kvapptest::RunJob;
using kvfwtest::Bytes;
using kvfwtest::CameraLog;
using kvfwtest::SimulatedCameraUpdate;

constexpr size_t kImageSize = 0x3000;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The event query of a report with the operation text as sent (spaces as
// %20, colons as %3A).
std::string EventQuery(const std::string& escaped_operation) {
  return std::string("/event?action=fwprog&sn=") + kvfwtest::kSerial +
         "&model_name=" + kvfwtest::kModel + "&operation=" + escaped_operation;
}

using FwUpdateSimulated = SimulatedCameraUpdate;

TEST_F(FwUpdateSimulated, ForcedFpga1IsProgrammedLoggedAndReported) {
  const Bytes plain = fwtest::Pattern(kImageSize, 41);
  const std::string file = GoodFile(plain);
  const std::string before = Flash();

  std::string output;
  ASSERT_EQ(0, RunJob({"-fw-prog-force", "FPGA1", "-fw-file", "FPGA1", file}, &output)) << output;
  EXPECT_TRUE(Contains(output, "Updated OK. Reconnecting camera.")) << output;

  const std::string after = Flash();
  EXPECT_EQ(kImageSize, kvfwtest::SavedSize(after, kvfwtest::kFpga1.id));
  EXPECT_EQ(fwtest::AsText(plain), kvfwtest::PartitionBytes(after, kvfwtest::kFpga1, kImageSize));
  // The files no update touches keep every byte and their records.
  for (const kvfwtest::FlashPartition& p : {kvfwtest::kCpu1, kvfwtest::kUser}) {
    EXPECT_EQ(kvfwtest::PartitionBytes(before, p, p.maximum), kvfwtest::PartitionBytes(after, p, p.maximum));
    EXPECT_EQ(static_cast<int64_t>(p.saved), kvfwtest::SavedSize(after, p.id));
  }

  const std::string log = CameraLog(after);
  const size_t started = log.find("kvADMConsoleV4.33.28.00 started FW upgrade ");
  const size_t finished = log.find("kvADMConsoleV4.33.28.00 finished");
  ASSERT_NE(std::string::npos, started) << log;
  ASSERT_NE(std::string::npos, finished) << log;
  EXPECT_LT(started, finished);
  EXPECT_FALSE(Contains(log, "failed:")) << log;

  const std::vector<std::string> events = Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(EventQuery("kvADMConsoleV4.33.28.00%20started%20FW%20upgrade%20%20"), events[0]);
  EXPECT_EQ(EventQuery("kvADMConsoleV4.33.28.00%20finished"), events[1]);

  // The file named on the command line stays; no answer file is left.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(WorkingFiles("temp_file_").empty());
}

TEST_F(FwUpdateSimulated, CorruptFileFailsWithExit2AndAFailedLineInLogAndEvent) {
  const Bytes plain = fwtest::Pattern(kImageSize, 43);
  const std::string file = CorruptFile(plain);
  const std::string before = Flash();

  std::string output;
  // The scan's bandwidth measurement (seconds of streaming) is skipped: it
  // writes nothing to the flash.
  EXPECT_EQ(2, RunJob({"-disable_bw", "-fw-prog-force", "FPGA1", "-fw-file", "FPGA1", file},
                      &output));
  EXPECT_TRUE(Contains(output, "Firmware programming failed.")) << output;
  EXPECT_TRUE(Contains(output, "Error on updating firmware FPGA1 : ")) << output;

  const std::string after = Flash();
  // Nothing of the file reached the partition.
  EXPECT_EQ(kvfwtest::PartitionBytes(before, kvfwtest::kFpga1, kImageSize),
            kvfwtest::PartitionBytes(after, kvfwtest::kFpga1, kImageSize));
  const std::string log = CameraLog(after);
  EXPECT_TRUE(Contains(log, "kvADMConsoleV4.33.28.00 started FW upgrade ")) << log;
  EXPECT_TRUE(Contains(log, "kvADMConsoleV4.33.28.00 failed: Error on updating firmware FPGA1 : "))
      << log;
  EXPECT_FALSE(Contains(log, " finished")) << log;

  const std::vector<std::string> events = Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(0u, events[1].find(EventQuery(
                    "kvADMConsoleV4.33.28.00%20failed%3A%20Error%20on%20updating%20firmware%20FPGA1%20%3A%20")))
      << events[1];
  EXPECT_TRUE(WorkingFiles("temp_file_").empty());
}

// A run that fails after its downloads leaves none of them behind: a later
// offline run, which downloads nothing, finds no stale image to program.
TEST_F(FwUpdateSimulated, AFailedRunLeavesNoDownloadForALaterOfflineRun) {
  const Bytes offered = fwtest::Pattern(kImageSize, 53);
  firmware_ = fwtest::AsText(fwtest::Scramble(offered));
  const std::string corrupt_cpu = CorruptFile(fwtest::Pattern(kImageSize, 59));
  const std::string before = Flash();

  // CPU1 comes first and fails; FPGA1 was downloaded but never programmed.
  std::string output;
  EXPECT_EQ(2, RunJob({"-disable_bw", "-fw-prog-force", "CPU1", "-fw-file", "CPU1", corrupt_cpu,
                       "-fw-prog-force", "FPGA1"},
                      &output));
  EXPECT_TRUE(Contains(output, "Downloading")) << output;
  EXPECT_TRUE(Contains(output, "Firmware programming failed.")) << output;
  bool requested = false;
  for (const kvupdtest::Request& request : server_.Requests()) {
    if (request.target.find("file=fw_") != std::string::npos) requested = true;
  }
  EXPECT_TRUE(requested);
  EXPECT_TRUE(WorkingFiles("fpga1").empty());
  // The file named on the command line stays.
  EXPECT_TRUE(std::filesystem::exists(corrupt_cpu));

  // Offline, nothing is downloaded and nothing stale is programmed.
  output.clear();
  EXPECT_EQ(2, RunJob({"-offline", "-disable_bw", "-fw-prog-force", "FPGA1"}, &output)) << output;
  EXPECT_TRUE(kvfwtest::PartitionBytes(before, kvfwtest::kFpga1, kImageSize) ==
              kvfwtest::PartitionBytes(Flash(), kvfwtest::kFpga1, kImageSize))
      << "the offline run programmed the earlier run's image";
}

TEST_F(FwUpdateSimulated, EventReportFailureIsPrintedAndLeavesNoAnswerFile) {
  // The server is gone: the update still succeeds, the reports are lost.
  Settings().update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
  const Bytes plain = fwtest::Pattern(kImageSize, 47);
  const std::string file = GoodFile(plain);
  // The program runs in a folder of its own, where no answer file may stay
  // either.
  const std::filesystem::path start_folder = dir_.Path("start");
  std::filesystem::create_directories(start_folder);
  std::string output;
  {
    kvupdtest::ScopedWorkingFolder in_start(start_folder);
    ASSERT_EQ(0, RunJob({"-offline", "-disable_bw", "-fw-prog-force", "FPGA1", "-fw-file", "FPGA1",
                         file},
                        &output))
        << output;
  }
  EXPECT_TRUE(Contains(output, "LogToServer Error: ")) << output;
  EXPECT_EQ(fwtest::AsText(plain), kvfwtest::PartitionBytes(Flash(), kvfwtest::kFpga1, kImageSize));
  EXPECT_TRUE(WorkingFiles("temp_file_").empty());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(start_folder)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(Events().empty());
}

TEST_F(FwUpdateSimulated, ZoReconnectionAsksABoundedNumberOfTimes) {
  // A ZO camera that is never disconnected (nobody at the console): the
  // driver asks a bounded number of times and ends with the reconnect hint.
  const Bytes plain = fwtest::Pattern(kImageSize, 67);
  const std::string file = GoodFile(plain);
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  command_line.ParseArgument("offline", true, false);
  command_line.ParseArgument("disable_bw", true, false);
  command_line.ParseArgument("fw-file", true, false);
  command_line.ParseArgument("FPGA1", false, false);
  command_line.ParseArgument(file.c_str(), false, true);
  application.SetCommandLine(&command_line);
  testing::internal::CaptureStdout();
  kvCam_Controller& controller = application.Controller();
  controller.SetCommandLine(&command_line);
  controller.CreateTempDirectory();
  controller.RequestRescan();
  controller.ScanIfRequested();
  kvCam* item = application.GetSelectedCamera();
  item->SetParamValue("camera family", "ZO");
  application.AddFirmwareOperation(item->GetFwDefinitionByType(10));
  const bool result = application.Do_FWDownloadAndUpdate(0, "", "");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result) << output;
  EXPECT_EQ(fwtest::AsText(plain), kvfwtest::PartitionBytes(Flash(), kvfwtest::kFpga1, kImageSize));
  size_t asked = 0;
  for (size_t at = output.find("Please disconnect the updated camera"); at != std::string::npos;
       at = output.find("Please disconnect the updated camera", at + 1)) {
    ++asked;
  }
  EXPECT_EQ(10u, asked) << output;
  const std::string tail = "Updated OK. Reconnect camera.\n";
  EXPECT_TRUE(Contains(output, tail)) << output;
}

// ---- refusals: nothing is programmed, logged or reported ----

class FwUpdateRefusal : public SimulatedCameraUpdate {
 protected:
  void ExpectNothingChanged(const std::string& before) {
    const std::string after = Flash();
    EXPECT_TRUE(after == before) << "the flash changed";
    EXPECT_EQ("", CameraLog(after));
    EXPECT_TRUE(Events().empty());
  }
};

TEST_F(FwUpdateRefusal, NoCameraEndsWithExit2) {
  kvapptest::ScopedSimulators none(0);
  const std::string before = Flash();
  std::string output;
  EXPECT_EQ(2, RunJob({"-fwupdate"}, &output));
  EXPECT_TRUE(Contains(output, "Error: No camera detected for update\n")) << output;
  ExpectNothingChanged(before);
}

TEST_F(FwUpdateRefusal, NoAnswerToTheQuestionEndsWithExit2) {
  const std::string before = Flash();
  kvupdtest::PipedStdin answer("n\n");
  std::string output;
  EXPECT_EQ(2, RunJob({"-fwupdate"}, &output));
  EXPECT_TRUE(Contains(output, "Question: Do you want to update firmware in Camera_Simulator "
                               "(sn:00000001)? (y/n):\n"))
      << output;
  EXPECT_FALSE(Contains(output, "Firmware programming")) << output;
  ExpectNothingChanged(before);
}

// An issue recorded before the update, and what the update does with it.
struct IssueCase {
  const char* name;
  uint32_t issue;
  const char* serial;
  bool refused;
  const char* text;
};

const IssueCase kIssueCases[] = {
    {"UnsupportedController", 2301, kvfwtest::kSerial, true,
     "Error: Camera is connected to USB3 controller that is not supported. \n Fimware update not "
     "supported.\n"},
    {"PackageNotInstalled", 3002, "", true,
     "Error: Latest KAVRI Software Package is not installed. Firmware cannot be updated.\n"},
    // Another camera's unsupported controller does not stop this one, and
    // another camera's boot loader does not make this an emergency update.
    {"OtherCamerasController", 2301, "OTHERCAM", false, "Updated OK. Reconnecting camera."},
    {"OtherCamerasBootLoader", 3007, "-", false, "Updated OK. Reconnecting camera."},
};

// Each case is a test of its own: every one runs a scan and, when not
// refused, a whole update.
class FwUpdateIssue : public FwUpdateRefusal, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(FwUpdateIssue, IssuesOfTheSelectedCameraRefuseTheUpdate) {
  const IssueCase& c = GetParam();
  const Bytes plain = fwtest::Pattern(kImageSize, 53);
  const std::string file = GoodFile(plain);
  const std::string before = Flash();
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  for (const char* word : {"fw-prog-force", "FPGA1", "fw-file", "FPGA1"}) {
    command_line.ParseArgument(word, word[0] == 'f', false);
  }
  command_line.ParseArgument(file.c_str(), false, true);
  application.SetCommandLine(&command_line);
  testing::internal::CaptureStdout();
  application.Controller().SetCommandLine(&command_line);
  application.Controller().CreateTempDirectory();
  application.Controller().RequestRescan();
  application.Controller().ScanIfRequested();
  application.Controller().ReportIssue(c.issue, 3, c.serial, "", "");
  application.PrepareForcedFirmware(10);
  const bool result = application.RunFirmwareUpdate(true, 0);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(!c.refused, result) << output;
  EXPECT_TRUE(Contains(output, c.text)) << output;
  EXPECT_FALSE(Contains(output, "Emergency update phase1")) << output;
  if (c.refused) {
    ExpectNothingChanged(before);
  } else {
    EXPECT_EQ(fwtest::AsText(plain),
              kvfwtest::PartitionBytes(Flash(), kvfwtest::kFpga1, kImageSize));
  }
}

INSTANTIATE_TEST_SUITE_P(Issues, FwUpdateIssue, ::testing::ValuesIn(kIssueCases),
                         [](const ::testing::TestParamInfo<IssueCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FwUpdateSimulated, FlashFileWriteKeyComesFromTheUpdateLibrarySettings) {
  // A key the camera does not accept for firmware writes: the write is
  // refused, so the key handed to the camera is the setting's.
  FwUpdateSettings settings = FwSettings();
  settings.flash_keys.write_key ^= 0x5A5A5A5Au;
  const Bytes plain = fwtest::Pattern(kImageSize, 59);
  const std::string file = GoodFile(plain);
  const std::string before = Flash();
  // Both runs skip the scan's bandwidth measurement (seconds of streaming
  // that write nothing to the flash).
  const std::vector<std::string> words = {"-offline", "-disable_bw", "-fw-prog-force", "FPGA1",
                                          "-fw-file", "FPGA1", file};
  std::string output;
  {
    ScopedFwUpdateSettings wrong_key(settings);
    EXPECT_EQ(2, RunJob(words, &output));
  }
  EXPECT_TRUE(Contains(output, "Firmware programming failed.")) << output;
  EXPECT_EQ(kvfwtest::PartitionBytes(before, kvfwtest::kFpga1, kImageSize),
            kvfwtest::PartitionBytes(Flash(), kvfwtest::kFpga1, kImageSize));
  // With the setting's own key the same run programs the item.
  ASSERT_EQ(0, RunJob(words, &output)) << output;
  EXPECT_EQ(fwtest::AsText(plain), kvfwtest::PartitionBytes(Flash(), kvfwtest::kFpga1, kImageSize));
}

TEST_F(FwUpdateSimulated, Usb3OperationSelectsTheItemsOwnDeviceOrRefuses) {
  // An item that names its device is looked for by exactly that path, a
  // placeholder takes the only supported device on the bus and is refused
  // when there is none or several; none falls back to whatever sits first
  // on the bus.
  const std::string file = GoodFile(fwtest::Pattern(0x100, 3));
  struct Outcome {
    bool done = false;
    std::string thrown;
  };
  // A "usb3" FPGA1 update of an item in the state with the device path.
  auto update = [&file](uint32_t state, const std::string& device_path) {
    CkvADMDlg application;
    KVADM_CommandLine command_line;
    application.SetCommandLine(&command_line);
    kvCam* item = application.GetSelectedCamera();
    item->SetParamValue("serial number", "ZK0001");
    item->SetParamValue("camera family", "ZK");
    item->SetParamValue("devicePath", device_path.c_str());
    item->SetState(state);
    Outcome outcome;
    testing::internal::CaptureStdout();
    try {
      outcome.done =
          application.RunUsb30Operation(FirmwareOperation::kUpdate, 10, file, "FPGA1", 0);
    } catch (const std::exception& error) {
      outcome.thrown = error.what();
    }
    testing::internal::GetCapturedStdout();
    return outcome;
  };
  const char* kNone = "No supported USB3 camera or boot loader was found on the bus";

  {
    SCOPED_TRACE("no device on the bus");
    struct Case {
      uint32_t state;
      const char* device_path;
      const char* expected;
    };
    const Case cases[] = {
        {kvCam::kStateDiagnosedOk, "/dev/bus/usb/002/077", "Camera not found"},
        {kvCam::kStateBootLoader, "", kNone},
        {kvCam::kStateFlashRepair, "", kNone},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      const Outcome outcome = update(c.state, c.device_path);
      EXPECT_FALSE(outcome.done);
      EXPECT_EQ(0u, outcome.thrown.find("Error on updating firmware FPGA1 : ")) << outcome.thrown;
      EXPECT_TRUE(Contains(outcome.thrown, c.expected)) << outcome.thrown;
    }
  }

  {
    SCOPED_TRACE("two cameras on the bus");
    kvfwtest::Usb3CameraBus usb;
    kvfwtest::Camera* first = usb.Add("HJKMP0731F2D", 4);
    kvfwtest::Camera* second = usb.Add("HJKMP0731F2C", 6);
    const std::string several =
        "2 supported USB3 devices are on the bus and the camera to update cannot be told apart: "
        "connect only the camera to update";
    struct Case {
      const char* what;
      uint32_t state;
      std::string device_path;
      bool second_programmed;
      std::string thrown;
    };
    const Case cases[] = {
        // The item's own device is the second in bus order.
        {"item naming the second camera", kvCam::kStateDiagnosedOk,
         kvfwtest::Usb3CameraBus::InstancePath(second), true, ""},
        // A path that is only a prefix of a device's path names none.
        {"item naming a path prefix", kvCam::kStateDiagnosedOk,
         kvfwtest::Usb3CameraBus::InstancePath(second).substr(0, 18), false,
         "Camera not found"},
        {"boot-loader placeholder", kvCam::kStateBootLoader, "", false, several},
        {"flash-repair placeholder", kvCam::kStateFlashRepair, "", false, several},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int first_changes = first->flash_changes();
      const int second_changes = second->flash_changes();
      const Outcome outcome = update(c.state, c.device_path);
      EXPECT_EQ(c.thrown.empty(), outcome.done) << outcome.thrown;
      if (!c.thrown.empty()) {
        EXPECT_EQ(0u, outcome.thrown.find("Error on updating firmware FPGA1 : ")) << outcome.thrown;
        EXPECT_TRUE(Contains(outcome.thrown, c.thrown)) << outcome.thrown;
      }
      EXPECT_EQ(first_changes, first->flash_changes()) << "the first camera was programmed";
      EXPECT_EQ(c.second_programmed, second->flash_changes() > second_changes);
    }
    EXPECT_EQ(0, usb.bus().counts().live_handles);

    // With the other camera gone, a placeholder takes the one left.
    usb.Unplug(first);
    const int before = second->flash_changes();
    const Outcome outcome = update(kvCam::kStateFlashRepair, "");
    EXPECT_TRUE(outcome.done) << outcome.thrown;
    EXPECT_GT(second->flash_changes(), before);
    EXPECT_EQ(0, usb.bus().counts().live_handles);
  }
}

// A "usb3" operation the USB 3.0 updater cannot carry out (an upgrade, or a
// kind no operation has) fails and names the item; it never answers true
// with the camera untouched.
TEST_F(FwUpdateSimulated, Usb3OperationOfAKindWithoutAStepFails) {
  const std::string file = GoodFile(fwtest::Pattern(0x100, 5));
  kvfwtest::Usb3CameraBus usb;
  kvfwtest::Camera* camera = usb.Add("HJKMP0731F2D", 4);
  struct Case {
    int32_t kind;
    const char* expected;
  };
  const Case cases[] = {
      {FirmwareOperation::kUpgrade, "FW_Updater_USB30::UpgradeFirmware ERROR: Operation is not supported"},
      {3, "ZK_FW_Operation ERROR: Unknown operation selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CkvADMDlg application;
    KVADM_CommandLine command_line;
    application.SetCommandLine(&command_line);
    kvCam* item = application.GetSelectedCamera();
    item->SetParamValue("serial number", "ZK0001");
    item->SetParamValue("camera family", "ZK");
    item->SetParamValue("devicePath", kvfwtest::Usb3CameraBus::InstancePath(camera).c_str());
    item->SetState(kvCam::kStateDiagnosedOk);
    const int before = camera->flash_changes();
    bool done = false;
    std::string thrown;
    testing::internal::CaptureStdout();
    try {
      done = application.RunUsb30Operation(c.kind, 10, file, "FPGA1", 0);
    } catch (const std::exception& error) {
      thrown = error.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(done);
    EXPECT_EQ(0u, thrown.find("Error on updating firmware FPGA1 : ")) << thrown;
    EXPECT_TRUE(Contains(thrown, c.expected)) << thrown;
    EXPECT_EQ(before, camera->flash_changes());
  }
  EXPECT_EQ(0, usb.bus().counts().live_handles);
}

}  // namespace

}  // namespace fwupdate_simulated_test
