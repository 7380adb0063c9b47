// The sensor-layer handlers shared by the cameras on the maker's USB back
// ends (the five common slots and the acquisition start step, over a USB
// camera of the kit) and the probe reading of the ZW cameras (over a kit
// board behind the camera registers).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/log_capture.h"

namespace {

// A USB camera's sensor context over the kit's USB camera, with the
// defaults and the USB common fill.
class UsbSalCommonTest : public ::testing::Test {
 protected:
  // The member order matters here: cam_ is declared before sal_, so the camera exists when its
  // context is stored in the sensor context, and that sensor context is destroyed first.
  UsbSalCommonTest() : sal_(sal_test::MakeZeroContext()) {
    sal_->DAL_context = cam_.ctx();
    // The defaults go in first so that the USB fill has the last word on a slot both of them set.
    SAL_Default_Fill_Handlers(sal_.get());
    SAL_USB_Fill_Handlers(sal_.get());
  }
  SAL_Context* sal() { return sal_.get(); }
  DAL_Context* dal() { return cam_.ctx(); }
  // Reads one stream counter through the camera's own handler, so the tests see what a client
  // would. The 0xDEAD start makes an unwritten value fail the comparisons with small counts, and
  // size comes back as the width of the answer: after a four-byte one only the low half of value
  // counts.
  uint64_t StreamInfo(uint32_t id) {
    int32_t type = 0;
    uint64_t value = 0xDEAD;
    size_t size = sizeof(value);
    EXPECT_EQ(cam_.h().DataStreamGetInfo(dal(), id, &type, &value, &size), GC_ERR_SUCCESS) << id;
    if (size == 4) value &= 0xFFFFFFFFu;
    return value;
  }

