// A kit camera of a sensor board opened the way the product opens it: a
// PCIe camera in the kit's CAL harness from its device-table row and reset
// through FGTL's DeviceInitToDefaults, or a USB ZW camera listed and opened
// by the USB enumerator with sensor initialisation on. Parts is the kit's
// record of the board's parts (its sensor chip, link, power controller);
// the programs that open one sensor's cameras on both routes share it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/camera_models/usb_listed_camera_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zw_personality.h"

namespace route_camera_test {

template <typename Parts>
class RouteCamera {
 public:
  virtual ~RouteCamera() = default;
  // Presented with the parts and ready for BringUp.
  virtual bool ready() const = 0;
  // Initialize as the product runs it: the camera-wide reset through FGTL
  // (PCIe) or the enumerator's open (USB). Answers its code.
  virtual int32_t BringUp() = 0;
  // The sensor layer (after a BringUp on USB).
  virtual SAL_Context* sal() = 0;
  virtual fakehw::Board& board() = 0;
  virtual uint32_t unit() const = 0;
  virtual const Parts& parts() = 0;
  // The operation timer that bounds BringUp, in ms.
  virtual uint32_t op_timer_ms() const = 0;
};

// PCIe: the harness camera from the model's device-table row; KitParts is
// the kit camera's accessor of the board's parts.
template <typename Parts, const Parts* (fakehw::PcieKitCamera::*KitParts)() const>
class PcieRouteCamera : public RouteCamera<Parts> {
 public:
  explicit PcieRouteCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : harness_(
            model_id, [](fakehw::PcieKitCamera& kit) { return (kit.*KitParts)() != nullptr; },
            options) {}

  bool ready() const override { return harness_.ready(); }
  int32_t BringUp() override { return harness_.DeviceInitToDefaults(); }
  SAL_Context* sal() override { return &harness_.sal(); }
  fakehw::Board& board() override { return harness_.board(); }
  uint32_t unit() const override { return sal_common_pcie::kBoardUnit; }
  const Parts& parts() override { return *(harness_.kit().*KitParts)(); }
  // FGTL arms it for every port write.
  uint32_t op_timer_ms() const override { return 5000; }

  pcie_harness_test::HarnessCamera& harness() { return harness_; }

 private:
  pcie_harness_test::HarnessCamera harness_;
};

// USB: the kit's ZW camera listed by the USB enumerator, opened by it with
// sensor initialisation on; KitParts is the kit camera's accessor of the
// board's parts.
template <typename Parts, const Parts* (fakehw::UsbKitCamera::*KitParts)()>
class UsbRouteCamera : public RouteCamera<Parts> {
 public:
  explicit UsbRouteCamera(uint32_t model_id, const fakehw::UsbKitOptions& options = {})
      : kit_(fakehw::PresentUsbKitCamera(model_id, options)) {
    if (kit_ == nullptr || ((*kit_).*KitParts)() == nullptr || kit_->board() == nullptr) return;
    folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
    device_ = usb_listed_camera_test::ListAndFind(usb_, kit_->serial());
  }
  ~UsbRouteCamera() override {
    if (ctx_ != nullptr) {
      EXPECT_EQ(usb_.CloseDeviceHandler(ctx_), GC_ERR_SUCCESS);
    }
  }

  bool ready() const override { return device_ != nullptr; }
  int32_t BringUp() override {
    const int32_t r = usb_.OpenDeviceHandler(device_, reinterpret_cast<void**>(&ctx_));
    if (r != GC_ERR_SUCCESS) ctx_ = nullptr;
    return r;
  }
  SAL_Context* sal() override { return ctx_ != nullptr ? &ctx_->SAL_ctx : nullptr; }
  fakehw::Board& board() override { return *kit_->board(); }
  uint32_t unit() const override { return fakehw::ZwPersonality::kBoardUnit; }
  const Parts& parts() override { return *((*kit_).*KitParts)(); }
  // The enumerator's open arms it for the whole open.
  uint32_t op_timer_ms() const override { return 10000; }

  CAL_Context* cal() { return ctx_; }

 private:
  std::unique_ptr<fakehw::UsbKitCamera> kit_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
  EAL_IF_USB usb_;
  EAL_Device* device_ = nullptr;
  CAL_Context* ctx_ = nullptr;
};

// BringUp on virtual time with the log quiet.
template <typename Parts>
int32_t QuietBringUp(RouteCamera<Parts>& camera) {
  fakehw::VirtualClock clock;
  KvLogQuietScope quiet;
  return camera.BringUp();
}

// The power-sequence controller's words in a board's write log: each write
// of the controller's register that starts a transfer is the next of the
// controller's accesses; a write of a port becomes "PS(r,v)", a read
// nothing.
class ControllerWords {
 public:
  static constexpr uint32_t kStart = 0x80000000u;  // a command word starts a transfer

  explicit ControllerWords(std::vector<std::pair<uint8_t, int>> accesses)
      : accesses_(std::move(accesses)) {}

  // The word of one write of the controller's register ("" for none).
  std::string Next(uint32_t value) {
    if ((value & kStart) == 0 || next_ >= accesses_.size()) return "";
    const std::pair<uint8_t, int>& access = accesses_[next_++];
    if (access.second < 0) return "";
    return "PS(" + std::to_string(access.first) + "," +
           pcie_harness_test::Hex(static_cast<uint32_t>(access.second)) + ")";
  }

 private:
  std::vector<std::pair<uint8_t, int>> accesses_;
  size_t next_ = 0;
};

}  // namespace route_camera_test
