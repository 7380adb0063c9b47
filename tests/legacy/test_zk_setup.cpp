// The zk family's hardware set-up (ParseProfileNFFS) through the product
// path: the kit USB 3.0 camera with a zk model-table row, opened and
// initialised by ztInitializeHardware. Shown: the FPGA type check and the
// device-state rule with their resets, the once-per-context set-up, the bus
// speed by link, the configuration keys, the defaults and the region table,
// and the FPN correctors created with the camera's corrector file and fed
// with the active mode's geometry.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztFpnGeometry.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSalBridgeGpio.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/log_capture.h"

namespace zk_setup_test {

constexpr uint32_t kZkCode = 0x5A4B3032;  // "ZK02"
constexpr uint8_t kFpgaType = 127;
constexpr uint8_t kDeviceState = 2;

// Mode 0 is the widest, mode 1 the tallest: the region table takes the
// largest of each over the modes.
constexpr int32_t kWidest = 1024;
constexpr int32_t kTallest = 768;
std::string TwoModes() {
  kvtest::ZaTestMode wide;
  wide.width = kWidest;
  wide.height = 400;
  kvtest::ZaTestMode tall;
  tall.width = 512;
  tall.height = kTallest;
  return kvtest::ZaProfile({wide, tall}, "-Sensor = CMV\n");
}

// A kit zk camera with the two-mode profile, opened (not yet initialised).
// Its SAL type is the recording sensor table: the sensor handlers answer 0
// and touch no FPGA register, so the registers show the set-up's own work.
class ZkCamera {
 public:
  explicit ZkCamera(const std::string& config_keys = "")
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb3, kZkCode),
        sensor_(kvtest::LegacyCameraHarness::kKitSalType) {
    harness_.UseZkFamily(TwoModes());
    if (!config_keys.empty()) {
      harness_.AddFile(kLegacyConfigFileName,
                       std::string("[") + kLegacyConfigSection + "]\n" + config_keys);
    }
  }
  ~ZkCamera() {
    for (ZTDEVICEHANDLE* handle : handles_) ztUninitialize(handle);
  }
  ZTDEVICEHANDLE* Open() {
    ZTDEVICEHANDLE* handle = harness_.Open();
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }
  fakehw::LegacyUsb3Camera& kit() { return *harness_.kit_camera(); }
  kvtest::LegacyCameraHarness& harness() { return harness_; }

 private:
  kvtest::LegacyCameraHarness harness_;
  kvtest::RecordingSensorType sensor_;
  std::vector<ZTDEVICEHANDLE*> handles_;
};

// Requests the kit received that read FPGA registers through the serial
// header (0xE4) or the register bus (0xBC).
size_t RegisterReads(fakehw::LegacyUsb3Camera& kit) {
  size_t reads = 0;
  for (const fakehw::LegacyUsb3Camera::Command& c : kit.commands()) {
    if (c.request == kVrFpgaReadData || c.request == kVrRegisterSelect) ++reads;
  }
  return reads;
}

// ---- the FPGA type and the device state ----------------------------------------------------

TEST(ZkSetup, FpgaTypeWordsDecideAndAnUnknownOneResetsTheCamera) {
  struct Case {
    uint16_t word;
    int32_t answer;
    int resets;
  };
  for (const Case& c : {Case{0x5A4B, KV_OK, 0}, Case{0x434C, KV_OK, 0},
                        Case{0x5A4C, KV_UNKNOWN_HARDWARE, 1}, Case{0, KV_UNKNOWN_HARDWARE, 1}}) {
    SCOPED_TRACE(c.word);
    ZkCamera zk;
    zk.kit().SetFpga(kFpgaType, c.word);
    ZTDEVICEHANDLE* handle = zk.Open();
    ASSERT_NE(nullptr, handle);
    std::string log;
    int32_t answer = -1;
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { answer = ztInitializeHardware(handle); });
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(c.resets, zk.kit().reset_requests());
    char line[80];
    std::snprintf(line, sizeof(line), "Error: zk_InitHardware unknown FPGA ZK type:x%04x\n",
                  c.word);
    EXPECT_EQ(c.answer != KV_OK, log.find(line) != std::string::npos) << log;
    EXPECT_EQ(c.answer == KV_OK ? 1u : 0u, *ztctx::za_profile_parsed(handle->camera));
  }
}

