// Return-code texts, the message rule of kvAPIplus_ThrowError, the
// exception's description copy and print, and the checks of the text
// table's generator on broken data.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/wrapper/kvAPIplus_ErrorTexts.h"
#include "API/wrapper/kvAPIplus_Exception.h"
#include "tests/API/wrapper/wrapper_test_support.h"
#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace error_texts_test {
namespace {

using wrappertest::CatchFrom;
using wrappertest::ReadAll;
using wrappertest::ReadLines;
using wrappertest::StdoutOf;
using wrappertest::Thrown;

// ---- the table ----

TEST(ErrorTexts, LookupStopsAtTheFirstRowOfACode) {
  // A null text stands for a code without a row, so found and missing codes can share one table
  // and one loop.
  struct Case {
    int32_t code;
    const char* text;  // null: no row
  };
  // The codes without a row probe the gaps and the edges: 206 lies just behind the last KV_ code,
  // 1037 just behind the last row, and -1 below the first. Codes 1022 and 1023 share a text, so a
  // text does not identify its code.
  const Case cases[] = {
      {0, "Function call succeeded"},  // never "Result OK"
      {1, "Invalid handle"},
      {61, "Resource not found(could be processor, file, item...)."},
      {121, "Parameter is not supported while acquisition is running."},
      {204, "Output format is not supported for processing."},
      {205, "Parameter value is out of range"},
      {1001, "Invalid argument detected (out of range)"},
      {1022, "Couldn't open process"},
      {1023, "Couldn't open process"},
      {1036,
       "Image can't be processed due to image width alignment is not supported by Image "
       "Processor."},
      {37, nullptr},   {62, nullptr},   {99, nullptr},   {102, nullptr}, {110, nullptr},
      {122, nullptr},  {200, nullptr},  {206, nullptr},  {1000, nullptr}, {1015, nullptr},
      {1019, nullptr}, {1037, nullptr}, {-1, nullptr},
  };
  for (const Case& c : cases) {
    const char* found = kvAPIplus_FindErrorText(c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, found) << c.code;
    } else {
      // A missing text ends the test at once, naming the code.
      ASSERT_NE(nullptr, found) << c.code;
      EXPECT_STREQ(c.text, found) << c.code;
    }
  }
}

TEST(ErrorTexts, TableHoldsBothZeroRowsInOrderAndTheRangesAscending) {
  ASSERT_EQ(118u, kvAPIplus_ErrorTextCount);
  // Collects positions rather than a number of hits, because the lookup returns the first match:
  // KV_OK's text must stand at row 0 for code 0 to read "Function call succeeded".
  std::vector<size_t> zero_rows;
  for (size_t i = 0; i < kvAPIplus_ErrorTextCount; ++i) {
    if (kvAPIplus_ErrorTexts[i].code == 0) zero_rows.push_back(i);
  }
  ASSERT_EQ((std::vector<size_t>{0, 86}), zero_rows);
  EXPECT_STREQ("Result OK", kvAPIplus_ErrorTexts[86].text);
  for (size_t i = 1; i < kvAPIplus_ErrorTextCount; ++i) {
    // At row 86 the second family starts and the code falls back to 0, so the pair of rows 85 and
    // 86 cannot ascend. The strict comparison of the other pairs also rules out a repeated code
    // within a family.
    if (i == 86) continue;
    EXPECT_LT(kvAPIplus_ErrorTexts[i - 1].code, kvAPIplus_ErrorTexts[i].code) << "row " << i;
  }
  EXPECT_EQ(1036, kvAPIplus_ErrorTexts[kvAPIplus_ErrorTextCount - 1].code);
}

// ---- kvAPIplus_ThrowError ----

TEST(ThrowError, DescriptionFollowsTheMessageRule) {
  // Text of code 1 is 14 characters: 14 + context + 26 must stay below 200.
  const std::string fits(159, 'c');
  // 14 + 160 + 26 = 200 is the first sum refused, while 159 gives 199 and passes. The two strings
  // hold the limit from both sides.
  const std::string too_long(160, 'c');
  struct Case {
    int32_t code;
    std::string context;
    std::string description;
  };
  // A code without a row gives the missing text whatever the context is, even one of 4095
  // characters. The context appears only in a message that has a row and fits.
  const Case cases[] = {
      {0, "Close", "Function call succeeded (kvAPIplus_Camera::Close)"},
      {1023, "ctx", "Couldn't open process (kvAPIplus_Camera::ctx)"},
      {205, "SetGain", "Parameter value is out of range (kvAPIplus_Camera::SetGain)"},
      {37, "GetWidth", "(missing_error_description)"},
      {102, "", "(missing_error_description)"},
      {1, fits, "Invalid handle (kvAPIplus_Camera::" + fits + ")"},
      {1, too_long, "(descr_too_long)"},
      {1, std::string(4095, 'x'), "(descr_too_long)"},
      // No row: the length rule is not applied.
      {37, std::string(4095, 'x'), "(missing_error_description)"},
  };
  for (const Case& c : cases) {
    // CatchFrom runs the call and hands back what was thrown as plain values, so a call that
    // returns normally shows up as thrown being false.
    const Thrown thrown = CatchFrom([&] { kvAPIplus_ThrowError(c.code, c.context.c_str()); });
    ASSERT_TRUE(thrown.thrown) << c.code;
    EXPECT_EQ(c.code, thrown.code);
    EXPECT_EQ(c.description, thrown.description) << c.code;
  }
}

