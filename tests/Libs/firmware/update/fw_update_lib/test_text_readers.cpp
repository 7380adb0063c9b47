// Images made from text values: a hex number, a legacy serial number, a
// sensor serial-number text and the binary serial-number record.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "tests/Libs/firmware/update/fw_update_lib/fw_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using fwtest::Bytes;

// The size is not checked against GetLength, so a caller can look at buffer bytes past the
// reported length. The tests below rely on that to check the terminator, the zero fill and the
// record's tail; the size must stay within the allocated buffer.
Bytes Content(const FirmwareImageFile& image, size_t size) {
  return Bytes(image.GetBuffer(), image.GetBuffer() + size);
}

// Only FW_Exception is caught; another type passes through and fails the test. A run that throws
// nothing gives a marker text, so a missing refusal shows up as a text mismatch.
std::string Thrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const FW_Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Pairs are taken from the end of the text: "0A0B0C" gives 0C, then 0B, then 0A. In "1z01" the
// last pair gives 0x01 and the pair "1z" counts only its 1, so the image is 01 01.
TEST(HexTextValue, IsABigEndianNumberStoredLeastSignificantByteFirst) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"0A0B0C", {0x0C, 0x0B, 0x0A}},
      {"12345678", {0x78, 0x56, 0x34, 0x12}},
      {"ff", {0xFF}},
      {"7", {0x07}},
      // An odd length: the last character stands alone in the first byte.
      {"ABC", {0x0C, 0xAB}},
      // An unreadable pair gives 0; digits before the first bad one count.
      {"zz01", {0x01, 0x00}},
      {"1z01", {0x01, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FirmwareImageFile image;
    image.Init();
    ASSERT_TRUE(image.ParseHexFromStringToBuffer(c.text));
    EXPECT_EQ(image.GetLength(), c.bytes.size());
    EXPECT_EQ(Content(image, c.bytes.size()), c.bytes);
  }
}

TEST(HexTextValue, DashAndEmptyTextGiveAnEmptyImage) {
  for (const char* text : {"-", ""}) {
    SCOPED_TRACE(text);
    FirmwareImageFile image;
    image.Init();
    ASSERT_TRUE(image.ParseHexFromStringToBuffer(text));
    EXPECT_EQ(image.GetLength(), 0u);
    ASSERT_NE(image.GetBuffer(), nullptr);
    EXPECT_EQ(Content(image, 10), Bytes(10, 0));  // the 10-byte buffer exists
  }
  // This image has had no Init call, so the null text must be refused before the buffer matters.
  FirmwareImageFile image;
  EXPECT_EQ(Thrown([&] { image.ParseHexFromStringToBuffer(nullptr); }),
            "ParseHexFromStringToBuffer - error input string is null");
}

