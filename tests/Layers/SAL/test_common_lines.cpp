// Common sensor handlers over a kit board: digital lines, debounce, user
// outputs, triggers, timestamps, firmware version and device id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using sal_common_test::MakeEnum;

// Behaviours that replace an installed one by plain register storage.
uint32_t Stored(fakehw::Board&, uint32_t stored) { return stored; }
// Also swapped in from inside a write hook, so that a hook meant for one write does not run again
// for the writes that follow.
void NoAction(fakehw::Board&, uint32_t) {}

// ---- translation tables (from the data files) ----

TEST(SalCommonTables, LineSourceValuesTranslateBothWays) {
  // One pair checked in both directions: value is what the feature carries, code is what the
  // register holds. They differ in places, for example value 8 is code 44 and value 100 is code
  // 24.
  struct Case {
    uint32_t value;
    uint32_t code;
  };
  // Spot rows of every run of the table, read off the register description.
  const Case cases[] = {{0, 0},   {1, 1},   {2, 6},   {4, 4},   {8, 44},  {11, 2},
                        {13, 7},  {15, 5},  {16, 9},  {18, 11}, {20, 12}, {31, 23},
                        {32, 32}, {39, 39}, {100, 24}, {107, 31}};
  for (const Case& c : cases) {
    // 0xFFFF is neither a code nor a value in the table, so a lookup that answers true without
    // filling its output fails the comparison.
    uint32_t code = 0xFFFF;
    uint32_t back = 0xFFFF;
    EXPECT_TRUE(SAL_Common_LineSourceToCode(c.value, &code)) << c.value;
    EXPECT_EQ(code, c.code) << c.value;
    EXPECT_TRUE(SAL_Common_LineSourceFromCode(c.code, &back)) << c.code;
    EXPECT_EQ(back, c.value) << c.code;
  }
  // Values in the gaps between the runs and just past the last one, 107. The null output is
  // allowed here: the caller then learns only whether a translation exists.
  for (uint32_t value : {3u, 5u, 9u, 10u, 19u, 40u, 99u, 108u}) {
    EXPECT_FALSE(SAL_Common_LineSourceToCode(value, nullptr)) << value;
  }
  for (uint32_t code : {40u, 41u, 42u, 43u, 45u, 63u}) {
    EXPECT_FALSE(SAL_Common_LineSourceFromCode(code, nullptr)) << code;
  }
  // Every code 0..39 and 44 has exactly one value.
  for (uint32_t code = 0; code < 64; ++code) {
    // The loop stops at 64 because the code is six bits wide in the register, five in bits 6..2
    // and the sixth in bit 31. Codes 40..43 and 45..63 must be refused, so a register that holds
    // one of them cannot be read back as a source.
    const bool expected = code <= 39 || code == 44;
    EXPECT_EQ(SAL_Common_LineSourceFromCode(code, nullptr), expected) << code;
  }
}

TEST(SalCommonTables, TriggerSelectorsAndTimestampResetSources) {
  // Pairs of value and code. Value 3 is a hole, so the translation cannot be a range check with an
  // offset; the codes 0..5 are each used once.
  const uint32_t selectors[][2] = {{0, 1}, {1, 3}, {2, 2}, {4, 0}, {5, 4}, {6, 5}};
  for (const auto& s : selectors) {
    uint32_t code = 99;
    EXPECT_TRUE(SAL_Common_TriggerSelectorToCode(s[0], &code));
    EXPECT_EQ(code, s[1]) << s[0];
  }
  EXPECT_FALSE(SAL_Common_TriggerSelectorToCode(3, nullptr));
  EXPECT_FALSE(SAL_Common_TriggerSelectorToCode(7, nullptr));

  // Pairs of value and code. The order of the codes does not follow the values: 28 becomes 1 while
  // 17 stays 17, so each option depends on its own table row.
  const uint32_t resets[][2] = {{0, 0},  {17, 17}, {20, 18}, {22, 19}, {28, 1},
                                {43, 16}, {44, 20}, {45, 21}, {46, 22}};
  for (const auto& s : resets) {
    uint32_t code = 99;
    EXPECT_TRUE(SAL_Common_TimestampResetSourceToCode(s[0], &code));
    EXPECT_EQ(code, s[1]) << s[0];
  }
  // 18 and 19 both lack a code, but the setter treats them differently: it refuses 18 and takes 19
  // as a reset at once, which needs no source code. The timestamp tests below show both.
  for (uint32_t value : {1u, 18u, 19u, 21u, 27u, 47u}) {
    EXPECT_FALSE(SAL_Common_TimestampResetSourceToCode(value, nullptr)) << value;
  }
}

// ---- line selector, mode, inverter, source ----

TEST(SalCommonLines, LineSelectorWritesBothFieldsAndKeepsTheOthers) {
  // The selector is six bits split over two fields of one register. Example: 21 is binary 010101,
  // so its low four bits give 5 in bits 3..0 and its upper two give 1 in bits 17..16.
  struct Case {
    uint32_t selector;
    uint32_t low;   // bits 3..0
    uint32_t high;  // bits 17..16
  };
  const Case cases[] = {{0, 0, 0}, {5, 5, 0}, {15, 15, 0}, {21, 5, 1}, {63, 15, 3}};
  for (const Case& c : cases) {
    BoardCamera cam;
    // Trigger selector code 3 and user output selector code 2 in place,
    // and stale selector bits that must go.
    cam.SetReg(SAL_REG_SELECTORS, 0xFFFC0000u | (2u << 12) | (3u << 4) | 0x3000Fu);
    ASSERT_EQ(cam.slots().SetLineSelector(cam.ctx(), c.selector), GC_ERR_SUCCESS);
    const uint32_t reg = cam.Reg(SAL_REG_SELECTORS);
    EXPECT_EQ(reg & 0xFu, c.low) << c.selector;
    EXPECT_EQ((reg >> 16) & 3u, c.high) << c.selector;
    // ~0x3000F masks out both selector fields. What remains must equal the preset word, which
    // proves that the setter reads the register first and changes only its own six bits.
    EXPECT_EQ(reg & ~0x3000Fu, 0xFFFC0000u | (2u << 12) | (3u << 4)) << c.selector;
    // The setter also keeps the whole selector in the definition. The line status, line format and
    // settable checks take it from there, so a missing update would make them answer for the wrong
    // line.
    EXPECT_EQ(cam.def().LineSelector.value, c.selector);
  }
}

