// Templates that the sensor files share: the serial-link training loop, the
// look-up in a mode table, the reset of the image window to the full area
// and the re-apply lists of stored features.
//
// Each template reports a failure of its own or of a caller's step with the
// calling handler's forms (SAL_SensorFile, handler name, line), so the
// messages name the sensor file and handler that asked.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"

// ---------------------------------------------------------------------------
// Link training
//
// One attempt: the start step, the settle wait (yielding until a timer of its
// own has run out), then the plan's windows in order. A window reads its
// camera register first and yields (Sleep(0)) between reads until the bit
// reads 1 or the window, timed by a timer of its own (never op_timer), has
// run out; a window that runs out logs its text. When every window saw its
// bit, the plan's check step (when it has one) decides: it answers trained,
// not trained, or an error code. The attempt succeeded when every window saw
// its bit and the check found the link trained.
//
// After a failed attempt the after_failure step runs; when attempts remain,
// the between step runs and the next attempt starts. Success runs the
// restore step and answers 0. When every attempt failed, the restore step
// runs (unless the plan says otherwise), the exhausted text is logged and
// the answer is -1011.
//
// A step that answers a non-zero code, or a failed register read of a
// window, ends the training at once with that code and the caller's Expected
// form; a plan that restores after its last failed attempt runs the restore
// step then too (its own failure is not the answer). The windows are polls of platform/hardware_wait.h
// (read first, Sleep(0) between reads, a window of their own, no time-out
// message of the poll's own).

// A step of the plan. attempt is the number (from 0) of the attempt that
// starts (start), that failed (after_failure, between) or the last one made
// (restore).
typedef int32_t (*SAL_KitTrainStepFn)(SAL_Context* ctx, void* user, uint32_t attempt) __attribute__((warn_unused_result));

// The check step's answers besides an error code: a negative code ends the
// training like a failed step.
inline constexpr int32_t SAL_KIT_CHECK_TRAINED = 0;
inline constexpr int32_t SAL_KIT_CHECK_NOT_TRAINED = 1;
// Looks at the link after the windows of an attempt (status words, channel
// bits) and answers SAL_KIT_CHECK_TRAINED, SAL_KIT_CHECK_NOT_TRAINED or an
// error code.
typedef int32_t (*SAL_KitTrainCheckFn)(SAL_Context* ctx, void* user, uint32_t attempt) __attribute__((warn_unused_result));

// What a window that runs out does to the rest of its attempt.
enum SAL_KitWindowRule : uint32_t {
  SAL_KIT_WINDOWS_STOP_AT_TIMEOUT = 0,  // the attempt fails at once
  SAL_KIT_WINDOWS_POLL_ALL = 1,         // the later windows are polled all the same
};

struct SAL_KitTrainWindow {
  uint32_t address;            // camera register
  uint32_t bit;                // 0 to 31
  uint32_t window_ms;          // at least 1
  const char* timeout_text;    // logged when the window runs out; null: nothing
  KV_DEBUG_LEVEL timeout_level;
};

struct SAL_KitTrainPlan {
  uint32_t attempts;                  // at least 1
  SAL_KitTrainStepFn start;           // null: none
  uint32_t settle_ms;                 // 0: no wait
  const SAL_KitTrainWindow* windows;
  uint32_t window_count;
  SAL_KitWindowRule window_rule;
  SAL_KitTrainStepFn after_failure;   // every failed attempt (messages); null: none
  SAL_KitTrainStepFn between;         // a failed attempt that another follows; null: none
  SAL_KitTrainStepFn restore;         // null: none
  uint8_t restore_when_exhausted;     // 1: restore after the last failed attempt too
  const char* exhausted_text;         // logged after every attempt failed; null: nothing
  KV_DEBUG_LEVEL exhausted_level;
  SAL_KitTrainCheckFn check;          // after the windows; null: the windows decide
};

// 0 when an attempt succeeded, -1011 when none did, else the code of a failed
// step or read. Null context: "ctx is zero"; null plan, a plan without
// attempts or with a window of 0 ms: "plan is zero"; both -1009.
[[nodiscard]] int32_t SAL_Kit_Train(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_KitTrainPlan* plan,
                      void* user, const char* function, int line);

// ---------------------------------------------------------------------------
// Mode-table look-up

enum SAL_KitMatchRule : uint32_t {
  SAL_KIT_FIRST_MATCH = 0,
  SAL_KIT_LAST_MATCH = 1,
};

// What a table without a matching row answers: code 0 gives default_row;
// another code is returned after text (when not null) is logged at level.
struct SAL_KitNoMatch {
  int32_t code;
  uint32_t default_row;
  const char* text;
  KV_DEBUG_LEVEL level;
};

// Logs the no-match text and answers the rule's code, or writes its default
// row and answers 0.
[[nodiscard]] int32_t SAL_Kit_NoMatchingRow(const SAL_KitNoMatch* no_match, uint32_t* row_index);

// Index of the first or last row for which match(row) holds. Null row_index:
// -1009. A null table counts as a table without rows.
template <typename Row, typename Match>
[[nodiscard]] int32_t SAL_Kit_FindRow(const Row* rows, uint32_t count, SAL_KitMatchRule rule, Match&& match,
                        const SAL_KitNoMatch& no_match, uint32_t* row_index) {
  if (row_index == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (rows == nullptr) count = 0;
  bool found = false;
  uint32_t index = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!match(rows[i])) continue;
    found = true;
    index = i;
    if (rule == SAL_KIT_FIRST_MATCH) break;
  }
  if (!found) return SAL_Kit_NoMatchingRow(&no_match, row_index);
  *row_index = index;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Full-window reset

