// The demosaic engine: input lines into intermediate lines, line pairs into
// colour lines, colour lines into the output format. Runs on one worker per
// partition and keeps no state outside the partition record, its scratch
// line and the lines it writes.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/processors/DIRI_Demosaic.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// Output formats the packing knows.
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono10 = 0x01100003;
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kMono14 = 0x01100025;
constexpr uint32_t kMono16 = 0x01100007;
constexpr uint32_t kMono9 = 0x80000009;
constexpr uint32_t kMono11 = 0x8000000B;
constexpr uint32_t kRGBa8 = 0x02200016;
constexpr uint32_t kBGRa8 = 0x02200017;
constexpr uint32_t kRGB8 = 0x02180014;
constexpr uint32_t kBGR8 = 0x02180015;
constexpr uint32_t kRGB8Planar = 0x02180021;
constexpr uint32_t kRGBa16 = 0x02400064;
constexpr uint32_t kBGRa16 = 0x02400051;
constexpr uint32_t kRGB16 = 0x02300033;
constexpr uint32_t kBGR16 = 0x0230004B;
constexpr uint32_t kRGB16Planar = 0x02300024;

// ---- scalar kernel path ----
//
// Every operation mirrors the vector instruction it stands for: 16-bit
// lanes wrap or saturate as named, products keep their high half, the float
// steps round as the vector ones do.

