// The IMX556 data (readout modes, modulation rows, binning rows, the
// start-up program) and the time-of-flight timing model: the terms of the
// frame period, the frame rate and bandwidth of a line period, the longest
// and shortest line period, integration counts, the timing registers and
// request 88, line period, frame rate, timing mode, the calculators and the
// bridge's MIPI receiver timing. See SAL_IMX556_Handlers.h.
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX556_Internal.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "platform/kv_log.h"
#include "Layers/SAL/B/sal_imx556_program.gen.h"

// ---- data ----

const SAL_IMX556_ReadoutModeRow SAL_IMX556_ReadoutModes[SAL_IMX556_READOUT_MODES] = {
#define IMX556_READOUT_MODE_ROW(mode, code, format, values) {mode, code, format, values},
#include "Layers/SAL/B/sal_imx556_readout_modes.def"
#undef IMX556_READOUT_MODE_ROW
};

// Scans the table in order and returns the first row whose mode matches. The pointer refers to
// static data, so the caller must not free it; a mode without a row yields null, which has to be
// checked before use.
const SAL_IMX556_ReadoutModeRow* SAL_IMX556_ReadoutModeFor(uint32_t mode) {
  for (const SAL_IMX556_ReadoutModeRow& row : SAL_IMX556_ReadoutModes) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

const SAL_IMX556_ModulationRow IMX556_ModulationTable[SAL_IMX556_MODULATION_ROWS] = {
#define IMX556_MODULATION_ROW(mhz, a, b, c, d, m) {mhz, a, b, c, d, m},
#include "Layers/SAL/B/sal_imx556_modulation.def"
#undef IMX556_MODULATION_ROW
};

// Exact match on the whole-MHz value, with no nearest-row fallback. SAL_IMX556_CalculateIntg
// relies on the null answer to leave its count without a lower bound when the frequency has no
// row.
const SAL_IMX556_ModulationRow* SAL_IMX556_ModulationRowFor(uint32_t mhz) {
  for (const SAL_IMX556_ModulationRow& row : IMX556_ModulationTable) {
    if (row.mhz == mhz) return &row;
  }
  return nullptr;
}

namespace {
constexpr uint32_t kPatternMono = 1;  // binning and decimation pattern: mono
}  // namespace

// The .def file supplies just the vertical and horizontal factors, in that order; the other four
// fields are the same in each row. The macro must be defined before the include and is removed
// right after it.
#define IMX556_BIN_DEC_ROW(bv, bh) {bv, bh, kPatternMono, 1, 1, kPatternMono},
const BinDecEntry SAL_IMX556_BinDec[SAL_IMX556_BIN_DEC_ROWS] = {
#include "Layers/SAL/B/sal_imx556_bin_dec.def"
};
#undef IMX556_BIN_DEC_ROW

const SAL_KitProgram* SAL_IMX556_InitProgram() { return &IMX556_InitRegisterTable; }
// Ties the generated register table to the row count declared for it, so regenerating the table
// with a different length stops the build instead of leaving users of the constant with a stale
// count.
static_assert(std::size(IMX556_InitRegisterTable_rows) == SAL_IMX556_PROGRAM_ROWS);

// ---- helpers ----

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX556_FILE;
SAL_KIT_CHECKED_STEPS(kFile);

// The guard of a function that talks to the bridge or the sensor.
[[nodiscard]] int32_t GuardRegisters(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = line, .needs_registers = true});
}

// The guard of a calculator: the context, its output, register access.
[[nodiscard]] int32_t GuardCalculator(SAL_Context* ctx, const void* output, const char* output_name,
                        const char* function, int line) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = line,
                        .output_name = output_name,
                        .output = output,
                        .line_output = line,
                        .needs_registers = true});
}

[[nodiscard]] uint32_t PhaseCount(const SAL_Context* ctx) { return ctx->definition.TofPhasesCount.value; }

// The test is below 2 rather than equal to 1, so a phase count of 0 also takes the single-phase
// value.
[[nodiscard]] uint32_t SubVblkFor(uint32_t phases) {
  return phases < 2 ? SAL_IMX556_SUB_VBLK_SINGLE : SAL_IMX556_SUB_VBLK;
}

