// The key=value reader and the interpreter of defect-list texts handed to
// the bad-pixel correction processor as its BadPixelsCorrection parameter.
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "platform/kv_log.h"

// ---- the reader ----

namespace {

[[nodiscard]] bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one "%d" from *cursor (leading white space skipped, optional sign,
// at least one digit); the value is limited to the 32-bit range.
[[nodiscard]] bool ReadInt(const char** cursor, int32_t* result) {
  const char* p = *cursor;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value <= 0x80000000ll) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  *result = static_cast<int32_t>(value);
  *cursor = p;
  return true;
}

}  // namespace

void KeyValueReaderStart(KeyValueReader* reader, const char* text, size_t length) {
  reader->text = text;
  reader->length = text != nullptr ? length : 0;
  reader->position = text;
  std::memset(&reader->entry, 0, sizeof(reader->entry));
}

int32_t ParseKeyValueLine(KeyValueReader* reader) {
  KeyValueEntry& entry = reader->entry;
  std::memset(&entry, 0, sizeof(entry));
  const char* position = reader->position;
  if (position == nullptr || reader->text == nullptr) return kKeyValueEnd;
  const char* end = reader->text + reader->length;
  if (position >= end || *position == '\0') return kKeyValueEnd;
  const size_t left = static_cast<size_t>(end - position);
  const void* newline = std::memchr(position, '\n', left);
  if (newline == nullptr) return kKeyValueEnd;
  const size_t line_length = static_cast<size_t>(static_cast<const char*>(newline) - position);
  if (line_length >= kKeyValueTextMax) return kKeyValueEnd;
  // A NUL inside the line ends the text there.
  if (std::memchr(position, '\0', line_length) != nullptr) return kKeyValueEnd;
  char line[kKeyValueTextMax + 1];
  std::memcpy(line, position, line_length);
  line[line_length] = '\0';
  reader->position = static_cast<const char*>(newline) + 1;

  if (line[0] == '=') return kKeyValueNoKey;
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) {
    std::memcpy(entry.key, line, line_length + 1);
    return kKeyValueEntry;
  }
  const size_t key_length = static_cast<size_t>(equals - line);
  std::memcpy(entry.key, line, key_length);
  entry.key[key_length] = '\0';
  const size_t value_length = line_length - key_length - 1;
  std::memcpy(entry.value, equals + 1, value_length + 1);

  const char* cursor = entry.value;
  if (ReadInt(&cursor, &entry.x)) {
    if (*cursor == ',') {
      ++cursor;
      if (ReadInt(&cursor, &entry.y)) entry.coordinate = 1;
    }
  }
  return kKeyValueEntry;
}

KeyValueReader* KeyValueReaderCreate() {
  return static_cast<KeyValueReader*>(std::calloc(1, sizeof(KeyValueReader)));
}

void KeyValueReaderDestroy(KeyValueReader* reader) { std::free(reader); }

// ---- the interpreter ----

