// Archives written through the wrapper, checked by reading them back and by
// the archive tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/Libs/zip/zip_test_support.h"
#include "tests/support/temp_dir.h"

using namespace ziptest;

namespace {

// Writes archives through the wrapper and judges them by reading them back, by outside tools and
// by their exact size. The parameterized part sends the same sample entries through each pairing
// of compression level and destination; Write always ends with a file on disk, so the checks need
// not know where the archive was built. The remaining tests pin down the life of a handle: entries
// are opened, filled and finished one at a time, taking a copy finishes the archive, and closing
// either writes the file or gives it up. The last two build archives at the limits of the plain
// zip format.
struct WriteCase {
  int level;
  bool in_memory;
};

// Gives names such as FileLevel10 or MemoryLevel0. googletest accepts just letters, digits and
// underscores here, and the names must differ between cases.
std::string CaseName(const ::testing::TestParamInfo<WriteCase>& info) {
  return std::string(info.param.in_memory ? "Memory" : "File") + "Level" + std::to_string(info.param.level);
}

// The order matters: kStoredNames lists the stored names at the same positions, and the tests pair
// both lists by index. The set covers an empty entry, compressible text, data that hardly
// compresses and a name with a backslash.
const std::vector<NamedData>& SampleEntries() {
  static const std::vector<NamedData> entries = {
      {"empty.txt", {}},
      {"text.txt", TextBytes(20000)},
      {"noise.bin", NoiseBytes(100000, 7)},
      {"folder\\inner.txt", ToBytes("inside the folder\n")},
  };
  return entries;
}

// The names as the archive stores them.
const std::vector<std::string> kStoredNames = {"empty.txt", "text.txt", "noise.bin", "folder/inner.txt"};

// zipinfo's line for an entry, or "".
std::string ZipinfoLine(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // The name must end the line and follow a space. Looking for inner.txt would therefore not
    // match the line of folder/inner.txt, where a slash comes before it. The length test comes
    // first and keeps the index of that space from going below zero.
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
        line[line.size() - name.size() - 1] == ' ') {
      return line;
    }
  }
  return "";
}

class WrittenArchive : public ::testing::TestWithParam<WriteCase> {
 protected:
  // Writes the sample entries and answers the archive file's path.
  std::string Write() {
    const std::string path = dir_.Path("written.zip");
    if (GetParam().in_memory) {
      const Bytes bytes = MemoryArchive(GetParam().level, SampleEntries());
      EXPECT_FALSE(bytes.empty());
      WriteFile(path, bytes);
    } else {
      zip_t* zip = zip_archive_open(path.c_str(), GetParam().level, 'w');
      EXPECT_NE(zip, nullptr);
      // ASSERT macros return without a value and cannot be used in a function that answers a
      // string, so the null handle is checked by hand.
      if (zip == nullptr) return path;
      EXPECT_EQ(WriteEntries(zip, SampleEntries()), 0);
      EXPECT_EQ(zip_archive_close(zip), 0);
    }
    return path;
  }

  kvtest::TempDir dir_{"zipwrite"};
};

TEST_P(WrittenArchive, ReadsBackThroughTheWrapper) {
  const std::string path = Write();
  const Bytes bytes = ReadFile(path);
  zip_t* from_file = zip_archive_open(path.c_str(), 0, 'r');
  zip_t* from_memory = zip_memory_open(bytes.data(), bytes.size(), 0, 'r');
  // Runs the same checks on the file and on its bytes in memory, so both ways of opening must
  // agree.
  for (zip_t* zip : {from_file, from_memory}) {
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_entry_count(zip), 4);
    for (int64_t i = 0; i < 4; ++i) {
      ASSERT_EQ(zip_entry_open_by_index(zip, i), 0);
      EXPECT_STREQ(zip_entry_get_name(zip), kStoredNames[size_t(i)].c_str());
      // The size is the uncompressed one, whatever the level.
      EXPECT_EQ(zip_entry_get_size(zip), SampleEntries()[size_t(i)].data.size());
      EXPECT_EQ(ReadOpenEntry(zip), SampleEntries()[size_t(i)].data) << kStoredNames[size_t(i)];
      EXPECT_EQ(zip_entry_finish(zip), 0);
    }
    // The backslash name is found under either spelling.
    ASSERT_EQ(zip_entry_open(zip, "folder\\inner.txt"), 0);
    EXPECT_STREQ(zip_entry_get_name(zip), "folder/inner.txt");
    ASSERT_EQ(zip_entry_open(zip, "folder/inner.txt"), 0);
    EXPECT_EQ(ReadOpenEntry(zip), ToBytes("inside the folder\n"));
    EXPECT_EQ(zip_archive_close(zip), 0);
  }
}

