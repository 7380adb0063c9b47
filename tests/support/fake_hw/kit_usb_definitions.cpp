// The USB camera models' definitions, read from the product's definition
// tables (kit_usb_definitions.h).
#include "tests/support/fake_hw/kit_usb_definitions.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace fakehw {
namespace {

// The tables' folder in the checkout the kit was built from.
const std::string kSource = KV_KIT_SOURCE_DIR;

using Line = std::vector<std::string>;

// The '\r' in the set makes files with Windows line ends read the same, since getline leaves it on
// the line. Text of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The table's lines other than comments and blank ones, cut at the commas
// (the tables quote no cells); empty when the file cannot be read.
std::vector<Line> ReadTable(const std::string& path) {
  std::ifstream in(path);
  std::vector<Line> lines;
  std::string text;
  while (std::getline(in, text)) {
    const std::string trimmed = Trim(text);
    // The trimmed text is tested, so an indented '#' starts a comment too, while a '#' later in a
    // line stays part of its cell.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    Line cells;
    // getline gives no cell after a trailing comma: "a,b," yields two cells, not three. Rows can
    // thus be shorter than the header, which is why the readers below compare a row's size with a
    // column before indexing it.
    std::stringstream cut(trimmed);
    std::string cell;
    while (std::getline(cut, cell, ',')) cells.push_back(Trim(cell));
    lines.push_back(std::move(cells));
  }
  return lines;
}

// The words of a cell, cut at blanks and at the separator ';'.
std::vector<std::string> Words(const std::string& cell) {
  // The ';' becomes a blank so that one blank-separated read cuts at both: "enum A; B" gives
  // "enum", "A" and "B". Runs of separators give no empty words.
  std::string spaced = cell;
  for (char& c : spaced) {
    if (c == ';') c = ' ';
  }
  std::vector<std::string> words;
  std::stringstream cut(spaced);
  std::string word;
  while (cut >> word) words.push_back(word);
  return words;
}

// Base 0 takes decimal, "0x" hexadecimal and, after a leading 0, octal: "010" reads as 8. On
// failure the value is left as it was.
bool Number(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The whole text must be used up, so "12a" is refused. The range is tested before the cast,
  // which would otherwise cut 0x100000000 down to 0.
  if (end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Column of the header's name, or -1.
int Column(const Line& header, const std::string& name) {
  // The comparison is exact, case included, and the first of two equal names wins.
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// A pixel format by its PFNC name (the pixel-format table) or its code.
class Formats {
 public:
  // A table that is empty or lacks a column leaves the map empty without a message. The failure
  // shows later, when Of() does not know a name; codes still work.
  Formats() {
    const std::vector<Line> table = ReadTable(kSource + "/API/kvProc/buffers/pixel_formats.csv");
    if (table.empty()) return;
    const int format = Column(table[0], "format");
    const int name = Column(table[0], "name");
    if (format < 0 || name < 0) return;
    for (size_t i = 1; i < table.size(); ++i) {
      const Line& row = table[i];
      uint32_t value = 0;
      // The row must reach the farther of the two columns: with format in 0 and name in 2 it needs
      // three cells. Rows whose format is no number are skipped as well.
      if (row.size() > static_cast<size_t>(std::max(format, name)) && Number(row[format], &value)) {
        by_name_[row[name]] = value;
      }
    }
  }
  bool Of(const std::string& word, uint32_t* value) const {
    // rfind from position 0 tests for a prefix. A code is taken as it stands, without a look in
    // the table.
    if (word.rfind("0x", 0) == 0) return Number(word, value);
    const auto found = by_name_.find(word);
    if (found == by_name_.end()) return false;
    *value = found->second;
    return true;
  }

 private:
  std::map<std::string, uint32_t> by_name_;
};

// The format words of a default value and its list (the list may be empty).
bool ReadFormats(const Formats& formats, const std::vector<std::string>& value,
                 const std::vector<std::string>& list, UsbModelDefinition* d, std::string* why) {
  // Exactly one word must name the default, so an empty cell and a cell with two words are both
  // refused.
  if (value.size() != 1 || !formats.Of(value[0], &d->pixel_format)) {
    *why = "no default pixel format";
    return false;
  }
  d->pixel_formats.clear();
  for (const std::string& word : list) {
    uint32_t f = 0;
    // One unknown word fails the whole list. The entries already pushed do no harm, because
    // FindUsbModelDefinition hands out its local definition on success alone.
    if (!formats.Of(word, &f)) {
      *why = "pixel format " + word + " is not in the pixel-format table";
      return false;
    }
    d->pixel_formats.push_back(f);
  }
  return true;
}

// The ZV and AR2020CS columns: member rows, one column per group of models.
bool FromUsbColumns(uint32_t model_id, const Formats& formats, UsbModelDefinition* d,
                    std::string* why, bool* found) {
  const std::string path = kSource + "/camera_models/usb_camera_definitions.csv";
  const std::vector<Line> table = ReadTable(path);
  if (table.empty() || table[0].empty() || table[0][0] != "member") {
    *why = path + " cannot be read";
    return false;
  }
  // The pointers lead into the table, which must stay unchanged while they are used. Of two rows
  // for the same member the later one counts.
  std::map<std::string, const Line*> members;
  for (const Line& row : table) {
    if (!row.empty()) members[row[0]] = &row;
  }
  // operator[] adds a null pointer for a name the table lacks, so null means "no such row" here
  // and in the cell lookup below.
  const Line* ids = members["definitions"];
  if (ids == nullptr) {
    *why = path + " names no definitions";
    return false;
  }
  size_t column = 0;
  // Column 0 holds the member names and can hold no model, so 0 serves as "not found yet" and ends
  // the search once it changes.
  for (size_t c = 1; c < ids->size() && column == 0; ++c) {
    for (const std::string& word : Words((*ids)[c])) {
      uint32_t id = 0;
      if (Number(word, &id) && id == model_id) column = c;
    }
  }
  *found = column != 0;
  // The reason stays empty here. FindUsbModelDefinition reads that as "not in this table" and goes
  // on to the single-sensor groups.
  if (!*found) return false;
  const auto cell = [&](const std::string& member) -> std::vector<std::string> {
    const Line* row = members[member];
    // A missing row and a row too short for the column both give no words, which the size checks
    // below turn into a reason.
    if (row == nullptr || column >= row->size()) return {};
    return Words((*row)[column]);
  };
  // "u32 value min max inc" and "enum value; options".
  const std::vector<std::string> width = cell("Width");
  const std::vector<std::string> height = cell("Height");
  // Word 0 is the type and word 1 the value: "u32 1920 16 1920 8" gives 1920, and the limits after
  // it are not read.
  if (width.size() < 2 || width[0] != "u32" || !Number(width[1], &d->width) ||
      height.size() < 2 || height[0] != "u32" || !Number(height[1], &d->height)) {
    *why = "model " + std::to_string(model_id) + ": no Width and Height in " + path;
    return false;
  }
  const std::vector<std::string> format = cell("PixelFormat");
  if (format.size() < 2 || format[0] != "enum") {
    *why = "model " + std::to_string(model_id) + ": no PixelFormat in " + path;
    return false;
  }
  // "enum A; A; B" gives the default A and the list A, B. With just two words the list is empty,
  // which ReadFormats accepts.
  return ReadFormats(formats, {format[1]}, {format.begin() + 2, format.end()}, d, why);
}

// The single-sensor groups: the group and filter of the model, its image
// dimensions and pixel formats.
bool FromSingleSensorGroups(uint32_t model_id, const Formats& formats, UsbModelDefinition* d,
                            std::string* why, bool* found) {
  const std::string base = kSource + "/camera_models/definitions/usb_single_sensor_";
  const std::vector<Line> groups = ReadTable(base + "groups.csv");
  const std::vector<Line> dimensions = ReadTable(base + "dimensions.csv");
  const std::vector<Line> pixel_formats = ReadTable(base + "pixel_formats.csv");
  if (groups.empty() || dimensions.empty() || pixel_formats.empty()) {
    *why = base + "*.csv cannot be read";
    return false;
  }
  const int group_col = Column(groups[0], "group");
  const int filter_col = Column(groups[0], "filter");
  const int ids_col = Column(groups[0], "model_ids");
  std::string group;
  bool mono = false;
  for (size_t i = 1; i < groups.size() && group.empty(); ++i) {
    const Line& row = groups[i];
    // The columns are tested for -1 before they serve as indexes. When one is missing, every row
    // is skipped and the model counts as not found.
    if (group_col < 0 || filter_col < 0 || ids_col < 0 ||
        row.size() <= static_cast<size_t>(std::max({group_col, filter_col, ids_col}))) {
      continue;
    }
    for (const std::string& word : Words(row[ids_col])) {
      uint32_t id = 0;
      if (Number(word, &id) && id == model_id) {
        group = row[group_col];
        // Any filter text other than "mono" selects the colour columns further down.
        mono = row[filter_col] == "mono";
      }
    }
  }
  *found = !group.empty();
  if (!*found) return false;
  // The row of a table whose first column lists the group.
  const auto row_of = [&group](const std::vector<Line>& table) -> const Line* {
    // Row 0 is the header. A first cell may list several groups, and the pointer returned leads
    // into the caller's table.
    for (size_t i = 1; i < table.size(); ++i) {
      if (table[i].empty()) continue;
      for (const std::string& word : Words(table[i][0])) {
        if (word == group) return &table[i];
      }
    }
    return nullptr;
  };
  const Line* size = row_of(dimensions);
  const int w = Column(dimensions[0], "image_width");
  const int h = Column(dimensions[0], "image_height");
  // The null test must come first, as the later conditions read through the pointer.
  if (size == nullptr || w < 0 || h < 0 || size->size() <= static_cast<size_t>(std::max(w, h)) ||
      !Number((*size)[w], &d->width) || !Number((*size)[h], &d->height)) {
    *why = "group " + group + ": no image size in " + base + "dimensions.csv";
    return false;
  }
  const Line* format = row_of(pixel_formats);
  const int value = Column(pixel_formats[0], mono ? "mono_value" : "colour_value");
  const int list = Column(pixel_formats[0], mono ? "mono_list" : "colour_list");
  if (format == nullptr || value < 0 || list < 0 ||
      format->size() <= static_cast<size_t>(std::max(value, list))) {
    *why = "group " + group + ": no pixel formats in " + base + "pixel_formats.csv";
    return false;
  }
  return ReadFormats(formats, Words((*format)[value]), Words((*format)[list]), d, why);
}

}  // namespace

// Asks the column table first, then the single-sensor groups, and fills a local definition. The
// caller's definition is therefore unchanged when the result is false.
bool FindUsbModelDefinition(uint32_t model_id, UsbModelDefinition* definition, std::string* why) {
  // Built on the first call and kept, so the pixel-format table is read once per process.
  static const Formats formats;
  std::string reason;
  UsbModelDefinition d;
  bool found = false;
  bool read = FromUsbColumns(model_id, formats, &d, &reason, &found);
  // An empty reason together with "not found" is the one case that leads to the second source. An
  // unreadable first table, or a model found there with broken cells, ends the search with its own
  // reason.
  if (!found && reason.empty()) read = FromSingleSensorGroups(model_id, formats, &d, &reason, &found);
  if (!found && reason.empty()) reason = "no USB definition table defines model " + std::to_string(model_id);
  if (!read) {
    // The caller may pass null when it does not want the reason.
    if (why != nullptr) *why = reason;
    return false;
  }
  *definition = std::move(d);
  return true;
}

}  // namespace fakehw
