// Files through the file manager's stream calls: the open table, one writer
// per file, reading, writing, positioning, sizing and closing, what a new
// file's single commit means across an unmount or a power loss, and a full
// volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/test_mfm_files_support.h"

namespace mfm_files_streams_test {

namespace {

using kvtest::FileBytes;
using kvtest::kOpenAppend;
using kvtest::kOpenCreate;
using kvtest::kOpenCreateExclusive;
using kvtest::kOpenCreateTruncate;
using kvtest::kOpenCreateUpdate;
using kvtest::kOpenRead;
using kvtest::kOpenUpdate;
using kvtest::kOpenWrite;
using kvtest::LedgerHolds;
using kvtest::MountedVolume;
using kvtest::NoLockHeld;
using kvtest::Pattern;

// The first list is taken by value, extended and returned, so callers can pass temporaries and
// build the expected contents of a file piece by piece.
FileBytes Concat(FileBytes a, const FileBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opens /f with one set of flags per case, once with a file of 300 bytes in place and once
// without, and checks the stream, the open record and what a later mount finds.
TEST(FfsFileStreams, OpenFlagsOnAnExistingAndAMissingFile) {
  const FileBytes old = Pattern(300, 1);
  struct Case {
    uint32_t flags;
    bool exists;
    uint32_t status;  // 0: opened (or created)
    uint8_t mode;     // the record's mode when opened
    int32_t position;
    uint32_t size;  // the file's size after the open
  };
  // The same flags can end in different modes: 0x12 gives 0x30 on an existing file but 0x50 when
  // the open creates it. Of the flags that open an existing file, 0x0A and 0x0C start at its end
  // (300), and those with 0x40 leave it empty. Refused opens must leave the size at 300.
  const Case cases[] = {
      {0x01, true, 0, 0x08, 0, 300},
      {0x02, true, 0, 0x30, 0, 300},
      {0x04, true, 0, 0x38, 0, 300},
      {0x0A, true, 0, 0x30, 300, 300},
      {0x0C, true, 0, 0x38, 300, 300},
      // Create on an existing file opens it at the start without emptying it.
      {0x12, true, 0, 0x30, 0, 300},
      {0x1C, true, 0, 0x38, 0, 300},
      {0x32, true, MFM_ERR_EXISTS, 0, 0, 300},
      {0x3C, true, MFM_ERR_EXISTS, 0, 0, 300},
      {0x42, true, 0, 0x30, 0, 0},
      {0x4C, true, 0, 0x38, 0, 0},
      {0x52, true, 0, 0x30, 0, 0},
      {0x7C, true, MFM_ERR_EXISTS, 0, 0, 300},
      {MFM_OPEN_DIRECTORY, true, MFM_ERR_EXISTS, 0, 0, 300},
      {0x01, false, MFM_ERR_NOT_FOUND, 0, 0, 0},
      {0x0A, false, MFM_ERR_NOT_FOUND, 0, 0, 0},
      {0x42, false, MFM_ERR_NOT_FOUND, 0, 0, 0},
      {0x12, false, 0, 0x50, 0, 0},
      {0x14, false, 0, 0x58, 0, 0},
      {0x3A, false, 0, 0x50, 0, 0},
      {0x5C, false, 0, 0x58, 0, 0},
      // Not in the table: the append bit outside 0x0A/0x0C, a bare
      // exclusive, no access bit, the directory bit with others.
      {0x08, true, MFM_ERR_ARGUMENT, 0, 0, 300},
      {0x09, true, MFM_ERR_ARGUMENT, 0, 0, 300},
      {0x22, true, MFM_ERR_ARGUMENT, 0, 0, 300},
      {0x00, true, MFM_ERR_ARGUMENT, 0, 0, 300},
      {0x10, false, MFM_ERR_ARGUMENT, 0, 0, 0},
      {MFM_OPEN_DIRECTORY | 0x01, false, MFM_ERR_ARGUMENT, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << k.flags
                                      << (k.exists ? " existing" : " missing"));
    // A new volume for each case keeps a file that was created or emptied by one open out of the
    // next.
    MountedVolume v;
    ASSERT_EQ(v.mount_status(), 0u);
    if (k.exists) {
      ASSERT_EQ(v.MakeFile("/f", old), 0u);
    }
    const uint16_t s = v.Open("/f", k.flags);
    if (k.status != 0) {
      EXPECT_EQ(s, 0);
      EXPECT_EQ(v.last_status(), k.status);
      // A refused open must give back any record it took, or repeated failures would use up the
      // open table.
      EXPECT_TRUE(v.AllStreamsFree());
    } else {
      // Nothing else is open, so the stream is the first one. Stream numbers start at 1 and the
      // records at 0, hence ost[0] for stream 1.
      ASSERT_EQ(s, 1);
      EXPECT_EQ(v->ost[0].mode, k.mode);
      EXPECT_EQ(MFM_Tell(v.get(), s), k.position);
      MFM_FileStatus st{};
      ASSERT_EQ(MFM_FileStat(v.get(), s, &st), 0u);
      EXPECT_EQ(st.size, k.size);
      EXPECT_EQ(st.parent_id, MFM_ROOT_DIR_ID);
      EXPECT_EQ(v.Close(s), 0u);
    }
    EXPECT_TRUE(NoLockHeld(v.get()));
    // Whatever the open did to the file is what a mount finds.
    ASSERT_EQ(v.Remount(), 0u);
    MFM_FileStatus st{};
    if (k.exists || k.status == 0) {
      ASSERT_EQ(v.Stat("/f", &st), 0u);
      EXPECT_EQ(st.size, k.size);
      // No case leaves part of the file: it is either empty or still has its old 300 bytes.
      EXPECT_EQ(v.Slurp("/f"), k.size == 0 ? FileBytes{} : old);
    } else {
      EXPECT_EQ(v.Stat("/f", &st), MFM_ERR_NOT_FOUND);
    }
  }
}

TEST(FfsFileStreams, ACreatedFileGetsItsInformation) {
  kvtest::ScopedOsHooks hooks;
  g_OS_Hooks.get_time = [](uint32_t* seconds) -> uint32_t {
    *seconds = 0x5F5E1000;
    return OS_HOOK_SUCCESS;
  };
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  // The attributes passed include the directory bit 0x0200. It must not reach a file, so 0x0321
  // becomes 0x0121.
  const uint16_t s = v.Open("/d/file.bin", kOpenCreate, 0x0321);
  ASSERT_NE(s, 0);
  MFM_FileStatus st{};
  ASSERT_EQ(MFM_FileStat(v.get(), s, &st), 0u);
  MFM_FileStatus dir{};
  ASSERT_EQ(v.Stat("/d", &dir), 0u);
  EXPECT_EQ(dir.attributes, MFM_ATTR_DIRECTORY);
  EXPECT_EQ(dir.time, 0x5F5E1000u);
  EXPECT_EQ(st.time, 0x5F5E1000u);
  EXPECT_EQ(st.attributes, 0x0121);  // the directory bit cleared for a file
  EXPECT_EQ(st.info_byte, 0xFF);
  EXPECT_NE(st.parent_id, MFM_ROOT_DIR_ID);
  EXPECT_GT(st.parent_id, MFM_ROOT_DIR_ID);
  EXPECT_EQ(v.Close(s), 0u);
  // The same information must come back by path after the close, not just from the stream that
  // created the file.
  MFM_FileStatus by_path{};
  ASSERT_EQ(v.Stat("/d/file.bin", &by_path), 0u);
  EXPECT_EQ(by_path.parent_id, st.parent_id);
  EXPECT_EQ(by_path.attributes, 0x0121);
}

// The volume has three open records by default. Two readers of the same file take one each, and so
// does a file that is still being created.
TEST(FfsFileStreams, AFourthOpenFindsNoRecordUntilOneCloses) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/a", Pattern(10, 1)), 0u);
  const uint16_t s1 = v.Open("/a", kOpenRead);
  const uint16_t s2 = v.Open("/a", kOpenRead);
  const uint16_t s3 = v.Open("/b", kOpenCreate);
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(s2, 2);
  EXPECT_EQ(s3, 3);
  EXPECT_EQ(v.Open("/a", kOpenRead), 0);
  EXPECT_EQ(v.last_status(), MFM_ERR_NO_STREAM);
  // A directory needs no record.
  EXPECT_EQ(v.MakeDir("/d"), 0u);
  EXPECT_EQ(v.Close(s2), 0u);
  // Records 1 and 3 are still in use, so the new open can only get number 2, the one just
  // released.
  EXPECT_EQ(v.Open("/a", kOpenRead), 2);
  // Three streams are still open here. An open stream must not keep a lock between calls.
  EXPECT_TRUE(NoLockHeld(v.get()));
}

TEST(FfsFileStreams, OneWriterPerFileAndAnyNumberOfReaders) {
  // Three streams are open further down while a fourth open is tried. With just three records that
  // open could fail for want of a record, and not because the file has a writer.
  MountedVolume v(4, 4);
  ASSERT_EQ(v.MakeFile("/f", Pattern(100, 2)), 0u);
  const uint16_t writer = v.Open("/f", kOpenUpdate);
  ASSERT_NE(writer, 0);
  // Any open that could change the file is refused while it has a writer, including create, which
  // would otherwise open an existing file, and 0x42, which would empty it.
  for (uint32_t flags : {kOpenWrite, kOpenUpdate, kOpenAppend, kOpenCreate, 0x42u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(v.Open("/f", flags), 0);
    EXPECT_EQ(v.last_status(), MFM_ERR_FILE_OPEN);
  }
  const uint16_t reader = v.Open("/f", kOpenRead);
  ASSERT_NE(reader, 0);
  // The writer's edit is seen by the reader at once.
  ASSERT_EQ(v.Write(writer, Pattern(50, 3)), 0u);
  const FileBytes old = Pattern(100, 2);
  // The reader asks for 1000 bytes and gets the 100 there are: the 50 just written, followed by
  // the old bytes 50 to 99.
  EXPECT_EQ(v.Read(reader, 1000), Concat(Pattern(50, 3), FileBytes(old.begin() + 50, old.end())));
  // A new file has a writer too.
  const uint16_t fresh = v.Open("/g", kOpenCreate);
  ASSERT_NE(fresh, 0);
  EXPECT_EQ(v.Open("/g", kOpenWrite), 0);
  EXPECT_EQ(v.last_status(), MFM_ERR_FILE_OPEN);
  EXPECT_EQ(v.Close(writer), 0u);
  // Closing the writer is enough to let the next one in, although the reader is still open.
  const uint16_t second = v.Open("/f", kOpenWrite);
  EXPECT_NE(second, 0);
  EXPECT_EQ(v.Close(second), 0u);
  EXPECT_EQ(v.Close(reader), 0u);
  EXPECT_EQ(v.Close(fresh), 0u);
  EXPECT_TRUE(v.AllStreamsFree());
}

TEST(FfsFileStreams, StreamsOfTheWrongKindAreRefused) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(20, 1)), 0u);
  const uint16_t reader = v.Open("/f", kOpenRead);
  ASSERT_NE(reader, 0);
  // The count starts at 7 so that the zero afterwards shows that the refused call has set it. The
  // count of 9 further down serves the same purpose.
  uint32_t written = 7;
  EXPECT_EQ(v.Write(reader, Pattern(5, 1), &written), MFM_ERR_BAD_STREAM);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(MFM_Truncate(v.instance(), v.get(), reader, 0), MFM_ERR_BAD_STREAM);
  const uint16_t writer = v.Open("/f", kOpenWrite);
  ASSERT_NE(writer, 0);
  uint32_t status = 0;
  EXPECT_TRUE(v.Read(writer, 10, &status).empty());
  EXPECT_EQ(status, MFM_ERR_BAD_STREAM);
  // Stream numbers that name no record, or a free one.
  for (uint16_t bad : {uint16_t{0}, uint16_t{4}, uint16_t{3}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(v.Close(bad), MFM_ERR_BAD_STREAM);
    EXPECT_EQ(v.Seek(bad, 0, 0), -1);
    EXPECT_EQ(v->last_status, MFM_ERR_BAD_STREAM);
    // Seek and tell both return -1 and leave the reason in the context. It is cleared in between,
    // so that the second check cannot pass on what the seek left behind.
    v->last_status = 0;
    EXPECT_EQ(MFM_Tell(v.get(), bad), -1);
    EXPECT_EQ(v->last_status, MFM_ERR_BAD_STREAM);
    MFM_FileStatus st;
    EXPECT_EQ(MFM_FileStat(v.get(), bad, &st), MFM_ERR_BAD_STREAM);
  }
  EXPECT_EQ(MFM_FileStat(v.get(), reader, nullptr), MFM_ERR_ARGUMENT);
  uint32_t count = 9;
  EXPECT_EQ(MFM_Read(v.instance(), v.get(), nullptr, &count, 4, reader), MFM_ERR_ARGUMENT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(MFM_Write(v.instance(), v.get(), nullptr, &count, 4, writer), MFM_ERR_ARGUMENT);
  EXPECT_EQ(v.Close(reader), 0u);
  // The first close released the record, so the same number is refused the second time.
  EXPECT_EQ(v.Close(reader), MFM_ERR_BAD_STREAM);
  EXPECT_EQ(v.Close(writer), 0u);
}

TEST(FfsFileStreams, EveryCallNeedsAContextAndAMountedVolume) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(20, 1)), 0u);
  // Without a context there is nowhere to store a status. Open returns 0, seek returns -1, and
  // status and close return an error of their own, while the log names the function that was
  // called.
  std::string log = kvtest::FfsLogOf(
      [&] { EXPECT_EQ(MFM_Open(v.instance(), nullptr, "/f", kOpenRead, 0), 0); });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_FM_API_SOURCE, "MFM_Open", "MFM_Context is NULL."));
  log = kvtest::FfsLogOf([&] { EXPECT_EQ(MFM_Seek(nullptr, 1, 0, 0), -1); });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_FM_API_SOURCE, "MFM_Seek", "MFM_Context is NULL."));
  log = kvtest::FfsLogOf([&] {
    EXPECT_EQ(MFM_Stat(v.instance(), nullptr, "/f", nullptr), MFM_ERR_NO_CONTEXT);
  });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_FM_API_SOURCE, "MFM_Stat", "MFM_Context is NULL."));
  log = kvtest::FfsLogOf(
      [&] { EXPECT_EQ(MFM_Close(v.instance(), nullptr, 1), MFM_ERR_NO_CONTEXT); });
  EXPECT_TRUE(kvtest::IsErrorLine(log, MFM_FM_API_SOURCE, "MFM_Close", "MFM_Context is NULL."));
  // From here on the context exists but has no mounted volume. That is checked before the other
  // arguments: closing stream 1 gives "not mounted" and not "bad stream".
  ASSERT_EQ(MFM_Terminate(v.instance(), v.get()), 0u);
  uint8_t info[MFM_FILE_INFO_SIZE];
  MFM_SearchRecord search{};
  uint32_t size = 0;
  MFM_FileStatus st;
  EXPECT_EQ(v.Open("/f", kOpenRead), 0);
  EXPECT_EQ(v.last_status(), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(v.Close(1), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(v.Write(1, Pattern(3, 1)), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(v.Stat("/f", &st), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(v.Delete("/f", 0), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(v.Move("/f", "/g"), MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(MFM_FindFirst(v.instance(), v.get(), "/*", info, &search, &size),
            MFM_ERR_NOT_MOUNTED);
  // A context whose volume was terminated can be mounted again.
  EXPECT_EQ(v.Mount(), 0u);
}

TEST(FfsFileStreams, WritesOverwritesAndAppendsReadBack) {
  MountedVolume v;
  const uint16_t s = v.Open("/f", kOpenCreateUpdate);
  ASSERT_NE(s, 0);
  // The model is changed in memory alongside every write and is what the file must read back as.
  FileBytes model = Pattern(5000, 1);
  uint32_t written = 0;
  ASSERT_EQ(v.Write(s, model, &written), 0u);
  EXPECT_EQ(written, 5000u);
  EXPECT_EQ(MFM_Tell(v.get(), s), 5000);
  // Overwrite inside, then across the end.
  ASSERT_EQ(v.Seek(s, 1000, 0), 1000);
  ASSERT_EQ(v.Write(s, Pattern(700, 2)), 0u);
  std::copy_n(Pattern(700, 2).begin(), 700, model.begin() + 1000);
  // 100 bytes before the end of 5000 is 4900. Writing 300 there replaces the last 100 bytes and
  // adds 200, so the file grows to 5200. The model does the same by cutting at 4900 and appending.
  ASSERT_EQ(v.Seek(s, -100, 2), 4900);
  ASSERT_EQ(v.Write(s, Pattern(300, 3)), 0u);
  model.resize(4900);
  model = Concat(model, Pattern(300, 3));
  ASSERT_EQ(v.Seek(s, 0, 0), 0);
  EXPECT_EQ(v.Read(s, 10000), model);
  ASSERT_EQ(v.Close(s), 0u);

  // The file exists now: its writes are committed one by one.
  const uint16_t e = v.Open("/f", kOpenUpdate);
  ASSERT_NE(e, 0);
  ASSERT_EQ(v.Seek(e, 10, 0), 10);
  ASSERT_EQ(v.Write(e, Pattern(20, 4)), 0u);
  std::copy_n(Pattern(20, 4).begin(), 20, model.begin() + 10);
  // A read after the write continues behind it.
  EXPECT_EQ(v.Read(e, 5), FileBytes(model.begin() + 30, model.begin() + 35));
  ASSERT_EQ(v.Close(e), 0u);
  const uint16_t a = v.Open("/f", kOpenAppend);
  ASSERT_NE(a, 0);
  // No seek is needed before this write, as an append stream starts at the end. The file grows
  // from 5200 to 5264 bytes.
  ASSERT_EQ(v.Write(a, Pattern(64, 5)), 0u);
  model = Concat(model, Pattern(64, 5));
  ASSERT_EQ(v.Close(a), 0u);
  EXPECT_EQ(v.Slurp("/f"), model);
  EXPECT_TRUE(LedgerHolds(v.get()));
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/f"), model);
  EXPECT_TRUE(LedgerHolds(v.get()));
}

TEST(FfsFileStreams, AppendThenReadAtTheEndGivesNothing) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(100, 1)), 0u);
  const uint16_t s = v.Open("/f", 0x0C);
  ASSERT_NE(s, 0);
  EXPECT_EQ(MFM_Tell(v.get(), s), 100);
  // Starts at 1 so that the zero is known to come from the read. Reading at the end of the file is
  // a success without bytes, not an error.
  uint32_t status = 1;
  EXPECT_TRUE(v.Read(s, 10, &status).empty());
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(v.Write(s, Pattern(40, 2)), 0u);
  EXPECT_TRUE(v.Read(s, 10, &status).empty());
  EXPECT_EQ(status, 0u);
  // The write left the position at 140, and 40 back from there is 100, where the appended bytes
  // begin.
  ASSERT_EQ(v.Seek(s, -40, 1), 100);
  EXPECT_EQ(v.Read(s, 100), Pattern(40, 2));
  EXPECT_EQ(v.Close(s), 0u);
}

TEST(FfsFileStreams, SeekTargetsAndRefusals) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(2000, 1)), 0u);
  const uint16_t s = v.Open("/f", kOpenUpdate);
  ASSERT_NE(s, 0);
  struct Case {
    int32_t offset;
    uint32_t whence;
    int32_t result;  // -1: refused with 2
  };
  // The cases run in order on one stream, and those with whence 1 build on the position before
  // them: 3000 plus 5 is 3005, going back 3006 is refused, and moving by 0 then shows that the
  // refusal left it at 3005. Reordering them changes the expected results.
  const Case cases[] = {
      {0, 0, 0},     {1999, 0, 1999}, {-1, 0, -1}, {-1, 2, 1999},  {-2001, 2, -1},
      {0, 2, 2000},  {1000, 2, 3000}, {5, 1, 3005}, {-3006, 1, -1}, {0, 1, 3005},
      {10, 3, -1},   {-10, 9, -1},
      // A position that would pass the 32-bit internal offsets.
      {0x7FFFFFFF, 0, 0x7FFFFFFF},
      {0x7FFFFFFF, 1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.offset << " whence " << k.whence);
    // Remembered because a refused seek must leave the position alone and give its reason in the
    // context.
    const int32_t before = MFM_Tell(v.get(), s);
    v->last_status = 0;
    EXPECT_EQ(v.Seek(s, k.offset, k.whence), k.result);
    if (k.result < 0) {
      EXPECT_EQ(v->last_status, MFM_ERR_ARGUMENT);
      EXPECT_EQ(MFM_Tell(v.get(), s), before);
    } else {
      EXPECT_EQ(MFM_Tell(v.get(), s), k.result);
    }
  }
  // A seek lands where a read then starts, wherever the cursor stood.
  for (int32_t at : {1500, 10, 1999, 0, 700}) {
    ASSERT_EQ(v.Seek(s, at, 0), at);
    const FileBytes data = Pattern(2000, 1);
    // Three bytes are asked for, but at 1999 just one is left, so the end of the expected range is
    // limited to 2000.
    EXPECT_EQ(v.Read(s, 3), FileBytes(data.begin() + at, data.begin() + std::min(at + 3, 2000)));
  }
  // 1000 bytes past the end: the read gives nothing.
  ASSERT_EQ(v.Seek(s, 1000, 2), 3000);
  uint32_t status = 1;
  EXPECT_TRUE(v.Read(s, 10, &status).empty());
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(v.Close(s), 0u);
}

