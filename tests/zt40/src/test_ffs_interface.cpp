// The file interface's own rules, over a driver that records what reaches
// it: path and name lookup, handle and listing ownership, the ioctl kinds
// with their size checks, rename across volumes, the status map and the
// per-thread last error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_driver.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "zt40/src/ffs_api.h"

namespace ffs_interface_test {

namespace {

using kvtest::ScopedOsHooks;

// What the recording driver saw last.
struct Seen {
  // RecPath serves two entries of the driver table and labels both "path", so this label alone
  // does not tell those two calls apart.
  std::string slot;
  // Tests set this to 0 just before a call that must be refused. A count still at 0 afterwards
  // shows the driver was not entered.
  int calls = 0;
  MFM_Context* context = nullptr;
  std::string path;
  std::string path2;
  // Kept for comparing addresses after the call. What it points to is read only while the driver
  // call is running.
  const void* in = nullptr;
  uint32_t in_size = 0;
  std::string in_text;  // in as text for kinds whose in record is a name
  uint8_t kind = 0;
  uint32_t stream = 0;
  std::string update_path;  // an update record's path during the call
};
// The driver entries are plain functions that carry no test state, so the record has to be a
// global. It has no lock, so driver calls must come from one thread at a time.
Seen g_seen;

// Sets only the label, the context and the count. Other fields keep what an earlier call left, so
// a test that reads path or stream must know which recorder wrote it last.
void Saw(const char* slot, MFM_Context* context) {
  g_seen.slot = slot;
  g_seen.context = context;
  ++g_seen.calls;
}

// The 5 becomes the stream number of the handle that ffs_open returns. It differs from the 0 in a
// fresh Seen, so a later close with stream 5 must have received it from the handle.
int32_t RecOpen(FFS_Instance*, MFM_Context* c, const char* path, uint32_t, uint16_t) {
  Saw("open", c);
  g_seen.path = path;
  return 5;
}
int32_t RecClose(FFS_Instance*, MFM_Context* c, uint32_t stream) {
  Saw("close", c);
  g_seen.stream = stream;
  return 0;
}
// Claims a full transfer without touching the buffer, so callers may pass uninitialized memory.
int32_t RecRead(FFS_Instance*, MFM_Context* c, uint32_t, void*, uint32_t length) {
  Saw("read", c);
  return static_cast<int32_t>(length);
}
int32_t RecWrite(FFS_Instance*, MFM_Context* c, uint32_t, const void*, uint32_t length) {
  Saw("write", c);
  return static_cast<int32_t>(length);
}
int32_t RecFlush(MFM_Context* c) {
  Saw("flush", c);
  return 0;
}
int32_t RecMkdir(FFS_Instance*, MFM_Context* c, const char* path, uint16_t) {
  Saw("mkdir", c);
  g_seen.path = path;
  return 0;
}
int32_t RecPath(FFS_Instance*, MFM_Context* c, const char* path) {
  Saw("path", c);
  g_seen.path = path;
  return 0;
}
// Echoes the offset and ignores the origin. Real seek arithmetic is tested over the NOR volume
// instead.
int32_t RecLseek(MFM_Context* c, uint32_t, int32_t offset, uint32_t) {
  Saw("lseek", c);
  return offset;
}
int32_t RecTell(MFM_Context* c, uint32_t) {
  Saw("tell", c);
  return 0;
}
int32_t RecFtruncate(FFS_Instance*, MFM_Context* c, uint32_t, uint32_t) {
  Saw("ftruncate", c);
  return 0;
}
int32_t RecStat(FFS_Instance*, MFM_Context* c, const char* path, FFS_Stat*) {
  Saw("stat", c);
  g_seen.path = path;
  return 0;
}
int32_t RecFstat(MFM_Context* c, uint32_t, FFS_Stat*) {
  Saw("fstat", c);
  return 0;
}
// Answers failure without setting a last error, so an error seen after a chmod through this driver
// would not come from here.
int32_t RecChmod(MFM_Context* c, const char*, uint16_t) {
  Saw("chmod", c);
  return -1;
}
int32_t RecFchmod(MFM_Context* c, uint32_t, uint16_t) {
  Saw("fchmod", c);
  return -1;
}
int32_t RecRename(FFS_Instance*, MFM_Context* c, const char* a, const char* b) {
  Saw("rename", c);
  g_seen.path = a;
  g_seen.path2 = b;
  return 0;
}
// No listing can be opened through this driver, which is why the listing tests build their FFS_Dir
// by hand.
FFS_Dir* RecOpendir(FFS_Instance*, MFM_Context* c, const char*) {
  Saw("opendir", c);
  return nullptr;
}
FFS_DirEntry* RecReaddir(FFS_Instance*, MFM_Context* c, FFS_Dir*) {
  Saw("readdir", c);
  return nullptr;
}
// Rewinding and closing a listing get no context argument, so both record a null one.
void RecRewinddir(FFS_Dir*) { Saw("rewinddir", nullptr); }
int32_t RecClosedir(FFS_Dir*) {
  Saw("closedir", nullptr);
  return 0;
}
int32_t RecUtime(FFS_Instance*, MFM_Context* c, const char* path, const uint32_t*) {
  Saw("utime", c);
  g_seen.path = path;
  return 0;
}
// Answers 1 because ioctl reports success as 1 and failure as 0, unlike the neighbouring calls,
// which use 0 and -1.
int32_t RecIoctl(FFS_Instance*, MFM_Context* c, const void* in, uint32_t in_size, void*, uint32_t,
                 uint32_t*, uint8_t kind) {
  Saw("ioctl", c);
  g_seen.in = in;
  g_seen.in_size = in_size;
  g_seen.kind = kind;
  g_seen.in_text.clear();
  g_seen.update_path.clear();
  // Only these kinds pass a text. For others the in pointer may be a handle or a record, and
  // reading it as a string would run through unrelated memory.
  if (in != nullptr && (kind <= 2 || kind == IOCTL_FIND_FIRST)) {
    g_seen.in_text = static_cast<const char*>(in);
  }
  // The text must be copied now: the interface puts the caller's path back once the driver
  // returns, so a look at the record afterwards would show "/mmf1/d/x" instead of "/d/x".
  if (in != nullptr && kind == IOCTL_UPDATE_INFO) {
    g_seen.update_path = static_cast<const FFS_UpdateRecord*>(in)->path;
  }
  return 1;
}
int32_t RecVolumeInit(MFM_Context* c) {
  Saw("volume_init", c);
  return 0;
}

// Filled by position, so the order must match the fields of FFS_Driver. Entries with the same
// signature could be swapped without a compile error. The address of this table also matters, as
// listings and find records are matched by it.
FFS_Driver g_recorder = {RecOpen,   RecClose,   RecRead,      RecWrite,     RecFlush,
                         RecMkdir,  RecPath,    RecLseek,     RecTell,      RecFtruncate,
                         RecStat,   RecFstat,   RecChmod,     RecFchmod,    RecPath,
                         RecRename, RecOpendir, RecReaddir,   RecRewinddir, RecClosedir,
                         RecUtime,  RecIoctl,   RecVolumeInit};

// An instance whose two volumes use the recording driver, each with a
// context of its own.
struct RecordedInstance {
  // The braces zero everything the constructor does not set, such as the device table that the
  // init test looks at.
  FFS_Instance instance{};
  // The contexts are never opened as real volumes here. Their distinct addresses show which volume
  // a call was routed to.
  std::unique_ptr<MFM_Context> c1 = std::make_unique<MFM_Context>();
  std::unique_ptr<MFM_Context> c2 = std::make_unique<MFM_Context>();
  // Clears the global record and the calling thread's last error, so building a second instance in
  // the middle of a test also wipes what the first one recorded.
  RecordedInstance() {
    instance.volumes[0] = {"mmf1", &g_recorder, c1.get()};
    instance.volumes[1] = {"mmf2", &g_recorder, c2.get()};
    g_seen = Seen{};
    FFS_SetLastError(0);
  }
  FFS_Instance* get() { return &instance; }
};

// The prefix has 6 characters, so a length of 255 gets 249 letters after it. A length under 6
// still gives the bare prefix.
std::string PathOfLength(size_t n) {
  std::string path = "/mmf1/";
  while (path.size() < n) path += 'a';
  return path;
}

// Leading slashes are optional and may repeat, but the volume name must match whole and in the
// same case, so "/mmf1x/a" and "/mmf/a" both miss. The rest keeps its own slash, and is empty when
// the path is the name alone.
TEST(FfsInterfacePaths, EveryFormOfAPathFindsItsVolume) {
  RecordedInstance r;
  struct Case {
    const char* path;
    int volume;  // -1: none
    const char* rest;
    uint32_t error;
  } cases[] = {
      {"/mmf1/a", 0, "/a", 0},   {"mmf1/a", 0, "/a", 0},
      {"///mmf1/a", 0, "/a", 0}, {"/mmf1/a/b", 0, "/a/b", 0},
      {"mmf1", 0, "", 0},        {"/mmf2/x", 1, "/x", 0},
      {"/mmf1x/a", -1, "", 11},  {"/mmf/a", -1, "", 11},
      {"/MMF1/a", -1, "", 11},   {"", -1, "", 11},
      {"/", -1, "", 11},         {nullptr, -1, "", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    // Without this an 11 left by an earlier row would satisfy the next failing row, and would
    // break the check that a match leaves the error alone.
    FFS_SetLastError(0);
    const char* rest = nullptr;
    FFS_Volume* volume = FFS_VolumeOfPath(r.get(), c.path, &rest);
    if (c.volume < 0) {
      EXPECT_EQ(volume, nullptr);
      EXPECT_EQ(FFS_GetLastError(), c.error);
      continue;
    }
    ASSERT_EQ(volume, &r.instance.volumes[c.volume]);
    EXPECT_STREQ(rest, c.rest);
    EXPECT_EQ(FFS_GetLastError(), 0u) << "a match leaves the last error";
  }
}

// The limit counts the whole path, volume name included, and not just the part handed to the
// driver.
TEST(FfsInterfacePaths, A255CharacterPathPassesAnd256GiveTooLong) {
  RecordedInstance r;
  const std::string ok = PathOfLength(255);
  FFS_Stat st;
  EXPECT_EQ(ffs_stat(r.get(), ok.c_str(), &st), 0);
  // Dropping the 5 characters of "/mmf1" leaves the slash and 249 letters, so the driver gets 250
  // characters of the 255.
  EXPECT_EQ(g_seen.path, ok.substr(5));
  EXPECT_EQ(g_seen.context, r.c1.get());

  // The accepted call above has already counted one, so the record must be emptied before the zero
  // check below.
  g_seen = Seen{};
  const std::string long_path = PathOfLength(256);
  EXPECT_EQ(ffs_stat(r.get(), long_path.c_str(), &st), -1);
  EXPECT_EQ(FFS_GetLastError(), 16u);
  EXPECT_EQ(g_seen.calls, 0);
}

// Alternates between the volumes and between paths with and without a leading slash, so a context
// or path left from the previous call would fail the next check.
TEST(FfsInterfacePaths, PathCallsReachTheDriverWithTheRestOfThePath) {
  RecordedInstance r;
  FFS_Stat st;
  EXPECT_EQ(ffs_mkdir(r.get(), "/mmf2/d", 0), 0);
  EXPECT_EQ(g_seen.slot, "mkdir");
  EXPECT_EQ(g_seen.path, "/d");
  EXPECT_EQ(g_seen.context, r.c2.get());
  EXPECT_EQ(ffs_unlink(r.get(), "mmf1/f"), 0);
  EXPECT_EQ(g_seen.path, "/f");
  EXPECT_EQ(g_seen.context, r.c1.get());
  // Null times ask for the current time, which the interface has to get from the OS clock hook
  // before it calls the driver.
  EXPECT_EQ(ffs_utime(r.get(), "/mmf1/g", nullptr), 0);
  EXPECT_EQ(g_seen.slot, "utime");
  // Missing out records are refused before the driver.
  g_seen = Seen{};
  EXPECT_EQ(ffs_stat(r.get(), "/mmf1/a", nullptr), -1);
  EXPECT_EQ(FFS_GetLastError(), 7u);
  EXPECT_EQ(g_seen.calls, 0);
  (void)st;
}

// A time stamp of "now" needs the clock: without one the driver is not asked
// to set the file's times (to 0).
TEST(FfsInterfacePaths, ATouchWithoutAClockIsRefusedBeforeTheDriver) {
  RecordedInstance r;
  // The hook table is global. The replacement below must not outlive this test, or later tests
  // would run without a clock.
  ScopedOsHooks restore;
  // Reports failure and leaves the output unset, so a caller that ignored the result would have no
  // valid time to pass on.
  g_OS_Hooks.get_time = [](uint32_t*) -> uint32_t { return OS_HOOK_FAILURE; };
  g_seen = Seen{};
  EXPECT_EQ(ffs_utime(r.get(), "/mmf1/g", nullptr), -1);
  EXPECT_EQ(g_seen.calls, 0);
}

// The name is found but its volume has no context, so the open gives null and sets no code of its
// own. Callers cannot tell this case from the last error.
TEST(FfsInterfacePaths, AVolumeWithoutContextFailsWithoutTouchingTheError) {
  RecordedInstance r;
  r.instance.volumes[0].context = nullptr;
  // A non-zero seed is needed here: with 0 an error that was cleared would look the same as one
  // left untouched.
  FFS_SetLastError(4);
  EXPECT_EQ(ffs_open(r.get(), "/mmf1/a", 1, 0), nullptr);
  EXPECT_EQ(FFS_GetLastError(), 4u);
  EXPECT_EQ(g_seen.calls, 0);
}

// Eight handle calls are each tried with three bad handles: a live one from another instance,
// null, and an address that is no handle. All must give -1 and code 2.
TEST(FfsInterfaceHandles, AHandleOfAnotherInstanceGivesBadHandleWithoutADriverCall) {
  RecordedInstance a;
  FFS_File* file = ffs_open(a.get(), "/mmf1/f", 0x12, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->stream, 5u);
  // Both instances share one driver table, so comparing drivers would accept the handle. Only the
  // context shows that it belongs elsewhere.
  RecordedInstance b;  // same driver, other contexts
  uint8_t buffer[4];
  FFS_Stat st;
  struct Call {
    const char* name;
    std::function<int32_t(FFS_Instance*, FFS_File*)> run;
  } calls[] = {
      {"close", [](FFS_Instance* i, FFS_File* f) { return ffs_close(i, f); }},
      {"read", [&](FFS_Instance* i, FFS_File* f) { return ffs_read(i, f, buffer, 4); }},
      {"write", [&](FFS_Instance* i, FFS_File* f) { return ffs_write(i, f, buffer, 4); }},
      {"lseek", [](FFS_Instance* i, FFS_File* f) { return ffs_lseek(i, f, 1, 0); }},
      {"tell", [](FFS_Instance* i, FFS_File* f) { return ffs_tell(i, f); }},
      {"ftruncate", [](FFS_Instance* i, FFS_File* f) { return ffs_ftruncate(i, f, 0); }},
      {"fstat", [&](FFS_Instance* i, FFS_File* f) { return ffs_fstat(i, f, &st); }},
      {"fchmod", [](FFS_Instance* i, FFS_File* f) { return ffs_fchmod(i, f, 0); }},
  };
  // No FFS_File lives at this address, so the value has to be turned down before anything is read
  // through it.
  FFS_File* const all_ones = reinterpret_cast<FFS_File*>(uintptr_t{0xFFFFFFFFu});
  for (const Call& c : calls) {
    // The cast gives the null entry the same type as the others, which the braced list needs to
    // deduce its element type.
    for (FFS_File* handle : {file, static_cast<FFS_File*>(nullptr), all_ones}) {
      SCOPED_TRACE(c.name);
      g_seen.calls = 0;
      FFS_SetLastError(0);
      EXPECT_EQ(c.run(b.get(), handle), -1);
      EXPECT_EQ(FFS_GetLastError(), 2u);
      EXPECT_EQ(g_seen.calls, 0);
    }
  }
  // Its own instance closes it.
  EXPECT_EQ(ffs_close(a.get(), file), 0);
  // The close reaching the driver with stream 5 also shows that the refused calls left the handle
  // usable for its owner.
  EXPECT_EQ(g_seen.slot, "close");
  EXPECT_EQ(g_seen.stream, 5u);
}

// The driver opens the stream before the interface allocates the handle. When that allocation
// fails, no caller holds the stream number, so the interface must close it itself or the stream
// would stay open.
TEST(FfsInterfaceHandles, AHandleThatCannotBeAllocatedClosesItsStream) {
  RecordedInstance r;
  ScopedOsHooks restore;
  g_OS_Hooks.allocate = [](uint32_t) -> void* { return nullptr; };
  EXPECT_EQ(ffs_open(r.get(), "/mmf1/f", 0x12, 0), nullptr);
  EXPECT_EQ(FFS_GetLastError(), 10u);
  // The slot holds the latest call only, so "close" here means the close came after the open that
  // produced stream 5.
  EXPECT_EQ(g_seen.slot, "close");
  EXPECT_EQ(g_seen.stream, 5u);
}

TEST(FfsInterfaceListings, AListingOfAnotherDriverGivesBadHandle) {
  RecordedInstance r;
  // A copy has the same functions at another address. Its refusal shows that ownership is decided
  // by the table's address and not by its contents.
  FFS_Driver other = g_recorder;
  // Carries a context that does belong to the instance, so the driver is the only thing wrong with
  // it.
  FFS_Dir listing{nullptr, nullptr, &other, r.c1.get()};
  EXPECT_EQ(ffs_readdir(r.get(), &listing), nullptr);
  EXPECT_EQ(FFS_GetLastError(), 2u);
  // The readdir above left a 2. Clearing it makes the next check prove that closedir sets the code
  // itself.
  FFS_SetLastError(0);
  EXPECT_EQ(ffs_closedir(r.get(), &listing), -1);
  EXPECT_EQ(FFS_GetLastError(), 2u);
  EXPECT_EQ(ffs_closedir(r.get(), nullptr), -1);
  EXPECT_EQ(g_seen.calls, 0);
  // The volume context is not compared: the driver alone decides.
  FFS_Dir own{nullptr, nullptr, &g_recorder, nullptr};
  EXPECT_EQ(ffs_closedir(r.get(), &own), 0);
  EXPECT_EQ(g_seen.slot, "closedir");
}

TEST(FfsInterfaceListings, ClosedirThroughANeverCreatedDefaultInstanceFreesNothing) {
  // The default instance is shared by the whole process. A test that creates it earlier in the
  // same run makes this precondition fail, so such tests have to stay out of this binary.
  ASSERT_EQ(FFS_DefaultInstance()->volumes[0].driver, nullptr)
      << "the default instance must not have been created in this process";
  g_seen = Seen{};
  FFS_Dir listing{nullptr, nullptr, &g_MFM_FfsDriver, nullptr};
  // Lives on the stack, so a closedir that wrongly went ahead would hand a non-heap address to the
  // free.
  FFS_DirEntry entry{};
  listing.entry = &entry;
  EXPECT_EQ(ffs_closedir(&listing), -1);
  EXPECT_EQ(FFS_GetLastError(), 2u);
  // Still whole: nothing was freed (a free of the stack entry would fail ASan).
  EXPECT_EQ(listing.entry, &entry);
  EXPECT_EQ(listing.driver, &g_MFM_FfsDriver);
}

// The source is looked up first, so an unknown source gives 11. With a good source, a target on
// another volume and a target on no volume both give 7.
TEST(FfsInterfaceRename, BothPathsMustNameTheSameVolume) {
  RecordedInstance r;
  struct Case {
    const char* from;
    const char* to;
    int32_t result;
    uint32_t error;
  } cases[] = {
      {"/mmf1/a", "/mmf1/b", 0, 0},
      {"/mmf1/a", "/mmf2/b", -1, 7},
      {"/mmf1/a", "/nope/b", -1, 7},
      {"/nope/a", "/mmf1/b", -1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    g_seen = Seen{};
    FFS_SetLastError(0);
    EXPECT_EQ(ffs_rename(r.get(), c.from, c.to), c.result);
    EXPECT_EQ(FFS_GetLastError(), c.error);
    // One driver call for the accepted pair and none for the refused ones, so a rename across
    // volumes is never half done.
    EXPECT_EQ(g_seen.calls, c.result == 0 ? 1 : 0);
  }
  EXPECT_EQ(ffs_rename(r.get(), "/mmf1/a", "/mmf1/d/b"), 0);
  EXPECT_EQ(g_seen.path, "/a");
  EXPECT_EQ(g_seen.path2, "/d/b");
  // A new path too long keeps 16.
  FFS_SetLastError(0);
  // The code from the length check survives here, and is not replaced by the 7 that other bad
  // targets give.
  EXPECT_EQ(ffs_rename(r.get(), "/mmf1/a", PathOfLength(300).c_str()), -1);
  EXPECT_EQ(FFS_GetLastError(), 16u);
}

// ---- ioctl ----

struct IoctlCall {
  // The defaults let a row leave out the out buffer: {"mmf1", 16} means a null out pointer with
  // size 0.
  const void* in = nullptr;
  uint32_t in_size = 0;
  void* out = nullptr;
  uint32_t out_size = 0;
};

// Each row is one call with its expected answer. Sizes are tried on both sides of a limit: kinds 7
// and 8 take exactly 16 and refuse 15 and 17, while kind 10 needs 32 bytes of out space and
// refuses 31.
TEST(FfsInterfaceIoctl, EveryKindIsCheckedAndRoutedAsItsRowSays) {
  RecordedInstance r;
  // Opened on "mmf2" so that the handle kinds 5 and 9 must reach the second context. Routing to
  // the first volume by default would show up.
  FFS_File* file = ffs_open(r.get(), "/mmf2/f", 0x12, 0);
  ASSERT_NE(file, nullptr);
  const FFS_MountParams params{3, 0, 0, 0x40000};
  const FFS_MountRecord mount{"mmf2", &params};
  // Larger than the biggest out size in the rows, 32, so a call that fills all it was offered
  // stays inside the buffer.
  uint8_t out[64] = {};
  MFM_SearchRecord search{};
  uint8_t info[48];
  // Kind 11 has no path. The driver and volume pointers in this record are what select the second
  // context.
  FFS_FindRecord find_in{&g_recorder, r.c2.get(), &search, info};
  FFS_UpdateRecord update{"/mmf2/dir/x", 1, 0, 0xFF, 0, "x", 0};

  struct Case {
    uint8_t kind;
    IoctlCall call;
    int32_t result;
    uint32_t error;  // checked when the result is 0
    bool forwarded;
    MFM_Context* context;  // when forwarded
  };
  const std::vector<Case> cases = {
      {0, {"mmf1", 16}, 1, 0, true, r.c1.get()},
      {0, {"nope", 16}, 0, 11, false, nullptr},
      {1, {"mmf2", 16, out, 24}, 1, 0, true, r.c2.get()},
      {2, {"mmf1", 16}, 1, 0, true, r.c1.get()},
      {2, {"", 16}, 0, 11, false, nullptr},
      {3, {"mmf1", 16}, 0, 7, false, nullptr},
      {4, {"mmf1", 0}, 0, 7, false, nullptr},
      {4, {"mmf1", 4}, 1, 0, true, r.c1.get()},
      {5, {file, 7}, 0, 7, false, nullptr},
      {5, {file, 8}, 1, 0, true, r.c2.get()},
      {9, {file, 8}, 1, 0, true, r.c2.get()},
      {9, {nullptr, 8}, 0, 2, false, nullptr},
      {6, {"mmf1", 16, out, 3}, 0, 7, false, nullptr},
      {6, {"nope", 16, out, 8}, 0, 11, false, nullptr},
      {7, {&mount, 15}, 0, 7, false, nullptr},
      {7, {&mount, 17}, 0, 7, false, nullptr},
      {7, {&mount, 16}, 1, 0, true, r.c2.get()},
      {8, {&mount, 15}, 0, 7, false, nullptr},
      {8, {&mount, 17}, 0, 7, false, nullptr},
      {8, {&mount, 16}, 1, 0, true, r.c2.get()},
      {10, {"/mmf1/*", 8, out, 31}, 0, 7, false, nullptr},
      {10, {"/mmf1/*", 8, out, 32}, 1, 0, true, r.c1.get()},
      {10, {"/zz/*", 8, out, 32}, 0, 11, false, nullptr},
      {11, {&find_in, 31, out, 32}, 0, 7, false, nullptr},
      {11, {&find_in, 32, out, 31}, 0, 7, false, nullptr},
      {11, {&find_in, 32, out, 32}, 1, 0, true, r.c2.get()},
      {12, {&update, 31}, 0, 7, false, nullptr},
      {12, {&update, 32}, 1, 0, true, r.c2.get()},
      {13, {"mmf1", 16}, 0, 7, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " in size " << c.call.in_size
                                      << " out size " << c.call.out_size);
    // Only the count is cleared. Kind and context may be left from an earlier row, so they are
    // compared just for rows that reach the driver.
    g_seen.calls = 0;
    FFS_SetLastError(0);
    uint32_t length = 0;
    EXPECT_EQ(
        ffs_ioctl(r.get(), c.call.in, c.call.in_size, c.call.out, c.call.out_size, &length, c.kind),
        c.result);
    if (c.result == 0) {
      EXPECT_EQ(FFS_GetLastError(), c.error);
    }
    EXPECT_EQ(g_seen.calls, c.forwarded ? 1 : 0);
    if (c.forwarded) {
      EXPECT_EQ(g_seen.kind, c.kind);
      EXPECT_EQ(g_seen.context, c.context);
    }
  }
  ffs_close(r.get(), file);
}

// Volume name and buffers would be good enough for the known kinds, so the kind number is the only
// reason left to refuse.
TEST(FfsInterfaceIoctl, KindsWithoutAMeaningFailWithNotSupported) {
  RecordedInstance r;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int kind = 14; kind <= 255; ++kind) {
    g_seen.calls = 0;
    FFS_SetLastError(0);
    uint8_t out[32];
    uint32_t length = 0;
    EXPECT_EQ(ffs_ioctl(r.get(), "mmf1", 16, out, 32, &length, static_cast<uint8_t>(kind)), 0);
    EXPECT_EQ(FFS_GetLastError(), 15u) << kind;
    EXPECT_EQ(g_seen.calls, 0) << kind;
  }
}

TEST(FfsInterfaceIoctl, RecordsAreRewrittenAsTheDriverNeedsThem) {
  RecordedInstance r;
  // 4: no in record reaches the driver.
  ASSERT_EQ(ffs_ioctl(r.get(), "mmf1", 4, nullptr, 0, nullptr, 4), 1);
  EXPECT_EQ(g_seen.in, nullptr);
  // 5 and 9: the handle itself, with in size 4.
  FFS_File* file = ffs_open(r.get(), "/mmf1/f", 0x12, 0);
  // The caller passes size 8, but the driver is told 4, so the size it sees does not describe the
  // pointer.
  ASSERT_EQ(ffs_ioctl(r.get(), file, 8, nullptr, 0, nullptr, 9), 1);
  EXPECT_EQ(g_seen.in, file);
  EXPECT_EQ(g_seen.in_size, 4u);
  ffs_close(r.get(), file);
  // 10: the find record gets driver and volume; the rest of the path goes on.
  FFS_FindRecord find{};
  // The in size of 14 is the 13 characters of the pattern plus the terminator.
  ASSERT_EQ(ffs_ioctl(r.get(), "/mmf2/d/*.txt", 14, &find, 32, nullptr, 10), 1);
  EXPECT_EQ(find.driver, &g_recorder);
  EXPECT_EQ(find.volume, r.c2.get());
  EXPECT_EQ(g_seen.in_text, "/d/*.txt");
  // 11: the in record's pointers are copied and used.
  FFS_FindRecord next{};
  // Uses the record filled by kind 10 as input, the way a caller goes from the first match to the
  // next.
  ASSERT_EQ(ffs_ioctl(r.get(), &find, 32, &next, 32, nullptr, 11), 1);
  EXPECT_EQ(next.driver, &g_recorder);
  EXPECT_EQ(next.volume, r.c2.get());
  EXPECT_EQ(g_seen.context, r.c2.get());
  // 11 with a record that names no volume of the instance (another
  // instance's, or garbage): refused with 7, no driver call, the out record
  // untouched.
  RecordedInstance other;
  // The driver is right and the volume belongs to the other instance, so matching the driver alone
  // would let it through.
  FFS_FindRecord foreign = find;
  foreign.volume = other.c1.get();
  FFS_FindRecord garbage = find;
  // Here the volume is right and the driver pointer leads nowhere, so it must be compared with the
  // instance's own drivers before it is used.
  garbage.driver = reinterpret_cast<FFS_Driver*>(uintptr_t{0x10});
  for (const FFS_FindRecord* bad : {&foreign, &garbage}) {
    FFS_FindRecord out{};
    g_seen.calls = 0;
    FFS_SetLastError(0);
    EXPECT_EQ(ffs_ioctl(r.get(), bad, 32, &out, 32, nullptr, 11), 0);
    EXPECT_EQ(FFS_GetLastError(), 7u);
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(out.driver, nullptr);
  }
  // 12: the path is the rest during the call and restored after it.
  const char* path = "/mmf1/d/x";
  FFS_UpdateRecord update{path, 1, 0, 0xFF, 0, "x", 0};
  ASSERT_EQ(ffs_ioctl(r.get(), &update, 32, nullptr, 0, nullptr, 12), 1);
  EXPECT_EQ(g_seen.update_path, "/d/x");
  // Compares the pointers and not the text: the caller must get back the very pointer it put in,
  // not a copy.
  EXPECT_EQ(update.path, path);
}

TEST(FfsInterfaceIoctl, GetErrorAnswersTheLastErrorAndRawStatus) {
  RecordedInstance r;
  // One line sets both values: the map call stores the raw status 0xF004 and returns 5, which is
  // then stored as the last error. Storing the code must leave the raw status in place.
  FFS_SetLastError(MFM_MapStatusToFfsError(0xF004));
  // Recognizable fill values show which words a call wrote. The second must survive the 4-byte
  // request and change with the 8-byte one.
  uint32_t out[2] = {0xAAAAAAAA, 0xBBBBBBBB};
  ASSERT_EQ(ffs_ioctl(r.get(), "mmf1", 16, out, 4, nullptr, IOCTL_GET_ERROR), 1);
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[1], 0xBBBBBBBBu) << "four bytes carry the code alone";
  ASSERT_EQ(ffs_ioctl(r.get(), "mmf1", 16, out, 8, nullptr, IOCTL_GET_ERROR), 1);
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[1], 0xF004u);
  // The interface answers this kind itself, although the request names a volume.
  EXPECT_EQ(g_seen.calls, 0);
}

// Several statuses share one code, so a caller that needs the exact cause has to ask for the raw
// status. The map stores that on every call, even for a status that falls to the default 14.
TEST(FfsInterfaceStatusMap, EveryRowAndTheDefault) {
  struct Row {
    uint32_t status;
    uint32_t code;
  } rows[] = {
      {2, 7},
      {0xF00A, 7},
      {0xF00E, 7},
      {0xF01B, 7},
      {3, 10},
      {10, 16},
      {11, 16},
      {0xBA02, 9},
      {0xBA00, 12},
      {0xBA03, 12},
      {0xEF03, 12},
      {0xEF04, 12},
      {0xEF05, 12},
      {0xEF0A, 12},
      {0xF026, 12},
      {0xEF02, 1},
      {0xF005, 1},
      {0xF009, 1},
      {0xF00C, 1},
      {0xF00F, 1},
      {0xF000, 3},
      {0xF001, 17},
      {0xF004, 5},
      {0xF006, 2},
      {0xF00B, 2},
      {0xF007, 4},
      {0xF012, 6},
      {0xF01A, 13},
      {0xF01C, 8},
      {0xF01D, 18},
      // Anything without a row.
      {0, 14},
      {1, 14},
      {0xFF02, 14},
      {0x8911, 14},
      {0xF002, 14},
      {0xFFFFFFFF, 14},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MFM_MapStatusToFfsError(row.status), row.code) << std::hex << row.status;
    EXPECT_EQ(FFS_GetLastMfmStatus(), row.status);
  }
}