// Follows a code above 31 through the split field. Source 8 is code 44, or 32 + 12: the 12 goes to
// bits 6..2 and the 32 becomes bit 31. Reading has to join both parts before it translates back to
// 8.
TEST(SalCommonLines, LineSourceEightIsCodeFortyFourAndReadsBack) {
  BoardCamera cam;
  cam.SetReg(SAL_REG_LINE, 0x00000003u);  // inverter and output mode set
  ASSERT_EQ(cam.slots().SetLineSource(cam.ctx(), 8), GC_ERR_SUCCESS);
  const uint32_t reg = cam.Reg(SAL_REG_LINE);
  EXPECT_EQ((reg >> 2) & 0x1Fu, 12u);
  EXPECT_EQ(reg >> 31, 1u);
  // The inverter in bit 0 and the output mode in bit 1 share this register and must survive a
  // change of source.
  EXPECT_EQ(reg & 3u, 3u);
  uint32_t source = 0;
  EXPECT_EQ(cam.slots().GetLineSource(cam.ctx(), &source), GC_ERR_SUCCESS);
  EXPECT_EQ(source, 8u);

  // Back to a source with code bit 5 clear.
  ASSERT_EQ(cam.slots().SetLineSource(cam.ctx(), 100), GC_ERR_SUCCESS);
  // Code 24 fits in bits 6..2, so bit 31 must be cleared by this write. If it stayed set from code
  // 44, the register would read as 32 + 24 = 56, which has no source value.
  EXPECT_EQ(cam.Reg(SAL_REG_LINE), (24u << 2) | 3u);

  cam.SetReg(SAL_REG_LINE, 0x80000000u | (9u << 2));  // code 41 has no value
  // The getter cannot translate 32 + 9 = 41, so it answers an error and logs the raw code, not a
  // source value.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().GetLineSource(cam.ctx(), &source), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_GetLineSource Error: Invalid source received (41)"),
            std::string::npos);
}

