// Third-generation enumerator.
#include "Layers/EAL/EAL_IF_kv3API.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvTypedParams.h"
#include "platform/kv_log.h"

namespace {

// Lists the cameras that the third-generation API reports and opens or closes them through a
// replaceable table of that API's calls. Enumerate stores each camera's position in the API's list
// as text in the device record, and OpenDeviceHandler later turns that text back into the number
// it opens. An opened handle is stamped with an API magic, which CloseDeviceHandler demands before
// it passes the handle on. Enumerating and opening run under the enumerator's lock, so every early
// return between Lock and Unlock must unlock first.
constexpr int kOpenHandleNullLine = 87;
constexpr int kOpenHandleInvalidLine = 88;
constexpr int kCloseHandleNullLine = 115;
constexpr int kCloseHandleInvalidLine = 116;
constexpr size_t kIndexTextSize = 20;

// Device-list texts read for each device: name, buffer size, feature.
struct InfoRead {
  const char* name;
  uint32_t size;
  uint32_t feature;
};
// No size here may exceed the 4096 bytes of the text buffer in Enumerate, which is both filled and
// terminated by these sizes.
constexpr InfoRead kInfoReads[] = {
    {"device_sn", 30, EAL_FEATURE_SERIAL_NUMBER},
    {"device_inst_path", 4096, EAL_FEATURE_INSTANCE_PATH},
    {"device_loc_path", 4096, EAL_FEATURE_LOCATION_PATH},
    {"device_name", 100, EAL_FEATURE_NAME},
    {"device_type", 100, EAL_FEATURE_TYPE},
    {"device_user_id", 30, EAL_FEATURE_USER_ID},
};

const EAL_Kv3ApiCalls kApiCalls = {
    kv3API_GetNumberDevices,
    kv3API_GetDeviceInfoString,
    kv3API_OpenDevice,
    kv3API_CloseDevice,
};
std::atomic<const EAL_Kv3ApiCalls*> g_calls{&kApiCalls};

}  // namespace

// The stored pointer is never null, so callers use it unchecked. The table itself is not copied
// and must outlive its installation.
const EAL_Kv3ApiCalls* EAL_IF_kv3API_SetCalls(const EAL_Kv3ApiCalls* calls) {
  return g_calls.exchange(calls != nullptr ? calls : &kApiCalls);
}

// The root enumerator compares this name to decide that an opened handle needs no further set-up.
EAL_IF_kv3API::EAL_IF_kv3API() { SetName("V3API"); }

EAL_DeviceEnumerator* EAL_IF_kv3API::Create() {
  // The base is private, so this conversion compiles only inside the class.
  return static_cast<EAL_DeviceEnumerator*>(new EAL_IF_kv3API());
}

// Storing a known feature from a text of ours cannot fail; a device the full
// list refuses (logged inside) is left out.
int32_t EAL_IF_kv3API::Enumerate() {
  KV_LOG(KV_DL_TRACE, "EAL_IF_kv3API::Enumerating\n");
  // Loaded once, so one listing uses the same table throughout even if another is installed
  // meanwhile.
  const EAL_Kv3ApiCalls* calls = g_calls.load();
  Lock();
  uint32_t count = 0;
  const int32_t result = calls->get_number_devices(&count);
  if (result != KV_OK) {
    Unlock();
    KV_LOG(KV_DL_TRACE,
           "EAL_IF_kv3API::Enumerating kvGetNumberDevices failed with error "
           "%d\n",
           result);
    return result;
  }
  // Cleared only after the count succeeded: a failed query leaves the previous list in place.
  ClearEnumeratedDevices();
  for (uint32_t i = 0; i < count; ++i) {
    EAL_Device device;
    for (const InfoRead& read : kInfoReads) {
      char text[4096] = {};
      // A text that cannot be read is left unset, and the device is still listed.
      if (calls->get_device_info_string(i, read.name, text, read.size) ==
          KV_OK) {
        // Ends a text that filled its whole size: for device_sn, size 30, the terminator goes to
        // index 29.
        text[read.size - 1] = '\0';
        (void)device.SetFeature(read.feature, text);
      }
    }
    char number[kIndexTextSize] = {};
    std::snprintf(number, sizeof(number), "%d", static_cast<int>(i));
    (void)device.SetFeature(EAL_FEATURE_INTERFACE_INDEX, number);
    (void)device.SetFeature(EAL_FEATURE_INTERFACE, "V3API");
    (void)AddNextEnumeratedDevice(&device);
  }
  Unlock();
  return KV_OK;
}

int32_t EAL_IF_kv3API::OpenDeviceHandler(EAL_Device* device, void** handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_kv3API::OpenDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_kv3API", "OpenDeviceHandler", kOpenHandleNullLine,
       kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  if (device == nullptr) return KV_INVALID_ARG;
  const EAL_Kv3ApiCalls* calls = g_calls.load();
  Lock();
  char number[kIndexTextSize] = {};
  // Without its index text the device is not opened: an empty text would
  // open the library's device 0.
  const int32_t read = device->GetFeature(EAL_FEATURE_INTERFACE_INDEX, number, sizeof(number));
  if (read != KV_OK) {
    Unlock();
    return read;
  }
  const uint32_t index =
      static_cast<uint32_t>(std::strtoul(number, nullptr, 10));
  ZTDEVICEHANDLE* opened = nullptr;
  const int32_t result = calls->open_device(index, &opened);
  // A success code with a null or all-ones handle also counts as failure and is answered with
  // KV_ERRORCAMCONTEXT. The caller's pointer stays unwritten.
  if (result != KV_OK || opened == nullptr || EAL_IsAllOnes(opened)) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_kv3API::OpenDeviceHandler failed for id:%s\n",
           number);
    Unlock();
    return result != KV_OK ? result : KV_ERRORCAMCONTEXT;
  }
  // The root's close also picks its path by this magic.
  SetAPIMagic(opened, kApiMagicKv3Api);
  *handle = opened;
  Unlock();
  return KV_OK;
}

int32_t EAL_IF_kv3API::CloseDeviceHandler(void* handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_kv3API::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_kv3API", "CloseDeviceHandler", kCloseHandleNullLine,
       kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  // Checked before the cast, so a handle of another kind, such as the root's own context, never
  // reaches close_device.
  const uint32_t magic = GetAPIMagic(handle);
  if (magic != kApiMagicKv3Api) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_kv3API::CloseDeviceHandler wrong API magic:x%x\n",
           magic);
    return KV_INVALID_HANDLE;
  }
  const int32_t result =
      g_calls.load()->close_device(static_cast<ZTDEVICEHANDLE*>(handle));
  if (result != KV_OK) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_kv3API::CloseDeviceHandler close failed err:%d\n",
           result);
    return result;
  }
  return KV_OK;
}