// ---- kvAPIplus_Exception ----

TEST(Exception, GetDescriptionAlwaysTerminatesWithinTheSizeGiven) {
  const kvAPIplus_Exception error(11, "Invalid arguments supplied (kvAPIplus_Camera::CopyTo)");
  // The text has 53 characters. A size of 53 therefore lets 52 through, as one byte goes to the
  // terminator, and 54 is the first size that holds it whole.
  const std::string full = "Invalid arguments supplied (kvAPIplus_Camera::CopyTo)";
  struct Case {
    unsigned size;
    std::string expected;  // what arrives; the rest of size is zero
  };
  const Case cases[] = {
      {8, full.substr(0, 7)},
      {16, full.substr(0, 15)},
      {static_cast<unsigned>(full.size()), full.substr(0, full.size() - 1)},
      {static_cast<unsigned>(full.size() + 1), full},
      {100, full},
  };
  for (const Case& c : cases) {
    // Eight bytes more than the size passed in, filled with 'x', show whether the copy writes
    // beyond its limit and whether the bytes after the text are really set to zero.
    std::vector<char> buffer(c.size + 8, 'x');
    error.GetDescription(buffer.data(), c.size);
    EXPECT_EQ(c.expected, std::string(buffer.data())) << c.size;
    // The zeros reach up to the full size, not just one terminator: with size 100 the bytes 53 to
    // 99 are checked.
    for (unsigned i = static_cast<unsigned>(c.expected.size()); i < c.size; ++i) {
      ASSERT_EQ('\0', buffer[i]) << "size " << c.size << " byte " << i;
    }
    for (unsigned i = c.size; i < buffer.size(); ++i) {
      ASSERT_EQ('x', buffer[i]) << "size " << c.size << " byte " << i << " beyond the size";
    }
  }
}

TEST(Exception, GetDescriptionBelowEightBytesOrWithoutTextLeavesTheBufferAlone) {
  const kvAPIplus_Exception error(1, "Invalid handle (kvAPIplus_Camera::Close)");
  // An exception may be made without a text. GetDescription then has nothing to copy and must not
  // even write a terminator.
  const kvAPIplus_Exception bare(1, nullptr);
  // 7 is the largest size refused and 8, used in the test above, the smallest accepted. A caller
  // with a smaller buffer gets no terminator and must not read it as a string.
  for (unsigned size : {0u, 1u, 7u}) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    error.GetDescription(buffer, size);
    // The length is given explicitly, because the untouched buffer has no terminator to stop at.
    EXPECT_EQ(std::string(16, 'x'), std::string(buffer, sizeof(buffer))) << size;
  }
  char buffer[16];
  std::memset(buffer, 'x', sizeof(buffer));
  bare.GetDescription(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(16, 'x'), std::string(buffer, sizeof(buffer)));
  error.GetDescription(nullptr, 100);  // nothing happens
}

TEST(Exception, KeepsAtMost199CharactersAndItsCode) {
  const std::string long_text(300, 'd');
  const kvAPIplus_Exception error(-5, long_text.c_str());
  // Larger than the 300 characters passed in, so the cut to 199 must come from the exception's own
  // storage and not from the size given to GetDescription.
  std::vector<char> buffer(400, 'x');
  error.GetDescription(buffer.data(), static_cast<unsigned>(buffer.size()));
  EXPECT_EQ(std::string(199, 'd'), std::string(buffer.data()));
  EXPECT_EQ(-5, error.GetErrorCode());
}

