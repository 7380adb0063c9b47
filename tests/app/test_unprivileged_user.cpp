// The installed program run by a user without root rights, on this host, from
// a copy that user can reach wherever the checkout lies.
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
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/shell_command.h"

namespace unprivileged_user_test {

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

// Runs step in a child process that has become the unprivileged user (no
// supplementary groups); answers the child's exit code: step's answer, 125
// when the user could not be taken, -1 when the child did not end.
template <typename Step>
int AsUnprivileged(Step&& step) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
        ::setuid(kUnprivileged) != 0) {
      ::_exit(125);
    }
    ::_exit(step());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool UnprivilegedMay(const std::string& path, int mode) {
  return AsUnprivileged([&] { return ::access(path.c_str(), mode) == 0 ? 0 : 1; }) == 0;
}

// The shared libraries the dynamic loader finds for program, as
// (name the program asks for, file found), from ldd.
std::vector<std::pair<std::string, std::string>> LoadedLibraries(const std::string& program) {
  std::vector<std::pair<std::string, std::string>> libraries;
  std::istringstream lines(RunCommandThroughPopen("ldd '" + program + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    // "\tlibkvapi.so => /build/API/kvFAPI/libkvapi.so (0x...)"
    std::istringstream words(line);
    std::string name, arrow, file;
    if (words >> name >> arrow >> file && arrow == "=>" && file.front() == '/') {
      libraries.emplace_back(name, file);
    }
  }
  return libraries;
}

// kvADM in a folder of its own that the unprivileged user can enter, so the
// program runs wherever the checkout lies (also in a folder only its owner
// may enter): the program and every library it loads that the user cannot
// read where it lies (the build tree's), found through LD_LIBRARY_PATH; and
// "out", the user's own folder for what the program writes. reason() says
// why this could not be arranged (then nothing is there).
class ReachableProgram {
 public:
  ReachableProgram() {
    if (!MakeFolder()) return;
    const std::string program = KV_ADM_PROGRAM;
    const auto libraries = LoadedLibraries(program);
    if (libraries.empty()) {
      Fail("ldd lists no library of " + program);
      return;
    }
    std::error_code error;
    const std::filesystem::path bin = folder_ / "bin";
    std::filesystem::create_directory(bin, error);
    program_ = (bin / "kvADM").string();
    if (!error) std::filesystem::copy_file(program, program_, error);
    for (const auto& [name, file] : libraries) {
      if (error) break;
      if (UnprivilegedMay(file, R_OK)) continue;
      copied_.push_back(name);
      std::filesystem::copy_file(file, bin / name, error);
    }
    library_path_ = bin.string();
    out_ = (folder_ / "out").string();
    if (!error) std::filesystem::create_directory(out_, error);
    if (error) {
      Fail("cannot copy kvADM into " + bin.string() + ": " + error.message());
      return;
    }
    if (::chmod(bin.c_str(), 0755) != 0 || ::chmod(program_.c_str(), 0755) != 0 ||
        ::chown(out_.c_str(), kUnprivileged, kUnprivileged) != 0) {
      Fail("cannot hand " + folder_.string() + " to user 65534");
      return;
    }
    for (const std::string& name : copied_) ::chmod((bin / name).c_str(), 0644);
    if (!UnprivilegedMay(program_, X_OK)) {
      Fail("user 65534 cannot run " + program_);
      return;
    }
    if (!MakeEnvironment(bin)) Fail("cannot copy the sanitizer's files into " + bin.string());
  }
  ~ReachableProgram() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ReachableProgram(const ReachableProgram&) = delete;
  ReachableProgram& operator=(const ReachableProgram&) = delete;

  const std::string& reason() const { return reason_; }
  const std::string& program() const { return program_; }
  const std::string& library_path() const { return library_path_; }
  const std::string& out() const { return out_; }
  // Names of the libraries copied beside the program.
  const std::vector<std::string>& copied() const { return copied_; }
  // The environment of the run: this process's, with every sanitizer option
  // that names a file the user cannot read (the suppressions of a build in a
  // private checkout) pointing at a readable copy beside the program.
  const std::vector<std::string>& environment() const { return environment_; }

 private:
  // A fresh folder, readable by all, in the first temporary folder the user
  // can enter: TMPDIR's may lie in a private folder too.
  bool MakeFolder() {
    std::error_code error;
    std::vector<std::string> bases = {"/tmp", "/var/tmp", "/dev/shm"};
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (!error) bases.insert(bases.begin(), temp.string());
    for (const std::string& base : bases) {
      std::string pattern = base + "/kvadm_unprivileged_XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      if (::chmod(pattern.c_str(), 0755) == 0 && UnprivilegedMay(pattern, X_OK)) {
        folder_ = pattern;
        return true;
      }
      std::filesystem::remove_all(pattern, error);
    }
    reason_ = "no temporary folder here that user 65534 can enter";
    return false;
  }
  bool MakeEnvironment(const std::filesystem::path& bin) {
    static const char* const kSanitizerOptions[] = {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=",
                                                    "UBSAN_OPTIONS="};
    for (char** v = environ; *v != nullptr; ++v) {
      std::string variable = *v;
      for (const char* prefix : kSanitizerOptions) {
        if (variable.rfind(prefix, 0) != 0) continue;
        const std::string name = variable.substr(0, variable.find('=') + 1);
        std::string options;
        std::istringstream items(variable.substr(name.size()));
        std::string item;
        while (std::getline(items, item, ':')) {
          const std::string key = "suppressions=";
          if (item.rfind(key, 0) == 0) {
            std::string file = item.substr(key.size());
            if (file.size() >= 2 && (file.front() == '"' || file.front() == '\'') && file.back() == file.front()) {
              file = file.substr(1, file.size() - 2);
            }
            if (!file.empty() && !UnprivilegedMay(file, R_OK)) {
              const std::filesystem::path copy =
                  bin / (name.substr(0, name.size() - 1) + ".supp");
              std::error_code error;
              std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing,
                                         error);
              if (error || ::chmod(copy.c_str(), 0644) != 0) return false;
              item = key + copy.string();
            }
          }
          if (!options.empty()) options += ':';
          options += item;
        }
        variable = name + options;
      }
      environment_.push_back(variable);
    }
    return true;
  }
  void Fail(const std::string& reason) {
    reason_ = reason;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }

  std::filesystem::path folder_;
  std::string program_;
  std::string library_path_;
  std::string out_;
  std::vector<std::string> copied_;
  std::vector<std::string> environment_;
  std::string reason_;
};

