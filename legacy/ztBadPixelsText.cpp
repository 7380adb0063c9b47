// The legacy bad-pixel list text: the bounded appender and the sections the
// families' writers share, and the zt family's writer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsText.h"
#include "legacy/ztProfile.h"

namespace {

struct PointKind {
  uint32_t bit;
  const char* words;
};
// The point lines of an entry, in the order they are written.
constexpr PointKind kPointKinds[] = {
    {kBplDark, "Dark Point at"}, {kBplHot, "HighDPIX Point at"}, {kBplBright, "Bright Point at"}};

// Calls `line(x or y)` for every entry with `bit` whose coordinate differs
// from the one of the line before; answers the lines.
template <typename Line>
[[nodiscard]] uint32_t ForEachRunStart(const BADPIXELSTATISTICS* list, uint32_t bit, bool column, Line line) {
  uint32_t lines = 0;
  bool any = false;
  int32_t last = 0;
  for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count; ++i) {
    const BadPixelEntry& entry = list->entries[i];
    if ((entry.kind & bit) == 0) continue;
    const int32_t at = column ? entry.x : entry.y;
    if (any && at == last) continue;
    any = true;
    last = at;
    line(at);
    ++lines;
  }
  return lines;
}

void WriteRuns(BplTextAppender* out, const BADPIXELSTATISTICS* list, uint32_t bit, bool column,
               const char* total, const char* words) {
  const uint32_t lines = ForEachRunStart(list, bit, column, [](int32_t) {});
  out->Append("%s : %d\n", total, static_cast<int>(lines));
  // The count was taken by the first pass.
  (void)ForEachRunStart(list, bit, column, [&](int32_t at) { out->Append("%s %d\n", words, at); });
}

}  // namespace

BplTextAppender::BplTextAppender(char* text, size_t size)
    : text_(text), size_(size), start_(0), length_(0), fits_(text != nullptr && size > 0) {
  if (fits_) {
    start_ = strnlen(text, size);
    length_ = start_;
    fits_ = start_ < size;  // an unterminated text leaves no room
  }
}

void BplTextAppender::Append(const char* format, ...) {
  if (!fits_) return;
  const size_t room = size_ - length_;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text_ + length_, room, format, args);
  va_end(args);
  if (written < 0 || static_cast<size_t>(written) >= room) {
    fits_ = false;
    return;
  }
  length_ += static_cast<size_t>(written);
}

int32_t BplTextAppender::Finish() {
  if (fits_) return KV_OK;
  if (text_ != nullptr && start_ < size_) text_[start_] = '\0';
  return KV_BUFFER_SIZE_TOO_SMALL;
}

const char* bpl_SensorMaker(const char* sensor) {
  if (sensor == nullptr) return nullptr;
  if (zt_MatchSensorName(sensor, "KAI-")) return "Kodak";
  if (zt_MatchSensorName(sensor, "ICX-")) return "SONY";
  return nullptr;
}

void bpl_WriteHeader(BplTextAppender* out, const char* maker, const char* sensor) {
  out->Append("%s %s CCD Image Sensor\n", maker, sensor);
}

void bpl_WriteSerial(BplTextAppender* out, uint32_t serial) {
  out->Append("%s %d\n", "Serial Number", static_cast<int>(serial));
}

void bpl_WriteAreaLine(BplTextAppender* out, bool active_area) {
  if (active_area) out->Append("%s\n", "Active area");
}

uint32_t bpl_PointLineCount(const BADPIXELSTATISTICS* list) {
  uint32_t lines = 0;
  for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count; ++i) {
    for (const PointKind& kind : kPointKinds) {
      if ((list->entries[i].kind & kind.bit) != 0) ++lines;
    }
  }
  return lines;
}

uint32_t bpl_WritePoints(BplTextAppender* out, const BADPIXELSTATISTICS* list) {
  // The total is the number of lines that follow, so that the text reads
  // back even when the list's own total counted lines that collapsed.
  const uint32_t lines = bpl_PointLineCount(list);
  if (lines == 0) return 0;
  out->Append("%s : %d\n", "POINTS total", static_cast<int>(lines));
  for (uint32_t i = 0; i < list->entry_count && out->fits(); ++i) {
    const BadPixelEntry& entry = list->entries[i];
    for (const PointKind& kind : kPointKinds) {
      if ((entry.kind & kind.bit) != 0) {
        out->Append("%s %d, %d\n", kind.words, entry.x, entry.y);
      }
    }
  }
  return lines;
}

void bpl_WriteColumns(BplTextAppender* out, const BADPIXELSTATISTICS* list) {
  WriteRuns(out, list, kBplColumn, true, "COLUMNS total", "Column at");
}

void bpl_WriteRows(BplTextAppender* out, const BADPIXELSTATISTICS* list) {
  WriteRuns(out, list, kBplRow, false, "ROWS total", "Row at");
}

namespace {

[[nodiscard]] bool HoldsKind(const BADPIXELSTATISTICS* list, uint32_t bit) {
  for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count; ++i) {
    if ((list->entries[i].kind & bit) != 0) return true;
  }
  return false;
}

}  // namespace

int32_t bpl_WriteListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                          uint32_t serial, bool columns_and_rows) {
  if (camera == nullptr || text == nullptr) return KV_INVALID_ARG;
  const char* maker = bpl_SensorMaker(sensor);
  if (maker == nullptr) return KV_INVALID_BPL;
  const BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
  BplTextAppender out(text, size);
  bpl_WriteHeader(&out, maker, sensor);
  bpl_WriteSerial(&out, serial);
  bpl_WriteAreaLine(&out, ztProfileStateOf(camera)->bpl_active_area != 0);
  // Columns and rows are written only after points, as the reader expects
  // the sections in this order.
  if (bpl_WritePoints(&out, list) != 0 && columns_and_rows) {
    if (HoldsKind(list, kBplColumn)) bpl_WriteColumns(&out, list);
    if (HoldsKind(list, kBplRow)) bpl_WriteRows(&out, list);
  }
  return out.Finish();
}

extern "C" {

int32_t zt_WriteBadPixelsListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                                  uint32_t serial) {
  return bpl_WriteListText(camera, text, size, sensor, serial, false);
}

int32_t zt_MatchSensorName(const char* text, const char* pattern) {
  return bpl_LineHasWords(text, pattern);
}

}  // extern "C"
