// Files and directories by name: name rules, the walk to a file's
// directory, patterns and listings, status, information updates, deleting
// and moving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/test_mfm_files_support.h"

namespace mfm_files_names_test {

namespace {

using kvtest::FileBytes;
using kvtest::kOpenCreate;
using kvtest::kOpenRead;
using kvtest::LedgerHolds;
using kvtest::MountedVolume;
using kvtest::NoLockHeld;
using kvtest::Pattern;
using Listed = MountedVolume::Listed;

// A name may have 32 characters and one of 33 is refused. Both strings serve as file names and as
// directory components, because an overlong one gets a different status depending on where in the
// path it stands.
const std::string k32(32, 'n');
const std::string k33(33, 'n');

// Takes its list by value, so the caller's stays as it was. Expected lists in this file must be
// written in sorted order, since the tests do not depend on the order in which a listing delivers
// its entries.
std::vector<Listed> Sorted(std::vector<Listed> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Calls the name check directly, without a volume. An empty name, a wildcard and a slash are one
// kind of error, excess length another, and a null pointer a third.
TEST(FfsFileNames, NameRules) {
  struct Case {
    const char* name;
    uint32_t status;
  };
  const Case cases[] = {
      {"a", 0},
      {"file.txt", 0},
      {k32.c_str(), 0},
      {k33.c_str(), MFM_ERR_NAME_TOO_LONG},
      {"", MFM_ERR_BAD_NAME},
      {"a?", MFM_ERR_BAD_NAME},
      {"*", MFM_ERR_BAD_NAME},
      {"a/b", MFM_ERR_BAD_NAME},
      {nullptr, MFM_ERR_ARGUMENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name != nullptr ? k.name : "(none)");
    EXPECT_EQ(check_file_name(k.name), k.status);
  }
  // The name is whatever follows the last slash, and the whole path if there is none. A trailing
  // slash therefore leaves an empty name, which the name check above refuses.
  EXPECT_STREQ(MFM_PathName("/a/b/c.txt"), "c.txt");
  EXPECT_STREQ(MFM_PathName("c.txt"), "c.txt");
  EXPECT_STREQ(MFM_PathName("/a/"), "");
}

// The pattern has to cover the whole name and case counts. A star stands for any run of
// characters, also an empty one, and a question mark for exactly one character.
TEST(FfsFileNames, PatternMatching) {
  struct Case {
    const char* name;
    const char* pattern;
    int match;
  };
  // In "a*?c" the star may be empty and the question mark takes the b of "abc", but "ac" has
  // nothing left for it. For "abcbd" against "a*bd" the matcher must give up the first b and let
  // the star take "bc", so a match that stops at the first fitting letter would fail here.
  const Case cases[] = {
      {"a.txt", "*.txt", 1},   {"b.txt", "*.txt", 1},  {"a.bin", "*.txt", 0},
      {".txt", "*.txt", 1},    {"a.txt.bak", "*.txt", 0}, {"x", "?", 1},
      {"xy", "?", 0},          {"", "?", 0},           {"", "", 1},
      {"a", "", 0},            {"", "*", 1},           {"anything", "*", 1},
      {"abc", "a**c", 1},      {"abc", "a*?c", 1},     {"ac", "a*?c", 0},
      {"aXbXc", "a*b*c", 1},   {"abcbd", "a*bd", 1},   {"ABC", "abc", 0},
      {"abc", "abc", 1},       {"abc", "ab", 0},       {"ab", "abc", 0},
      {"mississippi", "m*iss*ppi", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << k.name << "\" vs \"" << k.pattern << '"');
    EXPECT_EQ(match_pattern(k.name, k.pattern), k.match);
  }
}

// Tests the walk that the calls taking a path depend on: it resolves the directories in front of
// the last component and returns the id of the directory reached.
TEST(FfsFileNames, WalkToTheParentDirectory) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/a"), 0u);
  ASSERT_EQ(v.MakeDir("/a/b"), 0u);
  ASSERT_EQ(v.MakeFile("/f", Pattern(5, 1)), 0u);
  MFM_FileStatus a{};
  MFM_FileStatus b{};
  ASSERT_EQ(v.Stat("/a/b", &b), 0u);
  ASSERT_EQ(v.Stat("/a", &a), 0u);
  // The status gives a directory's parent id but not its own, so the id of /a is read from its
  // child /a/b.
  const uint32_t a_id = b.parent_id;
  ASSERT_GT(a_id, MFM_ROOT_DIR_ID);
  struct Case {
    std::string path;
    uint32_t status;
    bool in_a;  // else the root
  };
  // The leading slash is optional and doubled slashes count as one. The last component need not
  // exist and may be empty, as in "a/", but its length is checked. A file in the place of a
  // directory gives the same status as a missing directory.
  const Case cases[] = {
      {"x", 0, false},
      {"/x", 0, false},
      {"a/x", 0, true},
      {"//a//x", 0, true},
      {"a/", 0, true},
      {"/a/b/x", 0, false},  // checked below: b's id
      {"/nope/x", MFM_ERR_NOT_FOUND, false},
      {"/f/x", MFM_ERR_NOT_FOUND, false},
      {"/" + k33 + "/x", MFM_ERR_COMPONENT_TOO_LONG, false},
      // A long component counts wherever it stands, also behind a missing one.
      {"/nope/" + k33 + "/x", MFM_ERR_COMPONENT_TOO_LONG, false},
      {"/a/" + k33, MFM_ERR_COMPONENT_TOO_LONG, false},
      {"/" + k32 + "/x", MFM_ERR_NOT_FOUND, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // The walk is called here directly and not through a public call, so the test itself holds the
    // file table lock around it. The hold is local to the loop body and ends before the next case.
    MFM_LockHold flt(&v->flt_lock);
    uint32_t d = 0;
    EXPECT_EQ(walk_to_parent(v.instance(), v.get(), k.path.c_str(), &d), k.status);
    // The id is compared only after a successful walk. The id of /a/b is not known at this point,
    // so that case is left to the file made below, whose parent must be neither /a nor the root.
    if (k.status == 0 && k.path != "/a/b/x") {
      EXPECT_EQ(d, k.in_a ? a_id : MFM_ROOT_DIR_ID);
    }
  }
  // Files made through a walk land in the directory walked to.
  ASSERT_EQ(v.MakeFile("/a/b/x", Pattern(3, 1)), 0u);
  MFM_FileStatus x{};
  ASSERT_EQ(v.Stat("a//b/x", &x), 0u);
  EXPECT_NE(x.parent_id, a_id);
  EXPECT_NE(x.parent_id, MFM_ROOT_DIR_ID);
  EXPECT_EQ(Sorted(v.List("/a/b/*")), (std::vector<Listed>{{"x", 3, false}}));
  EXPECT_TRUE(NoLockHeld(v.get()));
}

// /a/b/c where a is a file: every call that walks fails, each with its own
// status.
TEST(FfsFileNames, APathThroughAFileFailsEverywhere) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/a", Pattern(10, 1)), 0u);
  ASSERT_EQ(v.MakeFile("/z", Pattern(10, 2)), 0u);
  MFM_FileStatus st;
  // An open reports failure as stream 0 and leaves the reason in the context, which is why the
  // status is fetched separately after it.
  EXPECT_EQ(v.Open("/a/b/c", kOpenCreate), 0);
  EXPECT_EQ(v.last_status(), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(v.Open("/a/b/c", MFM_OPEN_DIRECTORY), 0);
  EXPECT_EQ(v.last_status(), MFM_ERR_NOT_FOUND);
  // Status and delete turn a failed walk into an argument error, while open, move and listing pass
  // on "not found" and the information update has a status of its own. Callers may tell these
  // apart, so the differences are pinned here.
  EXPECT_EQ(v.Stat("/a/b/c", &st), MFM_ERR_ARGUMENT);
  EXPECT_EQ(v.Delete("/a/b/c", 0), MFM_ERR_ARGUMENT);
  uint8_t info[MFM_FILE_INFO_SIZE];
  std::fill(std::begin(info), std::end(info), 0xFF);
  // Copies two bytes, the letter and its terminating zero, so that the record carries a valid name
  // and the failure comes from the path.
  std::copy_n("c", 2, info + MFM_FI_NAME);
  EXPECT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/a/b/c", info), MFM_ERR_NO_DIRECTORY);
  EXPECT_EQ(v.Move("/a/b/c", "/y"), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(v.Move("/z", "/a/b/c"), MFM_ERR_NOT_FOUND);
  uint32_t status = 0;
  EXPECT_TRUE(v.List("/a/b/*", &status).empty());
  EXPECT_EQ(status, MFM_ERR_NOT_FOUND);
  EXPECT_TRUE(v.AllStreamsFree());
  EXPECT_EQ(Sorted(v.List("/*")), (std::vector<Listed>{{"a", 10, false}, {"z", 10, false}}));
  EXPECT_TRUE(NoLockHeld(v.get()));
}

// The same 33 characters give "name too long" as the last component and "component too long" as a
// directory on the way. Move is tested with both its source and its target path.
TEST(FfsFileNames, LongNamesAndComponents) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  MFM_FileStatus st;
  EXPECT_EQ(v.Open("/d/" + k33, kOpenCreate), 0);
  EXPECT_EQ(v.last_status(), MFM_ERR_NAME_TOO_LONG);
  EXPECT_EQ(v.Stat("/" + k33, &st), MFM_ERR_NAME_TOO_LONG);
  EXPECT_EQ(v.Delete("/" + k33, 0), MFM_ERR_NAME_TOO_LONG);
  EXPECT_EQ(v.Move("/d", "/" + k33), MFM_ERR_NAME_TOO_LONG);
  uint32_t status = 0;
  // The returned list is dropped because only the status matters. Without a wildcard the last
  // component is still checked like a name.
  v.List("/" + k33, &status);
  EXPECT_EQ(status, MFM_ERR_NAME_TOO_LONG);
  // A long directory component, wherever it stands.
  EXPECT_EQ(v.Move("/d/" + k33 + "/x", "/y"), MFM_ERR_COMPONENT_TOO_LONG);
  EXPECT_EQ(v.Move("/d", "/" + k33 + "/d/y"), MFM_ERR_COMPONENT_TOO_LONG);
  v.List("/" + k33 + "/*", &status);
  EXPECT_EQ(status, MFM_ERR_COMPONENT_TOO_LONG);
  // 32 characters are a name.
  ASSERT_EQ(v.MakeFile("/d/" + k32, Pattern(4, 1)), 0u);
  ASSERT_EQ(v.Stat("/d/" + k32, &st), 0u);
  EXPECT_EQ(st.size, 4u);
  // After the remount the name has to come from flash, which shows that all 32 characters were
  // stored and not just kept in memory.
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/d/" + k32), Pattern(4, 1));
}

TEST(FfsFileNames, PatternsListFilesAndDirectories) {
  MountedVolume v(8);
  ASSERT_EQ(v.MakeFile("/a.txt", Pattern(11, 1)), 0u);
  ASSERT_EQ(v.MakeFile("/b.txt", Pattern(22, 2)), 0u);
  ASSERT_EQ(v.MakeFile("/a.bin", Pattern(33, 3)), 0u);
  ASSERT_EQ(v.MakeFile("/x", {}), 0u);
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  ASSERT_EQ(v.MakeFile("/d/inner.txt", Pattern(5, 4)), 0u);
  struct Case {
    const char* path;
    std::vector<Listed> listed;
  };
  const Case cases[] = {
      {"/*.txt", {{"a.txt", 11, false}, {"b.txt", 22, false}}},
      {"/?", {{"d", 0, true}, {"x", 0, false}}},
      {"/*",
       {{"a.bin", 33, false}, {"a.txt", 11, false}, {"b.txt", 22, false}, {"d", 0, true},
        {"x", 0, false}}},
      {"*", {{"a.bin", 33, false}, {"a.txt", 11, false}, {"b.txt", 22, false}, {"d", 0, true},
             {"x", 0, false}}},
      {"/d/*", {{"inner.txt", 5, false}}},
      {"/d/*.bin", {}},
      {"/a.bin", {{"a.bin", 33, false}}},
      {"/nothing*", {}},
  };
  // The first pass sees the tables as the calls left them, the second sees them as a new mount
  // builds them from flash. Both must give the same lists.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.path << " pass " << pass);
      uint32_t status = 0;
      EXPECT_EQ(Sorted(v.List(k.path, &status)), k.listed);
      // "Not found" is the normal end of a listing, also after entries were delivered. Code that
      // treats it as an error would reject every complete listing in this table.
      EXPECT_EQ(status, MFM_ERR_NOT_FOUND);
      EXPECT_TRUE(NoLockHeld(v.get()));
    }
    ASSERT_EQ(v.Remount(), 0u);
  }
  uint8_t info[MFM_FILE_INFO_SIZE];
  MFM_SearchRecord search{};
  uint32_t size = 0;
  EXPECT_EQ(MFM_FindFirst(v.instance(), v.get(), "", info, &search, &size), MFM_ERR_ARGUMENT);
  EXPECT_EQ(MFM_FindFirst(v.instance(), v.get(), "/*", nullptr, &search, &size),
            MFM_ERR_ARGUMENT);
  EXPECT_EQ(MFM_FindNext(v.instance(), v.get(), info, nullptr, &size), MFM_ERR_ARGUMENT);
}

TEST(FfsFileNames, StatOfFilesAndDirectories) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  ASSERT_EQ(v.MakeFile("/d/f", Pattern(777, 1)), 0u);
  MFM_FileStatus d{};
  MFM_FileStatus f{};
  ASSERT_EQ(v.Stat("/d", &d), 0u);
  ASSERT_EQ(v.Stat("/d/f", &f), 0u);
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(d.attributes & MFM_ATTR_DIRECTORY, MFM_ATTR_DIRECTORY);
  EXPECT_EQ(d.parent_id, MFM_ROOT_DIR_ID);
  EXPECT_EQ(f.size, 777u);
  EXPECT_EQ(f.attributes & MFM_ATTR_DIRECTORY, 0);
  EXPECT_EQ(f.info_byte, 0xFF);
  EXPECT_EQ(v.Stat("/d/g", &f), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(v.Stat("/d/f", nullptr), MFM_ERR_ARGUMENT);
  // A trailing slash does not name the directory itself. It leaves an empty last component, which
  // is refused as a bad name although /d exists.
  EXPECT_EQ(v.Stat("/d/", &f), MFM_ERR_BAD_NAME);
}

// The information record rewritten as a whole: a new name, time,
// attributes and byte 10; directory and directory bit stay.
TEST(FfsFileNames, UpdateInfoRenamesAndRewritesTheRecord) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  ASSERT_EQ(v.MakeFile("/d/f", Pattern(300, 1)), 0u);
  ASSERT_EQ(v.MakeFile("/d/taken", Pattern(3, 2)), 0u);
  MFM_FileStatus before{};
  ASSERT_EQ(v.Stat("/d/f", &before), 0u);
  // Builds a complete encoded record. The information byte is set to 0x5A because a new file has
  // 0xFF, so the change can be seen. The returned vector is a temporary that lives until the end
  // of the calling statement, long enough for the data() pointer passed to the update.
  auto info_named = [](const char* name, uint16_t attributes) {
    MFM_FileInfo fi;
    EXPECT_TRUE(MFM_MakeFileInfo(&fi, 0x12345678, 4242, attributes, name));
    fi.info_byte = 0x5A;
    std::vector<uint8_t> bytes(MFM_FILE_INFO_SIZE);
    MFM_EncodeFileInfo(&fi, bytes.data());
    return bytes;
  };
  // These updates must be refused without touching the file: a name already used in the directory,
  // a missing file, a name with a wildcard and, below, a file that is open even if only for
  // reading.
  EXPECT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/d/f", info_named("taken", 0).data()),
            MFM_ERR_EXISTS);
  EXPECT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/d/none", info_named("none", 0).data()),
            MFM_ERR_NOT_FOUND);
  EXPECT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/d/f", info_named("a*", 0).data()),
            MFM_ERR_BAD_NAME);
  const uint16_t s = v.Open("/d/f", kOpenRead);
  EXPECT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/d/f", info_named("g", 0).data()),
            MFM_ERR_FILE_OPEN);
  ASSERT_EQ(v.Close(s), 0u);
  ASSERT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/d/f", info_named("g", 0x0203).data()), 0u);
  // The directory is renamed after the file in it. The file refers to its directory by id and not
  // by name, so it is found under /e without a change to its own record.
  ASSERT_EQ(MFM_UpdateInfo(v.instance(), v.get(), "/d", info_named("e", 0x0001).data()), 0u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    MFM_FileStatus st{};
    EXPECT_EQ(v.Stat("/e/f", &st), MFM_ERR_NOT_FOUND);
    // Here the directory part is what is missing, so the status differs from the one for /e/f,
    // where the directory exists and just the old name is gone.
    EXPECT_EQ(v.Stat("/d/g", &st), MFM_ERR_ARGUMENT);
    ASSERT_EQ(v.Stat("/e/g", &st), 0u);
    EXPECT_EQ(st.time, 0x12345678u);
    // The record passed in carried 4242 ahead of the attributes, yet the file must stay in the
    // directory it was in before the update.
    EXPECT_EQ(st.parent_id, before.parent_id);
    EXPECT_EQ(st.attributes, 0x0003);  // the directory bit follows the file's kind
    EXPECT_EQ(st.info_byte, 0x5A);
    EXPECT_EQ(st.size, 300u);
    MFM_FileStatus dir{};
    ASSERT_EQ(v.Stat("/e", &dir), 0u);
    // The update gave 0x0001 without the directory bit, and 0x0200 is added back because this is a
    // directory. For the file the opposite happened: 0x0203 lost that bit and became 0x0003.
    EXPECT_EQ(dir.attributes, 0x0201);
    EXPECT_EQ(v.Slurp("/e/g"), Pattern(300, 1));
    EXPECT_EQ(Sorted(v.List("/e/*")), (std::vector<Listed>{{"g", 300, false}, {"taken", 3, false}}));
    EXPECT_TRUE(LedgerHolds(v.get()));
    ASSERT_EQ(v.Remount(), 0u);
  }
}

