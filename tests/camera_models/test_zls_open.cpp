// The kit's GSENSE6060 and GMAX4651 cameras (ZLS family: a camera CPU behind
// the FPGA's leader window) opened through the public camera API on the
// kit's PCIe driver model: the product's selects and their Initialize as the
// camera CPU sees it (the leader writes in order), a timing-mode change that
// applies the readout mode again, the low-power feature, the sensor
// information text as the device ID, an open that a refused leader write
// ends, and opens and closes that give back every record they allocate (the
// suite runs under the leak checker); and the image-correction values
// routed by the Gpixel correction set to the sensor file's correction calls,
// written to the camera's GenTL port in the kit's CAL harness. The program
// reaches the product only through libkvapi.so.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SCM/SCM_sensor_GPIXEL.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_zls_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/log_capture.h"

namespace fakehw {
inline std::ostream& operator<<(std::ostream& out, const ZlsWindow::LeaderWrite& w) {
  return out << "leader " << w.index << " := " << w.value;
}
}  // namespace fakehw

namespace test_zls_open_test {
namespace {

using cmv_open_test::GetInt;
using cmv_open_test::OpenGlobals;
using cmv_open_test::SetInt;
using fakehw::ZlsWindow;
using Leaders = std::vector<ZlsWindow::LeaderWrite>;

constexpr uint32_t kGsense6060Model = 703;
constexpr uint32_t kGmax4651Model = 1050;

// Leader registers of the camera CPU as these cameras use them.
constexpr uint32_t kLeaderWidth = 0;
constexpr uint32_t kLeaderHeight = 1;
constexpr uint32_t kLeaderExposure = 2;
constexpr uint32_t kLeaderGain = 3;
constexpr uint32_t kLeaderSensorEnable = 7;
constexpr uint32_t kLeaderModeB = 9;
constexpr uint32_t kLeaderModeA = 10;
constexpr uint32_t kLeaderModeC = 14;
constexpr uint32_t kLeaderRowCorrection = 15;     // 1 on
constexpr uint32_t kLeaderColumnCorrection = 16;  // 1 off
constexpr uint32_t kLeaderLowPower = 25;
constexpr uint32_t kLeaderCorrectionsByLeader = 27;
// The microcontroller request that reads the camera status.
constexpr uint8_t kCameraStatusRequest = 0xF7;
// A committed 9999 asks for the full sensor size.
constexpr uint32_t kFullSize = 9999;

// Sensor features of the public interface: 4 the sensor timing mode, 8
// the low-power mode.
constexpr int32_t kFeatureTimingMode = 4;
constexpr int32_t kFeatureLowPower = 8;
// Correction types of the image-correction features: 6 column, 7 row,
// 8 defects; the camera answers the defects correction as not supported.
constexpr uint32_t kColumnCorrection = 6;
constexpr uint32_t kRowCorrection = 7;
constexpr uint32_t kDefectsCorrection = 8;
constexpr int32_t kDefectsNotSupported = -10009;

// True when the writes of `part` occur in `all` in this order (others may
// come between them).
bool InOrder(const Leaders& all, const Leaders& part) {
  size_t next = 0;
  for (const ZlsWindow::LeaderWrite& w : all) {
    if (next < part.size() && w == part[next]) ++next;
  }
  return next == part.size();
}

std::string Show(const Leaders& writes) {
  std::string text;
  for (const ZlsWindow::LeaderWrite& w : writes) {
    text += std::to_string(w.index) + ":=" + std::to_string(w.value) + " ";
  }
  return text;
}

// The sensor information text the kit cameras' flash holds.
constexpr char kSensorInfo[] = "ZL6060-0042 rev B";

// A ZLS model's kit camera (the kit's default window) whose flash holds the
// sensor information text, presented for the life of the object.
class ZlsKit : public cmv_open_test::PresentedCamera {
 public:
  explicit ZlsKit(uint32_t model)
      : PresentedCamera(
            fakehw::PresentPcieKitCamera(model, fakehw::ZlsSensorInfoFiles(kSensorInfo))) {}

