// The command-line parser of kvADM: option switches, value words, the
// firmware type table and the usage errors that end the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

// Drives KVADM_CommandLine with lists of words and checks its accessors, its table of firmware
// types and the exact text it prints. Parse feeds the words one by one, ParseCaptured also returns
// the output, and ForcedIds collects the forced rows. The parser carries state from word to word,
// because some options wait for a value that comes later, so word order matters and the
// table-driven tests build a new parser for each row. Wrong type names print a line and parsing
// continues, but an unknown option or a stray value ends the process, so those cases run in the
// child process of a death test.
const char kExpectedUsage[] =
    "Usage: ./kvADM [-disable_bw] [-save_diag [-diag_path <filename>]] [-fwupdate [<sn>]] "
    "[-offline] [-do-emergency-fw-update] [-fw-prog-force "
    "CPU1|CPU2|CPU3|CPU4|CPU5|FPGA1|FPGA2|U3VMAN|U3VMOD|ZTDESC|FACTORYSETS]... [-fw-file "
    "CPU1|CPU2|CPU3|CPU4|CPU5|FPGA1|FPGA2|U3VMAN|U3VMOD|ZTDESC|FACTORYSETS <filename>]...";

// Feeds the words as the entry point does: a leading '-' marks an option
// word and is removed; the last word carries the last-word flag.
void Parse(KVADM_CommandLine* line, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    bool is_last = i + 1 == words.size();
    // The emptiness test comes first so that an empty word is passed on as a value. One dash is
    // removed and no more: "--save_diag" arrives as "-save_diag", and a lone "-" as an empty
    // option name.
    if (!word.empty() && word[0] == '-') {
      line->ParseArgument(word.c_str() + 1, true, is_last);
    } else {
      line->ParseArgument(word.c_str(), false, is_last);
    }
  }
}

// Parses and answers what the parse printed.
std::string ParseCaptured(KVADM_CommandLine* line, const std::vector<std::string>& words) {
  testing::internal::CaptureStdout();
  Parse(line, words);
  return testing::internal::GetCapturedStdout();
}

// The ids come out in table order, not in the order of the command line, so expected lists have to
// follow the table.
std::vector<int32_t> ForcedIds(const KVADM_CommandLine& line) {
  std::vector<int32_t> ids;
  for (const FirmwareTypeOption& option : line.FirmwareTypes()) {
    if (option.forced) ids.push_back(option.id);
  }
  return ids;
}

TEST(CommandLine, StartsWithEverythingOffAndTheElevenFirmwareTypes) {
  KVADM_CommandLine line;
  EXPECT_EQ(line.GetExitCode(), 0);
  EXPECT_FALSE(line.IsSaveDiag());
  EXPECT_FALSE(line.IsDiagPathSet());
  EXPECT_FALSE(line.IsEmergencyUpdate());
  EXPECT_FALSE(line.IsFwUpdate());
  EXPECT_FALSE(line.IsBandwidthDisabled());
  EXPECT_FALSE(line.IsFwCpuNoSign());
  EXPECT_FALSE(line.IsOffline());
  EXPECT_STREQ(line.GetDiagPath(), "");
  EXPECT_STREQ(line.GetFwUpdateSerialNumber(), "");

  // The table is not sorted by id: U3VMOD with 50 stands before ZTDESC with 30. The loop compares
  // row by row, so a moved row fails as well as a changed one.
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"CPU1", 1},    {"CPU2", 2},    {"CPU3", 3},    {"CPU4", 4},
      {"CPU5", 5},    {"FPGA1", 10},  {"FPGA2", 11},  {"U3VMAN", 20},
      {"U3VMOD", 50}, {"ZTDESC", 30}, {"FACTORYSETS", 200}};
  // A fatal check, because the loop below indexes the table with the length of the expected list.
  ASSERT_EQ(line.FirmwareTypes().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const FirmwareTypeOption& option = line.FirmwareTypes()[i];
    EXPECT_EQ(option.name, expected[i].first) << "row " << i;
    EXPECT_EQ(option.id, expected[i].second) << "row " << i;
    EXPECT_FALSE(option.forced) << "row " << i;
    EXPECT_EQ(option.file_name, "") << "row " << i;
  }

  line.SetExitCode(3);
  EXPECT_EQ(line.GetExitCode(), 3);
}

