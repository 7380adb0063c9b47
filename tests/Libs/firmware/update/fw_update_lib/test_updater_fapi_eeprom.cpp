// The calibration-data update of the GenTL-style updater on fake cameras
// holding EEPROM images of the test layouts: the upgrade with its backup and
// update-in-progress flag, the cases that write nothing, the default
// partition table, the resumption of an interrupted update, power cuts at
// every flash-changing call, and where and how the backup is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/Libs/firmware/update/fw_update_lib/eeprom_test_support.h"

namespace {

using eepromtest::Bytes;
using eepromtest::Capture;
using eepromtest::Contains;
using eepromtest::FieldChange;
using eepromtest::kFlagOffset;
using eepromtest::kStructureOffset;
using eepromtest::kDefaultsOffset;
using eepromtest::kTableOffset;
using eepromtest::Outcome;

// TestCam01 with CPU 01.50 holds structure 2.0; CPU 02.00 needs 3.0.
const std::vector<FieldChange> kCameraValues = {
    {0, " 51 VRAMP_SLOPE", 45}, {1, "HDR_GAIN", 3000}, {2, "134 I_DRIV_CLIP", 3}};

class EepromUpdate : public eepromtest::EepromCameraTest {
 protected:
  EepromUpdate()
      : original_(eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, kCameraValues)),
        camera_(AddCamera("TestCam01-A", "SN0001", "01.50", original_)) {}

  Outcome Update(const char* current, const char* next) {
    auto updater = Updater(camera_);
    return Capture([&] {
      updater->OpenCamera();
      updater->UpdateEEPROMData(current, next);
    });
  }

  std::string BackupPath() const {
    return (backups_ / "eeprom_backup_TestCam01-A_SN0001.bin").string();
  }

  // The writes that reached the partition table, as their flag bytes.
  std::vector<int> FlagWrites() const {
    std::vector<int> flags;
    for (const auto& write : camera_.writes) {
      if (write.offset == kTableOffset) flags.push_back(write.data.at(42));
      if (write.offset == 0) flags.push_back(100 + write.data.at(kFlagOffset));
    }
    return flags;
  }

  Bytes original_;
  fakehw::FakeFlashFileCamera& camera_;
};

TEST_F(EepromUpdate, UpgradeBacksUpSetsThenClearsTheFlagAndLeavesTheUpgradedData) {
  const Bytes expected = eepromtest::UpgradedImage("TestCam01", "01.50", "02.00", original_);
  const Outcome outcome = Update("01.50", "02.00");
  ASSERT_TRUE(outcome.ok) << outcome.error;

  // The backup is the camera's file as it was, private to the user.
  EXPECT_EQ(original_, eepromtest::ReadBytes(BackupPath()));
  struct stat info {};
  ASSERT_EQ(0, ::lstat(BackupPath().c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 0777u);

  // Flag 1 in the table, the whole image (still flagged), then flag 0.
  EXPECT_EQ((std::vector<int>{1, 101, 0}), FlagWrites());
  for (const auto& write : camera_.writes) EXPECT_EQ(kEepromKey, write.key);

  const Bytes& now = camera_.FileBytes("File_EEPROM1");
  EXPECT_EQ(0, now[kFlagOffset]);
  EXPECT_EQ(3, now[kStructureOffset]);
  EXPECT_EQ(0, now[kDefaultsOffset]);
  // The pages are the converter's upgrade of the camera's pages, and they
  // read back under the new layout with the camera's values.
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + eepromtest::kModesTableSize,
                         now.begin()));
  EXPECT_EQ(45, eepromtest::FieldOf("TestCam01", "02.00", now, 0, " 51 VRAMP_SLOPE"));

  const std::vector<std::string> order = {
      "Reading EEPROM data...", "Creating EEPROM data backup before update...",
      "Starting EEPROM data update...", "EEPROM data update verification...",
      "EEPROM data update finished..."};
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = outcome.printed.find(line, at);
    ASSERT_NE(std::string::npos, found) << line;
    at = found;
  }

  // The camera now reports the new version pair.
  auto reader = Updater(camera_);
  char version[16] = {};
  const Outcome read = Capture([&] {
    reader->OpenCamera();
    reader->GetEEPROMDataVersion(version, sizeof(version));
  });
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_STREQ("03.00", version);
}

