// The AR1820HS camera's handler table, register access, init lists and
// Initialize: the 106 slots the USB entry writes for each model id, the
// FPGA bit fields, the init rows written only where the sensor differs,
// Initialize's bring-up and its run to the end,
// its presence checks with sensor initialisation on and off, the device
// mode id counter and DeviceInitToDefaults; on the kit's AR1820HS USB
// camera.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_USB_SensorOps.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_AR1820HS_Image.h"
#include "Layers/SAL/B/SAL_AR1820HS_Lines.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/Layers/SAL/slot_table_support.h"
#include "tests/support/fake_hw/ar1820hs_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace sal_ar1820hs_test {

namespace {

using fakehw::Ar1820hsPersonality;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
using SensorWrites = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr uint32_t kModels[] = {257, 923, 1288, 1289};
constexpr uint8_t kSensor = Ar1820hsPersonality::kSensor;

// ---------------------------------------------------------------------------
// The handler table.

using slot_table_test::SlotAt;
using slot_table_test::SlotRow;
#define ROW(member, handler) SLOT_ROW(member, handler)
// A slot holding the camera's handler of the same name.
#define OWN(member) ROW(member, SAL_AR1820HS_##member)

// The camera's 106 slots as the camera's table gives them.
const std::vector<SlotRow>& CameraSlots() {
  static const std::vector<SlotRow> rows = {
      // device information, timestamps
      OWN(GetDeviceFirmwareVersion), OWN(GetDeviceID), OWN(SetDeviceUserID),
      OWN(GetDeviceUserID), ROW(GetTimeStamp, SAL_AR1820HS_GetTimestamp),
      OWN(GetDeviceVersion), OWN(SetDeviceFirmwareVersionSelector),
      // image area and format
      OWN(SetWidth), OWN(IsWidth_Settable), OWN(SetHeight), OWN(IsHeight_Settable),
      OWN(SetOffsetX), OWN(IsOffsetX_Settable), OWN(SetOffsetY),
      OWN(IsOffsetY_Settable), OWN(SetPixelFormat),
      ROW(IsPixelFormat_Settable, SAL_Common_IsPixelFormat_Settable), OWN(GetPixelFormat),
      OWN(SetBinningHorizontal), OWN(GetBinningHorizontal), OWN(SetBinningVertical),
      OWN(GetBinningVertical), OWN(SetDecimationHorizontal),
      OWN(GetDecimationHorizontal), OWN(SetDecimationVertical),
      OWN(GetDecimationVertical), OWN(SetBinningSelector), OWN(SetDecimationSelector),
      OWN(SetBinningHorizontalPattern), OWN(GetBinningHorizontalPattern),
      OWN(SetBinningVerticalPattern), OWN(GetBinningVerticalPattern),
      OWN(SetDecimationHorizontalPattern), OWN(GetDecimationHorizontalPattern),
      OWN(SetDecimationVerticalPattern), OWN(GetDecimationVerticalPattern),
      OWN(SetTestPattern), OWN(SetTestPatternGeneratorSelector),
      OWN(SetSensorBitDepth), OWN(SetReverseX), OWN(SetReverseY),
      // gain and look-up table
      OWN(SetGainSelector), OWN(SetGain), ROW(SetLUTEnable, SAL_AR1820HS_Set_LUT_Enable),
      ROW(SetLUTIndex, SAL_AR1820HS_Set_LUT_Index),
      ROW(SetLUTValue, SAL_AR1820HS_Set_LUT_Value),
      // frame timing, exposure, acquisition
      OWN(SetAcquisitionFrameRate), OWN(SetAcquisitionTimingMode), OWN(SetImageUserData),
      OWN(SetSensorShutterMode), OWN(IsSensorShutterMode_Settable), OWN(SetAcquisitionMode),
      OWN(AcquisitionStart), OWN(AcquisitionStop), OWN(AcquisitionAbort), OWN(SetExposureMode),
      OWN(IsExposureMode_Settable), OWN(GetExposureMode_Capab), OWN(GetExposureMode),
      OWN(SetExposureTime),
      // trigger
      OWN(SetTriggerSelector), OWN(SetTriggerMode), OWN(GetTriggerMode), OWN(TriggerSoftware),
      OWN(SetTriggerSource), OWN(GetTriggerSource), OWN(SetTriggerActivation),
      OWN(GetTriggerActivation), OWN(SetTriggerOverlap), OWN(GetTriggerOverlap),
      OWN(SetTriggerDelay), OWN(GetTriggerDelay), OWN(SetAcquisitionBurstFrameCount),
      OWN(SetAcquisitionFrameCount), OWN(GetAcquisitionStatus), OWN(SetAcquisitionStatusSelector),
      // lines and user outputs
      OWN(SetLineSelector), OWN(SetLineMode), OWN(IsLineMode_Settable),
      OWN(GetLineMode), OWN(SetLineInverter), OWN(GetLineInverter),
      OWN(GetLineStatus), OWN(SetLineSource), OWN(GetLineSource),
      OWN(GetLineFormat), OWN(GetLineStatusAll), OWN(SetUserOutputSelector),
      OWN(SetUserOutputValue), OWN(GetUserOutputValue), OWN(SetUserOutputValueAll),
      OWN(GetUserOutputValueAll), OWN(SetUserOutputValueAllMask),
      // timestamps and headers
      OWN(SetTimestampResetSource), OWN(SetTimestampResetMode), OWN(TimestampReset),
      OWN(SetTimestampResetSourceInvert), OWN(SetHeaderBlackLevelOffset),
      OWN(SetUserHeaderAddr), OWN(SetUserHeaderDat),
      // commands and raw sensor registers
      OWN(Initialize), OWN(DeviceInitToDefaults), OWN(DisableSensor), OWN(IncrementDeviceModeID),
      ROW(SetSensorRegister, SAL_AR1820HS_SetSensorRegisterF),
      ROW(GetSensorRegister, SAL_AR1820HS_GetSensorRegisterF),
  };
  return rows;
}

// A camera's contexts as the USB enumerator hands them to the entry: the
// device attributes, the CAL context linked, the pixel format preset; then
// the entry.
struct EnumeratedCamera {
  std::unique_ptr<CAL_Context> cal = std::make_unique<CAL_Context>();
  explicit EnumeratedCamera(uint32_t model_id) {
    const DAL_CameraAttributes attributes = {model_id, 31, 3, 5, 0, 0};
    DAL_SetAttributes(&cal->DAL_ctx, &attributes);
    CAL_InitContext(cal.get());
    cal->SAL_ctx.definition.PixelFormat.value = 0x01080008;
    SAL_AR1820HS_Fill_Handlers(&cal->SAL_ctx);
  }
  const SAL_Handlers& h() const { return cal->SAL_ctx.handlers; }
};

TEST(Ar1820hsTable, EveryModelHoldsTheCameraSlotsOverTheDefaultsAndTheUsbHandlers) {
  ASSERT_EQ(CameraSlots().size(), 106u);
  auto reference = std::make_unique<CAL_Context>();
  SAL_Default_Fill_Handlers(&reference->SAL_ctx);
  SAL_USB_Fill_Handlers(&reference->SAL_ctx);
  for (uint32_t model : kModels) {
    // Every other slot keeps the default or USB interface handler; the
    // FillSalHandlers slot among them keeps the default, which does nothing.
    const EnumeratedCamera camera(model);
    slot_table_test::ExpectRowsOverReference(camera.h(), reference->SAL_ctx.handlers,
                                             CameraSlots(), model);
  }
}

TEST(Ar1820hsTable, TheCameraReplacesTheUsbStatusAndModeIdHandlersAndServesTheLinkLimit) {
  const EnumeratedCamera camera(257);
  EXPECT_NE(camera.h().IncrementDeviceModeID, &SAL_USB_IncrementDeviceModeID);
  EXPECT_NE(camera.h().GetAcquisitionStatus, &SAL_USB_GetAcquisitionStatus);
  EXPECT_NE(camera.h().SetAcquisitionStatusSelector, &SAL_USB_SetAcquisitionStatusSelector);
  // The USB handlers the camera does not replace stay.
  EXPECT_EQ(camera.h().GetDeviceModeID, &SAL_USB_GetDeviceModeID);
  // The link throughput limit reaches the camera's line length by default.
  CHF_USB_SetSensorOps(nullptr);
  EXPECT_EQ(CHF_USB_GetSensorOps()->SAL_AR1820HS_CalculateAndSetSensorPLL,
            &SAL_AR1820HS_CalculateAndSetSensorPLL);
  // So do the cross-layer absolute offsets.
  EXPECT_EQ(CHF_USB_GetSensorOps()->SAL_AR1820HS_GetAbsoluteOffsets,
            &SAL_AR1820HS_GetAbsoluteOffsets);
}

// ---------------------------------------------------------------------------
// The camera on the kit's USB model.

class Ar1820hsCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The enumerator runs the back end's Initialize before any request.
    ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.Initialize(dal()));
    SAL_AR1820HS_Fill_Handlers(sal());
    sal()->DAL_context = cam_.ctx();
  }
  void TearDown() override {
    std::free(sal()->spec_contexts.spec_context1.ptr);
    sal()->spec_contexts.spec_context1 = {};
  }
  SAL_Context* sal() { return cam_.sal(); }
  DAL_Context* dal() { return cam_.ctx(); }
  Ar1820hsPersonality& camera() { return cam_.camera(); }
  // Sensor initialisation off, as the feature layer sets it: both flags.
  void DisableSensorInit() {
    sal()->sensor_init_disabled = 1;
    dal()->sensor_init_disabled = 1;
  }

  fakehw::VirtualClock clock_;
  fakehw::Ar1820hsUsbCamera cam_;
};

