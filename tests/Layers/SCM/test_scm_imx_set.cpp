// The IMX handler set over a recording sensor layer: which writes run which
// update, the USB3 Vision cameras' reduced update, failures passed on, and
// the fill that leaves every other slot empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_sensor_IMX.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/support/log_capture.h"

namespace {

// The failure check comes before the output is written, so a registered failure ends the read with
// *out untouched. With none registered, the value comes from the definition that the fixture or a
// test has filled.
int32_t GetRawBlack(SAL_Context* sal, uint32_t* out) {
  if (int32_t r = scmrec::Failure("GetSensorBlackLevelOffsetRaw")) return r;
  *out = sal->definition.SensorBlackLevelOffsetRaw.value;
  return GC_ERR_SUCCESS;
}
int32_t GetGainRatio(SAL_Context* sal, float* out) {
  *out = sal->definition.DualADCGainRatio.value;
  return GC_ERR_SUCCESS;
}
// The entry is journalled before the failure check, so a write that is made to fail still shows up
// in the journal. The failure test relies on this to see that the register write was reached.
int32_t WriteReg(SAL_Context*, uint32_t address, uint32_t value) {
  scmrec::Current()->journal.push_back("reg " + std::to_string(address) + "=" + std::to_string(value));
  return scmrec::Failure("WriteReg");
}

class ImxSet : public ::testing::Test {
 protected:
  ImxSet() {
    sensor_.sal()->handlers.GetSensorBlackLevelOffsetRaw = GetRawBlack;
    sensor_.sal()->handlers.GetDualADCGainRatio = GetGainRatio;
    sensor_.sal()->WriteReg = WriteReg;
    SAL_CameraDefinition& d = sensor_.definition();
    d.DualADCMode.value = 2;
    d.SensorBlackLevelOffsetRaw.value = 240;
    d.DualADCGainRatio.value = 12.0f;
    ctx_.sal = sensor_.sal();
    ScmSensorIMX_Fill_Handlers(&ctx_);
  }
  std::vector<std::string>& Journal() { return sensor_.rec.journal; }

  // Declared before ctx_, which keeps a pointer into it, so it is built first and destroyed last.
  scmrec::SensorLayer sensor_{46, 1};
  SCM_Context ctx_{};
};

// Comparing the whole handler struct byte by byte makes the test fail if the fill sets any further
// slot.
TEST_F(ImxSet, FillWritesOnlyTheParameterEventSlot) {
  SCM_Context fresh{};
  ScmSensorIMX_Fill_Handlers(&fresh);
  SCM_Handlers expected{};
  expected.UpdatedParameterEvent = ScmSensorIMX_UpdatedParameterEvent;
  EXPECT_EQ(std::memcmp(&fresh.handlers, &expected, sizeof(expected)), 0);
}

// Which update each written feature runs, in the order of its steps.
TEST_F(ImxSet, WrittenFeatureChoosesTheUpdate) {
  // With the base state, 12 dB becomes ratio 4, and 1044 carries 4096 - 240 = 3856. The 3584 under
  // 1043 is seven eighths of 4096 and does not have the black level subtracted. The order counts
  // too: 1044 is sent before 1043.
  const std::vector<std::string> kMerge = {"info 1004=4",    "info 1041=240", "info 1042=240",
                                           "info 1044=3856", "info 1043=3584"};
  struct Case {
    uint32_t address;
    bool full;
  };
  const Case kCases[] = {{SCM_FID_PixelFormat, true},
                         {SCM_FID_SensorBitDepth, true},
                         {SCM_FID_DualADCMode, true},
                         {SCM_FID_SensorBlackLevelOffsetRaw, false},
                         {SCM_FID_DualADCGainRatio, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    Journal().clear();
    ASSERT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, c.address), GC_ERR_SUCCESS);
    // The header black level is sent ahead of the merge values, and the register write, where
    // there is one, comes last.
    std::vector<std::string> expected = {"bl 240"};
    expected.insert(expected.end(), kMerge.begin(), kMerge.end());
    if (c.full) expected.push_back("reg 83=83");
    EXPECT_EQ(Journal(), expected);
  }
  // A feature outside the five above is answered with success and runs no step.
  Journal().clear();
  EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_ExposureTime), GC_ERR_SUCCESS);
  EXPECT_TRUE(Journal().empty());
}