TEST_P(WrittenArchive, PassesTheArchiveTools) {
  ZIPTEST_REQUIRE_TOOL(KV_UNZIP_TOOL, "unzip");
  ZIPTEST_REQUIRE_TOOL(KV_ZIPINFO_TOOL, "zipinfo");
  const std::string path = Write();

  const ToolResult test = RunTool(KV_UNZIP_TOOL, {"-t", path});
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;

  for (size_t i = 0; i < kStoredNames.size(); ++i) {
    const ToolResult piped = RunTool(KV_UNZIP_TOOL, {"-p", path, kStoredNames[i]});
    EXPECT_EQ(piped.status, 0);
    // An outside reader must restore the same bytes, including none at all for empty.txt.
    EXPECT_EQ(ToBytes(piped.output), SampleEntries()[i].data) << kStoredNames[i];
  }

  const ToolResult info = RunTool(KV_ZIPINFO_TOOL, {path});
  ASSERT_EQ(info.status, 0) << info.output;
  for (const std::string& name : kStoredNames) {
    const std::string line = ZipinfoLine(info.output, name);
    ASSERT_FALSE(line.empty()) << name << " missing in\n" << info.output;
    // The listing must begin with a regular file of mode 0644, although these entries come from
    // memory and have no file to take a mode from. The mark unx says that the archive names Unix
    // as its host.
    EXPECT_EQ(line.rfind("-rw-r--r--", 0), 0u) << line;
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    if (GetParam().level == 0) {
      EXPECT_NE(line.find(" stor "), std::string::npos) << line;
    } else {
      // There is no space after def because zipinfo adds a letter for the kind of deflate, as in
      // defN or defX. The check covers all entries, so even empty.txt and noise.bin must be
      // deflated and not stored above level 0.
      EXPECT_NE(line.find(" def"), std::string::npos) << line;
    }
    // defX is zipinfo's mark for maximum compression, expected at level 10 on top of the general
    // check.
    if (GetParam().level == 10) {
      EXPECT_NE(line.find(" defX "), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, WrittenArchive,
                         ::testing::Values(WriteCase{0, false}, WriteCase{1, false}, WriteCase{6, false},
                                           WriteCase{10, false}, WriteCase{0, true}, WriteCase{1, true},
                                           WriteCase{6, true}, WriteCase{10, true}),
                         CaseName);

TEST(ZipWrite, MemoryCopyCanBeTakenAgainAndDoesNotChange) {
  zip_t* zip = zip_memory_open(nullptr, 0, 6, 'w');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(WriteEntries(zip, {{"FwOperationLog.txt", ToBytes("line one\nline two\n")}}), 0);
  void* first = nullptr;
  void* second = nullptr;
  size_t first_size = 0, second_size = 0;
  ASSERT_GT(zip_memory_take_copy(zip, &first, &first_size), 0);
  ASSERT_GT(zip_memory_take_copy(zip, &second, &second_size), 0);
  ASSERT_EQ(first_size, second_size);
  // Equal bytes at different addresses: each call hands out its own buffer, so each is freed on
  // its own and the first remains valid after the second call.
  EXPECT_EQ(memcmp(first, second, first_size), 0);
  EXPECT_NE(first, second);
  // The archive is finished: no further entries.
  EXPECT_EQ(zip_entry_open(zip, "late.txt"), -4);
  EXPECT_EQ(zip_memory_close(zip), 0);

  zip_t* reader = zip_memory_open(first, first_size, 6, 'r');
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(zip_entry_open(reader, "FwOperationLog.txt"), 0);
  EXPECT_EQ(ReadOpenEntry(reader), ToBytes("line one\nline two\n"));
  zip_archive_close(reader);
  free(first);
  free(second);
}

TEST(ZipWrite, ArchiveWithoutEntriesIsAnEmptyArchive) {
  kvtest::TempDir dir("zipempty");
  const std::string path = dir.Path("empty.zip");
  zip_t* zip = zip_archive_open(path.c_str(), 6, 'w');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_archive_close(zip), 0);
  EXPECT_EQ(ReadFile(path).size(), 22u);

  const Bytes in_memory = MemoryArchive(6, {});
  // An empty archive comes out byte for byte the same from the file and the memory route.
  EXPECT_EQ(in_memory, ReadFile(path));

  for (zip_t* reader : {zip_archive_open(path.c_str(), 0, 'r'),
                        zip_memory_open(in_memory.data(), in_memory.size(), 0, 'r')}) {
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(zip_entry_count(reader), 0);
    // With no entries even index 0 is out of range.
    EXPECT_EQ(zip_entry_open_by_index(reader, 0), -10);
    zip_archive_close(reader);
  }
}

TEST(ZipWrite, ArchiveThatCannotBeWrittenAnswersCloseError) {
  // libzip writes at the close; a folder gone by then fails it.
  kvtest::TempDir dir("zipclose");
  std::filesystem::create_directories(dir.Path("gone"));
  zip_t* zip = zip_archive_open(dir.Path("gone/a.zip").c_str(), 6, 'w');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(WriteEntries(zip, {{"a.txt", ToBytes("abc")}}), 0);
  // The folder goes away after the entry was accepted but before anything was written, so the
  // error can first show in the result of the close. Callers must check that result to know that
  // the archive exists.
  std::filesystem::remove_all(dir.Path("gone"));
  EXPECT_EQ(zip_archive_close(zip), -25);
}

// A new archive over an existing one replaces it only when it is written
// whole: the old archive stays as it was while the new one is open, after a
// failed add and after a discard; a path where nothing was leaves nothing.
TEST(ZipWrite, AnExistingArchiveStaysWholeUntilItsReplacementIsWritten) {
  kvtest::TempDir dir("zipaside");
  const std::string path = dir.Path("kept.zip");
  const Bytes old = MemoryArchive(6, {{"old.txt", ToBytes("old history")}});
  WriteFile(path, old);

  zip_t* zip = zip_archive_open(path.c_str(), 6, 'w');
  ASSERT_NE(zip, nullptr);
  // Opening in mode w does not truncate the file at the path.
  EXPECT_EQ(ReadFile(path), old);
  ASSERT_EQ(WriteEntries(zip, {{"new.txt", ToBytes("new")}}), 0);
  EXPECT_EQ(zip_memory_close(zip), 0);  // given up: nothing written
  EXPECT_EQ(ReadFile(path), old);

  const std::string present = dir.File("present.txt", "present");
  const std::string missing = dir.Path("missing.txt");
  const char* with_missing[] = {present.c_str(), missing.c_str()};
  // The first file exists and the second does not, so the failure comes with an archive already
  // begun.
  EXPECT_EQ(zip_create_archive_file(path.c_str(), with_missing, 2), -19);
  EXPECT_EQ(ReadFile(path), old);

  const std::string fresh = dir.Path("fresh.zip");
  zip_t* unfinished = zip_archive_open(fresh.c_str(), 6, 'w');
  ASSERT_NE(unfinished, nullptr);
  EXPECT_EQ(zip_memory_close(unfinished), 0);
  EXPECT_FALSE(std::filesystem::exists(fresh));

  const char* only_present[] = {present.c_str()};
  ASSERT_EQ(zip_create_archive_file(path.c_str(), only_present, 1), 0);
  zip_t* reader = zip_archive_open(path.c_str(), 0, 'r');
  ASSERT_NE(reader, nullptr);
  // One entry and not two: the successful write replaces the old archive and does not add to it.
  EXPECT_EQ(zip_entry_count(reader), 1);
  EXPECT_EQ(zip_entry_open(reader, "present.txt"), 0);
  zip_archive_close(reader);
}

TEST(ZipWrite, OnlyOneEntryIsOpenAtATime) {
  // An entry begun and not finished is dropped when the next one opens, and
  // when the archive is finished.
  zip_t* zip = zip_memory_open(nullptr, 0, 6, 'w');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "dropped.txt"), 0);
  ASSERT_EQ(zip_entry_put_data(zip, "lost", 4), 0);
  ASSERT_EQ(zip_entry_open(zip, "kept.txt"), 0);
  EXPECT_STREQ(zip_entry_get_name(zip), "kept.txt");
  // The new entry starts from 0; the four bytes of the dropped one are not carried over.
  EXPECT_EQ(zip_entry_get_size(zip), 0u);
  ASSERT_EQ(zip_entry_put_data(zip, "kept", 4), 0);
  ASSERT_EQ(zip_entry_finish(zip), 0);
  // The entry was closed by the finish before, so a second one finds nothing open.
  EXPECT_EQ(zip_entry_finish(zip), -3);
  ASSERT_EQ(zip_entry_open(zip, "unfinished.txt"), 0);
  ASSERT_EQ(zip_entry_put_data(zip, "never", 5), 0);
  void* copy = nullptr;
  size_t size = 0;
  // Taking the copy finishes the archive while unfinished.txt is still open, which drops that
  // entry. Of three entries opened, one was finished, and one is counted below.
  ASSERT_GT(zip_memory_take_copy(zip, &copy, &size), 0);
  zip_memory_close(zip);

  zip_t* reader = zip_memory_open(copy, size, 0, 'r');
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(zip_entry_count(reader), 1);
  ASSERT_EQ(zip_entry_open_by_index(reader, 0), 0);
  EXPECT_STREQ(zip_entry_get_name(reader), "kept.txt");
  EXPECT_EQ(ReadOpenEntry(reader), ToBytes("kept"));
  zip_archive_close(reader);
  free(copy);
}

