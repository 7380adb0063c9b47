// Public camera API entry points: argument checks, handle classification
// and the hand-over to the third-generation API or to the device object.
#include "API/kvFAPI/interfaces/01_top/kvfapi_Top.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "API/kvFAPI/interfaces/01_top/kvfapi_GlobalParams.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_CallLog.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Layers/EAL/EAL_IF_kvFAPI_Top.h"
#include "kvApi/kv3Acquisition.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "kvApi/kvApiEntry.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"

// Checks the arguments of the public camera calls, finds out which API a handle belongs to and
// passes the call on. Device-list calls run under the root enumerator's lock, and the open and
// info calls first make sure that a list exists. Calls on a camera go either straight to the
// third-generation API or to the device inside the handle's context; parameter, start and stop
// calls hold that context's mutex around the device call. Setting and getting parameters is
// reached through a dispatch table filled during static initialisation.
kvApiProgressCallback api_progress_callback = nullptr;

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kLockNullLine = 50;
constexpr int kUnlockNullLine = 62;
constexpr int kNumberDevicesNullLine = 79;
constexpr int kOpenDeviceNullLine = 98;
constexpr int kOpenDeviceOpenLine = 110;
constexpr int kOpenDeviceInitLine = 111;
constexpr int kOpenByIdNullLine = 121;
constexpr int kOpenByHandleNullLine = 122;
constexpr int kOpenByOpenLine = 144;
constexpr int kOpenByInitLine = 145;
constexpr int kDeviceFromHandleNullLine = 172;
constexpr int kStartNullLine = 202;
constexpr int kStartDeviceLine = 210;
constexpr int kStopNullLine = 224;
constexpr int kStopDeviceLine = 232;
constexpr int kGetImageNullLine = 246;
constexpr int kGetImageDeviceLine = 254;
// A null name has no line of its own.
constexpr int kSetParamNameNullLine = 0;
constexpr int kSetParamValueNullLine = 308;
constexpr int kSetParamGlobalLine = 314;
constexpr int kSetParamDeviceLine = 326;
constexpr int kGetParamNameNullLine = 355;
constexpr int kGetParamSizeNullLine = 357;
constexpr int kGetParamTypeNullLine = 358;
constexpr int kGetParamDeviceLine = 372;
constexpr int kGetInfoNameNullLine = 393;
constexpr int kGetInfoValueNullLine = 394;
constexpr int kGetInfoSizeNullLine = 395;
constexpr int kGetInfoEntryNullLine = 403;
constexpr int kGetInfoReadLine = 428;
constexpr int kGetInfoStringNameNullLine = 481;
constexpr int kSetInfoNameNullLine = 493;
constexpr int kSetInfoValueNullLine = 494;
constexpr int kSetInfoSizeNullLine = 495;
constexpr int kSetInfoEntryNullLine = 503;
constexpr int kSetInfoStoreLine = 528;
constexpr int kSetInfoLegacyNameLine = 536;
constexpr int kSetInfoEnhancedNameLine = 543;
constexpr int kSetInfoStringNameNullLine = 598;
constexpr int kInitializeNullLine = 610;
constexpr int kInitializeDeviceLine = 619;
constexpr int kInitializeStepLine = 620;

// Size of the scratch buffer a feature is read into before its length is compared with the
// caller's buffer.
constexpr size_t kInfoTextSize = 4096;
constexpr size_t kDeviceNameSize = 100;
// Highest selector kvOpenDeviceBy accepts. It also sizes the table below, so the range check and
// the table have to grow together.
constexpr uint32_t kOpenSelectorMax = 3;

// Enumerator selector of each open selector of kvOpenDeviceBy.
constexpr int32_t kEnumeratorSelectors[kOpenSelectorMax + 1] = {
    EAL_OPEN_BY_INST_PATH, EAL_OPEN_BY_SN, EAL_OPEN_BY_USER_ID,
    EAL_OPEN_BY_LOC_PATH};

// Device-list names and the feature each reads.
struct InfoName {
  const char* name;
  uint32_t feature;
};
// Used for reading only; kvSetDeviceInfoInternal accepts just "device_sn" and works out the name
// from it.
constexpr InfoName kInfoNames[] = {
    {"device_sn", EAL_FEATURE_SERIAL_NUMBER},
    {"device_user_id", EAL_FEATURE_USER_ID},
    {"device_inst_path", EAL_FEATURE_INSTANCE_PATH},
    {"device_loc_path", EAL_FEATURE_LOCATION_PATH},
    {"device_name", EAL_FEATURE_NAME},
    {"device_type", EAL_FEATURE_TYPE},
};

