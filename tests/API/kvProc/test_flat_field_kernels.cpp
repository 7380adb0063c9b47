// The flat-field correction kernels: the scalar ones against the definition
// (one fused multiply-add in single precision, truncated, limited), every
// vector kernel against the scalar one at every length and alignment, over
// every difference of 16-bit samples and a spread of gains, and the choice
// of kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection_kernels.h"
#include "tests/API/kvProc/flat_field_test_support.h"

namespace flat_field_kernels_test {

namespace {

// Runs the flat-field kernels on synthetic sample buffers and compares their output sample by
// sample or byte by byte. The scalar kernels are held to kvtest::ReferenceSample first, and then
// serve as the yardstick for the vector ones, so a failure in the first test makes the later ones
// hard to interpret. GainVariants supplies the table of kernels that the comparing tests loop
// over. A row has to be skipped when its available flag is false, and its needs_sse2_exact_gains
// flag decides which gains Gains may hand out. The last two tests cover the gain range SSE2
// accepts and the selection built on it.
struct KernelVariant {
  const char* name;
  FlatFieldCorrectFn u8;
  FlatFieldCorrectFn u16;
  bool available;
  bool needs_sse2_exact_gains;
};

// The scalar row is unconditional, so the loops over this table have at least one entry to run.
// Vector rows exist only where the header defines their macro, and the AVX2 row also asks the
// processor at run time. Calling that row's functions without the check could execute instructions
// the processor lacks.
std::vector<KernelVariant> GainVariants() {
  std::vector<KernelVariant> variants = {
      {"Scalar", FlatField_GainU8_Scalar, FlatField_GainU16_Scalar, true, false}};
#if defined(KV_FLAT_FIELD_HAS_SSE2)
  variants.push_back({"Sse2", FlatField_GainU8_Sse2, FlatField_GainU16_Sse2, true, true});
#endif
#if defined(KV_FLAT_FIELD_HAS_AVX2_FMA)
  variants.push_back({"Avx2Fma", FlatField_GainU8_Avx2Fma, FlatField_GainU16_Avx2Fma,
                      FlatField_CpuHasAvx2Fma(), false});
#endif
  return variants;
}

// Gains a map can hold (0 to 8), with values where a product and a sum
// rounded separately would differ from the fused result.
std::vector<float> Gains(bool sse2_exact_only) {
  std::vector<float> gains = {0.0f,       1.0f,        8.0f,        1.5f,        0.75f,
                              1.0f / 3,   2.0f / 3,    0.1f,        7.9999995f,  1.0000001f,
                              0.9999999f, 3.14159265f, 0.00390625f, 0.001953125f};
  // These gains are above 0 but below 2^-9, where FlatField_Sse2IsExact returns false, so a
  // variant that needs SSE2-exact gains must not be compared on them.
  if (!sse2_exact_only) {
    gains.push_back(0.0019531248f);  // just below 2^-9
    gains.push_back(1.0f / 65535);
    gains.push_back(1e-6f);
  }
  return gains;
}

// The index counts samples, not bytes: sample 3 of a 16-bit buffer lands at bytes 6 and 7. The
// value is cut to the sample width, so 0x1234 stored as one byte becomes 0x34. Copying with memcpy
// avoids a uint16_t access into a byte vector.
void Pack(std::vector<uint8_t>& out, size_t i, uint32_t v, uint32_t bytes) {
  if (bytes == 2) {
    const auto w = static_cast<uint16_t>(v);
    std::memcpy(out.data() + 2 * i, &w, 2);
  } else {
    out[i] = static_cast<uint8_t>(v);
  }
}

// Reads back what Pack stored, in the same native byte order, and widens it to 32 bits so that
// both widths go through the same comparison.
uint32_t Unpack(const std::vector<uint8_t>& in, size_t i, uint32_t bytes) {
  if (bytes == 2) {
    uint16_t w;
    std::memcpy(&w, in.data() + 2 * i, 2);
    return w;
  }
  return in[i];
}

TEST(FlatFieldKernels, ScalarKernelsFollowTheDefinition) {
  std::mt19937 rng(5);
  const size_t n = 4096;
  for (uint32_t bytes : {1u, 2u}) {
    for (uint32_t largest : {255u, 1023u, 4095u, 65535u}) {
      // One-byte samples go only with the limit 255, while two-byte samples run with all four
      // limits, including 255.
      if (bytes == 1 && largest != 255) continue;
      std::vector<uint8_t> raw(n * bytes), dark(n * bytes), out(n * bytes);
      std::vector<float> gain(n);
      for (size_t i = 0; i < n; ++i) {
        Pack(raw, i, rng() % (largest + 1), bytes);
        // Darks reach about a quarter of the range, so most differences are positive but some are
        // negative: with a limit of 255 a raw 0 can meet a dark of 63.
        Pack(dark, i, rng() % (largest / 4 + 1), bytes);
        // Steps of a thousandth from 0 to 8, both ends included.
        gain[i] = float(rng() % 8001) / 1000.0f;
      }
      // A whole number from 0 to 299. With 8-bit samples it can exceed the limit 255 by itself,
      // which exercises the upper clamp even at gain 0.
      const float black = float(rng() % 300);
      (bytes == 1 ? FlatField_GainU8_Scalar : FlatField_GainU16_Scalar)(
          raw.data(), out.data(), gain.data(), dark.data(), n, black, largest);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(Unpack(out, i, bytes),
                  kvtest::ReferenceSample(Unpack(raw, i, bytes), Unpack(dark, i, bytes), &gain[i],
                                          black, largest))
            << "gain " << bytes << " sample " << i;
      }
      (bytes == 1 ? FlatField_OffsetU8_Scalar : FlatField_OffsetU16_Scalar)(
          raw.data(), out.data(), nullptr, dark.data(), n, black, largest);
      // The offset kernels share the signature but received a null gain pointer, so the reference
      // is given null as well.
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(Unpack(out, i, bytes),
                  kvtest::ReferenceSample(Unpack(raw, i, bytes), Unpack(dark, i, bytes), nullptr,
                                          black, largest))
            << "offset " << bytes << " sample " << i;
      }
    }
  }
}

