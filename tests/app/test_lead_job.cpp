// The main job run in this process: listing, report, camera selection and
// exit codes.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_dialog.h"
#include "app/command_line.h"
#include "platform/shell_command.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"

namespace {

using kvapptest::RunJob;

// Compared character by character with the end of the output and searched for in it, so a changed
// word, number or line break in the printed text must be repeated here.
constexpr char kNoCameraIssueText[] =
    "\n* No KAVRI camera has been found in the system.\n"
    "  1). Install latest KAVRI Software Package.\n"
    "  2). Add user to plugdev group and re-login.\n"
    "  3). If camera is connected - please disconnect and connect it again. If camera is not "
    "connected - please connect it.\n"
    "  4). Update camera firmware by re-running kvADM with -fwupdate option.\n"
    "  5). Restart this computer.\n";

// Runs the whole job in this process with lshw replaced by a made-up host without cameras. A test
// that needs another host or user opens a runner scope of its own inside this one.
class Job : public ::testing::Test {
 protected:
  Job()
      : settings_(kvapptest::PrivateSettings(dir_)),
        runner_(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape()))) {}

  // Declared first because the settings are built from this folder, and it has to outlive them
  // when the members are destroyed in reverse order.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  ScopedShellRunner runner_;
};

TEST_F(Job, WithoutCamerasListsOnlyTheMissingCameraIssue) {
  std::string output;
  EXPECT_EQ(0, RunJob({}, &output));
  // The list of cameras stays empty, and just the issue follows. The end of the output is compared
  // and not the whole, so text printed earlier, such as scan progress, does not matter here.
  const std::string expected_tail =
      "\n===============================================\n\n"
      "Detected cameras:\n\n"
      "\nDetected issues:\n" +
      std::string(kNoCameraIssueText);
  // Stops before the unsigned subtraction below can wrap around, which would make substr throw.
  ASSERT_GE(output.size(), expected_tail.size());
  EXPECT_EQ(expected_tail, output.substr(output.size() - expected_tail.size())) << output;
  // The scan is also kept as a file, even when no report was asked for.
  EXPECT_TRUE(std::filesystem::exists(Settings().HwArchFile()));
}

TEST_F(Job, InternalIssuesAreCountedButNotListed) {
  // lshw gives nothing: the scan records an internal issue.
  ScopedShellRunner no_lshw(kvapptest::LshwRunner(""));
  std::string output;
  const std::string report = dir_.Path("r.xml");
  EXPECT_EQ(0, RunJob({"-save_diag", "-diag_path", report}, &output));
  EXPECT_NE(std::string::npos, output.find("\nDetected issues:\n"));
  // The internal cause is missing from the console but present in the report below, where
  // is_internal is 1.
  EXPECT_EQ(std::string::npos, output.find("HWinfo browser cannot open or parse info."));
  EXPECT_NE(std::string::npos, output.find(kNoCameraIssueText));
  // These checks need the xmllint tool, and the rest of the test still counts without it.
  if (kvapptest::HaveXmllint()) {
    EXPECT_EQ("1", kvapptest::XmllintXPath(report, "string(//issue[id=2051]/is_internal)"));
    EXPECT_EQ("HWinfo browser cannot open or parse info.",
              kvapptest::XmllintXPath(report, "string(//issue[id=2051]/cause)"));
  }
}

// The folder "missing" is not created by the job, so the save fails. The job then ends before the
// list, and its code 3 differs from the 2 used for updates.
TEST_F(Job, ReportIntoAMissingFolderEndsWithCode3AndNoList) {
  std::string output;
  const std::string report = dir_.Path("missing/r.xml");
  EXPECT_EQ(3, RunJob({"-save_diag", "-diag_path", report}, &output));
  EXPECT_NE(std::string::npos, output.find("Couldn't save report to `" + report + "`!\n"));
  EXPECT_EQ(std::string::npos, output.find("Detected cameras:"));
}

TEST_F(Job, ReportWithoutCamerasHoldsIssueScanAndSummaryHead) {
  std::string output;
  const std::string report = dir_.Path("r.xml");
  EXPECT_EQ(0, RunJob({"-save_diag", "-diag_path", report}, &output));
  EXPECT_NE(std::string::npos, output.find("Report saved to `" + report + "`.\n\n\n"));
  EXPECT_NE(std::string::npos, output.find("Detected cameras:"));
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str()));
  // A path that matches nothing gives an empty node with an empty text in pugixml, so a missing
  // issue fails the comparison and does not crash.
  EXPECT_STREQ("No KAVRI camera has been found in the system.",
               document.select_node("/kvadm_diag_data/issues/issue[id=2002]/cause")
                   .node()
                   .child_value());
  EXPECT_TRUE(document.select_node("/kvadm_diag_data/hwarch/node[description='Computer']"));
  // The summary begins with the computer, whose product name becomes the device attribute of the
  // first item.
  EXPECT_STREQ("Test Workstation 9000",
               document.select_node("/kvadm_diag_data/hw_items/hw_item/@device")
                   .attribute()
                   .value());
  EXPECT_FALSE(document.select_node("/kvadm_diag_data/cameras/camera"));
  if (kvapptest::HaveXmllint()) {
    EXPECT_TRUE(kvapptest::XmllintAccepts(report));
  }
}

