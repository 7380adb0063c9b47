/*
 * Runs sequences that sensor files describe as data: a training loop with retries, the answer when
 * no table row matches, the reset of the image window to its full size, and a chain of settings
 * applied again. The plan, rule or step list comes from the caller, and the state that changes is
 * in the SAL_Context. In the training loop, each attempt passes from the start step through the
 * polled windows to an optional check, and the result decides between restoring and retrying.
 * Except in the row fallback, codes go through Caller, which adds the calling handler's file,
 * function and line.
 */
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "platform/hardware_wait.h"
#include "platform/timeout_timer.h"

// Stops the build when the array gains or loses a step and the count does not follow.
static_assert(sizeof(SAL_KIT_WINDOW_STEPS) / sizeof(SAL_KIT_WINDOW_STEPS[0]) ==
              SAL_KIT_WINDOW_STEP_COUNT);

// Every row's re-apply function, so that each settable row compiles against
// its slot and definition member whether or not a list names it yet.
static constexpr SAL_KitReapplyFn kEveryRowApply[] = {
#define SAL_KIT_ROW_APPLY(name, kind, type, ops, slot, flags) \
  &sal_kit::rows::name::Apply<SAL_Context>,
    SAL_FEATURE_ROWS(SAL_KIT_ROW_APPLY)
#undef SAL_KIT_ROW_APPLY
};
static_assert(sizeof(kEveryRowApply) / sizeof(kEveryRowApply[0]) == SAL_FEATURE_ROW_COUNT);

namespace {

// The caller's forms, carried through the steps of one template call.
struct Caller {
  // A reference, so a Caller must not outlive the call whose file it was given.
  const SAL_SensorFile& file;
  const char* function;
  int line;

  [[nodiscard]] int32_t Expect(int32_t code) const { return SAL_Kit_Expect(file, code, function, line); }
  [[nodiscard]] int32_t Zero(const char* name) const {
    return SAL_Kit_ArgumentZero(file, name, function, line);
  }
};

[[nodiscard]] int32_t RunStep(SAL_KitTrainStepFn step, SAL_Context* ctx, void* user, uint32_t attempt,
                const Caller& caller) {
  // Each step of a plan is optional; a null one counts as done. The attempt number that steps
  // receive starts at 0.
  if (step == nullptr) return GC_ERR_SUCCESS;
  return caller.Expect(step(ctx, user, attempt));
}

// Polls one window: *seen := true when the bit read 1 before the window ran
// out. A failed read answers its code.
[[nodiscard]] int32_t PollWindow(SAL_Context* ctx, const SAL_KitTrainWindow& window, const Caller& caller,
                   bool* seen) {
  const KvPollRule rule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_YIELD, window.window_ms, 0};
  // The mask keeps the shift within the 32-bit word, so bit 35 would test bit 3.
  const uint32_t mask = 1u << (window.bit & 31u);
  // Kept outside the lambda so that a failed register read can be told from a window that merely
  // ran out.
  int32_t read_code = GC_ERR_SUCCESS;
  const int32_t r = KvHardwareWait_Poll(ctx->op_timer, caller.function, rule, [&](bool* done) {
    uint32_t value = 0;
    read_code = SAL_Common_ReadReg(ctx, window.address, &value);
    *done = read_code == GC_ERR_SUCCESS && (value & mask) != 0;
    return read_code;
  });
  // A read failure goes back as an error. Any other unsuccessful poll only leaves *seen false and
  // answers success, so the training can go on to another attempt.
  if (read_code != GC_ERR_SUCCESS) return caller.Expect(read_code);
  *seen = r == GC_ERR_SUCCESS;
  if (!*seen && window.timeout_text != nullptr) {
    KV_LOG(window.timeout_level, "%s", window.timeout_text);
  }
  return GC_ERR_SUCCESS;
}

