// Page dumps, the calibration sheet as text grid and CSV, the typed field
// table and the CSV import, through files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_field_access_support.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"
#include "tests/support/soak.h"
#include "tests/support/temp_dir.h"

namespace calib_files_test {

namespace {

using calibtest::FieldsOf;
using calibtest::LoadRecord;
using calibtest::Record;
using calibtest::ThrownText;

std::vector<std::string> LinesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string ContentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsZeta(uint32_t record) { return record >= calibtest::kFirstZetaRecord; }

// The mask of the values entry i can hold in the record's layout.
uint32_t MaskOf(uint32_t record, const std::vector<CalibFieldDefinition>& values, size_t i) {
  return IsZeta(record) ? calibtest::ZetaMask(values, i) : calibtest::Mask(values[i]);
}

// Field index by name for the sheet cells whose name stands once on the
// sheet and names one field of the list.
std::map<std::string, size_t> UniqueSheetFields(const std::vector<CalibFieldDefinition>& values,
                                                const CalibSheetEntryList& sheet) {
  std::map<std::string, int> cells;
  for (const CalibSheetEntry& e : sheet) {
    if (!e.name.empty()) ++cells[e.name];
  }
  // Each field name: how many fields carry it, and the first of them.
  std::map<std::string, std::pair<int, size_t>> fields;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].name == nullptr) continue;
    auto [at, added] = fields.try_emplace(values[i].name, 0, i);
    ++at->second.first;
  }
  std::map<std::string, size_t> unique;
  for (const auto& [name, n] : cells) {
    if (n != 1) continue;
    const auto field = fields.find(name);
    if (field != fields.end() && field->second.first == 1) unique[name] = field->second.second;
  }
  return unique;
}

// Records 4 to 7 truncate decibel factors: their type-7 fields stay at the
// unit factor, which the sheet shows exactly.
void KeepUnitFactors(uint32_t record, std::vector<CalibFieldDefinition>& values) {
  if (record < 4 || record > 7) return;
  for (CalibFieldDefinition& f : values) {
    if (calibtest::Width(f) != 0 && calibtest::Type(f) == 7) f.value = 32768;
  }
}

// Sets every uniquely named sheet field of the page from its own sheet text
// until the texts give the values back.
void SettleOnSheet(const CalibStructureDefinition& r, CalibFieldDefinition* values, size_t count) {
  for (int round = 0; round < 4; ++round) {
    std::vector<CalibFieldDefinition> before(values, values + count);
    const CalibSheetEntryList sheet = calibtest::StructuredSheet(r, before);
    const std::map<std::string, size_t> unique = UniqueSheetFields(before, sheet);
    for (const CalibSheetEntry& e : sheet) {
      if (unique.count(e.name) != 0) r.SetVal(values, e.name.c_str(), e.value.c_str());
    }
    bool same = true;
    for (size_t i = 0; i < count; ++i) same = same && before[i].value == values[i].value;
    if (same) return;
  }
}

// Whether page k of `pages` gets its own values on the sheet round trip.
// Short form: the first and the last page, where page offsets go wrong;
// the soak form every page.
bool PageVaries(uint32_t k, size_t pages) {
  return kvtest::Soaking() || k == 0 || k + 1 == pages;
}

