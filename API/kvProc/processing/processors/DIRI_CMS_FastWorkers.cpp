// The fast 8-bit workers of the colour-management stage and the transform
// plug-in factory that chooses them.
#include "API/kvProc/processing/processors/DIRI_CMS_FastWorkers.h"

#include <sys/mman.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_CMS_X86 1
#endif

// The library's pipeline optimiser: the step the library runs after every
// transform plug-in declined. It is exported by the library, but its 2.14
// plug-in header does not declare it.
extern "C" [[nodiscard]] cmsBool _cmsOptimizePipeline(cmsContext context, cmsPipeline** pipeline,
                                        cmsUInt32Number intent, cmsUInt32Number* input_format,
                                        cmsUInt32Number* output_format, cmsUInt32Number* flags);

namespace {

// Flag bits that ask for the fast workers: 32 and 16 grid points.
constexpr cmsUInt32Number kTableFlag = 0x00200000;
constexpr cmsUInt32Number kTetrahedralFlag = 0x00100000;
constexpr uint32_t kColours = 1u << 24;
// Bytes read past the last table entry by a 4-byte load of a 3-byte entry.
constexpr uint32_t kTablePad = 4;

enum class Layout { kBGR, kBGRA };

// The library's 8-bit to 16-bit expansion and its 16-bit to 8-bit rounding.
[[nodiscard]] constexpr uint16_t Expand8(uint32_t v) { return static_cast<uint16_t>(v * 257u); }
[[nodiscard]] constexpr uint8_t Round16To8(uint32_t o) {
  return static_cast<uint8_t>((o * 65281u + 8388608u) >> 24);
}

CmsFastWorkerData* DataOf(struct _cmstransform_struct* transform) {
  return static_cast<CmsFastWorkerData*>(_cmsGetTransformUserData(transform));
}

void FreeWorkerData(cmsContext context, void* data) {
  auto* d = static_cast<CmsFastWorkerData*>(data);
  if (d == nullptr) return;
  if (d->table != nullptr) _cmsFree(context, d->table);
  if (d->grid != nullptr) _cmsFree(context, d->grid);
  _cmsFree(context, d);
}

// ---- table worker ----

// Asks for huge pages under the table where the system gives them on
// request: the lookups jump across 48 or 64 MiB, beyond what small pages'
// address translations cover.
void AdviseHugePages(void* memory, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)size;
#endif
}

// 2^24 evaluations of the optimised pipeline, stored as output bytes B, G, R
// (and 0 for BGRA) at R x 65536 + G x 256 + B.
[[nodiscard]] bool BuildTable(cmsContext context, const cmsPipeline* pipeline, Layout layout,
                CmsFastWorkerData* data) {
  const uint32_t entry = layout == Layout::kBGRA ? 4u : 3u;
  auto* table = static_cast<uint8_t*>(_cmsMalloc(context, kColours * entry + kTablePad));
  if (table == nullptr) {
    cmsSignalError(context, cmsERROR_UNDEFINED, "%s", kCmsLutAllocationError);
    return false;
  }
  AdviseHugePages(table, size_t{kColours} * entry);
  cmsUInt16Number in[3];
  cmsUInt16Number out[cmsMAXCHANNELS];
  uint8_t* e = table;
  for (uint32_t r = 0; r < 256; ++r) {
    in[0] = Expand8(r);
    for (uint32_t g = 0; g < 256; ++g) {
      in[1] = Expand8(g);
      for (uint32_t b = 0; b < 256; ++b, e += entry) {
        in[2] = Expand8(b);
        cmsPipelineEval16(in, out, pipeline);
        e[0] = Round16To8(out[2]);
        e[1] = Round16To8(out[1]);
        e[2] = Round16To8(out[0]);
        if (entry == 4) e[3] = 0;
      }
    }
  }
  std::memset(table + kColours * entry, 0, kTablePad);
  data->table = table;
  return true;
}

// ---- tetrahedral worker ----

