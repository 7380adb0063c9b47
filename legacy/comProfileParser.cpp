// The common timing-profile line parser and the mode completion of the zf and
// za lines. The keys of scalar and table lines are one table
// (legacy/comProfileKeys.def) that the parser walks; numbers are read by a
// scanner of its own that keeps the matching rules of the C library's
// formatted input but refuses a number beyond its field instead of letting
// it overflow.
#include "legacy/comProfileParser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztStreaming.h"

namespace {

constexpr uint32_t kZaFamily = 2;
constexpr uint32_t kZeFamily = 6;
constexpr size_t kProgramNameMax = kZtModeNameSize - 1;         // 15 characters
constexpr size_t kDescriptionMax = kZtModeDescriptionSize - 2;  // 62 characters
constexpr uint32_t kPulseWordsPerLine = 8;
constexpr uint32_t kFirstProgramAddress = 256;
constexpr size_t kProfileLineSize = 4096;
constexpr uint32_t kChunkHeaderSize = 16;

// ---- the key table -------------------------------------------------------------------
enum class Conv : uint8_t { d, X, lf, lu, s15, desc };

// Bytes one value of a conversion takes in its place.
[[nodiscard]] constexpr size_t ConvSize(Conv conv) {
  switch (conv) {
    case Conv::d:
    case Conv::X:
      return 4;
    case Conv::lf:
    case Conv::lu:
      return 8;
    case Conv::s15:
      return kZtModeNameSize;
    case Conv::desc:
      return kZtModeDescriptionSize;
  }
  return 0;
}

enum class Base : uint8_t { kState, kContext, kRecord, kPattern, kField, kClock, kClock4 };

struct Place {
  Base base;
  size_t offset;           // in the state block, the mode record or the table entry
  size_t size;             // bytes of the member (context places: of its first value)
  void* (*at)(_CAMERA*);   // context places
};

struct ProfileKey {
  char kind;
  const char* key;
  Conv conv;
  uint32_t count;
  Place place;
};

#define ZT_MEMBER_PLACE(base, type, member) \
  Place{base, offsetof(type, member), sizeof(std::declval<type&>().member), nullptr}
#define STATE(member) ZT_MEMBER_PLACE(Base::kState, ComContextState, member)
#define RECORD(member) ZT_MEMBER_PLACE(Base::kRecord, ZtModeRecord, member)
#define PATTERN(member) ZT_MEMBER_PLACE(Base::kPattern, ZtPatternEntry, member)
#define FIELD(member) ZT_MEMBER_PLACE(Base::kField, ZtFieldEntry, member)
#define CLOCK(member) ZT_MEMBER_PLACE(Base::kClock, ZtClockEntry, member)
#define CLOCK4(member) ZT_MEMBER_PLACE(Base::kClock4, ZtClockEntry4, member)
#define CONTEXT(expr)                                                             \
  Place{Base::kContext, 0, sizeof(*[](_CAMERA* camera) { return (expr); }(nullptr)), \
        [](_CAMERA* camera) -> void* { return (expr); }}
#define ZT_PROFILE_KEY(kind, key, conv, count, place) {kind, key, Conv::conv, count, place},
constexpr ProfileKey kProfileKeys[] = {
#include "legacy/comProfileKeys.def"
};
#undef ZT_PROFILE_KEY
#undef CONTEXT
#undef CLOCK4
#undef CLOCK
#undef FIELD
#undef PATTERN
#undef RECORD
#undef STATE
#undef ZT_MEMBER_PLACE

// The most values of one key and the most bytes they take before they are
// placed.
constexpr uint32_t kMaxValues = 9;
constexpr size_t kValueBytes = 8 * kZtModeNameSize;

[[nodiscard]] constexpr size_t CountKeys(char kind, bool rows_only) {
  size_t count = 0;
  for (const ProfileKey& key : kProfileKeys) {
    if (key.kind != kind) continue;
    if (rows_only && !(key.place.base == Base::kRecord && key.count == 8)) continue;
    ++count;
  }
  return count;
}

// Every key's values fit its place and the scratch space: one value per
// record for rows, all values side by side elsewhere.
[[nodiscard]] constexpr bool KeysFitTheirPlaces() {
  for (const ProfileKey& key : kProfileKeys) {
    if (key.count == 0 || key.count > kMaxValues) return false;
    if (key.count * ConvSize(key.conv) > kValueBytes) return false;
    switch (key.place.base) {
      case Base::kRecord:
        if (key.place.size != ConvSize(key.conv)) return false;
        if (key.count != 8 && key.count != 1) return false;
        break;
      case Base::kContext:
        if (key.place.size != ConvSize(key.conv) || key.place.at == nullptr) return false;
        break;
      default:
        if (key.place.size != key.count * ConvSize(key.conv)) return false;
        break;
    }
    if ((key.conv == Conv::desc) != (key.place.base == Base::kRecord && key.count == 1)) {
      return false;
    }
  }
  return true;
}

static_assert(CountKeys('-', false) == 33, "the 33 scalar keys");
static_assert(CountKeys(':', true) == 96, "the 96 rows of eight values");
static_assert(CountKeys(':', false) == 2 + 96 + 59,
              "ModeCnt, description, the rows and the 59 timing-generator keys");
static_assert(KeysFitTheirPlaces());

// ---- the scanner ----------------------------------------------------------------------
// Blanks as the formatted input sees them.
[[nodiscard]] bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// "key", any run of blanks (also none), '=': the position after '=' or null.
const char* MatchKey(const char* p, const char* key) {
  for (; *key != '\0'; ++key, ++p) {
    if (*p != *key) return nullptr;
  }
  p = SkipBlanks(p);
  return *p == '=' ? p + 1 : nullptr;
}

// One value of a conversion into slot; bytes gets what is to be placed (a
// word: its characters and the terminator). Null on a mismatch.
const char* ScanValue(const char* p, Conv conv, uint8_t* slot, size_t* bytes) {
  bool negative = false;
  uint64_t magnitude = 0;
  switch (conv) {
    case Conv::d: {
      constexpr uint64_t kNegativeLimit = uint64_t{1} << 31;
      p = com_ScanInteger(p, 10, kNegativeLimit, &negative, &magnitude);
      if (p == nullptr || (!negative && magnitude >= kNegativeLimit)) return nullptr;
      const int32_t value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                                     : static_cast<int32_t>(magnitude);
      std::memcpy(slot, &value, sizeof(value));
      *bytes = sizeof(value);
      return p;
    }
    case Conv::X: {
      p = com_ScanInteger(p, 16, UINT32_MAX, &negative, &magnitude);
      if (p == nullptr) return nullptr;
      // A sign negates modulo 2^32, as the unsigned conversions do.
      uint32_t value = static_cast<uint32_t>(magnitude);
      if (negative) value = 0u - value;
      std::memcpy(slot, &value, sizeof(value));
      *bytes = sizeof(value);
      return p;
    }
    case Conv::lu: {
      p = com_ScanInteger(p, 10, UINT64_MAX, &negative, &magnitude);
      if (p == nullptr) return nullptr;
      const uint64_t value = negative ? 0u - magnitude : magnitude;
      std::memcpy(slot, &value, sizeof(value));
      *bytes = sizeof(value);
      return p;
    }
    case Conv::lf: {
      char* end = nullptr;
      errno = 0;
      const double value = std::strtod(p, &end);
      // A magnitude beyond the double range is not converted.
      if (end == p || (errno == ERANGE && std::isinf(value))) return nullptr;
      std::memcpy(slot, &value, sizeof(value));
      *bytes = sizeof(value);
      return end;
    }
    case Conv::s15: {
      p = SkipBlanks(p);
      size_t length = 0;
      while (length < kProgramNameMax && p[length] != '\0' && !IsBlank(p[length])) ++length;
      if (length == 0) return nullptr;
      std::memcpy(slot, p, length);
      slot[length] = '\0';
      *bytes = length + 1;
      return p + length;
    }
    case Conv::desc: {
      // No blanks are skipped: the text right after '=' is kept.
      size_t length = 0;
      while (length < kDescriptionMax && p[length] != '\0' && p[length] != '/' &&
             p[length] != ';') {
        ++length;
      }
      if (length == 0) return nullptr;
      std::memcpy(slot, p, length);
      slot[length] = '\0';
      *bytes = length + 1;
      return p + length;
    }
  }
  return nullptr;
}

// Up to count values; answers how many were read.
[[nodiscard]] uint32_t ScanValues(const char* p, Conv conv, uint32_t count, uint8_t* values, size_t* bytes) {
  const size_t stride = ConvSize(conv);
  uint32_t read = 0;
  while (read < count) {
    const char* next = ScanValue(p, conv, values + read * stride, &bytes[read]);
    if (next == nullptr) break;
    p = next;
    ++read;
  }
  return read;
}

// ---- placing values -------------------------------------------------------------------
// The member at offset of entry index of a 32-entry table; null outside 0..31.
template <typename Entry>
uint8_t* EntryMember(Entry* table, int32_t index, size_t offset) {
  if (index < 0 || static_cast<uint32_t>(index) >= kZtProfileTableEntries) return nullptr;
  return reinterpret_cast<uint8_t*>(&table[index]) + offset;
}

ZtClockEntry4* ClockEntries4(_CAMERA* camera) {
  return reinterpret_cast<ZtClockEntry4*>(ztctx::hs_blocks(camera));
}

// Places the n values of a key, or answers 22 and places nothing when they
// would land outside the mode records or the selected table.
[[nodiscard]] int32_t PlaceValues(_CAMERA* camera, const ProfileKey& key, const uint8_t* values,
                    const size_t* bytes, uint32_t n) {
  const size_t stride = ConvSize(key.conv);
  ComContextState* state = comStateOf(camera);
  uint8_t* target = nullptr;
  switch (key.place.base) {
    case Base::kRecord: {
      // ModeCnt is the row base: records ModeCnt to ModeCnt + n - 1.
      const int64_t first = static_cast<int32_t>(*ztctx::mode_count(camera));
      if (first < 0 || first + n > kZtModeRecordCount) return KV_INVALID_TM_FILE;
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* record =
            reinterpret_cast<uint8_t*>(comModeRecordOf(camera, static_cast<uint32_t>(first) + i));
        std::memcpy(record + key.place.offset, values + i * stride, bytes[i]);
      }
      return KV_OK;
    }
    case Base::kState:
      target = reinterpret_cast<uint8_t*>(state) + key.place.offset;
      break;
    case Base::kContext:
      target = static_cast<uint8_t*>(key.place.at(camera));
      break;
    case Base::kPattern:
      target = EntryMember(state->patterns, state->APatCnt, key.place.offset);
      break;
    case Base::kField:
      target = EntryMember(state->field_table, state->AFldCnt, key.place.offset);
      break;
    case Base::kClock:
      target = EntryMember(state->clocks, *ztctx::hs_block_count(camera), key.place.offset);
      break;
    case Base::kClock4:
      target = EntryMember(ClockEntries4(camera), *ztctx::hs_block_count(camera),
                           key.place.offset);
      break;
  }
  if (target == nullptr) return KV_INVALID_TM_FILE;
  for (uint32_t i = 0; i < n; ++i) std::memcpy(target + i * stride, values + i * stride, bytes[i]);
  return KV_OK;
}