// An EEPROM image of the record's default pages; with `changed` every
// uniquely named sheet field of the varied pages (PageVaries) holds another
// value that its sheet text gives back. Returns the image file's path.
std::string MakeImage(const kvtest::TempDir& dir, uint32_t record, bool changed, const std::string& name) {
  const CalibStructureDefinition& r = Record(record);
  CalibDataStructureConverter c;
  LoadRecord(c, record, true, true);
  r.Initialize();
  const size_t pages = c.SensorModes().size();
  for (uint32_t k = 0; k < pages; ++k) {
    if (!PageVaries(k, pages)) continue;
    const auto& page = c.SensorModes()[k];
    CalibFieldDefinition* data = page->GetUnpackedData();
    std::vector<CalibFieldDefinition> values = FieldsOf(*page);
    KeepUnitFactors(record, values);
    if (changed) {
      const std::map<std::string, size_t> unique = UniqueSheetFields(values, calibtest::StructuredSheet(r, values));
      for (const auto& [field_name, i] : unique) {
        if ((record >= 4 && record <= 7) && calibtest::Type(values[i]) == 7) continue;
        values[i].value = (values[i].value ^ 0x15u) & MaskOf(record, values, i);
      }
    }
    std::copy(values.begin(), values.end(), data);
    SettleOnSheet(r, data, values.size());
  }
  c.SaveSensorModes();
  const std::string path = dir.Path(name);
  c.WriteRawData(path.c_str(), kCalibDataWholeEeprom);
  return path;
}

// A converter of the record reading the image file, pages unpacked.
void ReadImage(CalibDataStructureConverter& c, uint32_t record, const std::string& path) {
  const CalibStructureDefinition& r = Record(record);
  calibtest::Prepare(c, calibtest::ModelOfRecord(record), r.cpu_fw_min);
  c.ReadRawData(path.c_str(), kCalibDataWholeEeprom);
  c.eeprom_version = r.structure_version;
  c.mode_defaults_version = r.mode_defaults_version;
  c.LoadSensorModes();
  c.UnpackSensorModesData();
}

// Every sheet layout (records 4 to 34) out through its CSV and back into
// an image of other values; the pages varied follow PageVaries, all pages
// still go out and back through the CSV.
class CalibCsvLayoutRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CalibCsvLayoutRoundTrip, SheetComesBackThroughItsCsv) {
  const uint32_t record = GetParam();
  kvtest::TempDir dir("calib_files");
  const std::string original = MakeImage(dir, record, true, "original.bin");
  const std::string other = MakeImage(dir, record, false, "other.bin");
  ASSERT_NE(calibtest::ReadFile(original), calibtest::ReadFile(other));

  CalibDataStructureConverter exporter;
  ReadImage(exporter, record, original);
  const std::string csv = dir.Path("sheet.csv");
  exporter.WriteUnpackedCalibData(csv.c_str(), true);

  CalibDataStructureConverter importer;
  ReadImage(importer, record, other);
  importer.UpdateAllPagesFromCsv(csv.c_str());
  importer.PackSensorModesData();
  importer.SaveSensorModes();
  const std::string back = dir.Path("back.bin");
  importer.WriteRawData(back.c_str(), kCalibDataWholeEeprom);
  // Name the fields that differ, should the images differ.
  if (calibtest::ReadFile(back) != calibtest::ReadFile(original)) {
    CalibDataStructureConverter check;
    ReadImage(check, record, back);
    for (size_t k = 0; k < check.SensorModes().size(); ++k) {
      const std::vector<CalibFieldDefinition> got = FieldsOf(*check.SensorModes()[k]);
      const std::vector<CalibFieldDefinition> want = FieldsOf(*exporter.SensorModes()[k]);
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].value != want[i].value) {
          ADD_FAILURE() << "page " << k << " " << got[i].name << ": " << got[i].value << " != " << want[i].value;
        }
      }
    }
  }
  ASSERT_EQ(calibtest::ReadFile(back), calibtest::ReadFile(original));
}

INSTANTIATE_TEST_SUITE_P(EverySheetLayout, CalibCsvLayoutRoundTrip, ::testing::Range(4u, 35u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Record" + std::to_string(info.param);
                         });

// The pages whose bit rows a record's round trip imports: all of them when
// soaking (KV_SOAK), else the first, the last and one between that moves
// with the record.
std::set<uint32_t> PagesToImport(uint32_t record, uint32_t page_count) {
  std::set<uint32_t> pages;
  if (kvtest::Soaking() || page_count <= 3) {
    for (uint32_t k = 0; k < page_count; ++k) pages.insert(k);
    return pages;
  }
  return {0, 1 + (record * 37) % (page_count - 2), page_count - 1};
}

