// The bandwidth measurement on a generic simulated camera at its shortest
// frame period: a real stream of frames through the data stream, a rate
// the camera can deliver at most, and the camera left as it was.
#include <cstdint>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/GenTL_types.h"
#include "simulated_device_fixture.h"

namespace {

constexpr uint32_t kStreamInfoBufferAlignment = 13;

class BandwidthSimulator : public simdevice::SimulatedDevice {
 protected:
  // The settings the measurement changes and gives back.
  struct Settings {
    uint32_t test_pattern = 0;
    uint32_t generator = 0;
    uint32_t trigger_selector = 0;
    uint32_t trigger_mode = 0;
    uint32_t limit_mode = 0;
    bool operator==(const Settings&) const = default;
  };
  Settings Read() {
    kvFAPI_GenTL& gentl = model().gentl_;
    Settings settings;
    EXPECT_EQ(KV_OK, gentl.GetReg(FGenTL_FID_TestPattern, &settings.test_pattern));
    EXPECT_EQ(KV_OK,
              gentl.GetReg(FGenTL_FID_TestPatternGeneratorSelector, &settings.generator));
    EXPECT_EQ(KV_OK, gentl.GetReg(FGenTL_FID_TriggerSelector, &settings.trigger_selector));
    EXPECT_EQ(KV_OK, gentl.GetReg(FGenTL_FID_TriggerMode, &settings.trigger_mode));
    EXPECT_EQ(KV_OK,
              gentl.GetReg(FGenTL_FID_DeviceLinkThroughputLimitMode, &settings.limit_mode));
    return settings;
  }
  // The bytes of one measurement buffer: the payload rounded up to the
  // stream's alignment.
  uint64_t BufferBytes() {
    kvFAPI_GenTL& gentl = model().gentl_;
    uint32_t payload = 0;
    EXPECT_EQ(KV_OK, gentl.GetReg(FGenTL_FID_PayloadSize, &payload));
    uint64_t alignment = 0;
    int32_t type = INFO_DATATYPE_SIZET;
    size_t size = sizeof(alignment);
    EXPECT_EQ(KV_OK,
              gentl.DataStreamGetInfo(kStreamInfoBufferAlignment, &type, &alignment, &size));
    if (alignment != 0 && payload % alignment != 0) {
      return (payload + alignment) / alignment * alignment;
    }
    return payload;
  }
};

// The measurement reads the buffers' timestamps (buffer information 3) as
// nanoseconds, as the simulated camera gives them: a rate from stamps in any
// coarser unit would exceed what payload and period allow by that factor.
TEST_F(BandwidthSimulator, TheRateIsBoundedByPayloadAndPeriodAndTheCameraKeepsItsSettings) {
  const uint32_t period_ms = simulator()->frame_period_ms.load();
  ASSERT_EQ(CAM_SIMULATOR_MIN_PERIOD_MS, period_ms);
  const Settings before = Read();

  int32_t rate = 0;
  ASSERT_EQ(KV_OK, GetInt("available_bandwidth", &rate));

  // Bits per microsecond are Mbit/s.
  const uint64_t bound = BufferBytes() * 8 / (period_ms * 1000ull);
  RecordProperty("rate_mbit_per_s", rate);
  RecordProperty("bound_mbit_per_s", static_cast<int>(bound));
  EXPECT_GT(rate, 0);
  EXPECT_LE(static_cast<uint64_t>(rate), bound);
  int32_t last = 0;
  EXPECT_EQ(KV_OK, GetInt("available_bandwidth:max", &last));
  EXPECT_EQ(rate, last);
  EXPECT_TRUE(before == Read());
  EXPECT_EQ(0, model().acquisition_running);
  EXPECT_EQ(nullptr, model().bandwidth_measurement.buffers);
}

}  // namespace
