// The bad-pixel list record, its text tokens, entries and parser.
#include "legacy/BadPixels.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "platform/kv_log.h"

namespace {

// Turns the text of a bad-pixel list into an array of positions with a kind each, and offers the
// calls that add to, release, fetch and save such a list. ztParseBadPixelsList clears the caller's
// record and runs ListParser, a line-driven state machine that reads its words and numbers through
// the token helpers. Columns, clusters and points all end in AddEntry, which drops positions
// already present and grows the array by one. The array belongs to the list record and is freed on
// a failed parse or by ztReleaseBadPixelsList. Positions are stored with the camera's offsets
// already added, so duplicates are compared in that form.
constexpr const char* kSource = "BadPixels";

// The family number of the zt family, whose column length is Vrecord x Fields.
constexpr uint32_t kZtFamily = 0;
// Longest list line the parser looks at (longer lines are cut).
constexpr size_t kLineMax = 255;

// strchr also finds the terminating zero of the delimiter string, so without the first test the
// end of a line would count as a delimiter and the skipping loop in FindToken would run past it.
[[nodiscard]] bool IsDelimiter(char c) { return c != '\0' && std::strchr(kBplDelimiters, c) != nullptr; }

// Token n (from 1) of the line: its start and length, or false.
[[nodiscard]] bool FindToken(const char* line, int32_t n, const char** start, size_t* length) {
  if (line == nullptr || n < 1) return false;
  const char* p = line;
  // A run of delimiters counts as one, so there are no empty tokens. With a blank as delimiter,
  // "Column at  12" has "12" as token 3 despite the double blank.
  for (int32_t index = 1;; ++index) {
    while (IsDelimiter(*p)) ++p;
    if (*p == '\0') return false;
    const char* begin = p;
    while (*p != '\0' && !IsDelimiter(*p)) ++p;
    if (index == n) {
      *start = begin;
      *length = static_cast<size_t>(p - begin);
      return true;
    }
  }
}

// Reads a "%d" number at the start of [p, end): leading white space, a
// sign, then at least one digit; what follows the digits is ignored. False
// when there is no digit or the value does not fit an int32.
[[nodiscard]] bool ReadInt32(const char* p, const char* end, int32_t* out) {
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // The limit is a magnitude: 2147483648 after a minus sign, otherwise 2147483647. Holding it in
  // 64 bits lets the smallest int32 be read and negated without overflow.
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : int64_t{std::numeric_limits<int32_t>::max()};
  int64_t value = 0;
  bool digits = false;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    digits = true;
    value = value * 10 + (*p - '0');
    // Testing after each digit keeps the value small enough for the next multiplication, so a
    // digit string of any length is refused before the 64-bit value can overflow.
    if (value > limit) return false;
  }
  // A lone sign or a word ends here, while "12abc" has already given 12.
  if (!digits) return false;
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// Case-insensitive search of [needle, needle + length) in the text.
[[nodiscard]] bool ContainsIgnoringCase(const char* text, const char* needle, size_t length) {
  if (length == 0) return true;
  for (const char* t = text; *t != '\0'; ++t) {
    size_t i = 0;
    while (i < length && t[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(t[i])) ==
               std::tolower(static_cast<unsigned char>(needle[i]))) {
      ++i;
    }
    if (i == length) return true;
    // The text ended inside a partial match. A later start would have even fewer characters left,
    // so the search can stop.
    if (t[i] == '\0') return false;
  }
  return false;
}

// Each word of the phrase is looked for on its own, anywhere in the line and even inside longer
// words; their order is not checked. "Column at" therefore also fits a line with "at" before
// "columns". Callers that test several phrases depend on the order of their tests.
[[nodiscard]] bool HasWords(const char* line, const char* phrase) {
  if (line == nullptr || phrase == nullptr) return false;
  const char* start = nullptr;
  size_t length = 0;
  for (int32_t n = 1; FindToken(phrase, n, &start, &length); ++n) {
    if (!ContainsIgnoringCase(line, start, length)) return false;
  }
  return true;
}

// The position of an entry as one key.
[[nodiscard]] uint64_t PositionKey(int32_t x, int32_t y) {
  // Going through uint32_t keeps a negative y from spreading its sign bits over x: (1, -1) becomes
  // 0x00000001FFFFFFFF.
  return (uint64_t{static_cast<uint32_t>(x)} << 32) | static_cast<uint32_t>(y);
}

// The positions of a list's entries, for the duplicate test of many adds.
using PositionSet = std::unordered_set<uint64_t>;

// Adds an entry at (x, y) (the offsets already applied) unless the array
// has one there; `seen` (when given) holds the positions of the array and
// replaces the scan. 0 or 31.
[[nodiscard]] int32_t AddEntry(uint32_t* count, BadPixelEntry** entries, int32_t x, int32_t y, uint32_t kind,
                 PositionSet* seen) {
  if (count == nullptr || entries == nullptr) return KV_INVALID_ARG;
  // Only the position is compared, not the kind, so the first entry at a place keeps its kind and
  // a repeat still returns KV_OK. A given set must already hold every position of the array, as
  // the array itself is then not looked at.
  if (seen != nullptr) {
    if (seen->count(PositionKey(x, y)) != 0) return KV_OK;
  } else if (*entries != nullptr) {
    for (uint32_t i = 0; i < *count; ++i) {
      if ((*entries)[i].x == x && (*entries)[i].y == y) return KV_OK;
    }
  }
  if (*count == std::numeric_limits<uint32_t>::max()) return KV_BPL_REALLOC;
  const size_t grown = (size_t{*count} + 1) * sizeof(BadPixelEntry);
  void* array = std::realloc(*entries, grown);
  // A failed realloc leaves the old block valid, and *entries still points to it, so the caller
  // keeps the entries so far and can free them.
  if (array == nullptr) return KV_BPL_REALLOC;
  *entries = static_cast<BadPixelEntry*>(array);
  BadPixelEntry& entry = (*entries)[*count];
  std::memset(&entry, 0, sizeof(entry));
  entry.kind = kind;
  entry.x = x;
  entry.y = y;
  *count += 1;
  // The count is raised before this insert, so if it throws, array and count still agree and the
  // list can be freed as usual.
  if (seen != nullptr) seen->insert(PositionKey(x, y));  // std::bad_alloc: the caller's 31
  return KV_OK;
}

// x + offset as an int32, or false when the sum does not fit.
[[nodiscard]] bool Offset(int32_t value, int32_t offset, int32_t* out) {
  // The sum is made in 64 bits so that 2147483647 + 1 is seen as out of range instead of
  // overflowing.
  const int64_t sum = int64_t{value} + offset;
  if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(sum);
  return true;
}

// The context's list offsets (the zt family's BPL_Xoff and BPL_Yoff; 0 for
// the other families, whose profiles have none).
void ListOffsets(_CAMERA* camera, int32_t* x_offset, int32_t* y_offset) {
  *x_offset = 0;
  *y_offset = 0;
  if (camera != nullptr && camera->model_family == kZtFamily) {
    *x_offset = *ztctx::bpl_x_offset(camera);
    *y_offset = *ztctx::bpl_y_offset(camera);
  }
}

// The pixels of a column or a row: (position, i) or (i, position) for i
// from 0 to length - 1. 0, 30 when a pixel's position does not fit, or 31.
[[nodiscard]] int32_t AddLine(_CAMERA* camera, BADPIXELSTATISTICS* list, int32_t position, int32_t length,
                bool column, PositionSet* seen) {
  if (list == nullptr) return KV_INVALID_ARG;
  int32_t x_offset = 0;
  int32_t y_offset = 0;
  ListOffsets(camera, &x_offset, &y_offset);
  // A length of 0 or less adds nothing and succeeds. Column 5 with length 3 and offsets (2, 1)
  // gives (7, 1), (7, 2) and (7, 3). When a pixel fails, those added before it stay in the list.
  for (int32_t i = 0; i < length; ++i) {
    int32_t x = 0;
    int32_t y = 0;
    if (!Offset(column ? position : i, x_offset, &x) ||
        !Offset(column ? i : position, y_offset, &y)) {
      return KV_INVALID_BPL;
    }
    const int32_t result = AddEntry(&list->entry_count, &list->entries, x, y,
                                    column ? kBplColumnPixel : kBplRowPixel, seen);
    if (result != KV_OK) return result;
  }
  return KV_OK;
}

// The same with a position index built from the list's entries.
[[nodiscard]] int32_t AddLineIndexed(_CAMERA* camera, BADPIXELSTATISTICS* list, int32_t position,
                       int32_t length, bool column) {
  if (list == nullptr) return KV_INVALID_ARG;
  try {
    PositionSet seen;
    // Stored positions already include the offsets, as do the keys AddLine tests, so they can be
    // compared directly. Building the set once spares a scan of the whole array for each pixel of
    // the line.
    for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count; ++i) {
      seen.insert(PositionKey(list->entries[i].x, list->entries[i].y));
    }
    return AddLine(camera, list, position, length, column, &seen);
  } catch (const std::bad_alloc&) {
    return KV_BPL_REALLOC;
  }
}