TEST(FfsFileNames, DeletingFilesAndDirectories) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  ASSERT_EQ(v.MakeFile("/d/f", Pattern(2000, 1)), 0u);
  ASSERT_EQ(v.MakeFile("/g", Pattern(10, 2)), 0u);
  // The last argument tells whether a directory (1) or a file (0) is to go. If the kind does not
  // fit, the entry counts as not found, and a directory must be empty first.
  EXPECT_EQ(v.Delete("/d", 1), MFM_ERR_DIR_NOT_EMPTY);
  EXPECT_EQ(v.Delete("/d", 0), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(v.Delete("/g", 1), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(v.Delete("/nope", 0), MFM_ERR_NOT_FOUND);
  const uint16_t s = v.Open("/d/f", kOpenRead);
  ASSERT_NE(s, 0);
  EXPECT_EQ(v.Delete("/d/f", 0), MFM_ERR_FILE_OPEN);
  ASSERT_EQ(v.Close(s), 0u);
  ASSERT_EQ(v.Delete("/d/f", 0), 0u);
  EXPECT_EQ(v.Slurp("/d/f").size(), 0u);
  ASSERT_EQ(v.Delete("/d", 1), 0u);
  EXPECT_EQ(Sorted(v.List("/*")), (std::vector<Listed>{{"g", 10, false}}));
  EXPECT_TRUE(LedgerHolds(v.get()));
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(Sorted(v.List("/*")), (std::vector<Listed>{{"g", 10, false}}));
  MFM_FileStatus st;
  // With /d gone the walk itself fails, hence an argument error and not the "not found" that a
  // missing name in an existing directory gives.
  EXPECT_EQ(v.Stat("/d/f", &st), MFM_ERR_ARGUMENT);
  // The name is free again.
  ASSERT_EQ(v.MakeFile("/d", Pattern(4, 3)), 0u);
  EXPECT_EQ(v.Slurp("/d"), Pattern(4, 3));
}

TEST(FfsFileNames, MoveCases) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    uint32_t status;
    // What lists afterwards: the root and /d2.
    std::vector<Listed> root;
    std::vector<Listed> d2;
  };
  // Each case starts from: /f (10), /g (20), /d1 (empty), /d2/h (30),
  // /d3 (empty).
  const std::vector<Listed> kRoot = {
      {"d1", 0, true}, {"d2", 0, true}, {"d3", 0, true}, {"f", 10, false}, {"g", 20, false}};
  const std::vector<Listed> kD2 = {{"h", 30, false}};
  // A target that exists is refused unless it is the source itself or an empty directory that
  // receives a directory. In that last case /d2 takes over the name d1 and its old name disappears
  // from the root. Different kinds are reported as a mismatch, before the question whether the
  // target is in use.
  const Case cases[] = {
      {"rename a file", "/f", "/f2", 0,
       {{"d1", 0, true}, {"d2", 0, true}, {"d3", 0, true}, {"f2", 10, false}, {"g", 20, false}},
       kD2},
      {"file into a directory", "/f", "/d2/f", 0,
       {{"d1", 0, true}, {"d2", 0, true}, {"d3", 0, true}, {"g", 20, false}},
       {{"f", 10, false}, {"h", 30, false}}},
      {"same path", "/f", "/f", 0, kRoot, kD2},
      {"same file spelt otherwise", "/f", "f", 0, kRoot, kD2},
      {"file onto a file", "/f", "/g", MFM_ERR_EXISTS, kRoot, kD2},
      {"file onto a directory", "/f", "/d1", MFM_ERR_KIND_MISMATCH, kRoot, kD2},
      {"directory onto a file", "/d1", "/f", MFM_ERR_KIND_MISMATCH, kRoot, kD2},
      {"directory onto an empty directory", "/d2", "/d1", 0,
       {{"d1", 0, true}, {"d3", 0, true}, {"f", 10, false}, {"g", 20, false}}, {}},
      {"directory onto a full directory", "/d1", "/d2", MFM_ERR_EXISTS, kRoot, kD2},
      {"directory into a directory", "/d1", "/d2/d1", 0,
       {{"d2", 0, true}, {"d3", 0, true}, {"f", 10, false}, {"g", 20, false}},
       {{"d1", 0, true}, {"h", 30, false}}},
      {"directory into itself", "/d2", "/d2/e", MFM_ERR_ARGUMENT, kRoot, kD2},
      {"directory into itself, spelt otherwise", "d2", "/d2/e", MFM_ERR_ARGUMENT, kRoot, kD2},
      {"directory into itself, doubled slash", "/d2", "//d2/e", MFM_ERR_ARGUMENT, kRoot, kD2},
      {"missing source", "/nope", "/x", MFM_ERR_NOT_FOUND, kRoot, kD2},
      {"missing target directory", "/f", "/nope/f", MFM_ERR_NOT_FOUND, kRoot, kD2},
      {"bad new name", "/f", "/d2/a?", MFM_ERR_BAD_NAME, kRoot, kD2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own volume, so a move that succeeds cannot change the starting point of
    // the next one.
    MountedVolume v;
    ASSERT_EQ(v.MakeFile("/f", Pattern(10, 1)), 0u);
    ASSERT_EQ(v.MakeFile("/g", Pattern(20, 2)), 0u);
    ASSERT_EQ(v.MakeDir("/d1"), 0u);
    ASSERT_EQ(v.MakeDir("/d2"), 0u);
    ASSERT_EQ(v.MakeFile("/d2/h", Pattern(30, 3)), 0u);
    ASSERT_EQ(v.MakeDir("/d3"), 0u);
    EXPECT_EQ(v.Move(k.from, k.to), k.status);
    EXPECT_TRUE(NoLockHeld(v.get()));
    EXPECT_TRUE(LedgerHolds(v.get()));
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(Sorted(v.List("/*")), k.root);
      // When /d2 itself was moved away there is nothing to list under that name, so its expected
      // contents are compared only if the root still shows it.
      const bool d2_listed = std::any_of(k.root.begin(), k.root.end(),
                                         [](const Listed& l) { return l.name == "d2"; });
      if (d2_listed) {
        EXPECT_EQ(Sorted(v.List("/d2/*")), k.d2);
      }
      ASSERT_EQ(v.Remount(), 0u);
    }
  }
}

