// The common timing-profile line parser and the mode completion on a bare
// context: a small synthetic profile lands exactly where it should, numbers
// beyond their field are not converted, lines that would write past the
// records, tables, program table or pulse buffer are refused without a
// trace, the completion derives the missing timing values, hostile profiles
// from a fixed-seed generator touch nothing outside the parser's places, and
// the za line's text handler passes a chunk-size error on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "legacy/ztStreaming.h"

namespace com_profile_parser_test {

// Feeds timing-profile lines to the common parser on a camera context held in plain memory, then
// runs the mode completion on what was parsed. A null line starts a profile; index keys such as
// ModeCnt, APatCnt, AFldCnt and HScnt then choose the entry that later lines fill, and the
// completion derives what the profile left open. Nearly everything is judged by comparing the
// whole context byte by byte with a copy, so a stray write shows up as well as a wrong value. This
// constant is the answer for equal contexts; as the largest size_t it cannot be a real offset.
constexpr size_t kNoDifference = ~size_t{0};

// Compares the contexts as raw bytes, padding included. The memcmp settles the equal case quickly,
// and the loop runs only to find the offset that a failing test prints.
size_t FirstDifference(const _CAMERA* a, const _CAMERA* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  if (std::memcmp(x, y, sizeof(_CAMERA)) == 0) return kNoDifference;
  for (size_t i = 0; i < sizeof(_CAMERA); ++i) {
    if (x[i] != y[i]) return i;
  }
  return kNoDifference;
}

// The memset clears padding bytes too, which member initialisation need not do; FirstDifference
// would otherwise report differences that no code wrote.
std::unique_ptr<_CAMERA> ZeroedContext() {
  auto camera = std::make_unique<_CAMERA>();
  std::memset(camera.get(), 0, sizeof(_CAMERA));
  return camera;
}

// Copies with memcpy rather than by assignment so that padding is carried over and the copy starts
// out equal under FirstDifference.
std::unique_ptr<_CAMERA> CopyOf(const _CAMERA* camera) {
  auto copy = ZeroedContext();
  std::memcpy(copy.get(), camera, sizeof(_CAMERA));
  return copy;
}

// Views the hs_blocks region as the four-channel clock entries. They are separate from the clocks
// array in ComContextState, but the same HScnt value selects the entry in both.
ZtClockEntry4* Clock4(_CAMERA* camera) {
  return reinterpret_cast<ZtClockEntry4*>(ztctx::hs_blocks(camera));
}

// A zero-filled context of family 1 (zf) whose profile has been started.
class ComProfile : public ::testing::Test {
 protected:
  // Also called by hand inside the table-driven tests, where it replaces the context so that one
  // case leaves nothing behind for the next. References obtained from Record or State before such
  // a call are dangling afterwards.
  void SetUp() override {
    camera_ = ZeroedContext();
    camera_->model_family = 1;
    ASSERT_EQ(com_ParseModeTable(camera(), nullptr), KV_OK);
  }
  _CAMERA* camera() { return camera_.get(); }
  ZtModeRecord& Record(uint32_t index) { return *comModeRecordOf(camera(), index); }
  ComContextState& State() { return *comStateOf(camera()); }
  int32_t Parse(const std::string& line) { return com_ParseModeTable(camera(), line.c_str()); }
  // Every line of the text as the profile readers pass it; answers the
  // per-line results.
  std::vector<int32_t> ParseText(const char* text) {
    std::vector<int32_t> results;
    char line[4096];
    // com_ReadLine fills the buffer and answers the start of the next line, or null once the text
    // is used up, so the assignment in the condition both advances and ends the loop.
    for (const char* next = text; (next = com_ReadLine(next, line, sizeof(line))) != nullptr;) {
      results.push_back(com_ParseModeTable(camera(), line));
    }
    return results;
  }

