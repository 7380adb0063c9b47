// The calibration data converter: holds the calibration data of one camera
// (a cache of its 64 KB EEPROM image and the pages of its camera modes
// table) while it is read, checked, edited and written back, following the
// layout that the camera model and the version pair select.
//
// Every failure is thrown as a C string (const char*). Two forms occur:
// - a formatted error (ThrowCDSError): "<method> - <message>", followed by
//   " (<detail>)" when there is a detail; it points at CalibErrorText, which
//   the next formatted error of the same thread overwrites;
// - a fixed text of a precondition chain, "<operation> - <condition>", a
//   string constant thrown as it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/SensorModePage.h"

struct CalibUpdateContext;

// The text of the last formatted converter error, one per thread, so that
// an error of another thread never overwrites a text still being read.
extern thread_local std::string CalibErrorText;

// Bytes of the converter's model name and version texts (at most 4095
// characters and the terminating zero).
inline constexpr uint32_t kCalibTextSize = 4096;

// Data types: the regions through which data moves in and out of the cache.
inline constexpr uint32_t kCalibDataWholeEeprom = 1;
inline constexpr uint32_t kCalibDataModesAndPartition = 2;
inline constexpr uint32_t kCalibDataPartitionTable = 3;
inline constexpr uint32_t kCalibDataModesTable = 4;

// The EEPROM image and its regions.
inline constexpr uint32_t kCalibEepromSize = 0x10000;
inline constexpr uint32_t kCalibModesAndPartitionSize = 0xFF00;
inline constexpr uint32_t kCalibPartitionRegionBase = 0xFE00;
inline constexpr uint32_t kCalibPartitionRegionSize = 0x100;
inline constexpr uint32_t kCalibModesTableSize = 0x4000;
inline constexpr uint32_t kCalibLastRegionBase = 0xFF00;
inline constexpr uint32_t kCalibLastRegionSize = 0x100;

// The partition table at the start of its region and the bytes read here.
inline constexpr uint32_t kCalibPartitionTableSize = 180;
inline constexpr uint32_t kCalibPartitionUpdateFlagOffset = 42;
inline constexpr uint32_t kCalibPartitionStructureVersionOffset = 116;
inline constexpr uint32_t kCalibPartitionModeDefaultsVersionOffset = 117;
inline constexpr uint8_t kCalibPartitionMagic0 = 0xCA;
inline constexpr uint8_t kCalibPartitionMagic1 = 0x1B;

// Where a data type's region lies in the EEPROM image.
struct CalibPartitionInfo {
  uint32_t base;
  uint32_t size;
};

// A CPU firmware version: two numbers read from a text the way "%d.%d"
// reads them (what does not fit stays 0: "4" is 4.0, "03.09" is 3.9).
struct CalibVersion {
  int32_t major = 0;
  int32_t minor = 0;

  static CalibVersion FromString(const char* text);
};
// Majors first, minors only when the majors are equal.
bool operator<(const CalibVersion& a, const CalibVersion& b);
bool operator>(const CalibVersion& a, const CalibVersion& b);

class CalibDataStructureConverter {
 public:
  // Empty: no model, no versions, no cache, no pages; nothing allocated.
  CalibDataStructureConverter();
  // Copies take copies of the definition, the cache and the pages.
  CalibDataStructureConverter(const CalibDataStructureConverter& other);
  CalibDataStructureConverter& operator=(const CalibDataStructureConverter& other);
  CalibDataStructureConverter(CalibDataStructureConverter&& other) noexcept;
  CalibDataStructureConverter& operator=(CalibDataStructureConverter&& other) noexcept;
  ~CalibDataStructureConverter();

  // --- Errors --------------------------------------------------------------
  // Sets CalibErrorText to "<method> - <message>" and, with a detail,
  // " (<detail>)"; returns a copy.
  static std::string FormatError(const std::string& method, const std::string& message,
                                 const std::string& detail);
  // Formats into CalibErrorText and throws a pointer to its text.
  [[noreturn]] static void ThrowCDSError(std::string method, std::string message,
                                         std::string detail);

  // --- Layout selection ----------------------------------------------------
  // Copies the LAST record whose pattern is found in the model name and
  // whose version pair is the given one. A miss leaves the record as it was,
  // formats "CDS definition not available" into CalibErrorText without
  // throwing and answers false.
  [[nodiscard]] static bool GetCurrentCalibInfo(CalibStructureDefinition* info, const char* model_name,
                                  uint8_t structure_version, uint8_t mode_defaults_version);
  // Fills the converter's own definition copy for the present model and
  // versions unless it holds one; after a miss it keeps a zeroed copy and
  // answers false.
  [[nodiscard]] bool UpdateCurrentCalibDataDesc();
  void FreeCurrentCalibDataDesc();
  // A cache of the whole EEPROM, all 0xFF, unless one exists.
  void AllocateCacheIfNeeded();