[[nodiscard]] inline uint16_t Add16(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a + b); }
[[nodiscard]] inline uint16_t Avg16(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>((uint32_t{a} + b + 1) >> 1);
}
[[nodiscard]] inline int16_t Sat16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
[[nodiscard]] inline int16_t AddSat16(int16_t a, int16_t b) { return Sat16(int32_t{a} + b); }
[[nodiscard]] inline int16_t SubSat16(int16_t a, int16_t b) { return Sat16(int32_t{a} - b); }
[[nodiscard]] inline int16_t MulHigh16(int16_t a, int16_t b) {
  return static_cast<int16_t>((int32_t{a} * int32_t{b}) >> 16);
}
[[nodiscard]] inline int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
// Truncation toward zero of the vector conversion: out of range and NaN
// give the lowest 32-bit value.
[[nodiscard]] inline int32_t TruncateToInt(float v) {
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct PixelEstimate {
  uint16_t green, c1, c2;
  uint16_t detail;  // saturated detail, as the bits of a signed value
};

void ScalarGreen(uint16_t g1, uint16_t g2, uint16_t a0, uint16_t a1, uint16_t a2, uint16_t a3,
                 uint16_t b0, uint16_t b1, PixelEstimate* out) {
  const uint16_t a = Add16(Add16(a0, a1), Add16(a2, a3));
  const uint16_t b = Add16(b0, b1);
  const uint16_t t = Avg16(Add16(a >> 1, a), b);
  const uint16_t cell = Add16(Add16(g1, g2), Add16(g1, g2));
  const uint16_t g = Avg16(t, cell);
  const uint16_t d = static_cast<uint16_t>(cell - g);
  const uint16_t d2 = Add16(d, d);
  out->green = g;
  out->detail = static_cast<uint16_t>(
      AddSat16(static_cast<int16_t>(d2), static_cast<int16_t>(d2)));
}

[[nodiscard]] uint16_t ScalarEvenColumnColour(uint16_t n, uint16_t ma, uint16_t mb, uint16_t f) {
  const uint16_t m = Avg16(ma, mb);
  return Add16(Add16(m, Avg16(n, f)), Add16(Avg16(m, n), n));
}

[[nodiscard]] uint16_t ScalarOddColumnColour(uint16_t n, uint16_t ma, uint16_t mb, uint16_t f) {
  const uint16_t m = Avg16(ma, mb);
  return Add16(Add16(m, Avg16(m, f)), Add16(n, n));
}

[[nodiscard]] int16_t ScalarMatrixInput(uint16_t estimate, uint16_t detail, int16_t gain) {
  int16_t v = AddSat16(static_cast<int16_t>(estimate), MulHigh16(static_cast<int16_t>(detail), gain));
  if (v < 0) v = 0;
  if (v > 16383) v = 16383;
  return static_cast<int16_t>(v - 16384);
}

void ScalarFinish(int16_t w_odd, int16_t w_green, int16_t w_even, const DemosaicCoefficients* k,
                  bool rgba, uint16_t out[3]) {
  int32_t s[3];
  for (int r = 0; r < 3; ++r) {
    const int64_t sum = int64_t{w_odd} * k->Matrix[r][0][0] + int64_t{w_green} * k->Matrix[r][0][1] +
                        int64_t{w_even} * k->Matrix[r][1][0] + int64_t{16384} * k->Matrix[r][1][1];
    s[r] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
  }
  const float yf = static_cast<float>(s[0]);
  const float r = 1.0f / (yf + k->GammaOffset[0]);
  float g = std::fma(r, k->GammaScale[0], k->GammaBase[0]);
  if (k->GainFloor[0] > g) g = k->GainFloor[0];
  const int16_t y = Low16(TruncateToInt(yf * g));
  const int16_t cg = Low16(TruncateToInt(std::fma(k->ChromaScale[0], g, k->ChromaBase[0])));
  uint32_t shift = static_cast<uint16_t>(k->ChromaShift[0]);
  if (shift > 31) shift = 31;
  const int16_t s1 = Low16(s[1] >> shift);
  const int16_t s2 = Low16(s[2] >> shift);
  const int16_t d1 = MulHigh16(s1, cg);
  const int16_t d2 = MulHigh16(s2, cg);
  const int16_t top = k->MaxValue[0];
  auto clamp = [top](int16_t v) -> uint16_t {
    if (v < 0) v = 0;
    if (v > top) v = top;
    return static_cast<uint16_t>(v);
  };
  const uint16_t blue = clamp(AddSat16(y, d2));
  const uint16_t green = clamp(AddSat16(y, d1));
  const uint16_t red = clamp(SubSat16(SubSat16(y, d1), d2));
  out[0] = rgba ? red : blue;
  out[1] = green;
  out[2] = rgba ? blue : red;
}

void ScalarStore(uint16_t* pixel, const PixelEstimate& s, bool green_first,
                 const DemosaicCoefficients* k, bool rgba) {
  const uint16_t odd_line = green_first ? s.c1 : s.c2;
  const uint16_t even_line = green_first ? s.c2 : s.c1;
  const int16_t w_odd = ScalarMatrixInput(odd_line, s.detail, k->DetailGainOddLine[0]);
  const int16_t w_green = ScalarMatrixInput(s.green, s.detail, k->DetailGainGreen[0]);
  const int16_t w_even = ScalarMatrixInput(even_line, s.detail, k->DetailGainEvenLine[0]);
  uint16_t c[3];
  ScalarFinish(w_odd, w_green, w_even, k, rgba, c);
  pixel[0] = c[0];
  pixel[1] = c[1];
  pixel[2] = c[2];
  pixel[3] = k->Alpha[0];
}

// Plane accessors of one intermediate line; element indexes one before and
// one after a plane read the neighbouring memory, as the vector loads do.
struct ScalarRow {
  const uint16_t* e;
  const uint16_t* o;
  ptrdiff_t elements;
  // Plane 1 at i + 1; 0 after the plane's last element (the next line).
  [[nodiscard]] uint16_t o1(ptrdiff_t i) const { return i + 1 < elements ? o[i + 1] : 0; }
};

ScalarRow MakeRow(const uint8_t* line, uint32_t plane_size) {
  return {reinterpret_cast<const uint16_t*>(line),
          reinterpret_cast<const uint16_t*>(line + plane_size), ptrdiff_t{plane_size / 2}};
}

void ScalarLinePair(const uint8_t* inter_line, uint8_t* colour_line, uint32_t plane_size,
                    uint32_t colour_line_size, uint32_t steps, const DemosaicCoefficients* k,
                    bool green_first, bool rgba) {
  const uint32_t line_size = 2 * plane_size;
  const uint8_t* base = inter_line - (green_first ? 2 : 1) * static_cast<ptrdiff_t>(line_size);
  ScalarRow rows[5];
  for (int r = 0; r < 5; ++r) rows[r] = MakeRow(base + r * line_size, plane_size);
  auto* out0 = reinterpret_cast<uint16_t*>(colour_line);
  auto* out1 = reinterpret_cast<uint16_t*>(colour_line + colour_line_size);
  const uint32_t elements = steps * 8;
  for (uint32_t idx = 0; idx < elements; ++idx) {
    const ptrdiff_t i = idx;
    PixelEstimate even, odd;
    // First line: rows 0..3.
    {
      const ScalarRow& r0 = rows[0];
      const ScalarRow& r1 = rows[1];
      const ScalarRow& r2 = rows[2];
      const ScalarRow& r3 = rows[3];
      ScalarGreen(r1.o[i], r2.e[i], r0.e[i], r1.o[i - 1], r2.e[i + 1], r3.o[i], r0.e[i + 1],
                  r3.o[i - 1], &even);
      even.c1 = ScalarEvenColumnColour(r1.e[i], r1.e[i + 1], r3.e[i], r3.e[i + 1]);
      even.c2 = ScalarOddColumnColour(r2.o[i], r2.o[i - 1], r0.o[i], r0.o[i - 1]);
      ScalarGreen(r1.o[i], r2.e[i + 1], r0.e[i + 1], r1.o1(i), r2.e[i], r3.o[i], r0.e[i],
                  r3.o1(i), &odd);
      odd.c1 = ScalarEvenColumnColour(r1.e[i + 1], r1.e[i], r3.e[i + 1], r3.e[i]);
      odd.c2 = ScalarOddColumnColour(r2.o[i], r2.o1(i), r0.o[i], r0.o1(i));
      ScalarStore(out0 + 8 * i, even, green_first, k, rgba);
      ScalarStore(out0 + 8 * i + 4, odd, green_first, k, rgba);
    }
    // Second line: rows 1..4.
    {
      const ScalarRow& r0 = rows[1];
      const ScalarRow& r1 = rows[2];
      const ScalarRow& r2 = rows[3];
      const ScalarRow& r3 = rows[4];
      ScalarGreen(r1.e[i], r2.o[i], r0.o[i], r1.e[i + 1], r2.o[i - 1], r3.e[i], r0.o[i - 1],
                  r3.e[i + 1], &even);
      even.c2 = ScalarOddColumnColour(r1.o[i], r1.o[i - 1], r3.o[i], r3.o[i - 1]);
      even.c1 = ScalarEvenColumnColour(r2.e[i], r2.e[i + 1], r0.e[i], r0.e[i + 1]);
      ScalarGreen(r1.e[i + 1], r2.o[i], r0.o[i], r1.e[i], r2.o1(i), r3.e[i + 1], r0.o1(i),
                  r3.e[i], &odd);
      odd.c2 = ScalarOddColumnColour(r1.o[i], r1.o1(i), r3.o[i], r3.o1(i));
      odd.c1 = ScalarEvenColumnColour(r2.e[i + 1], r2.e[i], r0.e[i + 1], r0.e[i]);
      ScalarStore(out1 + 8 * i, even, green_first, k, rgba);
      ScalarStore(out1 + 8 * i + 4, odd, green_first, k, rgba);
    }
  }
}

}  // namespace