  std::unique_ptr<_CAMERA> camera_;
};

// ---- a synthetic profile -------------------------------------------------------------

// Two row groups (0 to 7, then 8 and 9), descriptions ending at '/' and ';',
// pattern, field, clock and four-channel blocks, front-end keys, and three
// programs after 0, 2 and 26 pulse words.
constexpr char kSyntheticProfile[] =
    "; synthetic timing profile\r\n"
    "-Sensor = TESTCCD01\n"
    "-Mosaic=4\n"
    "-Fields =2\n"
    "-Hactive\t=\t1400\t// active pixels\n"
    "- MinGap= 6 // a blank after the kind\n"
    "-MaxGain = 36.5\n"
    "-tHousingMax =45.25\n"
    "-dwIsoChunkSel = 3\n"
    "-Frequency = 24000000\n"
    "-RR = 1.25\n"
    "-GB = -0.5\n"
    "-WBB = 1.75\n"
    "-Tmin = -10 // no parser reads it\n"
    "\n"
    ":ModeCnt = 0\n"
    ":dwCx = 1392 696 464 1392 100 200 300 400 // eight records\n"
    ":\tdwCy\t=\t1040\t520\t346\t1040\t10\t20\t30\t40\n"
    ":HblackL = 4 4 4 4 4 4 4 4\n"
    ":RP0 = RP1F0 RP1F1 RP2F0 RP2F1 A B C D\n"
    ":DefGain = 1.5 2.5\n"
    ":Vsub[2] = 7.25\n"
    ":HW_Aux = 1F 20\n"
    ":dsp.black_src = 0.5\n"
    ":Unknown = 1 2 3\n"
    "#not a profile line = 5\n"
    ":ModeCnt = 8\n"
    ":dwCx = 1380 690\n"
    ":dwRDO = 16 32\n"
    ":ModeCnt = 0\n"
    ":description = Full frame/ 1392 x 1040\n"
    ":ModeCnt = 1\n"
    ":description = *binned 2x2; half size\n"
    ":ModeCnt = 9\n"
    ":description =Second\tbank;\n"
    ":APatCnt = 0\n"
    ":HTO = 1 2 3 4 5 6\n"
    ":CT = 7 8 9\n"
    ":APatCnt = 3\n"
    ":PT = -1 -2\n"
    ":AFldCnt = 2\n"
    ":SCP = 1 2 3 4 5 6 7 8 9\n"
    ":HSyn0 = 11 12\n"
    ":HScnt = 5\n"
    ":H1LOC = 1 2 3\n"
    ":HS = 40 41\n"
    ":H1LOC[2] = 21 22 23\n"
    ":HDS[3] = 1 2 3 4 5 6\n"
    ":HS_TG_Freq = 48000000.5\n"
    ":HCLKMODE = 0x1A\n"
    ":HBLKMASK=ff\n"
    ":LVDel = -3\n"
    ":DOutPhase = 1 2 3\n"
    ":TADJ_K = 0.125\n"
    ":PTD255 = 9.5\n"
    ":PTBL_T = 1 2 3 4 5 6\n"
    "/H1US 3 100\n"
    ".00001 FFFFF\n"
    "/RD1 25 50\n"
    ".00010 00011 00012 00013 00014 00015 00016 00017\n"
    ".00018 00019 0001A 0001B 0001C 0001D 0001E 0001F\n"
    ".00020 00021 00022 00023 00024 00025 00026 FFFFF\n"
    "/SWP 1 7\n"
    ".FFFFF\n"
    ":ModeCnt = 10\n"
    ";WF RAM : 27 words\n";

// The expected context is filled in by hand, without the parser, and then compared as a whole.
// That proves two things at once: the values landed in their places, and the comment, blank,
// unknown and unread lines changed nothing.
TEST_F(ComProfile, SyntheticProfileWritesExactlyItsValues) {
  // What the profile must change, written by hand on a copy of the start.
  auto expected = CopyOf(camera());
  _CAMERA* e = expected.get();
  ComContextState& s = *comStateOf(e);
  std::strcpy(s.Sensor, "TESTCCD01");
  s.Mosaic = 4;
  s.Fields = 2;
  s.Hactive = 1400;
  s.MinGap = 6;
  s.MaxGain = 36.5;
  *ztctx::housing_max_temperature(e) = 45.25;
  *ztctx::chunk_select(e) = 3;
  *ztctx::frequency(e) = 24000000;
  e->color_matrix[0] = 1.25;
  // The matrix is stored with four doubles to a row, so GB, in row 1 and column 2, is element 6.
  // WBB is likewise the third white balance value.
  e->color_matrix[1 * 4 + 2] = -0.5;
  e->white_balance[2] = 1.75;
  *ztctx::mode_count(e) = 10;
  const int32_t widths[] = {1392, 696, 464, 1392, 100, 200, 300, 400, 1380, 690};
  const int32_t heights[] = {1040, 520, 346, 1040, 10, 20, 30, 40};
  const char* names[] = {"RP1F0", "RP1F1", "RP2F0", "RP2F1", "A", "B", "C", "D"};
  // The widths come from two lines: the first fills records 0 to 7 under ModeCnt 0, the second
  // fills 8 and 9 under ModeCnt 8. The last ModeCnt line, 10, is what remains as the mode count.
  for (uint32_t i = 0; i < 10; ++i) comModeRecordOf(e, i)->dwCx = widths[i];
  for (uint32_t i = 0; i < 8; ++i) {
    ZtModeRecord& r = *comModeRecordOf(e, i);
    r.dwCy = heights[i];
    r.HblackL = 4;
    std::strcpy(r.RP0, names[i]);
  }
  // DefGain is another key for Gain[0], and its two values go to two records. An index in a key
  // works the other way: Vsub[2] picks element 2 within the record.
  comModeRecordOf(e, 0)->Gain[0] = 1.5;
  comModeRecordOf(e, 1)->Gain[0] = 2.5;
  comModeRecordOf(e, 0)->Vsub[2] = 7.25;
  // This row is read as hexadecimal without a 0x prefix, so the text 20 means 32.
  comModeRecordOf(e, 0)->HW_Aux = 0x1F;
  comModeRecordOf(e, 1)->HW_Aux = 0x20;
  comModeRecordOf(e, 0)->dsp_black_src = 0.5;
  comModeRecordOf(e, 8)->dwRDO = 16;
  comModeRecordOf(e, 9)->dwRDO = 32;
  // A description runs from right after the '=' to the first '/' or ';'. The blank after the '='
  // is kept, which is why the first two start with one and the third does not; the tab in the
  // third comes out as a blank.
  std::strcpy(comModeRecordOf(e, 0)->description, " Full frame");
  std::strcpy(comModeRecordOf(e, 1)->description, " *binned 2x2");
  std::strcpy(comModeRecordOf(e, 9)->description, "Second bank");
  // APatCnt holds the index of the pattern being filled, not a number of patterns. HTO and CT went
  // to entry 0 under the first APatCnt line, PT to entry 3 under the second. AFldCnt and HScnt
  // work the same way.
  s.APatCnt = 3;
  for (int i = 0; i < 6; ++i) s.patterns[0].HTO[i] = i + 1;
  for (int i = 0; i < 3; ++i) s.patterns[0].CT[i] = i + 7;
  s.patterns[3].PT[0] = -1;
  s.patterns[3].PT[1] = -2;
  s.AFldCnt = 2;
  for (int i = 0; i < 9; ++i) s.field_table[2].SCP[i] = i + 1;
  s.field_table[2].HSyn0[0] = 11;
  s.field_table[2].HSyn0[1] = 12;
  *ztctx::hs_block_count(e) = 5;
  for (int i = 0; i < 3; ++i) s.clocks[5].H1LOC[i] = i + 1;
  s.clocks[5].HS[0] = 40;
  s.clocks[5].HS[1] = 41;
  // The key with a channel index goes to the four-channel entry, while plain H1LOC above went to
  // the common clock entry. Both use entry 5 because HScnt is 5.
  for (int i = 0; i < 3; ++i) Clock4(e)[5].H1LOC[2][i] = 21 + i;
  for (int i = 0; i < 6; ++i) Clock4(e)[5].HDS[3][i] = i + 1;
  Clock4(e)[5].HS_TG_Freq = 48000000.5;
  s.HCLKMODE = 0x1A;
  s.HBLKMASK = 0xFF;
  s.LVDel = -3;
  for (int i = 0; i < 3; ++i) s.DOutPhase[i] = i + 1;
  ztctx::tadj(e)[3] = 0.125;
  *ztctx::ptd255(e) = 9.5;
  for (int i = 0; i < 6; ++i) ztctx::ptbl_t(e)[i] = i + 1;
  // The start is 256 plus half the pulse words already stored when the program line is read: 256 +
  // 0, 256 + 2 / 2 = 257 and 256 + 26 / 2 = 269. The other two numbers are taken from the line as
  // they stand.
  s.programs[0] = ZtProgramEntry{"H1US", 256, 3, 100};
  s.programs[1] = ZtProgramEntry{"RD1", 257, 25, 50};
  s.programs[2] = ZtProgramEntry{"SWP", 269, 1, 7};
  s.program_count = 3;
  // The count adds up as 2 words for H1US, then 23 words from 0x10 to 0x26 and an end word for
  // RD1, then one word for SWP: 2 + 24 + 1 = 27.
  std::vector<uint32_t> words = {0x1, 0xFFFFF};
  for (uint32_t w = 0x10; w <= 0x26; ++w) words.push_back(w);
  words.push_back(0xFFFFF);
  words.push_back(0xFFFFF);
  ASSERT_EQ(words.size(), 27u);
  std::memcpy(s.pulse_words, words.data(), words.size() * sizeof(uint32_t));
  s.pulse_position = 27;

  const std::vector<int32_t> results = ParseText(kSyntheticProfile);
  // Lines with an unknown key or an unknown first character must answer KV_OK as well. Only lines
  // that would break a limit or a program line's form are errors.
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], KV_OK) << "line " << i;
  EXPECT_EQ(FirstDifference(camera(), e), kNoDifference);
  // Spot checks that name the values the byte comparison covers.
  EXPECT_STREQ(Record(0).description, " Full frame");
  EXPECT_STREQ(Record(1).description, " *binned 2x2");
  EXPECT_EQ(State().programs[1].start, 257u);
  EXPECT_EQ(State().programs[2].start, 269u);
  EXPECT_EQ(Record(3).dwCy, 1040);
  EXPECT_EQ(Record(9).dwCx, 690);
}

TEST_F(ComProfile, SyntheticProfileCompletesOnAMonochromeCamera) {
  ParseText(kSyntheticProfile);
  // The handle may be null here: the completion takes what it needs from the camera context. The
  // last argument 0 makes it save the gains instead of restoring them.
  ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 0), KV_OK);
  // Every record had Horigin 0, HblackL 4 and HgapL 0 with MinGap 6.
  for (uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Record(i).HgapL, 6);
    EXPECT_EQ(Record(i).Horigin, 10);
    EXPECT_EQ(Record(i).ztMosaic, 0);
  }
  // Record 8 is a second-bank record: its frame is the bare image.
  EXPECT_EQ(Record(8).Horigin, 0);
  // Record 8 got dwRDO 16 from the profile. With no borders added, its total width is just dwCx,
  // and its total height is dwCy, which the profile left at 0 for this record.
  EXPECT_EQ(Record(8).Htotal, 1380);
  EXPECT_EQ(Record(8).total_lines, 0);
  EXPECT_EQ(Record(10).total_lines, 0);  // past ModeCnt: not completed
  EXPECT_DOUBLE_EQ(Record(1).saved_gain, 2.5);
}

