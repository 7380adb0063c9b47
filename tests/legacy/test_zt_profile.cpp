// The zt family's timing-profile chain: the scalar keys of a profile text,
// the integer reader, the program loader and the profile parser on the kit's
// timing-generator model behind its direct quadlet port, the refusal on the
// USB 3.0 transport's slots, the parsed horizontal layout in the shading
// calculation and the chain reached through hardware initialisation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/temp_dir.h"

namespace zt_profile_test {
namespace {

using fakehw::LegacyDirectTgPort;
using fakehw::LegacyTgModel;

// The four characters pack from the top byte down: 'Z' 0x5A, 'T' 0x54, '0' 0x30, '3' 0x33 give
// 0x5A543033.
constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
// What a scalar key holds after the text parser's preset when no line gave it a value. Mosaic
// takes part too: its four bytes, read as one integer, then also give -1.
constexpr int32_t kUnread = -1;

// ---- profile texts ----------------------------------------------------------

// The scalar lines of a complete profile, one key each.
const std::vector<std::string> kScalarLines = {
    "-Sensor = ZTCCD-HtotalFake",  // holds "Sensor": never a key line
    "-Htotal = 100 // pixel clocks",
    "-Hdummy = 8",
    "-HblackLeft = 160",
    "-HblackRight = 2",
    "-Vtotal = 1040",
    "-Fields = 2",
    "-Mosaic =\tGRBG",
    "-Hrecord = 1392",
    "-Vrecord = 1032",
    "-Horigin = 40",
    "-Vorigin = 6",
    "-BPL_Xoff = 3",
    "-BPL_Yoff = -4",
    "-DefGain = 12",
};

// A profile of the given lines after a comment, then a table line, a blank
// line and (unless left out) a program of three words, with mixed line ends.
std::string Profile(const std::vector<std::string>& scalars, bool program = true) {
  // The line ends are mixed on purpose: CRLF after the comment and the scalar lines, a lone LF as
  // an empty line, then a line of just blank characters. A parser that splits on one style of line
  // end would fail the complete-profile case.
  std::string text = "; zt test profile\r\n";
  for (const std::string& line : scalars) text += line + "\r\n";
  text += "\n:ModeCnt = 0\r\n \t\r\n";
  // Three words are declared and three follow. Tests that append Programs() to this text must
  // count them first: with Programs(2, 10) the total is 3 + 10 + 10 = 23 words.
  if (program) text += "/H1US 3 100\n.00001 00002 FFFFF\n;WF RAM : 3 words\n";
  return text;
}

// The scalar lines with the line of `key` replaced by `lines` (none: the
// line goes).
std::vector<std::string> Replace(const std::string& key, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : kScalarLines) {
    // rfind with position 0 is a starts-with test. The dash in front and the space behind make the
    // match exact, so "-Sensor = ZTCCD-HtotalFake" is not taken for Htotal. A key that matches no
    // line returns the list unchanged, without an error.
    if (line.rfind("-" + key + " ", 0) == 0) {
      out.insert(out.end(), lines.begin(), lines.end());
    } else {
      out.push_back(line);
    }
  }
  return out;
}

// Takes the lines by value, so the shared kScalarLines stays as it is. With at_front the new line
// becomes the first scalar line, which lets a test show that the position of a line matters.
std::vector<std::string> Append(std::vector<std::string> lines, const std::string& last,
                                bool at_front = false) {
  lines.insert(at_front ? lines.begin() : lines.end(), last);
  return lines;
}

// Programs P0.. of `words` words each (the last word FFFFF), eight a line.
std::string Programs(int count, int words) {
  std::string text;
  for (int p = 0; p < count; ++p) {
    // The fields are name, word count and period. For p below 10 the name is two characters long,
    // and callers that rename a program with replace(1, 2, ...) depend on that.
    text += "/P" + std::to_string(p) + " " + std::to_string(words) + " 10\n";
    // Eight words a line is the most the loader takes from one '.' line; a longer line here would
    // lose words. Fourteen words become a line of eight and a line of six.
    for (int w = 0; w < words; w += 8) {
      text += ".";
      for (int k = w; k < words && k < w + 8; ++k) {
        char word[16];
        // Word k of program p is p * 1000 + k, in five hex digits, so a word found in the model
        // can be traced to its program: word 2 of P1 is 1002, written 003EA. The last word is
        // FFFFF instead.
        std::snprintf(word, sizeof word, " %05X", k + 1 == words ? 0xFFFFF : p * 1000 + k);
        text += word;
      }
      text += "\n";
    }
  }
  return text;
}

// ---- the context ------------------------------------------------------------

std::unique_ptr<_CAMERA> BareContext() {
  // Zeroing the whole context gives the tests a known start: counts and flags read 0 and the
  // function slots are null. The parse tests succeed with those null slots, so a filled slot is
  // not a precondition of zt_ParseProfile.
  auto camera = std::make_unique<_CAMERA>();
  std::memset(camera.get(), 0, sizeof(_CAMERA));
  return camera;
}

// Several keys are stored unsigned, where the preset reads 0xFFFFFFFF; the cast turns that into -1
// so that it compares equal to kUnread.
int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }

// The length of four is given explicitly, so no terminator after the mosaic characters is needed.
std::string MosaicOf(_CAMERA* camera) { return std::string(ztctx::mosaic(camera), 4); }

// The fourteen keys as the context holds them, Mosaic as an integer.
std::vector<int32_t> KeysOf(_CAMERA* camera) {
  // memcpy reads the four characters as an integer without an alignment or aliasing assumption.
  // This puts Mosaic in the same list as the numeric keys, where an unread one shows as -1.
  int32_t mosaic = 0;
  std::memcpy(&mosaic, ztctx::mosaic(camera), 4);
  // The order of this list is what the expected vector of the complete-profile case follows; a key
  // moved here must move there as well.
  return {AsInt(*ztctx::htotal(camera)),  *ztctx::vtotal(camera),
          *ztctx::fields(camera),         mosaic,
          *ztctx::hrecord(camera),        *ztctx::vrecord(camera),
          *ztctx::horigin(camera),        *ztctx::vorigin(camera),
          *ztctx::bpl_x_offset(camera),   *ztctx::bpl_y_offset(camera),
          *ztctx::default_gain(camera),   AsInt(*ztctx::hdummy(camera)),
          AsInt(*ztctx::hblack_left(camera)), AsInt(*ztctx::hblack_right(camera))};
}

