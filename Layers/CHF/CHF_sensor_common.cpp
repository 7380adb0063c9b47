/*
 * Turns a link throughput limit in bytes per second into sensor timing, and sensor timing back
 * into frame rates and throughput. The sensor type selects a class, which decides whether clock
 * frequency, line period or a frame rate cap carries the limit. The limit and its mode are stored
 * in the context, while the calculations share the camera definition of the sensor context and
 * also write results into it. Initialisation switches the limit off and stores the interface
 * maximum; later writes of size or format features reapply the limit through the after-write
 * event. The fill function publishes the functions as handlers.
 */
#include "Layers/CHF/CHF_sensor_common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/CHF/CHF_Log.h"
#include "Layers/CHF/CHF_common.h"
#include "Layers/CHF/CHF_units_access.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_FrameTiming.h"

// ---- sensor classes and interface limits ----

CHF_SensorClass CHF_ClassifySensor(uint32_t sensor_type) {
  // An unlisted type from 4 to 74 falls to LinePeriod, and one outside that range is Unsupported:
  // 5 and 46 are LinePeriod, 3 and 75 are Unsupported. A new type in the range that needs other
  // timing must be listed here, or it is handled by line period without notice.
  switch (sensor_type) {
    case 6: case 7: case 8: case 9:
      return CHF_SensorClass::ClockFrequency;
    case 16: case 37: case 38:
      return CHF_SensorClass::BandwidthBased;
    case 61:
      return CHF_SensorClass::OwnCalculators;
    case 32: case 59: case 60:
      return CHF_SensorClass::OwnLinePeriodCalc;
    case 10: case 13: case 17: case 18: case 20: case 21: case 23: case 26: case 27:
    case 28: case 31: case 33: case 34: case 35: case 36: case 44: case 51: case 62:
      return CHF_SensorClass::Unsupported;
    default:
      return (sensor_type < 4 || sensor_type > 74) ? CHF_SensorClass::Unsupported
                                                   : CHF_SensorClass::LinePeriod;
  }
}

namespace {

// Models of interface type 7 whose link carries twice the type's rate.
constexpr std::array<uint32_t, 6> kDoubleLinkModels = {914, 915, 1043, 1044, 1796, 1799};

}  // namespace

uint64_t CHF_LinkThroughputMaximum(uint32_t interface_type, uint32_t model_id) {
  uint64_t maximum = 0;
  switch (interface_type) {
    case 1: case 4: case 6: maximum = 2000000000ull; break;
    case 2: case 9: maximum = 8000000000ull; break;
    case 3: case 7: maximum = 1000000000ull; break;
    case 5: maximum = 396000000ull; break;
    case 8: maximum = 4000000000ull; break;
    // Zero marks an interface type without a maximum; CHF_GetDeviceLinkThroughputLimit_Max turns
    // it into an error.
    default: return 0;
  }
  // Rates are bytes per second. Interface type 7 with model 915 gives 1000000000 * 2 = 2000000000;
  // with a model outside the list it stays 1000000000.
  if (std::find(kDoubleLinkModels.begin(), kDoubleLinkModels.end(), model_id) !=
      kDoubleLinkModels.end()) {
    maximum *= 2;
  }
  return maximum;
}