// Image-control bits exported as CSV rows set the same words on import, on
// the rows' own page only. Every Zeta record; the pages of PagesToImport.
TEST(CalibCsvRoundTrip, ZetaImageControlBitsComeBack) {
  kvtest::TempDir dir("calib_files");
  for (uint32_t record : calibtest::ZetaRecords()) {
    SCOPED_TRACE("record " + std::to_string(record));
    CalibDataStructureConverter exporter;
    LoadRecord(exporter, record, true, true);
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (const auto& page : exporter.SensorModes()) {
      std::vector<CalibFieldDefinition> values = FieldsOf(*page);
      const uint32_t k = page->GetPageIndex();
      const uint32_t ctrl = (0xA5C3u ^ (k * 0x0101u)) & 0xFFFFu;
      const uint32_t ctr2 = (0x3C5Au + k * 0x1111u) & 0xFFFFu;
      calibtest::Field(values, "IMG_CTRL").value = ctrl;
      calibtest::Field(values, "IMG_CTR2").value = ctr2;
      std::copy(values.begin(), values.end(), page->GetUnpackedData());
      words.emplace_back(ctrl, ctr2);
    }
    const std::string csv = dir.Path("all.csv");
    exporter.WriteUnpackedCalibData(csv.c_str(), true);
    // Only the bit rows of the chosen pages are imported (a row starts with
    // its page's mode id, "0x5A" and the page number in hex).
    const std::set<uint32_t> imported =
        PagesToImport(record, static_cast<uint32_t>(exporter.SensorModes().size()));
    std::vector<std::string> mode_ids;
    for (uint32_t k : imported) {
      char mode_id[16];
      std::snprintf(mode_id, sizeof(mode_id), "0x5A%02X,", k);
      mode_ids.push_back(mode_id);
    }
    std::string bits;
    size_t bit_rows = 0;
    for (const std::string& line : LinesOf(csv)) {
      if (line.find("IMG_CTR") == std::string::npos || line.find('.') == std::string::npos) continue;
      for (const std::string& mode_id : mode_ids) {
        if (line.rfind(mode_id, 0) != 0) continue;
        bits += line + "\n";
        ++bit_rows;
      }
    }
    ASSERT_EQ(bit_rows, 32u * imported.size());
    const std::string bits_csv = dir.File("bits.csv", bits);

    CalibDataStructureConverter importer;
    LoadRecord(importer, record, true, true);
    for (const auto& page : importer.SensorModes()) {
      std::vector<CalibFieldDefinition> values = FieldsOf(*page);
      calibtest::Field(values, "IMG_CTRL").value = 0;
      calibtest::Field(values, "IMG_CTR2").value = 0xFFFF;
      std::copy(values.begin(), values.end(), page->GetUnpackedData());
    }
    importer.UpdateAllPagesFromCsv(bits_csv.c_str());
    for (const auto& page : importer.SensorModes()) {
      const uint32_t k = page->GetPageIndex();
      SCOPED_TRACE("page " + std::to_string(k));
      std::vector<CalibFieldDefinition> values = FieldsOf(*page);
      const bool set = imported.count(k) != 0;
      EXPECT_EQ(calibtest::Field(values, "IMG_CTRL").value, set ? words[k].first : 0u);
      EXPECT_EQ(calibtest::Field(values, "IMG_CTR2").value, set ? words[k].second : 0xFFFFu);
    }
  }
}

// --- Formats -----------------------------------------------------------------------

