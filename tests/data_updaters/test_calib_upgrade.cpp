// The data upgrade: the structure updaters with their page and field
// rules, the step walk with its backups, the refusal of a downgrade and the
// associated firmware items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibUpdateContext.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"
#include "tests/support/temp_dir.h"

namespace calib_upgrade_test {

namespace {

using calibtest::Record;
using calibtest::ThrownText;

// Runs the test in a private working folder (backups go below it).
class WorkingFolder {
 public:
  WorkingFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~WorkingFolder() { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path(); }
  // File names in EEPROM_Backup, sorted.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    const auto folder = dir_.path() / "EEPROM_Backup";
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  kvtest::TempDir dir_{"calib_upgrade"};
  std::filesystem::path old_;
};

// The record that holds the mode defaults of a record's pair.
const CalibStructureDefinition& DefaultsRecord(uint32_t record) {
  return Record(record).mode_defaults_data != nullptr ? Record(record) : Record(record - 1);
}

// Page k of a record's mode defaults, unpacked.
std::vector<CalibFieldDefinition> DefaultValues(uint32_t record, uint32_t k) {
  return calibtest::Unpack(Record(record), calibtest::DefaultPage(DefaultsRecord(record), k));
}

uint32_t ValueOf(const std::vector<CalibFieldDefinition>& values, const std::string& name) {
  const int i = calibtest::IndexOf(values.data(), static_cast<uint32_t>(values.size()), name);
  EXPECT_GE(i, 0) << name;
  return i < 0 ? 0 : values[i].value;
}

// Changed field values of one camera page, by field name.
using Changes = std::map<std::string, uint32_t>;

// A value for the field that no default of the given records holds in
// the first pages.
uint32_t UnusualValue(const std::string& name, const std::vector<uint32_t>& records, uint32_t seed) {
  std::set<uint32_t> used;
  uint32_t mask = 0xFFFFFFFFu;
  for (uint32_t r : records) {
    for (uint32_t k = 0; k < 24; ++k) used.insert(ValueOf(DefaultValues(r, k), name));
    const int i = calibtest::IndexOf(Record(r).fields, Record(r).fields_count, name);
    mask &= calibtest::Mask(Record(r).fields[i]);
  }
  uint32_t value = (seed * 37u + 11u) & mask;
  while (used.count(value) != 0) value = (value + 1) & mask;
  return value;
}

// A whole EEPROM image whose pages hold the record's defaults with the
// given changes, at the given pair.
std::vector<uint8_t> CameraImage(uint32_t record, const std::map<uint32_t, Changes>& changes,
                                 uint8_t structure, uint8_t defaults) {
  const CalibStructureDefinition& r = Record(record);
  std::vector<uint8_t> image(0x10000, 0xFF);
  for (uint32_t p = 0; p < r.page_count; ++p) {
    std::vector<CalibFieldDefinition> values = DefaultValues(record, p);
    if (auto it = changes.find(p); it != changes.end()) {
      for (const auto& [name, value] : it->second) calibtest::Field(values, name).value = value;
    }
    const std::vector<uint8_t> page = calibtest::Pack(r, values);
    std::copy(page.begin(), page.end(), image.begin() + size_t{p} * r.page_size);
  }
  const std::vector<uint8_t> table = calibtest::DefaultPartitionTable(structure, defaults);
  std::copy(table.begin(), table.end(), image.begin() + 0xFE00);
  return image;
}

// A converter holding the image, its pages unpacked.
void Load(CalibDataStructureConverter& c, const char* model, const char* current, const char* prepared,
          const std::vector<uint8_t>& image) {
  c.SetCameraModel(model);
  c.SetCurrentFirmwareVersion(current);
  c.SetPreparedFirmwareVersion(prepared);
  c.SetRawData(image.data(), static_cast<uint32_t>(image.size()), kCalibDataWholeEeprom);
  c.UnpackSensorModesData();
}

// Page k of the converter's cache, unpacked with a record's layout.
std::vector<CalibFieldDefinition> SavedPage(const CalibDataStructureConverter& c, uint32_t record,
                                            uint32_t k) {
  const CalibStructureDefinition& r = Record(record);
  const uint8_t* start = c.RawDataCache() + size_t{k} * r.page_size;
  return calibtest::Unpack(r, std::vector<uint8_t>(start, start + r.page_size));
}

// A page list at a record's layout, packed, holding its defaults with the
// given changes.
SensorModePageList CameraPages(uint32_t record, const std::map<uint32_t, Changes>& changes) {
  const std::vector<uint8_t> image = CameraImage(record, changes, 1, 0);
  const CalibStructureDefinition& r = Record(record);
  SensorModePageList pages;
  for (uint32_t p = 0; p < r.page_count; ++p) {
    auto page = std::make_unique<SensorModePage>();
    page->AllocateBuffers(r.page_size, r.fields_size);
    page->SetPackedData(image.data() + size_t{p} * r.page_size, r.page_size);
    page->SetUnPackedData(r.fields, r.fields_size);
    page->SetPageIndex(p);
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<CalibFieldDefinition> PageValues(const SensorModePage& page) { return calibtest::FieldsOf(page); }

void ExpectValues(const std::vector<CalibFieldDefinition>& expected,
                  const std::vector<CalibFieldDefinition>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].value, actual[i].value)
        << what << ": field " << i << " '" << (expected[i].name ? expected[i].name : "") << "'";
  }
}

// Fields of page 0 that record 2's mode-defaults CSV lists.
const std::vector<std::string> kCsvFields = {"297 PGA_GAIN_T", " 51 VRAMP_SLOPE", "269 CNT_INT_T"};

// Named fields of the three TestCam01 tables (not in the CSV), width 4 or more.
std::vector<std::string> CommonTestCam01Fields() {
  std::vector<std::string> names;
  const CalibStructureDefinition& main = Record(0);
  for (uint32_t i = 0; i < main.fields_count && names.size() < 6; ++i) {
    const CalibFieldDefinition& f = main.fields[i];
    if (calibtest::Width(f) < 4) continue;
    const std::string name = f.name;
    if (CalibDataStructureConverter::IsFieldInModeDefaultsCsv(Record(2).mode_defaults_csv, 0, name.c_str())) {
      continue;
    }
    if (calibtest::IndexOf(Record(1).fields, Record(1).fields_count, name) >= 0 &&
        calibtest::IndexOf(Record(3).fields, Record(3).fields_count, name) >= 0) {
      names.push_back(name);
    }
  }
  return names;
}

// --- TestCam01: two page-rule steps ----------------------------------------

TEST(CalibUpgradeTestCam01, WalkFromOneToThreeCarriesPagesAndSavesTheTargetLayout) {
  const std::vector<std::string> fields = CommonTestCam01Fields();
  ASSERT_EQ(fields.size(), 6u);
  // Camera pages with changed values; each page's values are its own.
  std::map<uint32_t, Changes> changes;
  for (uint32_t p : {0u, 2u, 3u, 5u, 9u, 10u, 12u}) {
    for (size_t k = 0; k < fields.size(); ++k) {
      changes[p][fields[k]] = UnusualValue(fields[k], {0, 1, 3}, p * 10 + static_cast<uint32_t>(k));
    }
  }
  for (const std::string& name : kCsvFields) changes[0][name] = UnusualValue(name, {0, 1, 3}, 77);

  WorkingFolder folder;
  CalibDataStructureConverter c;
  Load(c, "TestCam01-X", "01.35", "02.00", CameraImage(0, changes, 1, 0));
  c.UpgradeData();
  EXPECT_EQ(c.eeprom_version, 3);
  EXPECT_EQ(c.mode_defaults_version, 0);
  EXPECT_EQ(c.RawDataCache()[0xFE00 + 116], 3);
  EXPECT_EQ(c.RawDataCache()[0xFE00 + 117], 0);

  // Final page -> camera page whose changed values it carries: pages 2 and
  // 3 swap, page 5 goes to 8 and then to 10; page 9 is not carried to
  // (2,0), so target page 7 (from page 9) holds defaults, as do pages no
  // rule writes (1, 4, 5, 6, 8, 11, 12, ...).
  const std::map<uint32_t, uint32_t> carried = {{0, 0}, {2, 3}, {3, 2}, {10, 5}};
  for (uint32_t p = 0; p < Record(3).page_count; ++p) {
    std::vector<CalibFieldDefinition> expected = DefaultValues(3, p);
    if (auto it = carried.find(p); it != carried.end()) {
      for (const std::string& name : fields) {
        calibtest::Field(expected, name).value = changes.at(it->second).at(name);
      }
    }
    // Unpacked under record 3's layout, the saved image holds exactly these.
    ExpectValues(expected, SavedPage(c, 3, p), "saved page " + std::to_string(p));
    ExpectValues(expected, PageValues(*c.SensorModes().at(p)), "page list " + std::to_string(p));
    if (HasFailure()) return;
  }
  // The CSV fields of page 0 take the defaults although the camera held others.
  for (const std::string& name : kCsvFields) {
    EXPECT_EQ(ValueOf(SavedPage(c, 3, 0), name), ValueOf(DefaultValues(3, 0), name)) << name;
    EXPECT_NE(ValueOf(SavedPage(c, 3, 0), name), changes[0][name]) << name;
  }
  // One backup before each step and one after the walk.
  const std::vector<std::string> backups = folder.Backups();
  ASSERT_EQ(backups.size(), 3u);
  const std::vector<std::string> pairs = {"V01.00", "V02.00", "V03.00"};
  for (const std::string& pair : pairs) {
    EXPECT_EQ(std::count_if(backups.begin(), backups.end(),
                            [&](const std::string& n) { return n.find("_TestCam01-X_" + pair + ".bin") != std::string::npos; }),
              1)
        << pair;
  }
}

TEST(CalibUpgradeTestCam01, RecordOneUpdaterMapsPagesAndAppliesTheCsv) {
  const std::vector<std::string> fields = CommonTestCam01Fields();
  std::map<uint32_t, Changes> changes;
  for (uint32_t p : {0u, 2u, 3u, 4u, 5u, 15u}) {
    for (size_t k = 0; k < fields.size(); ++k) {
      changes[p][fields[k]] = UnusualValue(fields[k], {0, 1}, p * 7 + static_cast<uint32_t>(k));
    }
  }
  changes[0]["297 PGA_GAIN_T"] = UnusualValue("297 PGA_GAIN_T", {0, 1}, 5);
  SensorModePageList pages = CameraPages(0, changes);
  ASSERT_NE(Record(1).UpdateData, nullptr);
  Record(1).UpdateData(pages, "TestCam01");

  const std::map<uint32_t, uint32_t> carried = {{0, 0}, {3, 2}, {2, 3}, {8, 5}, {15, 15}};
  for (uint32_t p = 0; p < 24; ++p) {
    std::vector<CalibFieldDefinition> expected = DefaultValues(1, p);
    if (auto it = carried.find(p); it != carried.end() && changes.count(it->second)) {
      for (const std::string& name : fields) calibtest::Field(expected, name).value = changes.at(it->second).at(name);
    }
    ExpectValues(expected, PageValues(*pages.at(p)), "page " + std::to_string(p));
    EXPECT_EQ(pages[p]->GetUnpackedSize(), Record(1).fields_size);
    EXPECT_EQ(pages[p]->IsPacked(), 0) << "page " << p << " must be packed again";
  }
  EXPECT_EQ(ValueOf(PageValues(*pages[0]), "297 PGA_GAIN_T"), ValueOf(DefaultValues(1, 0), "297 PGA_GAIN_T"));
}

TEST(CalibUpgradeTestCam01, RecordThreeUpdaterSendsPageNineToSevenAfterPageSix) {
  const std::vector<std::string> fields = CommonTestCam01Fields();
  std::map<uint32_t, Changes> changes;
  for (uint32_t p : {6u, 8u, 9u}) {
    for (size_t k = 0; k < fields.size(); ++k) {
      changes[p][fields[k]] = UnusualValue(fields[k], {1, 3}, p * 5 + static_cast<uint32_t>(k));
    }
  }
  SensorModePageList pages = CameraPages(1, changes);
  Record(3).UpdateData(pages, "TestCam01");
  for (const std::string& name : fields) {
    EXPECT_EQ(ValueOf(PageValues(*pages[7]), name), changes[9][name]) << name;
    EXPECT_EQ(ValueOf(PageValues(*pages[10]), name), changes[8][name]) << name;
    EXPECT_EQ(ValueOf(PageValues(*pages[6]), name), ValueOf(DefaultValues(3, 6), name)) << name;
  }
}

// --- Record 7: field rules --------------------------------------------------

TEST(CalibUpgradeFieldRules, NamedFieldsCarriedEverythingElseDefaults) {
  const std::vector<std::string> mode0 = {" 51 VRAMP_SLOPE", "269 CNT_INT_T", " 96 CNT_INT_B", "134 I_DRIV_CLIP"};
  const std::vector<std::string> mode1 = {"VDRL", "318 SER_BIN_EN", "HDR_GAIN"};
  const std::string other = "297 PGA_GAIN_T";
  std::map<uint32_t, Changes> changes;
  for (uint32_t p : {0u, 1u, 2u}) {
    for (const auto& names : {mode0, mode1}) {
      for (const std::string& name : names) changes[p][name] = UnusualValue(name, {6, 7}, p + 3);
    }
    changes[p][other] = UnusualValue(other, {6, 7}, p + 9);
  }
  SensorModePageList pages = CameraPages(6, changes);
  ASSERT_NE(Record(7).UpdateData, nullptr);
  Record(7).UpdateData(pages, "TestCam03");

  for (uint32_t p : {0u, 1u, 2u}) {
    std::vector<CalibFieldDefinition> expected = DefaultValues(7, p);
    const std::vector<std::string>* kept = p == 0 ? &mode0 : p == 1 ? &mode1 : nullptr;
    if (kept != nullptr) {
      for (const std::string& name : *kept) calibtest::Field(expected, name).value = changes[p][name];
    }
    ExpectValues(expected, PageValues(*pages[p]), "page " + std::to_string(p));
  }
}

TEST(CalibUpgradeFieldRules, MissingSourceFieldNamesIt) {
  for (const std::string& missing : {std::string(" 51 VRAMP_SLOPE"), std::string("134 I_DRIV_CLIP")}) {
    SensorModePageList pages = CameraPages(6, {});
    // Page 0's list, current, without the field.
    CalibFieldDefinition* list = pages[0]->GetUnpackedData();
    const int i = calibtest::IndexOf(list, Record(6).fields_count, missing);
    ASSERT_GE(i, 0);
    list[i].name = "RENAMED";
    pages[0]->SetPacked(0);
    EXPECT_EQ(ThrownText([&] { Record(7).UpdateData(pages, "TestCam03"); }),
              "DoPageFieldUpdate - Could not find field in source EEPROM data (" + missing + ")");
  }
}

// --- The engine's rules -----------------------------------------------------

TEST(CalibPageMapping, RuleErrors) {
  struct Case {
    std::vector<CalibPageRule> rules;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"range", 5, 3}}, "RunCameraDataUpdate - Invalid page range definition provided (curr. 5, max. 3)"},
      {{{"page", 128, 0}}, "RunCameraDataUpdate - Invalid page index value 'from' provided"},
      {{{"page", 0, 128}}, "RunCameraDataUpdate - Invalid page index value 'to' provided"},
      {{{"swap", 0, 1}}, "RunCameraDataUpdate - Unknown mapping method used in definition (swap)"},
  };
  for (const Case& test : cases) {
    SensorModePageList pages = CameraPages(4, {});
    CalibUpdateContext context;
    context.source_pages = &pages;
    context.source_definition = Record(4);
    context.target_definition = Record(5);
    context.page_rules = test.rules;
    CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam02", context.source_definition,
                                                              context.source_defaults);
    CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam02", context.target_definition,
                                                              context.target_defaults);
    CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam02", context.target_definition,
                                                              context.target_pages);
    EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::RunCameraDataUpdate(&context); }), test.text);
  }
  // Layouts with different page counts fail before any page is touched.
  SensorModePageList pages = CameraPages(4, {});
  CalibUpdateContext context;
  context.source_pages = &pages;
  context.source_definition = Record(4);
  context.target_definition = Record(32);
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::RunCameraDataUpdate(&context); }),
            "RunCameraDataUpdate - Packed page count must match for source and target version");
  EXPECT_EQ(pages[0]->IsPacked(), 1);
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::RunCameraDataUpdate(nullptr); }),
            "RunCameraDataUpdate - Context pointer is not valid");
}

