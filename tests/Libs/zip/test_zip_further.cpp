// The further operations: entry details, zip64 query, adding files,
// reading without allocation, extracting entries and whole archives,
// deleting entries and making an archive from files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "tests/Libs/zip/zip_test_support.h"
#include "tests/support/temp_dir.h"

using namespace ziptest;

namespace {

// Exercises the zip wrapper's C interface on archives built from raw entries, written through the
// wrapper or made by command-line tools, and checks results as well as exact negative error codes.
// A typical test writes in memory or in a temporary folder, closes the handle and opens the result
// again in mode r, so that what was really stored is compared. TreeEntries and ExpectTree form a
// pair: one describes a folder tree as entries, the other checks that tree on disk after
// extraction. Checks that need an outside tool stand last in their tests, so a missing tool does
// not cost the checks before them.
constexpr uint32_t kCheckCrc = 0xCBF43926u;  // CRC-32 of "123456789"

// Uses lstat, so a symbolic link answers its own mode and not that of its target; ExpectTree
// relies on this to recognise dir/link. A path that cannot be looked at answers 0, which fails the
// S_ISDIR and S_ISLNK checks as well as comparisons with real permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Sets the process umask for one test.
class Umask {
 public:
  // umask sets the new mask and returns the previous one in the same call, so the initializer both
  // applies the mask and keeps what the destructor puts back. The mask belongs to the whole
  // process, not to a thread, and the destructor also runs when a failed ASSERT leaves the test
  // early.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Follows one entry from writing to reading. The entry is the second one, so its index must be 1
// and not the 0 that a lone entry would have.
TEST(ZipEntryDetails, IndexFolderAndCrc) {
  zip_t* writer = zip_memory_open(nullptr, 0, 6, 'w');
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(WriteEntries(writer, {{"first.txt", ToBytes("x")}}), 0);
  ASSERT_EQ(zip_entry_open(writer, "check.txt"), 0);
  EXPECT_EQ(zip_entry_get_index(writer), 1);
  // The data goes in as two pieces, so the checksum and the size must accumulate: 5 + 4 = 9 bytes,
  // and the CRC of "12345" continued with "6789" equals that of the nine digits in one go.
  ASSERT_EQ(zip_entry_put_data(writer, "12345", 5), 0);
  ASSERT_EQ(zip_entry_put_data(writer, "6789", 4), 0);
  EXPECT_EQ(zip_entry_get_crc32(writer), kCheckCrc);
  EXPECT_EQ(zip_entry_get_size(writer), 9u);
  ASSERT_EQ(zip_entry_finish(writer), 0);
  // Finishing closes the entry, and with no entry open the checksum query answers 0. The real
  // value has to be read before the finish.
  EXPECT_EQ(zip_entry_get_crc32(writer), 0u);
  void* bytes = nullptr;
  size_t size = 0;
  // The copy outlives the writer: it is still used after zip_memory_close and belongs to the
  // caller, who releases it with free once the reader is closed.
  ASSERT_GT(zip_memory_take_copy(writer, &bytes, &size), 0);
  zip_memory_close(writer);

  zip_t* reader = zip_memory_open(bytes, size, 0, 'r');
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(zip_entry_open(reader, "check.txt"), 0);
  EXPECT_EQ(zip_entry_get_index(reader), 1);
  EXPECT_EQ(zip_entry_get_crc32(reader), kCheckCrc);
  EXPECT_EQ(zip_entry_is_directory(reader), 0);
  zip_archive_close(reader);
  free(bytes);

  // Three separate marks each make an entry a folder: a trailing slash in the name, the DOS
  // directory bit 0x10, or a Unix directory mode in the upper 16 bits of the attributes, where
  // 0x41ED is octal 040755. The last entry carries 0x81A4, octal 100644, a regular file.
  const Bytes folders = BuildArchive({{"by-name/", "", 0x41ED0010u, 3},
                                      {"by-dos-attribute", "", 0x10, 0},
                                      {"by-unix-mode", "", 0x41ED0000u, 3},
                                      {"plain", "", 0x81A40000u, 3}});
  reader = zip_memory_open(folders.data(), folders.size(), 0, 'r');
  ASSERT_NE(reader, nullptr);
  for (int64_t i = 0; i < 4; ++i) {
    ASSERT_EQ(zip_entry_open_by_index(reader, i), 0);
    // Entries 0 to 2 are the three kinds of folder, so they expect 1, and entry 3 expects 0. The
    // name is printed on failure to tell which mark was missed.
    EXPECT_EQ(zip_entry_is_directory(reader), i < 3 ? 1 : 0) << zip_entry_get_name(reader);
  }
  zip_archive_close(reader);
}

TEST(ZipEntryDetails, Zip64Query) {
  const Bytes plain = MemoryArchive(6, {{"a.txt", ToBytes("abc")}});
  zip_t* zip = zip_memory_open(plain.data(), plain.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_archive_is_zip64(zip), 0);
  zip_archive_close(zip);

  // 5 << 30 is 5,368,709,120, more than the 4,294,967,295 a 32-bit size field can hold, so the
  // entry needs zip64 although its real data is four bytes. The test asks about the archive and
  // does not read the entry.
  const Bytes large = BuildArchive({{"large.bin", "tiny", 0x81A40000u, 3, uint64_t(5) << 30}});
  zip = zip_memory_open(large.data(), large.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_archive_is_zip64(zip), 1);
  zip_archive_close(zip);

  if (!HaveTool(KV_ZIP_TOOL)) GTEST_SKIP() << "the 'zip' tool is not installed (scripts/deps.sh installs it)";
  kvtest::TempDir dir("zip64");
  WriteFile(dir.Path("a.txt"), ToBytes("small\n"));
  // The option -fz makes the tool write zip64 structures even for this tiny file, so the answer
  // must come from the archive's format and not from its size. The second archive, made from the
  // same file without the option, is the counterpart that must answer 0.
  ASSERT_EQ(RunTool(KV_ZIP_TOOL, {"-q", "-fz", "forced.zip", "a.txt"}, dir.path().string()).status, 0);
  ASSERT_EQ(RunTool(KV_ZIP_TOOL, {"-q", "plain.zip", "a.txt"}, dir.path().string()).status, 0);
  zip = zip_archive_open(dir.Path("forced.zip").c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_archive_is_zip64(zip), 1);
  zip_archive_close(zip);
  zip = zip_archive_open(dir.Path("plain.zip").c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_archive_is_zip64(zip), 0);
  zip_archive_close(zip);
}

TEST(ZipPutFile, AddsFileDataAndPermissions) {
  kvtest::TempDir dir("zipputfile");
  const Bytes content = NoiseBytes(150000, 11);  // three blocks
  const std::string source = dir.Path("tool.sh");
  WriteFile(source, content);
  // The mode is set with chmod because it is not subject to the umask, whereas a mode given at
  // creation would be. 0750 also differs from the usual 0644 and 0755, so a default could not pass
  // for the stored mode.
  ASSERT_EQ(::chmod(source.c_str(), 0750), 0);
  const std::string path = dir.Path("packed.zip");
  zip_t* zip = zip_archive_open(path.c_str(), 6, 'w');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "tool.sh"), 0);
  ASSERT_EQ(zip_entry_put_file(zip, source.c_str()), 0);
  EXPECT_EQ(zip_entry_get_size(zip), content.size());
  ASSERT_EQ(zip_entry_finish(zip), 0);
  ASSERT_EQ(zip_archive_close(zip), 0);

