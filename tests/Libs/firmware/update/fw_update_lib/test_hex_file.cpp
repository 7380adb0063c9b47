// Intel HEX loading: images compared with what objcopy and srec_cat make of
// the same files, and the refusal of malformed or unsupported files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "tests/Libs/firmware/update/fw_update_lib/fw_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using fwtest::Bytes;
using fwtest::DataRecord;
using fwtest::EndRecord;
using fwtest::HexRecord;
using fwtest::Lines;
using fwtest::Pattern;

// Expected end of the data when a record's last byte sits at 0xFFFF: 0xFFF0 + 16 = 0x10000. The
// expected length is this plus 4.
constexpr uint32_t kImageTop = FirmwareImageFile::kHexImageSize;

// Loads a HEX text as the updaters do (hex file set, not scrambled).
void LoadHex(FirmwareImageFile& image, const std::string& path) {
  // Init runs before every load, also when the image already holds an earlier file.
  image.Init();
  image.SetNotScrambled();
  image.SetHexFile();
  // ASSERT_TRUE needs a void function and leaves only this one, so after a false result the
  // caller's checks still run. An FW_Exception passes straight through to the test.
  ASSERT_TRUE(image.LoadFile(path.c_str()));
}

// Returns the text of the FW_Exception that loading throws. A file that loads gives "(loaded)",
// which equals none of the expected texts, so a wrongly accepted file fails the comparison.
// Exceptions of other types are not caught. With scrambled set, SetNotScrambled is left out and
// the image keeps the state Init gives it, which the loader takes for an encrypted file.
std::string HexLoadError(const std::string& path, bool scrambled = false) {
  FirmwareImageFile image;
  image.Init();
  if (!scrambled) image.SetNotScrambled();
  image.SetHexFile();
  try {
    image.LoadFile(path.c_str());
  } catch (const FW_Exception& e) {
    return e.what();
  }
  return "(loaded)";
}

// One input with its expected result. start_address is the lowest address that a data record
// writes. length counts from address 0, not from the start address, and is the end of the highest
// record plus 4.
struct HexCase {
  const char* name;
  std::vector<std::string> lines;
  uint32_t start_address;
  uint32_t length;
};

// Shared by the direct checks and both tool comparisons, so a case added here must also be a file
// that objcopy and srec_cat accept.
std::vector<HexCase> HexCases() {
  std::vector<HexCase> cases;
  // The record fills 0x0100 to 0x010F, so the data ends at 0x0110 and the length is 0x0110 + 4 =
  // 0x0114.
  cases.push_back({"one record at 0x0100", {DataRecord(0x0100, Pattern(16, 1)), EndRecord()},
                   0x0100, 0x0114});
  // Gaps, records out of address order, zero extended addresses (02, 04),
  // start addresses (03, 05) that point below the data, a record ending at
  // 0xFFFF and Windows line ends on one line.
  cases.push_back({"gaps, unordered, address records, top of image",
                   {HexRecord(0x04, 0, {0x00, 0x00}), DataRecord(0x2000, Pattern(16, 2)),
                    DataRecord(0x0180, Pattern(32, 3)), HexRecord(0x02, 0, {0x00, 0x00}),
                    DataRecord(0xFFF0, Pattern(16, 4)) + "\r",
                    HexRecord(0x05, 0, {0x00, 0x00, 0x00, 0x10}),
                    HexRecord(0x03, 0, {0x00, 0x00, 0x00, 0x20}), DataRecord(0x1003, Pattern(7, 5)),
                    DataRecord(0x01A0, Pattern(3, 6)), EndRecord()},
                   0x0180, kImageTop + 4});
  // A firmware-sized image in 32-byte records, written backwards.
  {
    std::vector<std::string> lines;
    const Bytes data = Pattern(0x3000, 7);
    // The offset is lowered before it is used, so it marks the first byte of the record and the
    // loop ends at exactly 0 without an unsigned wrap. 0x3000 bytes give 384 full records, the
    // first at 0x4000 + 0x2FE0 = 0x6FE0 and the last at 0x4000.
    for (size_t offset = data.size(); offset > 0;) {
      const size_t count = std::min<size_t>(32, offset);
      offset -= count;
      lines.push_back(DataRecord(static_cast<uint16_t>(0x4000 + offset),
                                 Bytes(data.begin() + offset, data.begin() + offset + count)));
    }
    lines.push_back(EndRecord());
    // The highest record comes first in the file and ends at 0x7000, so neither address can be
    // taken from the file order.
    cases.push_back({"0x3000 bytes backwards", lines, 0x4000, 0x7004});
  }
  return cases;
}

