// The controller's scan cycle, working folder, look-ups and console helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/controller.h"
#include "platform/kv_log.h"
#include "platform/shell_command.h"
#include "tests/app/app_test_support.h"

namespace {

// Returns "<absent>" when the camera has no such parameter, so a test can tell a cleared parameter
// from one that holds an unexpected text.
std::string Param(kvCam* camera, const char* name) {
  char text[400] = {};
  if (!camera->GetParamValue(name, text, sizeof(text))) return "<absent>";
  return text;
}

// Fixture that ties a controller to a temporary folder of its own. GoogleTest builds a new one for
// each test, so camera items, issues and the last device count never carry over between tests.
class Controller : public ::testing::Test {
 protected:
  Controller() : settings_(kvapptest::PrivateSettings(dir_)) {}

  // Returns what the enumeration printed; callers that drop the result use it to keep the test
  // output quiet. GoogleTest allows one stdout capture at a time, so don't call this while a test
  // is capturing stdout itself.
  std::string Enumerate() {
    testing::internal::CaptureStdout();
    controller_.EnumerateDevices();
    return testing::internal::GetCapturedStdout();
  }

  // The folder is a real folder of ours that only we may enter.
  static void ExpectPrivateFolder(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a private folder fails the S_ISDIR check
    // below. The fatal assertion leaves this helper only; the calling test carries on.
    ASSERT_EQ(0, lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(geteuid(), status.st_uid);
    EXPECT_EQ(0700u, status.st_mode & 0777);
  }

  // Runs the host scan over a recorded lshw into the chosen folder.
  void ScanIntoChosenFolder() {
    // The recorded host description stands in for a real lshw run, so the result does not depend
    // on the machine running the test.
    ScopedShellRunner runner(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape{})));
    testing::internal::CaptureStdout();
    // The folder has to exist before the scan, which writes hw_arch.xml into it.
    EXPECT_TRUE(controller_.CreateTempDirectory());
    EXPECT_TRUE(controller_.ScanHardware());
    testing::internal::GetCapturedStdout();
  }

  // The declaration order matters: the settings are built from dir_, and the controller comes
  // after both. Destruction runs in reverse, so the controller goes while its settings and folder
  // are still in place.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvCam_Controller controller_;
};

TEST_F(Controller, WorkingFolderIsCreatedPrivate) {
  EXPECT_TRUE(controller_.CreateTempDirectory());
  struct stat status {};
  ASSERT_EQ(0, lstat(Settings().working_dir.c_str(), &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(0700u, status.st_mode & 0777);
  // An existing private folder of ours counts as success.
  EXPECT_TRUE(controller_.CreateTempDirectory());
}

// Each case puts something unacceptable at the working path before the controller looks at it.
// CreateTempDirectory must then return false and print exactly one error line naming that path.
TEST_F(Controller, WorkingFolderThatOthersControlIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
  };
  // A real folder as the link's target, so the refusal is due to the link itself and not to a
  // dangling path.
  const std::string elsewhere = dir_.Path("elsewhere");
  std::filesystem::create_directory(elsewhere);
  const Case cases[] = {
      {"symbolic link to a folder",
       [&](const std::string& path) { ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str())); }},
      {"group and other writable folder",
       [](const std::string& path) {
         ASSERT_EQ(0, mkdir(path.c_str(), 0700));
         // The mode is set by a separate chmod because mkdir applies the umask: with umask 022,
         // mkdir with 0777 would yield 0755, and the folder would not be writable by others.
         ASSERT_EQ(0, chmod(path.c_str(), 0777));
       }},
      {"plain file", [](const std::string& path) { std::fclose(std::fopen(path.c_str(), "w")); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings settings = Settings();
    // A new name for each case (work0, work1, work2) keeps one case's leftovers out of the next
    // one's path.
    settings.working_dir = dir_.Path("work" + std::to_string(n++));
    // The controller was built before this override, yet its error line must name the new path, so
    // it has to read the settings at the time of the call.
    ScopedAppSettings scoped(settings);
    c.prepare(settings.working_dir);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(controller_.CreateTempDirectory());
    EXPECT_EQ("ERROR: Failed to create kvADM temp directory " + settings.working_dir + "\n",
              testing::internal::GetCapturedStdout());
  }
}

// A link planted under the name of a working file must make the write fail and leave the link's
// target as it was. A normal write must yield a file that its owner alone can read and write.
TEST_F(Controller, WorkingFilesAreNotWrittenThroughLinks) {
  ASSERT_TRUE(controller_.CreateTempDirectory());
  const std::string target = dir_.File("target.txt", "keep");
  const std::string link = Settings().WorkingFile("hw_arch.xml");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_FALSE(WriteWorkingFile(link, "replaced"));
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("keep", content);

  const std::string file = Settings().WorkingFile("fresh.txt");
  ASSERT_TRUE(WriteWorkingFile(file, "data"));
  struct stat status {};
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);
}

