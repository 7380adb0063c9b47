// The other calibration-data operations of the GenTL-style updater: the
// version queries and the upgrade questions on fake cameras, the version
// rewrite and check of type 16, the dump conversion, extraction, insertion
// and comparison with the defaults without a camera, the version text
// split, and the content version of the user-set files.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/Libs/firmware/update/fw_update_lib/eeprom_test_support.h"

namespace {

using eepromtest::Bytes;
using eepromtest::Capture;
using eepromtest::Contains;
using eepromtest::FieldChange;
using eepromtest::kDefaultsOffset;
using eepromtest::kStructureOffset;
using eepromtest::kTableOffset;
using eepromtest::Outcome;

// Adds nothing to the base fixture and only groups the tests. Each test adds its own camera,
// because the queries depend on the model name, the CPU version the camera reports and the EEPROM
// image, and the tests vary all three.
class EepromQueries : public eepromtest::EepromCameraTest {};

// The two answers have different sources. The stored version comes from the partition table of the
// image (2.0, so "02.00"), the latest one from the model and CPU version the camera reports
// (02.00, so "03.00"). The image is built for 01.50 while the camera reports 02.00, so mixing up
// the sources would show.
TEST_F(EepromQueries, VersionsInTheCameraAndForItsFirmware) {
  const Bytes image = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, {});
  fakehw::FakeFlashFileCamera& camera = AddCamera("TestCam01", "SN1", "02.00", image);
  auto updater = Updater(camera);
  char stored[16] = {};
  char latest[16] = {};
  const Outcome outcome = Capture([&] {
    updater->OpenCamera();
    updater->GetEEPROMDataVersion(stored, sizeof(stored));
    updater->GetLatestAvailableEEPROMDataVersion(latest, sizeof(latest));
  });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_STREQ("02.00", stored);
  EXPECT_STREQ("03.00", latest);
  // Through the version slot of type 15 as well.
  char slot[16] = {};
  // A second updater, used without an OpenCamera call: this query has to reach the camera by
  // itself.
  auto other = Updater(camera);
  ASSERT_TRUE(Capture([&] { other->GetCurrentFirmwareVersion(slot, sizeof(slot)); }).ok);
  EXPECT_STREQ("02.00", slot);
}

// Each row runs both queries with the same buffer, length and camera, and each failing row breaks
// one condition while the others hold. An empty expected error means that the query must succeed.
// In the last row the latest version is still available without a partition table, since it
// depends on the model and CPU version alone.
TEST_F(EepromQueries, VersionQueryFailures) {
  const Bytes image = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, {});
  const Bytes without_table = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, {}, false);
  struct Case {
    const char* label;
    std::string name;
    Bytes eeprom;
    bool null_buffer;
    size_t length;
    std::string stored_error;
    std::string latest_error;
  };
  // A version text such as "02.00" has five characters and needs six bytes with its terminator, so
  // a length of 5 is just one too short. The real buffer stays 16 bytes in that row; only the
  // length passed is smaller.
  const Case cases[] = {
      {"null buffer", "TestCam01", image, true, 16,
       "GetEEPROMDataVersion ERROR: Invalid buffer pointer",
       "GetLatestAvailableEEPROMDataVersion ERROR: Invalid buffer pointer"},
      {"zero length", "TestCam01", image, false, 0,
       "GetEEPROMDataVersion ERROR: Invalid buffer length",
       "GetLatestAvailableEEPROMDataVersion ERROR: Invalid buffer length"},
      {"unknown model", "KV-UNKNOWN", image, false, 16,
       "GetEEPROMDataVersion ERROR: Unknown camera model",
       "GetLatestAvailableEEPROMDataVersion ERROR: Unknown camera model"},
      {"no room for the terminator", "TestCam01", image, false, 5,
       "GetEEPROMDataVersion ERROR: Buffer too small",
       "GetLatestAvailableEEPROMDataVersion ERROR: Buffer too small"},
      {"no partition table", "TestCam01", without_table, false, 16,
       "GetEEPROMDataVersion ERROR: EEPROM partition data is not valid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label goes into the serial number because several rows use the same model name; the
    // cameras of the rows stay distinguishable within the one fixture.
    fakehw::FakeFlashFileCamera& camera = AddCamera(c.name, "SN-" + std::string(c.label), "01.50",
                                                    c.eeprom);
    char buffer[16] = {};
    char* target = c.null_buffer ? nullptr : buffer;
    auto stored = Updater(camera);
    EXPECT_EQ(c.stored_error, Capture([&] {
                                stored->OpenCamera();
                                stored->GetEEPROMDataVersion(target, c.length);
                              }).error);
    // A second updater, so that nothing the first query read or left behind can influence this
    // one.
    auto latest = Updater(camera);
    EXPECT_EQ(c.latest_error, Capture([&] {
                                latest->OpenCamera();
                                latest->GetLatestAvailableEEPROMDataVersion(target, c.length);
                              }).error);
  }
}

