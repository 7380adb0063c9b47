// Reading the flat-field stage's reference images: TIFF files written here
// with libtiff (8 and 16 bits, one strip or many, LZW, either byte order)
// load sample for sample, also after tiffcp rewrote them; damaged and
// unsupported files are refused with their codes and keep the image loaded
// before without touching memory outside the field; loading a dark field
// of another size drops the flat field.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace flat_field_tiff_files_test {

namespace {

using kvtest::FieldImage;
using kvtest::MakeStage;
using kvtest::TiffLayout;

// Views the stage's private data as the flat-field state. The cast is unchecked, so the stage must
// be of the flat-field type and its private data already set up; the tests here call this only on
// initialized stages. The result is a live reference, so a later load through the stage shows up
// in it.
FlatFieldEnvironment& EnvOf(ImageProcessor& stage) {
  return *static_cast<FlatFieldEnvironment*>(stage.private_data);
}

// Each call gives a new stage with no image loaded, so a check made after a load cannot be met by
// an image left from an earlier case.
std::unique_ptr<ImageProcessor> MakeFlatFieldStage() {
  return MakeStage(KVP_PROC_TYPE_FlatFieldCorrection, 0);
}

// The loaded image equals the field sample for sample.
void ExpectLoaded(const FlatFieldImage& image, uint8_t loaded, const FieldImage& field,
                  const std::string& what) {
  // An ASSERT in a void helper leaves only the helper: the calling test goes on after a failure
  // here. These two asserts keep a null pointer out of the byte comparison below.
  ASSERT_EQ(loaded, 1) << what;
  ASSERT_NE(image.data, nullptr) << what;
  EXPECT_EQ(image.width, field.width) << what;
  EXPECT_EQ(image.height, field.height) << what;
  // One sample per pixel is what an accepted file must end up with; files with three are among the
  // refused ones below.
  EXPECT_EQ(image.samples, 1u) << what;
  EXPECT_EQ(image.bits, field.bits) << what;
  // The length of the comparison comes from the expected field. It covers the whole image as one
  // run of bytes, so the loaded rows must follow each other without padding and 16-bit samples
  // must already be in the byte order of the field's own bytes, also when the file was big-endian.
  const std::vector<uint8_t> expected = field.Bytes();
  EXPECT_EQ(std::memcmp(image.data, expected.data(), expected.size()), 0) << what;
}

// ---- valid files ----

struct ValidFile {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores, as googletest demands.
  const char* label;
  uint32_t bits;
  // Given in the list as rows per strip, compression and big-endian flag: {5, COMPRESSION_NONE,
  // false} is the layout labelled as strips of 5 rows.
  TiffLayout layout;
};

class FlatFieldTiffValid : public ::testing::TestWithParam<ValidFile> {};

// Writes two different fields in the same layout, loads one through each path parameter and checks
// both only after the second load, so a flat load that disturbed the dark image would show too.
TEST_P(FlatFieldTiffValid, LoadsAsDarkAndAsFlatSampleForSample) {
  const ValidFile& c = GetParam();
  kvtest::TempDir dir("ffc");
  // The largest sample value of the depth. The dark field is drawn from its lowest quarter and the
  // flat field from the rest: for 16 bits 65535 / 4 = 16383 is the border, for 8 bits 255 / 4 =
  // 63.
  const uint32_t top = c.bits == 16 ? 65535 : 255;
  // 21 rows do not divide evenly into most strip heights of the list: strips of 4 rows give five
  // full strips and one of a single row, strips of 5 rows four full ones and a single row. The
  // seeds 11 and 12 differ, so mixing up the two images cannot go unnoticed.
  const FieldImage dark = kvtest::RandomField(37, 21, c.bits, 0, top / 4, 11);
  const FieldImage flat = kvtest::RandomField(37, 21, c.bits, top / 4, top, 12);
  const std::string dark_path = dir.Path("dark.tif"), flat_path = dir.Path("flat.tif");
  ASSERT_TRUE(kvtest::WriteFieldTiff(dark_path, dark, c.layout));
  ASSERT_TRUE(kvtest::WriteFieldTiff(flat_path, flat, c.layout));

  auto stage = MakeFlatFieldStage();
  // The two fields agree in width, height and bits, so neither load gives the stage a reason to
  // drop the other image.
  EXPECT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dark_path), KVPR_OK);
  EXPECT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", flat_path), KVPR_OK);
  ExpectLoaded(EnvOf(*stage).dark, EnvOf(*stage).dark_loaded, dark, std::string(c.label) + " dark");
  ExpectLoaded(EnvOf(*stage).flat, EnvOf(*stage).flat_loaded, flat, std::string(c.label) + " flat");
}

