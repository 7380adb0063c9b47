// Templates of the sensor kit: the link-training loop on the kit's SLVS-EC
// link, mode-table look-ups, the full-window reset and re-apply lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_sensor_kit_templates_test {
namespace {

using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// The line number each kit call in this file is given to report. kExpectedForm spells out the same
// 1063, as well as the texts of kFile and kFn, so a change to one of the three has to be made
// there too.
constexpr int kLineTrain = 1063;
const SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_Kit_Test"};
const char* const kFn = "Kit_TestTrain";
// The log entry expected when a step's code is passed on as an error. It ends at the line number,
// without the line break, because the tests look for it as a part of the captured log.
const char* const kExpectedForm =
    "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_Kit_Test "
    "Kit_TestTrain/Line:1063";

// Counts the places where what starts in text. The search goes on one character after each hit, so
// overlapping hits count as well. "Train timeout" is not found inside "Training timeout", since a
// blank has to follow "Train"; the tests rely on this to tell the final message from the message
// of the first window.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- training ----

constexpr uint32_t kRegInterface = 64;
// The second window polls this register, on its own time limit, once the first window is done with
// kRegInterface.
constexpr uint32_t kRegReady = 80;
constexpr uint32_t kRegLinePeriod = 71;   // lowered for the training, put back by restore
constexpr uint32_t kRegRetrySetting = 90; // written by the between step
// The two line periods differ so that the register's final value shows whether the restore step
// ran: 9000 after it, 7500 without it.
constexpr uint32_t kSavedLinePeriod = 9000;
constexpr uint32_t kTrainingLinePeriod = 7500;

// What the test's sensor file records of its steps.
struct Steps {
  // Each list holds the zero-based attempt numbers a step was called with, in call order, so {0,
  // 1} means two calls, for the first and the second attempt.
  std::vector<uint32_t> starts;
  std::vector<uint32_t> failures;
  std::vector<uint32_t> betweens;
  std::vector<uint32_t> restores;
  std::vector<uint32_t> checks;          // attempts the check step looked at
  // Input, not a record: a test fills it before the training, and ScriptedCheck reads it by the
  // number of checks noted so far.
  std::vector<int32_t> check_answers;    // its answers in turn (then trained)
};

// The training request: bit 1 of register 64 written clear, then set.
int32_t StartTraining(SAL_Context* ctx, void* user, uint32_t attempt) {
  static_cast<Steps*>(user)->starts.push_back(attempt);
  int32_t r = SAL_Common_WriteReg(ctx, kRegInterface, 0x100);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Common_WriteReg(ctx, kRegInterface, 0x102);
}

// Runs for an attempt that did not train, the last one included. It answers success, so the loop
// carries on to the between step or to the end.
int32_t NoteFailure(SAL_Context*, void* user, uint32_t attempt) {
  static_cast<Steps*>(user)->failures.push_back(attempt);
  return GC_ERR_SUCCESS;
}

// Changes a training setting before the next attempt and waits.
int32_t ChangeSetting(SAL_Context* ctx, void* user, uint32_t attempt) {
  static_cast<Steps*>(user)->betweens.push_back(attempt);
  const int32_t r = SAL_Common_WriteReg(ctx, kRegRetrySetting, attempt + 1);
  Sleep(50);
  return r;
}

// Puts the saved period back. The attempt it notes is the one the training ended on: 2 when the
// third attempt locks, 3 when four attempts are used up.
int32_t RestoreLinePeriod(SAL_Context* ctx, void* user, uint32_t attempt) {
  static_cast<Steps*>(user)->restores.push_back(attempt);
  return SAL_Common_WriteReg(ctx, kRegLinePeriod, kSavedLinePeriod);
}

// Answers the scripted answers in turn, then trained.
int32_t ScriptedCheck(SAL_Context*, void* user, uint32_t attempt) {
  Steps* steps = static_cast<Steps*>(user);
  // The size is taken before this call is added, so it is the index of this call's answer. With
  // two scripted answers, calls 0 and 1 get them and call 2 is past the end and answers trained.
  const size_t call = steps->checks.size();
  steps->checks.push_back(attempt);
  return call < steps->check_answers.size() ? steps->check_answers[call] : SAL_KIT_CHECK_TRAINED;
}

// A row holds the register, the bit, the time limit in ms, and the text and level logged when the
// time runs out. The order matters: under the stop rule a timeout in the first row keeps the
// second from being polled in that attempt.
const SAL_KitTrainWindow kWindows[] = {
    {kRegInterface, 1, 80, "Kit_TestTrain Error: Training timeout\n", KV_DL_FATAL},
    {kRegReady, 6, 50, "Kit_TestTrain Error: GTP ready timeout\n", KV_DL_FATAL},
};

// The plan the training tests start from and then alter. The check step stays null through the
// zero initialisation, so the windows alone decide unless a test sets one. An attempts value of 0
// gives a plan the kit refuses, which the argument test uses.
SAL_KitTrainPlan MakePlan(uint32_t attempts) {
  SAL_KitTrainPlan plan{};
  plan.attempts = attempts;
  plan.start = StartTraining;
  plan.settle_ms = 7;
  plan.windows = kWindows;
  plan.window_count = 2;
  // The default here; the window tests replace it to compare with polling all windows.
  plan.window_rule = SAL_KIT_WINDOWS_STOP_AT_TIMEOUT;
  plan.after_failure = NoteFailure;
  plan.between = ChangeSetting;
  plan.restore = RestoreLinePeriod;
  // Covers a training that ends without success, by used-up attempts or by an error code. A
  // training that succeeds restores whatever this flag says.
  plan.restore_when_exhausted = 1;
  plan.exhausted_text = "Kit_TestTrain Error: Train timeout\n";
  plan.exhausted_level = KV_DL_ERROR;
  return plan;
}

// Base of the training tests. A test installs a link, builds a plan and calls Train; the results
// are then read from the link's start count, the lists in steps_, the board's registers and the
// log. The line period register begins at the training value, as if the sensor file had already
// lowered it.
class SensorKitTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_.board().AttachClock(&clock_);
    cam_.SetReg(kRegLinePeriod, kTrainingLinePeriod);
  }
  // The board is detached while the clock still exists. The clock is also declared before the
  // camera, so it is destroyed after it.
  void TearDown() override { cam_.board().DetachClock(); }

  // Has to run before Train and before link_ is read, since link_ is null until then.
  void Install(const fakehw::SlvsEcLink::Options& options) {
    link_ = fakehw::InstallSlvsEcLink(cam_.board(), kUnit, options);
  }
  // The count is of starts, beginning at 1, while attempts count from 0: LockOn(3) locks in
  // attempt 2. Starts after that one find the link locked too, which the check tests need for
  // their later attempts.
  static fakehw::SlvsEcLink::Options LockOn(int start) {
    fakehw::SlvsEcLink::Options options;
    options.start_bit = 1;
    options.lock_after_starts = start;
    return options;
  }
  static fakehw::SlvsEcLink::Options Never() {
    fakehw::SlvsEcLink::Options options;
    options.lock = fakehw::SlvsEcLink::Lock::kNever;
    return options;
  }

  // Hands steps_ over as the user pointer that the step functions cast back, so no other type may
  // be passed with these plans. The result begins at 1, which is not a success code, and the log
  // is taken at detail level so that fatal and error messages are both in it.
  int32_t Train(const SAL_KitTrainPlan& plan, std::string* log = nullptr) {
    int32_t r = 1;
    const std::string text = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_Kit_Train(kFile, cam_.ctx(), &plan, &steps_, kFn, kLineTrain);
    });
    if (log != nullptr) *log = text;
    return r;
  }

  // Declared first so that it outlives the camera whose board refers to it.
  fakehw::VirtualClock clock_;
  BoardCamera cam_;
  std::shared_ptr<fakehw::SlvsEcLink> link_;
  Steps steps_;
};

