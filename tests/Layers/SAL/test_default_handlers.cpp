// The default handlers by member kind: what they answer from the camera
// definition, what they write and what they log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "sal_defaults_test_support.h"

using sal_test::LogCapture;

namespace {

// Drives the default handlers through the slots of a zero-filled context: a test fills blocks of
// the camera definition, calls handlers from the table and compares return code, output and
// captured log text. Handlers read the definition at call time, so a block must be set before the
// call that depends on it. The trace level is shared with the log capture, so the fixture saves,
// raises and restores it around each test. Parameterised suites build on the same fixture, and a
// few tests replace a slot to show which defaults call through the table instead of reading the
// definition.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each test gets its own context, so a changed definition or a replaced slot can't reach the next
// test. A block that a test doesn't touch has its available flag at 0 and answers as an absent
// feature.
class DefaultHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level must be saved before it is overwritten, since TearDown puts back whatever is
    // stored here.
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;  // a test's own capture lowers it
    ctx_ = sal_test::MakeZeroContext();
    // A fatal assertion returns from SetUp, so the fill below is never handed a null context.
    ASSERT_NE(ctx_, nullptr);
    SAL_Default_Fill_Handlers(ctx_.get());
  }
  SAL_Context* ctx() { return ctx_.get(); }
  // This accessor and h() go through ctx_ on every call, so they follow it when a test assigns a
  // new context. Both return references, which lets tests edit blocks and replace slots in place.
  SAL_CameraDefinition& def() { return ctx_->definition; }
  SAL_Handlers& h() { return ctx_->handlers; }
  // Runs after the test body has ended, when a capture declared there is already destroyed, so the
  // saved level is the last one written.
  void TearDown() override { TraceLevel = saved_level_; }

  sal_test::ContextPtr ctx_;
  uint8_t saved_level_ = KV_DL_WARNING;
};

// ---------------------------------------------------------------------------
// Flag 0: every kind answers "not available" and leaves the output alone.

struct AbsentCase {
  const char* feature;
};

class AbsentFeature : public DefaultHandlers, public ::testing::WithParamInterface<AbsentCase> {};

// The descriptor row decides which slots are called, so one body serves texts, integers, floats
// and enumerations. The context is left as SetUp made it: no test step makes the feature
// available.
TEST_P(AbsentFeature, GettersRefuseChecksRefuseSettersNotImplemented) {
  const SAL_FeatureDescriptor* row = SAL_FindFeature(GetParam().feature);
  ASSERT_NE(row, nullptr);
  for (uint16_t op : {SAL_OP_GET, SAL_OP_GET_MIN, SAL_OP_GET_MAX, SAL_OP_GET_INC}) {
    // A row has slots only for the operations in its mask; the others are skipped before SlotOf is
    // asked for them.
    if (!(row->operations & op)) continue;
    const auto r = sal_test::CallGetter(*ctx(), *row, sal_test::SlotOf(*row, op));
    EXPECT_EQ(r.code, GC_ERR_NOT_AVAILABLE) << row->name << " op " << op;
    EXPECT_TRUE(r.output_untouched) << row->name << " op " << op;
  }
  if (row->operations & SAL_OP_IS_SETTABLE) {
    // A check on an absent feature answers with a different code than a getter does: "not
    // settable", not "not available".
    EXPECT_EQ(sal_test::CallSettable(*ctx(), *row, 0), KVGC_ERR_PARAM_NOT_SETTABLE);
  }
  if (row->operations & SAL_OP_SET) {
    const uint32_t slot = sal_test::SlotOf(*row, SAL_OP_SET);
    int32_t code = 0;
    // The setter signatures differ by value type, and a function pointer must be called through
    // its own type, so the cast follows the row's type.
    if (row->type == SAL_VALUE_F32) {
      code = sal_test::SlotAs<SAL_SetF32Fn>(*ctx(), slot)(ctx(), 0.0f);
    } else if (row->type == SAL_VALUE_TEXT) {
      code = sal_test::SlotAs<SAL_SetTextFn>(*ctx(), slot)(ctx(), "x", 1);
    } else {
      code = sal_test::SlotAs<SAL_SetU32Fn>(*ctx(), slot)(ctx(), 0);
    }
    // Setters answer the same way with the flag at 0 as with the flag at 1: texts are denied and
    // the other kinds report "not implemented", not "not available".
    EXPECT_EQ(code, row->type == SAL_VALUE_TEXT ? GC_ERR_ACCESS_DENIED : GC_ERR_NOT_IMPLEMENTED)
        << row->name;
  }
}