// The list crosses both depths with one strip, several strips, LZW and big-endian files. The last
// argument turns each label into the test name in place of a running number.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FlatFieldTiffValid,
    ::testing::Values(ValidFile{"Bits8OneStrip", 8, {}}, ValidFile{"Bits16OneStrip", 16, {}},
                      ValidFile{"Bits8StripsOf4Rows", 8, {4, COMPRESSION_NONE, false}},
                      ValidFile{"Bits16StripsOf1Row", 16, {1, COMPRESSION_NONE, false}},
                      ValidFile{"Bits16StripsOf5Rows", 16, {5, COMPRESSION_NONE, false}},
                      ValidFile{"Bits8Lzw", 8, {0, COMPRESSION_LZW, false}},
                      ValidFile{"Bits16LzwStripsOf3Rows", 16, {3, COMPRESSION_LZW, false}},
                      ValidFile{"Bits16BigEndian", 16, {2, COMPRESSION_NONE, true}},
                      ValidFile{"Bits16LzwBigEndian", 16, {0, COMPRESSION_LZW, true}}),
    [](const ::testing::TestParamInfo<ValidFile>& info) { return std::string(info.param.label); });

// tiffcp from the libtiff tools, or empty when it is not installed.
std::string FindTiffcp() {
  // Looks only in these fixed folders, not along PATH, and the first hit wins. The caller gets a
  // full path and uses it as the start of a shell command.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/tiffcp";
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

// Checks the reader against files whose layout comes from another program than the test's own
// writer. Every rewrite must give back the samples of the field that the original was made from.
TEST(FlatFieldTiffcp, FilesRewrittenByTiffcpLoadTheSameSamples) {
  const std::string tiffcp = FindTiffcp();
  // Without the tool the test counts as skipped, not as failed, so the suite also runs on machines
  // that lack it.
  if (tiffcp.empty()) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
  kvtest::TempDir dir("ffc");
  // Options of tiffcp: -c picks the compression, -r the rows per strip, -B and -L big-endian and
  // little-endian output. Zip and packbits are compressions that the layouts above do not cover.
  // The eight entries run for both depths, which makes 16 loads.
  const char* rewrites[] = {"-c none", "-c lzw",      "-c zip", "-c packbits",
                            "-r 1",    "-r 7 -c lzw", "-B",     "-L -c lzw"};
  for (uint32_t bits : {8u, 16u}) {
    // The depth also serves as the seed. With 19 rows the original has strips of 5, 5, 5 and 4
    // rows, and the rewrite with -r 7 has strips of 7, 7 and 5.
    const FieldImage field = kvtest::RandomField(33, 19, bits, 0, bits == 16 ? 65535 : 255, bits);
    const std::string original = dir.Path("original.tif");
    ASSERT_TRUE(kvtest::WriteFieldTiff(original, field, {5, COMPRESSION_NONE, false}));
    for (const char* options : rewrites) {
      const std::string copy = dir.Path("copy.tif");
      // All rewrites share one file name. Removing the previous copy first makes sure that the
      // load below reads what this command wrote; on the first pass there is nothing to remove,
      // which is no error.
      std::filesystem::remove(copy);
      // The options stay unquoted because one entry may hold several arguments, as "-r 7 -c lzw"
      // does.
      const std::string command = tiffcp + " " + options + " " + original + " " + copy;
      // A command that fails ends the test here, so a problem of the tool is not reported as a
      // wrong load.
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      auto stage = MakeFlatFieldStage();
      EXPECT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", copy), KVPR_OK) << command;
      ExpectLoaded(EnvOf(*stage).dark, EnvOf(*stage).dark_loaded, field, command);
    }
  }
}

// The samples in the tiled file are the same as in a valid one; the tile layout alone must lead to
// the refusal.
TEST(FlatFieldTiffcp, AFileTiffcpRewroteInTilesIsRefused) {
  const std::string tiffcp = FindTiffcp();
  if (tiffcp.empty()) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
  kvtest::TempDir dir("ffc");
  const FieldImage field = kvtest::RandomField(40, 40, 16, 0, 65535, 3);
  const std::string original = dir.Path("original.tif"), tiled = dir.Path("tiled.tif");
  ASSERT_TRUE(kvtest::WriteFieldTiff(original, field));
  // Tiles of 16 x 16 over 40 x 40 samples need 3 x 3 tiles. The last column and row of tiles are
  // padded to full size, so the tiles hold 9 x 256 = 2304 samples where the image has 1600.
  const std::string command = tiffcp + " -t -w 16 -l 16 " + original + " " + tiled;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto stage = MakeFlatFieldStage();
  EXPECT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", tiled), KVPR_FFC_INCORRECT_DATA_FORMAT);
  EXPECT_EQ(EnvOf(*stage).dark_loaded, 0);
}

// ---- files that are refused ----

struct BadFile {
  // One refused file with the outcome it must have. The label is only printed with failures, since
  // all the cases run inside one test.
  const char* label;
  // Writes the file into the folder and answers its path.
  std::function<std::string(const kvtest::TempDir&)> make;
  // What setting DarkFieldPath to the file must return.
  int32_t code;
  // Must occur somewhere in the text logged during the load. Messages that end in a newline also
  // pin the end of their log line; kUnsupported has none, so more text may follow it.
  const char* message;
};

// The braces passed as the last argument hold bits, samples per pixel, planar configuration, tile
// size and rows per strip. A failed write is reported by EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string Odd(const kvtest::TempDir& dir, uint32_t width, uint32_t height, kvtest::OddTiff odd) {
  const std::string path = dir.Path("odd.tif");
  EXPECT_TRUE(kvtest::WriteOddTiff(path, width, height, odd));
  return path;
}

