// Files of the calibration data converter: packed and unpacked page dumps,
// the calibration sheet as a text grid or CSV table, the typed field table
// and the import of edited CSV tables into the unpacked pages.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"

namespace {

// Closes the file however the writer leaves, so a failing writer keeps
// what it wrote before the failure.
struct FileCloser {
  // unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
  void operator()(FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<FILE, FileCloser>;

// The mode creates the file or empties an existing one, so the old content is gone as soon as this
// returns.
OutputFile OpenForWriting(const char* method, const char* message, const char* file_name) {
  OutputFile file(std::fopen(file_name, "w+"));
  if (!file) CalibDataStructureConverter::ThrowCDSError(method, message, file_name);
  return file;
}

// Ends a writer: the file is written whole only when no write failed and
// the close, which writes what the stream still holds, succeeds.
void FinishWriting(const char* method, OutputFile& file, const char* file_name) {
  // Ownership is given up first; otherwise the deleter would close the same stream a second time,
  // also when the error below is thrown.
  FILE* raw = file.release();
  // Has to be read before fclose, after which the stream may no longer be used.
  const bool write_failed = std::ferror(raw) != 0;
  const bool closed = std::fclose(raw) == 0;
  if (write_failed || !closed) {
    CalibDataStructureConverter::ThrowCDSError(method, "Failed to write file", file_name);
  }
}

// Gives printf's %s a valid string, since a null pointer there is undefined behavior.
const char* TextOf(const char* text) { return text != nullptr ? text : ""; }

// Mode ids of the sheet's CSV rows: "0x5A" and the page in two hex digits.
constexpr const char* kModeIdPrefix = "0x5A";
// Must stay equal to the length of kModeIdPrefix, because PageOfModeId cuts by this number and not
// by the text.
constexpr size_t kModeIdPrefixLength = 4;
// Includes the terminator, so a name of 4096 characters or more makes GetFieldName throw.
constexpr size_t kFieldNameBufferSize = 4096;
constexpr unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

// One row of an import table: at least three comma-separated fields.
struct ImportRow {
  // The page in the form "0x5A03", which PageOfModeId turns into 3.
  std::string mode_id;
  std::string name;
  // Kept as text because its reading depends on the row: bits take it as a whole number, fields
  // pass it to the layout's SetVal.
  std::string value;
};

// Splits at every comma; rows of fewer than three fields, the header row
// and rows without a name give false.
[[nodiscard]] bool ParseImportRow(const std::string& line, ImportRow& row) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = line.find(',', begin);
    if (comma == std::string::npos) {
      // The rest after the last comma is a field too, even when empty: "a,b," gives three fields,
      // the third one empty.
      fields.push_back(line.substr(begin));
      break;
    }
    fields.push_back(line.substr(begin, comma - begin));
    begin = comma + 1;
  }
  // Blank lines end here as well, since they give a single empty field.
  if (fields.size() < 3) return false;
  if (fields[0] == "Mode ID" || fields[1].empty()) return false;
  // Later columns are dropped, so the unit column of an exported sheet does no harm on import.
  row = ImportRow{fields[0], fields[1], fields[2]};
  return true;
}

// The page number after the mode id's first four characters, read as
// strtol reads base 16; no digit or a number outside 32 bits throws the
// standard conversion error.
[[nodiscard]] int32_t PageOfModeId(const std::string& mode_id) {
  // An id of four characters or fewer leaves no digits, and the empty text makes stoi throw
  // std::invalid_argument.
  const std::string digits = mode_id.size() > kModeIdPrefixLength ? mode_id.substr(kModeIdPrefixLength) : "";
  // "0x5A0B" leaves "0B", which is page 11. A sign is accepted too, so "0x5A-1" gives -1, and
  // callers have to compare the result with the pages they accept.
  return std::stoi(digits, nullptr, 16);
}

// Whether a page's field list holds a field of exactly this name: such a
// row is the field's own, a point in its name or not ("Vdd1.8A"), and only
// other dotted names are image-control bits.
[[nodiscard]] bool IsFieldName(const CalibStructureDefinition& layout, const CalibFieldDefinition* values,
                 const std::string& name) {
  // A layout without the count function has no names to compare, so the answer is false for every
  // row.
  const uint32_t count = layout.GetFieldDefinitionsCount != nullptr ? layout.GetFieldDefinitionsCount() : 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i].name != nullptr && name == values[i].name) return true;
  }
  return false;
}

