// The GSENSE6060 sensor file: image geometry, pixel formats, binning and
// vertical decimation over the ZLS family's leader registers.
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"

#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "platform/kv_log.h"

namespace {

// Changes a camera's region, pixel format, binning, vertical decimation and image area, and
// installs the functions that do so in the context's handler table. A setter typically asks a
// settable slot, writes leader registers, then updates ctx->definition, the cache that later
// checks and getters read. Binning, decimation and image-area changes go back to full size
// afterwards, because they alter how many pixels the camera delivers. The increments depend on the
// pixel format and the full size, so they are worked out again after either one changes, and the
// stream image size and header words follow last. A failing step ends the handler with that step's
// code.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSENSE6060_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineRefreshImageSize = 154;
constexpr int kLineRefreshImageHeader = 156;
constexpr int kLineApplyCh12Format = 254;
// The helpers shared by several handlers quote one set of lines, so in those failure forms it is
// the function name passed down, not the line, that tells which handler was running.
constexpr int kLineSetMaxAxisGuard = 261;
constexpr int kLineSetMaxAxisSlot = 265;
constexpr int kLineSetMaxAxisLeader = 268;
constexpr int kLineSetMaxAxisRead = 272;
constexpr int kLineSetMaxAxisRanges = 282;
constexpr int kLineReadSizeCtx = 288;
constexpr int kLineReadSizeOut = 289;
constexpr int kLineReadSizeLeader = 292;
constexpr int kLineSetRegionCtx = 307;
constexpr int kLineSetRegionSlot = 308;
constexpr int kLineSetRegionLeader = 310;
constexpr int kLineSetRegionRanges = 313;
constexpr int kLineSetRegionImageSize = 317;
constexpr int kLineSetRegionHeader = 320;
constexpr int kLineAnswerCachedCtx = 330;
constexpr int kLineAnswerCachedOut = 333;
constexpr int kLineAnswerCachedSlot = 338;
constexpr int kLineSetFloatBinningGuard = 345;
constexpr int kLineSetFloatBinningSelector = 349;
constexpr int kLineSetFloatBinningSettable = 352;
constexpr int kLineSetFloatBinningFormat = 361;
constexpr int kLineSetFloatBinningEnable = 364;
constexpr int kLineSetFloatBinningFactor = 366;
constexpr int kLineSetFloatBinningMax = 371;
constexpr int kLineIncrementsGuard = 388;
constexpr int kLineIncrementsRead = 402;
constexpr int kLineIncrementsRanges = 437;
constexpr int kLineIsROIValidCtx = 443;
constexpr int kLineIsROIValidIncrements = 444;
constexpr int kLineIsWidthSettableCtx = 455;
constexpr int kLineIsHeightSettableCtx = 461;
constexpr int kLineIsOffsetXSettableCtx = 468;
constexpr int kLineIsOffsetYSettableCtx = 476;
constexpr int kLineSetPixelFormatLGuard = 506;
constexpr int kLineSetPixelFormatLRegion = 513;
constexpr int kLineSetPixelFormatLApply = 524;
constexpr int kLineSetPixelFormatLIncrements = 527;
constexpr int kLineIsPixelFormatSettableCtx = 539;
constexpr int kLineCheckPixelFormatBinningGuard = 547;
constexpr int kLineSetBinningHorizontalGuard = 589;
constexpr int kLineSetBinningHorizontalSelector = 597;
constexpr int kLineSetBinningHorizontalSettable = 600;
constexpr int kLineSetBinningHorizontalFormat = 609;
constexpr int kLineSetBinningHorizontalFloatOff = 614;
constexpr int kLineSetBinningHorizontalFactor = 618;
constexpr int kLineSetBinningHorizontalMax = 620;
constexpr int kLineSetBinningVerticalGuard = 631;
constexpr int kLineSetBinningVerticalSelector = 639;
constexpr int kLineSetBinningVerticalSettable = 642;
constexpr int kLineSetBinningVerticalFormat = 653;
constexpr int kLineSetBinningVerticalFloatOff = 658;
constexpr int kLineSetBinningVerticalKind = 662;
constexpr int kLineSetBinningVerticalFactor = 664;
constexpr int kLineSetBinningVerticalMax = 667;
constexpr int kLineSetDecimationVerticalGuard = 694;
constexpr int kLineSetDecimationVerticalSelector = 697;
constexpr int kLineSetDecimationVerticalSettable = 700;
constexpr int kLineSetDecimationVerticalFormat = 706;
constexpr int kLineSetDecimationVerticalKind = 709;
constexpr int kLineSetDecimationVerticalFactor = 711;
constexpr int kLineSetDecimationVerticalMax = 714;
constexpr int kLineSetBinningSelectorCtx = 755;
constexpr int kLineSetBinningSelectorSlot = 756;
constexpr int kLineSetDecimationSelectorCtx = 765;
constexpr int kLineSetDecimationSelectorSlot = 766;
constexpr int kLineSetImageAreaGuard = 812;
constexpr int kLineSetImageAreaSlot = 814;
constexpr int kLineSetImageAreaNoOffsets = 824;
constexpr int kLineSetImageAreaOffsetX = 827;
constexpr int kLineSetImageAreaOffsetY = 829;
constexpr int kLineSetImageAreaLeaderX = 831;
constexpr int kLineSetImageAreaLeaderY = 833;
constexpr int kLineSetImageAreaKind = 836;
constexpr int kLineSetImageAreaMaxHeight = 839;
constexpr int kLineSetImageAreaMaxWidth = 841;

// A full frame is a whole number of these.
constexpr uint64_t kFrameWordBytes = 64;
// Bits 3 to 8 of a bit count: zero when the bits fill whole 64-byte words.
constexpr uint32_t kWordRemainderBits = 0x1F8u;
// Every storage width reaches a whole word by this many pixel pairs.
constexpr uint32_t kMaxPixelPairs = 256;

// Fractional binning factors go to the camera in 1/2048 steps.
constexpr float kFloatBinningScale = 2048.0f;

// These three are the upper limits while no competing feature is in use. The setters switch a
// range's max between such a limit and 1, and a max of 1 is how a feature is held off.
constexpr uint32_t kBinningMaxFree = 4;
constexpr float kFloatBinningMaxFree = 4.0f;
constexpr uint32_t kDecimationMaxFree = 4;

// Three functions log this text, although it names one of them: SetPixelFormatL,
// IsPixelFormat_Settable and CheckPixelFormatBinning. A trace line with this name can therefore
// come from any of the three.
constexpr const char* kUnknownFormat =
    "SAL_GSENSE6060_IsPixelFormat_Settable Unknown pixel format :%X \n";

// Binds this file's name to the kit's failure form. Callers take the returned code as their own
// answer and go on only when it equals GC_ERR_SUCCESS.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

[[nodiscard]] int32_t CtxZero(const char* function, int line) {
  return SAL_Kit_CtxZero(kFile, function, line);
}

[[nodiscard]] int32_t OutputZero(const char* name, const char* function, int line) {
  return SAL_Kit_ArgumentZero(kFile, name, function, line);
}

// The guard of a handler that reaches the camera: the context (-1009),
// then the device access layer's SetReg and GetReg (-1003).
[[nodiscard]] int32_t GuardRegisters(SAL_Context* ctx, const char* function, int line) {
  // The output fields stay unset because these handlers have no pointer to fill. AnswerCached
  // builds its own guard for that reason.
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = line, .needs_registers = true});
}