TEST(FfsFileStreams, AWriteBeyondTheEndLeavesAnErasedHole) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(100, 1)), 0u);
  const uint16_t s = v.Open("/f", kOpenUpdate);
  ASSERT_EQ(v.Seek(s, 400, 0), 400);
  ASSERT_EQ(v.Write(s, Pattern(50, 2)), 0u);
  ASSERT_EQ(v.Close(s), 0u);
  // The file had 100 bytes and the write began at 400, so the 300 bytes between read as 0xFF and
  // the total is 450. A remount must find the same.
  const FileBytes expected =
      Concat(Concat(Pattern(100, 1), FileBytes(300, 0xFF)), Pattern(50, 2));
  EXPECT_EQ(v.Slurp("/f"), expected);
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/f"), expected);
}

TEST(FfsFileStreams, AWriteThatWouldPassThe32BitOffsetsIsRefused) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(100, 1)), 0u);
  const uint16_t s = v.Open("/f", kOpenWrite);
  ASSERT_NE(s, 0);
  // Internal position 0xFFFFFF2F: 0xD0 bytes before the last offset.
  ASSERT_EQ(v.Seek(s, 0x7FFFFFFF, 0), 0x7FFFFFFF);
  // 0x7FFFFFFF plus 0x7FFFFF00 is 0xFFFFFEFF, which is negative as a signed number. Success is
  // therefore tested against -1 and not by the sign.
  ASSERT_NE(v.Seek(s, 0x7FFFFF00, 1), -1);
  const int32_t here = MFM_Tell(v.get(), s);
  // The position goes through an unsigned 32-bit type first, because widening the negative number
  // directly would extend its sign. Adding 48 gives the internal position 0xFFFFFF2F.
  const uint64_t internal = static_cast<uint64_t>(static_cast<uint32_t>(here)) + 48;
  ASSERT_LT(internal, 0xFFFFFFFFull);
  const uint32_t room = static_cast<uint32_t>(0xFFFFFFFFull - internal);
  uint32_t written = 9;
  // There is room for 0xD0, that is 208 bytes, so 209 is the smallest write that must be refused.
  // It may not write a part of them or move the position.
  EXPECT_EQ(v.Write(s, FileBytes(room + 1, 0x11), &written), MFM_ERR_ARGUMENT);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(MFM_Tell(v.get(), s), here);
  EXPECT_EQ(v.Close(s), 0u);
  MFM_FileStatus st{};
  ASSERT_EQ(v.Stat("/f", &st), 0u);
  // Seeking far beyond the end does not make the file longer by itself.
  EXPECT_EQ(st.size, 100u);
  EXPECT_TRUE(LedgerHolds(v.get()));
}