TEST(CalibPageMapping, UpdaterWithoutLayoutsFailsBeforeTouchingPages) {
  // TestCam02 has no (1,0) layout: record 1's updater finds nothing.
  SensorModePageList pages = CameraPages(4, {});
  const std::vector<uint8_t> before(pages[0]->GetPackedData(), pages[0]->GetPackedData() + 128);
  EXPECT_EQ(ThrownText([&] { Record(1).UpdateData(pages, "TestCam02"); }),
            "LoadAndUnpackDstModeDefaults - ERROR mode defaults file is not defined");
  EXPECT_EQ(pages[0]->IsPacked(), 1);
  EXPECT_EQ(std::vector<uint8_t>(pages[0]->GetPackedData(), pages[0]->GetPackedData() + 128), before);
}

TEST(CalibPageMapping, ModeDefaultsCsvLookup) {
  const char* csv =
      "Mode ID,Name,Value,Unit\r\n0x5A00,297 PGA_GAIN_T,1.4,x\r\n0x5A0A, 51 VRAMP_SLOPE,3,x\r\n"
      "0x5A01,,3,x\r\nlonely\r\n";
  struct Case {
    uint32_t page;
    const char* name;
    bool listed;
  };
  const Case cases[] = {{0, "297 PGA_GAIN_T", true},  {1, "297 PGA_GAIN_T", false},
                        {10, " 51 VRAMP_SLOPE", true}, {10, "51 VRAMP_SLOPE", false},
                        {0, "Name", false},            {1, "", false}};
  for (const Case& test : cases) {
    EXPECT_EQ(CalibDataStructureConverter::IsFieldInModeDefaultsCsv(csv, test.page, test.name), test.listed)
        << test.page << " '" << test.name << "'";
  }
  EXPECT_FALSE(CalibDataStructureConverter::IsFieldInModeDefaultsCsv(nullptr, 0, "297 PGA_GAIN_T"));
  EXPECT_TRUE(CalibDataStructureConverter::IsFieldInModeDefaultsCsv(Record(2).mode_defaults_csv, 0, "134 I_DRIV_CLIP"));
}

