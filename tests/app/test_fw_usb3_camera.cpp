// The controller's work through the USB 3.0 updater on the kit's legacy USB
// 3.0 cameras: the USB supply-path measurement of ZE-family cameras and its
// diagnosis, the camera reset of the update driver, and the placeholder of a
// camera whose flash file system the camera API cannot use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_updater_usb30.h"
#include "app/camera_api.h"
#include "app/controller.h"
#include "app/firmware_updater_factory.h"
#include "tests/app/app_test_support.h"
#include "tests/app/camera_read_test_support.h"
#include "tests/app/fw_library_test_support.h"
#include "tests/app/update_server_support.h"

namespace {

using kvfwtest::Camera;
using kvfwtest::Usb3CameraBus;
using kvreadtest::CameraScript;
using kvreadtest::Issues;
using kvreadtest::IssueSeen;

// The fake camera, the camera script, the controller's item and the scanned USB node all carry
// this serial. The tests put a neighbour ending in 2D on the bus to show that the whole string is
// compared.
constexpr char kSerial[] = "HJKMP0731F2C";

// Raw power words of the camera's microcontroller: a voltage word counts
// 7.2 V / 4096, a current word 2.556 A / 4096.
struct Readings {
  // Both words are plain counts: 2844 * 7.2 / 4096 gives 4.999 V and 400 * 2.556 / 4096 gives
  // 0.250 A, the texts expected further down.
  uint16_t volts;
  uint16_t amps;
};

// Runs the measurement against two fakes at once: the USB bus, which delivers the power words, and
// a scripted camera API, which starts and stops the acquisition. A test calls Answer, then
// Measure, then Diagnose, because the diagnosis works on the readings the measurement stored in
// the item.
class UsbPathMeasurement : public ::testing::Test {
 protected:
  // The item is made to look like a camera that has already been read. devicePath leads the
  // updater to the camera on the bus, while deviceLocPath is the name under which the camera API
  // opens it, so both are needed for a full measurement.
  UsbPathMeasurement() : settings_(kvapptest::PrivateSettings(dir_)) {
    camera_ = usb_.Add(kSerial, 5);
    script_.devices[0].serial = kSerial;
    script_.texts["device_sn"] = kSerial;
    item_ = controller_.GetCameraByID(0);
    item_->SetParamValue("serial number", kSerial);
    item_->SetParamValue("camera family", "ZE");
    item_->SetParamValue("devicePath", Usb3CameraBus::InstancePath(camera_).c_str());
    item_->SetParamValue("deviceLocPath", "usb@2:1");
    item_->SetState(kvCam::kStateRead);
  }

  // The camera answers `idle` until acquisition starts and `load` after.
  void Answer(Readings idle, Readings load) {
    // The load words reach the camera only when StartAcquisition runs, so a reading taken too
    // early would show the idle values. The lambda copies load because it runs after Answer has
    // returned.
    Usb3CameraBus::SetPowerWords(camera_, idle.volts, idle.amps);
    on_start_ = [this, load] { Usb3CameraBus::SetPowerWords(camera_, load.volts, load.amps); };
  }

  void Measure() {
    CameraApi api = script_.Api();
    api.StartAcquisition = [this](KVHANDLE) {
      ++starts_;
      // The hook runs whatever start_code_ says. With a failing start the camera already answers
      // the load words, so load values of 0 prove that the controller did not read them.
      if (on_start_) on_start_();
      return start_code_;
    };
    api.StopAcquisition = [this](KVHANDLE) {
      ++stops_;
      return KV_OK;
    };
    ScopedCameraApi scoped(api);
    // A successful measurement prints nothing and a failed one prints its error, so the text is
    // kept in output_. GoogleTest allows one stdout capture at a time, so each capture has to be
    // ended before the next begins.
    testing::internal::CaptureStdout();
    controller_.MeasureUsbPath(item_);
    output_ = testing::internal::GetCapturedStdout();
  }

