// Bringing a defect list up to date for correction: deriving an empty list
// of a reduced readout mode from the list of a simpler mode, the defects'
// coordinates in the list's mode, and up to eight same-colour neighbours
// per defect pixel that are not defects themselves.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "platform/kv_log.h"

namespace {

[[nodiscard]] int32_t ClampToI32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Truncation toward zero of a single-precision value, limited to 32 bits.
[[nodiscard]] int32_t TruncToI32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The fields of a stage along one axis.
struct Axis {
  uint32_t b;   // binning
  uint32_t f;   // float binning x 10000
  uint32_t bp;  // binning pattern
  uint32_t c;   // decimation
  uint32_t cp;  // decimation pattern
  uint32_t o;   // subsampling order
};

Axis HorizontalAxis(const BPL_STAGE& s) {
  return Axis{s.bin_h, s.bin_h_float, s.bin_h_pattern, s.dec_h, s.dec_h_pattern, s.sub_h_order};
}

Axis VerticalAxis(const BPL_STAGE& s) {
  return Axis{s.bin_v, s.bin_v_float, s.bin_v_pattern, s.dec_v, s.dec_v_pattern, s.sub_v_order};
}

// The decimation rule of a pattern: false when the coordinate is dropped.
// Pattern 2 keeps pairs of columns (rows): a survives when a with its
// lowest bit cleared is a multiple of 2c, an odd a moving to a + c - 1.
// Pattern 1 keeps multiples of c. Other patterns have no rule.
[[nodiscard]] bool Decimate(uint32_t* a, uint32_t c, uint32_t cp) {
  if (cp == 2) {
    if ((*a & ~1u) % (2ull * c) != 0) return false;
    if ((*a & 1u) != 0) *a = static_cast<uint32_t>(uint64_t{*a} + c - 1);
    return true;
  }
  if (cp == 1) return *a % c == 0;
  return true;
}

[[nodiscard]] bool MapStage(const Axis& s, uint32_t a, int32_t* result) {
  if (s.o != 0 && s.c > 1 && (s.cp == 1 || s.cp == 2)) {
    if (!Decimate(&a, s.c, s.cp)) return false;
  } else if (s.b > 1 && s.bp == 2) {
    const uint64_t group = 2ull * s.b;
    const bool odd = (a & 1u) != 0;
    uint64_t adjusted = (a / group) * group;
    if (odd) adjusted += s.b;
    a = static_cast<uint32_t>(adjusted);
  } else if (s.c > 1) {
    if (!Decimate(&a, s.c, s.cp)) return false;
  }
  const float divisor = (static_cast<float>(s.f) / static_cast<float>(kBplFloatScale)) *
                        static_cast<float>(s.b) * static_cast<float>(s.c);
  if (!(divisor > 0.0f)) return false;
  *result = TruncToI32(static_cast<float>(static_cast<int32_t>(a)) / divisor);
  return true;
}

// One axis of the derivation: the stages a source value passes, and how
// the result returns to absolute full-resolution coordinates.
struct Derivation {
  const BPL_STAGE* stages[3];
  uint32_t stage_count;
  bool full_resolution_source;  // parent C: sources are absolute coordinates
};

// Maps a parent coordinate into an absolute coordinate of the list's mode
// grid; false when a stage drops it.
[[nodiscard]] bool DeriveCoordinate(const BADITEMSLIST& list, const Derivation& how, bool horizontal,
                      int64_t source, int32_t* result) {
  const BPL_MODE& mode = list.mode;
  const int64_t azc = horizontal ? list.azc_x : list.azc_y;
  const bool reversed = (horizontal ? mode.reverse_x : mode.reverse_y) != 0;
  const float sensor_factor =
      horizontal ? BPL_StageFactorX(mode.stage_s) : BPL_StageFactorY(mode.stage_s);
  const int64_t shift = (reversed && sensor_factor > 1.0f) ? 1 : 0;
  int64_t value = source;
  if (how.full_resolution_source) value = source - azc + shift;
  int32_t mapped = 0;
  uint32_t a = static_cast<uint32_t>(value);
  for (uint32_t i = 0; i < how.stage_count; ++i) {
    const Axis axis = horizontal ? HorizontalAxis(*how.stages[i]) : VerticalAxis(*how.stages[i]);
    if (!MapStage(axis, a, &mapped)) return false;
    a = static_cast<uint32_t>(mapped);
  }
  const float total = horizontal ? BPL_TotalFactorX(mode) : BPL_TotalFactorY(mode);
  const int64_t whole = static_cast<int64_t>(total);
  *result = ClampToI32(int64_t{mapped} * whole - shift + azc);
  return true;
}

// Coordinates entered into a list, as an open-addressing hash table.
class CoordinateSet {
 public:
  CoordinateSet() = default;
  CoordinateSet(const CoordinateSet&) = delete;
  CoordinateSet& operator=(const CoordinateSet&) = delete;
  ~CoordinateSet() { std::free(slots_); }

