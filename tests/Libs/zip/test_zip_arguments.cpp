// Argument cases of every operation: null handles, wrong modes, levels,
// names, and the code texts.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/Libs/zip/zip_test_support.h"
#include "tests/support/temp_dir.h"

using namespace ziptest;

namespace {

// Calls the zip functions with null handles, wrong modes, bad levels and bad names, and compares
// each answer with a fixed code. The calls sit in tables of closures that a loop runs in order, so
// rows that share a handle also share its open entry and its state. Output variables live outside
// the tables, which lets a check after the loop prove that no refused call handed out a buffer.
// The remaining tests look at the default compression level through zipinfo and at the range of
// codes that have a text.
struct Case {
  const char* what;
  // Runs when the loop reaches the row, not when the table is built, so a row can rely on what
  // earlier rows did to a captured handle.
  std::function<int64_t()> call;
  // Wide enough for every answer in the tables; sizes, checksums and the null test on the name are
  // cast to it.
  int64_t expected;
};

// Answers the full size to say that everything was taken. The context is not used, so it may be
// null.
size_t TakeAll(void*, uint64_t, const void*, size_t size) { return size; }

TEST(ZipArguments, NullHandleAnswersNotInitialized) {
  void* buffer = nullptr;
  size_t size = 0;
  char scratch[4];
  const char* names[] = {"a"};
  // The name, size and CRC-32 queries answer null or 0 for a null handle; the other calls answer
  // -1. The name row turns its pointer into 0 or 1, so 0 means null.
  const std::vector<Case> cases = {
      {"archive close", [] { return zip_archive_close(nullptr); }, -1},
      {"memory close", [] { return zip_memory_close(nullptr); }, -1},
      {"take copy", [&] { return zip_memory_take_copy(nullptr, &buffer, &size); }, -1},
      {"entry count", [] { return zip_entry_count(nullptr); }, -1},
      {"entry open", [] { return zip_entry_open(nullptr, "a"); }, -1},
      {"open by index", [] { return zip_entry_open_by_index(nullptr, 0); }, -1},
      {"get name", [] { return int64_t(zip_entry_get_name(nullptr) != nullptr); }, 0},
      {"get size", [] { return int64_t(zip_entry_get_size(nullptr)); }, 0},
      {"read to heap", [&] { return zip_entry_read_to_heap(nullptr, &buffer, &size); }, -1},
      {"put data", [] { return zip_entry_put_data(nullptr, "x", 1); }, -1},
      {"finish", [] { return zip_entry_finish(nullptr); }, -1},
      {"is zip64", [] { return zip_archive_is_zip64(nullptr); }, -1},
      {"get index", [] { return zip_entry_get_index(nullptr); }, -1},
      {"is directory", [] { return zip_entry_is_directory(nullptr); }, -1},
      {"crc32", [] { return int64_t(zip_entry_get_crc32(nullptr)); }, 0},
      {"put file", [] { return zip_entry_put_file(nullptr, "/etc/hostname"); }, -1},
      {"read to buffer", [&] { return zip_entry_read_to_buffer(nullptr, scratch, sizeof scratch); }, -1},
      {"extract to file", [] { return zip_entry_extract_to_file(nullptr, "/nonexistent/x"); }, -1},
      {"extract with callback", [] { return zip_entry_extract_with_callback(nullptr, TakeAll, nullptr); }, -1},
      {"delete", [&] { return zip_entries_delete(nullptr, names, 1); }, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // Covers the take copy and read to heap rows, which both got the address of this pointer.
  EXPECT_EQ(buffer, nullptr);
}

TEST(ZipArguments, OpensRefuseBadArguments) {
  kvtest::TempDir dir("ziparg");
  const std::string path = dir.Path("a.zip");
  // A valid archive, so a refusal in the table is due to the argument under test and not to the
  // contents.
  const Bytes archive = MemoryArchive(0, {{"a.txt", ToBytes("a")}});
  WriteFile(path, archive);
  struct OpenCase {
    const char* what;
    std::function<zip_t*()> open;
    bool opens;
  };
  // Levels from -1 to 10 open and 11 does not; 0x400 | 15 is refused too, since its low four bits
  // hold 15. In memory, 'w' wants null data and size 0, 'r' wants both present, and 'a' and 'd'
  // are refused even with a valid archive.
  const std::vector<OpenCase> cases = {
      {"null path", [] { return zip_archive_open(nullptr, 0, 'r'); }, false},
      {"empty path", [] { return zip_archive_open("", 0, 'r'); }, false},
      {"unknown mode", [&] { return zip_archive_open(path.c_str(), 0, 'x'); }, false},
      {"file level 11", [&] { return zip_archive_open(path.c_str(), 11, 'r'); }, false},
      {"file level 15 with flags", [&] { return zip_archive_open(path.c_str(), 0x400 | 15, 'r'); }, false},
      {"file level -1", [&] { return zip_archive_open(path.c_str(), -1, 'r'); }, true},
      {"file level 10", [&] { return zip_archive_open(path.c_str(), 10, 'r'); }, true},
      {"memory level 11", [] { return zip_memory_open(nullptr, 0, 11, 'w'); }, false},
      {"memory level -1", [] { return zip_memory_open(nullptr, 0, -1, 'w'); }, true},
      {"memory write with data", [&] { return zip_memory_open(archive.data(), archive.size(), 0, 'w'); }, false},
      {"memory write with size", [] { return zip_memory_open(nullptr, 10, 0, 'w'); }, false},
      {"memory read without data", [] { return zip_memory_open(nullptr, 0, 0, 'r'); }, false},
      {"memory read of size 0", [&] { return zip_memory_open(archive.data(), 0, 0, 'r'); }, false},
      {"memory append", [&] { return zip_memory_open(archive.data(), archive.size(), 0, 'a'); }, false},
      {"memory delete", [&] { return zip_memory_open(archive.data(), archive.size(), 0, 'd'); }, false},
      {"memory read", [&] { return zip_memory_open(archive.data(), archive.size(), 0, 'r'); }, true},
  };
  for (const OpenCase& c : cases) {
    zip_t* zip = c.open();
    EXPECT_EQ(zip != nullptr, c.opens) << c.what;
    // Closes file and memory handles alike. The file archives that open here are all in mode 'r',
    // so they have nothing left to write.
    if (zip != nullptr) zip_memory_close(zip);
  }
}

TEST(ZipArguments, LevelMinusOneWritesDeflateLevelSix) {
  ZIPTEST_REQUIRE_TOOL(KV_ZIPINFO_TOOL, "zipinfo");
  kvtest::TempDir dir("ziparg");
  const std::string path = dir.Path("default.zip");
  zip_t* zip = zip_archive_open(path.c_str(), -1, 'w');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(WriteEntries(zip, {{"a.txt", TextBytes(3000)}}), 0);
  // The close has to come before zipinfo runs, because a zip archive's central directory stands at
  // its end and is written last.
  ASSERT_EQ(zip_archive_close(zip), 0);
  const ToolResult info = RunTool(KV_ZIPINFO_TOOL, {path});
  // zipinfo prints defN for normal deflate, stor for a stored entry and defX for maximum
  // compression. The blanks around it match the whole column, not part of a longer word.
  EXPECT_NE(info.output.find(" defN "), std::string::npos) << info.output;
}

TEST(ZipArguments, ModesAndNamesAnswerTheirCodes) {
  const Bytes archive = MemoryArchive(0, {{"a.txt", ToBytes("abc")}});
  zip_t* reader = zip_memory_open(archive.data(), archive.size(), 0, 'r');
  zip_t* writer = zip_memory_open(nullptr, 0, 6, 'w');
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  void* buffer = nullptr;
  size_t size = 0;
  // Holds the 3 bytes of a.txt with room to spare; the last row passes 2 as the size, so -18 comes
  // from that number alone.
  char scratch[8];
  const char* names[] = {"a.txt"};
  // The order of the rows matters. The rows that expect -3 for a missing entry must run before
  // "reader: open", and the last two need the entry it leaves open. With one entry in the archive,
  // index 1 is the first outside the range and answers -10, as -1 does. Finishing without an entry
  // is an error for the writer but answers 0 for the reader.
  const std::vector<Case> cases = {
      {"reader: empty name", [&] { return zip_entry_open(reader, ""); }, -2},
      {"reader: null name", [&] { return zip_entry_open(reader, nullptr); }, -2},
      {"writer: empty name", [&] { return zip_entry_open(writer, ""); }, -2},
      {"writer: null name", [&] { return zip_entry_open(writer, nullptr); }, -2},
      {"writer: open by index", [&] { return zip_entry_open_by_index(writer, 0); }, -4},
      {"writer: read to heap", [&] { return zip_entry_read_to_heap(writer, &buffer, &size); }, -3},
      {"writer: read to buffer", [&] { return zip_entry_read_to_buffer(writer, scratch, sizeof scratch); }, -3},
      {"writer: put data without entry", [&] { return zip_entry_put_data(writer, "x", 1); }, -3},
      {"writer: finish without entry", [&] { return zip_entry_finish(writer); }, -3},
      {"writer: delete", [&] { return zip_entries_delete(writer, names, 1); }, -4},
      {"writer: take copy null out", [&] { return zip_memory_take_copy(writer, nullptr, &size); }, -1},
      {"reader: put data", [&] { return zip_entry_put_data(reader, "x", 1); }, -4},
      {"reader: put no data", [&] { return zip_entry_put_data(reader, nullptr, 0); }, 0},
      {"reader: put file", [&] { return zip_entry_put_file(reader, "/etc/hostname"); }, -4},
      {"reader: delete", [&] { return zip_entries_delete(reader, names, 1); }, -4},
      {"reader: read without entry", [&] { return zip_entry_read_to_heap(reader, &buffer, &size); }, -3},
      {"reader: read null out", [&] { return zip_entry_read_to_heap(reader, nullptr, &size); }, -1},
      {"reader: index without entry", [&] { return zip_entry_get_index(reader); }, -3},
      {"reader: folder query without entry", [&] { return zip_entry_is_directory(reader); }, -3},
      {"reader: finish without entry", [&] { return zip_entry_finish(reader); }, 0},
      {"reader: unknown name", [&] { return zip_entry_open(reader, "b.txt"); }, -3},
      {"reader: index = count", [&] { return zip_entry_open_by_index(reader, 1); }, -10},
      {"reader: negative index", [&] { return zip_entry_open_by_index(reader, -1); }, -10},
      {"reader: open", [&] { return zip_entry_open(reader, "a.txt"); }, 0},
      {"reader: entry size", [&] { return int64_t(zip_entry_get_size(reader)); }, 3},
      {"reader: buffer too small", [&] { return zip_entry_read_to_buffer(reader, scratch, 2); }, -18},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // Still null after the refused reads, so there is nothing to free.
  EXPECT_EQ(buffer, nullptr);
  zip_memory_close(reader);
  zip_memory_close(writer);

  kvtest::TempDir dir("ziparg");
  zip_t* file = zip_archive_open(dir.Path("f.zip").c_str(), 0, 'w');
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zip_memory_take_copy(file, &buffer, &size), -4) << "take copy of a file archive";
  // The refused copy must leave the archive in a state that still closes with 0.
  EXPECT_EQ(zip_archive_close(file), 0);
}

TEST(ZipArguments, ErrorTexts) {
  // Codes with a text run from -1 to -29. Success, the first code below the range and the positive
  // counterparts answer null.
  EXPECT_EQ(zip_error_text(0), nullptr);
  EXPECT_EQ(zip_error_text(-30), nullptr);
  EXPECT_EQ(zip_error_text(1), nullptr);
  EXPECT_EQ(zip_error_text(29), nullptr);
  EXPECT_STREQ(zip_error_text(-1), "not initialized");
  EXPECT_STREQ(zip_error_text(-6), "no zip 64 support");
  EXPECT_STREQ(zip_error_text(-17), "invalid entry type");
  EXPECT_STREQ(zip_error_text(-21), "out of memory");
  EXPECT_STREQ(zip_error_text(-29), "fwrite error");
  std::set<std::string> texts;
  for (int code = -1; code >= -29; --code) {
    // Stops the test on null, since building a std::string from a null pointer is undefined.
    ASSERT_NE(zip_error_text(code), nullptr) << code;
    texts.insert(zip_error_text(code));
  }
  // A set drops duplicates, so 29 entries mean that no two codes share a text.
  EXPECT_EQ(texts.size(), 29u);
}

}  // namespace
