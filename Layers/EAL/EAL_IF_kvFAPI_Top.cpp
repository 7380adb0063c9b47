// Root enumerator, birth and death of camera API handles.
#include "Layers/EAL/EAL_IF_kvFAPI_Top.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "Layers/EAL/EAL_IF_FGenTL.h"
#include "Layers/EAL/EAL_IF_kv3API.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "platform/library_init.h"

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kOpenHandleNullLine = 66;
constexpr int kOpenHandleInvalidLine = 67;
constexpr int kOpenNoSubenumLine = 70;
constexpr int kOpenSubenumFailedLine = 72;
constexpr int kInitHandleNullLine = 94;
constexpr int kInitHandleInvalidLine = 95;
constexpr int kInitNoSubenumLine = 96;
constexpr int kInitMutexLine = 123;
constexpr int kInitParametersLine = 254;
constexpr int kCloseHandleNullLine = 272;
constexpr int kCloseHandleInvalidLine = 273;
constexpr int kCloseNoProducerLine = 296;

constexpr int32_t kMaxProcThreads = 8;
constexpr uint32_t kSimulatorModelIdOfName = 142;
constexpr uint32_t kUnknownModelId = 151;
constexpr const char* kSimulatorDeviceName = "Camera_Simulator";

// Buffer sizes through which the device's features reach the model.
constexpr size_t kSerialBufferSize = 20;
constexpr size_t kPathBufferSize = 4096;
constexpr size_t kShortBufferSize = 100;
constexpr size_t kTypeBufferSize = 16;
constexpr size_t kNameBufferSize = 20;

void LogTop(const char* what, const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s in:../Layers/EAL/EAL_IF_kvFAPI_Top %s/Line:%d\n",
         what, function, line);
}

void CopyFeature(EAL_Device* device, uint32_t feature, size_t buffer_size,
                 char* destination) {
  char buffer[kPathBufferSize] = {};
  // a known feature into our own zeroed buffer cannot fail; an empty text stays empty
  (void)device->GetFeature(feature, buffer, buffer_size);
  KvModelSetText(destination, buffer);
}

// A decimal feature; false when the feature is empty.
[[nodiscard]] bool ReadNumberFeature(EAL_Device* device, uint32_t feature, int32_t* value) {
  char buffer[kShortBufferSize] = {};
  // a failed read leaves the buffer empty, which answers false below
  (void)device->GetFeature(feature, buffer, sizeof(buffer));
  if (buffer[0] == '\0') return false;
  *value = static_cast<int32_t>(std::strtol(buffer, nullptr, 10));
  return true;
}

[[nodiscard]] bool HasName(EAL_DeviceEnumerator* enumerator, const char* name) {
  char own[kNameBufferSize] = {};
  enumerator->GetName(own, sizeof(own));
  return std::strcmp(own, name) == 0;
}

}  // namespace

int32_t EAL_ProcThreadsFromOnline(long online) {
  const unsigned long count = static_cast<unsigned long>(online);
  return count > static_cast<unsigned long>(kMaxProcThreads)
             ? kMaxProcThreads
             : static_cast<int32_t>(count);
}

EAL_IF_kvFAPI_Top::EAL_IF_kvFAPI_Top()
    : EAL_IF_kvFAPI_Top(new EAL_IF_FGenTL(), EAL_IF_kv3API::Create()) {}

EAL_IF_kvFAPI_Top::EAL_IF_kvFAPI_Top(EAL_DeviceEnumerator* fgentl,
                                     EAL_DeviceEnumerator* v3api) {
  // A sub-interface that was not made (null) is refused and simply absent;
  // the table has room for both.
  (void)AddSubEnumerator(fgentl);
  (void)AddSubEnumerator(v3api);
  _proc_num_threads = EAL_ProcThreadsFromOnline(sysconf(_SC_NPROCESSORS_ONLN));
  SetName("VFAPI");
}

