// Results the CCD sensor handlers (legacy SAL type 7) used to drop, now
// answered, on the kit's legacy USB 3.0 camera: a refused stream request of
// the stream start (the data path is still started), and a refused sensor
// clock at the start of the apply step (nothing is loaded at a clock the
// camera did not take).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztFamilyContext.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"

namespace test_ccd_sensor_refusals_test {
namespace {

using Camera = fakehw::LegacyUsb3Camera;

constexpr uint32_t kKitModel = 0x49435837;  // "ICX7"
constexpr uint32_t kType = 7;

class DroppedIcxResults : public kvtest::LegacySensorFixture<fakehw::LegacyPassiveChip> {
 protected:
  DroppedIcxResults()
      : LegacySensorFixture({.model = kKitModel,
                             .inits = {{kType, SAL_w5API_InitICXHandlers}},
                             .mapped_type = kType,
                             .clock_before_open = true}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::AcqTimingMode(camera_) = 0;
    *ztctx::TriggerSelector(camera_) = 0;
    *ztctx::StreamingActive(camera_) = 0;
    *ztctx::BandwidthMbps(camera_) = 100;
    camera_->ze_pixel_clock_hz = 80000000;
    camera_->ze_max_pixel_clock_hz = 80000000;
    kit_->SetTgStatus(0);
  }
};

TEST_F(DroppedIcxResults, ARefusedStepIsTheAnswer) {
  struct Case {
    const char* what;
    bool stream;  // StartStream, else the apply step
    int32_t expected;
    size_t stream_starts;  // stream requests sent
    bool data_path;        // FPGA 2 = 91 written
    bool tg_writes;        // anything loaded into the timing generator
  };
  const Case cases[] = {
      // FPGA 97 is taken, the stream request refused; the data path starts
      // all the same.
      {"stream request refused", true, SAL_RET_WRITE_ERROR, 1, true, false},
      // The clock register (FPGA 97) refuses the apply step's clock.
      {"sensor clock refused", false, 3, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *ztctx::SensorClock(camera_) = 50000000;
    kit_->ForgetHistory();
    const size_t path_writes = kit_->FpgaValues(2).size();
    int32_t r = 0;
    if (c.stream) {
      kit_->Script({Camera::Done()});    // FPGA 97
      kit_->Script({Camera::Failed()});  // the stream request
      kvtest::Logged([&] { r = camera_->sal_handlers.StartStream(sensor_); });
    } else {
      kit_->FailFpgaWriteAt(static_cast<uint8_t>(kZeClockRegister), 1);
      kvtest::Logged([&] { r = SAL_ZE_ICX_ApplyTiming(sensor_); });
      kit_->FailFpgaWriteAt(static_cast<uint8_t>(kZeClockRegister), 0);
    }
    EXPECT_EQ(c.expected, r);
    EXPECT_EQ(c.stream_starts, Requests(kSalStreamStartRequest));
    const std::vector<uint16_t> path = kit_->FpgaValues(2);
    const std::vector<uint16_t> written(path.begin() + static_cast<long>(path_writes), path.end());
    EXPECT_EQ(c.data_path, written == std::vector<uint16_t>{91});
    EXPECT_EQ(c.tg_writes, !kit_->DataOf(kVrRawFpgaWrite).empty());
  }
}

}  // namespace
}  // namespace test_ccd_sensor_refusals_test
