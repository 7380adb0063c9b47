// The IMX correction set on a kit camera: a PCIe camera of the kit's driver
// model built in the CAL harness the way the PCIe enumerator builds an IMX
// camera (the IMX set filled, no Open), its features written through the
// GenTL-style client, the merge values read back as buffer information and
// the synchronisation frequency found in the board's write log.
#include <fcntl.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_sensor_IMX.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/Layers/SCM/scm_kit_sensor.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace test_scm_imx_kit_test {
namespace {

using scmkit::KitAccept;
using scmkit::KitSetHeaderBlackLevel;

constexpr uint32_t kModel = 700;
constexpr size_t kBufferBytes = 4 * 4096;
// The driver model keeps the camera registers as unit 0 of its board.
constexpr uint32_t kCameraRegisterUnit = 0;

// The sensor layer of the kit camera: the default handlers (getters answer
// the definition), setters that keep their value in the definition, and the
// common camera-register write.
int32_t KitAcceptF(SAL_Context*, float) { return GC_ERR_SUCCESS; }
int32_t KitSetPixelFormat(SAL_Context* sal, uint32_t v) {
  sal->definition.PixelFormat.value = v;
  return GC_ERR_SUCCESS;
}
int32_t KitSetBitDepth(SAL_Context* sal, uint32_t v) {
  sal->definition.SensorBitDepth.value = v;
  return GC_ERR_SUCCESS;
}
int32_t KitSetDualAdcMode(SAL_Context* sal, uint32_t v) {
  sal->definition.DualADCMode.value = v;
  return GC_ERR_SUCCESS;
}
int32_t KitSetRawBlack(SAL_Context* sal, uint32_t v) {
  sal->definition.SensorBlackLevelOffsetRaw.value = v;
  return GC_ERR_SUCCESS;
}
int32_t KitSetGainRatio(SAL_Context* sal, float v) {
  sal->definition.DualADCGainRatio.value = v;
  return GC_ERR_SUCCESS;
}
void KitSensorFill(SAL_Context* sal) {
  SAL_Default_Fill_Handlers(sal);
  SAL_Handlers& h = sal->handlers;
  h.SetPixelFormat = KitSetPixelFormat;
  h.IsPixelFormat_Settable = KitAccept;
  h.SetSensorBitDepth = KitSetBitDepth;
  h.IsSensorBitDepth_Settable = KitAccept;
  h.SetDualADCMode = KitSetDualAdcMode;
  h.IsDualADCMode_Settable = KitAccept;
  h.SetSensorBlackLevelOffsetRaw = KitSetRawBlack;
  h.IsSensorBlackLevelOffsetRaw_Settable = KitAccept;
  h.SetDualADCGainRatio = KitSetGainRatio;
  h.IsDualADCGainRatio_Settable = KitAcceptF;
  h.SetHeaderBlackLevelOffset = KitSetHeaderBlackLevel;
  sal->WriteReg = SAL_Common_WriteReg;
  SAL_CameraDefinition& d = sal->definition;
  d.PixelFormat.value = SAL_PFNC_Mono12;
  d.PixelFormat.available = 1;
  d.SensorBitDepth.value = 12;
  d.SensorBitDepth.available = 1;
  d.DualADCMode.available = 1;
  d.SensorBlackLevelOffsetRaw.available = 1;
  d.DualADCGainRatio.available = 1;
}

class ScmKitImx : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  void Close() {
    for (BUFFER_HANDLE b : buffers_) FGTL_RevokeBuffer(h_, b, nullptr, nullptr);
    buffers_.clear();
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    fd_ = -1;
  }

  void Build(uint32_t sensor_type, uint32_t interface_type = 1) {
    Close();
    camera_ = model_.AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    fakehw::CalSetup setup;
    setup.attributes = {kModel, sensor_type, 3, interface_type, 0, 0};
    setup.fill_sal = KitSensorFill;
    setup.fill_dal = DAL_PCIe_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    setup.device_record_size = sizeof(DAL_PCIe_Device);
    setup.before_check = [](CAL_Context* cal) -> int32_t {
      ScmSensorIMX_Fill_Handlers(&cal->SCM_ctx);
      return GC_ERR_SUCCESS;
    };
    setup.at_release = [](CAL_Context* cal, bool) {
      cal->DAL_ctx.handlers.DataStreamClose(&cal->DAL_ctx);
      PCIe_ReleaseDevice(&cal->DAL_ctx);
    };
    ASSERT_EQ(harness_.Open(setup), GC_ERR_SUCCESS) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    cal_ = harness_.cal();
    DS_HANDLE stream = nullptr;
    ASSERT_EQ(cal_->DAL_ctx.handlers.DevOpenDataStream(&cal_->DAL_ctx, "Stream0", &stream), GC_ERR_SUCCESS);
    memory_ = std::make_unique<pcietest::PcieMemory>(kBufferBytes);
    BUFFER_HANDLE b = nullptr;
    ASSERT_EQ(FGTL_AnnounceBuffer(h_, memory_->data, kBufferBytes, nullptr, &b), GC_ERR_SUCCESS);
    buffers_.push_back(b);
  }

