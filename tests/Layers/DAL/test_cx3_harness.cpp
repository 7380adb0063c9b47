// Cameras of the four CX3 sensor types on the kit's USB model (the bridge's
// requests and the raw stream of the kit's CX3 personality), opened through
// the legacy transport's device table, built in the kit's CAL harness and
// driven through the GenTL-style client calls.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/Layers/DAL/usb_client_harness.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/soak.h"

namespace {

using fakehw::Cx3Personality;

constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 14;
constexpr uint32_t kWidth = 128;
constexpr uint32_t kHeight = 64;
constexpr uint32_t kImage = kWidth * kHeight;
constexpr uint32_t kPixelFormat = 0x01080001u;  // Mono8
constexpr uint32_t kCpuValuesUnit = 6;          // the device unit of bridge values

Cx3Personality::Layout LayoutOf(uint32_t sensor_type) {
  Cx3Personality::Layout l;
  l.sensor_type = sensor_type;
  l.image_bytes = kImage;
  l.transfer_size = CX3_TRANSFER_SIZE;
  if (sensor_type == CX3_SENSOR_IMX556) {
    l.footer_bytes = 512;
  } else {
    l.header_bytes = 256;
  }
  if (sensor_type == CX3_SENSOR_AR2020CS) l.counter_offset = 20;
  return l;
}

class Cx3CameraHarness : public usbtest::UsbClientHarness<kImage>,
                         public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    layout_ = LayoutOf(GetParam());
    device_ = bus_.Add(kBus, kAddress, 0x3A5C, 0x3001, {3});
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261215";
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    camera_ = std::make_unique<Cx3Personality>(&bus_, device_);
    camera_->Attach(responder_.get());
    camera_->SetValue(CX3_REQUEST_USB_SPEED, 2);
    camera_->Configure(layout_);
    // The client fixture stops its frame source at tear-down; this camera
    // streams through its personality instead.
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);
  }
  void TearDown() override {
    camera_->Stop();
    UsbClientHarness::TearDown();
  }

  void Build() {
    fakehw::CalSetup setup = UsbSetup({910, GetParam(), 3, 5, 0, 3}, DAL_USB_ZA_CX3_Fill_Handlers,
                                      static_cast<uint16_t>(kBus << 8 | kAddress));
    setup.device_record_size = sizeof(USB_CX3_Device);
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      AttachDeviceRecord(dal);
      // What the device open sets.
      open_time_us_ = USB_CX3_MonotonicMicroseconds();
      dal.cx3_open_time_us = &open_time_us_;
      const int32_t r = dal.handlers.Initialize(&dal);
      // What the sensor handlers set: the payload, the embedded-data layout
      // and the frame geometry.
      dal.payload_size = kImage;
      USB_CX3_Device* d = USB_CX3_DeviceOf(&dal);
      d->header_bytes = layout_.header_bytes;
      d->footer_bytes = layout_.footer_bytes;
      if (r == GC_ERR_SUCCESS) {
        return USB_CX3_UpdateAcqBufferMetadata(&dal, kWidth, kHeight, kPixelFormat,
                                               layout_.counter_offset, 0);
      }
      return r;
    };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      return GC_ERR_SUCCESS;
    };
    setup.at_release = [](CAL_Context* cal, bool) {
      cal->DAL_ctx.handlers.DeInitialize(&cal->DAL_ctx);
      DAL_COMMON_Device_Cleanup(cal->DAL_ctx.device_ctx);
    };
    OpenWithStream(setup);
  }

  // The image the camera sends as frame n.
  std::vector<uint8_t> ExpectedImage(uint64_t frame) {
    const std::vector<uint8_t> bytes = camera_->BuildFrame(frame, camera_->CounterOf(frame));
    return std::vector<uint8_t>(bytes.begin() + layout_.header_bytes,
                                bytes.begin() + layout_.header_bytes + kImage);
  }
  std::vector<uint8_t> ImageOf(BUFFER_HANDLE b) {
    const auto* p = static_cast<const uint8_t*>(BufferInfo<void*>(b, 0));
    return std::vector<uint8_t>(p, p + kImage);
  }

  Cx3Personality::Layout layout_;
  std::unique_ptr<Cx3Personality> camera_;
  uint64_t open_time_us_ = 0;
};

