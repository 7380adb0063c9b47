// The CCD timing-generator step program: step appends, line patterns and the
// trigger and free-run builders.
#include "USB30/sensors/SAL_ZE_ICX_Program.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"

namespace {

// Copies a pattern name into a 16-character field: at most 15 characters and
// a terminator.
void CopyName(char (&out)[kIcxNameSize], const char* name) {
  // Zeroing the whole field first supplies the terminator, and leaves an empty name when the
  // source is null.
  std::memset(out, 0, sizeof out);
  if (name == nullptr) return;
  for (int32_t i = 0; i < kIcxNameSize - 1 && name[i] != '\0'; ++i) out[i] = name[i];
}

// First word index of a row, and whether its words lie inside the pattern
// memory.
[[nodiscard]] int64_t FirstWord(const IcxNamedRow& row) { return (int64_t{row.start} - 256) * 2; }
// Both arguments are 64-bit so that sums built from 32-bit row fields cannot overflow. A row start
// below 256 gives a negative first word and is refused here.
[[nodiscard]] bool WordsFit(int64_t first, int64_t count) {
  return first >= 0 && count >= 0 && first + count <= kIcxPatternWords;
}

// The largest of HTO[0..3] of a pattern-table entry and its index (ties keep
// the first; all values 0 or less give 0, 0).
void LargestOffset(const int32_t* entry, int32_t* g, int32_t* f) {
  *g = 0;
  *f = 0;
  for (int32_t i = 0; i < 4; ++i) {
    if (entry[i] > *g) {
      *g = entry[i];
      *f = i;
    }
  }
}

// Gives a pointer into the profile's own table, so a caller that writes through it changes the
// profile even though the inputs are const. Null stands for "no entry", and the callers then work
// with an offset of 0.
int32_t* PatternEntry(const SAL_ZE_ICX_Inputs* in, int32_t index) {
  if (in == nullptr || in->profile == nullptr || index < 0 || index >= kIcxTableEntries) {
    return nullptr;
  }
  return in->profile->PatternTable[index];
}

// Truncates to whole units. A result of 0 means there is no clock, so code that divides by it has
// to test for that first.
[[nodiscard]] uint32_t ClockOf(double value) { return value <= 0.0 ? 0u : static_cast<uint32_t>(value); }

// Converts to whole microseconds within 0 to kIcxMaxExposureUs. The negated comparison also sends
// a value that is not a number to 0, which keeps it away from the integer cast.
[[nodiscard]] uint32_t LimitUs(double microseconds) {
  if (!(microseconds > 0.0)) return 0;
  return microseconds >= static_cast<double>(kIcxMaxExposureUs)
             ? kIcxMaxExposureUs
             : static_cast<uint32_t>(microseconds);
}

// Longest exposure a program holds, in repetitions of one step.
constexpr double kIcxMaxRepeat = 16600000.0;

// A repetition count from a quotient of times: no number, a negative one or a
// division by a zero-length step gives 0, a count past the longest exposure
// is held there instead of wrapping.
[[nodiscard]] int32_t RepeatOf(double count) {
  if (!(count > 0.0)) return 0;
  // A held count of 16600000 stays under the largest 24-bit total, 16777215, and leaves 177215
  // repetitions for other steps that share the running total.
  return count >= kIcxMaxRepeat ? static_cast<int32_t>(kIcxMaxRepeat)
                                : static_cast<int32_t>(count);
}

// The part of a time that repetitions of a step of `duration` run at most:
// beyond the longest exposure the program runs the longest, so that the
// steps that make up the remainder keep the running totals within the 24
// bits of the step words.
double HeldTime(double time, double duration) {
  return duration > 0.0 ? std::min(time, duration * kIcxMaxRepeat) : time;
}

// Duration x repetitions of the steps first..last.
double StepsTime(const TGProgram* p, int32_t first, int32_t last) {
  // The range is cut to the steps that exist. An index taken from a refused append equals
  // StepCount, so it adds nothing here instead of reading past the program.
  double sum = 0.0;
  for (int32_t i = std::max(first, 0); i <= last && i < p->StepCount; ++i) {
    sum += p->StepInfo[i].duration * p->StepInfo[i].repeat;
  }
  return sum;
}

// Prefers the duration recorded when the step was appended. A refused append hands back StepCount,
// which fails the range test and falls back to the named row's duration.
double StepDuration(const TGProgram* p, int32_t index, const char* fallback) {
  if (index >= 0 && index < p->StepCount) return p->StepInfo[index].duration;
  return ze_GetEntryRatioByName(p, fallback);
}

// Records the applied exposure and its limits in the inputs first, then passes them to the sensor
// object when there is one, so a program can also be built without a sensor.
void Publish(SAL_ZE_ICX_Inputs* in, uint32_t applied, uint32_t min_us, uint32_t max_us) {
  in->PublishedExposureUs = applied;
  in->ExposureMinUs = min_us;
  in->ExposureMaxUs = max_us;
  if (in->sensor != nullptr) SetExposureInfo(in->sensor, applied, min_us, max_us);
}

// Resets the running time, step count and repetition total but leaves StepWords alone. The second
// pass of a builder can therefore still read the words that the first pass wrote for a step not
// yet appended again.
void StartPass(TGProgram* p) {
  p->Time = 0.0;
  p->StepCount = 0;
  p->Total = 0;
}

}  // namespace

