// The zt family's timing-profile chain: the profile parser with its set-up
// words and configuration keys, the fourteen scalar keys of the text, and
// the loader of the pulse programs into the TG's waveform memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"

namespace {

struct SetupWord {
  uint32_t reg;
  uint32_t value;
};
constexpr SetupWord kSetupWords[] = {
#define ZT_SETUP_WORD(reg, value) {reg, value},
#include "legacy/ztSetupWords.def"
#undef ZT_SETUP_WORD
};
static_assert(std::size(kSetupWords) == 50, "the TG takes fifty set-up words");

constexpr int32_t kUnset = -1;
constexpr float kThAPreset = 0.029879897f;
constexpr float kThBPreset = -267.7612f;
constexpr int32_t kDefaultPptb = 100;
constexpr int32_t kDefaultDoBpc = 0;
constexpr uint32_t kMaxExposureUs = 900000000;
// The program loader: words per block, and the address step between blocks
// (the TG addresses its waveform memory in 16-bit units).
constexpr uint32_t kWordsPerBlock = 16;
constexpr uint32_t kBlockAddressStep = 32;
constexpr uint32_t kProgramBaseAddress = 256;
constexpr uint32_t kWordsPerLine = 8;

[[nodiscard]] bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The integer places of the fourteen keys, in the order the key lookup
// tries them (Mosaic, a text of four characters, has no integer place).
enum class Key { kInt, kMosaic };
struct KeyRow {
  const char* name;
  Key kind;
  int32_t* (*place)(_CAMERA* camera);
};

template <typename T>
int32_t* AsInt(T* place) {
  static_assert(sizeof(T) == sizeof(int32_t));
  return reinterpret_cast<int32_t*>(place);
}

const KeyRow kKeys[] = {
    {"Htotal", Key::kInt, [](_CAMERA* c) { return AsInt(ztctx::htotal(c)); }},
    {"Hdummy", Key::kInt, [](_CAMERA* c) { return AsInt(ztctx::hdummy(c)); }},
    {"HblackLeft", Key::kInt, [](_CAMERA* c) { return AsInt(ztctx::hblack_left(c)); }},
    {"HblackRight", Key::kInt, [](_CAMERA* c) { return AsInt(ztctx::hblack_right(c)); }},
    {"Vtotal", Key::kInt, [](_CAMERA* c) { return ztctx::vtotal(c); }},
    {"Fields", Key::kInt, [](_CAMERA* c) { return ztctx::fields(c); }},
    {"Mosaic", Key::kMosaic, nullptr},
    {"Hrecord", Key::kInt, [](_CAMERA* c) { return ztctx::hrecord(c); }},
    {"Vrecord", Key::kInt, [](_CAMERA* c) { return ztctx::vrecord(c); }},
    {"Horigin", Key::kInt, [](_CAMERA* c) { return ztctx::horigin(c); }},
    {"Vorigin", Key::kInt, [](_CAMERA* c) { return ztctx::vorigin(c); }},
    {"BPL_Xoff", Key::kInt, [](_CAMERA* c) { return ztctx::bpl_x_offset(c); }},
    {"BPL_Yoff", Key::kInt, [](_CAMERA* c) { return ztctx::bpl_y_offset(c); }},
    {"DefGain", Key::kInt, [](_CAMERA* c) { return ztctx::default_gain(c); }},
};

[[nodiscard]] int32_t MosaicAsInt(_CAMERA* camera) {
  int32_t value = 0;
  std::memcpy(&value, ztctx::mosaic(camera), sizeof(value));
  return value;
}

void PresetKeys(_CAMERA* camera) {
  for (const KeyRow& key : kKeys) {
    if (key.kind == Key::kInt) *key.place(camera) = kUnset;
  }
  std::memcpy(ztctx::mosaic(camera), &kUnset, sizeof(kUnset));
  *ztctx::th_a(camera) = kThAPreset;
  *ztctx::th_b(camera) = kThBPreset;
}

[[nodiscard]] bool AllKeysRead(_CAMERA* camera) {
  for (const KeyRow& key : kKeys) {
    if (key.kind == Key::kInt && *key.place(camera) == kUnset) return false;
  }
  return MosaicAsInt(camera) != kUnset;
}

// Mosaic: the four characters after '=' and blanks, as they stand; a
// shorter value is stored with zero bytes after it. No '=' or nothing after
// it leaves the value as it was.
void ReadMosaic(_CAMERA* camera, const char* line) {
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) return;
  const char* value = com_SkipSpaces(equals + 1);
  if (value == nullptr) return;
  char* mosaic = ztctx::mosaic(camera);
  size_t i = 0;
  for (; i < ztctx::mosaic_size && value[i] != '\0'; ++i) mosaic[i] = value[i];
  for (; i < ztctx::mosaic_size; ++i) mosaic[i] = '\0';
}