TEST_F(EepromUpdate, NoUpgradeNeededWritesNothingAndMakesNoBackup) {
  // 01.50 and 01.70 both use structure 2.0.
  const Outcome outcome = Update("01.50", "01.70");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(camera_.writes.empty());
  EXPECT_TRUE(BackupFiles().empty());
  EXPECT_EQ(original_, camera_.FileBytes("File_EEPROM1"));
  EXPECT_FALSE(Contains(outcome.printed, "Creating EEPROM data backup"));
}

TEST_F(EepromUpdate, AMissingPartitionTableGetsTheDefaultRecordOfTheCurrentFirmware) {
  Bytes image = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, kCameraValues, false);
  camera_.PutFile("File_EEPROM1", image, kEepromKey);
  const Outcome outcome = Update("01.50", "01.50");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(Contains(outcome.printed, "New EEPROM descriptor v 02.00 was added/restored...\n"));
  ASSERT_EQ(1u, camera_.writes.size());
  EXPECT_EQ(kTableOffset, camera_.writes[0].offset);
  EXPECT_EQ(180u, camera_.writes[0].size);
  const Bytes& now = camera_.FileBytes("File_EEPROM1");
  const Bytes record(now.begin() + kTableOffset, now.begin() + kTableOffset + 180);
  EXPECT_EQ(0xCA, record[0]);
  EXPECT_EQ(0x1B, record[1]);
  EXPECT_EQ(180, record[6] | record[7] << 8);
  EXPECT_EQ(3, record[8] | record[9] << 8);
  EXPECT_EQ(0, record[42]);
  EXPECT_EQ(2, record[116]);
  EXPECT_EQ(0, record[117]);
  EXPECT_EQ(0x4000u, static_cast<uint32_t>(record[112] | record[113] << 8 | record[114] << 16));
  EXPECT_EQ(0xFE00u, static_cast<uint32_t>(record[120] | record[121] << 8));
  EXPECT_EQ(0xFF00u, static_cast<uint32_t>(record[132] | record[133] << 8));
  EXPECT_TRUE(BackupFiles().empty());
}

