// Acquisition start and stop, and the connection status, of a PCIe camera
// whose select is the defaults, the common fill and the PCIe common fill, on
// the PCIe back end over the kit's driver model, driven through
// FGTL_WritePort and FGTL_ReadPort.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_common_init_pcie_test {
namespace {

using sal_common_pcie::kAttributes;
using sal_common_pcie::kBoardUnit;

constexpr uint32_t kDmaControl = 0;  // bit 10: transport idle
constexpr uint32_t kTransportIdle = 0x400;

void FillSensorLayer(SAL_Context* ctx) {
  SAL_Default_Fill_Handlers(ctx);
  SAL_Common_Fill_Handlers(ctx);
  SAL_PCIe_Common_Fill_Handlers(ctx);
}

class CommonAcquisitionOnPcie : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = model_.AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    const fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, FillSensorLayer, false);
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    sal_ = &harness_.cal()->SAL_ctx;
    board().Set(kBoardUnit, kDmaControl, kTransportIdle);
  }
  void TearDown() override {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }

  fakehw::Board& board() { return camera_->board; }
  uint32_t Reg(uint32_t address) { return board().Get(kBoardUnit, address); }
  int32_t Command(uint64_t address) {
    uint32_t value = 1;
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }

  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  SAL_Context* sal_ = nullptr;
};

TEST_F(CommonAcquisitionOnPcie, StartSetsBitZeroAndStopReturnsOnceTheStreamStopped) {
  // Virtual time for this thread while the test body runs (the harness
  // closes on real time).
  fakehw::VirtualClock clock;
  board().Set(kBoardUnit, SAL_REG_ACQUISITION_CONTROL, 0x6);  // exposure mode 3
  ASSERT_EQ(GC_ERR_SUCCESS, Command(FGenTL_FID_AcquisitionStart));
  EXPECT_EQ(Reg(SAL_REG_ACQUISITION_CONTROL), 0x7u);
  EXPECT_EQ(board().WritesTo(kBoardUnit, SAL_REG_STREAM_CONTROL), (std::vector<uint32_t>{0}));
  EXPECT_EQ(sal_->acquisition_running, 1);

  // The board raises register 46 bit 0 250 ms into the stop.
  board().AttachClock(&clock);
  const uint32_t began = clock.Now();
  board().After(250, [](fakehw::Board& b) { b.Set(kBoardUnit, SAL_REG_STREAM_CONTROL, 1); });
  ASSERT_EQ(GC_ERR_SUCCESS, Command(FGenTL_FID_AcquisitionStop));
  EXPECT_GE(clock.Now() - began, 250u);
  EXPECT_LT(clock.Now() - began, 350u);
  board().DetachClock();
  EXPECT_EQ(Reg(SAL_REG_ACQUISITION_CONTROL), 0x6u);
  EXPECT_EQ(sal_->acquisition_running, 0);
}

TEST_F(CommonAcquisitionOnPcie, AStreamThatNeverStopsTimesOutAndTheAcquisitionStaysRunning) {
  fakehw::VirtualClock clock;
  ASSERT_EQ(GC_ERR_SUCCESS, Command(FGenTL_FID_AcquisitionStart));
  const uint32_t began = clock.Now();
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(GC_ERR_TIMEOUT, Command(FGenTL_FID_AcquisitionStop));
  }
  EXPECT_GE(clock.Now() - began, 5000u);
  EXPECT_LT(clock.Now() - began, 5100u);
  EXPECT_EQ(sal_->acquisition_running, 1);
  EXPECT_EQ(Reg(SAL_REG_ACQUISITION_CONTROL) & 1u, 0u);
}

// The existence check of the camera API reads the connection status with
// its own value 1 in the buffer; the PCIe back end answers without writing,
// so a camera that is plugged in stays connected.
TEST_F(CommonAcquisitionOnPcie, APluggedInCameraReadsAsConnected) {
  int32_t status = 1;
  size_t size = sizeof(status);
  ASSERT_EQ(GC_ERR_SUCCESS,
            FGTL_ReadPort(h_, FGenTL_FID_DeviceConnectionStatus, &status, &size));
  EXPECT_EQ(status, 1);
}

}  // namespace

}  // namespace test_common_init_pcie_test