TEST_F(ComProfile, StartOfProfileSetsTheInitialValues) {
  // A second start clears what the first profile wrote into the programs and
  // indexes and puts back the initial record values.
  ParseText(":APatCnt = 4\n:AFldCnt = 5\n:HScnt = 6\n:Hshift = 9\n:minCy = 1\n/P 1 2\n.1 2\n");
  // Makes sure the first profile really stored a program; otherwise the zero checks after the
  // restart would pass without proving anything.
  ASSERT_EQ(State().program_count, 1u);
  ASSERT_EQ(com_ParseModeTable(camera(), nullptr), KV_OK);
  EXPECT_EQ(State().program_count, 0u);
  EXPECT_EQ(State().pulse_position, 0u);
  EXPECT_EQ(State().pulse_words[0], 0u);
  EXPECT_EQ(State().programs[0].name[0], '\0');
  // An index of -1 means that no entry has been chosen yet, so pattern, field and clock keys are
  // refused until their index line arrives.
  EXPECT_EQ(State().APatCnt, -1);
  EXPECT_EQ(State().AFldCnt, -1);
  EXPECT_EQ(*ztctx::hs_block_count(camera()), -1);
  // The defaults go into the whole table, not just the modes a profile will name, since the mode
  // count is not known yet. In Hshift, HgapR and HblackR the -1 marks a value as not given, and
  // the completion then derives it; a 0 there would count as given.
  for (uint32_t i = 0; i < kZtModeRecordCount; ++i) {
    const ZtModeRecord& r = Record(i);
    EXPECT_EQ(r.minCy, 32);
    EXPECT_EQ(r.swBinX, 1);
    EXPECT_EQ(r.swBinY, 1);
    EXPECT_EQ(r.Hshift, -1);
    EXPECT_EQ(r.HgapR, -1);
    EXPECT_EQ(r.HblackR, -1);
    EXPECT_EQ(r.CH_REV, 2u);
  }
}

// For family 6 the null line resets nothing but the pulse position. Records keep their zeros
// instead of receiving the usual defaults, and program lines go to a table and buffer of their
// own.
TEST_F(ComProfile, ZeFamilyKeepsItsOwnProgramsAndBuffer) {
  auto zeroed = ZeroedContext();
  zeroed->model_family = 6;
  // The fixture has already started a family 1 profile on its context, which wrote defaults into
  // the records, so a fresh one is needed for the comparison with zeros.
  camera_ = ZeroedContext();
  camera()->model_family = 6;
  // A value that differs from 0 is planted so that the reset of the position can be seen.
  State().pulse_position = 99;
  ASSERT_EQ(com_ParseModeTable(camera(), nullptr), KV_OK);
  // Only the write position moves to the start of the ze buffer.
  EXPECT_EQ(State().pulse_position, 0u);
  State().pulse_position = 0;
  EXPECT_EQ(FirstDifference(camera(), zeroed.get()), kNoDifference);

  for (int32_t result : ParseText("/H1US 2 10\n.00001 FFFFF\n/RD 1 4\n.FFFFF\n/SWP 1 7\n")) {
    EXPECT_EQ(result, KV_OK);
  }
  EXPECT_EQ(State().ze_program_count, 3u);
  EXPECT_STREQ(State().ze_programs[1].name, "RD");
  EXPECT_EQ(State().ze_programs[1].start, 257u);
  // The second and third programs share the start 257, because 2 / 2 and 3 / 2 both give 1 in
  // integer division.
  EXPECT_EQ(State().ze_programs[2].start, 257u);  // after 3 words: 3 / 2 rounds down
  EXPECT_EQ(State().ze_pulse_words[1], 0xFFFFFu);
  EXPECT_EQ(State().ze_pulse_words[2], 0xFFFFFu);
  // The write position is one field that serves both pulse buffers; only the buffer behind it
  // depends on the family.
  EXPECT_EQ(State().pulse_position, 3u);
  // The common table and buffer stay empty.
  EXPECT_EQ(State().program_count, 0u);
  EXPECT_EQ(State().programs[0].name[0], '\0');
  EXPECT_EQ(State().pulse_words[0], 0u);
}

// ---- how lines and numbers are read --------------------------------------------------

struct ReadCase {
  const char* name;
  // The last line is the one under test. Those before it only prepare the context, and the list
  // must hold at least one line because the test calls back() on it.
  std::vector<std::string> lines;
  // Null: the last line must change nothing.
  std::function<void(ComContextState&, ZtModeRecord*)> expect;
};

