// The zf family's timing-generator sequence: the step appender's words, the
// shutter split, the compile on synthetic timing profiles (line skipping,
// fields, bit depth, reload, the exposure floor, line reading instead of
// sweeps), a walker that follows the built steps the way the timing
// generator does (running count, program announcements, exposure, timing
// sums), the mode AFE block, the gain codes and a compile that needs more
// steps than the builder holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfSequence.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/legacy_zf_profile.h"

namespace zf_sequence_test {

// ---- the synthetic profile ------------------------------------------------------------

using kvtest::kZfTestPrograms;
// ProfileText writes the literal 1000000 into every TG_Freq column, while NameOfRunTime divides
// table periods by this constant. The two must agree, or decoded run times stop matching their
// programs and steps read as "?".
constexpr double kTgFreq = kvtest::kZfTestTgFreq;

// One mode row of the profile.
struct ModeShape {
  // Counts lines after vertical binning. The listings show 101 line reads for 100, and with bin_y
  // 2 those 101 reads cover 202 sensor lines.
  int32_t cy = 100;
  int32_t fields = 1;
  int32_t bin_x = 1;
  int32_t bin_y = 1;
  int32_t vskip = 0;
  int32_t vblack_t = 0;
  int32_t vgap_t = 0;
  int32_t vgap_b = 0;
  int32_t vblack_b = 0;
  int32_t vdummy_b = 0;
  int32_t htotal = 1000;
  // Seconds. It also sets the exposure floor, which lies 1 us above it: 0.00002 gives 21 us.
  double rp_offs = 0.0;
  int32_t hssel = 0;
  int32_t fsel = 0;
  // Name of the program that reads one line. It has to exist in the profile's program table, since
  // steps are found by program name.
  const char* rd = "RDL";
  double vsub = 0.0;
};

// Describes one synthetic profile. Default construction gives a single default mode, so a test
// sets just the values it is about. Every entry in modes becomes one column in every mode row of
// the text.
struct ProfileShape {
  std::vector<std::string> omit;  // programs the profile does not define
  // Selects how the shutter shows up in the steps: with 1 as SHT steps, with 0 as a unit count in
  // word 4. ShutterToEnd has to be told which of the two to look for.
  int32_t ncr = 1;
  // Sensor lines per field. What the top skip and the read lines leave over is skipped below them:
  // 222 with 13 on top and 101 binned pairs leaves 222 - 13 - 202 = 7.
  int32_t vfield = 1300;
  std::vector<ModeShape> modes{ModeShape{}};
};

// Builds one mode row with a column per mode. Two modes with cy 100 and 300 give ":dwCy = 100
// 300". Taking every row from the same vector keeps the column counts equal, so column m belongs
// to mode m in all rows.
std::string JoinRow(const char* key, const std::vector<ModeShape>& modes,
                    const std::function<std::string(const ModeShape&)>& value) {
  std::string line = std::string(":") + key + " =";
  for (const ModeShape& m : modes) line += " " + value(m);
  return line + "\n";
}

// Renders the shape as profile text: first the "-" scalars, then the per-mode rows, the shared
// blocks and the program lines. Names such as RPA, RPB and RPC are fixed here because the tests
// recognise a field's read-out by them.
std::string ProfileText(const ProfileShape& shape) {
  std::string t = "; synthetic zf timing profile\n";
  t += "-NCR = " + std::to_string(shape.ncr) + "\n";
  t += "-Vfield = " + std::to_string(shape.vfield) + "\n";
  t += "-MinGain = 6\n-MaxGain = 45\n-kVsub = 20\n";
  t += ":ModeCnt = 0\n";
  const auto& m = shape.modes;
  auto num = [](auto v) { return std::to_string(v); };
  t += JoinRow("dwCx", m, [](const ModeShape&) { return std::string("640"); });
  t += JoinRow("dwCy", m, [&](const ModeShape& s) { return num(s.cy); });
  t += JoinRow("dwFields", m, [&](const ModeShape& s) { return num(s.fields); });
  t += JoinRow("HW_BinX", m, [&](const ModeShape& s) { return num(s.bin_x); });
  t += JoinRow("HW_BinY", m, [&](const ModeShape& s) { return num(s.bin_y); });
  t += JoinRow("Vskip", m, [&](const ModeShape& s) { return num(s.vskip); });
  t += JoinRow("VblackT", m, [&](const ModeShape& s) { return num(s.vblack_t); });
  t += JoinRow("VgapT", m, [&](const ModeShape& s) { return num(s.vgap_t); });
  t += JoinRow("VgapB", m, [&](const ModeShape& s) { return num(s.vgap_b); });
  t += JoinRow("VblackB", m, [&](const ModeShape& s) { return num(s.vblack_b); });
  t += JoinRow("VdummyB", m, [&](const ModeShape& s) { return num(s.vdummy_b); });
  t += JoinRow("Htotal", m, [&](const ModeShape& s) { return num(s.htotal); });
  t += JoinRow("HSSEL", m, [&](const ModeShape& s) { return num(s.hssel); });
  t += JoinRow("FSEL", m, [&](const ModeShape& s) { return num(s.fsel); });
  t += JoinRow("TG_Freq", m, [](const ModeShape&) { return std::string("1000000"); });
  t += JoinRow("RP_offs", m, [](const ModeShape& s) {
    char text[32];
    // Nine decimals are needed for the smallest offset in use: 0.00000025 becomes "0.000000250",
    // where six decimals would round it to zero.
    std::snprintf(text, sizeof(text), "%.9f", s.rp_offs);
    return std::string(text);
  });
  t += JoinRow("DefVsub", m, [](const ModeShape& s) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", s.vsub);
    return std::string(text);
  });
  t += JoinRow("RD", m, [](const ModeShape& s) { return std::string(s.rd); });
  t += JoinRow("RP0", m, [](const ModeShape&) { return std::string("RPA"); });
  t += JoinRow("RP1", m, [](const ModeShape&) { return std::string("RPB"); });
  t += JoinRow("RP2", m, [](const ModeShape&) { return std::string("RPC"); });
  t += JoinRow("HSWP", m, [](const ModeShape&) { return std::string("HSWP"); });
  t += kvtest::kZfTestBlocks;
  // Leaving a program out here is how a test takes a sweep length away from the compile.
  t += kvtest::ZfProgramLines(shape.omit);
  t += ";WF RAM : synthetic\n";
  return t;
}

// The memset relies on _CAMERA being plain data; a member with a constructor would be overwritten
// by it. A test can then treat any context value it has not set as zero.
std::unique_ptr<_CAMERA> ZeroedContext() {
  auto camera = std::make_unique<_CAMERA>();
  std::memset(camera.get(), 0, sizeof(_CAMERA));
  camera->model_family = 1;
  return camera;
}

// A zf context whose profile is `shape`, with a 7000-byte transfer payload.
std::unique_ptr<_CAMERA> ProfiledContext(const ProfileShape& shape) {
  auto camera = ZeroedContext();
  // The call with a null line has to come before the profile's own lines. EXPECT is used in this
  // helper because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(com_ParseModeTable(camera.get(), nullptr), KV_OK);
  const std::string text = ProfileText(shape);
  char line[4096];
  // com_ReadLine fills the buffer with one line and returns the place to go on from, or null at
  // the end. next points into text, so text must stay alive and unchanged until the loop is done.
  for (const char* next = text.c_str();
       (next = com_ReadLine(next, line, sizeof(line))) != nullptr;) {
    EXPECT_EQ(com_ParseModeTable(camera.get(), line), KV_OK) << line;
  }
  *ztctx::packet_size(camera.get()) = 7016;
  *ztctx::pptb(camera.get()) = 4;
  *ztctx::pptb_working(camera.get()) = 4;
  // 7016 less 16 is the 7000-byte payload. Together with the count of 4 it explains the arming
  // block's line count: 7000 x 4 x 8 bits over lines of 8000 bits gives 28.
  return camera;
}

// A descriptor of mode `m`: the whole sensor height, 8 bits, the exposure.
TGModeDescriptor Descriptor(_CAMERA* camera, uint32_t m, double exposure) {
  TGModeDescriptor d;
  // Clearing first means reload, trigger wait, sequence kind, no_flush and the ring slot start at
  // zero; tests that need one of them set it afterwards.
  std::memset(&d, 0, sizeof(d));
  // The row is copied by value, so a test may change d.row without touching the profile in the
  // context. m must be a mode the profile defines.
  d.row = *comModeRecordOf(camera, m);
  d.mode_index = m;
  d.exposure_seconds = exposure;
  // The cast truncates: 0.0000209 s becomes 20 us, while exposure_seconds keeps the full value.
  d.exposure_us = static_cast<uint32_t>(exposure * 1e6);
  d.rows = static_cast<uint32_t>(d.row.dwCy);
  d.first_row = 0;
  d.vsub = d.row.Vsub[0];
  // Lies inside the profile's MinGain 6 to MaxGain 45, so it is not limited on the way to the gain
  // codes.
  d.gain_db = 12.0;
  d.requested_bits = 8;
  d.effective_bits = 8;
  return d;
}

// Starts with step_count 0, so the first append lands at index 0, and with all step words and
// program slots zero, which lets the dry-run test recognise an untouched slot.
std::unique_ptr<TGSequenceBuilder> ZeroedBuilder() {
  auto builder = std::make_unique<TGSequenceBuilder>();
  std::memset(builder.get(), 0, sizeof(TGSequenceBuilder));
  return builder;
}

// ---- reading the built steps ------------------------------------------------------------

struct Step {
  std::string name;     // by the run time; "?" when no program has it
  int32_t repeat;
  double run_time;
  uint32_t next;        // word 3 bits 0-7
  uint32_t count;       // words 1-2 bits 0-11
  uint32_t announce;    // words 1-2 bits 12-15
  uint32_t value;       // word 4
};

// Steps hold no program name, so the run time serves as the key. This works as long as the table's
// periods differ; with equal periods the first entry would win. The tolerance of 1e-12 s is far
// below one 1 us clock.
std::string NameOfRunTime(double seconds) {
  for (const kvtest::ZfTestProgram& p : kZfTestPrograms) {
    if (std::fabs(p.period / kTgFreq - seconds) < 1e-12) return p.name;
  }
  return "?";
}

uint32_t StartOf(_CAMERA* camera, const std::string& name) {
  const ComContextState* s = comStateOf(camera);
  for (uint32_t i = 0; i < s->program_count; ++i) {
    if (name == s->programs[i].name) return s->programs[i].start;
  }
  // Masked to eight bits by the walk test, this reads as 0xFF, so a missing program would fail the
  // announcement check unless that value was announced.
  return ~0u;
}