// Fills in item 2 by hand, with no device behind it, and checks that each look-up leads back to
// the same object.
TEST_F(Controller, LookupsByIndexSerialAndPaths) {
  kvCam* a = controller_.GetCameraByID(2);
  a->SetParamValue("serial number", "SN-A");
  a->SetParamValue("deviceLocPath", "usb@1:2");
  a->SetParamValue("devicePath", "/dev/bus/usb/001/005");
  a->SetState(kvCam::kStateRead);

  EXPECT_EQ(a, controller_.GetCameraBySerialNumber("SN-A"));
  EXPECT_EQ(a, controller_.FindCameraBySN("SN-A"));
  // "SN-" is a prefix of "SN-A"; finding nothing shows that serial numbers are compared whole.
  EXPECT_EQ(nullptr, controller_.GetCameraBySerialNumber("SN-"));
  EXPECT_EQ(a, controller_.GetCameraByLocationPath("usb@1:2"));
  EXPECT_EQ(a, controller_.GetCameraByInstancePath("/dev/bus/usb/001/005"));
  EXPECT_EQ(nullptr, controller_.GetCameraByLocationPath(""));
  EXPECT_EQ(nullptr, controller_.GetCameraByInstancePath(""));
  // Item 2 is in use and items 0 and 1 are not, so the lowest free item is the one expected.
  EXPECT_EQ(controller_.GetCameraByID(0), controller_.GetFreeCamera());
  EXPECT_EQ(2, controller_.GetCameraIndex(a));
  kvCam stranger;
  // A camera object that is not one of the controller's items has no index, which is reported as
  // -1 and not as an exception.
  EXPECT_EQ(-1, controller_.GetCameraIndex(&stranger));

  // The valid range is 0 to 63, so -1 and 64 lie just outside it. The last value is the smallest
  // int32_t, written as a subtraction because 2147483648 does not fit in an int and so cannot
  // simply be negated as one.
  for (const int32_t bad : {-1, 64, -2147483647 - 1}) {
    SCOPED_TRACE(bad);
    try {
      controller_.GetCameraByID(bad);
      // Reached when the call did not throw. The failure is not fatal, so the remaining values are
      // still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("GetCameraByID - invalid ID", error.what());
    }
  }
  EXPECT_NE(nullptr, controller_.GetCameraByID(63));
}

