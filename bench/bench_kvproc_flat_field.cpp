// The flat-field stage (Mono8 and Mono16, corrected in place) at 2448 x 2048
// and 5472 x 3648, against the same expression on float OpenCV matrices
// measured in the same run: (raw - dark) x gain + black from precomputed
// float dark and gain matrices, converted back to the sample type. The
// stage's references are TIFF files written here with libtiff and loaded as
// the parameter model loads them. OpenCV runs on one thread; the stage on
// the calling thread (workers 0), then with 1, 2, 4 and 8 workers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

// Times flat-field correction in place, by an ImageProcessor stage and by the same arithmetic on
// float OpenCV matrices. FlatFieldFixture synthesizes a dark and a flat field, writes them as TIFF
// files for the stage and derives dark, gain and black for the baseline. Fixture() keeps one such
// object per shape and sample width, so both benchmarks share it and its cost stays outside the
// timed loops. A fresh FlatFieldBenchImage per benchmark call supplies the samples. The stage
// needs both file paths before the update parameter is set, and is skipped when the files could
// not be written.
struct FlatFieldShape {
  const char* name;
  int32_t width;
  int32_t height;
};

const FlatFieldShape kFlatFieldShapes[] = {
    {"2448x2048", 2448, 2048},
    {"5472x3648", 5472, 3648},
};

constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono16 = 0x01100007;

// One shape and sample width: the two fields as TIFF files in a private
// folder, and as float matrices for the baseline.
struct FlatFieldFixture {
  FlatFieldFixture(const FlatFieldShape& shape, uint32_t sample_bits)
      : width(shape.width), height(shape.height), bits(sample_bits) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array. If it fails,
    // folder stays empty, which makes ok false and leaves the destructor nothing to remove.
    char pattern[] = "/tmp/kv_bench_ffc_XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder = pattern;
    const uint32_t top = bits == 16 ? 65535 : 255;
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<uint32_t> dark(n), flat(n);
    dark_f = cv::Mat(height, width, CV_32F);
    cv::Mat flat_f(height, width, CV_32F);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const size_t i = static_cast<size_t>(y) * width + x;
        const double dx = (x - width / 2.0) / width, dy = (y - height / 2.0) / height;
        // Dark values stay within the lowest 1/32 of the range: 0 to 2047 for 16 bits, 0 to 7 for
        // 8 bits.
        dark[i] = static_cast<uint32_t>((i * 2654435761u >> 26) % (top / 32 + 1));
        // The flat field is brightest in the centre and falls off with the squared distance. For
        // 16 bits it lies 45874 above dark in the centre and 22937 in the top left corner. The
        // highest possible sum, 45874 + 2047 = 47921, still fits the sample type, as does 178 + 7
        // = 185 for 8 bits.
        flat[i] = dark[i] + static_cast<uint32_t>(top * 0.7 * (1.0 - dx * dx - dy * dy));
        // A single index into a two-dimensional matrix works here because a newly allocated
        // cv::Mat is continuous.
        dark_f.at<float>(static_cast<int>(i)) = static_cast<float>(dark[i]);
        flat_f.at<float>(static_cast<int>(i)) = static_cast<float>(flat[i]);
      }
    }
    // The && chain stops at the first failure. The matrices below are built either way, so the
    // baseline can run without the files.
    ok = !folder.empty() && Write(folder + "/dark.tif", dark) && Write(folder + "/flat.tif", flat);
    // Baseline gain: one mean over flat - dark divided by each difference.
    const cv::Mat diff = flat_f - dark_f;
    // The mean is cut to a whole number before the division. With this fall-off it is about 5/6 of
    // the centre difference, so gains run from about 0.83 in the centre to 1.67 in the corners,
    // well under the cap of 8.
    const double mean = static_cast<double>(static_cast<uint32_t>(cv::mean(diff)[0]));
    cv::divide(mean, diff, gain_f);
    gain_f = cv::min(gain_f, 8.0);
    black = static_cast<float>(static_cast<uint32_t>(cv::mean(dark_f)[0]));
  }
  // Fixtures live in a static map, so this runs at normal program exit. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~FlatFieldFixture() {
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

  // Writes one grey channel in strips of 64 rows, and returns false if the file cannot be opened
  // or a strip fails. Samples are expected to fit in bits already, since the casts would drop
  // higher bits.
  bool Write(const std::string& path, const std::vector<uint32_t>& samples) const {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64u);
    const size_t line = static_cast<size_t>(width) * (bits / 8);
    std::vector<uint8_t> bytes(line * 64);
    bool good = true;
    for (int32_t y = 0, strip = 0; good && y < height; y += 64, ++strip) {
      // The last strip may be shorter. Both heights used here divide evenly: 2048 gives 32 strips,
      // 3648 gives 57.
      const int32_t rows = std::min(64, height - y);
      for (size_t i = 0; i < static_cast<size_t>(rows) * width; ++i) {
        const uint32_t v = samples[static_cast<size_t>(y) * width + i];
        if (bits == 16) {
          const auto w = static_cast<uint16_t>(v);
          // Samples go in with the host's byte order, which is also the order libtiff chooses for
          // a file opened with "w".
          std::memcpy(bytes.data() + 2 * i, &w, 2);
        } else {
          bytes[i] = static_cast<uint8_t>(v);
        }
      }
      good = TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(strip), bytes.data(),
                                   static_cast<tmsize_t>(rows * line)) >= 0;
    }
    // Reached after a failed strip too, so the handle is closed on both outcomes.
    TIFFClose(tif);
    return good;
  }

  int32_t width, height;
  uint32_t bits;
  std::string folder;
  bool ok = false;
  cv::Mat dark_f, gain_f;
  float black = 0;
};