// Decodes the packed words once so the checks can work with plain numbers. Flags are not decoded
// here, because they sit in the preceding step; FlagsOf gets them.
std::vector<Step> Steps(const TGSequenceBuilder* b) {
  std::vector<Step> steps;
  // The second bound keeps the read inside the word array even if step_count were larger than the
  // room it has.
  for (uint32_t k = 0; k < b->step_count && k < kTgStepWordRoom; ++k) {
    const TGStep& s = b->steps[k];
    Step d;
    d.run_time = tgStepRunTime(b, k);
    d.name = NameOfRunTime(d.run_time);
    d.repeat = tgStepRepeat(b, k);
    d.next = s.word[2] & 0xFF;
    // Each word holds twelve bits of the 24-bit count. Words 0x538B and 0xA001 give 0x38B + (1 <<
    // 12) = 0x138B = 5003.
    d.count = (s.word[0] & 0xFFF) | ((s.word[1] & 0xFFF) << 12);
    // The nibbles above the count hold the low eight bits of the next program's start address. For
    // the same two words they are 5 and A, so 0xA5, which announces H1US at 0x1A5.
    d.announce = ((s.word[0] >> 12) & 0xF) | (((s.word[1] >> 12) & 0xF) << 4);
    d.value = s.word[3];
    steps.push_back(d);
  }
  return steps;
}

// The flag bits step k carries: the bits above the index in the word 3 of
// the step that flows into it.
uint32_t FlagsOf(const TGSequenceBuilder* b, uint32_t k) {
  // Step 0 has no step before it, so the flags it was appended with cannot be read back; 0 is
  // returned even after a count restart.
  if (k == 0) return 0;
  // Uses the neighbour by index, so the answer holds when step k - 1 really links to k. For a step
  // reached through a jump, take the word of the step that jumps.
  return b->steps[k - 1].word[2] & ~0xFFu;
}

// "NAME*repeat" of steps first..last, blank-separated.
std::string Listing(const std::vector<Step>& steps, uint32_t first, uint32_t last) {
  // last may lie past the end, because the loop also stops at the last step. That includes
  // loop_start - 1 wrapping around when loop_start is 0, which lists the whole sequence.
  std::string text;
  for (uint32_t k = first; k <= last && k < steps.size(); ++k) {
    if (!text.empty()) text += " ";
    text += steps[k].name + "*" + std::to_string(steps[k].repeat);
  }
  return text;
}

// The walk from step 0 along the next-step words until one jumps back.
struct Walk {
  std::vector<uint32_t> order;
  // Stays false when the links run past the last step without a jump back. The loop bounds mean
  // nothing in that case, so tests assert closed before using them.
  bool closed = false;
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
};

// Each link either goes forward or ends the walk, so the visited indices rise strictly and the
// walk terminates. loop_start to loop_end is then the part that repeats for ever.
Walk WalkSteps(const std::vector<Step>& steps) {
  Walk walk;
  uint32_t k = 0;
  while (k < steps.size() && walk.order.size() <= steps.size()) {
    walk.order.push_back(k);
    const uint32_t next = steps[k].next;
    // Equality counts as a jump back too, so a step that links to itself closes a loop of one
    // step.
    if (next <= k) {
      walk.closed = true;
      walk.loop_start = next;
      walk.loop_end = k;
      break;
    }
    k = next;
  }
  return walk;
}

// Returns 0 when first is past last. ShutterToEnd depends on that when the shutter lies in the
// last step and nothing follows it.
double Sum(const std::vector<Step>& steps, uint32_t first, uint32_t last) {
  double total = 0.0;
  for (uint32_t k = first; k <= last && k < steps.size(); ++k) {
    total += steps[k].repeat * steps[k].run_time;
  }
  return total;
}

// The time from the shutter to the end of step `last`, the shutter being
// either the last "SHT" step in (first, last] (when `sht`) or, without SHT,
// the point (n - 1) repetitions into the run that starts at step first + 1,
// n being that step's shutter units. Negative when the range has no shutter.
double ShutterToEnd(const std::vector<Step>& steps, uint32_t first, uint32_t last, bool sht) {
  if (sht) {
    // Searching from the end finds the shutter nearest to the next read-out. Earlier SHT steps do
    // not count, since a later one starts the exposure again. The found step's own run time is
    // left out of the sum.
    for (uint32_t k = last; k > first; --k) {
      if (steps[k].name == "SHT") return Sum(steps, k + 1, last);
    }
    return -1.0;
  }
  const uint32_t unit_step = first + 1;
  // A top nibble of C marks a value that carries shutter units. Anything else, or an empty range,
  // means there is no shutter to measure from.
  if (unit_step > last || (steps[unit_step].value & 0xF000) != 0xC000) return -1.0;
  uint32_t skip = steps[unit_step].value & 0xFFF;
  if (skip == 0) return -1.0;
  // The pulse falls when n - 1 repetitions are over. With n = 3 on H10US*1 H10US*1 RDL*101, two
  // repetitions are skipped, which uses up both H10US steps, and the exposure counts all 101 lines
  // and what follows them.
  skip -= 1;
  for (uint32_t k = unit_step; k <= last; ++k) {
    const uint32_t repeat = static_cast<uint32_t>(steps[k].repeat);
    if (skip >= repeat) {
      skip -= repeat;
      continue;
    }
    // The shutter falls inside this run: its remaining repetitions count at this step's run time,
    // and later steps count whole.
    return (repeat - skip) * steps[k].run_time + Sum(steps, k + 1, last);
  }
  return -1.0;
}

// Index of the last step in [first, last] that runs `name` with a read-out
// pulse value.
int32_t LastReadout(const std::vector<Step>& steps, uint32_t first, uint32_t last,
                    const std::string& name) {
  // The index is signed so that a search down to step 0 ends at -1 instead of wrapping. steps is
  // indexed without a check, so last must be a valid index.
  for (int32_t k = static_cast<int32_t>(last); k >= static_cast<int32_t>(first); --k) {
    // The mask ignores the low five bits, because an emitting compile puts its slot number there:
    // 0x8000 and 0x8003 are both read-out pulses.
    if (steps[k].name == name && (steps[k].value & 0xFFE0) == 0x8000) return k;
  }
  return -1;
}

// ---- the appender ------------------------------------------------------------------------

class ZfSequenceAppender : public ::testing::Test {
 protected:
  // Called again by the split test for every case, so it has to rebuild everything a case changes,
  // including the program count.
  void SetUp() override {
    std::memset(&mode_, 0, sizeof(mode_));
    // Run times in these tests are period / 2000000, so H1US with period 4 runs 2 us. It differs
    // from kTgFreq, so NameOfRunTime is not used here.
    mode_.row.TG_Freq = 2000000.0;
    builder_ = ZeroedBuilder();
    builder_->mode = &mode_;
    builder_->programs = programs_;
    // Hides the fifth entry, SHT. Tests that want a split raise the count to 5.
    builder_->program_count = 4;
  }
  TGSequenceBuilder* b() { return builder_.get(); }
  const TGStep& S(uint32_t k) { return builder_->steps[k]; }

  // Start addresses with distinct nibbles: H1US 0x1A5, RD 0x2C3, SWP1 0x13F.
  ZtProgramEntry programs_[5] = {{"H1US", 0x1A5, 2, 4},
                                 {"RD", 0x2C3, 2, 100},
                                 {"SWP1", 0x13F, 2, 30},
                                 {"RD", 0x177, 2, 60},
                                 {"SHT", 0x1D2, 2, 6}};
  // The builder keeps pointers to this descriptor and to programs_, so both must live as long as
  // it is used.
  TGModeDescriptor mode_;
  std::unique_ptr<TGSequenceBuilder> builder_;
};

TEST_F(ZfSequenceAppender, FindProgramTakesTheFirstEqualName) {
  struct Case {
    const char* name;
    uint32_t count;
    int32_t expected;
  } cases[] = {
      {"H1US", 4, 0},  {"RD", 4, 1},   {"SWP1", 4, 2}, {"SWP", 4, -1},
      {"RDX", 4, -1},  {"", 4, -1},    {"SHT", 4, -1}, {"SHT", 5, 4},
      {"H1US", 0, -1}, {"RD", 0, -1},
  };
  for (const Case& c : cases) {
    // The count bounds the search, not the array: SHT sits at index 4 and is found with 5 but not
    // with 4. Names are compared whole, so neither "SWP" nor "RDX" finds a row.
    b()->program_count = c.count;
    EXPECT_EQ(zf_FindProgram(b(), c.name), c.expected) << c.name << " among " << c.count;
  }
}

