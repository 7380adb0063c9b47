// The lens features on the lens's byte log: aperture by f-number and by
// position, focus moves with their step encoding, infinity and macro, focal
// length, the feature selector rules with image stabilisation, the name and
// serial getters, and the raw exchange.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Layers/LAL/LAL_EF.h"
#include "tests/Layers/LAL/lal_test_rig.h"
#include "tests/support/log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
// Allocations above 64 MiB fail instead of aborting, so that the raw
// exchange meets a failed allocation.
extern "C" const char* __asan_default_options() {
  // The address sanitizer's runtime looks this function up by its C name, which is why it stands
  // outside the namespaces. The first option turns a refused allocation into a null result, the
  // second sets the size from which allocations are refused.
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

namespace {

using laltest::Bytes;
using laltest::Cat;
using laltest::EfOptions;
using laltest::kEfAck;
using laltest::kRfAck;
using laltest::Mount;
using laltest::RfOptions;
using laltest::Rig;
using laltest::Zeros;

// Turns a mount into the matching lens, so that tests can loop over both mounts with one body.
fakehw::LensControllerModel::Options OptionsFor(Mount mount) {
  return mount == Mount::kEF ? EfOptions() : RfOptions();
}

// A lens with the aperture range 16 to 88.
fakehw::LensControllerModel::Options WideRange(Mount mount) {
  // The two mounts encode a position differently. An EF byte is the position plus 8, so 24 and 96
  // mean 16 and 88; an RF word is the position times 32, so 512 and 2816 mean the same. Both
  // lenses therefore report one range, f/2 to f/45, and share one set of expected positions.
  auto options = OptionsFor(mount);
  options.lens.ef_range_min = 8 + 16;
  options.lens.ef_range_max = 8 + 88;
  options.lens.rf_avo = 16 * 32;
  options.lens.rf_avmax = 88 * 32;
  return options;
}

const char* MountName(Mount m) { return m == Mount::kEF ? "EF" : "RF"; }

// ---- the table ----

TEST(LensApertureTable, RisesFromF1ToF45) {
  EXPECT_EQ(1.0, LAL_ApertureValues[0]);
  EXPECT_EQ(45.0, LAL_ApertureValues[LAL_APERTURE_INDEX_LAST]);
  // The rise must be strict: with two equal neighbours an f-number would no longer belong to a
  // single position.
  for (uint32_t i = 1; i < LAL_APERTURE_VALUE_COUNT; ++i) {
    EXPECT_LT(LAL_ApertureValues[i - 1], LAL_ApertureValues[i]) << i;
  }
  // Every eighth position is a whole stop: f-numbers double every 16.
  EXPECT_EQ(2.0, LAL_ApertureValues[16]);
  EXPECT_EQ(4.0, LAL_ApertureValues[32]);
  EXPECT_EQ(8.0, LAL_ApertureValues[48]);
  EXPECT_EQ(16.0, LAL_ApertureValues[64]);
  EXPECT_EQ(32.0, LAL_ApertureValues[80]);
}

// ---- aperture ----

TEST(LensAperture, FNumberMovesToTheNearestPosition) {
  // The aperture starts at 16, so 2.17 lands on 18 and travels as the step 2, and 40.75 lands on
  // 86 as the step 70. Values at or beyond an end do not travel as steps: 1.2 and 2.0 send 0x80
  // for fully open, 50.0 sends 0x58 for fully closed. That 2.0 is exactly the minimum shows that
  // the limit itself counts as the end.
  struct Case {
    float f_number;
    int32_t position;  // where the aperture ends
    Bytes ef;          // the EF exchange (acknowledge follows)
    Bytes rf;          // the RF command (acknowledge follows)
  } cases[] = {
      {2.17f, 18, {0x07, 0x13, 0x02, 0x00, 0x00, 0x00}, {0x13, 0x02, 0x00}},
      {1.2f, 16, Cat({{0x13, 0x80}, Zeros(6)}), {0x13, 0x80, 0x00}},
      {50.0f, 88, Cat({{0x13, 0x58}, Zeros(6)}), {0x13, 0x58, 0x00}},
      // 40.75 lies as near 40 (85) as 41.5 (86): a tie goes to the higher.
      {40.75f, 86, {0x07, 0x13, 70, 0x00, 0x00, 0x00}, {0x13, 70, 0x00}},
      {2.0f, 16, Cat({{0x13, 0x80}, Zeros(6)}), {0x13, 0x80, 0x00}},
  };
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    for (const Case& c : cases) {
      // Steps are relative to the current position, so each case needs a fresh lens standing at
      // 16; on a shared one the expected bytes would depend on the case before.
      Rig rig(WideRange(mount));
      ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
      ASSERT_EQ(16u, rig.ctx()->aperture_index_current);
      rig.Mark();
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureValue(rig.ctx(), c.f_number))
          << MountName(mount) << " f/" << c.f_number;
      const Bytes expected = mount == Mount::kEF ? Cat({c.ef, kEfAck}) : Cat({c.rf, kRfAck});
      EXPECT_EQ(expected, rig.SentSinceMark()) << MountName(mount) << " f/" << c.f_number;
      EXPECT_EQ(static_cast<uint32_t>(c.position), rig.ctx()->aperture_index_current);
      EXPECT_EQ(c.position, rig.lens().aperture_position()) << MountName(mount);
      // The getter answers with the table's f-number for the position reached, not with the number
      // asked for: after 50.0 it reads 45.
      float value = 0;
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureValue(rig.ctx(), &value));
      EXPECT_FLOAT_EQ(static_cast<float>(LAL_ApertureValues[c.position]), value);
    }
  }
}

