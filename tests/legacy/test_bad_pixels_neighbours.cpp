// The choice of correction neighbours of a bad-pixel list on the harness's
// virtual camera: the mode queries are the library's own (the current mode
// from the context, descriptors and skipping from its mode rows), and each
// test writes the rows, the origin switches and the list it needs.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zt_profile.h"
#include "tests/support/log_capture.h"

namespace bad_pixels_neighbours_test {

namespace {

constexpr uint32_t kModelCode = ('N' << 24) | ('B' << 16) | ('0' << 8) | '1';
constexpr uint32_t kModes = 4;
// What no evaluation writes into an entry's count.
constexpr uint32_t kUntouchedCount = 77;

struct Offset {
  int32_t dx;
  int32_t dy;
  bool operator==(const Offset&) const = default;
};

void PrintTo(const Offset& o, std::ostream* out) { *out << "(" << o.dx << "," << o.dy << ")"; }

// A list record owning its entries (malloc'ed, as the parser's), freed when
// it goes.
class List {
 public:
  List() = default;
  ~List() { std::free(record_.entries); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // A dark point.
  void Point(int32_t x, int32_t y) {
    Add(kBplDarkPoint, x, y);
    record_.points += 1;
  }
  // The end marker, at (0, 0) as the parser adds it.
  void End() { Add(kBplEnd, 0, 0); }
  BADPIXELSTATISTICS* record() { return &record_; }
  BadPixelEntry& entry(uint32_t i) { return record_.entries[i]; }
  uint32_t size() const { return record_.entry_count; }
  // Gives every entry a count and offsets that no evaluation writes.
  void Spoil() {
    for (uint32_t i = 0; i < size(); ++i) {
      entry(i).correction_count = kUntouchedCount;
      for (uint32_t k = 0; k < kBplMaxCorrections; ++k) entry(i).dx[k] = entry(i).dy[k] = 99;
    }
  }
  std::vector<Offset> Offsets(uint32_t i) {
    std::vector<Offset> offsets;
    const BadPixelEntry& e = entry(i);
    for (uint32_t k = 0; k < e.correction_count && k < kBplMaxCorrections; ++k) {
      offsets.push_back({e.dx[k], e.dy[k]});
    }
    return offsets;
  }

 private:
  void Add(uint32_t kind, int32_t x, int32_t y) {
    auto* grown = static_cast<BadPixelEntry*>(
        std::realloc(record_.entries, (record_.entry_count + 1) * sizeof(BadPixelEntry)));
    ASSERT_NE(nullptr, grown);
    record_.entries = grown;
    grown[record_.entry_count] = BadPixelEntry{kind, x, y, 0, {}, {}};
    record_.entry_count += 1;
  }

  BADPIXELSTATISTICS record_{};
};

class BadPixelsNeighbours : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kModelCode, true, 0, 0);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    CameraFtbl& table = camera_->camera_ftbl;
    table.GetModeEx = zf_GetModeEx;
    table.GetModeDescriptor = com_GetModeDescriptor;
    table.GetModeSkipping = com_GetModeSkipping;
    *ztctx::mode_count(camera_) = kModes;
    for (uint32_t m = 0; m < 2 * kModes; ++m) Row(m) = ZtModeRecord{};
    SetMode(0, 16, 16);
  }
  void TearDown() override {
    if (camera_ != nullptr) {
      *ztctx::worker_running(camera_) = 0;
      ztAcquisitionStateOf(camera_)->current_frame = nullptr;
      BADPIXELSTATISTICS* own = ztBadPixelsListOf(camera_);
      std::free(own->entries);
      *own = BADPIXELSTATISTICS{};
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }

  ZtModeRecord& Row(uint32_t m) { return *comModeRecordOf(camera_, m); }
  // Makes mode m current with an unbinned frame of width x height.
  void SetMode(uint32_t m, int32_t width, int32_t height) {
    ztSettingsStateOf(camera_)->mode = m;
    Row(m).dwBinX = 1;
    Row(m).dwBinY = 1;
    Row(m).Htotal = width;
    Row(m).total_lines = height;
  }
  int32_t Evaluate(List& list, uint32_t colour) {
    return ztEvaluateCorrectionPixels(handle_, list.record(), colour);
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// ---- neighbours of single points --------------------------------------------------

TEST_F(BadPixelsNeighbours, StraightNeighboursExceptThoseOutsideOrListed) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> points;  // the first is looked at
    std::vector<Offset> expected;
  } cases[] = {
      {"left edge", {{0, 5}}, {{1, 0}, {0, 1}, {0, -1}}},
      {"right edge", {{15, 5}}, {{-1, 0}, {0, 1}, {0, -1}}},
      {"inside", {{7, 7}}, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}},
      {"listed neighbour on the right", {{7, 7}, {8, 7}}, {{-1, 0}, {0, 1}, {0, -1}}},
      // The end marker's cell (0, 0) counts as listed.
      {"beside the end marker", {{1, 0}}, {{1, 0}, {0, 1}}},
      // Left, right, above and below listed: the four diagonals.
      {"straight ones listed", {{5, 5}, {6, 5}, {4, 5}, {5, 6}, {5, 4}},
       {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}}},
      // Bottom-left corner with both straight neighbours listed: the one
      // diagonal inside.
      {"corner", {{0, 15}, {1, 15}, {0, 14}}, {{1, -1}}},
  };
  for (const Case& c : cases) {
    List list;
    for (const auto& [x, y] : c.points) list.Point(x, y);
    list.End();
    list.Spoil();
    ASSERT_EQ(KV_OK, Evaluate(list, 0)) << c.what;
    EXPECT_EQ(c.expected, list.Offsets(0)) << c.what;
  }
}

