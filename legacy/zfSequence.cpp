// The zf family's timing-generator sequence: the descriptor ring and builder
// places of the context, the step appender and the sequence compiler.
#include "legacy/zfSequence.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztHardwareInit.h"

// Compiles a mode change into a step sequence for the timing generator and packs the matching AFE
// register block. The compile entry point runs a Compiler that lays out the flush of the previous
// mode, an optional trigger wait and the looping frame blocks, in two passes. The first pass uses
// default fill counts, its measured step times give the fill and shutter positions, and the second
// pass lays out the final sequence. Steps go through an appender that splits a run where a shutter
// pulse is due. The builder carries the step list, running count and split state between these
// calls, so the order of appends matters.
TGModeDescriptor* tgRingDescriptor(_CAMERA* camera, uint32_t index) {
  return reinterpret_cast<TGModeDescriptor*>(ztctx::descriptor_ring(camera)) + (index & 0xFF);
}

TGSequenceBuilder* tgDryRunBuilder(_CAMERA* camera) {
  return reinterpret_cast<TGSequenceBuilder*>(ztctx::dry_run_builder(camera));
}

TGSequenceBuilder* tgLoadBuilder(_CAMERA* camera) {
  return reinterpret_cast<TGSequenceBuilder*>(ztctx::load_builder(camera));
}

// ---- read-instead-of-sweep models -------------------------------------------------
namespace {

constexpr uint32_t kBuiltInReadSkipModels[] = {
#define ZF_READ_SKIP_MODEL(code) code,
#include "legacy/zfReadSkipModels.def"
#undef ZF_READ_SKIP_MODEL
    0};  // the closing 0 keeps the array non-empty; it is not counted
// The closing 0 is left out of the count, so a model code of 0 does not match through it.
constexpr size_t kBuiltInReadSkipCount =
    sizeof(kBuiltInReadSkipModels) / sizeof(kBuiltInReadSkipModels[0]) - 1;
static_assert(kBuiltInReadSkipCount <= kZfReadSkipModelRoom);

std::atomic<uint32_t> g_read_skip_models[kZfReadSkipModelRoom];
std::atomic<size_t> g_read_skip_count{0};
std::atomic<bool> g_read_skip_installed{false};

}  // namespace

// A null list switches back to the built-in models and returns their count. A non-null list
// replaces them entirely, so a count of 0 installs an empty list that matches no model. Codes
// beyond the room of the array are dropped, and the return value tells how many were kept.
size_t zf_SetReadSkipModels(const uint32_t* codes, size_t count) {
  if (codes == nullptr) {
    g_read_skip_installed.store(false);
    return kBuiltInReadSkipCount;
  }
  const size_t n = std::min(count, kZfReadSkipModelRoom);
  // The count drops to 0 before the codes change and rises once they are stored, so a lookup that
  // loads it in between sees an empty list. The installed flag comes last, which keeps lookups on
  // the built-in list until the first installed one is complete.
  g_read_skip_count.store(0);
  for (size_t i = 0; i < n; ++i) g_read_skip_models[i].store(codes[i]);
  g_read_skip_count.store(n);
  g_read_skip_installed.store(true);
  return n;
}

bool zf_ModelSkipsByReading(uint32_t model_code) {
  if (!g_read_skip_installed.load()) {
    for (size_t i = 0; i < kBuiltInReadSkipCount; ++i) {
      if (kBuiltInReadSkipModels[i] == model_code) return true;
    }
    return false;
  }
  const size_t n = g_read_skip_count.load();
  for (size_t i = 0; i < n; ++i) {
    if (g_read_skip_models[i].load() == model_code) return true;
  }
  return false;
}