  // Copies the item's four floats so they can be compared by value. Index 0 is the idle voltage, 1
  // the idle current, and 2 and 3 are the readings under load.
  std::vector<float> Stored() const {
    const float* values = item_->GetUsbPathMeasurements();
    return std::vector<float>(values, values + 4);
  }

  // The USB diagnosis of the measured item on a host whose hub holds it.
  void Diagnose() {
    kvapptest::HostShape shape;
    shape.under_hub = kvapptest::UsbDeviceNode("KAVRI [3A5C]", "ZE camera [3A5C:3001]", 2, 3, 1,
                                               kSerial);
    const std::string file = dir_.Path("hw_arch.xml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Load reads it.
    std::ofstream(file) << kvapptest::HostXml(shape);
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(controller_.HardwareScan().Load(file));
    // Bus 2 and device 3 match the numbers given to the node above. The value is set here, not in
    // the constructor, so that it is present again after a test has cleared the item's parameters.
    item_->SetParamValue("instanceId", "/dev/bus/usb/002/003");
    testing::internal::CaptureStdout();
    controller_.diagnose_USB_camera(item_);
    testing::internal::GetCapturedStdout();
  }

  // Keeps the controller's order, so tests compare the sequence as well as the set. Issues outside
  // 2309 to 2312 are dropped, since the diagnosis of the host may add others.
  std::vector<uint32_t> PowerIssues() const {
    std::vector<uint32_t> ids;
    for (const IssueSeen& issue : Issues(controller_)) {
      if (issue.id >= 2309 && issue.id <= 2312) ids.push_back(issue.id);
    }
    return ids;
  }

  // Members are built in this order and destroyed in reverse: settings_ is made from dir_, and the
  // controller goes away before the bus, the settings and the directory it works with.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  Usb3CameraBus usb_;
  Camera* camera_ = nullptr;
  CameraScript script_;
  kvCam_Controller controller_;
  kvCam* item_ = nullptr;
  // May be empty; Measure checks before calling it.
  std::function<void()> on_start_;
  int32_t start_code_ = KV_OK;
  int starts_ = 0;
  int stops_ = 0;
  std::string output_;
};

TEST_F(UsbPathMeasurement, IdleAndLoadReadingsAreStoredAndDiagnosed) {
  struct Case {
    const char* what;
    Readings idle;
    Readings load;
    const char* texts[5];  // standby and acquisition volt., the currents, R(usb) path
    std::vector<uint32_t> issues;
  };
  // In the second row the voltage falls from 4.500 to 4.199 V while the current rises from 0.250
  // to 0.749 A, and 0.3006 V / 0.4992 A gives 0.602 Ohm. The third row stays at 0.563 Ohm and
  // starts from 4.641 V, so only its load voltage of 4.359 V is reported.
  const Case cases[] = {
      {"good path", {2844, 400}, {2816, 1200},
       {"4.999 V", "4.950 V", "0.250 A", "0.749 A", "0.099 Ohm"}, {}},
      {"weak supply and long cable", {2560, 400}, {2389, 1200},
       {"4.500 V", "4.199 V", "0.250 A", "0.749 A", "0.602 Ohm"}, {2310, 2311, 2309}},
      {"weak supply under load", {2640, 400}, {2480, 1200},
       {"4.641 V", "4.359 V", "0.250 A", "0.749 A", "0.563 Ohm"}, {2311}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One item and one controller serve all rows, so issues and parameters of the row before must
    // go first. The identifying parameters are then set again, or the next measurement could not
    // find the camera.
    controller_.ClearIssues();
    item_->ClearParams();
    item_->SetParamValue("serial number", kSerial);
    item_->SetParamValue("camera family", "ZE");
    item_->SetParamValue("devicePath", Usb3CameraBus::InstancePath(camera_).c_str());
    item_->SetParamValue("deviceLocPath", "usb@2:1");
    script_.opened.clear();
    script_.closes = 0;
    starts_ = stops_ = 0;
    // Also puts the idle words back, as the previous row left the camera answering its load words.
    Answer(c.idle, c.load);
    Measure();
    EXPECT_EQ("", output_);
    EXPECT_EQ(std::vector<std::string>{"usb@2:1"}, script_.opened);
    EXPECT_EQ(1, starts_);
    EXPECT_EQ(1, stops_);
    EXPECT_EQ(1, script_.closes);
    EXPECT_EQ(0, usb_.bus().counts().live_handles);

    Diagnose();
    const char* names[] = {"standby volt.", "acquisition volt.", "standby current",
                           "acquisition current", "R(usb) path"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.texts[i], item_->GetParamText(names[i])) << names[i];
    // The order counts: the two voltage issues come before the one for the path resistance.
    EXPECT_EQ(c.issues, PowerIssues());
    const std::vector<uint32_t>& issues = c.issues;
    auto has = [&](uint32_t id) {
      return std::find(issues.begin(), issues.end(), id) != issues.end();
    };
    // The verified mark is the inverse of the issue: a value is marked exactly when its own issue
    // was not raised.
    EXPECT_EQ(!has(2310), item_->IsParamVerified("standby volt."));
    EXPECT_EQ(!has(2311), item_->IsParamVerified("acquisition volt."));
    EXPECT_EQ(!has(2309), item_->IsParamVerified("R(usb) path"));
  }
}

TEST_F(UsbPathMeasurement, WithoutAcquisitionOnlyTheIdleReadingsAreStored) {
  // The camera API cannot open the camera, or the acquisition does not
  // start: the load values stay 0 and the diagnosis finds readings missing.
  for (const bool open_fails : {true, false}) {
    SCOPED_TRACE(open_fails ? "open fails" : "start fails");
    // One of the two codes fails in each round, so each failure is seen alone.
    script_.open_code = open_fails ? 3 : KV_OK;
    start_code_ = open_fails ? KV_OK : 3;
    script_.closes = 0;
    starts_ = stops_ = 0;
    controller_.ClearIssues();
    Answer({2844, 400}, {2816, 1200});
    Measure();
    const std::vector<float> stored = Stored();
    // 2844 counts are 4.9992 V and 400 counts 0.2496 A, just above these bounds.
    EXPECT_GT(stored[0], 4.99f);
    EXPECT_GT(stored[1], 0.24f);
    EXPECT_EQ(0.0f, stored[2]);
    EXPECT_EQ(0.0f, stored[3]);
    // A camera that was not opened is neither started nor closed. One that opened but did not
    // start is closed without a stop, since there is no acquisition to end.
    EXPECT_EQ(open_fails ? 0 : 1, script_.closes);
    EXPECT_EQ(open_fails ? 0 : 1, starts_);
    EXPECT_EQ(0, stops_);
    Diagnose();
    // Missing readings replace the other power issues: no voltage or resistance is judged from the
    // zeros.
    EXPECT_EQ(std::vector<uint32_t>{2312}, PowerIssues());
  }
}

TEST_F(UsbPathMeasurement, AFailingMeasurementStoresNotMeasured) {
  struct Case {
    const char* what;
    bool camera_on_bus;
    bool gone_under_load;
    const char* printed;
  };
  // The unplugging row has to stay last, because the rounds share camera_ and it is off the bus
  // afterwards.
  const Case cases[] = {
      {"no such camera on the bus", false, false,
       "kvCam_Controller Error while measurement SelectCameraByPath - Camera not found\n"},
      {"camera gone under load", true, true, "kvCam_Controller Error while measurement "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.camera_on_bus) {
      item_->SetParamValue("devicePath", "/dev/bus/usb/007/099");
    } else {
      item_->SetParamValue("devicePath", Usb3CameraBus::InstancePath(camera_).c_str());
    }
    item_->SetUsbPathMeasurements(0, 0, 0, 0);
    script_.opened.clear();
    script_.closes = 0;
    starts_ = stops_ = 0;
    Usb3CameraBus::SetPowerWords(camera_, 2844, 400);
    // Holding c by reference is fine here, as it names an element of cases, which lives until the
    // test ends.
    on_start_ = [this, &c] {
      if (c.gone_under_load) usb_.Unplug(camera_);
    };
    Measure();
    // Searches for a part of the output, so the second row can give just the common prefix and
    // leave the updater's own message open.
    EXPECT_NE(std::string::npos, output_.find(c.printed)) << output_;
    EXPECT_EQ("(not_measured)", item_->GetParamText("R(usb) path"));
    // Unlike an acquisition that does not start, a failure on the bus keeps nothing, not even the
    // idle readings taken before the camera vanished.
    EXPECT_EQ(std::vector<float>(4, 0.0f), Stored());
    // A camera opened for the load readings is stopped and closed however
    // the measurement ends.
    EXPECT_EQ(starts_, stops_);
    EXPECT_EQ(static_cast<int>(script_.opened.size()), script_.closes);
    EXPECT_EQ(c.gone_under_load ? 1 : 0, starts_);
    EXPECT_EQ(0, usb_.bus().counts().live_handles);
    if (c.gone_under_load) break;
  }
}

TEST_F(UsbPathMeasurement, OnlyZeFamilyCamerasAreMeasured) {
  // The camera has valid words to give, so the zeros below come from the family check and not from
  // a silent camera.
  Usb3CameraBus::SetPowerWords(camera_, 2844, 400);
  for (const char* family : {"ZA", "ZN", "ZK", "Ca"}) {
    SCOPED_TRACE(family);
    item_->SetParamValue("camera family", family);
    Measure();
    EXPECT_TRUE(script_.opened.empty());
    EXPECT_TRUE(camera_->mcu_commands().empty());
    EXPECT_EQ(std::vector<float>(4, 0.0f), Stored());
    // A skipped family gets no parameter at all, which differs from the "(not_measured)" text of a
    // failed measurement.
    EXPECT_EQ(nullptr, item_->FindParam("R(usb) path"));
  }
}

// ---------------------------------------------------------------------------
// Firmware versions of a "usb3" series read by the program's USB 3.0 updater.

TEST(UsbVersionRead, StepsOfAUsb3SerieReadTheCameraThroughTheUsbUpdater) {
  kvtest::TempDir dir;
  AppSettings settings = kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir));
  // Nothing listens on this port, so the read cannot depend on an update server.
  settings.update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
  ScopedAppSettings scoped_settings(settings);
  // The settings must be in force by now, since Settings() supplies both paths, and the directory
  // must exist before the stream can create the definitions file.
  std::filesystem::create_directories(Settings().working_dir);
  std::ofstream(Settings().fw_definitions_file) << R"(<?xml version="1.0"?>
<firmware_update_settings>
 <serie>
  <name>ZE</name>
  <updater_type>usb3</updater_type>
  <programming_steps>
   <step><updater_par>1</updater_par><kvadm_par>firmware CPU</kvadm_par>
         <assoc_fw_type>CPU</assoc_fw_type></step>
   <step><updater_par>10</updater_par><kvadm_par>firmware FPGA</kvadm_par>
         <updater_cam_type>0</updater_cam_type></step>
   <step><updater_par>30</updater_par><kvadm_par>flash map</kvadm_par></step>
  </programming_steps>
 </serie>
</firmware_update_settings>
)";
  Usb3CameraBus usb;
  usb.Add("HJKMP0731F2D", 4);
  Camera* camera = usb.Add(kSerial, 6);
  // The high byte is the major and the low byte the minor number: 0x0305 is read back as "03.05".
  camera->SetFpga(1, 0x0305);
  CameraScript script;
  const std::string path = Usb3CameraBus::InstancePath(camera);
  script.devices[0] = {kSerial, "usb@7:6", path, "ZE-TEST-1"};