// The optimised pipeline as the library's 8-bit pre-linearised grid: three
// tone curves, then a 16-bit grid from three inputs to three outputs.
[[nodiscard]] bool IsPrelinearisedGrid(const cmsPipeline* pipeline, const _cmsStageToneCurvesData** curves,
                         const _cmsStageCLutData** grid) {
  if (cmsPipelineStageCount(pipeline) != 2) return false;
  cmsStage* first = cmsPipelineGetPtrToFirstStage(pipeline);
  cmsStage* second = cmsStageNext(first);
  if (cmsStageType(first) != cmsSigCurveSetElemType || cmsStageType(second) != cmsSigCLutElemType)
    return false;
  if (cmsStageInputChannels(first) != 3 || cmsStageOutputChannels(first) != 3 ||
      cmsStageInputChannels(second) != 3 || cmsStageOutputChannels(second) != 3)
    return false;
  const auto* c = static_cast<const _cmsStageToneCurvesData*>(cmsStageData(first));
  const auto* g = static_cast<const _cmsStageCLutData*>(cmsStageData(second));
  if (c == nullptr || c->nCurves != 3 || c->TheCurves == nullptr) return false;
  if (g == nullptr || g->HasFloatValues || g->Tab.T == nullptr || g->Params == nullptr)
    return false;
  const cmsInterpParams* p = g->Params;
  if (p->nInputs != 3 || p->nOutputs != 3) return false;
  for (int axis = 0; axis < 3; ++axis) {
    if (p->nSamples[axis] < 2) return false;
  }
  *curves = c;
  *grid = g;
  return true;
}

// Samples the grid's nodes into the worker's own grid (first axis red with
// the largest step, three outputs per node) and, per axis and input byte,
// the pre-linearised position as the node at or below it and the 16-bit
// fraction towards the next.
[[nodiscard]] bool BuildGrid(cmsContext context, const _cmsStageToneCurvesData* curves,
               const _cmsStageCLutData* grid, CmsFastWorkerData* data) {
  const cmsInterpParams* p = grid->Params;
  const uint32_t nodes[3] = {p->nSamples[0], p->nSamples[1], p->nSamples[2]};
  data->steps[2] = 3;
  data->steps[1] = 3 * nodes[2];
  data->steps[0] = 3 * nodes[2] * nodes[1];
  const uint32_t values = 3 * nodes[0] * nodes[1] * nodes[2];
  auto* copy = static_cast<uint16_t*>(_cmsMalloc(context, values * sizeof(uint16_t)));
  if (copy == nullptr) return false;
  // The library's grid has the same node order: last input fastest.
  const cmsUInt16Number* source = grid->Tab.T;
  for (uint32_t x = 0; x < nodes[0]; ++x) {
    for (uint32_t y = 0; y < nodes[1]; ++y) {
      for (uint32_t z = 0; z < nodes[2]; ++z) {
        const uint32_t node = x * p->opta[2] + y * p->opta[1] + z * p->opta[0];
        const uint32_t own = x * data->steps[0] + y * data->steps[1] + z * data->steps[2];
        for (uint32_t c = 0; c < 3; ++c) copy[own + c] = source[node + c];
      }
    }
  }
  data->grid = copy;
  for (uint32_t axis = 0; axis < 3; ++axis) {
    const uint32_t domain = nodes[axis] - 1;
    for (uint32_t v = 0; v < 256; ++v) {
      const uint32_t t = cmsEvalToneCurve16(curves->TheCurves[axis], Expand8(v));
      // t / 65535 of the domain in 16.16 fixed point.
      const uint32_t a = t * domain;
      const uint32_t fixed = a + (a + 0x7FFFu) / 0xFFFFu;
      data->offsets[axis][v] = (fixed >> 16) * data->steps[axis];
      data->fractions[axis][v] = fixed & 0xFFFFu;
    }
  }
  return true;
}

