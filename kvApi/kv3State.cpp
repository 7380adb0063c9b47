// Third-generation API state, device count, open and close (see the header).
#include "kvApi/kv3SyncLock.h"
#include "kvApi/kv3State.h"

#include <unistd.h>

#include <cstring>

#include "kvApi/kv3ImageDelivery.h"
#include "kvApi/kv3Setup.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztContextObjects.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "platform/library_init.h"

// Counts opens over all cameras, while state->OpenCount counts those of one. Each decrement tests
// for zero first, as an unsigned count would wrap to 4294967295.
uint32_t kv3API_OpenCount = 0;
uint32_t kv3API_DeviceSerialOverride[kV3SerialOverrideCount] = {};

namespace {

constexpr DWORD kApiMutexTimeoutMs = 5000;
constexpr uint32_t kMaxProcessingThreads = 8;
constexpr uint32_t kShortPrefixLength = 3;
// Byte offsets into the Bitmap record, not word indexes. They start behind the data pointer that
// leads the record.
constexpr uint32_t kBitmapOneWords[] = {8, 12, 16, 32};

// The state block keeps a handle as 32-bit words, two of them for a 64-bit handle. Copying the
// bytes avoids the alignment and aliasing trouble of a pointer cast.
HANDLE LoadHandle(const uint32_t* words) {
  HANDLE value = nullptr;
  std::memcpy(&value, words, sizeof(value));
  return value;
}

void StoreHandle(uint32_t* words, HANDLE value) {
  std::memcpy(words, &value, sizeof(value));
}

// The enhanced serial is looked up first as it stands, then with the short prefix length; an empty
// text skips both. If the numeric serial is unknown too, ModelId keeps its value and the open goes
// on with only a log line.
void IdentifyModel(kv3API_State* state) {
  char name[kDevAltNameSize];
  const char* text = state->EnhancedSerial;
  const bool known_sne =
      text[0] != '\0' &&
      (GetDeviceNameByEnhancedSerialNumber(text, name, sizeof(name)) == 0 ||
       GetDeviceNameByEnhancedSerialNumber(text, name, sizeof(name),
                                           kShortPrefixLength) == 0);
  if (known_sne) {
    state->ModelId = GetModelIDFromAnySn(text, 1);
  } else if (GetDeviceNameBySerialNumber(state->SerialNumber, name,
                                         sizeof(name)) == 0) {
    state->ModelId = GetModelIDFromSn(state->SerialNumber);
    KV_LOG(KV_DL_WARNING,
           "kvOpenDevice - legacy SN used for identification %08X\n",
           state->SerialNumber);
  } else {
    KV_LOG(KV_DL_FATAL,
           "kvOpenDevice - info about SN and SNE read from camera SNE: %s SN: "
           "%08X\n",
           text, state->SerialNumber);
  }
}

// Zeroing also clears the leading data pointer, so a close with no bitmap made in between hands
// ztFreeBitmap a null pointer, not leftover bytes.
void ResetBitmap(kv3API_State* state) {
  std::memset(state->Bitmap, 0, sizeof(state->Bitmap));
  const uint32_t one = 1;
  for (uint32_t offset : kBitmapOneWords) {
    std::memcpy(state->Bitmap + offset, &one, sizeof(one));
  }
  state->BufferPolicy = 0;
}

// Storing null after closing makes a second call harmless and lets kv3API_BlockIt answer 0 at once
// instead of waiting on a closed handle.
void CloseStateMutex(kv3API_State* state, bool api, bool acquisition) {
  if (api) {
    HANDLE mutex = kv3API_GetApiMutex(state);
    if (mutex != nullptr) (void)CloseHandle(mutex);  // clean-up: best effort
    kv3API_SetApiMutex(state, nullptr);
  }
  if (acquisition) {
    HANDLE mutex = kv3API_GetAcquisitionMutex(state);
    if (mutex != nullptr) (void)CloseHandle(mutex);  // clean-up: best effort
    kv3API_SetAcquisitionMutex(state, nullptr);
  }
}

// Undoes an open after the state block was counted. The block lives in the
// context, which the close may remove: it is written before the close.
[[nodiscard]] int32_t FailCountedOpen(ZTDEVICEHANDLE* legacy, kv3API_State* state,
                        ZTDEVICEHANDLE** handle_out, int32_t code,
                        bool mutex_made) {
  if (state->OpenCount > 0) state->OpenCount -= 1;
  if (kv3API_OpenCount > 0) kv3API_OpenCount -= 1;
  // With mutex_made false this open has not written the ApiMutex field, so whatever it holds must
  // not be closed.
  if (mutex_made) CloseStateMutex(state, true, false);
  (void)ztUninitialize(legacy);  // clean-up after a failure whose code is answered
  *handle_out = kZtInvalidHandle;
  return code;
}

}  // namespace

