// The colour-management stage's fast workers (table: CMS_Mode 2; grid:
// CMS_Mode 1) on BGR8 and BGRA8 images of 2448 x 2048 and 5472 x 3648,
// against cmsDoTransform of the library's own transform for the same
// profiles with default flags, measured in the same run on one thread. The
// stage runs on the calling thread (workers 0), then with 2, 4 and 8
// workers. Two profile pairs: a matrix-shaper pair (sRGB-like to
// Adobe-RGB-like; the library's own worker is its matrix-shaper form, and
// the grid mode falls back to it) and a grid camera profile to sRGB-like
// (the library's own worker interpolates its pre-linearised grid). The
// table's creation time (2^24 evaluations) is reported separately.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CMS.h"
#include "tests/API/kvProc/colour_management_profiles.h"

namespace {

struct CmsShape {
  const char* name;
  int32_t width;
  int32_t height;
};

const CmsShape kCmsShapes[] = {
    {"2448x2048", 2448, 2048},
    {"5472x3648", 5472, 3648},
};

constexpr uint32_t kBGR8 = 0x02180015;
constexpr uint32_t kBGRa8 = 0x02200017;
const uint32_t kLayouts[] = {kBGR8, kBGRa8};
const char* const kLayoutNames[] = {"BGR8", "BGRA8"};
const char* const kPairNames[] = {"matrix-shaper", "grid camera"};

// The profile files of the run, written once into a private folder.
struct CmsBenchProfiles {
  CmsBenchProfiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvcms_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    srgb_like = folder + "/srgb_like.icc";
    adobe_like = folder + "/adobe_like.icc";
    camera = folder + "/camera.icc";
    ok = kvtest::WriteMatrixShaperProfile(kvtest::kSrgbLike, srgb_like) &&
         kvtest::WriteMatrixShaperProfile(kvtest::kAdobeLike, adobe_like) &&
         kvtest::WriteGridCameraProfile(camera);
  }
  ~CmsBenchProfiles() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  const std::string& Input(int64_t pair) const { return pair == 0 ? srgb_like : camera; }
  const std::string& Output(int64_t pair) const { return pair == 0 ? adobe_like : srgb_like; }
  std::string folder, srgb_like, adobe_like, camera;
  bool ok = false;
};

const CmsBenchProfiles& BenchProfiles() {
  static const CmsBenchProfiles profiles;
  return profiles;
}

// A photograph-like image: smooth colour fields with a little noise, and an
// output of the same size.
struct CmsImages {
  CmsImages(const CmsShape& shape, uint32_t format) {
    const uint32_t bytes = format == kBGR8 ? 3 : 4;
    pixels = static_cast<size_t>(shape.width) * shape.height;
    source.resize(pixels * bytes);
    for (int32_t y = 0; y < shape.height; ++y) {
      for (int32_t x = 0; x < shape.width; ++x) {
        uint8_t* p = &source[(static_cast<size_t>(y) * shape.width + x) * bytes];
        const uint32_t noise = (static_cast<uint32_t>(x) * 2654435761u ^ y * 40503u) >> 28;
        p[0] = static_cast<uint8_t>(120 + 100 * std::sin(x / 211.0 + y / 97.0) + noise);
        p[1] = static_cast<uint8_t>(120 + 90 * std::sin(x / 157.0 - y / 173.0) + noise);
        p[2] = static_cast<uint8_t>(120 + 110 * std::cos(x / 131.0 + y / 251.0) + noise);
        if (bytes == 4) p[3] = 255;
      }
    }
    destination.assign(source.size(), 0);
    input.SetFormat(format);
    input.SetDimensionsSimple(shape.width, shape.height, 0);
    input.data = source.data();
    input.state = ImageBuffer::kStateFilled;
    output.SetFormat(format);
    output.SetDimensionsSimple(shape.width, shape.height, 0);
    output.data = destination.data();
  }
  ~CmsImages() {
    input.data = nullptr;
    output.data = nullptr;
  }
  size_t pixels;
  std::vector<uint8_t> source;
  std::vector<uint8_t> destination;
  ImageBuffer input;
  ImageBuffer output;
};

std::string Label(int64_t pair, int64_t layout, int64_t shape) {
  return std::string(kPairNames[pair]) + " " + kLayoutNames[layout] + " " + kCmsShapes[shape].name;
}

