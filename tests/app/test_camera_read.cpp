// Opening and reading a camera into its item: the reads and their failures,
// the enumeration around them, the flash listing and defect counts, and the
// update server's data for the camera.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "app/app_dialog.h"
#include "app/camera_api.h"
#include "app/command_line.h"
#include "app/controller.h"
#include "tests/app/app_test_support.h"
#include "tests/app/camera_read_test_support.h"
#include "tests/app/update_server_support.h"

namespace {

using kvreadtest::CameraScript;
using kvreadtest::HasIssueId;
using kvreadtest::Issues;
using kvreadtest::IssueSeen;

// Ends in a slash because file names are appended to it directly.
const std::string kFixtures = std::string(KV_APP_FIXTURES) + "/camera_read/";

// Settings inside a temporary folder, with an update server that answers
// nothing at once (a closed port on this machine).
AppSettings ReadSettings(const kvtest::TempDir& dir) {
  // Reads that ask for the update server's data fail at the connection here. Tests that need the
  // data put a running server's address over this one.
  AppSettings settings = kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir));
  settings.update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
  return settings;
}

// The local update server: the camera read fixtures by their file name.
kvupdtest::Reply ServeFixture(const kvupdtest::Request& request) {
  kvupdtest::Reply reply;
  // The name is looked for anywhere in the request's target, after "file=". Every other request
  // gets 404.
  for (const char* name : {"products_info.xml", "software_info.xml"}) {
    if (request.target.find(std::string("file=") + name) != std::string::npos) {
      reply.body = kvupdtest::ReadFile(kFixtures + name);
      return reply;
    }
  }
  reply.status = 404;
  return reply;
}

// There are two ways into the controller: Enumerate runs the whole device enumeration, while Read
// calls OpenAndReadCamera on an item the test picks. Both install the scripted API just for that
// call and keep what was printed in output_. A test sets up script_ first, makes the call, and
// then checks the item, the controller's issues and what script_ recorded.
class CameraRead : public ::testing::Test {
 protected:
  // The members are ready before the body runs, so Settings() already names the private folder
  // when the folder is created and the firmware definitions are copied.
  CameraRead()
      : settings_(ReadSettings(dir_)),
        runner_(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape()))) {
    std::filesystem::create_directories(Settings().working_dir);
    std::filesystem::copy_file(kFixtures + "fw_update_tools_map.xml",
                               Settings().fw_definitions_file);
  }

  // The name is held twice, in the device list and among the open camera's texts. Both are set so
  // that it is the same whether the controller takes it from the list or from the open camera. The
  // camera family follows from it: "ZE-TEST-1" gives "ZE".
  void Name(const std::string& name) {
    script_.devices[0].name = name;
    script_.texts["device_name"] = name;
  }

  // The first item, enumerated and read; the printed text goes to output_.
  kvCam* Enumerate(kvCam_Controller& controller) {
    ScopedCameraApi api(script_.Api());
    testing::internal::CaptureStdout();
    controller.EnumerateDevices();
    output_ = testing::internal::GetCapturedStdout();
    return controller.GetCameraByID(0);
  }

  // OpenAndReadCamera on a prepared item.
  bool Read(kvCam_Controller& controller, kvCam* item) {
    // No enumeration runs on this path, so the serial number, location and state are put into the
    // item by hand.
    item->SetParamValue("serial number", script_.devices[0].serial.c_str());
    item->SetParamValue("deviceLocPath", script_.devices[0].location.c_str());
    item->SetState(kvCam::kStateRead);
    ScopedCameraApi api(script_.Api());
    testing::internal::CaptureStdout();
    const bool result = controller.OpenAndReadCamera(item);
    output_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // Declared before settings_, whose initializer uses it. Members are built in this order and
  // destroyed in reverse, so the folder object outlasts the settings that point into it.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  ScopedShellRunner runner_;
  // Tests with several cases assign a fresh CameraScript here. That also clears the recorded
  // calls, so counts start from zero in each case.
  CameraScript script_;
  std::string output_;
};

TEST_F(CameraRead, ReadFillsTheItemAndClosesTheCamera) {
  kvCam_Controller controller;
  kvCam* item = Enumerate(controller);

  // Several texts are derived from the script: the empty user id is stored as "-", the format
  // joins width, height and "sensor_bit_depth:max", and the bandwidth of 3200 is divided by 8 to
  // give "400 MByte/s".
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"model name", "ZE-TEST-1"},
      {"camera family", "ZE"},
      {"interface", "USB3"},
      {"device id", "7"},
      {"device user id", "-"},
      {"dev uid max len", "64"},
      {"format", "2048x1088, max_bits_per_pix:12"},
      {"devicePath", "/dev/bus/usb/002/003"},
      {"deviceLocPath", "usb@2:1"},
      {"hw revision", "B"},
      {"device driver", "2.1"},
      {"bandwidth", "400 MByte/s"},
      {"cooling", "Supported"},
      {"instanceId", "/dev/bus/usb/002/003"},
      {"ffs_free_bytes", "1000"},
      {"ffs_used_bytes", "24"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(value, item->GetParamText(name)) << name;
  }
  // The item keeps the bandwidth figure as the camera gave it, beside the converted text.
  EXPECT_EQ(3200u, item->GetBandwidth());
  // One open, by location path and not by instance path.
  EXPECT_EQ(std::vector<std::string>{"usb@2:1"}, script_.opened);
  EXPECT_EQ(1, script_.closes);
  // The comparison covers order as well as values: the sensor initialisation switch goes to 1 and
  // comes back to 0 as the very last global set.
  const std::vector<std::pair<std::string, int32_t>> globals = {
      {"new_process_chain_enable", 1},
      {"cam_sensor_init_disabled", 1},
      {"auto_bandwidth_calculation", 0},
      {"cam_sensor_init_disabled", 0}};
  EXPECT_EQ(globals, script_.global_sets);
}