// The settings "config.ini" gives, read once per context.
void ReadConfigKeys(_CAMERA* camera) {
  const int32_t pptb = com_GetConfigInt(kLegacyConfigSection, "PPTB", kDefaultPptb, 1);
  *ztctx::pptb(camera) = static_cast<uint32_t>(pptb);
  *ztctx::pptb_working(camera) = static_cast<uint32_t>(pptb);
  *ztctx::do_bpc(camera) =
      static_cast<uint32_t>(com_GetConfigInt(kLegacyConfigSection, "DoBPC", kDefaultDoBpc, 1));
  *ztctx::exposure_min(camera) = 0;
  *ztctx::exposure_max(camera) = kMaxExposureUs;
}

// The TG sequence must be loaded from scratch, starting with field 1.
void MarkStopped(_CAMERA* camera) {
  *ztctx::tg_stopped(camera) = 1;
  *ztctx::field_parity(camera) = 1;
  *ztctx::field_description_index(camera) = 1;
}

// A decimal integer at text (an optional sign, then digits, no blanks
// before): true and the value when it has a digit and fits 32 bits signed;
// end points after it.
[[nodiscard]] bool ReadDecimal(const char* text, int32_t* value, const char** end) {
  if (*text != '+' && *text != '-' && com_DigitValue(*text, 10) < 0) return false;
  bool negative = false;
  uint64_t magnitude = 0;
  const char* p = com_ScanInteger(text, 10, uint64_t{1} << 31, &negative, &magnitude);
  if (p == nullptr || (!negative && magnitude > INT32_MAX)) return false;
  *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                         : static_cast<int64_t>(magnitude));
  if (end != nullptr) *end = p;
  return true;
}

// A hexadecimal word at text (an optional 0x, then hex digits; no sign and
// no blanks before): true and the word when it has a digit and fits 32
// bits; end points after it.
[[nodiscard]] bool ReadHexWord(const char* text, uint32_t* word, const char** end) {
  if (com_DigitValue(*text, 16) < 0) return false;
  bool negative = false;
  uint64_t value = 0;
  const char* p = com_ScanInteger(text, 16, UINT32_MAX, &negative, &value);
  if (p == nullptr) return false;
  *word = static_cast<uint32_t>(value);
  *end = p;
  return true;
}

// A program header ("/name count period"): the name (15 characters kept),
// then the word count and the period; answers the fields read.
[[nodiscard]] int ReadHeader(const char* text, char name[16], int32_t* count, int32_t* period) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  if (*p == '\0') return 0;
  size_t kept = 0;
  for (; *p != '\0' && !IsBlank(*p); ++p) {
    if (kept + 1 < sizeof(ZtProgramEntry::name)) name[kept++] = *p;
  }
  name[kept] = '\0';
  while (IsBlank(*p)) ++p;
  if (!ReadDecimal(p, count, &p)) return 1;
  while (IsBlank(*p)) ++p;
  if (!ReadDecimal(p, period, &p)) return 2;
  return 3;
}

}  // namespace

extern "C" {

int32_t zt_ReadProfileInt(const char* line, int32_t* value) {
  if (line == nullptr || value == nullptr) return 0;
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) return 0;
  const char* text = com_SkipSpaces(equals + 1);
  if (text == nullptr) return 0;
  int32_t read = 0;
  if (!ReadDecimal(text, &read, nullptr)) return 0;
  *value = read;
  return 1;
}

int32_t zt_ParseProfileKeys(_CAMERA* camera, const char* line) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (line == nullptr || line[0] != '-' || std::strstr(line, "Sensor") != nullptr) return KV_OK;
  for (const KeyRow& key : kKeys) {
    if (std::strstr(line, key.name) == nullptr) continue;
    if (key.kind == Key::kMosaic) {
      ReadMosaic(camera, line);
    } else {
      // A key without a readable number keeps the value preset for it.
      (void)zt_ReadProfileInt(line, key.place(camera));
    }
    return KV_OK;
  }
  return KV_INVALID_TM_TAG;
}

int32_t zt_ParseTGProfileText(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  PresetKeys(camera);
  if (text == nullptr) return KV_INCOMPLETE_TM;
  int32_t result = KV_OK;
  char line[kZtProfileLineSize];
  const char* next = text;
  while ((next = com_ReadLine(next, line, sizeof(line))) != nullptr) {
    if (com_SkipSpaces(line) == nullptr) continue;
    result = zt_ParseProfileKeys(camera, line);
  }
  return AllKeysRead(camera) ? result : KV_INCOMPLETE_TM;
}

}  // extern "C"

