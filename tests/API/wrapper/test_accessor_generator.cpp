// The generator of the camera's parameter members: what it makes of the
// project's table, and its refusals of broken copies of the table.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/API/wrapper/wrapper_test_support.h"
#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace accessor_generator_test {
namespace {

using wrappertest::ReadAll;
using wrappertest::ReadLines;

// What one run of the generator leaves behind. The status keeps its -1 when the shell could not be
// started, and is set to -1 when the run ended by a signal, so a test for exit status 0 fails in
// both cases.
struct GeneratorRun {
  int status = -1;
  std::string output;
};

// Runs the generator through the shell and waits for its end. The arguments go in the order table,
// members file, list file, the same order that the refusal cases pass.
GeneratorRun RunGenerator(const std::string& csv, const std::string& members,
                          const std::string& list) {
  // The single quotes let paths with spaces through as one argument; a path that itself holds a
  // single quote would end the quoting early. popen hands over standard output only, so 2>&1 is
  // what brings error messages into the captured text.
  const std::string command = std::string("'") + KV_PYTHON3 + "' '" +
                              KV_WRAPPER_ACCESSORS_TOOL + "' '" + csv + "' '" + members + "' '" +
                              list + "' 2>&1";
  GeneratorRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  // The pipe is read to its end before pclose: a child with more output than the pipe holds would
  // otherwise block or be cut off. The chunk has no terminating zero, which is why the append
  // takes the count that fread returned.
  char chunk[256];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) run.output.append(chunk, got);
  const int status = pclose(pipe);
  // pclose gives a wait status, not the exit code: an exit with 2 arrives as 512 on Linux, and
  // WEXITSTATUS turns it back into 2.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The line of the table that holds a base name's row.
size_t RowOf(const std::vector<std::string>& lines, const std::string& base) {
  // The comma on both sides makes the name match a whole column, so HDR does not stop at the row
  // of HDRTimeSlope1. The first hit wins, and a name in the first or last column is not found, as
  // it lacks one of the commas.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("," + base + ",") != std::string::npos) return i;
  }
  // A function with a return value cannot use ASSERT, so the failure is recorded and the caller
  // goes on with row 0; the test is failed by then, whatever follows.
  ADD_FAILURE() << base << " has no row";
  return 0;
}

// The row with one column replaced (0 group ... 5 variant).
std::string WithColumn(const std::string& row, size_t column, const std::string& value) {
  // Splits at every comma, without regard to quotes. Empty columns in the middle survive, but
  // getline yields no field after a trailing comma, so an empty last column would be lost.
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  // at() throws for a row with too few columns, where an index would write past the end.
  fields.at(column) = value;
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) joined += (i != 0 ? "," : "") + fields[i];
  return joined;
}

