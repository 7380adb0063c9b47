// The key=value reader and the interpretation of defect-list texts by the
// bad-pixel correction processor.
#include <string>
#include <vector>

#include "tests/API/kvProc/defect_list_test_support.h"

namespace kvtest {
namespace {

// Checks defect-list texts in three steps: splitting them into lines, applying their keys to a
// processor, and writing lists back out. Reader cases pass through ParseAll and are compared field
// by field. The DefectText tests hand texts to a stage and read the outcome from its BPL_ENV, its
// lists or its published parameters; the writer tests mostly fill their lists the same way. Texts
// handed to one stage build on each other, because lists, selectors and the saved mode outlive a
// text while the current mode is put back.
struct ParsedLine {
  int32_t result;
  std::string key;
  std::string value;
  int32_t x;
  int32_t y;
  uint8_t coordinate;
};

// Reads a text held in a buffer of exactly its bytes (no NUL after it).
std::vector<ParsedLine> ParseAll(const std::string& text) {
  std::vector<char> bytes(text.begin(), text.end());
  KeyValueReader reader{};
  // An empty text is passed as a null pointer with length 0, since data() of an empty vector need
  // not be a usable address.
  KeyValueReaderStart(&reader, bytes.empty() ? nullptr : bytes.data(), bytes.size());
  std::vector<ParsedLine> lines;
  // The guard ends the loop if the reader stops advancing; the surplus records then fail the size
  // check in the test.
  for (int guard = 0; guard < 1000; ++guard) {
    const int32_t result = ParseKeyValueLine(&reader);
    // The reader reuses its one entry, so each line is copied out before the next call. The end
    // result is recorded as well.
    lines.push_back(ParsedLine{result, reader.entry.key, reader.entry.value, reader.entry.x,
                               reader.entry.y, reader.entry.coordinate});
    if (result == kKeyValueEnd) break;
  }
  return lines;
}

struct ParserCase {
  const char* name;
  std::string text;
  std::vector<ParsedLine> expected;  // the final kKeyValueEnd included
};

// The end must also leave an empty entry, so values left over from the last line fail the
// comparison.
const ParsedLine kEnd{kKeyValueEnd, "", "", 0, 0, 0};

// Result 1 is a line that was read, even an empty one or one without an equals sign; 2 is a line
// that begins with the equals sign, whose value is dropped. Keys are not trimmed. The coordinate
// flag needs both integers: "9," gives x 9 but leaves the flag at 0.
TEST(DefectListReader, LinesSplitIntoKeyValueAndIntegers) {
  // Two characters plus 197 digits make 199, the longest line that is read, and its number
  // saturates at INT32_MAX. One digit more ends the whole text, so the line after it is not seen
  // either.
  const std::string line199 = "K=" + std::string(197, '7');
  const std::string line200 = "K=" + std::string(198, '7');
  // The NUL case passes its length, 4 + 1 + 4 = 9 bytes, because a string built from the bare
  // literal would stop at the NUL.
  const std::vector<ParserCase> cases = {
      {"point", "DP=5,7\n", {{1, "DP", "5,7", 5, 7, 1}, kEnd}},
      {"space before =", "DP =5,7\n", {{1, "DP ", "5,7", 5, 7, 1}, kEnd}},
      {"carriage return kept", "[Mode]\r\nDP=5,7\r\n",
       {{1, "[Mode]\r", "", 0, 0, 0}, {1, "DP", "5,7\r", 5, 7, 1}, kEnd}},
      {"no final newline", "W=10\nH=20", {{1, "W", "10", 10, 0, 0}, kEnd}},
      {"empty value", "SBinHor=\n", {{1, "SBinHor", "", 0, 0, 0}, kEnd}},
      {"float value", "SBinHorFlt=15000\n", {{1, "SBinHorFlt", "15000", 15000, 0, 0}, kEnd}},
      {"no equals sign", "SaveSetup\n", {{1, "SaveSetup", "", 0, 0, 0}, kEnd}},
      {"empty line", "\n", {{1, "", "", 0, 0, 0}, kEnd}},
      {"leading equals", "=5\nW=3\n", {{2, "", "", 0, 0, 0}, {1, "W", "3", 3, 0, 0}, kEnd}},
      {"negative pair", "AZC=-3,-4\n", {{1, "AZC", "-3,-4", -3, -4, 1}, kEnd}},
      {"not a number", "W=abc\n", {{1, "W", "abc", 0, 0, 0}, kEnd}},
      {"second missing", "AZC=9,\n", {{1, "AZC", "9,", 9, 0, 0}, kEnd}},
      {"later equals in value", "A=1=2\n", {{1, "A", "1=2", 1, 0, 0}, kEnd}},
      {"199 characters", line199 + "\nW=1\n",
       {{1, "K", std::string(197, '7'), INT32_MAX, 0, 0}, {1, "W", "1", 1, 0, 0}, kEnd}},
      {"200 characters end the text", "W=1\n" + line200 + "\nH=2\n",
       {{1, "W", "1", 1, 0, 0}, kEnd}},
      {"empty text", "", {kEnd}},
      {"NUL ends the text", std::string("W=1\n\0H=2\n", 9), {{1, "W", "1", 1, 0, 0}, kEnd}},
  };
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParsedLine> got = ParseAll(c.text);
    // Must be an ASSERT: the loop below indexes both vectors with one counter.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].result, c.expected[i].result) << i;
      EXPECT_EQ(got[i].key, c.expected[i].key) << i;
      EXPECT_EQ(got[i].value, c.expected[i].value) << i;
      EXPECT_EQ(got[i].x, c.expected[i].x) << i;
      EXPECT_EQ(got[i].y, c.expected[i].y) << i;
      EXPECT_EQ(got[i].coordinate, c.expected[i].coordinate) << i;
    }
  }
}