// The windows of one attempt: *trained when every window saw its bit.
[[nodiscard]] int32_t PollWindows(SAL_Context* ctx, const SAL_KitTrainPlan& plan, const Caller& caller,
                    bool* trained) {
  *trained = true;
  // With no windows *trained stays true, and the attempt is then decided by the plan's check
  // alone, if it has one.
  for (uint32_t i = 0; i < plan.window_count; ++i) {
    bool seen = false;
    const int32_t r = PollWindow(ctx, plan.windows[i], caller, &seen);
    if (r != GC_ERR_SUCCESS) return r;
    if (seen) continue;
    *trained = false;
    // Under any other rule the remaining windows are still polled although the attempt has already
    // failed, so each one that runs out logs its own text.
    if (plan.window_rule == SAL_KIT_WINDOWS_STOP_AT_TIMEOUT) break;
  }
  return GC_ERR_SUCCESS;
}

// The plan's check after windows that all saw their bit: *trained as it
// answers; an error code ends the training with the caller's form.
[[nodiscard]] int32_t RunCheck(const SAL_KitTrainPlan& plan, SAL_Context* ctx, void* user, uint32_t attempt,
                 const Caller& caller, bool* trained) {
  if (plan.check == nullptr || !*trained) return GC_ERR_SUCCESS;
  const int32_t answer = plan.check(ctx, user, attempt);
  // Negative answers are error codes and end the training; a non-negative answer other than
  // SAL_KIT_CHECK_TRAINED only fails this attempt.
  if (answer < 0) return caller.Expect(answer);
  *trained = answer == SAL_KIT_CHECK_TRAINED;
  return GC_ERR_SUCCESS;
}

[[nodiscard]] bool PlanIsUsable(const SAL_KitTrainPlan& plan) {
  // SAL_Kit_Train passes attempts - 1 to the last restore, which needs at least one attempt.
  if (plan.attempts == 0) return false;
  if (plan.window_count != 0 && plan.windows == nullptr) return false;
  for (uint32_t i = 0; i < plan.window_count; ++i) {
    if (plan.windows[i].window_ms == 0) return false;
  }
  return true;
}

}  // namespace