TEST(CommandLine, EachSwitchTurnsOnOnlyItsOwnAccessor) {
  struct Case {
    const char* option;
    bool save_diag, diag_path, emergency, fw_update, no_bandwidth, no_sign, offline;
  };
  // Each row has one true value, in the order of the struct's fields. The value options -diag_path
  // and -fwupdate turn their accessor on as soon as the option word is read, even when no value
  // follows.
  const Case cases[] = {
      {"-save_diag", true, false, false, false, false, false, false},
      {"-diag_path", false, true, false, false, false, false, false},
      {"-do-emergency-fw-update", false, false, true, false, false, false, false},
      {"-fwupdate", false, false, false, true, false, false, false},
      {"-disable_bw", false, false, false, false, true, false, false},
      {"-fw-cpu-no-sign", false, false, false, false, false, true, false},
      {"-offline", false, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    KVADM_CommandLine line;
    EXPECT_EQ(ParseCaptured(&line, {c.option}), "");
    EXPECT_EQ(line.IsSaveDiag(), c.save_diag);
    EXPECT_EQ(line.IsDiagPathSet(), c.diag_path);
    EXPECT_EQ(line.IsEmergencyUpdate(), c.emergency);
    EXPECT_EQ(line.IsFwUpdate(), c.fw_update);
    EXPECT_EQ(line.IsBandwidthDisabled(), c.no_bandwidth);
    EXPECT_EQ(line.IsFwCpuNoSign(), c.no_sign);
    EXPECT_EQ(line.IsOffline(), c.offline);
  }
}

TEST(CommandLine, AcceptsTheOptionsThatHaveNoFurtherEffect) {
  KVADM_CommandLine line;
  // The last option takes a value: "points.zip" must be consumed by it, since a value that no
  // option waits for ends the process. The checks below show that it does not end up as the
  // diagnosis path.
  std::string printed =
      ParseCaptured(&line, {"-autosolve", "-autoclose", "-hide_ui", "-hwifno-install-drv",
                            "-save_hw_diag_only", "-internal_tests", "-save_restore_point",
                            "-restore_points_file", "points.zip"});
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(line.IsSaveDiag());
  EXPECT_FALSE(line.IsDiagPathSet());
  EXPECT_STREQ(line.GetDiagPath(), "");
  EXPECT_TRUE(ForcedIds(line).empty());
}

// Pending values: which word becomes which value.
TEST(CommandLine, ValueWordsFillWhatThePendingOptionExpects) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* diag_path;
    bool save_diag;
    bool fw_update;
    const char* serial;
  };
  // A plain switch leaves the pending value alone, so in "-fwupdate -offline SN9" the serial
  // number still gets SN9. Another value option replaces what is pending: in "-fwupdate -diag_path
  // r.xml" the word goes to the path and the serial number stays empty, although the update itself
  // remains requested.
  const Case cases[] = {
      {"diag path", {"-save_diag", "-diag_path", "out.xml"}, "out.xml", true, false, ""},
      {"switch keeps pending state", {"-diag_path", "-save_diag", "out.xml"}, "out.xml", true,
       false, ""},
      {"fwupdate as last word", {"-save_diag", "-fwupdate"}, "", true, true, ""},
      {"fwupdate with serial", {"-fwupdate", "SN12345"}, "", false, true, "SN12345"},
      {"serial after another switch", {"-fwupdate", "-offline", "SN9"}, "", false, true, "SN9"},
      {"later value option overrides pending", {"-fwupdate", "-diag_path", "r.xml"}, "r.xml",
       false, true, ""},
      {"repeated diag path keeps the last", {"-diag_path", "a.xml", "-diag_path", "b.xml"},
       "b.xml", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVADM_CommandLine line;
    EXPECT_EQ(ParseCaptured(&line, c.words), "");
    EXPECT_STREQ(line.GetDiagPath(), c.diag_path);
    EXPECT_EQ(line.IsSaveDiag(), c.save_diag);
    EXPECT_EQ(line.IsFwUpdate(), c.fw_update);
    EXPECT_STREQ(line.GetFwUpdateSerialNumber(), c.serial);
  }
}