TEST(ZkSetup, FailedTypeReadAnswers2WithoutAReset) {
  ZkCamera zk;
  zk.kit().FailFpgaReads(kFpgaType, true);
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(KV_READREG, ztInitializeHardware(handle));
  EXPECT_EQ(0, zk.kit().reset_requests());
}

// A device state other than 0 is reset on a controller up to firmware 2.6
// (55, the set-up stops there); a newer controller has it cleared.
TEST(ZkSetup, DeviceStateByFirmware) {
  struct Case {
    uint8_t major, minor;
    uint16_t state;
    int32_t answer;
    int resets;
    std::vector<uint16_t> state_writes;
  };
  const std::vector<Case> cases = {
      {2, 6, 3, KV_DEVICE_HAS_BEEN_RESETED, 1, {}},
      {1, 9, 1, KV_DEVICE_HAS_BEEN_RESETED, 1, {}},
      {2, 7, 3, KV_OK, 0, {0}},
      {3, 0, 0x8000, KV_OK, 0, {0}},
      {2, 6, 0, KV_OK, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " state " +
                 std::to_string(c.state));
    ZkCamera zk;
    zk.kit().SetFirmware(c.minor, c.major);
    // A controller up to 2.6 delivers the register bus bytes swapped: the
    // FPGA holds the type word that reads as 0x5A4B there.
    const bool old = c.major < 2 || (c.major == 2 && c.minor <= 6);
    zk.kit().SetFpga(kFpgaType, old ? 0x4B5A : 0x5A4B);
    zk.kit().SetFpga(kDeviceState, c.state);
    ZTDEVICEHANDLE* handle = zk.Open();
    ASSERT_NE(nullptr, handle);
    std::string log;
    int32_t answer = -1;
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { answer = ztInitializeHardware(handle); });
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(c.resets, zk.kit().reset_requests());
    EXPECT_EQ(c.state_writes, zk.kit().FpgaValues(kDeviceState));
    EXPECT_EQ(c.resets != 0,
              log.find("Error: zk_InitHardware unknown device state - reset started\n") !=
                  std::string::npos);
  }
}

// ---- the sensor layer's hooks and the camera-memory profile -------------------------------

// The place of the device SAL table a sensor layer fills to finish its set-up
// once the profiles are read (the bridge leaves it empty).
constexpr uint32_t kPostProfilePlace = 9;
struct PostProfileHook {
  int calls = 0;
  int32_t answer = 0;
};
PostProfileHook& PostProfile() {
  static PostProfileHook hook;
  return hook;
}
int32_t PostProfileEntry(ZTDEVICEHANDLE*, _CAMERA*) {
  ++PostProfile().calls;
  return PostProfile().answer;
}

bool Called(const std::string& slot) {
  for (const std::string& call : kvtest::RecordingSensor().calls) {
    if (call.rfind(slot, 0) == 0) return true;
  }
  return false;
}