// Binary mode leaves the bytes untranslated, which the comparison with the byte order mark and the
// return to position 0 depend on.
std::ifstream OpenForReading(const char* method, const char* file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) CalibDataStructureConverter::ThrowCDSError(method, "Failed to open file", file_name);
  return in;
}

// Reads the first three bytes and either stays behind them or goes back to the start. A mark left
// in place would become part of the first row's mode id.
void SkipByteOrderMark(std::ifstream& in) {
  char head[3] = {};
  in.read(head, 3);
  const bool mark = in.gcount() == 3 && std::memcmp(head, kByteOrderMark, 3) == 0;
  if (!mark) {
    // A file shorter than three bytes sets the end and fail flags. With the fail flag still set,
    // seekg and the later getline calls would fail.
    in.clear();
    in.seekg(0);
  }
}

}  // namespace

// --- Page dumps -----------------------------------------------------------------

void CalibDataStructureConverter::WritePackedPageData(const char* file_name, uint16_t page_index) {
  if (file_name == nullptr) ThrowCDSError("WritePackedPageData", "Data file is not defined", "");
  if (page_index >= sensor_modes.size()) {
    ThrowCDSError("WritePackedPageData", "Page index too high",
                  CalibFormat("input %d, max. %llu", page_index,
                              static_cast<unsigned long long>(sensor_modes.size())));
  }
  CalibStructureDefinition layout;
  LookUpDefinition("WritePackedPageData", layout);
  OutputFile file =
      OpenForWriting("WritePackedPageData", "Failed to open file for storing unpacked EEPROM data", file_name);
  const SensorModePage& page = *sensor_modes[page_index];
  // The smaller size wins: with a layout page of 256 bytes and 128 held, 128 are written, so the
  // read stays inside the page's data.
  const uint32_t size = std::min(layout.page_size, page.GetPackedSize());
  // A page without packed data produces an empty file, not an error.
  if (size > 0 && page.GetPackedData() != nullptr) std::fwrite(page.GetPackedData(), 1, size, file.get());
  FinishWriting("WritePackedPageData", file, file_name);
}

void CalibDataStructureConverter::WriteUnpackedPageData(const char* file_name, uint16_t page_index) {
  if (file_name == nullptr) ThrowCDSError("WriteUnpackedPageData", "File name is null", "");
  if (page_index >= sensor_modes.size()) {
    ThrowCDSError("WriteUnpackedPageData", "Page index too high",
                  CalibFormat("input %d, max. %llu", page_index,
                              static_cast<unsigned long long>(sensor_modes.size())));
  }
  CalibStructureDefinition layout;
  LookUpDefinition("WriteUnpackedPageData", layout);
  OutputFile file = OpenForWriting("WriteUnpackedPageData",
                                   "Failed to open file for storing unpacked EEPROM page data", file_name);
  std::fputs("Bit count\tData\tName\tComment\n", file.get());
  const SensorModePage& page = *sensor_modes[page_index];
  const CalibFieldDefinition* values = page.GetUnpackedData();
  // A page that was never unpacked gives a file with the heading line alone.
  if (values == nullptr) {
    FinishWriting("WriteUnpackedPageData", file, file_name);
    return;
  }
  const uint32_t held = page.GetUnpackedSize() / sizeof(CalibFieldDefinition);
  // Limits the loop to entries the page really holds when the layout names more fields than that.
  const uint32_t count = std::min(layout.fields_count, held);
  for (uint32_t i = 0; i < count; ++i) {
    const CalibFieldDefinition& f = values[i];
    // Formats that carry a type code print in hexadecimal.
    const char* format = f.attributes <= 32 ? "%d\t%d\t%s\t%s\n" : "0x%X\t%d\t%s\t%s\n";
    // Values print as signed numbers, so a stored 0xFFFFFFFF appears as -1.
    std::fprintf(file.get(), format, f.attributes, static_cast<int32_t>(f.value), TextOf(f.name),
                 TextOf(f.description));
  }
  FinishWriting("WriteUnpackedPageData", file, file_name);
}

// --- Calibration sheet ----------------------------------------------------------

