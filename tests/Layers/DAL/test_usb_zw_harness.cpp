// A family ZW USB camera on the kit's USB model (its CPU and FPGA registers
// behind the camera's requests, frames from the kit's paced frame source),
// opened through the legacy transport's device table with DAL Initialize run
// at once as its enumerator does, built in the kit's CAL harness and driven
// through the GenTL-style client calls.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZW.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/Layers/DAL/usb_client_harness.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usb_zw_harness_test {

namespace {

constexpr DAL_CameraAttributes kAttributes = {802, 32, 3, 5, 0, USB_ZW_CONTROLLER};
constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 13;
constexpr uint32_t kWidth = 256;
constexpr uint32_t kHeight = 128;
constexpr uint32_t kPayload = kWidth * kHeight;
constexpr uint32_t kTransfer = 1048576;  // the family's fixed transfer size

class ZwCameraHarness : public usbtest::UsbClientHarness<kPayload> {
 protected:
  void SetUp() override {
    device_ = bus_.Add(kBus, kAddress, 0x3A5C, 0x3001, {4});
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261214";
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    camera_.Attach(responder_.get());
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
    source_->Configure(kPayload, kTransfer, kWidth, kHeight, 0x01080001u);
  }

  void Build() {
    OpenCamera(kAttributes, DAL_USB_ZW_Fill_Handlers, static_cast<uint16_t>(kBus << 8 | kAddress),
               [](DAL_Context& dal, int32_t r) -> int32_t {
                 // What the sensor handlers set: the image size.
                 if (r == GC_ERR_SUCCESS) return dal.handlers.SetActualImageSize(&dal, kPayload);
                 return r;
               });
  }

  fakehw::ZwPersonality camera_;
};

TEST_F(ZwCameraHarness, FpgaRegistersGoThroughTheDeviceUnit) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(dal_->usb_streaming_endpoint, 0x81);
  EXPECT_EQ(1u, camera_.Get(DAL_UNIT_CPU, zw_cpu::kInit)) << "Initialize ran at open";
  EXPECT_EQ(kPayload, dal_->usb_image_size);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 0x21));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 0xCAFE0102));
  EXPECT_EQ(0xCAFE0102u, camera_.Get(DAL_UNIT_CAMERA_REG, 0x21));
  camera_.Set(DAL_UNIT_CAMERA_REG, 0x22, 0x13572468);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 0x22));
  EXPECT_EQ(0x13572468u, Read(FGenTL_FID_DeviceUnitRegister));
}

TEST_F(ZwCameraHarness, FivehundredPacedFramesNoneLost) {
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(16);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  EXPECT_EQ(1u, camera_.Get(DAL_UNIT_CPU, zw_cpu::kStream));
  EXPECT_EQ(15u, camera_.Get(DAL_UNIT_CAMERA_REG, zw_fpga::kControl));
  EXPECT_EQ(kPayload, camera_.Get(DAL_UNIT_CAMERA_REG, zw_fpga::kPayloadSize));
  EXPECT_EQ(kPayload, camera_.Get(DAL_UNIT_CPU, zw_cpu::kRequiredPayload));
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
  EXPECT_EQ(0u, camera_.Get(DAL_UNIT_CPU, zw_cpu::kStream));
  EXPECT_EQ(1u, camera_.Get(DAL_UNIT_CAMERA_REG, zw_fpga::kControl));
}

TEST_F(ZwCameraHarness, RemovedMidStreamRegistersFailAndCloseIsClean) {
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
  EXPECT_NE(GC_ERR_SUCCESS, dal_->handlers.GetReg(dal_, DAL_UNIT_CAMERA_REG, zw_fpga::kControl, &value));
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

}  // namespace usb_zw_harness_test