TEST_F(ZfSequenceAppender, WordsCarryCountAnnouncementLinksAndFlags) {
  // Step 0: a count restart.
  EXPECT_EQ(zf_AppendEntry(b(), 3, "H1US", 0x8000, -1, 0), 0u);
  EXPECT_EQ(S(0).word[0], 3u);
  EXPECT_EQ(S(0).word[1], 0u);
  // A jump argument of -1 links to the following index, here 0 + 1. The link is written before
  // that step exists.
  EXPECT_EQ(S(0).word[2], 1u);
  EXPECT_EQ(S(0).word[3], 0u);
  EXPECT_EQ(tgStepRepeat(b(), 0), 3);
  EXPECT_DOUBLE_EQ(tgStepRunTime(b(), 0), 4 / 2000000.0);

  // Step 1 counts on (5003 = 0x138B) and announces RD (0x2C3) and its flags
  // in step 0.
  EXPECT_EQ(zf_AppendEntry(b(), 5000, "RD", 0x0800, -1, 0xC00A), 1u);
  // The low twelve bits, 0x38B, go into word 1 of the step and the 1 above them into word 2.
  EXPECT_EQ(S(1).word[0], 0x38Bu);
  EXPECT_EQ(S(1).word[1], 0x1u);
  EXPECT_EQ(S(1).word[2], 2u);
  EXPECT_EQ(S(1).word[3], 0xC00Au);
  // The start address 0x2C3 is split by nibbles: 3 on top of this word, C on top of the next. Its
  // highest nibble, 2, is not carried.
  EXPECT_EQ(S(0).word[0], 0x3003u);
  EXPECT_EQ(S(0).word[1], 0xC000u);
  // The next index 1 in the low byte and the flags of step 1 above it. A step's flags are thus
  // stored in its predecessor.
  EXPECT_EQ(S(0).word[2], 0x0801u);
  EXPECT_DOUBLE_EQ(tgStepRunTime(b(), 1), 100 / 2000000.0);  // the first "RD" row

  // Step 2: the count keeps 24 bits (5003 + 0xFFF000 = 0x100038B).
  EXPECT_EQ(zf_AppendEntry(b(), 0xFFF000, "H1US", 0, -1, 0), 2u);
  EXPECT_EQ(S(2).word[0], 0x38Bu);
  EXPECT_EQ(S(2).word[1], 0x000u);
  EXPECT_EQ(S(1).word[0], 0x538Bu);  // H1US 0x1A5: nibbles 5 and A
  EXPECT_EQ(S(1).word[1], 0xA001u);
  EXPECT_EQ(S(1).word[2], 2u);

  // Step 3 jumps back to step 1: it takes what step 0 announces.
  EXPECT_EQ(zf_AppendEntry(b(), 1, "SWP1", 0x31000, 1, 7), 3u);
  EXPECT_EQ(S(2).word[0], 0xF38Bu);  // SWP1 0x13F announced in step 2
  EXPECT_EQ(S(2).word[1], 0x3000u);
  EXPECT_EQ(S(2).word[2], 0x31003u);
  // Entering step 1 from here must look the same as entering it from step 0, so step 3 takes over
  // step 0's link word, flags included, and its two announcement nibbles 3 and C.
  EXPECT_EQ(S(3).word[2], 0x0801u);
  EXPECT_EQ(S(3).word[0] & 0xF000, 0x3000u);
  EXPECT_EQ(S(3).word[1] & 0xF000, 0xC000u);
  // The count goes on from the 24-bit value: 0x00038B + 1 = 0x38C.
  EXPECT_EQ((S(3).word[0] & 0xFFF) | ((S(3).word[1] & 0xFFF) << 12), 0x38Cu);
  EXPECT_EQ(S(3).word[3], 7u);

  // Step 4: step 3 flows elsewhere, so it announces nothing; the restart
  // starts the count anew.
  EXPECT_EQ(zf_AppendEntry(b(), 7, "H1US", 0x8000, -1, 0), 4u);
  EXPECT_EQ(S(3).word[0] & 0xF000, 0x3000u);
  // The restart flag of step 4 appears nowhere in step 3, whose link still leads to step 1. The
  // builder's own count restarts all the same.
  EXPECT_EQ(S(3).word[2], 0x0801u);
  EXPECT_EQ(S(4).word[0], 7u);
  EXPECT_EQ(S(4).word[1], 0u);
  EXPECT_EQ(b()->running_count, 7u);
  EXPECT_EQ(b()->step_count, 5u);

  // Jump 0 links to step 0 without taking an announcement.
  EXPECT_EQ(zf_AppendEntry(b(), 1, "RD", 0, 0, 0), 5u);
  // No step comes before step 0, so there is neither a flag word nor an announcement to take over.
  // What remains is the count, 7 + 1 = 8.
  EXPECT_EQ(S(5).word[2], 0u);
  EXPECT_EQ(S(5).word[0], 8u);
  EXPECT_EQ(S(5).word[1], 0u);
}

// An unknown program and a run of zero repetitions both leave the builder byte for byte as it was.
// They return 1 here, equal to step_count and one past the last step, so the result must not be
// used as the index of an existing step.
TEST_F(ZfSequenceAppender, AbsentProgramAppendsNothing) {
  zf_AppendEntry(b(), 2, "H1US", 0x8000, -1, 0);
  // Taken after a first step exists, so the comparison also covers the link, flags and
  // announcement that a half-done append would have written into that step.
  const auto before = std::make_unique<TGSequenceBuilder>(*b());
  EXPECT_EQ(zf_AppendEntry(b(), 5, "NONE", 0x31000, -1, 9), 1u);
  EXPECT_EQ(zf_AppendProgram(b(), 5, "NONE", 0x31000, 0x31000, -1, 9), 1u);
  EXPECT_EQ(zf_AppendProgram(b(), 0, "RD", 0x31000, 0x31000, -1, 9), 1u);
  EXPECT_EQ(std::memcmp(before.get(), b(), sizeof(TGSequenceBuilder)), 0);
}

// ---- the shutter split ---------------------------------------------------------------------

struct SplitCase {
  const char* what;
  int32_t sht_enabled;
  // The count at which SHT starts. A run is split when it would reach it, with SHT taking the
  // target as its first count.
  int32_t sht_target;
  uint32_t running;      // count before the run (an H1US run of that many)
  int32_t repeat;
  uint32_t flags;
  uint32_t value;
  // Expected new steps: name, repeat, flags carried, value, count after.
  struct Out {
    const char* name;
    int32_t repeat;
    uint32_t flags;
    uint32_t value;
    uint32_t count;
  };
  // One entry means the run stayed whole; more than one means it was split, and split_done is
  // expected to be 1.
  std::vector<Out> out;
};

