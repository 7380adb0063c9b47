// IMX675 sensor file: exposure limits, exposure with the frame length and
// shutter line, frame rate, gain with the dual-ADC gain ratio, the dual-ADC
// mode switch, bit depth and the pixel formats it allows, black level, test
// pattern, standby and acquisition start and stop.
//
// The frame length F (0x3028..0x302A) and the shutter line S
// (0x3050..0x3052) are 20-bit fields written under the register hold
// (0x3001) together with the output pin TOUT, which follows the exposure.
// In triggered operation the bridge times the exposure (XHS sequence) and
// the shutter line is fixed.
//
// The pixel format follows the bit depth and the dual-ADC mode: packed 10
// or 12 bit, or in dual-ADC mode 2 two 12-bit samples per pixel (layout 19).
// The black level is given in units of the current bit depth; the sensor
// register always holds 10-bit units.
//
// The arithmetic keeps the single and double precision steps of the
// sensor's timing model, so the programmed counts match it exactly.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX675_FILE;
constexpr int kLine = 0;  // the forms of this file quote no line

constexpr uint32_t kTriggerOn = 1;             // TriggerMode
constexpr uint32_t kTimingFrameRateLimit = 2;  // AcquisitionTimingMode

// Frame length: at least this many lines; the exposure keeps a margin of
// u lines to the frame end (doubled in dual-ADC mode).
constexpr uint32_t kFrameMin = 940;
constexpr uint32_t kMargin = 4;
constexpr uint32_t kMarginDual = 8;
// Triggered: the shutter line the bridge's XHS sequence starts from.
constexpr uint32_t kTriggeredShutter = 12;

// Gain: counts of 0.3 dB; the dual-ADC ratio is 8.3 dB + k counts; the
// high-gain register holds at most 180 counts.
constexpr double kGainStepDb = 0.3;
constexpr double kRatioBaseDb = 8.3;
constexpr uint32_t kHighGainMax = 180;
constexpr uint32_t kGainCountMask = 0x7FF;  // 0x3070 bits 0-7, 0x3071 bits 8-10
constexpr float kGainMaxDb = 72.0f;
// Dual-ADC mode: the gain range ends at 24 dB up to a ratio of 38.3 dB and
// shrinks by what the ratio exceeds; below 0.15 dB it closes.
constexpr float kDualGainMaxDb = 24.0f;
constexpr double kDualRatioKneeDb = 38.3;
constexpr double kDualGainFloorDb = 0.15;

// Dual-ADC mode 2: two 12-bit samples per pixel in layout 19.
constexpr uint32_t kDualDepth = 12;
constexpr uint32_t kSingleDepthMin = 10;
constexpr uint32_t kDualLayout = 19;

// The registers of the dual-ADC mode switch, in writing order.
struct DualAdcRow {
  uint16_t address;
  uint8_t off;
  uint8_t dual;
};
constexpr DualAdcRow kDualAdcRows[] = {
    {0x301A, 0x00, 0x08}, {0x3030, 0x00, 0x02}, {0x301E, 0x01, 0x00}, {0x3C44, 0x06, 0x05},
    {0x4498, 0x55, 0x5A}, {0x44A8, 0x4B, 0x50}, {0x44AA, 0x4B, 0x50}, {0x44AC, 0x4B, 0x50},
    {0x44AE, 0x4B, 0x46}, {0x44B0, 0x3C, 0x46}, {0x44B8, 0x4B, 0x50}, {0x44BA, 0x4B, 0x50},
    {0x44BC, 0x4B, 0x50}, {0x44BE, 0x4B, 0x46}, {0x44C0, 0x3C, 0x46}, {0x4569, 0x01, 0x00},
    {0x456A, 0x01, 0x00}, {0x456B, 0x06, 0x04}, {0x456C, 0x06, 0x04}, {0x456D, 0x06, 0x04},
    {0x456E, 0x06, 0x04}, {0x456F, 0x06, 0x04}, {0x4570, 0x06, 0x04},
};
static_assert(std::size(kDualAdcRows) == 23);

