// The named constants of the camera API's enumerated parameters: values
// typed from the lists, the description tables with their counts and
// oddities, the same header compiled as C, and the generator's refusals of
// broken copies of its data and of the headers it checks.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/wrapper/kvAPIplus_Enumerations.gen.h"
#include "API/wrapper/kvAPIplus_ErrorTexts.h"
#include "tests/API/wrapper/wrapper_test_support.h"
#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace enumerations_test {
namespace {

using wrappertest::ReadAll;

// ---- constants ----

static_assert(KV_DWN_1x1 == 1 && KV_DWN_10x10 == 10 && KV_DWN_16x16 == 16);
// The check runs at compile time, so a changed value stops the build before a test runs.
// KV_US_NONE is 999, far from the values beside it, so the values of this group are no row
// indices.
static_assert(KV_US_12_STD_L == 10 && KV_US_NONE == 999 && KV_US_14_STD_H == 13 &&
              KV_US_TOF_SINGLE_READOUT_EXT_CDS == 35);
static_assert(KV_TAP_CNT_1 == 1 && KV_TAP_CNT_2 == 2 && KV_TAP_CNT_4 == 4);
static_assert(KV_BPP_8 == 8 && KV_BPP_9 == 9 && KV_BPP_10 == 10 && KV_BPP_11 == 11 &&
              KV_BPP_12 == 12 && KV_BPP_13 == 13 && KV_BPP_14 == 14 && KV_BPP_15 == 15 &&
              KV_BPP_16 == 16 && KV_BPP_24 == 24 && KV_BPP_32 == 32);
static_assert(KV_GPO_PORT1 == 1 && KV_GPO_PORT2 == 2 && KV_GPO_PORT3 == 3 &&
              KV_GPO_PORT4 == 4 && KV_GPO_PORT5 == 5 && KV_GPO_PORT6 == 6 &&
              KV_GPO_PORT7 == 7 && KV_GPO_PORT8 == 8 && KV_GPO_PORT9 == 9 &&
              KV_GPO_PORT10 == 10 && KV_GPO_PORT11 == 11 && KV_GPO_PORT12 == 12);
static_assert(KV_GPI_PORT1 == 1 && KV_GPI_PORT12 == 12);
static_assert(KV_TRG_OFF == 0 && KV_TRG_SOFTWARE == 3 && KV_TRG_LEVEL_LOW == 5);
static_assert(KV_DL_DETAIL == 0 && KV_DL_FATAL == 4 && KV_DL_DISABLED == 100);
static_assert(KV_TEMP_ELEM_TEC1 == 11 && KV_TEMP_ELEM_TEC2 == 12 && KV_TEMP_ELEM_FAN1 == 31 &&
              KV_TEMP_ELEM_FAN1_THRS_TEMP == 32);
static_assert(KV_OFF == 0 && KV_ON == 1);
static_assert(KV_CHANN_CNT2 == 2 && KV_CHANN_CNT48 == 48);
static_assert(KV_SENS_MD0 == 0 && KV_SENS_MD15 == 15);
static_assert(KV_LED_SEL5 == 5 && KV_LED_BLINK == 9);
static_assert(KV_TS_RST_SRC_GPI_11_INV == 37 && KV_PROBE_SELECTOR_CURRENT_MAINBOARD_VCC_5V0 == 18);
static_assert(KV_DP_PARAM_VALUE_CHMUX_CMS_A == 12 && KV_ACQUISITION_STATUS_ACQ_ACTIVE == 0);
// Constants of the camera API's own headers, reached through this one.
static_assert(KV_MONO8 == 0 && KV_RAW16X3 == 18 && KV_CFA_TOF_X1X2X3 == 14 && KV_BP_SAFE == 1);
static_assert(KV_OPEN_BY_INST_PATH == 0 && KV_OPEN_BY_LOC_PATH == 3);
static_assert(kvTypeInteger == 0 && kvTypeInteger64 == 6 && KV_DATA_SM_SIGNED_FLOATING == 2);
// Both return-code families begin at zero: KV_OK and KVPR_OK share the value 0. A lookup by number
// alone cannot tell them apart, which is why the tests below count two zero rows.
static_assert(KV_OK == 0 && KV_OUT_OF_RANGE == 205 && KVPR_OK == 0 &&
              KVPR_UNKNOWN_BPL_STRING == 1023);

// The row counts of the 65 lists, typed from the lists.
constexpr uint32_t kCounts[] = {11, 3,  9,  12, 2, 2, 3, 2,  3,  3,  11, 6, 19, 15, 2,  2, 6,
                                8,  3,  3,  4,  6, 6, 3, 12, 19, 12, 5,  10, 5, 8,  2,  38, 7,
                                2,  9,  3,  4,  2, 2, 5, 2,  9,  3,  3,  4, 4,  6,  14, 16, 2,
                                7,  3,  1,  3,  2, 6, 8, 13, 27, 3,  19, 5, 3,  118};
// The tests index kCounts with a list's number, so the array needs one entry per list. Adding a
// list without its count here stops the build instead of letting a loop read past the end.
static_assert(std::size(kCounts) == KVAPIPLUS_ENUM_LIST_COUNT);

// There is no range check: number must be from 0 to KVAPIPLUS_ENUM_LIST_COUNT - 1. The result
// refers to the table itself, so nothing is copied.
const kvAPIplus_EnumList& List(int number) { return kvAPIplus_EnumLists[number]; }

// Keeps the table's row order and does not sort, so a comparison with a written-out vector checks
// the order and the count as well as the values.
std::vector<int32_t> ValuesOf(const kvAPIplus_EnumList& list) {
  std::vector<int32_t> values;
  for (uint32_t i = 0; i < list.count; ++i) values.push_back(list.constants[i].value);
  return values;
}

TEST(Enumerations, ListsStandInOrderWithTheirCounts) {
  // A fatal check, since the loop and the two title checks below rely on the list numbers 0 to 64.
  ASSERT_EQ(65, KVAPIPLUS_ENUM_LIST_COUNT);
  // One set serves all lists, so a name is refused when it comes back in another list too, not
  // just within its own. The names become constants of one C scope, where a second definition
  // would not compile.
  std::set<std::string> names;
  for (int n = 0; n < KVAPIPLUS_ENUM_LIST_COUNT; ++n) {
    const kvAPIplus_EnumList& list = List(n);
    // A list's stored number must equal its place in the array; List(n) finds a list by place
    // alone.
    EXPECT_EQ(n, list.number);
    EXPECT_EQ(kCounts[n], list.count) << "list " << n;
    for (uint32_t i = 0; i < list.count; ++i) {
      // insert returns false in second when the name is in the set already, so the later of two
      // equal names is the one reported, with its list.
      EXPECT_TRUE(names.insert(list.constants[i].name).second)
          << list.constants[i].name << " in list " << n << " is not the only one of its name";
    }
  }
  EXPECT_STREQ("Downsampling", List(0).title);
  EXPECT_STREQ("Return codes", List(64).title);
}

TEST(Enumerations, PatternListsFollowTheirPattern) {
  const std::vector<int32_t> depths = {8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 32};
  // Comparing whole vectors first also settles the row count. The loop below can then read
  // constants[i] for each of the 11 depths without leaving the table.
  ASSERT_EQ(depths, ValuesOf(List(10)));
  for (size_t i = 0; i < depths.size(); ++i) {
    const int32_t depth = depths[i];
    const kvAPIplus_EnumConstant& row = List(10).constants[i];
    // One side is a std::string, so the comparison is of the text. Two plain char pointers would
    // be compared by address.
    EXPECT_EQ("KV_BPP_" + std::to_string(depth), row.name);
    EXPECT_EQ(std::to_string(depth) + " bit per pixel", row.description);
  }
  for (int port = 1; port <= 12; ++port) {
    // Ports count from 1 and rows from 0: port 12 stands in row 11.
    const kvAPIplus_EnumConstant& out = kvAPIplus_EnumOutputPort[port - 1];
    EXPECT_EQ("KV_GPO_PORT" + std::to_string(port), out.name);
    EXPECT_EQ(port, out.value);
    EXPECT_EQ("GPO port " + std::to_string(port), out.description);
    const kvAPIplus_EnumConstant& in = kvAPIplus_EnumInputPort[port - 1];
    EXPECT_EQ("KV_GPI_PORT" + std::to_string(port), in.name);
    EXPECT_EQ("GPI port " + std::to_string(port), in.description);
  }
  // The channel counts have gaps, so a row is found by position: 48 channels is row 6, the last of
  // seven.
  EXPECT_EQ((std::vector<int32_t>{2, 4, 8, 16, 24, 32, 48}), ValuesOf(List(51)));
  EXPECT_STREQ("48 sensor readout channels.", kvAPIplus_EnumSensorOutputChannels[6].description);
  EXPECT_STREQ("Sensor mode number 15", kvAPIplus_EnumSensorMode[15].description);
}

TEST(Enumerations, KnownOddities) {
  // The user-set presets: KV_US_NONE stands fourth, between 12 and 13.
  const kvAPIplus_EnumList& presets = List(59);
  // Fatal, because the rows up to index 21 are read directly below.
  ASSERT_EQ(27u, presets.count);
  EXPECT_STREQ("KV_US_14_STD_L", presets.constants[2].name);
  EXPECT_STREQ("KV_US_NONE", presets.constants[3].name);
  // KV_US_NONE stands between the values 12 and 13 yet has the value 999. Sorting the list by
  // value would move it to the end and break its fixed fourth place, which the generator checks as
  // well.
  EXPECT_EQ(999, presets.constants[3].value);
  EXPECT_EQ(13, presets.constants[4].value);
  EXPECT_STREQ("", presets.constants[21].description) << presets.constants[21].name;
  // The sensor taps hold no 3; the acquisition status has one constant.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 4}), ValuesOf(List(9)));
  ASSERT_EQ(1u, List(53).count);
  EXPECT_STREQ("KV_ACQUISITION_STATUS_ACQ_ACTIVE", List(53).constants[0].name);
  // Values need not be sorted or contiguous.
  EXPECT_EQ((std::vector<int32_t>{11, 12, 31, 32}), ValuesOf(List(37)));
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 100}), ValuesOf(List(11)));
}