TEST_F(BadPixelsNeighbours, WithoutAListTheContextsOwnIsChosenFor) {
  BADPIXELSTATISTICS* own = ztBadPixelsListOf(camera_);
  own->points = 1;
  own->entry_count = 2;
  own->entries = static_cast<BadPixelEntry*>(std::calloc(2, sizeof(BadPixelEntry)));
  ASSERT_NE(nullptr, own->entries);
  own->entries[0] = BadPixelEntry{kBplDarkPoint, 0, 5, kUntouchedCount, {}, {}};
  own->entries[1] = BadPixelEntry{kBplEnd, 0, 0, kUntouchedCount, {}, {}};
  ASSERT_EQ(KV_OK, ztEvaluateCorrectionPixels(handle_, nullptr, 0));
  EXPECT_EQ(3u, own->entries[0].correction_count);
  EXPECT_EQ(1, own->entries[0].dx[0]);
  EXPECT_EQ(0u, camera_->open_count);
}

// Every straight and diagonal candidate at 1, 2 and 4 of (1, 2) in a 16 x 16
// frame is listed or outside.
TEST_F(BadPixelsNeighbours, AMonoPixelWithoutAnyCandidateGetsNoneAndIsReported) {
  List list;
  list.Point(1, 2);
  for (int32_t s : {1, 2, 4}) {
    const int32_t dx[8] = {s, -s, 0, 0, s, -s, -s, s};
    const int32_t dy[8] = {0, 0, s, -s, s, -s, s, -s};
    for (int k = 0; k < 8; ++k) {
      const int32_t x = 1 + dx[k];
      const int32_t y = 2 + dy[k];
      if (x >= 0 && y >= 0) list.Point(x, y);
    }
  }
  list.End();
  list.Spoil();
  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(0, [&] { result = Evaluate(list, 0); });
  ASSERT_EQ(KV_OK, result) << "a pixel without neighbours is no failure";
  EXPECT_EQ(0u, list.entry(0).correction_count);
  for (uint32_t i = 1; i < list.size(); ++i) {
    EXPECT_GT(list.entry(i).correction_count, 0u) << "entry " << i;
  }
  // One pixel reported, once, and the total.
  EXPECT_EQ(1u, kvtest::Occurrences(log, "has no correction pixel!")) << log;
  EXPECT_EQ(1u, kvtest::Occurrences(log, "ERROR: pixel 1x2 has no correction pixel!\n")) << log;
  EXPECT_EQ(1u, kvtest::Occurrences(log, "ERROR: 1 pixels in list without any correction!\n")) << log;
  // Above the lowest trace level nothing is said.
  list.Spoil();
  const std::string quiet = kvtest::LoggedAt(1, [&] { Evaluate(list, 0); });
  EXPECT_EQ(std::string::npos, quiet.find("ERROR")) << quiet;
  EXPECT_EQ(0u, list.entry(0).correction_count);
}