TEST_F(Controller, StatusTextIsPrintedAndKept) {
  testing::internal::CaptureStdout();
  controller_.SetStatus("Scanning buses");
  EXPECT_EQ("\n------- kvCam_Controller::SetStatus - Scanning buses --------\n",
            testing::internal::GetCapturedStdout());
  EXPECT_STREQ("Scanning buses", controller_.GetStatus());
  // The stored status is cut to 99 characters, so a text of 300 must come back with length 99.
  const std::string long_text(300, 's');
  testing::internal::CaptureStdout();
  controller_.SetStatus(long_text.c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(99u, std::strlen(controller_.GetStatus()));
}

TEST_F(Controller, ScanNeededOnlyAfterThreeCallsSeeAnotherCount) {
  // Nothing is attached: the camera API counts 0 devices, which differs
  // from the initial last count until an enumeration has run.
  EXPECT_FALSE(controller_.IsScanNeeded());
  EXPECT_FALSE(controller_.IsScanNeeded());
  EXPECT_TRUE(controller_.IsScanNeeded());
  // The enumeration records 0 as the last count, which now equals what the API reports. Three more
  // calls are made afterwards because a remaining difference would show up only on the third.
  Enumerate();
  EXPECT_EQ(0u, controller_.GetLastDeviceCount());
  EXPECT_FALSE(controller_.IsScanNeeded());
  EXPECT_FALSE(controller_.IsScanNeeded());
  EXPECT_FALSE(controller_.IsScanNeeded());
}

TEST_F(Controller, EnumerationAddsKeepsAndFreesCameraItems) {
  {
    // The simulator exists for this inner block only; the enumeration after the block therefore
    // finds no device and has to free the item.
    kvapptest::ScopedSimulators simulators(1);
    const std::string printed = Enumerate();
    EXPECT_NE(std::string::npos, printed.find("Change was made - kvCamList"));
    kvCam* camera = controller_.GetCameraByID(0);
    EXPECT_EQ(kvCam::kStateRead, camera->GetState());
    EXPECT_EQ("00000001", Param(camera, "serial number"));
    EXPECT_EQ("Camera_Simulator", Param(camera, "model name"));
    EXPECT_EQ("Ca", Param(camera, "camera family"));
    EXPECT_EQ("Camera_Simulator_Path", Param(camera, "deviceLocPath"));
    EXPECT_EQ("Camera_Simulator_Path", Param(camera, "devicePath"));
    EXPECT_EQ("0", Param(camera, "order_id"));
    EXPECT_EQ(1u, controller_.GetLastDeviceCount());

    // The same camera again keeps its item and is not read anew.
    camera->SetParamValue("marker", "kept");
    Enumerate();
    EXPECT_EQ("kept", Param(camera, "marker"));
    // Item 1 staying unused shows that the repeated enumeration did not add the same camera a
    // second time.
    EXPECT_FALSE(controller_.GetCameraByID(1)->IsUsed());
  }
  // Gone: the item is freed and its parameters cleared.
  Enumerate();
  kvCam* camera = controller_.GetCameraByID(0);
  EXPECT_FALSE(camera->IsUsed());
  EXPECT_EQ("<absent>", Param(camera, "serial number"));
}

// The item has a state and a serial number but no device or location path, so it cannot be matched
// to a device by path. Enumerating must free it even though another device is found, and that
// device takes item 0.
TEST_F(Controller, ItemsWithoutPathsAreFreedWhenTheirDeviceIsGone) {
  kvCam* placeholder = controller_.GetCameraByID(5);
  placeholder->SetParamValue("serial number", "-");
  placeholder->SetState(kvCam::kStateBootLoader);
  kvapptest::ScopedSimulators simulators(1);
  Enumerate();
  EXPECT_FALSE(placeholder->IsUsed());
  EXPECT_TRUE(controller_.GetCameraByID(0)->IsUsed());
}

// Checks both sides of the request flag: without a request ScanIfRequested succeeds and does
// nothing, and with one it runs enumeration, bus scan and diagnosis in that order. The controller
// is not ready from the request until the scan has finished.
TEST_F(Controller, ScanRunsEveryStepOnceWhenRequested) {
  kvapptest::HostShape shape;
  ScopedShellRunner runner(kvapptest::LshwRunner(kvapptest::HostXml(shape)));
  ASSERT_TRUE(controller_.CreateTempDirectory());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(controller_.ScanIfRequested());  // nothing requested
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  controller_.RequestRescan();
  EXPECT_FALSE(controller_.IsReady());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(controller_.ScanIfRequested());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(controller_.IsReady());
  const size_t enumerate = printed.find("SetStatus - Enumerating cameras");
  const size_t scan = printed.find("SetStatus - Scanning buses");
  const size_t diagnose = printed.find("SetStatus - Diagnosing issues");
  // Checking the last step is enough: find returns npos, the largest size_t, for a missing text,
  // so a missing earlier step would fail one of the two comparisons below.
  ASSERT_NE(std::string::npos, diagnose);
  EXPECT_LT(enumerate, scan);
  EXPECT_LT(scan, diagnose);
  EXPECT_TRUE(controller_.HardwareScan().IsLoaded());
  EXPECT_TRUE(std::filesystem::exists(Settings().HwArchFile()));
  EXPECT_EQ(1u, controller_.GetIssueCount());
  EXPECT_EQ(2002u, controller_.GetIssue(0).id);

  // A second scan starts with an empty issue list.
  controller_.RequestRescan();
  testing::internal::CaptureStdout();
  controller_.ScanIfRequested();
  testing::internal::GetCapturedStdout();
  // If the list were not emptied, the same issue would be there twice and the count would be 2.
  EXPECT_EQ(1u, controller_.GetIssueCount());
}

// A failed lshw run must show up in four ways: a false result, an error line, a single issue
// marked internal, and no loaded hardware tree.
TEST_F(Controller, FailedHardwareScanIsAnInternalIssue) {
  ScopedShellRunner runner(kvapptest::LshwRunner(""));
  ASSERT_TRUE(controller_.CreateTempDirectory());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(controller_.ScanHardware());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("ERROR: failed to run lshw!"));
  // Fatal on purpose, since the next lines read issue 0 and need it to exist.
  ASSERT_EQ(1u, controller_.GetIssueCount());
  EXPECT_EQ(2051u, controller_.GetIssue(0).id);
  EXPECT_EQ(1, controller_.GetIssue(0).internal);
  EXPECT_FALSE(controller_.HardwareScan().IsLoaded());
}

