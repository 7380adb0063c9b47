// The clock manager of the camera logic: choosing the input divider, the
// feedback multiplier and the output dividers for up to three requested
// clocks, and programming the manager through its reconfiguration port
// behind camera registers 16 (data word and keep-mask) and 17 (command and
// status).
#include <cmath>
#include <iterator>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/sal_common_tables.gen.h"
#include "platform/hardware_wait.h"

using sal_common::ArgumentZero;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::Read;
using sal_common::Write;

namespace {

// One row of settings per multiplier. The lock values feed port addresses 0x18 to 0x1A, and one of
// the two filter words feeds 0x4E and 0x4F.
struct ClockRow {
  uint32_t multiplier;
  uint32_t lock_count;
  uint32_t lock_delay;
  uint32_t filter_a;
  uint32_t filter_b;
};
#define SAL_COMMON_CLOCK_ROW(m, count, delay, a, b) {m, count, delay, a, b},
constexpr ClockRow kClockRows[] = {SAL_COMMON_CLOCK_TABLE_ROWS(SAL_COMMON_CLOCK_ROW)};
#undef SAL_COMMON_CLOCK_ROW
static_assert(SAL_COMMON_CLOCK_TABLE_ROW_COUNT == 64 && std::size(kClockRows) == 64,
              "the lock and filter tables hold one row per multiplier 1 to 64");

// Lookups index the table with multiplier - 1 and never compare the multiplier column, so a row
// out of order would silently give wrong lock and filter values. Checking the order at compile
// time rules that out.
[[nodiscard]] constexpr bool RowsByMultiplier() {
  for (uint32_t i = 0; i < std::size(kClockRows); ++i) {
    if (kClockRows[i].multiplier != i + 1) return false;
  }
  return true;
}
static_assert(RowsByMultiplier());

constexpr uint32_t kUnlockCount = 1;
// Added below a delay shifted left by 10, so it has to stay under 1024 to leave the delay bits
// alone.
constexpr uint32_t kLockSaturation = 1001;

// Register 17.
constexpr uint32_t kCommandMask = 0x1FFu;
constexpr uint32_t kCommandStart = 1;
constexpr uint32_t kCommandFinish = 0;
constexpr uint32_t kStatusDone = 1u << 0;
constexpr uint32_t kStatusBusy = 1u << 1;
constexpr uint32_t kSourceShift = 2;
constexpr uint32_t kSourceMask = 0xFu;
// Goes out with the start command when the source code read from the register is not zero.
constexpr uint32_t kAlternateSourceFlag = 0x80000000u;

// The search space.
constexpr int kDividerFirst = 2;
constexpr int kDividerLast = 106;
constexpr int kMultiplierFirst = 2;
constexpr int kMultiplierLast = 64;
constexpr int kOutputDividerLast = 128;
// Both limits are exclusive: a VCO of exactly 600 or 1400 is passed over.
constexpr float kVcoLow = 600.0f;
constexpr float kVcoHigh = 1400.0f;
// Also the acceptance limit of the search: a combination whose weighted error is 10000 or more is
// never taken. With weight 1 that is a miss of 100 MHz.
constexpr float kNoErrorYet = 10000.0f;

[[nodiscard]] uint32_t Edge(int32_t divider) { return static_cast<uint32_t>(divider) % 2u; }
// Reduces any nonzero value to exactly 1, so that shifting it sets a single bit.
[[nodiscard]] uint32_t Flag(int32_t value) { return value != 0 ? 1u : 0u; }

// The reference frequency of a clock source code (register 17 bits 5..2).
float ReferenceOf(uint32_t code) {
  switch (code) {
    case 1:
    case 2:
      return 60.0f;
    case 3:
      return 100.0f;
    default:
      return 250.0f;
  }
}

}  // namespace

// Splits a divider into two half periods, the smaller in the bits from 6 up and the larger, which
// takes the odd cycle, in the low bits. Divider 5 gives 2 * 64 + 2 + 1 = 131, and divider 16 gives
// 8 * 64 + 8 = 520.
uint32_t SAL_Common_ClockCount(uint32_t divider) {
  return (divider / 2) * 64 + divider / 2 + divider % 2;
}