// ---- interpretation ----

class DefectText : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = MakeBadPixelStage();
    // Later expectations rest on this size, such as W=200 and H=100 in the written block and the
    // published image size.
    SetFullSize(*stage_, 200, 100);
  }
  BPL_ENV* env() { return EnvOf(*stage_); }
  // The list of a mode with the identity stages except the given sensor stage.
  const BADITEMSLIST* SensorList(uint32_t selector, const BPL_STAGE& s) {
    // Stages F and SW and the taps stay at identity, so a list made with one of those changed is
    // not found and the result is null.
    BPL_MODE mode = BPL_IdentityMode(selector);
    mode.stage_s = s;
    return ListOfMode(*stage_, mode);
  }
  std::unique_ptr<ImageProcessor> stage_;
};

TEST_F(DefectText, CarriageReturnHidesModeButNotPoint) {
  // Keys are compared whole, so a carriage return spoils "[Mode]". In a value it only follows the
  // digits, and "5,7\r" still reads as 5 and 7.
  ASSERT_EQ(HandText(*stage_, "SBinHor=2\n[Mode]\r\nDP=5,7\r\n"), KVPR_OK);
  // "[Mode]\r" is no key: the binning of 2 stays in force for the point.
  BPL_STAGE s = BPL_IdentityStage();
  s.bin_h = 2;
  const BADITEMSLIST* list = SensorList(kBplSelectorFactory, s);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(DefectsOf(*list), (std::vector<DefectRecord>{{kBplTypePoint, 0, 0, 5, 7}}));
}

TEST_F(DefectText, SpaceBeforeEqualsOnlyCreatesTheLists) {
  // "DP " with its space matches no key. Such a line is passed over without an error, so the text
  // still answers KVPR_OK.
  ASSERT_EQ(HandText(*stage_, "DP =5,7\n"), KVPR_OK);
  const BADITEMSLIST* list = SensorList(kBplSelectorFactory, BPL_IdentityStage());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(BPL_DefectCount(*list), 0u);
}

TEST_F(DefectText, TruncatedTextsKeepTheLinesBefore) {
  // 252 characters without the newline, well over the 199 that a line may have, so the reader ends
  // the text here.
  const std::string long_line = "X=" + std::string(250, 'a') + "\n";
  for (const std::string& text :
       {std::string("DP=1,1\nDP=2,2"), "DP=1,1\n" + long_line + "DP=2,2\n"}) {
    // Both texts run on the same stage, so the lists are emptied first; otherwise the point 1,1
    // could be left over from the first text.
    ASSERT_EQ(Command(*stage_, kCmdReleaseAll, 1), KVPR_OK);
    ASSERT_EQ(HandText(*stage_, text), KVPR_OK);
    // For the first text this means that the stage does not act on a last line without a newline,
    // although the reader does return one.
    EXPECT_EQ(DefectsOf(Current(*stage_)),
              (std::vector<DefectRecord>{{kBplTypePoint, 0, 0, 1, 1}}));
  }
}