  ZlsWindow& zls() { return *camera()->zls(); }
  fakehw::McuPersonality& mcu() { return *camera()->mcu(); }
  bool ready() const { return camera() != nullptr && camera()->zls() != nullptr; }
};

// The model's supported-parameter rows, then its kit camera.
template <uint32_t kModelId>
class ZlsKitWithRows : private cmv_open_test::ModelRows<kModelId>, public ZlsKit {
 public:
  ZlsKitWithRows() : ZlsKit(kModelId) {}
};

using OpenGsense6060 = cmv_open_test::OpenKit<ZlsKitWithRows<kGsense6060Model>>;

int32_t SetTimingMode(KVHANDLE h, int32_t mode) {
  const int32_t r = SetInt(h, "sensor_feature_selector", kFeatureTimingMode);
  return r != KV_OK ? r : SetInt(h, "sensor_feature_value", mode);
}

// ---- GSENSE6060 ----

// The kit's GSENSE6060 camera answers the feature flags 16 and 24 (no black
// level from the configuration page, corrections through leaders 15/16).
// Initialize: leader 27 for the leader corrections, the sensor enabled,
// the merged readout mode's words (readout mode 6, channel codes 7/8: 0, 1,
// 2), both corrections off (16 inverted), the low-power mode left (leader
// 25 := 0, between two reads of the leader template), then the exposure.
TEST(Gsense6060Open, InitializeRunsItsStepsThroughTheLeaderWindow) {
  OpenGsense6060 cam(false);
  ASSERT_TRUE(cam.ready());
  const Leaders writes = cam.kit().zls().leader_writes();
  EXPECT_TRUE(InOrder(writes, {{kLeaderCorrectionsByLeader, 1},
                               {kLeaderSensorEnable, 1},
                               {kLeaderModeA, 0},
                               {kLeaderModeB, 1},
                               {kLeaderModeC, 2},
                               {kLeaderRowCorrection, 0},
                               {kLeaderColumnCorrection, 1},
                               {kLeaderLowPower, 0}}))
      << Show(writes);
  EXPECT_FALSE(cam.kit().zls().LeaderWritesTo(kLeaderExposure).empty()) << Show(writes);
  EXPECT_GE(cam.kit().mcu().leader_reads(), 2u);
  EXPECT_EQ(cam.kit().zls().Leader(kLeaderLowPower), 0u);
  EXPECT_EQ(cam.kit().zls().Leader(kLeaderRowCorrection), 0u);
  EXPECT_EQ(cam.kit().zls().Leader(kLeaderColumnCorrection), 1u);
}

// A timing-mode change applies the readout mode again, in its order: the
// merged mode's words, the gain, the correction states read from the camera
// (here the row correction switched on behind the product's back) written
// back row first, then column, the full height and then the full width.
// The mode is kept.
TEST(Gsense6060Open, TimingModeAppliesTheReadoutModeAgainInOrder) {
  OpenGsense6060 cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  ZlsWindow& zls = cam.kit().zls();
  zls.SetLeader(kLeaderRowCorrection, 1);
  zls.ClearLeaderLog();
  ASSERT_EQ(SetTimingMode(h, 1), KV_OK);
  const Leaders writes = zls.leader_writes();
  EXPECT_TRUE(InOrder(writes, {{kLeaderModeA, 0},
                               {kLeaderModeB, 1},
                               {kLeaderModeC, 2},
                               {kLeaderGain, 0},
                               {kLeaderRowCorrection, 1},
                               {kLeaderColumnCorrection, 1},
                               {kLeaderHeight, kFullSize},
                               {kLeaderWidth, kFullSize}}))
      << Show(writes);
  // Nothing of the mode words comes after the corrections.
  size_t last_mode_word = 0, first_correction = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    const uint32_t index = writes[i].index;
    if (index == kLeaderModeA || index == kLeaderModeB || index == kLeaderModeC) last_mode_word = i;
    if (index == kLeaderRowCorrection && first_correction == writes.size()) first_correction = i;
  }
  EXPECT_LT(last_mode_word, first_correction) << Show(writes);
  ASSERT_EQ(SetInt(h, "sensor_feature_selector", kFeatureTimingMode), KV_OK);
  EXPECT_EQ(GetInt(h, "sensor_feature_value"), 1);
}

// The kit's GSENSE6060 camera in the kit's CAL harness, reached through its
// GenTL port: the row's select, and the correction set the PCIe enumerator
// installs for these sensors (the Gpixel set). The image-correction
// features take the correction type under selector 0, then its switch
// under selector 12.
class Gsense6060Port {
 public:
  Gsense6060Port()
      : row_(FindCameraDeviceDefinition(kGsense6060Model)),
        kit_(fakehw::PresentPcieKitCamera(kGsense6060Model,
                                          fakehw::ZlsSensorInfoFiles(kSensorInfo))) {
    if (row_ == nullptr || kit_ == nullptr || kit_->zls() == nullptr) return;
    fd_ = DAL_PCIe_GetDriver()->open(kit_->camera().node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, row_->FillSalHandlers);
    setup.attributes = row_->attributes;
    const auto features = setup.after_check;
    setup.after_check = [features](CAL_Context* cal) -> int32_t {
      ScmSensorGPIXEL_Fill_Handlers(&cal->SCM_ctx);
      return features(cal);
    };
    open_ = harness_.Open(setup);
  }
  ~Gsense6060Port() {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }
  Gsense6060Port(const Gsense6060Port&) = delete;
  Gsense6060Port& operator=(const Gsense6060Port&) = delete;