TEST_F(CameraRead, FailingReadsPrintTheirLabelAndOnlyIdentityFailuresFailTheRead) {
  struct Case {
    const char* parameter;
    const char* label;
    bool read_ok;
  };
  // The first five are the name, the type, the two paths and the serial number: losing one of them
  // makes the read return false. The other five are only reported, and the read still succeeds.
  const Case cases[] = {
      {"device_name", "kvGetParamString(KV_PRM_DEVICE_NAME)", false},
      {"device_type", "kvGetParamString(KV_PRM_DEVICE_TYPE)", false},
      {"device_inst_path", "kvGetParamString(KV_PRM_DEVICE_INSTANCE_PATH)", false},
      {"device_loc_path", "kvGetParamString(KV_PRM_DEVICE_LOCATION_PATH)", false},
      {"device_sn", "kvGetParamString(KV_PRM_DEVICE_SN)", false},
      {"device_id", "kvGetParamString(KV_PRM_DEVICE_ID)", true},
      {"width", "kvGetParamInt(KV_PRM_WIDTH)", true},
      {"hw_revision", "kvGetParamString(KV_PRM_HW_REVISION)", true},
      {"drv_version", "kvGetParamString(KV_PRM_DRV_VERSION)", true},
      {"iscooled", "kvGetParamInt(KV_PRM_IS_COOLED)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    // Drops the failing code of the case before and its recorded closes and sets, so the checks
    // below concern this case alone.
    script_ = CameraScript();
    script_.failing[c.parameter] = 33;
    kvCam_Controller controller;
    kvCam* item = controller.GetCameraByID(0);
    EXPECT_EQ(c.read_ok, Read(controller, item));
    // The text must hold both the label and the code 33, so a message about a different failing
    // call does not satisfy it.
    EXPECT_NE(std::string::npos,
              output_.find(std::string("ERROR: Error after ") + c.label + " (33)\n"))
        << output_;
    // Issue 2003 goes together with a failed read: it must be present when the read fails and
    // absent when it succeeds.
    EXPECT_EQ(!c.read_ok, HasIssueId(controller, 2003));
    // The camera is closed and left with its sensor initialisation on.
    EXPECT_EQ(1, script_.closes);
    EXPECT_EQ((std::pair<std::string, int32_t>("cam_sensor_init_disabled", 0)),
              script_.global_sets.back());
  }
  // A missing width still gives a format, with 0 in its place.
  script_ = CameraScript();
  script_.failing["width"] = 33;
  kvCam_Controller controller;
  kvCam* item = controller.GetCameraByID(0);
  Read(controller, item);
  // The height is still read after the width has failed, so only the first figure is lost.
  EXPECT_EQ("0x1088, max_bits_per_pix:12", item->GetParamText("format"));
}

TEST_F(CameraRead, CameraHeldByAnotherApplicationEndsTheProcessWithCode1) {
  // Threadsafe death tests for this test only: later tests of the same
  // process keep the style they had.
  struct StyleGuard {
    // Taken when the guard is built, before the style is changed below. The destructor puts it
    // back however the test ends, including an early return from a failed assertion.
    std::string before = GTEST_FLAG_GET(death_test_style);
    ~StyleGuard() { GTEST_FLAG_SET(death_test_style, before); }
  } style_guard;
  // In this style the child process runs the test binary again from the start, instead of going on
  // from a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both codes must end the process; a different open failure, such as 6 in the next test, is
  // recorded and the program goes on.
  for (const int32_t code : {57, 16}) {
    SCOPED_TRACE(code);
    script_.open_code = code;
    // The death test matches its pattern against the child's standard error. The dup2 call sends
    // standard output there too, so that text printed on either stream can be matched. The
    // statement runs in the child, so this process keeps its own streams.
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          kvCam_Controller controller;
          ScopedCameraApi api(script_.Api());
          controller.EnumerateDevices();
        },
        testing::ExitedWithCode(1),
        "Camera already opened: Some application is using the camera. Please close all "
        "applications using the camera and restart kvADM.\nkvADM will now close.");
  }
}

TEST_F(CameraRead, OtherOpenFailureRecords2003AndEveryStepAsOutOfDate) {
  // Not one of the two codes that end the process, so enumeration returns and its results can be
  // examined.
  script_.open_code = 6;
  kvCam_Controller controller;
  kvCam* item = Enumerate(controller);

  EXPECT_NE(std::string::npos, output_.find("ERROR: Error after kvOpenDeviceBy (6)\n"));
  // The name comes from the device list; the definitions give two steps.
  EXPECT_EQ("ZE-TEST-1", item->GetParamText("model name"));
  // Worked out from the name in the device list, as no camera was opened to ask.
  EXPECT_EQ("ZE", item->GetParamText("camera family"));
  const std::vector<IssueSeen> issues = Issues(controller);
  // The failed open gives the first issue, and each programming step of the camera's definition
  // adds one 3003. With the two steps here that makes three, in this order.
  ASSERT_EQ(3u, issues.size());
  EXPECT_EQ(2003u, issues[0].id);
  EXPECT_EQ("ZE000001", issues[0].serial);
  EXPECT_FALSE(issues[0].internal);
  EXPECT_EQ(3003u, issues[1].id);
  EXPECT_EQ("firmware CPU", issues[1].parameter);
  EXPECT_EQ(3003u, issues[2].id);
  EXPECT_EQ("firmware FPGA", issues[2].parameter);
  EXPECT_EQ("ZE000001", issues[2].serial);
  // The open gave no handle, so there is nothing to close. The sensor initialisation switch must
  // be set back to 0 all the same.
  EXPECT_EQ(0, script_.closes);
  EXPECT_EQ((std::pair<std::string, int32_t>("cam_sensor_init_disabled", 0)),
            script_.global_sets.back());
}

