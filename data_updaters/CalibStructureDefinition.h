// Calibration data layouts: the record that describes one layout of the
// per-sensor-mode calibration pages in a camera's EEPROM, the field entry of
// its field tables and value lists, and the table of all layouts.
//
// Records are plain constant data; their operations are function pointers,
// so the whole table is one constant initializer. The operations report
// errors by throwing a constant C string (const char*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One field of a layout's field table, and one entry of a value list (a
// working copy of the field table whose `value` members hold the current
// values).
struct CalibFieldDefinition {
  // Bits 0-7: bit width; bits 8-11: sub-kind (2 on the DAC voltage words,
  // read by no operation); bits 12-15: data type. The 512-byte layouts take
  // the width of a bit field from bits 0-8 (ZetaFieldWidth) and end a
  // section at an entry whose whole attributes word is 0.
  uint32_t attributes;
  // The default in a field table, the current value in a value list.
  uint32_t value;
  const char* name;
  const char* description;
};
static_assert(sizeof(CalibFieldDefinition) == 24);
static_assert(offsetof(CalibFieldDefinition, attributes) == 0);
static_assert(offsetof(CalibFieldDefinition, value) == 4);
static_assert(offsetof(CalibFieldDefinition, name) == 8);
static_assert(offsetof(CalibFieldDefinition, description) == 16);

[[nodiscard]] inline constexpr uint32_t CalibFieldWidth(const CalibFieldDefinition& field) {
  return field.attributes & 0xFFu;
}
[[nodiscard]] inline constexpr uint32_t CalibFieldType(const CalibFieldDefinition& field) {
  return (field.attributes >> 12) & 0xFu;
}

// One cell of a structured calibration sheet: field name, value text and
// unit text.
struct CalibSheetEntry {
  std::string name;
  std::string value;
  std::string unit;
};

// Output lists of GetCalibData: structured, or one text line per cell.
using CalibSheetEntryList = std::vector<CalibSheetEntry>;
using CalibSheetTextList = std::vector<std::string>;

// One row of a layout's gain table.
struct GainTableEntry {
  double gain;     // linear gain
  double gain_db;  // gain in dB
  uint32_t code;   // register code
  uint32_t position;  // row index
};
static_assert(sizeof(GainTableEntry) == 24);

inline constexpr uint32_t kCalibGainTableRows = 64;

class SensorModePage;

using CalibInitializeFn = void (*)();
using CalibPackPageFn = int (*)(uint8_t* page, const CalibFieldDefinition* values);
using CalibUnpackPageFn = int (*)(const uint8_t* page, CalibFieldDefinition* values);
using CalibSetValFn = void (*)(CalibFieldDefinition* values, const char* name,
                               const char* text);
using CalibSheetSizeFn = int (*)();
// out is a CalibSheetEntryList when structured is true, a CalibSheetTextList
// otherwise; entries are appended.
using CalibGetCalibDataFn = void (*)(const CalibFieldDefinition* values, void* out,
                                     bool structured);
using CalibUpdateDataFn = void (*)(std::vector<std::unique_ptr<SensorModePage>>& pages,
                                   const char* model_name);
using CalibGetFieldValueFn = uint32_t (*)(const CalibFieldDefinition* field);
using CalibSetFieldValueFn = void (*)(uint32_t value, CalibFieldDefinition* field);
using CalibGetFieldTypeFn = uint32_t (*)(const CalibFieldDefinition* field);
using CalibFieldCountFn = uint32_t (*)();
using CalibSpecificFieldNamesFn = const CalibFieldDefinition* (*)();
using CalibEnumValueFn = uint32_t (*)(uint32_t index);