TEST_P(Cx3CameraHarness, BridgeValuesThroughTheDeviceUnit) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(0x81, dal_->usb_streaming_endpoint);
  EXPECT_EQ(2, dal_->cx3_usb_speed);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitSelector, kCpuValuesUnit));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 89));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegister, 0x00C0FFEE));
  EXPECT_EQ(0x00C0FFEEu, camera_->Value(89));
  camera_->SetValue(192, 0x0150);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_DeviceUnitRegisterSelector, 192));
  EXPECT_EQ(0x0150u, Read(FGenTL_FID_DeviceUnitRegister));
}

TEST_P(Cx3CameraHarness, PacedFramesGaplessAndComplete) {
  // Short form: 48 frames, each of the 16 buffers delivered and queued
  // again three times; the soak sends 500.
  const uint64_t frames = kvtest::SoakCount(48, 500);
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(16);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  EXPECT_TRUE(camera_->streaming());
  // Room for the frames of a stall of the test's thread on a loaded machine.
  camera_->SetFrameMemory(64);
  camera_->Start(5, static_cast<uint32_t>(frames));
  for (uint64_t i = 1; i <= frames; ++i) {
    int32_t r = 0;
    BUFFER_HANDLE b = Next(2000, &r);
    ASSERT_EQ(GC_ERR_SUCCESS, r) << "frame " << i;
    ASSERT_EQ(i, BufferInfo<uint64_t>(b, 16)) << "FRAMEID is the delivered count";
    ASSERT_EQ(0, BufferInfo<uint8_t>(b, 7)) << "complete, frame " << i;
    ASSERT_EQ(static_cast<size_t>(kImage), BufferInfo<size_t>(b, 9));
    ASSERT_EQ(static_cast<size_t>(kWidth), BufferInfo<size_t>(b, 10));
    if (i % 97 == 1 || i == frames) {
      ASSERT_EQ(ExpectedImage(i), ImageOf(b)) << "frame " << i;
    }
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  camera_->Join();
  EXPECT_EQ(frames, camera_->sent());
  EXPECT_EQ(0u, camera_->dropped());
  EXPECT_EQ(0u, dal_->frames_incomplete) << "gapless counters, whole frames";
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
  EXPECT_FALSE(camera_->streaming());
}

// The sensor layer's acquisition start resets the stream counters after the
// stream has started, while the image thread counts its frames: the two
// threads meet on the counters (the thread sanitizer build sees a plain
// access race with the other thread's).
TEST_P(Cx3CameraHarness, AcquisitionStartResetsCountersTheImageThreadCounts) {
  constexpr int kFrames = 12;
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(16);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  camera_->SetFrameMemory(64);
  camera_->Start(5, kFrames);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread image([&] {
    for (int i = 0; i < kFrames; ++i) {
      int32_t r = 0;
      BUFFER_HANDLE b = Next(2000, &r);
      if (r != GC_ERR_SUCCESS || FGTL_QueueBuffer(h_, b) != GC_ERR_SUCCESS) {
        failures.fetch_add(1);
        break;
      }
    }
    done.store(true);
  });
  auto* sal = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
  sal->DAL_context = dal_;
  int starts = 0;
  while (!done.load() || starts == 0) {
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_AcquisitionStart(sal));
    ++starts;
  }
  image.join();
  camera_->Join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(1, sal->acquisition_running);
  std::free(sal);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStopAcquisition(h_, 0));
}

