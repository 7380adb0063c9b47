// The Sony IMX common handlers on a PCIe camera of the kit's driver model
// with the kit's sensor chip behind the register-66 mailbox, built in the
// kit's CAL harness and driven through FGTL_WritePort and FGTL_ReadPort:
// window, gain and readout direction reach the sensor's registers, and the
// changes that need a stopped sensor are refused while acquisition runs.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx_common_pcie_test {
namespace {

using sal_common_pcie::kAttributes;  // sensor type 30: the IMX250 group
using sal_common_pcie::kBoardUnit;
using Write = fakehw::SensorChip::WriteRecord;

// The IMX250 group's sensor registers.
constexpr uint32_t kGainLow = 0x204;
constexpr uint32_t kGainHigh = 0x205;
constexpr uint32_t kHold = 0x208;
constexpr uint32_t kDirection = 0x20E;
constexpr uint32_t kOffsetLow = 0x512;
constexpr uint32_t kOffsetHigh = 0x513;
constexpr uint32_t kHeightLow = 0x516;
constexpr uint32_t kHeightHigh = 0x517;

const uint32_t kFormats[] = {SAL_PFNC_Mono8};
const uint32_t kGainSelectors[] = {0, 1, 2};

int32_t StoreExposure(SAL_Context* ctx, float value) {
  ctx->definition.ExposureTime.value = value;
  return GC_ERR_SUCCESS;
}

// Defaults, a 2048 x 1024 sensor showing 1000 x 100, the common, PCIe and
// IMX common fills and the sensor file's exposure setter, as a model select
// builds the table.
void FillSensorLayer(SAL_Context* ctx) {
  SAL_Default_Fill_Handlers(ctx);
  SAL_CameraDefinition& d = ctx->definition;
  d.PixelFormat.available = 1;
  d.PixelFormat.list = kFormats;
  d.PixelFormat.count = 1;
  d.PixelFormat.value = SAL_PFNC_Mono8;
  sal_common_pcie::SetSensorWindow(d, 1);
  sal_common_pcie::SetRange(d.UserHeaderAddr, 0, 31, 1);  // the device mode id goes into a header word
  d.GainSelector.available = 1;
  d.GainSelector.list = kGainSelectors;
  d.GainSelector.count = 3;
  d.Gain.available = 1;
  d.Gain.max = 48.0f;
  d.ReverseX.available = 1;
  d.ReverseY.available = 1;
  d.TestPattern.available = 1;
  d.ExposureTime.available = 1;
  d.ExposureTime.value = 100.0f;
  SAL_Common_Fill_Handlers(ctx);
  SAL_PCIe_Common_Fill_Handlers(ctx);
  SAL_IMX_Common_Fill_Handlers(ctx);
  ctx->handlers.SetExposureTime = StoreExposure;
}

class ImxCommonOnPcie : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = model_.AddCamera(0x2301);
    chip_ = fakehw::InstallSensorChip(camera_->board, kBoardUnit, {});
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    const fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, FillSensorLayer);
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    sal_ = &harness_.cal()->SAL_ctx;
    chip_->ClearWrites();
  }
  void TearDown() override {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }

  int32_t WritePort(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  int32_t WriteFloat(uint64_t address, float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  uint32_t Read(uint64_t address) {
    uint32_t value = 0xFFFFFFFF;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, address, &value, &size)) << std::hex << address;
    return value;
  }
  float ReadFloat(uint64_t address) {
    float value = -1.0f;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, address, &value, &size)) << std::hex << address;
    return value;
  }
  // The sensor writes since the last call.
  std::vector<Write> TakeWrites() {
    std::vector<Write> writes = chip_->writes();
    chip_->ClearWrites();
    return writes;
  }

  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  std::shared_ptr<fakehw::SensorChip> chip_;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  SAL_Context* sal_ = nullptr;
};

TEST_F(ImxCommonOnPcie, HeightAndOffsetReachTheSensorsWindowRegisters) {
  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_Height, 500));
  // Height 500 = 0x1F4; the window starts at sensor row 1024 - 500 = 524.
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{kHeightLow, 0xF4},
                                              {kHeightHigh, 0x01},
                                              {kOffsetLow, 0x0C},
                                              {kOffsetHigh, 0x02}}));
  EXPECT_EQ(500u, Read(FGenTL_FID_Height));

  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_OffsetY, 24));
  // Sensor row 1024 - 500 - 24 = 500 = 0x1F4.
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{kOffsetLow, 0xF4}, {kOffsetHigh, 0x01}}));
  EXPECT_EQ(24u, Read(FGenTL_FID_OffsetY));
  EXPECT_EQ(chip_->Reg(kHeightLow), 0xF4);
}