// Both conditions are needed: the A-and-B readout with horizontal binning falls back to the normal
// alpha. The same test picks the alpha constant and the HMAX threshold in
// SAL_IMX556_CalculateMinHMAX, so the two stay in step. It reads the stored readout mode, so a new
// mode must be in the definition before any timing is calculated.
[[nodiscard]] bool WideAlpha(const SAL_Context* ctx) {
  return ctx->definition.TofReadoutMode.value == SAL_IMX556_READOUT_A_AND_B &&
         ctx->definition.BinningHorizontal.value == 1;
}

[[nodiscard]] uint32_t AlphaOf(const SAL_Context* ctx) {
  return WideAlpha(ctx) ? SAL_IMX556_ALPHA_WIDE : SAL_IMX556_ALPHA;
}

// Converts an HMAX count to microseconds. The calculators work in counts and the definition stores
// microseconds, with SAL_IMX556_HmaxOf used for the way back.
float LinePeriodOf(uint32_t hmax) {
  return static_cast<float>(hmax) / static_cast<float>(SAL_IMX556_HMAX_PER_US);
}

// The frame period of `phases` phases at hmax with its own terms.
[[nodiscard]] int32_t FramePeriodAt(SAL_Context* ctx, uint32_t hmax, uint32_t phases, uint32_t sub_vblk,
                      uint8_t without_exposure, float* period_us) {
  // Derives the alpha and micro lines from hmax itself, so a caller can evaluate a candidate line
  // period that is not yet stored in the definition.
  return SAL_IMX556_CalculateCurrentFramePeriod(
      ctx, hmax, SAL_IMX556_AlphaLines(AlphaOf(ctx), hmax), SAL_IMX556_MicroLines(hmax), phases,
      sub_vblk, without_exposure, period_us);
}

// Storage bits of the current pixel format; 0 for an id the table does not
// hold.
[[nodiscard]] uint32_t StorageBits(uint32_t format) {
  // The braces zero the structure and the lookup's return code is dropped, so the zero set here is
  // what an unknown format reports. Callers then calculate with 0 bits instead of failing.
  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(format, &info);
  return info.storage_bits;
}

}  // namespace

// Sends one request word to the bridge unit through the DAL's register slot. The context must not
// be null, as it is dereferenced at once; a missing DAL context or an empty slot is answered with
// the not-implemented code.
int32_t SAL_IMX556_BridgeWord(SAL_Context* ctx, uint32_t request, uint32_t value) {
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.SetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return dal->handlers.SetReg(dal, SAL_IMX556_UNIT_BRIDGE, request, value);
}

// ---- timing terms ----

uint32_t SAL_IMX556_Get_AlphaConstant(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return static_cast<uint32_t>(SAL_Kit_CtxZero(kFile, "SAL_IMX556_Get_AlphaConstant", __LINE__));
  }
  return AlphaOf(ctx);
}

uint32_t SAL_IMX556_Get_SubVblk(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return static_cast<uint32_t>(SAL_Kit_CtxZero(kFile, "SAL_IMX556_Get_SubVblk", __LINE__));
  }
  return SubVblkFor(PhaseCount(ctx));
}

uint32_t SAL_IMX556_Get_MicrLnum(SAL_Context* ctx, uint32_t hmax) {
  if (ctx == nullptr) {
    return static_cast<uint32_t>(SAL_Kit_CtxZero(kFile, "SAL_IMX556_Get_MicrLnum", __LINE__));
  }
  // Turns the requested frame rate into a length in lines, less one line and the micro lines. For
  // example 10 fps is 100000 us; with a line unit of 10 us that is 10000 lines, and with 20 micro
  // lines the result is 9979. The comparison is written negated so that a NaN rate also counts as
  // no request.
  const float fps = ctx->definition.AcquisitionFrameRate.value;
  // No requested rate (or no line): nothing to stretch.
  if (!(fps > 0.0f) || hmax == 0) return 0;
  const float lines = (1000000.0f / fps) / SAL_IMX556_LineUnitUs(hmax);
  return static_cast<uint32_t>(lines) - 1u - SAL_IMX556_MicroLines(hmax);
}

