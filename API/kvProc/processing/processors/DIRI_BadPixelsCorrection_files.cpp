// Defect-list files of the bad-pixel correction processor: the key=value
// text writer, the compact 16-bit form of the camera and its conversion
// back to text. Everything is read from the processor through its
// parameters (the command pair image_correction_selector /
// image_correction_value), as any other client would.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kMiB = 1024u * 1024u;
// Room kept free at the end of a text buffer.
constexpr uint32_t kTextReserve = 32;
// The compact form: most words, work area, column words, end-of-columns code.
constexpr uint32_t kCompactMaxWords = 4096;
constexpr uint32_t kCompactWorkWords = 8192;
// Each of these words holds up to three adjacent columns, so a list carries 48 columns at most,
// and only 16 when no two of them are neighbours.
constexpr uint32_t kCompactMaxColumnWords = 16;
// The two top bits are 0, so DecodeWords takes a repeat count of 0 from it and writes nothing. For
// a width below 16383 it is also not taken for the end of the list, as a plain 0 would be.
constexpr uint16_t kCompactNoRows = 0x3FFF;
// Rows are stored as 16384 - y, which puts them at the top of the 14-bit range while columns count
// up from 0. Row 5 becomes 16379, row 1 becomes 16383; row 0 would need a fifteenth bit.
constexpr int32_t kCompactRowBase = 16384;
constexpr int32_t kCompactMaxX = 16383;

// Command selectors used here.
constexpr uint32_t kCmdListSelector = 0;
// Performed with an id, after which the four cursor commands below are read for that defect's
// type, kind, x and y.
constexpr uint32_t kCmdDefectById = 1;
// Read only after kCmdCursorType was performed with the wanted type; Params::Count keeps that
// order.
constexpr uint32_t kCmdCountByType = 2;
constexpr uint32_t kCmdCursorType = 3;
constexpr uint32_t kCmdCursorKind = 4;
constexpr uint32_t kCmdCursorX = 5;
constexpr uint32_t kCmdCursorY = 6;
constexpr uint32_t kCmdFlags = 17;
// Performed with a list index to make that list current. While it is the selected command,
// image_correction_value_max is taken as the number of lists.
constexpr uint32_t kCmdSelectList = 15;
// The flags are single bits tested with a mask: a value of 5 means generated and custom at once.
constexpr uint32_t kFlagGenerated = 1;
constexpr uint32_t kFlagCustom = 4;

// ---- parameters of the processor ----

struct Params {
  // Borrowed from the caller and not freed here. Params holds no other state: the current list,
  // cursor and selectors live in the processor, so one method's call changes what the next one
  // reads.
  ImageProcessor* stage;

  [[nodiscard]] int32_t Set(const char* name, double value) { return stage->SetParamDouble(name, value); }
  [[nodiscard]] int32_t Get(const char* name, double* value) { return stage->GetParamDouble(name, value); }
  // Parameters travel as doubles. Zero, a negative number, NaN or anything from 4294967296 up
  // becomes 0, and a fraction is cut off, so 7.9 gives 7. A result of 0 therefore means nothing
  // unless the returned code is KVPR_OK as well.
  [[nodiscard]] int32_t GetU32(const char* name, uint32_t* value) {
    double v = 0.0;
    const int32_t result = Get(name, &v);
    *value = v > 0.0 && v < 4294967296.0 ? static_cast<uint32_t>(v) : 0;
    return result;
  }
  // Selects a command and reads its value.
  [[nodiscard]] int32_t Read(uint32_t selector, uint32_t* value) {
    // The selector must be set first, because image_correction_value refers to whichever command
    // was selected last. If selecting fails, the value is left alone instead of being read from
    // the wrong command.
    const int32_t result = Set("image_correction_selector", selector);
    if (result != KVPR_OK) return result;
    return GetU32("image_correction_value", value);
  }
  // Selects a command and performs it with a value.
  [[nodiscard]] int32_t Perform(uint32_t selector, uint32_t value) {
    const int32_t result = Set("image_correction_selector", selector);
    if (result != KVPR_OK) return result;
    return Set("image_correction_value", value);
  }
  // Number of defects of one type in the current list.
  [[nodiscard]] int32_t Count(uint32_t type, uint32_t* count) {
    // Counting moves the processor's cursor to `type`, so a defect chosen earlier has to be chosen
    // again before its fields are read. Defect() does this by performing the id first.
    const int32_t result = Perform(kCmdCursorType, type);
    if (result != KVPR_OK) return result;
    return Read(kCmdCountByType, count);
  }
  // Both selectors decide which stage the Binning* and Decimation* parameters speak of.
  // WriteStageKeys uses 0, 1 and 2 for the stages written as S, F and SW. The setting stays in
  // force until changed again.
  [[nodiscard]] int32_t Selectors(uint32_t binning, uint32_t decimation) {
    const int32_t result = Set("BinningSelector", binning);
    if (result != KVPR_OK) return result;
    return Set("DecimationSelector", decimation);
  }
  // The defect with one id: type, kind, x, y.
  [[nodiscard]] int32_t Defect(uint32_t id, uint32_t* type, uint32_t* kind, int32_t* x, int32_t* y) {
    // x and y are written even after a failed step, then holding 0 or a partial answer, so the
    // code has to be checked before they are used. `kind` may be null for a caller that has no use
    // for it, as in ReadDefects.
    uint32_t ux = 0;
    uint32_t uy = 0;
    int32_t result = Perform(kCmdDefectById, id);
    if (result == KVPR_OK) result = Read(kCmdCursorType, type);
    if (result == KVPR_OK && kind != nullptr) result = Read(kCmdCursorKind, kind);
    if (result == KVPR_OK) result = Read(kCmdCursorX, &ux);
    if (result == KVPR_OK) result = Read(kCmdCursorY, &uy);
    *x = static_cast<int32_t>(ux);
    *y = static_cast<int32_t>(uy);
    return result;
  }
  // True when the list's whole reduction is that of its sensor stage (both
  // selectors 0).
  [[nodiscard]] int32_t SensorStageOnly(bool* only) {
    // The caller must have set both selectors to 0, otherwise the factors belong to another stage.
    // Per axis, the total downsampling is compared with binning * float binning * decimation. With
    // a binning of 2 and the other factors 1, a total of 2 matches, while a total of 4 shows that
    // a later stage reduces too.
    double down_x = 0, down_y = 0, bin_h = 0, bin_v = 0, flt_h = 0, flt_v = 0, dec_h = 0, dec_v = 0;
    int32_t result = Get("DownsamplingX", &down_x);
    if (result == KVPR_OK) result = Get("DownsamplingY", &down_y);
    if (result == KVPR_OK) result = Get("BinningHorizontal", &bin_h);
    if (result == KVPR_OK) result = Get("BinningVertical", &bin_v);
    if (result == KVPR_OK) result = Get("BinningHorizontalFloat", &flt_h);
    if (result == KVPR_OK) result = Get("BinningVerticalFloat", &flt_v);
    if (result == KVPR_OK) result = Get("DecimationHorizontal", &dec_h);
    if (result == KVPR_OK) result = Get("DecimationVertical", &dec_v);
    // Values are compared in whole thousandths, so float differences below that step mostly do not
    // matter. `only` is also written after a failed read, when zeros left on both sides could
    // match, so the result has to be tested first.
    auto whole = [](double v) { return static_cast<int64_t>(v); };
    *only = whole(down_x * 1000.0) == whole(bin_h * flt_h * dec_h * 1000.0) &&
            whole(down_y * 1000.0) == whole(bin_v * flt_v * dec_v * 1000.0);
    return result;
  }
};