HANDLE kv3API_GetApiMutex(const kv3API_State* state) {
  return LoadHandle(state->ApiMutex);
}
void kv3API_SetApiMutex(kv3API_State* state, HANDLE mutex) {
  StoreHandle(state->ApiMutex, mutex);
}
HANDLE kv3API_GetAcquisitionMutex(const kv3API_State* state) {
  return LoadHandle(state->AcquisitionMutex);
}
void kv3API_SetAcquisitionMutex(kv3API_State* state, HANDLE mutex) {
  StoreHandle(state->AcquisitionMutex, mutex);
}

const char* kv3API_FamilyTypeText(uint32_t family) {
  switch (family) {
    case 0:
    case 1:
      return "1394";
    case 2:
      return "USB2.0";
    case 3:
      return "TORRIVA";
    case 5:
    case 6:
      return "USB3.0";
    default:
      return "unknown";
  }
}

extern "C" {

// The block is part of the camera context, which is released again before returning. The pointer
// is therefore usable only while the context exists, that is, while a handle keeps it open.
kv3API_State* kv3API_GetState(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return nullptr;
  auto* state = reinterpret_cast<kv3API_State*>(camera->v3api_state);
  ztReleaseCameraContext(handle, camera, 0);
  return state;
}

// Answers 1 when the caller may go on and 0 when it must not touch the camera. Flag 0 takes no
// lock and still answers 1, so kv3API_UnblockIt must get the same flag. A null state or a missing
// mutex fails just like a wait of 5000 ms that runs out.
int32_t kv3API_BlockIt(int32_t flag, kv3API_State* state) {
  if (flag == 0) return 1;
  HANDLE mutex = state != nullptr ? kv3API_GetApiMutex(state) : nullptr;
  if (mutex != nullptr &&
      WaitForSingleObject(mutex, kApiMutexTimeoutMs) == WAIT_OBJECT_0) {
    return 1;
  }
  if (TraceLevel == 0) {
    kvAPI_Log("%d: kvApi BlockIt Timeout or Error %08X\n",
              static_cast<int>(GetTickCount()),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(mutex)));
  }
  return 0;
}

void kv3API_UnblockIt(int32_t flag, kv3API_State* state) {
  if (flag == 0 || state == nullptr) return;
  HANDLE mutex = kv3API_GetApiMutex(state);
  // Called after kv3API_BlockIt answered 1: releasing the mutex this
  // thread holds cannot fail.
  if (mutex != nullptr) (void)ReleaseMutex(mutex);
}

int32_t kv3API_GetNumberDevices(uint32_t* count) {
  Kv3SyncLock lock;
  if (!lock.held()) {
    KV_LOG(KV_DL_FATAL, "kvGetNumberDevices Error: timeout\n");
    return KV_TIMEOUT;
  }
  const int32_t result = ztGetNumberDevices("", count);
  // Cleared whatever the count answered, so no override outlasts an enumeration. Only the lock
  // timeout above leaves them in place.
  std::memset(kv3API_DeviceSerialOverride, 0,
              sizeof(kv3API_DeviceSerialOverride));
  return result;
}