TEST(CalibFileFormats, UnpackedPageLines) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 8, true, true);
  const std::string path = dir.Path("page.txt");
  c.WriteUnpackedPageData(path.c_str(), 1);
  const std::vector<std::string> lines = LinesOf(path);
  const std::vector<CalibFieldDefinition> values = FieldsOf(*c.SensorModes()[1]);
  ASSERT_EQ(lines.size(), Record(8).fields_count + 1);
  EXPECT_EQ(lines[0], "Bit count\tData\tName\tComment");
  int zero_lines = 0;
  bool seen_hex = false;
  bool seen_plain = false;
  for (size_t i = 0; i < Record(8).fields_count; ++i) {
    const CalibFieldDefinition& f = values[i];
    if (f.attributes == 0) {
      EXPECT_EQ(lines[i + 1], "0\t0\t\t");
      ++zero_lines;
      continue;
    }
    std::ostringstream expected;
    if (f.attributes > 32) {
      expected << "0x" << std::uppercase << std::hex << f.attributes << std::dec;
      seen_hex = true;
    } else {
      expected << f.attributes;
      seen_plain = true;
    }
    expected << "\t" << static_cast<int32_t>(f.value) << "\t" << f.name << "\t" << f.description;
    ASSERT_EQ(lines[i + 1], expected.str()) << i;
  }
  EXPECT_EQ(zero_lines, 2);
  EXPECT_TRUE(seen_hex);
  EXPECT_TRUE(seen_plain);
  // The mode id word: a type code in the format, printed in hexadecimal.
  EXPECT_NE(ContentOf(path).find("0x1010\t23041\tMode_ID\t"), std::string::npos);
}

TEST(CalibFileFormats, PackedPageIsTheBytesAlone) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 8, false);
  const std::string path = dir.Path("page.bin");
  c.WritePackedPageData(path.c_str(), 3);
  const SensorModePage& page = *c.SensorModes()[3];
  EXPECT_EQ(calibtest::ReadFile(path),
            std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + Record(8).page_size));
  const uint16_t count = static_cast<uint16_t>(c.SensorModes().size());
  EXPECT_NE(ThrownText([&] { c.WritePackedPageData(path.c_str(), count); }).find("Page index too high"),
            std::string::npos);
  EXPECT_NE(ThrownText([&] { c.WriteUnpackedPageData(path.c_str(), count); }).find("Page index too high"),
            std::string::npos);
}

// One line per type code: the value set through the field access API and
// the text the table shows.
TEST(CalibFileFormats, TypedCsvLineOfEachType) {
  kvtest::TempDir dir("calib_files");
  struct Case {
    uint32_t type;
    int32_t value;  // 0: keep the field's own value
    const char* text;
  };
  const Case cases[] = {
      {1, 1234, "1234"}, {2, 150, "1.500000"}, {3, 1500, "1.500000"}, {4, 16384, "0.500000"}, {5, 255, "0xff"}};
  std::map<uint32_t, bool> seen;
  for (uint32_t record : {8u, 16u, 26u, 28u, 32u}) {
    CalibDataStructureConverter c;
    LoadRecord(c, record, true, true);
    c.SelectFieldsPage(2);
    std::map<uint32_t, std::string> line_of_type;
    const uint32_t count = c.GetFieldsCount();
    for (const Case& k : cases) {
      if (seen[k.type]) continue;
      for (uint32_t j = 0; j < count; ++j) {
        c.SelectFieldByIndex(j);
        if (c.GetFieldType() != k.type) continue;
        std::vector<char> name(4096);
        c.GetFieldName(name.data(), 4096);
        if (std::string(name.data()).find('.') != std::string::npos) continue;
        c.SetFieldValueInt32(k.value);
        if (c.GetFieldValueInt32() != k.value) continue;  // the field cannot hold it
        line_of_type[k.type] = "0002," + std::string(name.data()) + "," + k.text;
        break;
      }
    }
    if (line_of_type.empty()) continue;
    const std::string path = dir.Path("fields.csv");
    c.WriteUnpackedCalibDataCsv(path.c_str());
    const std::vector<std::string> lines = LinesOf(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Mode ID,Name,Value");
    for (const auto& [type, line] : line_of_type) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "record " << record << ": " << line;
      seen[type] = true;
    }
    // Type 0 fields write no line: the list terminators never appear.
    for (const std::string& line : lines) EXPECT_NE(line.find(','), std::string::npos);
  }
  for (const Case& k : cases) EXPECT_TRUE(seen[k.type]) << "no field of type " << k.type;
}

