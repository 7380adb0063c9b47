// The firmware updater's default camera access on the camera API's simulated
// cameras: the device count, the device list's texts and the refused ones,
// the serial number a forced model sets (bounded by the given size, only of
// a known product), the sensor-initialisation switch, and a camera opened by
// serial number and by index.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>

#include "API/wrapper/kvAPIplus_Exception.h"
#include "Include/kvFAPI/kvApi.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Libs/firmware/update/fw_update_lib/fw_camera_kvapi.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "tests/support/temp_dir.h"

namespace fw_camera_kvapi_test {

namespace {

constexpr int32_t kSimulators = 3;

// One product of a legacy serial number: "000000A1" is a "LegacyTen".
const ZTPRODUCTINFO kProducts[] = {
    {0x000A1, "", 10, "LegacyTen", 3, 0, 1, "Active", 0},
};
const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

void SetGlobal(const char* name, int32_t value) {
  kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
}
int32_t GetGlobal(const char* name, int32_t fallback) {
  int32_t value = fallback;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  return kvGetParam(nullptr, name, &value, &size, &type) == KV_OK ? value : fallback;
}

// Three simulated cameras (serial numbers "00000001" to "00000003") listed
// afresh, the product table above, the simulated flash in a folder of the
// test's own and opens without the bandwidth measurement; all put back at
// the end.
class FwKvApiCameraOnSimulators : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_tables_ = ztSetProductTables(&kTables);
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(dir_.Path(SIMUL_FLASH_DEFAULT_FILE));
    saved_bandwidth_ = GetGlobal("auto_bandwidth_calculation", 1);
    SetGlobal("auto_bandwidth_calculation", 0);
    SetGlobal("cam_simulators_count", kSimulators);
    // The opens find the cameras of the list as last enumerated.
    ASSERT_EQ(Count(), static_cast<uint32_t>(kSimulators));
  }
  void TearDown() override {
    SetGlobal("cam_simulators_count", 0);
    uint32_t count = 0;
    kvGetNumberDevices(&count);  // the list forgets what the tests stored
    SetGlobal("auto_bandwidth_calculation", saved_bandwidth_);
    Simul_File_SetPath(saved_flash_);
    ztSetProductTables(saved_tables_);
    TraceLevel = saved_level_;
  }

  // A device-list text through the camera access; empty when refused.
  std::string Info(int32_t index, const char* name) {
    char text[128] = {};
    return camera_.GetDeviceInfoString(index, name, text, sizeof(text)) == KV_OK ? text : "";
  }
  // What the camera access threw while running the calls: its code and
  // description, empty when nothing was thrown.
  static std::string Failure(const std::function<void()>& calls) {
    try {
      calls();
    } catch (const kvAPIplus_Exception& e) {
      char text[kvAPIplus_Exception::kMaxDescriptionLength + 1] = {};
      e.GetDescription(text, sizeof(text));
      return std::to_string(e.GetErrorCode()) + ": " + text;
    }
    return "";
  }
  // Lists the cameras afresh: the device list as enumerated.
  uint32_t Count() {
    uint32_t count = 0;
    EXPECT_EQ(camera_.GetNumberDevices(&count), KV_OK);
    return count;
  }

  FwKvApiCamera camera_;
  kvtest::TempDir dir_{"fw_camera_kvapi"};
  std::string saved_flash_;
  const ZtProductTables* saved_tables_ = nullptr;
  uint8_t saved_level_ = 0;
  int32_t saved_bandwidth_ = 1;
};

TEST_F(FwKvApiCameraOnSimulators, CountsAndListsTheSimulatedCameras) {
  EXPECT_EQ(Count(), static_cast<uint32_t>(kSimulators));
  EXPECT_EQ(camera_.GetNumberOfConnectedCameras(), static_cast<uint32_t>(kSimulators));
  EXPECT_EQ(Info(0, "device_sn"), "00000001");
  EXPECT_EQ(Info(2, "device_sn"), "00000003");
  EXPECT_EQ(Info(1, "device_name"), "Camera_Simulator");
  EXPECT_EQ(Info(1, "device_type"), "SimulatorType");
  EXPECT_EQ(Info(2, "device_user_id"), "User_3");

  SetGlobal("cam_simulators_count", 1);
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(Info(1, "device_sn"), "") << "the second camera is gone";
}