// Saves the list index and both selectors; puts them back on Restore.
struct SavedState {
  uint32_t index = 0;
  uint32_t list_count = 0;
  uint32_t binning_selector = 0;
  uint32_t decimation_selector = 0;

  [[nodiscard]] int32_t Save(Params& p, bool selectors) {
    // The order matters: reading the index leaves kCmdSelectList selected, and only then does
    // image_correction_value_max give the number of lists. The index is the highest-level state to
    // keep, since the writers walk through the lists by changing it.
    int32_t result = p.Read(kCmdSelectList, &index);
    if (result == KVPR_OK) result = p.GetU32("image_correction_value_max", &list_count);
    if (result == KVPR_OK && selectors) result = p.GetU32("BinningSelector", &binning_selector);
    if (result == KVPR_OK && selectors) {
      result = p.GetU32("DecimationSelector", &decimation_selector);
    }
    return result;
  }
  [[nodiscard]] int32_t Restore(Params& p, bool selectors) {
    // The selectors are put back even if the list index could not be, so one failure does not
    // leave both changed. The first error is the one returned. `selectors` must have the value
    // given to Save, or the zeros of the unsaved fields would be set.
    int32_t result = p.Perform(kCmdSelectList, index);
    if (selectors) {
      const int32_t selected = p.Selectors(binning_selector, decimation_selector);
      if (result == KVPR_OK) result = selected;
    }
    return result;
  }
};

// ---- text output ----

// A growing text: capacity - kTextReserve is never passed. With
// `next_mib` growth goes to the next whole MiB; otherwise by one more
// block of `blocks` (0: no growth).
class TextOut {
 public:
  // Takes the address of the caller's pointer because growing can move the block; the caller then
  // sees the new address without any further step. The block stays owned by the caller, and it
  // must come from malloc if growth is possible.
  TextOut(char** buffer, uint32_t capacity, uint32_t blocks, bool next_mib)
      : buffer_(buffer), capacity_(capacity), blocks_(blocks), next_mib_(next_mib) {}

  [[nodiscard]] uint32_t length() const { return length_; }
  // Callers compare this with the capacity they passed in to learn whether the buffer has grown.
  [[nodiscard]] uint32_t capacity() const { return capacity_; }

