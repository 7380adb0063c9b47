// Results the console tool once dropped and now answers: a device count the
// camera API cannot give, a parameter value too long to store, and a
// software item whose download the server refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Include/kvFAPI/kvApi.h"
#include "app/app_settings.h"
#include "app/cam_item.h"
#include "app/camera_api.h"
#include "app/controller.h"
#include "app/software_data_access.h"
#include "platform/md5.h"
#include "tests/app/app_test_support.h"
#include "tests/app/camera_read_test_support.h"
#include "tests/app/update_server_support.h"

namespace test_console_tool_failures_test {

namespace {

// The camera API's answer to a device count it cannot give.
constexpr int32_t kNotInitialized = KV_NOT_INITIALIZED;

// ------------------------------------------------ controller: device count

// Settings in a private folder, an update server that answers nothing at once
// and a recorded host for the bus scan.
class DroppedResultsController : public ::testing::Test {
 protected:
  DroppedResultsController()
      : settings_(WithClosedServer(kvapptest::PrivateSettings(dir_))),
        runner_(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape()))) {
    std::filesystem::create_directories(Settings().working_dir);
  }

  static AppSettings WithClosedServer(AppSettings settings) {
    settings = kvupdtest::FastTransfers(settings);
    settings.update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
    return settings;
  }

  // One camera enumerated and read with the scripted camera API.
  void EnumerateOneCamera(kvCam_Controller& controller) {
    ScopedCameraApi api(script_.Api());
    testing::internal::CaptureStdout();
    controller.EnumerateDevices();
    testing::internal::GetCapturedStdout();
  }

  // The scripted camera API whose device count fails.
  CameraApi CountFails() {
    CameraApi api = script_.Api();
    api.GetNumberDevices = [](uint32_t*) { return kNotInitialized; };
    return api;
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  ScopedShellRunner runner_;
  kvreadtest::CameraScript script_;
};

TEST_F(DroppedResultsController, ADeviceCountTheCameraApiCannotGiveIsNoChange) {
  struct Case {
    const char* name;
    // Runs the step with the failing count; answers what the step answered.
    std::function<std::string(kvCam_Controller&)> step;
    const char* answers;
    const char* printed;  // a text the step prints, or empty
  };
  const Case cases[] = {
      // The cameras of the last scan are not given back as gone.
      {"enumeration",
       [](kvCam_Controller& controller) {
         controller.EnumerateDevices();
         return std::string();
       },
       "", "Error after kvGetNumberDevices (60)"},
      // Three checks in a row would otherwise see a count of 0 each time and
      // ask for a scan.
      {"scan-need check",
       [](kvCam_Controller& controller) {
         std::string answers;
         for (int i = 0; i < 3; ++i) answers += controller.IsScanNeeded() ? "1" : "0";
         return answers;
       },
       "000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvCam_Controller controller;
    EnumerateOneCamera(controller);
    kvCam* camera = controller.GetCameraByID(0);
    ASSERT_TRUE(camera->IsUsed());
    ASSERT_EQ(1u, controller.GetLastDeviceCount());
    const std::string serial = camera->GetSerialNumber();

    ScopedCameraApi api(CountFails());
    testing::internal::CaptureStdout();
    const std::string answers = c.step(controller);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.answers, answers);
    EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    EXPECT_TRUE(camera->IsUsed());
    EXPECT_EQ(serial, camera->GetSerialNumber());
    EXPECT_EQ(1u, controller.GetLastDeviceCount());
  }
}

// ------------------------------------------------ camera item: stored values

TEST(DroppedResultsCamItem, AValueTooLongToStoreIsAnsweredRefused) {
  const std::string longest(399, 'v');
  const std::string too_long(400, 'w');
  struct Case {
    const char* name;
    const char* before;  // a value stored first under the name, or null
    const std::string* value;
    bool answer;
    const char* after;  // the value found afterwards; null: no parameter
  };
  const Case cases[] = {
      {"stored name keeps its value", "old", &too_long, false, "old"},
      {"new name takes no slot", nullptr, &too_long, false, nullptr},
      {"longest value is stored", "old", &longest, true, longest.c_str()},
      {"longest value under a new name", nullptr, &longest, true, longest.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvCam camera;
    if (c.before != nullptr) ASSERT_TRUE(camera.SetParamValue("format", c.before));
    testing::internal::CaptureStdout();
    const bool answer = camera.SetParamValue("format", c.value->c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.answer, answer);
    if (c.after == nullptr) {
      EXPECT_EQ(nullptr, camera.FindParam("format"));
      EXPECT_STREQ("", camera.GetParamName(0));
      // The slot is free for the next name.
      ASSERT_TRUE(camera.SetParamValue("interface", "USB3"));
      EXPECT_STREQ("interface", camera.GetParamName(0));
    } else {
      EXPECT_EQ(c.after, camera.GetParamText("format"));
    }
  }
}

// ------------------------------------------------ software item: download

TEST(DroppedResultsSoftware, AnItemWhoseDownloadWasRefusedIsNotRun) {
  kvtest::TempDir dir;
  ScopedAppSettings settings(kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir)));
  std::filesystem::create_directories(Settings().working_dir);
  const std::string marker = dir.Path("marker");
  const std::string script = "#!/bin/sh\necho ran > '" + marker + "'\n";
  struct Case {
    const char* name;
    int status;  // the server's answer to the item's download
    bool runs;
  };
  const Case cases[] = {
      // A program of the item's name left in the folder from before is not
      // what was asked for now, even with the right digest.
      {"download refused", 404, false},
      {"download done", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvupdtest::TestHttpServer server([&](const kvupdtest::Request& request) {
      kvupdtest::Reply reply;
      if (request.target == "/dl/tool") {
        reply.status = c.status;
        reply.body = c.status == 200 ? script : "<html>gone</html>";
      } else {
        reply.body = "<software_updates><item><version>1.0</version><short_name>tool"
                     "</short_name><download_url>" +
                     request.headers.at("host") + "/dl/tool</download_url></item></software_updates>";
      }
      return reply;
    });
    AppSettings with_server = Settings();
    with_server.update_server_host = server.HostPort();
    with_server.run_item_md5 = MD5(script.data(), static_cast<int32_t>(script.size())).HexDigest();
    ScopedAppSettings scoped(with_server);
    std::ofstream(Settings().WorkingFile("tool.exe"), std::ios::binary) << script;
    std::filesystem::remove(marker);

    Software_Data_Access list;
    list.SetDownloadDirectory(Settings().working_dir);
    testing::internal::CaptureStdout();
    const bool listed = list.GetVersionDataFromServer();
    bool answered = false;
    const std::string thrown =
        kvupdtest::ThrownText([&] { answered = list.DownloadAndRun("tool", nullptr, nullptr); });
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listed);
    EXPECT_EQ("(nothing thrown)", thrown);
    EXPECT_EQ(c.runs, answered);
    EXPECT_EQ(c.runs, kvupdtest::Exists(marker)) << "the program ran: " << c.runs;
  }
}

}  // namespace

}  // namespace test_console_tool_failures_test