void CalibDataStructureConverter::WriteUnpackedCalibData(const char* file_name, bool csv) {
  if (file_name == nullptr) ThrowCDSError("WriteUnpackedCalibData", "File name is null", "");
  if (model_name[0] == '\0') ThrowCDSError("WriteUnpackedCalibData", "Model name is not defined", "");
  if (eeprom_version == 0) ThrowCDSError("WriteUnpackedCalibData", "EEPROM data structure is not defined", "");
  CalibStructureDefinition layout;
  LookUpDefinition("WriteUnpackedCalibData", layout);
  const int rows = layout.GetCalibDataRowCount();
  const int columns = layout.GetCalibDataColumnCount();
  // Converted before multiplying, so the product is formed in size_t and can be compared with the
  // list sizes below.
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  OutputFile file = OpenForWriting("WriteUnpackedCalibData",
                                   "Failed to open file for storing unpacked EEPROM calibration data", file_name);
  FILE* out = file.get();
  if (csv) {
    std::fputs("Mode ID,", out);
    std::fputs("Name,", out);
    std::fputs("Value,", out);
    std::fputs("Unit\n", out);
  }
  for (const std::unique_ptr<SensorModePage>& page : sensor_modes) {
    // Found only when the loop reaches the page, so the file may already hold the pages before it.
    if (page->IsPacked() == 1) {
      ThrowCDSError("WriteUnpackedCalibData", "Cannot convert packed page data, please unpack them first", "");
    }
    layout.Initialize();
    if (csv) {
      CalibSheetEntryList sheet;
      layout.GetCalibData(page->GetUnpackedData(), &sheet, true);
      // The cell lookup below is not bounds-checked, so the list must have exactly rows times
      // columns entries.
      if (sheet.size() != cells) {
        ThrowCDSError("WriteUnpackedCalibData", "Reported file structure is not valid", "");
      }
      for (int j = 0; j < rows; ++j) {
        for (int k = 0; k < columns; ++k) {
          // Cells are stored column by column but written row by row. With 3 rows and 2 columns,
          // row 1 of column 1 is entry 1 * 3 + 1 = 4.
          const CalibSheetEntry& e = sheet[static_cast<size_t>(k) * rows + j];
          // Unused cells give no CSV row. The text grid below prints its empty cells, because they
          // hold the columns in place.
          if (e.name.empty()) continue;
          std::fprintf(out, "%s%02X,%s,%s,%s\n", kModeIdPrefix, page->GetPageIndex(), e.name.c_str(),
                       e.value.c_str(), e.unit.c_str());
        }
      }
    } else {
      CalibSheetTextList sheet;
      layout.GetCalibData(page->GetUnpackedData(), &sheet, false);
      if (sheet.size() != cells) {
        ThrowCDSError("WriteUnpackedCalibData", "Reported file structure is not valid", "");
      }
      for (int l = 0; l < rows; ++l) {
        for (int m = 0; m < columns; ++m) {
          // The tab goes between cells and not before the first, so a row of two reads "| a", a
          // tab, then "| b |".
          if (m > 0) std::fputc('\t', out);
          std::fputs("| ", out);
          std::fputs(sheet[static_cast<size_t>(m) * rows + l].c_str(), out);
        }
        std::fputs(" |\n", out);
      }
    }
    // Comes after the grid, so each page's bits follow its own cells in the file.
    WriteUnpackedSpecificFields(*page, out, csv);
    // Separates the pages of the text form; CSV rows carry their page in the mode id instead.
    if (!csv) std::fputs("\n\n\n", out);
  }
  FinishWriting("WriteUnpackedCalibData", file, file_name);
}

// --- Typed field table ----------------------------------------------------------

