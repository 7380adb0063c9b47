// The simulated camera's sensor side: its definition, its handlers and the
// resolution modes and conversions they use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "camera_models/SAL_DefinitionContent.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace {

using simtest::SimulatedCamera;

// Checks the simulated camera's definition and sensor handlers, then the helper functions for
// resolution modes and gain. Tests that need no running simulator work on a bare SAL context from
// NewSal; the others take a full SimulatedCamera, whose sensor handlers change both the definition
// and the simulator behind it. The handlers share the definition as their state: the setters store
// into it, and the payload and resolution functions compute from it. Several tests therefore write
// a definition value directly to reach a case.
struct FreeDeleter {
  // The context comes from calloc, so it must go back through free; the default deleter would call
  // delete on it.
  void operator()(SAL_Context* ctx) const { std::free(ctx); }
};
using SalPtr = std::unique_ptr<SAL_Context, FreeDeleter>;

// Returns an owned context, zeroed and then put in its cleared state, with no handlers or
// definition filled in yet. Each test calls the fill function it needs.
SalPtr NewSal() {
  SalPtr ctx(static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context))));
  SAL_ClearContext(ctx.get());
  return ctx;
}

TEST(SimulatorDefinition, KeepsTheRulesOfEveryDefinition) {
  SalPtr sal = NewSal();
  SAL_Simulator_Fill_Handlers(sal.get());
  const SAL_CameraDefinition& d = sal->definition;
  EXPECT_TRUE(SAL_CheckDefinitionForm(d).empty());
  const auto findings = SAL_CheckCommonDefinitionContent(d, true);
  // front() may be called only on a list that is not empty, hence the choice; on failure the first
  // finding is shown.
  EXPECT_TRUE(findings.empty()) << (findings.empty() ? "" : findings.front());
  EXPECT_STREQ(d.DeviceModelName.text, "CAL_Simulator");
  EXPECT_STREQ(d.DeviceFamilyName.text, "CAL_Simulator");
  for (const SAL_TextFeature* t : {&d.DeviceFirmwareVersion, &d.DeviceID, &d.DeviceUserID,
                                   &d.DeviceVersion, &d.DeviceSerialNumber, &d.DeviceManifest}) {
    EXPECT_STREQ(t->text, "used");
  }
}

TEST(SimulatorDefinition, SampleOfItsValues) {
  SalPtr sal = NewSal();
  // Fills the definition only, so these are its raw values, before any handler or default setting
  // has changed them.
  SAL_FillCameraDefinition_Simulator(sal.get());
  const SAL_CameraDefinition& d = sal->definition;
  EXPECT_EQ(d.TimeStamp.max, 10u);
  EXPECT_EQ(d.SensorWidth.value, 2048u);
  EXPECT_EQ(d.Width.min, 64u);
  EXPECT_EQ(d.Width.inc, 4u);
  EXPECT_EQ(d.Height.value, 1024u);
  EXPECT_EQ(d.PixelFormat.value, simtest::kMono8);
  const uint32_t formats[] = {0x010C0053, 0x01100003, 0x01100005, 0x010C0047, 0x01080001};
  // Stops the test on a wrong count, so that the comparison below does not read past the list's
  // used entries. The order of the formats counts too.
  ASSERT_EQ(d.PixelFormat.count, 5u);
  EXPECT_EQ(std::memcmp(d.PixelFormat.list, formats, sizeof(formats)), 0);
  ASSERT_EQ(d.ImageDimensionDescriptorSelector.count, 16u);
  EXPECT_EQ(d.ImageDimensionDescriptorSelector.list[15], 7u);
  ASSERT_EQ(d.TimestampResetSource.count, 11u);
  EXPECT_EQ(d.TimestampResetSource.list[10], 18u);
  EXPECT_FLOAT_EQ(d.TofPhaseExposureTime.min, 0.25f);
  EXPECT_FLOAT_EQ(d.AcquisitionFrameRate.min, 0.7f);
  EXPECT_EQ(d.AcquisitionFrameRate.inc, 1u);
  EXPECT_EQ(d.ImageUserData.max, 4294967295u);
  EXPECT_EQ(d.DeviceModeID.available, 1);
  EXPECT_EQ(d.DeviceModeID.value, 0u);
  EXPECT_EQ(d.ProbeSelector.count, 15u);
  EXPECT_EQ(d.PayloadSize.inc, 1u);
}

