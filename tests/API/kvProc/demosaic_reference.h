// A straightforward scalar demosaic written from the processor's formulas,
// pixel by pixel over the whole image (no planes, no vectors), for the
// demosaic tests: the engine must match it exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/processors/DIRI_Demosaic.h"
#include "tests/API/kvProc/pixel_format_codes.h"

namespace demosaic_test {

// Formats used by the tests.
using namespace kvtest::pixel_formats;

// The fifteen outputs of a Bayer 8-bit input.
inline const std::vector<uint32_t>& FifteenOutputs() {
  static const std::vector<uint32_t> outputs = {kBGRa8, kRGBa8, kRGB8,  kBGR8,       kBGRa16,
                                                kRGBa16, kRGB16, kBGR16, kMono8,      kMono10,
                                                kMono12, kMono14, kMono16, kRGB8Planar,
                                                kRGB16Planar};
  return outputs;
}

// The values double as indexes: ReferencePixel addresses its estimate, gain and matrix-input
// arrays by colour, and SceneRaw uses them as a phase offset, so the order red 0, green 1, blue 2
// must hold.
enum Colour { kRed, kGreen, kBlue };

inline uint32_t Cfa(uint32_t format) {
  uint32_t cfa = 0;
  ImageBuffer::GetCfaTypeFromPixelFormat(format, &cfa);
  return cfa;
}

// Colour at an image position; mono inputs are taken as BG.
inline Colour ColourAt(uint32_t cfa, int64_t row, int64_t col) {
  // Testing the low bit also works for the negative padding rows: row -1 counts as odd, so the
  // pattern continues unbroken above the image.
  const bool re = (row & 1) == 0, ce = (col & 1) == 0;
  switch (cfa) {
    case KV_PF_CFA_RGGB: return re ? (ce ? kRed : kGreen) : (ce ? kGreen : kBlue);
    case KV_PF_CFA_GRBG: return re ? (ce ? kGreen : kRed) : (ce ? kBlue : kGreen);
    case KV_PF_CFA_GBRG: return re ? (ce ? kGreen : kBlue) : (ce ? kRed : kGreen);
    default: return re ? (ce ? kBlue : kGreen) : (ce ? kGreen : kRed);
  }
}

inline bool GreenFirst(uint32_t cfa) { return cfa == KV_PF_CFA_GRBG || cfa == KV_PF_CFA_GBRG; }

// The raw image: W x H samples.
struct Raw {
  int w = 0, h = 0;
  std::vector<uint32_t> v;
  uint32_t at(int64_t y, int64_t x) const { return v[size_t(y) * w + size_t(x)]; }
};

// Padded, depth-converted samples for rows -2 .. H + 1 and columns -4 .. W + 3.
struct Padded {
  int w = 0, h = 0;
  std::vector<int32_t> v;
  // The offsets map the top left padding sample (-2, -4) to index 0; each row holds w + 8 samples.
  int32_t at(int64_t y, int64_t x) const { return v[size_t(y + 2) * (w + 8) + size_t(x + 4)]; }
};

// Needs at least five rows and five columns, since the borders reach back to row h - 5 and forward
// to column 4. Every border sample comes from a line or column an even distance away, which keeps
// its Bayer colour.
inline Padded Pad(const Raw& raw, uint32_t bits) {
  const int w = raw.w, h = raw.h;
  const uint32_t shift = bits > 12 ? bits - 12 : 0;
  Padded out;
  out.w = w;
  out.h = h;
  out.v.assign(size_t(h + 4) * (w + 8), 0);
  auto line = [&](int64_t y) {
    std::vector<uint32_t> s(w + 8);
    for (int x = 0; x < w; ++x) {
      if (y >= 0 && y < h) {
        s[x + 4] = raw.at(y, x);
      } else if (y == -1) {
        s[x + 4] = raw.at(1, x);
      } else if (y == -2) {
        s[x + 4] = raw.at(2, x);
      } else if (y == h) {
        // Below the image two same-colour rows are averaged, rounding down: 100 and 103 give 101.
        // The top border copies a single row instead.
        s[x + 4] = (raw.at(h - 2, x) + raw.at(h - 4, x)) >> 1;
      } else {
        s[x + 4] = (raw.at(h - 3, x) + raw.at(h - 5, x)) >> 1;
      }
    }
    for (int k = 1; k <= 4; ++k) s[4 - k] = s[4 + k];                              // col -k = col k
    // Runs left to right because later columns build on earlier ones: column w averages w - 2 and
    // w - 4, then column w + 2 averages that new column w with w - 2.
    for (int k = 0; k < 4; ++k) s[w + 4 + k] = (s[w + 4 - 2 - k] + s[w + 4 - 4 - k]) >> 1;
    return s;
  };
  for (int64_t y = -2; y < h + 2; ++y) {
    const std::vector<uint32_t> s = line(y);
    // The depth cut comes after the border averages, which are therefore taken at full input
    // depth. With 16 bits the shift is 4, so 65535 becomes 4095; inputs of 12 bits or fewer pass
    // unchanged.
    for (int x = 0; x < w + 8; ++x) out.v[size_t(y + 2) * (w + 8) + x] = int32_t(s[x] >> shift);
  }
  return out;
}

// Wrapping and saturating are not interchangeable in an exact match: 40000 wraps to -25536 here
// but saturates to 32767 in Sat.
inline int16_t Wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
inline int32_t Sat(int32_t v) { return std::clamp(v, -32768, 32767); }
inline int32_t Avg(int32_t a, int32_t b) { return (a + b + 1) >> 1; }
inline int32_t Cvtt(float v) {
  // The lower bound is the next float below -2^31, so -2^31 itself still converts. NaN fails both
  // comparisons and, like values out of range, gives INT32_MIN, as the x86 truncating conversion
  // does; a plain cast would be undefined.
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct Bgr {
  uint16_t b, g, r;
};

// One output pixel (y, x), in the working depth, B, G, R.
inline Bgr ReferencePixel(const Padded& in, uint32_t cfa, const DemosaicCoefficients& k, int y,
                          int x) {
  // Patterns that start with green are read one row higher, so that the 2 x 2 cell at even y and
  // even x has a red or blue sample at its top left, as in the other two patterns. Row offsets run
  // from -1 to 2, hence the two padding rows on either side.
  const int ty = GreenFirst(cfa) ? y - 1 : y;
  auto P = [&](int r, int c) { return in.at(ty + r, x + c); };
  // Green.
  const bool main_diagonal = ColourAt(cfa, ty, x) == kGreen;
  int32_t g1, g2, a, bsum;
  // The cell has two greens on one diagonal. g1 and g2 are those, a sums the four nearest greens
  // around the cell, and bsum the two further out along the same diagonal.
  if (main_diagonal) {
    g1 = P(0, 0);
    g2 = P(1, 1);
    a = P(-1, 1) + P(0, 2) + P(1, -1) + P(2, 0);
    bsum = P(-1, -1) + P(2, 2);
  } else {
    g1 = P(0, 1);
    g2 = P(1, 0);
    a = P(-1, 0) + P(0, -1) + P(1, 2) + P(2, 1);
    bsum = P(-1, 2) + P(2, -1);
  }
  // The result is four times the sample scale. A flat area of 100 has a = 400 and bsum = 200, so t
  // = 400 and green = 400; d is then 0 and a flat area gets no detail.
  const int32_t t = ((a >> 1) + a + bsum + 1) >> 1;
  const int32_t green = (t + 2 * (g1 + g2) + 1) >> 1;
  const int16_t d = Wrap16(2 * (g1 + g2) - green);
  const int16_t d2 = Wrap16(2 * d);
  const int32_t detail = Sat(2 * d2);
  // Red and blue.
  int32_t estimate[3] = {0, green, 0};
  for (int rn = 0; rn < 2; ++rn) {
    for (int cn = 0; cn < 2; ++cn) {
      const Colour colour = ColourAt(cfa, ty + rn, x + cn);
      if (colour == kGreen) continue;
      // Picks the other same-colour column next to the cell: two to the right of column 0, or two
      // to the left of column 1, which is -1. r2 does the same for rows.
      const int c2 = cn == 0 ? 2 : -1;
      const int r2 = rn == 0 ? 2 : -1;
      const int32_t n = P(rn, cn), ma = P(rn, c2), mb = P(r2, cn), f = P(r2, c2);
      const int32_t m = Avg(ma, mb);
      const bool even_columns = ((x + cn) & 1) == 0;
      // Both forms weigh the samples as 2n + 1.5m + 0.5f, four times the sample scale like green,
      // and differ only in rounding. With n = 1 and the rest 0, even columns give 3 and odd ones
      // 2, so the branch cannot be merged.
      estimate[colour] = even_columns ? m + Avg(n, f) + Avg(m, n) + n : m + Avg(m, f) + 2 * n;
    }
  }
  // Detail and the matrix input.
  const int16_t gains[3] = {k.DetailGainRed[0], k.DetailGainGreen[0], k.DetailGainBlue[0]};
  int32_t w[3];
  for (int c = 0; c < 3; ++c) {
    // Gains count in 1/65536 of the detail. The sum is limited to 14 bits and then moved to
    // -16384..-1, the signed range the matrix takes.
    int32_t v = Sat(estimate[c] + ((detail * gains[c]) >> 16));
    v = std::clamp(v, 0, 16383);
    w[c] = v - 16384;
  }
  // The odd-line colour is the non-green colour of the pattern's line 1.
  const Colour odd_line = ColourAt(cfa, 1, 0) == kGreen ? ColourAt(cfa, 1, 1) : ColourAt(cfa, 1, 0);
  const Colour even_line = odd_line == kRed ? kBlue : kRed;
  int32_t s[3];
  for (int r = 0; r < 3; ++r) {
    const int64_t sum = int64_t(DemosaicMatrixOdd(k, r)) * w[odd_line] +
                        int64_t(DemosaicMatrixGreen(k, r)) * w[kGreen] +
                        int64_t(DemosaicMatrixEven(k, r)) * w[even_line] +
                        int64_t(16384) * DemosaicMatrixConstant(k, r);
    // Keeps the low 32 bits, so a large sum wraps instead of saturating; the 64-bit sum avoids
    // signed overflow on the way.
    s[r] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
  }
  // Luminance gain.
  const float yf = static_cast<float>(s[0]);
  const float rr = 1.0f / (yf + k.GammaOffset[0]);
  // The gain is GammaBase + GammaScale / (luminance + GammaOffset), never below the floor. The
  // fused form rounds once, and splitting it into a product and a sum could change the last bit.
  float g = std::fma(rr, k.GammaScale[0], k.GammaBase[0]);
  if (g < k.GainFloor[0]) g = k.GainFloor[0];
  const int16_t yv = Wrap16(Cvtt(yf * g));
  const int16_t cg = Wrap16(Cvtt(std::fma(k.ChromaScale[0], g, k.ChromaBase[0])));
  // Shifting a 32-bit value by 32 or more is undefined, so larger counts stop at 31, which leaves
  // just the sign: 0 or -1.
  const int shift = std::min(int(uint16_t(k.ChromaShift[0])), 31);
  const int16_t s1 = Wrap16(s[1] >> shift);
  const int16_t s2 = Wrap16(s[2] >> shift);
  const int32_t d1 = (int32_t(s1) * cg) >> 16;
  const int32_t dd2 = (int32_t(s2) * cg) >> 16;
  const int32_t top = k.MaxValue[0];
  auto clamp = [top](int32_t v) { return uint16_t(std::clamp(v, 0, top)); };
  // Red is derived so that the three channels sum to 3 * yv before limiting: yv = 1000, d1 = 50
  // and dd2 = -20 give blue 980, green 1050, red 970. Its two subtractions saturate separately.
  return {clamp(Sat(yv + dd2)), clamp(Sat(yv + d1)), clamp(Sat(Sat(yv - d1) - dd2))};
}

inline std::vector<Bgr> ReferenceImage(const Raw& raw, uint32_t input_format,
                                       const DemosaicCoefficients& k) {
  const uint32_t bits = ImageBuffer::GetBitsPerPixel(input_format);
  pixel_format_info_t info{};
  ImageBuffer::GetPixelInfoFromFormat(input_format, &info);
  const Padded in = Pad(raw, info.data_bits);
  std::vector<Bgr> out(size_t(raw.w) * raw.h);
  (void)bits;
  for (int y = 0; y < raw.h; ++y) {
    for (int x = 0; x < raw.w; ++x) out[size_t(y) * raw.w + x] = ReferencePixel(in, Cfa(input_format), k, y, x);
  }
  return out;
}

// Bytes of a packed output image from reference pixels (stride d pixels).
inline std::vector<uint8_t> ReferencePack(const std::vector<Bgr>& px, int w, int h, uint32_t c,
                                          uint32_t format, uint16_t alpha_low16, uint32_t stride) {
  pixel_format_info_t info{};
  ImageBuffer::GetPixelInfoFromFormat(format, &info);
  const size_t bpp = info.bytes_per_pixel;
  // Pixels between w and the stride are not written below and stay zero.
  std::vector<uint8_t> out(size_t(stride) * h * bpp, 0);
  // The index counts 16-bit samples, not bytes, and the value is stored in native byte order.
  auto put16 = [&](size_t index, uint32_t v) {
    const uint16_t x = uint16_t(v);
    std::memcpy(out.data() + 2 * index, &x, 2);
  };
  // c is the working depth and must lie in 8..16, or these unsigned differences wrap. At c = 12
  // both are 4, so 4095 becomes 255 in 8-bit outputs and 65520 in 16-bit ones.
  const uint32_t down = c - 8, up = 16 - c;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Bgr& p = px[size_t(y) * w + x];
      const size_t at = size_t(y) * stride + x;
      switch (format) {
        case kBGRa8: case kRGBa8: {
          const bool bgr = format == kBGRa8;
          out[4 * at + 0] = uint8_t((bgr ? p.b : p.r) >> down);
          out[4 * at + 1] = uint8_t(p.g >> down);
          out[4 * at + 2] = uint8_t((bgr ? p.r : p.b) >> down);
          out[4 * at + 3] = uint8_t(alpha_low16 & 0xFF);
          break;
        }
        case kBGR8: case kRGB8: {
          const bool bgr = format == kBGR8;
          out[3 * at + 0] = uint8_t((bgr ? p.b : p.r) >> down);
          out[3 * at + 1] = uint8_t(p.g >> down);
          out[3 * at + 2] = uint8_t((bgr ? p.r : p.b) >> down);
          break;
        }
        case kBGR16: case kRGB16: {
          const bool bgr = format == kBGR16;
          put16(3 * at + 0, uint32_t(bgr ? p.b : p.r) << up);
          put16(3 * at + 1, uint32_t(p.g) << up);
          put16(3 * at + 2, uint32_t(bgr ? p.r : p.b) << up);
          break;
        }
        case kBGRa16: case kRGBa16: {
          const bool bgr = format == kBGRa16;
          put16(4 * at + 0, uint32_t(bgr ? p.b : p.r) << up);
          put16(4 * at + 1, uint32_t(p.g) << up);
          put16(4 * at + 2, uint32_t(bgr ? p.r : p.b) << up);
          put16(4 * at + 3, alpha_low16);
          break;
        }
        case kMono8:
          out[at] = uint8_t(p.b >> down);
          break;
        case kRGB8Planar: {
          const size_t plane = size_t(stride) * h;
          out[at] = uint8_t(p.r >> down);
          out[plane + at] = uint8_t(p.g >> down);
          out[2 * plane + at] = uint8_t(p.b >> down);
          break;
        }
        case kRGB16Planar: {
          const size_t plane = size_t(stride) * h;
          // Planes follow in the order red, green, blue, and the plane size here is in samples
          // because put16 doubles the index.
          put16(at, uint32_t(p.r) << up);
          put16(plane + at, uint32_t(p.g) << up);
          put16(2 * plane + at, uint32_t(p.b) << up);
          break;
        }
        default: {  // 16-bit mono containers
          const uint32_t bits = info.data_bits;
          // Rescales from c to the format's data bits, aligned to the low end: at c = 12, 4095
          // becomes 1023 for 10 bits; at c = 8, 255 becomes 1020.
          put16(at, bits >= c ? uint32_t(p.b) << (bits - c) : uint32_t(p.b) >> (c - bits));
          break;
        }
      }
    }
  }
  return out;
}