// Column length: Vrecord x Fields for the zt family, Vfield otherwise (0
// when the product does not fit an int32 or is negative).
[[nodiscard]] int32_t ColumnLength(_CAMERA* camera) {
  int64_t length = 0;
  if (camera->model_family == kZtFamily) {
    length = int64_t{*ztctx::vrecord(camera)} * *ztctx::fields(camera);
  } else {
    length = comStateOf(camera)->Vfield;
  }
  // A length of 0 makes the parser accept a "Column at" line and count it as read without adding
  // pixels.
  if (length < 0 || length > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(length);
}

// ---- the list text -----------------------------------------------------------

enum class State { kHeader, kColumns, kClusterHead, kClusterPixels, kPoints };

// State machine over the lines of a list. It starts among the header lines; a total above zero
// switches to that section, and pending_ tells when to return. Columns and points end by count,
// but a cluster's pixel count is not announced, so clusters end at the first line that is no
// pixel. The camera and list are borrowed: after an error the entries added so far remain for the
// caller to free.
class ListParser {
 public:
  ListParser(_CAMERA* camera, BADPIXELSTATISTICS* list) : camera_(camera), list_(list) {
    ListOffsets(camera, &x_offset_, &y_offset_);
  }

  // Reads the text: 0, 30 or 31.
  [[nodiscard]] int32_t Run(const char* text) {
    char line[kLineMax + 1];
    const char* rest = text;
    while ((rest = com_ReadLine(rest, line, sizeof(line))) != nullptr) {
      // Blank lines must not reach Line: in a section they would be refused, and among the header
      // lines they could be taken for the unknown line that ends the list.
      if (com_SkipSpaces(line) == nullptr) continue;  // blanks and tabs only
      bool ended = false;
      const int32_t result = Line(line, &ended);
      if (result != KV_OK) return result;
      if (ended) return KV_OK;
    }
    // A section cut short by the end of the text is not a list.
    return pending_ > 0 ? KV_INVALID_BPL : KV_OK;
  }

  // The end marker at (0, 0) plus the offsets.
  [[nodiscard]] int32_t AddEndMarker() { return Add(0, 0, kBplEnd); }

 private:
  [[nodiscard]] int32_t Line(const char* line, bool* ended) {
    switch (state_) {
      case State::kHeader:
        return Header(line, ended);
      case State::kColumns: {
        int32_t x = 0;
        if (!bpl_LineHasWords(line, "Column at") || bpl_GetTokenInt(line, 3, &x) != 1) {
          return KV_INVALID_BPL;
        }
        // One line of text stands for a full column of entries, while pending_ drops by one only,
        // since it counts lines.
        const int32_t result = AddLine(camera_, list_, x, ColumnLength(camera_), true, &seen_);
        if (result != KV_OK) return result;
        Consumed();
        return KV_OK;
      }
      case State::kClusterHead:
        if (!bpl_LineHasWords(line, "Cluster at")) return KV_INVALID_BPL;
        // Counted at the head, not at the end, so pending_ is the number of clusters not yet
        // begun. It is 0 while the last cluster's pixels are read, which lets the text end there
        // without an error.
        pending_ -= 1;
        state_ = State::kClusterPixels;
        return KV_OK;
      case State::kClusterPixels: {
        int32_t x = 0;
        int32_t y = 0;
        // A line whose first two tokens read as numbers is a pixel; any other line closes the
        // cluster.
        if (bpl_GetTokenInt(line, 1, &x) == 1 && bpl_GetTokenInt(line, 2, &y) == 1) {
          const int32_t result = Add(x, y, kBplClusterPixel);
          if (result != KV_OK) return result;
          // Counts pixel lines, so a pixel whose position was already listed is included although
          // it adds no entry.
          list_->cluster_pixels += 1;
          return KV_OK;
        }
        if (pending_ > 0) {
          if (!bpl_LineHasWords(line, "Cluster at")) return KV_INVALID_BPL;
          pending_ -= 1;
          return KV_OK;
        }
        // This line belongs to what follows the clusters, so it is handed on to Header instead of
        // being dropped. With a total of 2, the line after the second cluster's pixels, such as
        // "POINTS total 3", opens the next section this way.
        state_ = State::kHeader;
        return Header(line, ended);
      }
      case State::kPoints:
        return Point(line);
    }
    return KV_INVALID_BPL;
  }

  // The first test that fits decides, so the order of the tests matters for lines holding the
  // words of several. Lines recognised here raise headers_, except DoBPCauto, which therefore does
  // not help to reach the four needed to end the list.
  [[nodiscard]] int32_t Header(const char* line, bool* ended) {
    static const char* const kSensorKeys[] = {"Kodak KAI-", "SONY ICX-", "MICRON", "TORRIVA",
                                              "#"};
    for (const char* key : kSensorKeys) {
      if (bpl_LineHasWords(line, key)) {
        if (bpl_GetToken(line, 2, list_->sensor, sizeof(list_->sensor)) != 1) {
          return KV_INVALID_BPL;
        }
        headers_ += 1;
        return KV_OK;
      }
    }
    if (bpl_LineHasWords(line, "Image Sensor Solutions") ||
        bpl_LineHasWords(line, "Eastman Kodak Co.")) {
      headers_ += 1;
      return KV_OK;
    }
    if (bpl_LineHasWords(line, "Active area")) {
      ztProfileStateOf(camera_)->bpl_active_area = 1;
      headers_ += 1;
      return KV_OK;
    }
    if (bpl_LineHasWords(line, "Serial Number")) {
      if (bpl_GetToken(line, 3, list_->serial, sizeof(list_->serial)) != 1) {
        return KV_INVALID_BPL;
      }
      headers_ += 1;
      return KV_OK;
    }
    if (bpl_LineHasWords(line, "VAB")) {
      char token[kBplTextSize];
      if (bpl_GetToken(line, 2, token, sizeof(token)) != 1) return KV_INVALID_BPL;
      char* end = nullptr;
      const float value = std::strtof(token, &end);
      // Refuses a token that does not start with a number, and also "inf", "nan" or a value too
      // large for a float. Text after the number is ignored.
      if (end == token || !std::isfinite(value)) return KV_INVALID_BPL;
      list_->vab = value;
      headers_ += 1;
      return KV_OK;
    }
    if (bpl_LineHasWords(line, "COLUMNS total")) {
      return Total(line, &list_->columns, State::kColumns);
    }
    if (bpl_LineHasWords(line, "CLUSTERS total")) {
      return Total(line, &list_->clusters, State::kClusterHead);
    }
    if (bpl_LineHasWords(line, "POINTS total")) {
      return Total(line, &list_->points, State::kPoints);
    }
    if (bpl_LineHasWords(line, "DoBPCauto")) {
      int32_t value = 0;
      // The value goes to the camera's context, not the list. Without a readable number the
      // setting keeps its value and the line is still accepted.
      if (bpl_GetTokenInt(line, 2, &value) == 1) {
        *ztctx::do_bpc(camera_) = static_cast<uint32_t>(value);
      }
      return KV_OK;
    }
    // After four recognised header lines, an unknown line is taken as the end of the list and the
    // rest of the text is not read. Earlier, the same line makes the text invalid.
    if (headers_ >= 4 && pending_ <= 0) {
      *ended = true;
      return KV_OK;
    }
    return KV_INVALID_BPL;
  }

  // A section's total (token 3; a count below zero is no count).
  [[nodiscard]] int32_t Total(const char* line, int32_t* total, State section) {
    int32_t value = 0;
    if (bpl_GetTokenInt(line, 3, &value) != 1 || value < 0) return KV_INVALID_BPL;
    *total = value;
    pending_ = value;
    headers_ += 1;
    // A total of 0 announces no lines, so the parser stays among the headers. "POINTS total 3"
    // sets pending_ to 3 and expects three point lines next.
    if (pending_ > 0) state_ = section;
    return KV_OK;
  }

  // The three words of each phrase are tokens 1 to 3, so the position is in tokens 4 and 5: "Dark
  // Point at 10 20" gives (10, 20). A repeated position still uses up one of the announced points.
  [[nodiscard]] int32_t Point(const char* line) {
    struct Kind {
      const char* words;
      uint32_t kind;
    };
    static const Kind kKinds[] = {{"Dark Point at", kBplDarkPoint},
                                  {"HighDPIX Point at", kBplHotPoint},
                                  {"Bright Point at", kBplBrightPoint}};
    for (const Kind& k : kKinds) {
      if (!bpl_LineHasWords(line, k.words)) continue;
      int32_t x = 0;
      int32_t y = 0;
      if (bpl_GetTokenInt(line, 4, &x) != 1 || bpl_GetTokenInt(line, 5, &y) != 1) {
        return KV_INVALID_BPL;
      }
      const int32_t result = Add(x, y, k.kind);
      if (result != KV_OK) return result;
      Consumed();
      return KV_OK;
    }
    return KV_INVALID_BPL;
  }

  // Called once for each column or point line read. Clusters lower pending_ themselves, because
  // their section goes on after it reaches 0.
  void Consumed() {
    pending_ -= 1;
    if (pending_ == 0) state_ = State::kHeader;
  }

  [[nodiscard]] int32_t Add(int32_t x, int32_t y, uint32_t kind) {
    int32_t at_x = 0;
    int32_t at_y = 0;
    // Positions moved out of the int32 range are refused here, so no wrapped value enters the
    // list.
    if (!Offset(x, x_offset_, &at_x) || !Offset(y, y_offset_, &at_y)) return KV_INVALID_BPL;
    return AddEntry(&list_->entry_count, &list_->entries, at_x, at_y, kind, &seen_);
  }

  _CAMERA* camera_;
  BADPIXELSTATISTICS* list_;
  int32_t x_offset_ = 0;
  int32_t y_offset_ = 0;
  State state_ = State::kHeader;
  // Recognised header lines so far, used only to decide whether an unknown line may end the list.
  int32_t headers_ = 0;
  // Column or point lines still to come, or clusters not yet begun.
  int32_t pending_ = 0;
  // Positions with offsets added. It starts empty, so the list must hold no entries when the
  // parser is made, and every add has to pass through it or duplicates would be missed.
  PositionSet seen_;
};

// Drops only the array; totals, sensor and serial texts stay as read. The cleared pointer keeps a
// later release from freeing it twice.
void FreeEntries(BADPIXELSTATISTICS* list) {
  std::free(list->entries);
  list->entries = nullptr;
  list->entry_count = 0;
}

}  // namespace