TEST_F(ZfSequenceAppender, RunCrossingTheShutterTargetIsSplit) {
  // Goes on the first piece and on SHT in place of the run's own flags. The last piece carries the
  // run's flags without 0x8000, since a restart there would lose the count reached so far.
  const uint32_t split_flags = 0x21000;
  // The first piece has e = target - count - 1 repetitions. Count 3 and target 10 give e = 6: RD
  // brings the count to 9, SHT takes 10 and 11, and the other 14 of 20 end at 25. With e = 0 the
  // first piece is dropped. A restart computes with count 0, so target 5 gives 4.
  const SplitCase cases[] = {
      {"restart, target 5: 4, SHT, 6", 1, 5, 3, 10, 0x8800, 0x1234,
       {{"RD", 4, 0x21000, 0x1234, 4}, {"SHT", 2, 0x21000, 0, 6}, {"RD", 6, 0x0800, 0, 12}}},
      {"count 3, target 10: 6, SHT, 14", 1, 10, 3, 20, 0x0800, 0,
       {{"RD", 6, 0x21000, 0, 9}, {"SHT", 2, 0x21000, 0, 11}, {"RD", 14, 0x0800, 0, 25}}},
      {"run of exactly e repetitions is not split", 1, 10, 3, 6, 0x0800, 0,
       {{"RD", 6, 0x0800, 0, 9}}},
      {"one more repetition crosses", 1, 10, 3, 7, 0x0800, 0,
       {{"RD", 6, 0x21000, 0, 9}, {"SHT", 2, 0x21000, 0, 11}, {"RD", 1, 0x0800, 0, 12}}},
      {"count just below the target: SHT first", 1, 10, 9, 3, 0x0800, 0,
       {{"SHT", 2, 0x21000, 0, 11}, {"RD", 3, 0x0800, 0, 14}}},
      {"count past the target", 1, 10, 12, 30, 0x0800, 0, {{"RD", 30, 0x0800, 0, 42}}},
      {"SHT disabled", 0, 10, 3, 20, 0x0800, 0, {{"RD", 20, 0x0800, 0, 23}}},
      {"target 0", 1, 0, 3, 20, 0x0800, 0, {{"RD", 20, 0x0800, 0, 23}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    b()->program_count = 5;
    // Sets the count the case starts from, and provides the step whose link word holds the flags
    // of the first new step. The shutter settings follow after it, so they apply to the run being
    // checked.
    zf_AppendEntry(b(), static_cast<int32_t>(c.running), "H1US", 0x8000, -1, 0);
    b()->sht_enabled = c.sht_enabled;
    b()->sht_target = c.sht_target;
    // The returned index is that of the last piece, so a caller can go on from the end of the run
    // whether it was split or not.
    const uint32_t last = zf_AppendProgram(b(), c.repeat, "RD", c.flags, split_flags, -1, c.value);
    ASSERT_EQ(b()->step_count, 1 + c.out.size());
    EXPECT_EQ(last, b()->step_count - 1);
    for (uint32_t i = 0; i < c.out.size(); ++i) {
      const uint32_t k = i + 1;
      SCOPED_TRACE("new step " + std::to_string(i));
      const double period = std::string(c.out[i].name) == "SHT" ? 6 : 100;
      EXPECT_DOUBLE_EQ(tgStepRunTime(b(), k), period / 2000000.0);
      EXPECT_EQ(tgStepRepeat(b(), k), c.out[i].repeat);
      EXPECT_EQ(FlagsOf(b(), k), c.out[i].flags);
      EXPECT_EQ(S(k).word[3], c.out[i].value);
      EXPECT_EQ((S(k).word[0] & 0xFFF) | ((S(k).word[1] & 0xFFF) << 12), c.out[i].count);
    }
    EXPECT_EQ(b()->split_done, c.out.size() > 1 ? 1u : 0u);
  }
}

TEST_F(ZfSequenceAppender, SplitHappensOncePerCountSegment) {
  b()->program_count = 5;
  b()->sht_enabled = 1;
  b()->sht_target = 10;
  zf_AppendProgram(b(), 1, "H1US", 0x8000, 0x8000, -1, 0);
  // Count 1 and target 10 give a first piece of 10 - 1 - 1 = 8. Afterwards the count is 1 + 8 + 2
  // + 12 = 23.
  zf_AppendProgram(b(), 20, "RD", 0, 0, -1, 0);  // split: 8, SHT, 12
  ASSERT_EQ(b()->step_count, 4u);
  ASSERT_DOUBLE_EQ(tgStepRunTime(b(), 2), 6 / 2000000.0);
  // Count 23; a new target below it would cross again, but the segment has
  // had its split.
  b()->sht_target = 30;
  // 23 + 20 passes the new target of 30, yet the run stays whole, because split_done is still set
  // from the earlier split.
  zf_AppendProgram(b(), 20, "RD", 0, 0, -1, 0);
  EXPECT_EQ(b()->step_count, 5u);
  EXPECT_EQ(tgStepRepeat(b(), 4), 20);
  // A restart opens a new segment: e = 30 - 1.
  zf_AppendProgram(b(), 40, "RD", 0x8000, 0x1000, -1, 5);
  // Three steps more: 29, SHT, 11. The restart clears the earlier split, and the 40 repetitions
  // are shared out as 29 + 11 with SHT added on top.
  ASSERT_EQ(b()->step_count, 8u);
  EXPECT_EQ(tgStepRepeat(b(), 5), 29);
  EXPECT_EQ(FlagsOf(b(), 5), 0x1000u);
  EXPECT_DOUBLE_EQ(tgStepRunTime(b(), 6), 6 / 2000000.0);
  EXPECT_EQ(tgStepRepeat(b(), 6), 2);
  EXPECT_EQ(tgStepRepeat(b(), 7), 11);
  // The run was given 0x8000 alone; with the restart taken off, nothing is left for the last
  // piece.
  EXPECT_EQ(FlagsOf(b(), 7), 0u);
  // The value stays with the first piece, here 5. SHT and the last piece get 0, so a pulse or unit
  // count is not given out twice.
  EXPECT_EQ(b()->steps[5].word[3], 5u);
  EXPECT_EQ(b()->steps[7].word[3], 0u);
}

TEST_F(ZfSequenceAppender, SplitRunKeepsItsJumpOnTheLastRun) {
  b()->program_count = 5;
  b()->sht_enabled = 1;
  b()->sht_target = 4;
  zf_AppendProgram(b(), 1, "H1US", 0x8000, 0x8000, -1, 0);
  // Count 1 and target 4 split the nine repetitions into 2, SHT and 7. The jump to step 0 must go
  // to the 7, or the loop would close before the run is complete.
  const uint32_t last = zf_AppendProgram(b(), 9, "RD", 0, 0, 0, 0);
  ASSERT_EQ(b()->step_count, 4u);
  EXPECT_EQ(last, 3u);
  EXPECT_EQ(b()->steps[1].word[2] & 0xFF, 2u);
  EXPECT_EQ(b()->steps[2].word[2] & 0xFF, 3u);
  EXPECT_EQ(b()->steps[3].word[2] & 0xFF, 0u);
}

// ---- the compile on synthetic profiles --------------------------------------------------

// A compile of N after P on one context.
struct Compiled {
  int32_t result = -1;
  std::unique_ptr<TGSequenceBuilder> builder;
  std::vector<Step> steps;
  Walk walk;
};

// Runs one compile on a fresh builder and decodes it. next is written to (bit depths, pattern
// positions), so it needs a new descriptor for each compile, while the timing sums stay in the
// context from one compile to the next.
Compiled Compile(_CAMERA* camera, const TGModeDescriptor& previous, TGModeDescriptor* next,
                 int32_t emit = 0, uint32_t slot_index = 0) {
  Compiled c;
  c.builder = ZeroedBuilder();
  // Has to follow ZeroedBuilder, which resets the slot index to 0.
  c.builder->slot_write_index = slot_index;
  c.result = zf_CompileTGSequence(camera, &previous, next, c.builder.get(), emit);
  // Decoded whatever the result is, because a compile that returns 11 for the bit depth still
  // builds a sequence that the tests look at.
  c.steps = Steps(c.builder.get());
  c.walk = WalkSteps(c.steps);
  return c;
}

// Index of the first step in [first, last] named `name` (or -1).
int32_t FirstNamed(const std::vector<Step>& steps, uint32_t first, uint32_t last,
                   const std::string& name) {
  for (uint32_t k = first; k <= last && k < steps.size(); ++k) {
    if (steps[k].name == name) return static_cast<int32_t>(k);
  }
  return -1;
}

// A 100-row mode whose 13-line top skip and line counts fill "Vfield" exactly
// (L = 101, no lines below).
ProfileShape ThirteenLineSkip(std::vector<std::string> omit) {
  ProfileShape p;
  p.omit = std::move(omit);
  // Without SHT steps the listings show just the skip and the reads, with no split runs in
  // between.
  p.ncr = 0;
  // 114 lines: the 13 skipped on top and the 101 read. Nothing is left over below, so the listing
  // has no sweeps after the reads.
  p.vfield = 13 + 101;
  p.modes[0].vskip = 13;
  return p;
}

// The longest sweep takes as many lines as it can and the shorter ones share the rest: 13 = 8 + 4
// + 1, or 3 x 4 + 1 without SWP8. SWP2 is present throughout but does not fit into a rest of 1.
TEST(ZfSequenceCompile, TopSkipIsSplitOverTheSweepsPresent) {
  struct Case {
    const char* what;
    std::vector<std::string> omit;
    const char* block;  // the repeating RP0 block
  } cases[] = {
      {"all sweeps", {},
       "RPA*1 H10US*1 H10US*1 SWP8*1 SWP4*1 SWP1*1 HSWP*1 RDL*101 H10US*1 H10US*1 H1US*1"},
      {"no SWP8", {"SWP8"},
       "RPA*1 H10US*1 H10US*1 SWP4*3 SWP1*1 HSWP*1 RDL*101 H10US*1 H10US*1 H1US*1"},
      {"no SWP1 and SWP8: the last line is not swept", {"SWP1", "SWP8"},
       "RPA*1 H10US*1 H10US*1 SWP4*3 HSWP*1 RDL*101 H10US*1 H10US*1 H1US*1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto camera = ProfiledContext(ThirteenLineSkip(c.omit));
    // An exposure of 0 is raised to the floor, so no read lines are added for exposure time and
    // the loop is as short as it gets.
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0);
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0);
    const Compiled r = Compile(camera.get(), p, &n);
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(r.walk.closed);
    const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
    ASSERT_GE(k_r, 0);
    EXPECT_EQ(Listing(r.steps, k_r, r.walk.loop_end), c.block);
    // The flush of the previous frame sweeps its top the same way.
    const std::string flush = Listing(r.steps, 0, r.walk.loop_start - 1);
    // Cuts the sweeps out of the expected block, between the fixed start and HSWP. The second case
    // yields "SWP4*3 SWP1*1", which must then appear in the flush as well.
    const std::string sweeps = std::string(c.block).substr(
        std::string("RPA*1 H10US*1 H10US*1 ").size(),
        std::string(c.block).find(" HSWP") - std::string("RPA*1 H10US*1 H10US*1 ").size());
    EXPECT_NE(flush.find("H10US*1 " + sweeps + " HSWP*1 RDL*101"), std::string::npos) << flush;
  }
}

TEST(ZfSequenceCompile, FieldBlocksPrecedeTheReadOutInFieldOrder) {
  struct Case {
    int32_t fields;
    std::vector<std::string> readouts;
  } cases[] = {{1, {"RPA"}}, {2, {"RPB", "RPA"}}, {3, {"RPC", "RPB", "RPA"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("fields " + std::to_string(c.fields));
    ProfileShape shape;
    shape.modes[0].fields = c.fields;
    // 300 divides evenly by one, two and three fields.
    shape.modes[0].cy = 300;
    auto camera = ProfiledContext(shape);
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0005);
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0005);
    const Compiled r = Compile(camera.get(), p, &n);
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(r.walk.closed);
    std::vector<std::string> readouts;
    for (uint32_t k = r.walk.loop_start; k <= r.walk.loop_end; ++k) {
      // Two conditions: a read-out pulse in the value and a name starting with RP. Running an RP
      // program without the pulse does not count as reading a field.
      if ((r.steps[k].value & 0xFFE0) == 0x8000 && r.steps[k].name.rfind("RP", 0) == 0) {
        readouts.push_back(r.steps[k].name);
      }
    }
    // The highest field comes first and RP0 last, which is why other tests look for the last RPA
    // read-out to find the end of the frame.
    EXPECT_EQ(readouts, c.readouts);
    // Goes over the flush too, so a program of a field the mode lacks may not appear ahead of the
    // loop either.
    for (uint32_t k = 0; k < r.steps.size(); ++k) {
      if (c.fields < 3) {
        EXPECT_NE(r.steps[k].name, "RPC") << "step " << k;
      }
      if (c.fields < 2) {
        EXPECT_NE(r.steps[k].name, "RPB") << "step " << k;
      }
    }
  }
}

// The limit is the quotient brought down to an even number and kept within 8 to 16: 10.24 gives
// 10, 15.28 gives 14, 7.64 is raised to 8 and 17.9 cut to 16. A request above the limit gets the
// limit and result 11, which is a notice and not a failed build.
TEST(ZfSequenceCompile, BitDepthFollowsWhatTheChunkCarries) {
  // RD runs 40 us, "Htotal" 1000: a line of 1000 x 0.000125 / 40e-6 = 3125.
  struct Case {
    uint32_t chunk;
    uint32_t requested;
    uint32_t max_bits;
    uint32_t effective;
    int32_t result;
  } cases[] = {
      {16, 8, 8, 8, 0},        // payload 0
      {16, 12, 8, 8, 11},
      {2016, 10, 10, 10, 0},   // 2000 x 16 / 3125 = 10.24
      {2016, 12, 10, 10, 11},
      {2816, 14, 14, 14, 0},   // 14.34
      {3000, 16, 14, 14, 11},  // 2984 x 16 / 3125 = 15.28: low bit cleared
      {3001, 10, 8, 8, 11},    // 2985 x 8 / 3125 = 7.64
      {5016, 12, 12, 12, 0},   // 12.8
      {7016, 16, 16, 16, 0},   // 17.9
      {7016, 20, 16, 16, 11},
  };
  auto camera = ProfiledContext(ProfileShape{});
  for (const Case& c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", requested " +
                 std::to_string(c.requested));
    *ztctx::packet_size(camera.get()) = c.chunk;
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.001);
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.001);
    n.requested_bits = c.requested;
    // Cleared so that the value checked below must come from the compile and not from Descriptor.
    n.effective_bits = 0;
    const Compiled r = Compile(camera.get(), p, &n);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(n.max_bits, c.max_bits);
    EXPECT_EQ(n.effective_bits, c.effective);
    // The sequence is built either way.
    ASSERT_TRUE(r.walk.closed);
    EXPECT_GE(LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA"), 0);
    EXPECT_EQ(*ztctx::frequency(camera.get()), 4000000u);
  }
}