// One camera serves the whole table, and the handlers are called directly. A refused value must be
// turned away before the register is written, so that a bad argument leaves the camera as it was.
TEST(SalCommonLines, RefusedValuesWriteNothing) {
  BoardCamera cam;
  struct Case {
    const char* what;
    int32_t (*call)(SAL_Context*);
    const char* message;  // null: refused silently
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointers of the
  // table. 0x10000 is the first value that no longer fits the 16-bit halves in which the user
  // output register holds its values and its mask.
  const Case cases[] = {
      {"line source 3", [](SAL_Context* c) { return SAL_Common_SetLineSource(c, 3); },
       "SAL_Common_SetLineSource Error: Invalid source selected (3)"},
      {"line mode 2", [](SAL_Context* c) { return SAL_Common_SetLineMode(c, 2); },
       "SAL_Common_SetLineMode Error: Invalid line selected"},
      {"line inverter 2", [](SAL_Context* c) { return SAL_Common_SetLineInverter(c, 2); },
       "SAL_Common_SetLineInverter Error: Invalid mode selected 2"},
      {"user output selector 0",
       [](SAL_Context* c) { return SAL_Common_SetUserOutputSelector(c, 0); },
       "SAL_Common_SetUserOutputSelector Error: Invalid output source"},
      {"user output selector 5",
       [](SAL_Context* c) { return SAL_Common_SetUserOutputSelector(c, 5); },
       "SAL_Common_SetUserOutputSelector Error: Invalid output source"},
      {"user output value 2", [](SAL_Context* c) { return SAL_Common_SetUserOutputValue(c, 2); },
       nullptr},
      {"user outputs 0x10000",
       [](SAL_Context* c) { return SAL_Common_SetUserOutputValueAll(c, 0x10000); }, nullptr},
      {"user output mask 0x10000",
       [](SAL_Context* c) { return SAL_Common_SetUserOutputValueAllMask(c, 0x10000); }, nullptr},
      {"trigger selector 3", [](SAL_Context* c) { return SAL_Common_SetTriggerSelector(c, 3); },
       "SAL_Common_SetTriggerSelector Error: Invalid trigger selector"},
      {"trigger mode 2", [](SAL_Context* c) { return SAL_Common_SetTriggerMode(c, 2); }, nullptr},
      {"trigger source 20", [](SAL_Context* c) { return SAL_Common_SetTriggerSource(c, 20); },
       "SAL_Common_SetTriggerSource Error: Invalid trigger source"},
      {"trigger activation 6",
       [](SAL_Context* c) { return SAL_Common_SetTriggerActivation(c, 6); },
       "SAL_Common_SetTriggerActivation Error: Invalid trigger activation"},
      {"trigger overlap 4", [](SAL_Context* c) { return SAL_Common_SetTriggerOverlap(c, 4); },
       "SAL_Common_SetTriggerOverlap Error: Invalid trigger overlap"},
  };
  for (const Case& c : cases) {
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(c.call(cam.ctx()), GC_ERR_INVALID_PARAMETER) << c.what;
    });
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    } else {
      // With no message in the row, the capture has to be empty. This pins the silent refusals, so
      // adding a log line to one of those handlers fails here.
      EXPECT_EQ(log, "") << c.what;
    }
  }
  // Counted once after the loop: a single write by any row makes it fail, though not which row.
  // Use the messages above to find it.
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonLines, ModeInverterStatusAndStatusAll) {
  BoardCamera cam;
  // A status bit is preset so that the two setters below must carry it through their read and
  // write back: 0x40000000 plus mode bit 1 and inverter bit 0 gives 0x40000003.
  cam.SetReg(SAL_REG_LINE, 0x40000000u);  // line 23 high
  ASSERT_EQ(cam.slots().SetLineMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetLineInverter(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_LINE), 0x40000003u);
  // 9 is an impossible answer for a one-bit field, so a getter that leaves its output untouched is
  // noticed.
  uint32_t mode = 9;
  uint32_t inverter = 9;
  EXPECT_EQ(cam.slots().GetLineMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.slots().GetLineInverter(cam.ctx(), &inverter), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(inverter, 1u);
  ASSERT_EQ(cam.slots().SetLineMode(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_LINE), 0x40000001u);

  // Lines 0, 3 and 23 high: status follows the stored line selector.
  cam.SetReg(SAL_REG_LINE, (1u << 7) | (1u << 10) | (1u << 30) | 0x7Fu);
  const uint32_t expected_status[][2] = {{0, 1}, {1, 0}, {3, 1}, {22, 0}, {23, 1}, {24, 0}};
  for (const auto& e : expected_status) {
    cam.def().LineSelector.value = e[0];
    uint32_t status = 9;
    EXPECT_EQ(cam.slots().GetLineStatus(cam.ctx(), &status), GC_ERR_SUCCESS);
    EXPECT_EQ(status, e[1]) << "line " << e[0];
  }
  uint32_t all = 0;
  EXPECT_EQ(cam.slots().GetLineStatusAll(cam.ctx(), &all), GC_ERR_SUCCESS);
  // The whole status word is the register shifted down by 7, so bit n stands for line n and the
  // mode, inverter and source bits below are gone.
  EXPECT_EQ(all, (1u << 0) | (1u << 3) | (1u << 23));
}

// ---- digital-line layouts ----

TEST(SalCommonLines, LineModeAndFormatFollowTheLayoutOfTheType) {
  // What one line of a layout allows. input and output say whether line mode 0 and line mode 1 can
  // be set; a line with neither lies outside the layout.
  struct Case {
    uint32_t type;
    uint32_t selector;
    int32_t format;  // -1: refused
    bool input;
    bool output;
  };
  const Case cases[] = {
      {1, 0, 2, false, true},   {1, 3, 2, false, true},  {1, 5, 0, true, false},
      {1, 6, 0, false, true},   {1, 11, 1, true, true},  {1, 12, -1, false, false},
      {2, 4, 0, true, false},   {2, 5, 0, false, true},  {2, 7, 1, true, true},
      {2, 8, -1, false, false}, {3, 4, 0, true, false},  {3, 6, -1, false, false},
      {5, 4, 2, false, true},   {5, 7, 0, true, false},  {6, 10, 0, false, true},
      {6, 18, 1, true, true},   {6, 19, -1, false, false}, {7, 5, 1, true, true},
      {7, 6, -1, false, true},  {8, 5, 3, false, true},  {8, 6, 1, true, true},
      {9, 2, 2, false, true},   {9, 3, 0, true, false},  {9, 4, 0, false, true},
      {9, 5, -1, false, false},
  };
  for (const Case& c : cases) {
    Attributes attributes;
    attributes.digital_lines_type = c.type;
    BoardCamera cam(attributes);
    // The selector goes straight into the definition, where the format and settable handlers look
    // for it, so no register write is needed to choose the line.
    cam.def().LineSelector.value = c.selector;
    KvLogQuietScope quiet;
    uint32_t format = 99;
    const int32_t r = cam.slots().GetLineFormat(cam.ctx(), &format);
    if (c.format < 0) {
      EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << "type " << c.type << " line " << c.selector;
    } else {
      EXPECT_EQ(r, GC_ERR_SUCCESS) << "type " << c.type << " line " << c.selector;
      EXPECT_EQ(format, static_cast<uint32_t>(c.format)) << "type " << c.type;
    }
    // A line that does not support the mode answers "not settable", also when the line is outside
    // the layout. The format getter answers "invalid parameter" for such a line; callers can tell
    // the two codes apart.
    EXPECT_EQ(cam.slots().IsLineMode_Settable(cam.ctx(), 0),
              c.input ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE)
        << "type " << c.type << " line " << c.selector;
    EXPECT_EQ(cam.slots().IsLineMode_Settable(cam.ctx(), 1),
              c.output ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE)
        << "type " << c.type << " line " << c.selector;
  }
}

// Separates the ways a mode or format can be refused: an undefined layout type, an undefined mode,
// and a line that does not fit the request. The return codes overlap, so the log text is what
// tells them apart.
TEST(SalCommonLines, UndefinedTypesAndModesAreRefusedWithTheirMessages) {
  Attributes attributes;
  attributes.digital_lines_type = 4;
  BoardCamera cam(attributes);
  uint32_t format = 0;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().IsLineMode_Settable(cam.ctx(), 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(cam.slots().GetLineFormat(cam.ctx(), &format), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_IsLineMode_Settable Error: Undefined digital io type (4)"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_GetLineFormat Error: Undefined digital io type"),
            std::string::npos);

  BoardCamera type1;
  type1.def().LineSelector.value = 6;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(type1.slots().IsLineMode_Settable(type1.ctx(), 2), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(type1.slots().IsLineMode_Settable(type1.ctx(), 0), KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_NE(log.find("SAL_Common_IsLineMode_Settable Error: Undefined LineMode (2)"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_IsLineMode_Settable Error: Invalid Line Selector (6)"),
            std::string::npos);

  // Types 3 and 9 name no selector in their format refusal.
  for (uint32_t type : {3u, 9u, 2u}) {
    // Selector 40 lies outside the three layouts. Type 2 is included as the contrast: it puts the
    // number in its message, types 3 and 9 do not.
    Attributes a;
    a.digital_lines_type = type;
    BoardCamera c(a);
    c.def().LineSelector.value = 40;
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(c.slots().GetLineFormat(c.ctx(), &format), GC_ERR_INVALID_PARAMETER);
    });
    const bool names_selector = log.find("Invalid Line Selector (40)") != std::string::npos;
    EXPECT_EQ(names_selector, type == 2) << type << ": " << log;
    EXPECT_NE(log.find("SAL_Common_GetLineFormat Error: Invalid Line Selector"),
              std::string::npos);
  }
}

// ---- debounce ----

class SalCommonDebounce : public ::testing::Test {
 protected:
  // Also called again by SettableChecksRefuseWithoutWriting to undo the changes of the previous
  // row. Anything a row changes there has to be set again here: the selector, the availability and
  // the read hook. The write log and the stored times are not reset.
  void SetUp() override {
    cam_.def().LineSelector.value = 4;  // an input on type 1
    // Both edges get the range 0..1000 and are marked available, because the setters run the
    // settable check first and would refuse without it.
    for (SAL_FeatureRangeU32* r :
         {&cam_.def().LineDebounceTimeRisingEdge, &cam_.def().LineDebounceTimeFallingEdge}) {
      r->available = 1;
      r->min = 0;
      r->max = 1000;
    }
    // Bit 26 is read-only: the camera logic has the debounce feature.
    cam_.board().OnRead(kUnit, SAL_REG_LINE_DEBOUNCE,
                        [](fakehw::Board&, uint32_t stored) { return stored | kPresent; });
  }
  // Set by the read hook on each read, whatever was last written. Without this bit the handlers
  // take the firmware as lacking debounce and refuse.
  static constexpr uint32_t kPresent = 1u << 26;
  BoardCamera cam_;
};

// Time is given in microseconds and written in tenths: 25 becomes 250 and 1000 becomes 10000. Bit
// 23 chooses the rising edge and is left clear for the falling one.
TEST_F(SalCommonDebounce, TimeWritesCarryTheTimeAndTheEdgeBits) {
  ASSERT_EQ(cam_.slots().SetLineDebounceTimeRisingEdge(cam_.ctx(), 25), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.slots().SetLineDebounceTimeFallingEdge(cam_.ctx(), 1000), GC_ERR_SUCCESS);
  // The log holds the words as the handler sent them, without the bit 26 that the read hook adds.
  // A handler that copied its read value back into the write would therefore fail the exact
  // comparisons below.
  const std::vector<uint32_t> writes = cam_.WritesTo(SAL_REG_LINE_DEBOUNCE);
  ASSERT_EQ(writes.size(), 2u);
  // 250 tenths of a microsecond, bits 23, 24 and 25, nothing else.
  EXPECT_EQ(writes[0], 250u | (1u << 23) | (1u << 24) | (1u << 25));
  // The falling edge differs from the rising one only in the time and in bit 23 being clear; bits
  // 24 and 25 go with both.
  EXPECT_EQ(writes[1], 10000u | (1u << 24) | (1u << 25));
  EXPECT_EQ(cam_.def().LineDebounceTimeRisingEdge.value, 25u);
  EXPECT_EQ(cam_.def().LineDebounceTimeFallingEdge.value, 1000u);
}

// Each row breaks one condition of an otherwise valid request, so a refusal can only come from
// that condition. 1001 is the first value above the maximum of 1000.
TEST_F(SalCommonDebounce, SettableChecksRefuseWithoutWriting) {
  struct Case {
    const char* what;
    void (*arrange)(BoardCamera&);
    uint32_t time;
  };
  const Case cases[] = {
      {"not available", [](BoardCamera& c) { c.def().LineDebounceTimeRisingEdge.available = 0; },
       10},
      {"above the maximum", [](BoardCamera&) {}, 1001},
      {"firmware without debounce",
       [](BoardCamera& c) { c.board().OnRead(kUnit, SAL_REG_LINE_DEBOUNCE, Stored); }, 10},
      {"output-only line", [](BoardCamera& c) { c.def().LineSelector.value = 6; }, 10},
  };
  for (const Case& c : cases) {
    // Restores the fixture before each row. Without it the first row's cleared availability would
    // stay and would refuse the later rows for the wrong reason.
    SetUp();
    c.arrange(cam_);
    KvLogQuietScope quiet;
    EXPECT_EQ(cam_.slots().IsLineDebounceTimeRisingEdge_Settable(cam_.ctx(), c.time),
              KVGC_ERR_PARAM_NOT_SETTABLE)
        << c.what;
    // The setter must pass on the code of its settable check unchanged and stop there, before the
    // register and before the kept value.
    EXPECT_EQ(cam_.slots().SetLineDebounceTimeRisingEdge(cam_.ctx(), c.time),
              KVGC_ERR_PARAM_NOT_SETTABLE)
        << c.what;
  }
  // Checked after the loop, since the log and the kept value are not reset between rows: one write
  // or one stored time in any row shows up here.
  EXPECT_TRUE(cam_.WritesTo(SAL_REG_LINE_DEBOUNCE).empty());
  EXPECT_EQ(cam_.def().LineDebounceTimeRisingEdge.value, 0u);
}

// One register serves both edges, so a getter may have to select its edge first. A needless select
// is a needless write, so the test counts them.
TEST_F(SalCommonDebounce, GettersSelectTheEdgeOnlyWhenTheRegisterShowsTheOther) {
  // The register answers the time of the edge last selected.
  uint32_t rising_time = 123;
  uint32_t falling_time = 456;
  // Imitates the edge selection: bit 23 of the written word decides which time the register then
  // shows. The hook holds the two times by reference, so they must outlive it; it is replaced
  // further down before they go out of scope.
  cam_.board().OnWrite(kUnit, SAL_REG_LINE_DEBOUNCE, [&](fakehw::Board& b, uint32_t v) {
    const bool rising = (v & (1u << 23)) != 0;
    b.Set(kUnit, SAL_REG_LINE_DEBOUNCE,
          (1u << 26) | (v & (1u << 25)) | (rising ? (1u << 23) : 0u) |
              (rising ? rising_time : falling_time));
  });
  // Starts with the falling edge showing (bit 23 clear), so the first getter finds its time in
  // place and must not write.
  cam_.SetReg(SAL_REG_LINE_DEBOUNCE, (1u << 26) | (1u << 25) | falling_time);

  uint32_t value = 0;
  ASSERT_EQ(cam_.slots().GetLineDebounceTimeFallingEdge(cam_.ctx(), &value), GC_ERR_SUCCESS);
  // 456 tenths are 45.6 microseconds; the getter cuts to whole microseconds and does not round. In
  // the same way 123 tenths give 12 below.
  EXPECT_EQ(value, 45u);
  EXPECT_TRUE(cam_.WritesTo(SAL_REG_LINE_DEBOUNCE).empty());

  ASSERT_EQ(cam_.slots().GetLineDebounceTimeRisingEdge(cam_.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 12u);
  // The select word carries bit 25 and the edge bit but neither a time nor bit 24, which the
  // setters add when they store a time. It must not look like a time write.
  ASSERT_EQ(cam_.WritesTo(SAL_REG_LINE_DEBOUNCE), (std::vector<uint32_t>{(1u << 25) | (1u << 23)}));

  // The rising edge is already showing, so the second read adds no write and the count stays at 1.
  // Going back to the falling edge then needs one select with bit 23 clear.
  ASSERT_EQ(cam_.slots().GetLineDebounceTimeRisingEdge(cam_.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_LINE_DEBOUNCE).size(), 1u);
  ASSERT_EQ(cam_.slots().GetLineDebounceTimeFallingEdge(cam_.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 45u);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_LINE_DEBOUNCE).back(), 1u << 25);

  // Both hooks are replaced by plain storage so that bit 26 can really be missing. The getter then
  // answers "not available", where the settable check of the setter answers "not settable".
  cam_.board().OnWrite(kUnit, SAL_REG_LINE_DEBOUNCE, NoAction);
  cam_.board().OnRead(kUnit, SAL_REG_LINE_DEBOUNCE, Stored);
  cam_.SetReg(SAL_REG_LINE_DEBOUNCE, 0);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam_.slots().GetLineDebounceTimeRisingEdge(cam_.ctx(), &value),
              GC_ERR_NOT_AVAILABLE);
  });
  EXPECT_NE(log.find("SAL_Common_GetLineDebounceTimeRisingEdge error: FPGA FW does not contain "
                     "this feature"),
            std::string::npos);
}