TEST(FlatFieldKernels, EveryVariantGivesTheScalarResultForEveryDifferenceOf16BitSamples) {
  // Raw samples 0..65535 against darks spread so that the differences cover
  // -65535..65535, for each gain and two black values.
  const size_t n = 65536;
  std::vector<uint8_t> raw(2 * n), dark_low(2 * n), dark_high(2 * n);
  // The multiplier is odd, so dark_low has the parity of i and gives even differences: i = 1 gives
  // 1 - 40503 = -40502. dark_high gives the odd differences 2i - 65535, from -65535 up to 65535.
  for (size_t i = 0; i < n; ++i) {
    Pack(raw, i, uint32_t(i), 2);
    Pack(dark_low, i, uint32_t((i * 40503u) & 0xFFFF), 2);
    Pack(dark_high, i, uint32_t(65535 - i), 2);
  }
  for (const KernelVariant& v : GainVariants()) {
    if (!v.available) continue;
    for (float g : Gains(v.needs_sse2_exact_gains)) {
      const std::vector<float> gains(n, g);
      for (const std::vector<uint8_t>* dark : {&dark_low, &dark_high}) {
        for (float black : {0.0f, 4095.0f, 65535.0f}) {
          std::vector<uint8_t> got(2 * n), expected(2 * n);
          v.u16(raw.data(), got.data(), gains.data(), dark->data(), n, black, 65535);
          FlatField_GainU16_Scalar(raw.data(), expected.data(), gains.data(), dark->data(), n,
                                   black, 65535);
          ASSERT_EQ(got, expected) << v.name << " gain " << g << " black " << black;
          // The same input with a lower limit: results between 4096 and 65535, which passed
          // unchanged above, must now stop at 4095.
          v.u16(raw.data(), got.data(), gains.data(), dark->data(), n, black, 4095);
          FlatField_GainU16_Scalar(raw.data(), expected.data(), gains.data(), dark->data(), n,
                                   black, 4095);
          ASSERT_EQ(got, expected) << v.name << " 12-bit gain " << g << " black " << black;
        }
      }
      // Every pair of 8-bit samples.
      std::vector<uint8_t> raw8(n), dark8(n), got8(n), expected8(n);
      // The low byte of i is the raw sample and the high byte the dark one, so 65536 steps meet
      // each of the 256 x 256 pairs once. For example, i = 0x1234 pairs raw 0x34 with dark 0x12.
      for (size_t i = 0; i < n; ++i) {
        raw8[i] = uint8_t(i & 0xFF);
        dark8[i] = uint8_t(i >> 8);
      }
      // A black value of 17 keeps small negative products above 0: raw 10, dark 20 and gain 1 give
      // 7 instead of being clamped.
      v.u8(raw8.data(), got8.data(), gains.data(), dark8.data(), n, 17.0f, 255);
      FlatField_GainU8_Scalar(raw8.data(), expected8.data(), gains.data(), dark8.data(), n, 17.0f,
                              255);
      ASSERT_EQ(got8, expected8) << v.name << " bytes, gain " << g;
    }
  }
}

