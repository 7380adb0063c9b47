// The ze family's pixel clocks and clock table, through an opened ze camera
// on the kit's USB 3.0 camera: the timing profile's "RefFrequency" is the
// camera's maximum pixel clock and the one it starts at; the profile's
// high-speed timing blocks are the clock table a mode is applied against
// (the block running at a quarter of the pixel clock becomes every mode's
// "HSSEL" and the current block, and the mode record handed to the sensor
// layer carries it), and a clock that no block runs at refuses the mode
// before anything changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/tgModeDescriptor.h"
#include "legacy/zeFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/ze_camera_fixture.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"

namespace ze_clock_table_test {


// Timing blocks at 5 and 10 MHz: pixel clocks of 20 and 40 MHz.
const std::vector<double> kBlocks = {5e6, 10e6};

// Two modes whose rows name block 0 and a 20 MHz timing generator;
// `reference` is the "RefFrequency" line's value (no line when empty).
std::string Profile(const std::string& reference) {
  std::string text = kvtest::ZeProfile({kvtest::ZeTestMode{}, kvtest::ZeTestMode{}}, kBlocks);
  if (!reference.empty()) text += "-RefFrequency = " + reference + "\n";
  return text;
}

// What a mode apply leaves: every row's block and timing-generator clocks,
// the current block, and the records handed to the sensor layer.
struct Applied {
  int32_t block;
  double tg_freq;
  double tg_freq_next;
  uint32_t records;
};

class ZeClockTable : public kvtest::ZeCameraTest {
 protected:
  void Open(const std::string& profile) { OpenZe(profile); }

  const ZtModeRecord& Mode(uint32_t m) { return *comModeRecordOf(camera_, m); }

  // Both rows must agree (the apply writes every row).
  void ExpectApplied(const Applied& want) {
    for (uint32_t m : {0u, 1u}) {
      EXPECT_EQ(want.block, Mode(m).HSSEL) << "mode " << m;
      EXPECT_DOUBLE_EQ(want.tg_freq, Mode(m).TG_Freq) << "mode " << m;
      EXPECT_DOUBLE_EQ(want.tg_freq_next, Mode(m).TG_FreqNext) << "mode " << m;
    }
    EXPECT_EQ(static_cast<uint32_t>(want.block), *ztctx::gain_index(camera_))
        << "the current timing block";
    const DeviceSalState* state = ztSalStateOf(camera_);
    EXPECT_EQ(want.records, state->mode_counter) << "records handed to the sensor layer";
    if (want.records != 0) {
      const uint8_t* row = tgRowBytes(&state->current);
      EXPECT_EQ(static_cast<uint32_t>(want.block), ztRowWord(row, ztrow::HSSEL));
      EXPECT_DOUBLE_EQ(want.tg_freq, ztRowReal(row, ztrow::TG_Freq));
    }
  }

};

// The open takes both clocks from the profile and sets the first mode at
// that clock: the 10 MHz block (index 1) replaces the rows' block 0 and the
// timing generator runs at a quarter of the clock. Without a reference
// clock there is no clock to find: the rows keep the profile's values and
// no record is made.
TEST_F(ZeClockTable, TheProfilesReferenceClockIsTheStartingAndMaximumClock) {
  ASSERT_NO_FATAL_FAILURE(Open(Profile("40000000")));
  EXPECT_EQ(40000000u, camera_->ze_max_pixel_clock_hz);
  EXPECT_EQ(40000000u, camera_->ze_pixel_clock_hz);
  EXPECT_EQ(40000000u, ztGetPixelClock(handle_));
  ExpectApplied({1, 10e6, 10e6, 1});
  TearDown();

  ASSERT_NO_FATAL_FAILURE(Open(Profile("")));
  EXPECT_EQ(0u, camera_->ze_max_pixel_clock_hz);
  EXPECT_EQ(0u, camera_->ze_pixel_clock_hz);
  ExpectApplied({0, 20e6, 0.0, 0});
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  ExpectApplied({0, 20e6, 0.0, 0});
}

// A clock chosen after the open (the third-generation API writes the
// context's pixel clock) is looked up in the same table; at half the
// maximum clock the timing generator runs at half the clock. A clock no
// block runs at refuses the mode and leaves rows, block and records as the
// open left them.
TEST_F(ZeClockTable, ModesFollowTheChosenClockAndRefuseOneOutsideTheTable) {
  struct Case {
    const char* what;
    const char* reference;
    uint32_t clock;
    Applied after;
  };
  const Case cases[] = {
      {"half the maximum", "40000000", 20000000, {0, 10e6, 5e6, 2}},
      {"the maximum itself", "20000000", 20000000, {0, 5e6, 5e6, 2}},
      {"a clock of no block", "40000000", 30000000, {1, 10e6, 10e6, 1}},
      {"a quarter clock just off a block", "40000000", 40000004, {1, 10e6, 10e6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open(Profile(c.reference)));
    camera_->ze_pixel_clock_hz = c.clock;
    const int32_t result = ztSetMode(handle_, 1000, 0, 0, 0, 0, 0);
    EXPECT_EQ(c.after.records == 1 ? KV_INVALID_ARG : KV_OK, result);
    ExpectApplied(c.after);
    TearDown();
  }
}

// The table is the timing blocks in use, wherever they came from (the
// camera memory's timing record replaces them): the same clock finds its
// block at its new place, and a block past the count in use is not found.
TEST_F(ZeClockTable, TheLookupReadsTheTimingBlocksInUse) {
  ASSERT_NO_FATAL_FAILURE(Open(Profile("40000000")));
  ZtClockEntry4* blocks = zeTimingBlocks(camera_);
  blocks[0].HS_TG_Freq = 10e6;
  blocks[1].HS_TG_Freq = 7e6;
  blocks[2].HS_TG_Freq = 5e6;
  *ztctx::hs_block_count(camera_) = 3;
  camera_->ze_pixel_clock_hz = 20000000;
  EXPECT_EQ(KV_OK, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  ExpectApplied({2, 10e6, 5e6, 2});
  *ztctx::hs_block_count(camera_) = 2;
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 1000, 0, 0, 0, 0, 0));
  ExpectApplied({2, 10e6, 5e6, 2});
}

}  // namespace ze_clock_table_test