  kvCam_Controller controller;
  kvCam* item = controller.GetCameraByID(0);
  item->SetParamValue("serial number", kSerial);
  item->SetParamValue("deviceLocPath", "usb@7:6");
  item->SetState(kvCam::kStateRead);
  // The server offers a CPU version: the USB 3.0 updater takes it without
  // turning the version read into "N/A".
  item->SetParamValue("CPU_avail", "02.08");
  ScopedCameraApi api(script.Api());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(controller.OpenAndReadCamera(item));
  const std::string output = testing::internal::GetCapturedStdout();

  // The camera's firmware 2.7 and FPGA register 1, each marked verified
  // (the USB 3.0 updater always finds an update possible and no data
  // upgrade needed).
  EXPECT_EQ("02.07", item->GetParamText("firmware CPU")) << output;
  EXPECT_TRUE(item->IsParamVerified("firmware CPU"));
  EXPECT_EQ("03.05", item->GetParamText("firmware FPGA"));
  EXPECT_TRUE(item->IsParamVerified("firmware FPGA"));
  // A type without a version: the updater's text, "N/A" and issue 3016.
  EXPECT_NE(std::string::npos, output.find("GetCurrentFirmwareVersion: Unsupported firmware type"))
      << output;
  EXPECT_EQ("N/A", item->GetParamText("flash map"));
  std::vector<std::string> issues;
  for (const IssueSeen& issue : Issues(controller)) {
    if (issue.id == 3016) issues.push_back(issue.parameter);
  }
  EXPECT_EQ(std::vector<std::string>{"flash map"}, issues);
  // The updater used for the version read is not kept by the controller afterwards.
  EXPECT_EQ(nullptr, controller.GetUpdater());
  EXPECT_EQ(0, usb.bus().counts().live_handles);
}

