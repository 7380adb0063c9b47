// The GenTL-style updater on fake flash-file cameras: ranges, read-back with
// the firmware-confirmation mark, dumps, the steps before and after
// programming, power cuts, progress, keys, versions, locations and handles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "tests/Libs/firmware/update/fw_update_lib/fapi_test_support.h"

namespace {

using fwtest::Bytes;
using fwtest::Capture;
using fwtest::Outcome;

// The updater with the text-value flag at hand.
class TestFapi : public FW_Updater_FAPI {
 public:
  // The flag makes the updater take the file name itself as the hex text, which lets a test pass
  // "-" without a file on disk.
  void SetHexText(bool on) { hex_text_ = on; }
};

// The range is half open, so Slice(b, 0x80, 0x180) gives 0x100 bytes. Neither bound is checked;
// both must lie within the bytes and from must not exceed to.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Each test starts with one camera whose flash files hold 0x1000 zero bytes, so a byte that a
// write should not have touched is easy to tell. Tests that need a new camera assign over
// bus_.camera(0) and keep using camera_, which works because the assignment replaces the object in
// place.
class FapiOnFake : public fwtest::FakeCameraTest {
 protected:
  FapiOnFake() : camera_(AddCamera("KV-100", "SN000001")) {
    for (const char* file :
         {"File_FW_CPU1", "File_FW_CPU2", "File_FW_FPGA1", "UserSet1", "File_EEPROM1"}) {
      camera_.PutFile(file, Bytes(0x1000, 0x00));
    }
  }

  // An updater of the camera for the type, with an unscrambled image file.
  std::unique_ptr<TestFapi> Updater(int32_t type, const Bytes& image = {}) {
    // The camera is chosen by its serial number, not its name, so tests can rename it to try
    // another model. The image is stored as plain bytes, hence the not-scrambled flag. Without an
    // image no file name is set, and the caller must give one, as the dump tests do.
    auto updater = std::make_unique<TestFapi>();
    updater->SelectCameraBySN(camera_.serial.c_str());
    updater->SetFirmwareType(type);
    updater->SetFileNotScrambled();
    if (!image.empty()) {
      // The count of earlier paths numbers the file, giving image0.bin, then image1.bin, so
      // updaters in one test do not overwrite each other's image.
      files_.push_back(
          dir_.File("image" + std::to_string(files_.size()) + ".bin", fwtest::AsText(image)));
      updater->SetFileName(files_.back().c_str());
    }
    return updater;
  }

