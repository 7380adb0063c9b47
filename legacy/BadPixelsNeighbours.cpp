// The choice of correction neighbours of a bad-pixel list: for every listed
// pixel, up to four pixels of the same colour that are neither listed nor
// outside the mode's frame, whose mean replaces it.
#include <cstdint>
#include <cstdlib>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr char kSource[] = "ztApi";

// A listed pixel's cell in the neighbour map.
constexpr uint16_t kMarked = 0xFF;
// The largest map taken: 2^28 cells (512 MiB). Larger frames come from a
// broken profile and are refused before any allocation.
constexpr uint64_t kMaxMapCells = uint64_t{1} << 28;
// The neighbour distances tried end after this one.
constexpr uint32_t kMaxStep = 4;

// The cells of the current mode's whole frame, one 16-bit cell per pixel
// position divided by the binning or skip factor.
struct NeighbourMap {
  uint16_t* cells;
  uint32_t width;
  uint32_t height;

  [[nodiscard]] bool Inside(uint32_t x, uint32_t y) const { return x < width && y < height; }
  uint16_t& At(uint32_t x, uint32_t y) const {
    return cells[static_cast<size_t>(y) * width + x];
  }
};

// Where the list's positions sit in the frame. The list covers the sensor's
// active area only when its text said "Active area"; while acquiring, the
// positions are then shifted by the active area's origin: that of the mode's
// record in the first bank when the alternative records are in use, else
// that of the mode the current field was taken in (none without a field).
void ListOrigin(_CAMERA* camera, uint32_t mode, int32_t* ox, int32_t* oy) {
  *ox = 0;
  *oy = 0;
  if (*ztctx::worker_running(camera) == 0 || ztProfileStateOf(camera)->bpl_active_area == 0) {
    return;
  }
  if (ztSalStateOf(camera)->second_mode_set != 0) {
    // A mode below ModeCnt wraps to an index past the table: no record, no
    // origin.
    const ZtModeRecord* record = comModeRecordOf(camera, mode - *ztctx::mode_count(camera));
    if (record != nullptr) {
      *ox = record->Horigin;
      *oy = record->Vorigin;
    }
    return;
  }
  const ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
  if (acquisition->current_frame != nullptr) {
    *ox = acquisition->current_field.descriptor.row.Horigin;
    *oy = acquisition->current_field.descriptor.row.Vorigin;
  }
}

// Tries the four offsets (sign_x[i] * s, sign_y[i] * s) around the entry's
// cell (cx, cy) in order, storing each that is inside the map and not listed.
void TryOffsets(const NeighbourMap& map, BadPixelEntry* entry, uint32_t cx, uint32_t cy,
                int32_t s, const int32_t (&sign_x)[4], const int32_t (&sign_y)[4]) {
  for (int i = 0; i < 4; ++i) {
    const int32_t dx = sign_x[i] * s;
    const int32_t dy = sign_y[i] * s;
    // Wrapping sums: a cell left of or above the map is far outside it.
    const uint32_t x = cx + static_cast<uint32_t>(dx);
    const uint32_t y = cy + static_cast<uint32_t>(dy);
    if (!map.Inside(x, y) || map.At(x, y) == kMarked) continue;
    const uint32_t slot = entry->correction_count;
    entry->dx[slot] = dx;
    entry->dy[slot] = dy;
    entry->correction_count = slot + 1;
  }
}

