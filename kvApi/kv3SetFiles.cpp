// The set chain's cooling, temperature, HDR, flip, flash-file and inert
// handlers (see the header).
#include "kvApi/kv3SetFiles.h"

#include <cstring>

#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3SetImage.h"
#include "kvApi/kv3Setup.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvFlashFileParams.h"
#include "kvApi/kvSetParam.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kZk = 5;

constexpr uint32_t kExtHdrOn = 1070;
constexpr uint32_t kExtHdrT1 = 1071;
constexpr uint32_t kExtHdrT2 = 1072;
constexpr uint32_t kExtHdrKneepoint1 = 1074;
constexpr uint32_t kExtHdrKneepoint2 = 1075;
constexpr uint32_t kExtHdrKneepointCount = 1076;
constexpr uint32_t kExtFlipSupported = 1403;
constexpr uint32_t kExtHorizontalFlip = 1014;
constexpr uint32_t kExtVerticalFlip = 1013;
// HDR thresholds and kneepoints are percentages.
constexpr int64_t kHdrPercentMax = 100;

// Runs a change of the camera's HDR extensions and, when it succeeds, sets
// the mode again.
[[nodiscard]] int32_t WriteHdr(Kv3SetCall& call, uint32_t extension) {
  const int32_t set = ztSetExtention(call.handle, extension, static_cast<uint32_t>(call.number));
  if (set != KV_OK) return set;
  return kv3API_ApplyMode(call);
}

// The first of a pair of HDR values: with two kneepoints it lies between 0
// and the second (`upper`), with any other count it must be 0. The count is
// read before the value.
[[nodiscard]] int32_t SetHdrFirst(Kv3SetCall& call, uint32_t extension, uint32_t upper) {
  uint32_t count = 0;
  int32_t result = ztGetExtention(call.handle, kExtHdrKneepointCount, &count);
  if (result != KV_OK) return result;
  result = kv3API_ReadIntParam(call.value, call.size, call.type, &call.number);
  if (result != KV_OK) return result;
  if (count == 2) {
    uint32_t second = 0;
    result = ztGetExtention(call.handle, upper, &second);
    if (result != KV_OK) return result;
    if (call.number < 0 || int64_t{call.number} > int64_t{second}) return KV_WRONG_PARAM_VALUE;
  } else if (call.number != 0) {
    return KV_WRONG_PARAM_VALUE;
  }
  return WriteHdr(call, extension);
}

// The second of a pair: between the first (`lower`) and 100.
[[nodiscard]] int32_t SetHdrSecond(Kv3SetCall& call, uint32_t extension, uint32_t lower) {
  uint32_t first = 0;
  const int32_t result = ztGetExtention(call.handle, lower, &first);
  if (result != KV_OK) return result;
  if (int64_t{call.number} < int64_t{first} || call.number > kHdrPercentMax) {
    return KV_WRONG_PARAM_VALUE;
  }
  return WriteHdr(call, extension);
}

// Flips act with the new processing chain on the zk models that have them;
// four of those need the camera to report flip support first.
[[nodiscard]] int32_t SetFlip(Kv3SetCall& call, uint32_t extension) {
  const kv3API_State* s = call.state;
  if (kv3API_NewProcessChainEnable == 0 || s->Family != kZk) return KV_NOT_SUPPORTED_PARAM;
  const bool needs_support = kv3API_IsZkModelIn(s->ModelCode, kKv3ZkFlipExtension);
  if (!needs_support && !kv3API_IsZkModelIn(s->ModelCode, kKv3ZkFlip)) {
    return KV_NOT_SUPPORTED_PARAM;
  }
  if (needs_support && !kv3API_IsExtensionSet(call.handle, kExtFlipSupported)) {
    return KV_NOT_IMPLEMENTED;
  }
  if (ztSetExtention(call.handle, extension, static_cast<uint32_t>(call.number)) != KV_OK) {
    return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  return kv3API_SetModeOnly(call);
}

// Puts a name into the state's camera-file name field, cleared first and
// always terminated within it.
void KeepFileName(kv3API_State* s, const char* name) {
  std::memset(s->FileBuffer, 0, sizeof(s->FileBuffer));
  std::strncpy(s->FileBuffer, name, sizeof(s->FileBuffer) - 1);
}

}  // namespace

int32_t kv3API_ReadTemperature(ZTDEVICEHANDLE* handle, uint32_t selector, float* reading) {
  switch (selector) {
    case 0:
      return ztGetImageSensorTemperatureRaw(handle, reading);
    case 1:
      return ztGetImageSensorTemperature(handle, reading);
    case 2: {
      float first = 0;
      return ztGetTemperatureEx(handle, &first, reading);
    }
    default:
      KV_LOG(KV_DL_ERROR, "KVA(%04x):kvGetParam unsupported temperature selector\n",
             kv3API_LogTag(handle));
      return KV_NOT_SUPPORTED;
  }
}