TEST(LegacySerialNumber, FirstEightCharactersStoredLeastSignificantByteFirst) {
  // The second call reuses the array, so its result also shows that all four bytes are
  // overwritten.
  uint8_t out[4] = {};
  FirmwareImageFile::DecodeLegacySN("12345678", out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  FirmwareImageFile::DecodeLegacySN("DEADBEEF and more", out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
  // The cast gives every element of the braced list the type const char*; a bare nullptr would
  // leave the list's element type undeducible. Seven characters is one short of the eight needed.
  for (const char* short_text : {"1234567", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(Thrown([&] { FirmwareImageFile::DecodeLegacySN(short_text, out); }),
              "DecodeLegacySN small input");
  }
}

TEST(SensorSerialNumber, IsTheTextWithItsTerminator) {
  FirmwareImageFile image;
  image.Init();
  ASSERT_TRUE(image.SSnFromNameToBuffer("SENS-0042"));
  EXPECT_EQ(image.GetLength(), 9u);
  // The explicit count of 10 takes the nine characters and the terminating zero. The length
  // reports 9, so the terminator lies one byte past it.
  EXPECT_EQ(fwtest::AsText(Content(image, 10)), std::string("SENS-0042", 10));
  EXPECT_EQ(Thrown([&] { image.SSnFromNameToBuffer(nullptr); }),
            "SSnFromNameToBuffer - error input string is null");
}

// Eight characters fill bytes 0 to 3 and give length 4. Twelve characters fill bytes 4 to 10 and
// leave 0xFF in the first four, and twenty characters fill both parts. Byte 12 lies outside the
// length of 12 but still differs: 0xFF without the leading eight characters, 0x00 with them.
TEST(SerialNumberRecord, EachTextLengthHasItsLayout) {
  // HJKMP0731F2C packs into 27 29 F6 0E DF 13 0C; the decoder also clears the
  // byte after the packed number (byte 11 of the record).
  struct Case {
    const char* text;
    uint32_t length;
    Bytes record;  // all 13 bytes
  };
  const Case cases[] = {
      {"12345678", 4, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"HJKMP0731F2C",
       12,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x27, 0x29, 0xF6, 0x0E, 0xDF, 0x13, 0x0C, 0x00, 0xFF}},
      {"12345678HJKMP0731F2C",
       12,
       {0x78, 0x56, 0x34, 0x12, 0x27, 0x29, 0xF6, 0x0E, 0xDF, 0x13, 0x0C, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FirmwareImageFile image;
    image.Init();
    ASSERT_TRUE(image.ParseSnSneFromStringToBuffer(c.text));
    EXPECT_EQ(image.GetLength(), c.length);
    // All 13 bytes are compared whatever the length, so for "12345678" the nine bytes after the
    // reported four must be zero.
    EXPECT_EQ(Content(image, 13), c.record);
  }
}

// The lengths tried, 0, 7, 9, 11, 13, 19 and 21, surround the accepted 8, 12 and 20. Texts of an
// accepted length fail on a character instead: W in place of F, or a lower-case h. The message
// tells whether the bad part stood alone or followed the eight leading characters.
TEST(SerialNumberRecord, BadTextsAndOtherLengthsAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"HJKMP0731W2C", "ParseSnSneFromStringToBuffer Error on parsing only SNE from string"},
      {"hJKMP0731F2C", "ParseSnSneFromStringToBuffer Error on parsing only SNE from string"},
      {"12345678HJKMP0731W2C", "ParseSnSneFromStringToBuffer Error on parsing SNE from string"},
      {"", "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {"1234567", "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {"123456789", "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {"HJKMP0731F2", "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {"HJKMP0731F2CX", "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {"12345678HJKMP0731F2",
       "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {"12345678HJKMP0731F2CX",
       "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string"},
      {nullptr, "ParseSnSneFromStringToBuffer - error input string is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    FirmwareImageFile image;
    image.Init();
    EXPECT_EQ(Thrown([&] { image.ParseSnSneFromStringToBuffer(c.text); }), c.error);
  }
}

// The flags are set away from what a reader might put back, and the text is read afterwards, so a
// reader that reset them would be noticed.
TEST(TextReaders, SetOnlyTheBufferAndTheLength) {
  kvtest::TempDir dir("fw_text");
  const std::string path = dir.File("fw.bin", fwtest::AsText(fwtest::Scramble({1, 2, 3})));
  FirmwareImageFile image;
  image.Init();
  image.SetHexFile();
  image.SetNotScrambled();
  image.ParseHexFromStringToBuffer("0102");
  EXPECT_TRUE(image.IsHexFile());
  EXPECT_FALSE(image.IsScrambled());
  EXPECT_EQ(image.GetKeyRegister(), 0u);

  // After a load the key register is seeded; the readers leave it.
  FirmwareImageFile loaded;
  loaded.Init();
  ASSERT_TRUE(loaded.LoadFile(path.c_str()));
  loaded.SSnFromNameToBuffer("ABC");
  loaded.ParseSnSneFromStringToBuffer("12345678");
  EXPECT_EQ(loaded.GetKeyRegister(), FirmwareImageFile::kKeySeed);
  EXPECT_TRUE(loaded.IsScrambled());
  // The length belongs to the last reader: eight characters make 4 bytes, replacing the 3 of
  // "ABC".
  EXPECT_EQ(loaded.GetLength(), 4u);
}

}  // namespace