// The common dimension update that follows the reset.
enum SAL_KitDimensionUpdate : uint32_t {
  SAL_KIT_UPDATE_NONE = 0,
  SAL_KIT_UPDATE_MAX_RANGES = 1,             // SAL_Common_UpdateDimensionsMAxRanges
  SAL_KIT_UPDATE_INCREMENTS_AND_RANGES = 2,  // SAL_Common_UpdateDimensionsIncrementsAndRanges
};

struct SAL_KitFullWindowRule {
  // WidthMax := WidthMax / BinningHorizontal and HeightMax := HeightMax /
  // BinningVertical first (value, minimum and maximum; a factor 0 counts 1).
  uint8_t divide_by_binning;
  uint8_t size_maximum;  // Width and Height maximum := their new values too
  uint8_t max_minimum;   // WidthMax and HeightMax minimum := their values too
  SAL_KitDimensionUpdate update;
};

// Width := WidthMax, Height := HeightMax, OffsetX := OffsetY := 0, the
// maximum of WidthMax and of HeightMax := their values, with the rule's
// extras; then the rule's dimension update, whose failure is returned with
// the caller's Expected form. Null context or rule: -1009 ("ctx is zero",
// "rule is zero").
[[nodiscard]] int32_t SAL_Kit_ResetFullWindow(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_KitFullWindowRule* rule, const char* function, int line);

// ---------------------------------------------------------------------------
// Re-apply lists
//
// A list names settable features that keep a stored value; re-applying calls
// each feature's Set slot with its stored value (ctx->definition.<name>.value)
// in list order. Entries are made with SAL_KIT_REAPPLY(<feature name>): a
// name that is not in the feature table, or whose row has no Set slot or no
// stored value, does not compile.

typedef int32_t (*SAL_KitReapplyFn)(SAL_Context* ctx) __attribute__((warn_unused_result));

struct SAL_KitReapplyStep {
  const char* name;
  SAL_KitReapplyFn apply;  // Set<name> (ctx, definition.<name>.value); -1003 when the slot is empty
};

namespace sal_kit {
namespace rows {

// One type per row of the feature table.
#define SAL_KIT_FEATURE_ROW(name, kind, type, ops, slot, flags)                        \
  struct name {                                                                        \
    static constexpr const char* kName = #name;                                        \
    static constexpr bool kSettableValue =                                             \
        ((ops) & SAL_OP_SET) != 0 &&                                                   \
        ((kind) == SAL_KIND_RANGE || (kind) == SAL_KIND_ENUM || (kind) == SAL_KIND_VALUE); \
    template <typename Context>                                                        \
    static int32_t Apply(Context* ctx) {                                               \
      if constexpr (kSettableValue) {                                                  \
        if (ctx->handlers.Set##name == nullptr) return GC_ERR_NOT_IMPLEMENTED;         \
        return ctx->handlers.Set##name(ctx, ctx->definition.name.value);               \
      } else {                                                                         \
        return GC_ERR_NOT_IMPLEMENTED;                                                 \
      }                                                                                \
    }                                                                                  \
  };
SAL_FEATURE_ROWS(SAL_KIT_FEATURE_ROW)
#undef SAL_KIT_FEATURE_ROW

}  // namespace rows

template <typename Row>
consteval SAL_KitReapplyStep ReapplyStepOf() {
  static_assert(Row::kSettableValue,
                "a re-apply list names settable features that keep a stored value");
  return SAL_KitReapplyStep{Row::kName, &Row::template Apply<SAL_Context>};
}

}  // namespace sal_kit

#define SAL_KIT_REAPPLY(name) (::sal_kit::ReapplyStepOf<::sal_kit::rows::name>())

// The window slots in the order the mode changes apply them.
inline constexpr SAL_KitReapplyStep SAL_KIT_WINDOW_STEPS[] = {
    SAL_KIT_REAPPLY(OffsetX), SAL_KIT_REAPPLY(OffsetY), SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height)};
inline constexpr uint32_t SAL_KIT_WINDOW_STEP_COUNT = 4;

// The selectors, patterns and factors of binning and decimation in the
// order Initialize applies them: selectors first, then the patterns, then
// the factors (vertical before horizontal).
inline constexpr SAL_KitReapplyStep SAL_KIT_BINNING_STEPS[] = {
    SAL_KIT_REAPPLY(BinningSelector),
    SAL_KIT_REAPPLY(DecimationSelector),
    SAL_KIT_REAPPLY(BinningHorizontalPattern),
    SAL_KIT_REAPPLY(BinningVerticalPattern),
    SAL_KIT_REAPPLY(DecimationHorizontalPattern),
    SAL_KIT_REAPPLY(DecimationVerticalPattern),
    SAL_KIT_REAPPLY(BinningVertical),
    SAL_KIT_REAPPLY(BinningHorizontal),
    SAL_KIT_REAPPLY(DecimationVertical),
    SAL_KIT_REAPPLY(DecimationHorizontal),
};
inline constexpr uint32_t SAL_KIT_BINNING_STEP_COUNT = 10;
static_assert(sizeof(SAL_KIT_BINNING_STEPS) / sizeof(SAL_KIT_BINNING_STEPS[0]) ==
              SAL_KIT_BINNING_STEP_COUNT);

// Applies the steps in order; the first that fails stops the list and its
// code is returned with the caller's Expected form. Null context: -1009; no
// steps: 0.
[[nodiscard]] int32_t SAL_Kit_Reapply(const SAL_SensorFile& file, SAL_Context* ctx,
                        const SAL_KitReapplyStep* steps, uint32_t count, const char* function,
                        int line);
