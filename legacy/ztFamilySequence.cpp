// The zt family's timing-generator sequence: the step appender and the builder
// that turns a mode, its window and an exposure time into the steps of one frame.
//
// A step plays one program of the TG's waveform memory a number of times. Its
// four words hold the running line counter after the step (24 bits over words 1
// and 2), the low byte of the next step's program start (bits 12-15 of words 1
// and 2), the next step's index with the flags the next step plays with (word 3)
// and a loop mark (word 4). The builder only fills the context's tables; the
// status poll sends them to the TG.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamily.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"

namespace {

// Flag bit 15: the TG resets its line counter when the step begins.
constexpr uint32_t kFlagResetLineCounter = 0x8000;
constexpr uint32_t kLoopMarkBit = 0x8000;
constexpr uint32_t kSecondHalfPulse = 8192;
constexpr uint32_t kSecondHalfRead = 4096;
// The mark the idle loop's sweep carries.
constexpr int32_t kIdleLoopMark = 333;
constexpr uint32_t kIdleReadRepeat = 33;
// Exposure fitting: the time kept free of the fill, and the exposures that
// are filled with one-microsecond units only.
constexpr double kExposureAllowance = 1.8e-5;
constexpr double kLineFillThreshold = 0.0002;
// The 24-bit line counter bounds a step's repeat count.
constexpr int32_t kMaxRepeat = 0xFFFFFF;
constexpr uint32_t kResultBadArgument = 11;
// The worker's poll holds the TG load lock only while it sends a sequence.
constexpr DWORD kSequenceLockWaitMs = 1000;

// Flag words by trigger mode; -1 marks a mode without the idle loop.
struct FlagRow {
  uint32_t sweep;       // "H1US" and "SWP1" at the exposure start, the sweep blocks
  uint32_t first_hswp;  // the first "HSWP" pair of a sweep-in block
  uint32_t pulse;       // the readout pulses (plus 8192 in the second half)
  uint32_t read;        // the read program (plus 4096 in the second half)
  uint32_t filler;      // the exposure filler
  int32_t idle;         // the idle loop
};
enum FlagRowIndex { kRowFreeRun, kRowMode3E1, kRowMode3E0, kRowIdleE1, kRowIdleE0 };
constexpr FlagRow kFlagRows[] = {
    {0, 0x8000, 0xC400, 0, 0xC000, -1},            // 0 (free run) or above 4, any E
    {0, 0x8000, 0xC400, 2048, 0xC000, -1},         // 3, E = 1
    {2048, 0x8800, 0xCC00, 0, 0xC800, -1},         // 3, E = 0
    {0, 0x8000, 0xC400, 0, 0xC000, 2048},          // 1, 2, 4, E = 1
    {2048, 0x8800, 0xCC00, 2048, 0xC800, 0},       // 1, 2, 4, E = 0
};

const FlagRow& FlagsFor(uint32_t trigger_mode, bool e) {
  switch (trigger_mode) {
    case 3:
      return kFlagRows[e ? kRowMode3E1 : kRowMode3E0];
    case 1: case 2: case 4:
      return kFlagRows[e ? kRowIdleE1 : kRowIdleE0];
    default:
      return kFlagRows[kRowFreeRun];
  }
}

// Readout pulses by readout schema: the first of each half, and the second
// pulse of the extra field of two-field sensors.
constexpr const char* kFirstPulse[] = {"RP2P", "RP2M", "RP1F0", "RP2F1"};
constexpr const char* kSecondPulse[] = {"RP2P", "RP2M", "RP1F1", "RP2F0"};
constexpr uint32_t kSchemaCount = 4;
constexpr const char* kReadPrograms[] = {"RD1", "RD2", "RD3", "RD4"};

const ZtProgramEntry* FindProgram(_CAMERA* camera, const char* name) {
  const ZtProgramEntry* programs = ztTgPrograms(camera);
  const uint32_t count = std::min(*ztctx::tg_program_count(camera), kZtMaxPrograms);
  for (uint32_t i = 0; i < count; ++i) {
    if (strncmp(programs[i].name, name, sizeof(programs[i].name)) == 0) return &programs[i];
  }
  return nullptr;
}

// The counts one build of the sequence needs.
struct FrameCounts {
  int32_t read_lines;    // R
  int32_t c8, c4, c2;    // start sweeps
  int32_t e8;            // end sweeps
  int32_t flush;         // F
  const char* read_program;
  uint32_t schema;
  bool two_fields;
  bool flash;
};

// Steps of a build that the timing sums and the fit need.
struct BuildMarks {
  int32_t first_pulse = -1;  // the first read-out step
  uint32_t frame_end = 0;    // one past the frame's last step (the idle loop excluded)
};

class SequenceBuilder {
 public:
  SequenceBuilder(_CAMERA* camera, const FrameCounts& counts, const FlagRow& flags)
      : camera_(camera), counts_(counts), flags_(flags) {}