TEST_F(SensorKitTraining, LocksOnTheThirdAttemptAfterTwoRetries) {
  Install(LockOn(3));
  // An operation timer that ran out long ago: the windows keep time of their own.
  TimeoutTimer op_timer;
  // A limit of 1 ms followed by an advance of 10 ms leaves the context's timer expired before the
  // training starts. If the windows used that timer, they would run out at once and the third
  // attempt could not lock.
  TimeoutTimer_Start(&op_timer, 1);
  clock_.Advance(10);
  cam_.ctx()->op_timer = &op_timer;
  const uint32_t begin = clock_.Now();

  std::string log;
  EXPECT_EQ(Train(MakePlan(6), &log), GC_ERR_SUCCESS);

  EXPECT_EQ(link_->starts(), 3);
  EXPECT_EQ(steps_.starts, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(steps_.failures, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(steps_.betweens, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cam_.WritesTo(kRegRetrySetting), (std::vector<uint32_t>{1, 2}));
  // One restore for the whole training, after the attempt that locked, and none between the
  // attempts.
  EXPECT_EQ(steps_.restores, (std::vector<uint32_t>{2}));
  EXPECT_EQ(cam_.Reg(kRegLinePeriod), kSavedLinePeriod);
  EXPECT_EQ(Count(log, "Training timeout"), 2u);
  EXPECT_EQ(Count(log, "GTP ready timeout"), 0u);
  EXPECT_EQ(Count(log, "Train timeout"), 0u);
  EXPECT_EQ(Count(log, "Expected GC_ERR_SUCCESS"), 0u);
  // Two attempts of settle and a whole training window, two pauses between.
  EXPECT_GE(clock_.Now() - begin, 2u * (7 + 80 + 50));
  // The upper bound is 2 * 137 + 7 + 20 = 301 ms: the two failed attempts, the settling time of
  // the third and 20 ms for its polling. It shows that a window ends as soon as its bit is seen,
  // as a full 80 ms window in the third attempt would go past it.
  EXPECT_LT(clock_.Now() - begin, 2u * (7 + 80 + 50) + 7 + 20);
}

TEST_F(SensorKitTraining, ALinkThatNeverLocksUsesEveryAttemptAndTimesOut) {
  Install(Never());
  const uint32_t begin = clock_.Now();
  std::string log;
  EXPECT_EQ(Train(MakePlan(4), &log), GC_ERR_TIMEOUT);

  EXPECT_EQ(link_->starts(), 4);
  EXPECT_EQ(steps_.failures, (std::vector<uint32_t>{0, 1, 2, 3}));
  // One entry fewer than the failures: after the last attempt there is nothing to prepare for, so
  // the setting is not changed again and no pause is added.
  EXPECT_EQ(steps_.betweens, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(steps_.restores, (std::vector<uint32_t>{3}));
  EXPECT_EQ(Count(log, "Kit_TestTrain Error: Training timeout\n"), 4u);
  EXPECT_EQ(Count(log, "GTP ready timeout"), 0u);  // the first window ends each attempt
  EXPECT_EQ(Count(log, "Kit_TestTrain Error: Train timeout\n"), 1u);
  // The restore comes before the final message.
  EXPECT_EQ(cam_.Reg(kRegLinePeriod), kSavedLinePeriod);
  // At least 4 * 87 + 3 * 50 = 498 ms: settling and a full first window for each attempt, and a
  // pause between each two.
  EXPECT_GE(clock_.Now() - begin, 4u * (7 + 80) + 3u * 50);
}

// Which steps run when the attempt is over, on both ends of the training.
struct RestoreCase {
  const char* name;
  bool locks;
  uint8_t restore_when_exhausted;
  int32_t code;
  // Also tells the test how many restores to expect: one if this is the saved period, none if it
  // is the training period.
  uint32_t line_period_after;
};

class SensorKitTrainingRestore : public SensorKitTraining,
                            public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SensorKitTrainingRestore, RestoresAsThePlanSays) {
  const RestoreCase& c = GetParam();
  // Locking on the second start of three attempts puts a failed attempt before the success, so the
  // trained cases also show that a failure along the way does not restore early.
  Install(c.locks ? LockOn(2) : Never());
  SAL_KitTrainPlan plan = MakePlan(3);
  plan.restore_when_exhausted = c.restore_when_exhausted;
  EXPECT_EQ(Train(plan), c.code);
  EXPECT_EQ(cam_.Reg(kRegLinePeriod), c.line_period_after);
  EXPECT_EQ(steps_.restores.size(), c.line_period_after == kSavedLinePeriod ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothEnds, SensorKitTrainingRestore,
    ::testing::Values(
        RestoreCase{"Trained", true, 1, GC_ERR_SUCCESS, kSavedLinePeriod},
        RestoreCase{"TrainedWithoutExhaustedRestore", true, 0, GC_ERR_SUCCESS, kSavedLinePeriod},
        RestoreCase{"Exhausted", false, 1, GC_ERR_TIMEOUT, kSavedLinePeriod},
        RestoreCase{"ExhaustedLeftAsItIs", false, 0, GC_ERR_TIMEOUT, kTrainingLinePeriod}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

// A failed register access ends the training with its code at once; a plan
// that restores after its last failed attempt gives its settings back then
// too, one that does not leaves them.
struct AccessFailureCase {
  const char* name;
  uint32_t address;
  fakehw::Board::Access access;
  // The between step is reached after a failed attempt, so its case needs a link that does not
  // lock; the other cases lock on the first start.
  int lock_on;            // 0: never
  int starts;             // link starts before the training ended
  size_t betweens;
};

class SensorKitTrainingAccessFailure : public SensorKitTraining,
                                  public ::testing::WithParamInterface<AccessFailureCase> {
 protected:
  // Makes one access to the case's register fail and runs a plan of six attempts. The start count
  // shows that the remaining attempts are not used. The restore writes to another register than
  // the failing ones, so it can still succeed, and the training answers the access error rather
  // than a timeout.
  void EndsAtOnce(uint8_t restore_when_exhausted, uint32_t line_period_after) {
    const AccessFailureCase& c = GetParam();
    Install(c.lock_on == 0 ? Never() : LockOn(c.lock_on));
    cam_.board().FailNext(kUnit, c.address, c.access);
    SAL_KitTrainPlan plan = MakePlan(6);
    plan.restore_when_exhausted = restore_when_exhausted;
    std::string log;
    const int32_t r = Train(plan, &log);
    EXPECT_EQ(r, GC_ERR_IO);
    EXPECT_EQ(link_->starts(), c.starts);
    EXPECT_EQ(steps_.betweens.size(), c.betweens);
    EXPECT_EQ(steps_.restores.size(), line_period_after == kSavedLinePeriod ? 1u : 0u);
    EXPECT_EQ(cam_.Reg(kRegLinePeriod), line_period_after);
    EXPECT_EQ(Count(log, kExpectedForm), 1u) << log;
    // An access error is reported by its own form; the message for used-up attempts belongs to the
    // timeout end and must not follow it.
    EXPECT_EQ(Count(log, "Train timeout"), 0u);
  }
};

TEST_P(SensorKitTrainingAccessFailure, EndsAtOnceAndRestoresWhenThePlanRestoresAfterFailure) {
  EndsAtOnce(1, kSavedLinePeriod);
}

TEST_P(SensorKitTrainingAccessFailure, EndsAtOnceWithoutRestoreWhenThePlanLeavesItsSettings) {
  EndsAtOnce(0, kTrainingLinePeriod);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, SensorKitTrainingAccessFailure,
    ::testing::Values(
        // The first write of the request fails: no start at all.
        AccessFailureCase{"StartWrite", kRegInterface, fakehw::Board::Access::kWrite, 1, 0, 0},
        AccessFailureCase{"TrainingWindowRead", kRegInterface, fakehw::Board::Access::kRead, 1, 1,
                          0},
        AccessFailureCase{"ReadyWindowRead", kRegReady, fakehw::Board::Access::kRead, 1, 1, 0},
        AccessFailureCase{"BetweenStep", kRegRetrySetting, fakehw::Board::Access::kWrite, 0, 1, 1}),
    [](const ::testing::TestParamInfo<AccessFailureCase>& info) {
      return std::string(info.param.name);
    });

// The ready window of an attempt runs on its own timer after the lock; what
// a window that runs out does to the rest of its attempt.
struct WindowCase {
  const char* name;
  SAL_KitWindowRule rule;
  bool locks;
  uint32_t ready_delay_ms;
  int32_t code;
  // Summed over the two attempts of the plan, so 2 means once in each attempt.
  size_t training_timeouts;
  size_t ready_timeouts;
};

class SensorKitTrainingWindows : public SensorKitTraining,
                           public ::testing::WithParamInterface<WindowCase> {};

// The rule shows when the first window runs out. Over two attempts that do not lock, stopping
// gives 2 training and 0 ready timeouts, while polling all gives 2 and 2, since the ready window
// is polled although the attempt has already failed. The code is a timeout either way.
TEST_P(SensorKitTrainingWindows, PollsTheWindowsByTheRule) {
  const WindowCase& c = GetParam();
  fakehw::SlvsEcLink::Options options = c.locks ? LockOn(1) : Never();
  options.ready_delay_ms = c.ready_delay_ms;
  Install(options);
  SAL_KitTrainPlan plan = MakePlan(2);
  plan.window_rule = c.rule;
  std::string log;
  EXPECT_EQ(Train(plan, &log), c.code);
  EXPECT_EQ(Count(log, "Training timeout"), c.training_timeouts);
  EXPECT_EQ(Count(log, "GTP ready timeout"), c.ready_timeouts);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SensorKitTrainingWindows,
    ::testing::Values(
        // Ready 30 ms after the lock, 23 ms into its 50 ms window.
        WindowCase{"ReadyInTime", SAL_KIT_WINDOWS_STOP_AT_TIMEOUT, true, 30, GC_ERR_SUCCESS, 0, 0},
        // Ready 62 ms into the window: too late on every attempt.
        WindowCase{"ReadyTooLate", SAL_KIT_WINDOWS_STOP_AT_TIMEOUT, true, 70, GC_ERR_TIMEOUT, 0, 2},
        WindowCase{"StopAtTimeout", SAL_KIT_WINDOWS_STOP_AT_TIMEOUT, false, 0, GC_ERR_TIMEOUT, 2,
                   0},
        WindowCase{"PollAll", SAL_KIT_WINDOWS_POLL_ALL, false, 0, GC_ERR_TIMEOUT, 2, 2}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// The check step after the windows: what it answers decides the attempt.
struct CheckCase {
  const char* name;
  bool locks;           // the windows see their bits
  bool windows;         // the plan has windows at all
  // Answers used in turn; a check beyond the last one answers trained. A case that is to use up
  // its four attempts therefore has to list four refusals.
  std::vector<int32_t> answers;
  int32_t code;
  std::vector<uint32_t> checks;
  std::vector<uint32_t> restores;
  // One when the check answers an error code, which is logged in the form of a failed step. A
  // plain refusal is not an error and leaves no such entry.
  size_t expected_forms;
};

class SensorKitTrainingCheck : public SensorKitTraining,
                               public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SensorKitTrainingCheck, DecidesAfterTheWindows) {
  const CheckCase& c = GetParam();
  Install(c.locks ? LockOn(1) : Never());
  SAL_KitTrainPlan plan = MakePlan(4);
  plan.check = ScriptedCheck;
  // The pointer and the count are cleared together. A plan without windows is usable, and each
  // attempt then goes from settling straight to the check.
  if (!c.windows) {
    plan.windows = nullptr;
    plan.window_count = 0;
  }
  steps_.check_answers = c.answers;
  std::string log;
  EXPECT_EQ(Train(plan, &log), c.code);
  EXPECT_EQ(steps_.checks, c.checks);
  EXPECT_EQ(steps_.restores, c.restores);
  EXPECT_EQ(Count(log, kExpectedForm), c.expected_forms) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SensorKitTrainingCheck,
    ::testing::Values(
        // Locked windows, the check refuses twice: the third attempt trains.
        CheckCase{"NotTrainedTwice", true, true,
                  {SAL_KIT_CHECK_NOT_TRAINED, SAL_KIT_CHECK_NOT_TRAINED}, GC_ERR_SUCCESS,
                  {0, 1, 2}, {2}, 0},
        // Windows that never see their bits: the check is never asked.
        CheckCase{"WindowsRunOut", false, true, {}, GC_ERR_TIMEOUT, {}, {3}, 0},
        // Without windows the check alone decides.
        CheckCase{"CheckAlone", false, false,
                  {SAL_KIT_CHECK_NOT_TRAINED, SAL_KIT_CHECK_NOT_TRAINED,
                   SAL_KIT_CHECK_NOT_TRAINED, SAL_KIT_CHECK_NOT_TRAINED},
                  GC_ERR_TIMEOUT, {0, 1, 2, 3}, {3}, 0},
        // An error code ends the training at once; the plan restores after
        // a failed training, so its settings are given back then too.
        CheckCase{"ErrorEnds", true, true, {SAL_KIT_CHECK_NOT_TRAINED, GC_ERR_IO}, GC_ERR_IO,
                  {0, 1}, {1}, 1}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Each refusal comes before the first step: no start is noted and no register is written. The
// first call has both a null context and a plan without attempts, yet "plan is zero" is logged
// three times and not four, so the context is tested first and ends the call.
TEST(SensorKitTrainingArguments, NullContextOrUnusablePlanAnswerInvalidParameter) {
  BoardCamera cam;
  Steps steps;
  const SAL_KitTrainPlan no_attempts = MakePlan(0);
  // A window with a time limit of 0 ms, and without a text, makes the whole plan unusable even
  // though its attempt count is valid.
  const SAL_KitTrainWindow empty_window[] = {{kRegInterface, 1, 0, nullptr, KV_DL_FATAL}};
  SAL_KitTrainPlan empty_window_plan = MakePlan(1);
  empty_window_plan.windows = empty_window;
  empty_window_plan.window_count = 1;
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_Kit_Train(kFile, nullptr, &no_attempts, &steps, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_Kit_Train(kFile, cam.ctx(), nullptr, &steps, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_Kit_Train(kFile, cam.ctx(), &no_attempts, &steps, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_Kit_Train(kFile, cam.ctx(), &empty_window_plan, &steps, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(steps.starts.empty());
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_Kit_Test "
                     "Kit_TestTrain/Line:1063\n"),
            std::string::npos);
  EXPECT_EQ(Count(log, "plan is zero"), 3u);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// ---- mode-table look-up ----

const BinDecEntry kModes[] = {
    {1, 1, 1, 1, 1, 1},
    {2, 2, 1, 1, 1, 1},
    {1, 1, 1, 2, 2, 1},
    {2, 2, 2, 1, 1, 1},
};

// In kModes a vertical binning of 2 is found at indices 1 and 3, a binning of 1 at 0 and 2, and a
// binning of 4 in no row. The first-match and last-match cases get their expected rows from these
// pairs.
struct LookupCase {
  const char* name;
  uint32_t binning;           // the rows wanted have this vertical binning
  SAL_KitMatchRule rule;
  SAL_KitNoMatch no_match;
  int32_t code;
  uint32_t row;               // expected index (or the untouched marker)
  bool logs;
};

// Lies outside the four rows, so a row written by mistake cannot pass for it.
constexpr uint32_t kUntouched = 99;

class SensorKitModeLookupRules : public ::testing::TestWithParam<LookupCase> {};

TEST_P(SensorKitModeLookupRules, FindsTheRowByTheRule) {
  const LookupCase& c = GetParam();
  uint32_t row = kUntouched;
  int32_t r = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    r = SAL_Kit_FindRow(
        kModes, 4, c.rule, [&](const BinDecEntry& e) { return e.binning_vertical == c.binning; },
        c.no_match, &row);
  });
  EXPECT_EQ(r, c.code);
  EXPECT_EQ(row, c.row);
  EXPECT_EQ(log.find("Kit_Test Error: no mode row\n") != std::string::npos, c.logs) << log;
}

// Holds the code to answer, the default row, and the text and level to log. With an error code the
// row is not handed out: the 0 here does not reach the caller, whose variable keeps its marker.
constexpr SAL_KitNoMatch kRefuse = {GC_ERR_ERROR, 0, "Kit_Test Error: no mode row\n", KV_DL_ERROR};
// Without a text the refusal is silent, and the code alone tells the caller.
constexpr SAL_KitNoMatch kRefuseInvalid = {GC_ERR_INVALID_VALUE, 0, nullptr, KV_DL_ERROR};
// A success code turns the missing match into the default row 3. The text is set on purpose
// although the case expects no log entry: it shows that the message belongs to refusals.
constexpr SAL_KitNoMatch kDefaultRow = {GC_ERR_SUCCESS, 3, "Kit_Test Error: no mode row\n",
                                        KV_DL_ERROR};

INSTANTIATE_TEST_SUITE_P(
    Rules, SensorKitModeLookupRules,
    ::testing::Values(
        LookupCase{"FirstOfTwo", 2, SAL_KIT_FIRST_MATCH, kRefuse, GC_ERR_SUCCESS, 1, false},
        LookupCase{"LastOfTwo", 2, SAL_KIT_LAST_MATCH, kRefuse, GC_ERR_SUCCESS, 3, false},
        LookupCase{"FirstRow", 1, SAL_KIT_FIRST_MATCH, kRefuse, GC_ERR_SUCCESS, 0, false},
        LookupCase{"LastOfFirstAndThird", 1, SAL_KIT_LAST_MATCH, kRefuse, GC_ERR_SUCCESS, 2, false},
        LookupCase{"NoRowRefused", 4, SAL_KIT_FIRST_MATCH, kRefuse, GC_ERR_ERROR, kUntouched, true},
        LookupCase{"NoRowInvalidQuietly", 4, SAL_KIT_LAST_MATCH, kRefuseInvalid,
                   GC_ERR_INVALID_VALUE, kUntouched, false},
        LookupCase{"NoRowDefault", 4, SAL_KIT_FIRST_MATCH, kDefaultRow, GC_ERR_SUCCESS, 3, false}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// A null table counts as having no match even when the row count says 4. The predicate accepts any
// row, so an answer of 3 can come from the default alone. A null output is refused although a
// matching row exists. The row type is named in the first call because it cannot be deduced from
// nullptr.
TEST(SensorKitModeLookup, EmptyTableAndNullOutput) {
  uint32_t row = kUntouched;
  auto any = [](const BinDecEntry&) { return true; };
  EXPECT_EQ(SAL_Kit_FindRow<BinDecEntry>(nullptr, 4, SAL_KIT_FIRST_MATCH, any, kDefaultRow, &row),
            GC_ERR_SUCCESS);
  EXPECT_EQ(row, 3u);
  EXPECT_EQ(SAL_Kit_FindRow(kModes, 4, SAL_KIT_FIRST_MATCH, any, kRefuse, nullptr),
            GC_ERR_INVALID_PARAMETER);
}

// ---- full-window reset ----

struct WindowResetCase {
  // Width and height use different binning factors in the divided case, so a mix-up of the two
  // shows: 4096 / 2 = 2048 and 3000 / 4 = 750. A factor of 0 counts as 1 and so leaves 4096 and
  // 3000.
  const char* name;
  SAL_KitFullWindowRule rule;
  uint32_t binning_h, binning_v;
  uint32_t width_max, height_max;            // WidthMax and HeightMax values after
  uint32_t width_max_min, height_max_min;
  uint32_t width_max_of_width, height_max_of_height;  // Width.max and Height.max after
};

class SensorKitFullWindowRules : public ::testing::TestWithParam<WindowResetCase> {};

TEST_P(SensorKitFullWindowRules, RestartsAtTheFullArea) {
  const WindowResetCase& c = GetParam();
  BoardCamera cam;
  SAL_CameraDefinition& d = cam.def();
  // The first three numbers are value, minimum and maximum. The starting ranges are chosen to
  // differ from the results: a maximum of 8192 has to come down to the new value, and a minimum of
  // 64 or a Width maximum of 1111 shows afterwards that the rule left it alone.
  d.WidthMax = {4096, 64, 8192, 16, 1};
  d.HeightMax = {3000, 32, 6000, 2, 1};
  d.Width = {1000, 16, 1111, 16, 1};
  d.Height = {500, 2, 555, 2, 1};
  d.OffsetX = {256, 0, 3000, 16, 1};
  d.OffsetY = {100, 0, 2000, 2, 1};
  d.BinningHorizontal.value = c.binning_h;
  d.BinningVertical.value = c.binning_v;
  d.RegionSelector.available = 0;

  EXPECT_EQ(SAL_Kit_ResetFullWindow(kFile, cam.ctx(), &c.rule, kFn, kLineTrain), GC_ERR_SUCCESS);

  EXPECT_EQ(d.WidthMax.value, c.width_max);
  EXPECT_EQ(d.HeightMax.value, c.height_max);
  EXPECT_EQ(d.WidthMax.max, c.width_max);
  EXPECT_EQ(d.HeightMax.max, c.height_max);
  EXPECT_EQ(d.WidthMax.min, c.width_max_min);
  EXPECT_EQ(d.HeightMax.min, c.height_max_min);
  EXPECT_EQ(d.Width.value, c.width_max);
  EXPECT_EQ(d.Height.value, c.height_max);
  EXPECT_EQ(d.OffsetX.value, 0u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ(d.Width.max, c.width_max_of_width);
  EXPECT_EQ(d.Height.max, c.height_max_of_height);
  if (c.rule.update == SAL_KIT_UPDATE_MAX_RANGES) {
    // A window as large as the whole area leaves no room to move it: 4096 - 4096 = 0, and likewise
    // for the height.
    EXPECT_EQ(d.OffsetX.max, 0u);
    EXPECT_EQ(d.OffsetY.max, 0u);
  } else {
    EXPECT_EQ(d.OffsetX.max, 3000u);  // untouched without an update
  }
  // The reset changes the stored definition alone; sending the window to the sensor is left to a
  // later step.
  EXPECT_EQ(cam.WriteCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SensorKitFullWindowRules,
    ::testing::Values(
        // Width and Height take the new values; the maxima range update
        // recomputes their maxima and the offset maxima.
        WindowResetCase{"MinimumAndMaxRanges", {0, 0, 1, SAL_KIT_UPDATE_MAX_RANGES}, 1, 1,
                        4096, 3000, 4096, 3000, 4096, 3000},
        // Width and Height maxima set directly; WidthMax minimum kept.
        WindowResetCase{"SizeMaximum", {0, 1, 0, SAL_KIT_UPDATE_NONE}, 2, 2,
                        4096, 3000, 64, 32, 4096, 3000},
        WindowResetCase{"Untouched", {0, 0, 0, SAL_KIT_UPDATE_NONE}, 1, 1,
                        4096, 3000, 64, 32, 1111, 555},
        // Divided by the binning factors, value, minimum and maximum.
        WindowResetCase{"DividedByBinning", {1, 0, 0, SAL_KIT_UPDATE_NONE}, 2, 4,
                        2048, 750, 2048, 750, 1111, 555},
        WindowResetCase{"BinningZeroCountsOne", {1, 0, 0, SAL_KIT_UPDATE_NONE}, 0, 0,
                        4096, 3000, 4096, 3000, 1111, 555}),
    [](const ::testing::TestParamInfo<WindowResetCase>& info) {
      return std::string(info.param.name);
    });

TEST(SensorKitFullWindow, NullContextOrRule) {
  BoardCamera cam;
  const SAL_KitFullWindowRule rule{};
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_Kit_ResetFullWindow(kFile, nullptr, &rule, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_Kit_ResetFullWindow(kFile, cam.ctx(), nullptr, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_EQ(Count(log, "ctx is zero"), 1u);
  EXPECT_EQ(Count(log, "rule is zero"), 1u);
}

// ---- re-apply lists ----

static_assert(sal_kit::rows::SensorLinePeriod::kSettableValue);
// These are checked at compile time, so a feature row whose kind changes stops the build instead
// of failing a test run.
static_assert(sal_kit::rows::PixelFormat::kSettableValue);  // an enumeration
static_assert(!sal_kit::rows::DeviceModelName::kSettableValue);  // text, no Set slot
static_assert(!sal_kit::rows::DeviceUserID::kSettableValue);     // text with a Set slot
static_assert(!sal_kit::rows::DeviceReset::kSettableValue);      // a command
static_assert(!sal_kit::rows::TimeStamp::kSettableValue);        // a range without Set

// Calls of the recording slots, in order: slot name and value.
struct Call {
  std::string slot;
  double value;
  bool operator==(const Call&) const = default;
};
// The Set slots are plain functions without a user pointer, so they reach the running test's list
// through this global. It is valid between SetUp and TearDown, and the slots use it without a null
// test.
std::vector<Call>* g_calls = nullptr;
int32_t g_exposure_code = GC_ERR_SUCCESS;

int32_t RecordLinePeriod(SAL_Context*, float v) {
  g_calls->push_back({"SetSensorLinePeriod", v});
  return GC_ERR_SUCCESS;
}
// The call is recorded before the code is returned, so a call that fails is still in the list.
int32_t RecordExposure(SAL_Context*, float v) {
  g_calls->push_back({"SetExposureTime", v});
  return g_exposure_code;
}
int32_t RecordU32(const char* slot, uint32_t v) {
  g_calls->push_back({slot, static_cast<double>(v)});
  return GC_ERR_SUCCESS;
}
int32_t RecordPixelFormat(SAL_Context*, uint32_t v) { return RecordU32("SetPixelFormat", v); }
int32_t RecordOffsetX(SAL_Context*, uint32_t v) { return RecordU32("SetOffsetX", v); }
int32_t RecordOffsetY(SAL_Context*, uint32_t v) { return RecordU32("SetOffsetY", v); }
int32_t RecordWidth(SAL_Context*, uint32_t v) { return RecordU32("SetWidth", v); }
int32_t RecordHeight(SAL_Context*, uint32_t v) { return RecordU32("SetHeight", v); }

// The list order is the call order. The tests pass its length as the number 3, which has to follow
// if a step is added.
const SAL_KitReapplyStep kModeChain[] = {
    SAL_KIT_REAPPLY(SensorLinePeriod),
    SAL_KIT_REAPPLY(ExposureTime),
    SAL_KIT_REAPPLY(PixelFormat),
};

class SensorKitReapply : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    // Set back for each test, as one of them changes this global to make the exposure slot fail.
    g_exposure_code = GC_ERR_SUCCESS;
    SAL_Handlers& h = cam_.slots();
    h.SetSensorLinePeriod = RecordLinePeriod;
    h.SetExposureTime = RecordExposure;
    h.SetPixelFormat = RecordPixelFormat;
    h.SetOffsetX = RecordOffsetX;
    h.SetOffsetY = RecordOffsetY;
    h.SetWidth = RecordWidth;
    h.SetHeight = RecordHeight;
    SAL_CameraDefinition& d = cam_.def();
    // The stored values differ from one another, so a value sent to the wrong slot shows up in the
    // recorded calls.
    d.SensorLinePeriod.value = 12.5f;
    d.ExposureTime.value = 1000.0f;
    d.PixelFormat.value = 0x01080001;
    d.OffsetX.value = 32;
    d.OffsetY.value = 8;
    d.Width.value = 640;
    d.Height.value = 480;
  }
  void TearDown() override { g_calls = nullptr; }

  // Unlike Train, this writes the log without a null test, so callers have to pass a string.
  int32_t Reapply(const SAL_KitReapplyStep* steps, uint32_t count, std::string* log) {
    int32_t r = 1;
    *log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      r = SAL_Kit_Reapply(kFile, cam_.ctx(), steps, count, kFn, kLineTrain);
    });
    return r;
  }

  BoardCamera cam_;
  std::vector<Call> calls_;
};

TEST_F(SensorKitReapply, CallsTheSetSlotsWithTheStoredValuesInListOrder) {
  std::string log;
  EXPECT_EQ(Reapply(kModeChain, 3, &log), GC_ERR_SUCCESS);
  EXPECT_EQ(calls_, (std::vector<Call>{{"SetSensorLinePeriod", 12.5},
                                       {"SetExposureTime", 1000.0},
                                       {"SetPixelFormat", 0x01080001}}));
  EXPECT_EQ(Count(log, "Expected GC_ERR_SUCCESS"), 0u);
}

TEST_F(SensorKitReapply, TheWindowListGoesOffsetsFirst) {
  std::string log;
  EXPECT_EQ(Reapply(SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, &log), GC_ERR_SUCCESS);
  EXPECT_EQ(calls_, (std::vector<Call>{{"SetOffsetX", 32},
                                       {"SetOffsetY", 8},
                                       {"SetWidth", 640},
                                       {"SetHeight", 480}}));
}

// The exposure call appears in the list because it was made and then failed; the pixel format
// after it is missing because the list stopped there. The slot's own code comes back unchanged.
TEST_F(SensorKitReapply, TheFirstFailingSlotStopsTheList) {
  g_exposure_code = GC_ERR_INVALID_VALUE;
  std::string log;
  EXPECT_EQ(Reapply(kModeChain, 3, &log), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(calls_,
            (std::vector<Call>{{"SetSensorLinePeriod", 12.5}, {"SetExposureTime", 1000.0}}));
  EXPECT_EQ(Count(log, kExpectedForm), 1u) << log;
}

// Nothing is recorded for the exposure, as there was no function to call, and the line period set
// before it is not undone.
TEST_F(SensorKitReapply, AnEmptySlotAnswersNotImplementedAndStops) {
  cam_.slots().SetExposureTime = nullptr;
  std::string log;
  EXPECT_EQ(Reapply(kModeChain, 3, &log), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(calls_, (std::vector<Call>{{"SetSensorLinePeriod", 12.5}}));
  EXPECT_EQ(Count(log, kExpectedForm), 1u);
}

// With a count of 0 the null list is not read and the answer is success. A null context is refused
// before the first slot is called, even with a usable list.
TEST_F(SensorKitReapply, NullContextAndEmptyList) {
  std::string log;
  EXPECT_EQ(Reapply(nullptr, 0, &log), GC_ERR_SUCCESS);
  EXPECT_TRUE(calls_.empty());
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_Kit_Reapply(kFile, nullptr, kModeChain, 3, kFn, kLineTrain),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_EQ(Count(log, "ctx is zero"), 1u);
  EXPECT_TRUE(calls_.empty());
}

// The names come from the text of the macro's argument, so they follow the feature named in the
// list.
TEST(SensorKitReapplyNames, StepsCarryTheFeatureNames) {
  EXPECT_STREQ(kModeChain[0].name, "SensorLinePeriod");
  EXPECT_STREQ(kModeChain[2].name, "PixelFormat");
}

}  // namespace
}  // namespace test_sensor_kit_templates_test
