// The updater base: the base versions of the operations and their order,
// the settings, the progress report, the type and flash file tables and the
// exception that carries every failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"

namespace {

// An updater that overrides nothing, with the members in view.
class BareUpdater : public FW_Updater {
 public:
  using FW_Updater::access_key_;
  using FW_Updater::camera_index_;
  using FW_Updater::camera_type_;
  using FW_Updater::file_name_;
  using FW_Updater::firmware_type_;
  using FW_Updater::hex_file_;
  using FW_Updater::hex_text_;
  using FW_Updater::instance_path_;
  using FW_Updater::location_path_;
  using FW_Updater::output_file_name_;
  using FW_Updater::patch_file_name_;
  using FW_Updater::progress_callback_;
  using FW_Updater::progress_context_;
  using FW_Updater::scrambled_;
  using FW_Updater::serial_number_;
  using FW_Updater::serial_text_;
};

// Slot of a virtual member function in the class's table of operations. In
// the Itanium C++ ABI a pointer to a virtual member holds 1 + the byte offset
// of its slot.
template <typename MemberFunction>
size_t SlotOf(MemberFunction function) {
  // A pointer to member is two words under this ABI, the function part and an adjustment of the
  // object pointer. Another layout would make the decoding below meaningless, so it stops the
  // build.
  static_assert(sizeof(MemberFunction) == 2 * sizeof(uintptr_t));
  uintptr_t raw = 0;
  // Only the first word, the function part, is copied; the adjustment is not needed for the slot.
  std::memcpy(&raw, &function, sizeof(raw));
  EXPECT_EQ(raw % sizeof(void*), 1u) << "not a virtual member";
  // With 8-byte pointers the third virtual function holds 1 + 2 * 8 = 17, and (17 - 1) / 8 gives
  // slot 2. The check above is not fatal, so a number is returned even for a member that is not
  // virtual.
  return (raw - 1) / sizeof(void*);
}

// One operation: its name serves both as trace text and as part of the expected message, and the
// call goes through a base reference so that it is dispatched virtually.
struct SlotCase {
  const char* name;
  size_t slot;
  std::function<void(FW_Updater&)> call;
};

std::string NotImplementedText(const char* name) {
  return std::string("Function ") + name + " is not implemented for this camera.";
}

// The position in the list is the expected slot, so the list must keep the declaration order of
// the virtual functions. Adding, removing or moving one ahead of others shifts the slots after it
// and fails here, which matters to code that calls through the table by position.
TEST(UpdaterBase, EveryOperationSitsInItsSlotAndThrowsItsText) {
  // The lambdas capture this buffer by reference, so it has to live as long as the list of cases.
  char buffer[64] = {};
  const std::vector<SlotCase> cases = {
      {"SelectCameraOnBus", SlotOf(&FW_Updater::SelectCameraOnBus),
       [](FW_Updater& u) { u.SelectCameraOnBus(0); }},
      {"SelectCameraByPath", SlotOf(&FW_Updater::SelectCameraByPath),
       [](FW_Updater& u) { u.SelectCameraByPath("path"); }},
      {"SelectCameraBySN", SlotOf(&FW_Updater::SelectCameraBySN),
       [](FW_Updater& u) { u.SelectCameraBySN("HJKMP0731F2C"); }},
      {"SelectCameraByLocation", SlotOf(&FW_Updater::SelectCameraByLocation),
       [](FW_Updater& u) { u.SelectCameraByLocation("loc"); }},
      {"ListOfCamerasLocations", SlotOf(&FW_Updater::ListOfCamerasLocations),
       [](FW_Updater& u) { u.ListOfCamerasLocations(); }},
      {"DiffFirmwareContent", SlotOf(&FW_Updater::DiffFirmwareContent),
       [](FW_Updater& u) { u.DiffFirmwareContent(); }},
      {"GetU3VFlag", SlotOf(&FW_Updater::GetU3VFlag),
       [&](FW_Updater& u) { u.GetU3VFlag(buffer); }},
      {"GetCurrentFirmwareVersion", SlotOf(&FW_Updater::GetCurrentFirmwareVersion),
       [&](FW_Updater& u) { u.GetCurrentFirmwareVersion(buffer, sizeof(buffer)); }},
      {"UpdateFirmware", SlotOf(&FW_Updater::UpdateFirmware),
       [](FW_Updater& u) { u.UpdateFirmware(); }},
      {"VerifyFirmware", SlotOf(&FW_Updater::VerifyFirmware),
       [](FW_Updater& u) { u.VerifyFirmware(); }},
      {"EmergencyBoot", SlotOf(&FW_Updater::EmergencyBoot),
       [](FW_Updater& u) { u.EmergencyBoot(); }},
      {"ResetCamera", SlotOf(&FW_Updater::ResetCamera), [](FW_Updater& u) { u.ResetCamera(); }},
      {"DumpFlash", SlotOf(&FW_Updater::DumpFlash), [](FW_Updater& u) { u.DumpFlash(); }},
      {"ExtractData", SlotOf(&FW_Updater::ExtractData), [](FW_Updater& u) { u.ExtractData(); }},
      {"InsertData", SlotOf(&FW_Updater::InsertData), [](FW_Updater& u) { u.InsertData(); }},
      {"IsUpdatePossible", SlotOf(&FW_Updater::IsUpdatePossible),
       [](FW_Updater& u) { u.IsUpdatePossible(); }},
      {"IsDataUpgradeNeeded", SlotOf(&FW_Updater::IsDataUpgradeNeeded),
       [](FW_Updater& u) { u.IsDataUpgradeNeeded(); }},
      {"UpgradeFirmware", SlotOf(&FW_Updater::UpgradeFirmware),
       [](FW_Updater& u) { u.UpgradeFirmware(); }},
      {"SetNewFirmwareVersion", SlotOf(&FW_Updater::SetNewFirmwareVersion),
       [](FW_Updater& u) { u.SetNewFirmwareVersion("1.2.3"); }},
      {"GetCameraModel", SlotOf(&FW_Updater::GetCameraModel),
       [&](FW_Updater& u) { u.GetCameraModel(buffer, sizeof(buffer)); }},
      {"SetLedBlinkCumberAfterInfo", SlotOf(&FW_Updater::SetLedBlinkCumberAfterInfo),
       [](FW_Updater& u) { u.SetLedBlinkCumberAfterInfo(3); }},
      {"SetCameraHandle", SlotOf(&FW_Updater::SetCameraHandle),
       [](FW_Updater& u) { u.SetCameraHandle(nullptr); }},
      {"GetLatestAvailableEEPROMDataVersion",
       SlotOf(&FW_Updater::GetLatestAvailableEEPROMDataVersion),
       [&](FW_Updater& u) { u.GetLatestAvailableEEPROMDataVersion(buffer, sizeof(buffer)); }},
  };
  // Fatal on purpose, because the loop below uses fixed positions for the special texts. The slots
  // run from 0 to 22.
  ASSERT_EQ(cases.size(), 23u);
  BareUpdater updater;
  for (size_t i = 0; i < cases.size(); ++i) {
    const SlotCase& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slot, i);
    std::string expected = NotImplementedText(c.name);
    // Slots 4 and 5 do not use the common sentence; their texts point to an option instead.
    if (i == 4) expected = "Function ListOfCamerasLocations is not implemented. Try --kvapi";
    if (i == 5) expected = "Function DiffFirmwareContent is not implemented. Try --kvapi";
    try {
      c.call(updater);
      ADD_FAILURE() << "no exception";
    } catch (const FW_Exception& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(UpdaterBase, ASubclassOverrideReplacesOnlyItsSlot) {
  struct Partial : FW_Updater {
    bool VerifyFirmware() override { return true; }
  } updater;
  // Calling through the base type proves that the override is reached by dispatch, while the
  // operation left alone still throws from the base version.
  FW_Updater& base = updater;
  EXPECT_TRUE(base.VerifyFirmware());
  EXPECT_THROW(base.UpdateFirmware(), FW_Exception);
}

// The unset values differ in kind: file names are null, but the serial number and both paths are
// empty strings, so code testing for "not set" must treat them differently. Files count as
// scrambled until SetFileNotScrambled is called.
TEST(UpdaterBase, ConstructorSetsTheDefaults) {
  BareUpdater u;
  EXPECT_EQ(u.file_name_, nullptr);
  EXPECT_EQ(u.patch_file_name_, nullptr);
  EXPECT_EQ(u.output_file_name_, nullptr);
  EXPECT_EQ(u.firmware_type_, 0);
  EXPECT_TRUE(u.scrambled_);
  EXPECT_FALSE(u.hex_file_);
  EXPECT_FALSE(u.hex_text_);
  EXPECT_FALSE(u.serial_text_);
  EXPECT_EQ(u.camera_type_, 0);
  EXPECT_EQ(u.camera_index_, -1);
  EXPECT_STREQ(u.serial_number_, "");
  EXPECT_STREQ(u.instance_path_, "");
  EXPECT_STREQ(u.location_path_, "");
  EXPECT_EQ(u.progress_callback_, nullptr);
  EXPECT_EQ(u.progress_context_, nullptr);
  EXPECT_EQ(u.access_key_, 0u);
  EXPECT_EQ(u.GetFirmwareStart(), 0u);
  EXPECT_EQ(u.GetFirmwareEnd(), 0u);
}

TEST(UpdaterBase, SettersStoreTheirValues) {
  BareUpdater u;
  const char* name = "firmware.bin";
  // The updater keeps the caller's pointer, so the text must stay alive and unchanged for as long
  // as the updater may use the name.
  u.SetFileName(name);
  u.SetFileNotScrambled();
  u.SetFirmwareType(10);
  u.SetCameraType(3);
  u.SetFirmwareStart(0x100);
  u.SetFirmwareEnd(0x2000);
  // The top bit is set, so storing the key in a signed 32-bit field or a narrower one would show
  // up in the comparisons.
  u.SetAccessKey(0xFEDCBA98u);
  EXPECT_EQ(u.file_name_, name);  // the pointer, not a copy
  EXPECT_FALSE(u.scrambled_);
  EXPECT_EQ(u.firmware_type_, 10);
  EXPECT_EQ(u.camera_type_, 3);
  EXPECT_EQ(u.GetFirmwareStart(), 0x100u);
  EXPECT_EQ(u.GetFirmwareEnd(), 0x2000u);
  EXPECT_EQ(u.GetAccessKey(), 0xFEDCBA98u);
  EXPECT_EQ(u.access_key_, 0xFEDCBA98u);
}

// The two lists grow together, one entry per call, so equal positions belong to the same report.
struct ProgressLog {
  std::vector<unsigned> percents;
  std::vector<void*> contexts;
};

// The context is cast back without a check, so this callback must be registered with a ProgressLog
// that outlives its registration.
int RecordProgress(unsigned percent, void* context) {
  auto* log = static_cast<ProgressLog*>(context);
  log->percents.push_back(percent);
  log->contexts.push_back(context);
  return 0;
}

TEST(UpdaterBase, ReportProgressCallsTheCallbackWithItsContextOnlyWhenSet) {
  BareUpdater u;
  u.ReportProgress(10);  // no callback: nothing happens

  ProgressLog log;
  u.SetProgressCallback(&RecordProgress, &log);
  u.ReportProgress(0);
  u.ReportProgress(55);
  u.ReportProgress(100);
  EXPECT_EQ(log.percents, (std::vector<unsigned>{0, 55, 100}));
  EXPECT_EQ(log.contexts, (std::vector<void*>{&log, &log, &log}));

  // Passing null removes the callback, after which a report is dropped again; the log staying at
  // three entries shows it.
  u.SetProgressCallback(nullptr, nullptr);
  u.ReportProgress(70);
  EXPECT_EQ(log.percents.size(), 3u);
}

TEST(FirmwareTypes, LookupsByNameAndId) {
  struct Case {
    const char* name;
    int32_t id;
    uint8_t flag;
    uint8_t log_flag;
  };
  // Rows as the lookups hand them out, and one per kind of miss.
  const Case found[] = {{"CPU1", 1, 1, 1},    {"MCU1", 6, 1, 1},      {"EEPROM1_VER", 16, 0, 0},
                        {"XMLMAN", 20, 1, 1}, {"FLAG_U3V", 50, 0, 0}, {"FACTORYSETS", 200, 1, 1},
                        {"USETS", 205, 1, 1}, {"DEVVER", 302, 0, 1},  {"FFC", 1002, 0, 1}};
  // Each row is looked up by name and by id, and both ways must agree on the name and the two
  // flags. The flags are independent of each other: DEVVER has 0 and 1, EEPROM1_VER has 0 and 0.
  for (const Case& c : found) {
    SCOPED_TRACE(c.name);
    const FirmwareTypeInfo by_name = FW_Updater::GetFirmwareTypeId(c.name);
    EXPECT_STREQ(by_name.name, c.name);
    EXPECT_EQ(by_name.id, c.id);
    EXPECT_EQ(by_name.flag, c.flag);
    EXPECT_EQ(by_name.log_flag, c.log_flag);
    const FirmwareTypeInfo by_id = FW_Updater::GetFirmwareTypeInfo(c.id);
    EXPECT_STREQ(by_id.name, c.name);
    EXPECT_EQ(by_id.flag, c.flag);
    EXPECT_EQ(by_id.log_flag, c.log_flag);
    EXPECT_EQ(FW_Updater::GetFirmwareTypeName(c.id), c.name);
  }

  const FirmwareTypeInfo zero{};
  // The name must match in full and in case: a lower-case form, a prefix, a trailing space and the
  // empty string all miss.
  for (const char* missing : {"cpu1", "CPU", "CPU1 ", "", "U3VMAN"}) {
    SCOPED_TRACE(missing);
    const FirmwareTypeInfo row = FW_Updater::GetFirmwareTypeId(missing);
    // A miss is an all-zero row, not an exception, so callers have to test for it. Comparing the
    // raw bytes covers all the fields at once.
    EXPECT_EQ(std::memcmp(&row, &zero, sizeof(row)), 0);
  }
  const FirmwareTypeInfo by_null = FW_Updater::GetFirmwareTypeId(nullptr);
  EXPECT_EQ(std::memcmp(&by_null, &zero, sizeof(by_null)), 0);
  // 12 has a flash file in the table tested below but no row here, so the two tables do not cover
  // the same ids. 1003 is one past the FFC id.
  for (int32_t missing : {0, 12, 7, -1, 1003}) {
    SCOPED_TRACE(missing);
    const FirmwareTypeInfo row = FW_Updater::GetFirmwareTypeInfo(missing);
    EXPECT_EQ(std::memcmp(&row, &zero, sizeof(row)), 0);
    EXPECT_EQ(FW_Updater::GetFirmwareTypeName(missing), "");
  }
}

TEST(FirmwareTypes, EveryRowIsFoundByItsNameAndItsId) {
  // Names and ids are unique, so every row is the first match of both.
  for (const FirmwareTypeInfo& row : FirmwareTypeTable) {
    SCOPED_TRACE(row.name);
    // If two rows shared a name, the later one would get the id of the earlier and fail here; the
    // next check does the same for a shared id.
    EXPECT_EQ(FW_Updater::GetFirmwareTypeId(row.name).id, row.id);
    EXPECT_EQ(FW_Updater::GetFirmwareTypeName(row.id), row.name);
  }
}

TEST(FirmwareTypes, FlashFileOfATypeIsItsFirstRow) {
  struct Case {
    int32_t type;
    const char* flash_file;  // null: the type has no flash file
  };
  // Several types may share one file: 15 and 16 both give "File_EEPROM1", so a file name does not
  // identify its type.
  const Case cases[] = {
      {301, "FileSN"},          {16, "File_EEPROM1"},          {15, "File_EEPROM1"},
      {12, "File_FW_FPGA3"},    {201, "UserSetDefault"},       {200, "UserSetFactory"},
      {303, "Partition_Table"}, {302, "FileDeviceVersion"},    {304, "SensInfo"},
      {305, "FwRestorePoints.zip"}, {1001, "FFS_Partition"},   {1002, "FullFlashContent"},
      {1, "File_FW_CPU1"},      {5, "File_FW_CPU5"},           {11, "File_FW_FPGA2"},
      {6, nullptr},   {20, nullptr},  {30, nullptr},  {50, nullptr}, {51, nullptr},
      {53, nullptr},  {100, nullptr}, {101, nullptr}, {0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A null result means that the type has no flash file, or is unknown as with 0, so callers
    // must check before using the name.
    const char* found = FindFirmwareFlashFile(c.type);
    if (c.flash_file == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.flash_file);
    }
  }
  // The duplicate rows are kept, and the lookup answers with the first one.
  EXPECT_STREQ(FirmwareFlashFileTable[17].flash_file, "FileSN");
  // Pointers are compared here, since the lookup returns the table's own text and copies nothing.
  // Type 301 is answered from row 14, ahead of row 17.
  EXPECT_EQ(FindFirmwareFlashFile(301), FirmwareFlashFileTable[14].flash_file);
  EXPECT_EQ(FindFirmwareFlashFile(201), FirmwareFlashFileTable[0].flash_file);
}

TEST(FwException, OwnsComposedTextsAfterTheComposingBufferIsGone) {
  // The buffer is destroyed while the exception leaves the lambda, so the exception must have
  // copied the text when it was built.
  auto throw_composed = [](int step) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "step %d failed", step);
    throw FW_Exception(buffer);
  };
  try {
    throw_composed(3);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    // The thrower's frame is gone; a text left in it would be a
    // use-after-scope under AddressSanitizer.
    EXPECT_STREQ(e.what(), "step 3 failed");
  }

  try {
    std::string version = "1.2.3";
    // The version string is gone by the time the handler runs, so the arguments have to be
    // expanded into the exception's own text at the throw. Formatting is printf-style, hence
    // c_str() for %s.
    throw FW_Exception::Formatted("version %s of type %d", version.c_str(), 10);
  } catch (const FW_Exception& e) {
    EXPECT_STREQ(e.Text(), "version 1.2.3 of type 10");
  }
  // The handler names std::runtime_error, so this passes only while FW_Exception derives publicly
  // from it; generic handlers rely on that.
  try {
    throw FW_Exception("Invalid filename");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid filename");
  }
}

}  // namespace
