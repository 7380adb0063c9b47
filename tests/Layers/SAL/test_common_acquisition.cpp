// Common sensor handlers over a kit board: the look-up table, acquisition
// counters and modes, header words, frame rate and its bandwidth limit,
// column and row correction, digital gain and offset, and the common fill.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using sal_common_test::MakeEnum;

// ---- look-up table ----

class SalCommonLut : public ::testing::Test {
 protected:
  // Shadow entry i holds 0x100 + i, so a value read back names the index it came from: index 7
  // must give 0x107. Both maxima are opened to 0xFFFF, which leaves the size of the shadow as the
  // limit that decides in these tests. The size is handed over in bytes, 32 for 16 entries of two
  // bytes.
  void SetUp() override {
    cam_.def().LUTIndex.max = 0xFFFF;
    cam_.def().LUTValue.max = 0xFFFF;
    // A shadow of 16 entries.
    cam_.ctx()->spec_contexts.spec_context1 = {shadow_, sizeof(shadow_)};
    for (uint16_t i = 0; i < 16; ++i) shadow_[i] = static_cast<uint16_t>(0x100 + i);
  }
  // Declared before cam_ because the camera's context holds a raw pointer into this array. Members
  // are destroyed in reverse order, so the array outlives the camera.
  uint16_t shadow_[16] = {};
  BoardCamera cam_;
};

// The entry word interleaves index and value. The low 12 bits of the index fill bits 11..0, the
// low 12 bits of the value bits 23..12, the top index nibble bits 27..24 and the top value nibble
// bits 31..28. Index 0x1234 with value 0xABCD gives A, 1, BCD, 234, which is 0xA1BCD234.
TEST_F(SalCommonLut, ValueIsWrittenPackedWhileTheLutIsDisabled) {
  EXPECT_EQ(SAL_Common_PackLutEntry(0x1234, 0xABCD), 0xA1BCD234u);
  // An index outside the 16-entry shadow is refused before the camera is
  // written, so the camera's table never holds what the shadow lacks.
  cam_.def().LUTIndex.value = 0x1234;
  // The table starts enabled so that the accepted write further down must switch it off and on
  // again; the closing write of 1 in the log is this state restored.
  cam_.def().LUTEnable.value = 1;
  {
    KvLogQuietScope quiet;
    ASSERT_EQ(cam_.slots().SetLUTValue(cam_.ctx(), 0xABCD), GC_ERR_INVALID_PARAMETER);
  }
  // An empty log also rules out the disabling write: the shadow check comes before the table is
  // switched off, so a refused value cannot leave it disabled.
  EXPECT_TRUE(cam_.board().write_log().empty());
  EXPECT_NE(cam_.def().LUTValue.value, 0xABCDu);

  // Inside the shadow the entry is written with the table disabled and kept
  // for the index read-back.
  cam_.def().LUTIndex.value = 5;
  ASSERT_EQ(cam_.slots().SetLUTValue(cam_.ctx(), 0x0FED), GC_ERR_SUCCESS);
  const std::vector<fakehw::Board::Write> log = cam_.board().write_log();
  // Three writes in a fixed order: disable, entry, enable. The log is copied once and checked by
  // position, because the last value of a register alone would not show that the entry went in
  // between.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].address, SAL_REG_LUT_ENABLE);
  EXPECT_EQ(log[0].value, 0u);
  EXPECT_EQ(log[1].address, SAL_REG_LUT_ENTRY);
  EXPECT_EQ(log[2].address, SAL_REG_LUT_ENABLE);
  EXPECT_EQ(log[2].value, 1u);
  EXPECT_EQ(shadow_[5], 0x0FED);
  EXPECT_EQ(cam_.Reg(SAL_REG_LUT_ENTRY), SAL_Common_PackLutEntry(5, 0x0FED));
  // The literal pins the layout independently of the packing function used in the line above:
  // value 0xFED sits in bits 23..12, index 5 in bits 11..0, and both top nibbles are 0.
  EXPECT_EQ(cam_.Reg(SAL_REG_LUT_ENTRY), 0x00FED005u);
}

// Selecting an index also loads LUTValue from the shadow, so a later read of the value answers for
// the new index without asking the camera. The whole test ends with a write count of 0.
TEST_F(SalCommonLut, IndexIsStoredOnlyInsideTheShadow) {
  ASSERT_EQ(cam_.slots().SetLUTIndex(cam_.ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.def().LUTIndex.value, 7u);
  EXPECT_EQ(cam_.def().LUTValue.value, 0x107u);

  // 16 is the first index past the shadow although the feature's maximum of 0xFFFF would allow it.
  // The memory bound is therefore a check of its own, with its own message.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam_.slots().SetLUTIndex(cam_.ctx(), 16), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_Set_LUT_Index Error: index out of allocated memory"),
            std::string::npos);
  // A refused index must leave index and value as a pair. If just one of them changed, LUTValue
  // would answer for an entry that is not selected.
  EXPECT_EQ(cam_.def().LUTIndex.value, 7u);
  EXPECT_EQ(cam_.def().LUTValue.value, 0x107u);

  // Outside the feature's range nothing is stored.
  cam_.def().LUTIndex.max = 100;
  KvLogQuietScope quiet;
  EXPECT_EQ(cam_.slots().SetLUTIndex(cam_.ctx(), 101), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam_.def().LUTIndex.value, 7u);
  EXPECT_EQ(cam_.WriteCount(), 0u);
}

TEST_F(SalCommonLut, EnableAndRefusals) {
  ASSERT_EQ(cam_.slots().SetLUTEnable(cam_.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_LUT_ENABLE), (std::vector<uint32_t>{1u}));
  EXPECT_EQ(cam_.def().LUTEnable.value, 1u);

  // Lowering the maximum to 0xFFF makes 0x1000 the first value out of range. The enable accepts 0
  // and 1, so 2 is its first refused value.
  cam_.def().LUTValue.max = 0xFFF;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam_.slots().SetLUTEnable(cam_.ctx(), 2), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(cam_.slots().SetLUTValue(cam_.ctx(), 0x1000), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_Set_LUT_Enable Error: Invalid range"), std::string::npos);
  EXPECT_NE(log.find("SAL_Common_Set_LUT_Value Error: Invalid range"), std::string::npos);

  // The values given below, 0 and 1, lie inside their ranges, so the running acquisition alone
  // causes the refusal. It is reported as access denied, which lets a caller tell it from a bad
  // value.
  cam_.ctx()->acquisition_running = 1;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam_.slots().SetLUTEnable(cam_.ctx(), 0), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam_.slots().SetLUTValue(cam_.ctx(), 1), GC_ERR_ACCESS_DENIED);
  });
  EXPECT_NE(log.find("SAL_Common_Set_LUT_Enable ERROR: acquisition is running"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_Set_LUT_Value ERROR: acquisition is running"),
            std::string::npos);
  // The one write counted is the enable at the start of the test; none of the four refused calls
  // reached the board.
  EXPECT_EQ(cam_.WriteCount(), 1u);
  EXPECT_EQ(cam_.def().LUTEnable.value, 1u);
}

