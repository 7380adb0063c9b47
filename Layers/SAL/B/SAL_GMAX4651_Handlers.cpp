// The GMAX4651 sensor file: the slots that differ from the GSENSE6060 set,
// the configuration-page corrections and the GMAX4651 Initialize.
#include "Layers/SAL/B/SAL_GMAX4651_Handlers.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"

namespace {

// Goes with every failure report of this file: the helpers below hand it to the kit together with
// the name of the calling function and one of the kLine numbers.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GMAX4651_Handlers"};

// Source lines quoted by the failure forms.
constexpr int kLineGuard = 120;
// These numbers are fixed per kind of step, not per place in the source. A report with 130 points
// to a handler slot, 140 to a leader register, 150 to the configuration page, 170 to the family
// record or its selectors. The function name in the report narrows it down further.
constexpr int kLineOutput = 121;
constexpr int kLineSlot = 130;
constexpr int kLineLeader = 140;
constexpr int kLineUnit = 150;
constexpr int kLineStep = 160;
constexpr int kLineRecord = 170;

constexpr float kFloatBinningScale = 2048.0f;
// Gain values in the leader register and on the configuration page are in hundredths, so 12.5 is
// 1250 there.
constexpr float kGainScale = 100.0f;
// The CH12 gain ceiling for channel codes 8/8 sits this far below
// "High/Low".
constexpr float kHighHighCeilingMargin = 0.1f;

// Passes each step's result through the kit, with the function and line to report. Callers test
// and return the answer of this call, not the raw code, so wrap new steps in it too.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line = kLineStep) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Has to come before the first use of ctx: the callers dereference it as soon as this answers
// success. It also asks the kit for register access, which the functions that test ctx alone (the
// SAL_Kit_CtxZero ones) do not.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = kLineGuard, .needs_registers = true});
}

// Guard for getters: also checks the output pointer, which is reported under the name "value" with
// its own line number. The getters write through the pointer only after this has succeeded.
template <typename T>
[[nodiscard]] int32_t GuardOut(SAL_Context* ctx, T* out, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLineGuard,
                        .output_name = "value",
                        .output = out,
                        .line_output = kLineOutput,
                        .needs_registers = true});
}

// Runs a check or setter from the handler table with one value. Going through the table lets a
// model's fill replace the step, while the direct SAL_GMAX4651_ calls in this file are fixed to
// the functions here.
template <typename Slot, typename Value>
[[nodiscard]] int32_t Call(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function, kLineSlot);
}

// The region, exposure and gain setters write the leader register first and cache the value in the
// definition after it, so a refused write leaves the cached feature as it was.
[[nodiscard]] int32_t SetLeader(SAL_Context* ctx, uint32_t index, uint32_t value, const char* function) {
  return Expect(SAL_ZLS_SetLeaderRegister(ctx, index, value), function, kLineLeader);
}

[[nodiscard]] int32_t GetLeader(SAL_Context* ctx, uint32_t index, uint32_t* value, const char* function) {
  return Expect(SAL_ZLS_GetLeaderRegister(ctx, index, value), function, kLineLeader);
}

// Runs steps in order and stops at the first failure.
template <typename... Steps>
[[nodiscard]] int32_t Sequence(Steps&&... steps) {
  // The comma fold runs the steps from left to right, and a step's lambda is not even called once
  // r holds a failure. Arguments inside a lambda are therefore evaluated when its turn comes: a
  // later step sees what earlier steps stored, for example the size that SetMaxAxis reads back.
  int32_t r = GC_ERR_SUCCESS;
  ((r = (r == GC_ERR_SUCCESS ? steps() : r)), ...);
  return r;
}

// ---- the family record ----

[[nodiscard]] bool HasRecord(const SAL_Context* ctx) {
  // The record is an untyped block with a size. Initialize allocates it, so before that, or after
  // a failed allocation, this answers false. The size test keeps the ZLS helpers from reading past
  // a block that is too short.
  const SAL_SpecContext& spec = ctx->spec_contexts.spec_context2;
  return spec.ptr != nullptr && spec.size >= sizeof(SAL_ZLS_SpecContext);
}
// False also when there is no record. "Not CH12" thus does not mean that another readout is
// chosen; SetMode relies on this and ends in its warning branch when none of the three answers
// true.
[[nodiscard]] bool InCh12(const SAL_Context* ctx) { return HasRecord(ctx) && SAL_ZLS_IsCMuxCH12(ctx); }
[[nodiscard]] bool InMerged(const SAL_Context* ctx) { return HasRecord(ctx) && SAL_ZLS_IsCMuxMerged(ctx); }
[[nodiscard]] bool InCms(const SAL_Context* ctx) { return HasRecord(ctx) && SAL_ZLS_IsCMuxCMS(ctx); }

constexpr uint32_t kProcCodeA = 3;  // channel code entries (0, 3, 5) and (0, 4, 5)
constexpr uint32_t kProcCodeB = 4;
constexpr uint32_t kParamCode = 5;

// Reads the record without testing for it, so HasRecord must have answered true first.
// GainCarriesOffset and the CMux setters do that before they get here, and the order of the tests
// in their conditions matters for it.
[[nodiscard]] bool CodesAre(const SAL_Context* ctx, uint32_t a, uint32_t b) {
  return SAL_ZLS_GetChannelCode(ctx, kProcCodeA) == a && SAL_ZLS_GetChannelCode(ctx, kProcCodeB) == b;
}
// Writes the pair in unit 0 of the record only; nothing reaches the camera until one of the CMux
// setters turns the record into mode words.
void SetCodes(SAL_Context* ctx, uint32_t a, uint32_t b) {
  SAL_ZLS_SetDPValue(ctx, 0, kProcCodeA, kParamCode, a);
  SAL_ZLS_SetDPValue(ctx, 0, kProcCodeB, kParamCode, b);
}
// Both channels on the low-gain code outside the merged readout: the
// camera's gain carries the "High/Low" offset.
[[nodiscard]] bool GainCarriesOffset(const SAL_Context* ctx) {
  return HasRecord(ctx) && !SAL_ZLS_IsCMuxMerged(ctx) &&
         CodesAre(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_LOW);
}

// ---- configuration page fields ----

[[nodiscard]] int32_t SelectField(SAL_Context* ctx, const char* name, bool sync, const char* function) {
  // Page access takes two steps: the name selected here decides which field the next
  // CDS_GetDeviceUnitRegister or CDS_SetDeviceUnitRegister touches, so no other field may be
  // selected in between. With sync the page is checked first; callers leave it out when they want
  // to read from the page already held.
  CHF_Context* chf = ctx->CHF_context;
  if (sync) {
    const int32_t r = Expect(CDS_CheckPageSync(chf), function, kLineUnit);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(CDS_SetDeviceUnitRegisterSelectorName(chf, name), function, kLineUnit);
}

// Selects the field and reads it. The raw word is turned into a signed number, so that differences
// such as "MAX_GAIN" - "High/Low" are signed arithmetic. The output is written only when all steps
// succeeded.
[[nodiscard]] int32_t ReadField(SAL_Context* ctx, const char* name, bool sync, int32_t* value,
                  const char* function) {
  int32_t r = SelectField(ctx, name, sync, function);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t raw = 0;
  r = Expect(CDS_GetDeviceUnitRegister(ctx->CHF_context, &raw), function, kLineUnit);
  if (r != GC_ERR_SUCCESS) return r;
  *value = static_cast<int32_t>(raw);
  return GC_ERR_SUCCESS;
}

// ---- geometry helpers ----

[[nodiscard]] int32_t RefreshImage(SAL_Context* ctx, const char* function) {
  // Needed after a change of the image size or the pixel format. SetRegion spells the two steps
  // out instead, because an offset change leaves the stream size alone and needs only the header.
  return Sequence([&] { return Expect(SAL_Common_UpdateStreamImageSize(ctx), function); },
                  [&] { return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), function); });
}

// The three formats the readouts of this sensor end in. SetPixelFormatL refuses others even when
// forced.
[[nodiscard]] bool IsCameraFormat(uint32_t format) {
  return format == SAL_GSENSE6060_FORMAT_MONO16 || format == SAL_GSENSE6060_FORMAT_16 ||
         format == SAL_GSENSE6060_FORMAT_12_PACKED;
}

constexpr const char* kUnknownFormat =
    "SAL_GMAX4651_IsPixelFormat_Settable Unknown pixel format :%X \n";

// An increment of 0 means "no step to keep" and also must not reach the remainder, which would
// divide by zero.
[[nodiscard]] bool NotDivisible(uint32_t value, uint32_t inc) { return inc != 0 && value % inc != 0; }

