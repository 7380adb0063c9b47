// The unpacker: a bit-by-bit reference packer for every group layout, round
// trips of every value at every group position through the stage with 0 to
// 8 workers (input memory of exactly the packed size), the partition split,
// multi-sample pixels, the format list and the vector kernels against the
// scalar ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_UnPacker.h"
#include "API/kvProc/processing/processors/DIRI_UnPacker_formats.gen.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace unpacker_test {

namespace {

constexpr uint32_t kMono10p = 0x010A0046;
using namespace kvtest::pixel_formats;
constexpr uint32_t kMono14p = 0x010E0104;

// ---- reference packer ----

enum class Arrangement { kStream, kHighBytes, kLowBytes };

struct Layout {
  const char* name;
  UnpackKernel kernel;
  Arrangement arrangement;
  uint32_t group;  // samples per group
  uint32_t bits;   // bits per sample
  uint32_t input;  // an input format using it (one sample per pixel)
  uint32_t output;
};

const Layout kLayouts[] = {
    {"LsbFirst9", UnpackKernel::kLsbFirst9, Arrangement::kStream, 8, 9, 0x81000009, 0x80000009},
    {"LsbFirst10", UnpackKernel::kLsbFirst10, Arrangement::kStream, 4, 10, kMono10p, kMono10},
    {"LsbFirst11", UnpackKernel::kLsbFirst11, Arrangement::kStream, 8, 11, 0x8100000B, 0x8000000B},
    {"LsbFirst12", UnpackKernel::kLsbFirst12, Arrangement::kStream, 2, 12, kMono12p, kMono12},
    {"LsbFirst14", UnpackKernel::kLsbFirst14, Arrangement::kStream, 4, 14, kMono14p, kMono14},
    {"Csi2Raw10", UnpackKernel::kCsi2Raw10, Arrangement::kHighBytes, 4, 10, 0x8400000A, kMono10},
    {"Csi2Raw12", UnpackKernel::kCsi2Raw12, Arrangement::kHighBytes, 2, 12, 0x8400000C, kMono12},
    {"MsbGroup10", UnpackKernel::kMsbGroup10, Arrangement::kHighBytes, 16, 10, 0x8200000A, kMono10},
    {"MsbGroup12", UnpackKernel::kMsbGroup12, Arrangement::kHighBytes, 16, 12, 0x8200000C, kMono12},
    {"MsbGroup14", UnpackKernel::kMsbGroup14, Arrangement::kHighBytes, 16, 14, 0x8200000E, kMono14},
    {"LowByteGroup12", UnpackKernel::kLowByteGroup12, Arrangement::kLowBytes, 8, 12, 0x8300100C,
     0x80001010},
};

void SetStreamBit(std::vector<uint8_t>& bytes, size_t base, size_t bit, uint32_t value) {
  if (value != 0) bytes[base + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

size_t PackedSize(const Layout& layout, size_t count) { return (count * layout.bits + 7) / 8; }

// Packs the samples one bit at a time. Stream: sample i at stream bits
// d*i..d*i+d-1, stream bit s being bit s mod 8 of byte s div 8. Byte
// layouts: per group of g samples (the last group may be short), g bytes
// of 8 bits each (bits d-1..d-8 of the sample, or bits 7..0), then the
// other d-8 bits of every sample as a stream.
std::vector<uint8_t> Pack(const Layout& layout, const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> bytes(PackedSize(layout, samples.size()), 0);
  const uint32_t d = layout.bits;
  if (layout.arrangement == Arrangement::kStream) {
    for (size_t i = 0; i < samples.size(); ++i) {
      for (uint32_t b = 0; b < d; ++b) SetStreamBit(bytes, 0, i * d + b, (samples[i] >> b) & 1u);
    }
    return bytes;
  }
  const uint32_t rest = d - 8;
  size_t base = 0;
  for (size_t first = 0; first < samples.size(); first += layout.group) {
    const size_t g = std::min<size_t>(layout.group, samples.size() - first);
    for (size_t j = 0; j < g; ++j) {
      const uint32_t v = samples[first + j];
      for (uint32_t b = 0; b < 8; ++b) {
        const uint32_t source_bit = layout.arrangement == Arrangement::kHighBytes ? rest + b : b;
        SetStreamBit(bytes, base, j * 8 + b, (v >> source_bit) & 1u);
      }
      for (uint32_t b = 0; b < rest; ++b) {
        const uint32_t source_bit = layout.arrangement == Arrangement::kHighBytes ? b : 8 + b;
        SetStreamBit(bytes, base + g, j * rest + b, (v >> source_bit) & 1u);
      }
    }
    base += g + (g * rest + 7) / 8;
  }
  EXPECT_EQ(base, bytes.size());
  return bytes;
}

// Every value 0..2^d-1 at every position of a group: group v holds
// (v + position) mod 2^d; then `extra` more samples.
std::vector<uint16_t> EveryValueAtEveryPosition(const Layout& layout, size_t extra) {
  const uint32_t values = 1u << layout.bits;
  std::vector<uint16_t> samples;
  samples.reserve(size_t{values} * layout.group + extra);
  for (uint32_t v = 0; v < values; ++v) {
    for (uint32_t p = 0; p < layout.group; ++p) {
      samples.push_back(static_cast<uint16_t>((v + p) % values));
    }
  }
  for (size_t e = 0; e < extra; ++e) {
    samples.push_back(static_cast<uint16_t>((values - 1 - e * 37) % values));
  }
  return samples;
}

// ---- the stage over exact memory ----

// Memory of exactly n bytes on the heap, so that AddressSanitizer reports
// the first byte past it.
struct ExactMemory {
  explicit ExactMemory(size_t n) : size(n), bytes(new uint8_t[n == 0 ? 1 : n]) {}
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// A stage of type 24 with the given workers, initialised.
std::unique_ptr<ImageProcessor> MakeUnpacker(uint32_t workers) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_UnPacker), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  return stage;
}

// Runs the stage over packed bytes in exact memory; the output in exact
// memory too. Returns the output words.
std::vector<uint16_t> RunUnpacker(ImageProcessor& stage, uint32_t in_format, uint32_t out_format,
                                  int32_t width, int32_t height, const std::vector<uint8_t>& packed,
                                  size_t out_bytes, int32_t* result) {
  ExactMemory in(packed.size());
  std::memcpy(in.bytes.get(), packed.data(), packed.size());
  ExactMemory out(out_bytes);
  std::memset(out.bytes.get(), 0xAB, out_bytes);
  ImageBuffer input;
  input.SetFormat(in_format);
  input.SetDimensionsSimple(width, height, 0);
  input.data = in.bytes.get();
  ImageBuffer output;
  output.SetFormat(out_format);
  output.SetDimensionsSimple(width, height, 0);
  output.data = out.bytes.get();
  stage.SetInputBuffer(&input);
  stage.SetOutputBuffer(&output);
  *result = stage.ProcessImage();
  std::vector<uint16_t> words(out_bytes / 2);
  std::memcpy(words.data(), out.bytes.get(), words.size() * 2);
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  input.data = nullptr;
  output.data = nullptr;
  return words;
}

class UnpackerWorkers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UnpackerWorkers, EveryValueAtEveryGroupPositionComesBackExactly) {
  auto stage = MakeUnpacker(GetParam());
  for (const Layout& layout : kLayouts) {
    // Whole groups, then counts that end inside a group.
    for (size_t extra :
         {size_t{0}, size_t{1}, size_t{layout.group - 1}, size_t{layout.group / 2 + 1}}) {
      const std::vector<uint16_t> samples = EveryValueAtEveryPosition(layout, extra);
      const std::vector<uint8_t> packed = Pack(layout, samples);
      int32_t result = -1;
      const std::vector<uint16_t> words =
          RunUnpacker(*stage, layout.input, layout.output, static_cast<int32_t>(samples.size()), 1,
                      packed, samples.size() * 2, &result);
      ASSERT_EQ(result, KVPR_OK) << layout.name;
      for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(words[i], samples[i]) << layout.name << " sample " << i << " of "
                                        << samples.size() << " workers " << GetParam();
      }
    }
  }
}