// Appends one step and returns its index. A refusal returns the unchanged StepCount, so after the
// call a result equal to StepCount means that nothing was added. Words 0 and 1 carry the
// repetition total, word 2 the successor and word 3 the control value. The step's own pattern
// start and flags do not go into its own words but into those of the step that leads to it.
int32_t SAL_ZE_ICX_AppendStep(TGProgram* p, int32_t repeat, const char* name, uint32_t flags,
                              int32_t next, uint32_t control) {
  const int32_t row = ze_FindEntryByName(p, name);
  if (row < 0) return p->StepCount;
  const int32_t k = p->StepCount;
  // A full program, or a jump or step reference beyond it, is refused.
  if (k < 0 || k >= kIcxSteps || next > kIcxSteps) return p->StepCount;
  // A control value with top nibble 6 names another step in its low byte. The index is checked
  // before anything is written, so a refusal leaves the program unchanged.
  const bool refers = (control & 0xF000) == 0x6000;
  if (refers && static_cast<int32_t>(control & 0xFF) >= kIcxSteps) return p->StepCount;

  const IcxNamedRow& named = p->Named[row];
  // Clocks divided by the clock rate give the time of one repetition. A zero rate gives 0, which
  // the repetition arithmetic in the builders tests for before dividing.
  const double duration = p->Clock != 0.0 ? named.clocks / p->Clock : 0.0;
  p->Time += duration * repeat;
  IcxStepInfo& info = p->StepInfo[k];
  info.end_time = p->Time;
  CopyName(info.name, named.name);
  info.repeat = repeat;
  info.duration = duration;

  // Flag 0x8000 restarts the total at this step; otherwise repetitions accumulate over the
  // preceding steps. The total is split into two 12-bit halves: 5000 is 0x1388, so word 0 gets
  // 0x388 and word 1 gets 1.
  p->Total = repeat + ((flags & 0x8000) != 0 ? 0 : p->Total);
  info.total = p->Total;
  const uint32_t total = static_cast<uint32_t>(p->Total);
  uint32_t* w = p->StepWords[k];
  w[0] = total & 0xFFF;
  w[1] = (total >> 12) & 0xFFF;
  // A negative next means fall through to the following step; 0 or more is a jump.
  w[2] = next >= 0 ? static_cast<uint32_t>(next) : static_cast<uint32_t>(k + 1);
  w[3] = control;

  // The predecessor receives this step's pattern start and flags, provided that it falls through
  // to here; one that jumps already carries those of its target. Start bits 0-3 go to bits 12-15
  // of word 0, and bits 4-8, with bit 8 inverted, to bits 12-16 of word 1. Start 0x123 gives
  // 0x3000 and 0x2000, and start 256, the first row of the pattern memory, gives 0 in both.
  if (k > 0) {
    uint32_t* prev = p->StepWords[k - 1];
    if ((prev[2] & 0xFF) == static_cast<uint32_t>(k)) {
      prev[0] |= (named.start & 0xF) << 12;
      prev[1] |= ((named.start & 0x1F0) ^ 0x100) << 8;
      prev[2] |= flags;
    }
  }
  // A jump needs its target's pattern start and flags, which sit in the words of the step before
  // the target, so they are copied from there. The target must already have been appended, as is
  // the case for the backward jumps in the builders. Step 0 has no predecessor, hence the test for
  // more than 0.
  if (next > 0) {
    const uint32_t* target = p->StepWords[next - 1];
    w[0] |= target[0] & 0x3F000;
    w[1] |= target[1] & 0x3F000;
    w[2] |= target[2] & 0x3FF00;
  }
  // The low 12 bits of word 1 are replaced by bits 10-17 of the referenced step's word 2. When
  // that step comes later in the program, its words are those left by the previous pass.
  if (refers) {
    w[1] = (w[1] & ~0xFFFu) | ((p->StepWords[control & 0xFF][2] >> 10) & 0xFF);
  }
  p->StepCount = k + 1;
  return k;
}

// A zero count adds nothing and returns the index that the next appended step will take.
int32_t SAL_ZE_ICX_AppendStepIfAny(TGProgram* p, int32_t repeat, const char* name,
                                   uint32_t flags, int32_t next, uint32_t control) {
  if (repeat == 0) return p->StepCount;
  return SAL_ZE_ICX_AppendStep(p, repeat, name, flags, next, control);
}