// ---- what a coefficient table lets the vector paths leave out ----

// Finishing modes: kFinishGeneral does every step; kFinishNarrowChroma
// packs the shifted colour differences with saturation, which never acts
// because they fit 16 bits; kFinishFlat in addition uses one luminance gain
// and one colour gain for every pixel (the gamma is off: the division gives
// the same gain whatever the sum) and packs Y, which fits 16 bits too.
enum DemosaicFinishMode : int { kFinishGeneral = 0, kFinishNarrowChroma = 1, kFinishFlat = 2 };

struct alignas(16) DemosaicFinishPlan {
  // Matrix rows' (even-line colour, constant) pairs for matrix inputs that
  // are not moved by -16384: the constant becomes c - odd - green - even,
  // which gives the same sums (none of them wraps).
  int16_t even_constant[3][8];
  int mode;
  bool folds;           // every moved constant fits 16 bits
  float gain;           // kFinishFlat: the luminance gain g
  int16_t chroma_gain;  // kFinishFlat: cg
};

// Writes the colours of two lines as 8-bit pixels straight into out0 and
// out1, columns 0 to width - 1; rows are the five intermediate lines the
// pair reads, top first.
typedef void (*DemosaicBytePairFunction)(const uint8_t* const* rows, uint32_t plane_size,
                                         uint8_t* out0, uint8_t* out1, uint32_t width,
                                         const DemosaicCoefficients* k,
                                         const DemosaicFinishPlan* plan, uint32_t down,
                                         bool stream);

namespace {

struct SumRange {
  int64_t lo, hi;
};

// The range of matrix row r's sum over every input: the values given to the
// matrix lie in -16384 .. -1 whatever the samples and the detail were.
SumRange RowRange(const DemosaicCoefficients* k, int r) {
  SumRange range{int64_t{16384} * k->Matrix[r][1][1], int64_t{16384} * k->Matrix[r][1][1]};
  for (const int16_t c : {k->Matrix[r][0][0], k->Matrix[r][0][1], k->Matrix[r][1][0]}) {
    const int64_t a = -16384 * int64_t{c}, b = -int64_t{c};
    range.lo += a < b ? a : b;
    range.hi += a < b ? b : a;
  }
  return range;
}

[[nodiscard]] bool Fits16(int64_t lo, int64_t hi) { return lo >= -32768 && hi <= 32767; }

// The luminance gain at Yf, step for step as the kernels compute it.
float GainAt(float yf, const DemosaicCoefficients* k) {
  const float r = 1.0f / (yf + k->GammaOffset[0]);
  float g = std::fma(r, k->GammaScale[0], k->GammaBase[0]);
  if (k->GainFloor[0] > g) g = k->GainFloor[0];
  return g;
}

// Every step used below is monotonic in the sum (the conversion to float,
// the addition, a division by a positive value, the fused multiply-add, the
// floor, the truncation), so a value equal at both ends of a range is equal
// over the whole range.
DemosaicFinishPlan PlanFinish(const DemosaicCoefficients* k) {
  DemosaicFinishPlan plan{};
  plan.mode = kFinishGeneral;
  plan.folds = true;
  for (int r = 0; r < 3; ++r) {
    const int32_t moved = int32_t{k->Matrix[r][1][1]} - k->Matrix[r][0][0] - k->Matrix[r][0][1] -
                          k->Matrix[r][1][0];
    if (moved < -32768 || moved > 32767) plan.folds = false;
    for (int lane = 0; lane < 8; lane += 2) {
      plan.even_constant[r][lane] = k->Matrix[r][1][0];
      plan.even_constant[r][lane + 1] = static_cast<int16_t>(moved);
    }
  }
  uint32_t shift = static_cast<uint16_t>(k->ChromaShift[0]);
  if (shift > 31) shift = 31;
  const SumRange s1 = RowRange(k, 1), s2 = RowRange(k, 2);
  if (!Fits16(s1.lo >> shift, s1.hi >> shift) || !Fits16(s2.lo >> shift, s2.hi >> shift)) {
    return plan;
  }
  plan.mode = kFinishNarrowChroma;
  const SumRange s0 = RowRange(k, 0);
  const float y_lo = static_cast<float>(s0.lo), y_hi = static_cast<float>(s0.hi);
  if (!(y_lo + k->GammaOffset[0] > 0.0f)) return plan;
  const float g = GainAt(y_lo, k);
  const float g_hi = GainAt(y_hi, k);
  if (std::isnan(g) || std::isinf(g) || std::memcmp(&g, &g_hi, sizeof(g)) != 0) return plan;
  const int32_t a = TruncateToInt(y_lo * g), b = TruncateToInt(y_hi * g);
  if (a == INT32_MIN || b == INT32_MIN || !Fits16(a < b ? a : b, a < b ? b : a)) return plan;
  plan.mode = kFinishFlat;
  plan.gain = g;
  plan.chroma_gain = Low16(TruncateToInt(std::fma(k->ChromaScale[0], g, k->ChromaBase[0])));
  return plan;
}

}  // namespace

// ---- vector kernel paths ----

// The kernels' helpers are folded into the loops that use them: a helper
// called out of line passes its vectors through memory.
#if defined(__GNUC__) || defined(__clang__)
#define KV_DEMOSAIC_INLINE inline __attribute__((always_inline))
#else
#define KV_DEMOSAIC_INLINE inline
#endif

