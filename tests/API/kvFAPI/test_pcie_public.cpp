// Simulated PCIe cameras through the public C interface: listed by bits 4
// to 7 of "cam_simulators_count", opened (with sensor initialisation
// disabled) and closed, and their camera registers reached through the
// device unit of the camera registers.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"
#include "platform/kv_log.h"

namespace {

constexpr int32_t kCameraRegisterUnit = 1;

// A null handle addresses the library-wide settings instead of an open camera. The status is
// returned so that a test can assert on it; TearDown drops it.
int32_t SetGlobal(const char* name, int32_t value) {
  return kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
}

// The status is dropped here, so a failed read that leaves the value alone looks the same as a
// setting of 0.
int32_t GetGlobal(const char* name) {
  int32_t value = 0;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  kvGetParam(nullptr, name, &value, &size, &type);
  return value;
}

// The tests change settings that outlive them, so SetUp records each one and TearDown puts it
// back. A test sets the count first, then calls SimulatedPcie() to enumerate, then opens by the
// indexes found.
class PciePublic : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    // Tests compare the live count with this baseline and not with zero, so simulators already
    // alive elsewhere do not upset them.
    simulators_before_ = Cam_Simulator_CPC_LiveCount();
    saved_count_ = GetGlobal("cam_simulators_count");
    saved_init_disabled_ = GetGlobal("cam_sensor_init_disabled");
  }
  void TearDown() override {
    // The list keeps what was enumerated last and an open by index does not
    // enumerate again: leave one generic simulated camera in it (what the
    // other tests' opens by index expect), then the settings as they were.
    SetGlobal("cam_simulators_count", 1);
    // The number itself is not used; the call is made because it enumerates. It must stand between
    // the two writes of the count, or the list would not hold the one generic camera.
    uint32_t count = 0;
    kvGetNumberDevices(&count);
    SetGlobal("cam_simulators_count", saved_count_);
    SetGlobal("cam_sensor_init_disabled", saved_init_disabled_);
    TraceLevel = saved_level_;
  }

  // Indexes of the listed devices of type "PCIeSim".
  std::vector<uint32_t> SimulatedPcie() {
    uint32_t count = 0;
    EXPECT_EQ(KV_OK, kvGetNumberDevices(&count));
    std::vector<uint32_t> found;
    for (uint32_t i = 0; i < count; ++i) {
      char type[128] = {};
      EXPECT_EQ(KV_OK, kvGetDeviceInfoString(i, "device_type", type, sizeof(type)));
      if (std::string(type) == "PCIeSim") found.push_back(i);
    }
    return found;
  }

  int32_t SetInt(KVHANDLE h, const char* name, int32_t value) {
    return kvSetParam(h, name, &value, sizeof(value), kvTypeInteger);
  }
  // Register access takes two steps, selector and then value, and "device_unit_selector" must
  // already be set on this handle.
  uint32_t ReadRegister(KVHANDLE h, int32_t reg) {
    EXPECT_EQ(KV_OK, SetInt(h, "device_unit_register_selector", reg));
    // Starting from -1 makes a read that stores nothing come back as 0xFFFFFFFF, not as a
    // believable 0.
    int32_t value = -1;
    uint32_t size = sizeof(value);
    uint32_t type = kvTypeInteger;
    EXPECT_EQ(KV_OK, kvGetParam(h, "device_unit_register_value", &value, &size, &type));
    return static_cast<uint32_t>(value);
  }
  void WriteRegister(KVHANDLE h, int32_t reg, uint32_t value) {
    EXPECT_EQ(KV_OK, SetInt(h, "device_unit_register_selector", reg));
    EXPECT_EQ(KV_OK, SetInt(h, "device_unit_register_value", static_cast<int32_t>(value)));
  }

  uint8_t saved_level_ = 0;
  int32_t simulators_before_ = 0;
  int32_t saved_count_ = 0;
  int32_t saved_init_disabled_ = 0;
};

TEST_F(PciePublic, CountListsTwoSimulatedPcieCamerasThatOpenAndClose) {
  ASSERT_EQ(KV_OK, SetGlobal("cam_sensor_init_disabled", 1));
  // 0x20 has the value 2 in bits 4 to 7 (0x20 >> 4 = 2) and nothing in the low bits.
  ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0x20));
  const std::vector<uint32_t> listed = SimulatedPcie();
  ASSERT_EQ(2u, listed.size());
  for (uint32_t index : listed) {
    KVHANDLE handle = nullptr;
    ASSERT_EQ(KV_OK, kvOpenDevice(index, &handle)) << index;
    ASSERT_NE(nullptr, handle);
    // Exactly one more than the baseline in each round: the camera of the round before must be
    // gone by now.
    EXPECT_EQ(simulators_before_ + 1, Cam_Simulator_CPC_LiveCount());
    EXPECT_EQ(KV_OK, kvCloseDevice(handle));
    EXPECT_EQ(simulators_before_, Cam_Simulator_CPC_LiveCount());
  }
}

TEST_F(PciePublic, LowBitsListNoSimulatedPcieCamera) {
  ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0x02));
  EXPECT_TRUE(SimulatedPcie().empty());
}

// This test leaves "cam_sensor_init_disabled" as it finds it and so depends on it being off.
TEST_F(PciePublic, WithoutSensorInitDisabledTheSimulatedCameraDoesNotOpen) {
  ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0x10));
  const std::vector<uint32_t> listed = SimulatedPcie();
  ASSERT_EQ(1u, listed.size());
  KVHANDLE handle = nullptr;
  EXPECT_EQ(KV_INVALID_DATA, kvOpenDevice(listed[0], &handle));
  EXPECT_EQ(nullptr, handle);
  // A refused open must not leave a simulator behind, as the caller has no handle to close it
  // with.
  EXPECT_EQ(simulators_before_, Cam_Simulator_CPC_LiveCount());
}

TEST_F(PciePublic, CameraRegistersShowTheirSideEffects) {
  ASSERT_EQ(KV_OK, SetGlobal("cam_sensor_init_disabled", 1));
  ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0x10));
  const std::vector<uint32_t> listed = SimulatedPcie();
  ASSERT_EQ(1u, listed.size());
  KVHANDLE handle = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDevice(listed[0], &handle));
  // Holds the handle by reference: a failing ASSERT returns early and the device is still closed,
  // while a handle set to null in the meantime is skipped.
  struct Closer {
    KVHANDLE& h;
    ~Closer() {
      if (h != nullptr) kvCloseDevice(h);
    }
  } closer{handle};
  ASSERT_EQ(KV_OK, SetInt(handle, "device_unit_selector", kCameraRegisterUnit));
  // Writing 3 to register 0 does not read back as 3: the simulator answers 0x400 at once.
  WriteRegister(handle, 0, 3);
  EXPECT_EQ(0x400u, ReadRegister(handle, 0));
  // Pairs by position: 0x10 reads back as 0x11, 0x13 as 0, and 0x11 unchanged.
  const uint32_t writes[] = {0x10, 0x13, 0x11};
  const uint32_t reads[] = {0x11, 0, 0x11};
  for (size_t i = 0; i < 3; ++i) {
    WriteRegister(handle, 17, writes[i]);
    EXPECT_EQ(reads[i], ReadRegister(handle, 17)) << i;
  }
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
  // Keeps closer from closing the same handle a second time.
  handle = nullptr;
}

}  // namespace
