// Shared pieces of the common sensor handler files: the fixed failure forms
// and the camera-register helpers.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"

namespace sal_common {

// The common handlers' failure forms quote no line of their own: they print 0.
inline constexpr int kLineCtxZero = 0;
inline constexpr int kLineArgumentZero = 0;
inline constexpr int kLineExpectedSuccess = 0;

// The common handlers' file in the failure forms.
inline constexpr SAL_SensorFile kCommonFile = {"../Layers/SAL/B/SAL_Common"};

// "kvFGenTL Fatal error: <words> in:../Layers/SAL/B/SAL_Common <fn>/Line:<n>"
inline void LogFatal(const char* words, const char* function, int line) {
  SAL_Kit_LogFatal(kCommonFile, words, function, line);
}

[[nodiscard]] inline int32_t CtxZero(const char* function) {
  return SAL_Kit_CtxZero(kCommonFile, function, kLineCtxZero);
}

// A missing argument: "<name> is zero".
[[nodiscard]] inline int32_t ArgumentZero(const char* name, const char* function) {
  return SAL_Kit_ArgumentZero(kCommonFile, name, function, kLineArgumentZero);
}

// Passes a code through; a failure logs the "Expected GC_ERR_SUCCESS" form.
[[nodiscard]] inline int32_t Expect(int32_t result, const char* function) {
  return SAL_Kit_Expect(kCommonFile, result, function, kLineExpectedSuccess);
}

// The device-access slots SetReg and GetReg with unit 4; -1003 unless the
// camera has both. Failures carry the Expected form of the caller.
[[nodiscard]] int32_t Write(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function);
[[nodiscard]] int32_t Read(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function);
// Read, then write (old & ~mask) | (bits & mask).
[[nodiscard]] int32_t Modify(SAL_Context* ctx, uint32_t address, uint32_t mask, uint32_t bits,
               const char* function);

// Through the context's WriteReg and ReadReg members (-1003 when empty).
[[nodiscard]] int32_t WriteMember(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function);
[[nodiscard]] int32_t ReadMember(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function);

// Calls a table slot; an empty slot answers -1003. Failures carry the
// Expected form of the caller.
template <typename Fn, typename... Args>
[[nodiscard]] int32_t CallSlot(Fn slot, const char* function, SAL_Context* ctx, Args... args) {
  if (slot == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(slot(ctx, args...), function);
}

// A value outside the range that the feature's own minimum and maximum
// slots answer (what its range registers report) is refused with -1019 and
// "<function> error: out of range ..." at severity 4; a float that is not a
// number is outside every range. A range that cannot be read (an empty slot
// or a failed read) leaves the value to the setter.
template <typename T, typename GetFn>
[[nodiscard]] int32_t RefuseOutsideRange(SAL_Context* ctx, T value, GetFn min_slot, GetFn max_slot,
                                         const char* function) {
  T min = T{};
  T max = T{};
  if (min_slot == nullptr || max_slot == nullptr || min_slot(ctx, &min) != GC_ERR_SUCCESS ||
      max_slot(ctx, &max) != GC_ERR_SUCCESS) {
    return GC_ERR_SUCCESS;
  }
  if (value >= min && value <= max) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "%s error: out of range %f (%f,%f)\n", function, static_cast<double>(value),
         static_cast<double>(min), static_cast<double>(max));
  return GC_ERR_INVALID_VALUE;
}

// A new frame rate lies within the range the camera reports (as
// RefuseOutsideRange); the rate in force given again (a timing mode change,
// the start, the bandwidth limit's update) is no new value and is not checked
// again, so a range narrowed since it was taken does not refuse it.
[[nodiscard]] inline int32_t RefuseNewFrameRateOutsideRange(SAL_Context* ctx, float fps,
                                                            const char* function) {
  if (fps == ctx->definition.AcquisitionFrameRate.value) return GC_ERR_SUCCESS;
  return RefuseOutsideRange(ctx, fps, ctx->handlers.GetAcquisitionFrameRate_Min,
                            ctx->handlers.GetAcquisitionFrameRate_Max, function);
}

// Checks a region of interest against the Width, Height, OffsetX and OffsetY
// increments and ranges of the definition: for x, then for y, the size
// step, the offset step, the size range and the offset range. The first
// refusal logs "<function> error: ..." at `severity` and answers -1011.
[[nodiscard]] int32_t CheckRoiGeometry(const SAL_CameraDefinition& d, uint32_t width, uint32_t height,
                         uint32_t offset_x, uint32_t offset_y, KV_DEBUG_LEVEL severity,
                         const char* function);

}  // namespace sal_common