// The feature name becomes the test's suffix. GoogleTest accepts only letters, digits and
// underscores there and needs each name to be unique, so a feature can be listed once.
INSTANTIATE_TEST_SUITE_P(EveryKind, AbsentFeature,
                         ::testing::Values(AbsentCase{"DeviceUserID"}, AbsentCase{"Width"},
                                           AbsentCase{"TLParamsLocked"},
                                           AbsentCase{"ExposureTime"}, AbsentCase{"TimeStamp"},
                                           AbsentCase{"PixelFormat"}, AbsentCase{"ReverseX"},
                                           AbsentCase{"BinningHorizontal"},
                                           AbsentCase{"ProbeValue"},
                                           AbsentCase{"DeviceConnectionStatus"}),
                         [](const auto& info) { return std::string(info.param.feature); });

TEST_F(DefaultHandlers, AbsentGetterLogsItsOwnName) {
  LogCapture log(KV_DL_TRACE);
  uint32_t out = 7;
  EXPECT_EQ(h().GetSensorOutputChannelCount_Inc(ctx(), &out), GC_ERR_NOT_AVAILABLE);
  // The array has no terminator, so it is checked by element. A handler that wrote even an empty
  // string would replace the 'a'.
  char text[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(h().GetDeviceSerialNumber(ctx(), text, sizeof(text)), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Take(),
            "kvAPI: SAL_DefH_GetSensorOutputChannelCount_Inc - error: feature not available on "
            "this camera\n"
            "kvAPI: SAL_DefH_GetDeviceSerialNumber - error: feature not available on this "
            "camera\n");
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(text[0], 'a');
}

// ---------------------------------------------------------------------------
// Unsigned ranges: range and increment, compared as unsigned 32-bit words.

struct RangeCase {
  // The message is given without the "kvAPI: " prefix, which the test adds. An empty message means
  // that the log must stay empty, not that it goes unchecked.
  uint32_t min, max, inc, value;
  int32_t code;
  const char* message;  // logged at severity 4, or "" for none
};

class RangeCheck : public DefaultHandlers, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeCheck, AgainstMinMaxAndIncrement) {
  const RangeCase& c = GetParam();
  // The fields are value, min, max, inc and available, in that order. The current value is set to
  // the minimum and plays no part in the expected result.
  def().Width = SAL_FeatureRangeU32{c.min, c.min, c.max, c.inc, 1};
  LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(h().IsWidth_Settable(ctx(), c.value), c.code);
  const std::string logged = log.Take();
  EXPECT_EQ(logged, c.message[0] != 0 ? std::string("kvAPI: ") + c.message : std::string());
}

// With min 0 and inc 4, value 9 leaves 9 % 4 = 1 and is refused, while with min 3 value 11 passes
// because 11 - 3 = 8 is a multiple of 4. Value 1 against min 2 fails both tests and is reported as
// out of range, so the range is tested before the increment. The comparison is unsigned, but the
// message prints the value as signed, hence -1 for 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Width, RangeCheck,
    ::testing::Values(
        RangeCase{0, 100, 4, 8, GC_ERR_SUCCESS, ""}, RangeCase{0, 100, 4, 0, GC_ERR_SUCCESS, ""},
        RangeCase{0, 100, 4, 100, GC_ERR_SUCCESS, ""},
        RangeCase{0, 100, 4, 9, GC_ERR_INVALID_VALUE,
                  "SAL_DefH_IsWidth_Settable error: out of increment val:9 (min:0,inc:4)\n"},
        RangeCase{0, 100, 4, 104, GC_ERR_INVALID_VALUE,
                  "SAL_DefH_IsWidth_Settable error: out of range 104 (0,100)\n"},
        RangeCase{0, 100, 0, 9, GC_ERR_SUCCESS, ""},
        // The increment is counted from the minimum.
        RangeCase{2, 16, 2, 8, GC_ERR_SUCCESS, ""},
        RangeCase{2, 16, 2, 7, GC_ERR_INVALID_VALUE,
                  "SAL_DefH_IsWidth_Settable error: out of increment val:7 (min:2,inc:2)\n"},
        RangeCase{3, 99, 4, 11, GC_ERR_SUCCESS, ""},
        RangeCase{2, 16, 2, 1, GC_ERR_INVALID_VALUE,
                  "SAL_DefH_IsWidth_Settable error: out of range 1 (2,16)\n"},
        RangeCase{2, 16, 2, 18, GC_ERR_INVALID_VALUE,
                  "SAL_DefH_IsWidth_Settable error: out of range 18 (2,16)\n"},
        // -1 of a signed caller is the largest unsigned word: out of range.
        RangeCase{0, 100, 4, 0xFFFFFFFFu, GC_ERR_INVALID_VALUE,
                  "SAL_DefH_IsWidth_Settable error: out of range -1 (0,100)\n"},
        RangeCase{0, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, GC_ERR_SUCCESS, ""}));