TEST(FlatFieldKernels, EveryLengthAndAlignmentMatchesTheScalarKernel) {
  std::mt19937 rng(17);
  // Room for the longest count, 80, plus the shifts. The furthest 16-bit access ends at byte 31 +
  // 160 = 191 of 224, and the furthest gain is number 86 of 112.
  const size_t room = 80 + 32;
  std::vector<uint8_t> raw(2 * room), dark(2 * room);
  std::vector<float> gain(room);
  for (uint8_t& b : raw) b = uint8_t(rng());
  for (uint8_t& b : dark) b = uint8_t(rng() & 0x3F);
  // Gains run from 0 to 7.998 in steps of 0.002. The smallest one above 0 is still larger than
  // 2^-9 (0.001953125), so the SSE2 variant can take part without a filter.
  for (float& g : gain) g = float(rng() % 4000) / 500.0f;
  for (const KernelVariant& v : GainVariants()) {
    if (!v.available) continue;
    for (uint32_t bytes : {1u, 2u}) {
      const FlatFieldCorrectFn fn = bytes == 1 ? v.u8 : v.u16;
      const FlatFieldCorrectFn reference =
          bytes == 1 ? FlatField_GainU8_Scalar : FlatField_GainU16_Scalar;
      const uint32_t largest = bytes == 1 ? 255 : 16383;
      for (uint32_t count = 0; count <= 80; ++count) {
        for (uint32_t align = 0; align < 32; ++align) {
          // Input, output, darks and gains each at their own misalignment.
          const uint32_t a_in = align, a_out = (align * 7) % 32, a_dark = (align * 3) % 32;
          // Counted in floats, so the gains stay aligned to 4 bytes, while the other shifts count
          // bytes and can put 16-bit samples at odd addresses. Align 5 gives input 5, output 35 %
          // 32 = 3, darks 15 and gains 5.
          const uint32_t a_gain = align % 8;
          // Both buffers start with the same fill and are compared whole, so a vector kernel that
          // writes before its start or beyond count shows up, also at count 0.
          std::vector<uint8_t> got(2 * room, 0xEE), expected(2 * room, 0xEE);
          fn(raw.data() + a_in, got.data() + a_out, gain.data() + a_gain, dark.data() + a_dark,
             count, 33.0f, largest);
          reference(raw.data() + a_in, expected.data() + a_out, gain.data() + a_gain,
                    dark.data() + a_dark, count, 33.0f, largest);
          ASSERT_EQ(got, expected)
              << v.name << " bytes " << bytes << " count " << count << " align " << align;
        }
      }
    }
  }
}