TEST_P(UnpackerWorkers, SmallAndOddImagesTouchNothingPastTheirBytes) {
  auto stage = MakeUnpacker(GetParam());
  std::mt19937 random(7);
  const std::pair<int32_t, int32_t> shapes[] = {{1, 1},  {3, 1},  {1, 3},  {5, 3},  {7, 7},
                                                {17, 1}, {13, 5}, {31, 3}, {33, 9}, {65, 2}};
  for (const Layout& layout : kLayouts) {
    for (const auto& [w, h] : shapes) {
      std::vector<uint16_t> samples(static_cast<size_t>(w) * h);
      for (uint16_t& s : samples) s = static_cast<uint16_t>(random() & ((1u << layout.bits) - 1));
      int32_t result = -1;
      const std::vector<uint16_t> words =
          RunUnpacker(*stage, layout.input, layout.output, w, h, Pack(layout, samples),
                      samples.size() * 2, &result);
      ASSERT_EQ(result, KVPR_OK);
      EXPECT_EQ(words, samples) << layout.name << " " << w << "x" << h;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, UnpackerWorkers, ::testing::Values(0u, 1u, 3u, 8u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Workers" + std::to_string(info.param);
                         });

// The layouts as the bytes spell them, independent of the packer above.
TEST(Unpacker, KnownBytesGiveKnownSamples) {
  struct Case {
    const char* name;
    UnpackKernel kernel;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> samples;
  };
  const Case cases[] = {
      // Pixel 0 = byte 0 + low nibble of byte 1 x 256; pixel 1 = high
      // nibble of byte 1 + byte 2 x 16.
      {"Mono12p", UnpackKernel::kLsbFirst12, {0x21, 0x43, 0x65}, {0x321, 0x654}},
      // Four 10-bit samples 0x3FF, 0x000, 0x155, 0x2AA LSB first.
      {"Mono10p",
       UnpackKernel::kLsbFirst10,
       {0xFF, 0x03, 0x50, 0x95, 0xAA},
       {0x3FF, 0, 0x155, 0x2AA}},
      // CSI-2 RAW10: high bytes, then the two low bits of pixel j at bits
      // 2j+1..2j of byte 4.
      {"Csi2Raw10",
       UnpackKernel::kCsi2Raw10,
       {0xAA, 0xBB, 0xCC, 0xDD, 0xE4},
       {0x2A8, 0x2ED, 0x332, 0x377}},
      // CSI-2 RAW12: bytes 0, 1 hold bits 11..4; byte 2 the low nibbles.
      {"Csi2Raw12", UnpackKernel::kCsi2Raw12, {0x12, 0x34, 0xBA}, {0x12A, 0x34B}},
      // Low-byte group: bytes 0..7 bits 7..0, bytes 8..11 bits 11..8 (even
      // pixel low nibble).
      {"LowByteGroup12",
       UnpackKernel::kLowByteGroup12,
       {0, 1, 2, 3, 4, 5, 6, 7, 0x21, 0x43, 0x65, 0x87},
       {0x100, 0x201, 0x302, 0x403, 0x504, 0x605, 0x706, 0x807}},
  };
  for (const Case& c : cases) {
    for (UnpackPath path :
         {UnpackPath::kScalar, UnpackPath::kVector, UnpackPath::kVectorStreaming}) {
      std::vector<uint8_t> out(c.samples.size() * 2, 0xEE);
      DIRI_UnPacker_KernelFunction(c.kernel, path)(
          c.bytes.data(), out.data(), out.data() + out.size(), c.bytes.data() + c.bytes.size());
      std::vector<uint16_t> words(c.samples.size());
      std::memcpy(words.data(), out.data(), out.size());
      EXPECT_EQ(words, c.samples) << c.name;
    }
  }
}

TEST(Unpacker, TenBitStreamOfAllValuesKeepsBitsAboveTenClear) {
  const Layout& layout = kLayouts[1];
  std::vector<uint16_t> samples(1024);
  for (uint32_t v = 0; v < 1024; ++v) samples[v] = static_cast<uint16_t>(v);
  auto stage = MakeUnpacker(0);
  int32_t result = -1;
  const std::vector<uint16_t> words =
      RunUnpacker(*stage, kMono10p, kMono10, 64, 16, Pack(layout, samples), 2048, &result);
  ASSERT_EQ(result, KVPR_OK);
  for (uint32_t v = 0; v < 1024; ++v) {
    ASSERT_EQ(words[v], v);
    ASSERT_EQ(words[v] & 0xFC00u, 0u);
  }
}

// ---- partitions ----

struct Range {
  size_t output_offset;
  size_t output_bytes;
  size_t input_offset;
  bool operator==(const Range&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
  return os << "{out " << r.output_offset << " +" << r.output_bytes << ", in " << r.input_offset
            << "}";
}

struct PartitionCase {
  const char* name;
  uint32_t input;
  uint32_t output;
  int32_t width, height;
  uint32_t workers;
  std::vector<Range> ranges;
};

// Prepares one image and reads back the partition records.
std::vector<Range> PreparedRanges(const PartitionCase& c) {
  auto stage = MakeUnpacker(c.workers);
  const size_t out_bytes = static_cast<size_t>(c.width) * c.height * 2;
  std::vector<uint8_t> in_memory(out_bytes, 0), out_memory(out_bytes, 0);
  ImageBuffer input;
  input.SetFormat(c.input);
  input.SetDimensionsSimple(c.width, c.height, 0);
  input.data = in_memory.data();
  ImageBuffer output;
  output.SetFormat(c.output);
  output.SetDimensionsSimple(c.width, c.height, 0);
  output.data = out_memory.data();
  stage->SetInputBuffer(&input);
  stage->SetOutputBuffer(&output);
  EXPECT_EQ(stage->PrepareProcessing(), KVPR_OK);
  std::vector<Range> ranges;
  for (uint32_t i = 0; i < stage->active_partitions; ++i) {
    const auto* record = static_cast<const UnpackerPartition*>(stage->partition_contexts[i].data);
    if (record == nullptr) continue;
    ranges.push_back({static_cast<size_t>(record->output - output.data),
                      static_cast<size_t>(record->output_end - record->output),
                      static_cast<size_t>(record->input - input.data)});
  }
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
  input.data = nullptr;
  output.data = nullptr;
  return ranges;
}

TEST(UnpackerPartitions, SplitIntoWholeGroupsPerWorker) {
  const PartitionCase cases[] = {
      {"Mono12p 64x8 over 3",
       kMono12p,
       kMono12,
       64,
       8,
       3,
       {{0, 344, 0}, {344, 344, 258}, {688, 336, 516}}},
      {"16-sample groups 64x8 over 3",
       0x8200000C,
       kMono12,
       64,
       8,
       3,
       {{0, 352, 0}, {352, 352, 264}, {704, 320, 528}}},
      {"no workers: one range", kMono12p, kMono12, 64, 8, 0, {{0, 1024, 0}}},
      {"one worker", kMono10p, kMono10, 30, 3, 1, {{0, 180, 0}}},
      // 4 output bytes over 8 workers: every range but the last would be
      // empty; only the last remains.
      {"2x1 over 8", kMono12p, kMono12, 2, 1, 8, {{0, 4, 0}}},
      // 12 bytes over 8: ranges of one group, those past the end dropped.
      {"6x1 over 8", kMono12p, kMono12, 6, 1, 8, {{0, 4, 0}, {4, 4, 3}, {8, 4, 6}}},
      // A sample count that is not a group multiple: the last range ends
      // inside a group.
      {"Mono10p 7x3 over 2", kMono10p, kMono10, 7, 3, 2, {{0, 24, 0}, {24, 18, 15}}},
  };
  for (const PartitionCase& c : cases) EXPECT_EQ(PreparedRanges(c), c.ranges) << c.name;
}

// A stage fitted to its images (a share of image bytes per partition, as
// the chain's stages are) keeps the workers it started and splits each image
// into as many whole-group ranges as the image has shares, within those
// workers and the processors the process may use; every sample lands once,
// whichever thread runs its range.
TEST(UnpackerPartitions, AStageFittedToItsImagesSplitsThemByShares) {
  const Layout& layout = kLayouts[3];
  ASSERT_EQ(layout.input, kMono12p);
  constexpr int32_t kWidth = 64;
  constexpr int32_t kHeight = 8;
  constexpr size_t kOutBytes = size_t{kWidth} * kHeight * 2;
  std::vector<uint16_t> samples(kOutBytes / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<uint16_t>((i * 2654435761u) >> 9 & 0xFFFu);
  }
  const std::vector<uint8_t> packed = Pack(layout, samples);
  ExactMemory in(packed.size());
  std::memcpy(in.bytes.get(), packed.data(), packed.size());
  ExactMemory out(kOutBytes);
  ImageBuffer input, output;
  input.SetFormat(kMono12p);
  input.SetDimensionsSimple(kWidth, kHeight, 0);
  input.data = in.bytes.get();
  output.SetFormat(kMono12);
  output.SetDimensionsSimple(kWidth, kHeight, 0);
  output.data = out.bytes.get();

  auto stage = MakeUnpacker(8);
  HANDLE workers[kMaxProcessorThreads];
  std::copy(std::begin(stage->worker_threads), std::end(stage->worker_threads), workers);
  const uint32_t cpus = ImageProcessor_UsableProcessors();
  struct Case {
    uint64_t share;
    uint32_t partitions;  // before the processors' limit
  };
  const Case cases[] = {
      {0, 8},              // not fitted: every worker
      {kOutBytes, 1},      // one share: the calling thread alone
      {kOutBytes + 1, 1},  // less than one share
      {kOutBytes / 2, 2},
      {300, 3},
      {100, 8},  // ten shares, eight workers
      {1, 8},
  };
  stage->SetInputBuffer(&input);
  stage->SetOutputBuffer(&output);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "share " << c.share);
    stage->partition_share_bytes = c.share;
    std::memset(out.bytes.get(), 0, kOutBytes);
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
    const uint32_t expected = c.share == 0 ? c.partitions : std::min(c.partitions, cpus);
    EXPECT_EQ(stage->active_partitions, expected);
    // The ranges follow each other from the first output byte to the last.
    size_t next = 0;
    for (uint32_t i = 0; i < stage->active_partitions; ++i) {
      const auto* r = static_cast<const UnpackerPartition*>(stage->partition_contexts[i].data);
      ASSERT_NE(r, nullptr) << i;
      EXPECT_EQ(static_cast<size_t>(r->output - out.bytes.get()), next) << i;
      next = static_cast<size_t>(r->output_end - out.bytes.get());
    }
    EXPECT_EQ(next, kOutBytes);
    std::vector<uint16_t> words(samples.size());
    std::memcpy(words.data(), out.bytes.get(), kOutBytes);
    EXPECT_EQ(words, samples);
  }
  // No image started or stopped a worker.
  EXPECT_EQ(stage->requested_workers, 8u);
  EXPECT_TRUE(std::equal(std::begin(workers), std::end(workers),
                         std::begin(stage->worker_threads)));
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
}

TEST(UnpackerPartitions, EmptyImageHasNoWork) {
  auto stage = MakeUnpacker(3);
  std::vector<uint8_t> memory(16, 0x5A);
  ImageBuffer input, output;
  input.SetFormat(kMono12p);
  input.SetDimensionsSimple(0, 4, 0);
  input.data = memory.data();
  output.SetFormat(kMono12);
  output.SetDimensionsSimple(0, 4, 0);
  output.data = memory.data();
  stage->SetInputBuffer(&input);
  stage->SetOutputBuffer(&output);
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage->active_partitions, 1u);
  EXPECT_EQ(stage->partition_contexts[0].data, nullptr);
  EXPECT_EQ(memory, std::vector<uint8_t>(16, 0x5A));
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
  input.data = output.data = nullptr;
}