TEST(FfsFileStreams, TruncateShrinksAndGrowsAnOpenFile) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/f", Pattern(3000, 1)), 0u);
  const uint16_t w = v.Open("/f", kOpenWrite);
  const uint16_t r = v.Open("/f", kOpenRead);
  ASSERT_NE(w, 0);
  ASSERT_NE(r, 0);
  // The reader is placed at 2500 so that the truncation to 1200 takes away the ground under its
  // position.
  ASSERT_EQ(v.Seek(r, 2500, 0), 2500);
  ASSERT_EQ(MFM_Truncate(v.instance(), v.get(), w, 1200), 0u);
  // The reader beyond the new end reads nothing; from the start, 1200 bytes.
  EXPECT_TRUE(v.Read(r, 10).empty());
  ASSERT_EQ(v.Seek(r, 0, 0), 0);
  const FileBytes data = Pattern(3000, 1);
  EXPECT_EQ(v.Read(r, 5000), FileBytes(data.begin(), data.begin() + 1200));
  // Growing the file again must not bring back the old bytes from 1200 on. The 300 added bytes
  // read as 0xFF.
  ASSERT_EQ(MFM_Truncate(v.instance(), v.get(), w, 1500), 0u);
  const FileBytes expected =
      Concat(FileBytes(data.begin(), data.begin() + 1200), FileBytes(300, 0xFF));
  ASSERT_EQ(v.Seek(r, 0, 0), 0);
  EXPECT_EQ(v.Read(r, 5000), expected);
  // With the 48 bytes between file and internal positions this size would come to 0x100000020,
  // which no longer fits in 32 bits.
  EXPECT_EQ(MFM_Truncate(v.instance(), v.get(), w, 0xFFFFFFF0u), MFM_ERR_ARGUMENT);
  EXPECT_EQ(v.Close(w), 0u);
  EXPECT_EQ(v.Close(r), 0u);
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/f"), expected);
  EXPECT_TRUE(LedgerHolds(v.get()));
}