// Moving a directory below itself by a deeper path, decided by directory
// ids: /d/sub exists, /d moved to /d/sub/x must be refused, and the
// directory must stay reachable with everything in it.
TEST(FfsFileNames, ADirectoryNeverMovesBelowItself) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  ASSERT_EQ(v.MakeDir("/d/sub"), 0u);
  ASSERT_EQ(v.MakeDir("/d/sub/deep"), 0u);
  ASSERT_EQ(v.MakeFile("/d/sub/deep/f", Pattern(40, 1)), 0u);
  // The targets lie one, two and three levels below /d and are spelt with and without the leading
  // slash, so comparing the paths as text would not be enough to catch them.
  for (const char* to : {"/d/sub/x", "d/sub/deep/x", "/d/sub/deep/d", "d/x"}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(v.Move("d", to), MFM_ERR_ARGUMENT);
  }
  EXPECT_EQ(v.Move("/d/sub", "/d/sub/deep/s"), MFM_ERR_ARGUMENT);
  EXPECT_EQ(v.Slurp("/d/sub/deep/f"), Pattern(40, 1));
  // Sideways and upwards is fine.
  ASSERT_EQ(v.Move("/d/sub/deep", "/deep"), 0u);
  // The order of the two moves matters. Once deep stands in the root it is no longer below /d, so
  // /d may go into it. Afterwards /deep holds d and f, and /deep/d holds just sub.
  ASSERT_EQ(v.Move("/d", "/deep/d"), 0u);
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/deep/f"), Pattern(40, 1));
  EXPECT_EQ(Sorted(v.List("/deep/*")), (std::vector<Listed>{{"d", 0, true}, {"f", 40, false}}));
  EXPECT_EQ(Sorted(v.List("/deep/d/*")), (std::vector<Listed>{{"sub", 0, true}}));
}

