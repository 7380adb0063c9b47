// The host unit of the device-unit family (unit 10) on an opened simulated
// camera, through the public entry points: its registers switch the image
// worker's timing and random delay and read the timing statistics.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "simulated_device_fixture.h"

namespace simdevice {
namespace {

constexpr int32_t kHostUnit = 10;
constexpr int32_t kTimingEnabled = 0;
constexpr int32_t kClearStatistics = 1;
constexpr int32_t kLastDuration = 2;
constexpr int32_t kTotalDuration = 3;
constexpr int32_t kTimedCount = 4;
constexpr int32_t kRandomDelay = 5;
constexpr uint32_t kFramesPerRun = 12;

class HostUnit : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_EQ(KV_OK, SetInt("device_unit_selector", kHostUnit));
  }

  int32_t WriteRegister(int32_t reg, int32_t value) {
    const int32_t result = SetInt("device_unit_register_selector", reg);
    if (result != KV_OK) return result;
    return SetInt("device_unit_register_value", value);
  }
  int32_t ReadRegister(int32_t reg, int32_t* value) {
    const int32_t result = SetInt("device_unit_register_selector", reg);
    if (result != KV_OK) return result;
    return GetInt("device_unit_register_value", value);
  }
  int32_t Register(int32_t reg) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, ReadRegister(reg, &value)) << reg;
    return value;
  }
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
  // Acquires transport data until the simulator made at least `frames`
  // frames; answers how many buffers the worker took in meanwhile.
  uint32_t Acquire(uint32_t frames) {
    const uint32_t received_before = device().worker_->received_count;
    const uint32_t made_before = simulator()->GetSequenceNumber();
    EXPECT_EQ(KV_OK, kvStartAcquisition(handle_));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (simulator()->GetSequenceNumber() < made_before + frames &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
    return device().worker_->received_count - received_before;
  }
};

TEST_F(HostUnit, TheRegisterSelectorAnnounces0To4YetTakes5) {
  EXPECT_EQ(kHostUnit, IntOf("device_unit_selector"));
  EXPECT_EQ(4, IntOf("device_unit_register_selector:max"));
  EXPECT_EQ(0, IntOf("device_unit_register_selector:min"));
  EXPECT_EQ(1, IntOf("device_unit_register_selector:inc"));
  EXPECT_EQ(KV_OK, SetInt("device_unit_register_selector", kRandomDelay));
  EXPECT_EQ(kRandomDelay, IntOf("device_unit_register_selector"));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("device_unit_register_selector", 6));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("device_unit_register_selector", -1));
  EXPECT_EQ(kRandomDelay, IntOf("device_unit_register_selector"));
}

TEST_F(HostUnit, ReadOnlyAndWriteOnlyRegisters) {
  // Register 5 sets the worker's random delay and cannot be read.
  ASSERT_EQ(KV_OK, WriteRegister(kRandomDelay, 3));
  EXPECT_EQ(3u, device().worker_->random_delay);
  int32_t value = 0;
  EXPECT_EQ(KV_READ_ONLY_PARAM, ReadRegister(kRandomDelay, &value));
  ASSERT_EQ(KV_OK, WriteRegister(kRandomDelay, 0));
  EXPECT_EQ(0u, device().worker_->random_delay);
  // The statistics can be read, not written.
  for (int32_t reg : {kLastDuration, kTotalDuration, kTimedCount}) {
    EXPECT_EQ(KV_READ_ONLY_PARAM, WriteRegister(reg, 1)) << reg;
  }
  // Register 0 is the timing switch both ways.
  ASSERT_EQ(KV_OK, WriteRegister(kTimingEnabled, 7));
  EXPECT_EQ(1, device().worker_->timing_enabled);
  EXPECT_EQ(1, Register(kTimingEnabled));
  ASSERT_EQ(KV_OK, WriteRegister(kTimingEnabled, 0));
  EXPECT_EQ(0, Register(kTimingEnabled));
}

TEST_F(HostUnit, WritingRegister1ClearsTheStatisticsAndItReads0) {
  KvApiToGentlParamModel& m = model();
  m.last_processing_time_us = 11;
  m.processing_time_sum_us = 222;
  m.processed_image_count = 33;
  EXPECT_EQ(11, Register(kLastDuration));
  EXPECT_EQ(222, Register(kTotalDuration));
  EXPECT_EQ(33, Register(kTimedCount));
  ASSERT_EQ(KV_OK, WriteRegister(kClearStatistics, 5));
  EXPECT_EQ(0, Register(kClearStatistics));
  EXPECT_EQ(0, Register(kLastDuration));
  EXPECT_EQ(0, Register(kTotalDuration));
  EXPECT_EQ(0, Register(kTimedCount));
}

