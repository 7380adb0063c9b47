// The Gpixel correction set on a kit camera: a PCIe camera of the kit's
// driver model built in the CAL harness, its calibration file in a test
// flash, features written and buffer information read back through the
// GenTL-style client.
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_GPIXEL.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/Layers/SCM/scm_kit_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace test_scm_kit_gpixel_test {
namespace {

using scmkit::KitAccept;
using scmkit::KitSetHeaderBlackLevel;

constexpr uint32_t kScientificModel = 701;  // a cooled scientific PCIe model
constexpr uint32_t kOtherModel = 700;       // a PCIe model outside that group
constexpr size_t kBufferBytes = 4 * 4096;

// Feature addresses of the client.
constexpr uint64_t kPixelFormat = SCM_FID_PixelFormat;
constexpr uint64_t kSensorShutterMode = SCM_FID_SensorShutterMode;

// The sensor layer of the kit camera: the default handlers, with pixel
// format, shutter mode and header black level kept in the definition.
int32_t KitSetU32PixelFormat(SAL_Context* sal, uint32_t value) {
  sal->definition.PixelFormat.value = value;
  return GC_ERR_SUCCESS;
}
int32_t KitSetShutterMode(SAL_Context* sal, uint32_t value) {
  sal->definition.SensorShutterMode.value = value;
  return GC_ERR_SUCCESS;
}
void KitSensorFill(SAL_Context* sal) {
  SAL_Default_Fill_Handlers(sal);
  SAL_Handlers& h = sal->handlers;
  h.SetPixelFormat = KitSetU32PixelFormat;
  h.IsPixelFormat_Settable = KitAccept;
  h.SetSensorShutterMode = KitSetShutterMode;
  h.IsSensorShutterMode_Settable = KitAccept;
  h.SetHeaderBlackLevelOffset = KitSetHeaderBlackLevel;
  SAL_CameraDefinition& d = sal->definition;
  d.PixelFormat.value = SAL_PFNC_Mono12;
  d.PixelFormat.available = 1;
  d.SensorShutterMode.value = 1;
  d.SensorShutterMode.available = 1;
  d.SensorBitDepth.value = 12;
  d.SensorBitDepth.available = 1;
}

struct MergeValues {
  double gain_ratio, lg_black, hg_black, hg_range, lg_range;
  uint32_t target_bl;
};

class ScmKitGpixel : public ::testing::Test {
 protected:
  ScmKitGpixel() : flash_(kvtest::TableXml({{"SensCalib", FAL_FILE_SENS_CALIB, 0x100000, 0, 0x100000, 0}})) {}

  void TearDown() override {
    for (BUFFER_HANDLE b : buffers_) FGTL_RevokeBuffer(h_, b, nullptr, nullptr);
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }

  void StoreCalibration(const std::string& document) {
    FAL_Context* files = &flash_.partitions;
    ASSERT_EQ(files->handlers.SetFileSelector(files, FAL_FILE_SENS_CALIB), GC_ERR_SUCCESS);
    ASSERT_EQ(FAL_WriteBufferToSelectedFile(files, reinterpret_cast<const uint8_t*>(document.data()),
                                            static_cast<uint32_t>(document.size())),
              GC_ERR_SUCCESS);
  }

  // Opens the camera the way the PCIe enumerator does for a Gpixel sensor:
  // the Gpixel set filled, Open after the sensor layer is up.
  void Build(uint32_t model_id, uint32_t sensor_type) {
    ASSERT_EQ(flash_.init_result, GC_ERR_SUCCESS);
    camera_ = model_.AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    fakehw::CalSetup setup;
    setup.attributes = {model_id, sensor_type, 3, 1, 0, 0};
    setup.fill_sal = KitSensorFill;
    setup.fill_dal = DAL_PCIe_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    setup.device_record_size = sizeof(DAL_PCIe_Device);
    setup.before_check = [](CAL_Context* cal) -> int32_t {
      ScmSensorGPIXEL_Fill_Handlers(&cal->SCM_ctx);
      return GC_ERR_SUCCESS;
    };
    FAL_Context* files = &flash_.partitions;
    setup.after_check = [files](CAL_Context* cal) -> int32_t {
      // The calibration files of this camera live in the test flash.
      cal->SCM_ctx.fal = files;
      return cal->SCM_ctx.handlers.Open(&cal->SCM_ctx);
    };
    setup.at_release = [](CAL_Context* cal, bool) {
      if (cal->SCM_ctx.handlers.Close != nullptr) cal->SCM_ctx.handlers.Close(&cal->SCM_ctx);
      cal->DAL_ctx.handlers.DataStreamClose(&cal->DAL_ctx);
      PCIe_ReleaseDevice(&cal->DAL_ctx);
      // The camera's close releases what the calibration data unit made.
      CHF_ReleaseContext(&cal->CHF_ctx);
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
    EXPECT_EQ(size, sizeof(double));
    return value;
  }
  void ExpectMerge(const MergeValues& v) {
    EXPECT_NEAR(Info(1004), v.gain_ratio, 1e-5);
    EXPECT_EQ(Info(1041), v.lg_black);
    EXPECT_EQ(Info(1042), v.hg_black);
    EXPECT_EQ(Info(1043), v.hg_range);
    EXPECT_EQ(Info(1044), v.lg_range);
    EXPECT_EQ(cal_->SAL_ctx.definition.HeaderBlackLevelOffset.value, v.target_bl);
  }
  ScmCorrector* Merge() {
    ScmCorrector* merge = nullptr;
    return SCM_GetCorrectorByType(&cal_->SCM_ctx, SCM_CORRECTOR_LGHG_MERGE, &merge) == GC_ERR_SUCCESS
               ? merge
               : nullptr;
  }

  kvtest::FlashCamera flash_;
  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  CAL_Context* cal_ = nullptr;
  std::unique_ptr<pcietest::PcieMemory> memory_;
  std::vector<BUFFER_HANDLE> buffers_;
};

TEST_F(ScmKitGpixel, WithoutCalibrationFileTheBuiltInDocumentFollowsTheWrites) {
  Build(kScientificModel, 4);
  ScmCorrector* merge = Merge();
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->enabled, 1);

  // Document C: shutter mode 1 at 12 bits in 12-bit pixels.
  ASSERT_EQ(Write(kPixelFormat, SAL_PFNC_Mono12), GC_ERR_SUCCESS);
  ExpectMerge({20, 100, 100, 3800, 3900, 64});
  // Shutter mode 0: the other mode of the document.
  ASSERT_EQ(Write(kSensorShutterMode, 0), GC_ERR_SUCCESS);
  ExpectMerge({6.1, 100, 200, 800, 900, 16});
  // 16-bit pixels: the levels move up by four bits; the ratio stays.
  ASSERT_EQ(Write(kPixelFormat, SAL_PFNC_Mono16), GC_ERR_SUCCESS);
  ExpectMerge({6.1, 1600, 3200, 12800, 14400, 256});
}

TEST_F(ScmKitGpixel, CalibrationFileIsUsedWhenPresent) {
  StoreCalibration(scmtest::Doc(
      scmtest::Mode(scmtest::Cond("ShutterType", "0", "0"),
                    scmtest::Const("gain_ratio", "3.5") + scmtest::Const("lg_black", "11") +
                        scmtest::Const("hg_black", "22") + scmtest::Const("lg_range", "1100") +
                        scmtest::Const("hg_range", "2200") + scmtest::Const("target_bl", "33")),
      "lghg_merge_calibration"));
  Build(kScientificModel, 39);
  ScmCorrector* merge = Merge();
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->enabled, 1);

  ASSERT_EQ(Write(kSensorShutterMode, 0), GC_ERR_SUCCESS);
  ExpectMerge({3.5, 11, 22, 2200, 1100, 33});
  // Another pixel format: the file's values at the new depth.
  ASSERT_EQ(Write(kPixelFormat, SAL_PFNC_Mono16), GC_ERR_SUCCESS);
  ExpectMerge({3.5, 176, 352, 35200, 17600, 528});
  // A mode the file does not hold: the update fails, the write does not,
  // and the values sent before stay.
  ASSERT_EQ(Write(kSensorShutterMode, 1), GC_ERR_SUCCESS);
  ExpectMerge({3.5, 176, 352, 35200, 17600, 528});
}

TEST_F(ScmKitGpixel, ImageCorrectionValuesOnlyOnScientificModels) {
  const struct {
    uint32_t model;
    int32_t type_write;  // writing the correction type under selector 0
    int32_t row_write;   // switching the row correction on under selector 12
  } kCases[] = {{kScientificModel, GC_ERR_SUCCESS, GC_ERR_NOT_IMPLEMENTED},
                {kOtherModel, GC_ERR_NOT_IMPLEMENTED, GC_ERR_NOT_IMPLEMENTED}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    Build(c.model, 4);
    ASSERT_EQ(Write(SCM_FID_ImageCorrectionSelector, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteFloat(SCM_FID_ImageCorrectionValue, 7.0f), c.type_write);
    float value = -5.0f;
    EXPECT_EQ(ReadFloat(SCM_FID_ImageCorrectionValue, &value), c.type_write);
    if (c.type_write == GC_ERR_SUCCESS) {
      EXPECT_EQ(value, 7.0f);
    }
    // The scientific model reaches the sensor handler's row correction,
    // which fails on the kit camera (its configuration page has no layout
    // the calibration-data unit knows); the other model is refused before.
    ASSERT_EQ(Write(SCM_FID_ImageCorrectionSelector, 12), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteFloat(SCM_FID_ImageCorrectionValue, 1.0f), c.row_write);
    TearDown();
    buffers_.clear();
    fd_ = -1;
  }
}

}  // namespace

}  // namespace test_scm_kit_gpixel_test