TEST(ZipWrite, EntryNamesStayUnique) {
  zip_t* zip = zip_memory_open(nullptr, 0, 0, 'w');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(WriteEntries(zip, {{"a\\b.txt", ToBytes("one")}}), 0);
  // The first entry was stored as a/b.txt, so the other spelling is a duplicate and is refused
  // with -14. The count stays at 1.
  EXPECT_EQ(zip_entry_open(zip, "a/b.txt"), -14);
  EXPECT_EQ(zip_entry_count(zip), 1);
  zip_memory_close(zip);
}

TEST(ZipWrite, CallerCompressedDataFlagRefusesNewEntries) {
  // The flag is combined with an ordinary level 6. The open of the archive succeeds, and the
  // refusal comes with the first entry.
  zip_t* zip = zip_memory_open(nullptr, 0, 0x400 | 6, 'w');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_open(zip, "a.txt"), -5);
  EXPECT_EQ(zip_entry_get_name(zip), nullptr);
  zip_memory_close(zip);
}

TEST(ZipWrite, EntryCountStopsBelowZip64) {
  zip_t* zip = zip_memory_open(nullptr, 0, 0, 'w');
  ASSERT_NE(zip, nullptr);
  char name[16];
  // The plain zip format counts entries in 16 bits, so 65535 is the highest number it can hold.
  // The names run from e00000 to e65534, all different, since a repeated name would be refused for
  // another reason.
  for (int i = 0; i < 65535; ++i) {
    snprintf(name, sizeof name, "e%05d", i);
    ASSERT_EQ(zip_entry_open(zip, name), 0) << i;
    ASSERT_EQ(zip_entry_finish(zip), 0) << i;
  }
  EXPECT_EQ(zip_entry_count(zip), 65535);
  // The entry numbered 65536 is refused with -6, and the count is unchanged.
  EXPECT_EQ(zip_entry_open(zip, "one-too-many"), -6);
  EXPECT_EQ(zip_entry_count(zip), 65535);
  zip_memory_close(zip);
}

