// A refusal in the USB3 Vision frame path that was once lost: the read of
// the stream layout at a later announce.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace test_u3v_stream_layout_refusal_test {
namespace {

constexpr uint32_t kTransfer = 32768;
constexpr uint32_t kPayload = 100000;

class DroppedResultsU3v : public u3vcam::U3vCameraTest {
 protected:
  void OpenCamera() {
    producer_ = true;
    camera_->SetRequiredPayload(kPayload);
    const std::string description = u3vcam::DescriptionBuilder()
                                        .Integer("PayloadSize", FGenTL_FID_PayloadSize)
                                        .Integer("DeviceStatus", FGenTL_FID_DeviceStatus)
                                        .Command("AcquisitionStart", FGenTL_FID_AcquisitionStart)
                                        .Command("AcquisitionStop", FGenTL_FID_AcquisitionStop)
                                        .Command("AcquisitionAbort", FGenTL_FID_AcquisitionAbort)
                                        .Text();
    ASSERT_EQ(0, Open(description)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    ASSERT_NE(nullptr, h_);
    ASSERT_EQ(0, dal_->handlers.SetAcquisitionTransportBufferSize(dal_, kTransfer));
  }
  fgentl_context_t* h_ = nullptr;
};

// The camera's payload grew after the first announce; the next announce's
// read of the layout is refused. The layout is negotiated anew (the
// negotiation reads it again), and the buffer of the old size is refused
// rather than cut by a layout the camera no longer sends.
TEST_F(DroppedResultsU3v, RefusedLayoutReadAtALaterAnnounceNegotiatesAnew) {
  OpenCamera();
  std::vector<std::vector<uint8_t>> memory(2, std::vector<uint8_t>(200000));
  BUFFER_HANDLE first = nullptr;
  ASSERT_EQ(0, FGTL_AnnounceBuffer(h_, memory[0].data(), kPayload, nullptr, &first));
  camera_->SetRequiredPayload(150000);
  fakehw::U3vDevice::AnswerPlan refused;
  refused.status = 0x8003;
  regs_.PlanNext(refused);
  BUFFER_HANDLE second = nullptr;
  int32_t r = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    r = FGTL_AnnounceBuffer(h_, memory[1].data(), kPayload, nullptr, &second);
  });
  EXPECT_EQ(-1016, r);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(150000u, dal_->required_payload_size);
  EXPECT_EQ(0, FGTL_RevokeBuffer(h_, first, nullptr, nullptr));
}

}  // namespace
}  // namespace test_u3v_stream_layout_refusal_test