// Appends a run of repetitions and, when the split position falls inside it or exactly at its end,
// breaks the run there to insert one "SHT" step and one repetition of split_name. With position
// 100, a total of 60 and a run of 70, the steps become 40 of name, one "SHT", one of split_name
// and 30 of name. The inserted steps count towards the total too, which ends at 132.
int32_t SAL_ZE_ICX_AppendStepSplit(TGProgram* p, int32_t repeat, const char* name,
                                   const char* split_name, uint32_t flags, int32_t next,
                                   uint32_t control, int32_t half) {
  if (repeat == 0 || ze_FindEntryByName(p, name) < 0) return p->StepCount;
  int32_t d = 0;
  int32_t before = 0;
  int32_t after = 0;
  // A step with 0x8000 starts a new count, so the position is measured from this step and a split
  // becomes possible again.
  if ((flags & 0x8000) != 0) {
    d = p->SplitPosition;
    p->Total = 0;
    p->SplitDone = 0;
    before = d;
    after = repeat - d;
  } else {
    // One split is made per count: once done, later runs are appended whole until a step with
    // 0x8000 restarts the count.
    if (p->SplitDone != 0) return SAL_ZE_ICX_AppendStep(p, repeat, name, flags, next, control);
    d = p->SplitPosition;
    before = d - p->Total;
    after = repeat - before;
  }
  // Position 0 means no split. An after of 0 is accepted so that a position on the boundary
  // between two runs is served at the end of the first; the next run would see a before of 0 and
  // pass it by.
  if (p->SplitEnabled != 0 && d != 0 && before > 0 && after >= 0) {
    // Clearing the flag of the current half tells the free-run builder that the split has been
    // placed, which changes the flags it picks for steps it tests afterwards.
    if (half != 0) {
      p->SplitFlagB = 0;
    } else {
      p->SplitFlagA = 0;
    }
    p->SplitDone = 1;
    KV_LOG(KV_DL_TRACE, "n0 %d n1 %d pr %s\n", before, after, name);
    // The inserted steps must not carry 0x8000, or the total would restart in the middle of the
    // run. The first piece keeps that bit, and 0x800 is set on the pieces that follow "SHT".
    const uint32_t e = flags & ~0x8800u;
    const uint32_t f = e | 0x800;
    if (after > 0) {
      // A refused step (a full program) leaves the program as it was; the builder reads the step
      // count from the program afterwards.
      (void)SAL_ZE_ICX_AppendStep(p, before, name, flags & ~0x800u, -1, control);
      (void)SAL_ZE_ICX_AppendStep(p, 1, "SHT", e, -1, 0);
      (void)SAL_ZE_ICX_AppendStep(p, 1, split_name, f, -1, 0);
      repeat = after;
    } else {
      // A refused step (a full program) leaves the program as it was; the builder reads the step
      // count from the program afterwards.
      (void)SAL_ZE_ICX_AppendStep(p, repeat, name, flags & ~0x800u, -1, control);
      (void)SAL_ZE_ICX_AppendStep(p, 1, "SHT", e, -1, 0);
      // The run ended exactly at the split, so the final append below supplies the single
      // split_name step in place of a remainder.
      repeat = 1;
      name = split_name;
    }
    // The control value went out with the first piece and must not be repeated; the jump target
    // goes with the last piece, so that the earlier ones fall through.
    flags = f;
    control = 0;
  }
  return SAL_ZE_ICX_AppendStep(p, repeat, name, flags, next, control);
}

// Stretches two adjacent line patterns, words 0 to first_end and first_end to second_end, so that
// a line lasts long enough for both the pattern's offsets and the data rate. The final count of
// the first pattern is set to the larger of the two needs, and the second pattern is lengthened by
// the same amount. The profile's table entry is updated along with the words.
void SAL_ZE_ICX_FitLineToDataRate(const SAL_ZE_ICX_Inputs* in, IcxNamedRow* rows,
                                  uint32_t* words, int32_t first_end, int32_t second_end,
                                  const SAL_ZE_ICX_Settings* record) {
  if (in == nullptr || rows == nullptr || words == nullptr || record == nullptr) return;
  // The count to stretch is in the last word, or in the one before it when the pattern closes with
  // an end mark.
  int32_t last = first_end - 1;
  if (last >= 0 && words[last] == kIcxPatternEnd) --last;
  int32_t second = second_end - 1;
  if (second >= first_end && words[second] == kIcxPatternEnd) --second;
  // Both patterns need a word before the one that is stretched.
  if (last < 1 || second < first_end + 1) return;
  // The count before the stretched one is the base from which the stretch is measured.
  const int32_t e = static_cast<int32_t>(words[last - 1] & kIcxCountMask);

  int32_t* entry = PatternEntry(in, record->FSEL);
  int32_t g = 0;
  int32_t f = 0;
  if (entry != nullptr) LargestOffset(entry, &g, &f);
  const uint32_t mode_clock = ClockOf(record->ModeClock);
  // Table offsets are in quarter clocks, so g is divided by 4 before it is added to a count.
  int32_t l = e + (g >> 2);
  if (in->RefFrequency == 8.0 * mode_clock) l *= 2;
  int32_t m = 0;
  // A megabit per second is 125000 bytes per second, so the quotient is the clocks needed to send
  // one line. With a factor of 2, a width of 1000, a clock of 30 MHz and 1000 Mbps it is 2 x 1000
  // x 30000000 / 125000000 = 480. A bandwidth of 0 sets no such bound.
  if (in->BandwidthMbps != 0) {
    const double taps = (record->CH_REV & 0x80) != 0 ? 4.0 : 2.0;
    const double v = taps * record->ReadoutWidth * mode_clock / (in->BandwidthMbps * 125000.0);
    // The limit keeps a huge quotient within the range of the integer cast.
    m = static_cast<int32_t>(std::min(v, 1.0e9));
  }
  int32_t o = 0;
  // The data rate decides the length. The added time, in quarter clocks and at most 8192, is
  // stored as the difference from the existing offsets: with e = 300 and m = 480, t is 720. The
  // count itself is held to the 12 bits of its field.
  if (l < m) {
    const int32_t t = std::min((m - e) * 4, 8192);
    o = std::min(m, 4095);
    if (entry != nullptr) {
      entry[18 + f] = t - entry[f];
      entry[24 + f] = t - entry[6 + f];
    }
  } else {
    o = std::min(l, 4095);
    // No stretch for the data rate is needed, so corrections left by an earlier fit are cleared.
    if (entry != nullptr) std::fill(entry + 18, entry + 30, 0);
  }
  words[last] = (words[last] & 0xFF000) | static_cast<uint32_t>(o);
  // Counts start at 0, so a row lasts one clock more than its final count.
  rows[0].clocks = o + 1;
  // The second pattern gets the stretch of the first: with e = 300 and o = 480, a preceding count
  // of 310 becomes 490, and the row lasts 491 clocks.
  const int32_t count =
      (static_cast<int32_t>(words[second - 1] & kIcxCountMask) + o - e) & kIcxCountMask;
  words[second] = (words[second] & 0xFF000) | static_cast<uint32_t>(count);
  rows[1].clocks = count + 1;
}

