// Common sensor handlers: the look-up table with its host-side shadow, the
// acquisition counters and modes, the test pattern generator selector, the
// image header words, the frame rate with its bandwidth limit, column and
// row correction, and the digital gain and offset of the camera logic.
#include <atomic>
#include <cmath>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "platform/discard.h"

using sal_common::ArgumentZero;
using sal_common::CallSlot;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::Read;
using sal_common::Write;

namespace {

// Image header words.
constexpr uint32_t kHeaderPixelFormat = 7;
// Words 7 to 12 are written together by SAL_Common_UpdateAPIHeaderDat, from the values stored in
// the definition.
constexpr uint32_t kHeaderWidth = 8;
constexpr uint32_t kHeaderHeight = 9;
constexpr uint32_t kHeaderOffsetX = 10;
constexpr uint32_t kHeaderOffsetY = 11;
constexpr uint32_t kHeaderZero = 12;
// Words 17 and 24 each have a setter of their own and are not part of the UpdateAPIHeaderDat
// sequence.
constexpr uint32_t kHeaderBlackLevelOffset = 17;
constexpr uint32_t kHeaderImageUserData = 24;

// Frame period limit: 4 ns ticks of one frame.
constexpr double kTicksPerSecond = 1e9 * 0.25;
// Rates below this, zero and not-a-number included, get the fixed period below instead of a
// division.
constexpr float kSlowestLimitedRate = 0.1f;
// The period of 0.1 fps as the single-precision 0.1 gives it.
constexpr uint32_t kSlowestPeriodTicks = 2499999962u;

// Coefficient words (registers 50 and 99).
constexpr double kGainScale = 524288.0;  // 2^19
// Twenty bits. With 2^19 standing for a gain of 1.0, the largest coefficient is just under 2.0.
constexpr uint32_t kGainFieldMax = 0xFFFFFu;
// Eleven bits, so an offset field never reaches the gain field, which starts at bit 12.
constexpr uint32_t kOffsetFieldMax = 2047u;
// Twenty-four bits at the same 2^19 scale: the digital gain tops out just under 32 times, about
// 30.1 dB.
constexpr uint32_t kDigitalGainMax = 0xFFFFFFu;
constexpr uint32_t kDigitalOffsetMax = 0xFFFFu;
// Also keeps 16 - bit_depth from going negative where it is used as a shift or an exponent.
constexpr uint32_t kBitDepthMax = 16;

// 16376 / 8 is 2047, the largest group count whose value less one fits the 11-bit line width
// field.
constexpr uint32_t kRowCorrectionLineWidthMax = 16376;

// Shared by every context in the process. It is atomic, so the source can be set while another
// thread asks for a frame rate.
std::atomic<SAL_PreciseFrameRateFn> g_precise_frame_rate{nullptr};

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

// A double converted to an unsigned word, saturated at max (negative and
// not-a-number values give 0).
[[nodiscard]] uint32_t Saturate(double value, uint32_t max) {
  // Written as a negated comparison because a comparison with not-a-number is false; a plain value
  // <= 0.0 would let it through to the cast.
  if (!(value > 0.0)) return 0;
  // Must come before the cast: converting a double beyond the range of uint32_t is undefined. With
  // max 2047, 3000.0 gives 2047 and 80.9 is cut to 80.
  if (value >= static_cast<double>(max)) return max;
  return static_cast<uint32_t>(value);
}

// The LUT shadow entry of an index, or null outside the table.
uint16_t* ShadowEntry(SAL_Context* ctx, uint32_t index) {
  const SAL_SpecContext& shadow = ctx->spec_contexts.spec_context1;
  if (shadow.ptr == nullptr) return nullptr;
  // Computed in 64 bits so that a large index cannot wrap round to a small byte offset. Both bytes
  // of the entry must fit: a table of 8192 bytes reaches index 4095, since 4095 * 2 + 2 is 8192.
  if (static_cast<uint64_t>(index) * sizeof(uint16_t) + sizeof(uint16_t) > shadow.size) {
    return nullptr;
  }
  return static_cast<uint16_t*>(shadow.ptr) + index;
}

// The address register selects the word that the data register then fills, so the address goes
// first. If it fails, the data is not sent, as it would land in the word selected before.
[[nodiscard]] int32_t WriteHeaderWord(SAL_Context* ctx, uint32_t word, uint32_t value, const char* function) {
  const int32_t r = Write(ctx, SAL_REG_HEADER_ADDRESS, word, function);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_REG_HEADER_DATA, value, function);
}

}  // namespace

