// Connection checks of USB and PCIe cameras over recorded host descriptions:
// USB speed, controller, hubs, neighbours, supply and host settings; PCIe
// bandwidth and link width, speed and version along the path to the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app_settings.h"
#include "app/controller.h"
#include "app/hw_summary.h"
#include "tests/app/app_test_support.h"
#include "tests/app/camera_read_test_support.h"
#include "tests/app/update_server_support.h"

namespace usb_pcie_checks_test {

namespace {

using kvreadtest::Issues;
using kvreadtest::IssueSeen;

// Ends with a slash so that a file name can be appended directly.
const std::string kFixtures = std::string(KV_APP_FIXTURES) + "/";

// Changes the first occurrence only. If the text is not found, the test fails at once, so a case
// cannot quietly run on an unchanged description after the recorded file was edited.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A USB camera on the root hub of a PCIe USB controller, with what the
// cases change.
struct UsbHost {
  // The defaults describe a host without any issue, and a case changes just what it is about. This
  // value reads as "USB 3.0", and 480Mbit/s as "USB 2.0".
  std::string speed = "5000Mbit/s";  // empty: no speed value
  std::string bridge_version = "3.0";  // empty: no pcie_version
  std::string controller_speed = "8 Gb/s";  // empty: no pcie_speed_cur
  // Wraps the controller in a second USB controller, so the way from the camera to the root passes
  // two of them.
  bool controller_behind_controller = false;
  // When false, the camera's part of the tree hangs directly below the controller.
  bool root_hub = true;
  int external_hubs = 0;  // between the root hub and the camera
  bool camera = true;
};

// An empty value leaves out the whole element, because the cases need a value that is missing and
// not one that is present but blank.
std::string Element(const char* name, const std::string& value) {
  return value.empty() ? std::string() : "<" + std::string(name) + ">" + value + "</" + name + ">\n";
}

// Builds the description from the inside out: camera, external hubs, root hub, controller,
// optional outer controller, and finally the bridge, board and computer. Each step wraps the text
// made so far, so the order of the steps is the nesting of the nodes.
std::string UsbHostXml(const UsbHost& host) {
  std::string camera;
  if (host.camera) {
    // Bus 2 and device 3 in this handle correspond to the instance id /dev/bus/usb/002/003 that
    // UsbCamera sets. The two must agree, or the camera counts as missing from the host.
    camera = "<node id=\"usb:0\" claimed=\"true\" class=\"generic\" handle=\"USB:2:3\">\n"
             "<description>Video</description>\n<product>ZK camera [3A5C:4021]</product>\n"
             "<vendor>KAVRI [3A5C]</vendor>\n<businfo>usb@2:1</businfo>\n"
             "<serial>ZK000001</serial>\n<configuration>\n" +
             (host.speed.empty() ? std::string()
                                 : "<setting id=\"speed\" value=\"" + host.speed + "\" />\n") +
             "</configuration>\n</node>\n";
  }
  // Each pass puts one more hub around the camera. Together with the root hub, two passes give
  // three hub levels.
  for (int hub = 0; hub < host.external_hubs; ++hub) {
    camera = "<node id=\"usb\" claimed=\"true\" class=\"bus\">\n<description>USB hub</description>\n"
             "<product>Desk Hub [2109:817]</product>\n<vendor>Hub Maker [2109]</vendor>\n" +
             camera + "</node>\n";
  }
  std::string below_controller =
      host.root_hub ? "<node id=\"usbhost\" claimed=\"true\" class=\"bus\" handle=\"USB:2:1\">\n"
                      "<description>USB hub</description>\n"
                      "<product>xHCI Host Controller [1D6B:3]</product>\n"
                      "<vendor>Linux Foundation [1D6B]</vendor>\n<businfo>usb@2</businfo>\n" +
                          camera + "</node>\n"
                    : camera;
  // The link speed belongs to the controller node, while the PCIe version is written on the bridge
  // above it, so the cases can remove or change one without the other.
  std::string controller = "<node id=\"usb\" claimed=\"true\" class=\"bus\">\n"
                           "<description>USB controller</description>\n"
                           "<product>xHCI Controller [1912:15]</product>\n"
                           "<vendor>Renesas Technology Corp. [1912]</vendor>\n"
                           "<businfo>pci@0000:02:00.0</businfo>\n" +
                           Element("pcie_speed_cur", host.controller_speed) + below_controller +
                           "</node>\n";
  if (host.controller_behind_controller) {
    controller = "<node id=\"usb2\" claimed=\"true\" class=\"bus\">\n"
                 "<description>USB controller</description>\n"
                 "<product>Old Controller [1033:194]</product>\n<vendor>Old Chips [1033]</vendor>\n"
                 "<businfo>pci@0000:03:00.0</businfo>\n" +
                 controller + "</node>\n";
  }
  return "<?xml version=\"1.0\" standalone=\"yes\" ?>\n"
         "<node id=\"computer\" claimed=\"true\" class=\"system\">\n"
         "<description>Computer</description>\n<product>Test Workstation 9000</product>\n"
         "<node id=\"core\" claimed=\"true\" class=\"bus\">\n<description>Motherboard</description>\n"
         "<node id=\"pci:1\" claimed=\"true\" class=\"bridge\">\n<description>PCI bridge</description>\n"
         "<product>Root Port [8086:1901]</product>\n<vendor>Intel Corporation [8086]</vendor>\n"
         "<businfo>pci@0000:00:01.0</businfo>\n" +
         Element("pcie_version", host.bridge_version) + controller + "</node>\n</node>\n</node>\n";
}

class ConnectionChecks : public ::testing::Test {
 protected:
  // Starts from a host whose settings raise nothing: a usbfs value of 0 and a recent kernel
  // release. Otherwise 3013 or 3014 would turn up in the expected lists of unrelated USB cases.
  ConnectionChecks() : settings_(kvapptest::PrivateSettings(dir_)) {
    std::filesystem::create_directories(Settings().working_dir);
    Settings().kernel_release = "6.1.0-13-amd64";
    Usbfs("0\n");
  }