// The name is fixed, so a second call in the same folder replaces the first file. BadFiles cases
// get a folder each.
std::string Bytes(const kvtest::TempDir& dir, const std::string& content) {
  return dir.File("bytes.tif", content);
}

// A valid 16-bit field written by libtiff and cut to `keep` bytes (libtiff
// writes the directory after the samples, so every cut loses it).
std::string CutLibtiffFile(const kvtest::TempDir& dir, double keep_fraction, size_t keep_min) {
  const std::string whole = dir.Path("whole.tif");
  EXPECT_TRUE(kvtest::WriteFieldTiff(whole, kvtest::RandomField(30, 20, 16, 0, 65535, 9),
                                     {4, COMPRESSION_LZW, false}));
  std::ifstream in(whole, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fraction is taken of the real file size, which depends on how well LZW does, and keep_min
  // sets a floor: a fraction of 0.0 with a floor of 8 leaves just the 8 bytes of the TIFF header.
  // The cap of size - 1 below makes sure that at least one byte is lost, whatever the two
  // arguments ask for.
  const size_t keep = std::max(keep_min, static_cast<size_t>(content.size() * keep_fraction));
  return Bytes(dir, content.substr(0, std::min(keep, content.size() - 1)));
}

constexpr const char* kUnsupported = "DIRI_FlatFieldCorrection: Unsupported field image";
constexpr const char* kCantRead = "DIRI_FlatFieldCorrection: Couldn't read image\n";
constexpr const char* kLargerThanItsFile = "DIRI_FlatFieldCorrection: Image larger than its file\n";

// Turns each pair of hex digits into one byte, so "2a00" gives 0x2A and 0x00. A single digit left
// at the end is ignored, and a pair that does not start with a hex digit makes std::stoi throw.
std::string HexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A little-endian file whose directory claims an 8-bit image of 65525 x
// 65526 samples (4 GiB) in one strip of 32 bytes.
std::string ClaimingFourGigabytes(uint16_t compression) {
  std::string bytes = HexBytes(
      "49492a000800000009000001030001000000f5ffffff0101030001000000f6ff0000"
      "02010300010000000800000003010300010000000100000006010300010000000100"
      "000011010400010000007a0000001501030001000000010000001601030001000000"
      "040000001701040001000000200000000000000000070e151c232a31383f464d545b"
      "626970777e858c939aa1a8afb6bdc4cbd2d9");
  // The value of the compression tag (0x103), the fourth entry.
  bytes[10 + 3 * 12 + 8] = static_cast<char>(compression & 0xFF);
  // The 8-byte header and the 2-byte entry count put the first directory entry at byte 10. Entries
  // take 12 bytes and hold their value from byte 8 on, so the fourth entry's value is at bytes 54
  // and 55, low byte first as the file is little-endian.
  bytes[10 + 3 * 12 + 9] = static_cast<char>(compression >> 8);
  return bytes;
}

constexpr const char* kCantOpenDark =
    "DIRI_FlatFieldCorrection: Couldn't open dark field input file\n";

// Nothing is written while the list is built: each entry's make runs later, in the folder that the
// test hands to it.
std::vector<BadFile> BadFiles() {
  return {
      {"Bits12OneStrip",
       [](auto& d) {
         // Rows start on whole bytes: 33 samples of 12 bits are 49.5 bytes and take 50.
         return Odd(d, 33, 9, {12, 1, PLANARCONFIG_CONTIG, 0, 0});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      // 12-bit strips decode into more bytes than 33 x 40 x 12 / 8.
      {"Bits12ManyStrips",
       [](auto& d) {
         // At 50 bytes per row the 40 rows decode into 2000 bytes, while 33 x 40 x 12 / 8 is 1980.
         // A buffer sized by the second figure would be overrun by 20 bytes, so the refusal has to
         // come before the strips are decoded.
         return Odd(d, 33, 40, {12, 1, PLANARCONFIG_CONTIG, 0, 3});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"Bits32",
       [](auto& d) {
         return Odd(d, 8, 8, {32, 1, PLANARCONFIG_CONTIG, 0, 0});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"Bits1",
       [](auto& d) {
         return Odd(d, 16, 8, {1, 1, PLANARCONFIG_CONTIG, 0, 0});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"ThreeSamples",
       [](auto& d) {
         return Odd(d, 20, 10, {8, 3, PLANARCONFIG_CONTIG, 0, 4});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"ThreeSamplesSeparatePlanes",
       [](auto& d) {
         // With separate planes each of the three samples has strips of its own: 10 rows in strips
         // of 4 make three strips per plane and nine in all.
         return Odd(d, 20, 10, {16, 3, PLANARCONFIG_SEPARATE, 0, 4});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"OneSampleSeparatePlanes",
       [](auto& d) {
         // With a single sample the separate layout holds the samples in the same order as the
         // contiguous one. The tag alone is enough for the refusal.
         return Odd(d, 20, 10, {16, 1, PLANARCONFIG_SEPARATE, 0, 4});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"Tiled8",
       [](auto& d) {
         return Odd(d, 40, 24, {8, 1, PLANARCONFIG_CONTIG, 16, 0});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      {"Tiled16",
       [](auto& d) {
         // The image is exactly one tile, with no padding, and is still refused, so the stage goes
         // by the layout and not by whether the sizes happen to match.
         return Odd(d, 16, 16, {16, 1, PLANARCONFIG_CONTIG, 16, 0});
       },
       KVPR_FFC_INCORRECT_DATA_FORMAT, kUnsupported},
      // The directory stays readable and the strip is cut short.
      {"StripCutToNothing",
       [](auto& d) {
         // The fields are width, height, bits, whether the samples and bits tags are present, and
         // the strip bytes kept. A whole strip would be 8 x 6 x 2 = 96 bytes; the four cases keep
         // 0, 1, 48 and 95 of them and must all fail in the read, not in the check of the claimed
         // size.
         return Bytes(d, kvtest::AssembleTiff({8, 6, 16, true, true, 0}));
       },
       KVPR_ERROR_READ_OPERATION, kCantRead},
      {"StripCutAfterOneByte",
       [](auto& d) {
         return Bytes(d, kvtest::AssembleTiff({8, 6, 16, true, true, 1}));
       },
       KVPR_ERROR_READ_OPERATION, kCantRead},
      {"StripCutInHalf",
       [](auto& d) {
         return Bytes(d, kvtest::AssembleTiff({8, 6, 16, true, true, 48}));
       },
       KVPR_ERROR_READ_OPERATION, kCantRead},
      {"StripOneByteShort",
       [](auto& d) {
         // The tightest case: one missing byte out of 96 must already fail the load, not give an
         // image whose last sample is incomplete.
         return Bytes(d, kvtest::AssembleTiff({8, 6, 16, true, true, 95}));
       },
       KVPR_ERROR_READ_OPERATION, kCantRead},
      // A directory that claims 65525 x 65526 samples in a file of 154
      // bytes, uncompressed and (the compression tag changed) LZW-compressed:
      // refused before memory for the claim is taken.
      {"HeaderClaimsFarMoreSamplesThanTheFileHolds",
       [](auto& d) { return Bytes(d, ClaimingFourGigabytes(COMPRESSION_NONE)); },
       KVPR_ERROR_READ_OPERATION, kLargerThanItsFile},
      {"CompressedHeaderClaimsFarMoreSamplesThanTheFileCanDecodeInto",
       [](auto& d) { return Bytes(d, ClaimingFourGigabytes(COMPRESSION_LZW)); },
       KVPR_ERROR_READ_OPERATION, kLargerThanItsFile},
      // Tags the stage reads that the directory lacks.
      {"NoSamplesPerPixel",
       [](auto& d) {
         // SIZE_MAX puts the cut beyond the 96 strip bytes, which leaves the missing tag as the
         // reason for the refusal. The stage must report it and not assume one sample.
         return Bytes(d, kvtest::AssembleTiff({8, 6, 16, false, true, SIZE_MAX}));
       },
       KVPR_UNKNOWN_PARAM, "DIRI_FlatFieldCorrection: Couldn't read image samples\n"},
      {"NoBitsPerSample",
       [](auto& d) {
         return Bytes(d, kvtest::AssembleTiff({8, 6, 16, true, false, SIZE_MAX}));
       },
       KVPR_UNKNOWN_PARAM, "DIRI_FlatFieldCorrection: Couldn't read image bits per sample\n"},
      // A file cut anywhere loses its directory.
      {"CutAfterHeader", [](auto& d) { return CutLibtiffFile(d, 0.0, 8); }, KVPR_ERROR_OPEN_FILE,
       kCantOpenDark},
      {"CutInTheSamples", [](auto& d) { return CutLibtiffFile(d, 0.5, 0); }, KVPR_ERROR_OPEN_FILE,
       kCantOpenDark},
      {"CutInTheDirectory", [](auto& d) { return CutLibtiffFile(d, 0.99, 0); },
       KVPR_ERROR_OPEN_FILE, kCantOpenDark},
      {"NotATiff", [](auto& d) { return Bytes(d, "P5\n4 4\n255\n0123456789abcdef"); },
       KVPR_ERROR_OPEN_FILE, kCantOpenDark},
      {"EmptyFile", [](auto& d) { return Bytes(d, ""); }, KVPR_ERROR_OPEN_FILE, kCantOpenDark},
      {"NoSuchFile", [](auto& d) { return d.Path("missing.tif"); }, KVPR_ERROR_OPEN_FILE,
       kCantOpenDark},
  };
}

// Each case starts from a stage with both images and a gain map in place, tries the bad file as
// the dark field and then checks the code, the log and that all three are still there.
TEST(FlatFieldTiffRefused, EachBadFileGivesItsCodeAndMessageAndKeepsTheDarkFieldLoadedBefore) {
  for (const BadFile& bad : BadFiles()) {
    kvtest::TempDir dir("ffc");
    // A loaded flat field and gain map of another size, which must stay.
    const FieldImage flat = kvtest::RandomField(6, 4, 8, 100, 200, 1);
    // Same size and depth as the flat field, which the update below needs to build the map.
    const FieldImage dark = kvtest::RandomField(6, 4, 8, 0, 50, 2);
    ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("flat.tif"), flat));
    ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("dark.tif"), dark));
    auto stage = MakeFlatFieldStage();
    ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("dark.tif")), KVPR_OK);
    ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("flat.tif")), KVPR_OK);
    ASSERT_EQ(stage->SetParamPointer("UpdateFlatFieldCorrection", ""), KVPR_OK);
    // The address is kept, not the content: a map that was freed and built again would be a change
    // too.
    const float* map = EnvOf(*stage).gain.data;
    ASSERT_NE(map, nullptr);

    // Made only after the valid loads. The makers use file names other than flat.tif and dark.tif,
    // so the valid files stay as they are.
    const std::string path = bad.make(dir);
    int32_t result = KVPR_OK;
    // LoggedAt runs the lambda and returns the text logged meanwhile; the code comes out through
    // the captured variable. That variable starts as KVPR_OK, which no case expects, so a load
    // that never ran would fail the test.
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = kvtest::SetPath(*stage, "DarkFieldPath", path); });
    EXPECT_EQ(result, bad.code) << bad.label;
    EXPECT_NE(log.find(bad.message), std::string::npos) << bad.label << ": " << log;
    const FlatFieldEnvironment& env = EnvOf(*stage);
    ExpectLoaded(env.dark, env.dark_loaded, dark, std::string(bad.label) + " dark");
    ExpectLoaded(env.flat, env.flat_loaded, flat, std::string(bad.label) + " flat");
    EXPECT_EQ(env.gain.data, map) << bad.label;
  }
}

// Both parameters get the same missing path, so a difference between the messages can come only
// from the parameter that was set.
TEST(FlatFieldTiffRefused, OpenFailuresNameTheFieldThatFailed) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage();
  const std::string missing = dir.Path("none.tif");
  int32_t flat_result = KVPR_OK, dark_result = KVPR_OK;
  const std::string flat_log =
      kvtest::LoggedAt(4, [&] { flat_result = kvtest::SetPath(*stage, "FlatFieldPath", missing); });
  const std::string dark_log =
      kvtest::LoggedAt(4, [&] { dark_result = kvtest::SetPath(*stage, "DarkFieldPath", missing); });
  EXPECT_EQ(flat_result, KVPR_ERROR_OPEN_FILE);
  EXPECT_EQ(dark_result, KVPR_ERROR_OPEN_FILE);
  EXPECT_NE(flat_log.find("DIRI_FlatFieldCorrection: Couldn't open flat field input file\n"),
            std::string::npos);
  EXPECT_NE(dark_log.find(kCantOpenDark), std::string::npos);
  // An empty path pointer is a file that cannot be opened too.
  EXPECT_EQ(stage->SetParamPointer("FlatFieldPath", nullptr), KVPR_ERROR_OPEN_FILE);
}