TEST_F(BadPixelsNeighbours, AColourListNeverUsesDistanceOne) {
  SetMode(0, 24, 24);
  // A listed 9 x 9 block: its inner pixels find nothing at 2 and go on to 4.
  List list;
  for (int32_t y = 6; y <= 14; ++y) {
    for (int32_t x = 6; x <= 14; ++x) list.Point(x, y);
  }
  list.End();
  list.Spoil();
  ASSERT_EQ(KV_OK, Evaluate(list, 1));
  uint32_t at_four = 0;
  for (uint32_t i = 0; i < list.size(); ++i) {
    for (const Offset& o : list.Offsets(i)) {
      EXPECT_TRUE(std::abs(o.dx) != 1 && std::abs(o.dy) != 1) << "entry " << i;
      EXPECT_TRUE(o.dx % 2 == 0 && o.dy % 2 == 0) << "entry " << i;
      at_four += std::abs(o.dx) == 4 || std::abs(o.dy) == 4 ? 1 : 0;
    }
  }
  EXPECT_GT(at_four, 0u) << "the block must send some pixels to distance 4";
  // The same list as mono takes distance 1 somewhere.
  list.Spoil();
  ASSERT_EQ(KV_OK, Evaluate(list, 0));
  uint32_t at_one = 0;
  for (uint32_t i = 0; i < list.size(); ++i) {
    for (const Offset& o : list.Offsets(i)) at_one += std::abs(o.dx) == 1 || std::abs(o.dy) == 1;
  }
  EXPECT_GT(at_one, 0u);
}

// ---- agreement with a brute-force search ------------------------------------------

// The neighbours by definition: the map's listed cells as a set, then every
// distance and kind in order until one yields a candidate.
struct BruteForce {
  uint32_t width;
  uint32_t height;
  uint32_t divisor;
  int64_t ox;
  int64_t oy;
  std::set<std::pair<int64_t, int64_t>> listed;

  bool Inside(int64_t x, int64_t y) const {
    return x >= 0 && y >= 0 && x < width && y < height;
  }
  void Mark(int32_t x, int32_t y) {
    const int64_t cx = (ox + x) / divisor;
    const int64_t cy = (oy + y) / divisor;
    if (Inside(cx, cy)) listed.insert({cx, cy});
  }
  std::vector<Offset> Neighbours(int32_t x, int32_t y, bool colour) const {
    const int64_t cx = ox + x / static_cast<int64_t>(divisor);
    const int64_t cy = oy + y / static_cast<int64_t>(divisor);
    const std::array<std::array<Offset, 4>, 2> kinds = {{
        {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}},
        {{{1, 1}, {-1, -1}, {-1, 1}, {1, -1}}},
    }};
    for (int32_t s : colour ? std::vector<int32_t>{2, 4} : std::vector<int32_t>{1, 2, 4}) {
      for (const auto& kind : kinds) {
        std::vector<Offset> found;
        for (const Offset& unit : kind) {
          const int64_t nx = cx + unit.dx * s;
          const int64_t ny = cy + unit.dy * s;
          if (Inside(nx, ny) && listed.count({nx, ny}) == 0) {
            found.push_back({unit.dx * s, unit.dy * s});
          }
        }
        if (!found.empty()) return found;
      }
    }
    return {};
  }
};

