// The compact 16-bit defect list of the camera: encoding the IN_CAMERA
// lists and converting a compact list back to text.
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/API/kvProc/defect_list_test_support.h"
#include "tests/support/soak.h"

namespace kvtest {
namespace {

// The expected start of every converted text. The compact words carry neither image size nor AZC,
// so the conversion takes these from its caller; the remaining lines are fixed.
std::string FixedModeBlock(int width, int height, int azc_x, int azc_y) {
  return "\n[Mode]\nW=" + std::to_string(width) + "\nH=" + std::to_string(height) +
         "\nSBinHor=1\nSBinHorFlt=10000\nSBinVer=1\nSBinVerFlt=10000\nSDecHor=1\nSDecVer=1\n"
         "FBinHor=1\nFBinHorFlt=10000\nFBinVer=1\nFBinVerFlt=10000\nFDecHor=1\nFDecVer=1\n"
         "SWBinHor=1\nSWBinHorFlt=10000\nSWBinVer=1\nSWBinVerFlt=10000\nSWDecHor=1\nSWDecVer=1\n"
         "Taps=1\nAZC=" +
         std::to_string(azc_x) + "," + std::to_string(azc_y) + "\nClrMsc=0\n";
}

constexpr const char* kZeroCodeWarning =
    "CreateDefectCorrectionFileFromBorinFormat warning: end of parsing on first zero code found\n";

class CompactList : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = MakeBadPixelStage();
    SetFullSize(*stage_, 100, 100);
    // Selected before any defect is added, so that Add fills the IN_CAMERA list, the one the
    // compact form is made from.
    ASSERT_EQ(Command(*stage_, kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
  }
  // A failed assertion leaves only this helper, not the test that called it.
  void Add(uint32_t type, uint32_t x, uint32_t y, uint32_t kind = 0) {
    ASSERT_EQ(AddDefect(*stage_, type, x, y, kind), KVPR_OK);
  }
  std::unique_ptr<ImageProcessor> stage_;
};

struct VectorCase {
  const char* name;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> defects;  // type, x, y
  std::vector<uint16_t> words;
  std::string lines;  // the converted defect lines
  bool warning;       // the zero-code warning ends the conversion
};

TEST_F(CompactList, EncodingsAndTheirTexts) {
  // Seventeen separate columns need seventeen words, but the form takes sixteen. The total is 19
  // words: the count itself, sixteen columns, the end mark 0x3FFF and the final 0. Column 32, the
  // last one, is missing from both the words and the text.
  std::vector<uint16_t> seventeen = {19};
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> isolated;
  std::string seventeen_lines;
  for (uint32_t k = 0; k < 17; ++k) {
    isolated.emplace_back(kBplTypeColumn, 2 * k, 0);
    if (k < 16) {
      seventeen.push_back(static_cast<uint16_t>(0x4000 | (2 * k)));
      seventeen_lines += "HC=" + std::to_string(2 * k) + "\n";
    }
  }
  seventeen.push_back(0x3FFF);
  seventeen.push_back(0);
  // Word 0 counts all words including itself. In a column or point word the top two bits give 1, 2
  // or 3 neighbours and the low 14 bits the first coordinate: 0x8014 is 20 and 21. Rows are stored
  // as 16384 - y, so 0x7FFC is row 4 and 0xBFFC rows 4 and 5. With both top bits set, as in 0xFFF9
  // for row 7, the points of that row follow up to a 0.
  const std::vector<VectorCase> cases = {
      {"columns 10, 20, 21",
       {{kBplTypeColumn, 21, 0}, {kBplTypeColumn, 10, 0}, {kBplTypeColumn, 20, 0}},
       {0x0005, 0x400A, 0x8014, 0x3FFF, 0x0000},
       "HC=10\nHC=20\nHC=21\n",
       true},
      {"four points",
       {{kBplTypePoint, 9, 7}, {kBplTypePoint, 3, 8}, {kBplTypePoint, 5, 7}, {kBplTypePoint, 6, 7}},
       {0x0009, 0xFFF9, 0x8005, 0x4009, 0x0000, 0xFFF8, 0x4003, 0x0000, 0x0000},
       "HP=5,7\nHP=6,7\nHP=9,7\nHP=3,8\n",
       true},
      {"rows 4 and 5", {{kBplTypeRow, 0, 5}, {kBplTypeRow, 0, 4}}, {3, 0xBFFC, 0}, "HR=4\nHR=5\n",
       true},
      {"row 4", {{kBplTypeRow, 0, 4}}, {3, 0x7FFC, 0}, "HR=4\n", true},
      {"three points in a row", {{kBplTypePoint, 1, 2}, {kBplTypePoint, 2, 2}, {kBplTypePoint, 3, 2}},
       {5, 0xFFFE, 0xC001, 0, 0}, "HP=1,2\nHP=2,2\nHP=3,2\n", true},
      {"seventeenth column group", isolated, seventeen, seventeen_lines, true},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Command(*stage_, kCmdReleaseAll, 1), KVPR_OK);
    // The defects are added out of order with kind 1, yet the words come out sorted and the text
    // has H lines throughout, because the words have no place for a kind.
    for (const auto& [type, x, y] : c.defects) Add(type, x, y, 1);
    int32_t result = -1;
    const std::vector<uint16_t> words = WriteCompact(*stage_, &result);
    ASSERT_EQ(result, KV_OK);
    EXPECT_EQ(words, c.words);
    ConvertedText text;
    const std::string log =
        LoggedAt(2, [&] { text = ConvertCompact(Bytes(words), 100, 100, 3, 4); });
    ASSERT_EQ(text.result, KV_OK);
    EXPECT_EQ(text.text, FixedModeBlock(100, 100, 3, 4) + c.lines);
    EXPECT_EQ(log.find(kZeroCodeWarning) != std::string::npos, c.warning) << log;
  }
}

TEST_F(CompactList, TheTextWriterHandsListSelectorEightToTheCompactForm) {
  Add(kBplTypeColumn, 10, 0);
  std::vector<char> buffer(8192, 0);
  char* data = buffer.data();
  uint32_t size = 8192;
  ASSERT_EQ(CreateDefectCorrectionFile(&data, stage_.get(), &size, kBplSelectorInCamera, "m", "s",
                                       "v", true, 0),
            KV_OK);
  EXPECT_EQ(size, 8u);
  // The words 4, 0x400A, 0x3FFF and 0 with the low byte first. The size goes in as the capacity
  // and comes back as the bytes used. 0xFF needs the cast because it does not fit a signed char,
  // and braces refuse a narrowing.
  EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 8),
            (std::vector<char>{4, 0, 0x0A, 0x40, static_cast<char>(0xFF), 0x3F, 0, 0}));
}