namespace {

// zt_LoadTGProgram's work; a transport failure leaves its code in *failed.
[[nodiscard]] int32_t LoadPrograms(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text,
                     int32_t* failed) {
  const int32_t control =
      static_cast<int32_t>(handle->transport.WriteQlet(handle, kZtRegTgControl, 1));
  MarkStopped(camera);
  if (control != KV_OK) {
    *failed = control;
    return kZtLoadWriteFailed;
  }
  ZtProgramEntry* programs = ztTgPrograms(camera);
  std::memset(programs, 0, kZtMaxPrograms * sizeof(ZtProgramEntry));
  uint32_t& program_count = *ztctx::tg_program_count(camera);
  uint32_t& word_count = *ztctx::tg_program_word_count(camera);
  program_count = 0;
  word_count = 0;
  if (text == nullptr) return 0;

  DWORD words[kZtMaxProgramWords] = {};
  uint32_t read = 0;
  char line[kZtProfileLineSize];
  const char* next = text;
  while ((next = com_ReadLine(next, line, sizeof(line))) != nullptr) {
    if (line[0] == '/') {
      char name[sizeof(ZtProgramEntry::name)] = {};
      int32_t count = 0;
      int32_t period = 0;
      if (ReadHeader(line + 1, name, &count, &period) < 2) return kZtLoadRefused;
      // The table has room for 32 programs: a longer list is refused whole.
      if (program_count == kZtMaxPrograms) return kZtLoadRefused;
      ZtProgramEntry& entry = programs[program_count++];
      std::memcpy(entry.name, name, sizeof(entry.name));
      entry.start = kProgramBaseAddress + read / 2;
      entry.words = count;
      entry.period = period;
    } else if (line[0] == '.') {
      const char* p = line + 1;
      for (uint32_t i = 0; i < kWordsPerLine; ++i) {
        while (IsBlank(*p)) ++p;
        uint32_t word = 0;
        if (!ReadHexWord(p, &word, &p)) break;
        // The buffer holds 512 words: a longer program text is refused whole.
        if (read == kZtMaxProgramWords) return kZtLoadRefused;
        words[read++] = word;
      }
    }
  }

  for (uint32_t first = 0; first < read; first += kWordsPerBlock) {
    const uint32_t n = read - first < kWordsPerBlock ? read - first : kWordsPerBlock;
    const int32_t written = static_cast<int32_t>(handle->transport.WriteTGBlock(
        handle, kZtRegProgramWords + first / kWordsPerBlock * kBlockAddressStep,
        n * sizeof(DWORD), &words[first]));
    // The programs' words did not all reach the TG: the word count stays 0.
    if (written != KV_OK) {
      *failed = written;
      return kZtLoadWriteFailed;
    }
  }
  word_count = read;
  return static_cast<int32_t>(program_count);
}

}  // namespace

extern "C" {

int32_t zt_LoadTGProgram(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (!ztHasTgOperations(handle)) return kZtLoadNoTransport;
  int32_t failed = KV_OK;
  return LoadPrograms(handle, camera, text, &failed);
}

int32_t zt_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  // The chain reaches the TG only through these two operations; a transport
  // without them (the USB transports) cannot carry a zt camera's TG.
  if (!ztHasTgOperations(handle)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const bool applied_before = *ztctx::profile_applied_once(camera) != 0;
  // Every way out: the configuration is read for a context never applied,
  // and the TG is taken as stopped.
  const auto finish = [&](int32_t code) {
    if (!applied_before) ReadConfigKeys(camera);
    MarkStopped(camera);
    return code;
  };
  const int32_t control =
      static_cast<int32_t>(handle->transport.WriteQlet(handle, kZtRegTgControl, 1));
  if (control != KV_OK) return finish(control);
  if (text != nullptr) {
    auto parse = camera->camera_ftbl.ParseTGProfileText;
    if (parse == nullptr) parse = &zt_ParseTGProfileText;
    const int32_t result = parse(handle, camera, text);
    if (result != KV_OK) return finish(result);
  }
  for (const SetupWord& word : kSetupWords) {
    const int32_t written = static_cast<int32_t>(
        handle->transport.WriteQlet(handle, kZtRegTgIndirect, word.value << 8 | word.reg));
    if (written != KV_OK) return finish(written);
  }
  // A program text the tables cannot take (a header without its word count,
  // more programs or words than they hold) leaves programs in the table whose
  // words never reached the TG: the profile is refused, not applied. So is
  // one whose words the transport did not carry.
  if (text != nullptr) {
    int32_t failed = KV_OK;
    const int32_t loaded = LoadPrograms(handle, camera, text, &failed);
    if (loaded == kZtLoadRefused) return finish(KV_INVALID_TM_FILE);
    if (loaded == kZtLoadWriteFailed) return finish(failed);
  }
  *ztctx::profile_applied_once(camera) = 1;
  return finish(KV_OK);
}

}  // extern "C"