  [[nodiscard]] int32_t Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    // A first pass without a buffer only measures the piece, so it is written whole or not at all:
    // on any error the length is unchanged and the text before it stays as it was.
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed < 0) return KV_OUT_OF_RANGE;
    const int32_t room = Reserve(static_cast<uint64_t>(needed));
    if (room != KV_OK) return room;
    // The first pass used up the argument list, so it is started again. *buffer_ is read only now,
    // after Reserve, which may have moved it. The NUL fits in the reserved bytes and is not
    // counted in length_, so the next piece overwrites it.
    va_start(args, format);
    std::vsnprintf(*buffer_ + length_, capacity_ - length_, format, args);
    va_end(args);
    length_ += static_cast<uint32_t>(needed);
    return KV_OK;
  }

 private:
  // Grows until `piece` more bytes leave kTextReserve free.
  [[nodiscard]] int32_t Reserve(uint64_t piece) {
    // With a capacity of 160 and 100 bytes written, a piece of 28 still fits (100 + 28 + 32 = 160)
    // and one of 29 makes the buffer grow. The sum is done in 64 bits so that it cannot wrap.
    while (uint64_t{length_} + piece + kTextReserve > capacity_) {
      uint64_t grown = 0;
      if (next_mib_) {
        // Rounds up to the next MiB boundary and always moves on: 3000 bytes become 1 MiB, exactly
        // 1 MiB becomes 2 MiB.
        grown = (uint64_t{capacity_} / kMiB + 1) * kMiB;
      } else {
        if (blocks_ == 0) return KV_OUT_OF_RANGE;
        // The new size follows from the block count and not from capacity_: a caller that passes 1
        // gets 2 MiB at the first growth and 3 MiB at the second.
        grown = uint64_t{blocks_ + 1} * kMiB;
      }
      // capacity_ and the callers' sizes are 32-bit, so a block of 4 GiB or more could not be
      // described.
      if (grown > 0xFFFFFFFFull) return KV_MEMORY_ALLOCATION;
      char* moved = static_cast<char*>(std::realloc(*buffer_, static_cast<size_t>(grown)));
      // When realloc fails the old block is still valid, and *buffer_ still points to it, so the
      // caller can free it as usual.
      if (moved == nullptr) return KV_MEMORY_ALLOCATION;
      *buffer_ = moved;
      capacity_ = static_cast<uint32_t>(grown);
      if (!next_mib_) ++blocks_;
    }
    return KV_OK;
  }

  char** buffer_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  uint32_t blocks_;
  bool next_mib_;
};

// ---- the text writer ----

struct StageKeyOut {
  // Appended to the stage prefix to form the key: "SW" and "BinHor" give SWBinHor.
  const char* suffix;
  const char* param;
  // True for factors with a fractional part, which are written scaled; the rest are written as
  // plain whole numbers.
  bool is_float;
};

// The order here is the order of the lines in the text. Each parameter is read once per stage, so
// an added row appears in the S, F and SW blocks alike.
constexpr StageKeyOut kStageKeysOut[] = {
    {"BinHor", "BinningHorizontal", false},
    {"BinHorFlt", "BinningHorizontalFloat", true},
    {"BinHorPat", "BinningHorizontalPattern", false},
    {"BinVer", "BinningVertical", false},
    {"BinVerFlt", "BinningVerticalFloat", true},
    {"BinVerPat", "BinningVerticalPattern", false},
    {"DecHor", "DecimationHorizontal", false},
    {"DecHorPat", "DecimationHorizontalPattern", false},
    {"DecVer", "DecimationVertical", false},
    {"DecVerPat", "DecimationVerticalPattern", false},
    {"SubHorOr", "SubsamplingHorizontalOrder", false},
    {"SubVerOr", "SubsamplingVerticalOrder", false},
};

[[nodiscard]] int32_t WriteStageKeys(Params& p, TextOut& out, const char* prefix, uint32_t selector) {
  // The selectors stay at this stage afterwards; WriteLists sets them back to 0 before it looks at
  // the next list. Parameter and text results share one variable here and in the callers, which
  // works only while KV_OK and KVPR_OK are the same value.
  int32_t result = p.Selectors(selector, selector);
  for (const StageKeyOut& key : kStageKeysOut) {
    if (result != KVPR_OK) return result;
    double value = 0.0;
    result = p.Get(key.param, &value);
    if (result != KVPR_OK) return result;
    // The float factor is written times 10000 as a whole number.
    const int64_t whole = key.is_float ? static_cast<int64_t>(value * kBplFloatScale + 0.5)
                                       : static_cast<int64_t>(value);
    // A float binning factor of 1.5 is written as 15000; the 0.5 added above rounds it to the
    // nearest whole number, so a product just under 15000 does not become 14999.
    result = out.Add("%s%s=%d\n", prefix, key.suffix, static_cast<int32_t>(whole));
  }
  return result;
}

[[nodiscard]] int32_t WriteHeader(TextOut& out, const char* model, const char* serial, const char* version) {
  int32_t result = out.Add("%s=%d\n", "FileFormat", 2);
  if (result == KV_OK) result = out.Add("%s=%s\n", "Contetn", "SensorDefectsCorrection");
  // A null model, version or serial leaves out its line instead of writing an empty value.
  if (result == KV_OK && model != nullptr) result = out.Add("%s=%s\n", "Camera_model", model);
  const time_t now = std::time(nullptr);
  struct tm local {};
  // The time is local, not UTC. If it cannot be converted, the date and time lines are left out
  // and the rest of the header is still written.
  const bool have_time = localtime_r(&now, &local) != nullptr;
  char text[64];
  if (result == KV_OK && have_time && std::strftime(text, sizeof(text), "%Y.%m.%d", &local) != 0) {
    result = out.Add("%s=%s\n", "Creation_date", text);
  }
  if (result == KV_OK && have_time && std::strftime(text, sizeof(text), "%H:%M:%S", &local) != 0) {
    result = out.Add("%s=%s\n", "Creation_time", text);
  }
  if (result == KV_OK) result = out.Add("%s=%s\n", "Creation_tool", "kvApi");
  if (result == KV_OK && version != nullptr) {
    result = out.Add("%s=%s\n", "Creation_tool_version", version);
  }
  if (result == KV_OK && serial != nullptr) {
    result = out.Add("%s=%s\n", "Camera_Serial_Sumber", serial);
  }
  return result;
}