TEST(FfsFileStreams, ADirectoryOpenedAsAFileLeavesEveryRecordFree) {
  MountedVolume v;
  ASSERT_EQ(v.MakeDir("/d"), 0u);
  // A directory gives the same status for reading, writing and creating, and none of these
  // attempts may leave a record in use.
  for (uint32_t flags : {kOpenRead, kOpenWrite, kOpenCreate, kOpenCreateTruncate}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(v.Open("/d", flags), 0);
    EXPECT_EQ(v.last_status(), MFM_ERR_EXISTS);
    EXPECT_TRUE(v.AllStreamsFree());
  }
  EXPECT_EQ(v.MakeDir("/d"), MFM_ERR_EXISTS);
  EXPECT_TRUE(NoLockHeld(v.get()));
}

TEST(FfsFileStreams, ANewFileIsCommittedOnlyByItsClose) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/closed", Pattern(700, 1)), 0u);
  const uint16_t open = v.Open("/open", kOpenCreate);
  ASSERT_NE(open, 0);
  ASSERT_EQ(v.Write(open, Pattern(900, 2)), 0u);
  // The new file can already be read by its name while its writer is open. It is just not
  // committed yet.
  EXPECT_EQ(v.Slurp("/open"), Pattern(900, 2));
  // Drops the context without unmounting, as a power loss would. The open file gets no close and
  // so no commit, and the mount must find /closed alone.
  ASSERT_EQ(v.DropAndMount(), 0u);
  MFM_FileStatus st;
  EXPECT_EQ(v.Stat("/open", &st), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(v.Slurp("/closed"), Pattern(700, 1));
  EXPECT_EQ(v.List("/*").size(), 1u);
  EXPECT_TRUE(LedgerHolds(v.get()));
}

