// Archives made by the zip tool, read through the wrapper, and an entry
// appended to one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/Libs/zip/zip_test_support.h"
#include "tests/support/temp_dir.h"

using namespace ziptest;

namespace {

// Checks that the wrapper can read and extend archives it did not write. The fixture lets the zip
// tool pack a small source folder, once stored and once compressed, and the parameterized tests
// read the result by index from the file and by name from memory. The append tests go the other
// way and let unzip judge an archive the wrapper has added to. Both contents are shared constants,
// so each reading is compared with the very bytes that were packed.
const Bytes kAlpha = TextBytes(5000);
const Bytes kBeta = ToBytes("beta in the sub folder\n");

class ToolMadeArchive : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ZIPTEST_REQUIRE_TOOL(KV_ZIP_TOOL, "zip");
    const std::string source = dir_.Path("source");
    std::filesystem::create_directories(source + "/sub");
    WriteFile(source + "/a.txt", kAlpha);
    WriteFile(source + "/sub/b.txt", kBeta);
    path_ = dir_.Path("made.zip");
    // The tool runs inside the source folder, so names are stored relative to it. With -r it also
    // stores the folder itself as sub/, which makes three entries out of two files.
    const ToolResult made = RunTool(KV_ZIP_TOOL, {"-q", "-r", GetParam(), path_, "a.txt", "sub"}, source);
    // A fatal failure in SetUp keeps the test body from running on an archive that was not made.
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // googletest builds a new fixture object for each test, so each one gets its own folder and
  // archive.
  kvtest::TempDir dir_{"zipread"};
  std::string path_;
};

TEST_P(ToolMadeArchive, ReadsByIndex) {
  zip_t* zip = zip_archive_open(path_.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_count(zip), 3);
  // The loop picks its checks by name and counts both kinds, so it does not depend on the order in
  // which the tool stored the entries.
  int files = 0, folders = 0;
  for (int64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(zip_entry_open_by_index(zip, i), 0);
    const std::string name = zip_entry_get_name(zip);
    EXPECT_EQ(zip_entry_get_index(zip), i);
    // Both outputs start with values that cannot be mistaken for a result, so the checks below
    // prove that a refused read resets them to null and 0.
    void* data = reinterpret_cast<void*>(1);
    size_t size = 99;
    if (name == "sub/") {
      ++folders;
      EXPECT_EQ(zip_entry_is_directory(zip), 1);
      EXPECT_EQ(zip_entry_read_to_heap(zip, &data, &size), -17);
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
    } else {
      ++files;
      EXPECT_EQ(zip_entry_is_directory(zip), 0);
      EXPECT_EQ(ReadOpenEntry(zip), name == "a.txt" ? kAlpha : kBeta) << name;
    }
    EXPECT_EQ(zip_entry_finish(zip), 0);
    // Finishing closes the entry in read mode as well, and without an open entry there is no name.
    EXPECT_EQ(zip_entry_get_name(zip), nullptr);
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(folders, 1);
  // Valid indexes run from 0 to 2; the count itself and a negative index both answer -10.
  EXPECT_EQ(zip_entry_open_by_index(zip, 3), -10);
  EXPECT_EQ(zip_entry_open_by_index(zip, -1), -10);
  EXPECT_EQ(zip_archive_close(zip), 0);
}

TEST_P(ToolMadeArchive, ReadsByName) {
  // The buffer is kept until the archive opened on it is closed.
  const Bytes bytes = ReadFile(path_);
  zip_t* zip = zip_memory_open(bytes.data(), bytes.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "a.txt"), 0);
  EXPECT_EQ(zip_entry_get_size(zip), kAlpha.size());
  EXPECT_EQ(ReadOpenEntry(zip), kAlpha);
  // Opening another entry replaces the open one.
  ASSERT_EQ(zip_entry_open(zip, "sub\\b.txt"), 0);
  // The query used a backslash, yet the name comes back as the archive stores it, with a forward
  // slash.
  EXPECT_STREQ(zip_entry_get_name(zip), "sub/b.txt");
  EXPECT_EQ(ReadOpenEntry(zip), kBeta);
  ASSERT_EQ(zip_entry_open(zip, "sub/"), 0);
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(zip_entry_read_to_heap(zip, &data, &size), -17);
  EXPECT_EQ(zip_entry_open(zip, "missing.txt"), -3);
  // A failed open does not fall back to sub/, which was open before: afterwards no entry is open.
  EXPECT_EQ(zip_entry_get_name(zip), nullptr);
  // Names are compared with case, so a.txt is not found as A.TXT.
  EXPECT_EQ(zip_entry_open(zip, "A.TXT"), -3);
  EXPECT_EQ(zip_entry_read_to_heap(zip, &data, &size), -3);
  EXPECT_EQ(zip_archive_close(zip), 0);
}