// Covers the reading rules for keys and numbers. A value that cannot be converted is skipped and
// the line still answers KV_OK, unlike the limit violations tested further down, which answer an
// error.
TEST_F(ComProfile, LinesAndNumbersAreReadAsTheFormatsMatch) {
  // A lambda and not a stored pointer, because SetUp replaces the context for each case and an
  // earlier record pointer would then be dangling.
  auto records = [this]() { return comModeRecordOf(camera(), 0); };
  const ReadCase cases[] = {
      {"no blanks around '='", {"-Fields=7"}, [](ComContextState& s, ZtModeRecord*) {
         EXPECT_EQ(s.Fields, 7);
       }},
      {"sign and trailing text", {"-Fields = +7xyz"}, [](ComContextState& s, ZtModeRecord*) {
         // Reading stops at the first character that does not belong to the number, so the text
         // after the 7 is ignored.
         EXPECT_EQ(s.Fields, 7);
       }},
      {"missing '='", {"-Fields 7"}, nullptr},
      {"key not at the start", {"-x Fields = 7"}, nullptr},
      {"leading control characters and tabs", {":\x01\x02\t dwCy = 5"},
       [](ComContextState&, ZtModeRecord* r) { EXPECT_EQ(r[0].dwCy, 5); }},
      {"dwCy beyond 32 bits", {":dwCy =99999999999"}, nullptr},
      {"dwCy just beyond 32 bits", {":dwCy = 2147483648"}, nullptr},
      {"dwCy at the 32-bit limits", {":dwCy = 2147483647 -2147483648"},
       [](ComContextState&, ZtModeRecord* r) {
         // Both 32-bit limits are accepted, whereas the case above shows that 2147483648, one more
         // than the maximum, leaves the field untouched.
         EXPECT_EQ(r[0].dwCy, std::numeric_limits<int32_t>::max());
         EXPECT_EQ(r[1].dwCy, std::numeric_limits<int32_t>::min());
       }},
      {"a row stops at the first number beyond its field", {":dwCy = 10 20 99999999999 40"},
       [](ComContextState&, ZtModeRecord* r) {
         EXPECT_EQ(r[0].dwCy, 10);
         EXPECT_EQ(r[1].dwCy, 20);
         // The third number does not fit, which ends the row. The 40 after it is not moved up into
         // record 2, nor does it reach record 3.
         EXPECT_EQ(r[2].dwCy, 0);
         EXPECT_EQ(r[3].dwCy, 0);
       }},
      {"a row of three values fills three records", {":ModeCnt = 5", ":dwCy = 1 2 3"},
       [](ComContextState&, ZtModeRecord* r) {
         // ModeCnt serves as the base of the row: with base 5 the three values go to records 5, 6
         // and 7, and the neighbours 4 and 8 stay 0.
         EXPECT_EQ(r[4].dwCy, 0);
         EXPECT_EQ(r[5].dwCy, 1);
         EXPECT_EQ(r[6].dwCy, 2);
         EXPECT_EQ(r[7].dwCy, 3);
         EXPECT_EQ(r[8].dwCy, 0);
       }},
      {"HCLKMODE beyond 32 bits", {":HCLKMODE =1FFFFFFFF"}, nullptr},
      {"HCLKMODE at 32 bits", {":HCLKMODE = FFFFFFFF"}, [](ComContextState& s, ZtModeRecord*) {
         EXPECT_EQ(s.HCLKMODE, 0xFFFFFFFFu);
       }},
      {"hexadecimal with 0x", {":HL_HBLKE = 0x1f"}, [](ComContextState& s, ZtModeRecord*) {
         EXPECT_EQ(s.HL_HBLKE, 0x1Fu);
       }},
      {"Mosaic at 64 bits", {"-Mosaic = 18446744073709551615"},
       [](ComContextState& s, ZtModeRecord*) {
         EXPECT_EQ(s.Mosaic, std::numeric_limits<uint64_t>::max());
       }},
      {"Mosaic beyond 64 bits", {"-Mosaic = 18446744073709551616"}, nullptr},
      {"a real beyond the double range", {"-MinGain = 1e999"}, nullptr},
      {"a real with an exponent", {"-MinGain = -2.5e-3"}, [](ComContextState& s, ZtModeRecord*) {
         EXPECT_DOUBLE_EQ(s.MinGain, -2.5e-3);
       }},
      {"a pulse line stops at a word beyond 32 bits", {".FFFFFFFF 100000000 5"},
       [](ComContextState& s, ZtModeRecord*) {
         // Pulse words are hexadecimal, so 100000000 needs 33 bits and ends the line. Only the
         // word before it is stored, and the position moves by one.
         EXPECT_EQ(s.pulse_words[0], 0xFFFFFFFFu);
         EXPECT_EQ(s.pulse_words[1], 0u);
         EXPECT_EQ(s.pulse_position, 1u);
       }},
      {"Sensor keeps 15 characters", {"-Sensor = ABCDEFGHIJKLMNOPQRS"},
       [](ComContextState& s, ZtModeRecord*) { EXPECT_STREQ(s.Sensor, "ABCDEFGHIJKLMNO"); }},
      {"a long name row goes on where the name was cut", {":RP0 = ABCDEFGHIJKLMNOPQ X"},
       [](ComContextState&, ZtModeRecord* r) {
         // A name field holds 15 characters and the terminator. What is left of a longer word is
         // read as the next name, so PQ takes record 1 and pushes X on to record 2.
         EXPECT_STREQ(r[0].RP0, "ABCDEFGHIJKLMNO");
         EXPECT_STREQ(r[1].RP0, "PQ");
         EXPECT_STREQ(r[2].RP0, "X");
       }},
      {"a description keeps 62 characters",
       {":description = " + std::string(70, 'd') + "/"},
       [](ComContextState&, ZtModeRecord* r) {
         // The limit of 62 includes the blank after the '=', which leaves room for 61 of the 70
         // letters.
         EXPECT_EQ(std::string(r[0].description), " " + std::string(61, 'd'));
       }},
      {"an empty description", {":description =/text"}, nullptr},
      {"a key with no value", {":dwCy = abc"}, nullptr},
      {"DefGainOffs is not DefGain", {":DefGainOffs = 0.5"}, [](ComContextState&, ZtModeRecord* r) {
         // The key has to match as a whole. If DefGain were matched as a prefix, this line would
         // change Gain[0] too.
         EXPECT_DOUBLE_EQ(r[0].DefGainOffs, 0.5);
         EXPECT_DOUBLE_EQ(r[0].Gain[0], 0.0);
       }},
      {"aliases: OBclamp, HW_MB, DefVsub", {":OBclamp = 1.5", ":HW_MB = 65536", ":DefVsub = 2"},
       [](ComContextState&, ZtModeRecord* r) {
         // These keys write element 0 of an array that has another name in the record: Clamp, MULT
         // and Vsub.
         EXPECT_DOUBLE_EQ(r[0].Clamp[0], 1.5);
         EXPECT_EQ(r[0].MULT[0], 65536);
         EXPECT_DOUBLE_EQ(r[0].Vsub[0], 2.0);
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_EQ(Parse(c.lines[i]), KV_OK);
    // Taken after the preparing lines, so that the comparison shows the effect of the last line
    // alone.
    auto before = CopyOf(camera());
    EXPECT_EQ(Parse(c.lines.back()), KV_OK);
    if (c.expect == nullptr) {
      EXPECT_EQ(FirstDifference(camera(), before.get()), kNoDifference);
    } else {
      // Checks that the line wrote something before the values are looked at, so a case whose
      // expected values equal the defaults cannot pass unnoticed.
      EXPECT_NE(FirstDifference(camera(), before.get()), kNoDifference);
      c.expect(State(), records());
    }
  }
}

// ---- refused lines ----------------------------------------------------------------------

struct LimitCase {
  const char* name;
  std::vector<std::string> setup;
  std::string line;
  // Also decides the check on the context: after KV_OK something must have changed, after an error
  // not a single byte may differ.
  int32_t result;
};

// Gives each program its own name, P0, P1 and so on. No pulse words are needed between them, since
// the limit of 32 counts program lines only.
std::vector<std::string> Programs(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("/P" + std::to_string(i) + " 2 10");
  return lines;
}

// Produces lines that together hold exactly the requested number of words: 636 gives 159 lines of
// four, and a remainder is added one word at a time.
std::vector<std::string> PulseWords(int count) {
  std::vector<std::string> lines;
  for (; count >= 4; count -= 4) lines.push_back(".1 2 3 4");
  for (; count > 0; --count) lines.push_back(".5");
  return lines;
}

TEST_F(ComProfile, LinesPastTheRecordsTablesAndBuffersAreRefusedWithoutATrace) {
  // Many cases stand in pairs on either side of a limit. Eight values from record 56 end at record
  // 63 and are accepted; from 57 they would reach record 64, so the line is refused. In the same
  // way 636 + 4 pulse words fill the buffer of 640, while 636 + 5 do not fit.
  const LimitCase cases[] = {
      {"program name of 16 characters", {}, "/ABCDEFGHIJKLMNOP 4 100", KV_INVALID_TM_FILE},
      {"program name of 15 characters", {}, "/ABCDEFGHIJKLMNO 4 100", KV_OK},
      {"program line of one field", {}, "/H1US", KV_INVALID_TM_FILE},
      {"program line whose count is no number", {}, "/H1US x 100", KV_INVALID_TM_FILE},
      {"program line of two fields", {}, "/H1US 4", KV_OK},
      {"33rd program", Programs(32), "/LAST 2 10", KV_INVALID_TM_FILE},
      {"32nd program", Programs(31), "/LAST 2 10", KV_OK},
      {"pulse words past 640", PulseWords(636), ".1 2 3 4 5", KV_INVALID_TM_FILE},
      {"pulse words up to 640", PulseWords(636), ".1 2 3 4", KV_OK},
      {"a pulse word after 640", PulseWords(640), ".1", KV_INVALID_TM_FILE},
      {"row with a negative base", {":ModeCnt = -1"}, ":dwCy = 1", KV_INVALID_TM_FILE},
      {"row reaching record 64", {":ModeCnt = 57"}, ":dwCy = 1 2 3 4 5 6 7 8",
       KV_INVALID_TM_FILE},
      {"three values from record 62", {":ModeCnt = 62"}, ":dwCy = 1 2 3", KV_INVALID_TM_FILE},
      {"row ending at record 63", {":ModeCnt = 56"}, ":dwCy = 1 2 3 4 5 6 7 8", KV_OK},
      {"description of record 64", {":ModeCnt = 64"}, ":description = x", KV_INVALID_TM_FILE},
      {"description with a negative base", {":ModeCnt = -3"}, ":description = x",
       KV_INVALID_TM_FILE},
      {"description of record 63", {":ModeCnt = 63"}, ":description = x", KV_OK},
      {"pattern key before APatCnt", {}, ":HTO = 1 2 3 4 5 6", KV_INVALID_TM_FILE},
      {"pattern key with APatCnt 32", {":APatCnt = 32"}, ":PT = 1 2", KV_INVALID_TM_FILE},
      {"pattern key with APatCnt 31", {":APatCnt = 31"}, ":PT = 1 2", KV_OK},
      {"field key with AFldCnt 32", {":AFldCnt = 32"}, ":SCP = 1", KV_INVALID_TM_FILE},
      {"field key with AFldCnt -5", {":AFldCnt = -5"}, ":HSyn0 = 1 2", KV_INVALID_TM_FILE},
      {"clock key before HScnt", {}, ":H1LOC = 1 2 3", KV_INVALID_TM_FILE},
      {"clock key with HScnt 32", {":HScnt = 32"}, ":HS = 1 2", KV_INVALID_TM_FILE},
      {"four-channel key with HScnt 40", {":HScnt = 40"}, ":HDS[3] = 1 2 3 4 5 6",
       KV_INVALID_TM_FILE},
      {"four-channel frequency before HScnt", {}, ":HS_TG_Freq = 1.5", KV_INVALID_TM_FILE},
      {"four-channel frequency with HScnt 0", {":HScnt = 0"}, ":HS_TG_Freq = 1.5", KV_OK},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const std::string& line : c.setup) ASSERT_EQ(Parse(line), KV_OK) << line;
    auto before = CopyOf(camera());
    ASSERT_EQ(Parse(c.line), c.result);
    if (c.result == KV_OK) {
      EXPECT_NE(FirstDifference(camera(), before.get()), kNoDifference);
    } else {
      // A refused line must be refused as a whole: the values that would still have fitted may not
      // be stored either, nor may a count or position have moved.
      EXPECT_EQ(FirstDifference(camera(), before.get()), kNoDifference);
    }
  }
}

// The limit cases above only show that an accepted line changes something. Here the same lines
// must end up in the last valid slot of their table.
TEST_F(ComProfile, AcceptedLinesAtTheLimitsLandInTheLastSlots) {
  for (const std::string& line : Programs(31)) ASSERT_EQ(Parse(line), KV_OK);
  for (const std::string& line : PulseWords(636)) ASSERT_EQ(Parse(line), KV_OK);
  ASSERT_EQ(Parse("/LAST 4 10"), KV_OK);
  ASSERT_EQ(Parse(".A B C D"), KV_OK);
  EXPECT_STREQ(State().programs[31].name, "LAST");
  // With 636 words stored before it, the program starts at 256 + 318 = 574.
  EXPECT_EQ(State().programs[31].start, 256u + 636 / 2);
  EXPECT_EQ(State().pulse_words[639], 0xDu);
  EXPECT_EQ(State().pulse_position, 640u);

  ASSERT_EQ(Parse(":ModeCnt = 56"), KV_OK);
  ASSERT_EQ(Parse(":dwCx = 1 2 3 4 5 6 7 8"), KV_OK);
  EXPECT_EQ(Record(56).dwCx, 1);
  EXPECT_EQ(Record(63).dwCx, 8);
  ASSERT_EQ(Parse(":HScnt = 31"), KV_OK);
  ASSERT_EQ(Parse(":HS_TG_Freq = 2.5"), KV_OK);
  ASSERT_EQ(Parse(":HDS[3] = 1 2 3 4 5 6"), KV_OK);
  EXPECT_DOUBLE_EQ(Clock4(camera())[31].HS_TG_Freq, 2.5);
  // The last element of the last channel in the last clock entry, so an error in the entry size or
  // the index order would show up here.
  EXPECT_EQ(Clock4(camera())[31].HDS[3][5], 6);
}

// Needs no fixture because there is no context. The null camera has to be detected before anything
// else is done, both for the start of a profile and for a normal line.
TEST(ComProfileNullContext, EveryEntryAnswers20) {
  EXPECT_EQ(com_ParseModeTable(nullptr, nullptr), KV_ERRORCAMCONTEXT);
  EXPECT_EQ(com_ParseModeTable(nullptr, ":ModeCnt = 1"), KV_ERRORCAMCONTEXT);
  EXPECT_EQ(com_ParseTGProfileText(nullptr, nullptr, "-Fields = 1\n"), KV_ERRORCAMCONTEXT);
  EXPECT_EQ(com_CompleteModeTable(nullptr, nullptr, 0), KV_ERRORCAMCONTEXT);
}

// ---- completion ---------------------------------------------------------------------------

// A colour camera of family 1 with MinGap 6 and the Hactive scalar 1400.
class ComProfileCompletion : public ComProfile {
 protected:
  // The base SetUp has to run first, because it creates the context that the following lines fill.
  // It is virtual, so tests that call SetUp themselves get these values again as well.
  void SetUp() override {
    ComProfile::SetUp();
    ztCameraIdentityOf(camera())->color_mosaic = 1;
    State().MinGap = 6;
    State().Hactive = 1400;
  }
  // Writes the same field that a ModeCnt line sets, without going through the parser.
  void SetModeCount(uint32_t count) { *ztctx::mode_count(camera()) = count; }
};

// The four records cover a plain mode with a mosaic, a mode with hardware binning, a mode whose
// derived values are largely given, and a second-bank record. Fields not set here still hold the
// values from the start of the profile, so -1 in Hshift, HgapR and HblackR asks for the
// derivation.
TEST_F(ComProfileCompletion, DerivesTheMissingTimingValues) {
  SetModeCount(4);
  // HSSEL picks the clock entry and FSEL the field entry of a record. Record 0 leaves both at 0
  // and gets HS 0x100 and HSyn0 10; record 1 selects entry 1 of both and gets HS 0 and HSyn0 -20.
  State().clocks[0].HS[0] = 0x100;
  State().field_table[0].HSyn0[0] = 10;
  State().field_table[1].HSyn0[0] = -20;
  // Record 0: Horigin 0, HblackL 4, HgapL 0 and nothing else given.
  ZtModeRecord& r0 = Record(0);
  r0.dwCx = 1392;
  r0.dwCy = 1040;
  r0.dwFields = 3;
  r0.dwBinX = 1;
  r0.HW_BinX = 1;
  r0.HblackL = 4;
  r0.ztMosaic = 1;
  r0.VgapT = 2;
  r0.VblackT = 3;
  r0.VblackB = 5;
  r0.VdummyB = 1;
  // A negative value asks the completion to derive these two. Record 1 leaves dsp_RBO at 0, which
  // counts as given and is kept.
  r0.dsp_RBO = -1;
  r0.dsp_RBN = -1;
  r0.swBinX = 4;
  // Record 1: a hardware binning of 2, right gap from the active width.
  ZtModeRecord& r1 = Record(1);
  r1.dwCx = 680;
  r1.dwCy = 520;
  r1.dwFields = 0;
  r1.HW_BinX = 2;
  r1.HblackL = 4;
  r1.HSSEL = 1;
  r1.FSEL = 1;
  r1.VgapT = 8;
  r1.VblackT = 1;
  r1.VgapB = 9;
  r1.dwBinY = 2;
  r1.dwSkpY = 3;
  // Record 2: every derived value given.
  ZtModeRecord& r2 = Record(2);
  r2.dwCx = 700;
  r2.dwCy = 100;
  r2.dwFields = 1;
  r2.HW_BinX = 1;
  r2.Hshift = 3;
  r2.SynPos = 77;
  r2.HblackL = 4;
  r2.HgapL = 2;
  r2.Horigin = 20;
  r2.HgapR = 8;
  r2.Htotal = 800;
  r2.HblackR = 5;
  r2.Vorigin = 12;
  // Record 3: a second-bank record.
  ZtModeRecord& r3 = Record(3);
  r3.dwCx = 500;
  r3.dwCy = 400;
  r3.dwRDO = kZtRdoSecondBank;
  r3.HW_BinX = 1;
  r3.HblackL = 4;
  r3.VgapT = 7;
  r3.VblackT = 2;
  r3.VgapB = 3;
  r3.VblackB = 1;

  ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 0), KV_OK);

  EXPECT_EQ(r0.ztMosaic, 1);
  EXPECT_EQ(r0.swBinX, 1);
  EXPECT_EQ(r0.HW_Aux, 0x102u);       // bit 0x2 for a mosaic, HS of clock entry 0
  EXPECT_EQ(r0.Hshift, 6);            // HW_BinX x MinGap
  EXPECT_EQ(r0.HgapL, 6);             // MinGap
  EXPECT_EQ(r0.Horigin, 10);          // MinGap + HblackL
  EXPECT_EQ(r0.SynPos, 6);            // 10 + 6 + 5 - (5 + 10) x 1
  EXPECT_EQ(r0.HgapR, 6);             // max((1400 - 6) + 1 - 1392, 6) + 1, even
  EXPECT_EQ(r0.Htotal, 1412);         // (1392 + 10 + 6 + 5) down to a multiple of 4
  // What remains of the total width: 1412 - 1392 - 10 - 6 = 4. For record 1 the same sum is 708 -
  // 680 - 10 - 16 = 2.
  EXPECT_EQ(r0.HblackR, 4);
  // The column where the right black pixels begin: Horigin 10 + dwCx 1392 + HgapR 6. dsp_RBN below
  // is their number, the same as HblackR.
  EXPECT_EQ(r0.dsp_RBO, 1408);
  EXPECT_EQ(r0.dsp_RBN, 4);
  EXPECT_EQ(r0.Vorigin, 9);           // max(2, 6) + 3
  EXPECT_EQ(r0.total_lines, 1064);    // 5 + 1 + 1040 + 3 + 6 + 9
  EXPECT_EQ(r0.x_bin_or_skip, 1u);

  EXPECT_EQ(r1.HW_Aux, 0u);
  EXPECT_EQ(r1.Hshift, 12);
  EXPECT_EQ(r1.SynPos, -31);          // -20 + 12 + 3 - (3 + 10) x 2
  EXPECT_EQ(r1.HgapR, 16);            // (1400 - 12) / 2 + 1 - 680 = 15, + 1, even
  // 680 + 10 + 16 + 3 = 709, taken down to a multiple of 4.
  EXPECT_EQ(r1.Htotal, 708);
  EXPECT_EQ(r1.HblackR, 2);
  EXPECT_EQ(r1.dsp_RBO, 0);           // given (not negative)
  // The given VgapT 8 is larger than MinGap 6 and is used, plus VblackT 1. In record 0 the given 2
  // was raised to 6.
  EXPECT_EQ(r1.Vorigin, 9);
  // Adds up as 520 + 3 + VgapB 9 + Vorigin 9; this record has no bottom black or dummy lines.
  EXPECT_EQ(r1.total_lines, 541);
  // The skip factor 3 is taken instead of the binning 2. Where a record has no skip factor, its
  // binning is used.
  EXPECT_EQ(r1.y_bin_or_skip, 3u);

  EXPECT_EQ(r2.Hshift, 3);
  EXPECT_EQ(r2.SynPos, 77);
  // The record gave HgapL as 2, but a given Horigin takes precedence: the gap is recalculated as
  // 20 - 4 so that gap and black pixels together reach the origin.
  EXPECT_EQ(r2.HgapL, 16);            // Horigin - HblackL
  EXPECT_EQ(r2.Horigin, 20);
  EXPECT_EQ(r2.HgapR, 8);
  EXPECT_EQ(r2.Htotal, 800);
  EXPECT_EQ(r2.HblackR, 5);
  EXPECT_EQ(r2.Vorigin, 12);
  EXPECT_EQ(r2.total_lines, 121);     // 100 + 3 + 6 + 12

  // A second-bank record loses its borders even where the profile gave some: black pixels, gaps
  // and origins become 0, and the totals are the bare 500 x 400.
  EXPECT_EQ(r3.HblackL, 0);
  EXPECT_EQ(r3.HgapL, 0);
  EXPECT_EQ(r3.Horigin, 0);
  EXPECT_EQ(r3.HgapR, 0);
  EXPECT_EQ(r3.HblackR, 0);
  EXPECT_EQ(r3.VblackT, 0);
  EXPECT_EQ(r3.VgapT, 0);
  EXPECT_EQ(r3.Vorigin, 0);
  EXPECT_EQ(r3.VgapB, 0);
  EXPECT_EQ(r3.VblackB, 0);
  EXPECT_EQ(r3.Htotal, 500);
  EXPECT_EQ(r3.total_lines, 400);

  // Both figures match record 0: its Htotal, and its 1064 lines spread over 3 fields, where 354.67
  // rounds up to 355 and one is added.
  EXPECT_EQ(State().Hfield, 1412);
  EXPECT_EQ(State().Vfield, 356);      // ceil(1064 / 3) + 1
}

