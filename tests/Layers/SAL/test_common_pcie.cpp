// The common sensor handlers on a PCIe camera of the kit's driver model,
// built in the kit's CAL harness and driven through FGTL_WritePort and
// FGTL_ReadPort: each feature reaches the camera register behind it on the
// board (register number as address, unit 0 behind the driver) and reads
// back from it.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace test_common_pcie_test {
namespace {

using sal_common_pcie::kAttributes;
using sal_common_pcie::kBoardUnit;

// The definition keeps a pointer to this array, and FillSensorLayer sets its length by hand as 4,
// so an entry added here needs a new count there too.
const uint32_t kResetSources[] = {0, 17, 19, 30};

// Defaults, a small definition and the common fill, as a model select
// builds the table.
void FillSensorLayer(SAL_Context* ctx) {
  // The common fill comes last because it follows both the defaults and the definition; where both
  // fills set the same handler, the common one stays.
  SAL_Default_Fill_Handlers(ctx);
  SAL_CameraDefinition& d = ctx->definition;
  d.LineSelector.available = 1;
  d.TriggerSelector.available = 1;
  d.UserOutputSelector.available = 1;
  d.UserOutputValueAllMask.available = 1;
  d.TimestampResetSource.available = 1;
  d.TimestampResetSource.list = kResetSources;
  d.TimestampResetSource.count = 4;
  // The range 0 to 1000 covers every delay the tests write (0.05, 10 and 20), so a refused 20.0
  // can't be blamed on the range.
  d.TriggerDelay.available = 1;
  d.TriggerDelay.min = 0.0f;
  d.TriggerDelay.max = 1000.0f;
  SAL_Common_Fill_Handlers(ctx);
}

// GoogleTest builds a new fixture for each test, so register contents and the acquisition flag
// don't carry over from one test to the next.
class SalCommonOnPcie : public ::testing::Test {
 protected:
  // The camera has to exist before the open, which uses its node name, and the open descriptor
  // then goes into the CAL setup. A failed ASSERT here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    camera_ = model_.AddCamera(0x2301);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    const fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, FillSensorLayer);
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    sal_ = &harness_.cal()->SAL_ctx;
  }
  // The harness closes first because its setup was built on the descriptor. The check on fd_
  // covers an open that failed and left a negative value.
  void TearDown() override {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }

  fakehw::Board& board() { return camera_->board; }
  // Looks at the board directly, without the port, so a setter and getter that are wrong in the
  // same way can't hide each other.
  uint32_t Reg(uint32_t address) { return board().Get(kBoardUnit, address); }

  // Returns the code unchecked, so the same helper serves for accepted writes and for expected
  // refusals.
  int32_t Write(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  // Passes the four bytes of the float itself. Sent through Write, 0.05f would be converted to the
  // integer 0.
  int32_t WriteFloat(uint64_t address, float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  int32_t Command(uint64_t address) { return Write(address, 1); }
  // The starting value of all ones exposes a read that reports success without filling the output.
  // EXPECT is used because ASSERT can't stand in a function that returns a value.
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

  // Declared before harness_, so the model is destroyed after it.
  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  // Borrowed from the harness's CAL object, and usable only between Open and Close.
  SAL_Context* sal_ = nullptr;
};

TEST_F(SalCommonOnPcie, LineFeaturesRoundTripThroughTheLineRegisters) {
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_LineSelector, 21));
  EXPECT_EQ(Reg(SAL_REG_SELECTORS) & 0x3000Fu, 5u | (1u << 16));
  EXPECT_EQ(21u, Read(FGenTL_FID_LineSelector));

  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_LineSelector, 4));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_LineMode, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_LineInverter, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_LineSource, 8));
  // Mode, inverter and source share this register. Comparing the whole word, 0x80000033, shows
  // that no write wiped out an earlier one; source 8 is stored as 12 from bit 2 up.
  EXPECT_EQ(Reg(SAL_REG_LINE), 0x80000000u | (12u << 2) | 3u);
  EXPECT_EQ(1u, Read(FGenTL_FID_LineMode));
  EXPECT_EQ(1u, Read(FGenTL_FID_LineInverter));
  EXPECT_EQ(8u, Read(FGenTL_FID_LineSource));
  EXPECT_EQ(0u, Read(FGenTL_FID_LineFormat));  // type 3, line 4

  // The camera drives lines 4 and 6 high.
  board().Set(kBoardUnit, SAL_REG_LINE, Reg(SAL_REG_LINE) | (1u << 11) | (1u << 13));
  EXPECT_EQ(1u, Read(FGenTL_FID_LineStatus));
  EXPECT_EQ((1u << 4) | (1u << 6), Read(FGenTL_FID_LineStatusAll));
  // Clearing the register behind the handlers' back proves that the getters read the camera and
  // not a cached value.
  board().Set(kBoardUnit, SAL_REG_LINE, 0);
  EXPECT_EQ(0u, Read(FGenTL_FID_LineMode));
  EXPECT_EQ(0u, Read(FGenTL_FID_LineStatus));

  // Refusals come back through the port unchanged.
  KvLogQuietScope quiet;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, Write(FGenTL_FID_LineSource, 3));
}