kvFAPI_GlobalTargets EAL_IF_kvFAPI_Top::GlobalTargets() {
  return {this, &_auto_bandwidth_calculation, &_proc_num_threads};
}

int32_t EAL_IF_kvFAPI_Top::Enumerate() { return EnumerateSubenumerators(); }

int32_t EAL_IF_kvFAPI_Top::OpenDeviceHandler(EAL_Device* device,
                                             void** handle) {
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_kvFAPI_Top", "OpenDeviceHandler", kOpenHandleNullLine,
       kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  EAL_DeviceEnumerator* sub = GetSubEnumeratorByDeviceInterface(device);
  if (sub == nullptr) {
    LogTop("subenum is NULL", "OpenDeviceHandler", kOpenNoSubenumLine);
    return KV_INVALID_ARG;
  }
  const int32_t opened = sub->OpenDeviceHandler(device, handle);
  if (opened != KV_OK) {
    LogTop("Expected KV_OK", "OpenDeviceHandler", kOpenSubenumFailedLine);
    return opened;
  }
  const int32_t initialized = InitializeDevice(device, handle, sub);
  if (initialized != KV_OK) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_kvFAPI_Top::OpenDeviceHandler - error on initialization\n");
    if (*handle != nullptr) {
      // clean-up after a failed initialisation whose code is answered
      (void)CloseDeviceHandler(*handle);
      *handle = nullptr;
    }
  }
  return initialized;
}