TEST(CalibFileFormats, TypedCsvGainFactorInThousandths) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 16, true, true);
  c.SelectFieldsPage(0);
  const uint32_t count = c.GetFieldsCount();
  for (uint32_t j = 0; j < count; ++j) {
    c.SelectFieldByIndex(j);
    if (c.GetFieldType() != 6) continue;
    const int32_t value = c.GetFieldValueInt32();
    std::vector<char> name(4096);
    c.GetFieldName(name.data(), 4096);
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(static_cast<float>(value) / 1000.0f));
    const std::string path = dir.Path("fields.csv");
    c.WriteUnpackedCalibDataCsv(path.c_str());
    const std::vector<std::string> lines = LinesOf(path);
    const std::string wanted = "0000," + std::string(name.data()) + "," + text;
    EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
    return;
  }
  GTEST_SKIP() << "record 16 has no gain-factor field";
}

TEST(CalibFileFormats, SheetCsvRowsCarryTheModeId) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 8, true, true);
  const std::string path = dir.Path("sheet.csv");
  c.WriteUnpackedCalibData(path.c_str(), true);
  const std::vector<std::string> lines = LinesOf(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Mode ID,Name,Value,Unit");
  const CalibStructureDefinition& r = Record(8);
  const CalibSheetEntryList sheet = calibtest::StructuredSheet(r, FieldsOf(*c.SensorModes()[10]));
  size_t named = 0;
  for (const CalibSheetEntry& e : sheet) named += e.name.empty() ? 0 : 1;
  size_t page10 = 0;
  for (const std::string& line : lines) {
    if (line.rfind("0x5A0A,", 0) == 0) ++page10;
    EXPECT_EQ(line.find(",,"), std::string::npos) << line;  // no row of an empty name
  }
  EXPECT_EQ(page10, named);
  EXPECT_LT(named, sheet.size());
  EXPECT_EQ(lines.size(), 1 + named * c.SensorModes().size());
}

TEST(CalibFileFormats, TextGridLines) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 8, true, true);
  const std::string path = dir.Path("sheet.txt");
  c.WriteUnpackedCalibData(path.c_str(), false);
  const CalibStructureDefinition& r = Record(8);
  const int rows = r.GetCalibDataRowCount();
  const int columns = r.GetCalibDataColumnCount();
  const CalibSheetTextList cells = calibtest::TextSheet(r, FieldsOf(*c.SensorModes()[0]));
  std::string first = "| " + cells[0];
  for (int m = 1; m < columns; ++m) first += "\t| " + cells[static_cast<size_t>(m) * rows];
  first += " |";
  const std::vector<std::string> lines = LinesOf(path);
  ASSERT_EQ(lines.size(), c.SensorModes().size() * static_cast<size_t>(rows + 3));
  EXPECT_EQ(lines[0], first);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lines[static_cast<size_t>(rows + k)], "");
}

TEST(CalibFileFormats, WritersOnPackedPagesThrowAfterTheHeader) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 8, false);
  const std::string sheet = dir.Path("sheet.csv");
  EXPECT_EQ(ThrownText([&] { c.WriteUnpackedCalibData(sheet.c_str(), true); }),
            "WriteUnpackedCalibData - Cannot convert packed page data, please unpack them first");
  // The file was closed: its header is on disk.
  EXPECT_EQ(ContentOf(sheet), "Mode ID,Name,Value,Unit\n");
  const std::string fields = dir.Path("fields.csv");
  EXPECT_EQ(ThrownText([&] { c.WriteUnpackedCalibDataCsv(fields.c_str()); }),
            "WriteUnpackedCalibDataCsv - Cannot convert packed page data, please unpack them first");
  EXPECT_EQ(ContentOf(fields), "Mode ID,Name,Value\n");
}

