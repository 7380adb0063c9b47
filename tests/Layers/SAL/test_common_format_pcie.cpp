// The image format of the common sensor handlers on a PCIe camera of the
// kit's driver model, built in the kit's CAL harness and driven through
// FGTL_WritePort and FGTL_ReadPort: pixel format, width and horizontal
// offset reach the camera logic's registers and move the increments and
// ranges that the port reads back.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace test_common_format_pcie_test {
namespace {

using sal_common_pcie::kAttributes;
using sal_common_pcie::kBoardUnit;

constexpr uint32_t kIncOffset = 0xC;  // increment register of a feature

const uint32_t kFormats[] = {SAL_PFNC_Mono8, SAL_PFNC_Mono10p};

int32_t StoreHeight(SAL_Context* ctx, uint32_t v) {
  ctx->definition.Height.value = v;
  return GC_ERR_SUCCESS;
}
int32_t StoreOffsetY(SAL_Context* ctx, uint32_t v) {
  ctx->definition.OffsetY.value = v;
  return GC_ERR_SUCCESS;
}

// Defaults, a 2048 x 1024 sensor with a 1000 x 100 region, the common fill
// and the sensor file's height and vertical offset setters.
void FillSensorLayer(SAL_Context* ctx) {
  SAL_Default_Fill_Handlers(ctx);
  SAL_CameraDefinition& d = ctx->definition;
  d.PixelFormat.available = 1;
  d.PixelFormat.list = kFormats;
  d.PixelFormat.count = 2;
  d.PixelFormat.value = SAL_PFNC_Mono8;
  sal_common_pcie::SetSensorWindow(d, 8);
  SAL_Common_Fill_Handlers(ctx);
  ctx->handlers.SetHeight = StoreHeight;
  ctx->handlers.SetOffsetY = StoreOffsetY;
}

class SalCommonFormatOnPcie : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = model_.AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    const fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, FillSensorLayer);
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    sal_ = &harness_.cal()->SAL_ctx;
  }
  void TearDown() override {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }

  uint32_t Reg(uint32_t address) { return camera_->board.Get(kBoardUnit, address); }
  int32_t Write(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  uint32_t Read(uint64_t address) {
    uint32_t value = 0xFFFFFFFF;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, address, &value, &size)) << std::hex << address;
    return value;
  }

  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  SAL_Context* sal_ = nullptr;
};

TEST_F(SalCommonFormatOnPcie, PixelFormatWidthAndOffsetMoveIncrementsAndRanges) {
  // Mono10p packs 32 pixels to a group on this path: at width 1000 the
  // height steps by 4.
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_PixelFormat, SAL_PFNC_Mono10p));
  EXPECT_EQ(SAL_PFNC_Mono10p, Read(FGenTL_FID_PixelFormat));
  EXPECT_EQ(Reg(SAL_REG_PACKING), 8u);
  EXPECT_EQ(4u, Read(FGenTL_FID_Height + kIncOffset));
  EXPECT_EQ(8u, Read(FGenTL_FID_Width + kIncOffset));
  EXPECT_EQ(Reg(SAL_REG_IMAGE_SIZE), 1000u * 100u * 10u / 64u);
  EXPECT_EQ(1048u, Read(FGenTL_FID_OffsetX_Max));

  // A narrower region: the height is free again and the offset may grow.
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_Width, 512));
  EXPECT_EQ(512u, Read(FGenTL_FID_Width));
  EXPECT_EQ(1u, Read(FGenTL_FID_Height + kIncOffset));
  EXPECT_EQ(1536u, Read(FGenTL_FID_OffsetX_Max));
  EXPECT_EQ(Reg(SAL_REG_CROP), 64u << 16);
  EXPECT_EQ(Reg(SAL_REG_LINE_LENGTH), 256u);
  EXPECT_EQ(Reg(SAL_REG_IMAGE_SIZE), 512u * 100u * 10u / 64u);

  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_OffsetX, 64));
  EXPECT_EQ(64u, Read(FGenTL_FID_OffsetX));
  EXPECT_EQ(1984u, Read(FGenTL_FID_Width_Max));
  EXPECT_EQ(Reg(SAL_REG_CROP), (72u << 16) | 8u);

  // Values off the increments are refused through the port.
  KvLogQuietScope quiet;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, Write(FGenTL_FID_Width, 516));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, Write(FGenTL_FID_OffsetX, 60));
  EXPECT_EQ(512u, Read(FGenTL_FID_Width));
  EXPECT_EQ(64u, Read(FGenTL_FID_OffsetX));
}

TEST_F(SalCommonFormatOnPcie, EachIsRefusedWhileAcquisitionRuns) {
  const uint32_t packing = Reg(SAL_REG_PACKING);
  const uint32_t crop = Reg(SAL_REG_CROP);
  sal_->acquisition_running = 1;
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, Write(FGenTL_FID_PixelFormat, SAL_PFNC_Mono10p));
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, Write(FGenTL_FID_Width, 512));
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, Write(FGenTL_FID_OffsetX, 64));
    // The handlers refuse as well when called past the port.
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_Common_SetPixelFormat(sal_, SAL_PFNC_Mono10p));
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_Common_SetWidth(sal_, 512));
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_Common_SetOffsetX(sal_, 64));
  }
  sal_->acquisition_running = 0;
  EXPECT_EQ(SAL_PFNC_Mono8, Read(FGenTL_FID_PixelFormat));
  EXPECT_EQ(1000u, Read(FGenTL_FID_Width));
  EXPECT_EQ(0u, Read(FGenTL_FID_OffsetX));
  EXPECT_EQ(Reg(SAL_REG_PACKING), packing);
  EXPECT_EQ(Reg(SAL_REG_CROP), crop);
}

}  // namespace

}  // namespace test_common_format_pcie_test
