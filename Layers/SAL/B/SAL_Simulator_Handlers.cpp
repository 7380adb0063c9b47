// Sensor handlers of the generic simulated camera.
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"

#include <cmath>
#include <limits>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_General.h"
#include "platform/kv_log.h"

namespace {

// Line numbers quoted by the fixed failure messages of this file; none is
// given for them, so each carries 0.
constexpr int kLineSimulatorNull = 0;
constexpr int kLineDalContextNull = 0;
constexpr int kLineValueNull = 0;
constexpr int kLineCtxZero = 0;
constexpr int kLineValueZero = 0;
constexpr int kLineExpectedSuccess = 0;

// The words argument is joined to the neighbouring text by the compiler, so it must be a string
// literal; function and line fill the %s and %d and may be run-time values.
#define SIMS_FATAL(words, function, line)                                                       \
  KV_LOG(KV_DL_FATAL,                                                                            \
         "kvFGenTL Fatal error: " words " in:../Layers/SAL/B/SAL_Simulator_Handlers %s/Line:%d\n", \
         function, line)

// Folds three cases into one null answer: no context, no DAL_context, or a DAL_context without a
// simulator. A caller that gets a pointer back may therefore dereference ctx and ctx->DAL_context
// without testing them again.
Cam_Simulator* SimulatorOf(const SAL_Context* ctx) {
  if (ctx == nullptr || ctx->DAL_context == nullptr) return nullptr;
  return ctx->DAL_context->cam_simulator;
}

// bits x 0.125 x width x height in single precision, truncated.
[[nodiscard]] uint32_t PayloadBytes(uint32_t bits, uint32_t width, uint32_t height) {
  // 0.125 turns bits into bytes. A 12-bit format at 1024 x 512 gives 1.5 x 1024 x 512 = 786,432.
  // Single precision holds 24 significant bits, so products above 16,777,216 may be rounded.
  const float bytes = static_cast<float>(bits) * 0.125f * static_cast<float>(width) *
                      static_cast<float>(height);
  // 4294967296 is 2 to the power 32, the first value that no longer fits. Converting such a float
  // to uint32_t is undefined in C++, so the result is held at the largest 32-bit number instead.
  if (!(bytes < 4294967296.0f)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(bytes);
}

// The frame period of an exposure time: whole milliseconds, truncated.
[[nodiscard]] uint32_t PeriodOf(float microseconds) {
  // For example, 1,000,000 us gives 1000, 1,500 us gives 1 and 999 us gives 0, so exposures below
  // one millisecond ask the generator for a period of 0.
  const float ms = microseconds / 1000.0f;
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, ends
  // here as 0 together with zero and negative times.
  if (!(ms > 0.0f)) return 0;
  if (!(ms < 4294967296.0f)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

// Changes the definition only. The generator learns of a new width or height when
// SAL_Simulator_AcquisitionStart hands both over, so a change made while it runs is not passed on
// before the next start.
[[nodiscard]] int32_t StoreWidth(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->definition.Width.value = value;
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t StoreHeight(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->definition.Height.value = value;
  return GC_ERR_SUCCESS;
}

// The Accept handlers fill slots for settings that have no effect on the simulated image. They
// answer success without storing the arguments or looking at the context, so a caller cannot read
// the setting back from here.
[[nodiscard]] int32_t AcceptU32(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
[[nodiscard]] int32_t AcceptU32U32(SAL_Context*, uint32_t, uint32_t) { return GC_ERR_SUCCESS; }
[[nodiscard]] int32_t AcceptColumnCoef(SAL_Context*, uint32_t, uint32_t, double, double) {
  return GC_ERR_SUCCESS;
}

// The limit is the same constant for every context; ctx is tested for null but not read.
[[nodiscard]] int32_t GetExposureTimeMax(SAL_Context* ctx, float* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = SAL_SIMULATOR_EXPOSURE_MAX_US;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_Simulator_SetExposureTime(SAL_Context* ctx, float microseconds) {
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_SetExposureTime Value:%f \n", static_cast<double>(microseconds));
  if (ctx == nullptr) {
    SIMS_FATAL("ctx is zero", "SAL_Simulator_SetExposureTime", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The definition keeps the exact microseconds while the generator gets whole milliseconds: 2,750
  // us is stored as 2750 and runs as a period of 2 ms.
  ctx->definition.ExposureTime.value = microseconds;
  Cam_Simulator* sim = SimulatorOf(ctx);
  if (sim == nullptr) {
    SIMS_FATAL("Simulator is NULL", "SAL_Simulator_SetExposureTime", kLineSimulatorNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  sim->SetFramePeriod(PeriodOf(microseconds));
  return GC_ERR_SUCCESS;
}

int32_t SAL_Simulator_SetPixelFormat(SAL_Context* ctx, uint32_t pfnc) {
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_SetPixelFormat Value:%d \n", static_cast<int>(pfnc));
  // SimulatorOf also answers null for a null ctx, so this one test covers the use of
  // ctx->definition further down.
  Cam_Simulator* sim = SimulatorOf(ctx);
  if (sim == nullptr) {
    SIMS_FATAL("DAL_context is null", "SAL_Simulator_SetPixelFormat", kLineDalContextNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The simulator decides whether the format is supported. The definition is written only after it
  // agreed, so a refused format leaves the old one in place, and the payload sizes computed from
  // the definition go on describing the format in use.
  const GC_ERROR result = sim->SetImageDataFormat(pfnc);
  if (result != GC_ERR_SUCCESS) return result;
  ctx->definition.PixelFormat.value = pfnc;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Simulator_AcquisitionStart(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL Command AcquisitionStart Executed\n");
  if (ctx == nullptr || ctx->DAL_context == nullptr) {
    SIMS_FATAL("DAL_context is null", "SAL_Simulator_AcquisitionStart", kLineDalContextNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Looked up after the DAL_context test so that a missing device layer and a missing simulator
  // each get their own message; both answer the same code.
  Cam_Simulator* sim = SimulatorOf(ctx);
  if (sim == nullptr) {
    SIMS_FATAL("Simulator is NULL", "SAL_Simulator_AcquisitionStart", kLineSimulatorNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Has to precede StartGenerator: StoreWidth and StoreHeight touched only the definition, and
  // without this call the generator would start with whatever size it held before.
  sim->SetImageSize(ctx->definition.Width.value, ctx->definition.Height.value);
  // A generator that could not start (it has logged its own line) is the
  // answer: no frame would come.
  return sim->StartGenerator();
}

// Serves both the AcquisitionStop and the AcquisitionAbort slot, so an abort here is an ordinary
// stop. Success means that the stop was requested, not that the generator thread has ended.
int32_t SAL_Simulator_AcquisitionStop(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL Command AcquisitionStop Executed\n");
  if (ctx == nullptr || ctx->DAL_context == nullptr) {
    SIMS_FATAL("DAL_context is null", "SAL_Simulator_AcquisitionStop", kLineDalContextNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  Cam_Simulator* sim = SimulatorOf(ctx);
  if (sim == nullptr) return GC_ERR_INVALID_PARAMETER;
  // A stop time-out has logged its own line; the thread ends by itself and
  // Is joined by the next start or by the simulator's destruction.
  (void)sim->StopGenerator();
  return GC_ERR_SUCCESS;
}

// Works from the definition alone, so the answer follows the last stored format, width and height
// even when the generator is not running. The result goes to the caller and into
// PayloadSize.value; a failing call changes neither.
int32_t SAL_Simulator_GetPayloadSize(SAL_Context* ctx, uint32_t* value) {
  if (ctx == nullptr) {
    SIMS_FATAL("ctx is zero", "SAL_Simulator_GetPayloadSize", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    SIMS_FATAL("value is null", "SAL_Simulator_GetPayloadSize", kLineValueNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t format = ctx->definition.PixelFormat.value;
  const uint32_t bits = ImageBuffer::GetStorageBitsPerPixel(format);
  // Zero storage bits mark a format that ImageBuffer gives no size for. Without this test the
  // payload would come out as 0 and be reported as a success.
  if (bits == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Simulator_GetPayloadSize ERROR: unsuported format:%d \n",
           static_cast<int>(format));
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t payload =
      PayloadBytes(bits, ctx->definition.Width.value, ctx->definition.Height.value);
  ctx->definition.PayloadSize.value = payload;
  *value = payload;
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_GetPayloadSize Value:%d \n", static_cast<int>(payload));
  return GC_ERR_SUCCESS;
}

// Same calculation as SAL_Simulator_GetPayloadSize, but with the largest width and height of the
// current resolution mode, and stored in PayloadSize.max. At 12 bits and Width 512, Height 512 the
// current payload is 393,216 bytes, while the maximum for the 1024 x 512 mode stays 786,432.
int32_t SAL_Simulator_GetPayloadSize_Max(SAL_Context* ctx, uint32_t* value) {
  SensorResolutionMode mode{};
  const int32_t result = SAL_GetCurrentSensorResolutionMode(ctx, &mode);
  if (result != GC_ERR_SUCCESS) {
    SIMS_FATAL("Expected GC_ERR_SUCCESS", "SAL_Simulator_GetPayloadSize_Max",
               kLineExpectedSuccess);
    return result;
  }
  if (value == nullptr) {
    SIMS_FATAL("value is null", "SAL_Simulator_GetPayloadSize_Max", kLineValueNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The maximum depends on the pixel format currently set, so it has to be asked for again after a
  // format change.
  const uint32_t format = ctx->definition.PixelFormat.value;
  const uint32_t bits = ImageBuffer::GetStorageBitsPerPixel(format);
  if (bits == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Simulator_GetPayloadSize_Max ERROR: unsuported format:%d \n",
           static_cast<int>(format));
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t payload = PayloadBytes(bits, mode.width_max, mode.height_max);
  ctx->definition.PayloadSize.max = payload;
  *value = payload;
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_GetPayloadSize_Max Value:%d \n", static_cast<int>(payload));
  return GC_ERR_SUCCESS;
}

int32_t SAL_Simulator_IncrementDeviceModeID(SAL_Context* ctx) {
  if (ctx == nullptr) {
    SIMS_FATAL("ctx is zero", "SAL_Simulator_IncrementDeviceModeID", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  Cam_Simulator* sim = SimulatorOf(ctx);
  if (sim == nullptr) {
    SIMS_FATAL("DAL_context is null", "SAL_Simulator_IncrementDeviceModeID",
               kLineDalContextNull);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The counter lives in the simulator and the definition receives a copy. It is raised before it
  // is read, so a counter at 4 yields 5 in both places.
  const uint32_t id = ++sim->device_mode_id;
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_IncrementDeviceModeID :%d\n", static_cast<int>(id));
  ctx->definition.DeviceModeID.value = id;
  return GC_ERR_SUCCESS;
}

// There is no sensor behind the call: address and value appear in the trace line and are then
// dropped.
int32_t SAL_Simulator_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_SetSensorRegister addr:%d,val:%d\n",
         static_cast<int>(address), static_cast<int>(value));
  if (ctx == nullptr) {
    SIMS_FATAL("ctx is zero", "SAL_Simulator_SetSensorRegister", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// Answers 0 for every address, so reading back a register after SAL_Simulator_SetSensorRegister
// does not return the value written.
int32_t SAL_Simulator_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  if (ctx == nullptr) {
    SIMS_FATAL("ctx is zero", "SAL_Simulator_GetSensorRegister", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    SIMS_FATAL("value is zero", "SAL_Simulator_GetSensorRegister", kLineValueZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  *value = 0;
  KV_LOG(KV_DL_TRACE, "SAL_Simulator_GetSensorRegister addr:%d\n", static_cast<int>(address));
  return GC_ERR_SUCCESS;
}

// Replaces only the slots named here; the others keep what an earlier fill stored. Running a fill
// that writes the same slots after this one would undo it.
void SAL_Simulator_Set_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  h.SetWidth = StoreWidth;
  h.SetHeight = StoreHeight;
  h.SetPixelFormat = SAL_Simulator_SetPixelFormat;
  h.SetSensorBitDepth = AcceptU32;
  h.AcquisitionStart = SAL_Simulator_AcquisitionStart;
  h.AcquisitionStop = SAL_Simulator_AcquisitionStop;
  h.AcquisitionAbort = SAL_Simulator_AcquisitionStop;
  h.SetExposureTime = SAL_Simulator_SetExposureTime;
  h.GetExposureTime_Max = GetExposureTimeMax;
  h.SetGainSelector = AcceptU32;
  h.GetPayloadSize = SAL_Simulator_GetPayloadSize;
  h.GetPayloadSize_Max = SAL_Simulator_GetPayloadSize_Max;
  h.IncrementDeviceModeID = SAL_Simulator_IncrementDeviceModeID;
  h.SetSensorRegister = SAL_Simulator_SetSensorRegister;
  h.GetSensorRegister = SAL_Simulator_GetSensorRegister;
  h.SetColumnCorrection_ColumnCoef = AcceptColumnCoef;
  h.SetColumnCorrection_Config = AcceptU32U32;
}

int32_t SAL_Set_Cam_SimulatorDefaults(SAL_Context* ctx) {
  // Logs one common message and passes the step's code through unchanged, so the caller sees the
  // original reason of the failure.
  auto failed = [](int32_t code) {
    SIMS_FATAL("Expected GC_ERR_SUCCESS", "SAL_Set_Cam_SimulatorDefaults", kLineExpectedSuccess);
    return code;
  };
  int32_t result = SAL_ResetSensorResolutionModes(ctx);
  if (result != GC_ERR_SUCCESS) return failed(result);

  // Value-initialised, so a field of the mode that is not set below is zero rather than
  // indeterminate.
  SensorResolutionMode mode{};
  mode.width_max = SAL_SIMULATOR_WIDTH_MAX;
  mode.width_min = SAL_SIMULATOR_WIDTH_MIN;
  mode.binning_horizontal = 1;
  mode.height_max = SAL_SIMULATOR_HEIGHT_MAX;
  mode.height_min = SAL_SIMULATOR_HEIGHT_MIN;
  mode.binning_vertical = 1;
  result = SAL_AddSensorResolutionMode(ctx, &mode);
  if (result != GC_ERR_SUCCESS) return failed(result);

  SAL_CameraDefinition& d = ctx->definition;
  d.DeviceConnectionStatus.value = 1;
  // Written straight into the definition at the full size of the mode just added, with binning
  // factors equal to that mode's. The generator receives this size at the next acquisition start.
  d.Width.value = SAL_SIMULATOR_WIDTH_MAX;
  d.Height.value = SAL_SIMULATOR_HEIGHT_MAX;
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;

  result = SAL_SetCurrentSensorResolutionRanges(ctx);
  if (result != GC_ERR_SUCCESS) return failed(result);
  // From here on the simulator must exist. Without one this step fails with
  // GC_ERR_INVALID_PARAMETER, and the mode, size and binning set above remain; nothing is rolled
  // back.
  result = SAL_Simulator_SetExposureTime(ctx, SAL_SIMULATOR_DEFAULT_EXPOSURE_US);
  if (result != GC_ERR_SUCCESS) return failed(result);
  result = SAL_Simulator_SetPixelFormat(ctx, SAL_PFNC_Mono12p);
  if (result != GC_ERR_SUCCESS) return failed(result);
  return GC_ERR_SUCCESS;
}