// The switch between -diag_path and its value does not use up the wait for a path: the next plain
// word is still taken as the report name.
TEST_F(Job, DiagPathGivenBeforeTheSwitchStillNamesTheReport) {
  std::string output;
  const std::string report = dir_.Path("late.xml");
  EXPECT_EQ(0, RunJob({"-diag_path", "-save_diag", report}, &output));
  EXPECT_TRUE(std::filesystem::exists(report));
}

// Without -diag_path the name comes from the settings, which the fixture has made private to this
// test.
TEST_F(Job, DefaultReportName) {
  std::string output;
  EXPECT_EQ(0, RunJob({"-save_diag"}, &output));
  EXPECT_TRUE(std::filesystem::exists(Settings().default_report_file));
}

// The word after -fwupdate is taken as a serial number. When no camera has it, the job ends before
// the list.
TEST_F(Job, UnknownSerialNumberForTheUpdateEndsWithCode2) {
  std::string output;
  EXPECT_EQ(2, RunJob({"-fwupdate", "NOSUCHCAM"}, &output));
  EXPECT_NE(std::string::npos, output.find("Couldn't find camera with serial number NOSUCHCAM!\n"));
  EXPECT_EQ(std::string::npos, output.find("Detected cameras:"));
}

// FACTORYSETS alone does not start an update, so the job goes on to the list and ends with 0. CPU1
// after the same switch does start one, as the next test shows.
TEST_F(Job, ForcedFactorySetsAloneStillLists) {
  std::string output;
  EXPECT_EQ(0, RunJob({"-fw-prog-force", "FACTORYSETS"}, &output));
  EXPECT_NE(std::string::npos, output.find("Detected cameras:"));
}

TEST_F(Job, UpdateRequestsReachTheUpdateDriver) {
  // The update driver answers false: the job ends with code 2, unlisted.
  const std::vector<std::vector<std::string>> requests = {
      {"-fwupdate"}, {"-do-emergency-fw-update"}, {"-fw-prog-force", "CPU1"}};
  // None of these requests names a camera, so code 2 comes from the update and not from a failed
  // search for a serial number.
  for (const auto& words : requests) {
    SCOPED_TRACE(words[0]);
    std::string output;
    EXPECT_EQ(2, RunJob(words, &output));
    EXPECT_EQ(std::string::npos, output.find("Detected cameras:"));
  }
}

TEST_F(Job, SimulatedCameraIsListedAndReported) {
  // Must exist before the job runs, since the job looks for cameras while it runs.
  kvapptest::ScopedSimulators simulators(1);
  // No update server answers: the camera is still read and listed.
  Settings().update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
  std::string output;
  const std::string report = dir_.Path("sim.xml");
  EXPECT_EQ(0, RunJob({"-save_diag", "-diag_path", report}, &output));
  EXPECT_NE(std::string::npos, output.find("Detected cameras:\n\n [ ]\tmodel name: Camera_Simulator\n"
                                           "\tformat: 1024x512"))
      << output;
  EXPECT_NE(std::string::npos, output.find("\tserial number: 00000001\n")) << output;
  // The line shows the installed and the offered version around a slash. The right side is empty
  // because no server answered.
  EXPECT_NE(std::string::npos, output.find("\tapi package: (not_installed) / \n"));
  EXPECT_NE(std::string::npos, output.find("Connection to update server is not available.")) << output;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str()));
  EXPECT_STREQ("00000001",
               document.select_node("//cameras/camera/param[name='serial number']/value")
                   .node()
                   .child_value());
  // The camera also appears in the hardware summary, with the same serial number as in the camera
  // list.
  EXPECT_STREQ("00000001", document.select_node("//hw_items//camera/@sn").attribute().value());
  if (kvapptest::HaveXmllint()) {
    EXPECT_TRUE(kvapptest::XmllintAccepts(report));
  }
}