// ---- samples per pixel and frames ----

struct ComponentCase {
  const char* name;
  uint32_t input, output;
  UnpackKernel kernel;
  uint32_t samples_per_pixel;
  uint32_t frames;  // 0: multi_frame not set
  size_t output_bytes;
};

TEST(UnpackerComponents, OutputSizeCountsSamplesAndFrames) {
  const ComponentCase cases[] = {
      {"two 10-bit components", 0x8141000A, 0x8041000A, UnpackKernel::kLsbFirst10, 2, 0, 2048},
      {"three 12-bit components", 0x8171000C, 0x8071000C, UnpackKernel::kLsbFirst12, 3, 0, 3072},
      {"two CSI-2 12-bit samples", 0x8461000C, 0x8061000C, UnpackKernel::kCsi2Raw12, 2, 0, 2048},
      {"0x84AB0F0C alone", 0x84AB0F0C, 0x80AB0F0C, UnpackKernel::kCsi2Raw12, 2, 0, 2048},
      {"0x84AB0F0C, three frames", 0x84AB0F0C, 0x80AB0F0C, UnpackKernel::kCsi2Raw12, 2, 3, 6144},
      {"0x84A05F0C, three frames", 0x84A05F0C, 0x80A05F0C, UnpackKernel::kCsi2Raw12, 1, 3, 3072},
      // The frame count applies to the listed multi-frame inputs only.
      {"0x8141000A ignores frames", 0x8141000A, 0x8041000A, UnpackKernel::kLsbFirst10, 2, 3, 2048},
  };
  const Layout* by_kernel[16] = {};
  for (const Layout& l : kLayouts) by_kernel[static_cast<int>(l.kernel)] = &l;
  for (const ComponentCase& c : cases) {
    const Layout& layout = *by_kernel[static_cast<int>(c.kernel)];
    const size_t count = c.output_bytes / 2;
    std::vector<uint16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<uint16_t>((i * 2654435761u) >> 7 & ((1u << layout.bits) - 1));
    }
    const std::vector<uint8_t> packed = Pack(layout, samples);
    ExactMemory in(packed.size());
    std::memcpy(in.bytes.get(), packed.data(), packed.size());
    ExactMemory out(c.output_bytes);
    ImageBuffer input, output;
    input.SetFormat(c.input);
    input.SetDimensionsSimple(64, 8, 0);
    input.data = in.bytes.get();
    if (c.frames != 0) {
      input.multi_frame = 1;
      input.frame_count = c.frames;
    }
    output.SetFormat(c.output);
    output.SetDimensionsSimple(64, 8, 0);
    output.data = out.bytes.get();
    for (uint32_t workers : {0u, 3u}) {
      auto stage = MakeUnpacker(workers);
      stage->SetInputBuffer(&input);
      stage->SetOutputBuffer(&output);
      std::memset(out.bytes.get(), 0, c.output_bytes);
      ASSERT_EQ(stage->ProcessImage(), KVPR_OK) << c.name;
      size_t covered = 0;
      for (uint32_t i = 0; i < stage->active_partitions; ++i) {
        const auto* r = static_cast<const UnpackerPartition*>(stage->partition_contexts[i].data);
        if (r != nullptr) covered += static_cast<size_t>(r->output_end - r->output);
      }
      EXPECT_EQ(covered, c.output_bytes) << c.name;
      std::vector<uint16_t> words(count);
      std::memcpy(words.data(), out.bytes.get(), c.output_bytes);
      EXPECT_EQ(words, samples) << c.name << " workers " << workers;
      stage->SetInputBuffer(nullptr);
      stage->SetOutputBuffer(nullptr);
    }
    input.data = output.data = nullptr;
  }
}