// ---- scalar keys --------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  int32_t code;
  // Runs on the context after the parse. It may be empty, for a case where the returned code is
  // all that counts.
  std::function<void(_CAMERA*)> check;
};

// Each row is parsed over a context that already holds a complete profile, so a key that kept its
// old value by mistake would show. The two rows with an unknown key differ in its position: on the
// last non-blank line it decides the answer, while followed by known keys it does not.
TEST(ZtProfileKeys, ProfileTextsGiveTheirCodesAndValues) {
  // "-Htotal" is 7 characters, so after this gap the '=' is character 258, past the 255 that a
  // line keeps, and the key has no value to read.
  const std::string long_gap(250, ' ');
  // Here the '=' is character 248 and "77" ends at character 251, so the whole assignment is still
  // within the kept part of the line.
  const std::string short_gap(240, ' ');
  const ParseCase cases[] = {
      {"complete profile", Profile(kScalarLines), KV_OK,
       [](_CAMERA* c) {
         // The Mosaic entry is compared with itself and so always matches; its value is checked by
         // the text comparison that follows.
         EXPECT_EQ((std::vector<int32_t>{100, 1040, 2, KeysOf(c)[3], 1392, 1032, 40, 6, 3, -4,
                                         12, 8, 160, 2}),
                   KeysOf(c));
         EXPECT_EQ("GRBG", MosaicOf(c));
         EXPECT_FLOAT_EQ(0.029879897f, *ztctx::th_a(c));
         EXPECT_FLOAT_EQ(-267.7612f, *ztctx::th_b(c));
       }},
      {"Htotal not a number", Profile(Replace("Htotal", {"-Htotal = abc"})), KV_INCOMPLETE_TM,
       [](_CAMERA* c) { EXPECT_EQ(kUnread, AsInt(*ztctx::htotal(c))); }},
      {"comment holding Vtotal", Profile(Replace("Vtotal", {"-Vtotal = 1040", ";Vtotal = 5"})),
       KV_OK, [](_CAMERA* c) { EXPECT_EQ(1040, *ztctx::vtotal(c)); }},
      {"HblackLeftTotal is HblackLeft",
       Profile(Replace("HblackLeft", {"-HblackLeftTotal = 33"})), KV_OK,
       [](_CAMERA* c) {
         // Keys are found as substrings of the line: "HblackLeftTotal" contains "HblackLeft" and
         // gives it 33. It does not contain "Htotal", as the case of the 't' differs.
         EXPECT_EQ(33, AsInt(*ztctx::hblack_left(c)));
         EXPECT_EQ(2, AsInt(*ztctx::hblack_right(c)));
       }},
      {"Mosaic=RGGB", Profile(Replace("Mosaic", {"-Mosaic=RGGB"})), KV_OK,
       [](_CAMERA* c) { EXPECT_EQ("RGGB", MosaicOf(c)); }},
      {"the first key of the order wins", Profile(Append(kScalarLines, "-Hdummy_Htotal = 7")),
       KV_OK,
       [](_CAMERA* c) {
         // The line "-Hdummy_Htotal = 7" contains two keys. Htotal comes first in the search order
         // and takes the 7, replacing the 100 of its earlier line, while Hdummy keeps the 8 of its
         // own line.
         EXPECT_EQ(7, AsInt(*ztctx::htotal(c)));
         EXPECT_EQ(8, AsInt(*ztctx::hdummy(c)));
       }},
      {"a key missing", Profile(Replace("DefGain", {})), KV_INCOMPLETE_TM,
       [](_CAMERA* c) { EXPECT_EQ(kUnread, *ztctx::default_gain(c)); }},
      {"unknown key on the last non-blank line",
       Profile(kScalarLines) + "-Tmin = -10\r\n \t\r\n", KV_INVALID_TM_TAG,
       [](_CAMERA* c) { EXPECT_EQ(100, AsInt(*ztctx::htotal(c))); }},
      {"unknown key before others", Profile(Append(kScalarLines, "-Tmin = -10", true)), KV_OK,
       nullptr},
      {"a value beyond 32 bits leaves the key",
       Profile(Replace("Vtotal", {"-Vtotal = 1040", "-Vtotal = 4294968336"})), KV_OK,
       [](_CAMERA* c) { EXPECT_EQ(1040, *ztctx::vtotal(c)); }},
      {"'=' past the 255 characters a line keeps",
       Profile(Replace("Htotal", {"-Htotal" + long_gap + "= 77"})), KV_INCOMPLETE_TM,
       [](_CAMERA* c) {
         EXPECT_EQ(kUnread, AsInt(*ztctx::htotal(c)));
         // The surplus of an overlong line is dropped up to its line end. Were it handed on as a
         // line of its own, reading would fall out of step with the text.
         EXPECT_EQ(8, AsInt(*ztctx::hdummy(c))) << "the next line is read whole";
       }},
      {"value within the 255 characters",
       Profile(Replace("Htotal", {"-Htotal" + short_gap + "= 77"})), KV_OK,
       [](_CAMERA* c) { EXPECT_EQ(77, AsInt(*ztctx::htotal(c))); }},
  };
  for (const ParseCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh context for each row keeps a failing row from affecting the next one.
    auto camera = BareContext();
    // Values of an earlier profile never count as read.
    ASSERT_EQ(KV_OK,
              zt_ParseTGProfileText(nullptr, camera.get(), Profile(kScalarLines).c_str()));
    // The handle is null because the text parser works on the context alone; no transport is
    // involved at this stage.
    EXPECT_EQ(test.code, zt_ParseTGProfileText(nullptr, camera.get(), test.text.c_str()));
    if (test.check) test.check(camera.get());
  }
}

