// Device object and top context.
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"

namespace {
// What the image context cache describes until an image is delivered or
// pushed: a 2048 x 2048 Mono8 image without downsampling.
constexpr uint32_t kContextCacheFormat = 0x1080001;
constexpr uint32_t kContextCacheSide = 2048;

HANDLE CreateDeviceMutex() { return CreateMutex(nullptr, FALSE, nullptr); }
const kvFAPI_DeviceOps kRealOps = {CreateDeviceMutex};
std::atomic<const kvFAPI_DeviceOps*> g_ops{&kRealOps};
}  // namespace

const kvFAPI_DeviceOps* kvFAPI_Device_SetOps(const kvFAPI_DeviceOps* ops) {
  return g_ops.exchange(ops != nullptr ? ops : &kRealOps);
}

kvFAPI_Device::kvFAPI_Device() {
  model.SetDefaults();
  model.processors_chain = &processors_chain_;
  gentl_ = &model.gentl_;
  acquisition_mutex = g_ops.load()->create_mutex();
  worker_ = new (std::nothrow) kvFAPI_ImageWorker(this, gentl_);
  image_context_cache_.size = sizeof(KV_IMG);
  image_context_cache_.format = kContextCacheFormat;
  image_context_cache_.width = kContextCacheSide;
  image_context_cache_.height = kContextCacheSide;
  image_context_cache_.ActiveAreaWidth = kContextCacheSide;
  image_context_cache_.ActiveAreaHeight = kContextCacheSide;
  image_context_cache_.downsampling_x = 1;
  image_context_cache_.downsampling_y = 1;
  image_context_cache_.downsampling_x_ratio = 1.0f;
  image_context_cache_.downsampling_y_ratio = 1.0f;
}

void kvFAPI_Device::Free() {
  // No worker thread may outlive what it uses.
  if (worker_ != nullptr) {
    // A stop that times out is logged by the worker; its thread is waited
    // for and released below all the same.
    if (worker_->state.load() == 1) (void)worker_->Stop();
    worker_->ReleaseThread();
  }
  // Buffers a failed stop left behind. The producer handle is given back
  // before the device is freed, so buffers that cannot be revoked any more
  // are freed all the same.
  if (buffers_chain_.GetTotalBuffersCount() != 0 &&
      ReleaseBuffers(model.processing_only == 0) != KV_OK) {
    // Without revoking, the release frees every buffer left; the device is
    // going away and its free answers nothing.
    (void)ReleaseBuffers(false);
  }
  delete worker_;
  worker_ = nullptr;
  current_input_buffer_ = nullptr;
  FreeSafePolicyBuffers();
  delete copy_processor_;
  copy_processor_ = nullptr;
  if (acquisition_mutex != nullptr) {
    (void)CloseHandle(acquisition_mutex);  // closing a handle of ours once cannot fail
    acquisition_mutex = nullptr;
  }
  if (cuda_.library != nullptr) dlclose(cuda_.library);
  cuda_.library = nullptr;
  // The device is going away and its free answers nothing; a stage that
  // cannot be removed has been logged.
  (void)DestroyProcessorsChain(this);
  chain_input_ = nullptr;
  model.FreeResources();
}

int32_t kvFAPI_Device::Initialize() { return KV_OK; }

int32_t kvFAPI_Device::SetParam(const char* name, const void* value,
                                uint32_t* size, uint32_t type) {
  return KvParamModel_SetParam(&model, &invalid_handle, name, value, size, type);
}

int32_t kvFAPI_Device::GetParam(const char* name, void* value, uint32_t* size,
                                uint32_t type) {
  if (size == nullptr) {
    return KvParamModel_GetParam(&model, &invalid_handle, name, value, nullptr,
                                 type);
  }
  uint64_t count = *size;
  const int32_t result =
      KvParamModel_GetParam(&model, &invalid_handle, name, value, &count, type);
  *size = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  return result;
}

kvFAPI_TopContext* kvFAPI_AllocateTopContext() {
  void* memory = std::calloc(1, sizeof(kvFAPI_TopContext));
  if (memory == nullptr) return nullptr;
  kvFAPI_TopContext* top = static_cast<kvFAPI_TopContext*>(memory);
  new (&top->device) kvFAPI_Device();
  // Acquisition start, stop, image retrieval and close serialise on the
  // acquisition mutex: a device without it is not handed out.
  if (top->device.acquisition_mutex == nullptr) {
    kvFAPI_FreeTopContext(top);
    return nullptr;
  }
  return top;
}

void kvFAPI_FreeTopContext(kvFAPI_TopContext* top) {
  if (top == nullptr) return;
  top->device.Free();
  top->device.~kvFAPI_Device();
  std::free(top);
}

namespace {
constexpr int kOpenProcessingNullLine = 12;
constexpr int kOpenProcessingAllocLine = 16;
constexpr int kCloseProcessingNullLine = 28;
}  // namespace

int32_t OpenProcessing(void** handle) {
  if (handle == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: OpenProcessing handle is NULL in:../API/kvFAPI/"
           "interfaces/02_mid/kvfapi_Enumeration %s/Line:%d\n",
           "OpenProcessing", kOpenProcessingNullLine);
    return KV_INVALID_ARG;
  }
  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  if (top == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: OpenProcessing allocation error in:../API/kvFAPI/"
           "interfaces/02_mid/kvfapi_Enumeration %s/Line:%d\n",
           "OpenProcessing", kOpenProcessingAllocLine);
    return KV_INVALID_ARG;
  }
  top->device.model.processing_only = 1;
  *handle = top;
  return KV_OK;
}

int32_t CloseProcessing(void* handle) {
  if (handle == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: CloseProcessing handle is NULL in:../API/kvFAPI/"
           "interfaces/02_mid/kvfapi_Enumeration %s/Line:%d\n",
           "CloseProcessing", kCloseProcessingNullLine);
    return KV_INVALID_ARG;
  }
  kvFAPI_FreeTopContext(static_cast<kvFAPI_TopContext*>(handle));
  return KV_OK;
}