TEST(ZfSequenceCompile, ReloadEmitsTheFrameLoopTwice) {
  ProfileShape shape;
  // Mode 1 equals mode 0 except for its HSSEL, so any difference between the two runs of the test
  // comes from the reload.
  shape.modes.push_back(shape.modes[0]);
  shape.modes[1].hssel = 1;
  for (int32_t reload = 0; reload <= 1; ++reload) {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    auto camera = ProfiledContext(shape);
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0005);
    TGModeDescriptor n = Descriptor(camera.get(), 1, 0.0005);
    n.tuning_reload = static_cast<uint32_t>(reload);
    n.ring_slot = 0x21;
    // Emits, starting at slot 3. The slot number then has to show up in the read-out value, and
    // the next free slot has to be 4.
    const Compiled r = Compile(camera.get(), p, &n, 1, 3);
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(r.walk.closed);
    std::vector<uint32_t> readouts;
    for (uint32_t k = 0; k < r.steps.size(); ++k) {
      // Goes over the whole sequence, so the expected count also says that the flush contains no
      // read-out pulse.
      if (r.steps[k].name == "RPA" && (r.steps[k].value & 0xFFE0) == 0x8000) readouts.push_back(k);
    }
    // The walk closes on the last frame loop, which jumps to its own start.
    ASSERT_EQ(readouts.size(), reload ? 2u : 1u);
    EXPECT_LE(r.walk.loop_start, readouts.back());
    EXPECT_LT(readouts.back(), r.walk.loop_end);
    // The loop's last step jumps back to the start of its own iteration.
    const int32_t first_read = FirstNamed(r.steps, r.walk.loop_start, r.walk.loop_end, "RDL");
    ASSERT_GE(first_read, 0);
    // 0x31000 marks the lines of the frame that repeats. In the first iteration of a reload the
    // same bits must be clear, so the two iterations differ in flags though not in programs.
    EXPECT_EQ(FlagsOf(r.builder.get(), first_read) & 0x31000u, 0x31000u);
    if (reload) {
      // The first iteration runs once and flows on into the second; its lines
      // carry no line flags.
      EXPECT_GT(r.walk.loop_start, readouts[0]);
      const uint32_t first_end = r.walk.loop_start - 1;
      EXPECT_EQ(r.steps[first_end].name, "H1US");
      EXPECT_EQ(r.steps[first_end].next, first_end + 1);
      const int32_t read0 = FirstNamed(r.steps, readouts[0], first_end, "RDL");
      ASSERT_GE(read0, 0);
      EXPECT_EQ(FlagsOf(r.builder.get(), read0) & 0x31000u, 0u);
      // Listing compares names and repetitions. Links, flags and values may differ between the
      // iterations and are checked on their own.
      EXPECT_EQ(Listing(r.steps, readouts[0], first_end),
                Listing(r.steps, readouts[1], r.walk.loop_end));
    }
    // The AFE block of the emitting compile sits in slot 3 and names the reload.
    EXPECT_EQ(r.builder->slot_write_index, 4u);
    // 0x8000 is the read-out pulse and the low bits name the AFE slot it goes with, here 3.
    EXPECT_EQ(r.steps[readouts.back()].value, 0x8003u);
    uint64_t trailer;
    // The trailer follows 24 words of 5 bytes, at offset 120. Copying bytes avoids any demand on
    // the alignment of the slot.
    std::memcpy(&trailer, r.builder->program_slots[3] + 120, sizeof(trailer));
    EXPECT_EQ(trailer & 0xFFFFFFFFu, 8u | 0x21u << 8 | 0x3039u << 16);
    // The upper half holds a signed number: all ones is -1 for a reload, otherwise 0.
    EXPECT_EQ(trailer >> 32, reload ? 0xFFFFFFFFu : 0u);
  }
}

// With emit 0 the steps are built in full, but no AFE block is written, the slot index stays put
// and the read-out value carries no slot number.
TEST(ZfSequenceCompile, DryRunLeavesTheSlotsAlone) {
  auto camera = ProfiledContext(ProfileShape{});
  const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0005);
  TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0005);
  const Compiled r = Compile(camera.get(), p, &n, 0, 7);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.builder->slot_write_index, 7u);
  for (const auto& slot : r.builder->program_slots) {
    EXPECT_TRUE(std::all_of(std::begin(slot), std::end(slot), [](uint8_t x) { return x == 0; }));
  }
  const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
  ASSERT_GE(k_r, 0);
  EXPECT_EQ(r.steps[k_r].value, 0x8000u);
}

TEST(ZfSequenceCompile, ExposureBelowTheFloorIsFittedToTheFloor) {
  ProfileShape shape;
  shape.modes[0].rp_offs = 0.00002;  // floor: 21 us
  auto camera = ProfiledContext(shape);
  // Both descriptors get the same exposure, so the flush and the loop are fitted to the same time
  // and the two sequences can be compared as a whole.
  auto compile = [&](double exposure) {
    const TGModeDescriptor p = Descriptor(camera.get(), 0, exposure);
    TGModeDescriptor n = Descriptor(camera.get(), 0, exposure);
    Compiled r = Compile(camera.get(), p, &n);
    EXPECT_EQ(r.result, 0);
    return r;
  };
  // Compares the step words and the repetitions, which are read through a call of their own. Step
  // counts come first, so the loop does not go past the shorter sequence.
  auto same = [](const Compiled& a, const Compiled& b) {
    if (a.builder->step_count != b.builder->step_count) return false;
    for (uint32_t k = 0; k < a.builder->step_count; ++k) {
      if (std::memcmp(&a.builder->steps[k], &b.builder->steps[k], sizeof(TGStep)) != 0 ||
          tgStepRepeat(a.builder.get(), k) != tgStepRepeat(b.builder.get(), k)) {
        return false;
      }
    }
    return true;
  };
  const Compiled floor = compile(0.000021);
  EXPECT_TRUE(same(compile(0.0), floor));
  EXPECT_TRUE(same(compile(0.00001), floor));
  EXPECT_TRUE(same(compile(0.0000209), floor));
  // The counterpart: 2 ms has to give other steps, or the equalities above would say nothing about
  // the floor.
  EXPECT_FALSE(same(compile(0.002), floor));
}

TEST(ZfSequenceCompile, WithoutNcrTheShutterUnitsCarryTheCount) {
  for (int32_t ncr = 0; ncr <= 1; ++ncr) {
    SCOPED_TRACE(ncr ? "NCR 1" : "NCR 0");
    ProfileShape shape;
    shape.ncr = ncr;
    // 201 lines of 40 us take about 8 ms, so a 0.3 ms exposure has to start well inside the read
    // run.
    shape.modes[0].cy = 200;
    auto camera = ProfiledContext(shape);
    const double exposure = 0.0003;  // shorter than the frame: the shutter fires inside it
    const TGModeDescriptor p = Descriptor(camera.get(), 0, exposure);
    TGModeDescriptor n = Descriptor(camera.get(), 0, exposure);
    const Compiled r = Compile(camera.get(), p, &n);
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(r.walk.closed);
    uint32_t sht_steps = 0;
    for (const Step& s : r.steps) sht_steps += s.name == "SHT";
    const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
    ASSERT_GE(k_r, 0);
    if (ncr == 0) {
      EXPECT_EQ(sht_steps, 0u);
      // Flush step c and the read-out's shutter step carry counts, not 0xFFF.
      EXPECT_EQ(r.steps[2].value & 0xF000, 0xC000u);
      EXPECT_NE(r.steps[2].value & 0xFFF, 0xFFFu);
      EXPECT_EQ(r.steps[k_r + 1].value & 0xF000, 0xC000u);
      // More than one unit means the pulse lies after the step that carries the count. A count of
      // 1 would expose from the very start of the run.
      EXPECT_GT(r.steps[k_r + 1].value & 0xFFF, 1u);
      EXPECT_NE(r.steps[k_r + 1].value & 0xFFF, 0xFFFu);
    } else {
      EXPECT_GT(sht_steps, 0u);
      EXPECT_EQ(r.steps[2].value, 0xCFFFu);
      EXPECT_EQ(r.steps[k_r - 1].value, 0xCFFFu);  // the extra shutter step
    }
    const double exposed = ShutterToEnd(r.steps, k_r, r.walk.loop_end, ncr != 0);
    ASSERT_GT(exposed, 0.0);
    // The tolerance is one clock of 1 us. RP_offs is 0 in this profile, so nothing has to be added
    // to the measured time.
    EXPECT_NEAR(exposed, exposure, 1e-6);
  }
}

TEST(ZfSequenceCompile, ModelsWithoutSweepsSkipLinesByReading) {
  // Top 13 lines, L = 101 lines of two, 7 lines below: "Vfield" 13 + 202 + 7.
  ProfileShape shape;
  shape.omit = {"SWP1", "SWP2", "SWP4", "SWP8"};
  shape.ncr = 0;
  shape.vfield = 222;
  shape.modes[0].vskip = 13;
  shape.modes[0].bin_y = 2;
  const uint32_t code = 0x31465A54;
  for (int32_t installed = 0; installed <= 1; ++installed) {
    SCOPED_TRACE(installed ? "model listed" : "model not listed");
    auto camera = ProfiledContext(shape);
    ztCameraIdentityOf(camera.get())->model_code = code;
    // The list is not empty in this case but names another model, so the test shows that the code
    // is compared and not just that a list exists.
    const uint32_t other = code + 1;
    zf_SetReadSkipModels(installed ? &code : &other, 1);
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0);
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0);
    const Compiled r = Compile(camera.get(), p, &n);
    // The list is set without a camera, so it applies to later compiles as well. It is cleared
    // before the first ASSERT, because a failing ASSERT leaves the function and would carry the
    // list into other tests.
    zf_SetReadSkipModels(nullptr, 0);
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(r.walk.closed);
    const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
    ASSERT_GE(k_r, 0);
    // A read takes two sensor lines, so 13 lines above need 6 reads and 7 below need 3; the odd
    // line of each is not read. Without sweeps and without a matching model, neither skip leaves
    // any step.
    EXPECT_EQ(Listing(r.steps, k_r, r.walk.loop_end),
              installed ? "RPA*1 H10US*1 H10US*1 RDL*6 HSWP*1 RDL*101 H10US*1 RDL*3 H10US*1 H1US*1"
                        : "RPA*1 H10US*1 H10US*1 HSWP*1 RDL*101 H10US*1 H10US*1 H1US*1");
    EXPECT_EQ(Listing(r.steps, 0, r.walk.loop_start - 1),
              installed ? "H1US*1 H1US*1 H10US*1 H10US*1 RDL*6 HSWP*1 RDL*101 H10US*1 RDL*3 "
                          "H10US*1 H1US*1"
                        : "H1US*1 H1US*1 H10US*1 H10US*1 HSWP*1 RDL*101 H10US*1 H10US*1 H1US*1");
  }
}