// A writer whose file takes nothing fails, whether its writes fail on the
// way (the sheets) or only at the close (a page that stays in the stream).
TEST(CalibFileFormats, WritersOnADeviceThatTakesNothingFail) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  CalibDataStructureConverter c;
  LoadRecord(c, 8, true, true);
  const char* full = "/dev/full";
  struct Case {
    const char* method;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"WritePackedPageData", [&] { c.WritePackedPageData(full, 1); }},
      {"WriteUnpackedPageData", [&] { c.WriteUnpackedPageData(full, 1); }},
      {"WriteUnpackedCalibData", [&] { c.WriteUnpackedCalibData(full, false); }},
      {"WriteUnpackedCalibData", [&] { c.WriteUnpackedCalibData(full, true); }},
      {"WriteUnpackedCalibDataCsv", [&] { c.WriteUnpackedCalibDataCsv(full); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    EXPECT_EQ(ThrownText(k.write).rfind(std::string(k.method) + " - Failed to write file", 0), 0u)
        << ThrownText(k.write);
  }
}

// --- Import --------------------------------------------------------------------------

// A plain integer field of the sheet in record 8.
constexpr const char* kField = "FFC_CTR";

uint32_t ValueOn(const CalibDataStructureConverter& c, uint32_t page) {
  std::vector<CalibFieldDefinition> values = FieldsOf(*c.SensorModes()[page]);
  return calibtest::Field(values, kField).value;
}

struct ImportConverter {
  CalibDataStructureConverter c;
  ImportConverter() {
    LoadRecord(c, 8, true, true);
    for (const auto& page : c.SensorModes()) {
      std::vector<CalibFieldDefinition> values = FieldsOf(*page);
      calibtest::Field(values, kField).value = 0;
      std::copy(values.begin(), values.end(), page->GetUnpackedData());
    }
  }
  std::vector<uint32_t> Values() const {
    std::vector<uint32_t> v;
    for (uint32_t k = 0; k < c.SensorModes().size(); ++k) v.push_back(ValueOn(c, k));
    return v;
  }
};

std::string Row(int page, int value) {
  char text[64];
  // The sheet shows the field in hexadecimal and reads it back so.
  std::snprintf(text, sizeof(text), "0x5A%02X,%s,%X,\n", page, kField, value);
  return text;
}

TEST(CalibCsvImport, LayoutOfTheImportTests) {
  ASSERT_EQ(Record(8).page_count, 128u);
  ImportConverter t;
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.File("one.csv", "Mode ID,Name,Value,Unit\n" + Row(5, 123));
  t.c.UpdateAllPagesFromCsv(path.c_str());
  EXPECT_EQ(ValueOn(t.c, 5), 123u);
}

TEST(CalibCsvImport, ByteOrderMarkIsSkipped) {
  ImportConverter t;
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.File("bom.csv", "\xEF\xBB\xBFMode ID,Name,Value,Unit\n" + Row(0, 9) + Row(1, 11));
  t.c.UpdateAllPagesFromCsv(path.c_str());
  EXPECT_EQ(ValueOn(t.c, 0), 9u);
  EXPECT_EQ(ValueOn(t.c, 1), 11u);
}

TEST(CalibCsvImport, PageNumbersAgainstThePageCount) {
  kvtest::TempDir dir("calib_files");
  {
    ImportConverter t;
    const std::string path = dir.File("last.csv", Row(0x7F, 77));
    t.c.UpdateAllPagesFromCsv(path.c_str());
    EXPECT_EQ(ValueOn(t.c, 127), 77u);
  }
  {
    ImportConverter t;
    const std::string path = dir.File("beyond.csv", Row(0, 1) + Row(0x80, 2));
    EXPECT_EQ(ThrownText([&] { t.c.UpdateAllPagesFromCsv(path.c_str()); }),
              "UpdatePagesFromCsv - CSV file contains invalid page number (curr. 128, max. 128)");
    EXPECT_EQ(ValueOn(t.c, 0), 1u);  // rows before the failing one stay applied
  }
}

