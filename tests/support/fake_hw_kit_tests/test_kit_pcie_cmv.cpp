// The kit's PCIe cameras of the CMV4000 models: the CMV sensor, the clock
// manager and the stream status on the register board, reached through the
// PCIe back end's own register slots; the firmware version word with or
// without enhanced sensor training.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_kit_pcie_cmv_test {
namespace {

using fakehw::Board;
using fakehw::CmvChip;
using fakehw::VirtualClock;
using W = CmvChip::RegWrite;

constexpr uint32_t kBusy = 0x80000000u;

// The camera's DAL context as the PCIe enumerator builds it, over the kit
// camera's device node.
class KitDal {
 public:
  explicit KitDal(fakehw::PcieKitCamera& camera) {
    fd_ = DAL_PCIe_GetDriver()->open(camera.camera().node.c_str(),
                                     O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    dev_ = static_cast<DAL_PCIe_Device*>(std::calloc(1, sizeof(DAL_PCIe_Device)));
    ctx_->device_ctx = &dev_->common;
    ctx_->os_driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    DAL_PCIe_Fill_Handlers(ctx_);
  }
  ~KitDal() {
    PCIe_ReleaseDevice(ctx_);
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    std::free(dev_);
    std::free(ctx_);
  }
  KitDal(const KitDal&) = delete;
  KitDal& operator=(const KitDal&) = delete;
  DAL_Context* ctx() { return ctx_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  DAL_Context* ctx_ = nullptr;
  DAL_PCIe_Device* dev_ = nullptr;
};

TEST(KitPcieCmv, Cmv4000ModelsCarryTheChipAndOthersDoNot) {
  struct Case {
    uint32_t model_id;
    bool chip;
  };
  const Case cases[] = {{194, true}, {248, true}, {1005, true}, {2030, true}, {133, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model_id, &data, nullptr));
    EXPECT_EQ(c.chip, fakehw::IsPcieCmv4000Model(data));
    fakehw::PcieKitCamera camera(data);
    EXPECT_EQ(c.chip, camera.cmv_chip() != nullptr);
    // The CMV4000 stream logic reports a started stream as stopped while
    // acquisition is off; other cameras read back the word written.
    Board& board = camera.camera().board;
    uint32_t word = 0;
    ASSERT_TRUE(board.WriteReg(0, 46, 0));
    ASSERT_TRUE(board.Read(0, 46, &word));
    EXPECT_EQ(c.chip ? 1u : 0u, word & 1u);
  }
}

TEST(KitPcieCmv, TheChipAnswersThroughTheCameraRegistersOfTheDal) {
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(194, &data, nullptr));
  EXPECT_EQ(16u, data.output_channels);  // the CMV4000 definition's default
  VirtualClock clock;
  fakehw::PcieKitCamera camera(data);
  camera.camera().board.AttachClock(&clock);
  CmvChip* chip = camera.cmv_chip();
  ASSERT_NE(nullptr, chip);
  KitDal dal(camera);
  ASSERT_GE(dal.fd(), 0);
  DAL_Handlers& h = dal.ctx()->handlers;

  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 64, CmvChip::ReadWord(8, 73)));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 64, &word));
  EXPECT_EQ(8u, word & 0xFFu);  // the frame overhead the camera starts with
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 64, CmvChip::WriteWord(8, 86, 14)));
  EXPECT_EQ((std::vector<W>{{86, 14}}), chip->writes());

  // The first training locks with the 16-channel word.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 65, 3));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 65, 1));
  clock.Advance(1);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 65, &word));
  EXPECT_EQ(1u, word & 1u);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 66, &word));
  EXPECT_EQ(0x1FFFFu, word);
  camera.camera().board.DetachClock();
}

TEST(KitPcieCmv, ChosenChipOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  options.cmv_chip = CmvChip::Options{};
  options.cmv_chip->stuck_busy = true;
  auto camera = fakehw::PresentPcieKitCamera(249, {}, options);
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;
  uint32_t word = 0;
  ASSERT_TRUE(board.Read(0, 64, &word));
  EXPECT_EQ(kBusy, word & kBusy);
}

TEST(KitPcieCmv, FirmwareWithOrWithoutEnhancedTraining) {
  for (bool enhanced : {true, false}) {
    SCOPED_TRACE(enhanced);
    fakehw::PcieKitOptions options;
    options.enhanced_training = enhanced;
    auto camera = fakehw::PresentPcieKitCamera(194, {}, options);
    ASSERT_NE(nullptr, camera);
    KitDal dal(*camera);
    ASSERT_EQ(GC_ERR_SUCCESS, PCIe_BuildCameraCapabilities(dal.ctx()));
    EXPECT_EQ(enhanced ? 1u : 0u, dal.ctx()->handlers.HasCapability(dal.ctx(), 4));
    // Streaming and the capabilities before enhanced training stay.
    EXPECT_EQ(1u, dal.ctx()->handlers.HasCapability(dal.ctx(), 1));
    EXPECT_EQ(1u, dal.ctx()->handlers.HasCapability(dal.ctx(), 2));
  }
}

}  // namespace
}  // namespace test_kit_pcie_cmv_test
