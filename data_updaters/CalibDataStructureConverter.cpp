// The converter's state, its errors and the choice of the layout record.
#include "data_updaters/CalibDataStructureConverter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <regex>
#include <utility>
#include <vector>

#include "data_updaters/CalibConverterSupport.h"

// Holds one camera's calibration state and ties it to a layout record. A lookup runs the model
// name against the table's patterns, compares the version pair, and copies the matching record
// either into the converter's own description or into a record the calling method supplies, so the
// model name and versions must be set first. Formatted errors pass through the per-thread text
// below and are thrown as a pointer into it, while precondition texts are thrown directly and
// leave it alone. The description, the image cache and the pages are owned through unique
// pointers, which is why copying and moving are written out by hand.
thread_local std::string CalibErrorText;

std::string CalibFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, taken before the
  // first vsnprintf call.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  // A negative length is a formatting failure; like a zero length it gives an empty string.
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    // The length leaves out the terminating zero, hence the extra byte. "%02d.%02d" with 3 and 9
    // measures 5, and this call may write 6 bytes: "03.09" and the zero that the string already
    // keeps at its end.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

bool CalibRecordMatchesModel(uint32_t record, const char* model_name) {
  // The table is constant: every pattern is compiled once, on first use.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> compiled;
    compiled.reserve(CalibStructureDefinitionCount);
    for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
      // Patterns are added in table order, so a record's index in the table is also its index
      // here.
      compiled.emplace_back(CalibStructureDefinitionTable[i].model_pattern,
                            std::regex::ECMAScript);
    }
    return compiled;
  }();
  // The null test must come first because regex_search would read through the pointer. An index
  // past the table matches nothing.
  return model_name != nullptr && record < patterns.size() &&
         std::regex_search(model_name, patterns[record]);
}

CalibDataStructureConverter::CalibDataStructureConverter() {
  std::memset(model_name, 0, sizeof(model_name));
  std::memset(current_fw_version, 0, sizeof(current_fw_version));
  std::memset(prepared_fw_version, 0, sizeof(prepared_fw_version));
}

CalibDataStructureConverter::CalibDataStructureConverter(const CalibDataStructureConverter& other)
    : raw_data_cache_size(other.raw_data_cache_size),
      eeprom_version(other.eeprom_version),
      mode_defaults_version(other.mode_defaults_version),
      selected_page(other.selected_page),
      selected_field(other.selected_field),
      selected_field_bit(other.selected_field_bit),
      selected_enum_index(other.selected_enum_index),
      selected_field_name(other.selected_field_name),
      selected_field_type(other.selected_field_type),
      backup_folder(other.backup_folder) {
  // The owning pointers can't be copied, so each object behind them is cloned; a null description
  // or cache stays null in the copy.
  if (other.current_calib_data_desc) {
    current_calib_data_desc = std::make_unique<CalibStructureDefinition>(*other.current_calib_data_desc);
  }
  std::memcpy(model_name, other.model_name, sizeof(model_name));
  if (other.raw_data_cache) {
    raw_data_cache.reset(new uint8_t[other.raw_data_cache_size]);
    std::memcpy(raw_data_cache.get(), other.raw_data_cache.get(), other.raw_data_cache_size);
  }
  std::memcpy(current_fw_version, other.current_fw_version, sizeof(current_fw_version));
  std::memcpy(prepared_fw_version, other.prepared_fw_version, sizeof(prepared_fw_version));
  sensor_modes.reserve(other.sensor_modes.size());
  for (const std::unique_ptr<SensorModePage>& page : other.sensor_modes) {
    sensor_modes.push_back(std::make_unique<SensorModePage>(*page));
  }
}

