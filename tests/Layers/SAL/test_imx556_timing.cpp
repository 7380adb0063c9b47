// The IMX556 time-of-flight timing model and its data, on the kit's CX3
// camera with the IMX556 chip: the modulation rows, the readout modes and
// the start-up program as shipped; frame period terms, the longest and
// shortest line period, integration counts; the timing registers, request
// 88 and its failures; line period, timing mode, the frame-rate cap in
// frame-rate-limit mode and the calculators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "tests/Layers/SAL/imx556_test_support.h"

namespace test_imx556_timing_test {
namespace {

using imx556_test::Imx556Camera;
using imx556_test::RegisterWrite;

// The same value stands as the format of readout mode 0 in the readout mode test below, so the
// example state's format and mode agree. Its 12 bits per pixel also give the payload of 640 x 480
// x 12 / 8 = 460800 bytes.
constexpr uint32_t kFormatAOnly = 0x84A20F0C;  // 12 bits in 12
// A line period in microseconds is HMAX / 240, so HMAX 1249 is about 5.204 us. The frame period
// terms count in units twice as long, HMAX x SAL_IMX556_COUNT_US, which is 10.408334 us here.
constexpr float kLinePeriod1249 = 1249.0f / 240.0f;

// The frame geometry of the examples: 640 x 480, binning 1, four phases,
// readout mode 0, free run at the HMAX-1249 line period, 100 MHz, and no
// embedded trailer yet.
void SetExampleState(Imx556Camera& cam) {
  // The fields are assigned directly, not through the handlers, so tests that need a limit, such
  // as SensorLinePeriod.min, must set it themselves or call the function that stores it.
  SAL_CameraDefinition& d = cam.def();
  d.Width.value = 640;
  d.Height.value = 480;
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  d.TofPhasesCount.value = 4;
  d.TofReadoutMode.value = SAL_IMX556_READOUT_A_ONLY;
  d.PixelFormat.value = kFormatAOnly;
  d.AcquisitionTimingMode.value = SAL_IMX556_TIMING_FREE_RUN;
  d.SensorLinePeriod.value = kLinePeriod1249;
  d.TofModulationFrequency.value = 100.0f;
  // With no trailer bytes the calculators' rate is not reduced; the trailer test sets 1920 here to
  // see the reduction.
  cam.dev()->footer_bytes = 0;
  cam.dal()->payload_size = 640 * 480 * 12 / 8;
}

// ---- data as shipped ----

// Rows typed from the sensor's documentation, not derived from the rule.
TEST(Imx556Data, ModulationRowsMatchTheDocumentedExamples) {
  struct Row {
    uint32_t mhz, a, b, c, d, m;
  };
  // The 74 and 37 MHz rows differ only in d, so a lookup that mixes up neighbours or drops d is
  // noticed. The 4 MHz row is the one here with a minimum count other than 30.
  const Row rows[] = {
      {100, 100, 2, 0, 0, 30},
      {74, 148, 0, 1, 0, 30},
      {37, 148, 0, 1, 1, 30},
      {4, 128, 0, 3, 2, 90},
  };
  for (const Row& want : rows) {
    SCOPED_TRACE(want.mhz);
    const SAL_IMX556_ModulationRow* row = SAL_IMX556_ModulationRowFor(want.mhz);
    // This has to be an ASSERT: the lookup returns null for a frequency without a row, and the
    // lines below dereference it.
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(want.a, row->a);
    EXPECT_EQ(want.b, row->b);
    EXPECT_EQ(want.c, row->c);
    EXPECT_EQ(want.d, row->d);
    EXPECT_EQ(want.m, row->min_count);
  }
}

TEST(Imx556Data, MinimumCountRisesBelowTwelveMegahertz) {
  // The values equal 360 / MHz rounded up: 360 / 11 = 32.7 gives 33 and 360 / 7 = 51.4 gives 52.
  // At 12 MHz the same sum gives 30, which is where the constant minimum begins.
  const uint32_t low[] = {33, 36, 40, 45, 52, 60, 72, 90};  // 11 down to 4 MHz
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t mhz = 11 - i;
    SCOPED_TRACE(mhz);
    ASSERT_NE(nullptr, SAL_IMX556_ModulationRowFor(mhz));
    EXPECT_EQ(low[i], SAL_IMX556_ModulationRowFor(mhz)->min_count);
  }
  for (uint32_t mhz = 12; mhz <= 100; ++mhz) {
    ASSERT_NE(nullptr, SAL_IMX556_ModulationRowFor(mhz)) << mhz;
    EXPECT_EQ(30u, SAL_IMX556_ModulationRowFor(mhz)->min_count) << mhz;
  }
}

TEST(Imx556Data, ModulationTableRunsFromHundredDownToFourWithoutGaps) {
  // Row i must hold 100 - i MHz, which puts 4 MHz at index 96. A missing or doubled row shifts the
  // ones after it and fails from that index on.
  for (uint32_t i = 0; i < SAL_IMX556_MODULATION_ROWS; ++i) {
    EXPECT_EQ(100 - i, IMX556_ModulationTable[i].mhz) << i;
  }
  // One step beyond either end must give null, not the nearest row, so callers have to check the
  // result.
  EXPECT_EQ(nullptr, SAL_IMX556_ModulationRowFor(3));
  EXPECT_EQ(nullptr, SAL_IMX556_ModulationRowFor(101));
}

TEST(Imx556Data, ReadoutModesGiveRegisterCodeFormatAndTransportValues) {
  struct Row {
    uint32_t mode, code, format, values;
  };
  // The register code is not the mode number: modes 0 to 3 map to 2, 3, 0 and 1. Only mode 4
  // carries two transport values per pixel, the number that the timing update later stores in
  // TransportValuesPerPixel.
  const Row rows[] = {
      {0, 2, 0x84A20F0C, 1}, {1, 3, 0x84A30F0C, 1}, {2, 0, 0x84A05F0C, 1},
      {3, 1, 0x84A10F0C, 1}, {4, 4, 0x84AB0F0C, 2},
  };
  for (const Row& want : rows) {
    const SAL_IMX556_ReadoutModeRow* row = SAL_IMX556_ReadoutModeFor(want.mode);
    ASSERT_NE(nullptr, row) << want.mode;
    EXPECT_EQ(want.code, row->register_code) << want.mode;
    EXPECT_EQ(want.format, row->pixel_format) << want.mode;
    EXPECT_EQ(want.values, row->transport_values) << want.mode;
  }
  EXPECT_EQ(nullptr, SAL_IMX556_ReadoutModeFor(5));
}

TEST(Imx556Data, StartProgramExpandsTheDocumentedRunsInOrder) {
  const SAL_KitProgram* program = SAL_IMX556_InitProgram();
  ASSERT_NE(nullptr, program);
  const std::vector<RegisterWrite> want = imx556_test::ExpandedProgram();
  // The literal 334 pins the length of the expected list itself. Without it, an expansion and a
  // program that were short by the same rows would still agree.
  ASSERT_EQ(334u, want.size());
  ASSERT_EQ(want.size(), program->row_count);
  std::vector<RegisterWrite> got;
  for (uint32_t i = 0; i < program->row_count; ++i) {
    EXPECT_EQ(0u, program->rows[i].key) << i;  // no row is skipped
    // The value is read through SAL_Kit_ProgramValue instead of straight from the row, so the
    // comparison covers what that function yields for each row.
    got.push_back({static_cast<uint16_t>(program->rows[i].address),
                   SAL_Kit_ProgramValue(program, i, 0)});
  }
  EXPECT_EQ(want, got);
  EXPECT_EQ((RegisterWrite{0x1006, 0x20}), got.front());
  EXPECT_EQ((RegisterWrite{0x5287, 0x5D}), got.back());
  // The 16-register run 0x4D78..0x4D87 lands on consecutive addresses.
  const std::vector<uint8_t> run = {0x06, 0xA4, 0x07, 0xAE, 0x1F, 0xFF, 0x1F, 0xFF,
                                    0x06, 0xA4, 0x07, 0xAE, 0x1F, 0xFF, 0x1F, 0xFF};
  size_t at = 0;
  while (at < got.size() && got[at].address != 0x4D78) ++at;
  // If 0x4D78 is not found, the search ends with at equal to got.size(), and this check stops the
  // test before the loop reads past the end.
  ASSERT_LE(at + run.size(), got.size());
  for (size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ((RegisterWrite{static_cast<uint16_t>(0x4D78 + i), run[i]}), got[at + i]) << i;
  }
}

// ---- timing terms ----

TEST(Imx556Terms, FramePeriodOfTheExampleGeometry) {
  Imx556Camera cam;
  SetExampleState(cam);
  struct Case {
    uint32_t hmax, alpha_lines, micro_lines;
    float period_us;
  };
  // The periods can be checked by hand: 4 x (240 + 5 + 7 + 14) + 57 = 1121 units of 10.408334 us
  // is 11667.74 us. At HMAX 694 it is 4 x (240 + 9 + 7 + 14) + 95 = 1175 units of 5.783333 us, or
  // 6795.42 us.
  const Case cases[] = {{1249, 5, 57, 11667.74f}, {694, 9, 95, 6795.42f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hmax);
    EXPECT_EQ(c.alpha_lines, SAL_IMX556_AlphaLines(SAL_IMX556_ALPHA, c.hmax));
    EXPECT_EQ(c.micro_lines, SAL_IMX556_MicroLines(c.hmax));
    float period = 0.0f;
    // The 4 is the phase count and the 14 is the SubVblk for four phases, checked below. The 1
    // after them leaves the cached exposures out, so the result depends on the geometry alone.
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_IMX556_CalculateCurrentFramePeriod(cam.ctx(), c.hmax, c.alpha_lines,
                                                     c.micro_lines, 4, 14, 1, &period));
    EXPECT_NEAR(c.period_us, period, 0.01f);
  }
  EXPECT_EQ(14u, SAL_IMX556_Get_SubVblk(cam.ctx()));
  cam.def().TofPhasesCount.value = 1;
  EXPECT_EQ(7u, SAL_IMX556_Get_SubVblk(cam.ctx()));
}

