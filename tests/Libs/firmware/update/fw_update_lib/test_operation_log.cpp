// The camera's firmware operation log: programming-event lines with the MD5
// prefix of the data, the archive checked with unzip and zip, the
// read-append-write cycle on a fake camera and the size cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "tests/Libs/firmware/update/fw_update_lib/fapi_test_support.h"

namespace {

using fwtest::Bytes;

// The updater base with a public constructor and its selection and file
// settings at hand.
class LogUpdater : public FW_Updater {
 public:
  // Each of these setters fills one way of naming a camera and leaves the others as they were, so
  // a test of a single selection starts with a new updater.
  void SelectIndex(int32_t index) { camera_index_ = index; }
  void SelectSerial(const char* serial) {
    // snprintf cuts a longer text to the size of the array and still ends it with a NUL.
    std::snprintf(serial_number_, sizeof(serial_number_), "%s", serial);
  }
  void SelectPath(const char* path) {
    std::snprintf(instance_path_, sizeof(instance_path_), "%s", path);
  }
  void SelectLocation(const char* location) {
    std::snprintf(location_path_, sizeof(location_path_), "%s", location);
  }
};

// Runs a command through the shell and returns its standard output; error output is not collected.
// The status is the exit code, or -1 if the pipe could not be opened or the command did not exit
// normally, for example after a signal.
std::string ToolOutput(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  // Appending by count keeps NUL bytes, which the check of the unpacked archive member depends on.
  // Reading goes on to the end of the output before pclose, so the command is not cut off while
  // writing.
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  // pclose waits for the command and returns a wait status, not the exit code itself.
  const int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

class OperationLog : public fwtest::FakeCameraTest {
 protected:
  // The camera is added first and then selected by the same serial number, so updater_ reaches
  // camera_ unless a test selects otherwise.
  OperationLog() : camera_(AddCamera("KV-LOG", "LOG00001")) { updater_.SelectSerial("LOG00001"); }

  // Appends a line and answers what was printed.
  std::string Append(const char* text) {
    // Failures inside AppendCameraLog are expected as printed text, not as exceptions, so the
    // tests read them from the captured output.
    testing::internal::CaptureStdout();
    updater_.AppendCameraLog(text);
    return testing::internal::GetCapturedStdout();
  }
  std::string Log(int32_t type, const char* state) {
    // An exception from the updater would leave the capture open, so the case that throws calls
    // the updater directly.
    testing::internal::CaptureStdout();
    updater_.LogFirmwareOperation(type, state);
    return testing::internal::GetCapturedStdout();
  }
  // Reads the log back from the fake camera and keeps only the message part of each line, so
  // expectations do not depend on when a line was written.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const std::string& line : fwtest::SplitLines(fwtest::LogOf(camera_))) {
      messages.push_back(fwtest::MessageOf(line));
    }
    return messages;
  }

  // A reference to the camera that AddCamera returns, so faults set on it and files put on it act
  // on the camera the updater opens.
  fakehw::FakeFlashFileCamera& camera_;
  LogUpdater updater_;
};

// ---- programming-event lines ----

