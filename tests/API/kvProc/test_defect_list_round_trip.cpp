// FACTORY and USER0 lists of many readout modes written as text and handed
// to a fresh processor come back the same.
#include <random>
#include <string>
#include <vector>

#include "tests/API/kvProc/defect_list_test_support.h"

namespace kvtest {
namespace {

// Fills one bad-pixel stage with random defects under a series of readout modes, then feeds its
// written texts to a second stage and compares the lists mode by mode. Modes draws the modes,
// ApplyMode switches the stage to each through its parameters, and the defects added next belong
// to that mode. One generator with a fixed seed runs through all of it, so adding or removing a
// draw shifts the data that follows.
constexpr uint32_t kFullWidth = 400;
constexpr uint32_t kFullHeight = 300;

// Puts a mode into the stage through its parameters and the list selector
// command.
void ApplyMode(ImageProcessor& stage, const BPL_MODE& mode) {
  // The index doubles as the selector value, so stage_s must stay at 0, stage_f at 1 and stage_sw
  // at 2.
  const BPL_STAGE* stages[3] = {&mode.stage_s, &mode.stage_f, &mode.stage_sw};
  for (uint32_t k = 0; k < 3; ++k) {
    const BPL_STAGE& s = *stages[k];
    // The factor parameters name no stage, so both selectors must be set first. Moving them
    // together also keeps the subsampling orders, which go to the binning selector's stage too,
    // inside stage k.
    ASSERT_EQ(Set(stage, "BinningSelector", k), KVPR_OK);
    ASSERT_EQ(Set(stage, "DecimationSelector", k), KVPR_OK);
    ASSERT_EQ(Set(stage, "BinningHorizontal", s.bin_h), KVPR_OK);
    ASSERT_EQ(Set(stage, "BinningVertical", s.bin_v), KVPR_OK);
    // The mode holds ten-thousandths while the parameter takes the factor: 15000 is set as 1.5.
    ASSERT_EQ(Set(stage, "BinningHorizontalFloat", s.bin_h_float / 10000.0), KVPR_OK);
    ASSERT_EQ(Set(stage, "BinningVerticalFloat", s.bin_v_float / 10000.0), KVPR_OK);
    ASSERT_EQ(Set(stage, "BinningHorizontalPattern", s.bin_h_pattern), KVPR_OK);
    ASSERT_EQ(Set(stage, "BinningVerticalPattern", s.bin_v_pattern), KVPR_OK);
    ASSERT_EQ(Set(stage, "DecimationHorizontal", s.dec_h), KVPR_OK);
    ASSERT_EQ(Set(stage, "DecimationVertical", s.dec_v), KVPR_OK);
    ASSERT_EQ(Set(stage, "DecimationHorizontalPattern", s.dec_h_pattern), KVPR_OK);
    ASSERT_EQ(Set(stage, "DecimationVerticalPattern", s.dec_v_pattern), KVPR_OK);
    ASSERT_EQ(Set(stage, "SubsamplingHorizontalOrder", s.sub_h_order), KVPR_OK);
    ASSERT_EQ(Set(stage, "SubsamplingVerticalOrder", s.sub_v_order), KVPR_OK);
  }
  ASSERT_EQ(Set(stage, "ProcessInputNumberImageTaps", mode.taps), KVPR_OK);
  ASSERT_EQ(Command(stage, kCmdListSelector, mode.list_selector), KVPR_OK);
}

// Fields that are not drawn keep their identity values. Without fractional the float draws are
// skipped altogether, so they use up no random numbers.
BPL_STAGE RandomStage(std::mt19937& random, bool fractional) {
  BPL_STAGE s = BPL_IdentityStage();
  s.bin_h = 1 + random() % 2;
  s.bin_v = 1 + random() % 2;
  s.dec_h = 1 + random() % 2;
  s.dec_v = 1 + random() % 2;
  if (fractional && random() % 2 == 0) s.bin_h_float = 15000;
  if (fractional && random() % 3 == 0) s.bin_v_float = 12500;
  s.bin_h_pattern = 1 + random() % 2;
  s.dec_v_pattern = 1 + random() % 2;
  s.sub_h_order = random() % 2;
  return s;
}

std::vector<BPL_MODE> Modes(std::mt19937& random) {
  std::vector<BPL_MODE> modes;
  // FACTORY: plain and sensor-stage modes only (others are custom lists).
  modes.push_back(BPL_IdentityMode(kBplSelectorFactory));
  for (int i = 0; i < 3; ++i) {
    BPL_MODE m = BPL_IdentityMode(kBplSelectorFactory);
    m.stage_s = RandomStage(random, false);
    m.stage_s.bin_h = 2;  // an active stage, so taps tell modes apart
    m.taps = 1u << (random() % 3);
    modes.push_back(m);
  }
  // USER0: any of the three stages.
  modes.push_back(BPL_IdentityMode(kBplSelectorUser0));
  for (int i = 0; i < 4; ++i) {
    BPL_MODE m = BPL_IdentityMode(kBplSelectorUser0);
    m.stage_s = RandomStage(random, true);
    m.stage_f = RandomStage(random, true);
    m.stage_sw = RandomStage(random, true);
    // Keeps stage F away from identity whatever was drawn above.
    m.stage_f.dec_h = 2;
    m.taps = 1u << (random() % 3);
    modes.push_back(m);
  }
  return modes;
}

TEST(DefectListRoundTrip, FactoryAndUserListsOfManyModes) {
  std::mt19937 random(1131);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto stage = MakeBadPixelStage();
    SetFullSize(*stage, kFullWidth, kFullHeight);
    const std::vector<BPL_MODE> modes = Modes(random);
    for (const BPL_MODE& mode : modes) {
      ApplyMode(*stage, mode);
      // A failed ASSERT in ApplyMode returns only from that helper, so the test has to stop itself
      // here.
      if (HasFatalFailure()) return;
      const int32_t azc_x = static_cast<int32_t>(random() % 40);
      const int32_t azc_y = static_cast<int32_t>(random() % 40);
      ASSERT_EQ(Set(*stage, "BadPixelsCorrectionAbsoluteOffsetX", azc_x), KVPR_OK);
      ASSERT_EQ(Set(*stage, "BadPixelsCorrectionAbsoluteOffsetY", azc_y), KVPR_OK);
      ASSERT_EQ(Set(*stage, "ProcessInputImageColorMosaic", random() % 4), KVPR_OK);
      const uint32_t points = random() % 40;
      for (uint32_t i = 0; i < points; ++i) {
        // Defect positions include the offset: with azc_x 39, x runs from 39 to 438.
        ASSERT_EQ(AddDefect(*stage, kBplTypePoint, azc_x + random() % kFullWidth,
                            azc_y + random() % kFullHeight, random() % 3),
                  KVPR_OK);
      }
      // The count is drawn once in the loop header; drawing it in the condition would change it on
      // each pass.
      for (uint32_t i = 0, n = random() % 4; i < n; ++i) {
        ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, azc_x + random() % kFullWidth, 0, random() % 3),
                  KVPR_OK);
      }
      for (uint32_t i = 0, n = random() % 4; i < n; ++i) {
        ASSERT_EQ(AddDefect(*stage, kBplTypeRow, 0, azc_y + random() % kFullHeight, random() % 3),
                  KVPR_OK);
      }
    }
    const WrittenText factory = WriteText(*stage, kBplSelectorFactory, false, 4096, 1, "model",
                                          "serial", "1.0");
    const WrittenText user = WriteText(*stage, kBplSelectorUser0, false, 4096, 1);
    ASSERT_EQ(factory.result, KV_OK);
    ASSERT_EQ(user.result, KV_OK);

