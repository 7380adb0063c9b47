// The lens features behind the handler slots: aperture by f-number or by
// position, focus movement, infinity and macro, focal length, the feature
// switches with image stabilisation, the model name and serial number, and
// the raw byte exchange.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Layers/LAL/LAL_EF.h"
#include "Layers/LAL/LAL_Internal.h"
#include "Layers/LAL/LAL_Log.h"

namespace {

// Command byte of both the full moves and the relative steps. The EF replies are also checked for
// it as an echo, so one constant serves sending and checking.
constexpr uint32_t kApertureCommand = 0x13;
// The two codes travel in the byte that carries the signed step in
// LAL_EF_SetLensApertureValueCounts.
constexpr uint32_t kApertureOpen = 0x80;
constexpr uint32_t kApertureClose = 0x58;
constexpr uint32_t kFocusMoveCommand = 0x44;
constexpr uint32_t kFocusInfinityCommand = 0x05;
constexpr uint32_t kFocusMacroCommand = 0x06;
// These are the limits handed to callers. The setter does not enforce them, and
// LAL_EF_LensFocusMove turns values from 10000 up into infinity and from -10000 down into macro.
constexpr int32_t kFocusMovementMin = -10000;
constexpr int32_t kFocusMovementMax = 10000;
// How the focus movement getters log a missing output.
constexpr const char* kMissingSteps = "movement_steps is zero";

// Selector values as callers pass them. LAL_EF_SetLensFeatureSelector accepts the whole span from
// first to last, so the numbers must stay contiguous, and a new feature at the end means moving
// its upper bound.
enum : uint32_t {
  kFeatureFocusSwitch = 1,
  kFeatureFocusBounded = 2,
  kFeatureFocusCalibration = 3,
  kFeatureStabilizationEnabled = 4,
  kFeatureStabilizerSwitch = 5,
  kFeatureZoomSupported = 6,
};

// Two framings exist: LAL_SendCommand with the command byte first for RF, and lal::Exchange with
// the command at a fixed offset for others. Every mount type other than LAL_MOUNT_RF takes the EF
// path.
[[nodiscard]] bool IsRf(const LAL_Context* ctx) { return ctx->mount_type == LAL_MOUNT_RF; }

// The null-context answer of every handler.
[[nodiscard]] GC_ERROR CtxZero(const char* fn) {
  LAL_LOG_CTX_ZERO(fn);
  return GC_ERR_INVALID_PARAMETER;
}

// A setter on a lens that is not switched on.
[[nodiscard]] bool SetterRefused(const LAL_Context* ctx, const char* fn) {
  // True means the caller has to return GC_ERR_NOT_INITIALIZED itself, because this helper only
  // logs and tests.
  if (ctx->initialized != 0) return false;
  LAL_LOG_NOT_INITIALIZED(fn);
  return true;
}

// A getter on a lens that is not switched on has nothing to hand out: it
// answers -1002 (logged at trace level) and leaves its output and the
// context alone; on an RF mount a getter that sends a command goes on, and
// the command refuses with the same code.
[[nodiscard]] bool GetterSkipped(const LAL_Context* ctx, bool sends_rf_command) {
  if (ctx->initialized != 0) return false;
  if (sends_rf_command && IsRf(ctx)) return false;
  KV_LOG(KV_DL_TRACE, "LAL_EF - Lens are not initialized in getter.");
  return true;
}

// The null checks a getter starts with: the context, then the output, whose
// absence is logged as `missing_output` ("value is zero").
[[nodiscard]] GC_ERROR CheckGetter(const LAL_Context* ctx, const void* out, const char* fn,
                     const char* missing_output = "value is zero") {
  if (ctx == nullptr) return CtxZero(fn);
  if (out == nullptr) {
    LAL_LOG_FATAL(missing_output, fn);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// A getter of a value the context already holds: the null checks, the
// not-switched-on answer, then *out = read(*ctx).
template <typename T, typename Read>
[[nodiscard]] GC_ERROR GetHeldValue(LAL_Context* ctx, T* out, const char* fn, Read read) {
  // read receives a reference to the context, so it may run only once the null checks have passed.
  const GC_ERROR r = CheckGetter(ctx, out, fn);
  if (r != GC_ERR_SUCCESS) return r;
  if (GetterSkipped(ctx, false)) return GC_ERR_NOT_INITIALIZED;
  *out = read(*ctx);
  return GC_ERR_SUCCESS;
}

// A getter that answers whether or not the lens is switched on: the null
// checks, then *out = read(*ctx).
template <typename T, typename Read>
[[nodiscard]] GC_ERROR GetValueAlways(LAL_Context* ctx, T* out, const char* fn, Read read,
                        const char* missing_output = "value is zero") {
  const GC_ERROR r = CheckGetter(ctx, out, fn, missing_output);
  if (r != GC_ERR_SUCCESS) return r;
  *out = read(*ctx);
  return GC_ERR_SUCCESS;
}

// Queries the aperture range from the lens: positions as the lens reports
// them, not limited to the table.
[[nodiscard]] GC_ERROR QueryApertureRange(LAL_Context* ctx, const char* caller, uint32_t* min,
                            uint32_t* max) {
  // RF answers in 1/32 steps over two bytes, high byte first. Received 0x01, 0x00 gives 256 / 32 =
  // position 8, and the integer division drops any remainder.
  if (IsRf(ctx)) {
    uint32_t bytes[10] = {0x3F, 0x25};
    const GC_ERROR r = LAL_SendCommand(ctx, bytes, 10, 0, caller, 0);
    if (r != GC_ERR_SUCCESS) return r;
    *min = (lal::Byte(bytes[4]) * 256 + lal::Byte(bytes[5])) / 32;
    *max = (lal::Byte(bytes[6]) * 256 + lal::Byte(bytes[7])) / 32;
    return GC_ERR_SUCCESS;
  }
  uint32_t bytes[17] = {};
  // The reply overwrites this same array, so offsets count from its start: the command goes out at
  // 12 and the range bytes are read at 14 and 15. EfRangeIndex takes 8 off each, so 0x10 becomes
  // position 8.
  bytes[12] = 0xB0;
  const GC_ERROR r = lal::Exchange(ctx, bytes, 17, 0, caller);
  if (r != GC_ERR_SUCCESS) return r;
  *min = lal::EfRangeIndex(bytes[14]);
  *max = lal::EfRangeIndex(bytes[15]);
  return GC_ERR_SUCCESS;
}

// Opens (0x80) or closes (0x58) the aperture fully.
[[nodiscard]] GC_ERROR MoveApertureFully(LAL_Context* ctx, uint32_t code, const char* fn) {
  if (IsRf(ctx)) {
    uint32_t bytes[3] = {kApertureCommand, code, 0x00};
    return LAL_SendCommand(ctx, bytes, 3, kApertureCommand, fn, 1);
  }
  uint32_t bytes[8] = {kApertureCommand, code};
  const GC_ERROR r = lal::Exchange(ctx, bytes, 8, 1, fn);
  if (r != GC_ERR_SUCCESS) return r;
  // The exchange has replaced the sent bytes with received ones, so finding the command here means
  // the lens echoed it. The echo is accepted at any of the eight positions, whereas the other EF
  // commands check one fixed position.
  for (uint32_t b : bytes) {
    if (lal::Byte(b) == kApertureCommand) return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_ERROR, "%s - Error: Lens response not valid\n", fn);
  // On this error the callers leave aperture_index_current as it was.
  return GC_ERR_IO;
}

// Sends a one-byte focus command (infinity 0x05, macro 0x06).
[[nodiscard]] GC_ERROR FocusCommand(LAL_Context* ctx, uint32_t command, const char* fn) {
  if (IsRf(ctx)) {
    uint32_t bytes[3] = {command, 0x00, 0x00};
    return LAL_SendCommand(ctx, bytes, 3, command, fn, 0);
  }
  uint32_t bytes[6] = {command};
  const GC_ERROR r = lal::Exchange(ctx, bytes, 6, 0, fn);
  if (r != GC_ERR_SUCCESS) return r;
  // The echo comes one position after the command: sent at 0, expected at 1.
  if (lal::Byte(bytes[1]) != command) {
    KV_LOG(KV_DL_ERROR, "%s - Error: Lens response not valid\n", fn);
    return GC_ERR_IO;
  }
  return GC_ERR_SUCCESS;
}

// Sets the context flag that LAL_EF_GetLensFeature reports and LAL_EF_SetLensFeature compares
// with. On RF nothing is sent: the flag changes and the call succeeds.
[[nodiscard]] GC_ERROR EnableImageStabilization(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_EnableImageStabilization";
  if (IsRf(ctx)) {
    KV_LOG(KV_DL_FATAL, "LAL_EF_EnableImageStabilization - not available on RF mount \n");
    ctx->image_stabilization_enabled = 1;
    return GC_ERR_SUCCESS;
  }
  uint32_t bytes[22] = {0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0, 0, 0, 0x0F, 0xC0, 0x91, 0xA9};
  const GC_ERROR r = lal::Exchange(ctx, bytes, 22, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Set only after the exchange succeeded. With the flag still 0 after a failure, the next request
  // to switch on sends the command again instead of being taken as already done.
  ctx->image_stabilization_enabled = 1;
  return GC_ERR_SUCCESS;
}

// Counterpart of EnableImageStabilization with the same rules: on EF the flag is cleared only
// after a successful exchange, on RF it is cleared without any traffic.
[[nodiscard]] GC_ERROR DisableImageStabilization(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_DisableImageStabilization";
  if (IsRf(ctx)) {
    KV_LOG(KV_DL_FATAL, "LAL_EF_DisableImageStabilization - not available on RF mount \n");
    ctx->image_stabilization_enabled = 0;
    return GC_ERR_SUCCESS;
  }
  uint32_t bytes[13] = {0, 0, 0, 0, 0x08};
  const GC_ERROR r = lal::Exchange(ctx, bytes, 13, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->image_stabilization_enabled = 0;
  return GC_ERR_SUCCESS;
}

// Reads one status byte of a feature: the RF command or the EF exchange,
// and the received byte that answers it.
[[nodiscard]] GC_ERROR ReadFeatureByte(LAL_Context* ctx, uint32_t command, uint32_t* value) {
  const char* const kFn = "LAL_EF_GetLensFeature";
  // The answer to 0x90 stands two positions after the command on both mounts (0 to 2, 15 to 17),
  // the answer to 0x91 three positions after (0 to 3, 6 to 9). Any command other than 0x90 is
  // handled as 0x91.
  if (command == 0x90) {
    if (IsRf(ctx)) {
      uint32_t bytes[3] = {0x90, 0x00, 0x00};
      const GC_ERROR r = LAL_SendCommand(ctx, bytes, 3, 0, kFn, 0);
      *value = lal::Byte(bytes[2]);
      // The value is written before the result is known, so callers must test the result before
      // they use the byte.
      return r;
    }
    uint32_t bytes[19] = {};
    bytes[15] = 0x90;
    const GC_ERROR r = lal::Exchange(ctx, bytes, 19, 0, kFn);
    *value = lal::Byte(bytes[17]);
    return r;
  }
  if (IsRf(ctx)) {
    uint32_t bytes[4] = {0x91, 0x00, 0x00, 0x00};
    const GC_ERROR r = LAL_SendCommand(ctx, bytes, 4, 0, kFn, 0);
    *value = lal::Byte(bytes[3]);
    return r;
  }
  uint32_t bytes[13] = {};
  bytes[6] = 0x91;
  const GC_ERROR r = lal::Exchange(ctx, bytes, 13, 0, kFn);
  *value = lal::Byte(bytes[9]);
  return r;
}

// The focus distance range exchange, the same on both mounts.
[[nodiscard]] GC_ERROR GetFocusDistanceRangeFromLens(LAL_Context* ctx, bool* present) {
  const char* const kFn = "LAL_EF_GetFocusDistanceRangeFromLens";
  // FocusDistanceLimit calls in without GetterSkipped, so the not-switched-on test sits here, on
  // both mounts, and logs at fatal level rather than trace.
  if (ctx->initialized == 0) {
    LAL_LOG_NOT_INITIALIZED(kFn);
    return GC_ERR_NOT_INITIALIZED;
  }
  uint32_t bytes[16] = {};
  bytes[10] = 0xC2;
  const GC_ERROR r = lal::Exchange(ctx, bytes, 16, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *present = lal::Byte(bytes[12]) != 0 && lal::Byte(bytes[14]) != 0;
  return GC_ERR_SUCCESS;
}

[[nodiscard]] GC_ERROR FocusDistanceLimit(LAL_Context* ctx, float* value, const char* fn) {
  const GC_ERROR checked = CheckGetter(ctx, value, fn);
  if (checked != GC_ERR_SUCCESS) return checked;
  bool present = false;
  const GC_ERROR r = GetFocusDistanceRangeFromLens(ctx, &present);
  if (r != GC_ERR_SUCCESS) return r;
  if (!present) {
    KV_LOG(KV_DL_WARNING,
           "LAL_EF_GetFocusDistanceRangeFromLens - Warning: Not available on the lens "
           "connected. LensFocusDistance will not work.\n");
  }
  return GC_ERR_NOT_IMPLEMENTED;
}

// Shared body of the two index getters. Each call asks the lens again, and the answer also
// refreshes the limit in the context that the aperture setters compare against.
[[nodiscard]] GC_ERROR ApertureIndexLimit(LAL_Context* ctx, uint32_t* index, bool maximum, const char* fn) {
  const GC_ERROR checked = CheckGetter(ctx, index, fn);
  if (checked != GC_ERR_SUCCESS) return checked;
  // On RF this lets a lens that is not switched on through, and the command in QueryApertureRange
  // then gives the refusal.
  if (GetterSkipped(ctx, true)) return GC_ERR_NOT_INITIALIZED;
  uint32_t min = 0;
  uint32_t max = 0;
  // One query brings both ends of the range, but only the requested end is stored. Refreshing both
  // limits takes a call to each getter. On failure the stored limit and the output keep their
  // values.
  const GC_ERROR r = QueryApertureRange(ctx, fn, &min, &max);
  if (r != GC_ERR_SUCCESS) return r;
  if (maximum) {
    ctx->aperture_index_max = max;
    *index = max;
  } else {
    ctx->aperture_index_min = min;
    *index = min;
  }
  return GC_ERR_SUCCESS;
}

// Shared body of the two f-number limit getters: it gets the position through the public index
// getter, then looks the f-number up in the table. The not-switched-on answer comes from that
// index getter, so no test for it appears here.
[[nodiscard]] GC_ERROR ApertureValueLimit(LAL_Context* ctx, float* value, bool maximum, const char* fn) {
  const GC_ERROR checked = CheckGetter(ctx, value, fn);
  if (checked != GC_ERR_SUCCESS) return checked;
  uint32_t index = 0;
  const GC_ERROR r = maximum ? LAL_EF_GetLensApertureIndex_Max(ctx, &index)
                             : LAL_EF_GetLensApertureIndex_Min(ctx, &index);
  if (r != GC_ERR_SUCCESS) return r;
  if (maximum) {
    ctx->aperture_index_max = index;
  } else {
    ctx->aperture_index_min = index;
  }
  *value = static_cast<float>(lal::ApertureAt(index));
  return GC_ERR_SUCCESS;
}

// Copies a text the context holds, for the model name and the serial number. value_format is used
// as a format string and must take exactly one string, while the two other messages are printed
// through "%s" as plain text.
[[nodiscard]] GC_ERROR GetText(LAL_Context* ctx, char* buffer, uint64_t size, uint8_t supported,
                 const char* text, const char* fn, const char* unsupported_message,
                 const char* small_message, const char* value_format) {
  const GC_ERROR checked = CheckGetter(ctx, buffer, fn, "buffer is zero");
  if (checked != GC_ERR_SUCCESS) return checked;
  // Support is tested before the size, so a lens without the text answers GC_ERR_NOT_AVAILABLE
  // even for a buffer of size 0.
  if (supported == 0) {
    KV_LOG(KV_DL_ERROR, "%s", unsupported_message);
    return GC_ERR_NOT_AVAILABLE;
  }
  const uint64_t length = std::strlen(text);
  // The size has to cover the terminator: a text of 5 characters needs 6 bytes. A smaller buffer
  // is left untouched, with no truncated copy, and the needed size is not reported back.
  if (size < length + 1) {
    KV_LOG(KV_DL_ERROR, "%s", small_message);
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text, static_cast<size_t>(length + 1));
  KV_LOG(KV_DL_FATAL, value_format, text);
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- aperture ----

GC_ERROR LAL_EF_GetLensApertureValue(LAL_Context* ctx, float* f_number) {
  // Derived from the position recorded at the last successful move, without asking the lens. The
  // companion index getter returns the same position directly.
  return GetHeldValue(ctx, f_number, "LAL_EF_GetLensApertureValue", [](const LAL_Context& held) {
    return static_cast<float>(lal::ApertureAt(held.aperture_index_current));
  });
}

// Talks to the lens and updates aperture_index_max on the way, so a call can change which values
// the setters treat as fully closed.
GC_ERROR LAL_EF_GetLensApertureValue_Max(LAL_Context* ctx, float* f_number) {
  return ApertureValueLimit(ctx, f_number, true, "LAL_EF_GetLensApertureValue_Max");
}

GC_ERROR LAL_EF_GetLensApertureValue_Min(LAL_Context* ctx, float* f_number) {
  return ApertureValueLimit(ctx, f_number, false, "LAL_EF_GetLensApertureValue_Min");
}

GC_ERROR LAL_EF_GetLensApertureIndex(LAL_Context* ctx, uint32_t* index) {
  return GetHeldValue(ctx, index, "LAL_EF_GetLensApertureIndex", [](const LAL_Context& held) {
    return held.aperture_index_current;
  });
}

GC_ERROR LAL_EF_GetLensApertureIndex_Max(LAL_Context* ctx, uint32_t* index) {
  return ApertureIndexLimit(ctx, index, true, "LAL_EF_GetLensApertureIndex_Max");
}

GC_ERROR LAL_EF_GetLensApertureIndex_Min(LAL_Context* ctx, uint32_t* index) {
  return ApertureIndexLimit(ctx, index, false, "LAL_EF_GetLensApertureIndex_Min");
}

// Turns an f-number into a table position and hands it on to LAL_EF_SetLensApertureValueCounts.
// Values outside the stored limits become a full open or a full close.
GC_ERROR LAL_EF_SetLensApertureValue(LAL_Context* ctx, float f_number) {
  const char* const kFn = "LAL_EF_SetLensApertureValue";
  if (ctx == nullptr) return CtxZero(kFn);
  if (SetterRefused(ctx, kFn)) return GC_ERR_NOT_INITIALIZED;
  const double f = f_number;
  // The float is widened to double, so a caller's 2.8 arrives as about 2.79999995 and can fall
  // just below a table value of 2.8. That does no harm at the lower limit, because the counts
  // setter also opens fully for the minimum position itself.
  if (f < lal::ApertureAt(ctx->aperture_index_min)) return LAL_EF_SetFStopOpen(ctx);
  if (f > lal::ApertureAt(ctx->aperture_index_max)) return LAL_EF_SetFStopClose(ctx);
  // A NaN fails both limit tests above and every distance test below, so nearest stays 0. Position
  // 0 is never above the minimum, and the result is a full open.
  double best = 10000;
  uint32_t nearest = 0;
  // The whole table is searched, not just the lens range. A nearest position at or beyond a limit
  // is turned into a full move by the call that follows.
  for (uint32_t i = 0; i < LAL_APERTURE_VALUE_COUNT; ++i) {
    const double distance = std::fabs(LAL_ApertureValues[i] - f);
    if (distance <= best) {  // a tie goes to the higher position
      best = distance;
      nearest = i;
    }
  }
  return LAL_EF_SetLensApertureValueCounts(ctx, nearest);
}

GC_ERROR LAL_EF_SetLensApertureIndex(LAL_Context* ctx, uint32_t index) {
  const char* const kFn = "LAL_EF_SetLensApertureIndex";
  if (ctx == nullptr) return CtxZero(kFn);
  if (SetterRefused(ctx, kFn)) return GC_ERR_NOT_INITIALIZED;
  // Positions beyond the stored limits are not an error: they move the aperture to the nearer end.
  // With limits 8 and 40, index 3 opens fully and index 60 closes fully.
  if (index < ctx->aperture_index_min) return LAL_EF_SetFStopOpen(ctx);
  if (index > ctx->aperture_index_max) return LAL_EF_SetFStopClose(ctx);
  return LAL_EF_SetLensApertureValueCounts(ctx, index);
}

// Moves by the difference between the wanted position and aperture_index_current. The lens gets a
// relative step, so the move is right only while the recorded position matches the real one.
GC_ERROR LAL_EF_SetLensApertureValueCounts(LAL_Context* ctx, uint32_t index) {
  const char* const kFn = "LAL_EF_SetLensApertureValueCounts";
  if (ctx == nullptr) return CtxZero(kFn);
  // The ends use the full moves instead of a step, which also brings the recorded position back to
  // a known end. The minimum is tested first, so when both limits are equal that position opens.
  if (index <= ctx->aperture_index_min) return LAL_EF_SetFStopOpen(ctx);
  if (index >= ctx->aperture_index_max) return LAL_EF_SetFStopClose(ctx);
  // The step travels as an 8-bit two's-complement value.
  int64_t step = static_cast<int64_t>(index) - static_cast<int64_t>(ctx->aperture_index_current);
  // From position 20 to 10 the step is -10, sent as 246 (0xF6). From 20 to 30 it is sent as plain
  // 10.
  if (step < 0) step += 256;
  const uint32_t s = static_cast<uint32_t>(step) & 0xFFu;
  GC_ERROR r;
  if (IsRf(ctx)) {
    // LAL_SetFStop
    uint32_t bytes[3] = {kApertureCommand, s, 0x00};
    r = LAL_SendCommand(ctx, bytes, 3, kApertureCommand, kFn, 1);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    uint32_t bytes[6] = {0x07, kApertureCommand, s, 0x00, 0x00, 0x00};
    r = lal::Exchange(ctx, bytes, 6, 1, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // The command went out at 1 and its echo is due at 2. Without it the move is not taken as
    // done.
    if (lal::Byte(bytes[2]) != kApertureCommand) {
      KV_LOG(KV_DL_ERROR, "LAL_EF_SetLensApertureValueCounts - Error: Lens response not valid\n");
      return GC_ERR_IO;
    }
  }
  // Recorded only after the lens accepted the move. Updating it earlier would make every later
  // step start from a wrong position after a failure.
  ctx->aperture_index_current = index;
  return GC_ERR_SUCCESS;
}

// Opens fully and records the stored minimum as the current position. The minimum is the value the
// context holds, not a fresh query.
GC_ERROR LAL_EF_SetFStopOpen(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_SetFStopOpen";
  if (ctx == nullptr) return CtxZero(kFn);
  const GC_ERROR r = MoveApertureFully(ctx, kApertureOpen, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->aperture_index_current = ctx->aperture_index_min;
  return GC_ERR_SUCCESS;
}

// Closes fully and records the stored maximum as the current position, which becomes the base of
// the next relative step.
GC_ERROR LAL_EF_SetFStopClose(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_SetFStopClose";
  if (ctx == nullptr) return CtxZero(kFn);
  const GC_ERROR r = MoveApertureFully(ctx, kApertureClose, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->aperture_index_current = ctx->aperture_index_max;
  return GC_ERR_SUCCESS;
}

// ---- focus ----

GC_ERROR LAL_EF_SetLensFocusMovementValue(LAL_Context* ctx, int32_t steps) {
  // Stores the amount and sends nothing. The lens moves when LAL_EF_LensFocusMove is called, and
  // any int32_t is accepted here.
  const char* const kFn = "LAL_EF_SetLensFocusMovementValue";
  if (ctx == nullptr) return CtxZero(kFn);
  if (SetterRefused(ctx, kFn)) return GC_ERR_NOT_INITIALIZED;
  ctx->focus_movement_value = steps;
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_EF_GetLensFocusMovementValue(LAL_Context* ctx, int32_t* steps) {
  // Returns the stored request, not a position of the lens, so it answers even when the lens is
  // not switched on.
  return GetValueAlways(
      ctx, steps, "LAL_EF_GetLensFocusMovementValue",
      [](const LAL_Context& held) { return held.focus_movement_value; }, kMissingSteps);
}

GC_ERROR LAL_EF_GetLensFocusMovementValue_Min(LAL_Context* ctx, int32_t* steps) {
  return GetValueAlways(
      ctx, steps, "LAL_EF_GetLensFocusMovementValue_Min",
      [](const LAL_Context&) { return kFocusMovementMin; }, kMissingSteps);
}

GC_ERROR LAL_EF_GetLensFocusMovementValue_Max(LAL_Context* ctx, int32_t* steps) {
  return GetValueAlways(
      ctx, steps, "LAL_EF_GetLensFocusMovementValue_Max",
      [](const LAL_Context&) { return kFocusMovementMax; }, kMissingSteps);
}

// Sends the stored movement as a relative move. The stored value is kept, so calling again repeats
// the same move.
GC_ERROR LAL_EF_LensFocusMove(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_LensFocusMove";
  if (ctx == nullptr) return CtxZero(kFn);
  if (SetterRefused(ctx, kFn)) return GC_ERR_NOT_INITIALIZED;
  const int32_t v = ctx->focus_movement_value;
  // Both reported limits, 10000 and -10000, land here as end commands. What remains is -9999 to
  // 9999, so v + 0xFFFF below stays positive and fits 16 bits.
  if (v > 9999) return LAL_EF_SetFocusInfinity(ctx);
  if (v < -9999) return LAL_EF_SetFocusMacro(ctx);
  // A backward move travels as v + 0xFFFF (-1 as 0xFFFE), as the lens reads it.
  const uint32_t n = v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + 0xFFFF);
  // High byte first: 300 goes out as 0x01, 0x2C. For -300 the sum is 65235, sent as 0xFE, 0xD3.
  const uint32_t high = (n >> 8) & 0xFFu;
  const uint32_t low = n & 0xFFu;
  if (IsRf(ctx)) {
    uint32_t bytes[4] = {kFocusMoveCommand, high, low, 0x00};
    return LAL_SendCommand(ctx, bytes, 4, kFocusMoveCommand, kFn, 0);
  }
  uint32_t bytes[15] = {0, 0, 0, 0, 0, kFocusMoveCommand, high, low};
  const GC_ERROR r = lal::Exchange(ctx, bytes, 15, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The echo is expected one position after the command, which was sent at 5.
  if (lal::Byte(bytes[6]) != kFocusMoveCommand) {
    KV_LOG(KV_DL_ERROR, "LAL_EF_LensFocusMove - Error: Lens response not valid\n");
    return GC_ERR_IO;
  }
  return GC_ERR_SUCCESS;
}

// Also reached from LAL_EF_LensFocusMove for movements above 9999. The stored movement value is
// not changed.
GC_ERROR LAL_EF_SetFocusInfinity(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_SetFocusInfinity";
  if (ctx == nullptr) return CtxZero(kFn);
  return FocusCommand(ctx, kFocusInfinityCommand, kFn);
}

GC_ERROR LAL_EF_SetFocusMacro(LAL_Context* ctx) {
  const char* const kFn = "LAL_EF_SetFocusMacro";
  if (ctx == nullptr) return CtxZero(kFn);
  return FocusCommand(ctx, kFocusMacroCommand, kFn);
}

GC_ERROR LAL_EF_SetLensFocusDistance(LAL_Context* ctx, float) {
  if (ctx == nullptr) return CtxZero("LAL_EF_SetLensFocusDistance");
  KV_LOG(KV_DL_FATAL, "LAL_EF_SetLensFocusDistance - Error: Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR LAL_EF_GetLensFocusDistance(LAL_Context* ctx, float*) {
  if (ctx == nullptr) return CtxZero("LAL_EF_GetLensFocusDistance");
  KV_LOG(KV_DL_FATAL, "LAL_EF_GetLensFocusDistance - Error: Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR LAL_EF_GetLensFocusDistance_Min(LAL_Context* ctx, float* distance) {
  return FocusDistanceLimit(ctx, distance, "LAL_EF_GetLensFocusDistance_Min");
}

GC_ERROR LAL_EF_GetLensFocusDistance_Max(LAL_Context* ctx, float* distance) {
  return FocusDistanceLimit(ctx, distance, "LAL_EF_GetLensFocusDistance_Max");
}

// ---- focal length ----

GC_ERROR LAL_EF_SetLensFocalLength(LAL_Context* ctx, float) {
  if (ctx == nullptr) return CtxZero("LAL_EF_SetLensFocalLength");
  KV_LOG(KV_DL_ERROR, "LAL_EF_SetLensFocalLength - Error: Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// Reads the current focal length from the lens at each call, unlike the _Min and _Max getters,
// which return values held in the context.
GC_ERROR LAL_EF_GetLensFocalLength(LAL_Context* ctx, float* millimetres) {
  const char* const kFn = "LAL_EF_GetLensFocalLength";
  const GC_ERROR checked = CheckGetter(ctx, millimetres, kFn);
  if (checked != GC_ERR_SUCCESS) return checked;
  // This getter sends a command on RF, so there a lens that is not switched on is refused by the
  // command instead.
  if (GetterSkipped(ctx, true)) return GC_ERR_NOT_INITIALIZED;
  uint32_t high = 0;
  uint32_t low = 0;
  if (IsRf(ctx)) {
    uint32_t bytes[3] = {0xA0, 0x00, 0x00};
    const GC_ERROR r = LAL_SendCommand(ctx, bytes, 3, 0, kFn, 0);
    if (r != GC_ERR_SUCCESS) return r;
    // On both mounts the two length bytes directly follow the command position: 1 and 2 after 0 on
    // RF, 11 and 12 after 10 on EF.
    high = lal::Byte(bytes[1]);
    low = lal::Byte(bytes[2]);
  } else {
    uint32_t bytes[17] = {};
    bytes[10] = 0xA0;
    const GC_ERROR r = lal::Exchange(ctx, bytes, 17, 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    high = lal::Byte(bytes[11]);
    low = lal::Byte(bytes[12]);
  }
  // These patterns count as no reading, and the output is left unwritten. Otherwise the bytes
  // combine high first: 0x00, 0x32 gives 50 and 0x01, 0x2C gives 300.
  if (high == 0xFF || low == 0) {
    KV_LOG(KV_DL_WARNING,
           "LAL_EF_GetLensFocalLength - Warning: Failed to read current focal length.\n");
    return GC_ERR_IO;
  }
  *millimetres = static_cast<float>(high * 256 + low);
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_EF_GetLensFocalLength_Min(LAL_Context* ctx, float* millimetres) {
  // No command is sent, so a lens that is not switched on gets GC_ERR_NOT_INITIALIZED from here on
  // RF as well.
  return GetHeldValue(ctx, millimetres, "LAL_EF_GetLensFocalLength_Min", [](const LAL_Context& held) {
    return held.focal_length_min;
  });
}

GC_ERROR LAL_EF_GetLensFocalLength_Max(LAL_Context* ctx, float* millimetres) {
  return GetHeldValue(ctx, millimetres, "LAL_EF_GetLensFocalLength_Max", [](const LAL_Context& held) {
    return held.focal_length_max;
  });
}

// ---- feature switches ----

GC_ERROR LAL_EF_SetLensFeatureSelector(LAL_Context* ctx, uint32_t selector) {
  const char* const kFn = "LAL_EF_SetLensFeatureSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  if (SetterRefused(ctx, kFn)) return GC_ERR_NOT_INITIALIZED;
  // An unknown selector is refused before it is stored, so the previous selection stays in force.
  if (selector < kFeatureFocusSwitch || selector > kFeatureZoomSupported) {
    KV_LOG(KV_DL_ERROR, "LAL_EF_SetLensFeatureSelector - Error: Feature not implemented:%d\n",
           static_cast<int>(selector));
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->feature_selector = selector;
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_EF_GetLensFeatureSelector(LAL_Context* ctx, uint32_t* selector) {
  return GetValueAlways(ctx, selector, "LAL_EF_GetLensFeatureSelector",
                        [](const LAL_Context& held) { return held.feature_selector; });
}

// Writes the feature chosen earlier with LAL_EF_SetLensFeatureSelector, so the selector has to be
// set first. Only stabilisation can be written, and any value other than 0 switches it on.
GC_ERROR LAL_EF_SetLensFeature(LAL_Context* ctx, float value) {
  const char* const kFn = "LAL_EF_SetLensFeature";
  if (ctx == nullptr) return CtxZero(kFn);
  if (SetterRefused(ctx, kFn)) return GC_ERR_NOT_INITIALIZED;
  const int selector = static_cast<int>(ctx->feature_selector);
  switch (ctx->feature_selector) {
    case kFeatureStabilizationEnabled:
      if (value != 0.0f) {
        // A command goes out only when the state changes. Asking for the state the flag already
        // shows returns success without traffic.
        if (ctx->image_stabilization_enabled == 0) return EnableImageStabilization(ctx);
      } else if (ctx->image_stabilization_enabled != 0) {
        return DisableImageStabilization(ctx);
      }
      return GC_ERR_SUCCESS;
    case kFeatureFocusCalibration:
      KV_LOG(KV_DL_ERROR, "LAL_EF_GetLensFeature - Error: Feature is not implemented:%d\n",
             selector);
      return GC_ERR_NOT_IMPLEMENTED;
    case kFeatureFocusSwitch:
    case kFeatureFocusBounded:
    case kFeatureStabilizerSwitch:
    case kFeatureZoomSupported:
      KV_LOG(KV_DL_ERROR, "LAL_EF_GetLensFeature - Error: Feature is read only:%d\n", selector);
      return GC_ERR_ACCESS_DENIED;
    // The selector setter stores only 1 to 6, so this case catches a context whose selector holds
    // some other value.
    default:
      KV_LOG(KV_DL_ERROR, "LAL_EF_SetLensFeature - Error: Feature not implemented:%d\n",
             selector);
      return GC_ERR_INVALID_PARAMETER;
  }
}

// Reads the feature chosen with the selector as 1.0 or 0.0. The focus and stabiliser switches and
// the bounded state are asked from the lens, the others come from the context or are constant.
GC_ERROR LAL_EF_GetLensFeature(LAL_Context* ctx, float* value) {
  const char* const kFn = "LAL_EF_GetLensFeature";
  const GC_ERROR checked = CheckGetter(ctx, value, kFn);
  if (checked != GC_ERR_SUCCESS) return checked;
  const uint32_t selector = ctx->feature_selector;
  // Only these two features use LAL_SendCommand on RF. The bounded state goes through
  // lal::Exchange on both mounts, so it is not counted and GetterSkipped answers for it directly.
  const bool rf_command =
      selector == kFeatureFocusSwitch || selector == kFeatureStabilizerSwitch;
  if (GetterSkipped(ctx, rf_command)) return GC_ERR_NOT_INITIALIZED;
  *value = 0.0f;
  uint32_t b = 0;
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (selector) {
    case kFeatureFocusSwitch:
      r = ReadFeatureByte(ctx, 0x90, &b);
      // On a failed read the output has already been set to 0.0, so callers must go by the result
      // code and not by the value.
      if (r != GC_ERR_SUCCESS) return r;
      *value = (b & 0x80) == 0 ? 1.0f : 0.0f;
      return GC_ERR_SUCCESS;
    case kFeatureFocusBounded: {
      uint32_t bytes[9] = {0, 0, 0, 0, 0x90};
      // The status command is sent at 4 and its answer read at 6, the same distance of two as in
      // ReadFeatureByte. Bit 0x10 set gives 1.0.
      r = lal::Exchange(ctx, bytes, 9, 0, kFn);
      if (r != GC_ERR_SUCCESS) return r;
      *value = (lal::Byte(bytes[6]) & 0x10) != 0 ? 1.0f : 0.0f;
      return GC_ERR_SUCCESS;
    }
    case kFeatureFocusCalibration:
      return GC_ERR_SUCCESS;
    case kFeatureStabilizationEnabled:
      *value = ctx->image_stabilization_enabled != 0 ? 1.0f : 0.0f;
      return GC_ERR_SUCCESS;
    case kFeatureStabilizerSwitch:
      r = ReadFeatureByte(ctx, 0x91, &b);
      // Bit 0x04 set means 1.0, while the focus switch above is inverted: there a clear bit 0x80
      // means 1.0, so 0x00 reads as 1.0 and 0x80 as 0.0.
      if (r != GC_ERR_SUCCESS) return r;
      *value = (b & 0x04) != 0 ? 1.0f : 0.0f;
      return GC_ERR_SUCCESS;
    case kFeatureZoomSupported:
      *value = ctx->zoom_supported != 0 ? 1.0f : 0.0f;
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_ERROR, "LAL_EF_GetLensFeature - Error: Feature not implemented:%d\n",
             static_cast<int>(selector));
      return GC_ERR_INVALID_PARAMETER;
  }
}

GC_ERROR LAL_EF_GetLensFeature_Min(LAL_Context* ctx, float* value) {
  return GetValueAlways(ctx, value, "LAL_EF_GetLensFeature_Min",
                        [](const LAL_Context&) { return 0.0f; });
}

GC_ERROR LAL_EF_GetLensFeature_Max(LAL_Context* ctx, float* value) {
  return GetValueAlways(ctx, value, "LAL_EF_GetLensFeature_Max",
                        [](const LAL_Context&) { return 1.0f; });
}

// ---- names and raw exchange ----

GC_ERROR LAL_GetLensModelName(LAL_Context* ctx, char* buffer, uint64_t size) {
  KV_LOG(KV_DL_TRACE, "LAL_GetLensModelName\n");
  // This test cannot be left to GetText, because the arguments of that call already read fields of
  // the context.
  if (ctx == nullptr) return CtxZero("LAL_GetLensModelName");
  return GetText(ctx, buffer, size, ctx->model_name_supported, ctx->model_name,
                 "LAL_GetLensModelName",
                 "LAL_GetLensModelName - lens name acquisition is not supported by this lens "
                 "model\n",
                 "LAL_GetLensModelName - buffer too small\n", "LAL_GetLensModelName Value:%s\n");
}

GC_ERROR LAL_GetLensSerialNumber(LAL_Context* ctx, char* buffer, uint64_t size) {
  KV_LOG(KV_DL_TRACE, "LAL_GetLensSerialNumber\n");
  if (ctx == nullptr) return CtxZero("LAL_GetLensSerialNumber");
  return GetText(ctx, buffer, size, ctx->serial_number_supported, ctx->serial_number_text,
                 "LAL_GetLensSerialNumber",
                 "LAL_GetLensSerialNumber - lens serial number acquisition is not supported by "
                 "this lens model\n",
                 "LAL_GetLensSerialNumber - buffer too small\n",
                 "LAL_GetLensSerialNumber Value:%s\n");
}

// Sends raw bytes and keeps the reply in the context for LAL_EF_GetLensCommData. The context owns
// comm_data, which holds one uint32_t per byte.
GC_ERROR LAL_EF_SetLensCommData(LAL_Context* ctx, const uint8_t* bytes, uint64_t count) {
  const char* const kFn = "LAL_EF_SetLensCommData";
  if (ctx == nullptr) return CtxZero(kFn);
  if (bytes == nullptr) {
    LAL_LOG_FATAL("buffer is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (count == 0) {
    LAL_LOG_FATAL("buffer_size is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  // One transfer string carries at most a 32-bit count of bytes.
  if (count > std::numeric_limits<uint32_t>::max()) return GC_ERR_INVALID_VALUE;
  // An array of the same length is reused, so repeated transfers of one size do not allocate.
  if (ctx->comm_data == nullptr || ctx->comm_data_count != count) {
    // The old data stays until the new array exists.
    auto* data = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint32_t)));
    // On this return the old array and its count still belong together, so an earlier reply stays
    // readable.
    if (data == nullptr) {
      LAL_LOG_FATAL("comm_data allocation failed", kFn);
      return GC_ERR_OUT_OF_MEMORY;
    }
    // The array comes from calloc, so it has to be released with free, here and wherever else it
    // is given up.
    std::free(ctx->comm_data);
    ctx->comm_data = data;
  } else {
    std::memset(ctx->comm_data, 0, static_cast<size_t>(count) * sizeof(uint32_t));
  }
  // Set together with the new array and before the transfer, so the count matches the array even
  // when the transfer fails.
  ctx->comm_data_count = count;
  for (uint64_t i = 0; i < count; ++i) ctx->comm_data[i] = bytes[i];
  // The same array is source and destination: the received values replace the sent ones.
  return LC_SPI_Transfer_String(ctx, ctx->comm_data, ctx->comm_data,
                                static_cast<uint32_t>(count), 0);
}

// Copies out the data of the last LAL_EF_SetLensCommData call. size is the capacity on entry and
// the number of bytes copied on success. Reading does not consume the data, so a second call
// returns the same bytes.
GC_ERROR LAL_EF_GetLensCommData(LAL_Context* ctx, uint8_t* buffer, uint64_t* size) {
  const char* const kFn = "LAL_EF_GetLensCommData";
  if (ctx == nullptr) return CtxZero(kFn);
  if (buffer == nullptr) {
    LAL_LOG_FATAL("buffer is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (size == nullptr) {
    LAL_LOG_FATAL("buffer_size is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  // After a 3-byte transfer a capacity of 2 is refused here, with buffer and size unchanged.
  if (*size < ctx->comm_data_count) return GC_ERR_BUFFER_TOO_SMALL;
  for (uint64_t i = 0; i < ctx->comm_data_count; ++i) {
    // The received byte sits in the low 8 bits of each element, so the rest is masked off.
    buffer[i] = static_cast<uint8_t>(ctx->comm_data[i] & 0xFFu);
  }
  *size = ctx->comm_data_count;
  return GC_ERR_SUCCESS;
}