TEST(ZfSequenceCompile, TriggerWaitArmsBeforeTheFrameLoop) {
  ProfileShape shape;
  shape.ncr = 0;
  auto camera = ProfiledContext(shape);
  const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0);
  TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0);
  n.trigger_wait = 1;
  n.sequence_kind = 1;
  // Comes back as 0x5234, that is 0x4000 | 0x1234, in the third step of the arming block and in
  // the third step of the loop's read-out.
  n.trigger_steps = 0x1234;
  // Shows up as the bit 0x0800 in the flags of all six arming steps and of the frame's lines.
  n.output_bits_w = 0x0800;
  const Compiled r = Compile(camera.get(), p, &n);
  ASSERT_EQ(r.result, 0);
  ASSERT_TRUE(r.walk.closed);
  const TGSequenceBuilder* b = r.builder.get();
  // The first RPA before the loop belongs to the arming block, since the flush does not run RPA.
  const int32_t t = FirstNamed(r.steps, 0, r.walk.loop_start - 1, "RPA");
  ASSERT_GE(t, 0);
  // 7000 x 4 x 8 bits over lines of 1000 x 8 bits: 28 lines.
  EXPECT_EQ(Listing(r.steps, t, r.walk.loop_start - 1),
            "RPA*1 H10US*1 H10US*1 HSWP*1 RDL*28 RDL*1");
  // All six contain 0x0800. The first two also restart the count with 0x8000, and 0x31000 is set
  // on the run of 28 lines but not on the single line after it.
  const uint32_t flags[] = {0xCC00, 0x8800, 0x0800, 0x0800, 0x31800, 0x0800};
  const uint32_t values[] = {0x8000, 0xC000 + 38, 0x5234, 0, 0, 0};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(FlagsOf(b, t + i), flags[i]) << "trigger step " << i;
    EXPECT_EQ(r.steps[t + i].value, values[i]) << "trigger step " << i;
  }
  // The flush runs on X (0 here), the frame on W; a waiting frame's lines
  // carry no line flags, and its read-out's second unit carries the count.
  EXPECT_EQ(FlagsOf(b, 1), 0x8000u);
  const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
  ASSERT_GE(k_r, 0);
  EXPECT_EQ(FlagsOf(b, k_r), 0xCC00u);
  EXPECT_EQ(r.steps[k_r + 2].value, 0x5234u);
  const int32_t lines = FirstNamed(r.steps, k_r, r.walk.loop_end, "RDL");
  ASSERT_GE(lines, 0);
  EXPECT_EQ(r.steps[lines].repeat, 101);
  EXPECT_EQ(FlagsOf(b, lines), 0x0800u);
}

TEST(ZfSequenceCompile, PatternPositionsFollowTheBlackLinesAndTheReadLines) {
  struct Case {
    const char* what;
    int32_t vblack_t;
    int32_t ct2;
    uint32_t expected[6];
  } cases[] = {
      {"no black lines", 0, 0, {0, 3, 104, 0, 0, 0}},
      {"three black lines", 3, 0, {0, 3, 6, 8, 107, 0}},
      {"three black lines, CT2 set", 3, 5, {0, 3, 6, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProfileShape shape;
    shape.modes[0].vblack_t = c.vblack_t;
    auto camera = ProfiledContext(shape);
    comStateOf(camera.get())->patterns[0].CT[2] = c.ct2;
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0);
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0);
    // A filler that no case expects, so positions that should be 0 must have been written by the
    // compile.
    for (uint32_t& x : n.pattern) x = 0xEEEE;
    ASSERT_EQ(Compile(camera.get(), p, &n).result, 0);
    // The black lines shift what follows: 3 of them move the end of the reads from 101 + 3 = 104
    // to 107. With CT2 set, the positions after p2 are 0.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(n.pattern[i], c.expected[i]) << "p" << i;
  }
  // A long exposure adds read lines after the mode's own: p2 counts them.
  ProfileShape shape;
  shape.ncr = 0;
  auto camera = ProfiledContext(shape);
  const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.05);
  TGModeDescriptor n = Descriptor(camera.get(), 0, 0.05);
  const Compiled r = Compile(camera.get(), p, &n);
  ASSERT_EQ(r.result, 0);
  const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
  ASSERT_GE(k_r, 0);
  uint32_t lines = 0;
  for (uint32_t k = k_r; k <= r.walk.loop_end; ++k) {
    // The lines may be spread over several RDL steps, the mode's own and the ones added for
    // exposure, so they are summed up to the end of the loop.
    if (r.steps[k].name == "RDL") lines += r.steps[k].repeat;
  }
  EXPECT_GT(lines, 1000u);  // 50 ms of 40 us lines
  // The same offset of 3 as with 101 lines, where p2 is 104.
  EXPECT_EQ(n.pattern[2], lines + 3);
  EXPECT_EQ(n.pattern[3], 0u);
}

// ---- the walker on random modes -----------------------------------------------------------

TEST(ZfSequenceWalk, RandomModesFollowCountAnnouncementsExposureAndTimes) {
  std::mt19937 rng(0x5EC0);
  // All random modes and cases come from one stream with a fixed seed. Adding or moving a draw
  // changes every case after it, and another standard library may map the same seed to other
  // cases, since the distributions are not fixed by the standard.
  auto pick = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  ProfileShape shape;
  shape.modes.clear();
  for (int m = 0; m < 8; ++m) {
    ModeShape s;
    s.cy = 2 * pick(50, 500);
    s.fields = pick(1, 2);
    s.bin_x = pick(1, 2);
    s.bin_y = pick(1, 2);
    s.vskip = pick(0, 20);
    s.vblack_t = pick(0, 1) * pick(1, 4);
    s.vgap_t = pick(0, 3);
    s.vgap_b = pick(0, 3);
    s.vblack_b = pick(0, 3);
    s.vdummy_b = pick(0, 3);
    s.htotal = pick(1000, 2000);
    // "RP_offs" of at most a quarter unit: a frame shorter than the exposure
    // is fitted from the end of its read-out run, which leaves the read-out
    // offset on top of the exposure.
    s.rp_offs = pick(0, 1) * 0.00000025;
    s.hssel = pick(0, 1);
    s.rd = pick(0, 1) ? "RDL" : "RDS";
    s.vsub = pick(0, 1) * 0.5;
    shape.modes.push_back(s);
  }
  // Count the exposure checks that really ran. The conditions further down skip some cases, and
  // the totals at the end make sure that they do not skip nearly all of them.
  int checked_loop = 0;
  int checked_flush = 0;
  for (int32_t ncr = 1; ncr >= 0; --ncr) {
    shape.ncr = ncr;
    auto camera = ProfiledContext(shape);
    for (int i = 0; i < 100; ++i) {
      const uint32_t pm = static_cast<uint32_t>(pick(0, 7));
      const uint32_t nm = static_cast<uint32_t>(pick(0, 7));
      // Spreads exposures evenly on a logarithmic scale from 0.2 ms to 10 s, so short exposures
      // inside a frame and long ones beyond it both come up often.
      const double exposure =
          0.0002 * std::pow(10.0 / 0.0002, std::uniform_real_distribution<double>(0, 1)(rng));
      TGModeDescriptor p = Descriptor(camera.get(), pm, exposure);
      TGModeDescriptor n = Descriptor(camera.get(), nm, exposure);
      // An even number of rows, 32 at least and the mode's full height at most. The first row is
      // then drawn so that the window still fits: with dwCy 100 and 60 rows it is 40 at the most.
      n.rows = static_cast<uint32_t>(2 * pick(16, n.row.dwCy / 2));
      n.first_row = static_cast<uint32_t>(2 * pick(0, (n.row.dwCy - n.rows) / 2));
      n.tuning_reload = static_cast<uint32_t>(pick(0, 1));
      n.no_flush = pick(0, 4) == 0;
      SCOPED_TRACE("NCR " + std::to_string(ncr) + " case " + std::to_string(i) + ": P " +
                   std::to_string(pm) + ", N " + std::to_string(nm) + ", exposure " +
                   std::to_string(exposure));
      const Compiled r = Compile(camera.get(), p, &n);
      ASSERT_EQ(r.result, 0);
      ASSERT_TRUE(r.walk.closed);
      const auto& steps = r.steps;
      const TGSequenceBuilder* b = r.builder.get();

      // Running count and announcements along the walk, then once more at the
      // loop's start (reached by the jump).
      uint32_t running = 0;
      std::vector<uint32_t> order = r.walk.order;
      // Visits the loop start a second time, now coming from the loop's end. One stored count has
      // to be right for both arrivals, so the loop start has to restart the count.
      order.push_back(r.walk.loop_start);
      for (size_t w = 0; w < order.size(); ++w) {
        const uint32_t k = order[w];
        // The flags come from the step the walk came from, which for the jump is the loop's end
        // and not the neighbour by index. Step 0 has no such step and is taken as a restart.
        const uint32_t flags = w == 0 ? 0x8000 : steps[order[w - 1]].next == k
                                                     ? b->steps[order[w - 1]].word[2] & ~0xFFu
                                                     : 0;
        running = (flags & 0x8000) ? steps[k].repeat : running + steps[k].repeat;
        ASSERT_EQ(steps[k].count, running & 0xFFFFFF) << "step " << k;
        if (w + 1 < order.size()) {
          const uint32_t next = order[w + 1];
          // A jump must announce its target too, and the extra visit appended above checks this
          // for the loop's last step.
          ASSERT_EQ(steps[k].announce, StartOf(camera.get(), steps[next].name) & 0xFF)
              << "step " << k << " announces step " << next << " (" << steps[next].name << ")";
        }
      }

      // Exposure: from the shutter of the repeating RP0 block to its end,
      // plus "RP_offs" (the read-out pulse's place in the next RP0 run).
      const double off = n.row.RP_offs;
      const double target = std::max(exposure, off + 0.000001);
      const double t_h1 = 1.0 / kTgFreq;
      const int32_t k_r = LastReadout(steps, r.walk.loop_start, r.walk.loop_end, n.row.RP0);
      ASSERT_GE(k_r, 0);
      const double exposed = ShutterToEnd(steps, k_r, r.walk.loop_end, ncr != 0);
      // ShutterToEnd gives -1 when it finds no shutter, which leads to the other branch.
      if (exposed >= 0.0) {
        EXPECT_NEAR(off + exposed, target, t_h1 + 1e-9);
        ++checked_loop;
      } else {
        // Without a shutter the frame is exposed from read-out to read-out:
        // only multi-field frames longer than their fields run so.
        EXPECT_GT(n.row.dwFields, 1);
      }
      // The first frame: from the flush's shutter to the end of the flush.
      const bool reload_loop = r.walk.loop_start > 0 &&
                               LastReadout(steps, 0, r.walk.loop_start - 1, n.row.RP0) >= 0;
      // With a reload, the range before the loop also holds the first iteration, whose shutter
      // would be found instead of the flush's. Multi-field frames are left out as well.
      if (n.row.dwFields == 1 && !reload_loop) {
        // The range starts after step 1, so with NCR 0 the units are read from step 2, the flush
        // step that carries them.
        const double first = ShutterToEnd(steps, 1, r.walk.loop_start - 1, ncr != 0);
        ASSERT_GE(first, 0.0);
        EXPECT_NEAR(off + first, target, t_h1 + 1e-9);
        ++checked_flush;
      }

      // Timing values of the second pass: T1 over kR..kL, T3 over start..kL.
      const float* sums = ztctx::timing_sums(camera.get());
      const float* copy = ztctx::timing_sums_copy(camera.get());
      for (int t = 0; t < 4; ++t) {
        // Compared exactly, because the three places are meant to hold the same float and not
        // three separately computed ones.
        EXPECT_EQ(b->timing[t], sums[t]);
        EXPECT_EQ(copy[t], sums[t]);
      }
      const double t1 = Sum(steps, k_r, r.walk.loop_end);
      const double t3 = Sum(steps, r.walk.loop_start, r.walk.loop_end);
      // The relative part allows for float storage of a sum taken here in double: for 10 s it is
      // 0.1 ms. The 1e-9 keeps the bound above zero for very short sums.
      EXPECT_NEAR(b->timing[1], t1, t1 * 1e-5 + 1e-9);
      EXPECT_NEAR(b->timing[3], t3, t3 * 1e-5 + 1e-9);
    }
  }
  // Out of 200 compiles, two NCR values with 100 cases each.
  EXPECT_GT(checked_loop, 100);
  EXPECT_GT(checked_flush, 30);
}