TEST_F(CameraRead, EnumerationFreesGoneCamerasAndDoesNotReopenPresentOnes) {
  script_.devices = {{"ZE000001", "usb@2:1", "/dev/bus/usb/002/003", "ZE-TEST-1"},
                     {"ZE000002", "usb@2:2", "/dev/bus/usb/002/004", "ZE-TEST-2"}};
  kvCam_Controller controller;
  Enumerate(controller);
  // Each camera was opened once. The script is not replaced in this test, so the list goes on
  // growing and a further open would show up below.
  ASSERT_EQ(2u, script_.opened.size());
  kvCam* first = controller.GetCameraBySerialNumber("ZE000001");
  kvCam* second = controller.GetCameraBySerialNumber("ZE000002");
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  ASSERT_NE(first, second);
  // The order id is the camera's index in the device list, counted from 0.
  EXPECT_EQ("1", second->GetParamText("order_id"));
  EXPECT_EQ("usb@2:2", second->GetParamText("deviceLocPath"));

  // The first camera goes away; the second moves to index 0.
  script_.devices.erase(script_.devices.begin());
  Enumerate(controller);
  // Still 2: the camera that stayed was recognised and not opened again.
  EXPECT_EQ(2u, script_.opened.size());
  // The old pointer can still be used here because the controller empties the item and keeps the
  // object. An emptied item has no serial number text.
  EXPECT_FALSE(first->IsUsed());
  EXPECT_EQ("", first->GetParamText("serial number"));
  EXPECT_TRUE(second->IsUsed());
  // The order id follows the new index, while the item is the same one as before and keeps the
  // model name from its first read.
  EXPECT_EQ("0", second->GetParamText("order_id"));
  EXPECT_EQ("ZE-TEST-2", second->GetParamText("model name"));
}

TEST_F(CameraRead, BandwidthIsReadUnlessSwitchedOff) {
  struct Case {
    bool disable_bw;
    bool read_fails;
    const char* bandwidth;
    bool issue_2204;
    int reads;
  };
  // A failing read changes nothing when the measurement is switched off: the parameter is not
  // asked for at all, so no text is stored and no issue recorded.
  const Case cases[] = {
      {false, false, "400 MByte/s", false, 1},
      {false, true, "Failed to measure.", true, 1},
      {true, false, "", false, 0},
      {true, true, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disable_bw << c.read_fails);
    script_ = CameraScript();
    if (c.read_fails) script_.failing["available_bandwidth"] = 10;
    // Declared before the controller that is given its address, so it is destroyed after it.
    KVADM_CommandLine command_line;
    if (c.disable_bw) command_line.ParseArgument("disable_bw", true, true);
    kvCam_Controller controller;
    controller.SetCommandLine(&command_line);
    kvCam* item = controller.GetCameraByID(0);
    // A bandwidth that cannot be measured does not fail the read as a whole.
    EXPECT_TRUE(Read(controller, item));
    EXPECT_EQ(c.bandwidth, item->GetParamText("bandwidth"));
    EXPECT_EQ(c.reads, script_.ReadCount("available_bandwidth"));
    EXPECT_EQ(c.issue_2204, HasIssueId(controller, 2204));
    if (c.issue_2204) {
      // The bandwidth issue is the last one recorded, which is why the newest record is taken here
      // and again for the level below.
      const IssueSeen issue = Issues(controller).back();
      EXPECT_EQ("bandwidth", issue.parameter);
      EXPECT_TRUE(issue.internal);
      EXPECT_EQ(3u, controller.GetIssue(controller.GetIssueCount() - 1).level);
    }
  }
}

TEST_F(CameraRead, FlashListingKeepsNamedFilesAndStopsAtTheFirstRefusedId) {
  // Id 0 is kept, 1 is dropped for its empty name, 2 for its size of 0, and 3 is kept. Id 4 does
  // not exist, and its refusal ends the listing.
  script_.flash_files = {{"Config.bin", 10}, {"", 5}, {"Empty.bin", 0}, {"FwOperationLog.zip", 7}};
  kvCam_Controller controller;
  kvCam* item = controller.GetCameraByID(0);
  // An entry from an earlier read. It must be gone afterwards, so a read has to clear the list
  // before filling it.
  item->AddFlashFile("stale.bin", 3);
  ASSERT_TRUE(Read(controller, item));

  ASSERT_EQ(2u, item->GetFlashFileCount());
  std::string name;
  int32_t size = 0;
  item->GetFlashFile(0, &name, &size);
  EXPECT_EQ("Config.bin", name);
  EXPECT_EQ(10, size);
  item->GetFlashFile(1, &name, &size);
  EXPECT_EQ("FwOperationLog.zip", name);
  EXPECT_EQ(7, size);
  // Ids are asked in turn from 0. The unusable entries 1 and 2 do not stop the walk, and nothing
  // is asked after the refused 4.
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4}), script_.flash_ids_asked);
}