// ---- look-up table ----

uint32_t SAL_Common_PackLutEntry(uint32_t index, uint32_t value) {
  // Index and value are each split into a low 12-bit part and a high nibble: index bits 0-11 go to
  // bits 0-11, value bits 0-11 to 12-23, index bits 12-15 to 24-27, value bits 12-15 to 28-31.
  // Index 0x1234 with value 0x5678 packs to 0x51678234. Bits above 15 of either argument are
  // dropped.
  return (index & 0xFFFu) | ((value & 0xFFFu) << 12) | (((index >> 12) & 0xFu) << 24) |
         (((value >> 12) & 0xFu) << 28);
}

// The stored enable changes only after the camera took it. SAL_Common_Set_LUT_Value reads that
// stored value to restore the enable after writing an entry, so it has to follow the register.
int32_t SAL_Common_Set_LUT_Enable(SAL_Context* ctx, uint32_t enable) {
  static const char* const kFn = "SAL_Common_Set_LUT_Enable";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Enable ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  if (enable >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Enable Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = Write(ctx, SAL_REG_LUT_ENABLE, enable, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.LUTEnable.value = enable;
  return GC_ERR_SUCCESS;
}

// Moves the selection on the host only: no camera register is written, and LUTValue is refreshed
// from the shadow. The index reaches the camera packed with the value in SAL_Common_Set_LUT_Value.
// It may therefore be called while acquisition runs.
int32_t SAL_Common_Set_LUT_Index(SAL_Context* ctx, uint32_t index) {
  static const char* const kFn = "SAL_Common_Set_LUT_Index";
  if (ctx == nullptr) return CtxZero(kFn);
  const SAL_FeatureRangeU32& range = ctx->definition.LUTIndex;
  if (index < range.min || index > range.max) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Index Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The index is kept only when the shadow table reaches it, so the stored
  // index and value always describe one entry.
  const uint16_t* entry = ShadowEntry(ctx, index);
  if (entry == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Index Error: index out of allocated memory\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.LUTIndex.value = index;
  ctx->definition.LUTValue.value = *entry;
  return GC_ERR_SUCCESS;
}

// Writes the entry selected by the last SAL_Common_Set_LUT_Index. The acquisition, range and
// shadow checks come before the first register write, so a refused call changes neither camera nor
// host state.
int32_t SAL_Common_Set_LUT_Value(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_Set_LUT_Value";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Value ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const SAL_FeatureRangeU32& range = ctx->definition.LUTValue;
  if (value < range.min || value > range.max) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Value Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t enable = ctx->definition.LUTEnable.value;
  const uint32_t index = ctx->definition.LUTIndex.value;
  // An entry the shadow does not reach is refused before the camera is
  // touched, so the camera's table and its shadow never part.
  uint16_t* entry = ShadowEntry(ctx, index);
  if (entry == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_LUT_Value Error: index out of allocated memory\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The LUT is written while disabled, then the enable goes back, also
  // when the entry was not written.
  int32_t r = Write(ctx, SAL_REG_LUT_ENABLE, 0, kFn);
  // Nothing has been stored yet, so when the disable fails the shadow and LUTValue still describe
  // the old entry.
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_LUT_ENTRY, SAL_Common_PackLutEntry(index, value), kFn);
  const int32_t back = Write(ctx, SAL_REG_LUT_ENABLE, enable, kFn);
  // The entry's own error takes precedence over that of the enable, and the shadow keeps the old
  // value because the write was not confirmed.
  if (r != GC_ERR_SUCCESS) return r;
  // The camera holds the entry; a failed enable keeps the stored enable, so
  // that the next write of the table enables it again.
  ctx->definition.LUTValue.value = value;
  *entry = static_cast<uint16_t>(value);
  // Reports a failed re-enable even though the entry itself was written and stored.
  return back;
}

// ---- acquisition control ----

int32_t SAL_Common_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t count) {
  static const char* const kFn = "SAL_Common_SetAcquisitionFrameCount";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = Write(ctx, SAL_REG_FRAME_COUNT, count, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameCount.value = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count) {
  static const char* const kFn = "SAL_Common_SetAcquisitionBurstFrameCount";
  if (ctx == nullptr) return CtxZero(kFn);
  if (count == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The limits come from the handler slots rather than from the definition, so a camera model can
  // supply its own. Zero has already been refused above, whatever the minimum slot answers.
  int32_t r = sal_common::RefuseOutsideRange(ctx, count, ctx->handlers.GetAcquisitionBurstFrameCount_Min,
                                             ctx->handlers.GetAcquisitionBurstFrameCount_Max, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_BURST_FRAME_COUNT, count, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionBurstFrameCount.value = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_Common_SetAcquisitionTimingMode";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetAcquisitionTimingMode Value:%d \n", static_cast<int>(mode));
  // Mode 0 is the free run of ApplyFrameRate, where only the bandwidth limit sets the period; mode
  // 2 applies the stored rate itself. Other modes are refused before anything changes.
  if (mode != 0 && mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetAcquisitionTimingMode ERROR: invalid timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The new mode has to be stored before the rate is applied, because ApplyFrameRate reads it from
  // the definition to pick its branch. The old one is kept here to undo that on failure.
  const uint32_t previous = ctx->definition.AcquisitionTimingMode.value;
  ctx->definition.AcquisitionTimingMode.value = mode;
  // The stored rate is applied again under the new mode; the mode is in
  // force only once the camera took that rate.
  const int32_t r = CallSlot(ctx->handlers.SetAcquisitionFrameRate, kFn, ctx,
                             ctx->definition.AcquisitionFrameRate.value);
  if (r != GC_ERR_SUCCESS) ctx->definition.AcquisitionTimingMode.value = previous;
  return r;
}

// Accepts only mode 2 and records it in the definition; no register is written.
int32_t SAL_Common_SetAcquisitionMode(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_Common_SetAcquisitionMode");
  if (mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetAcquisitionMode ERROR: mode not implemented\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) return CtxZero("SAL_Common_SetAcquisitionStatusSelector");
  if (selector != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetAcquisitionStatusSelector Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionStatusSelector.value = 0;
  return GC_ERR_SUCCESS;
}

// Answers the host-side running flag, the same one that locks the table and correction setters.
// Neither the camera nor the status selector is consulted.
int32_t SAL_Common_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* val) {
  static const char* const kFn = "SAL_Common_GetAcquisitionStatus";
  if (ctx == nullptr) return CtxZero(kFn);
  if (val == nullptr) return ArgumentZero("val", kFn);
  *val = ctx->acquisition_running;
  return GC_ERR_SUCCESS;
}

// The settable slot decides whether the mode is valid. This common version then only stores the
// mode; it writes nothing to the sensor.
int32_t SAL_Common_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_Common_SetSensorShutterMode";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetSensorShutterMode Value:%d \n", static_cast<int>(mode));
  const int32_t r = CallSlot(ctx->handlers.IsSensorShutterMode_Settable, kFn, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorShutterMode.value = mode;
  return GC_ERR_SUCCESS;
}

// The sensor and the FPGA each keep a pattern in the context, and TestPattern shows the one the
// selector points at. Switching the selector swaps that view without writing a register.
int32_t SAL_Common_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_Common_SetTestPatternGeneratorSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetTestPatternGeneratorSelector\n");
  const int32_t r =
      CallSlot(ctx->handlers.IsTestPatternGeneratorSelector_Settable, kFn, ctx, selector);
  if (r != GC_ERR_SUCCESS) return r;
  if (selector == 0) {
    ctx->definition.TestPattern.value = ctx->sensor_test_pattern;
  } else if (selector == 1) {
    ctx->definition.TestPattern.value = ctx->fpga_test_pattern;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTestPatternGeneratorSelector ERROR: invalid selector: %d\n",
           static_cast<int>(selector));
    // Reached when the settable slot accepts a selector above 1. Neither TestPattern nor the
    // selector has been changed at this point.
    return GC_ERR_INVALID_VALUE;
  }
  ctx->definition.TestPatternGeneratorSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// ---- image header words ----

int32_t SAL_Common_SetUserHeaderAddr(SAL_Context* ctx, uint32_t word) {
  static const char* const kFn = "SAL_Common_SetUserHeaderAddr";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r = CallSlot(ctx->handlers.IsUserHeaderAddr_Settable, kFn, ctx, word);
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_HEADER_ADDRESS, word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.UserHeaderAddr.value = word;
  return GC_ERR_SUCCESS;
}

// The value lands in the word addressed last. SAL_Common_UpdateAPIHeaderDat moves the same address
// register without touching UserHeaderAddr, so set the address again right before each data write.
int32_t SAL_Common_SetUserHeaderDat(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetUserHeaderDat";
  if (ctx == nullptr) return CtxZero(kFn);
  return Write(ctx, SAL_REG_HEADER_DATA, value, kFn);
}

// Calls the common address and data functions directly, unlike
// SAL_Common_SetHeaderBlackLevelOffset, which goes through the slots and so picks up a model's
// replacements. Afterwards UserHeaderAddr holds 24.
int32_t SAL_Common_SetImageUserData(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetImageUserData";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r = Expect(SAL_Common_SetUserHeaderAddr(ctx, kHeaderImageUserData), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_SetUserHeaderDat(ctx, value), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ImageUserData.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetHeaderBlackLevelOffset";
  if (ctx == nullptr) return CtxZero(kFn);
  // Address before data, as in WriteHeaderWord; a failed address write ends the call, so the value
  // cannot overwrite another header word.
  int32_t r = CallSlot(ctx->handlers.SetUserHeaderAddr, kFn, ctx, kHeaderBlackLevelOffset);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.SetUserHeaderDat, kFn, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.HeaderBlackLevelOffset.value = value;
  return GC_ERR_SUCCESS;
}

// Copies the stored image geometry and format into the header, one address and data pair per word.
// It reads the definition only, so call it after the format, size, offset or binning has changed.
int32_t SAL_Common_UpdateAPIHeaderDat(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_UpdateAPIHeaderDat";
  if (ctx == nullptr) return CtxZero(kFn);
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t pixel_format = d.PixelFormat.value;
  // Binned frames of sensor type 57 in the 0x35 format family carry 0x36.
  if (((pixel_format >> 16) & 0xFFu) == 0x35u && d.BinningHorizontal.value > 1 &&
      d.BinningVertical.value > 1 && SensorType(ctx) == 57) {
    // Replaces bits 16-23 and bits 8-15 while keeping the top and bottom bytes: 0x01350108 becomes
    // 0x01360008. Only the local copy changes; the stored PixelFormat stays.
    pixel_format = (pixel_format & 0xFF0000FFu) | 0x360000u;
  }
  const uint32_t words[][2] = {{kHeaderPixelFormat, pixel_format},
                               {kHeaderWidth, d.Width.value},
                               {kHeaderHeight, d.Height.value},
                               {kHeaderOffsetX, d.OffsetX.value},
                               {kHeaderOffsetY, d.OffsetY.value},
                               {kHeaderZero, 0u}};
  for (const auto& word : words) {
    const int32_t r = WriteHeaderWord(ctx, word[0], word[1], kFn);
    // Stops at the first failure. Words already sent stay written, so the header may then mix new
    // and old values until a later call succeeds.
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- frame rate ----

void SAL_Common_SetPreciseFrameRateSource(SAL_PreciseFrameRateFn source) {
  g_precise_frame_rate.store(source);
}

// Converts a rate to 4 ns ticks, cutting the fraction: 50 fps is 20,000,000 ns, or 5,000,000
// ticks, and 30 fps gives 8,333,333.
uint32_t SAL_Common_FramePeriodTicks(float fps) {
  // The negated test also catches not-a-number. Zero gives the slowest period here, not an
  // unlimited rate; to lift the limit, ApplyFrameRate writes 0 to the register itself.
  if (!(fps >= kSlowestLimitedRate)) return kSlowestPeriodTicks;
  return Saturate(1e9 / static_cast<double>(fps) * 0.25, 0xFFFFFFFFu);
}

int32_t SAL_SetFPGA_FrameRateLimit(SAL_Context* ctx, float fps) {
  static const char* const kFn = "SAL_SetFPGA_FrameRateLimit";
  if (ctx == nullptr) return CtxZero(kFn);
  static_assert(kTicksPerSecond == 250000000.0);
  return Write(ctx, SAL_REG_FRAME_PERIOD_LIMIT, SAL_Common_FramePeriodTicks(fps), kFn);
}

// In timing mode 0 the rate is computed by the registered source when there is one and a CHF
// context exists. Otherwise, or when the source gives 0, the stored rate is answered, provided the
// feature is available.
int32_t SAL_Common_GetAcquisitionFrameRate(SAL_Context* ctx, float* val) {
  static const char* const kFn = "SAL_Common_GetAcquisitionFrameRate";
  if (ctx == nullptr) return CtxZero(kFn);
  if (val == nullptr) return ArgumentZero("val", kFn);
  SAL_FeatureRangeF32& rate = ctx->definition.AcquisitionFrameRate;
  // Loaded once, so the null test and the call below use the same pointer even if the source is
  // replaced in between.
  const SAL_PreciseFrameRateFn precise = g_precise_frame_rate.load();
  if (ctx->definition.AcquisitionTimingMode.value == 0 && ctx->CHF_context != nullptr &&
      precise != nullptr) {
    float computed = 0.0f;
    // A failed source may have left anything in computed; resetting it to 0 leads to the stored
    // rate below.
    if (precise(ctx->CHF_context, &computed) != GC_ERR_SUCCESS) computed = 0.0f;
    // A positive result also replaces the stored rate, so a getter call can change what a later
    // switch of the timing mode applies. A negative result is not stored; the stored rate is
    // answered in its place.
    if (computed > 0.0f) rate.value = computed;
    if (computed != 0.0f) {
      *val = rate.value;
      return GC_ERR_SUCCESS;
    }
  }
  if (rate.available == 0) {
    KV_LOG(KV_DL_TRACE,
           "SAL_Common_GetAcquisitionFrameRate - error: feature not available on this camera\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  *val = rate.value;
  return GC_ERR_SUCCESS;
}

namespace {

// Writes the frame period limit of a rate and stores the rate. A stored rate
// given again by the bandwidth-limit setter (`stored_rate`) may have been
// refused by the rate check since it was taken (a narrower range): when the
// bandwidth limit lies below it, the limit is what the camera runs at, and it
// is written all the same.
[[nodiscard]] int32_t ApplyFrameRate(SAL_Context* ctx, float fps, bool stored_rate) {
  static const char* const kFn = "SAL_Common_SetAcquisitionFrameRate";
  const float limit = ctx->definition.AcquisitionFrameRateLimitBandwidthBased.value;
  int32_t r = GC_ERR_SUCCESS;
  // A new rate lies within the range the camera reports in every timing
  // mode: free run does not run at it, but keeps and answers it.
  if (!stored_rate) {
    r = sal_common::RefuseNewFrameRateOutsideRange(ctx, fps, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (ctx->definition.AcquisitionTimingMode.value == 0) {
    // Free run: only the bandwidth limit bounds the rate.
    if (limit > 0.0f) {
      KV_LOG(KV_DL_WARNING,
             "SAL_Common_SetAcquisitionFrameRate framerate is limited in freerun by bandwidth to "
             "%.1fFPS\n",
             static_cast<double>(limit));
      r = Expect(SAL_SetFPGA_FrameRateLimit(ctx, limit), kFn);
    } else {
      // A period limit of 0 removes the limit: free run without a bandwidth limit is not held back
      // by this register.
      r = Write(ctx, SAL_REG_FRAME_PERIOD_LIMIT, 0, kFn);
    }
  } else {
    r = CallSlot(ctx->handlers.IsAcquisitionFrameRate_Settable, kFn, ctx, fps);
    const bool limited = limit > 0.0f && fps > limit;
    // A refusal is overridden only for a stored rate above the bandwidth limit, because the limit
    // and not that rate is then written. With 50 fps stored, a limit of 30 and a range that now
    // ends at 40, the check refuses 50, yet 30 is applied.
    if (r != GC_ERR_SUCCESS && !(stored_rate && limited)) return r;
    float applied = fps;
    if (limited) {
      KV_LOG(KV_DL_WARNING,
             "SAL_Common_SetAcquisitionFrameRate framerate is limited in limit mode by bandwidth "
             "to %.1f\n",
             static_cast<double>(limit));
      applied = limit;
    }
    r = Expect(SAL_SetFPGA_FrameRateLimit(ctx, applied), kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Keeps the requested rate, not the limited one. If 50 is asked for under a limit of 30 in mode
  // 2, the camera gets the period of 30 while 50 stays stored, so raising the limit to 60 later
  // brings back 50.
  ctx->definition.AcquisitionFrameRate.value = fps;
  // These sensors derive the exposure from the frame timing: apply it again.
  const uint32_t sensor = SensorType(ctx);
  if (DAL_GetAttrInterfaceType(ctx->DAL_context) == 8 &&
      (sensor == 40 || sensor == 45 || sensor == 49) && ctx->handlers.SetExposureTime != nullptr) {
    // The rate is in force and answered; the exposure handler logs a value
    // it could not apply, and the exposure is applied again at its next set.
    kv_discard(ctx->handlers.SetExposureTime(ctx, ctx->definition.ExposureTime.value));
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Entry for a rate chosen by the caller: passing false makes ApplyFrameRate check it against the
// reported range in both timing modes.
int32_t SAL_Common_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  if (ctx == nullptr) return CtxZero("SAL_Common_SetAcquisitionFrameRate");
  return ApplyFrameRate(ctx, fps, false);
}

// A limit of 0 or less counts as no limit in ApplyFrameRate, if the settable slot lets it through.
// The limit is stored before the rate is applied again because ApplyFrameRate reads it from the
// definition.
int32_t SAL_Common_SetAcquisitionFrameRateBandwidthBased(SAL_Context* ctx, float fps) {
  static const char* const kFn = "SAL_Common_SetAcquisitionFrameRateBandwidthBased";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r =
      CallSlot(ctx->handlers.IsAcquisitionFrameRateLimitBandwidthBased_Settable, kFn, ctx, fps);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameRateLimitBandwidthBased.value = fps;
  // The limit takes effect at once, also over a stored rate that its check
  // now refuses. A refused rate below the limit leaves the timing as it was
  // (the limit does not bind it); a camera that did not take the limit is
  // reported: the limit stays stored, and the next rate write applies it.
  const int32_t applied = ApplyFrameRate(ctx, ctx->definition.AcquisitionFrameRate.value, true);
  // These codes are taken as a refusal of the stored rate, not as a failure to set the limit. In
  // mode 2, a stored 20 fps that its check refuses under a limit of 30 returns such a code with
  // the period register untouched, and the caller gets success.
  switch (applied) {
    case GC_ERR_SUCCESS:
    case GC_ERR_INVALID_VALUE:
    case GC_ERR_INVALID_PARAMETER:
    case GC_ERR_NOT_AVAILABLE:
    case GC_ERR_NOT_IMPLEMENTED:
    case KVGC_ERR_PARAM_NOT_SETTABLE:
    case KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE:
      return GC_ERR_SUCCESS;
    default:
      return applied;
  }
}

// ---- column and row correction ----

uint32_t SAL_Common_CoefficientWord(uint32_t bit_depth, double gain, double offset) {
  const uint32_t gain_field = Saturate(gain * kGainScale, kGainFieldMax);
  // Brings an offset given in pixel counts of bit_depth to one common scale, half a 16-bit count
  // per step: the factor is 8 at 12 bits, 128 at 8 bits and 0.5 at 16 bits. At 12 bits, offsets
  // from 255.875 up saturate at 2047.
  const double offset_scale = 0.5 * std::ldexp(1.0, 16 - static_cast<int>(bit_depth));
  const uint32_t offset_field = Saturate(offset * offset_scale, kOffsetFieldMax);
  return offset_field | (gain_field << 12);
}

// Bits 0-10 hold the group of eight columns, bits 11-18 a one-hot select of the column within it,
// and the bits from 19 the block of 16384 columns. Column 13 is group 1, position 5, giving
// 0x10001. Column 20000 wraps to group 452 in block 1, giving 0x809C4.
uint32_t SAL_Common_ColumnAddressWord(uint32_t column) {
  return ((column / 8) & 0x7FFu) | ((1u << (11 + column % 8)) & 0x7F800u) |
         ((column / 16384) << 19);
}

int32_t SAL_Common_ColCor_SetColCoef(SAL_Context* ctx, uint32_t column, uint32_t bit_depth,
                                     double gain, double offset) {
  static const char* const kFn = "SAL_Common_ColCor_SetColCoef";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_ColCor_SetColCoef ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const uint32_t sensor = SensorType(ctx);
  // The highest column index depends on the sensor type: 12288 columns unless one of the types
  // below has more.
  uint32_t last_column = 12287;
  if (sensor == 5) {
    last_column = 16383;
  } else if (sensor == 38 || sensor == 45 || sensor == 57 || sensor == 58 || sensor == 73) {
    last_column = 24575;
  }
  if (column > last_column || gain < 0.0 || offset < 0.0 || bit_depth > kBitDepthMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_ColCor_SetColCoef Error: Invalid Column Correction Coefficient Value\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The coefficient register is loaded first, then the address word names the column it is for. If
  // the coefficient write fails, no address is sent, so a stale coefficient is not assigned to
  // this column.
  const int32_t r = Write(ctx, SAL_REG_COLUMN_COEFFICIENT,
                          SAL_Common_CoefficientWord(bit_depth, gain, offset), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_REG_COLUMN_ADDRESS, SAL_Common_ColumnAddressWord(column), kFn);
}

// Sets how many groups of eight columns are reloaded, or neutralises the correction when enable is
// 0. The count is checked in both cases, so switching off also needs a valid nonzero multiple of
// 8.
int32_t SAL_Common_ColCor_Cfg(SAL_Context* ctx, uint32_t enable, uint32_t reload_count) {
  static const char* const kFn = "SAL_Common_ColCor_Cfg";
  if (ctx == nullptr) return CtxZero(kFn);
  if (reload_count % 8 != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_ColCor_Cfg Error: Invalid Reload Count Value increment reload_count:%d\n",
           static_cast<int>(reload_count));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_ColCor_Cfg ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const uint32_t sensor = SensorType(ctx);
  // Groups of eight columns: 1536 stand for 12288 columns, 2048 for 16384 and 3072 for 24576.
  uint32_t max_groups = 1536;
  if (sensor == 5) {
    max_groups = 2048;
  } else if (sensor == 38 || sensor == 45 || sensor == 57 || sensor == 73) {
    max_groups = 3072;
  }
  const uint32_t groups = reload_count / 8;
  if (groups == 0 || groups > max_groups) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_ColCor_Cfg Error: Invalid Reload Count Value\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (enable != 0) return Write(ctx, SAL_REG_COLUMN_RELOAD, groups, kFn);
  // Off: a short reload of neutral coefficients.
  int32_t r = Write(ctx, SAL_REG_COLUMN_RELOAD, 4, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t column = 0; column < 32; ++column) {
    // The setter repeats the acquisition check and writes two registers per column, so switching
    // off costs 65 writes. A failure part way leaves the remaining columns with their former
    // coefficients.
    r = Expect(SAL_Common_ColCor_SetColCoef(ctx, column, 12, 1.0, 0.0), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Each row owns two table entries, 2 * row and 2 * row + 1, each with its own gain and offset. The
// same coefficient register serves both, so the pairs must be written strictly in turn.
int32_t SAL_Common_RowCor_SetRowCoef(SAL_Context* ctx, uint32_t row, uint32_t bit_depth,
                                     double gain_0, double offset_0, double gain_1,
                                     double offset_1) {
  static const char* const kFn = "SAL_Common_RowCor_SetRowCoef";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_RowCor_SetRowCoef\n");
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_RowCor_SetRowCoef ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const uint32_t sensor = SensorType(ctx);
  const uint32_t last_row = (sensor == 38 || sensor == 45) ? 7168u : 6144u;
  if (row > last_row || gain_0 < 0.0 || offset_0 < 0.0 || gain_1 < 0.0 || offset_1 < 0.0 ||
      bit_depth > kBitDepthMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_RowCor_SetRowCoef Error: Invalid Row Correction Coefficient Value\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Bit 31 accompanies the entry number in both address words: row 5 sends entries 10 and 11 as
  // 0x8000000A and 0x8000000B.
  constexpr uint32_t kWriteEntry = 1u << 31;
  int32_t r = Write(ctx, SAL_REG_ROW_COEFFICIENT,
                    SAL_Common_CoefficientWord(bit_depth, gain_0, offset_0), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_ROW_ADDRESS, (2 * row) | kWriteEntry, kFn);
  // From here on a failure leaves the row half updated: entry 0 is new and entry 1 still old.
  // Setting the row again rewrites both.
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_ROW_COEFFICIENT, SAL_Common_CoefficientWord(bit_depth, gain_1, offset_1),
            kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_REG_ROW_ADDRESS, (2 * row + 1) | kWriteEntry, kFn);
}

// Only enable == 1 switches the correction on; any other value writes 0. The width step and the
// upper limits are checked even then, while a width or reload of 0 is accepted for switching off.
int32_t SAL_Common_RowCor_Cfg(SAL_Context* ctx, uint32_t enable, uint32_t line_width,
                              uint32_t reload_count) {
  static const char* const kFn = "SAL_Common_RowCor_Cfg";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_RowCor_Cfg\n");
  if (line_width % 8 != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_RowCor_Cfg Error: Invalid Line Width Value increment line_width:%d\n",
           static_cast<int>(line_width));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (line_width > kRowCorrectionLineWidthMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_RowCor_Cfg Error: Invalid Line Width Value out of range %d (%d,%d)\n",
           static_cast<int>(line_width), 0, static_cast<int>(kRowCorrectionLineWidthMax));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Switched on, the word holds line width / 8 - 1 and reload - 1: a line
  // width below 8 or a reload of 0 would borrow into the neighbouring field.
  if (enable == 1 && line_width == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_RowCor_Cfg Error: Invalid Line Width Value out of range %d (%d,%d)\n",
           static_cast<int>(line_width), 8, static_cast<int>(kRowCorrectionLineWidthMax));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_RowCor_Cfg ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const uint32_t sensor = SensorType(ctx);
  // Counted in table entries, two per row: twice the 7168 or 6144 used as the row limit in
  // SAL_Common_RowCor_SetRowCoef.
  const uint32_t max_reload = (sensor == 38 || sensor == 45) ? 14336u : 12288u;
  if (reload_count > max_reload || (enable == 1 && reload_count == 0)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_RowCor_Cfg Error: Invalid Row Reload Count Value\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Bits 10..0 line width / 8 - 1, reload - 1 from bit 11, bit 30 set.
  const uint32_t word = enable == 1 ? line_width / 8 + reload_count * 2048u + 0x3FFFF7FFu : 0u;
  // For line width 8192 and reload 100 the word is 1023 in the low field, 99 from bit 11 and bit
  // 30, that is 0x40031BFF. The constant 0x3FFFF7FF is bit 30 less 2048 and less 1, which takes
  // one off each field in a single addition.
  return Write(ctx, SAL_REG_ROW_CONFIG, word, kFn);
}

// ---- digital gain and offset ----

int32_t SAL_Common_Set_Digital_Gain_Offset(SAL_Context* ctx, uint32_t offset, uint32_t bit_depth,
                                           float gain_db) {
  static const char* const kFn = "SAL_Common_Set_Digital_Gain_Offset";
  if (ctx == nullptr) return CtxZero(kFn);
  // Decibels to a linear factor: 0 dB gives 1.0 and a gain word of 524288, and 20 dB gives 10.0
  // and 5242880.
  const double linear = std::pow(10.0, static_cast<double>(gain_db) / 20.0);
  // The negated test refuses a not-a-number gain. The bit depth has to be checked before the shift
  // below, where a depth above 16 would make the count wrap.
  if (!(linear >= 0.0) || offset > kDigitalOffsetMax || bit_depth > kBitDepthMax) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Set_Digital_Gain_Offset Error: Invalid Value\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t gain_word = Saturate(linear * kGainScale, kDigitalGainMax);
  // Scales the offset to 16 bits: 100 at 12 bits becomes 1600. The shift is done in 64 bits so
  // that high bits are not lost before the clamp; 5000 at 12 bits gives 80000, held to 65535.
  const uint64_t shifted = static_cast<uint64_t>(offset) << (kBitDepthMax - bit_depth);
  const uint32_t offset_word =
      shifted > kDigitalOffsetMax ? kDigitalOffsetMax : static_cast<uint32_t>(shifted);
  const int32_t r = Write(ctx, SAL_REG_DIGITAL_GAIN, gain_word, kFn);
  // Gain is written before offset. If the second write fails, the new gain is already in force
  // beside the old offset.
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_REG_DIGITAL_OFFSET, offset_word, kFn);
}

// Reverses SAL_Common_Set_Digital_Gain_Offset from the registers, not from stored values. Pass the
// bit depth used when setting, or the offset comes back on another scale; clamped or cut values
// return as the registers hold them. Either output may be null when it is not wanted.
int32_t SAL_Common_Get_Digital_Gain_Offset(SAL_Context* ctx, float* gain_db, uint32_t* offset,
                                           uint32_t bit_depth) {
  static const char* const kFn = "SAL_Common_Get_Digital_Gain_Offset";
  if (ctx == nullptr) return CtxZero(kFn);
  if (bit_depth > kBitDepthMax) return GC_ERR_INVALID_PARAMETER;
  uint32_t gain_word = 0;
  uint32_t offset_word = 0;
  int32_t r = Read(ctx, SAL_REG_DIGITAL_GAIN, &gain_word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Read(ctx, SAL_REG_DIGITAL_OFFSET, &offset_word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Both reads have succeeded by now, so on a register error neither output is touched. At 12 bits
  // a word of 1600 gives back 100.
  if (offset != nullptr) *offset = offset_word >> (kBitDepthMax - bit_depth);
  if (gain_db != nullptr) {
    *gain_db = gain_word == 0
                   ? 0.0f
                   : static_cast<float>(20.0 * std::log10(static_cast<double>(gain_word) /
                                                          kGainScale));
  }
  return GC_ERR_SUCCESS;
}