// ---------------------------------------------------------------------------
// Camera reset.

// A USB 3.0 updater that records how the controller set it up.
struct ResetSeen {
  // The record lives in the test, outside the updater, so it can still be checked once the
  // controller has destroyed the updater.
  int made = 0;
  // No family maps to -1, so a type that was never set shows up as a mismatch.
  int32_t camera_type = -1;
  std::string serial;
  int resets = 0;
  const char* throws = nullptr;
};

class RecordingUsb30Updater : public FW_Updater_USB30 {
 public:
  explicit RecordingUsb30Updater(ResetSeen* seen) : seen_(seen) {}
  void SelectCameraBySN(const char* serial_number) override {
    seen_->serial = serial_number;
    // Taken at the moment of selection, which proves that the controller sets the camera type
    // before it selects the camera.
    seen_->camera_type = camera_type_;
  }
  void ResetCamera() override {
    // Counted before the throw, so a failing reset is recorded too.
    ++seen_->resets;
    if (seen_->throws != nullptr) throw FW_Exception(seen_->throws);
  }

 private:
  // Not owned; it must outlive the updater.
  ResetSeen* seen_;
};

class CameraReset : public ::testing::Test {
 protected:
  CameraReset() {
    item_ = controller_.GetCameraByID(3);
    item_->SetParamValue("serial number", kSerial);
    item_->SetState(kvCam::kStateDiagnosedOk);
  }

