// The LUX13HS sensor file: Initialize and the fill.
#include "Layers/SAL/B/SAL_LUX13HS_Handlers.h"

#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_LUX_SensorFiles.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"

namespace {

// Brings up the LUX13HS and hooks it into the sensor-layer context. The fill installs Initialize,
// which hands the constant kInit to the shared sensor-file runner. That record carries this
// sensor's values and a pointer to SensorSteps, which holds the steps particular to this file.
// Failures are reported under one file name, one function name and a line number per check.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_LUX13HS_Handlers"};
constexpr const char* kInitialize = "SAL_LUX13HS_Initialize";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 41;
constexpr int kLineInitLineMin = 52;
constexpr int kLineInitLineMax = 53;
constexpr int kLineInitCommon = 57;
constexpr int kLineInitSensor = 63;
constexpr int kLineInitWindow = 67;
constexpr int kLineInitExposureMode = 71;
constexpr int kLineInitCounts = 74;
constexpr int kLineInitBufferRead = 84;
constexpr int kLineInitBufferEnable = 89;
constexpr int kLineInitBufferWait = 101;
constexpr int kLineInitBufferCommon = 106;
constexpr int kLineInitBufferDisable = 110;
constexpr int kLineInitFinal = 116;

constexpr SAL_KitReapplyStep kWindowSteps[] = {SAL_KIT_REAPPLY(OffsetX), SAL_KIT_REAPPLY(Width)};

[[nodiscard]] int32_t Expect(int32_t code, int line) { return SAL_Kit_Expect(kFile, code, kInitialize, line); }

// The bring-up, then the horizontal window, the exposure mode and the
// frame counts.
[[nodiscard]] int32_t SensorSteps(SAL_Context* ctx) {
  // A nonzero sensor_init_disabled skips only the bring-up; window, exposure mode and frame counts
  // are still applied. The first failing step ends the sequence and its code is returned.
  int32_t r = GC_ERR_SUCCESS;
  if (ctx->sensor_init_disabled == 0) {
    r = Expect(SAL_LUX_InitializeSensor(ctx), kLineInitSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_Kit_Reapply(kFile, ctx, kWindowSteps, static_cast<uint32_t>(std::size(kWindowSteps)),
                      kInitialize, kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // Sends the exposure mode held in the definition to the sensor again, so the stored setting is
  // kept rather than reset.
  r = Expect(SAL_LUX_SetExposureMode(ctx, ctx->definition.ExposureMode.value),
             kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_LUX_ResetFrameCounts(kFile, ctx, kInitialize, kLineInitCounts);
}

// Initialised by position, so the order must match the struct. The line list omits the sensor,
// window, exposure-mode and count lines because SensorSteps quotes those itself; the 0 fills the
// tenth place, before kLineInitFinal.
const SAL_LUX_SensorFileInit kInit = {
    kFile,
    kInitialize,
    SAL_LUX_PowerColumn::k13HS,
    SAL_LUX13HS_FRAME_BUFFER_ENABLE,
    nullptr,
    SAL_LUX13HS_FINAL_REGISTER_VALUE,
    false,
    false,
    nullptr,
    &SensorSteps,
    {kLineInitCtx, kLineInitLineMin, kLineInitLineMax, kLineInitCommon, kLineInitBufferRead,
     kLineInitBufferEnable, kLineInitBufferWait, kLineInitBufferCommon, kLineInitBufferDisable, 0,
     kLineInitFinal},
};

}  // namespace

int32_t SAL_LUX13HS_Initialize(SAL_Context* ctx) {
  return SAL_LUX_RunSensorFileInitialize(ctx, kInit);
}

void SAL_LUX13HS_Fill_Handlers(SAL_Context* ctx) {
  // A null context is ignored silently, as there is no return code.
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = &SAL_LUX13HS_Initialize;
  SAL_LUX_FillFamilySlots(ctx, false);
}