// The sensor start-up and the post-profile hook run unless sensor
// initialisation is disabled; a failing hook ends the set-up with its code
// and leaves the context unparsed.
TEST(ZkSetup, SensorStartAndPostProfileHook) {
  struct Case {
    int32_t disabled;
    int32_t hook_answer;
    int32_t answer;
    bool hooks_run;
  };
  for (const Case& c : {Case{0, 0, KV_OK, true}, Case{0, 49, 49, true}, Case{1, 49, KV_OK, false}}) {
    SCOPED_TRACE(std::to_string(c.disabled) + " " + std::to_string(c.hook_answer));
    ZkCamera zk;
    ZTDEVICEHANDLE* handle = zk.Open();
    ASSERT_NE(nullptr, handle);
    handle->device->device_functions[kPostProfilePlace] =
        reinterpret_cast<void*>(&PostProfileEntry);
    PostProfile() = PostProfileHook{0, c.hook_answer};
    kvtest::RecordingSensor().calls.clear();
    const int32_t saved = kv3API_CamSensorInitDisabled;
    kv3API_CamSensorInitDisabled = c.disabled;
    EXPECT_EQ(c.answer, ztInitializeHardware(handle));
    kv3API_CamSensorInitDisabled = saved;
    EXPECT_EQ(c.hooks_run, Called("EnableSensor"));
    EXPECT_EQ(c.hooks_run ? 1 : 0, PostProfile().calls);
    const uint32_t done = c.answer == KV_OK ? 1u : 0u;
    EXPECT_EQ(done, *ztctx::za_profile_parsed(handle->camera));
    EXPECT_EQ(done, *ztctx::za_profile_applied(handle->camera));
    EXPECT_EQ(done, handle->camera->correctors[kContextColumnFpnCorrector] != nullptr ? 1u : 0u);
  }
}

// A camera-memory profile that does not parse is only a warning.
TEST(ZkSetup, CameraMemoryProfileErrorOnlyWarns) {
  ZkCamera zk;
  // A record shorter than its header at the start of the area.
  const uint8_t record[4] = {2, 0, 1, 0};
  zk.kit().flash().Put(kZkProfileArea, record, sizeof(record));
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  int32_t answer = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { answer = ztInitializeHardware(handle); });
  EXPECT_EQ(KV_OK, answer);
  EXPECT_NE(std::string::npos, log.find("ParseProfileNFFS() Warning: parsing Profile (")) << log;
  EXPECT_EQ(1u, *ztctx::za_profile_parsed(handle->camera));
}

// ---- once per context ----------------------------------------------------------------------

// A second open of the camera initialises the same context: the set-up
// answers 0 at once and reads no register (a type read would fail here).
TEST(ZkSetup, SecondSetUpOfTheContextReadsNothing) {
  ZkCamera zk;
  ZTDEVICEHANDLE* first = zk.Open();
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(KV_OK, ztInitializeHardware(first));
  _CAMERA* camera = first->camera;
  void* column = camera->correctors[kContextColumnFpnCorrector];
  *ztctx::output_bit_depth(camera) = 0;
  *ztctx::pptb(camera) = 77;
  zk.kit().FailFpgaReads(kFpgaType, true);
  zk.kit().ForgetHistory();

  ZTDEVICEHANDLE* second = zk.Open();
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(camera, second->camera);
  const size_t reads_of_open = RegisterReads(zk.kit());
  kvtest::RecordingSensor().calls.clear();
  EXPECT_EQ(KV_OK, ztInitializeHardware(second));
  EXPECT_FALSE(Called("EnableSensor"));
  EXPECT_FALSE(Called("SetWidth")) << "the start mode is applied once";
  EXPECT_EQ(reads_of_open, RegisterReads(zk.kit()));
  EXPECT_EQ(0, zk.kit().reset_requests());
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera)) << "a bit depth of 0 becomes 12";
  EXPECT_EQ(77u, *ztctx::pptb(camera)) << "the keys are not read again";
  EXPECT_EQ(column, camera->correctors[kContextColumnFpnCorrector]);
  EXPECT_EQ(1u, *ztctx::za_profile_applied(camera));
  EXPECT_EQ(1u, *ztctx::za_profile_parsed(camera));
}

// ---- link, keys, defaults, regions ---------------------------------------------------------