// Bit depth: the packing group of the packed formats and the black level
// of 50 (10-bit units) scaled to the depth.
constexpr uint16_t kGroupBits10 = 40;
constexpr uint16_t kGroupBits12 = 24;
constexpr uint32_t kBlackLevel10Bit = 50;
constexpr uint32_t kRegisterDepth = 10;

// The registers of a bit depth: 0x3022, 0x3023 and the six of 0x3C0A.
struct DepthRow {
  uint32_t depth;
  bool binned;  // BinningHorizontal other than 1 (depth 12 only)
  uint8_t adbit;
  uint8_t mdbit;
  uint8_t block;
};
constexpr DepthRow kDepthRows[] = {
    {10, false, 0, 0, 0x03},
    {10, true, 0, 0, 0x03},
    {12, false, 1, 1, 0x1F},
    {12, true, 0, 1, 0x03},
};

// The formats of dual-ADC mode 2 by colour filter.
constexpr uint32_t kDualMono = 0x8461000C;
constexpr uint32_t kDualColour = 0x8461040C;

// Test pattern: selector 0 the sensor's generator (patterns 0 and 9),
// selector 2 the bridge's (patterns 0 and 11).
constexpr uint32_t kSelectorSensor = 0;
constexpr uint32_t kSelectorBridge = 2;
constexpr uint32_t kPatternOff = 0;
constexpr uint32_t kPatternSensor = 9;
constexpr uint32_t kPatternSensorCode = 10;  // 0x30E2 for pattern 9
constexpr uint32_t kPatternBridge = 11;

// Standby: the pause after leaving it, and the master-stop value.
constexpr uint32_t kLeaveStandbyMs = 24;
constexpr uint32_t kMasterRunning = 0;
constexpr uint32_t kMasterStopped = 1;

[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function);
}

[[nodiscard]] int32_t Write(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function);
}

[[nodiscard]] int32_t Read(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  *value = 0;
  return Expect(SAL_Kit_ReadSensorRegister(ctx, address, value), function);
}

// The guard of a handler that talks to the sensor: the context, then the
// device-access registers.
[[nodiscard]] int32_t GuardSensor(SAL_Context* ctx, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = true});
}

// The master-operation register := value, unless it already reads so.
[[nodiscard]] int32_t SetMaster(SAL_Context* ctx, uint32_t value, const char* function) {
  uint32_t current = 0;
  const int32_t r = Read(ctx, SAL_IMX675_REG_MASTER_STOP, &current, function);
  if (r != GC_ERR_SUCCESS || current == value) return r;
  return Write(ctx, SAL_IMX675_REG_MASTER_STOP, value, function);
}

const DepthRow* DepthRowFor(uint32_t depth, uint32_t binning_horizontal) {
  const bool binned = binning_horizontal != 1;
  for (const DepthRow& row : kDepthRows) {
    if (row.depth == depth && row.binned == binned) return &row;
  }
  return nullptr;
}