// --- Longer walks -------------------------------------------------------------

TEST(CalibUpgradeWalk, GammaRunsNineUpdatersInOrderWithTenBackups) {
  const char* model = "KVLINE2-5M-GAMMA-C";
  // A changed value in page 4 of a field both layouts hold.
  const CalibStructureDefinition& r16 = Record(16);
  std::string name;
  for (uint32_t i = 0; i < r16.fields_count && name.empty(); ++i) {
    if (calibtest::Width(r16.fields[i]) >= 8 &&
        calibtest::IndexOf(Record(25).fields, Record(25).fields_count, r16.fields[i].name) >= 0) {
      name = r16.fields[i].name;
    }
  }
  ASSERT_FALSE(name.empty());
  std::vector<uint32_t> gamma(10);
  for (uint32_t i = 0; i < 10; ++i) gamma[i] = 16 + i;
  const uint32_t value = UnusualValue(name, gamma, 3);

  WorkingFolder folder;
  CalibDataStructureConverter c;
  Load(c, model, "04.00", "04.50", CameraImage(16, {{4, {{name, value}}}}, 3, 0));
  c.UpgradeData();
  EXPECT_EQ(c.eeprom_version, 3);
  EXPECT_EQ(c.mode_defaults_version, 9);
  EXPECT_EQ(ValueOf(SavedPage(c, 25, 4), name), value);
  EXPECT_EQ(ValueOf(SavedPage(c, 25, 3), name), ValueOf(DefaultValues(25, 3), name));

  const std::vector<std::string> backups = folder.Backups();
  ASSERT_EQ(backups.size(), 10u);
  const std::regex form(R"(^(\d{4})_(\d{2})_(\d{2})_(\d{2})_(\d{2})_(\d{2})_KVLINE2-5M-GAMMA-C_V03\.0(\d)\.bin$)");
  std::set<int> pairs;
  for (const std::string& backup : backups) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(backup, m, form)) << backup;
    pairs.insert(std::stoi(m[7]));
  }
  EXPECT_EQ(pairs, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The backup of the pair before the last step holds (3,8) in its table.
  for (const std::string& backup : backups) {
    const std::vector<uint8_t> bytes = calibtest::ReadFile((folder.path() / "EEPROM_Backup" / backup).string());
    ASSERT_EQ(bytes.size(), 0x10000u);
    EXPECT_EQ(bytes[0xFE00 + 117], backup[backup.size() - 5] - '0') << backup;
  }
}

