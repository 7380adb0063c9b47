// The pixel-format table and its lookups: the table's shape, the GenICam
// PFNC rows against the published values, the private ids against their
// bytes, and the answers and messages of every lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace buffer_pixel_formats_test {

namespace {

using namespace kvtest::pixel_formats;

// A plain scan that doesn't use ImageBuffer's lookups, so the tests can check those against it. It
// answers null for an id without a row, so a caller that dereferences the answer directly must
// pass an id the table holds.
const pixel_format_row_t* FindRow(uint32_t format) {
  for (const pixel_format_row_t& row : PixelFormatTable) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

std::string Hex(uint32_t value) {
  // "0x" and eight digits take ten characters and the terminator, so 16 is enough for any 32-bit
  // id.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

// Description without is_float and the spare byte, for comparisons.
auto Key(const pixel_format_info_t& i) {
  // Two rows equal in these fields can't be told apart by GetFormatFromPixelInfo, which ignores
  // is_float. A field added to the description belongs here only if that reverse lookup compares
  // it as well.
  return std::make_tuple(i.cfa_type, i.bytes_per_pixel, i.data_bits, i.storage_bits, i.taps,
                         i.packing_group_bits, i.packed, i.lsb_packing, i.multi_component,
                         i.is_signed, i.layout);
}

// ---- shape of the table ----

TEST(PixelFormatTable, HoldsUniqueIdsAndDescriptions) {
  // The count is pinned on purpose: other tests use fixed row indexes, with 528 as the last row
  // and 529 as the first id refused. Adding a row means updating all of these together with the
  // data file.
  EXPECT_EQ(GetFormatsCount(), 529u);
  std::set<uint32_t> ids;
  // Maps a description to the id that had it first. The call inside decltype is not evaluated; it
  // only gives the tuple type.
  std::map<decltype(Key(pixel_format_info_t{})), uint32_t> descriptions;
  for (const pixel_format_row_t& row : PixelFormatTable) {
    EXPECT_TRUE(ids.insert(row.format).second) << Hex(row.format) << " appears twice";
    // emplace leaves an existing entry alone, so on a duplicate it->second is still the earlier
    // row's id and the message can name both rows.
    const auto [it, fresh] = descriptions.emplace(Key(row.info), row.format);
    EXPECT_TRUE(fresh) << Hex(row.format) << " has the description of " << Hex(it->second);
    // The lookup tests compare whole descriptions with memcmp against values whose spare byte is
    // 0, so a row with another value there would fail them although its meaningful fields agree.
    EXPECT_EQ(row.info.spare, 0u) << Hex(row.format);
  }
  EXPECT_EQ(ids.size(), 529u);
}

// Callers reach rows by index through GetFormatForID, so a row put in or taken out early shifts
// every later one. Each pair is an index and the id expected there; the first pair that fails
// shows roughly where the shift began.
TEST(PixelFormatTable, BlocksStartWhereTheirRowsBegin) {
  const std::pair<uint32_t, uint32_t> starts[] = {
      {0, 0x01080001},   {51, 0x02200016},  {61, 0x81000009},  {90, 0x84AB0F0C},
      {120, 0x8400000A}, {145, 0x80010008}, {245, 0x8300100C}, {249, 0x8461020A},
      {311, 0x80310008}, {505, 0x80000018}, {520, 0x8061000C}, {528, 0x8171000C}};
  for (const auto& [index, format] : starts) {
    uint32_t found = 0;
    ASSERT_EQ(GetFormatForID(index, &found), KVPR_OK) << index;
    EXPECT_EQ(found, format) << "index " << index << " holds " << Hex(found);
  }
}

// ---- PFNC rows ----

// The GenICam PFNC values of the standard formats the table carries, with
// what the name says about the pixel.
struct PfncFormat {
  // cfa_type holds the table's own code for the colour filter: in the rows below BayerRG is 1,
  // BayerBG 4, BayerGR 5 and BayerGB 6, while Mono and RGB are 0. layout is 0 for RGB order, 1 for
  // BGR order and 2 for planar.
  const char* name;
  uint32_t value;
  uint32_t cfa_type;
  uint16_t data_bits;
  uint8_t packed;
  uint32_t layout;
};

// The list has to match the table's public rows one for one, since its size is compared with their
// number and with the number of named rows in the data file. A new public row needs an entry here
// too.
const PfncFormat kPfnc[] = {
    {"Mono8", 0x01080001, 0, 8, 0, 0},         {"Mono10", 0x01100003, 0, 10, 0, 0},
    {"Mono12", 0x01100005, 0, 12, 0, 0},       {"Mono14", 0x01100025, 0, 14, 0, 0},
    {"Mono16", 0x01100007, 0, 16, 0, 0},       {"Mono32", 0x01200111, 0, 32, 0, 0},
    {"Mono10p", 0x010A0046, 0, 10, 1, 0},      {"Mono12p", 0x010C0047, 0, 12, 1, 0},
    {"Mono14p", 0x010E0104, 0, 14, 1, 0},      {"BayerGR8", 0x01080008, 5, 8, 0, 0},
    {"BayerRG8", 0x01080009, 1, 8, 0, 0},      {"BayerGB8", 0x0108000A, 6, 8, 0, 0},
    {"BayerBG8", 0x0108000B, 4, 8, 0, 0},      {"BayerGR10", 0x0110000C, 5, 10, 0, 0},
    {"BayerRG10", 0x0110000D, 1, 10, 0, 0},    {"BayerGB10", 0x0110000E, 6, 10, 0, 0},
    {"BayerBG10", 0x0110000F, 4, 10, 0, 0},    {"BayerGR12", 0x01100010, 5, 12, 0, 0},
    {"BayerRG12", 0x01100011, 1, 12, 0, 0},    {"BayerGB12", 0x01100012, 6, 12, 0, 0},
    {"BayerBG12", 0x01100013, 4, 12, 0, 0},    {"BayerGR14", 0x01100109, 5, 14, 0, 0},
    {"BayerRG14", 0x0110010A, 1, 14, 0, 0},    {"BayerGB14", 0x0110010B, 6, 14, 0, 0},
    {"BayerBG14", 0x0110010C, 4, 14, 0, 0},    {"BayerGR16", 0x0110002E, 5, 16, 0, 0},
    {"BayerRG16", 0x0110002F, 1, 16, 0, 0},    {"BayerGB16", 0x01100030, 6, 16, 0, 0},
    {"BayerBG16", 0x01100031, 4, 16, 0, 0},    {"BayerBG10p", 0x010A0052, 4, 10, 1, 0},
    {"BayerGB10p", 0x010A0054, 6, 10, 1, 0},   {"BayerGR10p", 0x010A0056, 5, 10, 1, 0},
    {"BayerRG10p", 0x010A0058, 1, 10, 1, 0},   {"BayerBG12p", 0x010C0053, 4, 12, 1, 0},
    {"BayerGB12p", 0x010C0055, 6, 12, 1, 0},   {"BayerGR12p", 0x010C0057, 5, 12, 1, 0},
    {"BayerRG12p", 0x010C0059, 1, 12, 1, 0},   {"BayerGR14p", 0x010E0105, 5, 14, 1, 0},
    {"BayerRG14p", 0x010E0106, 1, 14, 1, 0},   {"BayerGB14p", 0x010E0107, 6, 14, 1, 0},
    {"BayerBG14p", 0x010E0108, 4, 14, 1, 0},   {"RGB8", 0x02180014, 0, 8, 0, 0},
    {"BGR8", 0x02180015, 0, 8, 0, 1},          {"RGBa8", 0x02200016, 0, 8, 0, 0},
    {"BGRa8", 0x02200017, 0, 8, 0, 1},         {"RGB8_Planar", 0x02180021, 0, 8, 0, 2},
    {"RGB16", 0x02300033, 0, 16, 0, 0},        {"BGR16", 0x0230004B, 0, 16, 0, 1},
    {"RGBa16", 0x02400064, 0, 16, 0, 0},       {"BGRa16", 0x02400051, 0, 16, 0, 1},
    {"RGB16_Planar", 0x02300024, 0, 16, 0, 2},
};

// Checks both directions: the loop over the table counts the public rows, and the loop over kPfnc
// finds each expected id. With unique ids on both sides, equal counts leave no room for a public
// row that kPfnc lacks.
TEST(PixelFormatTable, PfncRowsCarryThePublishedValues) {
  size_t public_rows = 0;
  for (const pixel_format_row_t& row : PixelFormatTable) {
    // The top bit marks a private id: 0x81000009 is skipped, 0x01080001 is counted.
    if ((row.format & 0x80000000u) != 0) continue;
    ++public_rows;
    // A PFNC id carries the pixel's size in bits 16 to 23.
    EXPECT_EQ(row.info.storage_bits, (row.format >> 16) & 0xFFu) << Hex(row.format);
  }
  EXPECT_EQ(public_rows, std::size(kPfnc));

  for (const PfncFormat& f : kPfnc) {
    const pixel_format_row_t* row = FindRow(f.value);
    // ASSERT and not EXPECT, because the lines below dereference row.
    ASSERT_NE(row, nullptr) << f.name << " " << Hex(f.value) << " is not in the table";
    EXPECT_EQ(row->info.cfa_type, f.cfa_type) << f.name;
    EXPECT_EQ(row->info.data_bits, f.data_bits) << f.name;
    EXPECT_EQ(row->info.packed, f.packed) << f.name;
    EXPECT_EQ(row->info.lsb_packing, f.packed) << f.name;  // PFNC "p" is LSB-first
    EXPECT_EQ(row->info.layout, f.layout) << f.name;
    EXPECT_EQ(row->info.taps, 1u) << f.name;
  }
}

// ---- the data file and the compiled table ----

struct CsvRow {
  // fields holds the columns after the id and the name, in file order.
  // CompiledRowsEqualTheDataFile lists the compiled fields in that same order.
  uint32_t format = 0;
  std::string name;
  std::vector<uint32_t> fields;
};

// Skips blank lines and those starting with '#', then drops the first line left as the header;
// every later one becomes a row. A file that can't be opened gives an empty list, not an error, so
// callers must check the size first.
std::vector<CsvRow> ReadCsv() {
  std::vector<CsvRow> rows;
  std::ifstream in(KV_PIXEL_FORMATS_CSV);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::stringstream cells(line);
    std::string cell;
    CsvRow row;
    std::getline(cells, cell, ',');
    // Base 16 accepts the id with or without a 0x prefix. stoul throws on a cell that doesn't
    // start with a number, which ends the running test as a failure.
    row.format = static_cast<uint32_t>(std::stoul(cell, nullptr, 16));
    // Private rows leave this cell empty, and getline then yields an empty name while the columns
    // after it keep their places.
    std::getline(cells, row.name, ',');
    while (std::getline(cells, cell, ',')) row.fields.push_back(std::stoul(cell));
    rows.push_back(row);
  }
  return rows;
}

TEST(PixelFormatTable, NamesOfTheDataFileAreThePfncNames) {
  const std::vector<CsvRow> csv = ReadCsv();
  // Also catches a data file that couldn't be read, which would give 0 rows; the message prints
  // the path that was tried.
  ASSERT_EQ(csv.size(), 529u) << KV_PIXEL_FORMATS_CSV;
  std::map<std::string, uint32_t> expected;
  for (const PfncFormat& f : kPfnc) expected[f.name] = f.value;
  size_t named = 0;
  for (const CsvRow& row : csv) {
    if (row.name.empty()) {
      // Only private ids may go without a name, so a public row whose name was forgotten fails
      // here.
      EXPECT_NE(row.format & 0x80000000u, 0u) << Hex(row.format) << " has no name";
      continue;
    }
    ++named;
    // Must stop before the next line: operator[] on a missing name would insert it with the value
    // 0 and report a misleading id mismatch.
    ASSERT_EQ(expected.count(row.name), 1u) << row.name << " is no PFNC name of the table";
    EXPECT_EQ(row.format, expected[row.name]) << row.name;
  }
  // The loop only shows that names in the file are known ones. This count catches the opposite
  // case, a name in kPfnc that the file lacks.
  EXPECT_EQ(named, std::size(kPfnc));
}

TEST(PixelFormatTable, CompiledRowsEqualTheDataFile) {
  const std::vector<CsvRow> csv = ReadCsv();
  // The loop indexes the compiled table by the file's row number, so a longer file has to stop the
  // test here, before it reads past row 528.
  ASSERT_EQ(csv.size(), 529u);
  for (size_t i = 0; i < csv.size(); ++i) {
    const pixel_format_row_t& row = PixelFormatTable[i];
    const pixel_format_info_t& in = row.info;
    // The order is that of the file's columns, and spare is left out because the file has no
    // column for it. The vectors are compared whole, so a file row with a missing or extra column
    // fails too.
    const std::vector<uint32_t> compiled = {
        in.cfa_type, in.bytes_per_pixel,    in.data_bits, in.storage_bits,
        in.taps,     in.packing_group_bits, in.packed,    in.lsb_packing,
        in.is_float, in.multi_component,    in.is_signed, in.layout};
    EXPECT_EQ(row.format, csv[i].format) << "index " << i;
    EXPECT_EQ(compiled, csv[i].fields) << "index " << i << " " << Hex(row.format);
  }
}

// ---- private ids ----

// The colour byte of a private id names its colour filter, apart from the
// rows whose code the table gives otherwise.
TEST(PixelFormatTable, PrivateIdBytesAgreeWithTheDescription) {
  // Maps bits 8 to 15 of a private id to a cfa_type. For 0x8000050C the byte is 0x05, which gives
  // 7, and the low byte 0x0C gives 12 data bits.
  const std::map<uint32_t, uint32_t> colour = {{0x00, 0}, {0x01, 4}, {0x02, 6}, {0x03, 5},
                                               {0x04, 1}, {0x05, 7}, {0x06, 9}};
  for (uint32_t index = 0; index < kPixelFormatCount; ++index) {
    const pixel_format_row_t& row = PixelFormatTable[index];
    if ((row.format & 0x80000000u) == 0) continue;
    const pixel_format_info_t& in = row.info;
    const uint32_t packing = row.format >> 24;
    // These rows use the colour byte differently: 0x84AB0F0C has 0x0F there, which the map lacks,
    // and 0x80710008 has 0x00 although its cfa_type is 14.
    const bool tof = in.cfa_type == 14 || (in.cfa_type >= 16 && in.cfa_type <= 20);
    // Chosen by index, so both ranges must move if rows are added before them. Their colour byte
    // takes other values, such as 0x10 in 0x8300100C at 245 and 0x30 in 0x80003020 at 515.
    const bool float_rows = (index >= 245 && index <= 248) || (index >= 515 && index <= 519);
    // 0x8461020A is exempt because its byte 0x02 would mean cfa_type 6, while its row says 0.
    if (!tof && !float_rows && row.format != 0x8461020A) {
      const uint32_t byte = (row.format >> 8) & 0xFF;
      // Guards the at() below, which throws on a missing key. Being an ASSERT, it ends the whole
      // test at the first unknown byte.
      ASSERT_EQ(colour.count(byte), 1u) << Hex(row.format);
      EXPECT_EQ(in.cfa_type, colour.at(byte)) << Hex(row.format);
    }
    // Its low byte 0x10 would mean 16, but the row has 12 data bits stored in 16.
    if (row.format != 0x80001010) {  // the one id whose low byte is not its depth
      EXPECT_EQ(in.data_bits, row.format & 0xFF) << Hex(row.format);
    }
    // The top byte tells how samples are packed, and each value fixes what the packing fields may
    // hold.
    switch (packing) {
      case 0x80:
        EXPECT_EQ(in.packed, 0) << Hex(row.format);
        // Unpacked pixels fill whole bytes: 0x80AB0F10 has 4 bytes and 32 storage bits.
        EXPECT_EQ(in.storage_bits, 8u * in.bytes_per_pixel) << Hex(row.format);
        break;
      case 0x81:
        EXPECT_EQ(in.packed, 1) << Hex(row.format);
        EXPECT_EQ(in.lsb_packing, 1) << Hex(row.format);
        // A group size of 0 means the samples run on without group boundaries.
        EXPECT_EQ(in.packing_group_bits, 0u) << Hex(row.format);
        break;
      case 0x82:
        // A group holds 16 samples: 0x8200040E has 14 data bits, so its group is 16 * 14 = 224
        // bits.
        EXPECT_EQ(in.packing_group_bits, 16u * in.data_bits) << Hex(row.format);
        break;
      case 0x83:
        EXPECT_EQ(in.packing_group_bits, 96u) << Hex(row.format);
        break;
      case 0x84:
        // Either size passes whatever the depth. Among the rows checked below, 0x8461020A puts
        // four 10-bit samples in 40 bits and 0x84AB0F0C two 12-bit samples in 24.
        EXPECT_TRUE(in.packing_group_bits == 40 || in.packing_group_bits == 24) << Hex(row.format);
        break;
      default:
        ADD_FAILURE() << Hex(row.format) << " has packing byte " << packing;
    }
    if (packing >= 0x82) {
      // All grouped kinds share these values. bytes_per_pixel is 0 even where the storage is a
      // whole number of bytes, as with the 24 bits of 0x84AB0F0C, so sizes of packed formats have
      // to come from storage_bits.
      EXPECT_EQ(in.packed, 1) << Hex(row.format);
      EXPECT_EQ(in.lsb_packing, 0) << Hex(row.format);
      EXPECT_EQ(in.bytes_per_pixel, 0u) << Hex(row.format);
    }
  }
}

// Whole descriptions of rows from every block.
TEST(PixelFormatTable, RowsFromEveryBlock) {
  struct Case {
    uint32_t format;
    pixel_format_info_t info;
  };
  // cfa, bytes, data, storage, taps, group, packed, lsb, float, multi, signed, spare, layout
  const Case cases[] = {
      {0x80000009, {0, 2, 9, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x8000050C, {7, 2, 12, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x80000608, {9, 1, 8, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x02400064, {0, 8, 16, 64, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x02180021, {0, 3, 8, 24, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
      {0x8100060C, {9, 0, 12, 12, 1, 0, 1, 1, 0, 0, 0, 0, 0}},
      {0x84AB0F0C, {16, 0, 12, 24, 1, 24, 1, 0, 0, 0, 0, 0, 0}},
      {0x84A05F0C, {17, 0, 12, 12, 1, 24, 1, 0, 0, 0, 1, 0, 0}},
      {0x80AB0F08, {16, 2, 8, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x80AB0F10, {16, 4, 16, 32, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x80A05F0A, {17, 2, 10, 16, 1, 0, 0, 0, 0, 0, 1, 0, 0}},
      {0x80A30F08, {20, 1, 8, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x8400030C, {5, 0, 12, 12, 1, 24, 1, 0, 0, 0, 0, 0, 0}},
      {0x8200040E, {1, 0, 14, 14, 1, 224, 1, 0, 0, 0, 0, 0, 0}},
      {0x80010408, {1, 1, 8, 8, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
      {0x8004030E, {5, 2, 14, 16, 4, 0, 0, 0, 0, 0, 0, 0, 6}},
      {0x8300100C, {0, 0, 12, 12, 1, 96, 1, 0, 1, 0, 1, 0, 0}},
      {0x80001010, {0, 2, 12, 16, 1, 0, 0, 0, 1, 0, 1, 0, 0}},
      {0x8100100C, {0, 0, 12, 12, 1, 0, 1, 1, 1, 0, 1, 0, 0}},
      {0x8461020A, {0, 0, 10, 20, 1, 40, 1, 0, 0, 1, 0, 0, 19}},
      {0x8461040C, {1, 0, 12, 24, 1, 24, 1, 0, 0, 1, 0, 0, 19}},
      {0x8141000A, {0, 0, 10, 20, 1, 0, 1, 1, 0, 1, 0, 0, 16}},
      {0x8151020A, {6, 0, 10, 40, 1, 0, 1, 1, 0, 1, 0, 0, 17}},
      {0x8041010B, {4, 4, 11, 32, 1, 0, 0, 0, 0, 1, 0, 0, 16}},
      {0x8052000A, {0, 8, 10, 64, 1, 0, 0, 0, 0, 1, 0, 0, 18}},
      {0x80520008, {0, 4, 8, 32, 1, 0, 0, 0, 0, 1, 0, 0, 18}},
      {0x80410108, {4, 2, 8, 16, 1, 0, 0, 0, 0, 1, 0, 0, 16}},
      {0x80310008, {0, 1, 8, 8, 1, 0, 0, 0, 0, 0, 0, 0, 7}},
      {0x8132000C, {0, 0, 12, 12, 1, 0, 1, 1, 0, 0, 0, 0, 8}},
      {0x8036010C, {4, 2, 12, 16, 1, 0, 0, 0, 0, 0, 0, 0, 13}},
      {0x813A020E, {6, 0, 14, 14, 1, 0, 1, 1, 0, 0, 0, 0, 9}},
      {0x8038040E, {1, 2, 14, 16, 1, 0, 0, 0, 0, 0, 0, 0, 15}},
      {0x80000318, {5, 4, 24, 32, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x80003420, {6, 4, 32, 32, 1, 0, 0, 0, 1, 0, 1, 0, 0}},
      {0x8061000C, {0, 4, 12, 32, 1, 0, 0, 0, 0, 1, 0, 0, 19}},
      {0x80710008, {14, 3, 8, 24, 1, 0, 0, 0, 0, 1, 0, 0, 20}},
      {0x8071000E, {14, 6, 14, 48, 1, 0, 0, 0, 0, 1, 0, 0, 20}},
      {0x8171000C, {14, 0, 12, 36, 1, 0, 1, 1, 0, 1, 0, 0, 20}},
  };
  for (const Case& c : cases) {
    pixel_format_info_t info{};
    ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(c.format, &info), KVPR_OK) << Hex(c.format);
    // Compares the whole structure, so is_float and spare, which Key leaves out, are checked here
    // as well.
    EXPECT_EQ(std::memcmp(&info, &c.info, sizeof(info)), 0) << Hex(c.format);
  }
}

// The order inside the blocks of several groups, where a slip shifts rows.
TEST(PixelFormatTable, RowOrderInsideTheBlocks) {
  // Pairs of index and id, taken mostly from inside the blocks or from their last rows, where
  // BlocksStartWhereTheirRowsBegin doesn't look. 384 and 385, for example, pin both sides of the
  // step from 0x80360110 to 0x803A0008.
  const std::pair<uint32_t, uint32_t> rows[] = {
      {9, 0x80000508},   {12, 0x01080008},  {50, 0x01100030},  {56, 0x02400064},  {65, 0x010E0104},
      {89, 0x010E0105},  {95, 0x80AB0F10},  {119, 0x80A30F08}, {125, 0x8400010A}, {144, 0x8200040E},
      {150, 0x80010408}, {244, 0x80040310}, {253, 0x8141000E}, {257, 0x8151000A}, {262, 0x8151020A},
      {280, 0x8051000A}, {281, 0x8052000A}, {287, 0x8051020A}, {310, 0x80410108}, {319, 0x80330008},
      {343, 0x80330108}, {384, 0x80360110}, {385, 0x803A0008}, {504, 0x80380410}, {510, 0x01200111},
      {515, 0x80003020}, {522, 0x80710008}};
  for (const auto& [index, format] : rows) {
    EXPECT_EQ(PixelFormatTable[index].format, format)
        << "index " << index << " holds " << Hex(PixelFormatTable[index].format);
  }
}

// ---- lookups ----

TEST(PixelFormatLookups, FormatForIdAnswersRowsAndRefusesBeyondTheTable) {
  uint32_t format = 0xDEAD;
  EXPECT_EQ(GetFormatForID(0, &format), KVPR_OK);
  EXPECT_EQ(format, 0x01080001u);
  EXPECT_EQ(GetFormatForID(528, &format), KVPR_OK);
  EXPECT_EQ(format, 0x8171000Cu);

  // Set back to a value no row has, so the check after the refused call proves that the output was
  // left alone.
  format = 0xDEAD;
  int32_t result = 0;
  // 529 is one past the last row, the smallest id that must be refused. The lambda stores the
  // status in result because LoggedAt itself returns the captured log text.
  const std::string log = kvtest::LoggedAt(4, [&] { result = GetFormatForID(529, &format); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_EQ(format, 0xDEADu);
  EXPECT_EQ(log, "kvAPI: ERROR: GetFormatForID - invalid format_id:529\n");
}

TEST(PixelFormatLookups, PixelInfoOfAKnownAndAnUnknownId) {
  pixel_format_info_t info{};
  ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(0x01080009, &info), KVPR_OK);  // BayerRG8
  const pixel_format_info_t bayer_rg8 = {1, 1, 8, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&info, &bayer_rg8, sizeof(info)), 0);

  pixel_format_info_t untouched{};
  // A pattern in every byte makes any write to the output visible, even one that only zeroes a
  // field.
  std::memset(&untouched, 0xA5, sizeof(untouched));
  pixel_format_info_t out = untouched;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(
      4, [&] { result = ImageBuffer::GetPixelInfoFromFormat(kUnknownFormat, &out); });
  EXPECT_EQ(result, KVPR_UNKNOWN_DATA_FORMAT);
  EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0);
  EXPECT_EQ(log, "kvAPI: ERROR: ImageBuffer::GetPixelInfoFromFormat - invalid format x12345678\n");
}

TEST(PixelFormatLookups, FormatFromPixelInfoIgnoresTheFloatFlag) {
  // Every description finds its own row.
  for (const pixel_format_row_t& row : PixelFormatTable) {
    // Reset for each row, so an id left from the row before can't pass for an answer. The round
    // trip works only while descriptions stay unique without is_float, which
    // HoldsUniqueIdsAndDescriptions checks.
    uint32_t format = 0;
    ASSERT_EQ(ImageBuffer::GetFormatFromPixelInfo(row.info, &format), KVPR_OK) << Hex(row.format);
    EXPECT_EQ(format, row.format);
  }
  // 0x80003020 with is_float cleared (and the spare byte set) is still found.
  pixel_format_info_t info = FindRow(0x80003020)->info;
  // Two changes at once: the lookup must skip both is_float and spare, or this description would
  // match no row.
  info.is_float = 0;
  info.spare = 7;
  uint32_t format = 0;
  EXPECT_EQ(ImageBuffer::GetFormatFromPixelInfo(info, &format), KVPR_OK);
  EXPECT_EQ(format, 0x80003020u);
  // Mono12p with the float flag is Mono12p.
  info = FindRow(0x010C0047)->info;
  // The float row 0x8100100C has the same sizes and packing but is_signed 1, so setting is_float
  // alone must not lead there.
  info.is_float = 1;
  EXPECT_EQ(ImageBuffer::GetFormatFromPixelInfo(info, &format), KVPR_OK);
  EXPECT_EQ(format, 0x010C0047u);
}

TEST(PixelFormatLookups, FormatFromPixelInfoWithoutARowNamesTheDescription) {
  pixel_format_info_t info = FindRow(0x01080001)->info;
  // Mono8 with three taps, a combination no row has.
  info.taps = 3;
  uint32_t format = 0xDEAD;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = ImageBuffer::GetFormatFromPixelInfo(info, &format); });
  EXPECT_EQ(result, KVPR_UNKNOWN_DATA_FORMAT);
  EXPECT_EQ(format, 0xDEADu);
  char expected[128];
  // The message carries the low 32 bits of the description's address, not its contents. The text
  // can match &info only if the lookup takes its argument by reference; a copy would have another
  // address.
  std::snprintf(expected, sizeof(expected),
                "kvAPI: ERROR: ImageBuffer::GetFormatFromPixelInfo - invalid pixel_format_info_t "
                "x%x\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&info)));
  EXPECT_EQ(log, expected);
}

TEST(PixelFormatLookups, ValueLookupsOfKnownIds) {
  struct Case {
    uint32_t format;
    uint32_t bytes;
    uint32_t cfa;
    uint32_t bits;
    uint32_t storage;
    bool cfa_format;
  };
  // A packed format answers 0 bytes per pixel with KVPR_OK, as 0x010C0055 does, so 0 there is a
  // valid answer and not a sign of failure.
  const Case cases[] = {
      {0x01080001, 1, 0, 8, 8, false},     // Mono8
      {0x01080009, 1, 1, 8, 8, true},      // BayerRG8
      {0x010C0055, 0, 6, 12, 12, true},    // BayerGB12p
      {0x80000608, 1, 9, 8, 8, true},      // polarized over BGGR
      {0x80000508, 1, 7, 8, 8, false},     // polarized, no colour
      {0x80A05F10, 2, 17, 16, 16, false},  // ToF A minus B
      {0x84AB0F0C, 0, 16, 12, 24, false},  // ToF A and B, grouped
      {0x8071000A, 6, 14, 10, 48, false},  // ToF three channels
      {0x8141000A, 0, 0, 10, 20, false},   // LSB-packed pair
      {0x8461020A, 0, 0, 10, 20, false},   // grouped pair, no colour filter
      {0x80003120, 4, 1, 32, 32, true},    // float RGGB
      {0x8300100C, 0, 0, 12, 12, false},   // float, 96-bit groups
      {0x02400051, 8, 0, 16, 64, false},   // BGRa16
  };
  for (const Case& c : cases) {
    // 99 is no expected value below, so an output that wasn't written shows up as a mismatch.
    uint32_t bytes = 99;
    uint32_t cfa = 99;
    EXPECT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.format, &bytes), KVPR_OK);
    EXPECT_EQ(bytes, c.bytes) << Hex(c.format);
    EXPECT_EQ(ImageBuffer::GetCfaTypeFromPixelFormat(c.format, &cfa), KVPR_OK);
    EXPECT_EQ(cfa, c.cfa) << Hex(c.format);
    EXPECT_EQ(ImageBuffer::GetBitsPerPixel(c.format), c.bits) << Hex(c.format);
    EXPECT_EQ(ImageBuffer::GetStorageBitsPerPixel(c.format), c.storage) << Hex(c.format);
    EXPECT_EQ(ImageBuffer::IsCfaFormat(c.format), c.cfa_format) << Hex(c.format);
  }
}

TEST(PixelFormatLookups, IsCfaFormatFollowsTheCodeOfEveryRow) {
  for (const pixel_format_row_t& row : PixelFormatTable) {
    const uint32_t cfa = row.info.cfa_type;
    // Codes 0, 7 and those from 12 up count as no colour filter. 7 lies in the middle of the range
    // but is the polarized kind without colour, so a single test for 1 to 11 would be wrong.
    const bool expected = (cfa >= 1 && cfa <= 6) || (cfa >= 8 && cfa <= 11);
    EXPECT_EQ(ImageBuffer::IsCfaFormat(row.format), expected) << Hex(row.format);
  }
}

// An unknown id: the lookup's message first, then the caller's own (if any).
TEST(PixelFormatLookups, UnknownIdsLogTheLookupAndTheirOwnMessage) {
  const std::string lookup =
      "kvAPI: ERROR: ImageBuffer::GetPixelInfoFromFormat - invalid format x12345678\n";
  uint32_t out = 77;
  int32_t result = 0;
  std::string log = kvtest::LoggedAt(
      4, [&] { result = ImageBuffer::GetBytesPerPixelFromPixelFormat(kUnknownFormat, &out); });
  EXPECT_EQ(result, KVPR_UNKNOWN_DATA_FORMAT);
  EXPECT_EQ(out, 77u);
  // The inner lookup logs before its caller does, so one failed call leaves two lines, in this
  // order.
  EXPECT_EQ(log, lookup +
                     "kvAPI: ERROR: ImageBuffer::GetBytesPerPixelFromPixelFormat - invalid format "
                     "x12345678\n");

  log = kvtest::LoggedAt(
      4, [&] { result = ImageBuffer::GetCfaTypeFromPixelFormat(kUnknownFormat, &out); });
  EXPECT_EQ(result, KVPR_UNKNOWN_DATA_FORMAT);
  EXPECT_EQ(out, 77u);
  // This message prints the id in decimal: 305419896 is 0x12345678, the same id the lookup's line
  // shows in hex.
  EXPECT_EQ(log, lookup +
                     "kvAPI: ERROR: ImageBuffer::GetCfaTypeFromPixelFormat - invalid format "
                     "305419896\n");

  uint32_t bits = 1;
  log = kvtest::LoggedAt(4, [&] { bits = ImageBuffer::GetBitsPerPixel(kUnknownFormat); });
  // There is no status to return, so 0 stands for an unknown format; callers must check for it
  // before they divide by it or size a buffer with it.
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(log,
            lookup + "kvAPI: ERROR: ImageBuffer::GetBitsPerPixel - invalid format x12345678\n");

  log = kvtest::LoggedAt(4, [&] { bits = ImageBuffer::GetStorageBitsPerPixel(kUnknownFormat); });
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(log,
            lookup + "kvAPI: ERROR: ImageBuffer::GetBitsPerPixel - invalid format x12345678\n");

  bool cfa = true;
  log = kvtest::LoggedAt(4, [&] { cfa = ImageBuffer::IsCfaFormat(kUnknownFormat); });
  // Starts as true so that the answer must come from the call. False covers both an unknown id and
  // a known format without a colour filter; only the lookup's log line tells them apart.
  EXPECT_FALSE(cfa);
  EXPECT_EQ(log, lookup);

  // The messages are errors: a trace level above 4 hides them.
  log = kvtest::LoggedAt(5, [&] {
    ImageBuffer::GetBitsPerPixel(kUnknownFormat);
    // 1000 lies beyond the table, so this is a refused call too, and both kinds of lookup are
    // covered by the one empty log.
    GetFormatForID(1000, &out);
  });
  EXPECT_EQ(log, "");
}

}  // namespace

}  // namespace buffer_pixel_formats_test