// Collects the two line patterns of each record from the catalogue, fits them to the data rate and
// installs them as the last four named rows of the program. An identical set already in the
// pattern memory is reused; otherwise the set goes into the slot PatternIndex. A refusal returns 1
// with the program untouched, though the profile's table may already have been adjusted.
int32_t SAL_ZE_ICX_PreparePatterns(SAL_ZE_ICX_Inputs* in, TGProgram* p) {
  if (in == nullptr || in->catalogue == nullptr || in->A == nullptr || in->B == nullptr) return 1;
  const TGProgram* cat = in->catalogue;
  const char* names[4] = {in->B->RD, in->B->HSWP, in->A->RD, in->A->HSWP};
  IcxNamedRow rows[4];
  uint32_t buffer[kIcxPatternWords];
  int32_t counts[4] = {};
  int32_t used = 0;
  for (int32_t i = 0; i < 4; ++i) {
    char name[kIcxNameSize];
    CopyName(name, names[i]);
    const int32_t row = ze_FindEntryByName(cat, name);
    if (row < 0) return 1;
    rows[i] = cat->Named[row];
    const int64_t first = FirstWord(rows[i]);
    counts[i] = rows[i].length;
    // Checked before the copy: the source must lie in the catalogue's memory and the four patterns
    // together must fit the buffer.
    if (!WordsFit(first, counts[i]) || used + counts[i] > kIcxPatternWords) return 1;
    std::memcpy(buffer + used, cat->PatternWords + first, sizeof(uint32_t) * counts[i]);
    used += counts[i];
    // B's rows end in "0", A's in "1".
    const size_t length = std::min<size_t>(strnlen(rows[i].name, kIcxNameSize),
                                           kIcxNameSize - 1);
    // The suffix keeps the rows apart when both records name the same pattern; a lookup by name
    // could not tell them apart otherwise.
    rows[i].name[length] = i < 2 ? '0' : '1';
    if (length + 1 < kIcxNameSize) rows[i].name[length + 1] = '\0';
  }
  // The last four named rows are replaced below, so at least four must exist.
  if (p->NamedCount < 4 || p->NamedCount > kIcxNamedRows) return 1;
  // B is fitted before A. When both records use the same table entry, the corrections computed for
  // A are the ones that remain.
  SAL_ZE_ICX_FitLineToDataRate(in, rows, buffer, counts[0], counts[0] + counts[1], in->B);
  SAL_ZE_ICX_FitLineToDataRate(in, rows + 2, buffer + counts[0] + counts[1], counts[2],
                               counts[2] + counts[3], in->A);

  // The comparison uses the fitted words, so a changed bandwidth or offset that alters a count
  // leads to a different variant.
  int32_t found = -1;
  for (int32_t i = 0; i < p->VariantCount; ++i) {
    const int64_t at = int64_t{p->BaseWords} + int64_t{i} * p->VariantWords;
    if (!WordsFit(at, used)) break;
    if (std::memcmp(p->PatternWords + at, buffer, sizeof(uint32_t) * used) == 0) {
      found = i;
      break;
    }
  }
  const int32_t slot = found >= 0 ? found : p->PatternIndex;
  const int64_t u = int64_t{p->BaseWords} + int64_t{slot} * p->VariantWords;
  // A variant slot beyond the pattern memory is refused.
  if (!WordsFit(u, used)) return 1;
  // Zero tells that the pattern memory already held these words.
  p->PatternsChanged = found >= 0 ? 0 : 1;
  if (found >= 0) p->PatternIndex = found;
  int64_t offset = u;
  for (int32_t i = 0; i < 4; ++i) {
    // Reverses FirstWord: starts count pairs of words from 256, so word offset 512 becomes start
    // 512. The division drops an odd half, so a row's start is exact only when its offset is even.
    rows[i].start = static_cast<uint32_t>(offset / 2 + 256);
    offset += counts[i];
    p->Named[p->NamedCount - 4 + i] = rows[i];
  }
  std::memcpy(p->PatternWords + u, buffer, sizeof(uint32_t) * used);
  p->VariantUsed = used;
  return 0;
}

