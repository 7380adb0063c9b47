// Extraction never writes outside the target folder: names that climb out
// or are absolute, and links that lead out, are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tests/Libs/zip/zip_test_support.h"
#include "tests/support/temp_dir.h"

using namespace ziptest;

namespace {

constexpr uint32_t kLink = 0xA1FF0000u;
constexpr uint32_t kFile = 0x81A40000u;

// Every path below a folder, links not followed.
std::vector<std::string> Listing(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    out.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct SlipCase {
  const char* what;
  // The entries; "@" in a name or link target stands for the test's
  // "outside" folder (an absolute path).
  std::vector<RawEntry> entries;
  int expected;
  // Whether the refusal comes before anything is written.
  bool nothing_written;
};

void PrintTo(const SlipCase& c, std::ostream* os) { *os << c.what; }

std::string Expand(std::string text, const std::string& outside) {
  const size_t at = text.find('@');
  if (at != std::string::npos) text.replace(at, 1, outside);
  return text;
}

class ZipSlip : public ::testing::TestWithParam<SlipCase> {};

TEST_P(ZipSlip, NothingLandsOutsideTheFolder) {
  kvtest::TempDir dir("zipslip");
  const std::string outside = dir.Path("outside");
  const std::string target = dir.Path("target");
  std::filesystem::create_directories(outside);
  std::vector<RawEntry> entries = GetParam().entries;
  for (RawEntry& e : entries) {
    e.name = Expand(e.name, outside);
    e.data = Expand(e.data, outside);
  }
  const Bytes archive = BuildArchive(entries);
  const std::string path = dir.Path("crafted.zip");
  WriteFile(path, archive);

  EXPECT_EQ(zip_extract_archive_file(path.c_str(), target.c_str(), nullptr, nullptr), GetParam().expected);
  EXPECT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), target.c_str(), nullptr, nullptr),
            GetParam().expected);

  EXPECT_TRUE(Listing(outside).empty());
  // Besides the target folder's contents: the outside folder, the archive
  // and the target folder when it was made.
  const size_t made = std::filesystem::exists(target) ? 1 : 0;
  EXPECT_EQ(Listing(dir.path()).size(), Listing(target).size() + 2 + made);
  if (GetParam().nothing_written) {
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // Whatever was made in the target folder stays in it when followed.
  const std::string real_target = std::filesystem::exists(target) ? std::filesystem::canonical(target).string() : "";
  for (const std::string& name : Listing(target)) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(target + "/" + name, ec);
    if (ec) continue;  // a dangling link leads nowhere
    EXPECT_EQ(resolved.string().rfind(real_target, 0), 0u) << name << " -> " << resolved;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crafted, ZipSlip,
    ::testing::Values(
        SlipCase{"climbing name", {{"good.txt", "fine"}, {"../outside/x", "escaped"}}, -2, true},
        SlipCase{"climbing in the middle", {{"a/../../outside/x", "escaped"}}, -2, true},
        SlipCase{"backslash climbing", {{"..\\outside\\x", "escaped"}}, -2, true},
        SlipCase{"absolute name", {{"good.txt", "fine"}, {"@/x", "escaped"}}, -2, true},
        SlipCase{"absolute link", {{"evil", "@", kLink, 3}, {"evil/x", "escaped", kFile, 3}}, -24, true},
        SlipCase{"climbing link", {{"evil", "../outside", kLink, 3}, {"evil/x", "escaped"}}, -24, true},
        SlipCase{"climbing link in a folder", {{"a/evil", "../../outside", kLink, 3}}, -24, true},
        // Each link stays inside by itself; together they lead out, and
        // nothing is written through a link anyway.
        SlipCase{"link chain",
                 {{"l", ".", kLink, 3}, {"x", "l/..", kLink, 3}, {"x/outside/pwn.txt", "escaped"}},
                 -24,
                 false},
        SlipCase{"link chain without a file", {{"l", ".", kLink, 3}, {"x", "l/..", kLink, 3}}, -24, false},
        SlipCase{"the three together",
                 {{"../x", "escaped"}, {"@/x", "escaped"}, {"evil", "@", kLink, 3}},
                 -2,
                 true}),
    [](const ::testing::TestParamInfo<SlipCase>& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(uint8_t(c)) ? c : '_';
      return name;
    });

TEST(ZipSlipAllowed, LinksInsideTheFolderAreRestored) {
  kvtest::TempDir dir("zipslip");
  const std::string target = dir.Path("target");
  const Bytes archive = BuildArchive({{"data/b.txt", "bee"},
                                      {"a/up", "../data/b.txt", kLink, 3},
                                      {"a/here", ".", kLink, 3},
                                      {"dangling", "not-there", kLink, 3}});
  ASSERT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), target.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(std::filesystem::read_symlink(target + "/a/up"), "../data/b.txt");
  EXPECT_EQ(ReadFile(target + "/a/up"), ToBytes("bee"));
  EXPECT_EQ(std::filesystem::read_symlink(target + "/a/here"), ".");
  EXPECT_EQ(std::filesystem::read_symlink(target + "/dangling"), "not-there");
}

TEST(ZipSlipAllowed, LinkFromADosHostIsAFile) {
  // Only entries made on Unix-like hosts are links.
  kvtest::TempDir dir("zipslip");
  const std::string target = dir.Path("target");
  const Bytes archive = BuildArchive({{"evil", "../outside", kLink, 0}});
  ASSERT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), target.c_str(), nullptr, nullptr), 0);
  struct stat st;
  ASSERT_EQ(::lstat((target + "/evil").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(target + "/evil"), ToBytes("../outside"));
}

}  // namespace
