// The ZV USB family's general-purpose handlers: the data-path table and its
// accessors (truncation, saturation, exact compares, the fixed words), the
// subsampling products, refused data-path selections that leave the
// 288-byte table untouched, the bandwidth call on the kit's ZV camera with
// whatever fills the exposure slot, the 25 slots of the fill, and the table
// freed with the camera's sensor-layer buffers at close.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/EAL/EAL_IF_U3V_Wiring.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "tests/Layers/SAL/slot_table_support.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"

namespace sal_usb_zv_gp_test {

namespace {

using fakehw::McuPersonality;

constexpr uint32_t kModel = 500;  // a sensor-type-34 model
constexpr uint32_t kSensorType = 34;
// The 288-byte table is 288 / 4 = 72 words. Words 0-1 hold the selected proc of each unit, words
// 2-11 the selected param of each unit and proc, and words 12-71 the float values: 2 units x 5
// procs x 6 params = 60. The word numbers below follow from 12 + 30 * unit + 6 * proc + param.
constexpr uint32_t kWords = SAL_USB_ZV_SPEC_CONTEXT_SIZE / 4;

// What the table's slot doubles saw.
struct SlotLog {
  std::vector<float> exposures;
  std::vector<uint32_t> multi_slope_modes;
  // Lets a test make the exposure slot fail; the call is logged whatever the answer is.
  int32_t exposure_answer = GC_ERR_SUCCESS;
};
// Global because handler slots are plain function pointers and carry no state of their own. SetUp
// resets it, so no test sees another test's calls.
SlotLog g_slots;

// Logs the value before answering, so a test that has the slot fail can still check that the call
// was made.
int32_t RecordExposure(SAL_Context*, float value) {
  g_slots.exposures.push_back(value);
  return g_slots.exposure_answer;
}
// Stands in for the real multi-slope handler. The CMux tests can read which mode was asked for,
// and no control word goes to the camera.
int32_t RecordMultiSlope(SAL_Context*, uint32_t mode) {
  g_slots.multi_slope_modes.push_back(mode);
  return GC_ERR_SUCCESS;
}
int32_t Accept(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t AcceptF(SAL_Context*, float) { return GC_ERR_SUCCESS; }

// A ZV camera of the kit with its leader copy read, a fresh data-path table
// and accepting check slots; the table is freed at the end.
class ZvGp : public ::testing::Test {
 protected:
  void SetUp() override {
    g_slots = SlotLog{};
    // A failed ASSERT in SetUp keeps the test body from running, so no test works without a leader
    // copy or a table.
    ASSERT_EQ(cam_.ReadLeaderCopy(), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx()), GC_ERR_SUCCESS);
    SAL_Handlers& h = ctx()->handlers;
    // This fixture does not run the GP fill, so the slots the handlers call are put in by hand.
    // With accepting checks, a refusal seen in a test comes from the handler's own rules.
    h.IsDPUnitSelector_Settable = Accept;
    h.IsDPProcSelector_Settable = Accept;
    h.IsDPParamSelector_Settable = Accept;
    h.IsDPParamValue_Settable = AcceptF;
    h.SetMultiSlopeMode = RecordMultiSlope;
    h.SetExposureTime = RecordExposure;
    // Factor 1 is neutral in the subsampling products, and channels 1+2 are accepted only without
    // subsampling.
    for (auto* f : {&def().BinningHorizontal, &def().BinningVertical, &def().DecimationHorizontal,
                    &def().DecimationVertical}) {
      f->value = 1;
    }
  }
  void TearDown() override {
    // The fixture owns the table. The pointer and size are cleared after the free because cam_ and
    // its context outlive TearDown and must not hold a dangling pointer.
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    ctx()->spec_contexts.spec_context2 = {nullptr, 0};
  }

  SAL_Context* ctx() { return cam_.sal(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  McuPersonality& mcu() { return cam_.mcu(); }
  // The table as 72 raw words.
  std::array<uint32_t, kWords> Words() {
    // Copies the bytes, so selector words and float entries can be compared bit for bit. The table
    // must exist: there is no null check here.
    std::array<uint32_t, kWords> words{};
    std::memcpy(words.data(), ctx()->spec_contexts.spec_context2.ptr, sizeof(words));
    return words;
  }
  // Value entries are floats, so this reads the stored bits as they are, without the accessors'
  // truncation. Word 28, for example, starts at byte 112.
  float FloatWord(uint32_t word) {
    float value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(ctx()->spec_contexts.spec_context2.ptr) + 4 * word,
                sizeof(value));
    return value;
  }
  // Writes past SetDPValue, which takes an unsigned integer and so could not store the fractions,
  // negative numbers, infinity and NaN the accessor test needs.
  void PutFloatWord(uint32_t word, float value) {
    std::memcpy(static_cast<uint8_t*>(ctx()->spec_contexts.spec_context2.ptr) + 4 * word, &value,
                sizeof(value));
  }

  // Declared before cam_, so the clock is constructed first and destroyed last.
  fakehw::VirtualClock clock_{1000};
  fakehw::ZvUsbCamera cam_{kModel, kSensorType};
};

// ---------------------------------------------------------------------------
// Accessors.

TEST_F(ZvGp, ThePixelSequenceWordIsTruncatedSaturatedAndComparedExactly) {
  struct Row {
    float stored;
    uint32_t pix_seq;
    bool one, two, four;
  };
  // The integer reading cuts the fraction and clamps: -3.5 gives 0, while 5.0e9 and infinity give
  // the largest uint32_t. NaN gives 0. A bare cast of such values to an unsigned integer is
  // undefined in C++, so the accessors must clamp before they convert.
  const Row rows[] = {
      {6.4f, 6, false, false, false},  // truncated to 6, yet not exactly 6.0
      {5.0f, 5, true, false, false},
      {6.0f, 6, false, true, false},
      {11.0f, 11, false, false, true},
      {10.999f, 10, false, false, false},
      {-3.5f, 0, false, false, false},  // saturates at 0
      {5.0e9f, 4294967295u, false, false, false},
      {std::numeric_limits<float>::infinity(), 4294967295u, false, false, false},
      {std::nanf(""), 0, false, false, false},
  };
  for (const Row& row : rows) {
    // Word 28 is entry (0, 2, 4): 12 + 30 * 0 + 6 * 2 + 4.
    PutFloatWord(28, row.stored);
    SCOPED_TRACE(row.stored);
    EXPECT_EQ(SAL_USB_ZV_GP_GetPixSeq(ctx()), row.pix_seq);
    EXPECT_EQ(SAL_USB_ZV_GP_GetDPValue(ctx(), 0, 2, 4), row.pix_seq);
    // The three predicates compare the stored float, not the truncated integer. 6.4 reads as 6 but
    // is not the two-value setting, and 10.999 reads as 10 and matches none.
    EXPECT_EQ(SAL_USB_ZV_GP_IsPixSeqOneValue(ctx()), row.one);
    EXPECT_EQ(SAL_USB_ZV_GP_IsPixSeqTwoValues(ctx()), row.two);
    EXPECT_EQ(SAL_USB_ZV_GP_IsPixSeqFourValues(ctx()), row.four);
  }
}

TEST_F(ZvGp, EachEntryLivesAtItsWordAndReadsBackThroughItsAccessor) {
  struct Row {
    uint32_t unit, proc, param, word, value;
    uint32_t (*named)(const SAL_Context*);  // null: read with GetDPValue only
  };
  // The words follow the layout formula: (0, 3, 5) is 12 + 18 + 5 = 35. (0, 0, 0) is the first
  // value word, 12, and (1, 4, 5) is the last, 12 + 30 + 24 + 5 = 71.
  const Row rows[] = {
      {1, 1, 1, 49, 3, SAL_USB_ZV_GP_GetChMux},
      {0, 2, 4, 28, 5, SAL_USB_ZV_GP_GetPixSeq},
      {0, 3, 5, 35, 7, [](const SAL_Context* c) { return SAL_USB_ZV_GP_GetChannelTiming(c, 3); }},
      {0, 4, 5, 41, 8, [](const SAL_Context* c) { return SAL_USB_ZV_GP_GetChannelTiming(c, 4); }},
      {0, 0, 0, 12, 9, nullptr},
      {1, 4, 5, 71, 123456, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    // Taken anew for each row because the entries written by earlier rows stay in the table.
    const std::array<uint32_t, kWords> before = Words();
    SAL_USB_ZV_GP_SetDPValue(ctx(), row.unit, row.proc, row.param, row.value);
    EXPECT_EQ(FloatWord(row.word), static_cast<float>(row.value));
    std::array<uint32_t, kWords> after = Words();
    // Puts the old word back into the copy, so the comparison fails if any other word, selector
    // words included, was changed.
    after[row.word] = before[row.word];
    EXPECT_EQ(after, before) << "only the entry's word changes";
    EXPECT_EQ(SAL_USB_ZV_GP_GetDPValue(ctx(), row.unit, row.proc, row.param), row.value);
    if (row.named != nullptr) {
      EXPECT_EQ(row.named(ctx()), row.value);
    }
  }
}

TEST_F(ZvGp, TheLargestValueIsStoredAsTheNearestFloatAndReadsBackSaturated) {
  // 4294967295 has no exact float and is stored as 2^32, one above the uint32_t range. The read
  // must therefore saturate to get back to 4294967295.
  SAL_USB_ZV_GP_SetDPValue(ctx(), 1, 1, 1, 4294967295u);
  EXPECT_EQ(FloatWord(49), 4294967296.0f);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), 4294967295u);
  SAL_USB_ZV_GP_SetDPValue(ctx(), 1, 1, 1, 16777217u);  // not a float: rounds to 2^24
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), 16777216u);
}

