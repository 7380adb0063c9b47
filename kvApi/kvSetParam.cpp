// Third-generation set entry, global parameters and device-information set
// (see the header).
#include "kvApi/kv3SyncLock.h"
#include "kvApi/kvSetParam.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "kvApi/kv3SupportedParams.h"
#include "kvApi/kvGetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztContextObjects.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/library_init.h"
#include "platform/text_convert.h"

namespace {

constexpr int32_t kMaxDebugLevel = 100;
constexpr int32_t kMaxProcessingThreads = 8;
constexpr int32_t kMinProcessingThreads = 1;
constexpr uint32_t kShortPrefixLength = 3;
// Size of the local buffers that hold a caller's text, so one text keeps at most 4095 characters
// plus the terminator.
constexpr uint32_t kTextWork = 4096;
constexpr uint32_t kExtDirectUpdate = 1100;
// Family numbers 0 to 7 can be accepted; FamilyAccepts refuses a higher one whatever the row's
// mask holds.
constexpr uint32_t kFamilyBits = 8;

[[nodiscard]] bool IsWriteFileFfs(const char* name) {
  return std::strcmp(name, "write_file_ffs") == 0;
}

// A caller's text of `size` bytes, not necessarily terminated.
void CopyCallerText(const void* value, uint32_t size, char* out) {
  // The scan stops at the first zero byte or at the limit, so an unterminated text is never read
  // past its size. A size of 5 reads at most 5 bytes; a size of 4096 or more reads at most 4095,
  // which leaves room for the terminator. The output must hold kTextWork bytes and the value must
  // not be null.
  const size_t length =
      strnlen(static_cast<const char*>(value), size < kTextWork ? size : kTextWork - 1);
  std::memcpy(out, value, length);
  out[length] = '\0';
}

// Reads through a local number, so the flag keeps its old value whenever an error is returned. Any
// type kv3API_ReadIntParam can convert is accepted: the text "1" sets the flag just as the integer
// 1 does.
[[nodiscard]] int32_t SetFlag(int32_t* flag, const void* value, uint32_t size,
                uint32_t type) {
  int32_t number = 0;
  const int32_t read = kv3API_ReadIntParam(value, size, type, &number);
  if (read != KV_OK) return read;
  if (number > 1) return KV_WRONG_PARAM_VALUE;
  *flag = number;
  return KV_OK;
}

// Looks the text up twice, first with the function's default prefix handling and then with the
// short prefix length. Only success counts; the device name found is dropped.
[[nodiscard]] bool KnownEnhancedSerial(const char* text) {
  char name[kDevAltNameSize];
  return GetDeviceNameByEnhancedSerialNumber(text, name, sizeof(name)) == 0 ||
         GetDeviceNameByEnhancedSerialNumber(text, name, sizeof(name),
                                             kShortPrefixLength) == 0;
}

// Reads the number at the start of the text in the base; false when there
// is none or it does not fit 32 bits.
[[nodiscard]] bool ParseNumber(const char* text, int base, uint32_t* out) {
  char* end = nullptr;
  // An overflow in strtoul shows only through errno, and a successful call does not clear it, so
  // an old error left here would reject a good number.
  errno = 0;
  const unsigned long number = std::strtoul(text, &end, base);
  // The explicit 32-bit limit matters where unsigned long has 64 bits and a longer number raises
  // no error. Text after the digits is ignored: "123X" in base 10 gives 123.
  if (end == text || errno != 0 || number > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(number);
  return true;
}

// Zero means no serial and changes nothing. The index is not checked here, so the caller must have
// compared it with the listed device count, as kv3API_SetDeviceInfo does.
void AssignSerial(uint32_t index, uint32_t number) {
  if (number == 0) return;
  // An index not listed has no row to take the id, and its override is
  // read only for listed rows.
  (void)ztSetDeviceIdByIndex(index, number);
  kv3API_DeviceSerialOverride[index] = number;
}

[[nodiscard]] bool FamilyAccepts(const Kv3SetRow& row, uint32_t family) {
  // The row's mask has one bit per family: with families 0x05, families 0 and 2 pass and family 1
  // does not. The limit is tested first because a shift by 32 or more would be undefined.
  return family < kFamilyBits && ((row.families >> family) & 1u) != 0;
}

// The row's reader; the text is copied into `text` for kText.
[[nodiscard]] int32_t ReadValue(const Kv3SetRow& row, Kv3SetCall& call, char* text) {
  switch (row.reader) {
    case Kv3Reader::kInt:
      // Each reader fills its own field of the call: number, real or text. InRange and the handler
      // run afterwards and depend on it.
      return kv3API_ReadIntParam(call.value, call.size, call.type, &call.number);
    case Kv3Reader::kFloat:
      return kv3API_ReadFloatParam(call.value, call.size, call.type, &call.real);
    case Kv3Reader::kText:
      if (call.type != kvTypeString) return KV_WRONG_PARAM_TYPE;
      if (call.value == nullptr) return KV_WRONG_PARAM_VALUE;
      CopyCallerText(call.value, call.size, text);
      // The call only borrows this buffer, which belongs to RunRow, so the text is valid until
      // RunRow returns and must be copied to be kept longer.
      call.text = text;
      return KV_OK;
    case Kv3Reader::kRaw:
      // The first word as given, whatever else the value holds.
      if (call.type != kvTypeInteger) return KV_WRONG_PARAM_TYPE;
      if (call.value == nullptr || call.size < 4) return KV_WRONG_PARAM_SIZE;
      std::memcpy(&call.number, call.value, 4);
      return KV_OK;
    case Kv3Reader::kNone:
      return KV_OK;
  }
  return KV_WRONG_PARAM_TYPE;
}

// Both limits are inclusive, and a limit counts only when its has_ flag is set. Comparing as
// double is exact for every signed and unsigned 32-bit number.
[[nodiscard]] bool InRange(const Kv3SetRow& row, const Kv3SetCall& call) {
  double number = 0;
  if (row.reader == Kv3Reader::kFloat) {
    // No camera setting takes a value that is not a finite number, and
    // NaN would pass every comparison with a limit.
    if (!std::isfinite(call.real)) return false;
    number = call.real;
  } else if (row.is_unsigned) {
    // The same bits read as unsigned: a stored -1 is compared as 4294967295, so it passes a
    // minimum of 0 but fails any smaller maximum.
    number = static_cast<uint32_t>(call.number);
  } else {
    number = call.number;
  }
  if (row.has_min && number < static_cast<double>(row.min)) return false;
  if (row.has_max && number > static_cast<double>(row.max)) return false;
  return true;
}

// Everything after the API mutex was taken: the row, its family test,
// guard, reader, range and effect.
[[nodiscard]] int32_t RunRow(Kv3SetCall& call) {
  const Kv3SetRow* row = kv3API_FindSetRow(call.name);
  if (row == nullptr) return KV_UNKNOWN_PARAM;
  if (row->effect == Kv3Effect::kReadOnly) return KV_READ_ONLY_PARAM;
  // The family is tested once, but the row decides when a refusal is reported. With
  // refuse_before_read it comes before the guard and the reader; otherwise a guard or read error
  // wins. A wrong type sent to a refused family thus gives the refusal in the first case and the
  // type error in the second.
  const bool accepted = FamilyAccepts(*row, call.state->Family);
  if (row->refuse_before_read && !accepted) return row->refusal;
  if (row->guard != nullptr) {
    // The guard runs before the value is converted, so it can judge the state and the raw
    // arguments but must not rely on call.number, call.real or call.text.
    const int32_t guard = row->guard(call);
    if (guard != KV_OK) return guard;
  }
  // Declared here and not in ReadValue because call.text points into it while the handler runs.
  char text[kTextWork];
  const int32_t read = ReadValue(*row, call, text);
  if (read != KV_OK) return read;
  if (!row->refuse_before_read && !accepted) return row->refusal;
  if (!InRange(*row, call)) return KV_WRONG_PARAM_VALUE;
  if (row->effect == Kv3Effect::kState) {
    // Such a row needs no handler: the number is written straight into the state at the row's byte
    // offset. The field there must be as wide as call.number, or its neighbours are overwritten.
    std::memcpy(reinterpret_cast<uint8_t*>(call.state) + row->state_offset,
                &call.number, sizeof(call.number));
    return KV_OK;
  }
  return row->handler != nullptr ? row->handler(call) : KV_NOT_IMPLEMENTED;
}

}  // namespace

extern "C" {

// Converts the four accepted types to a 32-bit integer. Numeric types need their exact size, and
// the bytes are copied because the caller's pointer may not be aligned. The output is written only
// on success.
int32_t kv3API_ReadIntParam(const void* value, uint32_t size, uint32_t type,
                            int32_t* out) {
  if (value == nullptr || out == nullptr) return KV_INVALID_ARG;
  switch (type) {
    case kvTypeInteger:
      if (size != 4) return KV_WRONG_PARAM_SIZE;
      std::memcpy(out, value, 4);
      return KV_OK;
    case kvTypeInteger64: {
      if (size != 8) return KV_WRONG_PARAM_SIZE;
      // Only the low 32 bits are kept: 0x100000005 reads as 5.
      uint64_t wide = 0;
      std::memcpy(&wide, value, 8);
      *out = static_cast<int32_t>(static_cast<uint32_t>(wide));
      return KV_OK;
    }
    case kvTypeFloat: {
      if (size != 4) return KV_WRONG_PARAM_SIZE;
      float number = 0;
      std::memcpy(&number, value, 4);
      // Converting a float outside the int32_t range is undefined, so it is refused first. The
      // test is written as a negated "inside" so that NaN, which fails every comparison, is
      // refused too. What passes is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      if (!(number > -2147483648.0f && number < 2147483648.0f)) {
        return KV_WRONG_PARAM_VALUE;
      }
      *out = static_cast<int32_t>(number);
      return KV_OK;
    }
    case kvTypeString: {
      if (size == 0) return KV_WRONG_PARAM_SIZE;
      char text[kTextWork];
      CopyCallerText(value, size, text);
      int number = 0;
      // Only a leading number is needed: "12 ms" reads as 12, while "ms" or an empty text is
      // refused.
      if (sscanf(text, "%d", &number) != 1) return KV_WRONG_PARAM_VALUE;
      *out = number;
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

int32_t kv3API_ReadFloatParam(const void* value, uint32_t size, uint32_t type,
                              float* out) {
  if (value == nullptr || out == nullptr) return KV_INVALID_ARG;
  switch (type) {
    case kvTypeFloat:
      if (size != 4) return KV_WRONG_PARAM_SIZE;
      std::memcpy(out, value, 4);
      return KV_OK;
    case kvTypeInteger: {
      if (size != 4) return KV_WRONG_PARAM_SIZE;
      uint32_t word = 0;
      std::memcpy(&word, value, 4);
      *out = static_cast<float>(word);
      return KV_OK;
    }
    case kvTypeString: {
      if (size == 0) return KV_WRONG_PARAM_SIZE;
      char text[kTextWork];
      CopyCallerText(value, size, text);
      return StringToFloat(text, out) == 1 ? KV_OK : KV_WRONG_PARAM_VALUE;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

// Answers 1 or 0, or KV_ERRORCAMCONTEXT when no context can be acquired, so a caller should
// compare with 1 and not test for non-zero. The flag is copied out before the release, since the
// camera is used only while its context is held.
int32_t isAcquisitionIsUp(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 1);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const uint32_t running = ztLoadFlag(ztAcquisitionStateOf(camera)->running);
  ztReleaseCameraContext(handle, camera, 1);
  return running != 0 ? 1 : 0;
}

// Matches the whole name, modifier included, so "debug_level:value" is not found here.
// KV_NOT_SUPPORTED_PARAM tells kv3API_SetParamDispatch to go on to the camera parameters; a branch
// for a known name must not return it. The name must not be null.
int32_t kv3API_SetGlobalParam(const char* name, const void* value,
                              uint32_t size, uint32_t type) {
  const std::string_view key(name);
  int32_t number = 0;
  if (key == "debug_level") {
    const int32_t read = kv3API_ReadIntParam(value, size, type, &number);
    if (read != KV_OK) return read;
    if (number > kMaxDebugLevel) return KV_WRONG_PARAM_VALUE;
    TraceLevel = static_cast<uint8_t>(number & 0xFF);
    return KV_OK;
  }
  if (key == "auto_bandwidth_calculation") {
    return SetFlag(&kv3API_AutoBandwidthCalculation, value, size, type);
  }
  if (key == "new_process_chain_enable") {
    // Checked before the value is read, so while a device is open even a malformed value gets this
    // refusal.
    if (kv3API_OpenCount != 0) return KV_CHANGE_REFUSED_WHILE_OPEN;
    return SetFlag(&kv3API_NewProcessChainEnable, value, size, type);
  }
  if (key == "reset_usb_if_bootloader") {
    return SetFlag(&kv3API_ResetUsbIfBootloader, value, size, type);
  }
  if (key == "cam_sensor_init_disabled") {
    return SetFlag(&kv3API_CamSensorInitDisabled, value, size, type);
  }
  if (key == "cam_enum_golden_enabled") {
    return SetFlag(&kv3API_CamEnumGoldenEnabled, value, size, type);
  }
  if (key == "proc_num_threads") {
    const int32_t read = kv3API_ReadIntParam(value, size, type, &number);
    if (read != KV_OK) return read;
    // The two ends report different codes: 9 gives KV_WRONG_PARAM_VALUE, 0 gives KV_INVALID_ARG.
    if (number > kMaxProcessingThreads) return KV_WRONG_PARAM_VALUE;
    // A processor needs at least one worker thread.
    if (number < kMinProcessingThreads) return KV_INVALID_ARG;
    ztProcessingThreadCount = static_cast<uint32_t>(number);
    return KV_OK;
  }
  return KV_NOT_SUPPORTED_PARAM;
}

int32_t kv3API_SetParamDispatch(ZTDEVICEHANDLE* handle, const char* name,
                                const void* value, uint32_t size,
                                uint32_t type) {
  if (type == kvTypeEnum || type == kvTypeBoolean || type == kvTypeCommand ||
      type > kvTypeInteger64) {
    return KV_INVALID_ARG;
  }
  if ((type == kvTypeInteger || type == kvTypeFloat ||
       type == kvTypeInteger64) &&
      size == 0) {
    return KV_INVALID_ARG;
  }
  // "write_file_ffs" is the one name that may come without a value; it then skips the global
  // parameters and goes straight to the camera path.
  if (name == nullptr || (value == nullptr && !IsWriteFileFfs(name))) {
    return KV_INVALID_ARG;
  }
  // A global value needs a value even for "write_file_ffs"'s sake.
  if (value != nullptr) {
    const int32_t global = kv3API_SetGlobalParam(name, value, size, type);
    if (global != KV_NOT_SUPPORTED_PARAM) return global;
  }
  return kvSetParam_internal(handle, name, value, size, type);
}

// Wraps the dispatcher with logging. Its own null checks come first and give more specific codes
// than the dispatcher's KV_INVALID_ARG.
int32_t kv3API_SetParam(ZTDEVICEHANDLE* handle, const char* name,
                        const void* value, uint32_t size, uint32_t type) {
  if (name == nullptr) return KV_UNKNOWN_PARAM;
  if (value == nullptr && !IsWriteFileFfs(name)) return KV_WRONG_PARAM_VALUE;
  const unsigned tag = kv3API_LogTag(handle);
  if (TraceLevel <= KV_DL_TRACE) {
    // The size is checked before the value is copied for the log, because the dispatcher has not
    // validated it yet and a short buffer must not be read past its end.
    if (type == kvTypeInteger && value != nullptr && size >= 4) {
      int32_t number = 0;
      std::memcpy(&number, value, 4);
      kvAPI_Log("KVA(%04x):kvSetParam Started (%s):%d\n", tag, name, number);
    } else if (type == kvTypeInteger64 && value != nullptr && size >= 8) {
      unsigned long long number = 0;
      std::memcpy(&number, value, 8);
      kvAPI_Log("KVA(%04x):kvSetParam64 Started (%s):%llu\n", tag, name,
                number);
    } else {
      kvAPI_Log("KVA(%04x):kvSetParam Started (%s)\n", tag, name);
    }
  }
  const int32_t result =
      kv3API_SetParamDispatch(handle, name, value, size, type);
  if (result == KV_OK) {
    KV_LOG(KV_DL_TRACE, "KVA(%04x):kvSetParam Finished OK\n", tag);
  } else if (result == KV_PARAM_NOT_SETTABLE) {
    KV_LOG(KV_DL_TRACE,
           "KVA(%04x):kvSetParam settable (%s) Finished with NOT_SETTABLE\n",
           tag, name);
  } else if (result == 119) {
    KV_LOG(KV_DL_TRACE,
           "KVA(%04x):kvGetParam (%s) finished with "
           "PARAM_CONDITIONALLY_NOT_AVAILABLE\n",
           tag, name);
  } else {
    KV_LOG(KV_DL_WARNING, "KVA(%04x):kvSetParam (%s) Finished with ERROR: %d\n",
           tag, name, result);
  }
  return result;
}

int32_t kvSetParam_internal(ZTDEVICEHANDLE* handle, const char* full_name,
                            const void* value, uint32_t size, uint32_t type) {
  char modifier[kV3ParamNameSize];
  char name[kV3ParamNameSize];
  kvSplitParamModifier(full_name, modifier, name);
  const std::string_view mod(modifier);
  // Refused before the handle is looked at, so this answer comes even for an invalid handle.
  if (mod == ":direct_update" && std::strcmp(name, "exposure") != 0 &&
      std::strcmp(name, "gain") != 0) {
    return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  if (handle == nullptr || handle == kZtInvalidHandle) return KV_INVALID_HANDLE;
  const int32_t exists = ztIsDeviceExist(handle);
  if (exists != 0) return exists;
  kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_INVALID_HANDLE;
  // A query, not a set: it returns before the direct update reset and before the API mutex, so
  // asking neither ends direct update nor waits for another call.
  if (mod == ":settable") {
    if (type != kvTypeInteger && type != kvTypeEnum) return KV_OK;
    if (value == nullptr || size < 4) return KV_WRONG_PARAM_SIZE;
    int32_t number = 0;
    std::memcpy(&number, value, 4);
    return kv3API_IsParamSupported(state->ModelId, name, number);
  }
  // Direct update holds only from an "exposure" or "gain" set to the next
  // set.
  // (a family without the switch refuses it, and has nothing to reset)
  (void)ztSetExtention(handle, kExtDirectUpdate, 0);
  // Zero means the mutex was not obtained, so this return must not release it. Past this point
  // every path has to reach kv3API_ReleaseApiMutex.
  if (kv3API_BlockIt(1, state) == 0) return KV_RESOURCE_OR_FUNCTION_LOCKED;
  Kv3SetCall call{};
  call.handle = handle;
  call.state = state;
  call.name = name;
  call.modifier = modifier;
  call.value = value;
  call.size = size;
  call.type = type;
  // Must be true before RunRow, or the release below would do nothing and leave the mutex locked.
  call.mutex_held = true;
  const int32_t result = RunRow(call);
  kv3API_ReleaseApiMutex(call);
  return result;
}

int32_t kv3API_SetDeviceInfo(uint32_t index, const char* full_name,
                             const void* value, uint32_t size, uint32_t type) {
  const KvApiEntryTable* table = KvApiGetEntryTable();
  // An entry in the table takes over the whole call, before the lock and the argument checks here.
  if (table->set_device_info != nullptr) {
    return table->set_device_info(index, full_name, value, size, type);
  }
  // Held until the function returns, so the index is checked and the serial assigned under the
  // same lock.
  Kv3SyncLock lock;
  if (!lock.held()) {
    KV_LOG(KV_DL_FATAL, "kvSetDeviceInfo Error: timeout\n");
    return KV_TIMEOUT;
  }
  uint32_t count = 0;
  const int32_t listed = ztGetListedDeviceCount(&count);
  if (listed != KV_OK) return listed;
  if (index >= count) return KV_INVALID_ARG;
  if (full_name == nullptr) return KV_UNKNOWN_PARAM;
  char modifier[kV3ParamNameSize];
  char name[kV3ParamNameSize];
  kvSplitParamModifier(full_name, modifier, name);
  KV_LOG(KV_DL_TRACE, "kvSetDeviceInfo Started (%s)\n", full_name);
  if (std::strcmp(name, "device_sn") != 0) {
    KV_LOG(KV_DL_FATAL, "kvSetDeviceInfo Error: not supported param %s\n",
           name);
    return KV_INVALID_ARG;
  }
  if (value == nullptr || type != kvTypeString) return KV_INVALID_ARG;
  char text[kTextWork];
  CopyCallerText(value, size, text);

  // Enhanced serials are tried first because their digits are read in base 10 and legacy ones in
  // base 16: "12" would be 12 here but 18 below. A known enhanced serial that does not start with
  // a number is accepted without assigning anything.
  if (KnownEnhancedSerial(text)) {
    if (!kv3API_IsLegacyModelId(GetModelIDFromAnySn(text, 1))) {
      return KV_UNKNOWN_HARDWARE;
    }
    uint32_t number = 0;
    if (ParseNumber(text, 10, &number)) AssignSerial(index, number);
    return KV_OK;
  }
  uint32_t serial = 0;
  char model[kDevAltNameSize];
  // Legacy serials are hexadecimal: "1A2B" gives 6699. A text that does not parse or has no known
  // device name is only logged; the caller still gets KV_OK and the device keeps its serial.
  if (!ParseNumber(text, 16, &serial) ||
      GetDeviceNameBySerialNumber(serial, model, sizeof(model)) != 0) {
    KV_LOG(KV_DL_WARNING,
           "kvSetDeviceInfo - could not find device name by serial number %s\n",
           text);
    return KV_OK;
  }
  if (!kv3API_IsLegacyModelId(GetModelIDFromSn(serial))) {
    return KV_UNKNOWN_HARDWARE;
  }
  AssignSerial(index, serial);
  KV_LOG(KV_DL_WARNING, "kvSetDeviceInfo - legacy SN used for identification %s\n",
         text);
  return KV_OK;
}

}  // extern "C"

void kv3API_ReleaseApiMutex(Kv3SetCall& call) {
  // The flag makes a second release of the same call harmless, so kvSetParam_internal can call
  // this after RunRow even if the mutex was already given up during the row's handler.
  if (!call.mutex_held) return;
  call.mutex_held = false;
  kv3API_UnblockIt(1, call.state);
}
