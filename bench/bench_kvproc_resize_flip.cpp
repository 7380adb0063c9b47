// The resizer stage (2 x 2 average and sum binning, 4 x 4 decimation) and
// the flip stage (both directions) on Mono8, Mono16 and BayerRG12 images of
// 2448 x 2048 and 5472 x 3648, against OpenCV measured in the same run on
// one thread: cv::resize with INTER_AREA for the binning, INTER_NEAREST for
// the decimation, cv::flip for the flip. The stages run on the calling
// thread (workers 0), then with 2, 4 and 8 workers. Bayer images are
// grouped by colour; OpenCV treats them as plain images (timing only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

// Times binning, decimation and flipping by an ImageProcessor stage and by OpenCV on one thread.
// Benchmark arguments index the shape, format and operation tables; ResizeInput fills one block of
// memory that both an ImageBuffer and a cv::Mat look at, so both sides read identical samples.
// MakeStage turns an operation into stage parameters and returns a stage ready to run, or null.
// The input has to outlive the stage, which the benchmark ensures by declaring it first.
// Throughput is counted in input bytes on both sides, whatever the output size.
struct ResizeShape {
  const char* name;
  int32_t width;
  int32_t height;
};
const ResizeShape kResizeShapes[] = {{"2448x2048", 2448, 2048}, {"5472x3648", 5472, 3648}};

// Ties a pixel format to the OpenCV type of the same sample width and to the pattern value that
// MakeStage passes for binning and decimation.
struct ResizeFormat {
  const char* name;
  uint32_t format;
  int cv_type;
  uint32_t pattern;  // 1 adjacent samples, 2 same-colour samples
};
const ResizeFormat kResizeFormats[] = {
    {"Mono8", 0x01080001, CV_8U, 1},
    {"Mono16", 0x01100007, CV_16U, 1},
    {"BayerRG12", 0x01100011, CV_16U, 2},
};

// The values serve as benchmark arguments and as indices into kOperationNames, so both lists must
// keep the same order.
enum ResizeOperation { kAverage2x2, kSum2x2, kDecimate4x4, kFlip };
const char* const kOperationNames[] = {"average2x2", "sum2x2", "decimate4x4", "flip"};

// An input image in memory of its own, every page touched.
struct ResizeInput {
  ResizeInput(const ResizeShape& shape, const ResizeFormat& format) {
    buffer.SetFormat(format.format);
    buffer.SetDimensionsSimple(shape.width, shape.height, 0);
    // Format and dimensions have to be set before this, since the size is computed from them.
    memory.resize(buffer.GetImageSize());
    // 16-bit formats also get 12-bit values, so a sum of four samples is at most 4 x 4095 = 16380
    // and fits in 16 bits. Index 1 gives 187 for Mono8 and 443 for the others.
    const uint32_t mask = format.cv_type == CV_8U ? 0xFF : 0xFFF;
    if (format.cv_type == CV_8U) {
      for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<uint8_t>((i * 2654435761u >> 13) & mask);
    } else {
      auto* samples = reinterpret_cast<uint16_t*>(memory.data());
      for (size_t i = 0; i < memory.size() / 2; ++i)
        samples[i] = static_cast<uint16_t>((i * 2654435761u >> 13) & mask);
    }
    buffer.data = memory.data();
    buffer.state = ImageBuffer::kStateFilled;
    // A header on the same memory, not a copy. It takes the rows as packed, without padding.
    mat = cv::Mat(shape.height, shape.width, format.cv_type, memory.data());
  }
  // Members are destroyed in reverse order, the vector before the buffer. Without this line the
  // buffer would still hold a pointer to freed memory when its destructor runs.
  ~ResizeInput() { buffer.data = nullptr; }
  ImageBuffer buffer;
  std::vector<uint8_t> memory;
  cv::Mat mat;
};

