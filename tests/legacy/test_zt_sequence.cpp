// The zt family's TG sequence: the step appender's words (line counter,
// program announcement, links, loop marks, table ends) and the sequence
// builder, checked by walking the built steps the way the TG follows them: the
// next-step words from step 0, the 24-bit line counter, the program each step
// announces for the next, the flags by trigger mode and the exposure from the
// exposure start to the read-out pulse.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztFamily.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"

namespace zt_sequence_test {

// The programs a test camera's profile provides: distinct periods, so that a
// step's duration names its program, and start addresses whose low bytes
// differ, so that an announcement names one program.
struct TestProgram {
  const char* name;
  int32_t period;  // TG ticks
};
constexpr TestProgram kPrograms[] = {
    {"H1US", 25},    {"SWP1", 781},   {"HSWP", 391},   {"RD1", 1561},   {"RD2", 3121},
    {"RD3", 4681},   {"RD4", 6241},   {"SWP2", 1562},  {"SWP4", 3122},  {"SWP8", 6242},
    {"H7US", 172},   {"RP2P", 2001},  {"RP2M", 2002},  {"RP1F0", 2003}, {"RP1F1", 2004},
    {"RP2F0", 2005}, {"RP2F1", 2006},
};
constexpr uint32_t kProgramCount = sizeof(kPrograms) / sizeof(kPrograms[0]);
uint32_t StartOf(uint32_t index) { return 256 + 11 * (index + 1); }

double DurationOf(const char* name) {
  for (const TestProgram& p : kPrograms) {
    if (strcmp(p.name, name) == 0) return p.period / 24576000.0;
  }
  return 0.0;
}
const double kUnit = DurationOf("H1US");
const double kLine = DurationOf("SWP1");

// A zero-filled context with the program table and the profile's geometry.
class SequenceCamera {
 public:
  SequenceCamera() : owned_(std::make_unique<_CAMERA>()) {
    _CAMERA* c = get();
    ZtProgramEntry* programs = ztTgPrograms(c);
    for (uint32_t i = 0; i < kProgramCount; ++i) {
      strncpy(programs[i].name, kPrograms[i].name, sizeof(programs[i].name) - 1);
      programs[i].start = StartOf(i);
      programs[i].words = 22;
      programs[i].period = kPrograms[i].period;
    }
    *ztctx::tg_program_count(c) = kProgramCount;
    ztSettingsStateOf(c)->h_total = 1560;
    *ztctx::vtotal(c) = 520;
    *ztctx::fields(c) = 2;
    *ztctx::vorigin(c) = 10;
    *ztctx::vrecord(c) = 490;
    *ztctx::pptb(c) = 100;
    event_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    c->event_63896 = event_;  // the new-mode event of family 0
  }
  ~SequenceCamera() { CloseHandle(event_); }

  _CAMERA* get() { return owned_.get(); }
  bool EventSignalled() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  void SetTrigger(uint32_t mode, uint32_t e, uint32_t flash) {
    ZtSettingsState* s = ztSettingsStateOf(get());
    s->trigger_mode = mode;
    s->trigger_option = e;
    s->flash_mode = flash;
  }