TEST_F(EepromUpdate, FailuresThrowTheirTexts) {
  struct Case {
    const char* label;
    const char* camera_name;
    Bytes image;
    const char* member;
    const char* current;
    const char* next;
    std::string error;
  };
  const Bytes newer = eepromtest::MakeEepromImage("TestCam01", "02.00", 3, 0, {});
  const Case cases[] = {
      {"no new version anywhere", "TestCam01-A", original_, "", "01.50", "",
       "New CPU firmware version is not set, please use command line parameter '--new_fw_ver'"},
      {"a new version that differs from the one set", "TestCam01-A", original_, "02.00", "01.50",
       "01.80",
       "New CPU firmware version 01.80 differs from the version 02.00 already set for this "
       "update"},
      {"a model no layout knows", "KV-UNKNOWN", original_, "", "01.50", "02.00",
       " (CPU).\r\nContact KAVRI-Customer-Support by creating new Issue/Ticket"},
      {"a CPU version no layout knows", "TestCam01-A", original_, "", "07.00", "02.00",
       " (CPU).\r\nContact KAVRI-Customer-Support by creating new Issue/Ticket"},
      {"data newer than the new firmware reads", "TestCam01-A", newer, "", "02.00", "01.50",
       "CPU firmware update is not possible due to EEPROM data incompatibility!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera_.name = c.camera_name;
    camera_.PutFile("File_EEPROM1", c.image, kEepromKey);
    camera_.writes.clear();
    auto updater = Updater(camera_);
    updater->SetNewFirmwareVersion(c.member);
    const Outcome outcome = Capture([&] {
      updater->OpenCamera();
      updater->UpdateEEPROMData(c.current, c.next);
    });
    EXPECT_EQ(c.error, outcome.error);
    EXPECT_TRUE(camera_.writes.empty());
  }
  // The same new version given twice is no conflict.
  camera_.name = "TestCam01-A";
  camera_.PutFile("File_EEPROM1", original_, kEepromKey);
  auto updater = Updater(camera_);
  updater->SetNewFirmwareVersion("02.00");
  const Outcome same = Capture([&] {
    updater->OpenCamera();
    updater->UpdateEEPROMData("01.50", "02.00");
  });
  EXPECT_TRUE(same.ok) << same.error;
}

TEST_F(EepromUpdate, AReadBackDifferenceFailsAndLeavesTheFlagSetForTheNextRun) {
  const Bytes expected = eepromtest::UpgradedImage("TestCam01", "01.50", "02.00", original_);
  // A byte of the pages that the camera does not keep as written.
  camera_.SetAfterWrite("File_EEPROM1", 100, static_cast<uint8_t>(expected[100] ^ 0xFF));
  const Outcome outcome = Update("01.50", "02.00");
  EXPECT_EQ("EEPROM verification failed, data stored in camera is not valid", outcome.error);
  EXPECT_EQ(1, camera_.FileBytes("File_EEPROM1")[kFlagOffset]);
  EXPECT_EQ(original_, eepromtest::ReadBytes(BackupPath()));
}

TEST_F(EepromUpdate, AnInterruptedUpdateIsResumedFromItsBackupEvenWhenTheVersionsReadUpgraded) {
  const Outcome reference = Update("01.50", "02.00");
  ASSERT_TRUE(reference.ok) << reference.error;
  const Bytes finished = camera_.FileBytes("File_EEPROM1");

  // The upgraded image written, but the flag never cleared: the versions
  // already read 3.0, and the pages may be anything.
  Bytes interrupted = finished;
  interrupted[kFlagOffset] = 1;
  for (size_t i = 0; i < 64; ++i) interrupted[i] ^= 0x5A;
  camera_.PutFile("File_EEPROM1", interrupted, kEepromKey);
  camera_.writes.clear();
  const Outcome resumed = Update("01.50", "02.00");
  ASSERT_TRUE(resumed.ok) << resumed.error;
  EXPECT_TRUE(Contains(resumed.printed, "Restoring EEPROM data from previous update session..."));
  EXPECT_FALSE(Contains(resumed.printed, "Creating EEPROM data backup"));
  EXPECT_EQ(finished, camera_.FileBytes("File_EEPROM1"));
  // The backup stays the data from before the first update.
  EXPECT_EQ(original_, eepromtest::ReadBytes(BackupPath()));

  // Without its backup the interrupted update cannot go on.
  camera_.PutFile("File_EEPROM1", interrupted, kEepromKey);
  std::filesystem::remove(BackupPath());
  const Outcome lost = Update("01.50", "02.00");
  EXPECT_EQ("Failed to read EEPROM backup file " + BackupPath(), lost.error);
  EXPECT_EQ(interrupted, camera_.FileBytes("File_EEPROM1"));
}

TEST_F(EepromUpdate, AFlagOf0xFFCountsAsNoUpdateInProgress) {
  Bytes image = original_;
  image[kFlagOffset] = 0xFF;
  camera_.PutFile("File_EEPROM1", image, kEepromKey);
  const Outcome outcome = Update("01.50", "02.00");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_FALSE(Contains(outcome.printed, "Restoring EEPROM data"));
  EXPECT_EQ(image, eepromtest::ReadBytes(BackupPath()));
  EXPECT_EQ(0, camera_.FileBytes("File_EEPROM1")[kFlagOffset]);
}

TEST_F(EepromUpdate, APowerCutAtEveryFlashCallEndsLikeAnUninterruptedRunOnTheNextRun) {
  // A camera with its partition table, and one that has none yet (its
  // first update writes the default table before anything else).
  struct Start {
    const char* label;
    Bytes image;
    int flash_calls;
  };
  const std::vector<Start> starts = {
      {"with a partition table", original_, 3},
      {"without a partition table",
       eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, kCameraValues, false), 4},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.label);
    std::filesystem::remove(BackupPath());
    camera_.PutFile("File_EEPROM1", start.image, kEepromKey);
    int before = camera_.flash_calls();
    const Outcome reference = Update("01.50", "02.00");
    ASSERT_TRUE(reference.ok) << reference.error;
    const Bytes finished = camera_.FileBytes("File_EEPROM1");
    ASSERT_EQ(start.flash_calls, camera_.flash_calls() - before);
    ASSERT_EQ(0xCA, finished[kTableOffset]);
    ASSERT_EQ(3, finished[kStructureOffset]);
    ASSERT_EQ(45, eepromtest::FieldOf("TestCam01", "02.00", finished, 0, " 51 VRAMP_SLOPE"));

    for (int cut = 1; cut <= start.flash_calls; ++cut) {
      SCOPED_TRACE("power cut at flash call " + std::to_string(cut));
      std::filesystem::remove(BackupPath());
      camera_.PutFile("File_EEPROM1", start.image, kEepromKey);
      before = camera_.flash_calls();
      camera_.CutPowerAtFlashCall(before + cut);
      const Outcome cut_run = Update("01.50", "02.00");
      EXPECT_FALSE(cut_run.ok);
      camera_.CutPowerAtFlashCall(0);

      // The next run ends as an uninterrupted one did, and a run after it
      // finds nothing left to do.
      const Outcome next = Update("01.50", "02.00");
      ASSERT_TRUE(next.ok) << next.error;
      EXPECT_EQ(finished, camera_.FileBytes("File_EEPROM1"));
      EXPECT_EQ(0, camera_.FileBytes("File_EEPROM1")[kFlagOffset]);
      before = camera_.flash_calls();
      const Outcome again = Update("01.50", "02.00");
      ASSERT_TRUE(again.ok) << again.error;
      EXPECT_EQ(before, camera_.flash_calls());
      EXPECT_EQ(finished, camera_.FileBytes("File_EEPROM1"));
    }
  }
}