// One axis of a region: the candidate size and offset, the cached ranges they are held against and
// the four refusal messages. The step messages take two numbers (value, increment), the out
// messages three (value, minimum, maximum); CheckAxis depends on that split.
struct AxisCheck {
  uint32_t size;
  const SAL_FeatureRangeU32* size_range;
  uint32_t offset;
  const SAL_FeatureRangeU32* offset_range;
  const char* size_step;
  const char* offset_step;
  const char* size_out;
  const char* offset_out;
};

[[nodiscard]] int32_t CheckAxis(const AxisCheck& a) {
  // The range flag picks the number of arguments to fit the message: three for the out messages,
  // two for the step ones, where q is ignored.
  auto refuse = [](const char* message, uint32_t v, int32_t p, int32_t q, bool range) {
    if (range) {
      KV_LOG(KV_DL_FATAL, message, static_cast<int>(v), p, q);
    } else {
      KV_LOG(KV_DL_FATAL, message, static_cast<int>(v), p);
    }
    return GC_ERR_INVALID_VALUE;
  };
  const SAL_FeatureRangeU32& s = *a.size_range;
  const SAL_FeatureRangeU32& o = *a.offset_range;
  // The first failing test decides the message, and steps are tested before limits. With an
  // increment of 8, a width of 100 leaves a remainder of 4 and is refused for its step, even if it
  // is also above the maximum.
  if (NotDivisible(a.size, s.inc)) return refuse(a.size_step, a.size, s.inc, 0, false);
  if (NotDivisible(a.offset, o.inc)) return refuse(a.offset_step, a.offset, o.inc, 0, false);
  if (a.size < s.min || a.size > s.max) return refuse(a.size_out, a.size, s.min, s.max, true);
  if (a.offset < o.min || a.offset > o.max) {
    return refuse(a.offset_out, a.offset, o.min, o.max, true);
  }
  return GC_ERR_SUCCESS;
}

// The cached region with one value replaced by a candidate.
struct RegionCandidate {
  uint32_t width, height, offset_x, offset_y;
};

// Copies the four cached values, puts the candidate in the place the member pointer names and has
// the whole region checked. The cache itself is not touched, so the settable checks can be asked
// freely. The other three values are tested as well and can be the reason for a refusal.
[[nodiscard]] int32_t IsCandidateValid(SAL_Context* ctx, uint32_t RegionCandidate::*place, uint32_t value,
                         const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineGuard);
  const SAL_CameraDefinition& d = ctx->definition;
  RegionCandidate region{d.Width.value, d.Height.value, d.OffsetX.value, d.OffsetY.value};
  region.*place = value;
  return SAL_GMAX4651_IsROIValid(ctx, region.width, region.height, region.offset_x,
                                 region.offset_y);
}

enum class Axis { kHorizontal, kVertical };

// Reads the width or height from its leader register, not from the cached definition, because
// SetMaxAxis uses it to learn which size a full-size request came to.
[[nodiscard]] int32_t ReadSize(SAL_Context* ctx, Axis axis, uint32_t* out, const char* function) {
  const bool horizontal = axis == Axis::kHorizontal;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineGuard);
  if (out == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, horizontal ? "width" : "height", function, kLineOutput);
  }
  uint32_t value = 0;
  const int32_t r = GetLeader(
      ctx, horizontal ? SAL_GSENSE6060_LEADER_WIDTH : SAL_GSENSE6060_LEADER_HEIGHT, &value,
      function);
  if (r != GC_ERR_SUCCESS) return r;
  // Without a sensor start-up the register may still hold the full-size request itself, which is
  // no usable size. It is then replaced by the fixed offline width or height; other values are
  // passed on as read.
  if (ctx->sensor_init_disabled != 0 && value == SAL_GSENSE6060_FULL_SIZE_REQUEST) {
    value = horizontal ? SAL_GMAX4651_FULL_WIDTH_OFFLINE : SAL_GMAX4651_FULL_HEIGHT_OFFLINE;
  }
  *out = value;
  return GC_ERR_SUCCESS;
}

// Puts one axis back to its full extent. It is used after binning, image area and readout changes,
// so a region the user had chosen on that axis is gone afterwards.
[[nodiscard]] int32_t SetMaxAxis(SAL_Context* ctx, Axis axis, const char* function) {
  int32_t r = Guard(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  const bool horizontal = axis == Axis::kHorizontal;
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t size = 0;
  // The offset goes to 0 first, since a full extent leaves no room for one. Then the full-size
  // request is written and the resulting size read back; the request word is not a size and must
  // not be cached as one.
  r = Sequence(
      [&] {
        return Call(horizontal ? ctx->handlers.SetOffsetX : ctx->handlers.SetOffsetY, ctx, 0u,
                    function);
      },
      [&] {
        return SetLeader(ctx,
                         horizontal ? SAL_GSENSE6060_LEADER_WIDTH : SAL_GSENSE6060_LEADER_HEIGHT,
                         SAL_GSENSE6060_FULL_SIZE_REQUEST, function);
      },
      [&] {
        return Expect(horizontal ? SAL_GMAX4651_GetWidth(ctx, &size)
                                 : SAL_GMAX4651_GetHeight(ctx, &size),
                      function);
      });
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeU32& offset = horizontal ? d.OffsetX : d.OffsetY;
  SAL_FeatureRangeU32& extent = horizontal ? d.Width : d.Height;
  (horizontal ? d.WidthMax : d.HeightMax).value = size;
  // With the full extent in use the offset can only be 0, so its range closes to that single
  // value. The extent keeps its minimum and gets the size read back as value and maximum, before
  // the ranges are refreshed.
  offset.value = offset.min = offset.max = 0;
  extent.value = extent.max = size;
  return Sequence(
      [&] { return Expect(SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges(ctx), function); },
      [&] { return Expect(SAL_GMAX4651_UpdateFeatures(ctx), function); });
}

// A region setter: check, leader, cache, ranges, (stream size), header,
// corrections.
[[nodiscard]] int32_t SetRegion(SAL_Context* ctx, uint32_t value, SAL_IsSettableU32Fn SAL_Handlers::*check,
                  uint32_t leader, SAL_FeatureRangeU32 SAL_CameraDefinition::*feature, bool resizes,
                  const char* function) {
  // ctx is tested before the first step because the check slot is looked up in ctx->handlers.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineGuard);
  // The member pointers select the check, the register and the cached feature, so the four region
  // setters share this one path. A refused check or a failed register write returns before the
  // cache changes.
  int32_t r = Sequence([&] { return Call(ctx->handlers.*check, ctx, value, function); },
                       [&] { return SetLeader(ctx, leader, value, function); });
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*feature).value = value;
  // From here on the register and the cache both hold the new value. A failure in one of these
  // steps is returned, but does not take the value back.
  return Sequence(
      [&] { return Expect(SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges(ctx), function); },
      [&] {
        // Width and height change the number of bytes in an image, so the stream size has to
        // follow. An offset only moves the region and skips this step.
        return resizes ? Expect(SAL_Common_UpdateStreamImageSize(ctx), function)
                       : GC_ERR_SUCCESS;
      },
      [&] { return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), function); },
      [&] { return Expect(SAL_GMAX4651_UpdateFeatures(ctx), function); });
}