#if defined(__SSE2__)
namespace demosaic_sse2 {
#include "API/kvProc/processing/processors/DIRI_Demosaic_Kernels.inc"
}  // namespace demosaic_sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("fma")
#endif
#define KV_DEMOSAIC_FMA 1
namespace demosaic_sse2_fma {
#include "API/kvProc/processing/processors/DIRI_Demosaic_Kernels.inc"

void LinePairFma(const uint8_t* inter_line, uint8_t* colour_line, uint32_t plane_size,
                 uint32_t colour_line_size, uint32_t steps, const DemosaicCoefficients* k,
                 bool green_first, bool rgba, const DemosaicFinishPlan& plan) {
  LinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, green_first, rgba,
           true, plan);
}
}  // namespace demosaic_sse2_fma
#undef KV_DEMOSAIC_FMA
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#define KV_DEMOSAIC_AVX2 1
namespace demosaic_avx2 {
#include "API/kvProc/processing/processors/DIRI_Demosaic_Kernels.inc"

void LinePairAvx2(const uint8_t* inter_line, uint8_t* colour_line, uint32_t plane_size,
                  uint32_t colour_line_size, uint32_t steps, const DemosaicCoefficients* k,
                  bool green_first, bool rgba, bool ends_plane, const DemosaicFinishPlan& plan) {
  LinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, green_first, rgba,
           ends_plane, plan);
}

DemosaicBytePairFunction BytePairAvx2(bool green_first, bool rgba, bool four, bool shifted,
                                      int mode) {
  return PickBytePair(green_first, rgba, four, shifted, mode);
}

[[nodiscard]] size_t SplitBytesAvx2(const uint8_t* source, size_t count, uint16_t* plane0, uint16_t* plane1) {
  return SplitBytes(source, count, plane0, plane1);
}
}  // namespace demosaic_avx2
#undef KV_DEMOSAIC_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vbmi,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx2,fma")
// GCC 12's AVX-512 headers start some results from a deliberately
// undefined vector, which its flow analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KV_DEMOSAIC_AVX512 1
namespace demosaic_avx512 {
#include "API/kvProc/processing/processors/DIRI_Demosaic_Kernels.inc"

DemosaicBytePairFunction BytePairAvx512(bool green_first, bool rgba, bool four, bool shifted,
                                        int mode) {
  return PickBytePair(green_first, rgba, four, shifted, mode);
}

[[nodiscard]] size_t SplitBytesAvx512(const uint8_t* source, size_t count, uint16_t* plane0, uint16_t* plane1) {
  return SplitBytes(source, count, plane0, plane1);
}
}  // namespace demosaic_avx512
#undef KV_DEMOSAIC_AVX512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif
#undef KV_DEMOSAIC_INLINE

namespace {

[[nodiscard]] bool ProcessorHasFma() {
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("fma") != 0;
  return has;
#else
  return false;
#endif
}

[[nodiscard]] bool ProcessorHasAvx512() {
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("avx512f") != 0 &&
                          __builtin_cpu_supports("avx512bw") != 0 &&
                          __builtin_cpu_supports("avx512vbmi") != 0 &&
                          __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  return has;
#else
  return false;
#endif
}

[[nodiscard]] bool ProcessorHasAvx2() {
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  return has;
#else
  return false;
#endif
}

[[nodiscard]] DemosaicKernelPath BestPath() {
#if defined(__SSE2__)
  if (ProcessorHasAvx512()) return DemosaicKernelPath::kAvx512;
  if (ProcessorHasAvx2()) return DemosaicKernelPath::kAvx2;
  return ProcessorHasFma() ? DemosaicKernelPath::kSse2Fma : DemosaicKernelPath::kSse2;
#else
  return DemosaicKernelPath::kScalar;
#endif
}

std::atomic<uint32_t> g_kernel_path{static_cast<uint32_t>(DemosaicKernelPath::kAutomatic)};

[[nodiscard]] DemosaicKernelPath ActivePath() {
  const auto chosen = static_cast<DemosaicKernelPath>(g_kernel_path.load(std::memory_order_relaxed));
  return chosen == DemosaicKernelPath::kAutomatic ? BestPath() : chosen;
}

void RunLinePair(const uint8_t* inter_line, uint8_t* colour_line, uint32_t plane_size,
                 uint32_t colour_line_size, uint32_t steps, const DemosaicCoefficients* k,
                 bool green_first, bool rgba) {
  const DemosaicKernelPath path = ActivePath();
  if (path == DemosaicKernelPath::kScalar) {
    ScalarLinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, green_first,
                   rgba);
    return;
  }
  const DemosaicFinishPlan plan = PlanFinish(k);
  switch (path) {
#if defined(__SSE2__)
    case DemosaicKernelPath::kAvx512:  // colour lines run on 16 lanes
    case DemosaicKernelPath::kAvx2: {
      // Two steps an iteration; an odd last step runs on 8 lanes.
      const uint32_t pairs = steps & ~1u;
      demosaic_avx2::LinePairAvx2(inter_line, colour_line, plane_size, colour_line_size, pairs, k,
                                  green_first, rgba, pairs == steps, plan);
      if (pairs != steps) {
        demosaic_sse2_fma::LinePairFma(inter_line + 16 * size_t{pairs},
                                       colour_line + 128 * size_t{pairs}, plane_size,
                                       colour_line_size, 1, k, green_first, rgba, plan);
      }
      return;
    }
    case DemosaicKernelPath::kSse2Fma:
      demosaic_sse2_fma::LinePairFma(inter_line, colour_line, plane_size, colour_line_size, steps,
                                     k, green_first, rgba, plan);
      return;
    case DemosaicKernelPath::kSse2:
      demosaic_sse2::LinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k,
                              green_first, rgba, true, plan);
      return;
#endif
    default:
      ScalarLinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, green_first,
                     rgba);
      return;
  }
}

}  // namespace