    auto fresh = MakeBadPixelStage();
    // The written blocks carry no list selector, so it must be commanded before each text to
    // decide which lists receive the defects.
    ASSERT_EQ(Command(*fresh, kCmdListSelector, kBplSelectorFactory), KVPR_OK);
    ASSERT_EQ(HandText(*fresh, factory.text), KVPR_OK);
    ASSERT_EQ(Command(*fresh, kCmdListSelector, kBplSelectorUser0), KVPR_OK);
    ASSERT_EQ(HandText(*fresh, user.text), KVPR_OK);

    BPL_ENV* env = EnvOf(*stage);
    uint32_t compared = 0;
    for (uint32_t i = 0; i < env->list_count; ++i) {
      const BADITEMSLIST& original = env->lists[i];
      // The writer gives no block to a list without defects, so such a list has no copy to look
      // for.
      if (original.custom != 0 || BPL_DefectCount(original) == 0) continue;
      if (original.mode.list_selector == kBplSelectorInCamera) continue;
      SCOPED_TRACE("list " + std::to_string(i));
      const BADITEMSLIST* copy = ListOfMode(*fresh, original.mode);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(DefectsOf(*copy), DefectsOf(original));
      EXPECT_EQ(copy->azc_x, original.azc_x);
      EXPECT_EQ(copy->azc_y, original.azc_y);
      // SetFullSize was not called on the fresh stage, so these sizes check the W and H lines of
      // the text.
      EXPECT_EQ(copy->full_width, kFullWidth);
      EXPECT_EQ(copy->full_height, kFullHeight);
      ++compared;
    }
    // Nine modes are applied, but two random ones may coincide and a mode may draw no defects, so
    // fewer lists can be compared.
    EXPECT_GE(compared, 6u);
    // Nothing more came back than was written.
    uint32_t fresh_defects = 0;
    // The loop above looks up only the modes of the original. The totals also catch defects that
    // landed in some other list.
    for (uint32_t i = 0; i < EnvOf(*fresh)->list_count; ++i) {
      fresh_defects += BPL_DefectCount(EnvOf(*fresh)->lists[i]);
    }
    uint32_t original_defects = 0;
    for (uint32_t i = 0; i < env->list_count; ++i) {
      const BADITEMSLIST& l = env->lists[i];
      if (l.custom == 0 && l.mode.list_selector != kBplSelectorInCamera) {
        original_defects += BPL_DefectCount(l);
      }
    }
    EXPECT_EQ(fresh_defects, original_defects);
  }
}

}  // namespace
}  // namespace kvtest