TEST(CalibUpgradeWalk, ZetaTwoStepsReallocateEveryPage) {
  WorkingFolder folder;
  CalibDataStructureConverter c;
  std::vector<uint8_t> image(0x10000, 0xFF);
  std::copy(Record(31).mode_defaults_data, Record(31).mode_defaults_data + 64 * 512, image.begin());
  const std::vector<uint8_t> table = calibtest::DefaultPartitionTable(1, 1);
  std::copy(table.begin(), table.end(), image.begin() + 0xFE00);
  Load(c, calibtest::kZetaModel, "02.50", "06.50", image);
  c.UpgradeData();
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 1);
  ASSERT_EQ(c.SensorModes().size(), 64u);
  for (const auto& page : c.SensorModes()) EXPECT_EQ(page->GetUnpackedSize(), 11088u) << page->GetPageIndex();
  const std::vector<std::string> backups = folder.Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_NE(backups[0].find("_V01.01.bin"), std::string::npos);
}

// --- Refusals -----------------------------------------------------------------

TEST(CalibUpgradeRefusal, DowngradeIsRefusedWithTheImageUnchanged) {
  WorkingFolder folder;
  CalibDataStructureConverter c;
  Load(c, "TestCam01", "02.00", "01.35", CameraImage(3, {}, 3, 0));
  const std::vector<uint8_t> cache = calibtest::Cache(c);
  const auto pages = calibtest::Pages(c);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.IsDataUpgradePossible());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("IsDataUpgradePossible - "), std::string::npos) << printed;
  EXPECT_TRUE(c.IsDataUpgradeNeeded());
  testing::internal::CaptureStdout();
  EXPECT_EQ(ThrownText([&] { c.UpgradeData(); }), "UpgradeData - Upgrade Not possible");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calibtest::Cache(c), cache);
  EXPECT_TRUE(calibtest::Pages(c) == pages);
  EXPECT_EQ(c.eeprom_version, 3);
  EXPECT_TRUE(folder.Backups().empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "EEPROM_Backup"));
}