void LogNull(const char* what, const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s in:../API/kvFAPI/interfaces/01_top/kvfapi_Top "
         "%s/Line:%d\n",
         what, function, line);
}

// Returns the result untouched, so nested uses log one line per level and a failure can be
// followed outwards through the log.
[[nodiscard]] int32_t ExpectOk(int32_t result, const char* function, int line) {
  if (result != KV_OK) LogNull("Expected KV_OK", function, line);
  return result;
}

EAL_IF_kvFAPI_Top* Root() { return EAL_GetRootEnumerator(); }

// Serialises the device-list calls with each other for one scope.
class RootLock {
 public:
  // The destructor gives the lock back on each return path, including the early ones taken after a
  // failed check.
  RootLock() { Root()->Lock(); }
  ~RootLock() { Root()->Unlock(); }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
};

// Reports problems only in the log, and the caller carries on. With no cameras, for example,
// kvGetDeviceInfo for index 0 then fails its own range check, because 0 is not below a count of 0.
void EnumerateIfNotAlreadyEnumerated() {
  // An existing list is kept as it is; kvGetNumberDevices is the call that enumerates again each
  // time.
  if (Root()->IsEnumerated()) return;
  uint32_t count = 0;
  if (kvGetNumberDevices(&count) != KV_OK) {
    KV_LOG(KV_DL_FATAL,
           "EnumerateIfNotAlreadyEnumerated: ERROR: get number of devices "
           "failed\n");
  } else if (count == 0) {
    KV_LOG(KV_DL_FATAL,
           "EnumerateIfNotAlreadyEnumerated: ERROR: No devices available\n");
  }
}

// A plain cast without a check of its own. Callers first test the handle with IsHandleKV3API, or
// pass null, which stays null.
ZTDEVICEHANDLE* AsKv3(KVHANDLE handle) {
  return static_cast<ZTDEVICEHANDLE*>(handle);
}

[[nodiscard]] int32_t InitializeDevice(KVHANDLE handle) {
  KV_LOG(KV_DL_TRACE, "InitializeDevice\n");
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", "InitializeDevice", kInitializeNullLine);
    return KV_INVALID_ARG;
  }
  // A third-generation handle holds no kvFAPI_Device to initialise, and the lookup below would
  // refuse its magic.
  if (IsHandleKV3API(handle)) return KV_OK;
  kvFAPI_Device* device = nullptr;
  int32_t result = ExpectOk(GetFApiDeviceFromHandle(handle, &device),
                            "InitializeDevice", kInitializeDeviceLine);
  if (result != KV_OK) return result;
  return ExpectOk(device->Initialize(), "InitializeDevice",
                  kInitializeStepLine);
}

// The function a device-info check failure names, and the lines of its
// checks.
struct InfoChecks {
  const char* function;
  int name_line;
  int value_line;
  int size_line;
  int entry_line;
};

// These two tables let the getter and the setter share InfoDevice while a failure still names the
// public function and its own line.
constexpr InfoChecks kGetInfoChecks = {
    "kvGetDeviceInfo", kGetInfoNameNullLine, kGetInfoValueNullLine,
    kGetInfoSizeNullLine, kGetInfoEntryNullLine};
constexpr InfoChecks kSetInfoChecks = {
    "kvSetDeviceInfo", kSetInfoNameNullLine, kSetInfoValueNullLine,
    kSetInfoSizeNullLine, kSetInfoEntryNullLine};