  zip = zip_archive_open(path.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "tool.sh"), 0);
  EXPECT_EQ(ReadOpenEntry(zip), content);
  // The permission bits come back out on extraction.
  const std::string out = dir.Path("tool.out");
  ASSERT_EQ(zip_entry_extract_to_file(zip, out.c_str()), 0);
  EXPECT_EQ(ReadFile(out), content);
  EXPECT_EQ(ModeOf(out) & 0777, 0750u);
  zip_archive_close(zip);

  if (!HaveTool(KV_ZIPINFO_TOOL)) GTEST_SKIP() << "the 'zipinfo' tool is not installed (scripts/deps.sh installs it)";
  const ToolResult info = RunTool(KV_ZIPINFO_TOOL, {path});
  // This is 0750 spelled out: 7 is rwx for the owner, 5 is r-x for the group and 0 is --- for
  // others. The leading dash marks a regular file.
  EXPECT_NE(info.output.find("-rwxr-x---"), std::string::npos) << info.output;
}

TEST(ZipPutFile, MissingOrUnopenableFile) {
  kvtest::TempDir dir("zipputfile");
  // A socket can be looked at but not opened, even by root.
  const std::string socket_path = dir.Path("s");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A socket address has a short fixed path array. Strictly less than its size leaves room for the
  // terminating zero that the copy below includes by its + 1.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding is what creates the socket's node in the file system; without it the path would be one
  // more missing file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  zip_t* zip = zip_memory_open(nullptr, 0, 6, 'w');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_put_file(zip, dir.Path("x").c_str()), -3) << "no entry open";
  ASSERT_EQ(zip_entry_open(zip, "x"), 0);
  // A missing file and a null path share the code -3 with "no entry open", so a caller cannot tell
  // these three apart by the code. A file that exists but cannot be opened has its own, -16.
  EXPECT_EQ(zip_entry_put_file(zip, dir.Path("missing").c_str()), -3);
  EXPECT_EQ(zip_entry_put_file(zip, nullptr), -3);
  EXPECT_EQ(zip_entry_put_file(zip, socket_path.c_str()), -16);
  // After three refused files the entry is still open and still holds nothing.
  EXPECT_EQ(zip_entry_get_size(zip), 0u);
  zip_memory_close(zip);
  ::close(fd);
}

