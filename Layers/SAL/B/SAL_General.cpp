// General sensor functions: resolution modes and shared conversions.
#include "Layers/SAL/B/SAL_General.h"

#include <cmath>
#include <cstring>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"

namespace {
// Line numbers quoted by the fixed failure messages of this file; none is
// given for them, so each carries 0.
constexpr int kLineCtxZero = 0;
constexpr int kLineExpectedSuccess = 0;

// The words argument must be a string literal, because it is joined to the neighbouring literals
// by the compiler; function and line are filled in when the message is logged.
#define GENERAL_FATAL(words, function, line)                                              \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/SAL/B/SAL_General %s/Line:%d\n", \
         function, line)

// The do/while (0) makes the macro one statement, so it can stand in an if without braces. Its
// return leaves the calling function, which therefore has to return a GenTL code.
#define GENERAL_REQUIRE_CTX(ctx, function)               \
  do {                                                   \
    if ((ctx) == nullptr) {                              \
      GENERAL_FATAL("ctx is zero", function, kLineCtxZero); \
      return GC_ERR_INVALID_PARAMETER;                   \
    }                                                    \
  } while (0)
}  // namespace

int32_t SAL_ResetSensorResolutionModes(SAL_Context* ctx) {
  GENERAL_REQUIRE_CTX(ctx, "SAL_ResetSensorResolutionModes");
  std::memset(ctx->sensor_resolution_modes, 0, sizeof(ctx->sensor_resolution_modes));
  ctx->sensor_resolution_mode_count = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AddSensorResolutionMode(SAL_Context* ctx, const SensorResolutionMode* mode) {
  GENERAL_REQUIRE_CTX(ctx, "SAL_AddSensorResolutionMode");
  if (mode == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The test comes before the increment below, so the index stays under SAL_MAX_RESOLUTION_MODES
  // and a full list is left as it was.
  if (ctx->sensor_resolution_mode_count >= SAL_MAX_RESOLUTION_MODES) return GC_ERR_INVALID_ID;
  ctx->sensor_resolution_modes[ctx->sensor_resolution_mode_count++] = *mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GetCurrentSensorResolutionMode(SAL_Context* ctx, SensorResolutionMode* mode) {
  GENERAL_REQUIRE_CTX(ctx, "SAL_GetCurrentSensorResolutionMode");
  if (mode == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The count is capped at the array size, so the loop stays inside sensor_resolution_modes
  // whatever count is stored.
  const uint32_t count = ctx->sensor_resolution_mode_count < SAL_MAX_RESOLUTION_MODES
                             ? ctx->sensor_resolution_mode_count
                             : SAL_MAX_RESOLUTION_MODES;
  for (uint32_t i = 0; i < count; ++i) {
    const SensorResolutionMode& m = ctx->sensor_resolution_modes[i];
    // Both binning factors must match. When two modes share a binning pair, the one added later is
    // not reached.
    if (m.binning_horizontal == ctx->definition.BinningHorizontal.value &&
        m.binning_vertical == ctx->definition.BinningVertical.value) {
      *mode = m;
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_FATAL,
         "SAL_GetCurrentSensorResolutionMode Error: unsupported conditions (binning)\n");
  return GC_ERR_INVALID_ID;
}

int32_t SAL_SetCurrentSensorResolutionRanges(SAL_Context* ctx) {
  GENERAL_REQUIRE_CTX(ctx, "SAL_SetCurrentSensorResolutionRanges");
  SensorResolutionMode mode{};
  const int32_t result = SAL_GetCurrentSensorResolutionMode(ctx, &mode);
  if (result != GC_ERR_SUCCESS) {
    GENERAL_FATAL("Expected GC_ERR_SUCCESS", "SAL_SetCurrentSensorResolutionRanges",
                  kLineExpectedSuccess);
    return result;
  }
  // Only the limits are loaded; the current width, height and offsets keep their values.
  SAL_CameraDefinition& d = ctx->definition;
  d.Width.min = mode.width_min;
  d.Width.max = mode.width_max;
  d.Height.min = mode.height_min;
  d.Height.max = mode.height_max;
  d.OffsetX.min = 0;
  d.OffsetX.max = 0;
  d.OffsetY.min = 0;
  d.OffsetY.max = 0;
  return GC_ERR_SUCCESS;
}

float SAL_LinearToDecibel(double x) {
  // The negated test also catches NaN, which compares false with everything. Such input gives 0
  // dB, the same answer as a factor of 1; a factor of 10 gives 20 dB.
  if (!(x > 0.0)) return 0.0f;
  return static_cast<float>(20.0 * std::log10(x));
}

// The inverse of SAL_LinearToDecibel for positive factors: 20 dB gives 10, 0 dB gives 1 and -20 dB
// gives 0.1.
float SAL_DecibelToLinear(double x) { return static_cast<float>(std::pow(10.0, x / 20.0)); }

bool SAL_IsSimulatorReady(const SAL_Context* ctx) {
  // The null test must stay first, since the right-hand side reads through ctx.
  return ctx != nullptr && DAL_IsSimulatorReady(ctx->DAL_context) != 0;
}
