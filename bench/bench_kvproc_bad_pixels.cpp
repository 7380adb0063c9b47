// The bad-pixel correction stage on a 5472 x 3648 Mono16 frame with 0.1 %
// point defects and 20 defect columns (and either alone), against one
// memcpy of the frame measured in the same run; bringing a list of 100,000 points up to
// date, as it is (mode coordinates and neighbours) and derived for a
// sensor binning of 2 x 2; and adding 64 whole columns or rows to a list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"

namespace {

constexpr int32_t kWidth = 5472;
constexpr int32_t kHeight = 3648;
constexpr uint32_t kMono16 = 0x01100007;
constexpr int kColumns = 20;

struct Frame {
  Frame() {
    buffer.SetFormat(kMono16);
    buffer.SetDimensionsSimple(kWidth, kHeight, 0);
    source.resize(static_cast<size_t>(buffer.GetImageSize()));
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131u >> 3);
    destination.assign(source.size(), 0);
    buffer.data = source.data();
    buffer.state = ImageBuffer::kStateFilled;
  }
  ~Frame() { buffer.data = nullptr; }
  ImageBuffer buffer;
  std::vector<uint8_t> source;
  std::vector<uint8_t> destination;
};

int32_t Command(ImageProcessor& stage, uint32_t selector, uint32_t value) {
  int32_t result = stage.SetParamDouble("image_correction_selector", selector);
  if (result != KVPR_OK) return result;
  return stage.SetParamDouble("image_correction_value", value);
}

// A stage whose current FACTORY list holds `points` distinct random points
// and `columns` columns of the frame's size.
bool FillStage(ImageProcessor& stage, uint32_t points, int columns) {
  if (stage.SetProcessorType(KVP_PROC_TYPE_BadPixelsCorrection) != KVPR_OK ||
      stage.SetThreadsCount(0) != KVPR_OK || stage.Initialize() != KVPR_OK ||
      stage.SetParamDouble("ImageWidthFull", kWidth) != KVPR_OK ||
      stage.SetParamDouble("ImageHeightFull", kHeight) != KVPR_OK) {
    return false;
  }
  BPL_ENV* env = BPL_GetEnv(&stage);
  BADITEMSLIST* list = BPL_CurrentList(env);
  if (list == nullptr) return false;
  std::mt19937 random(7);
  std::set<std::pair<int32_t, int32_t>> taken;
  while (taken.size() < points) {
    const int32_t x = static_cast<int32_t>(random() % kWidth);
    const int32_t y = static_cast<int32_t>(random() % kHeight);
    if (!taken.insert({x, y}).second) continue;
    // Distinct by construction: entered without the duplicate scan.
    if (AddPixel(&list->points, kBplTypePoint, 0, x, y, list->next_id, false) != KVPR_OK) {
      return false;
    }
    ++list->next_id;
  }
  for (int i = 0; i < columns; ++i) {
    if (AddColumn(env, list, 0, 100 + i * (kWidth - 200) / columns) != KVPR_OK) return false;
  }
  return true;
}