// Indexed by [type][kind]: type 1 with kind 2 gives HC. The first letter tells the kind and the
// second the type. kSections below is indexed by the same type, so the two tables must stay in
// step.
const char* const kDefectKeys[3][3] = {
    {"DP", "BP", "HP"},
    {"DC", "BC", "HC"},
    {"DR", "BR", "HR"},
};
const char* const kSections[3] = {"[Points]", "[Columns]", "[Rows]"};

// One list block: header keys, then the defects in id order.
[[nodiscard]] int32_t WriteList(Params& p, TextOut& out, bool factory, uint32_t items) {
  // Expects the list to be current and `items` to be its number of defects, because ids from 0 to
  // items - 1 are asked for.
  uint32_t width = 0, height = 0, taps = 0, azc_x = 0, azc_y = 0, mosaic = 0;
  int32_t result = p.GetU32("ImageWidthFull", &width);
  if (result == KVPR_OK) result = p.GetU32("ImageHeightFull", &height);
  if (result != KVPR_OK) return result;
  result = out.Add("\n[Mode]\n");
  if (result == KV_OK) result = out.Add("%s=%d\n", "ItemsCount", static_cast<int32_t>(items));
  if (result == KV_OK) result = out.Add("%s=%d\n", "W", static_cast<int32_t>(width));
  if (result == KV_OK) result = out.Add("%s=%d\n", "H", static_cast<int32_t>(height));
  if (result == KV_OK) result = WriteStageKeys(p, out, "S", 0);
  // A factory list gets only the S block. This loses nothing, since WriteLists passes on only
  // those factory lists whose whole reduction is that of the sensor stage.
  if (result == KV_OK && !factory) result = WriteStageKeys(p, out, "F", 1);
  if (result == KV_OK && !factory) result = WriteStageKeys(p, out, "SW", 2);
  if (result == KV_OK) result = p.GetU32("ProcessInputNumberImageTaps", &taps);
  if (result == KV_OK) result = p.GetU32("BadPixelsCorrectionAbsoluteOffsetX", &azc_x);
  if (result == KV_OK) result = p.GetU32("BadPixelsCorrectionAbsoluteOffsetY", &azc_y);
  if (result == KV_OK) result = p.GetU32("ProcessInputImageColorMosaic", &mosaic);
  if (result == KV_OK) result = out.Add("%s=%d\n", "Taps", static_cast<int32_t>(taps));
  if (result == KV_OK) {
    result = out.Add("%s=%d,%d\n", "AZC", static_cast<int32_t>(azc_x), static_cast<int32_t>(azc_y));
  }
  if (result == KV_OK) result = out.Add("%s=%d\n", "ClrMsc", static_cast<int32_t>(mosaic));
  // No defect has this type, so the first one written opens its section. A heading is written
  // whenever the type changes, which gives one section per type as long as the ids are grouped by
  // type.
  uint32_t last_type = 0xFFFFFFFFu;
  for (uint32_t id = 0; id < items && result == KV_OK; ++id) {
    uint32_t type = 0, kind = 0;
    int32_t x = 0, y = 0;
    result = p.Defect(id, &type, &kind, &x, &y);
    if (result != KVPR_OK) break;
    // Guards the two tables against an index beyond 2. A defect skipped here has already been
    // counted in ItemsCount.
    if (type > kBplTypeRow || kind > 2) continue;
    if (type != last_type) {
      result = out.Add("\n%s\n", kSections[type]);
      last_type = type;
      if (result != KV_OK) break;
    }
    const char* key = kDefectKeys[type][kind];
    if (type == kBplTypePoint) {
      // A point needs both coordinates. A column or row below has just one number: x for a column,
      // y for a row.
      result = out.Add("%s=%d,%d\n", key, x, y);
    } else {
      result = out.Add("%s=%d\n", key, type == kBplTypeColumn ? x : y);
    }
  }
  return result;
}