TEST_F(CompactList, OnlyPlainInCameraListsAreEncoded) {
  Add(kBplTypeColumn, 10, 0);
  // A list marked generated or custom is not an error: the call succeeds and writes no words. Each
  // mark is tested alone and then removed, so the last check sees a plain list again.
  Current(*stage_).generated = 1;
  int32_t result = -1;
  EXPECT_TRUE(WriteCompact(*stage_, &result).empty());
  EXPECT_EQ(result, KV_OK);
  Current(*stage_).generated = 0;
  Current(*stage_).custom = 1;
  EXPECT_TRUE(WriteCompact(*stage_, &result).empty());
  Current(*stage_).custom = 0;
  // FACTORY and USER0 defects never enter the compact form.
  ASSERT_EQ(Command(*stage_, kCmdListSelector, kBplSelectorFactory), KVPR_OK);
  Add(kBplTypeColumn, 30, 0);
  // The FACTORY list is selected at this point, but the words still hold only column 10 of the
  // IN_CAMERA list.
  EXPECT_EQ(WriteCompact(*stage_), (std::vector<uint16_t>{4, 0x400A, 0x3FFF, 0}));
}

TEST_F(CompactList, DefectsTheFormCannotHoldAreRefused) {
  // A text can carry any coordinate; width 100.
  struct Case {
    const char* line;
    bool fits;
    const char* named;
  };
  // Row 0 would need 16384, one more than 14 bits hold. Row 16284 would be stored as 100, which is
  // also a valid column at width 100; row 16283 becomes 101 and stays distinct. Columns go up to
  // the width itself, and a point's x up to 16383.
  const Case cases[] = {
      {"HR=0\n", false, "row 0 "},
      {"HR=16284\n", false, "row 16284 "},
      {"HR=16283\n", true, ""},
      {"HR=1\n", true, ""},
      {"HC=101\n", false, "column 101 "},
      {"HC=-1\n", false, "column -1 "},
      {"HC=100\n", true, ""},
      {"HP=5,0\n", false, "point 5,0 "},
      {"HP=16384,5\n", false, "point 16384,5 "},
      {"HP=16383,5\n", true, ""},
      {"HP=5,16284\n", false, "point 5,16284 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(Command(*stage_, kCmdReleaseAll, 1), KVPR_OK);
    // Column 50 is valid in every case, so a refusal shows that one bad defect rejects the whole
    // list instead of being left out.
    ASSERT_EQ(HandText(*stage_, std::string("HC=50\n") + c.line), KVPR_OK);
    // The fill pattern reveals a partial write: a refused list must leave every byte alone and set
    // the size to 0.
    std::vector<uint8_t> buffer(8192, 0xAB);
    uint32_t size = 8192;
    int32_t result = -1;
    const std::string log = LoggedAt(3, [&] {
      result = CreateDefectCorrectionFileBinary(buffer.data(), stage_.get(), &size);
    });
    if (c.fits) {
      EXPECT_EQ(result, KV_OK);
      EXPECT_GT(size, 0u);
      continue;
    }
    EXPECT_EQ(result, KV_OUT_OF_RANGE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8192, 0xAB));
    EXPECT_NE(log.find(c.named), std::string::npos) << log;
  }
}

