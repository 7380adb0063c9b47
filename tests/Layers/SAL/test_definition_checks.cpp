// Settable checks of the default handlers over the definition record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionRules.h"

namespace {

// Tests the rule functions directly on definition blocks built by hand, without a context or
// handler table. Each check takes a block and, except for value-only blocks, a candidate, and
// returns a check result; a separate function turns that result into the error code for the
// caller. The tests set the available flag, then limits or options, and clear the flag again to
// show that it overrides an otherwise valid candidate. This helper builds the available unsigned
// ranges for the table of cases.
SAL_FeatureRangeU32 RangeU32(uint32_t min, uint32_t max, uint32_t inc) {
  // Value-initialisation zeroes the fields not set below, such as the current value.
  SAL_FeatureRangeU32 r{};
  r.min = min;
  r.max = max;
  r.inc = inc;
  r.available = 1;
  return r;
}

}  // namespace

TEST(DefinitionChecks, UnsignedRanges) {
  struct Case {
    uint32_t min, max, inc, value;
    SAL_CheckResult expected;
  };
  // With min 3, value 9 is 6 above the minimum: inc 3 divides that, inc 4 leaves 2 and refuses it.
  // Value 1 under min 2 must report the range, not the increment.
  const Case cases[] = {
      // SensorOutputChannelCount with min 2, max 16, inc 2.
      {2, 16, 2, 8, SAL_CHECK_OK},
      {2, 16, 2, 7, SAL_CHECK_OUT_OF_INCREMENT},
      {2, 16, 2, 18, SAL_CHECK_OUT_OF_RANGE},
      {2, 16, 2, 4294967295u, SAL_CHECK_OUT_OF_RANGE},
      {2, 16, 2, 1, SAL_CHECK_OUT_OF_RANGE},
      // TLParamsLocked with only its flag: 0 passes, 1 is out of range.
      {0, 0, 0, 0, SAL_CHECK_OK},
      {0, 0, 0, 1, SAL_CHECK_OUT_OF_RANGE},
      // inc 0 switches the increment test off.
      {0, 100, 0, 9, SAL_CHECK_OK},
      {0, 100, 4, 8, SAL_CHECK_OK},
      {0, 100, 4, 9, SAL_CHECK_OUT_OF_INCREMENT},
      {0, 100, 4, 104, SAL_CHECK_OUT_OF_RANGE},
      // AcquisitionFrameCount's full range; AcquisitionBurstFrameCount's min 1.
      {0, 4294967295u, 1, 4294967295u, SAL_CHECK_OK},
      {1, 2147483647u, 1, 0, SAL_CHECK_OUT_OF_RANGE},
      // UserHeaderAddr after initialisation.
      {0, 1023, 0, 1023, SAL_CHECK_OK},
      {0, 1023, 0, 1024, SAL_CHECK_OUT_OF_RANGE},
      // The increment is counted from min.
      {3, 30, 3, 9, SAL_CHECK_OK},
      {3, 30, 4, 9, SAL_CHECK_OUT_OF_INCREMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_CheckRangeU32(RangeU32(c.min, c.max, c.inc), c.value), c.expected)
        << c.min << ".." << c.max << "/" << c.inc << " value " << c.value;
  }
  SAL_FeatureRangeU32 absent = RangeU32(0, 100, 1);
  // 5 would pass this range, so the result comes from the flag alone.
  absent.available = 0;
  EXPECT_EQ(SAL_CheckRangeU32(absent, 5), SAL_CHECK_NOT_AVAILABLE);
}