// An updater reads the calibration data once and answers later questions from that copy. The test
// changes the camera file between two rounds of questions to tell the copy from the camera. Code
// that needs the current state of a camera has to use a new updater.
TEST_F(EepromQueries, UpgradeQuestionsReadTheCameraOncePerUpdater) {
  // Data 2.0 under CPU 01.50; the new firmware 02.00 needs 3.0.
  const Bytes old_data = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, {});
  fakehw::FakeFlashFileCamera& camera = AddCamera("TestCam01", "SN1", "01.50", old_data);
  auto updater = Updater(camera);
  updater->SetNewFirmwareVersion("02.00");
  bool possible = false;
  bool needed = false;
  ASSERT_TRUE(Capture([&] {
                possible = updater->IsUpdatePossible();
                needed = updater->IsDataUpgradeNeeded();
              }).ok);
  EXPECT_TRUE(possible);
  EXPECT_TRUE(needed);

  // The camera's data change behind the updater's back: the same updater
  // answers from its copy, a new one from the camera.
  const Bytes new_data = eepromtest::MakeEepromImage("TestCam01", "02.00", 3, 0, {});
  camera.PutFile("File_EEPROM1", new_data, kEepromKey);
  char version[16] = {};
  ASSERT_TRUE(Capture([&] {
                // Both calls have to agree with the copy. The camera now holds 3.0, which would
                // give "no upgrade needed" and "03.00"; the old answers, true and "02.00", show
                // that neither call read the file again.
                needed = updater->IsDataUpgradeNeeded();
                updater->GetEEPROMDataVersion(version, sizeof(version));
              }).ok);
  EXPECT_TRUE(needed);
  EXPECT_STREQ("02.00", version);
  auto fresh = Updater(camera);
  fresh->SetNewFirmwareVersion("02.00");
  // The variable still holds true from the round before, so the false expected below can only come
  // from this updater's own reading of 3.0 data against firmware 02.00, which needs exactly 3.0.
  ASSERT_TRUE(Capture([&] { needed = fresh->IsDataUpgradeNeeded(); }).ok);
  EXPECT_FALSE(needed);
  // Data newer than the new firmware reads cannot be upgraded to it.
  auto older = Updater(camera);
  older->SetNewFirmwareVersion("01.50");
  // The data are 3.0 and firmware 01.50 uses 2.0. The answer is a plain false and not an error, so
  // callers have to look at the returned value as well as catch exceptions.
  ASSERT_TRUE(Capture([&] { possible = older->IsUpdatePossible(); }).ok);
  EXPECT_FALSE(possible);
}

// Guards the one-time reading against remembering a failure. If the updater marked its copy as
// present before the read had succeeded, the second question would be answered from empty data
// without asking the camera.
TEST_F(EepromQueries, ARefusedReadIsNoCopyAndTheNextQuestionReadsTheCameraAgain) {
  // Data 2.0 under CPU 01.50; the new firmware 02.00 needs 3.0.
  const Bytes old_data = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, {});
  fakehw::FakeFlashFileCamera& camera = AddCamera("TestCam01", "SN1", "01.50", old_data);
  auto updater = Updater(camera);
  updater->SetNewFirmwareVersion("02.00");
  camera.file_reads_refused = true;
  // The refused read has to surface as an error. A plain false would look like "no upgrade needed"
  // to the caller.
  EXPECT_FALSE(Capture([&] { (void)updater->IsDataUpgradeNeeded(); }).ok);

  camera.file_reads_refused = false;
  bool needed = false;
  // The same updater has to be used here; a new one would have no earlier failure to recover from,
  // and the test would prove nothing.
  ASSERT_TRUE(Capture([&] { needed = updater->IsDataUpgradeNeeded(); }).ok);
  EXPECT_TRUE(needed);
}

// The same camera of an unknown model is asked through two firmware types. For type 1 the model
// does not matter: an update is possible and no data upgrade is needed. For the EEPROM type the
// model decides which layouts apply, so both questions throw instead of guessing an answer.
TEST_F(EepromQueries, UpgradeQuestionsOfOtherTypesAndUnknownModels) {
  const Bytes image = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, {});
  fakehw::FakeFlashFileCamera& camera = AddCamera("KV-UNKNOWN", "SN1", "01.50", image);
  auto cpu = Updater(camera, 1);
  EXPECT_TRUE(cpu->IsUpdatePossible());
  EXPECT_FALSE(cpu->IsDataUpgradeNeeded());
  auto eeprom = Updater(camera);
  EXPECT_EQ("IsUpdatePossible ERROR: operation not supported for camera model",
            Capture([&] { eeprom->IsUpdatePossible(); }).error);
  EXPECT_EQ("IsDataUpgradeNeeded ERROR: operation not supported for camera model",
            Capture([&] { eeprom->IsDataUpgradeNeeded(); }).error);
}

// ---- type 16 ----