// One pixel through the grid: output bytes R, G, B.
inline void Tetrahedral(const CmsFastWorkerData& d, uint32_t r, uint32_t g, uint32_t b,
                        uint8_t out[3]) {
  const int32_t rx = static_cast<int32_t>(d.fractions[0][r]);
  const int32_t ry = static_cast<int32_t>(d.fractions[1][g]);
  const int32_t rz = static_cast<int32_t>(d.fractions[2][b]);
  const uint32_t base = d.offsets[0][r] + d.offsets[1][g] + d.offsets[2][b];
  const uint32_t sx = rx == 0 ? 0 : d.steps[0];
  const uint32_t sy = ry == 0 ? 0 : d.steps[1];
  const uint32_t sz = rz == 0 ? 0 : d.steps[2];
  // The tetrahedron: from the base node along the axes in the order of
  // decreasing fraction. Equal fractions give equal sums whichever of their
  // axes goes first, so the largest is taken as x before y before z and the
  // smallest as z before y before x (never the same axis); chosen without
  // branches, since neighbouring pixels fall into any of the six cases.
  const bool x_largest = rx >= ry && rx >= rz;
  const bool y_largest = !x_largest && ry >= rz;
  const bool z_smallest = rz <= ry && rz <= rx;
  const bool y_smallest = !z_smallest && ry <= rx;
  const uint32_t o1 = x_largest ? sx : (y_largest ? sy : sz);
  const int32_t f1 = x_largest ? rx : (y_largest ? ry : rz);
  const uint32_t o3 = sx + sy + sz;
  const uint32_t o2 = o3 - (z_smallest ? sz : (y_smallest ? sy : sx));
  const int32_t f3 = z_smallest ? rz : (y_smallest ? ry : rx);
  const int32_t f2 = rx + ry + rz - f1 - f3;
  const uint16_t* v0 = d.grid + base;
  const uint16_t* v1 = v0 + o1;
  const uint16_t* v2 = v0 + o2;
  const uint16_t* v3 = v0 + o3;
  for (int channel = 0; channel < 3; ++channel) {
    const int32_t c0 = v0[channel];
    const int32_t rest = (v1[channel] - c0) * f1 + (v2[channel] - v1[channel]) * f2 +
                         (v3[channel] - v2[channel]) * f3 + 0x8001;
    const int32_t value = c0 + ((rest + (rest >> 16)) >> 16);
    out[channel] = static_cast<uint8_t>(value >> 8);
  }
}

template <uint32_t kPixelBytes>
void TetrahedralRun(const CmsFastWorkerData& d, const uint8_t* in, uint8_t* out, uint32_t pixels) {
  // One-pixel cache, empty at the start of every run.
  bool cached = false;
  uint32_t cached_in = 0;
  uint8_t cached_out[3] = {0, 0, 0};
  for (uint32_t i = 0; i < pixels; ++i, in += kPixelBytes, out += kPixelBytes) {
    const uint32_t key = in[0] | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16);
    if (!cached || key != cached_in) {
      Tetrahedral(d, in[2], in[1], in[0], cached_out);
      cached_in = key;
      cached = true;
    }
    out[0] = cached_out[2];
    out[1] = cached_out[1];
    out[2] = cached_out[0];
  }
}

template <void (*kRun)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t)>
void LutLines(struct _cmstransform_struct* transform, const void* input, void* output,
              cmsUInt32Number pixels_per_line, cmsUInt32Number line_count,
              const cmsStride* stride) {
  const CmsFastWorkerData* d = DataOf(transform);
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  for (cmsUInt32Number line = 0; line < line_count; ++line) {
    kRun(d->table, in, out, pixels_per_line);
    in += stride->BytesPerLineIn;
    out += stride->BytesPerLineOut;
  }
}

template <uint32_t kPixelBytes>
void TetrahedralLines(struct _cmstransform_struct* transform, const void* input, void* output,
                      cmsUInt32Number pixels_per_line, cmsUInt32Number line_count,
                      const cmsStride* stride) {
  const CmsFastWorkerData* d = DataOf(transform);
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  for (cmsUInt32Number line = 0; line < line_count; ++line) {
    TetrahedralRun<kPixelBytes>(*d, in, out, pixels_per_line);
    in += stride->BytesPerLineIn;
    out += stride->BytesPerLineOut;
  }
}

// ---- AVX2 table lookups ----

#ifdef KV_CMS_X86
[[nodiscard]] bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Eight BGRA pixels per step: the low three bytes of each pixel index the
// table; the output keeps its fourth byte.
[[nodiscard]] __attribute__((target("avx2"))) uint32_t LutRunBGRA8Avx2(const uint8_t* table, const uint8_t* in,
                                                         uint8_t* out, uint32_t pixels) {
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const auto* entries = reinterpret_cast<const int*>(table);
  uint32_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * i));
    const __m256i e = _mm256_i32gather_epi32(entries, _mm256_and_si256(p, colour), 4);
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                        _mm256_or_si256(_mm256_and_si256(o, alpha), e));
  }
  return i;
}