// Sets one direction of the float binning. The checks and the format test come before the first
// register write, so a refused factor changes nothing in the camera or the cache.
[[nodiscard]] int32_t SetFloatBinning(SAL_Context* ctx, float factor, Axis axis, const char* function) {
  int32_t r = Guard(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const bool horizontal = axis == Axis::kHorizontal;
  r = Sequence(
      [&] { return Call(ctx->handlers.IsBinningSelector_Settable, ctx, d.BinningSelector.value,
                        function); },
      [&] {
        return Call(horizontal ? ctx->handlers.IsBinningHorizontalFloat_Settable
                               : ctx->handlers.IsBinningVerticalFloat_Settable,
                    ctx, factor, function);
      });
  if (r != GC_ERR_SUCCESS) return r;
  // The CH12 readout has no float binning: 1.0 is accepted without writing a register, other
  // factors are refused. SetBinningLimits keeps the published maximum at 1.0 there to match.
  if (InCh12(ctx)) return factor == 1.0f ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
  const float other = horizontal ? d.BinningVerticalFloat.value : d.BinningHorizontalFloat.value;
  // The product covers the whole subsampling, not just this direction, because the packed 12-bit
  // format is refused for any product above 1. A factor of 1.5 with the other direction and both
  // decimations at 1 gives 1.5, which passes with the 16-bit formats only.
  const float product = factor * other * static_cast<float>(d.DecimationHorizontal.value) *
                        static_cast<float>(d.DecimationVertical.value);
  r = Sequence(
      [&] {
        return Expect(SAL_GMAX4651_CheckPixelFormatBinning(ctx, d.PixelFormat.value, product),
                      function);
      },
      [&] { return SetLeader(ctx, SAL_GSENSE6060_LEADER_FLOAT_BINNING, 1, function); },
      [&] {
        // The factor goes out in 1/2048 with the fraction cut off. The maximum size is requested
        // after it, so that the size read back belongs to the new factor.
        return SetLeader(ctx,
                         horizontal ? SAL_GSENSE6060_LEADER_FLOAT_BINNING_H
                                    : SAL_GSENSE6060_LEADER_FLOAT_BINNING_V,
                         static_cast<uint32_t>(factor * kFloatBinningScale), function);
      },
      [&] {
        return Expect(horizontal ? SAL_GMAX4651_SetMaxWidth(ctx) : SAL_GMAX4651_SetMaxHeight(ctx),
                      function);
      },
      [&] { return RefreshImage(ctx, function); });
  if (r != GC_ERR_SUCCESS) return r;
  (horizontal ? d.BinningHorizontalFloat : d.BinningVerticalFloat).value = factor;
  return GC_ERR_SUCCESS;
}

// ---- gain ceiling ----

// The gain maximum of the CH12 and CMS readouts: "High/Low" - 0.1 for
// channel codes 8/8, "MAX_GAIN" - "High/Low" for 7/7; other pairs keep it.
[[nodiscard]] int32_t UpdateGainMaximum(SAL_Context* ctx, const char* function) {
  // The pair of channel codes decides which page fields give the limit. The callers have tested
  // the record before, so the codes can be read here.
  const bool high = CodesAre(ctx, SAL_GSENSE6060_CHANNEL_HIGH, SAL_GSENSE6060_CHANNEL_HIGH);
  const bool low = CodesAre(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_LOW);
  if (!high && !low) return GC_ERR_SUCCESS;
  int32_t high_low = 0;
  int32_t r = ReadField(ctx, SAL_GMAX4651_FIELD_HIGH_LOW, true, &high_low, function);
  if (r != GC_ERR_SUCCESS) return r;
  if (high) {
    // Example: a "High/Low" of 1800 gives 18.0 - 0.1 = 17.9.
    ctx->definition.Gain.max =
        static_cast<float>(high_low) / kGainScale - kHighHighCeilingMargin;
    return GC_ERR_SUCCESS;
  }
  // The page was synced for "High/Low" just above, so this read does without a second sync and
  // both numbers come from the same page.
  int32_t ceiling = 0;
  r = ReadField(ctx, SAL_GMAX4651_FIELD_MAX_GAIN, false, &ceiling, function);
  if (r != GC_ERR_SUCCESS) return r;
  // SetGain adds "High/Low" to the gain for this pair, so the limit is lowered by the same amount.
  // With 4000 and 1800 the maximum is 22.0, and 22.0 + 18.0 is again the 40.0 of "MAX_GAIN".
  ctx->definition.Gain.max = static_cast<float>(ceiling - high_low) / kGainScale;
  return GC_ERR_SUCCESS;
}

// The first two words tell the readouts apart: CH12 sends 0, 0, merged 0, 1 and CMS 1, 0. The
// third depends on bit depth, channel codes or readout mode; each setter works it out.
[[nodiscard]] int32_t ApplyModeWords(SAL_Context* ctx, uint32_t a, uint32_t b, uint32_t c, const char* function) {
  return Expect(SAL_ZLS_SetMode(ctx, a, b, c), function);
}

// Needs force: without it SetPixelFormatL refuses a format that differs from the cached one. The
// readout and binning changes are the places in this file that switch the format.
[[nodiscard]] int32_t ForceFormat(SAL_Context* ctx, uint32_t format, const char* function) {
  return Expect(SAL_GMAX4651_SetPixelFormatL(ctx, format, true), function);
}

// The end of a CMux setter: the gain range (minimum 0, the maximum from the
// page or 0) with the gain at its minimum, the oversampling, the pixel
// format forced and the binning limits.
struct CMuxEnd {
  uint32_t oversampling;
  uint32_t format;
  // False for the merged readout: minimum and maximum are then both 0 and the gain can only be 0.
  bool gain_from_page;
};

// Shared by the three CMux setters, which call it after they have sent their mode words. On a
// failure the steps already done stay in the definition.
[[nodiscard]] int32_t FinishCMux(SAL_Context* ctx, const CMuxEnd& end, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  d.Gain.min = 0.0f;
  d.ImageOversampling.value = end.oversampling;
  if (end.gain_from_page) {
    const int32_t r = UpdateGainMaximum(ctx, function);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    d.Gain.max = 0.0f;
  }
  // Puts only the cached gain at its minimum. The camera receives it when SetMode sends the cached
  // value through the SetGain slot.
  d.Gain.value = d.Gain.min;
  const int32_t r = ForceFormat(ctx, end.format, function);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_GMAX4651_SetBinningLimits(ctx);
  return GC_ERR_SUCCESS;
}

// ---- stop, change, restart ----

// A running acquisition is stopped (aborted when the stop times out) around
// the change and started again also when the change failed; the change's
// failure is the answer then. A stop that fails otherwise, or an abort that
// fails, leaves an acquisition that may still run: the change is not made,
// nothing is started, and that failure is the answer.
template <typename Change>
[[nodiscard]] int32_t AroundAcquisition(SAL_Context* ctx, const char* function, Change&& change) {
  const uint8_t was_running = ctx->acquisition_running;
  if (was_running != 0) {
    const SAL_CommandFn stop = ctx->handlers.AcquisitionStop;
    // An empty stop slot counts as stopped, whereas an empty start slot further down answers
    // GC_ERR_NOT_IMPLEMENTED.
    int32_t stopped = stop != nullptr ? stop(ctx) : GC_ERR_SUCCESS;
    // Only a timeout leads to the abort, and its result then replaces the timeout. Without an
    // abort slot the timeout stays a failure and the change is not made.
    if (stopped == GC_ERR_TIMEOUT && ctx->handlers.AcquisitionAbort) {
      stopped = ctx->handlers.AcquisitionAbort(ctx);
    }
    if (stopped != GC_ERR_SUCCESS) {
      // The stop or abort may have altered the flag. It is put back, since the acquisition may
      // still be running and a later call must try to stop it again.
      ctx->acquisition_running = was_running;
      return Expect(stopped, function);
    }
  }
  const int32_t r = change();
  if (was_running != 0) {
    const SAL_CommandFn start = ctx->handlers.AcquisitionStart;
    const int32_t started =
        Expect(start != nullptr ? start(ctx) : GC_ERR_NOT_IMPLEMENTED, function);
    // If both the change and the restart fail, the failure of the change is returned. If only the
    // restart fails, its code is returned although the change has been made, and the running flag
    // is left as the stop and start handlers set it.
    if (started != GC_ERR_SUCCESS) return r != GC_ERR_SUCCESS ? r : started;
  }
  ctx->acquisition_running = was_running;
  return r;
}

// Leader := value, then the corrections re-applied; a running acquisition
// is stopped around both.
[[nodiscard]] int32_t CommitAndReapply(SAL_Context* ctx, uint32_t leader, uint32_t value, const char* function) {
  // Both steps run inside one stop and restart, so no frame is taken with the new value and
  // corrections not yet re-applied. The cached feature is left to the caller, who stores it after
  // success.
  return AroundAcquisition(ctx, function, [&] {
    return Sequence([&] { return SetLeader(ctx, leader, value, function); },
                    [&] { return Expect(SAL_GMAX4651_UpdateFeatures(ctx), function); });
  });
}

// The "High/Low" offset the camera's gain carries (read from the page held,
// without a sync), 0 where it carries none.
[[nodiscard]] int32_t GainOffset(SAL_Context* ctx, double* offset, const char* function) {
  *offset = 0.0;
  // The offset has been set to 0 before this test, so callers can add or subtract it without
  // asking which readout is active. A "High/Low" of 1800 gives 18.0.
  if (!GainCarriesOffset(ctx)) return GC_ERR_SUCCESS;
  int32_t high_low = 0;
  const int32_t r = ReadField(ctx, SAL_GMAX4651_FIELD_HIGH_LOW, false, &high_low, function);
  if (r == GC_ERR_SUCCESS) *offset = static_cast<double>(high_low) / kGainScale;
  return r;
}

// ---- corrections ----

struct CorrectionKind {
  // Names a switch that turns the correction off: 0 on the page means enabled and 1 means
  // disabled, the reverse of the cached state.
  const char* field;
  uint8_t SAL_Context::*state;
  // The state of the other correction. Both share one black level, so each has to know whether the
  // other still needs it.
  uint8_t SAL_Context::*other_state;
};
constexpr CorrectionKind kRow = {SAL_GMAX4651_FIELD_ROW_OFF, &SAL_Context::row_correction_enabled,
                                 &SAL_Context::column_correction_enabled};
constexpr CorrectionKind kColumn = {SAL_GMAX4651_FIELD_COLUMN_OFF,
                                    &SAL_Context::column_correction_enabled,
                                    &SAL_Context::row_correction_enabled};

// Writes the page first, then the cached state, then the black level. The cached state is what
// UpdateFeatures and SetMode write again later, so it changes only after the page has accepted the
// value.
[[nodiscard]] int32_t SetCorrection(SAL_Context* ctx, uint32_t on, const CorrectionKind& kind,
                      const char* function) {
  int32_t r = Guard(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  const bool enable = on != 0;
  r = Sequence([&] { return SelectField(ctx, kind.field, true, function); },
               [&] {
                 return Expect(CDS_SetDeviceUnitRegister(ctx->CHF_context, enable ? 0u : 1u),
                               function, kLineUnit);
               });
  if (r != GC_ERR_SUCCESS) return r;
  ctx->*kind.state = enable ? 1 : 0;
  // The black level offset stays on while at least one correction is on. Turning the row
  // correction off with the column correction still enabled keeps it; turning off the second one
  // clears it.
  const bool black_level = enable || ctx->*kind.other_state != 0;
  return Expect(SAL_GMAX4651_UpdateBlackLevel(ctx, black_level), function);
}

[[nodiscard]] int32_t ReadCorrection(SAL_Context* ctx, const CorrectionKind& kind, uint32_t* on,
                       const char* function) {
  int32_t off = 0;
  const int32_t r = ReadField(ctx, kind.field, true, &off, function);
  // Turns the page's "off" switch back into an "on" flag.
  if (r == GC_ERR_SUCCESS) *on = off != 0 ? 0u : 1u;
  return r;
}

// The state as the camera's page holds it; a page changed behind the
// handlers' back gets the cached state written again, and that is reported.
[[nodiscard]] int32_t GetCorrection(SAL_Context* ctx, uint32_t* on, const CorrectionKind& kind,
                      int32_t (*set)(SAL_Context*, uint32_t), const char* function) {
  int32_t r = GuardOut(ctx, on, function);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  uint32_t value = 0;
  r = ReadCorrection(ctx, kind, &value, function);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t cached = ctx->*kind.state != 0 ? 1u : 0u;
  if (value != cached) {
    // The cached state wins over the page: it is written again with the setter, which also
    // refreshes the black level, and the page is then read a second time. The caller gets that
    // second reading, not the cached flag.
    r = Sequence([&] { return Expect(set(ctx, cached), function); },
                 [&] { return ReadCorrection(ctx, kind, &value, function); });
    if (r != GC_ERR_SUCCESS) return r;
  }
  *on = value;
  return GC_ERR_SUCCESS;
}

// ---- DP value ----

constexpr const char* kWrongValue =
    "SAL_GMAX4651 SAL_GSENSE6060_SAL_ZLS_SetDPParamValue wrong value %d \n";

[[nodiscard]] int32_t WrongValue(uint32_t u) {
  KV_LOG(KV_DL_FATAL, kWrongValue, static_cast<int>(u));
  return GC_ERR_INVALID_PARAMETER;
}

// Binning, float binning and decimation back to 1 before a readout change,
// each selector only where it can be set.
[[nodiscard]] int32_t ReturnSubsamplingToOne(SAL_Context* ctx, const char* function) {
  // Has to run while the old readout is still in the record. Outside CH12 SetBinningHorizontal
  // answers a factor of 1 without writing, and in CH12 the float setter does the same for 1.0, so
  // a factor left over from the old readout could not be cleared after the change.
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  // A selector without a check slot, or one that is refused, is skipped and is not a failure. An
  // empty set slot counts as selected, so the factors are still returned to 1.
  auto selectable = [&](SAL_IsSettableU32Fn check, SAL_SetU32Fn set, uint32_t selector) {
    if (check == nullptr || check(ctx, selector) != GC_ERR_SUCCESS) return false;
    return set == nullptr || set(ctx, selector) == GC_ERR_SUCCESS;
  };
  auto float_to_one = [&](SAL_SetF32Fn set, float value) {
    // Factors already at 1 are left alone, because each setter would request the full size again
    // and re-apply the corrections.
    return value > 1.0f ? Call(set, ctx, 1.0f, function) : GC_ERR_SUCCESS;
  };
  auto int_to_one = [&](SAL_SetU32Fn set, uint32_t value) {
    return value > 1 ? Call(set, ctx, 1u, function) : GC_ERR_SUCCESS;
  };
  // Selector 1 comes before 0, so selector 0 is the one left chosen when both can be set. Each
  // cached factor is read when its step runs: an integer binning setter changes both directions,
  // and the vertical step then finds 1 and does nothing.
  for (const uint32_t selector : {1u, 0u}) {
    if (!selectable(h.IsBinningSelector_Settable, h.SetBinningSelector, selector)) continue;
    const int32_t r = Sequence(
        [&] { return float_to_one(h.SetBinningHorizontalFloat, d.BinningHorizontalFloat.value); },
        [&] { return int_to_one(h.SetBinningHorizontal, d.BinningHorizontal.value); },
        [&] { return float_to_one(h.SetBinningVerticalFloat, d.BinningVerticalFloat.value); },
        [&] { return int_to_one(h.SetBinningVertical, d.BinningVertical.value); });
    if (r != GC_ERR_SUCCESS) return r;
  }
  for (const uint32_t selector : {1u, 0u}) {
    if (!selectable(h.IsDecimationSelector_Settable, h.SetDecimationSelector, selector)) continue;
    const int32_t r = Sequence(
        [&] { return int_to_one(h.SetDecimationHorizontal, d.DecimationHorizontal.value); },
        [&] { return int_to_one(h.SetDecimationVertical, d.DecimationVertical.value); });
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// The value's consequences in the DP tree: 0 or the refusal.
[[nodiscard]] int32_t ApplyDPValue(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t u) {
  // Keeps the rest of the record consistent with the new value before the caller stores it. The
  // refusals come before any write here, so a refused value leaves the record as it was.
  if (unit == 0) {
    switch (u) {
      case 5:
      case 6:
        return GC_ERR_SUCCESS;
      case SAL_GSENSE6060_CHANNEL_LOW:
      case SAL_GSENSE6060_CHANNEL_HIGH:
        // The two channel codes move together: a value for proc 3 is copied to proc 4 and the
        // other way round, and the caller then stores the selected one. The result is an equal
        // pair, which SetCMuxMerged and UpdateGainMaximum both look for.
        if (proc == kProcCodeA) {
          SAL_ZLS_SetDPValue(ctx, 0, kProcCodeB, kParamCode, u);
        } else if (proc == kProcCodeB) {
          SAL_ZLS_SetDPValue(ctx, 0, kProcCodeA, kParamCode, u);
        } else if (!SAL_ZLS_IsCMuxMerged(ctx)) {
          KV_LOG(KV_DL_ERROR,
                 "SAL_GMAX4651 SAL_GMAX4651SAL_ZLS_SetDPParamValue can be updated only if proc "
                 "channel selected\n");
          return GC_ERR_INVALID_PARAMETER;
        }
        return GC_ERR_SUCCESS;
      case SAL_GSENSE6060_READOUT_FOUR_CHANNEL:
        // SetCMuxMerged refuses the four channel readout, so a merged record is switched to CMS
        // with both codes high. A record on another readout keeps its settings.
        if (SAL_ZLS_IsCMuxMerged(ctx)) {
          SAL_ZLS_SetDPValue(ctx, 1, 1, 1, SAL_GSENSE6060_CMUX_CMS);
          SetCodes(ctx, SAL_GSENSE6060_CHANNEL_HIGH, SAL_GSENSE6060_CHANNEL_HIGH);
        }
        return GC_ERR_SUCCESS;
      default:
        return WrongValue(u);
    }
  }
  if (unit == 1) {
    if (u > SAL_GSENSE6060_CMUX_CMS) return WrongValue(u);
    // Choosing a readout from CH12 up to CMS starts it with both channels on the high code.
    // Smaller values keep the present codes, and larger ones were refused above.
    if (u >= SAL_GSENSE6060_CMUX_CH12) {
      SetCodes(ctx, SAL_GSENSE6060_CHANNEL_HIGH, SAL_GSENSE6060_CHANNEL_HIGH);
    }
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- geometry ----

int32_t SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& h = ctx->handlers;
  // The slots are called for their result codes only; the numbers they answer are dropped here. An
  // empty slot ends the refresh with GC_ERR_NOT_IMPLEMENTED, so a model's fill has to provide all
  // of them.
  for (const SAL_GetU32Fn slot : {h.GetSensorHeight_Inc, h.GetSensorWidth_Inc, h.GetSensorHeight_Min,
                                  h.GetSensorWidth_Min, h.GetWidthMax, h.GetHeightMax}) {
    uint32_t value = 0;
    r = Expect(slot != nullptr ? slot(ctx, &value) : GC_ERR_NOT_IMPLEMENTED, kFn, kLineSlot);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn);
}

int32_t SAL_GMAX4651_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                uint32_t offset_x, uint32_t offset_y) {
  static const char* const kFn = "SAL_GMAX4651_IsROIValid";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGuard);
  // The ranges are refreshed before the comparison, because the axis table points straight into
  // the definition and must not see limits from an earlier mode. A failed refresh is returned as
  // it is, while a bad region answers GC_ERR_INVALID_VALUE.
  const int32_t r = Expect(SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  const AxisCheck axes[] = {
      {width, &d.Width, offset_x, &d.OffsetX,
       "SAL_GMAX4651_IsROIValid error: width is not divisible by width increment (w:%d,inc:%d)\n",
       "SAL_GMAX4651_IsROIValid error: offset_x is not divisible by offset_x increment "
       "(w:%d,inc:%d)\n",
       "SAL_GMAX4651_IsROIValid error: width out of range %d (%d,%d)\n",
       "SAL_GMAX4651_IsROIValid error: offset_x out of range %d (%d,%d)\n"},
      {height, &d.Height, offset_y, &d.OffsetY,
       "SAL_GMAX4651_IsROIValid error: height is not divisible by height increment "
       "(h:%d,inc:%d)\n",
       "SAL_GMAX4651_IsROIValid error: offset_y is not divisible by offset_y increment "
       "(offset_y:%d,inc:%d)\n",
       "SAL_GMAX4651_IsROIValid error: height out of range %d (%d,%d)\n",
       "SAL_GMAX4651_IsROIValid error: offset_y out of range %d (%d,%d)\n"},
  };
  for (const AxisCheck& axis : axes) {
    if (CheckAxis(axis) != GC_ERR_SUCCESS) return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX4651_IsWidth_Settable(SAL_Context* ctx, uint32_t width) {
  return IsCandidateValid(ctx, &RegionCandidate::width, width, "SAL_GMAX4651_IsWidth_Settable");
}

int32_t SAL_GMAX4651_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return IsCandidateValid(ctx, &RegionCandidate::height, height, "SAL_GMAX4651_IsHeight_Settable");
}

int32_t SAL_GMAX4651_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x) {
  return IsCandidateValid(ctx, &RegionCandidate::offset_x, offset_x,
                          "SAL_GMAX4651_IsOffsetX_Settable");
}

int32_t SAL_GMAX4651_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return IsCandidateValid(ctx, &RegionCandidate::offset_y, offset_y,
                          "SAL_GMAX4651_IsOffsetY_Settable");
}

int32_t SAL_GMAX4651_SetWidth(SAL_Context* ctx, uint32_t width) {
  return SetRegion(ctx, width, &SAL_Handlers::IsWidth_Settable, SAL_GSENSE6060_LEADER_WIDTH,
                   &SAL_CameraDefinition::Width, true, "SAL_GMAX4651_SetWidth");
}

int32_t SAL_GMAX4651_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetRegion(ctx, height, &SAL_Handlers::IsHeight_Settable, SAL_GSENSE6060_LEADER_HEIGHT,
                   &SAL_CameraDefinition::Height, true, "SAL_GMAX4651_SetHeight");
}

int32_t SAL_GMAX4651_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  return SetRegion(ctx, offset_x, &SAL_Handlers::IsOffsetX_Settable, SAL_GSENSE6060_LEADER_OFFSET_X,
                   &SAL_CameraDefinition::OffsetX, false, "SAL_GMAX4651_SetOffsetX");
}

int32_t SAL_GMAX4651_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetRegion(ctx, offset_y, &SAL_Handlers::IsOffsetY_Settable, SAL_GSENSE6060_LEADER_OFFSET_Y,
                   &SAL_CameraDefinition::OffsetY, false, "SAL_GMAX4651_SetOffsetY");
}