TEST(ZipEntryExtract, ToBufferFileAndCallback) {
  const Bytes content = TextBytes(200000);
  const Bytes archive = MemoryArchive(6, {{"big.txt", content}, {"empty.txt", {}}});
  zip_t* zip = zip_memory_open(archive.data(), archive.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "big.txt"), 0);

  // The buffer has ten spare bytes filled with 0xEE. The return value counts the content and not
  // the capacity, and the last spare byte must keep its fill.
  Bytes buffer(content.size() + 10, 0xEE);
  EXPECT_EQ(zip_entry_read_to_buffer(zip, buffer.data(), buffer.size()), int64_t(content.size()));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
  EXPECT_EQ(buffer.back(), 0xEE);
  // One byte too few is refused with -18 instead of giving a shortened result.
  EXPECT_EQ(zip_entry_read_to_buffer(zip, buffer.data(), content.size() - 1), -18);

  // Gathers what the extraction callback receives. The length of bytes doubles as the offset
  // expected for the next piece, and pieces counts accepted calls. With stop_after at SIZE_MAX the
  // collector does not stop in practice; a smaller value makes it refuse once that many bytes are
  // held.
  struct Collected {
    Bytes bytes;
    int pieces = 0;
    bool in_order = true;
    size_t stop_after = SIZE_MAX;
  } collected;
  // The lambda captures nothing, so it converts to a plain function pointer, and its state travels
  // through the context pointer. Returning the full size accepts a piece; returning 0 stops the
  // extraction.
  auto collect = [](void* context, uint64_t offset, const void* data, size_t size) -> size_t {
    auto* c = static_cast<Collected*>(context);
    if (offset != c->bytes.size()) c->in_order = false;
    if (c->bytes.size() >= c->stop_after) return 0;
    c->bytes.insert(c->bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    ++c->pieces;
    return size;
  };
  // The entry has already been read above, yet this extraction must begin again at offset 0, or
  // in_order would turn false on the first call.
  EXPECT_EQ(zip_entry_extract_with_callback(zip, collect, &collected), int64_t(content.size()));
  EXPECT_EQ(collected.bytes, content);
  EXPECT_GT(collected.pieces, 1);
  EXPECT_TRUE(collected.in_order);

  Collected stopping;
  // On the first call bytes is empty, 0 >= 1 is false and the piece is taken. On the second call
  // some bytes are held, so the callback answers 0 and the extraction ends with -29 after one
  // piece.
  stopping.stop_after = 1;
  EXPECT_EQ(zip_entry_extract_with_callback(zip, collect, &stopping), -29);
  EXPECT_EQ(stopping.pieces, 1);
  EXPECT_EQ(zip_entry_extract_with_callback(zip, nullptr, nullptr), -1);

  kvtest::TempDir dir("zipextract");
  EXPECT_EQ(zip_entry_extract_to_file(zip, dir.Path("big.txt").c_str()), 0);
  EXPECT_EQ(ReadFile(dir.Path("big.txt")), content);
  // Extracting a single entry does not make missing parent folders, unlike extracting a whole
  // archive, where deep/er is made on the way.
  EXPECT_EQ(zip_entry_extract_to_file(zip, dir.Path("no/folder/big.txt").c_str()), -19);
  EXPECT_EQ(zip_entry_extract_to_file(zip, ""), -19);

  ASSERT_EQ(zip_entry_open(zip, "empty.txt"), 0);
  // For an empty entry a null buffer of size 0 is a valid request and succeeds with 0 bytes.
  EXPECT_EQ(zip_entry_read_to_buffer(zip, nullptr, 0), 0);
  EXPECT_EQ(zip_entry_extract_to_file(zip, dir.Path("empty.txt").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("empty.txt")));
  EXPECT_EQ(std::filesystem::file_size(dir.Path("empty.txt")), 0u);
  zip_archive_close(zip);

  const Bytes folder = BuildArchive({{"folder/", "", 0x41ED0010u, 3}});
  zip = zip_memory_open(folder.data(), folder.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "folder/"), 0);
  // A folder entry has no content to give, so all three ways of reading refuse it with the same
  // -17.
  EXPECT_EQ(zip_entry_read_to_buffer(zip, buffer.data(), buffer.size()), -17);
  EXPECT_EQ(zip_entry_extract_to_file(zip, dir.Path("folder").c_str()), -17);
  EXPECT_EQ(zip_entry_extract_with_callback(zip, collect, &collected), -17);
  zip_archive_close(zip);
}