// Reloads the "RS1", "RS2" and "RS4" rows from the catalogue and lengthens each by the largest
// table offset of record A. Starting from the catalogue's words keeps the extension from adding up
// over repeated builds. A row missing on either side is skipped.
int32_t SAL_ZE_ICX_ExtendReadoutShift(SAL_ZE_ICX_Inputs* in, TGProgram* p) {
  if (in == nullptr || in->catalogue == nullptr || in->A == nullptr) return 1;
  const int32_t* entry = PatternEntry(in, in->A->FSEL);
  int32_t o = 0;
  if (entry != nullptr) {
    // Quarter clocks to whole clocks; offsets that are all negative extend nothing.
    o = std::max({std::max(entry[0], 0), entry[1], entry[2], entry[3]}) >> 2;
  }
  for (const char* name : {"RS1", "RS2", "RS4"}) {
    const int32_t from = ze_FindEntryByName(in->catalogue, name);
    const int32_t to = ze_FindEntryByName(p, name);
    if (from < 0 || to < 0) continue;
    const IcxNamedRow& row = in->catalogue->Named[from];
    const int64_t first = FirstWord(row);
    if (!WordsFit(first, row.length)) return 1;
    p->Named[to] = row;
    std::memcpy(p->PatternWords + first, in->catalogue->PatternWords + first,
                sizeof(uint32_t) * row.length);
    if (row.length < 2) continue;
    // The word before the row's last one holds the count that sets its length.
    uint32_t& word = p->PatternWords[first + row.length - 2];
    const int32_t count =
        std::min(static_cast<int32_t>(word & kIcxCountMask) + o, 4095);
    word = (word & ~kIcxCountMask) | static_cast<uint32_t>(count);
    p->Named[to].clocks = count + 1;
  }
  return 0;
}

// Multiplies the counts of the fixed rows so that they keep their duration at a faster clock. The
// last four rows are left out, since PreparePatterns has already fitted them.
int32_t SAL_ZE_ICX_ScalePatterns(const SAL_ZE_ICX_Inputs* in, TGProgram* p) {
  if (in == nullptr || in->A == nullptr) return 1;
  const uint32_t clock = ClockOf(in->A->TG_Freq);
  const uint32_t mode_clock = ClockOf(in->A->ModeClock);
  // An integer division: 90 MHz over 40 MHz gives 2, not 2.25. With a clock of 60 MHz, a mode
  // clock of 30 MHz and a reference of 120 MHz, s is 60 x 4 / 120 x 2 = 4.
  const double ratio = mode_clock == 0 ? 0.0 : static_cast<double>(clock / mode_clock);
  const double s = in->RefFrequency > 0.0 ? clock * 4.0 / in->RefFrequency * ratio : 0.0;
  // Patterns are lengthened but not shortened; a factor of 1 or less leaves them as they are and
  // counts as success.
  if (!(s > 1.0)) return 0;
  int64_t at = 0;
  // With fewer than four named rows this is negative and the loop does not run.
  const int32_t fixed = std::clamp(p->NamedCount, 0, kIcxNamedRows) - 4;
  for (int32_t r = 0; r < fixed; ++r) {
    IcxNamedRow& row = p->Named[r];
    if (!WordsFit(at, row.length)) return 1;
    // A row of fewer than two words has no scaled word: it keeps its clocks.
    if (row.length >= 2) {
      uint32_t count = 0;
      // The row's last word is left unscaled. Counts stay within 1 to 4095: at s = 4, 100 becomes
      // 400 and 1100 is held at 4095.
      for (int32_t i = 0; i + 1 < row.length; ++i) {
        uint32_t& word = p->PatternWords[at + i];
        const double scaled = (word & kIcxCountMask) * s;
        count = scaled >= 4095.0 ? 4095u : static_cast<uint32_t>(scaled);
        if (count == 0) count = 1;
        word = (word & ~kIcxCountMask) | count;
      }
      row.clocks = static_cast<int32_t>(count) + 1;
    }
    // The position advances by row lengths and ignores row.start, so the fixed rows must lie one
    // after another from word 0.
    at += row.length;
  }
  return 0;
}