  bool ready() const { return fd_ >= 0 && open_ == GC_ERR_SUCCESS; }
  ZlsWindow& zls() { return *kit_->zls(); }
  // The camera-wide reset (the select's Initialize among it).
  int32_t Reset() {
    return FGTL_WritePort(harness_.handle(), FGenTL_FID_DeviceInitToDefaults, nullptr, nullptr);
  }
  int32_t Switch(uint32_t type, float value) {
    int32_t r = WriteSelector(kPortSelectType);
    if (r == GC_ERR_SUCCESS) r = WriteValue(static_cast<float>(type));
    if (r == GC_ERR_SUCCESS) r = WriteSelector(kPortSelectEnable);
    if (r == GC_ERR_SUCCESS) r = WriteValue(value);
    return r;
  }

 private:
  static constexpr uint32_t kPortSelectType = 0;
  static constexpr uint32_t kPortSelectEnable = 12;
  int32_t WriteSelector(uint32_t selector) {
    size_t size = sizeof(selector);
    return FGTL_WritePort(harness_.handle(), kImageCorrectionSelector, &selector, &size);
  }
  int32_t WriteValue(float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(harness_.handle(), kImageCorrectionValue, &value, &size);
  }
  static constexpr uint64_t kImageCorrectionSelector = 0x201780;
  static constexpr uint64_t kImageCorrectionValue = 0x201830;