TEST_F(OperationLog, ProgrammingEventLinesCarryTheDigestOfTheDataBytesOnlyWhereTheTypeAsks) {
  if (std::strlen(KV_MD5SUM_TOOL) == 0) GTEST_SKIP() << "md5sum is not installed";
  // The data bytes of a scrambled image, and md5sum's digest of them (the
  // check word is not part of the data).
  const Bytes plain = fwtest::Pattern(3000, 7);
  // md5sum gets the plain bytes while the updater gets the scrambled file, so equal digests show
  // that the updater unscrambles first and leaves out the check word.
  const std::string data_file = dir_.File("plain.bin", fwtest::AsText(plain));
  int status = 0;
  const std::string md5 =
      ToolOutput(std::string(KV_MD5SUM_TOOL) + " " + fwtest::Quoted(data_file), &status);
  ASSERT_EQ(0, status);
  // md5sum prints the digest first and then the file name; the log line carries the first 10 of
  // its 32 hex digits.
  const std::string prefix = md5.substr(0, 10);
  const std::string firmware = dir_.File("cpu1.bin", fwtest::AsText(fwtest::Scramble(plain)));

  struct Case {
    int32_t type;
    const char* file;  // null: no file name set (a file read would throw)
    const char* state;
    std::string message;
  };
  // Only type 1 names a file here. Type 999 has no name, so its line keeps two blanks in a row
  // where the name would stand.
  const Case cases[] = {
      {1, firmware.c_str(), "finished", "FW prog of CPU1 [" + prefix + "] finished"},
      {301, nullptr, "started", "FW prog of SN started"},
      {16, nullptr, "started", "FW prog of EEPROM1_VER started"},
      {999, nullptr, "failed", "FW prog of  failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // An empty log file before each case leaves exactly one line to compare.
    camera_.PutFile(FW_Updater::kLogFlashFile, {});
    updater_.SetFileName(c.file);
    Log(c.type, c.state);
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(c.message, messages[0]);
  }
}

TEST_F(OperationLog, AFileThatCannotBeReadStopsTheLineAndOnlyTheLoaderErrorReachesTheCaller) {
  const std::string missing = dir_.Path("missing.bin");
  updater_.SetFileName(missing.c_str());
  // EXPECT_THROW checks the type alone, so the inner handler compares the text and throws the
  // exception on for the outer check.
  EXPECT_THROW(
      {
        try {
          updater_.LogFirmwareOperation(1, "started");
        } catch (const FW_Exception& error) {
          EXPECT_STREQ("LoadFile - Can not open fw file", error.Text());
          throw;
        }
      },
      FW_Exception);

  // A scrambled file whose check word does not match is printed, not thrown.
  Bytes damaged = fwtest::Scramble(fwtest::Pattern(100, 3));
  // XOR with a non-zero value always changes the byte, so the file can be read but no longer
  // matches its check word.
  damaged.back() ^= 0x5A;
  const std::string file = dir_.File("damaged.bin", fwtest::AsText(damaged));
  updater_.SetFileName(file.c_str());
  EXPECT_EQ("LogFirmwareOperation: Error file checksum", Log(10, "started"));
  // Counts for both halves of the test: neither the missing nor the damaged file led to a flash
  // access.
  EXPECT_EQ(0, camera_.flash_calls());
}

// ---- the archive ----

TEST_F(OperationLog, PackedArchivePassesUnzipAndHoldsTheTextWithItsNul) {
  if (std::strlen(KV_UNZIP_TOOL) == 0) GTEST_SKIP() << "unzip is not installed";
  const std::string text = "[2024-03-05 141502] FW prog of CPU1 started\n[2024-03-05 141533] done";
  uint8_t* archive = nullptr;
  size_t size = 0;
  // The archive comes back through the two out parameters in memory that the caller releases with
  // std::free.
  FW_Updater::PackFwLog(&archive, &size, text.c_str());
  ASSERT_NE(nullptr, archive);
  // The size is passed because an archive holds NUL bytes, at which a plain C string would end.
  const std::string file =
      dir_.File("log.zip", std::string(reinterpret_cast<char*>(archive), size));
  std::free(archive);

  int status = 0;
  // The -t option makes unzip check the stored data against its CRC, and the exit code carries the
  // result.
  ToolOutput(std::string(KV_UNZIP_TOOL) + " -tq " + fwtest::Quoted(file), &status);
  EXPECT_EQ(0, status);
  // The -p option writes the bare member to standard output, without names or messages.
  const std::string member = ToolOutput(
      std::string(KV_UNZIP_TOOL) + " -p " + fwtest::Quoted(file) + " FwOperationLog.txt", &status);
  EXPECT_EQ(0, status);
  // The NUL is added as a counted string, since appending a "\0" literal would add nothing.
  EXPECT_EQ(text + std::string(1, '\0'), member);
}

TEST_F(OperationLog, ALogZippedByZipIsAppendedTo) {
  if (std::strlen(KV_ZIP_TOOL) == 0) GTEST_SKIP() << "zip is not installed";
  const std::string old_line = "[2023-01-02 030405] FW prog of FPGA1 finished";
  const std::string folder = dir_.Path("zip_input");
  std::filesystem::create_directory(folder);
  { std::ofstream(folder + "/FwOperationLog.txt", std::ios::binary) << old_line; }
  // The stream above closed at the end of its block, so the text is on disk before zip reads it.
  const std::string archive = dir_.Path("from_zip.zip");
  // Changing into the folder makes zip store the member without a directory part. The archive path
  // must therefore hold from any working directory.
  ASSERT_EQ(0, fwtest::Run("cd " + fwtest::Quoted(folder) + " && " + KV_ZIP_TOOL + " -q " +
                           fwtest::Quoted(archive) + " FwOperationLog.txt"));
  camera_.PutFile(FW_Updater::kLogFlashFile, fwtest::ReadBytes(archive));

  Append("second line");
  const std::vector<std::string> lines = fwtest::SplitLines(fwtest::LogOf(camera_));
  // The zipped text had neither a newline nor a NUL at its end, so the append has to find the end
  // by the member size and add the newline itself.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(old_line, lines[0]);
  EXPECT_EQ("second line", fwtest::MessageOf(lines[1]));
}

// ---- the read-append-write cycle ----

TEST_F(OperationLog, LinesAreAppendedAfterANewlineAndTheFirstLineStandsAlone) {
  Append("first");
  EXPECT_EQ(std::vector<std::string>{"first"}, Messages());
  const std::string after_first = fwtest::LogOf(camera_);
  EXPECT_EQ(std::string::npos, after_first.find('\n'));

  Append("second");
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), Messages());
  // rfind with position 0 tests for a prefix: the first line must stand unchanged, followed by the
  // newline.
  EXPECT_EQ(0, fwtest::LogOf(camera_).rfind(after_first + "\n", 0));
  // The member holds the text and one NUL.
  char* text = nullptr;
  size_t size = 0;
  const Bytes& archive = camera_.FileBytes(FW_Updater::kLogFlashFile);
  // UnpackFwLog also returns memory to be released with std::free, and its size includes the NUL,
  // hence the + 1 below.
  FW_Updater::UnpackFwLog(archive.data(), archive.size(), &text, &size);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(fwtest::LogOf(camera_).size() + 1, size);
  EXPECT_EQ('\0', text[size - 1]);
  std::free(text);
}

