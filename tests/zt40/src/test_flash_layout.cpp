// The on-flash layout of a volume: block headers and what their states
// mean, fragment headers and their type byte, the file information record,
// and the two-step header write with power lost around it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "tests/zt40/src/ffs_test_support.h"

namespace flash_layout_test {

namespace {

using Bytes = std::vector<uint8_t>;

// The hex file is parsed once, on the first call, and the map then lives until the program ends.
// References handed out by Fixture therefore stay valid for a whole test.
const std::map<std::string, Bytes>& Fixtures() {
  static const std::map<std::string, Bytes> records =
      kvtest::LoadHexFixtures(std::string(KV_FFS_FIXTURE_DIR) + "/layout_records.hex");
  return records;
}

// An unknown name throws instead of yielding an empty record, so a misspelt fixture stops the test
// that asked for it.
const Bytes& Fixture(const std::string& name) {
  auto it = Fixtures().find(name);
  if (it == Fixtures().end()) throw std::runtime_error("no fixture " + name);
  return it->second;
}

// The buffer starts as 0xEE, so a byte the encoder fails to write shows up in the comparison. A
// prefill of 0xFF or 0x00 could pass for an erased or a cleared byte. The two overloads below work
// the same way.
Bytes Encoded(const MFM_BlockHeader& header) {
  Bytes out(MFM_BLOCK_HEADER_SIZE, 0xEE);
  MFM_EncodeBlockHeader(&header, out.data());
  return out;
}

Bytes Encoded(const MFM_FragHeader& header) {
  Bytes out(MFM_FRAG_HEADER_SIZE, 0xEE);
  MFM_EncodeFragHeader(&header, out.data());
  return out;
}

Bytes Encoded(const MFM_FileInfo& info) {
  Bytes out(MFM_FILE_INFO_SIZE, 0xEE);
  MFM_EncodeFileInfo(&info, out.data());
  return out;
}

// Builds headers with a magic of the caller's choice, which MFM_MakeBlockHeader does not take as
// an argument. The fill goes into the three state bytes and the reserved bytes alike, so the
// result can stand for a fully erased (0xFF) or fully cleared (0x00) header.
MFM_BlockHeader RawBlockHeader(uint16_t magic, uint16_t number, uint8_t fill) {
  MFM_BlockHeader header;
  header.magic = magic;
  header.number = number;
  header.state_a = header.state_b = header.state_c = fill;
  std::memset(header.reserved, fill, sizeof(header.reserved));
  return header;
}

// ---- block headers ----

TEST(FfsLayoutBlockHeader, EncoderMatchesTheFixtureOfEveryState) {
  struct Case {
    const char* fixture;
    MFM_BlockHeader header;
  };
  const std::vector<Case> cases = {
      {"block_formatted_3", MFM_MakeBlockHeader(3, 0x00, 0x00, 0x00)},
      {"block_spare_magic_only", MFM_MakeBlockHeader(0xFFFF, 0xFF, 0xFF, 0xFF)},
      {"block_copy_started", MFM_MakeBlockHeader(0xFFFF, 0xFF, 0x00, 0xFF)},
      {"block_copy_in_progress_from_5", MFM_MakeBlockHeader(5, 0xFF, 0x00, 0xFF)},
      {"block_copy_complete_from_5", MFM_MakeBlockHeader(5, 0xFF, 0x00, 0x00)},
      {"block_in_service_from_5", MFM_MakeBlockHeader(5, 0x00, 0x00, 0x00)},
      {"block_odd_state", MFM_MakeBlockHeader(5, 0xFF, 0xFF, 0x00)},
      {"block_neutralised", RawBlockHeader(0x0000, 0x0000, 0x00)},
      {"block_erased", RawBlockHeader(0xFFFF, 0xFFFF, 0xFF)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(c.header), Fixture(c.fixture)) << c.fixture;
    MFM_BlockHeader decoded;
    // Decoding and encoding again must give back the same bytes, which also covers the state and
    // reserved bytes. Magic and number are compared on their own as well, so that a mistake shared
    // by encoder and decoder cannot cancel out.
    MFM_DecodeBlockHeader(Fixture(c.fixture).data(), &decoded);
    EXPECT_EQ(Encoded(decoded), Fixture(c.fixture)) << c.fixture;
    EXPECT_EQ(decoded.magic, c.header.magic) << c.fixture;
    EXPECT_EQ(decoded.number, c.header.number) << c.fixture;
  }
}

TEST(FfsLayoutBlockHeader, FixturesClassifyAsTheStateTheyWereWrittenFor) {
  // The block number plays no part in the state: a started copy with number 0xFFFF and one with
  // number 5 both classify as a copy in progress.
  const std::vector<std::pair<const char*, MFM_BlockState>> cases = {
      {"block_formatted_3", MFM_BLOCK_IN_SERVICE},
      {"block_spare_magic_only", MFM_BLOCK_CLEAN_SPARE},
      {"block_copy_started", MFM_BLOCK_COPY_IN_PROGRESS},
      {"block_copy_in_progress_from_5", MFM_BLOCK_COPY_IN_PROGRESS},
      {"block_copy_complete_from_5", MFM_BLOCK_COPY_COMPLETE},
      {"block_in_service_from_5", MFM_BLOCK_IN_SERVICE},
      {"block_odd_state", MFM_BLOCK_ODD_STATE},
      {"block_neutralised", MFM_BLOCK_FOREIGN},
      {"block_erased", MFM_BLOCK_ERASED},
  };
  for (const auto& [fixture, state] : cases) {
    MFM_BlockHeader header;
    MFM_DecodeBlockHeader(Fixture(fixture).data(), &header);
    EXPECT_EQ(MFM_ClassifyBlockHeader(&header), state) << fixture;
  }
}

// Every row of the block-state table, with "not 0xFF" tried as 0x00 and as
// a partly programmed byte.
TEST(FfsLayoutBlockHeader, EveryRowOfTheBlockStateTableClassifiesAsItsState) {
  struct Row {
    uint16_t magic;
    uint8_t a, b, c;
    MFM_BlockState state;
  };
  // With the right magic the state bytes are read in order. A programmed byte a means in service
  // whatever follows. With a still 0xFF, b alone means a copy in progress, and b and c together a
  // finished copy. Only c programmed, as in FF FF 7F, fits no step of that sequence and is the odd
  // state.
  const std::vector<Row> rows = {
      {0xB4B4, 0x00, 0x00, 0x00, MFM_BLOCK_IN_SERVICE},
      {0xB4B4, 0x7F, 0xFF, 0xFF, MFM_BLOCK_IN_SERVICE},  // byte 4 not 0xFF, the rest any
      {0xB4B4, 0x00, 0xFF, 0x00, MFM_BLOCK_IN_SERVICE},
      {0xB4B4, 0xFF, 0xFF, 0xFF, MFM_BLOCK_CLEAN_SPARE},
      {0xB4B4, 0xFF, 0x00, 0xFF, MFM_BLOCK_COPY_IN_PROGRESS},
      {0xB4B4, 0xFF, 0xFE, 0xFF, MFM_BLOCK_COPY_IN_PROGRESS},
      {0xB4B4, 0xFF, 0x00, 0x00, MFM_BLOCK_COPY_COMPLETE},
      {0xB4B4, 0xFF, 0xEF, 0x80, MFM_BLOCK_COPY_COMPLETE},
      {0xB4B4, 0xFF, 0xFF, 0x00, MFM_BLOCK_ODD_STATE},
      {0xB4B4, 0xFF, 0xFF, 0x7F, MFM_BLOCK_ODD_STATE},
      {0xFFFF, 0xFF, 0xFF, 0xFF, MFM_BLOCK_ERASED},
      {0xFFFF, 0x00, 0x00, 0x00, MFM_BLOCK_ERASED},   // the magic alone decides
      {0x0000, 0x00, 0x00, 0x00, MFM_BLOCK_FOREIGN},  // neutralised
      {0xB4FF, 0xFF, 0xFF, 0xFF, MFM_BLOCK_FOREIGN},  // magic half written
      {0xFFB4, 0xFF, 0xFF, 0xFF, MFM_BLOCK_FOREIGN},
      {0x34B4, 0x00, 0x00, 0x00, MFM_BLOCK_FOREIGN},  // one bit off
      {0x1234, 0xFF, 0xFF, 0xFF, MFM_BLOCK_FOREIGN},
  };
  for (const Row& row : rows) {
    // The header is made with the regular magic first and then overwritten, so rows with a foreign
    // or erased magic differ from the others in that field and the state bytes only.
    MFM_BlockHeader header = MFM_MakeBlockHeader(7, row.a, row.b, row.c);
    header.magic = row.magic;
    EXPECT_EQ(MFM_ClassifyBlockHeader(&header), row.state)
        << std::hex << row.magic << " " << int(row.a) << " " << int(row.b) << " " << int(row.c);
  }
}

// ---- fragment headers and the type byte ----

TEST(FfsLayoutFragHeader, EncoderMatchesTheFixtures) {
  struct Case {
    const char* fixture;
    MFM_FragHeader header;
    uint8_t type;
    uint32_t size;
  };
  // The type sits in the top byte of type_size and the size in the low 24 bits: type 0x09 with
  // 1000 (0x3E8) bytes packs to 0x090003E8. Offsets count from the start of the information
  // record, which takes the first 48 bytes, so file data begins at 48 and a truncation to 100
  // bytes of data is stored as 148.
  const std::vector<Case> cases = {
      {"frag_data_09_1000_at_48",
       {1001, 7, MFM_FragTypeSize(mFRAG_DATA | mFRAG_COMMIT_REQ, 1000), 48},
       0x09,
       1000},
      {"frag_info_11", {1001, 0, MFM_FragTypeSize(mFRAG_INFO | mFRAG_COMMIT_REQ, 48), 0}, 0x11, 48},
      {"frag_commit_1c_edit_7",
       {1001, 7, MFM_FragTypeSize(mFRAG_COMMIT | mFRAG_FLOAT, 0), MFM_OFFSET_NONE},
       0x1C,
       0},
      {"frag_delete",
       {1001, MFM_EDIT_NUM_DELETE, MFM_FragTypeSize(mFRAG_DELETE, 0), MFM_OFFSET_NONE},
       0x20,
       0},
      {"frag_truncate_to_100", {1001, 8, MFM_FragTypeSize(mFRAG_TRUNCATE, 0), 100 + 48}, 0x28, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(c.header), Fixture(c.fixture)) << c.fixture;
    MFM_FragHeader decoded;
    MFM_DecodeFragHeader(Fixture(c.fixture).data(), &decoded);
    EXPECT_EQ(decoded.file_id, c.header.file_id) << c.fixture;
    EXPECT_EQ(decoded.edit_num, c.header.edit_num) << c.fixture;
    EXPECT_EQ(decoded.offset_word, c.header.offset_word) << c.fixture;
    EXPECT_EQ(MFM_FragTypeOf(decoded.type_size), c.type) << c.fixture;
    EXPECT_EQ(MFM_FragSizeOf(decoded.type_size), c.size) << c.fixture;
    // The type must also be found as a single byte at MFM_FH_TYPE, because the power-cut tests
    // below read and patch it there without decoding the header.
    EXPECT_EQ(Fixture(c.fixture)[MFM_FH_TYPE], c.type) << c.fixture;
    EXPECT_FALSE(MFM_FragSlotIsErased(Fixture(c.fixture).data())) << c.fixture;
  }
}

TEST(FfsLayoutFragHeader, SizeKeepsOnly24BitsAndAnErasedSlotEndsTheList) {
  // The size has 25 bits set. Without the mask, bit 24 would spill into the lowest bit of the type
  // and turn 0x0A into 0x0B.
  const MFM_FragHeader header = {1, 2, MFM_FragTypeSize(0x0A, 0x01FFFFFF), 3};
  EXPECT_EQ(Encoded(header)[8], 0xFF);
  EXPECT_EQ(Encoded(header)[10], 0xFF);
  EXPECT_EQ(Encoded(header)[11], 0x0A);  // the type byte is not touched by the size
  const Bytes erased(MFM_FRAG_HEADER_SIZE, 0xFF);
  EXPECT_TRUE(MFM_FragSlotIsErased(erased.data()));
  // A single cleared bit in any of the header's bytes is enough for the slot to count as used.
  // 0xFE is the smallest such change.
  for (size_t i = 0; i < MFM_FRAG_HEADER_SIZE; ++i) {
    Bytes one = erased;
    one[i] = 0xFE;
    EXPECT_FALSE(MFM_FragSlotIsErased(one.data())) << i;
  }
}

TEST(FfsLayoutTypeByte, KindFlagsAndWriteStateOfEachTypeAsWritten) {
  struct Row {
    uint8_t type;
    uint8_t kind;
    uint8_t flags;
    MFM_FragWriteState state;
  };
  // The byte splits into three parts: the top two bits (0xC0) hold the write state, 0x38 the kind
  // and 0x07 the flags. Both state bits set means incomplete, one of them interrupted, none
  // complete. So 0x5C is 0x40 + 0x18 + 0x04: an interrupted commit record with the floating flag.
  const std::vector<Row> rows = {
      {0x09, mFRAG_DATA, mFRAG_COMMIT_REQ, MFM_FRAG_COMPLETE},
      {0x0D, mFRAG_DATA, mFRAG_COMMIT_REQ | mFRAG_FLOAT, MFM_FRAG_COMPLETE},
      {0x0A, mFRAG_DATA, mFRAG_VALID, MFM_FRAG_COMPLETE},
      {0x11, mFRAG_INFO, mFRAG_COMMIT_REQ, MFM_FRAG_COMPLETE},
      {0x15, mFRAG_INFO, mFRAG_COMMIT_REQ | mFRAG_FLOAT, MFM_FRAG_COMPLETE},
      {0x12, mFRAG_INFO, mFRAG_VALID, MFM_FRAG_COMPLETE},
      {0x18, mFRAG_COMMIT, 0, MFM_FRAG_COMPLETE},
      {0x1C, mFRAG_COMMIT, mFRAG_FLOAT, MFM_FRAG_COMPLETE},
      {0x20, mFRAG_DELETE, 0, MFM_FRAG_COMPLETE},
      {0x28, mFRAG_TRUNCATE, 0, MFM_FRAG_COMPLETE},
      {0x30, mFRAG_RESET, 0, MFM_FRAG_COMPLETE},
      {0xC8, mFRAG_DATA, 0, MFM_FRAG_INCOMPLETE},
      {0xC9, mFRAG_DATA, mFRAG_COMMIT_REQ, MFM_FRAG_INCOMPLETE},
      {0x48, mFRAG_DATA, 0, MFM_FRAG_INTERRUPTED},
      {0x88, mFRAG_DATA, 0, MFM_FRAG_INTERRUPTED},
      {0x89, mFRAG_DATA, mFRAG_COMMIT_REQ, MFM_FRAG_INTERRUPTED},
      {0x5C, mFRAG_COMMIT, mFRAG_FLOAT, MFM_FRAG_INTERRUPTED},
      {0xFF, 0x38, 0x07, MFM_FRAG_INCOMPLETE},  // an erased type byte
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MFM_FragKindOf(row.type), row.kind) << std::hex << int(row.type);
    EXPECT_EQ(MFM_FragFlagsOf(row.type), row.flags) << std::hex << int(row.type);
    EXPECT_EQ(MFM_FragWriteStateOf(row.type), row.state) << std::hex << int(row.type);
  }
}

// ---- file information ----

TEST(FfsLayoutFileInfo, RecordsAsCreatedMatchTheFixtures) {
  MFM_FileInfo file;
  std::memset(&file, 0x00, sizeof(file));
  ASSERT_TRUE(MFM_MakeFileInfo(&file, 0x65A0B1C2, MFM_ROOT_DIR_ID, 0x01B6, "bad_pixel_list.txt"));
  EXPECT_EQ(Encoded(file), Fixture("info_bad_pixel_list"));

  // This record is deliberately not cleared beforehand, so the bytes compared with the fixture
  // have to come from MFM_MakeFileInfo itself. Its name has exactly 32 characters, the longest
  // that is accepted.
  MFM_FileInfo directory;
  ASSERT_TRUE(MFM_MakeFileInfo(&directory, 0x12345678, MFM_FIRST_USER_FILE_ID,
                               MFM_ATTR_DIRECTORY | 0x01FF, "abcdefghijklmnopqrstuvwxyz012345"));
  EXPECT_EQ(Encoded(directory), Fixture("info_directory_32"));

  MFM_FileInfo decoded;
  MFM_DecodeFileInfo(Fixture("info_directory_32").data(), &decoded);
  EXPECT_EQ(decoded.time, 0x12345678u);
  EXPECT_EQ(decoded.parent_id, 1001u);
  EXPECT_EQ(decoded.attributes & MFM_ATTR_DIRECTORY, MFM_ATTR_DIRECTORY);
  EXPECT_EQ(decoded.info_byte, 0xFF);
  // The name is at its length limit, so this comparison also needs a terminating zero after the
  // 32nd character of the decoded name.
  EXPECT_STREQ(decoded.name, "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(Encoded(decoded), Fixture("info_directory_32"));
}

TEST(FfsLayoutFileInfo, NameLongerThan32CharactersIsRefused) {
  MFM_FileInfo info;
  std::memset(&info, 0x00, sizeof(info));
  // The 26 letters and 7 digits make 33 characters, one more than the limit.
  EXPECT_FALSE(MFM_MakeFileInfo(&info, 1, 1000, 0, "abcdefghijklmnopqrstuvwxyz0123456"));
  EXPECT_FALSE(MFM_MakeFileInfo(&info, 1, 1000, 0, nullptr));
  EXPECT_EQ(Encoded(info), Bytes(MFM_FILE_INFO_SIZE, 0x00));  // left as it was
}

// ---- the two-step header write on a NOR chip ----

class FfsHeaderWrite : public testing::Test {
 protected:
  // Slot depends on the geometry set here. A block_shift of 16 gives blocks of 0x10000 bytes, so
  // block 2 starts at 0x20000.
  void SetUp() override {
    ASSERT_EQ(FlashDevOpen(&bench_.instance, "mmf1", &context_->geometry.partition, nullptr), 0u);
    context_->geometry.block_shift = 16;
    context_->geometry.header_size = MFM_HEADER_SIZE;
    context_->geometry.first_header_offset = MFM_FIRST_HEADER_OFFSET;
  }

  // The partition address of header slot k of a block.
  uint32_t Slot(uint16_t block, uint32_t k) const {
    // For block 2 and slot 3 this is 0x20000 + 16 + 3 * 16 = 0x20040.
    return mMFM_BLOCK_ADDRESS(context_.get(), block) + MFM_FIRST_HEADER_OFFSET +
           k * MFM_HEADER_SIZE;
  }
  // Reads the simulated chip directly instead of going through the driver. Header addresses are
  // relative to the partition, so the partition's base on the chip has to be added.
  Bytes OnFlash(uint32_t address) const {
    return bench_.flash.Bytes(kvtest::kMmf1Base + address, MFM_FRAG_HEADER_SIZE);
  }
  // The values are those of the fixture frag_data_09_1000_at_48, so with type 0x09 the finished
  // header must equal it byte for byte. INT_WriteHdr changes the type in the descriptor it is
  // given, so each write starts from a new one.
  static MFM_FragDesc Descriptor(uint8_t type) {
    MFM_FragDesc d;
    std::memset(&d, 0xFF, sizeof(d));
    d.file_id = 1001;
    d.edit_num = 7;
    d.type = type;
    d.size = 1000;
    d.offset = 48;
    d.data = nullptr;
    return d;
  }

  kvtest::FlashBench bench_;
  std::unique_ptr<MFM_Context> context_ = std::make_unique<MFM_Context>();
};

TEST_F(FfsHeaderWrite, TwoProgramsLeaveTheCompleteHeader) {
  MFM_FragDesc d = Descriptor(0x09);
  const uint32_t address = Slot(2, 3);
  EXPECT_EQ(address, 0x20000u + 16 + 48);
  // The first program writes the whole header with both state bits set in the type (0xC9). The
  // second clears them to give 0x09, and only then does the header count as complete.
  ASSERT_EQ(INT_WriteHdr(&bench_.instance, context_.get(), &d, address), 0u);
  EXPECT_EQ(OnFlash(address), Fixture("frag_data_09_1000_at_48"));
  // The state bits are added to the descriptor only for the duration of the call. After a
  // successful write the caller finds its own type again.
  EXPECT_EQ(d.type, 0x09);
  EXPECT_EQ(bench_.flash.programs(), 2u);
  EXPECT_EQ(bench_.flash.violations(), 0u);  // the second write only clears bits
}

TEST_F(FfsHeaderWrite, CutBetweenTheTwoWritesLeavesBothStateBitsSet) {
  MFM_FragDesc d = Descriptor(0x09);
  // The first program lands in full and the second is refused, which is the one refusal counted at
  // the end.
  bench_.flash.CutPowerAfter(1);
  EXPECT_EQ(INT_WriteHdr(&bench_.instance, context_.get(), &d, Slot(0, 0)),
            kvtest::kNorFfsWriteFailed);
  Bytes expected = Fixture("frag_data_09_1000_at_48");
  // 0x09 with both state bits set is 0xC9. The rest of the header is already final after the first
  // program, so this is the only byte that differs from the fixture.
  expected[MFM_FH_TYPE] = 0xC9;
  EXPECT_EQ(OnFlash(Slot(0, 0)), expected);
  EXPECT_EQ(MFM_FragWriteStateOf(OnFlash(Slot(0, 0))[MFM_FH_TYPE]), MFM_FRAG_INCOMPLETE);
  EXPECT_EQ(bench_.flash.refused_without_power(), 1u);
}

TEST_F(FfsHeaderWrite, TornSecondWriteLeaves0x48Or0x88) {
  struct Case {
    kvtest::NorTear tear;
    uint8_t type_byte;
  };
  // The mask names the bits of the second program that still land. Going from 0xC8 to 0x08 clears
  // bits 7 and 6: if only bit 7 lands, 0x48 remains, and if only bit 6 lands, 0x88.
  const std::vector<Case> cases = {
      {kvtest::NorTear::Bits(0x80), 0x48},
      {kvtest::NorTear::Bits(0x40), 0x88},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh chip, since the last one has lost its power and its slot is already
    // programmed. Slot still works without the partition being passed to the open call, because it
    // takes the geometry from context_, which SetUp filled.
    kvtest::FlashBench bench;
    ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
    MFM_FragDesc d = Descriptor(mFRAG_DATA);
    // With a tear given, the second program is the one that lands in part, whereas a plain cut
    // after 1 refuses it altogether.
    bench.flash.CutPowerAfter(2, c.tear);
    EXPECT_NE(INT_WriteHdr(&bench.instance, context_.get(), &d, Slot(0, 0)), 0u);
    const Bytes on_flash = bench.flash.Bytes(kvtest::kMmf1Base + Slot(0, 0), 16);
    EXPECT_EQ(on_flash[MFM_FH_TYPE], c.type_byte);
    EXPECT_EQ(MFM_FragWriteStateOf(on_flash[MFM_FH_TYPE]), MFM_FRAG_INTERRUPTED);
    EXPECT_EQ(MFM_FragKindOf(on_flash[MFM_FH_TYPE]), mFRAG_DATA);
  }
  // Whatever part of the second write lands, the other 15 bytes are those of
  // the first write and the type byte is one of the four states.
  std::set<uint8_t> seen;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    kvtest::FlashBench bench;
    ASSERT_EQ(FlashDevOpen(&bench.instance, "mmf1", nullptr, nullptr), 0u);
    MFM_FragDesc d = Descriptor(mFRAG_DATA);
    bench.flash.CutPowerAfter(2, kvtest::NorTear::Random(seed));
    INT_WriteHdr(&bench.instance, context_.get(), &d, Slot(0, 0));
    Bytes on_flash = bench.flash.Bytes(kvtest::kMmf1Base + Slot(0, 0), 16);
    const uint8_t type_byte = on_flash[MFM_FH_TYPE];
    EXPECT_TRUE(type_byte == 0xC8 || type_byte == 0x48 || type_byte == 0x88 || type_byte == 0x08)
        << std::hex << int(type_byte);
    seen.insert(type_byte);
    // The type byte is set to the same value on both sides, so the comparison covers just the
    // other 15 bytes. The fixture needs it too, as its type is 0x09 and not 0x08.
    on_flash[MFM_FH_TYPE] = 0x08;
    Bytes complete = Fixture("frag_data_09_1000_at_48");
    complete[MFM_FH_TYPE] = 0x08;
    EXPECT_EQ(on_flash, complete) << seed;
  }
  // Guards the loop itself: if the random tears landed only whole or not at all, the checks above
  // would pass without a half-cleared state ever having been tried.
  EXPECT_TRUE(seen.count(0x48) == 1 && seen.count(0x88) == 1) << "the seeds never tore one bit";
}

TEST_F(FfsHeaderWrite, FailedFirstWriteIsAnsweredAndNotRepeated) {
  MFM_FragDesc d = Descriptor(0x0A);
  // No program is let through, so even the first write of the header is refused.
  bench_.flash.CutPowerAfter(0);
  EXPECT_EQ(INT_WriteHdr(&bench_.instance, context_.get(), &d, Slot(1, 0)),
            kvtest::kNorFfsWriteFailed);
  EXPECT_EQ(d.type, 0xCA);  // the second step never ran
  // Exactly one refusal shows both that the failed write was not retried and that the second
  // program was not attempted.
  EXPECT_EQ(bench_.flash.refused_without_power(), 1u);
  EXPECT_EQ(OnFlash(Slot(1, 0)), Bytes(16, 0xFF));
}

TEST_F(FfsHeaderWrite, HeaderOutsideThePartitionIsRefusedByTheDevice) {
  MFM_FragDesc d = Descriptor(0x0A);
  testing::internal::CaptureStderr();
  // The 16-byte header would start 8 bytes before the end of the partition and so run 8 bytes past
  // it.
  EXPECT_EQ(INT_WriteHdr(&bench_.instance, context_.get(), &d, kvtest::kMmf1Size - 8), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FlashDevWrite attempted to access 16 bytes of data at 0x3fff8\n");
  // The range is checked before the chip is touched, so no part of the header is written, not even
  // the 8 bytes that would have fitted.
  EXPECT_EQ(bench_.flash.operations(), 0u);
}

}  // namespace

}  // namespace flash_layout_test
