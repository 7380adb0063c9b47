// Generic simulated cameras.
#include "Layers/EAL/EAL_IF_Simulator.h"

#include <cstdio>
#include <new>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/EAL/EAL_CalContext.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/TAL/TAL_Default.h"
#include "camera_models/SAL_Definition_Simulator.h"
#include "platform/kv_log.h"

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kOpenHandleNullLine = 61;
constexpr int kOpenHandleInvalidLine = 62;
constexpr int kOpenPartitionsLine = 98;
constexpr int kOpenSimulatedFlashLine = 99;
constexpr int kOpenDefaultsLine = 108;
constexpr int kCloseHandleNullLine = 135;
constexpr int kCloseHandleInvalidLine = 136;
constexpr int kClosePartitionsLine = 144;

constexpr uint32_t kSimulatorCountMask = 0xF;
constexpr size_t kTextSize = 32;

const DAL_CameraAttributes kSimulatorAttributes = {
    kSimulatorModelId, kSimulatorSensorType, kSimulatorDigitalLinesType,
    kSimulatorInterfaceType, 0, 0};

[[nodiscard]] int32_t ExpectOk(int32_t result, const char* function, int line) {
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Expected KV_OK in:../Layers/EAL/EAL_IF_Simulator "
           "%s/Line:%d\n",
           function, line);
  }
  return result;
}

// Releases what an open made, in the close's order: the file layer's
// partition table, the layers' run-time state, the simulator (which stops
// its generator thread) and the context. Every step runs; the first
// failure is answered.
[[nodiscard]] int32_t ReleaseContext(CAL_Context* ctx) {
  int32_t result = KV_OK;
  const auto keep_first = [&result](int32_t r) {
    if (result == KV_OK) result = r;
  };
  if (ctx->FAL_ctx.partition_table != nullptr) {
    result = FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx);
    (void)ExpectOk(result, "CloseDeviceHandler", kClosePartitionsLine);  // the log line; result is answered
  }
  if (ctx->TAL_ctx.handlers.Deinitialize != nullptr) {
    keep_first(ctx->TAL_ctx.handlers.Deinitialize(&ctx->TAL_ctx));
  }
  if (ctx->SAL_ctx.handlers.DisableSensor != nullptr) {
    keep_first(ctx->SAL_ctx.handlers.DisableSensor(&ctx->SAL_ctx));
  }
  if (ctx->DAL_ctx.handlers.DataStreamClose != nullptr) {
    ctx->DAL_ctx.handlers.DataStreamClose(&ctx->DAL_ctx);
  }
  if (ctx->SCM_ctx.handlers.Close != nullptr) {
    keep_first(ctx->SCM_ctx.handlers.Close(&ctx->SCM_ctx));
  }
  Cam_Simulator* simulator = ctx->DAL_ctx.cam_simulator;
  if (simulator != nullptr) {
    Cam_Simulator_Destroy(simulator);
    delete simulator;
    ctx->DAL_ctx.cam_simulator = nullptr;
  }
  EAL_FreeCalContext(ctx);
  return result;
}