// ---- the step appender --------------------------------------------------------------
namespace {

// Names of the programs the compile uses besides the mode's own.
constexpr char kH1us[] = "H1US";
constexpr char kH10us[] = "H10US";
constexpr char kSht[] = "SHT";
constexpr char kSwp8[] = "SWP8";
constexpr char kSwp4[] = "SWP4";
constexpr char kSwp2[] = "SWP2";
constexpr char kSwp1[] = "SWP1";

// Serves both as the value a shutter step carries when pulses are separate SHT steps and as the
// pulse position assumed in the first pass, before the real one is known.
constexpr uint32_t kShutterFull = 0xFFF;
constexpr uint32_t kShutterDisabledUnits = 1;
constexpr int32_t kExtraShutterTarget = 123;
constexpr int32_t kTriggerShutterLines = 10;
constexpr double kMinExposureMargin = 0.000001;
constexpr double kChunkBitsTime = 0.000125;
constexpr int32_t kSmallChunkLimit = 3001;

// A timing row is a 4-byte repeat followed directly by an 8-byte double. The double starts at
// offset 4, which need not be aligned for it, hence the byte copies.
void SetStepTiming(TGSequenceBuilder* builder, uint32_t step, int32_t repeat, double seconds) {
  uint8_t* row = builder->step_timing + size_t{step} * kTgStepTimingPitch;
  std::memcpy(row, &repeat, sizeof(repeat));
  std::memcpy(row + 4, &seconds, sizeof(seconds));
}

// A zero divisor yields 0, so a missing frequency or a step that was not appended gives a zero
// time or count instead of infinity or NaN.
double Quotient(double a, double b) { return b == 0.0 ? 0.0 : a / b; }
[[nodiscard]] int64_t IntQuotient(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }
// ceil(a / b) for a >= 0, b > 0; 0 when b is not positive.
[[nodiscard]] int64_t CeilQuotient(int64_t a, int64_t b) { return b <= 0 || a <= 0 ? 0 : (a + b - 1) / b; }

// A time or count from doubles, kept inside the range of a step's repeat.
[[nodiscard]] int32_t TruncatedInt(double value) {
  // Only NaN differs from itself. The limits are tested before the cast because converting an
  // out-of-range double to an integer is undefined.
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A count of 64-bit arithmetic, kept inside the range of a step's repeat.
[[nodiscard]] int32_t ClampedInt(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// (unsigned) of a double; values outside the 32-bit range give 0.
[[nodiscard]] uint32_t UnsignedOf(double value) {
  if (!(value == value) || value <= -2147483648.0 || value >= 4294967296.0) return 0;
  // Going through 64 bits makes negative values wrap instead of being undefined: -1.0 becomes
  // 0xFFFFFFFF. The fraction is cut off, not rounded.
  return static_cast<uint32_t>(static_cast<int64_t>(value));
}

const ZtProgramEntry* ProgramAt(const TGSequenceBuilder* builder, int32_t index) {
  return index < 0 ? nullptr : &builder->programs[index];
}

double ModeFrequency(const TGSequenceBuilder* builder) {
  return builder->mode != nullptr ? builder->mode->row.TG_Freq : 0.0;
}

}  // namespace

extern "C" {

// Returns the index of the first program with the name, or -1 for a null argument, a missing table
// or no match. Callers use the -1 to leave out steps whose program the profile lacks.
int32_t zf_FindProgram(const TGSequenceBuilder* builder, const char* name) {
  if (builder == nullptr || name == nullptr || builder->programs == nullptr) return -1;
  const uint32_t count = std::min(builder->program_count, kZtProfileTableEntries);
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strncmp(builder->programs[i].name, name, kZtModeNameSize) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Writes one step and links it to its neighbours. The result is the new step's index, but also the
// unchanged step count when the program is unknown or the builder is full, so callers must compare
// it with the step count before reading that step. Only the full builder raises the overflow flag.
uint32_t zf_AppendEntry(TGSequenceBuilder* builder, int32_t repeat, const char* name,
                        uint32_t flags, int32_t jump, uint32_t value) {
  const ZtProgramEntry* program = ProgramAt(builder, zf_FindProgram(builder, name));
  const uint32_t k = builder->step_count;
  if (program == nullptr) return k;
  if (k >= kTgMaxSteps) {
    builder->overflow = 1;
    return k;
  }
  SetStepTiming(builder, k, repeat, Quotient(program->period, ModeFrequency(builder)));
  // Steps store the cumulative count, not their own repeat. With a count of 100 and a repeat of 50
  // the step holds 150, while the restart flag makes it hold 50.
  const uint32_t total = (flags & kTgFlagRestartCount) != 0
                             ? static_cast<uint32_t>(repeat)
                             : builder->running_count + static_cast<uint32_t>(repeat);
  TGStep& step = builder->steps[k];
  // The count is stored as two 12-bit halves, which leaves the bits above them for the program
  // announcement. A total of 5000 (0x1388) becomes 0x388 in word 0 and 0x1 in word 1.
  step.word[0] = total & 0xFFF;
  step.word[1] = (total >> 12) & 0xFFF;
  step.word[2] = jump >= 0 ? static_cast<uint32_t>(jump) : k + 1;
  step.word[3] = value;
  // A step does not hold its own program start or flags; its predecessor does. A start of 0x2A
  // puts 0xA in the top nibble of the predecessor's word 0 and 0x2 in that of word 1. Step 0 has
  // no predecessor, so its program and flags are not stored in any step.
  if (k > 0 && (builder->steps[k - 1].word[2] & 0xFF) == k) {
    // The step before flows into this one: it announces this step's program
    // and carries its flags.
    TGStep& before = builder->steps[k - 1];
    before.word[0] |= (program->start & 0xF) << 12;
    before.word[1] |= ((program->start >> 4) & 0xF) << 12;
    before.word[2] |= flags;
  }
  // This must follow the update of the previous step: when a step jumps to itself, the announcer
  // is that previous step and has just received the program and flags to copy. A jump to step 0
  // has no announcer, so nothing is copied.
  if (jump > 0 && static_cast<uint32_t>(jump) <= k) {
    // A jump lands on the program that the step before the target announces.
    const TGStep& announcer = builder->steps[jump - 1];
    step.word[0] |= announcer.word[0] & 0xF000;
    step.word[1] |= announcer.word[1] & 0xF000;
    step.word[2] |= announcer.word[2] & 0xFF00;
  }
  builder->step_count = k + 1;
  builder->running_count = total;
  return k;
}

// Appends a run and inserts a two-count SHT pulse if the run reaches the shutter target. With a
// count of 60, a target of 100 and a repeat of 200, it appends 39 repeats, the pulse starting at
// count 100, then the other 161. A repeat of 0 or less, or an unknown name, appends nothing, which
// lets callers omit a step by passing 0.
uint32_t zf_AppendProgram(TGSequenceBuilder* builder, int32_t repeat, const char* name,
                          uint32_t flags, uint32_t split_flags, int32_t jump, uint32_t value) {
  if (repeat <= 0 || zf_FindProgram(builder, name) < 0) return builder->step_count;
  int64_t e = 0;
  bool may_split = true;
  // A restart re-arms the split, so each counted stretch can hold one pulse. The target must
  // therefore be set before the restarting step is appended, because the distance to the pulse is
  // taken from it here.
  if ((flags & kTgFlagRestartCount) != 0) {
    builder->running_count = 0;
    builder->split_done = 0;
    e = int64_t{builder->sht_target} - 1;
  } else if (builder->split_done != 0) {
    may_split = false;
  } else {
    e = int64_t{builder->sht_target} - builder->running_count - 1;
  }
  // A target of 0 means no pulse. A negative distance means the count has already passed the
  // target, and the run then stays whole.
  if (may_split && builder->sht_enabled != 0 && builder->sht_target != 0 && e >= 0 &&
      repeat > e) {
    builder->split_done = 1;
    // The split steps' indices are not needed; a full builder sets its
    // overflow flag, which the compiler checks after each pass.
    if (e > 0) {
      (void)zf_AppendEntry(builder, static_cast<int32_t>(e), name, split_flags, -1, value);
      // The first piece has taken the restart and the value. Leaving them on the remainder would
      // restart the count a second time and repeat the value.
      repeat -= static_cast<int32_t>(e);
      flags &= ~kTgFlagRestartCount;
      value = 0;
    }
    (void)zf_AppendEntry(builder, 2, kSht, split_flags, -1, 0);
  }
  return zf_AppendEntry(builder, repeat, name, flags, jump, value);
}

}  // extern "C"

// ---- the compiler ----------------------------------------------------------------------
namespace {

// Repeat counts that pad the sequence to the wanted exposure. The line counts start at 0, so their
// steps are absent from the first pass, while the 1 µs unit counts start at 1, so that pass has
// such a step whose run time can be measured.
struct Fill {
  int32_t rd_flush_a = 0, rd_flush_b = 0, units_flush = 1;
  int32_t rd_field_a = 0, rd_field_b = 0, units_field = 1;
  int32_t rd_main_a = 0, rd_main_b = 0, units_main = 1;
  int32_t slot = 0;
  int32_t r = 0;
  int32_t v = 0;
};

// Step indexes the timing sums and the exposure fitting read.
struct Marks {
  // Indexes hold for the pass that recorded them and are cleared at the start of the next. If a
  // marked append had a repeat of 0, its mark points at the step appended after it.
  uint32_t kU = 0, kF = 0, kE = 0, kR = 0, kT = 0, kL = 0, kP = 0;
  uint32_t k0 = 0, k1 = 0, k2 = 0;
  uint32_t start = 0;
};

// One step of a walk back over the sequence, one repetition at a time: each
// repetition adds `dt` to `acc`; while the target lies beyond `acc` the
// point follows it, else the repetition counts as past the target. Long runs
// (only a profile of unusual line counts makes them) are taken whole.
void WalkRepetitions(double dt, int32_t reps, double target, double* acc, double* point,
                     int64_t* past) {
  constexpr int32_t kOneByOne = 1 << 16;
  if (reps <= 0) return;
  if (reps <= kOneByOne) {
    // A repetition that lands exactly on the target counts as past it. From 0 with a step of 2, a
    // target of 5 and 4 repetitions, the sums are 2, 4, 6 and 8: the point ends at 4 and two count
    // as past.
    for (int32_t rep = 0; rep < reps; ++rep) {
      *acc += dt;
      if (target > *acc) {
        *point = *acc;
      } else {
        ++*past;
      }
    }
    return;
  }
  const double n = static_cast<double>(reps);
  // The closed form must give the same result as the loop. For a target of 5 and a step of 2,
  // ceil(2.5) - 1 = 2 repetitions stay below. For a target of 4, ceil(2) - 1 = 1, because the
  // second one lands on the target.
  if (dt > 0.0) {
    // Rising: the first m repetitions stay below the target.
    const double room = target - *acc;
    const double below = room <= 0.0 ? 0.0 : std::min(std::ceil(room / dt) - 1.0, n);
    const int64_t m = std::clamp<int64_t>(static_cast<int64_t>(below), 0, reps);
    if (m > 0) *point = *acc + dt * static_cast<double>(m);
    *past += reps - m;
  } else if (dt < 0.0) {
    // Falling: from repetition i0 on every one stays below the target.
    const double room = *acc - target;
    const double first = room < 0.0 ? 1.0 : std::min(std::floor(room / -dt) + 1.0, n + 1.0);
    const int64_t i0 = std::clamp<int64_t>(static_cast<int64_t>(first), 1, int64_t{reps} + 1);
    *past += i0 - 1;
    if (i0 <= reps) *point = *acc + dt * n;
  } else if (target > *acc) {
    *point = *acc;
  } else {
    *past += reps;
  }
  *acc += dt * n;
}

struct LineSplit {
  int32_t s8 = 0, s4 = 0, s2 = 0, s1 = 0;
};

// Holds the state of one compile. The camera, both descriptors and the builder are kept by
// reference or pointer, so they must outlive Run, which also writes bit depths and pattern
// positions back into the next descriptor.
class Compiler {
 public:
  Compiler(_CAMERA* camera, const TGModeDescriptor* previous, TGModeDescriptor* next,
           TGSequenceBuilder* builder)
      : c_(camera), p_(*previous), n_(*next), b_(builder), state_(*comStateOf(camera)) {}

  [[nodiscard]] int32_t Run(int32_t emit);

 private:
  [[nodiscard]] static int32_t Fields(const TGModeDescriptor& m) { return m.row.dwFields; }
  [[nodiscard]] static int32_t BinY(const TGModeDescriptor& m) { return m.row.HW_BinY; }
  [[nodiscard]] static int32_t BinX(const TGModeDescriptor& m) { return m.row.HW_BinX; }
  // Lines a field of the mode reads.
  [[nodiscard]] static int32_t FieldLines(const TGModeDescriptor& m) {
    // The 1 is added after the division, so a remainder is covered: a sum of 1001 over 2 fields
    // gives 501, and so does 1000. VblackT is not part of the sum because those lines are appended
    // as a separate step.
    const int64_t lines = int64_t{m.row.VgapT} + m.row.VgapB + m.row.VblackB + m.row.VdummyB +
                          m.rows;
    return ClampedInt(IntQuotient(lines, Fields(m)) + 1);
  }
  // The window's start is shared among the fields and scaled back to unbinned lines. A Vskip of
  // 10, a first row of 100, 2 fields and a vertical binning of 4 give 10 + 50 * 4 = 210.
  [[nodiscard]] static int32_t Top(const TGModeDescriptor& m) {
    return ClampedInt(m.row.Vskip + IntQuotient(m.first_row, Fields(m)) * BinY(m));
  }
  [[nodiscard]] bool Has(const char* name) const { return zf_FindProgram(b_, name) >= 0; }
  [[nodiscard]] int32_t Period(const char* name) const {
    const int32_t index = zf_FindProgram(b_, name);
    return index < 0 ? 0 : b_->programs[index].period;
  }
  // Marks may equal the step count when nothing was appended, so steps beyond the end read as
  // taking no time.
  double RunTime(uint32_t step) const {
    return step < b_->step_count ? tgStepRunTime(b_, step) : 0.0;
  }
  [[nodiscard]] int32_t Repeat(uint32_t step) const {
    return step < b_->step_count ? tgStepRepeat(b_, step) : 0;
  }
  // The sum of repeat x run time over steps a to b (0 when b < a).
  double Sum(uint32_t a, uint32_t b) const {
    double total = 0.0;
    for (uint32_t s = a; s <= b && s < b_->step_count; ++s) total += Repeat(s) * RunTime(s);
    return total;
  }
  // Fast sweeps are used only if a single-line sweep is shorter than the read period divided by
  // the horizontal binning. With a sweep of 300 and a read of 2000, a binning of 4 passes (500)
  // and one of 8 does not (250).
  [[nodiscard]] bool Sweepable(const TGModeDescriptor& m) const {
    return Period(kSwp1) < IntQuotient(Period(m.row.RD), BinX(m));
  }
  LineSplit Split(int32_t n) const;
  LineSplit SplitFor(const TGModeDescriptor& m, int32_t n) const;
  void Sweep(const TGModeDescriptor& m, int32_t n, uint32_t flags);
  // Appends through the shutter split and notes where it put a shutter pulse.
  [[nodiscard]] uint32_t Append(int32_t repeat, const char* name, uint32_t flags, uint32_t split_flags,
                  int32_t jump = -1, uint32_t value = 0) {
    const uint32_t before = b_->step_count;
    const uint32_t index = zf_AppendProgram(b_, repeat, name, flags, split_flags, jump, value);
    // A split adds the pulse plus one or two pieces of the run, and the pulse sits directly before
    // the last piece, whose index was returned.
    if (b_->step_count >= before + 2 && index > 0) shutter_steps_.set(index - 1);
    return index;
  }
  [[nodiscard]] uint32_t Append(int32_t repeat, const char* name, uint32_t flags) {
    return Append(repeat, name, flags, flags);
  }
  // With SHT steps enabled the pulse position comes from the shutter target, so the value is
  // fixed. Without them the value itself carries the units, cut to 12 bits.
  [[nodiscard]] uint32_t ShutterValue(int32_t units) const {
    return kTgValueShutter + (b_->sht_enabled != 0 ? kShutterFull
                                                   : static_cast<uint32_t>(units) & 0xFFF);
  }
  // The sequence kind sits above the 12-bit step count: kind 3 with 5 steps adds 0x3005 to the
  // trigger base.
  [[nodiscard]] uint32_t TriggerValue(int32_t steps) const {
    return (kTgValueTrigger + static_cast<uint32_t>(n_.sequence_kind) * 4096u) |
           (static_cast<uint32_t>(steps) & 0xFFF);
  }
  void EmptyBuilder();
  void Pass(int pass, float* times);
  // Field block 2 (RP2), 1 (RP1) or the RP0 block (0).
  void FieldBlock(int block, uint32_t g_a, uint32_t g_b, uint32_t g_c);
  void FitExposure(int32_t emit);

  _CAMERA* c_;
  const TGModeDescriptor& p_;
  TGModeDescriptor& n_;
  TGSequenceBuilder* b_;
  const ComContextState& state_;

  // Set-up values.
  bool flush_prev_ = false;
  bool reload_ = false;
  bool read_skip_ = false;
  int64_t prev_block_lines_ = 0;
  int64_t block_lines_ = 0;
  int64_t free_lines_ = 0;
  uint32_t f_a_ = 0, f_b_ = 0;
  int32_t top_ = 0, bot_ = 0;
  int32_t lp_ = 0, read_p_ = 0, on_ = 0, top_p_ = 0, bot_p_ = 0;
  int32_t u_ = 1;
  uint32_t w_ = 0, x_ = 0;
  Fill fill_;
  Marks marks_;
  // The shutter pulses of the pass: the exposure fitting leaves them out,
  // since the second pass places its own where the fitting says.
  std::bitset<kTgMaxSteps> shutter_steps_;
};

// Takes the largest available group first. With all four programs 15 lines become 8 + 4 + 2 + 1;
// without SWP8 they become three groups of 4, one of 2 and one single. Lines left over without
// SWP1 are not swept.
LineSplit Compiler::Split(int32_t n) const {
  LineSplit s;
  if (n <= 0) return s;
  int32_t rest = n;
  if (Has(kSwp8)) { s.s8 = rest / 8; rest -= 8 * s.s8; }
  if (Has(kSwp4)) { s.s4 = rest / 4; rest -= 4 * s.s4; }
  if (Has(kSwp2)) { s.s2 = rest / 2; rest -= 2 * s.s2; }
  if (Has(kSwp1)) s.s1 = rest;
  return s;
}

LineSplit Compiler::SplitFor(const TGModeDescriptor& m, int32_t n) const {
  if (Sweepable(m)) return Split(n);
  LineSplit s;
  s.s1 = Has(kSwp1) ? std::max(n, 0) : 0;
  return s;
}

// The steps' indices are wanted only where a mark is taken; a full builder
// sets its overflow flag, which Run checks after each pass.
void Compiler::Sweep(const TGModeDescriptor& m, int32_t n, uint32_t flags) {
  // Without sweep programs, listed models skip lines by reading them. One read covers a whole
  // binned row, so the count is divided by the vertical binning and a remainder is dropped.
  if (read_skip_) {
    (void)Append(static_cast<int32_t>(IntQuotient(n, BinY(m))), m.row.RD, flags);
    return;
  }
  const LineSplit s = SplitFor(m, n);
  (void)Append(s.s8, kSwp8, flags);
  (void)Append(s.s4, kSwp4, flags);
  (void)Append(s.s2, kSwp2, flags);
  (void)Append(s.s1, kSwp1, flags);
}

// Clears the steps and counting state only. The mode, program table, shutter switch and AFE slot
// index survive, since both passes need them.
void Compiler::EmptyBuilder() {
  std::memset(b_->steps, 0, sizeof(b_->steps));
  std::memset(b_->step_timing, 0, sizeof(b_->step_timing));
  b_->step_count = 0;
  b_->running_count = 0;
  b_->split_done = 0;
  b_->sht_target = 0;
  b_->overflow = 0;
}

// The steps' indices are wanted only where a mark is taken; a full builder
// sets its overflow flag, which Run checks after each pass.
void Compiler::FieldBlock(int block, uint32_t g_a, uint32_t g_b, uint32_t g_c) {
  const bool main = block == 0;
  const char* rp = block == 2 ? n_.row.RP2 : block == 1 ? n_.row.RP1 : n_.row.RP0;
  const uint32_t own = main ? w_ : x_;  // flags of the first three steps
  const bool mode3 = n_.trigger_mode == 3;
  const uint32_t index = Append(1, rp, own + kTgFlagsReadout, own + kTgFlagsReadout, -1,
                                kTgValueReadout + (static_cast<uint32_t>(fill_.slot) & 0x1F));
  if (main) marks_.kR = index;
  // Set ahead of the restarting step below, which measures the distance to the pulse from it.
  b_->sht_target = fill_.v;
  (void)Append(1, kH10us, own + kTgFlagRestartCount, own + kTgFlagRestartCount, -1,
               ShutterValue(fill_.v));
  (void)Append(1, kH10us, own, own, -1, main ? TriggerValue(n_.trigger_steps - fill_.r) : 0);
  (void)Append(n_.row.VblackT != 0 ? 1 : 0, n_.row.HSWP, w_);
  (void)Append(n_.row.VblackT, n_.row.RD, g_c);
  // An HSWP step stands before the black lines and another after this sweep. Without black lines
  // the first is left out, and without both black and swept lines a single HSWP still precedes the
  // read.
  Sweep(n_, top_, w_);
  (void)Append(top_ != 0 || n_.row.VblackT == 0 ? 1 : 0, n_.row.HSWP, w_);
  const int32_t lines = FieldLines(n_);
  // In trigger mode 3 a read split by the shutter pulse uses g_b up to and including the pulse and
  // g_a after it. The other modes use g_b throughout.
  const uint32_t read = mode3 ? Append(lines, n_.row.RD, g_a, g_b) : Append(lines, n_.row.RD, g_b);
  (block == 2 ? marks_.k2 : block == 1 ? marks_.k1 : marks_.k0) = read;
  (void)Append(main ? fill_.rd_main_a : fill_.rd_field_a, n_.row.RD, mode3 ? g_a : g_b);
  const uint32_t last_flags = mode3 ? x_ : w_;
  (void)Append(main ? fill_.rd_main_b : fill_.rd_field_b, n_.row.RD, last_flags,
               main ? last_flags : x_);
  (void)Append(1, kH10us, w_);
  Sweep(n_, bot_, w_);
  const uint32_t tail = Append(1, kH10us, w_);
  // The main block leaves its closing 1 µs run to Pass, because that run must carry the jump of
  // the loop.
  if (main) {
    marks_.kT = tail;
  } else {
    (void)Append(fill_.units_field, kH1us, w_);
  }
}

// The steps' indices are wanted only where a mark is taken; a full builder
// sets its overflow flag, which Run checks after each pass.
void Compiler::Pass(int pass, float* times) {
  EmptyBuilder();
  marks_ = Marks{};
  shutter_steps_.reset();
  const int32_t v_blk_p = p_.row.VblackT;
  // Flush of the previous frame.
  (void)Append(1, kH1us, x_ + kTgFlagRestartCount);
  // The exposure walk over the flush part stops just after this step, where the count restarts for
  // the shutter.
  marks_.kU = Append(1, kH1us, x_ + kTgFlagRestartCount);
  b_->sht_target = u_;
  (void)Append(1, kH10us, x_ + kTgFlagRestartCount, x_ + kTgFlagRestartCount, -1, ShutterValue(u_));
  (void)Append(1, kH10us, x_);
  (void)Append(v_blk_p != 0 ? on_ : 0, p_.row.HSWP, x_);
  (void)Append(read_p_ * v_blk_p, p_.row.RD, x_ + f_b_);
  Sweep(p_, top_p_, x_);
  (void)Append(top_ != 0 || v_blk_p == 0 ? on_ : 0, p_.row.HSWP, x_);
  (void)Append(lp_, p_.row.RD, x_ + f_a_);
  marks_.kF = Append(fill_.rd_flush_a, p_.row.RD, x_ + f_a_);
  (void)Append(fill_.rd_flush_b, p_.row.RD, x_);
  (void)Append(on_, kH10us, x_);
  Sweep(p_, bot_p_, x_);
  (void)Append(on_, kH10us, x_);
  marks_.kE = Append(fill_.units_flush, kH1us, x_);

  // Waiting for the trigger.
  if (n_.trigger_wait != 0) {
    (void)Append(1, n_.row.RP0, w_ + kTgFlagsReadout, w_ + kTgFlagsReadout, -1,
                 kTgValueReadout + (static_cast<uint32_t>(fill_.slot) & 0x1F));
    // The cap leaves room for the 10 added below. The count in this part ends at lines + 4, short
    // of the target of lines + 10, so no pulse falls into the wait: with 40 lines it reaches 44
    // and the target is 50.
    const int32_t lines = static_cast<int32_t>(std::min<int64_t>(block_lines_, INT32_MAX - 16));
    b_->sht_target = lines + kTriggerShutterLines;
    (void)Append(1, kH10us, w_ + kTgFlagRestartCount, w_ + kTgFlagRestartCount, -1,
                 ShutterValue(lines + kTriggerShutterLines));
    (void)Append(1, kH10us, w_, w_, -1, TriggerValue(n_.trigger_steps));
    (void)Append(1, n_.row.HSWP, w_);
    (void)Append(lines, n_.row.RD, w_ + kTgFlagsLineA);
    (void)Append(1, n_.row.RD, w_);
  }

  // The frame loop: once more before the loop proper when the AFE reloads.
  const uint32_t line_a = n_.trigger_wait != 0 ? 0 : kTgFlagsLineA;
  const uint32_t line_b = n_.trigger_wait != 0 ? 0 : kTgFlagsLineB;
  const int j0 = reload_ ? 0 : 1;
  // In an extra reload round j0 is 0, so the line flags are left out at first. They are added at
  // the end of that round and apply from the loop proper on.
  uint32_t g_a = x_ + j0 * line_a;
  uint32_t g_b = w_ + j0 * line_a;
  uint32_t g_c = w_ + j0 * line_b;
  for (int j = j0; j <= 1; ++j) {
    // Taken anew in each round, so the jump returns to the loop proper and a reload round runs
    // once.
    marks_.start = b_->step_count;
    if (Fields(n_) == 3) FieldBlock(2, g_a, g_b, g_c);
    if (Fields(n_) > 1) FieldBlock(1, g_a, g_b, g_c);
    if (b_->sht_enabled != 0) {
      b_->sht_target = kExtraShutterTarget;
      (void)Append(1, kH1us, w_ + kTgFlagRestartCount, w_ + kTgFlagRestartCount, -1,
                   kTgValueExtraShutter);
    }
    FieldBlock(0, g_a, g_b, g_c);
    if (j == 1) {
      // The fitting keeps this repeat at 1 or more. A repeat of 0 would drop the step and with it
      // the jump that closes the loop.
      marks_.kL = Append(fill_.units_main, kH1us, w_, w_, static_cast<int32_t>(marks_.start));
    } else {
      (void)Append(fill_.units_main, kH1us, w_);
      g_a += line_a;
      g_b += line_a;
      g_c += line_b;
    }
  }
  // Placed behind the closing jump, this step supplies the line time of the previous mode for
  // fitting the flush.
  marks_.kP = Append(1, p_.row.RD, x_);

  // Timing sums.
  if (n_.trigger_wait != 0 && n_.sequence_kind == 3) {
    // Takes over the sums already in the context, so the copies at the end of Run leave them as
    // they were.
    std::memcpy(times, ztctx::timing_sums(c_), 4 * sizeof(float));
    return;
  }
  // The first pass fills entries 0 and 2 and the second fills 1 and 3: the main block first, then
  // the whole loop. After a previous mode of kind 3, a multi-field mode replaces 1 and 3 with
  // spans that begin in the flush.
  times[pass] = static_cast<float>(Sum(marks_.kR, marks_.kL));
  times[pass + 2] = static_cast<float>(Sum(marks_.start, marks_.kL));
  if (p_.sequence_kind == 3) {
    if (Fields(n_) == 3) {
      times[1] = static_cast<float>(Sum(marks_.kF, marks_.k2));
      times[3] = static_cast<float>(Sum(marks_.kF, marks_.k0));
    } else if (Fields(n_) == 2) {
      times[1] = static_cast<float>(Sum(marks_.kF, marks_.k1));
      times[3] = static_cast<float>(Sum(marks_.kF, marks_.k0));
    }
  }
}

// Turns the step times of the first pass into the fill, shutter and pattern values of the second.
// It must run between the passes, while the marks still describe the sequence built with default
// fill.
void Compiler::FitExposure(int32_t emit) {
  const double off = n_.row.RP_offs;
  const double e_min = off + kMinExposureMargin;
  const double exposure = n_.flash_mode != 0 ? 0.0 : n_.exposure_seconds;
  // The floor lies just above the offset, so the target is beyond the starting sum of the walk
  // even for an exposure of 0.
  const double target = std::max(exposure, e_min);

  // Where the exposure starts, walking back from the end of the loop.
  double start_point = off;
  int64_t over = 0;
  if (marks_.kL >= marks_.kR) {
    double acc = off;
    // Testing before decrementing visits kL down to and including kR and ends correctly even if kR
    // is 0.
    for (uint32_t s = marks_.kL + 1; s-- > marks_.kR;) {
      if (s < kTgMaxSteps && shutter_steps_.test(s)) continue;
      // The walk already starts at the offset, so it is taken off the readout step to avoid
      // counting it twice.
      const double step = RunTime(s) - (s == marks_.kR ? off : 0.0);
      WalkRepetitions(step, Repeat(s), target, &acc, &start_point, &over);
    }
  }
  int32_t sht_on = ClampedInt(over);
  // No repetition reached the target, so the exposure is longer than the main block. One field, or
  // a target within the span of all fields, puts the pulse at count 1. Otherwise the loop gets no
  // pulse, and setting the reload flag adds the extra round to the second pass.
  if (over == 0) {
    const int32_t fields = Fields(n_);
    if (fields == 1 || target < fields * start_point) {
      sht_on = 1;
      start_point -= RunTime(marks_.kR);
    } else {
      sht_on = 0;
      reload_ = true;
      start_point = fields * start_point;
    }
  }
  const double t_h10 = RunTime(marks_.kT);
  const double t_h1 = RunTime(marks_.kL);
  if (target > off + t_h10 + t_h1) {
    const double t_rd = RunTime(marks_.k0);
    // Whole lines come first. With 40 free lines, 30 needed lines all go to the second run, while
    // 100 split into 40 and 60.
    const int32_t y = TruncatedInt(Quotient(target - start_point, t_rd));
    fill_.rd_main_a = y < free_lines_ ? 0 : static_cast<int32_t>(free_lines_);
    fill_.rd_main_b = y - fill_.rd_main_a;
    // The remainder is rounded to the nearest 1 µs step, and 1 is added for the unit the first
    // pass already contained. A remainder of 3.4 steps gives z = 3 and 4 units.
    const int32_t z = TruncatedInt(Quotient((target - start_point) - t_rd * y, t_h1) + 0.5);
    fill_.units_main = z < 0 ? 1 : z + 1;
  }
  // The other fields get the same padding as the main block. Without a pulse all three counts are
  // 0, which drops those steps from the sequence.
  if (sht_on != 0) {
    fill_.rd_field_b = fill_.rd_main_b;
    fill_.units_field = fill_.units_main;
    fill_.rd_field_a = fill_.rd_main_a;
  } else {
    fill_.rd_field_a = fill_.rd_field_b = fill_.units_field = 0;
  }

  // The flush part's shutter, walking back from its end.
  const double target2 = std::max(n_.exposure_seconds, e_min);
  double point = off;
  // Starts at 1, so an exposure longer than the flush places the pulse right at the restart of the
  // count instead of giving 0, which would mean no pulse.
  int64_t count = 1;
  {
    double acc = off;
    for (uint32_t s = marks_.kE + 1; s-- > marks_.kU + 1;) {
      if (s < kTgMaxSteps && shutter_steps_.test(s)) continue;
      WalkRepetitions(RunTime(s), Repeat(s), target2, &acc, &point, &count);
    }
  }
  u_ = n_.flash_mode != 0 ? 3 : ClampedInt(count);
  fill_.v = n_.flash_mode != 0 ? 0 : sht_on;
  if (target2 > off + t_h1) {
    const double t_rd_p = RunTime(marks_.kP);
    const int32_t y = TruncatedInt(Quotient(target2 - point, t_rd_p));
    fill_.rd_flush_a = y < prev_block_lines_ ? 0 : static_cast<int32_t>(prev_block_lines_);
    // With a reload the rest of the padding is left out and the flush keeps its single closing
    // unit.
    if (!reload_) {
      fill_.rd_flush_b = y - fill_.rd_flush_a;
      const int32_t z = TruncatedInt(Quotient(target2 - point - t_rd_p * y, t_h1) + 0.5);
      fill_.units_flush = z < 0 ? 1 : z + 1;
    }
  }

  // Vertical pattern positions.
  int32_t ct2 = 0;
  const int32_t fsel = n_.row.FSEL;
  if (fsel >= 0 && fsel < static_cast<int32_t>(kZtProfileTableEntries)) {
    const int32_t sel0 = state_.field_table[fsel].SEL[0];
    if (sel0 >= 0 && sel0 < static_cast<int32_t>(kZtProfileTableEntries)) {
      ct2 = state_.patterns[sel0].CT[2];
    }
  }
  // The positions must be set before the AFE block is built, since it packs them. With 500 lines
  // and no black lines they are 0, 3, 503, 0, 0, 0. With 10 black lines and a ct2 of 0 they are 0,
  // 3, 13, 15, 513, 0.
  const int64_t lines = int64_t{fill_.rd_main_a} + FieldLines(n_) + fill_.rd_main_b;
  const int64_t black = n_.row.VblackT;
  uint32_t* p = n_.pattern;
  p[0] = p[5] = 0;
  p[1] = 3;
  if (black != 0) {
    p[2] = static_cast<uint32_t>(black + 3);
    if (ct2 == 0) {
      p[3] = static_cast<uint32_t>(black + 5);
      p[4] = static_cast<uint32_t>(lines + black + 3);
    } else {
      p[3] = p[4] = 0;
    }
  } else {
    p[2] = static_cast<uint32_t>(lines + 3);
    p[3] = p[4] = 0;
  }
  // Subtracted from the trigger steps, so a reload raises them by one for the extra round.
  fill_.r = reload_ ? -1 : 0;
  // Without emit no slot is used up and the readout steps refer to slot 0.
  if (emit != 0) {
    fill_.slot = static_cast<int32_t>(
        zf_BuildModeAfeBlock(c_, &n_, b_, reload_ ? -Fields(n_) : 0));
  }
}

// Derives the set-up values, then builds, fits and rebuilds the sequence. A bit depth request that
// is too high is lowered and reported as KV_INVALID_ARG, but the sequence is still complete. On
// overflow the builder is left empty and the timing sums keep their old values, though the
// descriptor's bit depths have already been written.
int32_t Compiler::Run(int32_t emit) {
  // Set-up.
  b_->mode = &n_;
  b_->programs = const_cast<ZtProgramEntry*>(state_.programs);
  b_->program_count = std::min(state_.program_count, kZtProfileTableEntries);
  EmptyBuilder();
  *ztctx::frequency(c_) = UnsignedOf(4.0 * n_.row.TG_Freq);
  b_->sht_enabled = 0;

  // A trial step that only measures the line time; the first pass wipes it. If the read program is
  // missing, the time is 0 and the depth falls to 8 bits.
  const uint32_t first = zf_AppendEntry(b_, 1, n_.row.RD, 0, -1, 0);
  const double t_line = first < b_->step_count ? tgStepRunTime(b_, first) : 0.0;

  const int32_t chunk = static_cast<int32_t>(*ztctx::packet_size(c_));
  const int64_t payload = std::max<int64_t>(int64_t{chunk} - 16, 0);
  const double per_line = Quotient(n_.row.Htotal * kChunkBitsTime, t_line);
  const double depth = Quotient(static_cast<double>(payload) * (chunk < kSmallChunkLimit ? 16 : 8),
                                per_line);
  // Rounds down to an even depth and limits it to 8 to 16: 9.5 gives 8, 13 gives 12, 15.9 gives 14
  // and 20 gives 16.
  int32_t bits = TruncatedInt(std::min(depth, 1.0e6)) & ~1;
  if (bits > 15) bits = 16;
  if (bits < 10) bits = 8;
  n_.max_bits = static_cast<uint32_t>(bits);
  int32_t result = KV_OK;
  if (n_.requested_bits > n_.max_bits) {
    n_.effective_bits = n_.max_bits;
    result = KV_INVALID_ARG;
  } else {
    n_.effective_bits = n_.requested_bits;
  }

  flush_prev_ = n_.reinitialise == 0 && p_.sequence_kind != 3 && p_.trigger_wait == 0;
  reload_ = (n_.tuning_reload != 0 &&
             (n_.row.HSSEL != p_.row.HSSEL || std::fabs(n_.vsub - p_.vsub) > 0.1)) ||
            (*ztctx::do_tof(c_) == 0 && n_.reinitialise != 0 && n_.tuning_reload != 0);
  const int64_t block_bits = payload * int64_t{*ztctx::pptb_working(c_)} * 8;
  if (p_.trigger_wait != 0) {
    prev_block_lines_ = 0;
    f_a_ = f_b_ = 0;
  } else {
    prev_block_lines_ =
        CeilQuotient(block_bits, int64_t{p_.row.Htotal} * int64_t{p_.effective_bits});
    f_b_ = flush_prev_ ? kTgFlagsLineB : 0;
    f_a_ = flush_prev_ ? kTgFlagsLineA : 0;
  }
  // Needs the effective depth chosen above. A payload of 8176 bytes with 4 packets is 261632 bits,
  // and at 2000 * 12 bits per line that is 10.9, so 11 lines.
  block_lines_ = CeilQuotient(block_bits, int64_t{n_.row.Htotal} * int64_t{n_.effective_bits});
  free_lines_ = n_.trigger_wait != 0 ? 0 : block_lines_;
  top_ = Top(n_);
  // Pulses need both a nonzero NCR and an SHT program. The initial u_ depends on this choice.
  b_->sht_enabled = state_.NCR != 0 && Has(kSht) ? 1 : 0;
  u_ = b_->sht_enabled != 0 ? static_cast<int32_t>(kShutterFull)
                            : static_cast<int32_t>(kShutterDisabledUnits);
  b_->sht_target = 0;
  const int32_t v_field = state_.Vfield;
  // Zero counts make the appender leave these flush steps out.
  if (n_.no_flush != 0) {
    lp_ = read_p_ = on_ = top_p_ = bot_p_ = 0;
  } else {
    lp_ = flush_prev_ ? FieldLines(p_) : 1;
    top_p_ = flush_prev_ ? Top(p_) : 0;
    // Lines left below the window, held at 0 or more. A Vfield of 2000, a top of 100 and 500 lines
    // binned by 2 leave 900.
    bot_p_ = ClampedInt(std::max<int64_t>(0, int64_t{v_field} - top_p_ - int64_t{BinY(p_)} * lp_));
    read_p_ = 1;
    on_ = 1;
  }
  bot_ = ClampedInt(
      std::max<int64_t>(0, int64_t{v_field} - top_ - int64_t{FieldLines(n_)} * BinY(n_)));
  read_skip_ = !Has(kSwp8) && !Has(kSwp4) && !Has(kSwp2) && !Has(kSwp1) &&
               zf_ModelSkipsByReading(ztCameraIdentityOf(c_)->model_code);
  w_ = static_cast<uint32_t>(n_.output_bits_w);
  x_ = static_cast<uint32_t>(n_.output_bits_x);

  // Two passes: the second with the fill the first one measured.
  float times[4] = {0, 0, 0, 0};
  fill_ = Fill{};
  fill_.v = u_;
  for (int pass = 0; pass < 2; ++pass) {
    Pass(pass, times);
    // Checked after each pass because appends into a full builder are ignored and would leave a
    // truncated sequence.
    if (b_->overflow != 0) {
      EmptyBuilder();
      return KV_BUFFER_SIZE_TOO_SMALL;
    }
    if (pass == 0) FitExposure(emit);
  }
  std::memcpy(b_->timing, times, sizeof(times));
  std::memcpy(ztctx::timing_sums(c_), times, sizeof(times));
  std::memcpy(ztctx::timing_sums_copy(c_), times, sizeof(times));
  return result;
}

// One 40-bit AFE word.
[[nodiscard]] uint64_t AfeWord(uint32_t target, uint32_t reg, uint64_t data) {
  // The target takes bits 0 to 2, the register bits 3 to 14 and the data the 25 bits above. Target
  // 1, register 5 and data 2 give 0x10029.
  const uint64_t register_word = (reg & 0xFFFu) | (data << 12);
  return ((register_word << 3) | (target & 7u)) & 0xFFFFFFFFFFull;
}

// Keeps the two lower positions and replaces the single bit above them with 13 bits of the third
// value, its lowest bit inverted: 0 becomes 1 and 5 becomes 4.
[[nodiscard]] uint64_t WithHighBits(uint64_t triple, int32_t third) {
  return (triple & 0xFFFF) | uint64_t{(static_cast<uint32_t>(third) & 0x1FFF) ^ 1u} << 16;
}

}  // namespace

extern "C" {

int32_t zf_CompileTGSequence(_CAMERA* camera, const TGModeDescriptor* previous,
                             TGModeDescriptor* next, TGSequenceBuilder* builder, int32_t emit) {
  if (camera == nullptr || previous == nullptr || next == nullptr || builder == nullptr) {
    return KV_ERRORCAMCONTEXT;
  }
  Compiler compiler(camera, previous, next, builder);
  return compiler.Run(emit);
}

// Maps the gain to a shared range and one 10-bit code per channel. For 20 dB within the limits and
// no offset, 15 remains after the subtraction, the range is 3 and the code is 9.25 * 27.93 + 0.5,
// cut to 258. Any of the output pointers may be null.
void zf_GainToAfeCodes(_CAMERA* camera, double gain_db, uint32_t* code_a, uint32_t* code_b,
                       uint32_t* range) {
  const ComContextState& state = *comStateOf(camera);
  auto limit = [&state](double g) { return std::min(std::max(g, state.MinGain), state.MaxGain); };
  double c = limit(gain_db);
  // Set by the application thread while the status thread compiles.
  const int32_t offset_b = std::atomic_ref<int32_t>(*ztctx::channel_b_gain_offset(camera)).load();
  double d = limit(gain_db + offset_b);
  // The smaller gain decides the range, because both channels share it. Each lower range shifts
  // both gains up: 6 dB becomes 1, then 3.1, then 6.0, which ends in range 1 with code 7.
  double e = std::min(c, d) - 5.0;
  c -= 5.0;
  d -= 5.0;
  uint32_t r = 3;
  constexpr double kStep = 5.749;
  if (e < kStep) {
    r = 2;
    e += 2.1; c += 2.1; d += 2.1;
  }
  if (e < kStep) {
    r = 1;
    e += 2.9; c += 2.9; d += 2.9;
  }
  if (e < kStep) {
    r = 0;
    c += 2.7; d += 2.7;
  }
  auto code = [](double x) -> uint32_t {
    const double scaled = (x - 5.75) * 27.93 + 0.5;
    if (!(x - 5.75 > 0)) return 0;
    return scaled >= 1023.0 ? 1023u : static_cast<uint32_t>(scaled);
  };
  if (code_a != nullptr) *code_a = code(c);
  if (code_b != nullptr) *code_b = code(d);
  if (range != nullptr) *range = r;
}

// Packs the mode's register words and a trailer into the next slot of a ring and returns that
// slot, which the readout steps then carry. The gain, effective depth and pattern of the
// descriptor must be final before the call.
uint32_t zf_BuildModeAfeBlock(_CAMERA* camera, const TGModeDescriptor* descriptor,
                              TGSequenceBuilder* builder, int32_t trailer_value) {
  const uint32_t slot = builder->slot_write_index % kTgProgramSlots;
  const ComContextState& state = *comStateOf(camera);
  const ZtModeRecord& row = descriptor->row;
  // An index outside the tables selects an all-zero entry instead of reading beyond them.
  static const ZtClockEntry kNoClock{};
  static const ZtFieldEntry kNoField{};
  const ZtClockEntry& clock =
      row.HSSEL >= 0 && row.HSSEL < static_cast<int32_t>(kZtProfileTableEntries)
          ? state.clocks[row.HSSEL]
          : kNoClock;
  const ZtFieldEntry& field =
      row.FSEL >= 0 && row.FSEL < static_cast<int32_t>(kZtProfileTableEntries)
          ? state.field_table[row.FSEL]
          : kNoField;
  uint32_t code_a = 0, code_b = 0, range = 0;
  zf_GainToAfeCodes(camera, descriptor->gain_db, &code_a, &code_b, &range);
  // Base of a 16-register group chosen by FSEL; the pattern pairs go to offsets 9 to 11. An FSEL
  // of 2 and an APatCnt of 0 give 2080, so the first pair goes to register 2089.
  const uint32_t e = static_cast<uint32_t>(16 * (int64_t{row.FSEL} + state.APatCnt + 128));
  const int64_t sel16 = 16 * int64_t{field.SEL[0]};
  const uint32_t* p = descriptor->pattern;
  const uint64_t h1 = zf_AfeTriple(clock.H1LOC);
  const uint64_t h2 = zf_AfeTriple(clock.H2LOC);

  uint64_t words[kTgAfeWords] = {};
  words[0] = AfeWord(kTgAfeBoth, 4, range);
  words[1] = AfeWord(kTgAfeChannelA, 5, code_a);
  words[2] = AfeWord(kTgAfeChannelB, 5, code_b);
  words[3] = AfeWord(kTgAfeBoth, 43, static_cast<uint32_t>(row.FSEL) & 0x1FFF);
  words[4] = AfeWord(kTgAfeBoth, 77,
                     static_cast<uint32_t>(int64_t{row.SynPos} + state.PX0pos) | 0x4000);
  if (row.CH_REV <= 2) {
    const uint32_t reg = sel16 < -2057 ? 50u : static_cast<uint32_t>(2057 + sel16) & 0xFFF;
    words[5] = AfeWord(kTgAfeChannelB, reg,
                       0x1FFFu | uint64_t{(state.HBLKMASK & 0x1F) ^ row.CH_REV} << 21);
  } else {
    words[5] = kTgAfeChannelB;
  }
  words[6] = AfeWord(kTgAfeBoth, e + 9, uint64_t{p[1] & 0x1FFF} << 13 | (p[0] & 0x1FFF));
  words[7] = AfeWord(kTgAfeBoth, e + 10, uint64_t{p[3] & 0x1FFF} << 13 | (p[2] & 0x1FFF));
  words[8] = AfeWord(kTgAfeBoth, e + 11, uint64_t{p[5] & 0x1FFF} << 13 | (p[4] & 0x1FFF));
  words[9] = AfeWord(kTgAfeBoth, 6, UnsignedOf(descriptor->clamp));
  // Each handled case fills the same three words, so the block layout stays fixed. Cases 1 and 2
  // differ in which clock gets a changed third position on channel B.
  switch (row.CH_REV) {
    case 0:
      words[10] = AfeWord(kTgAfeBoth, 48, h1);
      words[11] = AfeWord(kTgAfeChannelA, 49, h2);
      words[12] = AfeWord(kTgAfeChannelB, 49, h2);
      break;
    case 1:
      words[10] = AfeWord(kTgAfeChannelA, 48, h1);
      words[11] = AfeWord(kTgAfeChannelB, 48, WithHighBits(h1, clock.H1LOC[2]));
      words[12] = AfeWord(kTgAfeBoth, 49, h2);
      break;
    case 2:
      words[10] = AfeWord(kTgAfeBoth, 48, h1);
      words[11] = AfeWord(kTgAfeChannelA, 49, h2);
      words[12] = AfeWord(kTgAfeChannelB, 49, WithHighBits(h2, clock.H2LOC[2]));
      break;
    default:
      break;  // three words of 0
  }
  words[13] = AfeWord(kTgAfeBoth, 50, zf_AfeTriple(clock.HLLOC));
  words[14] = AfeWord(kTgAfeBoth, 51, zf_AfeTriple(clock.RGLOC));
  words[15] = AfeWord(kTgAfeBoth, 53, zf_AfeHdsWord(clock));
  words[16] = state.afe_words[0] & 0xFFFFFFFFFFull;
  words[17] = state.afe_words[1] & 0xFFFFFFFFFFull;
  words[18] = AfeWord(kTgAfeBoth, 54, zf_AfeShlocWord(clock));
  words[19] = AfeWord(kTgAfeLine, static_cast<uint32_t>(row.Htotal / 2) & 0xFFF,
                      uint64_t{descriptor->multiplier & 0x1FFFF} << 7 |
                          (row.HW_Aux & 0xF) << 3 |
                          (static_cast<uint32_t>(int64_t{row.HW_BinX} - 1) & 7));
  words[20] = state.afe_words[2] & 0xFFFFFFFFFFull;
  // Register 20 is written 0 and then 1, so the order of these two words matters.
  words[21] = AfeWord(kTgAfeBoth, 20, 0);
  words[22] = AfeWord(kTgAfeBoth, 20, 1);
  // Rounded to the nearest code and held within one byte, so it cannot spill into the Dac values
  // packed above it.
  const double vsub_scaled = state.kVsub * descriptor->vsub + 0.5;
  const uint32_t vsub_code =
      vsub_scaled <= 0.0 ? 0u : vsub_scaled >= 255.0 ? 255u : static_cast<uint32_t>(vsub_scaled);
  const uint32_t dac_word = vsub_code | static_cast<uint32_t>(row.Dac[0]) << 8 |
                            static_cast<uint32_t>(row.Dac[1]) << 16 |
                            static_cast<uint32_t>(row.Dac[2]) << 24;
  words[23] = ((uint64_t{dac_word} << 3) | kTgAfeDac) & 0xFFFFFFFFFFull;

  uint8_t* block = builder->program_slots[slot];
  for (uint32_t i = 0; i < kTgAfeWords; ++i) {
    for (uint32_t byte = 0; byte < 5; ++byte) {
      // Words are stored with the lowest byte first and without padding, so word i takes bytes 5 *
      // i to 5 * i + 4.
      block[5 * i + byte] = static_cast<uint8_t>(words[i] >> (8 * byte));
    }
  }
  // The trailer holds the depth in its lowest byte, the ring slot from bit 8, the mark from bit 16
  // and the caller's value in the upper half. A value of -2 is stored there as 0xFFFFFFFE.
  const uint64_t trailer = (uint64_t{descriptor->effective_bits} & 0xFF) |
                           uint64_t{descriptor->ring_slot} << 8 | uint64_t{kTgAfeMark} << 16 |
                           uint64_t{static_cast<uint32_t>(trailer_value)} << 32;
  for (uint32_t byte = 0; byte < 8; ++byte) {
    block[5 * kTgAfeWords + byte] = static_cast<uint8_t>(trailer >> (8 * byte));
  }
  builder->slot_write_index = (slot + 1) % kTgProgramSlots;
  return slot;
}

}  // extern "C"

// Packs two 6-bit positions at bits 0 and 8 and the lowest bit of the third at bit 16: 3, 20 and 1
// give 0x11403.
uint64_t zf_AfeTriple(const int32_t* loc) {
  return (static_cast<uint32_t>(loc[0]) & 0x3F) | (static_cast<uint32_t>(loc[1]) & 0x3F) << 8 |
         (static_cast<uint32_t>(loc[2]) & 1) << 16;
}

uint64_t zf_AfeHdsWord(const ZtClockEntry& clock) {
  uint64_t hds = 0;
  for (int i = 0; i < 6; ++i) {
    hds |= uint64_t{static_cast<uint32_t>(clock.HDS[i]) & 0x1FFF} << (4 * i);
  }
  return hds;
}

// Packs three 6-bit positions without gaps, unlike the 8-bit spacing of the triple: 1, 2 and 3
// give 0x3081.
uint64_t zf_AfeShlocWord(const ZtClockEntry& clock) {
  return (static_cast<uint32_t>(clock.SHLOC[0]) & 0x3F) |
         (static_cast<uint32_t>(clock.SHLOC[1]) & 0x3F) << 6 |
         (static_cast<uint32_t>(clock.SHLOC[2]) & 0x3F) << 12;
}