TEST(Imx556Terms, FramePeriodAddsTheCachedExposuresOfItsPhasesOnly) {
  Imx556Camera cam;
  SetExampleState(cam);
  // Each of the eight phases gets a different exposure, so the sum tells which ones were counted:
  // the first four add 1000 us, while all eight would add 3600 us.
  for (uint32_t p = 1; p <= 8; ++p) cam.Phase(p).exposure_us = 100.0f * static_cast<float>(p);
  float bare = 0.0f;
  float with = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX556_CalculateCurrentFramePeriod(cam.ctx(), 1249, 5, 57, 4, 14, 1, &bare));
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX556_CalculateCurrentFramePeriod(cam.ctx(), 1249, 5, 57, 4, 14, 0, &with));
  EXPECT_NEAR(1000.0f, with - bare, 0.01f);  // phases 1 to 4: 100 + 200 + 300 + 400
}

TEST(Imx556Terms, FramePeriodReportsMissingContextOrOutputAsACode) {
  Imx556Camera cam;
  float period = 123.0f;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX556_CalculateCurrentFramePeriod(nullptr, 1249, 5, 57, 4, 14, 1, &period));
  // The starting value 123 must survive, which shows that a refused call does not write to its
  // output.
  EXPECT_EQ(123.0f, period);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX556_CalculateCurrentFramePeriod(cam.ctx(), 1249, 5, 57, 4, 14, 1, nullptr));
}