// From 30 to 20 is a step of -10, which as a byte is 256 - 10 = 246, or 0xF6.
TEST(LensAperture, BackwardStepTravelsAsEightBitTwosComplement) {
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    Rig rig(WideRange(mount));
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
    // Closes the aperture first to make room for a step back. The target 20 lies above the minimum
    // of 16, so the move is a real step and not the fully open code.
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureIndex(rig.ctx(), 30));
    rig.Mark();
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureIndex(rig.ctx(), 20));
    const Bytes expected = mount == Mount::kEF
                               ? Cat({{0x07, 0x13, 0xF6, 0x00, 0x00, 0x00}, kEfAck})
                               : Cat({{0x13, 0xF6, 0x00}, kRfAck});
    EXPECT_EQ(expected, rig.SentSinceMark()) << MountName(mount);
    EXPECT_EQ(20, rig.lens().aperture_position());
    uint32_t index = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureIndex(rig.ctx(), &index));
    EXPECT_EQ(20u, index);
  }
}

// With the range 20 to 60, a step is sent just for targets strictly between the ends. 20 and 60
// themselves already use the codes for fully open and fully closed, and 0, 61 or 4000 end at the
// nearer limit instead of being refused.
TEST(LensAperture, IndexOutsideTheRangeOpensOrClosesFully) {
  auto options = EfOptions();
  options.lens.ef_range_min = 8 + 20;
  options.lens.ef_range_max = 8 + 60;
  struct Case {
    uint32_t index;
    uint8_t code;
    uint32_t position;
  } cases[] = {{0, 0x80, 20}, {20, 0x80, 20}, {60, 0x58, 60}, {61, 0x58, 60}, {4000, 0x58, 60}};
  for (const Case& c : cases) {
    Rig rig(options);
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
    // Starts from the middle, so that both ends are a real move away and the stored position has
    // to change.
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureIndex(rig.ctx(), 40));
    rig.Mark();
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureIndex(rig.ctx(), c.index)) << c.index;
    EXPECT_EQ(Cat({{0x13, c.code}, Zeros(6), kEfAck}), rig.SentSinceMark()) << c.index;
    EXPECT_EQ(c.position, rig.ctx()->aperture_index_current) << c.index;
  }
}

// The stored position may change only once the lens has acknowledged. Later steps are worked out
// from it, so a position taken over too early would send every following relative move to the
// wrong place. Both setters are checked, the second with a target that uses the fully open code.
TEST(LensAperture, AFailedMoveKeepsThePosition) {
  Rig rig(WideRange(Mount::kEF));
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureIndex(rig.ctx(), 30));
  rig.lens().SetAnswering(false);
  EXPECT_EQ(GC_ERR_IO, rig.h().SetLensApertureIndex(rig.ctx(), 40));
  EXPECT_EQ(30u, rig.ctx()->aperture_index_current);
  EXPECT_EQ(GC_ERR_IO, rig.h().SetLensApertureValue(rig.ctx(), 1.0f));
  EXPECT_EQ(30u, rig.ctx()->aperture_index_current);
}

TEST(LensAperture, RangeGettersStoreWhatTheLensReportsAndTableReadsStayInside) {
  // The index is the decoded report, not limited to the table. EF takes 8 off the byte and stops
  // at 0: 3 gives 0, 250 gives 242. RF divides by 32 and drops the rest: 0x0E00 gives 112, 0x1000
  // gives 128, 0xFFFF gives 2047.
  struct Case {
    const char* name;
    Mount mount;
    uint8_t ef_min, ef_max;
    uint16_t rf_avo, rf_avmax;
    uint32_t index_min, index_max;  // as the lens reports them
    // The f-numbers are limited where the indexes are not: a position past the last table entry
    // reads as that entry, 45. Inside the table they follow the index, so 0 is 1.0, 16 is 2.0 and
    // 32 is 4.0.
    float value_min, value_max;
  } cases[] = {
      {"EF 16 to 88", Mount::kEF, 24, 96, 0, 0, 16, 88, 2.0f, 45.0f},
      {"EF byte below 8", Mount::kEF, 3, 40, 0, 0, 0, 32, 1.0f, 4.0f},
      {"EF byte beyond the table", Mount::kEF, 24, 250, 0, 0, 16, 242, 2.0f, 45.0f},
      {"RF AVMAX 0x0E00", Mount::kRF, 0, 0, 0x0200, 0x0E00, 16, 112, 2.0f, 45.0f},
      {"RF AVO beyond the table", Mount::kRF, 0, 0, 0x1000, 0xFFFF, 128, 2047, 45.0f, 45.0f},
  };
  for (const Case& c : cases) {
    auto options = OptionsFor(c.mount);
    // Switches on with an ordinary range, 16 to 72 for both mounts. The figures of the case come
    // in afterwards, so a getter that answered from the range stored at switch-on would be caught.
    options.lens.ef_range_min = 24;
    options.lens.ef_range_max = 80;
    options.lens.rf_avo = 16 * 32;
    options.lens.rf_avmax = 72 * 32;
    Rig rig(options);
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn()) << c.name;
    // The lens reports another range from now on.
    rig.lens().lens().ef_range_min = c.ef_min;
    rig.lens().lens().ef_range_max = c.ef_max;
    rig.lens().lens().rf_avo = c.rf_avo;
    rig.lens().lens().rf_avmax = c.rf_avmax;

    uint32_t index = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureIndex_Min(rig.ctx(), &index)) << c.name;
    EXPECT_EQ(c.index_min, index) << c.name;
    // The getter also stores what it read in the context, so asking for a limit changes the limits
    // that later moves are compared with.
    EXPECT_EQ(c.index_min, rig.ctx()->aperture_index_min) << c.name;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureIndex_Max(rig.ctx(), &index)) << c.name;
    EXPECT_EQ(c.index_max, index) << c.name;
    EXPECT_EQ(c.index_max, rig.ctx()->aperture_index_max) << c.name;

    float value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureValue_Min(rig.ctx(), &value)) << c.name;
    EXPECT_FLOAT_EQ(c.value_min, value) << c.name;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureValue_Max(rig.ctx(), &value)) << c.name;
    EXPECT_FLOAT_EQ(c.value_max, value) << c.name;
    // A move by f-number compares against the limited range.
    EXPECT_EQ(GC_ERR_SUCCESS, rig.h().SetLensApertureValue(rig.ctx(), 100.0f)) << c.name;
    // This read is the critical one: with a reported range such as 128 to 2047, an unlimited
    // position would index far outside the table.
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureValue(rig.ctx(), &value)) << c.name;
    EXPECT_LE(value, 45.0f) << c.name;
  }
}