// The second bank of a mode lies one mode count further on in the table. With a count of 2, record
// 0 belongs with record 2 and record 1 with record 3.
TEST_F(ComProfileCompletion, MonochromeClearsTheMosaicAlsoInFlaggedSecondBankRecords) {
  ztCameraIdentityOf(camera())->color_mosaic = 0;
  SetModeCount(2);
  Record(0).ztMosaic = 1;
  Record(0).dwRDO = kZtRdoHasSecondBank;
  Record(1).ztMosaic = 4;
  Record(2).ztMosaic = 1;  // second bank of record 0
  Record(2).dwBinX = 2;
  Record(2).dwSkpX = 3;
  Record(3).ztMosaic = 4;  // second bank of record 1, which has no flag
  ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 0), KV_OK);
  EXPECT_EQ(Record(0).ztMosaic, 0);
  EXPECT_EQ(Record(1).ztMosaic, 0);
  EXPECT_EQ(Record(2).ztMosaic, 0);
  EXPECT_EQ(Record(2).x_bin_or_skip, 3u);
  // Record 1 does not carry the flag, so record 3 is not treated as its second bank and keeps its
  // mosaic and its zero factor.
  EXPECT_EQ(Record(3).ztMosaic, 4);
  EXPECT_EQ(Record(3).x_bin_or_skip, 0u);
  EXPECT_EQ(Record(0).HW_Aux & 0x2u, 0u);  // no mosaic left
}

