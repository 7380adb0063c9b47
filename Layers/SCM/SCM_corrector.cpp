// The corrector with a calibration document: loading, parsing, the mode
// search, the value models, live sensor-layer and GenTL-feature values and
// the sensor-register models.
#include "Layers/SCM/SCM_corrector.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <optional>
#include <type_traits>

#include "Layers/CHF/CHF_Context.h"
#include "Layers/FAL/FAL_Context.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_temperature.h"
#include "Layers/TAL/TAL_Context.h"
#include "platform/KvZip.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineCorrector = 0;

// Gain selector of the analog gain of all taps.
constexpr uint32_t kGainSelectorAnalogAll = 1;
// Decimation and binning selector used for the sensor-layer values.
constexpr uint32_t kDecimationBinningSelector = 0;

// A zip archive starts with the bytes 50 4B 03 04, which read little-endian as this value. The
// fixed part of its local header takes 30 bytes, so a file at least that long can be read at
// offsets 0 and 22 without passing its end.
constexpr uint32_t kZipLocalHeaderSignature = 0x04034B50u;
constexpr uint32_t kZipLocalHeaderSize = 30;
constexpr uint32_t kZipUncompressedSizeOffset = 22;

// Top elements that GoFirstMode accepts when a value is searched by name.
constexpr const char* kValueRoots[] = {"adc_blo_calibration", "fpn_correction",
                                       "lghg_merge_calibration", "capabilities"};
// Register searches accept just these two of the four roots; a document with another root throws
// there, although a value search would take it.
constexpr const char* kRegisterRoots[] = {"adc_blo_calibration", "fpn_correction"};

void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_corrector %s/Line:%d\n",
         what, function, kLineCorrector);
}

// Logs only. The caller still returns the failing code itself, so one failure can leave a line at
// several levels of the call chain.
void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_corrector %s/Line:%d\n",
         function, kLineCorrector);
}

// A message longer than the buffer is cut, with its terminator kept.
[[noreturn]] void Throw(const char* format, ...) {
  char text[SCM_ERROR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  throw ScmError(text);
}

// Assembled byte by byte, so neither the alignment of the file data nor the byte order of the
// machine matters.
[[nodiscard]] uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The text without leading and trailing blanks.
std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The "C" locale, for numbers out of a float's or double's range: one too
// small reads as 0 or a denormal, one too large as infinity (refused below).
locale_t CLocale() {
  // Created at the first call and then shared for the life of the process; it is not freed.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale;
}

// A whole text as a number in the "C" locale (exponents allowed, blanks
// around it ignored); false when it is not one, or not finite as T (float
// or double).
template <typename T>
[[nodiscard]] bool ParseFinite(const std::string& raw, T* out) {
  std::string text = Trimmed(raw);
  // std::from_chars does not take a leading plus sign.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty()) return false;
  T value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, value);
  // The number must use up the whole text: "1.5" passes, "1.5 mm" does not.
  if (result.ptr != end) return false;
  // std::from_chars leaves the value unset when it is out of range, so the text is read again. As
  // a float, "1e-60" becomes 0 and is accepted, while "1e60" becomes infinity and is refused
  // below.
  if (result.ec == std::errc::result_out_of_range) {
    if constexpr (std::is_same_v<T, float>) {
      value = strtof_l(text.c_str(), nullptr, CLocale());
    } else {
      value = strtod_l(text.c_str(), nullptr, CLocale());
    }
  } else if (result.ec != std::errc()) {
    return false;
  }
  // Also refuses the words "inf" and "nan", which std::from_chars reads as numbers.
  if (!std::isfinite(value)) return false;
  *out = value;
  return true;
}

// A decimal integer; text after the digits is ignored, no digits read as 0;
// saturates at the ends of 64 bits.
[[nodiscard]] int64_t ParseInteger(const std::string& raw) {
  const std::string text = Trimmed(raw);
  int64_t value = 0;
  const std::from_chars_result result =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range means that digits were found, so the text has a first character to look at.
    return text[0] == '-' ? INT64_MIN : INT64_MAX;
  }
  return result.ec == std::errc() ? value : 0;
}