// The arguments every device-info call checks first (a name, a value and its
// size), then the enumerated device `index`; null, logged, when one fails.
EAL_Device* InfoDevice(const InfoChecks& checks, uint32_t index,
                       const char* name, const void* value, bool has_size) {
  if (name == nullptr) {
    LogNull("param_name Handle is NULL", checks.function, checks.name_line);
    return nullptr;
  }
  if (value == nullptr) {
    LogNull("value Handle is NULL", checks.function, checks.value_line);
    return nullptr;
  }
  // The getter passes whether its size pointer is present, the setter whether its size is nonzero,
  // so both cases end in the same message.
  if (!has_size) {
    LogNull("value_size Handle is NULL", checks.function, checks.size_line);
    return nullptr;
  }
  // Callers hold the root lock here, which keeps the count and the entry fetched below from the
  // same list, as far as other device-list calls are concerned.
  const uint32_t count = Root()->GetNumberOfEnumeratedDevices();
  // The index counts from zero: with two cameras listed, 0 and 1 pass and 2 is refused.
  if (index >= count) {
    KV_LOG(KV_DL_FATAL, "%s - invalid device id %d (enumerated:%d)\n",
           checks.function, static_cast<int>(index), static_cast<int>(count));
    return nullptr;
  }
  EAL_Device* entry = Root()->GetEnumeratedDevice(index);
  if (entry == nullptr) {
    LogNull("dev from enum is NULL", checks.function, checks.entry_line);
  }
  return entry;
}

// Works on a scratch copy and writes to the caller's buffer as the very last step, so each failure
// leaves that buffer as it was. The caller must hold the root lock.
[[nodiscard]] int32_t kvGetDeviceInfoInternal(uint32_t index, const char* name, void* value,
                                const uint32_t* size, uint32_t type) {
  EAL_Device* entry =
      InfoDevice(kGetInfoChecks, index, name, value, size != nullptr);
  if (entry == nullptr) return KV_INVALID_ARG;
  const InfoName* info = nullptr;
  for (const InfoName& candidate : kInfoNames) {
    if (std::strcmp(candidate.name, name) == 0) info = &candidate;
  }
  if (info == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvGetDeviceInfo - unsupported parameter %s\n", name);
    return KV_INVALID_ARG;
  }
  // make_unique zero-fills the array, so the text starts out empty and terminated.
  auto text = std::make_unique<char[]>(kInfoTextSize);
  const int32_t read =
      ExpectOk(entry->GetFeature(info->feature, text.get(), kInfoTextSize),
               "kvGetDeviceInfo", kGetInfoReadLine);
  if (read != KV_OK) return read;
  KV_LOG(KV_DL_TRACE, "kvGetDeviceInfo dev:%d par:%s val:%s\n",
         static_cast<int>(index), name, text.get());
  // Checked after the read, so a feature that cannot be read answers with its own code even if the
  // requested type is wrong too.
  if (type != kvTypeString) {
    KV_LOG(KV_DL_FATAL,
           "kvGetDeviceInfo - error: only string info value type is "
           "available\n");
    return KV_INVALID_ARG;
  }
  // The terminator counts: a serial number of 8 characters needs 9 bytes, and a buffer of 8 gets
  // KV_INVALID_BUFFER with nothing copied. The needed length is not reported back.
  const size_t needed = std::strlen(text.get()) + 1;
  if (needed > *size) return KV_INVALID_BUFFER;
  std::memcpy(value, text.get(), needed);
  return KV_OK;
}