TEST(HexFile, LoadsTheRecordsAtTheirAddressesWithStartAndLength) {
  kvtest::TempDir dir("fw_hex");
  for (const HexCase& c : HexCases()) {
    SCOPED_TRACE(c.name);
    FirmwareImageFile image;
    LoadHex(image, dir.File("in.hex", Lines(c.lines)));
    EXPECT_EQ(image.GetStartAddress(), c.start_address);
    EXPECT_EQ(image.GetLength(), c.length);
    EXPECT_EQ(image.GetDataSize(), c.length);
    EXPECT_TRUE(image.VerifyChecksum());  // nothing to check in a hex file
    // Below the start address and the 4 bytes above the highest record stay
    // erased.
    const uint8_t* buffer = image.GetBuffer();
    // Gaps between records are not looked at here; the comparisons with the two tools cover them.
    EXPECT_TRUE(std::all_of(buffer, buffer + c.start_address, [](uint8_t b) { return b == 0xFF; }));
    // In the case that reaches the top these are indexes 0x10000 to 0x10003, so the buffer has to
    // be at least 4 bytes larger than the 64 KB image.
    for (uint32_t i = c.length - 4; i < c.length; ++i) EXPECT_EQ(buffer[i], 0xFF) << i;
  }
}

// The image from the start address on, without the 4 bytes after the data.
Bytes LoadedData(const std::string& path) {
  FirmwareImageFile image;
  image.Init();
  image.SetNotScrambled();
  image.SetHexFile();
  // The result is not looked at; a refused file shows up as an FW_Exception that ends the calling
  // test.
  image.LoadFile(path.c_str());
  const uint8_t* buffer = image.GetBuffer();
  // Both offsets count from address 0. For the first case they are 0x0100 and 0x0114 - 4 = 0x0110,
  // which gives the 16 data bytes. They are copied because the image ends with this function.
  return Bytes(buffer + image.GetStartAddress(), buffer + image.GetLength() - 4);
}

TEST(HexFile, ImageMatchesObjcopy) {
  const std::string objcopy = KV_OBJCOPY_TOOL;
  if (objcopy.empty()) GTEST_SKIP() << "objcopy is not installed (binutils, scripts/deps.sh)";
  kvtest::TempDir dir("fw_hex");
  for (const HexCase& c : HexCases()) {
    SCOPED_TRACE(c.name);
    const std::string hex = dir.File("in.hex", Lines(c.lines));
    const std::string bin = dir.Path("out.bin");
    // objcopy starts its binary output at the lowest address in the file, so the result lines up
    // with LoadedData without an offset. The gap fill has to be 0xFF, the value of erased bytes in
    // the loaded image.
    ASSERT_EQ(fwtest::Run(fwtest::Quoted(objcopy) + " -I ihex -O binary --gap-fill 0xff " +
                          fwtest::Quoted(hex) + " " + fwtest::Quoted(bin)),
              0);
    const Bytes expected = fwtest::ReadBytes(bin);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(LoadedData(hex) == expected);
  }
}

TEST(HexFile, ImageMatchesSrecCat) {
  const std::string srec_cat = KV_SREC_CAT_TOOL;
  if (srec_cat.empty()) GTEST_SKIP() << "srec_cat is not installed (srecord, scripts/deps.sh)";
  kvtest::TempDir dir("fw_hex");
  for (const HexCase& c : HexCases()) {
    SCOPED_TRACE(c.name);
    const std::string hex = dir.File("in.hex", Lines(c.lines));
    const std::string bin = dir.Path("out.bin");
    // Gaps between the lowest and the highest address filled with 0xFF; the
    // binary output starts at address 0.
    ASSERT_EQ(fwtest::Run(fwtest::Quoted(srec_cat) + " " + fwtest::Quoted(hex) +
                          " -Intel -fill 0xFF -over " + fwtest::Quoted(hex) + " -Intel -o " +
                          fwtest::Quoted(bin) + " -Binary 2>" +
                          fwtest::Quoted(dir.Path("srec_cat.log"))),
              0);
    const Bytes output = fwtest::ReadBytes(bin);
    // Keeps the iterator below in range, since begin() + start_address must not pass the end of
    // the output.
    ASSERT_GT(output.size(), c.start_address);
    // In the first case the output has 0x0110 bytes, and dropping 0x0100 leaves the 16 bytes of
    // the record.
    const Bytes expected(output.begin() + c.start_address, output.end());
    EXPECT_TRUE(LoadedData(hex) == expected);
  }
}