  // Room for `count` coordinates; false when it cannot be allocated.
  [[nodiscard]] bool Reserve(uint32_t count) {
    size_t size = 16;
    while (size < 2 * static_cast<size_t>(count)) size *= 2;
    slots_ = static_cast<uint64_t*>(std::calloc(size, sizeof(uint64_t)));
    if (slots_ == nullptr) return false;
    mask_ = size - 1;
    return true;
  }
  [[nodiscard]] bool Contains(int32_t x, int32_t y) const {
    const uint64_t key = Key(x, y);
    return key == 0 ? has_zero_ : slots_[Find(key)] != 0;
  }
  void Insert(int32_t x, int32_t y) {
    const uint64_t key = Key(x, y);
    if (key == 0) {
      has_zero_ = true;
    } else {
      slots_[Find(key)] = key;
    }
  }

 private:
  // The key 0 marks an empty slot; the one coordinate with that key is
  // kept aside.
  [[nodiscard]] static uint64_t Key(int32_t x, int32_t y) {
    return (uint64_t{static_cast<uint32_t>(x)} << 32) | static_cast<uint32_t>(y);
  }
  [[nodiscard]] size_t Find(uint64_t key) const {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    size_t i = static_cast<size_t>(h >> 17) & mask_;
    while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask_;
    return i;
  }