  // Builds one frame with `exposure_units` "H1US" units and `exposure_lines`
  // "SWP1" sweeps at the exposure start.
  BuildMarks Build(int32_t exposure_units, int32_t exposure_lines) {
    memset(ztTgSteps(camera_), 0, ztctx::tg_steps_size);
    memset(ztctx::tg_step_timing(camera_), 0, ztctx::tg_step_timing_size);
    counter_ = 0;
    line_counter_ = 0;
    BuildMarks marks;

    // A frame has at most 55 steps (two halves of 24 with the extra field,
    // the exposure start and the idle loop), well inside the table's 129
    // rows: a step is never refused, and only the read-out pulses' indexes
    // are needed.
    //
    // Exposure start: the TG sweeps the sensor and the exposure runs.
    (void)Add(exposure_units, "H1US", flags_.sweep);
    (void)Add(exposure_lines, "SWP1", flags_.sweep);
    for (int half = 0; half < 2; ++half) {
      const uint32_t pulse = flags_.pulse + (half == 0 ? 0 : kSecondHalfPulse);
      const uint32_t read = flags_.read + (half == 0 ? 0 : kSecondHalfRead);
      const char* first_pulse =
          counts_.flash && half == 0 ? "RP2P" : kFirstPulse[counts_.schema];
      const int32_t pulse_step = Add(1, first_pulse, pulse);
      if (marks.first_pulse < 0) marks.first_pulse = pulse_step;
      AddField(read);
      (void)Add(1, "H1US", flags_.filler);
      // The extra field of a two-field sensor follows the first half when the
      // flash fires, and each half otherwise.
      if (counts_.two_fields && (half == 0 || !counts_.flash)) {
        AddField(read);
        (void)Add(1, "H1US", flags_.filler);
        (void)Add(1, kSecondPulse[counts_.schema], pulse);
      }
    }
    marks.frame_end = counter_;
    if (flags_.idle >= 0) {
      const uint32_t idle = static_cast<uint32_t>(flags_.idle);
      // Flush the transfer buffers, then circle in the idle loop until a
      // trigger arrives; the loop's last sweep jumps back to its pulse.
      (void)Add(counts_.flush, "RD1", idle + 4096);
      marks.frame_end = counter_;
      const int32_t loop_pulse = Add(1, "RP2P", idle + 0xC000);
      (void)Add(2, "HSWP", idle + 0x8000, -1, kIdleLoopMark);
      (void)Add(kIdleReadRepeat, "RD1", idle);
      (void)Add(1, "SWP1", idle, loop_pulse);
    }
    return marks;
  }

  [[nodiscard]] uint32_t count() const { return counter_; }

 private:
  // The sweep-in block, the read program and the sweep-out block of a field.
  void AddField(uint32_t read_flags) {
    // Never refused (see Build); no index of these steps is needed.
    (void)Add(2, "HSWP", flags_.first_hswp);
    (void)Add(3, "RD1", flags_.sweep);
    (void)Add(counts_.c2, "SWP2", flags_.sweep);
    (void)Add(counts_.c4, "SWP4", flags_.sweep);
    (void)Add(counts_.c8, "SWP8", flags_.sweep);
    (void)Add(2, "HSWP", flags_.sweep);
    (void)Add(counts_.read_lines, counts_.read_program, read_flags);
    (void)Add(counts_.e8, "SWP8", flags_.sweep);
    (void)Add(12, "SWP1", flags_.sweep);
    (void)Add(1, "H7US", flags_.sweep);
  }