// A scalar or table line: the first key of its kind that yields a value
// takes it; a line no key takes is ignored.
[[nodiscard]] int32_t ParseKeyLine(_CAMERA* camera, char kind, const char* text) {
  alignas(8) uint8_t values[kValueBytes];
  size_t bytes[kMaxValues];
  for (const ProfileKey& key : kProfileKeys) {
    if (key.kind != kind) continue;
    const char* p = MatchKey(text, key.key);
    if (p == nullptr) continue;
    const uint32_t n = ScanValues(p, key.conv, key.count, values, bytes);
    if (n == 0) continue;
    return PlaceValues(camera, key, values, bytes, n);
  }
  return KV_OK;
}

[[nodiscard]] bool IsZe(_CAMERA* camera) { return camera->model_family == kZeFamily; }

// '.': up to eight pulse words at the write position of the buffer in use.
[[nodiscard]] int32_t ParsePulseWords(_CAMERA* camera, const char* text) {
  alignas(8) uint8_t values[kPulseWordsPerLine * sizeof(uint32_t)];
  size_t bytes[kPulseWordsPerLine];
  const uint32_t n = ScanValues(text, Conv::X, kPulseWordsPerLine, values, bytes);
  if (n == 0) return KV_OK;
  ComContextState* state = comStateOf(camera);
  const uint32_t position = state->pulse_position;
  // The whole line is refused when its words would pass the buffer's end.
  if (position > kZtPulseWords || n > kZtPulseWords - position) return KV_INVALID_TM_FILE;
  uint32_t* buffer = IsZe(camera) ? state->ze_pulse_words : state->pulse_words;
  std::memcpy(buffer + position, values, n * sizeof(uint32_t));
  state->pulse_position = position + n;
  return KV_OK;
}