  // --- Model and CPU firmware versions -------------------------------------
  void SetCameraModel(const char* model_name);
  // Stores the version, then selects the version pair the layouts give it.
  void SetCurrentFirmwareVersion(const char* version);
  void SetPreparedFirmwareVersion(const char* version);
  [[nodiscard]] uint8_t GetEepromDataStructVersionForCurrentCpu();
  [[nodiscard]] uint8_t GetCameraModeDefaultsVersionForCurrentCpu();
  [[nodiscard]] bool IsEEPROMStructModeDefaultsVersionSupported(uint8_t structure_version,
                                                  uint8_t mode_defaults_version);
  [[nodiscard]] bool IsCpuFirmwareVersionSupported(const char* version);
  // The pair of the LAST record of the model whose firmware range holds the
  // version; the outputs are written only when it answers true.
  [[nodiscard]] bool FindVersionsForCpu(const char* version, uint8_t& structure_version,
                          uint8_t& mode_defaults_version) const;
  [[nodiscard]] static bool FindDefinitionByModel(const char* model_name);
  [[nodiscard]] static bool IsCameraModelSupported(const char* model_name);
  // minimum <= version <= maximum.
  [[nodiscard]] static bool IsVersionInRange(const char* version, const char* minimum, const char* maximum);
  // "major.minor" into two bytes; exactly two non-empty pieces.
  static void SplitVersionString(const char* text, uint8_t* major, uint8_t* minor);

  // --- Raw EEPROM data and the partition table ----------------------------
  static void GetDataTypeDescription(uint32_t type, uint32_t* base, uint32_t* size);
  static void GetWholeEepromDataInfo(CalibPartitionInfo* info);
  static void GetCameraModesAndPartitionDataInfo(CalibPartitionInfo* info);
  static void GetPartitionTableDataInfo(CalibPartitionInfo* info);
  static void GetCameraModesTableDataInfo(CalibPartitionInfo* info);
  // A file of exactly the region's size into the region.
  void ReadRawData(const char* file_name, uint32_t type);
  // The whole region into a file.
  void WriteRawData(const char* file_name, uint32_t type);
  void SetRawData(const void* data, uint32_t size, uint32_t type);
  void GetRawData(void* buffer, uint32_t size, uint32_t type);
  [[nodiscard]] bool IsPartitionTableValid();
  void WriteDefaultPartitionTable();
  // The getters leave the out byte as it is when the table says "not set".
  void GetCalibrationDataStructureVersion(uint8_t& version);
  void SetCalibrationDataStructureVersion(uint8_t version);
  void GetCameraModeDefaultsVersion(uint8_t& version);
  void SetCameraModeDefaultsVersion(uint8_t version);
  [[nodiscard]] uint8_t GetUpdateInProgressFlag();
  void SetUpdateInProgressFlag(uint8_t flag);
  // "<structure>.<mode defaults>" into the partition table.
  void SetCameraCalibDataVersion(const char* version);

  // --- Sensor-mode pages ---------------------------------------------------
  [[nodiscard]] uint32_t GetPackedPagesCount();
  [[nodiscard]] uint32_t GetPackedPageSize();
  // Rebuilds the page list from the cache (pages packed).
  void LoadSensorModes();
  // Packs the unpacked pages and copies every page into the cache.
  void SaveSensorModes();
  // Unpacks every page. A page the layout refuses (a 512-byte page whose
  // check byte fails) stays packed, so that its bytes are saved unchanged;
  // after the other pages the first such page is thrown as a formatted
  // error naming its index.
  void UnpackSensorModesData();
  // Packs the unpacked pages (a page still packed keeps its bytes) and
  // zero-fills every field list; the cache is not touched.
  void PackSensorModesData();
  // Replaces the page list with the layout's mode defaults, unpacked.
  void UnpackSensorModesDefaultsData();
  void FreeSensorModes();
  // Appends one unpacked page per page of the record's mode defaults. A
  // record without defaults of its own takes those of the first record of
  // the model with the same version pair that has them.
  static void LoadAndUnpackDstModeDefaults(const char* model_name,
                                           CalibStructureDefinition& definition,
                                           SensorModePageList& pages);