// ---- acquisition counters, modes and selectors ----

TEST(SalCommonAcquisition, CountersModesAndSelectors) {
  BoardCamera cam;
  // A frame count of 0 is accepted and written as it is, whereas a burst count of 0 is refused
  // further down. The two counters do not share a rule for zero.
  ASSERT_EQ(cam.slots().SetAcquisitionFrameCount(cam.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetAcquisitionBurstFrameCount(cam.ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.WritesTo(SAL_REG_FRAME_COUNT), (std::vector<uint32_t>{0u}));
  EXPECT_EQ(cam.WritesTo(SAL_REG_BURST_FRAME_COUNT), (std::vector<uint32_t>{7u}));
  EXPECT_EQ(cam.def().AcquisitionBurstFrameCount.value, 7u);

  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetAcquisitionBurstFrameCount(cam.ctx(), 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(cam.slots().SetAcquisitionMode(cam.ctx(), 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(cam.slots().SetAcquisitionStatusSelector(cam.ctx(), 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(cam.slots().SetAcquisitionTimingMode(cam.ctx(), 1), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_SetAcquisitionMode ERROR: mode not implemented"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_SetAcquisitionStatusSelector Error: Invalid range"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_SetAcquisitionTimingMode ERROR: invalid timing mode"),
            std::string::npos);
  // The refused 0 must neither replace the stored 7 nor cause a second write to the burst
  // register.
  EXPECT_EQ(cam.def().AcquisitionBurstFrameCount.value, 7u);
  EXPECT_EQ(cam.WritesTo(SAL_REG_BURST_FRAME_COUNT).size(), 1u);

  ASSERT_EQ(cam.slots().SetAcquisitionMode(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().AcquisitionMode.value, 2u);
  ASSERT_EQ(cam.slots().SetAcquisitionStatusSelector(cam.ctx(), 0), GC_ERR_SUCCESS);

  // Preset to a value that is neither of the two answers, so a handler that returned success
  // without filling the output would be noticed. The status itself follows acquisition_running in
  // the context.
  uint32_t status = 9;
  ASSERT_EQ(cam.slots().GetAcquisitionStatus(cam.ctx(), &status), GC_ERR_SUCCESS);
  EXPECT_EQ(status, 0u);
  cam.ctx()->acquisition_running = 1;
  ASSERT_EQ(cam.slots().GetAcquisitionStatus(cam.ctx(), &status), GC_ERR_SUCCESS);
  EXPECT_EQ(status, 1u);
}

// A burst count outside the range that the feature's minimum and maximum
// report (a signed caller's -1 arrives as 4294967295) is refused before the
// camera is written; the count in force stays.
TEST(SalCommonAcquisition, BurstCountOutsideItsReportedRangeIsRefused) {
  BoardCamera cam;
  auto& burst = cam.def().AcquisitionBurstFrameCount;
  // The range is set up by hand here. With it in place an oversized count fails with
  // GC_ERR_INVALID_VALUE, while the zero count of the test above fails with
  // GC_ERR_INVALID_PARAMETER.
  burst.available = 1;
  burst.min = 1;
  burst.max = 10000;
  // The maximum itself is still accepted, so 10001 in the loop below is the first count that must
  // fail.
  ASSERT_EQ(cam.slots().SetAcquisitionBurstFrameCount(cam.ctx(), 10000), GC_ERR_SUCCESS);
  KvLogQuietScope quiet;
  for (const uint32_t count : {10001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(cam.slots().SetAcquisitionBurstFrameCount(cam.ctx(), count), GC_ERR_INVALID_VALUE) << count;
  }
  EXPECT_EQ(cam.WritesTo(SAL_REG_BURST_FRAME_COUNT), (std::vector<uint32_t>{10000u}));
  EXPECT_EQ(cam.def().AcquisitionBurstFrameCount.value, 10000u);
}

// The selector decides which of the two patterns kept in the context shows up as TestPattern: 0
// takes the sensor's, 1 the FPGA's. Switching changes stored state alone, hence the write count of
// 0 at the end.
TEST(SalCommonAcquisition, TestPatternGeneratorSelectorPicksTheStoredPattern) {
  BoardCamera cam;
  const uint32_t selectors[] = {0, 1, 2};
  // Selector 2 is listed in the enumeration on purpose. It passes the enumeration check and is
  // then refused by the handler with GC_ERR_INVALID_VALUE, while 3 is not listed and fails with
  // KVGC_ERR_PARAM_NOT_SETTABLE.
  MakeEnum(cam.def().TestPatternGeneratorSelector, selectors);
  cam.ctx()->sensor_test_pattern = 7;
  cam.ctx()->fpga_test_pattern = 11;

  ASSERT_EQ(cam.slots().SetTestPatternGeneratorSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().TestPattern.value, 11u);
  ASSERT_EQ(cam.slots().SetTestPatternGeneratorSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().TestPattern.value, 7u);
  EXPECT_EQ(cam.def().TestPatternGeneratorSelector.value, 0u);

  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetTestPatternGeneratorSelector(cam.ctx(), 2), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(cam.slots().SetTestPatternGeneratorSelector(cam.ctx(), 3),
              KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_NE(log.find("SAL_Common_SetTestPatternGeneratorSelector ERROR: invalid selector: 2"),
            std::string::npos);
  // Neither refusal may disturb the selector accepted last, which was 0.
  EXPECT_EQ(cam.def().TestPatternGeneratorSelector.value, 0u);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// ---- header words ----

TEST(SalCommonHeader, UserHeaderWordsGoThroughAddressThenData) {
  BoardCamera cam;
  // The setters for user data and black level go through the user header address and data
  // features, so those ranges must admit the word numbers 24 and 17 and the data written to them.
  cam.def().UserHeaderAddr.max = 1023;
  cam.def().UserHeaderDat.max = 0xFFFFFFFF;
  ASSERT_EQ(cam.slots().SetImageUserData(cam.ctx(), 0xCAFE), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetHeaderBlackLevelOffset(cam.ctx(), 64), GC_ERR_SUCCESS);
  const std::vector<fakehw::Board::Write> log = cam.board().write_log();
  ASSERT_EQ(log.size(), 4u);
  // Each header word takes two writes, first its number to the address register and then its
  // content to the data register. User data is word 24 and the black level offset is word 17.
  // Swapping a pair would put the content into the word selected before.
  const uint32_t expected[][2] = {{SAL_REG_HEADER_ADDRESS, 24},
                                  {SAL_REG_HEADER_DATA, 0xCAFE},
                                  {SAL_REG_HEADER_ADDRESS, 17},
                                  {SAL_REG_HEADER_DATA, 64}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].address, expected[i][0]) << i;
    EXPECT_EQ(log[i].value, expected[i][1]) << i;
  }
  EXPECT_EQ(cam.def().ImageUserData.value, 0xCAFEu);
  EXPECT_EQ(cam.def().HeaderBlackLevelOffset.value, 64u);
  // The address feature keeps the word selected last, so setting the black level offset has moved
  // it from 24 to 17. Code that sets an address and writes data later must allow for such calls in
  // between.
  EXPECT_EQ(cam.def().UserHeaderAddr.value, 17u);

  // An address beyond the range is refused before any write.
  cam.board().ClearLog();
  KvLogQuietScope quiet;
  // 1024 is one past the maximum of 1023 set at the top of the test.
  EXPECT_EQ(cam.slots().SetUserHeaderAddr(cam.ctx(), 1024), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// The update writes words 7 to 12 in rising order: pixel format, width, height, horizontal offset,
// vertical offset and a 0. Word 7 is the one that can differ from the stored feature value, and
// the table tests when it does.
TEST(SalCommonHeader, GeometryWordsAndTheBinnedFormatOfSensorType57) {
  struct Case {
    uint32_t sensor_type;
    uint32_t pixel_format;
    uint32_t binning;
    uint32_t word7;
  };
  // The first row is the one where the format is replaced, 0x01350011 becoming 0x01360011. Each
  // other row changes a single condition, in turn the binning, the sensor type and the format, and
  // each time the stored format must pass through unchanged.
  const Case cases[] = {
      {57, 0x01350011u, 2, 0x01360011u},
      {57, 0x01350011u, 1, 0x01350011u},
      {12, 0x01350011u, 2, 0x01350011u},
      {57, 0x01080001u, 2, 0x01080001u},
  };
  for (const Case& c : cases) {
    // A new camera for each row gives an empty write log, so the exact lists below hold the writes
    // of one update.
    Attributes attributes;
    attributes.sensor_type = c.sensor_type;
    BoardCamera cam(attributes);
    cam.def().PixelFormat.value = c.pixel_format;
    cam.def().BinningHorizontal.value = c.binning;
    cam.def().BinningVertical.value = c.binning;
    cam.def().Width.value = 640;
    cam.def().Height.value = 480;
    cam.def().OffsetX.value = 16;
    cam.def().OffsetY.value = 8;
    ASSERT_EQ(SAL_Common_UpdateAPIHeaderDat(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.WritesTo(SAL_REG_HEADER_ADDRESS),
              (std::vector<uint32_t>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(cam.WritesTo(SAL_REG_HEADER_DATA),
              (std::vector<uint32_t>{c.word7, 640, 480, 16, 8, 0}))
        << "sensor " << c.sensor_type << " binning " << c.binning;
  }
}

TEST(SalCommonHeader, TheFirstFailingWriteEndsTheUpdate) {
  BoardCamera cam;
  // The hook arms the failure while the data of word 7 is being written, so the next address
  // write, the one for word 8, is the one that fails. Arming it up front would have hit word 7
  // instead.
  cam.board().OnWrite(kUnit, SAL_REG_HEADER_DATA, [](fakehw::Board& b, uint32_t) {
    b.FailNext(kUnit, SAL_REG_HEADER_ADDRESS, fakehw::Board::Access::kWrite);
  });
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_UpdateAPIHeaderDat(cam.ctx()), GC_ERR_IO);
  // The failed write does not appear in the log, so 7 is the only address seen. One data write
  // shows that nothing was sent for word 8, whose data would otherwise have landed in word 7.
  EXPECT_EQ(cam.WritesTo(SAL_REG_HEADER_ADDRESS), (std::vector<uint32_t>{7}));
  EXPECT_EQ(cam.WritesTo(SAL_REG_HEADER_DATA).size(), 1u);
}

// ---- frame rate ----

class SalCommonFrameRate : public ::testing::Test {
 protected:
  // The rate range of 0 to 1000 lets the ordinary rates in these tests pass and makes 2000 and -1
  // fall outside.
  void SetUp() override {
    SAL_FeatureRangeF32& rate = cam_.def().AcquisitionFrameRate;
    rate.available = 1;
    rate.min = 0.0f;
    rate.max = 1000.0f;
    cam_.def().AcquisitionFrameRateLimitBandwidthBased.available = 1;
  }
  // The source is installed without a context, so it is not bound to one camera. Removing it here
  // keeps the callback of one test from answering in the next.
  void TearDown() override { SAL_Common_SetPreciseFrameRateSource(nullptr); }
  BoardCamera cam_;
};

// The period is 250000000 divided by the rate, cut to a whole number: 20 gives 12500000. Rates
// below 0.1 are treated as 0.1, which also covers 0 and negative rates and avoids a division by
// zero. The limit is 2499999962 and not 2500000000 because 0.1 as a float is slightly larger than
// one tenth.
TEST_F(SalCommonFrameRate, PeriodTicksOfARate) {
  const std::pair<float, uint32_t> cases[] = {
      {20.0f, 12500000u}, {1.0f, 250000000u}, {0.1f, 2499999962u}, {0.05f, 2499999962u},
      {0.0f, 2499999962u}, {-3.0f, 2499999962u}, {250000.0f, 1000u},
  };
  for (const auto& [fps, ticks] : cases) {
    EXPECT_EQ(SAL_Common_FramePeriodTicks(fps), ticks) << fps;
  }
}

// In timing mode 0 the requested rate is stored but not sent. The register receives just the
// period of the bandwidth limit, and 0 when no limit is set.
TEST_F(SalCommonFrameRate, FreeRunWritesOnlyTheBandwidthLimit) {
  ASSERT_EQ(cam_.def().AcquisitionTimingMode.value, 0u);
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 30.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), (std::vector<uint32_t>{0u}));
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 30.0f);

  // A limit of 20 applies at once and stays in force for later rates.
  cam_.board().ClearLog();
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRateLimitBandwidthBased(cam_.ctx(), 20.0f),
            GC_ERR_SUCCESS);
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 30.0f), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("SAL_Common_SetAcquisitionFrameRate framerate is limited in freerun by "
                     "bandwidth to 20.0FPS"),
            std::string::npos);
  // Two equal writes: the first comes from setting the limit, the second from setting the rate of
  // 30 afterwards, which is above the limit of 20. 250000000 / 20 = 12500000.
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT),
            (std::vector<uint32_t>{12500000u, 12500000u}));
  // The stored rate remains the one asked for, not the limited one, so that it can take effect
  // again once the limit is raised or removed.
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 30.0f);
  EXPECT_EQ(cam_.def().AcquisitionFrameRateLimitBandwidthBased.value, 20.0f);
}

// In timing mode 2 the register gets the period of the lower of rate and limit, where a limit of 0
// means none. The rate 0.05 is accepted but written with the longest period, that of 0.1.
TEST_F(SalCommonFrameRate, LimitModeWritesTheRateOrTheLimitBelowIt) {
  ASSERT_EQ(cam_.slots().SetAcquisitionTimingMode(cam_.ctx(), 2), GC_ERR_SUCCESS);
  // The change of mode writes the register too, so the log is emptied to leave the writes of the
  // two rate calls.
  cam_.board().ClearLog();
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 0.05f), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 20.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT),
            (std::vector<uint32_t>{2499999962u, 12500000u}));

  // Put straight into the definition, which writes nothing by itself. The rate 50 is then held to
  // 10, giving 250000000 / 10 = 25000000, while 5 is already below the limit and gives 50000000.
  cam_.def().AcquisitionFrameRateLimitBandwidthBased.value = 10.0f;
  cam_.board().ClearLog();
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 50.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 5.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT),
            (std::vector<uint32_t>{25000000u, 50000000u}));
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 5.0f);

  // Outside the definition's range: refused, nothing written or stored.
  cam_.board().ClearLog();
  KvLogQuietScope quiet;
  EXPECT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 2000.0f), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam_.WriteCount(), 0u);
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 5.0f);
}

