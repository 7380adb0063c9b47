// The IMX811 handlers of the QRL board: the main board's supply probes, the
// probe selector, the image area and a copy of the 10-bit gradation
// compression defaults.
//
// A probe word holds a current in its high half-word and a voltage in its
// low one, each a 12-bit reading from bit 3 on.
#include "Layers/SAL/B/SAL_IMX811_QRL_Handlers.h"

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX811_QRL_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineProbeCtx = 88;
constexpr int kLineProbeOut = 90;
constexpr int kLineProbeRead = 118;
constexpr int kLineSelectorCtx = 141;
constexpr int kLineSelectorSettable = 146;
constexpr int kLineAreaCtx = 158;
constexpr int kLineAreaSettable = 165;
constexpr int kLineGradationCtx = 177;
constexpr int kLineGradationWrite = 181;

constexpr uint32_t kReadingShift = 3;
constexpr uint32_t kReadingMask = 0xFFF;
constexpr float kVoltsPerCount = 0.008f;
// 40 uV per count across a 15 mOhm sense resistor.
constexpr float kAmperesPerCount = 0.00004f / 0.015f;

// One probe: the camera register of its word and whether it is a current
// (high half-word) or a voltage (low half-word).
struct Probe {
  uint32_t selector;
  uint32_t reg;
  bool current;
};

constexpr Probe kProbes[] = {
    {SAL_PROBE_VCC_ADJ2_CURRENT, SAL_IMX811_REG_PROBE_ADJ2, true},
    {SAL_PROBE_VCC_ADJ2_VOLTAGE, SAL_IMX811_REG_PROBE_ADJ2, false},
    {SAL_PROBE_VCC_ADJ1_CURRENT, SAL_IMX811_REG_PROBE_ADJ1, true},
    {SAL_PROBE_VCC_ADJ1_VOLTAGE, SAL_IMX811_REG_PROBE_ADJ1, false},
    {SAL_PROBE_VCC_5V0_VOLTAGE, SAL_IMX811_REG_PROBE_5V0, false},
    {SAL_PROBE_VCC_5V0_CURRENT, SAL_IMX811_REG_PROBE_5V0, true},
};

const Probe* ProbeOf(uint32_t selector) {
  for (const Probe& p : kProbes) {
    if (p.selector == selector) return &p;
  }
  return nullptr;
}

}  // namespace

int32_t SAL_IMX811_QRL_GetProbeValue(SAL_Context* ctx, float* value) {
  static constexpr const char* kFn = "SAL_IMX811_QRL_GetProbeValue";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_QRL_GetProbeValue\n");
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLineProbeCtx, kLineProbeOut);
  if (r != GC_ERR_SUCCESS) return r;
  const Probe* probe = ProbeOf(ctx->definition.ProbeSelector.value);
  if (probe == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX811_QRL_GetProbeValue Error: Unsupported ProbeSelector\n");
    return GC_ERR_ERROR;
  }
  uint32_t word = 0;
  r = SAL_Kit_Expect(kFile, SAL_Kit_ReadCameraRegister(ctx, probe->reg, &word), kFn,
                     kLineProbeRead);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t half = probe->current ? word >> 16 : word & 0xFFFFu;
  const float reading = static_cast<float>((half >> kReadingShift) & kReadingMask);
  *value = reading * (probe->current ? kAmperesPerCount : kVoltsPerCount);
  ctx->definition.ProbeValue.value = *value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_QRL_SetProbeSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_IMX811_QRL_SetProbeSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_QRL_SetProbeSelector %d\n", static_cast<int>(selector));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSelectorCtx);
  if (ctx->handlers.IsProbeSelector_Settable != nullptr) {
    const int32_t r = SAL_Kit_Expect(
        kFile, ctx->handlers.IsProbeSelector_Settable(ctx, selector), kFn, kLineSelectorSettable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.ProbeSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_QRL_SetImageArea(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX811_QRL_SetImageArea";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_QRL_SetImageArea %d\n", static_cast<int>(value));
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn, .line_ctx = kLineAreaCtx, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->handlers.IsImageArea_Settable != nullptr) {
    r = SAL_Kit_Expect(kFile, ctx->handlers.IsImageArea_Settable(ctx, value), kFn,
                       kLineAreaSettable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The window follows at the next mode update; nothing is reprogrammed here.
  ctx->definition.ImageArea.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_QRL_SetDefaultGradationCompressionFor10bits(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX811_QRL_SetDefaultGradationCompressionFor10bits";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_QRL_SetDefaultGradationCompressionFor10bits\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGradationCtx);
  return SAL_IMX811_WriteSensorList(kFile, ctx, SAL_IMX811_GRADATION_10BIT, kFn,
                                    kLineGradationWrite);
}