// A non-negative value truncated to a count; NaN, negative and infinite
// values saturate at 0 and at the 32-bit maximum.
[[nodiscard]] uint32_t Truncate(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

[[nodiscard]] uint32_t BinningHorizontal(const SAL_Context* ctx) {
  const uint32_t bh = ctx->definition.BinningHorizontal.value;
  return bh != 0 ? bh : 1;
}

// The shortest frame of the current bit depth, binning and dual-ADC mode,
// in lines; -1019 for another bit depth.
[[nodiscard]] int32_t FrameMinimum(const SAL_Context* ctx, bool dual, uint32_t bh, uint32_t* frame) {
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t height = d.Height.value;
  uint32_t single = 0;
  uint32_t doubled = 0;
  if (d.SensorBitDepth.value == 10) {
    single = bh * height + 290;
    doubled = 2 * single;
  } else if (d.SensorBitDepth.value == 12 && bh == 1) {
    single = height + 240;
    doubled = 2 * single;
  } else if (d.SensorBitDepth.value == 12) {
    single = bh * height + 92;
    doubled = 2 * (bh * height + 44);
  } else {
    return GC_ERR_INVALID_VALUE;
  }
  *frame = std::max(dual ? doubled : single, kFrameMin);
  return GC_ERR_SUCCESS;
}

// The registers of the exposure under the hold: frame length, shutter
// line, then the output pin for the first line with a TOUT source, or for
// source 17 whenever metadata sampling (points 1 to 3) uses it. The caller
// logs a failure once, after the hold is released.
[[nodiscard]] int32_t WriteExposure(SAL_Context* ctx, uint32_t frame, uint32_t shutter, uint32_t lines) {
  int32_t r = SAL_Kit_WriteWide(ctx, SAL_IMX675_REG_VMAX, frame, 3);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteWide(ctx, SAL_IMX675_REG_SHR, shutter, 3);
  uint8_t found = 0;
  uint32_t source = 0;
  if (r == GC_ERR_SUCCESS) {
    r = SAL_IMX675_FindFirstLineWithSensorOutputPinSource(ctx, &found, &source);
  }
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t sampling = ctx->definition.MetadataSamplingMode.value;
  if (sampling >= 1 && sampling <= 3) {
    found = 1;
    source = SAL_IMX675_SOURCE_FIRST_ROW;
  }
  if (found == 0) return GC_ERR_SUCCESS;
  return SAL_IMX675_ConfigureSensorOutputPinTOUT(ctx, source, lines, shutter);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exposure limits

int32_t SAL_IMX675_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  const int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, exposure_us, {"SAL_IMX675_GetExposureTime_Min", kLine, kLine, "exposure_us"});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.ExposureTime.min = d.SensorLinePeriod.value;
  *exposure_us = d.ExposureTime.min;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  const int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, exposure_us, {"SAL_IMX675_GetExposureTime_Max", kLine, kLine, "exposure_us"});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t divisor = BinningHorizontal(ctx) * (SAL_IMX675_IsDual(ctx) ? 2 : 1);
  d.ExposureTime.max =
      static_cast<float>(SAL_IMX675_FRAME_MAX / divisor) * d.SensorLinePeriod.value;
  *exposure_us = d.ExposureTime.max;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Exposure and frame rate