TEST(LensAperture, RangeQueryIsTheExchangeOrTheCommand) {
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    Rig rig(OptionsFor(mount));
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
    rig.Mark();
    uint32_t index = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensApertureIndex_Min(rig.ctx(), &index));
    // The EF query is one 17-byte exchange with 0xB0 at its thirteenth byte; the RF query is the
    // two command bytes followed by eight zeros. Each ends with the acknowledge of its mount.
    const Bytes expected = mount == Mount::kEF ? Cat({Zeros(12), {0xB0}, Zeros(4), kEfAck})
                                               : Cat({{0x3F, 0x25}, Zeros(8), kRfAck});
    EXPECT_EQ(expected, rig.SentSinceMark()) << MountName(mount);
  }
}

// ---- getters and setters of a lens that is not switched on ----

// Reads a getter's output as a double; a null `got` passes a null output.
template <typename T>
std::function<GC_ERROR(LAL_Context*, double*)> ReadAs(GC_ERROR (*getter)(LAL_Context*, T*)) {
  // T follows from the getter's signature, so getters of float, int32_t and uint32_t fit into one
  // table of cases. The function pointer is captured by value and stays valid in the stored
  // std::function.
  return [getter](LAL_Context* ctx, double* got) {
    // Hands the null on to the getter itself. Passing the local value instead would hide the
    // getter's own null check from the test.
    if (got == nullptr) return getter(ctx, nullptr);
    T value{};
    const GC_ERROR r = getter(ctx, &value);
    *got = static_cast<double>(value);
    return r;
  };
}


// A lens that is not switched on has nothing to report: every getter that
// needs the lens answers -1002 and sends nothing; the aperture limits it
// would have stored stay as they are.
TEST(LensNotSwitchedOn, GettersRefuseAndLeaveTheLimitsAlone) {
  struct Case {
    const char* function;
    std::function<GC_ERROR(LAL_Context*, double*)> read;
  };
  const Case cases[] = {
      {"GetLensApertureValue", ReadAs(LAL_EF_GetLensApertureValue)},
      {"GetLensApertureValue_Min", ReadAs(LAL_EF_GetLensApertureValue_Min)},
      {"GetLensApertureValue_Max", ReadAs(LAL_EF_GetLensApertureValue_Max)},
      {"GetLensApertureIndex", ReadAs(LAL_EF_GetLensApertureIndex)},
      {"GetLensApertureIndex_Min", ReadAs(LAL_EF_GetLensApertureIndex_Min)},
      {"GetLensApertureIndex_Max", ReadAs(LAL_EF_GetLensApertureIndex_Max)},
      {"GetLensFocalLength", ReadAs(LAL_EF_GetLensFocalLength)},
      {"GetLensFocalLength_Min", ReadAs(LAL_EF_GetLensFocalLength_Min)},
      {"GetLensFocalLength_Max", ReadAs(LAL_EF_GetLensFocalLength_Max)},
      {"GetLensFeature", ReadAs(LAL_EF_GetLensFeature)},
  };
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(MountName(mount)) + " " + c.function);
      Rig rig(WideRange(mount));
      // Switching on first fills the limits with 16 and 88. After the switch-off they are still
      // there, which gives the test something a refused getter could wrongly overwrite.
      ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
      ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());
      rig.Mark();
      rig.ctx()->feature_selector = 4;  // image stabilisation: no lens traffic when on
      const uint32_t min_before = rig.ctx()->aperture_index_min;
      const uint32_t max_before = rig.ctx()->aperture_index_max;
      ASSERT_EQ(16u, min_before);
      ASSERT_EQ(88u, max_before);
      double value = -1;
      GC_ERROR r = GC_ERR_SUCCESS;
      // The captured log text is dropped here; what counts is the code, the limits and the byte
      // log.
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = c.read(rig.ctx(), &value); });
      EXPECT_EQ(GC_ERR_NOT_INITIALIZED, r);
      EXPECT_EQ(min_before, rig.ctx()->aperture_index_min);
      EXPECT_EQ(max_before, rig.ctx()->aperture_index_max);
      // The mark was set after the switch-off, so the bytes of switching on and off do not count.
      EXPECT_TRUE(rig.SentSinceMark().empty());
    }
  }
}