TEST(CalibUpgradeRefusal, PreconditionsAndNotNeeded) {
  CalibDataStructureConverter empty;
  EXPECT_EQ(ThrownText([&] { empty.UpgradeData(); }), "UpgradeData - model name is not defined");
  CalibDataStructureConverter c;
  calibtest::Prepare(c, "TestCam01", "02.00");
  EXPECT_EQ(ThrownText([&] { c.UpgradeData(); }), "UpgradeData - partition was not allocated");
  const std::vector<uint8_t> image = CameraImage(3, {}, 3, 0);
  c.SetRawData(image.data(), 0x10000, kCalibDataWholeEeprom);
  c.UnpackSensorModesData();
  EXPECT_FALSE(c.IsDataUpgradeNeeded());
  EXPECT_EQ(ThrownText([&] { c.UpgradeData(); }), "UpgradeData - Upgrade Not needed");
  c.SetPreparedFirmwareVersion("09.00");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(c.IsDataUpgradeNeeded());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "IsDataUpgradeNeeded - missing EEPROM data structure definition for TestCam01 and new CPU firmware 09.00");
}

// --- Backups ------------------------------------------------------------------

TEST(CalibBackup, ModelNameNeverLeavesTheBackupFolder) {
  EXPECT_EQ(CalibDataStructureConverter::BackupModelName("../x/y"), ".._x_y");
  EXPECT_EQ(CalibDataStructureConverter::BackupModelName("A b*c\\d-e_f.g"), "A_b_c_d-e_f.g");

  WorkingFolder folder;
  CalibDataStructureConverter c;
  Load(c, "TestCam01/../../x/y", "02.00", "02.00", CameraImage(3, {}, 3, 0));
  c.EEPROM_Backup(3, 0);
  const std::vector<std::string> backups = folder.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(^\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}_TestCam01_.._.._x_y_V03\.00\.bin$)")))
      << backups[0];
  // Nothing else was written in or above the working folder.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(folder.path())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"EEPROM_Backup"});
  EXPECT_EQ(std::filesystem::status(folder.path() / "EEPROM_Backup").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(calibtest::ReadFile((folder.path() / "EEPROM_Backup" / backups[0]).string()), calibtest::Cache(c));
}