// The slot type is deduced, so integer and float settable slots go through the same call. The
// value has to be of the type the slot takes.
template <typename Slot, typename Value>
[[nodiscard]] int32_t Call(Slot slot, SAL_Context* ctx, Value value, const char* function, int line) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function, line);
}

[[nodiscard]] int32_t SetLeader(SAL_Context* ctx, uint32_t index, uint32_t value, const char* function,
                  int line) {
  return Expect(SAL_ZLS_SetLeaderRegister(ctx, index, value), function, line);
}

[[nodiscard]] int32_t ReadSlot(SAL_GetU32Fn slot, SAL_Context* ctx, uint32_t* out, const char* function,
                 int line) {
  // An empty slot is answered with GC_ERR_NOT_IMPLEMENTED and quotes the same line as a failing
  // read, so the code is what tells the two apart.
  if (slot == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function, line);
  return Expect(slot(ctx, out), function, line);
}

// The stream's image size and the image header words after a geometry
// change.
[[nodiscard]] int32_t RefreshImage(SAL_Context* ctx, const char* function) {
  // The header words are updated only when the stream image size was accepted, so a failure here
  // leaves them as they were.
  const int32_t r = Expect(SAL_Common_UpdateStreamImageSize(ctx), function, kLineRefreshImageSize);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), function, kLineRefreshImageHeader);
}

// The two-channel 12-bit readout; a context whose family record has not
// been allocated yet is in none of the channel modes.
[[nodiscard]] bool InCh12(const SAL_Context* ctx) {
  const SAL_SpecContext& spec = ctx->spec_contexts.spec_context2;
  // The size test keeps a record smaller than the ZLS layout from being read as one. Both tests
  // must come before the channel-mode query.
  if (spec.ptr == nullptr || spec.size < sizeof(SAL_ZLS_SpecContext)) return false;
  return SAL_ZLS_IsCMuxCH12(ctx);
}

// Holds the same three formats that CheckPixelFormatBinning accepts. A new format has to be added
// in both places, or it passes one check and is refused by the other.
[[nodiscard]] bool IsCameraFormat(uint32_t format) {
  return format == SAL_GSENSE6060_FORMAT_MONO16 || format == SAL_GSENSE6060_FORMAT_16 ||
         format == SAL_GSENSE6060_FORMAT_12_PACKED;
}

// With the decimation-off feature bit set the limit is 1, which leaves no decimation to choose.
// Otherwise it is 4.
[[nodiscard]] uint32_t DecimationMaxOf(const SAL_Context* ctx) {
  return (ctx->fpga_features & SAL_GSENSE6060_FEATURE_DECIMATION_OFF) != 0 ? 1u
                                                                           : kDecimationMaxFree;
}

// The smallest even pixel count whose bits fill whole 64-byte words.
[[nodiscard]] uint32_t PixelGroup(uint32_t storage_bits) {
  for (uint32_t k = 1; k < kMaxPixelPairs; ++k) {
    // At 16 stored bits a pair is 32 bits, and k = 16 is the first to reach 512 bits, giving 32
    // pixels. At 12 bits a pair is 24 bits, and k = 64 gives 1536 bits, three whole words, so the
    // answer is 128 pixels.
    if (((k * 2 * storage_bits) & kWordRemainderBits) == 0) return 2 * k;
  }
  // 512 pixels need no test: 512 times any whole number of bits is a multiple of 512 bits, which
  // is 64 bytes.
  return 2 * kMaxPixelPairs;
}

// An increment of 0 means no step rule. Testing it first also keeps the modulo from dividing by
// zero.
[[nodiscard]] bool NotDivisible(uint32_t value, uint32_t inc) { return inc != 0 && value % inc != 0; }

// One axis of the region check: the size step, the offset step, the size
// range and the offset range, the first refusal logged.
struct AxisMessages {
  // The two step texts take two integers, the value and the increment. The two range texts take
  // three: the value, the minimum and the maximum. CheckAxis passes exactly these, so a changed
  // text must keep its placeholders.
  const char* size_step;
  const char* offset_step;
  const char* size_range;
  const char* offset_range;
};

constexpr AxisMessages kHorizontal = {
    "SAL_GSENSE6060_IsROIValid error: width is not divisible by width increment (w:%d,inc:%d)\n",
    "SAL_GSENSE6060_IsROIValid error: offset_x is not divisible by offset_x increment "
    "(w:%d,inc:%d)\n",
    "SAL_GSENSE6060_IsROIValid error: width out of range %d (%d,%d)\n",
    "SAL_GSENSE6060_IsROIValid error: offset_x out of range %d (%d,%d)\n",
};

constexpr AxisMessages kVertical = {
    "SAL_GSENSE6060_IsROIValid error: height is not divisible by height increment "
    "(h:%d,inc:%d)\n",
    "SAL_GSENSE6060_IsROIValid error: offset_y is not divisible by offset_y increment "
    "(offset_y:%d,inc:%d)\n",
    "SAL_GSENSE6060_IsROIValid error: height out of range %d (%d,%d)\n",
    "SAL_GSENSE6060_IsROIValid error: offset_y out of range %d (%d,%d)\n",
};

[[nodiscard]] int32_t CheckAxis(uint32_t size, const SAL_FeatureRangeU32& size_range, uint32_t offset,
                  const SAL_FeatureRangeU32& offset_range, const AxisMessages& messages) {
  // Both lambdas log and hand back the same GC_ERR_INVALID_VALUE, so a caller learns which rule
  // failed only from the log.
  auto step = [](const char* message, uint32_t value, uint32_t inc) {
    KV_LOG(KV_DL_FATAL, message, static_cast<int>(value), static_cast<int>(inc));
    return GC_ERR_INVALID_VALUE;
  };
  auto range = [](const char* message, uint32_t value, const SAL_FeatureRangeU32& f) {
    KV_LOG(KV_DL_FATAL, message, static_cast<int>(value), static_cast<int>(f.min),
           static_cast<int>(f.max));
    return GC_ERR_INVALID_VALUE;
  };
  // Steps are tested before ranges, so a value that breaks both is reported as a step error. A
  // width of 100 with an increment of 16 leaves a remainder of 4 and is refused here, whatever the
  // range is.
  if (NotDivisible(size, size_range.inc)) return step(messages.size_step, size, size_range.inc);
  if (NotDivisible(offset, offset_range.inc)) {
    return step(messages.offset_step, offset, offset_range.inc);
  }
  // Both ends of the range are allowed values.
  if (size < size_range.min || size > size_range.max) {
    return range(messages.size_range, size, size_range);
  }
  if (offset < offset_range.min || offset > offset_range.max) {
    return range(messages.offset_range, offset, offset_range);
  }
  return GC_ERR_SUCCESS;
}

