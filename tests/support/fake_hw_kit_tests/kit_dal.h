// The DAL context of a kit PCIe camera as the PCIe enumerator builds it, over
// the camera's device node: the kit tests reach the camera's registers
// through the PCIe back end's own register slots. With it, the checks the
// kit camera tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace fakehw_kit_tests {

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

// A kit PCIe camera of the model on the test thread's virtual clock,
// reached through its DAL context, for the life of the object.
class KitDalCamera {
 public:
  explicit KitDalCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : camera_(fakehw::PresentPcieKitCamera(model_id, {}, options)) {
    if (camera_ == nullptr) return;
    camera_->camera().board.AttachClock(&clock_);
    dal_ = std::make_unique<KitDal>(*camera_);
  }
  ~KitDalCamera() {
    if (camera_ != nullptr) camera_->camera().board.DetachClock();
  }
  KitDalCamera(const KitDalCamera&) = delete;
  KitDalCamera& operator=(const KitDalCamera&) = delete;

  // The camera is presented and its device node opened.
  bool ready() const { return camera_ != nullptr && dal_->fd() >= 0; }
  fakehw::PcieKitCamera& kit() { return *camera_; }
  fakehw::VirtualClock& clock() { return clock_; }
  DAL_Context* ctx() { return dal_->ctx(); }

 private:
  fakehw::VirtualClock clock_;
  std::unique_ptr<fakehw::PcieKitCamera> camera_;
  std::unique_ptr<KitDal> dal_;
};

// Polls a camera register through the DAL until the bits read clear (20
// reads at the most, a test failure when they never do); answers the reads
// that still showed them, and the last word read in *last.
inline int PollUntilClear(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t bits,
                          uint32_t* last = nullptr) {
  uint32_t word = bits;
  int set = 0;
  for (int i = 0; i < 20 && (word & bits) != 0; ++i) {
    EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, unit, address, &word));
    if ((word & bits) != 0) ++set;
  }
  EXPECT_EQ(0u, word & bits) << "register " << address;
  if (last != nullptr) *last = word;
  return set;
}

// A row of a model table: the model id and whether it is of the sensor
// family under test.
struct FamilyRow {
  uint32_t model_id;
  bool member;
};

// For each row, under a trace of the model id: the kit's data of the model
// (a test failure where the table lacks it) answers the family's predicate
// and carries the family's sensor type as the row says, then goes to
// check(member, data).
template <typename Check>
void CheckFamilyRows(std::initializer_list<FamilyRow> rows,
                     bool (*is_family)(const fakehw::PcieModelData&), uint32_t sensor_type,
                     Check check) {
  for (const FamilyRow& row : rows) {
    SCOPED_TRACE(row.model_id);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(row.model_id, &data, nullptr));
    EXPECT_EQ(row.member, is_family(data));
    EXPECT_EQ(row.member, data.sensor_type == sensor_type);
    check(row.member, data);
  }
}

// On the register board of the model's kit camera, the stream status
// reports a stopped stream (register 46 bit 0) while acquisition is off, and
// the clock manager's port (register 17) shows done after a start and a
// finish.
inline void ExpectClockManagerAndStreamStatus(uint32_t model_id) {
  auto camera = fakehw::PresentPcieKitCamera(model_id, {});
  ASSERT_NE(nullptr, camera);
  fakehw::Board& board = camera->camera().board;
  uint32_t word = 0;
  ASSERT_TRUE(board.WriteReg(0, 46, 0));
  ASSERT_TRUE(board.Read(0, 46, &word));
  EXPECT_EQ(1u, word & 1u);
  ASSERT_TRUE(board.WriteReg(0, 17, 1));
  ASSERT_TRUE(board.WriteReg(0, 17, 0));
  bool done = false;
  for (int i = 0; i < 10 && !done; ++i) {
    ASSERT_TRUE(board.Read(0, 17, &word));
    done = (word & 1u) != 0;
  }
  EXPECT_TRUE(done);
}

}  // namespace fakehw_kit_tests