// Content that cannot be opened as an archive is given up for a new log, unlike a failed size
// query, which must leave the file alone.
TEST_F(OperationLog, AFileThatIsNoArchiveIsReplacedByANewLog) {
  const std::string garbage = "this is not a zip archive at all";
  camera_.PutFile(FW_Updater::kLogFlashFile, Bytes(garbage.begin(), garbage.end()));
  const std::string printed = Append("fresh start");
  EXPECT_NE(std::string::npos, printed.find("Failed to open firmware logs archive file."));
  EXPECT_EQ(std::vector<std::string>{"fresh start"}, Messages());
}

TEST_F(OperationLog, ASizeThatCannotBeReadLosesTheLineAndKeepsTheHistory) {
  Append("first");
  Append("second");
  const Bytes before = camera_.FileBytes(FW_Updater::kLogFlashFile);
  // The refusal stays on until it is cleared below. Taking the unknown size for an empty log would
  // overwrite the history with a single line.
  camera_.file_size_refused = true;
  const std::string printed = Append("lost line");
  EXPECT_NE(std::string::npos, printed.find("kvAPIplus-Error"));
  EXPECT_EQ(before, camera_.FileBytes(FW_Updater::kLogFlashFile));
  // The camera has to be closed on the failure path too.
  EXPECT_EQ(bus_.opens(), bus_.closes());

  camera_.file_size_refused = false;
  Append("third");
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), Messages());
}