TEST_F(ComProfileCompletion, NewProcessChainOnZaRaisesVblackTAndMapsTheMosaic) {
  // A global switch that other tests in the same program can see. The body uses only EXPECT
  // checks, so it reaches the last line and the old value is put back.
  const int32_t saved = kv3API_NewProcessChainEnable;
  struct Case {
    uint32_t family;
    int32_t chain;
    int32_t mosaic_in;
    int32_t mosaic_out;
    int32_t vblack_out;
  };
  // Both conditions are needed, family 2 and the chain switched on. Then mosaic 1 becomes 6, 4
  // becomes 5 and 2 stays, while VblackT grows from 2 to 3. The last two cases lack one condition
  // each and change nothing.
  const Case cases[] = {{2, 1, 1, 6, 3}, {2, 1, 4, 5, 3}, {2, 1, 2, 2, 3},
                        {2, 0, 1, 1, 2}, {1, 1, 1, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " chain " << c.chain
                                    << " mosaic " << c.mosaic_in);
    SetUp();
    camera()->model_family = c.family;
    kv3API_NewProcessChainEnable = c.chain;
    SetModeCount(1);
    Record(0).ztMosaic = c.mosaic_in;
    Record(0).VblackT = 2;
    com_CompleteModeTable(nullptr, camera(), 0);
    EXPECT_EQ(Record(0).ztMosaic, c.mosaic_out);
    EXPECT_EQ(Record(0).VblackT, c.vblack_out);
  }
  kv3API_NewProcessChainEnable = saved;
}

// The last argument selects the direction: 0 saves the gain and Vsub of the modes, 1 puts them
// back. A mode with DOTune other than 0 is not put back; its gain is raised by DefGainOffs
// instead.
TEST_F(ComProfileCompletion, RestoreRaisesOrRestoresTheGain) {
  SetModeCount(2);
  Record(0).DOTune = 5;
  Record(0).Gain[0] = 2.0;
  Record(0).DefGainOffs = 0.5;
  Record(1).DOTune = 0;
  Record(1).Gain[0] = 1.0;
  Record(1).Vsub[0] = 3.0;
  ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 0), KV_OK);
  EXPECT_DOUBLE_EQ(Record(0).saved_gain, 2.0);
  EXPECT_DOUBLE_EQ(Record(1).saved_gain, 1.0);
  EXPECT_DOUBLE_EQ(Record(1).saved_vsub, 3.0);

  // Changes the live values after they were saved, so that the restoring call has something to
  // undo.
  Record(1).Gain[0] = 9.0;
  Record(1).Vsub[0] = 8.0;
  ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 1), KV_OK);
  EXPECT_DOUBLE_EQ(Record(0).Gain[0], 2.5);
  EXPECT_DOUBLE_EQ(Record(1).Gain[0], 1.0);
  EXPECT_DOUBLE_EQ(Record(1).Vsub[0], 3.0);
  ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 1), KV_OK);
  // The offset is added to the current gain and not to the saved one: 2.0 becomes 2.5 and then
  // 3.0, while saved_gain stays at 2.0.
  EXPECT_DOUBLE_EQ(Record(0).Gain[0], 3.0);  // grows at every completion
  EXPECT_DOUBLE_EQ(Record(0).saved_gain, 2.0);
}