TEST(Exception, PrintErrorWritesCodeAndDescription) {
  const std::string printed = StdoutOf([] {
    kvAPIplus_Exception(1023, "Couldn't open process (kvAPIplus_Camera::ctx)").PrintError();
  });
  EXPECT_EQ("kvAPIplus-Error 1023:Couldn't open process (kvAPIplus_Camera::ctx)\n", printed);
  // A description of 199 characters is cut to the 198 that GetDescription
  // lets through a 199-byte buffer.
  const std::string long_text(199, 'e');
  // Two limits apply in turn: the exception keeps all 199 characters, then the print's 199-byte
  // buffer spends one byte on the terminator and leaves 198.
  const std::string cut = StdoutOf([&] { kvAPIplus_Exception(7, long_text.c_str()).PrintError(); });
  EXPECT_EQ("kvAPIplus-Error 7:" + std::string(198, 'e') + "\n", cut);
}

// ---- the generator's checks ----

struct GeneratorRun {
  // Remains -1 if the generator could not be started or was ended by a signal, so neither is taken
  // for success.
  int status = -1;
  std::string output;
};

// Runs the generator; the code list goes beside the texts file, named by
// CodeListOf.
std::string CodeListOf(const std::string& target) { return target + ".list.gen.h"; }

GeneratorRun RunGenerator(const std::string& csv, const std::string& codes,
                          const std::string& target) {
  // Takes the texts, the API codes, the processing codes and the two files to write, in this
  // order. Standard error joins the output so that a failed run shows its message.
  const std::string command = std::string("'") + KV_PYTHON3 + "' '" + KV_WRAPPER_TEXTS_TOOL +
                              "' '" + csv + "' '" + codes + "' '" + KV_WRAPPER_PROC_CODES +
                              "' '" + target + "' '" + CodeListOf(target) + "' 2>&1";
  GeneratorRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[256];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) run.output.append(chunk, got);
  // Called after the pipe is read to its end; it waits for the generator and returns a wait
  // status, which the next line turns into the exit code.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The line of the data file that holds a name's row.
size_t RowOf(const std::vector<std::string>& lines, const std::string& name) {
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("," + name + ",") != std::string::npos) return i;
  }
  ADD_FAILURE() << name << " has no row";
  return 0;
}

TEST(ErrorTextGenerator, WritesTheRowsOfTheProjectData) {
  const kvtest::TempDir folder("wrapper_texts");
  const std::string target = folder.Path("texts.gen.h");
  // Uses the project's real data and code list unedited, so this is the counterpart to the
  // refusals below: it shows that the checks let good data through.
  const GeneratorRun run = RunGenerator(KV_WRAPPER_TEXTS_CSV, KV_WRAPPER_API_CODES, target);
  ASSERT_EQ(0, run.status) << run.output;
  const std::string text = ReadAll(target);
  EXPECT_NE(std::string::npos, text.find("#define KVAPIPLUS_ERROR_TEXT_ROW_COUNT 118"));
  EXPECT_NE(std::string::npos, text.find("/* KV_OK */ {0, \"Function call succeeded\"}"));
  EXPECT_NE(std::string::npos, text.find("/* KVPR_UNKNOWN_BPL_STRING */ {1023, "
                                         "\"Couldn't open process\"}"));

  // The same rows as a list of constants for the enumeration tables.
  const std::string list = ReadAll(CodeListOf(target));
  EXPECT_NE(std::string::npos, list.find("#define KVAPIPLUS_RETURN_CODE_COUNT 118"));
  // The expected text includes the backslash and the line break: the list is one macro whose rows
  // are joined by line continuations, and a row without its backslash would end it early.
  const size_t ok = list.find("  X(KV_OK, 0, \"Function call succeeded\") \\\n");
  const size_t kvpr_ok = list.find("  X(KVPR_OK, 0, \"Result OK\") \\\n");
  ASSERT_NE(std::string::npos, ok);
  ASSERT_NE(std::string::npos, kvpr_ok);
  // The rows must keep the order of the text table, since the enumeration test compares the two
  // row by row.
  EXPECT_LT(ok, kvpr_ok);
  EXPECT_NE(std::string::npos,
            list.find("X(KVPR_UNKNOWN_BPL_STRING, 1023, \"Couldn't open process\")"));
  EXPECT_NE(std::string::npos,
            list.find("X(KV_OUT_OF_RANGE, 205, \"Parameter value is out of range\")"));
}