  // A count of zero plays nothing, so such a step is left out rather than
  // added with a repeat count of 0.
  [[nodiscard]] int32_t Add(int32_t repeat, const char* name, uint32_t flags, int32_t link = -1,
              int32_t loop_mark = -1) {
    if (repeat <= 0) return -1;
    return zt_AddTGStep(camera_, &counter_, &line_counter_, repeat, name, flags, link,
                        loop_mark);
  }

  _CAMERA* camera_;
  const FrameCounts& counts_;
  const FlagRow& flags_;
  uint32_t counter_ = 0;
  uint32_t line_counter_ = 0;
};

// Sum of repeat x duration over steps [first, end).
double StepTime(_CAMERA* camera, uint32_t first, uint32_t end) {
  double sum = 0.0;
  for (uint32_t i = first; i < end && i < kZtMaxSteps; ++i) {
    const ZtTgStepTiming timing = ztTgStepTimingAt(camera, i);
    sum += timing.repeat * timing.duration;
  }
  return sum;
}

double ProgramDuration(_CAMERA* camera, const char* name) {
  const ZtProgramEntry* program = FindProgram(camera, name);
  return program == nullptr ? 0.0 : program->period / kZtTgClockHz;
}

[[nodiscard]] int32_t ClampRepeat(double count) {
  if (!(count > 0.0)) return 0;
  return count >= kMaxRepeat ? kMaxRepeat : static_cast<int32_t>(count);
}

}  // namespace