 private:
  std::unique_ptr<_CAMERA> owned_;
  HANDLE event_;
};

// ---------------------------------------------------------------------------
// The walker: follows the steps as the TG does, knowing nothing of how they
// were built.

struct WalkedStep {
  uint32_t index;
  std::string name;  // the program, found by the step's duration
  int32_t repeat;
  uint32_t flags;    // the flags the preceding step announced (0 for step 0)
  uint32_t loop_word;
};

struct Walk {
  std::vector<WalkedStep> steps;  // the first pass
  int32_t loop_target = -1;       // the step a loop returns to, -1 without a loop
};

std::string ProgramByDuration(double duration) {
  for (const TestProgram& p : kPrograms) {
    if (std::fabs(p.period / 24576000.0 - duration) < 1e-12) return p.name;
  }
  return "?";
}

uint32_t StartByName(const std::string& name) {
  for (uint32_t i = 0; i < kProgramCount; ++i) {
    if (name == kPrograms[i].name) return StartOf(i);
  }
  return 0;
}

// Walks from step 0 until the next-step word leaves the table or a loop has
// been played twice; every expectation names the step it failed on.
Walk WalkSteps(_CAMERA* camera) {
  Walk walk;
  const uint32_t n = *ztctx::tg_step_count(camera);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, kZtMaxSteps);
  if (n == 0 || n > kZtMaxSteps) return walk;
  const ZtTgStep* steps = ztTgSteps(camera);
  auto timings = [camera](uint32_t row) { return ztTgStepTimingAt(camera, row); };
  std::vector<int> visits(n, 0);
  std::map<uint32_t, uint32_t> first_flags;
  uint32_t index = 0;
  uint32_t flags = 0;
  uint32_t line = 0;
  for (;;) {
    SCOPED_TRACE("step " + std::to_string(index));
    ++visits[index];
    const ZtTgStep& s = steps[index];
    const ZtTgStepTiming t = timings(index);
    const std::string name = ProgramByDuration(t.duration);
    EXPECT_NE("?", name);
    EXPECT_GT(t.repeat, 0);
    if (flags & 0x8000) line = 0;
    line = (line + static_cast<uint32_t>(t.repeat)) & 0xFFFFFF;
    EXPECT_EQ(line, (s.words[0] & 0xFFF) | ((s.words[1] & 0xFFF) << 12)) << name;
    if (visits[index] == 1) {
      walk.steps.push_back({index, name, t.repeat, flags, s.words[3]});
      first_flags[index] = flags;
    } else {
      // Played again through the loop: with the same flags as the first time.
      EXPECT_EQ(first_flags[index], flags) << name;
    }
    const uint32_t next = s.words[2] & 0xFF;
    const uint32_t next_flags = s.words[2] & 0xFF00;
    const uint32_t announced = ((s.words[0] >> 12) & 0xF) | (((s.words[1] >> 12) & 0xF) << 4);
    EXPECT_EQ(0u, s.words[2] >> 16);
    if (next >= n) {
      EXPECT_EQ(n, next) << "only the frame's last step runs past the table";
      break;
    }
    EXPECT_EQ(StartByName(ProgramByDuration(timings(next).duration)) & 0xFF, announced)
        << name << " announces the program of step " << next;
    if (visits[next] == 1 && walk.loop_target < 0) walk.loop_target = static_cast<int32_t>(next);
    if (visits[next] == 2) break;
    index = next;
    flags = next_flags;
  }
  for (uint32_t i = 0; i < n; ++i) EXPECT_GT(visits[i], 0) << "step " << i << " is never played";
  return walk;
}

bool IsPulse(const std::string& name) { return name.rfind("RP", 0) == 0; }
double ProgramDuration(const std::string& name) { return DurationOf(name.c_str()); }

// The exposure: repeat x duration from the exposure start to the read-out pulse.
double Exposure(const Walk& walk) {
  double sum = 0.0;
  for (const WalkedStep& s : walk.steps) {
    if (IsPulse(s.name)) return sum;
    sum += s.repeat * (ProgramDuration(s.name));
  }
  ADD_FAILURE() << "no read-out pulse";
  return sum;
}

// ---------------------------------------------------------------------------
// The flags of each trigger row: sweep, first HSWP, pulse, read, filler, idle
// (-1: no idle loop).
struct ExpectedFlags {
  uint32_t sweep, first_hswp, pulse, read, filler;
  int32_t idle;
};
ExpectedFlags FlagsForTrigger(uint32_t mode, uint32_t e) {
  if (mode == 3) {
    return e ? ExpectedFlags{0, 0x8000, 0xC400, 2048, 0xC000, -1}
             : ExpectedFlags{2048, 0x8800, 0xCC00, 0, 0xC800, -1};
  }
  if (mode == 1 || mode == 2 || mode == 4) {
    return e ? ExpectedFlags{0, 0x8000, 0xC400, 0, 0xC000, 2048}
             : ExpectedFlags{2048, 0x8800, 0xCC00, 2048, 0xC800, 0};
  }
  return {0, 0x8000, 0xC400, 0, 0xC000, -1};
}