TEST_F(CompactList, ErasedFormIsRefusedUnchanged) {
  // The first word is 0xFFFF, which is refused as a count even though a valid column word follows
  // it.
  const std::vector<uint8_t> erased = {0xFF, 0xFF, 0x0A, 0x40, 0, 0};
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(erased.size()));
  std::memcpy(buffer, erased.data(), erased.size());
  // The conversion receives the address of the pointer and may replace the buffer, so the old
  // value is kept to prove that a refusal does not.
  uint8_t* const original = buffer;
  uint32_t length = static_cast<uint32_t>(erased.size());
  EXPECT_EQ(CreateDefectCorrectionFileFromBorinFormat(&buffer, &length, 100, 100, 0, 0),
            KV_INVALID_PIXEL_LIST);
  EXPECT_EQ(buffer, original);
  EXPECT_EQ(length, erased.size());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), erased);
  std::free(buffer);
}

TEST_F(CompactList, ConversionReadsOnlyTheWordsTheLengthHolds) {
  // Word 0 claims 4096 words; six bytes (and a seventh, odd one) are given.
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{0x00, 0x10, 0x0A, 0x40, 0x0B, 0x40},
        std::vector<uint8_t>{0x00, 0x10, 0x0A, 0x40, 0x0B, 0x40, 0x0C}}) {
    const ConvertedText text = ConvertCompact(bytes, 100, 100);
    ASSERT_EQ(text.result, KV_OK);
    EXPECT_EQ(text.text, FixedModeBlock(100, 100, 0, 0) + "HC=10\nHC=11\n");
    EXPECT_EQ(text.length, 1024u * 1024u);  // the text did not fit six bytes
  }
  // No words at all: the mode block alone.
  const ConvertedText empty = ConvertCompact({}, 100, 100);
  ASSERT_EQ(empty.result, KV_OK);
  EXPECT_EQ(empty.text, FixedModeBlock(100, 100, 0, 0));
  // Word 0 smaller than the words given: decoding stops at its count.
  const ConvertedText short_count = ConvertCompact(Bytes({2, 0x400A, 0x400B, 0}), 100, 100);
  EXPECT_EQ(short_count.text, FixedModeBlock(100, 100, 0, 0) + "HC=10\n");
}

TEST_F(CompactList, ConversionGrowsToWholeMiB) {
  // One point row of 65532 triple codes: about 2.2 MB of text.
  std::vector<uint16_t> words = {65534, 0xFFFB};  // row 5
  while (words.size() < 65534) words.push_back(0xC000 | 16000);
  const ConvertedText text = ConvertCompact(Bytes(words), 1000, 1000);
  ASSERT_EQ(text.result, KV_OK);
  EXPECT_EQ(text.length, 3u * 1024u * 1024u);
  EXPECT_EQ(CountOccurrences(text.text, "HP=16000,5\n"), 65532u);
  EXPECT_EQ(CountOccurrences(text.text, "HP=16002,5\n"), 65532u);
}

// IN_CAMERA lists through the compact form and back: the same defects,
// all of kind H.
using Defect = std::tuple<uint32_t, int32_t, int32_t>;  // type, x, y

