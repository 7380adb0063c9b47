#include "kvApi/kv3AutoExposure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3ImageDelivery.h"
#include "kvApi/kv3Modes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// The sums of the sparse mean must stay within 32 bits.
constexpr float kSumBound = 4294967296.0f;
// Whole-frame steps start at 7, window steps at 5; both go up by 2.
constexpr uint32_t kFrameFirstStep = 7;
constexpr uint32_t kWindowFirstStep = 5;
// The least exposure the control sets, in microseconds.
constexpr uint32_t kMinExposure = 10;
// A model of group G delivers unusable images until this frame counter.
constexpr uint32_t kGroupGFirstFrame = 3;
// sin(p x this) is the share of the correction that goes to the exposure.
constexpr double kPriorityAngle = 1.57135;

// The first step from `first` (up by 2) at which (samples / step) x (2^bits
// - 1) does not exceed 2^32, in single precision.
[[nodiscard]] uint32_t StepFor(uint64_t samples, uint32_t bits, uint32_t first) {
  // Samples are at most 16 bits wide; a wider bound would only make the
  // search longer, never the sum safer.
  const float full = std::ldexp(1.0f, static_cast<int>(std::min<uint32_t>(bits, 16))) - 1.0f;
  const float n = static_cast<float>(samples);
  uint32_t step = first;
  while (n / static_cast<float>(step) * full > kSumBound) step += 2;
  return step;
}

[[nodiscard]] uint32_t SampleAt(const void* data, bool wide, uint64_t index) {
  return wide ? static_cast<const uint16_t*>(data)[index]
              : static_cast<const uint8_t*>(data)[index];
}

// What one control step measures and from which image.
struct AeImage {
  const void* data;
  uint32_t sample_bits;  // 8 or 16
  uint32_t bound_bits;   // w of the step bound
  uint32_t width;
  uint32_t height;
  uint32_t line_length;
  bool split_lines;
  double full_scale;     // 2^b - 1 (before the black level), or 0
  uint32_t frame_counter;
};

[[nodiscard]] uint32_t ElapsedMs(DWORD t0) { return static_cast<uint32_t>(GetTickCount() - t0); }