TEST(SimulatorSensor, FillLeavesTheRebuildSlotAndCommonHandlersAlone) {
  SimulatedCamera cam;
  SAL_Handlers& h = cam.sensor();
  EXPECT_EQ(h.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers);
  // The handler table is filled, yet this entry still answers that it is not implemented: the
  // simulator's fill does not supply it.
  EXPECT_EQ(h.DeviceInitToDefaults(cam.sal()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.sal()->WriteReg, nullptr);  // no common fill ran
  // The correction and selector setters accept these values and report success.
  EXPECT_EQ(h.SetGainSelector(cam.sal(), 77), 0);
  EXPECT_EQ(h.SetSensorBitDepth(cam.sal(), 3), 0);
  EXPECT_EQ(h.SetColumnCorrection_ColumnCoef(cam.sal(), 1, 2, 3.0, 4.0), 0);
  EXPECT_EQ(h.SetColumnCorrection_Config(cam.sal(), 1, 2), 0);
}

TEST(SimulatorSensor, PayloadFollowsSizeAndFormat) {
  SimulatedCamera cam;
  SAL_Context* sal = cam.sal();
  SAL_Handlers& h = cam.sensor();
  ASSERT_EQ(h.SetWidth(sal, 640), 0);
  ASSERT_EQ(h.SetHeight(sal, 480), 0);
  ASSERT_EQ(h.SetPixelFormat(sal, simtest::kMono8), 0);
  uint32_t payload = 0;
  ASSERT_EQ(h.GetPayloadSize(sal, &payload), 0);
  // 640 x 480 pixels at one byte each.
  EXPECT_EQ(payload, 307200u);
  // The getter has a side effect: it also stores the result in the definition.
  EXPECT_EQ(sal->definition.PayloadSize.value, 307200u);
  ASSERT_EQ(h.GetPayloadSize_Max(sal, &payload), 0);
  // 524288 is 1024 x 512 at one byte per pixel, so the maximum comes from the resolution mode and
  // not from the 640 x 480 set above.
  EXPECT_EQ(payload, 524288u);
  // Width and height are stored without a check.
  ASSERT_EQ(h.SetWidth(sal, 3), 0);
  EXPECT_EQ(sal->definition.Width.value, 3u);
  // A format without a storage size.
  sal->definition.PixelFormat.value = 0;
  EXPECT_EQ(h.GetPayloadSize(sal, &payload), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h.GetPayloadSize(sal, nullptr), GC_ERR_INVALID_PARAMETER);
  // With a binning that no mode serves, the maximum is refused.
  sal->definition.PixelFormat.value = simtest::kMono8;
  sal->definition.BinningHorizontal.value = 2;
  // The code is the one the mode lookup gives when no mode matches the binning.
  EXPECT_EQ(h.GetPayloadSize_Max(sal, &payload), GC_ERR_INVALID_ID);
}

TEST(SimulatorSensor, ExposureSetsTheFramePeriod) {
  SimulatedCamera cam;
  struct Case {
    float us;
    uint32_t period;
  };
  // The period is the exposure in whole milliseconds, but at least 10. So 20000 us gives 20, while
  // 9999 us and 5000 us both give 10.
  for (const Case c : {Case{1000000.0f, 1000}, Case{20000.0f, 20}, Case{9999.0f, 10},
                       Case{5000.0f, 10}, Case{3000000.0f, 3000}}) {
    ASSERT_EQ(cam.sensor().SetExposureTime(cam.sal(), c.us), 0);
    EXPECT_EQ(cam.sim()->frame_period_ms.load(), c.period) << c.us;
    // Only the period has the lower limit; the exposure is stored as given, so 5000 us stays 5000
    // us.
    EXPECT_FLOAT_EQ(cam.sal()->definition.ExposureTime.value, c.us);
  }
}

TEST(SimulatorSensor, SensorRegistersReadZero) {
  SimulatedCamera cam;
  // The write is accepted but its value is not kept: the read below gives 0, not 1234.
  ASSERT_EQ(cam.sensor().SetSensorRegister(cam.sal(), 0x40, 1234), 0);
  // Not 0 at the start, so the getter must really write its answer.
  uint32_t value = 99;
  ASSERT_EQ(cam.sensor().GetSensorRegister(cam.sal(), 0x40, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(cam.sensor().GetSensorRegister(cam.sal(), 0x40, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(SimulatorSensor, HandlersWithoutASimulatorRefuse) {
  SalPtr sal = NewSal();
  SAL_Simulator_Fill_Handlers(sal.get());
  // Zeroed, so it has no simulator to offer; the handlers must answer with an error instead of
  // following the missing pointer.
  DAL_Context dal{};
  sal->DAL_context = &dal;  // a camera without a simulator
  // A failure here is not rolled back. Callers find the definition partly changed, as the next two
  // checks show.
  EXPECT_EQ(SAL_Set_Cam_SimulatorDefaults(sal.get()), GC_ERR_INVALID_PARAMETER);
  // Steps before the exposure were made; the exposure value is stored.
  EXPECT_EQ(sal->definition.Width.max, 1024u);
  EXPECT_FLOAT_EQ(sal->definition.ExposureTime.value, 1000000.0f);
  EXPECT_EQ(sal->handlers.SetPixelFormat(sal.get(), simtest::kMono8), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(sal->definition.PixelFormat.value, simtest::kMono8);  // the definition's own
  EXPECT_EQ(sal->handlers.AcquisitionStart(sal.get()), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(sal->handlers.AcquisitionStop(sal.get()), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(sal->handlers.IncrementDeviceModeID(sal.get()), GC_ERR_INVALID_PARAMETER);
  // Called directly, since a null context has no handler table to go through.
  EXPECT_EQ(SAL_Simulator_IncrementDeviceModeID(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(SAL_IsSimulatorReady(sal.get()));
}

TEST(SimulatorSensor, SimulatorIsReadyOnlyWithItsDescendantFlag) {
  SimulatedCamera cam;
  EXPECT_EQ(Cam_Simulator_GetDescendantFlag(cam.sim()), 0);
  EXPECT_FALSE(SAL_IsSimulatorReady(cam.sal()));
  EXPECT_EQ(DAL_IsSimulatorReady(cam.dal()), 0u);
  // Nothing else is changed between the two groups of checks, so this flag alone switches both
  // layers' answers.
  cam.sim()->descendant_flag = 1;
  EXPECT_TRUE(SAL_IsSimulatorReady(cam.sal()));
  EXPECT_EQ(DAL_IsSimulatorReady(cam.dal()), 1u);
  EXPECT_FALSE(SAL_IsSimulatorReady(nullptr));
}

// ---------------------------------------------------------------------------
// Resolution modes and conversions

SensorResolutionMode Mode(uint16_t wmax, uint16_t wmin, uint16_t hmax, uint16_t hmin,
                          uint16_t bin_h, uint16_t bin_v) {
  SensorResolutionMode m{};
  m.width_max = wmax;
  m.width_min = wmin;
  m.binning_horizontal = bin_h;
  m.height_max = hmax;
  m.height_min = hmin;
  m.binning_vertical = bin_v;
  return m;
}

TEST(ResolutionModes, CurrentModeFollowsTheBinning) {
  SalPtr sal = NewSal();
  SAL_Default_Fill_Handlers(sal.get());  // binning values 1
  ASSERT_EQ(SAL_ResetSensorResolutionModes(sal.get()), 0);
  const SensorResolutionMode a = Mode(1024, 16, 512, 8, 1, 1);
  // Differs from a only in its sizes, to show that the first mode added wins: the width maximum
  // below is 1024, not 2000.
  const SensorResolutionMode b = Mode(2000, 20, 900, 9, 1, 1);  // same binning, added later
  const SensorResolutionMode c = Mode(512, 8, 256, 4, 2, 2);
  for (const auto* m : {&a, &b, &c}) ASSERT_EQ(SAL_AddSensorResolutionMode(sal.get(), m), 0);
  // A stale value that setting the ranges must replace with 0.
  sal->definition.OffsetX.max = 77;
  ASSERT_EQ(SAL_SetCurrentSensorResolutionRanges(sal.get()), 0);
  EXPECT_EQ(sal->definition.Width.min, 16u);
  EXPECT_EQ(sal->definition.Width.max, 1024u);
  EXPECT_EQ(sal->definition.Height.min, 8u);
  EXPECT_EQ(sal->definition.Height.max, 512u);
  EXPECT_EQ(sal->definition.OffsetX.max, 0u);

  // Changing the binning is enough to select mode c; the lookup reads the definition anew on each
  // call.
  sal->definition.BinningHorizontal.value = 2;
  sal->definition.BinningVertical.value = 2;
  SensorResolutionMode got{};
  ASSERT_EQ(SAL_GetCurrentSensorResolutionMode(sal.get(), &got), 0);
  EXPECT_EQ(got.width_max, 512u);
  // Binning 2 x 1 matches c only horizontally and a and b only vertically. Both must match, so no
  // mode is found.
  sal->definition.BinningVertical.value = 1;
  EXPECT_EQ(SAL_GetCurrentSensorResolutionMode(sal.get(), &got), GC_ERR_INVALID_ID);
  EXPECT_EQ(SAL_SetCurrentSensorResolutionRanges(sal.get()), GC_ERR_INVALID_ID);
}

TEST(ResolutionModes, EightAtMostAndNullContexts) {
  SalPtr sal = NewSal();
  const SensorResolutionMode m = Mode(100, 10, 100, 10, 1, 1);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(SAL_AddSensorResolutionMode(sal.get(), &m), 0);
  // Its sizes differ from the other eight, so the check of entry 7 would reveal it if it had
  // overwritten the last one.
  const SensorResolutionMode ninth = Mode(5, 5, 5, 5, 1, 1);
  EXPECT_EQ(SAL_AddSensorResolutionMode(sal.get(), &ninth), GC_ERR_INVALID_ID);
  EXPECT_EQ(sal->sensor_resolution_mode_count, 8u);
  EXPECT_EQ(sal->sensor_resolution_modes[7].width_max, 100u);
  ASSERT_EQ(SAL_ResetSensorResolutionModes(sal.get()), 0);
  EXPECT_EQ(sal->sensor_resolution_mode_count, 0u);
  SensorResolutionMode got{};
  // After the reset there is nothing to match, which gives the same code as an unknown binning; a
  // null context gets a different one.
  EXPECT_EQ(SAL_GetCurrentSensorResolutionMode(sal.get(), &got), GC_ERR_INVALID_ID);
  EXPECT_EQ(SAL_ResetSensorResolutionModes(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_AddSensorResolutionMode(nullptr, &m), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GetCurrentSensorResolutionMode(nullptr, &got), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_SetCurrentSensorResolutionRanges(nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(GainConversions, DecibelsAndLinearFactors) {
  struct Case {
    double linear;
    float db;
  };
  // The rule is 20 * log10(factor): 2 gives 6.0206 and 10 gives 20. Zero and negative factors have
  // no logarithm and give 0 dB, the same as factor 1, so converting back yields 1 for them.
  for (const Case c : {Case{1.0, 0.0f}, Case{0.0, 0.0f}, Case{-3.0, 0.0f}, Case{2.0, 6.0206f},
                       Case{10.0, 20.0f}}) {
    EXPECT_NEAR(SAL_LinearToDecibel(c.linear), c.db, 1e-4) << c.linear;
  }
  // The inverse is 10 ^ (dB / 20): 6 dB gives 10 ^ 0.3 = 1.99526, and -20 dB gives 0.1.
  EXPECT_NEAR(SAL_DecibelToLinear(6.0), 1.99526f, 1e-5);
  EXPECT_NEAR(SAL_DecibelToLinear(0.0), 1.0f, 1e-7);
  EXPECT_NEAR(SAL_DecibelToLinear(-20.0), 0.1f, 1e-7);
}

}  // namespace