// '/': name, word count and period of the next program; its start is the TG
// address of the words written so far.
[[nodiscard]] int32_t ParseProgramHead(_CAMERA* camera, const char* text) {
  const char* name = SkipBlanks(text);
  size_t length = 0;
  while (name[length] != '\0' && !IsBlank(name[length])) ++length;
  if (length == 0) return KV_INVALID_TM_FILE;
  uint8_t word[sizeof(int32_t)];
  size_t word_bytes = 0;
  const char* p = ScanValue(name + length, Conv::d, word, &word_bytes);
  if (p == nullptr) return KV_INVALID_TM_FILE;  // fewer than two fields
  // The name field holds 15 characters and the terminator.
  if (length > kProgramNameMax) return KV_INVALID_TM_FILE;
  uint8_t period[sizeof(int32_t)];
  size_t period_bytes = 0;
  const bool has_period = ScanValue(p, Conv::d, period, &period_bytes) != nullptr;

  ComContextState* state = comStateOf(camera);
  ZtProgramEntry* programs = IsZe(camera) ? state->ze_programs : state->programs;
  uint32_t* count = IsZe(camera) ? &state->ze_program_count : &state->program_count;
  if (*count >= kZtProfileTableEntries) return KV_INVALID_TM_FILE;  // a 33rd program
  ZtProgramEntry& entry = programs[*count];
  std::memcpy(entry.name, name, length);
  entry.name[length] = '\0';
  std::memcpy(&entry.words, word, sizeof(entry.words));
  if (has_period) std::memcpy(&entry.period, period, sizeof(entry.period));
  entry.start = state->pulse_position / 2 + kFirstProgramAddress;
  ++*count;
  return KV_OK;
}