TEST(Enumerations, DescriptionsAreKeptAsWritten) {
  // The tab after the full stop is part of the description and must survive the way from the data
  // file through the generated C string. Indexing by the constant works for this row because
  // KV_MONO8 is 0 and stands first.
  EXPECT_STREQ("8 bits per pixel. \t[Intensity] (see Note5,Note6)",
               kvAPIplus_EnumImageFormat[KV_MONO8].description);
  EXPECT_STREQ("KV_RAW16X3", kvAPIplus_EnumImageFormat[18].name);
  EXPECT_EQ(KV_RAW16X3, kvAPIplus_EnumImageFormat[18].value);
  // Two halves joined by one dash byte of the Windows-1252 code page.
  const kvAPIplus_EnumConstant& overlap = kvAPIplus_EnumCounterSelector[3];
  EXPECT_STREQ("KV_CNT_SEL_FRAME_MISSED_TRIGGER_DUETO_OVERLAP", overlap.name);
  // The blank after \x96 also ends the escape. A hexadecimal escape takes in as many hex digits as
  // follow it, so a digit or a letter from a to f directly behind would become part of the same
  // character.
  EXPECT_EQ(std::string("Number of missed triggers overlapped with exposure or read-out stage "
                        "of previous frame \x96 see KV_PRM_TRG_OVERLAP. (see Note1)"),
            overlap.description);
  EXPECT_STREQ("1 sensor pixel = 1 image pixel", kvAPIplus_EnumDownsampling[0].description);
  EXPECT_STREQ("Turn parameter on", kvAPIplus_EnumSwitch[KV_ON].description);
  EXPECT_STREQ("Open camera by its serial number",
               kvAPIplus_EnumOpenSelector[KV_OPEN_BY_SN].description);
}