int32_t SAL_IMX556_CalculateCurrentFramePeriod(SAL_Context* ctx, uint32_t hmax,
                                               uint32_t alpha_lines, uint32_t micro_lines,
                                               uint32_t phases, uint32_t sub_vblk,
                                               uint8_t without_exposure, float* period_us) {
  static constexpr const char* kFn = "SAL_IMX556_CalculateCurrentFramePeriod";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (period_us == nullptr) return SAL_Kit_ArgumentZero(kFile, "period_us", kFn, __LINE__);
  const SAL_CameraDefinition& d = ctx->definition;
  // The frame has half the image height in rows, multiplied back by the vertical binning: a height
  // of 240 at binning 2 gives 120 * 2 = 240 rows, the same as a height of 480 unbinned.
  const uint32_t rows = (d.Height.value >> 1) * d.BinningVertical.value;
  const uint32_t phase_lines = rows + alpha_lines + SAL_IMX556_PHASE_EXTRA_LINES + sub_vblk;
  // The phase lines repeat for each phase, while the micro lines count once per frame. With 4
  // phases of 300 lines, 20 micro lines and a line unit of 10 us this gives 1220 lines, or 12200
  // us.
  float t = std::fmaf(static_cast<float>(phases), static_cast<float>(phase_lines),
                      static_cast<float>(micro_lines)) *
            SAL_IMX556_LineUnitUs(hmax);
  // The cached exposures are already in microseconds, so they are added after the line count has
  // been scaled. Callers that want the rate set by readout alone pass a non-zero without_exposure.
  if (!without_exposure) {
    for (uint32_t i = 0; i < phases; ++i) t += SAL_IMX556_CachedExposure(ctx, i);
  }
  *period_us = t;
  return GC_ERR_SUCCESS;
}

// ---- calculators ----