// Reading on would show: the record at 0x0000 would move the start address to 0 and store 0x33
// there, and the junk lines would be refused. The length is 0x0010 + 2 + 4 = 0x16.
TEST(HexFile, LinesAfterTheEndRecordAreNotRead) {
  kvtest::TempDir dir("fw_hex");
  const std::string path =
      dir.File("in.hex", Lines({DataRecord(0x0010, {0x11, 0x22}), EndRecord(),
                                DataRecord(0x0000, {0x33}), "this is not a record", ":zz"}));
  FirmwareImageFile image;
  LoadHex(image, path);
  EXPECT_EQ(image.GetLength(), 0x16u);
  EXPECT_EQ(image.GetStartAddress(), 0x10u);
  EXPECT_EQ(image.GetBuffer()[0], 0xFF);
}

TEST(HexFile, AFileWithoutEndRecordEndsAtEndOfFile) {
  kvtest::TempDir dir("fw_hex");
  FirmwareImageFile image;
  LoadHex(image, dir.File("in.hex", DataRecord(0x0002, {0xAB})));  // no line end either
  // One byte at 0x0002 ends at 0x0003, and 4 more give 7.
  EXPECT_EQ(image.GetLength(), 0x7u);
  EXPECT_EQ(image.GetBuffer()[2], 0xAB);
}

TEST(HexFile, LongestAcceptedLineHas255Characters) {
  kvtest::TempDir dir("fw_hex");
  // 11 characters of record frame + 2 x 122 data digits = 255.
  const std::string longest = DataRecord(0x0000, Pattern(122, 8));
  ASSERT_EQ(longest.size(), 255u);
  FirmwareImageFile image;
  LoadHex(image, dir.File("in.hex", Lines({longest + "\r", EndRecord()})));
  EXPECT_EQ(image.GetLength(), 122u + 4u);

  // Each data byte adds two digits to an odd frame, so the next longer record has 257 characters.
  // The trailing blank further down makes a line of exactly 256.
  const std::string too_long = DataRecord(0x0000, Pattern(123, 8));
  ASSERT_EQ(too_long.size(), 257u);
  EXPECT_EQ(HexLoadError(dir.File("long.hex", Lines({too_long, EndRecord()}))),
            "LoadFile - Line longer than 255 characters");
  EXPECT_EQ(HexLoadError(dir.File("long2.hex", Lines({longest + " ", EndRecord()}))),
            "LoadFile - Line longer than 255 characters");
}

