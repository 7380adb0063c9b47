// The CCD timing-generator step program (SAL type 7): step appends with the
// shutter insertion, the variant patterns, the pattern scaling, and the
// trigger and free-run builders with their exposure arithmetic, on fixture
// programs without a camera.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_ZE_ICX_Program.h"

namespace icx_program_test {
namespace {

constexpr double kClock = 20e6;  // TG clock of the fixture mode: 20 clocks per microsecond

// Clocks of the fixture's fixed patterns.
constexpr int32_t kH1us = 20;
constexpr int32_t kH10us = 200;
constexpr int32_t kSht = 40;
constexpr int32_t kRs1 = 30;
constexpr int32_t kRs2 = 60;
constexpr int32_t kRs4 = 120;
constexpr int32_t kSwp = 50;
constexpr int32_t kRp0 = 80;

// Appends a named row with its words at the next even word index.
void AddRow(TGProgram* p, int32_t* cursor, const char* name, std::vector<uint32_t> words,
            int32_t clocks) {
  IcxNamedRow& row = p->Named[p->NamedCount++];
  std::memset(&row, 0, sizeof row);
  std::memcpy(row.name, name, std::min<size_t>(std::strlen(name), kIcxNameSize));
  *cursor += *cursor % 2;
  row.start = static_cast<uint32_t>(*cursor / 2 + 256);
  row.length = static_cast<int32_t>(words.size());
  row.clocks = clocks;
  for (uint32_t w : words) p->PatternWords[(*cursor)++] = w;
}

// A pattern of two transitions from count `at` on and its end at count
// `clocks - 1` (four words, so that the rows follow one another without a
// gap).
std::vector<uint32_t> Pulse(int32_t at, int32_t clocks) {
  return {0x01000u | static_cast<uint32_t>(at), 0x02000u | static_cast<uint32_t>(at + 1),
          static_cast<uint32_t>(clocks - 1), kIcxPatternEnd};
}

// The catalogue and template of one camera, two settings records and the
// inputs of a build. The line pattern "RDA" (last transition at 16, end at
// 256) and its line end "HSA" are the mode's RD and HSWP.
struct Fixture {
  Fixture() {
    std::memset(static_cast<void*>(&catalogue), 0, sizeof catalogue);
    int32_t cursor = 0;
    AddRow(&catalogue, &cursor, "H1US", Pulse(5, kH1us), kH1us);
    AddRow(&catalogue, &cursor, "H10US", Pulse(50, kH10us), kH10us);
    AddRow(&catalogue, &cursor, "SHT", Pulse(10, kSht), kSht);
    AddRow(&catalogue, &cursor, "RS1", Pulse(10, kRs1), kRs1);
    AddRow(&catalogue, &cursor, "RS2", Pulse(20, kRs2), kRs2);
    AddRow(&catalogue, &cursor, "RS4", Pulse(40, kRs4), kRs4);
    AddRow(&catalogue, &cursor, "VSWP", Pulse(7, kSwp), kSwp);
    AddRow(&catalogue, &cursor, "RP0X", Pulse(9, kRp0), kRp0);
    AddRow(&catalogue, &cursor, "RDA", {0x01005, 0x02010, 0x00100, kIcxPatternEnd}, 257);
    AddRow(&catalogue, &cursor, "HSA", {0x01004, 0x01006, 0x00020, kIcxPatternEnd}, 33);
    const int32_t base = cursor + cursor % 2;
    // The template: the catalogue's rows and words, four variant rows.
    std::memcpy(static_cast<void*>(&program), &catalogue, sizeof program);
    for (const char* name : {"V0", "V1", "V2", "V3"}) AddRow(&program, &cursor, name, {}, 1);
    program.BaseWords = base;
    program.VariantCount = 2;
    program.VariantWords = 32;
    program.PatternIndex = 0;
    program.Page = 2;

    std::memset(&a, 0, sizeof a);
    a.TG_Freq = kClock;
    a.ModeClock = kClock;
    a.RP_offs = 20e-6;
    a.Vskip = 2;
    a.HW_BinY = 1;
    a.SkipSteps = 1;
    a.VerticalTotal = 12;
    a.ReadoutLines = 4;
    a.ReadoutWidth = 1000;
    std::strcpy(a.RD, "RDA");
    std::strcpy(a.HSWP, "HSA");
    std::strcpy(a.SWP, "VSWP");
    std::strcpy(a.RP0, "RP0X");
    b = a;
    profile = std::make_unique<SAL_ZE_ICX_Profile>();
    std::memset(static_cast<void*>(profile.get()), 0, sizeof *profile);
    in = SAL_ZE_ICX_Inputs{};
    in.catalogue = &catalogue;
    in.A = &a;
    in.B = &b;
    in.profile = profile.get();
    // 2 x 1000 pixels x 20 MHz over 12.5 MB/s: lines of at least 3200 clocks.
    in.BandwidthMbps = 100;
    in.RefFrequency = 4 * kClock;
  }
  void SetExposure(double seconds) {
    a.ExposureSeconds = seconds;
    a.ExposureUs = static_cast<uint32_t>(std::lround(seconds * 1e6));
  }
  TGProgram catalogue;
  TGProgram program;
  SAL_ZE_ICX_Settings a;
  SAL_ZE_ICX_Settings b;
  std::unique_ptr<SAL_ZE_ICX_Profile> profile;
  SAL_ZE_ICX_Inputs in;
};

std::unique_ptr<Fixture> MakeFixture() { return std::make_unique<Fixture>(); }

// The fitted line of the fixture: 3200 clocks + 1, its line end
// 6 + 3200 - 16 clocks + 1.
constexpr int32_t kLineClocks = 3201;
constexpr int32_t kLineEndClocks = 3191;

double Us(int32_t clocks) { return clocks / kClock; }

std::string Name(const IcxStepInfo& info) {
  return std::string(info.name, strnlen(info.name, kIcxNameSize));
}

// A program of plain rows for the step appends.
std::unique_ptr<TGProgram> StepProgram(std::vector<std::string> names) {
  auto p = std::make_unique<TGProgram>();
  std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
  int32_t cursor = 0;
  int32_t clocks = 10;
  for (const std::string& name : names) AddRow(p.get(), &cursor, name.c_str(), {0xFFFFF}, clocks++);
  p->Clock = 1e6;
  return p;
}

// ---- step appends -----------------------------------------------------------

// Step words: the running total in w0/w1, the next index and the following
// step's flags in w2, the control in w3, and the next step's pattern start
// folded into the previous step's w0/w1.
TEST(IcxAppendStep, WordsCarryTotalsNextStartAndFlags) {
  auto p = StepProgram({"AA", "BB", "CC"});
  p->Named[1].start = 0x1A7;  // bits 0-3 = 7, bits 4-8 = 0x1A0
  EXPECT_EQ(0, SAL_ZE_ICX_AppendStep(p.get(), 0x1234, "AA", 0x8000, -1, 0x55));
  EXPECT_EQ(1, SAL_ZE_ICX_AppendStep(p.get(), 3, "BB", 0x0800, -1, 0));
  EXPECT_EQ(0x237u, p->StepWords[1][0]);
  const uint32_t* w0 = p->StepWords[0];
  EXPECT_EQ(0x234u | 7u << 12, w0[0]);
  EXPECT_EQ(0x1u | ((0x1A0u ^ 0x100u) << 8), w0[1]);
  EXPECT_EQ(1u | 0x800u, w0[2]);
  EXPECT_EQ(0x55u, w0[3]);
  // Without bit 15 the total runs on.
  EXPECT_EQ(0x1237, p->Total);
  EXPECT_EQ(0x1237, p->StepInfo[1].total);
  EXPECT_DOUBLE_EQ(11 / 1e6, p->StepInfo[1].duration);
  EXPECT_DOUBLE_EQ(0x1234 * 10 / 1e6 + 3 * 11 / 1e6, p->Time);
  // A jump target's inherited bits and a step reference in the control.
  p->StepWords[0][0] |= 0x3F000;
  EXPECT_EQ(2, SAL_ZE_ICX_AppendStep(p.get(), 1, "CC", 0x1C00, 1, 0x6001));
  EXPECT_EQ(0x3F000u, p->StepWords[2][0] & 0x3F000);
  EXPECT_EQ(1u | 0x800u, p->StepWords[2][2]);
  // Step 1's w2 holds CC's flags by now: (2 | 0x1C00) >> 10.
  EXPECT_EQ(7u, p->StepWords[2][1] & 0xFFF);
}

// An unknown name, or a zero repeat for the "if any" form, appends nothing.
TEST(IcxAppendStep, UnknownNameAndZeroRepeatAppendNothing) {
  auto p = StepProgram({"AA"});
  EXPECT_EQ(0, SAL_ZE_ICX_AppendStep(p.get(), 1, "ZZ", 0, -1, 0));
  EXPECT_EQ(0, SAL_ZE_ICX_AppendStepIfAny(p.get(), 0, "AA", 0, -1, 0));
  EXPECT_EQ(0, p->StepCount);
  EXPECT_EQ(0, SAL_ZE_ICX_AppendStepIfAny(p.get(), 2, "AA", 0, -1, 0));
  EXPECT_EQ(1, p->StepCount);
}

// A full program and step references beyond it are refused without a
// write; the last bookkeeping entry stays the last one written.
TEST(IcxAppendStep, RefusesStepsBeyondTheProgram) {
  auto p = StepProgram({"AA"});
  for (int32_t i = 0; i < kIcxSteps; ++i) {
    ASSERT_EQ(i, SAL_ZE_ICX_AppendStep(p.get(), 1, "AA", 0, -1, 0));
  }
  const auto before = std::make_unique<TGProgram>(*p);
  EXPECT_EQ(kIcxSteps, SAL_ZE_ICX_AppendStep(p.get(), 1, "AA", 0, -1, 0));
  EXPECT_EQ(0, std::memcmp(before.get(), p.get(), sizeof *p));

  auto q = StepProgram({"AA"});
  const auto empty = std::make_unique<TGProgram>(*q);
  EXPECT_EQ(0, SAL_ZE_ICX_AppendStep(q.get(), 1, "AA", 0, -1, 0x6000 | 200));
  EXPECT_EQ(0, SAL_ZE_ICX_AppendStep(q.get(), 1, "AA", 0, kIcxSteps + 5, 0));
  EXPECT_EQ(0, std::memcmp(empty.get(), q.get(), sizeof *q));
}

// A 16-character row name reaches the bookkeeping as 15 characters and a
// terminator.
TEST(IcxAppendStep, FullLengthNameIsTerminatedInStepInfo) {
  auto p = StepProgram({"ABCDEFGHIJKLMNOP"});
  ASSERT_EQ(0, std::memcmp(p->Named[0].name, "ABCDEFGHIJKLMNOP", 16));
  std::memset(p->StepInfo[0].name, 'x', kIcxNameSize);
  ASSERT_EQ(0, SAL_ZE_ICX_AppendStep(p.get(), 1, "ABCDEFGHIJKLMNOP", 0, -1, 0));
  EXPECT_EQ('\0', p->StepInfo[0].name[15]);
  EXPECT_EQ("ABCDEFGHIJKLMNO", Name(p->StepInfo[0]));
}

// The shutter insertion: where the run is cut, and what it turns into.
TEST(IcxAppendStepSplit, InsertsTheShutterAtTheSplitPosition) {
  struct Step {
    std::string name;
    int32_t repeat;
  };
  struct Case {
    const char* what;
    int32_t enabled;
    int32_t position;
    int32_t lead;  // lines already counted (a bit-15 run of "LN" first)
    uint32_t flags;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"cut at 3", 1, 3, 0, 0x8000, {{"LN", 3}, {"SHT", 1}, {"SPL", 1}, {"LN", 7}}},
      {"cut at the end", 1, 10, 0, 0x8000, {{"LN", 10}, {"SHT", 1}, {"SPL", 1}}},
      {"cut after counted lines", 1, 3, 2, 0, {{"LN", 2}, {"LN", 1}, {"SHT", 1}, {"SPL", 1},
                                              {"LN", 9}}},
      {"position 0", 1, 0, 0, 0x8000, {{"LN", 10}}},
      {"beyond the run", 1, 11, 0, 0x8000, {{"LN", 10}}},
      {"disabled", 0, 3, 0, 0x8000, {{"LN", 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = StepProgram({"LN", "SHT", "SPL"});
    p->SplitEnabled = c.enabled;
    p->SplitPosition = c.position;
    p->SplitFlagA = 5;
    p->SplitFlagB = 6;
    if (c.lead > 0) {
      SAL_ZE_ICX_AppendStepSplit(p.get(), c.lead, "LN", "SPL", 0x8000, -1, 0, 0);
    }
    const int32_t last = SAL_ZE_ICX_AppendStepSplit(p.get(), 10, "LN", "SPL", c.flags, -1, 0, 0);
    ASSERT_EQ(static_cast<int32_t>(c.steps.size()), p->StepCount);
    EXPECT_EQ(p->StepCount - 1, last);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(c.steps[i].name, Name(p->StepInfo[i])) << i;
      EXPECT_EQ(c.steps[i].repeat, p->StepInfo[i].repeat) << i;
    }
    const bool cut = c.steps.size() > 1 + (c.lead > 0 ? 1u : 0u);
    EXPECT_EQ(cut ? 0 : 5, p->SplitFlagA);
    EXPECT_EQ(6, p->SplitFlagB);
    EXPECT_EQ(cut ? 1 : 0, p->SplitDone);
  }
}

// The inserted steps: "SHT" without bits 11 and 15, the split step and the
// rest with bit 11, the control only on the first part.
TEST(IcxAppendStepSplit, InsertedStepsCarryTheirFlags) {
  auto p = StepProgram({"LN", "SHT", "SPL"});
  p->SplitEnabled = 1;
  p->SplitPosition = 3;
  SAL_ZE_ICX_AppendStepSplit(p.get(), 10, "LN", "SPL", 0x8000 | 0x1000 | 0x800, -1, 0xC123, 1);
  ASSERT_EQ(4, p->StepCount);
  EXPECT_EQ(0xC123u, p->StepWords[0][3]);
  EXPECT_EQ(0, p->StepInfo[0].total - p->StepInfo[0].repeat);  // bit 15 kept: the total restarts
  EXPECT_EQ(0u, p->StepWords[1][3]);
  EXPECT_EQ(0u, p->StepWords[3][3]);
  // Step i's flags are in step i-1's w2 above the next index.
  EXPECT_EQ(0x1000u, p->StepWords[0][2] & ~0xFFu);
  EXPECT_EQ(0x1800u, p->StepWords[1][2] & ~0xFFu);
  EXPECT_EQ(0x1800u, p->StepWords[2][2] & ~0xFFu);
  EXPECT_EQ(0, p->SplitFlagB);
}

// ---- patterns -----------------------------------------------------------------

// The variant rows are B's and A's line pair with "0" and "1" appended,
// fitted to the data rate, stored in the variant slot in use.
TEST(IcxPreparePatterns, BuildsTheVariantRowsInTheSlotInUse) {
  auto f = MakeFixture();
  TGProgram& p = f->program;
  p.PatternIndex = 1;
  ASSERT_EQ(0, SAL_ZE_ICX_PreparePatterns(&f->in, &p));
  EXPECT_EQ(1, p.PatternsChanged);
  const int32_t u = p.BaseWords + 32;
  const char* names[4] = {"RDA0", "HSA0", "RDA1", "HSA1"};
  const int32_t starts[4] = {u, u + 4, u + 8, u + 12};
  const int32_t clocks[4] = {kLineClocks, kLineEndClocks, kLineClocks, kLineEndClocks};
  for (int32_t i = 0; i < 4; ++i) {
    const IcxNamedRow& row = p.Named[p.NamedCount - 4 + i];
    EXPECT_STREQ(names[i], row.name);
    EXPECT_EQ(static_cast<uint32_t>(starts[i] / 2 + 256), row.start) << i;
    EXPECT_EQ(clocks[i], row.clocks) << i;
  }
  // The line's end word takes the fitted count, the line end's last word
  // follows it.
  const uint32_t words[8] = {0x01005, 0x02010, 3200, kIcxPatternEnd,
                             0x01004, 0x01006, 3190, kIcxPatternEnd};
  for (int32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(words[i], p.PatternWords[u + i]) << i;
    EXPECT_EQ(words[i], p.PatternWords[u + 8 + i]) << i;
  }
  EXPECT_EQ(16, p.VariantUsed);
  // The catalogue's words stay as they were.
  EXPECT_EQ(0x00100u, f->catalogue.PatternWords[(f->catalogue.Named[8].start - 256) * 2 + 2]);
}

// The same words already in a slot: that slot is used and nothing needs
// loading.
TEST(IcxPreparePatterns, AnEqualSlotIsReused) {
  auto f = MakeFixture();
  TGProgram& p = f->program;
  p.PatternIndex = 1;
  ASSERT_EQ(0, SAL_ZE_ICX_PreparePatterns(&f->in, &p));
  p.PatternIndex = 0;
  const uint32_t slot0 = p.PatternWords[p.BaseWords];
  ASSERT_EQ(0, SAL_ZE_ICX_PreparePatterns(&f->in, &p));
  EXPECT_EQ(0, p.PatternsChanged);
  EXPECT_EQ(1, p.PatternIndex);
  EXPECT_EQ(slot0, p.PatternWords[p.BaseWords]);
  EXPECT_EQ(static_cast<uint32_t>((p.BaseWords + 32) / 2 + 256), p.Named[p.NamedCount - 4].start);
}

// Rows or slots beyond the 512 pattern words are refused, the program left
// as it was.
TEST(IcxPreparePatterns, RefusesWordsBeyondThePatternMemory) {
  struct Case {
    const char* what;
    void (*spoil)(Fixture*);
  };
  const Case cases[] = {
      {"catalogue row past the words",
       [](Fixture* f) {
         f->catalogue.Named[8].start = 256 + 255;
         f->catalogue.Named[8].length = 4;
       }},
      {"variant slot past the words", [](Fixture* f) { f->program.PatternIndex = 100; }},
      {"last slot too short", [](Fixture* f) {
         f->program.PatternIndex = 0;
         f->program.BaseWords = kIcxPatternWords - 10;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = MakeFixture();
    c.spoil(f.get());
    f->SetExposure(100e-6);
    const auto before = std::make_unique<TGProgram>(f->program);
    EXPECT_EQ(1, SAL_ZE_ICX_PreparePatterns(&f->in, &f->program));
    EXPECT_EQ(0, std::memcmp(before.get(), &f->program, sizeof f->program));
    EXPECT_EQ(1, SAL_ZE_ICX_BuildTriggerProgram(&f->in, &f->program));
    EXPECT_EQ(1, SAL_ZE_ICX_BuildFreeRunProgram(&f->in, &f->program));
    EXPECT_EQ(0, std::memcmp(before->PatternWords, f->program.PatternWords,
                             sizeof before->PatternWords));
    EXPECT_EQ(0, std::memcmp(before->Named, f->program.Named, sizeof before->Named));
    EXPECT_EQ(0, f->program.StepWords[0][0]);
  }
}

// The data-rate fit: the line grows to the data-rate minimum (with the
// pattern table's working offsets) or to its own end plus the largest HTO
// offset (doubled at an eighth of the reference clock).
TEST(IcxFitLineToDataRate, StretchesTheLineToTheRateOrTheOffset) {
  struct Case {
    const char* what;
    uint32_t bandwidth;
    double ref;
    int32_t hto[4];
    int32_t line_count;  // the fitted line's last word
    int32_t offset18;    // working words 18 + f and 24 + f (f = index of the largest HTO)
    int32_t offset24;
  };
  const Case cases[] = {
      // m = 3200 > l = 16 + 40 / 4: t = min(4 x 3184, 8192).
      {"rate bound", 100, 4 * kClock, {8, 40, 40, -3}, 3200, 8192 - 40, 8192 - 7},
      // m = 320 > 16 + 2: t = 4 x 304.
      {"rate bound, small", 1000, 4 * kClock, {8, 0, 0, 0}, 320, 1216 - 8, 1216 - 7},
      // m = 32 < l = 16 + 100: the offset wins, doubled at ref = 8 x clock.
      {"offset bound", 10000, 4 * kClock, {0, 0, 400, 0}, 116, 0, 0},
      {"offset bound, doubled", 10000, 8 * kClock, {0, 0, 400, 0}, 232, 0, 0},
      {"capped", 10000, 8 * kClock, {0, 0, 16000, 0}, 4095, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = MakeFixture();
    f->in.BandwidthMbps = c.bandwidth;
    f->in.RefFrequency = c.ref;
    int32_t* entry = f->profile->PatternTable[3];
    f->a.FSEL = 3;
    for (int32_t i = 0; i < 4; ++i) entry[i] = c.hto[i];
    for (int32_t i = 0; i < 4; ++i) entry[6 + i] = 7;
    for (int32_t i = 18; i < 30; ++i) entry[i] = 99;
    uint32_t words[7] = {0x01005, 0x02010, 0x03100, kIcxPatternEnd,
                         0x31004, 0x42020, kIcxPatternEnd};
    IcxNamedRow rows[2] = {};
    SAL_ZE_ICX_FitLineToDataRate(&f->in, rows, words, 4, 7, &f->a);
    EXPECT_EQ(0x03000u | static_cast<uint32_t>(c.line_count), words[2]);
    EXPECT_EQ(c.line_count + 1, rows[0].clocks);
    const uint32_t end = (4 + c.line_count - 16) & 0xFFF;
    EXPECT_EQ(0x42000u | end, words[5]);
    EXPECT_EQ(static_cast<int32_t>(end) + 1, rows[1].clocks);
    int32_t largest = 0;
    for (int32_t i = 1; i < 4; ++i) {
      if (c.hto[i] > c.hto[largest]) largest = i;
    }
    EXPECT_EQ(c.offset18, entry[18 + largest]);
    EXPECT_EQ(c.offset24, entry[24 + largest]);
  }
}

// Free run: the readout-shift patterns grow by the largest HTO offset / 4,
// capped at 4095.
TEST(IcxExtendReadoutShift, GrowsTheShiftPatterns) {
  auto f = MakeFixture();
  f->a.FSEL = 1;
  int32_t* entry = f->profile->PatternTable[1];
  entry[0] = -50;
  entry[1] = 20;
  entry[2] = 13;
  entry[3] = 8;
  // The working copy's own words are replaced by the catalogue's.
  TGProgram& p = f->program;
  const int32_t rs2 = ze_FindEntryByName(&p, "RS2");
  p.PatternWords[(p.Named[rs2].start - 256) * 2 + 2] = 7;
  f->catalogue.PatternWords[(f->catalogue.Named[5].start - 256) * 2 + 2] = 4093;  // RS4
  ASSERT_EQ(0, SAL_ZE_ICX_ExtendReadoutShift(&f->in, &p));
  struct Row {
    const char* name;
    uint32_t count;
  };
  for (const Row& r : {Row{"RS1", kRs1 - 1 + 5}, Row{"RS2", kRs2 - 1 + 5}, Row{"RS4", 4095}}) {
    const IcxNamedRow& row = p.Named[ze_FindEntryByName(&p, r.name)];
    EXPECT_EQ(r.count, p.PatternWords[(row.start - 256) * 2 + 2] & 0xFFF) << r.name;
    EXPECT_EQ(static_cast<int32_t>(r.count) + 1, row.clocks) << r.name;
  }
}

// Scaling: s = (clock x 4 / reference) x (clock / mode clock, integer).
TEST(IcxScalePatterns, ScalesTheFixedPatternsOnly) {
  auto f = MakeFixture();
  TGProgram& p = f->program;
  // s = 1: nothing changes.
  const auto before = std::make_unique<TGProgram>(p);
  ASSERT_EQ(0, SAL_ZE_ICX_ScalePatterns(&f->in, &p));
  EXPECT_EQ(0, std::memcmp(before.get(), &p, sizeof p));

  // s = 1 x 3: every word but the last of each fixed row triples; a count
  // of 0 becomes 1; the variant rows are left alone.
  f->a.ModeClock = kClock / 3;
  p.PatternWords[0] = 0x01000;  // H1US's first word, count 0
  p.Named[p.NamedCount - 1].clocks = 77;
  ASSERT_EQ(0, SAL_ZE_ICX_ScalePatterns(&f->in, &p));
  EXPECT_EQ(0x01001u, p.PatternWords[0]);
  EXPECT_EQ(0x02012u, p.PatternWords[1]);
  EXPECT_EQ(static_cast<uint32_t>(3 * (kH1us - 1)), p.PatternWords[2]);
  EXPECT_EQ(kIcxPatternEnd, p.PatternWords[3]);
  EXPECT_EQ(3 * (kH1us - 1) + 1, p.Named[0].clocks);
  EXPECT_EQ(3 * (kH10us - 1) + 1, p.Named[1].clocks);
  EXPECT_EQ(0x02000u | 0x030u, p.PatternWords[(p.Named[8].start - 256) * 2 + 1]);
  EXPECT_EQ(77, p.Named[p.NamedCount - 1].clocks);
}

// Rows of fewer than two words keep their clocks; the words are taken one
// row after the other from the start of the table.
TEST(IcxScalePatterns, ShortRowsKeepTheirClocks) {
  auto p = StepProgram({"ONE", "EMPTY", "TWO", "V0", "V1", "V2", "V3"});
  p->Named[0].length = 1;
  p->Named[0].clocks = 41;
  p->Named[1].length = 0;
  p->Named[1].clocks = 42;
  p->Named[2].length = 2;
  p->PatternWords[0] = 0x05007;
  p->PatternWords[1] = 0x00010;
  p->PatternWords[2] = kIcxPatternEnd;
  SAL_ZE_ICX_Settings a{};
  a.TG_Freq = kClock;
  a.ModeClock = kClock / 2;
  SAL_ZE_ICX_Inputs in{};
  in.A = &a;
  in.RefFrequency = 4 * kClock;
  ASSERT_EQ(0, SAL_ZE_ICX_ScalePatterns(&in, p.get()));
  EXPECT_EQ(41, p->Named[0].clocks);
  EXPECT_EQ(42, p->Named[1].clocks);
  EXPECT_EQ(0x05007u, p->PatternWords[0]);  // the one-word row's only (last) word
  EXPECT_EQ(0x00020u, p->PatternWords[1]);
  EXPECT_EQ(0x21, p->Named[2].clocks);
  // A row running past the pattern words is refused.
  p->Named[2].length = kIcxPatternWords;
  EXPECT_EQ(1, SAL_ZE_ICX_ScalePatterns(&in, p.get()));
}

// ---- the trigger builder --------------------------------------------------------

struct Expected {
  const char* name;
  int32_t repeat;
  uint32_t flags;
  int32_t next;  // -1: the following step
  uint32_t control;
};

// The fixture's triggered mode: 4 lines read out, 3 lead lines, 5 lines
// after the window, page 2; an exposure 500 us above the minimum of 20 us:
// whole = int(500 / 160.05) - 1 = 2 lines, frac = 180 us.
TEST(IcxTriggerProgram, StepListFollowsTheTable) {
  auto f = MakeFixture();
  f->SetExposure(520e-6);
  TGProgram& p = f->program;
  ASSERT_EQ(0, SAL_ZE_ICX_BuildTriggerProgram(&f->in, &p));
  const int32_t F = 4, D = 6, E = 11, C = 20;
  const std::vector<Expected> steps = {
      {"H1US", 1, 0x8000, -1, 0},       {"VSWP", 4, 0, -1, 0},
      {"HSA1", 1, 0, -1, 0},            {"H10US", 1, 0x8000, -1, 0x8002},
      {"H1US", 1, 0x8000, -1, 0},       {"H10US", 1, 0x8000, -1, 0x6000u + E},
      {"H10US", 1, 0x8000, -1, 0},      {"H10US", 1, 0xC000, -1, 0xC005},
      {"SHT", 1, 0, -1, 0},             {"RDA1", 10, 0, -1, 0},
      {"H10US", 1, 0, D, 0},            {"H1US", 1, 0x8000, -1, 0},
      {"SHT", 1, 0x8000, -1, 0xC005},   {"RDA1", 2, 0x800, -1, 0},
      {"H1US", 180, 0x800, -1, 0},      {"RP0X", 1, 0xC400, -1, 0},
      {"VSWP", 3, 0, -1, 0},            {"HSA1", 1, 0, -1, 0},
      {"RDA1", 4, 0x1000, -1, 0},       {"VSWP", 5, 0, -1, 0},
      {"H10US", 1, 0x8000, F, 0x4000},  {"H1US", 1, 0x8000, -1, 0},
  };
  ASSERT_EQ(static_cast<int32_t>(steps.size()), p.StepCount);
  int32_t total = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& s = steps[i];
    const uint32_t* w = p.StepWords[i];
    EXPECT_EQ(s.name, Name(p.StepInfo[i]));
    EXPECT_EQ(s.repeat, p.StepInfo[i].repeat);
    EXPECT_EQ(s.next >= 0 ? static_cast<uint32_t>(s.next) : i + 1, w[2] & 0xFF);
    EXPECT_EQ(s.control, w[3]);
    total = s.repeat + ((s.flags & 0x8000) != 0 ? 0 : total);
    EXPECT_EQ(static_cast<uint32_t>(total) & 0xFFF, w[0] & 0xFFF);
    // A step's flags sit in the w2 of the step before it; after a jump the
    // jumping step carries its target's flags instead.
    if (i > 0 && steps[i - 1].next < 0) {
      EXPECT_EQ(s.flags, p.StepWords[i - 1][2] & ~0xFFu);
    }
    if (s.next > 0) {
      EXPECT_EQ(steps[s.next].flags, w[2] & ~0xFFu);
    }
  }
  EXPECT_EQ(0u, p.StepWords[steps.size() - 1][2] & ~0xFFu);
  // The reference to E reads E's w2 of the first pass.
  EXPECT_EQ(((E + 1u) | 0x8000u) >> 10 & 0xFF, p.StepWords[5][1] & 0xFFF);

  // The frame time runs from F to C.
  const double line = Us(kLineClocks);
  const double frame = Us(kH1us) + 3 * Us(kH10us) + Us(kSht) + 10 * line + Us(kH10us) +
                       Us(kH1us) + Us(kSht) + 2 * line + 180 * Us(kH1us) + Us(kRp0) +
                       3 * Us(kSwp) + Us(kLineEndClocks) + 4 * line + 5 * Us(kSwp) +
                       Us(kH10us);
  for (float t : p.FrameTime) EXPECT_NEAR(frame, t, frame * 1e-6);
  double sum = 0;
  for (int32_t i = F; i <= C; ++i) sum += p.StepInfo[i].duration * p.StepInfo[i].repeat;
  EXPECT_NEAR(sum, p.FrameTime[0], sum * 1e-6);
  // Clamp window and exposure limits (a 160 us line saturates the maximum).
  EXPECT_EQ(0, f->a.ClampWindow[0]);
  EXPECT_EQ(3, f->a.ClampWindow[1]);
  EXPECT_EQ(7, f->a.ClampWindow[2]);
  EXPECT_EQ(20u, f->in.ExposureMinUs);
  EXPECT_EQ(kIcxMaxExposureUs, f->in.ExposureMaxUs);
  EXPECT_EQ(520u, f->in.PublishedExposureUs);
}

// The exposure's whole lines and remaining microseconds.
TEST(IcxTriggerProgram, ExposureSplitsIntoLinesAndMicroseconds) {
  struct Case {
    double exposure_us;
    int32_t whole;
    int32_t frac;
  };
  const double line_us = kLineClocks / 20.0;  // 160.05
  const Case cases[] = {
      {20, 0, 0},             // the minimum
      {5, 0, 0},              // below the minimum
      {20 + 100.4, 0, 100},   // less than one line
      {20 + 2 * line_us + 0.3, 1, 160},
      {20 + 3 * line_us + 0.6, 2, 161},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure_us);
    auto f = MakeFixture();
    f->SetExposure(c.exposure_us * 1e-6);
    ASSERT_EQ(0, SAL_ZE_ICX_BuildTriggerProgram(&f->in, &f->program));
    // The exposure's steps lie between the second "SHT" (step 12) and RP0.
    int32_t whole = 0;
    int32_t frac = 0;
    const TGProgram& p = f->program;
    ASSERT_EQ("SHT", Name(p.StepInfo[12]));
    for (int32_t i = 13; i < p.StepCount && Name(p.StepInfo[i]) != "RP0X"; ++i) {
      if (Name(p.StepInfo[i]) == "RDA1") whole = p.StepInfo[i].repeat;
      if (Name(p.StepInfo[i]) == "H1US") frac = p.StepInfo[i].repeat;
    }
    EXPECT_EQ(c.whole, whole);
    EXPECT_EQ(c.frac, frac);
    EXPECT_EQ(20 + (c.whole > 0) + (c.frac > 0), f->program.StepCount);
  }
}

// An exposure of more line times than a count holds is held at the longest
// exposure of 16.6e6 lines instead of wrapping into a negative count.
TEST(IcxTriggerProgram, ExposureBeyondTheLongestIsHeldThere) {
  auto f = MakeFixture();
  f->SetExposure(1.0e6);  // about 6.2e9 lines of 160.05 us
  ASSERT_EQ(0, SAL_ZE_ICX_BuildTriggerProgram(&f->in, &f->program));
  const TGProgram& p = f->program;
  int32_t whole = 0;
  for (int32_t i = 13; i < p.StepCount && Name(p.StepInfo[i]) != "RP0X"; ++i) {
    if (Name(p.StepInfo[i]) == "RDA1") whole = p.StepInfo[i].repeat;
  }
  EXPECT_EQ(16600000 - 1, whole);
}

// Short lines keep the maximum below saturation: t x 16.6e12 us.
TEST(IcxTriggerProgram, MaximumExposureFollowsTheLineTime) {
  auto f = MakeFixture();
  f->in.BandwidthMbps = 100000;  // the data rate no longer bounds the line: 16 + 1 clocks
  f->SetExposure(30e-6);
  ASSERT_EQ(0, SAL_ZE_ICX_BuildTriggerProgram(&f->in, &f->program));
  EXPECT_EQ(static_cast<uint32_t>(17 / kClock * 1e6 * 16600000.0), f->in.ExposureMaxUs);
  EXPECT_LT(f->in.ExposureMaxUs, kIcxMaxExposureUs);
}

// ---- the free-run builder -------------------------------------------------------

// Time of the second half of the first pass (steps U to V) of the fixture:
// U, RP0, 4 x H10US, lead, line end, lines, rest as RS4/RS2/RS1, tail 1.
double FirstPassExposureHalf(const Fixture& f) {
  const int32_t lead = f.a.Vskip + f.a.HW_BinY * f.a.SkipSteps;
  const int32_t lines = static_cast<int32_t>(f.a.ReadoutLines);
  const int32_t rest = f.a.HW_BinY * f.a.VerticalTotal - lead - f.a.HW_BinY * lines;
  return Us(kH1us) + Us(kRp0) + 4 * Us(kH10us) + lead * Us(kSwp) + Us(kLineEndClocks) +
         lines * Us(kLineClocks) + (rest / 4) * Us(kRs4) + (rest % 4 / 2) * Us(kRs2) +
         (rest % 2) * Us(kRs1) + Us(kH1us);
}

struct FreeRunResult {
  int32_t yA = 0;
  int32_t tailA = 0;
  uint32_t nA = 0;
};

// yA, tailA and nA as the second pass shows them: the line steps after R1,
// the last step, and U's control.
FreeRunResult ReadSecondHalf(const TGProgram& p) {
  FreeRunResult r;
  int32_t u = -1;
  for (int32_t i = 0; i < p.StepCount; ++i) {
    if ((p.StepWords[i][3] & 0xF000) == 0xC000 && i > 0 && Name(p.StepInfo[i]) == "H1US" &&
        Name(p.StepInfo[i + 1]) == "RP0X") {
      u = i;
    }
  }
  if (u < 0) return r;
  r.nA = p.StepWords[u][3] & 0xFFF;
  int32_t lines_seen = 0;
  for (int32_t i = u; i < p.StepCount; ++i) {
    if (Name(p.StepInfo[i]) == "RDA1" && ++lines_seen == 2) r.yA = p.StepInfo[i].repeat;
  }
  r.tailA = p.StepInfo[p.StepCount - 1].repeat;
  return r;
}

// For exposures longer than the second half, the exposure becomes lines and
// microseconds: checked against a search over every (lines, microseconds)
// pair for the one whose time comes nearest the exposure.
TEST(IcxFreeRunProgram, ExposureSplitMatchesASearchOverStepDurations) {
  for (double extra_us : {0.2, 37.2, 160.0, 333.3, 1234.5, 20000.0}) {
    SCOPED_TRACE(extra_us);
    auto f = MakeFixture();
    const double half = FirstPassExposureHalf(*f);
    // The part of the half the exposure spans: without the line end and "SHT".
    const double base = half - Us(kLineEndClocks) - Us(kSht);
    const double h = half + extra_us * 1e-6;
    f->SetExposure(h);
    ASSERT_EQ(0, SAL_ZE_ICX_BuildFreeRunProgram(&f->in, &f->program));
    const FreeRunResult got = ReadSecondHalf(f->program);

    const double line = Us(kLineClocks);
    const double us = Us(kH1us);
    double best = 1e9;
    int32_t best_y = -1;
    int32_t best_tail = -1;
    for (int32_t y = 0; base + y * line <= h + line; ++y) {
      for (int32_t tail = 1; (tail - 1) * us < line; ++tail) {
        const double error = std::fabs(base + y * line + (tail - 1) * us - h);
        if (error < best - 1e-12) {
          best = error;
          best_y = y;
          best_tail = tail;
        }
      }
    }
    EXPECT_EQ(best_y, got.yA);
    EXPECT_EQ(best_tail, got.tailA);
    EXPECT_EQ(0u, got.nA);
    EXPECT_EQ(0, f->program.SplitFlagA);
    EXPECT_EQ(got.yA + 4 + 3, f->a.ClampWindow[2]);
    EXPECT_EQ(f->a.ExposureUs, f->in.PublishedExposureUs);
  }
}

// Below the minimum the exposure is raised to it: X = least exposure + the
// line end + the time of U.
TEST(IcxFreeRunProgram, ShortExposureIsRaisedToTheMinimum) {
  auto f = MakeFixture();
  f->SetExposure(1e-6);
  ASSERT_EQ(0, SAL_ZE_ICX_BuildFreeRunProgram(&f->in, &f->program));
  const double x = f->a.RP_offs + Us(kLineEndClocks) + Us(kH1us);
  EXPECT_EQ(static_cast<uint32_t>(x * 1e6), f->in.ExposureMinUs);
  EXPECT_EQ(static_cast<uint32_t>(x * 1e6), f->in.PublishedExposureUs);
  EXPECT_EQ(kIcxMaxExposureUs, f->in.ExposureMaxUs);
  // Every repetition of the half, walked back from X, passes the exposure.
  const FreeRunResult got = ReadSecondHalf(f->program);
  const int32_t lead = 3, lines = 4, rest = 12 - 3 - 4;
  const uint32_t reps = 1 + 1 + 4 + lead + 1 + lines + rest / 4 + rest % 4 / 2 + rest % 2 + 1;
  EXPECT_EQ(reps, got.nA);
  EXPECT_EQ(0, got.yA);
  EXPECT_EQ(1, got.tailA);
  // Both passes' times are kept twice.
  EXPECT_EQ(f->program.FrameTime[0], f->program.FrameTime[2]);
  EXPECT_EQ(f->program.FrameTime[1], f->program.FrameTime[3]);
  EXPECT_NEAR(FirstPassExposureHalf(*f), f->program.FrameTime[0], 1e-9);
}

// With the shutter handling the minimum exposure's count of repetitions
// (17, walked back from V) becomes the split position of the second pass:
// the shutter and A's line end move into the last repetition, and the
// step counts in the controls become 0xFFF.
TEST(IcxFreeRunProgram, ShutterHandlingMovesTheShutterIntoTheRun) {
  auto f = MakeFixture();
  f->in.NCR = 1;
  f->SetExposure(1e-6);
  ASSERT_EQ(0, SAL_ZE_ICX_BuildFreeRunProgram(&f->in, &f->program));
  const TGProgram& p = f->program;
  EXPECT_EQ(1, p.SplitEnabled);
  EXPECT_EQ(17, p.SplitPosition);
  const int32_t n = p.StepCount;
  ASSERT_GE(n, 3);
  EXPECT_EQ("H1US", Name(p.StepInfo[n - 3]));
  EXPECT_EQ(1, p.StepInfo[n - 3].repeat);
  EXPECT_EQ("SHT", Name(p.StepInfo[n - 2]));
  EXPECT_EQ("HSA1", Name(p.StepInfo[n - 1]));
  EXPECT_EQ(0, p.SplitFlagA);
  EXPECT_EQ(1, p.SplitDone);
  for (int32_t i = 0; i < n; ++i) {
    if ((p.StepWords[i][3] & 0xF000) == 0xC000 && Name(p.StepInfo[i]) == "H1US") {
      EXPECT_EQ(0xFFFu, p.StepWords[i][3] & 0xFFF) << i;
    }
  }
  // The program jumps back to U from its last step.
  EXPECT_EQ("RP0X", Name(p.StepInfo[(p.StepWords[n - 1][2] & 0xFF) + 1]));
}

// ---- exposures beyond the longest -------------------------------------------------

// Every step's running total as the TG reads it: bits 0-11 in w0, 12-23 in w1.
uint32_t WordTotal(const TGProgram& p, int32_t i) {
  return (p.StepWords[i][1] & 0xFFF) << 12 | (p.StepWords[i][0] & 0xFFF);
}

// A mode change to short lines leaves an exposure set before beyond the
// longest the program holds (16.6e6 lines): both builders then run the
// longest exposure, and no running total passes the 24 bits of the step
// words. (Lines of 17 clocks: the longest is 17 / 20 MHz x 16.6e6 = 14.1 s.)
TEST(IcxExposureBeyondTheLongest, RunningTotalsFitTheStepWords) {
  for (const bool trigger : {true, false}) {
    SCOPED_TRACE(trigger ? "trigger" : "free run");
    auto f = MakeFixture();
    f->in.BandwidthMbps = 100000;
    f->SetExposure(20.0);
    const int32_t r = trigger ? SAL_ZE_ICX_BuildTriggerProgram(&f->in, &f->program)
                              : SAL_ZE_ICX_BuildFreeRunProgram(&f->in, &f->program);
    ASSERT_EQ(0, r);
    const TGProgram& p = f->program;
    const double line = Us(17);
    const double longest = line * 16600000.0;
    for (int32_t i = 0; i < p.StepCount; ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(p.StepInfo[i].total, 1 << 24);
      // (A step that refers to another carries that step's word in w1.)
      if ((p.StepWords[i][3] & 0xF000) == 0x6000) continue;
      EXPECT_EQ(static_cast<uint32_t>(p.StepInfo[i].total), WordTotal(p, i));
    }
    // The exposure's lines and microseconds add up to the longest exposure.
    double exposure = 0.0;
    if (trigger) {
      for (int32_t i = 13; i < p.StepCount && Name(p.StepInfo[i]) != "RP0X"; ++i) {
        exposure += p.StepInfo[i].repeat * p.StepInfo[i].duration;
      }
    } else {
      const FreeRunResult got = ReadSecondHalf(p);
      exposure = got.yA * line + (got.tailA - 1) * Us(kH1us);
    }
    EXPECT_LE(exposure, longest + Us(kH1us));
    EXPECT_GE(exposure, longest - 2 * line);
  }
}

}  // namespace
}  // namespace icx_program_test