// ---------------------------------------------------------------------------
// zt_AddTGStep

class ZtAddTgStep : public ::testing::Test {
 protected:
  int32_t Add(int32_t repeat, const char* name, uint32_t flags, int32_t link = -1,
              int32_t loop = -1) {
    return zt_AddTGStep(camera_.get(), &counter_, &line_, repeat, name, flags, link, loop);
  }
  const ZtTgStep& Step(uint32_t k) { return ztTgSteps(camera_.get())[k]; }
  static uint32_t End(const ZtTgStep& s) {
    return (s.words[0] & 0xFFF) | ((s.words[1] & 0xFFF) << 12);
  }
  static uint32_t Announced(const ZtTgStep& s) {
    return ((s.words[0] >> 12) & 0xF) | (((s.words[1] >> 12) & 0xF) << 4);
  }

  SequenceCamera camera_;
  uint32_t counter_ = 0;
  uint32_t line_ = 0;
};

TEST_F(ZtAddTgStep, CountsLinesAcrossStepsAndBitFifteenRestartsThem) {
  EXPECT_EQ(0, Add(5, "SWP1", 0));
  EXPECT_EQ(1, Add(3, "RD1", 2048));
  EXPECT_EQ(2, Add(4, "HSWP", 0x8800));
  EXPECT_EQ(3, Add(0x123450, "SWP8", 0));
  EXPECT_EQ(4u, counter_);
  EXPECT_EQ(0x123454u, line_);
  EXPECT_EQ(5u, End(Step(0)));
  EXPECT_EQ(8u, End(Step(1)));
  EXPECT_EQ(4u, End(Step(2))) << "the reset comes before the step's own lines";
  EXPECT_EQ(0x454u, Step(3).words[0] & 0xFFF);
  EXPECT_EQ(0x123u, Step(3).words[1] & 0xFFF);
  // Flags travel in the previous step's next-step word, after its index.
  EXPECT_EQ(1u | 2048u, Step(0).words[2]);
  EXPECT_EQ(2u | 0x8800u, Step(1).words[2]);
  EXPECT_EQ(3u, Step(2).words[2]);
  EXPECT_EQ(4u, Step(3).words[2]) << "the last step points past itself";
  // Timing rows: repeat and one repetition's duration.
  EXPECT_EQ(3, ztTgStepTimingAt(camera_.get(), 1).repeat);
  EXPECT_DOUBLE_EQ(DurationOf("RD1"), ztTgStepTimingAt(camera_.get(), 1).duration);
}

TEST_F(ZtAddTgStep, LineCounterKeepsTwentyFourBits) {
  line_ = 0xFFFFF0;
  Add(0x20, "SWP1", 0);
  EXPECT_EQ(0x010u, Step(0).words[0]);
  EXPECT_EQ(0x000u, Step(0).words[1]);
}

TEST_F(ZtAddTgStep, EachStepAnnouncesTheNextProgramsStart) {
  Add(1, "H1US", 0);
  Add(1, "RP2F1", 0);  // start 256 + 11 * 17 = 443 = 0x1BB
  Add(1, "nonexistent", 0);
  EXPECT_EQ(0xBu, (Step(0).words[0] >> 12) & 0xF);
  EXPECT_EQ(0xBu, (Step(0).words[1] >> 12) & 0xF);
  EXPECT_EQ(1u, End(Step(0))) << "the announcement leaves the line counter alone";
  // A program missing from the table starts at 0 and lasts nothing.
  EXPECT_EQ(0u, Announced(Step(1)));
  EXPECT_EQ(0.0, ztTgStepTimingAt(camera_.get(), 2).duration);
  EXPECT_EQ(0u, Announced(Step(2))) << "nothing follows the last step";
}