TEST_F(EepromUpdate, TheBackupOfACameraWithoutATableHoldsTheTableWrittenForIt) {
  const Bytes bare = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, kCameraValues, false);
  camera_.PutFile("File_EEPROM1", bare, kEepromKey);
  const Outcome outcome = Update("01.50", "02.00");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // The camera's data as they stood when the flag was set: the pages as
  // read, under the default table of the current firmware.
  const Bytes backup = eepromtest::ReadBytes(BackupPath());
  ASSERT_EQ(bare.size(), backup.size());
  EXPECT_TRUE(std::equal(bare.begin(), bare.begin() + kTableOffset, backup.begin()));
  EXPECT_EQ(0xCA, backup[kTableOffset]);
  EXPECT_EQ(0x1B, backup[kTableOffset + 1]);
  EXPECT_EQ(0, backup[kFlagOffset]);
  EXPECT_EQ(2, backup[kStructureOffset]);
  EXPECT_EQ(0, backup[kDefaultsOffset]);
}

TEST_F(EepromUpdate, ABackupWithoutATableIsRestoredUnderTheTableOfTheCurrentFirmware) {
  // A backup left by an earlier run holds no table; the camera's upgraded
  // pages were written but the flag never cleared.
  const Bytes bare = eepromtest::MakeEepromImage("TestCam01", "01.50", 2, 0, kCameraValues, false);
  const Bytes finished = eepromtest::UpgradedImage("TestCam01", "01.50", "02.00", original_);
  eepromtest::WriteBytes(BackupPath(), bare);
  Bytes interrupted = finished;
  interrupted[kFlagOffset] = 1;
  camera_.PutFile("File_EEPROM1", interrupted, kEepromKey);
  const Outcome resumed = Update("01.50", "02.00");
  ASSERT_TRUE(resumed.ok) << resumed.error;
  EXPECT_TRUE(Contains(resumed.printed, "Restoring EEPROM data from previous update session..."));
  EXPECT_TRUE(Contains(resumed.printed, "Starting EEPROM data update..."));
  const Bytes& now = camera_.FileBytes("File_EEPROM1");
  EXPECT_EQ(0xCA, now[kTableOffset]);
  EXPECT_EQ(0, now[kFlagOffset]);
  EXPECT_EQ(3, now[kStructureOffset]);
  EXPECT_EQ(45, eepromtest::FieldOf("TestCam01", "02.00", now, 0, " 51 VRAMP_SLOPE"));
  EXPECT_EQ(3000, eepromtest::FieldOf("TestCam01", "02.00", now, 1, "HDR_GAIN"));
}