TEST(LensNotSwitchedOn, SettersRefuse) {
  Rig rig(EfOptions());
  float value = -1;
  GC_ERROR r = GC_ERR_SUCCESS;
  // LoggedAt runs the call and returns the text logged meanwhile, so the result has to come out
  // through the captured `r`.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = rig.h().SetLensApertureIndex(rig.ctx(), 20);
  });
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, r);
  EXPECT_NE(std::string::npos, log.find("Lens are not initialized.")) << log;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, rig.h().SetLensApertureValue(rig.ctx(), 4.0f));
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, rig.h().LensFocusMove(rig.ctx()));
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, rig.h().SetLensFeature(rig.ctx(), 1.0f));
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, rig.h().GetLensFocusDistance_Min(rig.ctx(), &value));
  // This lens was not switched on at all, so the whole byte log must be empty and no mark is
  // needed.
  EXPECT_TRUE(rig.lens().sent().empty());
}

TEST(LensNotSwitchedOn, RfGettersThatSendACommandRefuse) {
  Rig rig(RfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());
  float value = -1;
  uint32_t index = 0;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, rig.h().GetLensFocalLength(rig.ctx(), &value));
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, rig.h().GetLensApertureIndex_Max(rig.ctx(), &index));
  // A refused getter leaves the caller's variable as it was; the -1 put in beforehand makes that
  // visible.
  EXPECT_EQ(-1.0f, value);
}

// ---- focus ----

TEST(LensFocus, MovementValueTravelsInTheLensEncoding) {
  struct Case {
    // Forward steps go out as a plain 16-bit number, high byte first: 300 is 0x012C. Backward
    // steps invert the bits of the distance: 1 becomes 0xFFFE and 100 becomes 0xFF9B, one less
    // than the two's complement 0xFF9C. The two ends of the range are no step counts but commands
    // of their own, 0x05 and 0x06.
    int32_t value;
    Bytes ef;   // EF exchange
    Bytes rf;   // RF command
    // 2500 - 100 gives 2400 and 2500 + 300 gives 2800. 2500 + 9999 would pass the far limit, so
    // the modelled focus stops at 5000.
    int32_t position;  // focus after the move, from 2500 (limits 0 and 5000)
  } cases[] = {
      {-1, Cat({Zeros(5), {0x44, 0xFF, 0xFE}, Zeros(7)}), {0x44, 0xFF, 0xFE, 0x00}, 2499},
      {-100, Cat({Zeros(5), {0x44, 0xFF, 0x9B}, Zeros(7)}), {0x44, 0xFF, 0x9B, 0x00}, 2400},
      {300, Cat({Zeros(5), {0x44, 0x01, 0x2C}, Zeros(7)}), {0x44, 0x01, 0x2C, 0x00}, 2800},
      {9999, Cat({Zeros(5), {0x44, 0x27, 0x0F}, Zeros(7)}), {0x44, 0x27, 0x0F, 0x00}, 5000},
      {10000, Cat({{0x05}, Zeros(5)}), {0x05, 0x00, 0x00}, 5000},
      {-10000, Cat({{0x06}, Zeros(5)}), {0x06, 0x00, 0x00}, 0},
  };
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    for (const Case& c : cases) {
      Rig rig(OptionsFor(mount));
      ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFocusMovementValue(rig.ctx(), c.value));
      // Marked after the value is set, so the log holds the bytes of the move alone.
      rig.Mark();
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().LensFocusMove(rig.ctx())) << c.value;
      const Bytes expected = mount == Mount::kEF ? Cat({c.ef, kEfAck}) : Cat({c.rf, kRfAck});
      EXPECT_EQ(expected, rig.SentSinceMark()) << MountName(mount) << " " << c.value;
      EXPECT_EQ(c.position, rig.lens().focus_position()) << MountName(mount) << " " << c.value;
      // The move does not use up the stored value, so a second move without a new value would go
      // the same distance again.
      int32_t stored = 0;
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFocusMovementValue(rig.ctx(), &stored));
      EXPECT_EQ(c.value, stored);
    }
  }
}

// The lens stays off here: the range is fixed and needs no exchange.
TEST(LensFocus, MovementRangeAndItsNullOutput) {
  Rig rig(EfOptions());
  int32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFocusMovementValue_Min(rig.ctx(), &v));
  EXPECT_EQ(-10000, v);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFocusMovementValue_Max(rig.ctx(), &v));
  EXPECT_EQ(10000, v);
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = rig.h().GetLensFocusMovementValue(rig.ctx(), nullptr);
  });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
  EXPECT_NE(std::string::npos, log.find("movement_steps is zero")) << log;
}

