// The demosaic stage against OpenCV's bilinear Bayer conversion on the same
// frame in the same run: BayerRG8 to BGR8, BayerRG12 to BGR8 and to BGR16,
// at 2448 x 2048 and 5472 x 3648. Single-threaded first (OpenCV with one
// thread, the stage without workers), then the stage with 2, 4 and 8
// workers. The third argument picks the stage's settings: 0 as the camera
// sets it up, 1 like for like with OpenCV (gamma off, no sharpening, unit
// matrix), 2 as the camera with a colour-correction matrix.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace {

struct DemosaicCase {
  const char* name;
  uint32_t input;
  uint32_t output;
  int32_t width;
  int32_t height;
};

constexpr uint32_t kBayerRG8 = 0x01080009;
constexpr uint32_t kBayerRG12 = 0x01100011;
constexpr uint32_t kBGR8 = 0x02180015;
constexpr uint32_t kBGR16 = 0x0230004B;

const DemosaicCase kCases[] = {
    {"RG8_to_BGR8_2448x2048", kBayerRG8, kBGR8, 2448, 2048},
    {"RG8_to_BGR8_5472x3648", kBayerRG8, kBGR8, 5472, 3648},
    {"RG12_to_BGR8_2448x2048", kBayerRG12, kBGR8, 2448, 2048},
    {"RG12_to_BGR8_5472x3648", kBayerRG12, kBGR8, 5472, 3648},
    {"RG12_to_BGR16_2448x2048", kBayerRG12, kBGR16, 2448, 2048},
    {"RG12_to_BGR16_5472x3648", kBayerRG12, kBGR16, 5472, 3648},
};

// One frame of sensor-like data, shared by both contenders.
struct Frame {
  explicit Frame(const DemosaicCase& c) {
    const bool deep = c.input == kBayerRG12;
    raw = cv::Mat(c.height, c.width, deep ? CV_16UC1 : CV_8UC1);
    std::mt19937 rng(7);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const uint32_t v = (uint32_t(x * 3 + y * 5) + (rng() & 63)) & (deep ? 0xFFF : 0xFF);
        if (deep) {
          raw.at<uint16_t>(y, x) = uint16_t(v);
        } else {
          raw.at<uint8_t>(y, x) = uint8_t(v);
        }
      }
    }
  }
  cv::Mat raw;
};

void BM_OpenCvBayerToBgr(benchmark::State& state) {
  const DemosaicCase& c = kCases[state.range(0)];
  cv::setNumThreads(1);
  Frame frame(c);
  cv::Mat bgr, bgr8;
  for (auto _ : state) {
    cv::cvtColor(frame.raw, bgr, cv::COLOR_BayerBG2BGR);  // OpenCV's name for RGGB
    if (c.input == kBayerRG12 && c.output == kBGR8) bgr.convertTo(bgr8, CV_8U, 1.0 / 16.0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * c.width * c.height);
  state.SetLabel(c.name);
}
BENCHMARK(BM_OpenCvBayerToBgr)
    ->ArgName("case")
    ->DenseRange(0, 5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DemosaicStage(benchmark::State& state) {
  const DemosaicCase& c = kCases[state.range(0)];
  const auto workers = static_cast<uint32_t>(state.range(1));
  const auto setting = state.range(2);
  Frame frame(c);
  ImageBuffer input;
  input.SetFormat(c.input);
  input.SetDimensionsSimple(c.width, c.height, 0);
  input.data = frame.raw.data;
  input.state = ImageBuffer::kStateFilled;
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_Demosaic) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("demosaic stage set-up failed");
    return;
  }
  // As the camera's device object sets it up.
  stage.SetParamDouble("GammaCorrectionIntensity", 0.47);
  stage.SetParamDouble("GammaCorrectionColor", 0.8);
  stage.SetParamDouble("SharpeningStrength", 1.0);
  if (setting == 1) {
    stage.SetParamDouble("GammaCorrectionIntensity", 1.0);
    stage.SetParamDouble("SharpeningStrength", 0.0);
  }
  // Row-major 4 x 4: the unit matrix, or a typical sensor correction.
  static const double kUnit[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  static const double kSensor[16] = {1.62, -0.41, -0.21, 0, -0.28, 1.49, -0.21, 0,
                                     -0.07, -0.52, 1.59, 0, 0,     0,     0,     1};
  if (setting != 0) {
    const double* m = setting == 1 ? kUnit : kSensor;
    for (int i = 0; i < 16; ++i) stage.SetParamDouble(kColorCorrectionMatrixNames[i], m[i]);
  }
  stage.SetInputBuffer(&input);
  stage.SetParamDouble("ProcessOutputPixelFormat", c.output);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("demosaic stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  input.data = nullptr;
  state.SetItemsProcessed(int64_t(state.iterations()) * c.width * c.height);
  state.SetLabel(c.name);
}
BENCHMARK(BM_DemosaicStage)
    ->ArgNames({"case", "workers", "setting"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 2, 4, 8}, {0}})
    ->ArgsProduct({{0, 1}, {0, 8}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
