// A lens context over a PCIe camera of the kit's driver model, with the lens
// controller (and, when asked, the lens power controller) on the camera's
// board, on a virtual clock. Tests call the lens handlers directly and read
// the lens's byte log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/LAL/LAL_EF.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace laltest {

using Lens = fakehw::LensControllerModel::Lens;
using Mount = fakehw::LensControllerModel::Mount;
using Bytes = std::vector<uint8_t>;

// The model id the tests install as a camera with the lens power controller.
inline constexpr uint32_t kPowerControllerModel = 700;

inline fakehw::LensControllerModel::Options EfOptions() {
  fakehw::LensControllerModel::Options options;
  options.lens.mount = Mount::kEF;
  return options;
}

inline fakehw::LensControllerModel::Options RfOptions() {
  fakehw::LensControllerModel::Options options;
  options.lens.mount = Mount::kRF;
  options.status_bits = fakehw::kLensStatusRfReady;
  return options;
}

// Where `needle` starts inside `haystack`, or -1.
inline long Find(const Bytes& haystack, const Bytes& needle, size_t from = 0) {
  if (needle.empty() || haystack.size() < needle.size()) return -1;
  auto it = std::search(haystack.begin() + static_cast<long>(std::min(from, haystack.size())),
                        haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

// n zero bytes, and the parts joined in order: the pieces of an expected
// byte log.
inline Bytes Zeros(size_t n) { return Bytes(n, 0x00); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the lens answers to a command of the EF and of the RF mount.
inline const Bytes kEfAck = {0x0A, 0x00, 0x0A, 0x00, 0x0A, 0x00};
inline const Bytes kRfAck = {0x0A, 0x00, 0x0A, 0x00};

class Rig {
 public:
  explicit Rig(const fakehw::LensControllerModel::Options& options) : camera_(&driver_) {
    lens_ = fakehw::InstallLensController(camera_.board(), 0, options);
    ctx_.DAL_context = camera_.ctx();
    LAL_EF_Fill_Handlers(&ctx_);
    LAL_EF_Initialize(&ctx_);
  }
  ~Rig() {
    LAL_EF_ReleaseCommData(&ctx_);
    LAL_ResetPowerControllerModels();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Makes the camera one of the two models with the lens power controller.
  std::shared_ptr<fakehw::LensPowerController> AddPowerController(
      const fakehw::LensPowerController::Options& options = {}) {
    LAL_SetPowerControllerModels(kPowerControllerModel, 0);
    camera_.ctx()->attributes.model_id = kPowerControllerModel;
    return fakehw::InstallLensPowerController(camera_.board(), 0, options);
  }

  GC_ERROR SwitchOn() { return ctx_.handlers.SetLensMode(&ctx_, 1); }
  GC_ERROR SwitchOff() { return ctx_.handlers.SetLensMode(&ctx_, 0); }

  LAL_Context* ctx() { return &ctx_; }
  LAL_Handlers& h() { return ctx_.handlers; }
  fakehw::LensControllerModel& lens() { return *lens_; }
  fakehw::VirtualClock& clock() { return clock_; }
  fakehw::Board& board() { return camera_.board(); }
  DAL_Context* dal() { return camera_.ctx(); }
  // Bytes clocked into the lens since the mark.
  void Mark() { mark_ = lens_->transfer_count(); }
  Bytes SentSinceMark() const { return lens_->SentSince(mark_); }

 private:
  fakehw::VirtualClock clock_;
  fakehw::PcieDriverModel driver_;
  pcietest::PcieCamera camera_;
  std::shared_ptr<fakehw::LensControllerModel> lens_;
  LAL_Context ctx_{};
  size_t mark_ = 0;
};

}  // namespace laltest