TEST_F(ZtAddTgStep, LinkJumpsWithTheProgramAndFlagsTheTargetWasAnnouncedWith) {
  Add(1, "SWP1", 0);
  const int32_t target = Add(1, "RP2P", 0xC800);
  Add(2, "HSWP", 0x8000, -1, 333);
  Add(1, "SWP1", 0x0800, target);
  const ZtTgStep& back = Step(3);
  EXPECT_EQ(static_cast<uint32_t>(target) | 0xC800u, back.words[2]);
  EXPECT_EQ(StartOf(11) & 0xFF, Announced(back)) << "RP2P is program 11";
  EXPECT_EQ(0x8000u + 333u, Step(2).words[3]);
  for (uint32_t k : {0u, 1u, 3u}) EXPECT_EQ(0u, Step(k).words[3]) << "step " << k;
  EXPECT_EQ(2u + 1u, End(back)) << "the line counter restarted at the HSWP step";
}

TEST_F(ZtAddTgStep, StopsAtTheEndsOfItsTables) {
  // The timing table's 127 rows end right before the step count: a step past
  // them keeps its words only.
  uint32_t* count = ztctx::tg_step_count(camera_.get());
  *count = 0xA5A5A5A5;
  uint8_t after_timing[40];
  uint8_t* past_timing = ztctx::tg_step_timing(camera_.get()) + ztctx::tg_step_timing_size;
  memcpy(after_timing, past_timing, sizeof(after_timing));
  counter_ = kZtMaxSteps;
  EXPECT_EQ(127, Add(7, "SWP1", 0));
  EXPECT_EQ(7u, End(Step(127)));
  EXPECT_EQ(0, memcmp(after_timing, past_timing, sizeof(after_timing)));
  EXPECT_EQ(0xA5A5A5A5u, *count);
  EXPECT_EQ(128, Add(1, "SWP1", 0));
  // The step table's 129 rows are full: nothing more is added.
  const uint32_t line = line_;
  uint8_t after_steps[16];
  memcpy(after_steps, ztTgSteps(camera_.get()) + kZtStepTableRows, sizeof(after_steps));
  EXPECT_EQ(-1, Add(1, "SWP1", 0x8000));
  EXPECT_EQ(kZtStepTableRows, counter_);
  EXPECT_EQ(line, line_);
  EXPECT_EQ(0, memcmp(after_steps, ztTgSteps(camera_.get()) + kZtStepTableRows,
                      sizeof(after_steps)));
  EXPECT_EQ(129u, Step(128).words[2]) << "the last row got no flags of a step never added";
}

// ---------------------------------------------------------------------------
// zt_SetMode: walked sequences for every trigger row, field count and flash
// mode.

using SetModeCase = std::tuple<uint32_t /*trigger mode*/, uint32_t /*E*/,
                               int32_t /*fields*/, uint32_t /*flash*/>;

class ZtSetModeWalk : public ::testing::TestWithParam<SetModeCase> {
 protected:
  void SetUp() override {
    std::tie(mode_, e_, fields_, flash_) = GetParam();
    *ztctx::fields(camera_.get()) = fields_;
    camera_.SetTrigger(mode_, e_, flash_);
    // Both descriptors read with "RD2" (S x P / 2 = 2) and readout schema 2.
    descriptor_ = fields_ == 2 ? ZtModeDescriptor{780, 980, 2, 2, 2, 1, 2}
                               : ZtModeDescriptor{390, 245, 1, 4, 4, 0, 2};
  }
  int32_t SetMode(uint32_t exposure_us) {
    return zt_SetMode(nullptr, camera_.get(), exposure_us, 3, &descriptor_, 0, 0, 0, 0);
  }
  bool HasIdleLoop() const { return mode_ == 1 || mode_ == 2 || mode_ == 4; }

  SequenceCamera camera_;
  ZtModeDescriptor descriptor_{};
  uint32_t mode_ = 0, e_ = 0, flash_ = 0;
  int32_t fields_ = 1;
};