[[nodiscard]] int32_t WriteLists(Params& p, TextOut& out, const SavedState& saved, uint32_t list_selector,
                   const char* model, const char* serial, const char* version,
                   bool include_generated) {
  const uint32_t lists = saved.list_count;
  if (lists == 0) return KV_OK;
  // The header comes before the lists are examined, so it is written even when none of them passes
  // the tests below.
  int32_t result = WriteHeader(out, model, serial, version);
  const bool factory = list_selector == kBplSelectorFactory;
  for (uint32_t i = 0; i < lists && result == KV_OK; ++i) {
    result = p.Perform(kCmdSelectList, i);
    uint32_t selector = 0, flags = 0;
    if (result == KVPR_OK) result = p.Read(kCmdListSelector, &selector);
    // On an error `continue` also ends the loop, because the loop condition tests the result; the
    // error is then returned.
    if (result != KVPR_OK || selector != list_selector) continue;
    result = p.Read(kCmdFlags, &flags);
    if (result != KVPR_OK) break;
    // Generated lists are written only on request, custom ones in no case.
    if ((flags & kFlagGenerated) != 0 && !include_generated) continue;
    if ((flags & kFlagCustom) != 0) continue;
    // WriteStageKeys may have left the selectors at 2 for the previous list, and SensorStageOnly
    // needs them at 0.
    result = p.Selectors(0, 0);
    if (result != KVPR_OK) break;
    if (factory) {
      bool only = false;
      result = p.SensorStageOnly(&only);
      if (result != KVPR_OK) break;
      if (!only) continue;
    }
    uint32_t points = 0, columns = 0, rows = 0;
    result = p.Count(kBplTypePoint, &points);
    if (result == KVPR_OK) result = p.Count(kBplTypeColumn, &columns);
    if (result == KVPR_OK) result = p.Count(kBplTypeRow, &rows);
    if (result != KVPR_OK) break;
    const uint32_t items = points + columns + rows;
    // A list without defects gets no [Mode] block.
    if (items == 0) continue;
    result = WriteList(p, out, factory, items);
  }
  return result;
}

}  // namespace

int32_t CreateDefectCorrectionFile(char** buffer, ImageProcessor* processor, uint32_t* size,
                                   uint32_t list_selector, const char* camera_model,
                                   const char* serial, const char* tool_version,
                                   bool include_generated, uint32_t mib_blocks) {
  // *buffer must already exist, even if it may grow later, and must hold at least the 32 reserved
  // bytes.
  if (size == nullptr || *size < kTextReserve || buffer == nullptr || *buffer == nullptr) {
    return KV_OUT_OF_RANGE;
  }
  if (list_selector == kBplSelectorInCamera) {
    // The compact form cannot grow the buffer and has no header, so the model, serial, version,
    // generated and block arguments have no effect here.
    return CreateDefectCorrectionFileBinary(reinterpret_cast<uint8_t*>(*buffer), processor, size);
  }
  BPL_ENV* env = BPL_GetEnv(processor);
  if (env == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  TextOut out(buffer, *size, mib_blocks, false);
  (*buffer)[0] = '\0';
  if (env->list_count == 0) {  // no list at all: an empty text
    *size = 0;
    return KV_OK;
  }
  Params p{processor};
  SavedState saved;
  // From here on there is no early return, so that Restore runs whatever the writers answer. The
  // walk changes the current list and both selectors, which other clients of the processor share.
  int32_t result = saved.Save(p, true);
  if (result == KVPR_OK) {
    result = WriteLists(p, out, saved, list_selector, camera_model, serial, tool_version,
                        include_generated);
  }
  const int32_t restored = saved.Restore(p, true);
  // An error from writing takes precedence over one from restoring. The length is set in both
  // cases, so after an error it covers the part of the text that was completed.
  if (result == KV_OK) result = restored;
  *size = out.length();
  return result;
}

// ---- the compact form ----

namespace {

struct Point {
  int32_t x;
  int32_t y;
};

// Arrays of one list's defects, from malloc.
struct Defects {
  // The destructor frees the arrays, so ReadDefects may return at any point without cleaning up.
  // Pass this struct by pointer or reference only: a copy would free the same arrays twice.
  int32_t* columns = nullptr;
  int32_t* rows = nullptr;
  Point* points = nullptr;
  uint32_t column_count = 0;
  uint32_t row_count = 0;
  uint32_t point_count = 0;

  ~Defects() {
    std::free(columns);
    std::free(rows);
    std::free(points);
  }
};

// True when the compact form can hold the defect: it tells a row or a point
// row from a column only by the code's value being above the width.
[[nodiscard]] bool ColumnFits(int32_t x, int32_t width) { return x >= 0 && x <= width && x <= kCompactMaxX; }
// Ensures that 16384 - y is above the width. For a width of 4096 the last row that fits is 12287,
// coded as 4097; row 12288 would become 4096 and be read back as a column. The lower limit keeps
// the code within 14 bits.
[[nodiscard]] bool RowFits(int32_t y, int32_t width) { return y >= 1 && y < kCompactRowBase - width; }

[[nodiscard]] int32_t ReadDefects(Params& p, uint32_t total, int32_t width, Defects* d) {
  // Each array has room for the whole list, since the defects may all be of one type. The extra
  // element keeps the request above zero bytes.
  d->columns = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (total + 1)));
  d->rows = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (total + 1)));
  d->points = static_cast<Point*>(std::malloc(sizeof(Point) * (total + 1)));
  if (d->columns == nullptr || d->rows == nullptr || d->points == nullptr) {
    return KV_MEMORY_ALLOCATION;
  }
  for (uint32_t id = 0; id < total; ++id) {
    uint32_t type = 0;
    int32_t x = 0, y = 0;
    // The kind is not asked for because the compact form has no place for it. DecodeWords
    // therefore writes the H keys for everything, whatever kind the defect had before.
    const int32_t result = p.Defect(id, &type, nullptr, &x, &y);
    if (result != KVPR_OK) return result;
    if (type == kBplTypeColumn) {
      // One defect that cannot be coded fails the whole conversion, rather than giving the camera
      // a list that silently lacks it.
      if (!ColumnFits(x, width)) {
        KV_LOG(KV_DL_ERROR,
               "CreateDefectCorrectionFileBinary: column %d cannot be stored in the compact "
               "list\n",
               x);
        return KV_OUT_OF_RANGE;
      }
      d->columns[d->column_count++] = x;
    } else if (type == kBplTypeRow) {
      if (!RowFits(y, width)) {
        KV_LOG(KV_DL_ERROR,
               "CreateDefectCorrectionFileBinary: row %d cannot be stored in the compact list\n",
               y);
        return KV_OUT_OF_RANGE;
      }
      d->rows[d->row_count++] = y;
    } else if (type == kBplTypePoint) {
      // Only the y of a point has to be told apart from a column. Its x is read inside an open
      // point row, where the width plays no part, so 14 bits are its only limit.
      if (!RowFits(y, width) || x < 0 || x > kCompactMaxX) {
        KV_LOG(KV_DL_ERROR,
               "CreateDefectCorrectionFileBinary: point %d,%d cannot be stored in the compact "
               "list\n",
               x, y);
        return KV_OUT_OF_RANGE;
      }
      d->points[d->point_count++] = Point{x, y};
    }
  }
  return KVPR_OK;
}