// Eight BGR pixels per step (each step reads four bytes past its 24).
[[nodiscard]] __attribute__((target("avx2"))) uint32_t LutRunBGR8Avx2(const uint8_t* table, const uint8_t* in,
                                                        uint8_t* out, uint32_t pixels) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const auto* entries = reinterpret_cast<const int*>(table);
  uint32_t i = 0;
  for (; i + 10 <= pixels; i += 8) {
    const uint8_t* p = in + 3 * i;
    const __m256i both = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i index = _mm256_shuffle_epi8(both, spread);
    const __m256i offset = _mm256_add_epi32(index, _mm256_add_epi32(index, index));
    const __m256i e = _mm256_shuffle_epi8(_mm256_i32gather_epi32(entries, offset, 1), pack);
    uint8_t* q = out + 3 * i;
    const __m128i low = _mm256_castsi256_si128(e);
    const __m128i high = _mm256_extracti128_si256(e, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q), low);
    const int32_t low_tail = _mm_extract_epi32(low, 2);
    std::memcpy(q + 8, &low_tail, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 12), high);
    const int32_t high_tail = _mm_extract_epi32(high, 2);
    std::memcpy(q + 20, &high_tail, 4);
  }
  return i;
}
#endif

// ---- factory ----

[[nodiscard]] bool FormatsOf(cmsUInt32Number input, cmsUInt32Number output, Layout* layout) {
  if (input == TYPE_BGRA_8 && output == TYPE_BGRA_8) {
    *layout = Layout::kBGRA;
    return true;
  }
  if (input == TYPE_BGR_8 && output == TYPE_BGR_8) {
    *layout = Layout::kBGR;
    return true;
  }
  return false;
}

[[nodiscard]] cmsBool FastFactory(_cmsTransform2Fn* worker, void** user_data, _cmsFreeUserDataFn* free_data,
                    cmsPipeline** pipeline, cmsUInt32Number* input_format,
                    cmsUInt32Number* output_format, cmsUInt32Number* flags) {
  if (pipeline == nullptr || *pipeline == nullptr) return FALSE;
  const cmsUInt32Number wanted = *flags;
  if (T_FLOAT(*input_format) || T_FLOAT(*output_format) || (wanted & cmsFLAGS_NULLTRANSFORM))
    return FALSE;
  Layout layout;
  if (!FormatsOf(*input_format, *output_format, &layout)) return FALSE;
  const bool table = (wanted & kTableFlag) != 0;
  if (!table && (wanted & kTetrahedralFlag) == 0) return FALSE;

  // Optimise a copy as the library would; the original stays untouched for
  // the library when the factory declines.
  const cmsContext context = cmsGetPipelineContextID(*pipeline);
  const auto* shared = static_cast<const CmsFastContextData*>(cmsGetContextUserData(context));
  const cmsUInt32Number intent = shared != nullptr ? shared->intent : INTENT_PERCEPTUAL;
  cmsPipeline* optimised = cmsPipelineDup(*pipeline);
  if (optimised == nullptr) return FALSE;
  cmsUInt32Number in_format = *input_format;
  cmsUInt32Number out_format = *output_format;
  cmsUInt32Number optimised_flags = wanted;
  // FALSE only says that nothing was optimised: the copy still evaluates the
  // same transform, and the checks below decide whether it is taken.
  (void)_cmsOptimizePipeline(context, &optimised, intent, &in_format, &out_format,
                             &optimised_flags);
  // The optimiser may mark a format as fed by 8-bit-exact values; the
  // 16-bit results stay valid for the workers' own rounding.
  Layout optimised_layout;
  if (!FormatsOf(in_format & ~OPTIMIZED_SH(1), out_format & ~OPTIMIZED_SH(1), &optimised_layout) ||
      optimised_layout != layout) {
    cmsPipelineFree(optimised);
    return FALSE;
  }

  auto* data = static_cast<CmsFastWorkerData*>(_cmsMallocZero(context, sizeof(CmsFastWorkerData)));
  if (data == nullptr) {
    cmsPipelineFree(optimised);
    return FALSE;
  }
  _cmsTransform2Fn chosen = nullptr;
  if (table) {
    if (BuildTable(context, optimised, layout, data)) {
      chosen = layout == Layout::kBGRA ? FastEvalBGRA8Lut : FastEvalBGR8Lut;
    }
  } else if ((optimised_flags & (cmsFLAGS_NOCACHE | cmsFLAGS_GAMUTCHECK)) == 0) {
    const _cmsStageToneCurvesData* curves = nullptr;
    const _cmsStageCLutData* grid = nullptr;
    if (IsPrelinearisedGrid(optimised, &curves, &grid) && BuildGrid(context, curves, grid, data)) {
      chosen = layout == Layout::kBGRA ? FastEvalBGRA8Tetrahedral : FastEvalBGR8Tetrahedral;
    }
  }
  if (chosen == nullptr) {
    FreeWorkerData(context, data);
    cmsPipelineFree(optimised);
    return FALSE;
  }
  cmsPipelineFree(*pipeline);
  *pipeline = optimised;
  *flags = optimised_flags;
  data->worker = chosen;
  *worker = chosen;
  *user_data = data;
  *free_data = FreeWorkerData;
  return TRUE;
}

