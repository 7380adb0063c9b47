// Test helper: a generic simulated camera opened the way the simulator
// enumerator and the GenTL-style producer open it, so that tests can drive
// it end to end through the client calls.
//
// Open builds the CAL context step by step (simulator, layer fills,
// attributes, file layer over the simulated flash, links, defaults, check,
// late initialisations), then does the producer's part (both CAL mutexes,
// the maintenance thread, the producer handle). Close undoes it in the
// producer's and then the enumerator's order. The simulated flash file must
// be pointed at a private folder (Simul_File_SetPath) before Open.
#pragma once

#include <cstdint>
#include <new>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/TAL/TAL_Default.h"
#include "camera_models/SAL_Definition_Simulator.h"
#include "platform/os_layer.h"

namespace caltest {

// The attribute record of a generic simulated camera: model id 142, sensor
// type 6, digital-lines type 2, interface type 4, extra word 0, controller 0.
inline constexpr DAL_CameraAttributes kSimulatorAttributes = {142, 6, 2, 4, 0, 0};

// Which step of the open failed (kNone after a successful open).
enum class OpenStep {
  kNone,
  kAllocate,
  kSimulator,
  kAttributes,
  kFixedPartitions,
  kSimulatedFlash,
  kInitContext,
  kDefaults,
  kCheck,
};

class SimulatedCalCamera {
 public:
  SimulatedCalCamera() = default;
  ~SimulatedCalCamera() { Close(); }
  SimulatedCalCamera(const SimulatedCalCamera&) = delete;
  SimulatedCalCamera& operator=(const SimulatedCalCamera&) = delete;

  // Opens the camera; 0 or the failing step's code (failed_step() names
  // it). A failed open releases what it built.
  int32_t Open() {
    int32_t r = BuildContext();
    if (r != GC_ERR_SUCCESS) {
      ReleaseContext();
      return r;
    }
    // The producer: both CAL locks, the maintenance thread, the handle.
    cal_->mutex_cal_transaction = CreateMutex(nullptr, 0, nullptr);
    cal_->mutex_cal_buffering = CreateMutex(nullptr, 0, nullptr);
    start_result_ = CAL_Start(cal_);
    handle_ = new fgentl_context_t();
    handle_->cal_ctx = cal_;
    handle_->sub_interface = 0;
    handle_->magic = FGENTL_CONTEXT_MAGIC;
    return GC_ERR_SUCCESS;
  }

  // Closes an open camera; the maintenance stop's code (0 when nothing was
  // open).
  int32_t Close() {
    int32_t stop = GC_ERR_SUCCESS;
    if (handle_ != nullptr) {
      stop = CAL_Shutdown(cal_);
      delete handle_;
      handle_ = nullptr;
    }
    ReleaseContext();
    return stop;
  }

  CAL_Context* cal() { return cal_; }
  fgentl_context_t* handle() { return handle_; }
  Cam_Simulator* simulator() { return cal_ ? cal_->DAL_ctx.cam_simulator : nullptr; }
  OpenStep failed_step() const { return failed_step_; }
  int32_t start_result() const { return start_result_; }

 private:
  int32_t Fail(OpenStep step, int32_t code) {
    failed_step_ = step;
    return code;
  }