TEST(AccessorGenerator, MakesTheMembersOfTheProjectTable) {
  const kvtest::TempDir folder("wrapper_accessors");
  const std::string members = folder.Path("members.gen.h");
  const std::string list = folder.Path("list.gen.h");
  const GeneratorRun run = RunGenerator(KV_WRAPPER_ACCESSORS_CSV, members, list);
  // Stops here on a failed run, with the generator's own text as the message, since the checks
  // below need both output files.
  ASSERT_EQ(0, run.status) << run.output;
  const std::string code = ReadAll(members);
  // Each entry is searched as one unbroken piece of text, so spacing and line breaks of the
  // generated code count. The range getters of doubled rows carry an extra last argument, the
  // plain getter's name: GetGPILevel_Maximum passes "GetGPILevel" after "gpi_level:max".
  const char* const expected_code[] = {
      "return AccessGet<int32_t>(Variant::kDoubledPrologue, \"GetGPILevel_Maximum\", "
      "\"gpi_level:max\", \"GetGPILevel\");",
      "void SetTriggerDelay(int32_t value) { AccessSet(Variant::kTraced, \"SetTriggerDelay\", "
      "\"trigger_delay\", value); }",
      "return AccessGet<int64_t>(Variant::kUntraced, \"GetFreeFFSSize\", \"free_ffs_size\");",
      "AccessGetData(Variant::kUntraced, \"GetReadFileFFS\", \"read_file_ffs\", buffer, size);",
      "AccessGetText(Variant::kTraced, \"GetSerialNumber\", \"device_sn\", buffer, size);",
      "bool IsCameraSensorInitDisabled() { return AccessIs(Variant::kUntracedGlobal, "
      "\"IsCameraSensorInitDisabled\", \"cam_sensor_init_disabled\"); }",
      "void EnableCamEnumGoldenEnabled() { AccessSwitch(Variant::kUntracedGlobal, "
      "\"EnableCamEnumGoldenEnabled\", \"cam_enum_golden_enabled\", 1); }",
      "void SetApiProgressCallback(kvAPIplus_ProgressCallback callback) {",
      "return AccessGet<float>(Variant::kTraced, \"GetExposureTime_Increment\", "
      "\"exposure:inc\");",
      "return AccessGet<int32_t>(Variant::kDoubledPrologue, \"GetOffsetX_Minimum\", "
      "\"offsetX:min\", \"GetOffsetX\");",
      "AccessGetText(Variant::kUntraced, \"GetSensDefectsCorrListContent\", "
      "\"sens_defects_corr_list_content\", buffer, size);",
      "void SetFFCDarkFieldFileName(const char* text) { AccessSetText(Variant::kUntraced, "
      "\"SetFFCDarkFieldFileName\", \"ffc_dark_field_file_name\", text); }",
      "AccessGetText(Variant::kTraced, \"GetColorManagementInputProfile\", "
      "\"input_cms_profile\", buffer, size);",
      "void SetColorCorrectionMatrix12(float value) { AccessSet(Variant::kTraced, "
      "\"SetColorCorrectionMatrix12\", \"ccMTX12\", value); }",
      "void SetTriggerSoftware(int32_t value) { AccessSet(Variant::kTraced, "
      "\"SetTriggerSoftware\", \"trigger_software\", value); }",
      "return AccessGet<int64_t>(Variant::kTraced, \"GetTimestamp_Maximum\", "
      "\"timestamp:max\");",
  };
  for (const char* line : expected_code) {
    EXPECT_NE(std::string::npos, code.find(line)) << line;
  }
  const std::string listed = ReadAll(list);
  // The total covers the whole table, so adding or removing a member in the project's table means
  // changing this number too.
  EXPECT_NE(std::string::npos, listed.find("#define KVAPIPLUS_CAMERA_ACCESSOR_COUNT 1137"));
  EXPECT_NE(std::string::npos,
            listed.find("X(Get, Int, DoubledPrologue, GetHDRTimeSlope1_Maximum, \"hdr_t1:max\", "
                        "\"GetHDRTimeSlope1\")"));
  EXPECT_NE(std::string::npos,
            listed.find("X(Enable, Int, Untraced, EnableGenTLStreamEn, \"gentl_stream_en\", "
                        "nullptr)"));
  // Value getters and setters of doubled rows are plain.
  EXPECT_NE(std::string::npos,
            listed.find("X(Get, Int, Traced, GetHDRTimeSlope1, \"hdr_t1\", nullptr)"));

  // The groups in class order: the first member of each group, in order.
  const char* const group_starts[] = {"GetExposureTime,", "GetDecimationSelector,",
                                      "GetGPISelector,", "GetProbeSelector,"};
  // Positions must rise strictly from one group to the next. The search text has ", " before and a
  // comma after the name, so ", GetExposureTime," does not hit GetExposureTime_Increment.
  size_t previous = 0;
  for (const char* start : group_starts) {
    const size_t at = listed.find(std::string(", ") + start);
    // npos is the largest size_t and would pass the comparison below, so a missing name has to
    // stop the test first.
    ASSERT_NE(std::string::npos, at) << start;
    EXPECT_LT(previous, at) << start;
    previous = at;
  }

  // The matrix row makes sixteen groups, 00 to 33 row by row, each with
  // the same digits in its name and its parameter.
  previous = 0;
  int groups = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The row digit comes first: i = 1, j = 2 gives "12", looked for as
      // SetColorCorrectionMatrix12 with "ccMTX12".
      const std::string digits = std::to_string(i) + std::to_string(j);
      const std::string setter = "X(Set, Float, Traced, SetColorCorrectionMatrix" + digits +
                                 ", \"ccMTX" + digits + "\", nullptr)";
      const size_t at = listed.find(setter);
      ASSERT_NE(std::string::npos, at) << setter;
      EXPECT_LT(previous, at) << setter;
      previous = at;
      ++groups;
    }
  }
  EXPECT_EQ(16, groups);
  // The mark itself must not reach the output, and 04 would show a column index running past 3.
  EXPECT_EQ(std::string::npos, listed.find("ColorCorrectionMatrix{ij}"));
  EXPECT_EQ(std::string::npos, listed.find("ColorCorrectionMatrix04"));
}