TEST(FfsFileNames, AnOpenFileIsNeitherMovedNorItsNameTaken) {
  kvtest::ScopedOsHooks hooks;
  // The hook is a plain function pointer, so its lambda cannot capture anything. A static variable
  // can be used without a capture and lets the test move the clock.
  static uint32_t now = 1000;
  g_OS_Hooks.get_time = [](uint32_t* seconds) -> uint32_t {
    *seconds = now;
    return OS_HOOK_SUCCESS;
  };
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(10, 1)), 0u);
  const uint16_t s = v.Open("/f", kOpenRead);
  EXPECT_EQ(v.Move("/f", "/g"), MFM_ERR_FILE_OPEN);
  ASSERT_EQ(v.Close(s), 0u);
  // The clock moves on between creating and moving the file, so that a stamp of 2000 can only come
  // from the move.
  now = 2000;
  ASSERT_EQ(v.Move("/f", "/g"), 0u);
  MFM_FileStatus st{};
  ASSERT_EQ(v.Stat("/g", &st), 0u);
  EXPECT_EQ(st.time, 2000u);  // a moved file gets a fresh time stamp
  // Without a clock the move is refused.
  g_OS_Hooks.get_time = [](uint32_t*) -> uint32_t { return 0; };
  EXPECT_EQ(v.Move("/g", "/h"), 4u);
  // The refused move must leave the file whole under its old name and no trace of the new one.
  EXPECT_EQ(v.Slurp("/g"), Pattern(10, 1));
  EXPECT_EQ(v.Stat("/h", &st), MFM_ERR_NOT_FOUND);
}

}  // namespace

}  // namespace mfm_files_names_test
