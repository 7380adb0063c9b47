// Pending acknowledges of the bulk command protocol that ask for a wait of
// 0 ms: the next acknowledge read still has a time-out (in libusb a time-out
// of 0 waits without end, so a camera that goes silent after such an
// acknowledge would hold the caller for ever).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/USB30/transport/usb30_camera_fixture.h"

namespace usb30_pending_waits_test {

namespace {

using usb30test::Camera;
using usb30test::Usb30Camera;

enum class Call { kRead, kCommandWithAnswer };

DWORD SendRequest(Call call, ZTDEVICEHANDLE* h, std::vector<uint8_t>* answer) {
  if (call == Call::kRead) {
    return u3VrReq(h, kVrFirmwareVersion, 0, 0, answer->data(),
                   static_cast<uint32_t>(answer->size()), 0, 1);
  }
  const uint8_t command[4] = {1, 2, 3, 4};
  uint32_t received = 0;
  return u3VrReqBulkBid(h, kVrFx3Packet, 0, 0, command, sizeof command, answer->data(),
                        static_cast<uint32_t>(answer->size()), &received, 1);
}

TEST_F(Usb30Camera, PendingWithoutAWaitStillBoundsTheNextRead) {
  struct Case {
    const char* name;
    Call call;
    std::vector<Camera::Reply> replies;
    DWORD result;
    std::vector<unsigned> ack_timeouts;
  };
  const std::vector<Case> cases = {
      {"read answered 600 ms later", Call::kRead,
       {Camera::Pending(0), Camera::Done({7, 2}, 600)}, 0, {1000, kU3PendingZeroWaitMs}},
      {"read never answered", Call::kRead,
       {Camera::Pending(0), Camera::Silence()}, 1, {1000, kU3PendingZeroWaitMs}},
      {"two zero waits, then the answer", Call::kRead,
       {Camera::Pending(0), Camera::Pending(0, 10), Camera::Done({7, 2}, 900)}, 0,
       {1000, kU3PendingZeroWaitMs, kU3PendingZeroWaitMs}},
      {"command answered 600 ms later", Call::kCommandWithAnswer,
       {Camera::Pending(0), Camera::Done({9, 8}, 600)}, 0, {1000, kU3PendingZeroWaitMs}},
      {"command never answered", Call::kCommandWithAnswer,
       {Camera::Pending(0)}, 1,
       {1000, kU3PendingZeroWaitMs, kU3TransferTimeoutMs, kU3TransferTimeoutMs}},
  };
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  fakehw::UsbDevice* usb = camera_->device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera_->Script(c.replies);
    usb->bulk_timeout_log[kU3AckIn].clear();
    std::vector<uint8_t> answer(2, 0);
    EXPECT_EQ(c.result, SendRequest(c.call, h, &answer));
    EXPECT_EQ(c.ack_timeouts, usb->bulk_timeout_log[kU3AckIn]);
    if (c.result == 0) EXPECT_NE((std::vector<uint8_t>{0, 0}), answer) << "the answer arrived";
  }
}

}  // namespace

}  // namespace usb30_pending_waits_test