// Runs the program as the unprivileged user with the given arguments and
// library path, its console going to console_file; answers its exit code
// (-1: it did not end).
int RunAsUnprivileged(const ReachableProgram& kvadm, const std::vector<std::string>& args,
                      const std::string& console_file) {
  std::vector<std::string> texts = {kvadm.program()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // The environment as it is, the copy's folder first on the library path.
  std::vector<std::string> variables;
  std::string library_path = "LD_LIBRARY_PATH=" + kvadm.library_path();
  for (const std::string& variable : kvadm.environment()) {
    if (variable.rfind("LD_LIBRARY_PATH=", 0) == 0) {
      if (variable.size() > 16) library_path += ":" + variable.substr(16);
    } else {
      variables.push_back(variable);
    }
  }
  variables.push_back(library_path);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  return AsUnprivileged([&] {
    if (std::freopen(console_file.c_str(), "w", stdout) == nullptr ||
        ::dup2(::fileno(stdout), 2) < 0) {
      return 126;
    }
    ::execve(argv[0], argv.data(), envp.data());
    return 127;
  });
}

TEST(UnprivilegedUser, ReportHoldsThisHostsProcessorWhileRootOwnsTheSharedFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can start the program as another, unprivileged user";
  }
  const std::string processor = ProcessorAsRootSeesIt();
  if (processor.empty()) {
    GTEST_SKIP() << "lshw reports no processor on this host";
  }
  // The program runs from a copy the user can reach, wherever the checkout lies.
  const ReachableProgram kvadm;
  if (!kvadm.reason().empty()) {
    GTEST_SKIP() << kvadm.reason();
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

  const std::string report = kvadm.out() + "/report.xml";
  const std::string console = kvadm.out() + "/console.txt";
  const int code = RunAsUnprivileged(kvadm, {"-save_diag", "-diag_path", report}, console);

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

}  // namespace

}  // namespace unprivileged_user_test