  uint64_t* slots_ = nullptr;
  size_t mask_ = 0;
  bool has_zero_ = false;
};

// A parent usable for derivation: found, holding defects, up to date.
BADITEMSLIST* UsableParent(BPL_ENV* env, const BPL_MODE& mode) {
  BADITEMSLIST* parent = Find_BADITEMSLIST(env, mode);
  if (parent == nullptr || BPL_DefectCount(*parent) == 0 || parent->updated == 0) return nullptr;
  return parent;
}

[[nodiscard]] bool HasDefects(const BADITEMSLIST& list) { return BPL_DefectCount(list) != 0; }

// Fills an empty list from a parent list. Returns KVPR_NOT_IMPLEMENTED when
// no parent exists.
[[nodiscard]] int32_t Derive(BPL_ENV* env, BADITEMSLIST* list) {
  const BPL_MODE& mode = list->mode;
  BPL_MODE without_host = mode;
  without_host.stage_sw = BPL_IdentityStage();
  BPL_MODE sensor_only = without_host;
  sensor_only.stage_f = BPL_IdentityStage();

  const BADITEMSLIST* parent = nullptr;
  Derivation how{};
  if ((parent = UsableParent(env, without_host)) != nullptr && parent != list) {
    how = Derivation{{&mode.stage_sw, nullptr, nullptr}, 1, false};
  } else if ((parent = UsableParent(env, sensor_only)) != nullptr && parent != list) {
    how = Derivation{{&mode.stage_f, &mode.stage_sw, nullptr}, 2, false};
  } else {
    parent = Find_BADITEMSLIST(env, BPL_IdentityMode(mode.list_selector));
    if (parent == nullptr) {
      KV_LOG(KV_DL_TRACE, "UpdateBPL: Couldn't find list 1x1...\n");
      return KVPR_NOT_IMPLEMENTED;
    }
    how = Derivation{{&mode.stage_s, &mode.stage_f, &mode.stage_sw}, 3, true};
  }
  if (parent == list) return KVPR_OK;  // the list itself: empty, nothing to take

  // Points, with the duplicate check of AddPixel. The list starts empty,
  // so the only possible duplicates are points derived here: a table of
  // the coordinates entered so far answers for the array when it can be
  // allocated.
  const BADITEMS& points = parent->points;
  CoordinateSet entered;
  const bool table = entered.Reserve(points.count);
  for (uint32_t i = 0; i < points.count; ++i) {
    const BADITEM& p = points.items[i];
    int32_t x = 0;
    int32_t y = 0;
    const int64_t source_x = how.full_resolution_source ? p.x : p.mode_x;
    const int64_t source_y = how.full_resolution_source ? p.y : p.mode_y;
    if (!DeriveCoordinate(*list, how, true, source_x, &x)) continue;
    if (!DeriveCoordinate(*list, how, false, source_y, &y)) continue;
    KV_LOG(KV_DL_TRACE, "Pixel X %d Y %d\n", x, y);
    if (table && entered.Contains(x, y)) {
      KV_LOG(KV_DL_TRACE, "AddPixel: defect with coordinatetst x:%d y:%d already in list...\n", x,
             y);
      continue;
    }
    if (AddPixel(&list->points, p.type, p.kind, x, y, list->next_id, !table) == KVPR_OK) {
      ++list->next_id;
      if (table) entered.Insert(x, y);
    }
  }
  list->generated = 1;
  list->updated = 0;

  for (uint32_t i = 0; i < parent->columns_count; ++i) {
    const BADLINE& c = parent->columns[i];
    int32_t x = 0;
    const int64_t source = how.full_resolution_source ? c.coordinate : c.mode_coordinate;
    if (!DeriveCoordinate(*list, how, true, source, &x)) continue;
    KV_LOG(KV_DL_TRACE, "Column X %d\n", x);
    // The list is operable (checked by the caller): a refusal is a lack of
    // memory, and a list missing a line must not pass for derived.
    const int32_t result = AddColumn(env, list, c.kind, x);
    if (result != KVPR_OK) return result;
  }
  if (parent->columns_count != 0) {
    list->generated = 1;
    list->updated = 0;
  }
  for (uint32_t i = 0; i < parent->rows_count; ++i) {
    const BADLINE& r = parent->rows[i];
    int32_t y = 0;
    const int64_t source = how.full_resolution_source ? r.coordinate : r.mode_coordinate;
    if (!DeriveCoordinate(*list, how, false, source, &y)) continue;
    KV_LOG(KV_DL_TRACE, "Row Y %d\n", y);
    const int32_t result = AddRow(env, list, r.kind, y);  // as for the columns
    if (result != KVPR_OK) return result;
  }
  if (parent->rows_count != 0) {
    list->generated = 1;
    list->updated = 0;
  }
  return KVPR_OK;
}

// Coordinate of one axis in the list's mode.
[[nodiscard]] int32_t ModeCoordinate(bool mirrored, int64_t absolute, int64_t azc, float factor,
                       uint32_t mode_size, uint32_t offset) {
  const int64_t relative = absolute - azc;
  if (!mirrored) return TruncToI32(static_cast<float>(relative) / factor);
  const int64_t scaled_offset = TruncToI32(static_cast<float>(offset) * factor);
  const int64_t within = TruncToI32(static_cast<float>(relative + scaled_offset) / factor);
  return ClampToI32(int64_t{mode_size} - 1 - int64_t{offset} - within);
}

void SetModeCoordinates(const BPL_ENV& env, BADITEMSLIST* list) {
  const float h = BPL_TotalFactorX(list->mode);
  const float v = BPL_TotalFactorY(list->mode);
  const bool mirror_x = env.reverse_x != 0;
  const bool mirror_y = env.reverse_y != 0;
  auto mode_x = [&](int64_t x) {
    return ModeCoordinate(mirror_x, x, list->azc_x, h, list->mode_width, list->offset_x);
  };
  auto mode_y = [&](int64_t y) {
    return ModeCoordinate(mirror_y, y, list->azc_y, v, list->mode_height, list->offset_y);
  };
  for (BADITEMS* pixels : {&list->points, &list->column_pixels, &list->row_pixels}) {
    for (uint32_t i = 0; i < pixels->count; ++i) {
      BADITEM& item = pixels->items[i];
      item.mode_x = mode_x(item.x);
      item.mode_y = mode_y(item.y);
    }
  }
  for (uint32_t i = 0; i < list->columns_count; ++i) {
    list->columns[i].mode_coordinate = mode_x(list->columns[i].coordinate);
  }
  for (uint32_t i = 0; i < list->rows_count; ++i) {
    list->rows[i].mode_coordinate = mode_y(list->rows[i].coordinate);
  }
}

// Distance unit of the neighbour search by colour filter type: same-colour
// pixels of a 2x2 filter are 2 apart, of a 4x4 filter 4.
[[nodiscard]] int32_t SearchStep(uint32_t color_mosaic) {
  switch (color_mosaic) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
      return 2;
    case 8:
    case 9:
    case 10:
    case 11:
      return 4;
    default:
      return 1;
  }
}