void RunStep(ZTDEVICEHANDLE* handle, kv3API_State* state, const AeImage& image) {
  // 1. The black level.
  uint32_t black = 0;
  if (ztGetBlackLevel(handle, &black) != KV_OK) return;
  // 2. Group-G models start with unusable images.
  if (kv3API_IsGroupG(state->ModelId) && image.frame_counter < kGroupGFirstFrame) return;
  // 3. and 4. The mean over the measuring window.
  const DWORD t0 = GetTickCount();
  const Kv3AeMean measured = kv3API_AeSparseMean(
      image.data, image.sample_bits, image.bound_bits, image.width, image.height,
      image.line_length, state->AeRoiX, state->AeRoiY, state->AeRoiWidth, state->AeRoiHeight,
      image.split_lines);
  // A window without samples has no mean: leave exposure and gain.
  if (!measured.valid) return;
  double m = measured.mean - static_cast<double>(black);
  // 5. Full scale above black.
  const double full = image.full_scale > 0 ? image.full_scale - black : 0.0;
  // 6.
  KV_LOG(KV_DL_TRACE, "0 %d\n", static_cast<int>(ElapsedMs(t0)));
  // 7. The divisor.
  double divisor = 0;
  if (m < 0) {
    m = 1;
    divisor = 100;
  } else if (m == 0) {
    KV_LOG(KV_DL_TRACE, "AutomaticAEAG error: fMeanValue is zero\n");
    return;
  } else {
    divisor = 100 * m;
  }
  // 8. The ratio of the target to the mean, with its dead band.
  const double r = static_cast<double>(state->AeAgLevel) * full / divisor;
  if (r > 0.9 && r < 1.1) return;
  // A target at or below black (level 0, or a black level at full scale) has
  // no exposure or gain to reach it.
  if (!(r > 0) || !std::isfinite(r)) return;
  // 9. Near saturation the correction starts from the least gain.
  const double g = state->Gain;
  const double g0 = m >= 0.9 * full ? static_cast<double>(state->GainMin) : g;
  // 10.
  KV_LOG(KV_DL_TRACE, "Ratio %f mean %f\n", r, m);
  // 11. The gain range and its offset.
  float gmin = 0;
  float gmax = 0;
  uint32_t steps = 0;
  uint32_t base = 0;
  if (ztGetGainInfo(handle, &gmin, &gmax, &steps, &base) != KV_OK) return;
  state->GainMax = gmax;
  state->GainMin = gmin > 0 ? gmin : 0.0f;
  const double off =
      steps != 0 ? static_cast<double>(base) * (static_cast<double>(gmax) - gmin) / steps : 0.0;
  // 12. Linear gain and the exposure-gain product.
  const double e = state->Exposure;
  const double p_lin = std::pow(10.0, (g0 + off) / 10.0);
  double eg = e * p_lin;
  const double ae_max = state->AeMaxExposure;
  const double ag_max = state->AgMaxGain;
  // 13. The split of the correction between exposure and gain.
  const float priority = state->ExposurePriority;
  double e_new = e;
  double g_new = g0;
  if (priority == 1.0f) {
    // r x EG / P, which is r x E: taken directly so that the division does
    // not truncate an exact product one below.
    e_new = std::trunc(r * e);
    g_new = g0;
  } else if (priority == 0.0f) {
    e_new = e;
    g_new = g0 + 20.0 * std::log10(r);
  } else {
    const double q = std::sin(static_cast<double>(priority) * kPriorityAngle);
    const double fe = std::pow(10.0, q * q * std::log10(r));
    g_new = 10.0 * std::log10((r / fe) * (r / fe) * p_lin) - off;
    const double ec = std::trunc(e * fe);
    if (ec > ae_max) {
      e_new = ae_max;
      if (g_new > ag_max) {
        g_new = ag_max;
      } else {
        const double eg2 = ae_max * p_lin;
        g_new = 10.0 * std::log10(r * r * eg2 / ae_max) - off;
        eg = eg2;
      }
    } else if (g_new > ag_max) {
      g_new = ag_max;
      const double p_max = std::pow(10.0, (off + ag_max) / 10.0);
      eg = e * p_max;
      e_new = std::trunc(r * e);  // r x EG / 10^((off + AgMaxGain) / 10)
    } else {
      e_new = ec;
    }
  }
  // 14. Limits.
  e_new = std::max(std::min(e_new, ae_max), static_cast<double>(kMinExposure));
  if (gmax < state->AgMaxGain) state->AgMaxGain = gmax;
  g_new = std::max(std::min(g_new, static_cast<double>(state->AgMaxGain)),
                   static_cast<double>(gmin));
  const auto exposure = static_cast<uint32_t>(e_new);
  const auto gain = static_cast<float>(g_new);
  // 15.
  KV_LOG(KV_DL_TRACE, "EG %f Exp %d(%d) Gain %f(%f) mode %d\n", eg, static_cast<int>(exposure),
         static_cast<int>(state->Exposure), static_cast<double>(gain), g,
         static_cast<int>(state->SensorMode));
  // 16. and 17. The camera calls; what was set before a failure stays.
  if (gain != state->Gain) {
    if (ztSetGainAsync(handle, gain) != KV_OK) return;
    state->Gain = gain;
  }
  if (exposure != state->Exposure) {
    if (ztSetExposure(handle, exposure) != KV_OK) return;
    state->Exposure = ztGetExposure(handle);
    if (exposure == state->AeMaxExposure) state->AeMaxExposure = state->Exposure;
  }
  // 18.
  KV_LOG(KV_DL_TRACE, "1 %d\n", static_cast<int>(ElapsedMs(t0)));
}

}  // namespace