// The first parse fills the keys with real values, so that the preset made by the second one is
// visible. A null text behaves as a text without key lines.
TEST(ZtProfileKeys, NoTextPresetsEveryKeyAndAnswersIncomplete) {
  auto camera = BareContext();
  ASSERT_EQ(KV_OK, zt_ParseTGProfileText(nullptr, camera.get(), Profile(kScalarLines).c_str()));
  *ztctx::th_a(camera.get()) = 1.0f;
  EXPECT_EQ(KV_INCOMPLETE_TM, zt_ParseTGProfileText(nullptr, camera.get(), nullptr));
  // Parentheses, not braces: this is fourteen elements of -1. With braces it would be a vector of
  // the two numbers 14 and -1.
  EXPECT_EQ(std::vector<int32_t>(14, kUnread), KeysOf(camera.get()));
  // th_a was overwritten with 1.0 before this parse, so its return to the constant shows that the
  // parser sets it even when there is no text to read.
  EXPECT_FLOAT_EQ(0.029879897f, *ztctx::th_a(camera.get()));
  EXPECT_FLOAT_EQ(-267.7612f, *ztctx::th_b(camera.get()));
}

// Calls the line parser directly. Unlike the text parser it does no preset and no completeness
// check, so a value stored beforehand shows whether a line was taken.
TEST(ZtProfileKeys, OnlyDashLinesWithoutSensorAreKeyLines) {
  auto camera = BareContext();
  *ztctx::vtotal(camera.get()) = 5;
  // These lines name Vtotal but are not key lines: the first character must be a dash, which rules
  // out the one with a leading space, and the word "Sensor" anywhere excludes a dash line.
  const char* ignored[] = {";Vtotal = 9", ":Vtotal = 9", "/Vtotal 9 9", "Vtotal = 9",
                           "-Sensor Vtotal = 9", " -Vtotal = 9"};
  for (const char* line : ignored) {
    EXPECT_EQ(KV_OK, zt_ParseProfileKeys(camera.get(), line)) << line;
  }
  EXPECT_EQ(5, *ztctx::vtotal(camera.get()));
  // A dash line without any known key is an error, whereas a known key without a readable number
  // is accepted and leaves the value alone. That gap is reported later by the text parser, as
  // KV_INCOMPLETE_TM.
  EXPECT_EQ(KV_INVALID_TM_TAG, zt_ParseProfileKeys(camera.get(), "-Tmin = 3"));
  EXPECT_EQ(KV_OK, zt_ParseProfileKeys(camera.get(), "-Vtotal = x")) << "a key without value";
  EXPECT_EQ(5, *ztctx::vtotal(camera.get()));
  // A Mosaic line without a value keeps the old one.
  std::memcpy(ztctx::mosaic(camera.get()), "BGGR", 4);
  // Blanks after the '=' are no value, and in the line after this one the '=' itself is absent;
  // both leave the four characters untouched.
  EXPECT_EQ(KV_OK, zt_ParseProfileKeys(camera.get(), "-Mosaic = \t"));
  EXPECT_EQ(KV_OK, zt_ParseProfileKeys(camera.get(), "-Mosaic RGGB"));
  EXPECT_EQ("BGGR", MosaicOf(camera.get()));
}

TEST(ZtProfileKeys, IntegerReaderTakesDecimalsThatFit32Bits) {
  struct Case {
    const char* line;
    // The reader's answer: 1 when a number was stored, 0 when nothing was.
    int32_t read;
    int32_t value;
  };
  // The rows cover both ends of the 32-bit range and the first value beyond each. The number
  // starts after the '=' and any blanks, may carry a sign and ends at the first non-digit, so
  // "+12abc" gives 12. A blank between sign and digits, as in "- 5", makes it no number.
  const Case cases[] = {
      {"-Vtotal = 42", 1, 42},
      {"-Vtotal=\t -7 // comment", 1, -7},
      {"-Vtotal = +12abc", 1, 12},
      {"-Vtotal = 2147483647", 1, 2147483647},
      {"-Vtotal = -2147483648", 1, INT32_MIN},
      {"-Vtotal = 2147483648", 0, 99},
      {"-Vtotal = -2147483649", 0, 99},
      {"-Vtotal = 99999999999999999999999", 0, 99},
      {"-Vtotal = ", 0, 99},
      {"-Vtotal 5", 0, 99},
      {"-Vtotal = abc", 0, 99},
      {"-Vtotal = - 5", 0, 99},
  };
  for (const Case& test : cases) {
    // 99 appears in no line of the table, so finding it afterwards proves that a refused number
    // did not write to the output.
    int32_t value = 99;
    EXPECT_EQ(test.read, zt_ReadProfileInt(test.line, &value)) << test.line;
    EXPECT_EQ(test.value, value) << test.line;
  }
}

// ---- the program loader and the parser on the model ---------------------------

// A handle whose transport is the kit's direct port to a TG model, and a
// bare context.
class ZtOnModel : public ::testing::Test {
 protected:
  ZtOnModel()
      : model_(std::make_shared<LegacyTgModel>()),
        port_(model_),
        handle_(std::make_unique<ZTDEVICEHANDLE>()),
        camera_(BareContext()) {
    // After this the handle's transport operations are those of port_, so what the code under test
    // sends is logged by the port and lands in model_.
    port_.Install(handle_.get());
  }

  std::vector<LegacyDirectTgPort::TgAccess> Blocks() const {
    std::vector<LegacyDirectTgPort::TgAccess> blocks;
    for (const auto& access : port_.tg_accesses()) {
      // The port logs all its TG accesses; the tests on program loading care about the block
      // transfers, and dropping the rest keeps their indices simple.
      if (access.block) blocks.push_back(access);
    }
    return blocks;
  }
  // The index is not checked; pass one below the program count, or an entry the test knows to be
  // filled.
  const ZtProgramEntry& Program(uint32_t i) { return ztTgPrograms(camera_.get())[i]; }

  // Declaration order matters here. Members are built in this order, so model_ exists when port_
  // is made from it, and they go in reverse, so the handle is gone before the port whose
  // operations it holds.
  std::shared_ptr<LegacyTgModel> model_;
  LegacyDirectTgPort port_;
  std::unique_ptr<ZTDEVICEHANDLE> handle_;
  std::unique_ptr<_CAMERA> camera_;
};