TEST(ZipWrite, ArchiveSizeStopsBelowZip64) {
  // An archive file of almost 4 GiB (its one entry's data is a hole in a
  // sparse file) takes no further entry.
  kvtest::TempDir dir("zipbig");
  const std::string path = dir.Path("big.zip");
  const uint64_t total = 0xFFFFFFF0u;
  const std::string name = "big";
  // Works back from the wanted file size: the local header takes 30 + 3 bytes, the central
  // directory entry 46 + 3 and the end record 22. That leaves 4,294,967,280 - 33 - 49 - 22 =
  // 4,294,967,176 bytes of data.
  const uint64_t data_size = total - (30 + name.size()) - (46 + name.size()) - 22;
  Bytes head;
  // The local header, field by field in little-endian order. Method 0 means stored, which is why
  // both sizes are the same, and the first 32-bit zero covers the time and date fields together.
  // The checksum stays 0, as the test does not read the data.
  Put32(&head, 0x04034B50);
  Put16(&head, 20);
  Put16(&head, 0);
  Put16(&head, 0);
  Put32(&head, 0);
  Put32(&head, 0);
  Put32(&head, uint32_t(data_size));
  Put32(&head, uint32_t(data_size));
  Put16(&head, uint32_t(name.size()));
  Put16(&head, 0);
  head.insert(head.end(), name.begin(), name.end());
  // The central directory begins right after the data, at 33 + 4,294,967,176 = 4,294,967,209,
  // which still fits into 32 bits.
  const uint32_t central = uint32_t(head.size() + data_size);
  Bytes tail;
  Put32(&tail, 0x02014B50);
  // The high byte 3 names Unix as the host, and the low byte, 20, stands for format version 2.0.
  Put16(&tail, 0x0314);
  Put16(&tail, 20);
  Put16(&tail, 0);
  Put16(&tail, 0);
  Put32(&tail, 0);
  Put32(&tail, 0);
  Put32(&tail, uint32_t(data_size));
  Put32(&tail, uint32_t(data_size));
  Put16(&tail, uint32_t(name.size()));
  Put16(&tail, 0);
  Put16(&tail, 0);
  Put16(&tail, 0);
  Put16(&tail, 0);
  Put32(&tail, 0x81A40000u);
  Put32(&tail, 0);
  tail.insert(tail.end(), name.begin(), name.end());
  // Taken before the end record is added to the same buffer, so it covers the directory entry
  // alone: 46 + 3 = 49 bytes.
  const uint32_t central_size = uint32_t(tail.size());
  Put32(&tail, 0x06054B50);
  Put32(&tail, 0);
  Put16(&tail, 1);
  Put16(&tail, 1);
  Put32(&tail, central_size);
  Put32(&tail, central);
  Put16(&tail, 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  // Writing at this offset makes the file its full length, and the range between head and tail is
  // left unwritten as the hole.
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(central)), ssize_t(tail.size()));
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Confirms the arithmetic: 4,294,967,209 + 49 + 22 gives the total, 15 bytes below the 32-bit
  // maximum.
  ASSERT_EQ(uint64_t(st.st_size), total);

  zip_t* zip = zip_archive_open(path.c_str(), 0, 'a');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_count(zip), 1);
  // Even an empty entry named x needs 31 bytes of local header and 47 of directory entry, 78 in
  // all, where 15 are left. The limit shows at the opening of the entry, not at the close.
  EXPECT_EQ(zip_entry_open(zip, "x"), -6);
  // The refusal does not spoil the session: the close succeeds and the file keeps its size.
  EXPECT_EQ(zip_archive_close(zip), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), total);
}

}  // namespace