TEST_F(ComProfileCompletion, NothingBeyondThe64RecordsAndTheTablesIsReadOrWritten) {
  struct Case {
    const char* name;
    uint32_t mode_count;
    uint32_t flagged;  // a record whose second bank would lie past 63
  };
  const Case cases[] = {{"second bank past 63", 40, 30},
                        {"ModeCnt 100", 100, 63},
                        {"ModeCnt -1", 0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(camera());
    const size_t table_end = kZtModeTableOffset + kZtModeRecordCount * sizeof(ZtModeRecord);
    // Fills what lies behind the mode table with a pattern, so that a record written past the end
    // shows even if the values written were zeros. The mosaic flag and mode count are set after
    // the fill, which could otherwise overwrite them.
    std::memset(bytes + table_end, 0x5A, sizeof(_CAMERA) - table_end);
    ztCameraIdentityOf(camera())->color_mosaic = 0;
    SetModeCount(c.mode_count);
    Record(c.flagged).dwRDO = kZtRdoHasSecondBank;
    Record(c.flagged).dwBinX = 2;
    auto before = CopyOf(camera());
    ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 0), KV_OK);
    EXPECT_EQ(std::memcmp(bytes + table_end, reinterpret_cast<uint8_t*>(before.get()) + table_end,
                          sizeof(_CAMERA) - table_end),
              0);
    // A mode count beyond the table is cut to 64 records. The count -1 is 0xFFFFFFFF as an
    // unsigned number and is cut in the same way.
    const uint32_t completed = std::min(c.mode_count, kZtModeRecordCount);
    EXPECT_EQ(Record(completed - 1).total_lines, 3 + 6 + 6);  // dwCy 0, gaps of MinGap
    // The flagged record itself is still completed, although its second bank would be record 70 in
    // the first case, 30 + 40, and is left out.
    EXPECT_EQ(Record(c.flagged).x_bin_or_skip, 2u);
    if (completed < kZtModeRecordCount) {
      EXPECT_EQ(Record(completed).total_lines, 0);
    }
  }
}

TEST_F(ComProfileCompletion, HsselOrFselOutsideTheirTablesReadZero) {
  // Everything around the tables holds a pattern that a read past them
  // would bring in.
  std::memset(&State(), 0x11, sizeof(ComContextState));
  // Only the entries that valid selectors can reach are set to 0. A read outside them would bring
  // in bytes of 0x11 and change HW_Aux or SynPos.
  for (uint32_t i = 0; i < kZtProfileTableEntries; ++i) {
    State().clocks[i].HS[0] = 0;
    State().field_table[i].HSyn0[0] = 0;
  }
  // The fill above also overwrote the scalars that the fixture had set, so the ones the completion
  // needs are given again.
  State().MinGap = 6;
  State().Hactive = 1400;
  State().Hfield = 0;
  State().Vfield = 0;
  // Selector 32 is the first one past the tables. The negative and very large ones would also
  // catch a check of one side only, or an index calculation that overflows.
  const int32_t selectors[] = {32, -1, 1000000, std::numeric_limits<int32_t>::min()};
  for (int32_t selector : selectors) {
    SCOPED_TRACE(selector);
    SetModeCount(1);
    ZtModeRecord& r = Record(0);
    r.HSSEL = selector;
    r.FSEL = selector;
    // The record is used again for each selector, so results from the previous pass are cleared
    // before the completion runs.
    r.HW_Aux = 0;
    r.ztMosaic = 0;
    r.SynPos = 0;
    r.Hshift = 4;
    r.Horigin = 10;
    r.HW_BinX = 1;
    ASSERT_EQ(com_CompleteModeTable(nullptr, camera(), 0), KV_OK);
    EXPECT_EQ(r.HW_Aux, 0u);
    // The outside FSEL contributes 0, the given Hshift 4 is kept, and the sum is 4 + 3 - 13 = -6.
    EXPECT_EQ(r.SynPos, 0 + 4 + 3 - (3 + 10) * 1);
  }
}

// ---- the za line's text handler ----------------------------------------------------------

TEST_F(ComProfile, TextHandlerParsesTheLinesAndPassesTheChunkSizeErrorOn) {
  uint32_t unused = 0;
  // The expected error comes from the query itself, called with the same null handle that the
  // handler will pass on, so the test does not depend on a particular code.
  const int32_t query_error = ztGetStreamingChunkSize(nullptr, &unused);
  ASSERT_NE(query_error, KV_OK);
  // A context with values the start of the profile must replace.
  camera_ = ZeroedContext();
  camera()->model_family = 2;
  State().APatCnt = 7;
  const char text[] =
      "-MinGap = 6\r\n"
      "   \t \n"
      ":ModeCnt = 0\n"
      ":dwCx = 640 320\n"
      ":swBinX = 3 3\n"
      ":ModeCnt = 2\n";
  // The lines are parsed before the chunk size is asked for, so their values are in the context
  // although the call fails. The completion and the packet sizes come after the query and must be
  // missing.
  EXPECT_EQ(com_ParseTGProfileText(nullptr, camera(), text), query_error);
  EXPECT_EQ(State().APatCnt, -1);
  EXPECT_EQ(State().MinGap, 6);
  EXPECT_EQ(Record(1).dwCx, 320);
  EXPECT_EQ(Record(5).minCy, 32);
  EXPECT_EQ(*ztctx::mode_count(camera()), 2u);
  // The completion did not run after the failed query.
  EXPECT_EQ(Record(0).swBinX, 3);
  EXPECT_EQ(Record(0).total_lines, 0);
  EXPECT_EQ(*ztctx::packet_header_size(camera()), 0u);
}

// ---- hostile profiles ---------------------------------------------------------------------

// Byte ranges of the context the parser and the completion may write.
std::vector<std::pair<size_t, size_t>> ParserPlaces(_CAMERA* camera) {
  // Turns a pointer into the context into its byte offset, the form in which the hostile test
  // marks the permitted places.
  const auto at = [camera](const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) -
                               reinterpret_cast<const uint8_t*>(camera));
  };
  std::vector<std::pair<size_t, size_t>> places = {
      {at(comStateOf(camera)), sizeof(ComContextState)},
      {kZtModeTableOffset, kZtModeRecordCount * sizeof(ZtModeRecord)},
      {at(ztctx::mode_count(camera)), sizeof(uint32_t)},
      {at(ztctx::housing_max_temperature(camera)), sizeof(double)},
      {at(ztctx::chunk_select(camera)), sizeof(int32_t)},
      {at(ztctx::frequency(camera)), sizeof(uint32_t)},
      {at(camera->white_balance), 3 * sizeof(double)},
      {at(ztctx::tadj(camera)), 6 * sizeof(double)},
      {at(ztctx::ptd000(camera)), sizeof(double)},
      {at(ztctx::ptd255(camera)), sizeof(double)},
      {at(ztctx::ptbl_v(camera)), 6 * sizeof(double)},
      {at(ztctx::ptbl_t(camera)), 6 * sizeof(double)},
      {at(ztctx::hs_block_count(camera)), sizeof(int32_t)},
      {at(ztctx::hs_blocks(camera)), ztctx::hs_blocks_size},
  };
  // Only the first three of the four doubles in a row belong to the parser. The fourth stays out
  // of the list, so a write to it is reported.
  for (int row = 0; row < 3; ++row) {
    places.push_back({at(&camera->color_matrix[row * 4]), 3 * sizeof(double)});
  }
  return places;
}

// Lines of a hostile profile: valid keys with wild values, bad bases and
// indexes, truncated and very long lines, binary bytes, missing '=', many
// pulse words and programs.
class HostileLines {
 public:
  explicit HostileLines(uint32_t seed) : random_(seed) {}

  std::vector<std::string> Profile() {
    std::vector<std::string> lines;
    const int count = Pick(40, 160);
    for (int i = 0; i < count; ++i) lines.push_back(Line());
    // Happens in about one profile of four. The 88 lines hold 704 words, enough to run past the
    // buffer of 640 whatever the random lines before them stored.
    if (Pick(0, 3) == 0) {  // 700 pulse words
      for (int i = 0; i < 700 / 8 + 1; ++i) lines.push_back(Words(8));
    }
    if (Pick(0, 3) == 0) {  // 40 programs
      // Eight more than the program table holds, so the refusal of further programs is certain to
      // be reached.
      for (int i = 0; i < 40; ++i) lines.push_back("/PRG" + std::to_string(i) + " 4 100");
    }
    return lines;
  }