void BM_BadPixelsFrameMemcpy(benchmark::State& state) {
  Frame frame;
  for (auto _ : state) {
    std::memcpy(frame.destination.data(), frame.source.data(), frame.source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.source.size()));
}
BENCHMARK(BM_BadPixelsFrameMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BadPixelsPass(benchmark::State& state) {
  Frame frame;
  ImageProcessor stage;
  // Points and columns, or either alone.
  const uint32_t points =
      state.range(0) != 0 ? static_cast<uint32_t>(int64_t{kWidth} * kHeight / 1000) : 0;
  const int columns = state.range(1) != 0 ? kColumns : 0;
  if (!FillStage(stage, points, columns) || Command(stage, 9, 1) != KVPR_OK ||
      Command(stage, 13, 1) != KVPR_OK) {
    state.SkipWithError("bad-pixel stage set-up failed");
    return;
  }
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&frame.buffer);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("bad-pixel stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["defect_pixels"] = points + columns * kHeight;
  state.SetLabel(points != 0 ? (columns != 0 ? "points+columns" : "points") : "columns");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.source.size()));
}
BENCHMARK(BM_BadPixelsPass)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Mode coordinates and neighbours of 100,000 points.
void BM_BadPixelsUpdate100k(benchmark::State& state) {
  ImageProcessor stage;
  if (!FillStage(stage, 100000, 0)) {
    state.SkipWithError("bad-pixel stage set-up failed");
    return;
  }
  BADITEMSLIST* list = BPL_CurrentList(BPL_GetEnv(&stage));
  for (auto _ : state) {
    list->updated = 0;
    if (UpdateBPL(&stage, list) != KVPR_OK) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_BadPixelsUpdate100k)->UseRealTime()->Unit(benchmark::kMillisecond);

// The list of a 2 x 2 sensor binning derived from the 100,000 points, then
// its mode coordinates and neighbours.
void BM_BadPixelsDerive100k(benchmark::State& state) {
  ImageProcessor stage;
  if (!FillStage(stage, 100000, 0) || stage.SetParamDouble("BinningHorizontal", 2) != KVPR_OK ||
      stage.SetParamDouble("BinningVertical", 2) != KVPR_OK) {
    state.SkipWithError("bad-pixel stage set-up failed");
    return;
  }
  BPL_ENV* env = BPL_GetEnv(&stage);
  BADITEMSLIST* list = BPL_CurrentList(env);
  for (auto _ : state) {
    state.PauseTiming();
    Release_BADITEMSLIST(env, list);
    state.ResumeTiming();
    if (UpdateBPL(&stage, list) != KVPR_OK || list->points.count == 0) {
      state.SkipWithError("derivation failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_BadPixelsDerive100k)->UseRealTime()->Unit(benchmark::kMillisecond);

// Adding 64 whole columns (3648 pixels each), 64 whole rows (5472 pixels
// each), or 64 of each in turn, to the empty list of a 5472 x 3648 frame,
// beside a memcpy of the pixel records 64 columns end up as, measured in the
// same run. A line's pixels go in with one growth of their array (to the
// capacity steps of 256 give); the array still grows once per line, so where
// each array's growth stands in the other's way (lines in turn) every line
// moves its whole array.
constexpr int kAddedLines = 64;

void BM_BadPixelsAddLinesMemcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(kAddedLines) * kHeight * sizeof(BADITEM);
  std::vector<uint8_t> source(bytes, 1);
  std::vector<uint8_t> destination(bytes, 0);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BadPixelsAddLinesMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

// Argument: 1 columns, 0 rows, 2 columns and rows in turn.
void BM_BadPixelsAddLines(benchmark::State& state) {
  const bool columns = state.range(0) != 0;
  const bool both = state.range(0) == 2;
  ImageProcessor stage;
  if (!FillStage(stage, 0, 0)) {
    state.SkipWithError("bad-pixel stage set-up failed");
    return;
  }
  BPL_ENV* env = BPL_GetEnv(&stage);
  BADITEMSLIST* list = BPL_CurrentList(env);
  const int32_t across = columns ? kWidth : kHeight;
  for (auto _ : state) {
    state.PauseTiming();
    Release_BADITEMSLIST(env, list);
    state.ResumeTiming();
    for (int i = 0; i < kAddedLines; ++i) {
      const int32_t at = 10 + i * (across - 20) / kAddedLines;
      if ((columns ? AddColumn(env, list, 0, at) : AddRow(env, list, 0, at)) != KVPR_OK ||
          (both && AddRow(env, list, 0, 10 + i * (kHeight - 20) / kAddedLines) != KVPR_OK)) {
        state.SkipWithError("adding a line failed");
        return;
      }
    }
    benchmark::DoNotOptimize(list->columns_count + list->rows_count);
  }
  const uint32_t pixels = (columns ? list->column_pixels.count : 0) +
                          (!columns || both ? list->row_pixels.count : 0);
  const uint32_t expected = static_cast<uint32_t>(kAddedLines) *
                            ((columns ? kHeight : 0) + (!columns || both ? kWidth : 0));
  if (pixels != expected) state.SkipWithError("the lines do not hold their pixels");
  state.counters["line_pixels"] = pixels;
  state.SetLabel(both ? "columns+rows" : columns ? "columns" : "rows");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * pixels);
}
BENCHMARK(BM_BadPixelsAddLines)->Arg(1)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