TEST_F(Job, UpdateOfAKnownCameraSelectsItsSlot) {
  kvapptest::ScopedSimulators simulators(1);
  CkvADMDlg application;
  KVADM_CommandLine command_line;
  // The switch goes in without its dash and before the serial number, because it decides what the
  // following word means.
  command_line.ParseArgument("fwupdate", true, false);
  command_line.ParseArgument("00000001", false, true);
  // A free slot before the camera: its slot is not its place in the
  // device list.
  application.Controller().GetCameraByID(0)->SetParamValue("serial number", "OLD");
  application.Controller().GetCameraByID(0)->SetParamValue("deviceLocPath", "elsewhere");
  application.Controller().GetCameraByID(0)->SetState(kvCam::kStateRead);
  // The dialog gets a pointer, so the command line has to live until the job is done and its exit
  // code has been read.
  application.SetCommandLine(&command_line);
  testing::internal::CaptureStdout();
  application.RunJob();
  testing::internal::GetCapturedStdout();
  kvCam* selected = application.GetSelectedCamera();
  EXPECT_EQ("00000001", selected->GetSerialNumber());
  // Code 2 is also what an unknown serial number gives, so the code alone proves nothing about the
  // selection; the serial number of the selected camera does.
  EXPECT_EQ(2, command_line.GetExitCode());
}

TEST_F(Job, LocaleIsTheCLocaleInsideTheProgram) {
  // Sets a foreign locale first, so that the C found afterwards must have come from the job. The
  // job changes the environment of this process, and the change outlasts it.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  std::string output;
  RunJob({}, &output);
  EXPECT_STREQ("C", getenv("LC_ALL"));
}

// The real host, when lshw can run here.
TEST(JobOnThisHost, ReportHoldsTheRealScanAndItsComputer) {
  // Taken before the job and with the same options, so that the report can be compared with it
  // node by node.
  const std::string lshw = RunShellCommand("lshw -xml -numeric -sanitize 2>/dev/null");
  if (lshw.empty()) GTEST_SKIP() << "lshw cannot run on this machine";
  pugi::xml_document fresh;
  ASSERT_TRUE(fresh.load_string(lshw.c_str()));
  const std::string computer =
      fresh.select_node("//node[description='Computer']/product").node().child_value();

  kvtest::TempDir dir;
  // No runner scope is opened here, so the job runs the real lshw.
  ScopedAppSettings settings(kvapptest::PrivateSettings(dir));
  std::string output;
  const std::string report = dir.Path("r.xml");
  EXPECT_EQ(0, RunJob({"-save_diag", "-diag_path", report}, &output));
  EXPECT_NE(std::string::npos, output.find("Detected cameras:"));
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str()));
  // Holds on a machine with no camera attached, which this test therefore needs.
  EXPECT_TRUE(document.select_node("/kvadm_diag_data/issues/issue[id=2002]/cause"));
  // Equal counts over the whole tree show that nested nodes were copied into the report too and
  // none were lost on the way.
  EXPECT_EQ(fresh.select_nodes("//node").size(),
            document.select_nodes("/kvadm_diag_data/hwarch//node").size());
  const pugi::xpath_node head = document.select_node("/kvadm_diag_data/hw_items/hw_item");
  ASSERT_TRUE(head);
  EXPECT_EQ(computer, head.node().attribute("device").value());
  if (kvapptest::HaveXmllint()) {
    EXPECT_TRUE(kvapptest::XmllintAccepts(report));
  }
}