cmsPluginTransform g_plugin = {
    {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginTransformSig, nullptr},
    {.xform = FastFactory},
};

}  // namespace

cmsPluginBase* CmsFastWorkersPlugin() { return &g_plugin.base; }

// ---- runs ----

void CmsLutRunBGRA8Scalar(const uint8_t* table, const uint8_t* input, uint8_t* output,
                          uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i, input += 4, output += 4) {
    const uint8_t* e =
        table + 4u * (input[0] | (uint32_t{input[1]} << 8) | (uint32_t{input[2]} << 16));
    output[0] = e[0];
    output[1] = e[1];
    output[2] = e[2];
  }
}

void CmsLutRunBGR8Scalar(const uint8_t* table, const uint8_t* input, uint8_t* output,
                         uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i, input += 3, output += 3) {
    const uint8_t* e =
        table + 3u * (input[0] | (uint32_t{input[1]} << 8) | (uint32_t{input[2]} << 16));
    output[0] = e[0];
    output[1] = e[1];
    output[2] = e[2];
  }
}

void CmsLutRunBGRA8(const uint8_t* table, const uint8_t* input, uint8_t* output, uint32_t pixels) {
  uint32_t done = 0;
#ifdef KV_CMS_X86
  if (HasAvx2()) done = LutRunBGRA8Avx2(table, input, output, pixels);
#endif
  CmsLutRunBGRA8Scalar(table, input + 4 * done, output + 4 * done, pixels - done);
}

void CmsLutRunBGR8(const uint8_t* table, const uint8_t* input, uint8_t* output, uint32_t pixels) {
  uint32_t done = 0;
#ifdef KV_CMS_X86
  if (HasAvx2()) done = LutRunBGR8Avx2(table, input, output, pixels);
#endif
  CmsLutRunBGR8Scalar(table, input + 3 * done, output + 3 * done, pixels - done);
}

// ---- workers ----

void FastEvalBGRA8Lut(struct _cmstransform_struct* transform, const void* input, void* output,
                      cmsUInt32Number pixels_per_line, cmsUInt32Number line_count,
                      const cmsStride* stride) {
  LutLines<CmsLutRunBGRA8>(transform, input, output, pixels_per_line, line_count, stride);
}

void FastEvalBGR8Lut(struct _cmstransform_struct* transform, const void* input, void* output,
                     cmsUInt32Number pixels_per_line, cmsUInt32Number line_count,
                     const cmsStride* stride) {
  LutLines<CmsLutRunBGR8>(transform, input, output, pixels_per_line, line_count, stride);
}

void FastEvalBGRA8Tetrahedral(struct _cmstransform_struct* transform, const void* input,
                              void* output, cmsUInt32Number pixels_per_line,
                              cmsUInt32Number line_count, const cmsStride* stride) {
  TetrahedralLines<4>(transform, input, output, pixels_per_line, line_count, stride);
}

void FastEvalBGR8Tetrahedral(struct _cmstransform_struct* transform, const void* input,
                             void* output, cmsUInt32Number pixels_per_line,
                             cmsUInt32Number line_count, const cmsStride* stride) {
  TetrahedralLines<3>(transform, input, output, pixels_per_line, line_count, stride);
}
