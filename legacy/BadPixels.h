// The bad-pixel list of a legacy camera: the list record, its text (written
// by the families' WriteBadPixelsListText entries, read by the parser), the
// entries it holds and the choice of up to four neighbours whose mean
// replaces each listed pixel.
//
// The list text, one item per line: header lines (sensor, serial number,
// "Active area", "VAB", "DoBPCauto"), then "POINTS total", "COLUMNS total",
// "ROWS total" and "CLUSTERS total" sections with their "... Point at x, y",
// "Column at x", "Row at y" and "Cluster at" lines. Tokens are separated by
// blanks, tabs, ':', ',', '(' and ')'; a key matches a line when each of its
// words occurs in the line, ignoring case.
//
// The entry array is process-local memory referenced from the shared
// context: only the process that built a list uses its entries.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

// Kind flags of an entry.
constexpr uint32_t kBplEnd = 0x01;
constexpr uint32_t kBplCorrect = 0x02;
constexpr uint32_t kBplColumn = 0x04;
constexpr uint32_t kBplRow = 0x08;
constexpr uint32_t kBplCluster = 0x10;
constexpr uint32_t kBplDark = 0x20;
constexpr uint32_t kBplHot = 0x40;
constexpr uint32_t kBplBright = 0x80;
// What the parser writes.
constexpr uint32_t kBplColumnPixel = kBplColumn | kBplCorrect;    // 0x06
constexpr uint32_t kBplRowPixel = kBplRow | kBplCorrect;          // 0x0A
constexpr uint32_t kBplClusterPixel = kBplCluster | kBplCorrect;  // 0x12
constexpr uint32_t kBplDarkPoint = kBplDark | kBplCorrect;        // 0x22
constexpr uint32_t kBplHotPoint = kBplHot | kBplCorrect;          // 0x42
constexpr uint32_t kBplBrightPoint = kBplBright | kBplCorrect;    // 0x82

constexpr uint32_t kBplMaxCorrections = 8;

// One listed pixel and the neighbours chosen for it.
struct BadPixelEntry {
  uint32_t kind;
  int32_t x;
  int32_t y;
  uint32_t correction_count;  // 0 to 8
  int32_t dx[kBplMaxCorrections];
  int32_t dy[kBplMaxCorrections];
};
static_assert(sizeof(BadPixelEntry) == 80);

constexpr size_t kBplTextSize = 256;

// The list record (the context holds one; callers may hold others).
struct BADPIXELSTATISTICS {
  int32_t points;          // "POINTS total" of the text
  int32_t columns;         // "COLUMNS total"
  int32_t rows;            // rows total (set by the conversion only)
  int32_t clusters;        // "CLUSTERS total"
  int32_t cluster_pixels;  // pixels read in cluster sections
  uint32_t entry_count;    // entries, end marker included
  char sensor[kBplTextSize];
  char serial[kBplTextSize];
  float vab;
  uint32_t colour;         // the colour flag given to the parser
  BadPixelEntry* entries;  // owned by the record (realloc)
};
static_assert(sizeof(BADPIXELSTATISTICS) == 552);
static_assert(offsetof(BADPIXELSTATISTICS, entry_count) == 20 &&
              offsetof(BADPIXELSTATISTICS, sensor) == 24 &&
              offsetof(BADPIXELSTATISTICS, serial) == 280 &&
              offsetof(BADPIXELSTATISTICS, vab) == 536 &&
              offsetof(BADPIXELSTATISTICS, colour) == 540 &&
              offsetof(BADPIXELSTATISTICS, entries) == 544);

// The token delimiters.
inline constexpr char kBplDelimiters[] = " \t:,()";

// Token n (from 1) of the line into out (size bytes, always terminated
// within them; a longer token is cut): 1 when the token exists, else 0 (out
// then empty).
[[nodiscard]] int32_t bpl_GetToken(const char* line, int32_t n, char* out, size_t size);
// Token n read with "%d" into out: 1, or 0 when there is no token n or it is
// not a number that fits an int32.
[[nodiscard]] int32_t bpl_GetTokenInt(const char* line, int32_t n, int32_t* out);
// 1 when every word of the phrase occurs in the line (ignoring case), else 0.
[[nodiscard]] int32_t bpl_LineHasWords(const char* line, const char* phrase);