TEST(Enumerations, ReturnCodesAreTheErrorTextTableWithOneLeadingBlank) {
  const kvAPIplus_EnumList& codes = List(64);
  // Equal counts are required before the loop, which walks both tables with one index and would
  // otherwise run past the shorter one.
  ASSERT_EQ(kvAPIplus_ErrorTextCount, codes.count);
  for (uint32_t i = 0; i < codes.count; ++i) {
    const kvAPIplus_EnumConstant& row = codes.constants[i];
    EXPECT_EQ(kvAPIplus_ErrorTexts[i].code, row.value) << row.name;
    // The blank belongs to the enumeration table alone: the error text "Function call succeeded"
    // becomes " Function call succeeded" here. Code that shows both must not expect equal strings.
    EXPECT_EQ(std::string(" ") + kvAPIplus_ErrorTexts[i].text, row.description) << row.name;
  }
  EXPECT_STREQ("KV_OK", codes.constants[0].name);
  EXPECT_STREQ(" Function call succeeded", codes.constants[0].description);
  int zero_rows = 0;
  for (uint32_t i = 0; i < codes.count; ++i) zero_rows += codes.constants[i].value == 0 ? 1 : 0;
  // The two rows are KV_OK and KVPR_OK. Dropping the second as a duplicate would shift the rows
  // behind it against the error-text table.
  EXPECT_EQ(2, zero_rows);
  const kvAPIplus_EnumConstant& last = codes.constants[codes.count - 1];
  EXPECT_STREQ("KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT", last.name);
  EXPECT_EQ(1036, last.value);
}

