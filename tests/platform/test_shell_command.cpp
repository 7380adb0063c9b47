/*
 * Tests running a command line through the shell, with sudo in front when the user is not root,
 * and quoting a word for such a line. RunShellCommand takes the user and the run functions from
 * the installed ShellRunner; ScopedShellRunner installs one and puts the previous one back when it
 * goes out of scope. Tests use runners that only record and answer, or real ones that start
 * commands and merely report another user. When a runner can report an exit status, sudo is first
 * tried with a harmless command and used only if that succeeds. Some tests change PATH for the
 * whole process and restore it afterwards.
 */
#include "platform/shell_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace shell_command_test {

namespace {

// A temporary folder unique to this process and test.
class TempDir {
 public:
  // Must be created while a test is running, since current_test_info() is null otherwise. Removing
  // the folder first clears anything an earlier process with the same id left behind.
  TempDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("kv_shell_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A runner that records the command lines it is given and answers with
// recorded output.
struct RecordingRunner {
  uid_t euid = 0;
  std::string output;
  std::vector<std::string> commands;

  // The functions hold a pointer to this object, so it has to outlive the scope that uses them;
  // tests declare it first. Output is read at each call, so a test may change it in between. The
  // function that returns a status is left unset, and a non-root user then gets sudo without a
  // trial run.
  ShellRunner Make() {
    return ShellRunner{[this] { return euid; },
                       [this](const std::string& command) {
                         commands.push_back(command);
                         return output;
                       }};
  }
};

// The real run function, reported as the given user.
ShellRunner RealRunnerAs(uid_t euid) {
  // Only the reported user changes; commands still run as the user of the test process.
  return ShellRunner{[euid] { return euid; }, RunCommandThroughPopen};
}

}  // namespace

TEST(ShellCommand, SudoPrefixOnlyForNonRootUser) {
  struct Case {
    uid_t euid;
    const char* expected_command;
  };
  // User 1 is there beside 1000 to show that any id other than 0 counts as non-root, not just
  // ordinary accounts.
  const Case cases[] = {
      {0, "echo hi"},
      {1000, "sudo -n echo hi"},
      {1, "sudo -n echo hi"},
  };
  for (const Case& c : cases) {
    RecordingRunner fake;
    fake.euid = c.euid;
    fake.output = "hi\n";
    ScopedShellRunner scope(fake.Make());
    EXPECT_EQ(RunShellCommand("echo hi"), "hi\n");
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0], c.expected_command) << "euid " << c.euid;
  }
}

TEST(ShellCommand, RecordedOutputIsReturnedUnchanged) {
  RecordingRunner fake;
  const char recorded[] = "<?xml version=\"1.0\"?>\n<list>\0</list>\n";
  // The explicit length keeps the NUL inside the text and drops only the closing terminator;
  // building from the pointer alone would stop after "<list>".
  fake.output = std::string(recorded, sizeof(recorded) - 1);
  ScopedShellRunner scope(fake.Make());
  EXPECT_EQ(RunShellCommand("lshw -xml -numeric -sanitize"), fake.output);
  fake.output.clear();
  EXPECT_EQ(RunShellCommand("lshw -xml -numeric -sanitize"), "");
  // The same command given twice is run twice, so output is not cached.
  EXPECT_EQ(fake.commands.size(), 2u);
}

TEST(ShellCommand, ScopedRunnerPutsThePreviousOneBack) {
  RecordingRunner outer;
  outer.output = "outer";
  ScopedShellRunner outer_scope(outer.Make());
  {
    RecordingRunner inner;
    inner.output = "inner";
    // Declared after inner, so it is destroyed first and the installed runner does not point to a
    // dead object.
    ScopedShellRunner inner_scope(inner.Make());
    EXPECT_EQ(RunShellCommand("x"), "inner");
  }
  EXPECT_EQ(RunShellCommand("x"), "outer");
  EXPECT_EQ(outer.commands.size(), 1u);
}

TEST(ShellCommand, MissingRunnerMembersFallBackToTheSystem) {
  // Only the run function is replaced: the user comes from geteuid().
  std::vector<std::string> commands;
  // effective_user stays empty, so the expected command below depends on who runs the tests.
  ShellRunner partial;
  partial.run = [&commands](const std::string& command) {
    commands.push_back(command);
    return std::string("out");
  };
  ScopedShellRunner scope(partial);
  EXPECT_EQ(RunShellCommand("true"), "out");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], ::geteuid() == 0 ? "true" : "sudo -n true");

  // Only the user is replaced: the command really runs.
  ShellRunner root_only;
  root_only.effective_user = [] { return uid_t{0}; };
  // This scope lies inside the one above. The missing run function comes from the system and not
  // from the outer runner, which would have answered "out".
  ScopedShellRunner real_scope(root_only);
  EXPECT_EQ(RunShellCommand("printf hi"), "hi");
}