// One calibration data layout (448 bytes).
struct CalibStructureDefinition {
  char model_pattern[64];  // ECMAScript expression searched in the model name
  char cpu_fw_min[64];     // "NN.NN", inclusive
  char cpu_fw_max[64];     // "NN.NN", inclusive
  uint8_t structure_version;
  uint8_t mode_defaults_version;
  uint32_t page_count;
  uint32_t page_size;
  const CalibFieldDefinition* fields;
  uint32_t fields_size;   // bytes of `fields`
  uint32_t field_size;    // bytes of one entry: 24
  uint32_t fields_count;  // entries, both terminators included
  CalibInitializeFn Initialize;
  CalibPackPageFn PackPage;
  CalibUnpackPageFn UnpackPage;
  CalibSetValFn SetVal;
  CalibSheetSizeFn GetCalibDataRowCount;
  CalibSheetSizeFn GetCalibDataColumnCount;
  CalibGetCalibDataFn GetCalibData;
  const uint8_t* mode_defaults_data;  // page_count * page_size bytes, or null
  const char* mode_defaults_csv;      // or null
  CalibUpdateDataFn UpdateData;       // or null
  CalibGetFieldValueFn GetFieldValue;
  CalibSetFieldValueFn SetFieldValue;
  CalibGetFieldTypeFn GetFieldType;
  CalibFieldCountFn GetFieldDefinitionsCount;
  CalibSpecificFieldNamesFn GetSpecificFieldNames;
  CalibEnumValueFn GetEnumValue;
  CalibEnumValueFn GetEnumValueRaw;
  uint32_t assoc_fw_type;
  uint32_t assoc_kv_fw_type;
  uint32_t assoc_dev_unit_selector;
  char assoc_ffs_file_name[68];
};
static_assert(sizeof(CalibStructureDefinition) == 448);
static_assert(offsetof(CalibStructureDefinition, model_pattern) == 0);
static_assert(offsetof(CalibStructureDefinition, cpu_fw_min) == 64);
static_assert(offsetof(CalibStructureDefinition, cpu_fw_max) == 128);
static_assert(offsetof(CalibStructureDefinition, structure_version) == 192);
static_assert(offsetof(CalibStructureDefinition, mode_defaults_version) == 193);
static_assert(offsetof(CalibStructureDefinition, page_count) == 196);
static_assert(offsetof(CalibStructureDefinition, page_size) == 200);
static_assert(offsetof(CalibStructureDefinition, fields) == 208);
static_assert(offsetof(CalibStructureDefinition, fields_size) == 216);
static_assert(offsetof(CalibStructureDefinition, field_size) == 220);
static_assert(offsetof(CalibStructureDefinition, fields_count) == 224);
static_assert(offsetof(CalibStructureDefinition, Initialize) == 232);
static_assert(offsetof(CalibStructureDefinition, PackPage) == 240);
static_assert(offsetof(CalibStructureDefinition, UnpackPage) == 248);
static_assert(offsetof(CalibStructureDefinition, SetVal) == 256);
static_assert(offsetof(CalibStructureDefinition, GetCalibDataRowCount) == 264);
static_assert(offsetof(CalibStructureDefinition, GetCalibDataColumnCount) == 272);
static_assert(offsetof(CalibStructureDefinition, GetCalibData) == 280);
static_assert(offsetof(CalibStructureDefinition, mode_defaults_data) == 288);
static_assert(offsetof(CalibStructureDefinition, mode_defaults_csv) == 296);
static_assert(offsetof(CalibStructureDefinition, UpdateData) == 304);
static_assert(offsetof(CalibStructureDefinition, GetFieldValue) == 312);
static_assert(offsetof(CalibStructureDefinition, SetFieldValue) == 320);
static_assert(offsetof(CalibStructureDefinition, GetFieldType) == 328);
static_assert(offsetof(CalibStructureDefinition, GetFieldDefinitionsCount) == 336);
static_assert(offsetof(CalibStructureDefinition, GetSpecificFieldNames) == 344);
static_assert(offsetof(CalibStructureDefinition, GetEnumValue) == 352);
static_assert(offsetof(CalibStructureDefinition, GetEnumValueRaw) == 360);
static_assert(offsetof(CalibStructureDefinition, assoc_fw_type) == 368);
static_assert(offsetof(CalibStructureDefinition, assoc_kv_fw_type) == 372);
static_assert(offsetof(CalibStructureDefinition, assoc_dev_unit_selector) == 376);
static_assert(offsetof(CalibStructureDefinition, assoc_ffs_file_name) == 380);

// The layouts in their fixed order (the converter's lookups take the first
// or the last match).
extern const CalibStructureDefinition CalibStructureDefinitionTable[];
extern const uint32_t CalibStructureDefinitionCount;