// ---- user outputs ----

TEST(SalCommonUserOutputs, OneOutputIsWrittenUnderItsOwnMaskAndTheMaskGoesBack) {
  // The user output register holds the mask in its upper 16 bits and the values in its lower 16.
  // Selector 3 is code 2, so this output is bit 2, or 0x0004.
  BoardCamera cam;
  ASSERT_EQ(cam.slots().SetUserOutputSelector(cam.ctx(), 3), GC_ERR_SUCCESS);  // code 2
  EXPECT_EQ((cam.Reg(SAL_REG_SELECTORS) >> 12) & 0xFu, 2u);
  // This mask does not contain bit 2. The setter of a single output therefore has to put its own
  // mask in place and return this one afterwards.
  ASSERT_EQ(cam.slots().SetUserOutputValueAllMask(cam.ctx(), 0x00F0), GC_ERR_SUCCESS);
  // Drops the selector and mask writes made so far, so that the list below holds only what
  // SetUserOutputValue does.
  cam.board().ClearLog();
  cam.SetReg(SAL_REG_USER_OUTPUTS, (0x00F0u << 16) | 0x0001u);

  ASSERT_EQ(cam.slots().SetUserOutputValue(cam.ctx(), 1), GC_ERR_SUCCESS);
  // Three writes in a fixed order: the mask becomes 0x0004 with the old values still below it,
  // then the value 0x0004 is written under that mask, then the mask 0x00F0 returns. Setting the
  // value before the mask would apply it under the caller's mask.
  EXPECT_EQ(cam.WritesTo(SAL_REG_USER_OUTPUTS),
            (std::vector<uint32_t>{0x00040001u, 0x00040004u, 0x00F00004u}));
  // The definition must show the caller's mask, not the temporary 0x0004. A later mask restore
  // reads it from here, so leaking the temporary one would make it permanent.
  EXPECT_EQ(cam.def().UserOutputValueAllMask.value, 0x00F0u);
  EXPECT_EQ(cam.def().UserOutputValueAll.value, 0x0004u);
  EXPECT_EQ(cam.def().UserOutputSelector.value, 3u);

  uint32_t value = 9;
  // The getter picks out the bit of the selected output: 0x0004 shifted down by code 2 gives 1.
  EXPECT_EQ(cam.slots().GetUserOutputValue(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 1u);
  uint32_t all = 0;
  EXPECT_EQ(cam.slots().GetUserOutputValueAll(cam.ctx(), &all), GC_ERR_SUCCESS);
  EXPECT_EQ(all, 0x0004u);
}

// Even when the value cannot be written, the temporary mask must not stay behind. The answer is
// still the error of the value write, although the write that restores the mask succeeds after it.
TEST(SalCommonUserOutputs, AFailingValueWriteAnswersItsCodeAfterTheMaskGoesBack) {
  BoardCamera cam;
  cam.def().UserOutputValueAllMask.value = 0x00F0;
  // The second write of register 29 (the value) fails.
  cam.board().OnWrite(kUnit, SAL_REG_USER_OUTPUTS, [](fakehw::Board& b, uint32_t) {
    // Runs on the first write, the temporary mask, and makes the next one fail. Replacing the hook
    // in the same step keeps it from arming another failure on a later write, so restoring the
    // mask goes through.
    b.FailNext(kUnit, SAL_REG_USER_OUTPUTS, fakehw::Board::Access::kWrite);
    b.OnWrite(kUnit, SAL_REG_USER_OUTPUTS, NoAction);
  });
  KvLogQuietScope quiet;
  EXPECT_EQ(cam.slots().SetUserOutputValue(cam.ctx(), 1), GC_ERR_IO);
  // The failed write is not logged, so only the two mask writes appear. No selector was set, which
  // leaves code 0 and the temporary mask 0x0001.
  EXPECT_EQ(cam.WritesTo(SAL_REG_USER_OUTPUTS), (std::vector<uint32_t>{0x00010000u, 0x00F00000u}));
  EXPECT_EQ(cam.def().UserOutputValueAllMask.value, 0x00F0u);
}

// ---- triggers ----

TEST(SalCommonTriggers, SelectorModeActivationAndOverlapFields) {
  BoardCamera cam;
  cam.SetReg(SAL_REG_SELECTORS, 0x00012005u);  // line selector 21, user output code 2
  ASSERT_EQ(cam.slots().SetTriggerSelector(cam.ctx(), 1), GC_ERR_SUCCESS);  // code 3
  // Trigger selector 1 is code 3 and lands in bits 7..4. The line selector fields and the user
  // output code around it keep their values.
  EXPECT_EQ(cam.Reg(SAL_REG_SELECTORS), 0x00012035u);
  EXPECT_EQ(cam.def().TriggerSelector.value, 1u);

  ASSERT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetTriggerActivation(cam.ctx(), 5), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetTriggerOverlap(cam.ctx(), 2), GC_ERR_SUCCESS);
  // The three setters share one register and each must keep what the others wrote. Mode is bit 7,
  // activation starts at bit 4 and overlap at bit 8, which adds up to 0x2D0.
  EXPECT_EQ(cam.Reg(SAL_REG_TRIGGER), (1u << 7) | (5u << 4) | (2u << 8));
  uint32_t mode = 0, activation = 0, overlap = 0;
  EXPECT_EQ(cam.slots().GetTriggerMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.slots().GetTriggerActivation(cam.ctx(), &activation), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.slots().GetTriggerOverlap(cam.ctx(), &overlap), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(activation, 5u);
  EXPECT_EQ(overlap, 2u);
}

// The source is changed in three writes: activation to 5, new source with activation still at 5,
// then the old activation back. The final register would look the same without the first step, so
// each write is checked.
TEST(SalCommonTriggers, SourceChangesWithTheActivationParkedAndRestored) {
  BoardCamera cam;
  // Activation 3 is the value to be restored. The source bits are all set beforehand, so any bit
  // the new source fails to clear remains visible.
  cam.SetReg(SAL_REG_TRIGGER, (1u << 7) | (3u << 4) | 0xFu | (3u << 11));
  ASSERT_EQ(cam.slots().SetTriggerSource(cam.ctx(), 17), GC_ERR_SUCCESS);
  const std::vector<uint32_t> writes = cam.WritesTo(SAL_REG_TRIGGER);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ((writes[0] >> 4) & 7u, 5u);                      // parked at 5
  // 0x180F covers the two parts of the source, bits 3..0 and bits 12..11. 17 is 16 + 1, which
  // gives 1 in the low part and 1 in the high part.
  EXPECT_EQ(writes[1] & 0x180Fu, 1u | (1u << 11));           // source 17
  EXPECT_EQ((writes[1] >> 4) & 7u, 5u);
  EXPECT_EQ(writes[2], (1u << 7) | (3u << 4) | 1u | (1u << 11));  // activation 3 again
  uint32_t source = 0;
  EXPECT_EQ(cam.slots().GetTriggerSource(cam.ctx(), &source), GC_ERR_SUCCESS);
  EXPECT_EQ(source, 17u);
}

// The register counts 250 ticks per microsecond, less a fixed 7, and bit 31 switches the delay on.
// The getter adds the 7 again, so the time read back equals the time that took effect.
TEST(SalCommonTriggers, DelayWordsAndTheirReadBack) {
  BoardCamera cam;
  // The minimum of 0 lets 0.05 pass the settable check. The handler then applies its own lower
  // limit of 0.08, which is a warning and not a refusal.
  cam.def().TriggerDelay.available = 1;
  cam.def().TriggerDelay.min = 0.0f;
  cam.def().TriggerDelay.max = 1000000.0f;

  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    ASSERT_EQ(cam.slots().SetTriggerDelay(cam.ctx(), 0.05f), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("SAL_Common_SetTriggerDelay Warning: Trigger delay value: 0.050000 us was "
                     "limited by min: 0.080000"),
            std::string::npos);
  // 0.08 microseconds are 20 ticks; less 7 leaves 13, or 0x0D, with bit 31 set.
  EXPECT_EQ(cam.Reg(SAL_REG_TRIGGER_DELAY), 0x8000000Du);
  float delay = -1.0f;
  ASSERT_EQ(cam.slots().GetTriggerDelay(cam.ctx(), &delay), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(delay, 0.08f);

  ASSERT_EQ(cam.slots().SetTriggerDelay(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TRIGGER_DELAY), 0x80000000u | 2493u);  // 2500 ticks - 7
  ASSERT_EQ(cam.slots().GetTriggerDelay(cam.ctx(), &delay), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(delay, 10.0f);

  // 0 switches the delay off and keeps the tick field.
  ASSERT_EQ(cam.slots().SetTriggerDelay(cam.ctx(), 0.0f), GC_ERR_SUCCESS);
  // Only bit 31 was cleared. The getter must look at that bit first, since the 2493 still in the
  // field would otherwise read as 10 microseconds.
  EXPECT_EQ(cam.Reg(SAL_REG_TRIGGER_DELAY), 2493u);
  ASSERT_EQ(cam.slots().GetTriggerDelay(cam.ctx(), &delay), GC_ERR_SUCCESS);
  EXPECT_EQ(delay, 0.0f);

  // Outside the definition's range the settable check refuses.
  KvLogQuietScope quiet;
  cam.board().ClearLog();
  // A value above the maximum is refused outright, unlike one below the handler's 0.08, which is
  // raised to it.
  EXPECT_EQ(cam.slots().SetTriggerDelay(cam.ctx(), 2000000.0f), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonTriggers, SoftwareTriggerSetsBitTenUnlessTriggerWidth) {
  BoardCamera cam;
  cam.SetReg(SAL_REG_TRIGGER, 0x81u);
  // Bit 10 is 0x400, added to the 0x81 already there: mode and source must stay, because the
  // trigger depends on them.
  ASSERT_EQ(cam.slots().TriggerSoftware(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TRIGGER), 0x481u);
  // The exposure mode is taken from the definition, not from a register. 2 is trigger width, for
  // which the handler refuses before it writes.
  cam.def().ExposureMode.value = 2;
  cam.board().ClearLog();
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(cam.slots().TriggerSoftware(cam.ctx()), GC_ERR_NOT_IMPLEMENTED);
  });
  EXPECT_NE(log.find("not implemented for ExposureMode==TriggerWidth"), std::string::npos);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonTriggers, RunningAcquisitionRefusesModeAndDelay) {
  BoardCamera cam;
  // Availability and a range that contains 1.0 are set up so that the running acquisition is the
  // only reason left to refuse the delay.
  cam.def().TriggerDelay.available = 1;
  cam.def().TriggerDelay.max = 100.0f;
  cam.ctx()->acquisition_running = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetTriggerMode(cam.ctx(), 1), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam.slots().SetTriggerDelay(cam.ctx(), 1.0f), GC_ERR_ACCESS_DENIED);
  });
  EXPECT_NE(log.find("SAL_Common_SetTriggerMode ERROR: acquisition is running"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_SetTriggerDelay ERROR: acquisition is running"),
            std::string::npos);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// ---- timestamps ----

TEST(SalCommonTimestamp, LatchedCounterIsReturnedInNanoseconds) {
  BoardCamera cam;
  // A counter above 32 bits, so the result is only right if the high word is read and joined to
  // the low one. At 4 ns per tick, 2^32 + 16 ticks are 17179869248 ns.
  fakehw::InstallTimestampLatch(cam.board(), kUnit, [] { return (uint64_t{1} << 32) + 16; });
  cam.SetReg(SAL_REG_TIMESTAMP_LOW, 0xDEAD);  // stale until latched
  uint64_t ns = 0;
  ASSERT_EQ(cam.slots().GetTimeStamp(cam.ctx(), &ns), GC_ERR_SUCCESS);
  EXPECT_EQ(ns, 4 * ((uint64_t{1} << 32) + 16));
  // Exactly one latch request, the value 4 written to the low word. It has to come before the
  // reads, or the stale 0xDEAD would end up in the result.
  EXPECT_EQ(cam.WritesTo(SAL_REG_TIMESTAMP_LOW), (std::vector<uint32_t>{4u}));
}

// Follows one register through several sources. The code sits in bits 5..0, bit 7 resets at once,
// bit 8 inverts, bit 9 is the mode and bit 12 enables the source. Each step must leave the other
// bits alone.
TEST(SalCommonTimestamp, ResetSourceWritesCodeAndEnableOrResetsNow) {
  BoardCamera cam;
  const uint32_t sources[] = {0, 17, 19, 30, 46};
  MakeEnum(cam.def().TimestampResetSource, sources);
  cam.SetReg(SAL_REG_TIMESTAMP_RESET, (1u << 8) | (1u << 9));

  // Source 30 has code 3 and switches the enable bit on; the preset invert and mode bits stay.
  ASSERT_EQ(cam.slots().SetTimestampResetSource(cam.ctx(), 30), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), 3u | (1u << 8) | (1u << 9) | (1u << 12));
  EXPECT_EQ(cam.def().TimestampResetSource.value, 30u);

  // 19 resets at once and leaves the source and enable as they are.
  ASSERT_EQ(cam.slots().SetTimestampResetSource(cam.ctx(), 19), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET),
            3u | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 12));
  EXPECT_EQ(cam.def().TimestampResetSource.value, 19u);

  // Source 0 clears both the code and the enable bit. Bit 7 is still set from the step before, as
  // the kit board simply stores it and the setter does not touch it.
  ASSERT_EQ(cam.slots().SetTimestampResetSource(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), (1u << 7) | (1u << 8) | (1u << 9));

  ASSERT_EQ(cam.slots().SetTimestampResetSource(cam.ctx(), 46), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET) & 0x103Fu, 22u | (1u << 12));

  // Not an option of the definition: the settable slot's code, no write.
  cam.board().ClearLog();
  KvLogQuietScope quiet;
  // 28 does have a code in the translation table, so it is the option list of this camera that
  // refuses it, before any translation.
  EXPECT_EQ(cam.slots().SetTimestampResetSource(cam.ctx(), 28), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.WriteCount(), 0u);
  EXPECT_EQ(cam.def().TimestampResetSource.value, 46u);
}