class EepromVersionWrite : public eepromtest::EepromCameraTest {
 protected:
  // TestCam02 under CPU 02.00 accepts the pairs 2.0 and 2.1.
  EepromVersionWrite()
      : camera_(AddCamera("TestCam02", "SN2", "02.00",
                          eepromtest::MakeEepromImage("TestCam02", "02.00", 2, 0, {}))) {}
  // Held by reference so that tests can change the camera's name and clear its recorded writes
  // between updaters.
  fakehw::FakeFlashFileCamera& camera_;
};

// The rows build on each other, since the camera is not reset between them: 2.0 becomes 2.1, goes
// back to 2.0 and becomes 2.1 again. Each row therefore really changes the defaults number, and a
// write without effect would be noticed. Reordering the rows can remove that property. The message
// repeats a given version as it was typed ("02.00"), while the looked-up latest version prints as
// "2.1".
TEST_F(EepromVersionWrite, TheGivenOrLatestVersionIsWrittenIntoThePartitionTable) {
  struct Case {
    const char* label;
    const char* eeprom_version;
    bool latest;
    int structure;
    int defaults;
    std::string message;
  };
  const Case cases[] = {
      {"given", "2.1", false, 2, 1,
       "TestCam02 (CPU 02.00) EEPROM version was successfully updated to 2.1\n"},
      {"given, back to 2.0", "02.00", false, 2, 0,
       "TestCam02 (CPU 02.00) EEPROM version was successfully updated to 02.00\n"},
      {"latest of the firmware", "", true, 2, 1,
       "TestCam02 (CPU 02.00) EEPROM version was successfully updated to 2.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera_.writes.clear();
    auto updater = Updater(camera_, 16);
    updater->SetEepromVersion(c.eeprom_version);
    updater->SetUseLatestEepromVersion(c.latest);
    // For type 16, operation 2 rewrites the version in the camera; operation 1, used further down,
    // only checks a combination and needs no camera.
    const Outcome outcome = Capture([&] { updater->RunFileOperation(2); });
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_TRUE(Contains(outcome.printed, c.message)) << outcome.printed;
    // A single write of 180 bytes at the table offset means that only the partition record is
    // replaced. The calibration pages are not rewritten, so this operation changes the version
    // numbers without converting any data.
    ASSERT_EQ(1u, camera_.writes.size());
    EXPECT_EQ(kTableOffset, camera_.writes[0].offset);
    EXPECT_EQ(180u, camera_.writes[0].size);
    const Bytes& now = camera_.FileBytes("File_EEPROM1");
    EXPECT_EQ(c.structure, now[kStructureOffset]);
    EXPECT_EQ(c.defaults, now[kDefaultsOffset]);
  }
}

TEST_F(EepromVersionWrite, AVersionTheCameraDoesNotSupportIsRefused) {
  struct Case {
    const char* eeprom_version;
    std::string error;
  };
  // Cut to a byte, 258 would become 2 (258 - 256) and 257 would become 1, so both oversized texts
  // would turn into the supported pair 2.1. A range check made after narrowing the numbers would
  // let them through.
  const Case cases[] = {
      {"", "OperationEEPROMVersionUpdate ERROR: New EEPROM version is not defined"},
      {"3.0",
       "OperationEEPROMVersionUpdate ERROR: Provided EEPROM structure version is not supported by "
       "camera"},
      // Numbers beyond a byte are refused, not cut to the supported 2.1.
      {"258.1",
       "OperationEEPROMVersionUpdate ERROR: Provided EEPROM structure version is not supported by "
       "camera"},
      {"2.257",
       "OperationEEPROMVersionUpdate ERROR: Provided EEPROM structure version is not supported by "
       "camera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eeprom_version);
    camera_.writes.clear();
    // The request for the latest version is not set here. That is why the empty version text is
    // refused, although the test above accepts it together with that request.
    auto updater = Updater(camera_, 16);
    updater->SetEepromVersion(c.eeprom_version);
    EXPECT_EQ(c.error, Capture([&] { updater->RunFileOperation(2); }).error);
    EXPECT_TRUE(camera_.writes.empty());
  }
  // Changed only after the loop, because an unknown model would replace the errors the rows
  // expect. Version 2.1 is valid for TestCam02, so the refusal below is due to the model name
  // alone.
  camera_.name = "KV-UNKNOWN";
  auto updater = Updater(camera_, 16);
  updater->SetEepromVersion("2.1");
  EXPECT_EQ("OperationEEPROMVersionUpdate ERROR: operation not supported",
            Capture([&] { updater->RunFileOperation(2); }).error);
}

// Uses a bare updater with no camera behind it, so CPU version, model and EEPROM version all come
// from the setters. The first three rows each leave out one input. The later rows give all three
// and test the combination: 258.00 cut to a byte would be 2.00, which is supported for this CPU
// version. The closing line break belongs to the expected error text of the unsupported
// combinations.
TEST(EepromVersionCheck, TheCheckWithoutACameraNamesWhatIsMissingOrUnsupported) {
  struct Case {
    const char* label;
    const char* cpu;
    const char* model;
    const char* eeprom;
    std::string error;
    std::string printed;
  };
  const Case cases[] = {
      {"no CPU version", "", "TestCam01", "2.0",
       "OperationVerifyEEPROMVersions ERROR: CPU firmware version was not provided, please use "
       "'--cur_fw_ver' parameter",
       ""},
      {"no model", "01.50", "", "2.0",
       "OperationVerifyEEPROMVersions ERROR: Camera model name was not provided, please use "
       "'--model' parameter",
       ""},
      {"no EEPROM version", "01.50", "TestCam01", "",
       "OperationVerifyEEPROMVersions ERROR: EEPROM version wasnot provided, please use "
       "'--eeprom_ver' parameter",
       ""},
      {"unsupported CPU", "01.41", "TestCam01", "2.0",
       "OperationVerifyEEPROMVersions ERROR: EEPROM update for TestCam01, CPU firmware 01.41 is "
       "not supported\n",
       ""},
      {"unsupported pair", "01.50", "TestCam01", "01.99",
       "OperationVerifyEEPROMVersions ERROR: EEPROM update for TestCam01, CPU firmware 01.50 and "
       "EEPROM version 01.99 is not supported\n",
       ""},
      {"structure beyond a byte", "01.50", "TestCam01", "258.00",
       "OperationVerifyEEPROMVersions ERROR: EEPROM update for TestCam01, CPU firmware 01.50 and "
       "EEPROM version 258.00 is not supported\n",
       ""},
      {"supported", "01.50", "TestCam01", "02.00", "",
       "EEPROM update for TestCam01, CPU firmware 01.50 and EEPROM version 02.00 is supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FW_Updater_FAPI updater;
    updater.SetFirmwareType(16);
    updater.SetCurrentFirmwareVersion(c.cpu);
    updater.SetModelName(c.model);
    updater.SetEepromVersion(c.eeprom);
    const Outcome outcome = Capture([&] { updater.RunFileOperation(1); });
    EXPECT_EQ(c.error, outcome.error);
    // Only the supported row expects printed text. The other rows are judged by their error alone,
    // so extra output there does not fail the test.
    if (!c.printed.empty()) {
      EXPECT_TRUE(Contains(outcome.printed, c.printed)) << outcome.printed;
    }
  }
}

// The outputs start at 99 and 98, so these numbers in a row mean "not touched". "7" has no point
// and sets nothing, yet counts as fitting; "4." sets only the major number. "2.256" leaves the
// major at 99 although 2 would fit, so both parts have to be checked before either is stored. The
// longest text exceeds even 64 bits and must be refused, not wrapped.
TEST(EepromVersionText, SplitTakesTheNumbersAroundThePoint) {
  struct Case {
    const char* text;
    bool fits;
    int major;
    int minor;
  };
  // A number that does not fit a byte refuses the whole text and leaves
  // both outputs as they were.
  const Case cases[] = {{"2.1", true, 2, 1},      {"02.03", true, 2, 3},   {"7", true, 99, 98},
                        {"4.", true, 4, 98},      {"", true, 99, 98},      {"255.255", true, 255, 255},
                        {"258.1", false, 99, 98}, {"2.256", false, 99, 98}, {"-1.0", false, 99, 98},
                        {"99999999999999999999.1", false, 99, 98}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t major = 99;
    uint8_t minor = 98;
    EXPECT_EQ(c.fits, FW_Updater_FAPI::SplitVersion(c.text, major, minor));
    EXPECT_EQ(c.major, major);
    EXPECT_EQ(c.minor, minor);
  }
}

// ---- files without a camera ----

class EepromFiles : public eepromtest::EepromCameraTest {
 protected:
  // An updater of type 15 with the inputs of the file operations.
  std::unique_ptr<FW_Updater_FAPI> FileUpdater(const std::string& file) {
    auto updater = std::make_unique<FW_Updater_FAPI>();
    updater->SetFirmwareType(15);
    // The name is copied first, because the updater gets a bare pointer and the argument may be a
    // temporary. Short strings keep their characters inside the string object, so a container that
    // moves its elements when it grows would leave earlier updaters with dangling pointers. The
    // updaters must not be used after the fixture is gone.
    names_.push_back(file);
    updater->SetFileName(names_.back().c_str());
    updater->SetModelName("TestCam03");
    return updater;
  }
  // The file names the updaters point to (a deque keeps them in place).
  std::deque<std::string> names_;
};

// A round trip through text: the CSV written by the extraction is the input of the insertion. The
// changed fields sit on pages 0, 3 and 7, so a mix-up of pages would show as well as a lost value.
TEST_F(EepromFiles, ExtractToCsvThenInsertGivesThePagesBack) {
  const std::vector<FieldChange> changes = {
      {0, " 51 VRAMP_SLOPE", 45}, {3, "HDR_GAIN", 3000}, {7, "134 I_DRIV_CLIP", 3}};
  const Bytes image = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0, changes);
  const std::string source = dir_.Path("camera.bin");
  eepromtest::WriteBytes(source, image);

  // Extraction takes the firmware version from the "new" setter, while the insertion below takes
  // it from the "current" one. Setting the wrong one makes the operation fail with a
  // missing-version error.
  auto extract = FileUpdater(source);
  extract->SetNewFirmwareVersion("01.80");
  extract->SetEepromVersion("2.0");
  const Outcome extracted = Capture([&] { extract->ExtractData(); });
  ASSERT_TRUE(extracted.ok) << extracted.error;
  // The output names are the full input name plus model and version, with the version spelled as
  // it was given: "2.0" here, not "02.00".
  const std::string csv = source + "_TestCam03_V2.0.csv";
  ASSERT_TRUE(std::filesystem::exists(csv));
  EXPECT_TRUE(std::filesystem::exists(source + "_TestCam03_V2.0.txt"));
  // The partition table was valid: no ".bin" of its own.
  EXPECT_FALSE(std::filesystem::exists(source + "_TestCam03_V2.0.bin"));

  auto insert = FileUpdater(csv);
  insert->SetCurrentFirmwareVersion("01.80");
  const std::string output = dir_.Path("inserted.bin");
  insert->SetOutputFileName(output.c_str());
  const Outcome inserted = Capture([&] { insert->InsertData(); });
  ASSERT_TRUE(inserted.ok) << inserted.error;
  EXPECT_TRUE(Contains(inserted.printed, "Packed EEPROM data file was created"));
  const Bytes back = eepromtest::ReadBytes(output);
  ASSERT_EQ(image.size(), back.size());
  // Only the pages are compared. The CSV carries field values, so bytes behind the pages are not
  // covered by this promise.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + eepromtest::kModesTableSize, back.begin()));
}

TEST_F(EepromFiles, ExtractionTakesTheDataTypeFromTheFileSize) {
  const Bytes image = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0, {}, false);
  struct Case {
    size_t size;
    std::string error;
    long written;  // size of the ".bin" written with a new partition table, -1 none
  };
  // The sizes are 0x10000, 0xFF00, 0x4000 and 0x1000. The first two reach past the partition
  // table, so a missing table can be added and a ".bin" of the same size is written. The third is
  // accepted without a ".bin", and the last is refused.
  const Case cases[] = {
      {65536, "", 65536},
      {65280, "", 65280},
      {16384, "", -1},
      {4096, "FW_Updater_FAPI:ExtractData: EEPROM file has unexpected size", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string file = dir_.Path("image_" + std::to_string(c.size) + ".bin");
    // Every file is a prefix of the same image built without a partition table, so the size is the
    // only thing that differs between the rows.
    eepromtest::WriteBytes(file, Bytes(image.begin(), image.begin() + static_cast<long>(c.size)));
    auto updater = FileUpdater(file);
    updater->SetNewFirmwareVersion("01.80");
    updater->SetEepromVersion("2.0");
    EXPECT_EQ(c.error, Capture([&] { updater->ExtractData(); }).error);
    const std::string bin = file + "_TestCam03_V2.0.bin";
    // Covers both the accepted size that gets no table and the refused one; a refused file must
    // not leave an output behind.
    if (c.written < 0) {
      EXPECT_FALSE(std::filesystem::exists(bin));
      continue;
    }
    const Bytes written = eepromtest::ReadBytes(bin);
    ASSERT_EQ(static_cast<size_t>(c.written), written.size());
    EXPECT_EQ(0xCA, written[kTableOffset]);
    EXPECT_EQ(2, written[kStructureOffset]);
    EXPECT_EQ(0, written[kDefaultsOffset]);
  }
}

// Each row leaves out one input or uses another firmware type, with the rest filled in, so that
// the message can be traced to a single cause.
TEST_F(EepromFiles, FileOperationsNameWhatIsMissing) {
  struct Case {
    const char* label;
    int32_t type;
    const char* new_version;
    const char* current;
    const char* model;
    const char* eeprom;
    bool insert;
    std::string error;
  };
  const Case cases[] = {
      {"extract of another type", 1, "01.50", "", "TestCam01", "2.0", false,
       "FW_Updater_FAPI:ExtractData: Unsupported firmware type"},
      {"extract without new version", 15, "", "", "TestCam01", "2.0", false,
       "FW_Updater_FAPI:ExtractData: New firmware version is not set, use '--new_fw_ver' "
       "parameter with value"},
      {"extract without model", 15, "01.50", "", "", "2.0", false,
       "FW_Updater_FAPI:ExtractData: Camera model name is not set, use '--model' parameter with "
       "value"},
      {"extract without EEPROM version", 15, "01.50", "", "TestCam01", "", false,
       "FW_Updater_FAPI:ExtractData: EEPROM data version is not set, use '--eeprom_ver' "
       "parameter with value"},
      {"insert of another type", 1, "", "01.50", "TestCam01", "", true,
       "FW_Updater_FAPI:InsertData: Unsupported firmware type"},
      {"insert without current version", 15, "", "", "TestCam01", "", true,
       "FW_Updater_FAPI:InsertData: New firmware version is not set, use '--cur_fw_ver' "
       "parameter with value"},
      {"insert without model", 15, "", "01.50", "", "", true,
       "FW_Updater_FAPI:InsertData: Camera model name is not set, use '--model' parameter with "
       "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FW_Updater_FAPI updater;
    updater.SetFirmwareType(c.type);
    // This file is never created. The expected errors therefore also show that the inputs are
    // checked before the file is opened.
    updater.SetFileName("unused.bin");
    updater.SetNewFirmwareVersion(c.new_version);
    updater.SetCurrentFirmwareVersion(c.current);
    updater.SetModelName(c.model);
    updater.SetEepromVersion(c.eeprom);
    EXPECT_EQ(c.error, Capture([&] {
                         if (c.insert) {
                           updater.InsertData();
                         } else {
                           updater.ExtractData();
                         }
                       }).error);
  }
}

// The patch addresses a page by its mode ID: 0x5A01 is page 1, as 0x5A00 is page 0. The space
// before "51" in the patch line is part of the field name. The input here is a binary image, where
// the round trip above passes a CSV to the same operation.
TEST_F(EepromFiles, APatchChangesOnlyTheFieldsItNames) {
  const Bytes image = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0, {});
  const std::string source = dir_.Path("camera.bin");
  eepromtest::WriteBytes(source, image);
  const std::string patch =
      dir_.File("patch.csv", "Mode ID,Name,Value,Unit\n0x5A01, 51 VRAMP_SLOPE,17,\n");
  auto insert = FileUpdater(source);
  insert->SetCurrentFirmwareVersion("01.80");
  insert->SetPatchFileName(patch.c_str());
  const std::string output = dir_.Path("patched.bin");
  insert->SetOutputFileName(output.c_str());
  const Outcome outcome = Capture([&] { insert->InsertData(); });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(Contains(outcome.printed, "Applying EEPROM data patch from " + patch));
  const Bytes patched = eepromtest::ReadBytes(output);
  EXPECT_EQ(17, eepromtest::FieldOf("TestCam03", "01.80", patched, 1, " 51 VRAMP_SLOPE"));
  const Bytes expected = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0,
                                                     {{1, " 51 VRAMP_SLOPE", 17}});
  // Compares the whole image, partition table included, with one built with the same single
  // change. This is what proves that no other byte moved.
  EXPECT_EQ(expected, patched);
}

// Checks the report text exactly. The changes are given with HDR_GAIN first but reported with
// LVDS_T_EN first, so the order of the report does not follow the order of the changes.
TEST_F(EepromFiles, TheDiffReportsExactlyTheChangedFields) {
  // A word shown in decimal and a bit field of hexadecimal type, on page 2.
  const Bytes image = eepromtest::MakeEepromImage(
      "TestCam03", "01.80", 2, 0, {{2, "HDR_GAIN", 4660}, {2, "340 LVDS_T_EN", 0xAB}});
  const std::string source = dir_.Path("camera.bin");
  eepromtest::WriteBytes(source, image);
  auto diff = FileUpdater(source);
  diff->SetCurrentFirmwareVersion("01.80");
  const Outcome outcome = Capture([&] { diff->DiffFirmwareContent(); });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(Contains(outcome.printed, "Found 2 changes on calibration page 2\n"));
  EXPECT_TRUE(Contains(outcome.printed, "Diff Found 2 changes\n"));
  const std::string file = (backups_ / "TestCam03_CPU_01.80_EEPROM_02_00_diff.txt").string();
  const Bytes plain_image = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0, {});
  // The default values are read from an unchanged image instead of being written into the test, so
  // the expected text follows the layout's defaults.
  const int32_t gain = eepromtest::FieldOf("TestCam03", "01.80", plain_image, 2, "HDR_GAIN");
  const int32_t lanes = eepromtest::FieldOf("TestCam03", "01.80", plain_image, 2, "340 LVDS_T_EN");
  char lines[256];
  // Every column is 20 characters wide. For the hexadecimal default, "0x" takes two of them and
  // the padded number the other 18. 0xAB prints in lower case as "0xab", and the word field prints
  // in decimal as 4660.
  std::snprintf(lines, sizeof(lines), "%-20s%-20s0x%-18x\n%-20s%-20s%-20d\n", "340 LVDS_T_EN",
                "0xab", static_cast<unsigned>(lanes), "HDR_GAIN", "4660", gain);
  const std::string expected = std::string("//-------------------------------------------\n") +
                               "Diff page 2\n" +
                               "Field name          Value               Defaults            \n" +
                               lines;
  EXPECT_EQ(expected, eepromtest::ReadText(file));

  // The defaults themselves differ in nothing.
  const std::string plain = dir_.Path("plain.bin");
  eepromtest::WriteBytes(plain, plain_image);
  auto none = FileUpdater(plain);
  none->SetCurrentFirmwareVersion("01.80");
  const Outcome clean = Capture([&] { none->DiffFirmwareContent(); });
  ASSERT_TRUE(clean.ok) << clean.error;
  EXPECT_TRUE(Contains(clean.printed, "No changes found"));
  // The report name depends on model, CPU version and data version, which are the same in both
  // runs. The second run therefore must not leave the two differences of the first one in the
  // file.
  EXPECT_EQ("", eepromtest::ReadText(file));
}