// A load takes the new file aside and swaps it in only whole: a path that
// cannot be read keeps the image that was loaded before, as the parameter
// model keeps its file name.
TEST(FlatFieldTiffRefused, AFailedLoadKeepsTheImageThatWasLoadedBefore) {
  kvtest::TempDir dir("ffc");
  const FieldImage flat = kvtest::MakeField(4, 4, 8, 90);
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("flat.tif"), flat));
  // A file that opens and then fails: its one strip cut in half.
  const std::string cut = Bytes(dir, kvtest::AssembleTiff({4, 4, 8, true, true, 8}));
  auto stage = MakeFlatFieldStage();
  ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("flat.tif")), KVPR_OK);
  ASSERT_EQ(EnvOf(*stage).flat_loaded, 1);
  // Equal samples could also come from a second read of the file; the unchanged address shows that
  // the old buffer itself was kept.
  const uint8_t* before = EnvOf(*stage).flat.data;
  // The two failures stop at different points: one path cannot be opened, the other file opens and
  // fails while its strip is read. The captured log is not used.
  kvtest::LoggedAt(100, [&] {
    EXPECT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("gone.tif")), KVPR_ERROR_OPEN_FILE);
    EXPECT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", cut), KVPR_ERROR_READ_OPERATION);
  });
  ExpectLoaded(EnvOf(*stage).flat, EnvOf(*stage).flat_loaded, flat, "flat");
  EXPECT_EQ(EnvOf(*stage).flat.data, before);
}

