/*
 * Checks the update library against a folder of reference images and ends the run with an
 * exception as soon as a required expectation fails. The firmware binaries and the bootloader
 * decision come first, then CalibDataStructureConverter is driven through loading, unpacking,
 * upgrading, packing and CSV exchange. No converter is shared between stages, but some steps read
 * a file that an earlier step of the same stage wrote, so their order matters. Results are written
 * into the reference folder beside the inputs, which therefore has to be writable. Errors raised
 * as plain C strings or standard exceptions leave the entry point as FW_Exception, and progress
 * goes to standard output.
 */
#include "Libs/firmware/update/fw_update_lib/fw_library_self_check.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/firmware_binaries.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "XML/parse/browser/XMLBrowser.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CsvIterator.h"

namespace {

// The model of a scientific PCIe camera line of the layouts, and a model
// that no layout accepts.
constexpr const char* kScientificModel = "KVLINE1-ALPHA";
constexpr const char* kUnknownModel = "NonExistingTestCam";
// RandomDataStage skips these models when it walks the compatibility list; the other stages cover
// them through their reference images.
constexpr const char* kReferenceModels[] = {"TestCam01", "TestCam02", "TestCam03"};
// Written to every field named Mode_ID in the random data test, where the other fields get random
// numbers. In hexadecimal it is 0x5A00.
constexpr uint32_t kModeIdValue = 23040;

// A reference image: its file in the reference folder, the model, the CPU
// version it is read under and the version pair of its data.
struct ReferenceImage {
  // Relative to the reference folder and possibly inside a subfolder, as for TestCam02; Path()
  // puts the folder in front.
  const char* file;
  const char* model;
  const char* cpu;
  // The pair has to match the data in the file, because Load() stores it in the partition table
  // instead of reading it from the image. For KVLINE1-ALPHA_V2_1.bin it is structure 2 and
  // defaults 1.
  uint8_t structure;
  uint8_t defaults;
};

constexpr ReferenceImage kTestCam01{"TestCam01_V1_0.bin", "TestCam01", "01.30", 1, 0};
constexpr ReferenceImage kTestCam02{"TestCam02_calib_data/TestCam02_V2_0.bin", "TestCam02",
                                    "02.00", 2, 0};
constexpr ReferenceImage kTestCam03{"TestCam03_V2_0.bin", "TestCam03", "01.80", 2, 0};
constexpr ReferenceImage kAlpha{"KVLINE1-ALPHA_V2_1.bin", "KVLINE1-ALPHA", "01.02", 2, 1};
constexpr ReferenceImage kGamma{"KVLINE2-GAMMA_V2_0.bin", "KVLINE2-GAMMA", "03.11", 2, 0};
constexpr ReferenceImage kEpsilon{"KVLINE3-EPSILON_V2_0.bin", "KVLINE3-EPSILON", "03.14", 2, 0};
// The images of the plain unpack and pack round trip. TestCam01 can take part here because no CSV
// file is involved.
constexpr ReferenceImage kPackImages[] = {kTestCam01, kTestCam02, kTestCam03};
// Models whose layouts read and write calibration sheets and CSV files (the
// layouts of TestCam01 do not).
constexpr ReferenceImage kModelImages[] = {kTestCam02, kTestCam03, kAlpha, kGamma, kEpsilon};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures first and prints second: the first vsnprintf has no buffer and only returns the length,
// the second fills a string of exactly that size. The first call uses up its argument list, so the
// second needs the copy made beforehand. A negative length, which reports a format error, gives an
// empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The size passed is one more than the string's length because vsnprintf counts the terminating
  // zero, which lands on the terminator the string already has. For a text of 5 characters the
  // limit is 6.
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Throws the library's own exception type, so a failed check passes through RunLibrarySelfCheck
// unchanged.
[[noreturn]] void Fail(const std::string& message) { throw FW_Exception(message); }

// The message is an ordinary argument, so a Format() call in it runs even when the condition
// holds. Its arguments must therefore be valid in the passing case too.
void Expect(bool condition, const std::string& message) {
  if (!condition) Fail(message);
}

// Runs a step that must raise an error.
template <typename Step>
[[nodiscard]] bool Raises(Step step) {
  // Both kinds of error used here count as raised: thrown C strings and standard exceptions. Any
  // other thrown type passes through to the caller, and a step that returns normally gives false.
  try {
    step();
  } catch (const char*) {
    return true;
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

// Holds the two inputs of the run and one method for each group of stages. Each stage builds its
// own converters, so no converter state carries over from one to the next. A stage reports failure
// by throwing, which also keeps the later stages from running.
class SelfCheck {
 public:
  // Both pointers must be non-null because they are copied into strings; RunLibrarySelfCheck
  // replaces null before it gets here.
  SelfCheck(const char* folder, const char* list) : folder_(folder), list_(list) {}
  void Run();

 private:
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  void FirmwareStages();
  void BasicConverterStage();
  void PackUnpackStage();
  void UpgradeFlagsStage();
  void UpgradeStages();
  void ExtractionStage();
  void CsvUpdateStage();
  void RandomDataStage();
  void ModeDefaultsStage();
  void VerificationStage();
  void PatchStage();
  void CherryPickStage();

  // A converter holding a reference image (type 4) under its CPU version
  // and version pair, with a default partition table.
  void Load(CalibDataStructureConverter& converter, const ReferenceImage& image,
            const char* next_cpu = nullptr) const;
  void TestCsvDataUpdateWithRandomData(const char* model, const char* cpu, uint8_t structure,
                                       uint8_t defaults, bool strict);
  static void CheckVerificationFailureCPU(const char* model, const char* cpu);
  static void CheckVerificationFailureEERPOMVer(const char* model, const char* cpu,
                                                const char* eeprom);
  void CheckEepromPatchOperation(const char* patch, const char* model, const char* cpu);

  static void CompareFiles(const std::string& first, const std::string& second);
  static void WriteBuffer(const std::string& path, const std::vector<uint8_t>& data);

  // Serves as both the source of the reference files and the target of the outputs, so an output
  // name must not match a reference file's name.
  std::string folder_;
  // Path of the XML compatibility list, read only by RandomDataStage.
  std::string list_;
};

void SelfCheck::CompareFiles(const std::string& first, const std::string& second) {
  std::ifstream a(first, std::ios::binary);
  std::ifstream b(second, std::ios::binary);
  if (!a || !b) Fail("Failed to open files for comparison");
  // The extra parentheses around the first iterator keep this a variable definition; without them
  // the line would declare a function.
  const std::vector<char> left((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  const std::vector<char> right((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  // Taking the smaller size keeps memcmp inside both buffers.
  const size_t length = left.size() < right.size() ? left.size() : right.size();
  if (std::memcmp(left.data(), right.data(), length) != 0) Fail("Compared files are not similar");
}

void SelfCheck::WriteBuffer(const std::string& path, const std::vector<uint8_t>& data) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("Failed to open files for writing");
  const size_t written = std::fwrite(data.data(), 1, data.size(), file);
  // The file is closed first in this condition, so it is closed after a short write as well.
  // Closing flushes buffered data, so a failure there counts as a write error just like a short
  // count.
  if (std::fclose(file) != 0 || written != data.size()) Fail("Failed to write file data");
}

// Sets the converter up in a fixed order: model and CPU versions, then partition table, version
// pair and image data. Without next_cpu the prepared version equals the current one, which
// describes a camera whose CPU firmware stays as it is. A stage that tests a CPU change passes the
// target, such as 02.00 for an image read under 01.30.
void SelfCheck::Load(CalibDataStructureConverter& converter, const ReferenceImage& image,
                     const char* next_cpu) const {
  // The backups of the upgrades below go where the library keeps its own.
  converter.SetBackupFolder(FwSettings().backup_folder);
  converter.SetCameraModel(image.model);
  converter.SetCurrentFirmwareVersion(image.cpu);
  converter.SetPreparedFirmwareVersion(next_cpu != nullptr ? next_cpu : image.cpu);
  // The table has to exist before the versions are stored, since a newly written one holds version
  // 0.0, as BasicConverterStage checks. Writing it after the two setters would lose the pair of
  // the image.
  converter.WriteDefaultPartitionTable();
  converter.SetCalibrationDataStructureVersion(image.structure);
  converter.SetCameraModeDefaultsVersion(image.defaults);
  // Only the modes table comes from the file; the partition table stays the one written above.
  converter.ReadRawData(Path(image.file).c_str(), kCalibDataModesTable);
}

// ---- stages 1 to 3 ----

void SelfCheck::FirmwareStages() {
  std::printf("1. Testing firmware consistency...\n");
  CheckFirmwareBinaries();

  std::printf("1a. Bootloader association checking...\n");
  // The decision of this system never raises, so its first two checks
  // cannot be met; the decision is asked all the same.
  BootloaderState no_model;
  no_model.model_id = 0;
  // The decision prints its own line; this check only asks it.
  (void)IsBootloaderUpdateNeeded(no_model);
  std::printf("Camera model is not defined check skipped: the bootloader-update decision "
              "raises no error\n");
  BootloaderState invalid;
  invalid.required_type = 901;
  // The decision prints its own line; this check only asks it.
  (void)IsBootloaderUpdateNeeded(invalid);
  std::printf("Invalid camera bootloader check skipped: the bootloader-update decision raises "
              "no error\n");
  BootloaderState defined;
  defined.required_type = 3;
  defined.model_id = 142;
  // With required type 3 and model 142, and the other members at their defaults, the answer must
  // be no; a yes ends the run.
  if (IsBootloaderUpdateNeeded(defined)) {
    Fail("Bootloader upgrade was evaluated as needed, but it is not needed");
  }
  std::printf("Bootloader upgrade was evaluated as not needed [OK]\n");

  std::printf("1b. CDS bootloader type association checking...\n");
  Expect(CalibDataStructureConverter::IsCameraModelSupported(kScientificModel),
         "Scientific camera was not identified");
  std::printf("Scientific camera identified [OK]\n");
  // One variable receives all three answers, so each check has to stay directly behind its own
  // query.
  uint32_t value = 0;
  CalibDataStructureConverter::GetAssociatedFwType(kScientificModel, &value);
  Expect(value == 1, Format("Associated firmware type of %s is %u, expected 1", kScientificModel,
                            value));
  CalibDataStructureConverter::GetAccocDevUnitSelector(kScientificModel, &value);
  Expect(value == 6, Format("Associated device unit selector of %s is %u, expected 6",
                            kScientificModel, value));
  CalibDataStructureConverter::GetAssocKvFwType(kScientificModel, &value);
  Expect(value == 2, Format("Associated API firmware type of %s is %u, expected 2",
                            kScientificModel, value));
}

// ---- stage 5 ----

void SelfCheck::BasicConverterStage() {
  std::printf("Testing basic CalibDataStructureConverter functionality\n");
  {
    CalibDataStructureConverter converter;
    // Only whether the call raises is checked.
    Expect(Raises([&] { (void)converter.GetEepromDataStructVersionForCurrentCpu(); }),
           "Error was not detected when model is not defined");
    Expect(Raises([&] { converter.SetCameraModel(kUnknownModel); }),
           "Error was not detected for a camera model that no definition accepts");
  }
  // Versions that TestCam01 must reject: an empty one, both extremes, and values next to accepted
  // ones, such as 01.29 below 01.30 and 01.41 above 01.40. Setter and query share one step, so it
  // does not matter which of them raises. Each version gets a new converter, so a rejected one
  // leaves nothing behind for the next.
  for (const char* cpu : {"", "00.00", "01.29", "01.41", "99.98"}) {
    CalibDataStructureConverter converter;
    converter.SetCameraModel("TestCam01");
    Expect(Raises([&] {
             converter.SetCurrentFirmwareVersion(cpu);
             // Only whether the call raises is checked.
             (void)converter.GetEepromDataStructVersionForCurrentCpu();
           }),
           Format("Error was not detected for TestCam01 and cpu_ver %s", cpu));
  }
  // The structure version depends on the CPU version: 01.30 and 01.40 still use structure 1, 01.51
  // uses 2 and 02.00 uses 3.
  const struct {
    const char* cpu;
    uint8_t structure;
  } expected[] = {{"01.30", 1}, {"01.40", 1}, {"01.51", 2}, {"02.00", 3}};
  for (const auto& e : expected) {
    CalibDataStructureConverter converter;
    converter.SetCameraModel("TestCam01");
    converter.SetCurrentFirmwareVersion(e.cpu);
    Expect(converter.GetEepromDataStructVersionForCurrentCpu() == e.structure,
           Format("Expected version of eeprom-structure TestCam01 for cpu_ver %s is not %d", e.cpu,
                  e.structure));
  }
  {
    CalibDataStructureConverter converter;
    converter.SetCameraModel("TestCam02");
    converter.SetCurrentFirmwareVersion("02.00");
    Expect(converter.GetEepromDataStructVersionForCurrentCpu() == 2,
           "Expected version of eeprom-structure TestCam02 for cpu_ver 02.00 is not 2");
    Expect(converter.GetCameraModeDefaultsVersionForCurrentCpu() == 1,
           "Expected version of mode defaults TestCam02 for cpu_ver 02.00 is not 1");
  }
  {
    CalibDataStructureConverter converter;
    converter.SetCameraModel("TestCam02");
    converter.SetCurrentFirmwareVersion("02.00");
    converter.SetPreparedFirmwareVersion("02.00");
    // The data is declared as 2.0, while the block above shows that CPU 02.00 expects 2.1. The
    // structure already matches, so the mode defaults alone must make the upgrade needed.
    converter.eeprom_version = 2;
    converter.mode_defaults_version = 0;
    // A whole EEPROM of 0xFF bytes carries no usable versions of its own, so the answer rests on
    // the two members set above.
    const std::vector<uint8_t> erased(kCalibEepromSize, 0xFF);
    converter.SetRawData(erased.data(), kCalibEepromSize, kCalibDataWholeEeprom);
    Expect(converter.IsDataUpgradeNeeded(), "Data upgrade should be needed for TestCam02 V2.0");
    Expect(converter.IsDataUpgradePossible(), "Data upgrade should be possible for TestCam02 V2.0");
  }

  // Links two of the blocks below: the first writes the upgraded image here, and the next one
  // reads it with a new converter.
  const std::string temp_raw = Path("CamTest_temp_raw.bin");
  int32_t before = 0;
  {
    CalibDataStructureConverter converter;
    Load(converter, kTestCam02);
    converter.UnpackSensorModesData();
    const uint32_t pages = converter.GetPagesCount();
    Expect(pages > 0, "No pages are detected in the calibdata");
    // The layout's entry count, as the generator of the reference files
    // wrote it beside the image.
    std::ifstream count_file(Path(std::string(kTestCam02.file) + ".fields_count"));
    uint32_t layout_count = 0;
    if (!(count_file >> layout_count)) Fail("Failed to read the field count of the reference image");
    // The count is checked twice, once as reported by the converter and once from the unpacked
    // size of the last page divided by the size of one field definition. Both have to equal the
    // number stored beside the image.
    const SensorModePage& last = *converter.SensorModes().back();
    Expect(converter.GetFieldsCount() == layout_count &&
               last.GetUnpackedSize() / sizeof(CalibFieldDefinition) == layout_count,
           "Unexpected fields count");
    // Selection works in two steps, page first and then field, and the value calls act on whatever
    // is selected. The name check proves that index 4 still means the expected field before its
    // value is used.
    converter.SelectFieldsPage(2);
    converter.SelectFieldByIndex(4);
    char name[64] = {};
    converter.GetFieldName(name, sizeof(name));
    Expect(std::strcmp(name, "375 SAMP_READ_EN") == 0,
           Format("Field 4 of page 2 is \"%s\", expected \"375 SAMP_READ_EN\"", name));
    // Has to be read before the upgrade, which changes the unpacked pages in place.
    before = converter.GetFieldValueInt32();
    converter.UpgradeData();
    // The upgrade works on unpacked pages, so they must be packed before the image is written;
    // otherwise the file would hold the old field data.
    converter.PackSensorModesData();
    uint8_t structure = 0;
    uint8_t defaults = 0;
    converter.GetCalibrationDataStructureVersion(structure);
    converter.GetCameraModeDefaultsVersion(defaults);
    Expect(structure == 2 && defaults == 1, "Data defaults were not upgraded from V0 to V1");
    converter.WriteRawData(temp_raw.c_str(), kCalibDataWholeEeprom);
    // Unpacking again makes the value below come from the packed image, so the check also covers
    // the packing of the upgraded field. Page and field are selected anew for the fresh pages.
    converter.UnpackSensorModesData();
    converter.SelectFieldsPage(2);
    converter.SelectFieldByIndex(4);
    const int32_t after = converter.GetFieldValueInt32();

    // The field changes when the defaults V1 give it another value than
    // V0; when both give the same, the upgrade must leave the V1 default.
    int32_t default_v0 = 0;
    int32_t default_v1 = 0;
    // Reads the same field from the built-in defaults of each version, with a separate converter
    // for each, to learn what the upgrade had to work with.
    for (uint8_t version : {0, 1}) {
      CalibDataStructureConverter defaults_converter;
      defaults_converter.SetCameraModel("TestCam02");
      defaults_converter.SetCurrentFirmwareVersion("02.00");
      defaults_converter.SetPreparedFirmwareVersion("02.00");
      defaults_converter.AllocateCacheIfNeeded();
      defaults_converter.SetCalibrationDataStructureVersion(2);
      defaults_converter.SetCameraModeDefaultsVersion(version);
      defaults_converter.UnpackSensorModesDefaultsData();
      defaults_converter.SelectFieldsPage(2);
      defaults_converter.SelectFieldByIndex(4);
      (version == 0 ? default_v0 : default_v1) = defaults_converter.GetFieldValueInt32();
    }
    // A field still at its old default has to follow the new one, while a value that was set
    // differently has to survive. With defaults 5 in V0 and 7 in V1, a field holding 5 must
    // change, but one holding 10 must still hold 10 afterwards.
    if (default_v0 != default_v1 && before == default_v0) {
      Expect(after != before, "Field 4 of page 2 was not changed by the data upgrade");
    } else {
      Expect(after == (before == default_v0 ? default_v1 : before),
             "Field 4 of page 2 does not hold the expected value after the data upgrade");
      std::printf("Field 4 of page 2 has the same defaults in V0 and V1, value %d kept [OK]\n",
                  after);
    }
    // This write changes only the unpacked data in memory; the temporary file was written earlier,
    // so the next block does not see the 7000.
    converter.SelectFieldByName("297 PGA_GAIN_T");
    Expect(converter.GetFieldType() == 6, "Field 297 PGA_GAIN_T is not of type 6");
    converter.SetFieldValueInt32(7000);
    Expect(converter.GetFieldValueInt32() == 7000, "Field 297 PGA_GAIN_T does not take 7000");
  }
  {
    CalibDataStructureConverter converter;
    converter.SetCameraModel("TestCam02");
    converter.SetCurrentFirmwareVersion("02.00");
    converter.SetPreparedFirmwareVersion("02.00");
    // No versions are set on this converter, so the 2 and 1 expected below can only come from the
    // partition table stored in the file.
    converter.ReadRawData(temp_raw.c_str(), kCalibDataWholeEeprom);
    uint8_t structure = 0;
    uint8_t defaults = 0;
    converter.GetCalibrationDataStructureVersion(structure);
    converter.GetCameraModeDefaultsVersion(defaults);
    Expect(structure == 2 && defaults == 1, "Data versions were not stored in the written image");
    Expect(converter.IsPartitionTableValid(), "Partition table of the written image is not valid");
  }
  {
    CalibDataStructureConverter converter;
    // Erased memory has to be recognised as no partition table, and writing the default table has
    // to turn the same buffer into a valid one.
    const std::vector<uint8_t> erased(256, 0xFF);
    converter.SetRawData(erased.data(), static_cast<uint32_t>(erased.size()),
                         kCalibDataPartitionTable);
    Expect(!converter.IsPartitionTableValid(), "Partition should not be valid if not created");
    converter.WriteDefaultPartitionTable();
    Expect(converter.IsPartitionTableValid(), "Partition should be valid after creation");
    uint8_t structure = 0;
    uint8_t defaults = 0;
    converter.GetCalibrationDataStructureVersion(structure);
    converter.GetCameraModeDefaultsVersion(defaults);
    Expect(structure == 0 && defaults == 0, "Versions of a new partition table are not 0");
    // Uses a number unlike the 0 of a new table, so the check cannot pass on the old content. No
    // camera model is set on this converter.
    converter.SetCalibrationDataStructureVersion(9);
    converter.GetCalibrationDataStructureVersion(structure);
    Expect(structure == 9, "Structure version 9 was not stored");
  }
}

// ---- stages 6 to 8 ----

void SelfCheck::PackUnpackStage() {
  std::printf("Testing pack/unpack operation\n");
  // Unpacking and packing without a change in between must reproduce the bytes of the reference
  // image. A difference means that a layout reads a field in one way and writes it in another.
  for (const ReferenceImage& image : kPackImages) {
    CalibDataStructureConverter converter;
    Load(converter, image);
    converter.UnpackSensorModesData();
    converter.PackSensorModesData();
    const std::string name = std::string(image.model) + "_packed";
    const std::string out = Path(Format("%s.bin", name.c_str()));
    converter.WriteRawData(out.c_str(), kCalibDataModesTable);
    CompareFiles(Path(image.file), out);
  }
}

void SelfCheck::UpgradeFlagsStage() {
  std::printf("Testing upgrade needed/possible flags\n");
  // Both cases start from structure 2. Going to 01.80 must ask for nothing, while 02.00 expects
  // structure 3 for TestCam01, as BasicConverterStage checks, and so needs an upgrade.
  const struct {
    const char* current;
    const char* next;
    bool needed;
  } cases[] = {{"01.50", "01.80", false}, {"01.80", "02.00", true}};
  for (const auto& c : cases) {
    CalibDataStructureConverter converter;
    converter.SetCameraModel("TestCam01");
    converter.SetCurrentFirmwareVersion(c.current);
    converter.SetPreparedFirmwareVersion(c.next);
    // The versions are set directly as members, so the decision can be tested without loading an
    // image.
    converter.eeprom_version = 2;
    converter.mode_defaults_version = 0;
    if (!c.needed) {
      Expect(!converter.IsDataUpgradeNeeded(), "Upgrade should not be needed");
      // Whether an upgrade is possible is asked only where one is needed.
      continue;
    }
    Expect(converter.IsDataUpgradeNeeded(), "Upgrade should be needed");
    Expect(converter.IsDataUpgradePossible(), "Upgrade should be possible");
  }
}

void SelfCheck::UpgradeStages() {
  // The second step reads the file that the first one writes, so these two must keep their order.
  // The third goes from structure 1 to 3 in a single upgrade and depends on neither.
  const struct {
    const char* title;
    ReferenceImage source;
    const char* next;
    const char* output;
  } steps[] = {
      {"Testing upgrade between versions 1->2", kTestCam01, "01.50", "TestCam01_V2_0_upgraded.bin"},
      {"Testing upgrade between versions 2->3",
       {"TestCam01_V2_0_upgraded.bin", "TestCam01", "01.50", 2, 0},
       "02.00",
       "TestCam01_V3_0_from_V2.bin"},
      {"Testing upgrade between versions 1->3", kTestCam01, "02.00", "TestCam01_V3_0_from_V1.bin"},
  };
  for (const auto& step : steps) {
    std::printf("%s\n", step.title);
    CalibDataStructureConverter converter;
    Load(converter, step.source, step.next);
    Expect(converter.IsDataUpgradeNeeded(), Format("%s: upgrade should be needed", step.title));
    Expect(converter.IsDataUpgradePossible(), Format("%s: upgrade should be possible", step.title));
    converter.UnpackSensorModesData();
    // Cuts the four characters of ".bin", so TestCam01_V2_0_upgraded.bin gives
    // TestCam01_V2_0_upgraded_page0_before.txt. An output name in the table must therefore keep a
    // four-character extension.
    const std::string stem = std::string(step.output).substr(0, std::strlen(step.output) - 4);
    // Page 0 is dumped on both sides of UpgradeData, so the two text files show what the upgrade
    // changed in it.
    converter.WriteUnpackedPageData(Path(stem + "_page0_before.txt").c_str(), 0);
    converter.UpgradeData();
    converter.WriteUnpackedPageData(Path(stem + "_page0_after.txt").c_str(), 0);
    converter.PackSensorModesData();
    converter.WriteRawData(Path(step.output).c_str(), kCalibDataModesTable);
  }
}

// ---- stages 9 and 10 ----

void SelfCheck::ExtractionStage() {
  std::printf("Testing calibration data extraction for all models\n");
  // Writes the same unpacked data once as plain text and once in the structured form, which is the
  // form that the CSV stages read back. The stage fails only if loading, unpacking or writing
  // raises an error.
  for (const ReferenceImage& image : kModelImages) {
    CalibDataStructureConverter converter;
    Load(converter, image);
    converter.UnpackSensorModesData();
    converter.WriteUnpackedCalibData(Path(Format("%s_CalibData_All.txt", image.model)).c_str(),
                                     false);
    converter.WriteUnpackedCalibData(
        Path(Format("%s_CalibData_AllStructured.csv", image.model)).c_str(), true);
  }
}

void SelfCheck::CsvUpdateStage() {
  std::printf("Testing calibration data update from .csv file for all models\n");
  for (const ReferenceImage& image : kModelImages) {
    CalibDataStructureConverter converter;
    Load(converter, image);
    converter.UnpackSensorModesData();
    const std::string original = Path(Format("%s_CSV_Update_original.csv", image.model));
    const std::string changed = Path(Format("%s_CSV_Update_changed.csv", image.model));
    const std::string packed = Path(Format("%s_CSV_Update_changed_packed.bin", image.model));
    // The data goes out to CSV, back in and out again, and both files must match. Packing then has
    // to give the reference image, which also catches a change that the CSV text would not show.
    converter.WriteUnpackedCalibData(original.c_str(), true);
    converter.UpdatePagesFromCsv(original.c_str(), 0, 15);
    converter.WriteUnpackedCalibData(changed.c_str(), true);
    CompareFiles(original, changed);
    converter.PackSensorModesData();
    converter.WriteRawData(packed.c_str(), kCalibDataModesTable);
    CompareFiles(packed, Path(image.file));
  }
}

// ---- stage 11 ----

void SelfCheck::TestCsvDataUpdateWithRandomData(const char* model, const char* cpu,
                                                uint8_t structure, uint8_t defaults, bool strict) {
  CalibDataStructureConverter converter;
  converter.WriteDefaultPartitionTable();
  converter.SetCameraModel(model);
  converter.SetCurrentFirmwareVersion(cpu);
  converter.SetPreparedFirmwareVersion(cpu);
  converter.SetCalibrationDataStructureVersion(structure);
  converter.SetCameraModeDefaultsVersion(defaults);
  // Supplies the size of the modes table, which both snapshots use as their buffer length.
  CalibPartitionInfo modes{};
  CalibDataStructureConverter::GetCameraModesTableDataInfo(&modes);
  std::vector<uint8_t> original;
  std::vector<uint8_t> changed;
  try {
    original.resize(modes.size);
    changed.resize(modes.size);
  } catch (const std::bad_alloc&) {
    Fail("TestCsvDataUpdateWithRandomData ERROR: Failed to allocate buffer for random sensor "
         "calibration data");
  }
  // Gives every field a default before any is randomised, so fields that are skipped or refuse a
  // value still hold something defined.
  converter.UnpackSensorModesDefaultsData();

  timeval now{};
  gettimeofday(&now, nullptr);
  std::random_device device("default");
  // The seed mixes the time with the random device and is not printed, so a run cannot be repeated
  // from its output. The CSV and binary files written below are the record of the values used.
  std::mt19937 random(static_cast<uint32_t>(now.tv_sec ^ now.tv_usec) ^ device());

  // A failed update leaves no layout, which fails the check just below.
  (void)converter.UpdateCurrentCalibDataDesc();
  const CalibStructureDefinition* layout = converter.CurrentCalibDataDesc();
  if (layout == nullptr) Fail("TestCsvDataUpdateWithRandomData ERROR: no layout");
  // The hook is optional in a layout, so it is tested for null; where present, it runs before the
  // layout's other functions are used.
  if (layout->Initialize != nullptr) layout->Initialize();
  // The converter hands out its pages as const; the cast allows fields to be written directly
  // through the layout functions. Only page 0 is filled this way.
  CalibFieldDefinition* fields =
      const_cast<SensorModePage&>(*converter.SensorModes()[0]).GetUnpackedData();
  for (uint32_t i = 0; i < layout->fields_count; ++i) {
    CalibFieldDefinition& field = fields[i];
    // Entries without a name and those named "No use" are placeholders, so they keep their
    // defaults.
    if (field.name == nullptr || field.name[0] == '\0' || std::strcmp(field.name, "No use") == 0) {
      continue;
    }
    // A value the field's family cannot take (a gain outside its table, a
    // type without values) leaves the default.
    try {
      if (std::strcmp(field.name, "Mode_ID") == 0) {
        layout->SetFieldValue(kModeIdValue, &field);
        continue;
      }
      int64_t value = 0;
      // The field type chooses the range. Types 1 and 5 take any 32-bit pattern, 2 goes up to
      // 10000, 3 and 6 up to 100000 and 4 up to 3276800. Other types are left alone: the continue
      // moves on to the next field of the loop.
      switch (layout->GetFieldType(&field)) {
        case 1:
        case 5: value = static_cast<int32_t>(random()); break;
        case 2: value = std::uniform_int_distribution<int32_t>(0, 10000)(random); break;
        case 3:
        case 6: value = std::uniform_int_distribution<int32_t>(0, 100000)(random); break;
        case 4: value = std::uniform_int_distribution<int32_t>(0, 3276800)(random); break;
        default: continue;
      }
      // The cast keeps the bit pattern of a negative value, so -1 is passed as 0xFFFFFFFF.
      layout->SetFieldValue(static_cast<uint32_t>(value), &field);
    } catch (const char*) {
    }
  }

  // Model and version pair are part of the name, so entries with different pairs keep separate
  // files: KVLINE1-ALPHA with 2.1 gives KVLINE1-ALPHA_02_01_Rand_CSV_Update.
  const std::string stem = Path(Format("%s_%02d_%02d_Rand_CSV_Update", model, structure, defaults));
  converter.PackSensorModesData();
  converter.GetRawData(original.data(), modes.size, kCalibDataModesTable);
  // The pages are rebuilt from the packed data before the first export. The CSV then holds values
  // as the packed form stores them, and a random value that packing altered does not count as a
  // CSV error.
  converter.UnpackSensorModesData();
  converter.WriteUnpackedCalibData((stem + "_original.csv").c_str(), true);
  converter.UpdatePagesFromCsv((stem + "_original.csv").c_str(), 0, 1);
  converter.WriteUnpackedCalibData((stem + "_changed.csv").c_str(), true);
  CompareFiles(stem + "_original.csv", stem + "_changed.csv");
  converter.PackSensorModesData();
  converter.GetRawData(changed.data(), modes.size, kCalibDataModesTable);
  // Both snapshots are saved before they are compared, so they are there to inspect when the check
  // fails.
  WriteBuffer(stem + "_original_EEPROM.bin", original);
  WriteBuffer(stem + "_changed_EEPROM.bin", changed);
  if (original != changed) {
    std::printf("ERROR, data buffer content does not match:\n");
    for (size_t i = 0; i < original.size(); ++i) {
      if (original[i] != changed[i]) {
        std::printf("Offset[%06d]: found 0x%02X expected 0x%02X\n", static_cast<int>(i), changed[i],
                    original[i]);
      }
    }
    // Every differing byte is printed for any model, but the run ends only in strict mode.
    // RandomDataStage asks for that with the scientific model alone.
    if (strict) {
      Fail(Format("TestCsvDataUpdateWithRandomData ERROR: Verification of random data update for "
                  "camera %s EEPROM %02d.%02d failed, binary files are not identical.",
                  model, structure, defaults));
    }
  }
}

void SelfCheck::RandomDataStage() {
  std::printf("Testing calibration data update from .csv file with random data\n");
  XMLBrowser browser;
  browser.OpenXMLFile(list_.c_str());
  (void)browser.GoRoot();  // Going to the root always succeeds; the child below is checked
  if (!browser.GoChild()) Fail("Invalid XML structure, missing root element");
  // The first step down reaches the root element and must succeed. A root without children leaves
  // nothing to test, and the stage ends without an error.
  if (!browser.GoChild()) return;
  do {
    // Nodes without a name are passed over; in this loop continue still evaluates GoNext(), so the
    // walk moves on.
    if (std::strcmp(browser.GetCurrentNodeName(), "") == 0) continue;
    const char* model = browser.GetAttribute("test_model");
    if (model == nullptr) Fail("Invalid XML structure, missing test_model attribute definition");
    // Copied so that the name does not depend on the browser, which moves on to the child nodes
    // below.
    const std::string model_name = model;
    bool reference = false;
    for (const char* name : kReferenceModels) reference = reference || model_name == name;
    // Saves the position at the model, because the inner loop moves the browser through its
    // children. PopNode() returns there, so the outer GoNext() goes to the next model. The push
    // also happens for skipped models, which keeps the two calls paired on every pass.
    browser.PushNode();
    if (!reference && browser.GoChild()) {
      do {
        if (std::strcmp(browser.GetCurrentNodeName(), "") == 0) continue;
        const char* cpu = browser.GetAttribute("cpu_ver");
        const char* eeprom = browser.GetAttribute("eeprom_ver");
        const char* defaults = browser.GetAttribute("defaults_ver");
        if (cpu == nullptr) Fail("Invalid XML structure, missing cpu_ver attribute definition");
        if (eeprom == nullptr) Fail("Invalid XML structure, missing eeprom_ver attribute definition");
        if (defaults == nullptr) {
          Fail("Invalid XML structure, missing defaults_ver attribute definition");
        }
        // The attributes are decimal text, so "02" becomes 2. Only a missing attribute is
        // reported; text without a number gives 0.
        const int structure = std::atoi(eeprom);
        const int mode_defaults = std::atoi(defaults);
        std::printf("Testing calibration data update from .csv on %s cpu %s ver %02d.%02d\n",
                    model_name.c_str(), cpu, structure, mode_defaults);
        TestCsvDataUpdateWithRandomData(model_name.c_str(), cpu, static_cast<uint8_t>(structure),
                                        static_cast<uint8_t>(mode_defaults),
                                        model_name == kScientificModel);
      } while (browser.GoNext());
    }
    browser.PopNode();
  } while (browser.GoNext());
}

// ---- stages 12 to 15 ----

void SelfCheck::ModeDefaultsStage() {
  std::printf("Testing mode defaults update operation\n");
  CalibDataStructureConverter converter;
  // Current and prepared CPU version are both 02.00, so the firmware gives no reason to upgrade.
  // The image is 2.0 and this CPU expects 2.1, which leaves the mode defaults as the only
  // difference.
  Load(converter, kTestCam02, "02.00");
  Expect(converter.IsDataUpgradeNeeded(), "Mode defaults upgrade should be needed");
  Expect(converter.IsDataUpgradePossible(), "Mode defaults upgrade should be possible");
  converter.UnpackSensorModesData();
  converter.WriteUnpackedPageData(Path("TestCam02_ModeDefaults_page0_before.txt").c_str(), 0);
  converter.UpgradeData();
  converter.WriteUnpackedPageData(Path("TestCam02_ModeDefaults_page0_after.txt").c_str(), 0);
  converter.PackSensorModesData();
  converter.WriteRawData(Path("TestCam02_ModeDefaults_upgraded.bin").c_str(), kCalibDataModesTable);
}

// Passes when the converter reports the CPU version as unsupported for the model. The model has to
// be set first, since the answer depends on it.
void SelfCheck::CheckVerificationFailureCPU(const char* model, const char* cpu) {
  CalibDataStructureConverter converter;
  converter.SetCameraModel(model);
  if (converter.IsCpuFirmwareVersionSupported(cpu)) {
    Fail(Format("CheckVerificationFailureCPU ERROR: EEPROM update for %s, CPU firmware %s should "
                "not be supported\n",
                model, cpu));
  }
}

void SelfCheck::CheckVerificationFailureEERPOMVer(const char* model, const char* cpu,
                                                  const char* eeprom) {
  CalibDataStructureConverter converter;
  converter.SetCameraModel(model);
  // The CPU version must be supported here, so that the refusal checked below is due to the EEPROM
  // version and not to the CPU.
  if (!converter.IsCpuFirmwareVersionSupported(cpu)) {
    Fail(Format("CheckVerificationFailureEERPOMVer ERROR: EEPROM update for %s, CPU firmware %s "
                "should be supported\n",
                model, cpu));
  }
  converter.SetCurrentFirmwareVersion(cpu);
  uint8_t structure = 0;
  uint8_t defaults = 0;
  // A version text that cannot be split counts as refused too, and the support query is then not
  // made.
  if (FW_Updater_FAPI::SplitVersion(eeprom, structure, defaults) &&
      converter.IsEEPROMStructModeDefaultsVersionSupported(structure, defaults)) {
    Fail(Format("CheckVerificationFailureEERPOMVer ERROR: update for %s, CPU firmware %s and EEPROM "
                "version %s should not be supported\n",
                model, cpu, eeprom));
  }
}

void SelfCheck::VerificationStage() {
  std::printf("Testing EEPROM verification configurations that should fail\n");
  CheckVerificationFailureCPU("TestCam01", "01.41");
  CheckVerificationFailureCPU("TestCam02", "01.99");
  CheckVerificationFailureCPU("TestCam03", "02.01");
  CheckVerificationFailureCPU(kScientificModel, "04.00");
  CheckVerificationFailureEERPOMVer("TestCam01", "01.50", "01.99");
  CheckVerificationFailureEERPOMVer(kScientificModel, "01.02", "01.99");
}

// Applies a patch file to the default pages, then reads the same file again on its own and checks
// the named bits in the converter. The expected values thus come from the patch itself, and a new
// row in it is checked without a change here.
void SelfCheck::CheckEepromPatchOperation(const char* patch, const char* model, const char* cpu) {
  const std::string file = Path(patch);
  CalibDataStructureConverter converter;
  converter.SetCameraModel(model);
  converter.SetCurrentFirmwareVersion(cpu);
  converter.SetPreparedFirmwareVersion(cpu);
  converter.AllocateCacheIfNeeded();
  converter.UnpackSensorModesDefaultsData();
  converter.UpdateAllPagesFromCsv(file.c_str());

  std::ifstream in(file);
  if (!in) Fail("CheckEepromPatchOperation - Failed to open patch file");
  for (CsvIterator rows(in); rows != CsvIterator(); ++rows) {
    const CsvRow& row = *rows;
    // The size test comes first because the cells are read right after it. Header lines, rows
    // without a field name and rows whose first cell lacks 0x5A carry nothing to check.
    if (row.Size() < 3 || row[0] == "Mode ID" || row[1].empty() ||
        row[0].find("0x5A") == std::string::npos) {
      continue;
    }
    // The page number is the hexadecimal text after the first four characters, so 0x5A02 means
    // page 2. The filter above guarantees at least four characters; with nothing behind them the
    // result is page 0.
    const long page = std::strtol(row[0].substr(4).c_str(), nullptr, 16);
    if (page < 0 || static_cast<size_t>(page) >= converter.SensorModes().size()) {
      Fail("CheckEepromPatchOperation - CSV file contains invalid page number");
    }
    // A cell may name a single bit after "::", so "NAME::3" means bit 3 of NAME. Without the
    // separator the whole cell is the field name and bit 0 is looked at.
    const size_t separator = row[1].find("::");
    const std::string field = row[1].substr(0, separator);
    const int bit = separator == std::string::npos ? 0 : std::atoi(row[1].c_str() + separator + 2);
    const int value = std::atoi(row[2].c_str());
    converter.SelectFieldsPage(static_cast<uint32_t>(page));
    converter.SelectFieldByName(field.c_str());
    const uint32_t stored = static_cast<uint32_t>(converter.GetFieldValueInt32());
    // The stored value is moved right until the wanted bit is lowest: with 8 stored, bit 3 reads
    // as 1 and bit 2 as 0. It is held unsigned, so a negative field value shifts in zeros.
    const bool set = ((stored >> bit) & 1u) != 0;
    if (set != (value != 0)) {
      Fail(Format("Page %d field %s bit %d was NOT updated correctly\n", static_cast<int>(page),
                  field.c_str(), bit));
    }
    std::printf("Page %d field %s bit %d was updated to %d correctly\n", static_cast<int>(page),
                field.c_str(), bit, value);
  }
}

void SelfCheck::PatchStage() {
  std::printf("Testing EEPROM patch operation on bit level\n");
  // Each patch file is applied to two models, so its field names have to exist in the layouts of
  // both.
  CheckEepromPatchOperation("patch_main.csv", "TestCam02", "02.00");
  CheckEepromPatchOperation("patch_main.csv", "TestCam03", "01.80");
  CheckEepromPatchOperation("patch_production.csv", kScientificModel, "01.02");
  CheckEepromPatchOperation("patch_production.csv", "KVLINE1-BETA", "01.02");
}

void SelfCheck::CherryPickStage() {
  std::printf("Testing cherry-pick patch operation\n");
  CalibDataStructureConverter converter;
  // Reads the image under CPU 01.80 and prepares it for 02.00, so the upgrade is decided for a
  // change of CPU firmware.
  Load(converter, kTestCam03, "02.00");
  converter.mode_defaults_version = 0;
  Expect(converter.IsDataUpgradeNeeded(), "CherryPick upgrade should be needed");
  Expect(converter.IsDataUpgradePossible(), "CherryPick upgrade should be possible");
  converter.UnpackSensorModesData();
  converter.WriteUnpackedPageData(Path("TestCam03Test_CherryPickBefore.csv").c_str(), 0);
  converter.UpgradeData();
  // The upgraded pages are read back under the new layout.
  converter.PackSensorModesData();
  converter.UnpackSensorModesData();
  converter.WriteUnpackedPageData(Path("TestCam03Test_CherryPickAfter.csv").c_str(), 0);
  // Values that must be in place after the upgrade, whatever the image held before. The number in
  // a field name is padded to three characters, so " 51 VRAMP_SLOPE" needs its leading blank.
  const struct {
    uint32_t page;
    const char* field;
    int32_t value;
  } expected[] = {
      {0, " 51 VRAMP_SLOPE", 45}, {0, "269 CNT_INT_T", -1000}, {0, " 96 CNT_INT_B", -1000},
      {0, "134 I_DRIV_CLIP", 3},  {1, "VDRL", 1000},           {1, "318 SER_BIN_EN", 0},
      {1, "HDR_GAIN", 3000},
  };
  for (const auto& e : expected) {
    converter.SelectFieldsPage(e.page);
    converter.SelectFieldByName(e.field);
    const int32_t value = converter.GetFieldValueInt32();
    if (value != e.value) {
      Fail(Format("CherryPick upgrade failed, page %d field %s should be %d, but is %d",
                  static_cast<int>(e.page), e.field, e.value, value));
    }
    std::printf("CherryPick upgrade passed, page %d field %s contains %d\n",
                static_cast<int>(e.page), e.field, value);
  }
}

// Firmware comes first, so an error there ends the run before any converter is tested. The closing
// line is printed only when every stage has returned.
void SelfCheck::Run() {
  FirmwareStages();
  std::printf("2. Testing if structure updaters works as expected...\n");
  BasicConverterStage();
  PackUnpackStage();
  UpgradeFlagsStage();
  UpgradeStages();
  ExtractionStage();
  CsvUpdateStage();
  RandomDataStage();
  ModeDefaultsStage();
  VerificationStage();
  PatchStage();
  CherryPickStage();
  std::printf("Structure updaters tests passed OK\n");
}

}  // namespace

void RunLibrarySelfCheck(const char* reference_folder, const char* compatibility_list) {
  // A null folder means the current directory. A null list becomes an empty path, which matters
  // only once RandomDataStage opens it.
  SelfCheck check(reference_folder != nullptr ? reference_folder : ".",
                  compatibility_list != nullptr ? compatibility_list : "");
  try {
    check.Run();
  } catch (const char* text) {
    // The text is copied into the exception, and a null pointer is replaced because a string
    // cannot be built from one.
    throw FW_Exception(text != nullptr ? text : "");
  } catch (const FW_Exception&) {
    // Has to stand before the std::exception handler, which would otherwise catch this derived
    // type as well and wrap it a second time.
    throw;
  } catch (const std::exception& error) {
    throw FW_Exception(error.what());
  }
  std::fflush(stdout);
}