// ---- register access ----

TEST_F(Ar1820hsCamera, FpgaBitFieldsKeepTheOtherBitsAndAWholeRegisterIsWrittenUnread) {
  struct Case {
    const char* what;
    uint32_t shift, bits, value;
    uint32_t expected;
    bool reads;
  };
  const Case cases[] = {
      {"one bit set", 3, 1, 1, 0xF0F0F0F8, true},
      {"a field cleared", 4, 8, 0, 0xF0F0F000, true},
      {"the value is not masked to the field", 0, 2, 0x7, 0xF0F0F0F7, true},
      {"31 bits are still a field", 0, 31, 0x1, 0x80000001, true},
      {"32 bits: the whole register", 0, 32, 0x12345678, 0x12345678, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera().SetFpga(40, 0xF0F0F0F0);
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetFPGARegisterBits(sal(), 40, c.shift, c.bits, c.value));
    EXPECT_EQ(camera().Fpga(40), c.expected);
    EXPECT_EQ(camera().FpgaReads(40) > 0, c.reads);
  }
  camera().SetFpga(40, 0xABCD1234);
  uint32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetFPGARegisterBits(sal(), 40, 8, 12, &v));
  EXPECT_EQ(v, 0xD12u);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetFPGARegisterBits(sal(), 40, 8, 32, &v));
  EXPECT_EQ(v, 0xABCD1234u);
}