// With 3 attempts that all fail, start and after_failure run with 0, 1 and 2, between runs with 0
// and 1, and a restore asked for on exhaustion runs with 2. The answer is then GC_ERR_TIMEOUT.
int32_t SAL_Kit_Train(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_KitTrainPlan* plan,
                      void* user, const char* function, int line) {
  const Caller caller{file, function, line};
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  if (plan == nullptr || !PlanIsUsable(*plan)) return caller.Zero("plan");
  // A plan that gives its settings back after the last failed attempt does
  // so too when a step or a read ends the training early; the failure that
  // ended it is the answer.
  const auto ended_early = [&](int32_t failure, uint32_t attempt) {
    // The restore's own code is dropped here, so it cannot replace the failure that ended the
    // training.
    if (plan->restore_when_exhausted != 0) {
      (void)RunStep(plan->restore, ctx, user, attempt, caller);
    }
    return failure;
  };
  int32_t r = GC_ERR_SUCCESS;
  for (uint32_t attempt = 0; attempt < plan->attempts; ++attempt) {
    r = RunStep(plan->start, ctx, user, attempt, caller);
    if (r != GC_ERR_SUCCESS) return ended_early(r, attempt);
    // A pause: SleepYieldMs always answers 0.
    if (plan->settle_ms != 0) (void)SleepYieldMs(plan->settle_ms);
    bool trained = false;
    r = PollWindows(ctx, *plan, caller, &trained);
    if (r != GC_ERR_SUCCESS) return ended_early(r, attempt);
    r = RunCheck(*plan, ctx, user, attempt, caller, &trained);
    if (r != GC_ERR_SUCCESS) return ended_early(r, attempt);
    // After success the restore runs whatever restore_when_exhausted says, and its code is the
    // answer: a failing restore makes a trained attempt return an error.
    if (trained) return RunStep(plan->restore, ctx, user, attempt, caller);
    r = RunStep(plan->after_failure, ctx, user, attempt, caller);
    if (r != GC_ERR_SUCCESS) return ended_early(r, attempt);
    // Runs only when another attempt follows, so the last failure goes straight to the exhaustion
    // steps.
    if (attempt + 1 < plan->attempts) {
      r = RunStep(plan->between, ctx, user, attempt, caller);
      if (r != GC_ERR_SUCCESS) return ended_early(r, attempt);
    }
  }
  if (plan->restore_when_exhausted != 0) {
    r = RunStep(plan->restore, ctx, user, plan->attempts - 1, caller);
    // A failing restore takes the place of the timeout, and the exhausted text is not logged.
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (plan->exhausted_text != nullptr) KV_LOG(plan->exhausted_level, "%s", plan->exhausted_text);
  return GC_ERR_TIMEOUT;
}

int32_t SAL_Kit_NoMatchingRow(const SAL_KitNoMatch* no_match, uint32_t* row_index) {
  if (no_match == nullptr || row_index == nullptr) return GC_ERR_INVALID_PARAMETER;
  // A success code in no_match means falling back to its default row. With any other code
  // *row_index is left untouched.
  if (no_match->code == GC_ERR_SUCCESS) {
    *row_index = no_match->default_row;
    return GC_ERR_SUCCESS;
  }
  if (no_match->text != nullptr) KV_LOG(no_match->level, "%s", no_match->text);
  return no_match->code;
}

int32_t SAL_Kit_ResetFullWindow(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_KitFullWindowRule* rule, const char* function, int line) {
  const Caller caller{file, function, line};
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  if (rule == nullptr) return caller.Zero("rule");
  SAL_CameraDefinition& d = ctx->definition;
  // WidthMax and HeightMax are divided in place, so they must hold the unbinned size on entry. A
  // width of 4096 with binning 2 becomes 2048; a second call without refilling it would give 1024.
  if (rule->divide_by_binning != 0) {
    // A binning of 0 counts as 1, which avoids a division by zero.
    const uint32_t bh = d.BinningHorizontal.value != 0 ? d.BinningHorizontal.value : 1;
    const uint32_t bv = d.BinningVertical.value != 0 ? d.BinningVertical.value : 1;
    d.WidthMax.value /= bh;
    d.HeightMax.value /= bv;
    // The minimum follows the divided value even when max_minimum is 0, so it cannot stay above
    // the new value.
    d.WidthMax.min = d.WidthMax.value;
    d.HeightMax.min = d.HeightMax.value;
  }
  // Copied after the division, so the window takes the binned size; the offsets go to 0 because a
  // full-size window leaves no room to shift.
  d.Width.value = d.WidthMax.value;
  d.Height.value = d.HeightMax.value;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  if (rule->size_maximum != 0) {
    d.Width.max = d.Width.value;
    d.Height.max = d.Height.value;
  }
  d.WidthMax.max = d.WidthMax.value;
  d.HeightMax.max = d.HeightMax.value;
  if (rule->max_minimum != 0) {
    d.WidthMax.min = d.WidthMax.value;
    d.HeightMax.min = d.HeightMax.value;
  }
  // The update comes last so that it works on the new sizes; its failure is returned, but the
  // fields set above keep their new values.
  switch (rule->update) {
    case SAL_KIT_UPDATE_MAX_RANGES:
      return caller.Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx));
    case SAL_KIT_UPDATE_INCREMENTS_AND_RANGES:
      return caller.Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx));
    case SAL_KIT_UPDATE_NONE:
      break;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_Reapply(const SAL_SensorFile& file, SAL_Context* ctx,
                        const SAL_KitReapplyStep* steps, uint32_t count, const char* function,
                        int line) {
  const Caller caller{file, function, line};
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  if (count != 0 && steps == nullptr) return caller.Zero("steps");
  for (uint32_t i = 0; i < count; ++i) {
    // Tested as the chain reaches the entry, not beforehand, so the steps in front of an empty one
    // have already been applied.
    if (steps[i].apply == nullptr) return caller.Expect(GC_ERR_NOT_IMPLEMENTED);
    const int32_t r = caller.Expect(steps[i].apply(ctx));
    // List order is apply order. The first failure skips the later steps and does not undo the
    // earlier ones.
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}