TEST_F(EepromUpdate, BackupNamesFromCameraTextsStayInsideTheChosenFolder) {
  camera_.name = "TestCam01/../../x";
  camera_.serial = "a/b";
  const Outcome outcome = Update("01.50", "02.00");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const std::vector<std::string> files = BackupFiles();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("eeprom_backup_TestCam01_.._.._x_a_b.bin", files[0]);
  EXPECT_EQ(original_, eepromtest::ReadBytes((backups_ / files[0]).string()));
  // Nothing landed beside or above the folder, the converter's step
  // backups included.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ("backups", entry.path().filename().string());
  }
}

// The converter's backups of the upgrade (before the step from 2.0 and
// after reaching 3.0) go to the chosen folder too, private and whole.
TEST_F(EepromUpdate, TheUpgradeStepBackupsGoToTheChosenFolder) {
  const Outcome outcome = Update("01.50", "02.00");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const std::filesystem::path steps = backups_ / "EEPROM_Backup";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(steps)) {
    const std::string name = entry.path().filename().string();
    names.push_back(name);
    struct stat info {};
    ASSERT_EQ(0, ::lstat(entry.path().c_str(), &info)) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    EXPECT_EQ(0600u, info.st_mode & 07777u) << name;
    EXPECT_EQ(0x10000u, eepromtest::ReadBytes(entry.path().string()).size()) << name;
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(2u, names.size());
  EXPECT_TRUE(Contains(names[0] + names[1], "_TestCam01-A_V02.00.bin")) << names[0];
  EXPECT_TRUE(Contains(names[0] + names[1], "_TestCam01-A_V03.00.bin")) << names[1];
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "EEPROM_Backup"));
}

TEST_F(EepromUpdate, ALinkPlantedAtTheBackupNameIsNotFollowed) {
  const std::string victim = dir_.File("victim.txt", "keep me");
  ASSERT_EQ(0, ::symlink(victim.c_str(), BackupPath().c_str()));
  const Outcome outcome = Update("01.50", "02.00");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ("keep me", eepromtest::ReadText(victim));
  struct stat info {};
  ASSERT_EQ(0, ::lstat(BackupPath().c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(original_, eepromtest::ReadBytes(BackupPath()));
  // No temporary file is left beside the backup.
  EXPECT_EQ(1u, BackupFiles().size());
}

TEST_F(EepromUpdate, ADataUpgradeOperationRunsTheUpdateWithTheCameraVersion) {
  // TestCam02 data of 2.0 under CPU 02.00, whose layouts end at 2.1.
  const Bytes image = eepromtest::MakeEepromImage("TestCam02", "02.00", 2, 0, {});
  fakehw::FakeFlashFileCamera& other = AddCamera("TestCam02", "SN0002", "02.00", image);
  auto updater = Updater(other, 1);
  const Outcome outcome = Capture([&] { updater->UpgradeFirmware(); });
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const Bytes& now = other.FileBytes("File_EEPROM1");
  EXPECT_EQ(2, now[kStructureOffset]);
  EXPECT_EQ(1, now[kDefaultsOffset]);
  EXPECT_EQ(0, now[kFlagOffset]);
  EXPECT_EQ(image, eepromtest::ReadBytes((backups_ / "eeprom_backup_TestCam02_SN0002.bin").string()));
}

}  // namespace