TEST_P(ZtSetModeWalk, ExposureFromStartToPulseMatchesTheRequest) {
  for (uint32_t us : {100u, 200u, 10000u, 1000000u}) {
    SCOPED_TRACE("exposure " + std::to_string(us) + " us");
    ASSERT_EQ(0, SetMode(us));
    const Walk walk = WalkSteps(camera_.get());
    ASSERT_FALSE(walk.steps.empty());
    EXPECT_NEAR(us / 1e6, Exposure(walk), kUnit + 1.8e-5);
    // The fill keeps the allowance free: it ends within half a unit of it.
    EXPECT_NEAR(us / 1e6 - 1.8e-5, Exposure(walk), kUnit / 2 + 1e-9);
    EXPECT_EQ(HasIdleLoop(), walk.loop_target >= 0);
    // Below 0.0002 s the fill is "H1US" units only.
    if (us < 200) {
      EXPECT_EQ(1, walk.steps[1].repeat);
    }
    if (us >= 10000) {
      EXPECT_GT(walk.steps[1].repeat, 1);
    }
    const float* sums = ztctx::timing_sums(camera_.get());
    // The second build's sums differ by its exposure steps.
    EXPECT_NEAR(Exposure(walk), sums[3] - sums[2], 1e-6 + 1e-6 * us / 1e6);
    EXPECT_NEAR(kUnit + kLine, sums[1] - sums[0], 1e-6) << "the first build's exposure steps";
    EXPECT_EQ(0, memcmp(sums, ztctx::timing_sums_copy(camera_.get()), 4 * sizeof(float)));
  }
}

TEST_P(ZtSetModeWalk, FlagsFollowTheTriggerRowByRole) {
  ASSERT_EQ(0, SetMode(10000));
  const Walk walk = WalkSteps(camera_.get());
  ASSERT_GE(walk.steps.size(), 3u);
  const ExpectedFlags want = FlagsForTrigger(mode_, e_);
  const bool two_fields = fields_ == 2;
  const uint32_t half_one_pulses = two_fields ? 2 : 1;
  const uint32_t frame_pulses = 2 + (two_fields ? (flash_ ? 1 : 2) : 0);
  // The idle part begins with the flush right before the loop's pulse.
  const size_t idle_begin =
      walk.loop_target >= 0 ? static_cast<size_t>(walk.loop_target) - 1 : walk.steps.size();
  const char* first_pulse = flash_ ? "RP2P" : "RP1F0";

  EXPECT_EQ("H1US", walk.steps[0].name);
  EXPECT_EQ("SWP1", walk.steps[1].name);
  EXPECT_EQ(want.sweep, walk.steps[1].flags);
  uint32_t pulses = 0;
  uint32_t hswp = 0;
  bool second_half = false;
  for (size_t i = 2; i < idle_begin; ++i) {
    const WalkedStep& s = walk.steps[i];
    SCOPED_TRACE("step " + std::to_string(s.index) + " " + s.name);
    EXPECT_EQ(0u, s.loop_word);
    if (IsPulse(s.name)) {
      second_half = pulses >= half_one_pulses;
      EXPECT_EQ(want.pulse + (second_half ? 8192 : 0), s.flags);
      const bool extra = pulses % half_one_pulses != 0;
      EXPECT_EQ(extra ? "RP1F1" : (pulses == 0 ? first_pulse : "RP1F0"), s.name);
      ++pulses;
    } else if (s.name == "RD2") {
      EXPECT_EQ(want.read + (second_half ? 4096 : 0), s.flags);
    } else if (s.name == "H1US") {
      EXPECT_EQ(want.filler, s.flags);
    } else if (s.name == "HSWP") {
      EXPECT_EQ(hswp++ % 2 == 0 ? want.first_hswp : want.sweep, s.flags);
    } else {
      EXPECT_EQ(want.sweep, s.flags);
    }
  }
  EXPECT_EQ(frame_pulses, pulses);
  EXPECT_EQ(2 * (frame_pulses), hswp) << "two HSWP steps per field";
  if (want.idle < 0) {
    EXPECT_LT(walk.loop_target, 0);
    // The frame ends with the second half's filler, or with the pulse of the
    // extra field that follows it.
    EXPECT_EQ(two_fields && !flash_ ? "RP1F1" : "H1US", walk.steps.back().name);
    return;
  }
  const uint32_t idle = static_cast<uint32_t>(want.idle);
  ASSERT_EQ(idle_begin + 5, walk.steps.size());
  const WalkedStep* loop = &walk.steps[idle_begin];
  const struct {
    const char* name;
    int32_t repeat;  // 0: any
    uint32_t flags;
    uint32_t loop_word;
  } kIdle[] = {{"RD1", 0, idle + 4096, 0},
               {"RP2P", 1, idle + 0xC000, 0},
               {"HSWP", 2, idle + 0x8000, 0x8000 + 333},
               {"RD1", 33, idle, 0},
               {"SWP1", 1, idle, 0}};
  for (const auto& w : kIdle) {
    SCOPED_TRACE(std::string("idle ") + w.name);
    EXPECT_EQ(w.name, loop->name);
    if (w.repeat != 0) {
      EXPECT_EQ(w.repeat, loop->repeat);
    }
    EXPECT_EQ(w.flags, loop->flags);
    EXPECT_EQ(w.loop_word, loop->loop_word);
    ++loop;
  }
}

