// Kernels of the unpacker: one routine per group layout, whole groups with
// fixed shifts and masks, then a bounded short group at the image's end.
// The 10- and 12-bit LSB-first streams (Mono10p, Mono12p and their Bayer
// forms) also have an AVX2 path, chosen at run time.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "API/kvProc/processing/processors/DIRI_UnPacker.h"

#if defined(__x86_64__) || defined(__i386__)
#define KV_UNPACK_X86 1
#include <immintrin.h>
#endif

static_assert(std::endian::native == std::endian::little,
              "output words are stored in host order, which must be little-endian");

namespace {

// D bits starting at stream bit D*I of an LSB-first stream; reads only the
// bytes those bits occupy.
template <int D, int I>
[[nodiscard]] inline uint32_t StreamBits(const uint8_t* stream) {
  constexpr int kBit = D * I;
  constexpr int kByte = kBit / 8;
  constexpr int kShift = kBit % 8;
  uint32_t value = stream[kByte];
  if constexpr (kShift + D > 8) value |= uint32_t{stream[kByte + 1]} << 8;
  if constexpr (kShift + D > 16) value |= uint32_t{stream[kByte + 2]} << 16;
  return (value >> kShift) & ((1u << D) - 1u);
}

// G samples of D bits as one LSB-first stream of L bytes.
template <int D, int G>
struct StreamLayout {
  static constexpr int kSamples = G;
  static constexpr int kBytes = D * G / 8;
  static constexpr int kBits = D;
  static_assert(D * G % 8 == 0);

  static inline void Decode(const uint8_t* in, uint16_t* out) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((out[I] = static_cast<uint16_t>(StreamBits<D, static_cast<int>(I)>(in))), ...);
    }
    (std::make_index_sequence<G>{});
  }

  // A short group of `samples` samples stored in `available` bytes, laid out
  // as a whole group (missing bits zero).
  static inline void Expand(const uint8_t* in, size_t available, size_t, uint8_t* group) {
    std::memcpy(group, in, available);
  }
};

// G samples as G bytes of 8 bits each, then their R-bit remainders as an
// LSB-first stream. kHighBytes: the bytes hold the high bits (bits D-1..R),
// the remainders the low ones; otherwise the bytes hold bits 7..0 and the
// remainders bits D-1..8.
template <int D, int G, bool kHighBytes>
struct SplitLayout {
  static constexpr int kSamples = G;
  static constexpr int kRest = D - 8;
  static constexpr int kBytes = G + kRest * G / 8;
  static constexpr int kBits = D;
  static_assert(kRest * G % 8 == 0);

  static inline void Decode(const uint8_t* in, uint16_t* out) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((out[I] = Sample<static_cast<int>(I)>(in)), ...);
    }
    (std::make_index_sequence<G>{});
  }

  template <int J>
  [[nodiscard]] static inline uint16_t Sample(const uint8_t* in) {
    const uint32_t rest = StreamBits<kRest, J>(in + G);
    if constexpr (kHighBytes) {
      return static_cast<uint16_t>((uint32_t{in[J]} << kRest) | rest);
    } else {
      return static_cast<uint16_t>(uint32_t{in[J]} | (rest << 8));
    }
  }

  static inline void Expand(const uint8_t* in, size_t available, size_t samples, uint8_t* group) {
    const size_t bytes = std::min(samples, available);
    std::memcpy(group, in, bytes);
    std::memcpy(group + G, in + bytes, available - bytes);
  }
};

using LsbFirst9 = StreamLayout<9, 8>;
using LsbFirst10 = StreamLayout<10, 4>;
using LsbFirst11 = StreamLayout<11, 8>;
using LsbFirst12 = StreamLayout<12, 2>;
using LsbFirst14 = StreamLayout<14, 4>;
using Csi2Raw10 = SplitLayout<10, 4, true>;
using Csi2Raw12 = SplitLayout<12, 2, true>;
using MsbGroup10 = SplitLayout<10, 16, true>;
using MsbGroup12 = SplitLayout<12, 16, true>;
using MsbGroup14 = SplitLayout<14, 16, true>;
using LowByteGroup12 = SplitLayout<12, 8, false>;

static_assert(LsbFirst9::kBytes == 9 && LsbFirst10::kBytes == 5 && LsbFirst11::kBytes == 11 &&
              LsbFirst12::kBytes == 3 && LsbFirst14::kBytes == 7);