bool SetDemosaicKernelPath(DemosaicKernelPath path) {
  switch (path) {
    case DemosaicKernelPath::kAutomatic:
    case DemosaicKernelPath::kScalar:
      break;
    case DemosaicKernelPath::kSse2:
#if !defined(__SSE2__)
      return false;
#endif
      break;
    case DemosaicKernelPath::kSse2Fma:
      if (!ProcessorHasFma()) return false;
      break;
    case DemosaicKernelPath::kAvx2:
      if (!ProcessorHasAvx2()) return false;
      break;
    case DemosaicKernelPath::kAvx512:
      if (!ProcessorHasAvx512()) return false;
      break;
    default:
      return false;
  }
  g_kernel_path.store(static_cast<uint32_t>(path), std::memory_order_relaxed);
  return true;
}

uint32_t DemosaicFinishModeOf(const DemosaicCoefficients* k) {
  return static_cast<uint32_t>(PlanFinish(k).mode);
}

void DemosaicLinePair_GFirst_BGRA(const uint8_t* inter_line, uint8_t* colour_line,
                                  uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                  const DemosaicCoefficients* k) {
  RunLinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, true, false);
}

void DemosaicLinePair_RBFirst_BGRA(const uint8_t* inter_line, uint8_t* colour_line,
                                   uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                   const DemosaicCoefficients* k) {
  RunLinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, false, false);
}

void DemosaicLinePair_GFirst_RGBA(const uint8_t* inter_line, uint8_t* colour_line,
                                  uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                  const DemosaicCoefficients* k) {
  RunLinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, true, true);
}

void DemosaicLinePair_RBFirst_RGBA(const uint8_t* inter_line, uint8_t* colour_line,
                                   uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                   const DemosaicCoefficients* k) {
  RunLinePair(inter_line, colour_line, plane_size, colour_line_size, steps, k, false, true);
}

bool IsGreenFirst(uint32_t format) {
  switch (format) {
    case 0x01080008: case 0x0110000C: case 0x01100010: case 0x01100109: case 0x0110002E:  // GR
    case 0x0108000A: case 0x0110000E: case 0x01100012: case 0x0110010B: case 0x01100030:  // GB
    case 0x80000309: case 0x8000030B: case 0x8000030D: case 0x8000030F:                   // GR
    case 0x80000209: case 0x8000020B: case 0x8000020D: case 0x8000020F:                   // GB
      return true;
    default:
      return false;
  }
}

// ---- input lines ----

namespace {

[[nodiscard]] inline uint32_t ReadSample(const uint8_t* line, uint32_t bytes, int64_t index) {
  if (bytes == 1) return line[index];
  uint16_t v;
  std::memcpy(&v, line + 2 * index, 2);
  return v;
}

}  // namespace

namespace {

// Splits `count` samples (even) alternately into the two planes, shifted to
// the working depth.
void SplitSamples(const uint8_t* source, uint32_t bytes, uint32_t shift, uint32_t count,
                  uint16_t* plane0, uint16_t* plane1) {
  uint32_t i = 0;
#if defined(__SSE2__)
  if (bytes == 1) {
    // The wide paths split most of the line; the rest below.
    switch (ActivePath()) {
      case DemosaicKernelPath::kAvx512:
        i = static_cast<uint32_t>(demosaic_avx512::SplitBytesAvx512(source, count, plane0, plane1));
        break;
      case DemosaicKernelPath::kAvx2:
        i = static_cast<uint32_t>(demosaic_avx2::SplitBytesAvx2(source, count, plane0, plane1));
        break;
      default:
        break;
    }
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= count; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(plane0 + i / 2), _mm_and_si128(v, low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(plane1 + i / 2), _mm_srli_epi16(v, 8));
    }
  } else {
    const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(shift));
    for (; i + 16 <= count; i += 16) {
      const __m128i a = _mm_srl_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i)), amount);
      const __m128i b = _mm_srl_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i + 16)), amount);
      // Exact 32-to-16 packing of the low and the high halves.
      const __m128i even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
      const __m128i odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(plane0 + i / 2), even);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(plane1 + i / 2), odd);
    }
  }
#endif
  for (; i < count; i += 2) {
    plane0[i / 2] = static_cast<uint16_t>(ReadSample(source, bytes, i) >> shift);
    plane1[i / 2] = static_cast<uint16_t>(ReadSample(source, bytes, i + 1) >> shift);
  }
}

}  // namespace