// Free run does not run at the rate but keeps and answers it: a rate
// outside the range that :min and :max report is refused there too, and the
// rate in force stays. The range is the one the feature's slots answer.
TEST_F(SalCommonFrameRate, FreeRunRefusesARateOutsideTheReportedRange) {
  ASSERT_EQ(cam_.def().AcquisitionTimingMode.value, 0u);
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 30.0f), GC_ERR_SUCCESS);
  cam_.board().ClearLog();
  // The slot that answers the maximum is replaced by one that says 100 while the definition still
  // says 1000. Refusing 100.5 therefore proves that the setter asks the slot and does not read the
  // definition.
  const SAL_GetF32Fn definition_max = cam_.slots().GetAcquisitionFrameRate_Max;
  cam_.slots().GetAcquisitionFrameRate_Max = [](SAL_Context*, float* out) {
    *out = 100.0f;
    // The cast fixes the return type of the lambda to int32_t, which it needs in order to convert
    // to the function pointer type of the slot.
    return static_cast<int32_t>(GC_ERR_SUCCESS);
  };
  KvLogQuietScope quiet;
  // One rate below the minimum, one just above the maximum, one huge and one NaN. Every ordered
  // comparison with NaN is false, so a check written as "below minimum or above maximum" would let
  // it through; the range test has to catch it as well.
  for (const float fps : {-0.9f, 100.5f, 1.0e30f, std::nanf("")}) {
    EXPECT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), fps), GC_ERR_INVALID_VALUE) << fps;
  }
  EXPECT_EQ(cam_.WriteCount(), 0u);
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 30.0f);
  // The bound is inclusive: exactly 100 is accepted.
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRate(cam_.ctx(), 100.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 100.0f);
  // The rate in force given again after its range narrowed is no new rate:
  // the timing mode change goes through.
  cam_.def().AcquisitionFrameRate.max = 50.0f;
  cam_.slots().GetAcquisitionFrameRate_Max = definition_max;
  EXPECT_EQ(cam_.slots().SetAcquisitionTimingMode(cam_.ctx(), 0), GC_ERR_SUCCESS);
}