TEST(FfsInterfaceLastError, EachThreadReadsItsOwnFailure) {
  RecordedInstance r;
  FFS_Stat st;
  ASSERT_EQ(ffs_stat(r.get(), "/nope/a", &st), -1);
  uint32_t other = 0;
  // Capturing by reference is sound because the main thread does nothing but wait in join until
  // the lambda has finished.
  std::thread t([&] {
    const std::string long_path = PathOfLength(256);
    ffs_stat(r.get(), long_path.c_str(), &st);
    // Read inside the thread, as its last error cannot be asked for from outside. The join below
    // makes the copy visible to the main thread.
    other = FFS_GetLastError();
  });
  t.join();
  EXPECT_EQ(other, 16u);
  // Still the 11 from the unknown volume above, although the other thread has failed with 16
  // since.
  EXPECT_EQ(FFS_GetLastError(), 11u);
}

TEST(FfsInterfaceInit, NeedsAConfigurationAndAWorkingStart) {
  RecordedInstance r;
  EXPECT_EQ(IFM_Initilize(r.get(), nullptr), -1);
  EXPECT_EQ(FFS_GetLastError(), 7u);
  const uint32_t configuration[1] = {1};
  // A start that answers 0 counts as failed. The hook is global, so it is put back right after the
  // one call that needs it.
  g_IFM_OsStart = [] { return uint32_t{0}; };
  EXPECT_EQ(IFM_Initilize(r.get(), configuration), -1);
  g_IFM_OsStart = IFM_OsStartDefault;
  EXPECT_EQ(FFS_GetLastError(), 14u);
  // Marks a partition as open beforehand, so the 0 checked after the init must come from the start
  // and not from the zeroed instance.
  r.instance.devices[0].open = 1;
  EXPECT_EQ(IFM_Initilize(r.get(), configuration), 0);
  EXPECT_EQ(r.instance.devices[0].open, 0) << "the device start empties the partitions";
}

}  // namespace

}  // namespace ffs_interface_test
