// The installed program run by a user without root rights, on this host.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "platform/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uid_t kUnprivileged = 65534;
constexpr char kSharedFolder[] = "/tmp/kvADM";

// The processor's product text as lshw reports it to root; empty when lshw
// gives none here.
std::string ProcessorAsRootSeesIt() {
  const std::string xml = RunCommandThroughPopen("lshw -xml -numeric -sanitize 2>/dev/null");
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return std::string();
  return document.select_node("//node[@class='processor']/product").node().child_value();
}

// Runs the program as the unprivileged user with the given arguments, its
// console going to console_file; answers its exit code (-1: it did not end).
int RunAsUnprivileged(const std::vector<std::string>& args, const std::string& console_file) {
  std::vector<char*> argv;
  std::string program = KV_ADM_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
        ::setuid(kUnprivileged) != 0) {
      ::_exit(125);
    }
    if (std::freopen(console_file.c_str(), "w", stdout) == nullptr ||
        ::dup2(::fileno(stdout), 2) < 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(UnprivilegedUser, ReportHoldsThisHostsProcessorWhileRootOwnsTheSharedFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can start the program as another, unprivileged user";
  }
  const std::string processor = ProcessorAsRootSeesIt();
  if (processor.empty()) {
    GTEST_SKIP() << "lshw reports no processor on this host";
  }
  const std::string own_folder = std::string(kSharedFolder) + "-" + std::to_string(kUnprivileged);
  struct stat status {};
  if (::lstat(own_folder.c_str(), &status) == 0 && status.st_uid != kUnprivileged) {
    GTEST_SKIP() << own_folder << " exists and belongs to someone else";
  }
  // Root's private folder is in place, as after a run by root.
  const bool shared_made_here = ::mkdir(kSharedFolder, 0700) == 0;
  ASSERT_EQ(0, ::lstat(kSharedFolder, &status));
  if (status.st_uid != 0 || !S_ISDIR(status.st_mode)) {
    GTEST_SKIP() << kSharedFolder << " is not root's folder here";
  }
  const bool own_made_here = !std::filesystem::exists(own_folder);

  kvtest::TempDir out;
  ASSERT_EQ(0, ::chown(out.path().c_str(), kUnprivileged, kUnprivileged));
  const std::string report = out.Path("report.xml");
  const std::string console = out.Path("console.txt");
  const int code = RunAsUnprivileged({"-save_diag", "-diag_path", report}, console);

  struct stat own {};
  const bool own_found = ::lstat(own_folder.c_str(), &own) == 0;
  struct stat shared {};
  ASSERT_EQ(0, ::lstat(kSharedFolder, &shared));
  if (own_made_here) std::filesystem::remove_all(own_folder);
  if (shared_made_here) std::filesystem::remove_all(kSharedFolder);

  std::ifstream in(console);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0, code) << printed;
  EXPECT_EQ(std::string::npos, printed.find("Failed to create kvADM temp directory")) << printed;
  EXPECT_EQ(std::string::npos, printed.find("failed to run lshw")) << printed;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(report.c_str())) << printed;
  EXPECT_STREQ(processor.c_str(),
               document.select_node("/kvadm_diag_data/hwarch//node[@class='processor']/product")
                   .node()
                   .child_value());
  // The user's folder is private to it; root's stays as it was.
  ASSERT_TRUE(own_found);
  EXPECT_TRUE(S_ISDIR(own.st_mode));
  EXPECT_EQ(kUnprivileged, own.st_uid);
  EXPECT_EQ(0700u, own.st_mode & 0777);
  EXPECT_EQ(0u, shared.st_uid);
  EXPECT_EQ(0700u, shared.st_mode & 0777);
}
