// Log forms and number conversions shared by the correctors of this folder.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/kv_log.h"

namespace scmc {

// No source line is recorded for the lines of the correctors.
constexpr int kLineCorrectors = 0;

inline void LogIsZero(const char* source, const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/correctors/%s %s/Line:%d\n",
         what, source, function, kLineCorrectors);
}

inline void LogExpectedSuccess(const char* source, const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/correctors/%s %s/Line:%d\n",
         source, function, kLineCorrectors);
}

// Truncated toward zero to an unsigned 32-bit number: negative and NaN give
// 0, values beyond the range saturate.
[[nodiscard]] inline uint32_t TruncateToU32(double value) {
  const double truncated = std::trunc(value);
  if (!(truncated > 0)) return 0;
  if (truncated >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(truncated);
}

// Truncated toward zero to a signed 32-bit number: NaN gives 0, values
// beyond the range saturate.
[[nodiscard]] inline int32_t TruncateToI32(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  if (truncated <= -2147483648.0) return INT32_MIN;
  if (truncated >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(truncated);
}

// A modeled value rounded the way the register values are: value + 0.5
// truncated toward zero.
[[nodiscard]] inline uint32_t RoundToU32(float value) { return TruncateToU32(static_cast<double>(value) + 0.5); }
[[nodiscard]] inline int32_t RoundToI32(float value) { return TruncateToI32(static_cast<double>(value) + 0.5); }

}  // namespace scmc
