// The feature table a user set may name: the generated rows with their
// addresses from the feature register map and the three names the map does
// not have, and the generator's refusal of a wrong table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Layers/USL/USL_Context.h"
#include "tests/support/generator_cases.h"

namespace {

// One expected row of the table. The address is compared as a plain number, so a row may take it
// from a feature with another name.
struct RowCase {
  const char* name;
  uint64_t address;
  uint32_t type;
  uint64_t size;
};

TEST(UslFeatureTable, RowsTakeTheirAddressesTypesAndSizes) {
  // "exposure" and "ExposureTime" share one address and differ only in size, 0 against 4.
  // "FileContent" takes the address of SelectedFileContent, and "TestPendingAck" is checked
  // against a literal number.
  const RowCase cases[] = {
      {"exposure", FGenTL_FID_ExposureTime, USL_FEATURE_TYPE_FLOAT, 0},
      {"ExposureTime", FGenTL_FID_ExposureTime, USL_FEATURE_TYPE_FLOAT, 4},
      {"FileContent", FGenTL_FID_SelectedFileContent, USL_FEATURE_TYPE_TEXT, 4},
      {"TestPendingAck", 0x201150, USL_FEATURE_TYPE_U32, 4},
      {"DeviceUserID", FGenTL_FID_DeviceUserID, USL_FEATURE_TYPE_TEXT, 48},
      {"DeviceLinkThroughputLimit", FGenTL_FID_DeviceLinkThroughputLimit, USL_FEATURE_TYPE_U64, 8},
      {"DeviceUnitRegisterSelectorName", FGenTL_FID_DeviceUnitRegisterSelectorName,
       USL_FEATURE_TYPE_TEXT, 0},
      {"Gain", FGenTL_FID_Gain, USL_FEATURE_TYPE_FLOAT, 4},
      {"UserSetSelector", FGenTL_FID_UserSetSelector, USL_FEATURE_TYPE_U32, 4},
      {"LensCommData", FGenTL_FID_LensCommData, USL_FEATURE_TYPE_TEXT, 48},
      {"LensApertureIndex", FGenTL_FID_LensApertureIndex, USL_FEATURE_TYPE_U32, 4},
  };
  for (const RowCase& c : cases) {
    const USL_FeatureRow* row = USL_FindFeature(c.name);
    // Stops the test here, because the row is dereferenced next.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->address, c.address) << c.name;
    EXPECT_EQ(row->type, c.type) << c.name;
    EXPECT_EQ(row->size, c.size) << c.name;
  }
  // "Exposure" differs from "exposure" only in case and is a prefix of "ExposureTime", so it rules
  // out both loose kinds of match.
  EXPECT_EQ(USL_FindFeature("Exposure"), nullptr) << "names match exactly";
  EXPECT_EQ(USL_FindFeature(nullptr), nullptr);
  // Pins both ends of the table, so a row added before the first or after the last is noticed.
  EXPECT_STREQ(USL_FeatureTable[0].name, "exposure");
  EXPECT_STREQ(USL_FeatureTable[USL_FEATURE_COUNT - 1].name, "LensApertureIndex");
}

TEST(UslFeatureTable, EveryNumberRowHasItsTypesSize) {
  int floats = 0;
  for (const USL_FeatureRow& row : USL_FeatureTable) {
    // Only floats of size 4 are counted. "exposure" is a float of size 0, so it is not among the
    // 23, and adding or removing a float row of size 4 means changing that number.
    if (row.type == USL_FEATURE_TYPE_FLOAT && row.size == 4) ++floats;
    if (row.type == USL_FEATURE_TYPE_U32) EXPECT_EQ(row.size, 4u) << row.name;
    EXPECT_NE(row.address, 0u) << row.name;
  }
  EXPECT_EQ(floats, 23);
}

// ---- the generator ----

std::vector<std::string> TableLines() {
  // A file that cannot be opened gives an empty list rather than an error; the size check in the
  // test below catches that.
  std::ifstream in(KV_USL_FEATURE_TABLE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UslFeatureGenerator, RefusesAWrongTable) {
  std::vector<std::string> lines = TableLines();
  // Dropping one row makes the 147 rows of the first edit, so the full table has 148 and the file
  // needs more lines than that.
  ASSERT_GT(lines.size(), 148u);

  struct Edit {
    const char* what;
    std::string from;
    std::string to;  // empty: the row is dropped
  };
  // Each edit breaks one rule. The repeated name replaces a row instead of adding one, so the row
  // count stays right and cannot be the reason for the refusal.
  const Edit edits[] = {
      {"147 rows", "LensApertureIndex,u32,4,", ""},
      {"a name without address", "LensApertureIndex,u32,4,", "LensApertureIndexX,u32,4,"},
      {"an address column naming no feature", "exposure,float,0,ExposureTime",
       "exposure,float,0,ExposureTimes"},
      {"a repeated name", "LensApertureIndex,u32,4,", "Width,u32,4,"},
      {"a size that does not fit", "Width,u32,4,", "Width,u32,8,"},
  };
  // The project's table first, then every edited copy, in one interpreter.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_USL_GENERATOR, "usl_gen");
  // Writes the lines as one case's own CSV file and queues the generator with it, the feature map
  // and an output path.
  auto add = [&runs](const std::vector<std::string>& table) {
    std::ostringstream text;
    for (const std::string& line : table) text << line << "\n";
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File("usl_features.csv", text.str()), KV_FEATURE_MAP, run.Path("out.gen.h")});
  };
  // Goes in first, so outcome 0 belongs to the unedited table and outcome i + 1 to edits[i].
  add(lines);
  for (const Edit& edit : edits) {
    std::vector<std::string> changed;
    bool found = false;
    for (const std::string& line : lines) {
      // Compares the whole line, so editing the Width row cannot hit a longer name ending in
      // Width.
      if (line == edit.from) {
        found = true;
        if (!edit.to.empty()) changed.push_back(edit.to);
      } else {
        changed.push_back(line);
      }
    }
    // If a row in the table is reworded, its edit would silently yield an unchanged copy; this
    // reports the stale edit instead.
    ASSERT_TRUE(found) << edit.what;
    add(changed);
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  // If the unedited table were refused, the refusals below would prove nothing about the edits.
  ASSERT_EQ(outcomes[0].status, 0) << "the project's table: " << outcomes[0].errors;
  for (size_t i = 0; i < std::size(edits); ++i) {
    // Ran, and refused.
    EXPECT_GT(outcomes[i + 1].status, 0) << edits[i].what << ": " << outcomes[i + 1].errors;
  }
}

}  // namespace