// A USB3 Vision camera gets the merge values only: no header black level,
// no register 83.
TEST_F(ImxSet, Usb3VisionCameraGetsOnlyTheMergeValues) {
  int consumer = 0;  // stands for the consumer the USB3 Vision back end sets
  // Only a non-null pointer is needed here. The int behind it is no handler table, so nothing may
  // be called through it.
  sensor_.dal()->u3v_handlers = reinterpret_cast<U3V_Handlers*>(&consumer);
  for (uint32_t address : {SCM_FID_PixelFormat, SCM_FID_DualADCGainRatio}) {
    SCOPED_TRACE(address);
    Journal().clear();
    ASSERT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, address), GC_ERR_SUCCESS);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"info 1004=4", "info 1041=240", "info 1042=240",
                                                   "info 1044=3856", "info 1043=3584"}));
  }
  // The pointer refers to a local, while sensor_ lives on until the fixture is destroyed.
  sensor_.dal()->u3v_handlers = nullptr;
}

TEST_F(ImxSet, FailuresStopTheUpdateAndArePassedOn) {
  sensor_.rec.fail["GetSensorBlackLevelOffsetRaw"] = GC_ERR_ERROR;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_PixelFormat), GC_ERR_ERROR);
  });
  EXPECT_TRUE(Journal().empty());
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_IMX "
                     "ScmSensorIMX_UpdatedParameterEvent"),
            std::string::npos)
      << log;

  // The earlier failure has to be removed first, or the update would stop at the black level and
  // never reach the register write.
  sensor_.rec.fail.clear();
  sensor_.rec.fail["WriteReg"] = GC_ERR_NOT_IMPLEMENTED;
  EXPECT_EQ(ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_DualADCMode), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Journal().back(), "reg 83=83");
}

TEST_F(ImxSet, MissingContextsAnswerInvalidParameter) {
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [] {
    EXPECT_EQ(ScmSensorIMX_UpdatedParameterEvent(nullptr, SCM_FID_PixelFormat), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/SCM/SCM_sensor_IMX "
                     "ScmSensorIMX_UpdatedParameterEvent"),
            std::string::npos)
      << log;
  // The context and its sensor layer stay in place, so the check that answers is the one for the
  // DAL context.
  sensor_.sal()->DAL_context = nullptr;
  log = kvtest::LoggedAt(KV_DL_FATAL,
                         [&] { EXPECT_EQ(ScmSensorIMX_UpdateMergeCoeffs(&ctx_), GC_ERR_INVALID_PARAMETER); });
  EXPECT_NE(log.find("dal_ctx is zero in:../Layers/SCM/SCM_sensor_IMX ScmSensorIMX_UpdateMergeCoeffs"),
            std::string::npos)
      << log;
}

// Sensor types outside both merge groups send nothing.
TEST_F(ImxSet, OtherSensorTypesSendNoMergeValues) {
  // The fill ran with type 46, so this also shows that the type is read at each update and not
  // kept from the fill.
  sensor_.dal()->attributes.sensor_type = 41;
  ASSERT_EQ(ScmSensorIMX_UpdateMergeCoeffs(&ctx_), GC_ERR_SUCCESS);
  EXPECT_TRUE(sensor_.rec.buffer_info.empty());
}

// The register write slot empty: the frequency is not set, without error.
TEST_F(ImxSet, NoRegisterWriteSlotSkipsTheSyncFrequency) {
  // In the base state a full update writes 83 to register 83, so the empty journal comes from the
  // missing slot and not from a failed table lookup.
  sensor_.sal()->WriteReg = nullptr;
  EXPECT_EQ(ScmSensorIMX_SyncFreq(&ctx_), GC_ERR_SUCCESS);
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
