// The unpacking stage on Mono12p and Mono10p images of 2448 x 2048 and
// 5472 x 3648, against one memcpy of the unpacked byte count in the same
// run: on the calling thread (workers 0) and with 1 to 8 workers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

// One benchmark case: the format codes handed to the input and output buffers, and the packed bits
// per sample that size the input.
struct UnpackShape {
  const char* name;
  uint32_t input;
  uint32_t output;
  uint32_t bits;
  int32_t width;
  int32_t height;
};

// Both benchmarks pick a row by its index, so their registered ranges of 0 to 3 must change along
// with this table.
const UnpackShape kUnpackShapes[] = {
    {"Mono12p_2448x2048", 0x010C0047, 0x01100005, 12, 2448, 2048},
    {"Mono12p_5472x3648", 0x010C0047, 0x01100005, 12, 5472, 3648},
    {"Mono10p_2448x2048", 0x010A0046, 0x01100003, 10, 2448, 2048},
    {"Mono10p_5472x3648", 0x010A0046, 0x01100003, 10, 5472, 3648},
};

// Packed input and unpacked output, every page touched.
struct UnpackImages {
  explicit UnpackImages(const UnpackShape& shape) {
    const size_t samples = static_cast<size_t>(shape.width) * shape.height;
    // Rounds up to whole bytes. 2448 x 2048 is 5,013,504 samples, so 12 bits need 7,520,256 bytes
    // and 10 bits need 6,266,880.
    packed.resize((samples * shape.bits + 7) / 8);
    // The odd multiplier makes the pattern run through all 256 byte values before repeating: 13,
    // 180, 91 and so on.
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 167u + 13u);
    // Two bytes per sample whatever the packed depth, 10,027,008 for the smaller image.
    unpacked.assign(samples * 2, 0);
    input.SetFormat(shape.input);
    input.SetDimensionsSimple(shape.width, shape.height, 0);
    // The vectors own the pixels and the buffers only borrow them, so neither vector may be
    // resized after this.
    input.data = packed.data();
    input.state = ImageBuffer::kStateFilled;
    output.SetFormat(shape.output);
    output.SetDimensionsSimple(shape.width, shape.height, 0);
    output.data = unpacked.data();
  }
  // Runs before the members are destroyed, so the buffers no longer point at vector storage when
  // their own destructors run.
  ~UnpackImages() {
    input.data = nullptr;
    output.data = nullptr;
  }
  std::vector<uint8_t> packed;
  std::vector<uint8_t> unpacked;
  ImageBuffer input;
  ImageBuffer output;
};

// The baseline: copying as many bytes as the unpacker writes.
void BM_UnpackBaselineMemcpy(benchmark::State& state) {
  const UnpackShape& shape = kUnpackShapes[state.range(0)];
  UnpackImages images(shape);
  std::vector<uint8_t> source(images.unpacked.size(), 0x3C);
  for (auto _ : state) {
    std::memcpy(images.unpacked.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
  state.SetLabel(shape.name);
}
BENCHMARK(BM_UnpackBaselineMemcpy)
    ->ArgNames({"image"})
    ->DenseRange(0, 3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnpackStage(benchmark::State& state) {
  const UnpackShape& shape = kUnpackShapes[state.range(0)];
  const auto workers = static_cast<uint32_t>(state.range(1));
  UnpackImages images(shape);
  ImageProcessor stage;
  // The checks short-circuit in order: type, thread count, then initialisation. A failure returns
  // before any buffer is attached.
  if (stage.SetProcessorType(KVP_PROC_TYPE_UnPacker) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("unpacking stage set-up failed");
    return;
  }
  stage.SetInputBuffer(&images.input);
  stage.SetOutputBuffer(&images.output);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("unpacking failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  // A failed run breaks out to here too, so the stage never keeps pointers to the local buffers.
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  // Bytes written, so that the rate compares with the memcpy baseline.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(images.unpacked.size()));
  state.SetLabel(shape.name);
}
// Four images by nine worker counts give 36 runs. Wall time is used because the calling thread's
// CPU time would leave out the workers' share.
BENCHMARK(BM_UnpackStage)
    ->ArgNames({"image", "workers"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