  int32_t BuildContext() {
    failed_step_ = OpenStep::kNone;
    cal_ = new (std::nothrow) CAL_Context();  // every member zero
    if (cal_ == nullptr) return Fail(OpenStep::kAllocate, 15);

    auto* sim = new (std::nothrow) Cam_Simulator();
    if (sim == nullptr) return Fail(OpenStep::kAllocate, 15);
    cal_->DAL_ctx.cam_simulator = sim;
    if (!Cam_Simulator_Create(sim, cal_)) return Fail(OpenStep::kSimulator, 15);

    SAL_Simulator_Fill_Handlers(&cal_->SAL_ctx);
    DAL_Simulator_Fill_Handlers(&cal_->DAL_ctx);
    TAL_Default_Fill_Handlers(&cal_->TAL_ctx);
    if (DAL_SetAttributes(&cal_->DAL_ctx, &kSimulatorAttributes) == 0) {
      return Fail(OpenStep::kAttributes, GC_ERR_INVALID_ID);
    }

    // The file layer: FAL_ctx itself is a fixed-partition context over the
    // simulated flash; the partitions context reads through it.
    cal_->MAL_ctx_fw_flash.memory_info.flash_size_bytes = 1;
    cal_->MAL_ctx_fw_flash.memory_info.sector_size_bytes = 1;
    int32_t r = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&cal_->FAL_ctx,
                                                            &cal_->MAL_ctx_fw_flash);
    if (r != GC_ERR_SUCCESS) return Fail(OpenStep::kFixedPartitions, r);
    fal_initialised_ = true;
    r = FAL_SetSimulatedMalContext(&cal_->FAL_ctx);
    if (r != GC_ERR_SUCCESS) return Fail(OpenStep::kSimulatedFlash, r);
    cal_->FAL_ctx_partitions.handlers.GetFileSelector = cal_->FAL_ctx.handlers.GetFileSelector;
    cal_->FAL_ctx_partitions.Read_Buffer = cal_->FAL_ctx.Read_Buffer;
    cal_->FAL_ctx_partitions._low.Flash_Read = cal_->FAL_ctx._low.Flash_Read;

    ScmSensorCMV_Fill_Handlers(&cal_->SCM_ctx);
    r = CAL_InitContext(cal_);
    if (r != GC_ERR_SUCCESS) return Fail(OpenStep::kInitContext, r);
    r = SAL_Set_Cam_SimulatorDefaults(&cal_->SAL_ctx);
    if (r != GC_ERR_SUCCESS) return Fail(OpenStep::kDefaults, r);

    // No driver handle and no device record: both designate the context.
    cal_->DAL_ctx.os_driver_handle = cal_;
    cal_->DAL_ctx.device_ctx = reinterpret_cast<DAL_COMMON_Device*>(cal_);
    r = CAL_CheckContext(cal_);
    if (r != GC_ERR_SUCCESS) return Fail(OpenStep::kCheck, 11);

    // Late initialisations, their results ignored as at a real open.
    if (cal_->SCM_ctx.handlers.Open != nullptr) cal_->SCM_ctx.handlers.Open(&cal_->SCM_ctx);
    CHF_Common_Fill_Handlers(&cal_->CHF_ctx);
    cal_->TAL_ctx.handlers.Initialize(&cal_->TAL_ctx);
    return GC_ERR_SUCCESS;
  }

  void ReleaseContext() {
    if (cal_ == nullptr) return;
    if (fal_initialised_) {
      // FAL_ctx holds the partition table that the open allocated.
      FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&cal_->FAL_ctx);
      fal_initialised_ = false;
    }
    if (failed_step_ == OpenStep::kNone) {
      // Only a context that passed the check has its tables filled.
      cal_->TAL_ctx.handlers.Deinitialize(&cal_->TAL_ctx);
      cal_->SAL_ctx.handlers.DisableSensor(&cal_->SAL_ctx);
      cal_->DAL_ctx.handlers.DataStreamClose(&cal_->DAL_ctx);
      if (cal_->SCM_ctx.handlers.Close != nullptr) cal_->SCM_ctx.handlers.Close(&cal_->SCM_ctx);
    }
    if (Cam_Simulator* sim = cal_->DAL_ctx.cam_simulator) {
      Cam_Simulator_Destroy(sim);
      delete sim;
      cal_->DAL_ctx.cam_simulator = nullptr;
    }
    SCM_DeleteAllCorrectors(&cal_->SCM_ctx);
    delete cal_;
    cal_ = nullptr;
  }

  CAL_Context* cal_ = nullptr;
  fgentl_context_t* handle_ = nullptr;
  bool fal_initialised_ = false;
  OpenStep failed_step_ = OpenStep::kNone;
  int32_t start_result_ = GC_ERR_SUCCESS;
};

}  // namespace caltest