TEST(CalibCsvImport, RangeSelectsPages) {
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.File("range.csv", Row(0, 10) + Row(1, 11) + Row(2, 12) + Row(0, 20));
  {
    ImportConverter t;
    EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), 2, 1); }),
              "UpdatePagesFromCsv - Invalid starting index (range <2,1>)");
    EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), -1, 1); }),
              "UpdatePagesFromCsv - Invalid starting index (range <-1,1>)");
  }
  {
    ImportConverter t;
    const std::vector<uint32_t> before = t.Values();
    t.c.UpdatePagesFromCsv(path.c_str(), 0, 0);
    std::vector<uint32_t> expected = before;
    expected[0] = 20;
    EXPECT_EQ(t.Values(), expected);
  }
  {
    ImportConverter t;
    t.c.UpdatePagesFromCsv(path.c_str(), 1, 2);
    EXPECT_EQ(ValueOn(t.c, 0), 0u);
    EXPECT_EQ(ValueOn(t.c, 1), 11u);
    EXPECT_EQ(ValueOn(t.c, 2), 12u);
  }
}

// A row of a page above the end no longer ends the reading.
TEST(CalibCsvImport, RowsInDescendingPageOrderAreAllApplied) {
  kvtest::TempDir dir("calib_files");
  std::string rows;
  for (int k = 127; k >= 0; --k) rows += Row(k, 1000 + k);
  const std::string path = dir.File("descending.csv", rows);
  ImportConverter t;
  t.c.UpdateAllPagesFromCsv(path.c_str());
  for (uint32_t k = 0; k < 128; ++k) EXPECT_EQ(ValueOn(t.c, k), 1000u + k);
  ImportConverter part;
  part.c.UpdatePagesFromCsv(path.c_str(), 3, 5);
  for (uint32_t k = 0; k < 128; ++k) EXPECT_EQ(ValueOn(part.c, k), k >= 3 && k <= 5 ? 1000u + k : 0u);
}

// A field whose own name holds a point ("Vdd1.8A" of record 4) is set by
// its whole name in both import forms; a dotted name that names no field
// still goes to the image-control bits and changes no field.
TEST(CalibCsvImport, AFieldWhoseNameHoldsAPointIsImportedByItsWholeName) {
  struct Case {
    const char* label;
    bool page_list;
  };
  const Case cases[] = {{"range form", false}, {"page-list form", true}};
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.File("dotted.csv", "Mode ID,Name,Value,Unit\n"
                                                  "0x5A01,Vdd1.8A,1.700000,V\n"
                                                  "0x5A01,Vdd1.9A,1,\n");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    CalibDataStructureConverter c;
    LoadRecord(c, 4, true, true);
    std::vector<CalibFieldDefinition> before = FieldsOf(*c.SensorModes()[1]);
    ASSERT_EQ(calibtest::Field(before, "Vdd1.8A").value, 1850u);
    if (k.page_list) {
      c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{1});
    } else {
      c.UpdateAllPagesFromCsv(path.c_str());
    }
    std::vector<CalibFieldDefinition> after = FieldsOf(*c.SensorModes()[1]);
    EXPECT_EQ(calibtest::Field(after, "Vdd1.8A").value, 1700u);
    for (size_t i = 0; i < after.size(); ++i) {
      if (std::string(after[i].name != nullptr ? after[i].name : "") == "Vdd1.8A") continue;
      EXPECT_EQ(after[i].value, before[i].value) << after[i].name;
    }
  }
}

TEST(CalibCsvImport, RowsOfOtherKindsAreSkipped) {
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.File("mixed.csv", "Mode ID,Name,Value,Unit\n"
                                                 "0x5A01,FFC_CTR\n"
                                                 "0x5A01,,5,\n"
                                                 "0x5B01,FFC_CTR,6,\n"
                                                 "0x5A01,FFC_CTR,1F");
  ImportConverter t;
  t.c.UpdateAllPagesFromCsv(path.c_str());
  EXPECT_EQ(ValueOn(t.c, 1), 0x1Fu);
}

