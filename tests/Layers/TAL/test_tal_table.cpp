// The 32-slot table, its defaults and the default initialisation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "tal_fake_camera.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::LoggedAt;
using tal_test::FakeTemperatureCamera;

// EXPECT_STREQ tells a null pointer from an empty string, so the last line proves that index 32,
// one past the table, answers a real empty string. Callers index by position, so inserting a slot
// in the middle shifts each name behind it and breaks these pairs.
TEST(TalTable, SlotsAreInTheFixedOrder) {
  EXPECT_STREQ(TAL_Handlers_SlotName(0), "Initialize");
  EXPECT_STREQ(TAL_Handlers_SlotName(7), "GetDeviceTemperature");
  EXPECT_STREQ(TAL_Handlers_SlotName(14), "GetDeviceTemperatureControlTarget_Capab");
  EXPECT_STREQ(TAL_Handlers_SlotName(30), "IsDeviceTemperatureControlTargetMinimum_Settable");
  EXPECT_STREQ(TAL_Handlers_SlotName(31), "DeviceTemperatureControlPoll");
  EXPECT_STREQ(TAL_Handlers_SlotName(32), "");
}

// TAL_FirstEmptySlot answers the index of the first null slot, or TAL_HANDLER_COUNT when none is
// null. A zeroed context therefore answers 0, and a filled one answers the count.
TEST(TalTable, FillsLeaveNoSlotEmpty) {
  TAL_Context ctx{};
  EXPECT_EQ(TAL_FirstEmptySlot(&ctx.handlers), 0u);
  EXPECT_EQ(TAL_Default_Fill_Handlers(&ctx), GC_ERR_SUCCESS);
  EXPECT_EQ(TAL_FirstEmptySlot(&ctx.handlers), TAL_HANDLER_COUNT);
  // One slot is cleared in a full table, so the answer 27 is that slot's own position and not just
  // a sign that something is missing.
  ctx.handlers.GetDeviceTemperatureElementValue_Min = nullptr;
  EXPECT_EQ(TAL_FirstEmptySlot(&ctx.handlers), 27u);

  TAL_Context common{};
  EXPECT_EQ(TAL_Common_Fill_Handlers(&common), GC_ERR_SUCCESS);
  EXPECT_EQ(TAL_FirstEmptySlot(&common.handlers), TAL_HANDLER_COUNT);
  // The common fill puts its own functions in these two slots. A full table alone would not show
  // this, because the defaults also leave no slot empty.
  EXPECT_EQ(common.handlers.GetDeviceTemperature, TAL_Common_GetDeviceTemperature);
  EXPECT_EQ(common.handlers.Initialize, TAL_Common_Initialize);
  // A null context is answered with success here, not with a parameter error.
  EXPECT_EQ(TAL_Default_Fill_Handlers(nullptr), GC_ERR_SUCCESS);
}

TEST(TalDefaults, NotImplementedSlotsNameThemselves) {
  FakeTemperatureCamera cam;
  TAL_Default_Fill_Handlers(&cam.tal);
  TAL_Handlers& h = cam.tal.handlers;
  float f = 0;
  // std::function hides the differing argument types, so one loop can run each handler. The
  // lambdas capture by reference, so cam, h and f have to outlive the rows.
  struct Row {
    std::function<GC_ERROR()> call;
    const char* message;
  };
  const Row rows[] = {
      {[&] { return h.SetDeviceTemperatureSelector(&cam.tal, 2); },
       "kvAPI: Error TAL_Default_SetDeviceTemperatureSelector Not implemented\n"},
      {[&] { return h.GetDeviceTemperature(&cam.tal, &f); },
       "kvAPI: Error TAL_Default_GetDeviceTemperature Not implemented\n"},
      {[&] { return h.SetDeviceTemperatureControlMode(&cam.tal, 1); },
       "kvAPI: Error TAL_Default_SetDeviceTemperatureControlMode Not implemented\n"},
      {[&] { return h.IsDeviceTemperatureControlMode_Settable(&cam.tal, 1); },
       "kvAPI: Error TAL_Default_IsDeviceTemperatureControlMode_Settable Not implemented\n"},
      {[&] { return h.SetDeviceTemperatureControlTarget(&cam.tal, 1.0f); },
       "kvAPI: Error TAL_Default_SetDeviceTemperatureControlTarget Not implemented\n"},
      {[&] { return h.SetDeviceTemperatureElementSelector(&cam.tal, 11); },
       "kvAPI: Error TAL_Default_SetDeviceTemperatureElementSelector Not implemented\n"},
      {[&] { return h.SetDeviceTemperatureElementValue(&cam.tal, 1.0f); },
       "kvAPI: Error TAL_Default_SetDeviceTemperatureElementValue Not implemented\n"},
  };
  for (const Row& r : rows) {
    GC_ERROR code = 0;
    // The whole text is compared, newline included, so a second log line from the same call would
    // fail too. The return code leaves the lambda through the captured variable.
    EXPECT_EQ(LoggedAt(KV_DL_ERROR, [&] { code = r.call(); }), r.message);
    EXPECT_EQ(code, GC_ERR_NOT_IMPLEMENTED) << r.message;
    // The call is repeated with the threshold at fatal and must log nothing, which pins the
    // message to the error level.
    EXPECT_EQ(LoggedAt(KV_DL_FATAL, [&] { r.call(); }), "") << r.message;
  }
}