TEST(ErrorTextGenerator, RefusesBrokenData) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(Lines&)> break_data;
    // Needed where a made-up name must pass the check that names are defined. With
    // KV_SECOND_HANDLE = 1 added, the row is accepted as such, and the refusal is about
    // KV_INVALID_BUFFER, whose row it replaced.
    std::string extra_code;  // a line added to the copy of kvApiCodes.h
    const char* message;
  };
  // Most edits overwrite or move a row instead of adding or removing one. The count stays at 118,
  // so the row count check does not answer before the check that is meant.
  const std::vector<Case> cases = {
      {"a row missing", [](Lines& l) { l.pop_back(); }, "", "117 rows, expected 118"},
      {"a misspelt name", [](Lines& l) { l[RowOf(l, "KV_TGBUSY")] = "39,KV_TG_BUSY,Busy"; }, "",
       "KV_TG_BUSY is not defined in kvApiCodes.h"},
      {"a name with another value",
       [](Lines& l) { l[RowOf(l, "KV_TIMEOUT")] = "11,KV_TIMEOUT,Timeout"; }, "",
       "KV_TIMEOUT is 10 in kvApiCodes.h, the row says 11"},
      {"a KVPR_ name with another value",
       [](Lines& l) { l[RowOf(l, "KVPR_NOT_SUPPORTED")] = "1004,KVPR_NOT_SUPPORTED,x"; }, "",
       "KVPR_NOT_SUPPORTED is 1003 in kvProcCodes.def, the row says 1004"},
      {"a name twice",
       [](Lines& l) { l[RowOf(l, "KV_READREG")] = "1,KV_INVALID_HANDLE,Invalid handle"; }, "",
       "KV_INVALID_HANDLE has a second row"},
      {"a defined code without row",
       [](Lines& l) { l[RowOf(l, "KV_INVALID_BUFFER")] = "1,KV_SECOND_HANDLE,Invalid"; },
       "  KV_SECOND_HANDLE = 1,", "defines KV_INVALID_BUFFER (36), which has no row"},
      {"a row in a gap", [](Lines& l) { l[RowOf(l, "KV_INVALID_BUFFER")] = "37,KV_GAP,Gap"; },
       "  KV_GAP = 37,", "code 37 lies in a gap"},
      {"KVPR_OK before KV_OK",
       [](Lines& l) {
         const std::string first = l[1];
         l.erase(l.begin() + 1);
         l.push_back(first);
       },
       "", "code 0 must have the rows KV_OK and KVPR_OK in this order"},
      {"a KV_ row after the KVPR_ rows",
       [](Lines& l) {
         // The row is looked up before it is copied and erased, as the erase shifts the rows
         // behind it. At the end it stands after the KVPR_ rows, which breaks the rule that the
         // KV_ rows come first.
         const size_t row = RowOf(l, "KV_OUT_OF_RANGE");
         const std::string moved = l[row];
         l.erase(l.begin() + static_cast<long>(row));
         l.push_back(moved);
       },
       "", "KV_OUT_OF_RANGE follows the KVPR_ rows"},
      {"codes out of order", [](Lines& l) { std::swap(l[2], l[3]); }, "",
       "code 1 does not ascend after 2"},
      {"an empty text", [](Lines& l) { l[RowOf(l, "KV_TGBUSY")] = "39,KV_TGBUSY,"; }, "",
       "non-empty printable ASCII"},
  };
  const Lines original = ReadLines(KV_WRAPPER_TEXTS_CSV);
  // 119 lines are one heading and 118 rows. The edits use fixed places such as l[1], l[2] and
  // l[3], so a file of another shape must stop the test here.
  ASSERT_EQ(119u, original.size());
  const std::string codes = ReadAll(KV_WRAPPER_API_CODES);
  const std::string codes_end = "};";
  // Every broken input runs in one interpreter; each case has its own folder.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_WRAPPER_TEXTS_TOOL, "wrapper_texts");
  for (const Case& c : cases) {
    // Each case edits its own copy, so one broken row does not carry over into the next case.
    Lines lines = original;
    c.break_data(lines);
    std::string csv;
    for (const std::string& line : lines) csv += line + "\n";
    std::string header = codes;
    if (!c.extra_code.empty()) {
      // rfind picks the last "};", so the new line lands inside the enumeration that closes the
      // file. If the marker were absent, insert would throw std::out_of_range.
      header.insert(header.rfind(codes_end), c.extra_code + "\n");
    }
    kvtest::GeneratorCases::Case& run = runs.Add();
    const std::string target = run.Path("texts.gen.h");
    // The texts and the API codes are edited copies, while the processing codes are the project's
    // own file, which no case changes.
    run.Arguments({run.File("texts.csv", csv), run.File("codes.h", header), KV_WRAPPER_PROC_CODES,
                   target, CodeListOf(target)});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const kvtest::GeneratorOutcome& run = outcomes[i];
    const std::string target = runs[i].Path("texts.gen.h");
    kvtest::ExpectRefused(run, c.message, c.what);
    // Both results are checked separately, so a message tells of a leftover even when just one of
    // the two files was written.
    EXPECT_FALSE(std::ifstream(target).good()) << c.what << ": nothing is written";
    EXPECT_FALSE(std::ifstream(CodeListOf(target)).good()) << c.what << ": nothing is written";
  }
}

}  // namespace
}  // namespace error_texts_test