TEST_F(ZvGp, SubsamplingProductsMultiplyTheFourFactors) {
  struct Row {
    uint32_t bin_h, dec_h, bin_v, dec_v, product, horizontal, vertical;
  };
  // Horizontal is bin_h * dec_h, vertical is bin_v * dec_v, and the product multiplies both. For
  // {4, 2, 1, 8} that is 4 * 2 = 8, 1 * 8 = 8 and 8 * 8 = 64.
  const Row rows[] = {
      {2, 1, 2, 1, 4, 2, 2},
      {1, 1, 1, 1, 1, 1, 1},
      {4, 2, 1, 8, 64, 8, 8},
      {1, 1, 2, 4, 8, 1, 8},
  };
  for (const Row& row : rows) {
    def().BinningHorizontal.value = row.bin_h;
    def().DecimationHorizontal.value = row.dec_h;
    def().BinningVertical.value = row.bin_v;
    def().DecimationVertical.value = row.dec_v;
    SCOPED_TRACE(row.product);
    EXPECT_EQ(SAL_USB_ZV_GP_GetSubsamplingProduct(ctx()), row.product);
    EXPECT_EQ(SAL_USB_ZV_GP_GetHorizontalSubsampling(ctx()), row.horizontal);
    EXPECT_EQ(SAL_USB_ZV_GP_GetVerticalSubsampling(ctx()), row.vertical);
  }
}