TEST(ZkSetup, BusSpeedFollowsTheLink) {
  for (const auto& [speed, mbps] : {std::pair{LIBUSB_SPEED_SUPER, 3600u},
                                    std::pair{LIBUSB_SPEED_HIGH, 384u}}) {
    SCOPED_TRACE(mbps);
    ZkCamera zk;
    zk.kit().SetSpeed(speed);
    ZTDEVICEHANDLE* handle = zk.Open();
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
    EXPECT_EQ(mbps, *ztctx::bus_speed(handle->camera));
    // The sensor handlers' data rate follows it.
    EXPECT_EQ(mbps, *ztctx::BandwidthMbps(handle->camera));
  }
}

TEST(ZkSetup, ConfigKeysDoBpcAndPptbWithTheirDefaults) {
  struct Case {
    const char* keys;
    uint32_t do_bpc;
    uint32_t pptb;
  };
  // 1234 is what an absent key reads as: a key set to it gives the default.
  for (const Case& c : {Case{"", 0, 1024}, Case{"DoBPC=1\nPPTB=100\n", 1, 100},
                        Case{"DoBPC=1234\nPPTB=1234\n", 0, 1024}}) {
    SCOPED_TRACE(c.keys);
    ZkCamera zk(c.keys);
    ZTDEVICEHANDLE* handle = zk.Open();
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
    EXPECT_EQ(c.do_bpc, *ztctx::do_bpc(handle->camera));
    EXPECT_EQ(c.pptb, *ztctx::pptb(handle->camera));
    EXPECT_EQ(c.pptb, *ztctx::pptb_working(handle->camera));
  }
}

TEST(ZkSetup, DefaultsOfTheFirstSetUp) {
  ZkCamera zk;
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  EXPECT_EQ(8u, ztctx::zk_led_modes(camera)[0]);
  EXPECT_EQ(4u, ztctx::zk_led_modes(camera)[1]);
  EXPECT_EQ(8u, ztSalGpioStateOf(camera)->output_mode[0]);
  EXPECT_EQ(0u, ztSalGpioStateOf(camera)->input_mode[0]);
  EXPECT_EQ(1u, *ztctx::ReadoutOption(camera));
  EXPECT_EQ(4u, ztAcquisitionStateOf(camera)->field_buffer_count);
  EXPECT_EQ(1000000u, ztSettingsStateOf(camera)->max_exposure);
  EXPECT_EQ(0u, ztSettingsStateOf(camera)->min_exposure);
  EXPECT_EQ(1u, ztProfileStateOf(camera)->profile_enable);
  EXPECT_EQ(46u, *ztctx::transfer_in_flight(camera));
  EXPECT_EQ(126u, *ztctx::transfer_count(camera));
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera));
  EXPECT_TRUE(Called("SetWidth " + std::to_string(kWidest))) << "the start mode at full size";
  EXPECT_EQ(1u, *ztctx::za_profile_applied(camera));
  EXPECT_EQ(1u, *ztctx::za_profile_parsed(camera));
}

// The active white balance takes the context's default coefficients once
// there are any; a context without defaults keeps its own.
TEST(ZkSetup, WhiteBalanceFromNonZeroDefaultsOnly) {
  struct Case {
    double defaults[3];
    double active[3];
  };
  for (const Case& c : {Case{{1.5, 1.0, 2.0}, {1.5, 1.0, 2.0}}, Case{{0, 0, 0}, {0.7, 0.8, 0.9}}}) {
    SCOPED_TRACE(c.defaults[0]);
    ZkCamera zk;
    ZTDEVICEHANDLE* handle = zk.Open();
    ASSERT_NE(nullptr, handle);
    _CAMERA* camera = handle->camera;
    double* active = ztOutputFilterOf(camera)->white_balance;
    const double own[3] = {0.7, 0.8, 0.9};
    std::copy(own, own + 3, active);
    std::copy(c.defaults, c.defaults + 3, ztAcquisitionStateOf(camera)->default_white_balance);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.active[i], active[i]) << i;
  }
}