// The movement value, its range, the feature selector and the feature range
// answer from the context also while the lens is off, and name a missing
// output in the fatal form of the lens layer.
TEST(LensGetters, SettingsAndRangesAnswerWhileOffAndNameTheirNullOutput) {
  struct Case {
    const char* function;
    std::function<GC_ERROR(LAL_Context*, double*)> read;
    double expected;
    const char* missing;
  };
  const Case cases[] = {
      {"LAL_EF_GetLensFocusMovementValue", ReadAs(LAL_EF_GetLensFocusMovementValue), -123,
       "movement_steps is zero"},
      {"LAL_EF_GetLensFocusMovementValue_Min", ReadAs(LAL_EF_GetLensFocusMovementValue_Min),
       -10000, "movement_steps is zero"},
      {"LAL_EF_GetLensFocusMovementValue_Max", ReadAs(LAL_EF_GetLensFocusMovementValue_Max),
       10000, "movement_steps is zero"},
      {"LAL_EF_GetLensFeatureSelector", ReadAs(LAL_EF_GetLensFeatureSelector), 5,
       "value is zero"},
      {"LAL_EF_GetLensFeature_Min", ReadAs(LAL_EF_GetLensFeature_Min), 0, "value is zero"},
      {"LAL_EF_GetLensFeature_Max", ReadAs(LAL_EF_GetLensFeature_Max), 1, "value is zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    Rig rig(EfOptions());
    // States the switched-off condition outright and plants a step value and a selector that
    // cannot be mistaken for defaults.
    rig.ctx()->initialized = 0;
    rig.ctx()->focus_movement_value = -123;
    rig.ctx()->feature_selector = 5;
    // 99 is none of the expected values, so a getter that reports success without storing anything
    // fails the test.
    double got = 99;
    ASSERT_EQ(GC_ERR_SUCCESS, c.read(rig.ctx(), &got));
    EXPECT_EQ(c.expected, got);

    GC_ERROR r = GC_ERR_SUCCESS;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.read(rig.ctx(), nullptr); });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
    // Compares the complete log, not a part of it, so a second message or a changed function name
    // also fails.
    EXPECT_EQ("kvAPI: kvFGenTL Fatal error: " + std::string(c.missing) +
                  " in:../Layers/LAL/LAL_EF.cpp " + c.function + "/Line:0\n",
              log);

    // The output is valid this time, so the message can come only from the missing context.
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.read(nullptr, &got); });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
    EXPECT_EQ("kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/LAL/LAL_EF.cpp " +
                  std::string(c.function) + "/Line:0\n",
              log);
  }
}

// The range getter does talk to the lens, but its answer is "not implemented" whether or not the
// lens has a range. A failure of the exchange takes precedence over that answer.
TEST(LensFocus, DistanceIsNotImplementedAfterTheRangeExchange) {
  for (const bool present : {true, false}) {
    auto options = EfOptions();
    options.lens.focus_distance_range = present;
    Rig rig(options);
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
    rig.Mark();
    float value = 0;
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      r = rig.h().GetLensFocusDistance_Max(rig.ctx(), &value);
    });
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, r);
    EXPECT_EQ(Cat({Zeros(10), {0xC2}, Zeros(5), kEfAck}), rig.SentSinceMark());
    // Compares two truth values: the warning must be there when the lens has no range and must be
    // missing when it has one.
    EXPECT_EQ(!present, log.find("LAL_EF_GetFocusDistanceRangeFromLens - Warning: Not available "
                                 "on the lens connected. LensFocusDistance will not work.\n") !=
                            std::string::npos)
        << log;
    // The setter and the getter of the current distance give the same answer as the range getter.
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, rig.h().SetLensFocusDistance(rig.ctx(), 1.0f));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, rig.h().GetLensFocusDistance(rig.ctx(), &value));
  }
  // A failed exchange answers its own code.
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  rig.lens().SetAnswering(false);
  float value = 0;
  // With the lens silent the I/O error comes through and is not covered by the "not implemented"
  // that follows a good exchange.
  EXPECT_EQ(GC_ERR_IO, rig.h().GetLensFocusDistance_Min(rig.ctx(), &value));
}

// ---- focal length ----

TEST(LensFocalLength, AnswerIsValidUnlessHighIsFFOrLowIsZero) {
  struct Case {
    // The length is high * 256 + low: 0x01 and 0x2C give 256 + 44 = 300 mm. A low byte of 0 counts
    // as no answer whatever the high byte says, which is why 0x01 and 0x00 fail.
    uint8_t high, low;
    GC_ERROR result;
    float millimetres;
  } cases[] = {
      {0x00, 50, GC_ERR_SUCCESS, 50.0f},
      {0x01, 0x2C, GC_ERR_SUCCESS, 300.0f},
      {0x01, 0x00, GC_ERR_IO, 0.0f},  // 256 mm cannot be told from "no answer"
      {0xFF, 0x10, GC_ERR_IO, 0.0f},
  };
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    for (const Case& c : cases) {
      auto options = OptionsFor(mount);
      options.lens.focal_high = c.high;
      options.lens.focal_low = c.low;
      Rig rig(options);
      ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
      rig.Mark();
      float value = 0;
      GC_ERROR r = GC_ERR_SUCCESS;
      const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
        r = rig.h().GetLensFocalLength(rig.ctx(), &value);
      });
      EXPECT_EQ(c.result, r) << MountName(mount) << " " << int(c.high) << "/" << int(c.low);
      EXPECT_EQ(c.millimetres, value);
      // The warning has to appear exactly when the call fails, so both a missing and a needless
      // one are caught.
      EXPECT_EQ(c.result != GC_ERR_SUCCESS,
                log.find("LAL_EF_GetLensFocalLength - Warning: Failed to read current focal "
                         "length.\n") != std::string::npos);
      // The bytes are the same for good and bad answers: validity is judged after the full
      // exchange and its acknowledge, so a bad answer does not leave the lens in mid-exchange.
      const Bytes expected = mount == Mount::kEF ? Cat({Zeros(10), {0xA0}, Zeros(6), kEfAck})
                                                 : Cat({{0xA0, 0x00, 0x00}, kRfAck});
      EXPECT_EQ(expected, rig.SentSinceMark());
    }
  }
}