// The rows fill in the inputs step by step, so each one gets past the checks of the rows before it
// and stops at the next.
TEST_F(EepromFiles, TheDiffNeedsItsInputs) {
  struct Case {
    const char* label;
    int32_t type;
    const char* model;
    const char* cpu;
    std::string file;
    std::string error;
  };
  const std::string short_file = dir_.File("short.bin", "0123");
  const Case cases[] = {
      {"another type", 1, "TestCam01", "01.50", "",
       "DiffFirmwareContent ERROR: Operation supported only for EEEPROM1 firmware type"},
      {"no model", 15, "", "01.50", "",
       "FW_Updater_FAPI:DiffFirmwareContent: camera model name not defined, please use '--model' "
       "command line parameter"},
      {"no firmware version", 15, "TestCam01", "", "",
       "FW_Updater_FAPI:DiffFirmwareContent: firmware version not defined, please use "
       "'--cur_fw_ver' command line parameter"},
      {"no file and no camera", 15, "TestCam01", "01.50", "",
       "FW_Updater_FAPI:DiffFirmwareContent: No camera connected, cannot run 'diff' operation"},
      {"a file that is not there", 15, "TestCam01", "01.50", dir_.Path("none.bin"),
       "FW_Updater_FAPI:DiffFirmwareContent: failed to read EEPROM binary file"},
      {"a file of another size", 15, "TestCam01", "01.50", short_file,
       "FW_Updater_FAPI:DiffFirmwareContent: EEPROM file has unexpected size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FW_Updater_FAPI updater;
    updater.SetFirmwareType(c.type);
    updater.SetModelName(c.model);
    updater.SetCurrentFirmwareVersion(c.cpu);
    // The name is left unset for an empty entry, because a comparison without a file falls back to
    // the camera; that row has none and expects the matching error.
    if (!c.file.empty()) updater.SetFileName(c.file.c_str());
    EXPECT_EQ(c.error, Capture([&] { updater.DiffFirmwareContent(); }).error);
  }
  // An unsupported firmware version is reported and ends the comparison.
  FW_Updater_FAPI updater;
  // Neither a file nor a camera is given, yet the result is the text about the unsupported
  // version. That check therefore comes before the data are fetched. Unlike the rows above, it
  // prints its message and returns normally, so a caller cannot detect it by an exception.
  updater.SetFirmwareType(15);
  updater.SetModelName("TestCam01");
  updater.SetCurrentFirmwareVersion("01.41");
  const Outcome outcome = Capture([&] { updater.DiffFirmwareContent(); });
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(Contains(outcome.printed,
                       "DiffFirmwareContent ERROR: EEPROM diff for TestCam01, CPU firmware 01.41 "
                       "is not supported\n"));
}

// The test sets no model, version or file and does not open the camera itself; the comparison
// takes all of these from the camera. One change on page 0 and one on page 1 add up to the total
// of 2.
TEST_F(EepromFiles, TheDiffReadsAConnectedCamera) {
  const Bytes image = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0,
                                                  {{0, " 51 VRAMP_SLOPE", 1}, {1, "HDR_GAIN", 5}});
  fakehw::FakeFlashFileCamera& camera = AddCamera("TestCam03", "SN9", "01.80", image);
  auto updater = Updater(camera);
  const Outcome outcome = Capture([&] { updater->DiffFirmwareContent(); });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(Contains(outcome.printed,
                       "Using camera TestCam03 current CPU firmware version 01.80 for diff "
                       "operation.\n"));
  EXPECT_TRUE(Contains(outcome.printed, "Diff Found 2 changes\n"));
  EXPECT_TRUE(std::filesystem::exists(backups_ / "TestCam03_CPU_01.80_EEPROM_02_00_diff.txt"));
}

