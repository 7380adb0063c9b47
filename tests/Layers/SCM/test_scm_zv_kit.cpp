// The ZV correction set on a ZV kit camera: the family ZV USB back end on
// the kit's USB device model with the microcontroller personality, under a
// recording sensor layer that keeps one gain per gain selector. The value
// handlers reach the tap gains, the tap offsets (through the
// microcontroller) and the row and column corrections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/SCM_sensor_ZV.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uint32_t kZvModel = 888;          // ZV family, not of the type-33/34 groups
constexpr uint32_t kType33Model = 499;
constexpr uint32_t kType34Model = 1353;
constexpr uint32_t kOverallGain = 1;
constexpr uint16_t kOffsetAddresses[4] = {0x102A, 0x002A, 0x002C, 0x102C};

// The recording layer's gains by selector, written through SetGain.
int32_t SetGain(SAL_Context* sal, float value) {
  scmrec::Current()->journal.push_back("gain " + std::to_string(sal->definition.GainSelector.value));
  scmrec::Current()->gain_db[sal->definition.GainSelector.value] = value;
  return GC_ERR_SUCCESS;
}

// Recorded row and column switches of the sensor layer.
std::vector<std::string>& Switches() {
  static std::vector<std::string> calls;
  return calls;
}
int32_t RecordRow(SAL_Context*, uint32_t on) {
  Switches().push_back("row " + std::to_string(on));
  return GC_ERR_SUCCESS;
}
int32_t RecordColumn(SAL_Context*, uint32_t on) {
  Switches().push_back("column " + std::to_string(on));
  return GC_ERR_SUCCESS;
}
constexpr ScmZvSensorCalls kRecordedSwitches = {RecordRow, RecordColumn, USB_ZV_WriteOffset,
                                                USB_ZV_GetRowCorrection, USB_ZV_GetColumnCorrection};

class ScmKitZv : public ::testing::Test {
 protected:
  ScmKitZv() {
    dal()->attributes.model_id = kZvModel;
    dal()->attributes.interface_type = SL_INTERFACE_TYPE_ZV;
    dal()->resource_lock = CreateMutex(nullptr, 0, nullptr);
    DAL_USB_ZV_Fill_Handlers(dal());
    cam_.responder().SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_.UsbHandler());
    sensor_.sal()->DAL_context = dal();
    sensor_.sal()->handlers.SetGain = SetGain;
    sensor_.rec.gain_db = {{kOverallGain, 5.0f}, {3, 0.0f}, {4, 0.0f}, {5, 0.0f}, {6, 0.0f}};
    sensor_.definition().GainSelector.value = kOverallGain;
    ctx_.sal = sensor_.sal();
    ScmSensorZV_Fill_Handlers(&ctx_);
    Switches().clear();
  }
  ~ScmKitZv() override {
    ScmSensorZV_SetSensorCalls(nullptr);
    CloseHandle(dal()->resource_lock);
  }

  DAL_Context* dal() { return cam_.ctx(); }
  int32_t Set(uint32_t selector, float value) {
    ctx_.handlers.SetImageCorrectionSelector(&ctx_, selector);
    return ctx_.handlers.SetImageCorrectionValue(&ctx_, value);
  }
  int32_t Get(uint32_t selector, float* value) {
    ctx_.handlers.SetImageCorrectionSelector(&ctx_, selector);
    return ctx_.handlers.GetImageCorrectionValue(&ctx_, value);
  }
  uint32_t GainSelector() { return sensor_.definition().GainSelector.value; }

  usbtest::UsbTestCamera cam_;
  fakehw::McuPersonality mcu_;
  scmrec::SensorLayer sensor_{0, SL_INTERFACE_TYPE_ZV, kZvModel};
  SCM_Context ctx_{};
};

