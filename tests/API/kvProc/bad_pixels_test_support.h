// Helpers of the bad-pixel correction tests: a stage of type 23 driven
// through its command interface, views of its lists, and a reference of the
// correction pass written from the rules (mean of the usable neighbours per
// sample, unsigned 32-bit sums, truncating division).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "tests/support/log_capture.h"

namespace kvtest {

constexpr uint32_t kBpMono8 = 0x01080001;
constexpr uint32_t kBpMono16 = 0x01100007;
constexpr uint32_t kBpBayerRG16 = 0x0110002F;

// Selectors of the command interface used by name in the tests.
enum BpCommand : uint32_t {
  kCmdListSelector = 0,
  kCmdDefectById = 1,
  kCmdCountByType = 2,
  kCmdCursorType = 3,
  kCmdCursorKind = 4,
  kCmdCursorX = 5,
  kCmdCursorY = 6,
  kCmdAdd = 7,
  kCmdRemove = 8,
  kCmdUpdateCurrent = 9,
  kCmdReleaseCurrent = 10,
  kCmdReleaseAll = 11,
  kCmdSave = 12,
  kCmdEnable = 13,
  kCmdEntryByIndex = 14,
  kCmdSelectList = 15,
  kCmdUpdateAll = 16,
  kCmdFlags = 17,
};

inline std::unique_ptr<ImageProcessor> MakeBadPixelStage(uint32_t workers = 0) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_BadPixelsCorrection), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  return stage;
}

inline BPL_ENV* EnvOf(ImageProcessor& stage) { return BPL_GetEnv(&stage); }