// The dump is written byte for byte under the given name, and the converted files get their
// suffixes appended to that full name, ".bin" included.
TEST_F(EepromFiles, ADumpOfTheEepromIsConvertedToTextAndCsv) {
  const Bytes image =
      eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0, {{0, " 51 VRAMP_SLOPE", 45}});
  fakehw::FakeFlashFileCamera& camera = AddCamera("TestCam03", "SN1", "01.80", image);
  auto updater = Updater(camera);
  // A dump reads with the updater's access key.
  updater->SetAccessKey(kEepromKey);
  const std::string dump = dir_.Path("dump.bin");
  names_.push_back(dump);
  updater->SetFileName(names_.back().c_str());
  const Outcome outcome = Capture([&] { updater->DumpFlash(); });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(Contains(outcome.printed, "Converting EEPROM data  OK"));
  EXPECT_EQ(image, eepromtest::ReadBytes(dump));
  EXPECT_TRUE(std::filesystem::exists(dump + "_BorinFormat.txt"));
  const std::string csv = eepromtest::ReadText(dump + "_CalibData.csv");
  // Position 0 means that the header is the very first text of the file, with nothing in front of
  // it.
  EXPECT_EQ(0u, csv.find("Mode ID,Name,Value,Unit"));
  EXPECT_TRUE(Contains(csv, "0x5A00, 51 VRAMP_SLOPE,45,")) << csv.substr(0, 400);

  // A dump the converter cannot read is reported, not thrown.
  camera.PutFile("File_EEPROM1", Bytes(0x20000, 0x00), kEepromKey);
  // The file is now 0x20000 zero bytes, twice the size of a normal image. The dump still counts as
  // successful, because the raw data were saved; only the conversion fails, and it says so in the
  // printed text.
  auto again = Updater(camera);
  again->SetAccessKey(kEepromKey);
  again->SetFileName(names_.back().c_str());
  const Outcome failed = Capture([&] { again->DumpFlash(); });
  EXPECT_TRUE(failed.ok) << failed.error;
  EXPECT_TRUE(Contains(failed.printed, "Failed to convert EEPROM calibration file."));
}

