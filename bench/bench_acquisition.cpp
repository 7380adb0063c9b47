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
//   the caches, made after the same idle time as the call
//   (BM_MemcpyFrameColdSourceAfterPause, .../Large for the large frame);
//   with the chain on, compare with BM_MemcpyMono16FrameColdSourceAfterPause
//   (the delivered size) to see what the processing adds. The same copies
//   back to back (BM_MemcpyFrameColdSource, ...) show what the idle time
//   alone costs a copy.
// - BM_UnpackThroughput: the same waiting-frame kvGetImage with the chain
//   on the simulated camera's largest frame, as frames and transport bytes
//   per second the host keeps up with.
// - BM_GetImageWaiting/.../Small: the same call on the smallest frame the
//   simulated camera gives (64 x 16): its copy is next to nothing, so its
//   time is the fixed cost of one call.
// After the run a summary compares, from the figures of this same run, each
// kvGetImage with the cold-source memcpy of its frame (ratios), prints the
// fixed cost per call, and compares the throughput with the data rate of
// the fastest camera model of the model tables: the most a model can
// deliver to the host, which is its link's maximum throughput, less where
// its definition states a smaller sensor output (output channels times the
// largest sensor clock, one bit per channel and clock) or frame rate limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "camera_models/SAL_ModelDefinitions.h"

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
// The camera's frame as it opens, the simulated sensor's full size and the
// smallest frame it gives.
constexpr FrameSize kFrame{1024, 512};
constexpr FrameSize kLargeFrame{2048, 1024};
constexpr FrameSize kSmallFrame{64, 16};
constexpr size_t kFrameBytes = kFrame.PackedBytes();
constexpr uint32_t kMono12p = 0x010C0047;
constexpr uint32_t kWaitMs = 5000;
// Idle time before each waiting-frame kvGetImage: several frame periods,
// so that the next frame is waiting.
constexpr int kGetImagePauseMs = 50;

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

void BM_GetImageWaiting(benchmark::State& state, Delivery delivery, FrameSize frame,
                        int pause_ms = kGetImagePauseMs) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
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
BENCHMARK_CAPTURE(BM_GetImageWaiting, TransportData/Small, Delivery::kTransportData,
                  kSmallFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetImageWaiting, Mono16FromMono12p/Small, Delivery::kMono16FromMono12p,
                  kSmallFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Frames of the simulated camera's largest size through the unpack chain, a
// frame waiting each time: what the host keeps up with, as frames and
// transport bytes per second of processing time.
void BM_UnpackThroughput(benchmark::State& state) {
  // Ten frame periods between two images: the simulator draws the large
  // frame in time on a busy machine too.
  BM_GetImageWaiting(state, Delivery::kMono16FromMono12p, kLargeFrame, 100);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kLargeFrame.PackedBytes()));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnpackThroughput)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
// as the device's ring holds. With a pause, each copy follows the same idle
// time as a kvGetImage of BM_GetImageWaiting: a processor that was idle for
// a frame period copies more slowly than one copying back to back, and the
// call and its baseline are compared under the same conditions.
void MemcpyColdSource(benchmark::State& state, size_t bytes, int pause_ms = 0) {
  constexpr size_t kRing = 32;
  std::vector<std::vector<uint8_t>> sources(kRing, std::vector<uint8_t>(bytes, 0x5A));
  std::vector<uint8_t> target(bytes);
  size_t next = 0;
  for (auto _ : state) {
    if (pause_ms != 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      state.ResumeTiming();
    }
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
// The same copies, each after the idle time a BM_GetImageWaiting call
// follows.
void BM_MemcpyFrameColdSourceAfterPause(benchmark::State& state, FrameSize frame) {
  MemcpyColdSource(state, frame.PackedBytes(), kGetImagePauseMs);
}
void BM_MemcpyMono16FrameColdSourceAfterPause(benchmark::State& state, FrameSize frame) {
  MemcpyColdSource(state, frame.Mono16Bytes(), kGetImagePauseMs);
}
BENCHMARK_CAPTURE(BM_MemcpyFrameColdSourceAfterPause, , kFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemcpyFrameColdSourceAfterPause, Large, kLargeFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemcpyMono16FrameColdSourceAfterPause, , kFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemcpyMono16FrameColdSourceAfterPause, Large, kLargeFrame)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- the summary ----

// Real time per iteration (microseconds) of every benchmark run, by its
// name without the run options.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      times_us[run.run_name.function_name] = seconds * 1e6;
    }
  }
  std::map<std::string, double> times_us;
};