void ConvertInputLine(const DemosaicPartition* part, uint8_t* inter_line, const uint8_t* source,
                      const uint8_t* second_source) {
  const uint32_t w = part->width;
  const uint32_t total = w + 2 * kDemosaicPaddingColumns;  // positions 0 .. W + 7
  const uint32_t p = part->left_padding;
  const uint32_t q = part->right_padding;
  const uint32_t bytes = part->input_bytes_per_pixel;
  const uint32_t shift = part->input_bits > 12 ? part->input_bits - 12 : 0;
  auto* plane0 = reinterpret_cast<uint16_t*>(inter_line);
  auto* plane1 = reinterpret_cast<uint16_t*>(inter_line + part->plane_size);

  // Straight conversion: the source points 4 columns before the active area.
  if (p == 0 && q == 0 && second_source == nullptr) {
    SplitSamples(source, bytes, shift, total, plane0, plane1);
    return;
  }

  // One line without margins: the W samples go straight into the planes,
  // the eight border columns are made from the raw samples.
  if (p == kDemosaicPaddingColumns && q == kDemosaicPaddingColumns && second_source == nullptr) {
    SplitSamples(source, bytes, shift, w, plane0 + 2, plane1 + 2);
    // Columns -4 .. -1 mirror columns 4 .. 1.
    plane0[0] = static_cast<uint16_t>(ReadSample(source, bytes, 4) >> shift);
    plane1[0] = static_cast<uint16_t>(ReadSample(source, bytes, 3) >> shift);
    plane0[1] = static_cast<uint16_t>(ReadSample(source, bytes, 2) >> shift);
    plane1[1] = static_cast<uint16_t>(ReadSample(source, bytes, 1) >> shift);
    // Column W + k is the average of columns W - 2 - k and W - 4 - k.
    uint16_t* right[4] = {plane0 + (w + 4) / 2, plane1 + (w + 4) / 2, plane0 + (w + 6) / 2,
                          plane1 + (w + 6) / 2};
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t a = ReadSample(source, bytes, int64_t{w} - 2 - k);
      const uint32_t b = ReadSample(source, bytes, int64_t{w} - 4 - k);
      *right[k] = static_cast<uint16_t>(((a + b) >> 1) >> shift);
    }
    return;
  }

  // Padded conversion through the scratch line (raw values, then shifted).
  uint16_t* s = part->scratch;
  const uint32_t count = total - p - q;
  if (second_source == nullptr) {
    if (bytes == 1) {
      for (uint32_t j = 0; j < count; ++j) s[p + j] = source[j];
    } else {
      std::memcpy(s + p, source, 2 * size_t{count});
    }
  } else {
    for (uint32_t j = 0; j < count; ++j) {
      s[p + j] = static_cast<uint16_t>(
          (ReadSample(source, bytes, j) + ReadSample(second_source, bytes, j)) >> 1);
    }
  }
  for (uint32_t j = 0; j < p; ++j) s[j] = s[2 * p - j];
  if (q != 0) {
    for (uint32_t k = 0; k < q; ++k) {
      s[w + 4 + k] = static_cast<uint16_t>((uint32_t{s[w + 2 - k]} + s[w - k]) >> 1);
    }
  }
  for (uint32_t i = 0; i < total; i += 2) {
    plane0[i / 2] = static_cast<uint16_t>(s[i] >> shift);
    plane1[i / 2] = static_cast<uint16_t>(s[i + 1] >> shift);
  }
}

// ---- packing ----

namespace {

template <typename T>
inline void Put(uint8_t* base, size_t index, T value) {
  std::memcpy(base + index * sizeof(T), &value, sizeof(T));
}

#if defined(__SSE2__)
// Two colour-line pixels (eight 16-bit values).
inline __m128i LoadPixels(const uint16_t* px) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
}

[[nodiscard]] bool ProcessorHasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3") != 0;
  return has;
}
#endif

}  // namespace

#if defined(__SSE2__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
namespace demosaic_ssse3 {

// Three-byte pixels, eight at a time (24 bytes); answers the pixels done.
[[nodiscard]] uint32_t PackThreeBytes(const uint16_t* px, uint8_t* o, uint32_t w, uint32_t down, bool swap) {
  const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(down));
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i order =
      swap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
           : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  auto four = [&](const uint16_t* p) {
    const __m128i a = _mm_and_si128(_mm_srl_epi16(LoadPixels(p), amount), low);
    const __m128i b = _mm_and_si128(_mm_srl_epi16(LoadPixels(p + 8), amount), low);
    return _mm_shuffle_epi8(_mm_packus_epi16(a, b), order);
  };
  uint32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i first = four(px + 4 * x);
    const __m128i second = four(px + 4 * x + 16);
    uint8_t* at = o + 3 * size_t{x};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_or_si128(first, _mm_slli_si128(second, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm_srli_si128(second, 4));
  }
  return x;
}

}  // namespace demosaic_ssse3
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace {

}  // namespace

void PackDemosaicLines(const DemosaicPartition* part, const uint8_t* colour_lines, uint32_t first,
                       uint32_t count) {
  const uint32_t w = part->width;
  const uint32_t c = part->working_bits;
  const uint32_t down = c - 8;       // to 8 bits
  const uint32_t up = 16 - c;        // to 16 bits
  const size_t d = part->output_stride;
  const uint32_t format = part->output_format;
  const size_t plane = d * part->height;
  for (uint32_t j = first; j < first + count; ++j) {
    const auto* px =
        reinterpret_cast<const uint16_t*>(colour_lines + size_t{j - first} * part->colour_line_size) +
        4 * kDemosaicPaddingColumns;
    const size_t line = size_t{part->partition_index} * part->lines_per_partition + j;
    uint8_t* out = part->output;
    switch (format) {
      case kBGRa8:
      case kRGBa8: {
        uint8_t* o = out + line * d * 4;
        uint32_t x = 0;
#if defined(__SSE2__)
        const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(down));
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; x + 4 <= w; x += 4) {
          const __m128i a = LoadPixels(px + 4 * x), b = LoadPixels(px + 4 * x + 8);
          const __m128i bytes8 = _mm_packus_epi16(_mm_and_si128(_mm_srl_epi16(a, amount), low),
                                                  _mm_and_si128(_mm_srl_epi16(b, amount), low));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * size_t{x}), bytes8);
        }