extern "C" {

// Adds (x + x_offset, y + y_offset) of the given kind unless an entry has that
// position: 0, or 31 when the array cannot grow (the old one stays).
[[nodiscard]] int32_t ztAddBadPixelEntry(int32_t x_offset, int32_t y_offset, uint32_t* count,
                           BadPixelEntry** entries, int32_t x, int32_t y, uint32_t kind);
// The pixels of a column (position, 0 .. length-1; kind 0x06) or a row
// (0 .. length-1, position; kind 0x0A) with the context's list offsets: 0 or 31.
[[nodiscard]] int32_t ztAddBadColumn(_CAMERA* camera, BADPIXELSTATISTICS* list, int32_t position,
                       int32_t length);
[[nodiscard]] int32_t ztAddBadRow(_CAMERA* camera, BADPIXELSTATISTICS* list, int32_t position,
                    int32_t length);

// Parses the list text into `list` (colour: the camera's colour flag), then
// chooses the neighbours: 0, 20 (no context), 30 (format), 31 (memory), or
// the evaluation's result. On an error the list holds no entries.
[[nodiscard]] int32_t ztParseBadPixelsList(ZTDEVICEHANDLE* handle, const char* text, BADPIXELSTATISTICS* list,
                             uint32_t colour);
// Chooses up to four neighbours for every entry of `list` (null: the
// context's) in the current mode: 0, a mode query's error, 20, or 15 when the
// neighbour map cannot be had (also for a map above 2^28 cells).
[[nodiscard]] int32_t ztEvaluateCorrectionPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list,
                                   uint32_t colour);
// Frees the entries and zeroes the record: 0, or 20.
[[nodiscard]] int32_t ztReleaseBadPixelsList(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list);
// The address of the context's list record: 0, or 20.
[[nodiscard]] int32_t ztGetBadPixelsList(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS** out);
// The family's SaveBadPixelsList entry under the blocking context lock: its
// answer, 12 when the entry is empty, 20 without context.
[[nodiscard]] int32_t ztSaveBadPixelsList(ZTDEVICEHANDLE* handle);

// The zt family's list text: appends to the text in `text` (size bytes in
// all, the text included): 0, 30 for a sensor that is neither a "KAI-" nor
// an "ICX-" sensor, 58 when the list does not fit (the text is then left as
// it was).
[[nodiscard]] int32_t zt_WriteBadPixelsListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                                  uint32_t serial);
// True when every token of the pattern occurs in the text, ignoring case.
[[nodiscard]] int32_t zt_MatchSensorName(const char* text, const char* pattern);

// ---- correction of the current frame (legacy/BadPixelsCorrect.cpp) ---------------
// Each family's CorrectBadPixels entry: replaces every listed pixel of the
// current frame (`list`, or the context's when null) by the mean of its
// chosen neighbours: 0 (also when nothing changed), 11 without entries, a
// frame or its pixels, 20 when the context cannot be taken.
[[nodiscard]] int32_t zt_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list);
[[nodiscard]] int32_t zf_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list);
[[nodiscard]] int32_t za_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list);
[[nodiscard]] int32_t zk_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list);
// The zf line's mapping of sensor position (x, y) from the reference mode's
// record to the target mode's frame position: 0.
[[nodiscard]] int32_t zf_MapBadPixelToMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t reference_mode,
                             uint32_t target_mode, int32_t x, int32_t y, int32_t* x_out,
                             int32_t* y_out);

// ---- saving into the camera (legacy/BadPixelsSave.cpp) ----------------------------
// The list text as "bad_pixel_list.txt" on flash volume "mmf1" (zt, the zf
// line, zk): 0, 33, 21, 40 or 15.
[[nodiscard]] int32_t zt_SaveBadPixelsList(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// The list bit-packed into the EEPROM (za, zy): 0, 3 or 15.
[[nodiscard]] int32_t za_SaveBadPixelsList(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// The points the EEPROM list holds at the most (the size itself).
[[nodiscard]] uint32_t za_GetMaxBPLSize(ZTDEVICEHANDLE* handle);

}  // extern "C"

// The zf line's cameras whose list positions refer to mode record 0 (the
// others: mode record 1): true for such a model code, with whether it takes
// the monochrome rounding rule. The codes are data (legacy/zfBadPixelModels.def).
[[nodiscard]] bool zf_BadPixelModelUsesRecordZero(uint32_t model_code, bool* rounding);
// Replaces the model table (codes and their rounding flags, at most 16 rows
// are kept; a test seam) and answers the rows in use; null codes restore the
// built-in table.
[[nodiscard]] size_t zf_SetBadPixelModels(const uint32_t* codes, const uint32_t* rounding, size_t count);

// The context's list record.
BADPIXELSTATISTICS* ztBadPixelsListOf(_CAMERA* camera);

// The pixels a list corrects: its entries less the end marker.
[[nodiscard]] inline uint32_t bpl_CorrectedPixels(const BADPIXELSTATISTICS* list) {
  return list->entry_count > 0 ? list->entry_count - 1 : 0;
}