TEST_F(DefectText, FloatBinningIsTheValueOverTenThousand) {
  struct Case {
    const char* text;
    uint32_t stored;
  };
  // The value passes through a floating factor on its way to the mode: 12345 becomes 1.2345 and is
  // stored unchanged, but 1 becomes 0.0001 and is stored as 0.
  for (const Case& c : {Case{"SBinHorFlt=15000\nSaveSetup\n", 15000},
                        Case{"SBinHorFlt=1\nSaveSetup\n", 0},
                        Case{"SBinHorFlt=12345\nSaveSetup\n", 12345}}) {
    SCOPED_TRACE(c.text);
    // The current mode is put back when the text ends. SaveSetup copies the text's mode to
    // saved_mode, where it can still be read.
    ASSERT_EQ(HandText(*stage_, c.text), KVPR_OK);
    EXPECT_EQ(env()->saved_mode.stage_s.bin_h_float, c.stored);
  }
  // A list made in such a mode keeps it.
  ASSERT_EQ(HandText(*stage_, "SBinHorFlt=15000\nClrMsc=0\n"), KVPR_OK);
  BPL_STAGE s = BPL_IdentityStage();
  s.bin_h_float = 15000;
  EXPECT_NE(SensorList(kBplSelectorFactory, s), nullptr);
}

TEST_F(DefectText, EmptyValueOfAPatternReadsAsZero) {
  // An empty value reads as the integer 0. A pattern accepts that, while an empty SBinHor is
  // refused in the next test.
  ASSERT_EQ(HandText(*stage_, "SBinHorPat=\nSaveSetup\n"), KVPR_OK);
  EXPECT_EQ(env()->saved_mode.stage_s.bin_h_pattern, 0u);
  EXPECT_EQ(env()->saved_mode.stage_s.bin_h, 1u);
}

