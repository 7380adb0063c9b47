// Images from a generic simulated camera through the public entry points,
// safe buffer policy, transport data at the sensor's full size, against a
// memcpy of the same frame size measured in the same run:
// - BM_FramesPerSecond: images taken at the simulator's shortest frame
//   period (10 ms); the rate should be the camera's, about 100 per second.
// - BM_GetImageWaiting: one kvGetImage when a frame is already waiting
//   (the copy into the caller's block included); it should cost about one
//   memcpy of the frame from a source outside the caches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "Include/kvFAPI/kvApi.h"

namespace {

constexpr float kShortestPeriodExposureUs = 10000.0f;
// The simulated camera's full frame: 1024 x 512 pixels of 12-bit packed
// data.
constexpr size_t kFrameBytes = 1024 * 512 * 3 / 2;
constexpr uint32_t kWaitMs = 5000;

// An opened simulated camera acquiring transport data under the safe
// policy; closed at the end.
class AcquiringCamera {
 public:
  AcquiringCamera() {
    int32_t count = 1;
    kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
    if (kvOpenDevice(0, &handle_) != KV_OK) return;
    int32_t value = KV_FRM_TRANSPORT_DATA;
    kvSetParam(handle_, "imgdataformat", &value, sizeof(value), kvTypeInteger);
    value = KV_BP_SAFE;
    kvSetParam(handle_, "buffer_policy", &value, sizeof(value), kvTypeInteger);
    float exposure = kShortestPeriodExposureUs;
    kvSetParam(handle_, "exposure", &exposure, sizeof(exposure), kvTypeFloat);
    started_ = kvStartAcquisition(handle_) == KV_OK;
    image_.size = sizeof(image_);
  }
  ~AcquiringCamera() {
    if (handle_ == nullptr) return;
    if (started_) kvStopAcquisition(handle_);
    kvCloseDevice(handle_);
  }
  bool ready() const { return started_; }
  int32_t Take(uint32_t timeout_ms) { return kvGetImage(handle_, timeout_ms, &image_); }

 private:
  KVHANDLE handle_ = nullptr;
  bool started_ = false;
  KV_IMG image_{};
};

void BM_FramesPerSecond(benchmark::State& state) {
  AcquiringCamera camera;
  if (!camera.ready()) {
    state.SkipWithError("the simulated camera did not start");
    return;
  }
  int64_t images = 0;
  for (auto _ : state) {
    if (camera.Take(kWaitMs) != KV_OK) {
      state.SkipWithError("kvGetImage failed");
      break;
    }
    ++images;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesPerSecond)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetImageWaiting(benchmark::State& state) {
  AcquiringCamera camera;
  if (!camera.ready() || camera.Take(kWaitMs) != KV_OK) {
    state.SkipWithError("the simulated camera did not deliver");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Several frame periods: the next frame is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    if (camera.Take(0) != KV_OK) {
      state.SkipWithError("no frame was waiting");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_GetImageWaiting)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> source(kFrameBytes, 0x5A);
  std::vector<uint8_t> target(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kFrameBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

// The same copy from a source that is no longer in the caches, as a frame
// the camera has just written is: the sources rotate over as many frames
// as the device's ring holds.
void BM_MemcpyFrameColdSource(benchmark::State& state) {
  constexpr size_t kRing = 32;
  std::vector<std::vector<uint8_t>> sources(kRing, std::vector<uint8_t>(kFrameBytes, 0x5A));
  std::vector<uint8_t> target(kFrameBytes);
  size_t next = 0;
  for (auto _ : state) {
    std::memcpy(target.data(), sources[next].data(), kFrameBytes);
    next = (next + 1) % kRing;
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrameColdSource)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
