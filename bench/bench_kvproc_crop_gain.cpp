// The crop-and-shift stage (Mono12 with margins cut out into Mono16) and the
// digital-gain stage (BayerRG12 in place) at 2448 x 2048 and 5472 x 3648,
// against OpenCV measured in the same run: the region plus convertTo with
// scale 16 for the crop, convertTo with alpha and beta for the gain. The
// stages run on the calling thread (workers 0), then with 1, 2, 4 and 8
// workers; OpenCV on one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

// Times two ImageProcessor stages, one cutting a 12-bit image out of its margins and one applying
// a gain in place, next to single-threaded OpenCV calls on the same sample pattern. The first
// benchmark argument picks the size; CropImages or GainImage then owns the samples in vectors and
// lends them to ImageBuffer objects by raw pointer. A stage gets its type, its worker count and
// Initialize before it gets its buffers, and gives the buffers up after the timed loop. Stage and
// baseline count bytes the same way, so their rates compare directly.
struct CropGainShape {
  const char* name;
  int32_t width;
  int32_t height;
};

const CropGainShape kCropGainShapes[] = {
    {"2448x2048", 2448, 2048},
    {"5472x3648", 5472, 3648},
};

constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kMono16 = 0x01100007;
constexpr uint32_t kBayerRG12 = 0x01100011;
constexpr int32_t kMargin = 16;  // on every side of the crop's input
constexpr double kGain = 1.3;
constexpr uint32_t kBlack = 64;

// A 12-bit image with margins and a Mono16 output of the active area.
struct CropImages {
  // The total size is the active area plus a margin on both sides, so 2448 x 2048 becomes 2480 x
  // 2080. The buffers keep raw pointers into the vectors, which must not be resized after this.
  explicit CropImages(const CropGainShape& shape) {
    ImageBufferDimensions d{};
    d.Area1Left = d.Area1Right = d.Area1Top = d.Area1Bottom = kMargin;
    d.ActiveAreaWidth = shape.width;
    d.ActiveAreaHeight = shape.height;
    d.TotalWidth = shape.width + 2 * kMargin;
    d.TotalHeight = shape.height + 2 * kMargin;
    input.SetFormat(kMono12);
    input.SetDimensions(&d);
    source.resize(static_cast<size_t>(d.TotalWidth) * d.TotalHeight);
    // A multiplicative hash of the index, of which bits 20 to 31 are kept: index 1 gives 2531,
    // index 2 gives 966. The pattern is the same on each run and fits in 12 bits.
    for (size_t i = 0; i < source.size(); ++i)
      source[i] = static_cast<uint16_t>((i * 2654435761u >> 20) & 0xFFF);
    input.data = reinterpret_cast<uint8_t*>(source.data());
    input.state = ImageBuffer::kStateFilled;
    destination.assign(static_cast<size_t>(shape.width) * shape.height, 0);
    output.SetFormat(kMono16);
    output.SetDimensionsSimple(shape.width, shape.height, 0);
    output.data = reinterpret_cast<uint8_t*>(destination.data());
  }
  // The vectors own the samples. This body runs before the members are destroyed, so neither
  // buffer still points at vector memory when its own destructor runs.
  ~CropImages() {
    input.data = nullptr;
    output.data = nullptr;
  }
  std::vector<uint16_t> source;
  std::vector<uint16_t> destination;
  ImageBuffer input;
  ImageBuffer output;
};

void BM_CropShiftBaselineOpenCv(benchmark::State& state) {
  const CropGainShape& shape = kCropGainShapes[state.range(0)];
  CropImages images(shape);
  cv::setNumThreads(1);
  // A header over the source with its margins, not a copy. No step is passed, so rows must lie
  // packed, as the constructor sized them.
  const cv::Mat full(shape.height + 2 * kMargin, shape.width + 2 * kMargin, CV_16U,
                     images.source.data());
  cv::Mat out(shape.height, shape.width, CV_16U, images.destination.data());
  for (auto _ : state) {
    // The rectangle is a view that starts at row 16, column 16. Scale 16 lifts 12 bits to the top
    // of 16: 4095 becomes 65520, so nothing saturates. Because out already has this size and type,
    // convertTo writes into the destination vector instead of allocating.
    full(cv::Rect(kMargin, kMargin, shape.width, shape.height)).convertTo(out, CV_16U, 16.0);
    benchmark::ClobberMemory();
  }
  // Only output bytes count, not the margins: 2448 x 2048 x 2 = 10,027,008 per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.destination.size() * 2));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_CropShiftBaselineOpenCv)
    ->ArgNames({"image"})
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CropShiftStage(benchmark::State& state) {
  const CropGainShape& shape = kCropGainShapes[state.range(0)];
  const auto workers = static_cast<uint32_t>(state.range(1));
  CropImages images(shape);
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_CropAndShift) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("crop stage set-up failed");
    return;
  }
  stage.SetInputBuffer(&images.input);
  stage.SetOutputBuffer(&images.output);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      // SkipWithError does not leave the loop by itself, hence the break; the buffers are still
      // detached below.
      state.SkipWithError("crop failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.destination.size() * 2));
  state.SetLabel(shape.name);
}
// Wall-clock time, because the CPU time of the calling thread would leave out what the workers do.
BENCHMARK(BM_CropShiftStage)
    ->ArgNames({"image", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A BayerRG12 image corrected in place.
struct GainImage {
  explicit GainImage(const CropGainShape& shape) {
    samples.resize(static_cast<size_t>(shape.width) * shape.height);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint16_t>((i * 2654435761u >> 20) & 0xFFF);
    buffer.SetFormat(kBayerRG12);
    buffer.SetDimensionsSimple(shape.width, shape.height, 0);
    buffer.data = reinterpret_cast<uint8_t*>(samples.data());
    buffer.state = ImageBuffer::kStateFilled;
    buffer.black_level = kBlack;
  }
  ~GainImage() { buffer.data = nullptr; }
  std::vector<uint16_t> samples;
  ImageBuffer buffer;
};

void BM_GainBaselineOpenCv(benchmark::State& state) {
  const CropGainShape& shape = kCropGainShapes[state.range(0)];
  GainImage image(shape);
  cv::setNumThreads(1);
  cv::Mat m(shape.height, shape.width, CV_16U, image.samples.data());
  for (auto _ : state) {
    // (p - black) x gain + black, folded into one scale and offset: the offset is 64 x (1 - 1.3) =
    // -19.2, so 64 stays 64 and 1000 becomes 1281. Source and destination are the same matrix, so
    // the next iteration starts from 1281 and gives 1646.
    m.convertTo(m, CV_16U, kGain, kBlack * (1.0 - kGain));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.samples.size() * 2));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_GainBaselineOpenCv)
    ->ArgNames({"image"})
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GainStage(benchmark::State& state) {
  const CropGainShape& shape = kCropGainShapes[state.range(0)];
  const auto workers = static_cast<uint32_t>(state.range(1));
  GainImage image(shape);
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_Gain) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("gain stage set-up failed");
    return;
  }
  // Equal gains for the three colours, so that the Bayer position of a sample makes no difference
  // and the baseline can use a single factor.
  stage.SetParamDouble("WhiteBalanceGainRed", kGain);
  stage.SetParamDouble("WhiteBalanceGainGreen", kGain);
  stage.SetParamDouble("WhiteBalanceGainBlue", kGain);
  // In-place mode: only an input buffer is connected, and no output buffer is set.
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image.buffer);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("gain failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  stage.SetInputBuffer(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.samples.size() * 2));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_GainStage)
    ->ArgNames({"image", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