void ExpectCompactRoundTrip(uint16_t width, uint16_t height,
                            const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>&
                                defects) {  // type, x, y, kind
  auto stage = MakeBadPixelStage();
  SetFullSize(*stage, width, height);
  ASSERT_EQ(Command(*stage, kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
  // A set, because random lists can contain the same defect twice, perhaps with different kinds,
  // and it comes back once.
  std::set<Defect> expected;
  for (const auto& [type, x, y, kind] : defects) {
    ASSERT_EQ(AddDefect(*stage, type, x, y, kind), KVPR_OK);
    // A row has no x and a column no y in the compact form, so both sides are compared with 0
    // there.
    expected.emplace(type, type == kBplTypeRow ? 0 : x, type == kBplTypeColumn ? 0 : y);
  }
  int32_t result = -1;
  const std::vector<uint16_t> words = WriteCompact(*stage, &result);
  ASSERT_EQ(result, KV_OK);
  if (expected.empty()) {
    EXPECT_TRUE(words.empty());
    return;
  }
  ASSERT_EQ(words.size(), words[0]);
  ConvertedText text;
  LoggedAt(0, [&] { text = ConvertCompact(Bytes(words), width, height); });
  ASSERT_EQ(text.result, KV_OK);

  // This stage is never given a size, so the width and height checked below can only come from the
  // W and H lines of the text.
  auto fresh = MakeBadPixelStage();
  ASSERT_EQ(Command(*fresh, kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
  ASSERT_EQ(HandText(*fresh, text.text), KVPR_OK);
  const BADITEMSLIST& list = Current(*fresh);
  EXPECT_EQ(list.full_width, width);
  EXPECT_EQ(list.full_height, height);
  std::set<Defect> got;
  for (const auto& [type, kind, id, x, y] : DefectsOf(list)) {
    EXPECT_EQ(kind, 2u);
    got.emplace(type, x, y);
  }
  EXPECT_EQ(got, expected);
}

// The edges of the form: columns at 0 and at the width, rows at 1 and at
// the last line, a run of adjacent points longer than one code holds, a
// lone point ending a row, and the empty list.
TEST(CompactListRoundTrip, EdgeListsComeBackWithKindH) {
  constexpr uint32_t kColumn = kBplTypeColumn, kRow = kBplTypeRow, kPoint = kBplTypePoint;
  {
    SCOPED_TRACE("edges");
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> defects = {
        {kColumn, 0, 0, 0}, {kColumn, 61, 0, 1}, {kColumn, 30, 0, 2},
        {kRow, 0, 1, 0},    {kRow, 0, 22, 1},   {kRow, 0, 9, 2},
        {kPoint, 60, 22, 0}, {kPoint, 0, 3, 1},
    };
    // Eight neighbouring points, x from 5 to 12. One word holds at most three, so the run has to
    // be split and put together again.
    for (uint32_t x = 5; x < 13; ++x) defects.emplace_back(kPoint, x, 7, x % 3);
    ExpectCompactRoundTrip(61, 23, defects);
  }
  {
    SCOPED_TRACE("empty");
    ExpectCompactRoundTrip(61, 23, {});
  }
}

// Random lists (fixed seed). Short form: three lists on small sensors with
// columns, rows, scattered points and clusters; the soak form the full 12
// on sensors up to 2000 x 1000.
TEST(CompactListRoundTrip, RandomInCameraListsComeBackWithKindH) {
  const bool soaking = Soaking();
  const uint64_t rounds = SoakCount(3, 12);
  std::mt19937 random(31);
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const uint16_t width = static_cast<uint16_t>(soaking ? 200 + random() % 1800 : 40 + random() % 200);
    const uint16_t height = static_cast<uint16_t>(soaking ? 100 + random() % 900 : 20 + random() % 80);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> defects;
    // Even if no two columns are neighbours, 11 words stay under the limit of 16. More could drop
    // columns and the round trip would fail.
    const uint32_t columns = 1 + random() % 11;  // at most 16 column words
    for (uint32_t i = 0; i < columns; ++i) {
      defects.emplace_back(kBplTypeColumn, random() % (width + 1u), 0, random() % 3);
    }
    const uint32_t rows = 1 + random() % 29;
    for (uint32_t i = 0; i < rows; ++i) {
      // Rows start at 1 because row 0 has no code in the compact form.
      defects.emplace_back(kBplTypeRow, 0, 1 + random() % (height - 1u), random() % 3);
    }
    const uint32_t points = 1 + random() % 299;
    for (uint32_t i = 0; i < points; ++i) {
      // Clusters of adjacent points as well as scattered ones.
      const uint32_t x = (random() % 4 == 0) ? 10 + i % 7 : random() % width;
      const uint32_t y = 1 + random() % (height - 1u);
      defects.emplace_back(kBplTypePoint, x, y, random() % 3);
    }
    ExpectCompactRoundTrip(width, height, defects);
    // A fatal failure only returns from the helper, so the loop has to stop itself or later rounds
    // would bury the first failure.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kvtest