std::string CaseName(const ::testing::TestParamInfo<SetModeCase>& info) {
  const auto [mode, e, fields, flash] = info.param;
  return "Trigger" + std::to_string(mode) + "E" + std::to_string(e) + "Fields" +
         std::to_string(fields) + (flash ? "Flash" : "NoFlash");
}

// Trigger mode 6 stands for the modes above 4.
INSTANTIATE_TEST_SUITE_P(TriggerRows, ZtSetModeWalk,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u, 4u, 6u),
                                            ::testing::Values(0u, 1u), ::testing::Values(1, 2),
                                            ::testing::Values(0u, 1u)),
                         CaseName);

// ---------------------------------------------------------------------------
// zt_SetMode: the field description and the derived counts on one geometry
// (Htotal 1560, Vtotal 520, two fields, Vorigin 10, Vrecord 490, PPTB 100).

struct GeometryCase {
  const char* what;
  uint32_t x, y, width, height;
  // Expected field description values and counts.
  uint32_t fd_x, fd_y, fd_width, fd_height;
  uint32_t start_line, lines;
  int32_t c2, c4, c8, read, e8;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.what; }

class ZtSetModeGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ZtSetModeGeometry, FieldDescriptionAndCounts) {
  const GeometryCase& g = GetParam();
  SequenceCamera camera;
  camera.SetTrigger(1, 0, 0);  // with the idle loop, whose flush is F
  *ztctx::field_description_index(camera.get()) = 1;
  uint8_t other[kZtFieldDescriptionSize];
  memset(ztFieldDescription(camera.get(), 1), 0x5A, kZtFieldDescriptionSize);
  memcpy(other, ztFieldDescription(camera.get(), 1), sizeof(other));
  ZtModeDescriptor descriptor{1200, 980, 2, 1, 1, 1, 2};
  ASSERT_EQ(0, zt_SetMode(nullptr, camera.get(), 10000, 1, &descriptor, g.x, g.y, g.width,
                          g.height));
  EXPECT_EQ(4640u, *ztctx::packet_size(camera.get()));
  EXPECT_EQ(32u, *ztctx::packet_header_size(camera.get()));
  EXPECT_EQ(0, memcmp(other, ztFieldDescription(camera.get(), 1), sizeof(other)))
      << "the active description stays as it is";
  const ZtFieldDescription& fd = *ztFieldDescription(camera.get(), 0);
  EXPECT_DOUBLE_EQ(0.01, fd.exposure);
  EXPECT_EQ(1u, fd.mode);
  EXPECT_EQ(g.fd_x, fd.offset_x);
  EXPECT_EQ(g.fd_width, fd.width);
  EXPECT_EQ(g.fd_y, fd.offset_y);
  EXPECT_EQ(g.fd_height, fd.height);
  EXPECT_EQ(1u, fd.bin_x);
  EXPECT_EQ(1u, fd.bin_y);
  EXPECT_EQ(2u, fd.fields);
  EXPECT_EQ(12u, fd.bits_per_pixel);
  EXPECT_EQ(1u, fd.sixth_value);
  EXPECT_EQ(2u, fd.readout_schema);
  EXPECT_EQ(1560u, fd.line_length);
  EXPECT_EQ(g.start_line, fd.start_line);
  EXPECT_EQ(g.lines, fd.lines_per_field);
  EXPECT_EQ(1u, fd.h_divisor);
  EXPECT_EQ(1u, fd.bin_y_again);
  EXPECT_EQ(12u, fd.data_bits);