// Validates the serial number, stores it, and then derives the device name from it and stores that
// too. The caller must hold the root lock.
[[nodiscard]] int32_t kvSetDeviceInfoInternal(uint32_t index, const char* name,
                                const void* value, uint32_t size,
                                uint32_t type) {
  EAL_Device* entry = InfoDevice(kSetInfoChecks, index, name, value, size != 0);
  if (entry == nullptr) return KV_INVALID_ARG;
  if (type != kvTypeString) {
    KV_LOG(KV_DL_FATAL,
           "kvSetDeviceInfo - error: only string info value type is "
           "available\n");
    return KV_INVALID_ARG;
  }
  if (std::strcmp(name, "device_sn") != 0) {
    KV_LOG(KV_DL_FATAL, "kvSetDeviceInfo - unsupported parameter %s\n", name);
    return KV_INVALID_ARG;
  }
  // The text is read up to its terminator or the given size, whichever
  // comes first.
  const char* given = static_cast<const char*>(value);
  // The copy also guarantees a terminator, which the given buffer may lack and which the c_str()
  // uses below depend on.
  const std::string serial(given, strnlen(given, size));
  // A model of 0 means the serial number was not recognised. The test comes before the first
  // SetFeature, so a refused number changes nothing in the entry.
  if (GetModelIDFromAnySn(serial.c_str(), 0) == 0) {
    KV_LOG(KV_DL_FATAL, "kvSetDeviceInfo - invalid device %d serial number %s\n",
           static_cast<int>(index), serial.c_str());
    return KV_INVALID_ARG;
  }
  int32_t result =
      ExpectOk(entry->SetFeature(EAL_FEATURE_SERIAL_NUMBER, serial.c_str()),
               "kvSetDeviceInfo", kSetInfoStoreLine);
  if (result != KV_OK) return result;

  char device_name[kDeviceNameSize] = {};
  // Both name lookups answer 0 for success. The enhanced form is tried first, and only if it finds
  // nothing is the text read as a legacy number.
  if (GetDeviceNameByEnhancedSerialNumber(serial.c_str(), device_name,
                                          sizeof(device_name)) == 0) {
    result = ExpectOk(entry->SetFeature(EAL_FEATURE_NAME, device_name),
                      "kvSetDeviceInfo", kSetInfoEnhancedNameLine);
    if (result != KV_OK) return result;
  } else {
    uint32_t legacy = static_cast<uint32_t>(std::strtol(serial.c_str(), nullptr, 10));
    unsigned int hex = 0;
    // The hexadecimal reading replaces the decimal one whenever it converts, and it takes at most
    // 8 characters. "12345678" therefore becomes 0x12345678, which is 305419896, and not 12345678.
    if (std::sscanf(serial.c_str(), "%08X", &hex) == 1) legacy = hex;
    if (GetDeviceNameBySerialNumber(legacy, device_name, sizeof(device_name)) ==
        0) {
      result = ExpectOk(entry->SetFeature(EAL_FEATURE_NAME, device_name),
                        "kvSetDeviceInfo", kSetInfoLegacyNameLine);
      if (result != KV_OK) return result;
    } else {
      // An unknown name is no failure: the serial number stays stored, the entry keeps the name it
      // had, and the call answers KV_OK.
      KV_LOG(KV_DL_WARNING,
             "kvSetDeviceInfo - warning: no device name for serial number "
             "%s\n",
             serial.c_str());
    }
  }
  KV_LOG(KV_DL_TRACE, "kvSetDeviceInfo dev:%d par:%s val:%s\n",
         static_cast<int>(index), name, serial.c_str());
  return KV_OK;
}

// The camera API handle's side of kvSetParam and kvGetParam, reached
// through the public entry points' dispatch table.
[[nodiscard]] int32_t SetParamEntry(KVHANDLE handle, const char* name, const void* value,
                      uint32_t size, uint32_t type);
[[nodiscard]] int32_t GetParamEntry(KVHANDLE handle, const char* name, void* value,
                      uint32_t* size, uint32_t* type);

// Its constructor puts the two functions into the dispatch table. They are declared above because
// their bodies follow only after this use.
struct EntryRegistration {
  EntryRegistration() { KvApiSetTopEntryPoints(GetParamEntry, SetParamEntry); }
};
// Building this object is what does the registration. The language does not fix its order against
// static objects of other source files, so KvApiSetTopEntryPoints must not rely on those being
// built already.
EntryRegistration g_entry_registration;

