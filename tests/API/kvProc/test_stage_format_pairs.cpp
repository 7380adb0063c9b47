// The format-pair generator: names and hex ids resolved through the
// pixel-format table, anything the table does not hold refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "API/kvProc/processing/processors/IP_Example_Make_Noise_formats.gen.h"
#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace stage_format_pairs_test {

namespace {

// The generator and the interpreter the build runs it with.
std::string Generator() { return KV_FORMAT_PAIRS_TOOL; }

// A small table in place of the real one, with just the entries the cases need. The second row has
// no name, so it can be reached by its hex id alone.
const char* kPixelTable =
    "format,name,cfa_type,bytes_per_pixel,data_bits,storage_bits,taps,packing_group_bits,packed,"
    "lsb_packing,is_float,multi_component,is_signed,layout\n"
    "0x01080001,Mono8,0,1,8,8,1,0,0,0,0,0,0,0\n"
    "0x80000009,,0,2,9,16,1,0,0,0,0,0,0,0\n"
    "0x01100007,Mono16,0,2,16,16,1,0,0,0,0,0,0,0\n";

// The status is what std::system returned, and the header text is empty if no output file could be
// read.
struct GeneratorRun {
  int status;
  std::string header;
};

// The file name matters as well as its content, because the generator builds the names in the
// header from it.
GeneratorRun Generate(const kvtest::TempDir& dir, const std::string& file, const std::string& pairs) {
  const std::string table = dir.File("pixel_formats.csv", kPixelTable);
  const std::string csv = dir.File(file, pairs);
  const std::string out = dir.Path("out.gen.h");
  // Removed first, so that a header from an earlier run in the same folder cannot be read as the
  // result of this one.
  std::filesystem::remove(out);
  // Single quotes keep paths with spaces in one piece for the shell. KV_PYTHON3 must be a string
  // literal, since it is joined to its neighbours at compile time.
  const std::string command = "'" KV_PYTHON3 "' '" + Generator() + "' '" + table + "' '" + csv + "' '" +
                              out + "' 2>'" + dir.Path("stderr.txt") + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return {status, text.str()};
}

// A name and a hex id are mixed on purpose: both must resolve to ids, while the comment beside a
// pair shows the name, or the id where the table has none. DIRI_Test_formats.csv gives
// kDIRI_TestFormatPairs.
TEST(FormatPairGenerator, WritesThePairsInOrderWithTheirCount) {
  kvtest::TempDir dir("fmtpairs");
  GeneratorRun run = Generate(dir, "DIRI_Test_formats.csv",
                     "input,output\nMono8,Mono16\n0x80000009,0x01080001\n");
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.header.find("constexpr FormatPair kDIRI_TestFormatPairs[] = {\n"
                            "    {0x01080001u, 0x01100007u},  // Mono8 -> Mono16\n"
                            "    {0x80000009u, 0x01080001u},  // 0x80000009 -> Mono8\n"
                            "};\n"),
            std::string::npos)
      << run.header;
  EXPECT_NE(run.header.find("constexpr size_t kDIRI_TestFormatPairCount = 2;"), std::string::npos);
}

// Each case breaks one rule. The repeated pair is written once by name and once by id, so it is
// found only if pairs are compared after they are resolved.
TEST(FormatPairGenerator, RefusesWhatTheTableDoesNotHold) {
  struct Case {
    const char* file;
    const char* pairs;
  } cases[] = {
      {"A_formats.csv", "input,output\n0x01080001,0x12345678\n"},  // unknown id
      {"A_formats.csv", "input,output\nMono9,Mono8\n"},            // unknown name
      {"A_formats.csv", "input,output\nMono8,Mono8\nMono8,0x01080001\n"},  // listed twice
      {"A_formats.csv", "in,out\nMono8,Mono8\n"},                   // wrong columns
      {"A_formats.csv", "input,output\nMono8\n"},                   // one cell
      {"A_formats.csv", "input,output\n"},                          // no pairs
      {"A.csv", "input,output\nMono8,Mono8\n"},                     // not NAME_formats.csv
  };
  // Every list runs in one interpreter, each in a folder of its own.
  kvtest::GeneratorCases runs(KV_PYTHON3, Generator(), "fmtpairs");
  // Cases are added in list order, and the loop below relies on it to match outcomes[i] and
  // runs[i] with cases[i].
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File("pixel_formats.csv", kPixelTable), run.File(c.file, c.pairs),
                   run.Path("out.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Ran, and refused.
    EXPECT_GT(outcomes[i].status, 0) << cases[i].pairs << outcomes[i].errors;
    // A missing file also reads as empty text, so the check accepts either no header or an empty
    // one.
    std::ifstream in(runs[i].Path("out.gen.h"));
    std::stringstream header;
    header << in.rdbuf();
    EXPECT_TRUE(header.str().empty()) << cases[i].pairs;
  }
}

// Checks the header included above, not a fresh run of the generator, so a change to the example
// processor's list has to be repeated here.
TEST(FormatPairGenerator, ExampleProcessorListIsMono8ToMono8) {
  ASSERT_EQ(kIP_Example_Make_NoiseFormatPairCount, 1u);
  EXPECT_EQ(kIP_Example_Make_NoiseFormatPairs[0].input, 0x01080001u);
  EXPECT_EQ(kIP_Example_Make_NoiseFormatPairs[0].output, 0x01080001u);
}

}  // namespace

}  // namespace stage_format_pairs_test