TEST(ZipDelete, DeletesEntriesByName) {
  kvtest::TempDir dir("zipdelete");
  const std::string path = dir.Path("three.zip");
  // Archives made elsewhere may hold a name twice; every such entry goes.
  WriteFile(path, BuildArchive({{"a.txt", "alpha"},
                                {"dir\\b.txt", "beta"},
                                {"c.txt", "gamma"},
                                {"dir/b.txt", "beta again"}}));

  zip_t* appender = zip_archive_open(path.c_str(), 6, 'a');
  ASSERT_NE(appender, nullptr);
  const char* names[] = {"dir/b.txt", "missing.txt"};
  EXPECT_EQ(zip_entries_delete(appender, names, 2), -4) << "mode a does not delete";
  // The appender is given up without writing, so the next open finds the file as it was first
  // made.
  zip_memory_close(appender);

  zip_t* zip = zip_archive_open(path.c_str(), 6, 'd');
  ASSERT_NE(zip, nullptr);
  // The result is the number of entries removed, not of names matched: dir\b.txt and dir/b.txt are
  // both hit by one name, and the unknown name is passed over without an error. 4 - 2 leaves 2.
  EXPECT_EQ(zip_entries_delete(zip, names, 2), 2);
  EXPECT_EQ(zip_entry_count(zip), 2);
  const char* empty[] = {""};
  EXPECT_EQ(zip_entries_delete(zip, empty, 1), -2);
  // A second deletion in the same session still finds entries past the
  // ones deleted first.
  const char* third[] = {"c.txt"};
  EXPECT_EQ(zip_entries_delete(zip, third, 1), 1);
  EXPECT_EQ(zip_entries_delete(zip, third, 1), 0);
  // The count follows deletions and additions before anything is closed: 2 - 1 = 1 here, then 3
  // with two new entries, then 2 once e.txt is gone.
  EXPECT_EQ(zip_entry_count(zip), 1);
  // Mode d also takes new entries.
  ASSERT_EQ(WriteEntries(zip, {{"d.txt", ToBytes("delta")}, {"e.txt", ToBytes("epsilon")}}), 0);
  EXPECT_EQ(zip_entry_count(zip), 3);
  const char* fifth[] = {"e.txt"};
  EXPECT_EQ(zip_entries_delete(zip, fifth, 1), 1);
  EXPECT_EQ(zip_entry_count(zip), 2);
  ASSERT_EQ(zip_archive_close(zip), 0);

  zip = zip_archive_open(path.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_count(zip), 2);
  std::vector<std::string> left;
  for (int64_t i = 0; i < 2; ++i) {
    ASSERT_EQ(zip_entry_open_by_index(zip, i), 0);
    left.push_back(zip_entry_get_name(zip));
  }
  // After reopening, the indexes have no gaps: a.txt was first and stays at 0, and d.txt moves up
  // to 1.
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "d.txt"}));
  ASSERT_EQ(zip_entry_open(zip, "d.txt"), 0);
  EXPECT_EQ(ReadOpenEntry(zip), ToBytes("delta"));
  zip_archive_close(zip);

  const std::string rewritten = dir.Path("rewritten.zip");
  // Keeps a copy of the two-entry archive for unzip at the end, because the next steps empty the
  // original.
  WriteFile(rewritten, ReadFile(path));

  // Deleting every entry leaves an empty archive.
  zip = zip_archive_open(path.c_str(), 0, 'd');
  ASSERT_NE(zip, nullptr);
  const char* all[] = {"a.txt", "d.txt"};
  EXPECT_EQ(zip_entries_delete(zip, all, 2), 2);
  EXPECT_EQ(zip_entry_count(zip), 0);
  ASSERT_EQ(zip_archive_close(zip), 0);
  // 22 bytes is the end-of-central-directory record without a comment, the one structure an empty
  // zip archive consists of.
  EXPECT_EQ(ReadFile(path).size(), 22u);
  zip = zip_archive_open(path.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip_entry_count(zip), 0);
  zip_archive_close(zip);

  ZIPTEST_REQUIRE_TOOL(KV_UNZIP_TOOL, "unzip");
  const ToolResult test = RunTool(KV_UNZIP_TOOL, {"-t", rewritten});
  EXPECT_EQ(test.status, 0) << test.output;
}