TEST(TalDefaults, GettersAnswerTheContextAndConstants) {
  FakeTemperatureCamera cam;
  TAL_Default_Fill_Handlers(&cam.tal);
  TAL_Context& c = cam.tal;
  TAL_Handlers& h = c.handlers;
  // The context fields get values that differ from one another, so a getter that reads a
  // neighbouring field is caught. For example, the target is -5, its lower bound -30 and the
  // target minimum -20.
  c.temperature_selector = 4;
  c.control_mode = 2;
  c.element_selector = 31;
  c.element_value = 42.5f;
  c.control_target = -5.0f;
  c.control_target_min_bound = -30.0f;
  c.control_target_max_bound = 60.0f;
  c.target_minimum = -20.0f;
  uint32_t u = 99;
  float f = 0;
  EXPECT_EQ(h.GetDeviceTemperatureSelector(&c, &u), 0);
  EXPECT_EQ(u, 4u);
  EXPECT_EQ(h.GetDeviceTemperatureControlMode(&c, &u), 0);
  EXPECT_EQ(u, 2u);
  EXPECT_EQ(h.GetDeviceTemperatureElementSelector(&c, &u), 0);
  EXPECT_EQ(u, 31u);
  for (auto capab : {h.GetDeviceTemperatureSelector_Capab, h.GetDeviceTemperatureControlMode_Capab,
                     h.GetDeviceTemperatureControlTarget_Capab,
                     h.GetDeviceTemperatureElementSelector_Capab,
                     h.GetDeviceTemperatureElementValue_Capab}) {
    // The output is reset to 99 before each call. Without that, the 0 left by the previous handler
    // would hide one that writes nothing.
    u = 99;
    EXPECT_EQ(capab(&c, &u), 0);
    EXPECT_EQ(u, 0u);
  }
  EXPECT_EQ(h.GetDeviceTemperatureElementValue(&c, &f), 0);
  EXPECT_EQ(f, 42.5f);
  EXPECT_EQ(h.GetDeviceTemperatureControlTarget(&c, &f), 0);
  EXPECT_EQ(f, -5.0f);
  EXPECT_EQ(h.GetDeviceTemperatureControlTarget_Min(&c, &f), 0);
  EXPECT_EQ(f, -30.0f);
  EXPECT_EQ(h.GetDeviceTemperatureControlTarget_Max(&c, &f), 0);
  EXPECT_EQ(f, 60.0f);
  // The element value limits are fixed at 100 and 0 and do not come from the context, unlike the
  // control target limits above, which answer the stored -30 and 60.
  EXPECT_EQ(h.GetDeviceTemperatureElementValue_Max(&c, &f), 0);
  EXPECT_EQ(f, 100.0f);
  EXPECT_EQ(h.GetDeviceTemperatureElementValue_Min(&c, &f), 0);
  EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(h.GetDeviceTemperatureControlTargetMinimum(&c, &f), 0);
  EXPECT_EQ(f, -20.0f);
  EXPECT_EQ(h.GetDeviceTemperatureControlTargetMinimum(&c, nullptr), GC_ERR_INVALID_PARAMETER);

  // These two default checks accept whatever they are given: 1e9 passes although the upper bound
  // stored above is 60.
  EXPECT_EQ(h.IsDeviceTemperatureSelector_Settable(&c, 77), 0);
  EXPECT_EQ(h.IsDeviceTemperatureControlTarget_Settable(&c, 1e9f), 0);
  EXPECT_EQ(h.Deinitialize(&c), 0);
  EXPECT_EQ(h.DeviceInitToDefaults(&c), 0);
  EXPECT_EQ(h.DeviceTemperatureControlPoll(&c, 12345), 0);
}