  void Usbfs(const std::string& content) {
    // Opening the stream truncates the file, so each call replaces the old content. The temporary
    // stream is closed at the end of the statement, so the value is on disk before a check reads
    // it.
    std::ofstream(Settings().usbfs_memory_file) << content;
  }

  // Scans the recorded host into the controller's hardware description.
  void Scan(kvCam_Controller& controller, const std::string& lshw) {
    ScopedShellRunner runner(kvapptest::LshwRunner(lshw));
    testing::internal::CaptureStdout();
    const bool loaded = controller.ScanHardware();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
  }

  // Fills a free camera slot with the values the connection checks start from, so that no real
  // camera is needed. The location and instance id have to fit the scanned description unless a
  // test wants the camera to be missing.
  static kvCam* Camera(kvCam_Controller& controller, const char* serial, const char* model,
                       const char* location, const char* instance) {
    kvCam* item = controller.GetFreeCamera();
    item->SetParamValue("serial number", serial);
    item->SetParamValue("model name", model);
    // The family is the first two characters of the model: "ZK-TEST-1" gives "ZK", and "ZA5X-TEST"
    // gives "ZA".
    item->SetParamValue("camera family", std::string(model).substr(0, 2).c_str());
    item->SetParamValue("deviceLocPath", location);
    item->SetParamValue("instanceId", instance);
    item->SetState(kvCam::kStateRead);
    return item;
  }