static_assert(Csi2Raw10::kBytes == 5 && Csi2Raw12::kBytes == 3 && MsbGroup10::kBytes == 20 &&
              MsbGroup12::kBytes == 24 && MsbGroup14::kBytes == 28 && LowByteGroup12::kBytes == 12);

template <class Layout>
inline void StoreSamples(const uint16_t* samples, size_t count, uint8_t* out) {
  std::memcpy(out, samples, count * sizeof(uint16_t));
}

// Whole groups: `groups` groups from in to out; both advance.
template <class Layout>
inline void UnpackGroups(const uint8_t*& in, uint8_t*& out, size_t groups) {
  uint16_t samples[Layout::kSamples];
  for (size_t g = 0; g < groups; ++g) {
    Layout::Decode(in, samples);
    StoreSamples<Layout>(samples, Layout::kSamples, out);
    in += Layout::kBytes;
    out += 2 * Layout::kSamples;
  }
}

// The short group at the image's end: `count` samples (fewer than a group)
// from at most ceil(count*d/8) bytes, never past input_end.
template <class Layout>
inline void UnpackShortGroup(const uint8_t* in, uint8_t* out, size_t count,
                             const uint8_t* input_end) {
  const size_t needed = (count * Layout::kBits + 7) / 8;
  const size_t left = input_end > in ? static_cast<size_t>(input_end - in) : 0;
  const size_t available = std::min(needed, left);
  uint8_t group[Layout::kBytes] = {};
  Layout::Expand(in, available, count, group);
  uint16_t samples[Layout::kSamples];
  Layout::Decode(group, samples);
  StoreSamples<Layout>(samples, count, out);
}

template <class Layout>
inline void UnpackRest(const uint8_t* in, uint8_t* out, size_t count, const uint8_t* input_end) {
  const size_t groups = count / Layout::kSamples;
  UnpackGroups<Layout>(in, out, groups);
  const size_t rest = count - groups * Layout::kSamples;
  if (rest != 0) UnpackShortGroup<Layout>(in, out, rest, input_end);
}

[[nodiscard]] inline size_t SampleCount(const uint8_t* out, const uint8_t* out_end) {
  return out_end > out ? static_cast<size_t>(out_end - out) / 2 : 0;
}

template <class Layout>
void UnpackScalar(const uint8_t* in, uint8_t* out, uint8_t* out_end, const uint8_t* input_end) {
  UnpackRest<Layout>(in, out, SampleCount(out, out_end), input_end);
}

#ifdef KV_UNPACK_X86

// Sixteen samples per step, eight from each 128-bit lane: the lane's bytes
// are gathered so that word j holds the two bytes that sample j starts in,
// then each word is shifted into place. The lanes load 16 bytes at offsets
// 0 and kLaneBytes, so a step reads kLaneBytes + 16 bytes.
constexpr size_t kVectorSamples = 16;

__attribute__((target("avx2"))) inline __m256i LoadLanes(const uint8_t* in, size_t lane_bytes) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + lane_bytes));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// 12-bit stream: eight samples in 12 bytes per lane. Even samples are bits
// 11..0 of bytes (3k, 3k+1), odd samples bits 15..4 of bytes (3k+1, 3k+2).
struct Vector12 {
  using Layout = LsbFirst12;
  static constexpr size_t kLaneBytes = 12;
  __attribute__((target("avx2"))) static inline __m256i Step(const uint8_t* in) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                            0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m256i words = _mm256_shuffle_epi8(LoadLanes(in, kLaneBytes), gather);
    const __m256i even = _mm256_and_si256(words, _mm256_set1_epi16(0x0FFF));
    const __m256i odd = _mm256_srli_epi16(words, 4);
    return _mm256_blend_epi16(even, odd, 0xAA);
  }
};

// 10-bit stream: eight samples in 10 bytes per lane; sample j starts in
// byte 10j/8 at bit 10j mod 8 (0, 2, 4, 6). Multiplying by 2^(6 - shift)
// moves its ten bits to the top of the word, a shift by 6 brings them down.
struct Vector10 {
  using Layout = LsbFirst10;
  static constexpr size_t kLaneBytes = 10;
  __attribute__((target("avx2"))) static inline __m256i Step(const uint8_t* in) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                            0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m256i scale = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    const __m256i words = _mm256_shuffle_epi8(LoadLanes(in, kLaneBytes), gather);
    return _mm256_srli_epi16(_mm256_mullo_epi16(words, scale), 6);
  }
};