TEST_F(ScmKitZv, FillWritesTheZvSlots) {
  const SCM_Handlers& h = ctx_.handlers;
  EXPECT_EQ(h.DeviceInitToDefaults, SCM_DeviceInitToDefaults);
  EXPECT_EQ(h.Open(&ctx_), GC_ERR_SUCCESS);
  EXPECT_EQ(h.Close(&ctx_), GC_ERR_SUCCESS);
  EXPECT_EQ(h.UpdatedParameterEvent(&ctx_, SCM_FID_PixelFormat), GC_ERR_SUCCESS);
  EXPECT_EQ(h.NotificationPoll, ScmSensorZV_NotificationPoll);
  EXPECT_EQ(h.SetImageCorrectionValue, ScmSensorZV_SetImageCorrectionValue);
  EXPECT_EQ(h.GetImageCorrectionValue, ScmSensorZV_GetImageCorrectionValue);
  float value = 1.0f;
  EXPECT_EQ(h.GetImageCorrectionValue_Max(&ctx_, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, -2147483648.0f);
  uint32_t word = 7;
  EXPECT_EQ(h.Reserved15(&ctx_, &word), GC_ERR_SUCCESS);
  EXPECT_EQ(word, 0u);
  for (auto slot : {h.Reserved5, h.Reserved10, h.Reserved16}) {
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot(&ctx_), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(ScmSensorZV_Close(nullptr), GC_ERR_INVALID_PARAMETER);
}

// The poll keeps only its state: the first call acts, the next act after
// more than 10 s.
TEST_F(ScmKitZv, NotificationPollRecordsItsTime) {
  ASSERT_EQ(ctx_.handlers.NotificationPoll(&ctx_, 5000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx_.poll_started, 1);
  EXPECT_EQ(ctx_.last_poll_ms, 5000u);
  ctx_.handlers.NotificationPoll(&ctx_, 15000);
  EXPECT_EQ(ctx_.last_poll_ms, 5000u);
  ctx_.handlers.NotificationPoll(&ctx_, 15001);
  EXPECT_EQ(ctx_.last_poll_ms, 15001u);
}

TEST_F(ScmKitZv, TapGainsLeaveTheGainSelectorOnTheirTap) {
  for (uint32_t tap = 0; tap < 4; ++tap) {
    SCOPED_TRACE(tap);
    ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_INDEX, static_cast<float>(tap) + 0.7f), GC_ERR_SUCCESS);
    float index = -1;
    ASSERT_EQ(Get(SCM_ZV_SELECTOR_TAP_INDEX, &index), GC_ERR_SUCCESS);
    EXPECT_EQ(index, static_cast<float>(tap));
    const float gain = 1.5f + static_cast<float>(tap);
    ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_GAIN, gain), GC_ERR_SUCCESS);
    EXPECT_EQ(GainSelector(), 3 + tap);
    sensor_.definition().GainSelector.value = kOverallGain;  // someone else selects meanwhile
    float read = -1;
    ASSERT_EQ(Get(SCM_ZV_SELECTOR_TAP_GAIN, &read), GC_ERR_SUCCESS);
    EXPECT_EQ(read, gain);
    EXPECT_EQ(GainSelector(), 3 + tap);
  }
  // Each tap kept its own gain; the overall gain was never touched.
  EXPECT_EQ(sensor_.rec.gain_db[3], 1.5f);
  EXPECT_EQ(sensor_.rec.gain_db[6], 4.5f);
  EXPECT_EQ(sensor_.rec.gain_db[kOverallGain], 5.0f);
}

// A tap index outside 0 to 3 is refused before any selection or write, so
// no other gain (the overall one included) is reached.
TEST_F(ScmKitZv, TapGainWithTapIndexFourIsRefusedUntouched) {
  const auto gains_before = sensor_.rec.gain_db;
  ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_INDEX, 4.0f), GC_ERR_SUCCESS);
  sensor_.rec.journal.clear();
  sensor_.rec.selector_writes.clear();
  EXPECT_EQ(Set(SCM_ZV_SELECTOR_TAP_GAIN, 9.0f), GC_ERR_INVALID_PARAMETER);
  float read = -1;
  EXPECT_EQ(Get(SCM_ZV_SELECTOR_TAP_GAIN, &read), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(read, -1.0f);
  EXPECT_TRUE(sensor_.rec.selector_writes.empty());
  EXPECT_TRUE(sensor_.rec.journal.empty());
  EXPECT_EQ(sensor_.rec.gain_db, gains_before);
  EXPECT_EQ(GainSelector(), kOverallGain);
}

TEST_F(ScmKitZv, TapOffsetsReachTheMicrocontrollerAndReadBackFromTheCache) {
  for (uint32_t tap = 0; tap < 4; ++tap) {
    SCOPED_TRACE(tap);
    ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_INDEX, static_cast<float>(tap)), GC_ERR_SUCCESS);
    mcu_.ClearRequests();
    const uint32_t offset = 0x1200 + tap * 0x11;
    ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_OFFSET, static_cast<float>(offset) + 0.9f), GC_ERR_SUCCESS);
    const uint16_t address = kOffsetAddresses[tap];
    EXPECT_EQ(mcu_.LastRequest(),
              (std::vector<uint8_t>{0xEA, 0, 0, 0x81, 2, 0, static_cast<uint8_t>(address & 0xFF),
                                    static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(offset & 0xFF),
                                    static_cast<uint8_t>(offset >> 8)}));
    float read = -1;
    ASSERT_EQ(Get(SCM_ZV_SELECTOR_TAP_OFFSET, &read), GC_ERR_SUCCESS);
    EXPECT_EQ(read, static_cast<float>(offset));
  }
}