TEST(FlatFieldKernels, InPlaceGivesTheSameAsASeparateOutput) {
  std::mt19937 rng(23);
  // 77 is no multiple of 8, 16 or 32, so vector loops of those widths leave a remainder: 77 = 4 x
  // 16 + 13.
  const uint32_t n = 77;
  std::vector<uint8_t> raw(2 * n), dark(2 * n);
  std::vector<float> gain(n);
  for (uint8_t& b : raw) b = uint8_t(rng());
  for (uint8_t& b : dark) b = uint8_t(rng() & 0x1F);
  for (float& g : gain) g = float(rng() % 800) / 100.0f;
  for (const KernelVariant& v : GainVariants()) {
    if (!v.available) continue;
    for (uint32_t bytes : {1u, 2u}) {
      const FlatFieldCorrectFn fn = bytes == 1 ? v.u8 : v.u16;
      std::vector<uint8_t> separate(2 * n), in_place = raw;
      fn(raw.data(), separate.data(), gain.data(), dark.data(), n, 9.0f, 65535);
      fn(in_place.data(), in_place.data(), gain.data(), dark.data(), n, 9.0f, 65535);
      // Only the n samples written are compared. With one-byte samples the second half of in_place
      // still holds raw data, while that of separate is zero.
      EXPECT_EQ(std::memcmp(in_place.data(), separate.data(), n * bytes), 0)
          << v.name << " bytes " << bytes;
    }
  }
}

// Zero of either sign counts as exact although it lies below 2^-9. Both ends of the range are
// included, and the values just outside them are refused.
TEST(FlatFieldKernels, TheSse2ExactnessBoundIsTwoToTheMinusNineUpToEight) {
  EXPECT_TRUE(FlatField_Sse2IsExact(0.0f));
  EXPECT_TRUE(FlatField_Sse2IsExact(-0.0f));
  EXPECT_TRUE(FlatField_Sse2IsExact(0.001953125f));
  EXPECT_TRUE(FlatField_Sse2IsExact(8.0f));
  EXPECT_FALSE(FlatField_Sse2IsExact(0.0019531248f));
  EXPECT_FALSE(FlatField_Sse2IsExact(8.000001f));
}

TEST(FlatFieldKernels, SelectionByWidthGainsAndProcessor) {
  EXPECT_EQ(FlatField_SelectKernel(1, false, true), &FlatField_OffsetU8_Scalar);
  EXPECT_EQ(FlatField_SelectKernel(2, false, false), &FlatField_OffsetU16_Scalar);
#if defined(KV_FLAT_FIELD_HAS_AVX2_FMA)
  // The AVX2 kernels are expected whether or not the gains suit SSE2. The early return is needed
  // because the expectations below hold only on processors without AVX2 and FMA.
  if (FlatField_CpuHasAvx2Fma()) {
    EXPECT_EQ(FlatField_SelectKernel(1, true, false), &FlatField_GainU8_Avx2Fma);
    EXPECT_EQ(FlatField_SelectKernel(2, true, true), &FlatField_GainU16_Avx2Fma);
    return;
  }
#endif
#if defined(KV_FLAT_FIELD_HAS_SSE2)
  EXPECT_EQ(FlatField_SelectKernel(2, true, true), &FlatField_GainU16_Sse2);
#endif
  // With the last argument false the choice falls back to the scalar kernels, even where SSE2 is
  // built in.
  EXPECT_EQ(FlatField_SelectKernel(2, true, false), &FlatField_GainU16_Scalar);
  EXPECT_EQ(FlatField_SelectKernel(1, true, false), &FlatField_GainU8_Scalar);
}

}  // namespace

}  // namespace flat_field_kernels_test