// The fastest camera model of the model tables: the largest data rate a
// definition's models can deliver to the host. A model delivers at most
// what its link carries (the maximum throughput of its interface type), and
// less where its definition states a smaller sensor output (output
// channels x the largest sensor clock, one bit per channel and clock) or a
// frame rate limit that gives less on the full frame at the largest bit
// depth. A definition that states neither is bounded by its link alone.
struct FastestModel {
  std::string name;
  uint32_t definition = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bit_depth = 0;
  double bytes_per_s = 0.0;
  const char* bound = "";  // what sets the rate
  double FramesPerSecond() const {
    const double frame_bytes = static_cast<double>(width) * height * bit_depth / 8.0;
    return frame_bytes > 0.0 ? bytes_per_s / frame_bytes : 0.0;
  }
};

FastestModel FindFastestModel() {
  FastestModel fastest;
  auto* ctx = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
  if (ctx == nullptr) return fastest;
  for (const SAL_ModelDefinition& record : SAL_ModelDefinitionRecords()) {
    double rate = 0.0;
    for (const SAL_ModelDefinitionModel& model : SAL_DefinitionModels(record)) {
      rate = std::max(rate, static_cast<double>(
                                CHF_LinkThroughputMaximum(model.interface_type, model.model_id)));
    }
    if (rate <= fastest.bytes_per_s) continue;
    std::memset(static_cast<void*>(ctx), 0, sizeof(SAL_Context));
    SAL_ApplyModelDefinition(ctx, record);
    const SAL_CameraDefinition& d = ctx->definition;
    if (d.SensorWidth.available == 0 || d.SensorHeight.available == 0 ||
        d.SensorBitDepth.available == 0) {
      continue;
    }
    const char* bound = "link";
    if (d.SensorOutputChannelCount.available != 0 && d.DeviceClockFrequency.available != 0) {
      const double sensor = static_cast<double>(d.SensorOutputChannelCount.max) *
                            static_cast<double>(d.DeviceClockFrequency.max) / 8.0;
      if (sensor < rate) {
        rate = sensor;
        bound = "sensor output";
      }
    }
    const double frame_bytes = static_cast<double>(d.SensorWidth.max) * d.SensorHeight.max *
                               d.SensorBitDepth.max / 8.0;
    if (d.AcquisitionFrameRate.available != 0 && d.AcquisitionFrameRate.max > 0.0f) {
      const double limited = static_cast<double>(d.AcquisitionFrameRate.max) * frame_bytes;
      if (limited < rate) {
        rate = limited;
        bound = "frame rate limit";
      }
    }
    if (rate <= fastest.bytes_per_s) continue;
    fastest.name = d.DeviceModelName.text;
    fastest.definition = record.id;
    fastest.width = d.SensorWidth.max;
    fastest.height = d.SensorHeight.max;
    fastest.bit_depth = d.SensorBitDepth.max;
    fastest.bytes_per_s = rate;
    fastest.bound = bound;
  }
  std::free(ctx);
  return fastest;
}

// "a / b = ratio (at most limit)", or what is missing.
void PrintRatio(const std::map<std::string, double>& t, const char* label, const std::string& a,
                const std::string& b, double limit) {
  const auto x = t.find(a);
  const auto y = t.find(b);
  if (x == t.end() || y == t.end() || y->second <= 0.0) {
    std::printf("%-44s not measured in this run\n", label);
    return;
  }
  const double ratio = x->second / y->second;
  std::printf("%-44s %9.1f us / %7.1f us = %5.2fx  (target at most %.0fx: %s)\n", label,
              x->second, y->second, ratio, limit, ratio <= limit ? "met" : "NOT met");
}