// In the two-channel 12-bit readout the pixel format follows the binning:
// unbinned frames come packed at 12 bits (16 stored bits at 14), binned ones
// as Mono16. Other depths leave an unbinned format alone.
[[nodiscard]] int32_t ApplyCh12Format(SAL_Context* ctx, uint32_t product, const char* function) {
  // Mono16 is the answer for a product of 2 or more, whatever the sensor depth. Horizontal 2 with
  // vertical 1 gives 2 and picks Mono16; 1 with 1 gives 1, and the depth then decides.
  uint32_t format = SAL_GSENSE6060_FORMAT_MONO16;
  if (product < 2) {
    switch (ctx->definition.SensorBitDepth.value) {
      case 12:
        format = SAL_GSENSE6060_FORMAT_12_PACKED;
        break;
      case 14:
        format = SAL_GSENSE6060_FORMAT_16;
        break;
      default:
        return GC_ERR_SUCCESS;
    }
  }
  // The forced form is needed because the unforced one refuses a format that differs from the
  // current one. It also checks the region, applies the format, and recomputes the increments and
  // the image size before any binning register is written.
  return Expect(SAL_GSENSE6060_SetPixelFormatL(ctx, format, true), function, kLineApplyCh12Format);
}

// The pixel format in force before a binning change. In the two-channel
// readout the change forces the format of the new binning first; when the
// camera then does not take the binning itself, that format is not the one
// its frames arrive in, and the old one is applied again (its answer is not
// looked at: the binning's failure is the answer).
class FormatBeforeBinning {
 public:
  // Has to be constructed before ApplyCh12Format runs, since that call overwrites the cached
  // format being saved here.
  explicit FormatBeforeBinning(const SAL_Context* ctx) : format_(ctx->definition.PixelFormat.value) {}
  [[nodiscard]] int32_t Restore(SAL_Context* ctx, int32_t failure) const {
    // Outside the two-channel readout a binning change leaves the format alone, so this comparison
    // makes the restore do nothing there.
    if (ctx->definition.PixelFormat.value != format_) {
      static_cast<void>(SAL_GSENSE6060_SetPixelFormatL(ctx, format_, true));
    }
    // Handing the failure back lets a caller undo the format and return the code in one statement.
    return failure;
  }

 private:
  uint32_t format_;
};

enum class Axis { kHorizontal, kVertical };

// The full-size reset of one axis.
[[nodiscard]] int32_t SetMaxAxis(SAL_Context* ctx, Axis axis, const char* function) {
  int32_t r = GuardRegisters(ctx, function, kLineSetMaxAxisGuard);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const bool horizontal = axis == Axis::kHorizontal;
  // The offset goes to zero first, through the slot, so the full size is requested for a region
  // that starts at the sensor's edge. With this file's SetOffsetX or SetOffsetY in the slot, the
  // step also runs the region check against the size still in the cache.
  r = Call(horizontal ? ctx->handlers.SetOffsetX : ctx->handlers.SetOffsetY, ctx, 0u, function,
           kLineSetMaxAxisSlot);
  if (r != GC_ERR_SUCCESS) return r;
  // What is written is a request for the full size, not a pixel count. The camera works out the
  // size that fits the current binning or decimation, which is why it is read back next.
  r = SetLeader(ctx, horizontal ? SAL_GSENSE6060_LEADER_WIDTH : SAL_GSENSE6060_LEADER_HEIGHT,
                SAL_GSENSE6060_FULL_SIZE_REQUEST, function, kLineSetMaxAxisLeader);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t size = 0;
  r = Expect(
      horizontal ? SAL_GSENSE6060_GetWidth(ctx, &size) : SAL_GSENSE6060_GetHeight(ctx, &size),
      function, kLineSetMaxAxisRead);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeU32& offset = horizontal ? d.OffsetX : d.OffsetY;
  SAL_FeatureRangeU32& extent = horizontal ? d.Width : d.Height;
  SAL_FeatureRangeU32& full = horizontal ? d.WidthMax : d.HeightMax;
  // A region as large as the full frame has no room to move, so the offset range shrinks to the
  // single value 0.
  offset.value = offset.min = offset.max = 0;
  extent.value = extent.max = size;
  full.value = size;
  // Neither the stream image size nor the header is brought up to date for the new size here. The
  // setters in this file call RefreshImage after their reset, which lets SetImageArea reset both
  // axes and refresh once.
  return Expect(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(ctx), function,
                kLineSetMaxAxisRanges);
}

// Reads a size from the camera's leader register, not from the cache. The output is written only
// on success, so a caller's variable keeps its value when the read fails.
[[nodiscard]] int32_t ReadSize(SAL_Context* ctx, uint32_t index, uint32_t* out, const char* output_name,
                 const char* function) {
  if (ctx == nullptr) return CtxZero(function, kLineReadSizeCtx);
  if (out == nullptr) return OutputZero(output_name, function, kLineReadSizeOut);
  uint32_t value = 0;
  const int32_t r =
      Expect(SAL_ZLS_GetLeaderRegister(ctx, index, &value), function, kLineReadSizeLeader);
  if (r != GC_ERR_SUCCESS) return r;
  // With sensor_init_disabled set, a register that still holds the full-size request carries no
  // real size. The fixed offline size stands in for it, so that the request code does not end up
  // in the ranges as a width or height.
  if (ctx->sensor_init_disabled != 0 && value == SAL_GSENSE6060_FULL_SIZE_REQUEST) {
    value = SAL_GSENSE6060_FULL_SIZE_OFFLINE;
  }
  *out = value;
  return GC_ERR_SUCCESS;
}

// A region setter: the settable check with the candidate, the leader, the
// cache, the increments, then (for sizes) the stream's image size and the
// header words.
[[nodiscard]] int32_t SetRegion(SAL_Context* ctx, uint32_t value, SAL_IsSettableU32Fn SAL_Handlers::*check,
                  uint32_t leader, SAL_FeatureRangeU32 SAL_CameraDefinition::*feature, bool resizes,
                  const char* function) {
  // Tested here because the next line already reaches through ctx for the slot.
  if (ctx == nullptr) return CtxZero(function, kLineSetRegionCtx);
  // The check is taken from the handler table, not called by name, so whichever settable function
  // is installed decides. It runs before the write, and a refused value never reaches the camera.
  int32_t r = Call(ctx->handlers.*check, ctx, value, function, kLineSetRegionSlot);
  if (r != GC_ERR_SUCCESS) return r;
  // The register comes before the cache, so a failed write leaves the cached region matching what
  // the camera still uses.
  r = SetLeader(ctx, leader, value, function, kLineSetRegionLeader);
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*feature).value = value;
  r = Expect(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(ctx), function,
             kLineSetRegionRanges);
  if (r != GC_ERR_SUCCESS) return r;
  // Moving the region does not change how many bytes a frame has, so offsets skip the stream image
  // size. The header words are updated in both cases.
  if (resizes) {
    r = Expect(SAL_Common_UpdateStreamImageSize(ctx), function, kLineSetRegionImageSize);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), function, kLineSetRegionHeader);
}

// A cached binning or decimation value behind its selector's check.
template <typename T, typename Feature>
[[nodiscard]] int32_t AnswerCached(SAL_Context* ctx, T* out, SAL_IsSettableU32Fn SAL_Handlers::*check,
                     SAL_FeatureEnum SAL_CameraDefinition::*selector,
                     Feature SAL_CameraDefinition::*feature, const char* function) {
  // The guard asks for register access although the answer comes from the cache, so a context
  // without the device access layer gets an error and not a cached number.
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = function,
                             .line_ctx = kLineAnswerCachedCtx,
                             .output_name = "value",
                             .output = out,
                             .line_output = kLineAnswerCachedOut,
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  // Selector and value are both copied before the slot is called, so the answer is the value held
  // on entry. The output stays untouched if the selector is refused.
  const uint32_t selected = (ctx->definition.*selector).value;
  const T value = (ctx->definition.*feature).value;
  r = Call(ctx->handlers.*check, ctx, selected, function, kLineAnswerCachedSlot);
  if (r != GC_ERR_SUCCESS) return r;
  *out = value;
  return GC_ERR_SUCCESS;
}