// Applies a pixel format. The public setter passes force as false and can only re-apply the
// current format; the readout and binning changes pass true.
int32_t SAL_GMAX4651_SetPixelFormatL(SAL_Context* ctx, uint32_t format, bool force) {
  static const char* const kFn = "SAL_GMAX4651_SetPixelFormatL";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (!force && format != d.PixelFormat.value) {
    KV_LOG(KV_DL_TRACE, kUnknownFormat, static_cast<unsigned>(format));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // The cached region has to be valid before the format changes, because the image size and header
  // are worked out again at the end.
  r = Expect(SAL_GMAX4651_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value,
                                     d.OffsetY.value),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (!IsCameraFormat(format)) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651_SetPixelFormatL ERROR: unsupported packed pixel format: %x\n",
           static_cast<unsigned>(format));
    return GC_ERR_INVALID_VALUE;
  }
  // The format is cached before the steps below because none of them takes it as an argument: the
  // register write carries only a 1, and the refreshes get nothing but the context.
  d.PixelFormat.value = format;
  return Sequence(
      [&] {
        return Expect(SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE6060_REG_FORMAT_APPLY, 1), kFn);
      },
      [&] { return Expect(SAL_GMAX4651_UpdateDimensionsIncrementsAndRanges(ctx), kFn); },
      [&] { return RefreshImage(ctx, kFn); });
}