TEST(CalibBackup, PlainFileInPlaceOfTheFolderFailsTheWrite) {
  WorkingFolder folder;
  calibtest::WriteFile((folder.path() / "EEPROM_Backup").string(), {1, 2, 3});
  CalibDataStructureConverter c;
  Load(c, "TestCam01", "02.00", "02.00", CameraImage(3, {}, 3, 0));
  EXPECT_NE(ThrownText([&] { c.EEPROM_Backup(3, 0); }).find("WriteRawData - Failed to open file"), std::string::npos);
}

// The entries of a folder by name, sorted.
std::vector<std::string> EntriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::perms ModeOf(const std::filesystem::path& path) {
  return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::all;
}

// With a backup folder given, every backup of the walk lands in its
// EEPROM_Backup directory: private files holding the whole image, and
// nothing in the working folder.
TEST(CalibBackup, AnUpgradeWritesItsBackupsUnderTheGivenFolder) {
  WorkingFolder folder;
  kvtest::TempDir chosen{"calib_backups"};
  CalibDataStructureConverter c;
  c.SetBackupFolder(chosen.path().string());
  Load(c, "TestCam01-X", "01.35", "02.00", CameraImage(0, {}, 1, 0));
  c.UpgradeData();
  ASSERT_EQ(c.eeprom_version, 3);

  EXPECT_TRUE(EntriesOf(folder.path()).empty());
  const std::filesystem::path backups = chosen.path() / "EEPROM_Backup";
  ASSERT_EQ(EntriesOf(chosen.path()), std::vector<std::string>{"EEPROM_Backup"});
  EXPECT_EQ(ModeOf(backups), std::filesystem::perms::owner_all);
  const std::vector<std::string> files = EntriesOf(backups);
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(backups / name)));
    EXPECT_EQ(ModeOf(backups / name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::vector<uint8_t> bytes = calibtest::ReadFile((backups / name).string());
    ASSERT_EQ(bytes.size(), 0x10000u);
    // The structure version in the image is the one the name gives.
    EXPECT_EQ(bytes[0xFE00 + 116], name[name.size() - 8] - '0');
    if (name.find("_V03.00.bin") != std::string::npos) {
      EXPECT_EQ(bytes, calibtest::Cache(c));
    }
  }
}

