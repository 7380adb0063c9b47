// The built kvADM program: command-line errors end it before anything runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

// The status stays at -1 when the program did not end by itself, for example after a signal, so it
// cannot be mistaken for a real exit status.
struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs the program in an empty folder with the given words.
ProgramRun RunProgram(const kvtest::TempDir& cwd, const kvtest::TempDir& out,
               const std::vector<std::string>& words) {
  // The && keeps the program from starting in the wrong folder when cd fails. Quoting passes each
  // word on unchanged, whatever characters it holds.
  std::string command = "cd " + ShellQuote(cwd.path().string()) + " && " + ShellQuote(KV_ADM_PROGRAM);
  for (const std::string& word : words) command += " " + ShellQuote(word);
  // Kept outside the working folder, which would otherwise not be empty when the test checks it.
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
  // A second dash, a lone dash and an unknown switch give the usage text, while a plain word that
  // no switch is waiting for gives the short message. Valid words before or after the wrong one do
  // not save the run.
  const Case cases[] = {
      {{"-help"}, usage},
      {{"--save_diag"}, usage},
      {{"-"}, usage},
      {{"CPU1"}, "Unidentified parameter\n"},
      {{"-save_diag", "-diag_path", "r.xml", "stray", "-save_diag"}, "Unidentified parameter\n"},
      {{"-fw-prog-force", "CPU1", "-Offline"}, usage},
  };
  // Each program run mostly waits for the program to load: the cases run
  // side by side, each in folders of its own.
  constexpr size_t kCases = std::size(cases);
  std::vector<std::unique_ptr<kvtest::TempDir>> folders;
  std::vector<std::future<ProgramRun>> runs;
  for (const Case& c : cases) {
    // Two folders per case: the even index is the working folder, the odd one takes the output.
    // They are held by pointer so that the references stay valid while the vector grows.
    folders.push_back(std::make_unique<kvtest::TempDir>());
    folders.push_back(std::make_unique<kvtest::TempDir>());
    const kvtest::TempDir& cwd = *folders[folders.size() - 2];
    const kvtest::TempDir& out = *folders.back();
    // The async policy forces a thread per case; the default could put the runs off until get and
    // do them one by one.
    runs.push_back(std::async(std::launch::async, [&cwd, &out, &c] { return RunProgram(cwd, out, c.words); }));
  }
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].words[0]);
    const ProgramRun run = runs[i].get();
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(cases[i].expected_output, run.output);
    // Index 2 * i is the working folder of case i, so even the rejected -save_diag left no report
    // there.
    EXPECT_TRUE(std::filesystem::is_empty(folders[2 * i]->path()));
  }
}

}  // namespace
