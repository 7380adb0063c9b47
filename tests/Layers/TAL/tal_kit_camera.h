// A PCIe camera of the kit's driver model built in the kit's CAL harness
// the way the PCIe enumerator builds one, with the temperature handler set
// under test: the context holds a configuration form of the test's (the
// set's Initialize puts the model's own over it when the model has one),
// and Initialize runs with the operation timer armed as the enumerator
// arms it. The close runs the set's Deinitialize as the enumerator's close
// does.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_ModelConfig.h"
#include "platform/timeout_timer.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace taltest {

// Feature addresses of the temperature features.
constexpr uint64_t kDeviceTemperatureSelector = 0x200140;
constexpr uint64_t kDeviceTemperature = 0x200160;
constexpr uint64_t kDeviceTemperatureControlMode = 0x200820;
constexpr uint64_t kDeviceTemperatureControlTarget = 0x200830;
constexpr uint64_t kDeviceTemperatureElementSelector = 0x272560;
constexpr uint64_t kDeviceTemperatureElementValue = 0x272570;

// The camera of the type A cooling tests: model 700, sensor type 30,
// digital-lines type 3, interface type 1.
inline constexpr DAL_CameraAttributes kTypeAAttributes = {700, 30, 3, 1, 0, 0};

struct KitOptions {
  DAL_CameraAttributes attributes{};
  int32_t (*fill_tal)(TAL_Context* ctx) = nullptr;
  char form = 0;            // configuration form the context holds, 0 none
  bool initialize = true;   // runs the set's Initialize
  bool producer = false;    // maintenance thread and client handle
  bool deinitialize_at_close = true;
};

class KitCamera {
 public:
  KitCamera() = default;
  ~KitCamera() { Close(); }
  KitCamera(const KitCamera&) = delete;
  KitCamera& operator=(const KitCamera&) = delete;

  // Adds the camera to the driver model; install board behaviours on
  // board() before Open.
  fakehw::Board& board() {
    if (camera_ == nullptr) camera_ = model_.AddCamera(0x2301);
    return camera_->board;
  }

  int32_t Open(const KitOptions& options) {
    board();
    options_ = options;
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return GC_ERR_RESOURCE_IN_USE;
    fakehw::CalSetup setup;
    setup.attributes = options.attributes;
    setup.fill_sal = SAL_Default_Fill_Handlers;
    setup.fill_dal = DAL_PCIe_Fill_Handlers;
    setup.fill_tal = options.fill_tal;
    setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    setup.device_record_size = sizeof(DAL_PCIe_Device);
    setup.producer = options.producer;
    const KitOptions opts = options;
    int32_t* init_result = &init_result_;
    setup.after_check = [opts, init_result](CAL_Context* cal) -> int32_t {
      if (opts.form != 0) {
        TAL_ApplyTemperatureForm(&cal->TAL_ctx, TAL_FindTemperatureFormByName(opts.form));
      }
      if (opts.initialize) {
        TimeoutTimer_Start(&cal->operation_timer, 10000);
        *init_result = cal->TAL_ctx.handlers.Initialize(&cal->TAL_ctx);
        TimeoutTimer_Disarm(&cal->operation_timer);
      }
      return GC_ERR_SUCCESS;
    };
    setup.at_release = [opts](CAL_Context* cal, bool opened) {
      if (opened && opts.deinitialize_at_close) {
        cal->TAL_ctx.handlers.Deinitialize(&cal->TAL_ctx);
      }
      PCIe_ReleaseDevice(&cal->DAL_ctx);
    };
    open_ = true;
    return harness_.Open(setup);
  }

  // Stops the maintenance thread, runs the close steps and releases the
  // device.
  void Close() {
    if (!open_) return;
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    fd_ = -1;
    open_ = false;
  }

  CAL_Context* cal() { return harness_.cal(); }
  TAL_Context* tal() { return &harness_.cal()->TAL_ctx; }
  fgentl_context_t* handle() { return harness_.handle(); }
  int32_t init_result() const { return init_result_; }

  // Feature accesses through the client calls.
  int32_t WriteU32(uint64_t address, uint32_t value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(handle(), address, &value, &size);
  }
  int32_t WriteF32(uint64_t address, float value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(handle(), address, &value, &size);
  }
  int32_t ReadU32(uint64_t address, uint32_t* value) {
    size_t size = sizeof(*value);
    return FGTL_ReadPort(handle(), address, value, &size);
  }
  int32_t ReadF32(uint64_t address, float* value) {
    size_t size = sizeof(*value);
    return FGTL_ReadPort(handle(), address, value, &size);
  }

 private:
  fakehw::PcieDriverModel model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  fakehw::CalHarness harness_;
  KitOptions options_;
  int fd_ = -1;
  bool open_ = false;
  int32_t init_result_ = GC_ERR_SUCCESS;
};

}  // namespace taltest