  // The first field as the TG plays it, from the first pulse; counts of 0
  // leave their step out. S x P / 2 = 1 reads with "RD1".
  const Walk walk = WalkSteps(camera.get());
  std::vector<std::pair<std::string, int32_t>> want = {{"RP1F0", 1}, {"HSWP", 2}, {"RD1", 3}};
  if (g.c2) want.push_back({"SWP2", g.c2});
  if (g.c4) want.push_back({"SWP4", g.c4});
  if (g.c8) want.push_back({"SWP8", g.c8});
  want.insert(want.end(), {{"HSWP", 2}, {"RD1", g.read}});
  if (g.e8) want.push_back({"SWP8", g.e8});
  want.insert(want.end(), {{"SWP1", 12}, {"H7US", 1}, {"H1US", 1}, {"HSWP", 2}});
  ASSERT_GT(walk.steps.size(), 2 + want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("field step " + std::to_string(i));
    EXPECT_EQ(want[i].first, walk.steps[2 + i].name);
    EXPECT_EQ(want[i].second, walk.steps[2 + i].repeat);
  }
  // The flush before the idle loop: (1560 + 100 * 3072 + 1) / 1560 = 197 lines.
  ASSERT_GE(walk.loop_target, 1);
  EXPECT_EQ("RD1", walk.steps[walk.loop_target - 1].name);
  EXPECT_EQ(197, walk.steps[walk.loop_target - 1].repeat);
}