int32_t SAL_IMX675_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr char kFn[] = "SAL_IMX675_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetExposureTime %.3f\n", static_cast<double>(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_CameraDefinition& d = ctx->definition;
  if (exposure_us < d.ExposureTime.min) {
    exposure_us = d.ExposureTime.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX675_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(exposure_us));
  }
  int32_t r = CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, exposure_us, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  const bool dual = SAL_IMX675_IsDual(ctx);
  const float lp = dual ? d.SensorLinePeriod.value / 2.0f : d.SensorLinePeriod.value;
  const uint32_t bh = BinningHorizontal(ctx);
  const uint32_t margin = dual ? kMarginDual : kMargin;

  uint32_t lines = Truncate(static_cast<double>(exposure_us / lp) + 0.5) * bh;
  if (lines == 0) lines = 1;
  if (dual && lines % 2 != 0) ++lines;

  uint32_t frame = 0;
  if (FrameMinimum(ctx, dual, bh, &frame) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_SetExposureTime ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(d.SensorBitDepth.value));
    return GC_ERR_INVALID_VALUE;
  }
  const bool triggered = d.TriggerMode.value == kTriggerOn;
  if (!triggered) frame = std::max(frame, lines + margin);
  if (frame % 2 != 0) ++frame;
  if (d.AcquisitionTimingMode.value == kTimingFrameRateLimit) {
    const float period_lines = 1000000.0f / (lp * d.AcquisitionFrameRate.value);
    const uint64_t floor_lines =
        static_cast<uint64_t>(Truncate(static_cast<double>(period_lines) + 0.99)) * bh;
    frame = static_cast<uint32_t>(std::max<uint64_t>(frame, std::min<uint64_t>(
                                                                 floor_lines, 0xFFFFFFFFu)));
  }
  const uint32_t frame_length = std::min(frame, SAL_IMX675_FRAME_MAX);

  uint32_t shutter = 0;
  // The frame the camera runs: the sensor's, or in triggered operation the
  // bridge's.
  uint32_t running_frame = frame_length;
  if (triggered) {
    // The bridge times the exposure from its own horizontal sync. Its frame
    // field holds 16 bits: a longer frame goes as the longest it takes.
    const uint32_t bridge_frame = std::min<uint32_t>(frame_length, 0xFFFFu);
    running_frame = bridge_frame;
    r = Expect(SAL_MIPI_CX3_SetXHSsequence(ctx, kTriggeredShutter, lines,
                                           static_cast<uint16_t>(bridge_frame),
                                           lp / static_cast<float>(bh)),
               kFn);
    if (r != GC_ERR_SUCCESS) return r;
    shutter = kTriggeredShutter;
  } else {
    const int64_t rest = static_cast<int64_t>(frame_length) - lines;
    shutter = rest >= static_cast<int64_t>(margin) ? static_cast<uint32_t>(rest) : margin;
  }

  // Frame, shutter and the output pin take effect together; a failure
  // inside still releases the hold.
  r = Expect(SAL_Kit_WithHold(ctx, SAL_IMX675_REG_HOLD,
                              [&] { return WriteExposure(ctx, frame_length, shutter, lines); }),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;

  d.LinesPerFrame.value = running_frame / bh / (dual ? 2 : 1);
  d.ExposureTime.value = static_cast<float>(lines / bh) * lp;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  static constexpr char kFn[] = "SAL_IMX675_SetAcquisitionFrameRate";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  int32_t r = CallSlot(ctx->handlers.IsAcquisitionFrameRate_Settable, ctx, fps, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameRate.value = fps;
  // The exposure applies the frame-rate limit in timing mode 2.
  return CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value, kFn);
}

// ---------------------------------------------------------------------------
// Gain and the dual-ADC gain ratio

int32_t SAL_IMX675_SetGain(SAL_Context* ctx, float gain_db) {
  static constexpr char kFn[] = "SAL_IMX675_SetGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r = CallSlot(ctx->handlers.IsGain_Settable, ctx, gain_db, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX675_SetDualADCGainRatioAndGain(
                    ctx, ctx->definition.DualADCGainRatio.value, gain_db),
                kFn);
}

