// Defect lists of the bad-pixel correction processor: readout modes and
// their factors, finding and creating the list of a mode, adding and
// removing points, columns and rows, renumbering and release.
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "platform/kv_log.h"

namespace {

// Growth of the list array and of the line arrays: one entry at a time.
template <typename T>
T* GrowByOne(T* array, uint32_t count) {
  return static_cast<T*>(std::realloc(array, (static_cast<size_t>(count) + 1) * sizeof(T)));
}

[[nodiscard]] int32_t ClampToI32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The whole-number part of a non-negative factor (0 for NaN or below 1).
[[nodiscard]] int64_t WholeFactor(float factor) {
  if (!(factor >= 1.0f)) return 0;
  if (!(factor < 2147483648.0f)) return INT32_MAX;
  return static_cast<int64_t>(factor);
}

// full / factor, truncated; 0 for a factor that is not positive.
[[nodiscard]] uint32_t ModeSize(uint32_t full, float factor) {
  if (!(factor > 0.0f)) return 0;
  const float quotient = static_cast<float>(full) / factor;
  if (!(quotient < 4294967296.0f)) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(quotient);
}

// Room for `more` pixels after the array's, grown once to the capacity that
// AddPixel's steps of kBplPixelGrowth would reach entering them one at a
// time. False, with the array unchanged, when that much cannot be had.
[[nodiscard]] bool ReservePixels(BADITEMS* pixels, uint32_t more) {
  const uint64_t needed = static_cast<uint64_t>(pixels->count) + more;
  if (needed <= pixels->capacity) return true;
  const uint64_t steps = (needed - pixels->capacity + kBplPixelGrowth - 1) / kBplPixelGrowth;
  const uint64_t capacity = pixels->capacity + steps * kBplPixelGrowth;
  if (capacity > 0xFFFFFFFFu) return false;
  BADITEM* grown = static_cast<BADITEM*>(
      std::realloc(pixels->items, static_cast<size_t>(capacity) * sizeof(BADITEM)));
  if (grown == nullptr) return false;
  pixels->items = grown;
  pixels->capacity = static_cast<uint32_t>(capacity);
  return true;
}

void FreePixels(BADITEMS* pixels) {
  std::free(pixels->items);
  pixels->items = nullptr;
  pixels->count = 0;
  pixels->capacity = 0;
}

// After removing the defect with id `removed`: every later id moves down by
// one, and so does the next id.
void Renumber(BADITEMSLIST* list, uint32_t removed) {
  auto pixels = [removed](BADITEMS& array) {
    for (uint32_t i = 0; i < array.count; ++i) {
      if (array.items[i].id > removed) --array.items[i].id;
    }
  };
  auto lines = [removed](BADLINE* array, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (array[i].id > removed) --array[i].id;
    }
  };
  pixels(list->points);
  pixels(list->column_pixels);
  pixels(list->row_pixels);
  lines(list->columns, list->columns_count);
  lines(list->rows, list->rows_count);
  if (list->next_id > 0) --list->next_id;
}

// Line pixels lie at (coordinate, i x step) for a column and (i x step,
// coordinate) for a row.
struct LineShape {
  bool column;
  int32_t coordinate;
  int64_t step;
};

// Removes, for i from 0 below `count`, the first pixel at position i of the
// line, stopping at the first position that has none. Works in two passes
// over the array however many pixels the line has. Returns false when a
// position was missing (the pixels before it are removed).
[[nodiscard]] bool RemoveLinePixels(BADITEMS* pixels, const LineShape& line, uint32_t count) {
  if (pixels->count == 0) return true;
  // Positions beyond the largest mode size cannot have been entered.
  const uint32_t positions = count < kBplFullSizeMax ? count : kBplFullSizeMax;
  std::bitset<kBplFullSizeMax> taken;
  // Position of a pixel, or -1 when it is none of the line's or one already
  // taken by an earlier pixel.
  uint32_t sequential = 0;
  auto position_of = [&](const BADITEM& item) -> int64_t {
    const int32_t across = line.column ? item.x : item.y;
    if (across != line.coordinate) return -1;
    const int64_t along = line.column ? item.y : item.x;
    int64_t i = 0;
    if (line.step == 0) {
      // Every position lies at 0: the pixels there are taken in order.
      if (along != 0 || sequential >= positions) return -1;
      i = sequential++;
    } else {
      if (along < 0 || along % line.step != 0) return -1;
      i = along / line.step;
      if (i >= positions || taken[static_cast<size_t>(i)]) return -1;
    }
    taken[static_cast<size_t>(i)] = true;
    return i;
  };

  for (uint32_t j = 0; j < pixels->count; ++j) position_of(pixels->items[j]);
  uint32_t first_missing = 0;
  while (first_missing < count && first_missing < positions && taken[first_missing]) {
    ++first_missing;
  }
  taken.reset();
  sequential = 0;
  uint32_t kept = 0;
  for (uint32_t j = 0; j < pixels->count; ++j) {
    const int64_t i = position_of(pixels->items[j]);
    if (i >= 0 && i < first_missing) continue;
    if (kept != j) pixels->items[kept] = pixels->items[j];
    ++kept;
  }
  pixels->count = kept;
  return first_missing == count;
}