// Tests run from general to specific: the callback first, then a missing value, a null handle, a
// third-generation handle and at last a device of this API. The order matters, since each later
// step relies on what the earlier ones ruled out.
int32_t SetParamEntry(KVHANDLE handle, const char* name, const void* value,
                      uint32_t size, uint32_t type) {
  if (name == nullptr) {
    LogNull("prm Handle is NULL", "kvSetParam", kSetParamNameNullLine);
    return KV_INVALID_ARG;
  }
  auto modifier = std::make_unique<char[]>(kV3ParamNameSize);
  auto base = std::make_unique<char[]>(kV3ParamNameSize);
  // The base name serves the comparisons here and the global settings. The third-generation API
  // and the device get the full name, with its modifier still in it.
  kvSplitParamModifier(name, modifier.get(), base.get());
  KV_LOG(KV_DL_TRACE, "kvSetParam par:%s\n", base.get());

  // Handled ahead of the null check because a null value is valid here and clears the callback.
  // The handle is ignored, as one callback serves the whole process.
  if (std::strcmp(base.get(), "api_progress_callback") == 0) {
    // The value pointer is itself the function's address, not a pointer to it, so size and type
    // play no part.
    api_progress_callback = reinterpret_cast<kvApiProgressCallback>(
        const_cast<void*>(value));
    return KV_OK;
  }
  // Only "write_file_ffs" may come without a value. With a null handle as well, it passes here but
  // is then refused by SetParamWithZeroHandle.
  if (value == nullptr && std::strcmp(base.get(), "write_file_ffs") != 0) {
    LogNull("val Handle is NULL", "kvSetParam", kSetParamValueNullLine);
    return KV_INVALID_ARG;
  }
  // Has to come before IsHandleKV3API, which logs a fatal message for a null handle.
  if (handle == nullptr) {
    return ExpectOk(SetParamWithZeroHandle(base.get(), value, size, type),
                    "kvSetParam", kSetParamGlobalLine);
  }
  if (IsHandleKV3API(handle)) {
    // Returns directly, so neither the context mutex nor the call log of this function applies to
    // third-generation handles.
    return kv3API_SetParam(AsKv3(handle), name, value, size, type);
  }
  kvFAPI_Device* device = nullptr;
  int32_t result = ExpectOk(GetFApiDeviceFromHandle(handle, &device),
                            "kvSetParam", kSetParamDeviceLine);
  if (result != KV_OK) return result;
  // The lock and its release fail only for a null handle, which was
  // refused above.
  (void)Lock_kvFapi_Device(handle, "SetParam");
  // The device takes the size by pointer and may change it. Working on a copy keeps the original
  // for the call log.
  uint32_t size_copy = size;
  result = device->SetParam(name, value, &size_copy, type);
  // Noted while the mutex is still held, so the flag changes together with the call that caused
  // it.
  if (result == KV_INVALID_HANDLE) device->invalid_handle = 1;
  // KV_PARAM_NOT_SETTABLE is still returned to the caller but is not logged as an error.
  if (result != KV_OK && result != KV_PARAM_NOT_SETTABLE) {
    KV_LOG(KV_DL_ERROR, "kvSetParam - error: setting parameter %s\n", name);
  }
  (void)UnLock_kvFapi_Device(handle, "SetParam");
  // Written after the mutex is released, and for failed calls too, since the result is part of the
  // record.
  if (call_log_enabled) {
    kvFAPI_CallLog_Write(handle, "kvSetParam", name, value, size, type, result);
  }
  return result;
}

// Unlike the setter, this one does not split the name and lets a null value through to whoever
// answers the call.
int32_t GetParamEntry(KVHANDLE handle, const char* name, void* value,
                      uint32_t* size, uint32_t* type) {
  if (name == nullptr) {
    LogNull("prm Handle is NULL", "kvGetParam", kGetParamNameNullLine);
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_TRACE, "kvGetParam par:%s\n", name);
  if (size == nullptr) {
    LogNull("size Handle is NULL", "kvGetParam", kGetParamSizeNullLine);
    return KV_INVALID_ARG;
  }
  if (type == nullptr) {
    LogNull("type Handle is NULL", "kvGetParam", kGetParamTypeNullLine);
    return KV_INVALID_ARG;
  }
  // Null is tested first so that IsHandleKV3API is not asked about it. Global parameters are thus
  // read from the third-generation API alone, with a null handle.
  if (handle == nullptr || IsHandleKV3API(handle)) {
    return kv3API_GetParam(AsKv3(handle), name, value, size, type);
  }
  kvFAPI_Device* device = nullptr;
  int32_t result = ExpectOk(GetFApiDeviceFromHandle(handle, &device),
                            "kvGetParam", kGetParamDeviceLine);
  if (result != KV_OK) return result;
  // The lock and its release fail only for a null handle, which was
  // refused above.
  (void)Lock_kvFapi_Device(handle, "GetParam");
  // The size goes in as the buffer's capacity and is written back after the call, even when the
  // call failed. The type is passed by value, so the caller's type variable keeps what it held.
  uint32_t size_copy = *size;
  result = device->GetParam(name, value, &size_copy, *type);
  if (result == KV_INVALID_HANDLE) device->invalid_handle = 1;
  *size = size_copy;
  (void)UnLock_kvFapi_Device(handle, "GetParam");
  // Logs the size as the device left it, not the capacity that was passed in.
  if (call_log_enabled) {
    kvFAPI_CallLog_Write(handle, "kvGetParam", name, value, *size, *type, result);
  }
  return result;
}

}  // namespace

