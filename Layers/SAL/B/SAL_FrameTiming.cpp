// Frame-time model, bandwidth ceiling and frame-period limit.
#include "Layers/SAL/B/SAL_FrameTiming.h"

#include <algorithm>
#include <cmath>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"

uint32_t SAL_FramePeriodLimitRegisterValue(float rate) {
  if (!(rate >= SAL_FRAME_RATE_LIMIT_MIN)) {
    rate = SAL_FRAME_RATE_LIMIT_MIN;
  }
  // One step is 4 ns, so the period in nanoseconds is divided by four: 100 frames per second give
  // 10000000 ns and 2500000 steps. The lower bound on the rate keeps the result within 32 bits; a
  // rate above 250000000 truncates to 0, the value that lifts the limit.
  const double steps = 1000000000.0 / static_cast<double>(rate) * 0.25;
  return static_cast<uint32_t>(steps);
}

SAL_FrameRateProgram SAL_ChooseFrameRateProgram(uint32_t timing_mode, float requested,
                                                float ceiling) {
  SAL_FrameRateProgram p{false, requested, false};
  if (timing_mode != SAL_TIMING_FREE_RUN) {
    if (ceiling > 0.0f && requested > ceiling) {
      p.rate = ceiling;
      p.limited_by_ceiling = true;
    }
    return p;
  }
  // The request plays no part in free run: a ceiling of 90 programs 90 even when 30 was asked for.
  if (ceiling > 0.0f) {
    p.rate = ceiling;
    p.limited_by_ceiling = true;
  } else {
    p.lift_limit = true;
    p.rate = 0.0f;
  }
  return p;
}

float SAL_ImageSizeBytes(uint32_t width, uint32_t height, uint32_t bits_per_pixel) {
  // The cast on the first factor makes the whole product a double; in 32-bit arithmetic large
  // dimensions would wrap.
  return static_cast<float>(static_cast<double>(width) * height * bits_per_pixel * 0.125);
}

float SAL_HighFpsCorrectionFactor(float rate, float boundary, float ratio) {
  double k = ratio;
  // With ratio 0.9 and boundary 100, a rate of 50 has share 0.5 and gives 0.45 + 0.5 = 0.95; at
  // the boundary the blend meets the plain ratio.
  if (boundary > 0.0f && rate < boundary) {
    const double share = static_cast<double>(rate) / boundary;
    k = k * share + (1.0 - share);
  }
  return static_cast<float>(k);
}

namespace {

// Frame-rate modes: the requested rate, capped by the sensor timing.
float EstimateInFrameRateMode(SAL_CameraDefinition& def) {
  double f = def.AcquisitionFrameRate.value;
  if (def.TofMultiplePhasesInBuffer.value == 0 && def.TofPhasesCount.value != 0) {
    f *= def.TofPhasesCount.value;
  }
  const double r = def.MaxTheoreticalFrameRate.value;
  const float answer = static_cast<float>((f > r && r > 0) ? r : f);
  // Without a positive sensor rate the divisions below have no meaning, so the record's timing
  // values stay as they were.
  if (r <= 0) {
    return answer;
  }
  const double p = def.PreciseLinePeriod.value;
  double lines = 0;
  if (p > 0) {
    // Microseconds per frame over microseconds per line: 100 frames per second at 10 us give 1000
    // whole lines. The clamp on the next line keeps the conversion to uint32_t defined.
    lines = std::floor(1000000.0 / (r * p));
    lines = std::min(lines, 4294967295.0);
  }
  def.CalculatedLinePeriod.value = static_cast<float>(p);
  def.CalculatedFrameTime.value = static_cast<float>(1000.0 / r);
  def.LinesPerFrame.value = static_cast<uint32_t>(lines);
  def.CalculatedReadOutTime.value =
      static_cast<float>(def.LinesPerFrame.value * p / 1000.0);
  return answer;
}

}  // namespace

