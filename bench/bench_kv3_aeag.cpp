// The software automatic exposure's mean and the automatic white balance of
// the third-generation API on one 2048 x 2048 frame of 16-bit samples
// (12 significant bits, an RGGB mosaic of a grey scene with a colour cast),
// beside OpenCV's mean of the same frame as the baseline, all in the same
// run. The exposure's mean samples the frame sparsely (every seventh sample
// or more); the white balance reads every cell into its 64 x 64 block grid.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3AutoExposure.h"
#include "kvApi/kv3Pfnc.h"
#include "kvApi/kv3WhiteBalance.h"

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 2048;
constexpr uint32_t kBits = 12;
constexpr size_t kSamples = static_cast<size_t>(kWidth) * kHeight;

// The frame: red 1600, green 1200, blue 900 around a small texture.
const std::vector<uint16_t>& Frame() {
  static const std::vector<uint16_t> frame = [] {
    std::vector<uint16_t> data(kSamples);
    constexpr uint16_t kLevels[2][2] = {{1600, 1200}, {1200, 900}};
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        data[static_cast<size_t>(y) * kWidth + x] =
            static_cast<uint16_t>(kLevels[y & 1][x & 1] + ((x * 7 + y * 13) & 63));
      }
    }
    return data;
  }();
  return frame;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kSamples * sizeof(uint16_t)));
}

void BM_Kv3AeagBaselineOpenCvMean(benchmark::State& state) {
  const cv::Mat frame(kHeight, kWidth, CV_16UC1, const_cast<uint16_t*>(Frame().data()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::mean(frame));
  }
  Report(state);
}
BENCHMARK(BM_Kv3AeagBaselineOpenCvMean)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Kv3AutomaticAeagMean(benchmark::State& state) {
  const std::vector<uint16_t>& frame = Frame();
  for (auto _ : state) {
    const Kv3AeMean mean = kv3API_AeSparseMean(frame.data(), 16, 16, kWidth, kHeight, kWidth, 0,
                                               0, kWidth, kHeight, false);
    benchmark::DoNotOptimize(mean.mean);
  }
  Report(state);
}
BENCHMARK(BM_Kv3AutomaticAeagMean)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Kv3AutoWhiteBalance(benchmark::State& state) {
  auto api = std::make_unique<kv3API_State>();
  Kv3ProcessRequest request{};
  request.data = const_cast<uint16_t*>(Frame().data());
  request.transport_width = kWidth;
  request.transport_height = kHeight;
  request.source_format = kKv3PfncBayerRG12;
  for (auto _ : state) {
    for (double& factor : api->Filter.white_balance) factor = 1.0;
    kv3API_AutoWhiteBalance(&request, api.get(), 64);
    benchmark::DoNotOptimize(api->Filter.white_balance[0]);
  }
  if (api->Filter.white_balance[0] == 1.0 && api->Filter.white_balance[2] == 1.0) {
    state.SkipWithError("the white balance left the factors");
  }
  Report(state);
}
BENCHMARK(BM_Kv3AutoWhiteBalance)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