  int32_t Write(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  int32_t WriteFloat(uint64_t address, float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  int32_t ReadFloat(uint64_t address, float* value) {
    size_t size = sizeof(*value);
    return FGTL_ReadPort(h_, address, value, &size);
  }
  double Info(uint32_t id) {
    double value = -1;
    int32_t type = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(FGTL_GetBufferInfo(h_, buffers_[0], id, &type, &value, &size), GC_ERR_SUCCESS) << id;
    return value;
  }
  // Values written to camera register 83 since the log was last cleared.
  std::vector<uint32_t> SyncFreqWrites() {
    std::vector<uint32_t> out;
    for (const fakehw::Board::Write& w : camera_->board.write_log()) {
      if (w.unit == kCameraRegisterUnit && w.address == SCM_IMX_SYNC_FREQ_REGISTER) out.push_back(w.value);
    }
    return out;
  }

  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  CAL_Context* cal_ = nullptr;
  std::unique_ptr<pcietest::PcieMemory> memory_;
  std::vector<BUFFER_HANDLE> buffers_;
};

// The merge values and the header black level after a set-up written
// through the client, by sensor type, interface, mode, depth and format.
TEST_F(ScmKitImx, MergeValuesHeaderBlackLevelAndSyncFrequencyFollowTheWrites) {
  struct Case {
    const char* name;
    uint32_t sensor_type;
    uint32_t interface_type;
    uint32_t mode;
    uint32_t bits;
    uint32_t pixel_format;
    uint32_t raw_black;
    float gain_db;
    double ratio, lg_black, hg_black, hg_range, lg_range;
    uint32_t header_black;
    std::vector<uint32_t> register_83;  // after the DualADCMode write
  };
  const Case kCases[] = {
      {"group A 12 dB", 46, 1, 2, 12, SAL_PFNC_Mono12, 240, 12.0f, 4, 240, 240, 3584, 3856, 240, {83}},
      {"group A in 16-bit pixels", 48, 1, 2, 12, SAL_PFNC_Mono16, 240, 12.0f,
       4, 3840, 3840, 57344, 61696, 3840, {83}},
      {"group A 24 dB in 8-bit pixels", 66, 1, 2, 12, SAL_PFNC_Mono8, 240, 24.0f,
       16, 15, 15, 224, 241, 15, {72}},
      {"group B 12 dB", 59, 1, 2, 12, SAL_PFNC_Mono12, 240, 12.0f,
       3.9810717, 240, 240, 3584, 3856, 240, {}},
      {"mode 0 sends ratio 1 and zeros", 46, 1, 0, 12, SAL_PFNC_Mono12, 240, 12.0f,
       1, 0, 0, 0, 0, 240, {82}},
      {"type 47 mode 1 at 10 bits has no row", 47, 1, 1, 10, SAL_PFNC_Mono12, 240, 12.0f,
       1, 0, 0, 0, 0, 960, {}},
      {"interface 8 writes no register 83", 46, 8, 2, 12, SAL_PFNC_Mono12, 240, 12.0f,
       4, 240, 240, 3584, 3856, 240, {}},
      {"interface 9 writes no register 83", 46, 9, 2, 12, SAL_PFNC_Mono12, 240, 12.0f,
       4, 240, 240, 3584, 3856, 240, {}},
      {"raw black above the 8-bit full scale leaves no low-gain range", 46, 1, 2, 8,
       SAL_PFNC_Mono8, 300, 12.0f, 4, 300, 300, 224, 0, 300, {81}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(c.sensor_type, c.interface_type);
    ASSERT_EQ(Write(SCM_FID_PixelFormat, c.pixel_format), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(SCM_FID_SensorBitDepth, c.bits), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(SCM_FID_SensorBlackLevelOffsetRaw, c.raw_black), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteFloat(SCM_FID_DualADCGainRatio, c.gain_db), GC_ERR_SUCCESS);
    camera_->board.ClearLog();
    ASSERT_EQ(Write(SCM_FID_DualADCMode, c.mode), GC_ERR_SUCCESS);
    EXPECT_NEAR(Info(SCM_INFO_GAIN_RATIO), c.ratio, 5e-8);
    EXPECT_EQ(Info(SCM_INFO_LG_BLACK), c.lg_black);
    EXPECT_EQ(Info(SCM_INFO_HG_BLACK), c.hg_black);
    EXPECT_EQ(Info(SCM_INFO_HG_RANGE), c.hg_range);
    EXPECT_EQ(Info(SCM_INFO_LG_RANGE), c.lg_range);
    EXPECT_EQ(cal_->SAL_ctx.definition.HeaderBlackLevelOffset.value, c.header_black);
    EXPECT_EQ(SyncFreqWrites(), c.register_83);
  }
}

// The gain ratio and the raw black level update the merge values and the
// header black level but never the synchronisation frequency.
TEST_F(ScmKitImx, GainRatioAndRawBlackWritesLeaveRegister83Alone) {
  Build(46);
  ASSERT_EQ(Write(SCM_FID_DualADCMode, 2), GC_ERR_SUCCESS);
  camera_->board.ClearLog();
  ASSERT_EQ(WriteFloat(SCM_FID_DualADCGainRatio, 6.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(Info(SCM_INFO_GAIN_RATIO), 2.0);
  ASSERT_EQ(Write(SCM_FID_SensorBlackLevelOffsetRaw, 100), GC_ERR_SUCCESS);
  EXPECT_EQ(Info(SCM_INFO_LG_BLACK), 100.0);
  EXPECT_EQ(Info(SCM_INFO_LG_RANGE), 4096.0 - 100.0);
  EXPECT_EQ(cal_->SAL_ctx.definition.HeaderBlackLevelOffset.value, 100u);
  // A gain ratio that is not a listed step keeps ratio 1.
  ASSERT_EQ(WriteFloat(SCM_FID_DualADCGainRatio, 9.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(Info(SCM_INFO_GAIN_RATIO), 1.0);
  EXPECT_TRUE(SyncFreqWrites().empty());
}

// Each row of the table is found for its own keys and its value lands in
// camera register 83; keys outside the table write nothing.
TEST_F(ScmKitImx, EveryTableRowReachesRegister83) {
  const ScmImxSyncFreqRow* rows = ScmSensorIMX_SyncFreqTable();
  std::set<uint32_t> types;
  for (uint32_t i = 0; i < SCM_IMX_SYNC_FREQ_ROW_COUNT; ++i) types.insert(rows[i].sensor_type);
  EXPECT_EQ(types.size(), 12u);  // 46-48, 66-68, 41-43, 63-65
  uint32_t checked = 0;
  for (uint32_t type : types) {
    Build(type);
    for (uint32_t i = 0; i < SCM_IMX_SYNC_FREQ_ROW_COUNT; ++i) {
      const ScmImxSyncFreqRow& row = rows[i];
      if (row.sensor_type != type) continue;
      SCOPED_TRACE(testing::Message() << "type " << type << " mode " << row.dual_adc_mode << " bits "
                                      << row.bit_depth);
      ASSERT_EQ(Write(SCM_FID_SensorBitDepth, row.bit_depth), GC_ERR_SUCCESS);
      camera_->board.ClearLog();
      ASSERT_EQ(Write(SCM_FID_DualADCMode, row.dual_adc_mode), GC_ERR_SUCCESS);
      EXPECT_EQ(SyncFreqWrites(), std::vector<uint32_t>{row.register_value});
      ++checked;
    }
    // Keys outside the table on the same camera.
    for (const auto& [mode, bits] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}, {3, 12}, {0, 16}}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " mode " << mode << " bits " << bits);
      ASSERT_EQ(Write(SCM_FID_SensorBitDepth, bits), GC_ERR_SUCCESS);
      camera_->board.ClearLog();
      ASSERT_EQ(Write(SCM_FID_DualADCMode, mode), GC_ERR_SUCCESS);
      EXPECT_TRUE(SyncFreqWrites().empty());
    }
  }
  EXPECT_EQ(checked, SCM_IMX_SYNC_FREQ_ROW_COUNT);

  // An IMX sensor type the table does not hold.
  Build(12);
  camera_->board.ClearLog();
  ASSERT_EQ(Write(SCM_FID_DualADCMode, 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(SyncFreqWrites().empty());
}

// The IMX set leaves the image-correction slots empty.
TEST_F(ScmKitImx, ImageCorrectionFeaturesAreNotImplemented) {
  Build(46);
  EXPECT_EQ(Write(SCM_FID_ImageCorrectionSelector, 0), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(WriteFloat(SCM_FID_ImageCorrectionValue, 1.0f), GC_ERR_NOT_IMPLEMENTED);
  float value = -5.0f;
  EXPECT_EQ(ReadFloat(SCM_FID_ImageCorrectionValue, &value), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(value, -5.0f);
}

}  // namespace

}  // namespace test_scm_imx_kit_test