void BM_CmsBaselineLibrary(benchmark::State& state) {
  const CmsBenchProfiles& profiles = BenchProfiles();
  const int64_t pair = state.range(0), layout = state.range(1), shape = state.range(2);
  if (!profiles.ok) {
    state.SkipWithError("profiles could not be written");
    return;
  }
  CmsImages images(kCmsShapes[shape], kLayouts[layout]);
  const cmsUInt32Number type = kLayouts[layout] == kBGR8 ? TYPE_BGR_8 : TYPE_BGRA_8;
  cmsHPROFILE in = cmsOpenProfileFromFile(profiles.Input(pair).c_str(), "r");
  cmsHPROFILE out = cmsOpenProfileFromFile(profiles.Output(pair).c_str(), "r");
  cmsHTRANSFORM transform = cmsCreateTransform(in, type, out, type, INTENT_PERCEPTUAL, 0);
  if (transform == nullptr) {
    state.SkipWithError("library transform failed");
  } else {
    for (auto _ : state) {
      cmsDoTransform(transform, images.source.data(), images.destination.data(),
                     static_cast<cmsUInt32Number>(images.pixels));
      benchmark::ClobberMemory();
    }
    cmsDeleteTransform(transform);
  }
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * images.pixels));
  state.SetLabel(Label(pair, layout, shape));
}
BENCHMARK(BM_CmsBaselineLibrary)
    ->ArgNames({"pair", "layout", "image"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The stage with CMS_Mode `mode` on a transform built before timing.
void RunStage(benchmark::State& state, uint32_t mode) {
  const CmsBenchProfiles& profiles = BenchProfiles();
  const int64_t pair = state.range(0), layout = state.range(1), shape = state.range(2);
  const auto workers = static_cast<uint32_t>(state.range(3));
  if (!profiles.ok) {
    state.SkipWithError("profiles could not be written");
    return;
  }
  CmsImages images(kCmsShapes[shape], kLayouts[layout]);
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_CMS) != KVPR_OK ||
      stage.SetThreadsCount(workers) != KVPR_OK || stage.Initialize() != KVPR_OK ||
      stage.SetParamPointer("CMS_InputProfilePath", profiles.Input(pair).c_str()) != KVPR_OK ||
      stage.SetParamPointer("CMS_OutputProfilePath", profiles.Output(pair).c_str()) != KVPR_OK ||
      stage.SetParamDouble("ProcessInputImageFormat", kLayouts[layout]) != KVPR_OK ||
      stage.SetParamDouble("CMS_Mode", mode) != KVPR_OK) {
    state.SkipWithError("colour-management stage set-up failed");
    return;
  }
  stage.SetInputBuffer(&images.input);
  stage.SetOutputBuffer(&images.output);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
  // Which worker ran: the grid mode falls back to the library's own worker
  // for the matrix-shaper pair.
  const auto* data = static_cast<const CmsFastWorkerData*>(
      _cmsGetTransformUserData(static_cast<struct _cmstransform_struct*>(
          static_cast<CmsEnvironment*>(stage.private_data)->transform)));
  const char* worker = data == nullptr ? "library worker"
                       : data->worker == &FastEvalBGR8Lut || data->worker == &FastEvalBGRA8Lut
                           ? "table worker"
                           : "grid worker";
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * images.pixels));
  state.SetLabel(Label(pair, layout, shape) + ", " + worker);
}

void BM_CmsStageTable(benchmark::State& state) { RunStage(state, 2); }
BENCHMARK(BM_CmsStageTable)
    ->ArgNames({"pair", "layout", "image", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {0, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CmsStageGrid(benchmark::State& state) { RunStage(state, 1); }
BENCHMARK(BM_CmsStageGrid)
    ->ArgNames({"pair", "layout", "image", "workers"})
    ->ArgsProduct({{1}, {0, 1}, {0, 1}, {0, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Creating the mode-2 transform: the library's optimisation plus the 2^24
// table entries.
void BM_CmsTableCreation(benchmark::State& state) {
  const CmsBenchProfiles& profiles = BenchProfiles();
  const int64_t pair = state.range(0), layout = state.range(1);
  ImageProcessor stage;
  if (!profiles.ok || stage.SetProcessorType(KVP_PROC_TYPE_CMS) != KVPR_OK ||
      stage.Initialize() != KVPR_OK ||
      stage.SetParamPointer("CMS_InputProfilePath", profiles.Input(pair).c_str()) != KVPR_OK ||
      stage.SetParamPointer("CMS_OutputProfilePath", profiles.Output(pair).c_str()) != KVPR_OK ||
      stage.SetParamDouble("ProcessInputImageFormat", kLayouts[layout]) != KVPR_OK) {
    state.SkipWithError("colour-management stage set-up failed");
    return;
  }
  for (auto _ : state) {
    if (stage.SetParamDouble("CMS_Mode", 2) != KVPR_OK) {
      state.SkipWithError("table creation failed");
      break;
    }
    state.PauseTiming();
    stage.SetParamDouble("CMS_Mode", 0);
    state.ResumeTiming();
  }
  state.SetLabel(std::string(kPairNames[pair]) + " " + kLayoutNames[layout]);
}
BENCHMARK(BM_CmsTableCreation)
    ->ArgNames({"pair", "layout"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
