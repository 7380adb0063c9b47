/*
 * Builds small zip archives in memory, feeds them to KvZip whole, cut or altered, and checks the
 * result, the extracted bytes and the log lines. RawDeflate compresses the payload, Deflated pairs
 * it with its true size, and BuildArchive lays it out as bytes, so a test can falsify either the
 * spec or the finished archive. The fixture owns the copy that KvZip is given and runs Init,
 * SetInput and UnzipFirstFile in that order. The trace level and output switch are globals, so
 * each test sets them afresh and restores them. The last group needs the system's zip tool and is
 * skipped without it.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/KvZip.h"
#include "platform/kv_log.h"

namespace kvzip_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Copies no terminating zero, so a zero found after extracted text was put there by the extractor.
Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Window bits of -15 select a raw deflate stream without zlib header or checksum, the form a zip
// member holds. Even empty input gives a short, non-empty stream.
Bytes RawDeflate(const Bytes& plain, int level = Z_DEFAULT_COMPRESSION) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // The bound is asked for after deflateInit2, so it fits this stream's settings. With that much
  // room a single Z_FINISH call must reach Z_STREAM_END.
  Bytes out(deflateBound(&stream, plain.size()));
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Overwrites two bytes in place, low byte first; the buffer must already reach at + 2. 0x1234 is
// stored as 34 12.
void PutLe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One local file header followed by the member's data (and an optional
// trailer standing in for the rest of an archive). Sizes default to the true
// ones; a test overrides them to make a lying header.
struct MemberSpec {
  Bytes data;
  // Size before compression. It cannot be derived from data, which is already compressed, so
  // whoever fills data sets it too.
  uint32_t plain_size = 0;
  std::string name = "config.txt";
  std::string extra;
  uint16_t method = 8;
  // Optional, because a stated size of 0 is a case of its own: unset means the true size, while 0
  // is written as 0.
  std::optional<uint32_t> compressed_size;
  std::optional<uint32_t> uncompressed_size;
  // Counted in none of the header's sizes.
  Bytes trailer;
};

// The fixed part of a local header is 30 bytes: sizes at 18 and 22, name and extra lengths at 26
// and 28. Fields not written here stay 0. Tests that patch a finished archive rely on these
// offsets.
Bytes BuildArchive(const MemberSpec& spec) {
  Bytes out(30, 0);
  PutLe32(out, 0, 0x04034B50u);
  PutLe16(out, 4, 20);
  PutLe16(out, 8, spec.method);
  PutLe32(
      out, 18,
      spec.compressed_size.value_or(static_cast<uint32_t>(spec.data.size())));
  PutLe32(out, 22, spec.uncompressed_size.value_or(spec.plain_size));
  PutLe16(out, 26, static_cast<uint16_t>(spec.name.size()));
  PutLe16(out, 28, static_cast<uint16_t>(spec.extra.size()));
  out.insert(out.end(), spec.name.begin(), spec.name.end());
  out.insert(out.end(), spec.extra.begin(), spec.extra.end());
  out.insert(out.end(), spec.data.begin(), spec.data.end());
  out.insert(out.end(), spec.trailer.begin(), spec.trailer.end());
  return out;
}

MemberSpec Deflated(const Bytes& plain) {
  MemberSpec spec;
  spec.data = RawDeflate(plain);
  spec.plain_size = static_cast<uint32_t>(plain.size());
  return spec;
}

// Bytes that compress poorly, so deflate keeps them in stored blocks.
Bytes NoiseBytes(size_t size, uint32_t seed) {
  Bytes out(size);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    // Unsigned wrap-around makes the sequence the same on each run for a given seed. The top byte
    // is taken because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

// Reads 256 bytes beyond the plain data, so the extractor must allocate at least plain_size + 256.
// With plain_size 15 it checks offsets 15 to 270. Call it only with a non-null plain_buffer.
bool PaddingIsZero(const KvZip& zip) {
  for (uint64_t i = 0; i < 256; ++i) {
    if (zip.plain_buffer[zip.plain_size + i] != 0) return false;
  }
  return true;
}

class KvZipTest : public ::testing::Test {
 protected:
  // Output is switched on but the level is KV_DL_DISABLED, so a test gets log text only after
  // choosing a level itself.
  void SetUp() override {
    saved_level_ = TraceLevel;
    saved_enabled_ = kvAPI_LogEnabled;
    kvAPI_LogEnabled = 1;
    TraceLevel = KV_DL_DISABLED;
  }
  void TearDown() override {
    TraceLevel = saved_level_;
    kvAPI_LogEnabled = saved_enabled_;
  }

  // Runs UnzipFirstFile on an exactly sized heap copy of the archive, so any
  // read past its end is caught by the address sanitizer.
  int Unzip(KvZip& zip, const Bytes& archive) {
    // For an empty archive copy_ stays null, and SetInput receives a null pointer with size 0.
    copy_.reset();
    if (!archive.empty()) {
      copy_ = std::make_unique<uint8_t[]>(archive.size());
      std::memcpy(copy_.get(), archive.data(), archive.size());
    }
    zip.Init();
    zip.SetInput(copy_.get(), archive.size());
    return zip.UnzipFirstFile();
  }

  // Same, with every log line captured.
  int UnzipLogged(KvZip& zip, const Bytes& archive, uint8_t level,
                  std::string* log) {
    TraceLevel = level;
    ::testing::internal::CaptureStderr();
    const int result = Unzip(zip, archive);
    *log = ::testing::internal::GetCapturedStderr();
    // Back to the fixture's level, so later plain Unzip calls in the same test stay quiet.
    TraceLevel = KV_DL_DISABLED;
    return result;
  }

 private:
  uint8_t saved_level_ = 0;
  uint8_t saved_enabled_ = 0;
  // A member rather than a local of Unzip, so the archive bytes outlive the call while the test
  // inspects the KvZip. The next Unzip replaces them.
  std::unique_ptr<uint8_t[]> copy_;
};

// --- Extraction of well-formed members ---------------------------------

TEST_F(KvZipTest, ExtractsDeflatedMembers) {
  struct Case {
    const char* label;
    Bytes plain;
    std::string name;
    std::string extra;
  };
  // The extra field is given its length of 9 explicitly because it contains a zero byte, at which
  // a plain C string would end.
  const std::vector<Case> cases = {
      {"empty member", {}, "empty.txt", ""},
      {"short text", ToBytes("gain=1.5\noffset=12\n"), "config.txt", ""},
      {"name and extra field", ToBytes("abc abc abc abc"), "dir/sub/file.ini",
       std::string("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9)},
      {"poorly compressible", NoiseBytes(200000, 7), "noise.bin", ""},
      {"highly compressible", Bytes(10u << 20, 0), "zeros.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemberSpec spec = Deflated(c.plain);
    spec.name = c.name;
    spec.extra = c.extra;
    // Bytes after the member show that extraction goes by the header's sizes and not by the end of
    // the input.
    spec.trailer = ToBytes("PK\x01\x02 central directory stand-in");
    KvZip zip;
    ASSERT_EQ(Unzip(zip, BuildArchive(spec)), 1);
    ASSERT_EQ(zip.plain_size, c.plain.size());
    // Holds for the empty member too: its plain size is 0, but the padding still needs a buffer.
    ASSERT_NE(zip.plain_buffer, nullptr);
    EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.end(), zip.plain_buffer));
    EXPECT_TRUE(PaddingIsZero(zip));
    zip.Free();
  }
}

// The text is 16 bytes long, so the string comparison depends on byte 16, the first of the
// padding, being zero.
TEST_F(KvZipTest, TextMemberIsATerminatedString) {
  const std::string text = "[sensor]\nmode=3\n";
  KvZip zip;
  ASSERT_EQ(Unzip(zip, BuildArchive(Deflated(ToBytes(text)))), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(zip.plain_buffer), text.c_str());
}

TEST_F(KvZipTest, RepeatedUseReleasesEarlierBuffers) {
  // Leaks or double frees here are reported by the sanitizer.
  const Bytes first = BuildArchive(Deflated(ToBytes("first member")));
  const Bytes second = BuildArchive(Deflated(ToBytes("second, longer member")));
  KvZip zip;
  zip.Init();
  zip.SetInput(first.data(), first.size());
  ASSERT_EQ(zip.UnzipFirstFile(), 1);
  // Neither Free nor Init comes between, so the second extraction has to release the first one's
  // buffer itself.
  zip.SetInput(second.data(), second.size());
  ASSERT_EQ(zip.UnzipFirstFile(), 1);
  EXPECT_EQ(
      std::string(reinterpret_cast<char*>(zip.plain_buffer), zip.plain_size),
      "second, longer member");

  zip.Free();
  EXPECT_EQ(zip.plain_buffer, nullptr);
  zip.Free();  // harmless
  // After Free a new SetInput is enough; Init is not needed again.
  zip.SetInput(first.data(), first.size());
  ASSERT_EQ(zip.UnzipFirstFile(), 1);
  EXPECT_EQ(
      std::string(reinterpret_cast<char*>(zip.plain_buffer), zip.plain_size),
      "first member");
  zip.Init();  // releases the buffer it still holds
  EXPECT_EQ(zip.plain_buffer, nullptr);
  EXPECT_EQ(zip.zipped_data, nullptr);
  EXPECT_EQ(zip.zipped_size, 0u);
  EXPECT_EQ(zip.plain_size, 0u);
}

// --- Damaged, cut and lying archives ------------------------------------

TEST_F(KvZipTest, RejectsDamagedArchivesWithTheirReason) {
  const Bytes plain = ToBytes(std::string(3000, 'x') + "tail of the member");
  const MemberSpec good = Deflated(plain);
  const Bytes good_archive = BuildArchive(good);
  const uint32_t csize = static_cast<uint32_t>(good.data.size());
  const uint32_t usize = static_cast<uint32_t>(plain.size());

  struct Case {
    const char* label;
    Bytes archive;
    const char* log_line;
  };
  std::vector<Case> cases;
  // Too short even for the signature, and reported as such: the signature is judged before the
  // header's length.
  cases.push_back({"two bytes", {0x50, 0x4B}, "error: invalid signature"});
  cases.push_back(
      {"other signature", BuildArchive(good), "error: invalid signature"});
  // Stored as 50 4B 05 06, this shares its first two bytes with the accepted signature, so a check
  // of those two alone would not pass here.
  PutLe32(cases.back().archive, 0, 0x06054B50u);
  // 29 bytes, one fewer than the fixed header, with an intact signature.
  cases.push_back({"header cut short",
                   Bytes(good_archive.begin(), good_archive.begin() + 29),
                   "error: truncated archive"});
  {
    MemberSpec s = good;
    s.data.clear();
    // Keeps the true size in the header although the data is gone; left unset, it would be written
    // as 0.
    s.compressed_size = csize;
    Bytes a = BuildArchive(s);
    // Patched in the finished bytes, since BuildArchive takes the length from the name itself.
    PutLe16(a, 26, 0xFFFF);  // name runs past the end
    cases.push_back({"name past end", a, "error: truncated archive"});
  }
  cases.push_back({"data cut short",
                   Bytes(good_archive.begin(), good_archive.end() - 5),
                   "error: truncated archive"});
  {
    MemberSpec s = good;
    s.compressed_size = csize + 1;  // claims one byte more than there is
    cases.push_back({"compressed size past end", BuildArchive(s),
                     "error: truncated archive"});
  }
  {
    MemberSpec s = good;
    // compressed_size is left unset, so the header states the halved length. The bounds are right
    // and only inflating shows that the end is missing.
    s.data.resize(csize / 2);  // deflate stream cut, sizes consistent
    cases.push_back({"stream cut", BuildArchive(s), "error: size mismatch"});
  }
  // The plain text has 3018 bytes, so the header claims 3019, 3017, 2818 and 1018. Both directions
  // must fail: a stream that ends before the stated size and one that has more to give.
  for (const uint32_t lie : {usize + 1, usize - 1, usize - 200, usize - 2000}) {
    MemberSpec s = good;
    s.uncompressed_size = lie;
    cases.push_back(
        {"uncompressed size lies", BuildArchive(s), "error: size mismatch"});
  }
  {
    MemberSpec s = good;
    s.uncompressed_size = 0xFFFFFFFFu;  // must not decide a 4 GiB allocation
    cases.push_back(
        {"absurd uncompressed size", BuildArchive(s), "error: size mismatch"});
  }
  {
    MemberSpec s;
    // The expected -3 is zlib's Z_DATA_ERROR.
    s.data = {0xFF, 0xFF, 0xFF, 0xFF};  // reserved block type
    s.plain_size = 4;
    cases.push_back(
        {"invalid deflate data", BuildArchive(s), "error: inflate result:-3"});
  }
  {
    // Sizes 0 in the header, as written with a data descriptor.
    MemberSpec s = good;
    // With no input and no room for output inflate can make no progress, which zlib reports as
    // Z_BUF_ERROR, -5.
    s.compressed_size = 0;
    s.uncompressed_size = 0;
    cases.push_back(
        {"data descriptor", BuildArchive(s), "error: inflate result:-5"});
  }
  {
    // The method field is not read: a stored member is taken for deflate.
    MemberSpec s;
    s.method = 0;
    s.data = ToBytes("stored member text");
    s.plain_size = static_cast<uint32_t>(s.data.size());
    // The expected line stops before the number, since the code depends on how the text happens to
    // decode as deflate.
    cases.push_back(
        {"stored member", BuildArchive(s), "error: inflate result:"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KvZip zip;
    std::string log;
    // The level lets the "started" line through as well, so the reason is searched for in the log
    // rather than compared with all of it.
    EXPECT_EQ(UnzipLogged(zip, c.archive, KV_DL_DETAIL, &log), 0);
    EXPECT_NE(log.find(std::string("KvZip::UnzipFirstFile - ") + c.log_line),
              std::string::npos)
        << log;
    // Even after a failure the buffer stays terminated.
    if (zip.plain_buffer != nullptr) {
      EXPECT_TRUE(PaddingIsZero(zip));
    }
    zip.Free();
  }
}

TEST_F(KvZipTest, DataDescriptorArchiveGivesPlainSizeZero) {
  // Sizes 0 in the local header, as written with a data descriptor: the plain
  // size follows the header even though a member was extracted before.
  const Bytes good = BuildArchive(Deflated(ToBytes("streamed member")));
  MemberSpec s = Deflated(ToBytes("streamed member"));
  s.compressed_size = 0;
  s.uncompressed_size = 0;
  const Bytes descriptor = BuildArchive(s);
  KvZip zip;
  zip.Init();
  zip.SetInput(good.data(), good.size());
  ASSERT_EQ(zip.UnzipFirstFile(), 1);
  // A non-zero size here is what gives the later check for 0 its meaning.
  ASSERT_EQ(zip.plain_size, 15u);
  // No Init in between: it would reset plain_size to 0 itself, and the test would no longer show
  // that the value comes from the header.
  zip.SetInput(descriptor.data(), descriptor.size());
  EXPECT_EQ(zip.UnzipFirstFile(), 0);
  EXPECT_EQ(zip.plain_size, 0u);
  zip.Free();
}

TEST_F(KvZipTest, EveryPrefixOfAnArchiveIsHandledSafely) {
  const Bytes plain = NoiseBytes(700, 3);
  MemberSpec spec = Deflated(plain);
  spec.trailer = ToBytes("trailing central directory bytes");
  const Bytes archive = BuildArchive(spec);
  // The member ends after the 30-byte header, the 10-byte name and the compressed data. From that
  // length on a prefix must extract, as the trailer is not needed.
  const size_t member_end = archive.size() - spec.trailer.size();
  for (size_t length = 1; length <= archive.size(); ++length) {
    SCOPED_TRACE(length);
    KvZip zip;
    const int result =
        Unzip(zip, Bytes(archive.begin(), archive.begin() + length));
    EXPECT_EQ(result, length >= member_end ? 1 : 0);
    if (result == 1) {
      EXPECT_EQ(0, std::memcmp(zip.plain_buffer, plain.data(), plain.size()));
    }
  }
}

// Either result passes, because a changed name byte, for example, leaves the member readable. The
// real check is the address sanitizer watching the exactly sized copy that Unzip makes.
TEST_F(KvZipTest, CorruptedBytesNeverReadOutsideTheArchive) {
  const Bytes plain = ToBytes(std::string(500, 'q') + "end");
  const Bytes archive = BuildArchive(Deflated(plain));
  for (size_t at = 0; at < archive.size(); ++at) {
    // Flips the lowest bit, the highest bit, then all eight, for header and data bytes alike.
    for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " ^ " << int(mask));
      Bytes damaged = archive;
      damaged[at] ^= mask;
      KvZip zip;
      const int result = Unzip(zip, damaged);
      ASSERT_TRUE(result == 0 || result == 1);
      if (result == 1) {
        // Only a whole member of exactly the stated size is accepted.
        EXPECT_TRUE(PaddingIsZero(zip));
      }
    }
  }
}

// --- Missing input and logging ------------------------------------------

TEST_F(KvZipTest, MissingInputFailsWithItsMessage) {
  // Init leaves both pointer and size empty, and the expected message is the one about size, so
  // size is checked first. The null pointer is reported only once a non-zero size is set.
  KvZip zip;
  zip.Init();
  std::string log;

  TraceLevel = KV_DL_ERROR;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zip.UnzipFirstFile(), 0);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("KvZip::UnzipFirstFile - error: zero size\n"),
            std::string::npos);

  zip.SetInput(nullptr, 100);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zip.UnzipFirstFile(), 0);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("KvZip::UnzipFirstFile - error: null ptr\n"),
            std::string::npos);

  // The input is still the null pointer: the call fails as before, but its error message lies
  // below this level.
  TraceLevel = KV_DL_FATAL;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zip.UnzipFirstFile(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(KvZipTest, LogLinesFollowTheTraceLevel) {
  const Bytes not_zip = ToBytes("plain text, not an archive at all");
  const Bytes good = BuildArchive(Deflated(ToBytes("member")));
  KvZip zip;
  std::string log;

  EXPECT_EQ(UnzipLogged(zip, not_zip, KV_DL_TRACE, &log), 0);
  EXPECT_EQ(log,
            "kvAPI: KvZip::UnzipFirstFile - started\n"
            "kvAPI: KvZip::UnzipFirstFile - error: invalid signature\n");

  // The signature message disappears at this level, while the zero size and null ptr messages show
  // at KV_DL_ERROR. Input that is no zip archive is thus logged at a lower severity than missing
  // input.
  EXPECT_EQ(UnzipLogged(zip, not_zip, KV_DL_WARNING, &log), 0);
  EXPECT_EQ(log, "");

  // Success adds no line of its own after "started".
  EXPECT_EQ(UnzipLogged(zip, good, KV_DL_TRACE, &log), 1);
  EXPECT_EQ(log, "kvAPI: KvZip::UnzipFirstFile - started\n");
  EXPECT_EQ(UnzipLogged(zip, good, KV_DL_WARNING, &log), 1);
  EXPECT_EQ(log, "");
}

// --- Archives written by the zip tool ------------------------------------

class KvZipToolTest : public KvZipTest {
 protected:
  void SetUp() override {
    KvZipTest::SetUp();
    // GTEST_SKIP returns from SetUp with dir_ still empty. TearDown runs all the same, which is
    // why it tests dir_ before removing anything.
    if (std::system("command -v zip >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "zip tool not installed";
    }
    // The process id separates test processes running at once, the counter separates tests within
    // one process.
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("kvzip_test_" + std::to_string(getpid()) + "_" +
            std::to_string(++counter));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    KvZipTest::TearDown();
  }

  // The stream is flushed and closed on return, so a command run afterwards sees the whole file.
  void WriteFile(const std::string& name, const Bytes& data) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }

  // Runs a shell command inside the temp folder (all paths are ours).
  void Run(const std::string& command) {
    const std::string line = "cd '" + dir_.string() + "' && " + command;
    // A failed ASSERT leaves only Run, not the test that called it; the statements after the call
    // still execute.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // A file that cannot be opened gives an empty vector.
  Bytes ReadFile(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(KvZipToolTest, ExtractsFirstMemberOfAToolArchive) {
  // The long run of one letter makes zip choose deflate. It stores a file it cannot shrink, and
  // stored members are refused.
  const Bytes first = ToBytes(std::string(2000, 'k') + "\nlast line\n");
  WriteFile("first.ini", first);
  WriteFile("second.ini", ToBytes("another member"));
  // Members are written in the order named, so first.ini is the one to be extracted.
  Run("zip -q -9 -X out.zip first.ini second.ini");
  KvZip zip;
  ASSERT_EQ(Unzip(zip, ReadFile("out.zip")), 1);
  ASSERT_EQ(zip.plain_size, first.size());
  EXPECT_EQ(0, std::memcmp(zip.plain_buffer, first.data(), first.size()));
  EXPECT_TRUE(PaddingIsZero(zip));
}

TEST_F(KvZipToolTest, StoredToolArchiveIsRefused) {
  WriteFile("stored.ini", ToBytes("kept without compression"));
  // -0 stores the text uncompressed; it is then taken for a deflate stream and fails to inflate.
  Run("zip -q -0 -X out.zip stored.ini");
  KvZip zip;
  EXPECT_EQ(Unzip(zip, ReadFile("out.zip")), 0);
}

TEST_F(KvZipToolTest, StreamedToolArchiveIsRefused) {
  // Written to a pipe, zip cannot seek back and leaves the compressed size 0
  // in the local header (the true sizes follow the data in a data
  // descriptor). No input for the stated plain size is a size mismatch.
  WriteFile("streamed.ini", ToBytes(std::string(400, 's')));
  // The pipe through cat matters: with a plain redirection to a file zip could seek back and fill
  // in the sizes. The shell returns cat's status, so a failure of zip shows only in the size check
  // below.
  Run("zip -q -X - streamed.ini | cat > out.zip");
  const Bytes archive = ReadFile("out.zip");
  ASSERT_GE(archive.size(), 30u);
  KvZip zip;
  std::string log;
  EXPECT_EQ(UnzipLogged(zip, archive, KV_DL_ERROR, &log), 0);
  EXPECT_NE(log.find("KvZip::UnzipFirstFile - error: size mismatch"),
            std::string::npos)
      << log;
}

}  // namespace

}  // namespace kvzip_test