TEST(Imx556Terms, LongestLinePeriodFollowsTheAlphaConstant) {
  struct Case {
    uint32_t mode, binning_h, alpha;
    float longest_us;
  };
  // Only mode 4 without horizontal binning uses 6500; with binning 2 it falls back to 6246. The
  // longest line period is the constant divided by 240, for example 6500 / 240 = 27.083 us.
  const Case cases[] = {
      {0, 1, 6246, 26.025f},
      {4, 1, 6500, 27.083f},
      {4, 2, 6246, 26.025f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode * 10 + c.binning_h);
    Imx556Camera cam;
    cam.def().TofReadoutMode.value = c.mode;
    cam.def().BinningHorizontal.value = c.binning_h;
    EXPECT_EQ(c.alpha, SAL_IMX556_Get_AlphaConstant(cam.ctx()));
    EXPECT_EQ(static_cast<int32_t>(c.alpha), SAL_IMX556_CalculateMaxHMAX(cam.ctx()));
    // The test never sets this maximum and writes the mode straight into its field, so the 27.083
    // us of the wide case can only come from the calls above.
    EXPECT_NEAR(c.longest_us, cam.def().SensorLinePeriod.max, 0.001f);
  }
  // The float period has to convert back to exactly 1249; a plain truncation could end at 1248 if
  // the product came out slightly low.
  EXPECT_EQ(1249u, SAL_IMX556_HmaxOf(kLinePeriod1249));
}

