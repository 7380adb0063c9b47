// The library self-check over the reference files that the build generates
// from the calibration layouts, run in a copy of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_library_self_check.h"
#include "tests/Libs/firmware/update/fw_update_lib/eeprom_test_support.h"
#include "tests/support/soak.h"
#include "tests/support/temp_dir.h"

namespace {

// The compatibility list of the random-data stage in its short form: of each
// model only the first row of each firmware and structure version pair, so
// that every model and every calibration structure version of it is still
// updated once. Soaking (KV_SOAK) keeps every row.
std::string ShortCompatibilityList(const std::string& text) {
  if (kvtest::Soaking()) return text;
  const std::regex row("cpu_ver=\"([^\"]*)\" eeprom_ver=\"([^\"]*)\"");
  std::istringstream lines(text);
  std::string result;
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (line.find("<model ") != std::string::npos) seen.clear();
    if (std::regex_search(line, match, row) &&
        !seen.insert(match[1].str() + "/" + match[2].str()).second) {
      continue;
    }
    result += line + "\n";
  }
  return result;
}

class LibrarySelfCheck : public ::testing::Test {
 protected:
  LibrarySelfCheck() {
    std::filesystem::copy(KV_SELFCHECK_REFERENCE_DIR, reference_,
                          std::filesystem::copy_options::recursive);
    const std::string list = ShortCompatibilityList(eepromtest::ReadText(list_));
    std::ofstream(list_, std::ios::trunc) << list;
  }

  eepromtest::Outcome Run(const std::string& list) {
    return eepromtest::Capture([&] { RunLibrarySelfCheck(reference_.c_str(), list.c_str()); });
  }

  kvtest::TempDir dir_{"fw_selfcheck"};
  // The converter keeps its upgrade backups below the working directory.
  eepromtest::ScopedWorkingDirectory cwd_{dir_.path()};
  std::string reference_ = dir_.Path("test_data");
  std::string list_ = reference_ + "/firmware_and_data_compatibility.xml";
};

TEST_F(LibrarySelfCheck, EveryStagePassesOverTheGeneratedReferenceFiles) {
  const eepromtest::Outcome outcome = Run(list_);
  ASSERT_TRUE(outcome.ok) << outcome.error << "\n" << outcome.printed.substr(0, 4000);
  // Every stage ran, in order.
  const char* headings[] = {
      "1. Testing firmware consistency...",
      "1a. Bootloader association checking...",
      "Bootloader upgrade was evaluated as not needed [OK]",
      "1b. CDS bootloader type association checking...",
      "Scientific camera identified [OK]",
      "2. Testing if structure updaters works as expected...",
      "Testing basic CalibDataStructureConverter functionality",
      "Testing pack/unpack operation",
      "Testing upgrade needed/possible flags",
      "Testing upgrade between versions 1->2",
      "Testing upgrade between versions 2->3",
      "Testing upgrade between versions 1->3",
      "Testing calibration data extraction for all models",
      "Testing calibration data update from .csv file for all models",
      "Testing calibration data update from .csv file with random data",
      "Testing calibration data update from .csv on KVLINE1-ALPHA cpu 01.02 ver 02.01",
      "Testing mode defaults update operation",
      "Testing EEPROM verification configurations that should fail",
      "Testing EEPROM patch operation on bit level",
      "Testing cherry-pick patch operation",
      "CherryPick upgrade passed, page 1 field HDR_GAIN contains 3000",
      "Structure updaters tests passed OK",
  };
  size_t at = 0;
  for (const char* heading : headings) {
    const size_t found = outcome.printed.find(heading, at);
    ASSERT_NE(std::string::npos, found) << heading;
    at = found;
  }
  // Every model of the full list met the random-data stage under each of
  // its firmware and structure version pairs.
  const std::string full = eepromtest::ReadText(std::string(KV_SELFCHECK_REFERENCE_DIR) +
                                                "/firmware_and_data_compatibility.xml");
  const std::regex model("test_model=\"([^\"]*)\"");
  const std::regex row("cpu_ver=\"([^\"]*)\" eeprom_ver=\"([^\"]*)\"");
  std::istringstream lines(full);
  std::string current;
  int pairs = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, model)) current = match[1].str();
    if (current.rfind("TestCam", 0) == 0 || !std::regex_search(line, match, row)) continue;
    char expected[160];
    std::snprintf(expected, sizeof(expected), "update from .csv on %s cpu %s ver %02d.",
                  current.c_str(), match[1].str().c_str(), std::atoi(match[2].str().c_str()));
    EXPECT_TRUE(eepromtest::Contains(outcome.printed, expected)) << expected;
    ++pairs;
  }
  EXPECT_GT(pairs, 0);
  // The two checks the bootloader decision cannot meet are reported as
  // skipped, not passed.
  EXPECT_TRUE(eepromtest::Contains(outcome.printed, "Camera model is not defined check skipped"));
  EXPECT_TRUE(eepromtest::Contains(outcome.printed, "Invalid camera bootloader check skipped"));
  EXPECT_FALSE(eepromtest::Contains(outcome.printed, "Camera model error reported [OK]"));
  // The reference models take no part in the random-data stage.
  EXPECT_FALSE(eepromtest::Contains(outcome.printed, "update from .csv on TestCam0"));
  // Every bit of both patches over both of their models was checked.
  EXPECT_EQ(32, [&] {
    int count = 0;
    for (size_t p = outcome.printed.find("updated to"); p != std::string::npos;
         p = outcome.printed.find("updated to", p + 1)) {
      ++count;
    }
    return count;
  }());
}

TEST_F(LibrarySelfCheck, ACompatibilityListWithoutCpuVersionStopsIt) {
  std::string text = eepromtest::ReadText(list_);
  text = std::regex_replace(text, std::regex("cpu_ver=\"01.02\" "), "", std::regex_constants::format_first_only);
  const std::string broken = dir_.File("broken.xml", text);
  const eepromtest::Outcome outcome = Run(broken);
  EXPECT_EQ("Invalid XML structure, missing cpu_ver attribute definition", outcome.error);
  EXPECT_FALSE(eepromtest::Contains(outcome.printed, "Structure updaters tests passed OK"));
}

TEST_F(LibrarySelfCheck, AMissingReferenceImageStopsItWithTheConverterText) {
  std::filesystem::remove(reference_ + "/TestCam03_V2_0.bin");
  const eepromtest::Outcome outcome = Run(list_);
  EXPECT_EQ("ReadRawData - Failed to open file (" + reference_ + "/TestCam03_V2_0.bin)",
            outcome.error);
  // The stages before the first use of that image ran.
  EXPECT_TRUE(eepromtest::Contains(outcome.printed, "Testing pack/unpack operation"));
  EXPECT_FALSE(eepromtest::Contains(outcome.printed, "Structure updaters tests passed OK"));
}

}  // namespace