TEST_F(DefectText, SizesAndFactorsOutOfRangeRefuseTheirKey) {
  struct Case {
    const char* text;
    int32_t code;
  };
  // Widths and heights must lie in 1 to 32768 and answer KVPR_INVALID_ARG otherwise. Factors must
  // be above zero and answer KVPR_INVALID_REQUIREMENTS. Negative numbers are refused too, not
  // wrapped into large unsigned ones.
  const Case cases[] = {
      {"W=0\n", KVPR_INVALID_ARG},          {"W=32769\n", KVPR_INVALID_ARG},
      {"H=-5\n", KVPR_INVALID_ARG},         {"H=2000000000\n", KVPR_INVALID_ARG},
      {"SBinHor=\n", KVPR_INVALID_REQUIREMENTS}, {"FBinVer=0\n", KVPR_INVALID_REQUIREMENTS},
      {"SWDecHor=0\n", KVPR_INVALID_REQUIREMENTS}, {"DecVer=-1\n", KVPR_INVALID_REQUIREMENTS},
      {"SBinHorFlt=0\n", KVPR_INVALID_REQUIREMENTS},
      {"FBinVerFlt=-10000\n", KVPR_INVALID_REQUIREMENTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string log = LoggedAt(4, [&] { EXPECT_EQ(HandText(*stage_, c.text), c.code); });
    EXPECT_NE(log.find("is out of range"), std::string::npos) << log;
    // A refused key leaves both the size and the mode as they were. All cases share one stage, so
    // these checks also show that nothing builds up from case to case.
    EXPECT_EQ(env()->full_width, 200u);
    EXPECT_EQ(env()->full_height, 100u);
    EXPECT_TRUE(BPL_ModesEqual(env()->current_mode, BPL_IdentityMode(kBplSelectorFactory)));
  }
  // Sizes at the limits are taken.
  ASSERT_EQ(HandText(*stage_, "W=32768\nH=1\n"), KVPR_OK);
}

TEST_F(DefectText, DuplicatePointChangesNothingAndGoesOn) {
  ASSERT_EQ(HandText(*stage_, "DP=5,6\nHP=5,6\nBP=7,8\n"), KVPR_OK);
  // The first entry wins: 5,6 stays a DP defect, the HP line for the same place is dropped without
  // an error, and BP is still read. The second number in a record is 0 for DP and 1 for BP.
  EXPECT_EQ(DefectsOf(Current(*stage_)),
            (std::vector<DefectRecord>{{kBplTypePoint, 0, 0, 5, 6}, {kBplTypePoint, 1, 1, 7, 8}}));
}

// A line that fails ends the text with its code, keeps what the lines
// before it did to the lists, and leaves the camera's mode current and
// published, not the mode the text had selected.
TEST_F(DefectText, FailingLineStopsTheTextAndRestoresTheMode) {
  // The camera's mode must differ from the identity mode that "[Mode]" selects, or a missing
  // restore would go unnoticed.
  ASSERT_EQ(Set(*stage_, "BinningHorizontal", 2), KVPR_OK);
  BPL_STAGE binned = BPL_IdentityStage();
  binned.bin_h = 2;
  ASSERT_EQ(env()->current_mode.stage_s.bin_h, 2u);
  const BPL_MODE camera_mode = env()->current_mode;
  struct Case {
    const char* name;
    const char* text;
    int32_t code;
  };
  // Each text puts 1,1 into the plain list, moves on to a vertical binning of 4 and then fails.
  // DP=9,9 stands after the failing line and must not be reached.
  const Case cases[] = {
      {"missing point", "[Mode]\nDP=1,1\nSBinVer=4\nRP=3,3\nDP=9,9\n", KVPR_INVALID_ARG},
      {"size out of range", "[Mode]\nDP=1,1\nSBinVer=4\nW=0\nDP=9,9\n", KVPR_INVALID_ARG},
      {"factor out of range", "[Mode]\nDP=1,1\nSBinVer=4\nSDecHor=0\nDP=9,9\n",
       KVPR_INVALID_REQUIREMENTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HandText(*stage_, c.text), c.code);
    EXPECT_TRUE(BPL_ModesEqual(env()->current_mode, camera_mode));
    EXPECT_EQ(Param(*stage_, "BinningHorizontal"), 2.0);
    EXPECT_EQ(Param(*stage_, "BinningVertical"), 1.0);
    // 200 / 2 = 100 and 100 / 1 = 100. Had the vertical binning of 4 stayed in force, the height
    // would be 100 / 4 = 25.
    EXPECT_EQ(Param(*stage_, "ImageWidth"), 100.0);
    EXPECT_EQ(Param(*stage_, "ImageHeight"), 100.0);
    const BADITEMSLIST* plain = SensorList(kBplSelectorFactory, BPL_IdentityStage());
    ASSERT_NE(plain, nullptr);
    // Still one point in the later cases, because the repeated DP=1,1 is a duplicate and changes
    // nothing.
    EXPECT_EQ(DefectsOf(*plain), (std::vector<DefectRecord>{{kBplTypePoint, 0, 0, 1, 1}}));
    const BADITEMSLIST* camera = SensorList(kBplSelectorFactory, binned);
    ASSERT_NE(camera, nullptr);
    // Compares addresses: the current list must be the camera mode's own list, not just one with
    // equal contents.
    EXPECT_EQ(&Current(*stage_), camera);
  }
  const std::string log = LoggedAt(4, [&] {
    EXPECT_EQ(HandText(*stage_, "RP=3,3\n"), KVPR_INVALID_ARG);
  });
  EXPECT_NE(log.find("DIRI_BadPixelsCorrection: Couldn't remove hot(dark) point to bad pixels "
                     "list\n"),
            std::string::npos);
}

// Each stage key sets its selector and writes its own field of the mode
// stage that selector names, nothing else of the mode; the subsampling
// orders are kept in the stage of the binning selector (F here) as well.
TEST_F(DefectText, EachStageKeyWritesItsFieldAndSelector) {
  enum class Group { kBinning, kDecimation };
  constexpr uint32_t kBinningStage = 1;
  struct Case {
    const char* key;
    Group group;
    uint32_t selector;
    uint32_t BPL_STAGE::*field;
    int32_t value;  // a float factor is written as the factor times 10000
  };
  // The values differ from the identity ones (factors and patterns 1, float factors 10000, orders
  // 0), so a write that does not happen shows up. Keys without a stage letter, such as BinHor,
  // BinVert or DecVer, stand for the sensor stage.
  const Case cases[] = {
      {"SBinHor", Group::kBinning, 0, &BPL_STAGE::bin_h, 3},
      {"BinHor", Group::kBinning, 0, &BPL_STAGE::bin_h, 3},
      {"FBinHor", Group::kBinning, 1, &BPL_STAGE::bin_h, 3},
      {"SWBinHor", Group::kBinning, 2, &BPL_STAGE::bin_h, 3},
      {"SBinHorFlt", Group::kBinning, 0, &BPL_STAGE::bin_h_float, 30000},
      {"FBinHorFlt", Group::kBinning, 1, &BPL_STAGE::bin_h_float, 30000},
      {"SWBinHorFlt", Group::kBinning, 2, &BPL_STAGE::bin_h_float, 30000},
      {"SBinHorPat", Group::kBinning, 0, &BPL_STAGE::bin_h_pattern, 3},
      {"FBinHorPat", Group::kBinning, 1, &BPL_STAGE::bin_h_pattern, 3},
      {"SWBinHorPat", Group::kBinning, 2, &BPL_STAGE::bin_h_pattern, 3},
      {"SBinVer", Group::kBinning, 0, &BPL_STAGE::bin_v, 3},
      {"BinVer", Group::kBinning, 0, &BPL_STAGE::bin_v, 3},
      {"BinVert", Group::kBinning, 0, &BPL_STAGE::bin_v, 3},
      {"FBinVer", Group::kBinning, 1, &BPL_STAGE::bin_v, 3},
      {"SWBinVer", Group::kBinning, 2, &BPL_STAGE::bin_v, 3},
      {"SBinVerFlt", Group::kBinning, 0, &BPL_STAGE::bin_v_float, 30000},
      {"FBinVerFlt", Group::kBinning, 1, &BPL_STAGE::bin_v_float, 30000},
      {"SWBinVerFlt", Group::kBinning, 2, &BPL_STAGE::bin_v_float, 30000},
      {"SBinVerPat", Group::kBinning, 0, &BPL_STAGE::bin_v_pattern, 3},
      {"FBinVerPat", Group::kBinning, 1, &BPL_STAGE::bin_v_pattern, 3},
      {"SWBinVerPat", Group::kBinning, 2, &BPL_STAGE::bin_v_pattern, 3},
      {"SDecHor", Group::kDecimation, 0, &BPL_STAGE::dec_h, 3},
      {"DecHor", Group::kDecimation, 0, &BPL_STAGE::dec_h, 3},
      {"FDecHor", Group::kDecimation, 1, &BPL_STAGE::dec_h, 3},
      {"SWDecHor", Group::kDecimation, 2, &BPL_STAGE::dec_h, 3},
      {"SDecHorPat", Group::kDecimation, 0, &BPL_STAGE::dec_h_pattern, 3},
      {"FDecHorPat", Group::kDecimation, 1, &BPL_STAGE::dec_h_pattern, 3},
      {"SWDecHorPat", Group::kDecimation, 2, &BPL_STAGE::dec_h_pattern, 3},
      {"SDecVer", Group::kDecimation, 0, &BPL_STAGE::dec_v, 3},
      {"DecVer", Group::kDecimation, 0, &BPL_STAGE::dec_v, 3},
      {"FDecVer", Group::kDecimation, 1, &BPL_STAGE::dec_v, 3},
      {"SWDecVer", Group::kDecimation, 2, &BPL_STAGE::dec_v, 3},
      {"SDecVerPat", Group::kDecimation, 0, &BPL_STAGE::dec_v_pattern, 3},
      {"FDecVerPat", Group::kDecimation, 1, &BPL_STAGE::dec_v_pattern, 3},
      {"SWDecVerPat", Group::kDecimation, 2, &BPL_STAGE::dec_v_pattern, 3},
      {"SSubHorOr", Group::kDecimation, 0, &BPL_STAGE::sub_h_order, 1},
      {"FSubHorOr", Group::kDecimation, 1, &BPL_STAGE::sub_h_order, 1},
      {"SWSubHorOr", Group::kDecimation, 2, &BPL_STAGE::sub_h_order, 1},
      {"SSubVerOr", Group::kDecimation, 0, &BPL_STAGE::sub_v_order, 1},
      {"FSubVerOr", Group::kDecimation, 1, &BPL_STAGE::sub_v_order, 1},
      {"SWSubVerOr", Group::kDecimation, 2, &BPL_STAGE::sub_v_order, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A new stage for each key, so that no field written by an earlier case can hide a missing
    // write.
    std::unique_ptr<ImageProcessor> stage = MakeBadPixelStage();
    SetFullSize(*stage, 200, 100);
    BPL_ENV* env = EnvOf(*stage);
    // Both selectors start at 1 (stage F).
    ASSERT_EQ(HandText(*stage, "FBinHor=1\nFDecHor=1\nSaveSetup\n"), KVPR_OK);
    // Starts from the saved mode and changes just the expected fields. Comparing whole modes then
    // also finds a write to a wrong field or stage.
    BPL_MODE expected = env->saved_mode;
    BPL_STAGE* stages[] = {&expected.stage_s, &expected.stage_f, &expected.stage_sw};
    stages[c.selector]->*c.field = static_cast<uint32_t>(c.value);
    // The binning selector still points at stage F, so SSubHorOr=1 must appear in both stage_s and
    // stage_f. For the F keys the two are the same field.
    if (c.field == &BPL_STAGE::sub_h_order || c.field == &BPL_STAGE::sub_v_order) {
      stages[kBinningStage]->*c.field = static_cast<uint32_t>(c.value);
    }
    const std::string text = std::string(c.key) + "=" + std::to_string(c.value) + "\nSaveSetup\n";
    ASSERT_EQ(HandText(*stage, text), KVPR_OK);
    EXPECT_TRUE(BPL_ModesEqual(env->saved_mode, expected));
    const bool binning = c.group == Group::kBinning;
    // A key moves the selector of its own group and leaves the other at 1. Only the S and SW keys
    // can show a move, as F is the starting value.
    EXPECT_EQ(env->saved_binning_selector, binning ? c.selector : kBinningStage);
    EXPECT_EQ(env->saved_decimation_selector, binning ? kBinningStage : c.selector);
  }
}

TEST_F(DefectText, ModeIsRestoredAfterTheTextButSelectorsKeepTheirValues) {
  // Column 4 goes into the list of the mode in force at its line, with F binning 2 and sensor
  // decimation 2.
  ASSERT_EQ(HandText(*stage_, "FBinHor=2\nSDecVer=2\nHC=4\n"), KVPR_OK);
  EXPECT_TRUE(BPL_ModesEqual(env()->current_mode, BPL_IdentityMode(kBplSelectorFactory)));
  // The selectors are not part of the restored mode: they stay at 1 and 0, where FBinHor and
  // SDecVer left them. BinningHorizontal below therefore reads stage F.
  EXPECT_EQ(Param(*stage_, "BinningSelector"), 1.0);
  EXPECT_EQ(Param(*stage_, "DecimationSelector"), 0.0);
  EXPECT_EQ(Param(*stage_, "BinningHorizontal"), 1.0);  // the restored mode, published
  BPL_MODE mode = BPL_IdentityMode(kBplSelectorFactory);
  mode.stage_f.bin_h = 2;
  mode.stage_s.dec_v = 2;
  const BADITEMSLIST* list = ListOfMode(*stage_, mode);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(DefectsOf(*list), (std::vector<DefectRecord>{{kBplTypeColumn, 2, 0, 4, 0}}));
}

TEST_F(DefectText, SaveAndLoadSetupFrameAStoredList) {
  // "[Mode]" drops the binning of 2, so the point goes to the plain list. LoadSetup brings the
  // saved binning back, and row 6 goes to the binned list.
  ASSERT_EQ(HandText(*stage_, "SBinVer=2\nSaveSetup\n[Mode]\nDP=1,2\nLoadSetup\nHR=6\n"),
            KVPR_OK);
  const BADITEMSLIST* plain = SensorList(kBplSelectorFactory, BPL_IdentityStage());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(DefectsOf(*plain), (std::vector<DefectRecord>{{kBplTypePoint, 0, 0, 1, 2}}));
  BPL_STAGE s = BPL_IdentityStage();
  s.bin_v = 2;
  const BADITEMSLIST* binned = SensorList(kBplSelectorFactory, s);
  ASSERT_NE(binned, nullptr);
  EXPECT_EQ(DefectsOf(*binned), (std::vector<DefectRecord>{{kBplTypeRow, 2, 0, 0, 6}}));
}

TEST_F(DefectText, AzcAndMosaicClearTheUpdatedFlagOnlyWhenTheyChange) {
  // update_current_bpl sets the flag and has to come last, because a changed offset or mosaic
  // before it would otherwise clear the flag again.
  ASSERT_EQ(HandText(*stage_, "AZC=4,6\nClrMsc=3\nDP=10,10\nupdate_current_bpl\n"), KVPR_OK);
  EXPECT_EQ(Current(*stage_).azc_x, 4);
  EXPECT_EQ(Current(*stage_).azc_y, 6);
  EXPECT_EQ(Current(*stage_).updated, 1);
  EXPECT_EQ(Param(*stage_, "BadPixelsCorrectionAbsoluteOffsetX"), 4.0);
  EXPECT_EQ(Param(*stage_, "ProcessInputImageColorMosaic"), 3.0);
  // Repeating the stored values is no change, so the flag survives; the next text changes the
  // mosaic from 3 to 0 and clears it.
  ASSERT_EQ(HandText(*stage_, "AZC=4,6\nClrMsc=3\n"), KVPR_OK);
  EXPECT_EQ(Current(*stage_).updated, 1);
  ASSERT_EQ(HandText(*stage_, "ClrMsc=0\n"), KVPR_OK);
  EXPECT_EQ(Current(*stage_).updated, 0);
  ASSERT_EQ(HandText(*stage_, "update_current_bpl\nAZC=5,6\n"), KVPR_OK);
  EXPECT_EQ(Current(*stage_).updated, 0);
}

TEST_F(DefectText, RemoveAndReleaseKeys) {
  // Three defects go in and RC=3 takes the column out again, leaving the row and the point.
  ASSERT_EQ(HandText(*stage_, "DC=3\nDR=4\nDP=1,1\nRC=3\n"), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(Current(*stage_)), 2u);
  // Removing a row that is not listed is an error and takes nothing away, so row 4 is still there
  // for the next text.
  EXPECT_EQ(HandText(*stage_, "RR=9\n"), KVPR_INVALID_ARG);
  ASSERT_EQ(HandText(*stage_, "RR=4\nRP=1,1\n"), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(Current(*stage_)), 0u);
  ASSERT_EQ(HandText(*stage_, "DP=1,1\nrelease_current_bpl\n"), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(Current(*stage_)), 0u);
}

// ---- the text writer ----

TEST_F(DefectText, WriterWithoutListsGivesAnEmptyText) {
  // This stage did not get the SetFullSize call that stage_ got in SetUp, and it has no lists at
  // all. Its text is empty, without even a header.
  auto fresh = MakeBadPixelStage();
  const WrittenText out = WriteText(*fresh, kBplSelectorFactory);
  EXPECT_EQ(out.result, KV_OK);
  EXPECT_EQ(out.size, 0u);
  // Lists without defects: the header alone.
  const WrittenText header = WriteText(*stage_, kBplSelectorFactory, false, 4096, 1, "CamX",
                                       "SN123", "1.2.3");
  EXPECT_EQ(header.result, KV_OK);
  EXPECT_EQ(header.text.find("[Mode]"), std::string::npos);
  // rfind with position 0 tests for a prefix. Key spellings must match byte for byte; for the
  // creation date and time only the keys are checked, as their values change from run to run.
  EXPECT_EQ(header.text.rfind("FileFormat=2\nContetn=SensorDefectsCorrection\nCamera_model=CamX\n"
                              "Creation_date=",
                              0),
            0u)
      << header.text;
  for (const char* line : {"\nCreation_tool=kvApi\n", "\nCreation_tool_version=1.2.3\n",
                           "\nCamera_Serial_Sumber=SN123\n", "\nCreation_time="}) {
    EXPECT_NE(header.text.find(line), std::string::npos) << line;
  }
}

TEST_F(DefectText, WriterLayoutOfAFactoryList) {
  // The kinds are mixed on purpose. The writer keeps the order of entry and opens a new section
  // whenever the kind changes, which is why "[Points]" appears twice in the expected block.
  ASSERT_EQ(HandText(*stage_, "AZC=2,3\nClrMsc=1\nHP=5,6\nDP=7,8\nBC=9\nDR=11\nHP=1,2\n"),
            KVPR_OK);
  const WrittenText out = WriteText(*stage_, kBplSelectorFactory);
  ASSERT_EQ(out.result, KV_OK);
  const std::string expected_block =
      "\n[Mode]\nItemsCount=5\nW=200\nH=100\n"
      "SBinHor=1\nSBinHorFlt=10000\nSBinHorPat=1\nSBinVer=1\nSBinVerFlt=10000\nSBinVerPat=1\n"
      "SDecHor=1\nSDecHorPat=1\nSDecVer=1\nSDecVerPat=1\nSSubHorOr=0\nSSubVerOr=0\n"
      "Taps=1\nAZC=2,3\nClrMsc=1\n"
      "\n[Points]\nHP=5,6\nDP=7,8\n\n[Columns]\nBC=9\n\n[Rows]\nDR=11\n\n[Points]\nHP=1,2\n";
  const size_t at = out.text.find("\n[Mode]");
  ASSERT_NE(at, std::string::npos);
  // Compares everything from the first "[Mode]" to the end of the text, so a second block or
  // trailing output would fail as well.
  EXPECT_EQ(out.text.substr(at), expected_block);
  // A FACTORY block lists only the sensor stage's keys.
  EXPECT_EQ(out.text.find("FBinHor"), std::string::npos);
  // The USER0 request does not see this list.
  EXPECT_EQ(WriteText(*stage_, kBplSelectorUser0).text.find("[Mode]"), std::string::npos);
}

TEST_F(DefectText, WriterLeavesOutGeneratedListsUnlessAsked) {
  ASSERT_EQ(HandText(*stage_, "HP=5,6\n"), KVPR_OK);
  // The flag is set by hand, as a list filled from a text does not count as generated. The true in
  // the second call below asks for such lists too.
  Current(*stage_).generated = 1;
  EXPECT_EQ(WriteText(*stage_, kBplSelectorFactory).text.find("HP=5,6"), std::string::npos);
  EXPECT_NE(WriteText(*stage_, kBplSelectorFactory, true).text.find("HP=5,6"), std::string::npos);
}

TEST_F(DefectText, WriterWithoutGrowthAnswersOutOfRangeAndRestoresTheProcessor) {
  ASSERT_EQ(Set(*stage_, "BinningHorizontal", 2), KVPR_OK);
  std::string text;
  // Lines of 7 to 9 characters, about 2600 bytes in all, cannot fit into the 1024 bytes given
  // below.
  for (int i = 0; i < 300; ++i) text += "HP=" + std::to_string(i) + ",7\n";
  ASSERT_EQ(HandText(*stage_, text), KVPR_OK);
  // The two selectors get different values, neither of them 0, so a writer that resets or swaps
  // them is noticed.
  ASSERT_EQ(Set(*stage_, "BinningSelector", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage_, "DecimationSelector", 1), KVPR_OK);
  const uint32_t current = env()->current;
  const BPL_MODE mode = env()->current_mode;

  MallocBuffer buffer(1024);
  char* const original = buffer.data;
  uint32_t size = 1024;
  // The last argument 0 forbids growth, so the buffer must not be replaced even though the text
  // does not fit.
  EXPECT_EQ(CreateDefectCorrectionFile(&buffer.data, stage_.get(), &size, kBplSelectorFactory,
                                       nullptr, nullptr, nullptr, false, 0),
            KV_OUT_OF_RANGE);
  EXPECT_EQ(buffer.data, original);
  // size goes in as the capacity and comes back as the text's length. At least 32 bytes stay
  // unused, so at most 992 of 1024 are filled, and the text that did fit is still terminated.
  EXPECT_LE(size, 1024u - 32u);
  EXPECT_EQ(std::strlen(buffer.data), size);
  EXPECT_EQ(env()->current, current);
  EXPECT_TRUE(BPL_ModesEqual(env()->current_mode, mode));
  EXPECT_EQ(Param(*stage_, "BinningSelector"), 2.0);
  EXPECT_EQ(Param(*stage_, "DecimationSelector"), 1.0);

  // Too small at all.
  uint32_t tiny = 31;
  EXPECT_EQ(CreateDefectCorrectionFile(&buffer.data, stage_.get(), &tiny, kBplSelectorFactory,
                                       nullptr, nullptr, nullptr, false, 1),
            KV_OUT_OF_RANGE);
}

TEST_F(DefectText, WriterGrowsIntoWholeMiBAndTheTextReadsBackWhole) {
  std::string text;
  // i % 200 and i / 200 give 800 different points in rows 0 to 3, so none is dropped as a
  // duplicate. At 7 characters or more each, they need over 5600 bytes and force the 4096-byte
  // buffer to grow.
  for (int i = 0; i < 800; ++i) text += "BP=" + std::to_string(i % 200) + "," + std::to_string(i / 200) + "\n";
  ASSERT_EQ(HandText(*stage_, text), KVPR_OK);
  MallocBuffer buffer(4096);
  uint32_t size = 4096;
  // The buffer's pointer is passed by address because growing may replace it; read the text
  // through buffer.data afterwards.
  ASSERT_EQ(CreateDefectCorrectionFile(&buffer.data, stage_.get(), &size, kBplSelectorFactory,
                                       nullptr, nullptr, nullptr, false, 1),
            KV_OK);
  EXPECT_GT(size, 4096u);
  EXPECT_EQ(std::strlen(buffer.data), size);
  EXPECT_EQ(CountOccurrences(buffer.data, "BP="), 800u);
  auto fresh = MakeBadPixelStage();
  ASSERT_EQ(HandText(*fresh, buffer.data), KVPR_OK);
  EXPECT_EQ(DefectsOf(Current(*fresh)), DefectsOf(Current(*stage_)));
}

TEST_F(DefectText, LongHeaderTextsAreNeverCut) {
  ASSERT_EQ(HandText(*stage_, "HP=5,6\n"), KVPR_OK);
  // Longer than the whole 4096-byte buffer, so this header line cannot fit without growth.
  const std::string model(6000, 'M');
  const WrittenText refused =
      WriteText(*stage_, kBplSelectorFactory, false, 4096, 0, model.c_str());
  EXPECT_EQ(refused.result, KV_OUT_OF_RANGE);
  // A line that does not fit is left out whole: not even its key may appear.
  EXPECT_EQ(refused.text.find("Camera_model"), std::string::npos) << refused.text;
  // Three texts of 6000 characters need over 18000 bytes, so the header alone makes the buffer
  // grow, and the defects must still follow it.
  const WrittenText grown = WriteText(*stage_, kBplSelectorFactory, false, 4096, 1, model.c_str(),
                                      model.c_str(), model.c_str());
  ASSERT_EQ(grown.result, KV_OK);
  EXPECT_NE(grown.text.find("Camera_model=" + model + "\n"), std::string::npos);
  EXPECT_NE(grown.text.find("Camera_Serial_Sumber=" + model + "\n"), std::string::npos);
  EXPECT_NE(grown.text.find("HP=5,6\n"), std::string::npos);
}

}  // namespace
}  // namespace kvtest