// Sets one axis's fractional factor. The cached factor is stored as the very last step, after the
// full-size reset and the image refresh, so a failure on the way leaves the old factor in the
// definition.
[[nodiscard]] int32_t SetFloatBinning(SAL_Context* ctx, float factor, Axis axis, const char* function) {
  int32_t r = GuardRegisters(ctx, function, kLineSetFloatBinningGuard);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const bool horizontal = axis == Axis::kHorizontal;
  r = Call(ctx->handlers.IsBinningSelector_Settable, ctx, d.BinningSelector.value, function,
           kLineSetFloatBinningSelector);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(horizontal ? ctx->handlers.IsBinningHorizontalFloat_Settable
                      : ctx->handlers.IsBinningVerticalFloat_Settable,
           ctx, factor, function, kLineSetFloatBinningSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // The 12-bit two-channel readout cannot bin fractionally.
  if (InCh12(ctx)) return factor == 1.0f ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
  // The product takes the other axis's fractional factor and both decimations; the integer binning
  // factors are not part of it. A factor of 1.5 with all others at 1 gives 1.5, which the packed
  // 12-bit format refuses.
  const float other = horizontal ? d.BinningVerticalFloat.value : d.BinningHorizontalFloat.value;
  const float product = factor * other * static_cast<float>(d.DecimationHorizontal.value) *
                        static_cast<float>(d.DecimationVertical.value);
  r = Expect(SAL_GSENSE6060_CheckPixelFormatBinning(ctx, d.PixelFormat.value, product), function,
             kLineSetFloatBinningFormat);
  if (r != GC_ERR_SUCCESS) return r;
  // Turns the fractional path on before its factor is written. The integer binning setters write 0
  // to this same leader to turn it off again.
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_FLOAT_BINNING, 1, function, kLineSetFloatBinningEnable);
  if (r != GC_ERR_SUCCESS) return r;
  // The cast drops any part below one step: 1.5 becomes 3072, and 1.3 gives about 2662.4 and is
  // sent as 2662. The cache keeps the factor as it was asked for, not the rounded one.
  r = SetLeader(
      ctx,
      horizontal ? SAL_GSENSE6060_LEADER_FLOAT_BINNING_H : SAL_GSENSE6060_LEADER_FLOAT_BINNING_V,
      static_cast<uint32_t>(factor * kFloatBinningScale), function, kLineSetFloatBinningFactor);
  if (r != GC_ERR_SUCCESS) return r;
  // A new factor changes the pixel count of this axis, so its old size and offset no longer apply
  // and the axis returns to full size.
  r = Expect(horizontal ? SAL_GSENSE6060_SetMaxWidth(ctx) : SAL_GSENSE6060_SetMaxHeight(ctx),
             function, kLineSetFloatBinningMax);
  if (r != GC_ERR_SUCCESS) return r;
  r = RefreshImage(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  (horizontal ? d.BinningHorizontalFloat : d.BinningVerticalFloat).value = factor;
  (horizontal ? d.BinningHorizontal : d.BinningVertical).max =
      factor == 1.0f ? kBinningMaxFree : 1u;
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- increments and region ----

int32_t SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges";
  // Derives the width and height steps so that a region holds whole 64-byte words, from the pixel
  // format's stored bits, the sensor's own steps and the full size. The region check, the region
  // setters, the full-size reset and the format change all depend on it, so a failure here fails
  // them too.
  int32_t r = GuardRegisters(ctx, kFn, kLineIncrementsGuard);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& h = ctx->handlers;
  uint32_t height_inc = 0, width_inc = 0, height_min = 0, width_min = 0, width = 0, height = 0;
  // Collects the inputs into locals. The definition is not written by this function until all six
  // reads have succeeded and the frame size has passed, so a failing slot leaves the earlier
  // increments in force.
  const struct {
    SAL_GetU32Fn slot;
    uint32_t* out;
  } reads[] = {{h.GetSensorHeight_Inc, &height_inc},
               {h.GetSensorWidth_Inc, &width_inc},
               {h.GetSensorHeight_Min, &height_min},
               {h.GetSensorWidth_Min, &width_min},
               {h.GetWidthMax, &width},
               {h.GetHeightMax, &height}};
  for (const auto& read : reads) {
    r = ReadSlot(read.slot, ctx, read.out, kFn, kLineIncrementsRead);
    if (r != GC_ERR_SUCCESS) return r;
  }
  SAL_CameraDefinition& d = ctx->definition;
  pixel_format_info_t info{};
  // The result must be 0 before info is used, since the stored bits decide the whole calculation
  // below.
  if (ImageBuffer::GetPixelInfoFromFormat(d.PixelFormat.value, &info) != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges error: unknown pixel format %x\n",
           static_cast<unsigned>(d.PixelFormat.value));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t bits = info.storage_bits;
  // The 64-bit cast on the first factor carries through the product, so width times height times
  // bits is not cut to 32 bits before the division by 8.
  const uint64_t frame_bytes = static_cast<uint64_t>(width) * height * bits / 8;
  // A full frame of 1000 by 1000 at 16 bits is 2,000,000 bytes, or 31,250 words, and passes. At
  // 1000 by 1001 it is 2,002,000 bytes, leaves a remainder of 16, and is refused.
  if (frame_bytes % kFrameWordBytes != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges error: image size %d in not "
           "alligned to %d\n",
           static_cast<int>(frame_bytes), static_cast<int>(kFrameWordBytes));
    return GC_ERR_INVALID_VALUE;
  }
  // Split the pixel group into lines of `count` rows of `group` pixels,
  // the fewest rows that the sensor's row step allows and that keep whole
  // groups across the full width. A row step of 0 counts as 1.
  const uint32_t pixels = PixelGroup(bits);
  // The loop below starts at this value and advances by it, so a step of 0 would never end and
  // would divide by zero.
  const uint32_t row_step = height_inc == 0 ? 1 : height_inc;
  // Take 16 bits, a full width of 1000 and a row step of 2, which makes a group of 32 pixels. Two
  // rows would need 16 pixels each, but 1000 leaves 8 over, so the loop goes on. Four rows need 8
  // pixels each and 1000 divides evenly, so the width step is 8 and the height step 4.
  for (uint32_t count = row_step; count <= pixels; count += row_step) {
    // A row count that does not divide the group would leave rows of unequal length, so it is
    // passed over.
    if (pixels % count != 0) continue;
    const uint32_t group = pixels / count;
    if (width % group != 0) continue;
    // Any width that is a multiple of group, times any height that is a multiple of count,
    // contains a whole number of pixel groups, and so ends on a word boundary.
    d.Width.inc = group;
    d.Height.inc = count;
    d.Height.min = height_min + height_min % count;
    d.Width.min = width_min + width_min % group;
    break;
  }
  // Runs last so that the range update finds the new increments and minimums in the definition.
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineIncrementsRanges);
}