// A sensor taller than any real one: the exposure fitting walks read runs of
// hundreds of thousands of lines (taken whole, not line by line) and past the
// shutter pulse the first pass placed at 4095 units, and still places the
// shutter at the requested exposure, in the loop and in the first frame.
TEST(ZfSequenceWalk, LongReadRunsPlaceTheShutterToo) {
  for (const double exposure : {0.5, 3.0, 11.5}) {
    SCOPED_TRACE("exposure " + std::to_string(exposure));
    ProfileShape shape;
    // 300001 lines of 40 us take about 12 s, so all three exposures, up to 11.5 s, place the
    // shutter inside the read run.
    shape.modes[0].cy = 300000;
    shape.vfield = 300100;
    auto camera = ProfiledContext(shape);
    const TGModeDescriptor p = Descriptor(camera.get(), 0, exposure);
    TGModeDescriptor n = Descriptor(camera.get(), 0, exposure);
    const Compiled r = Compile(camera.get(), p, &n);
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(r.walk.closed);
    const int32_t k_r = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, n.row.RP0);
    ASSERT_GE(k_r, 0);
    // The default shape has NCR 1, so the shutter to look for is an SHT step.
    const double exposed = ShutterToEnd(r.steps, k_r, r.walk.loop_end, true);
    ASSERT_GE(exposed, 0.0);
    EXPECT_NEAR(exposed, exposure, 1.0 / kTgFreq + 1e-9);
    const double first = ShutterToEnd(r.steps, 1, r.walk.loop_start - 1, true);
    ASSERT_GE(first, 0.0);
    EXPECT_NEAR(first, exposure, 1.0 / kTgFreq + 1e-9);
  }
}

TEST(ZfSequenceCompile, FirstPassTimesEqualTheSecondWhenNothingIsFitted) {
  // NCR 0 and an exposure at the floor: the second pass adds no lines, units
  // or SHT steps, so T0 = T1 and T2 = T3.
  for (int32_t fields = 1; fields <= 2; ++fields) {
    ProfileShape shape;
    shape.ncr = 0;
    shape.modes[0].fields = fields;
    auto camera = ProfiledContext(shape);
    const TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0);
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0);
    const Compiled r = Compile(camera.get(), p, &n);
    ASSERT_EQ(r.result, 0);
    EXPECT_FLOAT_EQ(r.builder->timing[0], r.builder->timing[1]) << fields;
    EXPECT_FLOAT_EQ(r.builder->timing[2], r.builder->timing[3]) << fields;
    // Without SHT a single-field loop starts at its read-out; field blocks
    // come before it.
    if (fields == 1) {
      EXPECT_FLOAT_EQ(r.builder->timing[3], r.builder->timing[1]);
    } else {
      EXPECT_GT(r.builder->timing[3], r.builder->timing[1]);
    }
  }
}

TEST(ZfSequenceCompile, TimesAfterAnArmingSequenceRunFromTheFlushLines) {
  // P arms a trigger: the flush reads one line (step 5), the fill after it
  // is empty, so the sums start at step 6 and run to the RP1 and RP0 lines.
  ProfileShape shape;
  shape.ncr = 0;
  shape.modes[0].fields = 2;
  auto camera = ProfiledContext(shape);
  TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0);
  // Set on the previous mode and not on the next one, because the flush at the start of the
  // sequence clears what the previous mode left running.
  p.sequence_kind = 3;
  TGModeDescriptor n = Descriptor(camera.get(), 0, 0.0);
  const Compiled r = Compile(camera.get(), p, &n);
  ASSERT_EQ(r.result, 0);
  ASSERT_TRUE(r.walk.closed);
  EXPECT_EQ(Listing(r.steps, 0, 6), "H1US*1 H1US*1 H10US*1 H10US*1 HSWP*1 RDL*1 H10US*1");
  const int32_t k_rp1 = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPB");
  const int32_t k_rp0 = LastReadout(r.steps, r.walk.loop_start, r.walk.loop_end, "RPA");
  ASSERT_GE(k_rp1, 0);
  ASSERT_GE(k_rp0, 0);
  // The sums end with the read lines of a field, so the steps after those lines are not part of
  // them: T1 ends at the RP1 lines and T3 at the RP0 lines.
  const int32_t k1 = FirstNamed(r.steps, k_rp1, r.walk.loop_end, "RDL");
  const int32_t k0 = FirstNamed(r.steps, k_rp0, r.walk.loop_end, "RDL");
  ASSERT_GE(k1, 0);
  ASSERT_GE(k0, 0);
  EXPECT_NEAR(r.builder->timing[1], Sum(r.steps, 6, k1), 1e-9);
  EXPECT_NEAR(r.builder->timing[3], Sum(r.steps, 6, k0), 1e-9);
  EXPECT_NEAR(r.builder->timing[3], ztctx::timing_sums(camera.get())[3], 1e-12);

  // A new arming sequence keeps the times the context holds.
  float* sums = ztctx::timing_sums(camera.get());
  // Four different values that a float holds exactly, so a swapped index or a recomputed time
  // shows up. They are put in after the first compile, which writes its own times to the same
  // place.
  const float held[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  std::memcpy(sums, held, sizeof(held));
  TGModeDescriptor arming = Descriptor(camera.get(), 0, 0.0);
  arming.trigger_wait = 1;
  arming.sequence_kind = 3;
  const Compiled a = Compile(camera.get(), p, &arming);
  ASSERT_EQ(a.result, 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(a.builder->timing[t], held[t]);
    EXPECT_EQ(sums[t], held[t]);
    EXPECT_EQ(ztctx::timing_sums_copy(camera.get())[t], held[t]);
  }
}

// ---- the AFE block and the gain codes -------------------------------------------------------

uint64_t Word(uint32_t target, uint32_t reg, uint64_t data) {
  // Packs a 40-bit word: target in bits 0 to 2, register in the twelve bits above, data from bit
  // 15 on. Word(7, 4, 3) is ((3 << 12 | 4) << 3) | 7 = 0x18027. Data beyond 25 bits is cut off by
  // the mask.
  return (((data << 12) | reg) << 3 | target) & 0xFFFFFFFFFFull;
}

uint64_t BlockWord(const uint8_t* block, uint32_t i) {
  uint64_t w = 0;
  // The words are stored five bytes apart with the lowest byte first, so reading starts at byte 4,
  // which ends up on top.
  for (int byte = 4; byte >= 0; --byte) w = (w << 8) | block[i * 5 + byte];
  return w;
}