// A change of timing mode has to bring the register in line at once. Entering mode 2 writes the
// period of the stored 40, 250000000 / 40 = 6250000, and going back to free run writes 0 to lift
// it, since no bandwidth limit is set.
TEST_F(SalCommonFrameRate, TimingModeReappliesTheStoredRate) {
  cam_.def().AcquisitionFrameRate.value = 40.0f;
  ASSERT_EQ(cam_.slots().SetAcquisitionTimingMode(cam_.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.def().AcquisitionTimingMode.value, 2u);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), (std::vector<uint32_t>{6250000u}));
  ASSERT_EQ(cam_.slots().SetAcquisitionTimingMode(cam_.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), (std::vector<uint32_t>{6250000u, 0u}));
}

TEST_F(SalCommonFrameRate, ARateTheCameraRefusedKeepsTheModeAndReportsTheLimit) {
  cam_.def().AcquisitionFrameRate.value = 40.0f;
  KvLogQuietScope quiet;
  // The timing mode is in force only once the camera took the rate.
  cam_.board().FailNext(sal_common_test::kUnit, SAL_REG_FRAME_PERIOD_LIMIT,
                        fakehw::Board::Access::kWrite);
  EXPECT_EQ(cam_.slots().SetAcquisitionTimingMode(cam_.ctx(), 2), GC_ERR_IO);
  // The mode is stored after the register write, so a failed write leaves mode 0 in force. The
  // same call can simply be repeated.
  EXPECT_EQ(cam_.def().AcquisitionTimingMode.value, 0u);
  ASSERT_EQ(cam_.slots().SetAcquisitionTimingMode(cam_.ctx(), 2), GC_ERR_SUCCESS);
  // A single entry, because the failed attempt is not logged and the retry wrote the period of 40.
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), (std::vector<uint32_t>{6250000u}));

  // A bandwidth limit the camera did not take is reported and applied by
  // the retry.
  cam_.board().ClearLog();
  cam_.board().FailNext(sal_common_test::kUnit, SAL_REG_FRAME_PERIOD_LIMIT,
                        fakehw::Board::Access::kWrite);
  EXPECT_EQ(cam_.slots().SetAcquisitionFrameRateLimitBandwidthBased(cam_.ctx(), 20.0f),
            GC_ERR_IO);
  // The retry passes the same limit as the failed call and must still write. Skipping the write
  // for an unchanged limit would leave the camera at its former period.
  ASSERT_EQ(cam_.slots().SetAcquisitionFrameRateLimitBandwidthBased(cam_.ctx(), 20.0f),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), (std::vector<uint32_t>{12500000u}));
  // A stored rate outside the range does not keep the limit out.
  cam_.board().ClearLog();
  // The camera is still in timing mode 2 here. The stored 2000 would be refused if it were set as
  // a rate, but the limit of 10 lies below it and is written on its own as 25000000.
  cam_.def().AcquisitionFrameRate.value = 2000.0f;
  EXPECT_EQ(cam_.slots().SetAcquisitionFrameRateLimitBandwidthBased(cam_.ctx(), 10.0f),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.def().AcquisitionFrameRateLimitBandwidthBased.value, 10.0f);
  EXPECT_EQ(cam_.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), (std::vector<uint32_t>{25000000u}));
}

