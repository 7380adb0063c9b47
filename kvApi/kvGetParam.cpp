// Third-generation get side (see the header).
#include "kvApi/kv3SyncLock.h"
#include "kvApi/kvGetParam.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "kvApi/kv3AcqBufferParams.h"
#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "kvApi/kv3Transport.h"
#include "kvApi/kvapihelpers.h"
#include "kvApi/kvFlashFileParams.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztContextObjects.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProducts.h"
#include "legacy/ztResources.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/library_init.h"
#include "platform/serial_number.h"

namespace {

// Answers parameter reads by name, where a name may carry a modifier such as ":min" or
// ":req_buf_size". A call splits the name, tries the global settings, which need no camera, then
// checks the handle and its state, answers size queries, and at last finds a handler in a table
// built on first use. Handlers share one Req with the handle, state block, modifier and caller's
// buffer, and many end in IntRange or FloatRange, which pick the figure the modifier asks for. A
// second entry point answers by device index from the enumerated list while it holds the sync
// lock.
constexpr uint32_t kValueTypeLimit = 7;
// Passed to the second product-table lookup, which runs when the lookup without this argument does
// not find the serial text.
constexpr uint32_t kShortPrefixLength = 3;
constexpr uint32_t kMaxProcessingThreads = 8;
// The assigned serial number is eight hexadecimal digits and a terminator, so the buffer must be
// larger than this, nine bytes at least.
constexpr uint32_t kSerialOverrideMinSize = 8;
// Size word of the last-image record handed to the parameter-context export.
constexpr uint32_t kV3LastImageRecordSize = 312;
// Answer of a value-only row asked with another modifier: the name
// comparison goes on and ends as an unknown name.
constexpr int32_t kContinueComparison = -1;

// kOther stands for text that matches none of the known modifiers; IntRange and FloatRange refuse
// it.
enum class Mod { kValue, kMin, kMax, kInc, kReqBufSize, kOther };

[[nodiscard]] Mod ParseModifier(const char* modifier) {
  // The colon belongs to the text compared here, because kvSplitParamModifier leaves it at the
  // front of the modifier. The match is exact, so ":Min" becomes kOther.
  const std::string_view text(modifier);
  if (text == ":value") return Mod::kValue;
  if (text == ":min") return Mod::kMin;
  if (text == ":max") return Mod::kMax;
  if (text == ":inc") return Mod::kInc;
  if (text == ":req_buf_size") return Mod::kReqBufSize;
  return Mod::kOther;
}

// The arguments of one read, all borrowed for the length of the call. kv3API_GetGlobalParam builds
// one with a null handle and state, so whatever it calls with that Req must stay away from both;
// IntRange does.
struct Req {
  ZTDEVICEHANDLE* handle;
  kv3API_State* s;
  Mod mod;
  void* value;
  uint32_t* size;
  uint32_t* type;
};

// Picks one of four figures by the modifier; the caller has worked out all four beforehand, and
// those not asked for may be placeholders. A size query or an unknown modifier is refused with
// KV_NOT_SUPPORTED_PARAM_INFO. For a camera parameter the size query is answered before the
// handler runs, but a global setting can bring it here.
[[nodiscard]] int32_t IntRange(const Req& r, int32_t v, int32_t minimum, int32_t maximum,
                 int32_t step) {
  int32_t answer = 0;
  switch (r.mod) {
    case Mod::kValue: answer = v; break;
    case Mod::kMin: answer = minimum; break;
    case Mod::kMax: answer = maximum; break;
    case Mod::kInc: answer = step; break;
    default: return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  return kv3API_ReturnInt(r.value, r.size, r.type, answer);
}

// The same choice as IntRange for parameters answered as a float; values the state keeps as double
// are narrowed by the caller.
[[nodiscard]] int32_t FloatRange(const Req& r, float v, float minimum, float maximum,
                   float step) {
  float answer = 0;
  switch (r.mod) {
    case Mod::kValue: answer = v; break;
    case Mod::kMin: answer = minimum; break;
    case Mod::kMax: answer = maximum; break;
    case Mod::kInc: answer = step; break;
    default: return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  return kv3API_ReturnFloat(r.value, r.size, r.type, answer);
}

[[nodiscard]] int32_t FloatValueOnlyOrContinue(const Req& r, float v) {
  // The marker returned here becomes KV_UNKNOWN_PARAM at the end of kvGetParam_internal, so
  // "target_temp:min" is answered like a name that does not exist.
  if (r.mod != Mod::kValue) return kContinueComparison;
  return kv3API_ReturnFloat(r.value, r.size, r.type, v);
}

[[nodiscard]] uint32_t Extension(const Req& r, uint32_t id) {
  uint32_t value = 0;
  // A failed read counts as 0, so callers that test for 0 treat an extension that cannot be read
  // and one that reads zero alike.
  if (ztGetExtention(r.handle, id, &value) != KV_OK) value = 0;
  return value;
}

[[nodiscard]] uint32_t Family(const Req& r) { return r.s->Family; }
[[nodiscard]] int32_t I(uint32_t v) { return static_cast<int32_t>(v); }
// The room one item of a window has in the region: the region's extent less
// the window's other item, none when the window already reaches past it (a
// region that shrank after the window was set).
[[nodiscard]] int32_t Room(uint32_t extent, uint32_t used) {
  // With an extent of 1000 and 600 used the room is 400; with 1200 used it is 0, where the bare
  // unsigned subtraction would wrap to a huge number.
  return extent > used ? I(extent - used) : 0;
}
[[nodiscard]] bool FamilyIn(const Req& r, std::initializer_list<uint32_t> families) {
  for (uint32_t f : families) {
    if (Family(r) == f) return true;
  }
  return false;
}
[[nodiscard]] uint32_t MaxWidth(const Req& r) { return r.s->ModeDescriptor[0]; }
[[nodiscard]] uint32_t MaxHeight(const Req& r) { return r.s->ModeDescriptor[1]; }
// Tells whether the image format calls for colour processing, which raises the smallest width to
// 64 and the smallest height to 32. Formats 0 and 1 count on a colour camera only; formats outside
// the listed ones do not count.
[[nodiscard]] bool ColourProcessing(const Req& r) {
  switch (r.s->ImageFormat) {
    case 2: case 3: case 4: case 8: case 9: case 10:
      return true;
    case 0: case 1:
      return r.s->IsColor != 0;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Device identity.

const char* FamilyText(uint32_t family) { return kv3API_FamilyTypeText(family); }

// Names the camera from its enhanced serial text, or from the legacy serial
// number through `by_serial` when the text is not a valid serial number or
// the product table does not know it.
template <typename BySerial>
[[nodiscard]] int32_t NameCamera(const char* serial_text, char* name, uint32_t size,
                   BySerial by_serial) {
  PackedSerialNumber packed = {};
  // The tests run left to right and stop at the first failure, so the check sees a packed number
  // only when the text was parsed into one.
  const bool valid = serial_text[0] != '\0' &&
                     SerialNumberFromText(serial_text, packed) == 0 &&
                     SerialNumberCheck(packed) == 0;
  // Both lookups answer 0 when they know the camera. The short-prefix form runs only after the
  // first lookup fails, and by_serial only when the text is invalid or both fail.
  if (valid &&
      (GetDeviceNameByEnhancedSerialNumber(serial_text, name, size) == 0 ||
       GetDeviceNameByEnhancedSerialNumber(serial_text, name, size,
                                           kShortPrefixLength) == 0)) {
    return KV_OK;
  }
  return by_serial(name, size);
}

[[nodiscard]] int32_t GetDeviceName(const Req& r) {
  char name[kDevAltNameSize] = {};
  const int32_t result =
      NameCamera(r.s->EnhancedSerial, name, sizeof(name),
                 [&](char* out, uint32_t size) {
                   // With an open camera the fallback goes through its handle; DeviceInfoByIndex
                   // has no handle and falls back to the serial number in the list row.
                   return ztGetDeviceName(r.handle, out, size);
                 });
  if (result != KV_OK) return result;
  return kv3API_ReturnString(r.value, r.size, r.type, name);
}

// The enhanced serial text copied with its terminator, or the legacy number.
[[nodiscard]] int32_t AnswerSerial(void* value, uint32_t* size, uint32_t* type,
                     const char* text, uint32_t serial) {
  // An empty text selects the legacy number in hexadecimal. DeviceInfoByIndex relies on this and
  // passes an empty text when the product table does not know the serial.
  if (text[0] == '\0') return kv3API_ReturnHexSerial(value, size, type, serial);
  if (*type != kvTypeString) return KV_INVALID_ARG;
  // The length is bounded by the stored field and one byte is added for the terminator. A text of
  // 10 characters copies 11 bytes into a buffer of 32, but 6 bytes without a terminator into a
  // buffer of 6.
  const size_t length = strnlen(text, kV3EnhancedSerialStored);
  const size_t copied = std::min<size_t>(length + 1, *size);
  std::memcpy(value, text, copied);
  // Needed when the text fills the whole stored field: strnlen then stops at its limit, and the
  // byte copied after the last character is not known to be zero.
  if (copied > length) static_cast<char*>(value)[length] = '\0';
  return KV_OK;
}

[[nodiscard]] int32_t GetPath(const Req& r, bool location) {
  char path[kZtPathSize] = {};
  const int32_t result =
      location ? ztGetDeviceLocationPath(r.handle, path, sizeof(path))
               : ztGetDeviceInstancePath(r.handle, path, sizeof(path));
  if (result != KV_OK) return result;
  // Ends the text even if the call filled the array to its last byte.
  path[sizeof(path) - 1] = '\0';
  return kv3API_ReturnString(r.value, r.size, r.type, path);
}

[[nodiscard]] int32_t GetUserId(const Req& r) {
  // This name answers its own size query: a call without a buffer gives the length, which is
  // returned as an integer through the value buffer. HasOwnSizeQuery keeps the general answer of
  // 4096 away from it.
  if (r.mod == Mod::kReqBufSize) {
    uint32_t needed = 0;
    const int32_t result = ztGetDeviceUserID(r.handle, nullptr, &needed);
    if (result != KV_OK) return result;
    return kv3API_ReturnInt(r.value, r.size, r.type, I(needed));
  }
  // A null value reaches this point because the general size query skips this name, so it must be
  // refused before the memset.
  if (r.value == nullptr) return KV_INVALID_ARG;
  // Clears as many bytes as the size word claims, before the camera is asked; a failed read
  // therefore leaves a zeroed buffer and not the old content.
  std::memset(r.value, 0, *r.size);
  char text[kLegacyUserIdSize] = {};
  // One byte is held back, so the zero from the initialiser still ends the text when the
  // identifier uses the full capacity.
  uint32_t capacity = sizeof(text) - 1;
  const int32_t result = ztGetDeviceUserID(r.handle, text, &capacity);
  if (result != KV_OK) return result;
  return kv3API_ReturnString(r.value, r.size, r.type, text);
}

[[nodiscard]] int32_t GetManifest(const Req& r) {
  if (r.mod == Mod::kReqBufSize) {
    // The size is answered as an integer only, and a caller that asks for another type is refused
    // before the camera is touched.
    if (*r.type != kvTypeInteger) return KV_NOT_SUPPORTED_PARAM_INFO;
    if (r.value == nullptr || *r.size < sizeof(uint32_t)) return KV_INVALID_ARG;
    uint32_t needed = 0;
    const int32_t result = ztGetDeviceManifest(r.handle, nullptr, &needed);
    if (result == KV_OK) std::memcpy(r.value, &needed, sizeof(needed));
    return result;
  }
  // The general size query lets this name through with a null value, so the plain read has to
  // refuse it here.
  if (r.value == nullptr) return KV_INVALID_ARG;
  return ztGetDeviceManifest(r.handle, static_cast<char*>(r.value), r.size);
}

[[nodiscard]] int32_t GetSensorSerial(const Req& r) {
  char text[kLegacySerialTextSize] = {};
  const int32_t result =
      ztGetSensorSerialNumber(r.handle, text, sizeof(text) - 1);
  if (result != KV_OK) return result;
  return kv3API_ReturnString(r.value, r.size, r.type, text);
}

// ---------------------------------------------------------------------------
// Camera parameters.

[[nodiscard]] int32_t GetExposure(const Req& r) {
  // The limits are read from the camera only when the modifier asks for them. The zeros left
  // otherwise are harmless, since IntRange uses just the figure asked for.
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  if (r.mod == Mod::kMin) minimum = ztGetMinExposure(r.handle);
  if (r.mod == Mod::kMax) maximum = ztGetMaxExposure(r.handle);
  // Family 5 takes its step from extension 1120, read here whatever the modifier; the other
  // families step by 1.
  const uint32_t step = Family(r) == 5 ? Extension(r, 1120) : 1;
  return IntRange(r, I(r.s->Exposure), I(minimum), I(maximum), I(step));
}

[[nodiscard]] int32_t GetGain(const Req& r) {
  // Asking for a limit refreshes the gain range kept in the state block. A read of the value or
  // the step uses what is kept and does not query the camera.
  if (r.mod == Mod::kMin || r.mod == Mod::kMax) {
    float minimum = 0;
    float maximum = 0;
    uint32_t steps = 0;
    uint32_t base = 0;
    const int32_t result =
        ztGetGainInfo(r.handle, &minimum, &maximum, &steps, &base);
    if (result != KV_OK) return result;
    r.s->GainMin = minimum;
    r.s->GainMax = maximum;
    // Holds the automatic gain limit inside the fresh range: a limit of 30 with a new maximum of
    // 24 becomes 24. A read of "gain:min" or "gain:max" can thus change what "ag_max_limit"
    // answers.
    if (r.s->AgMaxGain > maximum) r.s->AgMaxGain = maximum;
  }
  return FloatRange(r, r.s->Gain, r.s->GainMin, r.s->GainMax, 0.1f);
}

[[nodiscard]] int32_t GetDownsampling(const Req& r) {
  if (r.s->DownsamplingType > 1) {
    KV_LOG(KV_DL_WARNING,
           "kvGetParam Error: KV_PRM_DOWNSAMPLING unsupported ds_type:%d\n",
           r.s->DownsamplingType);
    return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  return IntRange(r, I(r.s->Downsampling), 1, I(r.s->DownsamplingMax), 1);
}

[[nodiscard]] int32_t GetOutputBitDepth(const Req& r) {
  const kv3API_State& s = *r.s;
  if (Family(r) == 0) return KV_NOT_SUPPORTED_PARAM;
  // Must come before the general case, which also lists families 3 and 5. In RAW8 or on a
  // monochrome camera they offer 8 bits alone, so "output_bit_depth:max" is 8 even if the state
  // keeps a larger maximum.
  if (FamilyIn(r, {3, 5}) && (s.ImageFormat == KV_RAW8 || s.IsColor == 0)) {
    return IntRange(r, 8, 8, 8, 2);
  }
  if (FamilyIn(r, {1, 2, 3, 5, 6})) {
    return IntRange(r, s.OutputBitDepth, s.OutputBitDepthMin,
                    s.OutputBitDepthMax, 2);
  }
  return KV_NOT_SUPPORTED_PARAM;
}

[[nodiscard]] int32_t GetOutputBitPacking(const Req& r) {
  // Families 1 and 2 have the value fixed at 1, and family 5 without extension 1326 has it fixed
  // at 0. The rest answer the kept setting with a range of 0 to 1.
  if (FamilyIn(r, {1, 2})) return IntRange(r, 1, 1, 1, 0);
  if (Family(r) == 5 && Extension(r, 1326) == 0) return IntRange(r, 0, 0, 0, 1);
  return IntRange(r, I(r.s->DataPacking), 0, 1, 1);
}

[[nodiscard]] int32_t GetOutputBitPackingType(const Req& r) {
  // The single type 0 is offered to the families whose packing can be on; extension 1326 is read
  // for family 5 only.
  if (FamilyIn(r, {1, 2}) || (Family(r) == 5 && Extension(r, 1326) != 0)) {
    return IntRange(r, 0, 0, 0, 1);
  }
  return KV_NOT_SUPPORTED_PARAM;
}

[[nodiscard]] int32_t GetOffsetX(const Req& r) {
  int32_t step = 2;
  if (Family(r) == 5 || Family(r) == 6) step = 4;
  return IntRange(r, I(r.s->OffsetX), 0, I(MaxWidth(r) - r.s->Width), step);
}

[[nodiscard]] int32_t GetOffsetY(const Req& r) {
  if (Family(r) == 5) {
    // Family 5 takes its vertical window from the camera's extensions and not from the state's
    // OffsetY and Height.
    const uint32_t e1111 = Extension(r, 1111);
    const uint32_t e1118 = Extension(r, 1118);
    const uint32_t e1119 = Extension(r, 1119);
    const uint32_t e1109 = Extension(r, 1109);
    // The largest offset keeps the window inside the limit of extension 1119. With a height of
    // 400, a lowest offset of 0 and a limit of 1000 it is 600. With a height of 1000 the
    // comparison fails and the lowest offset is also the highest.
    const uint32_t maximum = e1109 + e1118 < e1119 ? e1119 - e1109 : e1118;
    return IntRange(r, I(e1111), I(e1118), I(maximum), 2);
  }
  return IntRange(r, I(r.s->OffsetY), 0, I(MaxHeight(r) - r.s->Height), 2);
}

[[nodiscard]] int32_t GetWidth(const Req& r) {
  int32_t minimum = 4;
  // Colour processing is tested first and wins over the family: family 1 starts at 32 without it
  // and at 64 with it.
  if (ColourProcessing(r)) {
    minimum = 64;
  } else if (FamilyIn(r, {0, 1})) {
    minimum = 32;
  } else if (Family(r) == 6) {
    minimum = 64;
  }
  return IntRange(r, I(r.s->Width), minimum, I(MaxWidth(r) - r.s->OffsetX), 4);
}

[[nodiscard]] int32_t GetHeight(const Req& r) {
  const bool zk = Family(r) == 5;
  // Family 5 answers the height from the camera through extension 1109, the same word GetOffsetY
  // uses for its range.
  const uint32_t value = zk ? Extension(r, 1109) : r.s->Height;
  const int32_t minimum =
      ColourProcessing(r) || FamilyIn(r, {0, 1, 2, 6}) ? 32 : 2;
  int32_t maximum = I(MaxHeight(r) - r.s->OffsetY);
  if (zk && Extension(r, 1117) != 0) {
    // Worked out in signed 64 bits so that an offset past the limit gives a negative room, which
    // becomes 0. A limit of 1000 with an offset of 200 leaves 800, and with an offset of 1200 it
    // leaves 0.
    const int64_t room =
        static_cast<int64_t>(Extension(r, 1119)) - Extension(r, 1111);
    maximum = room < 0 ? 0 : static_cast<int32_t>(room);
  }
  return IntRange(r, I(value), minimum, maximum, 2);
}

[[nodiscard]] int32_t FamilyRange(const Req& r, std::initializer_list<uint32_t> families,
                    int32_t v, int32_t minimum, int32_t maximum, int32_t step) {
  // The family is tested before the modifier, so a camera without the parameter answers
  // KV_NOT_SUPPORTED_PARAM to every modifier that gets here.
  if (!FamilyIn(r, families)) return KV_NOT_SUPPORTED_PARAM;
  return IntRange(r, v, minimum, maximum, step);
}

[[nodiscard]] int32_t IoSelector(const Req& r, uint32_t selector) {
  if (Family(r) == 0) return KV_NOT_SUPPORTED_PARAM;
  // Selectors count from 1. Four lines is the starting assumption, cut to one for families 1 and 5
  // and to two for family 6.
  int32_t maximum = 4;
  if (FamilyIn(r, {1, 5})) maximum = 1;
  if (Family(r) == 6) maximum = 2;
  return IntRange(r, I(selector), 1, maximum, 1);
}

[[nodiscard]] int32_t GetLedSelector(const Req& r) {
  switch (Family(r)) {
    case 0: case 1: return IntRange(r, I(r.s->LedSelector), 1, 1, 1);
    case 3: return IntRange(r, I(r.s->LedSelector), 1, 2, 1);
    case 5: case 6: return IntRange(r, I(r.s->LedSelector), 1, 3, 1);
    default: return KV_NOT_SUPPORTED_PARAM;
  }
}

[[nodiscard]] int32_t GetLedMode(const Req& r) {
  // Keeps the index within the first four entries; a kept selector of 4 or more reads entry 0.
  const uint32_t selector = r.s->LedSelector < 4 ? r.s->LedSelector : 0;
  const int32_t mode = I(r.s->LedModes[selector]);
  switch (Family(r)) {
    case 1: return IntRange(r, mode, 7, 8, 1);
    case 3: return IntRange(r, mode, 0, 8, 1);
    case 5: case 6: return IntRange(r, mode, 4, 9, 1);
    default: return KV_NOT_SUPPORTED_PARAM;
  }
}

[[nodiscard]] int32_t NeedsExtensionRange(const Req& r, std::initializer_list<uint32_t> families,
                            uint32_t extension, int32_t v, int32_t minimum,
                            int32_t maximum) {
  // The family test comes first, so the extension is not read on a camera of another family.
  if (!FamilyIn(r, families) || Extension(r, extension) == 0) {
    return KV_NOT_SUPPORTED_PARAM;
  }
  return IntRange(r, v, minimum, maximum, 1);
}

[[nodiscard]] int32_t Hdr(const Req& r, uint32_t extension, int32_t minimum,
            int32_t maximum) {
  // The support flag spares an unsupported camera the extension read. On a supported one the value
  // is read from the camera for each modifier, not just for ":value".
  if (r.s->HdrSupported == 0) return KV_NOT_SUPPORTED_PARAM;
  return IntRange(r, I(Extension(r, extension)), minimum, maximum, 1);
}

[[nodiscard]] int32_t Version(const Req& r, uint32_t item, int hex_rule) {
  uint32_t version = 0;
  const int32_t result = ztGetVersion(r.handle, item, &version);
  if (result != KV_OK) return result;
  bool hexadecimal = false;
  // Rule 0 leaves the version decimal, and rule 1 makes it hexadecimal when its top byte is above
  // 3: 0x03000000 stays decimal and 0x04000000 does not. Rule 2 is hexadecimal throughout, with a
  // separate format for family 1.
  if (hex_rule == 1) hexadecimal = (version >> 24) > 3;
  if (hex_rule == 2) {
    if (Family(r) == 1) return kv3API_ReturnHex(r.value, r.size, r.type, version);
    hexadecimal = true;
  }
  return kv3API_ReturnVersion(r.value, r.size, r.type, version, hexadecimal);
}

[[nodiscard]] int32_t FileName(const Req& r, const char* name) {
  if (*r.type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  if (r.value == nullptr) return KV_INVALID_ARG;
  // The terminator is counted and copied if there is room for it. A name of 8 characters gives 9
  // bytes in a buffer of 32; in a buffer of 5 it gives the first five characters and no
  // terminator, with the size word set to 5.
  const uint32_t length = static_cast<uint32_t>(strnlen(name, kV3NameSize - 1));
  const uint32_t copied = std::min(length + 1, *r.size);
  std::memcpy(r.value, name, copied);
  *r.size = copied;
  return KV_OK;
}

[[nodiscard]] int32_t UnitSelector(const Req& r, uint32_t value, int32_t maximum) {
  if (*r.type != kvTypeInteger) return KV_WRONG_PARAM_TYPE;
  switch (r.mod) {
    case Mod::kValue:
      // The family limits the value only; the minimum, maximum and step are answered for any
      // family.
      if (!FamilyIn(r, {2, 5, 6})) return KV_NOT_SUPPORTED_PARAM;
      return kv3API_ReturnInt(r.value, r.size, r.type, I(value));
    case Mod::kMin: return kv3API_ReturnInt(r.value, r.size, r.type, 0);
    case Mod::kMax: return kv3API_ReturnInt(r.value, r.size, r.type, maximum);
    case Mod::kInc: return kv3API_ReturnInt(r.value, r.size, r.type, 1);
    default: return KV_NOT_SUPPORTED_PARAM_INFO;
  }
}

[[nodiscard]] int32_t RegisterValue(const Req& r) {
  if (*r.type != kvTypeInteger) return KV_WRONG_PARAM_TYPE;
  switch (r.mod) {
    case Mod::kValue: {
      if (!FamilyIn(r, {2, 5, 6})) return KV_NOT_SUPPORTED_PARAM;
      // The register read below is given a pointer and no length, so the room for a 32-bit word
      // has to be checked before it.
      if (r.value == nullptr || *r.size < sizeof(uint32_t)) return KV_INVALID_ARG;
      return ztReadRegEx(r.handle, r.s->DeviceUnitSelector, r.s->RegisterSelector,
                         static_cast<uint8_t*>(r.value));
    }
    case Mod::kMin: return kv3API_ReturnInt(r.value, r.size, r.type, 0);
    case Mod::kMax: return kv3API_ReturnInt(r.value, r.size, r.type, 0x3FFFFFF);
    case Mod::kInc: return kv3API_ReturnInt(r.value, r.size, r.type, 1);
    default: return KV_NOT_SUPPORTED_PARAM_INFO;
  }
}

// The parameter-context text of the camera with its last image record,
// whose size word is set to a whole record first. The size form exports
// without a buffer and answers the size also in the value buffer.
[[nodiscard]] int32_t GetApiContextList(const Req& r) {
  const uint32_t record_size = kV3LastImageRecordSize;
  std::memcpy(r.s->LastImage, &record_size, sizeof(record_size));
  const KV_IMG* last_image = reinterpret_cast<const KV_IMG*>(r.s->LastImage);
  if (r.mod == Mod::kReqBufSize) {
    // The export gets the same size word and stores the needed size in it, so the caller's
    // capacity is saved to decide whether the value buffer can take the number.
    const uint32_t capacity = *r.size;
    const int32_t result =
        kvParametersContextListExport(r.handle, nullptr, r.size, last_image);
    if (result == KV_OK && r.value != nullptr && capacity >= sizeof(uint32_t)) {
      std::memcpy(r.value, r.size, sizeof(uint32_t));
    }
    return result;
  }
  // Follows the size query, which is therefore answered whatever type the caller gave.
  if (*r.type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  return kvParametersContextListExport(r.handle, static_cast<char*>(r.value),
                                       r.size, last_image);
}

// The enable flag of one of the context's legacy FPN correctors (0 without
// one), read under the context lock.
[[nodiscard]] int32_t FpnCorrection(const Req& r, uint32_t which) {
  _CAMERA* camera = ztAcquireCameraContext(r.handle, 1);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ScmCorrectorA* corrector = ScmCorrectorA_FromContext(camera->correctors[which]);
  // The corrector belongs to the context, so its flag is copied into a local before the release. A
  // missing corrector reads as switched off and is no error.
  const int32_t flag = corrector != nullptr && corrector->enabled != 0 ? 1 : 0;
  ztReleaseCameraContext(r.handle, camera, 1);
  return IntRange(r, flag, 0, 1, 1);
}

// Acquisition and buffers.
[[nodiscard]] int32_t GetAcquisitionStatus(const Req& r) {
  return IntRange(r, I(ztIsAcquisition(r.handle)), 0, 1, 1);
}

[[nodiscard]] int32_t GetImageBlackLevel(const Req& r) {
  uint32_t level = 0;
  // The level is read whatever the modifier, so a failed read also fails a query for the range,
  // although that is constant.
  const int32_t result = ztGetBlackLevel(r.handle, &level);
  if (result != KV_OK) return result;
  return IntRange(r, I(level), 0, 100, 1);
}

// The measured bandwidth is kept in the state block; while acquiring (41)
// the kept figure is answered.
[[nodiscard]] int32_t GetAvailableBandwidth(const Req& r) {
  // Only a value read measures; the range is answered from the state block without tuning the bus.
  if (r.mod == Mod::kValue) {
    uint32_t value = 0;
    uint32_t second = 0;
    const int32_t result = ztTuneBusSpeed(r.handle, &value, &second, 1000);
    if (result == KV_OK) {
      r.s->BandwidthAvailable = value;
    } else if (result != KV_ACQUISITION_ALREADY_UP) {
      return result;
    }
  }
  return IntRange(r, I(r.s->BandwidthAvailable), 0, I(r.s->BandwidthMax), 1);
}

[[nodiscard]] int32_t GetBuffersQueueSize(const Req& r) {
  const kv3API_State& s = *r.s;
  // The limit of the families that do not derive theirs from the buffer size.
  int32_t maximum = 128;
  if (FamilyIn(r, {2, 5, 6})) {
    // Family 6 reckons with the full frame of the sensor mode and the others with the current
    // window, so for family 6 a smaller window does not raise the limit.
    const bool mode_size = Family(r) == 6;
    const uint64_t w = mode_size ? MaxWidth(r) : s.Width;
    const uint64_t h = mode_size ? MaxHeight(r) : s.Height;
    const uint64_t bytes_per_pixel = s.OutputBitDepth < 9 ? 1 : 2;
    const uint64_t u = s.TransferSize;
    // A frame occupies whole transfers, with one more added even when it divides evenly. 1000000
    // bytes with transfers of 65536 give 15 + 1 = 16 transfers, or 1048576 bytes, so an
    // acquisition buffer of 104857600 bytes holds 100 frames. The operands are 64 bits wide, so a
    // large frame does not overflow the product.
    const uint64_t divisor = u == 0 ? 0 : u * (w * h * bytes_per_pixel / u + 1);
    // A transfer size of 0 gives a divisor of 0, and the maximum is then 0 and no division takes
    // place.
    maximum = divisor == 0 ? 0 : I(static_cast<uint32_t>(s.AcqBufferSize / divisor));
  }
  return IntRange(r, I(s.FieldBufferCount), 3, maximum, 1);
}

// Defect and image correction through the context's bad-pixel processor.
constexpr uint32_t kBadPixelProcessorIndex = 3;
// The processor passes its values as double. These are small whole numbers, which a double holds
// exactly, so comparing them with == is sound.
constexpr double kBadPixelListFactory = 0;
constexpr double kBadPixelListUser = 4;
constexpr double kBadPixelSelector = 13;

// Sets the bad-pixel processor's image-correction selector and reads its
// value back, under the context lock: 0, 20 without the context, else the
// processor's code.
[[nodiscard]] int32_t ReadBadPixelProcessor(const Req& r, double selector, double* value) {
  _CAMERA* camera = ztAcquireCameraContext(r.handle, 1);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  auto* processor = static_cast<ImageProcessor*>(camera->processors[kBadPixelProcessorIndex]);
  // Stays in force when the context has no bad-pixel processor, so that case answers like a
  // missing context.
  int32_t result = KV_ERRORCAMCONTEXT;
  if (processor != nullptr) {
    // The selector has to be set before the value is read, since the processor answers for the one
    // selected last. Both calls sit under one hold of the context lock, and the selector stays as
    // set here afterwards.
    result = processor->SetParamDouble("image_correction_selector", selector);
    if (result == KVPR_OK) result = processor->GetParamDouble("image_correction_value", value);
  }
  ztReleaseCameraContext(r.handle, camera, 1);
  return result;
}

[[nodiscard]] int32_t GetBpcListSelector(const Req& r) {
  int32_t list = 0;
  // Without the new process chain the answer is list 0 and the state block is left alone.
  if (kv3API_NewProcessChainEnable != 0) {
    double value = 0;
    const int32_t read = ReadBadPixelProcessor(r, 0, &value);
    if (read != KV_OK) return read;
    // Translates the processor's number into the public one: 0 becomes 0 and 4 becomes 1. A
    // different number is an error and does not reach the kept selector.
    if (value == kBadPixelListFactory) {
      list = 0;
    } else if (value == kBadPixelListUser) {
      list = 1;
    } else {
      return KV_WRONG_PARAM_VALUE;
    }
    r.s->BpcListSelector = static_cast<uint32_t>(list);
  }
  return IntRange(r, list, 0, 0, 1);
}

[[nodiscard]] int32_t GetBpc(const Req& r) {
  // With the new process chain the kept flag is refreshed from the processor first, also for a
  // range query; without it the kept flag is the answer.
  if (kv3API_NewProcessChainEnable != 0) {
    double value = 0;
    const int32_t read = ReadBadPixelProcessor(r, kBadPixelSelector, &value);
    if (read != KV_OK) return read;
    r.s->BadPixelCorrection = static_cast<uint32_t>(value);
  }
  return IntRange(r, I(r.s->BadPixelCorrection), 0, 1, 1);
}

[[nodiscard]] bool ImageCorrectionFamily(const Req& r) {
  // Both image-correction parameters share this test: the new process chain has to be on and the
  // family has to be one of the four.
  return kv3API_NewProcessChainEnable != 0 && FamilyIn(r, {1, 2, 5, 6});
}

[[nodiscard]] int32_t GetImageCorrectionSelector(const Req& r) {
  if (!ImageCorrectionFamily(r)) return KV_NOT_SUPPORTED_PARAM;
  return IntRange(r, I(r.s->ImageCorrectionSelector), 0, 12, 1);
}

// The value of the current image-correction selector with its range, read
// under the context lock; false when any read fails.
[[nodiscard]] bool ReadImageCorrectionValue(const Req& r, _CAMERA* camera, float* value, float* minimum,
                              float* maximum) {
  const uint32_t selector = r.s->ImageCorrectionSelector;
  const bool ze = Family(r) == 6;
  // Selectors 64, 65 and 66 are read from camera extensions and return from inside the switch. The
  // others leave it and are read from the bad-pixel processor, so a context without a processor
  // fails for those only.
  switch (selector) {
    case 64: {
      uint32_t mode = 0;
      if (ztGetExtention(r.handle, 1299, &mode) != KV_OK) return false;
      *value = static_cast<float>(mode);
      *minimum = 1;
      *maximum = ze ? 4 : 1;
      return true;
    }
    case 65:
    case 66: {
      double extension = 0;
      // Selector 65 reads extension 1316 and selector 66 reads 1319.
      if (ztGetExtentionDouble(r.handle, selector == 65 ? 1316 : 1319, &extension) != KV_OK) {
        return false;
      }
      // Selector 65 is kept in the camera as a plain factor and answered in decibels: a factor of
      // 1 gives 0, 2 gives about 6.02 and 10 gives 20. Selector 66 is passed on unchanged.
      if (selector == 65) {
        *value = static_cast<float>(20 * std::log10(extension));
        *minimum = ze ? 1 : 0;
        *maximum = ze ? 4 : 12;
      } else {
        *value = static_cast<float>(extension);
        *minimum = 0;
        *maximum = ze ? 200 : 0;
      }
      return true;
    }
    default:
      break;
  }
  auto* processor = static_cast<ImageProcessor*>(camera->processors[kBadPixelProcessorIndex]);
  double v = 0;
  double low = 0;
  double high = 0;
  // The value and both limits must be readable; the first failure ends the chain and the outputs
  // are left unwritten.
  if (processor == nullptr || processor->GetParamDouble("image_correction_value", &v) != KVPR_OK ||
      processor->GetParamDouble("image_correction_value_min", &low) != KVPR_OK ||
      processor->GetParamDouble("image_correction_value_max", &high) != KVPR_OK) {
    return false;
  }
  if (selector == 5 || selector == 6) {
    // The inverse of the set side: sensor pixels back to image pixels.
    Kv3InputImageFeatures f{};
    if (ztGetInputImageFeatures(r.handle, reinterpret_cast<ZtInputImageFeatures*>(&f)) !=
        KV_OK) {
      return false;
    }
    // Selector 5 uses words 20 and 22 as origin and factor, and selector 6 uses words 21 and 23.
    const uint32_t factor = f.words[selector == 5 ? 22 : 23];
    // A factor of 0 would divide by zero below, so it counts as a failed read.
    if (factor == 0) return false;
    // Takes off the origin and divides by the factor: sensor position 120 with origin 20 and
    // factor 2 is image position 50.
    v = (v - f.words[selector == 5 ? 20 : 21]) / factor;
  }
  *value = static_cast<float>(v);
  *minimum = static_cast<float>(low);
  *maximum = static_cast<float>(high);
  return true;
}

[[nodiscard]] int32_t GetImageCorrectionValue(const Req& r) {
  if (!ImageCorrectionFamily(r)) return KV_NOT_SUPPORTED_PARAM;
  // The context is taken before the selector check and held across the reads, because
  // ReadImageCorrectionValue uses the processor that hangs on it.
  _CAMERA* camera = ztAcquireCameraContext(r.handle, 1);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  float value = 0;
  float minimum = 0;
  float maximum = 0;
  int32_t result =
      kv3API_CheckCorrectionSelector(r.s->ImageCorrectionSelector, r.s->ImageCorrectionMode);
  // The read is skipped when the selector check failed, but control still runs on to the release,
  // so the lock is given back on either path.
  if (result == KV_OK && !ReadImageCorrectionValue(r, camera, &value, &minimum, &maximum)) {
    result = KV_INVALID_ARG;
  }
  ztReleaseCameraContext(r.handle, camera, 1);
  if (result != KV_OK) return result;
  return FloatRange(r, value, minimum, maximum, 1);
}

using Handler = int32_t (*)(const Req&);

const std::unordered_map<std::string_view, Handler>& CameraTable() {
  // The table is built on the first call, and C++ makes that safe when several threads arrive
  // together; it is constant afterwards, so lookups need no lock. The keys are views of string
  // literals, which live as long as the program. A key built from a temporary string would dangle.
  static const std::unordered_map<std::string_view, Handler> table = [] {
    std::unordered_map<std::string_view, Handler> t;
    // Identity.
    t["device_name"] = GetDeviceName;
    t["device_type"] = [](const Req& r) {
      return kv3API_ReturnString(r.value, r.size, r.type, FamilyText(Family(r)));
    };
    t["device_model_id"] = [](const Req& r) {
      // Both model numbers are derived from the legacy serial number, not from the enhanced serial
      // text that names the camera.
      return kv3API_ReturnInt(r.value, r.size, r.type,
                              I(GetModelIDFromSn(r.s->SerialNumber)));
    };
    t["sensor_model_id"] = [](const Req& r) {
      return kv3API_ReturnInt(r.value, r.size, r.type,
                              I(GetSensorIDFromSn(r.s->SerialNumber)));
    };
    t["device_inst_path"] = [](const Req& r) { return GetPath(r, false); };
    t["device_loc_path"] = [](const Req& r) { return GetPath(r, true); };
    t["device_user_id"] = GetUserId;
    t["device_manifest"] = GetManifest;
    t["device_sn"] = [](const Req& r) {
      return AnswerSerial(r.value, r.size, r.type, r.s->EnhancedSerial,
                          r.s->SerialNumber);
    };
    t["device_sens_sn"] = GetSensorSerial;
    // Image format and geometry.
    t["exposure"] = GetExposure;
    t["gain"] = GetGain;
    t["sensor_mode"] = [](const Req& r) {
      // Modes count from 0, so four modes give a maximum of 3.
      return IntRange(r, I(r.s->SensorMode), 0, I(r.s->ModeListCount) - 1, 1);
    };
    t["downsampling"] = GetDownsampling;
    t["downsampling_type"] = [](const Req& r) {
      // When SkippingMax is 1 there is nothing to choose, and type 0 is both minimum and maximum.
      return IntRange(r, I(r.s->DownsamplingType), 0,
                      r.s->SkippingMax == 1 ? 0 : 1, 1);
    };
    t["imgdataformat"] = [](const Req& r) {
      // Formats above 6 are offered only while the new process chain is on.
      return IntRange(r, I(r.s->ImageFormat), 0,
                      kv3API_NewProcessChainEnable != 0 ? 10 : 6, 1);
    };
    t["sensor_taps"] = [](const Req& r) {
      // The cast gives both returns of the lambda the type int32_t; a lambda without a declared
      // return type needs them to agree. The same cast below has the same reason.
      if (Family(r) != 6) return static_cast<int32_t>(KV_NOT_IMPLEMENTED);
      return IntRange(r, I(r.s->Taps), 1, I(r.s->TapRows), 1);
    };
    t["sensor_clock_freq_index"] = [](const Req& r) {
      return IntRange(r, I(r.s->SensorClockIndex), 0,
                      I(r.s->SensorClockMaxIndex), 1);
    };
    t["image_data_bit_depth"] = [](const Req& r) {
      // Three bytes in the order current value, minimum, maximum; the sensor bit depth below is
      // laid out alike.
      const uint8_t* d = r.s->ImageDataBitDepth;
      return IntRange(r, d[0], d[1], d[2], 2);
    };
    t["sensor_bit_depth"] = [](const Req& r) {
      const uint8_t* d = r.s->SensorBitDepth;
      return IntRange(r, d[0], d[1], d[2], 2);
    };
    t["output_bit_depth"] = GetOutputBitDepth;
    t["output_bit_packing"] = GetOutputBitPacking;
    t["output_bit_packing_type"] = GetOutputBitPackingType;
    t["iscolor"] = [](const Req& r) { return IntRange(r, I(r.s->IsColor), 0, 1, 1); };
    t["counter_selector"] = [](const Req& r) {
      return IntRange(r, I(r.s->CounterSelector), 0, 2, 1);
    };
    t["limit_bandwidth"] = [](const Req& r) {
      return IntRange(r, I(r.s->BandwidthLimit), I(r.s->BandwidthMin),
                      I(r.s->BandwidthMax), 1);
    };
    t["buffer_policy"] = [](const Req& r) {
      return IntRange(r, I(r.s->BufferPolicy), 0, 1, 1);
    };
    t["offsetX"] = GetOffsetX;
    t["offsetY"] = GetOffsetY;
    // Reads as 0 whatever the camera is doing; the range tells a caller which values may be
    // written.
    t["device_reset"] = [](const Req& r) { return IntRange(r, 0, 0, 1, 1); };
    t["width"] = GetWidth;
    t["height"] = GetHeight;
    t["region_selector"] = [](const Req& r) {
      if (Family(r) != 5) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
      // Both the selected region and the highest index come from the camera at the time of the
      // call, not from the state block.
      return IntRange(r, I(Extension(r, 1105)), 0, I(Extension(r, 1106)), 1);
    };
    t["region_mode"] = [](const Req& r) {
      if (Family(r) != 5) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
      // A reading other than 0 is folded to 1, so the answer stays inside its own range.
      return IntRange(r, Extension(r, 1107) != 0 ? 1 : 0, 0, 1, 1);
    };
    t["LUTEnable"] = [](const Req& r) {
      return FamilyRange(r, {3, 5, 6}, I(r.s->LutEnable), 0, 1, 1);
    };
    // Triggers and inputs and outputs.
    t["trigger_source"] = [](const Req& r) {
      return IntRange(r, I(r.s->TriggerSource), 0, 3, 1);
    };
    t["trigger_selector"] = [](const Req& r) {
      return IntRange(r, I(r.s->TriggerSelector), 0, Family(r) == 5 ? 3 : 0, 1);
    };
    t["acq_timing_mode"] = [](const Req& r) {
      return IntRange(r, I(r.s->AcquisitionTimingMode), 0,
                      FamilyIn(r, {5, 6}) ? 1 : 0, 1);
    };
    t["acq_frame_burst_count"] = [](const Req& r) {
      return FamilyRange(r, {5, 6}, I(r.s->FrameBurstCount), 1, 4095, 1);
    };
    t["trigger_software"] = [](const Req& r) {
      return IntRange(r, I(r.s->SoftwareTrigger), 0, 1, 1);
    };
    t["gpi_selector"] = [](const Req& r) { return IoSelector(r, r.s->GpiSelector); };
    t["gpo_selector"] = [](const Req& r) { return IoSelector(r, r.s->GpoSelector); };
    t["trigger_delay"] = [](const Req& r) {
      // The two families that have the parameter differ in range: family 2 starts at 1 and family
      // 6 at 0.
      if (Family(r) == 2) return IntRange(r, I(r.s->TriggerDelay), 1, 120000, 1);
      if (Family(r) == 6) return IntRange(r, I(r.s->TriggerDelay), 0, 262000, 1);
      return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
    };
    t["led_selector"] = GetLedSelector;
    t["led_mode"] = GetLedMode;
    t["ts_rst_source"] = [](const Req& r) {
      return NeedsExtensionRange(r, {5, 6}, 1344, I(r.s->TimestampResetSource), 0, 23);
    };
    t["ts_rst_mode"] = [](const Req& r) {
      return NeedsExtensionRange(r, {5, 6}, 1344, I(r.s->TimestampResetMode), 0, 1);
    };
    t["acq_buffer_size_unit"] = [](const Req& r) { return IntRange(r, 1, 1, 1, 1); };
    t["recent_frame"] = [](const Req& r) {
      return IntRange(r, I(r.s->RecentFrame), 0, 1, 1);
    };
    // Processing.
    t["cms_intent"] = [](const Req& r) { return IntRange(r, I(r.s->CmsIntent), 0, 3, 1); };
    t["cms"] = [](const Req& r) { return IntRange(r, I(r.s->CmsMode), 0, 2, 1); };
    t["apply_cms"] = [](const Req& r) { return IntRange(r, I(r.s->ApplyCms), 0, 1, 1); };
    t["input_cms_profile"] = [](const Req& r) {
      // A profile name is text without a range, so the other modifiers are refused before the name
      // is copied.
      if (r.mod != Mod::kValue) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM_INFO);
      return kv3API_ReturnString(r.value, r.size, r.type, r.s->CmsInputProfile);
    };
    t["output_cms_profile"] = [](const Req& r) {
      if (r.mod != Mod::kValue) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM_INFO);
      return kv3API_ReturnString(r.value, r.size, r.type, r.s->CmsOutputProfile);
    };
    static const char* const kWb[] = {"wb_kr", "wb_kg", "wb_kb"};
    t[kWb[0]] = [](const Req& r) {
      // The factors sit in the state's filter record, which the software white balance also
      // writes, so a read may show a computed factor and not the one last set. Entries 0, 1 and 2
      // belong to kr, kg and kb.
      return FloatRange(r, static_cast<float>(r.s->Filter.white_balance[0]), 0, 8, 0.01f);
    };
    t[kWb[1]] = [](const Req& r) {
      return FloatRange(r, static_cast<float>(r.s->Filter.white_balance[1]), 0, 8, 0.01f);
    };
    t[kWb[2]] = [](const Req& r) {
      return FloatRange(r, static_cast<float>(r.s->Filter.white_balance[2]), 0, 8, 0.01f);
    };
    // Answers 0 without looking at the state, so a pending one-shot request does not show.
    t["manual_wb"] = [](const Req& r) { return IntRange(r, 0, 0, 1, 1); };
    t["auto_wb"] = [](const Req& r) {
      // A monochrome camera gets a maximum of 0, which tells the caller that the setting cannot be
      // switched on.
      return IntRange(r, I(r.s->AutoWb), 0, r.s->IsColor != 0 ? 1 : 0, 1);
    };
    t["gammaY"] = [](const Req& r) {
      return FloatRange(r, static_cast<float>(r.s->Filter.gamma_y), 0.3f, 1, 0.01f);
    };
    t["gammaC"] = [](const Req& r) {
      return FloatRange(r, static_cast<float>(r.s->Filter.gamma_c), 0, 1, 0.01f);
    };
    t["sharpness"] = [](const Req& r) {
      return FloatRange(r, static_cast<float>(r.s->Filter.sharpness), -4, 4, 0.01f);
    };
    t["defccMTX"] = [](const Req&) {
      return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM_INFO);
    };
    t["aeag"] = [](const Req& r) { return IntRange(r, I(r.s->AeAgEnable), 0, 1, 1); };
    t["aeag_roi_offset_x"] = [](const Req& r) {
      // Offset and extent limit each other, so the window stays inside the image. At an image
      // width of 1000 a window of 400 allows offsets up to 600, and an offset of 600 allows widths
      // up to 400. A caller that moves and enlarges the window must mind the order.
      return IntRange(r, I(r.s->AeRoiX), 0, Room(r.s->Width, r.s->AeRoiWidth), 1);
    };
    t["aeag_roi_offset_y"] = [](const Req& r) {
      return IntRange(r, I(r.s->AeRoiY), 0, Room(r.s->Height, r.s->AeRoiHeight), 1);
    };
    t["aeag_roi_width"] = [](const Req& r) {
      return IntRange(r, I(r.s->AeRoiWidth), 0, Room(r.s->Width, r.s->AeRoiX), 1);
    };
    t["aeag_roi_height"] = [](const Req& r) {
      return IntRange(r, I(r.s->AeRoiHeight), 0, Room(r.s->Height, r.s->AeRoiY), 1);
    };
    t["exp_priority"] = [](const Req& r) {
      return FloatRange(r, r.s->ExposurePriority, 0, 1, 0.01f);
    };
    t["ae_max_limit"] = [](const Req& r) {
      return IntRange(r, I(r.s->AeMaxExposure), 1, 1000000, 1);
    };
    t["ag_max_limit"] = [](const Req& r) {
      // The range is the kept gain range, which GetGain refreshes when "gain:min" or "gain:max" is
      // read.
      return FloatRange(r, r.s->AgMaxGain, r.s->GainMin, r.s->GainMax, 0.1f);
    };
    t["aeag_level"] = [](const Req& r) { return IntRange(r, I(r.s->AeAgLevel), 1, 99, 1); };
    t["ffc"] = [](const Req& r) {
      return IntRange(r, I(r.s->FlatFieldCorrection), 0, 1, 1);
    };
    t["ffc_flat_field_file_name"] = [](const Req& r) {
      return FileName(r, r.s->FlatFieldFile);
    };
    t["ffc_dark_field_file_name"] = [](const Req& r) {
      return FileName(r, r.s->DarkFieldFile);
    };
    t["dbnc_en"] = [](const Req& r) {
      // The flag belongs to the selected input, so "gpi_selector" decides which one is answered.
      // The remainder keeps the index within 16 entries, and within 8 for the polarity below.
      return IntRange(r, I(r.s->DebounceEnable[r.s->GpiSelector % 16]), 0, 1, 1);
    };
    t["dbnc_t0"] = [](const Req& r) { return IntRange(r, I(r.s->DebounceT0), 0, 8191, 1); };
    t["dbnc_t1"] = [](const Req& r) { return IntRange(r, I(r.s->DebounceT1), 0, 8191, 1); };
    t["dbnc_pol"] = [](const Req& r) {
      return IntRange(r, I(r.s->DebouncePolarity[r.s->GpiSelector % 8]), 0, 1, 1);
    };
    t["cooling"] = [](const Req& r) { return IntRange(r, I(r.s->Cooling), 0, 1, 1); };
    // Copies the handler stored just above, so the order counts: operator[] on a name not yet
    // entered would create an empty handler, and the alias would then call a null pointer.
    t["device_temperature_ctrl_mode"] = t["cooling"];
    t["target_temp"] = [](const Req& r) {
      return FloatValueOnlyOrContinue(r, r.s->TargetTemperature);
    };
    t["temp_selector"] = [](const Req& r) {
      return IntRange(r, I(r.s->TemperatureSelector), 0, 5, 1);
    };
    t["hdr"] = [](const Req& r) { return Hdr(r, 1070, 0, 1); };
    // The kneepoint count, value and threshold rows pass through Hdr, which gives one answer for
    // cameras without HDR; the upper limit of the count comes from the state block.
    t["hdr_kneepoint_count"] = [](const Req& r) {
      return Hdr(r, 1076, 1, r.s->HdrMaxKneepoints);
    };
    t["hdr_t1"] = [](const Req& r) {
      // Tested here although Hdr tests it as well, because the arguments below read extensions
      // before Hdr is entered.
      if (r.s->HdrSupported == 0) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
      // The first value may not pass the second: with extension 1072 at 60 its maximum is 60, and
      // "hdr_t2" in turn starts at the first value. With a single kneepoint (extension 1076 equal
      // to 1) the maximum is 0. The two kneepoint rows below follow the same pattern with 1074 and
      // 1075.
      return Hdr(r, 1071, 0, Extension(r, 1076) == 1 ? 0 : I(Extension(r, 1072)));
    };
    t["hdr_t2"] = [](const Req& r) {
      if (r.s->HdrSupported == 0) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
      return Hdr(r, 1072, I(Extension(r, 1071)), 100);
    };
    t["hdr_kneepoint1"] = [](const Req& r) {
      if (r.s->HdrSupported == 0) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
      return Hdr(r, 1074, 0, Extension(r, 1076) == 1 ? 0 : I(Extension(r, 1075)));
    };
    t["hdr_kneepoint2"] = [](const Req& r) {
      if (r.s->HdrSupported == 0) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
      return Hdr(r, 1075, I(Extension(r, 1074)), 100);
    };
    t["isexist"] = [](const Req& r) {
      // The call answers 0 for a camera that is present, so the sense is turned round.
      // kvGetParam_internal has already refused a missing camera, so 0 appears only when it goes
      // away between the two calls.
      const int32_t attached = ztIsDeviceExist(r.handle) == 0 ? 1 : 0;
      return IntRange(r, attached, 0, 1, 1);
    };
    // The second argument is the version item and the third is the display rule explained in
    // Version.
    t["drv_version"] = [](const Req& r) { return Version(r, 1, 0); };
    t["version_mcu1"] = [](const Req& r) { return Version(r, 2, 1); };
    t["version_mcu2"] = [](const Req& r) { return Version(r, 3, 0); };
    t["version_mcu3"] = [](const Req&) {
      return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
    };
    t["version_fpga1"] = [](const Req& r) { return Version(r, 4, 2); };
    t["hw_revision"] = [](const Req& r) {
      if (r.mod != Mod::kValue) return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM_INFO);
      uint32_t revision = 0;
      // Unlike Extension, this read reports its failure, so revision 0 and a failed read can be
      // told apart.
      const int32_t result = ztGetExtention(r.handle, 1102, &revision);
      if (result != KV_OK) return result;
      return kv3API_ReturnInt(r.value, r.size, r.type, I(revision));
    };
    t["write_file_ffs"] = [](const Req&) {
      return static_cast<int32_t>(KV_NOT_SUPPORTED_PARAM);
    };
    t["device_unit_selector"] = [](const Req& r) {
      return UnitSelector(r, r.s->DeviceUnitSelector, 7);
    };
    t["device_unit_register_selector"] = [](const Req& r) {
      return UnitSelector(r, r.s->RegisterSelector, 0x3FFFFFF);
    };
    t["device_unit_register_value"] = RegisterValue;
    t["acquisition_status_selector"] = [](const Req& r) { return IntRange(r, 0, 0, 0, 1); };
    // One handler serves the four pattern names. It answers by camera type alone, 2 for colour and
    // 1 for monochrome, with the same range for both.
    const Handler pattern = [](const Req& r) {
      return IntRange(r, r.s->IsColor != 0 ? 2 : 1, 1, 2, 1);
    };
    t["binning_horizontal_pattern"] = pattern;
    t["binning_vertical_pattern"] = pattern;
    t["decimation_horizontal_pattern"] = pattern;
    t["decimation_vertical_pattern"] = pattern;
    t["ext_feature_selector"] = [](const Req& r) {
      return FamilyRange(r, {1}, I(r.s->ExtFeatureValue), 6, 6, 1);
    };
    t["bpc_list_selector"] = GetBpcListSelector;
    t["bpc"] = GetBpc;
    t["image_correction_selector"] = GetImageCorrectionSelector;
    t["image_correction_value"] = GetImageCorrectionValue;
    // Names read through the legacy settings API.
    struct SettingsNames {
      // A value kept in the camera context, read under the context lock.
      enum Kept { kZeFeature, kZeSwitch, kChannels };
      // Copies one setting out of the context and gives the lock back before the caller uses it.
      // False means that there was no context, and out is then untouched.
      [[nodiscard]] static bool ReadKept(const Req& r, Kept which, uint32_t* out) {
        _CAMERA* camera = ztAcquireCameraContext(r.handle, 1);
        if (camera == nullptr) return false;
        const ZtSettingsState* s = ztSettingsStateOf(camera);
        *out = which == kZeFeature ? s->ze_feature_value
               : which == kZeSwitch ? uint32_t{s->ze_feature_switch}
                                    : uint32_t{s->output_channel_count};
        ztReleaseCameraContext(r.handle, camera, 1);
        return true;
      }
      [[nodiscard]] static int32_t ShutterType(const Req& r) {
        // The families other than 2 have a single type, 0. Family 2 has type 1 alone while the
        // trigger source is 0, and only with a trigger does it offer both types and read the kept
        // one.
        if (Family(r) != 2) return IntRange(r, 0, 0, 0, 1);
        if (r.s->TriggerSource == 0) return IntRange(r, 1, 1, 1, 1);
        _CAMERA* camera = ztAcquireCameraContext(r.handle, 1);
        if (camera == nullptr) return KV_ERRORCAMCONTEXT;
        const int32_t shutter = ztSettingsStateOf(camera)->shutter_type;
        ztReleaseCameraContext(r.handle, camera, 1);
        return IntRange(r, shutter, 1, 2, 1);
      }
      [[nodiscard]] static int32_t Alpha(const Req& r) {
        _CAMERA* camera = ztAcquireCameraContext(r.handle, 1);
        if (camera == nullptr) return KV_ERRORCAMCONTEXT;
        const uint32_t alpha = ztSettingsStateOf(camera)->rgb32_alpha;
        ztReleaseCameraContext(r.handle, camera, 1);
        return IntRange(r, I(alpha), 0, 255, 1);
      }
      [[nodiscard]] static int32_t SensorClock(const Req& r) {
        if (Family(r) == 6) {
          // Both indexes are held at 127, so a larger kept index reads entry 127 and not memory
          // past it. The lowest clock is taken from entry 0 and the highest from the largest
          // index.
          const uint32_t index = std::min<uint32_t>(r.s->SensorClockIndex, 127);
          const uint32_t highest = std::min<uint32_t>(r.s->SensorClockMaxIndex, 127);
          return IntRange(r, I(r.s->SensorClocks[index]), I(r.s->SensorClocks[0]),
                          I(r.s->SensorClocks[highest]), 1000000);
        }
        // The pixel clock fills value, minimum and maximum, which tells the caller that it cannot
        // be changed.
        const int32_t clock = I(ztGetPixelClock(r.handle));
        return IntRange(r, clock, clock, clock, 1);
      }
      [[nodiscard]] static int32_t Cfa(const Req& r) {
        int32_t code = 0;
        // The mode descriptor is fetched for a value read only; the range is constant and needs no
        // camera access.
        if (r.mod == Mod::kValue) {
          ZtModeDescriptorEx descriptor{};
          const int32_t result = ztGetCurrentModeDescriptorEx(r.handle, &descriptor);
          if (result != KV_OK) return result;
          code = I(descriptor.base.color_filter);
        }
        return IntRange(r, code, 0, 6, 1);
      }
      // The frame rate held within the camera's range, with the range's
      // ends; false when a timing is missing.
      [[nodiscard]] static bool Rate(const Req& r, float* rate, float* slowest, float* fastest) {
        uint32_t w[4] = {};
        uint32_t m[4] = {};
        // The two timings are four words each, and only the fourth is used. It carries the bits of
        // a float frame time, which is why memcpy moves it below instead of a numeric conversion.
        if (ztGetModeTiming(r.handle, &w[0], &w[1], &w[2], &w[3]) != KV_OK) return false;
        if (ztGetModeTimingMaximum(r.handle, &m[0], &m[1], &m[2], &m[3]) != KV_OK) return false;
        float t = 0;
        float longest = 0;
        std::memcpy(&t, &w[3], sizeof(t));
        std::memcpy(&longest, &m[3], sizeof(longest));
        // Both times are divided into 1 below, so a zero in either means that no rate can be
        // given.
        if (t == 0 || longest == 0) return false;
        *fastest = 1.0f / t;
        // An exposure longer than the longest frame the blanking gives
        // stretches the frame (the za timing's frame time is then the
        // exposure): the camera runs its frame time, so the slowest rate
        // is never above it.
        *slowest = std::min(1.0f / longest, *fastest);
        float f = *fastest;
        if (ztGetFPS(r.handle, &f) != KV_OK) return false;
        // Holds the reading inside the range. Frame times of 0.01 and 0.1 give ends of 100 and 10,
        // so a reading of 120 is answered as 100 and one of 5 as 10.
        f = std::max(*slowest, std::min(f, *fastest));
        // LinePeriod divides by the rate, so a zero must not leave this function as a success.
        if (!(f != 0)) return false;
        *rate = f;
        return true;
      }
      [[nodiscard]] static int32_t LinePeriod(const Req& r) {
        float f = 0, slowest = 0, fastest = 0;
        if (!Rate(r, &f, &slowest, &fastest)) return KV_NOT_SUPPORTED_PARAM;
        // Equality would make the line count 0, which divides the result below.
        if (MaxHeight(r) == r.s->OffsetY) return KV_NOT_SUPPORTED_PARAM;
        const float lines = static_cast<float>(MaxHeight(r) - r.s->OffsetY);
        // Microseconds per frame spread over the lines below the vertical offset: 50 frames per
        // second is 20000, and over 1000 lines that is 20. The modifier is not consulted, so the
        // range forms give the same figure.
        return kv3API_ReturnFloat(r.value, r.size, r.type, 1000000.0f / f / lines);
      }
      [[nodiscard]] static int32_t FrameRate(const Req& r) {
        float f = 0, slowest = 0, fastest = 0;
        if (!Rate(r, &f, &slowest, &fastest)) return KV_NOT_SUPPORTED_PARAM;
        return FloatRange(r, f, slowest, fastest, 0.1f);
      }
      [[nodiscard]] static int32_t CounterValue(const Req& r) {
        switch (r.mod) {
          case Mod::kMin: case Mod::kMax: return kv3API_ReturnInt(r.value, r.size, r.type, 0);
          case Mod::kInc: return kv3API_ReturnInt(r.value, r.size, r.type, 1);
          case Mod::kValue: break;
          // The size query was answered before the table lookup, so what gets here is an unknown
          // modifier, which ends as an unknown name.
          default: return kContinueComparison;
        }
        uint32_t a = 0, b = 0, c = 0;
        // One call fetches three counters, and the selector decides which is answered: 0 the
        // third, 1 the second with the kept offset added, 2 the first.
        const int32_t result = ztFramesCounters(r.handle, &a, &b, &c);
        if (result != KV_OK) return result;
        uint32_t count = 0;
        switch (r.s->CounterSelector) {
          case 0: count = c; break;
          case 1: count = b + r.s->CounterOffset; break;
          case 2: count = a; break;
          default: return KV_INVALID_ARG;
        }
        return kv3API_ReturnInt(r.value, r.size, r.type, I(count));
      }
      [[nodiscard]] static int32_t LutLimit(const Req& r) {
        // Bounded at 31 so that the shift stays defined and the result fits a signed word. Twelve
        // bits give 4095.
        const uint32_t bits = std::min<uint32_t>(r.s->SensorBitDepth[2], 31);
        return I((1u << bits) - 1);
      }
      [[nodiscard]] static int32_t LutIndex(const Req& r) {
        if (Family(r) == 3) {
          char name[kDevAltNameSize] = {};
          const int32_t result = ztGetDeviceName(r.handle, name, sizeof(name));
          if (result != KV_OK) return result;
          // The size of the table depends on the model, which is recognised by its name, so this
          // read also needs the name lookup to succeed.
          const int32_t maximum = kv3API_IsZyLargeLutName(name) ? 4095 : 1023;
          return IntRange(r, I(r.s->LutIndex), 0, maximum, 1);
        }
        if (Family(r) == 5) return IntRange(r, I(r.s->LutIndex), 0, LutLimit(r), 1);
        return KV_NOT_SUPPORTED_PARAM;
      }
      // zy: the 8-bit entry of the LUT record; zk: the 16-bit values after it.
      [[nodiscard]] static int32_t LutValue(const Req& r) {
        // The remainder keeps the index inside the table whatever the state block holds.
        const uint32_t index = r.s->LutIndex % kKv3LutValueCount;
        if (Family(r) == 3) {
          return IntRange(r, kv3API_LutRecordOf(r.s)->values[index], 0, 255, 1);
        }
        if (Family(r) == 5) {
          uint16_t value = 0;
          // The 16-bit values are addressed as bytes from the start of the state block, two bytes
          // for each index, so index 10 lies 20 bytes in. memcpy avoids an unaligned or wrongly
          // typed access.
          std::memcpy(&value,
                      reinterpret_cast<const uint8_t*>(r.s) + kKv3LutValuesOffset + 2 * index,
                      sizeof(value));
          return IntRange(r, value, 0, LutLimit(r), 1);
        }
        return KV_NOT_SUPPORTED_PARAM;
      }
      [[nodiscard]] static int32_t GpiMode(const Req& r) {
        if (Family(r) == 0) return KV_NOT_SUPPORTED_PARAM;
        uint32_t mode_word = 0, level = 0;
        const int32_t result = ztGetGPIO(r.handle, r.s->GpiSelector, &mode_word, &level);
        if (result != KV_OK) return result;
        // Raw modes 2 and 4 of the 14 known; the others and unknown ones 0.
        const uint32_t raw = mode_word >> 16;
        // The input mode is the upper half of the word: 0x00020000 gives raw 2 and answers 2,
        // while 0x00040000 gives raw 4 and answers 1.
        const uint32_t mode = raw == 2 ? 2 : raw == 4 ? 1 : 0;
        // Keeps the mode for the selected input, also when only the range was asked; the remainder
        // bounds the index.
        r.s->GpiModes[r.s->GpiSelector % 16] = mode;
        return IntRange(r, I(mode), 0, FamilyIn(r, {1, 2}) ? 2 : 1, 1);
      }
      [[nodiscard]] static int32_t GpiLevel(const Req& r) {
        if (FamilyIn(r, {0, 1})) return KV_NOT_SUPPORTED_PARAM;
        uint32_t level = 0;
        // The line is sampled for a value read only, so the range can be had without touching the
        // camera.
        if (r.mod == Mod::kValue) {
          uint32_t mode_word = 0;
          const int32_t result = ztGetGPIO(r.handle, r.s->GpiSelector, &mode_word, &level);
          if (result != KV_OK) return result;
        }
        return IntRange(r, I(level), 0, 1, 1);
      }
      [[nodiscard]] static int32_t GpoMode(const Req& r) {
        static constexpr uint8_t kGpoModes[16] = {0, 1, 0, 2, 0, 3, 4, 5,
                                                  0, 6, 7, 8, 9, 10, 11, 0};
        if (Family(r) == 0) return KV_NOT_SUPPORTED_PARAM;
        uint32_t mode_word = 0, level = 0;
        const int32_t result = ztGetGPIO(r.handle, r.s->GpoSelector, &mode_word, &level);
        if (result != KV_OK) return result;
        // The output mode is the lower half of the word; GpiMode takes the upper half of the same
        // kind of word.
        const uint32_t raw = mode_word & 0xFFFF;
        // The table has 16 entries, so a larger raw code must not index it and is answered as 0.
        const uint32_t mode = raw < 16 ? kGpoModes[raw] : 0;
        r.s->GpoModes[r.s->GpoSelector % 16] = mode;
        // The highest mode differs by family: 11 for 1, 2 and 6, 9 for 5, and 5 for the others.
        const int32_t maximum = FamilyIn(r, {1, 2, 6}) ? 11 : Family(r) == 5 ? 9 : 5;
        return IntRange(r, I(mode), 0, maximum, 1);
      }
      [[nodiscard]] static bool SensorFeatureModel(const Req& r) {
        return Family(r) == 5 && kv3API_IsZkModelIn(r.s->ModelCode, kKv3ZkSensorFeature);
      }
      [[nodiscard]] static int32_t FeatureSelector(const Req& r) {
        if (Family(r) == 1) return IntRange(r, 4, 4, 4, 0);
        if (SensorFeatureModel(r)) return IntRange(r, 0, 0, 0, 0);
        if (Family(r) == 6) return IntRange(r, 1, 1, 2, 0);
        return KV_NOT_SUPPORTED_PARAM;
      }
      [[nodiscard]] static int32_t FeatureValue(const Req& r) {
        const uint32_t selector = r.s->SensorFeatureSelector;
        // Each branch needs both the right family and the right selector. A selector that does not
        // belong to the family falls through to KV_NOT_SUPPORTED_PARAM at the end.
        if (Family(r) == 1 && selector == 4) {
          return IntRange(r, I(r.s->SensorFeatureValue), 0, 1, 1);
        }
        if (SensorFeatureModel(r) && selector == 0) {
          uint32_t value = 0;
          const int32_t result = ztGetExtention(r.handle, 1104, &value);
          if (result != KV_OK) return result;
          return IntRange(r, I(value), 0, 1, 1);
        }
        if (Family(r) == 6 && (selector == 1 || selector == 2)) {
          uint32_t value = 0;
          // Here selector 1 reads a number up to 1024 and selector 2 a switch, both kept in the
          // camera context and not in the state block.
          if (!ReadKept(r, selector == 1 ? kZeFeature : kZeSwitch, &value)) {
            return KV_ERRORCAMCONTEXT;
          }
          return IntRange(r, I(value), 0, selector == 1 ? 1024 : 1, 1);
        }
        return KV_NOT_SUPPORTED_PARAM;
      }
      [[nodiscard]] static int32_t Temperature(const Req& r) {
        float reading = 0;
        int32_t result = KV_OK;
        switch (r.s->TemperatureSelector) {
          case 0: result = ztGetImageSensorTemperatureRaw(r.handle, &reading); break;
          case 1: result = ztGetImageSensorTemperature(r.handle, &reading); break;
          case 2: {
            // The call delivers two readings; selector 2 uses the second, and this one is dropped.
            float first = 0;
            result = ztGetTemperatureEx(r.handle, &first, &reading);
            break;
          }
          default:
            KV_LOG(KV_DL_ERROR, "KVA(%04x):kvGetParam unsupported temperature selector\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(r.handle) & 0xFFFF));
            return KV_NOT_SUPPORTED;
        }
        if (result != KV_OK) return result;
        // Stored only after a successful reading, so a failure leaves the last good temperature in
        // the state block.
        r.s->LastTemperature = reading;
        return kv3API_ReturnFloat(r.value, r.size, r.type, reading);
      }
      [[nodiscard]] static int32_t TemperatureEx(const Req& r, bool second) {
        if (r.mod != Mod::kValue) return kContinueComparison;
        float values[2] = {};
        const int32_t result = ztGetTemperatureEx(r.handle, &values[0], &values[1]);
        if (result != KV_OK) return result;
        // One call delivers both temperatures: the first answers "hous_temp" and the second
        // "chip_temp".
        return kv3API_ReturnFloat(r.value, r.size, r.type, values[second ? 1 : 0]);
      }
      [[nodiscard]] static int32_t Flip(const Req& r, bool horizontal) {
        if (Family(r) != 5) return KV_NOT_SUPPORTED_PARAM;
        // The horizontal flip needs the new process chain on top of the model test; the vertical
        // one does not.
        if (horizontal && kv3API_NewProcessChainEnable == 0) return KV_NOT_SUPPORTED_PARAM;
        const uint32_t code = r.s->ModelCode;
        // Two model lists apply. A model of the first must also report extension 1403, or it
        // answers KV_NOT_IMPLEMENTED; a model found only in the second needs no such check.
        const bool with_extension = kv3API_IsZkModelIn(code, kKv3ZkFlipExtension);
        if (!with_extension && !kv3API_IsZkModelIn(code, kKv3ZkFlip)) {
          return KV_NOT_SUPPORTED_PARAM;
        }
        if (with_extension && Extension(r, 1403) == 0) return KV_NOT_IMPLEMENTED;
        uint32_t flip = 0;
        if (ztGetExtention(r.handle, horizontal ? 1014 : 1013, &flip) != KV_OK) {
          return KV_NOT_SUPPORTED_PARAM_INFO;
        }
        return IntRange(r, I(flip), 0, 1, 1);
      }
      [[nodiscard]] static int32_t ChannelCount(const Req& r) {
        if (Family(r) != 5 || !kv3API_IsZkModelIn(r.s->ModelCode, kKv3ZkChannelCount)) {
          return KV_NOT_SUPPORTED_PARAM;
        }
        uint32_t channels = 0;
        if (!ReadKept(r, kChannels, &channels)) return KV_ERRORCAMCONTEXT;
        // Channel counts go in steps of two, from 2 to 16.
        return IntRange(r, I(channels), 2, 16, 2);
      }
    };
    t["shutter_type"] = SettingsNames::ShutterType;
    t["imgdataformatrgb32alpha"] = SettingsNames::Alpha;
    t["sensor_clock_freq_hz"] = SettingsNames::SensorClock;
    t["cfa"] = SettingsNames::Cfa;
    t["sensor_line_period"] = SettingsNames::LinePeriod;
    t["framerate"] = SettingsNames::FrameRate;
    t["counter_value"] = SettingsNames::CounterValue;
    t["LUTIndex"] = SettingsNames::LutIndex;
    t["LUTValue"] = SettingsNames::LutValue;
    t["gpi_mode"] = SettingsNames::GpiMode;
    t["gpi_level"] = SettingsNames::GpiLevel;
    t["gpo_mode"] = SettingsNames::GpoMode;
    t["sensor_feature_selector"] = SettingsNames::FeatureSelector;
    t["sensor_feature_value"] = SettingsNames::FeatureValue;
    t["iscooled"] = [](const Req& r) {
      return IntRange(r, I(ztIsCooledCamera(r.handle)), 0, 1, 1);
    };
    t["temp"] = SettingsNames::Temperature;
    t["chip_temp"] = [](const Req& r) { return SettingsNames::TemperatureEx(r, true); };
    // Takes over the handler entered on the line before, so it has to stay after it;
    // "hous_back_side_temp" below depends on "hous_temp" in the same way.
    t["sensor_board_temp"] = t["chip_temp"];
    t["hous_temp"] = [](const Req& r) { return SettingsNames::TemperatureEx(r, false); };
    t["hous_back_side_temp"] = t["hous_temp"];
    t["horizontal_flip"] = [](const Req& r) { return SettingsNames::Flip(r, true); };
    t["vertical_flip"] = [](const Req& r) { return SettingsNames::Flip(r, false); };
    t["sensor_output_channel_count"] = SettingsNames::ChannelCount;
    // Transport format and payload size.
    t["transport_pixel_format"] = [](const Req& r) {
      uint32_t format = 0;
      const int32_t result = GetCurrentTransportPixelFormat(r.handle, &format);
      if (result != KV_OK) return result;
      // The upper limit has all 32 bits set and passes through int32_t as -1, so a caller must
      // read these figures as unsigned.
      return IntRange(r, I(format), 0, I(0xFFFFFFFFu), 1);
    };
    t["imgpayloadsize"] = [](const Req& r) {
      uint32_t size = 0;
      const int32_t result = kv3API_ImagePayloadSize(r.handle, r.s->ImageFormat, &size);
      if (result != KV_OK) return result;
      return IntRange(r, I(size), 0, I(0x80000000u), 1);
    };
    // Camera flash files.
    t["read_file_ffs"] = [](const Req& r) {
      // The name is exempt from the general size query, so the size form is passed on here as a
      // flag and the file's real size is answered.
      return kv3API_GetReadFileFFS(r.handle, r.s, r.mod == Mod::kReqBufSize, r.value, r.size,
                                   r.type);
    };
    t["ffs_file_name"] = [](const Req& r) {
      return kv3API_GetFfsFileName(r.s, r.value, r.size, r.type);
    };
    t["ffs_file_id"] = [](const Req& r) {
      uint32_t files = 0;
      const int32_t counted = kvGetFileCountFFS(r.handle, &files);
      if (counted != KV_OK) return counted;
      // Without files there is no valid index, and files - 1 would wrap to the largest unsigned
      // number. With five files the range is 0 to 4.
      if (files == 0) return static_cast<int32_t>(KV_RESOURCE_NOT_FOUND);
      return IntRange(r, I(r.s->FileIndex), 0, I(files - 1), 1);
    };
    t["ffs_file_size"] = [](const Req& r) {
      return kv3API_GetFfsFileSize(r.handle, r.s, r.value, r.size);
    };
    t["free_ffs_size"] = [](const Req& r) {
      // The flag picks the figure: false asks for the free space and true, in the row below, for
      // the used space.
      return kv3API_GetFfsVolumeSize(r.handle, r.s, false, r.value, r.size, r.type);
    };
    t["used_ffs_size"] = [](const Req& r) {
      return kv3API_GetFfsVolumeSize(r.handle, r.s, true, r.value, r.size, r.type);
    };
    t["acquisition_status"] = GetAcquisitionStatus;
    t["image_black_level"] = GetImageBlackLevel;
    t["available_bandwidth"] = GetAvailableBandwidth;
    t["buffers_queue_size"] = GetBuffersQueueSize;
    // Acquisition buffer and transport sizes (kv3AcqBufferParams.cpp).
    t["acq_buffer_size"] = [](const Req& r) {
      // The helper works out value and limits together, and the handler only picks one. A helper
      // error is returned as it is. The three rows below work alike.
      Kv3IntRange g{};
      const int32_t result = kv3API_AcqBufferSizeRange(r.handle, r.s, &g);
      return result != KV_OK ? result : IntRange(r, g.value, g.minimum, g.maximum, g.step);
    };
    t["acq_transport_buffer_size"] = [](const Req& r) {
      Kv3IntRange g{};
      const int32_t result = kv3API_TransportBufferSizeRange(r.handle, r.s, &g);
      return result != KV_OK ? result : IntRange(r, g.value, g.minimum, g.maximum, g.step);
    };
    t["acq_transport_packet_size"] = [](const Req& r) {
      Kv3IntRange g{};
      const int32_t result = kv3API_TransportPacketSizeRange(r.handle, r.s, &g);
      return result != KV_OK ? result : IntRange(r, g.value, g.minimum, g.maximum, g.step);
    };
    t["acq_transport_buffer_commit"] = [](const Req& r) {
      Kv3IntRange g{};
      const int32_t result = kv3API_TransportBufferCommitRange(r.handle, r.s, &g);
      return result != KV_OK ? result : IntRange(r, g.value, g.minimum, g.maximum, g.step);
    };
    t["column_fpn_correction"] = [](const Req& r) {
      return FpnCorrection(r, kContextColumnFpnCorrector);
    };
    t["row_fpn_correction"] = [](const Req& r) {
      return FpnCorrection(r, kContextRowFpnCorrector);
    };
    t["kvapi_context_list"] = GetApiContextList;
    return t;
  }();
  return table;
}

// "ccMTX00" to "ccMTX33".
[[nodiscard]] int32_t ColorMatrix(const Req& r, const char* name) {
  // The length must be exactly 7, which makes the two index characters safe to read and rejects
  // names such as "ccMTX012".
  if (std::strncmp(name, "ccMTX", 5) != 0 || std::strlen(name) != 7) {
    return KV_UNKNOWN_PARAM;
  }
  // A character that is not a digit lands outside 0 to 3 after the subtraction and is refused by
  // the same test as a digit that is too large.
  const int row = name[5] - '0';
  const int column = name[6] - '0';
  if (row < 0 || row > 3 || column < 0 || column > 3) return KV_UNKNOWN_PARAM;
  // The matrix is stored row by row in fours, so "ccMTX12" reads element 1 * 4 + 2 = 6.
  const double element = r.s->Filter.color_matrix[row * 4 + column];
  return FloatRange(r, static_cast<float>(element), -8, 8, 0.01f);
}

constexpr const char* kStringParams[] = {
    "device_name", "device_type", "device_sn", "device_sens_sn",
    "device_inst_path", "device_loc_path", "device_user_id",
    "device_manifest", "api_version", "drv_version", "version_mcu1",
    "version_mcu2", "version_mcu3", "version_fpga1", "version_xmlman",
    "hw_revision", "ffs_file_name", "kvapi_context_list",
    "ffc_flat_field_file_name", "ffc_dark_field_file_name",
    "sens_defects_corr_list_content", "input_cms_profile",
    "output_cms_profile", "read_file_ffs"};
// Ties the list to its expected length: adding or removing a name stops the build until the number
// is changed too.
static_assert(sizeof(kStringParams) / sizeof(kStringParams[0]) == 24);

// Used by the size query when the caller's type does not already settle the size, so that a text
// parameter is still given room for text.
[[nodiscard]] bool IsStringParam(const char* name) {
  for (const char* candidate : kStringParams) {
    if (std::strcmp(candidate, name) == 0) return true;
  }
  return false;
}

// Names whose handlers work out the real size themselves. They also receive calls with a null
// value, so a name added here needs a handler that copes with both.
[[nodiscard]] bool HasOwnSizeQuery(const char* name) {
  return std::strcmp(name, "device_manifest") == 0 ||
         std::strcmp(name, "kvapi_context_list") == 0 ||
         std::strcmp(name, "read_file_ffs") == 0 ||
         std::strcmp(name, "device_user_id") == 0;
}

[[nodiscard]] int32_t DeviceInfoByIndex(uint32_t index, const char* name, void* value,
                          uint32_t* size, uint32_t* type) {
  // The row is taken without a bounds check; kv3API_GetDeviceInfo has compared the index with the
  // device count and holds the sync lock.
  const LegacyDeviceEntry& row = g_LegacyDeviceList.rows[index];
  char serial_text[kV3EnhancedSerialStored + 1] = {};
  std::memcpy(serial_text, row.serial_text, kV3EnhancedSerialStored);
  const std::string_view key(name);
  if (key == "device_sn") {
    char model[kDevAltNameSize];
    // The enhanced text is shown only if the product table knows it, by the plain lookup or the
    // short prefix. Otherwise the empty text below makes AnswerSerial give the legacy number.
    const bool known =
        serial_text[0] != '\0' &&
        (GetDeviceNameByEnhancedSerialNumber(serial_text, model, sizeof(model)) == 0 ||
         GetDeviceNameByEnhancedSerialNumber(serial_text, model, sizeof(model),
                                             kShortPrefixLength) == 0);
    return AnswerSerial(value, size, type, known ? serial_text : "", row.serial);
  }
  if (key == "device_name") {
    char model[kDevAltNameSize] = {};
    // Names the device as an open camera would be named, but with the list row's legacy serial
    // number as the fallback, since there is no handle.
    const int32_t result =
        NameCamera(serial_text, model, sizeof(model), [&](char* out, uint32_t n) {
          return ztGetDeviceNameBySerial(row.serial, out, n);
        });
    if (result != KV_OK) return result;
    return kv3API_ReturnString(value, size, type, model);
  }
  if (key == "device_model_id") {
    return kv3API_ReturnInt(value, size, type, I(GetModelIDFromSn(row.serial)));
  }
  if (key == "sensor_model_id") {
    return kv3API_ReturnInt(value, size, type, I(GetSensorIDFromSn(row.serial)));
  }
  if (key == "device_inst_path" || key == "device_loc_path") {
    // One byte longer than the stored field and zeroed, so a path that fills the field is still
    // terminated. The user identifier below is handled the same way.
    char path[kZtPathSize + 1] = {};
    std::memcpy(path, key == "device_inst_path" ? row.instance_path
                                                : row.location_path,
                kZtPathSize);
    return kv3API_ReturnString(value, size, type, path);
  }
  if (key == "device_type") {
    return kv3API_ReturnString(value, size, type, FamilyText(row.type));
  }
  if (key == "device_user_id") {
    char text[kLegacyUserIdSize + 1] = {};
    std::memcpy(text, row.user_id, kLegacyUserIdSize);
    return kv3API_ReturnString(value, size, type, text);
  }
  if (key == "proc_num_threads") {
    // A setting of the whole process, answered alike for each valid index.
    return kv3API_ReturnInt(value, size, type, I(ztProcessingThreadCount));
  }
  return KV_NOT_SUPPORTED_PARAM;
}

}  // namespace

// Answers the settings that belong to no camera. KV_NOT_SUPPORTED_PARAM from here means that the
// name is not global, and kvGetParam_internal then goes on to the camera. A new global setting
// must not use that code for its own errors, or the search would continue past it.
int32_t kv3API_GetGlobalParam(const char* name, const char* modifier,
                              void* value, uint32_t* size, uint32_t* type) {
  const std::string_view key(name);
  const Req r = {nullptr, nullptr, ParseModifier(modifier), value, size, type};
  if (key == "api_version") {
    return kv3API_ReturnVersion(value, size, type, kZtApiVersion, false);
  }
  if (key == "debug_level") return IntRange(r, TraceLevel, 1, 4, 1);
  if (key == "proc_num_threads") {
    return IntRange(r, I(ztProcessingThreadCount), 1, I(kMaxProcessingThreads), 1);
  }
  // The on/off settings share one answer: the name picks the variable, and a pointer still null
  // means that no name matched.
  const int32_t* flag = nullptr;
  if (key == "auto_bandwidth_calculation") flag = &kv3API_AutoBandwidthCalculation;
  if (key == "new_process_chain_enable") flag = &kv3API_NewProcessChainEnable;
  if (key == "reset_usb_if_bootloader") flag = &kv3API_ResetUsbIfBootloader;
  if (key == "cam_sensor_init_disabled") flag = &kv3API_CamSensorInitDisabled;
  if (key == "cam_enum_golden_enabled") flag = &kv3API_CamEnumGoldenEnabled;
  if (flag != nullptr) return IntRange(r, *flag, 0, 1, 1);
  return KV_NOT_SUPPORTED_PARAM;
}

extern "C" {

// Splits "exposure:min" into the name "exposure" and the modifier ":min", and gives a name without
// a colon the modifier ":value". Both output arrays must hold kV3ParamNameSize bytes, since both
// are cleared to that length first.
void kvSplitParamModifier(const char* full_name, char* modifier, char* name) {
  std::memset(modifier, 0, kV3ParamNameSize);
  std::memset(name, 0, kV3ParamNameSize);
  const char* text = full_name != nullptr ? full_name : "";
  // One byte less than the arrays hold, so the zeros written above still end both texts. A longer
  // name is cut, and a colon past the cut is not seen.
  const size_t length = strnlen(text, kV3ParamNameSize - 1);
  const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
  const size_t name_length = colon != nullptr ? static_cast<size_t>(colon - text)
                                              : length;
  std::memcpy(name, text, name_length);
  if (colon != nullptr) {
    // Copies from the first colon on, colon included, as ParseModifier expects; a second colon
    // would become part of the modifier.
    std::memcpy(modifier, colon, length - name_length);
  } else {
    std::strcpy(modifier, ":value");
  }
}

int32_t kv3API_GetParam(ZTDEVICEHANDLE* handle, const char* name, void* value,
                        uint32_t* size, uint32_t* type) {
  // Tested before the log call, which prints the name as text.
  if (name == nullptr) return KV_UNKNOWN_PARAM;
  // The low 16 bits of the handle mark the log lines of one camera.
  const unsigned tag = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
  KV_LOG(KV_DL_TRACE, "KVA(%04x):kvGetParam Started (%s)\n", tag, name);
  const int32_t result = kvGetParam_internal(handle, name, value, size, type);
  if (result != KV_OK) {
    KV_LOG(KV_DL_WARNING, "KVA(%04x):kvGetParam (%s) Finished with ERROR: %d\n",
           tag, name, result);
  } else {
    KV_LOG(KV_DL_TRACE, "KVA(%04x):kvGetParam Finished OK\n", tag);
  }
  return result;
}

int32_t kvGetParam_internal(ZTDEVICEHANDLE* handle, const char* full_name,
                            void* value, uint32_t* size, uint32_t* type) {
  if (full_name == nullptr) return KV_UNKNOWN_PARAM;
  char modifier[kV3ParamNameSize];
  char name[kV3ParamNameSize];
  kvSplitParamModifier(full_name, modifier, name);
  // The global settings come first, so they can be read without an open camera; whatever they
  // answer, error or not, ends the call unless the name is not theirs.
  const int32_t global = kv3API_GetGlobalParam(name, modifier, value, size, type);
  if (global != KV_NOT_SUPPORTED_PARAM) return global;

  if (handle == nullptr) return KV_INVALID_HANDLE;
  const int32_t exists = ztIsDeviceExist(handle);
  // The code of the presence check is passed on unchanged, before the state block is looked up.
  if (exists != 0) return exists;
  kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_INVALID_HANDLE;
  if (size == nullptr || type == nullptr) return KV_INVALID_ARG;

  const Mod mod = ParseModifier(modifier);
  // Both a null value and ":req_buf_size" ask for the size. The general answer goes by type and
  // name and does not touch the camera; the names with a size query of their own go on to their
  // handlers.
  if ((value == nullptr || mod == Mod::kReqBufSize) && !HasOwnSizeQuery(name)) {
    if (*type >= kValueTypeLimit) {
      KV_LOG(KV_DL_WARNING, "GetParam Error: Value type not supported: %d\n",
             *type);
      return KV_INVALID_ARG;
    }
    // Four bytes serve the integer and float types, eight a 64-bit integer and 4096 a text.
    uint32_t needed = 4;
    if (*type == kvTypeString) needed = 4096;
    if (*type == kvTypeInteger64) needed = 8;
    // A caller who asks for the size of "device_name" with type integer still gets 4096, because
    // the name marks it as text. Float, text and 64-bit requests keep the size their type gave.
    if (*type != kvTypeFloat && *type != kvTypeString &&
        *type != kvTypeInteger64 && IsStringParam(name)) {
      needed = 4096;
    }
    // The size word answers; the value buffer receives the number too, but
    // only when the capacity the caller gave holds it.
    const uint32_t capacity = *size;
    *size = needed;
    if (value != nullptr && capacity >= sizeof(needed)) {
      std::memcpy(value, &needed, sizeof(needed));
    }
    return KV_OK;
  }

  // From here on the size and type words are present, and value can be null only for the names
  // that HasOwnSizeQuery lists.
  const Req r = {handle, state, mod, value, size, type};
  const auto& table = CameraTable();
  const auto found = table.find(name);
  int32_t result = KV_UNKNOWN_PARAM;
  if (found != table.end()) {
    result = found->second(r);
  } else if (std::strncmp(name, "ccMTX", 5) == 0) {
    result = ColorMatrix(r, name);
  }
  // The marker is internal and must not reach the caller, so it is turned into an ordinary error
  // code here.
  return result == kContinueComparison ? KV_UNKNOWN_PARAM : result;
}

int32_t kv3API_GetDeviceInfo(uint32_t index, const char* name, void* value,
                             uint32_t* size, uint32_t* type) {
  const KvApiEntryTable* table = KvApiGetEntryTable();
  // An installed replacement takes over the whole call, before the lock and the argument checks
  // below, and its answer is returned unchanged.
  if (table->get_device_info != nullptr) {
    return table->get_device_info(index, name, value, size, type);
  }
  // Held for the rest of the function, so the device count and the row read from the list belong
  // together. If it cannot be had, the call gives up with KV_TIMEOUT and leaves the list unread.
  Kv3SyncLock lock;
  if (!lock.held()) {
    KV_LOG(KV_DL_FATAL, "kvGetDeviceInfo Error: timeout\n");
    return KV_TIMEOUT;
  }
  uint32_t count = 0;
  (void)ztGetListedDeviceCount(&count);  // refuses only a null pointer
  // Also refuses every index when the list is empty.
  if (index >= count) return KV_INVALID_ARG;
  if (name == nullptr) return KV_UNKNOWN_PARAM;
  KV_LOG(KV_DL_TRACE, "kvGetDeviceInfo Started (%s)\n", name);
  if (size == nullptr || type == nullptr || value == nullptr) {
    return KV_INVALID_ARG;
  }
  // Saved because the answer may overwrite the size word, while the replacement below must know
  // the room the buffer really has.
  const uint32_t capacity = *size;
  const int32_t result = DeviceInfoByIndex(index, name, value, size, type);
  if (result != KV_OK) {
    KV_LOG(KV_DL_WARNING, "kvGetDeviceInfo (%s) Finished with ERROR: %d\n",
           name, result);
  } else {
    KV_LOG(KV_DL_TRACE, "kvGetDeviceInfo Finished OK\n");
  }
  // An assigned serial number replaces the serial number only.
  const uint32_t assigned =
      index < kV3SerialOverrideCount ? kv3API_DeviceSerialOverride[index] : 0;
  // An assigned number of 0 means none, which is also what an index past the override table
  // yields. An assigned 0x1234 is written as "00001234", and the buffer must have room for its
  // terminator too.
  if (assigned != 0 && std::strcmp(name, "device_sn") == 0 &&
      capacity > kSerialOverrideMinSize) {
    snprintf(static_cast<char*>(value), capacity, "%08X", assigned);
  }
  return result;
}

}  // extern "C"