float SAL_EstimateFrameRate(SAL_CameraDefinition& def, uint32_t bits_per_pixel,
                            int64_t link_limit) {
  if (def.AcquisitionTimingMode.value != SAL_TIMING_FREE_RUN) {
    return EstimateInFrameRateMode(def);
  }
  if (def.ImageSizeBytes.value == 0.0f) {
    def.ImageSizeBytes.value =
        SAL_ImageSizeBytes(def.Width.value, def.Height.value, bits_per_pixel);
  }

  const double m = def.TransportValuesPerPixel.value == 0 ? 1.0
                                                           : def.TransportValuesPerPixel.value;
  const double s = def.ImageSizeBytes.value;
  const double l = static_cast<double>(link_limit);
  double r = def.MaxTheoreticalFrameRate.value;

  // 1. Throughput at the sensor's rate, limited by the link.
  double t = r * s;
  if (l > 0 && t > l) {
    // Scales the rate to the link: 100 frames of 20 MB need 2 GB/s, so a 1 GB/s link leaves 50.
    // The lowered rate goes back into the record, where SAL_LimitedFrameRate reads it too.
    r *= l / t;
    def.MaxTheoreticalFrameRate.value = static_cast<float>(r);
    t = l;
  }
  if (t == 0) {
    t = l;
  }
  if (!(t > 0)) {
    return 0.0f;
  }

  // 2. and 3. Lines and line period.
  const double image_lines = m * def.Height.value;
  const double n = def.LinesPerFrame.value != 0 ? def.LinesPerFrame.value : image_lines;
  double p = def.PreciseLinePeriod.value;
  if (!(p > 0)) {
    // Seconds per image turned into microseconds and shared among the lines: 20 MB at 2 GB/s take
    // 10000 us, or 10 us for each of 1000 lines.
    p = image_lines > 0 ? s * 1000.0 / t * 1000.0 / image_lines : 0.0;
  }

  // 4. and 5. Read-out, exposure, overhead and frame time (milliseconds).
  double ro = p * n / 1000.0;
  const double e = def.ExposureTime.value / 1000.0;
  const double fot = def.PreciseFOT.value;
  const double o = std::fabs(fot) / 1000.0;
  // The sign of PreciseFOT places the overhead. With read-out 10 ms, exposure 8 ms and overhead 1
  // ms, a positive value gives 10 + 1 = 11 ms, a negative one max(10, 9) = 10 ms.
  double ft = fot > 0 ? std::max(ro, e) + o : std::max(ro, e + o);
  if (!(ft > 0)) {
    return 0.0f;
  }
  double rate = 1000.0 / ft;

  // 6. High-frame-rate correction.
  const double boundary = def.CamCalcHighFpsCorrectionBoundary.value;
  if (boundary > 0) {
    const double k = SAL_HighFpsCorrectionFactor(static_cast<float>(rate),
                                                 static_cast<float>(boundary),
                                                 def.CamCalcHighFpsCorrectionRatio.value);
    if (k > 0) {
      ft /= k;
      ro /= k;
      p /= k;
      rate = 1000.0 / ft;
    }
  }

  // 8. The stored values are those before the link cap of step 7.
  def.CalculatedLinePeriod.value = static_cast<float>(p);
  def.CalculatedReadOutTime.value = static_cast<float>(ro);
  def.CalculatedFrameTime.value = static_cast<float>(ft);

  // 7. Link cap.
  if (l > 0 && s * rate > l) {
    return static_cast<float>(rate * l / (s * rate));
  }
  return static_cast<float>(rate);
}

float SAL_LimitedFrameRate(const SAL_CameraDefinition& def, int64_t link_limit) {
  const double r = def.MaxTheoreticalFrameRate.value;
  const double s = def.ImageSizeBytes.value;
  const double l = static_cast<double>(link_limit);
  double t = r * s;
  if (l > 0 && t >= l) {
    t = l;
  }
  // Without a known image size or throughput the sensor rate itself is the answer, which also
  // avoids a division by zero.
  double rate = (t > 0 && s > 0) ? t / s : r;
  const double cap = def.AcquisitionFrameRate.max;
  if (cap > 0 && rate > cap) {
    rate = cap;
  }
  return static_cast<float>(rate);
}