// The first open of a camera makes the API mutex, identifies the model, initialises the hardware
// and runs the set-up; later opens stop after counting. Except on a lock timeout, which leaves the
// output untouched, a failure leaves kZtInvalidHandle in it.
int32_t kv3API_OpenDevice(uint32_t index, ZTDEVICEHANDLE** handle_out) {
  if (handle_out == nullptr) return KV_INVALID_ARG;
  Kv3SyncLock lock;
  if (!lock.held()) {
    KV_LOG(KV_DL_FATAL, "kvOpenDevice Error: timeout\n");
    return KV_TIMEOUT;
  }
  // sysconf answers -1 on failure, hence the test. The limit only lowers the thread count: with 16
  // processors it is 8, so 12 threads become 8 while 4 stay 4.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) {
    const uint32_t limit = static_cast<uint32_t>(
        online < static_cast<long>(kMaxProcessingThreads) ? online
                                                          : kMaxProcessingThreads);
    if (limit < ztProcessingThreadCount) ztProcessingThreadCount = limit;
  }
  *handle_out = kZtInvalidHandle;

  uint32_t id = 0;
  int32_t result = ztGetDeviceIdByIndex(index, &id);
  if (result != KV_OK) {
    // A failed lookup gets one enumeration and a second try, so an open can succeed without a
    // device count before it. An empty enumeration has its own code.
    uint32_t count = 0;
    result = ztGetNumberDevices("", &count);
    if (result != KV_OK) return result;
    if (count == 0) return KV_NO_DEVICES_FOUND;
    result = ztGetDeviceIdByIndex(index, &id);
    if (result != KV_OK) return result;
  }
  ZTDEVICEHANDLE* legacy = kZtInvalidHandle;
  result = ztOpenDeviceById("", id, &legacy);
  if (result != KV_OK) return result;
  kv3API_State* state = kv3API_GetState(legacy);
  if (state == nullptr) {
    (void)ztUninitialize(legacy);  // clean-up after a failure answered below
    return KV_ERRORCAMCONTEXT;
  }
  *handle_out = legacy;
  state->OpenCount += 1;
  kv3API_OpenCount += 1;
  // A camera already open shares its block, mutexes and current mode. Running the steps below
  // again would replace a mutex that other handles may hold.
  if (state->OpenCount > 1) return KV_OK;

  state->SerialNumber = id;
  char text[kLegacySerialTextSize] = {};
  std::memset(state->EnhancedSerial, 0, sizeof(state->EnhancedSerial));
  // A failed read leaves the text empty, which sends IdentifyModel to the numeric serial set from
  // the id above.
  if (ztGetDeviceSerialTextByIndex(index, text, sizeof(text)) == KV_OK) {
    std::memcpy(state->EnhancedSerial, text, kV3EnhancedSerialStored);
  }
  // Made without an owner, and before the set-up, which takes it through kv3API_BlockIt for the
  // first mode.
  HANDLE api_mutex = CreateMutex(nullptr, FALSE, nullptr);
  if (api_mutex == nullptr) {
    return FailCountedOpen(legacy, state, handle_out, KV_MEMORY_ALLOCATION,
                           false);
  }
  kv3API_SetApiMutex(state, api_mutex);
  IdentifyModel(state);
  ResetBitmap(state);

  const int32_t hardware = ztInitializeHardware(legacy);
  // Missing privileges do not end the open: the code is passed on to the set-up, which then skips
  // the camera profile.
  if (hardware != KV_OK && hardware != KV_NOT_ENOUGH_PRIVILEGES) {
    return FailCountedOpen(legacy, state, handle_out, hardware, true);
  }
  result = kv3API_SetUpCamera(legacy, state, hardware);
  if (result != KV_OK) {
    // Must come before FailCountedOpen, whose ztUninitialize may remove the context and the block
    // with it.
    CloseStateMutex(state, false, true);
    return FailCountedOpen(legacy, state, handle_out, result, true);
  }
  return KV_OK;
}

int32_t kv3API_CloseDevice(ZTDEVICEHANDLE* handle) {
  if (handle == kZtInvalidHandle) return KV_OK;
  kv3API_State* state = kv3API_GetState(handle);
  if (state != nullptr) {
    if (state->OpenCount > 0) state->OpenCount -= 1;
    // The last caller's handle of the owning process frees what the
    // process's opens made; the camera's status thread holds a handle of
    // its own that this close does not count.
    if (ztIsContextOwner(handle) && ztIsLastCallerHandle(handle)) {
      // The bitmap's data pointer leads the Bitmap record.
      void* bitmap = nullptr;
      // Copied out because ztFreeBitmap takes the pointer's address, and copied back so the record
      // holds what the call left there.
      std::memcpy(&bitmap, state->Bitmap, sizeof(bitmap));
      (void)ztFreeBitmap(handle, &bitmap);  // a close releases what it can
      std::memcpy(state->Bitmap, &bitmap, sizeof(bitmap));
      kv3API_FreeCallerBuffers(state);
      CloseStateMutex(state, true, true);
    }
  }
  // The handle is given up whatever the library answers: the close has
  // nothing left to undo.
  (void)ztUninitialize(handle);
  if (kv3API_OpenCount > 0) kv3API_OpenCount -= 1;
  return KV_OK;
}

int32_t kv3API_GetDeviceTypeName(uint32_t type_code, void* value,
                                 uint32_t* size, uint32_t* type) {
  return kv3API_ReturnString(value, size, type,
                             kv3API_FamilyTypeText(type_code));
}

// A depth of 8 gives 1 byte; 10, 12 and 14 give 2.
uint32_t kv3API_BytesPerPixel(const kv3API_State* state) {
  return state->OutputBitDepth <= 8 ? 1 : 2;
}

// The mono formats count as RGB on a colour camera: KV_MONO8, which the set-up chooses, answers
// true when IsColor is 1 and false when it is 0.
bool kv3API_IsRgbOutput(const kv3API_State* state) {
  switch (state->ImageFormat) {
    case KV_RGB24:
    case KV_RGB32:
    case KV_RGB_PLANAR:
    case KV_RGB48:
    case KV_RGB64:
    case KV_RGB16_PLANAR:
      return true;
    case KV_MONO8:
    case KV_MONO16:
      return state->IsColor != 0;
    default:
      return false;
  }
}

}  // extern "C"