TEST_F(HostUnit, WithTimingOnTheCountIsTheBuffersTheWorkerHandled) {
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
  ASSERT_EQ(KV_OK, WriteRegister(kClearStatistics, 1));

  // Timing off: nothing is counted.
  ASSERT_EQ(KV_OK, WriteRegister(kTimingEnabled, 0));
  ASSERT_GT(Acquire(kFramesPerRun), 0u);
  EXPECT_EQ(0, Register(kTimedCount));
  EXPECT_EQ(0, Register(kTotalDuration));

  ASSERT_EQ(KV_OK, WriteRegister(kTimingEnabled, 1));
  const uint32_t handled = Acquire(kFramesPerRun);
  EXPECT_GE(handled, kFramesPerRun);
  EXPECT_EQ(static_cast<int32_t>(handled), Register(kTimedCount));
  EXPECT_GE(Register(kTotalDuration), Register(kLastDuration));

  // A second run adds to the count; a clear starts it again.
  const uint32_t more = Acquire(kFramesPerRun);
  EXPECT_EQ(static_cast<int32_t>(handled + more), Register(kTimedCount));
  ASSERT_EQ(KV_OK, WriteRegister(kClearStatistics, 1));
  EXPECT_EQ(0, Register(kTimedCount));
}

// The caller switches timing and the random delay and reads the statistics
// while the worker times every buffer on its own thread: the count never
// goes back, the total holds the last duration, and switching the delay off
// between the worker's check and its use must not stop the worker.
TEST_F(HostUnit, SwitchesAndStatisticsWhileTheWorkerRuns) {
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA));
  ASSERT_EQ(KV_OK, WriteRegister(kClearStatistics, 1));
  ASSERT_EQ(KV_OK, WriteRegister(kTimingEnabled, 1));
  const uint32_t made_before = simulator()->GetSequenceNumber();
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  int32_t last_count = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int32_t round = 0; simulator()->GetSequenceNumber() < made_before + kFramesPerRun &&
                          std::chrono::steady_clock::now() < until;
       ++round) {
    ASSERT_EQ(KV_OK, WriteRegister(kRandomDelay, round % 2));
    const int32_t count = Register(kTimedCount);
    EXPECT_GE(count, last_count);
    last_count = count;
    Register(kLastDuration);
    Register(kTotalDuration);
  }
  ASSERT_EQ(KV_OK, WriteRegister(kRandomDelay, 0));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  EXPECT_GT(Register(kTimedCount), 0);
  EXPECT_GE(Register(kTimedCount), last_count);
  EXPECT_GE(Register(kTotalDuration), Register(kLastDuration));
  // Timing off: the worker counts no more buffers.
  ASSERT_EQ(KV_OK, WriteRegister(kTimingEnabled, 0));
  const int32_t counted = Register(kTimedCount);
  ASSERT_GT(Acquire(kFramesPerRun), 0u);
  EXPECT_EQ(counted, Register(kTimedCount));
}

TEST_F(HostUnit, NameDescriptionTypeAndEnumerationQueriesAnswer114) {
  char text[64] = {};
  uint32_t size = sizeof(text);
  uint32_t type = kvTypeString;
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE,
            kvGetParam(handle_, "device_unit_register_selector_name", text, &size, &type));
  size = sizeof(text);
  type = kvTypeString;
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE,
            kvGetParam(handle_, "device_unit_register_selector_desc", text, &size, &type));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kvSetParam(handle_, "device_unit_register_selector_name",
                                              "Gain", 4, kvTypeString));
  for (const char* name : {"device_unit_register_type", "device_unit_register_enum_value_count",
                           "device_unit_register_enum_value_index",
                           "device_unit_register_enum_value"}) {
    int32_t value = 0;
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, GetInt(name, &value)) << name;
  }
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("device_unit_register_type", 1));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("device_unit_register_enum_value_index", 1));
  // The count and the enumeration value are read-only whatever the unit.
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("device_unit_register_enum_value_count", 1));
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("device_unit_register_enum_value", 1));
}

}  // namespace
}  // namespace simdevice