TEST(Imx556Terms, MicrLnumStretchesToTheRequestedRateAndSkipsARateOfZero) {
  Imx556Camera cam;
  SetExampleState(cam);
  cam.def().AcquisitionFrameRate.value = 60.0f;
  // 1e6 / 60 = 16666.67 us in line units of 10.408334 us: 1601, less 1 and
  // the 57 MicroLines.
  EXPECT_EQ(1543u, SAL_IMX556_Get_MicrLnum(cam.ctx(), 1249));
  // A rate of 0 would otherwise be a divisor in 1e6 / rate; the result is 0, meaning no stretch.
  cam.def().AcquisitionFrameRate.value = 0.0f;
  EXPECT_EQ(0u, SAL_IMX556_Get_MicrLnum(cam.ctx(), 1249));
}

// ---- integration counts ----

TEST(Imx556Intg, ExposureBecomesWholeLineMultiplesAndReadsBack) {
  Imx556Camera cam;
  SetExampleState(cam);
  uint32_t count = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_CalculateIntg(cam.ctx(), &count, 100.0f));
  // 100 us is 12000 counts of 1 / 120 us, or 9.6 lines of 1249 counts, which becomes 10 whole
  // lines. The exposure actually used can therefore differ from the one requested.
  EXPECT_EQ(12490u, count);  // 10 x HMAX
  // The read-back is one count, about 0.0083 us, below 12490 x SAL_IMX556_COUNT_US = 104.083 us.
  // Code that compares a set exposure with the value read back must allow for this.
  EXPECT_NEAR(104.075f, SAL_IMX556_CalculateExposureFromIntg(cam.ctx(), count), 0.001f);
}

TEST(Imx556Intg, LowModulationFrequencyRaisesTheMinimumCount) {
  Imx556Camera cam;
  SetExampleState(cam);
  struct Case {
    float mhz;
    uint32_t count;
  };
  // 0.25 us is below one line: the count would be 0 but for the minimum.
  const Case cases[] = {{100.0f, 30}, {11.0f, 33}, {4.0f, 90}};
  for (const Case& c : cases) {
    cam.def().TofModulationFrequency.value = c.mhz;
    uint32_t count = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_CalculateIntg(cam.ctx(), &count, 0.25f));
    EXPECT_EQ(c.count, count) << c.mhz;
  }
  // The 4 MHz minimum in microseconds.
  EXPECT_NEAR(0.75f, 90 * SAL_IMX556_COUNT_US, 1e-6f);
}

TEST(Imx556Intg, ExposureIsLimitedToFortyPercentOfTheOnePhaseFrame) {
  Imx556Camera cam;
  SetExampleState(cam);
  // One phase at HMAX 1249: (240 + 5 + 7 + 14) + 57 = 323 units of 10.408334.
  const float ceiling = 0.4f * 323.0f * 1249.0f * SAL_IMX556_COUNT_US;
  // 1249 x 1000 counts would be about 10408 us, far above the ceiling of about 1344.76 us, so the
  // result must be the ceiling and not the converted count.
  EXPECT_NEAR(ceiling, SAL_IMX556_CalculateExposureFromIntg(cam.ctx(), 1249 * 1000), 0.05f);
}

