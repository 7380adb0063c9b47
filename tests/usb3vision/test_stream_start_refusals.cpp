// Results the stream used to drop, now answered: a camera that refuses the
// stream disable before the sizes are written, and a transfer of the ring
// that cannot be queued. Either ends the start with the failure, with no
// ring left, nothing queued and the stream never enabled.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/usb3vision/u3v_test_common.h"
#include "tests/usb3vision/u3v_usb_harness.h"
#include "usb3vision/U3V_Streaming.h"

namespace test_stream_start_refusals_test {
namespace {

using fakehw::U3vUsbCamera;

class DroppedStreamResults : public u3vtest::UsbCameraHarness {
 protected:
  void SetUp() override {
    UsbCameraHarness::SetUp();
    if (HasFatalFailure()) return;
    AddBootstrapRegisters();
    stream_ = std::make_unique<U3V_Streaming>(&usb_, &registers_);
    stream_->SetEndpoint(U3vUsbCamera::kStreamIn);
    // 3 transfers of 32 KiB and a final one.
    camera_->SetRequiredPayload(100000);
    stream_->transport_buffer_size = 0x8000;
  }
  void TearDown() override {
    stream_.reset();
    UsbCameraHarness::TearDown();
  }

  std::unique_ptr<U3V_Streaming> stream_;
};

TEST_F(DroppedStreamResults, AFailedStepEndsTheStartWithItsCode) {
  struct Case {
    const char* what;
    bool refuse_disable;  // the camera refuses the first SIRM control write
    int submit_error;     // libusb's answer to every transfer submitted
    uint32_t expected;
    size_t commands;  // register commands the start sends
  };
  const Case cases[] = {
      // Only the refused disable goes out: no size is written.
      {"the stream disable is refused", true, 0, 0x8FFFu, 1},
      {"a transfer cannot be queued", false, LIBUSB_ERROR_NO_MEM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = regs_.commands().size();
    if (c.refuse_disable) {
      fakehw::U3vDevice::AnswerPlan refuse;
      refuse.status = 0x8FFF;
      regs_.PlanNext(refuse);
    }
    device()->submit_error = c.submit_error;
    uint32_t status = 0;
    kvtest::LoggedAt(4, [&] { status = stream_->Start(); });
    device()->submit_error = 0;
    if (c.expected != 0) {
      EXPECT_EQ(c.expected, status);
      EXPECT_EQ(before + c.commands, regs_.commands().size());
    } else {
      EXPECT_NE(0u, status);
    }
    EXPECT_EQ(0, stream_->started);
    EXPECT_FALSE(camera_->streaming());
    EXPECT_EQ(nullptr, stream_->ring);
    EXPECT_EQ(0u, bus_.pending_transfers());
    // The stream starts once the camera takes everything.
    ASSERT_EQ(0u, stream_->Start());
    EXPECT_TRUE(camera_->streaming());
    ASSERT_EQ(0u, stream_->Stop());
  }
}

}  // namespace
}  // namespace test_stream_start_refusals_test