// ---- the two references together ----

TEST(FlatFieldTiffPairs, ADarkFieldOfAnotherSizeDropsTheFlatFieldAndOfTheSameSizeKeepsIt) {
  // The files differ from the 8 x 6, 16-bit pair in one property each: dark8.tif only in depth,
  // wide.tif only in width. The flat field is loaded first every time, as it is the dark load that
  // may drop it.
  kvtest::TempDir dir("ffc");
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("flat.tif"), kvtest::MakeField(8, 6, 16, 900)));
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("dark.tif"), kvtest::MakeField(8, 6, 16, 100)));
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("dark8.tif"), kvtest::MakeField(8, 6, 8, 10)));
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("wide.tif"), kvtest::MakeField(10, 6, 16, 100)));
  auto stage = MakeFlatFieldStage();
  ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("flat.tif")), KVPR_OK);
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("dark.tif")), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).flat_loaded, 1);
  // Other bits per sample count as another size.
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("dark8.tif")), KVPR_OK);
  // Flag, pointer and width are all reset, so no part of the state still describes the dropped
  // image.
  EXPECT_EQ(EnvOf(*stage).flat_loaded, 0);
  EXPECT_EQ(EnvOf(*stage).flat.data, nullptr);
  EXPECT_EQ(EnvOf(*stage).flat.width, 0u);

  // The 8-bit dark field is still loaded here, yet the 16-bit flat field is accepted: loading a
  // flat field does not compare it with the dark one.
  ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("flat.tif")), KVPR_OK);
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("wide.tif")), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).flat_loaded, 0);
  // The new dark field itself is in place after the drop.
  EXPECT_EQ(EnvOf(*stage).dark.width, 10u);
}