// ---- the header from C ----

std::string RunCommand(const std::string& command, int* status) {
  // The command goes through the shell, so callers put paths in single quotes. Standard error is
  // collected only if the command itself redirects it.
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // status is left untouched here, so callers set it to -1 beforehand; a command that could not be
  // started then does not look like exit code 0.
  if (pipe == nullptr) return output;
  char chunk[256];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  // The pipe is read to its end before pclose, which waits for the child. Closing earlier could
  // end a child that is still writing. The result is a wait status, not an exit code, so the next
  // line unpacks it; a child ended by a signal gives -1.
  const int result = pclose(pipe);
  *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// A separately built C program prints names, values and list ends, and this test builds the same
// text from the C++ view of the header. Any difference in a value, a count or the order of the
// lines shows up as one string comparison.
TEST(Enumerations, CProgramSeesTheSameConstantsAndTables) {
  int status = -1;
  const std::string printed =
      RunCommand(std::string("'") + KV_WRAPPER_ENUMS_C_PROGRAM + "'", &status);
  ASSERT_EQ(0, status) << printed;
  std::ostringstream expected;
// #name turns the argument into text without expanding it first, so KVAPIPLUS_ENUM_LIST_COUNT
// prints its own name followed by 65. The cast gives enumerators of different types the same plain
// integer output.
#define KV_EXPECT_LINE(name) expected << #name << " " << static_cast<int>(name) << "\n"
  KV_EXPECT_LINE(KV_DWN_16x16);
  KV_EXPECT_LINE(KV_US_NONE);
  KV_EXPECT_LINE(KV_TAP_CNT_4);
  KV_EXPECT_LINE(KV_BPP_8);
  KV_EXPECT_LINE(KV_BPP_16);
  KV_EXPECT_LINE(KV_BPP_32);
  KV_EXPECT_LINE(KV_GPO_PORT1);
  KV_EXPECT_LINE(KV_GPO_PORT12);
  KV_EXPECT_LINE(KV_TRG_SOFTWARE);
  KV_EXPECT_LINE(KV_DL_DISABLED);
  KV_EXPECT_LINE(KV_TEMP_ELEM_FAN1_THRS_TEMP);
  KV_EXPECT_LINE(KV_OFF);
  KV_EXPECT_LINE(KV_ON);
  KV_EXPECT_LINE(KV_MONO8);
  KV_EXPECT_LINE(KV_OPEN_BY_SN);
  KV_EXPECT_LINE(kvTypeInteger64);
  KV_EXPECT_LINE(KV_DATA_SM_SIGNED_FLOATING);
  KV_EXPECT_LINE(KV_OUT_OF_RANGE);
  KV_EXPECT_LINE(KVPR_UNKNOWN_BPL_STRING);
  KV_EXPECT_LINE(KVAPIPLUS_ENUM_LIST_COUNT);
#undef KV_EXPECT_LINE
  // Each line has the form "list 59 27 KV_US_12_STD_L KV_US_TOF_SINGLE_READOUT_EXT_CDS": number,
  // count, first name, last name. A list must hold at least one row, or count - 1 would wrap
  // around.
  for (int n = 0; n < KVAPIPLUS_ENUM_LIST_COUNT; ++n) {
    const kvAPIplus_EnumList& list = List(n);
    expected << "list " << n << " " << list.count << " " << list.constants[0].name << " "
             << list.constants[list.count - 1].name << "\n";
  }
  EXPECT_EQ(expected.str(), printed);
  // The expected text comes from the same header as the printed one, so both could change together
  // unnoticed. These literals tie the output to fixed numbers.
  EXPECT_NE(std::string::npos, printed.find("KV_US_NONE 999\n"));
  EXPECT_NE(std::string::npos, printed.find("list 59 27 KV_US_12_STD_L "
                                            "KV_US_TOF_SINGLE_READOUT_EXT_CDS\n"));
}

// ---- the generator ----

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // getline drops the line break and yields no extra line for a final one, so text ending in a
  // line break gives exactly its written lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets a line break, the last included. Text that went through Lines and Joined
  // unedited is therefore the same again if it ended in a line break.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The line of the data that holds a constant's row.
size_t RowOf(const std::vector<std::string>& lines, const std::string& name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // The commas on both sides demand the whole field: ",KV_GPO_PORT1," does not match the row of
    // KV_GPO_PORT12. The name must be neither the first nor the last field.
    if (lines[i].find("," + name + ",") != std::string::npos) return i;
  }
  // The failure is recorded but the caller goes on with row 0, so an edit may then hit the first
  // line. The test is failed already at that point.
  ADD_FAILURE() << name << " has no row";
  return 0;
}