// Directions 0 to 7 of the search, as multiples of the distance.
constexpr int32_t kDirectionX[kBplMaxNeighbours] = {-1, -1, -1, 0, 1, 1, 1, 0};
constexpr int32_t kDirectionY[kBplMaxNeighbours] = {-1, 0, 1, 1, 1, 0, -1, -1};

struct SearchArea {
  const uint8_t* map;  // 1 where a defect pixel lies
  int64_t width;       // of the map (mode width)
  int64_t height;
  int64_t box_left, box_right;  // candidates lie in [left, right) x [top, bottom)
  int64_t box_top, box_bottom;
};

// True when the neighbours found lie all on one side of the pixel.
[[nodiscard]] bool OneSided(const BADITEM& item) {
  const uint32_t n = item.neighbour_count;
  bool all_right = true, all_left = true, all_below = true, all_above = true;
  for (uint32_t k = 0; k < n; ++k) {
    all_right = all_right && item.dx[k] > 0;
    all_left = all_left && item.dx[k] < 0;
    all_below = all_below && item.dy[k] > 0;
    all_above = all_above && item.dy[k] < 0;
  }
  return all_right || all_left || all_below || all_above;
}

void FindNeighbours(BADITEM* item, const SearchArea& area, int32_t step) {
  item->neighbour_count = 0;
  std::memset(item->dx, 0, sizeof(item->dx));
  std::memset(item->dy, 0, sizeof(item->dy));
  std::memset(item->used, 0, sizeof(item->used));
  int32_t d = step;
  for (uint32_t search = 0; search < kBplMaxSearchSteps; ++search, d += step) {
    for (uint32_t k = 0; k < kBplMaxNeighbours; ++k) {
      if (item->used[k] != 0) continue;
      const int32_t dx = kDirectionX[k] * d;
      const int32_t dy = kDirectionY[k] * d;
      const int64_t cx = int64_t{item->mode_x} + dx;
      const int64_t cy = int64_t{item->mode_y} + dy;
      if (cx < area.box_left || cx >= area.box_right || cy < area.box_top ||
          cy >= area.box_bottom) {
        continue;
      }
      if (cx < 0 || cx >= area.width || cy < 0 || cy >= area.height) continue;
      if (area.map[cy * area.width + cx] != 0) continue;
      item->dx[item->neighbour_count] = dx;
      item->dy[item->neighbour_count] = dy;
      ++item->neighbour_count;
      item->used[k] = 1;
    }
    const uint32_t n = item->neighbour_count;
    if (n >= 4) return;
    if (n <= 1) continue;
    if (!OneSided(*item)) return;
  }
}

}  // namespace