 private:
  // The random engine gives the same sequence everywhere for one seed, but the standard leaves the
  // distribution's method open. The profiles therefore repeat with one standard library and can
  // differ with another.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Number() {
    static const char* const kWild[] = {
        "0", "-1", "1", "31", "32", "63", "64", "-2147483648", "2147483647", "2147483648",
        "99999999999", "-99999999999", "0x7FFFFFFF", "FFFFFFFF", "1FFFFFFFF", "1e999",
        "-1e999", "nan", "inf", "1.5", "-0.25", "18446744073709551616", "+", "-", "x"};
    // About one number in three comes from the list of limits, overflows and malformed text; the
    // others are small and mostly usable, so that enough lines are accepted.
    if (Pick(0, 2) == 0) return kWild[Pick(0, sizeof(kWild) / sizeof(kWild[0]) - 1)];
    return std::to_string(Pick(-100, 100));
  }

  // A count of 0 gives a line with nothing but the dot. The numbers are printed in decimal, but
  // their digits are also valid hexadecimal words.
  std::string Words(int count) {
    std::string line = ".";
    for (int i = 0; i < count; ++i) line += (i == 0 ? "" : " ") + std::to_string(Pick(0, 99999));
    return line;
  }

  std::string Line() {
    static const char* const kKeys[] = {
        "ModeCnt", "description", "dwCy", "dwCx", "RP0", "SWP", "HW_Aux", "CH_REV", "Gain[3]",
        "dsp.black_mux", "DOTune", "dwRDO", "HSSEL", "FSEL", "HW_BinX", "APatCnt", "HTO", "PT",
        "AFldCnt", "SCP", "HSyn0", "HScnt", "HS", "HDS", "H1LOC[3]", "HS_TG_Freq", "HCLKMODE",
        "DOutPhase", "PTBL_V", "TADJ_G", "PTD000"};
    static const char* const kScalars[] = {"Sensor", "Mosaic", "Fields", "Hactive", "MinGap",
                                           "tHousingMax", "dwIsoChunkSel", "Frequency", "RR",
                                           "BB", "WBG", "kVsub"};
    std::string line;
    // Key rows get three of the ten numbers and the remaining kinds one each. One key row in six
    // also lacks the '='.
    switch (Pick(0, 9)) {
      case 0:
      case 1:
      case 2: {
        line = std::string(":") + kKeys[Pick(0, sizeof(kKeys) / sizeof(kKeys[0]) - 1)] +
               (Pick(0, 5) == 0 ? " " : " = ");
        const int values = Pick(0, 10);
        for (int i = 0; i < values; ++i) line += Number() + " ";
        break;
      }
      case 3:
        line = std::string("-") + kScalars[Pick(0, sizeof(kScalars) / sizeof(kScalars[0]) - 1)] +
               "=" + Number();
        break;
      case 4:
        line = Words(Pick(0, 9));
        break;
      case 5:
        // The name has 0 to 20 letters, so it falls on both sides of the 15-character limit and
        // can be missing altogether.
        line = "/" + std::string(Pick(0, 20), 'N') + " " + Number() + " " + Number();
        break;
      case 6: {  // binary bytes after a kind character
        line = std::string(1, "-:./;"[Pick(0, 4)]);
        const int length = Pick(1, 80);
        // Byte 0 is left out because the line is passed on as a C string and would end there.
        for (int i = 0; i < length; ++i) line += static_cast<char>(Pick(1, 255));
        break;
      }
      case 7: {  // a line of 5000 characters
        line = std::string(1, "-:./"[Pick(0, 3)]) + kKeys[Pick(0, 5)] + " = ";
        while (line.size() < 5000) line += Number() + (Pick(0, 3) == 0 ? "\t" : " ");
        // The loop can overshoot, so the line is cut to exactly 5000 characters, often in the
        // middle of a number.
        line.resize(5000);
        break;
      }
      case 8:  // a base or index far outside
        line = std::string(":") + (Pick(0, 1) == 0 ? "ModeCnt" : "HScnt") + " = " + Number();
        break;
      default:  // a valid row cut short
        line = ":dwCy = 1 2 3 4 5 6 7 8";
        // At least the kind character remains, so the line is cut short but not empty.
        line.resize(Pick(1, static_cast<int>(line.size())));
        break;
    }
    return line;
  }

  std::mt19937 random_;
};

TEST(ComProfileHostile, RefusedLinesChangeNothingAndNothingOutsideTheParsersPlacesChanges) {
  auto camera_ptr = ZeroedContext();
  _CAMERA* camera = camera_ptr.get();
  uint8_t* bytes = reinterpret_cast<uint8_t*>(camera);
  // The factor 131 is odd, so the pattern runs through 256 different byte values before it
  // repeats, and neighbours differ: 7, 138, 13 and so on. A stray zero or a shifted copy is then
  // very likely to be seen.
  for (size_t i = 0; i < sizeof(_CAMERA); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  camera->model_family = 1;
  ztCameraIdentityOf(camera)->color_mosaic = 0;
  // Taken before the first profile and left unchanged, it is the reference for the final check,
  // whereas the copy called before follows the accepted lines.
  auto sentinel = CopyOf(camera);

  HostileLines generator(20240613u);
  auto before = CopyOf(camera);
  size_t refused = 0;
  size_t accepted = 0;
  for (int profile = 0; profile < 24; ++profile) {
    SCOPED_TRACE(profile);
    if (profile % 4 == 3) {  // the ze family's own table, from an empty count
      camera->model_family = 6;
      // The null line does not reset this count for family 6, and the fill pattern or the previous
      // profile has left a value in it.
      comStateOf(camera)->ze_program_count = 0;
    } else {
      camera->model_family = 1;
    }
    ASSERT_EQ(com_ParseModeTable(camera, nullptr), KV_OK);
    std::memcpy(before.get(), camera, sizeof(_CAMERA));
    for (const std::string& line : generator.Profile()) {
      const int32_t result = com_ParseModeTable(camera, line.c_str());
      ASSERT_TRUE(result == KV_OK || result == KV_INVALID_TM_FILE) << result;
      if (result == KV_INVALID_TM_FILE) {
        ++refused;
        // Compared after each refused line, while the copy still holds the state from just before
        // it. A failure thus names the very line that left a trace.
        ASSERT_EQ(FirstDifference(camera, before.get()), kNoDifference) << line;
      } else {
        ++accepted;
        std::memcpy(before.get(), camera, sizeof(_CAMERA));
      }
    }
    // Alternates between saving and restoring, on records that hold wild values from the profile,
    // so both directions of the completion face hostile input.
    ASSERT_EQ(com_CompleteModeTable(nullptr, camera, profile % 2), KV_OK);
    std::memcpy(before.get(), camera, sizeof(_CAMERA));
  }
  // These lower limits guard the test itself: if the generator produced almost only one kind of
  // line, the checks in the loop would prove little.
  EXPECT_GT(refused, 100u);
  EXPECT_GT(accepted, 1000u);

  // Outside the parser's places every byte is the sentinel's (the family
  // number set by this test aside).
  std::vector<bool> place(sizeof(_CAMERA), false);
  for (const auto& [offset, size] : ParserPlaces(camera)) {
    for (size_t i = 0; i < size; ++i) place[offset + i] = true;
  }
  // The loop switches the family between 1 and 6, so this field differs from the reference without
  // the parser having touched it.
  for (size_t i = 0; i < sizeof(camera->model_family); ++i) {
    place[offsetof(_CAMERA, model_family) + i] = true;
  }
  size_t changed_outside = 0;
  size_t first_changed = kNoDifference;
  const uint8_t* original = reinterpret_cast<const uint8_t*>(sentinel.get());
  for (size_t i = 0; i < sizeof(_CAMERA); ++i) {
    if (!place[i] && bytes[i] != original[i]) {
      // Counts the changed bytes but remembers only the first offset, which is the most useful one
      // for finding the write that caused them.
      if (changed_outside++ == 0) first_changed = i;
    }
  }
  EXPECT_EQ(changed_outside, 0u) << "first at offset " << first_changed;
}

}  // namespace com_profile_parser_test
