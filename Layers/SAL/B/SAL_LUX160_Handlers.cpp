// The LUX160 sensor file: Initialize and the fill.
#include "Layers/SAL/B/SAL_LUX160_Handlers.h"

#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_LUX_SensorFiles.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"

namespace {

// Starts a LUX160 camera by handing one constant description, kInit, to the start-up frame shared
// with the sister sensors. That frame calls back twice: SetContext before the line-period getters
// run, and SensorSteps once the common start-up has succeeded. The fill stores function pointers
// without accessing the camera, so the hardware is first touched when the Initialize slot is
// called. Failures are logged with the file name, function name and kLine numbers held here.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_LUX160_Handlers"};
constexpr const char* kInitialize = "SAL_LUX160_Initialize";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 40;
constexpr int kLineInitLineMin = 55;
constexpr int kLineInitLineMax = 58;
constexpr int kLineInitCommon = 62;
constexpr int kLineInitOffsetX = 66;
constexpr int kLineInitOffsetY = 69;
constexpr int kLineInitSize = 72;
constexpr int kLineInitSensor = 77;
constexpr int kLineInitBufferRead = 84;
constexpr int kLineInitBufferEnable = 89;
constexpr int kLineInitBufferWait = 101;
constexpr int kLineInitBufferCommon = 106;
constexpr int kLineInitBufferDisable = 111;
constexpr int kLineInitExposureMode = 116;
constexpr int kLineInitFinal = 120;

constexpr SAL_KitReapplyStep kSizeSteps[] = {SAL_KIT_REAPPLY(Width), SAL_KIT_REAPPLY(Height)};

[[nodiscard]] int32_t Expect(int32_t code, int line) { return SAL_Kit_Expect(kFile, code, kInitialize, line); }

// Runs at the end of the frame's own context set-up, so a value written here replaces a shared
// one.
void SetContext(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  ctx->sensor_mode_index = 0;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.SensorBlackLevelOffsetRaw.value = 0;
}

// The window from the origin with the stored size, then the bring-up.
[[nodiscard]] int32_t SensorSteps(SAL_Context* ctx) {
  // Both offsets go to 0 before the size, so that the stored width and height are applied to a
  // window that starts at the origin.
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetOffsetX, ctx, 0u), kLineInitOffsetX);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetOffsetY, ctx, 0u), kLineInitOffsetY);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, kSizeSteps, static_cast<uint32_t>(std::size(kSizeSteps)),
                      kInitialize, kLineInitSize);
  if (r != GC_ERR_SUCCESS) return r;
  // Success here skips only the bring-up: the frame goes on, leaves out the frame buffer for the
  // same flag, and still applies the exposure mode and register 87.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  return Expect(SAL_LUX_InitializeSensor(ctx), kLineInitSensor);
}

// Filled by position. The two adjacent flags are, in order, line_period_range_failure_ends and
// exposure_mode_after_frame_buffer; swapping them would still compile.
const SAL_LUX_SensorFileInit kInit = {
    kFile,
    kInitialize,
    SAL_LUX_PowerColumn::k160,
    SAL_LUX160_FRAME_BUFFER_ENABLE,
    "SAL_LUX160_Initialize - Warning: FrameBuffer is disabled\n",
    SAL_LUX160_FINAL_REGISTER_VALUE,
    true,
    true,
    &SetContext,
    &SensorSteps,
    {kLineInitCtx, kLineInitLineMin, kLineInitLineMax, kLineInitCommon, kLineInitBufferRead,
     kLineInitBufferEnable, kLineInitBufferWait, kLineInitBufferCommon, kLineInitBufferDisable,
     kLineInitExposureMode, kLineInitFinal},
};

}  // namespace

int32_t SAL_LUX160_Initialize(SAL_Context* ctx) {
  return SAL_LUX_RunSensorFileInitialize(ctx, kInit);
}

void SAL_LUX160_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = &SAL_LUX160_Initialize;
  SAL_LUX_FillFamilySlots(ctx, true);
}