void PrintSummary(const std::map<std::string, double>& t) {
  std::printf("\n---- summary of this run ----\n");
  // The targets hold against the copy under the call's own conditions:
  // after the same idle time. Against the copy back to back, on a
  // processor that never rests, the same calls are shown for comparison.
  struct Baseline {
    const char* heading;
    const char* suffix;
  };
  for (const Baseline& baseline :
       {Baseline{"against the cold memcpy after the same idle time (the targets)", "AfterPause"},
        Baseline{"against the cold memcpy back to back (for comparison)", ""}}) {
    std::printf("%s:\n", baseline.heading);
    const std::string packed = std::string("BM_MemcpyFrameColdSource") + baseline.suffix + "/";
    const std::string mono16 =
        std::string("BM_MemcpyMono16FrameColdSource") + baseline.suffix + "/";
    PrintRatio(t, "kvGetImage transport data / cold memcpy", "BM_GetImageWaiting/TransportData",
               packed, 3.0);
    PrintRatio(t, "kvGetImage unpack to Mono16 / cold memcpy",
               "BM_GetImageWaiting/Mono16FromMono12p", mono16, 2.0);
    PrintRatio(t, "  large frame, transport data", "BM_GetImageWaiting/TransportData/Large",
               packed + "Large", 3.0);
    PrintRatio(t, "  large frame, unpack to Mono16", "BM_GetImageWaiting/Mono16FromMono12p/Large",
               mono16 + "Large", 2.0);
  }
  // A call on the smallest frame copies next to nothing: its time is the
  // fixed cost; on the frame of the ratios above, what the call adds to the
  // copy after the same idle time.
  for (const char* delivery : {"TransportData", "Mono16FromMono12p"}) {
    const std::string name = std::string("BM_GetImageWaiting/") + delivery;
    const auto small = t.find(name + "/Small");
    const auto call = t.find(name);
    const auto copy = t.find(std::string(delivery) == "TransportData"
                                 ? "BM_MemcpyFrameColdSourceAfterPause/"
                                 : "BM_MemcpyMono16FrameColdSourceAfterPause/");
    if (small == t.end() || call == t.end() || copy == t.end()) {
      std::printf("fixed cost per call, %-18s not measured in this run\n", delivery);
      continue;
    }
    std::printf("fixed cost per call, %-18s %7.1f us on %d x %d; %7.1f us over the copy on "
                "%d x %d\n",
                delivery, small->second, kSmallFrame.width, kSmallFrame.height,
                call->second - copy->second, kFrame.width, kFrame.height);
  }
  const FastestModel fastest = FindFastestModel();
  const auto chain = t.find("BM_UnpackThroughput");
  if (fastest.bytes_per_s <= 0.0) {
    std::printf("no camera model definition gives a data rate\n");
    return;
  }
  std::printf("fastest camera model: %s (definition %u), %u x %u, %u bits: %.2f GB/s (set by "
              "its %s), %.0f frames/s\n",
              fastest.name.c_str(), fastest.definition, fastest.width, fastest.height,
              fastest.bit_depth, fastest.bytes_per_s / 1e9, fastest.bound,
              fastest.FramesPerSecond());
  if (chain == t.end() || chain->second <= 0.0) {
    std::printf("unpack chain throughput not measured in this run\n");
    return;
  }
  const double frames_per_s = 1e6 / chain->second;
  const double bytes_per_s = frames_per_s * static_cast<double>(kLargeFrame.PackedBytes());
  std::printf("unpack chain on %d x %d Mono12p: %.0f frames/s, %.2f GB/s of transport data = "
              "%.2fx the fastest model's data rate (%s)\n",
              kLargeFrame.width, kLargeFrame.height, frames_per_s, bytes_per_s / 1e9,
              bytes_per_s / fastest.bytes_per_s,
              bytes_per_s >= fastest.bytes_per_s ? "keeps up" : "falls short");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter.times_us);
  benchmark::Shutdown();
  return 0;
}