void EraseLine(BADLINE* lines, uint32_t* count, uint32_t index) {
  std::memmove(lines + index, lines + index + 1,
               static_cast<size_t>(*count - index - 1) * sizeof(BADLINE));
  --*count;
}

// Shared by AddColumn and AddRow.
struct LineKind {
  bool column;
  const char* exists_message;
  const char* pixel_message;
  const char* memory_message;
};

const LineKind kColumnKind = {
    true, "DIRI_BadPixelsCorrection warning: Column already exists in list. X: %d\n",
    "DIRI_BadPixelsCorrection: Couldn't add hot(dark) point(in column) to bad pixels list\n",
    "AddColumn: memory allocation error\n"};
const LineKind kRowKind = {
    false, "DIRI_BadPixelsCorrection warning: Row already exists in list. Y: %d\n",
    "DIRI_BadPixelsCorrection: Couldn't add hot(dark) point(in row) to bad pixels list\n",
    "AddRow: memory allocation error\n"};

[[nodiscard]] int32_t AddLine(BPL_ENV* env, BADITEMSLIST* list, const LineKind& what, uint32_t kind,
                int32_t coordinate) {
  MutexHold hold(env->busy);
  if (!BPL_ListOperable(*list)) {
    BPL_LogNotOperable();
    return KVPR_INVALID_REQUIREMENTS;
  }
  BADLINE*& lines = what.column ? list->columns : list->rows;
  uint32_t& lines_count = what.column ? list->columns_count : list->rows_count;
  BADITEMS& pixels = what.column ? list->column_pixels : list->row_pixels;
  for (uint32_t i = 0; i < lines_count; ++i) {
    if (lines[i].coordinate == coordinate) {
      KV_LOG(KV_DL_WARNING, what.exists_message, coordinate);
      return KVPR_OK;
    }
  }
  // Pixels every F mode-resolution lines along the line, F the whole
  // number of the total factor along it.
  const int64_t step =
      WholeFactor(what.column ? BPL_TotalFactorY(list->mode) : BPL_TotalFactorX(list->mode));
  const uint32_t length = what.column ? list->mode_height : list->mode_width;
  const uint32_t id = list->next_id;
  const uint32_t first = pixels.count;
  const uint32_t type = what.column ? kBplTypeColumn : kBplTypeRow;
  int32_t result = KVPR_OK;
  uint32_t added = 0;
  if (ReservePixels(&pixels, length)) {
    // The whole line in one pass after the array's pixels.
    BADITEM* run = pixels.items + pixels.count;
    std::memset(static_cast<void*>(run), 0, static_cast<size_t>(length) * sizeof(BADITEM));
    for (uint32_t i = 0; i < length; ++i) {
      const int32_t along = ClampToI32(static_cast<int64_t>(i) * step);
      BADITEM& item = run[i];
      item.type = type;
      item.kind = kind;
      item.id = id;
      item.x = what.column ? coordinate : along;
      item.y = what.column ? along : coordinate;
      item.mode_x = item.x;
      item.mode_y = item.y;
    }
    pixels.count += length;
    added = length;
  } else {
    // No room for the whole line at once: pixel by pixel, as far as memory
    // goes.
    for (uint32_t i = 0; i < length; ++i) {
      const int32_t along = ClampToI32(static_cast<int64_t>(i) * step);
      const int32_t r = what.column ? AddPixel(&pixels, type, kind, coordinate, along, id, false)
                                    : AddPixel(&pixels, type, kind, along, coordinate, id, false);
      if (r != KVPR_OK) {
        KV_LOG(KV_DL_FATAL, "%s", what.pixel_message);
        result = r;
        break;
      }
      ++added;
    }
  }
  if (added > 0) {
    BADLINE* grown = GrowByOne(lines, lines_count);
    if (grown == nullptr) {
      KV_LOG(KV_DL_FATAL, "%s", what.memory_message);
      pixels.count = first;
      result = KVPR_ERROR_MEMORY_ALLOCATE;
    } else {
      lines = grown;
      lines[lines_count] = BADLINE{type, kind, id, coordinate, coordinate, added};
      ++lines_count;
      ++list->next_id;
    }
  }
  list->updated = 0;
  return result;
}