// False also covers null and unknown handles, so it does not prove that a handle belongs to this
// API. Callers go on to GetFApiDeviceFromHandle, which checks for that.
bool IsHandleKV3API(KVHANDLE handle) {
  if (handle == nullptr) {
    KV_LOG(KV_DL_FATAL, "IsHandleKV3API - Error: handle is NULL\n");
    return false;
  }
  return EAL_DeviceEnumerator::GetAPIMagic(handle) == kApiMagicKv3Api;
}

// Hands out the address of the device embedded in the context, so the pointer must not be deleted
// and ends with the context. On failure the output is left unwritten.
int32_t GetFApiDeviceFromHandle(KVHANDLE handle, kvFAPI_Device** device) {
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", "GetFApiDeviceFromHandle",
            kDeviceFromHandleNullLine);
    return KV_INVALID_ARG;
  }
  const uint32_t magic = EAL_DeviceEnumerator::GetAPIMagic(handle);
  // The cast below is valid only for this magic. A third-generation handle ends here with
  // KV_INVALID_HANDLE, while a null one got KV_INVALID_ARG above.
  if (magic != kApiMagicKvFapiTop) {
    KV_LOG(KV_DL_FATAL, "GetFApiDeviceFromHandle - invalid magic x%x\n", magic);
    return KV_INVALID_HANDLE;
  }
  *device = &static_cast<kvFAPI_TopContext*>(handle)->device;
  return KV_OK;
}

// Casts the handle without looking at its magic, so call it only after GetFApiDeviceFromHandle has
// accepted the handle. Each successful call needs one UnLock_kvFapi_Device.
int32_t Lock_kvFapi_Device(KVHANDLE handle, const char* operation) {
  KV_LOG(KV_DL_DETAIL, "Lock_kvFapi_Device Oper:%s\n", operation);
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", "Lock_kvFapi_Device", kLockNullLine);
    return KV_INVALID_ARG;
  }
  // A context without a mutex is simply not locked, and the call still answers KV_OK.
  HANDLE mutex = static_cast<kvFAPI_TopContext*>(handle)->mutex_kvfapi_used;
  // A wait without a time limit on the context's own mutex returns once
  // this thread holds it.
  if (mutex != nullptr) (void)WaitForSingleObject(mutex, INFINITE);
  return KV_OK;
}

// Must run on the thread that took the lock, because a Windows mutex belongs to its thread. The
// callers here have no return between the two calls.
int32_t UnLock_kvFapi_Device(KVHANDLE handle, const char* operation) {
  KV_LOG(KV_DL_DETAIL, "UnLock_kvFapi_Device Oper:%s\n", operation);
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", "UnLock_kvFapi_Device", kUnlockNullLine);
    return KV_INVALID_ARG;
  }
  HANDLE mutex = static_cast<kvFAPI_TopContext*>(handle)->mutex_kvfapi_used;
  // Releasing the mutex this thread took in Lock_kvFapi_Device cannot fail.
  if (mutex != nullptr) (void)ReleaseMutex(mutex);
  return KV_OK;
}

