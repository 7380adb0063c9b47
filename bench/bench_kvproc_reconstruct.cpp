// The reconstruction stage at 2448 x 2048 against one memcpy of its input
// bytes measured in the same run: the 12-bit two-component dual-gain merge
// into Mono16 and the 32-line block layout 0x8033000C into Mono12, on the
// calling thread (0 workers) and with 1 to 8 workers. The block layout
// splits only into counts that divide the image into whole blocks (1, 2,
// 4, 8 here), so 3, 5, 6 and 7 workers run 2, 4, 4 and 4 partitions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

struct ReconstructShape {
  const char* name;
  uint32_t input_format;
  uint32_t output_format;
};

const ReconstructShape kReconstructShapes[] = {
    {"Merge12_2448x2048", 0x8041000C, 0x01100007},
    {"Blocks8033_12bit_2448x2048", 0x8033000C, 0x01100005},
};

constexpr int32_t kWidth = 2448;
constexpr int32_t kHeight = 2048;

// An input image in memory of its own, every page touched, with the
// calibration values of a dual-gain sensor, and an output of its format.
struct ReconstructImages {
  explicit ReconstructImages(const ReconstructShape& shape) {
    input.SetFormat(shape.input_format);
    input.SetDimensionsSimple(kWidth, kHeight, 0);
    source.resize(input.GetImageSize());
    for (size_t i = 0; i + 1 < source.size(); i += 2) {
      const uint16_t word = static_cast<uint16_t>((i * 7 / 2) & 0x0FFF);
      std::memcpy(&source[i], &word, 2);
    }
    input.data = source.data();
    input.state = ImageBuffer::kStateFilled;
    input.black_level = 64;
    input.lg_black_level = 60;
    input.hg_black_level = 70;
    input.lg_range = 4000;
    input.hg_range = 3900;
    input.gain_ratio = 16.0f;
    output.SetFormat(shape.output_format);
    output.SetDimensionsSimple(kWidth, kHeight, 0);
    destination.assign(output.GetImageSize(), 0);
    output.data = destination.data();
  }
  ~ReconstructImages() {
    input.data = nullptr;
    output.data = nullptr;
  }
  ImageBuffer input;
  ImageBuffer output;
  std::vector<uint8_t> source;
  std::vector<uint8_t> destination;
};

void BM_ReconstructMemcpy(benchmark::State& state) {
  ReconstructImages images(kReconstructShapes[state.range(0)]);
  std::vector<uint8_t> copy(images.source.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), images.source.data(), images.source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.source.size()));
  state.SetLabel(kReconstructShapes[state.range(0)].name);
}
BENCHMARK(BM_ReconstructMemcpy)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReconstructStage(benchmark::State& state) {
  const ReconstructShape& shape = kReconstructShapes[state.range(0)];
  ReconstructImages images(shape);
  const auto workers = static_cast<uint32_t>(state.range(1));
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_Reconstruct) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("reconstruction stage set-up failed");
    return;
  }
  stage.SetInputBuffer(&images.input);
  stage.SetOutputBuffer(&images.output);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("reconstruction stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["partitions"] = stage.active_partitions;
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.source.size()));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_ReconstructStage)
    ->ArgNames({"image", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