// Tries every input divider and multiplier pair, picks the nearest output divider for each enabled
// output, and keeps the pair with the smallest weighted sum of squared misses. It returns success
// even when no pair qualifies; the multiplier then stays 0, which SAL_Common_BuildClockPortEntries
// rejects.
int32_t SAL_Common_CalculateClock(SAL_ClockConfig* config) {
  KV_LOG(KV_DL_TRACE, "SAL_Common_CalculateClock\n");
  if (config == nullptr) return ArgumentZero("clock_config", "SAL_Common_CalculateClock");
  // Results are cleared first so that nothing from an earlier calculation survives a search
  // without a match. The targets, weights and no_count flags are inputs and stay as they are.
  config->vco = 0.0f;
  config->divider = 0;
  config->multiplier = 0;
  config->feedback_fraction = 0;
  for (SAL_ClockOutput& out : config->outputs) {
    out.actual = 0.0f;
    out.divider = 0;
    out.fraction = 0;
  }
  SAL_ClockOutput* outputs = config->outputs;

  // The usual set-up of the 250 MHz reference has a known solution.
  if (config->reference == 250.0f && outputs[0].target == 75.0f && outputs[1].target == 200.0f &&
      outputs[2].no_count != 0) {
    // 250 * 24 / 5 = 1200, then 1200 / 16 = 75 and 1200 / 6 = 200. No other VCO between the limits
    // divides exactly to both targets.
    config->vco = 1200.0f;
    config->divider = 5;
    config->multiplier = 24;
    outputs[0].divider = 16;
    outputs[0].actual = 75.0f;
    outputs[1].divider = 6;
    outputs[1].actual = 200.0f;
    for (SAL_ClockOutput& out : config->outputs) {
      if (out.no_count != 0) out.divider = 2;
    }
    return GC_ERR_SUCCESS;
  }

  float best_error = kNoErrorYet;
  for (int d = kDividerFirst; d <= kDividerLast; ++d) {
    for (int m = kMultiplierFirst; m <= kMultiplierLast; ++m) {
      const float vco = static_cast<float>(m) * config->reference / static_cast<float>(d);
      // With a 250 MHz reference and divider 5, multiplier 12 gives exactly 600 and is skipped,
      // while 13 gives 650 and is tried.
      if (!(vco > kVcoLow && vco < kVcoHigh)) continue;
      float actual[SAL_CLOCK_OUTPUT_COUNT] = {};
      int32_t divider[SAL_CLOCK_OUTPUT_COUNT] = {};
      float error = 0.0f;
      for (uint32_t o = 0; o < SAL_CLOCK_OUTPUT_COUNT; ++o) {
        const SAL_ClockOutput& out = outputs[o];
        if (out.no_count != 0) continue;
        // Starts at the distance from zero, matching the zero in actual[o], so a candidate counts
        // only if it is closer to the target than no clock at all.
        float best_distance = std::fabs(out.target);
        for (int i = 1; i <= kOutputDividerLast; ++i) {
          const float candidate = vco / static_cast<float>(i);
          const float distance = std::fabs(out.target - candidate);
          // The strict comparison keeps the smallest divider on a tie.
          if (distance < best_distance) {
            best_distance = distance;
            actual[o] = candidate;
            divider[o] = i;
          }
        }
        const float miss = out.target - actual[o];
        // Squaring makes one large miss cost more than several small ones, and the weight sets how
        // much this output matters against the others.
        error += out.weight * miss * miss;
      }
      // Strict again, so among equal errors the lowest input divider wins, then the lowest
      // multiplier.
      if (error < best_error) {
        best_error = error;
        config->vco = vco;
        config->divider = d;
        config->multiplier = m;
        for (uint32_t o = 0; o < SAL_CLOCK_OUTPUT_COUNT; ++o) {
          SAL_ClockOutput& out = outputs[o];
          if (out.no_count != 0) {
            out.actual = 0.0f;
            // A disabled output still has its count written to the port, so it gets a plain even
            // divider, encoded as 65.
            out.divider = 2;
            out.fraction = 0;
          } else {
            out.actual = actual[o];
            out.divider = divider[o];
          }
        }
      }
    }
  }
  return GC_ERR_SUCCESS;
}