// Replaces the first "from" of a text by "to".
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // An edit that finds nothing would leave the input intact, and the generator would rightly
  // accept it. Failing here points at the outdated search text instead.
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The defaults read the project's own files anew for each object, so a case may change its members
// freely without touching the next case or the files on disk.
struct Inputs {
  std::string data = ReadAll(KV_WRAPPER_ENUMS_CSV);
  std::string api = ReadAll(KV_WRAPPER_API_HEADER);
  std::string types = ReadAll(KV_WRAPPER_API_TYPES);
  std::string codes = ReadAll(KV_WRAPPER_API_CODES);
  std::string log = ReadAll(KV_WRAPPER_LOG_HEADER);
};

struct GeneratorRun {
  // Stays -1 when the command could not be started, which is no exit code a process can return.
  int status = -1;
  std::string output;
  std::string header;
  std::string tables;
  bool wrote = false;
};

GeneratorRun RunGenerator(const Inputs& in) {
  // The folder object must outlive the run and the reading of both results, so these are copied
  // into the returned struct before the function ends.
  const kvtest::TempDir folder("wrapper_enums");
  const std::string header = folder.Path("enums.gen.h");
  const std::string tables = folder.Path("tables.gen.h");
  // The tool takes its arguments by position: data, the four headers, then the two files to write.
  // The refusal test below passes the same order. 2>&1 puts error messages into the output that a
  // failed check prints.
  const std::string command =
      std::string("'") + KV_PYTHON3 + "' '" + KV_WRAPPER_ENUMS_TOOL + "' '" +
      folder.File("enums.csv", in.data) + "' '" + folder.File("kvApi.h", in.api) + "' '" +
      folder.File("kvApiTypes.h", in.types) + "' '" + folder.File("kvApiCodes.h", in.codes) +
      "' '" + folder.File("kv_log.h", in.log) + "' '" + header + "' '" + tables + "' 2>&1";
  GeneratorRun run;
  run.output = RunCommand(command, &run.status);
  // True as soon as one of the two files can be opened, so a half-finished result counts as
  // written.
  run.wrote = std::ifstream(header).good() || std::ifstream(tables).good();
  run.header = ReadAll(header);
  run.tables = ReadAll(tables);
  return run;
}

