// The copy stage, which delivers processed images into the caller's memory,
// against one memcpy of the same bytes measured in the same run: a Mono16
// image of 2448 x 2048 and a BGRa8 image of 5472 x 3648, 1 to 8 workers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "platform/kv_log.h"

namespace {

struct ImageShape {
  const char* name;
  uint32_t format;
  int32_t width;
  int32_t height;
};

const ImageShape kShapes[] = {
    {"Mono16_2448x2048", 0x01100007, 2448, 2048},
    {"BGRa8_5472x3648", 0x02200017, 5472, 3648},
};

// An image in memory of its own, every page touched, and a destination of
// the same size.
struct Images {
  explicit Images(const ImageShape& shape) {
    buffer.SetFormat(shape.format);
    buffer.SetDimensionsSimple(shape.width, shape.height, 0);
    source.assign(buffer.GetImageSize(), 0x3C);
    destination.assign(source.size(), 0);
    buffer.data = source.data();
    buffer.state = ImageBuffer::kStateFilled;
  }
  ~Images() {
    buffer.data = nullptr;
    buffer.external_output = nullptr;
  }
  ImageBuffer buffer;
  std::vector<uint8_t> source;
  std::vector<uint8_t> destination;
};

void BM_Memcpy(benchmark::State& state) {
  Images images(kShapes[state.range(0)]);
  for (auto _ : state) {
    std::memcpy(images.destination.data(), images.source.data(), images.source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.source.size()));
  state.SetLabel(kShapes[state.range(0)].name);
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The copy stage as the camera's device object drives it: the image buffer
// is the stage's input and output, external_output the caller's memory.
void BM_CopyStage(benchmark::State& state) {
  Images images(kShapes[state.range(0)]);
  const auto workers = static_cast<uint32_t>(state.range(1));
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_Copy) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("copy stage set-up failed");
    return;
  }
  stage.SetInPlaceProcessing(false);
  stage.SetInputBuffer(&images.buffer);
  stage.SetOutputBuffer(&images.buffer);
  images.buffer.external_output = images.destination.data();
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("copy stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  images.buffer.external_output = nullptr;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.source.size()));
  state.SetLabel(kShapes[state.range(0)].name);
}
BENCHMARK(BM_CopyStage)
    ->ArgNames({"image", "workers"})
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5, 6, 7, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  TraceLevel = KV_DL_DISABLED;  // the stage's trace lines stay out of the figures
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