// A rescan (the update driver asks for one after an update) whose lshw run
// fails must not diagnose or report the host through the earlier scan's tree.
TEST_F(Controller, AFailedRescanKeepsNothingOfTheEarlierScan) {
  ASSERT_TRUE(controller_.CreateTempDirectory());
  {
    kvapptest::HostShape shape;
    // This runner lives in the inner block, so it is gone before the failing one is installed
    // below.
    ScopedShellRunner runner(kvapptest::LshwRunner(kvapptest::HostXml(shape)));
    testing::internal::CaptureStdout();
    // The result is kept and asserted after the capture has ended; a fatal assertion in between
    // would leave the test with stdout still captured.
    const bool scanned = controller_.ScanHardware();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(scanned);
    ASSERT_TRUE(controller_.HardwareScan().IsLoaded());
  }
  ScopedShellRunner runner(kvapptest::LshwRunner(""));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(controller_.ScanHardware());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, controller_.GetIssueCount());
  EXPECT_EQ(2051u, controller_.GetIssue(0).id);
  EXPECT_FALSE(controller_.HardwareScan().IsLoaded());
  // The file written by the first scan must go as well, or a later reader would take the old host
  // description for the current one.
  EXPECT_FALSE(std::filesystem::exists(Settings().HwArchFile()));
}

TEST(ControllerHelpers, FileHasData) {
  kvtest::TempDir dir;
  EXPECT_TRUE(FileHasData(dir.File("full", "x").c_str()));
  EXPECT_FALSE(FileHasData(dir.File("empty", "").c_str()));
  // A missing file and a null path both count as having no data; neither is an error for the
  // caller.
  EXPECT_FALSE(FileHasData(dir.Path("missing").c_str()));
  EXPECT_FALSE(FileHasData(nullptr));
}