  usbtest::UsbTestCamera cam_;
  sal_test::ContextPtr sal_;
};

// The counters are seeded with different values and two are read back before the start, which
// proves that ids 1 and 1002 follow frames_delivered and frames_incomplete and that the later
// zeros come from the start.
TEST_F(UsbSalCommonTest, AcquisitionStartMarksRunningAndClearsTheStreamCounts) {
  dal()->frames_delivered = 12;
  dal()->frames_underrun = 3;
  dal()->frames_incomplete = 4;
  ASSERT_EQ(StreamInfo(1), 12u);
  ASSERT_EQ(StreamInfo(1002), 4u);
  ASSERT_EQ(SAL_USB_AcquisitionStart(sal()), GC_ERR_SUCCESS);
  EXPECT_EQ(sal()->acquisition_running, 1);
  EXPECT_EQ(StreamInfo(1), 0u);
  EXPECT_EQ(StreamInfo(2), 0u);
  EXPECT_EQ(StreamInfo(1002), 0u);
  uint32_t running = 0;
  ASSERT_EQ(sal()->handlers.GetAcquisitionStatus(sal(), &running), GC_ERR_SUCCESS);
  EXPECT_EQ(running, 1u);
}

// Each case removes one register handler. Both operations must then answer not implemented, and
// the start must fail before it sets the running flag or clears a counter.
TEST_F(UsbSalCommonTest, WithoutRegisterAccessNothingChanges) {
  struct Case {
    const char* what;
    bool set_reg, get_reg;
  };
  const Case cases[] = {{"no GetReg", true, false}, {"no SetReg", false, true}};
  const DAL_Handlers saved = cam_.h();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back the handler the previous case removed; otherwise the second case would run with
    // both missing and prove nothing about SetReg alone.
    cam_.h() = saved;
    if (!c.set_reg) cam_.h().SetReg = nullptr;
    if (!c.get_reg) cam_.h().GetReg = nullptr;
    dal()->frames_incomplete = 4;
    sal()->acquisition_running = 0;
    EXPECT_EQ(SAL_USB_AcquisitionStart(sal()), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(sal()->acquisition_running, 0);
    EXPECT_EQ(dal()->frames_incomplete, 4u);
    uint32_t status = 7;
    EXPECT_EQ(sal()->handlers.GetDeviceConnectionStatus(sal(), &status), GC_ERR_NOT_IMPLEMENTED);
  }
  // The fixture's camera is torn down after this, so it gets its full table back.
  cam_.h() = saved;
}

TEST_F(UsbSalCommonTest, ConnectionStatusComesFromTheDevice) {
  uint32_t status = 0;
  ASSERT_EQ(sal()->handlers.GetDeviceConnectionStatus(sal(), &status), GC_ERR_SUCCESS);
  EXPECT_EQ(status, 1u);
}

// The increment reports success yet leaves 41 in place, so a caller cannot take its result as a
// sign that the id moved.
TEST_F(UsbSalCommonTest, ModeIdIsReadButNeverRaised) {
  sal()->device_mode_id = 41;
  ASSERT_EQ(sal()->handlers.IncrementDeviceModeID(sal()), GC_ERR_SUCCESS);
  uint32_t id = 0;
  ASSERT_EQ(sal()->handlers.GetDeviceModeID(sal(), &id), GC_ERR_SUCCESS);
  EXPECT_EQ(id, 41u);
  KvLogQuietScope quiet;
  EXPECT_EQ(sal()->handlers.GetDeviceModeID(sal(), nullptr), GC_ERR_INVALID_PARAMETER);
  // Called directly, because a handler slot cannot be reached without a context.
  EXPECT_EQ(SAL_USB_IncrementDeviceModeID(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_AcquisitionStart(nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(UsbSalCommonTest, OnlyAcquisitionStatusSelectorZeroIsAccepted) {
  // 9 is neither of the values tried below, so it shows both that the refused 1 stored nothing and
  // that the accepted 0 was written.
  sal()->definition.AcquisitionStatusSelector.value = 9;
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = sal()->handlers.SetAcquisitionStatusSelector(sal(), 1);
  });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(sal()->definition.AcquisitionStatusSelector.value, 9u);
  EXPECT_NE(log.find("SAL_USB_ZV_SetAcquisitionStatusSelector Error: Invalid range\n"),
            std::string::npos);
  ASSERT_EQ(sal()->handlers.SetAcquisitionStatusSelector(sal(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(sal()->definition.AcquisitionStatusSelector.value, 0u);
}

// ---- ZW probes ----

TEST(SalArchZwProbes, SelectorsMapOntoProbeChannels) {
  struct Case {
    uint32_t selector;
    uint32_t channel;
  };
  // The mapping has no single formula: pairs of selectors go to descending pairs of channels, and
  // 17 and 18 run in reverse. Selector 2, for example, must select channel 4.
  const Case cases[] = {{0, 6}, {1, 7}, {2, 4}, {3, 5}, {4, 2}, {5, 3}, {17, 1}, {18, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // A new camera for each case keeps the write list down to this one reading.
    sal_common_test::BoardCamera cam;
    SAL_arch_ZW_Fill_Handlers(cam.ctx());
    cam.def().ProbeSelector.value = c.selector;
    // The reading carries 2000 in its low half and other bits above it. The reference camera below
    // answers a bare 2000, so equal results show that the upper bits do not reach the value.
    cam.board().OnRead(sal_common_test::kUnit, SAL_REG_PROBE,
                       [](fakehw::Board&, uint32_t) { return 0xABCD0000u | 2000u; });
    float value = -1.0f;
    ASSERT_EQ(cam.slots().GetProbeValue(cam.ctx(), &value), GC_ERR_SUCCESS);
    // Exactly one write is expected, with the channel in the top byte: channel 4 gives 0x04000000.
    EXPECT_EQ(cam.WritesTo(SAL_REG_PROBE), (std::vector<uint32_t>{c.channel << 24}));
    // The value is the channel's conversion of the reading, and is kept.
    float expected = -2.0f;
    sal_common_test::BoardCamera reference;
    reference.board().OnRead(sal_common_test::kUnit, SAL_REG_PROBE,
                             [](fakehw::Board&, uint32_t) { return 2000u; });
    ASSERT_EQ(SAL_GetProbeValue(reference.ctx(), &expected, c.channel), GC_ERR_SUCCESS);
    // Exact comparison works because both values come from the same conversion, and the different
    // starting values, -1 and -2, cannot match if neither was written.
    EXPECT_EQ(value, expected);
    EXPECT_EQ(cam.def().ProbeValue.value, value);
  }
}

TEST(SalArchZwProbes, UnmappedSelectorsAreRefusedWithoutTouchingTheCamera) {
  // These sit at the edges of the accepted ranges: 6 follows 5, 16 precedes 17 and 19 follows 18.
  for (uint32_t selector : {6u, 16u, 19u}) {
    SCOPED_TRACE(selector);
    sal_common_test::BoardCamera cam;
    SAL_arch_ZW_Fill_Handlers(cam.ctx());
    cam.def().ProbeSelector.value = selector;
    float value = -1.0f;
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(
        KV_DL_FATAL, [&] { r = cam.slots().GetProbeValue(cam.ctx(), &value); });
    EXPECT_EQ(r, GC_ERR_ERROR);
    // The refusal has to come before the channel is written to the probe register.
    EXPECT_EQ(cam.WriteCount(), 0u);
    EXPECT_NE(log.find("SAL_arch_ZW_USB_GetProbeValue Error: Unsupported ProbeSelector\n"),
              std::string::npos);
  }
  sal_common_test::BoardCamera cam;
  SAL_arch_ZW_Fill_Handlers(cam.ctx());
  KvLogQuietScope quiet;
  EXPECT_EQ(cam.slots().GetProbeValue(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