TEST(LensFocalLength, RangeComesFromTheSwitchOnAndTheSetterIsNotImplemented) {
  auto options = EfOptions();
  options.lens.focal_min = 70;
  options.lens.focal_max = 300;
  Rig rig(options);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  // Marked after the switch-on, which is when the range is fetched. The empty log at the end shows
  // that the two getters answer from stored values and that the setter refuses without touching
  // the lens.
  rig.Mark();
  float value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFocalLength_Min(rig.ctx(), &value));
  EXPECT_EQ(70.0f, value);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFocalLength_Max(rig.ctx(), &value));
  EXPECT_EQ(300.0f, value);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, rig.h().SetLensFocalLength(rig.ctx(), 100.0f));
  EXPECT_TRUE(rig.SentSinceMark().empty());
}

// ---- feature selector and features ----

TEST(LensFeature, SelectorAcceptsOneToSix) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  // 0 is refused here although the context holds it after open, so a client cannot go back to
  // "nothing selected".
  for (uint32_t selector : {0u, 7u, 100u}) {
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      r = rig.h().SetLensFeatureSelector(rig.ctx(), selector);
    });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r) << selector;
    EXPECT_NE(std::string::npos,
              log.find("LAL_EF_SetLensFeatureSelector - Error: Feature not implemented:" +
                       std::to_string(selector)))
        << log;
  }
  // Acceptance does not mean that the feature works: 3 can be selected, but writing it answers
  // "not implemented" and reading it gives 0.
  for (uint32_t selector = 1; selector <= 6; ++selector) {
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeatureSelector(rig.ctx(), selector));
    uint32_t read = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFeatureSelector(rig.ctx(), &read));
    EXPECT_EQ(selector, read);
  }
}

TEST(LensFeature, WritesBySelector) {
  // Selector 4, image stabilisation, is missing because it is the one that can be written. The
  // others fall into three groups: unknown, read only, and not implemented, each with its own
  // code.
  struct Case {
    uint32_t selector;
    GC_ERROR result;
    const char* message;
  } cases[] = {
      {0, GC_ERR_INVALID_PARAMETER, "LAL_EF_SetLensFeature - Error: Feature not implemented:0"},
      {1, GC_ERR_ACCESS_DENIED, "LAL_EF_GetLensFeature - Error: Feature is read only:1"},
      {2, GC_ERR_ACCESS_DENIED, "Feature is read only:2"},
      {3, GC_ERR_NOT_IMPLEMENTED, "LAL_EF_GetLensFeature - Error: Feature is not implemented:3"},
      {5, GC_ERR_ACCESS_DENIED, "Feature is read only:5"},
      {6, GC_ERR_ACCESS_DENIED, "Feature is read only:6"},
  };
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  rig.Mark();
  for (const Case& c : cases) {
    // Written straight into the context, since the selector's setter would refuse 0.
    rig.ctx()->feature_selector = c.selector;  // 0 is its value after open
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { r = rig.h().SetLensFeature(rig.ctx(), 1.0f); });
    EXPECT_EQ(c.result, r) << c.selector;
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
  }
  EXPECT_TRUE(rig.SentSinceMark().empty());
}

TEST(LensFeature, ReadsBySelectorOnBothMounts) {
  struct Case {
    uint32_t selector;
    // Each flag drives one selector: 1 reads the motorised focus, 2 whether the focus stands at a
    // limit, 5 the stabiliser switch and 6 whether the lens is a zoom. Selector 3 reads 0 even
    // with all four set.
    bool motorised, stabiliser_switch, at_limit, zoom;
    float value;
  } cases[] = {
      {1, true, false, false, false, 1.0f},  {1, false, false, false, false, 0.0f},
      {2, true, false, true, false, 1.0f},   {2, true, false, false, false, 0.0f},
      {3, true, true, true, true, 0.0f},     {5, true, true, false, false, 1.0f},
      {5, true, false, false, false, 0.0f},  {6, true, false, false, true, 1.0f},
      {6, true, false, false, false, 0.0f},
  };
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    for (const Case& c : cases) {
      auto options = OptionsFor(mount);
      options.lens.motorised_focus = c.motorised;
      options.lens.stabiliser_switch = c.stabiliser_switch;
      // 0 is one of the two focus limits, and 1234 lies between 0 and 5000.
      options.lens.focus_start = c.at_limit ? 0 : 1234;
      // The zoom case changes the EF type byte and the focal range together, so that one table of
      // cases serves both mounts.
      options.lens.ef_type = c.zoom ? 0x91 : 0x81;
      options.lens.focal_max = c.zoom ? 200 : 50;
      Rig rig(options);
      ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeatureSelector(rig.ctx(), c.selector));
      float value = -1;
      ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFeature(rig.ctx(), &value))
          << MountName(mount) << " selector " << c.selector;
      EXPECT_EQ(c.value, value) << MountName(mount) << " selector " << c.selector;
    }
  }
}