// A link planted at the name of the EEPROM_Backup directory is never
// followed: the backup fails, the step is not taken and nothing reaches
// the link's target.
TEST(CalibBackup, ALinkPlantedAtTheBackupDirectoryIsNotFollowed) {
  WorkingFolder folder;
  kvtest::TempDir chosen{"calib_backups"};
  kvtest::TempDir elsewhere{"calib_elsewhere"};
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (chosen.path() / "EEPROM_Backup").c_str()), 0);
  CalibDataStructureConverter c;
  c.SetBackupFolder(chosen.path().string());
  Load(c, "TestCam01-X", "01.35", "02.00", CameraImage(0, {}, 1, 0));
  const std::vector<uint8_t> cache = calibtest::Cache(c);
  EXPECT_NE(ThrownText([&] { c.UpgradeData(); }).find("WriteRawData - Failed to open file"), std::string::npos);
  EXPECT_TRUE(EntriesOf(elsewhere.path()).empty());
  EXPECT_TRUE(std::filesystem::is_symlink(chosen.path() / "EEPROM_Backup"));
  EXPECT_EQ(c.eeprom_version, 1);
  EXPECT_EQ(calibtest::Cache(c), cache);
}

// A link planted at the backup's own name (for every second the call may
// take) is replaced by the backup, not followed; no temporary file stays.
// Both in the working folder and in a given one.
TEST(CalibBackup, ALinkPlantedAtTheBackupNameIsReplacedNotFollowed) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given folder" : "working folder");
    WorkingFolder folder;
    kvtest::TempDir chosen{"calib_backups"};
    kvtest::TempDir elsewhere{"calib_elsewhere"};
    const std::string victim = elsewhere.File("victim.bin", "keep me");
    const std::filesystem::path backups = (given ? chosen.path() : folder.path()) / "EEPROM_Backup";
    ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
    CalibDataStructureConverter c;
    if (given) c.SetBackupFolder(chosen.path().string());
    Load(c, "TestCam01", "02.00", "02.00", CameraImage(3, {}, 3, 0));
    const std::time_t now = std::time(nullptr);
    std::set<std::string> planted;
    for (std::time_t t = now; t < now + 6; ++t) {
      std::tm local{};
      localtime_r(&t, &local);
      char stamp[64];
      std::snprintf(stamp, sizeof(stamp), "%d_%02d_%02d_%02d_%02d_%02d_TestCam01_V03.00.bin", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
      planted.insert(stamp);
      ASSERT_EQ(::symlink(victim.c_str(), (backups / stamp).c_str()), 0);
    }
    c.EEPROM_Backup(3, 0);

    EXPECT_EQ(calibtest::ReadFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    int written = 0;
    for (const std::string& name : EntriesOf(backups)) {
      SCOPED_TRACE(name);
      ASSERT_EQ(planted.count(name), 1u) << "only the planted names exist";
      if (std::filesystem::is_symlink(backups / name)) continue;
      ++written;
      EXPECT_EQ(ModeOf(backups / name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      EXPECT_EQ(calibtest::ReadFile((backups / name).string()), calibtest::Cache(c));
    }
    EXPECT_EQ(written, 1);
  }
}

// --- Associated firmware items ------------------------------------------------

TEST(CalibAssociatedItems, TablePerPattern) {
  struct Case {
    const char* model;
    uint32_t fw_type, kv_fw_type, selector;
    const char* file;
  };
  const Case cases[] = {
      {"TestCam01", 1, 2, 6, "File_FW_CPU1"},          {"TestCam02", 1, 2, 6, "File_FW_CPU1"},
      {"TestCam03", 1, 2, 6, "File_FW_CPU1"},          {"KVLINE1-ALPHA", 1, 2, 6, "File_FW_CPU1"},
      {"KVLINE1-BETA", 1, 2, 6, "File_FW_CPU1"},       {"KVLINE2-GAMMA", 2, 3, 7, "File_FW_CPU2"},
      {"KVLINE2-DELTA", 2, 3, 7, "File_FW_CPU2"},      {"KVLINE3-EPSILON", 2, 3, 7, "File_FW_CPU2"},
      {calibtest::kZetaModel, 1, 2, 6, "File_FW_CPU1"},
  };
  for (const Case& test : cases) {
    uint32_t value = 99;
    CalibDataStructureConverter::GetAssociatedFwType(test.model, &value);
    EXPECT_EQ(value, test.fw_type) << test.model;
    CalibDataStructureConverter::GetAssocKvFwType(test.model, &value);
    EXPECT_EQ(value, test.kv_fw_type) << test.model;
    CalibDataStructureConverter::GetAccocDevUnitSelector(test.model, &value);
    EXPECT_EQ(value, test.selector) << test.model;
    char name[13];
    std::memset(name, 'Z', sizeof(name));
    CalibDataStructureConverter::GetAssocFfsFileName(test.model, name, sizeof(name));
    EXPECT_STREQ(name, test.file) << test.model;
    char small[12];
    std::memset(small, 'Z', sizeof(small));
    EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssocFfsFileName(test.model, small, sizeof(small)); }),
              "GetAssocFfsFileName - Input buffer is too small.");
    EXPECT_EQ(small[0], 'Z');
  }
}

TEST(CalibAssociatedItems, UnknownModelAndMissingInputs) {
  uint32_t value = 42;
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssociatedFwType("NoSuchCam", &value); }),
            "GetAssociatedFwType - Value is not defined.");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssocKvFwType("NoSuchCam", &value); }),
            "GetAssocKvFwType - Value is not defined.");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAccocDevUnitSelector("NoSuchCam", &value); }),
            "GetAccocDevUnitSelector - Value is not defined.");
  EXPECT_EQ(value, 42u);
  char name[32] = "untouched";
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssocFfsFileName("NoSuchCam", name, sizeof(name)); }),
            "GetAssocFfsFileName - Value is not defined.");
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssociatedFwType(nullptr, &value); }),
            "GetAssociatedFwType - Input value is not valid.");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssocKvFwType("TestCam01", nullptr); }),
            "GetAssocKvFwType - Input value is not valid.");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssocFfsFileName("TestCam01", name, 0); }),
            "GetAssocFfsFileName - Input value is not valid.");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetAssocFfsFileName("TestCam01", nullptr, 13); }),
            "GetAssocFfsFileName - Input value is not valid.");
}

}  // namespace

}  // namespace calib_upgrade_test
