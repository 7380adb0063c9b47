// Runs shell commands and collects what they write to standard output.
//
// Every command goes through one runner, a pair of functions that tests can
// replace with recorded output: one tells the effective user id, the other
// runs a complete command line. The default runner asks geteuid() and runs
// the command through popen().
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

// What a finished command gave: its standard output and its exit status
// (-1 when it could not be started or did not end normally).
struct ShellResult {
  std::string output;
  int exit_status = -1;
};

struct ShellRunner {
  // Effective user id of the process; 0 is root.
  std::function<uid_t()> effective_user;
  // Runs a complete command line through the shell and returns its standard
  // output (empty when it cannot be started).
  std::function<std::string(const std::string& command)> run;
  // Runs a complete command line and also tells its exit status. It answers
  // whether "sudo -n true" succeeds, asked once per installed runner before
  // the first command of a user that is not root. When run is replaced and
  // this member is left empty, the replacement stands for a working sudo and
  // is not asked.
  std::function<ShellResult(const std::string& command)> run_with_status = {};
};

// The runner that uses the real system.
ShellRunner DefaultShellRunner();

// Replaces the process-wide runner and returns the previous one. An empty
// member falls back to the default one. Meant for tests; do not swap while
// another thread is inside RunShellCommand's runner.
ShellRunner InstallShellRunner(ShellRunner runner);

// Installs a runner for the lifetime of the object and puts the previous one
// back afterwards.
class ScopedShellRunner {
 public:
  explicit ScopedShellRunner(ShellRunner runner)
      : previous_(InstallShellRunner(std::move(runner))) {}
  ~ScopedShellRunner() { InstallShellRunner(std::move(previous_)); }
  ScopedShellRunner(const ScopedShellRunner&) = delete;
  ScopedShellRunner& operator=(const ScopedShellRunner&) = delete;

 private:
  ShellRunner previous_;
};

// The default run function: starts "/bin/sh -c command" with a pipe from its
// standard output, reads everything, waits for it to end. Its standard error
// goes to this process's standard error; the exit status is not looked at.
// A command that cannot be started, or that contains a NUL character (which
// the shell would silently cut off), gives the empty text.
std::string RunCommandThroughPopen(const std::string& command);

// The same, also giving the command's exit status (-1 when it could not be
// started or was ended by a signal).
ShellResult RunCommandThroughPopenWithStatus(const std::string& command);

// Runs command through the installed runner and returns everything it wrote
// to standard output. The command is prefixed with "sudo -n " when the
// effective user is not root and "sudo -n true" succeeds (sudo then never
// waits for a password); otherwise it runs as given, with the user's own
// rights. A failed command and one without output both give the empty text.
// Blocks until the command has ended.
std::string RunShellCommand(const std::string& command);

// The same, also telling the command line that was run (with its prefix)
// and its exit status, where the runner can tell it (0 otherwise).
ShellResult RunShellCommandWithStatus(const std::string& command, std::string* command_run = nullptr);

// Quotes one word for a POSIX shell so that it reaches the command as exactly
// one argument, whatever characters it holds: 'text', with every ' written as
// '\''. Use it for every piece of outside input (device addresses, file
// names) put into a command line.
std::string ShellQuote(const std::string& word);