[[nodiscard]] int32_t RemoveLine(BPL_ENV* env, BADITEMSLIST* list, bool column, int32_t coordinate) {
  MutexHold hold(env->busy);
  BADLINE* lines = column ? list->columns : list->rows;
  uint32_t& lines_count = column ? list->columns_count : list->rows_count;
  uint32_t index = 0;
  while (index < lines_count && lines[index].coordinate != coordinate) ++index;
  if (index == lines_count) {
    if (column) KV_LOG(KV_DL_FATAL, "DIRI_BadPixelsCorrection: RemoveColumn column not found\n");
    return KVPR_INVALID_ARG;
  }
  const LineShape shape{
      column, coordinate,
      WholeFactor(column ? BPL_TotalFactorY(list->mode) : BPL_TotalFactorX(list->mode))};
  if (!RemoveLinePixels(column ? &list->column_pixels : &list->row_pixels, shape,
                        lines[index].pixel_count)) {
    KV_LOG(KV_DL_FATAL,
           column ? "DIRI_BadPixelsCorrection: Couldn't remove hot(dark) point(in column) to bad "
                    "pixels list\n"
                  : "DIRI_BadPixelsCorrection: Couldn't remove hot(dark) point(in row) to bad "
                    "pixels list\n");
    list->updated = 0;
    return KVPR_INVALID_ARG;
  }
  const uint32_t id = lines[index].id;
  EraseLine(lines, &lines_count, index);
  Renumber(list, id);
  list->updated = 0;
  return KVPR_OK;
}

}  // namespace

// ---- modes ----

BPL_STAGE BPL_IdentityStage() {
  return BPL_STAGE{1, 1, kBplFloatScale, kBplFloatScale, 1, 1, 1, 1, 1, 1, 0, 0};
}

BPL_MODE BPL_IdentityMode(uint32_t list_selector) {
  BPL_MODE mode{};
  mode.list_selector = list_selector;
  mode.taps = 1;
  mode.stage_s = BPL_IdentityStage();
  mode.stage_f = BPL_IdentityStage();
  mode.stage_sw = BPL_IdentityStage();
  return mode;
}

bool BPL_StageActive(const BPL_STAGE& s) {
  return s.bin_h > 1 || s.bin_v > 1 || s.dec_h > 1 || s.dec_v > 1 ||
         s.bin_h_float > kBplFloatScale || s.bin_v_float > kBplFloatScale;
}

bool BPL_StageFractional(const BPL_STAGE& s) {
  return s.bin_h_float > kBplFloatScale || s.bin_v_float > kBplFloatScale;
}

bool BPL_StagesEqual(const BPL_STAGE& a, const BPL_STAGE& b) {
  return std::memcmp(&a, &b, sizeof(BPL_STAGE)) == 0;
}

bool BPL_ModesEqual(const BPL_MODE& a, const BPL_MODE& b) {
  return std::memcmp(&a, &b, sizeof(BPL_MODE)) == 0;
}

float BPL_StageFactorX(const BPL_STAGE& s) {
  return static_cast<float>(s.bin_h) * static_cast<float>(s.dec_h) *
         (static_cast<float>(s.bin_h_float) / static_cast<float>(kBplFloatScale));
}

float BPL_StageFactorY(const BPL_STAGE& s) {
  return static_cast<float>(s.bin_v) * static_cast<float>(s.dec_v) *
         (static_cast<float>(s.bin_v_float) / static_cast<float>(kBplFloatScale));
}

float BPL_TotalFactorX(const BPL_MODE& m) {
  return BPL_StageFactorX(m.stage_s) * BPL_StageFactorX(m.stage_f) * BPL_StageFactorX(m.stage_sw);
}

float BPL_TotalFactorY(const BPL_MODE& m) {
  return BPL_StageFactorY(m.stage_s) * BPL_StageFactorY(m.stage_f) * BPL_StageFactorY(m.stage_sw);
}

void BPL_ComputeModeSize(BADITEMSLIST* list) {
  list->mode_width = ModeSize(list->full_width, BPL_TotalFactorX(list->mode));
  list->mode_height = ModeSize(list->full_height, BPL_TotalFactorY(list->mode));
}

bool BPL_ListOperable(const BADITEMSLIST& list) {
  return WholeFactor(BPL_TotalFactorX(list.mode)) >= 1 &&
         WholeFactor(BPL_TotalFactorY(list.mode)) >= 1 && list.mode_width >= 1 &&
         list.mode_width <= kBplFullSizeMax && list.mode_height >= 1 &&
         list.mode_height <= kBplFullSizeMax;
}