// ExpectTree checks these entries one for one, so the two must change together. A link's data is
// its target, and 0xA1FF is a Unix link mode. The note comes from a DOS host and brings no Unix
// permissions, its name holds "." parts that must vanish, and neither top nor deep/er has a folder
// entry of its own.
std::vector<RawEntry> TreeEntries() {
  return {
      {"dir/", "", 0x41ED0010u, 3},
      {"dir/run.sh", "#!/bin/sh\necho hi\n", 0x81E80000u, 3},  // mode 750
      {"dir/link", "run.sh", 0xA1FF0000u, 3},
      {"./top/./note.txt", "from a DOS host\n", 0x20, 0},
      {"deep/er/file.txt", "parents made on the way\n", 0x81A40000u, 3},
  };
}

// Expects a umask of 022 during the extraction. Items without a Unix mode in the archive get 0666
// & ~022 = 0644 for the note and 0777 & ~022 = 0755 for deep/er; the others must show the mode
// they were stored with.
void ExpectTree(const std::string& root) {
  EXPECT_TRUE(S_ISDIR(ModeOf(root + "/dir")));
  EXPECT_EQ(ModeOf(root + "/dir") & 0777, 0755u);
  EXPECT_EQ(ReadFile(root + "/dir/run.sh"), ToBytes("#!/bin/sh\necho hi\n"));
  EXPECT_EQ(ModeOf(root + "/dir/run.sh") & 0777, 0750u);
  EXPECT_TRUE(S_ISLNK(ModeOf(root + "/dir/link")));
  EXPECT_EQ(std::filesystem::read_symlink(root + "/dir/link"), "run.sh");
  EXPECT_EQ(ReadFile(root + "/top/note.txt"), ToBytes("from a DOS host\n"));
  EXPECT_EQ(ModeOf(root + "/top/note.txt") & 0777, 0644u);
  EXPECT_EQ(ModeOf(root + "/deep/er") & 0777, 0755u);
  EXPECT_EQ(ReadFile(root + "/deep/er/file.txt"), ToBytes("parents made on the way\n"));
}

// Matches the callback of the archive extraction: context is the caller's vector of strings, and 0
// means go on.
int Record(const char* path, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(path);
  return 0;
}