TEST(CommandLine, ForcingTwoTypesForcesExactlyThose) {
  KVADM_CommandLine line;
  // The option accepts a single type name, so it has to be repeated for each type that is to be
  // forced.
  EXPECT_EQ(ParseCaptured(&line, {"-fw-prog-force", "CPU1", "-fw-prog-force", "FPGA1"}), "");
  EXPECT_EQ(ForcedIds(line), (std::vector<int32_t>{1, 10}));
  EXPECT_TRUE(line.IsFW_Prog_Force(1));
  EXPECT_TRUE(line.IsFW_Prog_Force(10));
  EXPECT_FALSE(line.IsFW_Prog_Force(2));
}

TEST(CommandLine, FirmwareFileGoesToItsTypeRow) {
  KVADM_CommandLine line;
  // This option takes two words, the type and then the file name, so the parser has to remember
  // the type until the next value arrives. FPGA2 leads to row id 11 and FACTORYSETS to 200.
  EXPECT_EQ(ParseCaptured(&line, {"-fw-file", "FPGA2", "/data/fpga2.bin", "-fw-file",
                                  "FACTORYSETS", "sets.bin"}),
            "");
  EXPECT_EQ(line.GetFW_File(11), "/data/fpga2.bin");
  EXPECT_EQ(line.GetFW_File(200), "sets.bin");
  EXPECT_EQ(line.GetFW_File(1), "");
  // Naming a file for a type does not force that type; the two settings of a row are independent.
  EXPECT_TRUE(ForcedIds(line).empty());
}

TEST(CommandLine, UnknownTypeNamesPrintTheTableLinesAndParsingGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* printed;
  };
  // An unknown name is turned into id 0, which no row has, so the step that uses the id prints a
  // second line with 0. With "-fw-file CPU9" alone only the first line appears, because the file
  // name that would trigger the second step never comes. Type names are case-sensitive.
  const Case cases[] = {
      {"lower-case force", {"-fw-prog-force", "cpu1"},
       "Wrong firmware type selected GetFWTypeFromCMD by parameter cpu1\n"
       "Wrong firmware type selected EnableForceProg by parameter 0\n"},
      {"unknown file type", {"-fw-file", "CPU9"},
       "Wrong firmware type selected GetFWTypeFromCMD by parameter CPU9\n"},
      {"unknown file type with file", {"-fw-file", "CPU9", "x.bin"},
       "Wrong firmware type selected GetFWTypeFromCMD by parameter CPU9\n"
       "Wrong firmware type selected SetFWFileName by parameter 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVADM_CommandLine line;
    EXPECT_EQ(ParseCaptured(&line, c.words), c.printed);
    EXPECT_TRUE(ForcedIds(line).empty());
    for (const FirmwareTypeOption& option : line.FirmwareTypes()) {
      EXPECT_EQ(option.file_name, "") << option.name;
    }
  }
  // The pending value was consumed: a following option parses normally.
  KVADM_CommandLine line;
  ParseCaptured(&line, {"-fw-prog-force", "cpu1", "-save_diag"});
  EXPECT_TRUE(line.IsSaveDiag());
}