TEST(EnumerationGenerator, WritesConstantsOnlyWhereNoHeaderDefinesThem) {
  const GeneratorRun run = RunGenerator(Inputs());
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.header.find("  KV_US_NONE = 999,\n"));
  EXPECT_NE(std::string::npos, run.header.find("/* 12. Image format: 19 constants, defined in "
                                               "Include/kvFAPI/kvApi.h. */"));
  // The search includes " =" because the name alone may stand in the header elsewhere; what must
  // be absent is a second definition beside the one in the API's own header.
  EXPECT_EQ(std::string::npos, run.header.find("KV_MONO8 ="));
  EXPECT_EQ(std::string::npos, run.header.find("kvTypeInteger ="));
  EXPECT_EQ(std::string::npos, run.header.find("KV_OPEN_BY_SN ="));
  EXPECT_EQ(std::string::npos, run.header.find("KV_OK ="));
  EXPECT_NE(std::string::npos,
            run.tables.find("{\"KV_MONO8\", KV_MONO8, \"8 bits per pixel. \\t[Intensity] "
                            "(see Note5,Note6)\"},"));
  // The data's byte 0x96 is written as the octal escape \226: 2 * 64 + 2 * 8 + 6 = 150 = 0x96. An
  // octal escape ends after three digits, so text behind it cannot be drawn in.
  EXPECT_NE(std::string::npos, run.tables.find("previous frame \\226 see KV_PRM_TRG_OVERLAP."));
  EXPECT_NE(std::string::npos,
            run.tables.find("KVAPIPLUS_RETURN_CODE_LIST(KVAPIPLUS_ENUM_RETURN_CODE_ROW)"));
}