TEST_F(OperationLog, EachSelectionOpensTheCameraAndNoSelectionWritesNothing) {
  fakehw::FakeFlashFileCamera& other = AddCamera("KV-OTHER", "LOG00002");
  struct Case {
    const char* label;
    void (*select)(LogUpdater&);
  };
  // Index 1 is the second camera, as the fixture added its own first. The other three use the
  // serial number or a path or location that ends in it.
  const Case cases[] = {
      {"index", [](LogUpdater& u) { u.SelectIndex(1); }},
      {"serial", [](LogUpdater& u) { u.SelectSerial("LOG00002"); }},
      {"path", [](LogUpdater& u) { u.SelectPath("fake/path/LOG00002"); }},
      {"location", [](LogUpdater& u) { u.SelectLocation("fake/loc/LOG00002"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts empty, so a line written to the wrong camera leaves nothing here to match.
    other.PutFile(FW_Updater::kLogFlashFile, {});
    LogUpdater updater;
    c.select(updater);
    testing::internal::CaptureStdout();
    updater.AppendCameraLog(c.label);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.label, fwtest::MessageOf(fwtest::LogOf(other)));
  }
  EXPECT_EQ(bus_.opens(), bus_.closes());

  LogUpdater unselected;
  // The sum over both cameras, taken before the call, shows whether either was touched.
  const int calls = camera_.flash_calls() + other.flash_calls();
  testing::internal::CaptureStdout();
  unselected.AppendCameraLog("nowhere");
  EXPECT_EQ("Unable to open camera for firmware operation logging.",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(calls, camera_.flash_calls() + other.flash_calls());
}

TEST_F(OperationLog, AFailedWriteIsPrintedAndTheSensorInitSettingIsRestored) {
  // Makes the first flash call fail; the call with 0 further down lets the next append succeed.
  camera_.CutPowerAtFlashCall(1);
  bus_.sensor_init_disabled = false;
  const std::string printed = Append("lost line");
  EXPECT_NE(std::string::npos, printed.find("kvAPIplus-Error"));
  EXPECT_FALSE(bus_.sensor_init_disabled);
  EXPECT_EQ(bus_.opens(), bus_.closes());

  camera_.CutPowerAtFlashCall(0);
  camera_.PutFile(FW_Updater::kLogFlashFile, {});
  // The first half starts with false and fails, this one starts with true and succeeds. Together
  // they show that the value found is put back, not a fixed one.
  bus_.sensor_init_disabled = true;
  Append("kept line");
  EXPECT_TRUE(bus_.sensor_init_disabled);
  EXPECT_EQ(std::vector<std::string>{"kept line"}, Messages());
}

TEST_F(OperationLog, TheTextIsCappedByDroppingTheOldestWholeLines) {
  // The twelve messages alone take 10 x 13 + 2 x 14 = 158 characters, so lines have to be dropped
  // whatever else each line holds.
  FwSettings().log_text_limit = 120;
  for (int i = 0; i < 12; ++i) {
    const std::string line = "line number " + std::to_string(i);
    Append(line.c_str());
  }
  const std::string text = fwtest::LogOf(camera_);
  // LogOf leaves out the closing NUL, so the limit is checked on the text alone.
  EXPECT_LE(text.size(), 120u);
  const std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("line number 11", messages.back());
  // Whole lines only, in order, ending with the newest.
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ("line number " + std::to_string(12 - messages.size() + i), messages[i]);
  }
  // Without this the checks above would not show that a line was dropped.
  EXPECT_LT(messages.size(), 12u);
}

TEST_F(OperationLog, ALongFreeFormMessageIsCutToTheBuffer) {
  // Has to be longer than the message buffer. The cut then falls inside the x run, the "-5" is
  // lost, and one place of the buffer goes to the NUL.
  const std::string long_text(3000, 'x');
  testing::internal::CaptureStdout();
  updater_.LogMessage("%s-%d", long_text.c_str(), 5);
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(std::string(FW_Updater::kLogMessageSize - 1, 'x'), messages[0]);
}

}  // namespace