void BPL_LogNotOperable() {
  KV_LOG(KV_DL_FATAL,
         "DIRI_BadPixelsCorrection: Couldn't work on list: readout factor or mode size out of "
         "range\n");
}

uint32_t BPL_SelectorPosition(uint32_t list_selector) {
  switch (list_selector) {
    case kBplSelectorFactory:
      return 0;
    case kBplSelectorUser0:
      return 1;
    case kBplSelectorInCamera:
      return 2;
    default:
      return 3;
  }
}

// ---- finding lists ----

// With no active stage in the mode: the first list without an active stage
// and of the same list selector (taps, patterns, orders and reverse words
// not compared). Otherwise the first list of the mode's list selector that
// either is a FACTORY list of the mode's sensor stage alone (stages F and
// SW inactive, same taps, stage S and reverse words), or has the whole mode.
BADITEMSLIST* Find_BADITEMSLIST(BPL_ENV* env, const BPL_MODE& mode) {
  MutexHold hold(env->busy);
  if (env->list_count == 0) return nullptr;
  const bool plain = !BPL_StageActive(mode.stage_s) && !BPL_StageActive(mode.stage_f) &&
                     !BPL_StageActive(mode.stage_sw);
  for (uint32_t i = 0; i < env->list_count; ++i) {
    BADITEMSLIST& list = env->lists[i];
    const BPL_MODE& m = list.mode;
    if (m.list_selector != mode.list_selector) continue;
    if (plain) {
      if (!BPL_StageActive(m.stage_s) && !BPL_StageActive(m.stage_f) &&
          !BPL_StageActive(m.stage_sw)) {
        return &list;
      }
      continue;
    }
    const bool sensor_factory = m.list_selector == kBplSelectorFactory &&
                                !BPL_StageActive(m.stage_f) && !BPL_StageActive(m.stage_sw) &&
                                m.taps == mode.taps && BPL_StagesEqual(m.stage_s, mode.stage_s) &&
                                m.reverse_x == mode.reverse_x && m.reverse_y == mode.reverse_y;
    if (sensor_factory || BPL_ModesEqual(m, mode)) return &list;
  }
  return nullptr;
}

BADITEMSLIST* FindOrCreate_BADITEMSLIST(BPL_ENV* env, const BPL_MODE& mode) {
  MutexHold hold(env->busy);
  BADITEMSLIST* found = Find_BADITEMSLIST(env, mode);
  if (found != nullptr) {
    found->full_width = env->full_width;
    found->full_height = env->full_height;
    BPL_ComputeModeSize(found);
    return found;
  }
  BADITEMSLIST* grown = GrowByOne(env->lists, env->list_count);
  if (grown == nullptr) {
    KV_LOG(KV_DL_FATAL, "FindOrCreate_BADITEMSLIST: memory allocation error\n");
    return nullptr;
  }
  env->lists = grown;
  BADITEMSLIST* list = &env->lists[env->list_count];
  std::memset(static_cast<void*>(list), 0, sizeof(BADITEMSLIST));
  list->mode = mode;
  list->index = env->list_count;
  list->full_width = env->full_width;
  list->full_height = env->full_height;
  BPL_ComputeModeSize(list);
  list->custom = (mode.list_selector == kBplSelectorFactory &&
                  (BPL_StageActive(mode.stage_f) || BPL_StageActive(mode.stage_sw)))
                     ? 1
                     : 0;
  ++env->list_count;
  return list;
}

BADITEMSLIST* GetCurrent_BADITEMSLIST(BPL_ENV* env) {
  MutexHold hold(env->busy);
  BADITEMSLIST* current = FindOrCreate_BADITEMSLIST(env, env->current_mode);
  const uint32_t current_index = current != nullptr ? current->index : kBplNoList;
  const uint32_t current_position = BPL_SelectorPosition(env->current_mode.list_selector);
  const uint32_t selectors[3] = {kBplSelectorFactory, kBplSelectorUser0, kBplSelectorInCamera};
  for (uint32_t position = 0; position < 3; ++position) {
    if (position == current_position) {
      env->list_index[position] = current_index;
      continue;
    }
    BPL_MODE mode = env->current_mode;
    mode.list_selector = selectors[position];
    BADITEMSLIST* other = FindOrCreate_BADITEMSLIST(env, mode);
    env->list_index[position] = other != nullptr ? other->index : kBplNoList;
  }
  env->current = current_index;
  return current_index != kBplNoList ? &env->lists[current_index] : nullptr;
}