// Builds the program for triggered exposures. The patterns are prepared and scaled first because
// the step durations come from them; the exposure is then turned into whole lines plus a remainder
// of "H1US" steps, and the steps are appended in two passes. The split is switched off, so the
// append helper just drops runs of zero length.
int32_t SAL_ZE_ICX_BuildTriggerProgram(SAL_ZE_ICX_Inputs* in, TGProgram* p) {
  if (in == nullptr || in->A == nullptr || p == nullptr) return 1;
  SAL_ZE_ICX_Settings& a = *in->A;
  p->Clock = ClockOf(a.TG_Freq);
  p->SplitEnabled = 0;
  p->SplitPosition = 0;
  std::memset(p->StepWords, 0, sizeof p->StepWords);
  if (SAL_ZE_ICX_PreparePatterns(in, p) != 0) return 1;
  char l1[kIcxNameSize];
  char l2[kIcxNameSize];
  std::memcpy(l1, p->Named[p->NamedCount - 2].name, kIcxNameSize);
  std::memcpy(l2, p->Named[p->NamedCount - 1].name, kIcxNameSize);
  l1[kIcxNameSize - 1] = l2[kIcxNameSize - 1] = '\0';
  if (SAL_ZE_ICX_ScalePatterns(in, p) != 0) return 1;

  // Bit 7 of CH_REV halves the number of line steps; the same bit doubles the data per line in the
  // data-rate fit.
  const int32_t b = (a.CH_REV & 0x80) != 0 ? 2 : 1;
  const int32_t o = static_cast<int32_t>(a.ReadoutLines / b);
  a.ClampWindow[0] = 0;
  a.ClampWindow[1] = 3;
  a.ClampWindow[2] = o + 3;
  a.ClampWindow[3] = 0;
  a.ClampWindow[4] = 0;

  const double t = ze_GetEntryRatioByName(p, l1);
  const double u = ze_GetEntryRatioByName(p, "H1US");
  // RP_offs is part of the exposure already, so it comes off the programmed time; a shorter
  // exposure gives 0 rather than a negative time.
  const double e = std::max(std::max(a.ExposureSeconds, a.RP_offs) - a.RP_offs, 0.0);
  const int32_t v = t > 0.0 ? RepeatOf(e / t) : 0;
  // One whole line is held back and made up in "H1US" steps, rounded to the nearest. For 1050 us
  // with 100 us lines and 1 us steps, v is 10, whole is 9 and frac is 150: 900 + 150 = 1050.
  const int32_t whole = v < 1 ? 0 : v - 1;
  const int32_t frac = u > 0.0 ? RepeatOf((HeldTime(e, t) - t * whole) / u + 0.5) : 0;
  const int32_t lead = a.Vskip + a.HW_BinY * a.SkipSteps;
  const int32_t rest = std::max(a.VerticalTotal / b - lead - a.HW_BinY * o, 0);

  int32_t F = 0;
  int32_t C = 0;
  int32_t E = 0;
  // The 0x6000 step refers to E, which is appended after it. The first pass finds the index of E
  // and leaves its words behind; the second appends the same steps and encodes the reference from
  // them.
  for (int32_t pass = 0; pass < 2; ++pass) {
    StartPass(p);
    const int32_t previous_e = pass == 0 ? 0 : E;
    auto add = [&](int32_t repeat, const char* name, uint32_t flags, int32_t next,
                   uint32_t control) {
      return SAL_ZE_ICX_AppendStepSplit(p, repeat, name, l2, flags, next, control, 0);
    };
    add(1, "H1US", 0x8000, -1, 0);
    add(o, a.SWP, 0, -1, 0);
    add(1, l2, 0, -1, 0);
    add(1, "H10US", 0x8000, -1, 0x8000 | (p->Page & 0x1F));
    F = add(1, "H1US", 0x8000, -1, 0);
    add(1, "H10US", 0x8000, -1, 0x6000 + previous_e);
    const int32_t D = add(1, "H10US", 0x8000, -1, 0);
    add(1, "H10US", 0xC000, -1, 0xC005);
    add(1, "SHT", 0, -1, 0);
    add(10, l1, 0, -1, 0);
    // Jumps back to D, which closes an inner loop; C below closes the outer one by jumping back to
    // F.
    add(1, "H10US", 0, D, 0);
    E = add(1, "H1US", 0x8000, -1, 0);
    add(1, "SHT", 0x8000, -1, 0xC005);
    add(whole, l1, 0x800, -1, 0);
    add(frac, "H1US", 0x800, -1, 0);
    add(1, a.RP0, 0xC400, -1, 0);
    add(lead, a.SWP, 0, -1, 0);
    add(1, l2, 0, -1, 0);
    add(o, l1, 0x1000, -1, 0);
    add(rest, a.SWP, 0, -1, 0);
    C = add(1, "H10US", 0x8000, F, 0x4000);
    add(1, "H1US", 0x8000, -1, 0);
  }

  const uint32_t min_us = LimitUs(a.RP_offs * 1e6);
  const uint32_t max_us = LimitUs(t * 1e6 * 16600000.0);
  KV_LOG(KV_DL_TRACE, "trigmode exposures min: %dus, max: %dus, set: %dus\n", min_us, max_us,
         a.ExposureUs);
  Publish(in, a.ExposureUs, min_us, max_us);
  // The frame time covers the loop from F to C, each step taken once, without the steps that run
  // before F.
  const float frame = static_cast<float>(StepsTime(p, F, C));
  for (float& value : p->FrameTime) value = frame;
  return 0;
}

namespace {

// r lines of fast transfer as runs of "RS4", "RS2" and "RS1".
void AppendRest(TGProgram* p, int32_t r, const char* split_name, uint32_t flags, int32_t half) {
  // A refused step (a full program) leaves the program as it was; the builder reads the step count
  // from the program afterwards.
  (void)SAL_ZE_ICX_AppendStepSplit(p, r >> 2, "RS4", split_name, flags, -1, 0, half);
  (void)SAL_ZE_ICX_AppendStepSplit(p, (r & 3) / 2, "RS2", split_name, flags, -1, 0, half);
  (void)SAL_ZE_ICX_AppendStepSplit(p, (r & 3) % 2, "RS1", split_name, flags, -1, 0, half);
}

// Walks the repetitions of steps last down to first from a running time:
// counts those whose running time reaches or passes target and keeps the
// last running time below it.
[[nodiscard]] int32_t WalkBack(const TGProgram* p, int32_t first, int32_t last, double start, double target,
                 double* below) {
  // With a start of 10, four repetitions of 5 and a target of 22, the running times are 15, 20, 25
  // and 30: the count is 2 and below ends at 20.
  double run = start;
  *below = start;
  int32_t count = 0;
  for (int32_t i = std::min(last, p->StepCount - 1); i >= first && i >= 0; --i) {
    for (int32_t r = 0; r < p->StepInfo[i].repeat; ++r) {
      run += p->StepInfo[i].duration;
      if (run >= target) {
        ++count;
      } else {
        *below = run;
      }
    }
  }
  return count;
}

}  // namespace