int32_t SAL_GMAX4651_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  return SAL_GMAX4651_SetPixelFormatL(ctx, format, false);
}

int32_t SAL_GMAX4651_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GMAX4651_IsPixelFormat_Settable", kLineGuard);
  }
  // The format follows from the readout, the bit depth and the binning, so only the one in use
  // counts as settable.
  if (format == ctx->definition.PixelFormat.value) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, kUnknownFormat, static_cast<unsigned>(format));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_GMAX4651_CheckPixelFormatBinning(SAL_Context* ctx, uint32_t format, float product) {
  const int32_t r = Guard(ctx, "SAL_GMAX4651_CheckPixelFormatBinning");
  if (r != GC_ERR_SUCCESS) return r;
  // Subsampled images are not offered in the packed 12-bit format: a product of 2 is refused here,
  // while 1 goes on to the format list below.
  if (format == SAL_GSENSE6060_FORMAT_12_PACKED && product > 1.0f) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651_IsPixelFormat_Settabl wrong value %d \n",
           static_cast<int>(format));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  if (IsCameraFormat(format)) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, "SAL_GMAX4651_IsPixelFormat_Settabl Unknown pixel format :%X \n",
         static_cast<unsigned>(format));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_GMAX4651_GetWidth(SAL_Context* ctx, uint32_t* width) {
  return ReadSize(ctx, Axis::kHorizontal, width, "SAL_GMAX4651_GetWidth");
}

int32_t SAL_GMAX4651_GetHeight(SAL_Context* ctx, uint32_t* height) {
  return ReadSize(ctx, Axis::kVertical, height, "SAL_GMAX4651_GetHeight");
}

int32_t SAL_GMAX4651_SetMaxWidth(SAL_Context* ctx) {
  return SetMaxAxis(ctx, Axis::kHorizontal, "SAL_GMAX4651_SetMaxWidth");
}

int32_t SAL_GMAX4651_SetMaxHeight(SAL_Context* ctx) {
  return SetMaxAxis(ctx, Axis::kVertical, "SAL_GMAX4651_SetMaxHeight");
}