// ---- timing update ----

TEST(Imx556Timings, WriteProgramsTheTimingRegistersUnderTheHold) {
  Imx556Camera cam;
  SetExampleState(cam);
  cam.Phase(1).exposure_us = 12490 * SAL_IMX556_COUNT_US;  // as the phase handler keeps it
  // The position is taken after the set-up, so commands sent while the camera was being built do
  // not enter the comparison.
  const size_t from = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_UpdateSensorTimings(cam.ctx(), 0, 1));
  const std::vector<RegisterWrite> writes = cam.WritesFrom(from);
  // The whole list is compared, so order counts. HMAX 1249 is 0x04E1, low byte first, and its two
  // bytes sit between setting and clearing 0x0102, while the other registers follow after the
  // release. 14 is the SubVblk, 5 and 57 are the AlphaLines and MicroLines, and the four zeros are
  // MicrLnum, which stays 0 in free run.
  const std::vector<RegisterWrite> want = {
      {0x0102, 1},    {0x0801, 0xE1}, {0x0800, 0x04}, {0x0102, 0},  // HMAX 1249
      {0x21C8, 14},   {0x21C9, 14},   {0x21CA, 14},   {0x21CB, 14},
      {0x4016, 5},    {0x4015, 0},    {0x4010, 57},
      {0x210B, 0},    {0x210A, 0},    {0x2109, 0},    {0x2108, 0},
  };
  EXPECT_EQ(want, writes);
  // The cached 104.083 us comes back one count lower, as in the integration test, and the feature
  // value is refreshed by the timing update itself.
  EXPECT_NEAR(104.075f, cam.def().TofPhaseExposureTime.value, 0.001f);
  EXPECT_EQ(cam.def().TofPhaseExposureTime.value, cam.def().ExposureTime.value);
  EXPECT_EQ(1u, cam.def().TransportValuesPerPixel.value);
  EXPECT_EQ(kLinePeriod1249, cam.def().PreciseLinePeriod.value);
  // Four phase images per 11667.74 + 104.075 us.
  EXPECT_NEAR(4e6f / (11667.74f + 104.075f), cam.def().MaxTheoreticalFrameRate.value, 0.01f);
  EXPECT_EQ((std::vector<uint32_t>{0}), cam.WordsOf(SAL_IMX556_REQ_FRAME_TIME, from));
}

TEST(Imx556Timings, WithoutWriteOnlyRequest88AndTheStoredValuesChange) {
  Imx556Camera cam;
  SetExampleState(cam);
  cam.def().TofPhasesCount.value = 8;
  const size_t from = cam.CommandCount();
  // The mode is passed as an argument while the definition still holds mode 0. The 2 transport
  // values checked below therefore follow from the argument, not from the stored mode.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_UpdateSensorTimings(cam.ctx(), 4, 0));
  EXPECT_TRUE(cam.WritesFrom(from).empty());
  EXPECT_EQ((std::vector<uint32_t>{100}), cam.WordsOf(SAL_IMX556_REQ_FRAME_TIME, from));
  EXPECT_EQ(2u, cam.def().TransportValuesPerPixel.value);
}

TEST(Imx556Timings, KeptHoldIsNotReleased) {
  Imx556Camera cam;
  // With this flag set, the HMAX write opens the hold but leaves out the closing write of 0 to
  // 0x0102. Whoever sets the flag has to release the hold, so that several updates can share one.
  cam.ctx()->keep_register_hold = 1;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetHMAXvalue(cam.ctx(), 1249));
  EXPECT_EQ((std::vector<RegisterWrite>{{0x0102, 1}, {0x0801, 0xE1}, {0x0800, 0x04}}),
            cam.WritesFrom(from));
}

