// The diagnosis pass and the issue list of the controller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/controller.h"
#include "app/value_text.h"
#include "tests/app/app_test_support.h"

namespace {

using kvapptest::HostShape;
using kvapptest::HostXml;
using kvapptest::UsbDeviceNode;

// Each test gets a fresh controller, private settings and a temporary folder. The tests feed the
// controller a made-up host description, hand-filled camera slots or both, then run the whole pass
// or one step of it. Results are read back from the issue list, the camera's state and its
// parameters.
class Diagnosis : public ::testing::Test {
 protected:
  Diagnosis() : settings_(kvapptest::PrivateSettings(dir_)) {}

  // Loads a host description into the controller's hardware scan.
  void LoadHost(const HostShape& shape) {
    // A fatal assertion returns from this helper alone, so after a failed load the calling test is
    // marked failed but still runs on.
    ASSERT_TRUE(controller_.HardwareScan().Load(dir_.File("host.xml", HostXml(shape))));
  }

  // Fills a slot as if a camera had been found and read, so a diagnosis can run without hardware.
  // The returned pointer refers to the controller's own slot: later changes by the pass show
  // through it, and the test must not free it.
  kvCam* AddCamera(int slot, const char* serial, const char* model) {
    kvCam* camera = controller_.GetCameraByID(slot);
    camera->SetParamValue("serial number", serial);
    camera->SetParamValue("model name", model);
    // The family is the first two characters of the model name: "Camera_Model" gives "Ca", which
    // is no known family.
    camera->SetParamValue("camera family", std::string(model).substr(0, 2).c_str());
    camera->SetState(kvCam::kStateRead);
    return camera;
  }

  // Runs the whole pass with its printing captured.
  std::string Check() {
    // GoogleTest allows one stdout capture at a time, so a test must not call this while its own
    // capture is open.
    testing::internal::CaptureStdout();
    controller_.CheckPackageAndDrivers();
    return testing::internal::GetCapturedStdout();
  }

  // Joins the ids in list order, with a space after each one, so a single issue gives "2002 " and
  // an empty list gives "". Comparing the whole string also proves that nothing else was recorded.
  std::string IssueIds() const {
    std::string ids;
    for (uint32_t i = 0; i < controller_.GetIssueCount(); ++i) {
      ids += std::to_string(controller_.GetIssue(i).id) + " ";
    }
    return ids;
  }