// Integer binning exists in the CH12 readout only, with factors 1, 2, 4 and 8, and applies to both
// directions at once. Outside CH12 a factor of 1 is a success without register access, so
// resetting code can call this in every readout.
int32_t SAL_GMAX4651_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  static const char* const kFn = "SAL_GMAX4651_SetBinningHorizontal";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const bool listed = factor == 1 || factor == 2 || factor == 4 || factor == 8;
  const bool ch12 = InCh12(ctx);
  if (!ch12 && factor == 1) return GC_ERR_SUCCESS;
  if (!listed || !ch12) {
    KV_LOG(KV_DL_TRACE, "SAL_GMAX4651_SetBinning can't set %d\n", static_cast<int>(factor));
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Factors above 1 need the 16-bit mono format. Going back to 1 restores the unbinned CH12
  // format: the 16-bit one at a depth of 14, the packed 12-bit one otherwise.
  uint32_t format = SAL_GSENSE6060_FORMAT_MONO16;
  if (factor == 1) {
    format = d.SensorBitDepth.value == 14 ? SAL_GSENSE6060_FORMAT_16
                                           : SAL_GSENSE6060_FORMAT_12_PACKED;
  }
  // The checks run first, then the format, then both factor registers, and only then the full size
  // on each axis, which has to be read back under the new factor. The cached factors follow at the
  // very end, after all steps succeeded.
  r = Sequence(
      [&] {
        return Call(ctx->handlers.IsBinningSelector_Settable, ctx, d.BinningSelector.value, kFn);
      },
      [&] { return Call(ctx->handlers.IsBinningVertical_Settable, ctx, factor, kFn); },
      [&] { return ForceFormat(ctx, format, kFn); },
      [&] { return SetLeader(ctx, SAL_GSENSE6060_LEADER_VERTICAL_FACTOR, factor, kFn); },
      [&] { return SetLeader(ctx, SAL_GSENSE6060_LEADER_BINNING_H, factor, kFn); },
      [&] { return Expect(SAL_GMAX4651_SetMaxWidth(ctx), kFn); },
      [&] { return Expect(SAL_GMAX4651_SetMaxHeight(ctx), kFn); },
      [&] { return RefreshImage(ctx, kFn); });
  if (r != GC_ERR_SUCCESS) return r;
  d.BinningHorizontal.value = factor;
  d.BinningVertical.value = factor;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX4651_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  // The same factor is written for both directions, so there is only one implementation and
  // setting either feature changes both.
  return SAL_GMAX4651_SetBinningHorizontal(ctx, factor);
}

int32_t SAL_GMAX4651_SetBinningHorizontalFloat(SAL_Context* ctx, float factor) {
  return SetFloatBinning(ctx, factor, Axis::kHorizontal, "SAL_GMAX4651_SetBinningHorizontalFloat");
}

int32_t SAL_GMAX4651_SetBinningVerticalFloat(SAL_Context* ctx, float factor) {
  return SetFloatBinning(ctx, factor, Axis::kVertical, "SAL_GMAX4651_SetBinningVerticalFloat");
}

int32_t SAL_GMAX4651_SetImageArea(SAL_Context* ctx, uint32_t area) {
  static const char* const kFn = "SAL_GMAX4651_SetImageArea";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsImageArea_Settable, ctx, area, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Only cached at this point. Both axes then go back to full size with offset 0, so a region
  // chosen for the previous area does not survive.
  ctx->definition.ImageArea.value = area;
  return Sequence([&] { return Expect(SAL_GMAX4651_SetMaxHeight(ctx), kFn); },
                  [&] { return Expect(SAL_GMAX4651_SetMaxWidth(ctx), kFn); },
                  [&] { return RefreshImage(ctx, kFn); },
                  [&] { return Expect(SAL_GMAX4651_UpdateFeatures(ctx), kFn); });
}

// ---- readout modes ----

void SAL_GMAX4651_SetBinningLimits(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  d.BinningHorizontal.max = 1;
  d.BinningVertical.min = d.BinningVertical.max = 1;
  d.DecimationVertical.min = d.DecimationVertical.max = 1;
  // Matches SetFloatBinning, which accepts nothing but 1.0 in CH12. Since the limit depends on the
  // readout, FinishCMux calls this after each change.
  const float float_max = InCh12(ctx) ? 1.0f : SAL_GMAX4651_FLOAT_BINNING_MAX;
  d.BinningHorizontalFloat.max = d.BinningVerticalFloat.max = float_max;
}