// The counterpart of the test above: a mismatch brought in by the flat load drops nothing and
// comes to light only when the gain map is asked for.
TEST(FlatFieldTiffPairs, LoadingAFlatFieldOfAnotherSizeKeepsTheDarkFieldButTheUpdateRefusesThem) {
  kvtest::TempDir dir("ffc");
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("dark.tif"), kvtest::MakeField(8, 6, 16, 100)));
  // One row more than the dark field, with the same width and depth.
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("flat.tif"), kvtest::MakeField(8, 7, 16, 900)));
  auto stage = MakeFlatFieldStage();
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("dark.tif")), KVPR_OK);
  ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("flat.tif")), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).dark_loaded, 1);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(
      4, [&] { result = stage->SetParamPointer("UpdateFlatFieldCorrection", ""); });
  EXPECT_EQ(result, KVPR_FFC_INCORRECT_DATA_FORMAT);
  EXPECT_NE(log.find("DIRI_FlatFieldCorrection: Incorrect flat or dark field buffer\n"),
            std::string::npos);
  // The refusal leaves no map behind, not even a partly filled one.
  EXPECT_EQ(EnvOf(*stage).gain.data, nullptr);
}

TEST(FlatFieldTiffPairs, OtherParameterNamesLoadNothing) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage();
  // No file of this name was written, so KVPR_OK shows that the stage did not try to open it.
  EXPECT_EQ(stage->SetParamPointer("CMS_InputProfilePath", dir.Path("x.tif").c_str()), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("Gain", 2.0), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).dark_loaded, 0);
  EXPECT_EQ(EnvOf(*stage).flat_loaded, 0);
}

TEST(FlatFieldTiffPairs, PathsSetBeforeInitializeAreNotReadUntilSetAgain) {
  kvtest::TempDir dir("ffc");
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("dark.tif"), kvtest::MakeField(4, 4, 8, 7)));
  // Built by hand because the test needs the moment between choosing the type and initializing,
  // which MakeFlatFieldStage does not expose.
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_FlatFieldCorrection), KVPR_OK);
  // Succeeds although nothing is read: the return value alone does not tell that an image was
  // loaded.
  EXPECT_EQ(kvtest::SetPath(stage, "DarkFieldPath", dir.Path("dark.tif")), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  // Initialize does not catch up on the path set before it, so a caller has to set the path again
  // afterwards, as the next lines do.
  EXPECT_EQ(EnvOf(stage).dark_loaded, 0);
  EXPECT_EQ(kvtest::SetPath(stage, "DarkFieldPath", dir.Path("dark.tif")), KVPR_OK);
  EXPECT_EQ(EnvOf(stage).dark_loaded, 1);
}

}  // namespace

}  // namespace flat_field_tiff_files_test