// Each listed page reads the whole file once, in list order.
TEST(CalibCsvImport, PageListReadsTheFileOncePerPage) {
  kvtest::TempDir dir("calib_files");
  ImportConverter t;
  // A row of page 3 whose value is taken from the file as it stands; the
  // list form drops four characters whatever they are.
  const std::string path = dir.File("list.csv", Row(3, 33) + Row(1, 11) + "XXXX02,FFC_CTR,16,\n");
  t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{3, 1});
  EXPECT_EQ(ValueOn(t.c, 3), 33u);
  EXPECT_EQ(ValueOn(t.c, 1), 11u);
  EXPECT_EQ(ValueOn(t.c, 2), 0u);
  t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{2});
  EXPECT_EQ(ValueOn(t.c, 2), 22u);
}

// The pages are taken in list order, each by a pass of its own: with page
// 1 packed, {3, 1} applies page 3 before it fails, {1, 3} fails first.
TEST(CalibCsvImport, PageListOrderAndRefusals) {
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.File("list.csv", Row(1, 10) + Row(3, 30) + Row(3, 31));
  const std::string packed = "UpdatePagesFromCsv - Cannot convert packed page data, please run unpack first";
  {
    ImportConverter t;
    t.c.SensorModes()[1]->SetPacked(1);
    EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{3, 1}); }), packed);
    EXPECT_EQ(ValueOn(t.c, 3), 31u);
  }
  {
    ImportConverter t;
    t.c.SensorModes()[1]->SetPacked(1);
    EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{1, 3}); }), packed);
    EXPECT_EQ(ValueOn(t.c, 3), 0u);
  }
  ImportConverter t;
  t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{3, 3});
  EXPECT_EQ(ValueOn(t.c, 3), 31u);
  EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{}); }),
            "UpdatePagesFromCsv - Provided pages list is empty");
  // A listed page outside the page list is refused before any page changes.
  ImportConverter u;
  EXPECT_EQ(ThrownText([&] { u.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{3, 128}); }),
            "UpdatePagesFromCsv - Page index too high (input 128, max. 128)");
  EXPECT_EQ(ValueOn(u.c, 3), 0u);
  EXPECT_EQ(ThrownText([&] { u.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{-1}); }),
            "UpdatePagesFromCsv - Page index too high (input -1, max. 128)");
}

TEST(CalibCsvImport, MissingFileThrowsAndChangesNothing) {
  kvtest::TempDir dir("calib_files");
  const std::string path = dir.Path("absent.csv");
  ImportConverter t;
  const std::vector<uint32_t> before = t.Values();
  const std::string detail = " (" + path + ")";
  EXPECT_EQ(ThrownText([&] { t.c.UpdateAllPagesFromCsv(path.c_str()); }),
            "UpdatePagesFromCsv - Failed to open file" + detail);
  EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), 0, 3); }),
            "UpdatePagesFromCsv - Failed to open file" + detail);
  EXPECT_EQ(ThrownText([&] { t.c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{1}); }),
            "UpdatePagesFromCsv - Failed to open file" + detail);
  EXPECT_EQ(t.Values(), before);
}

TEST(CalibCsvImport, PackedPagesAreRefused) {
  kvtest::TempDir dir("calib_files");
  CalibDataStructureConverter c;
  LoadRecord(c, 8, false);
  const std::string path = dir.File("one.csv", Row(0, 1));
  EXPECT_EQ(ThrownText([&] { c.UpdateAllPagesFromCsv(path.c_str()); }),
            "UpdatePagesFromCsv - Cannot convert packed page data");
  EXPECT_EQ(ThrownText([&] { c.UpdatePagesFromCsv(path.c_str(), std::vector<int32_t>{0}); }),
            "UpdatePagesFromCsv - Cannot convert packed page data, please run unpack first");
}

}  // namespace

}  // namespace calib_files_test