int32_t SAL_IMX556_Calculate_fps_from_line_period(SAL_Context* ctx, float* calculated_fps,
                                                  uint8_t without_exposure,
                                                  float line_period_us) {
  static constexpr const char* kFn = "SAL_IMX556_Calculate_fps_from_line_period";
  int32_t r = GuardCalculator(ctx, calculated_fps, "calculated_fps", kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The result counts phase images, not complete frames, because the phase count multiplies the
  // rate below: 4 phases in a 20000 us period give 200 per second before the share is applied.
  const uint32_t phases = PhaseCount(ctx);
  const uint32_t hmax = SAL_IMX556_HmaxOf(line_period_us);
  float period = 0.0f;
  r = Expect(FramePeriodAt(ctx, hmax, phases, SubVblkFor(phases), without_exposure, &period), kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The share of image bytes in the transfer (1 before any frame size is
  // known).
  const DAL_Context* dal = ctx->DAL_context;
  const USB_CX3_Device* dev = USB_CX3_DeviceOf(ctx->DAL_context);
  const uint32_t image = dal->payload_size;
  // The footer that the USB device adds to the payload lowers the usable rate. An image of 3000
  // bytes with a 1000 byte footer gives a share of 0.75. Without a device the footer counts as 0
  // and the share is 1.
  const uint32_t total = image + (dev != nullptr ? dev->footer_bytes : 0u);
  const float share = total != 0 ? static_cast<float>(image) / static_cast<float>(total) : 1.0f;
  *calculated_fps = share * (static_cast<float>(phases) * 1000000.0f / period);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_Calculate_bandwidth_bps_from_line_period(SAL_Context* ctx,
                                                            uint64_t* bandwidth_bps,
                                                            float line_period_us) {
  static constexpr const char* kFn = "SAL_IMX556_Calculate_bandwidth_bps_from_line_period";
  int32_t r = GuardCalculator(ctx, bandwidth_bps, "bandwidth_bps", kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t format = 0;
  if (ctx->handlers.GetPixelFormat == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  r = Expect(ctx->handlers.GetPixelFormat(ctx, &format), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bits = StorageBits(format);
  float fps = 0.0f;
  // The exposure is left out, so this is the rate the readout could reach with no integration
  // time. That makes the bandwidth an upper estimate which does not move when the exposure
  // changes.
  r = Expect(SAL_IMX556_Calculate_fps_from_line_period(ctx, &fps, 1, line_period_us), kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The shift by 3 turns bits into bytes, so the result is a byte rate. For 640 x 480 at 16 bits
  // with the two embedded lines, 482 * 16 * 640 bits are 616960 bytes; at 100 phase images per
  // second that makes 61696000.
  const SAL_CameraDefinition& d = ctx->definition;
  // Two embedded lines travel with every frame.
  const uint32_t bytes =
      ((d.Height.value + SAL_IMX556_EMBEDDED_LINES) * bits * d.Width.value) >> 3;
  *bandwidth_bps =
      static_cast<uint64_t>(static_cast<float>(static_cast<int32_t>(bytes)) * fps);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_CalculateMaxHMAX(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX556_CalculateMaxHMAX", __LINE__);
  // The longest line has as many counts as alpha. Besides returning the count, the function stores
  // the matching microseconds as the upper limit that SAL_IMX556_SetSensorLinePeriod checks
  // against. A negative result is an error code, so callers test the sign.
  const float longest = LinePeriodOf(AlphaOf(ctx));
  ctx->definition.SensorLinePeriod.max = longest;
  return static_cast<int32_t>(SAL_IMX556_HmaxOf(longest));
}

int32_t SAL_IMX556_CalculateMinHMAX(SAL_Context* ctx, uint64_t bandwidth_limit) {
  static constexpr const char* kFn = "SAL_IMX556_CalculateMinHMAX";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  const uint32_t alpha = AlphaOf(ctx);
  const uint32_t threshold = WideAlpha(ctx) ? SAL_IMX556_MIN_HMAX_WIDE : SAL_IMX556_MIN_HMAX;
  // The caller's limit can tighten the built-in cap but not raise it, so passing a very large
  // limit means the cap alone applies.
  const uint64_t cap = std::min(bandwidth_limit, SAL_IMX556_BANDWIDTH_CAP);
  // Starts from the longest line, which stays the answer when no candidate passes. The divisors
  // run downwards, so candidates grow and the first one accepted is the shortest. With an alpha of
  // 6000 and a threshold of 1400, n = 5 would give 1200 and be skipped, while n = 4 gives 1500 and
  // is tested.
  uint32_t chosen = alpha;
  for (uint32_t n = SAL_IMX556_HMAX_DIVISORS; n >= 1; --n) {
    const uint32_t candidate = alpha / n;
    if (candidate < threshold) continue;
    const float line_period = LinePeriodOf(candidate);
    uint64_t bandwidth = 0;
    int32_t r = Expect(
        SAL_IMX556_Calculate_bandwidth_bps_from_line_period(ctx, &bandwidth, line_period), kFn,
        __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    float fps = 0.0f;
    r = Expect(SAL_IMX556_Calculate_fps_from_line_period(ctx, &fps, 1, line_period), kFn,
               __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    // Both limits are strict: a candidate that exactly reaches the frame rate ceiling or the
    // bandwidth cap is passed over for the next longer line.
    if (fps < SAL_IMX556_FPS_CEILING && bandwidth < cap) {
      chosen = candidate;
      break;
    }
  }
  // Stores the new lower limit as a side effect. SAL_IMX556_SetAcquisitionFrameRate and
  // SAL_IMX556_SetAcquisitionTimingMode later take this value as the line period in frame rate
  // limit mode, so a call with a different bandwidth limit changes what they use.
  ctx->definition.SensorLinePeriod.min = LinePeriodOf(chosen);
  return static_cast<int32_t>(chosen);
}

int32_t SAL_IMX556_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx,
                                                            float* calculated_line_period_us,
                                                            uint64_t bandwidth_bps) {
  static constexpr const char* kFn = "SAL_IMX556_Calculate_line_period_from_bandwidth_bps";
  int32_t r =
      GuardCalculator(ctx, calculated_line_period_us, "calculated_line_period_us", kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // These two calls do more than calculate: they overwrite the maximum and minimum of the
  // SensorLinePeriod feature. Asking for a line period therefore also moves the accepted range,
  // while the current value stays as it is.
  const int32_t longest = SAL_IMX556_CalculateMaxHMAX(ctx);
  if (longest < 0) return Expect(longest, kFn, __LINE__);
  const int32_t shortest = SAL_IMX556_CalculateMinHMAX(ctx, bandwidth_bps);
  if (shortest < 0) return Expect(shortest, kFn, __LINE__);
  // Recalculates the bandwidth of the chosen line. A candidate accepted by the search lies
  // strictly below the limit, so the limit can be smaller than this only when the search fell back
  // to alpha.
  uint64_t needed = 0;
  r = Expect(SAL_IMX556_Calculate_bandwidth_bps_from_line_period(
                 ctx, &needed, LinePeriodOf(static_cast<uint32_t>(shortest))),
             kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // Either the shortest admissible line period or the longest; nothing in
  // between.
  *calculated_line_period_us = LinePeriodOf(
      static_cast<uint32_t>(bandwidth_bps < needed ? longest : shortest));
  return GC_ERR_SUCCESS;
}

// ---- integration counts ----

int32_t SAL_IMX556_CalculateIntg(SAL_Context* ctx, uint32_t* count, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX556_CalculateIntg";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_CalculateIntg\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (count == nullptr) return SAL_Kit_ArgumentZero(kFile, "count", kFn, __LINE__);
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t hmax = SAL_IMX556_HmaxOf(d.SensorLinePeriod.value);
  const uint32_t alpha = AlphaOf(ctx);
  const uint32_t alpha_lines = SAL_IMX556_AlphaLines(alpha, hmax);
  // The exposure in counts, less what the AlphaLines already cover beyond
  // alpha.
  const double counts = static_cast<double>(exposure_us / SAL_IMX556_COUNT_US);
  // Alpha lines cover whole lines, so they can integrate longer than alpha; that surplus is taken
  // off the request. With 8 alpha lines, an hmax of 1000 and an alpha of 7500 the surplus is 500,
  // so 3100 requested counts leave 2600. A request shorter than the surplus is clamped to 0.
  double d_counts = counts - (static_cast<double>(alpha_lines) * static_cast<double>(hmax) -
                              static_cast<double>(alpha));
  if (d_counts < 0.0) d_counts = 0.0;
  // Rounds to the nearest whole line and returns to counts: 2600 counts at an hmax of 1000 become
  // 3 lines, or 3000. An hmax of 0 gives 0 instead of a division by zero.
  uint32_t result =
      hmax != 0 ? static_cast<uint32_t>(d_counts / static_cast<double>(hmax) + 0.5) * hmax : 0u;
  const SAL_IMX556_ModulationRow* row =
      SAL_IMX556_ModulationRowFor(static_cast<uint32_t>(d.TofModulationFrequency.value));
  // The minimum of the modulation row is applied after the rounding, so a count raised here need
  // not be a multiple of hmax.
  if (row != nullptr && result < row->min_count) result = row->min_count;
  *count = result;
  return GC_ERR_SUCCESS;
}

float SAL_IMX556_CalculateExposureFromIntg(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_IMX556_CalculateExposureFromIntg";
  if (ctx == nullptr) {
    (void)SAL_Kit_CtxZero(kFile, kFn, __LINE__);
    return 0.0f;
  }
  const uint32_t hmax = SAL_IMX556_HmaxOf(ctx->definition.SensorLinePeriod.value);
  const uint32_t alpha = AlphaOf(ctx);
  const uint32_t alpha_lines = SAL_IMX556_AlphaLines(alpha, hmax);
  // The reverse of SAL_IMX556_CalculateIntg: the surplus of the alpha lines is added back. With 8
  // alpha lines, an hmax of 1000 and an alpha of 7500, a count of 3000 stands for 3500 counts of
  // exposure. The line period comes from the definition, so it must be stored before this is
  // called.
  const uint32_t counts = alpha_lines * hmax + count - alpha;
  const float exposure = static_cast<float>(counts) * SAL_IMX556_COUNT_US;
  // The one-phase frame period with phase 1's exposure bounds it.
  float one_phase = 0.0f;
  (void)SAL_IMX556_CalculateCurrentFramePeriod(ctx, hmax, alpha_lines, SAL_IMX556_MicroLines(hmax),
                                               1, SubVblkFor(PhaseCount(ctx)), 0, &one_phase);
  // The limit depends on the cached exposure of the first phase, which is part of the one-phase
  // period, and not just on the count passed in.
  const float ceiling = SAL_IMX556_EXPOSURE_SHARE * one_phase;
  return exposure > ceiling ? ceiling : exposure;
}

// ---- timing registers and the bridge ----

int32_t SAL_IMX556_SetHMAXvalue(SAL_Context* ctx, uint32_t hmax) {
  static constexpr const char* kFn = "SAL_IMX556_SetHMAXvalue";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetHMAXvalue: HMAX %d\n", static_cast<int>(hmax));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  // The hold is set before HMAX is split over two registers, so that the sensor does not take up a
  // half-written value.
  int32_t r = WriteSensor(ctx, SAL_IMX556_REG_HOLD, 1, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_HMAX_LOW, hmax & 0xFF, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The high register takes six bits, so HMAX is limited to 14 bits in total. An HMAX of 5000 is
  // 0x1388 and is written as 0x88 low and 0x13 high; bits above the fourteenth are dropped.
  r = WriteSensor(ctx, SAL_IMX556_REG_HMAX_HIGH, (hmax >> 8) & 0x3F, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // With keep_register_hold set, the hold stays on after a successful write so that further
  // registers can join the same update. Whoever set the flag then has to release the hold.
  if (ctx->keep_register_hold != 0) return GC_ERR_SUCCESS;
  return WriteSensor(ctx, SAL_IMX556_REG_HOLD, 0, kFn, __LINE__);
}

namespace {

// A 32-bit value into four registers, the least significant byte at
// `last` and the most significant three addresses below it.
[[nodiscard]] int32_t WriteWordDescending(SAL_Context* ctx, uint32_t last, uint32_t value, const char* function,
                            int line) {
  // For 0x01020304, the byte 04 goes to last, 03 to last - 1, 02 to last - 2 and 01 to last - 3.
  // The first failing write ends the loop, leaving the bytes already sent in place.
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t r = WriteSensor(ctx, last - i, (value >> (8 * i)) & 0xFF, function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// The timing registers of one timing update, in the sensor's order.
[[nodiscard]] int32_t WriteTimingRegisters(SAL_Context* ctx, uint32_t hmax, uint32_t sub_vblk,
                             uint32_t alpha_lines, uint32_t micro_lines, uint32_t micr_lnum) {
  static constexpr const char* kFn = "SAL_IMX556_UpdateSensorTimings";
  int32_t r = Expect(SAL_IMX556_SetHMAXvalue(ctx, hmax), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // There is one sub_vblk register per phase at consecutive addresses; the limit keeps a larger
  // phase count from writing past them.
  const uint32_t phases = std::min(PhaseCount(ctx), SAL_IMX556_MAX_PHASES);
  for (uint32_t i = 0; i < phases; ++i) {
    r = WriteSensor(ctx, SAL_IMX556_REG_SUB_VBLK + i, sub_vblk, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteSensor(ctx, SAL_IMX556_REG_ALPHA_LOW, alpha_lines & 0xFF, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_ALPHA_HIGH, (alpha_lines >> 8) & 0xFF, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_MICRO_LINES, micro_lines, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // Phase 1's exposure re-evaluated for the new line period.
  SAL_CameraDefinition& d = ctx->definition;
  const float first = SAL_IMX556_CachedExposure(ctx, 0) * SAL_IMX556_COUNTS_PER_US;
  const float exposure = SAL_IMX556_CalculateExposureFromIntg(ctx, static_cast<uint32_t>(first));
  d.TofPhaseExposureTime.value = exposure;
  d.ExposureTime.value = exposure;
  // REG_MICRLNUM is the address of the most significant byte, and the helper expects the least
  // significant one, hence the + 3.
  return WriteWordDescending(ctx, SAL_IMX556_REG_MICRLNUM + 3, micr_lnum, kFn, __LINE__);
}

}  // namespace

// Derives all timing values from the stored line period, phase count and rate, then updates the
// definition, optionally the sensor, and finally the bridge. With write at 0 the sensor registers
// are skipped, but the definition still changes and the bridge request is still sent. The
// readout_mode argument affects just TransportValuesPerPixel; the alpha terms use the mode stored
// in the definition, so callers must keep the two equal.
int32_t SAL_IMX556_UpdateSensorTimings(SAL_Context* ctx, uint32_t readout_mode, uint8_t write) {
  static constexpr const char* kFn = "SAL_IMX556_UpdateSensorTimings";
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const float line_period = d.SensorLinePeriod.value;
  const uint32_t phases = PhaseCount(ctx);
  const uint32_t hmax = SAL_IMX556_HmaxOf(line_period);
  const uint32_t alpha_lines = SAL_IMX556_AlphaLines(AlphaOf(ctx), hmax);
  const uint32_t micro_lines = SAL_IMX556_MicroLines(hmax);
  const uint32_t sub_vblk = SubVblkFor(phases);
  const float unit = SAL_IMX556_LineUnitUs(hmax);

  // Outside the frame rate limit mode these starting values are what goes out: the bridge gets the
  // fixed time for the largest phase count and 0 otherwise, and the sensor gets a micr_lnum of 0.
  uint32_t frame_time =
      phases == SAL_IMX556_MAX_PHASES ? SAL_IMX556_FRAME_TIME_EIGHT_PHASES : 0u;
  uint32_t micr_lnum = 0;
  d.TransportValuesPerPixel.value = readout_mode == SAL_IMX556_READOUT_A_AND_B ? 2u : 1u;
  d.PreciseLinePeriod.value = line_period;

  if (d.AcquisitionTimingMode.value == SAL_IMX556_TIMING_FRAME_RATE_LIMIT) {
    // At most 240 phase images per second.
    if (phases != 0 &&
        static_cast<float>(phases) * d.AcquisitionFrameRate.value > SAL_IMX556_PHASE_IMAGES_PER_S) {
      d.AcquisitionFrameRate.value = SAL_IMX556_PHASE_IMAGES_PER_S / static_cast<float>(phases);
    }
    // Must follow the limiting above, because Get_MicrLnum reads the rate from the definition.
    micr_lnum = SAL_IMX556_Get_MicrLnum(ctx, hmax);
    const float requested = static_cast<float>(micr_lnum + micro_lines) * unit;
    float natural = 0.0f;
    r = Expect(SAL_IMX556_CalculateCurrentFramePeriod(ctx, hmax, alpha_lines, micro_lines, phases,
                                                      sub_vblk, 0, &natural),
               kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    // The natural period includes one sub_vblk for each phase; one of them is taken off before the
    // comparison with the requested period.
    natural -= static_cast<float>(sub_vblk) * unit;
    if (requested > natural) {
      // Adding 0.99 before the cast rounds up nearly every fraction: a gap of 250.3 us becomes
      // 251. When the natural period is already as long as the request, frame_time keeps its
      // starting value.
      frame_time = static_cast<uint32_t>(static_cast<double>(requested - natural) + 0.99) +
                   SAL_IMX556_FRAME_TIME_EXTENSION;
    }
  }

  // This rate includes the cached exposures, unlike the one used for bandwidth. A failure here
  // does not stop the update; the previous MaxTheoreticalFrameRate simply stays.
  float fps = 0.0f;
  if (SAL_IMX556_Calculate_fps_from_line_period(ctx, &fps, 0, line_period) == GC_ERR_SUCCESS) {
    d.MaxTheoreticalFrameRate.value = fps;
  }

  if (write) {
    r = WriteTimingRegisters(ctx, hmax, sub_vblk, alpha_lines, micro_lines, micr_lnum);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Older bridge firmware fails request 88 without meaning it.
  r = SAL_IMX556_BridgeWord(ctx, SAL_IMX556_REQ_FRAME_TIME, frame_time);
  if ((ctx->DAL_context->cx3_feature_flags & SAL_IMX556_FLAG_REPORT_FRAME_TIME) != 0) {
    return Expect(r, kFn, __LINE__);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_UpdateMIPIconfiguration(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX556_UpdateMIPIconfiguration";
  const int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // Time to send one row over the MIPI link, from the row's width and storage bits. It depends on
  // the stored width and pixel format, so it has to be calculated again after either changes. The
  // same time is passed for both duration arguments.
  const float row_us = static_cast<float>(d.Width.value * StorageBits(d.PixelFormat.value)) /
                       SAL_IMX556_MIPI_BITS_PER_US;
  return Expect(SAL_MIPI_CX3_Configuration(ctx, SAL_IMX556_MIPI_CLOCK, SAL_IMX556_MIPI_LANES,
                                           row_us, row_us, SAL_IMX556_MIPI_TIMING_FIRST,
                                           SAL_IMX556_MIPI_TIMING_SECOND),
                kFn, __LINE__);
}

// ---- line period, frame rate, timing mode ----

int32_t SAL_IMX556_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us) {
  static constexpr const char* kFn = "SAL_IMX556_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetSensorLinePeriod: %f\n", line_period_us);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_FeatureRangeF32& lp = ctx->definition.SensorLinePeriod;
  // A value that is too short is raised to the minimum with a warning, while one that is too long
  // is refused. The two sides differ, so callers may ask for 0 to get the fastest line.
  if (line_period_us < lp.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX556_SetSensorLinePeriod Warning: Line period %fus was limited by min: %fus \n",
           line_period_us, lp.min);
    line_period_us = lp.min;
  }
  // A value above the maximum by no more than the slack is accepted and stored as given, not
  // pulled back to the maximum.
  if (line_period_us > lp.max + SAL_IMX556_LINE_PERIOD_SLACK_US) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX556_SetSensorLinePeriod ERROR: Line period %fus is out of range (%fus, %fus)\n",
           line_period_us, lp.min, lp.max);
    return GC_ERR_INVALID_VALUE;
  }
  // Stored before the update because SAL_IMX556_UpdateSensorTimings takes the line period from the
  // definition. If the update then fails, the new value remains stored.
  lp.value = line_period_us;
  return Expect(SAL_IMX556_UpdateSensorTimings(ctx, ctx->definition.TofReadoutMode.value, 1), kFn,
                __LINE__);
}

int32_t SAL_IMX556_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  static constexpr const char* kFn = "SAL_IMX556_SetAcquisitionFrameRate";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;
  // The rate is stored without a range check. In frame rate limit mode the timing update lowers it
  // when the phase images would exceed their limit, and a rate of 0 or less counts there as no
  // request.
  d.AcquisitionFrameRate.value = fps;
  if (d.AcquisitionTimingMode.value == SAL_IMX556_TIMING_FRAME_RATE_LIMIT) {
    // The shortest line leaves the most room for the requested rate; the timing update then
    // stretches the frame with micr_lnum and the bridge's frame time instead of with longer lines.
    d.SensorLinePeriod.value = d.SensorLinePeriod.min;
  }
  return Expect(SAL_IMX556_SetTofReadoutMode(ctx, d.TofReadoutMode.value), kFn, __LINE__);
}

int32_t SAL_IMX556_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX556_SetAcquisitionTimingMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetAcquisitionTimingMode Value:%d \n", static_cast<int>(mode));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (mode != SAL_IMX556_TIMING_FREE_RUN && mode != SAL_IMX556_TIMING_FRAME_RATE_LIMIT) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_SetAcquisitionTimingMode ERROR: invalid timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Entering the limit mode replaces the current line period with the minimum. Going back to free
  // run does not restore the earlier one, so the short line stays until a new period is set.
  if (mode == SAL_IMX556_TIMING_FRAME_RATE_LIMIT) {
    d.SensorLinePeriod.value = d.SensorLinePeriod.min;
  }
  // The mode must be stored before the timing update, which reads it from the definition to decide
  // whether to stretch the frame.
  d.AcquisitionTimingMode.value = mode;
  return Expect(SAL_IMX556_UpdateSensorTimings(ctx, d.TofReadoutMode.value, 1), kFn, __LINE__);
}