TEST(ZfSequenceAfe, BlockCarriesTheModesAnalogSettings) {
  auto camera = ProfiledContext(ProfileShape{});
  ComContextState& s = *comStateOf(camera.get());
  const char* lines[] = {
      ":PX0pos = 7", ":HBLKMASK = 35", ":APatCnt = 2", ":AFldCnt = 1",
      ":HScnt = 1", ":H1LOC = 69 126 3", ":H2LOC = 18 52 2", ":HLLOC = 1 2 1",
      ":RGLOC = 63 64 5", ":SHLOC = 65 34 127", ":HDS = 1 2 3 4 5 8193",
  };
  for (const char* line : lines) ASSERT_EQ(com_ParseModeTable(camera.get(), line), KV_OK) << line;
  // 48 bits on purpose: the block is expected to hold the low 40, 0x12345678AB.
  s.afe_words[0] = 0xFF12345678ABull;
  s.afe_words[1] = 0x0102030405ull;
  s.afe_words[2] = 0xABCDEF0123ull;

  struct Case {
    uint32_t ch_rev;
    int32_t sel0;
    // Register of the word at index 5. With CH_REV 3 it is not used: that word is then just target
    // 6, with register and data 0.
    uint32_t reg5;
  } cases[] = {{0, 3, 2105}, {1, -200, 50}, {2, -100, 457}, {3, 3, 0}};
  auto builder = ZeroedBuilder();
  // Starting at 14, the four cases use slots 14, 15, 0 and 1, so the wrap at 16 is covered.
  builder->slot_write_index = 14;
  uint32_t expected_slot = 14;
  for (const Case& c : cases) {
    SCOPED_TRACE("CH_REV " + std::to_string(c.ch_rev));
    s.field_table[1].SEL[0] = c.sel0;
    TGModeDescriptor n = Descriptor(camera.get(), 0, 0.001);
    n.row.FSEL = 1;
    n.row.SynPos = 5;
    n.row.HSSEL = 1;
    n.row.Htotal = 1234;
    n.row.HW_Aux = 0x1B;
    n.row.HW_BinX = 2;
    n.row.CH_REV = c.ch_rev;
    n.row.Dac[0] = 1;
    n.row.Dac[1] = 2;
    n.row.Dac[2] = 3;
    // Expected as code 258 for both channels and range 3, the same as the first row of the gain
    // table test.
    n.gain_db = 20.0;
    // Just the whole part, 37, reaches the block.
    n.clamp = 37.8;
    n.multiplier = 0x2ABCD;
    n.vsub = 3.3;
    // The values 11 to 16 go out in pairs, the second of each shifted up by 13 bits, so swapped
    // halves or pairs would show.
    for (uint32_t i = 0; i < 6; ++i) n.pattern[i] = 11 + i;
    n.effective_bits = 12;
    n.ring_slot = 0x5A;
    // The return value is the slot that was written, and -3 has to come back as 0xFFFFFFFD in the
    // upper half of the trailer.
    ASSERT_EQ(zf_BuildModeAfeBlock(camera.get(), &n, builder.get(), -3), expected_slot);
    const uint8_t* block = builder->program_slots[expected_slot];
    expected_slot = (expected_slot + 1) % 16;
    EXPECT_EQ(builder->slot_write_index, expected_slot);

    // H1LOC was given as 69 126 3, more than the fields hold. The first two keep six bits, 69 to 5
    // and 126 to 62, and the third keeps one bit, 3 to 1. H2LOC 18 52 2 becomes 18, 52 and 0 the
    // same way.
    const uint64_t h1 = 0x05 | 0x3E << 8 | 1 << 16;
    const uint64_t h2 = 0x12 | 0x34 << 8;
    const uint32_t e = 16 * (1 + 2 + 128);
    // The low byte 66 is 3.3 x 20, vsub times the profile's kVsub, and the three Dac values follow
    // a byte apart. This word is shifted by three bits for its target and has no register field.
    const uint64_t dac = 66 | 1 << 8 | 2 << 16 | 3u << 24;
    uint64_t expected[24] = {
        Word(7, 4, 3),
        Word(5, 5, 258),
        Word(6, 5, 258),
        Word(7, 43, 1),
        Word(7, 77, (5 + 7) | 0x4000),
        c.ch_rev < 3 ? Word(6, c.reg5, 0x1FFF | uint64_t((0x15 ^ c.ch_rev)) << 21) : 6,
        Word(7, e + 9, 12 << 13 | 11),
        Word(7, e + 10, 14 << 13 | 13),
        Word(7, e + 11, 16 << 13 | 15),
        Word(7, 6, 37),
        0, 0, 0,
        Word(7, 50, 1 | 2 << 8 | 1 << 16),
        Word(7, 51, 63 | 0 << 8 | 1 << 16),
        Word(7, 53, 1 | 2 << 4 | 3 << 8 | 4 << 12 | 5 << 16 | 1 << 20),
        0x12345678ABull,
        0x0102030405ull,
        Word(7, 54, 1 | 34 << 6 | 63 << 12),
        Word(2, 617, uint64_t(0xABCD) << 7 | 0xB << 3 | 1),
        0xABCDEF0123ull,
        Word(7, 20, 0),
        Word(7, 20, 1),
        (dac << 3 | 4) & 0xFFFFFFFFFFull,
    };
    // CH_REV decides which targets get the H1 and H2 settings. With 3, the words 10 to 12 stay 0.
    if (c.ch_rev == 0) {
      expected[10] = Word(7, 48, h1);
      expected[11] = Word(5, 49, h2);
      expected[12] = Word(6, 49, h2);
    } else if (c.ch_rev == 1) {
      expected[10] = Word(5, 48, h1);
      // The third H1LOC value is flipped in its lowest bit and not cut to one bit here: 3 ^ 1 = 2.
      // With CH_REV 2 the same is done to H2LOC, 2 ^ 1 = 3.
      expected[11] = Word(6, 48, (h1 & 0xFFFF) | uint64_t(3 ^ 1) << 16);
      expected[12] = Word(7, 49, h2);
    } else if (c.ch_rev == 2) {
      expected[10] = Word(7, 48, h1);
      expected[11] = Word(5, 49, h2);
      expected[12] = Word(6, 49, (h2 & 0xFFFF) | uint64_t(2 ^ 1) << 16);
    }
    for (uint32_t i = 0; i < 24; ++i) {
      const uint64_t w = BlockWord(block, i);
      EXPECT_EQ(w, expected[i]) << "word " << i << ": target " << (w & 7) << ", register "
                                << ((w >> 3) & 0xFFF) << ", data 0x" << std::hex << (w >> 15);
    }
    uint64_t trailer;
    std::memcpy(&trailer, block + 120, sizeof(trailer));
    EXPECT_EQ(trailer, 12u | 0x5Au << 8 | uint64_t(0x3039) << 16 | uint64_t(0xFFFFFFFDu) << 32);
  }
}

// The rows come in pairs just above and just below each range step, where the code drops to 0 and
// the range goes up by one. Within a range a decibel is worth about 28 codes: a channel B offset
// of 3 dB moves 258 to 342.
TEST(ZfSequenceGain, CodesAndRangesAtTheRangeSteps) {
  struct Case {
    double gain;
    // Whole decibels added to the gain for channel B before the limits apply: 43 + 4 = 47 is cut
    // to MaxGain 45, hence 957.
    int32_t offset_b;
    double min_gain;
    double max_gain;
    uint32_t a;
    uint32_t b;
    // One range for both channels, taken from the lower gain: 12 dB with an offset of -4 puts
    // channel B at 8 dB, so both are coded in range 1.
    uint32_t range;
  } cases[] = {
      {20.0, 0, 6, 45, 258, 258, 3},
      {10.7495, 0, 0, 60, 0, 0, 3},     // e just above 5.749
      {10.7485, 0, 0, 60, 59, 59, 2},   // just below: + 2.1
      {8.6495, 0, 0, 60, 0, 0, 2},
      {8.6485, 0, 0, 60, 81, 81, 1},    // + 2.1 + 2.9
      {5.7495, 0, 0, 60, 0, 0, 1},
      {5.7485, 0, 0, 60, 75, 75, 0},    // c and d + 2.7 more
      {5.0, 0, 0, 60, 54, 54, 0},
      {-3.0, 0, 6, 45, 7, 7, 1},        // MinGain
      {6.0, 0, 6, 45, 7, 7, 1},
      {50.0, 0, 6, 45, 957, 957, 3},    // MaxGain
      {45.0, 0, 6, 45, 957, 957, 3},
      {47.3, 0, 0, 60, 1021, 1021, 3},
      {47.4, 0, 0, 60, 1023, 1023, 3},  // the cap
      {75.0, 0, 0, 60, 1023, 1023, 3},
      {20.0, 3, 6, 45, 258, 342, 3},    // channel B offset
      {12.0, -4, 6, 45, 175, 63, 1},    // the lower channel picks the range
      {43.0, 4, 6, 45, 901, 957, 3},    // B limited to MaxGain
      {10.0, -9, 6, 45, 119, 7, 1},     // B limited to MinGain
  };
  auto camera = ZeroedContext();
  for (const Case& c : cases) {
    SCOPED_TRACE("gain " + std::to_string(c.gain) + " offset " + std::to_string(c.offset_b));
    comStateOf(camera.get())->MinGain = c.min_gain;
    comStateOf(camera.get())->MaxGain = c.max_gain;
    *ztctx::channel_b_gain_offset(camera.get()) = c.offset_b;
    // No valid code has this value, since codes end at 1023, so an output left unwritten fails the
    // check.
    uint32_t a = ~0u, b = ~0u, range = ~0u;
    zf_GainToAfeCodes(camera.get(), c.gain, &a, &b, &range);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(range, c.range);
  }
}

// ---- a sequence longer than the builder ----------------------------------------------------

TEST(ZfSequenceOverflow, ExtremeProfileIsRefusedWithoutWritingPastTheBuilder) {
  // Three fields, reload, every sweep, SHT splits, 15-line skips above and
  // below (8 + 4 + 2 + 1 each), black lines and a trigger wait.
  ProfileShape shape;
  shape.modes[0].fields = 3;
  shape.modes[0].cy = 300;
  shape.modes[0].vskip = 15;
  shape.modes[0].vblack_t = 2;
  shape.modes.push_back(shape.modes[0]);
  shape.modes[1].hssel = 1;
  // 300 rows in three fields are 100 per field, read as 101 lines, which leaves exactly 15 above
  // and 15 below.
  shape.vfield = 15 + 101 + 15;
  auto camera = ProfiledContext(shape);

  constexpr size_t kGuard = 256;
  const size_t total = kGuard + sizeof(TGSequenceBuilder) + kGuard;
  // An array of 64-bit words gives the builder behind the guard its alignment, as kGuard is a
  // multiple of 8. The extra element covers the remainder of the division.
  auto raw = std::make_unique<uint64_t[]>(total / sizeof(uint64_t) + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(raw.get());
  std::memset(bytes, 0xA5, total);
  // Must follow the 0xA5 fill, so that the builder starts zeroed and just the two guards keep the
  // pattern.
  std::memset(bytes + kGuard, 0, sizeof(TGSequenceBuilder));
  auto* builder = reinterpret_cast<TGSequenceBuilder*>(bytes + kGuard);

  TGModeDescriptor p = Descriptor(camera.get(), 0, 0.0003);
  TGModeDescriptor n = Descriptor(camera.get(), 1, 0.0003);
  n.tuning_reload = 1;
  n.trigger_wait = 1;
  n.sequence_kind = 1;
  // The emitting compile is used, so writes into the program slots are covered by the guards as
  // well.
  EXPECT_EQ(zf_CompileTGSequence(camera.get(), &p, &n, builder, 1), KV_BUFFER_SIZE_TOO_SMALL);
  // A refused compile leaves no steps behind, so a caller cannot run a sequence that was cut off
  // halfway.
  EXPECT_EQ(builder->step_count, 0u);
  for (size_t i = 0; i < kGuard; ++i) {
    ASSERT_EQ(bytes[i], 0xA5) << "guard byte " << i << " before the builder";
    ASSERT_EQ(bytes[kGuard + sizeof(TGSequenceBuilder) + i], 0xA5)
        << "guard byte " << i << " after the builder";
  }

  // The same profile without reload fits.
  auto small = ZeroedBuilder();
  TGModeDescriptor plain = Descriptor(camera.get(), 0, 0.0003);
  EXPECT_EQ(zf_CompileTGSequence(camera.get(), &p, &plain, small.get(), 0), 0);
  // The lower bound shows that this profile is still a long one, so the refusal above comes from
  // what the reload and the trigger wait add.
  EXPECT_GT(small->step_count, 60u);
  EXPECT_LE(small->step_count, kTgMaxSteps);
}

}  // namespace zf_sequence_test