TEST(ControllerHelpers, ApiErrorLine) {
  testing::internal::CaptureStdout();
  PrintApiError("kvOpenDeviceBy", 57);
  EXPECT_EQ("ERROR: Error after kvOpenDeviceBy (57)\n", testing::internal::GetCapturedStdout());
}

TEST(ControllerHelpers, MessageBoxAsksOnTheConsole) {
  kvtest::TempDir dir;
  const std::string answers = dir.File("answers", "yes please\nYes\nno\ny");
  // Replaces stdin for the whole process. The calls below use up the four answers one line at a
  // time, so the order of the cases has to match the order of the lines.
  ASSERT_NE(nullptr, std::freopen(answers.c_str(), "r", stdin));
  struct Case {
    int32_t type;
    int32_t expected;
  };
  // In order: "yes please" gives 6, "Yes" gives 0 because the capital letter is not accepted, "no"
  // gives 0, and "y" gives 6 although no line break follows it. The fifth call meets the end of
  // the input and gives 0. The last case has type 0, which prints the question without "(y/n)" and
  // returns 0.
  const Case cases[] = {{4, 6}, {4, 0}, {4, 0}, {4, 6}, {4, 0}, {0, 0}};
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, MessageBox("Continue?", "Question", c.type));
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("Question: Continue? (y/n):\n"));
  EXPECT_NE(std::string::npos, printed.find("Question: Continue?\n"));
  // Keeps later readers of stdin in this process away from the answers file; they meet the end of
  // input at once.
  std::freopen("/dev/null", "r", stdin);
}

}  // namespace

namespace {

// Entries directly inside a folder.
size_t EntryCount(const std::string& folder) {
  size_t count = 0;
  // The iterator does not descend into subfolders and leaves out "." and "..", so 0 means that
  // nothing at all was created in the folder.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Plants a different object at the shared path in each case and checks which folder is chosen. An
// absent or private folder is used as it is; any other makes ChooseWorkingDirectory fall back to
// the same path with the user's number appended. A scan then proves that the files land in the
// chosen folder and nowhere else.
TEST_F(Controller, WorkingFolderThatCannotBeUsedMakesWayForAPrivateOne) {
  struct Case {
    const char* name;
    bool needs_root;  // only root can give a folder to another user
    std::function<void(const std::string&, const std::string&)> plant;  // (path, elsewhere)
    bool shared_is_used;
  };
  const Case cases[] = {
      {"no folder yet", false, [](const std::string&, const std::string&) {}, true},
      {"our own private folder", false,
       [](const std::string& path, const std::string&) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); },
       true},
      {"folder of another user", true,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(0, mkdir(path.c_str(), 0700));
         // 65534 merely has to differ from the effective user, which is 0 whenever this case runs.
         ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
       },
       false},
      {"symbolic link to a folder", false,
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
       },
       false},
      {"group writable folder", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(0, mkdir(path.c_str(), 0700));
         ASSERT_EQ(0, chmod(path.c_str(), 0770));
       },
       false},
      {"other writable folder", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(0, mkdir(path.c_str(), 0700));
         ASSERT_EQ(0, chmod(path.c_str(), 0707));
       },
       false},
  };
  // The trace level is global to the process, so it is remembered here and put back in each round.
  const uint8_t trace_level = GetTraceLevel();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    // Each case gets its own parent folder; otherwise the fallback folder made in one case would
    // already exist in the next.
    const std::string root = dir_.Path("case" + std::to_string(n++));
    ASSERT_TRUE(std::filesystem::create_directory(root));
    const std::string elsewhere = root + "/elsewhere";
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    AppSettings settings = Settings();
    settings.working_dir = root + "/kvADM";
    ScopedAppSettings scoped(settings);
    c.plant(settings.working_dir, elsewhere);
    // With effective user 1000, a refused ".../kvADM" leads to ".../kvADM-1000".
    const std::string expected =
        c.shared_is_used ? settings.working_dir
                         : settings.working_dir + "-" + std::to_string(geteuid());

    SetTraceLevel(KV_DL_TRACE);
    testing::internal::CaptureStderr();
    const bool chosen = ChooseWorkingDirectory();
    const std::string trace = testing::internal::GetCapturedStderr();
    // Restored before the first assertion that can end the test, so a failure does not leave
    // tracing on for later tests.
    SetTraceLevel(trace_level);
    ASSERT_TRUE(chosen);
    // The choice is written back into the global settings, while the local copy still holds the
    // shared path that was asked for.
    EXPECT_EQ(Settings().working_dir, expected);
    EXPECT_NE(trace.find("kvADM working folder: " + expected + "\n"), std::string::npos) << trace;

    ExpectPrivateFolder(expected);

    // The scan writes into the folder chosen, and nothing reaches the other.
    ScanIntoChosenFolder();
    EXPECT_TRUE(std::filesystem::is_regular_file(expected + "/hw_arch.xml"));
    EXPECT_EQ(0u, EntryCount(elsewhere));
    // is_directory follows links, so the link case has to be excluded separately; its target is
    // already covered by the check on elsewhere.
    if (!c.shared_is_used && std::filesystem::is_directory(settings.working_dir) &&
        !std::filesystem::is_symlink(settings.working_dir)) {
      EXPECT_EQ(0u, EntryCount(settings.working_dir));
    }
  }
}

