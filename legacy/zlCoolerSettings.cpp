// The zl family's cooler settings: the two regulation sets and the eight
// sensor offsets of a camera, loaded from the model's settings file in the
// install directory (an INI text, "<model code>.tng") or, without that file,
// from the model's built-in copy of the settings; after a load from the file
// a copy of the loaded settings is kept in the camera's flash.
//
// Values the camera cannot take are never stored cut down to 16 bits: a word
// that is not a decimal number in 0..65535 leaves the key as it was before
// the read (its built-in default, or for the per-serial sections the value
// the general section gave).
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/zlFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztResources.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/os_api.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace {

#define ZL_COOLER_MODEL(code, resource) ZlCoolerModelRow{com_ModelCodeOf(code), resource},
constexpr ZlCoolerModelRow kBuiltInRows[] = {
#include "legacy/zlCoolerModels.def"
    ZlCoolerModelRow{0, 0}};  // the closing row keeps the array non-empty; not counted
#undef ZL_COOLER_MODEL
constexpr size_t kBuiltInCount = sizeof(kBuiltInRows) / sizeof(kBuiltInRows[0]) - 1;
static_assert(kBuiltInCount <= 3, "three zl models have cooler settings");
constexpr ZlCoolerModelTable kBuiltInTable{kBuiltInRows, kBuiltInCount};

std::atomic<const ZlCoolerModelTable*> g_models{&kBuiltInTable};

constexpr size_t kTadjCount = 8;
// Offsets beyond a million degrees are no offsets: such a number ends a
// scan as text that is not a number does (it also keeps offset x 100 well
// inside the 32 bits the temperature extensions convert it to).
constexpr double kTadjLimit = 1.0e6;

// The eleven words of a regulation set, in context order.
constexpr const char* kKeys[kZlRegulationWords] = {"TTP", "TKF",   "TKP", "TKI", "TKD", "TMAX0",
                                                   "TMAX1", "FTP", "FKP", "FKF", "FMAX"};
constexpr uint16_t kDefaults[2][kZlRegulationWords] = {
    {2000, 110, 3200, 24, 0, 2047, 2047, 3600, 1000, 86, 1750},
    {3000, 90, 2000, 0, 0, 1000, 1600, 3600, 1000, 86, 2000}};
// The flash copy's names of the words of the first and the second set.
constexpr const char* kCopyKeys[2][kZlRegulationWords] = {
    {"XC_TTP", "XC_TKF", "XC_TKP", "XC_TKI", "XC_TKD", "XC_TMAX0", "XC_TMAX1", "XC_FTP", "XC_FKP",
     "XC_FKF", "XC_TMAX"},
    {"XH_TTP", "XH_TKF", "XH_TKP", "XH_TKI", "XH_TKD", "XH_TMAX0", "XH_TMAX1", "XH_FTP", "XH_FKP",
     "XH_FKF", "XH_TMAX"}};

// Section names of the settings file.
constexpr const char* kSections[2] = {"Camera", "Cooler"};

// Room for one value read from the file, and for one line of a built-in copy.
constexpr DWORD kValueSize = 256;
constexpr size_t kLineSize = 256;

uint16_t* SetOf(_CAMERA* camera, int set) {
  return set == 0 ? ztctx::regulation_set_1(camera) : ztctx::regulation_set_2(camera);
}

const ZlCoolerModelRow* FindModel(uint32_t code) {
  const ZlCoolerModelTable* table = g_models.load();
  for (size_t i = 0; i < table->count; ++i) {
    if (table->rows[i].model_code == code) return &table->rows[i];
  }
  return nullptr;
}

[[nodiscard]] bool IsBlank(char c) { return c == ' ' || c == '\t'; }
[[nodiscard]] bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of `text` (after blanks and tabs, and an
// optional '+'); what follows its digits is ignored, as an integer read or a
// scanned "%hu" ignores it. False when there are no digits or the number
// exceeds `limit`; a sign '-' is no number.
[[nodiscard]] bool LeadingDecimal(const char* text, uint64_t limit, uint64_t* value) {
  while (IsBlank(*text)) ++text;
  if (*text == '+') ++text;
  if (!IsDigit(*text)) return false;
  uint64_t number = 0;
  for (; IsDigit(*text); ++text) {
    number = number * 10 + static_cast<uint64_t>(*text - '0');
    if (number > limit) return false;
  }
  *value = number;
  return true;
}

// Scans up to eight offsets from `text` ("%lf" eight times) into `out`; the
// number read in a row. A number that is not finite or lies beyond the limit
// ends the scan.
[[nodiscard]] int ScanOffsets(const char* text, double* out) {
  double read[kTadjCount] = {};
  const int scanned = std::sscanf(text, "%lf%lf%lf%lf%lf%lf%lf%lf", &read[0], &read[1], &read[2],
                                  &read[3], &read[4], &read[5], &read[6], &read[7]);
  int count = 0;
  while (count < scanned && std::isfinite(read[count]) && std::fabs(read[count]) <= kTadjLimit) {
    out[count] = read[count];
    ++count;
  }
  return count;
}

// ---- the settings file ----------------------------------------------------------------

// Every read of the file takes the value's text: the integer read would
// answer a value beyond 32 bits cut down, and one with a leading 0 as octal.
void ReadText(const char* section, const char* key, char* text, const char* file) {
  text[0] = '\0';
  // The text was cleared first: an absent key reads as an empty text, which
  // the readers take as absent; the count is not needed.
  (void)GetPrivateProfileString(section, key, "", text, kValueSize, file);
}

// The key's word, or `fallback` when the key is absent or its value is not a
// decimal number in 0..65535.
[[nodiscard]] uint16_t ReadWord(const char* section, const char* key, uint16_t fallback, const char* file) {
  char text[kValueSize];
  ReadText(section, key, text, file);
  uint64_t value = 0;
  if (!LeadingDecimal(text, 0xFFFF, &value)) return fallback;
  return static_cast<uint16_t>(value);
}

// True when the file's "SerialNumber" admits the camera: absent, empty or 0
// admits every camera, the camera's own serial number that camera. A value
// that is no decimal number in 0..0xFFFFFFFF names no camera and admits none
// (the integer read would have made it 0, or cut it down to another serial).
[[nodiscard]] bool FileAdmits(const char* file, uint32_t serial) {
  char text[kValueSize];
  ReadText("Settings", "SerialNumber", text, file);
  const char* start = text;
  while (IsBlank(*start)) ++start;
  if (*start == '\0') return true;
  uint64_t value = 0;
  if (!LeadingDecimal(start, 0xFFFFFFFFu, &value)) return false;
  return value == 0 || value == serial;
}

[[nodiscard]] int32_t LoadFromFile(_CAMERA* camera, const std::string& file, uint32_t serial) {
  if (!FileAdmits(file.c_str(), serial)) return KV_UNKNOWN_HARDWARE;

  char key[32];
  std::snprintf(key, sizeof(key), "TADJ_%08X", serial);
  char text[kValueSize];
  ReadText("TADJ", key, text, file.c_str());
  if (text[0] != '\0') {
    double* offsets = ztctx::tadj_offsets(camera);
    if (ScanOffsets(text, offsets) == 0) {
      for (size_t i = 0; i < kTadjCount; ++i) offsets[i] = 0.0;
    }
  }

  for (int set = 0; set < 2; ++set) {
    char serial_section[32];
    std::snprintf(serial_section, sizeof(serial_section), "%s_%08X", kSections[set], serial);
    uint16_t* words = SetOf(camera, set);
    for (size_t k = 0; k < kZlRegulationWords; ++k) {
      const uint16_t general = ReadWord(kSections[set], kKeys[k], kDefaults[set][k], file.c_str());
      words[k] = ReadWord(serial_section, kKeys[k], general, file.c_str());
    }
  }
  return KV_OK;
}

// ---- the built-in copy ----------------------------------------------------------------

// "[<name>_XXXXXXXX]" with eight hexadecimal digits: true, and the serial
// number the digits give.
[[nodiscard]] bool SerialSection(const char* line, const char* name, uint32_t* serial) {
  const size_t length = std::strlen(name);
  if (line[0] != '[' || std::strncmp(line + 1, name, length) != 0 || line[1 + length] != '_') {
    return false;
  }
  const char* digits = line + length + 2;
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = digits[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const uint32_t digit = IsDigit(c) ? static_cast<uint32_t>(c - '0')
                                      : static_cast<uint32_t>(std::toupper(c) - 'A' + 10);
    value = value << 4 | digit;
  }
  if (digits[8] != ']' || digits[9] != '\0') return false;
  *serial = value;
  return true;
}

// Matches "<key> = %hu" where any run of blanks or tabs (also none) matches
// the blanks; true and the word when the line has that form with a number in
// 0..65535.
[[nodiscard]] bool MatchKeyLine(const char* line, const char* key, uint16_t* word) {
  const size_t length = std::strlen(key);
  if (std::strncmp(line, key, length) != 0) return false;
  const char* at = line + length;
  while (IsBlank(*at)) ++at;
  if (*at != '=') return false;
  uint64_t value = 0;
  if (!LeadingDecimal(at + 1, 0xFFFF, &value)) return false;
  *word = static_cast<uint16_t>(value);
  return true;
}

// Reads the built-in copy line by line. "[Camera]" selects the first set,
// "[Cooler]" the second (the first at the start; other lines leave the
// selection). The per-serial sections "[Camera_XXXXXXXX]" and
// "[Cooler_XXXXXXXX]" count for the camera with that serial number only, as
// they do in the settings file: for it they select their set, for another
// camera the key lines under them are skipped up to the next section line.
// The "TADJ_XXXXXXXX=" line of the camera's own serial number gives the
// offsets wherever it stands.
void ReadBuiltInCopy(_CAMERA* camera, const char* text, uint32_t serial) {
  char tadj_prefix[32];
  std::snprintf(tadj_prefix, sizeof(tadj_prefix), "TADJ_%08X=", serial);
  const size_t tadj_length = std::strlen(tadj_prefix);

  int set = 0;
  bool skipping = false;
  char line[kLineSize];
  const char* at = text;
  while ((at = com_ReadLine(at, line, sizeof(line))) != nullptr) {
    if (std::strcmp(line, "[Camera]") == 0 || std::strcmp(line, "[Cooler]") == 0) {
      set = std::strcmp(line, "[Cooler]") == 0 ? 1 : 0;
      skipping = false;
      continue;
    }
    uint32_t section_serial = 0;
    bool per_serial = false;
    for (int named = 0; named < 2 && !per_serial; ++named) {
      per_serial = SerialSection(line, kSections[named], &section_serial);
      if (per_serial && section_serial == serial) set = named;
    }
    if (per_serial) {
      skipping = section_serial != serial;
      continue;
    }
    if (line[0] == '[') {
      skipping = false;
      continue;
    }
    if (std::strncmp(line, tadj_prefix, tadj_length) == 0) {
      // The offsets read in a row are stored; how many is not needed here.
      (void)ScanOffsets(line + tadj_length, ztctx::tadj_offsets(camera));
      continue;
    }
    if (skipping) continue;
    for (size_t k = 0; k < kZlRegulationWords; ++k) {
      uint16_t word = 0;
      if (MatchKeyLine(line, kKeys[k], &word)) {
        SetOf(camera, set)[k] = word;
        break;
      }
    }
  }
}

[[nodiscard]] int32_t LoadBuiltIn(_CAMERA* camera, uint32_t resource, uint32_t serial) {
  double* offsets = ztctx::tadj_offsets(camera);
  for (size_t i = 0; i < kTadjCount; ++i) offsets[i] = 0.0;
  for (int set = 0; set < 2; ++set) {
    std::memcpy(SetOf(camera, set), kDefaults[set], sizeof(kDefaults[set]));
  }

  const DWORD size = resource != 0 ? SizeofResource(nullptr, resource) : 0;
  const void* data = resource != 0 ? LoadResource(nullptr, resource) : nullptr;
  if (size == 0 || data == nullptr) {
    KV_LOG(KV_DL_FATAL, "Error: SetCoolingParams\n");
    return KV_UNKNOWN_HARDWARE;
  }
  char* copy = new (std::nothrow) char[size_t{size} + 1];
  if (copy == nullptr) return KV_MEMORY_ALLOCATION;
  std::memcpy(copy, data, size);
  copy[size] = '\0';
  ReadBuiltInCopy(camera, copy, serial);
  delete[] copy;
  return KV_OK;
}

// ---- the flash copy -------------------------------------------------------------------

// Appends printf output to a text measured first: with a null `out` only the
// length is counted.
class CopyWriter {
 public:
  CopyWriter(char* out, size_t size) : out_(out), size_(size) {}
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    va_list values;
    va_start(values, format);
    char* target = out_ != nullptr ? out_ + used_ : nullptr;
    const size_t room = out_ != nullptr ? size_ - used_ : 0;
    const int written = std::vsnprintf(target, room, format, values);
    va_end(values);
    if (written > 0) used_ += static_cast<size_t>(written);
    if (out_ != nullptr && used_ >= size_) used_ = size_ - 1;
  }
  [[nodiscard]] size_t used() const { return used_; }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
};

void WriteCopyText(_CAMERA* camera, CopyWriter* writer) {
  const double* t = ztctx::tadj_offsets(camera);
  writer->Add("TADJ=%lf%lf%lf%lf%lf%lf%lf%lf\n", t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
  for (int set = 0; set < 2; ++set) {
    const uint16_t* words = SetOf(camera, set);
    for (size_t k = 0; k < kZlRegulationWords; ++k) {
      writer->Add("%s=%d\n", kCopyKeys[set][k], static_cast<int>(words[k]));
    }
  }
}

// The copy's text, in a zeroed buffer exactly as large as the text and its
// terminator (the text stays well below 1 KiB).
std::vector<char> FlashCopyText(_CAMERA* camera) {
  CopyWriter measure(nullptr, 0);
  WriteCopyText(camera, &measure);
  std::vector<char> text(measure.used() + 1, '\0');
  CopyWriter writer(text.data(), text.size());
  WriteCopyText(camera, &writer);
  return text;
}

// Writes the copy's text under the temporary name `fresh` and renames it to
// `path` once it is on the flash whole: a copy cut short by a failed write
// (or a power cut) never stands under the copy's name, where it would be
// kept for good. A partial temporary file is removed again.
void WriteCopyFile(FFS_Instance* instance, const char* fresh, const char* path,
                   const std::vector<char>& text) {
  FFS_File* file = ffs_open(instance, fresh, FFS_O_WRITE | FFS_O_CREATE | FFS_O_TRUNCATE, 0);
  if (file == nullptr) return;
  const uint32_t length = static_cast<uint32_t>(std::strlen(text.data()));
  const int32_t written = ffs_write(instance, file, text.data(), length);
  const bool closed = ffs_close(instance, file) == 0;
  // A close that failed leaves the handle to the caller; the file is given
  // up (the unmount that follows ends its stream).
  if (!closed) OS_MemFree(file);
  const bool whole = written >= 0 && static_cast<uint32_t>(written) == length;
  // Clean-up of a copy that did not land whole: a left-over temporary is
  // truncated by the next try's open, and never stands under the copy's name.
  if (!whole || !closed || ffs_rename(instance, fresh, path) != 0) {
    (void)ffs_unlink(instance, fresh);
  }
}

// Keeps the loaded settings as "<serial>.tng" on the flash volume, once: an
// existing copy stays as it is. Any flash failure skips the copy, and the
// next load from the settings file tries again.
void StoreFlashCopy(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t serial) {
  FFS_Instance* instance = mfsCreate(handle);
  if (instance == nullptr) return;
  if (mfsMount(instance, kZtFlashVolume) == 0) {
    char path[64];
    char fresh[64];
    std::snprintf(path, sizeof(path), "%s/%08X.tng", kZtFlashVolume, serial);
    std::snprintf(fresh, sizeof(fresh), "%s/%08X.new", kZtFlashVolume, serial);
    FFS_File* file = ffs_open(instance, path, FFS_O_READ, 0);
    if (file != nullptr) {
      // The probe only read: its close cannot lose anything.
      (void)ffs_close(instance, file);
    } else {
      WriteCopyFile(instance, fresh, path, FlashCopyText(camera));
    }
  }
  // Best effort, as the whole copy is: the copy is renamed into place whole or
  // not at all, and the next load from the settings file tries again.
  (void)mfsUnmount(instance, kZtFlashVolume);
  (void)mfsClose(instance);
}

}  // namespace

const ZlCoolerModelTable* zlSetCoolerModels(const ZlCoolerModelTable* table) {
  return g_models.exchange(table != nullptr ? table : &kBuiltInTable);
}

extern "C" int32_t zl_LoadCoolerSettings(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const uint32_t code = *ztctx::model_code(camera);
  const ZlCoolerModelRow* model = FindModel(code);
  if (model == nullptr) return KV_OK;
  const uint32_t serial = *ztctx::serial_number(camera);

  std::string file = com_InstallDirectory();
  for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>(code >> shift);
  file += ".tng";
  FILE* probe = std::fopen(file.c_str(), "r");
  if (probe == nullptr) return LoadBuiltIn(camera, model->resource_id, serial);
  std::fclose(probe);

  const int32_t result = LoadFromFile(camera, file, serial);
  if (result != KV_OK) return result;
  StoreFlashCopy(handle, camera, serial);
  return KV_OK;
}