CalibDataStructureConverter& CalibDataStructureConverter::operator=(
    const CalibDataStructureConverter& other) {
  if (this != &other) {
    // The copy is finished before this object changes, so a failed allocation while copying leaves
    // the target as it was.
    CalibDataStructureConverter copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Delegating to the empty constructor first gives the text arrays and numbers defined values
// before the assignment replaces them.
CalibDataStructureConverter::CalibDataStructureConverter(CalibDataStructureConverter&& other) noexcept
    : CalibDataStructureConverter() {
  *this = std::move(other);
}

CalibDataStructureConverter& CalibDataStructureConverter::operator=(
    CalibDataStructureConverter&& other) noexcept {
  if (this != &other) {
    current_calib_data_desc = std::move(other.current_calib_data_desc);
    std::memcpy(model_name, other.model_name, sizeof(model_name));
    raw_data_cache = std::move(other.raw_data_cache);
    // The source loses its buffer, so its size drops to 0 with it. Its model name and versions
    // stay, but it has no description, cache or pages.
    raw_data_cache_size = std::exchange(other.raw_data_cache_size, 0);
    std::memcpy(current_fw_version, other.current_fw_version, sizeof(current_fw_version));
    std::memcpy(prepared_fw_version, other.prepared_fw_version, sizeof(prepared_fw_version));
    eeprom_version = other.eeprom_version;
    mode_defaults_version = other.mode_defaults_version;
    sensor_modes = std::move(other.sensor_modes);
    other.sensor_modes.clear();
    selected_page = other.selected_page;
    selected_field = other.selected_field;
    selected_field_bit = other.selected_field_bit;
    selected_enum_index = other.selected_enum_index;
    selected_field_name = std::move(other.selected_field_name);
    selected_field_type = other.selected_field_type;
    backup_folder = other.backup_folder;
  }
  return *this;
}

CalibDataStructureConverter::~CalibDataStructureConverter() {
  FreeCurrentCalibDataDesc();
  raw_data_cache.reset();
  raw_data_cache_size = 0;
  FreeSensorModes();
}

std::string CalibDataStructureConverter::FormatError(const std::string& method,
                                                     const std::string& message,
                                                     const std::string& detail) {
  // The arguments are references and the old text is erased before they are read, so none of them
  // may refer to CalibErrorText itself.
  CalibErrorText.clear();
  CalibErrorText = method + " - " + message;
  if (!detail.empty()) CalibErrorText += " (" + detail + ")";
  return CalibErrorText;
}

void CalibDataStructureConverter::ThrowCDSError(std::string method, std::string message,
                                                std::string detail) {
  // The arguments are copies: one of them may be the text being replaced.
  FormatError(method, message, detail);
  // Handlers must catch const char*; a handler for std::exception does not see this.
  throw static_cast<const char*>(CalibErrorText.c_str());
}

bool CalibDataStructureConverter::GetCurrentCalibInfo(CalibStructureDefinition* info,
                                                      const char* model,
                                                      uint8_t structure_version,
                                                      uint8_t defaults_version) {
  if (info == nullptr || model == nullptr) {
    ThrowCDSError("GetCurrentCalibInfo", "Invalid input parameters", "");
  }
  if (model[0] == '\0') ThrowCDSError("GetCurrentCalibInfo", "Model name is not defined", "");

  bool found = false;
  // With two matching records at indexes 2 and 5, the one at 5 is returned, so the order of the
  // table decides between overlapping patterns.
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    const CalibStructureDefinition& record = CalibStructureDefinitionTable[i];
    if (CalibRecordMatchesModel(i, model) && record.structure_version == structure_version &&
        record.mode_defaults_version == defaults_version) {
      // The scan goes on: the last match is the one kept.
      *info = record;
      found = true;
    }
  }
  if (!found) {
    // For a model "ABC" with versions 3 and 9 the detail reads "ABC 03.09".
    FormatError("GetCurrentCalibInfo", "CDS definition not available",
                CalibFormat("%s %02d.%02d", model, structure_version, defaults_version));
  }
  return found;
}

bool CalibDataStructureConverter::UpdateCurrentCalibDataDesc() {
  // A description already held is not compared with the present model and versions; it has to be
  // freed before another one can be looked up.
  if (current_calib_data_desc) return true;
  // The nothrow form returns null on failure, which lets it be reported as a converter error
  // instead of std::bad_alloc.
  current_calib_data_desc.reset(new (std::nothrow) CalibStructureDefinition);
  if (!current_calib_data_desc) {
    ThrowCDSError("UpdateCurrentCalibDataDesc",
                  "Failed to allocate local calibration data description instance", "");
  }
  // This byte fill is only valid while the definition has no owning members such as std::string.
  std::memset(static_cast<void*>(current_calib_data_desc.get()), 0, sizeof(CalibStructureDefinition));
  return GetCurrentCalibInfo(current_calib_data_desc.get(), model_name, eeprom_version,
                             mode_defaults_version);
}

void CalibDataStructureConverter::FreeCurrentCalibDataDesc() { current_calib_data_desc.reset(); }

void CalibDataStructureConverter::AllocateCacheIfNeeded() {
  // An existing cache keeps its contents, so edits made in it survive repeated calls.
  if (raw_data_cache) return;
  CalibPartitionInfo whole{};
  GetWholeEepromDataInfo(&whole);
  raw_data_cache.reset(new (std::nothrow) uint8_t[whole.size]);
  if (!raw_data_cache) {
    ThrowCDSError("AllocateCacheIfNeeded", "Failed to allocate raw data cache", "");
  }
  // The erased state of the EEPROM.
  std::memset(raw_data_cache.get(), 0xFF, whole.size);
  // The size is set only once the buffer exists, so a failed allocation never leaves a size
  // without a cache.
  raw_data_cache_size = whole.size;
}

void CalibDataStructureConverter::CheckPreconditions(const PreconditionTexts& texts,
                                                     CacheTest cache, bool pages) const {
  // The order decides which text is reported when several conditions fail. These throws bypass
  // CalibErrorText, so a handler must read the caught pointer, not that variable.
  if (model_name[0] == '\0') throw texts.model_not_defined;
  if (eeprom_version == 0) throw texts.structure_not_defined;
  if (current_fw_version[0] == '\0') throw texts.current_fw_not_defined;
  if (prepared_fw_version[0] == '\0') throw texts.prepared_fw_not_defined;
  if (cache != CacheTest::kNone && !raw_data_cache) {
    // The caller picks the form: the fixed text leaves CalibErrorText unchanged, the formatted one
    // replaces it.
    if (cache == CacheTest::kFixed) throw texts.partition_not_allocated;
    ThrowCDSError(texts.operation, "Partition was not allocated", "");
  }
  if (pages && sensor_modes.empty()) throw texts.mode_data_not_loaded;
}

void CalibDataStructureConverter::LookUpDefinition(const char* method,
                                                   CalibStructureDefinition& definition) const {
  std::memset(static_cast<void*>(&definition), 0, sizeof(definition));
  // The lookup's own error text, with model and versions, is replaced here by one that names the
  // calling method and has no detail.
  if (!GetCurrentCalibInfo(&definition, model_name, eeprom_version, mode_defaults_version)) {
    ThrowCDSError(method, "CDS definition not available", "");
  }
}
