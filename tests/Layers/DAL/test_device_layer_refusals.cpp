// Refusals in the device layer that were once answered as success: the
// PCIe event queue flush of an unregistered event, the post of a finished
// USB or CX3 frame, and the re-queueing of a USB stream restart.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_device_layer_refusals_test {
namespace {

using fakehw::Board;

// ---- PCIe: the event queue flush ----

class DroppedResultsPcie : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GC_ERR_SUCCESS, cam_.Open()); }
  fakehw::PcieDriverModel model_;
  pcietest::PcieCamera cam_{&model_};
};

// The unregistered event's queue is flushed by two writes of the interrupt
// register (34): the reset (0x40) and the enable written back (0x80).
TEST_F(DroppedResultsPcie, RefusedFlushWriteFailsTheUnregisterAndTheEnableIsWrittenBack) {
  const struct {
    const char* name;
    int skip;  // writes of register 34 that pass before the refused one
    std::vector<uint32_t> taken;
  } kCases[] = {
      {"reset refused", 0, {0x80}},
      {"enable refused", 1, {0x40}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RegisterEvent(cam_.ctx(), 1, &event));
    cam_.board().ClearLog();
    cam_.board().FailAfter(0, 34, Board::Access::kWrite, c.skip);
    GC_ERROR r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(0, [&] { r = cam_.h().UnRegisterEvent(cam_.ctx(), 1); });
    EXPECT_NE(GC_ERR_SUCCESS, r);
    EXPECT_EQ(c.taken, cam_.board().WritesTo(0, 34));
  }
}

// ---- USB: posting and re-queueing ----

struct Memory {
  explicit Memory(size_t n) : bytes(new uint8_t[n]), size(n) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

GC_ERROR RefusePost(DAL_Context*, uint32_t, DAL_COMMON_Buffer*) { return GC_ERR_IO; }

class DroppedResultsUsb : public ::testing::Test {
 protected:
  BUFFER_HANDLE AnnounceAndQueue(size_t size) {
    memory_.push_back(std::make_unique<Memory>(size));
    BUFFER_HANDLE b = nullptr;
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().AnnounceBuffer(cam_.ctx(), memory_.back()->bytes.get(),
                                                      size, nullptr, &b));
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
    return b;
  }
  void Streaming(uint32_t payload, uint32_t transfer) {
    cam_.SetLayout(payload, transfer);
    ASSERT_EQ(GC_ERR_SUCCESS, USB_Initialize(cam_.ctx()));
    DS_HANDLE stream = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &stream));
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RegisterEvent(cam_.ctx(), 1, &event));
    cam_.StartEvents();
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamStartAcquisition(cam_.ctx(), 0, 0));
  }
  // Before the camera: the camera's close releases transfers into it.
  std::vector<std::unique_ptr<Memory>> memory_;
  usbtest::UsbTestCamera cam_;
};

TEST_F(DroppedResultsUsb, RefusedPostOfAFinishedFrameFailsTheWait) {
  const struct {
    const char* name;
    bool short_payload;  // posted as an incomplete frame
  } kCases[] = {{"complete frame", false}, {"incomplete frame", true}};
  Streaming(4 * 4096, 4096);
  cam_.h().Low_Device_NewBufferEventComes = RefusePost;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AnnounceAndQueue(4 * 4096);
    if (c.short_payload) {
      cam_.source().InjectNext(fakehw::UsbFrameSource::Fault::kShortPayload);
    }
    ASSERT_TRUE(cam_.source().SendFrame());
    GC_ERROR r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(0, [&] { r = cam_.h().WaitForEvent(cam_.ctx(), 1000); });
    EXPECT_EQ(GC_ERR_IO, r);
    EXPECT_EQ(nullptr, cam_.ctx()->device_ctx->output_queue.head) << "nothing was posted";
  }
}

TEST_F(DroppedResultsUsb, RestartAnswersARefusedResubmissionAndKeepsEveryBufferQueued) {
  cam_.SetLayout(4096, 4096);
  AnnounceAndQueue(4096);
  AnnounceAndQueue(4096);
  cam_.device()->submit_error = LIBUSB_ERROR_NO_MEM;
  fakehw::VirtualClock clock;  // the restart's settling pause
  GC_ERROR r = GC_ERR_SUCCESS;
  kvtest::LoggedAt(0, [&] { r = USB_RestartStreaming(cam_.ctx()); });
  cam_.device()->submit_error = 0;
  EXPECT_EQ(GC_ERR_ACCESS_DENIED, r);
  EXPECT_EQ(2, cam_.ctx()->device_ctx->input_queue.count);
}

// The CX3 bridge assembles frames from its ring and posts them as the
// generic back end does.
TEST(DroppedResultsCx3, RefusedPostOfAFinishedFrameFailsTheWait) {
  fakehw::Cx3Personality::Layout layout;
  layout.sensor_type = 59;
  layout.header_bytes = 256;
  layout.image_bytes = 8192;
  // Before the camera: its close revokes the buffers in it.
  std::vector<std::unique_ptr<Memory>> memory;
  fakehw::Cx3Camera cam(layout.sensor_type);
  DAL_Context* ctx = cam.ctx();
  ctx->payload_size = layout.image_bytes;
  cam.dev()->header_bytes = layout.header_bytes;
  cam.bridge().Configure(layout);
  cam.bridge().SetFrameMemory(64);
  for (int i = 0; i < 2; ++i) {
    memory.push_back(std::make_unique<Memory>(layout.image_bytes));
    BUFFER_HANDLE b = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.AnnounceBuffer(ctx, memory.back()->bytes.get(),
                                                           layout.image_bytes, nullptr, &b));
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, b));
  }
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.RegisterEvent(ctx, 1, &event));
  ctx->handlers.Low_Device_NewBufferEventComes = RefusePost;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.DataStreamStartAcquisition(ctx, 0, 0));
  cam.StartEvents();
  cam.bridge().SendFrame();
  GC_ERROR r = GC_ERR_SUCCESS;
  kvtest::LoggedAt(0, [&] { r = ctx->handlers.WaitForEvent(ctx, 2000); });
  EXPECT_EQ(GC_ERR_IO, r);
  EXPECT_EQ(nullptr, ctx->device_ctx->output_queue.head) << "nothing was posted";
  EXPECT_EQ(1u, ctx->frames_delivered) << "the frame was made";
  (void)ctx->handlers.DataStreamStopAcquisition(ctx, 0);
  (void)ctx->handlers.FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD);
}

}  // namespace
}  // namespace test_device_layer_refusals_test