TEST(UnpackerComponents, OwnOutputTooSmallForAllFramesIsRefused) {
  // The stage's own output is shaped like one frame; three frames do not
  // fit, so nothing is written past it.
  std::vector<uint8_t> packed(3 * 64 * 8 * 3, 0x11);
  ImageBuffer input;
  input.SetFormat(0x84AB0F0C);
  input.SetDimensionsSimple(64, 8, 0);
  input.multi_frame = 1;
  input.frame_count = 3;
  input.data = packed.data();
  auto stage = MakeUnpacker(0);
  stage->SetInputBuffer(&input);
  stage->SetParamDouble("ProcessOutputPixelFormat", 0x80AB0F0C);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_UnPacker: PrepareProcessing Error - output buffer holds"),
            std::string::npos)
      << log;
  stage->SetInputBuffer(nullptr);
  input.data = nullptr;
}

TEST(UnpackerComponents, ImageSizeBeyondWhatCanBeCountedIsRefused) {
  // 2^30 x 2^30 pixels of two samples in four frames is 2^64 output bytes:
  // a size that wraps to nothing must not pass as an empty image.
  std::vector<uint8_t> in(64, 0x11);
  std::vector<uint8_t> out(64, 0x5A);
  const struct {
    uint32_t frames;
  } cases[] = {{4}, {8}, {0xFFFFFFFFu}};
  for (const auto& c : cases) {
    ImageBuffer input, output;
    input.SetFormat(0x84AB0F0C);
    input.SetDimensionsSimple(1 << 30, 1 << 30, 0);
    input.multi_frame = 1;
    input.frame_count = c.frames;
    input.data = in.data();
    output.SetFormat(0x80AB0F0C);
    output.SetDimensionsSimple(1 << 30, 1 << 30, 0);
    output.data = out.data();
    auto stage = MakeUnpacker(0);
    stage->SetInputBuffer(&input);
    stage->SetOutputBuffer(&output);
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
    EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS) << c.frames;
    EXPECT_NE(log.find("DIRI_UnPacker: PrepareProcessing Error - image size is too large"),
              std::string::npos)
        << log;
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x5A));
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
    input.data = output.data = nullptr;
  }
}