// Each case breaks its own copy of the project's table in one way; the generator must refuse it
// with the expected message and leave neither output file.
TEST(AccessorGenerator, RefusesBrokenTables) {
  using Lines = std::vector<std::string>;
  // The message is the text expected in the refusal, and break_table edits the lines in place.
  struct Case {
    const char* what;
    std::function<void(Lines&)> break_table;
    const char* message;
  };
  // The counts in the messages follow from the edit. Without GPIMode a group has 71 - 1 = 70 rows
  // and still 29 doubled, so that row was a plain one; without ExposureBurstCount both numbers
  // drop, 61 to 60 and 22 to 21, as that row is doubled. Turning a row plain leaves the row count
  // alone: 80 rows, but 15 doubled instead of 16.
  const std::vector<Case> cases = {
      {"a row missing", [](Lines& l) { l.erase(l.begin() + RowOf(l, "GPIMode")); },
       "group io_lens_device_transport: 70 rows, 29 doubled, 0 untraced; expected 71, 29, 0"},
      {"a row twice",
       [](Lines& l) {
         const size_t row = RowOf(l, "LEDMode");
         // Overwrites the following row instead of inserting, so the table keeps its number of
         // lines. This needs a row after LEDMode.
         l[row + 1] = l[row];
       },
       "GetLEDMode is made twice"},
      {"a doubled row too few",
       [](Lines& l) { l[RowOf(l, "HDRTimeSlope2")] = WithColumn(l[RowOf(l, "HDRTimeSlope2")], 5,
                                                                "plain"); },
       "80 rows, 15 doubled, 21 untraced; expected 80, 16, 21"},
      {"an untraced row too few",
       [](Lines& l) { l[RowOf(l, "FFSFileId")] = WithColumn(l[RowOf(l, "FFSFileId")], 5,
                                                            "plain"); },
       "80 rows, 16 doubled, 20 untraced; expected 80, 16, 21"},
      {"a name of the hand-written class",
       [](Lines& l) { l[RowOf(l, "LEDMode")] = WithColumn(l[RowOf(l, "LEDMode")], 1,
                                                          "NextImageTimeout"); },
       "GetNextImageTimeout is a hand-written member of the class"},
      {"a doubled row without range getters",
       [](Lines& l) { l[RowOf(l, "GPILevel")] = WithColumn(l[RowOf(l, "GPILevel")], 4, "Get"); },
       "a doubled prologue needs range getters"},
      {"a setter of a 64-bit value",
       [](Lines& l) { l[RowOf(l, "UsedFFSSize")] = WithColumn(l[RowOf(l, "UsedFFSSize")], 4,
                                                              "Get range Set"); },
       "int64 parameters have no setter"},
      {"a buffer form of a number",
       [](Lines& l) { l[RowOf(l, "LEDMode")] = WithColumn(l[RowOf(l, "LEDMode")], 4,
                                                          "BufferGet"); },
       "form BufferGet needs the string or data type, not int"},
      {"a switch of a float",
       [](Lines& l) { l[RowOf(l, "HDR")] = WithColumn(l[RowOf(l, "HDR")], 3, "float"); },
       "form Is needs the int type, not float"},
      {"an unknown form",
       [](Lines& l) { l[RowOf(l, "LEDMode")] = WithColumn(l[RowOf(l, "LEDMode")], 4,
                                                          "Get Range"); },
       "unknown form 'Range'"},
      {"an unknown group",
       [](Lines& l) { l[RowOf(l, "LEDMode")] = WithColumn(l[RowOf(l, "LEDMode")], 0, "extra"); },
       "unknown group 'extra'"},
      {"a row missing in the first group",
       [](Lines& l) { l.erase(l.begin() + RowOf(l, "ExposureBurstCount")); },
       "group exposure_image_geometry_tof_binning: 60 rows, 21 doubled, 3 untraced; "
       "expected 61, 22, 3"},
      {"an untraced file name made plain",
       [](Lines& l) { l[RowOf(l, "FFCFlatFieldFileName")] =
                          WithColumn(l[RowOf(l, "FFCFlatFieldFileName")], 5, "plain"); },
       "61 rows, 22 doubled, 2 untraced; expected 61, 22, 3"},
      {"the matrix row written as one element",
       [](Lines& l) {
         const size_t row = RowOf(l, "ColorCorrectionMatrix{ij}");
         // Both names change together, else the check for a mark on one name only would apply. The
         // row then makes one parameter instead of sixteen: 64 - 16 + 1 = 49.
         l[row] = WithColumn(WithColumn(l[row], 1, "ColorCorrectionMatrix00"), 2, "ccMTX00");
       },
       "group decimation_cooling_colour_trigger: its rows make 49 parameters; expected 64"},
      {"a matrix mark on one name only",
       [](Lines& l) { l[RowOf(l, "ColorCorrectionMatrix{ij}")] =
                          WithColumn(l[RowOf(l, "ColorCorrectionMatrix{ij}")], 2, "ccMTX"); },
       "a matrix row needs {ij} at the end of both the base and the parameter"},
      {"a row apart from its group",
       [](Lines& l) {
         const size_t row = RowOf(l, "Timestamp");
         // Copied before the erase, which moves the later rows up and would leave a reference
         // pointing at another row.
         const std::string moved = l[row];
         l.erase(l.begin() + static_cast<long>(row));
         // The row keeps its group name but now stands at the very end of the table, behind rows
         // of other groups.
         l.push_back(moved);
       },
       "a row of group decimation_cooling_colour_trigger stands apart from its group"},
      {"groups out of class order",
       [](Lines& l) {
         const size_t row = RowOf(l, "DecimationSelector");
         const std::string moved = l[row];
         l.erase(l.begin() + static_cast<long>(row));
         // The target row is looked up after the erase, so its index fits the shortened table.
         // ExposureTime opens the first group, which puts a row of the second group ahead of it.
         l.insert(l.begin() + static_cast<long>(RowOf(l, "ExposureTime")), moved);
       },
       "group exposure_image_geometry_tof_binning stands after group "
       "decimation_cooling_colour_trigger"},
      {"a parameter with a suffix",
       [](Lines& l) { l[RowOf(l, "LEDMode")] = WithColumn(l[RowOf(l, "LEDMode")], 2,
                                                          "led_mode:max"); },
       "parameter name 'led_mode:max' is not a camera API name"},
  };
  // Every broken table runs in one interpreter; each case has its own folder.
  const Lines original = ReadLines(KV_WRAPPER_ACCESSORS_CSV);
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_WRAPPER_ACCESSORS_TOOL, "wrapper_accessors");
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no edit carries over into the next one.
    Lines lines = original;
    c.break_table(lines);
    std::string csv;
    for (const std::string& line : lines) csv += line + "\n";
    kvtest::GeneratorCases::Case& run = runs.Add();
    // Cases are added in the order of the list above, and the loop after the run relies on it:
    // index i means the same case in cases, runs and outcomes.
    run.Arguments({run.File("table.csv", csv), run.Path("members.gen.h"), run.Path("list.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const kvtest::GeneratorOutcome& run = outcomes[i];
    kvtest::ExpectRefused(run, c.message, c.what);
    // A stream on a file that does not exist is not good. Both outputs are checked, so a generator
    // that wrote one of them before refusing the table would fail here.
    EXPECT_FALSE(std::ifstream(runs[i].Path("members.gen.h")).good())
        << c.what << ": nothing is written";
    EXPECT_FALSE(std::ifstream(runs[i].Path("list.gen.h")).good())
        << c.what << ": nothing is written";
  }
}

}  // namespace
}  // namespace accessor_generator_test