  fakehw::FakeFlashFileCamera& camera_;
  std::vector<std::string> files_;
};

// ---- ranges, read-back and dumps ----

struct EdgeCase {
  const char* label;
  std::string camera_name;
  int32_t type;
  Bytes image;
  // The range runs from start up to but not including end, in file offsets. An end of 0 means no
  // cut, and an end past the image has no effect.
  uint32_t start;
  uint32_t end;
  // In these rows 1 verifies, 2 writes and reads back, and 4 dumps the flash file to disk.
  int operation;
  // Bytes the camera leaves after a write: (file offset, value).
  std::vector<std::pair<uint32_t, uint8_t>> after_write;
  std::string error;  // "" when the operation succeeds
  // Checked against the flash file (and the printed output) afterwards.
  std::function<void(const Bytes& file, const Bytes& image, const std::string& printed)> check;
};

// Types without a flash file, such as 20 and 6, also fall to FPGA1. In those rows the file serves
// to show that the refused operation wrote nothing.
const char* FileOfType(int32_t type) {
  switch (type) {
    case 1:
      return "File_FW_CPU1";
    case 2:
      return "File_FW_CPU2";
    default:
      return "File_FW_FPGA1";
  }
}

TEST_F(FapiOnFake, FileOperationEdgeCases) {
  const Bytes image = fwtest::Pattern(0x1000, 11);
  // The value 0x12 is neither of the accepted marks, 0xFF and 0xA5. When the camera then leaves
  // one of those at offset 34, the read-back really differs from the image, and a pass can only
  // come from the mark rule.
  Bytes mark_12 = image;
  mark_12[34] = 0x12;
  const std::string kOutOfRange = "fw_start is out of file range";
  const std::string kDifferent = "Verifying of written file failed (different content).";
  // The rows start from 0x1000 zero bytes, so a refused operation must leave exactly that.
  const auto unchanged = [](const Bytes& file, const Bytes&, const std::string&) {
    EXPECT_EQ(Bytes(0x1000, 0x00), file);
  };
  // Twenty bytes the camera leaves different from the image.
  std::vector<std::pair<uint32_t, uint8_t>> twenty_differ;
  for (uint32_t i = 0; i < 20; ++i) {
    // An XOR with a nonzero value changes every byte it is applied to, so file offsets 100 to 119
    // all differ whatever the pattern holds there.
    twenty_differ.emplace_back(100 + i, static_cast<uint8_t>(image[100 + i] ^ 0x5A));
  }
  // The byte at range position 34 of a range from 0x30 must not happen to
  // be a mark value in the image.
  ASSERT_NE(0xFF, image[0x30 + 34]);

  // The mark belongs to file offset 34, not to a position in the range. With start 0x10 it is at
  // range position 18 and still counts as the mark; with start 0x30 the range begins past it, so
  // offset 82 is compared as plain data. Start is checked after end has cut the image: with both
  // at 0x800 the image is 0x800 bytes long and the start equals its size, which is out of range.
  const std::vector<EdgeCase> cases = {
      {"start 0x100 on a 0x1000 image writes 0xF00 bytes at 0x100",
       "KV-100",
       10,
       image,
       0x100,
       0,
       2,
       {},
       "",
       [](const Bytes& file, const Bytes& img, const std::string& printed) {
         // The size is asserted first because the slices below do no bounds checks of their own.
         ASSERT_EQ(0x1000u, file.size());
         EXPECT_EQ(Bytes(0x100, 0x00), Slice(file, 0, 0x100));
         EXPECT_EQ(Slice(img, 0x100, 0x1000), Slice(file, 0x100, 0x1000));
         EXPECT_NE(std::string::npos, printed.find("Compare done OK"));
       }},
      {"end past the image keeps the whole image",
       "KV-100",
       10,
       image,
       0,
       0x2000,
       2,
       {},
       "",
       [](const Bytes& file, const Bytes& img, const std::string&) { EXPECT_EQ(img, file); }},
      {"end inside the image cuts the range",
       "KV-100",
       10,
       image,
       0,
       0x400,
       2,
       {},
       "",
       [](const Bytes& file, const Bytes& img, const std::string&) {
         // The bytes before 0x400 come from the image, and the remaining 0xC00 keep their zeros,
         // so the cut limits the write itself and not just the comparison.
         EXPECT_EQ(Slice(img, 0, 0x400), Slice(file, 0, 0x400));
         EXPECT_EQ(Bytes(0xC00, 0x00), Slice(file, 0x400, 0x1000));
       }},
      {"start equal to the size", "KV-100", 10, image, 0x1000, 0, 2, {}, kOutOfRange, unchanged},
      {"start past an end that cut the image",
       "KV-100",
       10,
       image,
       0x800,
       0x800,
       2,
       {},
       kOutOfRange,
       unchanged},
      {"dump from a start at the file size",
       "KV-100",
       10,
       {},
       0x1000,
       0,
       4,
       {},
       kOutOfRange,
       unchanged},
      {"dump from a start past the file size",
       "KV-100",
       10,
       {},
       0x5000,
       0,
       4,
       {},
       kOutOfRange,
       unchanged},
      {"CPU1 mark 0xFF outside ZV passes though the file differs",
       "KV-100",
       1,
       mark_12,
       0,
       0,
       2,
       {{34, 0xFF}},
       "",
       [](const Bytes& file, const Bytes&, const std::string& printed) {
         // The flash keeps 0xFF although the image holds 0x12: the verify accepts the difference
         // and does not repair it. Position 0x0022 in the message is 34 in hex.
         EXPECT_EQ(0xFF, file[34]);
         EXPECT_NE(std::string::npos, printed.find("Firmware_ok_mark on position 0x0022 read:xFF"));
         EXPECT_NE(std::string::npos, printed.find("firmware is not yet confirmed to run"));
       }},
      {"CPU1 mark 0xA5 passes",
       "KV-100",
       1,
       mark_12,
       0,
       0,
       2,
       {{34, 0xA5}},
       "",
       [](const Bytes&, const Bytes&, const std::string& printed) {
         // The message for 0xFF has "not yet" in the middle, so this search cannot match it by
         // accident.
         EXPECT_NE(std::string::npos, printed.find("firmware is confirmed to run"));
       }},
      {"CPU1 mark of another value fails",
       "KV-100",
       1,
       image,
       0,
       0,
       2,
       {{34, 0x33}},
       "Firmware_ok_mark unexpected value",
       nullptr},
      {"with a start the mark is at file offset 34",
       "KV-100",
       1,
       mark_12,
       0x10,
       0,
       2,
       {{34, 0xFF}},
       "",
       nullptr},
      {"a range past offset 34 compares its own byte 34",
       "KV-100",
       1,
       image,
       0x30,
       0,
       2,
       {{0x30 + 34, 0xFF}},
       kDifferent,
       nullptr},
      {"CPU2 on a ZV camera takes the mark",
       "ZV-200",
       2,
       mark_12,
       0,
       0,
       2,
       {{34, 0xFF}},
       "",
       nullptr},
      {"CPU2 elsewhere is compared byte for byte",
       "KV-200",
       2,
       mark_12,
       0,
       0,
       2,
       {{34, 0xFF}},
       kDifferent,
       nullptr},
      {"CPU1 on a ZV camera is compared byte for byte",
       "ZV-100",
       1,
       mark_12,
       0,
       0,
       2,
       {{34, 0xFF}},
       kDifferent,
       nullptr},
      {"twenty differing bytes print 17 lines and fail", "KV-100", 10, image, 0, 0, 2,
       twenty_differ, kDifferent,
       [](const Bytes&, const Bytes&, const std::string& printed) {
         // Twenty bytes differ but only 17 lines appear, so the printing stops early while the
         // verify still fails. The space after 100 in the next search keeps a longer number such
         // as 1000 from matching.
         EXPECT_EQ(17u, fwtest::CountOf(printed, "Compare error: at position:"));
         EXPECT_NE(std::string::npos, printed.find("Compare error: at position:100 "));
       }},
      {"XMLMAN has no flash file",
       "KV-100",
       20,
       image,
       0,
       0,
       2,
       {},
       "Unsupported file-type selection for this camera.",
       unchanged},
      {"MCU1 has no flash file",
       "KV-100",
       6,
       image,
       0,
       0,
       1,
       {},
       "Unsupported file-type selection for this camera.",
       unchanged},
      {"verify of a file that differs", "KV-100", 10, image, 0, 0, 1, {}, kDifferent, unchanged},
  };

  // The rows share one camera slot, so each sets the name, the file and the after-write bytes
  // before its updater runs, and the slot is emptied at the end of the row.
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.label);
    camera_.name = c.camera_name;
    camera_.PutFile(FileOfType(c.type), Bytes(0x1000, 0x00));
    for (const auto& [offset, value] : c.after_write) {
      // These bytes take effect after the updater's write, so the read-back sees them in place of
      // what was written.
      camera_.SetAfterWrite(FileOfType(c.type), offset, value);
    }
    auto updater = Updater(c.type, c.image);
    const std::string dump = dir_.Path("dump.bin");
    // A dump writes to the named file, so it gets an output path here in place of an image.
    if (c.operation == 4) updater->SetFileName(dump.c_str());
    updater->SetFirmwareStart(c.start);
    updater->SetFirmwareEnd(c.end);
    const Outcome outcome = Capture([&] { updater->RunFileOperation(c.operation); });
    EXPECT_EQ(c.error, outcome.error);
    EXPECT_EQ(c.error.empty(), outcome.ok);
    // Rows without a check hold an empty std::function, and calling one would throw.
    if (c.check) c.check(camera_.FileBytes(FileOfType(c.type)), c.image, outcome.printed);
    // Every operation leaves the camera closed and no progress function set.
    EXPECT_EQ(bus_.opens(), bus_.closes());
    EXPECT_EQ(nullptr, bus_.progress_callback());
    // A fresh camera for the next row.
    FakeCameraTest::bus_.camera(0) = fakehw::FakeFlashFileCamera();
    // The new camera has no serial number or files. The serial is needed because Updater selects
    // by it, and the log file is put back empty; the name and the flash file under test come from
    // the next row.
    camera_.serial = "SN000001";
    camera_.PutFile(FW_Updater::kLogFlashFile, {});
  }
}