#endif
        for (; x < w; ++x) {
          for (int ch = 0; ch < 4; ++ch) o[4 * x + ch] = static_cast<uint8_t>(px[4 * x + ch] >> down);
        }
        break;
      }
      case kBGR8:
      case kRGB8: {
        uint8_t* o = out + line * d * 3;
        const int first_ch = format == kBGR8 ? 0 : 2;
        const int step = format == kBGR8 ? 1 : -1;
        uint32_t x = 0;
#if defined(__SSE2__)
        const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(down));
        const __m128i low = _mm_set1_epi16(0x00FF);
        const bool swap = format == kRGB8;
        if (ProcessorHasSsse3()) x = demosaic_ssse3::PackThreeBytes(px, o, w, down, swap);
        // Four pixels at a time as 32-bit words at a 3-byte stride; each
        // word's fourth byte is overwritten by the next pixel, so the last
        // pixel of the line is left to the plain loop.
        for (; x + 5 <= w; x += 4) {
          __m128i a = LoadPixels(px + 4 * x), b = LoadPixels(px + 4 * x + 8);
          if (swap) {
            a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, _MM_SHUFFLE(3, 0, 1, 2)),
                                    _MM_SHUFFLE(3, 0, 1, 2));
            b = _mm_shufflehi_epi16(_mm_shufflelo_epi16(b, _MM_SHUFFLE(3, 0, 1, 2)),
                                    _MM_SHUFFLE(3, 0, 1, 2));
          }
          __m128i bytes8 = _mm_packus_epi16(_mm_and_si128(_mm_srl_epi16(a, amount), low),
                                            _mm_and_si128(_mm_srl_epi16(b, amount), low));
          uint8_t* at = o + 3 * size_t{x};
          for (int k = 0; k < 4; ++k) {
            const int32_t word = _mm_cvtsi128_si32(bytes8);
            std::memcpy(at + 3 * k, &word, 4);
            bytes8 = _mm_srli_si128(bytes8, 4);
          }
        }
#endif
        for (; x < w; ++x) {
          for (int ch = 0; ch < 3; ++ch) {
            o[3 * x + ch] = static_cast<uint8_t>(px[4 * x + first_ch + step * ch] >> down);
          }
        }
        break;
      }
      case kBGR16:
      case kRGB16: {
        uint8_t* o = out + line * d * 6;
        const int first_ch = format == kBGR16 ? 0 : 2;
        const int step = format == kBGR16 ? 1 : -1;
        uint32_t x = 0;
#if defined(__SSE2__)
        const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(up));
        const bool swap = format == kRGB16;
        // Two pixels at a time as 8-byte words at a 6-byte stride; the last
        // pixel of the line is left to the plain loop.
        for (; x + 3 <= w; x += 2) {
          __m128i a = LoadPixels(px + 4 * x);
          if (swap) {
            a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, _MM_SHUFFLE(3, 0, 1, 2)),
                                    _MM_SHUFFLE(3, 0, 1, 2));
          }
          a = _mm_sll_epi16(a, amount);
          uint8_t* at = o + 6 * size_t{x};
          _mm_storel_epi64(reinterpret_cast<__m128i*>(at), a);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 6), _mm_srli_si128(a, 8));
        }
#endif
        for (; x < w; ++x) {
          for (int ch = 0; ch < 3; ++ch) {
            Put<uint16_t>(o, 3 * size_t{x} + ch,
                          static_cast<uint16_t>(px[4 * x + first_ch + step * ch] << up));
          }
        }
        break;
      }
      case kBGRa16:
      case kRGBa16: {
        uint8_t* o = out + line * d * 8;
        uint32_t x = 0;
#if defined(__SSE2__)
        const __m128i amount = _mm_cvtsi32_si128(static_cast<int>(up));
        const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
        for (; x + 2 <= w; x += 2) {
          const __m128i a = LoadPixels(px + 4 * x);
          const __m128i shifted = _mm_andnot_si128(alpha_lanes, _mm_sll_epi16(a, amount));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 * size_t{x}),
                           _mm_or_si128(shifted, _mm_and_si128(alpha_lanes, a)));
        }