void StartProfile(_CAMERA* camera) {
  ComContextState* state = comStateOf(camera);
  state->pulse_position = 0;
  if (IsZe(camera)) return;  // the ze family keeps its own table and count
  std::memset(state->pulse_words, 0, sizeof(state->pulse_words));
  std::memset(state->programs, 0, sizeof(state->programs));
  state->program_count = 0;
  state->APatCnt = -1;
  state->AFldCnt = -1;
  *ztctx::hs_block_count(camera) = -1;
  for (uint32_t i = 0; i < kZtModeRecordCount; ++i) {
    ZtModeRecord* record = comModeRecordOf(camera, i);
    record->minCy = 32;
    record->swBinX = 1;
    record->swBinY = 1;
    record->Hshift = -1;
    record->HgapR = -1;
    record->HblackR = -1;
    record->CH_REV = 2;
  }
}

// ---- completion -----------------------------------------------------------------------
// The completion keeps 32-bit results: sums and products are formed in 64
// bits and wrapped, so a hostile profile cannot overflow.
[[nodiscard]] int32_t Wrap(int64_t value) { return static_cast<int32_t>(value); }

// Rounds toward positive infinity.
[[nodiscard]] int64_t CeilDiv(int64_t a, int64_t b) {
  int64_t quotient = a / b;
  const int64_t remainder = a % b;
  if (remainder != 0 && ((remainder > 0) == (b > 0))) ++quotient;
  return quotient;
}