namespace {

// ---- context checks ----

struct Links {
  // Usable only after CheckLinks has returned success for this struct; a failed check can leave
  // one or both pointers null.
  SAL_Context* sal;
  DAL_Context* dal;
};

// The context and, when needed, the sensor and device-access contexts.
[[nodiscard]] GC_ERROR CheckLinks(CHF_Context* ctx, const char* func, Links* links) {
  if (ctx == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_SENSOR_COMMON, "ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->cal_ctx == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_SENSOR_COMMON, "cal_ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Passing null asks for the two context checks alone. The limit and mode setters do this because
  // CHF_SetDeviceLinkThroughputLimitLocal makes the full check itself.
  if (links == nullptr) return GC_ERR_SUCCESS;
  links->sal = CHF_SensorContextOf(ctx);
  if (links->sal == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_SENSOR_COMMON, "sal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  links->dal = CHF_DeviceContextOf(ctx);
  if (links->dal == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_SENSOR_COMMON, "dal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

template <typename T>
[[nodiscard]] GC_ERROR CheckOutput(T* out, const char* func) {
  if (out == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_SENSOR_COMMON, "value", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// The links, then the output.
[[nodiscard]] GC_ERROR CheckLinksOut(CHF_Context* ctx, const char* func, Links* links, const void* out) {
  const GC_ERROR r = CheckLinks(ctx, func, links);
  return r != GC_ERR_SUCCESS ? r : CheckOutput(out, func);
}

// Logs a failure and returns the code unchanged, so it can wrap a call in place. An error that
// climbs through several functions is logged under each name that wraps it, which gives the call
// path in the log.
[[nodiscard]] GC_ERROR Failed(GC_ERROR r, const char* func) {
  if (r != GC_ERR_SUCCESS) CHF_LOG_EXPECTED(CHF_FILE_SENSOR_COMMON, func);
  return r;
}

// Truncation to an unsigned integer that stays defined for any input.
[[nodiscard]] uint64_t TruncU64(double v) {
  // The negated comparison is true for NaN as well as for zero and negative values, none of which
  // may reach the cast below.
  if (!(v > 0)) return 0;
  // As a double this literal rounds to 2^64, so a value that passes the test fits the result type.
  // Casting a larger one would be undefined behaviour; it saturates instead.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Storage bits per pixel of the current format from the pixel-format table;
// 0 for a format the table does not hold.
[[nodiscard]] uint32_t StorageBits(const SAL_Context* sal) {
  return ImageBuffer::GetStorageBitsPerPixel(sal->definition.PixelFormat.value);
}

// Width x Height x storage bits in 32-bit integer arithmetic, / 8.
[[nodiscard]] uint32_t FrameBytes(const SAL_Context* sal) {
  const SAL_CameraDefinition& d = sal->definition;
  // For example 1920 x 1080 at 12 storage bits gives 24883200 bits, so 3110400 bytes. A format
  // that is not in the table has 0 storage bits and so gives 0 bytes.
  return d.Width.value * d.Height.value * StorageBits(sal) / 8u;
}

// A sensor register's value; a camera without the register access reads 0.
[[nodiscard]] GC_ERROR SensorRegister(SAL_Context* sal, uint32_t address, uint32_t* value) {
  *value = 0;
  if (sal->handlers.GetSensorRegister == nullptr) return GC_ERR_SUCCESS;
  return sal->handlers.GetSensorRegister(sal, address, value);
}

// Sensor-layer slots that may be empty in a context under construction.
[[nodiscard]] GC_ERROR SetSensorLinePeriod(SAL_Context* sal, float period) {
  if (sal->handlers.SetSensorLinePeriod == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return sal->handlers.SetSensorLinePeriod(sal, period);
}
// A rate of 0 stands for no cap: the limit setter writes 0 when the limit is off, and
// CHF_GetDeviceLinkThroughput uses the cap only when it is above 0.
[[nodiscard]] GC_ERROR SetBandwidthFrameRateLimit(SAL_Context* sal, float rate) {
  if (sal->handlers.SetAcquisitionFrameRateLimitBandwidthBased == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return sal->handlers.SetAcquisitionFrameRateLimitBandwidthBased(sal, rate);
}
// The slot takes its output before its input, the reverse of this wrapper; the same holds for
// BandwidthFromLinePeriod below.
[[nodiscard]] GC_ERROR LinePeriodFromBandwidth(SAL_Context* sal, uint64_t bandwidth, float* period) {
  if (sal->handlers.CalculateLinePeriodFromBandwidth == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return sal->handlers.CalculateLinePeriodFromBandwidth(sal, period, bandwidth);
}
[[nodiscard]] GC_ERROR BandwidthFromLinePeriod(SAL_Context* sal, float period, uint64_t* bandwidth) {
  if (sal->handlers.CalculateBandwidthFromLinePeriod == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return sal->handlers.CalculateBandwidthFromLinePeriod(sal, bandwidth, period);
}

// ---- throughput of a frame rate, a line period or a frequency ----

float ThroughputFromFrameRate(SAL_Context* sal, float rate, bool keep) {
  // With keep set, MaxTheoreticalFrameRate is left alone; the query for the minimum limit uses
  // this so that the rate of the slowest timing does not replace the stored one.
  if (!keep) sal->definition.MaxTheoreticalFrameRate.value = rate;
  return static_cast<float>(static_cast<double>(FrameBytes(sal)) * rate);
}

// Goes by way of the frame rate: 3110400 bytes per frame at 100 frames per second is 311040000
// bytes per second. The output is written only on success.
[[nodiscard]] GC_ERROR ThroughputFromLinePeriod(CHF_Context* ctx, SAL_Context* sal, float period, bool keep,
                                  float* out) {
  float rate = 0;
  const GC_ERROR r = CHF_CalculateFramerate_From_LinePeriod(ctx, period, &rate);
  if (r != GC_ERR_SUCCESS) return Failed(r, "Get_Throughput_From_Lineperiod");
  *out = ThroughputFromFrameRate(sal, rate, keep);
  return GC_ERR_SUCCESS;
}

[[nodiscard]] GC_ERROR ThroughputFromFrequency(CHF_Context* ctx, SAL_Context* sal, float frequency,
                                 bool keep, float* out) {
  float rate = 0;
  const GC_ERROR r = CHF_CalculateFramerate_From_Frequency(ctx, frequency, &rate);
  if (r != GC_ERR_SUCCESS) return Failed(r, "Get_Throughput_From_Frequency");
  *out = ThroughputFromFrameRate(sal, rate, keep);
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- frame rates of the sensor timing ----

GC_ERROR CHF_CalculateFramerate_From_LinePeriod(CHF_Context* ctx, float line_period,
                                                float* fps) {
  static const char* const kFunc = "CHF_CalculateFramerate_From_LinePeriod";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, fps);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_CameraDefinition& d = l.sal->definition;
  const uint32_t type = DAL_GetAttrSensorType(l.dal);
  // Reset on each call and raised to 2 below where a frame takes two passes over the lines, so a
  // value from an earlier mode does not linger. It is written even when the type is then refused.
  d.TransportValuesPerPixel.value = 1;
  // The frame time is the line count times the line period in microseconds. 1000 lines at 10 us
  // take 10 ms, so 100 frames per second; doubled to 2000 lines the rate is 50, and halved to 500
  // lines it is 200.
  double lines = d.Height.value;
  switch (type) {
    case 4:
      if (d.SensorShutterMode.value != 1) {
        lines = 2.0 * d.Height.value;
        d.TransportValuesPerPixel.value = 2;
      }
      break;
    case 46: case 47: case 48: case 52: case 66: case 67: case 68:
      if (d.DualADCMode.value == 2) {
        lines = 2.0 * d.Height.value;
        d.TransportValuesPerPixel.value = 2;
      }
      break;
    case 69:
      // Integer division, so an odd height drops its last line: 1001 counts as 500.
      lines = d.Height.value / 2u;
      break;
    default:
      break;
  }
  // Types 6 to 9 belong to the ClockFrequency class and would pass the class test, so the range is
  // needed to refuse them here. Their rate comes from CHF_CalculateFramerate_From_Frequency.
  if ((type >= 6 && type <= 10) || CHF_ClassifySensor(type) == CHF_SensorClass::Unsupported) {
    KV_LOG(KV_DL_FATAL, "CHF_CalculateFramerate_From_LinePeriod: Unsupported Sensor Type.\n");
    return GC_ERR_ERROR;
  }
  *fps = static_cast<float>(1.0 / (lines * (line_period / 1000000.0)));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_CalculateFramerate_From_Frequency(CHF_Context* ctx, float frequency, float* fps) {
  static const char* const kFunc = "CHF_CalculateFramerate_From_Frequency";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, fps);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_CameraDefinition& d = l.sal->definition;
  const uint32_t type = DAL_GetAttrSensorType(l.dal);
  const double f = frequency;
  const uint32_t height = d.Height.value;
  double rate = 0;
  double fot_us = 0;
  switch (type) {
    case 6: {
      uint32_t reg = 0;
      r = SensorRegister(l.sal, 82, &reg);
      if (r != GC_ERR_SUCCESS) return r;
      // Sixteen output channels halve the clocks per frame. At 480 MHz, t is 40000000; height 1000
      // then needs 641000 / 2 = 320500 clocks, about 124.8 frames per second.
      const uint32_t div = d.SensorOutputChannelCount.value == 16 ? 2 : 1;
      const double t = f / 12.0;
      rate = 1.0 / ((height * 641u / div) / t);
      // The register adds to a fixed 1282 clocks, with reg / 8 truncated. For reg 8 that is 1 +
      // 640 + 1282 = 1923 clocks, which at t = 40000000 is about 48.1 us.
      fot_us = ((reg / 8u + 80u * reg + 1282u) / t) * 1000000.0;
      break;
    }
    case 7: {
      uint32_t h = height;
      // Binning and decimation of 2 halve the line count once, even when both are set.
      if (d.BinningVertical.value == 2 || d.DecimationVertical.value == 2) h /= 2;
      uint32_t a = 0, b = 0;
      r = SensorRegister(l.sal, 82, &a);
      if (r == GC_ERR_SUCCESS) r = SensorRegister(l.sal, 85, &b);
      if (r != GC_ERR_SUCCESS) return r;
      // Drops the low eight bits of register 82, so a reading of 1280 becomes 5.
      a /= 256u;
      // The time unit in seconds that both results share. With 10 bits, b = 99 and 400 MHz, k is
      // 2.5 us: 1000 lines take 1000 * 2.5 * 0.5 = 1250 us, so 800 frames per second, and a = 5
      // gives 7 * 2.5 = 17.5 us for fot_us.
      const double k = d.SensorBitDepth.value * (static_cast<double>(b) + 1.0) / f;
      rate = 1.0 / (h * k * 0.5);
      fot_us = (a + 2.0) * k * 1000000.0;
      break;
    }
    case 8:
    case 9: {
      uint32_t reg = 0;
      r = SensorRegister(l.sal, 73, &reg);
      if (r != GC_ERR_SUCCESS) return r;
      const uint32_t c = d.SensorOutputChannelCount.value;
      // The tests keep a channel count of 0 out of the integer divisions here and on the next
      // line. Eight channels give g = 258 and q = 4.
      const uint32_t g = c != 0 ? 2064u / c : 0;
      const uint32_t q = c != 0 ? 32u / c : 0;
      const double t = f / d.SensorBitDepth.value;
      // At 600 MHz and 10 bits, t is 60000000; with g = 258 and height 1000 that is 258000 clocks,
      // about 232.6 frames per second. With q = 4 and reg = 16 the next line gives 20 * 129 = 2580
      // clocks, 43 us.
      rate = 1.0 / ((static_cast<double>(g) * height) / t);
      fot_us = ((static_cast<double>(q) + reg) * 129.0 / t) * 1000000.0;
      break;
    }
    default:
      KV_LOG(KV_DL_FATAL, "CHF_CalculateFramerate: Unsupported Sensor Type.\n");
      return GC_ERR_ERROR;
  }
  // A side effect besides the answer: PreciseFOT now belongs to the frequency of this call,
  // whatever frequency the sensor runs at. Failed calls return earlier and leave it unchanged.
  d.PreciseFOT.value = static_cast<float>(fot_us);
  *fps = static_cast<float>(rate);
  return GC_ERR_SUCCESS;
}

// ---- link throughput limit ----

GC_ERROR CHF_SetDeviceLinkThroughputLimitLocal(CHF_Context* ctx, uint64_t value, uint8_t mode) {
  static const char* const kFunc = "CHF_SetDeviceLinkThroughputLimitLocal";
  Links l{};
  GC_ERROR r = CheckLinks(ctx, kFunc, &l);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = l.sal;
  SAL_CameraDefinition& d = sal->definition;

  KV_LOG(KV_DL_TRACE,
         "CHF_SetDeviceLinkThroughputLimit Value:%.0f MegaBytes/sec, transport_format:x%x\n",
         static_cast<double>(value) / 1000000.0, d.PixelFormat.value);
  // Applied before the mode is looked at, so a limit stored while the mode is off obeys this cap
  // too.
  if (DAL_GetAttrControllerType(l.dal) == 3 && value > CHF_CX3_THROUGHPUT_LIMIT) {
    value = CHF_CX3_THROUGHPUT_LIMIT;
    KV_LOG(KV_DL_TRACE,
           "CHF_SetDeviceLinkThroughputLimit Warning: Bandwidth limit is limmitted to %d due "
           "to USB 3.0 CX3 device controller\n",
           static_cast<int>(value));
  }

  const CHF_SensorClass cls = CHF_ClassifySensor(DAL_GetAttrSensorType(l.dal));
  if (mode == 0) {
    // With the limit off the value is only remembered, without a check against the bounds of the
    // sensor, and it stays stored even if the sensor call below fails.
    ctx->link_throughput_limit = value;
    // These two classes get their unlimited timing back here, as a cap of 0 or the shortest line
    // period. For other classes nothing is sent to the sensor.
    if (cls == CHF_SensorClass::BandwidthBased) {
      r = SetBandwidthFrameRateLimit(sal, 0.0f);
    } else if (cls == CHF_SensorClass::OwnCalculators) {
      r = SetSensorLinePeriod(sal, d.SensorLinePeriod.min);
    }
    return Failed(r, kFunc);
  }

  d.ImageSizeBytes.value = SAL_ImageSizeBytes(d.Width.value, d.Height.value, StorageBits(sal));
  const float lp_min = d.SensorLinePeriod.min;
  const float lp_max = d.SensorLinePeriod.max;

  // The line period that carries the limit, checked against the bounds.
  auto apply_line_period = [&](float period) -> GC_ERROR {
    // Written as a negation so that NaN is refused too. A limit of 0 divides to an infinite
    // period, which also ends here. Too long a period is an error because a shorter one would
    // exceed the requested limit.
    if (!(period <= lp_max)) {
      KV_LOG(KV_DL_TRACE,
             "CHF_SetDeviceLinkThroughputLimit Error: Calculated LinePeriod:%.3fus was limited "
             "by max:%.3fus\n",
             period, lp_max);
      return GC_ERR_INVALID_VALUE;
    }
    // A limit above what the sensor can produce is no error: the sensor runs at its shortest
    // period and stays under the limit.
    if (period < lp_min) {
      KV_LOG(KV_DL_TRACE,
             "CHF_SetDeviceLinkThroughputLimit Warning: Calculated LinePeriod:%.3fus was "
             "limited by min:%.3fus\n",
             period, lp_min);
      period = lp_min;
    }
    return Failed(SetSensorLinePeriod(sal, period), kFunc);
  };

  switch (cls) {
    case CHF_SensorClass::ClockFrequency: {
      const float f_max = d.DeviceClockFrequency.max;
      const float f_min = d.DeviceClockFrequency.min;
      float t = 0;
      r = ThroughputFromFrequency(ctx, sal, f_max, false, &t);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      // Throughput is taken as proportional to the clock. If f_max = 480 MHz produces 400 MB/s, a
      // limit of 200 MB/s gives 200 / 400 * 480 = 240 MHz.
      float f = static_cast<float>(static_cast<double>(value) / t * f_max);
      if (f > f_max) {
        KV_LOG(KV_DL_TRACE,
               "CHF_SetDeviceLinkThroughputLimit Warning: Calculated Value:%.3fMHz was limited "
               "by max:%.3fMHz\n",
               f / 1000000.0, f_max / 1000000.0);
        f = f_max;
      }
      // The lower bound is refused rather than clamped, since running at f_min would exceed the
      // limit. The negation also refuses NaN, which passes the upper test untouched.
      if (!(f >= f_min)) {
        KV_LOG(KV_DL_TRACE,
               "CHF_SetDeviceLinkThroughputLimit Warning: Calculated Value:%.3fMHz < %.3fMHz\n",
               f / 1000000.0, f_min / 1000000.0);
        return GC_ERR_INVALID_VALUE;
      }
      r = CHF2FGenTL_SetParamFloat(ctx, CHF_FID_DeviceClockFrequency, f);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      float unused_rate = 0;
      // Called for its side effect. The throughput calculation above left PreciseFOT at the value
      // for f_max; this call replaces it with the one for the chosen frequency.
      r = CHF_CalculateFramerate_From_Frequency(ctx, f, &unused_rate);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      break;
    }
    case CHF_SensorClass::BandwidthBased: {
      float t = 0;
      // The sensor keeps its shortest line period in this class and the frame rate cap alone
      // carries the limit, so both t and base_rate are taken at lp_min.
      r = ThroughputFromLinePeriod(ctx, sal, lp_min, false, &t);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      float base_rate = 0;
      r = CHF_CalculateFramerate_From_LinePeriod(ctx, lp_min, &base_rate);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      // If lp_min gives 400 MB/s at 100 frames per second, a limit of 100 MB/s becomes a cap of 25
      // frames per second.
      const float rate = static_cast<float>(static_cast<double>(value) / t * base_rate);
      r = SetSensorLinePeriod(sal, lp_min);
      if (r == GC_ERR_SUCCESS) r = SetBandwidthFrameRateLimit(sal, rate);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      break;
    }
    case CHF_SensorClass::OwnLinePeriodCalc: {
      float period = 0;
      // The sensor layer converts the limit itself in this class; the result still has to pass the
      // same bounds as a period calculated here.
      r = LinePeriodFromBandwidth(sal, value, &period);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      r = apply_line_period(period);
      if (r != GC_ERR_SUCCESS) return r;
      break;
    }
    case CHF_SensorClass::OwnCalculators: {
      uint64_t minimum = 0;
      // The minimum is the bandwidth at the longest line period. A lower request is raised to it
      // instead of refused, and the raised value is the one stored at the end.
      r = CHF_GetDeviceLinkThroughputLimit_Min(ctx, &minimum);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      if (value < minimum) {
        value = minimum;
        KV_LOG(KV_DL_TRACE, "CHF_SetDeviceLinkThroughputLimit Warning: limitted to %d\n",
               static_cast<int>(value));
      }
      float period = 0;
      r = LinePeriodFromBandwidth(sal, value, &period);
      if (r == GC_ERR_SUCCESS) r = SetSensorLinePeriod(sal, period);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      break;
    }
    case CHF_SensorClass::LinePeriod: {
      float t = 0;
      r = ThroughputFromLinePeriod(ctx, sal, lp_min, false, &t);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      // Throughput falls as the line period grows. If lp_min = 10 us gives 400 MB/s, a limit of
      // 100 MB/s needs 400 / 100 * 10 = 40 us; a limit of 800 MB/s gives 5 us, which is raised to
      // lp_min.
      const float period = t / static_cast<float>(value) * lp_min;
      r = apply_line_period(period);
      if (r != GC_ERR_SUCCESS) return r;
      break;
    }
    case CHF_SensorClass::Unsupported:
      KV_LOG(KV_DL_FATAL, "CHF_SetDeviceLinkThroughputLimit: Unsupported sensor type.\n");
      return GC_ERR_ERROR;
  }
  // With the limit on, the value is stored only once the sensor has accepted its timing, so a
  // refused limit leaves the previous one in the context.
  ctx->link_throughput_limit = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_SetDeviceLinkThroughputLimitMode";
  const GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the lowest bit counts: 3 switches the limit on, 2 switches it off.
  const uint8_t mode = static_cast<uint8_t>(value & 1u);
  // Switching the limit on takes effect only with a timing that carries the
  // stored limit: otherwise the mode stays as it was and the failure is
  // answered. Switching it off always succeeds; a failure to give the sensor
  // its unlimited timing back shows only in the log.
  const GC_ERROR applied =
      Failed(CHF_SetDeviceLinkThroughputLimitLocal(ctx, ctx->link_throughput_limit, mode), kFunc);
  if (applied != GC_ERR_SUCCESS && mode != 0) return applied;
  ctx->link_throughput_limit_mode = mode;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t*) {
  const GC_ERROR r = CheckLinks(ctx, "CHF_IsDeviceLinkThroughputLimitMode_Settable", nullptr);
  // A valid context gets GC_ERR_NOT_IMPLEMENTED; the output argument is not touched.
  return r != GC_ERR_SUCCESS ? r : GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR CHF_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimitMode_Capab";
  GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(value, kFunc);
  if (r == GC_ERR_SUCCESS) *value = 1;
  return r;
}

GC_ERROR CHF_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimitMode";
  GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(value, kFunc);
  if (r == GC_ERR_SUCCESS) *value = ctx->link_throughput_limit_mode;
  return r;
}

GC_ERROR CHF_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value) {
  static const char* const kFunc = "CHF_SetDeviceLinkThroughputLimit";
  const GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  // The stored mode decides the effect: with the limit off the value is kept for the next time the
  // mode is switched on, otherwise it changes the sensor timing at once. The interface maximum is
  // not checked here.
  return CHF_SetDeviceLinkThroughputLimitLocal(ctx, value, ctx->link_throughput_limit_mode);
}

GC_ERROR CHF_IsDeviceLinkThroughputLimit_Settable(CHF_Context* ctx, uint32_t*) {
  return CheckLinks(ctx, "CHF_IsDeviceLinkThroughputLimit_Settable", nullptr);
}

GC_ERROR CHF_GetDeviceLinkThroughputLimit_Capab(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimit_Capab";
  GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(value, kFunc);
  if (r == GC_ERR_SUCCESS) *value = 1;
  return r;
}

GC_ERROR CHF_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimit";
  GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(value, kFunc);
  if (r == GC_ERR_SUCCESS) *value = ctx->link_throughput_limit;
  return r;
}

GC_ERROR CHF_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimit_Inc";
  GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(value, kFunc);
  if (r == GC_ERR_SUCCESS) *value = 1;
  return r;
}

GC_ERROR CHF_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimit_Min";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, value);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = l.sal->definition;
  float t = 0;
  switch (CHF_ClassifySensor(DAL_GetAttrSensorType(l.dal))) {
    case CHF_SensorClass::ClockFrequency:
      // The minimum is the throughput at the slowest timing of each class: lowest clock, lowest
      // frame rate or longest line period.
      r = ThroughputFromFrequency(ctx, l.sal, d.DeviceClockFrequency.min, true, &t);
      break;
    case CHF_SensorClass::BandwidthBased:
      t = ThroughputFromFrameRate(l.sal, d.AcquisitionFrameRate.min, true);
      break;
    case CHF_SensorClass::OwnCalculators: {
      uint64_t bandwidth = 0;
      // The sensor layer answers in whole bytes per second, so this value is returned as it is,
      // without the margin added for the other classes. The limit setter raises lower requests to
      // this same value.
      r = BandwidthFromLinePeriod(l.sal, d.SensorLinePeriod.max, &bandwidth);
      if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      *value = bandwidth;
      return GC_ERR_SUCCESS;
    }
    case CHF_SensorClass::OwnLinePeriodCalc:
    case CHF_SensorClass::LinePeriod:
      r = ThroughputFromLinePeriod(ctx, l.sal, d.SensorLinePeriod.max, true, &t);
      // OwnLinePeriodCalc sensors share the general line period formula here and in
      // CHF_GetDeviceLinkThroughput; their own conversion serves only to set a limit.
      break;
    case CHF_SensorClass::Unsupported:
      KV_LOG(KV_DL_FATAL, "CHF_GetDeviceLinkThroughputLimit_Min: Unsupported sensor type.\n");
      return GC_ERR_ERROR;
  }
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  *value = TruncU64(t + CHF_THROUGHPUT_MIN_MARGIN);
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughputLimit_Max";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t interface_type = DAL_GetAttrInterfaceType(l.dal);
  const uint64_t maximum = CHF_LinkThroughputMaximum(interface_type, l.dal->attributes.model_id);
  // The output is left unwritten in this case, so a caller keeps what it had stored there.
  if (maximum == 0) {
    KV_LOG(KV_DL_FATAL,
           "CHF_GetDeviceLinkThroughputLimit_Max: Error: Unsupported interface type:%d.\n",
           static_cast<int>(interface_type));
    return GC_ERR_ERROR;
  }
  *value = maximum;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_GetDeviceLinkThroughput(CHF_Context* ctx, float* value) {
  static const char* const kFunc = "CHF_GetDeviceLinkThroughput";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, value);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = l.sal->definition;
  float t = 0;
  switch (CHF_ClassifySensor(DAL_GetAttrSensorType(l.dal))) {
    case CHF_SensorClass::ClockFrequency:
      r = ThroughputFromFrequency(ctx, l.sal, d.DeviceClockFrequency.value, false, &t);
      break;
    case CHF_SensorClass::BandwidthBased:
      // A positive cap is what holds the frame rate down in this class, so it decides the
      // throughput; with the cap at 0 the line period does.
      if (d.AcquisitionFrameRateLimitBandwidthBased.value > 0) {
        t = ThroughputFromFrameRate(l.sal, d.AcquisitionFrameRateLimitBandwidthBased.value,
                                    false);
      } else {
        r = ThroughputFromLinePeriod(ctx, l.sal, d.SensorLinePeriod.value, false, &t);
      }
      break;
    case CHF_SensorClass::OwnCalculators: {
      uint64_t bandwidth = 0;
      // The error is tested after the switch; until then bandwidth may still be its initial 0,
      // which does not reach the output on failure.
      r = BandwidthFromLinePeriod(l.sal, d.SensorLinePeriod.value, &bandwidth);
      t = static_cast<float>(bandwidth);
      break;
    }
    case CHF_SensorClass::OwnLinePeriodCalc:
    case CHF_SensorClass::LinePeriod:
      r = ThroughputFromLinePeriod(ctx, l.sal, d.SensorLinePeriod.value, false, &t);
      break;
    case CHF_SensorClass::Unsupported:
      KV_LOG(KV_DL_FATAL, "CHF_GetDeviceLinkThroughput: Unsupported sensor type.\n");
      return GC_ERR_ERROR;
  }
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  *value = t;
  return GC_ERR_SUCCESS;
}

// ---- precise frame rate ----

GC_ERROR CHF_GetPreciseFrameRateFromMaxFPS(CHF_Context* ctx, float* value) {
  static const char* const kFunc = "CHF_GetPreciseFrameRateFromMaxFPS";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint64_t limit = ctx->link_throughput_limit;
  // A limit above the int64_t maximum would turn negative in a plain conversion, so it is held at
  // that maximum. The stored limit is passed on in either mode.
  const int64_t link_limit = limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                 ? std::numeric_limits<int64_t>::max()
                                 : static_cast<int64_t>(limit);
  *value = SAL_EstimateFrameRate(l.sal->definition, StorageBits(l.sal), link_limit);
  return GC_ERR_SUCCESS;
}

// ---- absolute offsets ----

namespace {
// The sensor's offset in sensor pixels: the offset times its binning and
// decimation (each 1 where the camera has none). A read that fails is the
// answer; no offset is made from a value that was not read.
template <typename Getter>
[[nodiscard]] GC_ERROR ScaledOffset(SAL_Context* sal, Getter get_offset, Getter get_binning,
                                    Getter get_decimation, uint32_t* scaled) {
  // These starting values make a missing getter neutral in the product: offset 100 with binning 2
  // and no decimation getter gives 100 * 2 * 1 = 200, and without an offset getter the result is
  // 0.
  uint32_t offset = 0, binning = 1, decimation = 1;
  GC_ERROR r = GC_ERR_SUCCESS;
  if (get_offset != nullptr) r = get_offset(sal, &offset);
  if (r == GC_ERR_SUCCESS && get_binning != nullptr) r = get_binning(sal, &binning);
  if (r == GC_ERR_SUCCESS && get_decimation != nullptr) r = get_decimation(sal, &decimation);
  if (r != GC_ERR_SUCCESS) return r;
  *scaled = offset * binning * decimation;
  return GC_ERR_SUCCESS;
}
}  // namespace

GC_ERROR CHF_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_GetImageAbsoluteOffsetX";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, value);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = l.sal;
  const bool whole_area = sal->definition.ImageArea.value == 1;
  switch (DAL_GetAttrSensorType(l.dal)) {
    // For these types and the next the answer depends only on ImageArea; the offset, binning and
    // decimation getters are not asked.
    case 35: case 36: *value = whole_area ? 0 : 32; break;
    case 44: *value = whole_area ? 0 : 80; break;
    case 32: case 40: case 45: case 49: case 59: case 69: case 70:
      *value = sal->absolute_offset_x;
      break;
    default: {
      uint32_t x = 0;
      r = ScaledOffset(sal, sal->handlers.GetOffsetX, sal->handlers.GetBinningHorizontal,
                       sal->handlers.GetDecimationHorizontal, &x);
      if (r != GC_ERR_SUCCESS) return r;
      *value = x;
      break;
    }
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_GetImageAbsoluteOffsetY";
  Links l{};
  GC_ERROR r = CheckLinksOut(ctx, kFunc, &l, value);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Context* sal = l.sal;
  const uint32_t type = DAL_GetAttrSensorType(l.dal);
  switch (type) {
    // The same types as in CHF_GetImageAbsoluteOffsetX take the offset kept in the sensor context,
    // without scaling. A type added to one list needs adding to the other, or X and Y come from
    // different sources.
    case 32: case 40: case 45: case 49: case 59: case 69: case 70:
      *value = sal->absolute_offset_y;
      break;
    case 35: case 36: case 44: *value = 0; break;
    default: {
      uint32_t y = 0;
      r = ScaledOffset(sal, sal->handlers.GetOffsetY, sal->handlers.GetBinningVertical,
                       sal->handlers.GetDecimationVertical, &y);
      if (r != GC_ERR_SUCCESS) return r;
      // These types start 11 lines further down. The shift is added after scaling: offset 100 with
      // binning 2 gives 200 + 11 = 211.
      const bool shifted = type == 12 || type == 19 || type == 22 || type == 24 || type == 25 ||
                           type == 50;
      *value = shifted ? y + 11 : y;
      break;
    }
  }
  return GC_ERR_SUCCESS;
}

// ---- after-write event and initialisation ----

GC_ERROR CHF_EventParameterUpdated(CHF_Context* ctx, uint32_t address) {
  static const char* const kFunc = "CHF_EventParameterUpdated";
  const GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  switch (address) {
    case CHF_FID_Width: case CHF_FID_Height: case CHF_FID_PixelFormat:
    case CHF_FID_BinningHorizontal: case CHF_FID_BinningVertical:
    case CHF_FID_DecimationHorizontal: case CHF_FID_DecimationVertical:
    case CHF_FID_SensorBitDepth: case CHF_FID_ParallelADC: case CHF_FID_DualADCMode:
    case CHF_FID_TofReadoutMode: case CHF_FID_TofPhasesCount:
      // These features change the bytes per frame or the sensor timing, so the same limit needs
      // new timing: going from 8 to 16 storage bits doubles the throughput at a given line period,
      // and the LinePeriod class answers with twice the period. DeviceClockFrequency, which the
      // limit itself writes, is not listed, so an event for it does not reapply the limit.
      return CHF_SetDeviceLinkThroughputLimitLocal(ctx, ctx->link_throughput_limit,
                                                   ctx->link_throughput_limit_mode);
    default:
      // Only addresses not listed above get here, so a specific handler is not told of size or
      // format writes. Without such a handler the event succeeds with nothing done.
      if (ctx->handlers.EventParameterUpdatedSpecific != nullptr) {
        return ctx->handlers.EventParameterUpdatedSpecific(ctx, address);
      }
      return GC_ERR_SUCCESS;
  }
}

GC_ERROR CHF_DeviceInitToDefaults(CHF_Context* ctx) {
  static const char* const kFunc = "CHF_DeviceInitToDefaults";
  GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode goes off before a limit is chosen, because with the limit off whatever value is
  // stored so far is not turned into timing.
  ctx->link_throughput_limit_mode = 0;
  r = CHF_SetDeviceLinkThroughputLimitMode(ctx, 0);
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  // Cleared first because a failed query does not write its output; the limit then stays 0 instead
  // of keeping an old value.
  ctx->link_throughput_limit = 0;
  r = CHF_GetDeviceLinkThroughputLimit_Max(ctx, &ctx->link_throughput_limit);
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  // Passing the maximum through the setter applies the cap for controller type 3, which the
  // interface maximum does not take into account. Unlike switching the mode off, a failure of the
  // sensor call here is returned and fails the initialisation.
  r = CHF_SetDeviceLinkThroughputLimitLocal(ctx, ctx->link_throughput_limit,
                                            ctx->link_throughput_limit_mode);
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  ctx->unit_selector = 1;
  ctx->unit_register_selector = 8;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_Initialize(CHF_Context* ctx) {
  static const char* const kFunc = "CHF_Initialize";
  const GC_ERROR r = CheckLinks(ctx, kFunc, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  return Failed(CHF_DeviceInitToDefaults(ctx), kFunc);
}

void CHF_Common_Fill_Handlers(CHF_Context* ctx) {
  if (ctx == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_SENSOR_COMMON, "ctx", "CHF_Common_Fill_Handlers");
    return;
  }
  // The units-access set is filled first, so the assignments below win for a slot that both store.
  CHF_UnitsAccess_Fill_Handlers(ctx);
  CHF_Handlers& h = ctx->handlers;
  h.SetDeviceLinkThroughputLimitMode = CHF_SetDeviceLinkThroughputLimitMode;
  h.IsDeviceLinkThroughputLimitMode_Settable = CHF_IsDeviceLinkThroughputLimitMode_Settable;
  h.GetDeviceLinkThroughputLimitMode_Capab = CHF_GetDeviceLinkThroughputLimitMode_Capab;
  h.GetDeviceLinkThroughputLimitMode = CHF_GetDeviceLinkThroughputLimitMode;
  h.SetDeviceLinkThroughputLimit = CHF_SetDeviceLinkThroughputLimit;
  h.IsDeviceLinkThroughputLimit_Settable = CHF_IsDeviceLinkThroughputLimit_Settable;
  h.GetDeviceLinkThroughputLimit_Capab = CHF_GetDeviceLinkThroughputLimit_Capab;
  h.GetDeviceLinkThroughputLimit = CHF_GetDeviceLinkThroughputLimit;
  h.GetDeviceLinkThroughputLimit_Min = CHF_GetDeviceLinkThroughputLimit_Min;
  h.GetDeviceLinkThroughputLimit_Max = CHF_GetDeviceLinkThroughputLimit_Max;
  h.GetDeviceLinkThroughputLimit_Inc = CHF_GetDeviceLinkThroughputLimit_Inc;
  h.GetDeviceLinkThroughput = CHF_GetDeviceLinkThroughput;
  h.GetImageAbsoluteOffsetX = CHF_GetImageAbsoluteOffsetX;
  h.GetImageAbsoluteOffsetY = CHF_GetImageAbsoluteOffsetY;
  h.EventParameterUpdated = CHF_EventParameterUpdated;
  h.Initialize = CHF_Initialize;
  h.DeviceInitToDefaults = CHF_DeviceInitToDefaults;
}
