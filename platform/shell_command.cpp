#include "platform/shell_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// -n: sudo fails at once instead of waiting for a password.
constexpr char kSudoPrefix[] = "sudo -n ";
// Succeeds only when sudo runs commands for this user without a password;
// what it says when it cannot (no sudo, a password asked) is not the user's
// business.
constexpr char kSudoProbe[] = "sudo -n true 2>/dev/null";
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

// Whether sudo works for the installed runner's user; unknown until asked.
std::optional<bool>& SudoAnswer() {
  static std::optional<bool> answer;
  return answer;
}

ShellRunner CurrentRunner() {
  std::lock_guard<std::mutex> lock(RunnerMutex());
  return InstalledRunner();
}

// Asks the runner once whether "sudo -n" can be used.
[[nodiscard]] bool SudoWorks(const ShellRunner& runner) {
  {
    std::lock_guard<std::mutex> lock(RunnerMutex());
    if (SudoAnswer().has_value()) return *SudoAnswer();
  }
  const bool works = !runner.run_with_status || runner.run_with_status(kSudoProbe).exit_status == 0;
  std::lock_guard<std::mutex> lock(RunnerMutex());
  if (!SudoAnswer().has_value()) SudoAnswer() = works;
  return *SudoAnswer();
}

}  // namespace

ShellRunner DefaultShellRunner() {
  return ShellRunner{[] { return ::geteuid(); }, RunCommandThroughPopen,
                     RunCommandThroughPopenWithStatus};
}

ShellRunner InstallShellRunner(ShellRunner runner) {
  const ShellRunner defaults = DefaultShellRunner();
  if (!runner.effective_user) {
    runner.effective_user = defaults.effective_user;
  }
  if (!runner.run) {
    runner.run = defaults.run;
    if (!runner.run_with_status) runner.run_with_status = defaults.run_with_status;
  }
  std::lock_guard<std::mutex> lock(RunnerMutex());
  std::swap(InstalledRunner(), runner);
  SudoAnswer().reset();
  return runner;
}

std::string RunCommandThroughPopen(const std::string& command) {
  return RunCommandThroughPopenWithStatus(command).output;
}

ShellResult RunCommandThroughPopenWithStatus(const std::string& command) {
  ShellResult result;
  if (command.find('\0') != std::string::npos) {
    return result;
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::string& output = result.output;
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
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  }
  return result;
}

std::string RunShellCommand(const std::string& command) {
  const ShellRunner runner = CurrentRunner();
  if (runner.effective_user() != 0 && SudoWorks(runner)) {
    return runner.run(kSudoPrefix + command);
  }
  return runner.run(command);
}

ShellResult RunShellCommandWithStatus(const std::string& command, std::string* command_run) {
  const ShellRunner runner = CurrentRunner();
  const std::string line =
      runner.effective_user() != 0 && SudoWorks(runner) ? kSudoPrefix + command : command;
  if (command_run != nullptr) *command_run = line;
  if (runner.run_with_status) return runner.run_with_status(line);
  return ShellResult{runner.run(line), 0};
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