// In limit mode the bandwidth limit reaches register 61 whenever it lies
// below the stored rate, also when that rate no longer passes its own check
// (the range narrowed since it was taken); a refused rate below the limit is
// not bound by it and leaves the register alone.
TEST_F(SalCommonFrameRate, BandwidthLimitBindsAStoredRateItsCheckRefuses) {
  // One row holds the stored rate, the new limit, whether the board fails the write, and the
  // outcome. An empty list of writes means that the register must not be touched or that the write
  // failed.
  struct Case {
    const char* name;
    float stored_rate;
    float limit;
    bool fail_write;
    int32_t result;
    std::vector<uint32_t> writes;
  };
  // A valid rate results in the lower of the two: 40 against 10 writes 25000000, 5 against 10
  // writes 50000000. A refused rate is never written itself; at 2000 the limit takes its place, at
  // -1 the limit is not below it and nothing is written, and a limit of 0 binds nothing.
  const Case cases[] = {
      {"valid rate above the limit", 40.0f, 10.0f, false, GC_ERR_SUCCESS, {25000000u}},
      {"valid rate below the limit", 5.0f, 10.0f, false, GC_ERR_SUCCESS, {50000000u}},
      {"refused rate above the limit", 2000.0f, 10.0f, false, GC_ERR_SUCCESS, {25000000u}},
      {"refused rate above the limit, write fails", 2000.0f, 10.0f, true, GC_ERR_IO, {}},
      {"refused rate below the limit", -1.0f, 10.0f, false, GC_ERR_SUCCESS, {}},
      {"refused rate, no limit", 2000.0f, 0.0f, false, GC_ERR_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardCamera cam;
    cam.def().AcquisitionFrameRate.available = 1;
    cam.def().AcquisitionFrameRate.min = 0.0f;
    cam.def().AcquisitionFrameRate.max = 1000.0f;
    cam.def().AcquisitionFrameRateLimitBandwidthBased.available = 1;
    ASSERT_EQ(cam.slots().SetAcquisitionTimingMode(cam.ctx(), 2), GC_ERR_SUCCESS);
    // Written to the definition directly, since the rate setter would refuse 2000 and -1. This has
    // to follow the mode change, which applies the stored rate itself.
    cam.def().AcquisitionFrameRate.value = c.stored_rate;
    cam.board().ClearLog();
    // Armed after the mode change because that writes the same register and would use up the
    // failure.
    if (c.fail_write) {
      cam.board().FailNext(sal_common_test::kUnit, SAL_REG_FRAME_PERIOD_LIMIT,
                           fakehw::Board::Access::kWrite);
    }
    KvLogQuietScope quiet;
    EXPECT_EQ(cam.slots().SetAcquisitionFrameRateLimitBandwidthBased(cam.ctx(), c.limit),
              c.result);
    EXPECT_EQ(cam.WritesTo(SAL_REG_FRAME_PERIOD_LIMIT), c.writes);
    // The limit is stored even when its write failed, unlike the timing mode, which changes only
    // after a successful write. A caller that gets GC_ERR_IO must not take the stored limit as
    // proof that the camera has it.
    EXPECT_EQ(cam.def().AcquisitionFrameRateLimitBandwidthBased.value, c.limit);
    EXPECT_EQ(cam.def().AcquisitionFrameRate.value, c.stored_rate) << "the rate asked for stays";
  }
  // A rate write of its own is still refused outside the range.
  SAL_Context* ctx = cam_.ctx();
  ASSERT_EQ(cam_.slots().SetAcquisitionTimingMode(ctx, 2), GC_ERR_SUCCESS);
  cam_.def().AcquisitionFrameRateLimitBandwidthBased.value = 10.0f;
  cam_.board().ClearLog();
  KvLogQuietScope quiet;
  EXPECT_EQ(cam_.slots().SetAcquisitionFrameRate(ctx, 2000.0f), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam_.WriteCount(), 0u);
}

// Setting a frame rate calls the exposure slot again with the stored exposure time, but just for
// interface type 8 together with sensor type 40, 45 or 49. The last two rows break one of the
// conditions each.
TEST_F(SalCommonFrameRate, ExposureIsReappliedForTheFrameTimedSensors) {
  static int calls;
  static float exposure;
  struct Case {
    uint32_t interface_type;
    uint32_t sensor_type;
    bool reapplied;
  };
  const Case cases[] = {{8, 40, true}, {8, 45, true}, {8, 49, true}, {8, 41, false},
                        {2, 45, false}};
  for (const Case& c : cases) {
    Attributes attributes;
    attributes.interface_type = c.interface_type;
    attributes.sensor_type = c.sensor_type;
    BoardCamera cam(attributes);
    cam.def().ExposureTime.value = 1234.5f;
    calls = 0;
    cam.slots().SetExposureTime = [](SAL_Context*, float v) -> int32_t {
      ++calls;
      exposure = v;
      return GC_ERR_ERROR;  // its code is not used
    };
    // The rate setter succeeds although the exposure slot returns an error, so a failed exposure
    // is not reported to whoever sets the rate.
    ASSERT_EQ(cam.slots().SetAcquisitionFrameRate(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(calls, c.reapplied ? 1 : 0) << c.interface_type << "/" << c.sensor_type;
    if (c.reapplied) {
      EXPECT_EQ(exposure, 1234.5f);
    }
  }
}

// In free run the reader prefers the rate from the installed source and stores it. The sign of the
// answer decides: positive is stored and returned, negative returns the stored rate, and 0 goes to
// the ordinary path with its availability check.
TEST_F(SalCommonFrameRate, ReadUsesThePreciseRateInFreeRun) {
  cam_.def().AcquisitionFrameRate.value = 25.0f;
  float rate = 0.0f;
  // Without a cross-layer context the stored rate answers.
  ASSERT_EQ(cam_.slots().GetAcquisitionFrameRate(cam_.ctx(), &rate), GC_ERR_SUCCESS);
  EXPECT_EQ(rate, 25.0f);

  static float precise;
  SAL_Common_SetPreciseFrameRateSource([](CHF_Context*, float* fps) -> int32_t {
    *fps = precise;
    return GC_ERR_SUCCESS;
  });
  // The source installed above ignores its context argument, so the pointer is never followed as a
  // CHF_Context. It just has to be non-null for the reader to ask the source.
  cam_.ctx()->CHF_context = reinterpret_cast<CHF_Context*>(&precise);  // any non-null link
  precise = 23.75f;
  ASSERT_EQ(cam_.slots().GetAcquisitionFrameRate(cam_.ctx(), &rate), GC_ERR_SUCCESS);
  EXPECT_EQ(rate, 23.75f);
  // Reading has a side effect: the stored 25 is replaced by 23.75. The later steps rely on this,
  // as 23.75 is the stored rate they expect back.
  EXPECT_EQ(cam_.def().AcquisitionFrameRate.value, 23.75f);

  // A negative answer is not stored but still answers the stored rate,
  // also when the feature is not available.
  precise = -1.0f;
  cam_.def().AcquisitionFrameRate.available = 0;
  ASSERT_EQ(cam_.slots().GetAcquisitionFrameRate(cam_.ctx(), &rate), GC_ERR_SUCCESS);
  EXPECT_EQ(rate, 23.75f);

  // 0 falls back to the availability of the stored rate.
  precise = 0.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(cam_.slots().GetAcquisitionFrameRate(cam_.ctx(), &rate), GC_ERR_NOT_AVAILABLE);
  });
  EXPECT_NE(log.find("SAL_Common_GetAcquisitionFrameRate - error: feature not available on this "
                     "camera"),
            std::string::npos);

  // Outside free run the precise rate is not asked for.
  cam_.def().AcquisitionFrameRate.available = 1;
  // With timing mode 2 the answer is the stored 23.75 and not 99, although the source and the
  // context link are both still in place.
  cam_.def().AcquisitionTimingMode.value = 2;
  precise = 99.0f;
  ASSERT_EQ(cam_.slots().GetAcquisitionFrameRate(cam_.ctx(), &rate), GC_ERR_SUCCESS);
  EXPECT_EQ(rate, 23.75f);
}

// ---- column and row correction ----

TEST(SalCommonCorrection, ColumnCorrectionOffLoadsThirtyTwoNeutralCoefficients) {
  BoardCamera cam;
  ASSERT_EQ(cam.slots().SetColumnCorrection_Config(cam.ctx(), 0, 64), GC_ERR_SUCCESS);
  const std::vector<fakehw::Board::Write> log = cam.board().write_log();
  ASSERT_EQ(log.size(), 1u + 2u * 32u);
  EXPECT_EQ(log[0].address, SAL_REG_COLUMN_RELOAD);
  EXPECT_EQ(log[0].value, 4u);
  for (uint32_t column = 0; column < 32; ++column) {
    // Entry 0 of the log is the reload count, so column n has its coefficient at 1 + 2n and its
    // address at 2 + 2n. The coefficient is written before the address.
    const auto& coefficient = log[1 + 2 * column];
    const auto& address = log[2 + 2 * column];
    EXPECT_EQ(coefficient.address, SAL_REG_COLUMN_COEFFICIENT);
    EXPECT_EQ(coefficient.value, 0x80000000u) << column;
    EXPECT_EQ(address.address, SAL_REG_COLUMN_ADDRESS);
    // The low bits hold the group of eight and bits 11 to 18 select the position within it, one
    // bit per column. Column 10 is group 1, position 2, which gives 1 | (1 << 13) = 0x2001.
    EXPECT_EQ(address.value, (column / 8) | (1u << (11 + column % 8))) << column;
  }

  cam.board().ClearLog();
  ASSERT_EQ(cam.slots().SetColumnCorrection_Config(cam.ctx(), 1, 64), GC_ERR_SUCCESS);
  // Switched on, the caller's count is used: 64 / 8 = 8.
  EXPECT_EQ(cam.WritesTo(SAL_REG_COLUMN_RELOAD), (std::vector<uint32_t>{8u}));
}

TEST(SalCommonCorrection, ColumnCoefficientWordAndAddress) {
  // Sensor type 38 accepts columns up to 24575, which is needed to reach column 16385 and with it
  // the block bits of the address.
  BoardCamera cam({38, 1, 2});
  // Gain 1.5, offset 3 at 12 bits: 3 x 0.5 x 16 = 24.
  ASSERT_EQ(cam.slots().SetColumnCorrection_ColumnCoef(cam.ctx(), 16385, 12, 1.5, 3.0),
            GC_ERR_SUCCESS);
  // The gain fills the upper 20 bits with 0x80000 standing for 1.0, so 1.5 becomes 0xC0000. The
  // offset goes into the lower 12 bits, scaled by half and by 2 to the power of 16 minus the bit
  // depth.
  EXPECT_EQ(cam.Reg(SAL_REG_COLUMN_COEFFICIENT), (0xC0000u << 12) | 24u);
  // 16385: group 2048 (bits 10..0 wrap to 0), position 1, block 1 from bit 19.
  EXPECT_EQ(cam.Reg(SAL_REG_COLUMN_ADDRESS), (1u << 12) | (1u << 19));
  // The fields saturate.
  ASSERT_EQ(cam.slots().SetColumnCorrection_ColumnCoef(cam.ctx(), 0, 0, 4.0, 1000.0),
            GC_ERR_SUCCESS);
  // Gain 4.0 would need 0x200000 and is held at the 20-bit maximum 0xFFFFF. The offset, far larger
  // at bit depth 0, stops at 2047. Without the limits an oversized offset would spill into the
  // gain bits.
  EXPECT_EQ(cam.Reg(SAL_REG_COLUMN_COEFFICIENT), (0xFFFFFu << 12) | 2047u);
}

// Each sensor type has a highest column and a highest number of groups, tested at the limit and
// one step past it. The two do not always match: type 38 allows 24576 columns and 3072 x 8 = 24576
// for the reload, while type 58 allows the same columns but a reload of just 1536 x 8 = 12288.
TEST(SalCommonCorrection, ColumnLimitsBySensorType) {
  struct Case {
    uint32_t sensor_type;
    uint32_t last_column;
    uint32_t max_groups;
  };
  const Case cases[] = {{5, 16383, 2048}, {38, 24575, 3072}, {45, 24575, 3072},
                        {57, 24575, 3072}, {58, 24575, 1536}, {73, 24575, 3072},
                        {1, 12287, 1536}};
  for (const Case& c : cases) {
    BoardCamera cam({c.sensor_type, 1, 2});
    KvLogQuietScope quiet;
    EXPECT_EQ(cam.slots().SetColumnCorrection_ColumnCoef(cam.ctx(), c.last_column, 12, 1, 0),
              GC_ERR_SUCCESS)
        << c.sensor_type;
    EXPECT_EQ(cam.slots().SetColumnCorrection_ColumnCoef(cam.ctx(), c.last_column + 1, 12, 1, 0),
              GC_ERR_INVALID_PARAMETER)
        << c.sensor_type;
    EXPECT_EQ(cam.slots().SetColumnCorrection_Config(cam.ctx(), 1, c.max_groups * 8),
              GC_ERR_SUCCESS)
        << c.sensor_type;
    EXPECT_EQ(cam.slots().SetColumnCorrection_Config(cam.ctx(), 1, (c.max_groups + 1) * 8),
              GC_ERR_INVALID_PARAMETER)
        << c.sensor_type;
    // One entry proves that the accepted count was written as a number of groups and that the
    // refused one never reached the register.
    EXPECT_EQ(cam.WritesTo(SAL_REG_COLUMN_RELOAD), (std::vector<uint32_t>{c.max_groups}));
  }
}

// Each row spoils one argument and leaves the others valid, so the expected message belongs to
// that argument. Column reloads and line widths must be multiples of 8: 12 and 1020 fail on that,
// while 16384 is a multiple but lies above 16376.
TEST(SalCommonCorrection, RefusedCorrectionValues) {
  BoardCamera cam;
  struct Case {
    const char* what;
    int32_t (*call)(SAL_Context*);
    const char* message;
  };
  const Case cases[] = {
      {"negative gain", [](SAL_Context* c) { return SAL_Common_ColCor_SetColCoef(c, 0, 12, -1, 0); },
       "SAL_Common_ColCor_SetColCoef Error: Invalid Column Correction Coefficient Value"},
      {"17 bits", [](SAL_Context* c) { return SAL_Common_ColCor_SetColCoef(c, 0, 17, 1, 0); },
       "SAL_Common_ColCor_SetColCoef Error: Invalid Column Correction Coefficient Value"},
      {"reload 12", [](SAL_Context* c) { return SAL_Common_ColCor_Cfg(c, 1, 12); },
       "SAL_Common_ColCor_Cfg Error: Invalid Reload Count Value increment reload_count:12"},
      {"reload 0", [](SAL_Context* c) { return SAL_Common_ColCor_Cfg(c, 1, 0); },
       "SAL_Common_ColCor_Cfg Error: Invalid Reload Count Value"},
      {"row 6145", [](SAL_Context* c) {
         return SAL_Common_RowCor_SetRowCoef(c, 6145, 12, 1, 0, 1, 0);
       },
       "SAL_Common_RowCor_SetRowCoef Error: Invalid Row Correction Coefficient Value"},
      {"negative odd offset", [](SAL_Context* c) {
         // The arguments after the bit depth are two pairs of gain and offset. The first pair is
         // valid here, so the refusal shows that the second is checked as well.
         return SAL_Common_RowCor_SetRowCoef(c, 0, 12, 1, 0, 1, -0.5);
       },
       "SAL_Common_RowCor_SetRowCoef Error: Invalid Row Correction Coefficient Value"},
      {"line width 1020", [](SAL_Context* c) { return SAL_Common_RowCor_Cfg(c, 1, 1020, 1); },
       "SAL_Common_RowCor_Cfg Error: Invalid Line Width Value increment line_width:1020"},
      {"line width 16384", [](SAL_Context* c) { return SAL_Common_RowCor_Cfg(c, 1, 16384, 1); },
       "SAL_Common_RowCor_Cfg Error: Invalid Line Width Value out of range 16384 (0,16376)"},
      {"reload 12289", [](SAL_Context* c) { return SAL_Common_RowCor_Cfg(c, 1, 1024, 12289); },
       "SAL_Common_RowCor_Cfg Error: Invalid Row Reload Count Value"},
      // Switched on, 0 would borrow from the neighbouring field of the word.
      {"line width 0", [](SAL_Context* c) { return SAL_Common_RowCor_Cfg(c, 1, 0, 1); },
       "SAL_Common_RowCor_Cfg Error: Invalid Line Width Value out of range 0 (8,16376)"},
      {"reload 0", [](SAL_Context* c) { return SAL_Common_RowCor_Cfg(c, 1, 1024, 0); },
       "SAL_Common_RowCor_Cfg Error: Invalid Row Reload Count Value"},
  };
  for (const Case& c : cases) {
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(c.call(cam.ctx()), GC_ERR_INVALID_PARAMETER) << c.what;
    });
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
  }
  // Nothing was written over all rows. For the row coefficients this matters most, since a late
  // check of the second pair would leave the first one already on the camera.
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// Each row call sets two coefficients, at addresses 2 x row and 2 x row + 1 with bit 31 set. Row
// 7168 gives 14336 and 14337. At 16 bits the offset is just halved, so 100 becomes 50 and 4
// becomes 2; gain 1.0 is 0x80000 and 0.5 is 0x40000.
TEST(SalCommonCorrection, RowCoefficientsAndConfiguration) {
  BoardCamera cam({38, 1, 2});
  ASSERT_EQ(cam.slots().SetRowCorrection_RowCoef(cam.ctx(), 7168, 16, 1.0, 100.0, 0.5, 4.0),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam.WritesTo(SAL_REG_ROW_COEFFICIENT),
            (std::vector<uint32_t>{(0x80000u << 12) | 50u, (0x40000u << 12) | 2u}));
  EXPECT_EQ(cam.WritesTo(SAL_REG_ROW_ADDRESS),
            (std::vector<uint32_t>{0x80000000u | 14336u, 0x80000000u | 14337u}));
  // The order is data then address, twice.
  const std::vector<fakehw::Board::Write> log = cam.board().write_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].address, SAL_REG_ROW_COEFFICIENT);
  EXPECT_EQ(log[1].address, SAL_REG_ROW_ADDRESS);

  cam.board().ClearLog();
  // The word holds width / 8 - 1 in its low 11 bits, reload - 1 from bit 11 and the switch in bit
  // 30. Width 1024 and reload 100 give 127 + 99 x 2048 + 0x40000000; the smallest setting, 8 and
  // 1, leaves just the switch bit.
  ASSERT_EQ(cam.slots().SetRowCorrection_Config(cam.ctx(), 1, 1024, 100), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetRowCorrection_Config(cam.ctx(), 1, 8, 1), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetRowCorrection_Config(cam.ctx(), 1, 1024, 14336), GC_ERR_SUCCESS);
  // An enable value of 2 does not count as on: the whole word becomes 0, the same as for 0.
  ASSERT_EQ(cam.slots().SetRowCorrection_Config(cam.ctx(), 2, 1024, 100), GC_ERR_SUCCESS);
  // Off, the width and the reload are not part of the word.
  ASSERT_EQ(cam.slots().SetRowCorrection_Config(cam.ctx(), 0, 0, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.WritesTo(SAL_REG_ROW_CONFIG),
            (std::vector<uint32_t>{128u + 99u * 2048u - 1u + 0x40000000u, 0x40000000u,
                                   127u + 14335u * 2048u + 0x40000000u, 0u, 0u}));
}