int32_t EAL_IF_kvFAPI_Top::InitializeDevice(
    EAL_Device* device, void** handle, EAL_DeviceEnumerator* sub_enumerator) {
  if (handle == nullptr) {
    LogTop("device is NULL", "InitializeDevice", kInitHandleNullLine);
    return KV_INVALID_ARG;
  }
  if (EAL_IsAllOnes(handle)) {
    LogTop("device_handle is invalid", "InitializeDevice",
           kInitHandleInvalidLine);
    return KV_INVALID_HANDLE;
  }
  if (sub_enumerator == nullptr) {
    LogTop("subenum is NULL", "InitializeDevice", kInitNoSubenumLine);
    return KV_INVALID_ARG;
  }
  if (HasName(sub_enumerator, "V3API")) return KV_OK;
  if (!HasName(sub_enumerator, "FGenTL")) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_kvFAPI_Top::OpenDeviceHandler - unknown SubEnumInterface\n");
    return KV_UNKNOWN_HARDWARE;
  }
  auto* producer = static_cast<fgentl_context_t*>(*handle);
  const uint32_t magic = GetAPIMagic(producer);
  if (magic != kApiMagicFGenTL) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_kvFAPI_Top::OpenDeviceHandler - unexpected FGenTL magic "
           "x%x\n",
           magic);
    return KV_INVALID_HANDLE;
  }

  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  if (top == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_kvFAPI_Top::OpenDeviceHandler - error allocating Top "
           "context\n");
    // The producer handle cannot be closed through this enumerator's close
    // (it is no camera API handle yet): give it back here. The allocation
    // failure is the one answered.
    (void)sub_enumerator->CloseDeviceHandler(producer);
    *handle = nullptr;
    return KV_MEMORY_ALLOCATION;
  }
  kvFAPI_Device& dev = top->device;
  KvApiToGentlParamModel& model = dev.model;
  top->api_magic = kApiMagicKvFapiTop;
  model.gentl_.ctx_ = producer;
  model.online = 1;
  top->mutex_kvfapi_used = CreateMutex(nullptr, FALSE, nullptr);
  if (top->mutex_kvfapi_used == nullptr) {
    LogTop("mutex_kvfapi_used creation error", "InitializeDevice",
           kInitMutexLine);
    kvFAPI_FreeTopContext(top);
    // clean-up after the mutex failure answered below
    (void)sub_enumerator->CloseDeviceHandler(producer);
    *handle = nullptr;
    return KV_INVALID_ARG;
  }
  *handle = top;
  model.top_context = top;

  // The device's identity and version texts, each through a buffer of the
  // size its feature may need.
  struct FeatureText {
    uint32_t feature;
    size_t buffer_size;
    char* destination;
  };
  const FeatureText feature_texts[] = {
      {EAL_FEATURE_SERIAL_NUMBER, kSerialBufferSize, model.device_sn_text},
      {EAL_FEATURE_INSTANCE_PATH, kPathBufferSize, model.device_inst_path_text},
      {EAL_FEATURE_LOCATION_PATH, kPathBufferSize, model.device_loc_path_text},
      {EAL_FEATURE_USER_ID, kPathBufferSize, model.device_user_id_text},
      {EAL_FEATURE_NAME, kShortBufferSize, model.device_name_text},
      {EAL_FEATURE_TYPE, kShortBufferSize, model.device_type_text},
      {EAL_FEATURE_DRIVER_VERSION, kShortBufferSize, model.drv_version_text},
      {EAL_FEATURE_FPGA1_VERSION, kShortBufferSize, model.version_fpga1_text},
      {EAL_FEATURE_MCU1_VERSION, kShortBufferSize, model.version_mcu1_text},
      {EAL_FEATURE_MCU2_VERSION, kShortBufferSize, model.version_mcu2_text},
      {EAL_FEATURE_MCU3_VERSION, kShortBufferSize, model.version_mcu3_text},
      {EAL_FEATURE_SENSOR_SN, kShortBufferSize, model.device_sens_sn_text},
      {EAL_FEATURE_MANIFEST_VERSION, kShortBufferSize, model.version_xmlman_text},
      {EAL_FEATURE_FACTORY_SET_VERSION, kShortBufferSize, model.factory_set_version_text},
  };
  for (const FeatureText& text : feature_texts) {
    CopyFeature(device, text.feature, text.buffer_size, text.destination);
  }
  KvModelSetText(model.api_version_text, kKvApiVersionText);
  (void)model.SelectVersionText(0);  // index 0 is always in range
  KV_LOG(KV_DL_FATAL, "EAL_IF_kvFAPI_Top::InitializeDevice sn:%s name:%s\n",
         model.device_sn_text, model.device_name_text);

  int32_t model_id = 0;
  if (!ReadNumberFeature(device, EAL_FEATURE_MODEL_ID, &model_id)) {
    if (std::strcmp(model.device_name_text, kSimulatorDeviceName) == 0) {
      model_id = static_cast<int32_t>(kSimulatorModelIdOfName);
    } else {
      model_id = static_cast<int32_t>(GetModelIDFromAnySn(model.device_sn_text, 0));
      if (model_id == 0) model_id = static_cast<int32_t>(kUnknownModelId);
    }
  }
  model.device_model_id.value = model_id;
  int32_t sensor_id = 0;
  if (!ReadNumberFeature(device, EAL_FEATURE_SENSOR_ID, &sensor_id)) {
    sensor_id = static_cast<int32_t>(GetSensorIDFromAnySn(model.device_sn_text, 0));
  }
  model.sensor_model_id.value = sensor_id;

  model.auto_bandwidth_calculation.value = _auto_bandwidth_calculation ? 1 : 0;
  model.proc_num_threads.value = _proc_num_threads;

  char type[kTypeBufferSize] = {};
  // a known feature into our own zeroed buffer cannot fail
  (void)device->GetFeature(EAL_FEATURE_TYPE, type, sizeof(type));
  if (std::strcmp(type, "U3V") == 0) model.is_u3v_device = 1;

  if (_sensor_init_disabled) {
    KvParamRecord<int32_t>& record = model.cam_sensor_init_disabled;
    if (record.minimum <= 1 && record.maximum != 0) {
      record.value = 1;
    } else {
      KV_LOG(KV_DL_ERROR,
             "kvSetParam Error: parameter cam_sensor_init_disabled value %d is "
             "out of range (%d:%d)\n",
             1, record.minimum, record.maximum);
    }
    // With the sensor's initialisation disabled the camera opens for service
    // whatever its parameters answer (the failure is logged inside).
    (void)model.InitializeParameters();
    return KV_OK;
  }
  const int32_t result = model.InitializeParameters();
  if (result != KV_OK) {
    LogTop("Expected KV_OK", "InitializeDevice", kInitParametersLine);
    return result;
  }
  return KV_OK;
}