TEST_F(Ar1820hsCamera, WithoutBothRegisterSlotsNothingIsTouched) {
  dal()->handlers.GetReg = nullptr;
  camera().ClearLogs();
  uint32_t v = 7;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_SetFPGARegisterBits(sal(), 2, 0, 32, 1));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_GetFPGARegisterBits(sal(), 2, 0, 32, &v));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_SetSensorRegisterF(sal(), 0x3000, 1));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_Initialize(sal()));
  EXPECT_EQ(v, 7u);
  EXPECT_TRUE(camera().fpga_writes().empty());
  EXPECT_TRUE(camera().sensor_writes().empty());
}

TEST_F(Ar1820hsCamera, SensorRegisterSlotsReadAndWriteWholeRegisters) {
  ASSERT_EQ(GC_ERR_SUCCESS, sal()->handlers.SetSensorRegister(sal(), 0x3000, 0xBEEF));
  EXPECT_EQ(camera().I2c(kSensor, 0x3000), 0xBEEF);
  uint32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, sal()->handlers.GetSensorRegister(sal(), 0x3000, &v));
  EXPECT_EQ(v, 0xBEEFu);
  // A failing read leaves the caller's value.
  camera().SetSensorAnswers(false);
  v = 5;
  EXPECT_NE(GC_ERR_SUCCESS, sal()->handlers.GetSensorRegister(sal(), 0x3000, &v));
  EXPECT_EQ(v, 5u);
}