TEST_F(BadPixelsNeighbours, AgreesWithABruteForceSearch) {
  std::mt19937 random(20261215);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  ZtFrameRecord frame{};
  uint32_t with_origin = 0;
  uint32_t binned = 0;
  uint32_t skipped_cases = 0;
  for (int run = 0; run < 300; ++run) {
    // The mode: binning 0 to 4 (0 counts as 1), sometimes skipped rows.
    const uint32_t mode = pick(kModes);
    for (uint32_t m = 0; m < 2 * kModes; ++m) Row(m) = ZtModeRecord{};
    ztSettingsStateOf(camera_)->mode = mode;
    ZtModeRecord& row = Row(mode);
    row.Htotal = static_cast<int32_t>(4 + pick(40));
    row.total_lines = static_cast<int32_t>(4 + pick(40));
    row.dwBinX = static_cast<int32_t>(pick(5));
    row.dwBinY = static_cast<int32_t>(1 + pick(2));
    const bool skip = pick(3) == 0;
    row.dwSkpX = skip ? static_cast<int32_t>(pick(5)) : 0;
    row.dwSkpY = skip ? static_cast<int32_t>(1 + pick(4)) : 0;
    // The alternative records: a mode that has one takes its binning from
    // the second bank while the switch is on.
    const bool second_set = pick(4) == 0;
    ztSalStateOf(camera_)->second_mode_set = second_set ? 1 : 0;
    if (pick(3) == 0) {
      row.dwRDO = kZtRdoHasSecondBank;
      Row(mode + kModes).dwBinX = static_cast<int32_t>(pick(5));
      Row(mode + kModes).dwBinY = 1;
      Row(mode + kModes).dwRDO = kZtRdoSecondBank;
    }
    const ZtModeRecord& selected =
        second_set && row.dwRDO == kZtRdoHasSecondBank ? Row(mode + kModes) : row;
    // Origins: the acquisition, the active-area list, the current field.
    const bool running = pick(2) == 0;
    const bool active_area = pick(2) == 0;
    const bool field = pick(3) != 0;
    *ztctx::worker_running(camera_) = running ? 1 : 0;
    ztProfileStateOf(camera_)->bpl_active_area = active_area ? 1 : 0;
    ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera_);
    acquisition->current_frame = field ? &frame : nullptr;
    acquisition->current_field.descriptor.row.Horigin = static_cast<int32_t>(pick(12));
    acquisition->current_field.descriptor.row.Vorigin = static_cast<int32_t>(pick(12));

    BruteForce expected{};
    expected.width = static_cast<uint32_t>(row.Htotal);
    expected.height = static_cast<uint32_t>(row.total_lines);
    const bool skipped = selected.dwSkpY != 0 && selected.dwSkpY != selected.dwBinY;
    const int32_t skip_x = selected.dwSkpX == 0 || selected.dwSkpY == 0 ? 1 : selected.dwSkpX;
    const int32_t factor = skipped ? skip_x : selected.dwBinX;
    expected.divisor = factor > 0 ? static_cast<uint32_t>(factor) : 1;
    // With the alternative records the origin comes from record
    // (mode - ModeCnt): past the table for every mode below ModeCnt, so none.
    if (running && active_area && !second_set && field) {
      expected.ox = acquisition->current_field.descriptor.row.Horigin;
      expected.oy = acquisition->current_field.descriptor.row.Vorigin;
    }
    with_origin += expected.ox != 0 || expected.oy != 0 ? 1 : 0;
    binned += expected.divisor > 1 ? 1 : 0;
    skipped_cases += skipped ? 1 : 0;

    // The list: distinct positions, some beyond the frame.
    List list;
    std::set<std::pair<int32_t, int32_t>> taken{{0, 0}};
    const uint32_t points = 1 + pick(60);
    const uint32_t span_x = expected.width * expected.divisor + 6;
    const uint32_t span_y = expected.height * expected.divisor + 6;
    while (list.size() < points) {
      const int32_t x = static_cast<int32_t>(pick(span_x));
      const int32_t y = static_cast<int32_t>(pick(span_y));
      if (taken.insert({x, y}).second) list.Point(x, y);
    }
    list.End();
    list.Spoil();
    for (uint32_t i = 0; i < list.size(); ++i) expected.Mark(list.entry(i).x, list.entry(i).y);
    const bool colour = pick(2) == 0;

    ASSERT_EQ(KV_OK, Evaluate(list, colour ? 1 : 0)) << "run " << run;
    for (uint32_t i = 0; i < list.size(); ++i) {
      const BadPixelEntry& e = list.entry(i);
      ASSERT_EQ(expected.Neighbours(e.x, e.y, colour), list.Offsets(i))
          << "run " << run << " entry " << i << " at " << e.x << "," << e.y << " D "
          << expected.divisor << " origin " << expected.ox << "," << expected.oy;
    }
  }
  // The cases reached what they are for.
  EXPECT_GT(with_origin, 20u);
  EXPECT_GT(binned, 50u);
  EXPECT_GT(skipped_cases, 20u);
  EXPECT_EQ(0u, camera_->open_count);
}

// ---- refusals and empty lists -----------------------------------------------------

TEST_F(BadPixelsNeighbours, AMapAboveTwoToThe28CellsAnswers15) {
  struct Case {
    int32_t width;
    int32_t height;
  } cases[] = {
      {16385, 16384},          // 2^28 + 2^14 cells
      {65536, 65536},          // 2^32: 0 in 32 bits
      {0x7FFFFFFF, 0x7FFFFFFF},
      {1 << 20, 1 << 10},
  };
  for (const Case& c : cases) {
    SetMode(0, c.width, c.height);
    List list;
    list.Point(3, 3);
    list.End();
    list.Spoil();
    EXPECT_EQ(KV_MEMORY_ALLOCATION, Evaluate(list, 0)) << c.width << " x " << c.height;
    EXPECT_EQ(kUntouchedCount, list.entry(0).correction_count);
    EXPECT_EQ(0u, camera_->open_count) << "the context is released";
  }
}