// The output is emptied first, so it is a valid string even when the token is missing. A long
// token is cut and still returns 1: "KAI12" into 4 bytes gives "KAI". With a null output the call
// only tells whether the token exists.
int32_t bpl_GetToken(const char* line, int32_t n, char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  const char* start = nullptr;
  size_t length = 0;
  if (!FindToken(line, n, &start, &length)) return 0;
  if (out != nullptr && size > 0) {
    const size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(out, start, kept);
    out[kept] = '\0';
  }
  return 1;
}

// On failure *out is left untouched, so a caller must test the result before using the number.
int32_t bpl_GetTokenInt(const char* line, int32_t n, int32_t* out) {
  const char* start = nullptr;
  size_t length = 0;
  if (out == nullptr || !FindToken(line, n, &start, &length)) return 0;
  return ReadInt32(start, start + length, out) ? 1 : 0;
}

int32_t bpl_LineHasWords(const char* line, const char* phrase) {
  return HasWords(line, phrase) ? 1 : 0;
}

BADPIXELSTATISTICS* ztBadPixelsListOf(_CAMERA* camera) {
  return camera != nullptr ? &ztProfileStateOf(camera)->bad_pixels : nullptr;
}

extern "C" {

// No position set is passed, so each call scans the whole array for a duplicate. For whole columns
// or rows, ztAddBadColumn and ztAddBadRow do this through a set.
int32_t ztAddBadPixelEntry(int32_t x_offset, int32_t y_offset, uint32_t* count,
                           BadPixelEntry** entries, int32_t x, int32_t y, uint32_t kind) {
  // Wrapping sums: the parser refuses positions that do not fit beforehand.
  const auto x_at =
      static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(x_offset));
  const auto y_at =
      static_cast<int32_t>(static_cast<uint32_t>(y) + static_cast<uint32_t>(y_offset));
  return AddEntry(count, entries, x_at, y_at, kind, nullptr);
}