  // --- Page mapping of the data upgrade ------------------------------------
  // Runs the context's page rules, else its field rules, else maps every
  // page to its own index; then every source page takes its target page's
  // field list and is marked for packing.
  static void RunCameraDataUpdate(CalibUpdateContext* context);
  // Target page `to` from source page `from`: a field the camera holds at
  // the source default takes the target default, a changed one the
  // camera's value (by name); fields the target CSV lists keep defaults.
  static void DoPageUpdate(CalibUpdateContext* context, uint8_t from, uint8_t to);
  // Target page `page` holds the target defaults and the named fields'
  // values of source page `page`.
  static void DoPageFieldUpdate(CalibUpdateContext* context, uint8_t page,
                                const std::vector<std::string>& field_names);
  // Whether the mode-defaults CSV lists the field for the page.
  [[nodiscard]] static bool IsFieldInModeDefaultsCsv(const char* csv, uint32_t page, const char* field_name);

  // --- Data upgrade ---------------------------------------------------------
  // Both print their reason to standard output and answer false when the
  // layouts do not allow it.
  [[nodiscard]] bool IsDataUpgradeNeeded();
  [[nodiscard]] bool IsDataUpgradePossible();
  // Walks the layouts of the model from the stored pair to the prepared
  // firmware's pair, one updater per step, with a backup before each step
  // and one after the walk.
  void UpgradeData();

  // --- Associated firmware items and backups --------------------------------
  // The first layout of the model decides; outputs are written only on
  // success.
  static void GetAssociatedFwType(const char* model_name, uint32_t* fw_type);
  static void GetAssocKvFwType(const char* model_name, uint32_t* kv_fw_type);
  static void GetAccocDevUnitSelector(const char* model_name, uint32_t* selector);
  static void GetAssocFfsFileName(const char* model_name, char* buffer, uint32_t size);
  // The model name as it appears in a backup file name: every character
  // but letters, digits, '-', '_' and '.' becomes '_'.
  static std::string BackupModelName(const char* model_name);
  // Writes the whole EEPROM image to
  // "<backup folder>/EEPROM_Backup//<time>_<model>_V<ss>.<dd>.bin". The
  // EEPROM_Backup directory is made 0700 and never reached through a link;
  // the file is made 0600 under a temporary name that no existing entry
  // can redirect, synced and renamed into place (a link at its name is
  // replaced, not followed).
  void EEPROM_Backup(uint8_t structure_version, uint8_t mode_defaults_version);
  // The folder that holds the EEPROM_Backup directory ("." by default, the
  // working directory; the firmware library gives its backup folder).
  void SetBackupFolder(const std::string& folder) { backup_folder = folder; }
  const std::string& BackupFolder() const { return backup_folder; }

  // --- Field access: pages, fields and enumerations ------------------------
  // Work on the selected page (an index the page list does not hold throws
  // std::out_of_range) and its selected field; values pass through the
  // layout's family accessors. A selected name with a point names one bit
  // of an image-control word.
  [[nodiscard]] uint32_t GetPagesCount();
  void SelectFieldsPage(uint32_t page);
  [[nodiscard]] uint32_t GetFieldsCount();
  void SelectFieldByIndex(uint32_t index);
  void SelectFieldByName(const char* name);
  // The name or description with its terminating zero; it must fit in size
  // bytes.
  void GetFieldName(char* buffer, uint32_t size);
  void GetFieldDescription(char* buffer, uint32_t size);
  [[nodiscard]] uint32_t GetFieldType();
  void SetFieldType(uint32_t code);
  [[nodiscard]] int32_t GetFieldValueInt32();
  void SetFieldValueInt32(int32_t value);
  [[nodiscard]] uint32_t GetEnumValueCount();
  [[nodiscard]] uint32_t GetEnumValueIndex();
  void SetEnumValueIndex(uint32_t index);
  [[nodiscard]] uint32_t GetEnumValueItem();

  // --- Image-control words: bits by name -----------------------------------
  // "<word>.<bit name>", split at the first point ("IMG_CTR2.BIN.0").
  void SelectSpecificFieldByName(const char* full_name);
  // The selected bit: 0 or 1; setting stores the word's low 16 bits only.
  [[nodiscard]] int32_t GetSpecificFieldValueInt32();
  void SetSpecificFieldValueInt32(int32_t value);
  // Sets (value 1 or more) or clears one named bit in a page's field list;
  // silent for layouts without image-control words and unknown names.
  void UpdateUnpackedSpecificField(CalibFieldDefinition* values, const char* full_name, int32_t value);
  // One line per bit of every image-control word of the page, as CSV rows
  // ("0x5A<page>,<word>.<bit>,<0|1>,") or text lines ("<word>.<bit> : <0|1>").
  void WriteUnpackedSpecificFields(const SensorModePage& page, FILE* file, bool csv);
  // "<field name>::<bit>": sets or clears bit 0 to 31 of the field's value
  // as its family reads and writes it.
  void UpdateUnpackedFieldBit(uint32_t page, const char* text, int32_t value);

