// The built kvADM program: command-line errors end it before anything runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs the program in an empty folder with the given words.
ProgramRun RunProgram(const kvtest::TempDir& cwd, const kvtest::TempDir& out,
               const std::vector<std::string>& words) {
  std::string command = "cd " + ShellQuote(cwd.path().string()) + " && " + ShellQuote(KV_ADM_PROGRAM);
  for (const std::string& word : words) command += " " + ShellQuote(word);
  const std::string output_file = out.Path("stdout.txt");
  command += " >" + ShellQuote(output_file) + " 2>/dev/null </dev/null";
  ProgramRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(output_file);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

TEST(Program, CommandLineErrorsEndWithStatus1AndWriteNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string expected_output;
  };
  const std::string usage = std::string(KVADM_CommandLine::UsageText()) + "\n";
  const Case cases[] = {
      {{"-help"}, usage},
      {{"--save_diag"}, usage},
      {{"-"}, usage},
      {{"CPU1"}, "Unidentified parameter\n"},
      {{"-save_diag", "-diag_path", "r.xml", "stray", "-save_diag"}, "Unidentified parameter\n"},
      {{"-fw-prog-force", "CPU1", "-Offline"}, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    kvtest::TempDir cwd;
    kvtest::TempDir out;
    const ProgramRun run = RunProgram(cwd, out, c.words);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.expected_output, run.output);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

}  // namespace
