// The AR1820HS USB camera on the kit's USB model (its FPGA registers, I2C
// devices and EEPROM behind the camera's requests, frames from the kit's
// paced frame source), opened through the legacy transport's device table,
// built in the kit's CAL harness and driven through the GenTL-style client
// calls.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/Layers/DAL/usb_client_harness.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usb_ar1820hs_harness_test {

namespace {

constexpr DAL_CameraAttributes kAttributes = {801, 31, 3, 5, 0, 0};
constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 12;
constexpr uint32_t kWidth = 256;
constexpr uint32_t kHeight = 128;
constexpr uint32_t kPayload = kWidth * kHeight;
constexpr uint32_t kTransfer = 16 * 1024;

class Ar1820hsCameraHarness : public usbtest::UsbClientHarness<kPayload> {
 protected:
  void SetUp() override {
    device_ = bus_.Add(kBus, kAddress, 0x3A5C, 0x3001, {4});
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261214";
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    for (uint16_t r : {AR1820HS_START_STREAMING_REQUEST, AR1820HS_STOP_STREAMING_REQUEST}) {
      responder_->SetHandler(r, [this, r](const fakehw::UsbCommandResponder::Command&) {
        streaming_ = r == AR1820HS_START_STREAMING_REQUEST;
        return fakehw::UsbCommandResponder::Done();
      });
    }
    camera_.Attach(responder_.get());
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
    source_->Configure(kPayload, kTransfer, kWidth, kHeight, 0x01080001u);
  }

  void Build() {
    OpenCamera(kAttributes, DAL_USB_ZA_AR1820HS_Fill_Handlers,
               static_cast<uint16_t>(kBus << 8 | kAddress),
               [](DAL_Context& dal, int32_t r) -> int32_t {
                 // What the sensor handlers set: the payload and the host's transfer
                 // size of the frame source.
                 dal.payload_size = kPayload;
                 dal.configured_transfer_size = kTransfer;
                 return r;
               });
  }

  fakehw::Ar1820hsPersonality camera_;
  std::atomic<bool> streaming_{false};
};

TEST_F(Ar1820hsCameraHarness, FpgaRegistersGoThroughTheDeviceUnit) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(dal_->usb_streaming_endpoint, 0x81);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 0x21));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 0xCAFE0102));
  EXPECT_EQ(0xCAFE0102u, camera_.Fpga(0x21));
  camera_.SetFpga(0x22, 0x13572468);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 0x22));
  EXPECT_EQ(0x13572468u, Read(FGenTL_FID_DeviceUnitRegister));
}

TEST_F(Ar1820hsCameraHarness, FivehundredPacedFramesNoneLost) {
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(16);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  EXPECT_TRUE(streaming_.load());
  EXPECT_EQ(AR1820HS_STREAM_ON, camera_.Fpga(AR1820HS_REG_STREAM_CONTROL));
  EXPECT_EQ(152u, camera_.Fpga(114));
  // Room for the frames of a stall of the test's thread on a loaded
  // machine; the camera drops none while the host keeps up on average.
  source_->SetFrameMemory(64);
  source_->Start(5, 500);
  for (uint64_t i = 1; i <= 500; ++i) {
    int32_t r = 0;
    BUFFER_HANDLE b = Next(2000, &r);
    ASSERT_EQ(GC_ERR_SUCCESS, r) << "frame " << i;
    ASSERT_EQ(i, BufferInfo<uint64_t>(b, 16)) << "FRAMEID is the delivered count";
    ASSERT_EQ(0, BufferInfo<uint8_t>(b, 7)) << "complete";
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  source_->Join();
  EXPECT_EQ(500u, source_->sent());
  EXPECT_EQ(0u, source_->dropped());
  EXPECT_EQ(0u, dal_->frames_incomplete);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
  EXPECT_FALSE(streaming_.load());
  EXPECT_EQ(AR1820HS_STREAM_OFF, camera_.Fpga(AR1820HS_REG_STREAM_CONTROL));
}

TEST_F(Ar1820hsCameraHarness, RemovedMidStreamRegistersFailAndCloseIsClean) {
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(4);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  source_->Start(5, 1000);
  for (int i = 0; i < 10; ++i) {
    BUFFER_HANDLE b = Next(2000);
    ASSERT_NE(nullptr, b) << i;
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  bus_.Remove(device_);
  source_->Stop();
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_IO, dal_->handlers.GetReg(dal_, DAL_UNIT_CAMERA_REG, 113, &value));
  FGTL_DSStopAcquisition(h_, 0);  // the camera is gone: its answer does not matter
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
  for (BUFFER_HANDLE b : buffers_) {
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
  }
  buffers_.clear();
  EXPECT_EQ(0u, bus_.pending_transfers());
  EXPECT_EQ(0, bus_.counts().live_transfers) << "every libusb transfer freed";
  EXPECT_EQ(0u, USB_KeptTransferCount());
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_UnregisterEvent(h_, 1));
  EXPECT_EQ(GC_ERR_SUCCESS, dal_->handlers.DataStreamClose(dal_));
  h_ = nullptr;
  harness_.Close();
}

}  // namespace

}  // namespace usb_ar1820hs_harness_test