// The failure is told in two places: one console line with the command and its exit status, and
// the internal issue 2051 in the report. Empty output and output that is not XML get different
// words, and the quoted command includes sudo when the user is not root.
TEST_F(Job, FailedHostScanIsNamedBesideTheIssueList) {
  struct Case {
    const char* name;
    uid_t euid;
    ShellResult lshw;
    const char* expected_line;  // nullptr: the scan works, no line
  };
  const std::string host = kvapptest::HostXml(kvapptest::HostShape());
  const Case cases[] = {
      {"lshw missing", 0, {"", 127},
       "\nThe host hardware scan failed: \"lshw -xml -numeric -sanitize\" gave no output "
       "(exit status 127).\n"},
      {"lshw refused behind sudo", 1000, {"", 1},
       "\nThe host hardware scan failed: \"sudo -n lshw -xml -numeric -sanitize\" gave no output "
       "(exit status 1).\n"},
      {"lshw prints no XML", 0, {"lshw: out of memory\n", 2},
       "\nThe host hardware scan failed: \"lshw -xml -numeric -sanitize\" gave no readable XML "
       "(exit status 2).\n"},
      {"lshw works", 0, {host, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRunner runner;
    runner.effective_user = [&c] { return c.euid; };
    // The sudo probe succeeds, so user 1000 goes on to call lshw through sudo. The search for
    // "lshw " fits the command with and without sudo; other commands fail with status 1.
    runner.run_with_status = [&c](const std::string& command) {
      if (command == "sudo -n true 2>/dev/null") return ShellResult{"", 0};
      if (command.find("lshw ") != std::string::npos) return c.lshw;
      return ShellResult{"", 1};
    };
    // Built on the function above so that both ways of running a command give the same answer. It
    // refers to the local runner, which therefore has to outlive the scope.
    runner.run = [&runner](const std::string& command) { return runner.run_with_status(command).output; };
    ScopedShellRunner scope(runner);
    std::string output;
    const std::string report = dir_.Path(std::string(c.name) + ".xml");
    EXPECT_EQ(0, RunJob({"-save_diag", "-diag_path", report}, &output));
    const size_t list = output.find("\nDetected issues:\n");
    ASSERT_NE(std::string::npos, list) << output;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(report.c_str()));
    const pugi::xml_node scan_issue =
        document.select_node("/kvadm_diag_data/issues/issue[id=2051]").node();
    // The working scan is the counter-check: neither the line nor the issue may appear.
    if (c.expected_line == nullptr) {
      EXPECT_EQ(std::string::npos, output.find("The host hardware scan failed")) << output;
      EXPECT_FALSE(scan_issue);
      continue;
    }
    // One line, just before the list.
    const std::string line = c.expected_line;
    // The line has to fit in front of the list, otherwise the subtraction below would wrap around.
    ASSERT_GE(list, line.size());
    EXPECT_EQ(line, output.substr(list - line.size(), line.size())) << output;
    // The first and the last occurrence are the same place, so the line is printed once.
    EXPECT_EQ(output.find("The host hardware scan failed"), output.rfind("The host hardware scan failed"));
    EXPECT_STREQ("HWinfo browser cannot open or parse info.", scan_issue.child_value("cause"));
  }
}

TEST_F(Job, FailedHostScanWithTheRealRunnerNamesTheExitStatus) {
  // The search path holds no lshw: the shell cannot find it.
  kvtest::TempDir empty;
  const char* old_path = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // set again.
  const std::string saved = old_path ? old_path : "/usr/bin:/bin";
  ShellRunner root;
  // User 0 keeps sudo out of the command. The other functions of the runner keep their defaults,
  // so a real shell is started, and it gives 127 for a command it cannot find.
  root.effective_user = [] { return uid_t{0}; };
  ScopedShellRunner scope(root);
  ::setenv("PATH", empty.path().c_str(), 1);
  std::string output;
  const int code = RunJob({}, &output);
  ::setenv("PATH", saved.c_str(), 1);
  // Checked after the search path is restored, so a failure here cannot leave later tests without
  // their commands.
  EXPECT_EQ(0, code);
  EXPECT_NE(std::string::npos,
            output.find("\nThe host hardware scan failed: \"lshw -xml -numeric -sanitize\" gave no "
                        "output (exit status 127).\n\nDetected issues:\n"))
      << output;
}

}  // namespace

namespace lead_job_test {
namespace {

// Neither the shared name, nor this user's own, nor a fresh folder beside
// them can be had: the job stops before it scans, downloads or stores
// anything, and says why.
TEST_F(Job, WithoutAPrivateWorkingFolderTheJobStopsWithCode1) {
  // A plain file stands where the parent folder should be, so no folder can be made below it, not
  // even by root.
  const std::string blocker = dir_.File("not_a_folder", "x");
  Settings().working_dir = blocker + "/kvADM";
  std::string output;
  const std::string report = dir_.Path("r.xml");
  EXPECT_EQ(1, RunJob({"-save_diag", "-diag_path", report}, &output));
  EXPECT_NE(std::string::npos,
            output.find("ERROR: No private working folder could be had (" + blocker + "/kvADM: "))
      << output;
  EXPECT_NE(std::string::npos, output.find("; kvADM stops.\n")) << output;
  // The missing scan message shows that the job stopped before its first step, and the missing
  // report shows that nothing was stored.
  EXPECT_EQ(std::string::npos, output.find("Scanning buses")) << output;
  EXPECT_EQ(std::string::npos, output.find("Detected cameras:")) << output;
  EXPECT_FALSE(std::filesystem::exists(report));
  // The setting keeps the refused path; no other folder was quietly put in its place.
  EXPECT_EQ(blocker + "/kvADM", Settings().working_dir);
}

}  // namespace
}  // namespace lead_job_test
