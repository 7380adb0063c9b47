// A family ZV camera on the kit's USB model (its microcontroller behind the
// request-145 mailbox blocks, its FPGA registers behind requests 227, 228
// and 231), opened through the legacy transport's device table, built in the
// kit's CAL harness and driven through the GenTL-style client calls.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/Layers/DAL/usb_client_harness.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usb_zv_harness_test {

namespace {

// Model 800: sensor type 30, digital-lines type 3, interface type 5 (the
// USB interface enumerator's cameras).
constexpr DAL_CameraAttributes kZvAttributes = {800, 30, 3, 5, 0, 0};
constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 11;
constexpr uint32_t kWidth = 256;
constexpr uint32_t kHeight = 128;
constexpr uint32_t kPayload = kWidth * kHeight * 2;  // format code 4: two bytes a pixel
constexpr uint32_t kTransfer = 16 * 1024;

class ZvCameraHarness : public usbtest::UsbClientHarness<kPayload> {
 protected:
  void SetUp() override {
    device_ = bus_.Add(kBus, kAddress, 0x3A5C, 0x3001, {4});
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261213";
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    responder_->SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_.UsbHandler());
    fpga_.Attach(responder_.get());
    mcu_.SetLeaders({fakehw::McuPersonality::MakeLeader(4, kWidth, kHeight)});
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
    // The frame leader carries format code 4 in byte 31.
    source_->Configure(kPayload, kTransfer, kWidth, kHeight, 0x04000000u);
  }

  void Build() {
    OpenCamera(kZvAttributes, DAL_USB_ZV_Fill_Handlers, static_cast<uint16_t>(kBus << 8 | kAddress),
               [](DAL_Context& dal, int32_t r) -> int32_t {
                 // The sensor handlers' format: the payload of the template's format.
                 if (r == GC_ERR_SUCCESS) USB_ZV_UpdatePayloadSize(&dal);
                 dal.configured_transfer_size = kTransfer;
                 return r;
               });
  }

  fakehw::McuPersonality mcu_;
  fakehw::ZvFpgaRegisters fpga_;
};

TEST_F(ZvCameraHarness, OpenReadsTheTemplateAndFpgaRegistersGoThroughTheDeviceUnit) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(std::memcmp(dal_->zv_leader_template, "U3VL", 4), 0);
  EXPECT_EQ(dal_->payload_size, kPayload);
  EXPECT_EQ(mcu_.requests().at(0)[0], 0xE4) << "the microcontroller is initialised first";

  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 0x21));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 0xCAFE));
  EXPECT_EQ(0xCAFEu, fpga_.Get(0x21));
  fpga_.Set(0x22, 0x1357);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 0x22));
  EXPECT_EQ(0x1357u, Read(FGenTL_FID_DeviceUnitRegister));
}

TEST_F(ZvCameraHarness, FivehundredPacedFramesWithTheFormatOfTheTemplate) {
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(8);
  fpga_.Set(2, 0x100);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  EXPECT_EQ(0x113u, fpga_.Get(2)) << "streaming switched on";
  EXPECT_EQ(2u, fpga_.Get(8));
  source_->SetFrameMemory(64);
  source_->Start(5, 500);
  for (uint64_t i = 1; i <= 500; ++i) {
    int32_t r = 0;
    BUFFER_HANDLE b = Next(2000, &r);
    ASSERT_EQ(GC_ERR_SUCCESS, r) << "frame " << i;
    ASSERT_EQ(i, BufferInfo<uint64_t>(b, 16)) << "FRAMEID is the delivered count";
    ASSERT_EQ(0x01100007u, BufferInfo<uint32_t>(b, 20)) << "pixel format of code 4";
    ASSERT_EQ(kWidth, BufferInfo<size_t>(b, 10));
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  source_->Join();
  EXPECT_EQ(500u, source_->sent());
  EXPECT_EQ(0u, source_->dropped());
  EXPECT_EQ(0u, dal_->frames_incomplete);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
  EXPECT_EQ(0x10u, fpga_.Get(2));
}

TEST_F(ZvCameraHarness, RemovedMidStreamTheMicrocontrollerIsNotAvailableAndCloseIsClean) {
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
  uint8_t status[44] = {};
  // (No log capture here: it would change the trace level under the
  // transport's event thread.)
  EXPECT_EQ(GC_ERR_NOT_AVAILABLE, USB_ZV_ReadCameraStatus(dal_, status));
  // The lock is free again.
  EXPECT_EQ(1, SL_LockResourceAccess(dal_));
  SL_unLockResourceAccess(dal_);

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

}  // namespace usb_zv_harness_test