// Checks a complete region against freshly computed steps and ranges. It is not a pure query: it
// reads the camera's limits through the slots and rewrites the increments and minimums in the
// definition, even when the region is then refused.
int32_t SAL_GSENSE6060_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                  uint32_t offset_x, uint32_t offset_y) {
  static const char* const kFn = "SAL_GSENSE6060_IsROIValid";
  if (ctx == nullptr) return CtxZero(kFn, kLineIsROIValidCtx);
  const int32_t r = Expect(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(ctx), kFn,
                           kLineIsROIValidIncrements);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // The horizontal axis goes first, and a refusal there ends the check, so a region that is wrong
  // on both axes logs only the horizontal reason.
  if (CheckAxis(width, d.Width, offset_x, d.OffsetX, kHorizontal) != GC_ERR_SUCCESS) {
    return GC_ERR_INVALID_VALUE;
  }
  return CheckAxis(height, d.Height, offset_y, d.OffsetY, kVertical);
}

// The candidate is tested together with the cached height and offsets, because a region is only
// valid as a whole. The three functions after this one do the same with their own value swapped
// in.
int32_t SAL_GSENSE6060_IsWidth_Settable(SAL_Context* ctx, uint32_t width) {
  if (ctx == nullptr) return CtxZero("SAL_GSENSE6060_IsWidth_Settable", kLineIsWidthSettableCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_GSENSE6060_IsROIValid(ctx, width, d.Height.value, d.OffsetX.value, d.OffsetY.value);
}

int32_t SAL_GSENSE6060_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  if (ctx == nullptr) return CtxZero("SAL_GSENSE6060_IsHeight_Settable", kLineIsHeightSettableCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_GSENSE6060_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, d.OffsetY.value);
}

int32_t SAL_GSENSE6060_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x) {
  if (ctx == nullptr) {
    return CtxZero("SAL_GSENSE6060_IsOffsetX_Settable", kLineIsOffsetXSettableCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_GSENSE6060_IsROIValid(ctx, d.Width.value, d.Height.value, offset_x, d.OffsetY.value);
}

int32_t SAL_GSENSE6060_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  if (ctx == nullptr) {
    return CtxZero("SAL_GSENSE6060_IsOffsetY_Settable", kLineIsOffsetYSettableCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_GSENSE6060_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, offset_y);
}

// Resizing is true for the two sizes and false for the two offsets below; it decides whether
// SetRegion updates the stream image size.
int32_t SAL_GSENSE6060_SetWidth(SAL_Context* ctx, uint32_t width) {
  return SetRegion(ctx, width, &SAL_Handlers::IsWidth_Settable, SAL_GSENSE6060_LEADER_WIDTH,
                   &SAL_CameraDefinition::Width, true, "SAL_GSENSE6060_SetWidth");
}

int32_t SAL_GSENSE6060_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetRegion(ctx, height, &SAL_Handlers::IsHeight_Settable, SAL_GSENSE6060_LEADER_HEIGHT,
                   &SAL_CameraDefinition::Height, true, "SAL_GSENSE6060_SetHeight");
}

int32_t SAL_GSENSE6060_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  return SetRegion(ctx, offset_x, &SAL_Handlers::IsOffsetX_Settable, SAL_GSENSE6060_LEADER_OFFSET_X,
                   &SAL_CameraDefinition::OffsetX, false, "SAL_GSENSE6060_SetOffsetX");
}

int32_t SAL_GSENSE6060_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetRegion(ctx, offset_y, &SAL_Handlers::IsOffsetY_Settable, SAL_GSENSE6060_LEADER_OFFSET_Y,
                   &SAL_CameraDefinition::OffsetY, false, "SAL_GSENSE6060_SetOffsetY");
}

// ---- pixel formats ----

int32_t SAL_GSENSE6060_SetPixelFormatL(SAL_Context* ctx, uint32_t format, bool force) {
  static const char* const kFn = "SAL_GSENSE6060_SetPixelFormatL";
  // Unforced, this accepts only the format already in force and applies it again. The forced form
  // is how the binning setters change the format in the two-channel readout, and how they put the
  // old one back.
  int32_t r = GuardRegisters(ctx, kFn, kLineSetPixelFormatLGuard);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (!force && format != d.PixelFormat.value) {
    KV_LOG(KV_DL_TRACE, kUnknownFormat, static_cast<unsigned>(format));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // The region is checked with the old format still cached, so its increments are the ones used
  // here. The new format's increments are computed only after the apply.
  r = Expect(SAL_GSENSE6060_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value,
                                       d.OffsetY.value),
             kFn, kLineSetPixelFormatLRegion);
  if (r != GC_ERR_SUCCESS) return r;
  // Force lifts the rule against a changed format, but not this one. A format outside the three
  // known ones is refused before the register write.
  if (!IsCameraFormat(format)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE6060_SetPixelFormatL ERROR: unsupported packed pixel format: %x\n",
           static_cast<unsigned>(format));
    return GC_ERR_INVALID_VALUE;
  }
  // The format is kept once the camera logic took the apply.
  r = Expect(SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE6060_REG_FORMAT_APPLY, 1), kFn,
             kLineSetPixelFormatLApply);
  if (r != GC_ERR_SUCCESS) return r;
  // The increments read the format from the cache, so it must be stored before they are
  // recomputed. Going from 16 to 12 stored bits raises the pixel group from 32 to 128 pixels, and
  // the steps grow with it.
  d.PixelFormat.value = format;
  r = Expect(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(ctx), kFn,
             kLineSetPixelFormatLIncrements);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored bits per pixel set the byte size of a frame, so the stream image size must follow the
  // format even though the region is unchanged.
  return RefreshImage(ctx, kFn);
}

// This is the form installed in the handler table, so a caller coming through the slot cannot
// change the format, only apply the current one again.
int32_t SAL_GSENSE6060_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  return SAL_GSENSE6060_SetPixelFormatL(ctx, format, false);
}

// The only settable format is the current one. The answer comes from the cache, without touching
// the camera.
int32_t SAL_GSENSE6060_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_GSENSE6060_IsPixelFormat_Settable";
  if (ctx == nullptr) return CtxZero(kFn, kLineIsPixelFormatSettableCtx);
  if (format == ctx->definition.PixelFormat.value) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, kUnknownFormat, static_cast<unsigned>(format));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// Tells whether a format can carry frames reduced by the given total factor. The product is a
// float so that integer and fractional setters can share the check. The context serves only for
// the guard; the format is passed in, not read from the cache.
int32_t SAL_GSENSE6060_CheckPixelFormatBinning(SAL_Context* ctx, uint32_t format, float product) {
  static const char* const kFn = "SAL_GSENSE6060_CheckPixelFormatBinning";
  const int32_t r = GuardRegisters(ctx, kFn, kLineCheckPixelFormatBinningGuard);
  if (r != GC_ERR_SUCCESS) return r;
  switch (format) {
    case SAL_GSENSE6060_FORMAT_12_PACKED:
      // Packed 12-bit frames are allowed only while nothing is combined: a product of 1 passes,
      // while 1.5 or 2 is refused.
      if (product > 1.0f) {
        KV_LOG(KV_DL_FATAL,
               "SAL_GSENSE6060 SAL_GSENSE6060_IsPixelFormat_Settable wrong value %d \n",
               static_cast<int>(format));
        return KVGC_ERR_PARAM_NOT_SETTABLE;
      }
      return GC_ERR_SUCCESS;
    case SAL_GSENSE6060_FORMAT_MONO16:
    case SAL_GSENSE6060_FORMAT_16:
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_TRACE, kUnknownFormat, static_cast<unsigned>(format));
      return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
}