BADITEMSLIST* BPL_CurrentList(BPL_ENV* env) {
  if (env == nullptr || env->current >= env->list_count) return nullptr;
  return &env->lists[env->current];
}

// ---- adding and removing ----

int32_t AddPixel(BADITEMS* pixels, uint32_t type, uint32_t kind, int32_t x, int32_t y, uint32_t id,
                 bool check) {
  if (check) {
    for (uint32_t i = 0; i < pixels->count; ++i) {
      if (pixels->items[i].x == x && pixels->items[i].y == y) {
        KV_LOG(KV_DL_TRACE, "AddPixel: defect with coordinatetst x:%d y:%d already in list...\n", x,
               y);
        return KVPR_DEFECT_ALREADY_IN_LIST;
      }
    }
  }
  if (pixels->count == pixels->capacity) {
    BADITEM* grown = nullptr;
    if (pixels->capacity <= 0xFFFFFFFFu - kBplPixelGrowth) {
      grown = static_cast<BADITEM*>(std::realloc(
          pixels->items,
          (static_cast<size_t>(pixels->capacity) + kBplPixelGrowth) * sizeof(BADITEM)));
    }
    if (grown == nullptr) {
      KV_LOG(KV_DL_FATAL, "AddPixel: memory allocation error\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    pixels->items = grown;
    pixels->capacity += kBplPixelGrowth;
  }
  BADITEM& item = pixels->items[pixels->count];
  std::memset(static_cast<void*>(&item), 0, sizeof(BADITEM));
  item.type = type;
  item.kind = kind;
  item.id = id;
  item.x = x;
  item.y = y;
  item.mode_x = x;
  item.mode_y = y;
  ++pixels->count;
  return KVPR_OK;
}

int32_t AddPoint(BPL_ENV* env, BADITEMSLIST* list, uint32_t kind, int32_t x, int32_t y) {
  MutexHold hold(env->busy);
  list->updated = 0;
  const int32_t result = AddPixel(&list->points, kBplTypePoint, kind, x, y, list->next_id, true);
  if (result == KVPR_OK) {
    ++list->next_id;
    return KVPR_OK;
  }
  if (result == KVPR_DEFECT_ALREADY_IN_LIST) return KVPR_OK;
  KV_LOG(KV_DL_FATAL,
         "DIRI_BadPixelsCorrection: Couldn't add hot(dark) point to bad pixels list\n");
  return result;
}

int32_t AddColumn(BPL_ENV* env, BADITEMSLIST* list, uint32_t kind, int32_t x) {
  return AddLine(env, list, kColumnKind, kind, x);
}

int32_t AddRow(BPL_ENV* env, BADITEMSLIST* list, uint32_t kind, int32_t y) {
  return AddLine(env, list, kRowKind, kind, y);
}

int32_t RemovePoint(BPL_ENV* env, BADITEMSLIST* list, int32_t x, int32_t y) {
  MutexHold hold(env->busy);
  BADITEMS& points = list->points;
  uint32_t index = 0;
  while (index < points.count && !(points.items[index].x == x && points.items[index].y == y)) {
    ++index;
  }
  if (index == points.count) return KVPR_INVALID_ARG;
  const uint32_t id = points.items[index].id;
  std::memmove(points.items + index, points.items + index + 1,
               static_cast<size_t>(points.count - index - 1) * sizeof(BADITEM));
  --points.count;
  Renumber(list, id);
  list->updated = 0;
  return KVPR_OK;
}

int32_t RemoveColumn(BPL_ENV* env, BADITEMSLIST* list, int32_t x) {
  return RemoveLine(env, list, true, x);
}

int32_t RemoveRow(BPL_ENV* env, BADITEMSLIST* list, int32_t y) {
  return RemoveLine(env, list, false, y);
}

void Release_BADITEMSLIST(BPL_ENV* env, BADITEMSLIST* list) {
  MutexHold hold(env->busy);
  FreePixels(&list->points);
  FreePixels(&list->row_pixels);
  FreePixels(&list->column_pixels);
  std::free(list->rows);
  list->rows = nullptr;
  list->rows_count = 0;
  std::free(list->columns);
  list->columns = nullptr;
  list->columns_count = 0;
  list->generated = 0;
  list->updated = 0;
  list->next_id = 0;
}

void ReleaseAll_BADITEMSLIST(BPL_ENV* env) {
  MutexHold hold(env->busy);
  for (uint32_t i = 0; i < env->list_count; ++i) Release_BADITEMSLIST(env, &env->lists[i]);
}

uint32_t BPL_DefectCount(const BADITEMSLIST& list) {
  return list.points.count + list.columns_count + list.rows_count;
}