// ---- init lists ----

TEST_F(Ar1820hsCamera, AnInitRowIsWrittenOnlyWhereTheRegisterDiffers) {
  // Two rows of the second list already hold their values.
  camera().SetI2c(kSensor, 0x31E0, 0x0741);
  camera().SetI2c(kSensor, 0x3F10, 0x0303);
  camera().ClearLogs();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_ApplyInitList(sal(), 2));
  const SensorWrites expected = {{0x30D2, 0x000C}, {0x31E6, 0x1000}, {0x3F04, 0x0002},
                                 {0x3F06, 0x0004}, {0x3F08, 0x0008}, {0x3F12, 0x0303},
                                 {0x3F14, 0x0101}, {0x3F16, 0x0204}, {0x3F1C, 0x0080}};
  EXPECT_EQ(camera().sensor_writes(), expected);
  // Applied again, the sensor holds every row: nothing is written.
  camera().ClearLogs();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_ApplyInitList(sal(), 2));
  EXPECT_TRUE(camera().sensor_writes().empty());
}

TEST_F(Ar1820hsCamera, TheFirstListsRepeatedRowsAreWrittenOnce) {
  for (uint16_t reg : {0x3F2F, 0x3F32, 0x3F38}) camera().SetI2c(kSensor, reg, 0);
  camera().ClearLogs();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_ApplyInitList(sal(), 1));
  const SensorWrites writes = camera().sensor_writes();
  for (uint16_t reg : {0x3F2F, 0x3F32, 0x3F38}) {
    size_t count = 0;
    for (const auto& w : writes) count += w.first == reg ? 1 : 0;
    EXPECT_EQ(count, 1u) << std::hex << reg;
  }
  EXPECT_EQ(camera().I2c(kSensor, 0x3F2F), 4387);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), (std::pair<uint16_t, uint16_t>{0x3F3A, 0x8827}));
}

TEST_F(Ar1820hsCamera, AFieldRowComparesAndWritesOnlyItsBits) {
  struct Case {
    const char* what;
    uint16_t held;
    AR1820HS_RegisterField row;
    uint16_t after;
    bool written;
  };
  const Case cases[] = {
      {"field holds the value", 0x5A3C, {0x3100, 0xA, 4, 8}, 0x5A3C, false},
      {"field differs", 0x5A3C, {0x3100, 0x1, 4, 8}, 0x513C, true},
      {"whole register differs", 0x5A3C, {0x3100, 0x0001, 16, 0}, 0x0001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera().SetI2c(kSensor, 0x3100, c.held);
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_ApplyRegisterField(sal(), c.row));
    EXPECT_EQ(camera().I2c(kSensor, 0x3100), c.after);
    EXPECT_EQ(!camera().sensor_writes().empty(), c.written);
  }
}

TEST_F(Ar1820hsCamera, ASilentSensorEndsTheListAtItsFirstRowWithNothingWritten) {
  camera().SetSensorAnswers(false);
  camera().ClearLogs();
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR1820HS_ApplyInitList(sal(), 3));
  EXPECT_TRUE(camera().sensor_writes().empty());
}

// ---- Initialize ----

// Register 64 before Initialize: bit 1 set (the sensor held disabled).
constexpr uint32_t kControlDisabled = 0x2;

