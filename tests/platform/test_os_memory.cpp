/*
 * Tests the memory and profile functions of the platform layer: block and page allocation, named
 * shared-memory mappings and reads from ini files. An fstat defined here is found before the C
 * library's and can be told to fail once, which lets a mapping test reach an error path. The two
 * fixtures build names that carry the process id and remove the object or file after the test.
 * Joining an existing mapping is reported through errno on a successful call, so tests read errno
 * before another call can change it. Two tests fork, because inheritance and sharing only show
 * with a second process.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os_layer.h"

// The next fstat of the calling thread fails with EIO when armed; every
// other call goes to the C library's.
namespace os_memory_test {
// Armed by a test and cleared by fstat itself when it fails, so one arming gives at most one
// failure.
thread_local bool g_fail_next_fstat = false;
}  // namespace os_memory_test

// Being defined in the program, this symbol comes before the C library's in the dynamic search
// order, so code linked with the test calls it without any change.
extern "C" int fstat(int fd, struct stat* info) {
  if (os_memory_test::g_fail_next_fstat) {
    os_memory_test::g_fail_next_fstat = false;
    errno = EIO;
    return -1;
  }
  using Fstat = int (*)(int, struct stat*);
  // RTLD_NEXT searches the objects after this one, which finds the C library's version; a plain
  // lookup could return this function and recurse without end. The static keeps the result, so the
  // lookup happens once.
  static const Fstat next = reinterpret_cast<Fstat>(dlsym(RTLD_NEXT, "fstat"));
  return next(fd, info);
}

namespace os_memory_test {

namespace {

// ---- allocations ----

TEST(Allocations, GlobalAllocZeroFillsAndAligns) {
  // Sizes 1 and 15 are below the 16-byte alignment and 16 equals it, so alignment is shown not to
  // depend on the size.
  for (size_t size : {1u, 15u, 16u, 1000u, 65536u}) {
    auto* block = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    std::free(block);
  }
  void* plain = GlobalAlloc(0, 100);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 16, 0u);
  std::free(plain);
}

TEST(Allocations, AlignedAllocHonoursAlignmentAndReportsBadOnes) {
  for (size_t alignment : {sizeof(void*), size_t{64}, size_t{4096}}) {
    // A value that AlignedAlloc would not set makes the later check for 0 prove that success
    // writes errno too.
    errno = -1;
    void* block = AlignedAlloc(100, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    std::free(block);
  }
  // 3 is neither a power of two nor a multiple of the pointer size, the two conditions
  // posix_memalign also sets.
  EXPECT_EQ(AlignedAlloc(100, 3), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Allocations, PageAllocIsNotInheritedByChildren) {
  // Two pages put the first and last byte on different pages, so the writes below show that the
  // whole range is usable.
  const size_t size = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Without volatile the compiler could drop the child's store, since nothing reads it before
  // _exit, and the child would then not fault.
  auto* block = static_cast<volatile char*>(PageAlloc(size));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % sysconf(_SC_PAGESIZE), 0u);
  block[0] = 'x';
  block[size - 1] = 'y';
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The range is absent in the child: touching it faults.
    block[0] = 'z';
    // Reached only if the store did not fault, so status 0 is the failing outcome here. _exit
    // skips the exit handlers and stream buffers copied from the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Death by a signal and a non-zero exit both pass, as a sanitizer may turn the fault into an
  // ordinary exit.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(block[0], 'x');
  PageFree(const_cast<char*>(block), size);
}

// ---- shared-memory mappings ----

// A per-process name, removed again at the end of the test.
class MappingTest : public ::testing::Test {
 protected:
  // The name is built once in the parent, so a forked child still uses the parent's process id and
  // finds the same object.
  void SetUp() override { name_ = "kvtest_map_" + std::to_string(getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Callers pass the name without a slash, while the POSIX object has one in front. The result is
  // ignored because some tests create no object under this name.
  void TearDown() override { shm_unlink(("/" + name_).c_str()); }
  std::string name_;
};

TEST_F(MappingTest, SecondCreateJoinsTheSameMemory) {
  // Clears any ERROR_ALREADY_EXISTS left by an earlier call, which would otherwise fail the check
  // for a fresh object.
  errno = 0;
  HANDLE first = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_NE(errno, ERROR_ALREADY_EXISTS);
  // Offset 0 with length 0 asks for the whole mapping, as in the Win32 call.
  auto* a = static_cast<char*>(MapViewOfFile(first, 0, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  std::strcpy(a, "hello");

  HANDLE second = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(errno, ERROR_ALREADY_EXISTS);
  auto* b = static_cast<char*>(MapViewOfFile(second, 0, 0, 0, 0));
  EXPECT_STREQ(b, "hello");
  // A write through one view that appears in the other proves shared pages; equal text alone could
  // come from a copy.
  b[0] = 'j';
  EXPECT_EQ(a[0], 'j');
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));

  // The object outlives every handle.
  HANDLE third = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(errno, ERROR_ALREADY_EXISTS);
  // "jello" is the first "hello" with the byte written through the second view, read after both
  // earlier handles were closed.
  EXPECT_STREQ(static_cast<char*>(MapViewOfFile(third, 0, 0, 0, 0)), "jello");
  EXPECT_TRUE(CloseHandle(third));
}

TEST_F(MappingTest, AnExistingObjectWhoseSizeCannotBeReadIsNotCut) {
  HANDLE first = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 8192, name_.c_str());
  ASSERT_NE(first, nullptr);
  auto* a = static_cast<char*>(MapViewOfFile(first, 0, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  // Offset 8000 lies beyond the 4096 bytes the second create asks for, so cutting the object to
  // that size would lose this byte.
  a[8000] = 'k';

  g_fail_next_fstat = true;
  HANDLE second = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  // Disarms the failure in case the create never called fstat; otherwise the test's own fstat
  // below would fail instead.
  g_fail_next_fstat = false;
  EXPECT_EQ(second, nullptr);
  // The error must survive whatever clean-up the failed create does before it returns.
  EXPECT_EQ(errno, EIO);
  if (second != nullptr) CloseHandle(second);

  const int fd = shm_open(("/" + name_).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  close(fd);
  EXPECT_EQ(info.st_size, 8192);
  // Reading a mapped page beyond the end of a shortened object raises SIGBUS and would end the
  // whole test program, so the size is tested first.
  if (info.st_size == 8192) EXPECT_EQ(a[8000], 'k');
  EXPECT_TRUE(CloseHandle(first));
}

TEST_F(MappingTest, SharedBetweenParentAndForkedChild) {
  HANDLE parent = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 8192, name_.c_str());
  ASSERT_NE(parent, nullptr);
  auto* words = static_cast<volatile uint32_t*>(MapViewOfFile(parent, 0, 0, 0, 0));
  words[0] = 0x11111111u;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE mine = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 8192, name_.c_str());
    // Saved at once, because the mapping and closing calls below may change errno.
    int joined = errno;
    // Assertions in the child would not reach the parent's results, so each failed step has its
    // own exit status: 2 for the create, 3 for the contents, 4 for not having joined.
    if (mine == nullptr) _exit(2);
    auto* view = static_cast<volatile uint32_t*>(MapViewOfFile(mine, 0, 0, 0, 0));
    if (view[0] != 0x11111111u) _exit(3);
    // 8192 bytes hold 2048 words of four bytes, so index 2047 is the last one and lies on the
    // second 4096-byte page.
    view[2047] = 0xCAFEF00Du;
    CloseHandle(mine);
    _exit(joined == ERROR_ALREADY_EXISTS ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(words[2047], 0xCAFEF00Du);
  EXPECT_TRUE(CloseHandle(parent));
}

// Joining an object with a smaller size maps the part asked for and leaves
// the object whole, so the pages another holder maps beyond it stay.
TEST_F(MappingTest, ASmallerJoinLeavesTheObjectsSizeForItsOtherHolders) {
  HANDLE large = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 16384, name_.c_str());
  ASSERT_NE(large, nullptr);
  auto* whole = static_cast<volatile char*>(MapViewOfFile(large, 0, 0, 0, 0));
  whole[16000] = 'k';
  HANDLE small = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(errno, ERROR_ALREADY_EXISTS);
  struct stat info {};
  // Linux shows shared-memory objects as files under /dev/shm, so their size and mode can be read
  // by name.
  ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 16384);
  EXPECT_EQ(whole[16000], 'k');
  EXPECT_TRUE(CloseHandle(small));
  // A larger join still grows it.
  HANDLE larger = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 32768, name_.c_str());
  ASSERT_NE(larger, nullptr);
  ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32768);
  // The byte written through the first mapping must still be there after the object grew from
  // 16384 to 32768 bytes.
  EXPECT_EQ(static_cast<volatile char*>(MapViewOfFile(larger, 0, 0, 0, 0))[16000], 'k');
  EXPECT_TRUE(CloseHandle(larger));
  EXPECT_TRUE(CloseHandle(large));
}

TEST_F(MappingTest, ObjectIsPrivateToTheUser) {
  HANDLE mapping = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, name_.c_str());
  ASSERT_NE(mapping, nullptr);
  struct stat info {};
  ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &info), 0);
  // The mask removes the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(CloseHandle(mapping));
}

TEST_F(MappingTest, LongNameIsCutTo254Characters) {
  std::string long_name = name_ + std::string(300, 'n');
  HANDLE mapping = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, long_name.c_str());
  ASSERT_NE(mapping, nullptr);
  std::string cut = long_name.substr(0, 254);
  struct stat info {};
  EXPECT_EQ(stat(("/dev/shm/" + cut).c_str(), &info), 0);
  // A name that differs only after the cut opens the same object.
  HANDLE same = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096,
                                  (cut + "other").c_str());
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(errno, ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_TRUE(CloseHandle(same));
  // TearDown unlinks only the short name, so the object under the cut name has to be removed here.
  shm_unlink(("/" + cut).c_str());
}

TEST_F(MappingTest, BadArgumentsFail) {
  // Win32 accepts a null name for an unnamed mapping; this layer refuses it.
  EXPECT_EQ(CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 4096, nullptr), nullptr);
  EXPECT_EQ(MapViewOfFile(nullptr, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0, 0, name_.c_str()), nullptr)
      << "an empty mapping cannot be mapped";
}

// ---- profile reads ----

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("kvtest_profile_" + std::to_string(getpid()) + ".ini");
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before a test reads it. SerialNumber stands in both sections with different values,
    // so a lookup that ignores the section is caught.
    std::ofstream(path_) << "[SeTTings]\n"
                            "SerialNumber = 1234\n"
                            "HexValue = 0x1F\n"
                            "OctValue = 010\n"
                            "Name = camera one\n"
                            "[Other]\n"
                            "SerialNumber = 99\n";
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(ProfileTest, IntegerReadsIgnoreCaseAndFallBackToDefault) {
  const char* file = path_.c_str();
  // Numbers follow C prefixes: 0x1F gives 16 + 15 = 31 and 010 is octal 8. The default -7 appears
  // nowhere in the file, so it can only come from the fallback.
  struct Case {
    const char* section;
    const char* key;
    int32_t expected;
  } cases[] = {
      {"Settings", "SerialNumber", 1234}, {"SETTINGS", "serialnumber", 1234},
      {"settings", "HexValue", 31},       {"Settings", "OctValue", 8},
      {"Other", "SerialNumber", 99},      {"Settings", "Missing", -7},
      {"NoSection", "SerialNumber", -7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrivateProfileInt(c.section, c.key, -7, file), c.expected)
        << c.section << ":" << c.key;
  }
  EXPECT_EQ(GetPrivateProfileInt("Settings", "SerialNumber", 5, "/nonexistent/x.ini"), 5);
}

TEST_F(ProfileTest, StringReadsCopyTruncateAndTerminate) {
  const char* file = path_.c_str();
  char out[32];
  // The result counts the characters copied without the terminator: 10 for "camera one" and 4 for
  // the default "dflt".
  EXPECT_EQ(GetPrivateProfileString("settings", "NAME", "dflt", out, sizeof out, file), 10u);
  EXPECT_STREQ(out, "camera one");
  EXPECT_EQ(GetPrivateProfileString("Settings", "Nope", "dflt", out, sizeof out, file), 4u);
  EXPECT_STREQ(out, "dflt");
  // A size of 7 leaves room for six characters and the terminator, so "camera one" is cut to
  // "camera".
  EXPECT_EQ(GetPrivateProfileString("Settings", "Name", "", out, 7, file), 6u);
  EXPECT_STREQ(out, "camera");
  std::memset(out, 'q', sizeof out);
  // With size 1 only the terminator fits; the 'q' behind it shows that nothing is written past the
  // given size.
  EXPECT_EQ(GetPrivateProfileString("Settings", "Name", "", out, 1, file), 0u);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'q');
}

TEST_F(ProfileTest, MissingFileOrZeroSizeLeavesBufferAlone) {
  // An unreadable file is treated differently from a missing key: the default is not copied and
  // the result is 0. Integer reads do return their default in that case.
  char out[8] = "keepme";
  EXPECT_EQ(GetPrivateProfileString("Settings", "Name", "dflt", out, sizeof out,
                                    "/nonexistent/x.ini"),
            0u);
  EXPECT_STREQ(out, "keepme");
  EXPECT_EQ(GetPrivateProfileString("Settings", "Name", "dflt", out, 0, path_.c_str()), 0u);
  EXPECT_STREQ(out, "keepme");
}

}  // namespace

}  // namespace os_memory_test