// Turns a calculated configuration into the ordered list of port writes without touching the
// hardware. Each entry holds an address, a value of 16 bits and a mask of the bits to keep; the
// value occupies only positions where the mask is 0.
int32_t SAL_Common_BuildClockPortEntries(const SAL_ClockConfig* config,
                                         SAL_ClockPortEntry entries[SAL_CLOCK_PORT_ENTRY_COUNT]) {
  static const char* const kFn = "SAL_Common_BuildClockPortEntries";
  if (config == nullptr) return ArgumentZero("clock_config", kFn);
  if (entries == nullptr) return ArgumentZero("entries", kFn);
  const int32_t m = config->multiplier;
  // Guards the table index below, and catches the multiplier of 0 left by a search that found
  // nothing.
  if (m < 1 || m > static_cast<int32_t>(std::size(kClockRows))) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetClockRegisters Error: no multiplier for the clocks (%d)\n",
           static_cast<int>(m));
    return GC_ERR_INVALID_VALUE;
  }
  const ClockRow& row = kClockRows[m - 1];
  const uint32_t filter = config->bandwidth != 0 ? row.filter_a : row.filter_b;
  const SAL_ClockOutput* out = config->outputs;
  const auto count = [](int32_t divider) {
    return SAL_Common_ClockCount(static_cast<uint32_t>(divider));
  };
  // Bit 7 marks an odd divider, whose two halves differ by one cycle, and bit 6 marks an output
  // that is switched off.
  const auto edge_no_count = [](const SAL_ClockOutput& o) {
    return (Edge(o.divider) << 7) | (Flag(o.no_count) << 6);
  };
  // Extracts width bits of the filter word starting at bit first. The last two entries use it to
  // scatter the ten filter bits over separate positions, and their keep-masks are 0 at exactly
  // those positions.
  const auto bit = [filter](uint32_t first, uint32_t width) {
    return (filter >> first) & ((1u << width) - 1u);
  };
  // Fractions are divided by 125 to give eighths, so 625 becomes 5 in bits 14 to 12. When a
  // fraction is enabled, the mask of 0x07 or 0x13 narrows to 0xC000, which also clears bits 13 to
  // 10 there.
  const SAL_ClockPortEntry list[SAL_CLOCK_PORT_ENTRY_COUNT] = {
      {0x28, 0xFFFF, 0x0000},
      {0x08, count(out[0].divider), 0x1000},
      {0x09,
       (static_cast<uint32_t>(out[0].fraction / 125) << 12) | (Flag(out[0].fraction_enable) << 11) |
           edge_no_count(out[0]),
       0x8000},
      {0x0A, count(out[1].divider), 0x1000},
      {0x0B, edge_no_count(out[1]), 0xFC00},
      {0x0C, count(out[2].divider), 0x1000},
      {0x0D, edge_no_count(out[2]), 0xFC00},
      {0x0E, count(out[3].divider), 0x1000},
      {0x0F, edge_no_count(out[3]), 0xFC00},
      {0x10, count(out[4].divider), 0x1000},
      {0x11, edge_no_count(out[4]), 0xFC00},
      {0x06, count(out[5].divider), 0x1000},
      {0x07, edge_no_count(out[5]), out[0].fraction_enable != 0 ? 0xC000u : 0xFC00u},
      {0x12, count(out[6].divider), 0x1000},
      {0x13, edge_no_count(out[6]), config->feedback_fraction_enable != 0 ? 0xC000u : 0xFC00u},
      {0x16, count(config->divider) | (Edge(config->divider) << 13), 0xC000},
      {0x14, count(m), 0x1000},
      {0x15,
       (static_cast<uint32_t>(config->feedback_fraction / 125) << 12) |
           (Flag(config->feedback_fraction_enable) << 11) | (Edge(m) << 7),
       0x8000},
      {0x18, row.lock_count, 0xFC00},
      {0x19, (row.lock_delay << 10) + kUnlockCount, 0x8000},
      {0x1A, (row.lock_delay << 10) + kLockSaturation, 0x8000},
      {0x4E, (bit(9, 1) << 15) | (bit(7, 2) << 11) | (bit(6, 1) << 8), 0x66FF},
      {0x4F, (bit(5, 1) << 15) | (bit(3, 2) << 11) | (bit(1, 2) << 7) | (bit(0, 1) << 4), 0x666F},
  };
  for (uint32_t i = 0; i < SAL_CLOCK_PORT_ENTRY_COUNT; ++i) entries[i] = list[i];
  return GC_ERR_SUCCESS;
}