#endif
        for (; x < w; ++x) {
          for (int ch = 0; ch < 3; ++ch) {
            Put<uint16_t>(o, 4 * size_t{x} + ch, static_cast<uint16_t>(px[4 * x + ch] << up));
          }
          Put<uint16_t>(o, 4 * size_t{x} + 3, px[4 * x + 3]);
        }
        break;
      }
      case kMono8: {
        uint8_t* o = out + line * d;
        for (uint32_t x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(px[4 * x] >> down);
        break;
      }
      case kMono9:
      case kMono10:
      case kMono11:
      case kMono12:
      case kMono14:
      case kMono16: {
        uint8_t* o = out + line * d * 2;
        const uint32_t bits = part->output_bits;
        for (uint32_t x = 0; x < w; ++x) {
          const uint16_t v = px[4 * x];
          Put<uint16_t>(o, x, static_cast<uint16_t>(bits >= c ? v << (bits - c) : v >> (c - bits)));
        }
        break;
      }
      case kRGB8Planar: {
        for (int p = 0; p < 3; ++p) {
          uint8_t* o = out + p * plane + line * d;
          const int ch = 2 - p;  // R, G, B planes from B, G, R channels
          for (uint32_t x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(px[4 * x + ch] >> down);
        }
        break;
      }
      case kRGB16Planar: {
        for (int p = 0; p < 3; ++p) {
          uint8_t* o = out + (p * plane + line * d) * 2;
          const int ch = 2 - p;
          for (uint32_t x = 0; x < w; ++x) {
            Put<uint16_t>(o, x, static_cast<uint16_t>(px[4 * x + ch] << up));
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

// ---- one partition ----

// Output size from which the direct writer bypasses the caches.
constexpr size_t kDemosaicStreamBytes = size_t{8} << 20;

namespace {

// The direct writer of a partition whose output is BGR8, RGB8, BGRa8 or
// RGBa8 on the AVX2 and AVX-512 paths; null when its lines go through
// colour lines.
DemosaicBytePairFunction PickDirectOutput(const DemosaicPartition* part,
                                          const DemosaicFinishPlan& plan) {
#if defined(__SSE2__)
  const uint32_t format = part->output_format;
  if (format != kBGR8 && format != kRGB8 && format != kBGRa8 && format != kRGBa8) return nullptr;
  if (part->working_bits < 8 || part->working_bits > 12) return nullptr;
  if (!plan.folds) return nullptr;
  const uint32_t down = part->working_bits - 8;
  // The byte packing clamps as the stage does only for the stage's own
  // ceiling, 2^c - 1.
  if (part->coefficients->MaxValue[0] != static_cast<int16_t>((256u << down) - 1)) return nullptr;
  const bool green_first = IsGreenFirst(part->input_format);
  const bool rgba = format == kRGB8 || format == kRGBa8;  // channel order in memory
  const bool four = format == kBGRa8 || format == kRGBa8;
  switch (ActivePath()) {
    case DemosaicKernelPath::kAvx512:
      if (part->width < 64) return nullptr;
      return demosaic_avx512::BytePairAvx512(green_first, rgba, four, down != 0, plan.mode);
    case DemosaicKernelPath::kAvx2:
      if (part->width < 32) return nullptr;
      return demosaic_avx2::BytePairAvx2(green_first, rgba, four, down != 0, plan.mode);
    default:
      return nullptr;
  }
#else
  (void)part;
  (void)plan;
  return nullptr;
#endif
}

}  // namespace

void ProcessDemosaicPartition(const DemosaicPartition* part) {
  const uint32_t lines = part->partition_lines;
  const uint32_t bytes = part->input_bytes_per_pixel;
  const bool green_first = IsGreenFirst(part->input_format);
  const size_t line_size = part->line_size;
  const DemosaicFinishPlan plan = PlanFinish(part->coefficients);
  const DemosaicBytePairFunction direct = PickDirectOutput(part, plan);
  // Inner lines (the first two and last two were converted by the stage)
  // are converted just before the first pair that reads them, so that the
  // input is read once and every intermediate line is still in the cache
  // when the pairs read it. The direct path keeps them in the worker's ring.
  uint8_t* const ring = direct != nullptr ? part->ring : nullptr;
  auto line_at = [&](int64_t i) -> uint8_t* {
    if (ring != nullptr && i >= kDemosaicFirstInnerLine && i + 2 < lines) {
      return ring + size_t(i % kDemosaicRingLines) * line_size;
    }
    return part->inter_line + static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(line_size);
  };
  uint32_t next = kDemosaicFirstInnerLine;
  const size_t source_bytes = size_t{part->width + 2 * kDemosaicPaddingColumns} * bytes;
  auto source_of = [&](uint32_t i) {
    return part->input_line + size_t{i} * part->input_pitch_bytes +
           static_cast<ptrdiff_t>(part->first_column) * bytes;
  };
  auto convert_through = [&](uint32_t last) {
    for (; next + 2 < lines && next <= last; ++next) {
      // The input is read once, line by line, with much work between the
      // lines: fetch two lines ahead so that the read does not wait.
      if (next + 4 < lines) {
        const uint8_t* ahead_line = source_of(next + 2);
        for (size_t b = 0; b < source_bytes; b += 64) {
          __builtin_prefetch(ahead_line + b, 0, 3);
        }
      }
      ConvertInputLine(part, line_at(next), source_of(next), nullptr);
    }
  };
  // Green-first pairs read lines j - 2 .. j + 2, the others j - 1 .. j + 3.
  const uint32_t ahead = green_first ? 2 : 3;
  const int64_t top = green_first ? -2 : -1;

  if (direct != nullptr) {
    const uint32_t bpp = part->output_format == kBGR8 || part->output_format == kRGB8 ? 3 : 4;
    const size_t line_bytes = size_t{part->output_stride} * bpp;
    uint8_t* out = part->output +
                   size_t{part->partition_index} * part->lines_per_partition * line_bytes;
    // Large three-byte outputs bypass the caches on 32 lanes (they would
    // only push the input and the ring out), when every 16-byte store is
    // aligned: line starts and the moved-back last iteration.
    const bool stream =
        bpp == 3 && ActivePath() == DemosaicKernelPath::kAvx512 &&
        size_t{part->height} * line_bytes >= kDemosaicStreamBytes &&
        reinterpret_cast<uintptr_t>(out) % 16 == 0 && line_bytes % 16 == 0 &&
        size_t{part->width} * 3 % 16 == 0;
    for (uint32_t j = 0; j + 1 < lines; j += 2) {
      convert_through(j + ahead);
      const uint8_t* rows[5];
      for (int r = 0; r < 5; ++r) rows[r] = line_at(int64_t{j} + top + r);
      direct(rows, part->plane_size, out + size_t{j} * line_bytes,
             out + size_t{j + 1} * line_bytes, part->width, part->coefficients, &plan,
             part->working_bits - 8, stream);
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();  // the bytes are visible before the stage reports
#endif
    return;
  }

  const bool rgba = part->output_format == kRGBa8 || part->output_format == kRGBa16;
  DemosaicLinePairFunction variant =
      green_first ? (rgba ? DemosaicLinePair_GFirst_RGBA : DemosaicLinePair_GFirst_BGRA)
                  : (rgba ? DemosaicLinePair_RBFirst_RGBA : DemosaicLinePair_RBFirst_BGRA);
  const uint32_t steps = part->plane_size / 16;
  // Every pair goes through the partition's first two colour lines and is
  // packed at once, while it is in the cache: a partition touches 8L bytes
  // of colour lines instead of 4L per line, which keeps the workers out of
  // each other's memory bandwidth.
  for (uint32_t j = 0; j + 1 < lines; j += 2) {
    convert_through(j + ahead);
    variant(part->inter_line + size_t{j} * part->line_size, part->colour_line, part->plane_size,
            part->colour_line_size, steps, part->coefficients);
    PackDemosaicLines(part, part->colour_line, j, 2);
  }
}