// Regions 1 to 7 are disabled copies of region 0, which spans the largest
// width and the largest height of the modes; the start mode (mode 0 at full
// size) then narrows region 0 to mode 0's frame and gives the others its
// width, so the tallest mode's height shows in regions 1 to 7.
TEST(ZkSetup, RegionTableSpansTheLargestModeSizes) {
  ZkCamera zk;
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  *ztctx::RoiSelected(camera) = 5;
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  const DeviceSalState* state = ztSalStateOf(camera);
  EXPECT_EQ(1u, state->regions[0].active);
  EXPECT_EQ(static_cast<uint32_t>(kWidest), state->regions[0].width);
  for (uint32_t r = 1; r < kDeviceSalRegionCount; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(0u, state->regions[r].active);
    EXPECT_EQ(static_cast<uint32_t>(kWidest), state->regions[r].width);
    EXPECT_EQ(static_cast<uint32_t>(kTallest), state->regions[r].height);
    EXPECT_EQ(0u, state->regions[r].offset_x);
    EXPECT_EQ(0u, state->regions[r].offset_y);
  }
  EXPECT_EQ(0u, *ztctx::RoiSelected(camera));
}

// ---- the FPN correctors ----------------------------------------------------------------------

// What the context's FPN handler slots received (the sensor handlers the
// correctors load their coefficients through).
struct FpnLoad {
  int slot;
  uint32_t count;
  std::vector<SAL_FpnCoefPair> pairs;
};
std::vector<FpnLoad>& FpnLoads() {
  static std::vector<FpnLoad> loads;
  return loads;
}
int32_t EnableFpn(SAL_w5API_Sensor*, int32_t) { return 0; }
int32_t ReloadFpn(SAL_w5API_Sensor*, uint16_t) { return 0; }
int32_t LoadColumns(SAL_w5API_Sensor*, uint16_t, uint16_t count, const SAL_FpnCoefPair* pairs) {
  FpnLoads().push_back(FpnLoad{44, count, std::vector<SAL_FpnCoefPair>(pairs, pairs + count)});
  return 0;
}
int32_t LoadRows(SAL_w5API_Sensor*, uint16_t, uint16_t count, const SAL_FpnCoefPair* even,
                 const SAL_FpnCoefPair*) {
  FpnLoads().push_back(FpnLoad{47, count, std::vector<SAL_FpnCoefPair>(even, even + count)});
  return 0;
}

// A corrector file whose coefficient at index i is i (offset) and i + 0.5
// (gain) in every list, for 2048 columns and rows.
std::string FpnFile() {
  std::string list;
  std::string gains;
  for (int i = 0; i < 2048; ++i) {
    list += (i == 0 ? "" : ",") + std::to_string(i);
    gains += (i == 0 ? "" : ",") + std::to_string(i) + ".5";
  }
  auto value = [](const std::string& name, const std::string& items) {
    return "<value><name>" + name + "</name><model><type>ListFloatComma</type><list>" + items +
           "</list></model></value>";
  };
  std::string values;
  for (const char* unit : {"column", "row"}) {
    for (const char* lines : {"even", "odd"}) {
      values += value(std::string(unit) + "_gain_coeficients_line_" + lines, gains);
      values += value(std::string(unit) + "_offset_coeficients_line_" + lines, list);
    }
  }
  return "<?xml version=\"1.0\"?>\n<fpn_correction><file_format>1</file_format>"
         "<calibration_data><sensor_modes><mode><values>" +
         values + "</values></mode></sensor_modes></calibration_data></fpn_correction>";
}

// Puts the corrector file on the camera's flash volume.
void PutFpnFile(ZTDEVICEHANDLE* handle) {
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle, kZtFlashPartitionName, nullptr, 0));
  const std::string file = FpnFile();
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle, "SensFPNCorrections", file.data(),
                                  static_cast<uint32_t>(file.size())));
}

ScmCorrectorA* Corrector(_CAMERA* camera, uint32_t place) {
  return ScmCorrectorA_FromContext(camera->correctors[place]);
}