TEST_F(SalCommonOnPcie, TriggerFeaturesRoundTripAndDelayIsRefusedWhileAcquiring) {
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_TriggerSelector, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_TriggerMode, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_TriggerActivation, 3));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_TriggerOverlap, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_TriggerSource, 17));
  EXPECT_EQ((Reg(SAL_REG_SELECTORS) >> 4) & 0xFu, 2u);
  // Mode is bit 7, activation 3 starts at bit 4 and overlap 2 at bit 8. Source 17 is split into 1
  // in the low bits and bit 11 for the 16, giving 0xAB1 in total.
  EXPECT_EQ(Reg(SAL_REG_TRIGGER), (1u << 7) | (3u << 4) | (2u << 8) | 1u | (1u << 11));
  EXPECT_EQ(2u, Read(FGenTL_FID_TriggerSelector));
  EXPECT_EQ(1u, Read(FGenTL_FID_TriggerMode));
  EXPECT_EQ(3u, Read(FGenTL_FID_TriggerActivation));
  EXPECT_EQ(2u, Read(FGenTL_FID_TriggerOverlap));
  EXPECT_EQ(17u, Read(FGenTL_FID_TriggerSource));

  ASSERT_EQ(GC_ERR_SUCCESS, WriteFloat(FGenTL_FID_TriggerDelay, 0.05f));
  EXPECT_EQ(Reg(SAL_REG_TRIGGER_DELAY), 0x8000000Du);
  // The read-back need not equal the request. Both pairs here fit (count + 7) x 0.004: (13 + 7)
  // gives 0.08 and (2493 + 7) gives 10.
  EXPECT_FLOAT_EQ(0.08f, ReadFloat(FGenTL_FID_TriggerDelay));
  ASSERT_EQ(GC_ERR_SUCCESS, WriteFloat(FGenTL_FID_TriggerDelay, 10.0f));
  EXPECT_EQ(Reg(SAL_REG_TRIGGER_DELAY), 0x80000000u | 2493u);
  EXPECT_FLOAT_EQ(10.0f, ReadFloat(FGenTL_FID_TriggerDelay));

  ASSERT_EQ(GC_ERR_SUCCESS, Command(FGenTL_FID_TriggerSoftware));
  EXPECT_NE(Reg(SAL_REG_TRIGGER) & (1u << 10), 0u);

  // As the acquisition start leaves it.
  sal_->acquisition_running = 1;
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, WriteFloat(FGenTL_FID_TriggerDelay, 20.0f));
    // The mode has no guard of the bridge; its handler refuses.
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, Write(FGenTL_FID_TriggerMode, 0));
  }
  // The refused writes left the registers alone: the count is still that of 10.0 and mode bit 7 is
  // still set. Reading the delay stays allowed during acquisition.
  EXPECT_EQ(Reg(SAL_REG_TRIGGER_DELAY), 0x80000000u | 2493u);
  EXPECT_EQ(Reg(SAL_REG_TRIGGER) & (1u << 7), 1u << 7);
  EXPECT_FLOAT_EQ(10.0f, ReadFloat(FGenTL_FID_TriggerDelay));
  sal_->acquisition_running = 0;
  // Delay called directly while running refuses as well.
  sal_->acquisition_running = 1;
  {
    KvLogQuietScope quiet;
    // Skips the port, so the refusal must come from the handler's own check.
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, SAL_Common_SetTriggerDelay(sal_, 20.0f));
  }
  sal_->acquisition_running = 0;
}