// A new file whose commit record is refused at its close cannot survive
// the next mount: its name goes at once, also while other streams read it,
// and its table entry goes with the last of those streams.
TEST(FfsFileStreams, ANewFileWhoseCommitIsRefusedGoesWithItsLastReader) {
  // With two readers and the writer all three records are in use. With no reader the entry must be
  // free as soon as the writer is closed.
  for (const int readers : {0, 1, 2}) {
    SCOPED_TRACE(readers);
    MountedVolume v(4, 3);
    ASSERT_EQ(v.format_status(), 0u);
    ASSERT_EQ(v.mount_status(), 0u);
    const uint16_t writer = v.Open("/n", kOpenCreate);
    ASSERT_NE(writer, 0);
    ASSERT_EQ(v.Write(writer, Pattern(500, 4)), 0u);
    // Read before the close, because the close releases the record that holds it. The id is needed
    // afterwards to look at the table entry.
    const uint16_t dlt_id = v->ost[writer - 1].dlt_id;
    std::vector<uint16_t> open;
    for (int i = 0; i < readers; ++i) {
      open.push_back(v.Open("/n", kOpenRead));
      ASSERT_NE(open.back(), 0);
    }
    // The number is large enough to refuse whatever the close tries to program. Setting it back to
    // 0 lets the flash work again for the rest of the test.
    v.flash().RefuseNextPrograms(1000);
    EXPECT_NE(v.Close(writer), 0u);
    v.flash().RefuseNextPrograms(0);

    MFM_FileStatus st;
    EXPECT_EQ(v.Stat("/n", &st), MFM_ERR_NOT_FOUND);
    EXPECT_TRUE(v.List("/*").empty());
    MFM_DLT_ENTRY* entry = nullptr;
    ASSERT_EQ(INT_DLT_FindDLTId(v.get(), dlt_id, &entry), 0u);
    for (size_t i = 0; i < open.size(); ++i) {
      SCOPED_TRACE(i);
      // The entry must stay in use as long as a reader is left, since the reader still gets its
      // data through it. It may become free only after the last close.
      EXPECT_FALSE(MFM_DLT_EntryIsFree(entry)) << "dropped under an open reader";
      EXPECT_EQ(v.Read(open[i], 1000), Pattern(500, 4));
      EXPECT_EQ(v.Close(open[i]), 0u);
    }
    EXPECT_TRUE(MFM_DLT_EntryIsFree(entry));
    EXPECT_TRUE(v.AllStreamsFree());
    // The name is free for a new file, which the next mount keeps.
    ASSERT_EQ(v.MakeFile("/n", Pattern(60, 7)), 0u);
    ASSERT_EQ(v.Remount(), 0u);
    EXPECT_EQ(v.Slurp("/n"), Pattern(60, 7));
    EXPECT_TRUE(LedgerHolds(v.get()));
  }
}

