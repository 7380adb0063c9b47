// The final-data stage (mode 1: column averages of reference rows after the
// image, every image sample corrected) against the same expression in
// OpenCV: column means by cv::reduce, then (p - m) x 1.06 + black
// saturated. 8- and 16-bit images of 2448 x 2048 with 16 reference rows,
// on the calling thread and with 8 workers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

constexpr int32_t kWidth = 2448;
constexpr int32_t kHeight = 2048;
constexpr int32_t kReferenceRows = 16;
constexpr uint32_t kBlack = 64;

struct FinalShape {
  const char* name;
  uint32_t format;
  uint32_t bytes;
};

const FinalShape kFinalShapes[] = {
    {"Mono8_2448x2048", 0x01080001, 1},
    {"Mono16_2448x2048", 0x01100007, 2},
};

struct FinalImage {
  explicit FinalImage(const FinalShape& shape)
      : memory(static_cast<size_t>(kWidth) * (kHeight + kReferenceRows) * shape.bytes) {
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 131u + 7u);
    buffer.SetFormat(shape.format);
    buffer.data = memory.data();
    buffer.black_level = kBlack;
    Reset();
  }
  ~FinalImage() { buffer.data = nullptr; }
  // The stage cuts the reference rows off the dimensions: put them back.
  void Reset() {
    ImageBufferDimensions d{};
    d.ActiveAreaWidth = d.TotalWidth = kWidth;
    d.ActiveAreaHeight = kHeight;
    d.Area0Bottom = kReferenceRows;
    d.TotalHeight = kHeight + kReferenceRows;
    d.ReadoutLayout = 1;
    buffer.SetDimensions(&d);
  }
  std::vector<uint8_t> memory;
  ImageBuffer buffer;
};

void BM_DataFinalStage(benchmark::State& state) {
  const FinalShape& shape = kFinalShapes[state.range(0)];
  const auto workers = static_cast<uint32_t>(state.range(1));
  FinalImage image(shape);
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_ApplyDataFinal) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK ||
      stage.SetInPlaceProcessing(true) != KVPR_OK) {
    state.SkipWithError("final-data stage set-up failed");
    return;
  }
  stage.SetInputBuffer(&image.buffer);
  for (auto _ : state) {
    image.Reset();
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("final-data stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.memory.size()));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_DataFinalStage)
    ->ArgNames({"image", "workers"})
    ->ArgsProduct({{0, 1}, {0, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same correction in OpenCV, in place, on the calling thread.
void BM_DataFinalOpenCv(benchmark::State& state) {
  const FinalShape& shape = kFinalShapes[state.range(0)];
  FinalImage image(shape);
  const int type = shape.bytes == 1 ? CV_8U : CV_16U;
  cv::Mat all(kHeight + kReferenceRows, kWidth, type, image.memory.data());
  cv::Mat rows = all.rowRange(0, kHeight);
  const cv::Mat reference = all.rowRange(kHeight, kHeight + kReferenceRows);
  cv::Mat means, repeated, samples;
  // One thread, as the stage on the calling thread.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::reduce(reference, means, 0, cv::REDUCE_AVG, CV_32F);
    cv::repeat(means, kHeight, 1, repeated);
    rows.convertTo(samples, CV_32F);
    samples -= repeated;
    samples.convertTo(rows, type, 1.06, kBlack);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(threads);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.memory.size()));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_DataFinalOpenCv)
    ->ArgNames({"image"})
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