TEST(CommandLine, TableOperationsReportIdsThatAreNotCommandLineTypes) {
  KVADM_CommandLine line;
  testing::internal::CaptureStdout();
  // Id 6 follows CPU5 but has no row. The queries answer false or an empty text and the setters
  // change nothing, each with one printed line; a single capture around all five calls also fixes
  // their order.
  EXPECT_FALSE(line.IsFW_Prog_Force(6));
  EXPECT_EQ(line.GetFW_File(6), "");
  line.EnableForceProg(6);
  line.SetFWFileName(6, "six.bin");
  EXPECT_EQ(line.GetFWTypeFromCMD("CPU6"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Wrong firmware type selected IsFW_Prog_Force by parameter 6\n"
            "Wrong firmware type selected GetFW_File by parameter 6\n"
            "Wrong firmware type selected EnableForceProg by parameter 6\n"
            "Wrong firmware type selected SetFWFileName by parameter 6\n"
            "Wrong firmware type selected GetFWTypeFromCMD by parameter CPU6\n");
  EXPECT_TRUE(ForcedIds(line).empty());
  EXPECT_EQ(line.GetFWTypeFromCMD("U3VMOD"), 50);
  EXPECT_EQ(line.GetFWTypeFromCMD("ZTDESC"), 30);
}

TEST(CommandLine, LongValuesAreCutAndStayTerminated) {
  KVADM_CommandLine line;
  // Both texts are longer than their buffers, and the expected results keep one byte less than the
  // buffer size for the terminator. The sizes come from the class, so the test follows a change
  // there.
  const std::string long_path(KVADM_CommandLine::kPathSize + 500, 'p');
  const std::string long_serial(KVADM_CommandLine::kSerialNumberSize + 10, 's');
  Parse(&line, {"-diag_path", long_path, "-fwupdate", long_serial});
  EXPECT_EQ(std::string(line.GetDiagPath()),
            long_path.substr(0, KVADM_CommandLine::kPathSize - 1));
  EXPECT_EQ(std::string(line.GetFwUpdateSerialNumber()),
            long_serial.substr(0, KVADM_CommandLine::kSerialNumberSize - 1));
}

// Usage errors end the process; the child sends its stdout to stderr so that
// the printed line can be matched.
void ParseWithStdoutOnStderr(const std::vector<std::string>& words) {
  // Text still buffered from before the redirection would otherwise be flushed to stderr later and
  // break the exact match.
  fflush(stdout);
  // EXPECT_EXIT matches what the child writes to stderr, while the parser prints its usage errors
  // to stdout.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  KVADM_CommandLine line;
  Parse(&line, words);
  // Reaching this point is a failure: the parse must have ended the process.
  fprintf(stderr, "parse returned\n");
  fflush(stderr);
  // Code 0 makes the expected exit code of 1 fail when the parse returns. _Exit also skips the
  // exit handlers and static destructors that belong to the test program.
  std::_Exit(0);
}

TEST(CommandLineDeathTest, UnknownOptionPrintsUsageAndExitsWithOne) {
  // Comparing the text directly first gives a readable difference, apart from the question of
  // whether the process prints it and exits.
  EXPECT_STREQ(KVADM_CommandLine::UsageText(), kExpectedUsage);
  const std::vector<std::vector<std::string>> cases = {
      {"-help"},
      {"-"},                       // the empty option name
      {"--save_diag"},             // one dash is left on the word
      {"-Save_Diag"},              // options are case-sensitive
      {"-save_diag", "-unknown"},  // after a good option
      {"-fwupdate", "-bogus"},     // while a value is pending
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.back());
    // StrEq has to match the whole output of the child, so an extra line before or after the usage
    // text fails the case too.
    EXPECT_EXIT(ParseWithStdoutOnStderr(words), ExitedWithCode(1),
                StrEq(std::string(kExpectedUsage) + "\n"));
  }
}

TEST(CommandLineDeathTest, StrayValuePrintsUnidentifiedParameterAndExitsWithOne) {
  // The last word of each row is the stray one. In "-diag_path a.xml b.xml" the option is
  // satisfied by a.xml, and "-fw-file" has taken both of its words before "extra" arrives.
  const std::vector<std::vector<std::string>> cases = {
      {"CPU1"},
      {"-save_diag", "report.xml"},
      {"-diag_path", "a.xml", "b.xml"},
      {"-fwupdate", "SN1", "SN2"},
      {"-fw-file", "CPU1", "cpu.bin", "extra"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.back());
    EXPECT_EXIT(ParseWithStdoutOnStderr(words), ExitedWithCode(1),
                StrEq("Unidentified parameter\n"));
  }
}

}  // namespace