namespace {

// What a stage key sets: the selector (binning or decimation) the key's
// row names, and one parameter, a whole number or a float factor (the text
// value over kBplFloatScale). `factor` names a binning or decimation factor,
// which must be 1 or more: below 1 it would divide by zero in the mode size.
using Params = ImageProcessorParams;

struct StageField {
  uint32_t Params::*selector;
  uint32_t Params::*number;  // null for a float factor
  double Params::*real;      // null for a whole number
  const char* factor;        // null for a field without a range
};

constexpr StageField WholeField(uint32_t Params::*selector, uint32_t Params::*number,
                                const char* factor = nullptr) {
  return {selector, number, nullptr, factor};
}

constexpr StageField FloatFactorField(uint32_t Params::*selector, double Params::*real,
                                      const char* factor) {
  return {selector, nullptr, real, factor};
}

constexpr uint32_t Params::*kBinning = &Params::BinningSelector;
constexpr uint32_t Params::*kDecimation = &Params::DecimationSelector;
constexpr StageField kBinH = WholeField(kBinning, &Params::BinningHorizontal, "BinningHorizontal");
constexpr StageField kBinHFloat =
    FloatFactorField(kBinning, &Params::BinningHorizontalFloat, "BinningHorizontalFloat");
constexpr StageField kBinHPattern = WholeField(kBinning, &Params::BinningHorizontalPattern);
constexpr StageField kBinV = WholeField(kBinning, &Params::BinningVertical, "BinningVertical");
constexpr StageField kBinVFloat =
    FloatFactorField(kBinning, &Params::BinningVerticalFloat, "BinningVerticalFloat");
constexpr StageField kBinVPattern = WholeField(kBinning, &Params::BinningVerticalPattern);
constexpr StageField kDecH =
    WholeField(kDecimation, &Params::DecimationHorizontal, "DecimationHorizontal");
constexpr StageField kDecHPattern = WholeField(kDecimation, &Params::DecimationHorizontalPattern);
constexpr StageField kDecV =
    WholeField(kDecimation, &Params::DecimationVertical, "DecimationVertical");
constexpr StageField kDecVPattern = WholeField(kDecimation, &Params::DecimationVerticalPattern);
constexpr StageField kSubHOrder = WholeField(kDecimation, &Params::SubsamplingHorizontalOrder);
constexpr StageField kSubVOrder = WholeField(kDecimation, &Params::SubsamplingVerticalOrder);

struct StageKey {
  const char* key;
  const StageField* field;
  uint32_t selector;  // binning or decimation selector value
};

constexpr StageKey kStageKeys[] = {
    {"SBinHor", &kBinH, 0},
    {"BinHor", &kBinH, 0},
    {"FBinHor", &kBinH, 1},
    {"SWBinHor", &kBinH, 2},
    {"SBinHorFlt", &kBinHFloat, 0},
    {"FBinHorFlt", &kBinHFloat, 1},
    {"SWBinHorFlt", &kBinHFloat, 2},
    {"SBinHorPat", &kBinHPattern, 0},
    {"FBinHorPat", &kBinHPattern, 1},
    {"SWBinHorPat", &kBinHPattern, 2},
    {"SBinVer", &kBinV, 0},
    {"BinVer", &kBinV, 0},
    {"BinVert", &kBinV, 0},
    {"FBinVer", &kBinV, 1},
    {"SWBinVer", &kBinV, 2},
    {"SBinVerFlt", &kBinVFloat, 0},
    {"FBinVerFlt", &kBinVFloat, 1},
    {"SWBinVerFlt", &kBinVFloat, 2},
    {"SBinVerPat", &kBinVPattern, 0},
    {"FBinVerPat", &kBinVPattern, 1},
    {"SWBinVerPat", &kBinVPattern, 2},
    {"SDecHor", &kDecH, 0},
    {"DecHor", &kDecH, 0},
    {"FDecHor", &kDecH, 1},
    {"SWDecHor", &kDecH, 2},
    {"SDecHorPat", &kDecHPattern, 0},
    {"FDecHorPat", &kDecHPattern, 1},
    {"SWDecHorPat", &kDecHPattern, 2},
    {"SDecVer", &kDecV, 0},
    {"DecVer", &kDecV, 0},
    {"FDecVer", &kDecV, 1},
    {"SWDecVer", &kDecV, 2},
    {"SDecVerPat", &kDecVPattern, 0},
    {"FDecVerPat", &kDecVPattern, 1},
    {"SWDecVerPat", &kDecVPattern, 2},
    {"SSubHorOr", &kSubHOrder, 0},
    {"FSubHorOr", &kSubHOrder, 1},
    {"SWSubHorOr", &kSubHOrder, 2},
    {"SSubVerOr", &kSubVOrder, 0},
    {"FSubVerOr", &kSubVOrder, 1},
    {"SWSubVerOr", &kSubVOrder, 2},
};

const StageKey* FindStageKey(const char* key) {
  for (const StageKey& row : kStageKeys) {
    if (std::strcmp(row.key, key) == 0) return &row;
  }
  return nullptr;
}

// The float factor of a text value (the factor times 10000), in single
// precision as the stage computes it.
double FloatFactor(int32_t x) {
  return static_cast<double>(static_cast<float>(x) / static_cast<float>(kBplFloatScale));
}

[[nodiscard]] int32_t RunStageKey(ImageProcessor* stage, const StageKey& row, int32_t x) {
  ImageProcessorParams& p = stage->params;
  const StageField& field = *row.field;
  if (field.factor != nullptr && x < 1) {
    KV_LOG(KV_DL_FATAL, "DIRI_BadPixelsCorrection: Parameter %s is out of range\n", field.factor);
    return KVPR_INVALID_REQUIREMENTS;
  }
  p.*field.selector = row.selector;
  if (field.number != nullptr) {
    p.*field.number = static_cast<uint32_t>(x);
  } else {
    p.*field.real = FloatFactor(x);
  }
  StoreProcessorParams(stage);
  return KVPR_OK;
}

// "W" and "H": the full-resolution size, 1 to kBplFullSizeMax.
[[nodiscard]] int32_t RunFullSize(ImageProcessor* stage, bool horizontal, int32_t x) {
  if (x < 1 || static_cast<uint32_t>(x) > kBplFullSizeMax) {
    KV_LOG(KV_DL_FATAL, horizontal
                            ? "DIRI_BadPixelsCorrection: Parameter ImageWidthFull is out of range\n"
                            : "DIRI_BadPixelsCorrection: Parameter ImageHeightFull is out of range\n");
    return KVPR_INVALID_ARG;
  }
  if (horizontal) {
    stage->params.ImageWidthFull = static_cast<uint32_t>(x);
  } else {
    stage->params.ImageHeightFull = static_cast<uint32_t>(x);
  }
  StoreProcessorParams(stage);
  return KVPR_OK;
}

// Kind 0, 1, 2 of a defect key with the letter D, B or H before `suffix`
// ("P", "C" or "R"); -1 for another key.
[[nodiscard]] int32_t DefectKind(const char* key, char suffix) {
  if (key[0] == '\0' || key[1] != suffix || key[2] != '\0') return -1;
  switch (key[0]) {
    case 'D':
      return 0;
    case 'B':
      return 1;
    case 'H':
      return 2;
    default:
      return -1;
  }
}

// The list of the current mode at array index `index` (null for none).
BADITEMSLIST* ListAt(BPL_ENV* env, uint32_t index) {
  return index < env->list_count ? &env->lists[index] : nullptr;
}

// A defect added by hand: the list is no longer the generated one.
[[nodiscard]] int32_t MarkEdited(BADITEMSLIST* list, int32_t added) {
  if (added == KVPR_OK) list->generated = 0;
  return added;
}

// Brings one list to the current mode; a failure is logged as `failure`.
[[nodiscard]] int32_t UpdateList(ImageProcessor* stage, BADITEMSLIST* list, const char* failure) {
  const int32_t result = UpdateBPL(stage, list);
  if (result != KVPR_OK) KV_LOG(KV_DL_FATAL, "%s", failure);
  return result;
}

// Keys that act on the current list; the list is made current first.
[[nodiscard]] int32_t RunListKey(ImageProcessor* stage, BPL_ENV* env, const KeyValueEntry& entry) {
  BADITEMSLIST* list = GetCurrent_BADITEMSLIST(env);
  if (list == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  ImageProcessorParams& p = stage->params;
  const char* key = entry.key;
  const int32_t x = entry.x;
  const int32_t y = entry.y;
  if (std::strcmp(key, "AZC") == 0) {
    if (x != list->azc_x || y != list->azc_y) list->updated = 0;
    list->azc_x = x;
    list->azc_y = y;
    p.BadPixelsCorrectionAbsoluteOffsetX = static_cast<uint32_t>(x);
    p.BadPixelsCorrectionAbsoluteOffsetY = static_cast<uint32_t>(y);
    return KVPR_OK;
  }
  if (std::strcmp(key, "ClrMsc") == 0) {
    if (static_cast<uint32_t>(x) != p.ProcessInputImageColorMosaic) list->updated = 0;
    p.ProcessInputImageColorMosaic = static_cast<uint32_t>(x);
    return KVPR_OK;
  }
  if (const int32_t kind = DefectKind(key, 'P'); kind >= 0) {
    return MarkEdited(list, AddPoint(env, list, static_cast<uint32_t>(kind), x, y));
  }
  if (const int32_t kind = DefectKind(key, 'C'); kind >= 0) {
    return MarkEdited(list, AddColumn(env, list, static_cast<uint32_t>(kind), x));
  }
  if (const int32_t kind = DefectKind(key, 'R'); kind >= 0) {
    return MarkEdited(list, AddRow(env, list, static_cast<uint32_t>(kind), x));
  }
  if (std::strcmp(key, "RP") == 0) {
    const int32_t result = RemovePoint(env, list, x, y);
    if (result != KVPR_OK) {
      KV_LOG(KV_DL_FATAL,
             "DIRI_BadPixelsCorrection: Couldn't remove hot(dark) point to bad pixels list\n");
    }
    return result;
  }
  if (std::strcmp(key, "RC") == 0) return RemoveColumn(env, list, x);
  if (std::strcmp(key, "RR") == 0) return RemoveRow(env, list, x);
  if (std::strcmp(key, "update_current_bpl") == 0) {
    return UpdateList(stage, list,
                      "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't update bad pixels "
                      "list\n");
  }
  if (std::strcmp(key, "update_current_bpls") == 0) {
    // UpdateBPL may add lists (and move the array): look the second up after.
    const uint32_t user0 = env->list_index[1];
    if (BADITEMSLIST* factory = ListAt(env, env->list_index[0])) {
      const int32_t result =
          UpdateList(stage, factory,
                     "DIRI_BadPixelsCorrection:BPLS_UPDATE_CURRENT: Couldn't update FACTORY bad "
                     "pixels list\n");
      if (result != KVPR_OK) return result;
    }
    if (BADITEMSLIST* user = ListAt(env, user0)) {
      return UpdateList(stage, user,
                        "DIRI_BadPixelsCorrection:BPLS_UPDATE_CURRENT: Couldn't update USER0 bad "
                        "pixels list\n");
    }
    return KVPR_OK;
  }
  if (std::strcmp(key, "update_all_bpls") == 0) return UpdateAllBPL(stage);
  if (std::strcmp(key, "release_current_bpl") == 0) {
    Release_BADITEMSLIST(env, list);
    return KVPR_OK;
  }
  if (std::strcmp(key, "release_all_bpl") == 0) {
    ReleaseAll_BADITEMSLIST(env);
    return KVPR_OK;
  }
  return KVPR_OK;  // section lines, header keys, "ItemsCount", empty keys
}

[[nodiscard]] int32_t RunEntry(ImageProcessor* stage, BPL_ENV* env, const KeyValueEntry& entry) {
  ImageProcessorParams& p = stage->params;
  const char* key = entry.key;
  if (std::strcmp(key, "[Mode]") == 0) {
    env->current_mode = BPL_IdentityMode(env->current_mode.list_selector);
    UpdateProcessorParams(stage);
    return KVPR_OK;
  }
  if (std::strcmp(key, "Taps") == 0) {
    p.ProcessInputNumberImageTaps = static_cast<uint32_t>(entry.x);
    StoreProcessorParams(stage);
    return KVPR_OK;
  }
  if (const StageKey* row = FindStageKey(key)) return RunStageKey(stage, *row, entry.x);
  if (std::strcmp(key, "W") == 0) return RunFullSize(stage, true, entry.x);
  if (std::strcmp(key, "H") == 0) return RunFullSize(stage, false, entry.x);
  if (std::strcmp(key, "SaveSetup") == 0) {
    env->saved_mode = env->current_mode;
    env->saved_binning_selector = p.BinningSelector;
    env->saved_decimation_selector = p.DecimationSelector;
    return KVPR_OK;
  }
  if (std::strcmp(key, "LoadSetup") == 0) {
    env->current_mode = env->saved_mode;
    p.BinningSelector = env->saved_binning_selector;
    p.DecimationSelector = env->saved_decimation_selector;
    if (GetCurrent_BADITEMSLIST(env) == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
    UpdateProcessorParams(stage);
    return KVPR_OK;
  }
  return RunListKey(stage, env, entry);
}

}  // namespace

int32_t DIRI_BadPixelsCorrection_InterpretText(ImageProcessor* stage, const char* text) {
  BPL_ENV* env = BPL_GetEnv(stage);
  if (env == nullptr || env->reader == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  if (text == nullptr) return KVPR_INVALID_ARG;
  MutexHold hold(env->busy);
  const BPL_MODE mode_copy = env->current_mode;
  KeyValueReader* reader = env->reader;
  KeyValueReaderStart(reader, text, std::strlen(text));
  int32_t result = KVPR_OK;
  for (;;) {
    const int32_t read = ParseKeyValueLine(reader);
    if (read == kKeyValueEnd) break;
    if (read == kKeyValueNoKey) continue;
    result = RunEntry(stage, env, reader->entry);
    if (result != KVPR_OK) break;
  }
  // The text's own modes end with it, also when a line of it failed: the
  // camera's mode is current again and published, so that later images are
  // not corrected with the list of a mode the text had selected.
  env->current_mode = mode_copy;
  if (GetCurrent_BADITEMSLIST(env) == nullptr) {
    return result != KVPR_OK ? result : KVPR_ERROR_MEMORY_ALLOCATE;
  }
  UpdateProcessorParams(stage);
  return result;
}