// ---- full size ----

int32_t SAL_GSENSE6060_GetWidth(SAL_Context* ctx, uint32_t* width) {
  // The output name is passed along because the form for a null pointer quotes it.
  return ReadSize(ctx, SAL_GSENSE6060_LEADER_WIDTH, width, "width", "SAL_GSENSE6060_GetWidth");
}

int32_t SAL_GSENSE6060_GetHeight(SAL_Context* ctx, uint32_t* height) {
  return ReadSize(ctx, SAL_GSENSE6060_LEADER_HEIGHT, height, "height", "SAL_GSENSE6060_GetHeight");
}

// Resets width and horizontal offset together and refreshes the increments. It does not refresh
// the stream image size, which a caller has to do afterwards.
int32_t SAL_GSENSE6060_SetMaxWidth(SAL_Context* ctx) {
  return SetMaxAxis(ctx, Axis::kHorizontal, "SAL_GSENSE6060_SetMaxWidth");
}

int32_t SAL_GSENSE6060_SetMaxHeight(SAL_Context* ctx) {
  return SetMaxAxis(ctx, Axis::kVertical, "SAL_GSENSE6060_SetMaxHeight");
}

// ---- integer binning and decimation ----

int32_t SAL_GSENSE6060_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  static const char* const kFn = "SAL_GSENSE6060_SetBinningHorizontal";
  int32_t r = GuardRegisters(ctx, kFn, kLineSetBinningHorizontalGuard);
  if (r != GC_ERR_SUCCESS) return r;
  // Only these powers of two get as far as the settable slot, which may narrow them further. The
  // vertical setter stops at 8.
  if (factor != 1 && factor != 2 && factor != 4 && factor != 8 && factor != 16) {
    KV_LOG(KV_DL_TRACE, "SAL_GSENSE6060_SetBinningHorizontal can't set %d\n",
           static_cast<int>(factor));
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  r = Call(ctx->handlers.IsBinningSelector_Settable, ctx, d.BinningSelector.value, kFn,
           kLineSetBinningHorizontalSelector);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsBinningHorizontal_Settable, ctx, factor, kFn,
           kLineSetBinningHorizontalSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Saves the format before the branch below can replace it.
  const FormatBeforeBinning before(ctx);
  if (InCh12(ctx)) {
    // The two-channel readout changes the format to suit the binning, where the other branch
    // refuses a binning that the format cannot carry. Only the two binning factors count here;
    // decimation is left out.
    r = ApplyCh12Format(ctx, factor * d.BinningVertical.value, kFn);
  } else {
    // The new factor is multiplied with the cached values of everything else that combines pixels
    // or drops lines. Horizontal 1 with vertical 2 still gives 2, so a packed format is refused
    // even though this axis is unbinned.
    const float product = static_cast<float>(factor) * static_cast<float>(d.BinningVertical.value) *
                          static_cast<float>(d.DecimationHorizontal.value) *
                          static_cast<float>(d.DecimationVertical.value);
    r = Expect(SAL_GSENSE6060_CheckPixelFormatBinning(ctx, d.PixelFormat.value, product), kFn,
               kLineSetBinningHorizontalFormat);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The fractional path is switched off before the integer factor is written. The leader is
  // touched only where the feature bit says it exists.
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_FLOAT_BINNING) != 0) {
    r = SetLeader(ctx, SAL_GSENSE6060_LEADER_FLOAT_BINNING, 0, kFn,
                  kLineSetBinningHorizontalFloatOff);
    if (r != GC_ERR_SUCCESS) return before.Restore(ctx, r);
  }
  // Up to and including this write a failure puts the old format back, because the camera has not
  // taken the new binning yet.
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_BINNING_H, factor, kFn, kLineSetBinningHorizontalFactor);
  if (r != GC_ERR_SUCCESS) return before.Restore(ctx, r);
  r = Expect(SAL_GSENSE6060_SetMaxWidth(ctx), kFn, kLineSetBinningHorizontalMax);
  // From here on the format is not restored: the camera already runs with the new factor, and its
  // frames arrive in the format chosen for it.
  if (r != GC_ERR_SUCCESS) return r;
  r = RefreshImage(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  d.BinningHorizontal.value = factor;
  // An integer factor above 1 holds the fractional one at 1. A factor of 2 sets its max to 1.0,
  // and going back to 1 opens it to 4.0.
  d.BinningHorizontalFloat.max = factor == 1 ? kFloatBinningMaxFree : 1.0f;
  return GC_ERR_SUCCESS;
}

// Follows the horizontal setter, with two additions: the camera must be told that its vertical
// factor means binning, and the limits of vertical decimation must be adjusted at the end.
int32_t SAL_GSENSE6060_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  static const char* const kFn = "SAL_GSENSE6060_SetBinningVertical";
  int32_t r = GuardRegisters(ctx, kFn, kLineSetBinningVerticalGuard);
  if (r != GC_ERR_SUCCESS) return r;
  if (factor != 1 && factor != 2 && factor != 4 && factor != 8) {
    KV_LOG(KV_DL_TRACE, "SAL_GSENSE6060_SetBinningVertical can't set %d\n",
           static_cast<int>(factor));
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  r = Call(ctx->handlers.IsBinningSelector_Settable, ctx, d.BinningSelector.value, kFn,
           kLineSetBinningVerticalSelector);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsBinningVertical_Settable, ctx, factor, kFn,
           kLineSetBinningVerticalSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Asked once, ahead of the format change, so the choice of format and the early return near the
  // end rest on the same answer.
  const bool ch12 = InCh12(ctx);
  const FormatBeforeBinning before(ctx);
  if (ch12) {
    r = ApplyCh12Format(ctx, factor * d.BinningHorizontal.value, kFn);
  } else {
    const float product = static_cast<float>(factor) *
                          static_cast<float>(d.BinningHorizontal.value) *
                          static_cast<float>(d.DecimationHorizontal.value) *
                          static_cast<float>(d.DecimationVertical.value);
    r = Expect(SAL_GSENSE6060_CheckPixelFormatBinning(ctx, d.PixelFormat.value, product), kFn,
               kLineSetBinningVerticalFormat);
  }
  if (r != GC_ERR_SUCCESS) return r;
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_FLOAT_BINNING) != 0) {
    r = SetLeader(ctx, SAL_GSENSE6060_LEADER_FLOAT_BINNING, 0, kFn,
                  kLineSetBinningVerticalFloatOff);
    if (r != GC_ERR_SUCCESS) return before.Restore(ctx, r);
  }
  // Kind 0 makes the shared vertical factor mean binning; SetDecimationVertical writes 1 for
  // decimation. The kind goes first, so the factor that follows is taken in the right sense.
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_VERTICAL_KIND, 0, kFn, kLineSetBinningVerticalKind);
  if (r != GC_ERR_SUCCESS) return before.Restore(ctx, r);
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_VERTICAL_FACTOR, factor, kFn,
                kLineSetBinningVerticalFactor);
  if (r != GC_ERR_SUCCESS) return before.Restore(ctx, r);
  r = Expect(SAL_GSENSE6060_SetMaxHeight(ctx), kFn, kLineSetBinningVerticalMax);
  if (r != GC_ERR_SUCCESS) return r;
  r = RefreshImage(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  d.BinningVertical.value = factor;
  // In the two-channel readout the limits of binning and decimation are left as they are; only the
  // factor is stored.
  if (ch12) return GC_ERR_SUCCESS;
  // Vertical binning and decimation share the camera's vertical factor:
  // while one is in use the other is held at 1.
  SAL_FeatureRangeU32& decimation = d.DecimationVertical;
  // Neither feature is in use, so all three limits open up, with decimation still subject to its
  // feature bit.
  if (factor == 1 && decimation.value == 1) {
    d.BinningVertical.max = kBinningMaxFree;
    d.BinningVerticalFloat.max = kFloatBinningMaxFree;
    decimation.max = DecimationMaxOf(ctx);
  } else if (factor == 1 && decimation.value >= 2) {
    // Decimation is in use, at 2 for example, so integer and fractional vertical binning are both
    // held at 1 while decimation keeps its full range.
    d.BinningVertical.max = 1;
    d.BinningVerticalFloat.max = 1.0f;
    decimation.max = DecimationMaxOf(ctx);
  } else if (factor > 1 && decimation.value == 1) {
    // Binning is in use. A factor of 2 with decimation at 1 sets the decimation and fractional
    // limits to 1 and leaves integer binning free up to 4.
    decimation.max = 1;
    d.BinningVertical.max = kBinningMaxFree;
    d.BinningVerticalFloat.max = 1.0f;
  }
  return GC_ERR_SUCCESS;
}