void CalibDataStructureConverter::WriteUnpackedCalibDataCsv(const char* file_name) {
  if (file_name == nullptr) ThrowCDSError("WriteUnpackedCalibDataCsv", "File name is null", "");
  if (model_name[0] == '\0') ThrowCDSError("WriteUnpackedCalibDataCsv", "Model name is not defined", "");
  if (eeprom_version == 0) {
    ThrowCDSError("WriteUnpackedCalibDataCsv", "EEPROM data structure is not defined", "");
  }
  CalibStructureDefinition layout;
  LookUpDefinition("WriteUnpackedCalibDataCsv", layout);
  OutputFile file = OpenForWriting("WriteUnpackedCalibDataCsv",
                                   "Failed to open file for storing unpacked EEPROM calibration data", file_name);
  FILE* out = file.get();
  std::fputs("Mode ID,", out);
  std::fputs("Name,", out);
  std::fputs("Value\n", out);
  // One buffer serves all fields; GetFieldName overwrites it on each call.
  std::vector<char> name(kFieldNameBufferSize);
  for (uint32_t i = 0; i < sensor_modes.size(); ++i) {
    if (sensor_modes[i]->IsPacked() == 1) {
      ThrowCDSError("WriteUnpackedCalibDataCsv", "Cannot convert packed page data, please unpack them first", "");
    }
    // Must precede the field calls, which read the selected page. It throws when more pages are
    // held than the layout counts.
    SelectFieldsPage(i);
    const uint32_t count = GetFieldsCount();
    for (uint32_t j = 0; j < count; ++j) {
      // Selecting by index also stores the field's own name, so the value read below is the whole
      // field and not a single bit.
      SelectFieldByIndex(j);
      const uint32_t type = GetFieldType();
      const int32_t value = GetFieldValueInt32();
      // Fields of type 0 are left out before anything of their row is written.
      if (type == 0) continue;
      // The page is in decimal here, padded to four digits: page 10 is 0010, not the 0x5A0A of the
      // calibration sheet.
      std::fprintf(out, "%04d,", i);
      GetFieldName(name.data(), static_cast<uint32_t>(name.size()));
      std::fprintf(out, "%s,", name.data());
      // Goes through unsigned first, so a value with its top bit set scales as a large positive
      // number. Type 1 prints the signed value instead.
      const float unsigned_value = static_cast<float>(static_cast<uint32_t>(value));
      switch (type) {
        case 1: std::fprintf(out, "%d", value); break;
        // The type code selects the divisor: a stored 1250 prints as 12.500000 for type 2 and as
        // 1.250000 for types 3 and 6, while type 4 turns 16384 into 0.500000.
        case 2: std::fprintf(out, "%f", static_cast<double>(unsigned_value / 100.0f)); break;
        case 3:
        case 6: std::fprintf(out, "%f", static_cast<double>(unsigned_value / 1000.0f)); break;
        case 4: std::fprintf(out, "%f", static_cast<double>(unsigned_value / 32768.0f)); break;
        case 5: std::fprintf(out, "0x%x", static_cast<uint32_t>(value)); break;
        // The page number and name of this row are already written, so the file ends with an
        // unfinished row.
        default: ThrowCDSError("WriteUnpackedCalibDataCsv", "Unknown data type", "");
      }
      std::fputs("\n", out);
    }
  }
  FinishWriting("WriteUnpackedCalibDataCsv", file, file_name);
}

// --- Import ---------------------------------------------------------------------

void CalibDataStructureConverter::UpdateAllPagesFromCsv(const char* file_name) {
  if (file_name == nullptr) ThrowCDSError("UpdateAllPagesFromCsv", "File name is null", "");
  if (model_name[0] == '\0') ThrowCDSError("UpdateAllPagesFromCsv", "Model name is not defined", "");
  if (eeprom_version == 0) {
    ThrowCDSError("UpdateAllPagesFromCsv", "EEPROM data structure version is not defined", "");
  }
  CalibStructureDefinition layout;
  LookUpDefinition("UpdateAllPagesFromCsv", layout);
  // The end index is part of the range, but a page number equal to the page count is refused
  // during the import, so exactly the held pages are covered.
  UpdatePagesFromCsv(file_name, 0, static_cast<int32_t>(sensor_modes.size()));
}