  // --- Page dumps, calibration sheets and CSV files ------------------------
  // The page's packed bytes, nothing before or after.
  void WritePackedPageData(const char* file_name, uint16_t page_index);
  // "Bit count\tData\tName\tComment" and one tab-separated line per entry
  // of the page's field list, terminators included.
  void WriteUnpackedPageData(const char* file_name, uint16_t page_index);
  // Every page's sheet as a text grid or as CSV rows that the import reads,
  // each followed by its image-control bit lines.
  void WriteUnpackedCalibData(const char* file_name, bool csv);
  // Every field with a type code as "<page>,<name>,<value>", the value in
  // the form its type gives.
  void WriteUnpackedCalibDataCsv(const char* file_name);
  // The import over every page.
  void UpdateAllPagesFromCsv(const char* file_name);
  // The rows whose page lies in <start, end>, in file order.
  void UpdatePagesFromCsv(const char* file_name, int32_t start, int32_t end);
  // For each listed page in turn, the rows of that page (one pass each).
  void UpdatePagesFromCsv(const char* file_name, const std::vector<int32_t>& pages);

  // --- State as it stands --------------------------------------------------
  const char* ModelName() const { return model_name; }
  const char* CurrentFirmwareVersion() const { return current_fw_version; }
  const char* PreparedFirmwareVersion() const { return prepared_fw_version; }
  const CalibStructureDefinition* CurrentCalibDataDesc() const {
    return current_calib_data_desc.get();
  }
  const uint8_t* RawDataCache() const { return raw_data_cache.get(); }
  [[nodiscard]] uint32_t RawDataCacheSize() const { return raw_data_cache_size; }
  const SensorModePageList& SensorModes() const { return sensor_modes; }
  // The field index the field access works on (SelectFieldByIndex or
  // SelectFieldByName set it).
  [[nodiscard]] uint32_t SelectedFieldIndex() const { return selected_field; }

 private:
  // The fixed texts of one operation's precondition chain.
  struct PreconditionTexts {
    const char* operation;
    const char* model_not_defined;
    const char* structure_not_defined;
    const char* current_fw_not_defined;
    const char* prepared_fw_not_defined;
    const char* partition_not_allocated;
    const char* mode_data_not_loaded;
  };
  enum class CacheTest : uint8_t {
    kNone,
    kFixed,      // the fixed text
    kFormatted,  // (operation, "Partition was not allocated", "")
  };
  // Model, structure version, current and prepared firmware, then the
  // cache and the page list where asked; the first failure throws.
  void CheckPreconditions(const PreconditionTexts& texts, CacheTest cache, bool pages) const;
  // The record of the present model and versions; a miss throws
  // (method, "CDS definition not available", "").
  void LookUpDefinition(const char* method, CalibStructureDefinition& definition) const;
  // Reads and stores the 180-byte partition table through the cache.
  void ReadPartitionTable(uint8_t* table);
  void StorePartitionTable(const uint8_t* table);
  void ReadVersionsFromPartitionTable();
  // Field access checks: the selected page (bounds-tested), the layout
  // copy, an unpacked selected page, the layout's field sizes.
  SensorModePage& SelectedPage();
  void CheckLayout(const char* method);
  void CheckUnpacked(const char* method, const SensorModePage& page) const;
  void CheckFieldSizes(const char* method) const;
  const CalibFieldDefinition* SelectedEntry();
  // Whether the value calls take the image-control bit path: the selected
  // name holds a point and is not the selected entry's own name.
  [[nodiscard]] bool SelectedNameIsBit();
  // The layout's table of bit names, or the "not supported" error.
  const CalibFieldDefinition* SpecificFieldNames(const char* method, const CalibStructureDefinition& layout) const;

  std::unique_ptr<CalibStructureDefinition> current_calib_data_desc;
  char model_name[kCalibTextSize];
  std::unique_ptr<uint8_t[]> raw_data_cache;
  uint32_t raw_data_cache_size = 0;
  char current_fw_version[kCalibTextSize];
  char prepared_fw_version[kCalibTextSize];

 public:
  // The version pair of the data held (0: structure not defined). Holders
  // set them through the operations above; the firmware library's
  // self-check sets them directly.
  uint8_t eeprom_version = 0;
  uint8_t mode_defaults_version = 0;

 private:
  SensorModePageList sensor_modes;
  // The field access selection.
  uint32_t selected_page = 0;
  uint32_t selected_field = 0;
  uint32_t selected_field_bit = 0;
  uint32_t selected_enum_index = 0;
  std::string selected_field_name;
  uint32_t selected_field_type = 0;
  // Where EEPROM_Backup writes (see SetBackupFolder).
  std::string backup_folder = ".";
};