// An unknown selector is refused, but the output is set to 0 first; the 5 put in beforehand shows
// it. The range getters do not look at the selector and answer 0 and 1 all the same.
TEST(LensFeature, SelectorZeroAfterOpenClearsTheOutputAndRefuses) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  rig.ctx()->feature_selector = 0;
  float value = 5;
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_ERROR, [&] { r = rig.h().GetLensFeature(rig.ctx(), &value); });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
  EXPECT_EQ(0.0f, value);
  EXPECT_NE(std::string::npos, log.find("LAL_EF_GetLensFeature - Error: Feature not "
                                        "implemented:0"))
      << log;
  float limit = -1;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFeature_Min(rig.ctx(), &limit));
  EXPECT_EQ(0.0f, limit);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFeature_Max(rig.ctx(), &limit));
  EXPECT_EQ(1.0f, limit);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, rig.h().GetLensFeature_Max(rig.ctx(), nullptr));
}

TEST(LensFeature, StabilisationOnEfIsAnExchangeOnRfOnlyTheFlag) {
  // The whole log of two "on" calls, then of two "off" calls. Each sequence stands there once: the
  // second call finds the flag already as wanted and sends nothing.
  const Bytes on = Cat({{0x0A, 0x0A, 0x0A, 0x0A}, Zeros(5), {0x0F, 0xC0, 0x91, 0xA9}, Zeros(9),
                        kEfAck});
  const Bytes off = Cat({Zeros(4), {0x08}, Zeros(8), kEfAck});
  for (const Mount mount : {Mount::kEF, Mount::kRF}) {
    Rig rig(OptionsFor(mount));
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeatureSelector(rig.ctx(), 4));
    rig.Mark();
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeature(rig.ctx(), 1.0f));
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeature(rig.ctx(), 2.0f));  // already on
    float value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensFeature(rig.ctx(), &value));
    // Any stored "on" reads back as 1, also after 2.0 was written.
    EXPECT_EQ(1.0f, value);
    // Copied before the next mark, which would otherwise move the start past these bytes.
    const Bytes after_on = rig.SentSinceMark();
    rig.Mark();
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeature(rig.ctx(), 0.0f));
    ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeature(rig.ctx(), 0.0f));  // already off
    EXPECT_EQ(0, rig.ctx()->image_stabilization_enabled);
    if (mount == Mount::kEF) {
      EXPECT_EQ(on, after_on);
      EXPECT_EQ(off, rig.SentSinceMark());
    } else {
      // On an RF lens the setting lives in the context flag alone, so the log stays empty in both
      // directions.
      EXPECT_TRUE(after_on.empty());
      EXPECT_TRUE(rig.SentSinceMark().empty());
    }
  }
  // The EF flag follows the lens's acknowledge.
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeatureSelector(rig.ctx(), 4));
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensFeature(rig.ctx(), 1.0f));
  EXPECT_TRUE(rig.lens().stabiliser_enabled());
  rig.lens().SetAnswering(false);
  EXPECT_EQ(GC_ERR_IO, rig.h().SetLensFeature(rig.ctx(), 0.0f));
  // The flag keeps saying "on" because the lens did not confirm the change. Cleared too early, it
  // would make the next "off" look already done, and the lens would not be told again.
  EXPECT_EQ(1, rig.ctx()->image_stabilization_enabled);
}

// ---- names ----

TEST(LensNames, GettersNeedSupportAndRoomForTheZero) {
  // Room for the closing zero is required: the serial has 10 characters and needs 11 bytes, "RF
  // 35mm" has 7 and needs 8. One byte less is refused as a whole; the text is not cut to fit.
  auto options = RfOptions();
  options.lens.name = "RF 35mm";
  Rig rig(options);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());  // the getters need no lens traffic
  struct Case {
    bool serial;
    uint64_t size;
    GC_ERROR result;
    const char* text;
  } cases[] = {
      {true, 11, GC_ERR_SUCCESS, "1234567890"},
      {true, 64, GC_ERR_SUCCESS, "1234567890"},
      {true, 10, GC_ERR_BUFFER_TOO_SMALL, ""},
      {false, 8, GC_ERR_SUCCESS, "RF 35mm"},
      {false, 7, GC_ERR_BUFFER_TOO_SMALL, ""},
  };
  for (const Case& c : cases) {
    // The filler shows whether a refused call wrote anything, and the exact length lets a memory
    // checker catch a write past the end.
    std::vector<char> buffer(c.size, '#');
    const GC_ERROR r = c.serial ? rig.h().GetLensSerialNumber(rig.ctx(), buffer.data(), c.size)
                                : rig.h().GetLensModelName(rig.ctx(), buffer.data(), c.size);
    EXPECT_EQ(c.result, r) << (c.serial ? "serial " : "name ") << c.size;
    if (r == GC_ERR_SUCCESS) {
      EXPECT_STREQ(c.text, buffer.data());
    } else {
      EXPECT_EQ('#', buffer[0]) << "nothing is copied";
    }
  }
  char text[16];
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, rig.h().GetLensModelName(rig.ctx(), nullptr, 16));

  // Clears the flag while the serial read at switch-on is still in the context, so the refusal can
  // come only from the flag.
  rig.ctx()->serial_number_supported = 0;
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    r = rig.h().GetLensSerialNumber(rig.ctx(), text, sizeof text);
  });
  EXPECT_EQ(GC_ERR_NOT_AVAILABLE, r);
  EXPECT_NE(std::string::npos,
            log.find("LAL_GetLensSerialNumber - lens serial number acquisition is not supported "
                     "by this lens model\n"))
      << log;
}