// Applies the rows in file order to the pages from start to end, both included; equal values
// select a single page. Each row takes effect at once, so an error in a later row leaves the
// earlier changes in place.
void CalibDataStructureConverter::UpdatePagesFromCsv(const char* file_name, int32_t start, int32_t end) {
  if (file_name == nullptr) ThrowCDSError("UpdatePagesFromCsv", "File name is null", "");
  if (model_name[0] == '\0') ThrowCDSError("UpdatePagesFromCsv", "Model name is not defined", "");
  if (eeprom_version == 0) ThrowCDSError("UpdatePagesFromCsv", "EEPROM data structure is not defined", "");
  if (sensor_modes.empty()) ThrowCDSError("UpdatePagesFromCsv", "Calibration data was not loaded", "");
  if (start < 0 || start > end) {
    ThrowCDSError("UpdatePagesFromCsv", "Invalid starting index", CalibFormat("range <%d,%d>", start, end));
  }
  std::ifstream in = OpenForReading("UpdatePagesFromCsv", file_name);
  SkipByteOrderMark(in);
  CalibStructureDefinition layout;
  LookUpDefinition("UpdatePagesFromCsv", layout);
  layout.Initialize();
  std::string line;
  while (std::getline(in, line)) {
    ImportRow row;
    if (!ParseImportRow(line, row)) continue;
    // Rows whose id lacks the prefix are passed over before the page number is read, so they
    // cannot raise a conversion error.
    if (row.mode_id.find(kModeIdPrefix) == std::string::npos) continue;
    const int32_t page_number = PageOfModeId(row.mode_id);
    // Runs before the range test: a page that is not held stops the import even when it lies
    // outside start and end. The negative case must be tested first, as the cast would turn it
    // into a huge number.
    if (page_number < 0 || static_cast<uint64_t>(page_number) >= sensor_modes.size()) {
      ThrowCDSError("UpdatePagesFromCsv", "CSV file contains invalid page number",
                    CalibFormat("curr. %d, max. %llu", page_number,
                                static_cast<unsigned long long>(sensor_modes.size())));
    }
    // Rows of pages outside the range are skipped wherever they stand, so
    // the rows may come in any page order.
    if (page_number < start || page_number > end) continue;
    SensorModePage& page = *sensor_modes[page_number];
    if (page.IsPacked() == 1) ThrowCDSError("UpdatePagesFromCsv", "Cannot convert packed page data", "");
    // The order of these tests matters. A field called "Vdd1.8A" has to be recognized by its full
    // name before the point is taken as the mark of an image-control bit.
    if (IsFieldName(layout, page.GetUnpackedData(), row.name)) {
      layout.SetVal(page.GetUnpackedData(), row.name.c_str(), row.value.c_str());
    } else if (row.name.find('.') != std::string::npos) {
      // atoi gives 0 for text that is no number, which clears the bit.
      UpdateUnpackedSpecificField(page.GetUnpackedData(), row.name.c_str(), std::atoi(row.value.c_str()));
    } else if (row.name.find("::") != std::string::npos) {
      // Handles names such as "FOO::5". This branch selects the page and field in the converter,
      // while the others work on the page's values directly.
      UpdateUnpackedFieldBit(static_cast<uint32_t>(page_number), row.name.c_str(), std::atoi(row.value.c_str()));
    } else {
      layout.SetVal(page.GetUnpackedData(), row.name.c_str(), row.value.c_str());
    }
  }
}

// Applies the rows of the listed pages only, page by page in the order of the list. A page listed
// twice has its rows applied twice.
void CalibDataStructureConverter::UpdatePagesFromCsv(const char* file_name, const std::vector<int32_t>& pages) {
  if (file_name == nullptr) ThrowCDSError("UpdatePagesFromCsv", "File name is null", "");
  if (model_name[0] == '\0') ThrowCDSError("UpdatePagesFromCsv", "Model name is not defined", "");
  if (eeprom_version == 0) ThrowCDSError("UpdatePagesFromCsv", "EEPROM data structure is not defined", "");
  if (pages.empty()) ThrowCDSError("UpdatePagesFromCsv", "Provided pages list is empty", "");
  if (sensor_modes.empty()) ThrowCDSError("UpdatePagesFromCsv", "Calibration data was not loaded", "");
  CalibStructureDefinition layout;
  LookUpDefinition("UpdatePagesFromCsv", layout);
  // A listed page the page list does not hold is refused before any page
  // changes.
  for (const int32_t p : pages) {
    if (p < 0 || static_cast<uint64_t>(p) >= sensor_modes.size()) {
      ThrowCDSError("UpdatePagesFromCsv", "Page index too high",
                    CalibFormat("input %d, max. %llu", p, static_cast<unsigned long long>(sensor_modes.size())));
    }
  }
  layout.Initialize();
  for (const int32_t p : pages) {
    // Opened anew for every listed page, because the previous pass has read the stream to its end.
    // The rows can therefore stand in any page order.
    std::ifstream in = OpenForReading("UpdatePagesFromCsv", file_name);
    SensorModePage& page = *sensor_modes[p];
    // Tested as each page's turn comes, so pages listed earlier are already updated when this
    // throws.
    if (page.IsPacked() == 1) {
      ThrowCDSError("UpdatePagesFromCsv", "Cannot convert packed page data, please run unpack first", "");
    }
    std::string line;
    while (std::getline(in, line)) {
      ImportRow row;
      if (!ParseImportRow(line, row)) continue;
      // Leaves the rows of other pages for their own pass. The number is read before the
      // comparison, so an id without digits throws whichever page is being handled.
      if (PageOfModeId(row.mode_id) != p) continue;
      // A dotted name counts as a bit only when no field bears it in full; the page's own field
      // names come first, as in the range import.
      if (!IsFieldName(layout, page.GetUnpackedData(), row.name) && row.name.find('.') != std::string::npos) {
        UpdateUnpackedSpecificField(page.GetUnpackedData(), row.name.c_str(), std::atoi(row.value.c_str()));
      } else {
        layout.SetVal(page.GetUnpackedData(), row.name.c_str(), row.value.c_str());
      }
    }
  }
}