// Chooses the entry's neighbours: the straight ones, else the diagonal ones,
// at the first distance that yields any. False when none is found.
[[nodiscard]] bool ChooseNeighbours(const NeighbourMap& map, BadPixelEntry* entry, uint32_t cx, uint32_t cy,
                      bool colour) {
  static constexpr int32_t kStraightX[4] = {1, -1, 0, 0};
  static constexpr int32_t kStraightY[4] = {0, 0, 1, -1};
  static constexpr int32_t kDiagonalX[4] = {1, -1, -1, 1};
  static constexpr int32_t kDiagonalY[4] = {1, -1, 1, -1};
  entry->correction_count = 0;
  // A colour sensor's neighbours of the same colour are two pixels away.
  for (uint32_t s = colour ? 2 : 1; s <= kMaxStep; s *= 2) {
    TryOffsets(map, entry, cx, cy, static_cast<int32_t>(s), kStraightX, kStraightY);
    if (entry->correction_count > 0) return true;
    TryOffsets(map, entry, cx, cy, static_cast<int32_t>(s), kDiagonalX, kDiagonalY);
    if (entry->correction_count > 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int32_t ztEvaluateCorrectionPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list,
                                              uint32_t colour) {
  // The current mode, its binning and its skipping.
  ZtModeEx current{};
  int32_t result = ztGetModeEx(handle, &current);
  if (result != KV_OK) return result;
  ZtModeDescriptor descriptor{};
  result = ztGetModeDescriptor(handle, current.mode, &descriptor);
  if (result != KV_OK) return result;
  uint32_t skip_x = 1;
  uint32_t skip_y = 1;
  uint32_t skipped = 0;
  result = ztGetModeSkipping(handle, current.mode, &skip_x, &skip_y, &skipped);
  if (result != KV_OK) return result;
  // List positions are sensor pixels; the map has one cell per pixel of the
  // binned or skipped frame. A factor of 0 in a profile means no binning.
  uint32_t divisor = skipped != 0 ? skip_x : descriptor.bin_x;
  if (divisor == 0) divisor = 1;

  // The context and the list (the context's own unless one is given).
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  BADPIXELSTATISTICS* target = list != nullptr ? list : ztBadPixelsListOf(camera);

  // Nothing listed: nothing to choose.
  if ((target->points == 0 && target->columns == 0 && target->rows == 0) ||
      target->entries == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_OK;
  }
  // The map covers the mode's whole frame: Htotal x total lines of its mode
  // record, or for a camera without mode records (the zt family) the
  // sensor's line length x the frame's lines (Vtotal lines a field, Fields
  // fields). A negative size is no frame at all: every entry is then left
  // without neighbours.
  int64_t width = 0;
  int64_t height = 0;
  if (*ztctx::mode_count(camera) == 0) {
    width = *ztctx::htotal(camera);
    height = int64_t{*ztctx::vtotal(camera)} * *ztctx::fields(camera);
  } else {
    const ZtModeRecord* record = comModeRecordOf(camera, current.mode);
    if (record == nullptr) {
      FREECAMCONTEXT(kSource, handle, camera);
      return KV_INVALID_ARG;
    }
    width = record->Htotal;
    height = record->total_lines;
  }
  if (width < 0 || height < 0) width = height = 0;
  // A size beyond 32 bits is refused with the oversized maps below.
  if (width > UINT32_MAX || height > UINT32_MAX) width = height = UINT32_MAX;
  NeighbourMap map{nullptr, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  const uint64_t cells = uint64_t{map.width} * map.height;
  if (cells > kMaxMapCells) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_MEMORY_ALLOCATION;
  }
  map.cells = static_cast<uint16_t*>(
      std::calloc(cells > 0 ? static_cast<size_t>(cells) : 1, sizeof(uint16_t)));
  if (map.cells == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_MEMORY_ALLOCATION;
  }

  // The origin of the list's positions in the frame.
  int32_t ox = 0;
  int32_t oy = 0;
  ListOrigin(camera, current.mode, &ox, &oy);
  const uint32_t uox = static_cast<uint32_t>(ox);
  const uint32_t uoy = static_cast<uint32_t>(oy);

  // Every listed position (the end marker's too) is marked. The marked cell
  // divides the shifted position while the neighbour search below shifts the
  // divided position; the two agree when the origin is 0 or nothing is
  // binned.
  BadPixelEntry* entries = target->entries;
  const uint32_t count = target->entry_count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t x = (uox + static_cast<uint32_t>(entries[i].x)) / divisor;
    const uint32_t y = (uoy + static_cast<uint32_t>(entries[i].y)) / divisor;
    if (map.Inside(x, y)) map.At(x, y) = kMarked;
  }

  // The neighbours of every entry, all at the first distance and kind
  // (straight or diagonal) that yields any.
  int32_t uncorrected = 0;
  for (uint32_t i = 0; i < count; ++i) {
    BadPixelEntry* entry = &entries[i];
    const uint32_t cx = uox + static_cast<uint32_t>(entry->x) / divisor;
    const uint32_t cy = uoy + static_cast<uint32_t>(entry->y) / divisor;
    if (!ChooseNeighbours(map, entry, cx, cy, colour != 0)) {
      KV_LOG(KV_DL_DETAIL, "ERROR: pixel %dx%d has no correction pixel!\n", entry->x, entry->y);
      ++uncorrected;
    }
  }

  if (uncorrected > 0) {
    KV_LOG(KV_DL_DETAIL, "ERROR: %d pixels in list without any correction!\n", uncorrected);
  }
  std::free(map.cells);
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}
