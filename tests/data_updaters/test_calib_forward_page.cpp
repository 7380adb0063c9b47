// The forward page format and the mode-defaults images of the Gamma, Delta
// and Epsilon layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_forward_page_test {

namespace {

using calibtest::DefaultPage;
using calibtest::Field;
using calibtest::ForwardRecords;
using calibtest::Mask;
using calibtest::Pack;
using calibtest::Record;
using calibtest::Unpack;
using calibtest::Values;
using calibtest::Zeros;
using calibtest::Width;

TEST(ForwardPage, ByteExamplesOfTheDefaults) {
  const std::vector<uint8_t> gamma = Pack(Record(14), Values(Record(14)));
  EXPECT_EQ(gamma[0], 0x00);
  EXPECT_EQ(gamma[1], 0x5A);
  EXPECT_EQ(gamma[2], 0x20);  // VPIX_LDC 800
  EXPECT_EQ(gamma[3], 0x03);
  EXPECT_EQ(gamma[80], 0x6E);  // 0, 1, 1, 0111, then the top bit of V_VPC
  EXPECT_EQ(gamma[111], 0x03);  // CLKL_CTR 0000, 0, 0, 1, 1
  for (int i = 112; i < 128; ++i) EXPECT_EQ(gamma[i], 0) << i;

  const std::vector<uint8_t> delta = Pack(Record(26), Values(Record(26)));
  EXPECT_EQ(delta[0], 0x00);
  EXPECT_EQ(delta[1], 0x5A);
  EXPECT_EQ(delta[2], 0xC4);  // VTXH 2500
  EXPECT_EQ(delta[3], 0x09);
  EXPECT_EQ(delta[80], 0x07);  // I_COLPC 0000, I_COL_LOAD 0111
  for (int i = 112; i < 128; ++i) EXPECT_EQ(delta[i], 0) << i;

  const std::vector<uint8_t> epsilon = Pack(Record(28), Values(Record(28)));
  EXPECT_EQ(epsilon[80], 0xF7);  // I_TX2 1111, I_ROWLOGIC 0111
  EXPECT_EQ(epsilon[0], 0x00);
  EXPECT_EQ(epsilon[1], 0x5A);
}

// Register bit b of a sensor word of T bits lies at byte 80 + (T - 1 - b) / 8,
// bit b mod 8: one field at a time, its lowest and its highest value bit.
TEST(ForwardPage, EveryFieldBitLandsAtItsRegisterBit) {
  for (uint32_t record : {14u, 26u, 28u}) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    const int total = static_cast<int>(calibtest::SensorWordBits(r));
    const std::vector<int> lowest = calibtest::LowestBits(r);
    for (uint32_t i = 0; Width(r.fields[i]) != 0; ++i) {
      const uint32_t value_bits = Width(r.fields[i]) < 32 ? Width(r.fields[i]) : 32;
      for (uint32_t bit : {0u, value_bits - 1}) {
        std::vector<CalibFieldDefinition> values = Zeros(r);
        values[i].value = 1u << bit;
        const std::vector<uint8_t> page = Pack(r, values);
        const int b = lowest[i] + static_cast<int>(bit);
        const int byte = 80 + (total - 1 - b) / 8;
        for (int k = 0; k < 128; ++k) {
          ASSERT_EQ(page[k], k == byte ? 1 << (b % 8) : 0)
              << r.fields[i].name << " bit " << bit << " byte " << k;
        }
        EXPECT_EQ(Unpack(r, page)[i].value, 1u << bit) << r.fields[i].name;
      }
    }
  }
}

TEST(ForwardPage, SectionsCoverTheirBytes) {
  // Gamma: 40 words and the 256-bit word, bytes 112 to 127 never used.
  for (uint32_t record : {14u, 26u}) {
    const CalibStructureDefinition& r = Record(record);
    std::vector<CalibFieldDefinition> ones = Values(r);
    for (CalibFieldDefinition& f : ones) f.value = Mask(f);
    const std::vector<uint8_t> page = Pack(r, ones);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(page[i], 0xFF) << i;
    for (int i = 112; i < 128; ++i) EXPECT_EQ(page[i], 0) << i;
  }
  // Epsilon uses all 128 bytes: its last field ends at bit 0 of byte 127.
  const CalibStructureDefinition& e = Record(28);
  EXPECT_EQ(calibtest::SensorWordBits(e), 384u);
  std::vector<CalibFieldDefinition> values = Zeros(e);
  values[82].value = 1;  // the 42-bit padding field, the last bit field
  std::vector<uint8_t> page = Pack(e, values);
  EXPECT_EQ(page[127], 0x01);
  values = Zeros(e);
  values[84 + 39].value = 0xFFFF;  // word 39
  page = Pack(e, values);
  EXPECT_EQ(page[78], 0xFF);
  EXPECT_EQ(page[79], 0xFF);
  EXPECT_EQ(page[80], 0x00);
}