TEST_F(Ar1820hsCamera, InitializeBringsTheCameraUpThenRunsToItsEnd) {
  camera().SetFpga(SAL_AR1820HS_REG_SENSOR_CONTROL, kControlDisabled);
  sal()->definition.LUTIndex.max = 4095;
  sal()->definition.AcquisitionTimingMode.value = 2;
  sal()->definition.AcquisitionFrameRate.value = 12.5f;
  camera().ClearLogs();
  int32_t r = 0;
  const uint64_t slept_before = clock_.slept_ms();
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_Initialize(sal()); });
  EXPECT_EQ(r, GC_ERR_SUCCESS) << log;
  // Steps 3 and 6 asked the logic and the sensor.
  EXPECT_GT(camera().FpgaReads(SAL_AR1820HS_REG_VERSION), 0u);
  // Steps 4 and 5: stream control, then the sensor out of reset (bit 0 low,
  // high, bit 2 set, bit 1 cleared) with 10 ms and 1 ms between; step 7:
  // frame count 0, burst count 1, free run (register 61 := 0 by the timing
  // mode and by the frame rate).
  const Writes expected = {{2, 16},  {64, 0x2}, {64, 0x3}, {64, 0x7}, {64, 0x5},
                           {24, 0},  {25, 1},   {61, 0},   {61, 0}};
  const Writes writes = camera().fpga_writes();
  ASSERT_GE(writes.size(), expected.size());
  EXPECT_EQ(Writes(writes.begin(), writes.begin() + expected.size()), expected);
  EXPECT_GE(clock_.slept_ms() - slept_before, 11u);
  const SAL_CameraDefinition& d = sal()->definition;
  EXPECT_EQ(d.AcquisitionTimingMode.value, 0u);
  EXPECT_EQ(d.AcquisitionFrameCount.value, 0u);
  EXPECT_EQ(d.AcquisitionBurstFrameCount.value, 1u);
  EXPECT_EQ(d.AcquisitionMode.value, 2u);
  EXPECT_EQ(d.AcquisitionFrameRate.value, 12.5f);
  // Step 8: the look-up table shadow for 4096 entries, then the rest of
  // the steps to the last one's trace.
  EXPECT_NE(sal()->spec_contexts.spec_context1.ptr, nullptr);
  EXPECT_EQ(sal()->spec_contexts.spec_context1.size, 4096u * 2);
  EXPECT_EQ(log.find("Expected GC_ERR_SUCCESS"), std::string::npos) << log;
  EXPECT_NE(log.find("SAL_AR1820HS_Initialize finished\n"), std::string::npos) << log;
  // The last writes are the register patch's.
  const SensorWrites sensor = camera().sensor_writes();
  ASSERT_FALSE(sensor.empty());
  EXPECT_EQ(sensor.back(), (std::pair<uint16_t, uint16_t>{0x3F3A, 0x0031}));
}

TEST_F(Ar1820hsCamera, AFailingInitListWriteEndsInitializeWithItsCode) {
  sal()->definition.LUTIndex.max = 15;
  camera().SetI2c(kSensor, 0x3042, 0);
  camera().FailSensorWritesTo(0x3042, true);
  // The code the sensor's unit answers for that write.
  const int32_t failed = SAL_AR1820HS_SetSensorRegisterF(sal(), 0x3042, 4);
  ASSERT_NE(failed, GC_ERR_SUCCESS);
  camera().ClearLogs();
  EXPECT_EQ(SAL_AR1820HS_Initialize(sal()), failed);
  // Step 18 stopped the stream last; nothing after the failing row.
  const Writes fpga = camera().fpga_writes();
  ASSERT_FALSE(fpga.empty());
  EXPECT_EQ(fpga.back(), (std::pair<uint32_t, uint32_t>{2, 16}));
  const SensorWrites sensor = camera().sensor_writes();
  ASSERT_FALSE(sensor.empty());
  EXPECT_EQ(sensor.back().first, 0x3070);
}

TEST_F(Ar1820hsCamera, ASecondInitializeReplacesTheLookUpTableShadow) {
  sal()->definition.LUTIndex.max = 255;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Initialize(sal()));
  EXPECT_EQ(sal()->spec_contexts.spec_context1.size, 512u);
  sal()->definition.LUTIndex.max = 1023;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_Initialize(sal()));
  EXPECT_EQ(sal()->spec_contexts.spec_context1.size, 2048u);
}