// ---- formats ----

TEST(UnpackerFormats, EveryListedInputHasItsKernel) {
  ASSERT_EQ(kDIRI_UnPackerFormatPairCount, 148u);
  // One input per row of the format table, with the row's kernel.
  const std::pair<uint32_t, UnpackKernel> rows[] = {
      {0x81000209, UnpackKernel::kLsbFirst9},  {0x010A0054, UnpackKernel::kLsbFirst10},
      {0x8151020A, UnpackKernel::kLsbFirst10}, {0x8141030A, UnpackKernel::kLsbFirst10},
      {0x8100050A, UnpackKernel::kLsbFirst10}, {0x8135020A, UnpackKernel::kLsbFirst10},
      {0x8100010B, UnpackKernel::kLsbFirst11}, {0x8141020B, UnpackKernel::kLsbFirst11},
      {0x010C0057, UnpackKernel::kLsbFirst12}, {0x8100100C, UnpackKernel::kLsbFirst12},
      {0x8141040C, UnpackKernel::kLsbFirst12}, {0x8132000C, UnpackKernel::kLsbFirst12},
      {0x813A030A, UnpackKernel::kLsbFirst10}, {0x8137040C, UnpackKernel::kLsbFirst12},
      {0x8138000E, UnpackKernel::kLsbFirst14}, {0x010E0105, UnpackKernel::kLsbFirst14},
      {0x8200040A, UnpackKernel::kMsbGroup10}, {0x8400030A, UnpackKernel::kCsi2Raw10},
      {0x8200010C, UnpackKernel::kMsbGroup12}, {0x8400020C, UnpackKernel::kCsi2Raw12},
      {0x8461040C, UnpackKernel::kCsi2Raw12},  {0x8300100C, UnpackKernel::kLowByteGroup12},
      {0x8200000E, UnpackKernel::kMsbGroup14}, {0x84AB0F0C, UnpackKernel::kCsi2Raw12},
      {0x84A30F0C, UnpackKernel::kCsi2Raw12},  {0x8171000A, UnpackKernel::kLsbFirst10},
      {0x8171000C, UnpackKernel::kLsbFirst12},
  };
  for (const auto& [format, kernel] : rows) {
    EXPECT_EQ(DIRI_UnPacker_KernelForInput(format), kernel) << std::hex << format;
  }
  std::vector<uint32_t> inputs;
  for (const FormatPair& pair : kDIRI_UnPackerFormatPairs) {
    EXPECT_NE(DIRI_UnPacker_KernelForInput(pair.input), UnpackKernel::kNone)
        << std::hex << pair.input;
    inputs.push_back(pair.input);
  }
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(std::adjacent_find(inputs.begin(), inputs.end()), inputs.end())
      << "one output per input";
}

