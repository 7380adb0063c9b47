// The LUX19HS sensor file: Initialize and the fill.
#include "Layers/SAL/B/SAL_LUX19HS_Handlers.h"

#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_LUX_SensorFiles.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"

namespace {

// Starts a LUX19HS camera through the start-up frame it shares with its sister sensors, described
// by the constant kInit. The frame calls SetContext before the common start-up and SensorSteps
// after it. Here the sensor bring-up comes before the window is applied, the reverse of the LUX160
// order. The fill stores function pointers and leaves all camera access to the Initialize slot.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_LUX19HS_Handlers"};
constexpr const char* kInitialize = "SAL_LUX19HS_Initialize";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 39;
// The two line-period numbers fill their places in kInit but are not logged, because this sensor
// lets a failing range getter pass.
constexpr int kLineInitLineMin = 52;
constexpr int kLineInitLineMax = 53;
constexpr int kLineInitCommon = 57;
constexpr int kLineInitSensor = 62;
constexpr int kLineInitWindow = 66;
constexpr int kLineInitCounts = 70;
constexpr int kLineInitBufferRead = 79;
constexpr int kLineInitBufferEnable = 84;
constexpr int kLineInitBufferWait = 96;
constexpr int kLineInitBufferCommon = 101;
constexpr int kLineInitBufferDisable = 106;
constexpr int kLineInitFinal = 111;

constexpr SAL_KitReapplyStep kWindowSteps[] = {SAL_KIT_REAPPLY(OffsetX), SAL_KIT_REAPPLY(Width)};

void SetContext(SAL_Context* ctx) {
  ctx->definition.BinningSelector.value = 0;
  ctx->definition.DecimationSelector.value = 0;
}

// The bring-up, then the horizontal window and the frame counts.
[[nodiscard]] int32_t SensorSteps(SAL_Context* ctx) {
  int32_t r = GC_ERR_SUCCESS;
  // The flag skips the bring-up alone; the window and the frame counts below are applied either
  // way.
  if (ctx->sensor_init_disabled == 0) {
    r = SAL_Kit_Expect(kFile, SAL_LUX_InitializeSensor(ctx), kInitialize, kLineInitSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Re-applies the horizontal offset and width only; height and vertical offset are not touched by
  // this step.
  r = SAL_Kit_Reapply(kFile, ctx, kWindowSteps, static_cast<uint32_t>(std::size(kWindowSteps)),
                      kInitialize, kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_LUX_ResetFrameCounts(kFile, ctx, kInitialize, kLineInitCounts);
}

// Filled by position. Both flags are false: range failures do not end Initialize, and the exposure
// mode is not applied after the frame buffer, which is why its line number is 0.
const SAL_LUX_SensorFileInit kInit = {
    kFile,
    kInitialize,
    SAL_LUX_PowerColumn::k19HS,
    SAL_LUX19HS_FRAME_BUFFER_ENABLE,
    "SAL_LUX19HS_Initialize - Warning: FrameBuffer is disabled\n",
    SAL_LUX19HS_FINAL_REGISTER_VALUE,
    false,
    false,
    &SetContext,
    &SensorSteps,
    {kLineInitCtx, kLineInitLineMin, kLineInitLineMax, kLineInitCommon, kLineInitBufferRead,
     kLineInitBufferEnable, kLineInitBufferWait, kLineInitBufferCommon, kLineInitBufferDisable, 0,
     kLineInitFinal},
};

}  // namespace

int32_t SAL_LUX19HS_Initialize(SAL_Context* ctx) {
  return SAL_LUX_RunSensorFileInitialize(ctx, kInit);
}

void SAL_LUX19HS_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = &SAL_LUX19HS_Initialize;
  SAL_LUX_FillFamilySlots(ctx, true);
}