void CompleteRecord(_CAMERA* camera, uint32_t i, int32_t restore) {
  ComContextState* state = comStateOf(camera);
  ZtModeRecord& r = *comModeRecordOf(camera, i);
  const uint32_t mode_count = *ztctx::mode_count(camera);
  // The record's second-bank record; one past the 64 records is skipped.
  ZtModeRecord* second = nullptr;
  if ((r.dwRDO & kZtRdoHasSecondBank) != 0 &&
      uint64_t{mode_count} + i < kZtModeRecordCount) {
    second = comModeRecordOf(camera, mode_count + i);
  }
  const int32_t m = state->MinGap;
  const int32_t k = r.HW_BinX;

  if (com_IsColorCamera(camera) == 0) {
    r.ztMosaic = 0;
    if (second != nullptr) second->ztMosaic = 0;
  }
  if (kv3API_NewProcessChainEnable != 0 && camera->model_family == kZaFamily) {
    r.VblackT = Wrap(int64_t{r.VblackT} + 1);
    if (r.ztMosaic == 1) {
      r.ztMosaic = 6;
    } else if (r.ztMosaic == 4) {
      r.ztMosaic = 5;
    }
  }
  r.swBinX = 1;
  r.swBinY = 1;

  // HSSEL outside the clock table reads 0.
  const int32_t hs = r.HSSEL >= 0 && static_cast<uint32_t>(r.HSSEL) < kZtProfileTableEntries
                         ? state->clocks[r.HSSEL].HS[0]
                         : 0;
  if ((r.HW_Aux & 0x4) == 0 && r.ztMosaic != 0) r.HW_Aux |= 0x2;
  r.HW_Aux |= static_cast<uint32_t>(hs);

  if (r.Hshift < 0) r.Hshift = Wrap(int64_t{k} * m);
  if (r.HgapL < 1) r.HgapL = m;
  if (r.Horigin < 1) r.Horigin = Wrap(int64_t{r.HgapL} + r.HblackL);
  r.HgapL = Wrap(int64_t{r.Horigin} - r.HblackL);

  if (r.SynPos == 0) {
    // FSEL outside the field table reads 0.
    const int32_t hsyn0 = r.FSEL >= 0 && static_cast<uint32_t>(r.FSEL) < kZtProfileTableEntries
                              ? state->field_table[r.FSEL].HSyn0[0]
                              : 0;
    const int64_t t = 3 + (r.HW_Aux & 0x2);
    r.SynPos = Wrap(int64_t{hsyn0} + r.Hshift + t - (t + r.Horigin) * k);
  }

  if (r.HgapR < 0) {
    const int64_t per_bin = k == 0 ? 0 : (int64_t{state->Hactive} - r.Hshift) / k;
    const int32_t v = std::max(Wrap(per_bin + 1 - r.dwCx), m);
    r.HgapR = Wrap((int64_t{v} + 1) & ~int64_t{1});
  }

  const int32_t w = Wrap(int64_t{r.dwCx} + r.Horigin + r.HgapR);
  if (r.Htotal < 1) r.Htotal = Wrap((int64_t{w} + 5) & ~int64_t{3});
  if (r.HblackR < 1) r.HblackR = Wrap(int64_t{r.Htotal} - w);

  if (r.dsp_RBO < 0) r.dsp_RBO = w;
  if (r.dsp_RBN < 0) r.dsp_RBN = std::min(r.HblackR, 4);

  if (r.Vorigin < 1) r.Vorigin = Wrap(int64_t{std::max(r.VgapT, m)} + r.VblackT);
  r.total_lines = Wrap(int64_t{r.VblackB} + r.VdummyB + r.dwCy + 3 + std::max(r.VgapB, m) +
                       r.Vorigin);

  if ((r.dwRDO & kZtRdoSecondBank) != 0) {
    r.HblackL = 0;
    r.HgapL = 0;
    r.Horigin = 0;
    r.HgapR = 0;
    r.HblackR = 0;
    r.VblackT = 0;
    r.VgapT = 0;
    r.Vorigin = 0;
    r.VgapB = 0;
    r.VblackB = 0;
    r.Htotal = r.dwCx;
    r.total_lines = r.dwCy;
  }

  state->Hfield = std::max(state->Hfield, r.Htotal);
  const int64_t per_field = r.dwFields == 0 ? 0 : CeilDiv(r.total_lines, r.dwFields);
  state->Vfield = Wrap(std::max(int64_t{state->Vfield}, per_field + 1));

  if (restore != 0 && r.DOTune == 0) {
    r.Gain[0] = r.saved_gain;
    r.Vsub[0] = r.saved_vsub;
  } else if (restore != 0) {
    r.Gain[0] += r.DefGainOffs;
  } else {
    r.saved_gain = r.Gain[0];
    r.saved_vsub = r.Vsub[0];
  }

  r.x_bin_or_skip = std::max(static_cast<uint32_t>(r.dwBinX), static_cast<uint32_t>(r.dwSkpX));
  r.y_bin_or_skip = std::max(static_cast<uint32_t>(r.dwBinY), static_cast<uint32_t>(r.dwSkpY));
  if (second != nullptr) {
    second->x_bin_or_skip =
        std::max(static_cast<uint32_t>(second->dwBinX), static_cast<uint32_t>(second->dwSkpX));
    second->y_bin_or_skip =
        std::max(static_cast<uint32_t>(second->dwBinY), static_cast<uint32_t>(second->dwSkpY));
  }
}

}  // namespace