TEST_F(Ar1820hsCamera, PresenceChecksFailTheStartUnlessSensorInitialisationIsOff) {
  struct Case {
    const char* what;
    bool init_disabled;
    bool logic_silent;   // register 1 reads 0
    bool sensor_silent;  // the sensor does not answer
    bool expect_success;  // runs to the end
    const char* message;          // logged when the check fails
  };
  const Case cases[] = {
      {"logic reads 0", false, true, false, false,
       "SAL_AR1820HS_Initialize: error Device FPGA doesn't respond.\n"},
      {"sensor silent", false, false, true, false,
       "SAL_AR1820HS_Initialize: error Device Image Sensor doesn't respond.\n"},
      {"dead camera, initialisation off", true, true, true, true, nullptr},
  };
  const uint32_t version = camera().Fpga(SAL_AR1820HS_REG_VERSION);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sal()->sensor_init_disabled = c.init_disabled ? 1 : 0;
    dal()->sensor_init_disabled = c.init_disabled ? 1 : 0;
    camera().SetDead(false);
    camera().SetSensorAnswers(true);
    camera().SetFpga(SAL_AR1820HS_REG_VERSION, version);
    if (c.logic_silent && c.sensor_silent) {
      camera().SetDead(true);
    } else if (c.logic_silent) {
      camera().SetFpga(SAL_AR1820HS_REG_VERSION, version & ~0xFu);
    } else if (c.sensor_silent) {
      camera().SetSensorAnswers(false);
    }
    camera().SetFpga(SAL_AR1820HS_REG_SENSOR_CONTROL, 0x5);
    camera().ClearLogs();
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { r = SAL_AR1820HS_Initialize(sal()); });
    if (c.expect_success) {
      EXPECT_EQ(r, GC_ERR_SUCCESS) << log;
      EXPECT_EQ(log.find("doesn't respond"), std::string::npos) << log;
      // It went on to the stream control and the sensor's reset.
      ASSERT_FALSE(camera().fpga_writes().empty());
      EXPECT_EQ(camera().fpga_writes().front(), (std::pair<uint32_t, uint32_t>{2, 16}));
    } else {
      EXPECT_NE(r, GC_ERR_SUCCESS);
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    if (c.logic_silent && !c.init_disabled) {
      EXPECT_EQ(r, GC_ERR_NOT_INITIALIZED);
      EXPECT_TRUE(camera().fpga_writes().empty()) << "nothing written to a silent logic";
    }
    if (c.sensor_silent && !c.init_disabled) {
      // The sensor is put back into reset: bit 0 cleared last.
      EXPECT_EQ(camera().FpgaWritesTo(SAL_AR1820HS_REG_SENSOR_CONTROL).back() & 1u, 0u);
      EXPECT_EQ(camera().Fpga(SAL_AR1820HS_REG_SENSOR_CONTROL) & 1u, 0u);
    }
  }
}

// ---- commands ----

