// The configuration reader and text-line routines the legacy families share
// (their first user is the USB 2.0 transport).
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "legacy/comStuff.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the text helpers by walking one buffer with the pointer each call returns, then the
// configuration lookup against a config file in a temporary install folder. The readers hand back
// the position to continue from and null once nothing is left. The install directory is
// process-wide state, so the last test puts it back.
TEST(ComReadLine, SkipsLineEndsCopiesOneLineAndReturnsThePositionAfterIt) {
  const char text[] = "\r\n\r\nabc\r\ndef";
  char line[16];
  const char* next = com_ReadLine(text, line, sizeof(line));
  EXPECT_STREQ("abc", line);
  // Four leading line-end bytes, three letters and the closing pair make 9.
  EXPECT_EQ(text + 9, next);
  EXPECT_EQ('d', *next);
  next = com_ReadLine(next, line, sizeof(line));
  EXPECT_STREQ("def", line);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ('\0', *next);
  EXPECT_EQ(nullptr, com_ReadLine(next, line, sizeof(line)));
  EXPECT_EQ(nullptr, com_ReadLine("\r\n", line, sizeof(line)));
}

TEST(ComReadLine, KeepsAtMostSizeMinusOneCharactersAndSkipsTheRest) {
  const char text[] = "abcdefgh\nxy";
  char line[8];
  std::memset(line, '#', sizeof(line));
  const char* next = com_ReadLine(text, line, 4);
  EXPECT_STREQ("abc", line);
  // Size 4 covers three letters and the terminator, indexes 0 to 3, so index 4 must still hold the
  // fill.
  EXPECT_EQ('#', line[4]);  // nothing written past the size
  ASSERT_NE(nullptr, next);
  EXPECT_STREQ("xy", next);
}

TEST(ComSkipSpaces, SkipsBlanksAndTabsOnly) {
  EXPECT_STREQ("x y", com_SkipSpaces(" \t x y"));
  EXPECT_STREQ("\r\n", com_SkipSpaces("\t\r\n"));
  EXPECT_EQ(nullptr, com_SkipSpaces(" \t "));
  EXPECT_EQ(nullptr, com_SkipSpaces(""));
}

TEST(ComGetConfigInt, ReadsTheInstallDirectorysConfigAndFallsBackToTheDefault) {
  kvtest::TempDir dir("comstuff");
  const std::string install = dir.path().string() + "/";
  const char* previous = com_SetInstallDirectory(install.c_str());
  EXPECT_STREQ(install.c_str(), com_InstallDirectory());
  // No config.ini.
  EXPECT_EQ(1234, com_GetConfigInt(kLegacyConfigSection, "usb20pktsize", 1234, 1));
  {
    std::ofstream out(dir.Path(kLegacyConfigFileName));
    out << "[Other]\nife=5\n[TrelNova\\zt40api]\nusb20pktsize=1024\nPPTB=77\n";
  }
  EXPECT_EQ(1024, com_GetConfigInt(kLegacyConfigSection, "usb20pktsize", 1234, 1));
  // The file spells this key PPTB, so the match ignores case.
  EXPECT_EQ(77, com_GetConfigInt(kLegacyConfigSection, "pptb", 1234, 0));
  // A key of another section, and a key that is not there.
  EXPECT_EQ(1234, com_GetConfigInt(kLegacyConfigSection, "ife", 1234, 1));
  EXPECT_EQ(1234, com_GetConfigInt(kLegacyConfigSection, "DoBPC", 1234, 1));
  com_SetInstallDirectory(previous);
  EXPECT_STREQ(kLegacyInstallDirectory, com_InstallDirectory());
  // Null selects the built-in directory again.
  com_SetInstallDirectory(nullptr);
  EXPECT_STREQ("/opt/KAVRI/", com_InstallDirectory());
}

}  // namespace