TEST(FfsFileStreams, UnmountingWithANewFileOpenWritesItsCommit) {
  MountedVolume v;
  const uint16_t s = v.Open("/pending", kOpenCreateUpdate);
  ASSERT_NE(s, 0);
  ASSERT_EQ(v.Write(s, Pattern(1234, 5)), 0u);
  // The unmount has to commit the file that is still open. Had it been dropped instead, as in the
  // test of uncommitted files above, /pending would be gone.
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_TRUE(v.AllStreamsFree());
  EXPECT_EQ(v.Slurp("/pending"), Pattern(1234, 5));
  // And it stays when the context is dropped afterwards.
  ASSERT_EQ(v.DropAndMount(), 0u);
  EXPECT_EQ(v.Slurp("/pending"), Pattern(1234, 5));
}

// A write of an existing file is committed on its own: cut at any flash
// operation, the file is found either as before or as after the write.
TEST(FfsFileStreams, EachWriteOfAnExistingFileIsAllOrNothing) {
  const FileBytes before = Pattern(3000, 1);
  // The write starts at 1000 in a file of 3000 bytes and has 2500, so it both overwrites and
  // extends, and the result has 3500 bytes.
  const FileBytes after =
      Concat(FileBytes(before.begin(), before.begin() + 1000), Pattern(2500, 2));
  uint64_t operations = 0;
  {
    MountedVolume v;
    ASSERT_EQ(v.MakeFile("/f", before), 0u);
    const uint16_t s = v.Open("/f", kOpenWrite);
    ASSERT_EQ(v.Seek(s, 1000, 0), 1000);
    // Counted from just before the write, so that formatting, mounting and creating the file are
    // left out.
    const uint64_t start = v.flash().programs() + v.flash().erases();
    ASSERT_EQ(v.Write(s, Pattern(2500, 2)), 0u);
    operations = v.flash().programs() + v.flash().erases() - start;
    v.Close(s);
    EXPECT_EQ(v.Slurp("/f"), after);
  }
  // With at least three operations there are cuts inside the write and not merely before and after
  // it.
  ASSERT_GT(operations, 2u);
  bool saw_before = false;
  bool saw_after = false;
  // The n-th program or erase of the write is torn; n beyond them cuts
  // after the write.
  for (uint64_t cut = 1; cut <= operations + 1; ++cut) {
    // Each cut repeats the same steps on a new volume, so the number of operations counted in the
    // first run applies here too.
    SCOPED_TRACE(cut);
    MountedVolume v;
    ASSERT_EQ(v.MakeFile("/f", before), 0u);
    const uint16_t s = v.Open("/f", kOpenWrite);
    ASSERT_EQ(v.Seek(s, 1000, 0), 1000);
    // Armed after the open and the seek, so that operation 1 is the first one of the write.
    v.flash().CutPowerAfter(cut, kvtest::NorTear::Prefix(5));
    // The result is not checked, because it depends on where the power fails. What counts is what
    // the next mount finds.
    v.Write(s, Pattern(2500, 2));
    v.flash().PowerOn();
    ASSERT_EQ(v.DropAndMount(), 0u);
    const FileBytes found = v.Slurp("/f");
    EXPECT_TRUE(found == before || found == after) << "size " << found.size();
    saw_before |= found == before;
    saw_after |= found == after;
    EXPECT_TRUE(LedgerHolds(v.get()));
  }
  // Both outcomes must have occurred. Otherwise a write that has no effect, or cuts that all miss
  // it, would pass the loop unnoticed.
  EXPECT_TRUE(saw_before);
  EXPECT_TRUE(saw_after);
}