int com_DigitValue(char c, unsigned radix) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < radix ? value : -1;
}

const char* com_ScanInteger(const char* p, unsigned radix, uint64_t limit, bool* negative,
                        uint64_t* magnitude) {
  p = SkipBlanks(p);
  *negative = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  if (radix == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      com_DigitValue(p[2], 16) >= 0) {
    p += 2;
  }
  uint64_t value = 0;
  const char* first = p;
  for (int digit; (digit = com_DigitValue(*p, radix)) >= 0; ++p) {
    if (value > (limit - static_cast<uint64_t>(digit)) / radix) return nullptr;
    value = value * radix + static_cast<uint64_t>(digit);
  }
  if (p == first) return nullptr;
  *magnitude = value;
  return p;
}

extern "C" {

int32_t com_ParseModeTable(_CAMERA* camera, const char* line) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (line == nullptr) {
    StartProfile(camera);
    return KV_OK;
  }
  const char kind = line[0];
  if (kind != '-' && kind != ':' && kind != '.' && kind != '/') return KV_OK;
  // The rest of the line with tabs as blanks and without its leading control
  // characters and blanks.
  std::string rest(line + 1);
  std::replace(rest.begin(), rest.end(), '\t', ' ');
  size_t skip = 0;
  while (skip < rest.size() && static_cast<unsigned char>(rest[skip]) <= 0x20) ++skip;
  const char* text = rest.c_str() + skip;
  switch (kind) {
    case '.':
      return ParsePulseWords(camera, text);
    case '/':
      return ParseProgramHead(camera, text);
    default:
      return ParseKeyLine(camera, kind, text);
  }
}

int32_t com_ParseTGProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // Starting a profile of a context given cannot fail.
  (void)com_ParseModeTable(camera, nullptr);
  if (text != nullptr) {
    char line[kProfileLineSize];
    const char* next = text;
    while ((next = com_ReadLine(next, line, sizeof(line))) != nullptr) {
      if (com_SkipSpaces(line) == nullptr) continue;  // only blanks and tabs
      // A refused line wrote nothing: the profile goes on with the lines
      // after it, as camera profiles with lines of other kinds rely on.
      (void)com_ParseModeTable(camera, line);
    }
  }
  const int32_t result = com_ReadChunkSize(handle, camera);
  if (result != KV_OK) return result;
  return com_CompleteModeTable(handle, camera, 0);
}

int32_t com_ReadChunkSize(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const int32_t result = ztGetStreamingChunkSize(handle, ztctx::packet_size(camera));
  if (result != KV_OK) return result;
  *ztctx::packet_header_size(camera) = kChunkHeaderSize;
  *ztctx::chunk_payload(camera) =
      static_cast<int32_t>(*ztctx::packet_size(camera) - kChunkHeaderSize);
  return KV_OK;
}

int32_t com_CompleteModeTable(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, int32_t restore) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // A ModeCnt above 64 completes the 64 records there are.
  const uint32_t count = std::min(*ztctx::mode_count(camera), kZtModeRecordCount);
  for (uint32_t i = 0; i < count; ++i) CompleteRecord(camera, i, restore);
  return KV_OK;
}

}  // extern "C"
