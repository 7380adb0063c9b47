// The candidate-list generator over the project's data: the data passes,
// and each kind of mistake in it stops the build.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace {

// A file that cannot be opened gives an empty string, not a failure. The refusal cases rely on
// this: a header that was never written compares equal to an empty one. Binary mode keeps the line
// endings as stored, so searches for text with "\n" see the file's own bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct GeneratorRun {
  int status;
  std::string header;
  std::string errors;
};

GeneratorRun Generate(const kvtest::TempDir& dir, const std::string& table) {
  const std::string csv = dir.File("candidates.csv", table);
  const std::string out = dir.Path("out.gen.h");
  const std::string errors = dir.Path("stderr.txt");
  // With any earlier header gone, the text read back afterwards can only come from this run.
  std::filesystem::remove(out);
  // The quotes keep each path one shell word even if it has spaces. The error stream goes to a
  // file because std::system hands back only a status.
  const std::string command = "'" KV_PYTHON3 "' '" KV_FORMAT_CANDIDATES_TOOL "' '" + csv +
                              "' '" KV_PIXEL_FORMATS_CSV "' '" + out + "' 2>'" + errors + "'";
  const int status = std::system(command.c_str());
  return {status, ReadFile(out), ReadFile(errors)};
}

// The project's table with one text of its rows (not of its comments)
// replaced; the text must be there.
std::string Edited(const std::string& from, const std::string& to) {
  std::string table = ReadFile(KV_FORMAT_CANDIDATES_CSV);
  // Searching from the column line on skips the comments above it, where the same text may occur
  // first. If the line is missing, rows is npos, the second search fails too, and the table comes
  // back unchanged with both expectations reported.
  const size_t rows = table.find("\npacking,depth,taps,count,message,candidates\n");
  EXPECT_NE(std::string::npos, rows);
  const size_t at = table.find(from, rows);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) table.replace(at, from.size(), to);
  return table;
}

TEST(FormatCandidateGenerator, TheProjectsTableExpandsTo323Codes) {
  kvtest::TempDir dir("candidates");
  const GeneratorRun run = Generate(dir, ReadFile(KV_FORMAT_CANDIDATES_CSV));
  ASSERT_EQ(0, run.status) << run.errors;
  EXPECT_NE(std::string::npos, run.header.find("kKvFormatCandidateCount = 323;"));
  // Five phases in the order 00, 04, 01, 02, 03.
  EXPECT_NE(std::string::npos,
            run.header.find("    {0x80410008u, KV_CANDIDATE_ALWAYS},\n"
                            "    {0x80410408u, KV_CANDIDATE_ALWAYS},\n"
                            "    {0x80410108u, KV_CANDIDATE_ALWAYS},\n"
                            "    {0x80410208u, KV_CANDIDATE_ALWAYS},\n"
                            "    {0x80410308u, KV_CANDIDATE_ALWAYS},\n"));
}

TEST(FormatCandidateGenerator, RefusesMistakesInTheTable) {
  // The edits are made while this array is built, each on a fresh copy of the table. The first one
  // changes the declared count from 34 to 33 and leaves that row's candidates alone, so count and
  // list disagree.
  const struct {
    const char* what;
    std::string table;
  } cases[] = {
      {"a count that does not match", Edited("unpacked,8,1,34,", "unpacked,8,1,33,")},
      {"an unknown name", Edited(",Mono8 BayerRG8", ",Mono9 BayerRG8")},
      {"a phase that is none", Edited("0x8051xx08/00/02", "0x8051xx08/00/07")},
      {"a code twice in a list",
       Edited("0x80320008 0x8033xx08/00/01", "0x80710008 0x8033xx08/00/01")},
      {"a code of another depth", Edited(",Mono10 BayerRG10", ",Mono12 BayerRG10")},
      {"a code packed the other way", Edited(",Mono10 BayerRG10", ",Mono10p BayerRG10")},
      {"a code the pixel-format table lacks", Edited("0x80710008", "0x80720008")},
      {"a case twice", Edited("unpacked,8,4,", "unpacked,8,2,")},
      {"a packed list with taps", Edited("pfnc,14,,", "pfnc,14,1,")},
      {"an unpacked list without taps", Edited("unpacked,16,4,", "unpacked,16,,")},
      {"a message neither warning nor error",
       Edited("Error: unsupported format 8TS04", "Note: unsupported format 8TS04")},
      {"the ToF step in another list", Edited("0x8200xx0E", "0x8200xx0E tof_readout")},
      {"the ToF step not last", Edited("?rolling tof_readout", "?rolling tof_readout 0x8400000C")},
      {"an unknown condition", Edited("0x80004010?raw32", "0x80004010?raw64")},
      {"an unknown packing", Edited("grouped,10,", "lsb,10,")},
  };
  // Every broken table runs in one interpreter; each case has its own folder.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_FORMAT_CANDIDATES_TOOL, "candidates");
  for (const auto& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File("candidates.csv", c.table), KV_PIXEL_FORMATS_CSV,
                   run.Path("out.gen.h")});
  }
  // Outcomes are matched to cases by index alone, so the order of the Add calls above must stay
  // the order of the array.
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const kvtest::GeneratorOutcome& run = outcomes[i];
    EXPECT_GT(run.status, 0) << c.what << ": " << run.errors;  // ran, and refused
    // ReadFile answers the same for a missing and an empty header, so either is accepted; a partly
    // written one is not.
    EXPECT_TRUE(ReadFile(runs[i].Path("out.gen.h")).empty()) << c.what;
    // The colon matters: a Python traceback also names the script, but as a quoted path followed
    // by a comma. Only a message with the script's name as its prefix passes.
    EXPECT_NE(std::string::npos, run.errors.find("gen_format_candidates.py: "))
        << c.what << ": " << run.errors;
  }
}

}  // namespace
