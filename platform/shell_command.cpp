#include "platform/shell_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

// -n: sudo fails at once instead of waiting for a password.
constexpr char kSudoPrefix[] = "sudo -n ";
// Output is read in pieces of at most this many characters.
constexpr size_t kReadPiece = 127;

std::mutex& RunnerMutex() {
  static std::mutex mutex;
  return mutex;
}

ShellRunner& InstalledRunner() {
  static ShellRunner runner = DefaultShellRunner();
  return runner;
}

ShellRunner CurrentRunner() {
  std::lock_guard<std::mutex> lock(RunnerMutex());
  return InstalledRunner();
}

}  // namespace

ShellRunner DefaultShellRunner() {
  return ShellRunner{[] { return ::geteuid(); }, RunCommandThroughPopen};
}

ShellRunner InstallShellRunner(ShellRunner runner) {
  const ShellRunner defaults = DefaultShellRunner();
  if (!runner.effective_user) {
    runner.effective_user = defaults.effective_user;
  }
  if (!runner.run) {
    runner.run = defaults.run;
  }
  std::lock_guard<std::mutex> lock(RunnerMutex());
  std::swap(InstalledRunner(), runner);
  return runner;
}

std::string RunCommandThroughPopen(const std::string& command) {
  if (command.find('\0') != std::string::npos) {
    return std::string();
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::string();
  }
  std::string output;
  char piece[kReadPiece];
  for (;;) {
    const size_t count = std::fread(piece, 1, sizeof(piece), pipe);
    output.append(piece, count);
    if (count == sizeof(piece)) {
      continue;
    }
    if (std::ferror(pipe) && errno == EINTR) {
      std::clearerr(pipe);
      continue;
    }
    break;
  }
  ::pclose(pipe);
  return output;
}

std::string RunShellCommand(const std::string& command) {
  const ShellRunner runner = CurrentRunner();
  if (runner.effective_user() != 0) {
    return runner.run(kSudoPrefix + command);
  }
  return runner.run(command);
}

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}