TEST(HexFile, MalformedFilesAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::string content;
    const char* text;
  };
  std::string bad_checksum = DataRecord(0x0100, {1, 2, 3});
  // Swaps the last digit for a different valid one, so the record fails on its sum and not on a
  // bad character. Here the bytes 03 01 00 00 01 02 03 add up to 0x0A, so the checksum F6 becomes
  // F0.
  bad_checksum.back() = bad_checksum.back() == '0' ? '1' : '0';
  std::string bad_digit = DataRecord(0x0100, {1, 2, 3});
  // Index 10 is the second digit of the first data byte: the colon, two count, four address and
  // two type digits fill indexes 0 to 8.
  bad_digit[10] = 'G';
  // 43 characters: 11 of frame and 32 data digits. Cutting 2 removes just the checksum; cutting 6
  // also takes the last two data bytes while the count still says 16.
  const std::string full = DataRecord(0x0100, Pattern(16, 9));
  // The record at 0xFFF1 would end at 0x10001, one byte too far, while the one at 0xFFF0 in
  // HexCases ends at 0x10000 and loads. Address records of value zero load there too, so the
  // refusals here come from the value or the record length.
  const Case cases[] = {
      {"no colon", Lines({full.substr(1), EndRecord()}), "Unknown file format"},
      {"empty first line", Lines({"", full, EndRecord()}), "Unknown file format"},
      {"empty file line later", Lines({full, "", EndRecord()}), "Unknown file format"},
      {"bad checksum", Lines({bad_checksum, EndRecord()}), "LoadFile - Wrong checksum"},
      {"bad hex digit", Lines({bad_digit, EndRecord()}), "LoadFile - Invalid hex digit in record"},
      {"colon only", Lines({":", EndRecord()}), "LoadFile - Record is shorter than its byte count"},
      {"header cut", Lines({":1001", EndRecord()}),
       "LoadFile - Record is shorter than its byte count"},
      {"count longer than the line", Lines({full.substr(0, full.size() - 6), EndRecord()}),
       "LoadFile - Record is shorter than its byte count"},
      {"checksum missing", Lines({full.substr(0, full.size() - 2), EndRecord()}),
       "LoadFile - Record is shorter than its byte count"},
      {"digits after the checksum", Lines({full + "00", EndRecord()}),
       "LoadFile - Record is longer than its byte count"},
      {"record past 64 KiB", Lines({DataRecord(0xFFF1, Pattern(16, 10)), EndRecord()}),
       "LoadFile - Record reaches past the 64 KB image"},
      {"non-zero extended linear address",
       Lines({HexRecord(0x04, 0, {0x00, 0x01}), DataRecord(0, {1}), EndRecord()}),
       "LoadFile - Data above 64 KB is not supported"},
      {"non-zero extended segment address",
       Lines({HexRecord(0x02, 0, {0x10, 0x00}), DataRecord(0, {1}), EndRecord()}),
       "LoadFile - Data above 64 KB is not supported"},
      {"extended address of one byte", Lines({HexRecord(0x04, 0, {0x00}), EndRecord()}),
       "LoadFile - Wrong length of an address record"},
      {"start address of two bytes", Lines({HexRecord(0x05, 0, {0x00, 0x00}), EndRecord()}),
       "LoadFile - Wrong length of an address record"},
      {"unknown record type", Lines({HexRecord(0x06, 0x0100, {1, 2}), EndRecord()}),
       "LoadFile - Unknown record type"},
  };
  kvtest::TempDir dir("fw_hex");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexLoadError(dir.File("bad.hex", c.content)), c.text);
  }
  EXPECT_EQ(HexLoadError(dir.Path("missing.hex")), "LoadFile - Can not open fw file");
}

TEST(HexFile, HexAndScrambledTogetherAreRefusedBeforeOpening) {
  kvtest::TempDir dir("fw_hex");
  const std::string good = dir.File("in.hex", Lines({DataRecord(0, {1}), EndRecord()}));
  // The file itself is valid, so the settings alone cause this refusal.
  EXPECT_EQ(HexLoadError(good, /*scrambled=*/true),
            "LoadFile - Encrypted hex files are not supported");
  // A missing file gives the same text and not the one about opening, which shows that the
  // settings are checked first.
  EXPECT_EQ(HexLoadError(dir.Path("missing.hex"), /*scrambled=*/true),
            "LoadFile - Encrypted hex files are not supported");
}

TEST(HexFile, LoadingAgainReplacesTheImage) {
  kvtest::TempDir dir("fw_hex");
  FirmwareImageFile image;
  LoadHex(image, dir.File("a.hex", Lines({DataRecord(0x0200, Pattern(64, 11)), EndRecord()})));
  // Init runs again on the same object, so this covers Init and LoadFile together. The length has
  // to shrink from 0x0240 + 4 = 0x0244 to 0x0011 + 4 = 0x15, and the old data at 0x0200 has to be
  // erased.
  LoadHex(image, dir.File("b.hex", Lines({DataRecord(0x0010, {0x5A}), EndRecord()})));
  EXPECT_EQ(image.GetStartAddress(), 0x10u);
  EXPECT_EQ(image.GetLength(), 0x15u);
  EXPECT_EQ(image.GetBuffer()[0x0200], 0xFF);
  EXPECT_EQ(image.GetBuffer()[0x0010], 0x5A);
}

}  // namespace
