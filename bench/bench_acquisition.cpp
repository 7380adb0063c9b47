// Images from a generic simulated camera through the public entry points,
// safe buffer policy, against a memcpy of the same frame size measured in
// the same run. Two cases: transport data as they come (12-bit packed), and
// the processing chain on, unpacking the 12-bit packed transport data into
// 16-bit words (KV_MONO16). Frames of 1024 x 512 pixels, and of the
// simulated sensor's full 2048 x 1024 for the waiting image: four times the
// bytes at the same number of calls, so that the cost per call and the cost
// per byte can be told apart.
// - BM_FramesPerSecond/...: images taken at the simulator's shortest frame
//   period (10 ms); the rate should be the camera's, about 100 per second,
//   with the chain on too.
// - BM_GetImageWaiting/...: one kvGetImage when a frame is already waiting
//   (processing and the copy into the caller's block included). Transport
//   data should cost about one memcpy of the frame from a source outside
//   the caches (BM_MemcpyFrameColdSource, .../Large for the large frame);
//   with the chain on, compare with BM_MemcpyMono16FrameColdSource (the
//   delivered size) to see what the processing adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "Include/kvFAPI/kvApi.h"

namespace {

constexpr float kShortestPeriodExposureUs = 10000.0f;
// Frames of 12-bit packed data; delivered as KV_MONO16 they have 2 bytes
// per pixel.
struct FrameSize {
  int32_t width;
  int32_t height;
  constexpr size_t PackedBytes() const { return static_cast<size_t>(width) * height * 3 / 2; }
  constexpr size_t Mono16Bytes() const { return static_cast<size_t>(width) * height * 2; }
};
// The camera's frame as it opens, and the simulated sensor's full size.
constexpr FrameSize kFrame{1024, 512};
constexpr FrameSize kLargeFrame{2048, 1024};
constexpr size_t kFrameBytes = kFrame.PackedBytes();
constexpr uint32_t kMono12p = 0x010C0047;
constexpr uint32_t kWaitMs = 5000;

// What the camera delivers: transport data, or 16-bit words made from the
// 12-bit packed transport format by the processing chain.
enum class Delivery { kTransportData, kMono16FromMono12p };

size_t DeliveredBytes(Delivery delivery, FrameSize frame) {
  return delivery == Delivery::kTransportData ? frame.PackedBytes() : frame.Mono16Bytes();
}

// An opened simulated camera acquiring 12-bit packed frames under the safe
// policy; closed at the end.
class AcquiringCamera {
 public:
  explicit AcquiringCamera(Delivery delivery, FrameSize frame = kFrame) {
    int32_t count = 1;
    kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
    if (kvOpenDevice(0, &handle_) != KV_OK) return;
    int32_t value = delivery == Delivery::kMono16FromMono12p ? KV_MONO16 : KV_FRM_TRANSPORT_DATA;
    if (kvSetParam(handle_, "imgdataformat", &value, sizeof(value), kvTypeInteger) != KV_OK) {
      return;
    }
    value = static_cast<int32_t>(kMono12p);
    if (kvSetParam(handle_, "transport_pixel_format", &value, sizeof(value), kvTypeInteger) !=
        KV_OK) {
      return;
    }
    if (frame.width != kFrame.width || frame.height != kFrame.height) {
      if (kvSetParam(handle_, "width", &frame.width, sizeof(frame.width), kvTypeInteger) !=
              KV_OK ||
          kvSetParam(handle_, "height", &frame.height, sizeof(frame.height), kvTypeInteger) !=
              KV_OK) {
        return;
      }
    }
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
  uint32_t delivered_bytes() const { return image_.image_data_size; }

 private:
  KVHANDLE handle_ = nullptr;
  bool started_ = false;
  KV_IMG image_{};
};

void BM_FramesPerSecond(benchmark::State& state, Delivery delivery) {
  AcquiringCamera camera(delivery);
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
BENCHMARK_CAPTURE(BM_FramesPerSecond, TransportData, Delivery::kTransportData)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FramesPerSecond, Mono16FromMono12p, Delivery::kMono16FromMono12p)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetImageWaiting(benchmark::State& state, Delivery delivery, FrameSize frame) {
  AcquiringCamera camera(delivery, frame);
  if (!camera.ready() || camera.Take(kWaitMs) != KV_OK) {
    state.SkipWithError("the simulated camera did not deliver");
    return;
  }
  if (camera.delivered_bytes() != DeliveredBytes(delivery, frame)) {
    state.SkipWithError("the image is not of the size the baselines copy");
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
                          static_cast<int64_t>(DeliveredBytes(delivery, frame)));
}
BENCHMARK_CAPTURE(BM_GetImageWaiting, TransportData, Delivery::kTransportData, kFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetImageWaiting, Mono16FromMono12p, Delivery::kMono16FromMono12p, kFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetImageWaiting, TransportData/Large, Delivery::kTransportData,
                  kLargeFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetImageWaiting, Mono16FromMono12p/Large, Delivery::kMono16FromMono12p,
                  kLargeFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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
void MemcpyColdSource(benchmark::State& state, size_t bytes) {
  constexpr size_t kRing = 32;
  std::vector<std::vector<uint8_t>> sources(kRing, std::vector<uint8_t>(bytes, 0x5A));
  std::vector<uint8_t> target(bytes);
  size_t next = 0;
  for (auto _ : state) {
    std::memcpy(target.data(), sources[next].data(), bytes);
    next = (next + 1) % kRing;
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
}
void BM_MemcpyFrameColdSource(benchmark::State& state, FrameSize frame) {
  MemcpyColdSource(state, frame.PackedBytes());
}
BENCHMARK_CAPTURE(BM_MemcpyFrameColdSource, , kFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemcpyFrameColdSource, Large, kLargeFrame)->Unit(benchmark::kMicrosecond);
// The size of the frame delivered as KV_MONO16.
void BM_MemcpyMono16FrameColdSource(benchmark::State& state, FrameSize frame) {
  MemcpyColdSource(state, frame.Mono16Bytes());
}
BENCHMARK_CAPTURE(BM_MemcpyMono16FrameColdSource, , kFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemcpyMono16FrameColdSource, Large, kLargeFrame)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