struct Bounds {
  uint32_t value, min, max;
  bool operator==(const Bounds& o) const {
    return value == o.value && min == o.min && max == o.max;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Bounds& b) {
  return out << "{" << b.value << ", " << b.min << ", " << b.max << "}";
}

inline double Param(ImageProcessor& stage, const char* name) {
  double value = -1.0;
  EXPECT_EQ(stage.GetParamDouble(name, &value), KVPR_OK) << name;
  return value;
}

inline int32_t Set(ImageProcessor& stage, const char* name, double value) {
  return stage.SetParamDouble(name, value);
}

// Selects a command and reads its value and bounds.
inline Bounds Select(ImageProcessor& stage, uint32_t selector) {
  EXPECT_EQ(Set(stage, "image_correction_selector", selector), KVPR_OK) << selector;
  return Bounds{static_cast<uint32_t>(Param(stage, "image_correction_value")),
                static_cast<uint32_t>(Param(stage, "image_correction_value_min")),
                static_cast<uint32_t>(Param(stage, "image_correction_value_max"))};
}

// Selects a command and performs it with a value; the code of the value.
inline int32_t Command(ImageProcessor& stage, uint32_t selector, uint32_t value) {
  const int32_t selected = Set(stage, "image_correction_selector", selector);
  if (selected != KVPR_OK) return selected;
  return Set(stage, "image_correction_value", value);
}

// Puts a defect in the cursor and adds it to the current list.
inline int32_t AddDefect(ImageProcessor& stage, uint32_t type, uint32_t x, uint32_t y,
                         uint32_t kind = 0) {
  EXPECT_EQ(Command(stage, kCmdCursorType, type), KVPR_OK);
  EXPECT_EQ(Command(stage, kCmdCursorKind, kind), KVPR_OK);
  EXPECT_EQ(Command(stage, kCmdCursorX, x), KVPR_OK);
  EXPECT_EQ(Command(stage, kCmdCursorY, y), KVPR_OK);
  return Command(stage, kCmdAdd, 1);
}

inline int32_t RemoveDefect(ImageProcessor& stage, uint32_t type, uint32_t x, uint32_t y) {
  EXPECT_EQ(Command(stage, kCmdCursorType, type), KVPR_OK);
  EXPECT_EQ(Command(stage, kCmdCursorX, x), KVPR_OK);
  EXPECT_EQ(Command(stage, kCmdCursorY, y), KVPR_OK);
  return Command(stage, kCmdRemove, 1);
}

// Full-resolution size, then the current list brought up to date and the
// current list selector's correction switched on.
inline void SetFullSize(ImageProcessor& stage, uint32_t width, uint32_t height) {
  ASSERT_EQ(Set(stage, "ImageWidthFull", width), KVPR_OK);
  ASSERT_EQ(Set(stage, "ImageHeightFull", height), KVPR_OK);
}

inline void UpdateAndEnable(ImageProcessor& stage) {
  ASSERT_EQ(Command(stage, kCmdUpdateCurrent, 1), KVPR_OK);
  ASSERT_EQ(Command(stage, kCmdEnable, 1), KVPR_OK);
}

inline BADITEMSLIST& Current(ImageProcessor& stage) {
  BADITEMSLIST* list = BPL_CurrentList(EnvOf(stage));
  EXPECT_NE(list, nullptr);
  return *list;
}

inline std::vector<BADITEM> Items(const BADITEMS& pixels) {
  return std::vector<BADITEM>(pixels.items, pixels.items + pixels.count);
}

// The neighbour offsets of an entry, in the order found.
inline std::vector<std::pair<int, int>> NeighboursOf(const BADITEM& item) {
  std::vector<std::pair<int, int>> out;
  for (uint32_t k = 0; k < item.neighbour_count; ++k) out.emplace_back(item.dx[k], item.dy[k]);
  return out;
}

// ---- reference of the correction pass ----

struct SampleLayout {
  uint32_t bytes;     // 1, 2 or 4
  uint32_t stride;    // samples from one pixel to the next
  uint32_t samples;   // samples corrected per pixel
  bool second_plane;  // two more samples at 2 x W x H further on
};

template <typename T>
T RefLoad(const uint8_t* base, uint64_t index) {
  T v;
  std::memcpy(&v, base + index * sizeof(T), sizeof(T));
  return v;
}

template <typename T>
void RefStore(uint8_t* base, uint64_t index, T v) {
  std::memcpy(base + index * sizeof(T), &v, sizeof(T));
}

template <typename T>
void ReferencePixels(uint8_t* base, const ImageBufferDimensions& d, const SampleLayout& layout,
                     const BADITEMS& pixels) {
  const int64_t left =
      int64_t{d.Area0Left} + d.Area1Left + d.Area2Left + d.Area3Left + d.Area4Left + d.Area5Left;
  const int64_t top =
      int64_t{d.Area0Top} + d.Area1Top + d.Area2Top + d.Area3Top + d.Area4Top + d.Area5Top;
  const uint64_t plane = 2ull * d.TotalWidth * d.TotalHeight;
  for (uint32_t i = 0; i < pixels.count; ++i) {
    const BADITEM& item = pixels.items[i];
    if (item.mode_x < 0 || item.mode_y < 0) continue;
    const int64_t ax = item.mode_x - left;
    const int64_t ay = item.mode_y - top;
    if (ax < 0 || ax >= d.ActiveAreaWidth || ay < 0 || ay >= d.ActiveAreaHeight) continue;
    std::vector<uint64_t> used;
    for (uint32_t k = 0; k < item.neighbour_count; ++k) {
      const int64_t nx = ax + item.dx[k];
      const int64_t ny = ay + item.dy[k];
      if (nx < 0 || nx >= d.TotalWidth || ny < 0 || ny >= d.TotalHeight) continue;
      used.push_back(static_cast<uint64_t>(ny * d.TotalWidth + nx));
    }
    if (used.empty()) continue;
    const uint64_t p = static_cast<uint64_t>(ay * d.TotalWidth + ax);
    std::vector<uint64_t> offsets;
    for (uint32_t s = 0; s < layout.samples && s < 2; ++s) offsets.push_back(s);
    if (layout.samples == 4 && !layout.second_plane) offsets = {0, 1, 2, 3};
    if (layout.second_plane) offsets = {0, 1, plane, plane + 1};
    for (uint64_t offset : offsets) {
      uint32_t sum = 0;
      for (uint64_t q : used) sum += RefLoad<T>(base, q * layout.stride + offset);
      RefStore<T>(base, p * layout.stride + offset, static_cast<T>(sum / used.size()));
    }
  }
}

// Applies the enabled lists of the stage, in the order 0, 4, 8, to the
// image at `base`.
inline void ReferencePass(BPL_ENV* env, uint8_t* base, const ImageBufferDimensions& d,
                          const SampleLayout& layout) {
  for (uint32_t position = 0; position < 3; ++position) {
    if (env->enabled[position] == 0 || env->list_index[position] >= env->list_count) continue;
    const BADITEMSLIST& list = env->lists[env->list_index[position]];
    for (const BADITEMS* pixels : {&list.points, &list.column_pixels, &list.row_pixels}) {
      switch (layout.bytes) {
        case 1:
          ReferencePixels<uint8_t>(base, d, layout, *pixels);
          break;
        case 2:
          ReferencePixels<uint16_t>(base, d, layout, *pixels);
          break;
        default:
          ReferencePixels<uint32_t>(base, d, layout, *pixels);
          break;
      }
    }
  }
}

}  // namespace kvtest