// Builds the free-running program in two halves, the first with record B's patterns and the second
// with record A's, which then loops. The first pass uses placeholder positions and measures the
// resulting step times; from these it derives the split positions, extra lines and tail steps with
// which the second pass builds the final program.
int32_t SAL_ZE_ICX_BuildFreeRunProgram(SAL_ZE_ICX_Inputs* in, TGProgram* p) {
  if (in == nullptr || in->A == nullptr || in->B == nullptr || p == nullptr) return 1;
  SAL_ZE_ICX_Settings& a = *in->A;
  const SAL_ZE_ICX_Settings& b = *in->B;
  p->Clock = ClockOf(a.TG_Freq);
  // The split inserts an "SHT" step, so it needs that row in the program as well as a nonzero NCR.
  p->SplitEnabled = in->NCR != 0 && ze_FindEntryByName(p, "SHT") >= 0 ? 1 : 0;
  p->SplitPosition = 0;
  std::memset(p->StepWords, 0, sizeof p->StepWords);
  if (SAL_ZE_ICX_PreparePatterns(in, p) != 0) return 1;
  // This reloads its rows unscaled from the catalogue, so it has to come before ScalePatterns,
  // whose work on those rows it would undo.
  if (SAL_ZE_ICX_ExtendReadoutShift(in, p) != 0) return 1;
  if (SAL_ZE_ICX_ScalePatterns(in, p) != 0) return 1;
  char P[4][kIcxNameSize];
  for (int32_t i = 0; i < 4; ++i) {
    std::memcpy(P[i], p->Named[p->NamedCount - 4 + i].name, kIcxNameSize);
    P[i][kIcxNameSize - 1] = '\0';
  }

  const int32_t sht = in->FullReprogram != 0 ? 1 : 0;
  const int32_t bB = (b.CH_REV & 0x80) != 0 ? 2 : 1;
  const int32_t bA = (a.CH_REV & 0x80) != 0 ? 2 : 1;
  const int32_t oB = static_cast<int32_t>(b.ReadoutLines / bB);
  const int32_t oA = static_cast<int32_t>(a.ReadoutLines / bA);
  const int32_t leadA = a.Vskip + a.HW_BinY * a.SkipSteps;
  const int32_t leadB = b.Vskip + b.HW_BinY * b.SkipSteps;
  const int32_t restA = std::max(a.HW_BinY * a.VerticalTotal / bA - leadA - a.HW_BinY * oA, 0);
  const int32_t restB = std::max(b.HW_BinY * b.VerticalTotal / bB - leadB - b.HW_BinY * oB, 0);

  // Nonzero placeholder for the split positions, which are not known until the first pass has been
  // measured.
  const int32_t G = p->SplitEnabled != 0 ? 4095 : 1;
  p->SplitFlagA = p->SplitFlagB = G;
  int32_t nB = G, nA = G, yB = 0, yA = 0, tailB = 1, tailA = 1;
  double pass_time[2] = {};
  for (int32_t pass = 0; pass < 2; ++pass) {
    StartPass(p);
    // First half: the previous frame's readout with record B's patterns.
    const uint32_t F1 = p->SplitFlagB != 0 ? 0 : 0x800;
    const uint32_t shutter = p->SplitFlagB != 0 ? 0x8000 : 0x8800;
    const bool open = pass == 0 ? G != 0 : p->SplitFlagB != 0;
    auto addB = [&](int32_t repeat, const char* name, uint32_t flags, uint32_t control) {
      return SAL_ZE_ICX_AppendStepSplit(p, repeat, name, P[1], flags, -1, control, 1);
    };
    addB(1, "H1US", open ? 0x8000 : 0x8800, 0);
    addB(sht, "SHT", shutter, 0);
    p->SplitPosition = nB;
    // This step restarts the total, so nB counts from here. Its control value holds nB in 12 bits
    // when the split is off, for example 0xC4B0 for 1200, and 0xCFFF when the split is on.
    const int32_t Q0 =
        addB(1, "H1US", shutter, 0xC000 | ((p->SplitEnabled != 0 ? -1 : nB) & 0xFFF));
    addB(leadB, b.SWP, F1, 0);
    addB(1, P[1], F1, 0);
    const int32_t R0 = addB(oB, P[0], F1 + (sht != 0 ? 0 : 0x1000), 0);
    addB(yB, P[0], F1, 0);
    // A rest of 11 lines becomes two "RS4" steps, one "RS2" and one "RS1".
    AppendRest(p, restB, P[1], F1, 1);
    const int32_t H11 = addB(tailB, "H1US", F1, 0);

    // Second half: the new exposure with record A's patterns.
    p->SplitPosition = nA;
    // Step end times of the second half count from its own start.
    p->Time = 0.0;
    const uint32_t F2 = p->SplitFlagA != 0 ? 0 : 0x800;
    auto addA = [&](int32_t repeat, const char* name, uint32_t flags, int32_t next,
                    uint32_t control) {
      return SAL_ZE_ICX_AppendStepSplit(p, repeat, name, P[3], flags, next, control, 0);
    };
    const int32_t U =
        addA(1, "H1US", 0x8800, -1, 0xC000 | ((p->SplitEnabled != 0 ? -1 : nA) & 0xFFF));
    const int32_t end = addA(1, a.RP0, 0x4400, -1, 0x8000 | (p->Page & 0x1F));
    addA(4, "H10US", F2, -1, 0x4000);
    addA(leadA, a.SWP, F2, -1, 0);
    addA(1, P[3], F2, -1, 0);
    // The flag is read again here instead of using F2, because a split placed in the steps just
    // appended has cleared it in the meantime.
    const int32_t R1 = addA(oA, P[2], p->SplitFlagA != 0 ? 0x1000 : 0x1800, -1, 0);
    addA(yA, P[2], F2, -1, 0);
    AppendRest(p, restA, P[3], F2, 0);
    // The jump to U makes the second half the repeating frame, so its duration is the frame time.
    const int32_t V = addA(tailA, "H1US", 0x800, U, 0);
    pass_time[pass] = StepsTime(p, U, V);
    if (pass == 1) break;

    // The exposure arithmetic that sets the second pass.
    const double h = a.ExposureSeconds;
    const bool has_p4 = ze_FindEntryByName(p, P[3]) >= 0;
    const double p4 = has_p4 ? ze_GetEntryRatioByName(p, P[3]) : 0.0;
    // The shortest exposure: the fixed offset, one P[3] line and the steps before the RP0 step.
    const double X = a.RP_offs + p4 + StepsTime(p, U, end - 1);
    double sum = StepsTime(p, U, V);
    const double du = StepDuration(p, U, "H1US");
    const double Z = StepDuration(p, R1, P[2]);
    double used = h;
    // The exposure outlasts the frame, so the frame is stretched by yA lines and a tail, and
    // position 0 leaves the split out. With 1050 us to add, 100 us lines and 1 us steps, yA is 10
    // and tailA is 50 + 1; the extra one is the tail step that the first pass already contained.
    if (h >= sum) {
      sum -= p4;
      if (ze_FindEntryByName(p, "SHT") >= 0) sum -= ze_GetEntryRatioByName(p, "SHT");
      yA = Z > 0.0 ? RepeatOf((h - sum) / Z) : 0;
      tailA = (du > 0.0 ? RepeatOf((HeldTime(h - sum, Z) - Z * yA) / du + 0.5) : 0) + 1;
      nA = 0;
    } else {
      // The exposure fits into the frame, so it is measured back from the frame's end. The
      // repetitions left before it give the split position counted from U, and the gap that whole
      // repetitions leave is filled with extra lines and tail steps. Requests below X are raised
      // to X.
      used = std::max(h, X);
      double t1 = X;
      const int32_t k = WalkBack(p, U, V, X, used, &t1);
      nA = k < 2 ? 0 : k;
      yA = Z > 0.0 ? RepeatOf((used - t1) / Z) : 0;
      tailA = (du > 0.0 ? RepeatOf((HeldTime(used - t1, Z) - Z * yA) / du + 0.5) : 0) + 1;
    }
    const uint32_t min_us = LimitUs(X * 1e6);
    const uint32_t max_us = LimitUs(Z * 1e6 * 16600000.0);
    KV_LOG(KV_DL_TRACE, "freerun exposures min: %dus, max: %dus, set: %dus\n", min_us, max_us,
           a.ExposureUs);
    // A request below the minimum is published as the exposure actually used, not as the one asked
    // for.
    Publish(in, h < X ? LimitUs(used * 1e6) : a.ExposureUs, min_us, max_us);
    p->SplitFlagA = nA;

    // The same walk over the first half, from H11 back to Q0, gives the split position and padding
    // for record B. A request below the minimum aims one "H1US" step past X.
    const double t2 = h >= X ? h : X + du;
    double x2 = X;
    nB = WalkBack(p, Q0, H11, X, t2, &x2);
    const double r0 = StepDuration(p, R0, P[0]);
    yB = r0 > 0.0 ? RepeatOf((t2 - x2) / r0) : 0;
    const int32_t tail = du > 0.0 ? RepeatOf((HeldTime(t2 - x2, r0) - yB * r0) / du + 0.5) : 0;
    tailB = tail < 0 ? 1 : tail + 1;
    KV_LOG(KV_DL_TRACE, "nc0 %d t %f r0.f0 %d v0.f0 %d u0.f0 %d \n", nA, used, yA, tailA,
           p->SplitFlagA);
    KV_LOG(KV_DL_TRACE, "ncr %d t %f r.f0 %d v.f0 %d u.f0 %d \n", nB, t2, yB, tailB,
           p->SplitFlagB);
    p->SplitFlagB = nB;
    a.ClampWindow[0] = 0;
    a.ClampWindow[1] = 3;
    // The window grows by the lines added to stretch the exposure.
    a.ClampWindow[2] = yA + oA + 3;
    a.ClampWindow[3] = 0;
    a.ClampWindow[4] = 0;
  }
  // Entries 0 and 2 get the frame time of the first pass, before stretching; entries 1 and 3 get
  // that of the final program.
  p->FrameTime[0] = p->FrameTime[2] = static_cast<float>(pass_time[0]);
  p->FrameTime[1] = p->FrameTime[3] = static_cast<float>(pass_time[1]);
  return 0;
}