extern "C" {

int32_t kvGetNumberDevices(uint32_t* count) {
  KV_LOG(KV_DL_TRACE,
         "-------------------------------- kvGetNumberDevices waiting for "
         "lock\n");
  // The trace lines before and after this one show how long a call waited for another device-list
  // call.
  RootLock lock;
  KV_LOG(KV_DL_TRACE,
         "-------------------------------- kvGetNumberDevices started\n");
  // Refused before the enumeration starts, so a null pointer leaves the current list alone.
  if (count == nullptr) {
    LogNull("pNumberDevices Handle is NULL", "kvGetNumberDevices",
            kNumberDevicesNullLine);
    return KV_INVALID_ARG;
  }
  // The root's enumeration answers KV_OK always: a sub-enumerator that
  // fails only lists none of its cameras, which the count shows.
  (void)Root()->Enumerate();
  *count = Root()->GetNumberOfEnumeratedDevices();
  KV_LOG(KV_DL_TRACE, "kvGetNumberDevices count:%d\n", static_cast<int>(*count));
  KV_LOG(KV_DL_TRACE,
         "-------------------------------- kvGetNumberDevices finished "
         "(num:%d)\n",
         static_cast<int>(*count));
  return KV_OK;
}

int32_t kvGetDeviceInfo(uint32_t index, const char* name, void* value,
                        uint32_t* size, uint32_t* type) {
  // Must come before the RootLock below, since it may call kvGetNumberDevices, which takes the
  // same lock itself.
  EnumerateIfNotAlreadyEnumerated();
  RootLock lock;
  // A missing type pointer asks for no type the list holds.
  const uint32_t requested = type != nullptr ? *type : UINT32_MAX;
  return kvGetDeviceInfoInternal(index, name, value, size, requested);
}

int32_t kvGetDeviceInfoString(uint32_t index, const char* name, char* value,
                              uint32_t size) {
  if (name == nullptr) {
    LogNull("param_name is NULL", "kvGetDeviceInfoString",
            kGetInfoStringNameNullLine);
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_TRACE, "kvGetDeviceInfoString par:%s\n", name);
  uint32_t type = kvTypeString;
  // The size is passed as the address of a local copy, so the caller learns nothing about the
  // length through it.
  return kvGetDeviceInfo(index, name, value, &size, &type);
}

int32_t kvGetDeviceInfoInt(uint32_t, const char*, int32_t*) {
  KV_LOG(KV_DL_FATAL,
         "kvGetDeviceInfoInt - error: Function is not available. Only string "
         "info value type is available (kvGetDeviceInfoString)\n");
  return KV_INVALID_ARG;
}

// Offers the change to the third-generation API first, if its sub-enumerator lists any camera, and
// then to the root's own entry.
int32_t kvSetDeviceInfo(uint32_t index, const char* name, const void* value,
                        uint32_t size, uint32_t type) {
  EnumerateIfNotAlreadyEnumerated();
  RootLock lock;
  for (int32_t i = 0; i < kEalMaxSubEnumerators; ++i) {
    EAL_DeviceEnumerator* sub = Root()->SubEnumerator(i);
    // Slots can be empty, so the search goes on past them instead of stopping at the first gap.
    if (sub == nullptr) continue;
    char sub_name[kEalNameSize] = {};
    sub->GetName(sub_name, sizeof(sub_name));
    if (std::strcmp(sub_name, "V3API") != 0) continue;
    if (sub->GetNumberOfEnumeratedDevices() == 0) continue;
    const int32_t result = kv3API_SetDeviceInfo(index, name, value, size, type);
    // A refusal ends the call before the root's entry is touched.
    if (result != KV_OK) return result;
  }
  return kvSetDeviceInfoInternal(index, name, value, size, type);
}

int32_t kvSetDeviceInfoString(uint32_t index, const char* name,
                              const char* value, uint32_t size) {
  if (name == nullptr) {
    LogNull("param_name is NULL", "kvSetDeviceInfoString",
            kSetInfoStringNameNullLine);
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_TRACE, "kvSetDeviceInfoString par:%s\n", name);
  return kvSetDeviceInfo(index, name, value, size, kvTypeString);
}

int32_t kvOpenDevice(uint32_t index, KVHANDLE* handle) {
  if (handle == nullptr) {
    LogNull("devHandle Handle is NULL", "kvOpenDevice", kOpenDeviceNullLine);
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_WARNING, "---- kvOpenDevice API:%s started ----\n",
         kKvApiVersionTrace);
  EnumerateIfNotAlreadyEnumerated();
  // Opening by index drops a callback set earlier, so a caller that wants one sets it again
  // afterwards.
  api_progress_callback = nullptr;
  int32_t result = ExpectOk(
      Root()->OpenDeviceByIndex(EAL_OPEN_BY_INDEX, index, handle),
      "kvOpenDevice", kOpenDeviceOpenLine);
  // The handle is read below only after a successful open, since that is when the root has filled
  // it in.
  if (result != KV_OK) return result;
  return ExpectOk(InitializeDevice(*handle), "kvOpenDevice",
                  kOpenDeviceInitLine);
}

int32_t kvOpenDeviceBy(uint32_t selector, const char* identifier,
                       KVHANDLE* handle) {
  KV_LOG(KV_DL_TRACE, "kvOpenDeviceBy\n");
  if (identifier == nullptr) {
    LogNull("prm Handle is NULL", "kvOpenDeviceBy", kOpenByIdNullLine);
    return KV_INVALID_ARG;
  }
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", "kvOpenDeviceBy", kOpenByHandleNullLine);
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_WARNING, "---- kvOpenDeviceBy API:%s started ----\n",
         kKvApiVersionTrace);
  EnumerateIfNotAlreadyEnumerated();
  // Must precede the table access below. The selector is unsigned, so one upper bound is enough: 3
  // opens by location path and 4 is refused.
  if (selector > kOpenSelectorMax) {
    KV_LOG(KV_DL_FATAL, "kvOpenDeviceBy - unsupported device selection\n");
    return KV_INVALID_ARG;
  }
  int32_t result = ExpectOk(
      Root()->OpenDevice(kEnumeratorSelectors[selector], identifier, handle),
      "kvOpenDeviceBy", kOpenByOpenLine);
  if (result != KV_OK) return result;
  return ExpectOk(InitializeDevice(*handle), "kvOpenDeviceBy",
                  kOpenByInitLine);
}