// With only the flag set, min and max are both 0, so 0 is the one value inside the range, and inc
// 0 means that no increment test follows.
TEST_F(DefaultHandlers, RangeWithoutLimitsAcceptsOnlyZero) {
  // A feature that the definition only makes available (TLParamsLocked).
  def().TLParamsLocked.available = 1;
  EXPECT_EQ(h().IsTLParamsLocked_Settable(ctx(), 0), GC_ERR_SUCCESS);
  LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(h().IsTLParamsLocked_Settable(ctx(), 1), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(log.Take(), "kvAPI: SAL_DefH_IsTLParamsLocked_Settable error: out of range 1 (0,0)\n");
  uint32_t out = 9;
  EXPECT_EQ(h().GetTLParamsLocked(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 0u);
  // Passing the settable check doesn't make a feature writable: 0 was accepted above, yet the
  // default setter still refuses it.
  EXPECT_EQ(h().SetTLParamsLocked(ctx(), 0), GC_ERR_NOT_IMPLEMENTED);
}

// The capture is opened at trace level because successful getters log at that severity. The space
// before each newline is part of the expected text.
TEST_F(DefaultHandlers, RangeGettersAnswerEachComponent) {
  def().Width = SAL_FeatureRangeU32{640, 16, 2048, 16, 1};
  uint32_t value = 0, min = 0, max = 0, inc = 0;
  LogCapture log(KV_DL_TRACE);
  EXPECT_EQ(h().GetWidth(ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(h().GetWidth_Min(ctx(), &min), GC_ERR_SUCCESS);
  EXPECT_EQ(h().GetWidth_Max(ctx(), &max), GC_ERR_SUCCESS);
  EXPECT_EQ(h().GetWidth_Inc(ctx(), &inc), GC_ERR_SUCCESS);
  EXPECT_EQ(log.Take(),
            "kvAPI: SAL_DefH GetWidth Value:640 \n"
            "kvAPI: SAL_DefH GetWidth_Min Value:16 \n"
            "kvAPI: SAL_DefH GetWidth_Max Value:2048 \n"
            "kvAPI: SAL_DefH GetWidth_Inc Value:16 \n");
  EXPECT_EQ(value, 640u);
  EXPECT_EQ(min, 16u);
  EXPECT_EQ(max, 2048u);
  EXPECT_EQ(inc, 16u);
}

TEST_F(DefaultHandlers, TimeStampAnswersSixtyFourBitWords) {
  // Both numbers need more than 32 bits: cut to a 32-bit word, the value would read 2 and the
  // maximum 0.
  def().TimeStamp = SAL_FeatureRangeU64{0x1'0000'0002ull, 0, 0x7'0000'0000ull, 0, 1};
  uint64_t value = 0, max = 0;
  EXPECT_EQ(h().GetTimeStamp(ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(h().GetTimeStamp_Max(ctx(), &max), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x1'0000'0002ull);
  EXPECT_EQ(max, 0x7'0000'0000ull);
}

// Increment getters of features whose increment the definitions may leave
// out now answer one: the definition's increment, or 1 where it holds 0.
TEST_F(DefaultHandlers, IncrementGettersWithoutOwnValueWriteIncrementOrOne) {
  // The marker is neither 0 nor 1, so a getter that reported success without writing its output
  // would be noticed.
  uint32_t out = 0xDEAD;
  def().BinningHorizontal.available = 1;
  EXPECT_EQ(h().GetBinningHorizontal_Inc(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 1u);
  // An increment held by the definition wins over the substitute: 2 is answered as 2, and only 0
  // is turned into 1.
  def().BinningHorizontal.inc = 2;
  EXPECT_EQ(h().GetBinningHorizontal_Inc(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 2u);
  // PayloadSize: the definitions set only its flag.
  def().PayloadSize.available = 1;
  out = 0xDEAD;
  EXPECT_EQ(h().GetPayloadSize_Inc(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 1u);
  uint64_t ts = 0xDEAD;
  def().TimeStamp.available = 1;
  EXPECT_EQ(h().GetTimeStamp_Inc(ctx(), &ts), GC_ERR_SUCCESS);
  EXPECT_EQ(ts, 1u);
  def().TimeStamp.inc = 4;
  EXPECT_EQ(h().GetTimeStamp_Inc(ctx(), &ts), GC_ERR_SUCCESS);
  EXPECT_EQ(ts, 4u);
}

// Walks the whole descriptor table, so a new feature with an increment slot is covered without a
// change here.
TEST_F(DefaultHandlers, EveryIncrementGetterThatSucceedsWritesItsOutput) {
  // Available with inc 0: the ordinary getters answer 0, the others 1;
  // none may leave the sentinel.
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (!(row.operations & SAL_OP_GET_INC)) continue;
    SCOPED_TRACE(row.name);
    // A new context for each row keeps one feature available at a time. Its handler table has to
    // be filled again, since the fixture filled only the context that is replaced here.
    ctx_ = sal_test::MakeZeroContext();
    SAL_Default_Fill_Handlers(ctx());
    // The row's position in the table also selects its entry in the offsets table, so both must
    // keep the same order. The subtraction works only because the loop takes rows by reference; a
    // copy would lie outside the array.
    const size_t index = static_cast<size_t>(&row - SAL_FeatureDescriptors);
    // The available flag sits at the end of each range block.
    unsigned char* block = reinterpret_cast<unsigned char*>(&def()) +
                           SAL_DefinitionBlockOffsets[index];
    // The flag sits at another offset in a block of 64-bit words, so the cast must match the row's
    // type or the write would land in a different field.
    if (row.type == SAL_VALUE_U64) {
      reinterpret_cast<SAL_FeatureRangeU64*>(block)->available = 1;
    } else {
      reinterpret_cast<SAL_FeatureRangeU32*>(block)->available = 1;
    }
    const auto r = sal_test::CallGetter(*ctx(), row, sal_test::SlotOf(row, SAL_OP_GET_INC));
    EXPECT_EQ(r.code, GC_ERR_SUCCESS);
    EXPECT_FALSE(r.output_untouched);
    // The definition holds inc 0 in every case, so the row's flag alone decides between the
    // substitute 1 and the plain 0.
    EXPECT_EQ(r.value, (row.flags & SAL_FLAG_INC_NOT_WRITTEN) ? 1.0 : 0.0);
  }
}

// ---------------------------------------------------------------------------
// Float ranges: no increment; NaN and infinities outside every range.

struct FloatCase {
  float value;
  int32_t code;
};

class FloatCheck : public DefaultHandlers, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(FloatCheck, RangeOnly) {
  // The block has inc 1, yet 10.5 is expected to pass although it lies half a step above the
  // minimum of 10: the float check ignores the increment.
  def().ExposureTime = SAL_FeatureRangeF32{100.0f, 10.0f, 1000.0f, 1, 1};
  EXPECT_EQ(h().IsExposureTime_Settable(ctx(), GetParam().value), GetParam().code)
      << GetParam().value;
}

// Both limits belong to the range. NaN compares false with everything, so a check written as
// "below min or above max" would let it through; the check has to accept only what is proven to
// lie inside. The negated NaN covers the other sign bit.
INSTANTIATE_TEST_SUITE_P(ExposureTime, FloatCheck,
                         ::testing::Values(FloatCase{10.0f, GC_ERR_SUCCESS},
                                           FloatCase{10.5f, GC_ERR_SUCCESS},
                                           FloatCase{1000.0f, GC_ERR_SUCCESS},
                                           FloatCase{9.99f, GC_ERR_INVALID_VALUE},
                                           FloatCase{1000.01f, GC_ERR_INVALID_VALUE},
                                           FloatCase{kNaN, GC_ERR_INVALID_VALUE},
                                           FloatCase{-kNaN, GC_ERR_INVALID_VALUE},
                                           FloatCase{kInf, GC_ERR_INVALID_VALUE},
                                           FloatCase{-kInf, GC_ERR_INVALID_VALUE}));

TEST_F(DefaultHandlers, FloatMessagesAndGetters) {
  // The values have exact binary forms, so the six printed decimals and the equality comparisons
  // below need no tolerance.
  def().DeviceClockFrequency = SAL_FeatureRangeF32{75.5f, 70.25f, 80.0f, 1, 1};
  LogCapture log(KV_DL_TRACE);
  EXPECT_EQ(h().IsDeviceClockFrequency_Settable(ctx(), 90.0f), GC_ERR_INVALID_VALUE);
  float min = 0;
  EXPECT_EQ(h().GetDeviceClockFrequency_Min(ctx(), &min), GC_ERR_SUCCESS);
  // 1.5 lies below the minimum of 70.25, yet the answer is "not implemented" and not "invalid
  // value": this setter doesn't run the range check first.
  EXPECT_EQ(h().SetDeviceClockFrequency(ctx(), 1.5f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.Take(),
            "kvAPI: SAL_DefH_IsDeviceClockFrequency_Settable error: out of range 90.000000 "
            "(70.250000,80.000000)\n"
            "kvAPI: SAL_DefH GetDeviceClockFrequency_Min Value:70.250000 \n"
            "kvAPI: SAL_DefH SetDeviceClockFrequency Value:1.500000 - Error: Not implemented\n");
  EXPECT_EQ(min, 70.25f);
  EXPECT_EQ(def().DeviceClockFrequency.value, 75.5f);  // nothing stored
}

// ---------------------------------------------------------------------------
// Enumerations.

const uint32_t kOptions125[] = {1, 2, 5};
// Enumeration blocks hold a pointer to their options, not a copy, so the lists must outlive every
// context that refers to them.
const uint32_t kOptionZero[] = {0};

struct EnumCase {
  const uint32_t* list;
  uint32_t count;
  uint32_t code;
  int32_t expected;
};

class EnumCheck : public DefaultHandlers, public ::testing::WithParamInterface<EnumCase> {};

TEST_P(EnumCheck, CodeInTheList) {
  const EnumCase& c = GetParam();
  // The count is tested before the list is read, because one case passes a null list with count 0.
  def().TriggerSource = SAL_FeatureEnum{c.count ? c.list[0] : 0, c.list, c.count, 1};
  EXPECT_EQ(h().IsTriggerSource_Settable(ctx(), c.code), c.expected);
}

// Code 3 lies between the options 2 and 5 and is still refused, so membership counts and not a
// range. In the last case the code equals the block's current value 0 and is refused too: the
// current value isn't an implicit option.
INSTANTIATE_TEST_SUITE_P(
    TriggerSource, EnumCheck,
    ::testing::Values(EnumCase{kOptions125, 3, 1, GC_ERR_SUCCESS},
                      EnumCase{kOptions125, 3, 5, GC_ERR_SUCCESS},
                      EnumCase{kOptions125, 3, 3, KVGC_ERR_PARAM_NOT_SETTABLE},
                      EnumCase{kOptions125, 3, 0xFFFFFFFFu, KVGC_ERR_PARAM_NOT_SETTABLE},
                      // Only the first count entries are options.
                      EnumCase{kOptions125, 2, 5, KVGC_ERR_PARAM_NOT_SETTABLE},
                      EnumCase{kOptions125, 0, 1, KVGC_ERR_PARAM_NOT_SETTABLE},
                      EnumCase{nullptr, 0, 0, KVGC_ERR_PARAM_NOT_SETTABLE}));

// The enumeration check traces the candidate it was asked about. Its refusal shows only in the
// return code, with no error line, unlike the range checks.
TEST_F(DefaultHandlers, EnumerationGetterAndTraceOfTheCandidate) {
  def().TriggerSource = SAL_FeatureEnum{2, kOptions125, 3, 1};
  LogCapture log(KV_DL_TRACE);
  EXPECT_EQ(h().IsTriggerSource_Settable(ctx(), 3), KVGC_ERR_PARAM_NOT_SETTABLE);
  uint32_t out = 0;
  EXPECT_EQ(h().GetTriggerSource(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(log.Take(),
            "kvAPI: SAL_DefH_IsTriggerSource_Settable enum value: 3\n"
            "kvAPI: SAL_DefH GetTriggerSource Value:2 \n");
  EXPECT_EQ(out, 2u);
}

TEST_F(DefaultHandlers, EnumerationSetterWithSeveralOptionsIsNotImplemented) {
  // Code 1 is in the list, so the refusal below comes from the setter itself and not from the
  // option check.
  def().DeviceFirmwareVersionSelector = SAL_FeatureEnum{0, kOptions125, 3, 1};
  LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(h().SetDeviceFirmwareVersionSelector(ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.Take(),
            "kvAPI: SAL_DefH SetDeviceFirmwareVersionSelector Value:1 - Error: Not "
            "implemented\n");
}

TEST_F(DefaultHandlers, OneCodeEnumerationSetterAcceptsItsCodeAndStoresNothing) {
  def().DeviceClockSelector = SAL_FeatureEnum{0, kOptionZero, 1, 1};
  EXPECT_EQ(h().SetDeviceClockSelector(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(def().DeviceClockSelector.value, 0u);
  LogCapture log(KV_DL_FATAL);
  // The setter hands back the code of the failed check unchanged and logs a fatal line that names
  // the setter, not the check.
  EXPECT_EQ(h().SetDeviceClockSelector(ctx(), 1), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(log.Take(),
            "kvAPI: kvFGenTL Fatal error: Expected GC_ERR_SUCCESS "
            "in:../Layers/SAL/B/SAL_Default_Handlers.gen "
            "SAL_DefH_SetDeviceClockSelector/Line:0\n");
  EXPECT_EQ(def().DeviceClockSelector.value, 0u);
}

TEST_F(DefaultHandlers, OneCodeEnumerationSetterAsksTheInstalledCheck) {
  def().DeviceClockSelector = SAL_FeatureEnum{0, kOptionZero, 1, 1};
  h().IsDeviceClockSelector_Settable = [](SAL_Context*, uint32_t value) -> int32_t {
    return value == 7 ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE;
  };
  EXPECT_EQ(h().SetDeviceClockSelector(ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(h().SetDeviceClockSelector(ctx(), 0), GC_ERR_INVALID_VALUE);
  // The accepted 7 was not written to the block, so success from this setter means "accepted", not
  // "changed".
  EXPECT_EQ(def().DeviceClockSelector.value, 0u);
}

// ---------------------------------------------------------------------------
// Value-only blocks (booleans and read-only values).

TEST_F(DefaultHandlers, ValueOnlyAcceptsAnyValueWhileAvailable) {
  // This call comes before the flag is set, because availability is the only thing that this kind
  // of check looks at.
  EXPECT_EQ(h().IsReverseX_Settable(ctx(), 1), KVGC_ERR_PARAM_NOT_SETTABLE);
  def().ReverseX.available = 1;
  def().ReverseX.value = 1;
  LogCapture log(KV_DL_DETAIL);
  // Even 2 and 0xFFFFFFFF pass for a boolean feature: this check doesn't limit the value, so a
  // handler that really writes it must not count on 0 or 1.
  for (uint32_t v : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(h().IsReverseX_Settable(ctx(), v), GC_ERR_SUCCESS) << v;
  }
  EXPECT_EQ(log.Take(), "");  // nothing logged
  uint32_t out = 0;
  EXPECT_EQ(h().GetReverseX(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(h().SetReverseX(ctx(), 0), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(def().ReverseX.value, 1u);
}

// The float form of a value-only block has no range, so only the flag and the value are needed
// before the getter succeeds.
TEST_F(DefaultHandlers, ReadOnlyFloatValue) {
  def().ProbeValue.available = 1;
  def().ProbeValue.value = 3.25f;
  float out = 0;
  EXPECT_EQ(h().GetProbeValue(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 3.25f);
}

// Nothing is set in the definition, so the answer 1 doesn't come from a filled block. Other values
// are refused as an invalid parameter, not with the "invalid value" code of the range checks.
TEST_F(DefaultHandlers, RecentFrameOffersOnlyTheMostRecentFrame) {
  EXPECT_EQ(h().SetRecentFrame(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(h().SetRecentFrame(ctx(), 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h().SetRecentFrame(ctx(), 2), GC_ERR_INVALID_PARAMETER);
  uint32_t out = 0;
  EXPECT_EQ(h().GetRecentFrame(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(h().GetRecentFrame(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(DefaultHandlers, TotalSizesFollowTheSizeSlots) {
  uint32_t out = 0;
  // With no width available, the total getter passes on the code that the width getter returned.
  EXPECT_EQ(h().GetWidthTotal(ctx(), &out), GC_ERR_NOT_AVAILABLE);
  def().Width = SAL_FeatureRangeU32{640, 16, 2048, 16, 1};
  def().Height = SAL_FeatureRangeU32{480, 8, 1024, 8, 1};
  EXPECT_EQ(h().GetWidthTotal(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 640u);
  EXPECT_EQ(h().GetHeightTotal(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 480u);
  // The definition still says 640, so 1234 can only come through the slot. A camera that replaces
  // GetWidth therefore changes the total width as well, without a handler of its own for it.
  h().GetWidth = [](SAL_Context*, uint32_t* w) -> int32_t {
    *w = 1234;
    return GC_ERR_SUCCESS;
  };
  EXPECT_EQ(h().GetWidthTotal(ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 1234u);
  // A failing size getter stands in for a device error: its code must reach the caller unchanged,
  // and the total getter adds one fatal line of its own.
  h().GetHeight = [](SAL_Context*, uint32_t*) -> int32_t { return GC_ERR_TIMEOUT; };
  LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(h().GetHeightTotal(ctx(), &out), GC_ERR_TIMEOUT);
  EXPECT_EQ(h().GetWidthTotal(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h().GetHeightTotal(nullptr, &out), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(log.Take(),
            "kvAPI: kvFGenTL Fatal error: Expected GC_ERR_SUCCESS "
            "in:../Layers/SAL/B/SAL_Default_Handlers SAL_Default_Handler_GetHeightTotal/Line:0\n"
            "kvAPI: kvFGenTL Fatal error: width is zero in:../Layers/SAL/B/SAL_Default_Handlers "
            "SAL_Default_Handler_GetWidthTotal/Line:0\n"
            "kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_Default_Handlers "
            "SAL_Default_Handler_GetHeightTotal/Line:0\n");
}

// ---------------------------------------------------------------------------
// Texts.

struct TextCase {
  // The expected bytes are read by length, so zeros that belong to the result are spelled out in
  // the literal. A literal shorter than length would be read past its end.
  size_t length;
  const char* expected;  // length bytes
};

class TextGetter : public DefaultHandlers, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextGetter, BoundedCopyFilledWithZeros) {
  // Eight bytes are the seven characters and the terminator.
  std::memcpy(def().DeviceModelName.text, "ZL-1234", 8);
  def().DeviceModelName.available = 1;
  // The buffer must stay larger than the longest length in the cases, 12, because the byte just
  // behind the copy is read as well.
  char buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(h().GetDeviceModelName(ctx(), buffer, GetParam().length), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(buffer, GetParam().length),
            std::string(GetParam().expected, GetParam().length));
  EXPECT_EQ(buffer[GetParam().length], '#');  // nothing past the caller's length
}

// Lengths 3 and 7 give "ZL-" and "ZL-1234" without a terminator, so a caller can treat the result
// as a C string only if the length exceeds the text. Length 12 copies seven characters and fills
// the other five bytes with zeros.
INSTANTIATE_TEST_SUITE_P(DeviceModelName, TextGetter,
                         ::testing::Values(TextCase{0, ""}, TextCase{3, "ZL-"},
                                           TextCase{7, "ZL-1234"},
                                           TextCase{8, "ZL-1234\0"},
                                           TextCase{12, "ZL-1234\0\0\0\0\0"}));

TEST_F(DefaultHandlers, TextGetterLogsTheText) {
  std::memcpy(def().DeviceSerialNumber.text, "used", 5);
  def().DeviceSerialNumber.available = 1;
  // The buffer starts uninitialised, so the string comparison at the end relies on the zeros that
  // the getter writes behind the text.
  char buffer[30];
  LogCapture log(KV_DL_TRACE);
  EXPECT_EQ(h().GetDeviceSerialNumber(ctx(), buffer, sizeof(buffer)), GC_ERR_SUCCESS);
  EXPECT_EQ(log.Take(), "kvAPI: SAL:GetDeviceSerialNumber Value:used\n");
  EXPECT_STREQ(buffer, "used");
}

TEST_F(DefaultHandlers, TextSetterRefusesStrings) {
  // The feature is made available to show that the refusal doesn't depend on the flag.
  def().DeviceUserID.available = 1;
  LogCapture log(KV_DL_TRACE);
  EXPECT_EQ(h().SetDeviceUserID(ctx(), "cam", 3), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(log.Take(), "kvAPI: SAL:SetDeviceUserID not supported for string values\n");
  EXPECT_EQ(def().DeviceUserID.text[0], 0);
}

// ---------------------------------------------------------------------------
// Setters, commands, capabilities and internal operations.

TEST_F(DefaultHandlers, IntegerSetterIsNotImplementedAndStoresNothing) {
  def().Width = SAL_FeatureRangeU32{640, 16, 2048, 16, 1};
  LogCapture log(KV_DL_FATAL);
  // 1024 lies inside 16 to 2048 and is 63 steps of 16 above the minimum, so the value itself would
  // pass the check; the default setter refuses every value here alike.
  EXPECT_EQ(h().SetWidth(ctx(), 1024), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.Take(), "kvAPI: SAL_DefH SetWidth Value:1024 - Error: Not implemented\n");
  EXPECT_EQ(def().Width.value, 640u);
}

TEST_F(DefaultHandlers, CommandsAreNotImplementedExceptSensorEnableAndDisable) {
  LogCapture log(KV_DL_DETAIL);
  EXPECT_EQ(h().DeviceReset(ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().AcquisitionStart(ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().Initialize(ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().DeviceInitToDefaults(ctx()), GC_ERR_NOT_IMPLEMENTED);
  // These two succeed although they do nothing but log. Callers can switch the sensor on a camera
  // without such a command, and only the log tells that no handler ran.
  EXPECT_EQ(h().EnableSensor(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(h().DisableSensor(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(log.Take(),
            "kvAPI: Error: SAL_DefH Command DeviceReset is not implemented\n"
            "kvAPI: Error: SAL_DefH Command AcquisitionStart is not implemented\n"
            "kvAPI: Error: SAL_DefH Command Initialize is not implemented\n"
            "kvAPI: Error: SAL_DefH Command DeviceInitToDefaults is not implemented\n"
            "kvAPI: SAL_Default_Handler_EnableSensor unimplemented\n"
            "kvAPI: SAL_Default_Handler_DisableSensor unimplemented\n");
}

TEST_F(DefaultHandlers, CapabilityGettersAnswerZeroForEveryFeature) {
  // The first pass leaves every flag at 0 and the second sets them all, which shows that the
  // capability answer doesn't depend on availability.
  for (bool available : {false, true}) {
    if (available) {
// Expanded once for each definition block. The block's type isn't needed, since every block has an
// available field.
#define SAL_TEST_MAKE_AVAILABLE(name, type) def().name.available = 1;
      SAL_DEFINITION_BLOCKS(SAL_TEST_MAKE_AVAILABLE)
#undef SAL_TEST_MAKE_AVAILABLE
    }
    size_t checked = 0;
    for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
      if (!(row.operations & SAL_OP_GET_CAPAB)) continue;
      // Starts with all bits set, so a getter that returned success without writing would fail the
      // comparison with 0.
      uint32_t capability = 0xFFFFFFFFu;
      const auto fn =
          sal_test::SlotAs<SAL_GetCapabFn>(*ctx(), sal_test::SlotOf(row, SAL_OP_GET_CAPAB));
      EXPECT_EQ(fn(ctx(), &capability), GC_ERR_SUCCESS) << row.name;
      EXPECT_EQ(capability, 0u) << row.name;
      ++checked;
    }
    // Guards against a filter that silently skips rows. The number has to be changed together with
    // the table when a feature gains or loses its capability slot.
    EXPECT_EQ(checked, 117u);  // the features with a capability slot
  }
}

TEST_F(DefaultHandlers, InternalOperationsReportNotImplemented) {
  uint32_t reg = 0;
  LogCapture log(KV_DL_ERROR);
  EXPECT_EQ(h().SetSensorRegister(ctx(), 1, 2), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().GetSensorRegister(ctx(), 1, &reg), GC_ERR_NOT_IMPLEMENTED);
  // The "unimplemented" line is written before the context is tested, so a null context produces
  // two lines: that one and the fatal one.
  EXPECT_EQ(h().SetSensorRegister(nullptr, 1, 2), GC_ERR_INVALID_PARAMETER);
  // The null transfer argument isn't reported: with a valid context the answer is the same "not
  // implemented".
  EXPECT_EQ(h().I2CTransfer(ctx(), nullptr), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().IncrementDeviceModeID(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(log.Take(),
            "kvAPI: SAL_DefH_SetSensorRegister unimplemented\n"
            "kvAPI: SAL_DefH_GetSensorRegister unimplemented\n"
            "kvAPI: SAL_DefH_SetSensorRegister unimplemented\n"
            "kvAPI: kvFGenTL Fatal error: ctx is NULL in:../Layers/SAL/B/SAL_Default_Handlers.gen "
            "SAL_DefH_SetSensorRegister/Line:0\n"
            "kvAPI: SAL_Default_Handler_I2CTransfer unimplemented\n"
            "kvAPI: SAL_Default_Handler_IncrementDeviceModeID unimplemented\n"
            "kvAPI: kvFGenTL Fatal error: ctx is NULL in:../Layers/SAL/B/SAL_Default_Handlers "
            "SAL_Default_Handler_IncrementDeviceModeID/Line:0\n");
  // These calls come after the log was taken, so only their codes are checked. The two update
  // steps report success by default, so a caller that runs them isn't stopped on a camera without
  // its own version.
  EXPECT_EQ(h().UpdateSensorMode(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(h().UpdateFPGABinMode(ctx()), GC_ERR_SUCCESS);
  float fps = 0;
  EXPECT_EQ(h().CalculateFpsFromLinePeriod(ctx(), &fps, 0, 10.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().SetRowCorrection_RowCoef(ctx(), 0, 12, 1.0, 0.0, 1.0, 0.0),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().ReadMainVoltage(ctx()), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(DefaultHandlers, NullContextOrOutputIsRefusedWithoutACrash) {
  uint32_t out = 0;
  LogCapture log(KV_DL_FATAL);
  EXPECT_EQ(h().GetWidth(nullptr, &out), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h().GetWidth(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h().IsWidth_Settable(nullptr, 0), GC_ERR_INVALID_PARAMETER);
  // The null context is reported ahead of the setter's usual "not implemented" answer.
  EXPECT_EQ(h().SetPixelFormat(nullptr, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h().GetWidth_Capab(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h().GetDeviceModelName(ctx(), nullptr, 4), GC_ERR_INVALID_PARAMETER);
  // Only two of the messages are searched for, one for each kind of null argument; the rest of the
  // log may change without failing this test.
  const std::string logged = log.Take();
  EXPECT_NE(logged.find("kvFGenTL Fatal error: ctx is NULL in:../Layers/SAL/B/"
                        "SAL_Default_Handlers.gen SAL_DefH_GetWidth/Line:0\n"),
            std::string::npos);
  EXPECT_NE(logged.find("kvFGenTL Fatal error: value is NULL in:../Layers/SAL/B/"
                        "SAL_Default_Handlers.gen SAL_DefH_GetWidth/Line:0\n"),
            std::string::npos);
}

// The threshold lies between the two severities used here: the getter's line is dropped and the
// command's line passes. The return codes don't depend on the level.
TEST_F(DefaultHandlers, MessagesAreFormattedOnlyWhenTheLevelLetsThemThrough) {
  def().Width = SAL_FeatureRangeU32{640, 16, 2048, 16, 1};
  LogCapture log(KV_DL_WARNING);
  uint32_t out = 0;
  EXPECT_EQ(h().GetWidth(ctx(), &out), GC_ERR_SUCCESS);            // severity 1
  EXPECT_EQ(h().DeviceReset(ctx()), GC_ERR_NOT_IMPLEMENTED);      // severity 3
  EXPECT_EQ(log.Take(), "kvAPI: Error: SAL_DefH Command DeviceReset is not implemented\n");
}

}  // namespace