TEST(ShellCommand, RealRunnerReturnsExactlyWhatTheCommandPrinted) {
  struct Case {
    const char* command;
    std::string output;
  };
  // One long line and, below, 300 short ones check that output is joined whole, however it is
  // split while reading.
  const std::string long_line(1000, 'x');
  std::string many_lines;
  for (int i = 0; i < 300; ++i) {
    many_lines += "line " + std::to_string(i) + "\n";
  }
  const std::vector<Case> cases = {
      {"echo hi", "hi\n"},
      {"printf abc", "abc"},
      {"true", ""},
      {"echo out; echo err 1>&2", "out\n"},  // standard error is not collected
      {"echo partial; exit 3", "partial\n"},  // exit status is not looked at
      {"printf 'a\\000b'", std::string("a\0b", 3)},
      {"printf '%1000s' '' | tr ' ' x", long_line},
      {"i=0; while [ $i -lt 300 ]; do echo \"line $i\"; i=$((i+1)); done", many_lines},
      {"echo one | tr a-z A-Z", "ONE\n"},
  };
  // Reporting user 0 keeps the commands free of a prefix. In a line such as "echo out; echo err
  // 1>&2" sudo would apply to the first command only.
  ScopedShellRunner scope(RealRunnerAs(0));
  for (const Case& c : cases) {
    EXPECT_EQ(RunShellCommand(c.command), c.output) << c.command;
  }
}

TEST(ShellCommand, RealRunnerReadsLargeOutputToTheEnd) {
  // A million bytes exceed the usual 64 KiB capacity of a Linux pipe, so reading must go on while
  // the command is still writing. All bytes are NUL, so code that measured the data as C strings
  // would lose them.
  const std::string output = RunCommandThroughPopen("head -c 1000000 /dev/zero");
  ASSERT_EQ(output.size(), 1000000u);
  EXPECT_EQ(output.find_first_not_of('\0'), std::string::npos);
}

TEST(ShellCommand, RealRunnerGivesEmptyTextForCommandsThatDoNotRun) {
  EXPECT_EQ(RunCommandThroughPopen("kv_no_such_command_here 2>/dev/null"), "");
  // A NUL would cut the command short; such a command is not run at all.
  EXPECT_EQ(RunCommandThroughPopen(std::string("echo a\0; echo b", 15)), "");
}