Kv3AeMean kv3API_AeSparseMean(const void* data, uint32_t sample_bits, uint32_t bound_bits,
                              uint32_t width, uint32_t height, uint32_t line_length,
                              uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                              bool split_lines) {
  Kv3AeMean result{false, 0.0, 0, 0, 0};
  if (data == nullptr || (sample_bits != 8 && sample_bits != 16)) return result;
  const bool wide = sample_bits == 16;
  // The data holds `height` lines of `line_length` samples; the image's
  // width never reaches past a line.
  const uint64_t lines = height;
  const uint64_t columns = std::min(width, line_length);
  if (w == width && h == height) {
    const uint64_t n = static_cast<uint64_t>(width) * height;
    result.step = StepFor(n, bound_bits, kFrameFirstStep);
    const uint64_t readable = std::min<uint64_t>(n, lines * line_length);
    const uint64_t divisor = readable / result.step;
    if (divisor == 0) return result;
    uint64_t count = 0;
    for (uint64_t index = 0; index < readable; index += result.step) {
      result.sum += SampleAt(data, wide, index);
      ++count;
    }
    result.count = static_cast<uint32_t>(count);
    result.mean = static_cast<double>(result.sum / divisor);
    result.valid = true;
    return result;
  }
  result.step = StepFor(static_cast<uint64_t>(w) * h, bound_bits, kWindowFirstStep);
  // The window clamped to the image.
  const uint64_t x_end = std::min<uint64_t>(static_cast<uint64_t>(x) + w, columns);
  const uint64_t y_end = std::min<uint64_t>(static_cast<uint64_t>(y) + h, lines);
  uint64_t count = 0;
  for (uint64_t row = y; row < y_end; ++row) {
    const uint64_t line = row * line_length;
    if (split_lines) {
      const uint64_t half = line_length / 2;
      const uint64_t end = std::min<uint64_t>((static_cast<uint64_t>(x) + w) / 2, columns / 2);
      for (uint64_t col = x / 2; col < end; col += result.step) {
        result.sum += SampleAt(data, wide, line + col);
        result.sum += SampleAt(data, wide, line + half + col);
        count += 2;
      }
    } else {
      for (uint64_t col = x; col < x_end; col += result.step) {
        result.sum += SampleAt(data, wide, line + col);
        ++count;
      }
    }
  }
  if (count == 0) return result;
  result.count = static_cast<uint32_t>(count);
  result.mean = static_cast<double>(result.sum) / static_cast<double>(count);
  result.valid = true;
  return result;
}

void AutomaticAEAG(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame, kv3API_State* state,
                   uint32_t sample_bits, uint32_t split_lines) {
  if (frame == nullptr || state == nullptr) return;
  double full_scale = 0;
  if (sample_bits == 16) {
    full_scale = std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(frame->data_bits, 32))) - 1;
  } else if (sample_bits == 8) {
    full_scale = 255;
  }
  const AeImage image{frame->data,        sample_bits > 8 ? 16u : 8u,   sample_bits,
                      frame->width,       frame->height,                frame->line_length,
                      split_lines != 0,   full_scale,                   frame->frame_counter};
  RunStep(handle, state, image);
}

void AutomaticAEAG(ZTDEVICEHANDLE* handle, const Kv3ProcessRequest* request,
                   kv3API_State* state, uint32_t frame_counter) {
  if (request == nullptr || state == nullptr) return;
  const uint32_t bits = kv3API_BitsOfPixelFormat(request->source_format);
  // A source format of unknown depth has no full scale to aim at.
  if (bits == 0) return;
  const void* data =
      (request->flags & kKv3ProcessSecondData) != 0 ? request->second_data : request->data;
  const AeImage image{data,
                      bits > 8 ? 16u : 8u,
                      bits,
                      request->transport_width,
                      request->transport_height,
                      request->transport_width,
                      false,
                      std::ldexp(1.0, static_cast<int>(bits)) - 1,
                      frame_counter};
  RunStep(handle, state, image);
}