  // Sorted, so expected lists are written in ascending order and do not depend on the order of the
  // checks. Repeated ids are kept, so an issue recorded twice does not go unnoticed.
  static std::vector<uint32_t> Ids(const kvCam_Controller& controller) {
    std::vector<uint32_t> ids;
    for (const IssueSeen& issue : Issues(controller)) ids.push_back(issue.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Gives the first issue with this id, or null. The pointer leads into the caller's vector, so
  // the vector has to be kept in a variable and not passed as a temporary.
  static const IssueSeen* Find(const std::vector<IssueSeen>& issues, uint32_t id) {
    for (const IssueSeen& issue : issues) {
      if (issue.id == id) return &issue;
    }
    return nullptr;
  }

  // Comes before settings_, which is initialised from it and must be destroyed before the folder
  // is.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  std::string output_;
};

// ---------------------------------------------------------------------------
// USB cameras.

class UsbChecks : public ConnectionChecks {
 protected:
  kvCam* UsbCamera(kvCam_Controller& controller, const char* model = "ZK-TEST-1") {
    return Camera(controller, "ZK000001", model, "usb@2:1", "/dev/bus/usb/002/003");
  }

  // Runs the USB checks alone, without the rest of DiagnoseCamera, and keeps what they print so
  // that failure messages and text checks can use it.
  void Diagnose(kvCam_Controller& controller, kvCam* item) {
    testing::internal::CaptureStdout();
    controller.diagnose_USB_camera(item);
    output_ = testing::internal::GetCapturedStdout();
  }
};

TEST_F(UsbChecks, HostShapesGiveTheirIssues) {
  struct Case {
    const char* what;
    UsbHost host;
    std::vector<uint32_t> issues;
    const char* interface;
    const char* bus_gen;
    const char* bus_speed;
  };
  // Starts from the good default host and applies one change, so each case below differs from a
  // good connection in a single point.
  auto host = [](auto change) {
    UsbHost shape;
    change(shape);
    return shape;
  };
  // The limits lie at the edges of these cases: a controller link of exactly 4 Gb/s is still too
  // slow, two hub levels pass and three give 2306. A missing link speed raises nothing, but a
  // missing bridge version does.
  const Case cases[] = {
      {"a good connection", UsbHost(), {}, "USB 3.0", "3.0", "8 Gb/s"},
      {"USB 2.0", host([](UsbHost& h) { h.speed = "480Mbit/s"; }), {}, "USB 2.0", "", ""},
      {"no speed counts as USB 3.0", host([](UsbHost& h) { h.speed = ""; }), {}, "", "3.0",
       "8 Gb/s"},
      {"PCIe 1.0 bridge", host([](UsbHost& h) { h.bridge_version = "1.0"; }), {2102}, "USB 3.0",
       "1.0", "8 Gb/s"},
      {"bridge without version", host([](UsbHost& h) { h.bridge_version = ""; }), {2103},
       "USB 3.0", "", "8 Gb/s"},
      {"slow controller link", host([](UsbHost& h) { h.controller_speed = "2.5 Gb/s"; }), {2104},
       "USB 3.0", "3.0", "2.5 Gb/s"},
      {"controller link of exactly 4", host([](UsbHost& h) { h.controller_speed = "4 Gb/s"; }),
       {2104}, "USB 3.0", "3.0", "4 Gb/s"},
      {"controller without link speed", host([](UsbHost& h) { h.controller_speed = ""; }), {},
       "USB 3.0", "3.0", ""},
      {"controller behind a controller",
       host([](UsbHost& h) { h.controller_behind_controller = true; }), {2305}, "USB 3.0", "3.0",
       "8 Gb/s"},
      {"no hub above", host([](UsbHost& h) { h.root_hub = false; }), {2054}, "USB 3.0", "3.0",
       "8 Gb/s"},
      {"two hub levels", host([](UsbHost& h) { h.external_hubs = 1; }), {}, "USB 3.0", "3.0",
       "8 Gb/s"},
      {"three hub levels", host([](UsbHost& h) { h.external_hubs = 2; }), {2306}, "USB 3.0",
       "3.0", "8 Gb/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new controller for each case, so that issues and cameras of the case before cannot be
    // counted here.
    kvCam_Controller controller;
    Scan(controller, UsbHostXml(c.host));
    kvCam* item = UsbCamera(controller);
    Diagnose(controller, item);
    EXPECT_EQ(c.issues, Ids(controller)) << output_;
    // Without a speed value the interface stays empty, even though the camera then goes through
    // the same PCIe checks as a USB 3.0 one.
    EXPECT_EQ(c.interface, item->GetParamText("interface"));
    EXPECT_EQ(c.bus_gen, item->GetParamText("PCI bus gen"));
    EXPECT_EQ(c.bus_speed, item->GetParamText("current bus speed"));
    // The version is verified only when it was found and is not 1.0. A missing version therefore
    // leaves the parameter both empty and unverified.
    EXPECT_EQ(*c.bus_gen != '\0' && std::string(c.bus_gen) != "1.0",
              item->IsParamVerified("PCI bus gen"));
    // atof reads just the leading number, so "8 Gb/s" gives 8 and passes, "4 Gb/s" gives 4 and
    // does not, and an empty text is excluded beforehand.
    EXPECT_EQ(*c.bus_speed != '\0' && std::atof(c.bus_speed) > 4.0,
              item->IsParamVerified("current bus speed"));
    const std::vector<IssueSeen> issues = Issues(controller);
    // The id lists were compared above, so this only looks at the contents of the issue in the
    // case that has one.
    if (const IssueSeen* issue = Find(issues, 2102)) {
      EXPECT_EQ("Bus version: 1.0", issue->details);
      EXPECT_FALSE(issue->internal);
    }
    if (const IssueSeen* issue = Find(issues, 2104)) {
      EXPECT_EQ("current bus speed", issue->parameter);
      EXPECT_EQ("Minimum required bus speed is 4 Gb/s", issue->details);
    }
    // Both ids stand for something absent from the description, the bridge version or the hub
    // above the camera, and are marked as internal.
    for (const uint32_t internal : {2103u, 2054u}) {
      if (const IssueSeen* issue = Find(issues, internal)) {
        EXPECT_TRUE(issue->internal);
      }
    }
    if (std::string(c.interface) == "USB 2.0") {
      // For a USB 2.0 camera the controller is not even named, which agrees with the empty PCIe
      // values expected in that case.
      EXPECT_EQ("", item->GetParamText("host controller"));
    } else {
      // The text joins the vendor without its bracketed id and the product with its own, so the
      // vendor's "[1912]" does not appear separately.
      EXPECT_EQ("Renesas Technology Corp. xHCI Controller [1912:15]",
                item->GetParamText("host controller"));
    }
  }
}

TEST_F(UsbChecks, CameraMissingFromTheHostDescription) {
  UsbHost host;
  host.camera = false;
  // A value of 16 gives 3013 as soon as the usbfs check runs, so its absence or presence tells how
  // far the diagnosis went.
  Usbfs("16\n");
  {
    kvCam_Controller controller;
    Scan(controller, UsbHostXml(host));
    kvCam* item = UsbCamera(controller);
    Diagnose(controller, item);
    const std::vector<IssueSeen> issues = Issues(controller);
    // Exactly one issue means that the diagnosis stopped at the missing node. Had it gone on, the
    // usbfs value of 16 would have added 3013.
    ASSERT_EQ(1u, issues.size());
    EXPECT_EQ(2052u, issues[0].id);
    EXPECT_TRUE(issues[0].internal);
    EXPECT_EQ("/dev/bus/usb/002/003", issues[0].details);
    EXPECT_EQ("N/A", item->GetParamText("interface"));
    EXPECT_NE(std::string::npos,
              output_.find("diagnose_USB_camera - Camera ZK000001 instance ID "
                           "/dev/bus/usb/002/003 was not found!\n"));
  }
  // A USB3 Vision camera goes on with the checks that need no node.
  kvCam_Controller controller;
  Scan(controller, UsbHostXml(host));
  kvCam* item = UsbCamera(controller);
  item->SetProtocol(1);
  Diagnose(controller, item);
  // With the protocol set, the missing node is not reported as 2052 any more, and 3013 proves that
  // the later checks were reached.
  EXPECT_EQ(std::vector<uint32_t>{3013}, Ids(controller));
  // The interface is left empty here, in contrast to the "N/A" set when the diagnosis gives up on
  // the camera.
  EXPECT_EQ("", item->GetParamText("interface"));

  // Without an instance id nothing is checked.
  kvCam_Controller bare;
  Scan(bare, UsbHostXml(host));
  // Taken by its number and filled by hand, because the Camera helper would set an instance id.
  kvCam* unnamed = bare.GetCameraByID(0);
  unnamed->SetParamValue("serial number", "ZK000009");
  Diagnose(bare, unnamed);
  // Even the usbfs value of 16 goes unreported, so a camera without an instance id ends the
  // diagnosis before any check.
  EXPECT_EQ(0u, bare.GetIssueCount());
  EXPECT_NE(std::string::npos,
            output_.find("diagnose_USB_camera - this camera does not have Instance ID\n"));
}

TEST_F(UsbChecks, BandwidthOfTheHighSpeedModels) {
  struct Case {
    const char* model;
    // Eight of these units make one MByte/s, so the required 300 MByte/s is 2400 here.
    uint32_t bandwidth;
    bool issue;
    bool verified;
  };
  // The limit itself is not enough: 2400 raises 2304 and 2401 passes. A bandwidth of 0 gives
  // neither an issue nor a verified mark. ZA-TEST-1 is not checked while ZA5X-TEST is, so the
  // two-letter family alone does not decide.
  const Case cases[] = {
      {"ZK-TEST-1", 2400, true, false},   {"ZK-TEST-1", 2401, false, true},
      {"ZE-TEST-1", 1000, true, false},   {"ZV-TEST-1", 5000, false, true},
      {"ZK-TEST-1", 0, false, false},     {"ZA-TEST-1", 2400, false, false},
      {"ZA5X-TEST", 2400, true, false},   {"ZA5X-TEST", 2401, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.bandwidth);
    kvCam_Controller controller;
    Scan(controller, UsbHostXml(UsbHost()));
    kvCam* item = UsbCamera(controller, c.model);
    item->SetBandwidth(c.bandwidth);
    // The division drops the remainder, so 2400 and 2401 both read "300 MByte/s". The verdicts of
    // these two differ, so the check has to work on the number set above and not on this text.
    item->SetParamValue("bandwidth", std::to_string(c.bandwidth / 8).append(" MByte/s").c_str());
    Diagnose(controller, item);
    const std::vector<IssueSeen> issues = Issues(controller);
    const IssueSeen* issue = Find(issues, 2304);
    ASSERT_EQ(c.issue, issue != nullptr);
    if (issue != nullptr) {
      EXPECT_EQ("bandwidth", issue->parameter);
      EXPECT_EQ("Minimum required is 300 MByte/s", issue->details);
    }
    EXPECT_EQ(c.verified, item->IsParamVerified("bandwidth"));
  }
}

TEST_F(UsbChecks, SupplyOfZeCameras) {
  struct Case {
    const char* what;
    float values[4];  // idle volts, idle amps, load volts, load amps
    std::vector<uint32_t> issues;
    const char* texts[5];  // standby volt., acquisition volt., currents, R(usb) path
  };
  // The path resistance is the voltage drop divided by the rise in current: (5.0 - 4.8) / (0.6 -
  // 0.2) = 0.5 Ohm, and (4.5 - 4.3) / (0.4 - 0.2) = 1.0 Ohm. Equal currents would divide by zero
  // and a falling current would give a negative result, so both count as not measured.
  const Case cases[] = {
      {"a good supply", {5.0f, 0.2f, 4.8f, 0.6f}, {},
       {"5.000 V", "4.800 V", "0.200 A", "0.600 A", "0.500 Ohm"}},
      {"a weak supply", {4.5f, 0.2f, 4.3f, 0.4f}, {2309, 2310, 2311},
       {"4.500 V", "4.300 V", "0.200 A", "0.400 A", "1.000 Ohm"}},
      {"not measured", {0, 0, 0, 0}, {2312}, {"", "", "", "", ""}},
      {"no load reading", {5.0f, 0.2f, 0, 0}, {2312}, {"", "", "", "", ""}},
      {"load current equal to idle current", {5.0f, 0.2f, 4.8f, 0.2f}, {2312},
       {"", "", "", "", ""}},
      {"load current below idle current", {5.0f, 0.4f, 4.8f, 0.2f}, {2312},
       {"", "", "", "", ""}},
  };
  const char* const names[] = {"standby volt.", "acquisition volt.", "standby current",
                               "acquisition current", "R(usb) path"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvCam_Controller controller;
    Scan(controller, UsbHostXml(UsbHost()));
    kvCam* item = Camera(controller, "ZE000001", "ZE-TEST-1", "usb@2:1", "/dev/bus/usb/002/003");
    item->SetUsbPathMeasurements(c.values[0], c.values[1], c.values[2], c.values[3]);
    Diagnose(controller, item);
    EXPECT_EQ(c.issues, Ids(controller)) << output_;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.texts[i], item->GetParamText(names[i])) << names[i];
    // An empty first text marks the cases without a usable measurement. For these no value is
    // shown and nothing is verified, even if some of the readings were there.
    const bool measured = *c.texts[0] != '\0';
    EXPECT_EQ(measured && c.issues.empty(), item->IsParamVerified("R(usb) path"));
    EXPECT_EQ(measured && c.issues.empty(), item->IsParamVerified("standby volt."));
    EXPECT_EQ(measured && c.issues.empty(), item->IsParamVerified("acquisition volt."));
  }
  // Other families have no supply check.
  kvCam_Controller controller;
  Scan(controller, UsbHostXml(UsbHost()));
  // No measurements were set for this ZK camera. A ZE camera in the same state would get 2312, so
  // an empty list shows that the supply check was left out.
  Diagnose(controller, UsbCamera(controller));
  EXPECT_TRUE(Ids(controller).empty());
}

TEST_F(UsbChecks, UsbfsLimitAndKernelRelease) {
  struct Case {
    const char* usbfs;  // null: no file
    const char* kernel;
    std::vector<uint32_t> issues;
  };
  // A file that is there but empty is reported like a limit of 16, while a missing file is only
  // mentioned in the output. For the kernel, 3.6.0 is the first release here to pass, and 2.6.32
  // fails in spite of its equal second number, so the first number is weighed too.
  const Case cases[] = {
      {"0\n", "6.1.0", {}},        {"16\n", "6.1.0", {3013}}, {"", "6.1.0", {3013}},
      {nullptr, "6.1.0", {}},      {"0\n", "3.5.7", {3014}},  {"0\n", "3.6.0", {}},
      {"16\n", "2.6.32", {3013, 3014}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.usbfs ? c.usbfs : "(none)") << " " << c.kernel);
    // The fixture and the previous case have written this file, so it must go before the case that
    // expects none.
    std::filesystem::remove(Settings().usbfs_memory_file);
    if (c.usbfs != nullptr) Usbfs(c.usbfs);
    Settings().kernel_release = c.kernel;
    kvCam_Controller controller;
    Scan(controller, UsbHostXml(UsbHost()));
    Diagnose(controller, UsbCamera(controller));
    EXPECT_EQ(c.issues, Ids(controller));
    // The message must appear exactly when there is no file. The case with an empty file therefore
    // also checks that it is not taken for a read error.
    EXPECT_EQ(c.usbfs == nullptr,
              output_.find("error reading /sys/module/usbcore/parameters/usbfs_memory_mb!\n") !=
                  std::string::npos);
  }
}

TEST_F(UsbChecks, CameraBehindHubsWithNeighbours) {
  kvCam_Controller controller;
  Scan(controller, kvupdtest::ReadFile(kFixtures + "lshw_usb_camera_behind_hubs.xml"));
  kvCam* item = Camera(controller, "ZK000123", "ZK-TEST-1", "usb@2:1.1.1", "/dev/bus/usb/002/004");
  testing::internal::CaptureStdout();
  // The full diagnosis is used here, not only its USB part, because the processor parameters and
  // the final state are checked below as well.
  controller.DiagnoseCamera(item);
  output_ = testing::internal::GetCapturedStdout();

  // Three hub levels, another camera of the maker and a keyboard.
  EXPECT_EQ((std::vector<uint32_t>{2306, 2307, 2308}), Ids(controller)) << output_;
  for (const IssueSeen& issue : Issues(controller)) {
    EXPECT_EQ("ZK000123", issue.serial);
    EXPECT_FALSE(issue.internal);
  }
  EXPECT_EQ("USB 3.0", item->GetParamText("interface"));
  EXPECT_EQ("3.0", item->GetParamText("PCI bus gen"));
  EXPECT_EQ("Renesas Technology Corp. xHCI Controller [1912:15]",
            item->GetParamText("host controller"));
  EXPECT_EQ("8 Gb/s", item->GetParamText("current bus speed"));
  EXPECT_EQ("Not Intel", item->GetParamText("cpu-vendor"));
  // The processor model stays empty when the vendor is not the expected one.
  EXPECT_EQ("", item->GetParamText("host CPU model"));
  EXPECT_EQ(kvCam::kStateDiagnosedIssue, item->GetState());

  // The other camera on that hub has the same neighbours; the keyboard is
  // not a camera.
  controller.ClearIssues();
  kvCam* other = Camera(controller, "ZE000456", "ZE-TEST-2", "usb@2:1.1.2", "/dev/bus/usb/002/005");
  testing::internal::CaptureStdout();
  controller.diagnose_USB_camera(other);
  testing::internal::GetCapturedStdout();
  // The first three ids repeat because both cameras share the hub. The additional 2312 comes from
  // the family: this is a ZE camera and no supply measurement was set.
  EXPECT_EQ((std::vector<uint32_t>{2306, 2307, 2308, 2312}), Ids(controller));
}

// ---------------------------------------------------------------------------
// PCIe cameras.

using Recorded = std::vector<std::tuple<uint32_t, std::string, std::string>>;

class PcieChecks : public ConnectionChecks {
 protected:
  // Each test gets its own copy of the recorded tree, which cases may then alter without touching
  // the file.
  PcieChecks() : tree_(kvupdtest::ReadFile(kFixtures + "lshw_pcie_camera_two_bridges.xml")) {}

