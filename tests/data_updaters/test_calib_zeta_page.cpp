// The 512-byte page format of the Zeta layouts: the words, the register
// image, the unstored third section, the check byte and the default pages.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibZetaLayout.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"

namespace calib_zeta_page_test {

namespace {

using calibtest::DefaultPage;
using calibtest::Field;
using calibtest::Pack;
using calibtest::Record;
using calibtest::SumsToOne;
using calibtest::Unpack;
using calibtest::Values;
using calibtest::Zeros;
using calibtest::ZetaMask;
using calibtest::ZetaRecordsWithDefaults;
using calibtest::ZetaWidth;

constexpr uint32_t kBitFields = 390;
constexpr uint32_t kFirstWord = 391;

TEST(ZetaPage, ByteExamplesOfTheRecord31Defaults) {
  const std::vector<uint8_t> page = Pack(Record(31), Values(Record(31)));
  ASSERT_EQ(page.size(), 512u);
  // Register 0: STREAM_EN 1 at bit 1, BIN_HDR 1 in bits 7 to 6.
  EXPECT_EQ(page[128], 0x42);
  // Register 1: ADC_CLK_GATE_EN 1 at bit 2.
  EXPECT_EQ(page[129], 0x04);
  // Register 369: padding.
  EXPECT_EQ(page[497], 0x00);
  EXPECT_EQ(page[0], 0x00);
  EXPECT_EQ(page[1], 0x5A);
  // Word 16, VRS 1100.
  EXPECT_EQ(page[32], 0x4C);
  EXPECT_EQ(page[33], 0x04);
  for (int i = 498; i < 511; ++i) EXPECT_EQ(page[i], 0) << i;
  EXPECT_TRUE(SumsToOne(page));
  EXPECT_TRUE(ZetaPageIsValid(page.data()));
  EXPECT_EQ(page[511], ZetaCheckByteOf(page.data()));

  // DOFF_TOP 14700 (0x396C): 0x6C in register 322, 0x39 in bits 5 to 0 of
  // register 323 (its bits 7 and 6 are padding).
  EXPECT_EQ(page[450], 0x6C);
  EXPECT_EQ(page[451], 0x39);
  std::vector<CalibFieldDefinition> values = Values(Record(31));
  Field(values, "DOFF_TOP").value = 0x2ABC;
  const std::vector<uint8_t> changed = Pack(Record(31), values);
  EXPECT_EQ(changed[450], 0xBC);
  EXPECT_EQ(changed[451], 0x2A);
}

// "323[5:0]" or "365.7" into the register and its lowest and highest bit.
struct RegisterPiece {
  int reg;
  int high;
  int low;
};

RegisterPiece ParsePiece(const std::string& text) {
  RegisterPiece piece{};
  const size_t bracket = text.find('[');
  if (bracket == std::string::npos) {
    const size_t point = text.find('.');
    piece.reg = std::atoi(text.substr(0, point).c_str());
    piece.high = piece.low = std::atoi(text.substr(point + 1).c_str());
    return piece;
  }
  piece.reg = std::atoi(text.substr(0, bracket).c_str());
  const size_t colon = text.find(':', bracket);
  piece.high = std::atoi(text.substr(bracket + 1, colon - bracket - 1).c_str());
  piece.low = std::atoi(text.substr(colon + 1).c_str());
  return piece;
}

// Each bit field alone: its lowest value bit lands at the register bit that
// the last piece of its description names (page byte 128 + register), its
// highest stored bit at the first piece's top for fields up to 32 bits.
TEST(ZetaPage, EveryBitFieldLandsAtTheRegisterItsDescriptionNames) {
  for (uint32_t record : {31u, 34u}) {
    const CalibStructureDefinition& r = Record(record);
    for (uint32_t i = 0; i < kBitFields; ++i) {
      const std::string description = r.fields[i].description;
      const std::string pieces = description.substr(0, description.find(' '));
      const RegisterPiece first = ParsePiece(pieces.substr(0, pieces.find(',')));
      const size_t comma = pieces.rfind(',');
      const RegisterPiece last = ParsePiece(pieces.substr(comma == std::string::npos ? 0 : comma + 1));
      const int lowest = 8 * last.reg + last.low;
      const uint32_t width = ZetaWidth(r.fields[i]);
      if (width <= 32) {
        ASSERT_EQ(lowest + static_cast<int>(width) - 1, 8 * first.reg + first.high) << description;
      }
      const uint32_t value_bits = width < 32 ? width : 32;
      for (uint32_t bit : {0u, value_bits - 1}) {
        std::vector<CalibFieldDefinition> values = Zeros(r);
        values[i].value = 1u << bit;
        const std::vector<uint8_t> page = Pack(r, values);
        const int at = lowest + static_cast<int>(bit);
        for (int k = 0; k < 511; ++k) {
          ASSERT_EQ(page[k], k == 128 + at / 8 ? 1 << (at % 8) : 0)
              << r.fields[i].name << " bit " << bit << " byte " << k;
        }
        EXPECT_EQ(Unpack(r, page)[i].value, 1u << bit) << r.fields[i].name;
      }
    }
  }
}

// All fields at their widest values: the page holds one bit per stored
// value bit (bits 32 and above of the padding are 0), only in bytes 128 to
// 497, and the words fill bytes 0 to 127.
TEST(ZetaPage, SectionsCoverTheirBytes) {
  const CalibStructureDefinition& r = Record(32);
  std::vector<CalibFieldDefinition> ones = Values(r);
  size_t stored_bits = 0;
  for (uint32_t i = 0; i < r.fields_count; ++i) {
    ones[i].value = r.fields[i].attributes == 0 ? 0 : 0xFFFFFFFFu;
    if (i < kBitFields) stored_bits += ZetaWidth(r.fields[i]) < 32 ? ZetaWidth(r.fields[i]) : 32;
  }
  const std::vector<uint8_t> page = Pack(r, ones);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(page[i], 0xFF) << i;
  size_t set_bits = 0;
  for (int i = 128; i < 498; ++i) set_bits += std::bitset<8>(page[i]).count();
  EXPECT_EQ(set_bits, stored_bits);
  for (int i = 498; i < 511; ++i) EXPECT_EQ(page[i], 0) << i;
  EXPECT_TRUE(SumsToOne(page));
  // Words are cut to their low 16 bits; bit fields keep their width.
  const std::vector<CalibFieldDefinition> back = Unpack(r, page);
  for (uint32_t i = 0; i < kBitFields; ++i) EXPECT_EQ(back[i].value, ZetaMask(ones, i)) << r.fields[i].name;
  for (uint32_t i = kFirstWord; i < 455; ++i) EXPECT_EQ(back[i].value, 0xFFFFu) << r.fields[i].name;
}

// The 368-bit padding field packs its value's 32 bits and then zeros, and
// unpacks to its first 32 bits.
TEST(ZetaPage, WidePaddingFieldsKeepTheirFirst32Bits) {
  const CalibStructureDefinition& r = Record(31);
  const int wide = calibtest::IndexOf(r.fields, r.fields_count, "OTP_WRITE_DATA") + 1;
  ASSERT_EQ(ZetaWidth(r.fields[wide]), 368u);
  const int lowest = calibtest::ZetaLowestBits(r)[wide];
  ASSERT_EQ(lowest % 8, 0);
  const int first_byte = 128 + lowest / 8;
  std::vector<CalibFieldDefinition> values = Zeros(r);
  values[wide].value = 0xDEADBEEF;
  std::vector<uint8_t> page = Pack(r, values);
  EXPECT_EQ(page[first_byte], 0xEF);
  EXPECT_EQ(page[first_byte + 1], 0xBE);
  EXPECT_EQ(page[first_byte + 2], 0xAD);
  EXPECT_EQ(page[first_byte + 3], 0xDE);
  for (int i = first_byte + 4; i < first_byte + 46; ++i) EXPECT_EQ(page[i], 0) << i;
  EXPECT_EQ(Unpack(r, page)[wide].value, 0xDEADBEEFu);

  // Ones above its first 32 bits are no part of the value and are cleared
  // by the next pack; the check byte is made anew.
  for (int i = first_byte + 4; i < first_byte + 46; ++i) page[i] = 0xFF;
  page[511] = ZetaCheckByteOf(page.data());
  const std::vector<CalibFieldDefinition> back = Unpack(r, page);
  EXPECT_EQ(back[wide].value, 0xDEADBEEFu);
  EXPECT_EQ(Pack(r, back), Pack(r, values));
}

// The third section of records 32 to 34 never reaches the page; unpacking
// leaves it at the values of the list it is given.
TEST(ZetaPage, TheThirdSectionIsNotStored) {
  const CalibStructureDefinition& r = Record(33);
  std::vector<CalibFieldDefinition> values = Values(r);
  const std::vector<uint8_t> page = Pack(r, values);
  for (const char* name : {"RPTR", "X", "Y", "NX", "NY"}) Field(values, name).value = 0xABCD;
  EXPECT_EQ(Pack(r, values), page);

  std::vector<CalibFieldDefinition> list = Values(r);
  Field(list, "NX").value = 99;
  ASSERT_EQ(r.UnpackPage(page.data(), list.data()), 0);
  EXPECT_EQ(Field(list, "RPTR").value, 7u);
  EXPECT_EQ(Field(list, "NX").value, 99u);
  EXPECT_EQ(Field(list, "NY").value, 3u);
  EXPECT_EQ(list[461].attributes, 0u);
}

// Every default page of records 31 to 33 passes the sum, unpacks to its
// mode id and packs back byte for byte; the built images hold the field
// defaults.
TEST(ZetaPage, EveryDefaultPageIsValidAndPacksBack) {
  for (uint32_t record : ZetaRecordsWithDefaults()) {
    const CalibStructureDefinition& r = Record(record);
    for (uint32_t k = 0; k < r.page_count; ++k) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      ASSERT_TRUE(SumsToOne(page)) << record << " page " << k;
      std::vector<CalibFieldDefinition> values = Values(r);
      ASSERT_EQ(r.UnpackPage(page.data(), values.data()), 0) << record << " page " << k;
      ASSERT_EQ(Field(values, "Mode_ID").value, 0x5A00u + k);
      ASSERT_EQ(Pack(r, values), page) << "record " << record << " page " << k;
      std::vector<CalibFieldDefinition> defaults = Values(r);
      Field(defaults, "Mode_ID").value = 0x5A00u + k;
      ASSERT_EQ(Pack(r, defaults), page) << "record " << record << " page " << k;
    }
  }
}

// A change of any one byte to any other value fails the sum, except 0x00
// and 0xFF changed into each other, which the end-around sum cannot see.
// A failing page leaves the list untouched.
TEST(ZetaCheckByte, EveryOneByteChangeIsDetectedExceptZeroAndFF) {
  const CalibStructureDefinition& r = Record(32);
  std::vector<uint8_t> page = DefaultPage(r, 5);
  size_t zeros = 0;
  size_t ffs = 0;
  for (uint8_t b : page) {
    zeros += b == 0x00;
    ffs += b == 0xFF;
  }
  ASSERT_GT(zeros, 0u);
  ASSERT_GT(ffs, 0u);

  std::vector<CalibFieldDefinition> list = Values(r);
  for (CalibFieldDefinition& f : list) f.value = 0x55AA;
  const std::vector<CalibFieldDefinition> before = list;

  size_t undetected = 0;
  for (size_t at = 0; at < page.size(); ++at) {
    const uint8_t original = page[at];
    for (int v = 0; v < 256; ++v) {
      if (v == original) continue;
      page[at] = static_cast<uint8_t>(v);
      const bool swapped = (original == 0x00 && v == 0xFF) || (original == 0xFF && v == 0x00);
      if (swapped) {
        ++undetected;
        EXPECT_EQ(ZetaUnpackPage(page.data(), Values(r).data()), 0) << at;
        continue;
      }
      const int result = ZetaUnpackPage(page.data(), list.data());
      if (result != -1) {
        ADD_FAILURE() << "byte " << at << " from " << int{original} << " to " << v << " was not detected";
        list = before;
      }
    }
    page[at] = original;
    // The list is looked at once per byte: a failing unpack wrote nothing.
    ASSERT_EQ(std::memcmp(list.data(), before.data(), list.size() * sizeof(CalibFieldDefinition)), 0) << at;
  }
  EXPECT_EQ(undetected, zeros + ffs);
  EXPECT_EQ(ZetaUnpackPage(page.data(), list.data()), 0);
}

TEST(ZetaCheckByte, SumsAndCheckBytes) {
  // A page of zeros gets check byte 0 and sums to 0: not valid.
  std::vector<uint8_t> page(512, 0);
  EXPECT_EQ(ZetaCheckByteOf(page.data()), 0);
  EXPECT_FALSE(ZetaPageIsValid(page.data()));
  std::vector<CalibFieldDefinition> list = Values(Record(31));
  EXPECT_EQ(ZetaUnpackPage(page.data(), list.data()), -1);
  EXPECT_EQ(Field(list, "Mode_ID").value, 0x5A00u);
  // The carry goes around: 0xFF + 0x02 is 0x01 + 0x01.
  page[0] = 0xFF;
  page[1] = 0x02;
  EXPECT_EQ(ZetaPageSum(page.data(), 512), 0x02);
  EXPECT_EQ(ZetaCheckByteOf(page.data()), 0xFE);
  page[511] = 0xFE;
  EXPECT_TRUE(ZetaPageIsValid(page.data()));
  EXPECT_TRUE(SumsToOne(page));
  // A page that the erased EEPROM holds (all 0xFF) is not valid.
  EXPECT_FALSE(ZetaPageIsValid(std::vector<uint8_t>(512, 0xFF).data()));
}

}  // namespace

}  // namespace calib_zeta_page_test