TEST_F(Ar1820hsCamera, TheDeviceModeIdCountsToEFFFFFFFThenStartsAgainAtZero) {
  struct Case {
    uint32_t counter;
    uint32_t written;
  };
  const Case cases[] = {{0, 1}, {41, 42}, {0xEFFFFFFE, 0xEFFFFFFF}, {0xEFFFFFFF, 0},
                        {0xF0000000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    sal()->device_mode_id = c.counter;
    camera().ClearLogs();
    ASSERT_EQ(GC_ERR_SUCCESS, sal()->handlers.IncrementDeviceModeID(sal()));
    EXPECT_EQ(camera().FpgaWritesTo(SAL_AR1820HS_REG_DEVICE_MODE_ID),
              std::vector<uint32_t>{c.written});
    EXPECT_EQ(sal()->device_mode_id, c.written);
    EXPECT_EQ(dal()->device_mode_id, c.written);
  }
  // A failed write keeps the counter but leaves the device-access copy.
  dal()->device_mode_id = 77;
  sal()->device_mode_id = 5;
  camera().SetFpgaAnswers(false);
  EXPECT_NE(GC_ERR_SUCCESS, sal()->handlers.IncrementDeviceModeID(sal()));
  EXPECT_EQ(sal()->device_mode_id, 6u);
  EXPECT_EQ(dal()->device_mode_id, 77u);
}

TEST_F(Ar1820hsCamera, DisableSensorHoldsTheSensorThenStopsTheStream) {
  camera().SetFpga(SAL_AR1820HS_REG_SENSOR_CONTROL, 0xF5);
  camera().ClearLogs();
  const uint64_t slept_before = clock_.slept_ms();
  ASSERT_EQ(GC_ERR_SUCCESS, sal()->handlers.DisableSensor(sal()));
  const Writes expected = {{64, 0xF7}, {64, 0xF6}, {64, 0xF2}, {2, 0}};
  EXPECT_EQ(camera().fpga_writes(), expected);
  EXPECT_GE(clock_.slept_ms() - slept_before, 1u);
}

// DisableSensor runs as the camera closes: a sensor-control write the camera
// refuses does not keep the rest from running, the stream above all, and
// the refusal is the answer.
TEST_F(Ar1820hsCamera, DisableSensorCarriesOnPastARefusedStepAndAnswersIt) {
  struct Case {
    const char* what;
    uint32_t reg, skip;  // the refused write: the (skip + 1)th of the register
    Writes taken;
  };
  const Case cases[] = {
      {"the disable bit", 64, 0, {{64, 0xF4}, {64, 0xF0}, {2, 0}}},
      {"the reset bit", 64, 1, {{64, 0xF7}, {64, 0xF3}, {2, 0}}},
      {"the stream", 2, 0, {{64, 0xF7}, {64, 0xF6}, {64, 0xF2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera().SetFpga(SAL_AR1820HS_REG_SENSOR_CONTROL, 0xF5);
    camera().SetFpga(SAL_AR1820HS_REG_STREAM_CONTROL, 0x18);
    camera().ClearLogs();
    camera().FailFpgaWrite(c.reg, c.skip);
    EXPECT_NE(GC_ERR_SUCCESS, sal()->handlers.DisableSensor(sal()));
    EXPECT_EQ(camera().fpga_writes(), c.taken);
  }
}

// What the recording slots of DeviceInitToDefaults saw, in order.
std::vector<std::string>* g_calls = nullptr;

void RecordFill(SAL_Context*) { g_calls->push_back("fill"); }
int32_t RecordInitialize(SAL_Context*) {
  g_calls->push_back("initialize");
  return GC_ERR_BUSY;
}

TEST_F(Ar1820hsCamera, DeviceInitToDefaultsRunsTheFillSlotThenInitialize) {
  std::vector<std::string> calls;
  g_calls = &calls;
  sal()->handlers.FillSalHandlers = RecordFill;
  sal()->handlers.Initialize = RecordInitialize;
  EXPECT_EQ(GC_ERR_BUSY, SAL_AR1820HS_DeviceInitToDefaults(sal()));
  EXPECT_EQ(calls, (std::vector<std::string>{"fill", "initialize"}));
  g_calls = nullptr;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_DeviceInitToDefaults(nullptr));
}

TEST_F(Ar1820hsCamera, DeviceInitToDefaultsRunsInitializeAfterAFillThatDoesNothing) {
  // The camera's FillSalHandlers slot keeps the default, which rebuilds
  // nothing; Initialize still runs on the table in place.
  ASSERT_EQ(sal()->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers);
  camera().ClearLogs();
  EXPECT_EQ(GC_ERR_SUCCESS, sal()->handlers.DeviceInitToDefaults(sal()));
  ASSERT_FALSE(camera().fpga_writes().empty());
  EXPECT_EQ(camera().fpga_writes().front(), (std::pair<uint32_t, uint32_t>{2, 16}));
}

}  // namespace

}  // namespace sal_ar1820hs_test