// Each case starts from good inputs and makes one edit, so the expected message belongs to that
// edit. Most data edits replace or move a row instead of removing it, which keeps the row count
// right and lets the generator reach the check that is meant.
TEST(EnumerationGenerator, RefusesBrokenDataAndHeadersThatDisagree) {
  using Edit = std::function<void(Inputs&)>;
  // Turns an edit of lines into an edit of Inputs by splitting, changing and rejoining the data.
  // The inner lambda holds change by value, since the parameter is gone by the time the case runs.
  auto data_edit = [](std::function<void(std::vector<std::string>&)> change) {
    return [change](Inputs& in) {
      std::vector<std::string> lines = Lines(in.data);
      change(lines);
      in.data = Joined(lines);
    };
  };
  struct Case {
    const char* what;
    Edit edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a row missing",
       data_edit([](auto& l) { l.erase(l.begin() + static_cast<long>(RowOf(l, "KV_DWN_5x5"))); }),
       "list 0: 10 rows, expected 11"},
      {"the preset KV_US_NONE moved",
       data_edit([](auto& l) {
         // After the swap the fourth preset is KV_US_14_STD_H = 13, while names, values and the
         // count of 27 are unchanged. Just the position is wrong.
         std::swap(l[RowOf(l, "KV_US_NONE")], l[RowOf(l, "KV_US_14_STD_H")]);
       }),
       "list 59: the fourth row must be KV_US_NONE = 999, found KV_US_14_STD_H = 13"},
      {"a tap count of 3",
       data_edit([](auto& l) { l[RowOf(l, "KV_TAP_CNT_4")] = "9,KV_TAP_CNT_4,3,4 taps"; }),
       "list 9 must hold 1, 2 and 4, found 1, 2, 3"},
      {"a bit depth off its pattern",
       data_edit([](auto& l) { l[RowOf(l, "KV_BPP_24")] = "10,KV_BPP_24,23,24 bit per pixel"; }),
       "KV_BPP_24 = 23 does not follow the pattern"},
      {"a port description off its pattern",
       data_edit([](auto& l) { l[RowOf(l, "KV_GPO_PORT3")] = "26,KV_GPO_PORT3,3,GPO port 4"; }),
       "the description of KV_GPO_PORT3 must be 'GPO port 3'"},
      {"a name twice",
       data_edit([](auto& l) { l[RowOf(l, "KV_LED_OFF")] = "28,KV_LED_ON,7,Set led to off."; }),
       "KV_LED_ON is in list 28 already"},
      {"a value twice in a list",
       data_edit([](auto& l) { l[RowOf(l, "KV_LED_OFF")] = "28,KV_LED_OFF,8,Set led to off."; }),
       "KV_LED_ON has the value 8 of KV_LED_OFF"},
      {"a row apart from its list",
       data_edit([](auto& l) {
         const size_t row = RowOf(l, "KV_DWN_1x1");
         // Copied before the erase, which would shift the next row into this place. List 0 still
         // has its 11 rows, but one now follows rows of other lists.
         const std::string moved = l[row];
         l.erase(l.begin() + static_cast<long>(row));
         l.push_back(moved);
       }),
       "a row of list 0 stands apart from its list"},
      {"a raw tab",
       data_edit([](auto& l) { l[RowOf(l, "KV_ON")] = "34,KV_ON,1,Turn parameter on\t"; }),
       "write other bytes as \\xHH"},
      {"the dash byte lost",
       data_edit([](auto& l) {
         const size_t row = RowOf(l, "KV_CNT_SEL_FRAME_MISSED_TRIGGER_DUETO_OVERLAP");
         // The data file spells the byte as the four characters \x96, so the search text needs a
         // doubled backslash.
         l[row] = Replaced(l[row], "\\x96", "-");
       }),
       "must carry its dash byte 0x96"},
      {"kvApi.h with another value",
       [](Inputs& in) { in.api = Replaced(in.api, "KV_RAW16X3 = 18", "KV_RAW16X3 = 19"); },
       "list 12 disagrees with kvApi.h: the list has KV_RAW16X3 = 18; kvApi.h has "
       "KV_RAW16X3 = 19"},
      {"kvApi.h with a format more",
       [](Inputs& in) {
         // The added enumerator is valid C, so the header still reads well and the disagreement is
         // one constant more than the list holds.
         in.api = Replaced(in.api, "KV_RAW16X3 = 18", "KV_RAW16X3 = 18,\n  KV_RAW12 = 19");
       },
       "list 12 disagrees with kvApi.h: kvApi.h has KV_RAW12 = 19"},
      {"a renamed value type in kvApiTypes.h",
       [](Inputs& in) {
         in.types = Replaced(in.types, "kvTypeEnum = 3,", "kvTypeEnumX = 3,");
       },
       "list 33 disagrees with kvApiTypes.h"},
      {"a public header defining a constant of the data",
       [](Inputs& in) {
         // KV_ON belongs to the data and gets its definition in the generated header. A second one
         // in a public header would clash for every program that includes both.
         in.codes = Replaced(in.codes, "  KV_OK = 0,", "  KV_OK = 0,\n  KV_ON = 1,");
       },
       "KV_ON is defined in kvApiCodes.h already"},
      {"the logger's levels disagreeing",
       [](Inputs& in) { in.log = Replaced(in.log, "KV_DL_DISABLED = 100", "KV_DL_DISABLED = 99"); },
       "list 11 disagrees with kv_log.h"},
  };
  // Every broken input runs in one interpreter; each case has its own folder.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_WRAPPER_ENUMS_TOOL, "wrapper_enums");
  for (const Case& c : cases) {
    Inputs in;
    c.edit(in);
    // The reference is used up before the next Add, so it does not matter whether adding a case
    // moves the earlier ones.
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File("enums.csv", in.data), run.File("kvApi.h", in.api),
                   run.File("kvApiTypes.h", in.types), run.File("kvApiCodes.h", in.codes),
                   run.File("kv_log.h", in.log), run.Path("enums.gen.h"),
                   run.Path("tables.gen.h")});
  }
  // Run comes after the last Add. Outcomes are matched with cases by index, so the loop above must
  // add exactly one run per case, in order.
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const kvtest::GeneratorOutcome& run = outcomes[i];
    kvtest::ExpectRefused(run, c.message, c.what);
    // The same relative names as in the arguments above give the paths to look at. A refusal must
    // leave neither file, or a build could pick up a partial header.
    const bool wrote = std::ifstream(runs[i].Path("enums.gen.h")).good() ||
                       std::ifstream(runs[i].Path("tables.gen.h")).good();
    EXPECT_FALSE(wrote) << c.what << ": nothing is written";
  }
}

}  // namespace
}  // namespace enumerations_test