TEST(ZipExtractArchive, FromMemoryAndFromFile) {
  // Declared before the temporary folder, so the fixed mask covers that folder's making and
  // removal too.
  Umask mask(022);
  kvtest::TempDir dir("zipextract");
  const Bytes archive = BuildArchive(TreeEntries());
  std::vector<std::string> reported;
  const std::string from_memory = dir.Path("memory/nested");
  // Neither memory nor nested exists yet, so the extraction has to make the target folder with its
  // parent.
  ASSERT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), from_memory.c_str(), Record, &reported), 0);
  ExpectTree(from_memory);
  EXPECT_EQ(reported, (std::vector<std::string>{from_memory + "/dir", from_memory + "/dir/run.sh",
                                                from_memory + "/dir/link", from_memory + "/top/note.txt",
                                                from_memory + "/deep/er/file.txt"}));

  const std::string path = dir.Path("tree.zip");
  WriteFile(path, archive);
  const std::string from_file = dir.Path("file");
  ASSERT_EQ(zip_extract_archive_file(path.c_str(), from_file.c_str(), nullptr, nullptr), 0);
  ExpectTree(from_file);
  // Extracting again over the files replaces them.
  ASSERT_EQ(zip_extract_archive_file(path.c_str(), from_file.c_str(), nullptr, nullptr), 0);
  // The second pass also meets an existing folder and an existing link, and must leave the same
  // tree.
  ExpectTree(from_file);

  EXPECT_EQ(zip_extract_archive_file(dir.Path("missing.zip").c_str(), from_file.c_str(), nullptr, nullptr), -19);
  WriteFile(dir.Path("text.zip"), ToBytes("no archive"));
  EXPECT_EQ(zip_extract_archive_file(dir.Path("text.zip").c_str(), from_file.c_str(), nullptr, nullptr), -16);
  EXPECT_EQ(zip_extract_archive_memory("no archive", 10, from_file.c_str(), nullptr, nullptr), -16);
  // A regular file stands where the target folder should be, which answers -23.
  WriteFile(dir.Path("plain-file"), ToBytes("x"));
  EXPECT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), dir.Path("plain-file").c_str(), nullptr,
                                       nullptr),
            -23);
}

TEST(ZipExtractArchive, CallbackStopsTheExtraction) {
  kvtest::TempDir dir("zipextract");
  const Bytes archive = BuildArchive({{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
  int seen = 0;
  auto stop_at_first = [](const char*, void* context) {
    ++*static_cast<int*>(context);
    return 1;
  };
  // A stop asked for by the callback counts as success, so the result is 0 and not an error code.
  // The entry reported last stays on disk.
  EXPECT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), dir.Path("out").c_str(), stop_at_first, &seen),
            0);
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("out/one.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out/two.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out/three.txt")));
}

TEST(ZipCreateArchive, FromFiles) {
  kvtest::TempDir dir("zipcreate");
  std::filesystem::create_directories(dir.Path("x/y"));
  const std::string first = dir.File("x/first.txt", "first file\n");
  const std::string second = dir.File("x/y/second.bin", std::string(5000, 'z'));
  const std::string path = dir.Path("made.zip");
  const char* files[] = {first.c_str(), second.c_str()};
  // Entries are named after the last part of each path: x/first.txt is stored as first.txt and
  // x/y/second.bin as second.bin.
  ASSERT_EQ(zip_create_archive_file(path.c_str(), files, 2), 0);

  zip_t* zip = zip_archive_open(path.c_str(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_count(zip), 2);
  ASSERT_EQ(zip_entry_open(zip, "first.txt"), 0);
  EXPECT_EQ(ReadOpenEntry(zip), ToBytes("first file\n"));
  ASSERT_EQ(zip_entry_open(zip, "second.bin"), 0);
  EXPECT_EQ(ReadOpenEntry(zip), ToBytes(std::string(5000, 'z')));
  zip_archive_close(zip);

  EXPECT_EQ(zip_create_archive_file(nullptr, files, 2), -22);
  EXPECT_EQ(zip_create_archive_file("", files, 2), -22);
  const std::string missing = dir.Path("x/missing.txt");
  const char* with_missing[] = {first.c_str(), missing.c_str()};
  const std::string failed = dir.Path("failed.zip");
  EXPECT_EQ(zip_create_archive_file(failed.c_str(), with_missing, 2), -19);
  // The first file could be added, but one missing source fails the whole call, and no partial
  // archive is left behind.
  EXPECT_FALSE(std::filesystem::exists(failed));

  ZIPTEST_REQUIRE_TOOL(KV_UNZIP_TOOL, "unzip");
  const ToolResult test = RunTool(KV_UNZIP_TOOL, {"-t", path});
  EXPECT_EQ(test.status, 0) << test.output;
}

}  // namespace