// Needs a record in readout mode 5. At depths of 12 and 14 the mode words are sent with a third
// word of 0 or 1; at other depths none are sent and just the settings in FinishCMux follow.
int32_t SAL_GMAX4651_SetCMuxCH12(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_SetCMuxCH12";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (!HasRecord(ctx) || !SAL_ZLS_IsReadoutMode5(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651 SetCMuxCH2 wrong sensor settings \n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t depth = d.SensorBitDepth.value;
  if (depth == 12 || depth == 14) {
    r = ApplyModeWords(ctx, 0, 0, depth == 14 ? 1 : 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The packed format is kept for a depth other than 14 without subsampling. Depth 12 with a
  // product of 1 gives the packed format; a product of 4, or a depth of 14, gives the 16-bit one.
  const bool wide = SAL_ZLS_GetSubsamplingProduct(ctx) > 1 || depth == 14;
  return FinishCMux(ctx, {.oversampling = 0,
                          .format = wide ? SAL_GSENSE6060_FORMAT_16 : SAL_GSENSE6060_FORMAT_12_PACKED,
                          .gain_from_page = true},
                    kFn);
}

int32_t SAL_GMAX4651_SetCMuxMerged(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_SetCMuxMerged";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // HasRecord has to stay the first test, since the others read the record. Readout mode 5 belongs
  // to CH12, and a depth of 14 or the codes low/high cannot be merged.
  if (!HasRecord(ctx) || SAL_ZLS_IsReadoutMode5(ctx) ||
      CodesAre(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_HIGH) ||
      d.SensorBitDepth.value == 14) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651 SetCMuxMerged wrong sensor settings \n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const bool high = CodesAre(ctx, SAL_GSENSE6060_CHANNEL_HIGH, SAL_GSENSE6060_CHANNEL_HIGH);
  // What remains must be an equal pair, both high or both low. The third mode word below is 0 for
  // the high pair and 1 for the low one.
  if (!high && !CodesAre(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_LOW)) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651 SetCMuxMerged not supported format\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (SAL_ZLS_IsReadoutMode11(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651 SetCMuxMerged can't set four channel mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  r = ApplyModeWords(ctx, 0, 1, high ? 0 : 1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return FinishCMux(
      ctx, {.oversampling = 0, .format = SAL_GSENSE6060_FORMAT_MONO16, .gain_from_page = false},
      kFn);
}

// Accepts any readout mode other than 5, but sends mode words only for modes 6 and 11 at a depth
// of 12 or 14. Other combinations still get the CMS gain range, oversampling and format.
int32_t SAL_GMAX4651_SetCMuxCMS(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_SetCMuxCMS";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (!HasRecord(ctx) || SAL_ZLS_IsReadoutMode5(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX4651 SetCMuxCMS wrong sensor settings \n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  const bool mode6 = SAL_ZLS_IsReadoutMode6(ctx);
  const bool mode11 = SAL_ZLS_IsReadoutMode11(ctx);
  const bool words = (mode6 || mode11) && (d.SensorBitDepth.value == 12 ||
                                           d.SensorBitDepth.value == 14);
  if (words) {
    // The third word by case: at depth 12 it is 0 in mode 6 and 1 in mode 11. At depth 14 mode 11
    // gives 3, and mode 6 gives 1, or 5 when the sensor timing mode is not 0.
    uint32_t c = 0;
    if (d.SensorBitDepth.value == 12) {
      c = mode6 ? 0 : 1;
    } else if (mode6) {
      c = d.SensorTimingMode.value != 0 ? 5 : 1;
    } else {
      c = 3;
    }
    r = ApplyModeWords(ctx, 1, 0, c, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return FinishCMux(
      ctx, {.oversampling = 1, .format = SAL_GSENSE6060_FORMAT_MONO16, .gain_from_page = true},
      kFn);
}

// Brings the camera in line with the record and the cached bit depth. SetSensorBitDepth and
// SetDPParamValue store their value first and then end here. The region returns to full size on
// both axes.
int32_t SAL_GMAX4651_SetMode(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_SetMode";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t (*setter)(SAL_Context*) = nullptr;
  uint32_t multi_slope = 0;
  if (InCh12(ctx)) {
    setter = SAL_GMAX4651_SetCMuxCH12;
  } else if (InMerged(ctx)) {
    setter = SAL_GMAX4651_SetCMuxMerged;
    multi_slope = 1;
  } else if (InCms(ctx)) {
    setter = SAL_GMAX4651_SetCMuxCMS;
  }
  if (setter != nullptr) {
    r = Expect(setter(ctx), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    d.ImageOversampling.value = setter == SAL_GMAX4651_SetCMuxCMS ? 1 : 0;
    d.MultiSlopeMode.value = multi_slope;
    // The CMux setter has put the cached gain at its minimum of 0, and this sends it. For a
    // low/low pair outside the merged readout SetGain adds "High/Low", so the register does not
    // get 0 but for example 1800.
    r = Call(ctx->handlers.SetGain, ctx, d.Gain.value, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    KV_LOG(KV_DL_WARNING, "SAL_ZLS_SetMode: mode was not selected\n");
  }
  // Runs even when no readout was selected. The corrections come last with their cached states
  // because the black level they set depends on the readout and the bit depth, which may both have
  // changed.
  return Sequence([&] { return Expect(SAL_GMAX4651_SetMaxHeight(ctx), kFn); },
                  [&] { return Expect(SAL_GMAX4651_SetMaxWidth(ctx), kFn); },
                  [&] { return RefreshImage(ctx, kFn); },
                  [&] {
                    return Expect(SAL_GMAX4651_SetRowCorrection(ctx, ctx->row_correction_enabled),
                                  kFn);
                  },
                  [&] {
                    return Expect(
                        SAL_GMAX4651_SetColumnCorrection(ctx, ctx->column_correction_enabled), kFn);
                  });
}

int32_t SAL_GMAX4651_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth) {
  static const char* const kFn = "SAL_GMAX4651_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGuard);
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  const int32_t r = Call(ctx->handlers.IsSensorBitDepth_Settable, ctx, depth, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Cached before SetMode, because the CMux setters take the depth from the definition to choose
  // their mode words and the format.
  ctx->definition.SensorBitDepth.value = depth;
  return Expect(SAL_GMAX4651_SetMode(ctx), kFn);
}

int32_t SAL_GMAX4651_SetDPParamValue(SAL_Context* ctx, float value) {
  static const char* const kFn = "SAL_GMAX4651_SetDPParamValue";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (!HasRecord(ctx)) return Expect(GC_ERR_INVALID_PARAMETER, kFn, kLineRecord);
  SAL_CameraDefinition& d = ctx->definition;
  // Both checks come before the subsampling is reset, so a refused value leaves binning and
  // decimation as they are. The reset in turn has to precede the first change to the record.
  r = Sequence(
      [&] { return Call(ctx->handlers.IsDPParamValue_Settable, ctx, value, kFn); },
      [&] {
        return Call(ctx->handlers.IsDPParamSelector_Settable, ctx, d.DPParamSelector.value, kFn);
      },
      [&] { return ReturnSubsamplingToOne(ctx, kFn); });
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t unit = d.DPUnitSelector.value;
  const uint32_t proc = d.DPProcSelector.value;
  const uint32_t param = d.DPParamSelector.value;
  // The selectors index the arrays of the record, so they are held to its dimensions before
  // anything is read or written through them.
  if (unit >= SAL_ZLS_DP_UNITS || proc >= SAL_ZLS_DP_PROCS || param >= SAL_ZLS_DP_PARAMS) {
    return Expect(GC_ERR_INVALID_PARAMETER, kFn, kLineRecord);
  }
  const uint32_t u = static_cast<uint32_t>(value);
  // Entries with proc 0 or param 0 have no consequences to apply and are stored without the value
  // checks of ApplyDPValue.
  if (proc != 0 && param != 0) {
    r = ApplyDPValue(ctx, unit, proc, u);
    if (r != GC_ERR_SUCCESS) return r;
  }
  d.DPParamValue.value = value;
  // The selected entry is stored after the consequences, so the value asked for stands even where
  // ApplyDPValue has just written the same entry. SetMode then reads the finished record.
  SAL_ZLS_SetDPValue(ctx, unit, proc, param, u);
  return Expect(SAL_GMAX4651_SetMode(ctx), kFn);
}

// ---- exposure and gain ----

int32_t SAL_GMAX4651_SetExposureTime(SAL_Context* ctx, float microseconds) {
  static const char* const kFn = "SAL_GMAX4651_SetExposureTime";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The register holds whole microseconds: 1500.7 is sent as 1500. The cache keeps 1500.7, while
  // GetExposureTime reads the register and answers 1500.
  r = CommitAndReapply(ctx, SAL_ZLS_LEADER_EXPOSURE_US, static_cast<uint32_t>(microseconds), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.value = microseconds;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX4651_GetExposureTime(SAL_Context* ctx, float* microseconds) {
  static const char* const kFn = "SAL_GMAX4651_GetExposureTime";
  int32_t r = GuardOut(ctx, microseconds, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t value = 0;
  r = GetLeader(ctx, SAL_ZLS_LEADER_EXPOSURE_US, &value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *microseconds = static_cast<float>(value);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX4651_SetGain(SAL_Context* ctx, float gain) {
  static const char* const kFn = "SAL_GMAX4651_SetGain";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsGain_Settable, ctx, gain, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Selectors 0 and 1 share the one gain register below; higher ones have no gain here. GetGain
  // applies the same limit.
  if (ctx->definition.GainSelector.value > 1) return GC_ERR_NOT_IMPLEMENTED;
  double offset = 0.0;
  r = GainOffset(ctx, &offset, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The register holds the gain together with the offset. A gain of 2.5 with a "High/Low" of 1800
  // becomes 20.5 and is written as 2050; where no offset applies it is 250. The cache keeps the
  // 2.5 the user set.
  const double camera_gain = static_cast<double>(gain) + offset;
  r = CommitAndReapply(ctx, SAL_ZLS_LEADER_GAIN, static_cast<uint32_t>(camera_gain * kGainScale),
                       kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.Gain.value = gain;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX4651_GetGain(SAL_Context* ctx, float* gain) {
  static const char* const kFn = "SAL_GMAX4651_GetGain";
  int32_t r = GuardOut(ctx, gain, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value > 1) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t value = 0;
  double offset = 0.0;
  // Reverses SetGain: a register value of 2050 with an offset of 18.0 gives 20.5 - 18.0 = 2.5.
  // Both functions take the offset from GainOffset, so a change to that rule has to stay common to
  // them.
  r = Sequence([&] { return GetLeader(ctx, SAL_ZLS_LEADER_GAIN, &value, kFn); },
               [&] { return GainOffset(ctx, &offset, kFn); });
  if (r != GC_ERR_SUCCESS) return r;
  *gain = static_cast<float>(value) / kGainScale - static_cast<float>(offset);
  return GC_ERR_SUCCESS;
}

// ---- corrections ----

int32_t SAL_GMAX4651_SetRowCorrection(SAL_Context* ctx, uint32_t on) {
  return SetCorrection(ctx, on, kRow, "SAL_GMAX4651_SetRowCorrection");
}

int32_t SAL_GMAX4651_SetColumnCorrection(SAL_Context* ctx, uint32_t on) {
  return SetCorrection(ctx, on, kColumn, "SAL_GMAX4651_SetColumnCorrection");
}

// The cached state is written again through this file's setter: the
// GSENSE6060 setter would write "FFC_CTR", which the GMAX4651 page lacks.
int32_t SAL_GMAX4651_GetRowCorrection(SAL_Context* ctx, uint32_t* on) {
  return GetCorrection(ctx, on, kRow, SAL_GMAX4651_SetRowCorrection,
                       "SAL_GMAX4651_GetRowCorrection");
}

int32_t SAL_GMAX4651_GetColumnCorrection(SAL_Context* ctx, uint32_t* on) {
  return GetCorrection(ctx, on, kColumn, SAL_GMAX4651_SetColumnCorrection,
                       "SAL_GMAX4651_GetColumnCorrection");
}

int32_t SAL_GMAX4651_UpdateBlackLevel(SAL_Context* ctx, bool on) {
  static const char* const kFn = "SAL_GMAX4651_UpdateBlackLevel";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  int32_t offset = 0;
  // With the fixed black level feature the page is not read and the offset stays 0, so the header
  // receives 0 whether on is set or not.
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL) == 0) {
    r = ReadField(ctx, SAL_GMAX4651_FIELD_BLACK_LEVEL, true, &offset, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint32_t value = 0;
  if (on) {
    value = static_cast<uint32_t>(offset);
    // The page value is on a 16-bit scale and CH12 data at a depth of 12 is not, so four bits are
    // dropped: 1600 becomes 100.
    if (InCh12(ctx) && ctx->definition.SensorBitDepth.value == 12) value >>= 4;
  }
  return Call(ctx->handlers.SetHeaderBlackLevelOffset, ctx, value, kFn);
}

int32_t SAL_GMAX4651_UpdateFeatures(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_UpdateFeatures";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  TimeoutTimer timer{};
  // The start tick is kept in the timer itself.
  (void)TimeoutTimer_Start(&timer, SAL_GMAX4651_UPDATE_BUDGET_MS);
  // Writes the cached states again; nothing is switched. Each setter also refreshes the black
  // level offset, so this serves after changes of exposure, gain or region.
  r = Sequence(
      [&] { return Expect(SAL_GMAX4651_SetRowCorrection(ctx, ctx->row_correction_enabled), kFn); },
      [&] {
        return Expect(SAL_GMAX4651_SetColumnCorrection(ctx, ctx->column_correction_enabled), kFn);
      });
  if (r != GC_ERR_SUCCESS) return r;
  const int elapsed = static_cast<int>(TimeoutTimer_ElapsedMs(&timer));
  // Tested only after both corrections are done. An overrun therefore answers its own error code
  // although the corrections have been written, and callers treat it like any other failure.
  if (TimeoutTimer_IsExpired(&timer) != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_GMAX4651_UpdateFeatures Error (over max:%dms) timeout:%dms\n",
           static_cast<int>(SAL_GMAX4651_UPDATE_BUDGET_MS), elapsed);
    return SAL_GMAX4651_ERR_UPDATE_OVERRUN;
  }
  KV_LOG(KV_DL_TRACE, "SAL_GMAX4651_UpdateFeatures execution (max limit:%dms) time:%dms\n",
         static_cast<int>(SAL_GMAX4651_UPDATE_BUDGET_MS), elapsed);
  return GC_ERR_SUCCESS;
}

// ---- Initialize ----

int32_t SAL_GMAX4651_Initialize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX4651_Initialize";
  KV_LOG(KV_DL_TRACE, "SAL_GMAX4651_Initialize started\n");
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the result counts: if the status cannot be read, the start ends before the page access is
  // opened and the record is replaced.
  uint8_t status[SAL_ZLS_CAMERA_STATUS_SIZE] = {};
  r = Expect(SAL_ZLS_GetCameraStatus(ctx, status), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->sensor_init_disabled == 0) {
    r = Expect(CDS_InitUnitAccess(ctx->CHF_context), kFn, kLineUnit);
    if (r != GC_ERR_SUCCESS) return r;
  }
  SAL_SpecContext& spec = ctx->spec_contexts.spec_context2;
  // The context owns the record. A block from an earlier Initialize is released first (free
  // accepts null), and calloc gives a zeroed one, so no channel codes or selectors of an earlier
  // run are carried over.
  std::free(spec.ptr);
  spec.ptr = std::calloc(1, SAL_GSENSE6060_SPEC_CONTEXT_SIZE);
  if (spec.ptr == nullptr) {
    // Pointer and size are kept in step, so HasRecord answers false after a failed allocation.
    spec.size = 0;
    KV_LOG(KV_DL_FATAL,
           "SAL_GMAX4651_Initialize Couldn't allocate memory for spec SAL context \n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  spec.size = SAL_GSENSE6060_SPEC_CONTEXT_SIZE;
  // The record exists before the common part runs. With the sensor start-up disabled Initialize
  // ends here, and the record stays zeroed.
  r = Expect(SAL_Common_Initialize(ctx), kFn);
  if (r != GC_ERR_SUCCESS || ctx->sensor_init_disabled != 0) return r;

  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  // The binning is returned to 1 through the slots before the image area requests the full size.
  // The sensor is enabled last, after these settings have all been accepted.
  r = Sequence([&] { return Call(h.SetBinningHorizontalFloat, ctx, 1.0f, kFn); },
               [&] { return Call(h.SetBinningVerticalFloat, ctx, 1.0f, kFn); },
               [&] { return Call(h.SetBinningHorizontal, ctx, 1u, kFn); },
               [&] { return Call(h.SetBinningVertical, ctx, 1u, kFn); },
               [&] { return Call(h.SetImageArea, ctx, d.ImageArea.value, kFn); },
               [&] { return SetLeader(ctx, SAL_GSENSE6060_LEADER_SENSOR_ENABLE, 1, kFn); });
  if (r != GC_ERR_SUCCESS) return r;

  // The merged readout with both channels on the high code.
  SAL_ZLS_SetDPValue(ctx, 0, 2, 4, SAL_GSENSE6060_READOUT_MERGED);
  SAL_ZLS_SetDPValue(ctx, 1, 1, 1, SAL_GSENSE6060_CMUX_MERGED);
  SetCodes(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_HIGH);
  // Together with the line above this leaves both codes high. The step is needed: SetCMuxMerged
  // refuses the low/high pair.
  SAL_ZLS_SetDPValue(ctx, 0, kProcCodeA, kParamCode, SAL_GSENSE6060_CHANNEL_HIGH);
  r = Expect(SAL_GMAX4651_SetCMuxMerged(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // Selectors on the readout mode entry (0, 2, 4).
  auto* record = static_cast<SAL_ZLS_SpecContext*>(spec.ptr);
  // The record remembers a proc per unit and a param per unit and proc: unit 0 opens at proc 2,
  // param 4, and unit 1 at proc 1, param 1, which is the CMux entry. The definition's three
  // selectors below must name the same entry as unit 0.
  record->proc_selector[0] = 2;
  record->proc_selector[1] = 1;
  record->param_selector[0][2] = 4;
  record->param_selector[1][1] = 1;
  d.DPUnitSelector.value = 0;
  d.DPProcSelector.value = 2;
  d.DPParamSelector.value = 4;
  d.DPParamValue.min = 0.0f;
  d.DPParamValue.max = static_cast<float>(SAL_GSENSE6060_READOUT_FOUR_CHANNEL);

  // Both corrections start disabled. Writing 0 through the setters sets the "off" switches on the
  // page, clears the cached states and puts the black level offset at 0.
  r = Sequence([&] { return Expect(SAL_GMAX4651_SetRowCorrection(ctx, 0), kFn); },
               [&] { return Expect(SAL_GMAX4651_SetColumnCorrection(ctx, 0), kFn); });
  if (r != GC_ERR_SUCCESS) return r;
  ctx->high_low_gain_calibration = 0;

  // Saved before the camera is read, because the cached value is overwritten with the camera's own
  // below. Should setting the remembered time fail, the cache then still shows what the camera
  // really uses.
  const float remembered = d.ExposureTime.value;
  float current = 0.0f;
  return Sequence([&] { return Call(h.GetExposureTime, ctx, &current, kFn); },
                  [&] {
                    d.ExposureTime.value = current;
                    return Call(h.SetExposureTime, ctx, remembered, kFn);
                  });
}

// ---- the select's overrides ----

void SAL_GMAX4651_Fill_Overrides(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Replaces only the slots listed here; the others keep what the table held before. It therefore
  // has to run after the fills it corrects, or they would overwrite these entries again.
  SAL_Handlers& h = ctx->handlers;
  h.SetWidth = SAL_GMAX4651_SetWidth;
  h.SetHeight = SAL_GMAX4651_SetHeight;
  h.IsWidth_Settable = SAL_GMAX4651_IsWidth_Settable;
  h.IsHeight_Settable = SAL_GMAX4651_IsHeight_Settable;
  h.IsOffsetX_Settable = SAL_GMAX4651_IsOffsetX_Settable;
  h.IsOffsetY_Settable = SAL_GMAX4651_IsOffsetY_Settable;
  h.SetOffsetX = SAL_GMAX4651_SetOffsetX;
  h.SetOffsetY = SAL_GMAX4651_SetOffsetY;
  h.SetPixelFormat = SAL_GMAX4651_SetPixelFormat;
  h.IsPixelFormat_Settable = SAL_GMAX4651_IsPixelFormat_Settable;
  h.SetBinningHorizontal = SAL_GMAX4651_SetBinningHorizontal;
  h.SetBinningVertical = SAL_GMAX4651_SetBinningVertical;
  h.SetBinningHorizontalFloat = SAL_GMAX4651_SetBinningHorizontalFloat;
  h.SetBinningVerticalFloat = SAL_GMAX4651_SetBinningVerticalFloat;
  // Reading the float binning does not differ from the GSENSE6060, so these two slots point to its
  // getters while the setters above are this file's.
  h.GetBinningHorizontalFloat = SAL_GSENSE6060_GetBinningHorizontalFloat;
  h.GetBinningVerticalFloat = SAL_GSENSE6060_GetBinningVerticalFloat;
  h.SetSensorBitDepth = SAL_GMAX4651_SetSensorBitDepth;
  h.SetDPParamValue = SAL_GMAX4651_SetDPParamValue;
  h.SetExposureTime = SAL_GMAX4651_SetExposureTime;
  h.GetExposureTime = SAL_GMAX4651_GetExposureTime;
  h.SetGain = SAL_GMAX4651_SetGain;
  h.GetGain = SAL_GMAX4651_GetGain;
  h.SetImageArea = SAL_GMAX4651_SetImageArea;
  h.Initialize = SAL_GMAX4651_Initialize;
}