// The reverse of an unlisted option: 18 is listed and passes the settable check, but has no code.
// The failure then comes from the translation, with a different return code and a message.
TEST(SalCommonTimestamp, AnOptionWithoutACodeIsRefusedWithItsMessage) {
  BoardCamera cam;
  const uint32_t sources[] = {0, 18};
  MakeEnum(cam.def().TimestampResetSource, sources);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetTimestampResetSource(cam.ctx(), 18), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_SetTimestampResetSource Error: Invalid source selected (18)"),
            std::string::npos);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonTimestamp, InvertModeAndResetBits) {
  BoardCamera cam;
  cam.def().TimestampResetSourceInvert.available = 1;
  const uint32_t modes[] = {0, 1};
  MakeEnum(cam.def().TimestampResetMode, modes);
  // Starts with code 5 and the enable bit clear, to show which setter switches it on: the mode
  // setter does for either mode, the invert setter does not.
  cam.SetReg(SAL_REG_TIMESTAMP_RESET, 5u);

  ASSERT_EQ(cam.slots().SetTimestampResetSourceInvert(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), 5u | (1u << 8));
  ASSERT_EQ(cam.slots().SetTimestampResetMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), 5u | (1u << 8) | (1u << 9) | (1u << 12));
  ASSERT_EQ(cam.slots().SetTimestampResetMode(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), 5u | (1u << 8) | (1u << 12));
  // Only 1 sets the invert bit; 2 clears it. The definition still keeps the 2 as it was given, so
  // register and kept value are not the same number.
  ASSERT_EQ(cam.slots().SetTimestampResetSourceInvert(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), 5u | (1u << 12));
  EXPECT_EQ(cam.def().TimestampResetSourceInvert.value, 2u);
  EXPECT_EQ(cam.def().TimestampResetMode.value, 0u);

  ASSERT_EQ(cam.slots().TimestampReset(cam.ctx()), GC_ERR_SUCCESS);
  // The command adds bit 7 and keeps the code and the enable bit, so a configured reset source
  // stays in force after a manual reset.
  EXPECT_EQ(cam.Reg(SAL_REG_TIMESTAMP_RESET), 5u | (1u << 7) | (1u << 12));
}