// A new file shrunk while still open writes a truncate record; after a
// power loss before its close, the mount drops the file's uncommitted
// information record and must not apply the truncate record to what is
// left (that refused the whole volume with 0xFF02): the uncommitted file is
// simply gone, its space no longer counted as used.
TEST(FfsFileStreams, ShrinkingANewFileThenLosingPowerStillMounts) {
  MountedVolume v;
  ASSERT_EQ(v.MakeFile("/kept", Pattern(100, 1)), 0u);
  const uint16_t s = v.Open("/new", kOpenCreateUpdate);
  ASSERT_NE(s, 0);
  ASSERT_EQ(v.Write(s, Pattern(653, 2)), 0u);
  // The file shrinks from 653 to 86 bytes while still uncommitted, which puts the truncate record
  // on flash before any commit.
  ASSERT_EQ(MFM_Truncate(v.instance(), v.get(), s, 86), 0u);
  ASSERT_EQ(v.DropAndMount(), 0u);
  MFM_FileStatus st;
  EXPECT_EQ(v.Stat("/new", &st), MFM_ERR_NOT_FOUND);
  // The committed file next to it must be unharmed by the loss of the new one.
  EXPECT_EQ(v.Slurp("/kept"), Pattern(100, 1));
  EXPECT_TRUE(LedgerHolds(v.get()));
  // The name is free again, and the volume takes the file anew.
  ASSERT_EQ(v.MakeFile("/new", Pattern(300, 3)), 0u);
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/new"), Pattern(300, 3));
}

