/*
 * Tests reading an installed package's version from a text file into a caller's buffer. The
 * fixture gives a test its own temporary folder and a buffer preset with a marker text. A test
 * writes the file, calls GetInstalledPackageVersion, then checks the result and the buffer, which
 * must keep the marker on failure.
 */
#include "platform/version_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace version_file_test {

namespace {

class InstalledPackageVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep test programs running at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("kv_version_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "version_LINUX_SP.txt").string();
    std::strcpy(buffer_, "(not_installed)");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteFile(const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is complete before
    // the file is read. Opening it replaces what an earlier case wrote.
    std::ofstream(path_, std::ios::binary) << content;
  }

  std::filesystem::path dir_;
  std::string path_;
  char buffer_[100];
};

TEST_F(InstalledPackageVersion, FirstWordWithPrefixGivesDottedVersion) {
  struct Case {
    const char* content;
    const char* version;
  };
  // The prefix is dropped and each underscore after it becomes a dot, even doubled or trailing
  // ones: "5__0_" gives "5..0.". Words after the first are ignored, so the second version in the
  // third case has no effect.
  const Case cases[] = {
      {"LINUX_SP_V4_33_28", "4.33.28"},
      {"LINUX_SP_V4_33_28\n", "4.33.28"},
      {"  \n\tLINUX_SP_V1_2 built 2024\nLINUX_SP_V9_9_9\n", "1.2"},
      {"LINUX_SP_V12", "12"},
      {"LINUX_SP_V5__0_", "5..0."},
  };
  for (const Case& c : cases) {
    WriteFile(c.content);
    std::strcpy(buffer_, "(not_installed)");
    EXPECT_TRUE(GetInstalledPackageVersion(buffer_, sizeof(buffer_), path_.c_str())) << c.content;
    EXPECT_STREQ(buffer_, c.version) << c.content;
  }
}

TEST_F(InstalledPackageVersion, UnusableFileLeavesBufferUnchanged) {
  const char* contents[] = {
      "",
      "   \n\t ",
      "VERSION LINUX_SP_V4_33_28",
      "linux_sp_v4_33_28",
      "LINUX_SP_4_33_28",
      "xLINUX_SP_V4_33_28",
  };
  for (const char* content : contents) {
    WriteFile(content);
    EXPECT_FALSE(GetInstalledPackageVersion(buffer_, sizeof(buffer_), path_.c_str())) << content;
    EXPECT_STREQ(buffer_, "(not_installed)") << content;
  }
}

TEST_F(InstalledPackageVersion, MissingFileOrDirectoryGivesFalse) {
  // Nothing has been written yet, so the folder exists but the file does not; the next call passes
  // the folder itself.
  EXPECT_FALSE(GetInstalledPackageVersion(buffer_, sizeof(buffer_), path_.c_str()));
  EXPECT_FALSE(GetInstalledPackageVersion(buffer_, sizeof(buffer_), dir_.c_str()));
  EXPECT_STREQ(buffer_, "(not_installed)");
}

TEST_F(InstalledPackageVersion, LongVersionIsCutToTheBuffer) {
  WriteFile("LINUX_SP_V4_33_28");
  struct Case {
    size_t size;
    const char* version;
  };
  // The size includes the terminator: 4 bytes hold "4.3", 8 just fit the seven characters of
  // "4.33.28", and 1 leaves an empty string. A cut version still counts as success.
  const Case cases[] = {{4, "4.3"}, {8, "4.33.28"}, {7, "4.33.2"}, {2, "4"}, {1, ""}};
  for (const Case& c : cases) {
    char small[8];
    std::memset(small, '#', sizeof(small));
    EXPECT_TRUE(GetInstalledPackageVersion(small, c.size, path_.c_str())) << c.size;
    EXPECT_STREQ(small, c.version) << c.size;
    // Bytes from the stated size onwards must keep their marker, which shows that the limit is
    // respected.
    for (size_t i = c.size; i < sizeof(small); ++i) {
      EXPECT_EQ(small[i], '#') << "byte " << i << " written with size " << c.size;
    }
  }
}

TEST_F(InstalledPackageVersion, NoRoomAtAllGivesFalse) {
  WriteFile("LINUX_SP_V4_33_28");
  // With size 0 not even a terminator fits, so the call fails although the file is valid.
  EXPECT_FALSE(GetInstalledPackageVersion(buffer_, 0, path_.c_str()));
  EXPECT_STREQ(buffer_, "(not_installed)");
  EXPECT_FALSE(GetInstalledPackageVersion(nullptr, 10, path_.c_str()));
}

}  // namespace

}  // namespace version_file_test