// One item of a list: an optional minus sign, decimal digits and an optional
// decimal point with further digits (at least one digit in all); empty is 0.
[[nodiscard]] bool ParseListItem(const std::string& item, float* out) {
  // An empty item counts as 0, so "1,,2" keeps its three positions. Nothing is trimmed: an item
  // with a blank in it is refused, as are "1e3", "+1" and a lone "-", while "-.5" and "5." pass.
  if (item.empty()) {
    *out = 0.0f;
    return true;
  }
  size_t i = item[0] == '-' ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  for (; i < item.size(); ++i) {
    const char c = item[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  float value = 0;
  const std::from_chars_result result = std::from_chars(
      item.data(), item.data() + item.size(), value, std::chars_format::fixed);
  // A number out of a float's range is refused here, unlike in ParseFinite, where one too small is
  // taken as 0 or a denormal.
  if (result.ec != std::errc() || result.ptr != item.data() + item.size()) return false;
  *out = value;
  return true;
}

// Cursor onto the child element of that name; throws when there is none.
void GoChildNamed(XMLBrowser& xml, const char* child) {
  if (!xml.GoChild()) {
    throw std::runtime_error(std::string("XMLBrowser::GoNodeByName error: node not found: ") + child);
  }
  // With throw_if_missing set a missing node throws: the call returns only on the node.
  (void)xml.GoNodeByName(child, true);
}

template <size_t N>
[[nodiscard]] bool IsOneOf(const char* name, const char* const (&names)[N]) {
  if (name == nullptr) return false;
  for (const char* candidate : names) {
    if (std::strcmp(name, candidate) == 0) return true;
  }
  return false;
}

// Reads a value under a selector: saves the selector, writes the wanted one,
// reads, and writes the saved one back on every path (a failed write may
// have changed the camera all the same). The first failing code is returned.
template <typename GetSelector, typename SetSelector, typename Read>
[[nodiscard]] int32_t ReadUnderSelector(GetSelector get_selector, SetSelector set_selector, uint32_t selector,
                          Read read) {
  uint32_t saved = 0;
  int32_t result = get_selector(&saved);
  // Without the old selector there is nothing to restore, so nothing is written either.
  if (result != GC_ERR_SUCCESS) return result;
  result = set_selector(selector);
  if (result == GC_ERR_SUCCESS) result = read();
  const int32_t restored = set_selector(saved);
  // An error from the write or the read wins over one from the restore. After a good read, a
  // failed restore is still reported, because the camera may be left on the wrong selector.
  return result != GC_ERR_SUCCESS ? result : restored;
}

// Reads one feature value through the access layer; *value is written only on success.
template <typename T>
[[nodiscard]] int32_t GetBridgeParam(CAL_Context* cal_ctx, uint32_t feature_address, T* value,
                       const char* function) {
  if (cal_ctx == nullptr || value == nullptr) {
    LogIsZero(cal_ctx == nullptr ? "cal_ctx" : "value", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Reads into a local, so that a call which fails after writing part of the value does not reach
  // the caller's variable.
  T read = 0;
  size_t size = sizeof(read);
  const int32_t result = CHF_GetCalAccess()->get_param(cal_ctx, feature_address, &read, &size);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(function);
    return result;
  }
  *value = read;
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- bridge access ----

int32_t SCM2FGenTL_GetParamFloat(CAL_Context* cal_ctx, uint32_t feature_address, float* value) {
  return GetBridgeParam(cal_ctx, feature_address, value, "SCM2FGenTL_GetParamFloat");
}

int32_t SCM2FGenTL_GetParamInt(CAL_Context* cal_ctx, uint32_t feature_address, uint32_t* value) {
  return GetBridgeParam(cal_ctx, feature_address, value, "SCM2FGenTL_GetParamInt");
}

int32_t SCM2FGenTL_SetParamInt(CAL_Context* cal_ctx, uint32_t feature_address, uint32_t value) {
  constexpr const char* kFunction = "SCM2FGenTL_SetParamInt";
  if (cal_ctx == nullptr) {
    LogIsZero("cal_ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The access call takes the size by address, so it needs a variable of its own.
  size_t size = sizeof(value);
  const int32_t result = CHF_GetCalAccess()->set_param(cal_ctx, feature_address, &value, &size);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  return GC_ERR_SUCCESS;
}

// ---- the document ----

void ScmCorrector::FreeFileBuffer() {
  file_buffer.reset();
  file_length = 0;
}

void ScmCorrector::ClearDocument() {
  // An open without data empties the document and throws.
  try {
    xml.OpenFromMemory(nullptr, 0);
  } catch (const std::exception&) {
  }
}

// Leaves the text of the selected file in file_buffer and file_length, unzipped when it is an
// archive, and does not parse it. It selects the file, asks for its size, reads it and then looks
// for the zip signature. Except for the zip cases that keep the raw file, a failure returns an
// error and leaves the buffer empty.
int32_t ScmCorrector::LoadConfigurationFile(uint32_t file_id) {
  constexpr const char* kFunction = "LoadConfigurationFile";
  if (fal_ == nullptr) {
    LogIsZero("fal_", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Dropped before the first step that can fail, so an earlier file cannot be mistaken for this
  // one.
  FreeFileBuffer();
  if (fal_->handlers.SetFileSelector == nullptr ||
      fal_->handlers.SetFileSelector(fal_, file_id) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "ScmCorrector::LoadAndParseConfigurationFile Warning: Config file:%d not found\n",
           static_cast<int>(file_id));
    return GC_ERR_NO_DATA;
  }
  // The size first: a file larger than the read buffer is refused whole
  // rather than read in part.
  uint32_t file_size = 0;
  // With a null buffer the call reports just the size.
  if (FAL_ReadSelectedFileToBuffer(fal_, nullptr, nullptr, &file_size) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::LoadAndParseConfigurationFile Error: Config file selector:%d not found\n",
           static_cast<int>(file_id));
    return GC_ERR_NO_DATA;
  }
  if (file_size > SCM_CONFIG_FILE_BUFFER_SIZE) {
    KV_LOG(KV_DL_ERROR,
           "ScmCorrector::LoadConfigurationFile Error: Config file:%d holds %u bytes, more than the "
           "read buffer of %u bytes\n",
           static_cast<int>(file_id), file_size, SCM_CONFIG_FILE_BUFFER_SIZE);
    return GC_ERR_INVALID_VALUE;
  }
  // A file without content cannot be read: the flash file system selects a
  // file it does not hold with size 0, and opening it to read fails.
  if (file_size == 0) {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::LoadAndParseConfigurationFile Error: Config file selector:%d not found\n",
           static_cast<int>(file_id));
    return GC_ERR_NO_DATA;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[file_size]);
  if (buffer == nullptr) {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::LoadConfigurationFile Error: no memory for %u bytes\n",
           file_size);
    return GC_ERR_OUT_OF_MEMORY;
  }
  // Goes in as the room in the buffer and is passed by address, so file_size itself stays
  // unchanged.
  uint32_t room = file_size;
  uint32_t bytes_read = 0;
  if (FAL_ReadSelectedFileToBuffer(fal_, reinterpret_cast<uint8_t*>(buffer.get()), &room,
                                   &bytes_read) != GC_ERR_SUCCESS ||
      bytes_read == 0) {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::LoadAndParseConfigurationFile Error: Config file selector:%d not found\n",
           static_cast<int>(file_id));
    return GC_ERR_NO_DATA;
  }
  // The members change only after a complete, non-empty read. The length is the number of bytes
  // read, not the size announced before.
  file_buffer = std::move(buffer);
  file_length = bytes_read;

  // A zip archive: its first member, when it unzips within the buffer size.
  const auto* bytes = reinterpret_cast<const uint8_t*>(file_buffer.get());
  // The length is tested first; a shorter file must not be read at the header offsets.
  if (file_length >= kZipLocalHeaderSize && ReadLe32(bytes) == kZipLocalHeaderSignature) {
    const uint32_t claimed = ReadLe32(bytes + kZipUncompressedSizeOffset);
    // The claimed size is checked before anything is unpacked. Returning success with the raw
    // archive leaves the verdict to the parser, which gets the bytes as they are.
    if (claimed > SCM_CONFIG_FILE_BUFFER_SIZE) {
      KV_LOG(KV_DL_WARNING,
             "ScmCorrector::LoadConfigurationFile Warning: Config file:%d is a zip archive whose "
             "first member claims %u bytes, more than %u; the file is taken as it is\n",
             static_cast<int>(file_id), claimed, SCM_CONFIG_FILE_BUFFER_SIZE);
      return GC_ERR_SUCCESS;
    }
    KvZip zip;
    zip.Init();
    zip.SetInput(bytes, file_length);
    // Anything but 1 is a failure, and an empty member is treated the same way.
    if (zip.UnzipFirstFile() != 1 || zip.plain_size == 0) {
      KV_LOG(KV_DL_WARNING,
             "ScmCorrector::LoadConfigurationFile Warning: Config file:%d is a zip archive whose "
             "first member cannot be extracted; the file is taken as it is\n",
             static_cast<int>(file_id));
      return GC_ERR_SUCCESS;
    }
    const uint32_t plain_size = static_cast<uint32_t>(zip.plain_size);
    std::unique_ptr<char[]> plain(new (std::nothrow) char[plain_size]);
    if (plain == nullptr) {
      KV_LOG(KV_DL_ERROR, "ScmCorrector::LoadConfigurationFile Error: no memory for %u bytes\n",
             plain_size);
      // The archive is dropped too, so that an error does not leave raw zip bytes behind as a
      // loaded file.
      FreeFileBuffer();
      return GC_ERR_OUT_OF_MEMORY;
    }
    // The copy goes into a new block because the archive being unpacked lies in file_buffer.
    // Assigning the new block frees the archive, so bytes must not be used after that.
    std::memcpy(plain.get(), zip.plain_buffer, plain_size);
    file_buffer = std::move(plain);
    file_length = plain_size;
  }
  return GC_ERR_SUCCESS;
}

// Opens the text as the corrector's document and checks that it has a named top element. The kind
// and version of the document are not checked here but at each search, in GoFirstMode. The cursor
// ends at the document node.
int32_t ScmCorrector::ParseConfigurationData(const char* text, uint32_t length) {
  constexpr const char* kFunction = "ParseConfigurationData";
  if (text == nullptr) {
    LogIsZero("xml_file_buffer", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (length == 0) {
    LogIsZero("buffer_bytes", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  try {
    xml.OpenFromMemory(text, length);
    (void)xml.GoRoot();  // GoRoot always finds the document node
    const char* root = xml.GoChild() ? xml.GetCurrentNodeName() : nullptr;
    if (root == nullptr || root[0] == '\0') throw ScmError("Parser has invalid data (no child)");
    (void)xml.GoRoot();  // GoRoot always finds the document node
    return GC_ERR_SUCCESS;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::ParseConfigurationData corr:%s - Error:%s\n", name,
           error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::ParseConfigurationData - corr:%s Error.\n", name);
  }
  // Both catch branches end here: after a failed parse the document is emptied, so later searches
  // find no root and throw instead of running on a partial one.
  ClearDocument();
  return GC_ERR_INVALID_VALUE;
}

// Loads and parses in one step and returns the first failing code. Afterwards the corrector holds
// either the new document or an empty one.
int32_t ScmCorrector::LoadAndParseConfigurationFile(uint32_t file_id) {
  int32_t result = LoadConfigurationFile(file_id);
  if (result == GC_ERR_SUCCESS) {
    result = ParseConfigurationData(file_buffer.get(), file_length);
  } else {
    ClearDocument();  // no document of an earlier file stands in for this one
  }
  // Freed on success as well; from here on the searches work on the parsed document.
  FreeFileBuffer();
  return result;
}

// ---- reading below the cursor ----

namespace {

// The text of the child element of that name below the cursor; none when
// there is no such child. Longer than limit: refused.
std::optional<std::string> ReadText(const XMLBrowser& xml, const char* field, size_t limit) {
  const char* text = xml.GetNodeDataPtrByXPath(field, field);
  // A missing child is kept apart from an empty one. AreAllModeConditionsMet needs the difference,
  // because a condition without a type is a custom parameter.
  if (text == nullptr) return std::nullopt;
  // Measured before the copy is made, so an oversized text is refused without being duplicated.
  const size_t length = std::strlen(text);
  if (length > limit) {
    Throw("ScmCorrector: text of %s has %zu characters, more than %zu", field, length, limit);
  }
  return std::string(text, length);
}

std::string ReadTextOrEmpty(const XMLBrowser& xml, const char* field,
                            size_t limit = SCM_MAX_TEXT_LENGTH) {
  return ReadText(xml, field, limit).value_or(std::string());
}

[[nodiscard]] int64_t ReadInteger(const XMLBrowser& xml, const char* field) {
  return ParseInteger(ReadTextOrEmpty(xml, field));
}

// The bound of a range below the cursor (a missing one reads as 0).
double ReadBound(const XMLBrowser& xml, const char* field) {
  char xpath[32];
  // The two names in use give "range/min" and "range/max", well within the 32 bytes.
  std::snprintf(xpath, sizeof(xpath), "range/%s", field);
  const char* text = xml.GetNodeDataPtrByXPath(field, xpath);
  if (text == nullptr) return 0;
  if (std::strlen(text) > SCM_MAX_TEXT_LENGTH) {
    Throw("ScmCorrector: text of %s has %zu characters, more than %zu", field, std::strlen(text),
          SCM_MAX_TEXT_LENGTH);
  }
  double value = 0;
  // A bound that is there but blank or malformed throws, whereas a missing one is 0. With a min of
  // 5 and no max, the range 5 to 0 then admits no value.
  if (!ParseFinite(text, &value)) {
    Throw("ScmCorrector::AreAllModeConditionsMet Error: range %s is not a number: %s", field, text);
  }
  return value;
}

// Calls visit with the cursor on each child of the container element below
// the cursor, and brings the cursor back; stops at the first non-zero code.
template <typename Visit>
[[nodiscard]] int32_t ForEachChildOf(XMLBrowser& xml, const char* container, Visit visit) {
  // No children, or no container of that name, counts as success without a visit. The visit must
  // leave the cursor on the child it was given, since GoNext moves on from there. If it throws,
  // the cursor is not brought back; the next search starts again from the root.
  if (!xml.GoChild()) return GC_ERR_SUCCESS;
  if (!xml.GoNodeByName(container, false)) {
    (void)xml.GoParent();  // the cursor went down to a child above, so the parent is there
    return GC_ERR_SUCCESS;
  }
  int32_t result = GC_ERR_SUCCESS;
  if (xml.GoChild()) {
    do {
      result = visit();
    } while (result == GC_ERR_SUCCESS && xml.GoNext());
    (void)xml.GoParent();  // the cursor went down to a child above, so the parent is there
  }
  (void)xml.GoParent();  // the cursor went down to a child above, so the parent is there
  return result;
}

}  // namespace

// Checks the document and walks root, calibration_data, sensor_modes, first mode. Answers false
// when sensor_modes has no child, and throws when the root, the version or one of the two
// containers is not as expected.
bool ScmCorrector::GoFirstMode(const char* function, bool register_roots) {
  (void)xml.GoRoot();  // GoRoot always finds the document node
  const char* root = xml.GoChild() ? xml.GetCurrentNodeName() : nullptr;
  if (root == nullptr || root[0] == '\0') Throw("ScmCorrector::%s - Invalid context", function);
  const bool known = register_roots ? IsOneOf(root, kRegisterRoots) : IsOneOf(root, kValueRoots);
  if (!known) throw ScmError("Unsupported file type - unrecognized header");
  // A missing file_format reads as 0 and is refused like any other version.
  if (ReadInteger(xml, "file_format") != 1) throw ScmError("Unsupported file version");
  GoChildNamed(xml, "calibration_data");
  GoChildNamed(xml, "sensor_modes");
  return xml.GoChild();
}

template <typename Match>
bool ScmCorrector::GoValueInMode(Match match) {
  // Expects the cursor on a mode. On a match it ends on the model, three levels further down
  // (values, value, model); without one it is back on the mode, so the caller can go on with
  // GoNext. The first matching value wins, and a mode without a values element throws.
  GoChildNamed(xml, "values");
  if (xml.GoChild()) {
    do {
      const std::string value_name = ReadTextOrEmpty(xml, "name");
      if (match(value_name)) {
        GoChildNamed(xml, "model");
        return true;
      }
    } while (xml.GoNext());
    (void)xml.GoParent();  // the cursor went down to a child above, so the parent is there
  }
  (void)xml.GoParent();  // the cursor went down to a child above, so the parent is there
  return false;
}

// ---- modeled values ----

int32_t ScmCorrector::GetModeledValueContext(const char* value_name) {
  if (value_name == nullptr) {
    LogIsZero("value_name", "GetModeledValueContext");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueContext value_name:%s\n", value_name);
  if (std::strlen(value_name) > SCM_MAX_TEXT_LENGTH) {
    KV_LOG(KV_DL_ERROR,
           "ScmCorrector::GetModeledValueContext Error: value name longer than %zu characters\n",
           SCM_MAX_TEXT_LENGTH);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (GoFirstMode("GetModeledValueContext", false)) {
    do {
      bool met = true;
      const int32_t result = AreAllModeConditionsMet(&met);
      // A condition that cannot be evaluated ends the whole search; going on could pick a mode
      // meant for another camera state.
      if (result != GC_ERR_SUCCESS) {
        LogExpectedSuccess("GetModeledValueContext");
        return result;
      }
      if (met && GoValueInMode([value_name](const std::string& n) { return n == value_name; })) {
        KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueContext value_name:%s condition found\n",
               value_name);
        return GC_ERR_SUCCESS;
      }
    } while (xml.GoNext());
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueContext value_name:%s no data found\n",
         value_name);
  return GC_ERR_NO_DATA;
}

// Tests the mode under the cursor against the camera's present state, reading each condition's
// value live. A mode without conditions is met. After a failed range the remaining conditions are
// still read, so a read error in one of them is reported even though the mode is already ruled
// out.
int32_t ScmCorrector::AreAllModeConditionsMet(bool* all_conditions_met) {
  if (all_conditions_met == nullptr) {
    LogIsZero("all_conditions_met", "AreAllModeConditionsMet");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrector::AreAllModeConditionsMet started\n");
  bool met = true;
  const int32_t result = ForEachChildOf(xml, "conditions", [&]() -> int32_t {
    const std::string condition = ReadTextOrEmpty(xml, "name");
    const std::optional<std::string> type = ReadText(xml, "type", SCM_MAX_TEXT_LENGTH);
    double value = 0;
    if (type.has_value() && *type == "cond_gentl_feat") {
      ScmGenTLFeature feature;
      ParseGenTLFeature(&feature);
      // A feature that cannot be read does not rule the mode out.
      if (UpdateGenTLFeatureValue(&feature) != GC_ERR_SUCCESS) return GC_ERR_SUCCESS;  // skipped
      value = feature.gentl_value;
    } else if (!type.has_value()) {
      if (!IsSupportedCustomParam(condition.c_str())) {
        KV_LOG(KV_DL_WARNING,
               "ScmCorrector::AreAllModeConditionsMet condition name (%s) is not supported in this "
               "API\n",
               condition.c_str());
        return GC_ERR_SUCCESS;  // skipped
      }
      // Unlike a feature or an unknown name, a supported parameter that fails to read aborts the
      // test.
      const int32_t read = GetCustomParam(condition.c_str(), &value);
      if (read != GC_ERR_SUCCESS) return read;
    }
    const double minimum = ReadBound(xml, "min");
    const double maximum = ReadBound(xml, "max");
    // Both ends belong to the range: for 8 to 10, the values 8 and 10 pass and 12 does not.
    // Written as a negation, so that NaN fails as well.
    if (!(minimum <= value && value <= maximum)) met = false;
    return GC_ERR_SUCCESS;
  });
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess("AreAllModeConditionsMet");
    return result;
  }
  *all_conditions_met = met;
  KV_LOG(KV_DL_TRACE, "ScmCorrector::AreAllModeConditionsMet finished with %d\n", met ? 1 : 0);
  return GC_ERR_SUCCESS;
}

// Evaluates the model on which GetModeledValueContext or a register search left the cursor, and
// returns with the cursor still there, which FindNextRegisterModelContext relies on. A constant
// ignores x; a polynomial is evaluated at x. The output is written only on success.
int32_t ScmCorrector::GetModeledValueForCurrentMode(const char* value_name, float* value, float x) {
  if (value_name == nullptr || value == nullptr) {
    LogIsZero(value_name == nullptr ? "value_name" : "value", "GetModeledValueForCurrentMode");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueForCurrentMode value_name:%s get model type\n",
         value_name);
  const std::string type = ReadTextOrEmpty(xml, "type");
  if (type == "Constant") {
    const std::string text = ReadTextOrEmpty(xml, "const_value");
    KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueForCurrentMode value_name:%s  chars:%s\n",
           value_name, text.c_str());
    float number = 0;
    if (!ParseFinite(text, &number)) {
      KV_LOG(KV_DL_ERROR,
             "ScmCorrector::GetModeledValueForCurrentMode Error: float parsing error from const "
             "value str:%s\n",
             text.c_str());
      return GC_ERR_ERROR;
    }
    *value = number;
    KV_LOG(KV_DL_DETAIL, "ScmCorrector::GetModeledValueForCurrentMode value_name:%s value:%f finished\n",
           value_name, static_cast<double>(number));
    return GC_ERR_SUCCESS;
  }
  if (type == "Polynom") {
    const int64_t degree = ReadInteger(xml, "degree");
    int64_t count = 0;
    // The count answers success for every child, so the walk does too.
    (void)ForEachChildOf(xml, "coeffs", [&]() -> int32_t {
      const char* node = xml.GetCurrentNodeName();
      if (node != nullptr && std::strcmp(node, "coeff") == 0) ++count;
      return GC_ERR_SUCCESS;
    });
    // Compared before the vector is made, so its size is bounded by the coefficients really
    // present and not by the degree the document states.
    if (degree < 0 || count != degree + 1) throw ScmError("Incorrect number of coefficients");
    std::vector<double> coefficients(static_cast<size_t>(degree) + 1, 0.0);
    const int32_t result = ForEachChildOf(xml, "coeffs", [&]() -> int32_t {
      const char* node = xml.GetCurrentNodeName();
      if (node == nullptr || std::strcmp(node, "coeff") != 0) return GC_ERR_SUCCESS;
      const int64_t id = ReadInteger(xml, "id");
      const std::string text = ReadTextOrEmpty(xml, "coeff_value");
      KV_LOG(KV_DL_TRACE,
             "ScmCorrector::GetModeledValueForCurrentMode value_name:%s coef_id:%d chars:%s\n",
             value_name, static_cast<int>(id), text.c_str());
      float number = 0;
      if (!ParseFinite(text, &number)) {
        KV_LOG(KV_DL_WARNING,
               "ScmCorrector::GetModeledValueForCurrentMode Error: float parsing error from coef "
               "str:%s\n",
               text.c_str());
        return GC_ERR_ERROR;
      }
      KV_LOG(KV_DL_TRACE,
             "ScmCorrector::GetModeledValueForCurrentMode value_name:%s coef_id:%d Avalue:%f\n",
             value_name, static_cast<int>(id), static_cast<double>(number));
      // The id is used as an index below, so it has to lie within 0 to degree.
      if (id < 0 || id > degree) {
        KV_LOG(KV_DL_ERROR,
               "ScmCorrector::GetModeledValueForCurrentMode Error: coefficient id %lld outside 0 "
               "to %lld\n",
               static_cast<long long>(id), static_cast<long long>(degree));
        return GC_ERR_ERROR;
      }
      // Placed by id, so the order in the document does not matter. If an id appears twice the
      // later one wins, and the id that is missing for it stays 0.
      coefficients[static_cast<size_t>(id)] = number;
      return GC_ERR_SUCCESS;
    });
    if (result != GC_ERR_SUCCESS) return result;
    double sum = 0;
    double power = 1;
    // Runs from the constant term upwards: coefficients 1, 2 and 0.5 at x = 2 give 1 + 4 + 2 = 7.
    // The sum is kept in double and narrowed to float once, at the end.
    for (const double coefficient : coefficients) {
      sum = std::fma(coefficient, power, sum);
      power *= static_cast<double>(x);
    }
    *value = static_cast<float>(sum);
    KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueForCurrentMode value_name:%s value_poly:%f finished\n",
           value_name, sum);
    return GC_ERR_SUCCESS;
  }
  // An unknown or missing model type throws, while bad numbers in a known model return a code;
  // callers have to handle both.
  throw ScmError("model not implemented");
}

// Search and evaluation in one call. A null value_name is refused by the search, a null value by
// the evaluation, which runs only after a match.
int32_t ScmCorrector::GetModeledValue(const char* value_name, float* value, float x) {
  KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValue value_name:%s started\n",
         value_name != nullptr ? value_name : "");
  int32_t result = GetModeledValueContext(value_name);
  if (result == GC_ERR_SUCCESS) result = GetModeledValueForCurrentMode(value_name, value, x);
  if (result != GC_ERR_SUCCESS) LogExpectedSuccess("GetModeledValue");
  return result;
}

// Appends the comma-separated floats of the value's model to values. On an error code or an
// exception the vector is unchanged.
int32_t ScmCorrector::GetModeledListFloat(const char* value_name, std::vector<float>* values) {
  if (values == nullptr) {
    LogIsZero("values", "GetModeledListFloat");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t result = GetModeledValueContext(value_name);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess("GetModeledListFloat");
    return result;
  }
  if (ReadTextOrEmpty(xml, "type") != "ListFloatComma") {
    throw ScmError("GetModeledListFloat - model not implemented");
  }
  // Read in place rather than through ReadText, so the length limit for ordinary texts does not
  // apply to a list.
  const char* text = xml.GetNodeDataPtrByXPath("list", "list");
  if (text == nullptr || text[0] == '\0') {
    KV_LOG(KV_DL_ERROR, "ScmCorrector::GetModeledListFloat Error: list of floats tag is missing\n");
    return GC_ERR_NO_DATA;
  }
  // Every item is checked before any is handed out.
  std::vector<float> parsed;
  const char* item = text;
  while (true) {
    const char* comma = std::strchr(item, ',');
    const std::string piece = comma != nullptr ? std::string(item, comma) : std::string(item);
    // The text "1,,2," gives 1, 0 and 2: the empty piece between two commas is a 0, the one after
    // the last comma is dropped.
    if (comma == nullptr && piece.empty() && item != text) break;  // a trailing comma
    float number = 0;
    if (!ParseListItem(piece, &number)) {
      // Items are counted from 1 in the message, and at most 40 characters of the bad one are
      // shown.
      Throw("ScmCorrector::GetModeledListFloat Error: list item %zu is not a number: %.40s",
            parsed.size() + 1, piece.c_str());
    }
    parsed.push_back(number);
    if (comma == nullptr) break;
    item = comma + 1;
  }
  values->insert(values->end(), parsed.begin(), parsed.end());
  return GC_ERR_SUCCESS;
}

// ---- live values ----

bool ScmCorrector::IsSupportedCustomParam(const char* name) {
  static constexpr const char* kNames[] = {
      "SensorBitDepth",   "DeviceClockFrequency", "DecimationHorizontal", "DecimationVertical",
      "BinningHorizontal", "BinningVertical",     "ShutterType",          "FlippingVertical",
      "SensorBoardTemp",  "ExposureTime",         "AnalogGainLinear",     "UserBlackLevelOffset"};
  return IsOneOf(name, kNames);
}

// Reads one named camera value as a double, for mode conditions and model elements. The value goes
// out only on success. The two names handled first do not need the sensor layer; the others
// require sal_.
int32_t ScmCorrector::GetCustomParam(const char* param, double* value) {
  constexpr const char* kFunction = "GetCustomParam";
  if (param == nullptr || value == nullptr) {
    LogIsZero(param == nullptr ? "param_name" : "value", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!IsSupportedCustomParam(param)) {
    KV_LOG(KV_DL_WARNING, "ScmCorrector::GetSalParam param name (%s) is not supported in this API\n",
           param);
    return GC_ERR_INVALID_VALUE;
  }
  // A fixed 0, answered without asking a layer.
  if (std::strcmp(param, "UserBlackLevelOffset") == 0) {
    *value = 0;
    return GC_ERR_SUCCESS;
  }
  if (std::strcmp(param, "SensorBoardTemp") == 0) {
    if (tal_ == nullptr) {
      LogIsZero("tal_", kFunction);
      return GC_ERR_INVALID_PARAMETER;
    }
    float celsius = 0;
    const int32_t result = SCM_ReadSensorBoardTemperature(tal_, &celsius);
    if (result != GC_ERR_SUCCESS) {
      LogExpectedSuccess(kFunction);
      return result;
    }
    *value = celsius;
    return GC_ERR_SUCCESS;
  }
  if (sal_ == nullptr) {
    LogIsZero("sal_", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_Context* sal = sal_;
  const SAL_Handlers& h = sal->handlers;
  // A slot the sensor layer left empty answers "not implemented".
  auto get_u32 = [sal](SAL_GetU32Fn fn, uint32_t* out) -> int32_t {
    return fn != nullptr ? fn(sal, out) : GC_ERR_NOT_IMPLEMENTED;
  };
  auto get_f32 = [sal](SAL_GetF32Fn fn, float* out) -> int32_t {
    return fn != nullptr ? fn(sal, out) : GC_ERR_NOT_IMPLEMENTED;
  };
  auto set_u32 = [sal](SAL_SetU32Fn fn, uint32_t in) -> int32_t {
    return fn != nullptr ? fn(sal, in) : GC_ERR_NOT_IMPLEMENTED;
  };
  auto under = [&](SAL_GetU32Fn get_selector, SAL_SetU32Fn set_selector, uint32_t selector,
                   auto read) {
    // Checked before ReadUnderSelector starts, so an incomplete pair of slots cannot leave the
    // selector changed.
    if (get_selector == nullptr || set_selector == nullptr) return int32_t{GC_ERR_NOT_IMPLEMENTED};
    return ReadUnderSelector([&](uint32_t* saved) { return get_u32(get_selector, saved); },
                             [&](uint32_t v) { return set_u32(set_selector, v); }, selector, read);
  };

  uint32_t u32 = 0;
  float f32 = 0;
  int32_t result = GC_ERR_SUCCESS;
  bool is_float = false;
  const std::string name = param;
  if (name == "SensorBitDepth") {
    result = get_u32(h.GetSensorBitDepth, &u32);
  } else if (name == "DeviceClockFrequency") {
    result = get_f32(h.GetDeviceClockFrequency, &f32);
    is_float = true;
  } else if (name == "DecimationHorizontal" || name == "DecimationVertical") {
    // Both directions share one selector and differ only in the slot read under it.
    SAL_GetU32Fn read = name == "DecimationHorizontal" ? h.GetDecimationHorizontal
                                                       : h.GetDecimationVertical;
    result = under(h.GetDecimationSelector, h.SetDecimationSelector, kDecimationBinningSelector,
                   [&] { return get_u32(read, &u32); });
  } else if (name == "BinningHorizontal" || name == "BinningVertical") {
    SAL_GetU32Fn read = name == "BinningHorizontal" ? h.GetBinningHorizontal : h.GetBinningVertical;
    result = under(h.GetBinningSelector, h.SetBinningSelector, kDecimationBinningSelector,
                   [&] { return get_u32(read, &u32); });
  } else if (name == "ShutterType") {
    result = get_u32(h.GetSensorShutterMode, &u32);
  } else if (name == "FlippingVertical") {
    result = get_u32(h.GetReverseY, &u32);
  } else if (name == "ExposureTime") {
    result = get_f32(h.GetExposureTime, &f32);
    is_float = true;
  } else {  // AnalogGainLinear
    // Reached by elimination, since the names were checked on entry.
    result = under(h.GetGainSelector, h.SetGainSelector, kGainSelectorAnalogAll,
                   [&] { return get_f32(h.GetGain, &f32); });
    // Turns decibels into a linear factor: 0 gives 1, 20 gives 10 and 6 gives about 1.995. After a
    // failed read the result is discarded by the check below.
    f32 = static_cast<float>(std::pow(10.0, static_cast<double>(f32) / 20.0));
    is_float = true;
  }
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  *value = is_float ? static_cast<double>(f32) : static_cast<double>(u32);
  return GC_ERR_SUCCESS;
}

// Fills the feature's id, type and selector list from the element under the cursor and leaves
// gentl_value alone; UpdateGenTLFeatureValue sets that. Ids are read as decimal, so the exposure
// time address 0x200340 stands in the document as 2097984.
void ScmCorrector::ParseGenTLFeature(ScmGenTLFeature* feature) {
  feature->gentl_fid = static_cast<uint32_t>(ReadInteger(xml, "gentl_fid"));
  feature->gentl_type = ReadTextOrEmpty(xml, "gentl_type");
  // Emptied first, so parsing into a used feature does not add to its old selectors.
  feature->selectors.clear();
  // The visit answers success for every child, so the walk does too.
  (void)ForEachChildOf(xml, "selectors", [&]() -> int32_t {
    ScmGenTLSelector selector;
    selector.gentl_fid = static_cast<uint32_t>(ReadInteger(xml, "gentl_fid"));
    selector.value = static_cast<int32_t>(ReadInteger(xml, "enum_value"));
    feature->selectors.push_back(selector);
    return GC_ERR_SUCCESS;
  });
}

// Reads a feature under its selectors in four steps: save all selectors, write the wanted values,
// read, and write the saved values back. It works from the feature alone, without the document, so
// a model can call it again later.
int32_t ScmCorrector::UpdateGenTLFeatureValue(ScmGenTLFeature* feature) {
  constexpr const char* kFunction = "UpdateGenTLFeatureValue";
  if (feature == nullptr) {
    LogIsZero("gentl_feature", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  std::vector<ScmGenTLSelector>& selectors = feature->selectors;
  // All are saved before the first is written, so that the saved values describe the camera before
  // this call.
  for (ScmGenTLSelector& selector : selectors) {
    const int32_t result = SCM2FGenTL_GetParamInt(cal_, selector.gentl_fid, &selector.saved);
    if (result != GC_ERR_SUCCESS) {  // nothing written yet
      LogExpectedSuccess(kFunction);
      return result;
    }
  }
  // Selectors written so far (a failed write counts: it may have acted).
  size_t written = 0;
  int32_t result = GC_ERR_SUCCESS;
  // The loop counts a write before it tests the result: if the second of three fails, written is 2
  // and the first two are restored.
  for (; written < selectors.size() && result == GC_ERR_SUCCESS; ++written) {
    result = SCM2FGenTL_SetParamInt(cal_, selectors[written].gentl_fid,
                                    static_cast<uint32_t>(selectors[written].value));
  }
  double reading = 0;
  if (result == GC_ERR_SUCCESS) {
    const uint32_t fid = feature->gentl_fid;
    // These three addresses are read as float even when the document calls them integer or enum.
    const bool exposure = fid == SCM_FID_ExposureTime || fid == SCM_FID_ExposureTime_Min ||
                          fid == SCM_FID_ExposureTime_Max;
    if (feature->gentl_type == "float" ||
        (exposure && (feature->gentl_type == "integer" || feature->gentl_type == "enum"))) {
      float number = 0;
      result = SCM2FGenTL_GetParamFloat(cal_, fid, &number);
      reading = number;
    } else if (feature->gentl_type == "integer" || feature->gentl_type == "enum") {
      uint32_t number = 0;
      result = SCM2FGenTL_GetParamInt(cal_, fid, &number);
      reading = number;
    } else {
      KV_LOG(KV_DL_ERROR, "ScmCorrector::UpdateGenTLFeatureValue Error: unknown GenTL type str:%s \n",
             feature->gentl_type.c_str());
      // Set as a result instead of returned, because the selectors are already written and must
      // still go back.
      result = GC_ERR_ERROR;
    }
  }
  // The saved values go back in order on every path.
  int32_t restored = GC_ERR_SUCCESS;
  // A failed restore does not stop the others; the first failing code is kept.
  for (size_t i = 0; i < written; ++i) {
    const int32_t r = SCM2FGenTL_SetParamInt(cal_, selectors[i].gentl_fid, selectors[i].saved);
    if (restored == GC_ERR_SUCCESS) restored = r;
  }
  // The read's own error has priority. With a good read, a failed restore still fails the call,
  // and gentl_value keeps its old number.
  if (result == GC_ERR_SUCCESS) result = restored;
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  feature->gentl_value = reading;
  return GC_ERR_SUCCESS;
}

// ---- expression models ----

int32_t ScmCorrector::GetMathModelForCurrentMode(const char* value_name,
                                                 mathematical_model_t* model) {
  constexpr const char* kFunction = "GetMathModelForCurrentMode";
  if (model == nullptr) {
    LogIsZero("model", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t result = GetModeledValueContext(value_name);
  if (result != GC_ERR_SUCCESS) return result;
  model->Reset();
  // Other model types are an error code here, not an exception as in
  // GetModeledValueForCurrentMode.
  if (ReadTextOrEmpty(xml, "type") != "MathModel") return GC_ERR_ERROR;
  model->parser_version = static_cast<int>(ReadInteger(xml, "parser_version"));
  model->SetExpressionString(
      ReadText(xml, "expression_string", SCM_MAX_EXPRESSION_LENGTH).value_or(std::string()).c_str());
  result = ForEachChildOf(xml, "elements", [&]() -> int32_t {
    ScmModelElement element;
    element.name = ReadTextOrEmpty(xml, "name");
    element.symbol = ReadTextOrEmpty(xml, "symbol");
    const std::string type = ReadTextOrEmpty(xml, "type");
    if (type == "variable_custom") {
      element.kind = SCM_ELEMENT_SENSOR_VALUE;
      // The name is also the key for GetCustomParam, so UpdateMathModelVariables can read the
      // value again from the stored element.
      const int32_t read = GetCustomParam(element.name.c_str(), &element.value);
      if (read != GC_ERR_SUCCESS) {
        LogExpectedSuccess(kFunction);
        return read;
      }
    } else if (type == "variable_gentl_feat") {
      element.kind = SCM_ELEMENT_GENTL_FEATURE;
      ParseGenTLFeature(&element.gentl);
      const int32_t read = UpdateGenTLFeatureValue(&element.gentl);
      if (read != GC_ERR_SUCCESS) {
        LogExpectedSuccess(kFunction);
        return read;
      }
      element.value = element.gentl.gentl_value;
    } else if (type == "parameter") {
      element.kind = SCM_ELEMENT_PARAMETER;
      // Parameter values have a length limit of their own, apart from that of names and symbols.
      const std::string text = ReadTextOrEmpty(xml, "value", SCM_MAX_PARAMETER_VALUE_LENGTH);
      float number = 0;
      if (!ParseFinite(text, &number)) {
        KV_LOG(KV_DL_ERROR,
               "ScmCorrector::GetMathModelForCurrentMode Error: float parsing error for parameter "
               "%s  str:%s\n",
               element.name.c_str(), text.c_str());
        return GC_ERR_ERROR;
      }
      element.value = number;
    } else {
      KV_LOG(KV_DL_ERROR, "ScmCorrector::GetMathModelForCurrentMode Error: unknown element type %s  \n",
             type.c_str());
      element.kind = SCM_ELEMENT_PARAMETER;
      // An unknown type does not fail the model: the element is added with value 0, and as a
      // parameter it is not read again later.
      element.value = 0;
    }
    model->AddElement(element);
    return GC_ERR_SUCCESS;
  });
  if (result != GC_ERR_SUCCESS) return result;
  // Set last, once all elements have been read.
  model->name = value_name;
  return GC_ERR_SUCCESS;
}

// Refreshes the live elements of a model built earlier, without going back to the document;
// parameters keep their value. It stops at the first failure, so elements before it hold new
// values and those after it old ones.
int32_t ScmCorrector::UpdateMathModelVariables(mathematical_model_t* model) {
  constexpr const char* kFunction = "UpdateMathModelVariables";
  if (model == nullptr) {
    LogIsZero("model", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  for (ScmModelElement& element : model->elements) {
    int32_t result = GC_ERR_SUCCESS;
    if (element.kind == SCM_ELEMENT_SENSOR_VALUE) {
      result = GetCustomParam(element.name.c_str(), &element.value);
    } else if (element.kind == SCM_ELEMENT_GENTL_FEATURE) {
      result = UpdateGenTLFeatureValue(&element.gentl);
      if (result == GC_ERR_SUCCESS) element.value = element.gentl.gentl_value;
    }
    if (result != GC_ERR_SUCCESS) {
      LogExpectedSuccess(kFunction);
      return result;
    }
  }
  return GC_ERR_SUCCESS;
}

// ---- sensor-register models ----

int32_t ScmCorrector::FindFirstRegisterModelContext(const char* prefix, std::string* name_found,
                                                    uint32_t* register_found) {
  if (prefix == nullptr || name_found == nullptr || register_found == nullptr) {
    LogIsZero(prefix == nullptr ? "reg_prefix" : name_found == nullptr ? "reg_name_found" : "reg_id_found",
              "FindFirstRegisterModelContext");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrector::FindFirstRegisterModelContext reg_prefix:%s\n", prefix);
  // Tells FindNextRegisterModelContext that the cursor is on a mode not yet examined, so it must
  // not climb from a model first.
  first_search = 1;
  if (!GoFirstMode("FindFirstRegisterModelContext", true)) {
    KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueContext reg_prefix:%s no data found\n", prefix);
    return GC_ERR_NO_DATA;
  }
  return FindNextRegisterModelContext(prefix, name_found, register_found);
}

// Moves to the next fitting mode that has a value whose name starts with the prefix, and reads the
// register number from the rest of the name. Between two calls the cursor must stay on the model
// found; evaluating that model does so, but another search on this corrector would move it.
int32_t ScmCorrector::FindNextRegisterModelContext(const char* prefix, std::string* name_found,
                                                   uint32_t* register_found) {
  constexpr const char* kFunction = "FindNextRegisterModelContext";
  if (prefix == nullptr || name_found == nullptr || register_found == nullptr) {
    LogIsZero(prefix == nullptr ? "reg_prefix" : name_found == nullptr ? "reg_name_found" : "reg_id_found",
              kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrector::FindNextRegisterModelContext reg_prefix:%s\n", prefix);
  if (!first_search) {
    // From the last model found up to its mode (model, value, values), and
    // on to the next mode: one register value per mode.
    if (!xml.GoParentN(3)) throw ScmError("FindNextRegisterModelContext error on GoParentNode");
    if (!xml.GoNext()) {
      KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueContext reg_prefix:%s no next data found\n",
             prefix);
      return GC_ERR_NO_DATA;
    }
  }
  const size_t prefix_length = std::strlen(prefix);
  do {
    bool met = true;
    const int32_t result = AreAllModeConditionsMet(&met);
    if (result != GC_ERR_SUCCESS) {
      LogExpectedSuccess(kFunction);
      return result;
    }
    // In a do-while loop, continue goes to the condition, so GoNext still moves on to the next
    // mode.
    if (!met) continue;
    std::string found;
    if (!GoValueInMode([&](const std::string& n) {
          // Keeps the full name found, because the register number follows the prefix in it.
          if (n.compare(0, prefix_length, prefix) != 0) return false;
          found = n;
          return true;
        })) {
      continue;
    }
    const char* digits = found.c_str() + prefix_length;
    uint32_t id = 0;
    // Reads decimal digits right after the prefix and ignores what follows them: a rest of "12_a"
    // gives register 12.
    const std::from_chars_result parsed = std::from_chars(digits, found.c_str() + found.size(), id);
    if (parsed.ec != std::errc()) {
      KV_LOG(KV_DL_ERROR,
             "ScmCorrector::FindNextRegisterModelContext error reg_prefix:%s found but no register "
             "id, val_name:%s\n",
             prefix, found.c_str());
      return GC_ERR_NO_DATA;
    }
    *name_found = found;
    *register_found = id;
    // Cleared only here, with the cursor on a model, because the next call will climb three levels
    // from it.
    first_search = 0;
    KV_LOG(KV_DL_TRACE, "ScmCorrector::FindNextRegisterModelContext reg_name:%s condition found\n",
           found.c_str());
    return GC_ERR_SUCCESS;
  } while (xml.GoNext());
  KV_LOG(KV_DL_TRACE, "ScmCorrector::GetModeledValueContext reg_prefix:%s no data found\n", prefix);
  return GC_ERR_NO_DATA;
}

// Writes one sensor register for each mode that fits and has a register value, each model
// evaluated at x. A document without such values is a success. If a step fails, registers written
// before it keep their new values.
int32_t ScmCorrector::SetRegisterModelValues(float x) {
  constexpr const char* kFunction = "SetRegisterModelValues";
  std::string name_found;
  uint32_t register_found = 0;
  int32_t result =
      FindFirstRegisterModelContext(SCM_SENSOR_REGISTER_PREFIX, &name_found, &register_found);
  if (result == GC_ERR_NO_DATA) {
    KV_LOG(KV_DL_TRACE, "No Sensor REG calibration has been found\n");
    return GC_ERR_SUCCESS;
  }
  while (result == GC_ERR_SUCCESS) {
    float value = 0;
    // Leaves the cursor on the model, where the search at the end of the loop continues.
    if (GetModeledValueForCurrentMode(name_found.c_str(), &value, x) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_ERROR, "ScmCorrector::SetRegisterModelValues - could not read out value for %s\n",
             name_found.c_str());
      return GC_ERR_ERROR;
    }
    // Truncated toward zero; negative (and NaN) give 0, the top saturates.
    const double truncated = std::trunc(static_cast<double>(value));
    // Converting a float outside the range of uint32_t is undefined in C++, so both ends are
    // settled before the cast: 12.9 gives 12, -3 gives 0 and 5e9 gives 0xFFFFFFFF.
    const uint32_t register_value = !(truncated > 0)          ? 0u
                                    : truncated >= 4294967295.0 ? 0xFFFFFFFFu
                                                                : static_cast<uint32_t>(truncated);
    if (sal_ == nullptr) {
      LogIsZero("sal_", kFunction);
      return GC_ERR_INVALID_PARAMETER;
    }
    // Looked up inside the loop, so an empty slot matters only when there is a register to write.
    if (sal_->handlers.SetSensorRegister == nullptr) {
      LogExpectedSuccess(kFunction);
      return GC_ERR_NOT_IMPLEMENTED;
    }
    result = sal_->handlers.SetSensorRegister(sal_, register_found, register_value);
    if (result != GC_ERR_SUCCESS) {
      LogExpectedSuccess(kFunction);
      return result;
    }
    KV_LOG(KV_DL_TRACE, "ScmCorrector::SetRegisterModelValues %s set to %d\n", name_found.c_str(),
           static_cast<int>(register_value));
    result = FindNextRegisterModelContext(SCM_SENSOR_REGISTER_PREFIX, &name_found, &register_found);
  }
  // Running out of modes is the normal end of the walk; any other code came from the search and is
  // passed on.
  return result == GC_ERR_NO_DATA ? GC_ERR_SUCCESS : result;
}
