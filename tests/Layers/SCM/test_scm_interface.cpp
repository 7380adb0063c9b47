/*
 * Exercises the corrector list of an SCM context and the CMV handler set that works on it, with
 * fake correctors in place of real ones. Tests add fakes to a zeroed context, then drive it
 * through the list functions or through the filled handler table. Updates and destructions end up
 * in a journal shared by the fakes, so the tests can check order, addresses and ownership after
 * the objects are gone. The handler tests must call ScmSensorCMV_Fill_Handlers first, because the
 * fixture leaves the handler slots null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "tests/support/log_capture.h"

namespace {

struct Journal {
  // Kept in call order, so a test can compare the sequence of updates and not just their number.
  std::vector<std::pair<int32_t, uint32_t>> updates;  // type, address
  // Counts each fake that is destroyed, including one that lives on a test's stack.
  int destroyed = 0;
};

// Stands in for a real corrector and reports to a journal it does not own, which must outlive it.
class FakeCorrector : public ScmCorrector {
 public:
  // Sets the base fields directly, so creating an enabled fake does not trigger an update.
  FakeCorrector(int32_t type, Journal* journal, bool on = false) : journal_(journal) {
    type_id = type;
    enabled = on ? 1 : 0;
    SetName("FakeCorrector");
  }
  ~FakeCorrector() override { ++journal_->destroyed; }
  // Records the call before it answers, so an update that returns an error still shows up in the
  // journal.
  int32_t Update(uint32_t address) override {
    journal_->updates.push_back({type_id, address});
    return update_result;
  }
  // Tests change this between calls to play a corrector that fails.
  int32_t update_result = GC_ERR_SUCCESS;

 private:
  Journal* journal_;
};

// A context as the CAL context creates it: zero-filled.
class ScmTest : public ::testing::Test {
 protected:
  // The cast to void* tells the compiler that overwriting a class object bytewise is intended. The
  // zeros give an empty list and null handler slots.
  ScmTest() { std::memset(static_cast<void*>(&ctx_), 0, sizeof(ctx_)); }
  // The list owns what was added, so fakes left by a test are deleted here. The body runs before
  // the members are destroyed, so journal_ is still alive when the fakes count themselves. It also
  // runs after tests that have already emptied the list.
  ~ScmTest() override { SCM_DeleteAllCorrectors(&ctx_); }
  // On success the list takes ownership. The returned pointer is only borrowed and dangles once
  // the correctors are deleted.
  FakeCorrector* Add(int32_t type, bool enabled) {
    auto* corrector = new FakeCorrector(type, &journal_, enabled);
    EXPECT_EQ(SCM_AddCorrector(&ctx_, corrector), GC_ERR_SUCCESS);
    return corrector;
  }
  SCM_Context ctx_;
  Journal journal_;
};

TEST_F(ScmTest, ListHoldsOneCorrectorPerType) {
  FakeCorrector* column = Add(SCM_CORRECTOR_COLUMN_FPN, false);
  // May live on the stack only because the list is expected to refuse it: an accepted corrector
  // would later be deleted by the list.
  FakeCorrector second(SCM_CORRECTOR_COLUMN_FPN, &journal_);
  EXPECT_EQ(SCM_AddCorrector(&ctx_, &second), GC_ERR_ERROR);
  EXPECT_EQ(ctx_.corrector_count, 1u) << "the caller keeps the refused one";
  EXPECT_EQ(SCM_AddCorrector(nullptr, &second), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SCM_AddCorrector(&ctx_, nullptr), GC_ERR_INVALID_PARAMETER);

  ScmCorrector* found = nullptr;
  EXPECT_EQ(SCM_GetCorrectorByType(&ctx_, SCM_CORRECTOR_COLUMN_FPN, &found), GC_ERR_SUCCESS);
  EXPECT_EQ(found, column);
  // Preset to a known pointer, to show that a failed lookup leaves the output argument alone.
  ScmCorrector* untouched = column;
  EXPECT_EQ(SCM_GetCorrectorByType(&ctx_, SCM_CORRECTOR_ROW_FPN, &untouched), GC_ERR_ERROR);
  EXPECT_EQ(untouched, column);
}

TEST_F(ScmTest, ListGrowsBeyondItsFirstRoom) {
  // Types 100 to 119 make 20 distinct entries. Finding the last one, 119, shows that entries added
  // after the list has grown can still be looked up.
  for (int32_t type = 100; type < 120; ++type) Add(type, false);
  EXPECT_EQ(ctx_.corrector_count, 20u);
  ScmCorrector* found = nullptr;
  EXPECT_EQ(SCM_GetCorrectorByType(&ctx_, 119, &found), GC_ERR_SUCCESS);
  EXPECT_EQ(found->type_id, 119);
}

TEST_F(ScmTest, UpdateRunsOnlyForAnEnabledListedCorrector) {
  FakeCorrector* row = Add(SCM_CORRECTOR_ROW_FPN, false);
  // A disabled corrector counts as success, not as an error; the empty journal is what shows that
  // it was skipped.
  EXPECT_EQ(SCM_UpdateCorrectorByType(&ctx_, SCM_CORRECTOR_ROW_FPN, 0x200220), GC_ERR_SUCCESS);
  EXPECT_TRUE(journal_.updates.empty()) << "disabled";
  // Setting the field directly runs no update, so the single journal entry below comes from the
  // next call.
  row->enabled = 1;
  EXPECT_EQ(SCM_UpdateCorrectorByType(&ctx_, SCM_CORRECTOR_ROW_FPN, 0x200220), GC_ERR_SUCCESS);
  ASSERT_EQ(journal_.updates.size(), 1u);
  EXPECT_EQ(journal_.updates[0].second, 0x200220u);
  // A failed device access comes back as it is; a corrector that cannot
  // follow answers the generic failure.
  row->update_result = GC_ERR_IO;
  EXPECT_EQ(SCM_UpdateCorrectorByType(&ctx_, SCM_CORRECTOR_ROW_FPN, 0x200220), GC_ERR_IO);
  row->update_result = GC_ERR_TIMEOUT;
  EXPECT_EQ(SCM_UpdateCorrectorByType(&ctx_, SCM_CORRECTOR_ROW_FPN, 0x200220), GC_ERR_TIMEOUT);
  // Unlike the I/O and timeout errors, this code is not passed through but turned into
  // GC_ERR_ERROR, the same answer as for a type that is not listed.
  row->update_result = GC_ERR_NOT_AVAILABLE;
  EXPECT_EQ(SCM_UpdateCorrectorByType(&ctx_, SCM_CORRECTOR_ROW_FPN, 0x200220), GC_ERR_ERROR);
  EXPECT_EQ(SCM_UpdateCorrectorByType(&ctx_, SCM_CORRECTOR_BLACK_LEVEL, 0x200220), GC_ERR_ERROR);
}

// The types 1, 2 and 5 leave a gap and one corrector is disabled; neither may keep an entry from
// being destroyed.
TEST_F(ScmTest, DeleteAllDestroysEveryCorrector) {
  Add(1, true);
  Add(2, false);
  Add(5, true);
  EXPECT_EQ(SCM_DeleteAllCorrectors(&ctx_), GC_ERR_SUCCESS);
  EXPECT_EQ(journal_.destroyed, 3);
  EXPECT_EQ(ctx_.corrector_count, 0u);
  // The null array together with the zero count lets the fixture's destructor run the same
  // function again.
  EXPECT_EQ(ctx_.correctors, nullptr);
  EXPECT_EQ(SCM_DeleteAllCorrectors(nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ScmTest, BaseValuesAreTheEnableFlag) {
  ScmCorrectorBase base;
  // Starts at a value the flag cannot take, so a read that stores nothing would be noticed.
  double value = -1;
  // Any nonzero value is meant to switch on: 0.5 is stored as the flag 1 and reads back as 1.0,
  // not as 0.5.
  EXPECT_EQ(base.SetValue(0, 0.5), GC_ERR_SUCCESS);
  EXPECT_EQ(base.GetValue(0, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(base.SetValue(0, 0.0), GC_ERR_SUCCESS);
  EXPECT_EQ(base.GetValue(0, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(base.SetValue(1, 1.0), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(base.GetValue(1, &value), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(base.Update(0x200220), GC_ERR_NOT_IMPLEMENTED);
  // 80 characters are expected to be cut to SCM_CORRECTOR_NAME_SIZE - 1, which keeps the last byte
  // for the terminator that strlen relies on.
  base.SetName(std::string(80, 'x').c_str());
  EXPECT_EQ(std::strlen(base.name), SCM_CORRECTOR_NAME_SIZE - 1);
}

// The reset covers the poll state and the selector values, while the list and the enable flags of
// its entries stay as they were.
TEST_F(ScmTest, DeviceInitToDefaultsKeepsTheCorrectors) {
  Add(SCM_CORRECTOR_ROW_FPN, true);
  ctx_.poll_started = 1;
  ctx_.image_correction_selector = 12;
  ctx_.correction_type = 3;
  EXPECT_EQ(SCM_DeviceInitToDefaults(&ctx_), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx_.poll_started, 0);
  EXPECT_EQ(ctx_.image_correction_selector, 0u);
  EXPECT_EQ(ctx_.correction_type, 0u);
  ASSERT_EQ(ctx_.corrector_count, 1u);
  EXPECT_EQ(ctx_.correctors[0]->enabled, 1);
}

// ---- CMV set ----

TEST_F(ScmTest, CmvFillWritesAllSixteenSlotsAndTheFixedAnswers) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  // Views the handler struct as an array of pointers. This holds only while the struct consists of
  // SCM_HANDLER_COUNT function pointers in a row.
  const void* const* slots = reinterpret_cast<const void* const*>(&ctx_.handlers);
  for (uint32_t i = 0; i < SCM_HANDLER_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
  // The nonzero start values show that the handlers really write their zeros.
  uint32_t capability = 7, reserved = 7;
  float minimum = -1, maximum = 0;
  EXPECT_EQ(ctx_.handlers.GetImageCorrectionSelector_Capab(&ctx_, &capability), 0);
  EXPECT_EQ(capability, 0u);
  EXPECT_EQ(ctx_.handlers.GetImageCorrectionValue_Min(&ctx_, &minimum), 0);
  EXPECT_EQ(minimum, 0.0f);
  EXPECT_EQ(ctx_.handlers.GetImageCorrectionValue_Max(&ctx_, &maximum), 0);
  uint32_t bits = 0;
  std::memcpy(&bits, &maximum, sizeof(bits));
  EXPECT_EQ(bits, 0xCF000000u);
  EXPECT_EQ(ctx_.handlers.Reserved15(&ctx_, &reserved), 0);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(ctx_.handlers.Open(&ctx_), GC_ERR_SUCCESS);
}

// Selector 0 holds the correction type and selector 12 the enable flag of the corrector that type
// stands for. Correction types are not list types: 3 chooses the row corrector.
TEST_F(ScmTest, CmvSelectorTwelveSwitchesTheCorrectorOfTheChosenType) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  Add(SCM_CORRECTOR_COLUMN_FPN, false);
  FakeCorrector* row = Add(SCM_CORRECTOR_ROW_FPN, false);
  SCM_Handlers& h = ctx_.handlers;
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 0), 0);
  ASSERT_EQ(h.SetImageCorrectionValue(&ctx_, 3.0f), 0);
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 12), 0);
  ASSERT_EQ(h.SetImageCorrectionValue(&ctx_, 1.0f), 0);
  EXPECT_EQ(row->enabled, 1);
  ASSERT_EQ(journal_.updates.size(), 1u) << "the update runs at once";
  EXPECT_EQ(journal_.updates[0], std::make_pair(int32_t{SCM_CORRECTOR_ROW_FPN}, 0x201830u));
  float value = 0;
  EXPECT_EQ(h.GetImageCorrectionValue(&ctx_, &value), 0);
  EXPECT_EQ(value, 1.0f);
  // A failing update does not refuse the write.
  row->update_result = GC_ERR_IO;
  // The flag is stored although the update fails, so the caller sees success and the corrector is
  // off.
  EXPECT_EQ(h.SetImageCorrectionValue(&ctx_, 0.0f), 0);
  EXPECT_EQ(row->enabled, 0);

  // Back at selector 0 the type still reads 3, so the writes under selector 12 did not overwrite
  // it.
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 0), 0);
  EXPECT_EQ(h.GetImageCorrectionValue(&ctx_, &value), 0);
  EXPECT_EQ(value, 3.0f);
}

// Selector and type are accepted unchecked when stored and refused only when a value is accessed
// through them. An unknown number gives GC_ERR_INVALID_PARAMETER, while a known type without a
// listed corrector gives GC_ERR_ERROR.
TEST_F(ScmTest, CmvRefusesUnknownSelectorsTypesAndMissingCorrectors) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  SCM_Handlers& h = ctx_.handlers;
  float value = 0;
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 64), 0);
  EXPECT_EQ(h.SetImageCorrectionValue(&ctx_, 1.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h.GetImageCorrectionValue(&ctx_, &value), GC_ERR_INVALID_PARAMETER);
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 0), 0);
  ASSERT_EQ(h.SetImageCorrectionValue(&ctx_, 5.0f), 0);
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 12), 0);
  EXPECT_EQ(h.SetImageCorrectionValue(&ctx_, 1.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h.GetImageCorrectionValue(&ctx_, &value), GC_ERR_INVALID_PARAMETER);
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 0), 0);
  ASSERT_EQ(h.SetImageCorrectionValue(&ctx_, 2.0f), 0);
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 12), 0);
  EXPECT_EQ(h.SetImageCorrectionValue(&ctx_, 1.0f), GC_ERR_ERROR) << "corrector 2 not listed";
  EXPECT_EQ(h.GetImageCorrectionValue(&ctx_, &value), GC_ERR_ERROR);
  ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 0), 0);
  EXPECT_EQ(h.SetImageCorrectionValue(&ctx_, std::nanf("")), GC_ERR_INVALID_PARAMETER);
}

// Each refusal of the enable value names the handler that refused it.
TEST_F(ScmTest, CmvRefusalsOfTheEnableValueNameTheirHandler) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  SCM_Handlers& h = ctx_.handlers;
  struct Step {
    uint32_t type;      // correction type stored first
    uint32_t selector;  // then the selector
    // Null selects the fatal form, used when the type is known but its corrector is not listed.
    const char* error;  // "<error> " after "Error in <handler>" or the fatal form
  };
  const Step steps[] = {
      {5, 64, "(Invalid image_correction_selector 64)"},
      {5, 12, "(Invalid correction_type_selector 5)"},
      {2, 12, nullptr},  // type 2 has no corrector in the list
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.selector);
    // The type can be stored only under selector 0, so that selector comes first and the one under
    // test last.
    ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, 0), 0);
    ASSERT_EQ(h.SetImageCorrectionValue(&ctx_, static_cast<float>(step.type)), 0);
    ASSERT_EQ(h.SetImageCorrectionSelector(&ctx_, step.selector), 0);
    for (const char* handler :
         {"ScmSensorCMV_SetImageCorrectionValue", "ScmSensorCMV_GetImageCorrectionValue"}) {
      const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
        float value = 0;
        // The text "_Set" occurs in the setter's name only, so it decides which handler is called.
        if (std::strstr(handler, "_Set") != nullptr) {
          h.SetImageCorrectionValue(&ctx_, 1.0f);
        } else {
          h.GetImageCorrectionValue(&ctx_, &value);
        }
      });
      const std::string want =
          step.error != nullptr
              ? std::string("Error in ") + handler + " " + step.error + "\n"
              : std::string("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/"
                            "SCM_sensor_CMV ") +
                    handler + "/Line:0\n";
      EXPECT_NE(log.find(want), std::string::npos) << log;
    }
  }
}

TEST_F(ScmTest, CmvParameterEventsUpdateTheirCorrectorsBlackLevelLast) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  // All four are enabled, since a disabled corrector would be skipped and leave no trace.
  for (int32_t type = 1; type <= 4; ++type) Add(type, true);
  const struct {
    uint32_t address;
    // Expected update order. Type 1, the black level, comes last because it works with the means
    // that the column and row correctors hand to it.
    std::vector<int32_t> types;
  } cases[] = {
      {SCM_FID_Height, {4}},
      {SCM_FID_OffsetY, {4}},
      {SCM_FID_PixelFormat, {1}},
      {SCM_FID_ExposureTime, {1}},
      {SCM_FID_Gain, {1}},
      {SCM_FID_BinningHorizontal, {2, 3, 4, 1}},
      {SCM_FID_DecimationVertical, {2, 3, 4, 1}},
      {SCM_FID_SensorBitDepth, {2, 3, 4, 1}},
      {SCM_FID_ReverseY, {2, 3, 4, 1}},
      {SCM_FID_DeviceClockFrequency, {2}},
      {SCM_FID_SensorOutputChannelCount, {2, 1}},
      {0x200210 /* Width */, {}},
  };
  for (const auto& c : cases) {
    journal_.updates.clear();
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, c.address), GC_ERR_SUCCESS);
    std::vector<int32_t> seen;
    for (const auto& [type, address] : journal_.updates) {
      seen.push_back(type);
      EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(seen, c.types) << std::hex << c.address;
  }
}