// Mirrors the vertical binning setter on the same two leaders. It never changes the pixel format,
// so there is no format to put back when a step fails.
int32_t SAL_GSENSE6060_SetDecimationVertical(SAL_Context* ctx, uint32_t factor) {
  static const char* const kFn = "SAL_GSENSE6060_SetDecimationVertical";
  int32_t r = GuardRegisters(ctx, kFn, kLineSetDecimationVerticalGuard);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  r = Call(ctx->handlers.IsDecimationSelector_Settable, ctx, d.DecimationSelector.value, kFn,
           kLineSetDecimationVerticalSelector);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsDecimationVertical_Settable, ctx, factor, kFn,
           kLineSetDecimationVerticalSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Decimation counts towards the product as binning does: a factor of 2 with everything else at 1
  // gives 2, and the packed 12-bit format is refused.
  const float product = static_cast<float>(factor) * static_cast<float>(d.BinningHorizontal.value) *
                        static_cast<float>(d.BinningVertical.value) *
                        static_cast<float>(d.DecimationHorizontal.value);
  r = Expect(SAL_GSENSE6060_CheckPixelFormatBinning(ctx, d.PixelFormat.value, product), kFn,
             kLineSetDecimationVerticalFormat);
  if (r != GC_ERR_SUCCESS) return r;
  // Kind 1 switches the shared vertical factor to decimation and has to be written before the
  // factor.
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_VERTICAL_KIND, 1, kFn, kLineSetDecimationVerticalKind);
  if (r != GC_ERR_SUCCESS) return r;
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_VERTICAL_FACTOR, factor, kFn,
                kLineSetDecimationVerticalFactor);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSENSE6060_SetMaxHeight(ctx), kFn, kLineSetDecimationVerticalMax);
  if (r != GC_ERR_SUCCESS) return r;
  r = RefreshImage(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored only once the camera, the full-size reset and the image refresh have all succeeded. The
  // limit rules below then work with the new factor.
  d.DecimationVertical.value = factor;
  if (InCh12(ctx)) return GC_ERR_SUCCESS;
  SAL_FeatureRangeU32& binning = d.BinningVertical;
  if (factor == 1 && binning.value == 1) {
    binning.max = kBinningMaxFree;
    d.BinningVerticalFloat.max = kFloatBinningMaxFree;
    d.DecimationVertical.max = DecimationMaxOf(ctx);
  } else if (factor == 1 && binning.value >= 2) {
    // Integer vertical binning of 2 or more is in use, so decimation is held at 1. The fractional
    // limit is not touched in this case.
    d.DecimationVertical.max = 1;
    binning.max = kBinningMaxFree;
  } else if (factor == 1 && binning.value == 0 && d.BinningVerticalFloat.value > 1.0f) {
    // An integer factor of 0 together with a fractional one above 1 means that fractional binning
    // is in use. It keeps its range up to 4.0, and the other two are held at 1.
    binning.max = 1;
    d.DecimationVertical.max = 1;
    d.BinningVerticalFloat.max = kFloatBinningMaxFree;
  } else if (factor > 1 && binning.value == 1) {
    // Decimation is now the active one. A factor of 2 sets both vertical binning limits to 1, and
    // they open again when decimation returns to 1.
    binning.max = 1;
    d.BinningVerticalFloat.max = 1.0f;
    d.DecimationVertical.max = DecimationMaxOf(ctx);
  }
  return GC_ERR_SUCCESS;
}

// ---- fractional binning ----

int32_t SAL_GSENSE6060_SetBinningHorizontalFloat(SAL_Context* ctx, float factor) {
  return SetFloatBinning(ctx, factor, Axis::kHorizontal,
                         "SAL_GSENSE6060_SetBinningHorizontalFloat");
}

int32_t SAL_GSENSE6060_SetBinningVerticalFloat(SAL_Context* ctx, float factor) {
  return SetFloatBinning(ctx, factor, Axis::kVertical, "SAL_GSENSE6060_SetBinningVerticalFloat");
}

// ---- selectors and getters ----

int32_t SAL_GSENSE6060_SetBinningSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_GSENSE6060_SetBinningSelector";
  // A selector lives only in the cache, and no register is written, so a context is enough and
  // register access is not asked for. The slot still decides whether the value is allowed.
  if (ctx == nullptr) return CtxZero(kFn, kLineSetBinningSelectorCtx);
  const int32_t r = Call(ctx->handlers.IsBinningSelector_Settable, ctx, selector, kFn,
                         kLineSetBinningSelectorSlot);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.BinningSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_SetDecimationSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_GSENSE6060_SetDecimationSelector";
  if (ctx == nullptr) return CtxZero(kFn, kLineSetDecimationSelectorCtx);
  const int32_t r = Call(ctx->handlers.IsDecimationSelector_Settable, ctx, selector, kFn,
                         kLineSetDecimationSelectorSlot);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.DecimationSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// Returns the cached factor, not a register value, and only while the current selector passes its
// check. The four getters that follow differ only in selector and feature.
int32_t SAL_GSENSE6060_GetBinningHorizontal(SAL_Context* ctx, uint32_t* out) {
  return AnswerCached(ctx, out, &SAL_Handlers::IsBinningSelector_Settable,
                      &SAL_CameraDefinition::BinningSelector,
                      &SAL_CameraDefinition::BinningHorizontal,
                      "SAL_GSENSE6060_GetBinningHorizontal");
}