// The open's steps after the context exists. On failure the caller
// releases the context.
[[nodiscard]] int32_t BuildContext(CAL_Context* ctx) {
  Cam_Simulator* simulator = new (std::nothrow) Cam_Simulator();
  if (simulator == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_Simulator::OpenDeviceHandler - error allocating CAL "
           "context\n");
    return KV_MEMORY_ALLOCATION;
  }
  ctx->DAL_ctx.cam_simulator = simulator;
  if (!Cam_Simulator_Create(simulator, ctx)) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_Simulator::OpenDeviceHandler - error creating the "
           "simulator\n");
    return KV_MEMORY_ALLOCATION;
  }

  SAL_Simulator_Fill_Handlers(&ctx->SAL_ctx);
  DAL_Simulator_Fill_Handlers(&ctx->DAL_ctx);
  int32_t result = TAL_Default_Fill_Handlers(&ctx->TAL_ctx);
  if (result != KV_OK) return result;

  if (DAL_SetAttributes(&ctx->DAL_ctx, &kSimulatorAttributes) == 0) {
    KV_LOG(KV_DL_FATAL,
           "Simulator open Error: Camera model attributes are not set "
           "properly\n");
    return GC_ERR_INVALID_ID;
  }

  ctx->MAL_ctx_fw_flash.memory_info.flash_size_bytes = 1;
  // The file access rewrites whole sectors, and the simulated flash erases
  // SIMUL_FLASH_SECTOR_SIZE bytes at a time: a smaller sector here would
  // let every byte written erase the bytes around it.
  ctx->MAL_ctx_fw_flash.memory_info.sector_size_bytes = SIMUL_FLASH_SECTOR_SIZE;
  result = ExpectOk(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(
                                &ctx->FAL_ctx, &ctx->MAL_ctx_fw_flash),
                            "OpenDeviceHandler", kOpenPartitionsLine);
  if (result != KV_OK) return result;
  result = ExpectOk(FAL_SetSimulatedMalContext(&ctx->FAL_ctx),
                    "OpenDeviceHandler", kOpenSimulatedFlashLine);
  if (result != KV_OK) return result;

  // Reads through the partitions sub-context reach the simulated flash.
  ctx->FAL_ctx_partitions.handlers.GetFileSelector =
      ctx->FAL_ctx.handlers.GetFileSelector;
  ctx->FAL_ctx_partitions.Read_Buffer = ctx->FAL_ctx.Read_Buffer;
  ctx->FAL_ctx_partitions._low.Flash_Read = ctx->FAL_ctx._low.Flash_Read;

  ScmSensorCMV_Fill_Handlers(&ctx->SCM_ctx);
  result = CAL_InitContext(ctx);
  if (result != KV_OK) return result;

  result = ExpectOk(SAL_Set_Cam_SimulatorDefaults(&ctx->SAL_ctx),
                    "OpenDeviceHandler", kOpenDefaultsLine);
  if (result != KV_OK) return result;

  // The simulator has no driver handle and no device record; the context
  // stands for both (the simulator's own handlers never read them as such).
  ctx->DAL_ctx.os_driver_handle = ctx;
  ctx->DAL_ctx.device_ctx = reinterpret_cast<DAL_COMMON_Device*>(ctx);

  if (CAL_CheckContext(ctx) != GC_ERR_SUCCESS) return KV_INVALID_ARG;

  if (ctx->SCM_ctx.handlers.Open != nullptr) {
    result = ctx->SCM_ctx.handlers.Open(&ctx->SCM_ctx);
    if (result != KV_OK) return result;
  }
  CHF_Common_Fill_Handlers(&ctx->CHF_ctx);
  if (ctx->TAL_ctx.handlers.Initialize != nullptr) {
    result = ctx->TAL_ctx.handlers.Initialize(&ctx->TAL_ctx);
    if (result != KV_OK) return result;
  }
  return KV_OK;
}

}  // namespace

EAL_IF_Simulator::EAL_IF_Simulator() { SetName("CALSim"); }

EAL_DeviceEnumerator* EAL_IF_Simulator::Create() {
  return static_cast<EAL_DeviceEnumerator*>(new EAL_IF_Simulator());
}

// Storing a known feature from a text of ours cannot fail; a simulator the
// full list refuses (logged inside) is left out.
int32_t EAL_IF_Simulator::Enumerate() {
  KV_LOG(KV_DL_TRACE, "EAL_IF_Simulator::Enumerating\n");
  Lock();
  ClearEnumeratedDevices();
  const uint32_t count =
      static_cast<uint32_t>(_number_of_simulators) & kSimulatorCountMask;
  for (uint32_t i = 1; i <= count; ++i) {
    EAL_Device device;
    char text[kTextSize] = {};
    std::snprintf(text, sizeof(text), "%08X", i);
    (void)device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, text);
    std::snprintf(text, sizeof(text), "User_%x", i);
    (void)device.SetFeature(EAL_FEATURE_USER_ID, text);
    (void)device.SetFeature(EAL_FEATURE_INSTANCE_PATH, "Camera_Simulator_Path");
    (void)device.SetFeature(EAL_FEATURE_LOCATION_PATH, "Camera_Simulator_Path");
    (void)device.SetFeature(EAL_FEATURE_INTERFACE, "CALSim");
    (void)device.SetFeature(EAL_FEATURE_NAME, "Camera_Simulator");
    (void)device.SetFeature(EAL_FEATURE_TYPE, "SimulatorType");
    (void)AddNextEnumeratedDevice(&device);
  }
  Unlock();
  return KV_OK;
}

int32_t EAL_IF_Simulator::OpenDeviceHandler(EAL_Device*, void** handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_Simulator::OpenDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_Simulator", "OpenDeviceHandler", kOpenHandleNullLine,
       kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  Lock();
  CAL_Context* ctx = EAL_CreateCalContext();
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_Simulator::OpenDeviceHandler - error allocating CAL "
           "context\n");
    Unlock();
    return KV_MEMORY_ALLOCATION;
  }
  const int32_t result = BuildContext(ctx);
  if (result != KV_OK) {
    // Nothing of a failed open stays behind: the simulator's thread, the
    // partition table and the context go.
    (void)ReleaseContext(ctx);  // clean-up; the open's own failure is answered
    Unlock();
    return result;
  }
  *handle = ctx;
  Unlock();
  return KV_OK;
}

int32_t EAL_IF_Simulator::CloseDeviceHandler(void* handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_Simulator::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_Simulator", "CloseDeviceHandler", kCloseHandleNullLine,
       kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  CAL_Context* ctx = EAL_CalContextOfHandle(handle);
  if (ctx == nullptr) return KV_INVALID_HANDLE;
  return ReleaseContext(ctx);
}