// Spoils both the shared folder (a link) and the user's own fallback (writable by everyone), which
// leaves a newly made folder with a random suffix as the last resort.
TEST_F(Controller, BothPlantedFoldersMakeWayForAFreshPrivateOne) {
  const std::string elsewhere = dir_.Path("elsewhere");
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  const std::string shared = Settings().working_dir;
  const std::string own = shared + "-" + std::to_string(geteuid());
  ASSERT_EQ(0, symlink(elsewhere.c_str(), shared.c_str()));
  ASSERT_EQ(0, mkdir(own.c_str(), 0700));
  ASSERT_EQ(0, chmod(own.c_str(), 0777));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(ChooseWorkingDirectory());
  const std::string fresh = Settings().working_dir;
  EXPECT_EQ("kvADM works in the new private folder " + fresh + "\n",
            testing::internal::GetCapturedStdout());
  // own + "-" and six characters mkdtemp chose.
  ASSERT_EQ(0u, fresh.rfind(own + "-", 0)) << fresh;
  EXPECT_EQ(own.size() + 7, fresh.size()) << fresh;
  ExpectPrivateFolder(fresh);

  ScanIntoChosenFolder();
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh + "/hw_arch.xml"));
  // Neither the link's target nor the refused fallback may receive anything from the scan.
  EXPECT_EQ(0u, EntryCount(elsewhere));
  EXPECT_EQ(0u, EntryCount(own));

  // A second run in the same process keeps the folder it was given.
  EXPECT_TRUE(ChooseWorkingDirectory());
  EXPECT_EQ(fresh, Settings().working_dir);
}

TEST_F(Controller, NoWorkingFolderIsChosenWhenNoneCanBeMade) {
  // A plain file as the parent makes every attempt below it fail with "Not a directory", and does
  // so even for root, whom folder permissions would not stop.
  const std::string blocker = dir_.File("not_a_folder", "x");
  const std::string shared = blocker + "/kvADM";
  Settings().working_dir = shared;
  std::string why;
  EXPECT_FALSE(ChooseWorkingDirectory(&why));
  // A failed choice leaves the configured path as it was.
  EXPECT_EQ(shared, Settings().working_dir);
  const std::string own = shared + "-" + std::to_string(geteuid());
  // The reason lists the three attempts in the order they are made: the shared folder, the user's
  // own folder, and the mkdtemp pattern with its six X characters still in place. Each has its own
  // error text, and "; " separates them.
  EXPECT_EQ(shared + ": Not a directory; " + own + ": Not a directory; " + own +
                "-XXXXXX: Not a directory",
            why);
}

}  // namespace