  // Must stay the first member: the settings are built from this folder, and members are
  // initialised in the order of declaration and destroyed in reverse.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvCam_Controller controller_;
};

TEST_F(Diagnosis, NoCameraRecordsIssue2002AndNoPlaceholder) {
  LoadHost(HostShape());
  Check();
  EXPECT_EQ("2002 ", IssueIds());
  const IssueRecord& record = controller_.GetIssue(0);
  EXPECT_EQ(3u, record.level);
  EXPECT_EQ(0, record.internal);
  // The issue concerns the whole system, so it carries no serial number.
  EXPECT_STREQ("", record.serial_number);
  for (int i = 0; i < controller_.GetMaxCameras(); ++i) {
    EXPECT_FALSE(controller_.GetCameraByID(i)->IsUsed()) << i;
  }
  // The pass marks the list as changed even when it finds no camera, so a display knows it has to
  // refresh.
  EXPECT_TRUE(controller_.IsListChanged());
}

TEST_F(Diagnosis, BootLoaderAndEmergencyMakePlaceholderCameras) {
  struct Case {
    const char* name;
    bool boot_loader_on_bus;
    bool emergency;
    uint32_t expected_issue;  // 0: no placeholder
  };
  const Case cases[] = {
      {"boot loader on the bus", true, false, 3007},
      {"emergency wins over the boot loader", true, true, 3008},
      {"emergency without a boot loader", false, true, 3008},
      {"neither", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller per case, because the emergency mode, the issues and the placeholder would
    // otherwise carry over into the next case.
    kvCam_Controller controller;
    HostShape shape;
    if (c.boot_loader_on_bus) {
      // The three numbers are the bus, the device number and the port; the last argument is the
      // serial number, empty here.
      shape.under_hub = UsbDeviceNode("Cypress [4B4]", "FX3 [4B4:F3]", 2, 5, 3, "");
    }
    ASSERT_TRUE(controller.HardwareScan().Load(dir_.File("boot.xml", HostXml(shape))));
    // The mode has to be set before the pass, which reads it when it decides on the placeholder.
    if (c.emergency) controller.SetEmergencyMode();
    testing::internal::CaptureStdout();
    controller.CheckPackageAndDrivers();
    testing::internal::GetCapturedStdout();

    kvCam* placeholder = controller.GetCameraByID(0);
    if (c.expected_issue == 0) {
      EXPECT_FALSE(placeholder->IsUsed());
      // The one issue left is the missing camera itself, 2002.
      EXPECT_EQ(1u, controller.GetIssueCount());
      continue;
    }
    // A placeholder does not count as a found camera: 2002 is still recorded, and ahead of the
    // placeholder's own issue. Stopping here on a wrong count keeps the index 1 below within the
    // list.
    ASSERT_EQ(2u, controller.GetIssueCount());
    EXPECT_EQ(2002u, controller.GetIssue(0).id);
    const IssueRecord& record = controller.GetIssue(1);
    EXPECT_EQ(c.expected_issue, record.id);
    EXPECT_STREQ("-", record.serial_number);
    EXPECT_STREQ("firmware CPU", record.parameter_name);
    EXPECT_EQ(kvCam::kStateBootLoader, placeholder->GetState());
    char text[100] = {};
    ASSERT_TRUE(placeholder->GetParamValue("model name", text, sizeof(text)));
    EXPECT_STREQ("KAVRI Bootloader", text);
    ASSERT_TRUE(placeholder->GetParamValue("firmware CPU", text, sizeof(text)));
    EXPECT_STREQ("(invalid)", text);
    EXPECT_EQ("-", placeholder->GetSerialNumber());
    // The record and the placeholder share the serial number "-", which is how the lookup joins
    // the issue to this camera's parameter.
    EXPECT_EQ(3, controller.GetIssueLevelForParam(placeholder, "firmware CPU"));
  }
}

TEST_F(Diagnosis, MakersUsbDeviceWithoutReadableFirmwareAddsNoFlashRepairItem) {
  // The maker's vendor id is on the bus but the USB 3.0 updater cannot read
  // the camera: the step is skipped without an issue.
  HostShape shape;
  shape.under_hub = UsbDeviceNode("KAVRI [3A5C]", "Camera [3A5C:3001]", 2, 7, 1, "X1");
  LoadHost(shape);
  Check();
  // The exact list shows that no repair issue followed 2002, and the unused slot below shows that
  // this device, unlike a boot loader, gets no placeholder.
  EXPECT_EQ("2002 ", IssueIds());
  EXPECT_FALSE(controller_.GetCameraByID(0)->IsUsed());
}

// Issue 3012 is expected when a PCIe camera is present and its node does not name the camera's own
// kernel driver. A node without a driver and a node bound to a different driver count the same.
TEST_F(Diagnosis, PcieCamerasWithoutTheKernelDriver) {
  // DRIVER is a marker that is replaced by the driver setting of the case, or by nothing.
  const std::string camera_node = R"(
   <node id="camera" claimed="true" class="multimedia">
    <description>Multimedia controller</description>
    <product>PCIe Camera [3A5C:1100]</product>
    <vendor>KAVRI [3A5C]</vendor>
    <businfo>pci@0000:05:00.0</businfo>
    DRIVER
   </node>)";
  const std::string driver =
      R"(<configuration><setting id="driver" value="kavri_cam_pcie" /></configuration>)";
  const std::string other_driver =
      R"(<configuration><setting id="driver" value="vfio-pci" /></configuration>)";
  struct Case {
    const char* name;
    std::string nodes;
    bool expect_3012;
  };
  auto with = [&](const std::string& text) {
    // Works on a copy, so the template keeps its marker for the next call. Without the marker,
    // replace would throw std::out_of_range.
    std::string node = camera_node;
    node.replace(node.find("DRIVER"), 6, text);
    return node;
  };
  // Takes the vendor id 3A5C out of both texts and leaves the pair 1556:1100, so this camera can
  // be recognised by its product text alone. The counts 12 and 11 are the exact lengths of the
  // replaced strings.
  std::string by_product = with("");
  by_product.replace(by_product.find("KAVRI [3A5C]"), 12, "Other [1556]");
  by_product.replace(by_product.find("[3A5C:1100]"), 11, "[1556:1100]");
  const Case cases[] = {
      {"camera without driver", with(""), true},
      {"camera with the driver", with(driver), false},
      {"camera with another driver", with(other_driver), true},
      {"camera known by its product id", by_product, true},
      {"no PCIe camera", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvCam_Controller controller;
    HostShape shape;
    shape.under_bridge = c.nodes;
    ASSERT_TRUE(controller.HardwareScan().Load(dir_.File("pcie.xml", HostXml(shape))));
    testing::internal::CaptureStdout();
    controller.CheckPackageAndDrivers();
    testing::internal::GetCapturedStdout();
    // An empty serial number matches issues of any camera and issues without one.
    EXPECT_EQ(c.expect_3012, controller.HasIssue("", 3012));
  }
}

TEST_F(Diagnosis, CamerasGetThePackageVersionAndAreDiagnosed) {
  LoadHost(HostShape());
  // The version is taken from the first word: the prefix goes and underscores become dots, so
  // LINUX_SP_V4_33_28 gives 4.33.28. The words after it are ignored.
  dir_.File("version_LINUX_SP.txt", "LINUX_SP_V4_33_28 rest of the file\n");
  // Slot 3 with free slots before it shows that the pass does not stop at the first unused slot.
  kvCam* camera = AddCamera(3, "SN0003", "Camera_Model");
  Check();
  char text[100] = {};
  ASSERT_TRUE(camera->GetParamValue("api package", text, sizeof(text)));
  EXPECT_STREQ("4.33.28", text);
  ASSERT_TRUE(camera->GetParamValue("api package_avail", text, sizeof(text)));
  // The parameter exists but is empty: no offered version is known, which differs from a parameter
  // that was never set.
  EXPECT_STREQ("", text);
  // No camera missing: no 2002; the unknown family has no connection checks.
  EXPECT_FALSE(controller_.HasIssue("", 2002));
  EXPECT_EQ(kvCam::kStateDiagnosedOk, camera->GetState());
}

// Neither a version file nor a host description is there; the pass must still finish and write a
// readable text in place of the version.
TEST_F(Diagnosis, MissingPackageVersionFileGivesNotInstalled) {
  AddCamera(0, "SN1", "Camera_Model");
  Check();
  char text[100] = {};
  ASSERT_TRUE(controller_.GetCameraByID(0)->GetParamValue("api package", text, sizeof(text)));
  EXPECT_STREQ("(not_installed)", text);
}

TEST_F(Diagnosis, VersionItemsAgainstTheOfferedVersions) {
  struct Case {
    const char* item;
    const char* value;
    const char* offered;
    int expected_level;  // 0 not examined, 1 verified, 2 issue
    uint32_t expected_issue;
  };
  const Case cases[] = {
      {"firmware CPU", "01.02", "01.03", 2, 3003},
      {"firmware FPGA", "2.10", "2.9", 1, 0},
      {"firmware FPGA2", "4.26", "4.26.1", 1, 0},
      {"manifest U3V", "1.0", "", 0, 0},
      {"factory set", "", "1.0", 0, 0},
      {"api package", "4.33", "4.34", 2, 3002},
  };
  kvCam* camera = AddCamera(0, "SN77", "Camera_Model");
  for (const Case& c : cases) {
    camera->SetParamValue(c.item, c.value);
    // The offered version is stored beside the installed one, under the same name with "_avail"
    // added.
    camera->SetParamValue((std::string(c.item) + "_avail").c_str(), c.offered);
  }
  testing::internal::CaptureStdout();
  // One diagnosis covers the six items together, so an issue on one item must not change the
  // result of another.
  controller_.DiagnoseCamera(camera);
  testing::internal::GetCapturedStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(c.expected_level, controller_.GetIssueLevelForParam(camera, c.item));
    // The id is 0 both for a verified item and for an unexamined one; the level tells them apart.
    EXPECT_EQ(static_cast<int>(c.expected_issue), controller_.GetIssueIdForParam(camera, c.item));
  }
  // Two outdated items out of six are enough to mark the camera.
  EXPECT_EQ(kvCam::kStateDiagnosedIssue, camera->GetState());
  EXPECT_TRUE(controller_.HasIssue("SN77", 3003));
  // A serial number that is given has to match, while an empty one finds the issue of SN77.
  EXPECT_FALSE(controller_.HasIssue("SN78", 3003));
  EXPECT_TRUE(controller_.HasIssue("", 3003));
}

// The issue has the camera's own serial number and level 3, above the level 2 that marks a camera
// elsewhere, so its internal mark alone keeps the state at OK.
TEST_F(Diagnosis, InternalIssuesDoNotMarkTheCameraAsFaulty) {
  kvCam* camera = AddCamera(0, "SN5", "Camera_Model");
  controller_.ReportInternalIssue(2052, 3, "SN5", "", "path");
  testing::internal::CaptureStdout();
  controller_.DiagnoseCamera(camera);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kvCam::kStateDiagnosedOk, camera->GetState());
}