// A stage of the operation, connected as the processing chain connects it.
std::unique_ptr<ImageProcessor> MakeStage(ResizeOperation operation, const ResizeFormat& format,
                                          uint32_t workers, ImageBuffer* input) {
  auto stage = std::make_unique<ImageProcessor>();
  const bool flip = operation == kFlip;
  if (stage->SetProcessorType(flip ? KVP_PROC_TYPE_ImageFlip : KVP_PROC_TYPE_Resizer) != KVPR_OK ||
      stage->SetThreadsCount(workers) != KVPR_OK || stage->Initialize() != KVPR_OK) {
    return nullptr;
  }
  if (flip) {
    stage->SetParamDouble("ReverseXinApi", 1);
    stage->SetParamDouble("ReverseYinApi", 1);
  } else {
    stage->SetParamDouble("BinningSelector", 2);
    stage->SetParamDouble("DecimationSelector", 2);
    const char* const patterns[] = {"BinningHorizontalPattern", "BinningVerticalPattern",
                                    "DecimationHorizontalPattern", "DecimationVerticalPattern"};
    for (const char* name : patterns) stage->SetParamDouble(name, format.pattern);
    // Mode 0 sums and mode 1 averages. Decimation gets 1 as well, but with a binning factor of 1
    // there is nothing to combine.
    const double mode = operation == kSum2x2 ? 0 : 1;
    stage->SetParamDouble("BinningHorizontalMode", mode);
    stage->SetParamDouble("BinningVerticalMode", mode);
    // One of the two reductions is switched off by a factor of 1, so each operation is timed
    // alone.
    const double binning = operation == kDecimate4x4 ? 1 : 2;
    const double decimation = operation == kDecimate4x4 ? 4 : 1;
    stage->SetParamDouble("BinningHorizontal", binning);
    stage->SetParamDouble("BinningVertical", binning);
    stage->SetParamDouble("DecimationHorizontal", decimation);
    stage->SetParamDouble("DecimationVertical", decimation);
  }
  uint32_t output_format = 0;
  // The stage itself names the output format that goes with the input's format. It is then handed
  // back as a parameter; a double holds any 32-bit value exactly.
  if (stage->slots.IsInputFormatSupported(stage.get(), input->pixel_format, &output_format) !=
      KVPR_OK) {
    return nullptr;
  }
  stage->SetInputBuffer(input);
  stage->SetParamDouble("ProcessOutputPixelFormat", output_format);
  // No output buffer is passed in here. The allocation check is made once, ahead of the timed
  // loop, and a failure discards the stage.
  if (stage->CheckOutputBufferAllocation() != KVPR_OK) return nullptr;
  stage->SetExecutionEnabled(true);
  return stage;
}

// Reads arguments 0 to 2, which both benchmarks therefore keep in the same order, and gives labels
// such as "average2x2 Mono8 2448x2048". The worker count is not part of it.
void SetResizeLabel(benchmark::State& state) {
  const auto& shape = kResizeShapes[state.range(0)];
  const auto& format = kResizeFormats[state.range(1)];
  state.SetLabel(std::string(kOperationNames[state.range(2)]) + " " + format.name + " " +
                 shape.name);
}

void BM_ResizeFlipStage(benchmark::State& state) {
  const auto& shape = kResizeShapes[state.range(0)];
  const auto& format = kResizeFormats[state.range(1)];
  const auto operation = static_cast<ResizeOperation>(state.range(2));
  ResizeInput input(shape, format);
  auto stage = MakeStage(operation, format, static_cast<uint32_t>(state.range(3)), &input.buffer);
  if (stage == nullptr) {
    state.SkipWithError("stage set-up failed");
    return;
  }
  for (auto _ : state) {
    if (stage->ProcessImage() != KVPR_OK) {
      state.SkipWithError("stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.memory.size()));
  SetResizeLabel(state);
}
BENCHMARK(BM_ResizeFlipStage)
    ->ArgNames({"image", "format", "op", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {kAverage2x2, kSum2x2, kDecimate4x4, kFlip}, {0, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// OpenCV on one thread: the same work as far as it has it.
void BM_ResizeFlipOpenCV(benchmark::State& state) {
  const auto& shape = kResizeShapes[state.range(0)];
  const auto& format = kResizeFormats[state.range(1)];
  const auto operation = static_cast<ResizeOperation>(state.range(2));
  ResizeInput input(shape, format);
  // The thread count is a process-wide OpenCV setting, so the old value is kept and put back after
  // the loop.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  // Allocated by the first iteration; later ones reuse the memory, as size and type stay the same.
  cv::Mat out;
  for (auto _ : state) {
    switch (operation) {
      case kAverage2x2:
      case kSum2x2:
        // INTER_AREA at exactly half size averages each 2 x 2 block, so 2448 x 2048 becomes 1224 x
        // 1024.
        cv::resize(input.mat, out, cv::Size(shape.width / 2, shape.height / 2), 0, 0,
                   cv::INTER_AREA);
        break;
      case kDecimate4x4:
        // Picks one sample per 4 x 4 block without averaging: 2448 x 2048 becomes 612 x 512.
        cv::resize(input.mat, out, cv::Size(shape.width / 4, shape.height / 4), 0, 0,
                   cv::INTER_NEAREST);
        break;
      case kFlip:
        // A negative code flips around both axes, matching the two reverse parameters of the
        // stage.
        cv::flip(input.mat, out, -1);
        break;
    }
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(threads);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.memory.size()));
  SetResizeLabel(state);
}
// The sum is not registered, because its case makes the same call as the average; compare the
// stage's sum with the average here.
BENCHMARK(BM_ResizeFlipOpenCV)
    ->ArgNames({"image", "format", "op"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {kAverage2x2, kDecimate4x4, kFlip}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