TEST(UnpackerFormats, SlotsAnswerFromTheList) {
  auto stage = MakeUnpacker(0);
  uint32_t out = 0;
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), 0x8200030E, &out), KVPR_OK);
  EXPECT_EQ(out, 0x01100109u);  // BayerGR14
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), 0x84A20F0C, &out), KVPR_OK);
  EXPECT_EQ(out, 0x80A20F0Cu);
  EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), kMono12p, kMono12), KVPR_OK);
  kvtest::LoggedAt(100, [&] {
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), kMono12p, kMono10),
              KVPR_NOT_SUPPORTED);
    EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kMono12, &out), KVPR_NOT_SUPPORTED);
  });
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 7), 1u);
}

TEST(UnpackerFormats, InputWithoutKernelIsRefusedWithTheMessage) {
  auto stage = MakeUnpacker(0);
  std::vector<uint8_t> memory(64, 0);
  ImageBuffer input, output;
  input.SetFormat(kMono12);  // unpacked: no kernel
  input.SetDimensionsSimple(4, 4, 0);
  input.data = memory.data();
  output.SetFormat(kMono12);
  output.SetDimensionsSimple(4, 4, 0);
  output.data = memory.data();
  stage->SetInputBuffer(&input);
  stage->SetOutputBuffer(&output);
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = stage->slots.PrepareProcessing(stage.get()); });
  EXPECT_EQ(result, KVPR_UNSUPPORTED_INPUT_FORMAT);
  EXPECT_NE(log.find("PrepareProcessing: unknown input data format\n"), std::string::npos) << log;
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
  input.data = output.data = nullptr;
}