INSTANTIATE_TEST_SUITE_P(StoredAndBest, ToolMadeArchive, ::testing::Values("-0", "-9"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The character after the dash decides: "-0" gives Stored and "-9"
                           // gives Best. Another level added to the values would also be named
                           // Best, and googletest needs unique names.
                           return std::string(info.param[1] == '0' ? "Stored" : "Best");
                         });

TEST(ZipAppend, AppendedEntryLeavesBothReadable) {
  ZIPTEST_REQUIRE_TOOL(KV_ZIP_TOOL, "zip");
  ZIPTEST_REQUIRE_TOOL(KV_UNZIP_TOOL, "unzip");
  kvtest::TempDir dir("zipappend");
  WriteFile(dir.Path("first.txt"), kAlpha);
  const std::string path = dir.Path("log.zip");
  ASSERT_EQ(RunTool(KV_ZIP_TOOL, {"-q", path, "first.txt"}, dir.path().string()).status, 0);

  zip_t* zip = zip_archive_open(path.c_str(), 6, 'a');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_count(zip), 1);
  ASSERT_EQ(WriteEntries(zip, {{"second.txt", kBeta}}), 0);
  EXPECT_EQ(zip_entry_count(zip), 2);
  // Appending does not read.
  EXPECT_EQ(zip_entry_open_by_index(zip, 0), -4);
  // The close writes the new entry to the file, so it has to come before unzip looks at it.
  ASSERT_EQ(zip_archive_close(zip), 0);

  const ToolResult test = RunTool(KV_UNZIP_TOOL, {"-t", path});
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("testing: first.txt"), std::string::npos) << test.output;
  EXPECT_NE(test.output.find("testing: second.txt"), std::string::npos) << test.output;
  // With -p unzip sends the bare content to its output, which allows a comparison byte for byte.
  EXPECT_EQ(ToBytes(RunTool(KV_UNZIP_TOOL, {"-p", path, "first.txt"}).output), kAlpha);
  EXPECT_EQ(ToBytes(RunTool(KV_UNZIP_TOOL, {"-p", path, "second.txt"}).output), kBeta);
}

TEST(ZipAppend, MissingArchiveIsNotCreated) {
  kvtest::TempDir dir("zipappend");
  // Append, delete and read all need an existing archive; mode w is the one that makes a new file.
  for (char mode : {'a', 'd', 'r'}) {
    EXPECT_EQ(zip_archive_open(dir.Path("missing.zip").c_str(), 6, mode), nullptr) << mode;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing.zip")));
  // Neither is a file that is no archive opened.
  WriteFile(dir.Path("text.zip"), ToBytes("not an archive at all, just some text"));
  EXPECT_EQ(zip_archive_open(dir.Path("text.zip").c_str(), 0, 'r'), nullptr);
  EXPECT_EQ(zip_archive_open(dir.Path("text.zip").c_str(), 0, 'a'), nullptr);
  // A new archive needs a folder to live in.
  EXPECT_EQ(zip_archive_open(dir.Path("no/such/folder.zip").c_str(), 0, 'w'), nullptr);
}

TEST(ZipRead, EmptyEntryReadsAsEmptyBuffer) {
  const Bytes archive = MemoryArchive(6, {{"empty.txt", {}}});
  zip_t* zip = zip_memory_open(archive.data(), archive.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "empty.txt"), 0);
  void* data = nullptr;
  size_t size = 1;
  EXPECT_EQ(zip_entry_read_to_heap(zip, &data, &size), 0);
  // An empty entry still yields a real buffer, which tells it apart from a refused read, where the
  // pointer is null. It has to be freed like any other.
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  free(data);
  zip_archive_close(zip);
}

}  // namespace