// ---------------------------------------------------------------------------
// Selections outside the table.

TEST_F(ZvGp, SelectionsOutsideTheTableAreRefusedAndTheTableStaysIntact) {
  // All three selectors start at 1, so a refused call that still reset a lower selector to 0 would
  // be noticed.
  def().DPUnitSelector.value = 1;
  def().DPProcSelector.value = 1;
  def().DPParamSelector.value = 1;
  // Gives each value word its own number, so a stray write or a swap shows up. The selector words
  // 0-11 keep the zeros of the fresh table.
  for (uint32_t w = 12; w < kWords; ++w) PutFloatWord(w, static_cast<float>(w));
  const std::array<uint32_t, kWords> before = Words();
  struct Row {
    const char* what;
    int32_t (*call)(SAL_Context*);
  };
  const Row rows[] = {
      {"unit 2", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDPUnitSelector(c, 2); }},
      {"proc 5", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDPProcSelector(c, 5); }},
      {"param 6", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDPParamSelector(c, 6); }},
      {"param 7", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDPParamSelector(c, 7); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(ctx()), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Words(), before);
    EXPECT_EQ(def().DPUnitSelector.value, 1u);
    EXPECT_EQ(def().DPProcSelector.value, 1u);
    EXPECT_EQ(def().DPParamSelector.value, 1u);
  }
  // A selection that reached the features some other way is refused by the
  // value handlers too.
  const uint32_t bad[][3] = {{2, 0, 0}, {1, 5, 0}, {1, 4, 6}, {0, 4, 7}};
  for (const auto& s : bad) {
    def().DPUnitSelector.value = s[0];
    def().DPProcSelector.value = s[1];
    def().DPParamSelector.value = s[2];
    SCOPED_TRACE(testing::Message() << s[0] << "," << s[1] << "," << s[2]);
    float out = -1.0f;
    EXPECT_EQ(SAL_USB_ZV_GP_SetDPParamValue(ctx(), 3.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_USB_ZV_GP_GetDPParamValue(ctx(), &out), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(out, -1.0f);
    // SetDPValue gives no error to test here: a bad selection is dropped, and the matching read
    // answers 0.
    SAL_USB_ZV_GP_SetDPValue(ctx(), s[0], s[1], s[2], 99);
    EXPECT_EQ(SAL_USB_ZV_GP_GetDPValue(ctx(), s[0], s[1], s[2]), 0u);
    EXPECT_EQ(Words(), before);
  }
  EXPECT_TRUE(g_slots.multi_slope_modes.empty()) << "no CMux command ran";
}

TEST_F(ZvGp, SelectorsRecordThePerUnitChoiceAndResetTheLowerOnes) {
  // The order matters: the proc is recorded under the unit selected at that moment, and the param
  // under that unit and proc.
  ASSERT_EQ(SAL_USB_ZV_GP_SetDPUnitSelector(ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_GP_SetDPProcSelector(ctx(), 4), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_GP_SetDPParamSelector(ctx(), 5), GC_ERR_SUCCESS);
  const std::array<uint32_t, kWords> words = Words();
  EXPECT_EQ(words[1], 4u) << "proc of unit 1";
  // 2 + 5 * 1 + 4 = 11, the last selector word before the values begin at word 12.
  EXPECT_EQ(words[2 + 5 * 1 + 4], 5u) << "param of unit 1, proc 4";
  uint32_t proc = 0, param = 0;
  ASSERT_EQ(SAL_USB_ZV_GP_GetDPProcSelector(ctx(), &proc), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_GP_GetDPParamSelector(ctx(), &param), GC_ERR_SUCCESS);
  EXPECT_EQ(proc, 4u);
  EXPECT_EQ(param, 5u);
  // The param was 5 before this call, so the 0 expected next comes from the change of proc. The
  // proc is then 2 when the unit changes, so its 0 is telling too.
  ASSERT_EQ(SAL_USB_ZV_GP_SetDPProcSelector(ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(def().DPParamSelector.value, 0u);
  ASSERT_EQ(SAL_USB_ZV_GP_SetDPUnitSelector(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(def().DPProcSelector.value, 0u);
  EXPECT_EQ(def().DPParamSelector.value, 0u);
}

TEST_F(ZvGp, DPParamValueFollowsTheUnitsRules) {
  struct Row {
    const char* what;
    uint32_t unit, proc, param;
    float pix_seq;  // entry (0, 2, 4) beforehand
    float value;
    int32_t code;
    std::vector<uint32_t> multi_slope;  // modes the CMux command set
  };
  // Unit 1's entry (1, 1, 1) depends on the pixel sequencer: 3 and 4 need 6.0 there, and 2 needs
  // 5.0. Of the accepted values, 3 asks for multi-slope mode 1, and 2 and 4 ask for mode 0.
  // Refused values ask for no mode.
  const Row rows[] = {
      {"sensor: one value", 0, 2, 4, 6.0f, 5.0f, GC_ERR_SUCCESS, {}},
      {"sensor: seven", 0, 3, 5, 6.0f, 7.0f, GC_ERR_INVALID_PARAMETER, {}},
      {"merged after two values", 1, 1, 1, 6.0f, 3.0f, GC_ERR_SUCCESS, {1}},
      {"CMS after two values", 1, 1, 1, 6.0f, 4.0f, GC_ERR_SUCCESS, {0}},
      {"channels 1+2 after one value", 1, 1, 1, 5.0f, 2.0f, GC_ERR_SUCCESS, {0}},
      {"channels 1+2 after two values", 1, 1, 1, 6.0f, 2.0f, GC_ERR_INVALID_PARAMETER, {}},
      {"merged after one value", 1, 1, 1, 5.0f, 3.0f, GC_ERR_INVALID_PARAMETER, {}},
      {"no CMux command", 1, 1, 1, 6.0f, 1.0f, GC_ERR_INVALID_PARAMETER, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_slots.multi_slope_modes.clear();
    PutFloatWord(28, row.pix_seq);
    const uint32_t word = 12 + 30 * row.unit + 6 * row.proc + row.param;
    // In the first row the entry under test is word 28 itself, so clearing it would wipe the pixel
    // sequencer value just stored.
    if (word != 28) PutFloatWord(word, 0.0f);
    def().DPUnitSelector.value = row.unit;
    def().DPProcSelector.value = row.proc;
    def().DPParamSelector.value = row.param;
    EXPECT_EQ(SAL_USB_ZV_GP_SetDPParamValue(ctx(), row.value), row.code);
    // A refused value must leave the old one: the sequencer's own value when the entry is word 28,
    // else the 0 stored above.
    const float expected =
        row.code == GC_ERR_SUCCESS ? row.value : (word == 28 ? row.pix_seq : 0.0f);
    EXPECT_EQ(FloatWord(word), expected);
    EXPECT_EQ(g_slots.multi_slope_modes, row.multi_slope);
    float out = -1.0f;
    ASSERT_EQ(SAL_USB_ZV_GP_GetDPParamValue(ctx(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, expected);
  }
}

TEST_F(ZvGp, ChannelsOneAndTwoNeedNoSubsampling) {
  PutFloatWord(28, 5.0f);
  // The same selection and value pass in the rules test with all factors at 1, so the vertical
  // factor of 2 alone causes the refusal.
  def().BinningVertical.value = 2;
  def().DPUnitSelector.value = 1;
  def().DPProcSelector.value = 1;
  def().DPParamSelector.value = 1;
  EXPECT_EQ(SAL_USB_ZV_GP_SetDPParamValue(ctx(), 2.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FloatWord(49), 0.0f);
  EXPECT_TRUE(g_slots.multi_slope_modes.empty());
}

// ---------------------------------------------------------------------------
// Bandwidth.

TEST_F(ZvGp, BandwidthGoesToTheMicrocontrollerThenReappliesTheExposureThroughTheSlot) {
  // The recorder must get the exposure as the definition holds it, fraction included; any rounding
  // is left to the handler in the slot.
  def().ExposureTime.value = 1234.5f;
  ASSERT_EQ(SAL_USB_ZV_SetBandwidth(ctx(), 300), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu().BandwidthCommands(), std::vector<uint16_t>{300});
  EXPECT_EQ(ctx()->DAL_context->mcu_bandwidth, 300u);
  EXPECT_EQ(g_slots.exposures, std::vector<float>{1234.5f});
}

TEST_F(ZvGp, BandwidthReachesTheCameraExposureThroughTheGpHandler) {
  // Replaces the recorder with the real pair, so the exposure goes on to the camera and is read
  // back.
  ctx()->handlers.SetExposureTime = SAL_USB_ZV_GP_SetExposureTime;
  ctx()->handlers.GetExposureTime = SAL_USB_ZV_GP_GetExposureTime;
  def().ExposureTime.value = 1500.9f;
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV_SetBandwidth(ctx(), 120), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu().BandwidthCommands(), std::vector<uint16_t>{120});
  // The fraction of 1500.9 is cut, not rounded: 1500 is 0x05DC, sent low byte first in four bytes.
  const McuPersonality::MemoryWrite exposure{0x401C, 0x81, {0xDC, 0x05, 0x00, 0x00}};  // 1500
  EXPECT_EQ(mcu().memory_writes(), std::vector<McuPersonality::MemoryWrite>{exposure});
  EXPECT_EQ(def().ExposureTime.value, 1500.0f) << "read back from the camera's leader";
}

TEST_F(ZvGp, WithoutRegisterAccessNothingIsSent) {
  // Without register access nothing is sent.
  auto& dal_slots = ctx()->DAL_context->handlers;
  // Both pointers are saved so that each can be missing alone while the other is in place; either
  // gap must be enough to refuse the call.
  const auto set_reg = dal_slots.SetReg;
  const auto get_reg = dal_slots.GetReg;
  dal_slots.SetReg = nullptr;
  EXPECT_EQ(SAL_USB_ZV_SetBandwidth(ctx(), 300), GC_ERR_NOT_IMPLEMENTED);
  dal_slots.SetReg = set_reg;
  dal_slots.GetReg = nullptr;
  EXPECT_EQ(SAL_USB_ZV_SetBandwidth(ctx(), 300), GC_ERR_NOT_IMPLEMENTED);
  dal_slots.GetReg = get_reg;
  EXPECT_TRUE(mcu().BandwidthCommands().empty());
  EXPECT_EQ(ctx()->DAL_context->mcu_bandwidth, 0u);
  EXPECT_TRUE(g_slots.exposures.empty());
}

TEST_F(ZvGp, AFailedExposureLeavesTheNewBandwidthInForce) {
  // The exposure comes after the bandwidth is recorded, so its failure becomes the answer but does
  // not roll the bandwidth back.
  g_slots.exposure_answer = GC_ERR_INVALID_VALUE;
  EXPECT_EQ(SAL_USB_ZV_SetBandwidth(ctx(), 77), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(ctx()->DAL_context->mcu_bandwidth, 77u);
  EXPECT_EQ(g_slots.exposures.size(), 1u);
}

TEST_F(ZvGp, ARefusedBandwidthIsNotRecordedAndTheExposureIsLeftAlone) {
  // A value other than 0 tells a field left alone from one that was cleared.
  ctx()->DAL_context->mcu_bandwidth = 55;
  mcu().FailCommand(0xFE);
  EXPECT_NE(SAL_USB_ZV_SetBandwidth(ctx(), 300), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->DAL_context->mcu_bandwidth, 55u);
  EXPECT_TRUE(g_slots.exposures.empty());
}

// ---------------------------------------------------------------------------
// The fill.

using slot_table_test::SlotAt;

TEST(ZvGpFill, WritesExactlyItsTwentyFiveSlots) {
  auto ctx = std::make_unique<SAL_Context>();
  // With every slot zeroed first, a non-null slot afterwards was written by the fill.
  std::memset(&ctx->handlers, 0, sizeof(ctx->handlers));
  SAL_USB_ZV_GP_Fill_Handlers(ctx.get());
  std::vector<std::string> written;
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (SlotAt(ctx->handlers, slot) != nullptr) written.push_back(SAL_HandlerSlotNames[slot]);
  }
  const std::vector<std::string> expected = {
      "SetPixelFormat",     "IsPixelFormat_Settable", "SetBinningHorizontal",
      "GetBinningHorizontal", "SetBinningVertical",   "GetBinningVertical",
      "SetDecimationVertical", "GetDecimationVertical", "SetBinningSelector",
      "SetReverseY",        "SetDPUnitSelector",      "GetDPUnitSelector",
      "SetDPProcSelector",  "GetDPProcSelector",      "SetDPParamSelector",
      "GetDPParamSelector", "SetDPParamValue",        "GetDPParamValue",
      "SetExposureTime",    "GetExposureTime",        "SetMultiSlopeMode",
      "SetGainSelector",    "SetGain",                "GetGain",
      "Initialize"};
  // Sorted copies compare the sets of names, so neither the slot order nor the order of the list
  // above matters.
  std::vector<std::string> sorted_written = written, sorted_expected = expected;
  std::sort(sorted_written.begin(), sorted_written.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted_written, sorted_expected);
  EXPECT_EQ(written.size(), SAL_USB_ZV_GP_SLOT_COUNT);
  // The name check only shows that a slot is filled; these two also check which function is in it.
  EXPECT_EQ(ctx->handlers.SetDPParamValue, SAL_USB_ZV_GP_SetDPParamValue);
  EXPECT_EQ(ctx->handlers.Initialize, SAL_USB_ZV_GP_Initialize);
}

// ---------------------------------------------------------------------------
// The table's life.

TEST(ZvGpTable, ARecreatedTableIsZeroedAndTheCloseFreesIt) {
  auto cal = std::make_unique<CAL_Context>();
  // CreateSpecContext releases a table that is already there, so the pointer must be null before
  // the first call.
  std::memset(&cal->SAL_ctx.spec_contexts, 0, sizeof(cal->SAL_ctx.spec_contexts));
  SAL_Context* ctx = &cal->SAL_ctx;
  ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx), GC_ERR_SUCCESS);
  // A value other than 0 is needed, or the zero expected after the second creation would prove
  // nothing.
  SAL_USB_ZV_GP_SetDPValue(ctx, 1, 1, 1, 3);
  // Initialize again: the old table goes (the leak check sees it), the new
  // one starts at zero.
  ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->spec_contexts.spec_context2.size, 288u);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx), 0u);
  // The camera's close frees the sensor layer's buffers, this table among
  // them; a leak would fail the run under the sanitizer.
  EAL_FreeSensorLayerBuffers(cal.get());
  EXPECT_EQ(ctx->spec_contexts.spec_context2.ptr, nullptr);
  EXPECT_EQ(ctx->spec_contexts.spec_context2.size, 0u);
  EXPECT_EQ(SAL_USB_ZV_GP_GetSpecContext(ctx), nullptr);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx), 0u) << "no table: the accessors answer 0";
}

}  // namespace

}  // namespace sal_usb_zv_gp_test
