// What the kit's PCIe frame tests share: the logic's crop and packing
// registers, a kit camera with a virtual clock on its board, and the check
// of a frame shape against a worked-out case.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace kit_pcie_frames_checks {

// The crop (end column in the high half, first in the low half, in units of
// 8 pixels) and the packing code.
constexpr uint32_t kCrop = 42;
constexpr uint32_t kPacking = 44;

inline uint32_t CropWord(uint32_t first, uint32_t end) { return (end << 16) | first; }

// A kit camera of a model id with a virtual clock on its board.
class ClockedCamera {
 public:
  explicit ClockedCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : camera_(Data(model_id), {}, options) {
    board().AttachClock(&clock_);
  }
  ~ClockedCamera() { board().DetachClock(); }
  ClockedCamera(const ClockedCamera&) = delete;
  ClockedCamera& operator=(const ClockedCamera&) = delete;

  static fakehw::PcieModelData Data(uint32_t model_id) {
    fakehw::PcieModelData data;
    EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr)) << model_id;
    return data;
  }
  fakehw::PcieKitCamera& kit() { return camera_; }
  fakehw::Board& board() { return camera_.camera().board; }
  fakehw::VirtualClock& clock() { return clock_; }
  bool shaped() { return static_cast<bool>(camera_.camera().frame_shape); }
  fakehw::PcieDriverModel::Camera::FrameShape shape() { return camera_.camera().frame_shape(); }

 private:
  fakehw::VirtualClock clock_;
  fakehw::PcieKitCamera camera_;
};

// A frame of `bytes` bytes and no fault; or, with a fault text, a shape
// whose fault names it.
inline void ExpectShape(const fakehw::PcieDriverModel::Camera::FrameShape& shape, uint64_t bytes,
                        const char* fault) {
  if (*fault == '\0') {
    EXPECT_EQ(bytes, shape.bytes) << shape.made_of;
    EXPECT_EQ("", shape.fault);
  } else {
    EXPECT_NE(std::string::npos, shape.fault.find(fault)) << shape.fault;
  }
}

}  // namespace kit_pcie_frames_checks