  bool Reset() {
    testing::internal::CaptureStdout();
    const bool result = controller_.ResetCamera(item_);
    output_ = testing::internal::GetCapturedStdout();
    return result;
  }

  kvCam_Controller controller_;
  kvCam* item_ = nullptr;
  std::string output_;
};

TEST_F(CameraReset, CameraTypeFollowsTheFamily) {
  struct Case {
    const char* family;
    int32_t camera_type;
  };
  // The match is exact and case-sensitive: "za" and an empty family fall back to 0, the same type
  // as "ZE" and "ZK".
  const Case cases[] = {{"ZA", 2}, {"ZN", 1}, {"ZE", 0}, {"ZK", 0}, {"za", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    ResetSeen seen;
    ScopedFirmwareUpdaterFactory factory([&seen](const std::string& type) {
      ++seen.made;
      EXPECT_EQ("usb3", type);
      return std::unique_ptr<FW_Updater>(std::make_unique<RecordingUsb30Updater>(&seen));
    });
    item_->SetParamValue("camera family", c.family);
    // A new clock for each row, so the 1000 ms checked below belong to one reset and cost no real
    // time.
    fakehw::VirtualClock clock;
    EXPECT_TRUE(Reset());
    EXPECT_EQ(1, seen.made);
    EXPECT_EQ(c.camera_type, seen.camera_type);
    EXPECT_EQ(kSerial, seen.serial);
    EXPECT_EQ(1, seen.resets);
    EXPECT_EQ(1000u, clock.slept_ms());
  }
}

TEST_F(CameraReset, TheCameraWithTheSerialNumberIsReset) {
  // No factory is installed here, so the controller works with the program's own USB 3.0 updater
  // on the simulated bus.
  Usb3CameraBus usb;
  usb.Add("HJKMP0731F2D", 4);
  Camera* camera = usb.Add(kSerial, 6);
  item_->SetParamValue("camera family", "ZE");
  EXPECT_TRUE(Reset());
  EXPECT_EQ(1, camera->reset_requests());
  // A lower bound, as sleeps inside the updater may add to the controller's 1000 ms.
  EXPECT_GE(usb.clock().slept_ms(), 1000u);
  EXPECT_EQ(0, usb.bus().counts().live_handles);
}

TEST_F(CameraReset, FailuresAreReportedAsFalse) {
  {
    // No camera with the serial number on the bus.
    Usb3CameraBus usb;
    Camera* other = usb.Add("HJKMP0731F2D", 4);
    EXPECT_FALSE(Reset());
    // The comparison starts at the error text, so output printed before it does not matter.
    EXPECT_EQ("Error during camera reset: SelectCameraBySN - Camera not found\n",
              output_.substr(output_.find("Error during")));
    EXPECT_EQ(0, other->reset_requests());
  }
  {
    ResetSeen seen;
    seen.throws = "Can not open USB3 device using kavri driver";
    ScopedFirmwareUpdaterFactory factory([&seen](const std::string&) {
      return std::unique_ptr<FW_Updater>(std::make_unique<RecordingUsb30Updater>(&seen));
    });
    EXPECT_FALSE(Reset());
    EXPECT_EQ("Error during camera reset: Can not open USB3 device using kavri driver\n",
              output_);
    // A null item is refused with false instead of being dereferenced.
    EXPECT_FALSE(controller_.ResetCamera(nullptr));
  }
}

// ---------------------------------------------------------------------------
// A camera whose flash file system is damaged: seen by lshw, not by the
// camera API.

class DamagedFlash : public ::testing::Test {
 protected:
  // The controller starts without any camera item, so each item in use after Diagnose is a
  // placeholder the diagnosis made.
  DamagedFlash() : settings_(kvapptest::PrivateSettings(dir_)) {}

  // The diagnosis without any camera item, on a host with these USB nodes.
  void Diagnose(const std::string& under_hub) {
    kvapptest::HostShape shape;
    shape.under_hub = under_hub;
    const std::string file = dir_.Path("hw_arch.xml");
    std::ofstream(file) << kvapptest::HostXml(shape);
    ASSERT_TRUE(controller_.HardwareScan().Load(file));
    testing::internal::CaptureStdout();
    controller_.CheckPackageAndDrivers();
    output_ = testing::internal::GetCapturedStdout();
  }

  static std::string MakersNode() {
    return kvapptest::UsbDeviceNode("KAVRI [3A5C]", "Camera [3A5C:3001]", 2, 3, 1, kSerial);
  }

  // Lists the states in index order, which lets a test check both how many placeholders exist and
  // which slot each one took.
  std::vector<uint32_t> Placeholders() {
    std::vector<uint32_t> states;
    for (int i = 0; i < controller_.GetMaxCameras(); ++i) {
      kvCam* item = controller_.GetCameraByID(i);
      if (item->IsUsed()) states.push_back(item->GetState());
    }
    return states;
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvCam_Controller controller_;
  std::string output_;
};

TEST_F(DamagedFlash, ACameraThatAnswersItsCpuVersionGetsThePlaceholder) {
  Usb3CameraBus usb;
  Camera* camera = usb.Add(kSerial, 9);
  Diagnose(MakersNode());
  ASSERT_EQ(std::vector<uint32_t>{kvCam::kStateFlashRepair}, Placeholders());
  kvCam* item = controller_.GetCameraByID(0);
  EXPECT_EQ("KAVRI Camera", item->GetParamText("model name"));
  // The placeholder shows "-" although both the scan and the fake camera carry kSerial.
  EXPECT_EQ("-", item->GetParamText("serial number"));
  EXPECT_EQ("(invalid)", item->GetParamText("firmware CPU"));
  EXPECT_EQ("0", item->GetParamText("order_id"));
  const std::vector<IssueSeen> issues = Issues(controller_);
  ASSERT_EQ(2u, issues.size());
  EXPECT_EQ(2002u, issues[0].id);
  EXPECT_EQ(3015u, issues[1].id);
  EXPECT_EQ("-", issues[1].serial);
  EXPECT_EQ("firmware CPU", issues[1].parameter);
  EXPECT_FALSE(issues[1].internal);
  EXPECT_EQ(3u, controller_.GetIssue(1).level);
  // The CPU1 version was asked of the camera, which is closed again.
  bool asked = false;
  // Looks for request 0xC0 anywhere among the commands, so other traffic before or after it does
  // not matter.
  for (const Camera::Command& command : camera->commands()) asked |= command.request == 0xC0;
  EXPECT_TRUE(asked);
  EXPECT_EQ(0, usb.bus().counts().live_handles);
}

TEST_F(DamagedFlash, NoPlaceholderWithoutACameraTheUpdaterReaches) {
  struct Case {
    const char* what;
    bool makers_node;
    bool camera_on_bus;
  };
  // Each row removes one of the two conditions, a maker's node in the scan and a camera on the
  // bus, to show that both are needed.
  const Case cases[] = {
      {"updater throws: nothing on the bus", true, false},
      {"no maker's device in the scan", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller_.ClearIssues();
    Usb3CameraBus usb;
    Camera* camera = c.camera_on_bus ? usb.Add(kSerial, 9) : nullptr;
    Diagnose(c.makers_node ? MakersNode() : std::string());
    EXPECT_TRUE(Placeholders().empty());
    // The sum is 1: issue 2002 alone, without the 3015 that goes with a placeholder.
    EXPECT_EQ(std::vector<IssueSeen>{}.size() + 1, Issues(controller_).size());
    EXPECT_EQ(2002u, Issues(controller_)[0].id);
    if (camera != nullptr) {
      // Without a maker's node in the scan the camera is not even asked for its version.
      EXPECT_TRUE(camera->commands().empty());
    }
  }
}

TEST_F(DamagedFlash, BootLoaderAndDamagedCameraEachGetAPlaceholder) {
  Usb3CameraBus usb;
  usb.Add(kSerial, 9);
  Diagnose(MakersNode() + kvapptest::UsbDeviceNode("Cypress [4B4]", "FX3 [4B4:F3]", 2, 4, 2, ""));
  // The boot loader takes slot 0 although its node follows the camera's in the scan, and the
  // issues keep the same order, 3007 before 3015.
  EXPECT_EQ((std::vector<uint32_t>{kvCam::kStateBootLoader, kvCam::kStateFlashRepair}),
            Placeholders());
  EXPECT_EQ("KAVRI Bootloader", controller_.GetCameraByID(0)->GetParamText("model name"));
  EXPECT_EQ("KAVRI Camera", controller_.GetCameraByID(1)->GetParamText("model name"));
  std::vector<uint32_t> ids;
  for (const IssueSeen& issue : Issues(controller_)) ids.push_back(issue.id);
  EXPECT_EQ((std::vector<uint32_t>{2002, 3007, 3015}), ids);
}

}  // namespace