TEST_F(CameraRead, DefectCountsByFamily) {
  struct Case {
    const char* name;
    const char* pixels;
    const char* columns;
    const char* rows;
  };
  // Columns have no defect (0): nothing is stored for them.
  const Case cases[] = {
      {"ZE-TEST-1", "5", "", "3"},
      {"ZL-TEST-1", "5", "", "3"},
      {"ZK-TEST-1", "5", "", ""},
      {"ZA-TEST-1", "5", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = CameraScript();
    // The script has three row defects for every family, so an empty rows text below means the
    // count was not taken over for that family.
    script_.defects = {{0, 5}, {1, 0}, {2, 3}};
    // Changes the family, which the controller derives from the name's beginning.
    Name(c.name);
    kvCam_Controller controller;
    kvCam* item = controller.GetCameraByID(0);
    ASSERT_TRUE(Read(controller, item));
    EXPECT_EQ(c.pixels, item->GetParamText("defect pixels"));
    EXPECT_EQ(c.columns, item->GetParamText("defect columns"));
    EXPECT_EQ(c.rows, item->GetParamText("defect rows"));
  }
}

TEST_F(CameraRead, ProtocolAndUserIdFollowFamilyAndInterface) {
  struct Case {
    const char* name;
    const char* type;
    bool user_id_unsupported;
    const char* user_id;
    int32_t protocol;
  };
  // The second and third cases share a name and differ in interface, giving protocol 1 over U3V
  // and 0 over USB3. The ZK camera gets 2 over USB3. A refused user id leaves "-" for the ZK
  // camera and an empty text for the U3V one.
  const Case cases[] = {
      {"ZK-TEST-1", "USB3", true, "-", 2},
      {"ZE-TEST-1", "U3V", true, "", 1},
      {"ZE-TEST-1", "USB3", false, "-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = CameraScript();
    Name(c.name);
    script_.texts["device_type"] = c.type;
    if (c.user_id_unsupported) script_.failing["device_user_id"] = 12;
    kvCam_Controller controller;
    kvCam* item = controller.GetCameraByID(0);
    // A refused user id does not fail the read.
    ASSERT_TRUE(Read(controller, item));
    EXPECT_EQ(c.user_id, item->GetParamText("device user id"));
    EXPECT_EQ(c.protocol, item->GetProtocol());
  }
}

TEST(NormalizeVersion, OneCharacterPartsGetALeadingZero) {
  // Each part between dots is padded on its own and parts of two characters stay as they are.
  // Empty parts vanish with their dot, so "1..2" and "1.2." both give "01.02". An empty text stays
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.30", "01.02.30"}, {"10.5", "10.05"}, {"4", "04"},  {"", ""},
      {"1..2", "01.02"},      {"10.11", "10.11"}, {"1.2.", "01.02"},
  };
  for (const auto& [text, expected] : cases) {
    std::string version = text;
    NormalizeVersion(version);
    EXPECT_EQ(expected, version) << text;
  }
}

// ---------------------------------------------------------------------------
// The update server's data.

class ServerData : public CameraRead {
 protected:
  // Replaces the closed port that the base class put into the settings. The server is a member, so
  // it keeps answering until the test is over.
  ServerData() : server_(ServeFixture) { Settings().update_server_host = server_.HostPort(); }

  // Prepares an item without opening a camera: a serial number and a state are enough for the
  // tests of GetDataFromServer.
  kvCam* Camera(kvCam_Controller& controller, const char* serial, uint32_t state) {
    kvCam* item = controller.GetCameraByID(0);
    item->SetParamValue("serial number", serial);
    item->SetState(state);
    return item;
  }

  // No scripted camera API is installed for this call, so what it yields comes from the item, the
  // settings and the update server.
  std::string Fetch(kvCam_Controller& controller, const char* serial) {
    testing::internal::CaptureStdout();
    controller.GetDataFromServer(serial);
    return testing::internal::GetCapturedStdout();
  }

  kvupdtest::TestHttpServer server_;
};

TEST_F(ServerData, OfferedVersionsAreNormalisedAndFeaturesStored) {
  kvCam_Controller controller;
  kvCam* item = Camera(controller, "00000001", kvCam::kStateRead);
  const std::string output = Fetch(controller, "00000001");

  EXPECT_EQ(0u, controller.GetIssueCount()) << output;
  // The list offers the CPU version as 1.2.30, and it is stored in the padded form "01.02.30"
  // under the step's name with "_avail" added. An empty text stands for a version that the server
  // does not offer.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"firmware CPU_avail", "01.02.30"}, {"firmware FPGA_avail", "04.05"},
      {"factory set_avail", "03"},        {"firmware CPU2_avail", ""},
      {"sensor model", "SIMSENSOR-12"},   {"min-bw-limit", "1000"},
      {"hdr-support", "Yes"},             {"protocol_avail", "GenTL,U3V"},
      {"link troughput", "6400"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(value, item->GetParamText(name)) << name;
  }
  // Position 0 means that the start line comes before any other output.
  EXPECT_EQ(0u, output.find("GetDataFromServer started"));
  EXPECT_NE(std::string::npos, output.find("GetDataFromServer finished"));
}

TEST_F(ServerData, EachFailureIsPrintedAndRecordedAs4001) {
  struct Case {
    const char* item_serial;
    uint32_t state;
    const char* asked;
    bool server_down;
    const char* message;
  };
  // In turn: a serial number that no item has, an item in the free state, a camera missing from
  // the product list, and a server that does not answer.
  const Case cases[] = {
      {"00000001", kvCam::kStateRead, "00000099", false, "Camera can't be opened by given sn"},
      {"00000001", kvCam::kStateFree, "00000001", false, "GetDataFromServer camera connection error"},
      {"00000003", kvCam::kStateRead, "00000003", false, "GetDataFromServer camera not defined"},
      {"00000001", kvCam::kStateRead, "00000001", true, "GetDataFromServer download error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Removes the product list left by the case before, so each case has to get its own.
    std::filesystem::remove(Settings().WorkingFile("fw_info.xml"));
    if (c.server_down) {
      // This address stays in the settings for the rest of the test, so the case with the server
      // down has to come last.
      Settings().update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
    }
    kvCam_Controller controller;
    Camera(controller, c.item_serial, c.state);
    const std::string output = Fetch(controller, c.asked);
    EXPECT_NE(std::string::npos,
              output.find(std::string("ERROR: GetDataFromServer - error ") + c.message + "\n"))
        << output;
    EXPECT_NE(std::string::npos, output.find("GetDataFromServer finished"));
    const std::vector<IssueSeen> issues = Issues(controller);
    ASSERT_EQ(1u, issues.size());
    EXPECT_EQ(4001u, issues[0].id);
    // The record has no serial number, even though a camera was asked for by one. Other tests
    // therefore look for 4001 under an empty serial number.
    EXPECT_EQ("", issues[0].serial);
  }
}

// ---------------------------------------------------------------------------
// The whole program with the simulated camera.

// The camera API with the simulated camera's CPU firmware version scripted
// and its opens, closes and sensor initialisation switch watched.
struct WatchedSimulator {
  std::string cpu_version;
  int opens = 0;
  int closes = 0;
  // One entry for each read of the CPU version, holding the value of the global switch at that
  // moment.
  std::vector<int32_t> sensor_init_disabled_while_read;

  CameraApi Api() {
    CameraApi api = DefaultCameraApi();
    // A second table that is never changed. The wrappers copy it and forward to it; forwarding to
    // the changed table would make them call themselves.
    const CameraApi real = DefaultCameraApi();
    api.OpenDeviceBy = [this, real](uint32_t selector, const char* identifier, KVHANDLE* handle) {
      const int32_t code = real.OpenDeviceBy(selector, identifier, handle);
      // Only opens that succeed are counted, so the total can be compared with the number of
      // closes.
      if (code == KV_OK) ++opens;
      return code;
    };
    api.CloseDevice = [this, real](KVHANDLE handle) {
      ++closes;
      return real.CloseDevice(handle);
    };
    api.GetParamString = [this, real](KVHANDLE handle, const char* name, char* buffer,
                                      uint32_t size) {
      if (std::string(name) != "version_mcu1") return real.GetParamString(handle, name, buffer, size);
      // Stays -1 if the switch cannot be read, which differs from both of its real settings and
      // makes a check for 1 fail.
      int32_t value = -1;
      // Asks the library directly with a null handle, so the global value is seen and not a
      // parameter of the open camera.
      kvGetParamInt(nullptr, "cam_sensor_init_disabled", &value);
      sensor_init_disabled_while_read.push_back(value);
      std::snprintf(buffer, size, "%s", cpu_version.c_str());
      return kvreadtest::kOk;
    };
    return api;
  }
};

// Takes the private folder, settings and shell runner from CameraRead but leaves script_ aside:
// the camera here is the library's simulated one, seen through WatchedSimulator.
class SimulatedCamera : public CameraRead {
 protected:
  // Runs the main job with the words given; the application stays for
  // inspection.
  std::string Run(CkvADMDlg& application, KVADM_CommandLine& command_line,
                  const std::vector<std::string>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
      // The dash is cut off and passed on as a flag: "-save_diag" becomes "save_diag" with option
      // true, while a report path goes through whole with option false. The last argument is true
      // for the final word only.
      const bool option = words[i][0] == '-';
      command_line.ParseArgument(option ? words[i].c_str() + 1 : words[i].c_str(), option,
                                 i + 1 == words.size());
    }
    application.SetCommandLine(&command_line);
    testing::internal::CaptureStdout();
    application.RunJob();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(SimulatedCamera, IsReadListedWithServerDataAndReported) {
  struct Case {
    const char* cpu_version;
    bool out_of_date;
    // The bandwidth measurement takes seconds and has nothing to do with
    // the firmware read: one case keeps it.
    bool disable_bw;
  };
  // The server offers 01.02.30, so the cases are an older, an equal and a newer version. Only the
  // older one is out of date; a camera ahead of the server is not marked.
  for (const Case c : {Case{"01.01.07", true, true}, Case{"01.02.30", false, false},
                       Case{"01.03.00", false, true}}) {
    SCOPED_TRACE(c.cpu_version);
    // Lists fetched in the case before go away with the folder, so this case has to download them
    // again.
    std::filesystem::remove_all(Settings().working_dir);
    kvupdtest::TestHttpServer server(ServeFixture);
    Settings().update_server_host = server.HostPort();
    kvapptest::ScopedSimulators simulators(1);
    WatchedSimulator simulator;
    simulator.cpu_version = c.cpu_version;
    // Declared after the simulator because the installed functions point into it; it is therefore
    // taken down first.
    ScopedCameraApi api(simulator.Api());
    const std::string report = dir_.Path("report.xml");

    CkvADMDlg application;
    KVADM_CommandLine command_line;
    std::vector<std::string> words = {"-save_diag", "-diag_path", report};
    // Put at the front so that the report path stays right behind "-diag_path".
    if (c.disable_bw) words.insert(words.begin(), "-disable_bw");
    const std::string output = Run(application, command_line, words);

    EXPECT_EQ(0, command_line.GetExitCode());
    for (const std::string line :
         {"\tmodel name: Camera_Simulator\n", "\tsensor model: SIMSENSOR-12\n",
          "\tformat: 1024x512", "\tserial number: 00000001\n"}) {
      EXPECT_NE(std::string::npos, output.find(line)) << line << output;
    }
    // The line shows the camera's version and then the offered one. A camera that is out of date
    // has the "!" mark in front of the tab.
    const std::string firmware_line =
        std::string("\tfirmware CPU: ") + c.cpu_version + " / 01.02.30\n";
    EXPECT_NE(std::string::npos,
              output.find((c.out_of_date ? "      !" : "") + firmware_line))
        << output;
    kvCam_Controller& controller = application.Controller();
    kvCam* item = controller.GetCameraBySerialNumber("00000001");
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(c.out_of_date, controller.HasIssue("00000001", 3003));
    EXPECT_EQ(!c.out_of_date, item->IsParamVerified("firmware CPU"));
    EXPECT_FALSE(controller.HasIssue("", 4001));

    // Read with the sensor initialisation off, closed, switched back on.
    EXPECT_EQ(std::vector<int32_t>{1}, simulator.sensor_init_disabled_while_read);
    EXPECT_GE(simulator.opens, 1);
    // Every successful open is matched by a close, however often the job opened the camera.
    EXPECT_EQ(simulator.opens, simulator.closes);
    // Starts at a value that is neither on nor off, so a failed read cannot pass for 0.
    int32_t disabled = -1;
    EXPECT_EQ(KV_OK, kvGetParamInt(nullptr, "cam_sensor_init_disabled", &disabled));
    EXPECT_EQ(0, disabled);
    // The report's content is checked only where xmllint is installed; the rest of the case runs
    // without it.
    if (kvapptest::HaveXmllint()) {
      EXPECT_TRUE(kvapptest::XmllintAccepts(report));
      EXPECT_EQ("01.02.30",
                kvapptest::XmllintXPath(
                    report, "string(//cameras/camera/param[name='firmware CPU_avail']/value)"));
    }
  }
}

// No server is started here, so the job runs into the closed port that CameraRead put into the
// settings.
TEST_F(SimulatedCamera, ServerDownRecords4001AndTheReadGoesOn) {
  kvapptest::ScopedSimulators simulators(1);
  WatchedSimulator simulator;
  simulator.cpu_version = "01.02.30";
  ScopedCameraApi api(simulator.Api());
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  const std::string output = Run(application, command_line, {});

  EXPECT_EQ(0, command_line.GetExitCode());
  kvCam_Controller& controller = application.Controller();
  EXPECT_TRUE(controller.HasIssue("", 4001));
  kvCam* item = controller.GetCameraBySerialNumber("00000001");
  ASSERT_NE(nullptr, item);
  // The steps after the server's data were still read.
  EXPECT_EQ("01.02.30", item->GetParamText("firmware CPU"));
  EXPECT_EQ("Camera_Simulator_Path", item->GetParamText("instanceId"));
  // The scripted camera, whose "iscooled" is 1, gives "Supported"; this one takes the other
  // branch.
  EXPECT_EQ("Not supported", item->GetParamText("cooling"));
  EXPECT_EQ(simulator.opens, simulator.closes);
  EXPECT_NE(std::string::npos, output.find("\tmodel name: Camera_Simulator\n")) << output;
}

}  // namespace

namespace camera_read_test {
namespace {

// Entries directly inside a folder.
size_t FolderEntries(const std::string& folder) {
  // Counts direct entries of any kind and does not go into subfolders.
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Files a user who controls the shared folder leaves there for kvADM: a
// product list and a software list that differ from the server's, and a
// host description.
const std::vector<std::pair<std::string, std::string>>& PlantedFiles() {
  // Built on first use and then kept, so the files planted and the texts compared later are the
  // same.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"fw_info.xml",
       [] {
         std::string text = kvupdtest::ReadFile(kFixtures + "products_info.xml");
         // Raises the CPU version offered in the served list to 9.9.99. Both texts have 9
         // characters, so nothing else in the file moves. A job that reads the planted list would
         // then show "09.09.99" in place of "01.02.30".
         const size_t at = text.find("C1:1.2.30");
         if (at != std::string::npos) text.replace(at, 9, "C1:9.9.99");
         return text;
       }()},
      {"sw_info.xml",
       "<?xml version=\"1.0\"?>\n<software_updates><item><version>9.9.9</version>"
       "<short_name>kavri_linux_sp</short_name></item></software_updates>\n"},
      {"hw_arch.xml", "<list><node><description>Computer</description></node></list>\n"},
  };
  return files;
}

void Plant(const std::string& folder) {
  // Each stream is a temporary, closed at the end of its statement, so the content is on disk
  // before the test goes on. The folder must already exist.
  for (const auto& [name, content] : PlantedFiles()) std::ofstream(folder + "/" + name) << content;
}

// The planted files are still there, unchanged, and nothing else is.
void ExpectUntouched(const std::string& folder) {
  SCOPED_TRACE(folder);
  // The count rules out added files and the comparison below rules out missing or changed ones;
  // both are needed to show that the folder is as it was.
  EXPECT_EQ(PlantedFiles().size(), FolderEntries(folder));
  for (const auto& [name, content] : PlantedFiles()) {
    EXPECT_EQ(content, kvupdtest::ReadFile(folder + "/" + name)) << name;
  }
}

// The software list the controller holds: the version of its one package.
std::string ListedPackageVersion(kvCam_Controller& controller) {
  Software_Data_Access& software = controller.SoftwareInformation();
  // Gives a readable text in place of a version, such as "<0 items>", so that a failed comparison
  // shows what the controller held.
  if (software.GetItemCount() != 1) return "<" + std::to_string(software.GetItemCount()) + " items>";
  char version[64] = {};
  if (!software.GetItem(0).GetInfo(Software_Item::kVersion, version, sizeof(version))) return "<none>";
  return version;
}

// The controller is made before the job picks its folder (as the
// application object is): the software list must still go where the job's
// folder is, never into a shared folder the job refused.
TEST_F(ServerData, SoftwareListIsFetchedIntoTheFolderTheJobChose) {
  struct Case {
    const char* name;
    bool shared_is_link;  // else a folder that others can write to
  };
  const Case cases[] = {{"shared name is a link to another folder", true},
                        {"shared folder is writable by others", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a root of its own, "refused0" and then "refused1", so no link or folder of
    // the first is in the way of the second.
    const std::string root = dir_.Path("refused" + std::to_string(n++));
    const std::string elsewhere = root + "/elsewhere";
    ASSERT_TRUE(std::filesystem::create_directories(elsewhere));
    AppSettings settings = Settings();
    settings.working_dir = root + "/kvADM";
    ScopedAppSettings scoped(settings);
    // The folder where the planted files really lie: the link's target in the first case, the
    // working folder itself in the second.
    const std::string refused = c.shared_is_link ? elsewhere : settings.working_dir;
    if (c.shared_is_link) {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), settings.working_dir.c_str()));
    } else {
      ASSERT_EQ(0, mkdir(settings.working_dir.c_str(), 0700));
      // The mode given to mkdir is reduced by the process's umask, while chmod sets it exactly.
      // This makes the folder writable by others whatever the umask is.
      ASSERT_EQ(0, chmod(settings.working_dir.c_str(), 0777));
    }
    Plant(refused);

    // Made while the settings still name the refused folder. A path worked out and kept at this
    // point would lead the software list there.
    kvCam_Controller controller;
    ASSERT_TRUE(ChooseWorkingDirectory());
    // The local copy of the settings still has the first name, since only the global settings move
    // on. For user 1000 the chosen folder is that name with "-1000" added.
    const std::string chosen = settings.working_dir + "-" + std::to_string(geteuid());
    ASSERT_EQ(chosen, Settings().working_dir);

    script_ = CameraScript();
    // The product list knows this serial number, so the read can store an offered version. It is
    // changed in the device list and in the camera's texts to keep the two alike.
    script_.devices[0].serial = "00000001";
    script_.texts["device_sn"] = "00000001";
    ASSERT_TRUE(Read(controller, controller.GetCameraByID(0)));

    EXPECT_FALSE(HasIssueId(controller, 4001)) << output_;
    // The served list has 4.33.2 and the planted one 9.9.9, so the version tells which file was
    // read.
    EXPECT_EQ("4.33.2", ListedPackageVersion(controller));
    EXPECT_EQ(chosen + "/sw_info.xml", controller.SoftwareInformation().GetLocalFile());
    EXPECT_TRUE(std::filesystem::is_regular_file(chosen + "/sw_info.xml"));
    EXPECT_EQ("01.02.30", controller.GetCameraByID(0)->GetParamText("firmware CPU_avail"));
    ExpectUntouched(refused);
  }
}

// The whole job where both the shared name and this user's own name are
// taken by someone else: it works in a fresh private folder, fetches what it
// needs there, and reads or writes nothing in the refused ones.
TEST_F(SimulatedCamera, RefusedFoldersAreNeitherReadNorWritten) {
  const std::string elsewhere = dir_.Path("elsewhere");
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  const std::string shared = Settings().working_dir;
  const std::string own = shared + "-" + std::to_string(geteuid());
  // The base class created this folder, and symlink fails on a name that exists.
  std::filesystem::remove_all(shared);
  ASSERT_EQ(0, symlink(elsewhere.c_str(), shared.c_str()));
  ASSERT_EQ(0, mkdir(own.c_str(), 0700));
  // Makes the second choice unusable as well: the folder carries this user's own name but others
  // can write to it.
  ASSERT_EQ(0, chmod(own.c_str(), 0777));
  Plant(elsewhere);
  Plant(own);

  kvupdtest::TestHttpServer server(ServeFixture);
  Settings().update_server_host = server.HostPort();
  kvapptest::ScopedSimulators simulators(1);
  WatchedSimulator simulator;
  simulator.cpu_version = "01.02.30";
  ScopedCameraApi api(simulator.Api());
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  const std::string output = Run(application, command_line, {"-disable_bw"});

  EXPECT_EQ(0, command_line.GetExitCode()) << output;
  // The offered version is the server's, not the planted list's.
  EXPECT_NE(std::string::npos, output.find("\tfirmware CPU: 01.02.30 / 01.02.30\n")) << output;
  EXPECT_EQ(std::string::npos, output.find("Failed to create kvADM temp directory")) << output;
  kvCam_Controller& controller = application.Controller();
  EXPECT_FALSE(controller.HasIssue("", 4001));
  EXPECT_EQ("4.33.2", ListedPackageVersion(controller));
  ExpectUntouched(elsewhere);
  ExpectUntouched(own);

  const std::string fresh = Settings().working_dir;
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  ASSERT_EQ(0u, fresh.rfind(own + "-", 0)) << fresh;
  // The name adds a dash and six more characters to the user's own folder name, 7 in all.
  EXPECT_EQ(own.size() + 7, fresh.size()) << fresh;
  EXPECT_NE(std::string::npos, output.find("kvADM works in the new private folder " + fresh + "\n"));
  struct stat status {};
  // Unlike stat, lstat does not follow a link, so a link to a folder would fail the check for a
  // directory below.
  ASSERT_EQ(0, lstat(fresh.c_str(), &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(geteuid(), status.st_uid);
  // The mask leaves only the permission bits, without the file type: the owner has full access and
  // nobody else has any.
  EXPECT_EQ(0700u, status.st_mode & 0777);
  for (const char* name : {"hw_arch.xml", "fw_info.xml", "sw_info.xml"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(fresh + "/" + name)) << name;
  }
  // The planted host description lacks this text, so the file must come from a scan made by this
  // job.
  EXPECT_NE(std::string::npos, kvupdtest::ReadFile(fresh + "/hw_arch.xml").find("Test Workstation 9000"));
}

// lspci's figures, reduced as the scan's pipeline prints them, for every PCI
// device of the host: a third-generation link that could run four lanes and
// runs one.
constexpr char kOneLaneOfFour[] =
    "Supported:\tMaxPayload 512 bytes\tSpeed 8GT/s\tWidth x4\n"
    "Status:\tMaxPayload 256 bytes\tSpeed 8GT/s\tWidth x1\n";

// The whole job with a USB camera on the hub of a USB controller that sits
// on a PCIe link: the PCI devices above it are rated, but a USB camera has
// no PCIe link maxima to rate them against, so nothing is recorded as
// unreadable and the camera is not marked, in the console or the report.
TEST_F(CameraRead, UsbCameraBehindAPcieControllerIsNotMarked) {
  Name("ZK-TEST-1");
  const std::string serial = script_.devices[0].serial;
  kvapptest::HostShape host;
  // The hub's device carries the script's serial number, which lets the diagnosis match the
  // scripted camera to its place in the host description.
  host.under_hub =
      kvapptest::UsbDeviceNode("KAVRI [3A5C]", "ZK camera [3A5C:3001]", 2, 3, 1, serial);
  ShellRunner runner = kvapptest::LshwRunner(kvapptest::HostXml(host));
  // A copy of the first function, taken before it is replaced. The new one hands other commands to
  // it and would call itself without the copy.
  const auto lshw = runner.run;
  runner.run = [lshw](const std::string& command) {
    // Whatever device is asked about, the same link figures come back; only the start of the
    // command is compared.
    return command.rfind("lspci -vv -s ", 0) == 0 ? std::string(kOneLaneOfFour) : lshw(command);
  };
  ScopedShellRunner scoped_runner(runner);
  ScopedCameraApi api(script_.Api());

  const std::string report = dir_.Path("usb.xml");
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  const std::vector<std::string> words = {"-save_diag", "-diag_path", report, "-disable_bw"};
  for (size_t i = 0; i < words.size(); ++i) {
    const bool option = words[i][0] == '-';
    command_line.ParseArgument(option ? words[i].c_str() + 1 : words[i].c_str(), option,
                               i + 1 == words.size());
  }
  application.SetCommandLine(&command_line);
  testing::internal::CaptureStdout();
  application.RunJob();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, command_line.GetExitCode()) << output;

  // Diagnosed as a USB camera behind the PCI bridge, with link figures on
  // the devices above it to rate.
  kvCam_Controller& controller = application.Controller();
  kvCam* item = controller.GetCameraBySerialNumber(serial.c_str());
  ASSERT_NE(nullptr, item) << output;
  EXPECT_EQ("3.0", item->GetParamText("PCI bus gen")) << output;
  const std::vector<nodeInfo>& path = item->InterfacePath();
  // The path runs from the host bridge down towards the camera. The first three entries are
  // checked by name.
  ASSERT_EQ(5u, path.size()) << output;
  EXPECT_STREQ("Intel Corporation Host Bridge [8086:3E30]", path[0].device);
  EXPECT_STREQ("Intel Corporation Root Port [8086:1901]", path[1].device);
  const nodeInfo& usb_controller = path[2];
  EXPECT_STREQ("Renesas xHCI Controller [1912:15]", usb_controller.device);
  // From "Width x1" in the status line and "Width x4" in the supported line. The controller thus
  // runs below its maximum, which gives the rating something to work on.
  EXPECT_STREQ("1x", usb_controller.width);
  EXPECT_STREQ("4x", usb_controller.max_width);
  EXPECT_STREQ("3.0", usb_controller.version);

  // Would be recorded if the USB camera's lack of link maxima were treated as a parameter that
  // could not be read.
  EXPECT_FALSE(HasIssueId(controller, 2056)) << output;
  EXPECT_EQ(std::string::npos, output.find("could not find the parameter")) << output;
  // The empty brackets in front of the model name are the place of the camera's mark, so this
  // shows that it has none.
  EXPECT_NE(std::string::npos, output.find("Detected cameras:\n\n [ ]\tmodel name: ZK-TEST-1\n"))
      << output;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str())) << output;
  EXPECT_FALSE(document.select_node("//issues/issue[id=2056]"));
  const pugi::xml_node camera =
      document.select_node(("//hw_items//camera[@sn='" + serial + "']").c_str()).node();
  ASSERT_TRUE(camera) << output;
  // pugixml gives an empty attribute for one that is missing, and that counts as false, so this
  // checks that the attribute is absent.
  EXPECT_FALSE(camera.attribute("warning"));
  // Root hub, controller, bridges: figures without marks.
  for (pugi::xml_node device = camera.parent(); device.parent().name() == std::string("hw_item");
       device = device.parent()) {
    // Names the device in a failure message, since the check below is the same at each step up the
    // tree.
    SCOPED_TRACE(device.attribute("device").value());
    EXPECT_FALSE(device.attribute("warning"));
  }
}

}  // namespace
}  // namespace camera_read_test