  const CameraDeviceDefinition* row_;
  std::unique_ptr<fakehw::PcieKitCamera> kit_;
  int fd_ = -1;
  int32_t open_ = GC_ERR_ERROR;
  fakehw::CalHarness harness_;
};

// The image-correction values reach the sensor file's correction calls
// through the Gpixel set (the public camera API's own route stops at the
// selector's settable check, which the correction layer does not answer):
// row: leader 15; column: leader 16 inverted; defects: refused as not
// supported, and nothing reaches the leaders.
TEST(Gsense6060Port, ImageCorrectionValuesReachTheCorrectionCalls) {
  KvLogQuietScope quiet;
  Gsense6060Port cam;
  ASSERT_TRUE(cam.ready());
  ASSERT_EQ(cam.Reset(), GC_ERR_SUCCESS);
  ZlsWindow& zls = cam.zls();
  struct Case {
    uint32_t type;
    float value;
    uint32_t leader;
    uint32_t written;
  };
  const Case cases[] = {
      {kRowCorrection, 1.0f, kLeaderRowCorrection, 1},
      {kColumnCorrection, 1.0f, kLeaderColumnCorrection, 0},
      {kRowCorrection, 0.0f, kLeaderRowCorrection, 0},
      {kColumnCorrection, 0.0f, kLeaderColumnCorrection, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    zls.ClearLeaderLog();
    ASSERT_EQ(cam.Switch(c.type, c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(zls.leader_writes(), (Leaders{{c.leader, c.written}}));
    EXPECT_EQ(zls.Leader(c.leader), c.written);
  }
  zls.ClearLeaderLog();
  EXPECT_EQ(cam.Switch(kDefectsCorrection, 1.0f), kDefectsNotSupported);
  EXPECT_TRUE(zls.leader_writes().empty()) << Show(zls.leader_writes());
}

// A leader write the camera refuses during Initialize (the sensor enable)
// ends it there: the open fails with the sensor layer's failure, gives no
// handle, and no readout mode or low-power setting reaches the camera. The
// record Initialize allocated before goes with the failed open (the leak
// checker would fail the test otherwise).
TEST(Gsense6060Open, ARefusedLeaderWriteEndsTheOpen) {
  OpenGlobals globals(false);
  cmv_open_test::ModelRows<kGsense6060Model> rows;
  ZlsKit kit(kGsense6060Model);
  ASSERT_TRUE(kit.ready());
  kit.zls().FailLeaderCommit(0, kLeaderSensorEnable);
  KVHANDLE h = nullptr;
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = kit.Open(&h); });
  EXPECT_EQ(result, KV_NOT_INITIALIZED);
  EXPECT_EQ(h, nullptr);
  const Leaders writes = kit.zls().leader_writes();
  EXPECT_TRUE(InOrder(writes, {{kLeaderCorrectionsByLeader, 1}})) << Show(writes);
  EXPECT_TRUE(kit.zls().LeaderWritesTo(kLeaderSensorEnable).empty()) << Show(writes);
  EXPECT_TRUE(kit.zls().LeaderWritesTo(kLeaderModeA).empty()) << Show(writes);
  EXPECT_TRUE(kit.zls().LeaderWritesTo(kLeaderLowPower).empty()) << Show(writes);
  // The refused register write ends the leader write, Initialize and with
  // them the open, in that order.
  size_t at = 0;
  for (const char* step :
       {"PCIe_SetReg Error", "SAL_ZLS_SetLeaderRegister", "SAL_GSENSE6060_Initialize",
        "InitializeContexts - Error: SAL Initialize"}) {
    at = log.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << " missing in order from:\n" << log;
  }
  if (h != nullptr) kvCloseDevice(h);
}

// Opening the camera, reading its device ID (the first word of the
// sensor information file, read into a buffer of its own) and closing it,
// twice, gives back everything each round allocated: the family record of
// Initialize and the file buffer (the leak checker watches).
TEST(Gsense6060Open, OpensReadsTheDeviceIdAndClosesTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OpenGsense6060 cam(false);
    ASSERT_TRUE(cam.ready());
    EXPECT_EQ(cam.kit().zls().LeaderWritesTo(kLeaderSensorEnable), std::vector<uint32_t>{1});
    char id[64] = {};
    uint32_t size = sizeof(id);
    uint32_t type = kvTypeString;
    ASSERT_EQ(kvGetParam(cam.handle(), "device_id", id, &size, &type), KV_OK);
    EXPECT_STREQ(id, "ZL6060-0042");
  }
}

// The public low-power feature switches leader 25 (an enabled value takes
// the camera's automatic mode: leader 25 := 0; off: 1), each write between
// two reads of the camera's leader template.
TEST(Gsense6060Open, LowPowerFeatureSwitchesLeader25BetweenTemplateReads) {
  OpenGsense6060 cam(false);
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  ZlsWindow& zls = cam.kit().zls();
  ASSERT_EQ(SetInt(h, "sensor_feature_selector", kFeatureLowPower), KV_OK);
  struct Case {
    int32_t value;
    uint32_t leader25;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.value);
    zls.ClearLeaderLog();
    const uint32_t reads = cam.kit().mcu().leader_reads();
    ASSERT_EQ(SetInt(h, "sensor_feature_value", c.value), KV_OK);
    EXPECT_EQ(zls.leader_writes(), (Leaders{{kLeaderLowPower, c.leader25}}));
    EXPECT_EQ(cam.kit().mcu().leader_reads(), reads + 2);
  }
}

// ---- GMAX4651 ----

using OpenGmax4651 = cmv_open_test::OpenKit<ZlsKitWithRows<kGmax4651Model>>;

// With sensor initialisation disabled the GMAX4651 select's Initialize
// reads the camera status (request 0xF7 to the microcontroller) and stops
// after the common initialisation: the camera CPU sees no leader write of
// the sensor file (no sensor enable, no readout mode, no low power), and
// the camera closes cleanly.
TEST(Gmax4651Open, WithInitDisabledInitializeLeavesTheCameraCpuAlone) {
  OpenGmax4651 cam(true);
  ASSERT_TRUE(cam.ready());
  size_t status_reads = 0;
  for (const std::vector<uint8_t>& request : cam.kit().mcu().requests()) {
    if (!request.empty() && request[0] == kCameraStatusRequest) ++status_reads;
  }
  EXPECT_GE(status_reads, 1u);
  ZlsWindow& zls = cam.kit().zls();
  EXPECT_TRUE(zls.LeaderWritesTo(kLeaderSensorEnable).empty()) << Show(zls.leader_writes());
  EXPECT_TRUE(zls.LeaderWritesTo(kLeaderModeA).empty()) << Show(zls.leader_writes());
  EXPECT_TRUE(zls.LeaderWritesTo(kLeaderLowPower).empty()) << Show(zls.leader_writes());
}

}  // namespace
}  // namespace test_zls_open_test