TEST_F(BadPixelsNeighbours, ModeQueryErrorsAndEmptyListsLeaveTheEntries) {
  struct Case {
    const char* what;
    void (*arrange)(_CAMERA* camera, BADPIXELSTATISTICS* list);
    int32_t result;
  } cases[] = {
      {"current mode beyond ModeCnt",
       [](_CAMERA* camera, BADPIXELSTATISTICS*) { ztSettingsStateOf(camera)->mode = kModes; },
       KV_INVALID_ARG},
      {"no skipping entry",
       [](_CAMERA* camera, BADPIXELSTATISTICS*) {
         camera->camera_ftbl.GetModeSkipping = nullptr;
       },
       KV_NOT_SUPPORTED},
      {"no points, columns or rows",
       [](_CAMERA*, BADPIXELSTATISTICS* list) { list->points = 0; }, KV_OK},
      {"only clusters",
       [](_CAMERA*, BADPIXELSTATISTICS* list) {
         list->points = 0;
         list->clusters = 1;
       },
       KV_OK},
  };
  for (const Case& c : cases) {
    SetMode(0, 16, 16);
    camera_->camera_ftbl.GetModeSkipping = com_GetModeSkipping;
    List list;
    list.Point(3, 3);
    list.End();
    list.Spoil();
    c.arrange(camera_, list.record());
    EXPECT_EQ(c.result, Evaluate(list, 0)) << c.what;
    EXPECT_EQ(kUntouchedCount, list.entry(0).correction_count) << c.what;
    EXPECT_EQ(0u, camera_->open_count) << c.what;
  }
  // A list with counts but no entries: nothing to do.
  SetMode(0, 16, 16);
  BADPIXELSTATISTICS empty{};
  empty.points = 5;
  EXPECT_EQ(KV_OK, ztEvaluateCorrectionPixels(handle_, &empty, 0));
}


// ---- a zt camera: no common mode records ------------------------------------------------

constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';

// The kit's zt camera with a small sensor: lines of 40 pixels (Htotal), 10
// lines a field (Vtotal), two fields woven into a frame of 20 lines.
class ZtNeighbours : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
    kvtest::ZtTestGeometry geometry;
    geometry.htotal = 40;
    geometry.vtotal = 10;
    geometry.fields = 2;
    geometry.hrecord = 32;
    geometry.vrecord = 8;
    geometry.horigin = 2;
    geometry.vorigin = 1;
    harness_->UseZtFamily(kvtest::ZtProfileText(geometry));
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(0u, *ztctx::mode_count(camera_));
    // The unbinned mode 1 becomes the current mode (the one ztGetModeEx
    // answers), so that list positions are map cells.
    ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
    ASSERT_EQ(1u, ztSettingsStateOf(camera_)->mode);
    // The common mode record of the current mode is no zt mode's: a map
    // sized from it would be far too small.
    ZtModeRecord& stale = *comModeRecordOf(camera_, 1);
    stale.Htotal = 8;
    stale.total_lines = 8;
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

TEST_F(ZtNeighbours, NothingIsSkippedInAnyZtMode) {
  for (uint32_t mode : {0u, 1u, 5u, 9u}) {
    uint32_t skip_x = 0;
    uint32_t skip_y = 0;
    uint32_t skipped = 7;
    ASSERT_EQ(KV_OK, ztGetModeSkipping(handle_, mode, &skip_x, &skip_y, &skipped)) << mode;
    EXPECT_EQ(1u, skip_x) << mode;
    EXPECT_EQ(1u, skip_y) << mode;
    EXPECT_EQ(0u, skipped) << mode;
  }
}

TEST_F(ZtNeighbours, TheMapIsHtotalWideAndVtotalTimesFieldsHigh) {
  struct Case {
    const char* what;
    int32_t x, y;
    uint32_t colour;
    std::vector<Offset> expected;
  } cases[] = {
      {"inside", 5, 5, 0, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}},
      {"last column (Htotal - 1)", 39, 5, 0, {{-1, 0}, {0, 1}, {0, -1}}},
      {"last line of the second field", 5, 19, 0, {{1, 0}, {-1, 0}, {0, -1}}},
      {"colour, near the far corner", 38, 18, 1, {{-2, 0}, {0, -2}}},
      // A position just past the map keeps the one neighbour inside it.
      {"just past Htotal", 40, 5, 0, {{-1, 0}}},
      {"just past Vtotal x Fields", 5, 20, 0, {{0, -1}}},
      {"past Htotal by more than the farthest distance", 45, 5, 0, {}},
  };
  for (const Case& c : cases) {
    List list;
    list.Point(c.x, c.y);
    list.End();
    list.Spoil();
    ASSERT_EQ(KV_OK, ztEvaluateCorrectionPixels(handle_, list.record(), c.colour)) << c.what;
    EXPECT_EQ(c.expected, list.Offsets(0)) << c.what;
    EXPECT_EQ(c.expected.size(), list.entry(0).correction_count) << c.what;
  }
}

}  // namespace
}  // namespace bad_pixels_neighbours_test