// Encodes one list's defects from word 1; the number of words written,
// word 0 and the final 0 included.
[[nodiscard]] uint32_t EncodeList(Defects& d, uint16_t* work) {
  // Word 0 is filled in last, when the count is known. The top two bits of a code hold the group
  // size (0x4000 one, 0x8000 two, 0xC000 three) and the low 14 bits the first position.
  uint32_t pos = 1;
  // Columns: groups of up to three adjacent ones, at most 16 words.
  const uint32_t columns = std::min(d.column_count, kCompactMaxWords);
  // Sorting puts neighbours side by side for grouping: 9, 5, 7, 6 becomes 5, 6, 7, 9 and is stored
  // as 0xC005 and 0x4009. A duplicate is not a neighbour and takes a code of its own. Columns left
  // after 16 words are dropped without an error.
  std::sort(d.columns, d.columns + columns);
  for (uint32_t i = 0, words = 0; i < columns && words < kCompactMaxColumnWords; ++words) {
    const int32_t x = d.columns[i];
    const bool second = i + 1 < columns && d.columns[i + 1] == x + 1;
    const bool third = second && i + 2 < columns && d.columns[i + 2] == x + 2;
    const uint16_t m = third ? 0xC000 : second ? 0x8000 : 0x4000;
    work[pos++] = static_cast<uint16_t>(x | m);
    i += third ? 3 : second ? 2 : 1;
  }
  // Rows: pairs of adjacent ones.
  if (d.row_count > 0) {
    // Leaves room for one word per row in the worst case, plus the final 0 within the 4096 words.
    const uint32_t rows = std::min(d.row_count, kCompactMaxWords - 1 - pos);
    std::sort(d.rows, d.rows + rows);
    for (uint32_t i = 0; i < rows;) {
      const int32_t y = d.rows[i];
      // Rows go in pairs at most, unlike columns and points: above the width, a top value of 3
      // already means the start of a point row. Rows 5 and 6 become 16379 with 0x8000.
      const bool pair = i + 1 < rows && d.rows[i + 1] == y + 1;
      work[pos++] = static_cast<uint16_t>((kCompactRowBase - y) | (pair ? 0x8000 : 0x4000));
      i += pair ? 2 : 1;
    }
  }
  // Points: rows of up to three adjacent points per code.
  if (d.point_count > 0 && pos <= kCompactMaxWords - 4) {
    const uint32_t points = std::min(d.point_count, kCompactMaxWords - 1 - pos);
    // Sorted by y and then x, so that the points of one row follow each other and share a single
    // opening code.
    std::sort(d.points, d.points + points, [](const Point& a, const Point& b) {
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    bool row_open = false;
    // One round writes at most three words: the row's opening, a group and the closing 0. Starting
    // at 4092 or below leaves index 4095 for the final 0. If the limit stops the loop inside a
    // row, that final 0 closes it.
    for (uint32_t i = 0; i < points && pos <= kCompactMaxWords - 4;) {
      const Point& first = d.points[i];
      if (!row_open) {
        // Points 10,5, 11,5 and 20,5 give 0xFFFB for row 5, then 0x800A for x 10 and 11, 0x4014
        // for x 20, and 0 to close the row. With word 0 and the final 0 that makes 6 words.
        work[pos++] = static_cast<uint16_t>((kCompactRowBase - first.y) | 0xC000);
        row_open = true;
      }
      auto next_is = [&](uint32_t k, int32_t x) {
        return i + k < points && d.points[i + k].y == first.y && d.points[i + k].x == x;
      };
      const bool second = next_is(1, first.x + 1);
      const bool third = second && next_is(2, first.x + 2);
      const uint16_t m = third ? 0xC000 : second ? 0x8000 : 0x4000;
      work[pos++] = static_cast<uint16_t>(first.x | m);
      i += third ? 3 : second ? 2 : 1;
      if (i < points && d.points[i].y == first.y) continue;
      // Without this 0 the next row's opening code would be read as three more points of this row.
      work[pos++] = 0;
      row_open = false;
    }
  }
  if (d.column_count > 0 && d.row_count == 0 && d.point_count == 0) work[pos++] = kCompactNoRows;
  work[pos++] = 0;
  // The count includes this word and the final 0; DecodeWords uses it as its end.
  work[0] = static_cast<uint16_t>(pos);
  return pos;
}

// Each list that qualifies is encoded from word 1 again, so the last one with defects is what
// remains in `work`. If none qualifies, *words stays 0 and the caller reports 0 bytes.
[[nodiscard]] int32_t EncodeLists(Params& p, const SavedState& saved, uint16_t* work, uint32_t* words) {
  int32_t result = KVPR_OK;
  for (uint32_t i = 0; i < saved.list_count; ++i) {
    result = p.Perform(kCmdSelectList, i);
    uint32_t selector = 0, flags = 0;
    if (result == KVPR_OK) result = p.Read(kCmdListSelector, &selector);
    if (result != KVPR_OK) return result;
    if (selector != kBplSelectorInCamera) continue;
    result = p.Read(kCmdFlags, &flags);
    if (result != KVPR_OK) return result;
    // Generated and custom lists are both passed over; unlike in the text writer, no argument lets
    // the generated ones in.
    if ((flags & (kFlagGenerated | kFlagCustom)) != 0) continue;
    result = p.Selectors(0, 0);
    bool only = false;
    if (result == KVPR_OK) result = p.SensorStageOnly(&only);
    if (result != KVPR_OK) return result;
    // The compact form has no stage keys, so a list that depends on a later reduction could not be
    // described in it.
    if (!only) continue;
    uint32_t points = 0, columns = 0, rows = 0, width = 0;
    result = p.Count(kBplTypePoint, &points);
    if (result == KVPR_OK) result = p.Count(kBplTypeColumn, &columns);
    if (result == KVPR_OK) result = p.Count(kBplTypeRow, &rows);
    if (result == KVPR_OK) result = p.GetU32("ImageWidthFull", &width);
    if (result != KVPR_OK) return result;
    const uint64_t total = uint64_t{points} + columns + rows;
    if (total == 0) {
      // A list without defects after one with: one more 0 word.
      if (*words > 0 && *words < kCompactMaxWords) {
        work[(*words)++] = 0;
        // Word 0 has to follow, or the added word would lie outside the declared length.
        work[0] = static_cast<uint16_t>(*words);
      }
      continue;
    }
    Defects d;
    result = ReadDefects(p, static_cast<uint32_t>(total), static_cast<int32_t>(width), &d);
    if (result != KVPR_OK) return result;
    *words = EncodeList(d, work);
  }
  return KVPR_OK;
}

}  // namespace

int32_t CreateDefectCorrectionFileBinary(uint8_t* buffer, ImageProcessor* processor,
                                         uint32_t* size) {
  if (size == nullptr || buffer == nullptr || *size < kTextReserve) return KV_OUT_OF_RANGE;
  if (BPL_GetEnv(processor) == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  // Encoding goes to a separate area, so the caller's buffer is written only once the result is
  // complete and known to fit. After an error it is untouched and *size is 0.
  uint16_t* work = static_cast<uint16_t*>(std::calloc(kCompactWorkWords, sizeof(uint16_t)));
  if (work == nullptr) return KV_MEMORY_ALLOCATION;
  Params p{processor};
  SavedState saved;
  uint32_t words = 0;
  int32_t result = saved.Save(p, false);
  if (result == KVPR_OK) result = EncodeLists(p, saved, work, &words);
  const int32_t restored = saved.Restore(p, false);
  if (result == KVPR_OK) result = restored;
  // At most 4096 words are produced, so 8192 bytes are enough for any list; a smaller buffer works
  // if the list is short.
  if (result == KVPR_OK && uint64_t{words} * 2 > *size) result = KV_OUT_OF_RANGE;
  if (result != KVPR_OK) {
    *size = 0;
  } else {
    for (uint32_t i = 0; i < words; ++i) {
      // The low byte comes first whatever the machine's byte order: 0x800A is stored as 0A 80. The
      // conversion back to text joins the bytes the same way.
      buffer[2 * i] = static_cast<uint8_t>(work[i] & 0xFF);
      buffer[2 * i + 1] = static_cast<uint8_t>(work[i] >> 8);
    }
    *size = words * 2;
  }
  std::free(work);
  return result;
}

namespace {

[[nodiscard]] int32_t WriteFixedMode(TextOut& out, uint16_t width, uint16_t height, int32_t azc_x,
                       int32_t azc_y) {
  struct Line {
    const char* key;
    int32_t value;
  };
  // The compact form does not record any reduction, so each stage is written as neutral: whole
  // factors of 1, and float factors of 10000, which is 1.0 in the scaled form used by
  // WriteStageKeys.
  const Line lines[] = {
      {"W", width},           {"H", height},           {"SBinHor", 1},
      {"SBinHorFlt", 10000},  {"SBinVer", 1},          {"SBinVerFlt", 10000},
      {"SDecHor", 1},         {"SDecVer", 1},          {"FBinHor", 1},
      {"FBinHorFlt", 10000},  {"FBinVer", 1},          {"FBinVerFlt", 10000},
      {"FDecHor", 1},         {"FDecVer", 1},          {"SWBinHor", 1},
      {"SWBinHorFlt", 10000}, {"SWBinVer", 1},         {"SWBinVerFlt", 10000},
      {"SWDecHor", 1},        {"SWDecVer", 1},         {"Taps", 1},
  };
  int32_t result = out.Add("\n[Mode]\n");
  for (const Line& line : lines) {
    if (result != KV_OK) return result;
    result = out.Add("%s=%d\n", line.key, line.value);
  }
  if (result == KV_OK) result = out.Add("%s=%d,%d\n", "AZC", azc_x, azc_y);
  if (result == KV_OK) result = out.Add("%s=%d\n", "ClrMsc", 0);
  return result;
}

[[nodiscard]] int32_t DecodeWords(TextOut& out, const uint16_t* words, uint32_t count, uint16_t width) {
  // An empty list has no word 0 to read; the text then ends after the [Mode] block.
  if (count == 0) return KV_OK;
  const uint16_t declared = words[0];
  bool point_row = false;
  int32_t row_y = 0;
  int32_t result = KV_OK;
  // The declared length comes from the data, so the number of words really present limits the loop
  // as well. Word 0 itself is skipped.
  for (uint16_t i = 1; i < declared && i < count && result == KV_OK; ++i) {
    const uint16_t code = words[i];
    const int32_t v = code & 0x3FFF;
    // m is the number of adjacent defects in the code, and the loops below repeat it as v, v + 1
    // and so on. 0x800A has v = 10 and m = 2.
    const int32_t m = code >> 14;
    // Must be tested before the width: inside a point row v is an x position, and a small one
    // would otherwise be written as a column.
    if (point_row) {
      if (m == 0) {
        point_row = false;
        continue;
      }
      for (int32_t k = 0; k < m && result == KV_OK; ++k) {
        result = out.Add("%s=%d,%d\n", "HP", v + k, row_y);
      }
      continue;
    }
    // `width` must be the one the list was encoded for, since it alone separates columns from
    // rows. With a width of 1000, 0x4009 is column 9, while 0xBFFB (v = 16379, m = 2) gives rows 5
    // and 6.
    if (v <= width) {
      if (m == 0) {
        KV_LOG(KV_DL_WARNING,
               "CreateDefectCorrectionFileFromBorinFormat warning: end of parsing on first zero "
               "code found\n");
        // The final 0 that EncodeList writes ends the loop here, so the warning also appears for a
        // complete list.
        break;
      }
      for (int32_t k = 0; k < m && result == KV_OK; ++k) result = out.Add("%s=%d\n", "HC", v + k);
    } else if (m == 3) {
      // Writes nothing yet: the codes up to the next 0 supply the x positions for this y. 0xFFFB
      // opens row 16384 - 16379 = 5.
      point_row = true;
      row_y = kCompactRowBase - v;
    } else {
      for (int32_t k = 0; k < m && result == KV_OK; ++k) {
        result = out.Add("%s=%d\n", "HR", kCompactRowBase - v + k);
      }
    }
  }
  return result;
}

}  // namespace

int32_t CreateDefectCorrectionFileFromBorinFormat(uint8_t** buffer, uint32_t* length,
                                                  uint16_t width, uint16_t height, int32_t azc_x,
                                                  int32_t azc_y) {
  if (buffer == nullptr || length == nullptr) return KV_INVALID_PIXEL_LIST;
  const uint8_t* bytes = *buffer;
  // Only whole words the given length holds; an odd last byte is ignored.
  const uint32_t count = bytes != nullptr ? *length / 2 : 0;
  // A first word with all bits set is refused before anything is changed, so the caller's buffer
  // keeps its content.
  if (count > 0 && (bytes[0] | (bytes[1] << 8)) == 0xFFFF) return KV_INVALID_PIXEL_LIST;
  uint16_t* words = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (count + 1)));
  if (words == nullptr) return KV_MEMORY_ALLOCATION;
  // The codes are copied out first because the text is written over the same buffer from its
  // start.
  for (uint32_t i = 0; i < count; ++i) {
    words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  char** text = reinterpret_cast<char**>(buffer);
  // Growth goes to the next whole MiB, because the starting capacity is just the size of the list.
  // A list of 12 bytes cannot hold even the first line with its reserve, so the buffer becomes 1
  // MiB at once. With a null *buffer the capacity is 0 and the first growth allocates it.
  TextOut out(text, bytes != nullptr ? *length : 0, 0, true);
  int32_t result = WriteFixedMode(out, width, height, azc_x, azc_y);
  if (result == KV_OK) result = DecodeWords(out, words, count, width);
  std::free(words);
  // Done before the result is looked at, so *length matches the block even if a later step failed.
  // It holds the capacity and not the text length; the end of the text is found by its NUL.
  if (out.capacity() != (bytes != nullptr ? *length : 0)) *length = out.capacity();
  if (result != KV_OK) return result;
  return KV_OK;
}