// ---- vector kernels ----

TEST(UnpackerVector, HotKernelsMatchTheScalarFormAtEveryAlignmentAndLength) {
  if (!DIRI_UnPacker_HasVectorKernels()) GTEST_SKIP() << "no vector kernels on this processor";
  std::mt19937 random(11);
  for (UnpackKernel kernel : {UnpackKernel::kLsbFirst10, UnpackKernel::kLsbFirst12}) {
    const UnpackKernelShape shape = DIRI_UnPacker_KernelShape(kernel);
    const UnpackKernelFunction scalar = DIRI_UnPacker_KernelFunction(kernel, UnpackPath::kScalar);
    for (UnpackPath path : {UnpackPath::kVector, UnpackPath::kVectorStreaming}) {
      const UnpackKernelFunction vector = DIRI_UnPacker_KernelFunction(kernel, path);
      ASSERT_NE(vector, scalar);
      for (size_t count = 0; count <= 200; count += (count < 70 ? 1 : 13)) {
        const size_t packed = (count * shape.sample_bits + 7) / 8;
        for (size_t in_shift = 0; in_shift < 32; in_shift += 3) {
          for (size_t out_shift = 0; out_shift < 32; out_shift += 5) {
            // Input ends exactly at the packed bytes.
            ExactMemory in(in_shift + packed);
            for (size_t i = 0; i < in.size; ++i) in.bytes[i] = static_cast<uint8_t>(random());
            std::vector<uint8_t> a(out_shift + count * 2 + 8, 0xCD), b(a);
            const uint8_t* first = in.bytes.get() + in_shift;
            vector(first, a.data() + out_shift, a.data() + out_shift + count * 2, first + packed);
            scalar(first, b.data() + out_shift, b.data() + out_shift + count * 2, first + packed);
            ASSERT_EQ(a, b) << "count " << count << " in+" << in_shift << " out+" << out_shift;
          }
        }
      }
    }
  }
}