TEST_P(Cx3CameraHarness, MetadataInTheImageDecodedIntoBufferInformation) {
  ASSERT_NO_FATAL_FAILURE(Build());
  dal_->metadata_in_image = 1;
  dal_->metadata_offset = layout_.header_bytes + 1024;
  dal_->metadata_length = 64;
  Cx3Personality::MetadataBlock block;
  block.image_offset = 1024;
  block.flags = (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9);
  block.rows = 2;
  block.ticks = 1000;
  block.value_1006 = 1234;
  const uint8_t bytes_1036[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(block.bytes_1036, bytes_1036, 4);
  camera_->SetMetadata(block);
  // What the bridge's common sensor handlers publish at a mode change.
  dal_->cx3_exposure_time_us = 5000.0f;
  dal_->device_mode_id = 42;
  AnnounceAndQueue(2);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  camera_->SendFrame();
  BUFFER_HANDLE b = Next(2000);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(5000u, BufferInfo<uint32_t>(b, 1003)) << "exposure, us";
  EXPECT_EQ(42u, BufferInfo<uint32_t>(b, 1001)) << "device mode id";
  EXPECT_EQ(static_cast<size_t>(kHeight), BufferInfo<size_t>(b, 11));
  // The sensor's ticks plus the frame number, and 34 per row.
  const uint64_t ns = static_cast<uint64_t>((1000.0 + 1 + 34 * 2) * 1000.0 / 201.6);
  EXPECT_EQ(ns, BufferInfo<uint64_t>(b, 3));
  EXPECT_EQ(0x12345678u, BufferInfo<uint32_t>(b, 1036));
  // The IMX556 stores its footer's value over the block's.
  const uint32_t expected_1006 = GetParam() == CX3_SENSOR_IMX556 ? 40 + 1 % 7 : 1234;
  EXPECT_EQ(expected_1006, BufferInfo<uint32_t>(b, 1006));
}

TEST_P(Cx3CameraHarness, BlockPlacedPastTheImageEndLeavesTheImageIntact) {
  ASSERT_NO_FATAL_FAILURE(Build());
  dal_->metadata_in_image = 1;
  dal_->metadata_offset = layout_.header_bytes + kImage - 8;
  dal_->metadata_length = 64;
  dal_->metadata_replacement_offset = layout_.header_bytes + 16;
  Cx3Personality::MetadataBlock block;
  block.image_offset = kImage - 8;  // its magic fits, the rest does not
  block.flags = 1u << 5;
  block.value_1006 = 99;
  camera_->SetMetadata(block);
  AnnounceAndQueue(2);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  camera_->SendFrame();
  BUFFER_HANDLE b = Next(2000);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(ExpectedImage(1), ImageOf(b));
  EXPECT_NE(99u, BufferInfo<uint32_t>(b, 1006));
}

TEST_P(Cx3CameraHarness, RemovedMidStreamGivesAClearErrorAndACleanClose) {
  ASSERT_NO_FATAL_FAILURE(Build());
  AnnounceAndQueue(4);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_DSStartAcquisition(h_, 0, 0));
  camera_->SetFrameMemory(64);
  camera_->Start(5, 1000);
  for (int i = 0; i < 10; ++i) {
    BUFFER_HANDLE b = Next(2000);
    ASSERT_NE(nullptr, b) << i;
    ASSERT_EQ(GC_ERR_SUCCESS, FGTL_QueueBuffer(h_, b));
  }
  bus_.Remove(device_);
  camera_->Stop();
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_IO, dal_->handlers.GetReg(dal_, DAL_UNIT_CPU, 192, &value));
  int32_t r = 0;
  // What was already in the ring may still come; then the wait gives up
  // and says why.
  // Errors print at the default trace level; the level is left alone, as
  // the transport's event thread reads it meanwhile.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100 && r == GC_ERR_SUCCESS; ++i) {
    BUFFER_HANDLE b = Next(300, &r);
    if (b != nullptr) FGTL_QueueBuffer(h_, b);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(GC_ERR_TIMEOUT, r);
  EXPECT_NE(std::string::npos, log.find("USB_CX3_ReceiveStreamingData: transfer failed with status"))
      << log;
  FGTL_DSStopAcquisition(h_, 0);  // the camera is gone: its answer does not matter
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD));
  for (BUFFER_HANDLE b : buffers_) {
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_RevokeBuffer(h_, b, nullptr, nullptr));
  }
  buffers_.clear();
  EXPECT_EQ(nullptr, USB_CX3_DeviceOf(dal_)->ring) << "the last revoke frees the ring";
  EXPECT_EQ(0u, bus_.pending_transfers());
  EXPECT_EQ(0, bus_.counts().live_transfers) << "every libusb transfer freed";
  EXPECT_EQ(GC_ERR_SUCCESS, FGTL_UnregisterEvent(h_, 1));
  EXPECT_EQ(GC_ERR_SUCCESS, dal_->handlers.DataStreamClose(dal_));
  h_ = nullptr;
  harness_.Close();
}

INSTANTIATE_TEST_SUITE_P(SensorTypes, Cx3CameraHarness,
                         ::testing::Values(CX3_SENSOR_AR2020CS, CX3_SENSOR_IMX675,
                                           CX3_SENSOR_IMX568, CX3_SENSOR_IMX556),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           switch (info.param) {
                             case CX3_SENSOR_AR2020CS: return std::string("AR2020CS");
                             case CX3_SENSOR_IMX675: return std::string("IMX675");
                             case CX3_SENSOR_IMX568: return std::string("IMX568");
                             default: return std::string("IMX556");
                           }
                         });

}  // namespace