bool MapStageX(const BPL_STAGE& stage, uint32_t a, int32_t* result) {
  return MapStage(HorizontalAxis(stage), a, result);
}

bool MapStageY(const BPL_STAGE& stage, uint32_t a, int32_t* result) {
  return MapStage(VerticalAxis(stage), a, result);
}

int32_t UpdateBPL(ImageProcessor* stage, BADITEMSLIST* list) {
  BPL_ENV* env = BPL_GetEnv(stage);
  if (env == nullptr || list == nullptr) return KVPR_INVALID_ARG;
  MutexHold hold(env->busy);
  if (list->updated != 0) return KVPR_OK;
  if (!BPL_ListOperable(*list)) {
    BPL_LogNotOperable();
    return KVPR_INVALID_REQUIREMENTS;
  }
  const BPL_MODE& mode = list->mode;
  if (!HasDefects(*list) && !BPL_StageFractional(mode.stage_s) &&
      !BPL_StageFractional(mode.stage_f) && !BPL_StageFractional(mode.stage_sw) &&
      mode.list_selector != kBplSelectorInCamera) {
    const int32_t result = Derive(env, list);
    if (result != KVPR_OK) return result;
  }
  if (!HasDefects(*list)) return KVPR_OK;

  SetModeCoordinates(*env, list);
  if (mode.list_selector == kBplSelectorInCamera) return KVPR_OK;

  const size_t map_size = static_cast<size_t>(list->mode_width) * list->mode_height;
  auto* map = static_cast<uint8_t*>(std::calloc(map_size, 1));
  if (map == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  const int64_t width = list->mode_width;
  const int64_t height = list->mode_height;
  for (const BADITEMS* pixels : {&list->points, &list->column_pixels, &list->row_pixels}) {
    for (uint32_t i = 0; i < pixels->count; ++i) {
      const BADITEM& item = pixels->items[i];
      if (item.mode_x >= 0 && item.mode_x < width && item.mode_y >= 0 && item.mode_y < height) {
        map[static_cast<size_t>(item.mode_y) * list->mode_width + item.mode_x] = 1;
      }
    }
  }
  if (list->active_w == 0) list->active_w = list->mode_width;
  if (list->active_h == 0) list->active_h = list->mode_height;

  const SearchArea area{
      map, width, height, list->active_x, list->active_w, list->active_y, list->active_h};
  const int32_t step = SearchStep(stage->params.ProcessInputImageColorMosaic);
  for (BADITEMS* pixels : {&list->points, &list->column_pixels, &list->row_pixels}) {
    for (uint32_t i = 0; i < pixels->count; ++i) FindNeighbours(&pixels->items[i], area, step);
  }
  std::free(map);
  list->updated = 1;
  return KVPR_OK;
}

int32_t UpdateAllBPL(ImageProcessor* stage) {
  BPL_ENV* env = BPL_GetEnv(stage);
  if (env == nullptr) return KVPR_INVALID_ARG;
  MutexHold hold(env->busy);
  for (uint32_t i = 0; i < env->list_count; ++i) {
    const int32_t result = UpdateBPL(stage, &env->lists[i]);
    if (result != KVPR_OK) {
      KV_LOG(KV_DL_FATAL,
             "DIRI_BadPixelsCorrection: BPL_UPDATE_ALL: Couldn't update bad pixels list\n");
      return result;
    }
  }
  return KVPR_OK;
}