TEST(TalDefaults, TargetMinimumIsStoredUncheckedAndMovesTheLowerBound) {
  FakeTemperatureCamera cam;
  TAL_Default_Fill_Handlers(&cam.tal);
  TAL_Context& c = cam.tal;
  c.target_minimum_lower_limit = -200.0f;
  c.target_minimum_upper_limit = 100.0f;
  // Both limits are inclusive, so -200 and 100 themselves pass.
  EXPECT_EQ(c.handlers.IsDeviceTemperatureControlTargetMinimum_Settable(&c, -200.0f), 0);
  EXPECT_EQ(c.handlers.IsDeviceTemperatureControlTargetMinimum_Settable(&c, 100.0f), 0);
  std::string log = LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(c.handlers.IsDeviceTemperatureControlTargetMinimum_Settable(&c, 150.0f),
              KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_EQ(log,
            "kvAPI: TAL_Default_IsDeviceTemperatureControlTargetMinimum_Settable: Min target "
            "temperature is out of range  min:-200.0 max:100.0 val:150.0\n");
  // Comparisons with NaN are false, so a check written as value below minimum or above maximum
  // would let it through. The check has to be phrased so that NaN ends in the refusal.
  EXPECT_EQ(c.handlers.IsDeviceTemperatureControlTargetMinimum_Settable(&c, std::nanf("")),
            KVGC_ERR_PARAM_NOT_SETTABLE);

  // The setter does not consult the settable check: 150 was refused just above for exceeding 100,
  // yet it is stored here. It also overwrites the lower control bound, so both fields must read
  // 150.
  EXPECT_EQ(c.handlers.SetDeviceTemperatureControlTargetMinimum(&c, 150.0f), 0);
  EXPECT_EQ(c.target_minimum, 150.0f);
  EXPECT_EQ(c.control_target_min_bound, 150.0f);
}

TEST(TalDefaults, InitializeSetsTheBoundsAndLeavesUnlistedModelsUnconfigured) {
  // No configuration is listed for this model id. Initialize still succeeds and sets the bounds to
  // -40 and 100, but leaves the selector table null with a count of 0.
  FakeTemperatureCamera cam(/*model_id=*/99999);
  TAL_Default_Fill_Handlers(&cam.tal);
  ASSERT_EQ(cam.tal.handlers.Initialize(&cam.tal), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.tal.control_target_min_bound, -40.0f);
  EXPECT_EQ(cam.tal.control_target_max_bound, 100.0f);
  EXPECT_EQ(cam.tal.temperature_selector, 0u);
  EXPECT_EQ(cam.tal.selector_count, 0u);
  EXPECT_EQ(cam.tal.selector_table, nullptr);
}

TEST(TalDefaults, InitializeNeedsRegisterAccess) {
  FakeTemperatureCamera cam;
  TAL_Default_Fill_Handlers(&cam.tal);
  // Without a register read function Initialize gives up quietly: nothing is logged even at the
  // detail level.
  cam.dal->handlers.GetReg = nullptr;
  EXPECT_EQ(
      LoggedAt(KV_DL_DETAIL,
               [&] { EXPECT_EQ(cam.tal.handlers.Initialize(&cam.tal), GC_ERR_NOT_IMPLEMENTED); }),
      "");
  // A successful Initialize would have stored 100 here, so 0 shows that the refusal comes before
  // the bounds are written.
  EXPECT_EQ(cam.tal.control_target_max_bound, 0.0f);
  // A missing DAL context is a different case from a missing GetReg: it answers an invalid
  // parameter and logs a fatal line.
  cam.tal.dal_ctx = nullptr;
  EXPECT_EQ(
      LoggedAt(KV_DL_FATAL,
               [&] { EXPECT_EQ(TAL_Default_Initialize(&cam.tal), GC_ERR_INVALID_PARAMETER); }),
      "kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/TAL/TAL_Common.cpp "
      "TAL_Default_Initialize/Line:0\n");
}

}  // namespace
