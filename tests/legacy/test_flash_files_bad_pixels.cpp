// The flash save of a legacy camera's bad-pixel list on the kit's USB 3.0
// camera with its SPI flash: the file "bad_pixel_list.txt" holds the list
// text of the family's writer and replaces the previous one only when the
// new text is on the flash in full; a sensor the save cannot name writes
// nothing; the host copy is a private file that is never written through a
// link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/BadPixels.h"
#include "legacy/ztFamilyEntrySet.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "tests/legacy/flash_camera_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace flash_files_bad_pixels_test {

using flashtest::kSerial;

// The hardware-number word of a camera whose sensor has this id.
constexpr uint32_t HardwareWord(uint32_t sensor_id) { return sensor_id << 20 | 0x12345; }
constexpr uint32_t kIcx456 = 0x456;

class BadPixelsFlashSave : public flashtest::FlashCamera {
 protected:
  void SetUp() override {
    FlashCamera::SetUp();
    ASSERT_TRUE(OpenCamera(0));
    context_ = handle_->camera;
    // The zt family's own entries write the text and save it.
    CameraFtbl& table = context_->camera_ftbl;
    table.WriteBadPixelsListText = ztFamilyEntrySet()->WriteBadPixelsListText;
    table.SaveBadPixelsList = ztFamilyEntrySet()->SaveBadPixelsList;
    SetSensor(kIcx456);
    Format();
  }
  void TearDown() override {
    if (context_ != nullptr) ztReleaseBadPixelsList(handle_, ztBadPixelsListOf(context_));
    ztSetProfileCopyDirectory(nullptr);
    FlashCamera::TearDown();
  }

  void SetSensor(uint32_t id) {
    flashtest::Camera::DeviceInfo info;
    info.hardware = HardwareWord(id);
    camera_->PutDeviceInfo(info);
  }

  // Replaces the context's list by `count` dark points at (first + i, 7).
  void SetList(int32_t first, int32_t count) {
    BADPIXELSTATISTICS* list = ztBadPixelsListOf(context_);
    ASSERT_EQ(KV_OK, ztReleaseBadPixelsList(handle_, list));
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(KV_OK, ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, first + i, 7,
                                          kBplDarkPoint));
    }
    list->points = count;
  }

  // The zt writer's text of the context's list for the ICX-456.
  std::string WriterText() {
    std::vector<char> text(655360, '\0');
    EXPECT_EQ(KV_OK, zt_WriteBadPixelsListText(context_, text.data(), text.size(), "ICX-456",
                                               kSerial));
    return text.data();
  }

  // The list file's text ("<none>" without the file).
  std::string ListFile() {
    uint32_t size = 0;
    if (kvReadFileFFS(handle_, "bad_pixel_list.txt", nullptr, &size) != KV_OK) return "<none>";
    std::string text(size, '\0');
    EXPECT_EQ(KV_OK, kvReadFileFFS(handle_, "bad_pixel_list.txt", text.data(), &size));
    return text;
  }
  uint32_t FileCount() {
    uint32_t count = 0xDEAD;
    EXPECT_EQ(KV_OK, kvGetFileCountFFS(handle_, &count));
    return count;
  }

  int32_t Save(std::string* log = nullptr) {
    int32_t result = -1;
    const std::string logged =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ztSaveBadPixelsList(handle_); });
    if (log != nullptr) *log = logged;
    return result;
  }

  _CAMERA* context_ = nullptr;
};

TEST_F(BadPixelsFlashSave, TheSavedFileIsTheWritersTextAndReplacesTheLastOne) {
  SetList(10, 3);
  const std::string first = WriterText();
  std::string log;
  ASSERT_EQ(KV_OK, Save(&log));
  EXPECT_NE(std::string::npos, log.find("Successfully created camera bpl file\n")) << log;
  EXPECT_EQ(first, ListFile());

  // A longer list, then a shorter one: each save leaves exactly its text
  // and no other file behind.
  for (int32_t count : {40, 2}) {
    SetList(100, count);
    const std::string text = WriterText();
    ASSERT_EQ(KV_OK, Save()) << count;
    EXPECT_EQ(text, ListFile()) << count;
    EXPECT_EQ(1u, FileCount()) << count;
  }
}