// A random raw image of the given data bits.
inline Raw RandomRaw(int w, int h, uint32_t bits, uint32_t seed) {
  Raw raw;
  raw.w = w;
  raw.h = h;
  raw.v.resize(size_t(w) * h);
  std::mt19937 rng(seed);
  const uint32_t top = (1u << bits) - 1;
  // The mask keeps the low bits, so each value up to the full scale can occur, and the same seed
  // repeats the same image.
  for (auto& v : raw.v) v = rng() & top;
  return raw;
}

// A smooth scene with texture, so that every term of the formulas matters.
inline Raw SceneRaw(int w, int h, uint32_t bits, uint32_t cfa, uint32_t seed) {
  Raw raw;
  raw.w = w;
  raw.h = h;
  raw.v.resize(size_t(w) * h);
  std::mt19937 rng(seed);
  const double top = double((1u << bits) - 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Colour c = ColourAt(cfa, y, x);
      const double base = c == kRed ? 0.6 : (c == kGreen ? 0.45 : 0.3);
      // The wave adds at most 0.25 either way and the noise stays under 0.05, so values lie
      // between about 0.05 and 0.9, clear of black and full scale.
      double v = base + 0.25 * std::sin(x * 0.07 + int(c)) * std::cos(y * 0.05) + ((rng() % 200) / 4000.0);
      v = std::clamp(v, 0.0, 1.0);
      raw.v[size_t(y) * w + x] = uint32_t(v * top);
    }
  }
  return raw;
}

// Writes a raw image into an input buffer's bytes (1 or 2 bytes a sample).
inline void StoreRaw(const Raw& raw, uint32_t bytes_per_pixel, uint8_t* first, size_t pitch) {
  // The pitch is in bytes for both widths, so only the column offset doubles for 16-bit samples.
  for (int y = 0; y < raw.h; ++y) {
    for (int x = 0; x < raw.w; ++x) {
      const uint32_t v = raw.at(y, x);
      if (bytes_per_pixel == 1) {
        first[size_t(y) * pitch + x] = uint8_t(v);
      } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(first + size_t(y) * pitch + 2 * size_t(x), &s, 2);
      }
    }
  }
}

}  // namespace demosaic_test