// position and length are in list coordinates; the camera's offsets are added to each pixel. The
// length is the caller's and is not compared with the camera's column length.
int32_t ztAddBadColumn(_CAMERA* camera, BADPIXELSTATISTICS* list, int32_t position,
                       int32_t length) {
  return AddLineIndexed(camera, list, position, length, true);
}

int32_t ztAddBadRow(_CAMERA* camera, BADPIXELSTATISTICS* list, int32_t position,
                    int32_t length) {
  return AddLineIndexed(camera, list, position, length, false);
}

// The record is zeroed without freeing an array it may hold, so a filled list must be released
// first.
int32_t ztParseBadPixelsList(ZTDEVICEHANDLE* handle, const char* text, BADPIXELSTATISTICS* list,
                             uint32_t colour) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  if (list == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_INVALID_ARG;
  }
  ztProfileStateOf(camera)->bpl_active_area = 0;
  std::memset(static_cast<void*>(list), 0, sizeof(*list));
  list->colour = colour;
  int32_t result = KV_OK;
  // Growing the position set can throw. Catching it here keeps the exception from leaving a C
  // function and from skipping the release of the camera context below.
  try {
    ListParser parser(camera, list);
    result = parser.Run(text);
    if (result == KV_OK) result = parser.AddEndMarker();
  } catch (const std::bad_alloc&) {
    result = KV_BPL_REALLOC;
  }
  if (result != KV_OK) FreeEntries(list);
  FREECAMCONTEXT(kSource, handle, camera);
  if (result != KV_OK) return result;
  // Runs after the context is given back, and its code becomes the result. If it fails, this
  // function does not free the entries, so the caller still has to release the list.
  return ztEvaluateCorrectionPixels(handle, list, colour);
}

// Frees the array and zeroes the record, but the record itself stays the caller's. A null list is
// accepted and gives KV_OK.
int32_t ztReleaseBadPixelsList(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  if (list != nullptr) {
    std::free(list->entries);
    std::memset(static_cast<void*>(list), 0, sizeof(*list));
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

// Hands out a pointer to the record inside the camera's own state, not a copy. The caller must not
// free the record, and later changes to the camera's list show through it.
int32_t ztGetBadPixelsList(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS** out) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  int32_t result = KV_INVALID_ARG;
  if (out != nullptr) {
    *out = ztBadPixelsListOf(camera);
    result = KV_OK;
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

// The work is done by the camera's own function table; an empty slot gives KV_NOT_SUPPORTED. The
// result is kept in a variable so that the context is released on both paths before returning.
int32_t ztSaveBadPixelsList(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  CameraFtbl* table = &camera->camera_ftbl;
  const int32_t result = table->SaveBadPixelsList != nullptr
                             ? table->SaveBadPixelsList(handle, camera)
                             : KV_NOT_SUPPORTED;
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

}  // extern "C"