  kvCam* PcieCamera(kvCam_Controller& controller) {
    // The location names the PCI address of the camera's node in the recorded tree, and so decides
    // which bridges lie above it.
    return Camera(controller, "ZL000001", "ZL-TEST-1", "pci@0000:03:00.0", "/dev/kavri_cam0");
  }

  void Diagnose(kvCam_Controller& controller, kvCam* item) {
    testing::internal::CaptureStdout();
    controller.diagnose_pcie_camera(item);
    output_ = testing::internal::GetCapturedStdout();
  }

  // (id, parameter, details) of every issue, in the order recorded.
  static std::vector<std::tuple<uint32_t, std::string, std::string>> RecordedIssues(
      const kvCam_Controller& controller) {
    std::vector<std::tuple<uint32_t, std::string, std::string>> recorded;
    // The order is kept, unlike in Ids, because it shows the course of the checks: first the
    // camera, then bridge after bridge towards the root.
    for (const IssueSeen& issue : Issues(controller)) {
      recorded.emplace_back(issue.id, issue.parameter, issue.details);
    }
    return recorded;
  }

  std::string tree_;
};

TEST_F(PcieChecks, MinimumBandwidthAndLinkThroughput) {
  struct Case {
    const char* what;
    const char* min_bw_limit;  // null: not offered
    const char* link_throughput;  // null: not offered
    uint32_t bandwidth;
    Recorded issues;
    bool verified;
  };
  // The bandwidth must exceed the limit by more than a tenth: for 1000, a value of 1100 fails and
  // 1101 passes. The figure shown is 1100 / 8 = 137.5, cut to 137. A link throughput above the
  // measured bandwidth gives 2105, and a missing one gives 2056, but only if a bandwidth was
  // measured.
  const Case cases[] = {
      {"at the limit", "1000", "1000", 1100,
       {{2304, "bandwidth", "Minimum required is 137 MByte/s"}}, false},
      {"above the limit", "1000", "1000", 1101, {}, true},
      {"no limit offered", nullptr, "1000", 1100, {}, false},
      {"throughput above the bandwidth", "1000", "6400", 3200, {{2105, "bandwidth", ""}}, true},
      {"no throughput offered", "1000", nullptr, 3200, {{2056, "", ""}}, true},
      {"nothing measured", "1000", nullptr, 0, {}, false},
      // Beyond the 32-bit range with its margin: no link carries the limit.
      {"a limit beyond the 32-bit range", "4000000000", "1000", 4294967295u,
       {{2304, "bandwidth", "Minimum required is 536870911 MByte/s"}}, false},
      {"a negative limit", "-1", "1000", 4294967295u,
       {{2304, "bandwidth", "Minimum required is 536870911 MByte/s"}}, false},
  };
  // The camera's own tree gives issues of its bridges after these.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvCam_Controller controller;
    Scan(controller, tree_);
    kvCam* item = PcieCamera(controller);
    if (c.min_bw_limit != nullptr) item->SetParamValue("min-bw-limit", c.min_bw_limit);
    if (c.link_throughput != nullptr) item->SetParamValue("link troughput", c.link_throughput);
    item->SetBandwidth(c.bandwidth);
    item->SetParamValue("bandwidth", std::to_string(c.bandwidth / 8).append(" MByte/s").c_str());
    Diagnose(controller, item);
    Recorded recorded = RecordedIssues(controller);
    // Guards the resize below, which would otherwise pad a list that is too short with blank
    // entries and give a confusing comparison.
    ASSERT_GE(recorded.size(), c.issues.size());
    // Only the front of the list is compared. The bridges of the recorded tree add their own
    // issues afterwards, and those are the subject of the next test.
    recorded.resize(c.issues.size());
    EXPECT_EQ(c.issues, recorded) << output_;
    EXPECT_EQ(c.verified, item->IsParamVerified("bandwidth"));
    // The link checks run in every case.
    EXPECT_TRUE(item->IsParamVerified("PCI Link Width"));
  }
}

TEST_F(PcieChecks, OwnLinkAndEveryBridgeUpToTheRoot) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;
    Recorded issues;
    const char* width;
    bool width_verified;
    bool speed_verified;
  };
  const std::string camera = "KV Camera [3A5C:1100]";
  const std::string switch_port = "Switch Port [10B5:8724]";
  const std::string root_port = "Root Port [8086:1901]";
  // Replace changes the first match, and the same lane value occurs on several nodes. Including
  // the start of the following line picks out the camera's own element, so line breaks and
  // indentation must match the recorded file exactly.
  const std::string camera_lanes = "<pcie_lanes_cur>x4</pcie_lanes_cur>\n      <configuration>";
  // The camera's own link is judged first, then the switch port, then the root port. Within one
  // device the order is version, width, speed. With the camera reduced to x2, the x4 switch port
  // is no longer reported for its width, so a bridge is measured against the camera's current
  // link. A missing value gives 2056 with the device name in the parameter field.
  const Case cases[] = {
      {"an older and slower switch port",
       {},
       {{2108, "PCI bus gen", switch_port}, {2107, "PCI Link Speed", switch_port}},
       "x4", true, false},
      {"a narrower switch port",
       {{"<pcie_lanes_cur>x4</pcie_lanes_cur>\n     <node", "<pcie_lanes_cur>x2</pcie_lanes_cur>\n     <node"}},
       {{2108, "PCI bus gen", switch_port},
        {2106, "PCI Link Width", switch_port},
        {2107, "PCI Link Speed", switch_port}},
       "x4", false, false},
      {"a camera link narrower than it can run",
       {{camera_lanes, "<pcie_lanes_cur>x2</pcie_lanes_cur>\n      <configuration>"}},
       {{2106, "PCI Link Width", camera},
        {2108, "PCI bus gen", switch_port},
        {2107, "PCI Link Speed", switch_port}},
       "x2", false, false},
      {"a camera without its link width",
       {{camera_lanes, "<configuration>"}},
       {{2056, camera, ""}, {2108, "PCI bus gen", switch_port}, {2107, "PCI Link Speed", switch_port}},
       "", false, false},
      {"a root port without version",
       {{"<pcie_version>3.0</pcie_version>\n    <pcie_payload_max>", "<pcie_payload_max>"}},
       {{2108, "PCI bus gen", switch_port},
        {2107, "PCI Link Speed", switch_port},
        {2056, root_port, ""}},
       "x4", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tree = tree_;
    // The changes are applied one after another to a fresh copy, so no case sees the edits of
    // another.
    for (const auto& [from, to] : c.changes) tree = Replace(tree, from, to);
    kvCam_Controller controller;
    Scan(controller, tree);
    kvCam* item = PcieCamera(controller);
    Diagnose(controller, item);
    // Here the whole list has to agree, order included, so an additional or repeated issue fails
    // the case too.
    EXPECT_EQ(c.issues, RecordedIssues(controller)) << output_;
    // These values are the camera's own. A slower or older bridge takes away the verified mark but
    // must not overwrite what was read for the camera.
    EXPECT_EQ("3.0", item->GetParamText("PCI bus gen"));
    EXPECT_EQ("x4", item->GetParamText("Maximum PCI Link Width"));
    EXPECT_EQ(c.width, item->GetParamText("PCI Link Width"));
    EXPECT_EQ("8 Gb/s", item->GetParamText("Maximum PCI Link Speed"));
    EXPECT_EQ("8 Gb/s", item->GetParamText("PCI Link Speed"));
    EXPECT_EQ("128 bytes", item->GetParamText("TLP size"));
    EXPECT_EQ("256 bytes", item->GetParamText("TLP size max."));
    // A single width is judged over the whole path: the camera's x4 stays unverified if it runs
    // below its maximum, if its width is missing, or if a bridge above is narrower.
    EXPECT_EQ(c.width_verified, item->IsParamVerified("PCI Link Width"));
    EXPECT_EQ(c.speed_verified, item->IsParamVerified("PCI Link Speed"));
    // The switch port has an older version in each of the cases, so the version is never verified
    // in this test.
    EXPECT_FALSE(item->IsParamVerified("PCI bus gen"));
    EXPECT_TRUE(item->IsParamVerified("TLP size"));
    EXPECT_TRUE(item->IsParamVerified("TLP size max."));
  }
}

TEST_F(PcieChecks, SummaryRunsFromTheHeadThroughTheBridgesToTheCamera) {
  kvCam_Controller controller;
  Scan(controller, tree_);
  kvCam* item = PcieCamera(controller);
  testing::internal::CaptureStdout();
  // The diagnosis comes before the summary is read, because the rows expected below carry the
  // findings about the bridges.
  controller.DiagnoseCamera(item);
  HardwareSummaryTree tree;
  ReadHardwareSummary(controller, tree, Settings().HwArchFile());
  testing::internal::GetCapturedStdout();

  EXPECT_EQ("Is Intel", item->GetParamText("cpu-vendor"));
  EXPECT_EQ("6.158.10", item->GetParamText("host CPU model"));
  struct Row {
    int depth;
    std::string device;
    int low_version;
    int low_width;
    int low_speed;
    bool is_camera;
  };
  std::vector<Row> rows;
  // Copies the needed fields of each node while walking, so that the rows can be compared
  // afterwards by position.
  tree.ForEachPreOrder([&rows](const HardwareSummaryTree::Node& node, int depth) {
    rows.push_back({depth, node.info.device, node.info.low_version, node.info.low_width,
                    node.info.low_speed, node.info.is_camera != 0});
  });
  // Has to stop the test on a mismatch, since the loop below uses the index of a row for the
  // expected rows as well.
  ASSERT_EQ(5u, rows.size());
  // Each node has one child, so the depth grows by one from row to row. The marks on the switch
  // port agree with the version and speed issues of the test above, while its width of x4 is
  // sufficient. The camera appears under its model name and not under its PCI product name.
  const Row expected[] = {
      {0, "Test Workstation 9000", 0, 0, 0, false},
      {1, "Intel Corporation Host Bridge [8086:3E30]", 0, 0, 0, false},
      {2, "Intel Corporation Root Port [8086:1901]", 0, 0, 0, false},
      {3, "Switch Maker Switch Port [10B5:8724]", 1, 0, 1, false},
      {4, "ZL-TEST-1", 0, 0, 0, true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].device);
    EXPECT_EQ(expected[i].depth, rows[i].depth);
    EXPECT_EQ(expected[i].device, rows[i].device);
    EXPECT_EQ(expected[i].low_version, rows[i].low_version);
    EXPECT_EQ(expected[i].low_width, rows[i].low_width);
    EXPECT_EQ(expected[i].low_speed, rows[i].low_speed);
    EXPECT_EQ(expected[i].is_camera, rows[i].is_camera);
  }
}

