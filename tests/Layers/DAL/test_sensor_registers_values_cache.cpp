/*
 * Checks a register cache that remembers values by address and tells the caller whether a write is
 * still needed. The usual path is initialise with a size, choose a mode, send updates, then read
 * back the value and its cached flag. The mode decides the outcome: off records nothing, sampling
 * records and still asks for every write, active records and skips repeats. The tests share the
 * global TraceLevel, which the fixture saves and restores, since several of them change it to
 * capture or silence messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "Layers/DAL/SensorRegistersValuesCache.h"
#include "platform/kv_log.h"

namespace {

class SrvcTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = TraceLevel; }
  void TearDown() override {
    TraceLevel = saved_;
    // Some tests end without an initialised cache, and deinitialising one of those is an error, so
    // the flag is checked first.
    if (cache_.is_initialized) SRVC_DeInitialize(&cache_);
  }

  // (needed, cached value, cached flag) after one update.
  struct Outcome {
    GC_ERROR result;
    uint8_t needed;
  };
  Outcome Update(uint32_t address, uint32_t value) {
    // 0xEE is neither 0 nor 1, so an output the call left untouched cannot pass for an answer.
    uint8_t needed = 0xEE;
    const GC_ERROR r = SRVC_NewRegisterValueUpdate(&cache_, address, value, &needed);
    return {r, needed};
  }
  void ExpectCached(uint32_t address, uint32_t value, uint8_t cached) {
    uint32_t v = 0xDEAD;
    uint8_t c = 0xEE;
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(SRVC_GetRegisterValueFromCache(&cache_, address, &v, &c),
              GC_ERR_SUCCESS);
    EXPECT_EQ(v, value) << "address " << address;
    EXPECT_EQ(c, cached) << "address " << address;
  }

  // Zeroed so that is_initialized and mode have defined values even in tests that use the cache
  // before initialising it.
  SensorRegistersValuesCache cache_{};
  uint8_t saved_ = 0;
};

TEST_F(SrvcTest, FreshCacheHoldsNothing) {
  ASSERT_EQ(SRVC_Initialize(&cache_, 100), GC_ERR_SUCCESS);
  EXPECT_EQ(cache_.mode, SRVC_MODE_OFF);
  ExpectCached(99, 0, 0);
  ExpectCached(0, 0, 0);
}

TEST_F(SrvcTest, OffModeRecordsNothingAndAcceptsAnyAddress) {
  ASSERT_EQ(SRVC_Initialize(&cache_, 100), GC_ERR_SUCCESS);
  // Mode values 3 and 0xFFFFFFFF are accepted and behave like off.
  for (uint32_t mode : {0u, 3u, 0xFFFFFFFFu}) {
    ASSERT_EQ(SRVC_SetMode(&cache_, mode), GC_ERR_SUCCESS);
    for (int i = 0; i < 2; ++i) {
      const Outcome o = Update(99, 100);
      EXPECT_EQ(o.result, GC_ERR_SUCCESS);
      EXPECT_EQ(o.needed, 1);
    }
    // 5000 is far beyond the size of 100, yet succeeds because nothing is to be stored.
    EXPECT_EQ(Update(5000, 1).result, GC_ERR_SUCCESS);
    ExpectCached(99, 0, 0);
  }
}

TEST_F(SrvcTest, SamplingThenActiveSkipsOnlyRepeats) {
  ASSERT_EQ(SRVC_Initialize(&cache_, 100), GC_ERR_SUCCESS);
  ASSERT_EQ(SRVC_SetMode(&cache_, SRVC_MODE_SAMPLING), GC_ERR_SUCCESS);
  // Sampling: every write is needed, and recorded.
  for (int i = 0; i < 2; ++i) {
    const Outcome o = Update(99, 100);
    EXPECT_EQ(o.result, GC_ERR_SUCCESS);
    EXPECT_EQ(o.needed, 1);
  }
  ExpectCached(99, 100, 1);

  ASSERT_EQ(SRVC_SetMode(&cache_, SRVC_MODE_ACTIVE), GC_ERR_SUCCESS);
  const struct {
    uint32_t address;
    uint32_t value;
    uint8_t needed;
  } steps[] = {
      {99, 100, 0},  // recorded while sampling
      {99, 101, 1},
      {99, 101, 0},
      {98, 0, 1},    // first write of a register is needed, even of 0
      {98, 0, 0},
  };
  // The order of steps matters, as each builds on what earlier ones recorded: 99 holds 100, so 100
  // is skipped, 101 differs and replaces it, and the second 101 is skipped.
  for (const auto& s : steps) {
    const Outcome o = Update(s.address, s.value);
    EXPECT_EQ(o.result, GC_ERR_SUCCESS);
    EXPECT_EQ(o.needed, s.needed) << s.address << "=" << s.value;
  }
  ExpectCached(99, 101, 1);
  ExpectCached(98, 0, 1);
}

TEST_F(SrvcTest, AddressesBehindTheCacheAreRefusedWhenRecording) {
  ASSERT_EQ(SRVC_Initialize(&cache_, 100), GC_ERR_SUCCESS);
  for (uint32_t mode : {SRVC_MODE_SAMPLING, SRVC_MODE_ACTIVE}) {
    ASSERT_EQ(SRVC_SetMode(&cache_, mode), GC_ERR_SUCCESS);
    // With size 100 the last valid address is 99, so 100 tests the exact boundary.
    for (uint32_t address : {100u, 101u, 1334u}) {
      TraceLevel = KV_DL_ERROR;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(Update(address, 7).result, GC_ERR_ERROR);
      const std::string log = ::testing::internal::GetCapturedStderr();
      // One refusal logs two messages, so each is searched for within the captured text instead of
      // comparing the whole.
      EXPECT_NE(log.find("SRVC_GetRegisterValueFromCache/CheckAddress error - "
                         "register address (" + std::to_string(address) +
                         ") behind cache size (100)\n"),
                std::string::npos);
      EXPECT_NE(log.find("SRVC_error: Expected GC_ERR_SUCCESS "
                         "atIsAddressValid(ctx,address) "
                         "in:../Layers/DAL/SensorRegistersValuesCache "
                         "SRVC_NewRegisterValueUpdate/Line:0\n"),
                std::string::npos);
    }
  }
  uint32_t v = 0;
  uint8_t c = 0;
  EXPECT_EQ(SRVC_GetRegisterValueFromCache(&cache_, 100, &v, &c), GC_ERR_ERROR);
}

TEST_F(SrvcTest, OperationsRefuseAMissingOrUninitialisedCache) {
  uint8_t needed = 0;
  uint32_t v = 0;
  uint8_t c = 0;
  TraceLevel = KV_DL_DISABLED;
  EXPECT_EQ(SRVC_Initialize(nullptr, 10), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_DeInitialize(nullptr), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_SetMode(nullptr, 1), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_NewRegisterValueUpdate(nullptr, 0, 0, &needed), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_GetRegisterValueFromCache(nullptr, 0, &v, &c), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_CleanCache(nullptr), GC_ERR_ERROR);
  // Not initialised.
  EXPECT_EQ(SRVC_SetMode(&cache_, 1), GC_ERR_ERROR);
  // A refused SetMode must leave the mode unchanged.
  EXPECT_EQ(cache_.mode, 0u);
  EXPECT_EQ(SRVC_NewRegisterValueUpdate(&cache_, 0, 0, &needed), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_GetRegisterValueFromCache(&cache_, 0, &v, &c), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_CleanCache(&cache_), GC_ERR_ERROR);
  // Missing outputs.
  ASSERT_EQ(SRVC_Initialize(&cache_, 10), GC_ERR_SUCCESS);
  EXPECT_EQ(SRVC_NewRegisterValueUpdate(&cache_, 0, 0, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_GetRegisterValueFromCache(&cache_, 0, &v, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_GetRegisterValueFromCache(&cache_, 0, nullptr, &c), GC_ERR_ERROR);
  EXPECT_EQ(SRVC_CleanCache(&cache_), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(SrvcTest, NullCacheMessageNamesTheOperation) {
  TraceLevel = KV_DL_ERROR;
  ::testing::internal::CaptureStderr();
  SRVC_SetMode(nullptr, 1);
  // Full equality also proves that nothing else is logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvAPI: SRVC_error: variable:ctx is null  "
            "in:../Layers/DAL/SensorRegistersValuesCache SRVC_SetMode/Line:0\n");
}

TEST_F(SrvcTest, LifecycleAndModeAreIndependent) {
  ASSERT_EQ(SRVC_Initialize(&cache_, 16), GC_ERR_SUCCESS);
  ASSERT_EQ(SRVC_SetMode(&cache_, SRVC_MODE_ACTIVE), GC_ERR_SUCCESS);
  ASSERT_EQ(Update(3, 9).result, GC_ERR_SUCCESS);
  ASSERT_EQ(SRVC_DeInitialize(&cache_), GC_ERR_SUCCESS);
  TraceLevel = KV_DL_FATAL;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SRVC_DeInitialize(&cache_), GC_ERR_ERROR);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvAPI: SRVC_DeInitialize error - not initialized\n");
  TraceLevel = saved_;
  // A new initialisation keeps the mode but forgets the values.
  ASSERT_EQ(SRVC_Initialize(&cache_, 16), GC_ERR_SUCCESS);
  EXPECT_EQ(cache_.mode, SRVC_MODE_ACTIVE);
  ExpectCached(3, 0, 0);
  // Had 9 survived from before, this would be 0. The update also stores a value for the next
  // initialisation to discard.
  EXPECT_EQ(Update(3, 9).needed, 1);
  // Initialising an initialised cache starts it afresh (and leaks nothing).
  ASSERT_EQ(SRVC_Initialize(&cache_, 65536), GC_ERR_SUCCESS);
  ExpectCached(3, 0, 0);
  // 65535 is valid only if the new size replaced 16.
  ExpectCached(65535, 0, 0);
}

TEST_F(SrvcTest, EmptyCacheHasNoValidAddress) {
  ASSERT_EQ(SRVC_Initialize(&cache_, 0), GC_ERR_SUCCESS);
  // Sampling is needed here, since off mode would accept address 0 even with size 0.
  ASSERT_EQ(SRVC_SetMode(&cache_, SRVC_MODE_SAMPLING), GC_ERR_SUCCESS);
  TraceLevel = KV_DL_DISABLED;
  EXPECT_EQ(Update(0, 1).result, GC_ERR_ERROR);
}

}  // namespace
