// The CMV window the zk kit camera reads out from its FPGA's column
// registers (legacy_sensor_windows.h): first column in register 50, last in
// register 51 (bit 15 set). The host writes the last column x + w - 1, and
// x + w - 2 for a window that reaches the sensor's last column (x + w - 1
// would be the sensor's width less one, beyond what the register takes);
// the camera then reads out through that last column.
#include <cstdint>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/legacy_sensor_windows.h"

namespace legacy_sensor_windows_test {
namespace {

constexpr uint32_t kWholeWidth = 2048;
constexpr uint32_t kSet = 0x8000;

TEST(LegacyCmvSensorWindow, ColumnsAsTheHostWritesThem) {
  const struct {
    const char* what;
    uint32_t first, last;  // FPGA 50 and 51 (without bit 15)
    uint32_t width;        // columns read out
  } cases[] = {
      {"a window inside the row", 64, 64 + 256 - 1, 256},
      {"a window ending four columns short of the row's end", 0, kWholeWidth - 5, kWholeWidth - 4},
      {"the whole row (last written as its width less 2)", 0, kWholeWidth - 2, kWholeWidth},
      {"a window from column 1024 to the row's end", 1024, kWholeWidth - 2, kWholeWidth - 1024},
  };
  const fakehw::LegacyUsb3Camera::WindowDecoder decode = fakehw::CmvSensorWindow(kWholeWidth);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::map<uint8_t, uint32_t> fpga = {{50, k.first}, {51, k.last | kSet}};
    const std::map<uint16_t, uint16_t> sensor = {{1, 0x20}, {2, 0x01}};
    fakehw::LegacyUsb3Camera::SensorWindow window;
    ASSERT_TRUE(decode(fpga, sensor, &window));
    EXPECT_EQ(k.width, window.width);
    EXPECT_EQ(0x120u, window.height);
  }
}

TEST(LegacyCmvSensorWindow, UnsetOrReversedColumns) {
  const fakehw::LegacyUsb3Camera::WindowDecoder decode = fakehw::CmvSensorWindow(kWholeWidth);
  const std::map<uint16_t, uint16_t> sensor = {{1, 8}, {2, 0}};
  fakehw::LegacyUsb3Camera::SensorWindow window;
  // No last column set: the whole row.
  ASSERT_TRUE(decode({{50, 64}, {51, 100}}, sensor, &window));
  EXPECT_EQ(kWholeWidth, window.width);
  // A last column before the first makes no window.
  EXPECT_FALSE(decode({{50, 64}, {51, 60 | kSet}}, sensor, &window));
  // No line count written: no window.
  EXPECT_FALSE(decode({{50, 0}, {51, 63 | kSet}}, {}, &window));
}

}  // namespace
}  // namespace legacy_sensor_windows_test