TEST(DefinitionChecks, FloatRanges) {
  SAL_FeatureRangeF32 exposure{};
  exposure.min = 9.0f;
  exposure.max = 30000000.0f;
  exposure.inc = 1;
  exposure.available = 1;
  EXPECT_EQ(SAL_CheckRangeF32(exposure, 9.0f), SAL_CHECK_OK);
  EXPECT_EQ(SAL_CheckRangeF32(exposure, 30000000.0f), SAL_CHECK_OK);
  // 12.345 is no whole number of steps above 9, although inc is 1.
  EXPECT_EQ(SAL_CheckRangeF32(exposure, 12.345f), SAL_CHECK_OK);  // no increment test
  EXPECT_EQ(SAL_CheckRangeF32(exposure, 8.999f), SAL_CHECK_OUT_OF_RANGE);
  EXPECT_EQ(SAL_CheckRangeF32(exposure, std::numeric_limits<float>::quiet_NaN()),
            SAL_CHECK_OUT_OF_RANGE);
  // The bandwidth ceiling after the common fill: 0 to 100000000.
  SAL_FeatureRangeF32 ceiling{};
  // The minimum stays 0 from the initialisation, so 0.0 is accepted as the lower limit.
  ceiling.max = 100000000.0f;
  ceiling.available = 1;
  EXPECT_EQ(SAL_CheckRangeF32(ceiling, 200000000.0f), SAL_CHECK_OUT_OF_RANGE);
  EXPECT_EQ(SAL_CheckRangeF32(ceiling, 0.0f), SAL_CHECK_OK);
  // Without the common fill only 0.0 passes.
  ceiling.max = 0.0f;
  EXPECT_EQ(SAL_CheckRangeF32(ceiling, 0.5f), SAL_CHECK_OUT_OF_RANGE);
  ceiling.available = 0;
  // 0.0 fits the range 0 to 0, so the flag must be tested before the limits.
  EXPECT_EQ(SAL_CheckRangeF32(ceiling, 0.0f), SAL_CHECK_NOT_AVAILABLE);
}

TEST(DefinitionChecks, Enumerations) {
  static const uint32_t kOptions[] = {1, 2, 5};
  SAL_FeatureEnum e{};
  e.list = kOptions;
  e.count = 3;
  e.available = 1;
  // 5 is the last of the three options, so the search has to reach the end of the list.
  EXPECT_EQ(SAL_CheckEnum(e, 5), SAL_CHECK_OK);
  EXPECT_EQ(SAL_CheckEnum(e, 3), SAL_CHECK_NOT_IN_LIST);
  // Only the first count entries count.
  e.count = 2;
  EXPECT_EQ(SAL_CheckEnum(e, 5), SAL_CHECK_NOT_IN_LIST);
  e.count = 0;
  EXPECT_EQ(SAL_CheckEnum(e, 1), SAL_CHECK_NOT_IN_LIST);
  e.count = 3;
  // The count still says 3, so the check must look at the pointer before it reads any entry.
  e.list = nullptr;
  EXPECT_EQ(SAL_CheckEnum(e, 1), SAL_CHECK_NOT_IN_LIST);
  e.list = kOptions;
  // The list is restored first, so that code 1 would be accepted if the flag were still set.
  e.available = 0;
  EXPECT_EQ(SAL_CheckEnum(e, 1), SAL_CHECK_NOT_AVAILABLE);
}

TEST(DefinitionChecks, ValueOnlyBlocksAndCodes) {
  SAL_FeatureRangeU32 reverse_x{};
  // The zeroed block counts as absent; setting the flag is enough to pass, as no candidate is
  // handed over.
  EXPECT_EQ(SAL_CheckValueOnly(reverse_x), SAL_CHECK_NOT_AVAILABLE);
  reverse_x.available = 1;
  EXPECT_EQ(SAL_CheckValueOnly(reverse_x), SAL_CHECK_OK);

  // Five results share three codes. Range and increment failures look alike to a caller, as do an
  // absent feature and an unlisted option, so a finer distinction has to be made on the check
  // result before this conversion.
  EXPECT_EQ(SAL_CheckResultCode(SAL_CHECK_OK), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_CheckResultCode(SAL_CHECK_NOT_AVAILABLE), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(SAL_CheckResultCode(SAL_CHECK_OUT_OF_RANGE), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_CheckResultCode(SAL_CHECK_OUT_OF_INCREMENT), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_CheckResultCode(SAL_CHECK_NOT_IN_LIST), KVGC_ERR_PARAM_NOT_SETTABLE);
}