// The camera has four tap offsets: tap 4 and above are refused on reading
// and on writing; a refused write sends nothing and leaves the four cached
// offsets as they were.
TEST_F(ScmKitZv, TapOffsetBeyondTheFourSlotsIsRefused) {
  ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_INDEX, 2.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_OFFSET, 837.0f), GC_ERR_SUCCESS);
  for (uint32_t tap : {4u, 5u, 1000u}) {
    SCOPED_TRACE(tap);
    ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_INDEX, static_cast<float>(tap)), GC_ERR_SUCCESS);
    mcu_.ClearRequests();
    EXPECT_EQ(Set(SCM_ZV_SELECTOR_TAP_OFFSET, 77.0f), GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(mcu_.requests().empty());
    float read = -1;
    EXPECT_EQ(Get(SCM_ZV_SELECTOR_TAP_OFFSET, &read), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(read, -1.0f);
  }
  ASSERT_EQ(Set(SCM_ZV_SELECTOR_TAP_INDEX, 2.0f), GC_ERR_SUCCESS);
  float read = -1;
  ASSERT_EQ(Get(SCM_ZV_SELECTOR_TAP_OFFSET, &read), GC_ERR_SUCCESS);
  EXPECT_EQ(read, 837.0f);
}

TEST_F(ScmKitZv, CorrectionTypeSevenIsRefusedOnTheType33And34Groups) {
  struct Case {
    uint32_t model;
    float type;
    int32_t expected;
  };
  const Case kCases[] = {
      {kZvModel, 6.0f, GC_ERR_SUCCESS},        {kZvModel, 7.0f, GC_ERR_SUCCESS},
      {kZvModel, 7.9f, GC_ERR_SUCCESS},        {kType33Model, 6.0f, GC_ERR_SUCCESS},
      {kType33Model, 7.0f, GC_ERR_INVALID_PARAMETER}, {kType34Model, 7.0f, GC_ERR_INVALID_PARAMETER},
      {kZvModel, 8.0f, GC_ERR_INVALID_PARAMETER},     {kZvModel, -1.0f, GC_ERR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.type);
    dal()->attributes.model_id = c.model;
    ctx_.correction_type = 0;
    EXPECT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, c.type), c.expected);
    float read = -1;
    ASSERT_EQ(Get(SCM_SELECTOR_CORRECTION_TYPE, &read), GC_ERR_SUCCESS);
    EXPECT_EQ(read, c.expected == GC_ERR_SUCCESS ? std::trunc(c.type) : 0.0f);
  }
}

TEST_F(ScmKitZv, RowAndColumnCorrectionsByCorrectionType) {
  // The column correction (type 6) reaches the sensor layer's own switch:
  // the camera's leader takes the column-off bit.
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, 6.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 0.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 1.0f), GC_ERR_SUCCESS);
  const std::vector<fakehw::McuPersonality::MemoryWrite> writes = mcu_.memory_writes();
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) {
    EXPECT_EQ(w.address, 0x4008);
    EXPECT_EQ(w.flags, 0x81);
    ASSERT_EQ(w.data.size(), 2u);
  }
  EXPECT_EQ(writes[0].data[1] & 0x40, 0x40);  // leader byte 17: column off
  EXPECT_EQ(writes[1].data[1] & 0x40, 0);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, 7.0f), GC_ERR_SUCCESS);

  ScmSensorZV_SetSensorCalls(&kRecordedSwitches);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 2.5f), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, 6.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 0.5f), GC_ERR_SUCCESS);
  EXPECT_EQ(Switches(), (std::vector<std::string>{"row 1", "column 0"}));

  // Reads come from the cached leader bits of the device access layer.
  dal()->zv_leader_template[16] = 0x08;  // row on
  dal()->zv_leader_template[17] = 0x40;  // column off
  float read = -1;
  ASSERT_EQ(Get(SCM_SELECTOR_CORRECTION_ENABLE, &read), GC_ERR_SUCCESS);
  EXPECT_EQ(read, 0.0f);
  ASSERT_EQ(Set(SCM_SELECTOR_CORRECTION_TYPE, 7.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(Get(SCM_SELECTOR_CORRECTION_ENABLE, &read), GC_ERR_SUCCESS);
  EXPECT_EQ(read, 1.0f);

  // Another correction type: the write is refused, the read leaves the value.
  ctx_.correction_type = 0;
  EXPECT_EQ(Set(SCM_SELECTOR_CORRECTION_ENABLE, 1.0f), GC_ERR_INVALID_PARAMETER);
  read = -3;
  EXPECT_EQ(Get(SCM_SELECTOR_CORRECTION_ENABLE, &read), GC_ERR_SUCCESS);
  EXPECT_EQ(read, -3.0f);
  EXPECT_EQ(Switches().size(), 2u);
}

TEST_F(ScmKitZv, UnknownSelectorIsRefusedWithItsText) {
  float read = -1;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { EXPECT_EQ(Set(13, 1.0f), GC_ERR_INVALID_PARAMETER); });
  EXPECT_NE(log.find("Error in ScmSensorZV_SetImageCorrectionValue (Invalid image_correction_selector 13)"),
            std::string::npos)
      << log;
  log = kvtest::LoggedAt(KV_DL_ERROR, [&] { EXPECT_EQ(Get(67, &read), GC_ERR_INVALID_PARAMETER); });
  EXPECT_NE(log.find("Error in ScmSensorZV_GetImageCorrectionValue (Invalid image_correction_selector 67)"),
            std::string::npos)
      << log;
  EXPECT_EQ(read, -1.0f);
}

}  // namespace
