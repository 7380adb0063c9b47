// Third-generation image delivery of a 4 MiB frame (2048 x 2048 Mono8)
// into a caller's buffer: the delivery under the copying buffer policy (the
// API's buffer allocated once, then reused), the line copy that drops 64
// bytes of padding per source line, and a memcpy of the same 4 MiB as the
// baseline, all in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kvApi/kv3ImageDelivery.h"

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 2048;
constexpr int32_t kPadding = 64;
constexpr size_t kImageBytes = static_cast<size_t>(kWidth) * kHeight;

// A source with every page touched.
std::vector<uint8_t> Source(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 131u + 7u);
  return data;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kImageBytes));
}

void BM_Kv3ImageBaselineMemcpy(benchmark::State& state) {
  const std::vector<uint8_t> source = Source(kImageBytes);
  std::vector<uint8_t> destination(kImageBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kImageBytes);
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_Kv3ImageBaselineMemcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Kv3DeliverToCallerBuffer(benchmark::State& state) {
  const std::vector<uint8_t> source = Source(kImageBytes);
  auto api = std::make_unique<kv3API_State>();
  api->ImageFormat = KV_MONO8;
  api->BufferPolicy = 1;
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  for (auto _ : state) {
    const bool ours = kv3API_IsCallerBuffer(api.get(), img.image_data);
    if (kv3API_DeliverToCallerBuffer(ours, &img, source.data(), kWidth, kHeight, 0,
                                     api.get()) != KV_OK) {
      state.SkipWithError("delivery failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  kv3API_FreeCallerBuffers(api.get());
  Report(state);
}
BENCHMARK(BM_Kv3DeliverToCallerBuffer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Kv3CopyImageLinesPadded(benchmark::State& state) {
  const std::vector<uint8_t> source = Source((kWidth + kPadding) * kHeight);
  std::vector<uint8_t> destination(kImageBytes);
  for (auto _ : state) {
    kv3API_CopyImageLines(source.data(), destination.data(), kWidth, kHeight, kPadding, 1);
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_Kv3CopyImageLinesPadded)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