// ---- firmware version and device id ----

TEST(SalCommonIdentity, FirmwareVersionTextAndCutBuffers) {
  BoardCamera cam;
  // The version is the lower 16 bits, printed as two hex bytes with lower-case letters: 0x23 and
  // 0x0A become "23.0a". The upper half is filled with ones to show that it is ignored.
  cam.SetReg(SAL_REG_FIRMWARE_VERSION, 0xFFFF230Au);
  char text[16];
  std::memset(text, 'x', sizeof(text));
  ASSERT_EQ(cam.slots().GetDeviceFirmwareVersion(cam.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "23.0a");

  char small[3] = {'x', 'x', 'x'};
  ASSERT_EQ(cam.slots().GetDeviceFirmwareVersion(cam.ctx(), small, 2), GC_ERR_SUCCESS);
  // With room for two characters the text is cut to "23" and gets no terminator; the third byte is
  // untouched. A caller with a short buffer must not treat it as a C string.
  EXPECT_EQ(std::string(small, 3), "23x");

  KvLogQuietScope quiet;
  EXPECT_EQ(cam.slots().GetDeviceFirmwareVersion(cam.ctx(), text, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.slots().GetDeviceFirmwareVersion(cam.ctx(), nullptr, 8),
            GC_ERR_INVALID_PARAMETER);
}

TEST(SalCommonIdentity, DeviceIdIsReadAfterTheLatchHasSettled) {
  // Virtual time makes the wait exact and the test quick. It is declared before the camera, so it
  // outlives the board that is attached to it.
  fakehw::VirtualClock clock(1000);
  BoardCamera cam;
  cam.board().AttachClock(&clock);
  // The latch delivers the id 20 ms after the request, exactly as long as the handler waits. A
  // shorter wait would read the words before they are there.
  fakehw::InstallDeviceIdLatch(cam.board(), kUnit, 0x0123456789ABCDEFull, 20);
  // 16 hex digits for the 64-bit id and one byte for the terminator.
  char text[17];
  ASSERT_EQ(cam.slots().GetDeviceID(cam.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "0123456789ABCDEF");
  EXPECT_EQ(clock.slept_ms(), 20u);
  EXPECT_EQ(cam.WritesTo(SAL_REG_DEVICE_ID_LOW), (std::vector<uint32_t>{1u}));

  // A latch slower than 20 ms has not delivered yet.
  fakehw::InstallDeviceIdLatch(cam.board(), kUnit, 0x0123456789ABCDEFull, 25);
  ASSERT_EQ(cam.slots().GetDeviceID(cam.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "0000000000000000");
  cam.board().DetachClock();
}

// ---- register access ----

TEST(SalCommonAccess, WriteAndReadRegUseUnitFourAndNeedBothSlots) {
  BoardCamera cam;
  ASSERT_EQ(cam.ctx()->WriteReg, SAL_Common_WriteReg);
  ASSERT_EQ(cam.ctx()->ReadReg, SAL_Common_ReadReg);
  ASSERT_EQ(cam.ctx()->WriteReg(cam.ctx(), 77, 0x1234), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.board().Get(DAL_UNIT_CAMERA_REG, 77), 0x1234u);
  uint32_t value = 0;
  ASSERT_EQ(cam.ctx()->ReadReg(cam.ctx(), 77, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x1234u);

  // Only the read slot is removed, yet the write is refused too: the handlers want both slots
  // before they touch the register. SetLineMode passes the same code on.
  cam.dal()->handlers.GetReg = nullptr;
  cam.board().ClearLog();
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_WriteReg(cam.ctx(), 77, 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.slots().SetLineMode(cam.ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// The setters that keep their value in the definition keep it only once the
// register has taken it: a failed write leaves the kept value as it was.
TEST(SalCommonAccess, AFailedWriteKeepsTheOldValueAndARetryKeepsTheNew) {
  // One row for each value kept in the definition. kept returns a reference, so the test uses it
  // both to plant the old value and to look at the result.
  struct Setter {
    const char* what;
    uint32_t address;
    int32_t (*set)(SAL_Context*, uint32_t);
    uint32_t& (*kept)(SAL_CameraDefinition&);
    uint32_t value;
  };
  // TimestampResetSource has two rows because the setter has two paths, a source with a code (30)
  // and the reset at once (19). Both have to store only after the write.
  const Setter setters[] = {
      {"UserOutputSelector", SAL_REG_SELECTORS, SAL_Common_SetUserOutputSelector,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.UserOutputSelector.value; }, 3},
      {"UserOutputValueAll", SAL_REG_USER_OUTPUTS, SAL_Common_SetUserOutputValueAll,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.UserOutputValueAll.value; }, 0x0004},
      {"UserOutputValueAllMask", SAL_REG_USER_OUTPUTS, SAL_Common_SetUserOutputValueAllMask,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.UserOutputValueAllMask.value; },
       0x00F0},
      {"TriggerSelector", SAL_REG_SELECTORS, SAL_Common_SetTriggerSelector,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.TriggerSelector.value; }, 1},
      {"TimestampResetSource coded", SAL_REG_TIMESTAMP_RESET, SAL_Common_SetTimestampResetSource,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.TimestampResetSource.value; }, 30},
      {"TimestampResetSource now", SAL_REG_TIMESTAMP_RESET, SAL_Common_SetTimestampResetSource,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.TimestampResetSource.value; }, 19},
      {"TimestampResetSourceInvert", SAL_REG_TIMESTAMP_RESET,
       SAL_Common_SetTimestampResetSourceInvert,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.TimestampResetSourceInvert.value; },
       1},
      {"TimestampResetMode", SAL_REG_TIMESTAMP_RESET, SAL_Common_SetTimestampResetMode,
       [](SAL_CameraDefinition& d) -> uint32_t& { return d.TimestampResetMode.value; }, 1},
  };
  const uint32_t sources[] = {0, 17, 19, 30, 46};
  const uint32_t modes[] = {0, 1};
  for (const Setter& c : setters) {
    SCOPED_TRACE(c.what);
    BoardCamera cam;
    // The timestamp setters run a settable check first. Without these options and the availability
    // they would be refused before the write that is meant to fail.
    MakeEnum(cam.def().TimestampResetSource, sources);
    MakeEnum(cam.def().TimestampResetMode, modes);
    cam.def().TimestampResetSourceInvert.available = 1;
    // 77 differs from the new value of each row, so an early store cannot be mistaken for the old
    // value.
    const uint32_t old_value = 77;
    c.kept(cam.def()) = old_value;
    cam.board().FailNext(kUnit, c.address, fakehw::Board::Access::kWrite);
    {
      KvLogQuietScope quiet;
      EXPECT_EQ(c.set(cam.ctx(), c.value), GC_ERR_IO);
    }
    EXPECT_EQ(c.kept(cam.def()), old_value);
    // The armed failure was used up by the first call, so the same call now reaches the register
    // and the new value is kept.
    EXPECT_EQ(c.set(cam.ctx(), c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(c.kept(cam.def()), c.value);
  }
}

// The getters of one register field: a failed read answers its code with
// the getter's expected-success form and leaves the output alone; a good
// read gives the field.
TEST(SalCommonAccess, FieldGettersLeaveTheOutputAloneWhenTheReadFails) {
  // reg is the whole register word and field the number the getter should take out of it, so shift
  // and mask are both checked.
  struct Getter {
    const char* function;
    int32_t (*get)(SAL_Context*, uint32_t*);
    uint32_t address;
    uint32_t reg;
    uint32_t field;
  };
  // Some words carry more than the field. 0x00F00004 has the mask in its upper half and must give
  // only 4; the trigger source joins bit 11 and the low 3 to 16 + 3 = 19.
  const Getter getters[] = {
      {"SAL_Common_GetLineMode", SAL_Common_GetLineMode, SAL_REG_LINE, 1u << 1, 1},
      {"SAL_Common_GetLineInverter", SAL_Common_GetLineInverter, SAL_REG_LINE, 1u, 1},
      {"SAL_Common_GetLineStatusAll", SAL_Common_GetLineStatusAll, SAL_REG_LINE, 5u << 7, 5},
      {"SAL_Common_GetUserOutputSelectorLocal", SAL_Common_GetUserOutputSelectorLocal,
       SAL_REG_SELECTORS, 2u << 12, 2},
      {"SAL_Common_GetUserOutputValueAll", SAL_Common_GetUserOutputValueAll,
       SAL_REG_USER_OUTPUTS, 0x00F00004u, 4},
      {"SAL_Common_GetTriggerMode", SAL_Common_GetTriggerMode, SAL_REG_TRIGGER, 1u << 7, 1},
      {"SAL_Common_GetTriggerSource", SAL_Common_GetTriggerSource, SAL_REG_TRIGGER,
       (1u << 11) | 3u, 19},
      {"SAL_Common_GetTriggerActivation", SAL_Common_GetTriggerActivation, SAL_REG_TRIGGER,
       5u << 4, 5},
      {"SAL_Common_GetTriggerOverlap", SAL_Common_GetTriggerOverlap, SAL_REG_TRIGGER, 2u << 8, 2},
  };
  for (const Getter& g : getters) {
    SCOPED_TRACE(g.function);
    BoardCamera cam;
    cam.SetReg(g.address, g.reg);
    cam.board().FailNext(kUnit, g.address, fakehw::Board::Access::kRead);
    // None of the rows yields 0xABCD, so finding it afterwards proves that the failed read did not
    // write the output.
    uint32_t out = 0xABCD;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = g.get(cam.ctx(), &out); });
    EXPECT_EQ(r, GC_ERR_IO);
    EXPECT_EQ(out, 0xABCDu);
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_Common " +
                       std::string(g.function) + "/Line:0"),
              std::string::npos)
        << log;
    // The failure counted for one read only. The second call reads the same register word and must
    // return the field.
    EXPECT_EQ(g.get(cam.ctx(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, g.field);
  }
}

// The setter has to stop at the failed read. Going on would write a word built from an unknown
// register value and wipe the trigger and user output selectors beside it.
TEST(SalCommonAccess, AFailedReadStopsAReadModifyWriteAndStoresNothing) {
  BoardCamera cam;
  cam.board().FailNext(kUnit, SAL_REG_SELECTORS, fakehw::Board::Access::kRead);
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetLineSelector(cam.ctx(), 7), GC_ERR_IO);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_Common "
                     "SAL_Common_SetLineSelector/Line:0"),
            std::string::npos);
  EXPECT_EQ(cam.WriteCount(), 0u);
  EXPECT_EQ(cam.def().LineSelector.value, 0u);

  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // The null checks are made by the handlers themselves, with a message that names the missing
    // argument. They are called directly because the slots cannot be reached through a null
    // context.
    EXPECT_EQ(SAL_Common_GetLineMode(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_Common_SetLineMode(nullptr, 0), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: line_mode is zero"), std::string::npos);
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero"), std::string::npos);
}

}  // namespace