int32_t kvCloseDevice(KVHANDLE handle) {
  KV_LOG(KV_DL_FATAL, "kvCloseDevice\n");
  // The handle goes to the root as it came, without a null check or classification here.
  return Root()->CloseDeviceHandler(handle);
}

namespace {

// A start or stop of the acquisition: `function` and its lines name the
// failed checks, `operation` the device lock, `step` the device's call and
// `kv3_step` the third-generation API's.
struct AcquisitionStep {
  const char* function;
  int null_line;
  int device_line;
  const char* operation;
  // The device's step is a member function and needs an object to run on, while the
  // third-generation one is a plain function that gets the handle.
  int32_t (kvFAPI_Device::*step)();
  int32_t (*kv3_step)(ZTDEVICEHANDLE*);
};

// Shared body of start and stop, which differ only in the table they pass. The mutex keeps either
// from overlapping a parameter call on the same camera.
[[nodiscard]] int32_t RunAcquisitionStep(KVHANDLE handle, const AcquisitionStep& step) {
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", step.function, step.null_line);
    return KV_INVALID_ARG;
  }
  if (IsHandleKV3API(handle)) return step.kv3_step(AsKv3(handle));
  kvFAPI_Device* device = nullptr;
  int32_t result = ExpectOk(GetFApiDeviceFromHandle(handle, &device),
                            step.function, step.device_line);
  if (result != KV_OK) return result;
  // The lock and its release fail only for a null handle, which was
  // refused above.
  (void)Lock_kvFapi_Device(handle, step.operation);
  // The outer parentheses are required, because a call binds more tightly than the ->* operator.
  result = (device->*step.step)();
  (void)UnLock_kvFapi_Device(handle, step.operation);
  return result;
}

}  // namespace

int32_t kvStartAcquisition(KVHANDLE handle) {
  KV_LOG(KV_DL_TRACE, "kvStartAcquisition\n");
  // The values fill AcquisitionStep by position, so their order has to follow its fields. The
  // temporary lives until the call returns.
  return RunAcquisitionStep(
      handle, {"kvStartAcquisition", kStartNullLine, kStartDeviceLine,
               "AcquisitionStart", &kvFAPI_Device::AcquisitionStart,
               kv3API_StartAcquisition});
}

int32_t kvStopAcquisition(KVHANDLE handle) {
  KV_LOG(KV_DL_TRACE, "kvStopAcquisition\n");
  return RunAcquisitionStep(
      handle, {"kvStopAcquisition", kStopNullLine, kStopDeviceLine,
               "AcquisitionStop", &kvFAPI_Device::AcquisitionStop,
               kv3API_StopAcquisition});
}

// Does not take the context mutex, so a thread waiting for an image does not hold up parameter,
// start or stop calls through that mutex. The image pointer is passed on unchecked.
int32_t kvGetImage(KVHANDLE handle, uint32_t timeout_ms, KV_IMG* image) {
  KV_LOG(KV_DL_TRACE, "kvGetImage\n");
  if (handle == nullptr) {
    LogNull("hDevice Handle is NULL", "kvGetImage", kGetImageNullLine);
    return KV_INVALID_ARG;
  }
  if (IsHandleKV3API(handle)) {
    return kv3API_GetImage(AsKv3(handle), timeout_ms, image);
  }
  kvFAPI_Device* device = nullptr;
  const int32_t result = ExpectOk(GetFApiDeviceFromHandle(handle, &device),
                                  "kvGetImage", kGetImageDeviceLine);
  if (result != KV_OK) return result;
  // The device takes the image first and the timeout second, the reverse of kv3API_GetImage above.
  return device->GetImage(image, timeout_ms);
}

}  // extern "C"