// V = (2 + 10 + 520 - 1 - 490) / 2 + (h + 1) / 2 rounded to even; L = min(max(V, 32), 520);
// T = min(520 - L, (y & ~1 + 1) / 2); R = ceil(3072 * (1560 L / 3072 + 1) / 1560);
// e8 = (520 - (2 c2 + 4 c4 + 8 c8 + R + 4)) / 8.
INSTANTIATE_TEST_SUITE_P(
    Windows, ZtSetModeGeometry,
    ::testing::Values(
        // V = 20 + 200 = 220; T = 23 (c8 2, c4 1, c2 1); R = 3072 * 112 / 1560 -> 221; e8 = 34
        GeometryCase{"Window", 8, 46, 600, 400, 8, 46, 600, 400, 23, 220, 1, 1, 2, 221, 34},
        // An odd y counts as the even line below it.
        GeometryCase{"OddY", 8, 47, 600, 400, 8, 47, 600, 400, 23, 220, 1, 1, 2, 221, 34},
        // Whole sensor: V = 20 + 490 = 510; T = 0; R = 3072 * 259 / 1560 -> 511; e8 = 0
        GeometryCase{"WholeSensor", 0, 0, 0, 0, 0, 0, 1200, 980, 0, 510, 0, 0, 0, 511, 0},
        // A window needs both sizes; otherwise the whole sensor is read.
        GeometryCase{"NoHeight", 8, 46, 600, 0, 0, 0, 1200, 980, 0, 510, 0, 0, 0, 511, 0},
        // V = 20 + 5 = 25 -> 24 lifts to 32; T = min(488, 4) = 4 (c4 1);
        // R = 3072 * 17 / 1560 -> 34; e8 = (520 - 42) / 8 = 59
        GeometryCase{"AtLeast32Lines", 0, 8, 100, 10, 0, 8, 100, 10, 4, 32, 0, 1, 0, 34, 59}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// zt_SetMode: refusals, and what a built sequence announces.

TEST(ZtSetModeRefusal, DivisorsOfZeroOrUnsetGeometryBuildNothing) {
  struct Case {
    const char* what;
    uint32_t htotal;
    int32_t vtotal, fields;
    ZtModeDescriptor descriptor;
    bool null_descriptor;
  };
  const Case cases[] = {
      {"Htotal 0", 0, 520, 2, {1200, 980, 2, 1, 1, 1, 2}, false},
      {"Htotal unset", 0xFFFFFFFF, 520, 2, {1200, 980, 2, 1, 1, 1, 2}, false},
      {"Vtotal 0", 1560, 0, 2, {1200, 980, 2, 1, 1, 1, 2}, false},
      {"Fields 0", 1560, 520, 0, {1200, 980, 2, 1, 1, 1, 2}, false},
      {"P 0", 1560, 520, 2, {1200, 980, 0, 1, 1, 1, 2}, false},
      {"S 0", 1560, 520, 2, {1200, 980, 2, 1, 0, 1, 2}, false},
      {"readout schema 4", 1560, 520, 2, {1200, 980, 2, 1, 1, 1, 4}, false},
      {"no descriptor", 1560, 520, 2, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceCamera camera;
    camera.SetTrigger(1, 0, 0);
    ztSettingsStateOf(camera.get())->h_total = c.htotal;
    *ztctx::vtotal(camera.get()) = c.vtotal;
    *ztctx::fields(camera.get()) = c.fields;
    *ztctx::tg_step_count(camera.get()) = 77;
    ZtModeDescriptor descriptor = c.descriptor;
    EXPECT_EQ(11, zt_SetMode(nullptr, camera.get(), 10000, 1,
                             c.null_descriptor ? nullptr : &descriptor, 0, 0, 0, 0));
    EXPECT_EQ(77u, *ztctx::tg_step_count(camera.get()));
    EXPECT_EQ(0u, ztTgSteps(camera.get())[0].words[2]) << "no step was written";
    EXPECT_EQ(0u, *ztctx::tg_pending_switch(camera.get()));
    EXPECT_EQ(0u, *ztctx::tg_stopped(camera.get()));
    EXPECT_EQ(0u, *ztctx::packet_size(camera.get()));
    EXPECT_FALSE(camera.EventSignalled());
  }
}

TEST(ZtSetModeAnnounce, PendingSwitchEventAndIdleLoopStart) {
  struct Case {
    uint32_t trigger;
    bool idle;
  };
  for (const Case& c : {Case{0, false}, Case{3, false}, Case{2, true}, Case{4, true}}) {
    SCOPED_TRACE("trigger mode " + std::to_string(c.trigger));
    SequenceCamera camera;
    camera.SetTrigger(c.trigger, 1, 0);
    uint32_t* copy = ztctx::tg_first_step_copy(camera.get());
    ZtModeDescriptor descriptor{1200, 980, 2, 1, 1, 1, 2};
    ASSERT_FALSE(camera.EventSignalled());
    ASSERT_EQ(0, zt_SetMode(nullptr, camera.get(), 5000, 1, &descriptor, 0, 0, 0, 0));
    EXPECT_TRUE(camera.EventSignalled());
    EXPECT_EQ(1u, *ztctx::tg_pending_switch(camera.get()));
    EXPECT_EQ(c.idle ? 1u : 0u, *ztctx::tg_stopped(camera.get()));
    const ZtTgStep& first = ztTgSteps(camera.get())[0];
    if (c.idle) {
      EXPECT_EQ(0, memcmp(&first, copy, sizeof(first)));
    } else {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, copy[i]);
    }
    EXPECT_NE(0u, first.words[2]) << "the first step was built";
  }
}

}  // namespace zt_sequence_test