TEST(ShellCommand, NonRootUserRunsTheCommandBehindSudo) {
  // A stand-in "sudo" first on the search path shows that the real runner
  // starts the command behind it, with -n so that no password prompt can
  // block (without -n the stand-in answers as a prompt would, and fails).
  TempDir dir;
  const std::filesystem::path sudo = dir.path() / "sudo";
  // The script prints its arguments, insists on -n as the first one, removes it and runs the rest.
  // "echo hi" thus gives "sudo:-n echo hi" from the script and then "hi" from the command itself.
  std::ofstream(sudo) << "#!/bin/sh\necho \"sudo:$*\"\n"
                          "[ \"$1\" = -n ] || { echo password:; exit 1; }\n"
                          "shift\n\"$@\"\n";
  ::chmod(sudo.c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);

  {
    ScopedShellRunner scope(RealRunnerAs(1000));
    EXPECT_EQ(RunShellCommand("echo hi"), "sudo:-n echo hi\nhi\n");
  }
  {
    // With the same search path but user 0, the missing "sudo:" line shows that the script was not
    // called.
    ScopedShellRunner scope(RealRunnerAs(0));
    EXPECT_EQ(RunShellCommand("echo hi"), "hi\n");
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(ShellCommand, DefaultRunnerMatchesTheProcessUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the default runner would ask sudo for a password";
  }
  // No scope is active here, so this goes through the runner used when nothing is installed.
  EXPECT_EQ(RunShellCommand("echo hi"), "hi\n");
}

TEST(ShellQuote, WrapsWordInSingleQuotes) {
  EXPECT_EQ(ShellQuote("0000:00:1f.2"), "'0000:00:1f.2'");
  EXPECT_EQ(ShellQuote(""), "''");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // is added and the word is opened again. The empty word above still needs its two quotes, or the
  // argument would vanish.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(ShellQuote, QuotedWordReachesTheCommandUnchanged) {
  TempDir dir;
  // Several words below would create this file if the shell ran any part of them, so its absence
  // at the end shows that they stayed plain text.
  const std::filesystem::path marker = dir.path() / "marker";
  const std::vector<std::string> words = {
      "0000:00:1f.2",
      "a b  c",
      "$(touch " + marker.string() + ")",
      "`touch " + marker.string() + "`",
      "; touch " + marker.string(),
      "| touch " + marker.string(),
      "' ; touch " + marker.string() + " ; '",
      "$HOME ${PATH} *",
      "back\\slash \"double\"",
      "new\nline\ttab",
      "'",
      "",
  };
  for (const std::string& word : words) {
    // printf with %s prints the word as it is and adds no newline, so even the empty word and the
    // one with a newline can be compared exactly.
    EXPECT_EQ(RunCommandThroughPopen("printf '%s' " + ShellQuote(word)), word) << word;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

namespace {

// A runner double that records every command line, answers the sudo probe
// with the given exit status and every other command with output.
struct ProbingRunner {
  uid_t euid = 1000;
  int probe_status = 0;
  std::string output = "hi\n";
  std::vector<std::string> commands;

  // Both run functions go through Answer, so commands holds the trial and the real calls in the
  // order they were made.
  ShellRunner Make() {
    ShellRunner runner;
    runner.effective_user = [this] { return euid; };
    runner.run = [this](const std::string& command) { return Answer(command).output; };
    runner.run_with_status = [this](const std::string& command) { return Answer(command); };
    return runner;
  }

  ShellResult Answer(const std::string& command) {
    commands.push_back(command);
    // The text must match the trial command exactly; any other line is taken as a real command and
    // answered with output and status 0.
    if (command == "sudo -n true 2>/dev/null") return ShellResult{"", probe_status};
    return ShellResult{output, 0};
  }
};

}  // namespace

TEST(ShellCommand, SudoIsUsedOnlyWhenItWorksForANonRootUser) {
  struct Case {
    uid_t euid;
    int probe_status;
    std::vector<std::string> expected;
  };
  // Each row lists the commands of two calls. User 1000 gets one trial and then both commands with
  // sudo if it returned 0, or both without it for 1 and for 127, the shell's status for a command
  // not found. User 0 causes no trial.
  const Case cases[] = {
      {1000, 0, {"sudo -n true 2>/dev/null", "sudo -n echo hi", "sudo -n echo hi"}},
      {1000, 1, {"sudo -n true 2>/dev/null", "echo hi", "echo hi"}},
      {1000, 127, {"sudo -n true 2>/dev/null", "echo hi", "echo hi"}},
      {0, 0, {"echo hi", "echo hi"}},
      {0, 1, {"echo hi", "echo hi"}},
  };
  for (const Case& c : cases) {
    ProbingRunner fake;
    fake.euid = c.euid;
    fake.probe_status = c.probe_status;
    ScopedShellRunner scope(fake.Make());
    // The probe is asked once, before the first command, not per command.
    EXPECT_EQ(RunShellCommand("echo hi"), "hi\n");
    std::string command_run;
    // command_run receives the line that was really run, prefix included. This second call relies
    // on the answer the first one obtained.
    const ShellResult result = RunShellCommandWithStatus("echo hi", &command_run);
    EXPECT_EQ(result.output, "hi\n");
    EXPECT_EQ(command_run, c.expected.back());
    EXPECT_EQ(fake.commands, c.expected) << "euid " << c.euid << " probe " << c.probe_status;
  }
}

TEST(ShellCommand, SudoAnswerIsAskedAgainForANewRunner) {
  ProbingRunner working;
  {
    ScopedShellRunner scope(working.Make());
    RunShellCommand("echo hi");
  }
  ProbingRunner refusing;
  refusing.probe_status = 1;
  // Installing another runner discards the earlier answer: sudo worked for the first, yet this one
  // is asked afresh and gets the plain command.
  ScopedShellRunner scope(refusing.Make());
  RunShellCommand("echo hi");
  EXPECT_EQ(working.commands.back(), "sudo -n echo hi");
  EXPECT_EQ(refusing.commands, (std::vector<std::string>{"sudo -n true 2>/dev/null", "echo hi"}));
}

TEST(ShellCommand, RealRunnerUsesSudoOnlyWhereItWorks) {
  // The search path holds only a stand-in lshw and, per case, no sudo, a
  // sudo that refuses like "sudo -n" needing a password, or a working one.
  // The stand-ins log how they were called.
  constexpr char kScan[] = "lshw -xml -numeric -sanitize";
  struct Case {
    const char* name;
    const char* sudo_script;  // nullptr: no sudo at all
    std::vector<std::string> expected_commands;
    const char* expected_log;
  };
  const Case cases[] = {
      {"no sudo", nullptr, {"sudo -n true 2>/dev/null", kScan}, "lshw -xml -numeric -sanitize\n"},
      {"sudo needs a password",
       "#!/bin/sh\necho \"sudo $*\" >>\"$KV_STUB_LOG\"\n"
       "echo 'sudo: a password is required' >&2\nexit 1\n",
       {"sudo -n true 2>/dev/null", kScan},
       "sudo -n true\nlshw -xml -numeric -sanitize\n"},
      {"working sudo",
       "#!/bin/sh\necho \"sudo $*\" >>\"$KV_STUB_LOG\"\n"
       "[ \"$1\" = -n ] || exit 1\nshift\nexec \"$@\"\n",
       {"sudo -n true 2>/dev/null", std::string("sudo -n ") + kScan},
       "sudo -n true\nsudo -n lshw -xml -numeric -sanitize\nlshw -xml -numeric -sanitize\n"},
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "/usr/bin:/bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created and removed in each pass, so no sudo script or log from the previous case is left,
    // although the folder name is the same.
    TempDir dir;
    const std::filesystem::path log = dir.path() / "log";
    // PATH is set to this folder alone, not put in front of the old value, so a sudo installed on
    // the machine cannot be found.
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    // The script appends to the log named in the environment, which the shell and any sudo script
    // pass on to it.
    std::ofstream(bin / "lshw") << "#!/bin/sh\necho \"lshw $*\" >>\"$KV_STUB_LOG\"\necho '<list/>'\n";
    ::chmod((bin / "lshw").c_str(), 0755);
    // "true" must be found too, for the working stand-in to run it.
    std::filesystem::create_symlink("/bin/true", bin / "true");
    if (c.sudo_script != nullptr) {
      std::ofstream(bin / "sudo") << c.sudo_script;
      ::chmod((bin / "sudo").c_str(), 0755);
    }
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("KV_STUB_LOG", log.c_str(), 1);

    // commands records what was asked for, while the log records which scripts really ran. Without
    // sudo the two differ: the trial is recorded but leaves no log line.
    std::vector<std::string> commands;
    ShellRunner runner;
    runner.effective_user = [] { return uid_t{1000}; };
    runner.run = [&commands](const std::string& command) {
      commands.push_back(command);
      return RunCommandThroughPopen(command);
    };
    runner.run_with_status = [&commands](const std::string& command) {
      commands.push_back(command);
      return RunCommandThroughPopenWithStatus(command);
    };
    {
      ScopedShellRunner scope(runner);
      // The output is the same in all three cases, since the scan runs with or without sudo.
      EXPECT_EQ(RunShellCommand(kScan), "<list/>\n");
    }
    ::setenv("PATH", saved.c_str(), 1);
    ::unsetenv("KV_STUB_LOG");
    EXPECT_EQ(commands, c.expected_commands);
    std::ifstream in(log);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, c.expected_log);
  }
}

TEST(ShellCommand, RealRunnerTellsTheExitStatus) {
  struct Case {
    const char* command;
    const char* output;
    int status;
  };
  // Output printed before a failing exit is kept. 127 comes from the shell when it finds no such
  // command. In the last row the shell kills itself with a signal, so there is no exit status and
  // -1 is returned.
  const Case cases[] = {
      {"echo hi", "hi\n", 0},
      {"echo partial; exit 3", "partial\n", 3},
      {"kv_no_such_command_here 2>/dev/null", "", 127},
      {"kill -9 $$", "", -1},
  };
  for (const Case& c : cases) {
    const ShellResult result = RunCommandThroughPopenWithStatus(c.command);
    EXPECT_EQ(result.output, c.output) << c.command;
    EXPECT_EQ(result.exit_status, c.status) << c.command;
  }
}

}  // namespace shell_command_test