int32_t EAL_IF_kvFAPI_Top::CloseDeviceHandler(void* handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_kvFAPI_Top::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_IF_kvFAPI_Top", "CloseDeviceHandler", kCloseHandleNullLine,
       kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  const uint32_t magic = GetAPIMagic(handle);
  if (magic == kApiMagicKv3Api) {
    EAL_DeviceEnumerator* v3api = SubEnumerator(1);
    // The handle is the third-generation interface's from here on, whatever
    // it answers (a refused close is logged there): the caller's handle is
    // gone either way.
    if (v3api != nullptr) (void)v3api->CloseDeviceHandler(handle);
    return KV_OK;
  }
  if (magic != kApiMagicKvFapiTop) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_kvFAPI_Top::CloseDeviceHandler - unknown API magic x%x\n",
           magic);
    return KV_UNKNOWN_HARDWARE;
  }
  auto* top = static_cast<kvFAPI_TopContext*>(handle);
  kvFAPI_Device& dev = top->device;
  // Everything is released whatever a step answers; the close answers the
  // first failure.
  int32_t result = KV_OK;
  if (dev.model.acquisition_running != 0) result = dev.AcquisitionStop();
  // An endless wait on the context's own mutex returns with it held;
  // releasing and closing it below cannot fail.
  if (top->mutex_kvfapi_used != nullptr) {
    (void)WaitForSingleObject(top->mutex_kvfapi_used, INFINITE);
  }
  fgentl_context_t* producer = dev.model.gentl_.ctx_;
  if (producer == nullptr) {
    LogTop("fgtl_ctx is NULL", "CloseDeviceHandler", kCloseNoProducerLine);
    if (top->mutex_kvfapi_used != nullptr) (void)ReleaseMutex(top->mutex_kvfapi_used);
    return KV_INVALID_ARG;
  }
  EAL_DeviceEnumerator* fgentl = SubEnumerator(0);
  if (fgentl != nullptr) {
    const int32_t closed = fgentl->CloseDeviceHandler(producer);
    if (result == KV_OK) result = closed;
  }
  dev.model.gentl_.ctx_ = nullptr;
  if (top->mutex_kvfapi_used != nullptr) {
    (void)ReleaseMutex(top->mutex_kvfapi_used);
    (void)CloseHandle(top->mutex_kvfapi_used);
    top->mutex_kvfapi_used = nullptr;
  }
  top->api_magic = 0;
  kvFAPI_FreeTopContext(top);
  return result;
}

// ---- the process's root ----

namespace {

// Owns the root for the life of the process and lets the global parameters
// reach it.
struct RootHolder {
  RootHolder() : targets(root.GlobalTargets()) {
    kvFAPI_SetGlobalTargets(&targets);
  }
  ~RootHolder() { kvFAPI_SetGlobalTargets(nullptr); }
  RootHolder(const RootHolder&) = delete;
  RootHolder& operator=(const RootHolder&) = delete;

  EAL_IF_kvFAPI_Top root;
  kvFAPI_GlobalTargets targets;
};

void BuildRootEnumerator() { (void)EAL_GetRootEnumerator(); }

// The library's start-up builds the root before main; whichever of the two
// static initialisations runs first, the root exists once both have run.
struct RootStartup {
  RootStartup() {
    KvRootEnumeratorStartup = BuildRootEnumerator;
    BuildRootEnumerator();
  }
};
RootStartup g_root_startup;

}  // namespace

EAL_IF_kvFAPI_Top* EAL_GetRootEnumerator() {
  static RootHolder holder;
  return &holder.root;
}