TEST_F(FapiOnFake, AStartPastAnEmptyImageIsRefused) {
  // A scrambled file of its check word alone holds no data.
  auto updater = Updater(10);
  const std::string file = dir_.File("empty.bin", fwtest::AsText(fwtest::Scramble({})));
  auto scrambled = std::make_unique<TestFapi>();
  scrambled->SelectCameraBySN("SN000001");
  scrambled->SetFirmwareType(10);
  scrambled->SetFileName(file.c_str());
  // The image has size 0, so a start of 4 lies past its end.
  scrambled->SetFirmwareStart(4);
  Outcome outcome = Capture([&] { scrambled->RunFileOperation(2); });
  EXPECT_EQ("fw_start is out of file range", outcome.error);

  // A hex text of "-" is an empty image too.
  updater->SetHexText(true);
  // With the text flag on, "-" is read as the value and not opened as a file.
  updater->SetFileName("-");
  updater->SetFirmwareStart(8);
  outcome = Capture([&] { updater->RunFileOperation(2); });
  EXPECT_EQ("fw_start is out of file range", outcome.error);
  // Both runs together made no flash call, so the range is refused before the camera's flash is
  // changed.
  EXPECT_EQ(0, camera_.flash_calls());
}

// The size comes from the camera's file unless that reports 0, when 64 KiB are read, or the model
// is listed, when CPU1 is cut to 0xFC00. A start shortens the result: 0x180 bytes from 0x80 give
// 0x100.
TEST_F(FapiOnFake, DumpsReadTheReportedSizeOr64KiBOr0xFC00ForTheListedModels) {
  const Bytes content = fwtest::Pattern(0x180, 5);
  camera_.PutFile("File_FW_FPGA1", content);
  camera_.PutFile("UserSet1", {});
  // The entry matches as a part of the camera name: "M123" is found in "KV-M123-X".
  FwSettings().full_cpu1_dump_models = {"M123"};
  // At 0x10000 bytes the file is 0x400 longer than the listed model's limit, so a full read and a
  // cut one give different results.
  camera_.PutFile("File_FW_CPU1", fwtest::Pattern(0x10000, 9));

  struct Case {
    const char* label;
    std::string camera_name;
    int32_t type;
    uint32_t start;
    Bytes expected;
  };
  const Case cases[] = {
      {"whole file", "KV-100", 10, 0, content},
      {"from a start", "KV-100", 10, 0x80, Slice(content, 0x80, 0x180)},
      {"size 0 reads 64 KiB", "KV-100", 202, 0, Bytes(0x10000, 0x00)},
      {"listed model reads 0xFC00 of CPU1", "KV-M123-X", 1, 0,
       Slice(camera_.FileBytes("File_FW_CPU1"), 0, 0xFC00)},
      {"other model reads all of CPU1", "KV-100", 1, 0, camera_.FileBytes("File_FW_CPU1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera_.name = c.camera_name;
    auto updater = Updater(c.type);
    // Rows of the same type share an output file. The second FPGA1 dump has 0x100 bytes and
    // follows one of 0x180, so the comparison also shows that no old tail is left behind.
    const std::string out = dir_.Path(std::string("dump_") + std::to_string(c.type) + ".bin");
    updater->SetFileName(out.c_str());
    updater->SetFirmwareStart(c.start);
    const Outcome outcome = Capture([&] { updater->DumpFlash(); });
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(c.expected, fwtest::ReadBytes(out));
    if (c.type == 202) {
      EXPECT_NE(std::string::npos,
                outcome.printed.find("Required file size is zero. Using 65536 instead"));
    }
  }
  // A dump that cannot be written out.
  auto updater = Updater(10);
  const std::string unwritable = dir_.Path("no/such/folder/dump.bin");
  updater->SetFileName(unwritable.c_str());
  EXPECT_EQ("WriteFile - Can not open output file", Capture([&] { updater->DumpFlash(); }).error);
  // A dump small enough to stay in the stream's buffer reaches the device
  // only at the close; a full device fails it there.
  if (::access("/dev/full", W_OK) == 0) {
    auto full = Updater(10);
    full->SetFileName("/dev/full");
    const Outcome outcome = Capture([&] { full->DumpFlash(); });
    EXPECT_EQ("WriteFile - Can not open output file", outcome.error);
    // The success line must wait until the close has succeeded; printed any earlier, it would
    // appear here beside the error.
    EXPECT_EQ(std::string::npos, outcome.printed.find("Read done OK"));
  }
}

TEST_F(FapiOnFake, AnAllZeroReadBackIsNeverTakenAsVerified) {
  // The model is one the calibration layouts know, for which an all-zero
  // read-back once passed unchecked.
  rules_->rules["KV-100"] = {10, 3, 7, "File_FW_CPU2"};
  auto updater = Updater(10);
  const Bytes expected = fwtest::Pattern(0x200, 2);
  // VerifyFlashFile is called directly to choose the data and the length, so the camera has to be
  // opened by hand first. The flash file still holds the fixture's zeros, which must be reported
  // as different from the pattern.
  const Outcome outcome = Capture([&] {
    updater->OpenCamera();
    updater->VerifyFlashFile(expected.data(), "File_FW_FPGA1", 0x200, 0, true);
  });
  EXPECT_EQ("Verifying of written file failed (different content).", outcome.error);
  EXPECT_EQ(std::string::npos, outcome.printed.find("All red data are Zeros"));
}

// ---- power cuts ----

TEST_F(FapiOnFake, APowerCutAtAnyFlashWriteLeavesOtherFilesAndASecondRunFinishes) {
  // The test measures how many flash calls a full run makes, then repeats the update once for each
  // of them with the power cut there. After each cut a second run starts from whatever the first
  // one left behind.
  const Bytes image = fwtest::Pattern(0x1000, 21);
  const std::string file = dir_.File("fpga.bin", fwtest::AsText(fwtest::Scramble(image)));
  // Every cut starts from the same state: an empty log, a zeroed target file, and two other files
  // with their own patterns, so damage to either would be seen.
  const auto fresh_camera = [&] {
    bus_.camera(0) = fakehw::FakeFlashFileCamera();
    camera_.name = "KV-100";
    camera_.serial = "SN000001";
    camera_.PutFile(FW_Updater::kLogFlashFile, {});
    camera_.PutFile("File_FW_FPGA1", Bytes(0x1000, 0x00));
    camera_.PutFile("File_FW_CPU1", fwtest::Pattern(0x800, 1));
    camera_.PutFile("UserSet1", fwtest::Pattern(0x100, 2));
  };
  // The run goes through UpdateFirmware, which also writes the log lines, and not through
  // RunFileOperation. The file is scrambled here, so the not-scrambled flag stays unset.
  const auto run = [&] {
    auto updater = std::make_unique<FW_Updater_FAPI>();
    updater->SelectCameraBySN("SN000001");
    updater->SetFirmwareType(10);
    updater->SetFileName(file.c_str());
    return Capture([&] { updater->UpdateFirmware(); });
  };

  // A run without a cut counts the flash-changing calls.
  fresh_camera();
  ASSERT_TRUE(run().ok);
  const int flash_calls = camera_.flash_calls();
  // With fewer calls the loop would not reach a cut between the start of the log and its end, and
  // the test would prove little.
  ASSERT_GE(flash_calls, 3);

  for (int cut = 1; cut <= flash_calls; ++cut) {
    SCOPED_TRACE("power cut at flash call " + std::to_string(cut));
    fresh_camera();
    // The contents are copied before the cut and compared after both runs.
    const Bytes cpu1 = camera_.FileBytes("File_FW_CPU1");
    const Bytes user_set = camera_.FileBytes("UserSet1");
    camera_.CutPowerAtFlashCall(cut);
    // The outcome is not checked; what counts is the state of the flash after the cut.
    run();
    EXPECT_EQ(cpu1, camera_.FileBytes("File_FW_CPU1"));
    EXPECT_EQ(user_set, camera_.FileBytes("UserSet1"));
    const std::string log = fwtest::LogOf(camera_);
    // This holds for the last cut too: a run stopped at its final flash call must not have logged
    // that it finished.
    EXPECT_EQ(std::string::npos, log.find("finished"));
    // A cut at the first call can stop the started line itself, so the line is required only from
    // the second call on.
    if (cut > 1) {
      EXPECT_NE(std::string::npos, log.find("FW prog of FPGA1 ["));
      EXPECT_NE(std::string::npos, log.find("] started"));
    }

    // Zero turns the cut off. The camera is not refreshed, so the second run must cope with a
    // partly written file and an unfinished log entry.
    camera_.CutPowerAtFlashCall(0);
    const Outcome second = run();
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_NE(std::string::npos, second.printed.find("Compare done OK"));
    EXPECT_EQ(image, camera_.FileBytes("File_FW_FPGA1"));
    EXPECT_EQ(cpu1, camera_.FileBytes("File_FW_CPU1"));
    EXPECT_EQ(user_set, camera_.FileBytes("UserSet1"));
    const std::vector<std::string> lines = fwtest::SplitLines(fwtest::LogOf(camera_));
    // The log may hold an extra started line from the interrupted run, so only the last two lines
    // are read; they belong to the second run.
    ASSERT_GE(lines.size(), 2u);
    const std::string last = fwtest::MessageOf(lines.back());
    const std::string before = fwtest::MessageOf(lines[lines.size() - 2]);
    EXPECT_EQ(0u, last.find("FW prog of FPGA1 ["));
    // The word "finished" has 8 letters and "started" has 7. Each must end its line, and with them
    // removed the two lines must be equal, which ties the finish to its own start.
    EXPECT_EQ(last.size() - 8, last.rfind("finished"));
    EXPECT_EQ(before.substr(0, before.size() - 7), last.substr(0, last.size() - 8));
    EXPECT_EQ(before.size() - 7, before.rfind("started"));
  }
}

// ---- progress, keys, handles ----

TEST_F(FapiOnFake, AWriteReports20To60WhileWritingAnd60To100WhileReadingBack) {
  std::vector<unsigned> reported;
  auto updater = Updater(10, fwtest::Pattern(0x400, 3));
  // A lambda without captures converts to a plain function pointer, so the vector travels through
  // the context argument.
  updater->SetProgressCallback(
      [](unsigned percent, void* context) {
        static_cast<std::vector<unsigned>*>(context)->push_back(percent);
        return 0;
      },
      &reported);
  ASSERT_TRUE(Capture([&] { updater->RunFileOperation(2); }).ok);
  // The 0x400 bytes are written in 20 to 60 and read back in 60 to 100. The value 60 comes twice
  // because one phase ends where the next begins, and a further 100 follows the end of the
  // read-back.
  EXPECT_EQ((std::vector<unsigned>{20, 40, 60, 60, 80, 100, 100}), reported);
  EXPECT_EQ(nullptr, bus_.progress_callback());
}

TEST_F(FapiOnFake, FlashFilesGetTheWriteKeyAndTheEepromFileItsOwnKeyNeverPrinted) {
  // The two keys differ only in their last byte, so a mix-up shows in the recorded writes while
  // one text prefix is enough to look for both in the output.
  FwSettings().flash_keys.write_key = 0x5EC0DE31;
  FwSettings().flash_keys.eeprom1_key = 0x5EC0DE02;
  camera_.PutFile("File_FW_FPGA1", Bytes(0x1000, 0x00), 0x5EC0DE31);
  camera_.PutFile("File_EEPROM1", Bytes(0x100, 0x00));

  auto fpga = Updater(10, fwtest::Pattern(0x100, 4));
  const Outcome written = Capture([&] { fpga->RunFileOperation(2); });
  EXPECT_TRUE(written.ok) << written.error;
  auto eeprom = Updater(15);
  const Bytes data = fwtest::Pattern(0x40, 6);
  // The EEPROM file is written by a direct call, so the camera is opened first, as
  // RunFileOperation would otherwise do.
  const Outcome eeprom_written = Capture([&] {
    eeprom->OpenCamera();
    eeprom->EraseWriteFlashFile(data.data(), "File_EEPROM1", 0x40, 0);
  });
  EXPECT_TRUE(eeprom_written.ok) << eeprom_written.error;

  // The count is asserted before the elements are read; the writes are recorded in the order made,
  // FPGA1 first.
  ASSERT_EQ(2u, camera_.writes.size());
  EXPECT_EQ("File_FW_FPGA1", camera_.writes[0].file);
  EXPECT_EQ(0x5EC0DE31u, camera_.writes[0].key);
  EXPECT_EQ("File_EEPROM1", camera_.writes[1].file);
  EXPECT_EQ(0x5EC0DE02u, camera_.writes[1].key);
  for (const std::string& printed : {written.printed, eeprom_written.printed}) {
    // The hex prefix covers both keys in upper and lower case. The two decimal numbers are the
    // keys in full: 0x5EC0DE31 is 1589698097 and 0x5EC0DE02 is 1589698050.
    for (const char* form : {"5EC0DE", "5ec0de", "1589698097", "1589698050"}) {
      EXPECT_EQ(std::string::npos, printed.find(form)) << form;
    }
  }
  // The defaults are the camera file-access layer's keys of levels 31 and 2.
  const FwFlashAccessKeys defaults = DefaultFwFlashAccessKeys();
  EXPECT_NE(0u, defaults.write_key);
  EXPECT_NE(defaults.write_key, defaults.eeprom1_key);
}

TEST_F(FapiOnFake, AnExternalHandleStaysOpenThroughOperationsAndDestruction) {
  // The test holds this connection itself and lends only its handle to the updater, so closing it
  // stays the test's task.
  std::unique_ptr<FwCameraAccess> own = bus_.Connect();
  own->OpenBySN("SN000001");
  const int closes = bus_.closes();
  {
    // The updater lives only in this block, so the checks after it also cover its destructor. The
    // second and third operations would fail if an earlier one had closed the borrowed handle.
    auto updater = Updater(10, fwtest::Pattern(0x100, 8));
    updater->SetCameraHandle(own->GetHandle());
    EXPECT_TRUE(Capture([&] { updater->RunFileOperation(2); }).ok);
    EXPECT_TRUE(Capture([&] { updater->RunFileOperation(1); }).ok);
    char version[32] = {};
    EXPECT_TRUE(Capture([&] { updater->GetCurrentFirmwareVersion(version, sizeof(version)); }).ok);
  }
  EXPECT_EQ(closes, bus_.closes());
  // The single open is the test's own: the updater worked on the given handle and opened no
  // connection.
  EXPECT_EQ(1, bus_.opens());
  EXPECT_TRUE(own->IsExist());
}

// ---- the steps before and after programming ----

TEST_F(FapiOnFake, AZvCameraThatNeverReturnsFailsAfter20TriesAndOneThatReturnsIsReopened) {
  camera_.name = "ZV-300";
  rules_->rules["ZV-300"] = {2, 3, 7, "File_FW_CPU2"};
  camera_.versions[3] = "04.10";
  Bytes image = fwtest::Pattern(0x200, 4);
  // On a ZV camera the CPU2 byte at offset 34 is judged as the mark. Leaving 0xFF there lets the
  // verify pass, so the run reaches the reset that this test is about.
  camera_.SetAfterWrite("File_FW_CPU2", 34, 0xFF);

  // A value of -1 refuses every open after the reset, so the updater has to give up by itself.
  camera_.opens_refused_after_reset = -1;
  auto updater = Updater(2, image);
  updater->SetSkipDataUpdate(true);
  const uint64_t slept_before = clock_.slept_ms();
  Outcome outcome = Capture([&] { updater->RunFileOperation(2); });
  EXPECT_EQ("Timeout of camera opening.", outcome.error);
  EXPECT_EQ(20u, fwtest::CountOf(outcome.printed, "Trying to reopen..."));
  EXPECT_EQ(1, camera_.reset_count());
  // The fake clock shows 2000 ms of waiting besides 1000 ms for each of the 20 tries, 22000 ms in
  // all. Measuring from slept_before keeps earlier sleeps out.
  EXPECT_EQ(2000u + 20u * 1000u, clock_.slept_ms() - slept_before);

  // The new camera drops the endless refusal and the earlier reset, and with them the after-write
  // byte and the version, which therefore have to be set again.
  bus_.camera(0) = fakehw::FakeFlashFileCamera();
  camera_.name = "ZV-300";
  camera_.serial = "SN000001";
  camera_.PutFile("File_FW_CPU2", Bytes(0x1000, 0x00));
  camera_.SetAfterWrite("File_FW_CPU2", 34, 0xFF);
  camera_.versions[3] = "04.10";
  // Three opens are refused and the fourth succeeds, which gives the four reopening lines counted
  // below.
  camera_.opens_refused_after_reset = 3;
  auto second = Updater(2, image);
  second->SetSkipDataUpdate(true);
  outcome = Capture([&] { second->RunFileOperation(2); });
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(4u, fwtest::CountOf(outcome.printed, "Trying to reopen..."));
  EXPECT_NE(std::string::npos, outcome.printed.find("Reopened OK"));
  EXPECT_EQ(bus_.opens(), bus_.closes());
}

TEST_F(FapiOnFake, ModelsOutsideTheZvFamilyAreResetWithoutReopening) {
  camera_.name = "KV-500";
  // A KV model has a bootloader type only through this list; without the entry the step before
  // programming would stop with an error, as the next test shows.
  FwSettings().bootloader_type5_models = {"KV-500"};
  rules_->rules["KV-500"] = {10, 3, 7, "File_FW_CPU1"};
  camera_.versions[3] = "02.01";
  // The two register values come back in the printed line as 00000000 and, for the aux one,
  // 00000042.
  camera_.unit_registers[{7, 0}] = 0;
  camera_.unit_registers[{7, 1}] = 0x42;
  auto updater = Updater(10, fwtest::Pattern(0x100, 1));
  updater->SetSkipDataUpdate(true);
  const Outcome outcome = Capture([&] { updater->RunFileOperation(2); });
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(1, camera_.reset_count());
  // The camera is reset once, but the updater does not wait for it to come back, so no reopening
  // text may appear.
  EXPECT_EQ(std::string::npos, outcome.printed.find("Reopening"));
  EXPECT_NE(std::string::npos,
            outcome.printed.find("Current bootloader version in camera: 00000000, aux: 00000042"));
  EXPECT_NE(std::string::npos, outcome.printed.find("Bootloader updating is disabled."));
}

// Each row gives the model a rule, so the step before programming has work to do. A KV model
// without a list entry is refused even with the calibration update skipped, while a ZL model needs
// no entry. With the update left on, its own error reaches the caller.
TEST_F(FapiOnFake, TheStepBeforeProgrammingNeedsABootloaderTypeAndRunsTheCalibrationUpdate) {
  struct Case {
    const char* label;
    std::string name;
    std::vector<std::string> type5;
    bool skip;
    std::string error;
  };
  const Case cases[] = {
      {"a family without a bootloader type",
       "KV-9",
       {},
       true,
       "No bootloader type is defined for this camera family (KV) or model (KV-9)"},
      {"the calibration update runs with the camera's version",
       "KV-9",
       {"KV-9"},
       false,
       // The layouts do not know the model: the update stops at its start.
       " (CPU).\r\nContact KAVRI-Customer-Support by creating new Issue/Ticket"},
      {"skipped calibration update", "KV-9", {"KV-9"}, true, ""},
      {"ZL family", "ZL-1", {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera_.name = c.name;
    // The list is replaced in every row, so an entry from one row cannot help the next.
    FwSettings().bootloader_type5_models = c.type5;
    rules_->rules[c.name] = {10, 3, 7, "File_FW_CPU1"};
    camera_.versions[3] = "02.01";
    auto updater = Updater(10, fwtest::Pattern(0x100, 1));
    updater->SetSkipDataUpdate(c.skip);
    const Outcome outcome = Capture([&] { updater->RunFileOperation(2); });
    EXPECT_EQ(c.error, outcome.error);
  }
  // A model the layouts do not know needs nothing.
  const int resets = camera_.reset_count();
  // This model has no rule, and the last row left the list empty. It still succeeds, so the
  // bootloader type is asked for only when a rule exists.
  camera_.name = "KV-UNKNOWN";
  auto updater = Updater(10, fwtest::Pattern(0x100, 1));
  const Outcome outcome = Capture([&] { updater->RunFileOperation(2); });
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_NE(std::string::npos,
            outcome.printed.find(
                "HandleModelSpecificOperation_BeforeProgramming: No operation required."));
  EXPECT_EQ(resets, camera_.reset_count());
}

// ---- small slots ----

TEST_F(FapiOnFake, VersionsByTypeAndTheLedsBlinkAfterwards) {
  camera_.version_mcu1 = "01.11";
  camera_.version_mcu2 = "02.22";
  camera_.version_mcu3 = "03.33";
  camera_.version_fpga1 = "10.10";
  camera_.version_xmlman = "20.20";
  struct Case {
    int32_t type;
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {1, "01.11", ""},
      {2, "02.22", ""},
      {3, "03.33", ""},
      {10, "10.10", ""},
      {11, "10.10", ""},
      {20, "20.20", ""},
      {100, "", "Not implemented yet"},
      {999, "", "FW_Updater_FAPI:GetCurrentFirmwareVersion: Unsupported firmware type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto updater = Updater(c.type);
    char version[64] = {};
    const Outcome outcome =
        Capture([&] { updater->GetCurrentFirmwareVersion(version, sizeof(version)); });
    EXPECT_EQ(c.error, outcome.error);
    if (c.error.empty()) {
      EXPECT_EQ(c.version, version);
    }
  }

  camera_.led_min = 0;
  camera_.led_max = 2;
  auto updater = Updater(1);
  // Three rounds are asked for. In the expected pairs the first number runs over 0 and 1, without
  // reaching the upper limit 2, and the second alternates 7, 8, 7 from round to round. At 50 ms a
  // round that makes the 150 ms checked below.
  updater->SetLedBlinkCumberAfterInfo(3);
  char version[10] = {};
  const uint64_t slept_before = clock_.slept_ms();
  EXPECT_TRUE(Capture([&] { updater->GetCurrentFirmwareVersion(version, sizeof(version)); }).ok);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 7}, {1, 7}, {0, 8},
                                                             {1, 8}, {0, 7}, {1, 7}};
  EXPECT_EQ(expected, camera_.led_settings);
  EXPECT_EQ(150u, clock_.slept_ms() - slept_before);

  // Ten bytes were accepted above and 9 are refused here, though "01.11" needs only 6. The limit
  // is thus a fixed minimum and does not depend on the version text.
  EXPECT_EQ("Version buffer is too small",
            Capture([&] { updater->GetCurrentFirmwareVersion(version, 9); }).error);
}

TEST_F(FapiOnFake, LocationsCountsAndTheCameraModel) {
  AddCamera("KV-777", "SN000002");
  auto updater = Updater(10);
  EXPECT_EQ("Device id:0 location: fake/loc/SN000001\nDevice id:1 location: fake/loc/SN000002\n",
            Capture([&] { updater->ListOfCamerasLocations(); }).printed);

  // The flag is cleared first so that the check after the count proves the updater turned it on.
  bus_.golden_enabled = false;
  EXPECT_EQ(2u, updater->GetConnectedCamerasCount());
  EXPECT_TRUE(bus_.golden_enabled);

  auto by_index = Updater(10);
  // Bus positions count from 0, so 1 is the camera added in this test and not the fixture's.
  by_index->SelectCameraOnBus(1);
  char model[64] = {};
  EXPECT_TRUE(Capture([&] { by_index->GetCameraModel(model, sizeof(model)); }).ok);
  EXPECT_STREQ("KV-777", model);
  EXPECT_EQ(bus_.opens(), bus_.closes());

  // The location text has the same form as the list printed above, so a line from that list can be
  // used to select a camera.
  auto by_location = Updater(10);
  by_location->SelectCameraByLocation("fake/loc/SN000002");
  EXPECT_TRUE(Capture([&] { by_location->GetCameraModel(model, sizeof(model)); }).ok);
  EXPECT_STREQ("KV-777", model);
}

TEST_F(FapiOnFake, NoCameraAForcedSerialNumberAndEmergencyBoot) {
  // The bus is declared outside the block so that it outlives the settings and the updater that
  // use its factory.
  fakehw::FakeFlashFileCameraBus empty_bus;
  {
    // The current settings are copied and only the factory is replaced. The scoped object puts
    // them in force for this block, and the updater is created after it so that it finds the empty
    // bus.
    FwUpdateSettings settings = FwSettings();
    settings.camera_factory = empty_bus.Factory();
    ScopedFwUpdateSettings scoped(std::move(settings));
    FW_Updater_FAPI updater;
    updater.SetFirmwareType(10);
    EXPECT_EQ("No camera connected", Capture([&] { updater.VerifyFirmware(); }).error);
  }

  // A forced serial number is refused together with a path selector. The refusal comes from
  // OpenCamera; the two setters accept the combination.
  auto by_path = Updater(10);
  by_path->SelectCameraByPath("fake/path/SN000001");
  by_path->SetForcedModelSNE("FORCED01");
  EXPECT_EQ("Model force is not supported for other, than first camera or --camid selector.",
            Capture([&] { by_path->OpenCamera(); }).error);

  // No selector is set, so the first camera on the bus is used, which is a case where forcing is
  // allowed.
  auto first = std::make_unique<FW_Updater_FAPI>();
  first->SetForcedModelSNE("FORCED01");
  const Outcome forced = Capture([&] { first->OpenCamera(); });
  EXPECT_TRUE(forced.ok) << forced.error;
  // The forced value is written into the camera itself, and the line printed after opening already
  // shows it.
  EXPECT_EQ("FORCED01", camera_.serial);
  EXPECT_NE(std::string::npos,
            forced.printed.find("kvSetDeviceInfoString model_forced_sne FORCED01"));
  EXPECT_NE(std::string::npos, forced.printed.find("Camera SN:FORCED01, Model:KV-100, FPGA1:V"));

  // The updater still has its camera open from the step above, so the error is about the camera
  // type and not about a missing connection.
  EXPECT_EQ("Emergency boot is not implemented for this camera type",
            Capture([&] { first->EmergencyBoot(); }).error);
}

}  // namespace