TEST_F(BadPixelsFlashSave, AFailedWriteOfTheNewTextLeavesThePreviousFileWhole) {
  using Fault = fakehw::UsbSpiFlash::Fault;
  struct Case {
    const char* what;
    bool power_cut;  // else the flash refuses the one request
  };
  const Case cases[] = {{"a refused program", false}, {"a power cut", true}};
  for (const Case& c : cases) {
    Format();
    SetList(10, 3);
    ASSERT_EQ(KV_OK, Save());
    const std::string previous = ListFile();
    // The new list's lines ("Dark Point at 3xxx, 7") reach the flash in
    // every page of its text; the fault meets the first of them.
    SetList(3000, 200);
    kvtest::NorFlash* flash = &camera_->flash();
    camera_->spi().PlanFaultWhen(
        [power_cut = c.power_cut, flash](const fakehw::UsbSpiFlash::Request& r) {
          const std::string sent(r.data.begin(), r.data.end());
          if (sent.find("Point at 3") == std::string::npos) return false;
          if (power_cut) flash->CutPowerAfter(0);
          return true;
        },
        Fault::kRefuse);
    std::string log;
    EXPECT_EQ(KV_IO_WRONG, Save(&log)) << c.what;
    EXPECT_EQ(std::string::npos, log.find("Successfully created camera bpl file")) << log;
    if (c.power_cut) flash->PowerOn();
    EXPECT_EQ(previous, ListFile()) << c.what;
    if (!c.power_cut) {
      EXPECT_NE(std::string::npos, log.find("Write failed req:")) << log;
      EXPECT_EQ(1u, FileCount()) << "the partial new file is removed";
    }
    // The next save goes through (a file left by the cut does not stand in
    // its way).
    const std::string text = WriterText();
    ASSERT_EQ(KV_OK, Save()) << c.what;
    EXPECT_EQ(text, ListFile()) << c.what;
  }
}

TEST_F(BadPixelsFlashSave, ASensorTheSaveCannotNameWritesNothing) {
  struct Case {
    uint32_t sensor_id;
    int32_t result;
  };
  // 0xFFF is in no row; the VITA1300 is named, but the zt writer knows no
  // maker for it and refuses the text.
  const Case cases[] = {{0xFFF, KV_UNKNOWN_HARDWARE}, {0x000, KV_UNKNOWN_HARDWARE},
                        {0x103, KV_INVALID_BPL}};
  SetList(10, 3);
  for (const Case& c : cases) {
    SetSensor(c.sensor_id);
    const uint64_t programs = camera_->flash().programs();
    const uint64_t erases = camera_->flash().erases();
    EXPECT_EQ(c.result, Save()) << c.sensor_id;
    EXPECT_EQ(programs, camera_->flash().programs()) << c.sensor_id;
    EXPECT_EQ(erases, camera_->flash().erases()) << c.sensor_id;
    EXPECT_EQ("<none>", ListFile()) << c.sensor_id;
  }
}

class BadPixelsHostCopy : public BadPixelsFlashSave {
 protected:
  void SetUp() override {
    BadPixelsFlashSave::SetUp();
    ztSetProfileCopyDirectory(folder_.path().c_str());
    ztCameraIdentityOf(context_)->debug_copy = 1;
    SetList(10, 3);
  }
  std::string CopyPath() const { return folder_.Path("w5api_ICX-456-SN00A1B2C3.txt"); }
  static std::string Content(const std::string& path) { return kvtest::FileContent(path); }

  kvtest::TempDir folder_{"bpl_copy"};
};

TEST_F(BadPixelsHostCopy, TheCopyIsAPrivateFileHoldingTheSavedTextAlone) {
  // A copy of an earlier, longer save is replaced, not appended to.
  folder_.File("w5api_ICX-456-SN00A1B2C3.txt", std::string(5000, 'x'));
  ASSERT_EQ(0, chmod(CopyPath().c_str(), 0600));
  ASSERT_EQ(KV_OK, Save());
  EXPECT_EQ(WriterText(), Content(CopyPath()));
  EXPECT_EQ(WriterText(), ListFile());

  ASSERT_EQ(0, unlink(CopyPath().c_str()));
  ASSERT_EQ(KV_OK, Save());
  struct stat info;
  ASSERT_EQ(0, stat(CopyPath().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(WriterText(), Content(CopyPath()));
}

TEST_F(BadPixelsHostCopy, ALinkAtTheCopysNameIsNotFollowedAndTheFlashIsNotWritten) {
  const std::string target = folder_.File("target.txt", "keep me");
  ASSERT_EQ(0, symlink(target.c_str(), CopyPath().c_str()));
  EXPECT_EQ(KV_IO_WRONG, Save());
  EXPECT_EQ("keep me", Content(target));
  EXPECT_EQ("<none>", ListFile());
}

}  // namespace flash_files_bad_pixels_test
