/*
 * Checks the MD5 class against published digests, against itself and against the md5sum tool.
 * Input takes two routes: the constructor that digests a whole buffer at once, and Init, Update
 * and Finalize for data arriving in pieces; both must agree wherever the pieces are cut. Other
 * tests pin the object's states: HexDigest is empty until the digest is finished, a finished
 * digest ignores further input, and Init starts afresh.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/md5.h"

namespace md5_test {

namespace {

// The one-call route: this constructor also finalizes, so the digest can be read immediately.
std::string DigestOf(const std::string& text) {
  MD5 md5(text.data(), static_cast<int32_t>(text.size()));
  return md5.HexDigest();
}

// Feeds text in pieces of the given sizes (cycled) and finalizes.
std::string DigestInPieces(const std::string& text,
                           const std::vector<size_t>& pieces) {
  // pieces must not be empty, and at least one size must be above zero or the offset would never
  // advance. The last piece is cut to what remains.
  MD5 md5;
  size_t offset = 0;
  for (size_t i = 0; offset < text.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], text.size() - offset);
    md5.Update(text.data() + offset, static_cast<uint32_t>(n));
    offset += n;
  }
  md5.Finalize();
  return md5.HexDigest();
}

// Generates repeatable bytes from a fixed seed, so a failure can be reproduced. Each byte is bits
// 23 to 30 of the state, as the low bits of such a generator vary with short periods.
std::string PatternText(size_t size) {
  std::string text(size, '\0');
  uint32_t seed = 12345;
  for (auto& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return text;
}

TEST(MD5Test, MatchesRfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DigestOf(c.input), c.digest);
    MD5 md5;
    md5.Update(c.input, static_cast<uint32_t>(std::string(c.input).size()));
    md5.Finalize();
    EXPECT_EQ(md5.HexDigest(), c.digest);
  }
}

TEST(MD5Test, PaddingBoundaries) {
  // Lengths around the 56-byte point where the bit length no longer fits in
  // the last block, and around whole blocks (digests of 'a' repeated).
  struct Case {
    size_t length;
    const char* digest;
  };
  // Padding adds one byte and an 8-byte length. 55 + 1 + 8 = 64 fills one block exactly, while 56
  // needs a second; 119 and 120 repeat this one block later.
  const Case cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(DigestOf(std::string(c.length, 'a')), c.digest);
  }
}

TEST(MD5Test, OneMillionLetters) {
  // 1000 is 15 blocks of 64 plus 40 bytes, so successive calls start at different positions in the
  // block buffer.
  const std::string chunk(1000, 'a');
  MD5 md5;
  for (int i = 0; i < 1000; ++i) {
    md5.Update(chunk.data(), static_cast<uint32_t>(chunk.size()));
  }
  md5.Finalize();
  EXPECT_EQ(md5.HexDigest(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(MD5Test, PiecesGiveTheSameDigestAsOneCall) {
  const std::string text = PatternText(1000);
  const std::string whole = DigestOf(text);
  // The plans cover single bytes, sizes on either side of a block, pairs that together complete
  // one (63 + 1, 55 + 9) and an empty update in the middle.
  const std::vector<std::vector<size_t>> piece_plans = {
      {1},   {55},  {56},    {63},        {64},    {65},
      {127}, {128}, {63, 1}, {1, 64, 65}, {55, 9}, {3, 0, 200},
  };
  for (const auto& plan : piece_plans) {
    SCOPED_TRACE(::testing::PrintToString(plan));
    EXPECT_EQ(DigestInPieces(text, plan), whole);
  }
  // A single split at each awkward point.
  for (const size_t split : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
    SCOPED_TRACE(split);
    MD5 md5;
    md5.Update(text.data(), static_cast<uint32_t>(split));
    md5.Update(text.data() + split, static_cast<uint32_t>(text.size() - split));
    md5.Finalize();
    EXPECT_EQ(md5.HexDigest(), whole);
  }
}

TEST(MD5Test, HexDigestOnlyAfterFinalize) {
  MD5 md5;
  EXPECT_EQ(md5.HexDigest(), "");
  md5.Update("abc", 3);
  EXPECT_EQ(md5.HexDigest(), "");
  md5.Finalize();
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Test, FinishedDigestIsFrozen) {
  MD5 md5("abc", 3);
  // The constructor has already finished the digest, so this input must be ignored.
  md5.Update("more input", 10);
  md5.Finalize();  // a second call does nothing
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");

  // Init starts over on the same object.
  md5.Init();
  EXPECT_EQ(md5.HexDigest(), "");
  md5.Update("a", 1);
  md5.Finalize();
  EXPECT_EQ(md5.HexDigest(), "0cc175b9c0f1b6a831c399e269772661");
}

// The result is the empty string, not the digest of empty input, so a bad length can be told from
// no data.
TEST(MD5Test, NegativeLengthGivesNoDigest) {
  MD5 md5("abc", -1);
  EXPECT_EQ(md5.HexDigest(), "");
}

TEST(MD5Test, AgreesWithMd5sumOnAFile) {
  if (std::system("command -v md5sum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "md5sum not installed";
  }
  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("md5_test_" + std::to_string(getpid()) + ".bin");
  const std::string data = PatternText(300007);
  {
    // The inner scope closes the stream, so the data has been flushed before md5sum reads the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const std::string command = "md5sum '" + path.string() + "'";
  std::string expected;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof(line), pipe) != nullptr) {
      // An output line starts with the 32 hex digits, followed by the file name. If the command
      // gives no output, expected stays empty and the size check fails.
      expected.assign(line, 32);
    }
    pclose(pipe);
  }
  // Removed before the first assertion, so a failure leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(DigestOf(data), expected);
  EXPECT_EQ(DigestInPieces(data, {4093, 64, 1}), expected);
}

}  // namespace

}  // namespace md5_test