// ---- user-set files ----

TEST_F(EepromQueries, TheContentVersionOfTheUserSetFiles) {
  // The image only equips the fake camera. The versions expected below come from the user-set
  // files, not from the EEPROM.
  const Bytes image = eepromtest::MakeEepromImage("TestCam03", "01.80", 2, 0, {});
  fakehw::FakeFlashFileCamera& camera = AddCamera("TestCam01", "SN1", "01.50", image);
  auto as_bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    const char* label;
    std::string xml;
    size_t length;
    std::string version;
    std::string error;
  };
  // "3.14" needs five bytes with its terminator, so a length of 4 is refused. An empty file is
  // reported as not stored, which keeps it apart from a file whose XML cannot be parsed and from
  // valid XML without a version element.
  const Case cases[] = {
      {"a version", "<UserSets><content_version>3.14</content_version></UserSets>", 16, "3.14", ""},
      {"a version further down",
       "<UserSets><Header><content_version>2.7</content_version></Header></UserSets>", 16, "2.7",
       ""},
      {"no version", "<UserSets><other>1</other></UserSets>", 16, "",
       "GetVersionFactorySet EROR: factory set version is not defined"},
      {"an empty file", "", 16, "", "GetVersionFactorySet EROR: Factory set XML is not stored in FFS"},
      {"not XML", "<UserSets><open>", 16, "",
       "GetVersionFactorySet EROR: parsing UserSet XML failed, structure is not valid"},
      {"no room for the terminator", "<a><content_version>3.14</content_version></a>", 4, "",
       "GetVersionFactorySet EROR: provided buffer is too small for factory set version string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera.PutFile("UserSetFactory", as_bytes(c.xml), kWriteKey);
    // A new updater for each row, so that every answer comes from the file just stored. It gets
    // the same key under which the file was put into the camera.
    auto updater = Updater(camera, 200);
    updater->SetAccessKey(kWriteKey);
    char buffer[16] = {};
    const Outcome outcome = Capture([&] {
      updater->OpenCamera();
      updater->GetVersionFactorySet("UserSetFactory", buffer, c.length);
    });
    EXPECT_EQ(c.error, outcome.error);
    // The buffer is compared only on success; the rows with an error make no promise about what it
    // holds.
    if (c.error.empty()) {
      EXPECT_EQ(c.version, buffer);
    }
  }
  // The version slot reads "UserSetFactory" for type 200 and "UserSets"
  // for type 205.
  camera.PutFile("UserSetFactory", as_bytes("<a><content_version>1.1</content_version></a>"),
                 kWriteKey);
  // Both files are present at the same time with different versions, so reading the wrong one for
  // a type would give the wrong number instead of an error.
  camera.PutFile("UserSets", as_bytes("<a><content_version>5.5</content_version></a>"), kWriteKey);
  for (const auto& [type, version] : {std::pair<int32_t, std::string>{200, "1.1"}, {205, "5.5"}}) {
    auto updater = Updater(camera, type);
    updater->SetAccessKey(kWriteKey);
    char buffer[16] = {};
    const Outcome outcome = Capture([&] { updater->GetCurrentFirmwareVersion(buffer, sizeof(buffer)); });
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(version, buffer);
  }
}

}  // namespace