// With the corrector file on the flash the set-up creates both correctors,
// which take its coefficients: enabled, a width change of the mode loads the
// columns (slot 44) and rows (slot 47) of the active mode's geometry (the
// sensor window start as the first index, region 0's size as the count).
TEST(ZkSetup, CorrectorsFromTheFlashFileFollowAWidthChange) {
  ZkCamera zk;
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  PutFpnFile(handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  ScmCorrectorA* column = Corrector(camera, kContextColumnFpnCorrector);
  ScmCorrectorA* row = Corrector(camera, kContextRowFpnCorrector);
  ASSERT_NE(nullptr, column);
  ASSERT_NE(nullptr, row);
  EXPECT_NE(nullptr, dynamic_cast<ScmCorrectorColumnFpnA*>(column));
  EXPECT_NE(nullptr, dynamic_cast<ScmCorrectorRowFpnA*>(row));

  SAL_w5API_Handlers& slots = camera->sal_handlers;
  slots.EnableColFpnCorrection = EnableFpn;
  slots.EnableRowFpnCorrection = EnableFpn;
  slots.SetColFpnCorrectionReloadIndex = ReloadFpn;
  slots.SetRowFpnCorrectionReloadIndex = ReloadFpn;
  slots.LoadColFpnCorrectionData = LoadColumns;
  slots.LoadRowFpnCorrectionData = LoadRows;
  ASSERT_EQ(KV_OK, column->SetValue(0, 1));
  ASSERT_EQ(KV_OK, row->SetValue(0, 1));

  FpnLoads().clear();
  constexpr uint32_t kNewWidth = 512;
  ASSERT_EQ(KV_OK, ztSetMode(handle, 1000, 0, 64, 0, kNewWidth, 400));
  const ZtFpnModeGeometry geometry = ztGetActiveModeFpnGeometry(camera);
  EXPECT_EQ(kNewWidth, geometry.width_max);
  EXPECT_EQ(400u, geometry.height_max);
  const uint32_t* window = ztSalStateOf(camera)->current.sensor_window;
  EXPECT_EQ(window[0], geometry.column_first_index);
  EXPECT_EQ(window[2], geometry.row_first_index);
  EXPECT_NE(0u, geometry.column_first_index) << "the window starts inside the sensor";

  ASSERT_EQ(2u, FpnLoads().size());
  const FpnLoad& columns = FpnLoads()[0];
  EXPECT_EQ(44, columns.slot);
  ASSERT_EQ(2 * kNewWidth, columns.count);
  // Even lines first: pair j is the coefficient at first index + j.
  for (uint32_t j : {0u, 1u, kNewWidth - 1}) {
    SCOPED_TRACE(j);
    EXPECT_EQ(static_cast<float>(geometry.column_first_index + j), columns.pairs[j].offset);
    EXPECT_EQ(static_cast<float>(geometry.column_first_index + j) + 0.5f, columns.pairs[j].gain);
  }
  const FpnLoad& rows = FpnLoads()[1];
  EXPECT_EQ(47, rows.slot);
  ASSERT_EQ(400u, rows.count);
  EXPECT_EQ(static_cast<float>(geometry.row_first_index), rows.pairs[0].offset);
  EXPECT_EQ(static_cast<float>(geometry.row_first_index + 399), rows.pairs[399].offset);
}

// Without the file the correctors are still created (and stay empty).
TEST(ZkSetup, CorrectorsWithoutAFileAreCreatedEmpty) {
  ZkCamera zk;
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  EXPECT_NE(nullptr, dynamic_cast<ScmCorrectorColumnFpnA*>(
                         Corrector(handle->camera, kContextColumnFpnCorrector)));
  EXPECT_NE(nullptr,
            dynamic_cast<ScmCorrectorRowFpnA*>(Corrector(handle->camera, kContextRowFpnCorrector)));
}

}  // namespace zk_setup_test