TEST(Imx556Timings, Request88FailureCountsOnlyWithBridgeFlagBit0) {
  struct Case {
    uint32_t flags;
    bool reported;
  };
  // Flags 2 and 3 are there to show that bit 1 has no influence: 2 behaves like 0 and 3 like 1.
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{1, true}, Case{3, true}}) {
    SCOPED_TRACE(c.flags);
    Imx556Camera cam;
    SetExampleState(cam);
    cam.SetBridgeFlags(c.flags);
    cam.bridge().FailRequest(SAL_IMX556_REQ_FRAME_TIME);
    // The write argument is 0, so no register write can fail here and the result depends on
    // request 88 alone.
    const int32_t r = SAL_IMX556_UpdateSensorTimings(cam.ctx(), 0, 0);
    if (c.reported) {
      EXPECT_NE(GC_ERR_SUCCESS, r);
    } else {
      EXPECT_EQ(GC_ERR_SUCCESS, r);
    }
  }
}

TEST(Imx556Timings, FrameRateLimitCapsAtTwoHundredFortyPhaseImages) {
  Imx556Camera cam;
  SetExampleState(cam);
  // The expected MicrLnum of 1543 holds only for HMAX 1249, so the minimum is set to the current
  // line period; a move to the minimum then changes nothing.
  cam.def().SensorLinePeriod.min = kLinePeriod1249;
  cam.def().AcquisitionFrameRate.value = 100.0f;
  const size_t from = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX556_SetAcquisitionTimingMode(cam.ctx(), SAL_IMX556_TIMING_FRAME_RATE_LIMIT));
  // The cap is 240 phase images per second divided by four phases, so the requested 100 is lowered
  // to 60 in the stored feature as well.
  EXPECT_EQ(60.0f, cam.def().AcquisitionFrameRate.value);
  // 1e6 / 60 in units of 10.408334 us: MicrLnum 1543 into 0x2108..0x210B.
  EXPECT_EQ(1543 & 0xFF, cam.Register(0x210B));
  EXPECT_EQ(1543 >> 8, cam.Register(0x210A));
  // The stretch beyond the natural frame goes to the bridge, offset by 1000.
  const std::vector<uint32_t> words = cam.WordsOf(SAL_IMX556_REQ_FRAME_TIME, from);
  ASSERT_EQ(1u, words.size());
  // At 60 frames per second a frame lasts 16666.67 us, against a natural 11667.74 us before
  // exposures, so there is time left to stretch. Only a value above the offset is required here,
  // not an exact one.
  EXPECT_GT(words[0], 1000u);
  // A rate of 0 stretches nothing: no division, MicrLnum 0, request 88 0.
  cam.def().AcquisitionFrameRate.value = 0.0f;
  const size_t again = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_UpdateSensorTimings(cam.ctx(), 0, 1));
  EXPECT_EQ((std::vector<uint32_t>{0}), cam.WordsOf(SAL_IMX556_REQ_FRAME_TIME, again));
  // Both registers held non-zero bytes from the capped rate above, so reading 0 proves that the
  // update rewrites them and does not merely skip the stretch.
  EXPECT_EQ(0, cam.Register(0x210B));
  EXPECT_EQ(0, cam.Register(0x210A));
}

TEST(Imx556Timings, FrameRateSetterResetsTheLinePeriodAndCapsTheRate) {
  Imx556Camera cam;
  SetExampleState(cam);
  SAL_CameraDefinition& d = cam.def();
  d.AcquisitionTimingMode.value = SAL_IMX556_TIMING_FRAME_RATE_LIMIT;
  d.SensorLinePeriod.min = kLinePeriod1249;
  // 20 us is well above the minimum, so the reset of the line period to its minimum is visible
  // afterwards.
  d.SensorLinePeriod.value = 20.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetAcquisitionFrameRate(cam.ctx(), 100.0f));
  EXPECT_EQ(60.0f, d.AcquisitionFrameRate.value);  // 240 / 4 phases
  EXPECT_EQ(d.SensorLinePeriod.min, d.SensorLinePeriod.value);
}