TEST_F(SalCommonOnPcie, UserOutputFeaturesRoundTripThroughRegister29) {
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_UserOutputValueAllMask, 0x00F0));
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_UserOutputSelector, 3));
  // Drops the writes of the mask and selector, leaving only those made by the value setter for the
  // comparison below.
  board().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_UserOutputValue, 1));
  // The upper half is the mask and the lower half the values. Selector 3 means bit 2: the mask is
  // narrowed to 0x0004, the bit is set, then the mask 0x00F0 is restored with the value kept.
  EXPECT_EQ(board().WritesTo(kBoardUnit, SAL_REG_USER_OUTPUTS),
            (std::vector<uint32_t>{0x00040000u, 0x00040004u, 0x00F00004u}));
  EXPECT_EQ(1u, Read(FGenTL_FID_UserOutputValue));
  EXPECT_EQ(3u, Read(FGenTL_FID_UserOutputSelector));
  EXPECT_EQ(0x00F0u, Read(FGenTL_FID_UserOutputValueAllMask));

  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_UserOutputValueAll, 0x0009));
  // The values are stored as given: 0x0009 lies wholly outside the mask 0x00F0 and still arrives.
  EXPECT_EQ(Reg(SAL_REG_USER_OUTPUTS), 0x00F00009u);
  EXPECT_EQ(0x0009u, Read(FGenTL_FID_UserOutputValueAll));
  EXPECT_EQ(0u, Read(FGenTL_FID_UserOutputValue));  // output code 2 is low now
}

TEST_F(SalCommonOnPcie, TimestampFeaturesReachTheLatchAndTheResetRegister) {
  // A count above 32 bits, so a read that lost the upper word would fail. Each tick is worth 4 ns.
  uint64_t ticks = (uint64_t{3} << 32) | 0x10u;
  fakehw::InstallTimestampLatch(board(), kBoardUnit, [&] { return ticks; });
  uint64_t ns = 0;
  size_t size = sizeof(ns);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, FGenTL_FID_TimeStamp, &ns, &size));
  EXPECT_EQ(ns, ticks * 4);

  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_TimestampResetSource, 30));
  EXPECT_EQ(Reg(SAL_REG_TIMESTAMP_RESET), 3u | (1u << 12));
  EXPECT_EQ(30u, Read(FGenTL_FID_TimestampResetSource));
  ASSERT_EQ(GC_ERR_SUCCESS, Command(FGenTL_FID_TimestampReset));
  // The reset command adds bit 7 and must keep the source chosen before it.
  EXPECT_EQ(Reg(SAL_REG_TIMESTAMP_RESET), 3u | (1u << 7) | (1u << 12));

  // The firmware version of the model's register 11.
  char text[16] = {};
  // Set again because size still belongs to the 8-byte timestamp read.
  size = sizeof(text);
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, FGenTL_FID_DeviceFirmwareVersion, text, &size));
  EXPECT_STREQ(text, "23.01");
}

}  // namespace

}  // namespace test_common_pcie_test