TEST_F(ZtOnModel, ProgramsStartAfterTheWordsBeforeThemAndGoToTheTgInBlocks) {
  // The text mixes a scalar line, which the loader skips, with three programs: P0 of 14 words, a
  // second P0 renamed RD1 with 3, and H7US, whose header has a surplus field and whose line lists
  // ten words.
  const std::string text = "-Htotal = 5\n" + Programs(1, 14) + Programs(1, 3).replace(1, 2, "RD1") +
                           "/H7US 9 70 extra\n.1 2 3 4 5 6 7 8 9 A\n";
  EXPECT_EQ(3, zt_LoadTGProgram(handle_.get(), camera_.get(), text.c_str()));
  EXPECT_EQ(3u, *ztctx::tg_program_count(camera_.get()));
  EXPECT_EQ("P0", std::string(Program(0).name));
  // Programs start at 256 and advance by one for every two words before them. RD1 follows 14 words
  // and starts at 256 + 7 = 263; H7US follows 17 and starts at 256 + 8 = 264, as the division
  // drops the remainder.
  EXPECT_EQ(256u, Program(0).start);
  EXPECT_EQ(14, Program(0).words);
  EXPECT_EQ(10, Program(0).period);
  EXPECT_EQ("RD1", std::string(Program(1).name));
  EXPECT_EQ(263u, Program(1).start);
  EXPECT_EQ(3, Program(1).words);
  EXPECT_EQ("H7US", std::string(Program(2).name));
  EXPECT_EQ(256u + 17 / 2, Program(2).start);
  EXPECT_EQ(70, Program(2).period);
  // A '.' line gives at most eight words.
  ASSERT_EQ(25u, *ztctx::tg_program_word_count(camera_.get()));

  std::vector<uint32_t> expected;
  // P0 gives 0 to 12 and FFFFF, RD1 gives 0, 1 and FFFFF, and H7US the first eight of its ten
  // words: 14 + 3 + 8 = 25.
  for (int k = 0; k < 13; ++k) expected.push_back(static_cast<uint32_t>(k));
  expected.push_back(0xFFFFF);
  expected.insert(expected.end(), {0, 1, 0xFFFFF, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(expected, model_->ZtWords(LegacyTgModel::kZtProgramWords, 25));
  EXPECT_EQ(25u, model_->zt_words_written());
  // A block carries at most 16 words of four bytes. The 25 words split into 16 (64 bytes) and 9
  // (36 bytes), and the address moves on by 0x20 for a full block, half its byte length.
  const auto blocks = Blocks();
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(0x5400u, blocks[0].address);
  EXPECT_EQ(64u, blocks[0].length);
  EXPECT_EQ(0x5420u, blocks[1].address);
  EXPECT_EQ(36u, blocks[1].length);
  // The load starts with TG control 1 and marks the sequence for a new load.
  EXPECT_EQ(std::vector<uint32_t>{1}, model_->zt_control_log());
  EXPECT_EQ(1u, *ztctx::tg_stopped(camera_.get()));
  EXPECT_EQ(1u, *ztctx::field_parity(camera_.get()));
  EXPECT_EQ(1u, *ztctx::field_description_index(camera_.get()));
}

// Text is checked as a whole before any word goes out, so a refusal at the very end still leaves
// the program memory untouched. The control word is sent before that check and appears in every
// row.
TEST(ZtProgramLoader, ProfilesThatLoadNothingOrAreRefusedWriteNoBlock) {
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
    uint32_t programs;  // left in the table
  };
  // A text without programs is no error and answers 0. The limits are 32 programs and 512 words.
  // After a refusal the table keeps the entries made so far, for example 32 of the 33, but the
  // word count is 0; a caller must therefore not rely on the program count alone.
  const Case cases[] = {
      {"no program line", Profile(kScalarLines, false), 0, 0},
      {"a header of one field", Programs(2, 4) + "/P9\n" + Programs(1, 4), kZtLoadRefused, 2},
      {"a header whose count is no number", "/P0 many 10\n.1 FFFFF\n", kZtLoadRefused, 0},
      {"33 programs", Programs(33, 2), kZtLoadRefused, 32},
      {"600 words", Programs(3, 200), kZtLoadRefused, 3},
      {"513 words", Programs(1, 512) + ".1\n", kZtLoadRefused, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto model = std::make_shared<LegacyTgModel>();
    LegacyDirectTgPort port(model);
    auto handle = std::make_unique<ZTDEVICEHANDLE>();
    port.Install(handle.get());
    auto camera = BareContext();
    *ztctx::tg_program_count(camera.get()) = 7;
    *ztctx::tg_program_word_count(camera.get()) = 70;
    // Both counts held leftovers, 7 and 70, before this call, so the zeros expected below come
    // from the loader itself and not from the cleared context.
    EXPECT_EQ(test.result, zt_LoadTGProgram(handle.get(), camera.get(), test.text.c_str()));
    EXPECT_EQ(test.programs, *ztctx::tg_program_count(camera.get()));
    EXPECT_EQ(0u, *ztctx::tg_program_word_count(camera.get()));
    EXPECT_TRUE(port.tg_accesses().empty());
    EXPECT_EQ(0u, model->zt_words_written());
    EXPECT_EQ(std::vector<uint32_t>{1}, model->zt_control_log());
  }
}

// Exactly at both limits: 32 programs of 16 words are 512 words. One more of either is refused in
// the table above.
TEST_F(ZtOnModel, TheLargestProgramTextFitsTheTables) {
  const std::string text = Programs(31, 16) + Programs(1, 16).replace(1, 2, "LAST");
  EXPECT_EQ(32, zt_LoadTGProgram(handle_.get(), camera_.get(), text.c_str()));
  EXPECT_EQ(512u, *ztctx::tg_program_word_count(camera_.get()));
  EXPECT_EQ("LAST", std::string(Program(31).name));
  // 31 programs of 16 words come before it, 496 words or 248 steps, so the start is 504.
  EXPECT_EQ(256u + 31 * 8, Program(31).start);
  const auto blocks = Blocks();
  ASSERT_EQ(32u, blocks.size());
  // 512 words make 32 full blocks; the last begins 31 steps of 32 after 0x5400, at 0x57E0.
  EXPECT_EQ(0x5400u + 31 * 32, blocks[31].address);
  EXPECT_EQ(0xFFFFFu, model_->ZtWords(LegacyTgModel::kZtProgramWords, 512)[511]);
}

// The 19-character name is cut to 15, but the rest of the header is still read in its place: count
// 1 and period 5. The word directly after the dot also shows that no blank is needed there.
TEST_F(ZtOnModel, ALongProgramNameKeepsFifteenCharacters) {
  EXPECT_EQ(1, zt_LoadTGProgram(handle_.get(), camera_.get(),
                                "/ABCDEFGHIJKLMNOPQRS 1 5\n.FFFFF\n"));
  EXPECT_EQ("ABCDEFGHIJKLMNO", std::string(Program(0).name));
  EXPECT_EQ(1, Program(0).words);
  EXPECT_EQ(5, Program(0).period);
}

// The fifty set-up words as (register, value), in the order the TG takes them.
const std::vector<LegacyTgModel::ZtRegisterWrite> kSetupWords = {
    {16, 0x1},      {16, 0x0},      {18, 0x0},      {18, 0x1},      {20, 0x1},
    {0, 0x4},       {1, 0x0},       {2, 0x10},      {3, 0x4},       {4, 0x64},
    {5, 0x0},       {17, 0x1},      {19, 0x0},      {21, 0x0},      {22, 0x0},
    {23, 0x1},      {24, 0x0},      {25, 0x1},      {26, 0x1},      {32, 0xF},
    {33, 0xFFFFFF}, {34, 0xFFFFFF}, {35, 0xB7CB4A}, {37, 0xE4},     {38, 0x2},
    {39, 0x5},      {40, 0xFFF},    {48, 0x0},      {49, 0x108000}, {53, 0x0},
    {54, 0xFFF},    {55, 0xFFF},    {56, 0xFFF},    {64, 0x0},      {65, 0x0},
    {66, 0x1},      {67, 0xF},      {68, 0x100000}, {69, 0xFFFFFF}, {70, 0xFFFFFF},
    {80, 0x0},      {81, 0xFFF},    {82, 0xFFF},    {83, 0xFFF},    {96, 0x1001},
    {97, 0x801},    {98, 0x36DB},   {99, 0x24},     {100, 0x10},    {20, 0x0},
};

// The quadlets a good parse sends: control 1, the set-up words, control 1
// again from the program loader.
std::vector<LegacyDirectTgPort::QletWrite> ParseQuadlets() {
  // These are 1 + 50 + 1 = 52 quadlets, and their positions matter to the tests that make the nth
  // write fail.
  std::vector<LegacyDirectTgPort::QletWrite> writes{{kZtRegTgControl, 1}};
  // One quadlet holds the value in its upper 24 bits and the register number in the low 8.
  // Register 35 (0x23) with 0xB7CB4A goes out as 0xB7CB4A23.
  for (const auto& w : kSetupWords) writes.push_back({kZtRegTgIndirect, w.value << 8 | w.reg});
  writes.push_back({kZtRegTgControl, 1});
  return writes;
}

// An install directory with a "config.ini" (restored on destruction).
class ConfigDirectory {
 public:
  // The file is written before the directory is switched, so the library never sees the new
  // directory without its configuration.
  explicit ConfigDirectory(const std::string& config) : dir_("zt_profile") {
    path_ = dir_.path().string() + "/";
    Write(config);
    previous_ = com_SetInstallDirectory(path_.c_str());
  }
  // The body runs before the members are destroyed, so the previous directory is back in place
  // while path_ and the temporary directory still exist.
  ~ConfigDirectory() { com_SetInstallDirectory(previous_); }
  // Replaces the file while the directory stays installed, which lets a test see whether the
  // configuration is read a second time.
  void Write(const std::string& config) { dir_.File("config.ini", config); }

 private:
  kvtest::TempDir dir_;
  std::string path_;
  // The directory that was set before this object. Instances must end in reverse order of
  // creation, as scopes give it, or the wrong one is restored.
  const char* previous_ = nullptr;
};

// The full successful path: control word, set-up words, then the loader with its own control word
// and the blocks.
TEST_F(ZtOnModel, AParsedProfileSendsTheSetupWordsThenItsPrograms) {
  ConfigDirectory config("[TrelNova\\zt40api]\nPPTB = 40\nDoBPC = 1\n");
  const std::string text = Profile(kScalarLines) + Programs(2, 10);
  ASSERT_EQ(KV_OK, zt_ParseProfile(handle_.get(), camera_.get(), text.c_str()));
  EXPECT_EQ(ParseQuadlets(), port_.qlet_writes());
  EXPECT_EQ(kSetupWords, model_->zt_register_log());
  EXPECT_EQ(0xB7CB4Au, model_->ZtRegister(35).value_or(0));
  // The fifth set-up word sets register 20 to 1 and the fiftieth clears it, so the order of the
  // list matters: with the last word lost the register would stay at 1. The fallback 7 makes an
  // unwritten register fail too.
  EXPECT_EQ(0u, model_->ZtRegister(20).value_or(7)) << "register 20 ends at 0";
  EXPECT_EQ((std::vector<uint32_t>{1, 1}), model_->zt_control_log());
  // The profile's three programs: 3 + 10 + 10 words in two blocks.
  EXPECT_EQ(3u, *ztctx::tg_program_count(camera_.get()));
  const auto blocks = Blocks();
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(0x5400u, blocks[0].address);
  EXPECT_EQ(0x5420u, blocks[1].address);
  // 23 words are one full block of 16 and a rest of 7.
  EXPECT_EQ(7u * 4, blocks[1].length);
  EXPECT_EQ(100u, *ztctx::htotal(camera_.get()));

  // The configuration, read once per context.
  EXPECT_EQ(40u, *ztctx::pptb(camera_.get()));
  EXPECT_EQ(40u, *ztctx::pptb_working(camera_.get()));
  EXPECT_EQ(1u, *ztctx::do_bpc(camera_.get()));
  EXPECT_EQ(0u, *ztctx::exposure_min(camera_.get()));
  EXPECT_EQ(900000000u, *ztctx::exposure_max(camera_.get()));
  EXPECT_EQ(1u, *ztctx::profile_applied_once(camera_.get()));
  EXPECT_EQ(1u, *ztctx::field_description_index(camera_.get()));
  // The file now says 7 and the working value is moved to 41. A second parse that read the
  // configuration again would show 7 in both; keeping 40 and 41 shows that it does not undo
  // changes made to the working value.
  config.Write("[TrelNova\\zt40api]\nPPTB = 7\n");
  *ztctx::pptb_working(camera_.get()) = 41;
  ASSERT_EQ(KV_OK, zt_ParseProfile(handle_.get(), camera_.get(), text.c_str()));
  EXPECT_EQ(40u, *ztctx::pptb(camera_.get()));
  EXPECT_EQ(41u, *ztctx::pptb_working(camera_.get()));
}

TEST_F(ZtOnModel, AFailedParseSendsOnlyTheControlWordAndReadsTheDefaults) {
  ConfigDirectory config("[other]\nPPTB = 40\n");
  // One scalar key is missing while the program is valid, so the failure comes from the keys and
  // must stop the chain before the set-up words.
  const std::string text = Profile(Replace("Fields", {})) + Programs(1, 4);
  EXPECT_EQ(KV_INCOMPLETE_TM, zt_ParseProfile(handle_.get(), camera_.get(), text.c_str()));
  EXPECT_EQ((std::vector<LegacyDirectTgPort::QletWrite>{{kZtRegTgControl, 1}}),
            port_.qlet_writes());
  EXPECT_TRUE(model_->zt_register_log().empty());
  EXPECT_TRUE(port_.tg_accesses().empty());
  EXPECT_EQ(0u, *ztctx::tg_program_count(camera_.get()));
  // The file has a PPTB of 40 but under another section, so the default of 100 applies. Reading
  // the configuration does not depend on the parse succeeding.
  EXPECT_EQ(100u, *ztctx::pptb(camera_.get()));
  EXPECT_EQ(0u, *ztctx::do_bpc(camera_.get()));
  EXPECT_EQ(900000000u, *ztctx::exposure_max(camera_.get()));
  EXPECT_EQ(1u, *ztctx::tg_stopped(camera_.get()));
  EXPECT_EQ(0u, *ztctx::profile_applied_once(camera_.get()));
}

TEST_F(ZtOnModel, AProgramTextTheLoaderRefusesRefusesTheProfile) {
  // The scalar keys are complete, so only the program loader sees the fault.
  const std::pair<const char*, std::string> cases[] = {
      {"a header of one field", Programs(2, 4) + "/P9\n" + Programs(1, 4)},
      {"33 programs", Programs(33, 2)},
      {"513 words", Programs(1, 512) + ".1\n"},
  };
  for (const auto& [name, programs] : cases) {
    SCOPED_TRACE(name);
    ConfigDirectory config("[TrelNova\\zt40api]\nPPTB = 40\n");
    auto model = std::make_shared<LegacyTgModel>();
    LegacyDirectTgPort port(model);
    auto handle = std::make_unique<ZTDEVICEHANDLE>();
    port.Install(handle.get());
    auto camera = BareContext();
    // Profile() brings its own program of three words, so the totals are higher than the row names
    // say: 34 programs and 516 words, both over the limits.
    const std::string text = Profile(kScalarLines) + programs;
    // The loader's refusal is translated to a code for the whole profile, different from the
    // KV_INCOMPLETE_TM of a missing key.
    EXPECT_EQ(KV_INVALID_TM_FILE, zt_ParseProfile(handle.get(), camera.get(), text.c_str()));
    EXPECT_EQ(0u, model->zt_words_written()) << "no program word reached the TG";
    EXPECT_EQ(0u, *ztctx::profile_applied_once(camera.get()));
    EXPECT_EQ(1u, *ztctx::tg_stopped(camera.get()));
    EXPECT_EQ(40u, *ztctx::pptb(camera.get())) << "the configuration is still read";
  }
}

// A program whose words the transport did not carry is not loaded: the
// loader answers the failure, and the word count stays 0.
TEST_F(ZtOnModel, AFailedProgramBlockFailsTheLoad) {
  // Programs(2, 12) is 24 words, a block of 16 and one of 8; the second is made to fail.
  port_.FailTgWriteAt(2);
  *ztctx::tg_program_word_count(camera_.get()) = 70;
  EXPECT_EQ(kZtLoadWriteFailed,
            zt_LoadTGProgram(handle_.get(), camera_.get(), Programs(2, 12).c_str()));
  EXPECT_EQ(0u, *ztctx::tg_program_word_count(camera_.get()));
  EXPECT_EQ(16u, model_->zt_words_written()) << "only the first block landed";
  // The port logs the failed attempt as well, hence two blocks although 16 words arrived.
  EXPECT_EQ(2u, Blocks().size()) << "no block after the failed one";

  // The TG control word failing stops the load before any block.
  auto model = std::make_shared<LegacyTgModel>();
  // A new port and model start with empty logs and no failure set, so the empty access list below
  // speaks for this load alone.
  LegacyDirectTgPort port(model);
  auto handle = std::make_unique<ZTDEVICEHANDLE>();
  port.Install(handle.get());
  port.FailQletWriteAt(1);
  EXPECT_EQ(kZtLoadWriteFailed,
            zt_LoadTGProgram(handle.get(), camera_.get(), Programs(2, 12).c_str()));
  EXPECT_TRUE(port.tg_accesses().empty());
}

// A profile whose control word, set-up words or program words failed on the
// transport is not applied: the transport's code is the answer, and a retry
// on a working transport applies it.
TEST_F(ZtOnModel, AProfileTheTransportDidNotCarryIsNotApplied) {
  struct Case {
    const char* name;
    int failing_qlet;   // the nth quadlet write fails (0: none)
    int failing_block;  // the nth TG block write fails (0: none)
  };
  // Quadlet 1 is the first control word, 2 to 51 are the fifty set-up words and 52 is the loader's
  // control word. The profile's 23 words need two blocks, so there is no third one to fail.
  const Case cases[] = {
      {"the first TG control word", 1, 0},
      {"a set-up word", 10, 0},
      {"the last set-up word", 51, 0},
      {"the loader's TG control word", 52, 0},
      {"the first program block", 0, 1},
      {"the second program block", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDirectory config("[TrelNova\\zt40api]\nPPTB = 40\n");
    auto model = std::make_shared<LegacyTgModel>();
    LegacyDirectTgPort port(model);
    auto handle = std::make_unique<ZTDEVICEHANDLE>();
    port.Install(handle.get());
    auto camera = BareContext();
    const std::string text = Profile(kScalarLines) + Programs(2, 10);
    port.FailQletWriteAt(c.failing_qlet);
    port.FailTgWriteAt(c.failing_block);
    // The transport's own code comes back from each stage, also from the loader, whose
    // kZtLoadWriteFailed does not show at this level.
    EXPECT_EQ(static_cast<int32_t>(LegacyDirectTgPort::kFailed),
              zt_ParseProfile(handle.get(), camera.get(), text.c_str()));
    EXPECT_EQ(0u, *ztctx::profile_applied_once(camera.get()));
    EXPECT_EQ(1u, *ztctx::tg_stopped(camera.get()));
    EXPECT_EQ(40u, *ztctx::pptb(camera.get())) << "the configuration is still read";
    // Zero switches the failure off. The retry uses the same handle and context, so nothing left
    // by the failed attempt may stand in its way.
    port.FailQletWriteAt(0);
    port.FailTgWriteAt(0);
    ASSERT_EQ(KV_OK, zt_ParseProfile(handle.get(), camera.get(), text.c_str()));
    EXPECT_EQ(1u, *ztctx::profile_applied_once(camera.get()));
    EXPECT_EQ(23u, *ztctx::tg_program_word_count(camera.get()));
  }
}

// Stands in for the family's text parser with a fixed answer that a complete profile would not
// give.
int32_t AnswerUnknownTag(ZTDEVICEHANDLE*, _CAMERA*, const char*) { return KV_INVALID_TM_TAG; }

TEST_F(ZtOnModel, TheParseGoesThroughTheContextsTextSlot) {
  ConfigDirectory config("");
  camera_->camera_ftbl.ParseTGProfileText = &AnswerUnknownTag;
  // The text is complete, so this code can come only from the slot; it is passed on unchanged and,
  // like a missing key, stops the chain before the set-up words.
  EXPECT_EQ(KV_INVALID_TM_TAG,
            zt_ParseProfile(handle_.get(), camera_.get(), Profile(kScalarLines).c_str()));
  EXPECT_TRUE(model_->zt_register_log().empty());
}

TEST_F(ZtOnModel, NoTextSendsTheSetupWordsAndNoProgram) {
  ConfigDirectory config("");
  // Differs from zt_ParseTGProfileText, which answers KV_INCOMPLETE_TM to a null text. Here a null
  // text succeeds and the profile counts as applied.
  ASSERT_EQ(KV_OK, zt_ParseProfile(handle_.get(), camera_.get(), nullptr));
  auto expected = ParseQuadlets();
  // Drops the loader's control word from the expected list, since without a text the loader sends
  // nothing.
  expected.pop_back();
  EXPECT_EQ(expected, port_.qlet_writes());
  EXPECT_TRUE(port_.tg_accesses().empty());
  EXPECT_EQ(1u, *ztctx::profile_applied_once(camera_.get()));
}

TEST_F(ZtOnModel, AHandleLackingATgOperationIsRefusedUntouched) {
  const std::string text = Profile(kScalarLines);
  for (bool lacks_block : {true, false}) {
    SCOPED_TRACE(lacks_block ? "no WriteTGBlock" : "no WriteQlet");
    auto handle = std::make_unique<ZTDEVICEHANDLE>();
    // Starts from a complete set of operations and removes one, so the refusal can be traced to
    // that single gap.
    port_.Install(handle.get());
    if (lacks_block) {
      handle->transport.WriteTGBlock = nullptr;
    } else {
      handle->transport.WriteQlet = nullptr;
    }
    // Both operations are checked before anything is sent or stored. The context is shared by all
    // the calls of this test, and it must still be all zero in the fields checked at the end.
    EXPECT_EQ(KV_NOT_SUPPORTED, zt_ParseProfile(handle.get(), camera_.get(), text.c_str()));
    EXPECT_EQ(kZtLoadNoTransport, zt_LoadTGProgram(handle.get(), camera_.get(), text.c_str()));
  }
  EXPECT_EQ(KV_NOT_SUPPORTED, zt_ParseProfile(nullptr, camera_.get(), text.c_str()));
  EXPECT_TRUE(port_.qlet_writes().empty());
  EXPECT_TRUE(port_.tg_accesses().empty());
  EXPECT_EQ(0u, *ztctx::profile_applied_once(camera_.get()));
  EXPECT_EQ(0u, *ztctx::tg_stopped(camera_.get()));
  EXPECT_EQ(0u, *ztctx::htotal(camera_.get())) << "the text is not read";
}

// ---- cameras of the harness -------------------------------------------------------

TEST(ZtProfileCamera, TheUsb3TransportsSlotsAreRefusedAndNothingReachesTheModel) {
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  // This is the condition the refusal depends on: the USB 3.0 transport has no block write. If it
  // gained one, the rest of the test would no longer describe that case.
  ASSERT_EQ(nullptr, handle->transport.WriteTGBlock);
  LegacyTgModel& model = *harness.tg_model();
  const std::string text = Profile(kScalarLines) + Programs(2, 10);
  EXPECT_EQ(KV_NOT_SUPPORTED, zt_ParseProfile(handle, handle->camera, text.c_str()));
  EXPECT_TRUE(model.zt_control_log().empty());
  EXPECT_TRUE(model.zt_register_log().empty());
  EXPECT_EQ(0u, model.zt_words_written());
  EXPECT_EQ(0u, *ztctx::profile_applied_once(handle->camera));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST(ZtProfileCamera, TheKitCamerasDirectPortCarriesTheChainToItsModel) {
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
  // Chosen before Open(), so the handle that Open() returns works through the direct port and,
  // unlike in the test before, has a block write.
  LegacyDirectTgPort& port = harness.UseDirectPort();
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  const std::string text = Profile(kScalarLines) + Programs(1, 20);
  EXPECT_EQ(KV_OK, zt_ParseProfile(handle, handle->camera, text.c_str()));
  LegacyTgModel& model = *harness.tg_model();
  EXPECT_EQ(kSetupWords, model.zt_register_log());
  EXPECT_EQ((std::vector<uint32_t>{1, 1}), model.zt_control_log());
  // The three words of H1US come first, then the twenty of P0: index 2 ends the former and index
  // 22 the latter.
  const auto words = model.ZtWords(LegacyTgModel::kZtProgramWords, 23);
  EXPECT_EQ(0xFFFFFu, words[2]);
  EXPECT_EQ(18u, words[21]);  // P0's nineteenth word, after the three of H1US
  EXPECT_EQ(0xFFFFFu, words[22]);
  EXPECT_EQ(23u, model.zt_words_written());
  size_t blocks = 0;
  for (const auto& access : port.tg_accesses()) blocks += access.block ? 1 : 0;
  EXPECT_EQ(2u, blocks);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

// Frames whose gains differ from unity nearly everywhere.
void ShadingFrames(uint32_t width, uint32_t height, std::vector<uint16_t>* dark,
                   std::vector<uint16_t>* bright) {
  // The width is widened before the multiplication, so the product is not formed in 32 bits.
  dark->resize(static_cast<size_t>(width) * height);
  bright->resize(dark->size());
  // A fixed seed gives the same frames on every run, so a failure can be repeated.
  uint32_t state = 5;
  for (size_t i = 0; i < dark->size(); ++i) {
    // The unsigned product wraps modulo 2^32, as this kind of generator needs. Dark values fall in
    // 60 to 75 and bright ones in 1500 to 1799.
    state = state * 1664525u + 1013904223u;
    (*dark)[i] = static_cast<uint16_t>(60 + (state >> 24) % 16);
    (*bright)[i] = static_cast<uint16_t>(1500 + (state >> 8) % 300);
  }
}

TEST(ZtProfileCamera, AParsedHorizontalLayoutPlacesTheShadingReferenceColumns) {
  kvtest::LegacyCameraHarness harness(kZtCode);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  // Hdummy 8 and HblackRight 2: the first 5 entries of each half row;
  // Htotal 100 and HblackLeft 160: entries 20 to 49.
  ASSERT_EQ(KV_OK, zt_ParseTGProfileText(handle, camera, Profile(kScalarLines).c_str()));
  // The list of reference models is matched by model code, so the camera must carry the code that
  // the list names.
  ztCameraIdentityOf(camera)->model_code = kZtCode;
  constexpr uint32_t kWidth = 128;
  constexpr uint32_t kHeight = 32;
  std::vector<uint16_t> dark;
  std::vector<uint16_t> bright;
  ShadingFrames(kWidth, kHeight, &dark, &bright);
  // The first calculation runs without a reference list and serves as the baseline for the columns
  // that must not change.
  ZtShadingData plain{};
  ASSERT_EQ(KV_OK, ztCalculateShading(handle, &plain, kWidth, kHeight, dark.data(),
                                      bright.data()));
  const ZtModelCodeList list{&kZtCode, 1};
  ztSetShadingReferenceModels(&list);
  ZtShadingData kept{};
  const int32_t result =
      ztCalculateShading(handle, &kept, kWidth, kHeight, dark.data(), bright.data());
  // The list is a global setting that points to a local variable. It is taken back before the
  // result is asserted, because a failed ASSERT returns at once and would leave the pointer behind
  // for later tests.
  ztSetShadingReferenceModels(nullptr);
  ASSERT_EQ(KV_OK, result);
  uint32_t changed = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // The layout repeats in each half of the row: with a width of 128, pixel 84 is column 20 of
      // the right half and so a reference column.
      const uint32_t column = x % (kWidth / 2);
      const bool reference = column < 5 || (column >= 20 && column <= 49);
      const size_t i = static_cast<size_t>(y) * kWidth + x;
      EXPECT_EQ(reference ? kZtShadingUnityGain : plain.gains[i], kept.gains[i]) << x << "," << y;
      // Counts the reference pixels whose gain really was changed, those the baseline did not
      // already have at unity.
      changed += reference && plain.gains[i] != kZtShadingUnityGain ? 1 : 0;
    }
  }
  // There are 5 + 30 = 35 reference columns in a half, 70 in a row and 2240 in the frame.
  // Requiring more than 960 leaves room for gains that happen to be unity.
  EXPECT_GT(changed, kHeight * 30) << "the frames must not give unity gains by themselves";
  // The caller owns both arrays of a result, and they are released with free(), not delete.
  for (ZtShadingData* record : {&plain, &kept}) {
    free(record->offsets);
    free(record->gains);
  }
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST(ZtProfileCamera, HardwareInitialisationRunsTheChainThroughTheFamilysParseProfile) {
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
  // The row ties the model code to its profile name and function table initialiser; the name must
  // equal that of the file added below.
  const ZtModelRow row{{kZtCode, 0, 0}, "ZT03.TM", 0, zt_InitFtbl, 0, kZtModelChoiceNone};
  harness.UseRealFamily(row);
  LegacyDirectTgPort& port = harness.UseDirectPort();
  harness.AddFile("ZT03.TM", Profile(kScalarLines) + Programs(1, 20));
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  ztInitializeHardware(handle);
  _CAMERA* camera = handle->camera;
  // The slots are compared with the family's own functions, so the results below come from the
  // chain as initialisation wired it and not from a direct call.
  EXPECT_EQ(&zt_ParseProfile, camera->camera_ftbl.ParseProfile);
  EXPECT_EQ(&zt_ParseTGProfileText, camera->camera_ftbl.ParseTGProfileText);
  EXPECT_EQ(&zt_ParseProfileKeys, camera->camera_ftbl.ParseProfileKeys);
  LegacyTgModel& model = *harness.tg_model();
  EXPECT_EQ(kSetupWords, model.zt_register_log());
  // Three words of H1US and twenty of P0, in two programs.
  EXPECT_EQ(23u, model.zt_words_written());
  EXPECT_EQ(2u, *ztctx::tg_program_count(camera));
  EXPECT_EQ(1u, *ztctx::profile_applied_once(camera));
  EXPECT_EQ(100u, *ztctx::htotal(camera));
  EXPECT_FALSE(port.qlet_writes().empty());
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace
}  // namespace zt_profile_test