extern "C" {

int32_t zt_AddTGStep(_CAMERA* camera, uint32_t* counter, uint32_t* line_counter,
                     int32_t repeat, const char* name, uint32_t flags, int32_t link,
                     int32_t loop_mark) {
  const uint32_t k = *counter;
  // The step table ends at row 129: no further step is added there (the
  // counters stay), and the caller learns it from the answer -1.
  if (k >= kZtStepTableRows) return -1;
  // A program missing from the table plays from address 0 and lasts nothing.
  const ZtProgramEntry* program = name != nullptr ? FindProgram(camera, name) : nullptr;
  const uint32_t start = program != nullptr ? program->start : 0;
  const int32_t period = program != nullptr ? program->period : 0;

  // The timing table has 127 rows: a step beyond them keeps its words only.
  if (k < kZtMaxSteps) {
    ZtTgStepTiming timing = ztTgStepTimingAt(camera, k);
    timing.repeat = repeat;
    timing.duration = period / kZtTgClockHz;
    ztSetTgStepTiming(camera, k, timing);
  }

  if ((flags & kFlagResetLineCounter) != 0) *line_counter = 0;
  const uint32_t end = static_cast<uint32_t>(repeat) + *line_counter;
  ZtTgStep* steps = ztTgSteps(camera);
  ZtTgStep& step = steps[k];
  step.words[0] = end & 0xFFF;
  step.words[1] = (end >> 12) & 0xFFF;
  step.words[2] = link >= 0 ? static_cast<uint32_t>(link) : k + 1;
  step.words[3] = loop_mark >= 0 ? static_cast<uint32_t>(loop_mark) + kLoopMarkBit : 0;

  if (k > 0) {
    // The previous step announces this step's program and flags.
    ZtTgStep& previous = steps[k - 1];
    previous.words[0] |= (start & 0xF) << 12;
    previous.words[1] |= ((start >> 4) & 0xF) << 12;
    previous.words[2] |= flags;
  }
  if (link > 0 && static_cast<uint32_t>(link) <= k) {
    // A jump lands on the program and flags that step link-1 announced.
    const ZtTgStep& source = steps[link - 1];
    step.words[0] = (step.words[0] & ~0xF000u) | (source.words[0] & 0xF000u);
    step.words[1] = (step.words[1] & ~0xF000u) | (source.words[1] & 0xF000u);
    step.words[2] = (step.words[2] & ~0xFF00u) | (source.words[2] & 0xFF00u);
  }

  *counter = k + 1;
  *line_counter += static_cast<uint32_t>(repeat);
  return static_cast<int32_t>(k);
}

int32_t zt_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us,
                   uint32_t mode, ZtModeDescriptor* descriptor, uint32_t offset_x,
                   uint32_t offset_y, uint32_t width, uint32_t height) {
  (void)handle;  // the sequence reaches the TG through the status poll
  if (camera == nullptr || descriptor == nullptr) return kResultBadArgument;
  const ZtSequenceLock lock(camera, kSequenceLockWaitMs);
  if (!lock.held()) return KV_TIMEOUT;

  // The descriptor's words as this family fills them: width, height, fields
  // P, binning x, binning y S, a sixth value and, in the last word, the
  // readout schema. The "two further values" are binning x and the sixth word.
  const int64_t p = descriptor->fields;
  const int64_t s = descriptor->bin_y;
  const uint32_t schema = descriptor->flags;
  const int64_t htotal = static_cast<int32_t>(*ztctx::htotal(camera));
  const int64_t vtotal = *ztctx::vtotal(camera);
  const int64_t fields = *ztctx::fields(camera);
  // Every count below divides by these; a profile that left them unset (-1)
  // or zero gets no sequence.
  if (htotal <= 0 || vtotal <= 0 || fields <= 0 || p == 0 || s == 0 ||
      schema >= kSchemaCount) {
    return kResultBadArgument;
  }

  *ztctx::packet_size(camera) = kZtPacketSize;
  *ztctx::packet_header_size(camera) = kZtPacketHeaderSize;

  // The field description of the index the status poll switches to next.
  const uint32_t inactive = *ztctx::field_description_index(camera) == 0 ? 1 : 0;
  ZtFieldDescription* fd = ztFieldDescription(camera, inactive);
  const bool roi = width != 0 && height != 0;
  const uint32_t x = roi ? offset_x : 0;
  const uint32_t y = roi ? offset_y : 0;
  const uint32_t w = roi ? width : descriptor->width;
  const uint32_t h = roi ? height : descriptor->height;

  const int64_t vorigin = *ztctx::vorigin(camera);
  const int64_t vrecord = *ztctx::vrecord(camera);
  int64_t v = (p + vorigin + vtotal - 1 - vrecord) / p + (h + p - 1) / p;
  v -= v & 1;  // rounded down to even (towards minus infinity)
  const int64_t lines = std::min(std::max<int64_t>(v, 32), (vtotal * fields / s) / p);
  const int64_t even_y = y & ~1u;
  const int64_t start_line =
      std::min(vtotal - p * s * lines / fields, (even_y + p - 1) * s / fields);

  fd->exposure = exposure_us / 1000000.0;
  fd->mode = mode;
  fd->offset_x = x;
  fd->width = w;
  fd->offset_y = y;
  fd->height = h;
  fd->bin_x = descriptor->bin_x;
  fd->bin_y = static_cast<uint32_t>(s);
  fd->fields = static_cast<uint32_t>(p);
  fd->bits_per_pixel = 12;
  fd->sixth_value = descriptor->color_filter;
  fd->readout_schema = schema;
  fd->reserved = 0;
  fd->line_length = static_cast<uint32_t>(htotal);
  fd->start_line = static_cast<uint32_t>(start_line);
  fd->lines_per_field = static_cast<uint32_t>(lines);
  fd->h_divisor = 1;
  fd->bin_y_again = static_cast<uint32_t>(s);
  fd->data_bits = 12;

  // Derived counts: the lines read (whole packets' worth), the sweeps up to
  // the start line and after the read, and the lines that flush the buffers.
  FrameCounts counts{};
  const int64_t packets = htotal * lines / kZtPixelsPerPacket + 1;
  counts.read_lines = static_cast<int32_t>(
      (kZtPixelsPerPacket * packets + htotal - 1) / htotal);
  const int64_t t = std::max<int64_t>(start_line, 0);
  counts.c8 = static_cast<int32_t>(t / 8);
  counts.c4 = static_cast<int32_t>((t % 8) / 4);
  counts.c2 = static_cast<int32_t>(((t % 8) - 4 * counts.c4) / 2);
  const int64_t sp2 = s * p / 2;
  const int64_t swept =
      2 * counts.c2 + 4 * counts.c4 + 8 * counts.c8 + sp2 * counts.read_lines + 4;
  counts.e8 = static_cast<int32_t>(std::max<int64_t>(0, (vtotal - swept) / 8));
  const int64_t pptb = *ztctx::pptb(camera);
  counts.flush = static_cast<int32_t>((htotal + pptb * kZtPixelsPerPacket + 1) / htotal);
  // S x P / 2 picks "RD1" to "RD4"; values outside 1 to 4 (S x P of 1, or
  // larger binnings) take the nearest of them.
  counts.read_program = kReadPrograms[std::clamp<int64_t>(sp2, 1, 4) - 1];
  counts.schema = schema;
  // Two-field sensors (the profile's Fields) read an extra field.
  counts.two_fields = fields >= 2;
  counts.flash = ztSettingsStateOf(camera)->flash_mode != 0;

  const ZtSettingsState* settings = ztSettingsStateOf(camera);
  const FlagRow& flags = FlagsFor(settings->trigger_mode, settings->trigger_option != 0);

  // First build with one unit and one sweep at the exposure start; its
  // exposure steps show what the request still needs.
  SequenceBuilder builder(camera, counts, flags);
  const BuildMarks first = builder.Build(1, 1);
  const double exposure_start_time =
      StepTime(camera, 0, first.first_pulse < 0 ? 0 : first.first_pulse);
  float sums[4];
  sums[0] = static_cast<float>(StepTime(camera, std::max(first.first_pulse, 0), first.frame_end));
  sums[1] = static_cast<float>(StepTime(camera, 0, first.frame_end));

  // Fit: the exposure runs from the exposure start to the first read-out
  // pulse, so the fill goes into the two steps of the exposure start. The
  // remaining time, less the allowance, goes first into whole repetitions of
  // its line step ("SWP1"), then into "H1US" units rounded to the nearest
  // unit. Short exposures take units only. A program of no duration takes no
  // fill; the fillers that end the halves keep one unit.
  const double requested = exposure_us / 1000000.0;
  double remaining = requested - kExposureAllowance - exposure_start_time;
  int32_t extra_lines = 0;
  int32_t extra_units = 0;
  const double line = ProgramDuration(camera, "SWP1");
  const double unit = ProgramDuration(camera, "H1US");
  if (remaining > 0.0) {
    if (requested >= kLineFillThreshold && line > 0.0) {
      extra_lines = ClampRepeat(std::floor(remaining / line));
      extra_lines = std::min(extra_lines, kMaxRepeat - 1);
      remaining -= extra_lines * line;
    }
    if (unit > 0.0) {
      extra_units = std::min(ClampRepeat(std::floor(remaining / unit + 0.5)), kMaxRepeat - 1);
    }
  }
  const BuildMarks second = builder.Build(1 + extra_units, 1 + extra_lines);
  sums[2] = static_cast<float>(
      StepTime(camera, std::max(second.first_pulse, 0), second.frame_end));
  sums[3] = static_cast<float>(StepTime(camera, 0, second.frame_end));

  // Timing sums: from the first read-out step and from the first exposure step
  // to the end of the frame, first build then second build.
  memcpy(ztctx::timing_sums(camera), sums, sizeof(sums));
  memcpy(ztctx::timing_sums_copy(camera), sums, sizeof(sums));
  *ztctx::tg_step_count(camera) = builder.count();
  if (flags.idle >= 0) {
    memcpy(ztctx::tg_first_step_copy(camera), &ztTgSteps(camera)[0], sizeof(ZtTgStep));
    *ztctx::tg_stopped(camera) = 1;
  }
  // The mode the camera runs from now on, as the settings API reports it.
  ztRecordCurrentMode(camera, mode, exposure_us, offset_x, offset_y, width, height);
  ztStoreFlag(*ztctx::tg_pending_switch(camera), 1);
  if (HANDLE event = ztNewModeEvent(camera)) (void)SetEvent(event);  // setting a live event cannot fail
  return 0;
}

}  // extern "C"