int32_t SAL_IMX675_SetDualADCGainRatio(SAL_Context* ctx, float ratio_db) {
  static constexpr char kFn[] = "SAL_IMX675_SetDualADCGainRatio";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const int32_t r = CallSlot(ctx->handlers.IsDualADCGainRatio_Settable, ctx, ratio_db, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(
      SAL_IMX675_SetDualADCGainRatioAndGain(ctx, ratio_db, ctx->definition.Gain.value), kFn);
}

int32_t SAL_IMX675_GetDualADCGainRatio(SAL_Context* ctx, float* ratio_db) {
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, ratio_db,
                                        {"SAL_IMX675_GetDualADCGainRatio", kLine, kLine});
  if (r != GC_ERR_SUCCESS) return r;
  *ratio_db = ctx->definition.DualADCGainRatio.value;
  if (ctx->definition.DualADCMode.value == 0) {
    KV_LOG(KV_DL_WARNING,
           "DualADCGainRatio is not available when DualADCMode is KV_DUAL_ADC_MODE_OFF.\n");
    return KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_SetDualADCGainRatioAndGain(SAL_Context* ctx, float ratio_db, float gain_db) {
  static constexpr char kFn[] = "SAL_IMX675_SetDualADCGainRatioAndGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetDualADCGainRatioAndGain %f, %f\n",
         static_cast<double>(ratio_db), static_cast<double>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CallSlot(ctx->handlers.IsGain_Settable, ctx, gain_db, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // The values the sensor runs with now; they come back when the writes
  // fail, so that the stored gain and ratio keep what the sensor has.
  const float previous_gain = d.Gain.value;
  const float previous_ratio = d.DualADCGainRatio.value;
  uint32_t n = Truncate(static_cast<double>(gain_db) / kGainStepDb + 0.5);
  d.Gain.value = static_cast<float>(n * kGainStepDb);
  uint32_t high = 0;
  if (SAL_IMX675_IsDual(ctx)) {
    r = CallSlot(ctx->handlers.IsDualADCGainRatio_Settable, ctx, ratio_db, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t k =
        Truncate((static_cast<double>(ratio_db) - kRatioBaseDb) / kGainStepDb + 0.5);
    d.DualADCGainRatio.value = static_cast<float>(k * kGainStepDb + kRatioBaseDb);
    high = std::min(n + k, kHighGainMax);
    r = Expect(SAL_IMX675_UpdateGainRangeWhenDualADC(ctx), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    if (d.Gain.value > d.Gain.max) {
      // The high-gain count keeps the sum of the requested gain.
      d.Gain.value = d.Gain.max;
      n = Truncate(static_cast<double>(d.Gain.max) / kGainStepDb + 0.5);
    }
  }

  // Both gains take effect together; a failure still releases the hold.
  r = Expect(SAL_Kit_WithHold(ctx, SAL_IMX675_REG_HOLD,
                              [&] {
                                const int32_t step = SAL_Kit_WriteWide(
                                    ctx, SAL_IMX675_REG_GAIN, n & kGainCountMask, 2);
                                if (step != GC_ERR_SUCCESS) return step;
                                return SAL_Kit_WriteWide(ctx, SAL_IMX675_REG_GAIN_HIGH, high, 2);
                              }),
             kFn);
  if (r != GC_ERR_SUCCESS) {
    d.Gain.value = previous_gain;
    d.DualADCGainRatio.value = previous_ratio;
    (void)SAL_IMX675_UpdateGainRangeWhenDualADC(ctx);
  }
  return r;
}

int32_t SAL_IMX675_UpdateGainRangeWhenDualADC(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX675_UpdateGainRangeWhenDualADC", kLine);
  }
  SAL_CameraDefinition& d = ctx->definition;
  if (!SAL_IMX675_IsDual(ctx)) {
    d.Gain.max = kGainMaxDb;
    return GC_ERR_SUCCESS;
  }
  const double ratio = d.DualADCGainRatio.value;
  if (ratio <= kDualRatioKneeDb) {
    d.Gain.max = kDualGainMaxDb;
    return GC_ERR_SUCCESS;
  }
  const double max = kDualGainMaxDb - (ratio - kDualRatioKneeDb);
  d.Gain.max = max < kDualGainFloorDb ? 0.0f : static_cast<float>(max);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dual-ADC mode

int32_t SAL_IMX675_SetDualADCMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX675_SetDualADCMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetDualADCMode %d\n", static_cast<int>(mode));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CallSlot(ctx->handlers.IsDualADCMode_Settable, ctx, mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  const bool dual = mode == SAL_IMX675_DUAL_ADC_MODE;
  if (dual && d.SensorBitDepth.value == kSingleDepthMin) {
    // Both samples are 12-bit: leave 10 bit first. The bit-depth setter
    // stores the depth and its format once the sensor took them, so a
    // failure here leaves 10 bit stored and a retry switches again.
    r = CallSlot(ctx->handlers.SetSensorBitDepth, ctx, kDualDepth, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(d.PixelFormat.value, &info);
  for (const DualAdcRow& row : kDualAdcRows) {
    r = Write(ctx, row.address, dual ? row.dual : row.off, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The depth range follows the mode once the sensor is in it.
  d.SensorBitDepth.min = dual ? kDualDepth : kSingleDepthMin;
  info.storage_bits = static_cast<uint16_t>(dual ? 2 * info.data_bits : info.data_bits);
  info.multi_component = dual ? 1 : 0;
  info.layout = dual ? kDualLayout : 0;

  d.DualADCMode.value = mode;
  uint32_t format = 0;
  r = Expect(ImageBuffer::GetFormatFromPixelInfo(info, &format), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  d.PixelFormat.value = format;

  r = Expect(SAL_IMX675_UpdateGainRangeWhenDualADC(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value, kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX675_UpdateEmbeddedLeaderSize(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX675_FitImageResolution(ctx, d.Width.value, d.Height.value), kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value, kFn);
  }
  if (r != GC_ERR_SUCCESS || !dual) return r;

  if (d.Gain.value > d.Gain.max) d.Gain.value = d.Gain.max;
  return CallSlot(ctx->handlers.SetDualADCGainRatio, ctx, d.DualADCGainRatio.value, kFn);
}

// ---------------------------------------------------------------------------
// Bit depth and pixel format

int32_t SAL_IMX675_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth) {
  static constexpr char kFn[] = "SAL_IMX675_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetSensorBitDepth\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, depth, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(d.PixelFormat.value, &info);
  info.bytes_per_pixel = 0;
  info.packed = 1;
  info.multi_component = 0;
  info.layout = 0;
  info.packing_group_bits = depth == 10 ? kGroupBits10 : kGroupBits12;

  const DepthRow* row = DepthRowFor(depth, d.BinningHorizontal.value);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_SetSensorBitDepth ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(depth));
    return GC_ERR_INVALID_VALUE;
  }
  r = Write(ctx, SAL_IMX675_REG_ADBIT, row->adbit, kFn);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_IMX675_REG_MDBIT, row->mdbit, kFn);
  for (uint32_t i = 0; i < SAL_IMX675_DEPTH_BLOCK_COUNT && r == GC_ERR_SUCCESS; ++i) {
    r = Write(ctx, SAL_IMX675_REG_DEPTH_BLOCK + i, row->block, kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;

  d.SensorBitDepth.value = depth;
  r = CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
               kBlackLevel10Bit << (depth - kRegisterDepth), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  info.data_bits = static_cast<uint16_t>(depth);
  info.storage_bits = static_cast<uint16_t>(depth);
  if (SAL_IMX675_IsDual(ctx)) {
    info.storage_bits = static_cast<uint16_t>(2 * depth);
    info.multi_component = 1;
    info.layout = kDualLayout;
  }
  uint32_t format = 0;
  r = Expect(ImageBuffer::GetFormatFromPixelInfo(info, &format), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  d.PixelFormat.value = format;
  r = CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX675_FitImageResolution(ctx, d.Width.value, d.Height.value), kFn);
  }
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetWidth, ctx, d.Width.value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value, kFn);
}

int32_t SAL_IMX675_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX675_IsPixelFormat_Settable", kLine);
  const SAL_CameraDefinition& d = ctx->definition;
  if (SAL_IMX675_IsDual(ctx)) {
    const uint32_t filter = d.PixelColorFilter.value;
    const bool allowed = (filter == SAL_IMX675_FILTER_MONO && format == kDualMono) ||
                         (filter == SAL_IMX675_FILTER_COLOUR && format == kDualColour);
    return allowed ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // The list holds 10 bit, 12 bit, dual: at 12 bit the 10-bit entry is
  // passed over.
  const uint32_t first = d.SensorBitDepth.value == 12 ? 1 : 0;
  for (uint32_t i = first; d.PixelFormat.list != nullptr && i < d.PixelFormat.count; ++i) {
    if (d.PixelFormat.list[i] == format) return GC_ERR_SUCCESS;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// ---------------------------------------------------------------------------
// Black level

int32_t SAL_IMX675_SetSensorBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_IMX675_SetSensorBlackLevelOffsetRaw";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetSensorBlackLevelOffsetRaw %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  if (value > SAL_IMX675_BLACK_LEVEL_MAX) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX675_SetSensorBlackLevelOffsetRaw ERROR: BlackLevelOffset - out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t depth = ctx->definition.SensorBitDepth.value;
  const uint32_t shift = depth > kRegisterDepth ? depth - kRegisterDepth : 0;
  const uint32_t units = value >> shift;  // 10-bit units
  const int32_t r = Expect(SAL_Kit_WriteWide(ctx, SAL_IMX675_REG_BLACK_LEVEL, units, 2), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorBlackLevelOffsetRaw.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_SetHeaderBlackLevelOffset(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_IMX675_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr char kFn[] = "SAL_IMX675_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetTestPattern\n");
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn,
                             .line_ctx = kLine,
                             .refuse_while_acquiring = true,
                             .acquiring_message =
                                 "SAL_IMX675_SetTestPattern ERROR: acquisition is running\n",
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  // The pattern is checked against the selected generator before anything
  // changes: a refused one leaves the running pattern as it is.
  const uint32_t selector = ctx->definition.TestPatternGeneratorSelector.value;
  if (selector != kSelectorSensor && selector != kSelectorBridge) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_SetTestPattern - ERROR: invalid selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const uint32_t own = selector == kSelectorSensor ? kPatternSensor : kPatternBridge;
  if (pattern != kPatternOff && pattern != own) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  }

  // The bridge's image stops for every pattern but its own; it comes back
  // when a later step fails, as TestPattern keeps the old pattern then.
  DAL_Context* dal = ctx->DAL_context;
  const uint8_t bridge_before = dal->cx3_test_pattern_on.load();
  dal->cx3_test_pattern_on = 0;
  if (selector == kSelectorSensor) {
    const bool on = pattern == kPatternSensor;
    r = Write(ctx, SAL_IMX675_REG_PATTERN_ON, on ? 1 : 0, kFn);
    if (r == GC_ERR_SUCCESS) {
      r = Write(ctx, SAL_IMX675_REG_PATTERN, on ? kPatternSensorCode : 0, kFn);
    }
    if (r == GC_ERR_SUCCESS) ctx->sensor_test_pattern = pattern;
  } else {
    dal->cx3_test_pattern_on = pattern == kPatternBridge ? 1 : 0;
  }

  // The bridge learns the frame geometry while its generator runs.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn);
  if (r != GC_ERR_SUCCESS) {
    dal->cx3_test_pattern_on = bridge_before;
    return r;
  }
  ctx->definition.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Standby and acquisition

int32_t SAL_IMX675_SetSensorStandby(SAL_Context* ctx, uint32_t standby) {
  static constexpr char kFn[] = "SAL_IMX675_SetSensorStandby";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetSensorStandby\n");
  const int32_t r = GuardSensor(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const int32_t w = Write(ctx, SAL_IMX675_REG_STANDBY, standby, kFn);
  if (w != GC_ERR_SUCCESS) return w;
  if (standby == 0) (void)SleepYieldMs(kLeaveStandbyMs);  // A pause: SleepYieldMs always answers 0
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX675_AcquisitionStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_AcquisitionStart";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_AcquisitionStart\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  int32_t r = Expect(SAL_IMX675_SetSensorStandby(ctx, 0), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.TriggerMode.value != kTriggerOn) {
    // Free running: the sensor's own timing starts as master.
    r = SetMaster(ctx, kMasterRunning, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_USB_AcquisitionStart(ctx), kFn);
}

int32_t SAL_IMX675_AcquisitionStop(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX675_AcquisitionStop";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_AcquisitionStop\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  int32_t r = Expect(SAL_IMX675_SetSensorStandby(ctx, 1), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = SetMaster(ctx, kMasterStopped, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}