// The arguments are ones that an idle camera accepts, so the refusals come from the running state.
// All four setters have to make this check themselves, each with its own message.
TEST(SalCommonCorrection, RunningAcquisitionRefusesEveryCorrectionWrite) {
  BoardCamera cam;
  cam.ctx()->acquisition_running = 1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetColumnCorrection_ColumnCoef(cam.ctx(), 0, 12, 1, 0),
              GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam.slots().SetColumnCorrection_Config(cam.ctx(), 1, 64), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam.slots().SetRowCorrection_RowCoef(cam.ctx(), 0, 12, 1, 0, 1, 0),
              GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam.slots().SetRowCorrection_Config(cam.ctx(), 1, 1024, 1), GC_ERR_ACCESS_DENIED);
  });
  for (const char* message :
       {"SAL_Common_ColCor_SetColCoef ERROR: acquisition is running",
        "SAL_Common_ColCor_Cfg ERROR: acquisition is running",
        "SAL_Common_RowCor_SetRowCoef ERROR: acquisition is running",
        "SAL_Common_RowCor_Cfg ERROR: acquisition is running"}) {
    EXPECT_NE(log.find(message), std::string::npos) << message;
  }
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// ---- digital gain and offset ----

TEST(SalCommonDigitalGain, WordsOfGainAndOffsetAndTheirReadBack) {
  struct Case {
    float gain_db;
    uint32_t offset;
    uint32_t bit_depth;
    uint32_t gain_word;
    uint32_t offset_word;
  };
  // The gain word is 10^(dB / 20) x 0x80000, cut to a whole number and held at 24 bits: 20 dB
  // gives 5242880, -20 dB gives 52428.8 and so 52428. The offset is shifted up to 16 bits by 16
  // minus the bit depth: 16 at 12 bits becomes 256, 255 at 8 bits becomes 0xFF00, and 0xFFFF at 12
  // bits is held at 0xFFFF.
  const Case cases[] = {
      {0.0f, 16, 12, 0x80000u, 256u},
      {20.0f, 0, 16, 5242880u, 0u},          // x10
      {-20.0f, 255, 8, 52428u, 0xFF00u},     // x0.1, truncated
      {60.0f, 0xFFFF, 12, 0xFFFFFFu, 0xFFFFu},   // both saturate
  };
  for (const Case& c : cases) {
    BoardCamera cam;
    ASSERT_EQ(SAL_Common_Set_Digital_Gain_Offset(cam.ctx(), c.offset, c.bit_depth, c.gain_db),
              GC_ERR_SUCCESS);
    EXPECT_EQ(cam.WritesTo(SAL_REG_DIGITAL_GAIN), (std::vector<uint32_t>{c.gain_word}))
        << c.gain_db;
    EXPECT_EQ(cam.WritesTo(SAL_REG_DIGITAL_OFFSET), (std::vector<uint32_t>{c.offset_word}))
        << c.gain_db;
  }

  BoardCamera cam;
  // SetReg places register contents without counting as a camera write, which the write count of 0
  // at the end of the test relies on.
  cam.SetReg(SAL_REG_DIGITAL_GAIN, 0x100000u);
  cam.SetReg(SAL_REG_DIGITAL_OFFSET, 256u);
  float gain = 0.0f;
  uint32_t offset = 0;
  ASSERT_EQ(SAL_Common_Get_Digital_Gain_Offset(cam.ctx(), &gain, &offset, 12), GC_ERR_SUCCESS);
  // 0x100000 is twice the word for a gain of 1, and 20 x log10(2) is 6.0206 dB. The offset goes
  // back the same way it came: 256 shifted down by 4 is 16.
  EXPECT_NEAR(gain, 6.0206f, 1e-4);
  EXPECT_EQ(offset, 16u);
  cam.SetReg(SAL_REG_DIGITAL_GAIN, 0);
  // A gain word of 0 has no logarithm and is answered as 0 dB instead of minus infinity. The call
  // also shows that the offset output may be null when just the gain is wanted.
  ASSERT_EQ(SAL_Common_Get_Digital_Gain_Offset(cam.ctx(), &gain, nullptr, 12), GC_ERR_SUCCESS);
  EXPECT_EQ(gain, 0.0f);

  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // 0x10000 is the first offset that does not fit 16 bits, and 17 the first bit depth above 16,
    // for which the shift would become negative. Both are refused before a write.
    EXPECT_EQ(SAL_Common_Set_Digital_Gain_Offset(cam.ctx(), 0x10000, 12, 0.0f),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_Common_Set_Digital_Gain_Offset(cam.ctx(), 0, 17, 0.0f),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_Common_Set_Digital_Gain_Offset Error: Invalid Value"),
            std::string::npos);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

// ---- the common fill ----

TEST(SalCommonFill, FillsItsSlotsAndTheBandwidthLimitRange) {
  BoardCamera cam;
  const SAL_Handlers& h = cam.slots();
  EXPECT_EQ(h.GetTimeStamp, SAL_Common_GetTimestamp);
  EXPECT_EQ(h.SetLUTIndex, SAL_Common_Set_LUT_Index);
  EXPECT_EQ(h.SetColumnCorrection_ColumnCoef, SAL_Common_ColCor_SetColCoef);
  EXPECT_EQ(h.SetAcquisitionFrameRateLimitBandwidthBased,
            SAL_Common_SetAcquisitionFrameRateBandwidthBased);
  const SAL_FeatureRangeF32& limit = cam.def().AcquisitionFrameRateLimitBandwidthBased;
  // The limit starts at 0, which the frame rate setters read as no limit, so a camera is not
  // throttled until a limit is set.
  EXPECT_EQ(limit.value, 0.0f);
  EXPECT_EQ(limit.min, 0.0f);
  EXPECT_EQ(limit.max, 100000000.0f);
  // Slots the fill leaves to other handlers keep their defaults.
  EXPECT_EQ(h.GetUserOutputSelector, SAL_DefH_GetUserOutputSelector);
  EXPECT_EQ(h.SetExposureMode, SAL_DefH_SetExposureMode);
}

}  // namespace