int32_t kv3Set_Cooling(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t result = ztSetCooling(call.handle, call.number, s->TargetTemperature);
  if (result == KV_OK) s->Cooling = static_cast<uint32_t>(call.number);
  return result;
}

int32_t kv3Set_TargetTemperature(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t result =
      ztSetCooling(call.handle, static_cast<int32_t>(s->Cooling), call.real);
  if (result == KV_OK) s->TargetTemperature = call.real;
  return result;
}

int32_t kv3Set_TemperatureSelector(Kv3SetCall& call) {
  float reading = 0;
  const int32_t result =
      kv3API_ReadTemperature(call.handle, static_cast<uint32_t>(call.number), &reading);
  if (result != KV_OK) return result;
  call.state->TemperatureSelector = static_cast<uint32_t>(call.number);
  call.state->LastTemperature = reading;
  return KV_OK;
}

int32_t kv3Guard_HdrSupported(Kv3SetCall& call) {
  return call.state->HdrSupported != 0 ? KV_OK : KV_NOT_SUPPORTED_PARAM;
}

int32_t kv3Set_Hdr(Kv3SetCall& call) { return WriteHdr(call, kExtHdrOn); }

int32_t kv3Set_HdrKneepointCount(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  if (call.number < 1 || call.number > s->HdrMaxKneepoints) return KV_WRONG_PARAM_VALUE;
  const int32_t set = ztSetExtention(call.handle, kExtHdrKneepointCount,
                                     static_cast<uint32_t>(call.number));
  if (set != KV_OK) return set;
  const int32_t defaults = kv3API_ApplyHdrDefaults(call.handle, call.number == 1 ? 0 : 1);
  if (defaults != KV_OK) return defaults;
  return kv3API_ApplyMode(call);
}

int32_t kv3Set_HdrT1(Kv3SetCall& call) { return SetHdrFirst(call, kExtHdrT1, kExtHdrT2); }
int32_t kv3Set_HdrT2(Kv3SetCall& call) { return SetHdrSecond(call, kExtHdrT2, kExtHdrT1); }
int32_t kv3Set_HdrKneepoint1(Kv3SetCall& call) {
  return SetHdrFirst(call, kExtHdrKneepoint1, kExtHdrKneepoint2);
}
int32_t kv3Set_HdrKneepoint2(Kv3SetCall& call) {
  return SetHdrSecond(call, kExtHdrKneepoint2, kExtHdrKneepoint1);
}

int32_t kv3Set_HorizontalFlip(Kv3SetCall& call) { return SetFlip(call, kExtHorizontalFlip); }
int32_t kv3Set_VerticalFlip(Kv3SetCall& call) { return SetFlip(call, kExtVerticalFlip); }

int32_t kv3Set_FfsFileName(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  if (call.size > kV3NameSize) return KV_WRONG_PARAM_SIZE;
  KeepFileName(s, call.text);
  // The id follows the name only when the file exists.
  // The index is written only when the file is found; a name not (yet) on
  // the camera keeps the old id by design.
  (void)kvFindFileIndexFFS(call.handle, s->FileBuffer, &s->FileIndex);
  return KV_OK;
}

int32_t kv3Set_FfsFileId(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  uint32_t count = 0;
  int32_t result = kvGetFileCountFFS(call.handle, &count);
  if (result != KV_OK) return result;
  const uint32_t id = static_cast<uint32_t>(call.number);
  if (id >= count) return KV_WRONG_PARAM_SIZE;
  char name[kZtFlashNameBufferSize] = {};
  result = kvGetFileNameByIndexFFS(call.handle, name, id);
  if (result != KV_OK) return result;
  KeepFileName(s, name);
  s->FileIndex = id;
  return KV_OK;
}

int32_t kv3Set_WriteFileFfs(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  if (call.type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  if (s->FileBuffer[0] == '\0') return KV_INVALID_FFS_FILE_NAME;
  if (!kv3API_HasFlashFiles(s)) return KV_NOT_SUPPORTED_PARAM;
  // The state block does not promise a terminator.
  char name[kV3NameSize + 1] = {};
  std::memcpy(name, s->FileBuffer, kV3NameSize);
  const int32_t result = kvWriteFileFFS(call.handle, name, call.value, call.size);
  if (call.size == 0) {
    // A deleted file takes its place in the listing with it.
    // An unread count says nothing of the listing: the index stays.
    uint32_t count = 0;
    if (kvGetFileCountFFS(call.handle, &count) == KV_OK && s->FileIndex >= count) {
      s->FileIndex = 0;
    }
  }
  return result;
}

int32_t kv3Set_Accepted(Kv3SetCall& /*call*/) { return KV_OK; }

int32_t kv3Set_SensorOutputChannelCount(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  if (s->Family == kZk && kv3API_IsZkModelIn(s->ModelCode, kKv3ZkChannelCount)) return KV_OK;
  return KV_NOT_SUPPORTED_PARAM;
}