TEST_F(FwKvApiCameraOnSimulators, RefusedDeviceTextsAnswerTheirCode) {
  ASSERT_EQ(Count(), static_cast<uint32_t>(kSimulators));
  struct Row {
    const char* what;
    int32_t index;
    const char* name;
    int32_t size;
    int32_t code;
  };
  const Row rows[] = {
      {"the serial number and its end need 9 bytes", 0, "device_sn", 8, KV_INVALID_BUFFER},
      {"exactly enough room", 0, "device_sn", 9, KV_OK},
      {"an index past the list", kSimulators, "device_sn", 64, KV_INVALID_ARG},
      {"an unknown name", 0, "device_colour", 64, KV_INVALID_ARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    char text[64] = {};
    EXPECT_EQ(camera_.GetDeviceInfoString(row.index, row.name, text, row.size), row.code);
    EXPECT_STREQ(text, row.code == KV_OK ? "00000001" : "");
  }
}

TEST_F(FwKvApiCameraOnSimulators, AForcedSerialNumberIsStoredOnlyForAKnownProduct) {
  struct Row {
    const char* what;
    int32_t index;
    const char* name;
    const char* value;
    int32_t size;
    int32_t code;
    const char* serial;  // the second camera's entries afterwards
    const char* model;
  };
  const Row rows[] = {
      {"a known legacy serial number", 1, "device_sn", "000000A1", 8, KV_OK, "000000A1",
       "LegacyTen"},
      {"read up to the given size", 1, "device_sn", "000000A1FFFF", 8, KV_OK, "000000A1",
       "LegacyTen"},
      {"an unknown product", 1, "device_sn", "00000BAD", 8, KV_INVALID_ARG, "00000002",
       "Camera_Simulator"},
      {"not a serial number", 1, "device_sn", "NOSUCHCAM", 9, KV_INVALID_ARG, "00000002",
       "Camera_Simulator"},
      {"only the serial number can be set", 1, "device_name", "LegacyTen", 9, KV_INVALID_ARG,
       "00000002", "Camera_Simulator"},
      {"an index past the list", kSimulators, "device_sn", "000000A1", 8, KV_INVALID_ARG,
       "00000002", "Camera_Simulator"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Count(), static_cast<uint32_t>(kSimulators));
    EXPECT_EQ(camera_.SetDeviceInfoString(row.index, row.name, row.value, row.size), row.code);
    EXPECT_EQ(Info(1, "device_sn"), row.serial);
    EXPECT_EQ(Info(1, "device_name"), row.model);
    EXPECT_EQ(Info(0, "device_sn"), "00000001") << "the other cameras keep theirs";
  }
}

TEST_F(FwKvApiCameraOnSimulators, SensorInitialisationSwitchIsReadBack) {
  const bool saved = camera_.IsCameraSensorInitDisabled();
  camera_.EnableCameraSensorInitDisabled();
  EXPECT_TRUE(camera_.IsCameraSensorInitDisabled());
  EXPECT_EQ(GetGlobal("cam_sensor_init_disabled", -1), 1);
  camera_.DisableCameraSensorInitDisabled();
  EXPECT_FALSE(camera_.IsCameraSensorInitDisabled());
  EXPECT_EQ(GetGlobal("cam_sensor_init_disabled", -1), 0);
  if (saved) camera_.EnableCameraSensorInitDisabled();
}

TEST_F(FwKvApiCameraOnSimulators, OpensACameraBySerialNumberAndByIndex) {
  char serial[64] = {};
  char param[64] = {};
  EXPECT_EQ(Failure([&] {
              camera_.OpenBySN("00000002");
              EXPECT_NE(camera_.GetHandle(), nullptr);
              EXPECT_TRUE(camera_.IsExist());
              camera_.GetSerialNumber(serial, sizeof(serial));
              camera_.Close();
            }),
            "");
  EXPECT_STREQ(serial, "00000002");
  EXPECT_EQ(camera_.GetHandle(), nullptr);

  EXPECT_EQ(Failure([&] {
              camera_.OpenByID(2);
              camera_.GetKVAPIParamStr("device_sn", param, sizeof(param));
              camera_.Close();
            }),
            "");
  EXPECT_STREQ(param, "00000003");
}

}  // namespace

}  // namespace fw_camera_kvapi_test