TEST_F(ScmTest, CmvPollActsOnTheFirstCallAndThenAfterTenSeconds) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  // The interval must be exceeded, not just reached: 10000 - 0 does nothing, 10001 - 0 acts and
  // stores 10001, and 20001 - 10001 is again exactly 10000 and does nothing.
  const struct {
    uint32_t time;
    uint32_t last_after;
  } steps[] = {{0, 0}, {5000, 0}, {10000, 0}, {10001, 10001}, {20001, 10001}, {20002, 20002}};
  for (const auto& step : steps) {
    EXPECT_EQ(ctx_.handlers.NotificationPoll(&ctx_, step.time), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx_.poll_started, 1);
    EXPECT_EQ(ctx_.last_poll_ms, step.last_after) << step.time;
  }
  // The tick counter wraps.
  ctx_.last_poll_ms = 0xFFFFF000u;
  // The unsigned difference survives the wrap: 0x100 - 0xFFFFF000 is 0x1100, or 4352 ms, which is
  // too early. At 10000 it is 14096 ms, so the poll acts.
  EXPECT_EQ(ctx_.handlers.NotificationPoll(&ctx_, 0x100), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx_.last_poll_ms, 0xFFFFF000u);
  EXPECT_EQ(ctx_.handlers.NotificationPoll(&ctx_, 10000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx_.last_poll_ms, 10000u);
}

TEST_F(ScmTest, CmvCloseDeletesTheCorrectors) {
  ScmSensorCMV_Fill_Handlers(&ctx_);
  Add(1, true);
  Add(3, false);
  EXPECT_EQ(ctx_.handlers.Close(&ctx_), GC_ERR_SUCCESS);
  EXPECT_EQ(journal_.destroyed, 2);
  EXPECT_EQ(ctx_.corrector_count, 0u);
  // Called directly, because the handler slot is reached through a context and there is none here.
  EXPECT_EQ(ScmSensorCMV_Close(nullptr), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