TEST(FfsFileStreams, AWriteThatFillsTheVolumeKeepsTheBytesThatFitted) {
  // Runs once with a new file, whose commit comes at the close, and once with an existing one,
  // whose writes are committed on their own.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    MountedVolume v(3);
    ASSERT_EQ(v.mount_status(), 0u);
    const FileBytes data = Pattern(400000, 9);
    uint16_t s;
    if (existing) {
      ASSERT_EQ(v.MakeFile("/big", Pattern(10, 1)), 0u);
      s = v.Open("/big", kOpenAppend);
    } else {
      s = v.Open("/big", kOpenCreate);
    }
    ASSERT_NE(s, 0);
    uint32_t written = 0;
    EXPECT_EQ(v.Write(s, data, &written), MFM_ERR_VOLUME_FULL);
    // A full volume is an error, yet part of the data was stored. The count tells the caller how
    // much, and it must be more than nothing and less than the whole.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    // Built from the reported count, so a count that does not match the stored bytes fails the
    // comparisons below. The existing file had 10 bytes already and must hold 10 plus the count.
    const FileBytes expected =
        existing ? Concat(Pattern(10, 1), FileBytes(data.begin(), data.begin() + written))
                 : FileBytes(data.begin(), data.begin() + written);
    EXPECT_EQ(MFM_Tell(v.get(), s), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(v.Slurp("/big"), expected);
    // The close has to succeed on the full volume as well. For the new file it still has to write
    // the commit, and the remount that follows shows whether it did.
    EXPECT_EQ(v.Close(s), 0u);
    EXPECT_TRUE(LedgerHolds(v.get()));
    ASSERT_EQ(v.Remount(), 0u);
    EXPECT_EQ(v.Slurp("/big"), expected);
  }
}

}  // namespace

}  // namespace mfm_files_streams_test