// The vendor text of the description decides both results: the first vendor gets a model that is
// stored and verified, the second gets no model parameter at all.
TEST_F(Diagnosis, HostProcessorOfTheDescription) {
  struct Case {
    const char* vendor;
    const char* expected_vendor_text;
    bool expect_model;
  };
  const Case cases[] = {{"Intel Corp.", "Is Intel", true},
                        {"Advanced Micro Devices [AMD]", "Not Intel", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    kvCam_Controller controller;
    HostShape shape;
    shape.cpu_vendor = c.vendor;
    ASSERT_TRUE(controller.HardwareScan().Load(dir_.File("cpu.xml", HostXml(shape))));
    kvCam* camera = controller.GetCameraByID(0);
    camera->SetParamValue("serial number", "S");
    controller.DiagnoseHostCpu(camera);
    char text[100] = {};
    ASSERT_TRUE(camera->GetParamValue("cpu-vendor", text, sizeof(text)));
    EXPECT_STREQ(c.expected_vendor_text, text);
    // The call also fills the text that is compared below; a false result means the parameter was
    // never set.
    EXPECT_EQ(c.expect_model, camera->GetParamValue("host CPU model", text, sizeof(text)));
    if (c.expect_model) {
      EXPECT_STREQ("6.158.10", text);
      EXPECT_TRUE(camera->IsParamVerified("host CPU model"));
    }
  }
}

// Three cameras of the same product differ in device number, port and serial number, so a hit on
// the wrong node shows in the product name. In each matching row a single key fits, which tests
// the three ways of finding a camera separately.
TEST_F(Diagnosis, FindsTheCameraNodeByLocationInstancePathOrSerial) {
  HostShape shape;
  // Camera A is on bus 2, device 13, port 4. The location path is made of bus and port, usb@2:4,
  // while the instance path uses bus and device padded to three digits, as in 002/014 for camera
  // B.
  shape.under_hub = UsbDeviceNode("KAVRI [3A5C]", "Camera A [3A5C:3001]", 2, 13, 4, "SERIAL-A") +
                    UsbDeviceNode("KAVRI [3A5C]", "Camera B [3A5C:3001]", 2, 14, 5, "SERIAL-B") +
                    UsbDeviceNode("KAVRI [3A5C]", "Camera C [3A5C:3001]", 2, 15, 6, "SERIAL-C");
  LoadHost(shape);
  struct Case {
    const char* name;
    const char* location;
    const char* instance;
    const char* serial;
    const char* expected_product;  // nullptr: not found
  };
  const Case cases[] = {
      {"location path", "usb@2:4", "", "nothing", "Camera A [3A5C:3001]"},
      {"instance path", "", "/dev/bus/usb/002/014", "nothing", "Camera B [3A5C:3001]"},
      {"serial number", "", "", "SERIAL-C", "Camera C [3A5C:3001]"},
      {"nothing matches", "usb@9:9", "/dev/bus/usb/009/009", "SERIAL-Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvCam camera;
    camera.SetParamValue("serial number", c.serial);
    // An empty entry means the parameter is left unset, not set to an empty text.
    if (*c.location) camera.SetParamValue("deviceLocPath", c.location);
    if (*c.instance) camera.SetParamValue("instanceId", c.instance);
    testing::internal::CaptureStdout();
    const bool found = controller_.HWInfoFindDevice(&camera);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("HWInfoFindDevice started for sn:" +
                                              std::string(c.serial)));
    ASSERT_EQ(c.expected_product != nullptr, found);
    if (found) {
      char product[100] = {};
      // A successful search leaves the scan positioned on the found node, so this relative path
      // reads the product of that camera.
      ASSERT_TRUE(controller_.HardwareScan().GetXPathString("product", product, sizeof(product)));
      EXPECT_STREQ(c.expected_product, product);
    }
  }
}

// The enumerated path is the fallback. Once an instance id is set, a second copy replaces the path
// taken before.
TEST_F(Diagnosis, DevicePathTakesTheInstanceIdOnlyWhenThereIsOne) {
  kvCam camera;
  camera.SetParamValue("devicePath", "/enumerated/path");
  controller_.CopyDevicePath(&camera);
  EXPECT_EQ("/enumerated/path", camera.GetInstancePath());
  camera.SetParamValue("instanceId", "/dev/bus/usb/001/002");
  controller_.CopyDevicePath(&camera);
  EXPECT_EQ("/dev/bus/usb/001/002", camera.GetInstancePath());
}

// The ids run from 2300 to 2349, so the last accepted issue prints 2349. Internal issues share the
// same limit: the next one returns false, prints nothing and leaves the list as it was.
TEST(IssueList, FiftyIssuesAtMostAndTheFiftyFirstPrintsNothing) {
  kvCam_Controller controller;
  testing::internal::CaptureStdout();
  for (uint32_t i = 0; i < kvCam_Controller::kMaxIssues; ++i) {
    EXPECT_TRUE(controller.ReportIssue(2300 + i, 2, "S", "p", "d"));
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("NewIssue found on camera S, diag_id:2349, private:0\n"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(controller.ReportInternalIssue(9999, 3, "S", "", ""));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(50u, controller.GetIssueCount());
  EXPECT_FALSE(controller.HasIssue("S", 9999));
}

// The name of 33 characters is cut to 29 and the details of 400 to 299. That strlen finds these
// lengths shows that the cut texts still end with a null.
TEST(IssueList, RecordsKeepTheirFieldsCutToSize) {
  kvCam_Controller controller;
  const std::string long_details(400, 'd');
  testing::internal::CaptureStdout();
  controller.ReportInternalIssue(2052, 3, "SN", "a parameter name that is too long", long_details.c_str());
  // Null texts are accepted and stored as empty strings.
  controller.ReportIssue(2002, 3, nullptr, nullptr, nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("diag_id:2052, private:1"));
  const IssueRecord& first = controller.GetIssue(0);
  EXPECT_EQ(1, first.in_use);
  EXPECT_EQ(1, first.internal);
  EXPECT_EQ(29u, std::strlen(first.parameter_name));
  EXPECT_EQ(299u, std::strlen(first.details));
  const IssueRecord& second = controller.GetIssue(1);
  EXPECT_STREQ("", second.serial_number);
  EXPECT_STREQ("", second.parameter_name);
  EXPECT_STREQ("", second.details);
}

// The later of two issues on the same parameter decides, here 2105 with level 3. The still later
// 2106 belongs to another serial number and is passed over.
TEST(IssueList, LevelForParameterTakesTheLastMatchingIssue) {
  kvCam_Controller controller;
  kvCam* camera = controller.GetCameraByID(0);
  camera->SetParamValue("serial number", "SN");
  camera->SetParamValue("bandwidth", "100 MByte/s");
  testing::internal::CaptureStdout();
  controller.ReportIssue(2304, 2, "SN", "bandwidth", "");
  controller.ReportIssue(2105, 3, "SN", "bandwidth", "");
  controller.ReportIssue(2106, 2, "OTHER", "bandwidth", "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(3, controller.GetIssueLevelForParam(camera, "bandwidth"));
  EXPECT_EQ(2105, controller.GetIssueIdForParam(camera, "bandwidth"));
  // A null parameter name gives level 0 and is not an error.
  EXPECT_EQ(0, controller.GetIssueLevelForParam(camera, nullptr));
  // The verified mark takes precedence over recorded issues: the level becomes 1 and the id 0,
  // although the issues stay in the list until it is cleared.
  camera->SetParamVerified("bandwidth", true);
  EXPECT_EQ(1, controller.GetIssueLevelForParam(camera, "bandwidth"));
  EXPECT_EQ(0, controller.GetIssueIdForParam(camera, "bandwidth"));
  controller.ClearIssues();
  EXPECT_EQ(0u, controller.GetIssueCount());
}

}  // namespace