// Mono12p by its byte formula: pixel 0 = byte 0 + low nibble of byte 1 x
// 256, pixel 1 = high nibble of byte 1 + byte 2 x 16.
std::vector<uint8_t> PackMono12p(const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> bytes((samples.size() * 12 + 7) / 8, 0);
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    uint8_t* b = &bytes[i / 2 * 3];
    b[0] = static_cast<uint8_t>(samples[i] & 0xFF);
    b[1] = static_cast<uint8_t>((samples[i] >> 8) | ((samples[i + 1] & 0xF) << 4));
    b[2] = static_cast<uint8_t>(samples[i + 1] >> 4);
  }
  return bytes;
}

TEST(UnpackerVector, ImagesLargerThanTheCachedPathAreConvertedToo) {
  // 16 MiB of output: written with the streaming path.
  const int32_t w = 4096, h = 2048;
  ASSERT_GE(uint64_t{w} * h * 2, kUnpackStreamingBytes);
  std::vector<uint16_t> samples(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<uint16_t>((i * 2654435761u >> 9) & 0xFFF);
  }
  const std::vector<uint8_t> packed = PackMono12p(samples);
  for (uint32_t workers : {0u, 3u}) {
    auto stage = MakeUnpacker(workers);
    int32_t result = -1;
    const std::vector<uint16_t> words =
        RunUnpacker(*stage, kMono12p, kMono12, w, h, packed, samples.size() * 2, &result);
    ASSERT_EQ(result, KVPR_OK);
    EXPECT_TRUE(words == samples) << "workers " << workers;
  }
}

}  // namespace

}  // namespace unpacker_test