TEST(Imx556Timings, MipiConfigurationUsesTheSensorTimingWords) {
  Imx556Camera cam;
  SetExampleState(cam);
  const size_t from = cam.CommandCount();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_UpdateMIPIconfiguration(cam.ctx()));
  std::vector<uint16_t> requests;
  uint8_t timing = 0;
  for (const imx556_test::Command& c : cam.CommandsFrom(from)) {
    requests.push_back(c.request);
    // Only the first data byte of request 134 is kept, and the empty check guards the index.
    if (c.request == 134 && !c.data.empty()) timing = c.data[0];
  }
  // The exact list fixes the order of the three requests and also fails if the function sends
  // anything else, a register write included.
  EXPECT_EQ((std::vector<uint16_t>{128, 129, 134}), requests);
  // Worked out: 118 / 10.040161 = 11.753, less 1 plus 0.5 is 11.253, truncated to 11.
  EXPECT_EQ(11, timing);  // trunc((63 + 110 / 2) / 10.040161 - 1 + 0.5)
  // The handler is removed last because the camera cannot be configured after this; a missing
  // GetReg must give a code, not a call through null.
  cam.dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX556_UpdateMIPIconfiguration(cam.ctx()));
}

TEST(Imx556Timings, TimingModeOtherThanFreeRunOrLimitIsRefused) {
  Imx556Camera cam;
  SetExampleState(cam);
  const size_t from = cam.CommandCount();
  // The refusal has to come before any change: the checks below want the old mode, the old line
  // period and no command sent.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_IMX556_SetAcquisitionTimingMode(cam.ctx(), 1));
  EXPECT_EQ(SAL_IMX556_TIMING_FREE_RUN, cam.def().AcquisitionTimingMode.value);
  EXPECT_EQ(kLinePeriod1249, cam.def().SensorLinePeriod.value);
  EXPECT_EQ(from, cam.CommandCount());
}

TEST(Imx556Timings, LinePeriodAcceptsUpToOneMicrosecondBeyondTheMaximum) {
  Imx556Camera cam;
  SetExampleState(cam);
  SAL_FeatureRangeF32& lp = cam.def().SensorLinePeriod;
  lp.min = kLinePeriod1249;
  lp.max = 6246.0f / 240.0f;
  // The value is accepted as it is and not cut to the maximum: 26.025 + 0.5 = 26.525 us, times 240
  // is HMAX 6366.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetSensorLinePeriod(cam.ctx(), lp.max + 0.5f));
  EXPECT_EQ(lp.max + 0.5f, lp.value);
  EXPECT_EQ(0x18, cam.Register(0x0800));  // HMAX 6366 = 0x18DE
  EXPECT_EQ(0xDE, cam.Register(0x0801));

  const size_t from = cam.CommandCount();
  // 1.5 us beyond the maximum is outside the margin. The call fails, keeps the previously accepted
  // value and sends nothing, so the sensor and the feature stay in step.
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_IMX556_SetSensorLinePeriod(cam.ctx(), lp.max + 1.5f));
  EXPECT_EQ(lp.max + 0.5f, lp.value);
  EXPECT_EQ(from, cam.CommandCount());

  // Below the minimum it is raised to it.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_SetSensorLinePeriod(cam.ctx(), 1.0f));
  EXPECT_EQ(lp.min, lp.value);
  EXPECT_EQ(0x04, cam.Register(0x0800));
  EXPECT_EQ(0xE1, cam.Register(0x0801));
}

// ---- calculators ----

TEST(Imx556Calculators, ShortestLinePeriodIsTheFirstCandidateUnderBothLimits) {
  struct Case {
    uint64_t bandwidth;
    uint32_t shortest_hmax;  // stored as the minimum
    float answer_us;         // the calculator's line period
  };
  // 694, 780, 892 and 1041 run above 400 phase images per second; 1249
  // moves about 1.59e8 bytes per second, 1561 about 1.29e8.
  const Case cases[] = {
      {1000000000, 1249, 1249.0f / 240.0f},
      {150000000, 1561, 1561.0f / 240.0f},
      {1000, 6246, 6246.0f / 240.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bandwidth);
    Imx556Camera cam;
    SetExampleState(cam);
    float line_period = 0.0f;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_IMX556_Calculate_line_period_from_bandwidth_bps(
                                  cam.ctx(), &line_period, c.bandwidth));
    // Besides returning its answer, the calculator stores the range in the definition, so calling
    // it changes the limits that the line period setter applies later.
    EXPECT_NEAR(static_cast<float>(c.shortest_hmax) / 240.0f, cam.def().SensorLinePeriod.min,
                1e-4f);
    EXPECT_NEAR(6246.0f / 240.0f, cam.def().SensorLinePeriod.max, 1e-4f);
    EXPECT_NEAR(c.answer_us, line_period, 1e-4f);
  }
}