TEST_F(ImxCommonOnPcie, GainIsProgrammedBetweenTheHoldWrites) {
  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_GainSelector, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, WriteFloat(FGenTL_FID_Gain, 12.34f));
  EXPECT_EQ(TakeWrites(),
            (std::vector<Write>{{kHold, 1}, {kGainLow, 123}, {kGainHigh, 0}, {kHold, 0}}));
  EXPECT_FLOAT_EQ(12.3f, ReadFloat(FGenTL_FID_Gain));

  // Bit 8 of the gain word goes into the high register.
  ASSERT_EQ(GC_ERR_SUCCESS, WriteFloat(FGenTL_FID_Gain, 30.0f));
  EXPECT_EQ(TakeWrites(),
            (std::vector<Write>{{kHold, 1}, {kGainLow, 300 & 0xFF}, {kGainHigh, 1}, {kHold, 0}}));
  EXPECT_FLOAT_EQ(30.0f, ReadFloat(FGenTL_FID_Gain));
}

TEST_F(ImxCommonOnPcie, ReverseXChangesOnlyTheHorizontalBit) {
  chip_->SetReg(kDirection, 0x03);
  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_ReverseX, 1));
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{kDirection, 0x01}}));  // cleared for 1
  EXPECT_EQ(1u, Read(FGenTL_FID_ReverseX));
  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_ReverseX, 0));
  EXPECT_EQ(TakeWrites(), (std::vector<Write>{{kDirection, 0x03}}));
  EXPECT_EQ(0u, Read(FGenTL_FID_ReverseX));
}

TEST_F(ImxCommonOnPcie, PatternReverseAndRegionChangesAreRefusedWhileAcquiring) {
  // The sensor file's region handlers over a two-region table.
  SAL_Handlers& h = sal_->handlers;
  h.SetRegionSelector = SAL_IMX_Common_SetRegionSelector;
  h.SetRegionMode = SAL_IMX_Common_SetRegionMode;
  h.GetRegionMode = SAL_IMX_Common_GetRegionMode;
  h.GetHeight = SAL_IMX_Common_GetHeight;
  h.GetOffsetY = SAL_IMX_Common_GetOffsetY;
  sal_->definition.RegionSelector.available = 1;
  sal_->regions[0] = {100, 0, 1};
  sal_->regions[1] = {50, 100, 1};
  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_RegionSelector, 1));

  sal_->acquisition_running = 1;
  // The port refuses the guarded features itself; the test pattern reaches
  // its handler, which refuses it.
  constexpr const char* kPortRefusal = "FGTL_SetParam_from_CAL Acquisition is running\n";
  using Slot = int32_t (*)(SAL_Context*, uint32_t);
  const struct {
    uint64_t feature;
    uint32_t value;
    const char* handler;
    Slot slot;
    bool port_guarded;
  } changes[] = {
      {FGenTL_FID_TestPattern, 3, "SAL_IMX_Common_SetTestPattern", h.SetTestPattern, false},
      {FGenTL_FID_ReverseX, 1, "SAL_IMX_Common_SetReverseX", h.SetReverseX, true},
      {FGenTL_FID_ReverseY, 1, "SAL_IMX_Common_SetReverseY", h.SetReverseY, true},
      {FGenTL_FID_RegionMode, 0, "SAL_IMX_Common_SetRegionMode", h.SetRegionMode, true},
      {FGenTL_FID_Height, 40, "SAL_IMX_Common_SetHeight", h.SetHeight, true},
      {FGenTL_FID_OffsetY, 120, "SAL_IMX_Common_SetOffsetY", h.SetOffsetY, true},
  };
  for (const auto& change : changes) {
    const std::string refusal = std::string(change.handler) + " ERROR: acquisition is running\n";
    int32_t result = 0;
    std::string log =
        kvtest::LoggedAt(3, [&] { result = WritePort(change.feature, change.value); });
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, result) << change.handler;
    EXPECT_NE(log.find(change.port_guarded ? std::string(kPortRefusal) : refusal),
              std::string::npos)
        << log;
    // The handler refuses as well when called past the port.
    log = kvtest::LoggedAt(3, [&] { result = change.slot(sal_, change.value); });
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, result) << change.handler;
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
  }
  EXPECT_TRUE(TakeWrites().empty());
  sal_->acquisition_running = 0;
  EXPECT_EQ(1u, Read(FGenTL_FID_RegionMode));
  EXPECT_EQ(50u, Read(FGenTL_FID_Height));
  EXPECT_EQ(100u, Read(FGenTL_FID_OffsetY));
  EXPECT_EQ(0u, Read(FGenTL_FID_ReverseX));

  // Stopped, the same region change goes through to the sensor.
  ASSERT_EQ(GC_ERR_SUCCESS, WritePort(FGenTL_FID_RegionMode, 0));
  EXPECT_EQ(0u, Read(FGenTL_FID_RegionMode));
  EXPECT_EQ(chip_->Reg(0x500), 0x02);  // region 0 alone, in slot 0
}

}  // namespace
}  // namespace test_imx_common_pcie_test