// A field wider than 32 bits packs zero bits and then its 32 value bits,
// and unpacks to its last 32 bits.
TEST(ForwardPage, WidePaddingFieldsKeepTheirLast32Bits) {
  const CalibStructureDefinition& r = Record(26);
  std::vector<CalibFieldDefinition> values = Zeros(r);
  ASSERT_EQ(Width(values[42]), 110u);
  values[42].value = 0xDEADBEEF;
  std::vector<uint8_t> page = Pack(r, values);
  // Bits 109 to 32 zero, bits 31 to 0 the value: bytes 108 to 111.
  for (int i = 80; i < 108; ++i) EXPECT_EQ(page[i], 0) << i;
  EXPECT_EQ(page[108], 0xDE);
  EXPECT_EQ(page[109], 0xAD);
  EXPECT_EQ(page[110], 0xBE);
  EXPECT_EQ(page[111], 0xEF);
  EXPECT_EQ(Unpack(r, page)[42].value, 0xDEADBEEFu);

  // Ones in the upper 78 bits are not part of the value.
  for (int i = 98; i < 112; ++i) page[i] = 0xFF;
  const std::vector<CalibFieldDefinition> back = Unpack(r, page);
  EXPECT_EQ(back[42].value, 0xFFFFFFFFu);
  // RAMP_P (bits 112 to 110) takes bits 7 and 6 of byte 98, after bit 0 of
  // byte 97.
  EXPECT_EQ(back[41].value, 3u);
  const std::vector<uint8_t> again = Pack(r, back);
  EXPECT_EQ(again[98], 0xC0);  // RAMP_P's two low bits; the padding's upper bits are zero
  for (int i = 99; i < 108; ++i) EXPECT_EQ(again[i], 0) << i;

  // Epsilon's 42-bit padding and the 32-bit exposure field.
  const CalibStructureDefinition& e = Record(28);
  std::vector<CalibFieldDefinition> ev = Zeros(e);
  const int exposure = calibtest::FieldAtBits(e, 87, 56);
  ASSERT_GE(exposure, 0);
  ev[exposure].value = 0x80000001;
  ev[82].value = 0x12345678;
  const std::vector<uint8_t> ep = Pack(e, ev);
  EXPECT_EQ(ep[80 + (383 - 87) / 8], 0x80 >> ((383 - 87) % 8));
  EXPECT_EQ(ep[122], 0x00);  // bits 41 and 40 of the padding are zero
  EXPECT_EQ(ep[124], 0x12);
  EXPECT_EQ(ep[127], 0x78);
  const std::vector<CalibFieldDefinition> eback = Unpack(e, ep);
  EXPECT_EQ(eback[exposure].value, 0x80000001u);
  EXPECT_EQ(eback[82].value, 0x12345678u);
}

TEST(ForwardPage, PatternedValuesSurviveAPackAndUnpack) {
  for (uint32_t record : {14u, 16u, 26u, 28u, 30u}) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    std::vector<CalibFieldDefinition> values = Values(r);
    for (size_t i = 0; i < values.size(); ++i) values[i].value = (0x9E3779B9u * (i + 7)) & Mask(values[i]);
    const std::vector<CalibFieldDefinition> back = Unpack(r, Pack(r, values));
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back[i].value, values[i].value) << values[i].name;
    // Words are cut to their low 16 bits.
    std::vector<CalibFieldDefinition> big = Values(r);
    Field(big, "T_LIN").value = 0x12345;
    EXPECT_EQ(Field(big = Unpack(r, Pack(r, big)), "T_LIN").value, 0x2345u);
  }
}

// Every default page of records 14 to 30 unpacks to its mode id and packs
// back byte for byte; the built images hold the field defaults.
TEST(ForwardPage, EveryDefaultPageUnpacksAndPacksBack) {
  for (uint32_t record : ForwardRecords()) {
    const CalibStructureDefinition& r = Record(record);
    for (uint32_t k = 0; k < r.page_count; ++k) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      std::vector<CalibFieldDefinition> values = Unpack(r, page);
      ASSERT_EQ(Field(values, "Mode_ID").value, 0x5A00u + k) << record << " page " << k;
      ASSERT_EQ(Pack(r, values), page) << "record " << record << " page " << k;
      // The image is built from the field defaults (no product image).
      std::vector<CalibFieldDefinition> defaults = Values(r);
      Field(defaults, "Mode_ID").value = 0x5A00u + k;
      ASSERT_EQ(Pack(r, defaults), page) << "record " << record << " page " << k;
    }
  }
}

}  // namespace

}  // namespace calib_forward_page_test