TEST(Imx556Calculators, WideModeNeverGoesBelowThirteenHundred) {
  Imx556Camera cam;
  SetExampleState(cam);
  cam.def().TofReadoutMode.value = SAL_IMX556_READOUT_A_AND_B;
  cam.def().TofPhasesCount.value = 1;  // few phase images: the bandwidth decides
  const int32_t hmax = SAL_IMX556_CalculateMinHMAX(cam.ctx(), SAL_IMX556_BANDWIDTH_CAP);
  EXPECT_GE(hmax, 1300);
  // These are 6500 divided by 5, 4, 3, 2 and 1, cut to whole numbers, for example 6500 / 3 = 2166.
  // Any of them is accepted, because the exact choice depends on the bandwidth cap.
  const int32_t candidates[] = {1300, 1625, 2166, 3250, 6500};
  EXPECT_NE(std::end(candidates), std::find(std::begin(candidates), std::end(candidates), hmax));
}

TEST(Imx556Calculators, RateIsReducedByTheTrailerShareAndBandwidthCountsTwoLines) {
  Imx556Camera cam;
  SetExampleState(cam);
  cam.dal()->payload_size = 460800;   // 640 x 480 x 12 bits
  cam.dev()->footer_bytes = 1920;     // two 640-pixel lines
  float fps = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX556_Calculate_fps_from_line_period(cam.ctx(), &fps, 1, kLinePeriod1249));
  const float full = 4e6f / 11667.74f;
  // About 342.83 phase images per second, times 460800 / 462720, gives about 341.4. The trailer
  // takes its share of the transfer, so the rate drops by that share.
  EXPECT_NEAR(full * 460800.0f / 462720.0f, fps, 0.01f);
  cam.def().PixelFormat.value = kFormatAOnly;
  uint64_t bps = 0;
  ASSERT_EQ(GC_ERR_SUCCESS,
            SAL_IMX556_Calculate_bandwidth_bps_from_line_period(cam.ctx(), &bps, kLinePeriod1249));
  // The bandwidth counts payload plus trailer, 462720 bytes per image. The tolerance is what a
  // difference of 0.01 images per second would amount to, about 4627 bytes per second.
  EXPECT_NEAR(462720.0 * fps, static_cast<double>(bps), 462720.0 * 0.01);
}

TEST(Imx556Calculators, GuardContextOutputAndRegisterAccess) {
  Imx556Camera cam;
  SetExampleState(cam);
  float f = 0.0f;
  uint64_t u = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX556_Calculate_fps_from_line_period(cam.ctx(), nullptr, 1, 5.0f));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX556_Calculate_bandwidth_bps_from_line_period(cam.ctx(), nullptr, 5.0f));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX556_Calculate_line_period_from_bandwidth_bps(cam.ctx(), nullptr, 1));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_IMX556_Calculate_fps_from_line_period(nullptr, &f, 1, 5.0f));
  // The parameter checks run first, while the register handlers are still in place, so each code
  // has one possible cause. From here on the arguments are valid and only the missing SetReg can
  // lead to GC_ERR_NOT_IMPLEMENTED.
  cam.dal()->handlers.SetReg = nullptr;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
            SAL_IMX556_Calculate_fps_from_line_period(cam.ctx(), &f, 1, 5.0f));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
            SAL_IMX556_Calculate_bandwidth_bps_from_line_period(cam.ctx(), &u, 5.0f));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_IMX556_UpdateSensorTimings(cam.ctx(), 0, 1));
}

}  // namespace
}  // namespace test_imx556_timing_test