int32_t SAL_GSENSE6060_GetBinningVertical(SAL_Context* ctx, uint32_t* out) {
  return AnswerCached(ctx, out, &SAL_Handlers::IsBinningSelector_Settable,
                      &SAL_CameraDefinition::BinningSelector,
                      &SAL_CameraDefinition::BinningVertical,
                      "SAL_GSENSE6060_GetBinningVertical");
}

int32_t SAL_GSENSE6060_GetDecimationVertical(SAL_Context* ctx, uint32_t* out) {
  return AnswerCached(ctx, out, &SAL_Handlers::IsDecimationSelector_Settable,
                      &SAL_CameraDefinition::DecimationSelector,
                      &SAL_CameraDefinition::DecimationVertical,
                      "SAL_GSENSE6060_GetDecimationVertical");
}

int32_t SAL_GSENSE6060_GetBinningHorizontalFloat(SAL_Context* ctx, float* out) {
  return AnswerCached(ctx, out, &SAL_Handlers::IsBinningSelector_Settable,
                      &SAL_CameraDefinition::BinningSelector,
                      &SAL_CameraDefinition::BinningHorizontalFloat,
                      "SAL_GSENSE6060_GetBinningHorizontalFloat");
}

int32_t SAL_GSENSE6060_GetBinningVerticalFloat(SAL_Context* ctx, float* out) {
  return AnswerCached(ctx, out, &SAL_Handlers::IsBinningSelector_Settable,
                      &SAL_CameraDefinition::BinningSelector,
                      &SAL_CameraDefinition::BinningVerticalFloat,
                      "SAL_GSENSE6060_GetBinningVerticalFloat");
}

// ---- image area ----

int32_t SAL_GSENSE6060_SetImageArea(SAL_Context* ctx, uint32_t area) {
  static const char* const kFn = "SAL_GSENSE6060_SetImageArea";
  int32_t r = GuardRegisters(ctx, kFn, kLineSetImageAreaGuard);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsImageArea_Settable, ctx, area, kFn, kLineSetImageAreaSlot);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored before anything else runs, so the feature layer's offset functions and the size resets
  // below already find the new area in the definition.
  ctx->definition.ImageArea.value = area;
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_IMAGE_AREA) == 0) {
    // The camera places the image itself: tell it where the feature layer
    // reports the image on the sensor.
    CHF_Context* chf = ctx->CHF_context;
    // Both functions are looked up and tested before either is called, so a context without the
    // feature layer ends with GC_ERR_NOT_IMPLEMENTED and no leader written.
    const CHF_GetU32Fn offset_x = chf != nullptr ? chf->handlers.GetImageAbsoluteOffsetX : nullptr;
    const CHF_GetU32Fn offset_y = chf != nullptr ? chf->handlers.GetImageAbsoluteOffsetY : nullptr;
    if (offset_x == nullptr || offset_y == nullptr) {
      return Expect(GC_ERR_NOT_IMPLEMENTED, kFn, kLineSetImageAreaNoOffsets);
    }
    uint32_t x = 0, y = 0;
    // Both offsets are fetched before the first one is written, so a failing read leaves the
    // camera with its old pair and not with a mix.
    r = Expect(offset_x(chf, &x), kFn, kLineSetImageAreaOffsetX);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(offset_y(chf, &y), kFn, kLineSetImageAreaOffsetY);
    if (r != GC_ERR_SUCCESS) return r;
    r = SetLeader(ctx, SAL_GSENSE6060_LEADER_ABSOLUTE_OFFSET_X, x, kFn, kLineSetImageAreaLeaderX);
    if (r != GC_ERR_SUCCESS) return r;
    r = SetLeader(ctx, SAL_GSENSE6060_LEADER_ABSOLUTE_OFFSET_Y, y, kFn, kLineSetImageAreaLeaderY);
    if (r != GC_ERR_SUCCESS) return r;
  } else if (area == 0 || area == 1) {
    // Only areas 0 and 1 have a leader value. Any other area that the slot accepted writes nothing
    // here and goes on to the full-size reset.
    r = SetLeader(ctx, SAL_GSENSE6060_LEADER_IMAGE_AREA, area, kFn, kLineSetImageAreaKind);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Both axes return to full size, since a different area can change the limits of each. The image
  // size and header are then refreshed once for the finished geometry.
  r = Expect(SAL_GSENSE6060_SetMaxHeight(ctx), kFn, kLineSetImageAreaMaxHeight);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSENSE6060_SetMaxWidth(ctx), kFn, kLineSetImageAreaMaxWidth);
  if (r != GC_ERR_SUCCESS) return r;
  return RefreshImage(ctx, kFn);
}

// ---- fill ----

void SAL_GSENSE6060_Fill_GeometryHandlers(SAL_Context* ctx) {
  // A null context is ignored without a log or an error, as the function has no return value to
  // report it with.
  if (ctx == nullptr) return;
  // Overwrites the slots listed here and leaves the others alone. The handlers above also call
  // slots not set here, such as IsBinningSelector_Settable, IsImageArea_Settable, GetWidthMax and
  // GetSensorHeight_Inc. Those have to be filled as well before a region or binning change can
  // succeed.
  SAL_Handlers& h = ctx->handlers;
  h.SetWidth = SAL_GSENSE6060_SetWidth;
  h.SetHeight = SAL_GSENSE6060_SetHeight;
  h.SetOffsetX = SAL_GSENSE6060_SetOffsetX;
  h.SetOffsetY = SAL_GSENSE6060_SetOffsetY;
  h.IsWidth_Settable = SAL_GSENSE6060_IsWidth_Settable;
  h.IsHeight_Settable = SAL_GSENSE6060_IsHeight_Settable;
  h.IsOffsetX_Settable = SAL_GSENSE6060_IsOffsetX_Settable;
  h.IsOffsetY_Settable = SAL_GSENSE6060_IsOffsetY_Settable;
  h.SetPixelFormat = SAL_GSENSE6060_SetPixelFormat;
  h.IsPixelFormat_Settable = SAL_GSENSE6060_IsPixelFormat_Settable;
  h.SetBinningHorizontal = SAL_GSENSE6060_SetBinningHorizontal;
  h.SetBinningVertical = SAL_GSENSE6060_SetBinningVertical;
  h.SetDecimationVertical = SAL_GSENSE6060_SetDecimationVertical;
  h.SetBinningHorizontalFloat = SAL_GSENSE6060_SetBinningHorizontalFloat;
  h.SetBinningVerticalFloat = SAL_GSENSE6060_SetBinningVerticalFloat;
  h.SetBinningSelector = SAL_GSENSE6060_SetBinningSelector;
  h.SetDecimationSelector = SAL_GSENSE6060_SetDecimationSelector;
  h.GetBinningHorizontal = SAL_GSENSE6060_GetBinningHorizontal;
  h.GetBinningVertical = SAL_GSENSE6060_GetBinningVertical;
  h.GetDecimationVertical = SAL_GSENSE6060_GetDecimationVertical;
  h.GetBinningHorizontalFloat = SAL_GSENSE6060_GetBinningHorizontalFloat;
  h.GetBinningVerticalFloat = SAL_GSENSE6060_GetBinningVerticalFloat;
  h.SetImageArea = SAL_GSENSE6060_SetImageArea;
}