// kStream: the output goes around the caches (non-temporal stores) once it
// is 32-byte aligned; whole groups are converted one by one until it is.
template <class V, bool kStream>
__attribute__((target("avx2"))) void UnpackAvx2(const uint8_t* in, uint8_t* out, uint8_t* out_end,
                                                const uint8_t* input_end) {
  using Layout = typename V::Layout;
  constexpr size_t kStepBytes = 2 * V::kLaneBytes;
  constexpr size_t kReadBytes = V::kLaneBytes + 16;
  size_t count = SampleCount(out, out_end);
  bool stream = false;
  if constexpr (kStream) {
    // Whole groups up to the next 32-byte boundary, when groups reach it.
    const size_t gap = (32 - (reinterpret_cast<uintptr_t>(out) & 31)) & 31;
    const size_t group_out = 2 * Layout::kSamples;
    if (gap % group_out == 0 && count >= gap / 2) {
      UnpackGroups<Layout>(in, out, gap / group_out);
      count -= gap / 2;
      stream = true;
    }
  }
  const size_t readable = input_end > in ? static_cast<size_t>(input_end - in) : 0;
  size_t steps = count / kVectorSamples;
  if (readable < kReadBytes) {
    steps = 0;
  } else {
    steps = std::min(steps, (readable - kReadBytes) / kStepBytes + 1);
  }
  if (stream) {
    for (size_t s = 0; s < steps; ++s) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out), V::Step(in));
      in += kStepBytes;
      out += 2 * kVectorSamples;
    }
    _mm_sfence();
  } else {
    for (size_t s = 0; s < steps; ++s) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), V::Step(in));
      in += kStepBytes;
      out += 2 * kVectorSamples;
    }
  }
  count -= steps * kVectorSamples;
  UnpackRest<Layout>(in, out, count, input_end);
}

[[nodiscard]] bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

#endif  // KV_UNPACK_X86

struct KernelRow {
  UnpackKernel kernel;
  UnpackKernelShape shape;
  UnpackKernelFunction scalar;
};

template <class Layout>
constexpr KernelRow Row(UnpackKernel kernel) {
  return {kernel,
          {static_cast<uint32_t>(Layout::kSamples), static_cast<uint32_t>(Layout::kBytes),
           static_cast<uint32_t>(Layout::kBits)},
          &UnpackScalar<Layout>};
}

constexpr KernelRow kKernels[] = {
    Row<LsbFirst9>(UnpackKernel::kLsbFirst9),           Row<LsbFirst10>(UnpackKernel::kLsbFirst10),
    Row<LsbFirst11>(UnpackKernel::kLsbFirst11),         Row<LsbFirst12>(UnpackKernel::kLsbFirst12),
    Row<LsbFirst14>(UnpackKernel::kLsbFirst14),         Row<Csi2Raw10>(UnpackKernel::kCsi2Raw10),
    Row<Csi2Raw12>(UnpackKernel::kCsi2Raw12),           Row<MsbGroup10>(UnpackKernel::kMsbGroup10),
    Row<MsbGroup12>(UnpackKernel::kMsbGroup12),         Row<MsbGroup14>(UnpackKernel::kMsbGroup14),
    Row<LowByteGroup12>(UnpackKernel::kLowByteGroup12),
};

const KernelRow* FindKernel(UnpackKernel kernel) {
  for (const KernelRow& row : kKernels) {
    if (row.kernel == kernel) return &row;
  }
  return nullptr;
}

}  // namespace

UnpackKernelShape DIRI_UnPacker_KernelShape(UnpackKernel kernel) {
  const KernelRow* row = FindKernel(kernel);
  return row != nullptr ? row->shape : UnpackKernelShape{0, 0, 0};
}

UnpackKernelFunction DIRI_UnPacker_KernelFunction(UnpackKernel kernel, UnpackPath path) {
  const KernelRow* row = FindKernel(kernel);
  if (row == nullptr) return nullptr;
#ifdef KV_UNPACK_X86
  if (path != UnpackPath::kScalar && CpuHasAvx2()) {
    const bool stream = path == UnpackPath::kVectorStreaming;
    if (kernel == UnpackKernel::kLsbFirst12) {
      return stream ? &UnpackAvx2<Vector12, true> : &UnpackAvx2<Vector12, false>;
    }
    if (kernel == UnpackKernel::kLsbFirst10) {
      return stream ? &UnpackAvx2<Vector10, true> : &UnpackAvx2<Vector10, false>;
    }
  }
#else
  (void)path;
#endif
  return row->scalar;
}

bool DIRI_UnPacker_HasVectorKernels() {
#ifdef KV_UNPACK_X86
  return CpuHasAvx2();
#else
  return false;
#endif
}
