// The demosaic engine's parts on their own: input-line conversion with its
// mirrored and averaged borders and depth shift, and the line-pair kernel
// paths against each other on arbitrary 16-bit data and coefficients
// (wrapping, saturation, extreme floats), for every variant.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_Demosaic.h"
#include "platform/os_layer.h"
#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"

namespace demosaic_kernels_test {

namespace {

using namespace demosaic_test;

// 32-byte aligned bytes, freed on scope exit.
struct Aligned {
  explicit Aligned(size_t n) : size(n), p(static_cast<uint8_t*>(AlignedAlloc(n, 32))) {
    // The bytes start at zero so that output a kernel leaves unwritten compares equal between two
    // runs.
    std::memset(p, 0, n);
  }
  ~Aligned() { std::free(p); }
  size_t size;
  uint8_t* p;
};

// Builds a partition without a stage. A line holds w samples of 16 bits plus eight padding
// samples, rounded up to 64 bytes: w = 66 gives 148, so line_size is 192 and each of the two
// planes has 96. The working depth stops at 12 bits, so deeper input has to be shifted down.
DemosaicPartition Geometry(uint32_t w, uint32_t bits, uint32_t bytes, uint32_t padding,
                           uint16_t* scratch) {
  DemosaicPartition part{};
  part.width = w;
  part.line_size = (2 * w + 16 + 63) / 64 * 64;
  part.plane_size = part.line_size / 2;
  part.left_padding = padding;
  part.right_padding = padding;
  part.input_bits = bits;
  part.working_bits = bits > 12 ? 12 : bits;
  part.input_bytes_per_pixel = bytes;
  part.scratch = scratch;
  part.scratch_capacity = part.line_size;
  return part;
}

// Column col of an intermediate line.
uint16_t Column(const DemosaicPartition& part, const uint8_t* line, int col) {
  // The four left padding columns come first and samples alternate between the planes: column -4
  // is element 0 of the first plane, column -3 element 0 of the second, column 5 element 4 of the
  // second.
  const int plane = (col + 4) & 1;
  const int index = (col + 4) / 2;
  uint16_t v;
  std::memcpy(&v, line + plane * part.plane_size + 2 * index, 2);
  return v;
}

struct ConvertCase {
  uint32_t w, bits, bytes;
};

class ConvertInputLineTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertInputLineTest, PadsMirrorsAveragesAndShifts) {
  const ConvertCase cc = GetParam();
  // For the widths listed below, 2 * w + 64 bytes covers the line_size that Geometry reports as
  // scratch capacity, for example 196 against 192 at w = 66.
  Aligned scratch(2 * cc.w + 64);
  DemosaicPartition part = Geometry(cc.w, cc.bits, cc.bytes, 4, reinterpret_cast<uint16_t*>(scratch.p));
  std::mt19937 rng(cc.w * 31 + cc.bits);
  const uint32_t top = (1u << cc.bits) - 1;
  std::vector<uint32_t> a(cc.w), b(cc.w);
  for (auto& v : a) v = rng() & top;
  for (auto& v : b) v = rng() & top;
  std::vector<uint8_t> sa(cc.w * cc.bytes), sb(cc.w * cc.bytes);
  for (uint32_t x = 0; x < cc.w; ++x) {
    if (cc.bytes == 1) {
      sa[x] = uint8_t(a[x]);
      sb[x] = uint8_t(b[x]);
    } else {
      const uint16_t va = uint16_t(a[x]), vb = uint16_t(b[x]);
      std::memcpy(&sa[2 * x], &va, 2);
      std::memcpy(&sb[2 * x], &vb, 2);
    }
  }
  // Depths of 8 to 12 bits pass unchanged; 14 bits lose 2 and 16 bits lose 4.
  const uint32_t shift = cc.bits > 12 ? cc.bits - 12 : 0;
  for (bool averaged : {false, true}) {
    Aligned line(part.line_size);
    ConvertInputLine(&part, line.p, sa.data(), averaged ? sb.data() : nullptr);
    std::vector<uint32_t> raw(cc.w);
    for (uint32_t x = 0; x < cc.w; ++x) raw[x] = averaged ? (a[x] + b[x]) >> 1 : a[x];
    for (int col = 0; col < int(cc.w); ++col) ASSERT_EQ(Column(part, line.p, col), raw[col] >> shift) << col;
    // The left border mirrors about column 0 without repeating it, so column -1 takes column 1 and
    // keeps its parity, hence its Bayer colour.
    for (int k = 1; k <= 4; ++k) ASSERT_EQ(Column(part, line.p, -k), raw[k] >> shift) << -k;
    // On the right a sample is the mean of two columns of its own parity: with w = 64, column 64
    // takes 62 and 60, column 67 takes 59 and 57. The mean comes before the shift: at 14 bits, raw
    // 3 and 5 give 4 >> 2 = 1, while shifting first would give 0.
    for (int k = 0; k < 4; ++k) {
      const int col = int(cc.w) + k;
      ASSERT_EQ(Column(part, line.p, col), ((raw[cc.w - 2 - k] + raw[cc.w - 4 - k]) >> 1) >> shift)
          << col;
    }
  }
  // Without padding the W + 8 samples come straight from 4 columns before.
  DemosaicPartition straight = Geometry(cc.w - 8, cc.bits, cc.bytes, 0, nullptr);
  Aligned line(straight.line_size);
  ConvertInputLine(&straight, line.p, sa.data(), nullptr);
  for (int col = -4; col < int(cc.w) - 4; ++col) {
    ASSERT_EQ(Column(straight, line.p, col), a[col + 4] >> shift) << col;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ConvertInputLineTest,
                         ::testing::Values(ConvertCase{64, 8, 1}, ConvertCase{66, 8, 1},
                                           ConvertCase{98, 10, 2}, ConvertCase{70, 12, 2},
                                           ConvertCase{130, 14, 2}, ConvertCase{66, 16, 2}));

// ---- kernel paths ----

DemosaicCoefficients RandomCoefficients(std::mt19937& rng, int flavour) {
  // Flavour forces the corner cases: 1 a low MaxValue, 2 a negative ChromaShift and a NaN floor, 3
  // a negative GammaOffset. ChromaShift and GammaOffset skip their draw when forced, so the fields
  // after them get other numbers from the same generator state.
  DemosaicCoefficients k{};
  auto s16 = [&] { return int16_t(rng() & 0xFFFF); };
  auto fill16 = [](int16_t* lanes, int16_t v) {
    for (int i = 0; i < 8; ++i) lanes[i] = v;
  };
  auto fillf = [](float* lanes, float v) {
    for (int i = 0; i < 4; ++i) lanes[i] = v;
  };
  fill16(k.DetailGainGreen, s16());
  fill16(k.DetailGainOddLine, s16());
  fill16(k.DetailGainEvenLine, s16());
  for (int r = 0; r < 3; ++r) {
    // Braced initialisers are evaluated left to right, which fixes the order of the four draws.
    // Each pair then repeats across its eight lanes as v0 v1 v0 v1.
    const int16_t v[4] = {s16(), s16(), s16(), s16()};
    for (int lane = 0; lane < 8; lane += 2) {
      k.Matrix[r][0][lane] = v[0];
      k.Matrix[r][0][lane + 1] = v[1];
      k.Matrix[r][1][lane] = v[2];
      k.Matrix[r][1][lane + 1] = v[3];
    }
  }
  fill16(k.ChromaShift, int16_t(flavour == 2 ? -3 : int(rng() % 40)));
  fill16(k.MaxValue, int16_t(flavour == 1 ? 255 : 4095));
  const uint16_t alpha = uint16_t(rng());
  for (int i = 0; i < 8; ++i) k.Alpha[i] = alpha;
  std::uniform_real_distribution<float> any(-1e6f, 1e6f);
  fillf(k.GammaOffset, flavour == 3 ? -1.0f : std::abs(any(rng)) * 1e3f);
  fillf(k.GammaScale, any(rng));
  fillf(k.GammaBase, any(rng) * 1e-9f);
  // A NaN makes the operand order of a minimum, maximum or comparison visible, so paths that
  // differ in it give different bytes.
  fillf(k.GainFloor, flavour == 2 ? NAN : 1.0f / 65536.0f);
  fillf(k.ChromaBase, any(rng));
  fillf(k.ChromaScale, any(rng) * 1e-3f);
  return k;
}

// Puts the automatic kernel choice back whatever a test did.
struct PathRestorer {
  // A destructor also runs when a fatal ASSERT returns early, so a failure on one path does not
  // leave that path selected for later tests.
  ~PathRestorer() { SetDemosaicKernelPath(DemosaicKernelPath::kAutomatic); }
};

TEST(DemosaicKernelPaths, AllPathsGiveTheSameColourLines) {
  PathRestorer restore;
  const DemosaicLinePairFunction variants[] = {DemosaicLinePair_GFirst_BGRA,
                                               DemosaicLinePair_RBFirst_BGRA,
                                               DemosaicLinePair_GFirst_RGBA,
                                               DemosaicLinePair_RBFirst_RGBA};
  // The scalar path comes first because results[0] is what the others are measured against. A path
  // that is refused below is left out, so some machines compare fewer.
  std::vector<DemosaicKernelPath> paths = {DemosaicKernelPath::kScalar};
  for (DemosaicKernelPath p : {DemosaicKernelPath::kSse2, DemosaicKernelPath::kSse2Fma,
                               DemosaicKernelPath::kAvx2}) {
    if (SetDemosaicKernelPath(p)) paths.push_back(p);
  }
  ASSERT_TRUE(SetDemosaicKernelPath(DemosaicKernelPath::kAutomatic));
  std::mt19937 rng(12345);
  // 64-byte lines as the stage makes them, and one of 96 bytes: an odd
  // number of steps.
  for (uint32_t line_size : {64u, 96u, 192u, 512u}) {
    const uint32_t plane = line_size / 2;
    const uint32_t lines = 8;
    // The kernel is started on the third of eight lines, which leaves two lines of data above it.
    // The spare bytes keep reads just past either end inside the allocation.
    Aligned inter(line_size * lines + 2 * kDemosaicSpareBytes);
    for (size_t i = 0; i < inter.size; ++i) inter.p[i] = uint8_t(rng());
    // Half of the runs keep the samples at 12 bits, half use any 16 bits.
    for (int flavour = 0; flavour < 4; ++flavour) {
      // In little-endian samples the odd byte is the high one, so this caps them at 4095. It
      // changes the buffer in place, which is why the odd flavours fill it afresh.
      if (flavour % 2 == 0) {
        for (size_t i = 0; i + 1 < inter.size; i += 2) inter.p[i + 1] &= 0x0F;
      } else {
        for (size_t i = 0; i < inter.size; ++i) inter.p[i] = uint8_t(rng());
      }
      const DemosaicCoefficients k = RandomCoefficients(rng, flavour);
      for (DemosaicLinePairFunction variant : variants) {
        std::vector<std::vector<uint8_t>> results;
        for (DemosaicKernelPath path : paths) {
          ASSERT_TRUE(SetDemosaicKernelPath(path));
          // Room for two output lines of 4 * line_size bytes. A step takes 16 bytes of each plane,
          // so a 96-byte line has planes of 48 bytes and 3 steps.
          Aligned colour(4 * line_size * 2);
          variant(inter.p + kDemosaicSpareBytes + 2 * line_size, colour.p, plane, 4 * line_size,
                  plane / 16, &k);
          results.emplace_back(colour.p, colour.p + colour.size);
        }
        for (size_t i = 1; i < results.size(); ++i) {
          for (size_t j = 0; j < results[0].size(); ++j) {
            ASSERT_EQ(results[i][j], results[0][j])
                << "path " << int(paths[i]) << " byte " << j << " flavour " << flavour;
          }
        }
      }
    }
  }
}

TEST(DemosaicKernelPaths, WholeImagesMatchOnEveryPath) {
  PathRestorer restore;
  std::vector<DemosaicKernelPath> paths = {DemosaicKernelPath::kScalar, DemosaicKernelPath::kSse2,
                                           DemosaicKernelPath::kSse2Fma, DemosaicKernelPath::kAvx2};
  const Raw raw = RandomRaw(130, 12, 12, 77);
  for (uint32_t format : {kBayerGB12, kBayerRG12}) {
    for (DemosaicKernelPath path : paths) {
      if (!SetDemosaicKernelPath(path)) continue;
      StageSettings s;
      s.gamma = 0.47;
      s.sharpening = 5.0;
      const StageResult r = RunOnce(s, raw, format, kBGR16);
      ASSERT_EQ(r.code, KVPR_OK);
      // The reference uses the coefficients the run itself reports, so this checks the pixel
      // arithmetic and not how the coefficients were derived.
      const std::vector<Bgr> ref = ReferenceImage(raw, format, r.coefficients);
      const std::vector<uint8_t> want = ReferencePack(ref, 130, 12, 12, kBGR16, 0, r.stride);
      for (size_t i = 0; i < want.size(); ++i) {
        // The stride counts pixels of 6 bytes. With a stride of 132 a line has 792 bytes, of which
        // 780 to 791 are padding and are skipped.
        if (i % (r.stride * 6) >= 130 * 6) continue;
        ASSERT_EQ(r.bytes[i], want[i]) << "path " << int(path) << " byte " << i;
      }
    }
  }
}

}  // namespace

}  // namespace demosaic_kernels_test