// ---------------------------------------------------------------------------
// This host's own description.

TEST(HostCpuOnThisHost, DiagnosedCameraNamesTheProcessorLshwReports) {
  // This test needs two outside programs and is skipped without them, so a machine lacking either
  // does not count as a failure.
  if (!kvapptest::HaveXmllint()) GTEST_SKIP() << "xmllint is not installed (scripts/deps.sh)";
  // Error output is discarded, so an empty result is the sign that the command could not deliver a
  // description.
  const std::string lshw = RunShellCommand("lshw -xml -numeric -sanitize 2>/dev/null");
  if (lshw.empty()) GTEST_SKIP() << "lshw cannot run on this machine";
  kvtest::TempDir dir;
  const std::string fresh = dir.Path("fresh.xml");
  std::ofstream(fresh) << lshw;
  // XPath returns an empty string when no such node exists, which is the first of the three
  // outcomes below. The parentheses before [1] select the first processor vendor of the whole
  // document and not the first one under each parent.
  const std::string vendor =
      kvapptest::XmllintXPath(fresh, "string((//node[@class='processor']/vendor)[1])");
  const std::string version =
      kvapptest::XmllintXPath(fresh, "string((//node[@class='processor']/version)[1])");

  AppSettings settings = kvapptest::PrivateSettings(dir);
  // Set to a constant so that the kernel check does not depend on the machine that runs the test.
  settings.kernel_release = "6.1.0";
  ScopedAppSettings scoped(settings);
  std::filesystem::create_directories(Settings().working_dir);
  kvCam_Controller controller;
  testing::internal::CaptureStdout();
  // No recorded runner is installed here, so the scan describes the real machine. Its result is
  // then compared with what xmllint reads from a separate lshw run.
  ASSERT_TRUE(controller.ScanHardware());
  kvCam* item = controller.GetCameraByID(0);
  item->SetParamValue("serial number", "ZK000001");
  item->SetParamValue("model name", "ZK-TEST-1");
  item->SetParamValue("camera family", "ZK");
  // A made-up device that the host is not expected to have. The processor parameters must be
  // filled in even though the camera's own node cannot be found.
  item->SetParamValue("instanceId", "/dev/bus/usb/999/999");
  item->SetState(kvCam::kStateRead);
  controller.DiagnoseCamera(item);
  testing::internal::GetCapturedStdout();

  // Without a vendor the parameter must not exist at all, which is stricter than being empty.
  if (vendor.empty()) {
    EXPECT_EQ(nullptr, item->FindParam("cpu-vendor"));
  } else if (vendor == "Intel Corp.") {
    // The vendor text is compared as a whole. In this branch the model is the version text as lshw
    // gives it, and it is verified only if that text is not empty.
    EXPECT_EQ("Is Intel", item->GetParamText("cpu-vendor"));
    EXPECT_EQ(version, item->GetParamText("host CPU model"));
    EXPECT_EQ(!version.empty(), item->IsParamVerified("host CPU model"));
  } else {
    EXPECT_EQ("Not Intel", item->GetParamText("cpu-vendor"));
    // For another vendor no model parameter is created, so null is expected here and not an empty
    // text.
    EXPECT_EQ(nullptr, item->FindParam("host CPU model"));
  }
}

}  // namespace

}  // namespace usb_pcie_checks_test