// The lens is switched on, so the refusal is about what this lens offers and not about its state.
TEST(LensNames, EfLensReportsNeither) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  char text[64];
  EXPECT_EQ(GC_ERR_NOT_AVAILABLE, rig.h().GetLensModelName(rig.ctx(), text, sizeof text));
  EXPECT_EQ(GC_ERR_NOT_AVAILABLE, rig.h().GetLensSerialNumber(rig.ctx(), text, sizeof text));
}

// ---- raw exchange ----

TEST(LensCommData, BytesGoOutAsTheyAreAndTheAnswerIsKept) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  rig.Mark();
  const uint8_t bytes[5] = {0x0A, 0x00, 0x13, 0x05, 0x00};
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensCommData(rig.ctx(), bytes, 5));
  EXPECT_EQ(Bytes(bytes, bytes + 5), rig.SentSinceMark()) << "no acknowledge follows";
  EXPECT_EQ(5u, rig.ctx()->comm_data_count);

  uint8_t answer[8] = {};
  // The size is room on the way in and count on the way out. With 4 for an answer of 5 bytes the
  // call is refused and the size stays 4, so the caller does not learn the needed size from it.
  uint64_t size = 4;
  EXPECT_EQ(GC_ERR_BUFFER_TOO_SMALL, rig.h().GetLensCommData(rig.ctx(), answer, &size));
  EXPECT_EQ(4u, size);
  size = sizeof answer;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensCommData(rig.ctx(), answer, &size));
  EXPECT_EQ(5u, size);
  // 0xAA after 0x0A, the echo of 0x13 after it, then nothing.
  const Bytes expected = {0x00, 0xAA, 0x00, 0x13, 0x00};
  EXPECT_EQ(expected, Bytes(answer, answer + 5));

  // The same count reuses the array, another count replaces it; no
  // initialisation test.
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());
  const uint8_t more[5] = {0x00, 0x0A, 0x00, 0x00, 0x00};
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensCommData(rig.ctx(), more, 5));
  const uint8_t two[2] = {0x00, 0x00};
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensCommData(rig.ctx(), two, 2));
  size = sizeof answer;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensCommData(rig.ctx(), answer, &size));
  // The count follows the latest exchange, so the five bytes of the one before are no longer
  // reported.
  EXPECT_EQ(2u, size);

  // A switch-on frees the data.
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  EXPECT_EQ(nullptr, rig.ctx()->comm_data);
}

// Missing pointers and a count of 0 are errors, while asking before the first exchange is not:
// that succeeds, and the size goes from 1 to 0.
TEST(LensCommData, RefusesMissingArguments) {
  Rig rig(EfOptions());
  const uint8_t bytes[1] = {0};
  uint8_t out[1];
  uint64_t size = 1;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, rig.h().SetLensCommData(rig.ctx(), nullptr, 1));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, rig.h().SetLensCommData(rig.ctx(), bytes, 0));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, rig.h().GetLensCommData(rig.ctx(), nullptr, &size));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, rig.h().GetLensCommData(rig.ctx(), out, nullptr));
  // Nothing exchanged yet: an empty answer.
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensCommData(rig.ctx(), out, &size));
  EXPECT_EQ(0u, size);
}

TEST(LensCommData, AFailedAllocationKeepsThePreviousExchange) {
#if !defined(__SANITIZE_ADDRESS__)
  // Without the limit an allocation of this size would normally succeed, and there would be no
  // failure to test.
  GTEST_SKIP() << "needs the address sanitizer's allocation limit";
#else
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  const uint8_t bytes[3] = {0x0A, 0x00, 0x00};
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().SetLensCommData(rig.ctx(), bytes, 3));
  // Kept to compare addresses: the same pointer after the failure means that the old array was
  // neither freed nor replaced.
  const uint32_t* before = rig.ctx()->comm_data;
  const size_t sent = rig.lens().transfer_count();
  // 20 million elements of 4 bytes pass the 64 MiB limit.
  const std::vector<uint8_t> large(20u * 1000u * 1000u, 0);
  // Each byte takes a 4-byte element, so the call asks for 80000000 bytes, above the limit of
  // 67108864. The input vector needs just 20000000 and stays below it, so the failure falls inside
  // the call and not in the test.
  EXPECT_EQ(GC_ERR_OUT_OF_MEMORY, rig.h().SetLensCommData(rig.ctx(), large.data(), large.size()));
  EXPECT_EQ(before, rig.ctx()->comm_data);
  EXPECT_EQ(3u, rig.ctx()->comm_data_count);
  // The allocation comes before the exchange: had bytes gone out first, the lens would have acted
  // on a command whose answer could not be kept.
  EXPECT_EQ(sent, rig.lens().transfer_count());
  uint8_t answer[3] = {};
  uint64_t size = 3;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensCommData(rig.ctx(), answer, &size));
  EXPECT_EQ(0xAA, answer[1]);
#endif
}

}  // namespace