// Fixtures are made once per shape and sample width.
FlatFieldFixture& Fixture(int shape_index, uint32_t bits) {
  // The map holds pointers to the fixtures, so a returned reference stays valid when further
  // entries are added.
  static std::map<std::pair<int, uint32_t>, std::unique_ptr<FlatFieldFixture>> fixtures;
  auto& slot = fixtures[{shape_index, bits}];
  if (!slot) slot = std::make_unique<FlatFieldFixture>(kFlatFieldShapes[shape_index], bits);
  return *slot;
}

// An image of the fixture's shape, samples spread over the range.
struct FlatFieldBenchImage {
  explicit FlatFieldBenchImage(const FlatFieldFixture& f) {
    const size_t n = static_cast<size_t>(f.width) * f.height;
    memory.resize(n * (f.bits / 8));
    for (size_t i = 0; i < n; ++i) {
      // The low 16 or 8 bits of the shifted hash are kept: index 1 gives 40503 as Mono16 and 55 as
      // Mono8.
      const uint32_t v = static_cast<uint32_t>(i * 2654435761u >> 16);
      if (f.bits == 16) {
        const auto w = static_cast<uint16_t>(v);
        std::memcpy(memory.data() + 2 * i, &w, 2);
      } else {
        memory[i] = static_cast<uint8_t>(v);
      }
    }
    buffer.SetFormat(f.bits == 16 ? kMono16 : kMono8);
    buffer.SetDimensionsSimple(f.width, f.height, 0);
    buffer.data = memory.data();
    buffer.state = ImageBuffer::kStateFilled;
  }
  // The vector owns the samples, so the buffer lets go of them before the members are destroyed.
  ~FlatFieldBenchImage() { buffer.data = nullptr; }
  std::vector<uint8_t> memory;
  ImageBuffer buffer;
};

void BM_FlatFieldBaselineOpenCv(benchmark::State& state) {
  const auto bits = static_cast<uint32_t>(state.range(1));
  FlatFieldFixture& f = Fixture(static_cast<int>(state.range(0)), bits);
  FlatFieldBenchImage image(f);
  cv::setNumThreads(1);
  const int depth = bits == 16 ? CV_16U : CV_8U;
  cv::Mat raw(f.height, f.width, depth, image.memory.data());
  cv::Mat work;
  for (auto _ : state) {
    // Work is done in float so that a sample below its dark value can go negative; only the last
    // conversion rounds and saturates. With raw 100, dark 4, gain 1.5 and black 3 the result is
    // 147. It goes back into the image memory, so the next iteration corrects an already corrected
    // image.
    raw.convertTo(work, CV_32F);
    cv::subtract(work, f.dark_f, work);
    cv::multiply(work, f.gain_f, work);
    cv::add(work, cv::Scalar(f.black), work);
    work.convertTo(raw, depth);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.memory.size()));
  state.SetLabel(std::string(kFlatFieldShapes[state.range(0)].name) +
                 (bits == 16 ? " Mono16" : " Mono8"));
}
BENCHMARK(BM_FlatFieldBaselineOpenCv)
    ->ArgNames({"image", "bits"})
    ->ArgsProduct({{0, 1}, {8, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FlatFieldStage(benchmark::State& state) {
  const auto bits = static_cast<uint32_t>(state.range(1));
  const auto workers = static_cast<uint32_t>(state.range(2));
  FlatFieldFixture& f = Fixture(static_cast<int>(state.range(0)), bits);
  if (!f.ok) {
    state.SkipWithError("reference files could not be written");
    return;
  }
  FlatFieldBenchImage image(f);
  ImageProcessor stage;
  const std::string dark = f.folder + "/dark.tif", flat = f.folder + "/flat.tif";
  // Evaluated left to right, stopping at the first failure: type, threads and Initialize come
  // first, then the two paths, then the update.
  if (stage.SetProcessorType(KVP_PROC_TYPE_FlatFieldCorrection) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK ||
      stage.SetParamPointer("DarkFieldPath", dark.c_str()) != KVPR_OK ||
      stage.SetParamPointer("FlatFieldPath", flat.c_str()) != KVPR_OK ||
      stage.SetParamPointer("UpdateFlatFieldCorrection", "") != KVPR_OK) {
    state.SkipWithError("flat-field stage set-up failed");
    return;
  }
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image.buffer);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("flat-field correction failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  stage.SetInputBuffer(nullptr);
  // Bytes of the corrected image, as in the baseline; the dark and gain data read along the way is
  // not counted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.memory.size()));
  state.SetLabel(std::string(kFlatFieldShapes[state.range(0)].name) +
                 (bits == 16 ? " Mono16" : " Mono8"));
}
BENCHMARK(BM_FlatFieldStage)
    ->ArgNames({"image", "bits", "workers"})
    ->ArgsProduct({{0, 1}, {8, 16}, {0, 1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