// Brackets the port writes between a start and a finish command, waiting for the port after each
// entry and for the done bit at the end.
int32_t SAL_Common_SetClockRegisters(SAL_Context* ctx, const SAL_ClockConfig* config) {
  static const char* const kFn = "SAL_Common_SetClockRegisters";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_ClockPortEntry entries[SAL_CLOCK_PORT_ENTRY_COUNT];
  // Built before any register access, so a null or unusable configuration returns without a write
  // from this function. The null check on config happens in there too.
  int32_t r = Expect(SAL_Common_BuildClockPortEntries(config, entries), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t control = 0;
  r = Read(ctx, SAL_REG_CLOCK_CONTROL, &control, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Commands occupy the low nine bits. The bits above them are carried along in every later write
  // to this register.
  const uint32_t base = control & ~kCommandMask;
  r = Write(ctx, SAL_REG_CLOCK_CONTROL, base | kCommandStart, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // One bound for the whole programming: the operation timer of a feature
  // access, or a bound of its own outside one.
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, ctx->op_timer, kFn);
  for (const SAL_ClockPortEntry& entry : entries) {
    // The data word has to be in place before the command that uses it: value in the low half,
    // keep-mask in the high half.
    r = Write(ctx, SAL_REG_CLOCK_DATA, entry.value | (entry.keep_mask << 16), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // The address sits in bits 8 to 2 with both low bits set, so 0x28 becomes 163 and the highest
    // address, 0x4F, becomes 319, still inside the command mask.
    r = Write(ctx, SAL_REG_CLOCK_CONTROL, base | (entry.address * 4 + 3), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    for (;;) {
      uint32_t status = 0;
      r = Read(ctx, SAL_REG_CLOCK_CONTROL, &status, kFn);
      if (r != GC_ERR_SUCCESS) return r;
      if ((status & kStatusBusy) == 0) break;
      KV_LOG(KV_DL_TRACE, "SAL_Common_ClockSet Busy:%i\n", static_cast<int>(kStatusBusy));
      r = KvHardwareWait_Next(&wait);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    }
  }
  r = Write(ctx, SAL_REG_CLOCK_CONTROL, base | kCommandFinish, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (;;) {
    uint32_t status = 0;
    r = Read(ctx, SAL_REG_CLOCK_CONTROL, &status, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    if ((status & kStatusDone) != 0) return GC_ERR_SUCCESS;
    r = KvHardwareWait_Next(&wait);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  }
}

// The three clocks are requests in MHz on entry and the frequencies actually reached on return.
// They are overwritten only after the programming succeeds; a request of zero or below switches
// that output off and comes back as 0.
int32_t SAL_Common_SetClock(SAL_Context* ctx, float* clock_0, float* clock_1, float* clock_2) {
  static const char* const kFn = "SAL_Common_SetClock";
  if (ctx == nullptr) return CtxZero(kFn);
  if (clock_0 == nullptr) return ArgumentZero("clock_0", kFn);
  if (clock_1 == nullptr) return ArgumentZero("clock_1", kFn);
  if (clock_2 == nullptr) return ArgumentZero("clock_2", kFn);
  uint32_t control = 0;
  int32_t r = Read(ctx, SAL_REG_CLOCK_CONTROL, &control, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetClock reg %x\n", static_cast<unsigned>(control));
  // Taken from the value read before the start command, because the write below replaces the whole
  // register, including these bits.
  const uint32_t source = (control >> kSourceShift) & kSourceMask;
  r = Write(ctx, SAL_REG_CLOCK_CONTROL,
            source == 0 ? kCommandStart : (kAlternateSourceFlag | kCommandStart), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_ClockConfig config{};
  config.reference = ReferenceOf(source);
  config.bandwidth = 1;
  const float targets[3] = {*clock_0, *clock_1, *clock_2};
  for (uint32_t o = 0; o < SAL_CLOCK_OUTPUT_COUNT; ++o) {
    SAL_ClockOutput& out = config.outputs[o];
    if (o < 3) {
      out.target = targets[o];
      // The first clock dominates the choice: a miss of 1 MHz on it costs as much as a miss of 10
      // MHz on either of the others.
      out.weight = o == 0 ? 1.0f : 0.01f;
      // Written as a positive test, so a NaN request also counts as switched off.
      out.no_count = targets[o] > 0.0f ? 0 : 1;
    } else {
      out.no_count = 1;
    }
  }
  r = Expect(SAL_Common_CalculateClock(&config), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_SetClockRegisters(ctx, &config), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *clock_0 = config.outputs[0].actual;
  *clock_1 = config.outputs[1].actual;
  *clock_2 = config.outputs[2].actual;
  return GC_ERR_SUCCESS;
}
